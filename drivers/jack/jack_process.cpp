// The JACK process callback: real-time. It copies the input ports into the
// current input half, calls the host's buffer switch and copies the output
// half to the output ports, then turns to the other half. No allocation, no
// lock, no system call: port buffers and cycle times come from JACK's shared
// memory.
#include <pthread.h>

#include <cstring>

#include "jack_driver.h"

namespace trel::jack {

// libjack stops a client's threads with asynchronous pthread_cancel (on
// deactivate and close). A cycle that overruns would be cut off inside the
// host, holding its locks, and a forced unwind through noexcept code ends the
// process. So cancellation is held off while the cycle runs and a pending one
// takes effect only here, once Process has returned, where unwinding into
// libjack is what libjack expects. pthread_setcancelstate only flips a flag
// of the thread: no lock, no system call.
int JackDriver::ProcessEntry(jack_nframes_t frames, void* arg) {
  int old_state = PTHREAD_CANCEL_ENABLE;
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old_state);
  const int result = static_cast<JackDriver*>(arg)->Process(frames);
  pthread_setcancelstate(old_state, nullptr);
  return result;
}

void JackDriver::SilenceOutputs(jack_nframes_t frames) noexcept {
  for (const PortChannel& c : outputs_) {
    std::memset(jack_port_get_buffer(c.port, frames), 0, frames * sizeof(float));
  }
}

void JackDriver::CopyOutputs(int32_t half, jack_nframes_t frames) noexcept {
  for (const PortChannel& c : outputs_) {
    void* port = jack_port_get_buffer(c.port, frames);
    if (c.half[half] != nullptr) {
      std::memcpy(port, c.half[half], frames * sizeof(float));
    } else {
      std::memset(port, 0, frames * sizeof(float));
    }
  }
}

int JackDriver::Process(jack_nframes_t frames) noexcept {
  // A new period reaches the process thread before the reset request has
  // been served: play silence rather than touch buffers of the old size.
  if (frames != period_ || callbacks_ == nullptr) {
    SilenceOutputs(frames);
    return 0;
  }
  const int32_t half = half_;
  for (const PortChannel& c : inputs_) {
    if (c.half[half] == nullptr) continue;
    std::memcpy(c.half[half], jack_port_get_buffer(c.port, frames), frames * sizeof(float));
  }

  jack_nframes_t cycle_frame = 0;
  jack_time_t cycle_usecs = 0;
  jack_time_t next_usecs = 0;
  float period_usecs = 0;
  int64_t time_ns = 0;
  if (jack_get_cycle_times(client_, &cycle_frame, &cycle_usecs, &next_usecs, &period_usecs) == 0) {
    time_ns = static_cast<int64_t>(cycle_usecs) * 1000;  // JACK's clock is CLOCK_MONOTONIC
  }
  const int64_t position = position_.load(std::memory_order_relaxed);
  position_time_ns_.store(time_ns, std::memory_order_relaxed);

  outputs_copied_ = false;
  in_switch_.store(true, std::memory_order_relaxed);
  if (time_info_) {
    trel_time time;
    std::memset(&time, 0, sizeof time);
    time.time_info.speed = 1.0;
    time.time_info.system_time = time_ns;
    time.time_info.sample_position = position;
    time.time_info.sample_rate = rate_;
    time.time_info.flags = TREL_TIME_SYSTEM_TIME_VALID | TREL_TIME_SAMPLE_POSITION_VALID |
                           TREL_TIME_SAMPLE_RATE_VALID | TREL_TIME_SPEED_VALID;
    callbacks_->bufferSwitchTimeInfo(&time, half, 1);
  } else {
    callbacks_->bufferSwitch(half, 1);
  }
  in_switch_.store(false, std::memory_order_relaxed);
  if (!outputs_copied_) CopyOutputs(half, frames);

  position_.store(position + static_cast<int64_t>(frames), std::memory_order_relaxed);
  half_ = half ^ 1;
  return 0;
}

int32_t JackDriver::OutputReady() noexcept {
  // Outside a buffer switch (the host's probe) there is nothing to send yet.
  if (in_switch_.load(std::memory_order_relaxed) && !outputs_copied_) {
    CopyOutputs(half_, period_);
    outputs_copied_ = true;
  }
  return TREL_ASE_OK;
}

}  // namespace trel::jack

// The JACK driver's control side: the client's life, ports, buffers, start
// and stop, and JACK's notifications turned into driver messages.
#include "jack_driver.h"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace trel::jack {
namespace {

// JACK's notification thread is also stopped by asynchronous cancellation
// (in jack_client_close): hold it off while the host is being told, and let
// a pending one act here, in a frame that may be unwound.
template <typename F>
void WithoutCancel(F&& notify) {
  // Seeded with PTHREAD_CANCEL_ENABLE so the restore below has a defined state to put back even if
  // this call does not write it.
  int old_state = PTHREAD_CANCEL_ENABLE;
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old_state);
  notify();
  // Putting the earlier state back is the point where a cancel request that came in during
  // notify() can act, after the host call has returned and no longer holds the driver's mutex.
  pthread_setcancelstate(old_state, nullptr);
}

// Each thunk takes the JackDriver that Init registered as arg. The thunks that return a value
// return 0, so JACK treats the notification as handled.
int PeriodThunk(jack_nframes_t frames, void* arg) {
  WithoutCancel([&] { static_cast<JackDriver*>(arg)->OnPeriod(frames); });
  return 0;
}
int RateThunk(jack_nframes_t rate, void* arg) {
  WithoutCancel([&] { static_cast<JackDriver*>(arg)->OnRate(rate); });
  return 0;
}
int XrunThunk(void* arg) {
  WithoutCancel([&] { static_cast<JackDriver*>(arg)->OnXrun(); });
  return 0;
}
// The status bits are dropped. Only the reason text goes on to the driver.
void ShutdownThunk(jack_status_t, const char* reason, void* arg) {
  WithoutCancel([&] { static_cast<JackDriver*>(arg)->OnShutdown(reason); });
}

// The largest latency JACK reports for a set of ports in one direction.
int32_t MaxLatency(const std::vector<PortChannel>& ports, jack_latency_callback_mode_t mode) {
  // Starting at 0 means that no ports, or ports that report nothing, give 0. GetLatencies then
  // raises that to one period.
  jack_nframes_t most = 0;
  for (const PortChannel& c : ports) {
    // The range is zeroed before each query, and only its upper end counts.
    jack_latency_range_t range{0, 0};
    jack_port_get_latency_range(c.port, mode, &range);
    most = std::max(most, range.max);
  }
  return static_cast<int32_t>(most);
}

std::string OpenFailure(jack_status_t status) {
  // Init always passes JackNoStartServer, so a missing server is never launched here. This message
  // tells the user to start one.
  if ((status & JackServerFailed) != 0) {
    return "No JACK server is running: start jackd or PipeWire's JACK server";
  }
  // 64 bytes holds the fixed text plus eight hex digits. For example, status 0x11 gives "Could not
  // open a JACK client (status 0x11)".
  char text[64];
  std::snprintf(text, sizeof text, "Could not open a JACK client (status 0x%x)",
                static_cast<unsigned>(status));
  return text;
}

}  // namespace

// The base is built with a null vtbl. trel_driver_create sets the table after construction.
JackDriver::JackDriver() : trel_driver{nullptr} {}

// CloseClient stops the client, frees the buffers and closes it. On an object whose Init failed it
// finds nothing left to do.
JackDriver::~JackDriver() { CloseClient(); }

// fetch_add returns the old count, so adding 1 gives the new one. The count starts at 1 for the
// creator's reference.
uint32_t JackDriver::AddRef() { return refs_.fetch_add(1) + 1; }

uint32_t JackDriver::Release() {
  // The new count comes from the value fetch_sub returned, so only one of two racing Release calls
  // can see zero and delete. The caller must not touch the object after its last Release.
  const uint32_t left = refs_.fetch_sub(1) - 1;
  if (left == 0) delete this;
  return left;
}

// Fail only records the text for GetErrorMessage. Each caller returns its own error code.
void JackDriver::Fail(const std::string& text) { error_ = text; }

void JackDriver::GetErrorMessage(char* text) const {
  // At most 124 bytes, terminator included, are written into the host's buffer. Longer messages
  // are cut short.
  std::snprintf(text, 124, "%s", error_.c_str());
}

trel_bool JackDriver::Init() {
  // A second Init on an open client succeeds at once, without reading the settings again.
  if (client_ != nullptr) return 1;
  settings_ = ReadJackSettings();
  // Without JackNoStartServer, JACK may start a server itself. JackServerName is added only for a
  // non-empty name, so that name is used only then.
  int options = JackNoStartServer;
  if (!settings_.server_name.empty()) options |= JackServerName;
  jack_status_t status{};
  client_ = jack_client_open(settings_.client_name.c_str(), static_cast<jack_options_t>(options),
                             &status, settings_.server_name.c_str());
  if (client_ == nullptr) {
    Fail(OpenFailure(status));
    return 0;
  }
  // These are snapshots taken at init. Later server changes go to the host through OnPeriod and
  // OnRate and are not written here, so Process and the getters keep comparing against the init
  // values.
  rate_ = static_cast<double>(jack_get_sample_rate(client_));
  period_ = jack_get_buffer_size(client_);
  // The chain stops at the first call that fails. Every callback is set before the client is ever
  // activated.
  if (jack_set_process_callback(client_, &JackDriver::ProcessEntry, this) != 0 ||
      jack_set_buffer_size_callback(client_, &PeriodThunk, this) != 0 ||
      jack_set_sample_rate_callback(client_, &RateThunk, this) != 0 ||
      jack_set_xrun_callback(client_, &XrunThunk, this) != 0) {
    Fail("Could not set the JACK callbacks");
    CloseClient();
    return 0;
  }
  jack_on_info_shutdown(client_, &ShutdownThunk, this);
  // Ports are registered at Init, so the host sees channel counts and names before it creates
  // buffers. If any port fails, the whole client is closed, which also drops the ports registered
  // so far.
  if (!RegisterPorts()) {
    CloseClient();
    return 0;
  }
  // Replaces the initial "not initialised" text, and only on full success.
  error_ = "No error";
  return 1;
}

bool JackDriver::RegisterPorts() {
  // Ports are appended in name order, so a list index is the channel number the host uses. The
  // lambda stops at the first port that fails.
  const auto add = [this](std::vector<PortChannel>& list, const std::vector<std::string>& names,
                          unsigned long flags) {
    for (const std::string& name : names) {
      jack_port_t* port =
          jack_port_register(client_, name.c_str(), JACK_DEFAULT_AUDIO_TYPE, flags, 0);
      if (port == nullptr) {
        Fail("Could not register the JACK port " + name);
        return false;
      }
      // The halves stay null until CreateBuffers points them into storage_.
      list.push_back(PortChannel{port, {nullptr, nullptr}});
    }
    return true;
  };
  // Because of &&, outputs are not registered once an input fails. The default names are capture_N
  // and playback_N.
  return add(inputs_, PortNames(settings_.input_names, settings_.inputs, "capture"),
             JackPortIsInput) &&
         add(outputs_, PortNames(settings_.output_names, settings_.outputs, "playback"),
             JackPortIsOutput);
}

void JackDriver::CloseClient() {
  // Stop comes first so host notifications end and the process callback stops before the buffers
  // it uses are freed. The second Stop inside DisposeBuffers then returns at once.
  Stop();
  DisposeBuffers();
  if (client_ != nullptr) {
    // Also after a server shutdown: closing frees the client's resources.
    jack_client_close(client_);
    // Nulling the handle makes every later query report TREL_ASE_NOT_PRESENT, and makes the
    // destructor's CloseClient skip the close.
    client_ = nullptr;
  }
  // The port handles belonged to the closed client. Clearing the lists makes GetChannels report 0
  // and 0.
  inputs_.clear();
  outputs_.clear();
}

int32_t JackDriver::Start() {
  // Start needs both a successful Init and CreateBuffers, since callbacks_ is set only there.
  if (client_ == nullptr || callbacks_ == nullptr) return TREL_ASE_NOT_PRESENT;
  if (running_.load()) return TREL_ASE_OK;
  // Once OnShutdown has set server_gone_, the client cannot be activated again and Start fails
  // here.
  if (server_gone_.load()) {
    Fail("The JACK server has gone away");
    return TREL_ASE_HW_MALFUNCTION;
  }
  // The reset happens before activation, while no process cycle runs, so the first cycle uses half
  // 0 at position 0.
  half_ = 0;
  position_.store(0);
  {
    // Notifications are enabled before jack_activate because JACK reports the period on
    // activation. They are switched off again if activation fails.
    std::lock_guard lock(notify_mu_);
    notify_ = true;
  }
  if (jack_activate(client_) != 0) {
    std::lock_guard lock(notify_mu_);
    notify_ = false;
    Fail("Could not activate the JACK client");
    return TREL_ASE_HW_MALFUNCTION;
  }
  // Auto-connection runs only after activation because JACK connects ports only for an active
  // client.
  running_.store(true);
  if (settings_.auto_connect) AutoConnect();
  return TREL_ASE_OK;
}

int32_t JackDriver::Stop() {
  // Stop on a stopped driver succeeds without touching JACK.
  if (!running_.load()) return TREL_ASE_OK;
  {
    // A notification being delivered holds notify_mu_, so once this block has run, none can reach
    // the host.
    std::lock_guard lock(notify_mu_);
    notify_ = false;
  }
  // After a server shutdown the client is dead and deactivation is skipped, but running_ is still
  // cleared.
  if (!server_gone_.load()) jack_deactivate(client_);
  running_.store(false);
  return TREL_ASE_OK;
}

void JackDriver::AutoConnect() {
  // Our port i is paired with physical port i of the opposite direction, stopping at the shorter
  // list. For example, 8 inputs and 2 system capture ports connect only the first two inputs.
  // Physical capture ports are JACK outputs, hence the flag swap.
  const auto connect = [this](const std::vector<PortChannel>& ours, unsigned long physical_flags,
                              bool ours_are_inputs) {
    const char** physical = jack_get_ports(client_, nullptr, JACK_DEFAULT_AUDIO_TYPE,
                                           JackPortIsPhysical | physical_flags);
    // A null result means there are no matching physical ports, so nothing is connected.
    if (physical == nullptr) return;
    for (size_t i = 0; i < ours.size() && physical[i] != nullptr; ++i) {
      const char* mine = jack_port_name(ours[i].port);
      // jack_connect takes the source first, so physical ports feed our inputs and our outputs
      // feed physical ports.
      if (ours_are_inputs) {
        jack_connect(client_, physical[i], mine);
      } else {
        jack_connect(client_, mine, physical[i]);
      }
    }
    // The name list comes from JACK and must go back through jack_free.
    jack_free(physical);
  };
  connect(inputs_, JackPortIsOutput, true);
  connect(outputs_, JackPortIsInput, false);
}

int32_t JackDriver::GetChannels(int32_t* inputs, int32_t* outputs) const {
  *inputs = static_cast<int32_t>(inputs_.size());
  *outputs = static_cast<int32_t>(outputs_.size());
  // The counts are written even without a client, where they are 0.
  return client_ != nullptr ? TREL_ASE_OK : TREL_ASE_NOT_PRESENT;
}

int32_t JackDriver::GetLatencies(int32_t* input, int32_t* output) const {
  *input = *output = 0;
  // Both outputs are zeroed first, so callers get 0 on failure.
  if (client_ == nullptr) return TREL_ASE_NOT_PRESENT;
  // Ports connected to nothing report no latency: count one period then.
  const int32_t period = static_cast<int32_t>(period_);
  *input = std::max(period, MaxLatency(inputs_, JackCaptureLatency));
  *output = std::max(period, MaxLatency(outputs_, JackPlaybackLatency));
  // For example, at a period of 256, a capture chain reporting 512 gives 512, and unconnected
  // ports give 256.
  return TREL_ASE_OK;
}

int32_t JackDriver::GetBufferSize(int32_t* min_size, int32_t* max_size, int32_t* preferred,
                                  int32_t* granularity) const {
  // Minimum, maximum and preferred are all the period read at Init.
  const int32_t period = static_cast<int32_t>(period_);
  *min_size = *max_size = *preferred = period;
  *granularity = 0;  // one size only: the server's period
  return client_ != nullptr ? TREL_ASE_OK : TREL_ASE_NOT_PRESENT;
}

int32_t JackDriver::CanSampleRate(double rate) const {
  if (client_ == nullptr) return TREL_ASE_NOT_PRESENT;
  // The rate must equal the server's rate at init exactly, for example 48000 only for 48000.
  // Anything else is refused as having no clock.
  return rate == rate_ ? TREL_ASE_OK : TREL_ASE_NO_CLOCK;
}

int32_t JackDriver::GetSampleRate(double* rate) const {
  *rate = rate_;
  return client_ != nullptr ? TREL_ASE_OK : TREL_ASE_NOT_PRESENT;
}

int32_t JackDriver::SetSampleRate(double rate) {
  // The server owns the rate; only its own rate can be "set".
  return CanSampleRate(rate);
}

int32_t JackDriver::GetClockSources(trel_clock_source* clocks, int32_t* count) const {
  // The host must offer at least one slot. Exactly one source is reported: the server's clock.
  if (*count < 1) return TREL_ASE_INVALID_PARAMETER;
  // Zeroing the record leaves every field not set below empty.
  std::memset(clocks, 0, sizeof *clocks);
  // -1 ties the source to no channel and no group.
  clocks->associated_channel = -1;
  clocks->associated_group = -1;
  clocks->is_current_source = 1;
  std::snprintf(clocks->name, sizeof clocks->name, "%s", "JACK server");
  *count = 1;
  return TREL_ASE_OK;
}

int32_t JackDriver::SetClockSource(int32_t reference) {
  // Only index 0, the single source GetClockSources lists, is accepted.
  return reference == 0 ? TREL_ASE_OK : TREL_ASE_INVALID_PARAMETER;
}

int32_t JackDriver::GetSamplePosition(int64_t* position, int64_t* time_ns) const {
  *position = position_.load(std::memory_order_relaxed);
  *time_ns = position_time_ns_.load(std::memory_order_relaxed);
  // Returns the values Process last stored. While the client is not running it reports that the
  // position does not advance.
  return running_.load(std::memory_order_relaxed) ? TREL_ASE_OK : TREL_ASE_SP_NOT_ADVANCING;
}

int32_t JackDriver::GetChannelInfo(trel_channel_info* info) const {
  // is_input picks the list, and channel is its index in registration order.
  const std::vector<PortChannel>& list = info->is_input ? inputs_ : outputs_;
  if (info->channel < 0 || info->channel >= static_cast<int32_t>(list.size())) {
    return TREL_ASE_INVALID_PARAMETER;
  }
  const PortChannel& c = list[static_cast<size_t>(info->channel)];
  // A channel counts as active once CreateBuffers has given it buffers.
  info->is_active = c.half[0] != nullptr;
  info->channel_group = 0;
  // JACK's default audio ports carry 32-bit floats, reported here as 32-bit little-endian float.
  info->type = TREL_ST_FLOAT32_LSB;
  // The short name is the port name without the client prefix. PortNames caps names at 31 bytes,
  // so they fit the 32-byte field.
  std::snprintf(info->name, sizeof info->name, "%s", jack_port_short_name(c.port));
  return TREL_ASE_OK;
}

int32_t JackDriver::CreateBuffers(trel_buffer_info* infos, int32_t count, int32_t buffer_size,
                                  const trel_driver_callbacks* callbacks) {
  if (client_ == nullptr) return TREL_ASE_NOT_PRESENT;
  // Buffers cannot change while the process callback may be using them.
  if (running_.load()) return TREL_ASE_INVALID_MODE;
  // The only size accepted is the server period read at Init, the one size GetBufferSize offers.
  if (buffer_size != static_cast<int32_t>(period_) || count < 0 || callbacks == nullptr) {
    return TREL_ASE_INVALID_MODE;
  }
  // Every entry is checked before anything is freed, so a bad request leaves the existing buffers
  // in place.
  for (int32_t i = 0; i < count; ++i) {
    const auto& list = infos[i].is_input ? inputs_ : outputs_;
    if (infos[i].channel_num < 0 || infos[i].channel_num >= static_cast<int32_t>(list.size())) {
      return TREL_ASE_INVALID_PARAMETER;
    }
  }
  // This frees any earlier set. Its TREL_ASE_INVALID_MODE result, returned when there was none, is
  // ignored.
  DisposeBuffers();
  const size_t frames = period_;
  // One block holds two halves per entry. With 3 entries and a period of 256 it holds 1536 floats,
  // and entry 1's half 1 starts at (1*2+1)*256 = 768.
  storage_.assign(static_cast<size_t>(count) * 2 * frames, 0.0f);
  for (int32_t i = 0; i < count; ++i) {
    auto& list = infos[i].is_input ? inputs_ : outputs_;
    // A channel listed twice ends up with the halves of its last entry.
    PortChannel& c = list[static_cast<size_t>(infos[i].channel_num)];
    for (int h = 0; h < 2; ++h) {
      c.half[h] = storage_.data() + (static_cast<size_t>(i) * 2 + static_cast<size_t>(h)) * frames;
      infos[i].buffers[h] = c.half[h];
    }
  }
  // Time info is used only if the host answers 1 to both queries. The second query is sent only
  // after the first returns 1.
  time_info_ = callbacks->asioMessage(TREL_MSG_SELECTOR_SUPPORTED, TREL_MSG_SUPPORTS_TIME_INFO,
                                      nullptr, nullptr) == 1 &&
               callbacks->asioMessage(TREL_MSG_SUPPORTS_TIME_INFO, 0, nullptr, nullptr) == 1;
  // Forward and OnRate read callbacks_ under this mutex. Process reads it without one, but runs
  // only while the client is active, and CreateBuffers refuses to run then.
  std::lock_guard lock(notify_mu_);
  callbacks_ = callbacks;
  return TREL_ASE_OK;
}

int32_t JackDriver::DisposeBuffers() {
  // Stopping first means the process callback no longer runs when the halves are cleared and the
  // storage is freed.
  Stop();
  {
    std::lock_guard lock(notify_mu_);
    // With neither callbacks nor buffers there is nothing to dispose, so this returns
    // TREL_ASE_INVALID_MODE.
    if (callbacks_ == nullptr && storage_.empty()) return TREL_ASE_INVALID_MODE;
    callbacks_ = nullptr;
  }
  for (auto* list : {&inputs_, &outputs_}) {
    // Null halves make Process skip inputs and silence outputs, and make GetChannelInfo report the
    // channels inactive.
    for (PortChannel& c : *list) c.half[0] = c.half[1] = nullptr;
  }
  storage_.clear();
  // clear alone keeps the capacity. shrink_to_fit asks for the memory back.
  storage_.shrink_to_fit();
  return TREL_ASE_OK;
}

int32_t JackDriver::ControlPanel() const {
  // No panel is shown. The text goes to stderr and says where the rate, the period and the
  // driver's settings are changed.
  std::fprintf(stderr,
               "%s: the sample rate and period are the JACK server's. Change them in the "
               "server's own settings (for jackd: its -r and -p options, or jack_bufsize for the "
               "period; for PipeWire: pw-metadata -n settings 0 clock.force-rate and "
               "clock.force-quantum), then restart the device. Port counts, port names, the "
               "client and server names and auto-connection are values of the registry key "
               "HKEY_LOCAL_MACHINE\\%s (\"Inputs\", \"Outputs\", \"InputNames\", \"OutputNames\", "
               "\"ClientName\", \"ServerName\", \"AutoConnect\").\n",
               kDriverName, kSettingsKey);
  return TREL_ASE_OK;
}

int32_t JackDriver::Future(int32_t selector) const {
  // Only time info and overload reporting are declared supported.
  switch (selector) {
    case TREL_FUTURE_CAN_TIME_INFO:
    case TREL_FUTURE_CAN_REPORT_OVERLOAD:
      return TREL_ASE_SUCCESS;
    default:
      return TREL_ASE_NOT_PRESENT;
  }
}

void JackDriver::Forward(int32_t selector) {
  // The lock is held across the host call, so Stop waits for a message in progress before
  // returning.
  std::lock_guard lock(notify_mu_);
  if (notify_ && callbacks_ != nullptr) callbacks_->asioMessage(selector, 0, nullptr, nullptr);
}

// A changed period asks the host to reset, and Process plays silence until that happens.
void JackDriver::OnPeriod(jack_nframes_t frames) {
  // JACK also reports the unchanged period when the client activates.
  if (frames != period_) Forward(TREL_MSG_RESET_REQUEST);
}

void JackDriver::OnRate(jack_nframes_t rate) {
  // A report of the rate the driver already uses is dropped.
  if (static_cast<double>(rate) == rate_) return;
  std::lock_guard lock(notify_mu_);
  if (notify_ && callbacks_ != nullptr) callbacks_->sampleRateDidChange(static_cast<double>(rate));
}

// Every xrun is passed on as an overload.
void JackDriver::OnXrun() { Forward(TREL_MSG_OVERLOAD); }

void JackDriver::OnShutdown(const char* reason) {
  (void)reason;  // "JACK server has been closed" or the like
  // The flag is set before the host is told, so a Start made in response fails instead of
  // activating a dead client.
  server_gone_.store(true);
  Forward(TREL_MSG_RESET_REQUEST);
}

}  // namespace trel::jack

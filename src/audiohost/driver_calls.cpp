/*
 * Forwards each call to the function table of one process-wide driver object held in an atomic
 * pointer. SetCurrentDriverObject publishes the pointer with release order and every call loads it
 * with acquire order, so whatever was written to the object before it was published is visible to
 * the caller. Each call loads the pointer once and uses that copy, so a concurrent change never
 * splits one call between two objects. Without an object, each call clears its output values and
 * returns kAseNotPresent, or false, 0 or an empty text, by its return type.
 */
#include "audiohost/driver_calls.h"

#include <atomic>
#include <cstring>

#include "audiohost/core.h"

namespace trel::audiohost {
namespace {

// Null until SetCurrentDriverObject stores an object; storing null again makes every call take its
// no-driver path.
std::atomic<trel_driver*> g_current{nullptr};

trel_driver* Current() noexcept { return g_current.load(std::memory_order_acquire); }

}  // namespace

trel_driver* CurrentDriverObject() noexcept { return Current(); }
void SetCurrentDriverObject(trel_driver* object) noexcept {
  g_current.store(object, std::memory_order_release);
}

namespace calls {

// True only when an object is present and its init returns nonzero; a missing object reads as a
// failed init.
bool Init(void* system_handle) {
  trel_driver* d = Current();
  return d != nullptr && d->vtbl->init(d, system_handle) != 0;
}

// The first byte is cleared so a missing driver, or one that writes nothing, leaves an empty name;
// byte 31 is forced to zero afterwards so the 32-byte buffer ends in a terminator whatever the
// driver wrote.
void GetDriverName(char* name) {
  name[0] = 0;
  if (trel_driver* d = Current()) d->vtbl->getDriverName(d, name);
  name[31] = 0;
}

int32_t GetDriverVersion() {
  trel_driver* d = Current();
  return d ? d->vtbl->getDriverVersion(d) : 0;
}

// Same pattern as GetDriverName, with the terminator forced at byte 123 of the 124-byte buffer.
void GetErrorMessage(char* text) {
  text[0] = 0;
  if (trel_driver* d = Current()) d->vtbl->getErrorMessage(d, text);
  text[123] = 0;
}

int32_t Start() {
  trel_driver* d = Current();
  return d ? d->vtbl->start(d) : kAseNotPresent;
}

int32_t Stop() {
  trel_driver* d = Current();
  return d ? d->vtbl->stop(d) : kAseNotPresent;
}

// Both counts are zeroed before the driver is asked, so a count the driver leaves untouched also
// reads 0.
int32_t GetChannels(int32_t* inputs, int32_t* outputs) {
  *inputs = *outputs = 0;
  trel_driver* d = Current();
  return d ? d->vtbl->getChannels(d, inputs, outputs) : kAseNotPresent;
}

int32_t GetBufferSize(int32_t* min_size, int32_t* max_size, int32_t* preferred,
                      int32_t* granularity) {
  *min_size = *max_size = *preferred = *granularity = 0;
  trel_driver* d = Current();
  return d ? d->vtbl->getBufferSize(d, min_size, max_size, preferred, granularity) : kAseNotPresent;
}

int32_t CanSampleRate(double rate) {
  trel_driver* d = Current();
  return d ? d->vtbl->canSampleRate(d, rate) : kAseNotPresent;
}

int32_t SetSampleRate(double rate) {
  trel_driver* d = Current();
  return d ? d->vtbl->setSampleRate(d, rate) : kAseNotPresent;
}

// The placeholder record needs room for "None" and its terminator in info->name.
int32_t GetChannelInfo(trel_channel_info* info) {
  trel_driver* d = Current();
  if (d == nullptr) {
    info->is_active = 0;
    info->channel_group = -1;
    info->type = 0;
    std::strcpy(info->name, "None");
    return kAseNotPresent;
  }
  return d->vtbl->getChannelInfo(d, info);
}

int32_t CreateBuffers(trel_buffer_info* infos, int32_t count, int32_t size,
                      const trel_driver_callbacks* callbacks) {
  trel_driver* d = Current();
  return d ? d->vtbl->createBuffers(d, infos, count, size, callbacks) : kAseNotPresent;
}

int32_t DisposeBuffers() {
  trel_driver* d = Current();
  return d ? d->vtbl->disposeBuffers(d) : kAseNotPresent;
}

int32_t ControlPanel() {
  trel_driver* d = Current();
  return d ? d->vtbl->controlPanel(d) : kAseNotPresent;
}

int32_t Future(int32_t selector, void* opt) {
  trel_driver* d = Current();
  return d ? d->vtbl->future(d, selector, opt) : kAseNotPresent;
}

// Runs on the driver's thread inside the cycle: it must not allocate, lock or throw.
int32_t SamplePosition(int64_t* position, int64_t* time_ns) noexcept {
  *position = *time_ns = 0;
  trel_driver* d = Current();
  return d ? d->vtbl->getSamplePosition(d, position, time_ns) : kAseNotPresent;
}

// Called by RunCycle after the output halves are written, and only when the core has set
// output_ready.
int32_t OutputReady() noexcept {
  trel_driver* d = Current();
  return d ? d->vtbl->outputReady(d) : kAseNotPresent;
}

}  // namespace calls
}  // namespace trel::audiohost

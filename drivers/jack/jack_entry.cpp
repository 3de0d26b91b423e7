// The JACK driver's shared object: the operation table over JackDriver and
// the two exported entry points.
#include <cstdio>
#include <cstring>
#include <new>

#include "driver_entry.h"
#include "jack_driver.h"

namespace trel::jack {
namespace {

// This cast holds because every trel_driver this library hands out is a JackDriver made in
// trel_driver_create.
JackDriver* Self(trel_driver* d) { return static_cast<JackDriver*>(d); }

int32_t QueryInterface(trel_driver* d, const trel_clsid* iid, void** out) {
  // out is cleared before the id check, so a refused id leaves *out null.
  if (out == nullptr) return TREL_ASE_INVALID_PARAMETER;
  *out = nullptr;
  // Only the driver's own class id is accepted, and anything else returns -1. On success the new
  // reference belongs to the caller.
  if (iid == nullptr || std::memcmp(iid, &kDriverClassId, sizeof kDriverClassId) != 0) return -1;
  Self(d)->AddRef();
  *out = d;
  return 0;
}
uint32_t AddRef(trel_driver* d) { return Self(d)->AddRef(); }
uint32_t Release(trel_driver* d) { return Self(d)->Release(); }
// The second argument is ignored.
trel_bool Init(trel_driver* d, void*) { return Self(d)->Init(); }
// The name is cut to 32 bytes, terminator included.
void GetDriverName(trel_driver*, char* name) { std::snprintf(name, 32, "%s", kDriverName); }
int32_t GetDriverVersion(trel_driver*) { return kDriverVersion; }
void GetErrorMessage(trel_driver* d, char* text) { Self(d)->GetErrorMessage(text); }
int32_t Start(trel_driver* d) { return Self(d)->Start(); }
int32_t Stop(trel_driver* d) { return Self(d)->Stop(); }
int32_t GetChannels(trel_driver* d, int32_t* in, int32_t* out) {
  return Self(d)->GetChannels(in, out);
}
int32_t GetLatencies(trel_driver* d, int32_t* in, int32_t* out) {
  return Self(d)->GetLatencies(in, out);
}
int32_t GetBufferSize(trel_driver* d, int32_t* mn, int32_t* mx, int32_t* pref, int32_t* gran) {
  return Self(d)->GetBufferSize(mn, mx, pref, gran);
}
int32_t CanSampleRate(trel_driver* d, double rate) { return Self(d)->CanSampleRate(rate); }
int32_t GetSampleRate(trel_driver* d, double* rate) { return Self(d)->GetSampleRate(rate); }
int32_t SetSampleRate(trel_driver* d, double rate) { return Self(d)->SetSampleRate(rate); }
int32_t GetClockSources(trel_driver* d, trel_clock_source* clocks, int32_t* count) {
  return Self(d)->GetClockSources(clocks, count);
}
int32_t SetClockSource(trel_driver* d, int32_t reference) {
  return Self(d)->SetClockSource(reference);
}
int32_t GetSamplePosition(trel_driver* d, int64_t* position, int64_t* time_ns) {
  return Self(d)->GetSamplePosition(position, time_ns);
}
int32_t GetChannelInfo(trel_driver* d, trel_channel_info* info) {
  return Self(d)->GetChannelInfo(info);
}
int32_t CreateBuffers(trel_driver* d, trel_buffer_info* infos, int32_t count, int32_t size,
                      const trel_driver_callbacks* callbacks) {
  return Self(d)->CreateBuffers(infos, count, size, callbacks);
}
int32_t DisposeBuffers(trel_driver* d) { return Self(d)->DisposeBuffers(); }
int32_t ControlPanel(trel_driver* d) { return Self(d)->ControlPanel(); }
// The selector's parameter is ignored, because Future answers from the selector alone.
int32_t Future(trel_driver* d, int32_t selector, void*) { return Self(d)->Future(selector); }
int32_t OutputReady(trel_driver* d) { return Self(d)->OutputReady(); }

// The entries are positional, so their order must match the fields of trel_driver_vtable.
const trel_driver_vtable kVtable = {&QueryInterface,
                                    &AddRef,
                                    &Release,
                                    &Init,
                                    &GetDriverName,
                                    &GetDriverVersion,
                                    &GetErrorMessage,
                                    &Start,
                                    &Stop,
                                    &GetChannels,
                                    &GetLatencies,
                                    &GetBufferSize,
                                    &CanSampleRate,
                                    &GetSampleRate,
                                    &SetSampleRate,
                                    &GetClockSources,
                                    &SetClockSource,
                                    &GetSamplePosition,
                                    &GetChannelInfo,
                                    &CreateBuffers,
                                    &DisposeBuffers,
                                    &ControlPanel,
                                    &Future,
                                    &OutputReady};

}  // namespace
}  // namespace trel::jack

// Returns 0 and a driver holding one reference, which the caller releases with Release.
TREL_DRIVER_EXPORT int trel_driver_create(const trel_clsid* clsid, trel_driver** out) {
  using namespace trel::jack;
  // A null out pointer is refused before anything is written.
  if (out == nullptr) return -1;
  *out = nullptr;
  if (clsid == nullptr || std::memcmp(clsid, &kDriverClassId, sizeof kDriverClassId) != 0)
    return -1;
  // The nothrow form turns an allocation failure into TREL_ASE_NO_MEMORY instead of throwing
  // across the exported C boundary.
  auto* driver = new (std::nothrow) JackDriver();
  if (driver == nullptr) return TREL_ASE_NO_MEMORY;
  // The constructor left vtbl null, so the table is attached here before the driver is handed out.
  driver->vtbl = &kVtable;
  *out = driver;
  return 0;
}

TREL_DRIVER_EXPORT int trel_driver_describe(char* name, size_t name_size, char* clsid,
                                            size_t clsid_size) {
  // The driver's name and class id text go to the shared Describe helper together with the
  // caller's buffer sizes.
  return trel::drivers::Describe(trel::jack::kDriverName, trel::jack::kDriverClsid, name, name_size,
                                 clsid, clsid_size);
}

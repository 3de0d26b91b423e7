// Loading and unloading drivers by name; LoadDriver and FreeDriver.
// Control thread (the device manager's), one call at a time.
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "audiohost/callbacks.h"
#include "audiohost/core.h"
#include "audiohost/driver_calls.h"
#include "audiohost/driver_list.h"
#include "log/log.h"

namespace trel::audiohost {
namespace {

// "Create the instance": the driver's shared object, opened once and never
// closed (its threads may outlive a release), and its factory.
trel_driver* CreateDriverObject(const DriverEntry& entry) {
  // RTLD_NOW resolves every symbol at open time, so a driver file with unresolved symbols fails
  // here, where it is logged, rather than later.
  void* library = ::dlopen(entry.server_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    log::Level(log::kVerb, "dlopen {}: {}", entry.server_path, ::dlerror());
    return nullptr;
  }
  auto create = reinterpret_cast<trel_driver_create_fn>(::dlsym(library, "trel_driver_create"));
  if (create == nullptr) return nullptr;
  trel_driver* object = nullptr;
  if (create(&entry.clsid, &object) != 0) return nullptr;
  return object;
}

// Picks the first entry whose name matches exactly, so of two entries with the same name only the
// first can load. The current driver is released before the new one is created; if creation fails,
// the previously loaded driver is loaded again by name and false is still returned. That retry
// recurses at most once, because by then no driver is current and so there is no previous name.
bool LoadByName(DriverList& list, const std::string& name) {
  DriverEntry* wanted = nullptr;
  for (DriverEntry& e : list.entries) {
    if (e.name == name) {
      wanted = &e;
      break;
    }
  }
  if (wanted == nullptr) return false;

  std::string previous;
  // Read before UnloadCurrent sets current to -1; current is used directly as an index, which
  // needs ids to equal positions.
  if (list.current >= 0) previous = list.entries[static_cast<size_t>(list.current)].name;
  UnloadCurrent(list);

  if (trel_driver* object = CreateDriverObject(*wanted)) {
    wanted->object = object;
    list.current = wanted->id;
    SetCurrentDriverObject(object);
    return true;
  }
  if (!previous.empty() && previous != name) LoadByName(list, previous);
  return false;
}

// The placeholder name is written first so the caller sees it when no driver is present or Init
// fails; on failure the driver's own error text is kept and the driver is unloaded.
int32_t InitDriver(DriverInformation& info) {
  info.driver_version = 0;
  std::strcpy(info.name, "No ASIO Driver");
  if (CurrentDriverObject() == nullptr) return kAseNotPresent;
  if (!calls::Init(info.system_reference)) {
    calls::GetErrorMessage(info.error_message);
    UnloadCurrent(LoaderList());
    return kAseNotPresent;
  }
  std::strcpy(info.error_message, "No ASIO Driver Error");
  calls::GetDriverName(info.name);
  info.driver_version = calls::GetDriverVersion();
  return kAseOk;
}

}  // namespace

// The process-wide current object is cleared before Release, so it never names an object that is
// already released.
void UnloadCurrent(DriverList& list) {
  if (list.current < 0) return;
  DriverEntry& e = list.entries[static_cast<size_t>(list.current)];
  if (e.object != nullptr) {
    SetCurrentDriverObject(nullptr);
    e.object->vtbl->Release(e.object);
    e.object = nullptr;
  }
  list.current = -1;
}

int32_t GetDeviceCount() { return static_cast<int32_t>(ListingList().entries.size()); }

char* GetDeviceName(int32_t index) {
  const DriverList& list = ListingList();
  if (index < 0 || index >= static_cast<int32_t>(list.entries.size())) return nullptr;
  // Names hold at most 127 characters, so they fit 128 bytes whole; the caller owns the block and
  // frees it with free.
  constexpr size_t kBuffer = 128;
  char* text = static_cast<char*>(std::calloc(kBuffer, 1));
  if (text == nullptr) return nullptr;
  std::string name = NameForBuffer(list.entries[static_cast<size_t>(index)].name, kBuffer);
  name.copy(text, kBuffer - 1);  // calloc left the terminator
  return text;
}

// Returns the CDriver once a driver of that name is loaded, even if InitDriver then fails; the
// caller checks GetError and hands it back to FreeDriver. A null name is treated as the empty
// name.
CDriver* LoadDriver(const char* name, void* window, uint64_t owner,
                    trel_pl_ProcessAudio_Planar_fn process, trel_pl_AudioConvertFrom_fn from,
                    trel_pl_AudioConvertTo_fn to) {
  // From here on the driver's threads may log, and they log through the
  // queue only: make sure it exists and is drained.
  log::EnableAsync();
  auto d = std::make_unique<CDriver>();
  d->info.system_reference = window;
  d->owner = owner;
  d->process = process;
  d->convert_from = from;
  d->convert_to = to;

  std::string wanted = name ? name : "";
  if (!LoadByName(LoaderList(), wanted)) {
    log::Level(log::kError, "LoadDriver '{}' failed", wanted);
    return nullptr;
  }
  d->last_error = InitDriver(d->info);
  if (d->last_error != kAseOk && d->last_error != kAseNotPresent) {
    log::Level(log::kError, "LoadDriver '{}' failed init: {}", wanted, d->last_error);
  }
  return d.release();
}

int32_t GetError(CDriver* d) { return d ? d->last_error : kAseNotPresent; }

int32_t ControlPanel(CDriver* d) {
  if (d == nullptr) return kAseNotPresent;
  return calls::ControlPanel();
}

// The driver is stopped and the callback target cleared before its buffers are disposed and it is
// released; only then are the workers joined.
void FreeDriver(CDriver* d) {
  if (d == nullptr) return;
  calls::Stop();
  ClearCallbackTarget();
  if (d->buffers_created) {
    calls::DisposeBuffers();
    d->buffers_created = false;
  }
  UnloadCurrent(LoaderList());
  d->pool.reset();  // stops and joins the workers
  delete d;
}

}  // namespace trel::audiohost

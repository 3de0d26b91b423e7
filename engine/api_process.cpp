// Exports: description, logging, parameter sets and the bus.
#include <cstdlib>
#include <cstring>

#include "api.h"
#include "bus.h"
#include "description.h"
#include "log.h"
#include "parameters.h"

using namespace haldrin;

// Returns kVersion itself without a copy, so, unlike haldrin_GetParameter's result, there is
// nothing for the caller to free.
HALDRIN_API const char* haldrin_GetVersion(void) { return kVersion; }
HALDRIN_API uint32_t haldrin_GetChunkSizeInFrames(void) { return GetDescription().default_chunk; }
HALDRIN_API uint32_t haldrin_GetChannelCount(void) { return GetDescription().channels; }
// The input and output counts are fixed at one each and do not depend on the description.
HALDRIN_API uint32_t haldrin_GetAudioInputCount(void) { return 1; }
HALDRIN_API uint32_t haldrin_GetAudioOutputCount(void) { return 1; }
HALDRIN_API uint32_t haldrin_GetSampleRate(void) { return GetDescription().sample_rate; }
// Points straight into the description's chunks container rather than into a copy.
HALDRIN_API const uint32_t* haldrin_GetPossibleChunkSizeInFrames(void) {
  return GetDescription().chunks.data();
}

HALDRIN_API void haldrin_SetLogSeverity(int severity) { SetLogSeverity(severity); }
HALDRIN_API void haldrin_SetLoggerCallback(trel_log_callback callback) {
  try {
    // The callback goes to SetLogCallback. If that throws, the throw is swallowed and the failed
    // registration goes unreported.
    SetLogCallback(callback);
  } catch (...) {  // NOLINT(bugprone-empty-catch): nothing may cross the C interface
  }
}

HALDRIN_API trel_parameters* haldrin_NewParameters(void) {
  try {
    // The set starts empty and comes back as an opaque handle for haldrin_FreeParameters. If
    // allocation throws, the result is null.
    return reinterpret_cast<trel_parameters*>(new Parameters());
  } catch (...) {
    return nullptr;
  }
}

HALDRIN_API void haldrin_FreeParameters(trel_parameters* params) { delete FromHandle(params); }

HALDRIN_API void haldrin_SetParameter(trel_parameters* params, const char* key, const char* value) {
  if (params == nullptr || key == nullptr) return;
  try {
    Parameters* p = FromHandle(params);
    // Each read or write of the set's values in this file holds p->mu.
    std::lock_guard lock(p->mu);
    // A null value removes the key. Any other value inserts the key or overwrites it, so setting a
    // key twice keeps the last value.
    if (value == nullptr) {
      p->v.values.erase(key);
    } else {
      p->v.values[key] = value;
    }
  } catch (...) {  // NOLINT(bugprone-empty-catch): nothing may cross the C interface
  }
}

HALDRIN_API char* haldrin_GetParameter(trel_parameters* params, const char* key) {
  if (params == nullptr || key == nullptr) return nullptr;
  Parameters* p = FromHandle(params);
  std::lock_guard lock(p->mu);
  auto it = p->v.values.find(key);
  // A found value comes back as a strdup copy for haldrin_FreeParameterValue to release; a missing
  // key gives null.
  return it == p->v.values.end() ? nullptr : strdup(it->second.c_str());
}

HALDRIN_API void haldrin_FreeParameterValue(char* value) { std::free(value); }

HALDRIN_API trel_bus* haldrin_NewBus(void) {
  try {
    // The handle wraps a shared_ptr, so the Bus lives as long as any copy of that pointer exists.
    return reinterpret_cast<trel_bus*>(new BusHandle{std::make_shared<Bus>()});
  } catch (...) {
    return nullptr;
  }
}

// Instances on the bus keep it alive until they exit.
HALDRIN_API void haldrin_FreeBus(trel_bus* bus) { delete FromHandle(bus); }

HALDRIN_API void haldrin_SetInstanceBus(trel_parameters* params, trel_bus* bus) {
  if (params == nullptr) return;
  Parameters* p = FromHandle(params);
  std::lock_guard lock(p->mu);
  // The parameter set keeps its own shared_ptr copy, so freeing the bus handle afterwards does not
  // end the bus. A null bus detaches the set from any bus.
  p->v.bus = bus == nullptr ? nullptr : FromHandle(bus)->bus;
}

HALDRIN_API int haldrin_SetPresetManager(trel_parameters* params, trel_pmgr_read_fn read,
                                         trel_pmgr_release_text_fn release_text,
                                         trel_pmgr_write_fn write, trel_pmgr_exists_fn exists,
                                         trel_pmgr_getall_fn getall,
                                         trel_pmgr_release_list_fn release_list,
                                         trel_pmgr_remove_fn remove, trel_pmgr_rename_fn rename,
                                         int flag, void* user) {
  if (params == nullptr) return -1;
  Parameters* p = FromHandle(params);
  std::lock_guard lock(p->mu);
  // Only read, write and getall decide the reset: if all three are null, the table is dropped
  // whatever the other arguments are.
  if (read == nullptr && write == nullptr &&
      getall == nullptr) {  // all null: back to the file store
    p->v.preset_manager.reset();
    return 0;
  }
  // In every other case six callbacks are required, while exists and rename may be null. For
  // example, a table lacking only rename is accepted.
  if (read == nullptr || release_text == nullptr || write == nullptr || getall == nullptr ||
      release_list == nullptr || remove == nullptr) {
    Log(TREL_LOG_ERROR, "SetPresetManager: incomplete callback table refused");
    return -1;
  }
  // The new table replaces any table set earlier on the same parameter set.
  p->v.preset_manager = PresetManagerCallbacks{read,         release_text, write,  exists, getall,
                                               release_list, remove,       rename, flag,   user};
  return 0;
}

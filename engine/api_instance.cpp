// Exports: instances, their update activity, audio and metadata.
#include <cstdlib>
#include <cstring>

#include "api.h"
#include "description.h"
#include "file_io.h"
#include "instance.h"
#include "log.h"
#include "web/server.h"

using namespace haldrin;

namespace {

// Builds the instance from the parameter set's Snapshot() when a set is given, and from default
// ParameterValues when it is not; a null folder becomes the empty string. The owning pointer is
// released into the opaque handle, which haldrin_ExitProcess deletes. A std::exception is logged
// and yields a null handle.
trel_instance* Create(const char* folder, trel_parameters* params, uint32_t frames) {
  try {
    ParameterValues values;
    if (params != nullptr) values = FromHandle(params)->Snapshot();
    auto inst = Instance::Create(folder == nullptr ? "" : folder, values, frames);
    return reinterpret_cast<trel_instance*>(inst.release());
  } catch (const std::exception& e) {
    Log(TREL_LOG_ERROR, "instance creation failed: {}", e.what());
    return nullptr;
  }
}

}  // namespace

HALDRIN_API trel_instance* haldrin_InitProcess2(const char* storage_folder,
                                                trel_parameters* params) {
  // Same as haldrin_InitProcess3, with the description's default_chunk as the frames per chunk.
  return Create(storage_folder, params, GetDescription().default_chunk);
}

HALDRIN_API trel_instance* haldrin_InitProcess3(const char* storage_folder, trel_parameters* params,
                                                uint32_t frames_per_chunk) {
  return Create(storage_folder, params, frames_per_chunk);
}

HALDRIN_API void haldrin_ExitProcess(trel_instance* instance) {
  if (instance == nullptr) return;
  try {
    // web::StopAllOf gets the instance while it still exists, before the delete frees it.
    web::StopAllOf(FromHandle(instance));
    delete FromHandle(instance);
  } catch (...) {  // NOLINT(bugprone-empty-catch): nothing may cross the C interface,
  }                // and these calls have no result to carry the failure
}

HALDRIN_API void haldrin_StartUpdateThread(trel_instance* instance, uint32_t argument) {
  if (instance == nullptr) return;
  try {
    // RunUpdate gets the caller's argument unchanged. A std::exception from it is logged and does
    // not cross the C interface.
    FromHandle(instance)->RunUpdate(argument);
  } catch (const std::exception& e) {
    Log(TREL_LOG_ERROR, "update activity failed: {}", e.what());
  }
}

HALDRIN_API int haldrin_WaitUpdateThreadReady(trel_instance* instance, uint32_t timeout_ms) {
  // A null handle gives -1; otherwise the caller gets whatever WaitReady returns for this timeout.
  return instance == nullptr ? -1 : FromHandle(instance)->WaitReady(timeout_ms);
}

HALDRIN_API void haldrin_StopUpdateThread(trel_instance* instance) {
  if (instance != nullptr) FromHandle(instance)->StopUpdate();
}

// Only stops the update activity and reports 0. The handle stays allocated and must still be
// released with haldrin_ExitProcess.
HALDRIN_API int haldrin_TerminateProcess(trel_instance* instance) {
  if (instance == nullptr) return -1;
  FromHandle(instance)->StopUpdate();
  return 0;
}

HALDRIN_API void haldrin_ProcessAudio(trel_instance* instance, const float* input, float* output) {
  if (instance != nullptr) FromHandle(instance)->ProcessInterleaved(input, output);
}

HALDRIN_API void haldrin_ProcessAudio_Planar(trel_instance* instance, const float* const* inputs,
                                             float* const* outputs) {
  // The planar form also needs both arrays of channel pointers; if the handle or either array is
  // null, the call does nothing.
  if (instance != nullptr && inputs != nullptr && outputs != nullptr)
    FromHandle(instance)->ProcessPlanar(inputs, outputs);
}

HALDRIN_API float* haldrin_GetBufferIn(trel_instance* instance) {
  return instance == nullptr ? nullptr : FromHandle(instance)->BufferIn();
}
HALDRIN_API float* haldrin_GetBufferOut(trel_instance* instance) {
  return instance == nullptr ? nullptr : FromHandle(instance)->BufferOut();
}
// In these two getters, a null handle reads as 0 delay and as 0 frames per chunk.
HALDRIN_API uint32_t haldrin_GetEstimatedDelay(trel_instance* instance) {
  return instance == nullptr ? 0 : FromHandle(instance)->Latency();
}
HALDRIN_API uint32_t haldrin_GetProcessChunkFrames(trel_instance* instance) {
  return instance == nullptr ? 0 : FromHandle(instance)->ChunkFrames();
}

// -1 stands both for a null handle and for any exception; otherwise SaveState's own result is
// passed on.
HALDRIN_API int haldrin_SaveState(trel_instance* instance) {
  if (instance == nullptr) return -1;
  try {
    return FromHandle(instance)->SaveState();
  } catch (...) {
    return -1;
  }
}

HALDRIN_API void haldrin_SetMetadata(trel_instance* instance, const char* key, const char* value) {
  // A null key makes the call a no-op, while a null value is stored as the empty string.
  if (instance == nullptr || key == nullptr) return;
  try {
    FromHandle(instance)->SetMetadata(key, value == nullptr ? "" : value);
  } catch (...) {  // NOLINT(bugprone-empty-catch): nothing may cross the C interface,
  }                // and these calls have no result to carry the failure
}

HALDRIN_API char** haldrin_GetMetadataInfos(trel_instance* instance) {
  if (instance == nullptr) return nullptr;
  try {
    auto list = FromHandle(instance)->Metadata();
    // The array holds key and value alternately and ends in one null pointer: two entries take 5
    // slots, and calloc's zeroing leaves the last one null. Every string comes from strdup, so the
    // whole array must go back through haldrin_FreeMetadataInfos.
    auto** out = static_cast<char**>(std::calloc(list.size() * 2 + 1, sizeof(char*)));
    if (out == nullptr) return nullptr;
    size_t i = 0;
    for (const auto& [key, value] : list) {
      out[i++] = strdup(key.c_str());
      out[i++] = strdup(value.c_str());
    }
    return out;
  } catch (...) {
    return nullptr;
  }
}

HALDRIN_API void haldrin_FreeMetadataInfos(char** infos) {
  if (infos == nullptr) return;
  // Frees each string up to the first null slot, then frees the array itself.
  for (size_t i = 0; infos[i] != nullptr; ++i) std::free(infos[i]);
  std::free(static_cast<void*>(infos));
}

HALDRIN_API void haldrin_PresetManager_InformChange(trel_instance* instance,
                                                    const char16_t* preset_name, uint32_t kind) {
  if (instance == nullptr) return;
  try {
    // The UTF-16 preset name is converted before PresetStoreChanged sees it; kind is passed
    // through as given.
    FromHandle(instance)->PresetStoreChanged(FromUtf16(preset_name), kind);
  } catch (...) {  // NOLINT(bugprone-empty-catch): nothing may cross the C interface,
  }                // and these calls have no result to carry the failure
}

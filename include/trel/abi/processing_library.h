/*
 * The processing library's C interface.
 *
 * The host loads the library at start and resolves every entry as the
 * product's prefix followed by the entry name (for this product
 * "haldrin_GetVersion", ...). The engine library in engine/ exports them; the
 * host's loader (src/process) binds them into function tables.
 *
 * Texts are zero-terminated UTF-8 unless marked UTF-16. "uint" is 32 bits.
 * Threads: the audio entries (ProcessAudio_Planar, AudioConvertFrom,
 * AudioConvertTo) are called from the host's real-time threads and must not
 * block, allocate or log; the log callback may be called from any library
 * thread; every other entry comes from host control threads.
 *
 * This header carries no C++ types and compiles as C11 or C++.
 */
#ifndef TREL_ABI_PROCESSING_LIBRARY_H
#define TREL_ABI_PROCESSING_LIBRARY_H

#include <stdint.h>
#ifdef __cplusplus
extern "C" {
#else
#include <uchar.h>
#endif

/* Log severities, one scale for the host and the library. */
enum trel_log_severity {
  TREL_LOG_NONE = 0,
  TREL_LOG_FATAL = 1,
  TREL_LOG_ERROR = 2,
  TREL_LOG_WARN = 3,
  TREL_LOG_INFO = 4,
  TREL_LOG_VERB = 5,
  TREL_LOG_VERB2 = 6,
  TREL_LOG_VERB3 = 7,
  TREL_LOG_VERB4 = 8,
  TREL_LOG_VERB5 = 9,
  TREL_LOG_DEBUG = 10
};

/* Device sample formats: odd codes little-endian, even codes big-endian. */
enum trel_sample_format {
  TREL_SAMPLE_INT16_LE = 1,
  TREL_SAMPLE_INT16_BE = 2,
  TREL_SAMPLE_INT24_LE = 3,
  TREL_SAMPLE_INT24_BE = 4,
  TREL_SAMPLE_INT32_LE = 5,
  TREL_SAMPLE_INT32_BE = 6,
  TREL_SAMPLE_FLOAT32_LE = 7,
  TREL_SAMPLE_FLOAT32_BE = 8
};

/* Target modes of GetAudioConverter. */
enum trel_converter_target {
  TREL_CONVERTER_PLANAR = 0,     /* floats, one buffer per channel, back to back */
  TREL_CONVERTER_INTERLEAVED = 1 /* floats, channels interleaved */
};

/* Opaque handles owned by the library. */
typedef struct trel_parameters trel_parameters;
typedef struct trel_bus trel_bus;
typedef struct trel_instance trel_instance;
typedef struct trel_client trel_client;
typedef struct trel_converter trel_converter;

/* Host callbacks. */
typedef void (*trel_log_callback)(int severity, const char* text);

/* Preset store callbacks (SetPresetManager). Names are UTF-16, contents UTF-8;
 * `user` is the handle the host passed. Results: 0 success / exists, -1 not. */
typedef char* (*trel_pmgr_read_fn)(const char16_t* name, void* user);
typedef void (*trel_pmgr_release_text_fn)(char* text);
typedef int (*trel_pmgr_write_fn)(const char16_t* name, const char* content, void* user);
typedef int (*trel_pmgr_exists_fn)(const char16_t* name, void* user);
/* A list of UTF-16 names ended by a null entry. */
typedef char16_t** (*trel_pmgr_getall_fn)(void* user);
typedef void (*trel_pmgr_release_list_fn)(char16_t** list);
typedef int (*trel_pmgr_remove_fn)(const char16_t* name, void* user);
typedef int (*trel_pmgr_rename_fn)(const char16_t* old_name, const char16_t* new_name, void* user);

/*
 * Every entry as X(result, name, (arguments)). Semantics beyond the types:
 *
 * GetPossibleChunkSizeInFrames: 0-ended list owned by the library.
 * GetParameter: text released with FreeParameterValue (null: unknown key).
 * InitProcess2/3: null on failure (InitProcess3: also a chunk size the
 *   library does not support).
 * StartUpdateThread: blocks running the instance's housekeeping until
 *   StopUpdateThread. WaitUpdateThreadReady: 0 ready, otherwise timed out.
 * TerminateProcess: 0 success. SaveState: negative is failure.
 * ProcessAudio: one chunk x channels interleaved floats; null buffers mean
 *   the library's own GetBufferIn/GetBufferOut.
 * ProcessAudio_Planar: one chunk, one float buffer per channel.
 * GetMetadataInfos: key, value, key, value, ..., null; FreeMetadataInfos.
 * ProcessJson: answer released with FreeJsonAnswer; *changed set to 1 when
 *   the command changed the instance.
 * Webserver: server id, -1 on failure. Webserver_Stop: negative is failure.
 *   Webserver_Status: bit 0 serving, bit 1 started (a listener was bound
 *   once). Option bit 0 listens on every interface instead of loopback.
 * AudioConvertFrom/To: n frames of one channel, device format <-> float,
 *   full scale 2^(bits-1); the way out rounds and clips.
 * StereoToMono: interleaved stereo floats -> mono (mean of both channels).
 * MonoToStereo: mono -> interleaved stereo floats (copied to both).
 * StereoToMono_Planar(left, right, mono, n), MonoToStereo_Planar(mono, left, right, n).
 * AudioMonoFromLiveStereo: interleaved stereo in device format -> mono floats.
 * AudioMonoToLiveStereo: mono floats -> interleaved stereo in device format.
 * GetAudioConverter(format, channels, frames, reserved, target): a converter
 *   of `frames` frames of `channels` interleaved device channels to floats
 *   laid out as `target`; reserved must be 0; null for unsupported values.
 *   AudioConverter_From (device -> floats), AudioConverter_To (floats -> device).
 */
#define TREL_PROCESSING_LIBRARY_ENTRIES(X)                                                        \
  X(const char*, GetVersion, (void))                                                              \
  X(uint32_t, GetChunkSizeInFrames, (void))                                                       \
  X(uint32_t, GetChannelCount, (void))                                                            \
  X(uint32_t, GetAudioInputCount, (void))                                                         \
  X(uint32_t, GetAudioOutputCount, (void))                                                        \
  X(uint32_t, GetSampleRate, (void))                                                              \
  X(void, SetLogSeverity, (int severity))                                                         \
  X(void, SetLoggerCallback, (trel_log_callback callback))                                        \
  X(const uint32_t*, GetPossibleChunkSizeInFrames, (void))                                        \
  X(trel_parameters*, NewParameters, (void))                                                      \
  X(void, FreeParameters, (trel_parameters * params))                                             \
  X(void, SetParameter, (trel_parameters * params, const char* key, const char* value))           \
  X(char*, GetParameter, (trel_parameters * params, const char* key))                             \
  X(void, FreeParameterValue, (char* value))                                                      \
  X(trel_bus*, NewBus, (void))                                                                    \
  X(void, FreeBus, (trel_bus * bus))                                                              \
  X(void, SetInstanceBus, (trel_parameters * params, trel_bus * bus))                             \
  X(int, SetPresetManager,                                                                        \
    (trel_parameters * params, trel_pmgr_read_fn read, trel_pmgr_release_text_fn release_text,    \
     trel_pmgr_write_fn write, trel_pmgr_exists_fn exists, trel_pmgr_getall_fn getall,            \
     trel_pmgr_release_list_fn release_list, trel_pmgr_remove_fn remove,                          \
     trel_pmgr_rename_fn rename, int flag, void* user))                                           \
  X(trel_instance*, InitProcess2, (const char* storage_folder, trel_parameters* params))          \
  X(void, ExitProcess, (trel_instance * instance))                                                \
  X(void, StartUpdateThread, (trel_instance * instance, uint32_t argument))                       \
  X(int, WaitUpdateThreadReady, (trel_instance * instance, uint32_t timeout_ms))                  \
  X(void, StopUpdateThread, (trel_instance * instance))                                           \
  X(void, ProcessAudio, (trel_instance * instance, const float* input, float* output))            \
  X(void, ProcessAudio_Planar,                                                                    \
    (trel_instance * instance, const float* const* inputs, float* const* outputs))                \
  X(float*, GetBufferIn, (trel_instance * instance))                                              \
  X(float*, GetBufferOut, (trel_instance * instance))                                             \
  X(uint32_t, GetEstimatedDelay, (trel_instance * instance))                                      \
  X(int, SaveState, (trel_instance * instance))                                                   \
  X(void, SetMetadata, (trel_instance * instance, const char* key, const char* value))            \
  X(char**, GetMetadataInfos, (trel_instance * instance))                                         \
  X(void, FreeMetadataInfos, (char** infos))                                                      \
  X(void, PresetManager_InformChange,                                                             \
    (trel_instance * instance, const char16_t* preset_name, uint32_t kind))                       \
  X(int, TerminateProcess, (trel_instance * instance))                                            \
  X(trel_instance*, InitProcess3,                                                                 \
    (const char* storage_folder, trel_parameters* params, uint32_t frames_per_chunk))             \
  X(uint32_t, GetProcessChunkFrames, (trel_instance * instance))                                  \
  X(trel_client*, NewClient, (trel_instance * instance))                                          \
  X(void, DeleteClient, (trel_client * client))                                                   \
  X(char*, ProcessJson, (trel_client * client, const char* request, int* changed))                \
  X(void, FreeJsonAnswer, (char* answer))                                                         \
  X(int64_t, Webserver, (uint32_t port, uint32_t option, trel_instance * instance))               \
  X(int, Webserver_Stop, (int64_t id, uint32_t timeout_ms))                                       \
  X(int, Webserver_Status, (int64_t id))                                                          \
  X(int64_t, Webserver_tcp2,                                                                      \
    (uint32_t port, uint32_t option, const char* address, uint32_t flags,                         \
     trel_parameters* params))                                                                    \
  X(void, AudioConvertFrom, (const void* source, float* destination, int64_t frames, int format)) \
  X(void, AudioConvertTo, (const float* source, void* destination, int64_t frames, int format))   \
  X(void, StereoToMono, (const float* stereo, float* mono, int64_t frames))                       \
  X(void, MonoToStereo, (const float* mono, float* stereo, int64_t frames))                       \
  X(void, StereoToMono_Planar,                                                                    \
    (const float* left, const float* right, float* mono, int64_t frames))                         \
  X(void, MonoToStereo_Planar, (const float* mono, float* left, float* right, int64_t frames))    \
  X(void, AudioMonoFromLiveStereo, (const void* source, float* mono, int64_t frames, int format)) \
  X(void, AudioMonoToLiveStereo,                                                                  \
    (const float* mono, void* destination, int64_t frames, int format))                           \
  X(trel_converter*, GetAudioConverter,                                                           \
    (int format, int64_t channels, int64_t frames, int64_t reserved, int target))                 \
  X(void, FreeAudioConverter, (trel_converter * converter))                                       \
  X(void, AudioConverter_From,                                                                    \
    (trel_converter * converter, const void* source, float* destination))                         \
  X(void, AudioConverter_To, (trel_converter * converter, const float* source, void* destination))

/* Function pointer types: trel_pl_<name>_fn. */
#define TREL_PL_FN_TYPEDEF(result, name, args) typedef result(*trel_pl_##name##_fn) args;
TREL_PROCESSING_LIBRARY_ENTRIES(TREL_PL_FN_TYPEDEF)
#undef TREL_PL_FN_TYPEDEF

#ifdef __cplusplus
}
#endif

#endif /* TREL_ABI_PROCESSING_LIBRARY_H */

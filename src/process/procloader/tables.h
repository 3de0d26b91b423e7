// The seven function tables of a processing or plugin library, each written
// once as a list of (group, name): group 0 entries are required, and each
// other number is an optional sub-group, bound in order and stopping at its
// first missing entry. Entries keep their C types from the library header.
#pragma once

#include "trel/abi/processing_library.h"

namespace trel::procloader {

// clang-format off
#define TREL_TABLE_BASIC(X)                                                              \
  X(0, GetVersion) X(0, GetChunkSizeInFrames) X(0, GetChannelCount)                      \
  X(0, GetAudioInputCount) X(0, GetAudioOutputCount) X(0, GetSampleRate)                 \
  X(0, SetLogSeverity) X(0, SetLoggerCallback) X(1, GetPossibleChunkSizeInFrames)

#define TREL_TABLE_PARAMETERS(X)                                                         \
  X(0, NewParameters) X(0, FreeParameters) X(0, SetParameter) X(0, GetParameter)         \
  X(0, FreeParameterValue) X(1, NewBus) X(1, FreeBus) X(1, SetInstanceBus)               \
  X(2, SetPresetManager)

#define TREL_TABLE_INSTANCE(X)                                                           \
  X(0, InitProcess2) X(0, ExitProcess) X(0, StartUpdateThread)                           \
  X(0, WaitUpdateThreadReady) X(0, StopUpdateThread) X(0, ProcessAudio)                  \
  X(0, ProcessAudio_Planar) X(0, GetBufferIn) X(0, GetBufferOut) X(0, GetEstimatedDelay) \
  X(1, SaveState) X(2, SetMetadata) X(2, GetMetadataInfos) X(2, FreeMetadataInfos)       \
  X(3, PresetManager_InformChange) X(4, TerminateProcess) X(5, InitProcess3)             \
  X(5, GetProcessChunkFrames)

#define TREL_TABLE_CLIENT(X) \
  X(0, NewClient) X(0, DeleteClient) X(0, ProcessJson) X(0, FreeJsonAnswer)

#define TREL_TABLE_WEBSERVER(X) \
  X(1, Webserver) X(1, Webserver_Stop) X(1, Webserver_Status) X(1, Webserver_tcp2)

#define TREL_TABLE_CONVERT(X)                                                            \
  X(0, AudioConvertFrom) X(0, AudioConvertTo) X(0, StereoToMono) X(0, MonoToStereo)      \
  X(0, StereoToMono_Planar) X(0, MonoToStereo_Planar) X(0, AudioMonoFromLiveStereo)      \
  X(0, AudioMonoToLiveStereo)

#define TREL_TABLE_CONVERTER(X)                                                          \
  X(1, GetAudioConverter) X(1, FreeAudioConverter) X(1, AudioConverter_From)             \
  X(1, AudioConverter_To)

#define TREL_TABLE_MEMBER(group, name) trel_pl_##name##_fn name = nullptr;

struct BasicTable { TREL_TABLE_BASIC(TREL_TABLE_MEMBER) };
struct ParametersTable { TREL_TABLE_PARAMETERS(TREL_TABLE_MEMBER) };
struct InstanceTable { TREL_TABLE_INSTANCE(TREL_TABLE_MEMBER) };
struct ClientTable { TREL_TABLE_CLIENT(TREL_TABLE_MEMBER) };
struct WebserverTable { TREL_TABLE_WEBSERVER(TREL_TABLE_MEMBER) };
struct ConvertTable { TREL_TABLE_CONVERT(TREL_TABLE_MEMBER) };
struct ConverterTable { TREL_TABLE_CONVERTER(TREL_TABLE_MEMBER) };

#undef TREL_TABLE_MEMBER
// clang-format on

}  // namespace trel::procloader

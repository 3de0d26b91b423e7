// The processing library's C interface: entry signatures, codes and the
// number and order of entries, pinned so a change is a conscious one.
#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

#include "trel/abi/processing_library.h"

// Defined in the C source, which compiles the header as C. It returns TREL_SAMPLE_FLOAT32_BE as C
// sees it, so expecting 8 pins the last format's value from the C side too.
extern "C" int trel_abi_c_sample_format_count(void);

namespace {

// Shorthand so each assertion below reads as one type comparison.
template <typename A, typename B>
constexpr bool kSame = std::is_same_v<A, B>;

// Checked at compile time: a changed signature stops the build instead of failing a test.
static_assert(kSame<trel_pl_GetVersion_fn, const char* (*)()>);
static_assert(kSame<trel_pl_GetPossibleChunkSizeInFrames_fn, const uint32_t* (*)()>);
// The callback receives an int level and a const char* text.
static_assert(kSame<trel_pl_SetLoggerCallback_fn, void (*)(void (*)(int, const char*))>);
static_assert(kSame<trel_pl_GetParameter_fn, char* (*)(trel_parameters*, const char*)>);
static_assert(
    kSame<trel_pl_InitProcess3_fn, trel_instance* (*)(const char*, trel_parameters*, uint32_t)>);
static_assert(kSame<trel_pl_WaitUpdateThreadReady_fn, int (*)(trel_instance*, uint32_t)>);
static_assert(kSame<trel_pl_ProcessAudio_Planar_fn,
                    void (*)(trel_instance*, const float* const*, float* const*)>);
static_assert(kSame<trel_pl_ProcessJson_fn, char* (*)(trel_client*, const char*, int*)>);
// The int64_t result has the same type as the first parameter of Webserver_Stop.
static_assert(kSame<trel_pl_Webserver_fn, int64_t (*)(uint32_t, uint32_t, trel_instance*)>);
static_assert(kSame<trel_pl_Webserver_Stop_fn, int (*)(int64_t, uint32_t)>);
// From and To mirror each other: the float buffer is the destination of From and the source of To,
// with the same int64_t and int trailing parameters.
static_assert(kSame<trel_pl_AudioConvertFrom_fn, void (*)(const void*, float*, int64_t, int)>);
static_assert(kSame<trel_pl_AudioConvertTo_fn, void (*)(const float*, void*, int64_t, int)>);
static_assert(kSame<trel_pl_PresetManager_InformChange_fn,
                    void (*)(trel_instance*, const char16_t*, uint32_t)>);
static_assert(
    kSame<trel_pl_GetAudioConverter_fn, trel_converter* (*)(int, int64_t, int64_t, int64_t, int)>);
// Both preset manager entries take a void* as their last parameter; getall returns an array of
// char16_t strings.
static_assert(kSame<trel_pmgr_getall_fn, char16_t** (*)(void*)>);
static_assert(kSame<trel_pmgr_rename_fn, int (*)(const char16_t*, const char16_t*, void*)>);

// Only selected values are pinned; codes between them, such as log levels 2, 3 and 5 to 8, are not
// checked here.
TEST(ProcessingLibraryAbi, CodesKeepTheirNumbers) {
  EXPECT_EQ(TREL_LOG_FATAL, 1);
  EXPECT_EQ(TREL_LOG_INFO, 4);
  EXPECT_EQ(TREL_LOG_VERB5, 9);
  EXPECT_EQ(TREL_LOG_DEBUG, 10);
  EXPECT_EQ(TREL_SAMPLE_INT16_LE, 1);
  EXPECT_EQ(TREL_SAMPLE_INT24_BE, 4);
  EXPECT_EQ(TREL_SAMPLE_FLOAT32_LE, 7);
  // Comes from the C translation unit, so the value is checked as a C compiler computes it.
  EXPECT_EQ(trel_abi_c_sample_format_count(), 8);
}

// Expands the entry list macro with a callback that records each entry name in expansion order,
// then compares the whole list.
TEST(ProcessingLibraryAbi, EveryEntryInItsOrder) {
  std::vector<std::string> names;
// Stringizes only the name and ignores result and arguments. This test therefore checks names and
// order, while the assertions above check selected signatures.
#define TREL_NAME(result, name, args) names.push_back(#name);
  TREL_PROCESSING_LIBRARY_ENTRIES(TREL_NAME)
#undef TREL_NAME
  const std::vector<std::string> want = {"GetVersion",
                                         "GetChunkSizeInFrames",
                                         "GetChannelCount",
                                         "GetAudioInputCount",
                                         "GetAudioOutputCount",
                                         "GetSampleRate",
                                         "SetLogSeverity",
                                         "SetLoggerCallback",
                                         "GetPossibleChunkSizeInFrames",
                                         "NewParameters",
                                         "FreeParameters",
                                         "SetParameter",
                                         "GetParameter",
                                         "FreeParameterValue",
                                         "NewBus",
                                         "FreeBus",
                                         "SetInstanceBus",
                                         "SetPresetManager",
                                         "InitProcess2",
                                         "ExitProcess",
                                         "StartUpdateThread",
                                         "WaitUpdateThreadReady",
                                         "StopUpdateThread",
                                         "ProcessAudio",
                                         "ProcessAudio_Planar",
                                         "GetBufferIn",
                                         "GetBufferOut",
                                         "GetEstimatedDelay",
                                         "SaveState",
                                         "SetMetadata",
                                         "GetMetadataInfos",
                                         "FreeMetadataInfos",
                                         "PresetManager_InformChange",
                                         "TerminateProcess",
                                         "InitProcess3",
                                         "GetProcessChunkFrames",
                                         "NewClient",
                                         "DeleteClient",
                                         "ProcessJson",
                                         "FreeJsonAnswer",
                                         "Webserver",
                                         "Webserver_Stop",
                                         "Webserver_Status",
                                         "Webserver_tcp2",
                                         "AudioConvertFrom",
                                         "AudioConvertTo",
                                         "StereoToMono",
                                         "MonoToStereo",
                                         "StereoToMono_Planar",
                                         "MonoToStereo_Planar",
                                         "AudioMonoFromLiveStereo",
                                         "AudioMonoToLiveStereo",
                                         "GetAudioConverter",
                                         "FreeAudioConverter",
                                         "AudioConverter_From",
                                         "AudioConverter_To"};
  // Vector equality fails on any added, removed, renamed or reordered entry.
  EXPECT_EQ(names, want);
}

}  // namespace

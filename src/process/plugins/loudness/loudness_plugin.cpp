// The loudness meter plugin: a description-only plugin library of the maker,
// listed on the product information page. It measures and does not change
// the signal, so it has inputs and no outputs.
#include <cstdint>

#define PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
constexpr uint32_t kFlagMeasuresOnly = 1;
constexpr uint32_t kInsertAfterChain = 1;
}  // namespace

PLUGIN_EXPORT const char* VELDOR_Plugin_GetVersion() { return "1.0.0"; }
PLUGIN_EXPORT const char* VELDOR_Plugin_GetName() { return "VELDOR Loudness Meter"; }
PLUGIN_EXPORT uint32_t VELDOR_Plugin_GetFlags() { return kFlagMeasuresOnly; }
PLUGIN_EXPORT uint32_t VELDOR_Plugin_GetChannelCount() { return 2; }
PLUGIN_EXPORT uint32_t VELDOR_Plugin_GetAudioInputCount() { return 1; }
PLUGIN_EXPORT uint32_t VELDOR_Plugin_GetAudioOutputCount() { return 0; }
PLUGIN_EXPORT uint32_t VELDOR_Plugin_GetSampleRate() { return 48000; }
PLUGIN_EXPORT uint32_t VELDOR_Plugin_GetInsertPosition() { return kInsertAfterChain; }

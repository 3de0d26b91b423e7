/*
 * Wraps a library converter handle: From and To forward to the Process's converter table, and Free
 * releases the handle. The shared Process keeps that table reachable for as long as the converter
 * lives.
 */
#include "process/procloader/audio_converter.h"

#include "process/procloader/errors.h"

namespace trel::procloader {

Status AudioConverter::From(std::span<const std::byte> source, std::span<float> destination) {
  // Only emptiness is checked; no sizes reach the library, so the caller must match the buffers to
  // the converter's parameters.
  if (source.empty() || destination.empty()) return Fail(kEmptyAudioBuffer);
  if (handle_ == nullptr) return Fail(kFailed);
  process_->converter.AudioConverter_From(handle_, source.data(), destination.data());
  return Ok();
}

Status AudioConverter::To(std::span<const float> source, std::span<std::byte> destination) {
  if (source.empty() || destination.empty()) return Fail(kEmptyAudioBuffer);
  if (handle_ == nullptr) return Fail(kFailed);
  process_->converter.AudioConverter_To(handle_, source.data(), destination.data());
  return Ok();
}

void AudioConverter::Free() {
  if (handle_ == nullptr) return;
  process_->converter.FreeAudioConverter(handle_);
  // Clearing the handle makes a second Free, such as the destructor after an explicit call, do
  // nothing, and makes From and To fail with kFailed.
  handle_ = nullptr;
}

}  // namespace trel::procloader

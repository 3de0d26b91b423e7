// A sample-format converter made by the library for fixed parameters.
// Not used by this host's audio path (it converts with the raw entries).
// Thread contract: any one thread at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <span>

#include "base/error.h"
#include "process/procloader/process.h"

namespace trel::procloader {

class AudioConverter {
 public:
  AudioConverter(std::shared_ptr<Process> process, trel_converter* handle)
      : process_(std::move(process)), handle_(handle) {}
  ~AudioConverter() { Free(); }
  AudioConverter(const AudioConverter&) = delete;
  AudioConverter& operator=(const AudioConverter&) = delete;

  // Device bytes -> floats and back; both buffers must be non-empty
  // (error kEmptyAudioBuffer), and sized for the converter's parameters.
  Status From(std::span<const std::byte> source, std::span<float> destination);
  Status To(std::span<const float> source, std::span<std::byte> destination);
  // FreeAudioConverter once.
  void Free();

 private:
  std::shared_ptr<Process> process_;
  trel_converter* handle_;
};

}  // namespace trel::procloader

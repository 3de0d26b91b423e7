// Driver sample types: the converters' format code and the width of a
// sample. Any thread.
#pragma once

#include <cstdint>

namespace trel::audiohost {

struct SampleFormat {
  int32_t format;  // 1..8, 0 when unsupported
  int32_t bytes;   // bytes of one sample, 0 when unsupported
};

// The converters' format for a supported type; {0, 0} otherwise.
SampleFormat FormatOfSampleType(int32_t type);
// Bytes of one sample of any type as the driver lays it out (1 for unknown).
int32_t SampleTypeWidth(int32_t type);

}  // namespace trel::audiohost

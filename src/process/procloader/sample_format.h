// Device sample formats as the native audio host numbers them: 1 16-bit,
// 3 24-bit, 5 32-bit integer, 7 32-bit float, little-endian on odd codes and
// big-endian on the even code that follows each.
#pragma once

namespace trel::procloader {

using SampleFormat = int;

// Bytes per sample: 2 for codes 1-2, 3 for 3-4, 4 for 5-8, 0 otherwise.
constexpr int Bytes(SampleFormat format) {
  if (format == 1 || format == 2) return 2;
  if (format == 3 || format == 4) return 3;
  if (format >= 5 && format <= 8) return 4;
  return 0;
}

constexpr bool IsValid(SampleFormat format) { return Bytes(format) != 0; }

}  // namespace trel::procloader

// Error texts of the engine object model. Callers test the sentinel with
// Error::Is(); an absent optional entry is dynlib::kMissingFunction.
#pragma once

#include "base/error.h"

namespace trel::procloader {

inline constexpr Sentinel kFailed{"failed"};
inline constexpr Sentinel kTimeout{"timeout"};
inline constexpr Sentinel kUnsupportedFramesPerChunk{"unsupported frames per chunk"};
inline constexpr Sentinel kConverterNotAvailable{
    "procloader: audio converter not available for these parameters"};
inline constexpr Sentinel kEmptyAudioBuffer{"procloader: empty audio buffer"};
inline constexpr Sentinel kChunkTooLarge{"procloader: chunk too large"};

}  // namespace trel::procloader

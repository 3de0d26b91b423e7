/*
 * Picks the engine's frames per chunk for a driver buffer size. It scans the ascending size list
 * in three passes, logs the case it chose, and returns the given default when no pass matches.
 */
#include "devices/chunk_choice.h"

#include <fmt/ranges.h>

#include "log/log.h"

namespace trel::devices {

uint32_t ChooseChunkFrames(int size, const std::vector<uint32_t>& possible,
                           uint32_t default_chunk) {
  log::Level(log::kVerb5, "Driver size is {}, process sizes are [{}]", size,
             fmt::join(possible, " "));
  const auto frames = static_cast<uint32_t>(size);
  std::vector<uint32_t> smaller;
  // The loop stops at the first larger size, so `smaller` holds only the sizes below the buffer,
  // in ascending order.
  for (uint32_t c : possible) {
    if (c == frames) {
      log::Level(log::kVerb3, "Found matching frames per chunk {}", c);
      return c;
    }
    if (c > frames) break;
    smaller.push_back(c);
  }
  // Walking backwards returns the largest divider first. For 480 frames and [64, 96, 128, 256,
  // 512] the walk tests 256, then 128, then 96, and returns 96. A zero entry is skipped rather
  // than divided by.
  for (auto it = smaller.rbegin(); it != smaller.rend(); ++it) {
    if (*it != 0 && frames % *it == 0) {
      log::Level(log::kVerb3, "Found divider frames per chunk {}", *it);
      return *it;
    }
  }
  for (uint32_t c : possible) {
    if (c > frames && c % frames == 0) {
      log::Level(log::kVerb3, "Found multiple frames per chunk {}", c);
      return c;
    }
  }
  log::Level(log::kVerb3, "Did not find a good frames per chunk ratio, using default {}",
             default_chunk);
  return default_chunk;
}

}  // namespace trel::devices

// The engine's frames per chunk for a driver buffer size: an equal size,
// else the largest smaller size that divides the buffer, else the first
// larger size that is a multiple of it, else the engine's default.
// Thread contract: pure (logs at VERB3/VERB5), any control thread.
#pragma once

#include <cstdint>
#include <vector>

namespace trel::devices {

// `possible` in the engine's (ascending) order.
uint32_t ChooseChunkFrames(int size, const std::vector<uint32_t>& possible, uint32_t default_chunk);

}  // namespace trel::devices

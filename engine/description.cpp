/*
 * Builds the library's Description once from the defaults and any HALDRIN_* environment variables,
 * checking each value and logging refusals. GetDescription keeps the result in a function-local
 * static, and a load-time constructor calls it so the environment is read before any other caller.
 */
#include "description.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "log.h"

namespace haldrin {
namespace {

// A leading sign or space, trailing text, empty text or a value beyond uint32_t all give nullopt.
std::optional<uint32_t> ParseUint(std::string_view text) {
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// An unset variable keeps the default without a log line; a set but unparsable or out-of-range one
// is logged.
std::optional<uint32_t> ReadRanged(const char* name, uint32_t lo, uint32_t hi) {
  const char* text = std::getenv(name);
  if (text == nullptr) return std::nullopt;
  auto value = ParseUint(text);
  if (!value || *value < lo || *value > hi) {
    Log(TREL_LOG_ERROR, "{} value \"{}\" refused (expected {} to {}), default kept", name, text, lo,
        hi);
    return std::nullopt;
  }
  return value;
}

// Pieces are split at commas: "64,256," gives {64, 256, 0}, while ",64" or "64,,256" fails on the
// empty piece. More than 16 values, or any value outside 16 to kMaxChunkFrames, refuses the whole
// list.
std::optional<std::vector<uint32_t>> ReadChunks() {
  const char* text = std::getenv("HALDRIN_CHUNKS");
  if (text == nullptr) return std::nullopt;
  std::vector<uint32_t> chunks;
  std::string_view rest(text);
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    auto value = ParseUint(rest.substr(0, comma));
    if (!value || *value < 16 || *value > kMaxChunkFrames || chunks.size() >= 16) {
      Log(TREL_LOG_ERROR,
          "HALDRIN_CHUNKS value \"{}\" refused (16 to {} frames, comma-separated), default kept",
          text, kMaxChunkFrames);
      return std::nullopt;
    }
    chunks.push_back(*value);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  if (chunks.empty()) {
    Log(TREL_LOG_ERROR, "HALDRIN_CHUNKS is empty, default kept");
    return std::nullopt;
  }
  // Restores the 0 terminator the list's convention needs.
  chunks.push_back(0);
  return chunks;
}

Description ReadDescription() {
  Description d;
  if (auto v = ReadRanged("HALDRIN_CHANNELS", 1, kMaxChannels)) d.channels = *v;
  if (auto v = ReadRanged("HALDRIN_SAMPLE_RATE", 8000, 192000)) d.sample_rate = *v;
  if (auto v = ReadChunks()) d.chunks = *v;
  if (auto v = ReadRanged("HALDRIN_DEFAULT_CHUNK", 16, kMaxChunkFrames)) {
    if (d.ChunkSupported(*v)) {
      d.default_chunk = *v;
    } else {
      Log(TREL_LOG_ERROR,
          "HALDRIN_DEFAULT_CHUNK value {} is not among the possible chunk sizes, default kept", *v);
    }
  }
  // Chunks replaced without the default: HALDRIN_CHUNKS=256,512 leaves 128 unsupported, so the
  // default becomes 256.
  if (!d.ChunkSupported(d.default_chunk)) d.default_chunk = d.chunks.front();
  return d;
}

// Read at load so that refusals reach the host as soon as it installs its logger.
[[gnu::constructor]] void ReadAtLoad() { GetDescription(); }

}  // namespace

// 0 is the list's terminator, never a chunk size.
bool Description::ChunkSupported(uint32_t frames) const {
  return frames != 0 && std::find(chunks.begin(), chunks.end(), frames) != chunks.end();
}

const Description& GetDescription() {
  // Initialised once, thread-safely, on first call.
  static const Description description = ReadDescription();
  return description;
}

}  // namespace haldrin

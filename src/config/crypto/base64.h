// Standard Base64 (RFC 4648 alphabet with "+" and "/", "=" padding), coded
// by OpenSSL. Decoding is strict: no white space, no line breaks, padding
// only at the end and unused bits zero, so every byte string has exactly
// one accepted text and any changed character is noticed.
// Thread contract: pure functions, any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace trel::crypto {

// "illegal base64 data at input byte N".
inline constexpr Sentinel kIllegalBase64{"illegal base64 data"};

std::string EncodeBase64(std::span<const uint8_t> bytes);
Result<std::vector<uint8_t>> DecodeBase64(std::string_view text);

}  // namespace trel::crypto

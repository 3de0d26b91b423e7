// Reversible, deterministic encryption of short texts (stored passwords and
// private keys): one block of CRC-32 (zlib's, little-endian), length (two
// bytes, little-endian), the text and as much of the filler as completes a
// 16-byte block, encrypted with AES-256-CBC under the installation's key and
// initialisation vector and written in standard Base64. Equal texts give
// equal cipher texts, so a password is checked by encrypting the candidate.
// The empty text encrypts to the empty text.
//
// Errors: kTooLong for a text above kMaxTextLength bytes or a cipher text
// longer than the largest block Encrypt makes; kIllegalBase64 (base64.h)
// for a text that is not canonical Base64; kNotEncrypted for well-formed
// Base64 that does not carry a valid block (older installations stored
// other values, which callers recognise by it); kKeysUnavailable
// (password_keys.h) when the installation's keys cannot be had.
// Thread contract: pure functions, any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/crypto/base64.h"
#include "config/crypto/password_keys.h"

namespace trel::crypto {

inline constexpr Sentinel kNotEncrypted{"string is not encrypted"};
inline constexpr Sentinel kTooLong{"string is too long to encrypt/decrypt"};

inline constexpr size_t kMaxTextLength = 65533;
// The block of the longest text, rounded up to whole AES blocks.
inline constexpr size_t kMaxBlockLength = (kMaxTextLength + 6 + 15) / 16 * 16;

// With the installation's keys (InstallationKeys); texts that need no key
// (empty, too long, not Base64, not a whole number of blocks) are answered
// without them.
Result<std::string> Encrypt(std::string_view text);
Result<std::string> Decrypt(std::string_view text);

// With the given keys.
Result<std::string> Encrypt(std::string_view text, const PasswordKeys& keys);
Result<std::string> Decrypt(std::string_view text, const PasswordKeys& keys);

}  // namespace trel::crypto

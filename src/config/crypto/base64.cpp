#include "config/crypto/base64.h"

#include <openssl/evp.h>

#include <optional>

namespace trel::crypto {
namespace {

// The value of a Base64 digit, or -1.
int DigitValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

Error Illegal(size_t at) {
  return Error(kIllegalBase64,
               std::string(kIllegalBase64.text) + " at input byte " + std::to_string(at));
}

// The position of the first character that makes `text` other than the one
// canonical encoding of some bytes, or nullopt; also the padding count.
std::optional<size_t> FirstIllegal(std::string_view text, size_t& padding) {
  const size_t n = text.size();
  size_t digits = 0;
  while (digits < n && DigitValue(text[digits]) >= 0) ++digits;
  for (size_t i = digits; i < n; ++i) {
    if (text[i] != '=') return i;
  }
  padding = n - digits;
  if (padding > 2 || n % 4 != 0) return digits;
  // The bits of the last digit that fall into the padding must be zero.
  if (padding == 1 && (DigitValue(text[n - 2]) & 0x03) != 0) return n - 2;
  if (padding == 2 && (DigitValue(text[n - 3]) & 0x0f) != 0) return n - 3;
  return std::nullopt;
}

}  // namespace

std::string EncodeBase64(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return {};
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(),
                          static_cast<int>(bytes.size()));
  text.resize(static_cast<size_t>(n));
  return text;
}

Result<std::vector<uint8_t>> DecodeBase64(std::string_view text) {
  size_t padding = 0;
  if (auto at = FirstIllegal(text, padding)) return Fail(Illegal(*at));
  if (text.empty()) return std::vector<uint8_t>();
  std::vector<uint8_t> bytes(3 * (text.size() / 4));
  int n = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0 || static_cast<size_t>(n) != bytes.size()) return Fail(Illegal(0));
  bytes.resize(bytes.size() - padding);
  return bytes;
}

}  // namespace trel::crypto

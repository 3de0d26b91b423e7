/*
 * Computes an MD5 digest through OpenSSL's EVP interface and writes it as lower-case hexadecimal.
 * Compares two secrets with CRYPTO_memcmp, so for equal lengths the time does not depend on where
 * they differ.
 */
#include "config/crypto/digest.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace trel::crypto {

std::string Md5Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // If OpenSSL fails, the result is the empty text rather than hexadecimal.
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_md5(), nullptr) != 1) return {};
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * static_cast<size_t>(size));
  for (unsigned int i = 0; i < size; ++i) {
    hex += kDigits[digest[i] >> 4];
    hex += kDigits[digest[i] & 0x0f];
  }
  return hex;
}

bool EqualSecrets(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Two empty texts are equal without calling CRYPTO_memcmp, which never sees the data pointers of
  // empty views.
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace trel::crypto

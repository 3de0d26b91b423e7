/*
 * Encrypts a short text into one AES-256-CBC cipher text and back. On encryption, MakeBlock lays
 * out the CRC-32, the two-byte length, the text and filler bytes; the block is encrypted without
 * padding and written as Base64. On decryption, CipherBytes checks the Base64, the size limit and
 * whole blocks before any key is used. The block is then decrypted, and OpenBlock accepts it only
 * when its length and CRC agree. Plain bytes live in SecretBytes, which wipes them when dropped.
 * The overloads without keys fetch InstallationKeys only after these key-free checks pass.
 */
#include "config/crypto/password_cipher.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "config/crypto/base64.h"

namespace trel::crypto {
namespace {

constexpr size_t kAesBlock = 16;
constexpr size_t kHeader = 6;  // CRC-32 and length

inline constexpr Sentinel kCipherFailed{"aes-256-cbc failed"};

// Plain bytes that are wiped when they are dropped.
struct SecretBytes {
  std::vector<uint8_t> bytes;
  explicit SecretBytes(size_t n) : bytes(n) {}
  // A moved-from vector is empty, so only the new owner's destructor wipes the bytes.
  SecretBytes(SecretBytes&&) = default;
  ~SecretBytes() {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
};

uint32_t Crc32(std::span<const uint8_t> bytes) {
  // Seeding zlib's crc32 with 0 gives the standard CRC-32 of exactly these bytes.
  return static_cast<uint32_t>(::crc32(0L, bytes.data(), static_cast<uInt>(bytes.size())));
}

// Encrypts (or decrypts) whole blocks in CBC mode without padding.
Result<std::vector<uint8_t>> Aes256Cbc(std::span<const uint8_t> in, const PasswordKeys& keys,
                                       bool encrypt) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      &EVP_CIPHER_CTX_free);
  // EVP_CipherUpdate may need up to one block more than the input. With padding off and whole
  // blocks in, n + last ends up equal to in.size().
  std::vector<uint8_t> out(in.size() + kAesBlock);
  int n = 0, last = 0;
  if (!ctx ||
      EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, keys.key.data(), keys.iv.data(),
                        encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), out.data() + n, &last) != 1) {
    // On failure the buffer may hold partly processed plain bytes, so it is wiped before the error
    // is returned.
    OPENSSL_cleanse(out.data(), out.size());
    return Fail(kCipherFailed);
  }
  out.resize(static_cast<size_t>(n) + static_cast<size_t>(last));
  return out;
}

SecretBytes MakeBlock(std::string_view text, const PasswordKeys& keys) {
  const size_t length = text.size();
  // Example: a 10-byte text gives (10+6)%16 == 0, so fill is 0 and the block is 16 bytes. An
  // 11-byte text gives 17%16 == 1, so fill is 15 and the block is 32 bytes. Fill never exceeds 15,
  // which stays within the 16 filler bytes.
  const size_t fill =
      (length + kHeader) % kAesBlock == 0 ? 0 : kAesBlock - (length + kHeader) % kAesBlock;
  SecretBytes block(kHeader + length + fill);
  auto* p = block.bytes.data();
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text.data()), length);
  const uint32_t crc = Crc32(bytes);
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(crc >> (8 * i));
  // Two bytes suffice because Encrypt refuses texts above kMaxTextLength (65533) before MakeBlock
  // runs.
  p[4] = static_cast<uint8_t>(length);
  p[5] = static_cast<uint8_t>(length >> 8);
  std::copy(bytes.begin(), bytes.end(), p + kHeader);
  std::copy_n(keys.filler.begin(), fill, p + kHeader + length);
  return block;
}

// The text the decrypted block carries, or kNotEncrypted.
Result<std::string> OpenBlock(std::span<const uint8_t> block) {
  if (block.size() < kHeader) return Fail(kNotEncrypted);
  // The length is stored little-endian: byte 4 is the low byte and byte 5 the high byte.
  const size_t length = block[4] | (static_cast<size_t>(block[5]) << 8);
  // A length beyond the block, or a CRC mismatch below, is what wrong keys or a value not made by
  // Encrypt produce. The filler bytes after the text are ignored.
  if (block.size() < length + kHeader) return Fail(kNotEncrypted);
  auto text = block.subspan(kHeader, length);
  const uint32_t stored = static_cast<uint32_t>(block[0]) | (static_cast<uint32_t>(block[1]) << 8) |
                          (static_cast<uint32_t>(block[2]) << 16) |
                          (static_cast<uint32_t>(block[3]) << 24);
  if (Crc32(text) != stored) return Fail(kNotEncrypted);
  return std::string(text.begin(), text.end());
}

// The cipher bytes of a text, before any key is needed; empty for the empty
// text.
Result<std::vector<uint8_t>> CipherBytes(std::string_view text) {
  auto bytes = DecodeBase64(text);
  if (!bytes) return Fail(bytes.error());
  // kMaxBlockLength is (65533+6+15)/16*16 = 65552. Anything longer cannot come from Encrypt and is
  // refused without a key.
  if (bytes->size() > kMaxBlockLength) return Fail(kTooLong);
  // CBC without padding needs whole 16-byte blocks. Empty input passes here (0 % 16 == 0), and the
  // callers answer it with the empty text.
  if (bytes->size() % kAesBlock != 0) return Fail(kNotEncrypted);
  return bytes;
}

Result<std::string> DecryptBytes(std::span<const uint8_t> cipher, const PasswordKeys& keys) {
  auto plain = Aes256Cbc(cipher, keys, false);
  if (!plain) return Fail(plain.error());
  // Taking over the decrypted buffer makes sure the plain block is wiped when this function
  // returns, after OpenBlock has copied the text out.
  SecretBytes block(0);
  block.bytes = std::move(*plain);
  return OpenBlock(block.bytes);
}

}  // namespace

Result<std::string> Encrypt(std::string_view text, const PasswordKeys& keys) {
  if (text.size() > kMaxTextLength) return Fail(kTooLong);
  // The empty text skips the cipher entirely, matching Decrypt's empty answer for an empty cipher
  // text, so the round trip holds.
  if (text.empty()) return std::string();
  SecretBytes block = MakeBlock(text, keys);
  auto cipher = Aes256Cbc(block.bytes, keys, true);
  if (!cipher) return Fail(cipher.error());
  return EncodeBase64(*cipher);
}

Result<std::string> Decrypt(std::string_view text, const PasswordKeys& keys) {
  auto cipher = CipherBytes(text);
  if (!cipher) return Fail(cipher.error());
  if (cipher->empty()) return std::string();
  return DecryptBytes(*cipher, keys);
}

Result<std::string> Encrypt(std::string_view text) {
  if (text.size() > kMaxTextLength) return Fail(kTooLong);
  if (text.empty()) return std::string();
  // Keys are fetched only here, so empty or too long texts are answered even when the keys are
  // unavailable.
  const auto& keys = InstallationKeys();
  if (!keys) return Fail(keys.error());
  return Encrypt(text, *keys);
}

Result<std::string> Decrypt(std::string_view text) {
  auto cipher = CipherBytes(text);
  if (!cipher) return Fail(cipher.error());
  if (cipher->empty()) return std::string();
  const auto& keys = InstallationKeys();
  if (!keys) return Fail(keys.error());
  return DecryptBytes(*cipher, *keys);
}

}  // namespace trel::crypto

/*
 * Checks the password cipher against its own block layout, as these tests read it back: a 4-byte
 * little-endian CRC-32 of the text, a 2-byte little-endian length, the text, then filler from the
 * keys up to a whole number of 16-byte blocks, all under AES-256-CBC without padding and written
 * as Base64. The helpers redo the cipher step with OpenSSL and the checksum with zlib, so a test
 * can open a block Encrypt made or forge one with a chosen checksum and length. The tests cover
 * sizes, layout, determinism, empty text, length limits, an unencrypted digest, malformed input,
 * keys from the environment, and a seeded random round trip with tampering.
 */
#include "config/crypto/password_cipher.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "config/crypto/base64.h"
#include "config/crypto/digest.h"
#include "test_keys.h"

namespace trel::crypto {
namespace {

using testing::TestKeys;

// Plain AES-256-CBC with the given key and IV, used to open or forge blocks. The output has 16
// spare bytes for the final call and is then cut to the bytes actually written.
std::vector<uint8_t> Cbc(const std::vector<uint8_t>& in, bool encrypt,
                         const PasswordKeys& keys = TestKeys()) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      &EVP_CIPHER_CTX_free);
  std::vector<uint8_t> out(in.size() + 16);
  int n = 0, last = 0;
  EXPECT_EQ(EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, keys.key.data(),
                              keys.iv.data(), encrypt),
            1);
  // With padding off the input must already be whole 16-byte blocks, or the final call fails and
  // the EXPECT reports it.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  EXPECT_EQ(EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size())), 1);
  EXPECT_EQ(EVP_CipherFinal_ex(ctx.get(), out.data() + n, &last), 1);
  out.resize(static_cast<size_t>(n + last));
  return out;
}

// A block built by hand: checksum, length field and body as given.
std::string HandMadeCipherText(uint32_t crc, uint16_t length, const std::string& body) {
  // Checksum, then length, both low byte first, the same order that
  // PlainBlockHoldsChecksumLengthTextAndFiller reads back.
  std::vector<uint8_t> block = {static_cast<uint8_t>(crc),       static_cast<uint8_t>(crc >> 8),
                                static_cast<uint8_t>(crc >> 16), static_cast<uint8_t>(crc >> 24),
                                static_cast<uint8_t>(length),    static_cast<uint8_t>(length >> 8)};
  block.insert(block.end(), body.begin(), body.end());
  // Zeros fill up to whole blocks instead of the key's filler. For "secret", 6 + 6 = 12 bytes
  // round up to 16. Decrypt still reads such a block, so the filler is not checked.
  block.resize((block.size() + 15) / 16 * 16, 0);
  return EncodeBase64(Cbc(block, true));
}

// zlib CRC-32 seeded with 0 over the raw bytes.
uint32_t Crc(const std::string& text) {
  return static_cast<uint32_t>(
      crc32(0L, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())));
}

// Cipher bytes are 6 + length rounded up to 16, and Base64 takes 4 characters per started 3 bytes.
// Example: 11 gives 17, rounded to 32 bytes, then 11 groups, so 44 characters. 65533 gives 65539,
// rounded to 65552 bytes, then 87404 characters.
TEST(PasswordCipher, CipherTextSizeFollowsTheBlockLayout) {
  struct Case {
    size_t length;
    size_t cipher_bytes;
    size_t base64_chars;
  };
  for (const Case& c :
       {Case{1, 16, 24}, Case{10, 16, 24}, Case{11, 32, 44}, Case{26, 32, 44}, Case{27, 48, 64},
        Case{65514, 65520, 87360}, Case{65515, 65536, 87384}, Case{65533, 65552, 87404}}) {
    SCOPED_TRACE(c.length);
    auto encrypted = Encrypt(std::string(c.length, 'p'), TestKeys());
    ASSERT_TRUE(encrypted) << encrypted.error().Text();
    EXPECT_EQ(encrypted->size(), c.base64_chars);
    EXPECT_EQ(DecodeBase64(*encrypted)->size(), c.cipher_bytes);
  }
  // Ten characters fill one 16-byte block, and 16 = 5 * 3 + 1 leaves one byte over, so the Base64
  // ends with two pads.
  EXPECT_TRUE(Encrypt("0123456789", TestKeys())->ends_with("=="));
}

TEST(PasswordCipher, PlainBlockHoldsChecksumLengthTextAndFiller) {
  const PasswordKeys keys = TestKeys();
  for (size_t length : {1, 9, 10, 11, 25, 300, 65533}) {
    SCOPED_TRACE(length);
    std::string text(length, '\0');
    // i * 7 + 3 wraps modulo 256, so the texts include NUL and high bytes.
    for (size_t i = 0; i < length; ++i) text[i] = static_cast<char>(i * 7 + 3);
    auto block = Cbc(*DecodeBase64(*Encrypt(text, keys)), false);
    const uint32_t crc = Crc(text);
    // The cast on block[3] keeps the 24-bit shift out of the sign bit of int.
    EXPECT_EQ(block[0] | block[1] << 8 | block[2] << 16 | static_cast<uint32_t>(block[3]) << 24,
              crc);
    EXPECT_EQ(block[4] | block[5] << 8, static_cast<int>(length));
    EXPECT_EQ(std::string(block.begin() + 6, block.begin() + 6 + static_cast<long>(length)), text);
    // The filler is under one block and equals the start of keys.filler. It comes from the keys,
    // so the same input always gives the same block.
    const size_t fill = block.size() - 6 - length;
    EXPECT_LT(fill, 16u);
    EXPECT_TRUE(std::equal(block.begin() + 6 + static_cast<long>(length), block.end(),
                           keys.filler.begin()));
  }
}

// Flipping one bit of the key, or of the IV, must change the cipher text.
TEST(PasswordCipher, EncryptionIsDeterministicAndKeyed) {
  EXPECT_EQ(*Encrypt("operator", TestKeys()), *Encrypt("operator", TestKeys()));
  PasswordKeys other = TestKeys();
  other.key[0] ^= 1;
  EXPECT_NE(*Encrypt("operator", TestKeys()), *Encrypt("operator", other));
  other = TestKeys();
  other.iv[15] ^= 1;
  EXPECT_NE(*Encrypt("operator", TestKeys()), *Encrypt("operator", other));
}

// Empty text maps to an empty string both ways, with explicit keys and with the overloads that
// take none.
TEST(PasswordCipher, EmptyTextStaysEmpty) {
  EXPECT_EQ(*Encrypt("", TestKeys()), "");
  EXPECT_EQ(*Decrypt("", TestKeys()), "");
  EXPECT_EQ(*Encrypt(""), "");
  EXPECT_EQ(*Decrypt(""), "");
}

// kMaxTextLength itself encrypts and round-trips, and any longer text is refused with kTooLong.
TEST(PasswordCipher, LengthLimits) {
  const std::string longest(kMaxTextLength, 'x');
  auto encrypted = Encrypt(longest, TestKeys());
  ASSERT_TRUE(encrypted);
  EXPECT_EQ(*Decrypt(*encrypted, TestKeys()), longest);

  for (size_t length : {kMaxTextLength + 1, size_t{100000}}) {
    auto refused = Encrypt(std::string(length, 'x'), TestKeys());
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().Is(kTooLong));
    EXPECT_EQ(refused.error().Text(), "string is too long to encrypt/decrypt");
  }
  // Beyond the largest block: too long, before any key is used.
  auto too_long = Decrypt(EncodeBase64(std::vector<uint8_t>(kMaxBlockLength + 16)));
  ASSERT_FALSE(too_long);
  EXPECT_TRUE(too_long.error().Is(kTooLong));
}

// The hex digest is valid Base64 that decodes to 24 bytes. It passes the Base64 stage, so it must
// be refused as not encrypted, with or without explicit keys.
TEST(PasswordCipher, LegacyDigestIsNotEncrypted) {
  const std::string digest = Md5Hex("password");
  ASSERT_EQ(digest, "5f4dcc3b5aa765d61d8327deb882cf99");
  ASSERT_EQ(DecodeBase64(digest)->size(), 24u);
  for (auto result : {Decrypt(digest, TestKeys()), Decrypt(digest)}) {
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().Is(kNotEncrypted));
    EXPECT_EQ(result.error().Text(), "string is not encrypted");
  }
}

// The first seven cases fail Base64 decoding: a length that is not a multiple of 4, a character
// outside the alphabet, padding before the end, white space, and nonzero unused bits before the
// pads. The rest decode but are refused as not encrypted. For "secret" a 16-byte block holds at
// most 10 text bytes after the header, so a length field of 11 is beyond it.
TEST(PasswordCipher, InvalidCipherTexts) {
  struct Case {
    const char* name;
    std::string text;
    const Sentinel* error;
  };
  const std::string secret = "secret";
  const std::vector<Case> cases = {
      {"odd length", "abc", &kIllegalBase64},
      {"bad digit", "ab!d", &kIllegalBase64},
      {"padding inside", "ab=cdefg", &kIllegalBase64},
      {"white space", " QUJD", &kIllegalBase64},
      {"line break", "QUJD\nQUJD", &kIllegalBase64},
      {"unused bits set (one pad)", "QUJ=", &kIllegalBase64},
      {"unused bits set (two pads)", "QR==", &kIllegalBase64},
      {"15 bytes", EncodeBase64(std::vector<uint8_t>(15, 1)), &kNotEncrypted},
      {"17 bytes", EncodeBase64(std::vector<uint8_t>(17, 1)), &kNotEncrypted},
      {"wrong checksum", HandMadeCipherText(Crc(secret) ^ 1, 6, secret), &kNotEncrypted},
      {"length beyond the block", HandMadeCipherText(Crc(secret), 11, secret), &kNotEncrypted},
      {"length far beyond the block", HandMadeCipherText(Crc(secret), 65535, secret),
       &kNotEncrypted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = Decrypt(c.text, TestKeys());
    ASSERT_FALSE(result) << *result;
    EXPECT_TRUE(result.error().Is(*c.error)) << result.error().Text();
  }
  // A hand-made block with a true checksum is read, filler or not.
  EXPECT_EQ(*Decrypt(HandMadeCipherText(Crc(secret), 6, secret), TestKeys()), secret);
  // The offset counts from 0: '!' is byte 2.
  EXPECT_EQ(Decrypt("ab!d").error().Text(), "illegal base64 data at input byte 2");
}

// The key-less overloads must pick up the same keys as TestKeys, and that only holds when the test
// keys are in the environment.
TEST(PasswordCipher, InstallationKeysComeFromTheEnvironment) {
  ASSERT_TRUE(testing::kTestKeysInEnvironment);
  EXPECT_EQ(*Encrypt("operator"), *Encrypt("operator", TestKeys()));
  EXPECT_EQ(*Decrypt(*Encrypt("operator", TestKeys())), "operator");
}

// Any text of 1 to 65533 bytes comes back; any tampered cipher text is
// refused as not encrypted or not Base64, never read as some text.
TEST(PasswordCipherProperty, RoundTripAndTampering) {
  // A fixed seed makes every run draw the same texts and tamperings.
  std::mt19937_64 rng(20240613);
  // A quarter of the lengths are short and a quarter lie within 64 of the maximum; the rest are
  // spread over the whole range.
  auto random_length = [&]() -> size_t {
    switch (rng() % 4) {
      case 0:
        return 1 + rng() % 64;
      case 1:
        return kMaxTextLength - rng() % 64;
      default:
        return 1 + rng() % kMaxTextLength;
    }
  };
  // Tampered text must fail with one of these two errors. If it decrypted to any text at all,
  // ASSERT_FALSE would fail.
  auto expect_refused = [](const std::string& tampered, const char* how) {
    auto result = Decrypt(tampered, TestKeys());
    ASSERT_FALSE(result) << how << " was accepted";
    EXPECT_TRUE(result.error().Is(kNotEncrypted) || result.error().Is(kIllegalBase64))
        << how << ": " << result.error().Text();
  };
  const std::string digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int round = 0; round < 400; ++round) {
    std::string text(random_length(), '\0');
    for (char& c : text) c = static_cast<char>(rng());
    auto encrypted = Encrypt(text, TestKeys());
    ASSERT_TRUE(encrypted) << text.size();
    auto decrypted = Decrypt(*encrypted, TestKeys());
    ASSERT_TRUE(decrypted) << text.size() << ": " << decrypted.error().Text();
    ASSERT_EQ(*decrypted, text);

    // One flipped bit of the cipher bytes.
    auto bytes = *DecodeBase64(*encrypted);
    // One flipped cipher bit garbles the plain text, and the checksum or length check must catch
    // it.
    bytes[rng() % bytes.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
    expect_refused(EncodeBase64(bytes), "a flipped bit");
    // One Base64 digit replaced by another (padding untouched).
    std::string changed = *encrypted;
    // Only digits before the first '=' are replaced, so the padding stays valid.
    const size_t digits_used =
        changed.find('=') == std::string::npos ? changed.size() : changed.find('=');
    size_t at = rng() % digits_used;
    char replacement = digits[rng() % digits.size()];
    // The replacement must differ from the digit it takes the place of.
    if (replacement == changed[at]) replacement = replacement == 'A' ? 'B' : 'A';
    changed[at] = replacement;
    expect_refused(changed, "a replaced digit");
    // Cut, lengthened, and a character inserted.
    expect_refused(encrypted->substr(0, 1 + rng() % (encrypted->size() - 1)), "a cut text");
    // Appending four digits (3 bytes) keeps the Base64 valid but leaves the bytes short of a whole
    // block.
    expect_refused(*encrypted + EncodeBase64(std::vector<uint8_t>{1, 2, 3}), "a longer text");
    std::string inserted = *encrypted;
    // One more digit breaks the multiple-of-4 length.
    inserted.insert(rng() % inserted.size(), 1, digits[rng() % digits.size()]);
    expect_refused(inserted, "an inserted digit");
  }
}

}  // namespace
}  // namespace trel::crypto

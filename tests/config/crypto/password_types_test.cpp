/*
 * Tests the password wrappers. WebPasswordEncryptedHidden encrypts new text it receives and shows
 * only the hidden placeholder. It keeps the placeholder itself as it is, and it keeps its value
 * when decoding fails. PasswordEncrypted::Decrypt returns the stored text when that text cannot be
 * decrypted. Reading kTestKeysInEnvironment makes sure the fixed test keys are in the environment
 * before any Encrypt call.
 */
#include "config/crypto/password_types.h"

#include <gtest/gtest.h>

#include "config/crypto/digest.h"
#include "config/crypto/password_cipher.h"
#include "test_keys.h"

namespace trel::crypto {
namespace {

TEST(WebPasswordEncryptedHidden, PlaceholderRoundTrip) {
  ASSERT_TRUE(testing::kTestKeysInEnvironment);
  // Each marker U+2463 takes 3 bytes in UTF-8, so 3 + 15 + 3 = 21 bytes.
  EXPECT_EQ(kPasswordHidden.size(), 21u);
  WebPasswordEncryptedHidden v;
  ASSERT_TRUE(v.UnmarshalJSON(Json::parse("\"\u2463password hidden\u2463\"")));
  EXPECT_TRUE(v.IsPlaceholder());
  EXPECT_EQ(v.Encrypted(), kPasswordHidden);
  EXPECT_EQ(Json(v).dump(), "\"\u2463password hidden\u2463\"");
  EXPECT_EQ(*v.MarshalText(), kPasswordHidden);
}

TEST(WebPasswordEncryptedHidden, NewValueIsEncryptedAndHidden) {
  struct Case {
    std::string received;
    std::string held;
    std::string shown;
  };
  // The third case lacks the closing marker, so it is taken as a new password and encrypted, not
  // as the placeholder. Empty text stays empty and is shown as empty.
  for (const Case& c :
       {Case{"", "", ""}, Case{"s3cret", *Encrypt("s3cret"), "\u2463password hidden\u2463"},
        Case{"\u2463password hidden", *Encrypt("\u2463password hidden"),
             "\u2463password hidden\u2463"}}) {
    SCOPED_TRACE(c.received);
    WebPasswordEncryptedHidden from_json, from_text;
    ASSERT_TRUE(from_json.UnmarshalJSON(Json(c.received)));
    ASSERT_TRUE(from_text.UnmarshalText(c.received));
    EXPECT_EQ(from_json.Encrypted(), c.held);
    EXPECT_EQ(from_text, from_json);
    EXPECT_EQ(from_json.MarshalJSON(), Json(c.shown));
    EXPECT_EQ(*from_json.MarshalText(), c.shown);
  }
}

TEST(WebPasswordEncryptedHidden, DecodingFailuresKeepTheValue) {
  WebPasswordEncryptedHidden v;
  ASSERT_TRUE(v.UnmarshalText("kept"));
  const std::string held = v.Encrypted();
  for (const Json& j : {Json(12), Json(nullptr), Json::array(), Json(true)}) {
    auto st = v.UnmarshalJSON(j);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(kPasswordNotAString));
  }
  // Text of kMaxTextLength + 1 characters is rejected. Neither kind of failure changes the held
  // value.
  auto too_long = v.UnmarshalJSON(Json(std::string(kMaxTextLength + 1, 'x')));
  ASSERT_FALSE(too_long);
  EXPECT_TRUE(too_long.error().Is(kTooLong));
  EXPECT_EQ(v.Encrypted(), held);
}

TEST(PasswordEncrypted, DecryptFallsBackToTheStoredText) {
  EXPECT_EQ(PasswordEncrypted(*Encrypt("-----BEGIN KEY-----")).Decrypt(), "-----BEGIN KEY-----");
  // An MD5 hex digest, plain text and the empty string cannot be decrypted, and each comes back
  // unchanged.
  for (std::string stored : {std::string("plain private key"), Md5Hex("x"), std::string()}) {
    EXPECT_EQ(PasswordEncrypted(stored).Decrypt(), stored);
  }
}

}  // namespace
}  // namespace trel::crypto

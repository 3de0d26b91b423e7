// The two password types of the stored and the web-facing records.
//
// PasswordEncrypted: a stored secret in encrypted form (password_cipher.h),
// kept by the record mapper as plain REG_SZ text. Values from older
// installations may hold something else (an MD5 digest, a plain text).
//
// WebPasswordEncryptedHidden: a secret in a record exchanged with the page.
// It holds the encrypted text, or the placeholder kPasswordHidden, and never
// shows the encrypted text: it encodes (text and JSON) as the empty text
// when empty and as the placeholder otherwise. Decoding keeps the
// placeholder as it is and encrypts any other text at once, so a new
// password from the page is never held in plain form.
// Thread contract: value types, any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace trel::crypto {

using Json = nlohmann::ordered_json;

// U+2463, "password hidden", U+2463: 21 bytes of UTF-8.
inline constexpr std::string_view kPasswordHidden = "\u2463password hidden\u2463";

inline constexpr Sentinel kPasswordNotAString{"password must be a JSON string"};

struct PasswordEncrypted : std::string {
  using std::string::string;
  PasswordEncrypted(std::string text) : std::string(std::move(text)) {}  // NOLINT(implicit)

  // The plain secret, or the stored text itself when it does not decrypt.
  std::string Decrypt() const;
};

class WebPasswordEncryptedHidden {
 public:
  WebPasswordEncryptedHidden() = default;
  // Holds `encrypted` (an encrypted text or the placeholder) as it is.
  static WebPasswordEncryptedHidden FromEncrypted(std::string encrypted) {
    WebPasswordEncryptedHidden v;
    v.value_ = std::move(encrypted);
    return v;
  }

  // The encrypted text or the placeholder; for the process only.
  const std::string& Encrypted() const { return value_; }
  bool IsPlaceholder() const { return value_ == kPasswordHidden; }

  // "" when empty, else the placeholder. Never fails.
  Result<std::string> MarshalText() const;
  // The placeholder stays; any other text is encrypted (the empty text
  // stays empty). On failure the value is unchanged.
  Status UnmarshalText(std::string_view text);
  Json MarshalJSON() const;
  // Like UnmarshalText for a JSON string; anything else is
  // kPasswordNotAString.
  Status UnmarshalJSON(const Json& json);

  bool operator==(const WebPasswordEncryptedHidden&) const = default;

 private:
  std::string value_;
};

// The page's form: MarshalJSON. (There is no from_json: decoding encrypts
// and may fail, so callers use UnmarshalJSON and get the error as a value.)
void to_json(Json& json, const WebPasswordEncryptedHidden& value);

}  // namespace trel::crypto

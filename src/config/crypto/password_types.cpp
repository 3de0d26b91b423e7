/*
 * Implements the two password types on top of password_cipher. PasswordEncrypted decrypts with the
 * installation keys and falls back to its own text. WebPasswordEncryptedHidden encrypts text from
 * the page at once and only ever emits the empty text or the placeholder.
 */
#include "config/crypto/password_types.h"

#include "config/crypto/password_cipher.h"

namespace trel::crypto {

std::string PasswordEncrypted::Decrypt() const {
  auto plain = crypto::Decrypt(*this);
  // Any failure, including unavailable keys, yields the stored text, so MD5 digests or plain
  // values from older installations come back unchanged.
  return plain ? std::move(*plain) : std::string(*this);
}

Result<std::string> WebPasswordEncryptedHidden::MarshalText() const {
  return value_.empty() ? std::string() : std::string(kPasswordHidden);
}

Status WebPasswordEncryptedHidden::UnmarshalText(std::string_view text) {
  if (text == kPasswordHidden) {
    value_ = kPasswordHidden;
    return Ok();
  }
  // The empty text encrypts to the empty text, so an empty value from the page clears the
  // password.
  auto encrypted = Encrypt(text);
  if (!encrypted) return Fail(encrypted.error());
  value_ = std::move(*encrypted);
  return Ok();
}

// MarshalText always returns a value, so its result is used without a check.
Json WebPasswordEncryptedHidden::MarshalJSON() const { return Json(*MarshalText()); }

Status WebPasswordEncryptedHidden::UnmarshalJSON(const Json& json) {
  if (!json.is_string()) return Fail(kPasswordNotAString);
  return UnmarshalText(json.get_ref<const std::string&>());
}

void to_json(Json& json, const WebPasswordEncryptedHidden& value) { json = value.MarshalJSON(); }

}  // namespace trel::crypto

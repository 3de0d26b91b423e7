// The application parameters: the stored record (Parameters) and the copy
// given to and taken from the page (WebParameters), whose secrets show only
// as the placeholder "④password hidden④" when set.
// Thread contract: value types, any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "base/error.h"
#include "config/crypto/password_types.h"
#include "config/winregistry/fields.h"

namespace trel::parameters {

using Json = nlohmann::ordered_json;
using crypto::PasswordEncrypted;
using crypto::WebPasswordEncryptedHidden;

struct Parameters {
  std::string SSLCertificate;
  PasswordEncrypted SSLPrivate;     // encrypted (an older plain value reads as plain text)
  PasswordEncrypted AdminPassword;  // encrypted, an older MD5 digest, or empty: no password
  bool IsInstalled = false;         // loaded from an existing key at start; not stored
  bool ShowStats = false;
  bool StartupCheckUpdate = true;

  TREL_REGISTRY_RECORD(Parameters, TREL_REG_FIELD(SSLCertificate), TREL_REG_FIELD(SSLPrivate),
                       TREL_REG_FIELD(AdminPassword), TREL_REG_FIELD(IsInstalled).Tag("-"),
                       TREL_REG_FIELD(ShowStats), TREL_REG_FIELD(StartupCheckUpdate))
  bool operator==(const Parameters&) const = default;
};

struct WebParameters {
  std::string SSLCertificate;
  WebPasswordEncryptedHidden SSLPrivate;
  WebPasswordEncryptedHidden AdminPassword;
  bool IsInstalled = false;
  bool ShowStats = false;
  bool StartupCheckUpdate = true;
  bool operator==(const WebParameters&) const = default;
};

// Field by field; the secrets keep their encrypted text (which their
// encoding hides).
WebParameters ToWebParameters(const Parameters& p);

// Members named after the fields, in field order.
void to_json(Json& json, const WebParameters& p);

inline constexpr Sentinel kInvalidWebParameters{"invalid parameters"};

// Reads the page's record: members missing keep the defaults above, unknown
// members are ignored, secrets are encrypted as they are read. Errors:
// kInvalidWebParameters for a member of the wrong type or a record that is
// no object; an encryption failure as it is.
Result<WebParameters> DecodeWebParameters(const Json& json);

}  // namespace trel::parameters

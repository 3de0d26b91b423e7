/*
 * Converts the stored parameters into the page's copy, writes that copy as JSON and reads it back
 * from the page. The three Read helpers share one rule: an absent member leaves the destination
 * untouched, and a member of the wrong JSON type fails with kInvalidWebParameters.
 */
#include "config/parameters/parameters.h"

namespace trel::parameters {
namespace {

// Builds the message from the sentinel text, a colon and the detail, e.g. "invalid parameters:
// ShowStats must be a boolean".
Error Invalid(const std::string& what) {
  return Error(kInvalidWebParameters, std::string(kInvalidWebParameters.text) + ": " + what);
}

Status ReadBool(const Json& json, const char* name, bool& out) {
  auto it = json.find(name);
  if (it == json.end()) return Ok();
  if (!it->is_boolean()) return Fail(Invalid(std::string(name) + " must be a boolean"));
  out = it->get<bool>();
  return Ok();
}

Status ReadString(const Json& json, const char* name, std::string& out) {
  auto it = json.find(name);
  if (it == json.end()) return Ok();
  if (!it->is_string()) return Fail(Invalid(std::string(name) + " must be a string"));
  out = it->get<std::string>();
  return Ok();
}

Status ReadSecret(const Json& json, const char* name, WebPasswordEncryptedHidden& out) {
  auto it = json.find(name);
  if (it == json.end()) return Ok();
  if (!it->is_string()) return Fail(Invalid(std::string(name) + " must be a string"));
  // The string goes to the secret's own decoder, and its error, such as an encryption failure, is
  // returned unchanged.
  return out.UnmarshalJSON(*it);
}

}  // namespace

WebParameters ToWebParameters(const Parameters& p) {
  WebParameters w;
  w.SSLCertificate = p.SSLCertificate;
  w.SSLPrivate = WebPasswordEncryptedHidden::FromEncrypted(p.SSLPrivate);
  w.AdminPassword = WebPasswordEncryptedHidden::FromEncrypted(p.AdminPassword);
  w.IsInstalled = p.IsInstalled;
  w.ShowStats = p.ShowStats;
  w.StartupCheckUpdate = p.StartupCheckUpdate;
  return w;
}

void to_json(Json& json, const WebParameters& p) {
  // Resetting to an empty object drops anything json already held, and ordered_json keeps the
  // members in the order they are assigned here.
  json = Json::object();
  json["SSLCertificate"] = p.SSLCertificate;
  json["SSLPrivate"] = p.SSLPrivate;
  json["AdminPassword"] = p.AdminPassword;
  json["IsInstalled"] = p.IsInstalled;
  json["ShowStats"] = p.ShowStats;
  json["StartupCheckUpdate"] = p.StartupCheckUpdate;
}

Result<WebParameters> DecodeWebParameters(const Json& json) {
  if (!json.is_object()) return Fail(Invalid("not an object"));
  WebParameters p;
  Status st = ReadString(json, "SSLCertificate", p.SSLCertificate);
  // Each read runs only while st is still Ok, so the first bad member stops decoding and its error
  // is returned; the partly filled record is then discarded.
  if (st) st = ReadSecret(json, "SSLPrivate", p.SSLPrivate);
  if (st) st = ReadSecret(json, "AdminPassword", p.AdminPassword);
  if (st) st = ReadBool(json, "IsInstalled", p.IsInstalled);
  if (st) st = ReadBool(json, "ShowStats", p.ShowStats);
  if (st) st = ReadBool(json, "StartupCheckUpdate", p.StartupCheckUpdate);
  if (!st) return Fail(st.error());
  return p;
}

}  // namespace trel::parameters

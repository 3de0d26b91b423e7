/*
 * Sends JSON commands to a processing engine and decodes its answers. Each Client command builds a
 * request object and hands it, with an optional decoder, to ProcessJSON or ProcessJSONText. Those
 * serialize the request and pass it to ProcessJSONString, which InstanceClient forwards to a
 * procloader client. They then turn empty answers, error answers and decoding exceptions into
 * error values. On success they return the answer's changed flag, and the decoder fills the
 * command's own result.
 */
#include "process/commands/client.h"

#include <cctype>
#include <exception>

#include "process/commands/raw_json.h"
#include "process/procloader/instance.h"

namespace trel::commands {
namespace {

// The cast to unsigned char keeps negative chars, such as UTF-8 bytes, out of isspace, where they
// would be undefined behavior.
bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

Error DecodingError(const std::exception& e) { return Error(kDecoding, e.what()); }

// Parses an answer; a parse failure is an error value.
Result<Json> Parse(const std::string& text) {
  try {
    return Json::parse(text);
  } catch (const std::exception& e) {
    return Fail(DecodingError(e));
  }
}

// Looks up answer[verb][member], null when any step is absent.
const Json* Member(const Json& answer, const char* verb, const char* member) {
  // A null inner value counts as absent, so decoders leave their defaults in place for it as well.
  auto outer = answer.find(verb);
  if (outer == answer.end() || !outer->is_object()) return nullptr;
  auto inner = outer->find(member);
  if (inner == outer->end() || inner->is_null()) return nullptr;
  return &*inner;
}

// Every decoder must see an object at the top.
void RequireObject(const Json& answer) {
  // Throws rather than returning, so the callers' catch blocks turn a non-object answer into a
  // kDecoding error.
  if (!answer.is_object()) throw std::runtime_error("answer is not a JSON object");
}

}  // namespace

// Only the first member is checked, and the key must be followed directly by a colon. For example,
// `  { "ERROR": {}}` matches, while `{"ERROR" : 1}` and `{"a":1,"ERROR":2}` do not.
bool IsErrorAnswer(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && IsSpace(text[i])) ++i;
  if (i >= text.size() || text[i] != '{') return false;
  ++i;
  while (i < text.size() && IsSpace(text[i])) ++i;
  return text.substr(i).starts_with("\"ERROR\":");
}

Error DecodeErrorAnswer(const std::string& text) {
  auto answer = Parse(text);
  if (!answer) return answer.error();
  std::optional<Error> first;
  try {
    RequireObject(*answer);
    // A missing ERROR member or a non-object one throws here, which sends control to the string
    // fallback below.
    const Json& error = answer->at("ERROR");
    if (!error.is_object())
      throw std::runtime_error("cannot decode " + std::string(error.type_name()) +
                               " into errormsg");
    auto message = error.find("message");
    std::string text_of_message;
    // A message that is absent or null leaves the text empty; a non-string message throws and
    // falls through to the fallback.
    if (message != error.end() && !message->is_null()) message->get_to(text_of_message);
    return Error(kErrorAnswer, text_of_message);
  } catch (const std::exception& e) {
    first = DecodingError(e);
  }
  const Json& error = (*answer)["ERROR"];
  // For example, `{"ERROR":"boom"}` fails the object path, then returns kErrorAnswer with "boom".
  // Any other shape returns the decoding error recorded first.
  if (error.is_string()) return Error(kErrorAnswer, error.get<std::string>());
  return *first;
}

Result<bool> Client::ProcessJSON(const Json& request,
                                 const std::function<void(const Json&)>& decode) {
  // Without a decoder the answer is never parsed, so any non-empty answer that is not an error
  // counts as success.
  if (!decode) return ProcessJSONText(request, nullptr);
  return ProcessJSONText(request, [&](const Json& answer, std::string_view) { decode(answer); });
}

Result<bool> Client::ProcessJSONText(const Json& request, const DecodeText& decode) {
  // Invalid UTF-8 in a text becomes U+FFFD rather than failing the request.
  Answer answer =
      ProcessJSONString(request.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n");
  if (answer.text.empty()) return Fail(kEmptyAnswer);
  // Error answers are checked before any decoding, so commands that pass no decoder still fail on
  // them.
  if (IsErrorAnswer(answer.text)) return Fail(DecodeErrorAnswer(answer.text));
  if (decode) {
    auto parsed = Parse(answer.text);
    if (!parsed) return Fail(parsed.error());
    try {
      RequireObject(*parsed);
      // Type mismatches thrown by get_to inside the decoder become kDecoding errors instead of
      // escaping the call.
      decode(*parsed, answer.text);
    } catch (const std::exception& e) {
      return Fail(DecodingError(e));
    }
  }
  return answer.changed;
}

namespace {
Json Object(std::initializer_list<std::pair<const char*, Json>> members) {
  Json j = Json::object();
  // When a key repeats, the later pair overwrites the earlier one.
  for (const auto& [key, value] : members) j[key] = value;
  return j;
}
// A decoder that does nothing still forces the answer to parse as a JSON object, so Set,
// ImportPreset and DeletePreset fail on a malformed answer, unlike commands that pass nullptr.
const auto kDiscard = [](const Json&) {};
}  // namespace

trel::Status Client::SetupAdmin(const std::optional<SetupAccount>& account, bool is_admin) {
  // An absent account is sent as JSON null inside {"_auth":{"init":{...}}}; the changed flag is
  // dropped.
  Json init = Object(
      {{"setup_account", account ? Json(*account) : Json(nullptr)}, {"setup_is_admin", is_admin}});
  auto flag = ProcessJSON(Object({{"_auth", Object({{"init", init}})}}), nullptr);
  if (!flag) return Fail(flag.error());
  return Ok();
}

trel::Status Client::SetupUnloggedAccess(const perm::Access& access) {
  // The access is sanitized before it is sent, not the caller's value as given.
  Json init = Object({{"unlogged_access", Json(access.Sanitize())}});
  auto flag = ProcessJSON(Object({{"_auth", Object({{"init", init}})}}), nullptr);
  if (!flag) return Fail(flag.error());
  return Ok();
}

Result<bool> Client::Set(const Json& value) {
  return ProcessJSON(Object({{"set", value}}), kDiscard);
}

Result<std::string> Client::GetProcessorName() {
  std::string name;
  auto flag =
      ProcessJSON(Object({{"get", Object({{"processorname", ""}})}}), [&](const Json& answer) {
        // If the answer has no get.processorname, the empty string is returned with success.
        if (const Json* v = Member(answer, "get", "processorname")) v->get_to(name);
      });
  if (!flag) return Fail(flag.error());
  return name;
}

trel::Status Client::SetProcessorName(const std::string& name) {
  auto flag = ProcessJSON(Object({{"set", Object({{"processorname", name}})}}), nullptr);
  if (!flag) return Fail(flag.error());
  return Ok();
}

Result<Status> Client::GetStatus() {
  Status status;
  auto flag =
      ProcessJSON(Object({{"get", Object({{"status", Json(Status{})}})}}), [&](const Json& answer) {
        if (const Json* v = Member(answer, "get", "status")) v->get_to(status);
      });
  if (!flag) return Fail(flag.error());
  return status;
}

Result<Info> Client::GetInfo() {
  Info info;
  // Unlike the get commands, the info sits under a top-level "_info" member, both in the request
  // and in the answer.
  auto flag = ProcessJSON(Object({{"_info", Json(Info{})}}), [&](const Json& answer) {
    auto it = answer.find("_info");
    if (it != answer.end() && !it->is_null()) it->get_to(info);
  });
  if (!flag) return Fail(flag.error());
  return info;
}

trel::Status Client::LoadPreset(const std::string& name) {
  auto flag = ProcessJSON(Object({{"load", name}}), nullptr);
  if (!flag) return Fail(flag.error());
  return Ok();
}

Result<std::vector<FactoryDescr>> Client::GetFactoryList() {
  std::vector<FactoryDescr> list;
  auto flag =
      ProcessJSON(Object({{"get", Object({{"factorylist", nullptr}})}}), [&](const Json& answer) {
        // An absent factorylist gives an empty vector, not an error.
        if (const Json* v = Member(answer, "get", "factorylist")) v->get_to(list);
      });
  if (!flag) return Fail(flag.error());
  return list;
}

Result<std::vector<PresetDescr>> Client::GetPresetList() {
  std::vector<PresetDescr> list;
  auto flag =
      ProcessJSON(Object({{"get", Object({{"presetlist", nullptr}})}}), [&](const Json& answer) {
        if (const Json* v = Member(answer, "get", "presetlist")) v->get_to(list);
      });
  if (!flag) return Fail(flag.error());
  return list;
}

Result<PresetDescr> Client::GetOnAirPresetInfo() {
  std::optional<PresetDescr> descr;
  auto flag =
      ProcessJSON(Object({{"get", Object({{"presetinfo", nullptr}})}}), [&](const Json& answer) {
        if (const Json* v = Member(answer, "get", "presetinfo")) {
          descr.emplace();
          v->get_to(*descr);
        }
      });
  if (!flag) return Fail(flag.error());
  // Unlike the other getters, an absent presetinfo is an error rather than a default value.
  if (!descr) return Fail(kNoPresetInfo);
  return *descr;
}

trel::Status Client::ImportPreset(const std::string& name, const Json& content) {
  auto flag =
      ProcessJSON(Object({{"import", Object({{"preset", name}, {"content", content}})}}), kDiscard);
  if (!flag) return Fail(flag.error());
  return Ok();
}

Result<std::string> Client::Export(const char* verb, const std::string& name) {
  std::optional<std::string> raw;
  // The preset is passed on as the engine wrote it, never decoded and
  // encoded again (which would round large numbers).
  auto flag = ProcessJSONText(Object({{verb, name}}), [&](const Json&, std::string_view text) {
    // For example, ExportPreset("A") sends {"export":"A"} and returns the raw text at
    // answer.export.presets.A.
    if (auto value = RawMember(text, {verb, "presets", name})) raw.emplace(*value);
  });
  if (!flag) return Fail(flag.error());
  // An answer without that member fails as kEmptyAnswer, even though the answer text itself was
  // not empty.
  if (!raw) return Fail(kEmptyAnswer);
  return *raw;
}

Result<std::string> Client::ExportPreset(const std::string& name) { return Export("export", name); }

Result<std::string> Client::ExportFactoryPreset(const std::string& name) {
  return Export("exportfactory", name);
}

trel::Status Client::DeletePreset(const std::string& name) {
  auto flag = ProcessJSON(Object({{"delete", name}}), kDiscard);
  if (!flag) return Fail(flag.error());
  return Ok();
}

Answer InstanceClient::ProcessJSONString(const std::string& request) {
  return client_->ProcessJSONString(request);
}

void InstanceClient::Close() { client_->Close(); }

Result<std::shared_ptr<Client>> NewClient(procloader::Instance& instance) {
  auto client = instance.NewClient();
  // The instance's error passes through unchanged.
  if (!client) return Fail(client.error());
  return std::make_shared<InstanceClient>(std::move(*client));
}

}  // namespace trel::commands

/*
 * Command handling for the test fakes. FakeDevices parses the JSON data, reads Idx and Cmd, and
 * answers NewClient, SendCommand, GetDeviceParameters and SetProcessorName. FakeProduct only
 * records session commands under its mutex. Both return a default AnalyzeResult for any other
 * command.
 */
#include "web_fixture.h"

#include "web/json_text.h"

namespace trel::web::testing {
namespace {

// Both helpers mark the command as handled. Failed carries an error text with a null value.
AnalyzeResult Done(Json value = nullptr) { return {true, std::move(value), std::nullopt}; }
AnalyzeResult Failed(std::string text) { return {true, nullptr, Error(std::move(text))}; }

}  // namespace

AnalyzeResult FakeDevices::AnalyzeJSON(ProcessConnection& connection, const std::string& command,
                                       const std::string& data) {
  auto parsed = ParseJson(data);
  bool ambiguous = false;
  const Json* idx = parsed ? FindMember(*parsed, "Idx", ambiguous) : nullptr;
  // A missing, non-integer or unparsable Idx gives index -1.
  int index = idx != nullptr && idx->is_number_integer() ? idx->get<int>() : -1;
  if (command == "NewClient") {
    if (idx == nullptr || !idx->is_number_integer()) return Failed("NewClient: invalid data");
    if (index < 0 || index >= static_cast<int>(engines.size())) {
      return Failed("NewClient Invalid instance index");
    }
    // Binds the instance's recording engine to this connection under its index.
    connection.AddClient(index, engines[index]);
    return Done();
  }
  if (command == "SendCommand") {
    const Json* cmd = parsed ? FindMember(*parsed, "Cmd", ambiguous) : nullptr;
    if (cmd == nullptr || !cmd->is_string() || cmd->get<std::string>().empty()) {
      return Failed("SendCommand: invalid data");
    }
    auto client = connection.GetClient(index);
    // An index with no client fails, and that includes -1 from a missing Idx.
    if (!client || !*client) return Failed("SendCommand: Invalid instance index");
    // The engine's answer text is returned as a JSON string value.
    return Done(Json((*client)->SendCommand(cmd->get<std::string>()).text));
  }
  if (command == "GetDeviceParameters") return Done(GetDeviceParametersJSON());
  if (command == "SetProcessorName") return Done();
  return {};
}

AnalyzeResult FakeProduct::AnalyzeJSON(ProcessConnection&, const std::string& command,
                                       const std::string& data) {
  static const char* kSessions[] = {"GetSession",  "NewSession",    "LoadSession",
                                    "SaveSession", "SaveAsSession", "DeleteSession"};
  for (const char* name : kSessions) {
    if (command != name) continue;
    std::lock_guard lock(mu);
    // Each call is recorded as the command, a space, and the raw data.
    session_calls.push_back(command + " " + data);
    return Done();
  }
  return {};
}

}  // namespace trel::web::testing

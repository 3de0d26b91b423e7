// One web-socket message through decoding and dispatch, as a user who is
// not logged in: whatever the message, nothing but what such a user may
// send reaches the engine. Links trel_web.
#include <cstddef>
#include <cstdint>
#include <string>

#include "web/channel.h"
#include "web/dispatch.h"
#include "web/json_text.h"

namespace {

using trel::web::AnalyzeResult;
using trel::web::Json;

// Fails the run when a refused command reaches the device manager.
class CheckingDevices : public trel::web::DeviceCommands {
 public:
  // Stands in for the device manager and traps on anything a user who is not logged in must not
  // reach. SetProcessorName always traps. SendCommand traps unless its Cmd holds one JSON object
  // whose single verb is get, change, _info or set.
  AnalyzeResult AnalyzeJSON(trel::web::ProcessConnection&, const std::string& command,
                            const std::string& data) override {
    if (command == "SetProcessorName") __builtin_trap();
    if (command == "SendCommand") {
      auto parsed = trel::web::ParseJson(data);
      if (!parsed || !parsed->contains("Cmd")) __builtin_trap();
      auto engine = trel::web::ParseJson((*parsed)["Cmd"].get<std::string>());
      if (!engine || !engine->is_object() || engine->size() != 1) __builtin_trap();
      const std::string& verb = engine->begin().key();
      if (verb != "get" && verb != "change" && verb != "_info" && verb != "set") __builtin_trap();
    }
    // Reports success for NewClient and SendCommand only, echoing the data, so dispatch can go on
    // past them.
    return {command == "NewClient" || command == "SendCommand", Json(data), std::nullopt};
  }
  Json GetDeviceParametersJSON() override { return Json::object(); }
  trel::web::UnloggedRights GetUnloggedRights() override {
    // Grants unlogged users a single right (settings.general.mute), so the dispatcher's rights
    // filter has something to allow.
    return trel::web::RightsOf({{"mute", "settings.general.mute", true}}, false);
  }
};

// Stands in for the product handler; session-changing commands must never reach it without a
// login.
class CheckingProduct : public trel::web::CommandHandler {
 public:
  AnalyzeResult AnalyzeJSON(trel::web::ProcessConnection&, const std::string& command,
                            const std::string&) override {
    if (command == "NewSession" || command == "SaveSession" || command == "SaveAsSession" ||
        command == "DeleteSession") {
      __builtin_trap();
    }
    return {};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  static CheckingDevices devices;
  static CheckingProduct product;
  // One dispatcher for the whole run, built with a null first argument and the two checking
  // handlers.
  static trel::web::Dispatcher dispatcher(nullptr, &devices, &product);
  auto request =
      trel::web::DecodeProcessCmd(std::string_view(reinterpret_cast<const char*>(bytes), size));
  // Messages that do not decode, or carry no command name, are skipped.
  if (!request || request->Cmd.empty()) return 0;
  trel::web::ProcessConnection connection;
  AnalyzeResult result = dispatcher.Dispatch(connection, request->Cmd, request->Data);
  // The reply is built and serialized with the replace handler, so invalid UTF-8 in the echoed
  // fields is replaced instead of throwing.
  Json answer = {{"RefID", request->RefId},
                 {"Cmd", request->Cmd},
                 {"Data", result.value.value_or(nullptr)},
                 {"Error", result.error ? result.error->Text() : ""}};
  (void)answer.dump(-1, ' ', false, Json::error_handler_t::replace);
  return 0;
}

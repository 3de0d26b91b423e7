/*
 * Serves one web-socket connection per session. handleWS wraps the connection, creates and
 * registers a product connection with the host, adds the connection to the server and returns a
 * ChannelSession. Each message is decoded by DecodeProcessCmd, passed through the server's
 * dispatcher and answered on the same connection, echoing RefId and Cmd. OnEnd undoes the
 * registration and the server entry.
 */
#include "web/channel.h"

#include "log/log.h"
#include "web/json_text.h"

namespace trel::web {
namespace {

constexpr const char* kMissingCmd = "Invalid JSON: data missing cmd";

class ChannelSession final : public WsHandler {
 public:
  ChannelSession(ServerHandler& server, std::shared_ptr<wsserverConn> connection,
                 std::shared_ptr<ProcessConnection> product)
      : server_(server), connection_(std::move(connection)), product_(std::move(product)) {}

  bool OnMessage(std::string_view text) override {
    auto request = DecodeProcessCmd(text);
    // Text that is not a request of the right shape gets no answer; only the false return reports
    // it.
    if (!request) return false;
    wsnorrel_analyze(*request);
    return true;
  }

  void OnEnd(const CloseInfo& info) override {
    // Going away (a closed tab) and abnormal closure are ordinary endings.
    if (info.close_frame && info.code != 1001 && info.code != 1006) {
      log::Level(log::kError, "error: {}", info.error);
    }
    if (ConnectionHost* host = server_.Config().host; host != nullptr && product_) {
      host->UnregisterConnection(product_);
    }
    server_.Remove(connection_);
  }

 private:
  void wsnorrel_analyze(const ProcessCmd& request) {
    Json answer = {
        {"RefID", request.RefId}, {"Cmd", request.Cmd}, {"Data", nullptr}, {"Error", ""}};
    if (request.Cmd.empty()) {
      log::Level(log::kError, "{}", kMissingCmd);
      answer["Error"] = kMissingCmd;
      return wsnorrel_analyze_error(answer);
    }
    // This stays default, meaning not handled, when the server has no dispatcher or no product
    // connection exists, so the client gets "command not found".
    AnalyzeResult result;
    if (Dispatcher* dispatcher = server_.Config().dispatcher; dispatcher != nullptr && product_) {
      result = dispatcher->Dispatch(*product_, request.Cmd, request.Data);
    }
    if (result.error) {
      log::Level(log::kError, "analyzeJSON: {}", result.error->Text());
      answer["Data"] = result.value.value_or(nullptr);
      answer["Error"] = result.error->Text();
      return wsnorrel_analyze_error(answer);
    }
    if (!result.handled) {
      answer["Error"] = "command not found";
      return wsnorrel_analyze_error(answer);
    }
    answer["Data"] = std::move(result.value).value_or(nullptr);
    auto written = connection_->WriteData(answer);
    // A client that has already gone away gets no error answer, and nothing is logged.
    if (written || written.error().Is(kConnectionClosed)) return;
    log::Level(log::kError, "WriteData: {}", written.error().Text());
    answer["Error"] = written.error().Text();
    answer["Data"] = nullptr;
    wsnorrel_analyze_error(answer);
  }

  void wsnorrel_analyze_error(const Json& answer) {
    // If the error answer cannot be written either, a fixed fallback is tried once and its result
    // ignored.
    if (connection_->WriteData(answer)) return;
    (void)connection_->WriteData(Json("{\"Error\":\"Invalid JSON data\"}"));
  }

  ServerHandler& server_;
  std::shared_ptr<wsserverConn> connection_;
  std::shared_ptr<ProcessConnection> product_;
};

}  // namespace

std::optional<ProcessCmd> DecodeProcessCmd(std::string_view text) {
  auto parsed = ParseJson(text);
  if (!parsed) return std::nullopt;
  ProcessCmd request;
  if (parsed->is_null()) return request;
  if (!parsed->is_object()) return std::nullopt;
  bool ambiguous = false;
  if (const Json* ref = FindMember(*parsed, "RefId", ambiguous); ref != nullptr) {
    if (ref->is_number_integer()) {
      // An unsigned value above INT64_MAX, such as 9223372036854775808, would not fit RefId, so
      // the request is rejected; a fraction such as 1.5 is not an integer and is rejected below.
      if (ref->is_number_unsigned() && ref->get<uint64_t>() > INT64_MAX) return std::nullopt;
      request.RefId = ref->get<int64_t>();
    } else if (!ref->is_null()) {
      return std::nullopt;
    }
  }
  // When FindMember reports the name as ambiguous, the request is rejected even if a member was
  // found.
  if (ambiguous) return std::nullopt;
  if (const Json* cmd = FindMember(*parsed, "Cmd", ambiguous); cmd != nullptr) {
    if (cmd->is_string()) {
      request.Cmd = cmd->get<std::string>();
    } else if (!cmd->is_null()) {
      return std::nullopt;
    }
  }
  if (ambiguous) return std::nullopt;
  if (const Json* data = FindMember(*parsed, "Data", ambiguous); data != nullptr) {
    // Data is kept as JSON text of any type for the handler to parse; an explicit null becomes
    // "null", and an absent Data stays empty.
    request.Data = data->dump();
  }
  if (ambiguous) return std::nullopt;
  return request;
}

std::shared_ptr<WsHandler> handleWS(ServerHandler& server,
                                    std::shared_ptr<WsConnection> connection) {
  auto conn = std::make_shared<wsserverConn>(std::move(connection));
  std::shared_ptr<ProcessConnection> product;
  if (ConnectionHost* host = server.Config().host; host != nullptr) {
    product = host->CreateProcessConnection();
    if (product) host->RegisterConnection(product);
  }
  server.Add(conn);
  return std::make_shared<ChannelSession>(server, std::move(conn), std::move(product));
}

Json WebEvent(const std::string& cmd, Json data) {
  return Json{{"Cmd", cmd}, {"Data", std::move(data)}};
}

}  // namespace trel::web

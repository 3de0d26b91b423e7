// The web-socket command channel of a server: one receiver per connection
// that decodes each request, dispatches it and writes its answer, and ends
// the connection's product connection with it.
//
// Request {"RefId", "Cmd", "Data"} (names in any letter case); answer
// {"RefID", "Cmd", "Data", "Error"}; events {"Cmd", "Data"}.
// Thread contract: a connection's receiver runs on its handler task, one
// message at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "web/server_handler.h"

namespace trel::web {

struct ProcessCmd {
  int64_t RefId = 0;
  std::string Cmd;
  std::string Data;  // the raw JSON of "Data", "" when absent
};

// None when the text is not a JSON object of that shape.
std::optional<ProcessCmd> DecodeProcessCmd(std::string_view text);

// The receiver for a freshly upgraded connection of `server`: creates and
// registers its product connection and adds it to the server's list.
std::shared_ptr<WsHandler> handleWS(ServerHandler& server,
                                    std::shared_ptr<WsConnection> connection);

// An event as broadcast to browsers.
Json WebEvent(const std::string& cmd, Json data = nullptr);

}  // namespace trel::web

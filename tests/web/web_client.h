// Clients for the server tests: a web-socket client (Boost.Beast, in its
// own translation unit) and raw HTTP over a socket, so that requests can be
// sent exactly as written, byte by byte if need be.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace trel::web::testing {

struct RawResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string Header(const std::string& name) const;
};

// Sends `request` as is on a new connection to 127.0.0.1:port and reads one
// answer (for HEAD, `head` skips the body). Error: connection or time-out.
Result<RawResponse> RawHttp(uint16_t port, const std::string& request, bool head = false);
// "GET <target> HTTP/1.1" with Host 127.0.0.1:port and Connection: close.
Result<RawResponse> Get(uint16_t port, const std::string& target,
                        const std::vector<std::string>& extra_headers = {});

class WsClient {
 public:
  struct Options {
    std::string host;    // Host header; empty: 127.0.0.1:port
    std::string origin;  // Origin header; empty: none
    std::string path = "/wsnorrel";
  };
  // Error: the upgrade failed ("status <n>" when the server answered HTTP).
  static Result<std::unique_ptr<WsClient>> Connect(uint16_t port, Options options);
  static Result<std::unique_ptr<WsClient>> Connect(uint16_t port) { return Connect(port, {}); }
  ~WsClient();

  Status Send(const std::string& text);
  // The next message. Error "closed <code>" when the server closed the
  // connection (code 0 without a close frame), "timeout" after `limit`.
  Result<std::string> Read(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Sends a close frame with `code` and waits for the server's.
  void Close(int code);
  // Sends a raw frame header and payload as bytes on the socket.
  Status SendRaw(const std::string& bytes);

 private:
  struct Impl;
  explicit WsClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace trel::web::testing

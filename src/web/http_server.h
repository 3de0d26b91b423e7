// The network side of a server: HTTP/1.1 on a listener, web-socket upgrades
// on one path, time-outs and limits. Everything above the socket (routing,
// pages, the command channel) is given as callbacks, so that only
// http_server.cpp includes the network library.
//
// Requests are read and answered on a small fixed pool of I/O threads;
// web-socket messages are handed to a separate fixed pool of handler
// threads, one message of a connection at a time, in arrival order, so a
// slow command never stalls the network and the thread count never grows
// with the number of clients.
// Thread contract: Start and Shutdown from a control thread; the callbacks
// run on the pools; WsConnection may be used from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "web/http_message.h"
#include "web/listener.h"

namespace trel::web {

inline constexpr Sentinel kConnectionClosed{"use of closed network connection"};

struct HttpServerSettings {
  std::chrono::milliseconds read_timeout{10000};   // a whole request, headers and body
  std::chrono::milliseconds write_timeout{10000};  // a whole answer
  size_t header_limit = 1 << 20;
  size_t body_limit = 1 << 20;
  size_t ws_message_limit = 1 << 20;  // a larger message closes the socket with 1009
  // A web-socket client that has not taken a queued message for this long,
  // or lets more than ws_queue_limit bytes pile up, is disconnected.
  std::chrono::milliseconds ws_write_stall{10000};
  size_t ws_queue_limit = 16 << 20;
  // Not empty: every request must carry exactly this Host (the loopback
  // server's own address), others are refused with 403.
  std::string allowed_host;
  int io_threads = 2;
  int handler_threads = 4;
};

// How a web-socket connection ended.
struct CloseInfo {
  bool close_frame = false;  // the peer sent a close message
  int code = 0;              // its code, when it did
  std::string reason;
  std::string error;  // the ending's text, "websocket: close 1000 (normal)" for a close message
};

// One open web socket.
class WsConnection {
 public:
  virtual ~WsConnection() = default;
  // Queues one text message and returns at once; messages go out in the
  // order queued. Error kConnectionClosed once the connection is closed.
  virtual Status WriteText(std::string text) = 0;
  // Closes the network connection.
  virtual void Close() = 0;
};

// The receiver of one connection's messages (on a handler thread).
class WsHandler {
 public:
  virtual ~WsHandler() = default;
  // One text message. False stops reading and closes the connection.
  virtual bool OnMessage(std::string_view text) = 0;
  // Called once, after the last OnMessage.
  virtual void OnEnd(const CloseInfo& info) = 0;
};

struct HttpServerHooks {
  // Answers a plain request (the router, with its recovery layer).
  std::function<HttpResponse(const HttpRequest&)> serve;
  // Upgrades on this path are web sockets; requests on it that are not
  // upgrades go to `serve`.
  std::string ws_path;
  // Called on a handler thread after a successful upgrade; returns the
  // connection's receiver.
  std::function<std::shared_ptr<WsHandler>(std::shared_ptr<WsConnection>)> open_ws;
  // Upgrade refused or failed: the HTTP error has been answered.
  std::function<void(std::string_view error)> upgrade_failed;
};

class HttpServer {
 public:
  // Serves on a duplicate of the listener's socket from now on.
  static Result<std::unique_ptr<HttpServer>> Start(const Listener& listener,
                                                   HttpServerSettings settings,
                                                   HttpServerHooks hooks);
  virtual ~HttpServer() = default;
  // Stops accepting, closes idle connections and waits up to `limit` for
  // the requests in progress; then closes every connection, web sockets
  // included, and joins the threads. False when requests were still in
  // progress at the limit. Idempotent.
  virtual bool Shutdown(std::chrono::milliseconds limit) = 0;
  // Plain HTTP connections open now (for tests and benchmarks).
  virtual size_t HttpConnectionCount() const = 0;
};

}  // namespace trel::web

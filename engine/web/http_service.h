// A small HTTP/1.1 server on Boost.Asio and Boost.Beast, kept behind this
// plain interface so that only http_service.cpp compiles Beast.
//
// Connections are served asynchronously on one I/O thread, so a client that
// is slow costs a socket and a buffer, never a thread. Every step has a
// deadline that bytes do not extend: the whole request head (the wait of a
// kept-alive connection included), the body, the answer. Heads are limited
// to 8 KiB and bodies to 1 MiB whatever the method. Complete requests run on
// a few worker threads, one request at a time per connection.
//
// Thread contract: Listen, Stop, Join and the destructor on control threads;
// the handler on the worker threads, concurrently.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace haldrin::web {

struct HttpRequest {
  std::string method;  // as sent: "GET", "POST"...
  std::string target;  // the path, without the query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The value of a header (names compare without case), "" when absent.
  std::string Header(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

class HttpService {
 public:
  // Listens on address:port (port 0: one the system picks); Serve starts
  // answering. Null when the address is not valid or cannot be bound;
  // *error says why. The port is not shared: no SO_REUSEPORT.
  static std::unique_ptr<HttpService> Listen(const std::string& address, uint16_t port,
                                             HttpHandler handler, std::string* error);
  void Serve();    // once
  ~HttpService();  // Stop, then Join
  HttpService(const HttpService&) = delete;
  HttpService& operator=(const HttpService&) = delete;

  uint16_t port() const;
  bool serving() const;

  // Closes the listener (the port is free) and every connection at once,
  // whatever their clients do, then waits up to `timeout` for the requests
  // whose handler is running. False if one still runs at the time-out; it
  // ends on its own. Idempotent.
  bool Stop(std::chrono::milliseconds timeout);
  // Stops and waits, without bound, for the running handlers.
  void Join();

  class Impl;

 private:
  explicit HttpService(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace haldrin::web

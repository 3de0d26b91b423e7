/*
 * Implements the test clients. RawHttp writes a request verbatim on a fresh loopback TCP
 * connection and parses one response with Beast, and Get formats a minimal GET for it. WsClient
 * wraps a Beast web-socket stream whose io_context is driven only by Impl::Await. Each WsClient
 * call starts one async operation and runs the context until its handler fires or a time limit
 * passes, so calls run one after another on the caller's thread.
 */
#include "web_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cstring>

namespace trel::web::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

// Linear lookup that ignores case. The first match wins, and a missing header gives an empty
// string.
std::string RawResponse::Header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  }
  return {};
}

Result<RawResponse> RawHttp(uint16_t port, const std::string& request, bool head) {
  net::io_context ioc;
  beast::tcp_stream stream(ioc);
  beast::error_code ec;
  stream.socket().connect({net::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return Fail(Error("connect: " + ec.message()));
  net::write(stream.socket(), net::buffer(request), ec);
  if (ec) return Fail(Error("write: " + ec.message()));
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // For a HEAD answer the parser must not wait for the body that Content-Length announces, since
  // none follows.
  parser.skip(head);
  // 64 << 20 is 64 MiB, so large test bodies are not cut off by the parser's limit.
  parser.body_limit(64 << 20);
  std::optional<beast::error_code> done;
  // The expiry cancels a stuck read after 15 s. The handler then gets an error and ioc.run
  // returns.
  stream.expires_after(std::chrono::seconds(15));
  http::async_read(stream, buffer, parser, [&](beast::error_code e, size_t) { done = e; });
  ioc.run();
  // An empty done means run returned without the handler firing. Any error, end of stream
  // included, counts as a failure.
  if (!done || *done) return Fail(Error("read: " + (done ? done->message() : "none")));
  auto res = parser.release();
  RawResponse out;
  out.status = res.result_int();
  for (const auto& f : res) {
    out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  }
  out.body = std::move(res.body());
  return out;
}

Result<RawResponse> Get(uint16_t port, const std::string& target,
                        const std::vector<std::string>& extra_headers) {
  // Extra headers are appended raw, each given without its CRLF. The final empty line closes the
  // header block.
  std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nConnection: close\r\n";
  for (const auto& h : extra_headers) request += h + "\r\n";
  request += "\r\n";
  return RawHttp(port, request);
}

struct WsClient::Impl {
  net::io_context ioc;
  websocket::stream<beast::tcp_stream> ws{ioc};
  beast::flat_buffer buffer;

  template <typename Start>
  std::optional<beast::error_code> Await(std::chrono::milliseconds limit, Start start) {
    std::optional<beast::error_code> done;
    start([&](beast::error_code e) { done = e; });
    ioc.restart();
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done && std::chrono::steady_clock::now() < until) {
      ioc.run_one_until(until);
    }
    return done;
  }
};

WsClient::WsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Closes the socket directly, without a close frame. Errors are dropped because a destructor
// cannot report them.
WsClient::~WsClient() {
  beast::error_code ignored;
  beast::get_lowest_layer(impl_->ws).socket().close(ignored);
}

Result<std::unique_ptr<WsClient>> WsClient::Connect(uint16_t port, Options options) {
  auto impl = std::make_unique<Impl>();
  beast::error_code ec;
  beast::get_lowest_layer(impl->ws).socket().connect({net::ip::make_address("127.0.0.1"), port},
                                                     ec);
  if (ec) return Fail(Error("connect: " + ec.message()));
  // An empty host option falls back to the loopback address and the port.
  std::string host = options.host.empty() ? "127.0.0.1:" + std::to_string(port) : options.host;
  impl->ws.set_option(
      websocket::stream_base::decorator([origin = options.origin](websocket::request_type& req) {
        if (!origin.empty()) req.set(http::field::origin, origin);
      }));
  impl->ws.read_message_max(64 << 20);
  websocket::response_type response;
  auto done = impl->Await(std::chrono::seconds(10), [&](auto handler) {
    impl->ws.async_handshake(response, host, options.path, handler);
  });
  if (!done) return Fail(Error("timeout"));
  // A failed handshake reports the HTTP status that was parsed from the server's answer.
  if (*done) return Fail(Error("status " + std::to_string(response.result_int())));
  return std::unique_ptr<WsClient>(new WsClient(std::move(impl)));
}

Status WsClient::Send(const std::string& text) {
  // Messages go out as text frames.
  impl_->ws.text(true);
  auto done = impl_->Await(std::chrono::seconds(10), [&](auto handler) {
    impl_->ws.async_write(net::buffer(text),
                          [handler](beast::error_code e, size_t) { handler(e); });
  });
  if (!done) return Fail(Error("timeout"));
  if (*done) return Fail(Error(done->message()));
  return Ok();
}

Result<std::string> WsClient::Read(std::chrono::milliseconds limit) {
  auto done = impl_->Await(limit, [&](auto handler) {
    impl_->ws.async_read(impl_->buffer, [handler](beast::error_code e, size_t) { handler(e); });
  });
  if (!done) return Fail(Error("timeout"));
  // A close frame from the server reports its code. Any other error, such as a dropped socket, is
  // reported as code 0.
  if (*done == websocket::error::closed) {
    return Fail(Error("closed " + std::to_string(impl_->ws.reason().code)));
  }
  if (*done) return Fail(Error("closed 0"));
  std::string text = beast::buffers_to_string(impl_->buffer.data());
  // Empties the buffer so that the next Read starts fresh.
  impl_->buffer.consume(impl_->buffer.size());
  return text;
}

void WsClient::Close(int code) {
  // Waits at most 5 s for the closing handshake and ignores the outcome.
  impl_->Await(std::chrono::seconds(5), [&](auto handler) {
    impl_->ws.async_close(static_cast<websocket::close_code>(code), handler);
  });
}

Status WsClient::SendRaw(const std::string& bytes) {
  beast::error_code ec;
  // Writes straight to the TCP socket, outside the web-socket layer, so the caller's bytes must
  // already form frames.
  net::write(beast::get_lowest_layer(impl_->ws).socket(), net::buffer(bytes), ec);
  if (ec) return Fail(Error(ec.message()));
  return Ok();
}

}  // namespace trel::web::testing

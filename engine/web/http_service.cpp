// The Beast server behind http_service.h. One I/O thread owns every socket,
// the listener and the list of connections; complete requests go to a small
// worker pool, and their answers come back to the I/O thread to be written.
// Beast's texts as std::string_view, as in the rest of the code.
#define BOOST_BEAST_USE_STD_STRING_VIEW 1

#include "web/http_service.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>

namespace haldrin::web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// The head's deadline also covers the wait of a kept-alive connection for
// its next request: a connection that sends nothing useful is closed soon.
constexpr auto kHeadDeadline = 2s;
// Set once before the body read, so a body that trickles in cannot push the deadline out.
constexpr auto kBodyDeadline = 10s;
constexpr auto kWriteDeadline = 10s;
// After a refusal the client may still be sending; reading it a little
// while lets the answer arrive before the close (no reset).
constexpr auto kLingerDeadline = 1s;
constexpr auto kAcceptRetry = 50ms;  // after an accept error such as no free descriptor
// Parser limits: 8 KiB for the head, 1 MiB (1 << 20 bytes) for the body, applied to every method.
constexpr uint32_t kHeadLimit = 8 * 1024;
constexpr uint64_t kBodyLimit = 1 << 20;
// Beyond this count a new socket is still accepted, but Register refuses it. The Connection then
// dies at once, and its socket closes with it.
constexpr size_t kMaxConnections = 1000;
// Worker threads: up to four handler calls can run concurrently.
constexpr int kWorkers = 4;
// Raw interim reply, written before the body is read when the client sent "Expect: 100-continue".
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// ASCII case-insensitive comparison. ranges::equal also requires equal lengths.
bool SameText(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// The message is inserted with no JSON escaping, so it must not contain quotes or backslashes.
// Every caller in this file passes a fixed text.
std::string ErrorJson(std::string_view message) {
  return std::string(R"({"ERROR":{"message":")") + std::string(message) + "\"}}";
}

class Connection;

}  // namespace

// Linear search; with repeated headers the first match wins. An absent header and an empty value
// both give "".
std::string HttpRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (SameText(key, name)) return value;
  }
  return "";
}

// Owns the io_context, listener, retry timer, worker pool and I/O thread. The expected order is
// Open, then StartThreads, then Stop and/or Join; the destructor joins.
class HttpService::Impl {
 public:
  explicit Impl(HttpHandler handler) : handler_(std::move(handler)) {}
  ~Impl();

  bool Open(const std::string& address, uint16_t port, std::string* error);
  void StartThreads();
  bool Stop(std::chrono::milliseconds timeout);
  void Join();

  uint16_t port() const { return port_; }
  bool serving() const { return serving_; }
  bool stopping() const { return stopping_; }

  // Called by connections on the I/O thread.
  bool Register(Connection* c);
  void Unregister(Connection* c);
  void Run(std::shared_ptr<Connection> c, HttpRequest request);
  asio::io_context& io() { return *io_; }

 private:
  void Accept();
  void OnAccept(beast::error_code ec, tcp::socket socket);
  void CloseAll();
  void EndIoThread();

  HttpHandler handler_;
  // Concurrency hint 1: only the I/O thread runs this context.
  std::unique_ptr<asio::io_context> io_ = std::make_unique<asio::io_context>(1);
  // Kept in optionals so the destructor can destroy them explicitly before io_.
  std::optional<tcp::acceptor> acceptor_{std::in_place, *io_};
  std::optional<asio::steady_timer> retry_{std::in_place, *io_};
  std::optional<asio::thread_pool> workers_{std::in_place, kWorkers};
  std::thread io_thread_;
  bool started_ = false;  // set before the I/O thread starts, never after
  uint16_t port_ = 0;
  std::atomic<bool> serving_{false};
  std::atomic<bool> stopping_{false};  // set on the I/O thread as everything closes
  // Makes only the first Stop call post CloseAll.
  std::atomic<bool> stop_requested_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_set<Connection*> connections_;  // guarded by mu_
  int running_ = 0;                              // handlers queued or running; mu_
  bool closed_ = false;                          // listener and connections closed; mu_
  std::mutex io_thread_mu_;
};

namespace {

// One client connection; every member function runs on the I/O thread.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(HttpService::Impl& service, tcp::socket socket)
      : service_(service), stream_(std::move(socket)) {}
  // Runs when the last shared owner lets go, which may be a worker thread. Unregister takes mu_.
  ~Connection() { service_.Unregister(this); }

  void Start() { ReadHead(); }
  void Close() { stream_.close(); }

  // Does nothing once the service is stopping. The response lives in response_ because async_write
  // needs it to outlive this call.
  void Write(HttpResponse answer) {
    if (service_.stopping()) return;
    auto& res = response_.emplace(static_cast<http::status>(answer.status), version_);
    res.set("X-Content-Type-Options", "nosniff");
    res.set("X-Frame-Options", "DENY");
    if (!answer.content_type.empty()) res.set(http::field::content_type, answer.content_type);
    // The handler's headers are set last, so they replace the fixed security headers or the
    // content type when they name the same field.
    for (const auto& [key, value] : answer.headers) res.set(key, value);
    res.body() = std::move(answer.body);
    res.keep_alive(keep_alive_);
    res.prepare_payload();
    // prepare_payload has already set Content-Length from the body, so a HEAD answer reports the
    // page's length without sending it.
    if (head_only_) res.body().clear();  // the length stays that of the page
    stream_.expires_after(kWriteDeadline);
    http::async_write(stream_, res, [self = shared_from_this()](beast::error_code ec, size_t) {
      self->OnWrite(ec);
    });
  }

 private:
  // Each request gets a fresh parser, while buffer_ is kept so bytes that arrived past the
  // previous request are not lost. The head deadline also times the idle wait.
  void ReadHead() {
    auto& parser = parser_.emplace();
    parser.header_limit(kHeadLimit);
    parser.body_limit(kBodyLimit);
    stream_.expires_after(kHeadDeadline);
    http::async_read_header(
        stream_, buffer_, parser,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->OnHead(ec); });
  }

  void OnHead(beast::error_code ec) {
    if (ec) return Fail(ec);
    // A request with no body is already complete after its head.
    if (parser_->is_done()) return Dispatch();
    if (!SameText(parser_->get()[http::field::expect], "100-continue")) return ReadBody();
    // The interim reply gets its own write deadline. If writing it fails, the connection closes.
    stream_.expires_after(kWriteDeadline);
    asio::async_write(stream_, asio::buffer(kContinue),
                      [self = shared_from_this()](beast::error_code wec, size_t) {
                        if (wec) return self->Close();
                        self->ReadBody();
                      });
  }

  void ReadBody() {
    stream_.expires_after(kBodyDeadline);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       if (ec) return self->Fail(ec);
                       self->Dispatch();
                     });
  }

  // Any response after stopping is dropped, and returning here releases this reference. The
  // deadline is cleared because handler time is not bounded; Write sets the next one.
  void Dispatch() {
    if (service_.stopping()) return;
    auto& message = parser_->get();
    HttpRequest request;
    request.method = std::string(message.method_string());
    std::string_view target = message.target();
    // Drops the query; when there is no '?', npos keeps the whole target.
    request.target = std::string(target.substr(0, target.find('?')));
    for (const auto& field : message) {
      request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    request.body = std::move(message.body());
    version_ = message.version();
    keep_alive_ = message.keep_alive();
    head_only_ = message.method() == http::verb::head;
    stream_.expires_never();
    service_.Run(shared_from_this(), std::move(request));
  }

  // After a keep-alive answer, the next head is read on the same buffer; otherwise the connection
  // lingers and then closes.
  void OnWrite(beast::error_code ec) {
    if (ec) return Close();
    if (!keep_alive_) return Linger();
    response_.reset();
    ReadHead();
  }

  // A normal close or a time-out ends quietly; a request that breaks the
  // rules gets its reason before the close.
  void Fail(beast::error_code ec) {
    // Beast parse errors share the category of end_of_stream. A clean close between requests
    // (end_of_stream) or mid-request (partial_message) closes quietly, as does a time-out, which
    // is in another category. Any other parse error gets a 400.
    if (ec == http::error::body_limit) return Refuse(413, "request body too large");
    if (ec == http::error::header_limit) return Refuse(431, "request head too large");
    if (ec.category() == http::make_error_code(http::error::end_of_stream).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message) {
      return Refuse(400, "malformed request");
    }
    Close();
  }

  void Refuse(int status, std::string_view message) {
    // Answers in the client's HTTP version when some of the head was parsed, else in the last or
    // default version. With keep_alive_ false, OnWrite goes on to Linger.
    if (parser_ && parser_->got_some()) version_ = parser_->get().version();
    keep_alive_ = false;
    head_only_ = false;
    Write(HttpResponse{status, "application/json", ErrorJson(message), {}});
  }

  // Half-closes the send side, then reads and discards input for up to 1 s until EOF, an error or
  // the time-out, and only then closes.
  void Linger() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.expires_after(kLingerDeadline);
    Drain();
  }

  void Drain() {
    stream_.async_read_some(asio::buffer(drain_),
                            [self = shared_from_this()](beast::error_code ec, size_t) {
                              if (ec) return self->Close();
                              self->Drain();
                            });
  }

  // The Impl must outlive every Connection; its destructor waits for the I/O thread and the
  // workers before io_ goes.
  HttpService::Impl& service_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<http::response<http::string_body>> response_;  // alive while written
  unsigned version_ = 11;
  bool keep_alive_ = false;
  bool head_only_ = false;
  char drain_[4096];
};

}  // namespace

HttpService::Impl::~Impl() {
  // Join closes everything and waits for every handler. Joining the pool then lets queued tasks
  // finish before the members are destroyed in order.
  Join();
  if (workers_) workers_->join();
  // Pending handlers hold connections, which unregister from this object.
  acceptor_.reset();
  retry_.reset();
  workers_.reset();
  io_.reset();
}

// Each step runs only if the previous one succeeded. The port is read back from the socket, so
// port 0 reports the one the system chose. reuse_address is SO_REUSEADDR, not SO_REUSEPORT.
bool HttpService::Impl::Open(const std::string& address, uint16_t port, std::string* error) {
  beast::error_code ec;
  auto ip = asio::ip::make_address(address, ec);
  if (ec) {
    *error = "not an address: " + address;
    return false;
  }
  tcp::endpoint endpoint(ip, port);
  acceptor_->open(endpoint.protocol(), ec);
  if (!ec) acceptor_->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_->bind(endpoint, ec);
  if (!ec) acceptor_->listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) port_ = acceptor_->local_endpoint(ec).port();
  if (ec) {
    *error = ec.message();
    return false;
  }
  return true;
}

// The first accept is queued before the thread starts, so run() has work at once. run() returns
// normally when the context is stopped or runs out of work; after an exception the loop runs it
// again.
void HttpService::Impl::StartThreads() {
  started_ = true;
  serving_ = true;
  Accept();
  io_thread_ = std::thread([this] {
    for (;;) {
      try {
        io_->run();
        return;
      } catch (...) {  // NOLINT(bugprone-empty-catch)
        // A handler that throws loses its connection, not the server.
      }
    }
  });
}

void HttpService::Impl::Accept() {
  acceptor_->async_accept(
      *io_, [this](beast::error_code ec, tcp::socket socket) { OnAccept(ec, std::move(socket)); });
}

// After an accept error, waits 50 ms before accepting again instead of retrying at once.
void HttpService::Impl::OnAccept(beast::error_code ec, tcp::socket socket) {
  if (stopping_) return;
  if (ec) {
    retry_->expires_after(kAcceptRetry);
    retry_->async_wait([this](beast::error_code wait_ec) {
      if (!wait_ec && !stopping_) Accept();
    });
    return;
  }
  auto connection = std::make_shared<Connection>(*this, std::move(socket));
  if (Register(connection.get())) connection->Start();
  Accept();
}

bool HttpService::Impl::Register(Connection* c) {
  std::lock_guard lock(mu_);
  // After CloseAll no connection is admitted, so a socket accepted late is dropped.
  if (closed_ || connections_.size() >= kMaxConnections) return false;
  connections_.insert(c);
  return true;
}

void HttpService::Impl::Unregister(Connection* c) {
  std::lock_guard lock(mu_);
  connections_.erase(c);
}

// running_ is counted before posting, so Stop cannot see zero while a request is queued.
void HttpService::Impl::Run(std::shared_ptr<Connection> c, HttpRequest request) {
  {
    std::lock_guard lock(mu_);
    ++running_;
  }
  asio::post(*workers_, [this, c = std::move(c), request = std::move(request)]() mutable {
    if (!stopping_) {
      HttpResponse answer;
      try {
        answer = handler_(request);
      } catch (...) {
        answer = HttpResponse{500, "application/json", ErrorJson("internal error"), {}};
      }
      // The answer goes back to the I/O thread, which owns the socket. The posted task holds its
      // own reference to the connection.
      asio::post(*io_, [c, answer = std::move(answer)]() mutable { c->Write(std::move(answer)); });
    }
    // Released before running_ drops, so a connection this task last owned unregisters before any
    // waiter sees the count reach zero.
    c.reset();
    std::lock_guard lock(mu_);
    --running_;
    cv_.notify_all();
  });
}

// Runs on the I/O thread. stopping_ is set first, so later callbacks and answers do nothing.
// Closing each socket under mu_ cancels its pending operations.
void HttpService::Impl::CloseAll() {
  stopping_ = true;
  serving_ = false;
  beast::error_code ec;
  acceptor_->close(ec);
  retry_->cancel();
  std::lock_guard lock(mu_);
  for (Connection* c : connections_) c->Close();
  closed_ = true;
  cv_.notify_all();
}

// The deadline is taken on entry. The first wait, for the close, lasts at least 250 ms; the second
// waits for handlers until the deadline. On false the I/O thread keeps running, and a later Stop
// or Join ends it.
bool HttpService::Impl::Stop(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  if (!started_) return true;
  if (!stop_requested_.exchange(true)) asio::post(*io_, [this] { CloseAll(); });
  std::unique_lock lock(mu_);
  // Closing takes the I/O thread a moment, which no client can delay: wait
  // for it even with a zero time-out, so that the port is free on return.
  cv_.wait_until(lock, std::max(deadline, std::chrono::steady_clock::now() + 250ms),
                 [&] { return closed_; });
  if (!cv_.wait_until(lock, deadline, [&] { return closed_ && running_ == 0; })) return false;
  lock.unlock();
  EndIoThread();
  return true;
}

// Stop(0ms) posts the close if needed; then this waits without bound for the close and for every
// handler.
void HttpService::Impl::Join() {
  if (!started_) return;
  Stop(0ms);
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ && running_ == 0; });
  }
  EndIoThread();
}

// The mutex serialises Stop and Join from different control threads; a second call finds the
// thread already joined.
void HttpService::Impl::EndIoThread() {
  std::lock_guard lock(io_thread_mu_);
  io_->stop();
  if (io_thread_.joinable()) io_thread_.join();
}

HttpService::HttpService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpService::~HttpService() = default;

// On failure nothing has started, so destroying the Impl returns at once from Join.
std::unique_ptr<HttpService> HttpService::Listen(const std::string& address, uint16_t port,
                                                 HttpHandler handler, std::string* error) {
  auto impl = std::make_unique<Impl>(std::move(handler));
  if (!impl->Open(address, port, error)) return nullptr;
  return std::unique_ptr<HttpService>(new HttpService(std::move(impl)));
}

void HttpService::Serve() { impl_->StartThreads(); }
uint16_t HttpService::port() const { return impl_->port(); }
bool HttpService::serving() const { return impl_->serving(); }
bool HttpService::Stop(std::chrono::milliseconds timeout) { return impl_->Stop(timeout); }
void HttpService::Join() { impl_->Join(); }

}  // namespace haldrin::web

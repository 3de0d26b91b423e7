// The only translation unit that includes Boost.Beast and Asio.
#include "web/http_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "log/log.h"
#include "web/router.h"

namespace trel::web {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

class ServerImpl;

// A connection the server can stop at shutdown.
class Session : public std::enable_shared_from_this<Session> {
 public:
  virtual ~Session() = default;
  // Called from Shutdown on the control thread; each implementation only sets a flag or posts
  // work, and touches its socket on its own executor.
  virtual void Stop() = 0;
};

// Converts without copying: the view points into the Beast message, so it must not outlive it.
std::string_view View(beast::string_view s) { return {s.data(), s.size()}; }

// Copies method, target and every header field in arrival order, so the handler sees a value
// independent of Beast; repeated headers stay as separate pairs.
HttpRequest ToRequest(const http::request<http::string_body>& req) {
  HttpRequest request;
  request.method = std::string(View(req.method_string()));
  request.target = std::string(View(req.target()));
  for (const auto& field : req) {
    request.headers.emplace_back(std::string(View(field.name_string())),
                                 std::string(View(field.value())));
  }
  return request;
}

// A request whose Origin names another host than its Host is refused; one
// without Origin is accepted.
bool OriginAllowed(const http::request<http::string_body>& req) {
  auto origin = req.find(http::field::origin);
  if (origin == req.end()) return true;
  std::string_view text = View(origin->value());
  size_t scheme = text.find("://");
  if (scheme == std::string_view::npos) return false;
  std::string_view host = text.substr(scheme + 3);
  host = host.substr(0, host.find_first_of("/?#"));
  return EqualsNoCase(host, View(req[http::field::host]));
}

// Only these errno values, and only in the system category, lead OnAccept to retry; every other
// accept error is fatal.
bool TransientAcceptError(const beast::error_code& ec) {
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
      return ec.category() == net::error::get_system_category();
    default:
      return false;
  }
}

// The text appended after the code in CloseInfo::error; for a code not listed it is empty.
std::string CloseText(int code) {
  switch (code) {
    case 1000:
      return "(normal)";
    case 1001:
      return "(going away)";
    case 1002:
      return "(protocol error)";
    case 1003:
      return "(unsupported data)";
    case 1007:
      return "(invalid payload data)";
    case 1008:
      return "(policy violation)";
    case 1009:
      return "(message too big)";
    case 1011:
      return "(internal server error)";
    default:
      return "";
  }
}

class ServerImpl final : public HttpServer {
 public:
  // The handler pool gets at least one thread, even when handler_threads is zero or negative.
  ServerImpl(HttpServerSettings settings, HttpServerHooks hooks)
      : settings_(std::move(settings)),
        hooks_(std::move(hooks)),
        handlers_(static_cast<size_t>(std::max(1, settings_.handler_threads))) {}
  // Zero grace period: sessions are stopped and every thread joined before any member is
  // destroyed. If Shutdown already ran, shut_ makes this a no-op.
  ~ServerImpl() override { Shutdown(std::chrono::milliseconds(0)); }

  Status Open(int fd);
  void Run();
  bool Shutdown(std::chrono::milliseconds limit) override;
  // Counts only plain HTTP sessions; Track and Untrack keep the count under mu_.
  size_t HttpConnectionCount() const override {
    std::lock_guard lock(mu_);
    return http_count_;
  }

  const HttpServerSettings& settings() const { return settings_; }
  const HttpServerHooks& hooks() const { return hooks_; }
  net::thread_pool& handlers() { return handlers_; }
  bool stopping() const { return stopping_.load(); }

  // Keyed by raw pointer with a weak reference, so the map never keeps a session alive. Callers
  // run it once the session is owned by a shared_ptr, since weak_from_this is empty before that.
  void Track(Session* s, bool is_ws) {
    std::lock_guard lock(mu_);
    sessions_[s] = {s->weak_from_this(), is_ws};
    if (!is_ws) ++http_count_;
  }
  // Runs from session destructors; an unknown pointer is ignored. Emptying the map wakes Shutdown,
  // which waits on idle_.
  void Untrack(Session* s) {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(s);
    if (it == sessions_.end()) return;
    if (!it->second.is_ws) --http_count_;
    sessions_.erase(it);
    if (sessions_.empty()) idle_.notify_all();
  }

 private:
  void DoAccept();
  void OnAccept(beast::error_code ec, tcp::socket socket);

  struct Tracked {
    std::weak_ptr<Session> session;
    bool is_ws = false;
  };

  const HttpServerSettings settings_;
  const HttpServerHooks hooks_;
  // Guards sessions_ and http_count_; Shutdown's wait on idle_ uses the same mutex.
  mutable std::mutex mu_;
  std::condition_variable idle_;
  std::unordered_map<Session*, Tracked> sessions_;
  size_t http_count_ = 0;
  // Atomic because accept handlers and sessions read it on I/O threads. shut_ is a plain bool:
  // only Shutdown touches it, from the control thread.
  std::atomic<bool> stopping_{false};
  bool shut_ = false;
  net::thread_pool handlers_;
  // Destroyed before the members above: the sessions it still holds
  // untrack themselves and end their web sockets.
  net::io_context ioc_;
  // Keeps ioc_.run() from returning while no operation is pending; Shutdown resets it before
  // stopping the context.
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work_{
      ioc_.get_executor()};
  // The acceptor runs on its own strand, shared by retry_, so DoAccept, OnAccept and the close
  // posted by Shutdown never run at the same time.
  tcp::acceptor acceptor_{net::make_strand(ioc_)};
  net::steady_timer retry_{acceptor_.get_executor()};
  std::vector<std::thread> io_threads_;
};

// One web socket after a successful upgrade.
class WsSession final : public Session {
 public:
  // Takes over the HttpSession's stream and its strand; stall_ runs on the same executor, so all
  // socket, queue and timer work of a session is serialized.
  WsSession(ServerImpl& server, beast::tcp_stream&& stream)
      : server_(server), ws_(std::move(stream)), stall_(ws_.get_executor()) {}
  // Runs when the last shared_ptr goes, possibly while ioc_ is destroyed; End does nothing if
  // OnEnd already ran or no handler was opened.
  ~WsSession() override {
    // Ended with the server's threads: the receiver still learns of it.
    End({false, 0, "", "server closed"});
    server_.Untrack(this);
  }

  void Start(http::request<http::string_body> req);
  void Stop() override { Close(); }

  // Callable from any thread: it reads only the atomic and posts the message to the strand. Ok
  // means queued, not sent; a message reaching Enqueue after the socket closed is dropped.
  Status WriteText(std::string text) {
    if (closed_.load()) return Fail(kConnectionClosed);
    auto message = std::make_shared<const std::string>(std::move(text));
    net::post(ws_.get_executor(), [self = Self(), message] { self->Enqueue(message); });
    return Ok();
  }
  // Marks the session closed at once, so later WriteText calls fail; the socket is closed on the
  // strand, and the pending read then fails and reports through Finish.
  void Close() {
    closed_.store(true);
    net::post(ws_.get_executor(), [self = Self()] { self->Abort(); });
  }

 private:
  std::shared_ptr<WsSession> Self() {
    return std::static_pointer_cast<WsSession>(shared_from_this());
  }
  void OnAccept(beast::error_code ec);
  void DoRead();
  void OnRead(beast::error_code ec, size_t bytes);
  void Finish(CloseInfo info);
  // The exchange lets OnEnd run at most once, whether through Finish or the destructor. Without a
  // handler, open_ws failed or never ran, so there is no one to tell.
  void End(const CloseInfo& info) {
    if (ended_.exchange(true) || !handler_) return;
    try {
      handler_->OnEnd(info);
    } catch (const std::exception& e) {
      log::Level(log::kError, "web socket end: {}", e.what());
    }
  }
  void Enqueue(std::shared_ptr<const std::string> message);
  void DoWrite();
  void OnWrite(beast::error_code ec);
  // Shutdown and close ignore errors because the socket may already be closed. Cancelling stall_
  // makes its pending wait complete with an error, which the waits treat as nothing to do.
  void Abort() {
    closed_.store(true);
    stall_.cancel();
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  ServerImpl& server_;
  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
  net::steady_timer stall_;
  std::shared_ptr<WsHandler> handler_;
  // The front is the message being written; queued_bytes_ sums the sizes of all queued messages,
  // the one in flight included.
  std::deque<std::shared_ptr<const std::string>> queue_;
  size_t queued_bytes_ = 0;
  // finished_ is touched only on the strand; closed_ and ended_ are atomic because WriteText,
  // Close and End run on other threads.
  bool finished_ = false;
  std::atomic<bool> closed_{false};
  std::atomic<bool> ended_{false};
};

// What the channel holds: it never keeps the session alive by itself.
class WsConnectionRef final : public WsConnection {
 public:
  // Holds only a weak reference: once the session is destroyed, WriteText returns
  // kConnectionClosed and Close does nothing.
  explicit WsConnectionRef(std::weak_ptr<WsSession> session) : session_(std::move(session)) {}
  Status WriteText(std::string text) override {
    auto session = session_.lock();
    if (!session) return Fail(kConnectionClosed);
    return session->WriteText(std::move(text));
  }
  void Close() override {
    if (auto session = session_.lock()) session->Close();
  }

 private:
  std::weak_ptr<WsSession> session_;
};

void WsSession::Start(http::request<http::string_body> req) {
  // Tracked as a web socket, so HttpConnectionCount does not count it. If the server is already
  // stopping, the session is aborted before any handler exists, so no OnEnd follows.
  server_.Track(this, true);
  if (server_.stopping()) return Abort();
  // The handshake is bounded by write_timeout; there is no idle timeout or ping, so a quiet client
  // stays connected.
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = server_.settings().write_timeout;
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws_.set_option(timeouts);
  ws_.read_message_max(server_.settings().ws_message_limit);
  // Each outgoing message goes out as a single text frame.
  ws_.auto_fragment(false);
  ws_.text(true);
  // The request lives in a shared_ptr captured by the completion, so it outlives the asynchronous
  // accept.
  auto request = std::make_shared<http::request<http::string_body>>(std::move(req));
  ws_.async_accept(*request,
                   [self = Self(), request](beast::error_code ec) { self->OnAccept(ec); });
}

void WsSession::OnAccept(beast::error_code ec) {
  // A failed handshake marks the session closed and reports through the hook; returning drops the
  // last reference, and with no handler no OnEnd is sent.
  if (ec) {
    closed_.store(true);
    if (server_.hooks().upgrade_failed) server_.hooks().upgrade_failed(ec.message());
    return;
  }
  std::weak_ptr<WsSession> weak = Self();
  // open_ws runs on the handler pool, never on an I/O thread; only afterwards does the strand
  // start the first read, so handler_ is set before any message arrives.
  net::post(server_.handlers(), [self = Self(), weak] {
    try {
      self->handler_ = self->server_.hooks().open_ws(std::make_shared<WsConnectionRef>(weak));
    } catch (const std::exception& e) {
      log::Level(log::kError, "web socket open: {}", e.what());
    }
    net::post(self->ws_.get_executor(), [self] {
      // If open_ws threw or returned null, Abort sets closed_, and DoRead then ends the session at
      // once through Finish.
      if (!self->handler_) self->Abort();
      self->DoRead();
    });
  });
}

void WsSession::DoRead() {
  // Close or Abort between two reads ends reading here rather than starting another.
  if (closed_.load()) return Finish({false, 0, "", "use of closed network connection"});
  ws_.async_read(buffer_,
                 [self = Self()](beast::error_code ec, size_t bytes) { self->OnRead(ec, bytes); });
}

void WsSession::OnRead(beast::error_code ec, size_t bytes) {
  if (ec) {
    CloseInfo info;
    // A close frame from the peer: code 1000 with reason "bye" gives "websocket: close 1000
    // (normal): bye".
    if (ec == websocket::error::closed) {
      info.close_frame = true;
      info.code = ws_.reason().code;
      info.reason = std::string(ws_.reason().reason.data(), ws_.reason().reason.size());
      info.error = "websocket: close " + std::to_string(info.code) + " " + CloseText(info.code);
      if (!info.reason.empty()) info.error += ": " + info.reason;
    } else {
      info.error = ec.message();
    }
    return Finish(std::move(info));
  }
  // The message is copied out and the buffer consumed, so the buffer can take the next read while
  // the handler works.
  std::string text = beast::buffers_to_string(buffer_.data());
  buffer_.consume(bytes);
  // The next read starts only after OnMessage returns and control is back on the strand, so one
  // connection's messages are handled one at a time in order, even across different handler
  // threads.
  net::post(server_.handlers(), [self = Self(), text = std::move(text)] {
    // A throwing OnMessage counts as false and closes the connection.
    bool keep = false;
    try {
      keep = self->handler_->OnMessage(text);
    } catch (const std::exception& e) {
      log::Level(log::kError, "web socket message: {}", e.what());
    }
    net::post(self->ws_.get_executor(), [self, keep] {
      if (keep) return self->DoRead();
      // Reading ends; the peer is told why before the socket closes.
      self->closed_.store(true);
      // The close handshake is bounded by write_timeout; if the peer never answers, the timer
      // aborts the socket.
      self->stall_.expires_after(self->server_.settings().write_timeout);
      self->stall_.async_wait([self](beast::error_code wait_ec) {
        if (!wait_ec) self->Abort();
      });
      // The close completion, even on error, closes the socket and reports; Finish is the only
      // place End is posted from.
      self->ws_.async_close(websocket::close_code::bad_payload, [self](beast::error_code) {
        self->Abort();
        self->Finish({false, 0, "", "invalid JSON"});
      });
    });
  });
}

void WsSession::Finish(CloseInfo info) {
  // Finish can be reached twice, for example by the close completion and a failed read; the flag
  // keeps a single report. Every path to it follows the return of the last OnMessage.
  if (finished_) return;
  finished_ = true;
  Abort();
  net::post(server_.handlers(), [self = Self(), info = std::move(info)] { self->End(info); });
}

// After Finish or once the socket is closed, new messages are dropped without error.
void WsSession::Enqueue(std::shared_ptr<const std::string> message) {
  if (finished_ || !beast::get_lowest_layer(ws_).socket().is_open()) return;
  queued_bytes_ += message->size();
  queue_.push_back(std::move(message));
  // Example with the default 16 MiB limit: a queue holding 16 MiB plus one byte aborts the
  // connection.
  if (queued_bytes_ > server_.settings().ws_queue_limit) return Abort();
  // A write starts only when this is the sole message; otherwise OnWrite chains the next one.
  if (queue_.size() == 1) DoWrite();
}

void WsSession::DoWrite() {
  // Re-armed for each message: a client that does not take one message within ws_write_stall is
  // disconnected.
  stall_.expires_after(server_.settings().ws_write_stall);
  // The timer holds only a weak reference, so a pending wait never keeps the session alive; the
  // write itself does.
  stall_.async_wait([weak = std::weak_ptr<WsSession>(Self())](beast::error_code ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->Abort();
  });
  ws_.async_write(net::buffer(*queue_.front()),
                  [self = Self()](beast::error_code ec, size_t) { self->OnWrite(ec); });
}

void WsSession::OnWrite(beast::error_code ec) {
  // Any pending stall wait is cancelled, so it completes with an error and does nothing.
  stall_.cancel();
  // After a failed write the queue is left as is; the closed socket makes Enqueue drop anything
  // further.
  if (ec) return Abort();
  queued_bytes_ -= queue_.front()->size();
  queue_.pop_front();
  if (!queue_.empty()) DoWrite();
}

// One plain HTTP connection: requests one after another.
class HttpSession final : public Session {
 public:
  // The socket arrives on the strand DoAccept gave it, so every handler of this session runs
  // serialized.
  HttpSession(ServerImpl& server, tcp::socket&& socket)
      : server_(server), stream_(std::move(socket)) {}
  // Destroyed when no pending operation holds it any longer, including right after an upgrade
  // hands its stream on.
  ~HttpSession() override { server_.Untrack(this); }

  void Start() {
    // Tracked before the first read, so a Shutdown from now on finds and stops it.
    server_.Track(this, false);
    net::dispatch(stream_.get_executor(), [self = Self()] { self->DoRead(); });
  }
  // Idle connections close now; one in the middle of a request after it.
  void Stop() override {
    // The flags change on the strand. While waiting for a request the socket closes at once;
    // otherwise the write completion in Send sees stopping_ and closes.
    net::post(stream_.get_executor(), [self = Self()] {
      self->stopping_ = true;
      if (self->reading_) self->CloseSocket();
    });
  }

 private:
  std::shared_ptr<HttpSession> Self() {
    return std::static_pointer_cast<HttpSession>(shared_from_this());
  }
  void DoRead();
  void OnRead(beast::error_code ec);
  void Send(HttpResponse response, bool close, unsigned version);
  void CloseSocket() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
  }

  ServerImpl& server_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  // A fresh parser for each request, since a Beast parser reads a single message.
  std::optional<http::request_parser<http::string_body>> parser_;
  bool reading_ = false;
  bool stopping_ = false;
};

void HttpSession::DoRead() {
  if (stopping_ || server_.stopping()) return CloseSocket();
  parser_.emplace();
  // The limits are read again for every request; Beast's header limit is 32-bit, hence the cast.
  parser_->header_limit(static_cast<std::uint32_t>(server_.settings().header_limit));
  parser_->body_limit(server_.settings().body_limit);
  // read_timeout covers the whole request from this moment, headers and body together.
  stream_.expires_after(server_.settings().read_timeout);
  reading_ = true;
  http::async_read(stream_, buffer_, *parser_,
                   [self = Self()](beast::error_code ec, size_t) { self->OnRead(ec); });
}

void HttpSession::OnRead(beast::error_code ec) {
  reading_ = false;
  if (ec == http::error::header_limit) {
    // No request was parsed, so the answer is HTTP/1.1 and the connection closes after it.
    return Send(TextResponse(431, "431 Request Header Fields Too Large"), true, 11);
  }
  if (ec == http::error::body_limit) {
    return Send(TextResponse(413, "413 Request Entity Too Large"), true, 11);
  }
  // Other parse errors in Beast's HTTP category get a 400; a clean end of stream and a cut-off
  // message are excluded.
  if (ec && ec.category() == http::make_error_code(http::error::end_of_stream).category() &&
      ec != http::error::end_of_stream && ec != http::error::partial_message) {
    return Send(TextResponse(400, "400 Bad Request"), true, 11);
  }
  // Timeouts, resets and a closed connection end without an answer.
  if (ec) return CloseSocket();

  http::request<http::string_body> req = parser_->release();
  const auto& settings = server_.settings();
  // An exact, case-sensitive comparison of the whole Host value, port included.
  if (!settings.allowed_host.empty() && View(req[http::field::host]) != settings.allowed_host) {
    return Send(TextResponse(403, "403 Forbidden"), true, req.version());
  }
  auto path = RequestPath(View(req.target()));
  // Only upgrade requests on ws_path become web sockets; any other request on that path goes to
  // serve.
  if (websocket::is_upgrade(req) && path && *path == server_.hooks().ws_path) {
    if (!OriginAllowed(req)) {
      if (server_.hooks().upgrade_failed) {
        server_.hooks().upgrade_failed(
            "websocket: request origin not allowed by Upgrader.CheckOrigin");
      }
      return Send(TextResponse(403, "Forbidden"), true, req.version());
    }
    // Drops the read deadline before handing over the stream, so it cannot fire on the web socket.
    stream_.expires_never();
    // The stream is moved out; this HttpSession then has no pending operation, is destroyed and
    // untracks itself, while the WsSession tracks itself in Start.
    auto ws = std::make_shared<WsSession>(server_, std::move(stream_));
    ws->Start(std::move(req));
    return;
  }
  HttpResponse response;
  try {
    // serve runs synchronously on the I/O thread; an exception becomes a 500 and the connection
    // stays usable.
    response = server_.hooks().serve(ToRequest(req));
  } catch (const std::exception& e) {
    log::Level(log::kError, "http: {}", e.what());
    response = TextResponse(500, "500 internal server error");
  }
  Send(std::move(response), !req.keep_alive(), req.version());
}

void HttpSession::Send(HttpResponse response, bool close, unsigned version) {
  auto res = std::make_shared<http::response<http::string_body>>(
      static_cast<http::status>(response.status), version);
  // Beast's set replaces a field of the same name, so with duplicate names in headers the last one
  // wins.
  for (auto& [name, value] : response.headers) res->set(name, value);
  res->keep_alive(!close);
  res->body() = std::move(response.body);
  // For HEAD, Content-Length comes from head_length while the body stays empty; otherwise
  // prepare_payload computes it from the body.
  if (response.head_only) {
    res->content_length(response.head_length);
  } else {
    res->prepare_payload();
  }
  stream_.expires_after(server_.settings().write_timeout);
  // The captured response lives until the write completes; then the socket closes, or the next
  // request is read on the same connection.
  http::async_write(stream_, *res, [self = Self(), res, close](beast::error_code ec, size_t) {
    if (ec || close || self->stopping_) return self->CloseSocket();
    self->DoRead();
  });
}

Status ServerImpl::Open(int fd) {
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  // getsockname both confirms that fd is a socket and reports its family, which assign must match.
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
    ::close(fd);
    return Fail(Error("listener: not a socket"));
  }
  beast::error_code ec;
  // On failure the descriptor is closed here; on success the acceptor owns it.
  acceptor_.assign(bound.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return Fail(Error("listener: " + ec.message()));
  }
  return Ok();
}

void ServerImpl::Run() {
  // The first accept is posted to the acceptor's strand before any I/O thread exists; it runs once
  // run() starts.
  net::post(acceptor_.get_executor(), [this] { DoAccept(); });
  for (int i = 0; i < std::max(1, settings_.io_threads); ++i) {
    io_threads_.emplace_back([this] {
      // A handler that throws (the parser refuses a field Beast cannot
      // hold, memory runs out) ends only its own connection.
      for (;;) {
        // An exception from a handler leaves run(); calling it again continues with the remaining
        // work, so only the throwing connection is lost.
        try {
          ioc_.run();
          return;
        } catch (const std::exception& e) {
          log::Level(log::kError, "http: {}", e.what());
        }
      }
    });
  }
}

void ServerImpl::DoAccept() {
  // Each accepted socket gets its own strand, which its session keeps for its whole life.
  acceptor_.async_accept(net::make_strand(ioc_), [this](beast::error_code ec, tcp::socket socket) {
    OnAccept(ec, std::move(socket));
  });
}

void ServerImpl::OnAccept(beast::error_code ec, tcp::socket socket) {
  // Once stopping, or after Shutdown closes the acceptor, no further accept is started.
  if (stopping_.load() || ec == net::error::operation_aborted) return;
  if (ec) {
    if (!TransientAcceptError(ec)) log::Fatal("Serve: {}\n", ec.message());
    // Out of descriptors or memory for a moment: try again shortly.
    retry_.expires_after(std::chrono::milliseconds(50));
    retry_.async_wait([this](beast::error_code wait_ec) {
      if (!wait_ec && !stopping_.load()) DoAccept();
    });
    return;
  }
  std::make_shared<HttpSession>(*this, std::move(socket))->Start();
  // The next accept is started only after the session starts, so accepts never overlap on the
  // acceptor.
  DoAccept();
}

bool ServerImpl::Shutdown(std::chrono::milliseconds limit) {
  if (shut_) return true;
  shut_ = true;
  // Set before the close is posted, so an accept completing in between starts no session.
  stopping_.store(true);
  net::post(acceptor_.get_executor(), [this] {
    beast::error_code ignored;
    acceptor_.close(ignored);
    retry_.cancel();
  });
  std::vector<std::shared_ptr<Session>> live;
  {
    std::lock_guard lock(mu_);
    // Strong references are taken under the lock; Stop runs and the references are released
    // outside it, because releasing the last one runs a destructor that calls Untrack, which locks
    // mu_.
    for (auto& [ptr, tracked] : sessions_) {
      if (auto s = tracked.session.lock()) live.push_back(std::move(s));
    }
  }
  for (auto& s : live) s->Stop();
  live.clear();
  bool in_time;
  {
    std::unique_lock lock(mu_);
    // False if sessions remain at the limit; with a limit of 0 the predicate is checked once.
    in_time = idle_.wait_for(lock, limit, [this] { return sessions_.empty(); });
  }
  // Releasing the guard and stopping the context end the I/O threads; handlers still queued in
  // ioc_ do not run, and the sessions they hold go with ioc_.
  work_.reset();
  ioc_.stop();
  for (auto& t : io_threads_) t.join();
  io_threads_.clear();
  // Waits for queued handler-pool work such as OnMessage and OnEnd to finish.
  handlers_.join();
  return in_time;
}

}  // namespace

Result<std::unique_ptr<HttpServer>> HttpServer::Start(const Listener& listener,
                                                      HttpServerSettings settings,
                                                      HttpServerHooks hooks) {
  // The server works on its own duplicate, so the Listener stays valid and closing either one
  // leaves the other open.
  int fd = ::dup(listener.Fd());
  if (fd < 0) return Fail(Error("listener: closed"));
  auto server = std::make_unique<ServerImpl>(std::move(settings), std::move(hooks));
  // Open has already closed the duplicate on failure, so nothing leaks.
  if (auto status = server->Open(fd); !status) return Fail(status.error());
  server->Run();
  return std::unique_ptr<HttpServer>(std::move(server));
}

}  // namespace trel::web

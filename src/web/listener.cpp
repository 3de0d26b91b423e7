/*
 * Opens a listening TCP socket from a "host:port" text. The address is split, resolved numerically
 * for the port, then each candidate is tried in order until one binds and listens. The chosen
 * descriptor and its bound address text are kept in a movable Listener, which closes the
 * descriptor on Close.
 */
#include "web/listener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace trel::web {
namespace {

struct HostPort {
  std::string host;
  std::string port;
};

// A leading '[' marks a bracketed IPv6 host: "[::1]:8080" gives "::1" and "8080". Otherwise the
// last colon splits, so ":8080" gives an empty host and "localhost" without a colon fails. The
// port text is not checked here; getaddrinfo rejects a bad one.
bool Split(const std::string& address, HostPort& out) {
  if (!address.empty() && address.front() == '[') {
    size_t close = address.find(']');
    if (close == std::string::npos || close + 1 >= address.size() || address[close + 1] != ':') {
      return false;
    }
    out = {address.substr(1, close - 1), address.substr(close + 2)};
    return true;
  }
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  out = {address.substr(0, colon), address.substr(colon + 1)};
  return true;
}

std::string Describe(const sockaddr_storage& addr, uint16_t& port) {
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
    inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    port = ntohs(a->sin6_port);
    return "[" + std::string(text) + "]:" + std::to_string(port);
  }
  const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
  inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
  port = ntohs(a->sin_port);
  return std::string(text) + ":" + std::to_string(port);
}

Error ListenError(const std::string& address, const std::string& cause) {
  return Error(kListen, "listen tcp " + address + ": " + cause);
}

// One socket bound and listening on `ai`; -1 with errno's text in `cause`.
int BindAndListen(const addrinfo& ai, std::string& cause) {
  // SOCK_CLOEXEC keeps the descriptor from leaking into child processes across exec.
  int fd = socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC, ai.ai_protocol);
  if (fd < 0) {
    cause = std::string("socket: ") + ErrnoText();
    return -1;
  }
  int on = 1;
  // Lets the port be bound again while earlier connections on it linger in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (ai.ai_family == AF_INET6) {
    int off = 0;  // an unspecified IPv6 address also takes IPv4
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  if (bind(fd, ai.ai_addr, ai.ai_addrlen) != 0) {
    cause = std::string("bind: ") + ErrnoText();
    ::close(fd);
    return -1;
  }
  if (listen(fd, SOMAXCONN) != 0) {
    cause = std::string("listen: ") + ErrnoText();
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

Result<Listener> Listener::Listen(const std::string& address) {
  HostPort hp;
  if (!Split(address, hp)) return Fail(ListenError(address, "missing port in address"));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // AI_PASSIVE with a null host yields wildcard addresses; AI_NUMERICSERV refuses service names,
  // so the port must be digits.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  int rc =
      getaddrinfo(hp.host.empty() ? nullptr : hp.host.c_str(), hp.port.c_str(), &hints, &found);
  if (rc != 0) return Fail(ListenError(address, gai_strerror(rc)));
  // With no host, prefer the dual-stack IPv6 socket, then the others.
  std::vector<const addrinfo*> order;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    if (hp.host.empty() && ai->ai_family == AF_INET6) order.push_back(ai);
  }
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    if (!(hp.host.empty() && ai->ai_family == AF_INET6)) order.push_back(ai);
  }
  // Each failed candidate overwrites the cause, so the error reports the last attempt; "no
  // address" stays only when the list is empty.
  std::string cause = "no address";
  int fd = -1;
  for (const addrinfo* ai : order) {
    fd = BindAndListen(*ai, cause);
    if (fd >= 0) break;
  }
  freeaddrinfo(found);
  if (fd < 0) return Fail(ListenError(address, cause));
  Listener listener;
  listener.fd_ = fd;
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  // Reads the address back so that port 0, which lets the kernel pick a port, reports the port
  // actually bound.
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  listener.address_ = Describe(bound, listener.port_);
  return listener;
}

// The source is left with -1, so its Close and destructor do not close the moved descriptor.
Listener::Listener(Listener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), address_(std::move(other.address_)), port_(other.port_) {}

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    // Any descriptor already held is closed before the other's is taken over.
    Close();
    fd_ = std::exchange(other.fd_, -1);
    address_ = std::move(other.address_);
    port_ = other.port_;
  }
  return *this;
}

void Listener::Close() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

}  // namespace trel::web

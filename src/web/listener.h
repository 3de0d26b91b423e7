// A listening TCP socket. Its owner closes it (idempotent Close); a server
// started on it listens on its own duplicate, so the two close separately.
// Thread contract: control threads; Address and Port are read-only.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace trel::web {

inline constexpr Sentinel kListen{"listen"};

class Listener {
 public:
  // "127.0.0.1:0", "[::1]:8080", "[]:52000" (every interface), "[host]:port".
  // Error (kListen): "listen tcp <address>: <cause>".
  static Result<Listener> Listen(const std::string& address);

  Listener() = default;
  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&& other) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener() { Close(); }

  void Close();
  bool IsOpen() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  // The bound address, "127.0.0.1:41234" or "[::]:52000".
  const std::string& Address() const { return address_; }
  uint16_t Port() const { return port_; }

 private:
  int fd_ = -1;
  std::string address_;
  uint16_t port_ = 0;
};

}  // namespace trel::web

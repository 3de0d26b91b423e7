/*
 * Manages the external web server's lifetime. startServerWeb picks an address from the device
 * parameters, opens a listener, starts a server on it, and stores both under the mutex.
 * stopServerWeb takes them out under the mutex and closes them outside it.
 */
#include "web/web_server.h"

#include <fmt/format.h>

#include "log/log.h"
#include "web/channel.h"

namespace trel::web {

void ExternalWebServer::startServerWeb() {
  stopServerWeb();
  WebServerParameters p = parameters_ ? parameters_() : WebServerParameters{};
  std::string address;
  if (p.WebHTTPEnable) {
    // An enabled server binds the configured interface in brackets, and a headless run without it
    // binds loopback only. Otherwise nothing starts and "-" is reported.
    address = fmt::format("[{}]:{}", p.WebHTTPInterface, p.WebHTTPPort);
  } else if (headless_) {
    address = fmt::format("127.0.0.1:{}", p.WebHTTPPort);
  } else {
    return Report("-", false);
  }
  auto listener = Listener::Listen(address);
  if (!listener) {
    log::Level(log::kError, "Web Server: {}", listener.error().Text());
    return Report(listener.error().Text(), true);
  }
  auto server = runServer(*listener, true, {}, config_);
  if (!server) {
    log::Level(log::kError, "Web Server: {}", server.error().Text());
    listener->Close();
    return Report(server.error().Text(), true);
  }
  if (!p.WebHTTPEnable) {
    log::Level(log::kInfo, "Web interface at http://{}/ (this machine only)", listener->Address());
  }
  {
    std::lock_guard lock(mu_);
    server_ = std::move(*server);
    listener_ = std::move(*listener);
  }
  Report("OK", false);
}

void ExternalWebServer::stopServerWeb() {
  std::unique_ptr<ServerHandler> server;
  Listener listener;
  {
    std::lock_guard lock(mu_);
    server = std::move(server_);
    listener = std::move(listener_);
  }
  // The close runs after the lock is released, so SendCommand and Running are not held up while
  // requests finish.
  if (!server) return;
  server->Close();
  listener.Close();
}

void ExternalWebServer::SendCommand(const Json& event) {
  std::lock_guard lock(mu_);
  if (server_) server_->SendCommand(event);
}

bool ExternalWebServer::Running() const {
  std::lock_guard lock(mu_);
  return server_ != nullptr;
}

std::string ExternalWebServer::Address() const {
  std::lock_guard lock(mu_);
  return server_ ? server_->Address() : std::string();
}

}  // namespace trel::web

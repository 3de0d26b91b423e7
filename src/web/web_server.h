// The external web server, for browsers on other machines: started after
// every device start and on the page's request, stopped at a device reset
// and when the device loop ends. Every start first stops the running one,
// so the same port can be taken again at once. Events for browsers go to
// its clients while it runs, and nowhere otherwise.
//
// In a headless run it is the program's only interface: when the device
// parameters do not enable it, it still serves, on 127.0.0.1 at the
// configured port only.
// Thread contract: startServerWeb and stopServerWeb on the device loop's
// thread only; SendCommand from any thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "web/server_handler.h"

namespace trel::web {

// The device parameters the server follows.
struct WebServerParameters {
  bool WebHTTPEnable = false;
  std::string WebHTTPInterface;  // empty: every interface
  unsigned WebHTTPPort = 52000;
};

class ExternalWebServer {
 public:
  // `parameters` reads the current device's parameters; `status` shows the
  // result in the window (text and error flag): "-", "OK" or the error.
  ExternalWebServer(ServerConfig config, std::function<WebServerParameters()> parameters,
                    std::function<void(const std::string&, bool)> status, bool headless = false)
      : config_(std::move(config)),
        parameters_(std::move(parameters)),
        status_(std::move(status)),
        headless_(headless) {}
  ~ExternalWebServer() { stopServerWeb(); }

  void startServerWeb();
  // Graceful stop with 100 ms for requests in progress (errors ignored).
  void stopServerWeb();
  // To every client while the server runs; skipped otherwise.
  void SendCommand(const Json& event);
  bool Running() const;
  // The running server's address, "" when stopped.
  std::string Address() const;

 private:
  void Report(const std::string& text, bool is_error) {
    if (status_) status_(text, is_error);
  }

  const ServerConfig config_;
  const std::function<WebServerParameters()> parameters_;
  const std::function<void(const std::string&, bool)> status_;
  const bool headless_;
  mutable std::mutex mu_;  // the slot, against SendCommand
  std::unique_ptr<ServerHandler> server_;
  Listener listener_;
};

}  // namespace trel::web

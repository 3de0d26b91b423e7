// The local server of start-up: the loopback listener on "127.0.0.1:0", the
// machine's interface addresses, and the server the window shows.
//
//   auto local = StartLocalServer(config);
//   if (!local) log::Fatal("{}", local.error());
//   window.Navigate(local->URL());
//   ...
//   local->Close();  // the server, then the listener
//
// Thread contract: start-up and exit, on the main thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "web/listener.h"
#include "web/server_handler.h"

namespace trel::web {

struct LocalServer {
  Listener listener;
  std::vector<std::string> addresses;  // also what the window's go_getAllIP returns
  std::unique_ptr<ServerHandler> server;

  // "http://127.0.0.1:<port>/index.html"
  std::string URL() const { return "http://" + listener.Address() + "/index.html"; }
  void Close() {
    if (server) server->Close();
    listener.Close();
  }
};

// An address list that cannot be read is logged ("Failed to list Addrs %s",
// error level) and left empty. Errors: the listener or the server.
Result<LocalServer> StartLocalServer(ServerConfig config);

}  // namespace trel::web

/*
 * Binds a loopback listener on a port the system picks, collects the machine's interface
 * addresses, and starts the window's server on that listener with those addresses.
 */
#include "web/local_server.h"

#include "log/log.h"
#include "web/interface_addrs.h"

namespace trel::web {

Result<LocalServer> StartLocalServer(ServerConfig config) {
  LocalServer local;
  auto listener = Listener::Listen("127.0.0.1:0");
  if (!listener) return Fail(listener.error());
  local.listener = std::move(*listener);
  // An unreadable address list does not stop start-up; the server then gets an empty list.
  auto addresses = InterfaceAddrs();
  if (addresses) {
    local.addresses = std::move(*addresses);
  } else {
    log::Level(log::kError, "Failed to list Addrs {}", addresses.error().Text());
  }
  auto server = runServer(local.listener, false, local.addresses, std::move(config));
  if (!server) return Fail(server.error());
  local.server = std::move(*server);
  return local;
}

}  // namespace trel::web

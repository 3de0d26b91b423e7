// One running server (the local one for the window, or the external one for
// browsers): its HTTP server, the page data, and the list of its open
// web-socket connections under `mxsock`.
//
//   auto listener = Listener::Listen("127.0.0.1:0");
//   auto server = runServer(*listener, /*is_web=*/false, addresses, config);
//   ...
//   (*server)->Close();  // web sockets first, then the HTTP server
//
// Thread contract: runServer and Close on a control thread; SendCommand
// from any thread (the device loop); the connections' tasks add and remove
// themselves. Lock order: mxsock, then a connection's write lock.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "web/data_provider.h"
#include "web/dispatch.h"
#include "web/http_server.h"
#include "web/listener.h"
#include "web/router.h"
#include "web/site_store.h"
#include "web/templates.h"

namespace trel::web {

// The product and the main process as the channel needs them: one product
// connection per web socket, registered for the socket's life.
class ConnectionHost {
 public:
  virtual ~ConnectionHost() = default;
  virtual std::shared_ptr<ProcessConnection> CreateProcessConnection() = 0;
  virtual void RegisterConnection(const std::shared_ptr<ProcessConnection>& connection) = 0;
  virtual void UnregisterConnection(const std::shared_ptr<ProcessConnection>& connection) = 0;
};

// What runServer needs from start-up.
struct ServerConfig {
  std::string title;
  // The product's page description (Product, Version, Top, Vu, Button,
  // JSONVars); runServer sets the title fields and IsWeb.
  ProcessDataProvider product;
  std::string theme;
  std::function<std::vector<DataProviderProcess>()> processes;
  std::function<std::vector<DataProviderPlugin>()> plugins;
  ConnectionHost* host = nullptr;        // not owned; outlives the server
  Dispatcher* dispatcher = nullptr;      // not owned; outlives the server
  std::shared_ptr<const SiteTree> site;  // null: the program's own site
  HttpServerSettings settings;
};

// One open web socket and its write lock.
class wsserverConn {
 public:
  explicit wsserverConn(std::shared_ptr<WsConnection> connection)
      : connection_(std::move(connection)) {}
  // Writes one value as a JSON text message. Errors: kConnectionClosed; a
  // value that cannot be encoded (text that is not UTF-8).
  Status WriteData(const Json& value);
  void Close() { connection_->Close(); }

 private:
  std::mutex write_mu_;
  std::shared_ptr<WsConnection> connection_;
};

class ServerHandler {
 public:
  ~ServerHandler();
  // Closes every web socket of the list, then the server (closeServer).
  // Idempotent.
  void Close();
  // Writes `value` to every connection in list order; errors are ignored
  // and leave the connection in the list.
  void SendCommand(const Json& value);

  const std::string& Address() const { return address_; }
  const DataProvider& Provider() const { return provider_; }
  size_t ConnectionCount() const;

  // The web-socket list (for the channel's connections).
  void Add(const std::shared_ptr<wsserverConn>& connection);
  void Remove(const std::shared_ptr<wsserverConn>& connection);
  const ServerConfig& Config() const { return config_; }

 private:
  friend Result<std::unique_ptr<ServerHandler>> runServer(const Listener&, bool,
                                                          std::vector<std::string>, ServerConfig);
  friend bool closeServer(ServerHandler& server);
  ServerHandler() = default;

  ServerConfig config_;
  std::string address_;
  DataProvider provider_;
  TemplateData template_data_;
  std::shared_ptr<const TemplateSet> templates_;
  Router router_;
  mutable std::mutex mxsock;
  std::list<std::shared_ptr<wsserverConn>> wsconn;
  bool closed_ = false;
  // Last, so that it goes first: its connections still reach the list.
  std::unique_ptr<HttpServer> server_;
};

// Builds the page data, the router and the server, and serves on the
// listener from now on. The local server (`is_web` false) also lists the
// interface addresses and answers only requests for its own address.
// Errors: the site or its templates cannot be read, the listener is bad.
Result<std::unique_ptr<ServerHandler>> runServer(const Listener& listener, bool is_web,
                                                 std::vector<std::string> ip_addrs,
                                                 ServerConfig config);

// Graceful stop with 100 ms for requests in progress. A server that does
// not stop in time is forced ("Server forced to shutdown"); false then.
bool closeServer(ServerHandler& server);

}  // namespace trel::web

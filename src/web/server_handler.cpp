/*
 * Builds and runs one server. runServer fills the page data from the config, registers the site's
 * static files and the template routes, and starts the HTTP server. Its hooks route requests, open
 * web sockets through handleWS and log failed upgrades. The open sockets share one list guarded by
 * mxsock: SendCommand broadcasts to them, and Close closes them before closeServer stops the HTTP
 * server within 100 ms. Each wsserverConn serialises its own writes with its write lock, which is
 * taken after mxsock.
 */
#include "web/server_handler.h"

#include "log/log.h"
#include "web/channel.h"

namespace trel::web {
namespace {

// This is how long closeServer lets requests in progress finish before the stop is forced.
constexpr std::chrono::milliseconds kShutdownLimit{100};

Status AddRoutes(ServerHandler& server, Router& router, const SiteTree& site,
                 std::shared_ptr<const TemplateSet>& templates, const TemplateData& data) {
  // The templates are parsed once. The "/" handler keeps its own reference to the set, and the
  // server keeps another in templates_.
  auto set = setHTMLTemplates(site, "templates");
  if (!set) return Fail(set.error());
  templates = *set;
  // data is the server's template_data_, captured by reference, so the page renders whatever that
  // member holds when the request arrives.
  router.Handle("GET", "/", [set = *set, &data](const HttpRequest&) {
    return doHTML(*set, "index.html", data, {});
  });
  // The old page name is redirected to "/" with 301 and a Location header, so the index renders
  // under one URL.
  router.Handle("GET", "/index.html", [](const HttpRequest&) -> Result<HttpResponse> {
    HttpResponse response = TextResponse(301, "<a href=\"/\">Moved Permanently</a>.\n");
    response.SetHeader("Content-Type", "text/html; charset=utf-8");
    response.SetHeader("Location", "/");
    return response;
  });
  // Upgrades never get here: a plain GET of the channel's path is refused.
  router.Handle("GET", "/wsnorrel", [](const HttpRequest&) -> Result<HttpResponse> {
    constexpr const char* kNotUpgrade =
        "websocket: the client is not using the websocket protocol: 'upgrade' token not found "
        "in 'Connection' header";
    log::Level(log::kWarn, "Websocket upgrade: {}", kNotUpgrade);
    return TextResponse(400, "Bad Request");
  });
  (void)server;
  return Ok();
}

}  // namespace

Status wsserverConn::WriteData(const Json& value) {
  std::string text;
  try {
    // Encoding happens before the lock, so a value that cannot be encoded fails without holding up
    // other writers.
    text = value.dump();
  } catch (const Json::exception& e) {
    return Fail(Error(e.what()));
  }
  // The write lock keeps two senders' messages from interleaving on one connection.
  std::lock_guard lock(write_mu_);
  return connection_->WriteText(std::move(text));
}

ServerHandler::~ServerHandler() { Close(); }

void ServerHandler::Close() {
  // closed_ makes a second Close, including the one from the destructor, do nothing.
  if (closed_) return;
  closed_ = true;
  {
    std::lock_guard lock(mxsock);
    // The sockets are closed and the list is emptied under mxsock, so a later SendCommand writes
    // to nothing.
    for (auto& conn : wsconn) conn->Close();
    wsconn.clear();
  }
  // mxsock is released before the HTTP server is stopped, so connection tasks that call Remove
  // while finishing do not wait on it.
  closeServer(*this);
}

void ServerHandler::SendCommand(const Json& value) {
  std::lock_guard lock(mxsock);
  // mxsock is held for the whole broadcast, so Add and Remove wait until every connection has been
  // written, following the lock order mxsock then write_mu_.
  for (auto& conn : wsconn) (void)conn->WriteData(value);
}

size_t ServerHandler::ConnectionCount() const {
  std::lock_guard lock(mxsock);
  return wsconn.size();
}

void ServerHandler::Add(const std::shared_ptr<wsserverConn>& connection) {
  std::lock_guard lock(mxsock);
  // A connection added twice is listed twice; list::remove in Remove drops every copy.
  wsconn.push_back(connection);
}

void ServerHandler::Remove(const std::shared_ptr<wsserverConn>& connection) {
  std::lock_guard lock(mxsock);
  wsconn.remove(connection);
}

bool closeServer(ServerHandler& server) {
  // A handler whose HTTP server never started has nothing to stop and counts as stopped in time.
  if (!server.server_) return true;
  bool in_time = server.server_->Shutdown(kShutdownLimit);
  if (!in_time) log::Level(log::kError, "Server forced to shutdown");
  log::Level(log::kInfo, "Stopped Web Server HTTP running at {}", server.address_);
  return in_time;
}

Result<std::unique_ptr<ServerHandler>> runServer(const Listener& listener, bool is_web,
                                                 std::vector<std::string> ip_addrs,
                                                 ServerConfig config) {
  // new is used because the constructor is private, and std::make_unique could not reach it.
  std::unique_ptr<ServerHandler> server(new ServerHandler());
  DataProvider& p = server->provider_;
  // The product's fields are copied into the ProcessDataProvider part of the page data first, so
  // the fields set below are not overwritten.
  static_cast<ProcessDataProvider&>(p) = config.product;
  p.Title = TitleLine(config.title);
  p.TitleAbout = TitleAboutHTML(config.title);
  p.IsWeb = is_web;
  p.Theme = config.theme;
  // Only the local server keeps the interface addresses; for the external one, ip_addrs is
  // discarded.
  if (!is_web) p.IPAddr = std::move(ip_addrs);
  // The process and plugin callbacks are called once, here, when they are set.
  if (config.processes) p.Processes = ShownProcesses(config.processes());
  if (config.plugins) p.Plugins = ShownPlugins(config.plugins());
  // The template data is derived once from the finished page data, and the "/" route reads it by
  // reference.
  server->template_data_ = ToTemplateData(p);

  std::shared_ptr<const SiteTree> site = config.site;
  // A config without its own site uses the program's built-in one.
  if (!site) {
    auto built_in = SiteFiles();
    if (!built_in) return Fail(built_in.error());
    site = *built_in;
  }
  (void)SetupFiles(server->router_, site, "static", FilterRemoveHTML);
  if (auto status =
          AddRoutes(*server, server->router_, *site, server->templates_, server->template_data_);
      !status) {
    return Fail(status.error());
  }

  HttpServerSettings settings = config.settings;
  if (!is_web) settings.allowed_host = listener.Address();
  server->config_ = std::move(config);
  server->address_ = listener.Address();
  HttpServerHooks hooks;
  // The hooks keep a raw pointer; the destructor's Close shuts the HTTP server down before any
  // member is destroyed.
  ServerHandler* self = server.get();
  hooks.serve = [self](const HttpRequest& request) { return self->router_.Serve(request); };
  hooks.ws_path = "/wsnorrel";
  hooks.open_ws = [self](std::shared_ptr<WsConnection> connection) {
    return handleWS(*self, std::move(connection));
  };
  hooks.upgrade_failed = [](std::string_view error) {
    log::Level(log::kWarn, "Websocket upgrade: {}", error);
  };
  // If the start fails, the handler is destroyed on return; server_ is still null then, so
  // closeServer returns at once.
  auto http = HttpServer::Start(listener, std::move(settings), std::move(hooks));
  if (!http) return Fail(http.error());
  server->server_ = std::move(*http);
  log::Level(log::kInfo, "Start Web Server HTTP running at {}", server->address_);
  return server;
}

}  // namespace trel::web

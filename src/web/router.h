// The router of one server: exact-path routes per method, the site's static
// files (GET and HEAD), "404 page not found" for everything else, and the
// recovery layer: a handler that fails (an error value or an exception)
// answers 500 and leaves a report on standard error; the server goes on.
// Thread contract: routes are added before the server serves; Serve is
// then called from any number of request tasks at once.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "base/error.h"
#include "web/http_message.h"
#include "web/site_store.h"

namespace trel::web {

// The path of a request target: the part before "?", percent-decoded.
// Error: a target that is not an absolute path or has a bad escape.
Result<std::string> RequestPath(std::string_view target);

class Router {
 public:
  using Handler = std::function<Result<HttpResponse>(const HttpRequest&)>;

  void Handle(const std::string& method, const std::string& path, Handler handler);
  // GET and HEAD of `path` serve the tree's entry `name`.
  void Static(const std::string& path, std::shared_ptr<const SiteTree> tree, std::string name);
  bool HasRoute(const std::string& method, const std::string& path) const;

  HttpResponse Serve(const HttpRequest& request) const;

 private:
  std::map<std::pair<std::string, std::string>, Handler> routes_;
};

// Options of SetupFiles.
enum FilesOption : unsigned {
  FilterRemoveHTML = 1,  // files ending exactly in ".html" are not served
};

// One static route per file below `root` of the tree: "static/js/base.js"
// becomes "/js/base.js" with root "static".
Status SetupFiles(Router& router, const std::shared_ptr<const SiteTree>& tree, std::string root,
                  unsigned options);
// The program's site (unpacked on first use) under "static", without ".html"
// files. Error: the archive cannot be unpacked.
Status AddStaticWebsite(Router& router);

}  // namespace trel::web

/*
 * Maps each method and decoded path pair to a handler, and turns handler failures into 500
 * answers. RequestPath strips the query and percent-decodes the target. Serve then looks up the
 * exact pair, answering 400 or 404 when it cannot, and reports error values and exceptions to
 * standard error. SetupFiles walks the shared site tree from a prefix and registers a GET and HEAD
 * route for each file through Static. The closure behind each route keeps the tree alive and
 * serves its entry through ServeFile.
 */
#include "web/router.h"

#include <fmt/format.h>

#include <cstdio>
#include <exception>

#include "web/static_files.h"

namespace trel::web {
namespace {

// Returns the value of one hex digit in either letter case, or -1 for anything else, which
// RequestPath treats as a bad escape.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void ReportFailure(const HttpRequest& request, std::string_view what) {
  // The report is built as one string and written with a single fwrite. For example, a GET of /x
  // failing with "boom" gives "[Recovery] panic recovered: GET /x" and then "boom".
  std::string report =
      fmt::format("[Recovery] panic recovered: {} {}\n{}\n", request.method, request.target, what);
  std::fwrite(report.data(), 1, report.size(), stderr);
  std::fflush(stderr);
}

HttpResponse NotFound() { return TextResponse(404, "404 page not found"); }

// Collapses repeated slashes so that "a//b" routes like "a/b".
std::string CleanJoin(std::string_view rest) {
  std::string path = "/";
  for (char c : rest) {
    // The path starts as "/", so a leading slash in rest is dropped as well: "/a//b" gives "/a/b",
    // and an empty rest gives "/".
    if (c == '/' && path.back() == '/') continue;
    path += c;
  }
  return path;
}

}  // namespace

Result<std::string> RequestPath(std::string_view target) {
  // When there is no '?', find returns npos, and substr(0, npos) keeps the whole target.
  std::string_view raw = target.substr(0, target.find('?'));
  if (raw.empty() || raw.front() != '/') return Fail(Error("bad request target"));
  std::string path;
  path.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      path += raw[i];
      continue;
    }
    // An escape needs two more characters. For "/a%2" (size 4, '%' at 2), i+2 is 4, which is not
    // below the size, so the target is rejected.
    if (i + 2 >= raw.size()) return Fail(Error("bad escape in request target"));
    int hi = HexValue(raw[i + 1]);
    int lo = HexValue(raw[i + 2]);
    if (hi < 0 || lo < 0) return Fail(Error("bad escape in request target"));
    // Decoding happens before routing, so "/a%2Fb" looks up the route "/a/b".
    path += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return path;
}

void Router::Handle(const std::string& method, const std::string& path, Handler handler) {
  // A second registration of the same method and path replaces the earlier handler.
  routes_[{method, path}] = std::move(handler);
}

void Router::Static(const std::string& path, std::shared_ptr<const SiteTree> tree,
                    std::string name) {
  // The closure holds a shared reference to the tree, so the files live as long as either route.
  auto serve = [tree = std::move(tree),
                name = std::move(name)](const HttpRequest& request) -> Result<HttpResponse> {
    auto it = tree->find(name);
    if (it == tree->end()) return NotFound();
    return ServeFile(request, name, it->second);
  };
  routes_[{"GET", path}] = serve;
  routes_[{"HEAD", path}] = serve;
}

bool Router::HasRoute(const std::string& method, const std::string& path) const {
  return routes_.contains({method, path});
}

HttpResponse Router::Serve(const HttpRequest& request) const {
  auto path = RequestPath(request.target);
  // A target that fails to decode never reaches the routes and gets 400.
  if (!path) return TextResponse(400, "400 bad request");
  auto it = routes_.find({request.method, *path});
  if (it == routes_.end()) return NotFound();
  // An error value and an exception both end in the single 500 answer after the report.
  try {
    auto response = it->second(request);
    if (response) return std::move(*response);
    ReportFailure(request, response.error().Text());
  } catch (const std::exception& e) {
    ReportFailure(request, e.what());
  } catch (...) {
    ReportFailure(request, "unknown exception");
  }
  return TextResponse(500, "500 internal server error");
}

Status SetupFiles(Router& router, const std::shared_ptr<const SiteTree>& tree, std::string root,
                  unsigned options) {
  // One trailing slash is removed, so "static" and "static/" give the same prefix "static/".
  if (!root.empty() && root.back() == '/') root.pop_back();
  const std::string prefix = root + "/";
  // The tree is ordered, so every name with the prefix follows lower_bound contiguously, and the
  // first name without it ends the walk.
  for (auto it = tree->lower_bound(prefix); it != tree->end(); ++it) {
    const std::string& name = it->first;
    if (name.compare(0, prefix.size(), prefix) != 0) break;
    // Only the extension of the last component counts, and only an exact ".html". "static/a.html"
    // is skipped, while "static/a.HTML" and "static/x.html/b" are served.
    if (options & FilterRemoveHTML) {
      size_t slash = name.rfind('/');
      size_t dot = name.rfind('.');
      if (dot != std::string::npos && (slash == std::string::npos || dot > slash) &&
          name.compare(dot, std::string::npos, ".html") == 0) {
        continue;
      }
    }
    router.Static(CleanJoin(std::string_view(name).substr(prefix.size())), tree, name);
  }
  return Ok();
}

Status AddStaticWebsite(Router& router) {
  auto tree = SiteFiles();
  if (!tree) return Fail(tree.error());
  (void)SetupFiles(router, *tree, "static", FilterRemoveHTML);
  return Ok();
}

}  // namespace trel::web

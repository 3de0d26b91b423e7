// The request path of a server: raw bytes through the HTTP parser, the
// router with the program's own site and pages, static files with their
// conditional and range rules. Links trel_web.
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "web/router.h"
#include "web/templates.h"

namespace {

namespace beast = boost::beast;
namespace http = beast::http;

struct Site {
  trel::web::Router router;
  std::shared_ptr<const trel::web::TemplateSet> templates;
  trel::web::TemplateData data{trel::web::TemplateData::type::object};
  Site() {
    (void)trel::web::AddStaticWebsite(router);
    auto tree = trel::web::SiteFiles();
    if (tree) {
      auto set = trel::web::setHTMLTemplates(**tree, "templates");
      if (set) templates = *set;
    }
    router.Handle("GET", "/", [this](const trel::web::HttpRequest&) {
      return trel::web::doHTML(*templates, "index.html", data, {});
    });
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  static Site site;
  http::request_parser<http::string_body> parser;
  parser.header_limit(1 << 20);
  parser.body_limit(1 << 20);
  parser.eager(true);
  beast::error_code ec;
  try {
    parser.put(boost::asio::buffer(bytes, size), ec);
  } catch (const std::exception&) {
    return 0;  // a field Beast cannot hold: the server ends that connection
  }
  if (ec || !parser.is_header_done()) return 0;
  const auto& req = parser.get();
  trel::web::HttpRequest request;
  request.method = std::string(req.method_string());
  request.target = std::string(req.target());
  for (const auto& field : req) {
    request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  trel::web::HttpResponse response = site.router.Serve(request);
  if (response.status < 100 || response.status > 599) __builtin_trap();
  return 0;
}

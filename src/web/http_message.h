// The HTTP request and answer as the router and its handlers see them,
// free of the network library, so that routing, static files and pages can
// be built and tested without a socket.
// Thread contract: value types.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace trel::web {

struct HttpRequest {
  std::string method;  // "GET", "HEAD", ...
  std::string target;  // as sent: path and query
  std::vector<std::pair<std::string, std::string>> headers;

  // The value of the first header of that name (any letter case), or "".
  std::string_view Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Set for HEAD: the length the body would have; the body itself is empty.
  bool head_only = false;
  size_t head_length = 0;

  void SetHeader(std::string name, std::string value);
  std::string_view Header(std::string_view name) const;
};

// A plain-text answer, as the router writes its own errors ("404 page not
// found").
HttpResponse TextResponse(int status, std::string text);

bool EqualsNoCase(std::string_view a, std::string_view b);

}  // namespace trel::web

// Which requests come from this page's own site. A page on loopback answers
// only the names under which it is really reached (its address or
// "localhost", and its port): a name of another site that resolves to
// 127.0.0.1 (DNS rebinding) is refused. On every address, a request whose
// Origin is not the page's own (scheme, host and port as in Host) is
// refused, and so is an API call a browser marks as made by another site.
// Thread contract: pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "web/http_service.h"

namespace haldrin::web {

struct SiteRule {
  bool loopback_only = false;  // serving a loopback address: Host is checked
  std::string address;         // the listened address, as text
  uint16_t port = 0;
};

bool IsLoopbackAddress(const std::string& address);

// Empty when the request may be served, else why it is refused.
std::optional<std::string> RefusalOf(const HttpRequest& request, const SiteRule& rule, bool api);

}  // namespace haldrin::web

#include "web/site_check.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <string_view>

namespace haldrin::web {
namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// "name", "name:port", "[v6]:port" -> "name:port" with port 80 when absent.
std::string WithPort(std::string_view authority) {
  // For "[::1]" the last colon sits before ']', so there is no port and the result is "[::1]:80";
  // "[::1]:8080" keeps its port.
  size_t colon = authority.rfind(':');
  bool has_port =
      colon != std::string_view::npos && (authority.front() != '[' || authority.find(']') < colon);
  std::string out = Lower(authority);
  return has_port ? out : out + ":80";
}

bool HostIsOurs(const std::string& host, const SiteRule& rule) {
  // The port is always appended, so a Host without one never matches. For example, rule ::1 on
  // 8080 accepts only "[::1]:8080" or "localhost:8080".
  std::string port = ":" + std::to_string(rule.port);
  std::string address =
      rule.address.find(':') == std::string::npos ? rule.address : "[" + rule.address + "]";
  std::string h = Lower(host);
  return h == Lower(address) + port || h == "localhost" + port;
}

}  // namespace

bool IsLoopbackAddress(const std::string& address) {
  in_addr v4{};
  if (inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, address.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

std::optional<std::string> RefusalOf(const HttpRequest& request, const SiteRule& rule, bool api) {
  std::string host = request.Header("Host");
  // Only a loopback listener checks Host; one on other addresses accepts any name.
  if (rule.loopback_only && !HostIsOurs(host, rule)) return "unknown host";
  std::string origin = request.Header("Origin");
  if (!origin.empty()) {
    constexpr std::string_view kScheme = "http://";
    bool same = !host.empty() && origin.size() > kScheme.size() &&
                Lower(origin.substr(0, kScheme.size())) == kScheme &&
                WithPort(std::string_view(origin).substr(kScheme.size())) == WithPort(host);
    if (!same) return "request from another site";
  }
  std::string fetch_site = Lower(request.Header("Sec-Fetch-Site"));
  // A missing header gives an empty value and passes, as do "same-origin" and "none".
  if (api && (fetch_site == "cross-site" || fetch_site == "same-site")) {
    return "request from another site";
  }
  return std::nullopt;
}

}  // namespace haldrin::web

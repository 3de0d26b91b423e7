/*
 * Lists the IPv4 and IPv6 addresses of every interface entry as numeric text, from one getifaddrs
 * snapshot that is freed before returning; an interface with several addresses contributes one
 * string per address.
 */
#include "web/interface_addrs.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

namespace trel::web {

Result<std::vector<std::string>> InterfaceAddrs() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return Fail(Error(std::string("getifaddrs: ") + ErrnoText()));
  std::vector<std::string> out;
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // Entries without an address, such as an interface that is down, are skipped.
    if (it->ifa_addr == nullptr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (it->ifa_addr->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr, text,
                sizeof text);
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(it->ifa_addr)->sin6_addr, text,
                sizeof text);
    } else {
      // Other families, such as link-layer entries, are left out.
      continue;
    }
    out.emplace_back(text);
  }
  freeifaddrs(list);
  return out;
}

}  // namespace trel::web

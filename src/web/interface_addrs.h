// The machine's interface addresses for the page, IPv4 and IPv6, each
// without its prefix length ("192.168.1.10", "fe80::1").
// Thread contract: any thread.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace trel::web {

Result<std::vector<std::string>> InterfaceAddrs();

}  // namespace trel::web

// Sentinels of library loading and symbol look-up. Failure texts are built
// from a sentinel S, a name N (path or symbol) and the system's text T.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace trel::dynlib {

inline constexpr Sentinel kCanNotLoad{"can not load dynamic library"};
inline constexpr Sentinel kSymbolNotFound{"symbol not found"};
inline constexpr Sentinel kLibraryCanNotBeLoaded{"dynamic library can not be loaded"};
inline constexpr Sentinel kLibraryNotFound{"dynamic library not found"};
inline constexpr Sentinel kMissingFunction{"missing function in dynamic library"};

// T empty: "S: N"; T without N: "S: N: T"; T containing N: "S: T".
std::string ComposeFailure(std::string_view s, std::string_view n, std::string_view t);

}  // namespace trel::dynlib

// Formatting helpers for the system's printf-like verbs: {fmt} does the
// formatting; %v of an Error prints its text, %q is Quote().
// Thread contract: any thread (allocates; not for real-time code).
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace trel {

// A double-quoted literal with backslash escapes (\" \\ \n \t \r, \xNN for
// other control bytes); bytes of valid UTF-8 above ASCII are kept as they are.
std::string Quote(std::string_view text);

}  // namespace trel

template <>
struct fmt::formatter<trel::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const trel::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};

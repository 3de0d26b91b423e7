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

// `text` with every `from` replaced by `to`, left to right.
std::string ReplaceAll(std::string text, std::string_view from, std::string_view to);

// A JSON text with "<", ">", "&", U+2028 and U+2029 written as \u escapes,
// so that it is safe inside HTML and scripts. Outside strings JSON has none
// of these characters, so the text is rewritten as a whole.
std::string EscapeJsonForHtml(std::string json_text);

}  // namespace trel

template <>
struct fmt::formatter<trel::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const trel::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};

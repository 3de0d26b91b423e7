// The exact text of a member's value inside a JSON document, for values the
// host passes on without reading them: decoding and encoding again would
// round numbers beyond 64 bits and respell numbers, escapes and spacing.
// The document must already have been accepted by the JSON parser; this
// only finds where a value begins and ends.
// Thread contract: pure functions, any thread.
#pragma once

#include <initializer_list>
#include <optional>
#include <string_view>

namespace trel::commands {

// The raw text of document[path[0]][path[1]]...: each step is a member of
// an object (the last of equal names, as the parser keeps); none when a step
// is missing or its parent is not an object.
std::optional<std::string_view> RawMember(std::string_view document,
                                          std::initializer_list<std::string_view> path);

}  // namespace trel::commands

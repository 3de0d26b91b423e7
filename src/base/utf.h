// UTF-8 <-> UTF-16 conversion at native boundaries. Invalid input is replaced
// with U+FFFD, as the system's conversion service does; an empty text gives
// an empty text.
// Thread contract: pure functions, any thread (allocate).
#pragma once

#include <string>
#include <string_view>

namespace trel {

std::u16string Utf8ToUtf16(std::string_view text);
std::string Utf16ToUtf8(std::u16string_view text);
// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string SanitizeUtf8(std::string_view text);
// Length of a null-ended UTF-16 text.
size_t Utf16Length(const char16_t* text);

}  // namespace trel

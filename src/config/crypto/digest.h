// The MD5 digest that older installations stored in place of the
// administrator password, and a comparison of secrets that takes the same
// time wherever the first difference lies.
// Thread contract: pure functions, any thread.
#pragma once

#include <string>
#include <string_view>

namespace trel::crypto {

// 32 lower-case hexadecimal digits, high nibble first.
std::string Md5Hex(std::string_view bytes);

// True when both texts are equal byte for byte; the time taken depends on
// the lengths only.
bool EqualSecrets(std::string_view a, std::string_view b);

}  // namespace trel::crypto

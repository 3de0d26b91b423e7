// Text forms of numbers as the record mapper stores them: floating point as
// the shortest decimal text that reads back to the same 64-bit value, in
// plain notation without exponent ("NaN", "+Inf", "-Inf" for the special
// values); integers in decimal. Parsing follows the same rules in reverse and
// never depends on the process locale.
// Thread contract: pure functions, any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace trel::winregistry {

std::string FormatFloat(double value);
// A 64-bit decimal number: optional sign, digits with an optional fraction
// and exponent, a 0x hexadecimal form, or inf/infinity/nan in any case.
// Empty when the text is not such a number or overflows a double.
std::optional<double> ParseFloat(std::string_view text);
// Base 10 with an optional sign; empty when malformed or outside 64 bits.
std::optional<int64_t> ParseInt(std::string_view text);
std::optional<uint64_t> ParseUint(std::string_view text);

}  // namespace trel::winregistry

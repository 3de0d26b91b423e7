// Registry values as the tool's user reads and writes them: type names
// ("REG_SZ", ...), the one-line display of `query`, and the data text of
// `add` (decimal or 0x numbers, hexadecimal bytes, texts joined by a
// separator).
// Thread contract: pure functions, any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/registry/registry.h"

namespace trel::regtool {

inline constexpr Sentinel kBadData{"invalid data"};

// "REG_SZ" ... for the known types, "REG_NONE" for 0, else "0x<hex>".
std::string TypeName(uint32_t type);
std::optional<registry::ValueType> ParseTypeName(std::string_view name);

// The data as `query` prints it: texts as they are, numbers as 0x<hex>,
// REG_MULTI_SZ joined with the two characters "\0", other data as hex bytes.
std::string DisplayData(const registry::RawValue& value);

// The data of `add`: REG_DWORD and REG_QWORD take a decimal or 0x number,
// REG_BINARY hexadecimal digits, REG_MULTI_SZ texts split at `separator`.
Result<registry::RawValue> ParseData(registry::ValueType type, std::string_view data,
                                     std::string_view separator);

std::string HexBytes(const std::vector<uint8_t>& data, std::string_view between, bool upper);

}  // namespace trel::regtool

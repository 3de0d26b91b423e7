/*
 * Converts registry values between their stored bytes and the text the tool shows and accepts.
 * TypeName and ParseTypeName map type codes to names, DisplayData renders stored bytes as one
 * line, and ParseData builds stored bytes from user text. Numbers are stored little-endian in four
 * or eight bytes, and every parse failure is a kBadData error carrying a reason.
 */
#include "tools/trel-reg/value_text.h"

#include <charconv>
#include <cstdio>

namespace trel::regtool {

namespace {

// Prefixes the reason with the sentinel's own text, as in "invalid data: odd number of hexadecimal
// digits".
Error BadData(std::string_view why) {
  return Error(kBadData, std::string(kBadData.text) + ": " + std::string(why));
}

// The whole text must be consumed, so "12a" fails; "0x" alone is too short to strip and then fails
// as decimal, and values above 64 bits fail through from_chars.
std::optional<uint64_t> ParseNumber(std::string_view text) {
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// Reads at most the first eight bytes, lowest first: 02,00,00,00 gives 2.
uint64_t LittleEndianValue(const std::vector<uint8_t>& data) {
  uint64_t v = 0;
  for (size_t i = 0; i < data.size() && i < 8; ++i) v |= uint64_t{data[i]} << (8 * i);
  return v;
}

std::vector<uint8_t> Bytes(std::string_view text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

}  // namespace

std::string TypeName(uint32_t type) {
  switch (type) {
    case 0:
      return "REG_NONE";
    case registry::kSz:
      return "REG_SZ";
    case registry::kExpandSz:
      return "REG_EXPAND_SZ";
    case registry::kBinary:
      return "REG_BINARY";
    case registry::kDword:
      return "REG_DWORD";
    case registry::kMultiSz:
      return "REG_MULTI_SZ";
    case registry::kQword:
      return "REG_QWORD";
    default:
      break;
  }
  // Unknown codes print in hex, e.g. 11 gives "0xb"; sixteen bytes hold any 32-bit value.
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%x", type);
  return buf;
}

// Only these six types parse, so "REG_NONE" and "0x..." names give nullopt.
std::optional<registry::ValueType> ParseTypeName(std::string_view name) {
  for (auto type : {registry::kSz, registry::kExpandSz, registry::kBinary, registry::kDword,
                    registry::kMultiSz, registry::kQword}) {
    if (TypeName(type) == name) return type;
  }
  return std::nullopt;
}

// With ", " and upper false, {0x00, 0xff} gives "00, ff".
std::string HexBytes(const std::vector<uint8_t>& data, std::string_view between, bool upper) {
  std::string text;
  for (size_t i = 0; i < data.size(); ++i) {
    char buf[3];
    std::snprintf(buf, sizeof buf, upper ? "%02X" : "%02x", data[i]);
    if (i > 0) text += between;
    text += buf;
  }
  return text;
}

std::string DisplayData(const registry::RawValue& value) {
  const auto& d = value.data;
  switch (value.type) {
    case registry::kSz:
    case registry::kExpandSz:
      return std::string(d.begin(), d.end());
    case registry::kDword:
    case registry::kQword:
      // A number whose byte count doesn't match its type falls through to the hex-byte display.
      if (d.size() == (value.type == registry::kDword ? 4u : 8u)) {
        char buf[24];
        std::snprintf(buf, sizeof buf, "0x%llx",
                      static_cast<unsigned long long>(LittleEndianValue(d)));
        return buf;
      }
      break;
    case registry::kMultiSz: {
      std::string text;
      auto texts = registry::DecodeStrings(d);
      for (size_t i = 0; i < texts.size(); ++i) text += (i ? "\\0" : "") + texts[i];
      return text;
    }
    default:
      break;
  }
  return HexBytes(d, "", true);
}

Result<registry::RawValue> ParseData(registry::ValueType type, std::string_view data,
                                     std::string_view separator) {
  switch (type) {
    case registry::kSz:
    case registry::kExpandSz:
      return registry::RawValue{type, Bytes(data)};
    case registry::kDword:
    case registry::kQword: {
      // Empty data stores zero; a DWORD rejects anything above UINT32_MAX, such as 4294967296.
      auto v = data.empty() ? std::optional<uint64_t>(0) : ParseNumber(data);
      if (!v || (type == registry::kDword && *v > UINT32_MAX)) {
        return Fail(BadData("not a " + TypeName(type) + " number: " + std::string(data)));
      }
      registry::RawValue raw{type, std::vector<uint8_t>(type == registry::kDword ? 4 : 8)};
      // 0x0102 as a DWORD becomes 02,01,00,00.
      for (size_t i = 0; i < raw.data.size(); ++i)
        raw.data[i] = static_cast<uint8_t>(*v >> (8 * i));
      return raw;
    }
    case registry::kBinary: {
      // Digits come in pairs with no separators, so "0ff" fails here.
      if (data.size() % 2 != 0) return Fail(BadData("odd number of hexadecimal digits"));
      registry::RawValue raw{type, {}};
      for (size_t i = 0; i < data.size(); i += 2) {
        uint8_t byte = 0;
        auto [end, ec] = std::from_chars(data.data() + i, data.data() + i + 2, byte, 16);
        if (ec != std::errc() || end != data.data() + i + 2) {
          return Fail(BadData("not hexadecimal: " + std::string(data)));
        }
        raw.data.push_back(byte);
      }
      return raw;
    }
    case registry::kMultiSz: {
      std::vector<std::string> texts;
      // Empty data yields no texts at all; otherwise a trailing separator adds an empty last text,
      // so "a|b|" with "|" gives "a", "b", "".
      if (!data.empty()) {
        if (separator.empty()) return Fail(BadData("empty separator"));
        size_t start = 0;
        for (;;) {
          size_t at = data.find(separator, start);
          // When no separator remains, npos as the length takes the rest of the data.
          texts.emplace_back(data.substr(start, at == std::string_view::npos ? at : at - start));
          if (at == std::string_view::npos) break;
          start = at + separator.size();
        }
      }
      return registry::RawValue{type, registry::EncodeStrings(texts)};
    }
  }
  // Reached for any type the switch doesn't handle, such as REG_NONE.
  return Fail(BadData("unsupported type"));
}

}  // namespace trel::regtool

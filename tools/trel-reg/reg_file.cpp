/*
 * Writes and reads a text form of a key tree. Export writes kFileHeader, then, through VisitTree,
 * one section per key in pre-order. Each section is a blank line and "[path]", then one line per
 * value: a quoted string for kSz, "dword:" for four-byte kDword, and a hex list for everything
 * else, wrapped with backslash continuations. Import first joins continuations and drops blank and
 * ';' lines, requires the header as the first kept line, then applies lines in order. "[path]"
 * creates a key and makes it current, "[-path]" deletes a tree, and value lines set or ("-")
 * delete values in the current key. Changes take effect line by line, so an error leaves the
 * earlier lines applied.
 */
#include "tools/trel-reg/reg_file.h"

#include <charconv>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "tools/trel-reg/key_path.h"
#include "tools/trel-reg/key_tree.h"
#include "tools/trel-reg/value_text.h"

namespace trel::regtool {

namespace {

constexpr size_t kHexLineWidth = 76;

std::string Quote(std::string_view text) {
  std::string q = "\"";
  for (unsigned char c : text) {
    if (c == '\\' || c == '"') {
      q += '\\';
      q += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      // Five bytes hold "\x", two hex digits and the NUL.
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      q += buf;
    } else {
      q += static_cast<char>(c);
    }
  }
  return q + "\"";
}

// "hex(b):01,02,\" with continuation lines indented by two spaces.
std::string HexData(std::string prefix, const std::vector<uint8_t>& data, size_t used) {
  std::string text = std::move(prefix);
  // The column includes `used`, the characters already on the line before the prefix, such as the
  // name and "=".
  size_t column = used + text.size();
  for (size_t i = 0; i < data.size(); ++i) {
    char buf[4];
    // Each byte takes three columns as "hh,"; the last has no comma, and four bytes hold three
    // characters plus NUL.
    std::snprintf(buf, sizeof buf, "%02x%s", data[i], i + 1 < data.size() ? "," : "");
    // The line wraps when the next byte would pass 76 columns, but never before the first byte.
    // The backslash follows the previous comma, and the continuation's two-space indent resets the
    // column to 2.
    if (column + 3 > kHexLineWidth && i > 0) {
      text += "\\\n  ";
      column = 2;
    }
    text += buf;
    column += 3;
  }
  return text;
}

std::string ValueLine(const registry::ValueInfo& info, const registry::RawValue& value) {
  std::string line = info.name.empty() ? "@=" : Quote(info.name) + "=";
  // Only kSz is written as text; every other type not handled below becomes hex, so its bytes
  // survive exactly.
  if (value.type == registry::kSz) {
    return line + Quote(std::string(value.data.begin(), value.data.end()));
  }
  // Only exactly four bytes are read as a little-endian dword: bytes 01 00 00 00 give
  // "dword:00000001". Any other size falls through to hex.
  if (value.type == registry::kDword && value.data.size() == 4) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v |= uint32_t{value.data[i]} << (8 * i);
    char buf[16];
    std::snprintf(buf, sizeof buf, "dword:%08x", v);
    return line + buf;
  }
  std::string prefix = "hex:";
  if (value.type != registry::kBinary) {
    char buf[24];
    // The type is written in hex, so a type of 0x12 gives "hex(12):", and import reads it back in
    // base 16.
    std::snprintf(buf, sizeof buf, "hex(%x):", static_cast<unsigned>(value.type));
    prefix = buf;
  }
  // line.size() counts the name and "=", so the first row wraps at the same width as the others.
  return line + HexData(prefix, value.data, line.size());
}

// The key's section: its path and one line per value.
Status ExportKey(const registry::Key& key, std::ostream& out) {
  // Only a database written before key names were checked holds such a name.
  if (key.Path().find_first_of("\r\n") != std::string::npos) {
    return Fail(Error(kBadFile,
                      std::string(kBadFile.text) + ": key name with a line break: " + key.Path()));
  }
  out << "\n[" << FormatKeyPath(key.GetHive(), key.Path()) << "]\n";
  auto values = key.Values();
  if (!values) return Fail(values.error());
  for (const auto& info : *values) {
    auto value = key.GetValue(info.name);
    if (!value) return Fail(value.error());
    out << ValueLine(info, *value) << "\n";
  }
  return Ok();
}

// ---- import ----

struct Line {
  // For a joined line this is the number of its first physical line, which error messages report.
  int number;
  std::string text;
};

Error BadLine(int number, std::string_view why) {
  return Error(kBadFile, std::string(kBadFile.text) + ": line " + std::to_string(number) + ": " +
                             std::string(why));
}

// Reads a quoted text at `pos` (which holds the opening quote); moves pos
// past the closing quote.
std::optional<std::string> Unquote(std::string_view text, size_t& pos) {
  std::string out;
  // Decoding starts after the opening quote. It accepts \\, \" and \x followed by exactly two hex
  // digits; any other escape, or a missing closing quote, gives nullopt.
  for (size_t i = pos + 1; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') {
      pos = i + 1;
      return out;
    }
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i >= text.size()) return std::nullopt;
    if (text[i] == '\\' || text[i] == '"') {
      out += text[i];
    } else if (text[i] == 'x' && i + 2 < text.size()) {
      uint8_t byte = 0;
      auto [end, ec] = std::from_chars(text.data() + i + 1, text.data() + i + 3, byte, 16);
      if (ec != std::errc() || end != text.data() + i + 3) return std::nullopt;
      out += static_cast<char>(byte);
      i += 2;
    } else {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Spaces and tabs are skipped anywhere. An empty list gives an empty value. A leading comma or two
// commas in a row fail, and so do three digits in a row, so "0102" is refused. A trailing comma is
// accepted.
std::optional<std::vector<uint8_t>> HexList(std::string_view text) {
  std::vector<uint8_t> data;
  std::string digits;
  for (char c : text) {
    if (c == ' ' || c == '\t') continue;
    if (c == ',') {
      if (digits.empty()) return std::nullopt;
      digits.clear();
      continue;
    }
    digits += c;
    if (digits.size() > 2) return std::nullopt;
    if (digits.size() == 2) {
      uint8_t byte = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + 2, byte, 16);
      if (ec != std::errc() || end != digits.data() + 2) return std::nullopt;
      data.push_back(byte);
    }
  }
  if (digits.size() == 1) return std::nullopt;
  return data;
}

Result<registry::RawValue> ParseValueData(std::string_view data, int number) {
  // A leading quote means kSz, and the closing quote must end the data: "\"a\"x" fails because pos
  // stops before the x.
  if (!data.empty() && data[0] == '"') {
    size_t pos = 0;
    auto text = Unquote(data, pos);
    if (!text || pos != data.size()) return Fail(BadLine(number, "bad quoted text"));
    return registry::RawValue{registry::kSz, std::vector<uint8_t>(text->begin(), text->end())};
  }
  if (data.starts_with("dword:")) {
    std::string_view digits = data.substr(6);
    uint32_t v = 0;
    // dword takes hex digits only; more than fits in 32 bits makes from_chars fail, giving "bad
    // dword". The value is stored little-endian, matching export.
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, 16);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
      return Fail(BadLine(number, "bad dword"));
    }
    std::vector<uint8_t> bytes(4);
    for (size_t i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(v >> (8 * i));
    return registry::RawValue{registry::kDword, bytes};
  }
  uint32_t type = registry::kBinary;
  std::string_view hex;
  if (data.starts_with("hex:")) {
    hex = data.substr(4);
  } else if (data.starts_with("hex(")) {
    size_t close = data.find("):");
    if (close == std::string_view::npos) return Fail(BadLine(number, "bad hex type"));
    std::string_view digits = data.substr(4, close - 4);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), type, 16);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
      return Fail(BadLine(number, "bad hex type"));
    }
    hex = data.substr(close + 2);
  } else {
    return Fail(BadLine(number, "unknown value data"));
  }
  auto bytes = HexList(hex);
  if (!bytes) return Fail(BadLine(number, "bad hexadecimal bytes"));
  return registry::RawValue{static_cast<registry::ValueType>(type), std::move(*bytes)};
}

Status ApplyValue(const registry::Key& key, std::string_view text, int number) {
  std::string name;
  size_t pos = 0;
  // "@" names the default value, matching the "@=" that export writes for the empty name; any
  // other name must be quoted.
  if (text.starts_with("@")) {
    pos = 1;
  } else {
    auto quoted = Unquote(text, pos);
    if (!quoted) return Fail(BadLine(number, "bad value name"));
    name = std::move(*quoted);
  }
  if (pos >= text.size() || text[pos] != '=') return Fail(BadLine(number, "expected ="));
  std::string_view data = text.substr(pos + 1);
  // "-" deletes the value, and a value that is already missing is not an error.
  if (data == "-") {
    auto st = key.DeleteValue(name);
    if (!st && !st.error().Is(registry::kNotFound)) return st;
    return Ok();
  }
  auto value = ParseValueData(data, number);
  if (!value) return Fail(value.error());
  return key.SetValue(name, *value);
}

// Lines with continuations joined, comments and blank lines dropped.
std::vector<Line> ReadLines(std::istream& in) {
  std::vector<Line> lines;
  std::string raw;
  int number = 0;
  while (std::getline(in, raw)) {
    ++number;
    // A CRLF file reads the same as an LF file.
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    lines.push_back(Line{number, raw});
  }
  // Join hex continuations: a value line whose data is hex and ends in "\".
  std::vector<Line> joined;
  for (auto& line : lines) {
    if (!joined.empty()) {
      auto& last = joined.back().text;
      // Any line containing "=hex" and ending in a backslash takes the next physical line,
      // whatever that holds, with its leading blanks removed. Joining runs before blank and ';'
      // lines are dropped.
      bool hex_value = last.find("=hex") != std::string::npos;
      if (hex_value && !last.empty() && last.back() == '\\') {
        last.pop_back();
        size_t start = line.text.find_first_not_of(" \t");
        last += start == std::string::npos ? "" : line.text.substr(start);
        continue;
      }
    }
    joined.push_back(std::move(line));
  }
  std::vector<Line> kept;
  for (auto& line : joined) {
    // Blank and ';' lines are dropped only after joining, so every kept line has at least one
    // character.
    if (line.text.empty() || line.text[0] == ';') continue;
    kept.push_back(std::move(line));
  }
  return kept;
}

}  // namespace

Status ExportTree(registry::Hive hive, std::string_view path, std::ostream& out) {
  auto key = registry::Key::Open(hive, path, registry::kRead);
  if (!key) return Fail(key.error());
  // The header line comes first; each section then starts with its own blank line.
  out << kFileHeader << "\n";
  auto st = VisitTree(*key, [&](const registry::Key& k) { return ExportKey(k, out); });
  if (!st) return st;
  // Flushing and checking the stream here makes write errors such as a full disk fail the export
  // instead of passing unnoticed.
  out.flush();
  if (!out) return Fail(Error(kBadFile, "cannot write the file"));
  return Ok();
}

Status ImportFile(std::istream& in) {
  auto lines = ReadLines(in);
  // The header is compared exactly after the CR strip; comments and blank lines before it are
  // already dropped, so they are allowed.
  if (lines.empty() || lines[0].text != kFileHeader) {
    return Fail(BadLine(lines.empty() ? 1 : lines[0].number,
                        "the first line must be \"" + std::string(kFileHeader) + "\""));
  }
  std::optional<registry::Key> key;
  for (size_t i = 1; i < lines.size(); ++i) {
    const auto& [number, text] = lines[i];
    // front() and back() are safe here because ReadLines dropped empty lines.
    if (text.front() == '[') {
      if (text.back() != ']') return Fail(BadLine(number, "expected ]"));
      // "[-HKCU\X]" deletes that tree. "[-]" leaves an empty name, which matches no hive.
      bool remove = text.size() > 2 && text[1] == '-';
      size_t skip = remove ? 2 : 1;
      auto path = ParseKeyPath(std::string_view(text).substr(skip, text.size() - skip - 1));
      if (!path) return Fail(BadLine(number, "unknown hive"));
      // The current key is cleared before either branch, so value lines after a "[-...]" section
      // fail as outside a key section.
      key.reset();
      if (remove) {
        auto st = registry::DeleteKeyTree(path->hive, path->path);
        if (!st && !st.error().Is(registry::kNotFound)) return st;
        continue;
      }
      auto created = registry::Key::Create(path->hive, path->path, registry::kReadWrite);
      if (!created) {
        // A path no key may have (too deep, a name with a line break): the
        // file's fault.
        const Error& e = created.error();
        // These errors are reported with the file's line number; other registry errors pass
        // through unchanged.
        if (e.Is(registry::kKeyTooDeep) || e.Is(registry::kInvalidParameter)) {
          return Fail(BadLine(number, e.Text()));
        }
        return Fail(e);
      }
      key = std::move(*created);
      continue;
    }
    if (!key) return Fail(BadLine(number, "value outside a key section"));
    if (auto st = ApplyValue(*key, text, number); !st) return st;
  }
  return Ok();
}

}  // namespace trel::regtool

/*
 * Escapes text for display and for embedding in HTML. Quote walks the bytes once: it copies
 * printable ASCII and valid multi-byte UTF-8 unchanged and writes every other byte as a backslash
 * escape, with ValidSequence deciding what counts as valid. ReplaceAll substitutes left to right,
 * and EscapeJsonForHtml chains five such passes.
 */
#include "base/format.h"

#include <fmt/format.h>

#include <utility>

namespace trel {
namespace {

// Length of the valid UTF-8 sequence starting at text[i], or 0.
size_t ValidSequence(std::string_view text, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char b0 = b(i);
  // The lead byte gives the length: 110xxxxx gives 2, 1110xxxx gives 3, 11110xxx gives 4; a
  // continuation byte or 0xF8 and above gives 0.
  size_t n = (b0 & 0xE0) == 0xC0 ? 2 : (b0 & 0xF0) == 0xE0 ? 3 : (b0 & 0xF8) == 0xF0 ? 4 : 0;
  if (n == 0 || i + n > text.size()) return 0;
  // Keeps the lead byte's payload bits: for n = 2 the mask is 0x7F >> 2 = 0x1F, five bits.
  char32_t cp = b0 & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // Rejects overlong forms (C0 80 decodes to 0, below kMin[2] = 0x80), values past U+10FFFF and
  // surrogate halves.
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      if (size_t n = ValidSequence(text, i)) {
        out.append(text.substr(i, n));
        i += n;
      } else {
        // Only this one byte is escaped, and the scan resumes at the next byte, so a later valid
        // sequence is still kept.
        out += fmt::format("\\x{:02x}", c);
        ++i;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        // Other C0 controls and DEL become \xNN; 0x1B gives \x1b.
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  if (from.empty()) return text;
  // Searching again from at + to.size() skips the inserted text, so a `to` that contains `from` is
  // not replaced again: "a" to "aa" on "aa" gives "aaaa".
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string EscapeJsonForHtml(std::string json_text) {
  json_text = ReplaceAll(std::move(json_text), "<", "\\u003c");
  json_text = ReplaceAll(std::move(json_text), ">", "\\u003e");
  json_text = ReplaceAll(std::move(json_text), "&", "\\u0026");
  json_text = ReplaceAll(std::move(json_text), "\u2028", "\\u2028");
  return ReplaceAll(std::move(json_text), "\u2029", "\\u2029");
}

}  // namespace trel

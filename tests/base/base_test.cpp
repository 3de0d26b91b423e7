// Error values, the %q quoting and the UTF-8/UTF-16 conversions.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/error.h"
#include "base/format.h"
#include "base/utf.h"

namespace trel {
namespace {

// Sentinels are distinct constants. Is matches the object itself, so an Error built from the same
// text does not match.
inline constexpr Sentinel kTimeout{"timeout"};
inline constexpr Sentinel kFailed{"failed"};

// Wrap adds its context in front as "context: text" and keeps the sentinel, so Is still matches.
// Formatting through fmt gives the same string as Text.
TEST(Error, SentinelSurvivesContextAndIsTestedByIdentity) {
  Error e = Error(kTimeout).Wrap("instance 2");
  EXPECT_EQ(e.Text(), "instance 2: timeout");
  EXPECT_TRUE(e.Is(kTimeout));
  EXPECT_FALSE(e.Is(kFailed));
  EXPECT_FALSE(Error("timeout").Is(kTimeout));  // same text, no identity
  EXPECT_EQ(fmt::format("{}", e), "instance 2: timeout");
  // Fail of a sentinel converts to a failed Result whose error carries that sentinel.
  Result<int> r = Fail(kFailed);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kFailed));
}

// Quote puts the text in double quotes and writes quote, backslash, newline and tab as C escapes,
// and a NUL byte as \x00. Valid multibyte UTF-8 stays as it is, and a byte that cannot start UTF-8
// becomes a \x escape. The NUL case is built with an explicit length of 5, so the embedded NUL
// stays in the string.
TEST(Quote, EscapesLikeAQuotedLiteral) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"say \"hi\"\n", R"("say \"hi\"\n")"},
      {"back\\slash\ttab", R"("back\\slash\ttab")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff", R"("bad\xff")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

// Each name must survive the trip to UTF-16 and back. A four-byte sequence becomes one surrogate
// pair, and a two-byte sequence becomes one unit.
TEST(Utf, NonAsciiNamesSurviveBothWays) {
  const std::string names[] = {"", "Preset 1", "Voix grave \xc3\xa9t\xc3\xa9",
                               "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e",
                               "emoji \xf0\x9f\x8e\xa4 mic"};
  for (const auto& name : names) EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16(name)), name);
  EXPECT_EQ(Utf8ToUtf16("\xf0\x9f\x8e\xa4"), std::u16string(u"\U0001F3A4"));
  EXPECT_EQ(Utf8ToUtf16("\xc3\xa9"), std::u16string(u"\u00e9"));
}

// Each bad piece becomes U+FFFD: a stray byte, a truncated sequence, and each byte of an overlong
// form. A lone surrogate in UTF-16 becomes the three-byte UTF-8 replacement. SanitizeUtf8 replaces
// an encoded surrogate byte by byte, giving three replacements.
TEST(Utf, InvalidInputBecomesReplacementCharacters) {
  EXPECT_EQ(Utf8ToUtf16("a\xff"), std::u16string(u"a\uFFFD"));
  EXPECT_EQ(Utf8ToUtf16("\xc3"), std::u16string(u"\uFFFD"));                    // truncated
  EXPECT_EQ(Utf8ToUtf16("\xc0\x80"), std::u16string(u"\uFFFD\uFFFD"));          // overlong
  EXPECT_EQ(Utf16ToUtf8(std::u16string(1, char16_t(0xD800))), "\xef\xbf\xbd");  // lone surrogate
  EXPECT_EQ(SanitizeUtf8("ok\xed\xa0\x80"), "ok\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(Utf16Length(u"abc"), 3u);
}

}  // namespace
}  // namespace trel

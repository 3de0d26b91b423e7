// UTF-8 <-> UTF-16 at native boundaries.
#include "base/utf.h"

#include <gtest/gtest.h>

namespace trel {
namespace {

// Each case is converted both ways and round-tripped. The last case holds characters outside the
// BMP, so its UTF-16 side uses surrogate pairs.
TEST(Utf, NonAsciiNamesSurviveBothWays) {
  struct Case {
    std::string utf8;
    std::u16string utf16;
  } cases[] = {
      {"", u""},
      {"Studio A", u"Studio A"},
      {"Présence « été »", u"Présence « été »"},
      {"Ωμέγα – Ünïcödé", u"Ωμέγα – Ünïcödé"},
      {"日本語のプリセット", u"日本語のプリセット"},
      {"Mic 🎤 + 𝄞", u"Mic 🎤 + 𝄞"},  // outside the BMP: surrogate pairs
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utf8ToUtf16(c.utf8), c.utf16) << c.utf8;
    EXPECT_EQ(Utf16ToUtf8(c.utf16), c.utf8) << c.utf8;
    EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16(c.utf8)), c.utf8);
  }
  // One character outside the BMP takes two UTF-16 units.
  EXPECT_EQ(Utf8ToUtf16("🎤").size(), 2u);
}

// Replacement goes byte by byte: a three-byte sequence cut to two bytes gives two U+FFFD, and an
// encoded surrogate gives three. An unpaired high or low surrogate gives one replacement on the
// UTF-8 side, and the characters around it stay.
TEST(Utf, InvalidInputBecomesReplacementCharacters) {
  EXPECT_EQ(Utf8ToUtf16("a\xff"
                        "b"),
            u"a\uFFFDb");
  EXPECT_EQ(Utf8ToUtf16("\xe2\x82"), u"\uFFFD\uFFFD");            // truncated sequence
  EXPECT_EQ(Utf8ToUtf16("\xc0\xaf"), u"\uFFFD\uFFFD");            // overlong
  EXPECT_EQ(Utf8ToUtf16("\xed\xa0\x80"), u"\uFFFD\uFFFD\uFFFD");  // encoded surrogate
  std::u16string lone_high = {u'x', char16_t(0xD83C)};
  EXPECT_EQ(Utf16ToUtf8(lone_high), "x\xef\xbf\xbd");
  std::u16string lone_low = {char16_t(0xDC00), u'y'};
  EXPECT_EQ(Utf16ToUtf8(lone_low), "\xef\xbf\xbdy");
  EXPECT_EQ(SanitizeUtf8("ok\x80"), "ok\xef\xbf\xbd");
}

// Utf16Length counts UTF-16 units up to the terminating null, so the emoji counts twice: 3 + 2 =
// 5.
TEST(Utf, NullEndedLength) {
  EXPECT_EQ(Utf16Length(u""), 0u);
  EXPECT_EQ(Utf16Length(u"été🎤"), 5u);
}

}  // namespace
}  // namespace trel

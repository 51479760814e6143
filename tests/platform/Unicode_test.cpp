#include "platform/Unicode.h"

#include <gtest/gtest.h>

namespace travo {
namespace {

TEST(Unicode, RoundTripsEveryPlane) {
  std::u16string wide = u"A\u00E9\u20AC\U0001F600z";
  std::string utf8 = UTF16ToUTF8(wide);
  EXPECT_EQ(utf8, "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z");
  EXPECT_EQ(UTF8ToUTF16(utf8), wide);
  EXPECT_TRUE(IsValidUTF8(utf8));
  EXPECT_EQ(UTF8CharCount(utf8), 5u);
}

TEST(Unicode, IllFormedInputBecomesReplacementCharacters) {
  struct Case {
    std::string in;
    std::u16string want;
  } cases[] = {
      {"a\x80z", u"a\uFFFDz"},                // stray continuation byte
      {"\xC3", u"\uFFFD"},                    // truncated sequence at the end
      {"\xC0\xAF", u"\uFFFD\uFFFD"},          // overlong form
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},  // encoded surrogate
      {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xE2\x82z", u"\uFFFDz"},              // maximal subpart counts once
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UTF8ToUTF16(c.in), c.want) << c.in;
    EXPECT_FALSE(IsValidUTF8(c.in));
    EXPECT_TRUE(IsValidUTF8(SanitizeUTF8(c.in)));
  }
  // Lone surrogates in UTF-16 never reach UTF-8 as such.
  EXPECT_EQ(UTF16ToUTF8(std::u16string{u'a', char16_t(0xD800)}), "a\xEF\xBF\xBD");
  EXPECT_EQ(UTF16ToUTF8(std::u16string{char16_t(0xDC00), u'b'}), "\xEF\xBF\xBD" "b");
}

TEST(Unicode, CutsKeepWholeCharacters) {
  std::string text = "ab\xE2\x82\xAC" "c";  // a b EURO c
  EXPECT_EQ(UTF8CutLength(text, 2), 2u);
  EXPECT_EQ(UTF8CutLength(text, 3), 2u);
  EXPECT_EQ(UTF8CutLength(text, 4), 2u);
  EXPECT_EQ(UTF8CutLength(text, 5), 5u);
  EXPECT_EQ(UTF8CutLength(text, 99), text.size());
  // A whole character followed by stray continuation bytes stays; the stray bytes are cut as
  // they stand.
  EXPECT_EQ(UTF8CutLength("\xC3\xA9\x80\x80", 3), 3u);
  EXPECT_EQ(UTF8CutLength("\xC3\xA9\x80\x80", 2), 2u);
  EXPECT_EQ(UTF8CutLength("x\xE2\x82\xAC\x80\x80", 5), 5u);
  std::u16string wide = u"a\U0001F600b";
  EXPECT_EQ(UTF16CutLength(wide, 2), 1u);
  EXPECT_EQ(UTF16CutLength(wide, 3), 3u);
}

}  // namespace
}  // namespace travo

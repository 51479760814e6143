#include "platform/TextUtils.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace travo {
namespace {

using namespace std::string_view_literals;

struct TrimCase {
  std::string_view Text;
  std::string_view Both;        // TrimBlanks
  std::string_view Right;       // TrimRightBlanks
  std::string_view SpacesTabs;  // TrimSpacesAndTabs
};

TEST(TextUtils, TrimmingKeepsWhatEachHelperDoesNotCover) {
  const TrimCase cases[] = {
      {""sv, ""sv, ""sv, ""sv},
      {"   "sv, ""sv, ""sv, ""sv},
      {" \t\r\n\0\x1f "sv, ""sv, ""sv, "\r\n\0\x1f"sv},
      {"abc"sv, "abc"sv, "abc"sv, "abc"sv},
      {"  a b  "sv, "a b"sv, "  a b"sv, "a b"sv},
      {"\tname\0\0"sv, "name"sv, "\tname"sv, "name\0\0"sv},
      {"\x01x\x7f"sv, "x\x7f"sv, "\x01x\x7f"sv, "\x01x\x7f"sv},
      // Bytes above 127 (a no-break space in Latin-1, UTF-8 lead and trail bytes) are text.
      {"\xa0 \xc3\xa4 \xa0"sv, "\xa0 \xc3\xa4 \xa0"sv, "\xa0 \xc3\xa4 \xa0"sv,
       "\xa0 \xc3\xa4 \xa0"sv},
      {" \xff"sv, "\xff"sv, " \xff"sv, "\xff"sv},
  };
  for (const TrimCase& c : cases) {
    const std::string shown = ::testing::PrintToString(std::string(c.Text));
    EXPECT_EQ(TrimBlanks(c.Text), c.Both) << shown;
    EXPECT_EQ(TrimRightBlanks(c.Text), c.Right) << shown;
    EXPECT_EQ(TrimSpacesAndTabs(c.Text), c.SpacesTabs) << shown;
  }
}

TEST(TextUtils, TrimmedTextIsAViewIntoTheArgument) {
  const std::string text("  value \0", 9);
  EXPECT_EQ(TrimBlanks(text).data(), text.data() + 2);
  EXPECT_EQ(TrimRightBlanks(text).data(), text.data());
  EXPECT_EQ(TrimSpacesAndTabs(text).data(), text.data() + 2);
  static_assert(TrimBlanks(" x ") == "x");
}

TEST(TextUtils, SameTextAsciiFoldsOnlyAsciiLetters) {
  struct Case {
    std::string_view A, B;
    bool Same;
  };
  const Case cases[] = {
      {""sv, ""sv, true},
      {"name"sv, "NAME"sv, true},
      {"Tag_1"sv, "tAG_1"sv, true},
      {"name"sv, "names"sv, false},
      {""sv, " "sv, false},
      {"a"sv, "a "sv, false},
      // Neighbours of the letters differ by 32 too, but are not letters.
      {"@"sv, "`"sv, false},
      {"["sv, "{"sv, false},
      {"^"sv, "~"sv, false},
      // Non-ASCII bytes compare as they are: no Latin-1 or UTF-8 case folding.
      {"\xe4"sv, "\xc4"sv, false},
      {"\xc3\xa4"sv, "\xc3\x84"sv, false},
      {"\xc3\xa4x"sv, "\xc3\xa4X"sv, true},
      {"a\0b"sv, "A\0B"sv, true},
      {"a\0b"sv, "a\0c"sv, false},
  };
  for (const Case& c : cases) {
    const std::string shown = ::testing::PrintToString(std::string(c.A)) + " vs " +
                              ::testing::PrintToString(std::string(c.B));
    EXPECT_EQ(SameTextAscii(c.A, c.B), c.Same) << shown;
    EXPECT_EQ(SameTextAscii(c.B, c.A), c.Same) << shown;
  }
}

}  // namespace
}  // namespace travo

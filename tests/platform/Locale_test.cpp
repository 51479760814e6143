#include "platform/Locale.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <string>
#include <thread>
#include <vector>

#include "platform/Unicode.h"

namespace travo {
namespace {

TEST(Locale, RootOrderOfAccentedAndCaseDifferentText) {
  struct Case {
    const char* a;
    const char* b;
    int sensitive;    // expected sign with case
    int insensitive;  // expected sign ignoring case
  } cases[] = {
      {"a", "B", -1, -1},          // letters before case: not code-point order
      {"B", "a", 1, 1},
      {"a", "A", -1, 0},           // lower case first at tertiary strength
      {"e", "\xC3\xA9", -1, -1},   // e < é
      {"\xC3\xA9", "f", -1, -1},   // é < f
      {"\xC3\xA9", "\xC3\x89", -1, 0},  // é, É differ only in case
      {"e", "\xC3\x89", -1, -1},   // the accent still counts ignoring case
      {"abc", "abc", 0, 0},
      {"ab", "abc", -1, -1},
      {"a-b", "ab", -1, -1},       // punctuation is not ignored (string sort)
      {"Zebra", "apple", 1, 1},
      {"\xC3\xA4", "b", -1, -1},   // ä sorts with a in the root locale
      {"stra\xC3\x9F" "e", "strasse", 1, 1},  // ß sorts right after ss
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(LocaleCompareUTF8(c.a, c.b, false), c.sensitive);
    EXPECT_EQ(LocaleCompareUTF8(c.a, c.b, true), c.insensitive);
    std::u16string wa = UTF8ToUTF16(c.a), wb = UTF8ToUTF16(c.b);
    EXPECT_EQ(LocaleCompareW(wa, wb, false), c.sensitive);
    EXPECT_EQ(LocaleCompareW(wa, wb, true), c.insensitive);
  }
}

TEST(Locale, ProcessLocaleDoesNotChangeTheOrder) {
  // Under C/POSIX ICU's default would be en_US_POSIX, which sorts "B" before "a".
  const char* saved = std::setlocale(LC_ALL, nullptr);
  std::string restore = saved ? saved : "C";
  std::setlocale(LC_ALL, "C");
  EXPECT_LT(LocaleCompareUTF8("a", "B", false), 0);
  std::setlocale(LC_ALL, restore.c_str());
}

TEST(Locale, SortsAListLikeADictionary) {
  std::vector<std::string> words = {"Banana", "apple", "\xC3\xA9" "clair", "cherry", "Apple",
                                    "eclair"};
  std::sort(words.begin(), words.end(), [](const std::string& a, const std::string& b) {
    return LocaleCompareUTF8(a, b, false) < 0;
  });
  std::vector<std::string> want = {"apple", "Apple", "Banana", "cherry", "eclair",
                                   "\xC3\xA9" "clair"};
  EXPECT_EQ(words, want);
}

TEST(Locale, InvalidUTF8ComparesWithoutFailing) {
  // Ill-formed bytes read as U+FFFD on both sides.
  EXPECT_EQ(LocaleCompareUTF8("a\xFF", "a\xFE", false), 0);
  EXPECT_NE(LocaleCompareUTF8("a\xFF", "a", false), 0);
}

TEST(Locale, CollatorsWorkFromManyThreads) {
  std::vector<std::thread> threads;
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&failures, t] {
      for (int i = 0; i < 2000; ++i) {
        if (LocaleCompareUTF8("e", "\xC3\xA9", t % 2 == 0) >= 0) ++failures[t];
        if (LocaleCompareW(u"A", u"a", true) != 0) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int f : failures) EXPECT_EQ(f, 0);
}

TEST(Locale, FullCaseMappingInTheRootLocale) {
  EXPECT_EQ(UpperCaseUTF8("stra\xC3\x9F" "e \xC3\xA9t\xC3\xA9"), "STRASSE \xC3\x89T\xC3\x89");
  EXPECT_EQ(LowerCaseUTF8("\xC3\x89T\xC3\x89 I"), "\xC3\xA9t\xC3\xA9 i");  // no Turkish dotless i
  EXPECT_EQ(UpperCaseUTF8("\xD0\xB6"), "\xD0\x96");                       // ж -> Ж
  EXPECT_EQ(UpperCaseW(u"stra\u00DFe"), u"STRASSE");
  EXPECT_EQ(LowerCaseW(u"\u0130"), u"i\u0307");
  EXPECT_EQ(UpperCaseUTF8(""), "");
  // Ill-formed input comes out as U+FFFD, never as raw bytes.
  EXPECT_EQ(UpperCaseUTF8("a\xFF" "b"), "A\xEF\xBF\xBD" "B");
  // Growth beyond the input size.
  std::string many(100, '\xC3');
  for (size_t i = 1; i < many.size(); i += 2) many[i] = '\x9F';  // ß x 50
  EXPECT_EQ(UpperCaseUTF8(many), std::string(100, 'S'));
}

TEST(Locale, AsciiOnlyHelpers) {
  EXPECT_EQ(AsciiUpperCase("abc\xC3\xA9xyz"), "ABC\xC3\xA9XYZ");  // non-ASCII untouched
  EXPECT_EQ(AsciiLowerCase("ABC\xC3\x89XYZ"), "abc\xC3\x89xyz");
  EXPECT_TRUE(SameText("Hello", "hELLO"));
  EXPECT_FALSE(SameText("Hello", "Hell"));
  EXPECT_FALSE(SameText("\xC3\xA9", "\xC3\x89"));
  EXPECT_EQ(CompareText("abc", "ABC"), 0);
  EXPECT_LT(CompareText("abc", "ABD"), 0);
  EXPECT_GT(CompareText("abcd", "ABC"), 0);
  EXPECT_LT(CompareText("", "a"), 0);
  // Upper-casing first: '_' (0x5F) sorts after the letters.
  EXPECT_GT(CompareText("_", "a"), 0);
}

}  // namespace
}  // namespace travo

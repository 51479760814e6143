#include "foundation/MemUtils.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "platform/Exceptions.h"

namespace travo {
namespace {

TEST(MemUtilsTrim, TrimRightBuf) {
  struct Case {
    std::string text;  // the buffer's Len bytes; one more byte 'X' follows
    int want;
  } cases[] = {
      {std::string("ab  \0", 5), 2},
      {"    ", 0},
      {"abc", 3},
      {std::string("a\0b \0", 5), 3},
      {"", 0},
  };
  for (const auto& c : cases) {
    std::string buf = c.text + "X";
    int32_t len = static_cast<int32_t>(c.text.size());
    EXPECT_EQ(TrimRightBufA(buf.data(), len), c.want) << c.text;
    if (c.want < len) {
      EXPECT_EQ(buf[static_cast<size_t>(c.want)], '\0') << c.text;
    }
    EXPECT_EQ(buf[static_cast<size_t>(len)], 'X') << c.text;  // never written at Buf[Len]

    std::u16string wbuf(c.text.begin(), c.text.end());
    wbuf += u'X';
    EXPECT_EQ(TrimRightBufW(wbuf.data(), len), c.want) << c.text;
    if (c.want < len) {
      EXPECT_EQ(wbuf[static_cast<size_t>(c.want)], u'\0') << c.text;
    }
    EXPECT_EQ(wbuf[static_cast<size_t>(len)], u'X') << c.text;
  }
}

TEST(MemUtilsTrim, TrimRightStr) {
  std::string s = "junk";
  TrimRightStrA(s, "    ", 4);
  EXPECT_EQ(s, "");  // assigned also when nothing is left
  TrimRightStrA(s, "ab \0cd", -1);
  EXPECT_EQ(s, "ab");
  TrimRightStrA(s, "ab \0cd ", 7);
  EXPECT_EQ(s, std::string("ab \0cd", 6));
  TrimRightStrA(s, nullptr, 3);
  EXPECT_EQ(s, "");

  std::u16string w = u"junk";
  TrimRightStrW(w, u"x y  ", -1);
  EXPECT_EQ(w, u"x y");
  TrimRightStrW(w, u"  \0", 3);
  EXPECT_EQ(w, u"");
  EXPECT_EQ(StrLenW(u"abc"), 3);
  EXPECT_EQ(StrLenW(nullptr), 0);
}

TEST(MemUtilsMemory, CopyBufferOverlaps) {
  char buf[] = "abcdefgh";
  CopyBuffer(buf, buf + 2, 5);
  EXPECT_STREQ(buf, "ababcdeh");
  char buf2[] = "abcdefgh";
  CopyBuffer(buf2 + 2, buf2, 5);
  EXPECT_STREQ(buf2, "cdefgfgh");
  CopyBuffer(nullptr, nullptr, 0);  // nothing to move
}

TEST(MemUtilsHex, BinToHexAndBack) {
  const uint8_t bytes[] = {0x00, 0x1F, 0xA0, 0xFF};
  char text[9] = {};
  BinToHexA(bytes, text, 4);
  EXPECT_STREQ(text, "001FA0FF");
  char16_t wtext[9] = {};
  BinToHexW(bytes, wtext, 4);
  EXPECT_EQ(std::u16string(wtext), u"001FA0FF");

  struct Case {
    const char* text;
    int count;
    std::vector<uint8_t> want;
  } cases[] = {
      {"0A1G", 2, {0x0A, 0x10}},  // G lies inside '0'..'f' and counts as 0
      {"0A:Z!", 2, {0x0A, 0x00}},
      {"0Ag1", 2, {0x0A}},  // g lies above 'f'
      {"001fa0FF", 4, {0x00, 0x1F, 0xA0, 0xFF}},
      {"001fa0FF", 2, {0x00, 0x1F}},
      {"0A", 4, {0x0A}},  // the zero character ends the text
      {"/0", 1, {}},      // '/' lies below '0'
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> out(8, 0xEE);
    int n = HexToBinA(c.text, out.data(), c.count);
    ASSERT_EQ(n, static_cast<int>(c.want.size())) << c.text;
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + n), c.want) << c.text;
    EXPECT_EQ(out[static_cast<size_t>(n)], 0xEE) << c.text;  // nothing beyond the count
    std::u16string w(c.text, c.text + std::strlen(c.text));
    EXPECT_EQ(HexToBinW(w.c_str(), out.data(), c.count), n) << c.text;
  }
  // The pair's second character is not read once the first ends the text.
  const std::array<char, 3> shortText = {'0', 'A', '\0'};
  uint8_t out[4];
  EXPECT_EQ(HexToBinA(shortText.data(), out, 4), 1);
  // A UTF-16 character whose low byte is a digit is no digit.
  EXPECT_EQ(HexToBinW(u"\u01300A", out, 2), 0);
  // Decoding into the text's own buffer.
  char inPlace[] = "4142";
  EXPECT_EQ(HexToBinA(inPlace, inPlace, 2), 2);
  EXPECT_EQ(std::string(inPlace, 2), "AB");
}

TEST(MemUtilsCompare, LocaleComparisonOfUTF16) {
  EXPECT_EQ(CompareStrW(u"a", u"B"), -1);  // locale order, not code units
  EXPECT_EQ(CompareStrW(u"B", u"a"), 1);
  EXPECT_EQ(CompareStrW(u"abc", u"abc"), 0);
  EXPECT_NE(CompareStrW(u"a", u"A"), 0);
  EXPECT_EQ(CompareStrIW(u"a", u"A"), 0);
  EXPECT_EQ(CompareStrIW(u"\u00E9t\u00E9", u"\u00C9T\u00C9"), 0);
  EXPECT_EQ(CompareStrW(nullptr, u""), 0);
  EXPECT_EQ(CompareStrW(nullptr, u"a"), -1);
  EXPECT_EQ(CompareTextW(u"abcX", u"abcY", 3), 0);
  EXPECT_EQ(CompareTextW(u"abcX", u"abcY", 4), -1);
  EXPECT_EQ(CompareTextIW(u"ABCx", u"abcy", 3), 0);
  EXPECT_EQ(CompareTextW(u"a", u"b", 0), 0);
}

TEST(MemUtilsDates, TimeStampsAndEncoding) {
  EXPECT_EQ(TimeStampToDateTime({43200000, 693594}), 0.5);
  EXPECT_EQ(TimeStampToDateTime({43200000, 693593}), -1.5);
  EXPECT_EQ(TimeStampToDateTime({0, 1}), -693593.0);
  struct Bad {
    TTimeStamp ts;
    const char* message;
  } bad[] = {{{5, 0}, "'0.5' is not a valid timestamp"},
             {{-1, 693594}, "'693594.-1' is not a valid timestamp"}};
  for (const auto& b : bad) {
    try {
      TimeStampToDateTime(b.ts);
      ADD_FAILURE() << b.message;
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.Message, b.message);
    }
  }
  TDateTime v;
  EXPECT_TRUE(TryEncodeDateTime(1899, 12, 29, 12, 0, 0, 0, v));
  EXPECT_EQ(v, -1.5);
  EXPECT_TRUE(TryEncodeDateTime(2024, 2, 29, 6, 0, 0, 0, v));
  EXPECT_EQ(v, 45351.25);
  EXPECT_FALSE(TryEncodeDateTime(2023, 2, 29, 0, 0, 0, 0, v));
  EXPECT_FALSE(TryEncodeDateTime(2024, 2, 28, 24, 0, 0, 0, v));
  EXPECT_EQ(EncodeDateTime(1, 1, 1, 0, 0, 0, 0), -693593.0);
  try {
    EncodeDateTime(2024, 1, 1, 0, 0, 60, 0);
    FAIL() << "no exception";
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message, "Invalid argument to date encode");
  }
}

TEST(MemUtilsVariants, GetVarArrayData) {
  Variant arr = VarArrayCreate({0, 2}, varByte);
  TVarArray* a = GetVarArrayData(arr);
  ASSERT_NE(a, nullptr);
  a->MutableBytes()[1] = 7;  // written in place
  EXPECT_EQ(VarArrayBytes(arr)[1], 7);

  Variant refToVariant = Variant::FromRef(varVariant, &arr);
  EXPECT_EQ(GetVarArrayData(static_cast<const Variant&>(refToVariant))->ElementCount(), 3u);
  Variant refToArray = Variant::FromRef(varArray | varByte, &arr);
  EXPECT_EQ(GetVarArrayData(static_cast<const Variant&>(refToArray))->Bytes()[1], 7);

  Variant scalar = int32_t{5};
  try {
    GetVarArrayData(scalar);
    FAIL() << "no exception";
  } catch (const EVariantError& e) {
    EXPECT_EQ(e.Code, VAR_INVALIDARG);
  }
  Variant text = "abc";
  EXPECT_THROW(GetVarArrayData(static_cast<const Variant&>(text)), EVariantError);
}

}  // namespace
}  // namespace travo

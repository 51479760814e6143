#include "platform/CodePages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "platform/Exceptions.h"
#include "platform/Unicode.h"

namespace travo {
namespace {

// Every code page a DBF language driver names.
const uint32_t kDriverCodePages[] = {437,  620,  737,  850,  852,   857,   860,   861,   863,
                                     865,  866,  874,  895,  932,   936,   949,   950,   1250,
                                     1251, 1252, 1253, 1254, 1255, 1256,  1257,  10000, 10006,
                                     10007, 10029};

struct BytePair {
  uint8_t byte;
  char16_t ch;
};

struct SingleByteCase {
  uint32_t codePage;
  std::vector<BytePair> pairs;
};

// Known single-byte mappings of the Windows tables (the platform's own, where ICU's IBM tables
// differ: 0xE6 in the 437 family is MICRO SIGN, 0xAA in 852 is NOT SIGN).
const SingleByteCase kSingleByteTables[] = {
    {437, {{0x80, 0x00C7}, {0x9C, 0x00A3}, {0xA4, 0x00F1}, {0xC8, 0x255A}, {0xE6, 0x00B5},
           {0xFD, 0x00B2}}},
    {737, {{0x80, 0x0391}, {0x9C, 0x03B5}, {0xA4, 0x03BD}, {0xC8, 0x255A}, {0xE6, 0x03CC},
           {0xFD, 0x00B2}}},
    {850, {{0x80, 0x00C7}, {0x9C, 0x00A3}, {0xA4, 0x00F1}, {0xC8, 0x255A}, {0xE6, 0x00B5},
           {0xFD, 0x00B2}}},
    {852, {{0x80, 0x00C7}, {0x9C, 0x0165}, {0xA4, 0x0104}, {0xAA, 0x00AC}, {0xC8, 0x255A},
           {0xE6, 0x0160}, {0xFD, 0x0159}}},
    {857, {{0x80, 0x00C7}, {0x9C, 0x00A3}, {0xA4, 0x00F1}, {0xC8, 0x255A}, {0xE6, 0x00B5},
           {0xFD, 0x00B2}}},
    {860, {{0x80, 0x00C7}, {0x9C, 0x00A3}, {0xA4, 0x00F1}, {0xC8, 0x255A}, {0xE6, 0x00B5},
           {0xFD, 0x00B2}}},
    {861, {{0x80, 0x00C7}, {0x9C, 0x00A3}, {0xA4, 0x00C1}, {0xC8, 0x255A}, {0xE6, 0x00B5},
           {0xFD, 0x00B2}}},
    {863, {{0x80, 0x00C7}, {0x9C, 0x00A3}, {0xA4, 0x00A8}, {0xC8, 0x255A}, {0xE6, 0x00B5},
           {0xFD, 0x00B2}}},
    {865, {{0x80, 0x00C7}, {0x9C, 0x00A3}, {0xA4, 0x00F1}, {0xC8, 0x255A}, {0xE6, 0x00B5},
           {0xFD, 0x00B2}}},
    {866, {{0x80, 0x0410}, {0x9C, 0x042C}, {0xA4, 0x0434}, {0xC8, 0x255A}, {0xE6, 0x0446},
           {0xFD, 0x00A4}}},
    {874, {{0x80, 0x20AC}, {0xA4, 0x0E04}, {0xC8, 0x0E28}, {0xE6, 0x0E46}}},
    {1250, {{0x80, 0x20AC}, {0x9C, 0x015B}, {0xA4, 0x00A4}, {0xC8, 0x010C}, {0xE6, 0x0107},
            {0xFD, 0x00FD}}},
    {1251, {{0x80, 0x0402}, {0x9C, 0x045A}, {0xA4, 0x00A4}, {0xC8, 0x0418}, {0xE6, 0x0436},
            {0xFD, 0x044D}}},
    {1252, {{0x80, 0x20AC}, {0x9C, 0x0153}, {0xA4, 0x00A4}, {0xC8, 0x00C8}, {0xE6, 0x00E6},
            {0xFD, 0x00FD}}},
    {1253, {{0x80, 0x20AC}, {0xA4, 0x00A4}, {0xC8, 0x0398}, {0xE6, 0x03B6}, {0xFD, 0x03CD}}},
    {1254, {{0x80, 0x20AC}, {0x9C, 0x0153}, {0xA4, 0x00A4}, {0xC8, 0x00C8}, {0xE6, 0x00E6},
            {0xFD, 0x0131}}},
    {1255, {{0x80, 0x20AC}, {0xA4, 0x20AA}, {0xC8, 0x05B8}, {0xE6, 0x05D6}, {0xFD, 0x200E}}},
    {1256, {{0x80, 0x20AC}, {0x9C, 0x0153}, {0xA4, 0x00A4}, {0xC8, 0x0628}, {0xE6, 0x0648},
            {0xFD, 0x200E}}},
    {1257, {{0x80, 0x20AC}, {0xA4, 0x00A4}, {0xC8, 0x010C}, {0xE6, 0x0119}, {0xFD, 0x017C}}},
    {10000, {{0x80, 0x00C4}, {0x9C, 0x00FA}, {0xA4, 0x00A7}, {0xC8, 0x00BB}, {0xE6, 0x00CA},
             {0xFD, 0x02DD}}},
    {10006, {{0x80, 0x00C4}, {0x9C, 0x20AC}, {0xA4, 0x039B}, {0xC8, 0x00BB}, {0xE6, 0x03C6},
             {0xFD, 0x0390}}},
    {10007, {{0x80, 0x0410}, {0x9C, 0x042C}, {0xA4, 0x00A7}, {0xC8, 0x00BB}, {0xE6, 0x0436},
             {0xFD, 0x044D}}},
    {10029, {{0x80, 0x00C4}, {0x9C, 0x00FA}, {0xA4, 0x00A7}, {0xC8, 0x00BB}, {0xE6, 0x015B},
             {0xFD, 0x017C}}},
    // Mazovia: code page 437 with Polish letters.
    {620, {{0x86, 0x0105}, {0x8D, 0x0107}, {0x8F, 0x0104}, {0x92, 0x0142}, {0x98, 0x015A},
           {0x9C, 0x0141}, {0x9E, 0x015B}, {0xA0, 0x0179}, {0xA1, 0x017B}, {0xA4, 0x0144},
           {0xA7, 0x017C}, {0x80, 0x00C7}, {0xB0, 0x2591}, {0xE1, 0x00DF}}},
    // Kamenicky: code page 437 with Czech and Slovak letters.
    {895, {{0x80, 0x010C}, {0x83, 0x010F}, {0x87, 0x010D}, {0x88, 0x011B}, {0x91, 0x017E},
           {0x96, 0x016F}, {0x9B, 0x0160}, {0x9E, 0x0158}, {0xA4, 0x0148}, {0xA9, 0x0159},
           {0xAD, 0x00A7}, {0xAF, 0x00BB}, {0xC8, 0x255A}, {0xE6, 0x00B5}}},
};

TEST(CodePages, KnownSingleByteMappingsBothWays) {
  for (const auto& table : kSingleByteTables) {
    SCOPED_TRACE(table.codePage);
    const CodePageConverter& cp = GetCodePage(table.codePage);
    EXPECT_TRUE(cp.IsSingleByte());
    for (const auto& pair : table.pairs) {
      uint8_t in[1] = {pair.byte};
      EXPECT_EQ(cp.ToUTF16(in), std::u16string(1, pair.ch)) << std::hex << int(pair.byte);
      char16_t ch = pair.ch;
      EXPECT_EQ(cp.FromUTF16(std::u16string_view(&ch, 1)), TBytes{pair.byte})
          << std::hex << int(pair.byte);
    }
  }
}

TEST(CodePages, AsciiHalfIsIdentityInEveryDriverCodePage) {
  // ICU's IBM DOS tables rotate 0x1A, 0x1C and 0x7F; the platform's do not.
  for (uint32_t number : kDriverCodePages) {
    SCOPED_TRACE(number);
    const CodePageConverter& cp = GetCodePage(number);
    TBytes ascii(128);
    std::u16string wide(128, u'\0');
    for (int b = 0; b < 128; ++b) {
      ascii[b] = static_cast<uint8_t>(b);
      wide[b] = static_cast<char16_t>(b);
    }
    EXPECT_EQ(cp.ToUTF16(ascii), wide);
    EXPECT_EQ(cp.FromUTF16(wide), ascii);
  }
}

struct DoubleByteCase {
  uint32_t codePage;
  TBytes bytes;
  std::u16string text;
};

TEST(CodePages, KnownDoubleByteMappingsBothWays) {
  const DoubleByteCase cases[] = {
      {932, {0x93, 0xFA, 0x96, 0x7B, 0x8C, 0xEA}, u"\u65E5\u672C\u8A9E"},  // 日本語
      {932, {0xB1, 0x41}, u"\uFF71A"},                                     // half-width katakana
      {932, {0x81, 0x40}, u"\u3000"},                                      // ideographic space
      {932, {0x80, 0xA0, 0xFD}, u"\u0080\uF8F0\uF8F1"},  // the platform's single-byte extras
      {936, {0xD6, 0xD0, 0xB9, 0xFA, 0xD5, 0x5A}, u"\u4E2D\u56FD\u8A9E"},  // 中国語
      {936, {0x80}, u"\u20AC"},
      {949, {0xC7, 0xD1, 0xB1, 0xB9, 0xE5, 0xDE}, u"\uD55C\uAD6D\u8A9E"},  // 한국語
      {950, {0xA4, 0xA4, 0xA4, 0xE5, 0xBB, 0x79}, u"\u4E2D\u6587\u8A9E"},  // 中文語
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.codePage);
    const CodePageConverter& cp = GetCodePage(c.codePage);
    EXPECT_FALSE(cp.IsSingleByte());
    EXPECT_EQ(cp.MaxCharSize(), 2);
    EXPECT_EQ(cp.ToUTF16(c.bytes), c.text);
    EXPECT_EQ(cp.FromUTF16(c.text), c.bytes);
    EXPECT_EQ(cp.ToUTF8(c.bytes), UTF16ToUTF8(c.text));
    EXPECT_EQ(cp.FromUTF8(UTF16ToUTF8(c.text)), c.bytes);
  }
  // Best-fit forms written for characters the table lacks.
  EXPECT_EQ(GetCodePage(932).FromUTF16(u"\u00A2\u00A3"), (TBytes{0x81, 0x91, 0x81, 0x92}));
}

TEST(CodePages, EveryDriverCodePageRoundTripsItsOwnText) {
  // Decode every byte (and every byte pair behind a lead byte), encode the text again and decode
  // it once more: the text must survive, and nothing may come out as invalid UTF-8.
  for (uint32_t number : kDriverCodePages) {
    SCOPED_TRACE(number);
    const CodePageConverter& cp = GetCodePage(number);
    TBytes all;
    for (int b = 0; b < 256; ++b) {
      if (!cp.IsLeadByte(static_cast<uint8_t>(b))) all.push_back(static_cast<uint8_t>(b));
    }
    for (int lead = 0x81; lead < 0x100; ++lead) {
      if (!cp.IsLeadByte(static_cast<uint8_t>(lead))) continue;
      for (int trail = 0x40; trail < 0xFF; ++trail) {
        all.push_back(static_cast<uint8_t>(lead));
        all.push_back(static_cast<uint8_t>(trail));
      }
    }
    std::u16string text = cp.ToUTF16(all);
    std::string utf8 = cp.ToUTF8(all);
    EXPECT_TRUE(IsValidUTF8(utf8));
    EXPECT_EQ(UTF8ToUTF16(utf8), text);
    // Appending keeps what the string held; each byte alone converts as it does in the run.
    std::string appended = "x";
    cp.AppendUTF8(all, appended);
    EXPECT_EQ(appended, "x" + utf8);
    if (!cp.IsSingleByte()) continue;
    std::string oneByOne;
    for (uint8_t byte : all) oneByOne += cp.ToUTF8(std::span<const uint8_t>(&byte, 1));
    EXPECT_EQ(oneByOne, utf8);
    // Characters without a mapping decoded to U+FFFD, which encodes as '?'.
    std::u16string again = cp.ToUTF16(cp.FromUTF16(text));
    ASSERT_EQ(again.size(), text.size());
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == 0xFFFD) {
        EXPECT_EQ(again[i], u'?');
      } else if (again[i] != text[i]) {
        ADD_FAILURE() << "unit " << i << ": U+" << std::hex << int(text[i]) << " came back as U+"
                      << int(again[i]);
        break;
      }
    }
  }
}

TEST(CodePages, LanguageTextRoundTripsThroughItsCodePages) {
  struct Case {
    std::vector<uint32_t> codePages;
    const char* text;
  } cases[] = {
      {{437, 850, 860, 861, 863, 865, 1252, 10000}, "\xC3\xA9t\xC3\xA9 \xC3\xBC"},  // été ü
      {{620, 852, 1250, 10029}, "Za\xC5\xBC\xC3\xB3\xC5\x82\xC4\x87 g\xC4\x99\xC5\x9Bl\xC4\x85"},
      {{895, 852, 1250},
       "P\xC5\x99\xC3\xADli\xC5\xA1 \xC5\xBEluou\xC4\x8Dk\xC3\xBD k\xC5\xAF\xC5\x88"},
      {{866, 1251, 10007}, "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},  // Привет
      {{737, 1253, 10006}, "\xCE\x9A\xCE\xB1\xCE\xBB\xCE\xB7\xCE\xBC\xCE\xAD\xCF\x81\xCE\xB1"},
      {{857, 1254}, "\xC4\x9F\xC4\xB1\xC5\x9F\xC4\xB0"},                        // ğışİ
      {{1255}, "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D"},                              // שלום
      {{1256}, "\xD8\xB3\xD9\x84\xD8\xA7\xD9\x85"},                              // سلام
      {{1257}, "\xC4\x81\xC4\x8D\xC4\x93\xC4\xA3\xC5\xAB"},                    // āčēģū
      {{874}, "\xE0\xB8\xAA\xE0\xB8\xA7\xE0\xB8\xB1\xE0\xB8\xAA\xE0\xB8\x94\xE0\xB8\xB5"},
      {{932}, "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xEF\xBD\xB1"},
      {{936}, "\xE4\xB8\xAD\xE6\x96\x87\xE7\xAE\x80\xE4\xBD\x93"},         // 中文简体
      {{949}, "\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4"},                          // 한국어
      {{950}, "\xE4\xB8\xAD\xE6\x96\x87\xE7\xB9\x81\xE9\xAB\x94"},         // 中文繁體
  };
  for (const auto& c : cases) {
    for (uint32_t number : c.codePages) {
      SCOPED_TRACE(number);
      const CodePageConverter& cp = GetCodePage(number);
      TBytes bytes = cp.FromUTF8(c.text);
      EXPECT_EQ(std::count(bytes.begin(), bytes.end(), uint8_t{'?'}), 0) << c.text;
      EXPECT_EQ(cp.ToUTF8(bytes), c.text);
    }
  }
}

TEST(CodePages, UndefinedAndTruncatedInputDecodesToReplacement) {
  // Bytes the tables leave undefined.
  EXPECT_EQ(GetCodePage(1253).ToUTF16(TBytes{'a', 0xD2, 'b'}), u"a\uFFFDb");
  EXPECT_EQ(GetCodePage(1255).ToUTF8(TBytes{0xD9}), "\xEF\xBF\xBD");
  const CodePageConverter& sjis = GetCodePage(932);
  // A lead byte at the end, and a lead byte before a byte that cannot follow it: the lead byte
  // becomes U+FFFD and the next byte is read on its own (never swallowed).
  EXPECT_EQ(sjis.ToUTF16(TBytes{'A', 0x93}), u"A\uFFFD");
  EXPECT_EQ(sjis.ToUTF16(TBytes{0x93, ' '}), u"\uFFFD ");
  // A well-formed pair without a character is one U+FFFD.
  EXPECT_EQ(sjis.ToUTF16(TBytes{0x85, 0x40, 'B'}), u"\uFFFDB");
  EXPECT_EQ(sjis.ToUTF16(TBytes{0x93, 0x0A, 'B'}), u"\uFFFD\nB");
  std::string utf8 = sjis.ToUTF8(TBytes{0x93, 0xFA, 0x93});
  EXPECT_EQ(utf8, "\xE6\x97\xA5\xEF\xBF\xBD");
  EXPECT_EQ(GetCodePage(936).ToUTF16(TBytes{0xD6}), u"\uFFFD");
}

TEST(CodePages, UnmappableCharactersBecomeTheDefaultCharacter) {
  const CodePageConverter& cp = GetCodePage(1252);
  // A character outside the page, a supplementary character (one '?', not two), lone surrogates.
  std::u16string text = u"a\u4E2Db\U0001F600c";
  text += char16_t(0xD800);
  text += u'd';
  text += char16_t(0xDC00);
  EXPECT_EQ(cp.FromUTF16(text), (TBytes{'a', '?', 'b', '?', 'c', '?', 'd', '?'}));
  // Ill-formed UTF-8 reads as U+FFFD, which 1252 cannot write either.
  EXPECT_EQ(cp.FromUTF8("x\xC3y\xE2\x82\xAC"), (TBytes{'x', '?', 'y', 0x80}));
  // Fallback mappings come close to the platform's best fit.
  EXPECT_EQ(GetCodePage(437).FromUTF16(u"\u03BC"), TBytes{0xE6});
}

TEST(CodePages, EncodeIntoKeepsWholeCharacters) {
  const CodePageConverter& sjis = GetCodePage(932);
  std::u16string text = u"A\u65E5\u672C";  // 1 + 2 + 2 bytes
  uint8_t buf[8] = {};
  size_t units = 0;
  EXPECT_EQ(sjis.EncodeInto(text, buf, 4, &units), 3u);
  EXPECT_EQ(units, 2u);
  EXPECT_EQ(buf[0], 'A');
  EXPECT_EQ(buf[1], 0x93);
  EXPECT_EQ(buf[2], 0xFA);
  EXPECT_EQ(buf[3], 0);  // the half character that did not fit is not written
  EXPECT_EQ(sjis.EncodeInto(std::string_view("A\xE6\x97\xA5"), buf, 2), 1u);
  EXPECT_EQ(sjis.ByteCount(text), 5u);

  TBytes bytes = sjis.FromUTF16(text);
  EXPECT_EQ(sjis.CutLength(bytes, 2), 1u);
  EXPECT_EQ(sjis.CutLength(bytes, 3), 3u);
  EXPECT_EQ(sjis.CutLength(bytes, 4), 3u);
  EXPECT_EQ(sjis.CutLength(bytes, 99), 5u);
  EXPECT_EQ(GetCodePage(1252).CutLength(bytes, 4), 4u);
}

TEST(CodePages, UnsupportedCodePagesAreRefusedByNumber) {
  EXPECT_EQ(FindCodePage(12345), nullptr);
  EXPECT_EQ(FindCodePage(65000), nullptr);  // UTF-7 is stateful, not a table code page
  try {
    GetCodePage(12345);
    FAIL() << "no error";
  } catch (const EEncodingError& e) {
    EXPECT_EQ(e.Message, "Code page 12345 is not supported");
  }
  EXPECT_NE(FindCodePage(28591), nullptr);  // ISO 8859-1 by its Windows number
  EXPECT_EQ(GetACP(), 1252u);
}

TEST(CodePages, CacheHandsOutOneObjectPerCodePageAcrossThreads) {
  // Code pages no other test asks for, so the threads race on creating them.
  const uint32_t numbers[] = {855, 869, 1258, 20866};
  std::vector<std::thread> threads;
  std::vector<const CodePageConverter*> seen(8 * 4);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 4; ++i) seen[t * 4 + i] = &GetCodePage(numbers[(i + t) % 4]);
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) {
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(seen[t * 4 + i], &GetCodePage(numbers[(i + t) % 4]));
    }
  }
}

TEST(CodePages, UTF8WithFallbackDecodesBadBytesAsTheAnsiCodePage) {
  auto run = [](std::string_view s) {
    return UTF8WithCodePageFallback(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  };
  EXPECT_EQ(run("caf\xC3\xA9"), "caf\xC3\xA9");               // valid UTF-8 stays
  EXPECT_EQ(run("caf\xE9"), "caf\xC3\xA9");                   // 1252 e-acute
  EXPECT_EQ(run("\x80 \xC3\xA9 \x81"), "\xE2\x82\xAC \xC3\xA9 \xC2\x81");
  EXPECT_EQ(run("\xEF\xBF\xBD"), "\xEF\xBF\xBD");  // a real U+FFFD is kept as it is
  EXPECT_TRUE(IsValidUTF8(run("\xF0\x9F\x98")));
}

}  // namespace
}  // namespace travo

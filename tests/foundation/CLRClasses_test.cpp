#include "foundation/CLRClasses.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <thread>

#include "platform/CodePages.h"
#include "platform/Unicode.h"

namespace travo {
namespace {

TEST(CLRClasses, ProcessWideEncodingsAndGetEncoding) {
  Encoding* unicode = Encoding::GetUnicode();
  Encoding* utf8 = Encoding::GetUTF8();
  EXPECT_EQ(Encoding::GetUTF8Encoding(), utf8);
  EXPECT_EQ(Encoding::GetEncoding(1200), unicode);
  EXPECT_EQ(Encoding::GetEncoding(1201), Encoding::GetBigEndianUnicode());
  EXPECT_EQ(Encoding::GetEncoding(20127), Encoding::GetASCII());
  EXPECT_EQ(Encoding::GetEncoding(65001), utf8);
  // The system ANSI code page (1252) gives the default encoding, an ANSIEncoding.
  Encoding* def = Encoding::GetDefault();
  EXPECT_EQ(Encoding::GetEncoding(GetACP()), def);
  EXPECT_NE(dynamic_cast<ANSIEncoding*>(def), nullptr);
  EXPECT_TRUE(def->IsSingleByte());
  EXPECT_TRUE(Encoding::GetASCII()->IsSingleByte());
  EXPECT_FALSE(unicode->IsSingleByte());
  EXPECT_FALSE(utf8->IsSingleByte());

  // Other code pages: one cached object each.
  Encoding* cp866 = Encoding::GetEncoding(866);
  EXPECT_EQ(Encoding::GetEncoding(866), cp866);
  auto* typed = dynamic_cast<CodePageEncoding*>(cp866);
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(typed->CodePage(), 866u);
  EXPECT_TRUE(cp866->IsSingleByte());
  EXPECT_FALSE(Encoding::GetEncoding(932)->IsSingleByte());
  EXPECT_EQ(Encoding::GetEncoding(932)->GetMaxByteCount(10), 20);
}

TEST(CLRClasses, GetEncodingIsSafeFromManyThreads) {
  const uint32_t numbers[] = {737, 857, 861, 10006};
  std::array<std::array<Encoding*, 4>, 8> seen{};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 4; ++i) seen[t][i] = Encoding::GetEncoding(numbers[(i + t) % 4]);
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) {
    for (int i = 0; i < 4; ++i) EXPECT_EQ(seen[t][i], Encoding::GetEncoding(numbers[(i + t) % 4]));
  }
}

TEST(CLRClasses, UnicodeEncodingsByteOrder) {
  Encoding* le = Encoding::GetUnicode();
  Encoding* be = Encoding::GetBigEndianUnicode();
  EXPECT_EQ(le->GetBytes(u"AB"), (TBytes{0x41, 0x00, 0x42, 0x00}));
  EXPECT_EQ(be->GetBytes(u"AB"), (TBytes{0x00, 0x41, 0x00, 0x42}));
  EXPECT_EQ(le->GetBytes("AB"), (TBytes{0x41, 0x00, 0x42, 0x00}));  // program string, as UTF-16
  EXPECT_EQ(be->GetBytes("\xE2\x82\xAC"), (TBytes{0x20, 0xAC}));
  // An odd last byte is ignored.
  EXPECT_EQ(le->GetWideString(TBytes{0x41, 0x00, 0x42}), u"A");
  EXPECT_EQ(be->GetWideString(TBytes{0x00, 0x41, 0x00, 0x42}, 2, 2), u"B");
  EXPECT_EQ(be->GetString(TBytes{0x00, 0x41, 0x20, 0xAC}), "A\xE2\x82\xAC");
  // Writing into an existing array leaves the bytes before ByteIndex alone.
  TBytes four = {0xEE, 0xEE, 0xEE, 0xEE};
  EXPECT_EQ(be->GetBytes(u"B", 1, 1, four, 2), 2);
  EXPECT_EQ(four, (TBytes{0xEE, 0xEE, 0x00, 0x42}));
  EXPECT_EQ(le->GetBytes(u"B", 1, 0, four, 0), 0);
  EXPECT_EQ(le->GetBytes(u"B", 1, -3, four, 0), 0);  // nothing written, nothing claimed
  EXPECT_EQ(le->GetWideString(four, 0, 0), u"");
  EXPECT_EQ(le->GetMaxByteCount(5), 10);
  EXPECT_EQ(le->GetMaxCharCount(5), 2);
  // A pair that does not fit is not split, and a lone surrogate reaches UTF-8 as U+FFFD.
  TBytes pair = le->GetBytes(u"a\U0001F600");
  EXPECT_EQ(le->CutLength(pair, 4), 2u);
  EXPECT_EQ(le->CutLength(pair, 6), 6u);
  EXPECT_EQ(le->GetString(pair, 0, 4), "a\xEF\xBF\xBD");
}

TEST(CLRClasses, UnicodeRangeOutsideTheArrayIsCaught) {
  Encoding* le = Encoding::GetUnicode();
  TBytes two = {0x41, 0x00};
  EXPECT_THROW(le->GetWideString(two, 1, 4), EAssertionFailed);
  EXPECT_THROW(le->GetBytes(u"ABC", 1, 3, two, 0), EAssertionFailed);  // 6 bytes into 2
  EXPECT_THROW(le->GetBytes(u"ABC", 2, 3, two, 0), EAssertionFailed);  // beyond the text
}

TEST(CLRClasses, UTF8Encoding) {
  Encoding* utf8 = Encoding::GetUTF8();
  // Program strings are passed as they are, even when not valid UTF-8.
  EXPECT_EQ(utf8->GetBytes("a\xFF" "b"), (TBytes{'a', 0xFF, 'b'}));
  EXPECT_EQ(utf8->GetString(TBytes{'a', 'b'}, 0, 0), "");
  EXPECT_EQ(utf8->GetString(TBytes{'x', 0xC3, 0xA9, 'y'}, 1, 2), "\xC3\xA9");
  // Text leaving the encoding is valid UTF-8: ill-formed bytes become U+FFFD.
  EXPECT_EQ(utf8->GetString(TBytes{'a', 0xFF, 'b'}), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(utf8->GetWideString(TBytes{'a', 0xC3}), u"a\uFFFD");
  EXPECT_EQ(utf8->GetBytes(u"\u20AC"), (TBytes{0xE2, 0x82, 0xAC}));
  EXPECT_EQ(utf8->GetMaxByteCount(4), 12);
  EXPECT_EQ(utf8->GetMaxCharCount(4), 4);

  // Operation 4: a 3-byte character with room for 2 raises and writes nothing.
  TBytes room = {0, 0, 0, 0};
  try {
    utf8->GetBytes(u"x\u20AC", 2, 1, room, 2);
    FAIL() << "no error";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message, "Invalid buffer length");
  }
  EXPECT_EQ(room, (TBytes{0, 0, 0, 0}));
  EXPECT_EQ(utf8->GetBytes(u"x\u20AC", 2, 1, room, 1), 3);
  EXPECT_EQ(room, (TBytes{0, 0xE2, 0x82, 0xAC}));
  // Index below 1 counts as 1; the count is cut to the units present.
  EXPECT_EQ(utf8->GetBytes(u"ab", -5, 99, room, 0), 2);
  EXPECT_EQ(room[0], 'a');
  EXPECT_EQ(room[1], 'b');

  // Operation 2 copies bytes, but never half a character.
  TBytes out(8, 0);
  EXPECT_EQ(utf8->GetBytes("ab\xE2\x82\xAC" "c", 1, 4, out, 0), 2);
  EXPECT_EQ(utf8->GetBytes("ab\xE2\x82\xAC" "c", 2, 4, out, 0), 4);
  EXPECT_EQ(std::memcmp(out.data(), "b\xE2\x82\xAC", 4), 0);
  EXPECT_EQ(utf8->GetBytes("abc", 1, 0, out, 0), 0);
  EXPECT_EQ(utf8->GetBytes("abc", 1, -1, out, 0), 0);
  EXPECT_THROW(utf8->GetBytes("abc", 1, 3, out, 7), EAssertionFailed);
  EXPECT_THROW(utf8->GetString(out, 6, 4), EAssertionFailed);
  TBytes text = utf8->GetBytes("ab\xE2\x82\xAC");
  EXPECT_EQ(utf8->CutLength(text, 4), 2u);
}

TEST(CLRClasses, AnsiEncodingConvertsThroughCodePage1252) {
  Encoding* ansi = Encoding::GetDefault();
  EXPECT_EQ(ansi->GetBytes("caf\xC3\xA9 \xE2\x82\xAC"), (TBytes{'c', 'a', 'f', 0xE9, ' ', 0x80}));
  EXPECT_EQ(ansi->GetBytes(u"\u4E2D!"), (TBytes{'?', '!'}));  // the default character
  EXPECT_EQ(ansi->GetString(TBytes{0x80, 0xE9}), "\xE2\x82\xAC\xC3\xA9");
  EXPECT_EQ(ansi->GetWideString(TBytes{'x', 0x80, 0xE9}, 1, 2), u"\u20AC\u00E9");
  // ASCIIEncoding converts exactly like it.
  EXPECT_EQ(Encoding::GetASCII()->GetString(TBytes{0x80}), "\xE2\x82\xAC");

  // Writing into an existing array: what does not fit is dropped.
  TBytes three = {0, 0, 0};
  EXPECT_EQ(ansi->GetBytes("\xC3\xA9t\xC3\xA9!", 1, 4, three, 1), 2);
  EXPECT_EQ(three, (TBytes{0, 0xE9, 't'}));
  EXPECT_EQ(ansi->GetBytes(u"xy", 2, 1, three, 0), 1);
  EXPECT_EQ(three[0], 'y');
  EXPECT_EQ(ansi->GetBytes("xy", 1, 0, three, 0), 0);

  // Bad ranges are encoding errors, raised before anything is written.
  TBytes empty;
  EXPECT_THROW(ansi->GetBytes("x", 1, 1, empty, 0), EEncodingError);
  EXPECT_THROW(ansi->GetBytes("x", 1, 1, three, 3), EEncodingError);
  EXPECT_THROW(ansi->GetBytes("x", 1, 1, three, -1), EEncodingError);
  EXPECT_THROW(ansi->GetBytes("x", 0, 1, three, 0), EEncodingError);
  EXPECT_THROW(ansi->GetBytes("x", 1, 2, three, 0), EEncodingError);
  EXPECT_THROW(ansi->GetString(three, 3, 1), EEncodingError);
  EXPECT_THROW(ansi->GetString(three, -1, 1), EEncodingError);
  EXPECT_THROW(ansi->GetString(three, 1, 5), EEncodingError);
  EXPECT_EQ(ansi->GetString(three, 7, 0), "");
}

TEST(CLRClasses, CodePageEncoding) {
  Encoding* cp866 = Encoding::GetEncoding(866);
  EXPECT_EQ(cp866->GetBytes(u"\u041F\u0440\u0438"), (TBytes{0x8F, 0xE0, 0xA8}));  // При
  EXPECT_EQ(cp866->GetString(TBytes{0x8F, 0xE0, 0xA8}), "\xD0\x9F\xD1\x80\xD0\xB8");
  EXPECT_EQ(cp866->GetBytes(u""), TBytes());
  EXPECT_EQ(cp866->GetWideString(TBytes{0x80}, 0, 0), u"");

  Encoding* sjis = Encoding::GetEncoding(932);
  TBytes room(3, 0);
  EXPECT_EQ(sjis->GetBytes(u"A\u65E5", 1, 2, room, 0), 3);
  EXPECT_EQ(room, (TBytes{'A', 0x93, 0xFA}));
  // Too little room is an error naming the code page; nothing is written.
  TBytes small(2, 0);
  try {
    sjis->GetBytes(u"A\u65E5", 1, 2, small, 0);
    FAIL() << "no error";
  } catch (const EEncodingError& e) {
    EXPECT_NE(e.Message.find("932"), std::string::npos) << e.Message;
  }
  EXPECT_EQ(small, (TBytes{0, 0}));
  EXPECT_EQ(sjis->CutLength(room, 2), 1u);

  // A code page the platform cannot convert: the object exists, conversions fail clearly.
  Encoding* none = Encoding::GetEncoding(12345);
  EXPECT_FALSE(none->IsSingleByte());
  try {
    none->GetString(TBytes{'a'});
    FAIL() << "no error";
  } catch (const EEncodingError& e) {
    EXPECT_EQ(e.Message, "Code page 12345 is not supported");
  }
}

TEST(CLRClasses, ConvertBetweenEncodings) {
  Encoding* cp437 = Encoding::GetEncoding(437);
  Encoding* utf8 = Encoding::GetUTF8();
  EXPECT_EQ(Encoding::Convert(cp437, utf8, TBytes{'a', 0x82, 0xE6}),
            (TBytes{'a', 0xC3, 0xA9, 0xC2, 0xB5}));
  EXPECT_EQ(Encoding::Convert(utf8, Encoding::GetEncoding(1251), TBytes{0xD0, 0x96}, 0, 2),
            TBytes{0xC6});
  // The same object on both sides copies the bytes without decoding them, clamped to the array.
  TBytes raw = {0xFF, 0xFE, 0x00, 0x81};
  EXPECT_EQ(Encoding::Convert(utf8, utf8, raw), raw);
  EXPECT_EQ(Encoding::Convert(utf8, utf8, raw, 2, 10), (TBytes{0x00, 0x81}));
  EXPECT_EQ(Encoding::Convert(utf8, utf8, raw, -2, 3), TBytes{0xFF});
  EXPECT_EQ(utf8->BytesToString(TBytes{'o', 'k'}), "ok");
  EXPECT_EQ(cp437->BytesRangeToString(TBytes{'o', 0x81, 'k'}, 1, 1), "\xC3\xBC");
}

TEST(CLRClasses, MarshalAndBuffer) {
  void* p = Marshal::AllocBuffer(8);
  std::memset(p, 0, 8);
  Marshal::WriteInt32(p, 1, 0x11223344);  // unaligned, little-endian
  const uint8_t* b = static_cast<const uint8_t*>(p);
  EXPECT_EQ(b[1], 0x44);
  EXPECT_EQ(b[4], 0x11);
  p = Marshal::ReallocBuffer(p, 64);
  EXPECT_EQ(static_cast<const uint8_t*>(p)[2], 0x33);  // content kept
  uint8_t out[4] = {};
  Marshal::CopyFromPtr(p, 1, out, 4);
  EXPECT_EQ(out[0], 0x44);
  Marshal::CopyFromPtr(p, 0, out, 0);
  Marshal::CopyToPtr(out, p, 10, 2);
  EXPECT_EQ(static_cast<const uint8_t*>(p)[10], 0x44);
  Marshal::FreeBuffer(p);

  // Overlapping copies behave as if through a temporary; offsets count bytes in every array kind.
  TBytes bytes = {1, 2, 3, 4, 5, 6};
  Buffer::BlockCopy(bytes, 0, bytes, 2, 4);
  EXPECT_EQ(bytes, (TBytes{1, 2, 1, 2, 3, 4}));
  std::vector<uint32_t> words = {0, 0};
  Buffer::BlockCopy(bytes, 0, words, 4, 4);
  EXPECT_EQ(words[1], 0x02010201u);
  std::array<uint64_t, 1> fixed{};
  Buffer::BlockCopy(words, 4, fixed, 0, 4);
  EXPECT_EQ(fixed[0], 0x02010201u);
  Buffer::BlockCopy(bytes, 0, words, 0, -1);  // nothing
  EXPECT_THROW(Buffer::BlockCopy(bytes, 4, words, 0, 4), EAssertionFailed);
  EXPECT_THROW(Buffer::BlockCopy(bytes, 0, words, 6, 4), EAssertionFailed);
}

TEST(CLRClasses, AnsiStringBuilderGrowth) {
  AnsiStringBuilder sb(0);
  EXPECT_EQ(sb.ToString(), "");
  sb.Append("x");
  EXPECT_EQ(sb.Capacity(), 1);
  sb.Append("yz");
  EXPECT_EQ(sb.Capacity(), 3);  // 2 + 1 + 0
  EXPECT_EQ(sb.ToString(), "xyz");
  sb.Append("");
  EXPECT_EQ(sb.Capacity(), 3);
  sb.Append('!');  // full: 3 div 2 + 3 + 1
  EXPECT_EQ(sb.Capacity(), 5);
  EXPECT_EQ(sb.ToString(), "xyz!");
  sb.SetLength(2);  // cut trailing text
  EXPECT_EQ(sb.ToString(), "xy");
  EXPECT_EQ(sb.Length(), 2);
  sb.SetLength(4);  // the old characters are still there; 5 - 2 < 4: 5 div 2 + 4 + 2
  EXPECT_EQ(sb.ToString(), "xyz!");
  EXPECT_EQ(sb.Capacity(), 8);
  sb.SetLength(10);  // 8 - 4 < 10: 8 div 2 + 10 + 4
  EXPECT_EQ(sb.Capacity(), 18);
  EXPECT_EQ(sb.ToString(), std::string("xyz!\0\0\0\0\0\0", 10));  // new room is zero-filled
  sb.SetLength(0);
  EXPECT_EQ(sb.ToString(), "");
  AnsiStringBuilder big(4);
  for (int i = 0; i < 1000; ++i) big.Append('a');
  EXPECT_EQ(big.ToString(), std::string(1000, 'a'));
}

}  // namespace
}  // namespace travo

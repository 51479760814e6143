#include "foundation/CRFunctions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "platform/Exceptions.h"

namespace travo {
namespace {

// A packed decimal of a text such as "-12.340": every written digit counts toward the precision.
TBcd MakeBcd(std::string_view text) {
  TBcd b;
  bool negative = !text.empty() && text[0] == '-';
  if (negative) text.remove_prefix(1);
  int n = 0, places = 0;
  bool point = false;
  for (char c : text) {
    if (c == '.') {
      point = true;
      continue;
    }
    b.SetDigit(n++, c - '0');
    if (point) ++places;
  }
  b.Precision = static_cast<uint8_t>(n);
  b.SignSpecialPlaces = static_cast<uint8_t>((negative ? 0x80 : 0) | places);
  return b;
}

// The digits of a packed decimal with its point, e.g. "-012.340"; every nibble beyond the
// precision must be zero.
std::string BcdText(const TBcd& b) {
  std::string out = b.IsNegative() ? "-" : "";
  for (int i = 0; i < b.Precision; ++i) {
    if (i == b.Precision - b.Places()) out += '.';
    out += static_cast<char>('0' + b.Digit(i));
  }
  for (int i = b.Precision; i < 64; ++i)
    if (b.Digit(i) != 0) out += "!";  // a stray digit
  if (b.SignSpecialPlaces & 0x40) out += "(special)";
  return out;
}

TEST(CRFunctionsNumbers, Power10) {
  EXPECT_EQ(Power10(0), 1.0);
  EXPECT_EQ(Power10(18), 1e18);
  EXPECT_EQ(Power10(19), 1e19);
  EXPECT_EQ(Power10(36), 1e36);
  EXPECT_DOUBLE_EQ(Power10(300), 1e300);
  EXPECT_TRUE(std::isinf(Power10(400)));
  EXPECT_TRUE(std::isinf(Power10(4000000000u)));  // stops at infinity instead of looping on
}

TEST(CRFunctionsNumbers, BcdDigitCounts) {
  struct Case {
    const char* text;
    int significant, scale;
    bool fractionZero;
  } cases[] = {
      {"1200", 2, 0, true},     {"0.0500", 1, 2, false}, {"00.000", 0, 0, true},
      {"12.340", 4, 2, false},  {"123.4", 4, 1, false},  {"12.000", 2, 0, true},
      {"-0.001", 1, 3, false},  {"9", 1, 0, true},
  };
  for (const auto& c : cases) {
    TBcd b = MakeBcd(c.text);
    EXPECT_EQ(BcdSignificantDigits(b), c.significant) << c.text;
    EXPECT_EQ(BcdScale(b), c.scale) << c.text;
    EXPECT_EQ(BcdFractionIsZero(b), c.fractionZero) << c.text;
  }
  TBcd bad = MakeBcd("123");
  bad.SignSpecialPlaces = 5;  // places above the precision
  EXPECT_EQ(BcdScale(bad), 0);
}

TEST(CRFunctionsNumbers, NormalizeBcd) {
  struct Case {
    const char* in;
    int precision, places;
    const char* want;
    bool exact;
  } cases[] = {
      {"12.34", 6, 3, "012.340", true},
      {"12.34", 4, 1, "012.3", false},  // the 4 is cut, not rounded
      {"123.4", 3, 1, "23.4", false},
      {"0012", 2, 0, "12", true},
      {"1200", 2, 0, "00", false},
      {"-0.05", 5, 3, "-00.050", true},
      {"-12.34", 4, 2, "-12.34", true},
      {"99.99", 4, 0, "0099", false},
      {"0.5", 0, 0, "", false},
      {"12.34", 64, 62, "12.34000000000000000000000000000000000000000000000000000000000000", true},
      {"12.34", 64, 63, "2.340000000000000000000000000000000000000000000000000000000000000", false},
  };
  for (const auto& c : cases) {
    TBcd out = MakeBcd("7777");
    bool exact = NormalizeBcd(MakeBcd(c.in), out, c.precision, c.places);
    EXPECT_EQ(BcdText(out), c.want) << c.in << " -> " << c.precision << "," << c.places;
    EXPECT_EQ(exact, c.exact) << c.in << " -> " << c.precision << "," << c.places;
  }
  // The same precision and places: only the digits beyond the precision and the special flag go.
  TBcd in = MakeBcd("12.34");
  in.SetDigit(10, 9);
  in.SignSpecialPlaces |= 0x40;
  TBcd out;
  EXPECT_TRUE(NormalizeBcd(in, out, 4, 2));
  EXPECT_EQ(BcdText(out), "12.34");
  // Requests and records that are not well-formed leave out alone.
  const TBcd sentinel = MakeBcd("4242");
  TBcd malformed = MakeBcd("123");
  malformed.SignSpecialPlaces = 5;
  struct Bad {
    TBcd in;
    int precision, places;
  } bad[] = {{MakeBcd("1.5"), 65, 0}, {MakeBcd("1.5"), 3, 4}, {MakeBcd("1.5"), 3, -1},
             {MakeBcd("1.5"), -1, 0}, {malformed, 5, 2}};
  for (const auto& b : bad) {
    out = sentinel;
    EXPECT_FALSE(NormalizeBcd(b.in, out, b.precision, b.places));
    EXPECT_EQ(out, sentinel);
  }
}

TEST(CRFunctionsStrings, PosEx) {
  struct Case {
    const char* sub;
    const char* s;
    int offset, want;
  } cases[] = {
      {"b", "abcb", 1, 2}, {"b", "abcb", 3, 4}, {"a", "abcb", 2, 0}, {"", "abc", 1, 0},
      {"c", "abc", 0, 0},  {"c", "abc", 4, 0},  {"bc", "abc", 2, 2}, {"abcd", "abc", 1, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(PosEx(c.sub, c.s, c.offset), c.want) << c.sub << "@" << c.offset;
}

TEST(CRFunctionsStrings, Dequote) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"'it''s'", "it's"}, {"abc", "abc"},   {"'abc", "'abc"}, {"'a' b", "a"},
      {"''", ""},          {"", ""},         {"'", "'"},       {"'' x", "'' x"},
      {"a'b'", "a'b'"},    {"'a''", "'a''"}, {"''''", "'"},
  };
  for (const auto& c : cases) EXPECT_EQ(Dequote(c.text, '\''), c.want) << c.text;
  EXPECT_EQ(Dequote("\"x\"\"y\"", '"'), "x\"y");
}

TEST(CRFunctionsStrings, FillCharSetsAndGuids) {
  std::string s = "old";
  FillStr(s, '*', 3);
  EXPECT_EQ(s, "***");
  FillStr(s, '*', -1);
  EXPECT_EQ(s, "");
  TCharSet digits = MakeCharSet("0123456789");
  EXPECT_TRUE(IsCharInSet('7', digits));
  EXPECT_FALSE(IsCharInSet('a', digits));
  EXPECT_FALSE(IsCharInSet('\xE9', digits));

  TGUID g;
  ASSERT_TRUE(TryStrToGUID("{00112233-4455-6677-8899-aaBBccDDeeFF}", g));
  EXPECT_EQ(g.D1, 0x00112233u);
  EXPECT_EQ(g.D2, 0x4455);
  EXPECT_EQ(g.D3, 0x6677);
  EXPECT_EQ(g.D4, (std::array<uint8_t, 8>{0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}));
  const TGUID before = g;
  for (const char* bad :
       {"00112233-4455-6677-8899-AABBCCDDEEFF", "{00112233-4455-6677-8899-AABBCCDDEEF}",
        "{00112233-4455-6677-8899-AABBCCDDEEFG}", "{001122334455-6677-8899-AABBCCDDEEFF0}",
        "{00112233-4455-6677-8899-AABBCCDDEEFF} ", ""})
    EXPECT_FALSE(TryStrToGUID(bad, g)) << bad;
  EXPECT_EQ(g, before);
}

TEST(CRFunctionsUnicode, ConversionsAndIncompleteTails) {
  const std::string utf8 = "h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80";
  const std::u16string wide = u"h\u00E9llo \u20AC \U0001F600";
  EXPECT_EQ(UTF8ToWideString(utf8), wide);
  EXPECT_EQ(WideStringToUTF8(wide), utf8);
  EXPECT_EQ(UTF8ToWideString("a\xFF"), u"a\uFFFD");
  EXPECT_EQ(WideStringToUTF8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");

  struct Case {
    std::vector<uint8_t> bytes;
    int want;
  } cases[] = {
      {{0x41, 0xE2, 0x82}, 2},
      {{0x41, 0xE2, 0x82, 0xAC}, 0},
      {{0x41}, 0},
      {{}, 0},
      {{0xC3}, 1},
      {{0xF0, 0x9F, 0x98}, 3},
      {{0xF0, 0x9F, 0x98, 0x80}, 0},
      {{0xE2, 0x82, 0xAC, 0xE2}, 1},
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80}, 0},  // no lead byte within six
      {{0xFC, 0x80, 0x80, 0x80, 0x80}, 5},              // a six-byte lead (old UTF-8)
  };
  for (const auto& c : cases)
    EXPECT_EQ(IncompleteUTF8TailLength(c.bytes.data(), static_cast<int32_t>(c.bytes.size())),
              c.want);
  EXPECT_EQ(IncompleteUTF8TailLength(nullptr, 3), 0);
  const uint8_t two[] = {0xE2, 0x82};
  EXPECT_EQ(IncompleteUTF8TailLength(two, 1), 1);  // only the bytes before Len count
  EXPECT_EQ(AnsiTEncoding().CodePage(), 1252u);
  EXPECT_EQ(AnsiTEncoding().FromUTF8("\xC3\xA9\xE2\x82\xAC"), (TBytes{0xE9, 0x80}));
}

TEST(CRFunctionsBytes, SwapWordBytesEverySize) {
  for (uint32_t n = 0; n <= 19; ++n) {
    std::vector<uint8_t> src(n), want(n), dest(n, 0xEE);
    for (uint32_t i = 0; i < n; ++i) src[i] = static_cast<uint8_t>(i + 1);
    want = src;
    for (uint32_t i = 0; i + 1 < n; i += 2) std::swap(want[i], want[i + 1]);
    std::vector<uint8_t> inPlace = src;
    SwapWordBytes(inPlace.data(), n);
    EXPECT_EQ(inPlace, want) << n;  // an odd last byte stays as it was
    SwapWordBytesTo(src.data(), dest.data(), n);
    if (n % 2) want.back() = 0xEE;  // ... and is not written to Dest
    EXPECT_EQ(dest, want) << n;
  }
}

struct Animal {
  virtual ~Animal() = default;
};
struct Dog : Animal {};
struct Puppy : Dog {};

TEST(CRFunctionsMisc, ClassTestPointersAndTicks) {
  Puppy puppy;
  Dog dog;
  const Animal* a = &puppy;
  EXPECT_TRUE(IsClass<Dog>(a));
  EXPECT_TRUE(IsClass<Puppy>(a));
  EXPECT_FALSE(IsClass<Puppy>(static_cast<const Animal*>(&dog)));
  EXPECT_FALSE(IsClass<Dog>(static_cast<const Animal*>(nullptr)));
  EXPECT_TRUE(IsClassByType<Animal>(&dog));

  uint8_t buf[8];
  EXPECT_EQ(PtrOffset(buf, 5), buf + 5);
  EXPECT_EQ(PtrOffset(static_cast<const void*>(buf + 5), -5), buf);

  EXPECT_EQ(GetTickInterval(4294967290u, 5), 11u);
  EXPECT_EQ(GetTickInterval(5, 9), 4u);
  EXPECT_EQ(GetTickInterval64(5, 9), 4u);
}

TEST(CRFunctionsTime, LocalOffsetIsReadAgainOnEveryCall) {
  const char* old = std::getenv("TZ");
  std::optional<std::string> saved;
  if (old) saved = old;
  setenv("TZ", "Asia/Kolkata", 1);
  EXPECT_EQ(GetLocalTimeZoneOffset(), 330);
  setenv("TZ", "Etc/GMT+5", 1);  // POSIX sign: five hours west
  EXPECT_EQ(GetLocalTimeZoneOffset(), -300);
  setenv("TZ", "UTC", 1);
  EXPECT_EQ(GetLocalTimeZoneOffset(), 0);
  if (saved)
    setenv("TZ", saved->c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST(CRFunctionsVariants, VarArrayCreateBounds) {
  const int32_t oneDim[] = {0, 3};
  Variant v = VarArrayCreateBounds(oneDim, varByte);
  EXPECT_EQ(v.VType(), varArray | varByte);
  EXPECT_EQ(VarArrayDimCount(v), 1);
  EXPECT_EQ(VarArrayHighBound(v, 1), 3);
  EXPECT_EQ(VarArrayBytes(v).size(), 4u);
  for (uint8_t b : VarArrayBytes(v)) EXPECT_EQ(b, 0);

  const int32_t twoDim[] = {1, 2, -1, 1};
  Variant m = VarArrayCreateBounds(twoDim, varInteger);
  EXPECT_EQ(VarArrayDimCount(m), 2);
  EXPECT_EQ(VarArrayLowBound(m, 2), -1);

  const int32_t empty[] = {0, -1};
  EXPECT_EQ(VarArrayBytes(VarArrayCreateBounds(empty, varByte)).size(), 0u);
  const int32_t bad[] = {0, -2};
  EXPECT_THROW(VarArrayCreateBounds(bad, varByte), EVariantError);
  const int32_t odd[] = {0};
  EXPECT_THROW(VarArrayCreateBounds(odd, varByte), EVariantError);
}

}  // namespace
}  // namespace travo

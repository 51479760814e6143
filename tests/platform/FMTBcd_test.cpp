#include "platform/FMTBcd.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>

namespace travo {
namespace {

std::string Digits(int n, char first = '1') {
  std::string s;
  for (int i = 0; i < n; ++i) s.push_back(i == 0 ? first : static_cast<char>('0' + (i % 10)));
  return s;
}

// A record written by hand: digits as text, places, sign.
TBcd Record(std::string_view digits, int places, bool negative = false) {
  TBcd b;
  b.Precision = static_cast<uint8_t>(digits.size());
  b.SignSpecialPlaces = static_cast<uint8_t>((negative ? 0x80 : 0) | places);
  for (size_t i = 0; i < digits.size(); ++i) b.SetDigit(static_cast<int>(i), digits[i] - '0');
  return b;
}

TEST(FMTBcd, TextParsesIntoWellFormedRecords) {
  const TBcd b = StrToBcd("-12.34");
  EXPECT_EQ(b.Precision, 4);
  EXPECT_EQ(b.SignSpecialPlaces, 0x82);
  EXPECT_EQ(b.Fraction[0], 0x12);
  EXPECT_EQ(b.Fraction[1], 0x34);
  for (size_t i = 2; i < b.Fraction.size(); ++i) EXPECT_EQ(b.Fraction[i], 0) << i;

  struct Case {
    const char* text;
    int precision, places;
    const char* str;     // BcdToStr
    const char* scaled;  // BcdToStrScaled
  } cases[] = {
      {"0", 1, 0, "0", "0"},
      {"-0", 1, 0, "0", "0"},  // no negative zero
      {"0.00", 2, 2, "0", "0.00"},
      {"1.50", 3, 2, "1.5", "1.50"},
      {"-0.05", 2, 2, "-0.05", "-0.05"},
      {"00120.50", 5, 2, "120.5", "120.50"},
      {"  +7  ", 1, 0, "7", "7"},
      {".5", 1, 1, "0.5", "0.5"},
      {"5.", 1, 0, "5", "5"},
      {"1e3", 4, 0, "1000", "1000"},
      {"1.5E-3", 4, 4, "0.0015", "0.0015"},
      {"-2.50e+1", 3, 1, "-25", "-25.0"},
  };
  for (const auto& c : cases) {
    TBcd r;
    ASSERT_TRUE(TryStrToBcd(c.text, r)) << c.text;
    EXPECT_EQ(r.Precision, c.precision) << c.text;
    EXPECT_EQ(r.Places(), c.places) << c.text;
    EXPECT_EQ(BcdToStr(r), c.str) << c.text;
    EXPECT_EQ(BcdToStrScaled(r), c.scaled) << c.text;
  }
  for (const char* bad : {"", " ", "-", "+", ".", "1.2.3", "abc", "1e", "1e+", "1x", "--1", "1,5",
                          "0x10", "1 2"}) {
    TBcd r;
    EXPECT_FALSE(TryStrToBcd(bad, r)) << bad;
  }
  try {
    StrToBcd("12a");
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message, "'12a' is not a valid BCD value");
  }
  // The decimal separator comes from the settings.
  TFormatSettings comma;
  comma.DecimalSeparator = ',';
  EXPECT_EQ(BcdToStr(StrToBcd("1,5", comma), comma), "1,5");
  TBcd dotted;
  EXPECT_FALSE(TryStrToBcd("1.5", dotted, comma));
}

TEST(FMTBcd, SixtyFourDigitsAndSixtyThreePlaces) {
  const std::string big = Digits(64, '9');
  const TBcd b = StrToBcd(big);
  EXPECT_EQ(b.Precision, 64);
  EXPECT_EQ(BcdToStr(b), big);
  EXPECT_EQ(BcdToStr(StrToBcd("-" + big)), "-" + big);
  TBcd r;
  EXPECT_FALSE(TryStrToBcd(Digits(65), r));
  EXPECT_FALSE(TryStrToBcd("1e64", r));
  EXPECT_TRUE(TryStrToBcd("1e63", r));
  EXPECT_EQ(r.Precision, 64);

  const std::string small = "0." + Digits(63);
  const TBcd s = StrToBcd(small);
  EXPECT_EQ(s.Places(), 63);
  EXPECT_EQ(s.Precision, 63);
  EXPECT_EQ(BcdToStr(s), small);
  EXPECT_FALSE(TryStrToBcd("0." + Digits(64), r));         // 64 places
  EXPECT_FALSE(TryStrToBcd("12." + Digits(63), r));        // 65 digits
  EXPECT_TRUE(TryStrToBcd("1." + Digits(62) + "00", r));   // trailing zeros give way
  EXPECT_EQ(r.Precision, 64);
  EXPECT_EQ(r.Places(), 63);
  EXPECT_TRUE(TryStrToBcd("1e-63", r));
  EXPECT_EQ(BcdToStr(r), "0." + std::string(62, '0') + "1");
  EXPECT_FALSE(TryStrToBcd("1e-64", r));

  // Records whose places exceed their precision read as leading fraction zeros.
  const TBcd sparse = Record("5", 4);
  EXPECT_EQ(BcdToStr(sparse), "0.0005");
  EXPECT_EQ(BcdCompare(sparse, StrToBcd("0.0005")), 0);
  EXPECT_DOUBLE_EQ(BcdToDouble(sparse), 0.0005);
  EXPECT_EQ(NormalizedBcd(sparse), StrToBcd("0.0005"));
  // Damaged records raise instead of reading past the digits.
  TBcd bad = Record("12", 1);
  bad.Fraction[0] = 0xA1;
  EXPECT_THROW(BcdToStr(bad), EBcdException);
  bad = Record("1", 0);
  bad.Precision = 65;
  EXPECT_THROW(BcdToDouble(bad), EBcdException);
}

TEST(FMTBcd, DoublesRoundTripWithoutBinaryNoise) {
  struct Case {
    double value;
    std::string text;
  } cases[] = {
      {0.1, "0.1"},
      {1e-20, "0.00000000000000000001"},
      {123456789012345678.0, "123456789012345680"},
      {-2.5, "-2.5"},
      {0.0, "0"},
      {-0.0, "0"},
      {1.25e63, "125" + std::string(61, '0')},
      {-3.0517578125e-05, "-0.000030517578125"},  // -2^-15, exact
      {9007199254740993.0, "9007199254740992"},
  };
  for (const auto& c : cases) {
    const TBcd b = DoubleToBcd(c.value);
    EXPECT_EQ(BcdToStr(b), c.text) << c.value;
    EXPECT_EQ(BcdToDouble(b), c.value);
  }
  EXPECT_FALSE(IsBcdNegative(DoubleToBcd(-0.0)));
  // Every double of 64 digits or less comes back unchanged.
  std::mt19937_64 rng(42);
  for (int i = 0; i < 2000; ++i) {
    const double x = std::ldexp(std::uniform_real_distribution<double>(0.5, 1)(rng),
                                std::uniform_int_distribution<int>(-140, 200)(rng)) *
                     (i % 2 ? -1 : 1);
    TBcd b;
    ASSERT_TRUE(TryDoubleToBcd(x, b)) << x;
    EXPECT_EQ(BcdToDouble(b), x);
  }
  // BcdToDouble is correctly rounded, also for 64 digits.
  const std::string long64 = "0." + Digits(63, '3');
  EXPECT_EQ(BcdToDouble(StrToBcd(long64)), std::strtod(long64.c_str(), nullptr));
  const std::string near = "9007199254740993";  // 2^53 + 1: halfway, rounds to even
  EXPECT_EQ(BcdToDouble(StrToBcd(near)), 9007199254740992.0);
  EXPECT_EQ(BcdToDouble(StrToBcd("-" + std::string(64, '9'))), -1e64);
  // Values beyond the record and non-numbers raise; tiny values lose places.
  EXPECT_THROW(DoubleToBcd(1e65), EBcdOverflowException);
  EXPECT_THROW(DoubleToBcd(std::nan("")), EBcdOverflowException);
  EXPECT_THROW(DoubleToBcd(INFINITY), EBcdOverflowException);
  EXPECT_EQ(BcdToStr(DoubleToBcd(1e-70)), "0");
  EXPECT_EQ(BcdToStr(DoubleToBcd(1.5e-63)), "0." + std::string(62, '0') + "2");
}

TEST(FMTBcd, IntegersAndCurrencyWithRangeChecks) {
  EXPECT_EQ(BcdToStr(Int64ToBcd(INT64_MIN)), "-9223372036854775808");
  EXPECT_EQ(BcdToInt64(Int64ToBcd(INT64_MIN)), INT64_MIN);
  EXPECT_EQ(BcdToInt64(Int64ToBcd(INT64_MAX)), INT64_MAX);
  EXPECT_EQ(BcdToUInt64(UInt64ToBcd(UINT64_MAX)), UINT64_MAX);
  EXPECT_EQ(BcdToInteger(IntegerToBcd(INT32_MIN)), INT32_MIN);
  EXPECT_EQ(IntegerToBcd(0).Precision, 1);

  EXPECT_EQ(BcdToInteger(StrToBcd("2.5")), 3);
  EXPECT_EQ(BcdToInteger(StrToBcd("-2.5")), -3);
  EXPECT_EQ(BcdToInteger(StrToBcd("2.49")), 2);
  EXPECT_EQ(BcdToInteger(StrToBcd("2.9"), true), 2);
  EXPECT_EQ(BcdToInteger(StrToBcd("-2.9"), true), -2);
  EXPECT_EQ(BcdToInteger(StrToBcd("0.0000001")), 0);
  EXPECT_THROW(BcdToInteger(StrToBcd("2147483648")), EBcdOverflowException);
  EXPECT_THROW(BcdToInteger(StrToBcd("2147483647.5")), EBcdOverflowException);
  EXPECT_THROW(BcdToInt64(StrToBcd("9223372036854775808")), EBcdOverflowException);
  EXPECT_THROW(BcdToInt64(StrToBcd(Digits(64))), EBcdOverflowException);
  EXPECT_THROW(BcdToUInt64(StrToBcd("-1")), EBcdOverflowException);
  EXPECT_EQ(BcdToUInt64(StrToBcd("-0.4")), 0u);

  TBcd b;
  ASSERT_TRUE(CurrToBCD(Currency{15000}, b));
  EXPECT_EQ(BcdToStr(b), "1.5");
  EXPECT_EQ(b.Places(), 4);
  ASSERT_TRUE(CurrToBCD(Currency{INT64_MIN}, b));
  EXPECT_EQ(BcdToStr(b), "-922337203685477.5808");
  ASSERT_TRUE(CurrToBCD(Currency{12355}, b, 10, 2));
  EXPECT_EQ(BcdToStrScaled(b), "1.24");
  EXPECT_FALSE(CurrToBCD(Currency{1234560000}, b, 5, 2));  // 123456.00 needs 8 digits
  EXPECT_FALSE(CurrToBCD(Currency{1}, b, 32, 5));

  Currency c;
  ASSERT_TRUE(BCDToCurr(StrToBcd("922337203685477.5807"), c));
  EXPECT_EQ(c.Value, INT64_MAX);
  ASSERT_TRUE(BCDToCurr(StrToBcd("-922337203685477.5808"), c));
  EXPECT_EQ(c.Value, INT64_MIN);
  EXPECT_FALSE(BCDToCurr(StrToBcd("922337203685477.5808"), c));
  EXPECT_FALSE(BCDToCurr(StrToBcd(Digits(40)), c));
  ASSERT_TRUE(BCDToCurr(StrToBcd("1.23455"), c));
  EXPECT_EQ(c.Value, 12346);
  ASSERT_TRUE(BCDToCurr(StrToBcd("-1.23455"), c));
  EXPECT_EQ(c.Value, -12346);
}

TEST(FMTBcd, CompareAndArithmetic) {
  struct Cmp {
    const char *a, *b;
    int want;
  } cmps[] = {
      {"1.5", "1.50", 0},   {"-0", "0", 0},      {"-1", "0.5", -1},  {"0.5", "-1", 1},
      {"-2", "-1", -1},     {"10", "9.999", 1},  {"0.0001", "0", 1}, {"-0.0001", "0", -1},
  };
  for (const auto& c : cmps) EXPECT_EQ(BcdCompare(StrToBcd(c.a), StrToBcd(c.b)), c.want) << c.a << " " << c.b;
  EXPECT_EQ(BcdCompare(StrToBcd(Digits(64, '9')), StrToBcd(Digits(64, '8'))), 1);
  EXPECT_EQ(BcdCompare(Record("5", 4), Record("5", 3)), -1);

  auto op = [](void (*f)(const TBcd&, const TBcd&, TBcd&), const char* a, const char* b) {
    TBcd r;
    f(StrToBcd(a), StrToBcd(b), r);
    return BcdToStrScaled(r);
  };
  EXPECT_EQ(op(BcdAdd, "0.1", "0.2"), "0.3");
  EXPECT_EQ(op(BcdAdd, "1.50", "-1.5"), "0.00");
  EXPECT_EQ(op(BcdAdd, "-99.9", "0.1"), "-99.8");
  EXPECT_EQ(op(BcdSubtract, "1", "1.25"), "-0.25");
  EXPECT_EQ(op(BcdSubtract, "-5", "-5"), "0");
  EXPECT_EQ(op(BcdMultiply, "1.5", "-2"), "-3.0");
  EXPECT_EQ(op(BcdMultiply, "-0.5", "-0.5"), "0.25");
  EXPECT_EQ(op(BcdDivide, "10", "4"), "2.5" + std::string(62, '0'));
  EXPECT_EQ(BcdToStr(StrToBcd(op(BcdDivide, "10", "4").c_str())), "2.5");
  EXPECT_EQ(op(BcdDivide, "1", "3"), "0." + std::string(63, '3'));
  EXPECT_EQ(op(BcdDivide, "-2", "3"), "-0." + std::string(62, '6') + "7");
  EXPECT_EQ(op(BcdDivide, "1", "0.001"), "1000." + std::string(60, '0'));
  // 64-digit carries overflow; products lose fraction digits to fit.
  TBcd r;
  EXPECT_THROW(BcdAdd(StrToBcd(std::string(64, '9')), StrToBcd("1"), r), EBcdOverflowException);
  EXPECT_THROW(BcdMultiply(StrToBcd(Digits(40)), StrToBcd(Digits(30)), r), EBcdOverflowException);
  BcdMultiply(StrToBcd("0." + Digits(63)), StrToBcd("0.5"), r);
  EXPECT_EQ(r.Places(), 63);
  EXPECT_THROW(BcdDivide(StrToBcd("1"), StrToBcd("0.000"), r), EBcdException);
  EXPECT_EQ(BcdToStr(BcdNegate(StrToBcd("2.5"))), "-2.5");
  EXPECT_EQ(BcdToStr(BcdNegate(StrToBcd("0"))), "0");
  EXPECT_EQ(BcdPrecision(StrToBcd("00123.45")), 3);
  EXPECT_EQ(BcdPrecision(StrToBcd("0.45")), 0);
  EXPECT_TRUE(BcdIsZero(Record("000", 2, true)));
  EXPECT_FALSE(IsBcdNegative(Record("000", 2, true)));
}

TEST(FMTBcd, VariantTypeConvertsComparesAndComputes) {
  const Variant v = VarFMTBcdCreate(StrToBcd("12.5"));
  EXPECT_TRUE(VarIsFMTBcd(v));
  EXPECT_EQ(v.VType(), VarFMTBcd());
  EXPECT_GE(VarFMTBcd(), varFirstCustom);
  EXPECT_FALSE(VarIsFMTBcd(Variant(12.5)));
  EXPECT_EQ(VarTypeAsText(VarFMTBcd()), "FMTBcdVariantType");

  EXPECT_EQ(v.AsString(), "12.5");
  EXPECT_EQ(VarToStr(v), "12.5");
  EXPECT_EQ(v.AsUString(), u"12.5");
  EXPECT_DOUBLE_EQ(v.AsDouble(), 12.5);
  EXPECT_EQ(v.AsInteger(), 13);
  EXPECT_EQ(v.AsCurrency().Value, 125000);
  EXPECT_TRUE(v.AsBoolean());
  EXPECT_EQ(VarAsType(v, varByte).VType(), varByte);
  EXPECT_EQ(VarAsType(v, varOleStr).VType(), varOleStr);
  EXPECT_EQ(VarAsType(VarFMTBcdCreate("300"), varInteger).AsInteger(), 300);
  EXPECT_THROW(VarAsType(VarFMTBcdCreate("300"), varByte), EVariantOverflowError);
  EXPECT_THROW(VarFMTBcdCreate(Digits(30)).AsInt64(), EVariantOverflowError);

  // To FMTBcd from other Variants.
  EXPECT_EQ(BcdToStr(VarToBcd(Variant("3.25"))), "3.25");
  EXPECT_EQ(BcdToStr(VarToBcd(Variant(0.1))), "0.1");
  EXPECT_EQ(BcdToStr(VarToBcd(Variant(INT64_MIN))), "-9223372036854775808");
  EXPECT_EQ(BcdToStr(VarToBcd(Variant(UINT64_MAX))), "18446744073709551615");
  EXPECT_EQ(BcdToStr(VarToBcd(Variant(Currency{-5}))), "-0.0005");
  EXPECT_EQ(BcdToStr(VarToBcd(Variant(true))), "-1");
  EXPECT_EQ(BcdToStr(VarToBcd(v)), "12.5");
  EXPECT_EQ(BcdToStr(VarToBcd(Variant())), "0");
  try {
    VarToBcd(Variant::Null());
    FAIL();
  } catch (const EVariantError& e) {
    EXPECT_EQ(e.Message, "Could not convert variant of type (Null) into type (FMTBcdVariantType)");
  }
  EXPECT_THROW(VarToBcd(Variant("twelve")), EVariantTypeCastError);
  EXPECT_THROW(VarToBcd(Variant(1e70)), EVariantOverflowError);

  // Comparison with other types goes through BCD.
  EXPECT_TRUE(VarFMTBcdCreate("0.1") == Variant(0.1));
  EXPECT_TRUE(v > Variant(12));
  EXPECT_TRUE(Variant("12.50") == v);
  EXPECT_TRUE(v < VarFMTBcdCreate(Digits(64)));
  EXPECT_EQ(VarCompareValue(v, Variant::Null()), vrNotEqual);
  EXPECT_TRUE(Variant::Null() < v);

  // Arithmetic stays exact in BCD; Null propagates; div and mod work on integers.
  const Variant sum = VarFMTBcdCreate("0.1") + Variant(0.2);
  EXPECT_TRUE(VarIsFMTBcd(sum));
  EXPECT_EQ(sum.AsString(), "0.3");
  EXPECT_EQ((Variant(1) - v).AsString(), "-11.5");
  EXPECT_EQ((v * Variant("2")).AsString(), "25");
  EXPECT_EQ((v / Variant(4)).AsString(), "3.125");
  EXPECT_EQ((-v).AsString(), "-12.5");
  EXPECT_TRUE((v + Variant::Null()).IsNull());
  EXPECT_EQ(VarMod(VarFMTBcdCreate("7"), Variant(4)).AsInteger(), 3);
  EXPECT_THROW(v / VarFMTBcdCreate("0"), EBcdException);

  // The record is held as given, not re-packed.
  const TBcd wide = Record("00001250", 2);
  EXPECT_EQ(VarToBcd(VarFMTBcdCreate(wide)), wide);
  TBcd damaged = Record("1", 0);
  damaged.SignSpecialPlaces = 0x3F;  // 63 places: fine
  EXPECT_NO_THROW(VarFMTBcdCreate(damaged));
  damaged.Fraction[0] = 0xF0;
  EXPECT_THROW(VarFMTBcdCreate(damaged), EBcdException);

  // Copies share the immutable record.
  Variant copy = v;
  EXPECT_EQ(copy.CustomData().get(), v.CustomData().get());
  copy = Variant();
  EXPECT_EQ(v.AsString(), "12.5");
}

}  // namespace
}  // namespace travo

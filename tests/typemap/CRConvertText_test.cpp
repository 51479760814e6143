/*
 * Exercises the converters that read or write text, dates, times and timestamps, together with the
 * parsing and formatting helpers beneath them. Most tests run a table of cases: they build a
 * source, fill the destination with a marker pattern, describe the call with MakeInfo, run a
 * converter, then compare both the returned status and the bytes left behind. The marker shows
 * whether a failed conversion kept its hands off the destination, which is the rule unless
 * IgnoreConvertErrors is set. Format settings, the current date and the time zone are process-wide
 * state, so the fixture pins them before a test and puts them back afterwards. Text converters
 * come in four kinds, 8-bit or wide and inline or through a heap pointer, and TextSource supplies
 * the same text in each.
 */
#include "typemap/CRConvertText.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "foundation/MemBlob.h"
#include "foundation/MemHeap.h"
#include "platform/Endian.h"
#include "platform/FMTBcd.h"
#include "platform/Unicode.h"
#include "platform/Variant.h"
#include "tests/typemap/ConvertTestSupport.h"

namespace travo {
namespace {

using namespace TDataConverters;

// Date parsing fills in a missing month or year from the current date, so the expected day numbers
// depend on this value. With it, the text "12" read as dd-mm-yyyy is 12 June 2026, day 739779.
TDateTime PinnedToday() {
  return EncodeDate(2026, 6, 15);
}

// The settings the module gives the process at load, a pinned "today" and a fixed time zone
// (+02:00, no daylight saving), restored afterwards.
class CRConvertText : public ::testing::Test {
 protected:
  // The order matters: the old settings are copied before they are changed, and
  // InitializeDataTypeMap runs after the changes because it derives further state from them.
  void SetUp() override {
    // Whole-struct copy, so a test may change any field of the settings and TearDown still brings
    // back the original.
    saved_ = DefaultFormatSettings();
    TFormatSettings& s = DefaultFormatSettings();
    s.DecimalSeparator = '.';
    s.ThousandSeparator = ' ';
    s.DateSeparator = '-';
    s.ShortDateFormat = "yyyy-mm-dd";
    s.TimeSeparator = ':';
    s.LongTimeFormat = "hh:nn:ss";
    InitializeDataTypeMap();  // InternalFormatSettings from these settings
    SetCurrentDateProc(PinnedToday);
    // The value is copied into savedTZ_ because the pointer from getenv may become invalid once
    // setenv replaces the variable. hadTZ_ keeps an unset variable apart from one set to empty
    // text, since the two are restored differently.
    const char* tz = std::getenv("TZ");
    hadTZ_ = tz != nullptr;
    if (hadTZ_) savedTZ_ = tz;
    // POSIX writes the offset as the amount to add to local time to get UTC, so a zone east of
    // Greenwich has a minus sign: "<+02>-2" is two hours ahead of UTC.
    SetTZ("<+02>-2");
  }
  void TearDown() override {
    DefaultFormatSettings() = saved_;
    // Has to follow the restored settings; otherwise the state derived from the fixture's settings
    // would leak into later tests.
    InitializeDataTypeMap();
    SetCurrentDateProc(nullptr);
    if (hadTZ_)
      setenv("TZ", savedTZ_.c_str(), 1);
    else
      unsetenv("TZ");
    // The C library keeps its own parsed copy of the zone, so changing the variable calls for a
    // tzset before the old zone is in force again.
    tzset();
  }
  // Tests also call this in mid-test to switch zones. Nothing needs undoing there, as TearDown
  // restores the variable saved at the start.
  static void SetTZ(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }

  TFormatSettings saved_;
  bool hadTZ_ = false;
  std::string savedTZ_;
};

// A converter call over a text source of one of the four kinds.
struct TextSource {
  TextSource(std::string_view text, bool wide, bool ext) : wide(wide), ext(ext) {
    if (wide) {
      u16 = UTF8ToUTF16(text);
      // The two extra bytes are the UTF-16 terminator; resize fills them with zero. They are left
      // out of units, which counts characters units and not bytes: "AB" takes 6 bytes and gives
      // units 2.
      bytes.resize(u16.size() * 2 + 2);
      std::memcpy(bytes.data(), u16.data(), u16.size() * 2);
      units = static_cast<int32_t>(u16.size());
    } else {
      bytes.assign(text.begin(), text.end());
      bytes.push_back(0);
      units = static_cast<int32_t>(text.size());
    }
    if (ext) {
      // The buffer takes the terminator along, because bytes already includes it, and the cell
      // then stores the buffer's address as the converter will load it.
      heapBuf = heap.NewBuf(static_cast<int32_t>(bytes.size()));
      std::memcpy(heapBuf, bytes.data(), bytes.size());
      StoreCellPointer(cell, heapBuf);
    }
  }
  ~TextSource() { heap.DisposeBuf(heapBuf); }
  const void* Source() const { return ext ? static_cast<const void*>(cell) : bytes.data(); }

  bool wide, ext;
  std::u16string u16;
  std::vector<uint8_t> bytes;
  int32_t units = 0;
  TStringHeap heap;
  void* heapBuf = nullptr;
  uint8_t cell[8] = {};
};

// ---------------------------------------------------------------------------------------------
// Number and Boolean text reading

TEST_F(CRConvertText, IntegerTextRule) {
  // A prefix selects the base: $, x and 0x are hexadecimal, & is octal and % is binary, so "&17"
  // is 1*8+7 = 15 and "%101" is 5. A leading zero alone does not mean octal, as "08" is 8. Based
  // digits fill the 64-bit pattern, so "$FFFFFFFFFFFFFFFF" is -1 and a minus in front turns it
  // into 1, while plain decimal digits must fit the signed range.
  struct Case {
    const char* text;
    bool ok;
    int64_t value;
  } cases[] = {
      {"42", true, 42},
      {"+42", true, 42},
      {"-0042", true, -42},
      {"$7f", true, 127},
      {"0X7F", true, 127},
      {"x7F", true, 127},
      {"&17", true, 15},
      {"%101", true, 5},
      {"08", true, 8},
      {" \t42", true, 42},
      {"1A", false, 0},
      {"&8", false, 0},
      {"00x10", false, 0},
      {"$", false, 0},
      {"0x", false, 0},
      {"", false, 0},
      {"-", false, 0},
      {"1.5", false, 0},
      {"1 000", false, 0},
      {"1,000", false, 0},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 0},
      {"$8000000000000000", true, INT64_MIN},
      {"$FFFFFFFFFFFFFFFF", true, -1},
      {"-$FFFFFFFFFFFFFFFF", true, 1},
      {"$10000000000000000", false, 0},
  };
  for (const Case& c : cases) {
    int64_t v = 0;
    EXPECT_EQ(TryReadIntegerText(c.text, v), c.ok) << c.text;
    // The value is compared only for accepted text; what a refused read leaves in v is not part of
    // the rule checked here.
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
  int64_t v;
  // The explicit length 5 carries the NUL into the view. Reading stops at the NUL, so the "ab"
  // behind it does not spoil the number.
  EXPECT_TRUE(TryReadIntegerText(std::string_view("12\0ab", 5), v));
  EXPECT_EQ(v, 12);
  EXPECT_FALSE(TryReadIntegerText(std::string(256, '1'), v));
}

TEST_F(CRConvertText, UnsignedTextRule) {
  uint64_t v = 0;
  EXPECT_TRUE(TryReadUnsignedText("18446744073709551615", v));
  EXPECT_EQ(v, UINT64_MAX);
  // This is one more than the largest 64-bit value; it has to be refused and not wrap round to 0.
  EXPECT_FALSE(TryReadUnsignedText("18446744073709551616", v));
  EXPECT_FALSE(TryReadUnsignedText("-1", v));
  // The value would be 0 and in range, so this pins that the minus sign itself is refused.
  EXPECT_FALSE(TryReadUnsignedText("-0", v));
  EXPECT_TRUE(TryReadUnsignedText("$FFFFFFFFFFFFFFFF", v));
  EXPECT_EQ(v, UINT64_MAX);
  EXPECT_TRUE(TryReadUnsignedText(std::string_view("12\0x", 4), v));
  EXPECT_EQ(v, 12u);
}

TEST_F(CRConvertText, FloatTextRule) {
  // The accepted forms are uneven and callers depend on them: "." and "e5" read as 0 and "1E+" as
  // 1, yet "1e" is refused. Grouping characters are refused as well, both the comma and the blank
  // that the fixture sets as thousands separator. Values are compared for exact equality, so the
  // reader must round to the nearest double.
  struct Case {
    const char* text;
    bool ok;
    double value;
  } cases[] = {
      {"1.5", true, 1.5},
      {"-1.5e3", true, -1500},
      {".5", true, 0.5},
      {"5.", true, 5},
      {".", true, 0},
      {"1E+", true, 1},
      {"e5", true, 0},
      {"0.1", true, 0.1},
      {"1,5", false, 0},
      {"1,000", false, 0},
      {"1 000", false, 0},
      {"1e", false, 0},
      {"1.2.3", false, 0},
      {"infinity", false, 0},
      {"", false, 0},
      {"-", false, 0},
      {"abc", false, 0},
      {"1e5x", false, 0},
      {"123456789012345678901234567890", true, 1.2345678901234568e29},
      {"2.2250738585072011e-308", true, 2.2250738585072011e-308},
  };
  for (const Case& c : cases) {
    // Starts at a value no case expects, so a read that reports success without storing a result
    // fails the comparison.
    double v = -99;
    EXPECT_EQ(TryReadFloatText(c.text, v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
  double v;
  // "inf" and "nan" are accepted in any letter case shown here, whereas the long form "infinity"
  // is refused in the table above.
  ASSERT_TRUE(TryReadFloatText("inf", v));
  EXPECT_EQ(v, std::numeric_limits<double>::infinity());
  ASSERT_TRUE(TryReadFloatText("-INF", v));
  EXPECT_EQ(v, -std::numeric_limits<double>::infinity());
  ASSERT_TRUE(TryReadFloatText("NaN", v));
  EXPECT_TRUE(std::isnan(v));
  // Magnitudes outside the double range are not errors: too large gives infinity and too small
  // gives zero.
  ASSERT_TRUE(TryReadFloatText("1e400", v));
  EXPECT_EQ(v, std::numeric_limits<double>::infinity());
  ASSERT_TRUE(TryReadFloatText("-1e-400", v));
  EXPECT_EQ(v, 0.0);
  // Negative zero compares equal to 0.0, so the sign kept through the underflow needs its own
  // check.
  EXPECT_TRUE(std::signbit(v));
  // The exponent itself does not fit 64 bits. Its accumulation has to saturate, since a wrapped
  // exponent could give a small or even a tiny number.
  ASSERT_TRUE(TryReadFloatText("1e99999999999999999999", v));
  EXPECT_EQ(v, std::numeric_limits<double>::infinity());
  ASSERT_TRUE(TryReadFloatText(std::string_view("12\0zz", 5), v));
  EXPECT_EQ(v, 12);
  // As a number this is about 1.1e255, which a double can hold, so it is the length of the text
  // that gets it refused.
  EXPECT_FALSE(TryReadFloatText(std::string(256, '1'), v));

  // Other settings: the comma as decimal separator and the point as thousands separator.
  DefaultFormatSettings().DecimalSeparator = ',';
  // Changing the live settings is enough for the next call to follow them, without another
  // InitializeDataTypeMap. The thousands separator is still not accepted inside a number: with '.'
  // in that role "1.5" fails.
  DefaultFormatSettings().ThousandSeparator = '.';
  ASSERT_TRUE(TryReadFloatText("1,5", v));
  EXPECT_EQ(v, 1.5);
  EXPECT_FALSE(TryReadFloatText("1.5", v));
}

TEST_F(CRConvertText, DecimalTextRule) {
  // Commas are dropped wherever they stand, so "1,5" is 15, while the blank set as thousands
  // separator is refused. Trailing zeros after the point are dropped: "-1.50" has precision 2 and
  // one place. Digits that do not fit to the right are rounded, so 0.5 followed by 70 nines
  // becomes 0.6 and 1E-70 becomes 0; digits that do not fit to the left are an error, as with 65
  // nines. Unlike the integer and float readers, a NUL does not end the text.
  struct Case {
    std::string text;
    bool ok;
    const char* value;  // BcdToStr of the result
    int precision, places;
  } cases[] = {
      {"1,234.5", true, "1234.5", 5, 1},
      {"1,5", true, "15", 2, 0},
      {"", true, "0", 0, 0},
      {"-", true, "0", 0, 0},
      {"0.05", true, "0.05", 2, 2},
      {"1200", true, "1200", 4, 0},
      {"1E-2", true, "0.01", 2, 2},
      {"-1.50", true, "-1.5", 2, 1},
      {"1e0-2", true, "0.01", 2, 2},
      {std::string(64, '9'), true, nullptr, 64, 0},
      {"0.5" + std::string(70, '9'), true, "0.6", 1, 1},
      {"1E-70", true, "0", 0, 0},
      {"1 000", false, nullptr, 0, 0},
      {"1.2.3", false, nullptr, 0, 0},
      {std::string(65, '9'), false, nullptr, 0, 0},
      {"1E70", false, nullptr, 0, 0},
      {"1.5E100", false, nullptr, 0, 0},
      {"1E1000", false, nullptr, 0, 0},
      {"1-2", false, nullptr, 0, 0},
      {std::string("12\0x", 4), false, nullptr, 0, 0},
  };
  for (const Case& c : cases) {
    TBcd b;
    ASSERT_EQ(TryReadDecimalText(c.text, b), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(b.Precision, c.precision) << c.text;
    EXPECT_EQ(b.Places(), c.places) << c.text;
    // A null value means that only precision and places are checked, as for the 64 nines.
    if (c.value) {
      EXPECT_EQ(BcdToStr(b), c.value) << c.text;
    }
  }
  // Rounding that carries into a new digit keeps 64 digits.
  TBcd b;
  // The input has 62 digits before the point and 3 after, 65 in all, so one must go. Rounding .996
  // to two places gives 1.00, which carries through all the nines: the result is 1 with 62 zeros,
  // hence 63 digits and no places.
  ASSERT_TRUE(TryReadDecimalText(std::string(62, '9') + ".996", b));
  EXPECT_EQ(b.Precision, 63);
  EXPECT_EQ(b.Places(), 0);
  EXPECT_EQ(BcdToStr(b), "1" + std::string(62, '0'));
}

TEST_F(CRConvertText, BooleanTextRule) {
  // Text is true or false by name in any letter case, or else a number that counts as true when it
  // is not zero. NaN and infinity are therefore true and "-0" is false. Near misses such as
  // "truee" are refused, not matched by their beginning.
  struct Case {
    const char* text;
    bool ok, value;
  } cases[] = {
      {"true", true, true}, {"TRUE", true, true}, {"True", true, true},  {"false", true, false},
      {"1", true, true},    {"-1", true, true},   {"2.5", true, true},   {"1e3", true, true},
      {"NaN", true, true},  {"INF", true, true},  {"0", true, false},    {"0.0", true, false},
      {"-0", true, false},  {".", true, false},   {"yes", false, false}, {"truee", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    // Begins with the opposite of the expected answer, so a reader that forgets to store its
    // result cannot pass.
    bool v = !c.value;
    EXPECT_EQ(TryReadBooleanText(c.text, v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
  bool v;
  EXPECT_FALSE(TryReadBooleanText(std::string(256, '1'), v));
}

// ---------------------------------------------------------------------------------------------
// Text to numbers and Boolean

enum NumDest {
  nTinyInt,
  nByte,
  nSmallInt,
  nWord,
  nInteger,
  nLongWord,
  nBigInt,
  nUBigInt,
  nReal,
  nFloat,
  nBoolean
};

// Picks the converter by source kind and destination. The row is 2 for wide plus 1 for ext, so a
// wide heap source uses row 3, the same numbering as the loop variable k in the tests.
TConvertStatus CallNumber(NumDest d, TConvertInfo& info, bool wide, bool ext) {
  using P = TConvertStatus (*)(TConvertInfo&);
  static const P table[4][11] = {
      {VarCharToTinyInt, VarCharToByte, VarCharToSmallInt, VarCharToWord, VarCharToInteger,
       VarCharToLongWord, VarCharToBigInt, VarCharToUBigInt, VarCharToReal, VarCharToFloat,
       VarCharToBoolean},
      {ExtVarCharToTinyInt, ExtVarCharToByte, ExtVarCharToSmallInt, ExtVarCharToWord,
       ExtVarCharToInteger, ExtVarCharToLongWord, ExtVarCharToBigInt, ExtVarCharToUBigInt,
       ExtVarCharToReal, ExtVarCharToFloat, ExtVarCharToBoolean},
      {WVarCharToTinyInt, WVarCharToByte, WVarCharToSmallInt, WVarCharToWord, WVarCharToInteger,
       WVarCharToLongWord, WVarCharToBigInt, WVarCharToUBigInt, WVarCharToReal, WVarCharToFloat,
       WVarCharToBoolean},
      {ExtWVarCharToTinyInt, ExtWVarCharToByte, ExtWVarCharToSmallInt, ExtWVarCharToWord,
       ExtWVarCharToInteger, ExtWVarCharToLongWord, ExtWVarCharToBigInt, ExtWVarCharToUBigInt,
       ExtWVarCharToReal, ExtWVarCharToFloat, ExtWVarCharToBoolean},
  };
  return table[(wide ? 2 : 0) + (ext ? 1 : 0)][d](info);
}

// The value written, read back as a double (integers exactly).
double ReadNumber(NumDest d, const uint8_t* p) {
  switch (d) {
    case nTinyInt:
      return static_cast<int8_t>(p[0]);
    case nByte:
      return p[0];
    case nSmallInt:
      return static_cast<int16_t>(LoadLE16(p));
    case nWord:
      return LoadLE16(p);
    case nInteger:
      return static_cast<int32_t>(LoadLE32(p));
    case nLongWord:
      return LoadLE32(p);
    // Goes through int64_t before double, as the stored pattern of -1 would otherwise read as a
    // huge positive number.
    case nBigInt:
      return static_cast<double>(static_cast<int64_t>(LoadLE64(p)));
    case nUBigInt:
      return static_cast<double>(LoadLE64(p));
    case nReal: {
      float f;
      std::memcpy(&f, p, 4);
      return f;
    }
    case nFloat: {
      double v;
      std::memcpy(&v, p, 8);
      return v;
    }
    // A Boolean occupies 16 bits with true stored as all ones, which the signed cast turns into
    // the -1 that the table expects.
    case nBoolean:
      return static_cast<int16_t>(LoadLE16(p));
  }
  return 0;
}

TEST_F(CRConvertText, TextToNumberTable) {
  // With ignore set, a value out of range is replaced by the nearest limit, a fraction is cut
  // towards zero and unreadable text gives 0; the status still reports the problem. Without it
  // nothing is written. The two modes can differ in status: "300.5" to a TinyInt is
  // csFractionTruncated when not ignoring, but csValueOutOfRange with 127 stored when ignoring,
  // because the cut value 300 still has to fit. For a single the limit is 3.4e38, not the type's
  // own maximum.
  struct Case {
    const char* text;
    NumDest dest;
    bool ignore;
    TConvertStatus status;
    bool written;
    double value;
  } cases[] = {
      {" \t42\r\n", nInteger, false, csSuccess, true, 42},
      {"$7F", nTinyInt, false, csSuccess, true, 127},
      {"0x80", nTinyInt, false, csValueOutOfRange, false, 0},
      {"0x80", nTinyInt, true, csValueOutOfRange, true, 127},
      {"-129", nTinyInt, true, csValueOutOfRange, true, -128},
      {"-1", nByte, false, csValueOutOfRange, false, 0},
      {"-1", nByte, true, csValueOutOfRange, true, 0},
      {"256", nByte, true, csValueOutOfRange, true, 255},
      {"2.5", nInteger, false, csFractionTruncated, false, 0},
      {"2.5", nInteger, true, csFractionTruncated, true, 2},
      {"-2.5", nInteger, true, csFractionTruncated, true, -2},
      {"300.5", nTinyInt, false, csFractionTruncated, false, 0},
      {"300.5", nTinyInt, true, csValueOutOfRange, true, 127},
      {"1e3", nSmallInt, false, csSuccess, true, 1000},
      {"1e30", nTinyInt, true, csValueOutOfRange, true, 127},
      {"-1e30", nSmallInt, true, csValueOutOfRange, true, -32768},
      {"70000", nWord, true, csValueOutOfRange, true, 65535},
      {"4294967295", nLongWord, false, csSuccess, true, 4294967295.0},
      {"4294967296", nLongWord, true, csValueOutOfRange, true, 4294967295.0},
      {"", nInteger, false, csInvalidIntegerValue, false, 0},
      {"abc", nInteger, true, csInvalidIntegerValue, true, 0},
      {"-", nSmallInt, true, csInvalidIntegerValue, true, 0},
      {"nan", nInteger, true, csInvalidIntegerValue, true, 0},
      {"1,000", nInteger, false, csInvalidIntegerValue, false, 0},
      {"9223372036854775807", nBigInt, false, csSuccess, true, 9223372036854775807.0},
      {"9223372036854775808", nBigInt, false, csValueOutOfRange, false, 0},
      {"9223372036854775808", nBigInt, true, csValueOutOfRange, true, 9223372036854775807.0},
      {"-9223372036854775808", nBigInt, false, csSuccess, true, -9223372036854775808.0},
      {"$FFFFFFFFFFFFFFFF", nBigInt, false, csSuccess, true, -1},
      {"18446744073709551615", nUBigInt, false, csSuccess, true, 18446744073709551615.0},
      {"$FFFFFFFFFFFFFFFF", nUBigInt, false, csSuccess, true, 18446744073709551615.0},
      {"1.8e19", nUBigInt, false, csSuccess, true, 1.8e19},
      {"-1", nUBigInt, false, csValueOutOfRange, false, 0},
      {"-0.5", nUBigInt, true, csValueOutOfRange, true, 0},
      {"2e19", nUBigInt, true, csValueOutOfRange, true, 18446744073709551615.0},
      {"3.4E38", nReal, false, csSuccess, true, static_cast<float>(3.4e38)},
      {"3.41E38", nReal, false, csValueOutOfRange, false, 0},
      {"3.41E38", nReal, true, csValueOutOfRange, true, static_cast<float>(3.4e38)},
      {"-inf", nReal, true, csValueOutOfRange, true, static_cast<float>(-3.4e38)},
      {"x", nReal, true, csInvalidNumericValue, true, 0},
      {"1e400", nFloat, false, csSuccess, true, std::numeric_limits<double>::infinity()},
      {"1,000", nFloat, false, csInvalidNumericValue, false, 0},
      {"", nFloat, true, csInvalidNumericValue, true, 0},
      {"0.1", nFloat, false, csSuccess, true, 0.1},
      {"TRUE", nBoolean, false, csSuccess, true, -1},
      {"0.0", nBoolean, false, csSuccess, true, 0},
      {"yes", nBoolean, false, csInvalidBooleanValue, false, 0},
      {"yes", nBoolean, true, csInvalidBooleanValue, true, 0},
  };
  for (const Case& c : cases) {
    // Runs the case through all four source kinds: bit 1 of k selects wide text and bit 0 the heap
    // form, so each table line checks four converters.
    for (int k = 0; k < 4; ++k) {
      bool wide = k >= 2, ext = (k & 1) != 0;
      TextSource src(c.text, wide, ext);
      uint8_t dest[8];
      // No case that leaves the destination alone may change a single one of these bytes.
      std::memset(dest, 0xAB, sizeof dest);
      TConvertInfo info = MakeInfo(src.Source(), src.units, dest, 0, c.ignore);
      EXPECT_EQ(CallNumber(c.dest, info, wide, ext), c.status) << c.text << " kind " << k;
      if (c.written) {
        EXPECT_EQ(ReadNumber(c.dest, dest), c.value) << c.text << " kind " << k;
      } else {
        for (uint8_t b : dest) ASSERT_EQ(b, 0xAB) << c.text << " destination changed";
      }
      // The one-byte kinds must store one byte and leave its neighbour alone, whether the call
      // succeeded or not.
      if (c.dest == nTinyInt || c.dest == nByte) {
        EXPECT_EQ(dest[1], 0xAB) << "slot's 2nd byte";
      }
    }
  }
  // NaN goes into a single as NaN.
  TextSource src("nan", false, false);
  // Starts at 0 so that the NaN seen below must come from the converter. NaN is no range error
  // here, although an integer destination refuses it.
  float f = 0;
  TConvertInfo info = MakeInfo(src.Source(), src.units, &f, 0, false);
  EXPECT_EQ(VarCharToReal(info), csSuccess);
  EXPECT_TRUE(std::isnan(f));
}

TEST_F(CRConvertText, TextToDecimalKinds) {
  // dkBCD: a Currency amount (value x 10000).
  struct Case {
    const char* text;
    bool ignore;
    TConvertStatus status;
    bool written;
    int64_t amount;
  } cases[] = {
      {"1,234.5", false, csSuccess, true, 12345000},
      {"", false, csSuccess, true, 0},
      {"-", false, csSuccess, true, 0},
      {"abc", false, csInvalidNumericValue, false, 0},
      {"abc", true, csInvalidNumericValue, true, 0},
      {"1 000", false, csInvalidNumericValue, false, 0},
  };
  for (const Case& c : cases) {
    TextSource src(c.text, true, true);
    // An amount of 777 left in place means that nothing was written; no case has it as a result.
    int64_t amount = 777;
    TConvertInfo info = MakeInfo(src.Source(), src.units, &amount, 0, c.ignore);
    EXPECT_EQ(ExtWVarCharToBCD(info), c.status) << c.text;
    EXPECT_EQ(amount, c.written ? c.amount : 777) << c.text;
  }
  // dkFMTBCD through FitBcd with the destination's precision and scale.
  TextSource src("12.345", false, false);
  TBcd dest{};
  dest.Precision = 99;
  // For this destination the length argument, 5, is the precision and DestScale gives the places
  // after the point. 12.345 has three places where two are allowed, so the conversion reports the
  // scale even though the precision would do.
  TConvertInfo info = MakeInfo(src.Source(), src.units, &dest, 5, false);
  info.DestScale = 2;
  EXPECT_EQ(VarCharToFMTBCD(info), csInvalidValueScale);
  EXPECT_EQ(dest.Precision, 99);  // untouched
  // The same call with errors ignored keeps its status but now stores the value fitted to two
  // places.
  info.IgnoreConvertErrors = true;
  EXPECT_EQ(VarCharToFMTBCD(info), csInvalidValueScale);
  EXPECT_EQ(BcdToStr(dest), "12.34");

  TextSource bad("abc", false, false);
  // dest still holds 12.34 from the call before, so finding zero shows that unreadable text
  // overwrote it.
  TConvertInfo info2 = MakeInfo(bad.Source(), bad.units, &dest, 10, true);
  info2.DestScale = 2;
  EXPECT_EQ(VarCharToFMTBCD(info2), csInvalidNumericValue);
  EXPECT_TRUE(BcdIsZero(dest));
}

// ---------------------------------------------------------------------------------------------
// Date and time helpers

TEST_F(CRConvertText, DayTimeForms) {
  // A TDayTime is the milliseconds of the day followed by the day number, where day 1 is
  // 0001-01-01. TDateTime counts from 1899-12-30, which is day 693594, and that is the constant
  // between the two forms.
  EXPECT_EQ(DateTimeToDayTime(0.0), (TDayTime{0, 693594}));
  // In a negative TDateTime the fraction still counts forward from midnight: -1.25 is the day
  // before the base, 693593, at a quarter of a day, 6:00 or 21600000 ms.
  EXPECT_EQ(DateTimeToDayTime(-1.25), (TDayTime{21600000, 693593}));
  // The split keeps the sign of the remainder: -1 ms is day 0 with time -1, not 86399999 ms of the
  // day before. Such a result names no date, and TryDayTimeToDateTime refuses both day 0 and a
  // negative time.
  EXPECT_EQ(MillisecondsToDayTime(-1), (TDayTime{-1, 0}));
  EXPECT_EQ(MillisecondsToDayTime(63716149800000), (TDayTime{37800000, 737455}));
  // Reverses the line above: 737455 days of 86400000 ms plus 37800000 ms for 10:30.
  EXPECT_EQ(DayTimeToMilliseconds(TDayTime{37800000, 737455}), 63716149800000);
  TDateTime v;
  EXPECT_FALSE(TryDayTimeToDateTime(TDayTime{0, 0}, v));
  EXPECT_FALSE(TryDayTimeToDateTime(TDayTime{-1, 10}, v));
  ASSERT_TRUE(TryDayTimeToDateTime(TDayTime{21600000, 693593}, v));
  EXPECT_DOUBLE_EQ(v, -1.25);
}

TEST_F(CRConvertText, TextToDayNumberCases) {
  // A '/' in a format stands for the date separator of the settings, here '-', so "2020/01/31"
  // fails even under yyyy/mm/dd. Missing parts come from the pinned date, which makes "1-2" 1
  // February 2026. A time of day behind the date gives csDataTruncated unless it is midnight. An
  // explicit format reads two-digit years into this century; an empty one uses a window of 50
  // years, which from 2026 starts at 1976, so 80 is 1980 and 20 is 2020.
  struct Case {
    const char* text;
    const char* format;
    TConvertStatus status;
    int32_t day;
  } cases[] = {
      {"2020-01-31", "yyyy-mm-dd", csSuccess, 737455},
      {"2020/01/31", "yyyy/mm/dd", csInvalidDateTimeValue, -7},
      {"31.12.2020 10:30", "dd.mm.yyyy", csDataTruncated, 737790},
      {"31.12.2020 00:00", "dd.mm.yyyy", csSuccess, 737790},
      {"20-01-31", "yy-mm-dd", csSuccess, 737455},  // window 0: this century
      {"12", "dd-mm-yyyy", csSuccess, 739779},      // day 12 of June 2026
      {"1-2", "dd-mm-yyyy", csSuccess, 739648},     // 1 February 2026
      {"2020-02-29", "yyyy-mm-dd", csSuccess, 737484},
      {"2021-02-29", "yyyy-mm-dd", csInvalidDateTimeValue, -7},
      {"0001-01-01", "yyyy-mm-dd", csSuccess, 1},
      {"9999-12-31", "yyyy-mm-dd", csSuccess, 3652059},
      {"0000-01-01", "yyyy-mm-dd", csInvalidDateTimeValue, -7},
      {"10000-01-01", "yyyy-mm-dd", csInvalidDateTimeValue, -7},
      {"2020-13-01", "yyyy-mm-dd", csInvalidDateTimeValue, -7},
      {"2020--01", "yyyy-mm-dd", csInvalidDateTimeValue, -7},
      {"2020-01-31-5", "yyyy-mm-dd", csInvalidDateTimeValue, -7},
      {"2020-01-", "yyyy-mm-dd", csInvalidDateTimeValue, -7},
      {"", "yyyy-mm-dd", csInvalidDateTimeValue, -7},
      {"  2020-01-31 \t", "", csSuccess, 737455},  // the process settings
      {"80-01-31", "", csSuccess, 722845},         // window 50: 1980
      {"20-01-31", "", csSuccess, 737455},         // window 50: 2020
  };
  for (const Case& c : cases) {
    // -7 marks an untouched result. A csDataTruncated case does expect the day to be stored
    // although errors are not ignored; holding it back is left to the converters, as
    // TextToDateReadsTheWholeSourceLength shows.
    int32_t day = -7;
    EXPECT_EQ(TextToDayNumber(c.text, c.format, day, false), c.status) << c.text;
    EXPECT_EQ(day, c.day) << c.text;
  }
  int32_t day = -7;
  EXPECT_EQ(TextToDayNumber("garbage", "", day, true), csInvalidDateTimeValue);
  // The substitute for text that cannot be read is 1899-12-30, the zero of TDateTime, not day 0.
  EXPECT_EQ(day, 693594);
}

TEST_F(CRConvertText, TextToTimeOfDayCases) {
  // A fraction may have up to three digits and is decimal, so ".5" is 500 ms and ".05" is 50 ms.
  // On the 12-hour clock 12 AM is 0 and 12 PM is 43200000, and an hour of 13 with PM is refused. A
  // date in front is dropped without a truncation status, but it must be valid for the date format
  // in force.
  struct Case {
    const char* text;
    TConvertStatus status;
    int32_t ms;
  } cases[] = {
      {"10:30:15.5", csSuccess, 37815500},  // a decimal fraction of a second
      {"10:30:15.05", csSuccess, 37815050},
      {"10:30:15.500", csSuccess, 37815500},
      {"10:30:15.1234", csInvalidDateTimeValue, -7},
      {"12:00 AM", csSuccess, 0},
      {"12:00 PM", csSuccess, 43200000},
      {"1:05 pm", csSuccess, 47100000},
      {"PM1:05", csSuccess, 47100000},
      {"PM 1:05", csInvalidDateTimeValue, -7},  // "PM" is read as a date
      {"13:00 PM", csInvalidDateTimeValue, -7},
      {"10:30:", csInvalidDateTimeValue, -7},
      {":10", csInvalidDateTimeValue, -7},
      {"10:60", csInvalidDateTimeValue, -7},
      {"24:00", csInvalidDateTimeValue, -7},
      {"23:59:59.999", csSuccess, 86399999},
      {"10 30", csInvalidDateTimeValue, -7},
      {"10:30 XM", csInvalidDateTimeValue, -7},
      {"10:30 AM PM", csInvalidDateTimeValue, -7},
      {"2020-01-31 10:30", csSuccess, 37800000},         // the date is dropped
      {"31.12.2020 10:30", csInvalidDateTimeValue, -7},  // not a date of yyyy-mm-dd
  };
  for (const Case& c : cases) {
    int32_t ms = -7;
    EXPECT_EQ(TextToTimeOfDay(c.text, "hh:nn:ss", ms, false), c.status) << c.text;
    EXPECT_EQ(ms, c.ms) << c.text;
  }
  int32_t ms = -7;
  // The same text fails in the table above, where the format names no date and yyyy-mm-dd applies.
  // Here the format itself says how to read the date part.
  EXPECT_EQ(TextToTimeOfDay("31.12.2020 10:30", "dd.mm.yyyy", ms, false), csSuccess);
  EXPECT_EQ(ms, 37800000);
  EXPECT_EQ(TextToTimeOfDay("x", "", ms, true), csInvalidDateTimeValue);
  // Midnight is the substitute for a time that cannot be read; it replaces the 37800000 left by
  // the previous call.
  EXPECT_EQ(ms, 0);
}

TEST_F(CRConvertText, ParseResultsDoNotDependOnEarlierCalls) {
  // A parse with a day-first format must not change how a later time parse reads its date.
  int32_t day = 0, ms = 0;
  // The three calls belong in this order: a first read under the process settings, then a parse
  // with another date order, then the first read again. If the day-first order were kept anywhere,
  // the repeat would fail or the last call would succeed.
  EXPECT_EQ(TextToTimeOfDay("2020-12-31 10:30", "hh:nn:ss", ms, false), csSuccess);
  EXPECT_EQ(TextToDayNumber("31.12.2020", "dd.mm.yyyy", day, false), csSuccess);
  // Clears the result of the first call, which is the same number, so the repeat has to store it
  // anew.
  ms = 0;
  EXPECT_EQ(TextToTimeOfDay("2020-12-31 10:30", "hh:nn:ss", ms, false), csSuccess);
  EXPECT_EQ(ms, 37800000);
  EXPECT_EQ(TextToTimeOfDay("31.12.2020 10:30", "hh:nn:ss", ms, false), csInvalidDateTimeValue);
}

TEST_F(CRConvertText, SplitSecondFractionCases) {
  // The fraction is scaled to microseconds: "5" becomes 500000, "123" becomes 123000, and digits
  // past the sixth are cut, so "1234567" gives 123456. The points of "31.12.2020" are no fraction,
  // and "10:30:15.5", which has no date in front, is also handed back whole. A point with nothing
  // behind it is removed and counts as 0.
  struct Case {
    const char* text;
    bool ok;
    const char* rest;
    int32_t fraction;
  } cases[] = {
      {"2020-01-31 10:30:15.5", true, "2020-01-31 10:30:15", 500000},
      {"2020-01-31 10:30:15.123", true, "2020-01-31 10:30:15", 123000},
      {"2020-01-31 10:30:15.1234567", true, "2020-01-31 10:30:15", 123456},
      {"2020-01-31 10:30:15.", true, "2020-01-31 10:30:15", 0},
      {"31.12.2020", true, "31.12.2020", 0},
      {"10:30:15.5", true, "10:30:15.5", 0},
      {"2020-01-31 10:30", true, "2020-01-31 10:30", 0},
      {"", true, "", 0},
      {"2020-01-31 10:00:00.x", false, "", 0},
  };
  for (const Case& c : cases) {
    std::string rest;
    int32_t fraction = -1;
    ASSERT_EQ(SplitSecondFraction(c.text, DefaultFormatSettings(), rest, fraction), c.ok) << c.text;
    // After a refusal neither output is checked, as only the result says whether they can be used.
    if (!c.ok) continue;
    EXPECT_EQ(rest, c.rest) << c.text;
    EXPECT_EQ(fraction, c.fraction) << c.text;
  }
}

TEST_F(CRConvertText, TextToSQLTimeStampCases) {
  // Each successful call overwrites the whole record, so the checks below can share ts. The text
  // of a date alone yields a time of zero.
  TSQLTimeStamp ts;
  ASSERT_TRUE(TextToSQLTimeStamp("2020-01-31 10:30:15.5", "yyyy-mm-dd hh:nn:ss", ts));
  EXPECT_EQ(ts, (TSQLTimeStamp{2020, 1, 31, 10, 30, 15, 500000}));
  // Without a Format the fraction is read the same way: microseconds.
  ASSERT_TRUE(TextToSQLTimeStamp("2020-01-31 10:30:15.5", "", ts));
  EXPECT_EQ(ts.Fractions, 500000u);
  ASSERT_TRUE(TextToSQLTimeStamp("2020-01-31 10:30:15.123456", "", ts));
  EXPECT_EQ(ts.Fractions, 123456u);
  ASSERT_TRUE(TextToSQLTimeStamp("31.12.2020", "dd.mm.yyyy", ts));
  EXPECT_EQ(ts, (TSQLTimeStamp{2020, 12, 31, 0, 0, 0, 0}));
  // The last microsecond of a leap day: a route through a rounded floating-point day could carry
  // it into 1 March.
  ASSERT_TRUE(TextToSQLTimeStamp("2020-02-29 23:59:59.999999", "", ts));
  EXPECT_EQ(ts, (TSQLTimeStamp{2020, 2, 29, 23, 59, 59, 999999}));

  TSQLTimeStamp keep{1, 2, 3, 4, 5, 6, 7};
  ts = keep;
  // Text of blanks counts as empty and is refused, not taken as the current date or as a zero
  // record.
  EXPECT_FALSE(TextToSQLTimeStamp("  ", "", ts));
  EXPECT_FALSE(TextToSQLTimeStamp("2021-02-29 10:00", "yyyy-mm-dd", ts));
  EXPECT_FALSE(TextToSQLTimeStamp("2020-01-31 10:00:00.x", "yyyy-mm-dd hh:nn:ss", ts));
  EXPECT_EQ(ts, keep);  // written only on success
}

TEST_F(CRConvertText, ValidateSQLTimeStampCases) {
  // An invalid record is replaced by this value, the zero date of TDateTime.
  const TSQLTimeStamp epoch{1899, 12, 30, 0, 0, 0, 0};
  // A record whose year, month and day are all zero is accepted with a valid time, since it stands
  // for a time without a date. Any other date must exist in the calendar between the years 1 and
  // 9999, so a day of 0 in January 2020 fails, and a fraction must stay below 1000000.
  struct Case {
    TSQLTimeStamp ts;
    TConvertStatus status;
  } cases[] = {
      {{2021, 2, 29, 0, 0, 0, 0}, csInvalidSQLTimeStampValue},
      {{2020, 2, 29, 0, 0, 0, 0}, csSuccess},
      {{0, 0, 0, 12, 0, 0, 0}, csSuccess},
      {{0, 0, 0, 0, 0, 0, 0}, csSuccess},
      {{0, 0, 0, 0, 0, 0, 999999}, csSuccess},
      {{2020, 1, 31, 0, 0, 0, 0}, csSuccess},
      {{1, 1, 1, 0, 0, 0, 0}, csSuccess},
      {{9999, 12, 31, 23, 59, 59, 999999}, csSuccess},
      {{10000, 1, 1, 0, 0, 0, 0}, csInvalidSQLTimeStampValue},
      {{2020, 13, 1, 0, 0, 0, 0}, csInvalidSQLTimeStampValue},
      {{2020, 1, 0, 0, 0, 0, 0}, csInvalidSQLTimeStampValue},
      {{2020, 1, 1, 24, 0, 0, 0}, csInvalidSQLTimeStampValue},
      {{2020, 1, 1, 0, 60, 0, 0}, csInvalidSQLTimeStampValue},
      {{2020, 1, 1, 0, 0, 0, 1000000}, csInvalidSQLTimeStampValue},
  };
  for (const Case& c : cases) {
    // Works on a copy because the function may change its argument, and c.ts is needed afterwards
    // for the comparison.
    TSQLTimeStamp ts = c.ts;
    EXPECT_EQ(ValidateSQLTimeStamp(ts), c.status) << c.ts.Year << "-" << c.ts.Month;
    EXPECT_EQ(ts, c.status == csSuccess ? c.ts : epoch);
  }
}

// The format language of date and time text, beyond the runtime's: "f", three-digit "zz", the
// month after blanks, minutes inside time formats, the 12-hour clock for an AM/PM form anywhere,
// and a stray "a" refused.
TEST_F(CRConvertText, FormatLanguage) {
  TFormatSettings s = DefaultFormatSettings();
  // Minutes written as "mm" after a blank. The "t" case uses this to show that inside a time
  // format "mm" means minutes, while the same text given directly as the format yields the month.
  s.ShortTimeFormat = "hh mm";
  s.TimeAMString = "AM";
  s.TimePMString = "PM";
  // The 5 ms tell the fraction forms apart: "z" gives "5", whereas "zz" and longer runs give
  // "005".
  const TDateTime morning = EncodeDate(2020, 1, 31) + EncodeTime(10, 30, 15, 5);
  const TDateTime evening = EncodeDate(2020, 1, 31) + EncodeTime(22, 5, 0, 0);
  const TDateTime midnight = EncodeDate(2020, 1, 31);
  // The expected text also fixes letter case: "am/pm" and "A/P" copy the case of the format, while
  // "ampm" takes the strings from the settings. A marker later in the format already affects the
  // hour, so 22:05 prints as 10 in "hh aaa ampm".
  struct Case {
    const char* format;
    TDateTime value;
    const char* text;
  } cases[] = {
      {"f", morning, "2020-01-31 10:30:15"},
      {"f", midnight, "2020-01-31 00:00:00"},  // always the time, unlike "c"
      {"c", midnight, "2020-01-31"},
      {"'at' f", morning, "at 2020-01-31 10:30:15"},
      {"hh:nn:ss.z", morning, "10:30:15.5"},
      {"hh:nn:ss.zz", morning, "10:30:15.005"},
      {"zzz", morning, "005"},
      {"zzzzz", morning, "005"},
      {"hh mm", morning, "10 01"},    // after a run of blanks: the month
      {"hh  mm", morning, "10  01"},
      {"hh:mm", morning, "10:30"},    // after the hour: minutes
      {"hhmm", morning, "1030"},
      {"hh'h'mm", morning, "10h30"},  // quoted text is no token
      {"yyyy mm", morning, "2020 01"},
      {"t", morning, "10 30"},        // inside a time format: minutes
      {"hh:nn am/pm", morning, "10:30 am"},
      {"hh:nn A/P", evening, "10:05 P"},
      {"hh ampm", evening, "10 PM"},
      {"hh aaa ampm", evening, "10 Fri PM"},  // the AM/PM form anywhere in the format
      {"aaaa", morning, "Friday"},
      {"'a' hh", evening, "a 22"},
      {"", morning, ""},
  };
  for (const Case& c : cases) {
    std::string text;
    // Assigning inside the no-throw check separates two failures: an exception stops the test
    // here, and a wrong text is reported by the comparison below.
    ASSERT_NO_THROW(text = FormatDateTimeValue(c.format, c.value, s)) << c.format;
    EXPECT_EQ(text, c.text) << c.format;
  }
  // An 'a' outside quotes that starts none of the known forms is an error wherever it stands, at
  // the start, after other tokens or after quoted text.
  for (const char* format : {"a", "hh:nn a", "aa", "hh 'x' a", "ddd a"}) {
    try {
      FormatDateTimeValue(format, morning, s);
      // Reached only when no exception came, which is the failure this loop looks for.
      ADD_FAILURE() << format << ": no error";
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.Message, "Illegal character in format string") << format;
    }
  }
  // The timestamp records keep their own dialect: an "a" there is copied.
  EXPECT_EQ(SQLTimeStampToStr("hh a", TSQLTimeStamp{2020, 1, 31, 10, 30, 15, 0}), "10 a");

  // Through a converter: the format reaches the text, and a stray "a" is the caller's error.
  double value = 63716112000000.0;  // 2020-01-31 00:00
  uint8_t dest[40];
  TConvertInfo info = MakeInfo(&value, 0, dest, 30, false);
  info.Format = "f";
  // A converter reports bad data as a status, yet an unusable format is a mistake of the caller
  // and leaves as an exception. The two calls here show one of each outcome for the same value.
  EXPECT_EQ(DateTimeToVarChar(info), csSuccess);
  EXPECT_STREQ(reinterpret_cast<char*>(dest), "2020-01-31 00:00:00");
  // Builds the info again because a successful text conversion puts the length written into
  // DestLength, which would otherwise serve as the capacity of the next call.
  info = MakeInfo(&value, 0, dest, 30, false);
  info.Format = "dd a";
  EXPECT_THROW(DateTimeToVarChar(info), EConvertError);
}

TEST_F(CRConvertText, TruncateDateTimeFormatCases) {
  // A format that is too long for the destination loses its AM/PM marker together with the blank
  // before it, leaving 8 characters for a limit of 10.
  EXPECT_EQ(TruncateDateTimeFormat("hh:nn:ss AM/PM", 10), "hh:nn:ss");
  // Milliseconds are shortened one letter at a time, so 10 characters leave a single z; with 8 the
  // point goes too, since it would have nothing behind it.
  EXPECT_EQ(TruncateDateTimeFormat("hh:nn:ss.zzz", 10), "hh:nn:ss.z");
  EXPECT_EQ(TruncateDateTimeFormat("hh:nn:ss.zzz", 8), "hh:nn:ss");
  EXPECT_EQ(TruncateDateTimeFormat("hh:nn AMPM", 6), "hh:nn");
  EXPECT_EQ(TruncateDateTimeFormat("h:nn A/P", 5), "h:nn");
  // A format that is nothing but the marker is kept although it is longer than the limit, so the
  // result does not become empty.
  EXPECT_EQ(TruncateDateTimeFormat("AM/PM", 2), "AM/PM");
  EXPECT_EQ(TruncateDateTimeFormat("yyyy-mm-dd", 10), "yyyy-mm-dd");
  // The match is by exact letters: the lower-case marker is not recognised and the format comes
  // back unshortened.
  EXPECT_EQ(TruncateDateTimeFormat("hh:nn:ss am/pm", 8), "hh:nn:ss am/pm");  // case kept
}

TEST_F(CRConvertText, SQLTimeStampText) {
  std::string text;
  const TFormatSettings& s = DefaultFormatSettings();
  // The second argument is the number of fraction digits: 0 omits the fraction and 3 prints three
  // digits even when they are zero.
  EXPECT_EQ(SQLTimeStampOffsetToText({2020, 1, 31, 0, 0, 0, 0}, 0, text, "", s), csSuccess);
  EXPECT_EQ(text, "2020-01-31 00:00:00");
  EXPECT_EQ(SQLTimeStampOffsetToText({2020, 1, 31, 0, 0, 0, 0}, 3, text, "", s), csSuccess);
  EXPECT_EQ(text, "2020-01-31 00:00:00.000");
  // Fractions are microseconds, so 5000 is 5 ms and prints as ".005", with its leading zeros.
  EXPECT_EQ(SQLTimeStampOffsetToText({2020, 1, 31, 10, 30, 15, 5000}, 3, text, "", s), csSuccess);
  EXPECT_EQ(text, "2020-01-31 10:30:15.005");
  // Nine digits are asked for but a microsecond has six, so the text stops at ".000123" and is not
  // padded.
  EXPECT_EQ(SQLTimeStampOffsetToText({2020, 1, 31, 10, 30, 15, 123}, 9, text, "", s), csSuccess);
  EXPECT_EQ(text, "2020-01-31 10:30:15.000123");
  // The time is appended although the format names a date alone, and each '/' comes out as the '-'
  // of the settings.
  EXPECT_EQ(SQLTimeStampOffsetToText({2020, 1, 31, 0, 0, 0, 0}, 0, text, "dd/mm/yyyy", s),
            csSuccess);
  EXPECT_EQ(text, "31-01-2020 00:00:00");
  // A month name of a record whose month has no name is refused, not read out of the table.
  EXPECT_EQ(SQLTimeStampOffsetToText({2020, 13, 1, 0, 0, 0, 0}, 0, text, "mmmm yyyy", s),
            csInvalidSQLTimeStampValue);
  // A weekday has to be computed from a real date, so 30 February is refused just like a month
  // without a name.
  EXPECT_EQ(SQLTimeStampOffsetToText({2020, 2, 30, 0, 0, 0, 0}, 0, text, "dddd", s),
            csInvalidSQLTimeStampValue);
  // The all-zero record is valid as a value, but it has no weekday, so asking for the name fails.
  EXPECT_EQ(SQLTimeStampOffsetToText({}, 0, text, "dddd", s), csInvalidSQLTimeStampValue);
  // Inside quotes "mmmm" is plain text and asks for no month name; the mm outside the quotes
  // prints the month number.
  EXPECT_EQ(SQLTimeStampOffsetToText({2020, 1, 1, 0, 0, 0, 0}, 0, text, "\"mmmm\" mm", s),
            csSuccess);
  EXPECT_EQ(text, "mmmm 01 00:00:00");
}

// ---------------------------------------------------------------------------------------------
// From Date, Time and DateTime

TEST_F(CRConvertText, DateSourcesToDateKinds) {
  // A DateTime is a double of milliseconds, day number times 86400000 plus the time: day 737455
  // gives 63716112000000, and 10:30 adds 37800000. A Time is given the base date 1899-12-30, whose
  // midnight is 59926521600000. Going the other way, dropping a time or a real date is
  // csDataTruncated, but dropping the base date is not, because it stands for no date.
  struct Case {
    TConvertProc proc;
    bool isDouble;  // source a Double
    double source;
    bool ignore;
    TConvertStatus status;
    bool destDouble;
    bool written;
    double value;
  } cases[] = {
      {DateToDateTime, false, 737455, false, csSuccess, true, true, 63716112000000.0},
      {DateToDateTime, false, 0, false, csInvalidDateTimeValue, true, false, 0},
      {DateToDateTime, false, 0, true, csInvalidDateTimeValue, true, true, 59926521600000.0},
      {TimeToDateTime, false, 37800000, false, csSuccess, true, true, 59926559400000.0},
      {TimeToDateTime, false, -1, true, csInvalidDateTimeValue, true, true, 59926521600000.0},
      {DateTimeToDate, true, 63716149800000.0, false, csDataTruncated, false, false, 0},
      {DateTimeToDate, true, 63716149800000.0, true, csDataTruncated, false, true, 737455},
      {DateTimeToDate, true, 63716112000000.0, false, csSuccess, false, true, 737455},
      {DateTimeToTime, true, 63716149800000.0, false, csDataTruncated, false, false, 0},
      {DateTimeToTime, true, 63716149800000.0, true, csDataTruncated, false, true, 37800000},
      {DateTimeToTime, true, 59926559400000.0, false, csSuccess, false, true, 37800000},
      {DateTimeToTime, true, 5000.0, false, csSuccess, false, true, 5000},
      {DateTimeToDate, true, -1.0, false, csInvalidDateTimeValue, false, false, 0},
      {DateTimeToDate, true, -1.0, true, csInvalidDateTimeValue, false, true, 0},
      {DateTimeToDate, true, std::nan(""), true, csInvalidDateTimeValue, false, true, 693594},
  };
  for (const Case& c : cases) {
    // Raw bytes are used for both sides, as the width depends on the converter: eight bytes for a
    // DateTime, four for a Date or a Time.
    uint8_t src[8], dest[8];
    if (c.isDouble)
      std::memcpy(src, &c.source, 8);
    else {
      // The table keeps sources as double for both forms; the 32-bit kinds are narrowed here,
      // which loses nothing for the values used.
      int32_t v = static_cast<int32_t>(c.source);
      std::memcpy(src, &v, 4);
    }
    std::memset(dest, 0xAB, sizeof dest);
    TConvertInfo info = MakeInfo(src, 0, dest, 0, c.ignore);
    EXPECT_EQ(c.proc(info), c.status) << c.source;
    if (!c.written) {
      // Checks all eight bytes, so a write of any width is noticed.
      for (uint8_t b : dest) ASSERT_EQ(b, 0xAB) << c.source;
      continue;
    }
    double got;
    if (c.destDouble)
      std::memcpy(&got, dest, 8);
    else
      got = static_cast<int32_t>(LoadLE32(dest));
    EXPECT_EQ(got, c.value) << c.source;
  }
}

TEST_F(CRConvertText, DateSourcesToTimeStamps) {
  // Day 737455 is 2020-01-31, the reference date of most tests from here on.
  int32_t date = 737455;
  TSQLTimeStamp ts;
  TConvertInfo info = MakeInfo(&date, 0, &ts, 0, false);
  EXPECT_EQ(DateToTimeStamp(info), csSuccess);
  EXPECT_EQ(ts, (TSQLTimeStamp{2020, 1, 31, 0, 0, 0, 0}));

  // 123 ms become 123000 in the record, whose fraction is in microseconds.
  double dt = 63716149800123.0;  // 2020-01-31 10:30:00.123
  info = MakeInfo(&dt, 0, &ts, 0, false);
  EXPECT_EQ(DateTimeToTimeStamp(info), csSuccess);
  EXPECT_EQ(ts, (TSQLTimeStamp{2020, 1, 31, 10, 30, 0, 123000}));

  // Below one day the value names no date: a status, not an exception.
  dt = 5000.0;
  TSQLTimeStamp keep{1, 1, 1, 0, 0, 0, 0};
  ts = keep;
  info = MakeInfo(&dt, 0, &ts, 0, false);
  EXPECT_EQ(DateTimeToTimeStamp(info), csInvalidDateTimeValue);
  EXPECT_EQ(ts, keep);
  // With errors ignored the missing date is replaced by 1899-12-30, but the time survives: 5000 ms
  // is 0:00:05.
  info.IgnoreConvertErrors = true;
  EXPECT_EQ(DateTimeToTimeStamp(info), csInvalidDateTimeValue);
  EXPECT_EQ(ts, (TSQLTimeStamp{1899, 12, 30, 0, 0, 5, 0}));

  // The local offset (+02:00 here) is attached; the date and time are not moved.
  TSQLTimeStampOffset tso;
  info = MakeInfo(&date, 0, &tso, 0, false);
  EXPECT_EQ(DateToTimeStampOffset(info), csSuccess);
  EXPECT_EQ(tso, (TSQLTimeStampOffset{2020, 1, 31, 0, 0, 0, 0, 2, 0}));
  // A zone 90 minutes behind UTC. The record holds hour -1 and minute 30: the hour carries the
  // sign and the minutes are a plain amount.
  SetTZ("<-0130>+1:30");
  EXPECT_EQ(DateToTimeStampOffset(info), csSuccess);
  EXPECT_EQ(tso.TimeZoneHour, -1);
  EXPECT_EQ(tso.TimeZoneMinute, 30);

  // The offset is the one in force at the value's moment, summer or winter.
  SetTZ("CET-1CEST,M3.5.0,M10.5.0/3");
  int32_t summer = 737972;  // 2021-07-01
  info = MakeInfo(&summer, 0, &tso, 0, false);
  EXPECT_EQ(DateToTimeStampOffset(info), csSuccess);
  EXPECT_EQ(tso, (TSQLTimeStampOffset{2021, 7, 1, 0, 0, 0, 0, 2, 0}));
  // The January date under the same zone gives offset 1 where July gave 2, so the offset depends
  // on the value converted and not on the moment the test runs.
  info = MakeInfo(&date, 0, &tso, 0, false);
  EXPECT_EQ(DateToTimeStampOffset(info), csSuccess);
  EXPECT_EQ(tso.TimeZoneHour, 1);
  // Moving from an offset record to a plain one does change the clock time: noon at offset 0 in
  // July is 14:00 local summer time.
  TSQLTimeStampOffset utcNoon{2021, 7, 1, 12, 0, 0, 0, 0, 0};
  TSQLTimeStamp local;
  info = MakeInfo(&utcNoon, 0, &local, 0, false);
  EXPECT_EQ(TimeStampOffsetToTimeStamp(info), csSuccess);
  EXPECT_EQ(local, (TSQLTimeStamp{2021, 7, 1, 14, 0, 0, 0}));
}

TEST_F(CRConvertText, DateSourcesToText) {
  uint8_t dest[64];
  int32_t date = 737455;
  // The length argument is the capacity of the destination in characters, and on success
  // DestLength returns what was written, here 10.
  TConvertInfo info = MakeInfo(&date, 0, dest, 20, false);
  EXPECT_EQ(DateToVarChar(info), csSuccess);
  EXPECT_STREQ(reinterpret_cast<char*>(dest), "2020-01-31");
  EXPECT_EQ(info.DestLength, 10);

  std::memset(dest, 0xAB, sizeof dest);
  info = MakeInfo(&date, 0, dest, 5, false);
  EXPECT_EQ(DateToVarChar(info), csValueOverflow);
  EXPECT_EQ(dest[0], 0xAB);
  // Cut to five characters with errors ignored. The status stays csValueOverflow, so a caller can
  // still tell that the text is incomplete.
  info = MakeInfo(&date, 0, dest, 5, true);
  EXPECT_EQ(DateToVarChar(info), csValueOverflow);
  EXPECT_STREQ(reinterpret_cast<char*>(dest), "2020-");

  // Invalid: nothing written without IgnoreConvertErrors, the empty text with it.
  int32_t zero = 0;
  std::memset(dest, 0xAB, sizeof dest);
  info = MakeInfo(&zero, 0, dest, 20, false);
  EXPECT_EQ(DateToVarChar(info), csInvalidDateTimeValue);
  EXPECT_EQ(dest[0], 0xAB);
  // The info of the failed call can be used again, as only the flag has to change.
  info.IgnoreConvertErrors = true;
  EXPECT_EQ(DateToVarChar(info), csInvalidDateTimeValue);
  EXPECT_EQ(dest[0], 0);

  // Half a second past midnight is still printed as a date alone, because the text without a
  // format shows whole seconds and would have only zeros.
  double midnight = 63716112000000.0, half = 63716112000500.0, t1030 = 63716149800000.0;
  for (double* v : {&midnight, &half}) {
    info = MakeInfo(v, 0, dest, 30, false);
    EXPECT_EQ(DateTimeToVarChar(info), csSuccess);
    EXPECT_STREQ(reinterpret_cast<char*>(dest), "2020-01-31");
  }
  info = MakeInfo(&t1030, 0, dest, 30, false);
  EXPECT_EQ(DateTimeToVarChar(info), csSuccess);
  EXPECT_STREQ(reinterpret_cast<char*>(dest), "2020-01-31 10:30:00");

  int32_t time = 37815123;
  // The capacity of 8 cannot hold the 12 characters of the format. The format is shortened before
  // the value is written, so this is a success and not an overflow.
  info = MakeInfo(&time, 0, dest, 8, false);
  info.Format = "hh:nn:ss.zzz";  // shortened to the capacity
  EXPECT_EQ(TimeToVarChar(info), csSuccess);
  EXPECT_STREQ(reinterpret_cast<char*>(dest), "10:30:15");

  // Wide text counts UTF-16 units.
  char16_t wdest[32];
  // The limit of 20 is in UTF-16 units, so the destination would need 40 bytes for them and more
  // for the terminator.
  info = MakeInfo(&date, 0, wdest, 20, false);
  EXPECT_EQ(DateToWVarChar(info), csSuccess);
  EXPECT_EQ(std::u16string(wdest), u"2020-01-31");

  // Heap kinds get a new buffer.
  TStringHeap heap;
  uint8_t cell[8] = {};
  info = MakeInfo(&date, 0, cell, 20, false);
  // A heap destination needs the heap in the info. The converter stores the new buffer's pointer
  // in the cell and the caller owns it, hence the DisposeBuf below.
  info.StringHeap = &heap;
  EXPECT_EQ(DateToExtVarChar(info), csSuccess);
  EXPECT_STREQ(static_cast<char*>(LoadCellPointer(cell)), "2020-01-31");
  heap.DisposeBuf(LoadCellPointer(cell));

  // A memo without a limit keeps the whole format.
  TRefPtr<TBlob> blob = TBlob::Create();
  uint8_t blobCell[8];
  // The cell holds a plain pointer, and blob keeps the object alive for as long as the cell is in
  // use.
  StoreCellPointer(blobCell, blob.get());
  // A length of 0 means no limit for a memo, so the format is not shortened as it was for the
  // 8-character field.
  info = MakeInfo(&time, 0, blobCell, 0, false);
  info.Format = "hh:nn:ss.zzz";
  EXPECT_EQ(TimeToText(info), csSuccess);
  EXPECT_EQ(blob->GetAsString(), "10:30:15.123");
  EXPECT_EQ(info.DestLength, 12);
  // With a limit of 5 and errors not ignored the memo keeps its earlier contents, which are the
  // same 12 characters as before.
  info = MakeInfo(&time, 0, blobCell, 5, false);
  EXPECT_EQ(TimeToText(info), csStringTruncated);  // not turned into csValueOverflow
  EXPECT_EQ(blob->GetAsString(), "10:30:15.123");

  TRefPtr<TBlob> wblob = TBlob::Create();
  StoreCellPointer(blobCell, wblob.get());
  info = MakeInfo(&date, 0, blobCell, 0, false);
  EXPECT_EQ(DateToWText(info), csSuccess);
  EXPECT_TRUE(wblob->IsUnicode());
  // Ten characters at two bytes each; no terminator is stored in the blob.
  EXPECT_EQ(wblob->GetSize(), 20u);
}

TEST_F(CRConvertText, DateRangeEdges) {
  // The limits are day 1 and day 3652059, the last day of year 9999. One day further, or a
  // negative day, is a status for both the text and the timestamp destination.
  struct Case {
    int32_t day;
    TConvertStatus status;
    const char* text;
  } cases[] = {
      {1, csSuccess, "0001-01-01"},          {3652059, csSuccess, "9999-12-31"},
      {737484, csSuccess, "2020-02-29"},     {3652060, csInvalidDateTimeValue, nullptr},
      {-5, csInvalidDateTimeValue, nullptr},
  };
  for (const Case& c : cases) {
    char dest[32];
    std::memset(dest, 0x55, sizeof dest);
    TConvertInfo info = MakeInfo(&c.day, 0, dest, 20, false);
    EXPECT_EQ(DateToVarChar(info), c.status) << c.day;
    if (c.text) {
      EXPECT_STREQ(dest, c.text);
    } else {
      EXPECT_EQ(dest[0], 0x55);
    }
    TSQLTimeStamp ts{};
    info = MakeInfo(&c.day, 0, &ts, 0, false);
    EXPECT_EQ(DateToTimeStamp(info), c.status) << c.day;
  }
}

TEST_F(CRConvertText, DateSourcesToBytesAndVariant) {
  double dt = 63716149800000.0;
  uint8_t dest[16];
  std::memset(dest, 0xAB, sizeof dest);
  // A DateTime is eight bytes and the capacity is four, so the value does not fit.
  TConvertInfo info = MakeInfo(&dt, 0, dest, 4, false);
  EXPECT_EQ(DateTimeToBytes(info), csBinaryTruncated);
  EXPECT_EQ(dest[0], 0xAB);
  info.IgnoreConvertErrors = true;
  EXPECT_EQ(DateTimeToBytes(info), csBinaryTruncated);
  // With errors ignored the first four bytes are stored as they are, and the byte after the
  // capacity keeps its marker.
  EXPECT_EQ(std::memcmp(dest, &dt, 4), 0);
  EXPECT_EQ(dest[4], 0xAB);

  int32_t date = 737455;
  info = MakeInfo(&date, 0, dest, 10, false);
  EXPECT_EQ(DateToVarBytes(info), csSuccess);
  // Variable bytes begin with a 16-bit little-endian count, 4 for a date, and the data follows at
  // offset 2.
  EXPECT_EQ(LoadLE16(dest), 4);
  EXPECT_EQ(LoadLE32(dest + 2), 737455u);

  TRefPtr<TVariantObject> object = MakeShared<TVariantObject>();
  uint8_t cell[8];
  // The cell points at the variant object, and the converter replaces the value inside it; the
  // object itself stays owned by the reference above.
  StoreCellPointer(cell, object.get());
  info = MakeInfo(&dt, 0, cell, 0, false);
  EXPECT_EQ(DateTimeToVariant(info), csSuccess);
  EXPECT_EQ(object->Value.VType(), varDate);
  // In the variant the value is a TDateTime in days, so 10:30 is the fraction 10.5/24 and not a
  // number of milliseconds.
  EXPECT_DOUBLE_EQ(object->Value.AsDouble(), EncodeDate(2020, 1, 31) + 10.5 / 24);
  // An invalid day is a status, not an exception.
  int32_t zero = 0;
  info = MakeInfo(&zero, 0, cell, 0, false);
  EXPECT_EQ(DateToVariant(info), csInvalidDateTimeValue);
  // The variant still holds the result of the previous call, which shows that the failed one did
  // not clear it.
  EXPECT_DOUBLE_EQ(object->Value.AsDouble(), EncodeDate(2020, 1, 31) + 10.5 / 24);
}

// ---------------------------------------------------------------------------------------------
// From timestamps

TEST_F(CRConvertText, TimeStampToDateKinds) {
  // The base date 1899-12-30 and the all-zero date both count as no date: taking the time from
  // such a record is a success, while taking it from 2020-01-31 is csDataTruncated. The all-zero
  // record becomes day 693594. Fields are checked before anything is dropped, so 29 February 2021
  // is an invalid timestamp, and with errors ignored the base date is stored.
  struct Case {
    TSQLTimeStamp ts;
    TConvertProc proc;
    bool ignore;
    TConvertStatus status;
    bool written;
    double value;
  } cases[] = {
      {{2020, 1, 31, 10, 30, 0, 0}, TimeStampToDate, false, csDataTruncated, false, 0},
      {{2020, 1, 31, 10, 30, 0, 0}, TimeStampToDate, true, csDataTruncated, true, 737455},
      {{2020, 1, 31, 10, 30, 0, 0}, TimeStampToTime, true, csDataTruncated, true, 37800000},
      {{2020, 1, 31, 10, 30, 0, 0}, TimeStampToDateTime, false, csSuccess, true, 63716149800000.0},
      {{2020, 1, 31, 0, 0, 0, 0}, TimeStampToDate, false, csSuccess, true, 737455},
      {{1899, 12, 30, 10, 30, 0, 0}, TimeStampToTime, false, csSuccess, true, 37800000},
      {{2021, 2, 29, 0, 0, 0, 0}, TimeStampToDate, false, csInvalidSQLTimeStampValue, false, 0},
      {{2021, 2, 29, 0, 0, 0, 0}, TimeStampToDate, true, csInvalidSQLTimeStampValue, true, 693594},
      {{0, 0, 0, 0, 0, 0, 0}, TimeStampToDate, false, csSuccess, true, 693594},
      {{0, 0, 0, 0, 0, 0, 0}, TimeStampToDateTime, false, csSuccess, true, 59926521600000.0},
      {{2020, 1, 31, 10, 30, 15, 500000},
       TimeStampToDateTime,
       false,
       csSuccess,
       true,
       63716149815500.0},
      {{2020, 1, 31, 10, 30, 15, 1000000},
       TimeStampToDateTime,
       false,
       csInvalidSQLTimeStampValue,
       false,
       0},
      {{0, 0, 0, 12, 0, 0, 0}, TimeStampToTime, false, csSuccess, true, 43200000},
      {{1, 1, 1, 0, 0, 0, 0}, TimeStampToDate, false, csSuccess, true, 1},
      {{9999, 12, 31, 0, 0, 0, 0}, TimeStampToDate, false, csSuccess, true, 3652059},
  };
  for (const Case& c : cases) {
    uint8_t dest[8];
    std::memset(dest, 0xAB, sizeof dest);
    TConvertInfo info = MakeInfo(&c.ts, 0, dest, 0, c.ignore);
    EXPECT_EQ(c.proc(info), c.status) << c.ts.Year << "-" << c.ts.Month << "-" << c.ts.Day;
    if (!c.written) {
      for (uint8_t b : dest) ASSERT_EQ(b, 0xAB);
      continue;
    }
    double got;
    // Comparing the function pointers tells which width to read back: eight bytes for
    // TimeStampToDateTime and four for the other two.
    if (c.proc == TimeStampToDateTime)
      std::memcpy(&got, dest, 8);
    else
      got = static_cast<int32_t>(LoadLE32(dest));
    EXPECT_EQ(got, c.value) << c.ts.Year << "-" << c.ts.Month << "-" << c.ts.Day;
  }
}

TEST_F(CRConvertText, TimeStampOffsetMovesToLocalTime) {
  SetTZ("<+01>-1");
  // 10:30 at +02:00 is 8:30 UTC, which is 9:30 in the local zone of +01:00 set above. The date
  // kinds below all start from that moved value.
  TSQLTimeStampOffset src{2020, 1, 31, 10, 30, 0, 250000, 2, 0};
  double dt = 0;
  TConvertInfo info = MakeInfo(&src, 0, &dt, 0, false);
  EXPECT_EQ(TimeStampOffsetToDateTime(info), csSuccess);
  EXPECT_EQ(dt, 63716146200250.0);  // 09:30:00.250

  TSQLTimeStamp ts;
  info = MakeInfo(&src, 0, &ts, 0, false);
  EXPECT_EQ(TimeStampOffsetToTimeStamp(info), csSuccess);
  EXPECT_EQ(ts, (TSQLTimeStamp{2020, 1, 31, 9, 30, 0, 250000}));

  int32_t ms = 0;
  info = MakeInfo(&src, 0, &ms, 0, true);
  EXPECT_EQ(TimeStampOffsetToTime(info), csDataTruncated);
  // 9:30 is 34200000 ms, and 250000 microseconds add 250. The status is csDataTruncated because
  // the date was dropped.
  EXPECT_EQ(ms, 34200250);

  // Crossing midnight backwards.
  TSQLTimeStampOffset early{2020, 3, 1, 0, 30, 0, 0, 5, 30};
  int32_t day = 0;
  info = MakeInfo(&early, 0, &day, 0, true);
  EXPECT_EQ(TimeStampOffsetToDate(info), csDataTruncated);
  EXPECT_EQ(day, 737484);  // 2020-02-29

  // A minute beyond 59: the value is moved by its hour alone under IgnoreConvertErrors.
  TSQLTimeStampOffset badMinute{2020, 1, 31, 10, 30, 0, 0, 2, 75};
  TSQLTimeStamp keep{7, 7, 7, 0, 0, 0, 0};
  ts = keep;
  info = MakeInfo(&badMinute, 0, &ts, 0, false);
  EXPECT_EQ(TimeStampOffsetToTimeStamp(info), csInvalidSQLTimeStampValue);
  EXPECT_EQ(ts, keep);
  info.IgnoreConvertErrors = true;
  EXPECT_EQ(TimeStampOffsetToTimeStamp(info), csInvalidSQLTimeStampValue);
  // Ten thirty less the 2 hours of the source and plus the 1 hour of the local zone is 9:30; the
  // 75 minutes take no part.
  EXPECT_EQ(ts, (TSQLTimeStamp{2020, 1, 31, 9, 30, 0, 0}));

  // Invalid fields are a status, never an exception; the substitute is not moved.
  TSQLTimeStampOffset bad{2020, 13, 1, 0, 0, 0, 0, 5, 0};
  info = MakeInfo(&bad, 0, &dt, 0, false);
  EXPECT_EQ(TimeStampOffsetToDateTime(info), csInvalidSQLTimeStampValue);
  info = MakeInfo(&bad, 0, &ts, 0, true);
  EXPECT_EQ(TimeStampOffsetToTimeStamp(info), csInvalidSQLTimeStampValue);
  EXPECT_EQ(ts, (TSQLTimeStamp{1899, 12, 30, 0, 0, 0, 0}));
  // A move past 9999-12-31 leaves the calendar.
  TSQLTimeStampOffset last{9999, 12, 31, 23, 30, 0, 0, -5, 0};
  info = MakeInfo(&last, 0, &dt, 0, false);
  EXPECT_EQ(TimeStampOffsetToDateTime(info), csInvalidSQLTimeStampValue);

  // TimeStamp to TimeStampOffset attaches the local offset; −90 minutes is −1 and 30.
  SetTZ("<-0130>+1:30");
  TSQLTimeStamp plain{2020, 1, 31, 10, 30, 0, 0};
  TSQLTimeStampOffset out;
  // From plain to offset the clock fields stay as they are and the zone is added, unlike the
  // opposite direction, which moves them.
  info = MakeInfo(&plain, 0, &out, 0, false);
  EXPECT_EQ(TimeStampToTimeStampOffset(info), csSuccess);
  EXPECT_EQ(out, (TSQLTimeStampOffset{2020, 1, 31, 10, 30, 0, 0, -1, 30}));
}

TEST_F(CRConvertText, TimeStampToText) {
  char dest[64];
  TSQLTimeStamp empty{};
  TConvertInfo info = MakeInfo(&empty, 0, dest, 40, false);
  EXPECT_EQ(TimeStampToVarChar(info), csSuccess);
  // The all-zero record is a valid value and prints as zeros; it is not replaced by the base date
  // as in the date kinds.
  EXPECT_STREQ(dest, "0000-00-00 00:00:00");

  TSQLTimeStamp ts{2020, 1, 31, 10, 30, 15, 123};
  info = MakeInfo(&ts, 0, dest, 40, false);
  // SourceScale sets the number of fraction digits. 123 microseconds are below one millisecond, so
  // three digits show ".000".
  info.SourceScale = 3;
  EXPECT_EQ(TimeStampToVarChar(info), csSuccess);
  EXPECT_STREQ(dest, "2020-01-31 10:30:15.000");
  ts.Fractions = 500000;
  EXPECT_EQ(TimeStampToVarChar(info), csSuccess);
  EXPECT_STREQ(dest, "2020-01-31 10:30:15.500");

  // The record's settings come from the TConvertInfo for dkTimeStamp.
  TFormatSettings other = DefaultFormatSettings();
  other.ShortDateFormat = "dd/mm/yyyy";
  other.DateSeparator = '.';
  // Only the pointer is stored in the info, so other must stay alive while the conversions below
  // use it.
  info.FormatSettings = &other;
  info.SourceScale = 0;
  EXPECT_EQ(TimeStampToVarChar(info), csSuccess);
  EXPECT_STREQ(dest, "31.01.2020 10:30:15");

  TSQLTimeStampOffset tso{2020, 1, 31, 10, 30, 0, 0, -5, 30};
  info = MakeInfo(&tso, 0, dest, 40, false);
  info.FormatSettings = &other;  // not used for the offset kind
  EXPECT_EQ(TimeStampOffsetToVarChar(info), csSuccess);
  // The date still has the process settings' form, and the offset follows as a signed hour and
  // minute.
  EXPECT_STREQ(dest, "2020-01-31 10:30:00 -05:30");
  tso.TimeZoneHour = 14;
  tso.TimeZoneMinute = 0;
  EXPECT_EQ(TimeStampOffsetToVarChar(info), csSuccess);
  EXPECT_STREQ(dest, "2020-01-31 10:30:00 +14:00");
  tso.TimeZoneHour = 0;
  tso.TimeZoneMinute = -30;  // 30 minutes east: the minutes carry the sign
  EXPECT_EQ(TimeStampOffsetToVarChar(info), csSuccess);
  EXPECT_STREQ(dest, "2020-01-31 10:30:00 +00:30");
  // With hour 0 a positive minute prints as "-00:30" and a negative one as "+00:30". This is the
  // reverse of what the number suggests, so both directions of the conversion must agree on it.
  tso.TimeZoneMinute = 30;
  EXPECT_EQ(TimeStampOffsetToVarChar(info), csSuccess);
  EXPECT_STREQ(dest, "2020-01-31 10:30:00 -00:30");

  // Too short: csValueOverflow and nothing written.
  std::memset(dest, 0x55, sizeof dest);
  info = MakeInfo(&tso, 0, dest, 10, false);
  EXPECT_EQ(TimeStampOffsetToVarChar(info), csValueOverflow);
  EXPECT_EQ(dest[0], 0x55);

  // A month without a name is a status.
  TSQLTimeStamp badMonth{2020, 13, 1, 0, 0, 0, 0};
  info = MakeInfo(&badMonth, 0, dest, 40, false);
  info.Format = "dd mmm yyyy";
  EXPECT_EQ(TimeStampToVarChar(info), csInvalidSQLTimeStampValue);
  EXPECT_EQ(dest[0], 0x55);

  // A record no calendar or clock has is never written out as if it were a value.
  const TSQLTimeStamp broken[] = {{2020, 13, 1, 0, 0, 0, 0},
                                  {2021, 2, 29, 10, 0, 0, 0},
                                  {2020, 1, 31, 25, 0, 0, 0},
                                  {2020, 1, 31, 10, 30, 15, 5000000}};
  for (const TSQLTimeStamp& b : broken) {
    SCOPED_TRACE(b.Fractions);
    info = MakeInfo(&b, 0, dest, 40, false);
    info.SourceScale = 6;
    EXPECT_EQ(TimeStampToVarChar(info), csInvalidSQLTimeStampValue);
    EXPECT_EQ(dest[0], 0x55);
    // Ignoring errors yields the empty text here, not the base date, so the record's substitute
    // never shows up as if it were data.
    info = MakeInfo(&b, 0, dest, 40, true);
    EXPECT_EQ(TimeStampToVarChar(info), csInvalidSQLTimeStampValue);
    EXPECT_STREQ(dest, "");
    // The call above stored a terminator in dest[0], so the marker is put back for the next round.
    std::memset(dest, 0x55, sizeof dest);
  }
  // The date and time are fine and only the zone's 75 minutes are wrong, which is enough to refuse
  // the record.
  TSQLTimeStampOffset brokenZone{2020, 1, 31, 10, 30, 0, 0, 2, 75};
  info = MakeInfo(&brokenZone, 0, dest, 40, false);
  EXPECT_EQ(TimeStampOffsetToVarChar(info), csInvalidSQLTimeStampValue);
  EXPECT_EQ(dest[0], 0x55);
}

TEST_F(CRConvertText, TimeStampToBytes) {
  TSQLTimeStamp ts{2020, 1, 31, 10, 30, 0, 0};
  uint8_t dest[20];
  TConvertInfo info = MakeInfo(&ts, 0, dest, 16, false);
  EXPECT_EQ(TimeStampToBytes(info), csSuccess);
  // The bytes are the memory image of the record, 16 of them, so the field order and sizes of
  // TSQLTimeStamp are part of the stored format.
  EXPECT_EQ(std::memcmp(dest, &ts, 16), 0);
  info = MakeInfo(&ts, 0, dest, 8, false);
  EXPECT_EQ(TimeStampToBytes(info), csBinaryTruncated);

  TRefPtr<TBlob> blob = TBlob::Create();
  uint8_t cell[8];
  StoreCellPointer(cell, blob.get());
  TSQLTimeStampOffset tso{2020, 1, 31, 10, 30, 0, 0, 2, 0};
  info = MakeInfo(&tso, 0, cell, 0, false);
  EXPECT_EQ(TimeStampOffsetToBlob(info), csSuccess);
  // The offset record is four bytes longer than the plain one, which is the room for the two zone
  // fields.
  EXPECT_EQ(blob->GetSize(), 20u);
}

// ---------------------------------------------------------------------------------------------
// Text to date and time kinds

TEST_F(CRConvertText, TextToDateKinds) {
  for (int k = 0; k < 4; ++k) {
    bool wide = k >= 2, ext = (k & 1) != 0;
    using P = TConvertProc;
    // Each array lists its converters in the order of k: 8-bit, 8-bit heap, wide, wide heap. It
    // has to match the way wide and ext are derived from k above.
    P toDate[] = {VarCharToDate, ExtVarCharToDate, WVarCharToDate, ExtWVarCharToDate};
    P toTime[] = {VarCharToTime, ExtVarCharToTime, WVarCharToTime, ExtWVarCharToTime};
    P toDateTime[] = {VarCharToDateTime, ExtVarCharToDateTime, WVarCharToDateTime,
                      ExtWVarCharToDateTime};
    P toTS[] = {VarCharToTimeStamp, ExtVarCharToTimeStamp, WVarCharToTimeStamp,
                ExtWVarCharToTimeStamp};
    P toTSO[] = {VarCharToTimeStampOffset, ExtVarCharToTimeStampOffset, WVarCharToTimeStampOffset,
                 ExtWVarCharToTimeStampOffset};

    TextSource good("2020-01-31 10:30:15.25", wide, ext);
    // The quarter second lets one text check all destinations: it is 250 ms for a time or DateTime
    // and 250000 microseconds for the records. A date drops the time and therefore reports
    // truncation.
    int32_t day = -1;
    TConvertInfo info = MakeInfo(good.Source(), good.units, &day, 0, false);
    EXPECT_EQ(toDate[k](info), csDataTruncated) << k;
    EXPECT_EQ(day, -1);  // a failure: written only with IgnoreConvertErrors
    info = MakeInfo(good.Source(), good.units, &day, 0, true);
    EXPECT_EQ(toDate[k](info), csDataTruncated) << k;
    EXPECT_EQ(day, 737455);
    int32_t ms = -1;
    info = MakeInfo(good.Source(), good.units, &ms, 0, false);
    EXPECT_EQ(toTime[k](info), csSuccess);
    EXPECT_EQ(ms, 37815250);
    double dt = 0;
    info = MakeInfo(good.Source(), good.units, &dt, 0, false);
    EXPECT_EQ(toDateTime[k](info), csSuccess);
    EXPECT_EQ(dt, 63716149815250.0);
    TSQLTimeStamp ts{};
    info = MakeInfo(good.Source(), good.units, &ts, 0, false);
    EXPECT_EQ(toTS[k](info), csSuccess);
    EXPECT_EQ(ts, (TSQLTimeStamp{2020, 1, 31, 10, 30, 15, 250000}));
    TSQLTimeStampOffset tso{};
    // A leftover zone that must be overwritten: text without a zone gives offset 0, not the local
    // offset and not the old value.
    tso.TimeZoneHour = 9;
    info = MakeInfo(good.Source(), good.units, &tso, 0, false);
    EXPECT_EQ(toTSO[k](info), csSuccess);
    EXPECT_EQ(tso, (TSQLTimeStampOffset{2020, 1, 31, 10, 30, 15, 250000, 0, 0}));

    // Empty text: a status; untouched without IgnoreConvertErrors, the substitute with it.
    TextSource empty("", wide, ext);
    // Twenty bytes hold the largest destination, the offset record, so one buffer serves all five
    // converters.
    uint8_t dest[20];
    for (P proc : {toDate[k], toTime[k], toDateTime[k], toTS[k], toTSO[k]}) {
      std::memset(dest, 0xAB, sizeof dest);
      info = MakeInfo(empty.Source(), 0, dest, 0, false);
      EXPECT_EQ(proc(info), csInvalidDateTimeValue);
      for (uint8_t b : dest) ASSERT_EQ(b, 0xAB);
    }
    info = MakeInfo(empty.Source(), 0, &dt, 0, true);
    EXPECT_EQ(toDateTime[k](info), csInvalidDateTimeValue);
    // The substitute depends on the destination: the base date for a date, its midnight for a
    // DateTime and 0 for a time, while the records get 1899-12-30 with zero time and zone.
    EXPECT_EQ(dt, 59926521600000.0);
    info = MakeInfo(empty.Source(), 0, &day, 0, true);
    EXPECT_EQ(toDate[k](info), csInvalidDateTimeValue);
    EXPECT_EQ(day, 693594);
    info = MakeInfo(empty.Source(), 0, &ms, 0, true);
    EXPECT_EQ(toTime[k](info), csInvalidDateTimeValue);
    EXPECT_EQ(ms, 0);
    info = MakeInfo(empty.Source(), 0, &ts, 0, true);
    EXPECT_EQ(toTS[k](info), csInvalidDateTimeValue);
    EXPECT_EQ(ts, (TSQLTimeStamp{1899, 12, 30, 0, 0, 0, 0}));
    info = MakeInfo(empty.Source(), 0, &tso, 0, true);
    EXPECT_EQ(toTSO[k](info), csInvalidDateTimeValue);
    EXPECT_EQ(tso, (TSQLTimeStampOffset{1899, 12, 30, 0, 0, 0, 0, 0, 0}));

    // A Format is honoured by every text kind.
    TextSource dotted("31.12.2020 23:59:59.999999", wide, ext);
    info = MakeInfo(dotted.Source(), dotted.units, &ts, 0, false);
    info.Format = "dd.mm.yyyy hh:nn:ss";
    EXPECT_EQ(toTS[k](info), csSuccess);
    EXPECT_EQ(ts, (TSQLTimeStamp{2020, 12, 31, 23, 59, 59, 999999}));
    // A malformed fraction is a status, not an exception.
    TextSource badFraction("31.12.2020 10:00:00.x", wide, ext);
    // The cast to void* lets memset fill a record type without a compiler warning about
    // overwriting an object.
    std::memset(static_cast<void*>(&ts), 0xAB, sizeof ts);
    info = MakeInfo(badFraction.Source(), badFraction.units, &ts, 0, false);
    info.Format = "dd.mm.yyyy hh:nn:ss";
    EXPECT_EQ(toTS[k](info), csInvalidDateTimeValue);
    // Two marker bytes read as one 16-bit year, so the first field was not touched.
    EXPECT_EQ(ts.Year, 0xABAB);
  }
}

TEST_F(CRConvertText, TextToTimeStampOffsetReadsTheZoneItWrites) {
  // For "-00:30" the hour is 0 and cannot carry a sign, so the record holds minute 30, the form
  // that the writer prints as "-00:30". An offset of 14 hours is accepted and 15 is not, and
  // minutes must stay below 60. Text without a zone reads as offset 0.
  struct Case {
    const char* text;
    TConvertStatus status;
    TSQLTimeStampOffset value;
  } cases[] = {
      {"2020-01-31 10:30:00 +02:00", csSuccess, {2020, 1, 31, 10, 30, 0, 0, 2, 0}},
      {"2020-01-31 10:30:00 -05:30", csSuccess, {2020, 1, 31, 10, 30, 0, 0, -5, 30}},
      {"2020-01-31 10:30:00 -00:30", csSuccess, {2020, 1, 31, 10, 30, 0, 0, 0, 30}},
      {"2020-01-31 10:30:00.5 +14:00", csSuccess, {2020, 1, 31, 10, 30, 0, 500000, 14, 0}},
      {"2020-01-31 10:30:00", csSuccess, {2020, 1, 31, 10, 30, 0, 0, 0, 0}},
      {"2020-01-31 10:30:00 +15:00", csInvalidDateTimeValue, {}},
      {"2020-01-31 10:30:00 +02:75", csInvalidDateTimeValue, {}},
  };
  for (const Case& c : cases) {
    TextSource src(c.text, true, false);
    TSQLTimeStampOffset out{};
    TConvertInfo info = MakeInfo(src.Source(), src.units, &out, 0, false);
    EXPECT_EQ(WVarCharToTimeStampOffset(info), c.status) << c.text;
    if (c.status == csSuccess) {
      EXPECT_EQ(out, c.value) << c.text;
    }
    // The text written for the record reads back as the same record.
    if (c.status == csSuccess) {
      char text[64];
      info = MakeInfo(&c.value, 0, text, 60, false);
      // Six digits keep the whole microsecond fraction; with fewer, the record with half a second
      // could still pass but finer values would be lost on the way back.
      info.SourceScale = 6;
      ASSERT_EQ(TimeStampOffsetToVarChar(info), csSuccess);
      TSQLTimeStampOffset back{};
      // The length comes from the text actually written, and the wide source read above is now
      // read back through the 8-bit converter, so both share one zone syntax.
      info = MakeInfo(text, static_cast<int32_t>(std::strlen(text)), &back, 0, false);
      EXPECT_EQ(VarCharToTimeStampOffset(info), csSuccess) << text;
      EXPECT_EQ(back, c.value) << text;
    }
  }
}

TEST_F(CRConvertText, TextToDateReadsTheWholeSourceLength) {
  // A fixed-width field: the text, a NUL and blanks, all inside the source length.
  const char field[] = "2020-01-31\0   ";
  int32_t day = 0;
  // 14 is 10 characters of date, one NUL and three blanks. Trailing NULs and blanks are padding,
  // so the date is read as if the field ended after the day.
  TConvertInfo info = MakeInfo(field, 14, &day, 0, false);
  EXPECT_EQ(VarCharToDate(info), csSuccess);
  EXPECT_EQ(day, 737455);
  EXPECT_EQ(info.SourceLength, 14);  // left as it came in
  // A NUL inside the text is not an end of the text.
  const char broken[] = "2020\0-01-31";
  // Eleven characters with the NUL after the year. If reading stopped there, "2020" would be
  // judged alone; the whole length is taken and the text refused. This differs from the integer
  // and float readers, which do stop at a NUL.
  info = MakeInfo(broken, 11, &day, 0, false);
  EXPECT_EQ(VarCharToDate(info), csInvalidDateTimeValue);

  // A time of day that the date drops fails like every other failure: the day is written only
  // with IgnoreConvertErrors.
  const char withTime[] = "2020-12-31 10:30";
  day = -7;
  info = MakeInfo(withTime, 16, &day, 0, false);
  EXPECT_EQ(VarCharToDate(info), csDataTruncated);
  EXPECT_EQ(day, -7);
  info = MakeInfo(withTime, 16, &day, 0, true);
  EXPECT_EQ(VarCharToDate(info), csDataTruncated);
  EXPECT_EQ(day, 737790);
}

TEST_F(CRConvertText, TextToTimeStampUsesTheRecordSettings) {
  TFormatSettings other = DefaultFormatSettings();
  other.ShortDateFormat = "dd/mm/yyyy";
  other.DateSeparator = '/';
  TextSource src("31/01/2020 10:00", false, false);
  TSQLTimeStamp ts{};
  TConvertInfo info = MakeInfo(src.Source(), src.units, &ts, 0, false);
  // With the process settings the text is in the wrong order and has the wrong separator. The next
  // call changes nothing but the settings pointer, so the success comes from the record's own
  // settings.
  EXPECT_EQ(VarCharToTimeStamp(info), csInvalidDateTimeValue);
  info.FormatSettings = &other;
  EXPECT_EQ(VarCharToTimeStamp(info), csSuccess);
  EXPECT_EQ(ts, (TSQLTimeStamp{2020, 1, 31, 10, 0, 0, 0}));
}

// ---------------------------------------------------------------------------------------------
// Text to text, bytes, blobs, variants and GUIDs

TEST_F(CRConvertText, TextToTextTruncation) {
  char dest[16];
  std::memset(dest, 0x55, sizeof dest);
  TextSource six("abcdef", false, false);
  TConvertInfo info = MakeInfo(six.Source(), 6, dest, 4, false);
  EXPECT_EQ(VarCharToVarChar(info), csStringTruncated);
  EXPECT_EQ(dest[0], 0x55);
  // A source length of -1 makes the converter find the length itself, up to the terminator, so the
  // status is the same as with an explicit 6.
  info = MakeInfo(six.Source(), -1, dest, 4, true);
  EXPECT_EQ(VarCharToVarChar(info), csStringTruncated);
  EXPECT_STREQ(dest, "abcd");
  EXPECT_EQ(info.DestLength, 4);

  // Wide to 8-bit: the limit counts UTF-8 bytes, and a cut never splits a character.
  TextSource wide("a\u00e9b", true, false);  // 3 units, 4 UTF-8 bytes
  std::memset(dest, 0x55, sizeof dest);
  info = MakeInfo(wide.Source(), 3, dest, 3, false);
  EXPECT_EQ(WVarCharToVarChar(info), csStringTruncated);
  EXPECT_EQ(dest[0], 0x55);
  // With room for two bytes the second character would be cut in half, so it is left out as a
  // whole and DestLength reports 1.
  info = MakeInfo(wide.Source(), 3, dest, 2, true);
  EXPECT_EQ(WVarCharToVarChar(info), csStringTruncated);
  EXPECT_STREQ(dest, "a");
  EXPECT_EQ(info.DestLength, 1);
  info = MakeInfo(wide.Source(), 3, dest, 4, false);
  EXPECT_EQ(WVarCharToVarChar(info), csSuccess);
  EXPECT_STREQ(dest, "a\u00e9b");

  // 8-bit to wide: a surrogate pair is not split.
  TextSource emoji("x\U0001F600", false, true);
  char16_t wdest[8];
  info = MakeInfo(emoji.Source(), emoji.units, wdest, 2, true);
  EXPECT_EQ(ExtVarCharToWVarChar(info), csStringTruncated);
  EXPECT_EQ(std::u16string(wdest), u"x");
  info = MakeInfo(emoji.Source(), emoji.units, wdest, 3, false);
  EXPECT_EQ(ExtVarCharToWVarChar(info), csSuccess);
  EXPECT_EQ(std::u16string(wdest), u"x\U0001F600");

  // Into the heap: a new buffer.
  TStringHeap heap;
  uint8_t cell[8] = {};
  info = MakeInfo(wide.Source(), 3, cell, 10, false);
  info.StringHeap = &heap;
  EXPECT_EQ(WVarCharToExtWVarChar(info), csSuccess);
  EXPECT_EQ(std::u16string(static_cast<char16_t*>(LoadCellPointer(cell))), u"a\u00e9b");
  heap.DisposeBuf(LoadCellPointer(cell));

  // Unpaired surrogates become U+FFFD, never invalid UTF-8.
  char16_t lone[] = {u'a', 0xD800, u'b', 0};
  info = MakeInfo(lone, 3, dest, 15, false);
  EXPECT_EQ(WVarCharToVarChar(info), csSuccess);
  EXPECT_STREQ(dest, "a\uFFFDb");
}

TEST_F(CRConvertText, TextToBytes) {
  TextSource wide("AB", true, false);
  uint8_t dest[8];
  std::memset(dest, 0x55, sizeof dest);
  TConvertInfo info = MakeInfo(wide.Source(), 2, dest, 8, false);
  EXPECT_EQ(WVarCharToBytes(info), csSuccess);
  EXPECT_EQ(info.DestLength, 4);
  // The bytes are the UTF-16LE units as stored; nothing is converted to UTF-8 for a binary
  // destination.
  EXPECT_EQ(std::memcmp(dest, "A\0B\0", 4), 0);
  EXPECT_EQ(dest[4], 0x55);  // no length word, no NUL, no fill
  std::memset(dest, 0x55, sizeof dest);
  info = MakeInfo(wide.Source(), 2, dest, 3, false);
  EXPECT_EQ(WVarCharToBytes(info), csBinaryTruncated);
  EXPECT_EQ(dest[0], 0x55);
  info = MakeInfo(wide.Source(), 2, dest, 3, true);
  EXPECT_EQ(WVarCharToBytes(info), csBinaryTruncated);
  // Binary data is cut at the byte limit even within a UTF-16 unit, unlike text, which keeps whole
  // characters.
  EXPECT_EQ(std::memcmp(dest, "A\0B", 3), 0);
  EXPECT_EQ(info.DestLength, 3);

  TextSource text("hello", false, false);
  info = MakeInfo(text.Source(), 5, dest, 8, false);
  EXPECT_EQ(VarCharToVarBytes(info), csSuccess);
  // The count word comes in front of the data and covers the five data bytes, not itself.
  EXPECT_EQ(LoadLE16(dest), 5);
  EXPECT_EQ(std::memcmp(dest + 2, "hello", 5), 0);

  TStringHeap heap;
  uint8_t cell[8] = {};
  info = MakeInfo(text.Source(), 5, cell, 8, false);
  // The heap buffer has the same layout as the inline form, count first, and has to be released by
  // the caller.
  info.StringHeap = &heap;
  EXPECT_EQ(VarCharToExtVarBytes(info), csSuccess);
  auto* buf = static_cast<uint8_t*>(LoadCellPointer(cell));
  EXPECT_EQ(LoadLE16(buf), 5);
  EXPECT_EQ(std::memcmp(buf + 2, "hello", 5), 0);
  heap.DisposeBuf(buf);
}

TEST_F(CRConvertText, TextToBlobs) {
  TRefPtr<TBlob> blob = TBlob::Create();
  uint8_t cell[8];
  StoreCellPointer(cell, blob.get());
  // Gives the blob contents to lose, so that a truncated conversion without ignoring can be seen
  // to leave them in place.
  blob->SetAsString("old contents");
  TextSource text("h\u00e9llo", false, false);  // 6 bytes
  TConvertInfo info = MakeInfo(text.Source(), text.units, cell, 3, false);
  EXPECT_EQ(VarCharToBlob(info), csStringTruncated);
  EXPECT_EQ(blob->GetAsString(), "old contents");  // untouched
  // Two bytes would end in the middle of the two-byte letter, so only "h" is kept.
  info = MakeInfo(text.Source(), text.units, cell, 2, true);
  EXPECT_EQ(VarCharToBlob(info), csStringTruncated);
  EXPECT_EQ(blob->GetAsString(), "h");  // the cut keeps whole characters
  info = MakeInfo(text.Source(), text.units, cell, 0, false);
  EXPECT_EQ(VarCharToBlob(info), csSuccess);
  EXPECT_EQ(blob->GetAsString(), "h\u00e9llo");
  EXPECT_FALSE(blob->IsUnicode());
  // A positive DestOffset writes at that place without clearing.
  info = MakeInfo(text.Source(), text.units, cell, 0, false);
  // The blob holds 6 bytes from the call before. Writing 6 more from offset 2 ends at byte 8, and
  // DestLength reports that end and not the number of bytes written.
  info.DestOffset = 2;
  EXPECT_EQ(VarCharToBlob(info), csSuccess);
  EXPECT_EQ(blob->GetSize(), 8u);
  EXPECT_EQ(info.DestLength, 8);

  // Wide text into a blob: the stored UTF-16 units; the form flag is left alone.
  TRefPtr<TBlob> raw = TBlob::Create();
  StoreCellPointer(cell, raw.get());
  TextSource wide("AB", true, true);
  info = MakeInfo(wide.Source(), 2, cell, 0, false);
  EXPECT_EQ(ExtWVarCharToBlob(info), csSuccess);
  // Two units of two bytes are stored raw. The blob is not marked as Unicode, because for a blob
  // they are just bytes, whereas a wide memo does get the mark.
  EXPECT_EQ(raw->GetSize(), 4u);
  EXPECT_FALSE(raw->IsUnicode());

  // Wide memo and 8-bit memo from wide text.
  TRefPtr<TBlob> wmemo = TBlob::Create();
  StoreCellPointer(cell, wmemo.get());
  info = MakeInfo(text.Source(), text.units, cell, 0, false);
  EXPECT_EQ(VarCharToWText(info), csSuccess);
  EXPECT_TRUE(wmemo->IsUnicode());
  // Five characters become five UTF-16 units, 10 bytes, although the UTF-8 source had 6.
  EXPECT_EQ(wmemo->GetSize(), 10u);
  TRefPtr<TBlob> memo = TBlob::Create();
  StoreCellPointer(cell, memo.get());
  info = MakeInfo(wide.Source(), 2, cell, 0, false);
  EXPECT_EQ(ExtWVarCharToText(info), csSuccess);
  EXPECT_EQ(memo->GetAsString(), "AB");

  // A non-empty memo of the other form, or no blob at all, is a broken precondition.
  info = MakeInfo(text.Source(), text.units, cell, 0, false);
  EXPECT_THROW(VarCharToWText(info), EAssertionFailed);
  uint8_t emptyCell[8] = {};
  info = MakeInfo(text.Source(), text.units, emptyCell, 0, false);
  EXPECT_THROW(VarCharToBlob(info), EAssertionFailed);
}

TEST_F(CRConvertText, TextToVariant) {
  TRefPtr<TVariantObject> object = MakeShared<TVariantObject>();
  uint8_t cell[8];
  StoreCellPointer(cell, object.get());
  TextSource text("abc", false, true);
  // A length of 1 would cut the text for a character destination; a variant ignores it and
  // receives all three characters.
  TConvertInfo info = MakeInfo(text.Source(), 3, cell, 1, false);
  EXPECT_EQ(ExtVarCharToVariant(info), csSuccess);
  EXPECT_EQ(object->Value.VType(), varString);
  EXPECT_EQ(object->Value.StrRef(), "abc");
  TextSource wide("\u00e9t\u00e9", true, false);
  info = MakeInfo(wide.Source(), 3, cell, 0, false);
  EXPECT_EQ(WVarCharToVariant(info), csSuccess);
  // The variant keeps the form of the source: wide text stays a UTF-16 string and 8-bit text stays
  // a byte string.
  EXPECT_EQ(object->Value.VType(), varOleStr);
  EXPECT_EQ(object->Value.UStrRef(), u"\u00e9t\u00e9");
}

TEST_F(CRConvertText, TextToGuid) {
  // Blanks around the text are dropped and missing braces are added, but the letter case is kept.
  // Only the exact layout is accepted: the last case has the right length of 38 yet a hyphen in
  // the wrong place, and the one before it ends in a letter that is no hexadecimal digit.
  struct Case {
    const char* text;
    TConvertStatus status;
    const char* written;
  } cases[] = {
      {"  6F9619FF-8B86-D011-B42D-00C04FC964FF \t", csSuccess,
       "{6F9619FF-8B86-D011-B42D-00C04FC964FF}"},
      {"{6f9619ff-8b86-d011-b42d-00c04fc964ff}", csSuccess,
       "{6f9619ff-8b86-d011-b42d-00c04fc964ff}"},
      {"{}", csInvalidGUIDValue, nullptr},
      {"x", csInvalidGUIDValue, nullptr},
      {"", csInvalidGUIDValue, nullptr},
      {"{6F9619FF-8B86-D011-B42D-00C04FC964FG}", csInvalidGUIDValue, nullptr},
      {"{6F9619FF8B86-D011-B42D-00C04FC964FF0}", csInvalidGUIDValue, nullptr},
  };
  for (const Case& c : cases) {
    for (int k = 0; k < 4; ++k) {
      bool wide = k >= 2, ext = (k & 1) != 0;
      TConvertProc procs[] = {VarCharToGuid, ExtVarCharToGuid, WVarCharToGuid, ExtWVarCharToGuid};
      TextSource src(c.text, wide, ext);
      char dest[40];
      std::memset(dest, 0x55, sizeof dest);
      // The length of 10 is not a limit here, since a GUID text has a fixed 38 characters: 36 and
      // two braces. The buffer must have room for 39 with the terminator.
      TConvertInfo info = MakeInfo(src.Source(), src.units, dest, 10, false);
      EXPECT_EQ(procs[k](info), c.status) << c.text;
      if (c.written) {
        EXPECT_STREQ(dest, c.written);
        EXPECT_EQ(info.DestLength, 38);
      } else {
        EXPECT_EQ(dest[0], 0x55) << c.text;
        // After a failure DestLength is as it came in, so the same info can be used again with
        // errors ignored, which stores the all-zero GUID.
        EXPECT_EQ(info.DestLength, 10);
        info.IgnoreConvertErrors = true;
        EXPECT_EQ(procs[k](info), csInvalidGUIDValue);
        EXPECT_STREQ(dest, "{00000000-0000-0000-0000-000000000000}");
      }
    }
  }
}

TEST_F(CRConvertText, StatusMessagesOfTheFamily) {
  // The value stands in front in the messages about invalid values and at the end, after a colon,
  // in those about truncation or length. The wording is compared as a whole, so a change to a
  // message has to be made here as well.
  EXPECT_EQ(FormatConvertStatusMessage(csInvalidDateTimeValue, "2021-02-29"),
            "2021-02-29 is an invalid date or time value");
  EXPECT_EQ(FormatConvertStatusMessage(csInvalidSQLTimeStampValue, "x"),
            "x is an invalid SQLTimeStamp value");
  EXPECT_EQ(FormatConvertStatusMessage(csDataTruncated, "d"),
            "Date or time value was truncated: d");
  EXPECT_EQ(FormatConvertStatusMessage(csInvalidGUIDValue, "g"), "g is an invalid GUID value");
  EXPECT_EQ(FormatConvertStatusMessage(csInvalidIntegerValue, "i"),
            "i is an invalid integer value");
  EXPECT_EQ(FormatConvertStatusMessage(csFractionTruncated, "2.5"),
            "Fractional part was truncated: 2.5");
  EXPECT_EQ(FormatConvertStatusMessage(csValueOverflow, "v"), "Value is too long: v");
}

}  // namespace
}  // namespace travo

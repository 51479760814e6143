/*
 * Feeds boundary values through the TDataConverters routines and compares the returned status with
 * the bytes, text, blob or variant left behind. A test wraps a source value and a patterned buffer
 * in a TConvertInfo, calls the converter, then reads the result from the buffer or from the object
 * whose pointer sits in a cell. Many tables go through RunBothWays, which pairs a strict run with
 * one that ignores errors. Converters also write lengths back into the TConvertInfo, so it is
 * built anew before a call. Two tests change the global format settings and put them back.
 */
#include "typemap/CRConvertNumbers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "foundation/MemBlob.h"
#include "foundation/MemHeap.h"
#include "platform/FMTBcd.h"
#include "platform/SysUtils.h"
#include "platform/Variant.h"

namespace travo {
namespace {

namespace TDC = TDataConverters;

// The pattern is non-zero on purpose: a text converter that forgets its terminator makes Chars()
// run on into 0xA5 bytes, so the comparison fails instead of passing by luck on a zeroed buffer.
constexpr uint8_t Fill = 0xA5;

// A destination buffer pre-filled with a pattern, so that untouched bytes can be told.
struct Dest {
  // 96 bytes hold the largest results used here: a 34-byte TBcd record, or text given a room of 80
  // characters plus its terminator. Pointers into this array are handed out as info.Dest, so a
  // Dest must stay in scope while its info is in use.
  alignas(8) uint8_t b[96];
  Dest() { std::memset(b, Fill, sizeof b); }
  // Scans from the given offset to the end of the buffer. With 0 it proves that nothing was
  // written; with a value's width it proves that nothing was written past the value. A stray byte
  // that happens to equal 0xA5 would go unnoticed.
  bool Untouched(size_t from = 0) const {
    for (size_t i = from; i < sizeof b; ++i)
      if (b[i] != Fill) return false;
    return true;
  }
  template <class T>
  T As() const {
    // Copies the bytes out instead of casting the pointer, which keeps the read within the
    // aliasing rules for whatever T a test asks for.
    T v;
    std::memcpy(&v, b, sizeof v);
    return v;
  }
  // Relies on a zero terminator, since no length is passed in.
  std::string Chars() const { return reinterpret_cast<const char*>(b); }
};

// For text and byte targets destLength is the room; for BCD and FMTBCD targets the same field
// carries the precision, with destScale beside it. That is why calls below pass pairs such as 10,
// 2 or 5, 2. Both default to 0, which the decimal targets take as no constraint and the memo and
// blob targets as no limit.
TConvertInfo Info(const void* source, void* dest, bool ignore, int32_t destLength = 0,
                  int32_t destScale = 0) {
  TConvertInfo info;
  info.Source = source;
  info.Dest = dest;
  info.IgnoreConvertErrors = ignore;
  info.DestLength = destLength;
  info.DestScale = destScale;
  return info;
}

// Runs the converter without IgnoreConvertErrors, where a failure must leave every byte as it
// was, and with it, where the substitute is written and the status kept; check(d) then looks at
// what was written.
template <class Check>
void RunBothWays(TConvertProc proc, const void* source, int32_t destLength, int32_t destScale,
                 TConvertStatus status, Check check) {
  // The buffer and the info are rebuilt for each pass, so the second pass cannot inherit bytes or
  // an altered length from the first. A success row has to satisfy check in both passes, as the
  // flag must not change a conversion that worked.
  for (bool ignore : {false, true}) {
    Dest d;
    TConvertInfo info = Info(source, d.b, ignore, destLength, destScale);
    EXPECT_EQ(proc(info), status);
    // The strict failure is the one combination in which check is skipped, because there is no
    // result to look at.
    if (status != csSuccess && !ignore)
      EXPECT_TRUE(d.Untouched());
    else
      check(d);
  }
}

// The first size bytes of the destination are those of written (little-endian in its width).
void ExpectLowBytes(const Dest& d, int64_t written, size_t size) {
  // Both integers start at zero, so the bytes beyond size agree and the comparison covers the
  // value's width alone. For written -128 and size 1, both sides become 0x80 and compare as 128
  // with 128. The size must not exceed 8.
  int64_t got = 0, expected = 0;
  std::memcpy(&got, d.b, size);
  std::memcpy(&expected, &written, size);
  EXPECT_EQ(got, expected);
}

// A record with the given digits, places and sign, stored exactly as given.
TBcd RawBcd(std::string_view digits, int places, bool negative = false) {
  // Digits are not normalised: "5" with 4 places is 0.0005 with fewer digits than places, and
  // "00012" keeps its zeros. The sign goes into bit 0x80 of SignSpecialPlaces and the places into
  // the low bits, so "15" with 1 place and a minus gives 0x81. An empty digit string yields a
  // record of precision 0.
  TBcd bcd;
  bcd.Precision = static_cast<uint8_t>(digits.size());
  bcd.SignSpecialPlaces = static_cast<uint8_t>((negative ? 0x80 : 0) | places);
  for (size_t i = 0; i < digits.size(); ++i) bcd.SetDigit(static_cast<int>(i), digits[i] - '0');
  return bcd;
}

// "[-]digits/places" of a record: its exact form.
std::string Form(const TBcd& bcd) {
  // Keeps apart records that are equal as numbers: 1.5 may be "15/1" or "15000/4", and zero may be
  // "0/0", "/0" or "00000000/2". The tests use it where the stored digits and places matter, not
  // just the value.
  std::string text = bcd.IsNegative() ? "-" : "";
  for (int i = 0; i < bcd.Precision; ++i) text += static_cast<char>('0' + bcd.Digit(i));
  return text + "/" + std::to_string(bcd.Places());
}

// ---------------------------------------------------------------------------------------------
// Integer to integer: every row is run without IgnoreConvertErrors (a failure leaves every byte
// as it was) and with it (the substitute is written, the status kept).

struct IntCase {
  // The name goes into SCOPED_TRACE so that a failing row can be told from its neighbours.
  const char* name;
  TConvertProc proc;
  // The converter is given the address of this 64-bit field and reads as many low bytes as its own
  // source kind has. -129 read as a SmallInt takes the two bytes 7F FF, which works because the
  // low bytes come first in memory.
  int64_t source;  // bits of the source value, little-endian in its width
  size_t destSize;
  TConvertStatus status;
  // Held as a signed 64-bit value even for unsigned targets; ExpectLowBytes compares the leading
  // destSize bytes, so 255 in a Byte or the bits of a UBigInt are compared correctly.
  int64_t written;  // the value written (with IgnoreConvertErrors when the status is a failure)
};

// A converter that treated this source as signed would see a large negative number and clamp to
// the lower bound. The rows that use it expect the upper bound, for example 127 in a TinyInt.
constexpr int64_t U63 = std::numeric_limits<int64_t>::min();  // bits of UBigInt 2^63
constexpr int64_t UMax = -1;                                  // bits of UBigInt 2^64-1

// Many rows come in pairs, the last value that fits and the first that does not: SmallInt 127
// succeeds, while 128 is out of range and leaves 127. A refused value is replaced by the nearer
// bound of the destination, so negative sources going to unsigned kinds give 0. New rows should
// keep the name unique enough to find in a trace.
const IntCase IntCases[] = {
    // TinyInt destination
    {"SmallInt 127", TDC::SmallIntToTinyInt, 127, 1, csSuccess, 127},
    {"SmallInt 128", TDC::SmallIntToTinyInt, 128, 1, csValueOutOfRange, 127},
    {"SmallInt -128", TDC::SmallIntToTinyInt, -128, 1, csSuccess, -128},
    {"SmallInt -129", TDC::SmallIntToTinyInt, -129, 1, csValueOutOfRange, -128},
    {"Byte 200", TDC::ByteToTinyInt, 200, 1, csValueOutOfRange, 127},
    {"Integer 300", TDC::IntegerToTinyInt, 300, 1, csValueOutOfRange, 127},
    {"Integer -300", TDC::IntegerToTinyInt, -300, 1, csValueOutOfRange, -128},
    {"UBigInt 200", TDC::UBigIntToTinyInt, 200, 1, csValueOutOfRange, 127},
    {"UBigInt 2^63", TDC::UBigIntToTinyInt, U63, 1, csValueOutOfRange, 127},
    // Byte destination
    {"TinyInt -1", TDC::TinyIntToByte, -1, 1, csValueOutOfRange, 0},
    {"TinyInt 127", TDC::TinyIntToByte, 127, 1, csSuccess, 127},
    {"SmallInt 255", TDC::SmallIntToByte, 255, 1, csSuccess, 255},
    {"SmallInt 256", TDC::SmallIntToByte, 256, 1, csValueOutOfRange, 255},
    {"SmallInt -1", TDC::SmallIntToByte, -1, 1, csValueOutOfRange, 0},
    {"Word 65535", TDC::WordToByte, 65535, 1, csValueOutOfRange, 255},
    // SmallInt destination
    {"Word 32767", TDC::WordToSmallInt, 32767, 2, csSuccess, 32767},
    {"Word 32768", TDC::WordToSmallInt, 32768, 2, csValueOutOfRange, 32767},
    {"Integer -32768", TDC::IntegerToSmallInt, -32768, 2, csSuccess, -32768},
    {"Integer -32769", TDC::IntegerToSmallInt, -32769, 2, csValueOutOfRange, -32768},
    {"LongWord max", TDC::LongWordToSmallInt, 0xFFFFFFFF, 2, csValueOutOfRange, 32767},
    // Word destination
    {"TinyInt -1 to Word", TDC::TinyIntToWord, -1, 2, csValueOutOfRange, 0},
    {"Integer 65535", TDC::IntegerToWord, 65535, 2, csSuccess, 65535},
    {"Integer 65536", TDC::IntegerToWord, 65536, 2, csValueOutOfRange, 65535},
    {"BigInt min", TDC::BigIntToWord, std::numeric_limits<int64_t>::min(), 2, csValueOutOfRange, 0},
    // Integer destination
    {"LongWord 2147483647", TDC::LongWordToInteger, 2147483647, 4, csSuccess, 2147483647},
    {"LongWord 2147483648", TDC::LongWordToInteger, 2147483648, 4, csValueOutOfRange, 2147483647},
    {"BigInt -2147483648", TDC::BigIntToInteger, -2147483648LL, 4, csSuccess, -2147483648LL},
    {"BigInt -2147483649", TDC::BigIntToInteger, -2147483649LL, 4, csValueOutOfRange,
     -2147483648LL},
    {"UBigInt 2^63 to Integer", TDC::UBigIntToInteger, U63, 4, csValueOutOfRange, 2147483647},
    // LongWord destination
    {"TinyInt -1 to LongWord", TDC::TinyIntToLongWord, -1, 4, csValueOutOfRange, 0},
    {"BigInt 4294967295", TDC::BigIntToLongWord, 4294967295LL, 4, csSuccess, 4294967295LL},
    {"BigInt 4294967296", TDC::BigIntToLongWord, 4294967296LL, 4, csValueOutOfRange, 4294967295LL},
    {"BigInt -1 to LongWord", TDC::BigIntToLongWord, -1, 4, csValueOutOfRange, 0},
    // BigInt destination
    {"UBigInt 2^63-1", TDC::UBigIntToBigInt, std::numeric_limits<int64_t>::max(), 8, csSuccess,
     std::numeric_limits<int64_t>::max()},
    {"UBigInt 2^63", TDC::UBigIntToBigInt, U63, 8, csValueOutOfRange,
     std::numeric_limits<int64_t>::max()},
    {"UBigInt max", TDC::UBigIntToBigInt, UMax, 8, csValueOutOfRange,
     std::numeric_limits<int64_t>::max()},
    // UBigInt destination
    {"TinyInt -1 to UBigInt", TDC::TinyIntToUBigInt, -1, 8, csValueOutOfRange, 0},
    {"BigInt max to UBigInt", TDC::BigIntToUBigInt, std::numeric_limits<int64_t>::max(), 8,
     csSuccess, std::numeric_limits<int64_t>::max()},
    {"BigInt min to UBigInt", TDC::BigIntToUBigInt, std::numeric_limits<int64_t>::min(), 8,
     csValueOutOfRange, 0},
    // Widenings keep sign or zero-extend
    {"TinyInt -128 to BigInt", TDC::TinyIntToBigInt, -128, 8, csSuccess, -128},
    {"Byte 255 to SmallInt", TDC::ByteToSmallInt, 255, 2, csSuccess, 255},
    {"LongWord max to UBigInt", TDC::LongWordToUBigInt, 0xFFFFFFFF, 8, csSuccess, 0xFFFFFFFF},
    {"Word 65535 to Integer", TDC::WordToInteger, 65535, 4, csSuccess, 65535},
};

TEST(CRConvertNumbersInteger, ToIntegerKindsClampOrFail) {
  for (const IntCase& c : IntCases) {
    SCOPED_TRACE(c.name);
    // DestLength is passed as 0 here; an integer target has a fixed width and must not take that
    // as having no room.
    RunBothWays(c.proc, &c.source, 0, 0, c.status, [&](const Dest& d) {
      ExpectLowBytes(d, c.written, c.destSize);
      // Catches a converter that clamps correctly but stores through a wider type: a TinyInt
      // written as four bytes would pass the value check and fail this one.
      EXPECT_TRUE(d.Untouched(c.destSize)) << "wrote beyond the value's width";
    });
  }
}

TEST(CRConvertNumbersInteger, ToFloatingPointIsNearestAndUnsigned) {
  // 2^64-1 has no exact double; the nearest is 2^64, and the literal in the expectation rounds to
  // the same number. Reading the source as signed would give -1 instead.
  const uint64_t umax = std::numeric_limits<uint64_t>::max();
  Dest d;
  TConvertInfo info = Info(&umax, d.b, false);
  EXPECT_EQ(TDC::UBigIntToFloat(info), csSuccess);
  EXPECT_EQ(d.As<double>(), 18446744073709551615.0);

  // 16777217 is 2^24+1, one more than a single's 24-bit significand can hold. It lies halfway
  // between 16777216 and 16777218, and the tie goes to the even significand, hence 16777216.
  const int32_t i = 16777217;
  info = Info(&i, d.b, false);
  EXPECT_EQ(TDC::IntegerToReal(info), csSuccess);
  EXPECT_EQ(d.As<float>(), 16777216.0f);

  // This value is exact in a double, so the row is about the sign: the same bits taken as a signed
  // Integer would come out as -1. The Extended result is read back as an 8-byte double.
  const uint32_t lw = 4294967295u;
  info = Info(&lw, d.b, false);
  EXPECT_EQ(TDC::LongWordToExtended(info), csSuccess);
  EXPECT_EQ(d.As<double>(), 4294967295.0);

  const int8_t t = -128;
  info = Info(&t, d.b, false);
  EXPECT_EQ(TDC::TinyIntToFloat(info), csSuccess);
  EXPECT_EQ(d.As<double>(), -128.0);
}

TEST(CRConvertNumbersInteger, ToBCDHoldsWholeCurrencyAmounts) {
  // A currency amount is an int64 counting ten-thousandths, so a whole number is multiplied by
  // 10000. 922337203685477 gives 9223372036854770000, which fits; 922337203685478 would give
  // 9223372036854780000, above the int64 maximum of 9223372036854775807. The substitute is the
  // largest whole amount of the right sign, not the int64 limit.
  struct Case {
    TConvertProc proc;
    int64_t source;
    TConvertStatus status;
    int64_t written;
  } cases[] = {
      {TDC::BigIntToBCD, 922337203685477, csSuccess, 9223372036854770000},
      {TDC::BigIntToBCD, -922337203685477, csSuccess, -9223372036854770000},
      {TDC::BigIntToBCD, 922337203685478, csValueOutOfRange, 9223372036854770000},
      {TDC::BigIntToBCD, -922337203685478, csValueOutOfRange, -9223372036854770000},
      {TDC::BigIntToBCD, std::numeric_limits<int64_t>::min(), csValueOutOfRange,
       -9223372036854770000},
      {TDC::UBigIntToBCD, UMax, csValueOutOfRange, 9223372036854770000},
      {TDC::LongWordToBCD, 4294967295LL, csSuccess, 42949672950000},
      {TDC::TinyIntToBCD, -128, csSuccess, -1280000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    // The scale never fails a whole amount.
    RunBothWays(c.proc, &c.source, 10, 2, c.status,
                [&](const Dest& d) { EXPECT_EQ(d.As<int64_t>(), c.written); });
  }
}

TEST(CRConvertNumbersInteger, ToFMTBCDFitsPrecisionAndScale) {
  // Precision is compared with the significant digits, and trailing zeros do not count, so 1200
  // fits precision 2. A scale does not reserve digits: 1234 fits precision 5 with scale 2. A
  // misfit becomes nines in the target's shape, "999/2" for precision 3 and scale 2. Precision 0
  // with a non-zero scale has no room for 5 and gives eight zeros with two places, while 0 itself
  // passes. A precision of -1 sets no limit.
  struct Case {
    int32_t value;
    int32_t precision, scale;
    TConvertStatus status;
    const char* form;  // with IgnoreConvertErrors
  } cases[] = {
      {1234, 3, 0, csValueOutOfRange, "999/0"},   {-1234, 3, 0, csValueOutOfRange, "-999/0"},
      {1234, 5, 2, csSuccess, "1234/0"},          {1234, 3, 2, csValueOutOfRange, "999/2"},  // 9.99
      {5, 0, 2, csValueOutOfRange, "00000000/2"}, {0, 0, 2, csSuccess, "0/0"},
      {1200, 2, 0, csSuccess, "1200/0"},          {-7, -1, 0, csSuccess, "-7/0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    RunBothWays(TDC::IntegerToFMTBCD, &c.value, c.precision, c.scale, c.status,
                [&](const Dest& d) { EXPECT_EQ(Form(d.As<TBcd>()), c.form); });
  }
  // The maximum has exactly 20 digits, so it just fills the precision passed here, and a signed
  // reading would show up as "-1/0".
  const uint64_t umax = std::numeric_limits<uint64_t>::max();
  Dest d;
  TConvertInfo info = Info(&umax, d.b, false, 20, 0);
  EXPECT_EQ(TDC::UBigIntToFMTBCD(info), csSuccess);
  EXPECT_EQ(Form(d.As<TBcd>()), "18446744073709551615/0");
}

TEST(CRConvertNumbersInteger, ToBoolean) {
  // The smallest int32 has its low 16 bits all zero. It would turn into False if the converter
  // narrowed the value to the 16-bit Boolean before testing it for zero.
  for (int32_t v : {-5, 0, 1, std::numeric_limits<int32_t>::min()}) {
    Dest d;
    TConvertInfo info = Info(&v, d.b, false);
    EXPECT_EQ(TDC::IntegerToBoolean(info), csSuccess);
    // True is stored as -1, all bits set, in a 16-bit word; a reader that compares with 1 would
    // miss it.
    EXPECT_EQ(d.As<int16_t>(), v != 0 ? -1 : 0);
    EXPECT_TRUE(d.Untouched(2));
  }
}

// ---------------------------------------------------------------------------------------------
// Integer to text, bytes, blobs and variants

TEST(CRConvertNumbersIntegerText, DecimalTextOfEveryWidth) {
  // The minimum values are here because their magnitude does not exist in their own signed type:
  // 2147483648 is one above the int32 maximum, so code that negates first and then prints the
  // digits would overflow.
  struct Case {
    TConvertProc proc;
    int64_t source;
    const char* text;
  } cases[] = {
      {TDC::IntegerToVarChar, std::numeric_limits<int32_t>::min(), "-2147483648"},
      {TDC::LongWordToVarChar, 4294967295LL, "4294967295"},
      {TDC::UBigIntToVarChar, UMax, "18446744073709551615"},
      {TDC::BigIntToVarChar, std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
      {TDC::TinyIntToVarChar, -128, "-128"},
      {TDC::ByteToVarChar, 255, "255"},
      {TDC::WordToVarChar, 0, "0"},
      {TDC::SmallIntToVarChar, -32768, "-32768"},
  };
  for (const Case& c : cases) {
    Dest d;
    // The room of 40 is an input; on return the same field holds the length of the text without
    // its terminator, 11 for "-2147483648".
    TConvertInfo info = Info(&c.source, d.b, false, 40);
    EXPECT_EQ(c.proc(info), csSuccess);
    EXPECT_EQ(d.Chars(), c.text);
    EXPECT_EQ(info.DestLength, static_cast<int32_t>(std::strlen(c.text)));
  }
}

TEST(CRConvertNumbersIntegerText, ShortRoomIsValueOverflow) {
  // Five digits do not fit a room of 3. For a whole number any cut would change the value, so the
  // status is csValueOverflow and not a truncation.
  const int32_t v = 12345;
  Dest d;
  TConvertInfo info = Info(&v, d.b, false, 3);
  EXPECT_EQ(TDC::IntegerToVarChar(info), csValueOverflow);
  EXPECT_TRUE(d.Untouched());

  // The room counts characters without the terminator: three digits are kept and a zero follows
  // them, so the buffer must have space for one character more than DestLength.
  info = Info(&v, d.b, true, 3);
  EXPECT_EQ(TDC::IntegerToVarChar(info), csValueOverflow);
  EXPECT_EQ(d.Chars(), "123");

  const int32_t negative = -12345;
  // Room is counted in UTF-16 units here, not bytes, and the minus sign uses one of them: -12345
  // in a room of 3 keeps "-12". A new buffer is taken because the earlier one already holds text.
  Dest w;
  info = Info(&negative, w.b, true, 3);
  EXPECT_EQ(TDC::IntegerToWVarChar(info), csValueOverflow);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(w.b)), u"-12");
}

TEST(CRConvertNumbersIntegerText, HeapTextKinds) {
  TStringHeap heap;
  // For these kinds the destination is a cell that receives a pointer, and the characters live in
  // memory obtained from the StringHeap set in the info. The heap must therefore be set before the
  // call.
  uint8_t cell[8] = {};
  const uint64_t v = std::numeric_limits<uint64_t>::max();
  TConvertInfo info = Info(&v, cell, false, 30);
  info.StringHeap = &heap;
  EXPECT_EQ(TDC::UBigIntToExtVarChar(info), csSuccess);
  EXPECT_STREQ(static_cast<const char*>(LoadCellPointer(cell)), "18446744073709551615");

  uint8_t wcell[8] = {};
  const int16_t s = -7;
  info = Info(&s, wcell, false, 30);
  info.StringHeap = &heap;
  EXPECT_EQ(TDC::SmallIntToExtWVarChar(info), csSuccess);
  EXPECT_EQ(std::u16string(static_cast<const char16_t*>(LoadCellPointer(wcell))), u"-7");
  // The strings belong to the caller once the cells point at them. They are returned here to the
  // heap they came from, before that heap goes out of scope at the end of the test.
  heap.DisposeBuf(LoadCellPointer(cell));
  heap.DisposeBuf(LoadCellPointer(wcell));
}

std::string BlobBytes(const TBlob& blob) {
  // Returns the stored bytes as they are, so that the zero bytes of wide text stay visible to the
  // tests. An empty blob gives an empty string without calling Read.
  std::string bytes(blob.GetSize(), '\0');
  if (!bytes.empty()) blob.Read(0, static_cast<uint32_t>(bytes.size()), bytes.data());
  return bytes;
}

TEST(CRConvertNumbersIntegerText, Memos) {
  TRefPtr<TBlob> blob = TBlob::Create();
  uint8_t cell[8];
  // A memo converter does not create the blob. The cell must already point at one, and the text is
  // written into that object; the TRefPtr keeps it alive for the length of the test.
  StoreCellPointer(cell, blob.get());
  const uint16_t w = 65535;

  // A length of 0 means no limit for a memo, and the actual text length, 5 here, is reported back
  // through DestLength.
  TConvertInfo info = Info(&w, cell, false, 0);
  EXPECT_EQ(TDC::WordToText(info), csSuccess);
  EXPECT_EQ(info.DestLength, 5);
  EXPECT_EQ(blob->GetAsString(), "65535");
  EXPECT_TRUE(blob->Cached());

  // A memo whose limit is too small reports csStringTruncated, where the same integer going to a
  // VarChar reports csValueOverflow. With errors ignored the first three characters replace the
  // old content.
  info = Info(&w, cell, false, 3);
  EXPECT_EQ(TDC::WordToText(info), csStringTruncated);
  EXPECT_EQ(blob->GetAsString(), "65535");
  info = Info(&w, cell, true, 3);
  EXPECT_EQ(TDC::WordToText(info), csStringTruncated);
  EXPECT_EQ(blob->GetAsString(), "655");

  // An empty memo takes the destination's text form; a non-empty one of the other form is a
  // broken invariant.
  TRefPtr<TBlob> wide = TBlob::Create(true);
  // The blob starts out as Unicode but holds no data, so the narrow converter may switch its form;
  // IsUnicode() turning false shows that it did.
  StoreCellPointer(cell, wide.get());
  const int16_t seven = 7;
  info = Info(&seven, cell, false, 0);
  EXPECT_EQ(TDC::SmallIntToText(info), csSuccess);
  EXPECT_FALSE(wide->IsUnicode());
  EXPECT_EQ(BlobBytes(*wide), "7");

  TRefPtr<TBlob> empty = TBlob::Create();
  StoreCellPointer(cell, empty.get());
  info = Info(&seven, cell, false, 0);
  EXPECT_EQ(TDC::SmallIntToWText(info), csSuccess);
  EXPECT_TRUE(empty->IsUnicode());
  // The length 2 is given explicitly because the literal contains a zero byte, at which a plain C
  // string would end. The digit's low byte comes first.
  EXPECT_EQ(BlobBytes(*empty), std::string("7\0", 2));
  // By now this blob holds wide text, so a narrow write has to be refused. The byte comparison
  // after the throw shows that the check runs before anything is changed; reordering the steps
  // above would remove the state this relies on.
  info = Info(&seven, cell, false, 0);
  EXPECT_THROW(TDC::SmallIntToText(info), EAssertionFailed);
  EXPECT_EQ(BlobBytes(*empty), std::string("7\0", 2));

  // A zeroed cell is a null blob pointer. The converter treats it as a broken precondition and
  // throws instead of returning a status.
  uint8_t none[8] = {};
  info = Info(&seven, none, false, 0);
  EXPECT_THROW(TDC::SmallIntToText(info), EAssertionFailed);
}

TEST(CRConvertNumbersIntegerText, ByteKindsHoldTheLittleEndianValue) {
  const int32_t v = 16909060;  // 01020304
  Dest d;
  TConvertInfo info = Info(&v, d.b, false, 4);
  EXPECT_EQ(TDC::IntegerToBytes(info), csSuccess);
  EXPECT_EQ(std::memcmp(d.b, "\x04\x03\x02\x01", 4), 0);
  // SourceLength is also an output: it reports the value's own width of four bytes, whatever the
  // room is.
  EXPECT_EQ(info.SourceLength, 4);

  // With room for two of the four bytes, the strict call writes nothing. The tolerant one keeps
  // the first two, which are the low-order half of the value, 04 03, and leaves the rest of the
  // buffer alone.
  Dest shortRoom;
  info = Info(&v, shortRoom.b, false, 2);
  EXPECT_EQ(TDC::IntegerToBytes(info), csBinaryTruncated);
  EXPECT_TRUE(shortRoom.Untouched());
  info = Info(&v, shortRoom.b, true, 2);
  EXPECT_EQ(TDC::IntegerToBytes(info), csBinaryTruncated);
  EXPECT_EQ(std::memcmp(shortRoom.b, "\x04\x03", 2), 0);
  EXPECT_TRUE(shortRoom.Untouched(2));

  // VarBytes puts a two-byte count ahead of the data, low byte first: 02 00 and then FE FF for -2.
  // DestLength stays at the room of 8; it is not lowered to the bytes used.
  const int16_t s = -2;
  Dest vb;
  info = Info(&s, vb.b, false, 8);
  EXPECT_EQ(TDC::SmallIntToVarBytes(info), csSuccess);
  EXPECT_EQ(std::memcmp(vb.b, "\x02\x00\xFE\xFF", 4), 0);
  EXPECT_EQ(info.DestLength, 8);

  TStringHeap heap;
  uint8_t cell[8] = {};
  // Heap bytes without a count do have their length reported, so DestLength drops from 4 to 1. The
  // count prefix of the VarBytes kinds makes that unnecessary for them.
  const int8_t t = 5;
  info = Info(&t, cell, false, 4);
  info.StringHeap = &heap;
  EXPECT_EQ(TDC::TinyIntToExtBytes(info), csSuccess);
  EXPECT_EQ(info.DestLength, 1);
  EXPECT_EQ(*static_cast<const uint8_t*>(LoadCellPointer(cell)), 5);
  heap.DisposeBuf(LoadCellPointer(cell));

  uint8_t vcell[8] = {};
  // The room of 10 is the exact need: two bytes of count plus eight bytes of value.
  const uint64_t big = 0x0102030405060708ULL;
  info = Info(&big, vcell, false, 10);
  info.StringHeap = &heap;
  EXPECT_EQ(TDC::UBigIntToExtVarBytes(info), csSuccess);
  EXPECT_EQ(info.DestLength, 10);  // the record keeps its room
  EXPECT_EQ(std::memcmp(LoadCellPointer(vcell), "\x08\x00\x08\x07\x06\x05\x04\x03\x02\x01", 10), 0);
  heap.DisposeBuf(LoadCellPointer(vcell));

  TRefPtr<TBlob> blob = TBlob::Create();
  uint8_t bcell[8];
  StoreCellPointer(bcell, blob.get());
  // A length of 0 is again no limit, so all eight bytes of the BigInt reach the blob, the seven
  // zero bytes included.
  const int64_t one = 1;
  info = Info(&one, bcell, false, 0);
  EXPECT_EQ(TDC::BigIntToBlob(info), csSuccess);
  EXPECT_EQ(BlobBytes(*blob), std::string("\x01\0\0\0\0\0\0\0", 8));
}

TEST(CRConvertNumbersIntegerText, VariantsCarryTheKindsType) {
  // The cell points at an existing variant object, and the converter replaces the Value inside it.
  // One object serves the whole test, so what it holds is the result of the latest conversion.
  TRefPtr<TVariantObject> object = MakeShared<TVariantObject>();
  uint8_t cell[8];
  StoreCellPointer(cell, object.get());
  struct Case {
    TConvertProc proc;
    int64_t source;
    TVarType type;
  } cases[] = {
      {TDC::TinyIntToVariant, -1, varShortInt},
      {TDC::ByteToVariant, 200, varByte},
      {TDC::SmallIntToVariant, -2, varSmallint},
      {TDC::WordToVariant, 65535, varWord},
      {TDC::IntegerToVariant, -3, varInteger},
      {TDC::LongWordToVariant, 4294967295LL, varLongWord},
      {TDC::BigIntToVariant, -4, varInt64},
      {TDC::UBigIntToVariant, U63, varUInt64},
  };
  for (const Case& c : cases) {
    TConvertInfo info = Info(&c.source, cell, false);
    EXPECT_EQ(c.proc(info), csSuccess);
    EXPECT_EQ(object->Value.VType(), c.type);
  }
  // Reads what the last row of the loop left in the object, so UBigInt has to remain the final row
  // and this check has to come before the next conversion. The value is 2^63, which a signed type
  // could not hold.
  EXPECT_EQ(object->Value.RawUInt64(), 9223372036854775808ULL);
  // The indexes below name rows by position: 1 is the Byte row and 0 the TinyInt row. Byte 200
  // must read back as 200 and not as -56, and TinyInt -1 as -1 and not as 255.
  TConvertInfo info = Info(&cases[1].source, cell, false);
  TDC::ByteToVariant(info);
  EXPECT_EQ(object->Value.AsInteger(), 200);
  info = Info(&cases[0].source, cell, false);
  TDC::TinyIntToVariant(info);
  EXPECT_EQ(object->Value.AsInteger(), -1);
}

// ---------------------------------------------------------------------------------------------
// Decimal helpers

TEST(CRConvertNumbersDecimal, CurrencyToText) {
  // Amounts count ten-thousandths. 15000 is 1.5 because trailing zeros are dropped, and -120000 is
  // "-12" with no separator. The fraction needs its leading zeros, as 123 is 0.0123, and the sign
  // must survive a whole part of zero, as -5000 is "-0.5". The int64 minimum is included because
  // its magnitude has no positive int64.
  struct Case {
    int64_t amount;
    const char* text;
  } cases[] = {
      {15000, "1.5"},
      {-5000, "-0.5"},
      {123, "0.0123"},
      {-123, "-0.0123"},
      {-120000, "-12"},
      {10001, "1.0001"},
      {0, "0"},
      {1, "0.0001"},
      {-1, "-0.0001"},
      {123456789, "12345.6789"},
      {50000, "5"},
      {std::numeric_limits<int64_t>::min(), "-922337203685477.5808"},
      {std::numeric_limits<int64_t>::max(), "922337203685477.5807"},
  };
  for (const Case& c : cases) EXPECT_EQ(TDC::CurrencyToText(c.amount), c.text) << c.amount;

  // The separator comes from process-wide settings, so they are saved and restored for the tests
  // that run later. EXPECT_EQ does not leave the function on failure, which lets the restoring
  // line run even then.
  TFormatSettings saved = DefaultFormatSettings();
  DefaultFormatSettings().DecimalSeparator = ',';
  EXPECT_EQ(TDC::CurrencyToText(15000), "1,5");
  DefaultFormatSettings() = saved;
}

TEST(CRConvertNumbersDecimal, BcdToCurrency) {
  // Status rules the rows fix: digits beyond the fourth place are cut toward zero with
  // csFractionTruncated; digits beyond a given scale give csInvalidValueScale; trailing zeros
  // count for neither. Precision 0 with scale 0 turns the scale check off, while precision 10 with
  // scale 0 enforces it, so 1.2 becomes 1. An out-of-range value takes the int64 limit, cut to the
  // scale if there is one: ...5807 with scale 2 becomes ...5800, that is 922337203685477.58.
  struct Case {
    const char* name;
    TBcd bcd;
    int32_t precision, scale;
    TConvertStatus status;
    // True in the success rows. In the others the marker value has to survive the strict call.
    bool writesWithoutIgnore;
    int64_t withIgnore;
  } cases[] = {
      {"1.5", RawBcd("15", 1), 0, 0, csSuccess, true, 15000},
      {"1.5 p8 s7", RawBcd("15000000", 7), 0, 0, csSuccess, true, 15000},
      {"0.0005", RawBcd("5", 4), 0, 0, csSuccess, true, 5},
      {"1.23456", RawBcd("123456", 5), 0, 0, csFractionTruncated, false, 12345},
      {"-1.23456", RawBcd("123456", 5, true), 0, 0, csFractionTruncated, false, -12345},
      {"2^63/10^4", RawBcd("9223372036854775808", 4), 0, 0, csValueOutOfRange, false,
       std::numeric_limits<int64_t>::max()},
      {"-922337203685478", RawBcd("922337203685478", 0, true), 0, 0, csValueOutOfRange, false,
       std::numeric_limits<int64_t>::min()},
      {"2^63/10^4 scale 2", RawBcd("9223372036854775808", 4), 0, 2, csValueOutOfRange, false,
       9223372036854775800},
      {"1.2345 p10 s2", RawBcd("12345", 4), 10, 2, csInvalidValueScale, false, 12300},
      {"-1.2345 p10 s2", RawBcd("12345", 4, true), 10, 2, csInvalidValueScale, false, -12300},
      {"1.2345 p0 s0", RawBcd("12345", 4), 0, 0, csSuccess, true, 12345},
      {"1.2 p10 s0", RawBcd("12", 1), 10, 0, csInvalidValueScale, false, 10000},
      {"1.2345 s4", RawBcd("12345", 4), 10, 4, csSuccess, true, 12345},
      {"64 digits", RawBcd(std::string(64, '9'), 0), 0, 0, csValueOutOfRange, false,
       std::numeric_limits<int64_t>::max()},
      {"64 digits 60 places", RawBcd(std::string(4, '1') + std::string(60, '0'), 60), 0, 0,
       csSuccess, true, 11110000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 77 is not the result of any row, so finding it afterwards means that the function did not
    // write to dest.
    int64_t dest = 77;
    EXPECT_EQ(TDC::BcdToCurrency(c.bcd, dest, c.precision, c.scale, false), c.status);
    EXPECT_EQ(dest, c.writesWithoutIgnore ? c.withIgnore : 77);
    dest = 77;
    EXPECT_EQ(TDC::BcdToCurrency(c.bcd, dest, c.precision, c.scale, true), c.status);
    EXPECT_EQ(dest, c.withIgnore);
  }
}

TEST(CRConvertNumbersDecimal, FitBcd) {
  // Places beyond the scale are cut first and reported as csInvalidValueScale; what remains must
  // then fit the precision. 123.456 with precision 4 and scale 1 becomes 123.4, while 1234.5 still
  // has five digits and turns into 999.9. Leading zeros are not counted, so 000123 fits precision
  // 3. A cut that leaves zero loses its sign. Nines follow precision and scale: precision 3 with
  // scale -1 gives 3+1, four whole nines.
  struct Case {
    const char* name;
    TBcd bcd;
    int32_t precision, scale;
    TConvertStatus status;
    // Null marks the rows with 63 or 64 digits, whose expected result is worked out in the loop
    // instead of being spelled out.
    const char* withIgnore;  // the record's form
  } cases[] = {
      {"12.345 p5 s2", RawBcd("12345", 3), 5, 2, csInvalidValueScale, "1234/2"},
      {"12.3405 s3", RawBcd("123405", 4), 10, 3, csInvalidValueScale, "12340/3"},
      {"1234.5 p4 s1", RawBcd("12345", 1), 4, 1, csValueOutOfRange, "9999/1"},
      {"-1234.5 p4 s1", RawBcd("12345", 1, true), 4, 1, csValueOutOfRange, "-9999/1"},
      {"123.456 p4 s1", RawBcd("123456", 3), 4, 1, csInvalidValueScale, "1234/1"},
      {"1200 p2", RawBcd("1200", 0), 2, 0, csSuccess, "1200/0"},
      {"0.000123 p3", RawBcd("000123", 6), 3, -1, csSuccess, "000123/6"},
      {"1.5 p0 s2", RawBcd("15", 1), 0, 2, csValueOutOfRange, "00000000/2"},
      {"0.05 p5 s0", RawBcd("005", 2), 5, 0, csInvalidValueScale, "0/0"},
      {"-0.05 p5 s0", RawBcd("005", 2, true), 5, 0, csInvalidValueScale, "0/0"},
      {"0.0123 s3", RawBcd("00123", 4), 5, 3, csInvalidValueScale, "012/3"},
      {"p3 s0", RawBcd("1234", 0), 3, 0, csValueOutOfRange, "999/0"},
      {"p2 s3", RawBcd("1234", 0), 2, 3, csValueOutOfRange, "999/3"},
      {"p3 s-1", RawBcd("12345", 0), 3, -1, csValueOutOfRange, "9999/0"},
      {"places above precision", RawBcd("5", 4), 3, 4, csSuccess, "5/4"},
      {"p-1 s-1 kept", RawBcd(std::string(64, '7'), 30, true), -1, -1, csSuccess, nullptr},
      {"p0 s0 kept", RawBcd("0012300", 2), 0, 0, csSuccess, "0012300/2"},
      {"64 digits into 64", RawBcd(std::string(64, '9'), 10), 64, 10, csSuccess, nullptr},
      {"64 digits into 63", RawBcd(std::string(64, '9'), 10), 63, 10, csValueOutOfRange, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No row produces 42, so the marker shows whether the strict call wrote to dest.
    const TBcd marker = RawBcd("42", 0);
    TBcd dest = marker;
    EXPECT_EQ(TDC::FitBcd(c.bcd, dest, c.precision, c.scale, false), c.status);
    // A record that fits is passed on as it is, with its redundant zeros: 0012300 with two places
    // is not reduced to 123.
    EXPECT_EQ(dest, c.status == csSuccess ? c.bcd : marker);
    dest = marker;
    EXPECT_EQ(TDC::FitBcd(c.bcd, dest, c.precision, c.scale, true), c.status);
    // For a null form the status decides: a success must reproduce the input, and the single
    // failing row, 64 nines into precision 63 and scale 10, must give 63 nines with ten places.
    if (c.withIgnore != nullptr)
      EXPECT_EQ(Form(dest), c.withIgnore);
    else if (c.status == csSuccess)
      EXPECT_EQ(dest, c.bcd);
    else
      EXPECT_EQ(Form(dest), std::string(63, '9') + "/10");
  }
}

// ---------------------------------------------------------------------------------------------
// Floating-point sources

TEST(CRConvertNumbersFloat, NumberText) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Doubles are rounded to 15 significant digits and trailing zeros are dropped, which is why
  // 0.1+0.2 prints as 0.3. Plain notation is used from 1E-5 up to just below 1E15, and an exponent
  // outside that range. The notation is picked after rounding: 999999999999999.9 rounds up to 16
  // digits and so prints as 1E15. Negative zero loses its sign.
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {1234.5, "1234.5"},
      {0.000012, "0.000012"},
      {1E14, "100000000000000"},
      {-0.5, "-0.5"},
      {1E15, "1E15"},
      {0.0000015, "1.5E-6"},
      {-2.5E20, "-2.5E20"},
      {1.0 / 3, "0.333333333333333"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.3"},
      {123456789012345, "123456789012345"},
      {1E-5, "0.00001"},
      {1E-6, "1E-6"},
      {-0.0, "0"},
      {0.0, "0"},
      {nan, "Nan"},
      {inf, "+Inf"},
      {-inf, "-Inf"},
      {999999999999999.9, "1E15"},  // the 15-digit rounding carries into a new digit
      {2.0 / 3, "0.666666666666667"},
      {std::numeric_limits<double>::max(), "1.79769313486232E308"},
      {std::numeric_limits<double>::denorm_min(), "4.94065645841247E-324"},
      {-123.456E-10, "-1.23456E-8"},
  };
  for (const Case& c : cases) EXPECT_EQ(TDC::FloatToNumberText(c.value, false), c.text) << c.text;

  // With the flag set, the text has 10 significant digits. That is enough to show that the single
  // nearest to 0.1 is really 0.10000000149..., which prints as 0.1000000015. The exponent also
  // starts earlier, as 1E10 shows.
  struct SingleCase {
    float value;
    const char* text;
  } singles[] = {
      {0.1f, "0.1000000015"},    {1E10f, "1E10"},
      {16777216.0f, "16777216"}, {std::numeric_limits<float>::max(), "3.402823466E38"},
      {-1.5f, "-1.5"},
  };
  for (const SingleCase& c : singles)
    EXPECT_EQ(TDC::FloatToNumberText(c.value, true), c.text) << c.text;

  // The separator setting applies to the exponent form too. The saved settings are put back so
  // that later tests see the original separator.
  TFormatSettings saved = DefaultFormatSettings();
  DefaultFormatSettings().DecimalSeparator = ',';
  EXPECT_EQ(TDC::FloatToNumberText(1.5E-6, false), "1,5E-6");
  DefaultFormatSettings() = saved;
}

TEST(CRConvertNumbersFloat, ToIntegerKinds) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // A fraction is reported ahead of a range failure when the value also exceeds a small target:
  // 1000.5 to TinyInt gives csFractionTruncated, yet 127 is written. The 2^63 row guards the upper
  // bound, because the int64 maximum has no exact double and converts to 2^63; a test for "greater
  // than maximum" would let that value through. NaN is out of range and becomes 0.
  struct Case {
    const char* name;
    TConvertProc proc;
    double value;
    size_t destSize;
    TConvertStatus status;
    int64_t written;  // with IgnoreConvertErrors
  } cases[] = {
      {"2.5 Integer", TDC::FloatToInteger, 2.5, 4, csFractionTruncated, 2},
      {"-2.5 Integer", TDC::FloatToInteger, -2.5, 4, csFractionTruncated, -2},
      {"300 TinyInt", TDC::FloatToTinyInt, 300, 1, csValueOutOfRange, 127},
      {"1000.5 TinyInt", TDC::FloatToTinyInt, 1000.5, 1, csFractionTruncated, 127},
      {"-1 Byte", TDC::FloatToByte, -1, 1, csValueOutOfRange, 0},
      {"70000 Word", TDC::FloatToWord, 70000, 2, csValueOutOfRange, 65535},
      {"2^63 BigInt", TDC::FloatToBigInt, 9223372036854775808.0, 8, csValueOutOfRange,
       std::numeric_limits<int64_t>::max()},
      {"-2^63 BigInt", TDC::FloatToBigInt, -9223372036854775808.0, 8, csSuccess,
       std::numeric_limits<int64_t>::min()},
      {"1E19 UBigInt", TDC::FloatToUBigInt, 1E19, 8, csSuccess,
       static_cast<int64_t>(10000000000000000000ULL)},
      {"2^64 UBigInt", TDC::FloatToUBigInt, 18446744073709551616.0, 8, csValueOutOfRange, UMax},
      {"-1 UBigInt", TDC::FloatToUBigInt, -1, 8, csValueOutOfRange, 0},
      // Any negative value is out of range for UBigInt, also one whose whole part is 0.
      {"-0.5 UBigInt", TDC::FloatToUBigInt, -0.5, 8, csValueOutOfRange, 0},
      {"-1E-300 UBigInt", TDC::ExtendedToUBigInt, -1E-300, 8, csValueOutOfRange, 0},
      {"-0 UBigInt", TDC::FloatToUBigInt, -0.0, 8, csSuccess, 0},
      {"0.5 UBigInt", TDC::FloatToUBigInt, 0.5, 8, csFractionTruncated, 0},
      {"1E20 TinyInt", TDC::FloatToTinyInt, 1E20, 1, csValueOutOfRange, 127},
      {"-1E20 Integer", TDC::FloatToInteger, -1E20, 4, csValueOutOfRange, -2147483648LL},
      {"+Inf LongWord", TDC::ExtendedToLongWord, inf, 4, csValueOutOfRange, 4294967295LL},
      {"-Inf SmallInt", TDC::ExtendedToSmallInt, -inf, 2, csValueOutOfRange, -32768},
      {"NaN Integer", TDC::FloatToInteger, nan, 4, csValueOutOfRange, 0},
      {"NaN UBigInt", TDC::ExtendedToUBigInt, nan, 8, csValueOutOfRange, 0},
      {"2147483647.9 Integer", TDC::FloatToInteger, 2147483647.9, 4, csFractionTruncated,
       2147483647},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunBothWays(c.proc, &c.value, 0, 0, c.status, [&](const Dest& d) {
      ExpectLowBytes(d, c.written, c.destSize);
      // Confirms that the substitutes, too, are stored in the target's own width.
      EXPECT_TRUE(d.Untouched(c.destSize));
    });
  }

  // 40000 lies above the SmallInt maximum of 32767 but within Word, so a detour through a signed
  // 16-bit type would fail here.
  const float real = 40000.0f;
  Dest d;
  TConvertInfo info = Info(&real, d.b, false);
  EXPECT_EQ(TDC::RealToWord(info), csSuccess);
  EXPECT_EQ(d.As<uint16_t>(), 40000);
  const float realNan = std::numeric_limits<float>::quiet_NaN();
  info = Info(&realNan, d.b, true);
  EXPECT_EQ(TDC::RealToBigInt(info), csValueOutOfRange);
  EXPECT_EQ(d.As<int64_t>(), 0);
  // The Real source follows the same rule as the Float rows: a negative value is out of range for
  // UBigInt even though its whole part is 0. A fresh buffer is needed, since d has already been
  // written to.
  const float realNegative = -0.25f;
  Dest u;
  info = Info(&realNegative, u.b, false);
  EXPECT_EQ(TDC::RealToUBigInt(info), csValueOutOfRange);
  EXPECT_TRUE(u.Untouched(0));
}

TEST(CRConvertNumbersFloat, ToFloatingPointKinds) {
  // 1E39 cannot be held by a single. The converter has to compare before narrowing, as a plain
  // cast would not give the bounded substitute of 3.4E38 expected below.
  const double big = 1E39;
  Dest d;
  TConvertInfo info = Info(&big, d.b, false);
  EXPECT_EQ(TDC::FloatToReal(info), csValueOutOfRange);
  EXPECT_TRUE(d.Untouched());
  info = Info(&big, d.b, true);
  EXPECT_EQ(TDC::FloatToReal(info), csValueOutOfRange);
  EXPECT_EQ(d.As<float>(), 3.4E38f);

  const double justAbove = -3.402E38;  // beyond the bound though a single holds it
  info = Info(&justAbove, d.b, true);
  EXPECT_EQ(TDC::ExtendedToReal(info), csValueOutOfRange);
  EXPECT_EQ(d.As<float>(), -3.4E38f);

  const double nan = std::numeric_limits<double>::quiet_NaN();
  // NaN is not stopped by the range check and arrives as a NaN with success, unlike the integer
  // and decimal targets, which refuse it.
  info = Info(&nan, d.b, false);
  EXPECT_EQ(TDC::FloatToReal(info), csSuccess);
  EXPECT_TRUE(std::isnan(d.As<float>()));

  // Widening keeps the single's exact value, about 0.10000000149; the result is not repaired to
  // the double 0.1.
  const float tenth = 0.1f;
  info = Info(&tenth, d.b, false);
  EXPECT_EQ(TDC::RealToFloat(info), csSuccess);
  EXPECT_EQ(d.As<double>(), static_cast<double>(0.1f));

  const double value = -1.25;
  // A new buffer lets the test see that CopyFloat8 moves eight bytes and no more.
  Dest e;
  info = Info(&value, e.b, false);
  EXPECT_EQ(TDC::CopyFloat8(info), csSuccess);
  EXPECT_EQ(e.As<double>(), -1.25);
  EXPECT_TRUE(e.Untouched(8));
  info = Info(&value, e.b, false);
  EXPECT_EQ(TDC::ExtendedToFloat(info), csSuccess);
  EXPECT_EQ(e.As<double>(), -1.25);
}

TEST(CRConvertNumbersFloat, ToBCD) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The value is scaled by 10000 and a tiny distance from a whole count is forgiven. 0.99999999999
  // gives 9999.9999999 and passes as 10000. Money forgives more than Float: 1.23450009 gives
  // 12345.0009, accepted as Money and truncated as Float, while 12345.095 is truncated for Money
  // too. Out-of-range values take the largest whole amount, as with the integer sources, and NaN
  // takes 0.
  struct Case {
    const char* name;
    TConvertProc proc;
    double value;
    int32_t precision, scale;
    TConvertStatus status;
    int64_t written;  // with IgnoreConvertErrors
  } cases[] = {
      {"1.23456", TDC::FloatToBCD, 1.23456, 0, 0, csFractionTruncated, 12345},
      {"-1.23456", TDC::FloatToBCD, -1.23456, 0, 0, csFractionTruncated, -12345},
      {"Money 1.23450009", TDC::MoneyToBCD, 1.23450009, 0, 0, csSuccess, 12345},
      {"Float 1.23450009", TDC::FloatToBCD, 1.23450009, 0, 0, csFractionTruncated, 12345},
      {"Money 1.2345095", TDC::MoneyToBCD, 1.2345095, 0, 0, csFractionTruncated, 12345},
      {"1.2345 s2", TDC::FloatToBCD, 1.2345, 10, 2, csInvalidValueScale, 12300},
      {"-1.2345 s2", TDC::FloatToBCD, -1.2345, 10, 2, csInvalidValueScale, -12300},
      {"1E15", TDC::FloatToBCD, 1E15, 0, 0, csValueOutOfRange, 9223372036854770000},
      {"-1E15", TDC::ExtendedToBCD, -1E15, 0, 0, csValueOutOfRange, -9223372036854770000},
      {"largest whole", TDC::FloatToBCD, 922337203685477.0, 0, 0, csSuccess, 9223372036854770000},
      {"0.99999999999", TDC::FloatToBCD, 0.99999999999, 0, 0, csSuccess, 10000},
      {"NaN", TDC::FloatToBCD, nan, 0, 0, csValueOutOfRange, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunBothWays(c.proc, &c.value, c.precision, c.scale, c.status,
                [&](const Dest& d) { EXPECT_EQ(d.As<int64_t>(), c.written); });
  }
  // The single is really 0.10000000149, or 1000.0000149 when scaled. That distance is forgiven as
  // well, so the amount is 1000 with success.
  const float tenth = 0.1f;
  Dest d;
  TConvertInfo info = Info(&tenth, d.b, false);
  EXPECT_EQ(TDC::RealToBCD(info), csSuccess);
  EXPECT_EQ(d.As<int64_t>(), 1000);
}

TEST(CRConvertNumbersFloat, ToFMTBCD) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Two kinds of failure have different substitutes. A number that reaches decimal form but has
  // too many places is cut to fit, so 12.5 becomes "12/0". A number with no decimal form here,
  // such as NaN, infinity or 1E100, becomes eight zeros with two places, whatever precision and
  // scale were asked for.
  struct Case {
    double value;
    int32_t precision, scale;
    TConvertStatus status;
    const char* form;  // with IgnoreConvertErrors
  } cases[] = {
      {12.5, 3, 0, csInvalidValueScale, "12/0"},
      {12.5, 0, 0, csSuccess, "125/1"},
      {0.1, 0, 0, csSuccess, "1/1"},
      {1E15, 0, 0, csSuccess, "1000000000000000/0"},
      {-1.5E-6, 0, 0, csSuccess, "-0000015/7"},
      {nan, 0, 0, csValueOutOfRange, "00000000/2"},
      {std::numeric_limits<double>::infinity(), 5, 2, csValueOutOfRange, "00000000/2"},
      {1E100, 0, 0, csValueOutOfRange, "00000000/2"},
      {1E-70, 5, 2, csSuccess, "/0"},  // below half a unit of the 63rd place: zero
      {std::numeric_limits<double>::denorm_min(), 0, 0, csSuccess, "/0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    RunBothWays(TDC::FloatToFMTBCD, &c.value, c.precision, c.scale, c.status,
                [&](const Dest& d) { EXPECT_EQ(Form(d.As<TBcd>()), c.form); });
  }
  // The record shows the ten significant digits used for singles, not the digits of the double
  // 0.1.
  const float real = 0.1f;
  Dest d;
  TConvertInfo info = Info(&real, d.b, false, 0, 0);
  EXPECT_EQ(TDC::RealToFMTBCD(info), csSuccess);
  EXPECT_EQ(BcdToStr(d.As<TBcd>()), "0.1000000015");
}

TEST(CRConvertNumbersFloat, ToTextKinds) {
  // The place where the text would be cut decides the status. "123.456" in a room of 5 or 3 loses
  // part of its fraction and gives csFractionTruncated. "1234567.5" in a room of 5 would lose
  // whole digits, and "-1E-6" in a room of 3 would lose its exponent; both are csValueOverflow.
  struct Case {
    double value;
    int32_t room;
    TConvertStatus status;
    const char* text;  // with IgnoreConvertErrors
  } cases[] = {
      {123.456, 5, csFractionTruncated, "123.4"},
      {123.456, 3, csFractionTruncated, "123"},
      {1234567.5, 5, csValueOverflow, "12345"},
      {123.456, 7, csSuccess, "123.456"},
      {-1E-6, 3, csValueOverflow, "-1E"},
      {std::numeric_limits<double>::quiet_NaN(), 3, csSuccess, "Nan"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    RunBothWays(TDC::FloatToVarChar, &c.value, c.room, 0, c.status,
                [&](const Dest& d) { EXPECT_EQ(d.Chars(), c.text); });
  }
  const float real = 0.1f;
  Dest w;
  TConvertInfo info = Info(&real, w.b, false, 20);
  EXPECT_EQ(TDC::RealToWVarChar(info), csSuccess);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(w.b)), u"0.1000000015");
  // The length of the text "0.1000000015" in characters: 12, although it takes 24 bytes as wide
  // text.
  EXPECT_EQ(info.SourceLength, 12);

  // A DestOffset leaving less room than the capacity: the writer's own truncation.
  const double v = 1.5;
  Dest o;
  info = Info(&v, o.b, true, 3);
  // "1.5" needs three characters and DestLength allows three, so the number passes its own length
  // check. The offset of 1 then leaves two, and the status becomes csStringTruncated in place of a
  // numeric one.
  info.DestOffset = 1;
  EXPECT_EQ(TDC::FloatToVarChar(info), csStringTruncated);
}

TEST(CRConvertNumbersFloat, MemosBytesBooleanVariant) {
  TRefPtr<TBlob> blob = TBlob::Create();
  uint8_t cell[8];
  StoreCellPointer(cell, blob.get());
  const double v = 1.5;
  TConvertInfo info = Info(&v, cell, false, 0);
  EXPECT_EQ(TDC::FloatToText(info), csSuccess);
  EXPECT_EQ(blob->GetAsString(), "1.5");
  EXPECT_EQ(info.DestLength, 3);

  const double longer = 123.456;
  // "123.456" loses part of its fraction at five characters, so the memo reports
  // csFractionTruncated, not the csStringTruncated used for integers. The old text "1.5" still
  // being there shows that the strict call left the blob alone.
  info = Info(&longer, cell, false, 5);
  EXPECT_EQ(TDC::FloatToText(info), csFractionTruncated);
  EXPECT_EQ(blob->GetAsString(), "1.5");
  info = Info(&longer, cell, true, 5);
  EXPECT_EQ(TDC::FloatToText(info), csFractionTruncated);
  EXPECT_EQ(blob->GetAsString(), "123.4");

  // Created without asking for Unicode; being empty, it may take the wide form when the WText
  // converter writes to it.
  TRefPtr<TBlob> wide = TBlob::Create();
  StoreCellPointer(cell, wide.get());
  info = Info(&v, cell, false, 0);
  EXPECT_EQ(TDC::ExtendedToWText(info), csSuccess);
  // The literal is split in two because \0 followed directly by 5 would be read as the single
  // octal escape \05. The length is stated since the text contains zero bytes.
  EXPECT_EQ(BlobBytes(*wide), std::string("1\0.\0"
                                          "5\0",
                                          6));

  // Checks that a Real source is stored as its four-byte single, 3F800000 with the low byte first,
  // without being widened to a double.
  const float one = 1.0f;
  Dest d;
  info = Info(&one, d.b, false, 4);
  EXPECT_EQ(TDC::RealToBytes(info), csSuccess);
  EXPECT_EQ(std::memcmp(d.b, "\x00\x00\x80\x3F", 4), 0);
  const double oneD = 1.0;
  Dest e;
  info = Info(&oneD, e.b, false, 8);
  EXPECT_EQ(TDC::FloatToBytes(info), csSuccess);
  EXPECT_EQ(std::memcmp(e.b, "\x00\x00\x00\x00\x00\x00\xF0\x3F", 8), 0);
  Dest f;
  // The two-byte count and the eight-byte value need a room of 10, so 6 is too small and nothing
  // may be written.
  info = Info(&oneD, f.b, false, 6);
  EXPECT_EQ(TDC::FloatToVarBytes(info), csBinaryTruncated);
  EXPECT_TRUE(f.Untouched());

  // Truth is decided by comparison with zero: negative zero equals zero and is False, while NaN
  // equals nothing and is True. 0.5 shows that the value is not cut to an integer first.
  for (double b : {0.0, -0.0, 0.5, std::numeric_limits<double>::quiet_NaN(), -1E300}) {
    Dest g;
    info = Info(&b, g.b, false);
    EXPECT_EQ(TDC::FloatToBoolean(info), csSuccess);
    EXPECT_EQ(g.As<int16_t>(), b == 0 ? 0 : -1) << b;
  }

  TRefPtr<TVariantObject> object = MakeShared<TVariantObject>();
  StoreCellPointer(cell, object.get());
  const float tenth = 0.1f;
  info = Info(&tenth, cell, false);
  EXPECT_EQ(TDC::RealToVariant(info), csSuccess);
  // A single has no variant type of its own here: it is widened to a double and keeps the single's
  // value.
  EXPECT_EQ(object->Value.VType(), varDouble);
  EXPECT_EQ(object->Value.RawDouble(), static_cast<double>(0.1f));
}

// ---------------------------------------------------------------------------------------------
// Currency and TBcd sources

TEST(CRConvertNumbersBCD, CurrencyToNumbers) {
  // Amounts are in ten-thousandths, so 25000 is 2.5. The remainder is cut toward zero, which makes
  // -2.5 become -2. The Boolean row with 5000 has a whole part of 0 and must still be True, so the
  // test has to be made on the amount itself. The int64 minimum is -922337203685477.5808 and loses
  // its fraction.
  struct Case {
    const char* name;
    TConvertProc proc;
    int64_t amount;
    size_t destSize;
    TConvertStatus status;
    int64_t written;
  } cases[] = {
      {"2.5 Integer", TDC::BCDToInteger, 25000, 4, csFractionTruncated, 2},
      {"-2.5 Integer", TDC::BCDToInteger, -25000, 4, csFractionTruncated, -2},
      {"300 TinyInt", TDC::BCDToTinyInt, 3000000, 1, csValueOutOfRange, 127},
      {"-1 UBigInt", TDC::BCDToUBigInt, -10000, 8, csValueOutOfRange, 0},
      {"70000 Word", TDC::BCDToWord, 700000000, 2, csValueOutOfRange, 65535},
      {"min BigInt", TDC::BCDToBigInt, std::numeric_limits<int64_t>::min(), 8, csFractionTruncated,
       -922337203685477},
      {"1.2345 BCD s2", TDC::BCDToBCD, 12345, 8, csInvalidValueScale, 12300},
      {"-1.2345 BCD s3", TDC::BCDToBCD, -12345, 8, csInvalidValueScale, -12340},
      {"0.5 Boolean", TDC::BCDToBoolean, 5000, 2, csSuccess, -1},
      {"0 Boolean", TDC::BCDToBoolean, 0, 2, csSuccess, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The scale is taken from the row's name: "s3" anywhere in it selects 3, and any other name
    // gets 2. Renaming a row can therefore change what it tests.
    const int32_t scale = std::string(c.name).find("s3") != std::string::npos ? 3 : 2;
    RunBothWays(c.proc, &c.amount, 10, scale, c.status,
                [&](const Dest& d) { ExpectLowBytes(d, c.written, c.destSize); });
  }
  const int64_t amount = 12345;
  Dest d;
  // Precision 0 with scale 0 sets no constraint, so all four decimal places are kept.
  TConvertInfo info = Info(&amount, d.b, false, 0, 0);
  EXPECT_EQ(TDC::BCDToBCD(info), csSuccess);
  EXPECT_EQ(d.As<int64_t>(), 12345);

  // The smallest step of the type: one unit is 0.0001, and the quotient must be the double nearest
  // to that.
  const int64_t tiny = -1;
  info = Info(&tiny, d.b, false);
  EXPECT_EQ(TDC::BCDToFloat(info), csSuccess);
  EXPECT_EQ(d.As<double>(), -0.0001);
  const int64_t oneAndHalf = 15000;
  info = Info(&oneAndHalf, d.b, false);
  EXPECT_EQ(TDC::BCDToReal(info), csSuccess);
  EXPECT_EQ(d.As<float>(), 1.5f);
}

TEST(CRConvertNumbersBCD, CurrencyToFMTBCDAndText) {
  const int64_t amount = 15000;
  Dest d;
  // The amount's digits are taken over with four places and not reduced, so 1.5 is stored as
  // "15000/4" and not "15/1".
  TConvertInfo info = Info(&amount, d.b, false, 0, 0);
  EXPECT_EQ(TDC::BCDToFMTBCD(info), csSuccess);
  EXPECT_EQ(Form(d.As<TBcd>()), "15000/4");
  // 1.5 needs two digits and one place, so it fits precision 3 and scale 1; the trailing zeros are
  // ignored by the check and yet stay in the record.
  info = Info(&amount, d.b, false, 3, 1);
  EXPECT_EQ(TDC::BCDToFMTBCD(info), csSuccess);
  EXPECT_EQ(Form(d.As<TBcd>()), "15000/4");
  Dest e;
  // Scale 0 cannot hold the .5. The tolerant call then stores the shortened form "1/0".
  info = Info(&amount, e.b, false, 3, 0);
  EXPECT_EQ(TDC::BCDToFMTBCD(info), csInvalidValueScale);
  EXPECT_TRUE(e.Untouched());
  info = Info(&amount, e.b, true, 3, 0);
  EXPECT_EQ(TDC::BCDToFMTBCD(info), csInvalidValueScale);
  EXPECT_EQ(Form(e.As<TBcd>()), "1/0");

  // The magnitude 9223372036854775808 is one above the int64 maximum, so both the text and the
  // digits must be produced without a signed negation.
  const int64_t min = std::numeric_limits<int64_t>::min();
  Dest f;
  info = Info(&min, f.b, false, 30);
  EXPECT_EQ(TDC::BCDToVarChar(info), csSuccess);
  EXPECT_EQ(f.Chars(), "-922337203685477.5808");
  info = Info(&min, f.b, false, 0, 0);
  EXPECT_EQ(TDC::BCDToFMTBCD(info), csSuccess);
  EXPECT_EQ(Form(f.As<TBcd>()), "-9223372036854775808/4");

  const int64_t max = std::numeric_limits<int64_t>::max();
  Dest m;
  info = Info(&max, m.b, false, 19, 4);
  EXPECT_EQ(TDC::BCDToFMTBCD(info), csSuccess);
  EXPECT_EQ(Form(m.As<TBcd>()), "9223372036854775807/4");
  // Goes back through BcdToCurrency to show that the largest amount survives the round trip
  // unchanged, with precision 19 matching its 19 digits. One digit less, in the next call, is
  // already out of range.
  int64_t back = 0;
  EXPECT_EQ(TDC::BcdToCurrency(m.As<TBcd>(), back, 19, 4, false), csSuccess);
  EXPECT_EQ(back, max);
  info = Info(&max, m.b, false, 18, 4);
  EXPECT_EQ(TDC::BCDToFMTBCD(info), csValueOutOfRange);
  info = Info(&max, m.b, false);
  EXPECT_EQ(TDC::BCDToFloat(info), csSuccess);
  EXPECT_EQ(m.As<double>(), 922337203685477.5807);

  // A room of 2 cuts "1.5" after the separator, and the separator is kept: the result is "1." and
  // not "1".
  Dest g;
  info = Info(&amount, g.b, true, 2);
  EXPECT_EQ(TDC::BCDToVarChar(info), csFractionTruncated);
  EXPECT_EQ(g.Chars(), "1.");

  TRefPtr<TVariantObject> object = MakeShared<TVariantObject>();
  uint8_t cell[8];
  StoreCellPointer(cell, object.get());
  info = Info(&amount, cell, false);
  EXPECT_EQ(TDC::BCDToVariant(info), csSuccess);
  // A currency amount travels in a variant as a double holding the scaled-down value, 1.5, not the
  // stored count of 15000.
  EXPECT_EQ(object->Value.VType(), varDouble);
  EXPECT_EQ(object->Value.RawDouble(), 1.5);

  Dest h;
  info = Info(&amount, h.b, false, 8);
  EXPECT_EQ(TDC::BCDToBytes(info), csSuccess);
  // The byte form is the raw count of ten-thousandths: 15000 is 3A98 in hexadecimal, low byte
  // first.
  EXPECT_EQ(std::memcmp(h.b, "\x98\x3A\0\0\0\0\0\0", 8), 0);
}

TEST(CRConvertNumbersFMTBCD, ToIntegerKinds) {
  // Sources of up to 64 digits must clamp by sign and not wrap while digits are gathered. A
  // negative value is out of range for UBigInt even if its whole part is 0, so -0.5 fails there
  // but is a truncated 0 for BigInt. The sign bit alone does not decide this: -0.00 succeeds.
  // Fractional zeros are no fraction, so 300.00 to TinyInt is a plain range failure.
  struct Case {
    const char* name;
    TConvertProc proc;
    TBcd bcd;
    size_t destSize;
    TConvertStatus status;
    int64_t written;
  } cases[] = {
      {"12.75 Integer", TDC::FMTBCDToInteger, RawBcd("1275", 2), 4, csFractionTruncated, 12},
      {"-12.75 Integer", TDC::FMTBCDToInteger, RawBcd("1275", 2, true), 4, csFractionTruncated,
       -12},
      {"1E20 TinyInt", TDC::FMTBCDToTinyInt, RawBcd("100000000000000000000", 0), 1,
       csValueOutOfRange, 127},
      {"-1E20 BigInt", TDC::FMTBCDToBigInt, RawBcd("100000000000000000000", 0, true), 8,
       csValueOutOfRange, std::numeric_limits<int64_t>::min()},
      {"64 nines UBigInt", TDC::FMTBCDToUBigInt, RawBcd(std::string(64, '9'), 0), 8,
       csValueOutOfRange, UMax},
      {"2^64-1 UBigInt", TDC::FMTBCDToUBigInt, RawBcd("18446744073709551615", 0), 8, csSuccess,
       UMax},
      {"-0.5 UBigInt", TDC::FMTBCDToUBigInt, RawBcd("05", 1, true), 8, csValueOutOfRange, 0},
      {"-0.0005 UBigInt", TDC::FMTBCDToUBigInt, RawBcd("5", 4, true), 8, csValueOutOfRange, 0},
      {"-0.00 UBigInt", TDC::FMTBCDToUBigInt, RawBcd("000", 2, true), 8, csSuccess, 0},
      {"-0.5 BigInt", TDC::FMTBCDToBigInt, RawBcd("05", 1, true), 8, csFractionTruncated, 0},
      {"-3 UBigInt", TDC::FMTBCDToUBigInt, RawBcd("3", 0, true), 8, csValueOutOfRange, 0},
      {"300.00 TinyInt", TDC::FMTBCDToTinyInt, RawBcd("30000", 2), 1, csValueOutOfRange, 127},
      {"leading zeros", TDC::FMTBCDToSmallInt, RawBcd("00012", 0), 2, csSuccess, 12},
      {"0.0005 Word", TDC::FMTBCDToWord, RawBcd("5", 4), 2, csFractionTruncated, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunBothWays(c.proc, &c.bcd, 0, 0, c.status, [&](const Dest& d) {
      ExpectLowBytes(d, c.written, c.destSize);
      EXPECT_TRUE(d.Untouched(c.destSize));
    });
  }
}

TEST(CRConvertNumbersFMTBCD, ToOtherKinds) {
  // Doubles are the nearest to the decimal value.
  struct Case {
    TBcd bcd;
    double value;
  } doubles[] = {
      {RawBcd("03", 1), 0.3},          {RawBcd("07", 1), 0.7},
      {RawBcd("995", 2), 9.95},        {RawBcd("100000000000000000000", 0), 1E20},
      {RawBcd("5", 4, true), -0.0005}, {RawBcd(std::string(64, '9'), 63), 9.999999999999999999999},
  };
  // Adding up digits times powers of a tenth would miss some of these: 3 times 0.1 gives
  // 0.30000000000000004 in doubles, not 0.3. The comparison is exact, so an error in the last bit
  // fails the test.
  for (const Case& c : doubles) {
    Dest d;
    TConvertInfo info = Info(&c.bcd, d.b, false);
    EXPECT_EQ(TDC::FMTBCDToFloat(info), csSuccess);
    EXPECT_EQ(d.As<double>(), c.value);
  }
  // Beyond the single range: out of range as from a Float, never an infinity reported as success.
  const TBcd huge = RawBcd("1" + std::string(50, '0'), 0, true);
  Dest r;
  TConvertInfo info = Info(&huge, r.b, false);
  EXPECT_EQ(TDC::FMTBCDToReal(info), csValueOutOfRange);
  EXPECT_TRUE(r.Untouched());
  info = Info(&huge, r.b, true);
  EXPECT_EQ(TDC::FMTBCDToReal(info), csValueOutOfRange);
  EXPECT_EQ(r.As<float>(), -3.4e38f);
  const TBcd tiny = RawBcd("1", 60);  // below the smallest single: zero, not a failure
  info = Info(&tiny, r.b, false);
  EXPECT_EQ(TDC::FMTBCDToReal(info), csSuccess);
  EXPECT_EQ(r.As<float>(), 0.0f);

  // The text follows the stored digits and places without trimming: "15000" with four places
  // prints as 1.5000, where a currency amount would print as 1.5. A missing whole part is filled
  // with one zero. A record without digits prints as "0", and its sign bit, if set, is still
  // shown.
  struct TextCase {
    TBcd bcd;
    const char* text;
  } texts[] = {
      {RawBcd("15", 1), "1.5"},
      {RawBcd("15000", 4), "1.5000"},
      {RawBcd("00000000", 2), "000000.00"},
      {RawBcd("5", 4), "0.0005"},
      {RawBcd("", 0), "0"},
      {RawBcd("", 0, true), "-0"},
      {RawBcd("125", 3, true), "-0.125"},
  };
  for (const TextCase& c : texts) {
    Dest d;
    info = Info(&c.bcd, d.b, false, 80);
    EXPECT_EQ(TDC::FMTBCDToVarChar(info), csSuccess);
    EXPECT_EQ(d.Chars(), c.text);
  }

  const TBcd value = RawBcd("123456", 5);
  Dest c;
  info = Info(&value, c.b, false, 0, 0);
  EXPECT_EQ(TDC::FMTBCDToBCD(info), csFractionTruncated);
  EXPECT_TRUE(c.Untouched());
  info = Info(&value, c.b, true, 0, 0);
  EXPECT_EQ(TDC::FMTBCDToBCD(info), csFractionTruncated);
  EXPECT_EQ(c.As<int64_t>(), 12345);

  // Without a precision or scale the record is copied whole, even at the full 64 digits.
  const TBcd sixtyFour = RawBcd(std::string(64, '9'), 10);
  Dest f;
  info = Info(&sixtyFour, f.b, false, 0, 0);
  EXPECT_EQ(TDC::FMTBCDToFMTBCD(info), csSuccess);
  EXPECT_EQ(f.As<TBcd>(), sixtyFour);
  Dest g;
  // This record breaks both limits: it has ten places against a scale of 2, and 54 whole digits
  // against a precision of 20. The scale is the one reported.
  info = Info(&sixtyFour, g.b, false, 20, 2);
  EXPECT_EQ(TDC::FMTBCDToFMTBCD(info), csInvalidValueScale);
  EXPECT_TRUE(g.Untouched());

  const TBcd half = RawBcd("05", 1);
  Dest b;
  info = Info(&half, b.b, false);
  EXPECT_EQ(TDC::FMTBCDToBoolean(info), csSuccess);
  EXPECT_EQ(b.As<int16_t>(), -1);
  // The digits decide and not the sign bit, so a negative record of zeros is False. The buffer
  // still holds -1 from the call before, which makes the 0 proof of a write.
  const TBcd zero = RawBcd("00000000", 2, true);
  info = Info(&zero, b.b, false);
  EXPECT_EQ(TDC::FMTBCDToBoolean(info), csSuccess);
  EXPECT_EQ(b.As<int16_t>(), 0);

  const TBcd onePointFive = RawBcd("15", 1);
  Dest bytes;
  info = Info(&onePointFive, bytes.b, false, 34);
  EXPECT_EQ(TDC::FMTBCDToBytes(info), csSuccess);
  EXPECT_EQ(std::memcmp(bytes.b, "\x02\x01\x15", 3), 0);
  // The byte form is the whole fixed-size record: one byte of precision, one of sign and places,
  // then 32 bytes with two digits each. "15" fills just one of those, and the other 31 must be
  // zero rather than leftover memory.
  EXPECT_EQ(std::vector<uint8_t>(bytes.b + 3, bytes.b + 34), std::vector<uint8_t>(31, 0));
  EXPECT_TRUE(bytes.Untouched(34));

  TRefPtr<TVariantObject> object = MakeShared<TVariantObject>();
  uint8_t cell[8];
  StoreCellPointer(cell, object.get());
  const TBcd tenth = RawBcd("01", 1);
  info = Info(&tenth, cell, false);
  EXPECT_EQ(TDC::FMTBCDToVariant(info), csSuccess);
  // The record "01" with one place has to give the same double as the literal 0.1, as in the Float
  // rows above.
  EXPECT_EQ(object->Value.RawDouble(), 0.1);
}

// ---------------------------------------------------------------------------------------------
// Boolean source

TEST(CRConvertNumbersBoolean, NumbersFromEitherStoredTruth) {
  // The converters write -1 for True, but 1 may be stored as well. Any non-zero word must become
  // the number 1, so passing the stored value through, which would give -1 or 65535, is wrong.
  for (int16_t stored : {int16_t{-1}, int16_t{1}, int16_t{0}}) {
    SCOPED_TRACE(stored);
    const int t = stored != 0 ? 1 : 0;
    Dest a, b, c, d, e, f;
    TConvertInfo info = Info(&stored, a.b, false);
    EXPECT_EQ(TDC::BooleanToTinyInt(info), csSuccess);
    EXPECT_EQ(a.As<int8_t>(), t);
    EXPECT_TRUE(a.Untouched(1));
    info = Info(&stored, b.b, false);
    EXPECT_EQ(TDC::BooleanToWord(info), csSuccess);
    EXPECT_EQ(b.As<uint16_t>(), t);
    info = Info(&stored, c.b, false);
    EXPECT_EQ(TDC::BooleanToUBigInt(info), csSuccess);
    EXPECT_EQ(c.As<uint64_t>(), static_cast<uint64_t>(t));
    info = Info(&stored, d.b, false);
    EXPECT_EQ(TDC::BooleanToFloat(info), csSuccess);
    EXPECT_EQ(d.As<double>(), t);
    info = Info(&stored, e.b, false, 10, 2);
    EXPECT_EQ(TDC::BooleanToBCD(info), csSuccess);
    EXPECT_EQ(e.As<int64_t>(), t * 10000);
    info = Info(&stored, f.b, false, 5, 2);
    EXPECT_EQ(TDC::BooleanToFMTBCD(info), csSuccess);
    // False gives a record with no digits, "/0", while an Integer 0 gives "0/0"; both are zero,
    // but their stored forms differ.
    EXPECT_EQ(Form(f.As<TBcd>()), t ? "1/0" : "/0");
  }
  const int16_t yes = -1;
  Dest f;
  // Precision 0 with scale 2 leaves no room for the digit 1, so the tolerant result is the same
  // record of eight zeros that an Integer 5 gives.
  TConvertInfo info = Info(&yes, f.b, false, 0, 2);
  EXPECT_EQ(TDC::BooleanToFMTBCD(info), csValueOutOfRange);
  EXPECT_TRUE(f.Untouched());
  info = Info(&yes, f.b, true, 0, 2);
  EXPECT_EQ(TDC::BooleanToFMTBCD(info), csValueOutOfRange);
  EXPECT_EQ(Form(f.As<TBcd>()), "00000000/2");
}

TEST(CRConvertNumbersBoolean, TextBytesVariant) {
  const int16_t yes = -1, no = 0;
  Dest a;
  TConvertInfo info = Info(&yes, a.b, false, 10);
  EXPECT_EQ(TDC::BooleanToVarChar(info), csSuccess);
  EXPECT_EQ(a.Chars(), "True");
  Dest b;
  info = Info(&no, b.b, false, 10);
  EXPECT_EQ(TDC::BooleanToVarChar(info), csSuccess);
  EXPECT_EQ(b.Chars(), "False");
  Dest c;
  // "True" needs four characters. Like a whole number, a Boolean has no part that could be
  // dropped, so the status is csValueOverflow.
  info = Info(&yes, c.b, false, 3);
  EXPECT_EQ(TDC::BooleanToVarChar(info), csValueOverflow);
  EXPECT_TRUE(c.Untouched());
  info = Info(&yes, c.b, true, 3);
  EXPECT_EQ(TDC::BooleanToVarChar(info), csValueOverflow);
  EXPECT_EQ(c.Chars(), "Tru");
  Dest w;
  info = Info(&no, w.b, false, 10);
  EXPECT_EQ(TDC::BooleanToWVarChar(info), csSuccess);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(w.b)), u"False");

  TRefPtr<TBlob> blob = TBlob::Create();
  uint8_t cell[8];
  StoreCellPointer(cell, blob.get());
  info = Info(&no, cell, false, 0);
  EXPECT_EQ(TDC::BooleanToText(info), csSuccess);
  EXPECT_EQ(blob->GetAsString(), "False");
  // In a memo the same shortage is csStringTruncated. The blob still holds "False" from the call
  // before, which shows that nothing was written.
  info = Info(&yes, cell, false, 3);
  EXPECT_EQ(TDC::BooleanToText(info), csStringTruncated);
  EXPECT_EQ(blob->GetAsString(), "False");

  Dest d;
  info = Info(&yes, d.b, false, 2);
  EXPECT_EQ(TDC::BooleanToBytes(info), csSuccess);
  // The stored word is FF FF, but the bytes written are 01 00: True is normalised to 1 before it
  // is copied.
  EXPECT_EQ(std::memcmp(d.b, "\x01\x00", 2), 0);
  Dest e;
  info = Info(&yes, e.b, false, 1);
  EXPECT_EQ(TDC::BooleanToBytes(info), csBinaryTruncated);
  EXPECT_TRUE(e.Untouched());
  info = Info(&yes, e.b, true, 1);
  EXPECT_EQ(TDC::BooleanToBytes(info), csBinaryTruncated);
  EXPECT_EQ(e.b[0], 1);
  EXPECT_TRUE(e.Untouched(1));

  TRefPtr<TVariantObject> object = MakeShared<TVariantObject>();
  StoreCellPointer(cell, object.get());
  info = Info(&yes, cell, false);
  EXPECT_EQ(TDC::BooleanToVariant(info), csSuccess);
  EXPECT_EQ(object->Value.VType(), varBoolean);
  EXPECT_TRUE(object->Value.AsBoolean());
}

// ---------------------------------------------------------------------------------------------
// Registered in a manager, a converter reports through the status messages.

TEST(CRConvertNumbersRegistry, ConvertersWorkThroughTheManagerAndMessages) {
  // A row names two kinds and the converters for both directions. Float and Money share
  // CopyFloat8, since both are stored as the same 8-byte double. Being static, the table outlives
  // the manager built on it.
  static const TBuiltInConverterRow rows[] = {
      {dkInteger, dkTinyInt, TDC::IntegerToTinyInt, TDC::TinyIntToInteger, nullptr, nullptr},
      {dkFloat, dkMoney, TDC::CopyFloat8, TDC::CopyFloat8, nullptr, nullptr},
  };
  TConverterManager manager(rows);
  TOnDemandConverter* entry = manager.FindOnDemandConverter(dkInteger, dkTinyInt);
  // ASSERT_NE and not EXPECT_NE, because the entry is dereferenced below and a null must end the
  // test here.
  ASSERT_NE(entry, nullptr);
  const int32_t v = 300;
  Dest d;
  TConvertInfo info = Info(&v, d.b, false);
  // 300 does not fit a TinyInt, so the status that reaches the message is csValueOutOfRange. The
  // value's text is supplied by the caller and follows most messages, but the scale message puts
  // it first.
  const TConvertStatus status = entry->GetProc(info);
  EXPECT_EQ(FormatConvertStatusMessage(status, "300"), "Value is out of range: 300");
  EXPECT_EQ(FormatConvertStatusMessage(csFractionTruncated, "2.5"),
            "Fractional part was truncated: 2.5");
  EXPECT_EQ(FormatConvertStatusMessage(csInvalidValueScale, "1.2345"), "1.2345 has invalid scale");
  EXPECT_EQ(FormatConvertStatusMessage(csValueOverflow, "12345"), "Value is too long: 12345");
}

}  // namespace
}  // namespace travo

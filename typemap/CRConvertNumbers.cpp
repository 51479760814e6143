/*
 * Converts one numeric or Boolean cell, read through info.Source, into another column type at
 * info.Dest and reports the outcome as a TConvertStatus. The named converters at the end only pick
 * instances of the templates above them, which are grouped by source family: a family brings its
 * value into a common form (Int128, scaled int64_t, TDigits or text) and hands it to the shared
 * Store and Write helpers, which check range, scale or length. Without IgnoreConvertErrors those
 * checks return before a new value is stored; with it a clamped or cut value is written and the
 * status is still reported. The text and memo paths also update lengths in info and take the
 * decimal separator from the default format settings.
 */
#include "typemap/CRConvertNumbers.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>
#include <system_error>
#include <type_traits>

#include "foundation/MemBlob.h"
#include "platform/Exceptions.h"
#include "platform/FMTBcd.h"
#include "platform/SysUtils.h"
#include "platform/Variant.h"
#include "typemap/CRConvertText.h"

namespace travo {
namespace TDataConverters {
namespace {

// Load, Store and WriteRawBytes copy bytes without swapping them, so on a big-endian target the
// stored numbers and byte columns would come out reversed. The build stops here instead.
static_assert(std::endian::native == std::endian::little,
              "record buffers hold little-endian values and are copied as they are");

// Holds the whole range of both int64_t and uint64_t, so one signed comparison can check a
// candidate against any integer destination. The __extension__ keeps pedantic builds from warning
// about the non-standard type.
__extension__ typedef __int128 Int128;

// The largest whole Currency amount (922337203685477.0000) and its whole units.
constexpr int64_t MaxWholeCurrencyUnits = 922337203685477;
// 9223372036854770000, which still fits int64_t (maximum 9223372036854775807). One more whole unit
// would overflow, so whole amounts are clamped here and not at the .5807 end of the type.
constexpr int64_t MaxWholeCurrency = MaxWholeCurrencyUnits * 10000;
// Ten-thousandths in one unit of the 0th..3rd decimal place.
constexpr std::array<int64_t, 4> CurrencyScaleDivisors{10000, 1000, 100, 10};
// Whole parts are accumulated up to this magnitude and saturate there: far beyond every
// destination's range, far below Int128's.
constexpr Int128 WholeSaturation = static_cast<Int128>(1) << 100;

// Values at Source and Dest are read and written with memcpy: the record buffers give no
// alignment.
template <class T>
T Load(const void* p) {
  // T has to be trivially copyable, since its bytes are filled in directly. Going through a local
  // also avoids reading the buffer through a pointer of the wrong type.
  T value;
  std::memcpy(&value, p, sizeof value);
  return value;
}
template <class T>
void Store(void* p, T value) {
  std::memcpy(p, &value, sizeof value);
}

// Asked for again at every use. A text must be built and searched under the same setting:
// NumberTextLengthStatus looks for the separator that CurrencyToText, FloatToNumberText or
// StoredBcdText has just written.
char DecimalSep() {
  return DefaultFormatSettings().DecimalSeparator;
}

// ---------------------------------------------------------------------------------------------
// Decimal digits of a TBcd

// The digits of a record with the point placed: Count digits, most significant first, of which the
// last Places are fraction digits. A record whose places exceed its precision gets the missing
// leading fraction zeros, so Count >= Places always holds.
struct TDigits {
  // The sign as the record stores it. It can be set on a zero as well, so code that treats
  // negative values specially also asks IsZero.
  bool Negative = false;
  // The larger of the record's precision and its places, which leaves room in D to spare.
  int Count = 0;
  int Places = 0;
  // Values 0 to 9, not characters. Entries from Count on stay zero and carry no meaning.
  std::array<uint8_t, 128> D{};

  // Also the index in D of the first fraction digit, which is how the functions below step from
  // the whole part to the decimals.
  int IntegerCount() const { return Count - Places; }
};

// Unpacks a record once, so that the other helpers work on plain digits and need not know about
// packing, damaged precisions or places beyond the precision.
TDigits DigitsOf(const TBcd& bcd) {
  TDigits x;
  x.Negative = bcd.IsNegative();
  // A damaged precision is read as the 64 digits the record can hold.
  const int precision = bcd.Precision > MaxFMTBcdDigits ? MaxFMTBcdDigits : bcd.Precision;
  x.Places = bcd.Places();
  // With precision 2, places 4 and digits 1 2, lead is 2 and D becomes 0 0 1 2, which reads as
  // 0.0012. Without the padding IntegerCount would be negative.
  const int lead = x.Places > precision ? x.Places - precision : 0;
  x.Count = lead + precision;
  // The % 10 keeps a stored digit above 9 inside the decimal range, which the digit arithmetic and
  // the '0' + digit texts rely on.
  for (int i = 0; i < precision; ++i) x.D[lead + i] = static_cast<uint8_t>(bcd.Digit(i) % 10);
  return x;
}

// Digit positions from the first non-zero digit to the last (1200 has 2, 0.012 has 2, zero 0).
int SignificantDigits(const TDigits& x) {
  // Zeros at both ends are left out, those between non-zero digits count: 10.20 held as 1 0 2 0
  // gives 3.
  int first = 0;
  while (first < x.Count && x.D[first] == 0) ++first;
  // A zero has to leave here, because the backward scan below stops only at a non-zero digit and
  // would run past the front of D.
  if (first == x.Count) return 0;
  int last = x.Count - 1;
  while (x.D[last] == 0) --last;
  return last - first + 1;
}

// Fraction digits up to the last non-zero one (1.50 has 1, 0.0005 has 4).
int FractionScale(const TDigits& x) {
  // s is a one-based decimal place, and its digit sits at IntegerCount() + s - 1. For 1.50 the
  // scan sees 0 at s = 2, then 5 at s = 1, and returns 1.
  for (int s = x.Places; s > 0; --s)
    if (x.D[x.IntegerCount() + s - 1] != 0) return s;
  return 0;
}

// The sign is not looked at, so a negative zero is zero here too.
bool IsZero(const TDigits& x) {
  for (int i = 0; i < x.Count; ++i)
    if (x.D[i] != 0) return false;
  return true;
}

// The whole part's magnitude, saturated at WholeSaturation.
Int128 WholeMagnitude(const TDigits& x) {
  // Fraction digits are not read. A value below 1 has no non-zero digit in this loop and gives 0.
  Int128 value = 0;
  for (int i = 0; i < x.IntegerCount(); ++i) {
    value = value * 10 + x.D[i];
    // Checked after each digit, so value is below 2^100 before the next multiplication. The
    // largest intermediate stays near 1.3E31, while Int128 reaches about 1.7E38.
    if (value >= WholeSaturation) return WholeSaturation;
  }
  return value;
}

// A record of the given digits (at most 64) with places fraction digits (at most 63).
TBcd MakeBcd(bool negative, const uint8_t* digits, int count, int places) {
  TBcd bcd;
  // A count of 0 is allowed and gives a record of precision 0, which is how AmountToBcd and
  // ConvBooleanToFMTBCD express zero.
  bcd.Precision = static_cast<uint8_t>(count);
  // The top bit holds the sign and the low six bits the places, so places above 63 would lose
  // their upper bits in the mask.
  bcd.SignSpecialPlaces = static_cast<uint8_t>((negative ? 0x80 : 0) | (places & 0x3F));
  for (int i = 0; i < count; ++i) bcd.SetDigit(i, digits[i]);
  return bcd;
}

// The zero FitBcd substitutes for a precision of 0: precision 8, 2 places.
TBcd FitZeroBcd() {
  static constexpr uint8_t zeros[8] = {};
  return MakeBcd(false, zeros, 8, 2);
}

// The value as "[-]digits[.digits]" with a '.' point, for the correctly rounded readings.
std::string PlainText(const TDigits& x) {
  // The sign is written whenever the record carries it, so a negative zero gives "-0" or "-0.00"
  // and reads back as a negative zero.
  std::string text;
  if (x.Negative) text += '-';
  // A record made only of fraction digits still gets a digit before the point: places 4 with
  // digits 0 0 1 2 becomes "0.0012".
  if (x.IntegerCount() == 0) text += '0';
  for (int i = 0; i < x.IntegerCount(); ++i) text += static_cast<char>('0' + x.D[i]);
  if (x.Places > 0) {
    text += '.';
    for (int i = x.IntegerCount(); i < x.Count; ++i) text += static_cast<char>('0' + x.D[i]);
  }
  return text;
}

// The text of a record as it holds the value: its leading integer zeros and trailing fraction
// zeros are written ("000000.00" for the zero of precision 8 and 2 places).
std::string StoredBcdText(const TBcd& bcd) {
  const TDigits x = DigitsOf(bcd);
  // Tested on the record and not on x, because a precision of 0 with places set would be padded by
  // DigitsOf and written as "0.00".
  if (bcd.Precision == 0) return x.Negative ? "-0" : "0";
  std::string text = PlainText(x);
  // PlainText writes its '.' exactly when Places is above 0, so find succeeds here. The point is
  // swapped only for display; BcdToNearest needs the '.' form.
  if (x.Places > 0) text[text.find('.')] = DecimalSep();
  return text;
}

// The double (or single) nearest the record's value. Readings beyond the type's range give an
// infinity or zero of the value's sign.
template <class F>
F BcdToNearest(const TBcd& bcd) {
  const TDigits x = DigitsOf(bcd);
  const std::string text = PlainText(x);
  F value{};
  // std::from_chars ignores the locale and accepts only '.', which is why PlainText is used and
  // not StoredBcdText. It rounds the decimal digits straight to F, in one step.
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  (void)ptr;
  if (ec == std::errc::result_out_of_range) {
    const bool big = x.IntegerCount() > 0 && !IsZero(x);
    value = big ? std::numeric_limits<F>::infinity() : F{0};
    if (x.Negative) value = -value;
  }
  return value;
}

// ---------------------------------------------------------------------------------------------
// Destination writers shared by every source family

// An integer candidate fitted to the destination integer type D. `prior` is a status already met
// (a fraction cut off, a value beyond the 64-bit reading): without IgnoreConvertErrors it is
// returned at once. Out of range is csValueOutOfRange, and with IgnoreConvertErrors the nearest
// bound of D is written. The first status met is returned.
template <class D>
TConvertStatus StoreWhole(TConvertInfo& info, Int128 value, TConvertStatus prior) {
  // A status already met ends the conversion here and Dest keeps its old bytes. Past this line a
  // prior other than csSuccess means that IgnoreConvertErrors is set.
  if (prior != csSuccess && !info.IgnoreConvertErrors) return prior;
  // The bounds are widened to Int128, so a negative candidate compares correctly with an unsigned
  // D and 2^64 - 1 compares correctly with a signed one.
  constexpr Int128 lo = std::numeric_limits<D>::min();
  constexpr Int128 hi = std::numeric_limits<D>::max();
  TConvertStatus status = prior;
  if (value < lo || value > hi) {
    if (!info.IgnoreConvertErrors) return csValueOutOfRange;
    // For a uint8_t destination 300 becomes 255 and -5 becomes 0.
    value = value < lo ? lo : hi;
    // A status met earlier is kept: 300.7 arrives as 300 with csFractionTruncated, is clamped to
    // 255 and still reports csFractionTruncated.
    if (status == csSuccess) status = csValueOutOfRange;
  }
  Store<D>(info.Dest, static_cast<D>(value));
  return status;
}

// The scale step of a Currency destination: with DestLength > 0 or DestScale > 0 and DestScale
// in 0..3, an amount with digits beyond the scale is csInvalidValueScale (cut toward zero with
// IgnoreConvertErrors, else not written). Returns whether the amount is to be written.
bool CurrencyScaleStep(int64_t& amount, int32_t precision, int32_t scale, bool ignoreErrors,
                       TConvertStatus& scaleStatus) {
  scaleStatus = csSuccess;
  // precision only helps to switch the step on; the amount's size is not compared with it. A scale
  // of 4 or more needs no cut, since an amount has four decimals, and a negative scale means no
  // check.
  if (!(precision > 0 || scale > 0) || scale < 0 || scale > 3) return true;
  const int64_t divisor = CurrencyScaleDivisors[static_cast<size_t>(scale)];
  // With scale 2 the divisor is 100: 12300 (1.23) passes, while 12345 (1.2345) leaves 45 and is
  // flagged. The test works for negative amounts as well, whose remainder is negative or zero.
  if (amount % divisor == 0) return true;
  scaleStatus = csInvalidValueScale;
  if (!ignoreErrors) return false;
  // 12345 becomes 12300, and -12345 becomes -12300.
  amount = amount / divisor * divisor;  // division cuts toward zero
  return true;
}

// A Currency amount into a dkBCD destination through the scale step; `prior` as for StoreWhole.
TConvertStatus StoreCurrency(TConvertInfo& info, int64_t amount, TConvertStatus prior) {
  if (prior != csSuccess && !info.IgnoreConvertErrors) return prior;
  TConvertStatus scaleStatus;
  // CurrencyScaleStep may change amount in place, so the store has to come after it. It returns
  // false only when errors are not ignored, and Dest is then left alone.
  if (CurrencyScaleStep(amount, info.DestLength, info.DestScale, info.IgnoreConvertErrors,
                        scaleStatus))
    Store<int64_t>(info.Dest, amount);
  // The earlier status wins, so an amount whose fraction was already cut is not reported again as
  // a scale problem.
  return prior != csSuccess ? prior : scaleStatus;
}

// A record fitted into a dkFMTBCD destination with the record's precision and scale.
TConvertStatus StoreFittedBcd(TConvertInfo& info, const TBcd& bcd, TConvertStatus prior) {
  if (prior != csSuccess && !info.IgnoreConvertErrors) return prior;
  // The old record is loaded first so that the store below is harmless when FitBcd refuses. Dest
  // must therefore be readable for a whole TBcd, not only writable.
  TBcd dest = Load<TBcd>(info.Dest);
  const TConvertStatus status =
      FitBcd(bcd, dest, info.DestLength, info.DestScale, info.IgnoreConvertErrors);
  Store<TBcd>(info.Dest, dest);  // unchanged when FitBcd did not write
  return prior != csSuccess ? prior : status;
}

// True is stored as -1, all sixteen bits set, whereas ReadTruth accepts any non-zero value as
// true.
void StoreBoolean(TConvertInfo& info, bool value) {
  Store<int16_t>(info.Dest, static_cast<int16_t>(value ? -1 : 0));
}

// The cell holds a pointer to a TVariantObject, not the value itself. The object has to exist
// already: its Value is replaced in place and the pointer in the cell stays as it is.
TConvertStatus StoreVariant(TConvertInfo& info, Variant value) {
  auto* object = static_cast<TVariantObject*>(LoadCellPointer(info.Dest));
  TRAVO_ASSERT(object != nullptr);
  object->Value = std::move(value);
  return csSuccess;
}

// The two plain kinds are written at Dest itself and the two Ext kinds through info.StringHeap.
// The W kinds take UTF-16 units.
enum TTextDest : uint8_t { tdVarChar, tdWVarChar, tdExtVarChar, tdExtWVarChar };
// The plain kinds are written at Dest, with a 16-bit length in front for bdVarBytes. The Ext kinds
// go through info.StringHeap, and bdBlob goes to a blob.
enum TByteDest : uint8_t { bdBytes, bdVarBytes, bdExtBytes, bdExtVarBytes, bdBlob };

// The UTF-16 form of an ASCII number text (one unit per character), on the stack for the
// lengths number texts have.
class TWideText {
 public:
  // The choice between stack and heap storage depends on FLength alone, and Data() repeats the
  // same test. The two conditions have to stay identical, or Data() would return the unused store.
  explicit TWideText(std::string_view text) : FLength(text.size()) {
    if (FLength > FLocal.size()) FHeap.resize(FLength);
    char16_t* out = FLength > FLocal.size() ? FHeap.data() : FLocal.data();
    // A plain widening of each char, correct for ASCII only. Neither a code page nor UTF-8 is
    // taken into account.
    for (size_t i = 0; i < FLength; ++i) out[i] = static_cast<char16_t>(text[i]);
  }
  // Points into the object itself, so the pointer must not outlive it. The text has no terminator;
  // use Length() with it.
  const char16_t* Data() const { return FLength > FLocal.size() ? FHeap.data() : FLocal.data(); }
  int32_t Length() const { return static_cast<int32_t>(FLength); }

 private:
  size_t FLength;
  // Left uninitialised on purpose of speed or not, only the first FLength units are ever filled
  // and read.
  std::array<char16_t, 96> FLocal;
  std::u16string FHeap;
};

// Text into a memo by the rules of CopyTextToMemo.
TConvertStatus WriteMemo(TConvertInfo& info, std::string_view text, bool wide) {
  if (!wide) return CopyTextToMemo(info, text.data(), static_cast<int32_t>(text.size()), false);
  // The length passed on is in UTF-16 units, not bytes. CopyTextToMemo does the scaling to bytes.
  const TWideText units(text);
  return CopyTextToMemo(info, units.Data(), units.Length(), true);
}

// ASCII text through the result writer of a text kind; the writer's own status.
TConvertStatus WriteText(TConvertInfo& info, std::string_view text, TTextDest kind) {
  // Set before the copy so that the caller finds the length of the complete number text in info,
  // also when less of it fits.
  info.SourceLength = static_cast<int32_t>(text.size());
  const bool ignore = info.IgnoreConvertErrors;
  if (kind == tdVarChar || kind == tdExtVarChar) {
    if (kind == tdVarChar)
      return CopyAnsiChars(text.data(), 0, info.SourceLength, info.Dest, info.DestOffset,
                           info.DestLength, ignore);
    return CopyAnsiCharsToHeap(info.StringHeap, text.data(), 0, info.SourceLength, info.Dest,
                               info.DestOffset, info.DestLength, ignore);
  }
  // The UTF-16 copy lives on this frame, so the copy calls below must be finished with it when
  // they return; a pointer into it would dangle afterwards.
  const TWideText wide(text);
  if (kind == tdWVarChar)
    return CopyWideChars(wide.Data(), 0, info.SourceLength, info.Dest, info.DestOffset,
                         info.DestLength, ignore);
  return CopyWideCharsToHeap(info.StringHeap, wide.Data(), 0, info.SourceLength, info.Dest,
                             info.DestOffset, info.DestLength, ignore);
}

// Integer and Boolean texts: a text that does not fit is a value overflow, not a truncation.
TConvertStatus WriteWholeText(TConvertInfo& info, std::string_view text, TTextDest kind) {
  // An integer that loses digits is a different number, so "1234" in a field of two characters is
  // reported as csValueOverflow.
  const TConvertStatus status = WriteText(info, text, kind);
  return status == csStringTruncated ? csValueOverflow : status;
}

// The length step of a number text against the capacity C = DestLength: when the text is longer,
// csFractionTruncated if the digits before the decimal separator fit, else csValueOverflow.
TConvertStatus NumberTextLengthStatus(std::string_view text, int32_t capacity) {
  // Compared in 64 bits, so a negative capacity is simply smaller than any text length and is not
  // turned into a huge unsigned number.
  if (static_cast<int64_t>(text.size()) <= capacity) return csSuccess;
  const size_t sep = text.find(DecimalSep());
  // sep is the number of characters before the separator, the sign included. "123.45" gives
  // csFractionTruncated at capacity 3 to 5 and csValueOverflow at capacity 2, where a whole digit
  // would be lost.
  if (sep != std::string_view::npos && static_cast<int64_t>(sep) <= capacity)
    return csFractionTruncated;
  return csValueOverflow;
}

// A number text (floats, Currency, TBcd) into a text kind.
TConvertStatus WriteNumberText(TConvertInfo& info, std::string_view text, TTextDest kind) {
  // Checked before writing, because a text writer sees only characters and cannot tell a lost
  // decimal from a lost whole digit. Here a DestLength of 0 is a real limit, unlike in
  // WriteNumberMemo.
  const TConvertStatus lengthStatus = NumberTextLengthStatus(text, info.DestLength);
  if (lengthStatus != csSuccess && !info.IgnoreConvertErrors) {
    // WriteText, which normally records the length, is skipped on this path, so it is set here for
    // the caller.
    info.SourceLength = static_cast<int32_t>(text.size());
    return lengthStatus;
  }
  const TConvertStatus status = WriteText(info, text, kind);
  // With errors ignored the cut text has been written, and the more exact status from the length
  // step replaces the writer's own.
  return lengthStatus != csSuccess ? lengthStatus : status;
}

// A number text into a memo; a DestLength of 0 or less sets no limit.
TConvertStatus WriteNumberMemo(TConvertInfo& info, std::string_view text, bool wide) {
  TConvertStatus lengthStatus = csSuccess;
  if (info.DestLength > 0) {
    // info.DestLength is read here before WriteMemo, because CopyTextToMemo changes it.
    lengthStatus = NumberTextLengthStatus(text, info.DestLength);
    if (lengthStatus != csSuccess && !info.IgnoreConvertErrors) {
      // Recorded here because CopyTextToMemo, which sets SourceLength otherwise, is not reached.
      info.SourceLength = static_cast<int32_t>(text.size());
      return lengthStatus;
    }
  }
  const TConvertStatus status = WriteMemo(info, text, wide);
  return lengthStatus != csSuccess ? lengthStatus : status;
}

// The n bytes of a value (as stored, little-endian) into a byte kind or a blob.
TConvertStatus WriteRawBytes(TConvertInfo& info, const void* bytes, int32_t n, TByteDest kind) {
  // The byte count of the source type, reported even if fewer bytes are written.
  info.SourceLength = n;
  const bool ignore = info.IgnoreConvertErrors;
  switch (kind) {
    case bdBytes:
    case bdVarBytes: {
      int32_t count = n;
      TConvertStatus status = csSuccess;
      // DestLength counts data bytes only, so a bdVarBytes field needs two more for its length. An
      // 8-byte value with DestLength 4 is refused, or cut to its first four bytes, which are the
      // low-order ones in little-endian order.
      if (n > info.DestLength) {
        status = csBinaryTruncated;
        if (!ignore) return status;
        // A negative DestLength is taken as no room, which keeps the size given to memcpy from
        // wrapping to a huge value.
        count = info.DestLength > 0 ? info.DestLength : 0;
      }
      auto* dest = static_cast<uint8_t*>(info.Dest);
      if (kind == bdVarBytes) {
        // The prefix holds the number of bytes really written, not the full size of the value.
        // Store copes with a prefix at an odd address.
        Store<uint16_t>(dest, static_cast<uint16_t>(count));
        dest += sizeof(uint16_t);
      }
      if (count > 0) std::memcpy(dest, bytes, static_cast<size_t>(count));
      return status;
    }
    case bdExtBytes:
      return CopyBytesToHeap(info.StringHeap, bytes, 0, info.SourceLength, info.Dest, 0,
                             info.DestLength, ignore);
    case bdExtVarBytes: {
      // A local copy is handed over, so whatever the call does with its length argument cannot
      // reach info.
      int32_t room = info.DestLength;  // the record keeps its DestLength
      return CopyVarBytesToHeap(info.StringHeap, bytes, 0, info.SourceLength, info.Dest, 0, room,
                                ignore);
    }
    case bdBlob: {
      int32_t room = info.DestLength;
      return CopyBytesToBlob(bytes, 0, info.SourceLength, info.Dest, 0, room, ignore);
    }
  }
  // Reached only by a kind outside the enum, since every enumerator above returns.
  return csInvalidDataMapping;
}

// ---------------------------------------------------------------------------------------------
// Integer sources

template <class S>
Int128 ReadWhole(const TConvertInfo& info) {
  return Load<S>(info.Source);
}

// The decimal text of an integer, held without allocating (at most 20 characters and a sign).
struct TIntegerText {
  // 24 bytes are enough for both extremes: the smallest int64_t takes a sign and 19 digits, the
  // largest uint64_t takes 20 digits.
  char Buf[24];
  size_t Length;
  // The view points into this object. Passing a temporary TIntegerText to a call is fine, since it
  // lives until the full expression ends, but a stored view must not outlast it.
  std::string_view View() const { return {Buf, Length}; }
  operator std::string_view() const { return View(); }
};

// std::to_chars treats the one-byte types as numbers, so an int8_t of 65 gives "65" and not "A".
// Its error code is not looked at because Buf holds any 64-bit value.
template <class S>
TIntegerText IntegerText(S value) {
  TIntegerText text;
  const auto result = std::to_chars(text.Buf, text.Buf + sizeof text.Buf, value);
  text.Length = static_cast<size_t>(result.ptr - text.Buf);
  return text;
}

// One template serves widening and narrowing pairs. Where D covers all of S, the range step in
// StoreWhole can never fail.
template <class S, class D>
TConvertStatus ConvIntToInt(TConvertInfo& info) {
  return StoreWhole<D>(info, ReadWhole<S>(info), csSuccess);
}

// Converts straight from S and not by way of double, so the value is rounded once. Rounding is not
// reported: 16777217 is stored as 16777216 with csSuccess.
template <class S>
TConvertStatus ConvIntToReal(TConvertInfo& info) {
  Store<float>(info.Dest, static_cast<float>(Load<S>(info.Source)));
  return csSuccess;
}

// Exact for the 8, 16 and 32-bit sources. A 64-bit value beyond 2^53 can be rounded, and the
// status is csSuccess all the same.
template <class S>
TConvertStatus ConvIntToDouble(TConvertInfo& info) {
  Store<double>(info.Dest, static_cast<double>(Load<S>(info.Source)));
  return csSuccess;
}

// value x 10000 for the whole amounts a Currency holds; beyond them the largest whole amount of
// the value's sign.
template <class S>
TConvertStatus ConvIntToBCD(TConvertInfo& info) {
  const Int128 value = ReadWhole<S>(info);
  // Inside these limits the multiplication below cannot overflow int64_t. The comparison is made
  // in Int128, so a large uint64_t is not mistaken for a negative number.
  if (value > MaxWholeCurrencyUnits || value < -MaxWholeCurrencyUnits) {
    if (!info.IgnoreConvertErrors) return csValueOutOfRange;
    Store<int64_t>(info.Dest, value < 0 ? -MaxWholeCurrency : MaxWholeCurrency);
    return csValueOutOfRange;
  }
  // Stored without the scale step, since a whole amount is a multiple of every divisor that step
  // could use.
  Store<int64_t>(info.Dest, static_cast<int64_t>(value) * 10000);
  return csSuccess;
}

template <class S>
TConvertStatus ConvIntToFMTBCD(TConvertInfo& info) {
  const S value = Load<S>(info.Source);
  // Signedness picks the route, because an uint64_t above 2^63 - 1 would turn negative if it went
  // through Int64ToBcd.
  const TBcd bcd = std::is_signed_v<S> ? Int64ToBcd(static_cast<int64_t>(value))
                                       : UInt64ToBcd(static_cast<uint64_t>(value));
  return StoreFittedBcd(info, bcd, csSuccess);
}

template <class S>
TConvertStatus ConvIntToBoolean(TConvertInfo& info) {
  StoreBoolean(info, Load<S>(info.Source) != 0);
  return csSuccess;
}

// The text is a temporary that lasts until WriteWholeText has returned, which is long enough
// because the writers are given a view of it.
template <class S, TTextDest Kind>
TConvertStatus ConvIntToText(TConvertInfo& info) {
  return WriteWholeText(info, IntegerText(Load<S>(info.Source)), Kind);
}

// Uses WriteMemo directly, without the number length step, so a text that does not fit keeps
// CopyTextToMemo's csStringTruncated. ConvIntToText reports csValueOverflow in that case.
template <class S, bool Wide>
TConvertStatus ConvIntToMemo(TConvertInfo& info) {
  return WriteMemo(info, IntegerText(Load<S>(info.Source)), Wide);
}

// Copies the memory form of the value and not its digits: an int16_t of 258 gives the bytes 02 01.
// The BCD converters below reuse the int64_t instance for their scaled amounts.
template <class S, TByteDest Kind>
TConvertStatus ConvIntToBytes(TConvertInfo& info) {
  const S value = Load<S>(info.Source);
  return WriteRawBytes(info, &value, sizeof value, Kind);
}

// The Variant constructors give each width its OLE type (VT_I1 .. VT_UI8).
template <class S>
TConvertStatus ConvIntToVariant(TConvertInfo& info) {
  // The variant's type follows S, so the value must not be widened before it is passed.
  return StoreVariant(info, Variant(Load<S>(info.Source)));
}

// ---------------------------------------------------------------------------------------------
// Floating-point sources (F = float for dkReal, double for dkFloat, dkMoney, dkExtended)

template <class F>
double ReadFloat(const TConvertInfo& info) {
  return static_cast<double>(Load<F>(info.Source));
}

// Cut toward zero; a fraction is csFractionTruncated, NaN csValueOutOfRange (candidate 0); the
// range step of the destination then clamps values beyond it (infinities included). For UBigInt
// any negative value is out of range (candidate 0), also one above -1 whose whole part is 0.
template <class F, class D>
TConvertStatus ConvFloatToInt(TConvertInfo& info) {
  const double v = ReadFloat<F>(info);
  // NaN has to be caught first: it fails every comparison below and would arrive at the integer
  // cast, where its result is undefined.
  if (std::isnan(v)) return StoreWhole<D>(info, 0, csValueOutOfRange);
  // Only UBigInt needs this branch. For a uint8_t destination -0.5 goes on, is cut to 0 and
  // reports csFractionTruncated. A negative zero is not below 0 and passes as 0.
  if constexpr (std::is_same_v<D, uint64_t>)
    if (v < 0) return StoreWhole<D>(info, 0, csValueOutOfRange);
  const double bound = std::ldexp(1.0, 100);
  // Casting a double that Int128 cannot hold is undefined, so huge values and infinities are
  // replaced by 2^100. That is outside every D, so StoreWhole reports them as csValueOutOfRange.
  if (v >= bound) return StoreWhole<D>(info, WholeSaturation, csSuccess);
  if (v <= -bound) return StoreWhole<D>(info, -WholeSaturation, csSuccess);
  const double whole = std::trunc(v);
  // A fraction is reported even if the whole part is out of range too: 300.7 into a uint8_t gives
  // csFractionTruncated, and 300.0 gives csValueOutOfRange.
  return StoreWhole<D>(info, static_cast<Int128>(whole),
                       whole != v ? csFractionTruncated : csSuccess);
}

// Doubles to single: the bound is the double 3.4E38; NaN stays NaN.
TConvertStatus ConvDoubleToReal(TConvertInfo& info) {
  double v = Load<double>(info.Source);
  TConvertStatus status = csSuccess;
  // NaN fails both comparisons and goes through as it is. An infinity does not: it is out of range
  // and becomes 3.4E38 of its sign when errors are ignored.
  if (v < -3.4E38 || v > 3.4E38) {
    status = csValueOutOfRange;
    if (!info.IgnoreConvertErrors) return status;
    v = v < 0 ? -3.4E38 : 3.4E38;
  }
  // 3.4E38 is below the largest float, so the cast cannot produce an infinity here. The loss of
  // digits in narrowing is not reported.
  Store<float>(info.Dest, static_cast<float>(v));
  return status;
}

// Cannot fail, since every float has an exact double, NaN and the infinities included.
TConvertStatus ConvRealToDouble(TConvertInfo& info) {
  Store<double>(info.Dest, static_cast<double>(Load<float>(info.Source)));
  return csSuccess;
}

// Both sides are 8-byte doubles, so the bits are moved untouched and even the payload of a NaN
// survives.
TConvertStatus ConvCopy8(TConvertInfo& info) {
  std::memcpy(info.Dest, info.Source, 8);
  return csSuccess;
}

// The fraction is taken in hundred-millionths (rounded, ties to even) so that a value within
// 0.5E-8 of a whole number of ten-thousandths counts as exact; the digits after the fourth place
// are dropped. Money tolerates a lost part of up to 0.09 of a ten-thousandth.
template <class F, bool Money>
TConvertStatus ConvFloatToBCD(TConvertInfo& info) {
  double v = ReadFloat<F>(info);
  // NaN would pass the limit check below unnoticed, since it compares false with everything. With
  // errors ignored it is stored as amount 0.
  if (std::isnan(v)) {
    if (!info.IgnoreConvertErrors) return csValueOutOfRange;
    Store<int64_t>(info.Dest, 0);
    return csValueOutOfRange;
  }
  const double limit = static_cast<double>(MaxWholeCurrencyUnits);
  TConvertStatus status = csSuccess;
  // The limit is the whole amount, so a value with a fraction above 922337203685477 is out of
  // range too, although a Currency could still hold some of them.
  if (v < -limit || v > limit) {
    status = csValueOutOfRange;
    if (!info.IgnoreConvertErrors) return status;
    v = v < 0 ? -limit : limit;
  }
  const double whole = std::trunc(v);
  // The whole part is taken off before scaling because a large value times 10^8 would need more
  // digits than a double has. For 1.23456 the fraction gives r = 23456000.
  const double r = std::nearbyint((v - whole) * 10000.0 * 10000.0);
  // Ten-thousandths, possibly with a remainder: 23456000 gives 2345.6, so lost is 0.6 and the
  // value counts as cut. An input of 0.1 gives exactly 1000 and loses nothing.
  const double q = r / 10000.0;
  const double lost = q - std::trunc(q);
  // For 1.234505 q is 2345.05. The Money variant accepts the 0.05 and stores 12345 with csSuccess,
  // while the other variant reports csFractionTruncated.
  const bool lostDigits = Money ? std::fabs(lost) > 0.09 : lost != 0.0;
  if (status == csSuccess && lostDigits) {
    status = csFractionTruncated;
    if (!info.IgnoreConvertErrors) return status;
  }
  // Whole and fraction have the same sign, so the sum is right for negatives too: -1.5 gives
  // -10000 - 5000. A fraction rounded up to a full unit carries by itself: 0.999999999 has q =
  // 10000 and becomes 1.0000.
  const int64_t amount = static_cast<int64_t>(whole) * 10000 + static_cast<int64_t>(std::trunc(q));
  return StoreCurrency(info, amount, status);
}

// Takes the value through its decimal text, so the record gets the 15 digits (10 for a single) a
// user would see and not the long binary expansion. A double of 0.1 is recorded as 0.1.
template <class F>
TConvertStatus ConvFloatToFMTBCD(TConvertInfo& info) {
  const std::string text = FloatToNumberText(ReadFloat<F>(info), std::is_same_v<F, float>);
  TBcd bcd;
  if (TryReadDecimalText(text, bcd)) return StoreFittedBcd(info, bcd, csSuccess);
  if (!info.IgnoreConvertErrors) return csValueOutOfRange;
  // A text that cannot be read as a decimal, with errors ignored, becomes the substitute zero. It
  // still passes through the destination's precision and scale, and the out-of-range status is
  // kept.
  return StoreFittedBcd(info, FitZeroBcd(), csValueOutOfRange);
}

template <class F>
TConvertStatus ConvFloatToBoolean(TConvertInfo& info) {
  StoreBoolean(info, ReadFloat<F>(info) != 0.0);  // NaN is true
  return csSuccess;
}

// F also decides the number of digits: a single is written with at most 10 significant digits, a
// double with at most 15.
template <class F, TTextDest Kind>
TConvertStatus ConvFloatToText(TConvertInfo& info) {
  return WriteNumberText(info, FloatToNumberText(ReadFloat<F>(info), std::is_same_v<F, float>),
                         Kind);
}

template <class F, bool Wide>
TConvertStatus ConvFloatToMemo(TConvertInfo& info) {
  return WriteNumberMemo(info, FloatToNumberText(ReadFloat<F>(info), std::is_same_v<F, float>),
                         Wide);
}

// Loads F itself and not the widened double, so a single yields its own four bytes and a double
// eight.
template <class F, TByteDest Kind>
TConvertStatus ConvFloatToBytes(TConvertInfo& info) {
  const F value = Load<F>(info.Source);
  return WriteRawBytes(info, &value, sizeof value, Kind);
}

// A single is widened first, so the variant is built from a double. A float 0.1 then shows its
// true value, about 0.100000001490116.
template <class F>
TConvertStatus ConvFloatToVariant(TConvertInfo& info) {
  return StoreVariant(info, Variant(ReadFloat<F>(info)));
}

// ---------------------------------------------------------------------------------------------
// Currency sources (dkBCD)

int64_t ReadAmount(const TConvertInfo& info) {
  return Load<int64_t>(info.Source);
}

// Division and remainder both cut toward zero: -15000 gives -1 with a remainder of -5000, hence
// csFractionTruncated. An amount of -5000 gives whole 0 with csFractionTruncated, for UBigInt as
// well.
template <class D>
TConvertStatus ConvBCDToInt(TConvertInfo& info) {
  const int64_t amount = ReadAmount(info);
  return StoreWhole<D>(info, amount / 10000, amount % 10000 != 0 ? csFractionTruncated : csSuccess);
}

// An amount up to 2^53 is exact as a double, so the division is the only rounding. Larger amounts
// may be rounded once in the cast and once more here.
double AmountToDouble(int64_t amount) {
  return static_cast<double>(amount) / 10000.0;
}

// Every amount is far inside the range of a float, so only precision is lost, and that is not
// reported.
TConvertStatus ConvBCDToReal(TConvertInfo& info) {
  Store<float>(info.Dest, static_cast<float>(AmountToDouble(ReadAmount(info))));
  return csSuccess;
}

TConvertStatus ConvBCDToDouble(TConvertInfo& info) {
  Store<double>(info.Dest, AmountToDouble(ReadAmount(info)));
  return csSuccess;
}

// Not a plain copy: the destination column may allow fewer decimals, so the amount goes through
// the scale step.
TConvertStatus ConvBCDToBCD(TConvertInfo& info) {
  return StoreCurrency(info, ReadAmount(info), csSuccess);
}

// The amount's digits without leading zeros and 4 places (15000 is 1.5000, 0 has precision 0).
TBcd AmountToBcd(int64_t amount) {
  // Subtracting in unsigned arithmetic also gives the right magnitude for the smallest int64_t,
  // whose negation would overflow as a signed value.
  uint64_t magnitude =
      amount < 0 ? 0 - static_cast<uint64_t>(amount) : static_cast<uint64_t>(amount);
  uint8_t reversed[20];
  int count = 0;
  // The digits come out last first and are turned round below. An amount has at most 19 digits, so
  // 20 places suffice, and for 0 the loop does not run and count stays 0.
  while (magnitude != 0) {
    reversed[count++] = static_cast<uint8_t>(magnitude % 10);
    magnitude /= 10;
  }
  uint8_t digits[20];
  for (int i = 0; i < count; ++i) digits[i] = reversed[count - 1 - i];
  // Places is fixed at 4 even when there are fewer digits: amount 5 gives the single digit 5 with
  // 4 places, and DigitsOf puts the missing zeros back to read 0.0005.
  return MakeBcd(amount < 0, digits, count, 4);
}

TConvertStatus ConvBCDToFMTBCD(TConvertInfo& info) {
  return StoreFittedBcd(info, AmountToBcd(ReadAmount(info)), csSuccess);
}

// Tests the scaled amount, so 0.0001 is true although its whole part is 0.
TConvertStatus ConvBCDToBoolean(TConvertInfo& info) {
  StoreBoolean(info, ReadAmount(info) != 0);
  return csSuccess;
}

template <TTextDest Kind>
TConvertStatus ConvBCDToText(TConvertInfo& info) {
  return WriteNumberText(info, CurrencyToText(ReadAmount(info)), Kind);
}

template <bool Wide>
TConvertStatus ConvBCDToMemo(TConvertInfo& info) {
  return WriteNumberMemo(info, CurrencyToText(ReadAmount(info)), Wide);
}

// The variant gets a double, not a currency value, so amounts with more than about 15 digits can
// lose their last places.
TConvertStatus ConvBCDToVariant(TConvertInfo& info) {
  return StoreVariant(info, Variant(AmountToDouble(ReadAmount(info))));
}

// ---------------------------------------------------------------------------------------------
// TBcd sources (dkFMTBCD)

TBcd ReadBcd(const TConvertInfo& info) {
  return Load<TBcd>(info.Source);
}

// The whole part, cut toward zero. A whole part beyond the 64-bit reading (signed, or unsigned
// for UBigInt) is csValueOutOfRange before the fraction is looked at; for UBigInt so is any
// negative value, also one above -1 (candidate 0).
template <class D>
TConvertStatus ConvFMTBCDToInt(TConvertInfo& info) {
  const TDigits x = DigitsOf(ReadBcd(info));
  // A whole part too long to matter comes back as 2^100, which is beyond both 64-bit ranges and so
  // is caught by the test on beyond.
  const Int128 magnitude = WholeMagnitude(x);
  const Int128 whole = x.Negative ? -magnitude : magnitude;
  bool beyond;
  if constexpr (std::is_same_v<D, uint64_t>) {
    // The IsZero test lets a negative zero through as a plain 0, while -0.5 is refused for
    // UBigInt.
    if (x.Negative && !IsZero(x)) return StoreWhole<D>(info, 0, csValueOutOfRange);
    beyond = whole > std::numeric_limits<uint64_t>::max();
  } else {
    // All other destinations share the signed 64-bit reading. A whole part such as 300 passes here
    // even for int8_t, and StoreWhole applies the narrower bounds afterwards.
    beyond =
        whole < std::numeric_limits<int64_t>::min() || whole > std::numeric_limits<int64_t>::max();
  }
  TConvertStatus prior = csSuccess;
  // The order decides the status: 100000000000000000000.5 is reported as out of range and not as a
  // cut fraction.
  if (beyond)
    prior = csValueOutOfRange;
  else if (FractionScale(x) != 0)
    prior = csFractionTruncated;
  return StoreWhole<D>(info, whole, prior);
}

// The single nearest the value; beyond 3.4E38 out of range as for a Float source, never an
// infinity reported as success.
TConvertStatus ConvFMTBCDToReal(TConvertInfo& info) {
  const TBcd bcd = ReadBcd(info);
  // The range is tested on the double, which can hold the size of any record: 64 digits stay below
  // 1E64.
  const double v = BcdToNearest<double>(bcd);
  if (v < -3.4E38 || v > 3.4E38) {
    if (!info.IgnoreConvertErrors) return csValueOutOfRange;
    Store<float>(info.Dest, static_cast<float>(v < 0 ? -3.4E38 : 3.4E38));
    return csValueOutOfRange;
  }
  // Read from the digits again and not narrowed from v, since going through double could round
  // twice and miss the nearest single.
  Store<float>(info.Dest, BcdToNearest<float>(bcd));
  return csSuccess;
}

TConvertStatus ConvFMTBCDToDouble(TConvertInfo& info) {
  Store<double>(info.Dest, BcdToNearest<double>(ReadBcd(info)));
  return csSuccess;
}

TConvertStatus ConvFMTBCDToBCD(TConvertInfo& info) {
  // Starts from the current content of Dest, because the store below happens on every path and
  // must put the old amount back after a refusal.
  int64_t amount = Load<int64_t>(info.Dest);
  // Uses BcdToCurrency instead of StoreCurrency, since that function does its own scale step. A
  // second pass through StoreCurrency would be redundant.
  const TConvertStatus status = BcdToCurrency(ReadBcd(info), amount, info.DestLength,
                                              info.DestScale, info.IgnoreConvertErrors);
  Store<int64_t>(info.Dest, amount);  // unchanged when BcdToCurrency did not write
  return status;
}

// A copy that still obeys the destination's precision and scale. With neither of them above 0,
// FitBcd passes the record on unchanged, stored zeros included.
TConvertStatus ConvFMTBCDToFMTBCD(TConvertInfo& info) {
  return StoreFittedBcd(info, ReadBcd(info), csSuccess);
}

// Looks at the digits and not at the record's bytes, so 0.00 and a negative zero are both false.
TConvertStatus ConvFMTBCDToBoolean(TConvertInfo& info) {
  StoreBoolean(info, !IsZero(DigitsOf(ReadBcd(info))));
  return csSuccess;
}

// Stored zeros are part of the text and count against DestLength: a value held as 001.50 needs six
// characters.
template <TTextDest Kind>
TConvertStatus ConvFMTBCDToText(TConvertInfo& info) {
  return WriteNumberText(info, StoredBcdText(ReadBcd(info)), Kind);
}

template <bool Wide>
TConvertStatus ConvFMTBCDToMemo(TConvertInfo& info) {
  return WriteNumberMemo(info, StoredBcdText(ReadBcd(info)), Wide);
}

// Writes the packed record as it lies in memory, including its precision and sign bytes, and not
// only the digits.
template <TByteDest Kind>
TConvertStatus ConvFMTBCDToBytes(TConvertInfo& info) {
  const TBcd bcd = ReadBcd(info);
  return WriteRawBytes(info, &bcd, sizeof bcd, Kind);
}

// The value is read as the nearest double, so digits beyond a double's precision are lost without
// a status.
TConvertStatus ConvFMTBCDToVariant(TConvertInfo& info) {
  return StoreVariant(info, Variant(BcdToNearest<double>(ReadBcd(info))));
}

// ---------------------------------------------------------------------------------------------
// Boolean sources: the stored bits reduce to t = 1 (any non-zero) or 0

int ReadTruth(const TConvertInfo& info) {
  return Load<int16_t>(info.Source) != 0 ? 1 : 0;
}

// True becomes 1 in a number column, not the -1 that StoreBoolean writes in a Boolean column. No
// range check is needed, since 0 and 1 fit every D.
template <class D>
TConvertStatus ConvBooleanToNumber(TConvertInfo& info) {
  Store<D>(info.Dest, static_cast<D>(ReadTruth(info)));
  return csSuccess;
}

// True is 1.0000, an amount of 10000, which passes the scale step at any scale.
TConvertStatus ConvBooleanToBCD(TConvertInfo& info) {
  return StoreCurrency(info, ReadTruth(info) * int64_t{10000}, csSuccess);
}

TConvertStatus ConvBooleanToFMTBCD(TConvertInfo& info) {
  static constexpr uint8_t one[1] = {1};
  const int t = ReadTruth(info);
  // t is used as the digit count: true gives the one digit 1, false gives a record of precision 0,
  // so the array is not read.
  return StoreFittedBcd(info, MakeBcd(false, one, t, 0), csSuccess);
}

// Both words are literals with static storage, so the returned view stays valid after the call.
std::string_view TruthWord(const TConvertInfo& info) {
  return ReadTruth(info) ? "True" : "False";
}

// Goes through WriteWholeText, so "False" in a field of four characters is a csValueOverflow and
// not a truncation.
template <TTextDest Kind>
TConvertStatus ConvBooleanToText(TConvertInfo& info) {
  return WriteWholeText(info, TruthWord(info), Kind);
}

template <bool Wide>
TConvertStatus ConvBooleanToMemo(TConvertInfo& info) {
  return WriteMemo(info, TruthWord(info), Wide);
}

// Writes the reduced value as two bytes, 01 00 or 00 00, whatever non-zero pattern the source
// held.
template <TByteDest Kind>
TConvertStatus ConvBooleanToBytes(TConvertInfo& info) {
  const uint16_t value = static_cast<uint16_t>(ReadTruth(info));
  return WriteRawBytes(info, &value, sizeof value, Kind);
}

TConvertStatus ConvBooleanToVariant(TConvertInfo& info) {
  return StoreVariant(info, Variant(ReadTruth(info) != 0));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Decimal helpers

std::string CurrencyToText(int64_t Value) {
  // The unsigned subtraction keeps the smallest int64_t correct. The sign is added separately, so
  // a value between -1 and 0 keeps it: -5000 gives "-0.5".
  const uint64_t magnitude =
      Value < 0 ? 0 - static_cast<uint64_t>(Value) : static_cast<uint64_t>(Value);
  std::string text = Value < 0 ? "-" : "";
  text += IntegerText(magnitude / 10000).View();
  uint64_t fraction = magnitude % 10000;
  // A whole amount gets neither separator nor decimals: 20000 is "2".
  if (fraction == 0) return text;
  char digits[4];
  // Filled from the right, so leading fraction zeros are kept: amount 5 has the digits 0005 and
  // becomes "0.0005".
  for (int i = 3; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + fraction % 10);
    fraction /= 10;
  }
  // Trailing zeros are dropped: 12340 gives "1.234". The scan needs no lower bound because a
  // fraction of 0 has returned above.
  int count = 4;
  while (digits[count - 1] == '0') --count;
  text += DecimalSep();
  text.append(digits, static_cast<size_t>(count));
  return text;
}

TConvertStatus BcdToCurrency(const TBcd& Bcd, int64_t& Dest, int32_t Precision, int32_t Scale,
                             bool IgnoreErrors) {
  const TDigits x = DigitsOf(Bcd);
  TConvertStatus status = csSuccess;
  // FractionScale ignores trailing zeros, so 1.500000 counts one decimal and is not reported as
  // cut.
  if (FractionScale(x) > 4) {
    status = csFractionTruncated;
    if (!IgnoreErrors) return status;
  }
  // The value times 10000, the digits beyond the fourth place dropped (cut toward zero).
  Int128 magnitude = WholeMagnitude(x);
  // Four steps always run, filling up with zeros where the record has fewer places: 1.5 goes 1,
  // 15, 150, 1500, 15000. A whole part saturated at 2^100 grows to about 1.3E34, still inside
  // Int128.
  for (int i = 0; i < 4; ++i) {
    const int pos = x.IntegerCount() + i;
    magnitude = magnitude * 10 + (i < x.Places ? x.D[pos] : 0);
  }
  Int128 amount = x.Negative ? -magnitude : magnitude;
  if (amount < std::numeric_limits<int64_t>::min() ||
      amount > std::numeric_limits<int64_t>::max()) {
    // Being out of range replaces an earlier csFractionTruncated here, whereas StoreWhole keeps
    // the status it met first.
    status = csValueOutOfRange;
    if (!IgnoreErrors) return status;
    amount = amount < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  // The value now fits, either by itself or after clamping. The scale step comes last, so a
  // clamped bound is cut too: 922337203685477.5807 at scale 2 is stored as .5800.
  int64_t value = static_cast<int64_t>(amount);
  TConvertStatus scaleStatus;
  // The only write to Dest. Every refusal leaves the caller's value as it was, which
  // ConvFMTBCDToBCD relies on.
  if (CurrencyScaleStep(value, Precision, Scale, IgnoreErrors, scaleStatus)) Dest = value;
  return status != csSuccess ? status : scaleStatus;
}

TConvertStatus FitBcd(const TBcd& Bcd, TBcd& Dest, int32_t Precision, int32_t Scale,
                      bool IgnoreErrors) {
  // With neither limit set the record is passed on as it stands, without unpacking, so stored
  // zeros and a damaged precision are kept.
  if (Precision <= 0 && Scale <= 0) {
    Dest = Bcd;
    return csSuccess;
  }
  TBcd result = Bcd;
  TDigits x = DigitsOf(Bcd);
  TConvertStatus status = csSuccess;
  // FractionScale leaves out trailing zeros, so 1.500 fits a scale of 1 and keeps its stored form.
  // A negative Scale skips the check.
  if (Scale >= 0 && Scale < FractionScale(x)) {
    status = csInvalidValueScale;
    if (!IgnoreErrors) return status;
    // Cut toward zero to Scale places (Scale is below the record's places here) and re-pack
    // from the first significant digit, keeping Scale places; leading fraction zeros are kept
    // so that the places never exceed the precision.
    const int end = x.IntegerCount() + Scale;
    // For 12.3456 at scale 2, end is 4 and first 0, giving the digits 1234 with 2 places.
    int first = 0;
    while (first < end && x.D[first] == 0) ++first;
    // For 0.0567 held as 0 0 5 6 7, the first non-zero digit is at index 2, behind the point.
    // Moving first back to 1 keeps the fraction zero, so scale 2 gives 0 5 with 2 places, or 0.05.
    if (first > x.IntegerCount()) first = x.IntegerCount();
    uint8_t digits[128] = {};
    int count = end - first;
    for (int i = 0; i < count; ++i) digits[i] = x.D[first + i];
    bool negative = x.Negative;
    bool zero = true;
    for (int i = 0; i < count; ++i) zero = zero && digits[i] == 0;
    // Cutting can leave nothing: -0.001 at scale 2 becomes 0.00 without its sign. At scale 0 count
    // may be 0 here, so one digit is put in and the result has precision 1.
    if (zero) {
      negative = false;
      count = Scale > 0 ? Scale : 1;
      for (int i = 0; i < count; ++i) digits[i] = 0;
    }
    result = MakeBcd(negative, digits, count, Scale);
    // The digits are read again so that the precision check below sees the cut value: 99.96 at
    // precision 3 and scale 1 is 99.9 by now and passes.
    x = DigitsOf(result);
  }
  // Compares significant digits and not the stored precision: 1200 has two and fits a precision of
  // 2. A negative Precision skips the check.
  if (Precision >= 0 && Precision < SignificantDigits(x)) {
    // Replaces a csInvalidValueScale from the cut above, so exceeding the precision is the status
    // that is returned.
    status = csValueOutOfRange;
    if (!IgnoreErrors) return status;
    // Only a non-zero value with a positive Scale gets here, since a precision and scale both at 0
    // returned at the top and a zero has no significant digits.
    if (Precision == 0) {
      result = FitZeroBcd();
    } else {
      // All nines: Precision - Scale before the point (a negative Scale adds to them) and Scale
      // after it, within the 64 digits and 63 places a record holds.
      int fractionNines = Scale > 0 ? std::min(Scale, MaxFMTBcdPlaces) : 0;
      // Computed in 64 bits so that extreme settings cannot overflow. Precision 5 and scale 2 give
      // three nines before the point and two after it, so 123456.7 becomes 999.99.
      int64_t integerNines = static_cast<int64_t>(Precision) - Scale;
      if (integerNines < 0) integerNines = 0;
      if (integerNines > MaxFMTBcdDigits - fractionNines)
        integerNines = MaxFMTBcdDigits - fractionNines;
      uint8_t nines[MaxFMTBcdDigits];
      const int count = static_cast<int>(integerNines) + fractionNines;
      std::fill(nines, nines + count, uint8_t{9});
      // The clamped value keeps the sign, so the result is the bound on the value's own side of
      // zero.
      result = MakeBcd(x.Negative, nines, count, fractionNines);
    }
  }
  // Assigned only at the end, so an early return leaves Dest untouched. StoreFittedBcd depends on
  // this.
  Dest = result;
  return status;
}

std::string FloatToNumberText(double Value, bool IsSingle) {
  // These three cases leave first because the code below expects scientific text with an exponent.
  // A negative zero is also written as "0".
  if (std::isnan(Value)) return "Nan";
  if (std::isinf(Value)) return Value > 0 ? "+Inf" : "-Inf";
  if (Value == 0) return "0";
  const int maxDigits = IsSingle ? 10 : 15;
  // Correctly rounded scientific text: 10 digits of a single, 17 of a double (then 15 below).
  char buf[64];
  // The last argument counts digits after the point, so 9 and 16 give the 10 and 17 digits wanted.
  const auto result =
      std::to_chars(buf, buf + sizeof buf, Value, std::chars_format::scientific, IsSingle ? 9 : 16);
  const std::string_view sci(buf, static_cast<size_t>(result.ptr - buf));
  const bool negative = sci.front() == '-';
  const size_t e = sci.find('e');
  std::string digits;
  // Collects the bare digits. With d the first of them, the value is d.ddd times ten to the power
  // of exponent, and the rest of the function relies on that reading.
  for (size_t i = negative ? 1 : 0; i < e; ++i)
    if (sci[i] != '.') digits += sci[i];
  int exponent = 0;
  // std::from_chars accepts a leading '-' but no '+', so a plus sign is stepped over.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
  // Only doubles are longer than maxDigits here. The 16th digit decides: 0.1 has the digits
  // 10000000000000001, whose 16th is 0, so the tail is dropped and "0.1" remains.
  if (static_cast<int>(digits.size()) > maxDigits) {
    const bool up = digits[static_cast<size_t>(maxDigits)] >= '5';
    digits.resize(static_cast<size_t>(maxDigits));
    if (up) {
      // Carries through nines: 0.3 has the digits 29999999999999999, the 16th is 9, and the first
      // 15 turn into 3 followed by zeros.
      int i = maxDigits - 1;
      while (i >= 0 && digits[static_cast<size_t>(i)] == '9')
        digits[static_cast<size_t>(i--)] = '0';
      if (i >= 0) {
        ++digits[static_cast<size_t>(i)];
      } else {
        // All kept digits were nines, so the number gains a place. The double nearest 1E23 prints
        // as 9.9999999999999992e22; its digits become 1 and zeros, the exponent goes from 22 to
        // 23, and the text is "1E23".
        digits.insert(digits.begin(), '1');
        digits.pop_back();
        ++exponent;
      }
    }
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

  // Taken once, after the trailing zeros are gone, so that the same separator serves whichever
  // form is chosen.
  const char sep = DecimalSep();
  std::string text = negative ? "-" : "";
  // Plain notation is used from 0.00001 up to the number of digits kept, so a double switches to
  // the E form at 1E15 and a single at 1E10.
  if (exponent >= -5 && exponent < maxDigits) {
    if (exponent < 0) {
      text += '0';
      text += sep;
      // An exponent of -5 adds four zeros: the digits 1234 give 0.00001234.
      text.append(static_cast<size_t>(-exponent - 1), '0');
      text += digits;
    } else {
      const size_t integerDigits = static_cast<size_t>(exponent) + 1;
      if (digits.size() <= integerDigits) {
        text += digits;
        // Puts back the trailing zeros that were removed: 1500000 has the digits 15 and exponent
        // 6, so seven whole digits are due and five zeros are added.
        text.append(integerDigits - digits.size(), '0');
      } else {
        // The digits 12345 with exponent 2 split after the third one and give 123.45 with a '.'
        // separator.
        text.append(digits, 0, integerDigits);
        text += sep;
        text.append(digits, integerDigits);
      }
    }
    return text;
  }
  text += digits[0];
  if (digits.size() > 1) {
    text += sep;
    text.append(digits, 1);
  }
  text += 'E';
  // The exponent has no plus sign and no padding: "1.5E20" and "1E-6".
  text += IntegerText(exponent).View();
  return text;
}

// Text points at Length units, of one byte or, if Wide, of two. The offsets and lengths in info
// are counted in the same units and only become bytes at the blob call.
TConvertStatus CopyTextToMemo(TConvertInfo& info, const void* Text, int32_t Length, bool Wide) {
  // An offset outside the text is moved to its nearer end, so an offset past the end leaves
  // nothing to copy. Length must not be negative, since std::clamp needs ordered bounds.
  const int32_t sourceOffset = std::clamp(info.SourceOffset, 0, Length);
  const int32_t destOffset = info.DestOffset > 0 ? info.DestOffset : 0;
  info.SourceLength = Length - sourceOffset;
  if (info.DestLength > 0) info.DestLength -= destOffset;
  TConvertStatus status = csSuccess;
  if (info.DestLength > 0 && info.DestLength < info.SourceLength) {
    status = csStringTruncated;
    if (!info.IgnoreConvertErrors) return status;
  } else {
    // From here on DestLength is the number of units to write.
    info.DestLength = info.SourceLength;
  }
  auto* blob = static_cast<TBlob*>(LoadCellPointer(info.Dest));
  TRAVO_ASSERT(blob != nullptr);
  // The width flag is set only while the blob is empty. A blob with content must already have the
  // width of this text, even if it is about to be cleared, because this check comes first.
  if (blob->GetSize() == 0)
    blob->SetIsUnicode(Wide);
  else
    TRAVO_ASSERT(blob->IsUnicode() == Wide);
  blob->EnableCache();
  // An offset of 0 replaces the memo's content. A positive offset keeps what is there, so a long
  // text can be written in successive pieces.
  if (destOffset == 0) blob->Clear();
  const uint32_t unit = Wide ? 2 : 1;
  blob->Write(static_cast<uint32_t>(destOffset) * unit,
              static_cast<uint32_t>(info.DestLength) * unit,
              static_cast<const uint8_t*>(Text) + static_cast<size_t>(sourceOffset) * unit);
  // Leaves the position after the last unit written in DestLength, counted from the start of the
  // memo.
  info.DestLength += destOffset;
  return status;
}

// ---------------------------------------------------------------------------------------------
// The named converters

// clang-format off
// TinyInt
TConvertStatus TinyIntToByte(TConvertInfo& info) { return ConvIntToInt<int8_t, uint8_t>(info); }
TConvertStatus TinyIntToSmallInt(TConvertInfo& info) { return ConvIntToInt<int8_t, int16_t>(info); }
// Negative values are out of range for the unsigned destinations and become 0 when errors are
// ignored.
TConvertStatus TinyIntToWord(TConvertInfo& info) { return ConvIntToInt<int8_t, uint16_t>(info); }
TConvertStatus TinyIntToInteger(TConvertInfo& info) { return ConvIntToInt<int8_t, int32_t>(info); }
TConvertStatus TinyIntToLongWord(TConvertInfo& info) { return ConvIntToInt<int8_t, uint32_t>(info); }
TConvertStatus TinyIntToBigInt(TConvertInfo& info) { return ConvIntToInt<int8_t, int64_t>(info); }
TConvertStatus TinyIntToUBigInt(TConvertInfo& info) { return ConvIntToInt<int8_t, uint64_t>(info); }
TConvertStatus TinyIntToReal(TConvertInfo& info) { return ConvIntToReal<int8_t>(info); }
TConvertStatus TinyIntToFloat(TConvertInfo& info) { return ConvIntToDouble<int8_t>(info); }
// An Extended column holds an 8-byte double here, so it shares the Float template. The other
// source families do the same.
TConvertStatus TinyIntToExtended(TConvertInfo& info) { return ConvIntToDouble<int8_t>(info); }
TConvertStatus TinyIntToBCD(TConvertInfo& info) { return ConvIntToBCD<int8_t>(info); }
TConvertStatus TinyIntToFMTBCD(TConvertInfo& info) { return ConvIntToFMTBCD<int8_t>(info); }
TConvertStatus TinyIntToBoolean(TConvertInfo& info) { return ConvIntToBoolean<int8_t>(info); }
TConvertStatus TinyIntToVarChar(TConvertInfo& info) { return ConvIntToText<int8_t, tdVarChar>(info); }
TConvertStatus TinyIntToWVarChar(TConvertInfo& info) { return ConvIntToText<int8_t, tdWVarChar>(info); }
TConvertStatus TinyIntToExtVarChar(TConvertInfo& info) { return ConvIntToText<int8_t, tdExtVarChar>(info); }
TConvertStatus TinyIntToExtWVarChar(TConvertInfo& info) { return ConvIntToText<int8_t, tdExtWVarChar>(info); }
TConvertStatus TinyIntToText(TConvertInfo& info) { return ConvIntToMemo<int8_t, false>(info); }
// Text and WText both write to a blob and differ only in the unit width.
TConvertStatus TinyIntToWText(TConvertInfo& info) { return ConvIntToMemo<int8_t, true>(info); }
TConvertStatus TinyIntToBytes(TConvertInfo& info) { return ConvIntToBytes<int8_t, bdBytes>(info); }
TConvertStatus TinyIntToVarBytes(TConvertInfo& info) { return ConvIntToBytes<int8_t, bdVarBytes>(info); }
TConvertStatus TinyIntToExtBytes(TConvertInfo& info) { return ConvIntToBytes<int8_t, bdExtBytes>(info); }
TConvertStatus TinyIntToExtVarBytes(TConvertInfo& info) { return ConvIntToBytes<int8_t, bdExtVarBytes>(info); }
TConvertStatus TinyIntToBlob(TConvertInfo& info) { return ConvIntToBytes<int8_t, bdBlob>(info); }
TConvertStatus TinyIntToVariant(TConvertInfo& info) { return ConvIntToVariant<int8_t>(info); }

// Byte
TConvertStatus ByteToTinyInt(TConvertInfo& info) { return ConvIntToInt<uint8_t, int8_t>(info); }
// Fits without a check failing, like every unsigned source going to a wider type; only
// ByteToTinyInt can be out of range in this group, from 128 on.
TConvertStatus ByteToSmallInt(TConvertInfo& info) { return ConvIntToInt<uint8_t, int16_t>(info); }
TConvertStatus ByteToWord(TConvertInfo& info) { return ConvIntToInt<uint8_t, uint16_t>(info); }
TConvertStatus ByteToInteger(TConvertInfo& info) { return ConvIntToInt<uint8_t, int32_t>(info); }
TConvertStatus ByteToLongWord(TConvertInfo& info) { return ConvIntToInt<uint8_t, uint32_t>(info); }
TConvertStatus ByteToBigInt(TConvertInfo& info) { return ConvIntToInt<uint8_t, int64_t>(info); }
TConvertStatus ByteToUBigInt(TConvertInfo& info) { return ConvIntToInt<uint8_t, uint64_t>(info); }
TConvertStatus ByteToReal(TConvertInfo& info) { return ConvIntToReal<uint8_t>(info); }
TConvertStatus ByteToFloat(TConvertInfo& info) { return ConvIntToDouble<uint8_t>(info); }
TConvertStatus ByteToExtended(TConvertInfo& info) { return ConvIntToDouble<uint8_t>(info); }
TConvertStatus ByteToBCD(TConvertInfo& info) { return ConvIntToBCD<uint8_t>(info); }
TConvertStatus ByteToFMTBCD(TConvertInfo& info) { return ConvIntToFMTBCD<uint8_t>(info); }
TConvertStatus ByteToBoolean(TConvertInfo& info) { return ConvIntToBoolean<uint8_t>(info); }
TConvertStatus ByteToVarChar(TConvertInfo& info) { return ConvIntToText<uint8_t, tdVarChar>(info); }
TConvertStatus ByteToWVarChar(TConvertInfo& info) { return ConvIntToText<uint8_t, tdWVarChar>(info); }
TConvertStatus ByteToExtVarChar(TConvertInfo& info) { return ConvIntToText<uint8_t, tdExtVarChar>(info); }
TConvertStatus ByteToExtWVarChar(TConvertInfo& info) { return ConvIntToText<uint8_t, tdExtWVarChar>(info); }
TConvertStatus ByteToText(TConvertInfo& info) { return ConvIntToMemo<uint8_t, false>(info); }
TConvertStatus ByteToWText(TConvertInfo& info) { return ConvIntToMemo<uint8_t, true>(info); }
TConvertStatus ByteToBytes(TConvertInfo& info) { return ConvIntToBytes<uint8_t, bdBytes>(info); }
TConvertStatus ByteToVarBytes(TConvertInfo& info) { return ConvIntToBytes<uint8_t, bdVarBytes>(info); }
TConvertStatus ByteToExtBytes(TConvertInfo& info) { return ConvIntToBytes<uint8_t, bdExtBytes>(info); }
TConvertStatus ByteToExtVarBytes(TConvertInfo& info) { return ConvIntToBytes<uint8_t, bdExtVarBytes>(info); }
TConvertStatus ByteToBlob(TConvertInfo& info) { return ConvIntToBytes<uint8_t, bdBlob>(info); }
TConvertStatus ByteToVariant(TConvertInfo& info) { return ConvIntToVariant<uint8_t>(info); }

// SmallInt
TConvertStatus SmallIntToTinyInt(TConvertInfo& info) { return ConvIntToInt<int16_t, int8_t>(info); }
TConvertStatus SmallIntToByte(TConvertInfo& info) { return ConvIntToInt<int16_t, uint8_t>(info); }
// Both types have 16 bits, yet the bits are not simply reused: -1 is out of range and does not
// become 65535.
TConvertStatus SmallIntToWord(TConvertInfo& info) { return ConvIntToInt<int16_t, uint16_t>(info); }
TConvertStatus SmallIntToInteger(TConvertInfo& info) { return ConvIntToInt<int16_t, int32_t>(info); }
TConvertStatus SmallIntToLongWord(TConvertInfo& info) { return ConvIntToInt<int16_t, uint32_t>(info); }
TConvertStatus SmallIntToBigInt(TConvertInfo& info) { return ConvIntToInt<int16_t, int64_t>(info); }
TConvertStatus SmallIntToUBigInt(TConvertInfo& info) { return ConvIntToInt<int16_t, uint64_t>(info); }
TConvertStatus SmallIntToReal(TConvertInfo& info) { return ConvIntToReal<int16_t>(info); }
TConvertStatus SmallIntToFloat(TConvertInfo& info) { return ConvIntToDouble<int16_t>(info); }
TConvertStatus SmallIntToExtended(TConvertInfo& info) { return ConvIntToDouble<int16_t>(info); }
TConvertStatus SmallIntToBCD(TConvertInfo& info) { return ConvIntToBCD<int16_t>(info); }
TConvertStatus SmallIntToFMTBCD(TConvertInfo& info) { return ConvIntToFMTBCD<int16_t>(info); }
TConvertStatus SmallIntToBoolean(TConvertInfo& info) { return ConvIntToBoolean<int16_t>(info); }
TConvertStatus SmallIntToVarChar(TConvertInfo& info) { return ConvIntToText<int16_t, tdVarChar>(info); }
TConvertStatus SmallIntToWVarChar(TConvertInfo& info) { return ConvIntToText<int16_t, tdWVarChar>(info); }
TConvertStatus SmallIntToExtVarChar(TConvertInfo& info) { return ConvIntToText<int16_t, tdExtVarChar>(info); }
TConvertStatus SmallIntToExtWVarChar(TConvertInfo& info) { return ConvIntToText<int16_t, tdExtWVarChar>(info); }
TConvertStatus SmallIntToText(TConvertInfo& info) { return ConvIntToMemo<int16_t, false>(info); }
TConvertStatus SmallIntToWText(TConvertInfo& info) { return ConvIntToMemo<int16_t, true>(info); }
TConvertStatus SmallIntToBytes(TConvertInfo& info) { return ConvIntToBytes<int16_t, bdBytes>(info); }
TConvertStatus SmallIntToVarBytes(TConvertInfo& info) { return ConvIntToBytes<int16_t, bdVarBytes>(info); }
TConvertStatus SmallIntToExtBytes(TConvertInfo& info) { return ConvIntToBytes<int16_t, bdExtBytes>(info); }
TConvertStatus SmallIntToExtVarBytes(TConvertInfo& info) { return ConvIntToBytes<int16_t, bdExtVarBytes>(info); }
TConvertStatus SmallIntToBlob(TConvertInfo& info) { return ConvIntToBytes<int16_t, bdBlob>(info); }
TConvertStatus SmallIntToVariant(TConvertInfo& info) { return ConvIntToVariant<int16_t>(info); }

// Word
TConvertStatus WordToTinyInt(TConvertInfo& info) { return ConvIntToInt<uint16_t, int8_t>(info); }
TConvertStatus WordToByte(TConvertInfo& info) { return ConvIntToInt<uint16_t, uint8_t>(info); }
// Values from 32768 on are out of range and clamp to 32767 when errors are ignored.
TConvertStatus WordToSmallInt(TConvertInfo& info) { return ConvIntToInt<uint16_t, int16_t>(info); }
TConvertStatus WordToInteger(TConvertInfo& info) { return ConvIntToInt<uint16_t, int32_t>(info); }
TConvertStatus WordToLongWord(TConvertInfo& info) { return ConvIntToInt<uint16_t, uint32_t>(info); }
TConvertStatus WordToBigInt(TConvertInfo& info) { return ConvIntToInt<uint16_t, int64_t>(info); }
TConvertStatus WordToUBigInt(TConvertInfo& info) { return ConvIntToInt<uint16_t, uint64_t>(info); }
TConvertStatus WordToReal(TConvertInfo& info) { return ConvIntToReal<uint16_t>(info); }
TConvertStatus WordToFloat(TConvertInfo& info) { return ConvIntToDouble<uint16_t>(info); }
TConvertStatus WordToExtended(TConvertInfo& info) { return ConvIntToDouble<uint16_t>(info); }
TConvertStatus WordToBCD(TConvertInfo& info) { return ConvIntToBCD<uint16_t>(info); }
TConvertStatus WordToFMTBCD(TConvertInfo& info) { return ConvIntToFMTBCD<uint16_t>(info); }
TConvertStatus WordToBoolean(TConvertInfo& info) { return ConvIntToBoolean<uint16_t>(info); }
TConvertStatus WordToVarChar(TConvertInfo& info) { return ConvIntToText<uint16_t, tdVarChar>(info); }
TConvertStatus WordToWVarChar(TConvertInfo& info) { return ConvIntToText<uint16_t, tdWVarChar>(info); }
TConvertStatus WordToExtVarChar(TConvertInfo& info) { return ConvIntToText<uint16_t, tdExtVarChar>(info); }
TConvertStatus WordToExtWVarChar(TConvertInfo& info) { return ConvIntToText<uint16_t, tdExtWVarChar>(info); }
TConvertStatus WordToText(TConvertInfo& info) { return ConvIntToMemo<uint16_t, false>(info); }
TConvertStatus WordToWText(TConvertInfo& info) { return ConvIntToMemo<uint16_t, true>(info); }
TConvertStatus WordToBytes(TConvertInfo& info) { return ConvIntToBytes<uint16_t, bdBytes>(info); }
TConvertStatus WordToVarBytes(TConvertInfo& info) { return ConvIntToBytes<uint16_t, bdVarBytes>(info); }
TConvertStatus WordToExtBytes(TConvertInfo& info) { return ConvIntToBytes<uint16_t, bdExtBytes>(info); }
TConvertStatus WordToExtVarBytes(TConvertInfo& info) { return ConvIntToBytes<uint16_t, bdExtVarBytes>(info); }
TConvertStatus WordToBlob(TConvertInfo& info) { return ConvIntToBytes<uint16_t, bdBlob>(info); }
TConvertStatus WordToVariant(TConvertInfo& info) { return ConvIntToVariant<uint16_t>(info); }

// Integer
TConvertStatus IntegerToTinyInt(TConvertInfo& info) { return ConvIntToInt<int32_t, int8_t>(info); }
TConvertStatus IntegerToByte(TConvertInfo& info) { return ConvIntToInt<int32_t, uint8_t>(info); }
TConvertStatus IntegerToSmallInt(TConvertInfo& info) { return ConvIntToInt<int32_t, int16_t>(info); }
TConvertStatus IntegerToWord(TConvertInfo& info) { return ConvIntToInt<int32_t, uint16_t>(info); }
TConvertStatus IntegerToLongWord(TConvertInfo& info) { return ConvIntToInt<int32_t, uint32_t>(info); }
TConvertStatus IntegerToBigInt(TConvertInfo& info) { return ConvIntToInt<int32_t, int64_t>(info); }
TConvertStatus IntegerToUBigInt(TConvertInfo& info) { return ConvIntToInt<int32_t, uint64_t>(info); }
// The first source wide enough to lose digits in a single: whole numbers beyond 2^24 may be
// rounded, with csSuccess.
TConvertStatus IntegerToReal(TConvertInfo& info) { return ConvIntToReal<int32_t>(info); }
TConvertStatus IntegerToFloat(TConvertInfo& info) { return ConvIntToDouble<int32_t>(info); }
TConvertStatus IntegerToExtended(TConvertInfo& info) { return ConvIntToDouble<int32_t>(info); }
TConvertStatus IntegerToBCD(TConvertInfo& info) { return ConvIntToBCD<int32_t>(info); }
TConvertStatus IntegerToFMTBCD(TConvertInfo& info) { return ConvIntToFMTBCD<int32_t>(info); }
TConvertStatus IntegerToBoolean(TConvertInfo& info) { return ConvIntToBoolean<int32_t>(info); }
TConvertStatus IntegerToVarChar(TConvertInfo& info) { return ConvIntToText<int32_t, tdVarChar>(info); }
TConvertStatus IntegerToWVarChar(TConvertInfo& info) { return ConvIntToText<int32_t, tdWVarChar>(info); }
TConvertStatus IntegerToExtVarChar(TConvertInfo& info) { return ConvIntToText<int32_t, tdExtVarChar>(info); }
TConvertStatus IntegerToExtWVarChar(TConvertInfo& info) { return ConvIntToText<int32_t, tdExtWVarChar>(info); }
TConvertStatus IntegerToText(TConvertInfo& info) { return ConvIntToMemo<int32_t, false>(info); }
TConvertStatus IntegerToWText(TConvertInfo& info) { return ConvIntToMemo<int32_t, true>(info); }
TConvertStatus IntegerToBytes(TConvertInfo& info) { return ConvIntToBytes<int32_t, bdBytes>(info); }
TConvertStatus IntegerToVarBytes(TConvertInfo& info) { return ConvIntToBytes<int32_t, bdVarBytes>(info); }
TConvertStatus IntegerToExtBytes(TConvertInfo& info) { return ConvIntToBytes<int32_t, bdExtBytes>(info); }
TConvertStatus IntegerToExtVarBytes(TConvertInfo& info) { return ConvIntToBytes<int32_t, bdExtVarBytes>(info); }
TConvertStatus IntegerToBlob(TConvertInfo& info) { return ConvIntToBytes<int32_t, bdBlob>(info); }
TConvertStatus IntegerToVariant(TConvertInfo& info) { return ConvIntToVariant<int32_t>(info); }

// LongWord
TConvertStatus LongWordToTinyInt(TConvertInfo& info) { return ConvIntToInt<uint32_t, int8_t>(info); }
TConvertStatus LongWordToByte(TConvertInfo& info) { return ConvIntToInt<uint32_t, uint8_t>(info); }
TConvertStatus LongWordToSmallInt(TConvertInfo& info) { return ConvIntToInt<uint32_t, int16_t>(info); }
TConvertStatus LongWordToWord(TConvertInfo& info) { return ConvIntToInt<uint32_t, uint16_t>(info); }
TConvertStatus LongWordToInteger(TConvertInfo& info) { return ConvIntToInt<uint32_t, int32_t>(info); }
TConvertStatus LongWordToBigInt(TConvertInfo& info) { return ConvIntToInt<uint32_t, int64_t>(info); }
TConvertStatus LongWordToUBigInt(TConvertInfo& info) { return ConvIntToInt<uint32_t, uint64_t>(info); }
TConvertStatus LongWordToReal(TConvertInfo& info) { return ConvIntToReal<uint32_t>(info); }
TConvertStatus LongWordToFloat(TConvertInfo& info) { return ConvIntToDouble<uint32_t>(info); }
TConvertStatus LongWordToExtended(TConvertInfo& info) { return ConvIntToDouble<uint32_t>(info); }
// The largest LongWord, 4294967295, is far below the Currency limit, so the range check cannot
// fail for sources up to 32 bits.
TConvertStatus LongWordToBCD(TConvertInfo& info) { return ConvIntToBCD<uint32_t>(info); }
TConvertStatus LongWordToFMTBCD(TConvertInfo& info) { return ConvIntToFMTBCD<uint32_t>(info); }
TConvertStatus LongWordToBoolean(TConvertInfo& info) { return ConvIntToBoolean<uint32_t>(info); }
TConvertStatus LongWordToVarChar(TConvertInfo& info) { return ConvIntToText<uint32_t, tdVarChar>(info); }
TConvertStatus LongWordToWVarChar(TConvertInfo& info) { return ConvIntToText<uint32_t, tdWVarChar>(info); }
TConvertStatus LongWordToExtVarChar(TConvertInfo& info) { return ConvIntToText<uint32_t, tdExtVarChar>(info); }
TConvertStatus LongWordToExtWVarChar(TConvertInfo& info) { return ConvIntToText<uint32_t, tdExtWVarChar>(info); }
TConvertStatus LongWordToText(TConvertInfo& info) { return ConvIntToMemo<uint32_t, false>(info); }
TConvertStatus LongWordToWText(TConvertInfo& info) { return ConvIntToMemo<uint32_t, true>(info); }
TConvertStatus LongWordToBytes(TConvertInfo& info) { return ConvIntToBytes<uint32_t, bdBytes>(info); }
TConvertStatus LongWordToVarBytes(TConvertInfo& info) { return ConvIntToBytes<uint32_t, bdVarBytes>(info); }
TConvertStatus LongWordToExtBytes(TConvertInfo& info) { return ConvIntToBytes<uint32_t, bdExtBytes>(info); }
TConvertStatus LongWordToExtVarBytes(TConvertInfo& info) { return ConvIntToBytes<uint32_t, bdExtVarBytes>(info); }
TConvertStatus LongWordToBlob(TConvertInfo& info) { return ConvIntToBytes<uint32_t, bdBlob>(info); }
TConvertStatus LongWordToVariant(TConvertInfo& info) { return ConvIntToVariant<uint32_t>(info); }

// BigInt
TConvertStatus BigIntToTinyInt(TConvertInfo& info) { return ConvIntToInt<int64_t, int8_t>(info); }
TConvertStatus BigIntToByte(TConvertInfo& info) { return ConvIntToInt<int64_t, uint8_t>(info); }
TConvertStatus BigIntToSmallInt(TConvertInfo& info) { return ConvIntToInt<int64_t, int16_t>(info); }
TConvertStatus BigIntToWord(TConvertInfo& info) { return ConvIntToInt<int64_t, uint16_t>(info); }
TConvertStatus BigIntToInteger(TConvertInfo& info) { return ConvIntToInt<int64_t, int32_t>(info); }
TConvertStatus BigIntToLongWord(TConvertInfo& info) { return ConvIntToInt<int64_t, uint32_t>(info); }
TConvertStatus BigIntToUBigInt(TConvertInfo& info) { return ConvIntToInt<int64_t, uint64_t>(info); }
TConvertStatus BigIntToReal(TConvertInfo& info) { return ConvIntToReal<int64_t>(info); }
// 9007199254740993, which is 2^53 + 1, is stored as 9007199254740992 with csSuccess.
TConvertStatus BigIntToFloat(TConvertInfo& info) { return ConvIntToDouble<int64_t>(info); }
TConvertStatus BigIntToExtended(TConvertInfo& info) { return ConvIntToDouble<int64_t>(info); }
// A BigInt can exceed the Currency limit: from 922337203685478 on the status is csValueOutOfRange.
TConvertStatus BigIntToBCD(TConvertInfo& info) { return ConvIntToBCD<int64_t>(info); }
TConvertStatus BigIntToFMTBCD(TConvertInfo& info) { return ConvIntToFMTBCD<int64_t>(info); }
TConvertStatus BigIntToBoolean(TConvertInfo& info) { return ConvIntToBoolean<int64_t>(info); }
TConvertStatus BigIntToVarChar(TConvertInfo& info) { return ConvIntToText<int64_t, tdVarChar>(info); }
TConvertStatus BigIntToWVarChar(TConvertInfo& info) { return ConvIntToText<int64_t, tdWVarChar>(info); }
TConvertStatus BigIntToExtVarChar(TConvertInfo& info) { return ConvIntToText<int64_t, tdExtVarChar>(info); }
TConvertStatus BigIntToExtWVarChar(TConvertInfo& info) { return ConvIntToText<int64_t, tdExtWVarChar>(info); }
TConvertStatus BigIntToText(TConvertInfo& info) { return ConvIntToMemo<int64_t, false>(info); }
TConvertStatus BigIntToWText(TConvertInfo& info) { return ConvIntToMemo<int64_t, true>(info); }
TConvertStatus BigIntToBytes(TConvertInfo& info) { return ConvIntToBytes<int64_t, bdBytes>(info); }
TConvertStatus BigIntToVarBytes(TConvertInfo& info) { return ConvIntToBytes<int64_t, bdVarBytes>(info); }
TConvertStatus BigIntToExtBytes(TConvertInfo& info) { return ConvIntToBytes<int64_t, bdExtBytes>(info); }
TConvertStatus BigIntToExtVarBytes(TConvertInfo& info) { return ConvIntToBytes<int64_t, bdExtVarBytes>(info); }
TConvertStatus BigIntToBlob(TConvertInfo& info) { return ConvIntToBytes<int64_t, bdBlob>(info); }
TConvertStatus BigIntToVariant(TConvertInfo& info) { return ConvIntToVariant<int64_t>(info); }

// UBigInt
TConvertStatus UBigIntToTinyInt(TConvertInfo& info) { return ConvIntToInt<uint64_t, int8_t>(info); }
TConvertStatus UBigIntToByte(TConvertInfo& info) { return ConvIntToInt<uint64_t, uint8_t>(info); }
TConvertStatus UBigIntToSmallInt(TConvertInfo& info) { return ConvIntToInt<uint64_t, int16_t>(info); }
TConvertStatus UBigIntToWord(TConvertInfo& info) { return ConvIntToInt<uint64_t, uint16_t>(info); }
TConvertStatus UBigIntToInteger(TConvertInfo& info) { return ConvIntToInt<uint64_t, int32_t>(info); }
TConvertStatus UBigIntToLongWord(TConvertInfo& info) { return ConvIntToInt<uint64_t, uint32_t>(info); }
// Values above 9223372036854775807 are out of range and clamp to that bound; they do not turn
// negative.
TConvertStatus UBigIntToBigInt(TConvertInfo& info) { return ConvIntToInt<uint64_t, int64_t>(info); }
TConvertStatus UBigIntToReal(TConvertInfo& info) { return ConvIntToReal<uint64_t>(info); }
TConvertStatus UBigIntToFloat(TConvertInfo& info) { return ConvIntToDouble<uint64_t>(info); }
TConvertStatus UBigIntToExtended(TConvertInfo& info) { return ConvIntToDouble<uint64_t>(info); }
TConvertStatus UBigIntToBCD(TConvertInfo& info) { return ConvIntToBCD<uint64_t>(info); }
TConvertStatus UBigIntToFMTBCD(TConvertInfo& info) { return ConvIntToFMTBCD<uint64_t>(info); }
TConvertStatus UBigIntToBoolean(TConvertInfo& info) { return ConvIntToBoolean<uint64_t>(info); }
TConvertStatus UBigIntToVarChar(TConvertInfo& info) { return ConvIntToText<uint64_t, tdVarChar>(info); }
TConvertStatus UBigIntToWVarChar(TConvertInfo& info) { return ConvIntToText<uint64_t, tdWVarChar>(info); }
TConvertStatus UBigIntToExtVarChar(TConvertInfo& info) { return ConvIntToText<uint64_t, tdExtVarChar>(info); }
TConvertStatus UBigIntToExtWVarChar(TConvertInfo& info) { return ConvIntToText<uint64_t, tdExtWVarChar>(info); }
TConvertStatus UBigIntToText(TConvertInfo& info) { return ConvIntToMemo<uint64_t, false>(info); }
TConvertStatus UBigIntToWText(TConvertInfo& info) { return ConvIntToMemo<uint64_t, true>(info); }
TConvertStatus UBigIntToBytes(TConvertInfo& info) { return ConvIntToBytes<uint64_t, bdBytes>(info); }
TConvertStatus UBigIntToVarBytes(TConvertInfo& info) { return ConvIntToBytes<uint64_t, bdVarBytes>(info); }
TConvertStatus UBigIntToExtBytes(TConvertInfo& info) { return ConvIntToBytes<uint64_t, bdExtBytes>(info); }
TConvertStatus UBigIntToExtVarBytes(TConvertInfo& info) { return ConvIntToBytes<uint64_t, bdExtVarBytes>(info); }
TConvertStatus UBigIntToBlob(TConvertInfo& info) { return ConvIntToBytes<uint64_t, bdBlob>(info); }
TConvertStatus UBigIntToVariant(TConvertInfo& info) { return ConvIntToVariant<uint64_t>(info); }

// Real
TConvertStatus RealToTinyInt(TConvertInfo& info) { return ConvFloatToInt<float, int8_t>(info); }
TConvertStatus RealToByte(TConvertInfo& info) { return ConvFloatToInt<float, uint8_t>(info); }
TConvertStatus RealToSmallInt(TConvertInfo& info) { return ConvFloatToInt<float, int16_t>(info); }
TConvertStatus RealToWord(TConvertInfo& info) { return ConvFloatToInt<float, uint16_t>(info); }
TConvertStatus RealToInteger(TConvertInfo& info) { return ConvFloatToInt<float, int32_t>(info); }
TConvertStatus RealToLongWord(TConvertInfo& info) { return ConvFloatToInt<float, uint32_t>(info); }
TConvertStatus RealToBigInt(TConvertInfo& info) { return ConvFloatToInt<float, int64_t>(info); }
TConvertStatus RealToUBigInt(TConvertInfo& info) { return ConvFloatToInt<float, uint64_t>(info); }
TConvertStatus RealToFloat(TConvertInfo& info) { return ConvRealToDouble(info); }
TConvertStatus RealToExtended(TConvertInfo& info) { return ConvRealToDouble(info); }
// A single's binary error shows up in this conversion: 0.1f is 0.10000000149, which rounds to
// 10000000 hundred-millionths and is exact, while larger values may keep a remainder and report
// csFractionTruncated.
TConvertStatus RealToBCD(TConvertInfo& info) { return ConvFloatToBCD<float, false>(info); }
TConvertStatus RealToFMTBCD(TConvertInfo& info) { return ConvFloatToFMTBCD<float>(info); }
TConvertStatus RealToBoolean(TConvertInfo& info) { return ConvFloatToBoolean<float>(info); }
TConvertStatus RealToVarChar(TConvertInfo& info) { return ConvFloatToText<float, tdVarChar>(info); }
TConvertStatus RealToWVarChar(TConvertInfo& info) { return ConvFloatToText<float, tdWVarChar>(info); }
TConvertStatus RealToExtVarChar(TConvertInfo& info) { return ConvFloatToText<float, tdExtVarChar>(info); }
TConvertStatus RealToExtWVarChar(TConvertInfo& info) { return ConvFloatToText<float, tdExtWVarChar>(info); }
TConvertStatus RealToText(TConvertInfo& info) { return ConvFloatToMemo<float, false>(info); }
TConvertStatus RealToWText(TConvertInfo& info) { return ConvFloatToMemo<float, true>(info); }
TConvertStatus RealToBytes(TConvertInfo& info) { return ConvFloatToBytes<float, bdBytes>(info); }
TConvertStatus RealToVarBytes(TConvertInfo& info) { return ConvFloatToBytes<float, bdVarBytes>(info); }
TConvertStatus RealToExtBytes(TConvertInfo& info) { return ConvFloatToBytes<float, bdExtBytes>(info); }
TConvertStatus RealToExtVarBytes(TConvertInfo& info) { return ConvFloatToBytes<float, bdExtVarBytes>(info); }
TConvertStatus RealToBlob(TConvertInfo& info) { return ConvFloatToBytes<float, bdBlob>(info); }
TConvertStatus RealToVariant(TConvertInfo& info) { return ConvFloatToVariant<float>(info); }

// Float
TConvertStatus FloatToTinyInt(TConvertInfo& info) { return ConvFloatToInt<double, int8_t>(info); }
TConvertStatus FloatToByte(TConvertInfo& info) { return ConvFloatToInt<double, uint8_t>(info); }
TConvertStatus FloatToSmallInt(TConvertInfo& info) { return ConvFloatToInt<double, int16_t>(info); }
TConvertStatus FloatToWord(TConvertInfo& info) { return ConvFloatToInt<double, uint16_t>(info); }
TConvertStatus FloatToInteger(TConvertInfo& info) { return ConvFloatToInt<double, int32_t>(info); }
TConvertStatus FloatToLongWord(TConvertInfo& info) { return ConvFloatToInt<double, uint32_t>(info); }
TConvertStatus FloatToBigInt(TConvertInfo& info) { return ConvFloatToInt<double, int64_t>(info); }
TConvertStatus FloatToUBigInt(TConvertInfo& info) { return ConvFloatToInt<double, uint64_t>(info); }
TConvertStatus FloatToReal(TConvertInfo& info) { return ConvDoubleToReal(info); }
// Float and Extended have the same storage here, so the conversion is a copy of eight bytes in
// either direction.
TConvertStatus FloatToExtended(TConvertInfo& info) { return ConvCopy8(info); }
TConvertStatus FloatToBCD(TConvertInfo& info) { return ConvFloatToBCD<double, false>(info); }
TConvertStatus FloatToFMTBCD(TConvertInfo& info) { return ConvFloatToFMTBCD<double>(info); }
TConvertStatus FloatToBoolean(TConvertInfo& info) { return ConvFloatToBoolean<double>(info); }
TConvertStatus FloatToVarChar(TConvertInfo& info) { return ConvFloatToText<double, tdVarChar>(info); }
TConvertStatus FloatToWVarChar(TConvertInfo& info) { return ConvFloatToText<double, tdWVarChar>(info); }
TConvertStatus FloatToExtVarChar(TConvertInfo& info) { return ConvFloatToText<double, tdExtVarChar>(info); }
TConvertStatus FloatToExtWVarChar(TConvertInfo& info) { return ConvFloatToText<double, tdExtWVarChar>(info); }
TConvertStatus FloatToText(TConvertInfo& info) { return ConvFloatToMemo<double, false>(info); }
TConvertStatus FloatToWText(TConvertInfo& info) { return ConvFloatToMemo<double, true>(info); }
TConvertStatus FloatToBytes(TConvertInfo& info) { return ConvFloatToBytes<double, bdBytes>(info); }
TConvertStatus FloatToVarBytes(TConvertInfo& info) { return ConvFloatToBytes<double, bdVarBytes>(info); }
TConvertStatus FloatToExtBytes(TConvertInfo& info) { return ConvFloatToBytes<double, bdExtBytes>(info); }
TConvertStatus FloatToExtVarBytes(TConvertInfo& info) { return ConvFloatToBytes<double, bdExtVarBytes>(info); }
TConvertStatus FloatToBlob(TConvertInfo& info) { return ConvFloatToBytes<double, bdBlob>(info); }
TConvertStatus FloatToVariant(TConvertInfo& info) { return ConvFloatToVariant<double>(info); }

// Extended
TConvertStatus ExtendedToTinyInt(TConvertInfo& info) { return ConvFloatToInt<double, int8_t>(info); }
TConvertStatus ExtendedToByte(TConvertInfo& info) { return ConvFloatToInt<double, uint8_t>(info); }
TConvertStatus ExtendedToSmallInt(TConvertInfo& info) { return ConvFloatToInt<double, int16_t>(info); }
TConvertStatus ExtendedToWord(TConvertInfo& info) { return ConvFloatToInt<double, uint16_t>(info); }
TConvertStatus ExtendedToInteger(TConvertInfo& info) { return ConvFloatToInt<double, int32_t>(info); }
TConvertStatus ExtendedToLongWord(TConvertInfo& info) { return ConvFloatToInt<double, uint32_t>(info); }
TConvertStatus ExtendedToBigInt(TConvertInfo& info) { return ConvFloatToInt<double, int64_t>(info); }
TConvertStatus ExtendedToUBigInt(TConvertInfo& info) { return ConvFloatToInt<double, uint64_t>(info); }
TConvertStatus ExtendedToReal(TConvertInfo& info) { return ConvDoubleToReal(info); }
TConvertStatus ExtendedToFloat(TConvertInfo& info) { return ConvCopy8(info); }
TConvertStatus ExtendedToBCD(TConvertInfo& info) { return ConvFloatToBCD<double, false>(info); }
TConvertStatus ExtendedToFMTBCD(TConvertInfo& info) { return ConvFloatToFMTBCD<double>(info); }
TConvertStatus ExtendedToBoolean(TConvertInfo& info) { return ConvFloatToBoolean<double>(info); }
TConvertStatus ExtendedToVarChar(TConvertInfo& info) { return ConvFloatToText<double, tdVarChar>(info); }
TConvertStatus ExtendedToWVarChar(TConvertInfo& info) { return ConvFloatToText<double, tdWVarChar>(info); }
TConvertStatus ExtendedToExtVarChar(TConvertInfo& info) { return ConvFloatToText<double, tdExtVarChar>(info); }
TConvertStatus ExtendedToExtWVarChar(TConvertInfo& info) { return ConvFloatToText<double, tdExtWVarChar>(info); }
TConvertStatus ExtendedToText(TConvertInfo& info) { return ConvFloatToMemo<double, false>(info); }
TConvertStatus ExtendedToWText(TConvertInfo& info) { return ConvFloatToMemo<double, true>(info); }
TConvertStatus ExtendedToBytes(TConvertInfo& info) { return ConvFloatToBytes<double, bdBytes>(info); }
TConvertStatus ExtendedToVarBytes(TConvertInfo& info) { return ConvFloatToBytes<double, bdVarBytes>(info); }
TConvertStatus ExtendedToExtBytes(TConvertInfo& info) { return ConvFloatToBytes<double, bdExtBytes>(info); }
TConvertStatus ExtendedToExtVarBytes(TConvertInfo& info) { return ConvFloatToBytes<double, bdExtVarBytes>(info); }
TConvertStatus ExtendedToBlob(TConvertInfo& info) { return ConvFloatToBytes<double, bdBlob>(info); }
TConvertStatus ExtendedToVariant(TConvertInfo& info) { return ConvFloatToVariant<double>(info); }

// The only instance with the Money tolerance, which lets through a lost part of up to 0.09 of a
// ten-thousandth.
TConvertStatus MoneyToBCD(TConvertInfo& info) { return ConvFloatToBCD<double, true>(info); }
TConvertStatus CopyFloat8(TConvertInfo& info) { return ConvCopy8(info); }

// BCD
TConvertStatus BCDToTinyInt(TConvertInfo& info) { return ConvBCDToInt<int8_t>(info); }
TConvertStatus BCDToByte(TConvertInfo& info) { return ConvBCDToInt<uint8_t>(info); }
TConvertStatus BCDToSmallInt(TConvertInfo& info) { return ConvBCDToInt<int16_t>(info); }
TConvertStatus BCDToWord(TConvertInfo& info) { return ConvBCDToInt<uint16_t>(info); }
TConvertStatus BCDToInteger(TConvertInfo& info) { return ConvBCDToInt<int32_t>(info); }
TConvertStatus BCDToLongWord(TConvertInfo& info) { return ConvBCDToInt<uint32_t>(info); }
TConvertStatus BCDToBigInt(TConvertInfo& info) { return ConvBCDToInt<int64_t>(info); }
TConvertStatus BCDToUBigInt(TConvertInfo& info) { return ConvBCDToInt<uint64_t>(info); }
TConvertStatus BCDToReal(TConvertInfo& info) { return ConvBCDToReal(info); }
TConvertStatus BCDToFloat(TConvertInfo& info) { return ConvBCDToDouble(info); }
TConvertStatus BCDToExtended(TConvertInfo& info) { return ConvBCDToDouble(info); }
TConvertStatus BCDToBCD(TConvertInfo& info) { return ConvBCDToBCD(info); }
TConvertStatus BCDToFMTBCD(TConvertInfo& info) { return ConvBCDToFMTBCD(info); }
TConvertStatus BCDToBoolean(TConvertInfo& info) { return ConvBCDToBoolean(info); }
TConvertStatus BCDToVarChar(TConvertInfo& info) { return ConvBCDToText<tdVarChar>(info); }
TConvertStatus BCDToWVarChar(TConvertInfo& info) { return ConvBCDToText<tdWVarChar>(info); }
TConvertStatus BCDToExtVarChar(TConvertInfo& info) { return ConvBCDToText<tdExtVarChar>(info); }
TConvertStatus BCDToExtWVarChar(TConvertInfo& info) { return ConvBCDToText<tdExtWVarChar>(info); }
TConvertStatus BCDToText(TConvertInfo& info) { return ConvBCDToMemo<false>(info); }
TConvertStatus BCDToWText(TConvertInfo& info) { return ConvBCDToMemo<true>(info); }
// The bytes are those of the scaled amount, so the integer template serves: 1.5 is 15000 and
// starts with the bytes 98 3A.
TConvertStatus BCDToBytes(TConvertInfo& info) { return ConvIntToBytes<int64_t, bdBytes>(info); }
TConvertStatus BCDToVarBytes(TConvertInfo& info) { return ConvIntToBytes<int64_t, bdVarBytes>(info); }
TConvertStatus BCDToExtBytes(TConvertInfo& info) { return ConvIntToBytes<int64_t, bdExtBytes>(info); }
TConvertStatus BCDToExtVarBytes(TConvertInfo& info) { return ConvIntToBytes<int64_t, bdExtVarBytes>(info); }
TConvertStatus BCDToBlob(TConvertInfo& info) { return ConvIntToBytes<int64_t, bdBlob>(info); }
TConvertStatus BCDToVariant(TConvertInfo& info) { return ConvBCDToVariant(info); }

// FMTBCD
TConvertStatus FMTBCDToTinyInt(TConvertInfo& info) { return ConvFMTBCDToInt<int8_t>(info); }
TConvertStatus FMTBCDToByte(TConvertInfo& info) { return ConvFMTBCDToInt<uint8_t>(info); }
TConvertStatus FMTBCDToSmallInt(TConvertInfo& info) { return ConvFMTBCDToInt<int16_t>(info); }
TConvertStatus FMTBCDToWord(TConvertInfo& info) { return ConvFMTBCDToInt<uint16_t>(info); }
TConvertStatus FMTBCDToInteger(TConvertInfo& info) { return ConvFMTBCDToInt<int32_t>(info); }
TConvertStatus FMTBCDToLongWord(TConvertInfo& info) { return ConvFMTBCDToInt<uint32_t>(info); }
TConvertStatus FMTBCDToBigInt(TConvertInfo& info) { return ConvFMTBCDToInt<int64_t>(info); }
// The one integer destination read against the unsigned 64-bit range, so whole parts up to
// 18446744073709551615 are accepted.
TConvertStatus FMTBCDToUBigInt(TConvertInfo& info) { return ConvFMTBCDToInt<uint64_t>(info); }
TConvertStatus FMTBCDToReal(TConvertInfo& info) { return ConvFMTBCDToReal(info); }
TConvertStatus FMTBCDToFloat(TConvertInfo& info) { return ConvFMTBCDToDouble(info); }
TConvertStatus FMTBCDToExtended(TConvertInfo& info) { return ConvFMTBCDToDouble(info); }
TConvertStatus FMTBCDToBCD(TConvertInfo& info) { return ConvFMTBCDToBCD(info); }
TConvertStatus FMTBCDToFMTBCD(TConvertInfo& info) { return ConvFMTBCDToFMTBCD(info); }
TConvertStatus FMTBCDToBoolean(TConvertInfo& info) { return ConvFMTBCDToBoolean(info); }
TConvertStatus FMTBCDToVarChar(TConvertInfo& info) { return ConvFMTBCDToText<tdVarChar>(info); }
TConvertStatus FMTBCDToWVarChar(TConvertInfo& info) { return ConvFMTBCDToText<tdWVarChar>(info); }
TConvertStatus FMTBCDToExtVarChar(TConvertInfo& info) { return ConvFMTBCDToText<tdExtVarChar>(info); }
TConvertStatus FMTBCDToExtWVarChar(TConvertInfo& info) { return ConvFMTBCDToText<tdExtWVarChar>(info); }
TConvertStatus FMTBCDToText(TConvertInfo& info) { return ConvFMTBCDToMemo<false>(info); }
TConvertStatus FMTBCDToWText(TConvertInfo& info) { return ConvFMTBCDToMemo<true>(info); }
TConvertStatus FMTBCDToBytes(TConvertInfo& info) { return ConvFMTBCDToBytes<bdBytes>(info); }
TConvertStatus FMTBCDToVarBytes(TConvertInfo& info) { return ConvFMTBCDToBytes<bdVarBytes>(info); }
TConvertStatus FMTBCDToExtBytes(TConvertInfo& info) { return ConvFMTBCDToBytes<bdExtBytes>(info); }
TConvertStatus FMTBCDToExtVarBytes(TConvertInfo& info) { return ConvFMTBCDToBytes<bdExtVarBytes>(info); }
TConvertStatus FMTBCDToBlob(TConvertInfo& info) { return ConvFMTBCDToBytes<bdBlob>(info); }
TConvertStatus FMTBCDToVariant(TConvertInfo& info) { return ConvFMTBCDToVariant(info); }

// Boolean
TConvertStatus BooleanToTinyInt(TConvertInfo& info) { return ConvBooleanToNumber<int8_t>(info); }
TConvertStatus BooleanToByte(TConvertInfo& info) { return ConvBooleanToNumber<uint8_t>(info); }
TConvertStatus BooleanToSmallInt(TConvertInfo& info) { return ConvBooleanToNumber<int16_t>(info); }
TConvertStatus BooleanToWord(TConvertInfo& info) { return ConvBooleanToNumber<uint16_t>(info); }
TConvertStatus BooleanToInteger(TConvertInfo& info) { return ConvBooleanToNumber<int32_t>(info); }
TConvertStatus BooleanToLongWord(TConvertInfo& info) { return ConvBooleanToNumber<uint32_t>(info); }
TConvertStatus BooleanToBigInt(TConvertInfo& info) { return ConvBooleanToNumber<int64_t>(info); }
TConvertStatus BooleanToUBigInt(TConvertInfo& info) { return ConvBooleanToNumber<uint64_t>(info); }
// The number template also serves the floating-point destinations, which receive exactly 0.0 or
// 1.0.
TConvertStatus BooleanToReal(TConvertInfo& info) { return ConvBooleanToNumber<float>(info); }
TConvertStatus BooleanToFloat(TConvertInfo& info) { return ConvBooleanToNumber<double>(info); }
TConvertStatus BooleanToExtended(TConvertInfo& info) { return ConvBooleanToNumber<double>(info); }
TConvertStatus BooleanToBCD(TConvertInfo& info) { return ConvBooleanToBCD(info); }
TConvertStatus BooleanToFMTBCD(TConvertInfo& info) { return ConvBooleanToFMTBCD(info); }
TConvertStatus BooleanToVarChar(TConvertInfo& info) { return ConvBooleanToText<tdVarChar>(info); }
TConvertStatus BooleanToWVarChar(TConvertInfo& info) { return ConvBooleanToText<tdWVarChar>(info); }
TConvertStatus BooleanToExtVarChar(TConvertInfo& info) { return ConvBooleanToText<tdExtVarChar>(info); }
TConvertStatus BooleanToExtWVarChar(TConvertInfo& info) { return ConvBooleanToText<tdExtWVarChar>(info); }
TConvertStatus BooleanToText(TConvertInfo& info) { return ConvBooleanToMemo<false>(info); }
TConvertStatus BooleanToWText(TConvertInfo& info) { return ConvBooleanToMemo<true>(info); }
TConvertStatus BooleanToBytes(TConvertInfo& info) { return ConvBooleanToBytes<bdBytes>(info); }
TConvertStatus BooleanToVarBytes(TConvertInfo& info) { return ConvBooleanToBytes<bdVarBytes>(info); }
TConvertStatus BooleanToExtBytes(TConvertInfo& info) { return ConvBooleanToBytes<bdExtBytes>(info); }
TConvertStatus BooleanToExtVarBytes(TConvertInfo& info) { return ConvBooleanToBytes<bdExtVarBytes>(info); }
TConvertStatus BooleanToBlob(TConvertInfo& info) { return ConvBooleanToBytes<bdBlob>(info); }
TConvertStatus BooleanToVariant(TConvertInfo& info) { return ConvBooleanToVariant(info); }
// clang-format on

}  // namespace TDataConverters
}  // namespace travo

/*
 * Reads numbers, Booleans, dates, times, timestamps and GUIDs out of text, and writes date and
 * timestamp values as text, bytes or other date kinds. A converter takes one conversion record,
 * loads the source cell into an intermediate form (a string, a day and millisecond pair, a
 * timestamp record or a decimal), checks it, then stores it at the destination and updates the
 * lengths in that record. Failures come back as status codes; with IgnoreConvertErrors set, a
 * substitute or shortened value is usually written as well, and the status still tells of the
 * failure. The parsers also depend on process-wide state: the default and internal format settings
 * and a replaceable source for today's date. The macros at the end bind the shared templates and
 * helpers to the individual source and destination kinds.
 */
#include "typemap/CRConvertText.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "foundation/CRFunctions.h"
#include "foundation/MemBlob.h"
#include "foundation/MemHeap.h"
#include "platform/Endian.h"
#include "platform/Exceptions.h"
#include "platform/TextUtils.h"
#include "platform/Unicode.h"
#include "platform/Variant.h"
#include "typemap/CRConvertNumbers.h"

namespace travo {
namespace TDataConverters {

namespace {

// ---------------------------------------------------------------------------------------------
// Small text helpers

char AsciiUpper(char c) {
  // Bytes outside a to z pass unchanged, so the bytes of a multi-byte UTF-8 character survive.
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
}

bool IsDigit(char c) {
  // A plain range test does not depend on the locale and is defined for negative char values,
  // which std::isdigit is not.
  return c >= '0' && c <= '9';
}

int32_t StrLen8(const void* p) {
  return static_cast<int32_t>(std::strlen(static_cast<const char*>(p)));
}

int32_t StrLen16(const void* p) {
  const auto* b = static_cast<const uint8_t*>(p);
  // Reads the units as byte pairs, so the text may start at an odd address. Both bytes of a pair
  // must be zero to end it: the pair 41 00 is a character, not a terminator.
  int32_t n = 0;
  while (b[2 * n] != 0 || b[2 * n + 1] != 0) ++n;
  return n;
}

std::u16string LoadUTF16(const void* p, int32_t units) {
  // A negative count gives an empty string. The copy also gives the units proper alignment, which
  // the stored cell may lack.
  std::u16string w(static_cast<size_t>(std::max(units, 0)), u'\0');
  if (units > 0) std::memcpy(w.data(), p, static_cast<size_t>(units) * 2);
  return w;
}

// These load and store helpers go through memcpy, so a cell may lie at any address and no aliasing
// rule is broken.
void StoreInt16(void* dest, int16_t v) {
  std::memcpy(dest, &v, sizeof v);
}
void StoreInt32(void* dest, int32_t v) {
  std::memcpy(dest, &v, sizeof v);
}
void StoreDouble(void* dest, double v) {
  std::memcpy(dest, &v, sizeof v);
}
int32_t LoadInt32(const void* src) {
  int32_t v;
  std::memcpy(&v, src, sizeof v);
  return v;
}
double LoadDouble(const void* src) {
  double v;
  std::memcpy(&v, src, sizeof v);
  return v;
}

// The last day number a date can have (9999-12-31).
constexpr int32_t MaxDayNumber = 3652059;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Number and Boolean text reading

namespace {

// Signed (two's-complement in the prefixed bases) or unsigned reading of integer text.
bool ReadIntegerCore(std::string_view t, uint64_t& magnitude, bool& negative, int& base) {
  // The length is tested before the cut at the first NUL, so 256 characters are refused even when
  // a NUL stands early among them.
  if (t.size() > 255) return false;
  if (size_t nul = t.find('\0'); nul != std::string_view::npos) t = t.substr(0, nul);
  size_t i = 0;
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t')) ++i;
  negative = false;
  // The sign comes before the base prefix: "-$10" gives magnitude 16 and negative, while in "$-10"
  // the minus is met as a digit and the text fails.
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
  base = 10;
  if (i < t.size()) {
    char c = t[i];
    // "$1F", "x1F" and "0x1F" are all 31, "&17" is octal 15 and "%101" is binary 5. Without a
    // prefix the base stays 10.
    if (c == '$' || c == 'x' || c == 'X') {
      base = 16;
      ++i;
    } else if (c == '0' && i + 1 < t.size() && (t[i + 1] == 'x' || t[i + 1] == 'X')) {
      base = 16;
      i += 2;
    } else if (c == '&') {
      base = 8;
      ++i;
    } else if (c == '%') {
      base = 2;
      ++i;
    }
  }
  // Covers an empty text as well as a sign or prefix with no digit behind it.
  if (i >= t.size()) return false;
  uint64_t value = 0;
  for (; i < t.size(); ++i) {
    char c = t[i];
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return false;
    // The letters are decoded for any base, so this test is what refuses "1F" in base 10, "8" in
    // octal and "2" in binary.
    if (d >= base) return false;
    // Tests for overflow before multiplying, since the wrapped product could not be recognised
    // afterwards. In base 10, 1844674407370955161 may take a further 5, giving 2^64 - 1, but not a
    // 6.
    if (value > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(d)) /
                    static_cast<uint64_t>(base))
      return false;
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  magnitude = value;
  return true;
}

// Floating-point syntax and value. With Checks the separator rules, the NUL cut and the trim of
// the full rule apply and DecimalSep is the point; without them the point is '.'.
bool ReadFloatImpl(std::string_view t, double& result, bool checks, char decimalSep,
                   char thousandSep) {
  char point = '.';
  if (checks) {
    // The cut comes before the separator tests, so characters behind a NUL cannot make the text
    // fail.
    if (size_t nul = t.find('\0'); nul != std::string_view::npos) t = t.substr(0, nul);
    // A thousand separator is refused, not skipped: with ',' for thousands, "1,234" is no number
    // here. TryReadDecimalText differs and skips it.
    if (thousandSep != decimalSep && t.find(thousandSep) != std::string_view::npos) return false;
    // When the decimal separator is a comma, "1.5" is refused instead of being read as 1.5 or 15.
    if (decimalSep != '.' && t.find('.') != std::string_view::npos) return false;
    if (std::count(t.begin(), t.end(), decimalSep) > 1) return false;
    point = decimalSep;
    t = TrimBlanks(t);
  }
  if (t.size() > 255) return false;
  // Leading blanks are skipped in both modes. Trailing blanks are removed only by the trim above,
  // so without checks they fail at the end-of-text test.
  size_t i = 0;
  while (i < t.size() && t[i] == ' ') ++i;
  bool negative = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
  if (i >= t.size()) return false;  // empty, or a sign with nothing after it
  std::string_view rest = t.substr(i);
  // The words must make up the whole remainder after the sign. A sign before "nan" is accepted and
  // has no effect.
  if (SameTextAscii(rest, "inf")) {
    result = negative ? -std::numeric_limits<double>::infinity()
                      : std::numeric_limits<double>::infinity();
    return true;
  }
  if (SameTextAscii(rest, "nan")) {
    result = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  // The digits are gathered without the point, and the point is turned into an exponent.
  // "-12.50e3" gives mantissa "1250", two fraction digits and exponent 3, so "1250e1" is converted
  // and the result is -12500.
  std::string mantissa;
  int64_t fractionDigits = 0;
  while (i < t.size() && IsDigit(t[i])) mantissa += t[i++];
  if (i < t.size() && t[i] == point) {
    ++i;
    while (i < t.size() && IsDigit(t[i])) {
      mantissa += t[i++];
      ++fractionDigits;
    }
  }
  int64_t exponent = 0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i >= t.size()) return false;  // an exponent mark that ends the text
    bool expNegative = false;
    if (t[i] == '+' || t[i] == '-') expNegative = t[i++] == '-';
    while (i < t.size() && IsDigit(t[i])) {
      // Further exponent digits are consumed but no longer added once the value reaches 100000000.
      // That prevents overflow and changes no result, as a mantissa of at most 255 digits cannot
      // bring such an exponent back into range.
      if (exponent < 100000000) exponent = exponent * 10 + (t[i] - '0');
      ++i;
    }
    if (expNegative) exponent = -exponent;
  }
  // Anything left over, such as a second point or a letter, makes the whole text invalid.
  if (i != t.size()) return false;
  // Leading zeros are dropped so that the mantissa's length tells the size of the number in the
  // range test below. A mantissa of zeros returns here and keeps its sign as -0.0.
  size_t first = mantissa.find_first_not_of('0');
  if (first == std::string::npos) {
    result = negative ? -0.0 : 0.0;
    return true;
  }
  mantissa.erase(0, first);
  int64_t exp10 = exponent - fractionDigits;
  std::string text = mantissa + "e" + std::to_string(exp10);
  double value = 0;
  // from_chars ignores the locale, so the text built here uses no separator that a locale could
  // change.
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars reports too large and too small with the same code and leaves value alone. The
  // place of the leading digit tells them apart: "1e400" gives 400 + 1 > 0, so infinity, and
  // "1e-400" gives -399, so zero.
  if (ec == std::errc::result_out_of_range) {
    // Beyond the double range: infinity; below the smallest double: zero.
    value = exp10 + static_cast<int64_t>(mantissa.size()) > 0
                ? std::numeric_limits<double>::infinity()
                : 0.0;
  } else if (ec != std::errc() || ptr != text.data() + text.size()) {
    return false;
  }
  result = negative ? -value : value;
  return true;
}

void ZeroBcd(TBcd& b) {
  b = TBcd{};
}

// Increments a string of decimal digits; true when a carry leaves the front.
bool IncrementDigits(std::string& digits) {
  // Works from the last digit and stops at the first one that is not 9. "129" becomes "130" and
  // returns false; "999" becomes "000" and returns true, and the caller must put the 1 in front.
  for (size_t i = digits.size(); i-- > 0;) {
    if (digits[i] != '9') {
      ++digits[i];
      return false;
    }
    digits[i] = '0';
  }
  return true;
}

}  // namespace

bool TryReadIntegerText(std::string_view Text, int64_t& Value) {
  uint64_t magnitude;
  bool negative;
  int base;
  if (!ReadIntegerCore(Text, magnitude, negative, base)) return false;
  // Only base 10 is held to the signed range. In the prefixed bases all 64 bits are taken as the
  // pattern, so "$FFFFFFFFFFFFFFFF" reads as -1.
  if (base == 10) {
    constexpr uint64_t limit = uint64_t{1} << 63;
    // The negative side reaches one further: "-9223372036854775808" passes, the same digits
    // without the minus do not.
    if (negative ? magnitude > limit : magnitude >= limit) return false;
  }
  // Negating in unsigned arithmetic wraps by definition, so a magnitude of 2^63 works where
  // negating the signed value would overflow.
  uint64_t pattern = negative ? uint64_t{0} - magnitude : magnitude;
  Value = static_cast<int64_t>(pattern);
  return true;
}

bool TryReadUnsignedText(std::string_view Text, uint64_t& Value) {
  uint64_t magnitude;
  bool negative;
  int base;
  // Any minus sign is refused, including the one in "-0".
  if (!ReadIntegerCore(Text, magnitude, negative, base) || negative) return false;
  Value = magnitude;
  return true;
}

bool TryReadFloatText(std::string_view Text, double& Value) {
  // Uses the process-wide default settings, so the same text can be valid under one decimal
  // separator and invalid under another.
  const TFormatSettings& s = DefaultFormatSettings();
  return ReadFloatImpl(Text, Value, true, s.DecimalSeparator, s.ThousandSeparator);
}

bool TryReadDecimalText(std::string_view Text, TBcd& Value) {
  const char decimalSep = DefaultFormatSettings().DecimalSeparator;
  size_t i = 0;
  while (i < Text.size() && Text[i] == ' ') ++i;
  bool negative = false;
  if (i < Text.size() && (Text[i] == '+' || Text[i] == '-')) negative = Text[i++] == '-';
  // The digits are kept as characters and never pass through a double, so up to 64 digits stay
  // exact. Only the position of the point is calculated.
  std::string intDigits, fracDigits;
  int part = 0;  // 0 integer, 1 fraction, 2 exponent
  bool seenPoint = false, seenExp = false, expNegative = false;
  int expSignificant = 0;
  int64_t exponent = 0;
  for (; i < Text.size(); ++i) {
    char c = Text[i];
    if (IsDigit(c)) {
      if (part == 0)
        intDigits += c;
      else if (part == 1)
        fracDigits += c;
      else if (c != '0' || expSignificant > 0) {
        // Leading zeros of the exponent are not counted, so "1e0005" is fine, while a fourth
        // significant digit fails. This also keeps the exponent small enough for the arithmetic
        // below.
        if (++expSignificant > 3) return false;  // above 999
        exponent = exponent * 10 + (c - '0');
      }
    } else if (c == decimalSep) {
      // The separator may appear once and not behind the exponent mark. It is tested before the
      // grouping characters, so whichever of '.' and ',' is the decimal separator is not skipped
      // as grouping.
      if (seenPoint || seenExp) return false;
      seenPoint = true;
      part = 1;
    } else if (c == 'e' || c == 'E') {
      if (seenExp) return false;
      seenExp = true;
      part = 2;
    } else if (c == '+' || c == '-') {
      // Inside the number a sign is valid only in the exponent, before its first significant
      // digit. The sign of the number itself was consumed before the loop.
      if (part != 2 || expSignificant > 0) return false;
      expNegative = c == '-';
    } else if (c == '.' || c == ',') {
      // a grouping character: ignored wherever it stands
    } else {
      return false;
    }
  }
  std::string digits = intDigits + fracDigits;
  // point is the place of the decimal point counted from the front of digits, and may lie outside
  // them. "12.5e-3" gives digits "125" and point 2 - 3 = -1, which means 0.0125.
  int64_t point = static_cast<int64_t>(intDigits.size()) + (expNegative ? -exponent : exponent);
  size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) {
    ZeroBcd(Value);
    return true;
  }
  digits.erase(0, first);
  // Each zero removed from the front moves the point one place left relative to the rest. "0.05"
  // has digits "005" and point 1, and becomes "5" with point -1.
  point -= static_cast<int64_t>(first);
  std::string integerPart, fraction;
  if (point >= static_cast<int64_t>(digits.size())) {
    // Refused before the padding string is built, since exponents up to 999 are accepted above.
    // "5e2" has point 3 and becomes "500".
    if (point > 64) return false;
    integerPart = digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
  } else if (point > 0) {
    integerPart = digits.substr(0, static_cast<size_t>(point));
    fraction = digits.substr(static_cast<size_t>(point));
  } else {
    if (-point > 2000) {  // far below half a unit of the 63rd place
      ZeroBcd(Value);
      return true;
    }
    // The zeros between the point and the first digit are written out: point -1 with digits "5"
    // gives the fraction "05".
    fraction = std::string(static_cast<size_t>(-point), '0') + digits;
  }
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  // Catches a long run of typed integer digits that has a fraction behind it, which the test on
  // point above does not see.
  if (integerPart.size() > 64) return false;
  // At most 63 places are kept, and integer and fraction digits together at most 64. With two
  // integer digits, keep ends at 62.
  size_t keep = std::min<size_t>(fraction.size(), 63);
  while (integerPart.size() + keep > 64) --keep;
  if (keep < fraction.size()) {
    // Rounds half away from zero. The digits carry no sign, so positive and negative numbers round
    // alike.
    bool roundUp = fraction[keep] >= '5';
    fraction.resize(keep);
    if (roundUp) {
      // The parts are joined so that a carry can run from the fraction into the integer digits.
      // With "9" and 63 kept nines the digits become 64 zeros with a carry; a 1 goes in front, the
      // integer part grows to "10" and the 63 zeros form the fraction.
      std::string all = integerPart + fraction;
      if (IncrementDigits(all)) {
        all.insert(all.begin(), '1');
        integerPart = all.substr(0, integerPart.size() + 1);
      } else {
        integerPart = all.substr(0, integerPart.size());
      }
      // Must come after integerPart has been replaced, because its new length marks where the
      // fraction begins.
      fraction = all.substr(integerPart.size());
      if (integerPart.size() + fraction.size() > 64) {
        // With no fraction digit left to drop, the carry has made a 65-digit integer, which does
        // not fit.
        if (fraction.empty()) return false;
        fraction.pop_back();  // a zero left by the carry
      }
    }
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  }
  size_t lead = integerPart.find_first_not_of('0');
  integerPart.erase(0, lead == std::string::npos ? integerPart.size() : lead);
  // Rounding can leave nothing: 1e-70 loses its only digit at the 63rd place. Such a result
  // becomes the plain zero, without a sign.
  if (integerPart.empty() && fraction.find_first_not_of('0') == std::string::npos) {
    ZeroBcd(Value);
    return true;
  }
  std::string all = integerPart + fraction;
  TBcd b{};
  b.Precision = static_cast<uint8_t>(all.size());
  // The top bit holds the sign and the low bits the number of places, at most 63. -12.5 has
  // Precision 3, this byte 0x81 and the digits 1, 2, 5.
  b.SignSpecialPlaces = static_cast<uint8_t>((negative ? 0x80 : 0) | fraction.size());
  for (size_t k = 0; k < all.size(); ++k) b.SetDigit(static_cast<int>(k), all[k] - '0');
  // The record is built aside and assigned last, so a failed reading leaves the caller's Value as
  // it was.
  Value = b;
  return true;
}

bool TryReadBooleanText(std::string_view Text, bool& Value) {
  std::string upper(Text);
  for (char& c : upper) c = AsciiUpper(c);
  double d;
  // A number is tried first with '.' as the point and then under the default settings, so both
  // "0.5" and the local form count. Any value other than zero is true.
  if (ReadFloatImpl(upper, d, false, '.', '.') || TryReadFloatText(Text, d)) {
    Value = d != 0.0;  // NaN counts as other than zero
    return true;
  }
  // Nothing is trimmed here, so the word must be the entire text. Upper and lower case are equal
  // because of the conversion above.
  if (upper == "TRUE") {
    Value = true;
    return true;
  }
  if (upper == "FALSE") {
    Value = false;
    return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Date and time helpers

TDayTime DateTimeToDayTime(TDateTime Value) {
  // A date-time counts days from 1899-12-30, with the time of day in the fraction. Before that day
  // the fraction still counts forward: -1.25 is 06:00 on the day before, not 18:00 two days
  // before.
  double scaled = Value * static_cast<double>(MSecsPerDay);
  // Beyond any representable date: clamp before the integer conversion.
  constexpr double limit = 9.0e18;
  // NaN has to go before the clamp, which would pass it on, and converting NaN to an integer is
  // undefined. It becomes zero, that is 1899-12-30 at midnight.
  if (std::isnan(scaled)) scaled = 0;
  scaled = std::clamp(scaled, -limit, limit);
  // The cast cuts toward zero, so adding half with the value's sign rounds to the nearest
  // millisecond on both sides of zero.
  int64_t n = static_cast<int64_t>(scaled < 0 ? scaled - 0.5 : scaled + 0.5);
  int64_t absN = n < 0 ? -n : n;
  int64_t date = n / MSecsPerDay + DateDelta;
  TDayTime r;
  // The time comes from the absolute value, the day from the signed one. For -1.25, n is
  // -108000000: the quotient is -1 day, and the remainder of 108000000 is 21600000 ms, which is
  // 06:00.
  r.Time = static_cast<int32_t>(absN % MSecsPerDay);
  // The clamp keeps a day far outside the calendar from wrapping into a plausible number. Callers
  // must still test the range themselves.
  r.Date = static_cast<int32_t>(std::clamp<int64_t>(date, std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max()));
  return r;
}

TDayTime MillisecondsToDayTime(int64_t Milliseconds) {
  // Counts from day 0 of the day numbers, not from 1899-12-30. The division cuts toward zero, so a
  // negative input gives a negative Time: -1 ms is day 0 with Time -1, which ReadDateSource looks
  // for.
  int64_t date = Milliseconds / MSecsPerDay;
  TDayTime r;
  r.Time = static_cast<int32_t>(Milliseconds - date * MSecsPerDay);
  r.Date = static_cast<int32_t>(std::clamp<int64_t>(date, std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max()));
  return r;
}

int64_t DayTimeToMilliseconds(const TDayTime& Value) {
  // One factor is widened first, because the milliseconds of a present-day date far exceed 32
  // bits.
  return int64_t{Value.Date} * MSecsPerDay + Value.Time;
}

bool TryDayTimeToDateTime(const TDayTime& Value, TDateTime& Result) {
  // Result is left alone on failure. Time has no upper test here, so a Time of a full day or more
  // runs on into the next day.
  if (Value.Time < 0 || Value.Date < 1) return false;
  double day = static_cast<double>(Value.Date - DateDelta);
  double time = static_cast<double>(Value.Time) / static_cast<double>(MSecsPerDay);
  // The inverse of DateTimeToDayTime: for days before 1899-12-30 the time is subtracted. One day
  // before it at 06:00 gives -1 - 0.25 = -1.25.
  Result = day >= 0 ? day + time : day - time;
  return true;
}

namespace {
// Null means the system date. The date parser uses this value for a missing month or year and for
// the century of short years.
TCurrentDateProc gCurrentDateProc = nullptr;
}

void SetCurrentDateProc(TCurrentDateProc Proc) {
  // Passing null restores the system date.
  gCurrentDateProc = Proc;
}

TDateTime CurrentDate() {
  return gCurrentDateProc ? gCurrentDateProc() : travo::Date();
}

std::string FormatDateTimeValue(std::string_view Format, TDateTime Value,
                                const TFormatSettings& Settings) {
  return FormatDateTime(frConversion, Format, Value, Settings);
}

namespace {

// The fields of the format settings that date and time text is read with, as views, so that a
// parse with a Format builds its settings without copying a settings record.
struct TParseSettings {
  // The text fields are views into a settings record or a Format, which must outlive this struct
  // and each parse that uses it.
  std::string_view ShortDateFormat;
  char DateSeparator = '\0';
  char TimeSeparator = '\0';
  char DecimalSeparator = '\0';
  std::string_view TimeAMString;
  std::string_view TimePMString;
  int TwoDigitYearCenturyWindow = 0;
};

TParseSettings ParseSettingsOf(const TFormatSettings& s) {
  // The views point into the strings of s, so s has to stay alive and unchanged while the result
  // is in use.
  TParseSettings r;
  r.ShortDateFormat = s.ShortDateFormat;
  r.DateSeparator = s.DateSeparator;
  r.TimeSeparator = s.TimeSeparator;
  r.DecimalSeparator = s.DecimalSeparator;
  r.TimeAMString = s.TimeAMString;
  r.TimePMString = s.TimePMString;
  r.TwoDigitYearCenturyWindow = s.TwoDigitYearCenturyWindow;
  return r;
}

bool ParseDate(std::string_view Text, TDateTime& Value, const TParseSettings& Settings) {
  // Strips trailing blanks and a few control characters, so that a separator in front of them is
  // still seen as the last character.
  while (!Text.empty()) {
    char c = Text.back();
    if (c == 8 || c == 9 || c == 10 || c == 12 || c == 13 || c == ' ')
      Text.remove_suffix(1);
    else
      break;
  }
  if (Text.empty()) return false;
  // The order of day, month and year: where the first d, m and y stand in the short date format.
  const std::string_view fmt = Settings.ShortDateFormat;
  // Only the first place of a letter matters, in either case, so "d.m.yy" and "DD.MM.YYYY" give
  // the same order.
  auto firstOf = [&fmt](char lower) {
    for (size_t i = 0; i < fmt.size(); ++i)
      if (fmt[i] == lower || fmt[i] == AsciiUpper(lower)) return static_cast<int64_t>(i);
    return int64_t{-1};
  };
  const int64_t posD = firstOf('d'), posM = firstOf('m'), posY = firstOf('y');
  // The number of fields the format names. The text may not hold more numbers than this, but may
  // hold fewer.
  const int letters = (posD >= 0) + (posM >= 0) + (posY >= 0);

  const char sep = Settings.DateSeparator;
  uint32_t numbers[3] = {0, 0, 0};
  int numberDigits[3] = {0, 0, 0};
  int count = 0;
  int digits = 0;
  uint32_t current = 0;
  bool pendingSeparator = false;
  // Closes the number being read. It fails when there is none, as between two separators, and when
  // three numbers are already stored.
  auto endNumber = [&]() {
    if (digits == 0 || count >= 3) return false;
    numbers[count] = current;
    numberDigits[count] = digits;
    ++count;
    digits = 0;
    current = 0;
    return true;
  };
  for (size_t i = 0; i < Text.size(); ++i) {
    char c = Text[i];
    if (IsDigit(c)) {
      current = current * 10 + static_cast<uint32_t>(c - '0');
      // Testing after each digit keeps current far from overflow, however many digits follow.
      if (current > 65535) return false;
      ++digits;
      pendingSeparator = false;
    } else if (c == sep) {
      if (!endNumber()) return false;
      pendingSeparator = true;
    } else if (c == ' ') {
      // A blank is skipped and does not end the number being read.
      continue;
    } else {
      return false;
    }
  }
  if (digits > 0) {
    if (!endNumber()) return false;
  } else if (pendingSeparator) {
    return false;  // a separator that ends the text names no number
  }
  if (count == 0 || count > letters) return false;

  int year, month, day;
  int yearDigits = 4;
  int cy, cm, cd;
  // Today is read through the replaceable source even when the text names a full date, because the
  // century rule below needs the current year.
  DecodeDate(CurrentDate(), cy, cm, cd);
  if (count == 3) {
    // Rank of each letter among the three.
    auto rank = [&](int64_t pos) { return (pos > posD) + (pos > posM) + (pos > posY); };
    // A letter's rank is the number of letters standing before it in the format. For "yyyy-mm-dd"
    // the ranks of year, month and day are 0, 1 and 2, so "2024-03-07" takes its day from the
    // third number. Three numbers imply three letters, so the ranks are distinct.
    day = static_cast<int>(numbers[rank(posD)]);
    month = static_cast<int>(numbers[rank(posM)]);
    year = static_cast<int>(numbers[rank(posY)]);
    yearDigits = numberDigits[rank(posY)];
  } else if (count == 2) {
    // Two numbers are taken as day and month of the current year, in the format's order. A format
    // lacking either letter cannot say which is which.
    if (posD < 0 || posM < 0) return false;
    bool dayFirst = posD < posM;
    day = static_cast<int>(numbers[dayFirst ? 0 : 1]);
    month = static_cast<int>(numbers[dayFirst ? 1 : 0]);
    year = cy;
  } else {
    // A single number is a day of the current month, whichever letters the format has.
    day = static_cast<int>(numbers[0]);
    month = cm;
    year = cy;
  }
  // Only a year typed with one or two digits is completed; "024" stays the year 24. With the
  // current year 2024 and a window of 50, the limit is 1974: 80 becomes 1980, while 24 becomes
  // 1924, lies below the limit and moves to 2024.
  if (count == 3 && year <= 99 && yearDigits <= 2) {
    int window = Settings.TwoDigitYearCenturyWindow;
    int l = cy - window;
    year += (l / 100) * 100;
    if (window > 0 && year < l) year += 100;
  }
  TDateTime date;
  // The encoder refuses a day or month that does not exist, such as 31 April. Value is written
  // only after that.
  if (year < 1 || year > 9999 || !TryEncodeDate(year, month, day, date)) return false;
  Value = date;
  return true;
}

bool ParseTime(std::string_view Text, TDateTime& Value, const TParseSettings& Settings) {
  const char timeSep = Settings.TimeSeparator;
  const char decimalSep = Settings.DecimalSeparator;
  size_t i = 0;
  while (i < Text.size() && Text[i] == ' ') ++i;
  if (i >= Text.size()) return false;
  // No element stands before a leading separator, so the text cannot be a time.
  if (Text[i] == timeSep || Text[i] == decimalSep) return false;

  // Hour, minute, second and millisecond in this order. Elements not given stay zero, so "12:30"
  // has zero seconds.
  int values[4] = {0, 0, 0, 0};
  int count = 0;  // elements filled
  // Set again by a separator, so two runs of digits need one between them: "12 30" fails although
  // blanks are otherwise skipped.
  bool canStartDigits = true;
  bool expectDigit = false;  // a separator or a leading marker waits for digits
  bool afterDigits = false;  // the last token was a run of digits
  bool usedDecimal = false;
  bool closed = false;  // a marker after digits ends the elements
  int marker = 0;       // 1 AM, 2 PM
  while (i < Text.size()) {
    char c = Text[i];
    if (c == ' ') {
      ++i;
      continue;
    }
    if (IsDigit(c)) {
      if (closed || !canStartDigits || count >= 4) return false;
      size_t start = i;
      while (i < Text.size() && IsDigit(Text[i])) ++i;
      std::string_view run = Text.substr(start, i - start);
      if (count == 3) {
        // Milliseconds: one to three digits read as a decimal fraction of a second.
        if (run.size() > 3) return false;
        int ms = 0;
        // Short runs are padded on the right, as behind a decimal point: "5" is 500 ms and "25" is
        // 250 ms.
        for (size_t k = 0; k < 3; ++k) ms = ms * 10 + (k < run.size() ? run[k] - '0' : 0);
        values[3] = ms;
      } else {
        // Leading zeros do not count against the two-digit limit, so "007" reads as 7 and "123"
        // fails.
        size_t lead = run.find_first_not_of('0');
        std::string_view significant = lead == std::string_view::npos ? "" : run.substr(lead);
        if (significant.size() > 2) return false;
        int v = 0;
        for (char d : significant) v = v * 10 + (d - '0');
        values[count] = v;
      }
      ++count;
      canStartDigits = false;
      expectDigit = false;
      afterDigits = true;
      continue;
    }
    if (c == timeSep) {
      // Needs digits directly before it and is refused once the seconds have been read, since only
      // the decimal separator can lead on from there.
      if (!afterDigits || closed || count > 2) return false;
      canStartDigits = true;
      expectDigit = true;
      afterDigits = false;
      ++i;
      continue;
    }
    if (c == decimalSep) {
      // A fraction is allowed only after hour, minute and second, so "12:30.5" fails.
      if (!afterDigits || closed || count != 3 || usedDecimal) return false;
      usedDecimal = true;
      canStartDigits = true;
      expectDigit = true;
      afterDigits = false;
      ++i;
      continue;
    }
    // A marker: up to the next blank, digit or separator.
    size_t start = i;
    while (i < Text.size() && Text[i] != ' ' && !IsDigit(Text[i]) && Text[i] != timeSep &&
           Text[i] != decimalSep)
      ++i;
    std::string_view word = Text.substr(start, i - start);
    // Only one marker may appear, and not between a separator and the digits it waits for.
    if (marker != 0 || expectDigit) return false;
    // The markers of the settings are tried first, but the English AM and PM are understood as
    // well.
    if (!Settings.TimeAMString.empty() && SameTextAscii(word, Settings.TimeAMString))
      marker = 1;
    else if (!Settings.TimePMString.empty() && SameTextAscii(word, Settings.TimePMString))
      marker = 2;
    else if (SameTextAscii(word, "AM"))
      marker = 1;
    else if (SameTextAscii(word, "PM"))
      marker = 2;
    else
      return false;
    afterDigits = false;
    if (count == 0) {
      expectDigit = true;  // a leading marker must be followed by the time
      canStartDigits = true;
    } else {
      // After a closing marker only blanks may follow; digits, separators and a second marker are
      // refused by the tests above.
      closed = true;
    }
  }
  // Refuses a text that ends in a separator, as "12:" does, or that holds a marker and no time.
  if (expectDigit || count == 0) return false;
  int hour = values[0], minute = values[1], second = values[2], msec = values[3];
  if (marker != 0) {
    // With a marker the hour is on the twelve-hour clock: 12 AM becomes 0, 12 PM stays 12 and 1 PM
    // becomes 13, while 0 and 13 are refused.
    if (hour < 1 || hour > 12) return false;
    if (marker == 2 && hour != 12) hour += 12;
    if (marker == 1 && hour == 12) hour = 0;
  }
  if (hour >= 24 || minute >= 60 || second >= 60 || msec >= 1000) return false;
  // The result is a fraction of a day: 06:00 is 21600000 of 86400000 ms, which is 0.25.
  Value = (hour * 3600000.0 + minute * 60000.0 + second * 1000.0 + msec) /
          static_cast<double>(MSecsPerDay);
  return true;
}

bool ParseDateTime(std::string_view Text, TDateTime& Value, const TParseSettings& Settings) {
  // The first time separator decides what the text is. Without one it is a date, so a bare "12" is
  // a day of the month and not an hour.
  size_t sepPos = Text.find(Settings.TimeSeparator);
  if (Settings.TimeSeparator == '\0' || sepPos == std::string_view::npos)
    return ParseDate(Text, Value, Settings);
  // The last blank before the separator divides date and time. In "07.03.2024 12:30 PM" the blank
  // before PM lies behind the separator and stays in the time part. With no such blank the whole
  // text is a time.
  size_t blank = Text.rfind(' ', sepPos);
  if (blank == std::string_view::npos) return ParseTime(Text, Value, Settings);
  TDateTime date, time;
  if (!ParseDate(Text.substr(0, blank), date, Settings) ||
      !ParseTime(Text.substr(blank + 1), time, Settings))
    return false;
  Value = ComposeDateTime(date, time);
  return true;
}

}  // namespace

bool ParseDateText(std::string_view Text, TDateTime& Value, const TFormatSettings& Settings) {
  // This and the next two functions take views of Settings just for the length of the call.
  return ParseDate(Text, Value, ParseSettingsOf(Settings));
}

bool ParseTimeText(std::string_view Text, TDateTime& Value, const TFormatSettings& Settings) {
  return ParseTime(Text, Value, ParseSettingsOf(Settings));
}

bool ParseDateTimeText(std::string_view Text, TDateTime& Value, const TFormatSettings& Settings) {
  return ParseDateTime(Text, Value, ParseSettingsOf(Settings));
}

std::string TruncateDateTimeFormat(std::string_view Format, int32_t MaxLength) {
  const int64_t length = static_cast<int64_t>(Format.size());
  // A format that already fits is returned as it stands, blanks included.
  if (MaxLength >= length) return std::string(Format);
  std::string_view f = Format;
  auto endsWith = [&f](std::string_view suffix) {
    return f.size() >= suffix.size() && f.substr(f.size() - suffix.size()) == suffix;
  };
  // Only one trailing element is removed, so the result can still exceed MaxLength; the writer
  // then meets the longer text. The comparison is case-sensitive, and a format that is nothing but
  // the marker is kept.
  if (length > 5 && endsWith("AM/PM")) {
    f.remove_suffix(5);
  } else if (length > 4 && endsWith("AMPM")) {
    f.remove_suffix(4);
  } else if (length > 3 && endsWith("A/P")) {
    f.remove_suffix(3);
  } else {
    // Takes off just as many z as needed: "hh:nn:ss.zzz" becomes "hh:nn:ss.z" for 10. For 8 all
    // three go, and the point left at the end is removed next, giving "hh:nn:ss".
    while (!f.empty() && f.back() == 'z' && MaxLength < static_cast<int64_t>(f.size()))
      f.remove_suffix(1);
    if (!f.empty() && f.back() == '.') f.remove_suffix(1);
  }
  // Removing a marker can leave the blank that stood before it, as in "hh:nn AM/PM".
  return std::string(TrimBlanks(f));
}

TConvertStatus SQLTimeStampOffsetToText(const TSQLTimeStamp& Value, int32_t FractionDigits,
                                        std::string& Text, std::string_view Format,
                                        const TFormatSettings& Settings) {
  std::string text;
  try {
    // Works on a local string, so Text gets either the finished text or, after a formatting error,
    // the empty one.
    text = SQLTimeStampToStr(Format, Value, Settings);
  } catch (const EConvertError&) {
    // A month name of a month outside 1..12, or a weekday name of a record without a valid date
    // (the empty record included).
    Text.clear();
    return csInvalidSQLTimeStampValue;
  }
  if (Value.Hour == 0 && Value.Minute == 0 && Value.Second == 0 && Value.Fractions == 0) {
    text += ' ';
    text += FormatDateTimeValue(Settings.LongTimeFormat, 0.0, Settings);
  }
  if (FractionDigits > 0) {
    // Fractions counts microseconds, so it needs six digits before it is cut: 1500 is "001500" and
    // gives ".001" with three digits. The rest is cut off, not rounded, and a request for more
    // than six digits still yields six.
    std::string digits = std::to_string(Value.Fractions);
    if (digits.size() < 6) digits.insert(0, 6 - digits.size(), '0');
    text += '.';
    text += digits.substr(0, std::min<size_t>(digits.size(), static_cast<size_t>(FractionDigits)));
  }
  Text = std::move(text);
  return csSuccess;
}

namespace {

// The settings a parse with a Format uses: a copy of the subsystem's own settings with the short
// date format, the date separator and the decimal separator taken from the Format.
TParseSettings FormatParseSettings(std::string_view format, bool dateFromFormat,
                                   bool firstWordOnly) {
  TParseSettings s = ParseSettingsOf(InternalFormatSettings());
  if (dateFromFormat) {
    std::string_view date = format;
    // With a format such as "yyyy-mm-dd hh:nn", only the part before the blank may set the field
    // order, so letters of the time part cannot take part in it.
    if (firstWordOnly) {
      size_t blank = format.find(' ');
      if (blank != std::string_view::npos) date = format.substr(0, blank);
    }
    s.ShortDateFormat = date;
  }
  // One '-' anywhere in the Format chooses '-', otherwise the text must use points. A Format
  // written with another separator therefore still expects points in the text.
  s.DateSeparator = format.find('-') != std::string_view::npos ? '-' : '.';
  s.DecimalSeparator = '.';
  return s;
}

}  // namespace

bool TryTextToDate(std::string_view Text, std::string_view Format, TDateTime& Value) {
  // A time behind the date is accepted here as well. TextToDayNumber is what reports it as lost.
  std::string_view t = TrimBlanks(Text);
  if (Format.empty()) return ParseDateTimeText(t, Value, DefaultFormatSettings());
  return ParseDateTime(t, Value, FormatParseSettings(Format, true, false));
}

bool TryTextToTime(std::string_view Text, std::string_view Format, TDateTime& Value) {
  std::string_view t = TrimBlanks(Text);
  if (Format.empty()) return ParseDateTimeText(t, Value, DefaultFormatSettings());
  // A date in the text is read by the Format's date part when it has one, else by the
  // subsystem's own date format and separator.
  std::string_view datePart = Format.substr(0, std::min(Format.find(' '), Format.size()));
  // Looks at the Format up to its first blank, or at all of it when there is none.
  bool namesDate = datePart.find_first_of("dDmMyY") != std::string_view::npos;
  if (namesDate) return ParseDateTime(t, Value, FormatParseSettings(Format, true, true));
  TParseSettings s = ParseSettingsOf(InternalFormatSettings());
  s.DecimalSeparator = '.';
  return ParseDateTime(t, Value, s);
}

bool TryTextToDateTime(std::string_view Text, std::string_view Format, TDateTime& Value) {
  std::string_view t = TrimBlanks(Text);
  if (Format.empty()) return ParseDateTimeText(t, Value, DefaultFormatSettings());
  return ParseDateTime(t, Value, FormatParseSettings(Format, true, true));
}

TConvertStatus TextToDayNumber(std::string_view Text, std::string_view Format, int32_t& Day,
                               bool IgnoreErrors) {
  TDateTime value;
  if (TryTextToDate(Text, Format, value)) {
    // Day is set even when a time part is lost. The status tells the caller, who decides whether
    // to store it.
    Day = DateTimeToDayTime(value).Date;
    return value != std::trunc(value) ? csDataTruncated : csSuccess;
  }
  // Without IgnoreErrors a failed reading leaves Day alone; with it Day becomes 1899-12-30, and
  // the error is still returned.
  if (IgnoreErrors) Day = DateDelta;
  return csInvalidDateTimeValue;
}

TConvertStatus TextToTimeOfDay(std::string_view Text, std::string_view Format,
                               int32_t& Milliseconds, bool IgnoreErrors) {
  TDateTime value;
  if (TryTextToTime(Text, Format, value)) {
    // A date in the text is dropped without a status, unlike the lost time in TextToDayNumber.
    Milliseconds = DateTimeToDayTime(value).Time;
    return csSuccess;
  }
  if (IgnoreErrors) Milliseconds = 0;
  return csInvalidDateTimeValue;
}

namespace {

// The fraction of a second at the end of "<date> <time><DecimalSep><digits>", as microseconds
// (right-padded to six digits, cut after six), and the text before the separator. Without a
// fraction Rest is the whole text and Fraction 0. False when the fraction is not all digits.
bool SplitFraction(std::string_view Text, const TParseSettings& Settings, std::string_view& Rest,
                   int32_t& Fraction) {
  Rest = Text;
  Fraction = 0;
  // Searches from the end, so the first separator met belongs to the last element. For "2024-03-07
  // 12:30:15.25", Rest ends after 15 and Fraction is 250000.
  for (size_t i = Text.size(); i-- > 0;) {
    char c = Text[i];
    // Reaching a blank or a time separator first means that the last element has no fraction,
    // which is not an error.
    if (c == ' ' || c == Settings.TimeSeparator) return true;
    if (c == Settings.DecimalSeparator) {
      // Only behind a blank: a date written with the separator, or a time alone, has none.
      if (Text.substr(0, i).find(' ') == std::string_view::npos) return true;
      std::string_view digits = Text.substr(i + 1);
      for (char d : digits)
        if (!IsDigit(d)) return false;
      int32_t value = 0;
      // The loop runs six times, so short fractions gain zeros on the right and a seventh digit is
      // cut off: "1234567" gives 123456.
      for (size_t k = 0; k < 6; ++k) value = value * 10 + (k < digits.size() ? digits[k] - '0' : 0);
      Rest = Text.substr(0, i);
      Fraction = value;
      return true;
    }
  }
  return true;
}

}  // namespace

bool SplitSecondFraction(std::string_view Text, const TFormatSettings& Settings,
                         std::string& DateTimeText, int32_t& Fraction) {
  std::string_view rest;
  bool ok = SplitFraction(Text, ParseSettingsOf(Settings), rest, Fraction);
  // When the fraction holds something other than digits, the caller gets the whole text back with
  // Fraction 0.
  DateTimeText = std::string(ok ? rest : Text);
  return ok;
}

TConvertStatus ValidateSQLTimeStamp(TSQLTimeStamp& Value) {
  const TSQLTimeStamp& v = Value;
  // A record may lack a date, with all three fields zero, and is then a time alone. A partly zero
  // date is checked as a date and fails.
  bool dateZero = v.Year == 0 && v.Month == 0 && v.Day == 0;
  bool timeZero = v.Hour == 0 && v.Minute == 0 && v.Second == 0;
  bool valid = true;
  // The tests run from left to right, so DaysInMonth is called only with a month and year already
  // known to be in range.
  if (!dateZero)
    valid = v.Year >= 1 && v.Year <= 9999 && v.Month >= 1 && v.Month <= 12 && v.Day >= 1 &&
            v.Day <= DaysInMonth(v.Year, v.Month);
  if (valid && !timeZero) valid = v.Hour <= 23 && v.Minute <= 59 && v.Second <= 59;
  if (valid) valid = v.Fractions < 1000000;
  if (valid) return csSuccess;
  // Overwrites the caller's record with the one for 1899-12-30. Callers that still need the
  // original fields must pass a copy.
  Value = travo::DateTimeToSQLTimeStamp(0.0);
  return csInvalidSQLTimeStampValue;
}

namespace {

// Timestamp text under the given settings: the Format road splits off the fraction and parses
// under settings prepared from the Format; without a Format the text is parsed under `plain`.
bool ParseSQLTimeStamp(std::string_view text, std::string_view format, const TFormatSettings& plain,
                       TSQLTimeStamp& value) {
  std::string_view t = TrimBlanks(text);
  if (t.empty()) return false;
  // These views reach into plain or format, both of which last until this function returns.
  const TParseSettings settings =
      format.empty() ? ParseSettingsOf(plain) : FormatParseSettings(format, true, true);
  std::string_view dateTimeText;
  int32_t fraction = 0;
  // The fraction is taken off first, because the time parser accepts no more than three digits
  // behind the seconds.
  if (!SplitFraction(t, settings, dateTimeText, fraction)) return false;
  TDateTime dt;
  if (!ParseDateTime(dateTimeText, dt, settings)) return false;
  TSQLTimeStamp ts = travo::DateTimeToSQLTimeStamp(dt);
  // Restores the microseconds that were split off. When there were none, the record keeps what the
  // time parser read, for instance the milliseconds of a time standing alone, which SplitFraction
  // leaves in place.
  if (fraction != 0) ts.Fractions = static_cast<uint32_t>(fraction);
  value = ts;
  return true;
}

}  // namespace

bool TextToSQLTimeStamp(std::string_view Text, std::string_view Format, TSQLTimeStamp& Value) {
  return ParseSQLTimeStamp(Text, Format, DefaultFormatSettings(), Value);
}

TConvertStatus TextToGuidChars(std::string_view Text, int32_t& SourceLength, void* Dest,
                               int32_t& DestLength, bool IgnoreErrors) {
  std::string text(TrimBlanks(Text));
  // Missing braces are added one by one, so a GUID may come with both, one or none. An empty or
  // one-character text is left alone and fails the length test.
  if (text.size() > 1) {
    if (text.front() != '{') text.insert(text.begin(), '{');
    if (text.back() != '}') text.push_back('}');
  }
  auto isHex = [](char c) {
    return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  };
  // 38 characters are 32 hexadecimal digits, four dashes and two braces. Groups of 8, 4, 4, 4 and
  // 12 digits put the dashes at 9, 14, 19 and 24.
  bool valid = text.size() == 38 && text[0] == '{' && text[37] == '}';
  for (size_t i = 1; valid && i < 37; ++i) {
    bool dash = i == 9 || i == 14 || i == 19 || i == 24;
    valid = dash ? text[i] == '-' : isHex(text[i]);
  }
  TConvertStatus status = csSuccess;
  if (!valid) {
    if (!IgnoreErrors) return csInvalidGUIDValue;
    // The substitute has the same length as a real one, so the writer below needs no special case.
    text = "{00000000-0000-0000-0000-000000000000}";
    status = csInvalidGUIDValue;
  }
  SourceLength = 38;
  DestLength = 38;
  TConvertStatus written =
      CopyAnsiChars(text.data(), 0, SourceLength, Dest, 0, DestLength, IgnoreErrors);
  // The bad GUID outranks whatever the writer reports about its substitute.
  return status != csSuccess ? status : written;
}

// ---------------------------------------------------------------------------------------------
// Writers shared by the converters

namespace {

// The Ext kinds place their data in the string heap, and the two Text kinds go to a blob object
// held by the cell.
enum TTextDest : uint8_t { tdVarChar, tdExtVarChar, tdWVarChar, tdExtWVarChar, tdText, tdWText };
enum TByteDest : uint8_t { bdBytes, bdVarBytes, bdExtBytes, bdExtVarBytes, bdBlob };
// Tells WriteMemo how to treat the blob's Unicode flag: leave it, or require the narrow or the
// wide setting.
enum TFormRule : uint8_t { frNone, frAnsi, frWide };

bool IsWideDest(TTextDest d) {
  return d == tdWVarChar || d == tdExtWVarChar || d == tdWText;
}

// A NUL-filled stand-in for a heap cell that holds no buffer.
constexpr char kEmptyText[4] = {0, 0, 0, 0};

TConvertStatus CallStringWriter(TConvertInfo& info, TTextDest d, const void* data,
                                int32_t sourceOffset) {
  // The source offset is a separate argument because a text built by a converter starts at 0,
  // whatever offset the record names for the original source.
  const bool ignore = info.IgnoreConvertErrors;
  switch (d) {
    case tdVarChar:
      return CopyAnsiChars(data, sourceOffset, info.SourceLength, info.Dest, info.DestOffset,
                           info.DestLength, ignore);
    case tdExtVarChar:
      return CopyAnsiCharsToHeap(info.StringHeap, data, sourceOffset, info.SourceLength, info.Dest,
                                 info.DestOffset, info.DestLength, ignore);
    case tdWVarChar:
      return CopyWideChars(data, sourceOffset, info.SourceLength, info.Dest, info.DestOffset,
                           info.DestLength, ignore);
    case tdExtWVarChar:
      return CopyWideCharsToHeap(info.StringHeap, data, sourceOffset, info.SourceLength, info.Dest,
                                 info.DestOffset, info.DestLength, ignore);
    default:
      // The two memo kinds must go through WriteMemo and do not belong here.
      TRAVO_ASSERT(false);
      return csInvalidDataMapping;
  }
}

// Count units (bytes, or UTF-16 units of unitSize 2) into the TBlob held at info.Dest, from
// info.SourceOffset on, at info.DestOffset; a DestLength above 0 limits the units written. The
// units must be aligned for their size.
TConvertStatus WriteMemo(TConvertInfo& info, const void* units, int32_t count, int unitSize,
                         TFormRule rule) {
  // An offset outside the text is moved to its nearest end, so the count that remains cannot
  // become negative.
  const int32_t sourceOffset = std::clamp(info.SourceOffset, 0, std::max(count, 0));
  const int32_t available = count - sourceOffset;
  info.SourceLength = available;
  // DestLength counts from the start of the blob, so the part before DestOffset is taken off. A
  // DestLength of 0 sets no limit.
  int32_t limit = info.DestLength;
  if (limit > 0) limit -= info.DestOffset;
  TConvertStatus status = csSuccess;
  int32_t n = available;
  const auto* from = static_cast<const uint8_t*>(units) + int64_t{sourceOffset} * unitSize;
  if (limit > 0 && limit < available) {
    status = csStringTruncated;
    // Without IgnoreConvertErrors a text that is too long stops here, before the blob is touched,
    // and DestLength tells how many units there was room for.
    if (!info.IgnoreConvertErrors) {
      info.DestLength = limit;
      return status;
    }
    // Keep whole characters only.
    if (unitSize == 1)
      n = static_cast<int32_t>(UTF8CutLength(
          std::string_view(reinterpret_cast<const char*>(from), static_cast<size_t>(available)),
          static_cast<size_t>(limit)));
    else
      n = static_cast<int32_t>(
          UTF16CutLength(std::u16string_view(reinterpret_cast<const char16_t*>(from),
                                             static_cast<size_t>(available)),
                         static_cast<size_t>(limit)));
  }
  // The cell holds a pointer to a blob that must already exist; this function fills it but does
  // not create it.
  auto* blob = static_cast<TBlob*>(LoadCellPointer(info.Dest));
  TRAVO_ASSERT(blob != nullptr);
  // The flag can be chosen only while the blob is empty. Later pieces must match it, or one blob
  // would mix narrow and wide text.
  if (rule != frNone) {
    const bool wide = rule == frWide;
    if (blob->GetSize() == 0)
      blob->SetIsUnicode(wide);
    else
      TRAVO_ASSERT(blob->IsUnicode() == wide);
  }
  const int32_t destOffset = std::max(info.DestOffset, 0);
  blob->EnableCache();
  // A write at offset 0 replaces the content. A later offset keeps what is there, so a long text
  // can be written in pieces.
  if (destOffset == 0) blob->Clear();
  // The blob works in bytes, so units are scaled: offset 3 in wide text is byte 6.
  if (n > 0)
    blob->Write(static_cast<uint32_t>(destOffset) * static_cast<uint32_t>(unitSize),
                static_cast<uint32_t>(n) * static_cast<uint32_t>(unitSize), from);
  // Reports the end of the written text in units from the start of the blob, not just the length
  // of this piece.
  info.DestLength = std::max(n, 0) + destOffset;
  return status;
}

// A UTF-8 text into any of the four string kinds or the two memo kinds.
TConvertStatus WriteTextTo(TConvertInfo& info, const std::string& text, TTextDest d) {
  if (d == tdText)
    return WriteMemo(info, text.data(), static_cast<int32_t>(text.size()), 1, frAnsi);
  if (IsWideDest(d)) {
    // Converted before anything is counted, since lengths and limits of wide kinds are in UTF-16
    // units and not in UTF-8 bytes.
    std::u16string wide = UTF8ToUTF16(text);
    if (d == tdWText)
      return WriteMemo(info, wide.data(), static_cast<int32_t>(wide.size()), 2, frWide);
    info.SourceLength = static_cast<int32_t>(wide.size());
    return CallStringWriter(info, d, wide.data(), 0);
  }
  // SourceLength described the original source cell and has to be replaced by the length of the
  // text built here, which the writer copies.
  info.SourceLength = static_cast<int32_t>(text.size());
  return CallStringWriter(info, d, text.data(), 0);
}

// The text of a date, time or timestamp value: `failure` is csSuccess for a value that has a text.
// A failed value writes nothing, or the empty text with IgnoreConvertErrors; a string kind that is
// too short reports csValueOverflow, a memo csStringTruncated.
TConvertStatus WriteValueText(TConvertInfo& info, TConvertStatus failure, const std::string& text,
                              TTextDest d) {
  if (failure != csSuccess) {
    if (!info.IgnoreConvertErrors) return failure;
    // The status of this write is dropped on purpose, so that the caller learns of the bad value
    // itself.
    WriteTextTo(info, std::string(), d);
    return failure;
  }
  TConvertStatus status = WriteTextTo(info, text, d);
  if (status == csStringTruncated && d != tdText && d != tdWText) return csValueOverflow;
  return status;
}

// The n bytes of a value's external form into a byte kind or a blob.
TConvertStatus WriteValueBytes(TConvertInfo& info, const void* bytes, int32_t n, TByteDest d) {
  info.SourceLength = n;
  const bool ignore = info.IgnoreConvertErrors;
  switch (d) {
    case bdBytes:
    case bdVarBytes: {
      int32_t room = std::max(info.DestLength, 0);
      // The length in front of the bytes has 16 bits, so no more than 65535 can be described.
      if (d == bdVarBytes) room = std::min(room, 65535);
      int32_t count = n;
      TConvertStatus status = csSuccess;
      if (n > room) {
        status = csBinaryTruncated;
        // Leaves both the cell and DestLength as they were.
        if (!ignore) return status;
        count = room;
      }
      if (d == bdBytes) {
        std::memcpy(info.Dest, bytes, static_cast<size_t>(count));
      } else {
        // The count is stored low byte first with the bytes behind it: an 8-byte value gives 08 00
        // and then its bytes. DestLength reports 8, without the prefix.
        StoreLE16(info.Dest, static_cast<uint16_t>(count));
        std::memcpy(static_cast<uint8_t*>(info.Dest) + 2, bytes, static_cast<size_t>(count));
      }
      info.DestLength = count;
      return status;
    }
    case bdExtBytes:
      return CopyBytesToHeap(info.StringHeap, bytes, 0, info.SourceLength, info.Dest, 0,
                             info.DestLength, ignore);
    case bdExtVarBytes:
      return CopyVarBytesToHeap(info.StringHeap, bytes, 0, info.SourceLength, info.Dest, 0,
                                info.DestLength, ignore);
    case bdBlob:
      return CopyBytesToBlob(bytes, 0, info.SourceLength, info.Dest, 0, info.DestLength, ignore);
  }
  return csInvalidDataMapping;
}

void StoreVariant(TConvertInfo& info, Variant value) {
  // The cell points to an object that must already exist. Only its value is replaced; the object
  // and the pointer stay.
  auto* object = static_cast<TVariantObject*>(LoadCellPointer(info.Dest));
  TRAVO_ASSERT(object != nullptr);
  object->Value = std::move(value);
}

// ---------------------------------------------------------------------------------------------
// Date, Time and DateTime sources

enum TDateSourceKind : uint8_t { dsDate, dsTime, dsDateTime };

struct TDateSource {
  TDayTime Pair;  // with the substitutes applied when not Valid
  bool Valid = true;
};

TDateSource ReadDateSource(TDateSourceKind kind, const void* source) {
  // Fills a pair that can be used even when Valid is false, so callers that ignore errors can
  // store it directly. The braces below list Time first and Date second.
  TDateSource r;
  switch (kind) {
    case dsDate: {
      int32_t v = LoadInt32(source);
      r.Pair = {0, v};
      // Day 1 is the first that counts; 0 and negative numbers are invalid and become 1899-12-30.
      r.Valid = v > 0 && v <= MaxDayNumber;
      if (!r.Valid) r.Pair.Date = DateDelta;
      break;
    }
    case dsTime: {
      int32_t v = LoadInt32(source);
      r.Pair = {v, DateDelta};
      // Only a negative time is refused here; there is no upper test.
      r.Valid = v >= 0;
      if (!r.Valid) r.Pair.Time = 0;
      break;
    }
    case dsDateTime: {
      double v = LoadDouble(source);
      // NaN, infinity and huge values must be caught before the cast to a 64-bit integer, which
      // would be undefined for them.
      if (!std::isfinite(v) || std::fabs(v) > 9.0e17) {
        r.Pair = {0, DateDelta};
        r.Valid = false;
        break;
      }
      r.Pair = MillisecondsToDayTime(static_cast<int64_t>(v));
      // Day 0 passes here, as a time without a date. Callers that need a real moment go through
      // SourceValue, which refuses it.
      r.Valid = r.Pair.Date >= 0 && r.Pair.Date <= MaxDayNumber && r.Pair.Time >= 0;
      // Each part is replaced on its own, so a bad day keeps its usable time.
      if (r.Pair.Date < 0 || r.Pair.Date > MaxDayNumber) r.Pair.Date = DateDelta;
      if (r.Pair.Time < 0) r.Pair.Time = 0;
      break;
    }
  }
  return r;
}

// The date-time value of a source. A pair without a day (a DateTime below one day) names no
// moment: it is invalid here and takes 1899-12-30 as its substitute day.
TDateTime SourceValue(TDateSource& source) {
  // May clear Valid, so callers run this before they look at that flag. After the substitution the
  // day is at least 1 and the time not negative, so the conversion below succeeds.
  if (source.Pair.Date < 1) {
    source.Valid = false;
    source.Pair.Date = DateDelta;
  }
  TDateTime value = 0;
  TryDayTimeToDateTime(source.Pair, value);
  return value;
}

// The local offset for a local date-time value; a time of day alone takes today's.
int32_t LocalOffsetFor(TDateSourceKind kind, TDateTime value) {
  return kind == dsTime ? GetLocalTimeZoneOffset() : LocalTimeOffsetMinutesAt(value);
}

TSQLTimeStampOffset WithZone(const TSQLTimeStamp& ts, int16_t hour, int16_t minute) {
  TSQLTimeStampOffset r;
  r.Year = ts.Year;
  r.Month = ts.Month;
  r.Day = ts.Day;
  r.Hour = ts.Hour;
  r.Minute = ts.Minute;
  r.Second = ts.Second;
  r.Fractions = ts.Fractions;
  r.TimeZoneHour = hour;
  r.TimeZoneMinute = minute;
  return r;
}

TSQLTimeStampOffset WithOffset(const TSQLTimeStamp& ts, int32_t minutes) {
  // Attaches the offset without moving the clock fields, which must already be in that zone.
  TSQLTimeStampOffset r = WithZone(ts, 0, 0);
  SetSQLTimeStampOffsetMinutes(r, minutes);
  return r;
}

TSQLTimeStamp LoadTimeStamp(const void* source) {
  TSQLTimeStamp ts;
  std::memcpy(&ts, source, sizeof ts);
  return ts;
}

TSQLTimeStampOffset LoadTimeStampOffset(const void* source) {
  TSQLTimeStampOffset ts;
  std::memcpy(&ts, source, sizeof ts);
  return ts;
}

TSQLTimeStamp FieldsOf(const TSQLTimeStampOffset& ts) {
  TSQLTimeStamp r;
  r.Year = ts.Year;
  r.Month = ts.Month;
  r.Day = ts.Day;
  r.Hour = ts.Hour;
  r.Minute = ts.Minute;
  r.Second = ts.Second;
  r.Fractions = ts.Fractions;
  return r;
}

TConvertStatus DateSourceToDateKind(TConvertInfo& info, TDateSourceKind kind,
                                    TDateSourceKind dest) {
  TDateSource s = ReadDateSource(kind, info.Source);
  TConvertStatus status = s.Valid ? csSuccess : csInvalidDateTimeValue;
  if (status == csSuccess) {
    // Storing just one half of the pair loses the other, and that is reported. Day 0 and
    // 1899-12-30 both stand for no date, so cutting a DateTime on either down to a time loses
    // nothing.
    if (dest == dsDate && s.Pair.Time != 0) status = csDataTruncated;
    if (dest == dsTime && s.Pair.Date != 0 && s.Pair.Date != DateDelta) status = csDataTruncated;
  }
  // A lost part counts like an error: without IgnoreConvertErrors the destination keeps its old
  // content.
  if (status != csSuccess && !info.IgnoreConvertErrors) return status;
  switch (dest) {
    case dsDate:
      StoreInt32(info.Dest, s.Pair.Date);
      break;
    case dsTime:
      StoreInt32(info.Dest, s.Pair.Time);
      break;
    case dsDateTime:
      // A DateTime is stored as a double holding the milliseconds from day 0. A time alone is
      // therefore counted on top of 1899-12-30.
      StoreDouble(info.Dest, static_cast<double>(DayTimeToMilliseconds(s.Pair)));
      break;
  }
  return status;
}

TConvertStatus DateSourceToTimeStamp(TConvertInfo& info, TDateSourceKind kind, bool withOffset) {
  TDateSource s = ReadDateSource(kind, info.Source);
  TDateTime value = SourceValue(s);
  if (!s.Valid && !info.IgnoreConvertErrors) return csInvalidDateTimeValue;
  TSQLTimeStamp ts = travo::DateTimeToSQLTimeStamp(value);
  if (withOffset) {
    // The source is taken as local time, so it gets the local offset of its own moment and its
    // clock fields stay as they are.
    TSQLTimeStampOffset r = WithOffset(ts, LocalOffsetFor(kind, value));
    std::memcpy(info.Dest, &r, sizeof r);
  } else {
    std::memcpy(info.Dest, &ts, sizeof ts);
  }
  return s.Valid ? csSuccess : csInvalidDateTimeValue;
}

TConvertStatus DateSourceToText(TConvertInfo& info, TDateSourceKind kind, TTextDest d) {
  // A limit shortens the format; a memo without a limit keeps it whole.
  std::string format =
      info.DestLength > 0 ? TruncateDateTimeFormat(info.Format, info.DestLength) : info.Format;
  // An invalid source skips the formatting, and its empty text is passed on with the error for the
  // writer to handle.
  TDateSource s = ReadDateSource(kind, info.Source);
  TDateTime value = SourceValue(s);
  std::string text;
  if (s.Valid) {
    // The default forms: the long time for a time; else "c", the short date with the long time
    // when hour, minute or second is not 0.
    if (format.empty()) format = kind == dsTime ? "tt" : "c";
    text = FormatDateTimeValue(format, value, DefaultFormatSettings());
  }
  return WriteValueText(info, s.Valid ? csSuccess : csInvalidDateTimeValue, text, d);
}

TConvertStatus DateSourceToBytes(TConvertInfo& info, TDateSourceKind kind, TByteDest d) {
  // Copies the stored form as it is, 8 bytes for a DateTime and 4 for a date or time, without
  // testing whether the value is valid.
  return WriteValueBytes(info, info.Source, kind == dsDateTime ? 8 : 4, d);
}

TConvertStatus DateSourceToVariant(TConvertInfo& info, TDateSourceKind kind) {
  TDateSource s = ReadDateSource(kind, info.Source);
  TDateTime value = SourceValue(s);
  if (!s.Valid && !info.IgnoreConvertErrors) return csInvalidDateTimeValue;
  // With errors ignored this stores the substitute date, and the status below still reports it.
  StoreVariant(info, Variant::FromDate(value));
  return s.Valid ? csSuccess : csInvalidDateTimeValue;
}

// ---------------------------------------------------------------------------------------------
// Timestamp sources

// The day and milliseconds of a valid record; a record without a date is a time on 1899-12-30.
TDayTime RecordToDayTime(const TSQLTimeStamp& ts) {
  TDayTime r;
  r.Date = DateDelta;
  if (ts.Year != 0 || ts.Month != 0 || ts.Day != 0) {
    // The encoded date counts days from 1899-12-30, so adding DateDelta gives the day number. The
    // record must have been validated, as the encoder's answer is not looked at.
    TDateTime d = 0;
    TryEncodeDate(ts.Year, ts.Month, ts.Day, d);
    r.Date = static_cast<int32_t>(d) + DateDelta;
  }
  // Microseconds below a full millisecond are cut here, which is why MoveRecordToLocal puts the
  // Fractions back afterwards.
  r.Time = static_cast<int32_t>(ts.Hour * 3600000 + ts.Minute * 60000 + ts.Second * 1000 +
                                static_cast<int32_t>(ts.Fractions / 1000));
  return r;
}

int64_t FloorDiv(int64_t a, int64_t b) {
  // C++ division cuts toward zero, which would put moments before 1970 in the wrong second. -1500
  // / 1000 gives -1 with a remainder, so the result becomes -2.
  int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// A valid record with the given offset moved to local time (the local offset in force at that
// moment), its Fractions kept. The empty record stays as it is. False when the moved date leaves
// the calendar.
bool MoveRecordToLocal(const TSQLTimeStamp& fields, int32_t offset, TSQLTimeStamp& local) {
  if (SQLTimeStampIsEmpty(fields)) {
    local = fields;
    return true;
  }
  // Taking the record's own offset off gives UTC: 12:00 at +120 minutes is 10:00. If the local
  // offset then is 60 minutes, the result is 11:00.
  int64_t utcMs = DayTimeToMilliseconds(RecordToDayTime(fields)) - int64_t{offset} * 60000;
  constexpr int64_t unixEpochMs = int64_t{DateDelta + 25569} * MSecsPerDay;
  // The local offset is looked up by UTC seconds since 1970, so it is the one in force at that
  // very moment, daylight saving included.
  int64_t unixSeconds = FloorDiv(utcMs - unixEpochMs, 1000);
  int64_t localMs = utcMs + int64_t{LocalTimeOffsetMinutes(unixSeconds)} * 60000;
  TDayTime pair = MillisecondsToDayTime(localMs);
  TDateTime value;
  // Near either end of the calendar the shift can leave it. The output record is then untouched,
  // and the caller chooses the substitute.
  if (pair.Date < 1 || pair.Date > MaxDayNumber || !TryDayTimeToDateTime(pair, value)) return false;
  local = travo::DateTimeToSQLTimeStamp(value);
  // Offsets are whole minutes, so the fraction of the second does not change and the full
  // microseconds can be taken from the source.
  local.Fractions = fields.Fractions;
  return true;
}

bool ZoneMinuteValid(const TSQLTimeStampOffset& ts) {
  if (ts.TimeZoneMinute >= 0 && ts.TimeZoneMinute <= 59) return true;
  // 1..59 minutes east of UTC carry their sign in the minutes.
  return ts.TimeZoneHour == 0 && ts.TimeZoneMinute >= -59 && ts.TimeZoneMinute < 0;
}

TConvertStatus RecordToDateKind(TConvertInfo& info, const TSQLTimeStamp& record,
                                TConvertStatus status, TDateSourceKind dest) {
  // After a failed check the record is not read; the substitute is 1899-12-30 at midnight. The
  // loss tests below run only for a good record, so they cannot hide the first error.
  TDayTime pair = status == csSuccess ? RecordToDayTime(record) : TDayTime{0, DateDelta};
  if (status == csSuccess) {
    if (dest == dsDate && pair.Time != 0) status = csDataTruncated;
    if (dest == dsTime && pair.Date != 0 && pair.Date != DateDelta) status = csDataTruncated;
  }
  if (status != csSuccess && !info.IgnoreConvertErrors) return status;
  switch (dest) {
    case dsDate:
      StoreInt32(info.Dest, pair.Date);
      break;
    case dsTime:
      StoreInt32(info.Dest, pair.Time);
      break;
    case dsDateTime:
      StoreDouble(info.Dest, static_cast<double>(DayTimeToMilliseconds(pair)));
      break;
  }
  return status;
}

TConvertStatus TimeStampToDateKind(TConvertInfo& info, TDateSourceKind dest) {
  TSQLTimeStamp record = LoadTimeStamp(info.Source);
  // Works on the loaded copy, because a failed check overwrites the record and the source cell
  // must stay as it is.
  TConvertStatus status = ValidateSQLTimeStamp(record);
  return RecordToDateKind(info, record, status, dest);
}

TConvertStatus TimeStampOffsetToDateKind(TConvertInfo& info, TDateSourceKind dest) {
  TSQLTimeStampOffset source = LoadTimeStampOffset(info.Source);
  TSQLTimeStamp fields = FieldsOf(source);
  TConvertStatus status = ValidateSQLTimeStamp(fields);
  TSQLTimeStamp local = fields;
  // Moving to local time can change the day as well as the hour, so it comes before the record is
  // split. It runs only on valid fields.
  if (status == csSuccess && !MoveRecordToLocal(fields, SQLTimeStampOffsetMinutes(source), local)) {
    status = csInvalidSQLTimeStampValue;
  }
  return RecordToDateKind(info, local, status, dest);
}

TConvertStatus TimeStampTextTo(TConvertInfo& info, const TSQLTimeStamp& fields,
                               const TSQLTimeStampOffset* zone, const TFormatSettings& settings,
                               TTextDest d) {
  std::string format =
      info.DestLength > 0 ? TruncateDateTimeFormat(info.Format, info.DestLength) : info.Format;
  std::string text;
  // A record outside the calendar or the clock (month 13, hour 25, a million microseconds or
  // more, a zone minute past 59) has no text: it fails rather than printing a wrong value.
  TSQLTimeStamp check = fields;
  TConvertStatus status = ValidateSQLTimeStamp(check);
  if (status == csSuccess && zone != nullptr &&
      (!ZoneMinuteValid(*zone) || zone->TimeZoneHour < -23 || zone->TimeZoneHour > 23))
    status = csInvalidSQLTimeStampValue;
  if (status == csSuccess)
    status = SQLTimeStampOffsetToText(fields, info.SourceScale, text, format, settings);
  // The sign is taken off first, so that hours and minutes are both printed positive: -90 minutes
  // gives " -01:30". SplitZoneSuffix reads this same form back.
  if (status == csSuccess && zone != nullptr) {
    int32_t minutes = SQLTimeStampOffsetMinutes(*zone);
    int32_t magnitude = minutes < 0 ? -minutes : minutes;
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, " %c%02d:%02d", minutes < 0 ? '-' : '+',
                  magnitude / 60 % 100, magnitude % 60);
    text += suffix;
  }
  return WriteValueText(info, status, text, d);
}

TConvertStatus TimeStampSourceToText(TConvertInfo& info, TTextDest d) {
  TSQLTimeStamp ts = LoadTimeStamp(info.Source);
  // A plain timestamp may bring its own settings in the record; the form with an offset below uses
  // the defaults.
  const TFormatSettings& settings =
      info.FormatSettings ? *info.FormatSettings : DefaultFormatSettings();
  return TimeStampTextTo(info, ts, nullptr, settings, d);
}

TConvertStatus TimeStampOffsetSourceToText(TConvertInfo& info, TTextDest d) {
  TSQLTimeStampOffset ts = LoadTimeStampOffset(info.Source);
  return TimeStampTextTo(info, FieldsOf(ts), &ts, DefaultFormatSettings(), d);
}

// ---------------------------------------------------------------------------------------------
// Text sources

// Where a text source's units are: in place, or in the heap buffer the cell holds.
template <bool Ext>
const void* TextAddress(const TConvertInfo& info) {
  // A heap cell without a buffer is null and is replaced by a NUL-filled constant, so looking for
  // the terminator finds an empty text.
  const void* p = Ext ? LoadCellPointer(info.Source) : info.Source;
  return p != nullptr ? p : kEmptyText;
}

// The unit count of a source: SourceLength, or up to the first NUL when it is negative.
template <bool Wide>
int32_t SourceUnits(const TConvertInfo& info, const void* p) {
  // The count is in units of the source, so a wide text of three characters has length 3 and not
  // 6.
  if (info.SourceLength >= 0) return info.SourceLength;
  return Wide ? StrLen16(p) : StrLen8(p);
}

// The source text as UTF-8.
template <bool Wide, bool Ext>
std::string SourceUTF8(const TConvertInfo& info) {
  const void* p = TextAddress<Ext>(info);
  int32_t n = SourceUnits<Wide>(info, p);
  if (Wide) return UTF16ToUTF8(LoadUTF16(p, n));
  return std::string(static_cast<const char*>(p), static_cast<size_t>(n));
}

// The source text as UTF-16.
template <bool Wide, bool Ext>
std::u16string SourceUTF16(const TConvertInfo& info) {
  const void* p = TextAddress<Ext>(info);
  int32_t n = SourceUnits<Wide>(info, p);
  if (Wide) return LoadUTF16(p, n);
  return UTF8ToUTF16(std::string_view(static_cast<const char*>(p), static_cast<size_t>(n)));
}

// Copies exactly as many bytes as T has, so callers must convert to the cell's type first. It
// serves float cells too.
template <class T>
void StoreInt(void* dest, T value) {
  std::memcpy(dest, &value, sizeof value);
}

// Integer text, else floating-point text cut toward zero, as a 64-bit value (int64_t, or uint64_t
// for UBigInt); beyond the type's range the nearer bound and csValueOutOfRange, NaN
// csInvalidIntegerValue and 0. Value is kept when the text is neither.
template <class W>
TConvertStatus ReadWholeText(std::string_view text, W& value) {
  // The integer reading comes first because a double cannot hold each 64-bit value exactly. "1e3"
  // or "12.7" fail there and are read as floating point, giving 1000 with success and 12 with
  // csFractionTruncated.
  if constexpr (std::is_signed_v<W>) {
    if (TryReadIntegerText(text, value)) return csSuccess;
  } else {
    if (TryReadUnsignedText(text, value)) return csSuccess;
  }
  double d;
  if (!TryReadFloatText(text, d)) return csInvalidIntegerValue;
  // 2^63 and 2^64, the first values past the largest of each type.
  constexpr double past = std::is_signed_v<W> ? 9223372036854775808.0 : 18446744073709551616.0;
  if (std::isnan(d)) {
    value = 0;
    return csInvalidIntegerValue;
  }
  // 2^63 itself is already too large, hence the equality. "9223372036854775808" fails as an
  // integer, reads here as 2^63 and yields the largest value with csValueOutOfRange. Without the
  // test the cast would be undefined.
  if (d >= past) {
    value = std::numeric_limits<W>::max();
    return csValueOutOfRange;
  }
  // The lower bound -2^63 can be stored, so only values below it are refused. For the unsigned
  // type each negative value is out of range, -0.5 included.
  if (d < (std::is_signed_v<W> ? -past : 0.0)) {
    value = std::numeric_limits<W>::min();
    return csValueOutOfRange;
  }
  value = static_cast<W>(d);
  return d != std::trunc(d) ? csFractionTruncated : csSuccess;
}

// Text to an integer kind: the 64-bit reading, then the range of T (the nearer bound with
// IgnoreConvertErrors).
template <class T>
TConvertStatus TextToIntegerValue(TConvertInfo& info, std::string_view text) {
  using W = std::conditional_t<std::is_same_v<T, uint64_t>, uint64_t, int64_t>;
  // Starts at zero because a text that is no number leaves it alone, and zero is then the
  // substitute.
  W v = 0;
  const TConvertStatus p = ReadWholeText(text, v);
  if (p != csSuccess && !info.IgnoreConvertErrors) return p;
  TConvertStatus r = csSuccess;
  // Narrower types are checked after the 64-bit reading. For int8_t, "300" is out of range and
  // becomes 127 when errors are ignored. "$FF" is 255 and out of range too, as the prefixed bases
  // use the sign bit only at 64 bits.
  if constexpr (!std::is_same_v<T, W>) {
    constexpr int64_t lo = static_cast<int64_t>(std::numeric_limits<T>::min());
    constexpr int64_t hi = static_cast<int64_t>(std::numeric_limits<T>::max());
    if (v < lo || v > hi) {
      r = csValueOutOfRange;
      if (!info.IgnoreConvertErrors) return r;
      v = v < 0 ? lo : hi;
    }
  }
  StoreInt(info.Dest, static_cast<T>(v));
  // Both steps can report something; the greater of the two codes is returned.
  return std::max(p, r);
}

TConvertStatus TextToRealValue(TConvertInfo& info, std::string_view text) {
  double d;
  if (!TryReadFloatText(text, d)) {
    if (info.IgnoreConvertErrors) StoreInt(info.Dest, 0.0f);
    return csInvalidNumericValue;
  }
  // Lies a little below the largest float, so the cast cannot overflow. Infinity fails this test
  // as well, while NaN passes both comparisons and is stored.
  constexpr double bound = 3.4e38;
  if (d < -bound || d > bound) {
    if (info.IgnoreConvertErrors) StoreInt(info.Dest, static_cast<float>(d < 0 ? -bound : bound));
    return csValueOutOfRange;
  }
  StoreInt(info.Dest, static_cast<float>(d));
  return csSuccess;
}

TConvertStatus TextToFloatValue(TConvertInfo& info, std::string_view text) {
  double d;
  if (!TryReadFloatText(text, d)) {
    if (info.IgnoreConvertErrors) StoreDouble(info.Dest, 0.0);
    return csInvalidNumericValue;
  }
  // Infinity and NaN are valid results here and are stored as read, unlike infinity in
  // TextToRealValue.
  StoreDouble(info.Dest, d);
  return csSuccess;
}

// The zero of the decimal substitutes: precision 8, two places, all digits 0.
TBcd SubstituteZeroBcd() {
  TBcd b{};
  b.Precision = 8;
  b.SignSpecialPlaces = 2;
  return b;
}

template <bool Currency>
TConvertStatus TextToDecimalValue(TConvertInfo& info, std::string_view text) {
  // A long text is cut to 255 characters and then read, where the other number readers refuse it.
  if (text.size() > 255) text = text.substr(0, 255);
  TBcd value;
  TConvertStatus failure = csSuccess;
  if (!TryReadDecimalText(text, value)) {
    if (!info.IgnoreConvertErrors) return csInvalidNumericValue;
    value = SubstituteZeroBcd();
    failure = csInvalidNumericValue;
  }
  TConvertStatus status;
  if constexpr (Currency) {
    int64_t amount;
    // The old content of the cell is loaded first and written back below, so if the fitting step
    // leaves the amount alone, the cell does not change either.
    std::memcpy(&amount, info.Dest, sizeof amount);
    status =
        BcdToCurrency(value, amount, info.DestLength, info.DestScale, info.IgnoreConvertErrors);
    std::memcpy(info.Dest, &amount, sizeof amount);
  } else {
    TBcd dest;
    std::memcpy(&dest, info.Dest, sizeof dest);
    status = FitBcd(value, dest, info.DestLength, info.DestScale, info.IgnoreConvertErrors);
    std::memcpy(info.Dest, &dest, sizeof dest);
  }
  // Returns the greater code, so a successful fitting of the substitute does not hide that the
  // text was no number.
  return std::max(status, failure);
}

TConvertStatus TextToBooleanValue(TConvertInfo& info, std::string_view text) {
  bool b;
  if (!TryReadBooleanText(text, b)) {
    if (info.IgnoreConvertErrors) StoreInt16(info.Dest, 0);
    return csInvalidBooleanValue;
  }
  // True is stored as -1, all 16 bits set, and false as 0.
  StoreInt16(info.Dest, b ? int16_t{-1} : int16_t{0});
  return csSuccess;
}

// Text to the date and time kinds.
TConvertStatus TextToDateValue(TConvertInfo& info, std::string_view text) {
  int32_t day = 0;
  TConvertStatus status = TextToDayNumber(text, info.Format, day, info.IgnoreConvertErrors);
  // A dropped time part is a failure too: without IgnoreConvertErrors nothing is written.
  if (status == csSuccess || info.IgnoreConvertErrors) StoreInt32(info.Dest, day);
  return status;
}

TConvertStatus TextToTimeValue(TConvertInfo& info, std::string_view text) {
  int32_t ms = 0;
  TConvertStatus status = TextToTimeOfDay(text, info.Format, ms, info.IgnoreConvertErrors);
  if (status == csSuccess || info.IgnoreConvertErrors) StoreInt32(info.Dest, ms);
  return status;
}

TConvertStatus TextToDateTimeValue(TConvertInfo& info, std::string_view text) {
  TDateTime value;
  if (!TryTextToDateTime(text, info.Format, value)) {
    if (info.IgnoreConvertErrors)
      StoreDouble(info.Dest, static_cast<double>(int64_t{DateDelta} * MSecsPerDay));
    return csInvalidDateTimeValue;
  }
  // Goes through the day and millisecond pair, which rounds the fraction of the day to whole
  // milliseconds before the count is formed.
  StoreDouble(info.Dest, static_cast<double>(DayTimeToMilliseconds(DateTimeToDayTime(value))));
  return csSuccess;
}

// A trailing " +hh:mm" or " -hh:mm" (at most 14:00 either way), as the timestamp-with-offset text
// ends: its minutes east of UTC, and the text without it.
bool SplitZoneSuffix(std::string_view& text, int32_t& minutes) {
  std::string_view t = TrimBlanks(text);
  if (t.size() < 7) return false;
  std::string_view z = t.substr(t.size() - 7);
  // The blank before the sign is required, so the last part of a date such as "2024-03-07" is not
  // taken for an offset.
  if (z[0] != ' ' || (z[1] != '+' && z[1] != '-') || !IsDigit(z[2]) || !IsDigit(z[3]) ||
      z[4] != ':' || !IsDigit(z[5]) || !IsDigit(z[6]))
    return false;
  int32_t h = (z[2] - '0') * 10 + (z[3] - '0');
  int32_t m = (z[5] - '0') * 10 + (z[6] - '0');
  // A refused suffix leaves text and minutes as they were, and the parser then meets it as part of
  // the timestamp.
  if (m > 59 || h * 60 + m > 14 * 60) return false;
  minutes = z[1] == '-' ? -(h * 60 + m) : h * 60 + m;
  // "2024-03-07 12:30:00 +02:00" leaves "2024-03-07 12:30:00" with 120 minutes; " -05:30" gives
  // -330.
  text = t.substr(0, t.size() - 7);
  return true;
}

template <bool Zoned>
TConvertStatus TextToTimeStampValue(TConvertInfo& info, std::string_view text) {
  const TFormatSettings& settings =
      info.FormatSettings ? *info.FormatSettings : DefaultFormatSettings();
  // The offset kind reads back the zone its own text form appends; without one the zone is 0.
  int32_t zoneMinutes = 0;
  // The answer is not needed: without a suffix the text stays whole and the offset stays 0.
  if constexpr (Zoned) SplitZoneSuffix(text, zoneMinutes);
  TSQLTimeStamp ts;
  TConvertStatus status = csSuccess;
  if (!ParseSQLTimeStamp(text, info.Format, settings, ts)) {
    if (!info.IgnoreConvertErrors) return csInvalidDateTimeValue;
    ts = travo::DateTimeToSQLTimeStamp(0.0);
    status = csInvalidDateTimeValue;
    // The suffix may have been read before the rest failed, and its offset must not be attached to
    // the substitute.
    zoneMinutes = 0;
  }
  if constexpr (Zoned) {
    TSQLTimeStampOffset r = WithOffset(ts, zoneMinutes);
    std::memcpy(info.Dest, &r, sizeof r);
  } else {
    std::memcpy(info.Dest, &ts, sizeof ts);
  }
  return status;
}

// Text to text: the same encoding is copied by the writer (offset and NUL-terminated length as
// received); across encodings the text is transcoded through UTF-8 first.
template <bool Wide, bool Ext>
TConvertStatus TextToString(TConvertInfo& info, TTextDest d) {
  const void* p = TextAddress<Ext>(info);
  // With equal encodings a negative SourceLength is handed on to the writer unchanged. Across
  // encodings it is resolved to a count first.
  if (Wide == IsWideDest(d)) return CallStringWriter(info, d, p, info.SourceOffset);
  if constexpr (Wide) {
    std::string text = SourceUTF8<Wide, Ext>(info);
    // After transcoding the length is that of the new text, and SourceOffset is applied to the new
    // units as well. One UTF-16 unit can be up to three UTF-8 bytes.
    info.SourceLength = static_cast<int32_t>(text.size());
    return CallStringWriter(info, d, text.data(), info.SourceOffset);
  } else {
    std::u16string text = SourceUTF16<Wide, Ext>(info);
    info.SourceLength = static_cast<int32_t>(text.size());
    return CallStringWriter(info, d, text.data(), info.SourceOffset);
  }
}

// Text to bytes: the stored units (UTF-16 two bytes each, low byte first).
template <bool Wide, bool Ext>
TConvertStatus TextToByteKind(TConvertInfo& info, TByteDest d) {
  const auto* p = static_cast<const uint8_t*>(TextAddress<Ext>(info));
  int32_t units = SourceUnits<Wide>(info, p);
  // From here on lengths and offsets are in bytes: a wide "AB" counts 4.
  info.SourceLength = Wide ? units * 2 : units;
  const bool ignore = info.IgnoreConvertErrors;
  switch (d) {
    case bdExtBytes:
      return CopyBytesToHeap(info.StringHeap, p, info.SourceOffset, info.SourceLength, info.Dest,
                             info.DestOffset, info.DestLength, ignore);
    case bdExtVarBytes:
      return CopyVarBytesToHeap(info.StringHeap, p, info.SourceOffset, info.SourceLength, info.Dest,
                                info.DestOffset, info.DestLength, ignore);
    default:
      break;
  }
  const int32_t sourceOffset = std::clamp(info.SourceOffset, 0, info.SourceLength);
  const int32_t destOffset = std::max(info.DestOffset, 0);
  int32_t available = info.SourceLength - sourceOffset;
  int32_t room = info.DestLength - destOffset;
  // The 16-bit prefix covers the bytes before DestOffset as well, so they reduce the 65535 that
  // can be described.
  if (d == bdVarBytes) room = std::min(room, 65535 - destOffset);
  info.SourceLength = available;
  TConvertStatus status = csSuccess;
  int32_t count = available;
  if (available > room) {
    status = csBinaryTruncated;
    if (!ignore) {
      // Reports the room there was, and the cell itself is not changed.
      info.DestLength = room;
      return status;
    }
    count = std::max(room, 0);
  }
  auto* dest = static_cast<uint8_t*>(info.Dest);
  if (d == bdVarBytes) {
    // The prefix gives the total length from the start of the value, not just this piece. With
    // DestOffset 2 and 4 new bytes it holds 6, and the bytes go to positions 4 to 7 of the cell.
    StoreLE16(dest, static_cast<uint16_t>(destOffset + count));
    dest += 2;
  }
  std::memcpy(dest + destOffset, p + sourceOffset, static_cast<size_t>(count));
  info.DestLength = destOffset + count;
  return status;
}

// Text to memos and blobs.
template <bool Wide, bool Ext>
TConvertStatus TextToMemo(TConvertInfo& info, TFormRule rule) {
  // Narrow targets get UTF-8 whatever the source was. The result passes through WriteMemo, so the
  // rules for offset, limit and Unicode flag are the same as for dates.
  if (rule == frAnsi) {
    std::string text = SourceUTF8<Wide, Ext>(info);
    return WriteMemo(info, text.data(), static_cast<int32_t>(text.size()), 1, frAnsi);
  }
  // Wide memos, and wide text into a blob as its stored units.
  std::u16string text = SourceUTF16<Wide, Ext>(info);
  return WriteMemo(info, text.data(), static_cast<int32_t>(text.size()), 2, rule);
}

// Takes the whole text; offsets and limits in the record play no part. Wide text stays UTF-16 in
// the variant, 8-bit text is passed on as UTF-8.
template <bool Wide, bool Ext>
TConvertStatus TextToVariantValue(TConvertInfo& info) {
  if constexpr (Wide)
    StoreVariant(info, Variant::FromOleStr(SourceUTF16<Wide, Ext>(info)));
  else
    StoreVariant(info, Variant(SourceUTF8<Wide, Ext>(info)));
  return csSuccess;
}

template <bool Wide, bool Ext>
TConvertStatus TextToGuidValue(TConvertInfo& info) {
  std::string text = SourceUTF8<Wide, Ext>(info);
  // Replaces a negative or UTF-16 length by the count of the UTF-8 text that is checked.
  info.SourceLength = static_cast<int32_t>(text.size());
  return TextToGuidChars(text, info.SourceLength, info.Dest, info.DestLength,
                         info.IgnoreConvertErrors);
}

// The source text as UTF-8 without copying 8-bit text: a view of the stored bytes, or of the
// converted wide text kept in scratch.
template <bool Wide, bool Ext>
std::string_view SourceText(const TConvertInfo& info, std::string& scratch) {
  // The returned view is valid only while the source cell and, for wide text, scratch stay
  // unchanged.
  const void* p = TextAddress<Ext>(info);
  int32_t n = SourceUnits<Wide>(info, p);
  if constexpr (Wide) {
    scratch = UTF16ToUTF8(LoadUTF16(p, n));
    return scratch;
  } else {
    return std::string_view(static_cast<const char*>(p), static_cast<size_t>(n));
  }
}

// The source text read as a value by Parse, trimmed of surrounding blanks and control characters
// when Trim.
template <bool Wide, bool Ext, bool Trim, TConvertStatus (*Parse)(TConvertInfo&, std::string_view)>
TConvertStatus ParseSourceText(TConvertInfo& info) {
  // Declared here so that converted wide text lives until Parse has returned.
  std::string scratch;
  std::string_view text = SourceText<Wide, Ext>(info, scratch);
  return Parse(info, Trim ? TrimBlanks(text) : text);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Named converters

// A named converter that returns the expression after its name, written over info.
#define TRAVO_CONVERTER(Name, ...)          \
  TConvertStatus Name(TConvertInfo& info) { \
    return __VA_ARGS__;                     \
  }

// Kind is fixed for each generated function, so the shared helpers learn the source type from it
// and not from the conversion record.
#define TRAVO_DATE_SOURCE(Src, Kind)                                                \
  TRAVO_CONVERTER(Src##ToTimeStamp, DateSourceToTimeStamp(info, Kind, false))       \
  TRAVO_CONVERTER(Src##ToTimeStampOffset, DateSourceToTimeStamp(info, Kind, true))  \
  TRAVO_CONVERTER(Src##ToVarChar, DateSourceToText(info, Kind, tdVarChar))          \
  TRAVO_CONVERTER(Src##ToExtVarChar, DateSourceToText(info, Kind, tdExtVarChar))    \
  TRAVO_CONVERTER(Src##ToWVarChar, DateSourceToText(info, Kind, tdWVarChar))        \
  TRAVO_CONVERTER(Src##ToExtWVarChar, DateSourceToText(info, Kind, tdExtWVarChar))  \
  TRAVO_CONVERTER(Src##ToText, DateSourceToText(info, Kind, tdText))                \
  TRAVO_CONVERTER(Src##ToWText, DateSourceToText(info, Kind, tdWText))              \
  TRAVO_CONVERTER(Src##ToBytes, DateSourceToBytes(info, Kind, bdBytes))             \
  TRAVO_CONVERTER(Src##ToVarBytes, DateSourceToBytes(info, Kind, bdVarBytes))       \
  TRAVO_CONVERTER(Src##ToExtBytes, DateSourceToBytes(info, Kind, bdExtBytes))       \
  TRAVO_CONVERTER(Src##ToExtVarBytes, DateSourceToBytes(info, Kind, bdExtVarBytes)) \
  TRAVO_CONVERTER(Src##ToBlob, DateSourceToBytes(info, Kind, bdBlob))               \
  TRAVO_CONVERTER(Src##ToVariant, DateSourceToVariant(info, Kind))

TRAVO_DATE_SOURCE(Date, dsDate)
TRAVO_DATE_SOURCE(Time, dsTime)
TRAVO_DATE_SOURCE(DateTime, dsDateTime)
#undef TRAVO_DATE_SOURCE

TRAVO_CONVERTER(DateToDateTime, DateSourceToDateKind(info, dsDate, dsDateTime))
TRAVO_CONVERTER(TimeToDateTime, DateSourceToDateKind(info, dsTime, dsDateTime))
TRAVO_CONVERTER(DateTimeToDate, DateSourceToDateKind(info, dsDateTime, dsDate))
TRAVO_CONVERTER(DateTimeToTime, DateSourceToDateKind(info, dsDateTime, dsTime))

TRAVO_CONVERTER(TimeStampToDate, TimeStampToDateKind(info, dsDate))
TRAVO_CONVERTER(TimeStampToTime, TimeStampToDateKind(info, dsTime))
TRAVO_CONVERTER(TimeStampToDateTime, TimeStampToDateKind(info, dsDateTime))

TConvertStatus TimeStampToTimeStampOffset(TConvertInfo& info) {
  TSQLTimeStamp record = LoadTimeStamp(info.Source);
  TConvertStatus status = ValidateSQLTimeStamp(record);
  // When errors are ignored, the check has already replaced the record, and the code below treats
  // the substitute like any other date.
  if (status != csSuccess && !info.IgnoreConvertErrors) return status;
  // The offset in force at the record's moment; a record without a date takes today's.
  int32_t offset = GetLocalTimeZoneOffset();
  if (record.Year != 0 || record.Month != 0 || record.Day != 0) {
    TDateTime value = 0;
    TryDayTimeToDateTime(RecordToDayTime(record), value);
    offset = LocalTimeOffsetMinutesAt(value);
  }
  // The clock fields are kept and only the offset is added, because the plain timestamp is taken
  // as local time.
  TSQLTimeStampOffset r = WithOffset(record, offset);
  std::memcpy(info.Dest, &r, sizeof r);
  return status;
}

TRAVO_CONVERTER(TimeStampOffsetToDate, TimeStampOffsetToDateKind(info, dsDate))
TRAVO_CONVERTER(TimeStampOffsetToTime, TimeStampOffsetToDateKind(info, dsTime))
TRAVO_CONVERTER(TimeStampOffsetToDateTime, TimeStampOffsetToDateKind(info, dsDateTime))

TConvertStatus TimeStampOffsetToTimeStamp(TConvertInfo& info) {
  TSQLTimeStampOffset source = LoadTimeStampOffset(info.Source);
  TSQLTimeStamp fields = FieldsOf(source);
  TConvertStatus status = ValidateSQLTimeStamp(fields);
  const bool fieldsValid = status == csSuccess;
  // Changed on a copy, so a bad minute can be set to 0 and the record still moved by its hours
  // when errors are ignored. The status reports the bad zone all the same.
  TSQLTimeStampOffset zone = source;
  if (fieldsValid && !ZoneMinuteValid(zone)) {
    zone.TimeZoneMinute = 0;
    status = csInvalidSQLTimeStampValue;
  }
  // Invalid fields have become the substitute record, which is written as it is.
  TSQLTimeStamp local = fields;
  if (fieldsValid && !MoveRecordToLocal(fields, SQLTimeStampOffsetMinutes(zone), local)) {
    status = csInvalidSQLTimeStampValue;
    // A date moved out of the calendar has no local form, so 1899-12-30 at midnight stands in for
    // it.
    local = travo::DateTimeToSQLTimeStamp(0.0);
  }
  if (status != csSuccess && !info.IgnoreConvertErrors) return status;
  std::memcpy(info.Dest, &local, sizeof local);
  return status;
}

// Size is the number of record bytes that the byte and blob kinds copy straight from the source,
// without validation. The text kinds go through TextFn, which does validate.
#define TRAVO_TIMESTAMP_SOURCE(Src, TextFn, Size)                                              \
  TRAVO_CONVERTER(Src##ToVarChar, TextFn(info, tdVarChar))                                     \
  TRAVO_CONVERTER(Src##ToExtVarChar, TextFn(info, tdExtVarChar))                               \
  TRAVO_CONVERTER(Src##ToWVarChar, TextFn(info, tdWVarChar))                                   \
  TRAVO_CONVERTER(Src##ToExtWVarChar, TextFn(info, tdExtWVarChar))                             \
  TRAVO_CONVERTER(Src##ToText, TextFn(info, tdText))                                           \
  TRAVO_CONVERTER(Src##ToWText, TextFn(info, tdWText))                                         \
  TRAVO_CONVERTER(Src##ToBytes, WriteValueBytes(info, info.Source, Size, bdBytes))             \
  TRAVO_CONVERTER(Src##ToVarBytes, WriteValueBytes(info, info.Source, Size, bdVarBytes))       \
  TRAVO_CONVERTER(Src##ToExtBytes, WriteValueBytes(info, info.Source, Size, bdExtBytes))       \
  TRAVO_CONVERTER(Src##ToExtVarBytes, WriteValueBytes(info, info.Source, Size, bdExtVarBytes)) \
  TRAVO_CONVERTER(Src##ToBlob, WriteValueBytes(info, info.Source, Size, bdBlob))

TRAVO_TIMESTAMP_SOURCE(TimeStamp, TimeStampSourceToText, 16)
TRAVO_TIMESTAMP_SOURCE(TimeStampOffset, TimeStampOffsetSourceToText, 20)
#undef TRAVO_TIMESTAMP_SOURCE

// A text source's converters. Numbers and Boolean read the text without surrounding blanks and
// control characters (Trim), dates and times read it as stored.
#define TRAVO_TEXT_PARSE(Src, W, E, Dst, Trim, Parse) \
  TRAVO_CONVERTER(Src##To##Dst, ParseSourceText<W, E, Trim, Parse>(info))

#define TRAVO_TEXT_SOURCE(Src, W, E)                                              \
  TRAVO_TEXT_PARSE(Src, W, E, TinyInt, true, TextToIntegerValue<int8_t>)          \
  TRAVO_TEXT_PARSE(Src, W, E, Byte, true, TextToIntegerValue<uint8_t>)            \
  TRAVO_TEXT_PARSE(Src, W, E, SmallInt, true, TextToIntegerValue<int16_t>)        \
  TRAVO_TEXT_PARSE(Src, W, E, Word, true, TextToIntegerValue<uint16_t>)           \
  TRAVO_TEXT_PARSE(Src, W, E, Integer, true, TextToIntegerValue<int32_t>)         \
  TRAVO_TEXT_PARSE(Src, W, E, LongWord, true, TextToIntegerValue<uint32_t>)       \
  TRAVO_TEXT_PARSE(Src, W, E, BigInt, true, TextToIntegerValue<int64_t>)          \
  TRAVO_TEXT_PARSE(Src, W, E, UBigInt, true, TextToIntegerValue<uint64_t>)        \
  TRAVO_TEXT_PARSE(Src, W, E, Real, true, TextToRealValue)                        \
  TRAVO_TEXT_PARSE(Src, W, E, Float, true, TextToFloatValue)                      \
  TRAVO_TEXT_PARSE(Src, W, E, Extended, true, TextToFloatValue)                   \
  TRAVO_TEXT_PARSE(Src, W, E, BCD, true, TextToDecimalValue<true>)                \
  TRAVO_TEXT_PARSE(Src, W, E, FMTBCD, true, TextToDecimalValue<false>)            \
  TRAVO_TEXT_PARSE(Src, W, E, Boolean, true, TextToBooleanValue)                  \
  TRAVO_TEXT_PARSE(Src, W, E, Date, false, TextToDateValue)                       \
  TRAVO_TEXT_PARSE(Src, W, E, Time, false, TextToTimeValue)                       \
  TRAVO_TEXT_PARSE(Src, W, E, DateTime, false, TextToDateTimeValue)               \
  TRAVO_TEXT_PARSE(Src, W, E, TimeStamp, false, TextToTimeStampValue<false>)      \
  TRAVO_TEXT_PARSE(Src, W, E, TimeStampOffset, false, TextToTimeStampValue<true>) \
  TRAVO_CONVERTER(Src##ToVarChar, TextToString<W, E>(info, tdVarChar))            \
  TRAVO_CONVERTER(Src##ToExtVarChar, TextToString<W, E>(info, tdExtVarChar))      \
  TRAVO_CONVERTER(Src##ToWVarChar, TextToString<W, E>(info, tdWVarChar))          \
  TRAVO_CONVERTER(Src##ToExtWVarChar, TextToString<W, E>(info, tdExtWVarChar))    \
  TRAVO_CONVERTER(Src##ToBytes, TextToByteKind<W, E>(info, bdBytes))              \
  TRAVO_CONVERTER(Src##ToVarBytes, TextToByteKind<W, E>(info, bdVarBytes))        \
  TRAVO_CONVERTER(Src##ToExtBytes, TextToByteKind<W, E>(info, bdExtBytes))        \
  TRAVO_CONVERTER(Src##ToExtVarBytes, TextToByteKind<W, E>(info, bdExtVarBytes))  \
  TRAVO_CONVERTER(Src##ToBlob, TextToMemo<W, E>(info, W ? frNone : frAnsi))       \
  TRAVO_CONVERTER(Src##ToWText, TextToMemo<W, E>(info, frWide))                   \
  TRAVO_CONVERTER(Src##ToVariant, TextToVariantValue<W, E>(info))                 \
  TRAVO_CONVERTER(Src##ToGuid, TextToGuidValue<W, E>(info))

TRAVO_TEXT_SOURCE(VarChar, false, false)
TRAVO_TEXT_SOURCE(ExtVarChar, false, true)
TRAVO_TEXT_SOURCE(WVarChar, true, false)
TRAVO_TEXT_SOURCE(ExtWVarChar, true, true)
#undef TRAVO_TEXT_SOURCE
#undef TRAVO_TEXT_PARSE

TRAVO_CONVERTER(WVarCharToText, TextToMemo<true, false>(info, frAnsi))
TRAVO_CONVERTER(ExtWVarCharToText, TextToMemo<true, true>(info, frAnsi))
#undef TRAVO_CONVERTER

}  // namespace TDataConverters
}  // namespace travo

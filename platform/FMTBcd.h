// The runtime's packed-decimal functions on TBcd: text, doubles, integers and Currency to and from
// the record, comparison and arithmetic, and the FMTBcd custom variant type.
//
// Records made here are well formed: Precision 1..64 digits, places 0..63 and never above
// Precision, the integer digits without leading zeros (zero keeps one digit 0), every nibble after
// the last digit 0, and no sign on zero. Records read here may be any record of 0..64 digits with
// places 0..63, places above Precision included (the missing positions are leading zeros of the
// fraction).
//
// The runtime's BcdScale (the record's places) is TBcd::Places(); the name BcdScale belongs to
// the common functions' count of significant fraction digits.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/Exceptions.h"
#include "platform/SysUtils.h"
#include "platform/Types.h"
#include "platform/Variant.h"

namespace travo {

// BCD failures: a value that does not fit 64 digits / 63 places, or an integer or Currency
// target's range ("BCD overflow"); text that is no decimal number ("'%s' is not a valid BCD
// value"); a zero divisor ("BCD division by zero"); a record whose digits or counts are out of
// range ("Invalid BCD record").
class EBcdException : public Exception {
  using Exception::Exception;
};
class EBcdOverflowException : public EBcdException {
  using EBcdException::EBcdException;
};

inline constexpr const char* SBcdOverflow = "BCD overflow";
inline constexpr const char* SInvalidBcdValue = "'%s' is not a valid BCD value";
inline constexpr const char* SBcdDivByZero = "BCD division by zero";
inline constexpr const char* SInvalidBcdRecord = "Invalid BCD record";

constexpr int MaxFMTBcdDigits = 64;
constexpr int MaxFMTBcdPlaces = 63;

// Text ------------------------------------------------------------------------------------------

// A minus sign for a negative non-zero value, the integer digits without leading zeros ("0" when
// there are none), then the settings' decimal separator and the fraction digits without trailing
// zeros (no separator when none are left): 1.50 gives "1.5", -0.05 gives "-0.05".
std::string BcdToStr(const TBcd& bcd, const TFormatSettings& settings = DefaultFormatSettings());
// The same keeping the record's places (trailing zeros kept): 1.50 (places 2) gives "1.50".
std::string BcdToStrScaled(const TBcd& bcd,
                           const TFormatSettings& settings = DefaultFormatSettings());
// Text: blanks around it, an optional sign, digits with at most one decimal separator (the
// settings'), at least one digit, an optional exponent (e or E, optional sign, digits). Leading
// zeros of the integer part are not kept; the fraction keeps its digits as written (1.50 has 2
// places) unless there are more than 63 places or 64 digits, when trailing zeros are dropped.
// False when the text is no such number or the value does not fit.
bool TryStrToBcd(std::string_view text, TBcd& bcd,
                 const TFormatSettings& settings = DefaultFormatSettings());
// Raises EConvertError "'%s' is not a valid BCD value".
TBcd StrToBcd(std::string_view text, const TFormatSettings& settings = DefaultFormatSettings());

// Doubles ---------------------------------------------------------------------------------------

// The value of the shortest decimal text that reads back as the same double (0.1 gives 0.1, not
// 0.1000000000000000055...). A value below 1E-63 in magnitude loses the digits beyond 63 places
// (rounded half away from zero); NaN, infinities and values of more than 64 integer digits raise
// EBcdOverflowException.
TBcd DoubleToBcd(double value);
bool TryDoubleToBcd(double value, TBcd& bcd);
// The double nearest to the decimal value (correctly rounded).
double BcdToDouble(const TBcd& bcd);

// Integers and Currency --------------------------------------------------------------------------

TBcd IntegerToBcd(int32_t value);
TBcd Int64ToBcd(int64_t value);
TBcd UInt64ToBcd(uint64_t value);
// Integer values: fraction digits rounded half away from zero, or cut toward zero with truncate;
// out of range raises EBcdOverflowException "BCD overflow".
int32_t BcdToInteger(const TBcd& bcd, bool truncate = false);
int64_t BcdToInt64(const TBcd& bcd, bool truncate = false);
uint64_t BcdToUInt64(const TBcd& bcd, bool truncate = false);
// Currency to BCD with at most precision digits and decimals places (trailing fraction zeros
// beyond the value's own are kept up to decimals); false when the value needs more digits than
// precision or precision/decimals are outside 1..64 / 0..4.
bool CurrToBCD(Currency value, TBcd& bcd, int precision = 32, int decimals = 4);
// BCD to Currency, rounded half away from zero to four places; false when out of range.
bool BCDToCurr(const TBcd& bcd, Currency& value);

// Queries and arithmetic ---------------------------------------------------------------------------

// -1, 0 or 1 by value (1.5 equals 1.50; -0 equals 0).
int BcdCompare(const TBcd& a, const TBcd& b);
bool IsBcdNegative(const TBcd& bcd);  // negative and not zero
bool BcdIsZero(const TBcd& bcd);
// The number of integer digits, leading zeros not counted (the runtime's BcdPrecision; 0 for a
// value below 1).
int BcdPrecision(const TBcd& bcd);
// The same value as a well-formed record (see the top of this header).
TBcd NormalizedBcd(const TBcd& bcd);
// Exact sums, differences and products; a result of more than 64 digits loses fraction digits
// (rounded half away from zero), and one with more than 64 integer digits raises
// EBcdOverflowException. The quotient is rounded to 64 significant digits (at most 63 places);
// a zero divisor raises EBcdException "BCD division by zero".
void BcdAdd(const TBcd& a, const TBcd& b, TBcd& result);
void BcdSubtract(const TBcd& a, const TBcd& b, TBcd& result);
void BcdMultiply(const TBcd& a, const TBcd& b, TBcd& result);
void BcdDivide(const TBcd& dividend, const TBcd& divisor, TBcd& result);
TBcd BcdNegate(const TBcd& bcd);

// The FMTBcd variant type ----------------------------------------------------------------------

// The type code of FMTBcd Variants (registered on first use).
TVarType VarFMTBcd();
// A FMTBcd Variant holding the record as given (precision and places kept; nibbles after the
// last digit cleared); a damaged record raises EBcdException "Invalid BCD record".
Variant VarFMTBcdCreate(const TBcd& bcd);
// A FMTBcd Variant of the double (DoubleToBcd).
Variant VarFMTBcdCreate(double value);
// A FMTBcd Variant of the text (StrToBcd with the default settings).
Variant VarFMTBcdCreate(std::string_view text);
bool VarIsFMTBcd(const Variant& v) noexcept;
// The record of a FMTBcd Variant; other Variants are converted: texts parsed, integers, floats,
// Currency, Booleans (-1/0) converted, Empty read as 0; Null raises "Could not convert variant
// of type (Null) into type (FMTBcdVariantType)", text that is no number the same with (String).
TBcd VarToBcd(const Variant& v);

}  // namespace travo

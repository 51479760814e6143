// Text conversions of the SQLite client: the size part of a declared column type, date, time and
// timestamp values stored as text or as numbers read into date-time values, and the fraction and
// time-zone parts written behind a timestamp's text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/CRTimeStamp.h"
#include "platform/Types.h"

namespace travo {

namespace LiteTextConvert {

// Fraction-of-second digits that text is padded or cut to when read, and that timestamps are
// written with (microseconds).
constexpr uint16_t FractionDigits = 6;

// Splits "NUMERIC(10, 2)" into "NUMERIC", 10 and 2. Without both parentheses typeName stays and
// precision and scale are -1; a part that is not a decimal integer gives -1. The name keeps
// everything before "(" (a blank before it included).
void SplitTypeSize(std::string& typeName, int32_t& precision, int32_t& scale);

// A date, time or timestamp stored as text or as a number, as a date-time serial:
//   * text with two or more of the separators , - . / : is read with the given separators and
//     formats; a fraction of seconds behind "." or "," after the time (and a trailing "Z") is
//     read into `fraction` as microseconds (cut or padded to FractionDigits digits);
//   * text with one separator is read as a date or time when it is one (12:30), else as a number
//     (with unixJulian a Julian day number);
//   * text without a separator is read as an integer (with unixJulian Unix seconds in UTC,
//     otherwise a day count).
// dataType dkDate keeps the whole days, dkTime the time of day. Text shorter than 2 characters
// gives 0. Text that cannot be read, and numbers outside the years 1-9999, give 0 with error set
// (never 1899-12-30 as if it were a value): the caller decides how the column reports it.
TDateTime TextToDateTime(uint16_t dataType, std::string_view text, char dateSeparator,
                         char timeSeparator, std::string_view dateFormat,
                         std::string_view timeFormat, bool unixJulian, int32_t& fraction,
                         bool& error);

// Text of exactly "yyyy-mm-dd" (a year from 100) that is a valid date: true and the date as
// TextToDateTime(dkDate, ...) reads it with the separators '-' and ':' and the formats
// "yyyy-mm-dd" and "hh:nn:ss". False for any other text, which that reading then decides.
bool ReadPlainDate(std::string_view text, TDateTime& date);

// Timestamp-with-offset text read with the given separators and formats (the process's other
// settings), fractions as microseconds. Raises EConvertError "Could not parse SQL TimeStamp
// Offset string" for unreadable text. The process's settings are never changed.
void TextToTimeStampOffset(TSQLTimeStampOffset& value, std::string_view text, char dateSeparator,
                           char timeSeparator, std::string_view dateFormat,
                           std::string_view timeFormat);

// "" for 0; otherwise the process's decimal separator and the digits of fractions, padded with
// zeros on the left to `digits` characters, without trailing zeros: (120000, 6) gives ".12",
// (5, 6) ".000005", (5, 3) ".005".
std::string FormatFraction(uint32_t fractions, uint16_t digits);

// "" when both are 0; otherwise "+" (hours >= 0) or "-", two-digit hours, the separator and
// two-digit minutes (their magnitude): (5, 30, ':') gives "+05:30", (-8, 0, ':') "-08:00".
std::string FormatZoneOffset(int16_t hours, int16_t minutes, char separator);

}  // namespace LiteTextConvert

}  // namespace travo

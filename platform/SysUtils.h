// The runtime's format settings and its conversions between text, numbers, dates and times, the
// calendar arithmetic of date-time serials, the local time offset and the tick counter.
// Format settings are fixed en-US values, never read from the OS locale; the module's load may
// change them, and tests may swap them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/Types.h"

namespace travo {

struct TFormatSettings {
  char DecimalSeparator = '.';
  char ThousandSeparator = ',';
  char DateSeparator = '/';
  char TimeSeparator = ':';
  char ListSeparator = ',';
  std::string ShortDateFormat = "M/d/yyyy";
  std::string LongDateFormat = "dddd, MMMM d, yyyy";
  std::string ShortTimeFormat = "h:mm AMPM";
  std::string LongTimeFormat = "h:mm:ss AMPM";
  std::string TimeAMString = "AM";
  std::string TimePMString = "PM";
  std::string CurrencyString = "$";
  uint8_t CurrencyFormat = 0;   // "$1"
  uint8_t NegCurrFormat = 0;    // "($1)"
  uint8_t CurrencyDecimals = 2;
  std::array<std::string, 12> ShortMonthNames{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::array<std::string, 12> LongMonthNames{"January", "February", "March",     "April",
                                             "May",     "June",     "July",      "August",
                                             "September", "October", "November", "December"};
  std::array<std::string, 7> ShortDayNames{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  std::array<std::string, 7> LongDayNames{"Sunday",   "Monday", "Tuesday", "Wednesday",
                                          "Thursday", "Friday", "Saturday"};
  uint16_t TwoDigitYearCenturyWindow = 50;
};

// The process-wide default settings (en-US at start). Callers that change them own the change.
TFormatSettings& DefaultFormatSettings();

// Calendar -------------------------------------------------------------------------------------

bool IsLeapYear(int year);
int DaysInMonth(int year, int month);  // 0 for a month outside 1..12

// Date-time serials from and to their parts. The Try forms report invalid parts by their
// result; the others raise EConvertError "Invalid argument to date encode" (or "... time encode").
bool TryEncodeDate(int year, int month, int day, TDateTime& date);
bool TryEncodeTime(int hour, int minute, int second, int msec, TDateTime& time);
TDateTime EncodeDate(int year, int month, int day);
TDateTime EncodeTime(int hour, int minute, int second, int msec);
// Date + time for non-negative dates, date - time for negative ones (the fraction is the time).
TDateTime ComposeDateTime(TDateTime date, TDateTime time);
void DecodeDate(TDateTime value, int& year, int& month, int& day);
void DecodeTime(TDateTime value, int& hour, int& minute, int& second, int& msec);
void DecodeDateTime(TDateTime value, int& year, int& month, int& day, int& hour, int& minute,
                    int& second, int& msec);
int DayOfWeek(TDateTime value);  // 1 = Sunday .. 7 = Saturday
TTimeStamp DateTimeToTimeStamp(TDateTime value);

// Text from dates and times ------------------------------------------------------------------

// The runtime's FormatDateTime tokens (c d dd ddd dddd ddddd dddddd m mm mmm mmmm yy yyyy h hh n
// nn s ss z zzz t tt am/pm a/p ampm aaa aaaa / : "text" 'text'). "c" writes the short date, then a
// blank and the long time when hour, minute or second is not 0 (milliseconds alone do not count).
// An "a" that starts none of the am/pm and day-name forms is copied as text.
std::string FormatDateTime(std::string_view format, TDateTime value,
                           const TFormatSettings& settings = DefaultFormatSettings());
// The rules a format is read by: the runtime's (above), or the conversion layer's, which differ in
// this: "f" writes the short date, a blank and the long time, always; "zz" and longer write three
// digits; "m" is the month after a run of blanks (minutes after an hour token) and always minutes
// inside a time format that "t", "tt", "c" or "f" expands; the hour is on the 12-hour clock when
// an AM/PM form stands anywhere in the format outside quotes; an "a" that starts none of the
// AM/PM and day-name forms raises EConvertError "Illegal character in format string"; an empty
// format writes nothing.
enum TDateTimeFormatRules : uint8_t { frRuntime, frConversion };
inline constexpr const char* SIllegalFormatCharacter = "Illegal character in format string";
std::string FormatDateTime(TDateTimeFormatRules rules, std::string_view format, TDateTime value,
                           const TFormatSettings& settings = DefaultFormatSettings());
std::string DateTimeToStr(TDateTime value, const TFormatSettings& settings = DefaultFormatSettings());
std::string DateToStr(TDateTime value, const TFormatSettings& settings = DefaultFormatSettings());
std::string TimeToStr(TDateTime value, const TFormatSettings& settings = DefaultFormatSettings());

// The format engine of FormatDateTime over parts that are already decoded; the timestamp records
// format through it too. Fraction is milliseconds (fsMilliseconds: z writes at least 1 digit, zz 2,
// zzz and longer 3) or microseconds (fsMicroseconds: z..zzzzzzz write the first 1..7 digits of the
// six-digit fraction, a seventh digit being 0). Unlike FormatDateTime, "c" here also writes the time
// when only Fraction is not 0. The parts may hold anything: numbers are written as they are, a
// month-name token needs a month of 1..12 and a weekday token a valid date, and both raise
// EConvertError "%d-%d-%d is not a valid date specification" (year, month, day) otherwise.
struct TDateTimeParts {
  int Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0;
  uint32_t Fraction = 0;
};
enum TFractionStyle : uint8_t { fsMilliseconds, fsMicroseconds };
std::string FormatDateTimeParts(std::string_view format, const TDateTimeParts& parts,
                                TFractionStyle style,
                                const TFormatSettings& settings = DefaultFormatSettings());

// Text to dates and times: a date in the field order of the short date format with the date
// separator, optionally followed by a blank and a time of hours and minutes with optional seconds
// and fraction (and AM/PM), written with the time separator. The raising forms use the runtime's
// messages "'%s' is not a valid date and time", "'%s' is not a valid date", "'%s' is not a valid
// time".
bool TryStrToDateTime(std::string_view text, TDateTime& value,
                      const TFormatSettings& settings = DefaultFormatSettings());
bool TryStrToDate(std::string_view text, TDateTime& value,
                  const TFormatSettings& settings = DefaultFormatSettings());
bool TryStrToTime(std::string_view text, TDateTime& value,
                  const TFormatSettings& settings = DefaultFormatSettings());
// TryStrToDateTime that also answers the digits written after the seconds' decimal separator,
// all of them, before they are cut to milliseconds (empty when the text has none).
bool TryStrToDateTimeFraction(std::string_view text, TDateTime& value,
                              std::string_view& fractionDigits,
                              const TFormatSettings& settings = DefaultFormatSettings());
TDateTime StrToDateTime(std::string_view text, const TFormatSettings& settings = DefaultFormatSettings());
TDateTime StrToDate(std::string_view text, const TFormatSettings& settings = DefaultFormatSettings());
TDateTime StrToTime(std::string_view text, const TFormatSettings& settings = DefaultFormatSettings());

// Numbers ------------------------------------------------------------------------------------

std::string IntToStr(int64_t value);
std::string UIntToStr(uint64_t value);
// Decimal text with optional sign and surrounding blanks; "$" or "0x" prefixes read hexadecimal.
// StrToInt raises EConvertError "'%s' is not a valid integer value" (also for out-of-range text).
bool TryStrToInt(std::string_view text, int32_t& value);
bool TryStrToInt64(std::string_view text, int64_t& value);
bool TryStrToUInt64(std::string_view text, uint64_t& value);
int32_t StrToInt(std::string_view text);
int64_t StrToInt64(std::string_view text);

enum TFloatFormat : uint8_t { ffGeneral, ffExponent, ffFixed, ffNumber, ffCurrency };

// The runtime's float-to-text: FloatToStr is ffGeneral with 15 significant digits
// (1E20, 0.1, 1.5E-7, "NAN", "INF", "-INF").
std::string FloatToStr(double value, const TFormatSettings& settings = DefaultFormatSettings());
std::string FloatToStrF(double value, TFloatFormat format, int precision, int digits,
                        const TFormatSettings& settings = DefaultFormatSettings());
// The runtime's picture formats ("0.00", "#,##0.0", "0.###E+00", sections split by ';').
std::string FormatFloat(std::string_view format, double value,
                        const TFormatSettings& settings = DefaultFormatSettings());
// Decimal text with the settings' decimal separator and an optional exponent; surrounding blanks
// are allowed. StrToFloat raises EConvertError "'%s' is not a valid floating point value".
bool TryStrToFloat(std::string_view text, double& value,
                   const TFormatSettings& settings = DefaultFormatSettings());
double StrToFloat(std::string_view text, const TFormatSettings& settings = DefaultFormatSettings());

// Currency to and from text ("12.5", at most four decimals written, trailing zeros dropped).
std::string CurrToStr(Currency value, const TFormatSettings& settings = DefaultFormatSettings());
bool TryStrToCurr(std::string_view text, Currency& value,
                  const TFormatSettings& settings = DefaultFormatSettings());
Currency StrToCurr(std::string_view text, const TFormatSettings& settings = DefaultFormatSettings());
// Currency from a double, rounded half to even to four decimals; false when out of range or NaN.
bool TryDoubleToCurr(double value, Currency& result);
double CurrToDouble(Currency value);

// Clock ----------------------------------------------------------------------------------------

// Minutes to add to UTC to get local time at the given moment (localtime_r's tm_gmtoff).
int32_t LocalTimeOffsetMinutes(int64_t unixSeconds);
// Minutes to add to UTC for local time at the local date-time `local` (for converting stored
// local values: the offset in force at that moment, not today's).
int32_t LocalTimeOffsetMinutesAt(TDateTime local);
int64_t UnixSecondsNow();
TDateTime Now();      // local date and time, milliseconds kept
TDateTime NowUTC();
TDateTime Date();     // local date, no time part
TDateTime UnixToDateTime(double unixSeconds);  // UTC serial of a Unix time
double DateTimeToUnix(TDateTime value);

// Milliseconds from an arbitrary monotonic start; the 32-bit form wraps like the system counter.
uint32_t GetTickCount();
uint64_t GetTickCount64();

}  // namespace travo

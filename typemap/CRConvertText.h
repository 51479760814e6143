// Date, time and text value converters: the date and time helpers they share (the three forms of a
// date or time, the format language, the accepted date and time text, timestamp validation and
// text), the converters from Date, Time, DateTime, TimeStamp and TimeStampOffset, the reading rules
// of number and Boolean text, and the converters from the four text kinds (VarChar, ExtVarChar,
// WVarChar, ExtWVarChar) to numbers, Boolean, dates, text, bytes, memos, blobs, variants and GUIDs.
//
// Every converter keeps the contract of CRDataTypeMap.h: a bad value is a returned status, never an
// exception; without IgnoreConvertErrors the destination is left untouched on failure; with it a
// substitute is written and the failure status is still returned. Only a Format that the runtime's
// date formatter rejects raises. Text is never cut inside a UTF-8 character or between the
// halves of a surrogate pair. TSQLTimeStamp.Fractions counts microseconds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/CRTimeStamp.h"
#include "platform/SysUtils.h"
#include "platform/Types.h"
#include "typemap/CRDataTypeMap.h"

namespace travo {

// A date or time as the record layer hands it to converters: milliseconds since midnight and the
// day number counted from 0001-01-01 as day 1 (1899-12-30 is day 693594).
struct TDayTime {
  int32_t Time = 0;
  int32_t Date = 0;
  friend bool operator==(const TDayTime&, const TDayTime&) = default;
};

namespace TDataConverters {

// ---------------------------------------------------------------------------------------------
// Date and time helpers

// value x 86400000 rounded half away from zero = n; Time = |n| mod 86400000, Date = n div
// 86400000 (toward zero) + 693594. Values beyond the Int32 day range are clamped.
TDayTime DateTimeToDayTime(TDateTime Value);
// Date = ms / 86400000 toward zero; Time = ms - Date x 86400000 (negative for negative ms).
TDayTime MillisecondsToDayTime(int64_t Milliseconds);
int64_t DayTimeToMilliseconds(const TDayTime& Value);
// The date-time value of a pair: (Date - 693594) + Time / 86400000, the time subtracted for a
// negative day; false for Date < 1 or Time < 0.
bool TryDayTimeToDateTime(const TDayTime& Value, TDateTime& Result);

// The date used for texts that name no year or month. Tests may replace it; nullptr restores the
// local date.
using TCurrentDateProc = TDateTime (*)();
void SetCurrentDateProc(TCurrentDateProc Proc);
TDateTime CurrentDate();

// The conversion layer's format language over a date-time value (SysUtils FormatDateTime with
// frConversion): may raise EConvertError "Illegal character in format string".
std::string FormatDateTimeValue(std::string_view Format, TDateTime Value,
                                const TFormatSettings& Settings);

// The accepted date and time text: a date, a time, or a date, a blank and a time. A date is one to
// three numbers in the order of the short date format (a missing year or month is today's; two-
// digit years move by the century window); a time is hour, minute, second and one to three digits
// of a decimal fraction of a second, with an optional AM/PM marker.
bool ParseDateText(std::string_view Text, TDateTime& Value, const TFormatSettings& Settings);
bool ParseTimeText(std::string_view Text, TDateTime& Value, const TFormatSettings& Settings);
bool ParseDateTimeText(std::string_view Text, TDateTime& Value, const TFormatSettings& Settings);

// Shortens a format longer than MaxLength by one step (an AM/PM suffix, else trailing "z"s and a
// trailing "."), trimmed of control characters and blanks.
std::string TruncateDateTimeFormat(std::string_view Format, int32_t MaxLength);

// The text of a timestamp's date and time fields (no zone): SQLTimeStampToStr (empty Format =
// "C"), the midnight time appended for an all-zero time, then "." and FractionDigits digits of the
// six-digit microseconds. csInvalidSQLTimeStampValue (Text empty) when the record cannot be
// written by the format (a month or weekday name of an invalid date); else csSuccess.
TConvertStatus SQLTimeStampOffsetToText(const TSQLTimeStamp& Value, int32_t FractionDigits,
                                        std::string& Text, std::string_view Format,
                                        const TFormatSettings& Settings);

// Text parsing with an optional Format (empty: the process settings; else InternalFormatSettings
// with the Format's date part as short date format, "-" or "." as date separator and "." as
// decimal separator; a time Format without a date part keeps InternalFormatSettings' date format
// and separator). Nothing is shared between calls. Value is defined only when the result is true.
bool TryTextToDate(std::string_view Text, std::string_view Format, TDateTime& Value);
bool TryTextToTime(std::string_view Text, std::string_view Format, TDateTime& Value);
bool TryTextToDateTime(std::string_view Text, std::string_view Format, TDateTime& Value);
// Day number of a date text: csDataTruncated (day still written) when it holds a time of day;
// csInvalidDateTimeValue on failure (Day untouched, or 693594 with IgnoreErrors).
TConvertStatus TextToDayNumber(std::string_view Text, std::string_view Format, int32_t& Day,
                               bool IgnoreErrors);
// Milliseconds of the day of a time text (a date part is dropped); csInvalidDateTimeValue on
// failure (Milliseconds untouched, or 0 with IgnoreErrors).
TConvertStatus TextToTimeOfDay(std::string_view Text, std::string_view Format,
                               int32_t& Milliseconds, bool IgnoreErrors);
// A timestamp text with up to six fraction digits (microseconds; further digits are cut). Value
// is written only when the result is true.
bool TextToSQLTimeStamp(std::string_view Text, std::string_view Format, TSQLTimeStamp& Value);
// Splits "<date> <time><DecimalSep><digits>" into the text before the separator and the digits as
// microseconds (right-padded to six, cut after six). No fraction: the whole text and 0. False when
// the fraction text is not made of digits.
bool SplitSecondFraction(std::string_view Text, const TFormatSettings& Settings,
                         std::string& DateTimeText, int32_t& Fraction);
// An all-zero date or time part is accepted; otherwise year 1..9999, month, day, hour <= 23,
// minute and second <= 59 and Fractions < 1000000. An invalid record becomes that of 1899-12-30
// 00:00:00 and csInvalidSQLTimeStampValue is returned.
TConvertStatus ValidateSQLTimeStamp(TSQLTimeStamp& Value);

// ---------------------------------------------------------------------------------------------
// Number and Boolean text reading (the text is trimmed by the callers). None raises.

bool TryReadIntegerText(std::string_view Text, int64_t& Value);    // signed, $ x 0x & % prefixes
bool TryReadUnsignedText(std::string_view Text, uint64_t& Value);  // no minus sign
bool TryReadFloatText(std::string_view Text, double& Value);       // process separators
bool TryReadDecimalText(std::string_view Text, TBcd& Value);       // commas/points group
bool TryReadBooleanText(std::string_view Text, bool& Value);       // numbers, TRUE, FALSE

// ---------------------------------------------------------------------------------------------
// GUID text: trims, adds missing braces, checks the 38-character form and writes it with a NUL
// (DestLength := 38). csInvalidGUIDValue when invalid (nothing written, or the zero GUID text with
// IgnoreErrors).
TConvertStatus TextToGuidChars(std::string_view Text, int32_t& SourceLength, void* Dest,
                               int32_t& DestLength, bool IgnoreErrors);

// ---------------------------------------------------------------------------------------------
// From Date (Int32 day number)
TConvertStatus DateToDateTime(TConvertInfo& info);
TConvertStatus DateToTimeStamp(TConvertInfo& info);
TConvertStatus DateToTimeStampOffset(TConvertInfo& info);
TConvertStatus DateToVarChar(TConvertInfo& info);
TConvertStatus DateToExtVarChar(TConvertInfo& info);
TConvertStatus DateToWVarChar(TConvertInfo& info);
TConvertStatus DateToExtWVarChar(TConvertInfo& info);
TConvertStatus DateToText(TConvertInfo& info);
TConvertStatus DateToWText(TConvertInfo& info);
TConvertStatus DateToBytes(TConvertInfo& info);
TConvertStatus DateToVarBytes(TConvertInfo& info);
TConvertStatus DateToExtBytes(TConvertInfo& info);
TConvertStatus DateToExtVarBytes(TConvertInfo& info);
TConvertStatus DateToBlob(TConvertInfo& info);
TConvertStatus DateToVariant(TConvertInfo& info);

// From Time (Int32 milliseconds)
TConvertStatus TimeToDateTime(TConvertInfo& info);
TConvertStatus TimeToTimeStamp(TConvertInfo& info);
TConvertStatus TimeToTimeStampOffset(TConvertInfo& info);
TConvertStatus TimeToVarChar(TConvertInfo& info);
TConvertStatus TimeToExtVarChar(TConvertInfo& info);
TConvertStatus TimeToWVarChar(TConvertInfo& info);
TConvertStatus TimeToExtWVarChar(TConvertInfo& info);
TConvertStatus TimeToText(TConvertInfo& info);
TConvertStatus TimeToWText(TConvertInfo& info);
TConvertStatus TimeToBytes(TConvertInfo& info);
TConvertStatus TimeToVarBytes(TConvertInfo& info);
TConvertStatus TimeToExtBytes(TConvertInfo& info);
TConvertStatus TimeToExtVarBytes(TConvertInfo& info);
TConvertStatus TimeToBlob(TConvertInfo& info);
TConvertStatus TimeToVariant(TConvertInfo& info);

// From DateTime (Double milliseconds, Date x 86400000 + Time)
TConvertStatus DateTimeToDate(TConvertInfo& info);
TConvertStatus DateTimeToTime(TConvertInfo& info);
TConvertStatus DateTimeToTimeStamp(TConvertInfo& info);
TConvertStatus DateTimeToTimeStampOffset(TConvertInfo& info);
TConvertStatus DateTimeToVarChar(TConvertInfo& info);
TConvertStatus DateTimeToExtVarChar(TConvertInfo& info);
TConvertStatus DateTimeToWVarChar(TConvertInfo& info);
TConvertStatus DateTimeToExtWVarChar(TConvertInfo& info);
TConvertStatus DateTimeToText(TConvertInfo& info);
TConvertStatus DateTimeToWText(TConvertInfo& info);
TConvertStatus DateTimeToBytes(TConvertInfo& info);
TConvertStatus DateTimeToVarBytes(TConvertInfo& info);
TConvertStatus DateTimeToExtBytes(TConvertInfo& info);
TConvertStatus DateTimeToExtVarBytes(TConvertInfo& info);
TConvertStatus DateTimeToBlob(TConvertInfo& info);
TConvertStatus DateTimeToVariant(TConvertInfo& info);

// From TimeStamp (TSQLTimeStamp)
TConvertStatus TimeStampToDate(TConvertInfo& info);
TConvertStatus TimeStampToTime(TConvertInfo& info);
TConvertStatus TimeStampToDateTime(TConvertInfo& info);
TConvertStatus TimeStampToTimeStampOffset(TConvertInfo& info);
TConvertStatus TimeStampToVarChar(TConvertInfo& info);
TConvertStatus TimeStampToExtVarChar(TConvertInfo& info);
TConvertStatus TimeStampToWVarChar(TConvertInfo& info);
TConvertStatus TimeStampToExtWVarChar(TConvertInfo& info);
TConvertStatus TimeStampToText(TConvertInfo& info);
TConvertStatus TimeStampToWText(TConvertInfo& info);
TConvertStatus TimeStampToBytes(TConvertInfo& info);
TConvertStatus TimeStampToVarBytes(TConvertInfo& info);
TConvertStatus TimeStampToExtBytes(TConvertInfo& info);
TConvertStatus TimeStampToExtVarBytes(TConvertInfo& info);
TConvertStatus TimeStampToBlob(TConvertInfo& info);

// From TimeStampOffset (TSQLTimeStampOffset)
TConvertStatus TimeStampOffsetToDate(TConvertInfo& info);
TConvertStatus TimeStampOffsetToTime(TConvertInfo& info);
TConvertStatus TimeStampOffsetToDateTime(TConvertInfo& info);
TConvertStatus TimeStampOffsetToTimeStamp(TConvertInfo& info);
TConvertStatus TimeStampOffsetToVarChar(TConvertInfo& info);
TConvertStatus TimeStampOffsetToExtVarChar(TConvertInfo& info);
TConvertStatus TimeStampOffsetToWVarChar(TConvertInfo& info);
TConvertStatus TimeStampOffsetToExtWVarChar(TConvertInfo& info);
TConvertStatus TimeStampOffsetToText(TConvertInfo& info);
TConvertStatus TimeStampOffsetToWText(TConvertInfo& info);
TConvertStatus TimeStampOffsetToBytes(TConvertInfo& info);
TConvertStatus TimeStampOffsetToVarBytes(TConvertInfo& info);
TConvertStatus TimeStampOffsetToExtBytes(TConvertInfo& info);
TConvertStatus TimeStampOffsetToExtVarBytes(TConvertInfo& info);
TConvertStatus TimeStampOffsetToBlob(TConvertInfo& info);

// ---------------------------------------------------------------------------------------------
// From the four text kinds. <Src>ToFloat also serves dkMoney; <Src>ToBlob of the 8-bit kinds also
// serves dkText. SourceLength is the exact count of units, except that the converters that copy
// text without changing its encoding honour -1 (up to the first NUL).

// From VarChar
TConvertStatus VarCharToTinyInt(TConvertInfo& info);
TConvertStatus VarCharToByte(TConvertInfo& info);
TConvertStatus VarCharToSmallInt(TConvertInfo& info);
TConvertStatus VarCharToWord(TConvertInfo& info);
TConvertStatus VarCharToInteger(TConvertInfo& info);
TConvertStatus VarCharToLongWord(TConvertInfo& info);
TConvertStatus VarCharToBigInt(TConvertInfo& info);
TConvertStatus VarCharToUBigInt(TConvertInfo& info);
TConvertStatus VarCharToReal(TConvertInfo& info);
TConvertStatus VarCharToFloat(TConvertInfo& info);
TConvertStatus VarCharToExtended(TConvertInfo& info);
TConvertStatus VarCharToBCD(TConvertInfo& info);
TConvertStatus VarCharToFMTBCD(TConvertInfo& info);
TConvertStatus VarCharToBoolean(TConvertInfo& info);
TConvertStatus VarCharToDate(TConvertInfo& info);
TConvertStatus VarCharToTime(TConvertInfo& info);
TConvertStatus VarCharToDateTime(TConvertInfo& info);
TConvertStatus VarCharToTimeStamp(TConvertInfo& info);
TConvertStatus VarCharToTimeStampOffset(TConvertInfo& info);
TConvertStatus VarCharToVarChar(TConvertInfo& info);
TConvertStatus VarCharToExtVarChar(TConvertInfo& info);
TConvertStatus VarCharToWVarChar(TConvertInfo& info);
TConvertStatus VarCharToExtWVarChar(TConvertInfo& info);
TConvertStatus VarCharToBytes(TConvertInfo& info);
TConvertStatus VarCharToVarBytes(TConvertInfo& info);
TConvertStatus VarCharToExtBytes(TConvertInfo& info);
TConvertStatus VarCharToExtVarBytes(TConvertInfo& info);
TConvertStatus VarCharToBlob(TConvertInfo& info);
TConvertStatus VarCharToWText(TConvertInfo& info);
TConvertStatus VarCharToVariant(TConvertInfo& info);
TConvertStatus VarCharToGuid(TConvertInfo& info);

// From ExtVarChar
TConvertStatus ExtVarCharToTinyInt(TConvertInfo& info);
TConvertStatus ExtVarCharToByte(TConvertInfo& info);
TConvertStatus ExtVarCharToSmallInt(TConvertInfo& info);
TConvertStatus ExtVarCharToWord(TConvertInfo& info);
TConvertStatus ExtVarCharToInteger(TConvertInfo& info);
TConvertStatus ExtVarCharToLongWord(TConvertInfo& info);
TConvertStatus ExtVarCharToBigInt(TConvertInfo& info);
TConvertStatus ExtVarCharToUBigInt(TConvertInfo& info);
TConvertStatus ExtVarCharToReal(TConvertInfo& info);
TConvertStatus ExtVarCharToFloat(TConvertInfo& info);
TConvertStatus ExtVarCharToExtended(TConvertInfo& info);
TConvertStatus ExtVarCharToBCD(TConvertInfo& info);
TConvertStatus ExtVarCharToFMTBCD(TConvertInfo& info);
TConvertStatus ExtVarCharToBoolean(TConvertInfo& info);
TConvertStatus ExtVarCharToDate(TConvertInfo& info);
TConvertStatus ExtVarCharToTime(TConvertInfo& info);
TConvertStatus ExtVarCharToDateTime(TConvertInfo& info);
TConvertStatus ExtVarCharToTimeStamp(TConvertInfo& info);
TConvertStatus ExtVarCharToTimeStampOffset(TConvertInfo& info);
TConvertStatus ExtVarCharToVarChar(TConvertInfo& info);
TConvertStatus ExtVarCharToExtVarChar(TConvertInfo& info);
TConvertStatus ExtVarCharToWVarChar(TConvertInfo& info);
TConvertStatus ExtVarCharToExtWVarChar(TConvertInfo& info);
TConvertStatus ExtVarCharToBytes(TConvertInfo& info);
TConvertStatus ExtVarCharToVarBytes(TConvertInfo& info);
TConvertStatus ExtVarCharToExtBytes(TConvertInfo& info);
TConvertStatus ExtVarCharToExtVarBytes(TConvertInfo& info);
TConvertStatus ExtVarCharToBlob(TConvertInfo& info);
TConvertStatus ExtVarCharToWText(TConvertInfo& info);
TConvertStatus ExtVarCharToVariant(TConvertInfo& info);
TConvertStatus ExtVarCharToGuid(TConvertInfo& info);

// From WVarChar
TConvertStatus WVarCharToTinyInt(TConvertInfo& info);
TConvertStatus WVarCharToByte(TConvertInfo& info);
TConvertStatus WVarCharToSmallInt(TConvertInfo& info);
TConvertStatus WVarCharToWord(TConvertInfo& info);
TConvertStatus WVarCharToInteger(TConvertInfo& info);
TConvertStatus WVarCharToLongWord(TConvertInfo& info);
TConvertStatus WVarCharToBigInt(TConvertInfo& info);
TConvertStatus WVarCharToUBigInt(TConvertInfo& info);
TConvertStatus WVarCharToReal(TConvertInfo& info);
TConvertStatus WVarCharToFloat(TConvertInfo& info);
TConvertStatus WVarCharToExtended(TConvertInfo& info);
TConvertStatus WVarCharToBCD(TConvertInfo& info);
TConvertStatus WVarCharToFMTBCD(TConvertInfo& info);
TConvertStatus WVarCharToBoolean(TConvertInfo& info);
TConvertStatus WVarCharToDate(TConvertInfo& info);
TConvertStatus WVarCharToTime(TConvertInfo& info);
TConvertStatus WVarCharToDateTime(TConvertInfo& info);
TConvertStatus WVarCharToTimeStamp(TConvertInfo& info);
TConvertStatus WVarCharToTimeStampOffset(TConvertInfo& info);
TConvertStatus WVarCharToVarChar(TConvertInfo& info);
TConvertStatus WVarCharToExtVarChar(TConvertInfo& info);
TConvertStatus WVarCharToWVarChar(TConvertInfo& info);
TConvertStatus WVarCharToExtWVarChar(TConvertInfo& info);
TConvertStatus WVarCharToBytes(TConvertInfo& info);
TConvertStatus WVarCharToVarBytes(TConvertInfo& info);
TConvertStatus WVarCharToExtBytes(TConvertInfo& info);
TConvertStatus WVarCharToExtVarBytes(TConvertInfo& info);
TConvertStatus WVarCharToBlob(TConvertInfo& info);
TConvertStatus WVarCharToWText(TConvertInfo& info);
TConvertStatus WVarCharToText(TConvertInfo& info);  // UTF-8 into a dkText memo
TConvertStatus WVarCharToVariant(TConvertInfo& info);
TConvertStatus WVarCharToGuid(TConvertInfo& info);

// From ExtWVarChar
TConvertStatus ExtWVarCharToTinyInt(TConvertInfo& info);
TConvertStatus ExtWVarCharToByte(TConvertInfo& info);
TConvertStatus ExtWVarCharToSmallInt(TConvertInfo& info);
TConvertStatus ExtWVarCharToWord(TConvertInfo& info);
TConvertStatus ExtWVarCharToInteger(TConvertInfo& info);
TConvertStatus ExtWVarCharToLongWord(TConvertInfo& info);
TConvertStatus ExtWVarCharToBigInt(TConvertInfo& info);
TConvertStatus ExtWVarCharToUBigInt(TConvertInfo& info);
TConvertStatus ExtWVarCharToReal(TConvertInfo& info);
TConvertStatus ExtWVarCharToFloat(TConvertInfo& info);
TConvertStatus ExtWVarCharToExtended(TConvertInfo& info);
TConvertStatus ExtWVarCharToBCD(TConvertInfo& info);
TConvertStatus ExtWVarCharToFMTBCD(TConvertInfo& info);
TConvertStatus ExtWVarCharToBoolean(TConvertInfo& info);
TConvertStatus ExtWVarCharToDate(TConvertInfo& info);
TConvertStatus ExtWVarCharToTime(TConvertInfo& info);
TConvertStatus ExtWVarCharToDateTime(TConvertInfo& info);
TConvertStatus ExtWVarCharToTimeStamp(TConvertInfo& info);
TConvertStatus ExtWVarCharToTimeStampOffset(TConvertInfo& info);
TConvertStatus ExtWVarCharToVarChar(TConvertInfo& info);
TConvertStatus ExtWVarCharToExtVarChar(TConvertInfo& info);
TConvertStatus ExtWVarCharToWVarChar(TConvertInfo& info);
TConvertStatus ExtWVarCharToExtWVarChar(TConvertInfo& info);
TConvertStatus ExtWVarCharToBytes(TConvertInfo& info);
TConvertStatus ExtWVarCharToVarBytes(TConvertInfo& info);
TConvertStatus ExtWVarCharToExtBytes(TConvertInfo& info);
TConvertStatus ExtWVarCharToExtVarBytes(TConvertInfo& info);
TConvertStatus ExtWVarCharToBlob(TConvertInfo& info);
TConvertStatus ExtWVarCharToWText(TConvertInfo& info);
TConvertStatus ExtWVarCharToText(TConvertInfo& info);  // UTF-8 into a dkText memo
TConvertStatus ExtWVarCharToVariant(TConvertInfo& info);
TConvertStatus ExtWVarCharToGuid(TConvertInfo& info);

}  // namespace TDataConverters
}  // namespace travo

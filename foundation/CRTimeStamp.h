// SQL timestamp records: a calendar date with a time of day and a fraction of a second, with and
// without an offset from UTC. Validation, comparison, conversion to and from date-time serials,
// text parsing and formatting, and the two custom variant types that carry them in Variants.
//
// Fractions counts microseconds everywhere: conversions from and to date-time serials (which
// hold milliseconds) multiply and divide by 1000, text forms write six digits and parsed
// fractions are read as six digits.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/SysUtils.h"
#include "platform/Types.h"
#include "platform/Variant.h"

namespace travo {

struct TSQLTimeStamp {
  uint16_t Year = 0;
  uint16_t Month = 0;
  uint16_t Day = 0;
  uint16_t Hour = 0;
  uint16_t Minute = 0;
  uint16_t Second = 0;
  uint32_t Fractions = 0;  // microseconds, 0 .. 999999
  friend bool operator==(const TSQLTimeStamp&, const TSQLTimeStamp&) = default;
};
static_assert(sizeof(TSQLTimeStamp) == 16);

// The offset from UTC is TimeZoneHour x 60 + TimeZoneMinute when TimeZoneHour > 0 and
// TimeZoneHour x 60 - TimeZoneMinute otherwise (local = UTC + offset). TimeZoneMinute is a
// magnitude 0..59, except that an offset of 1..59 minutes east of UTC, which has no hour to carry
// its sign, is written as TimeZoneHour 0 and TimeZoneMinute -1..-59.
struct TSQLTimeStampOffset {
  uint16_t Year = 0;
  uint16_t Month = 0;
  uint16_t Day = 0;
  uint16_t Hour = 0;
  uint16_t Minute = 0;
  uint16_t Second = 0;
  uint32_t Fractions = 0;  // microseconds, 0 .. 999999
  int16_t TimeZoneHour = 0;
  int16_t TimeZoneMinute = 0;
  friend bool operator==(const TSQLTimeStampOffset&, const TSQLTimeStampOffset&) = default;
};
static_assert(sizeof(TSQLTimeStampOffset) == 20);

inline constexpr TSQLTimeStamp NullSQLTimeStamp{};
inline constexpr TSQLTimeStampOffset NullSQLTimeStampOffset{};

// The offset of a record in minutes, and the zone fields for an offset in minutes.
int32_t SQLTimeStampOffsetMinutes(const TSQLTimeStampOffset& ts);
void SetSQLTimeStampOffsetMinutes(TSQLTimeStampOffset& ts, int32_t minutes);

// The records as stored in a record buffer: six little-endian UInt16 fields and the UInt32
// fractions (16 bytes); the offset form adds the Int16 zone hour and minute (20 bytes).
TSQLTimeStamp LoadSQLTimeStamp(const void* p);
void StoreSQLTimeStamp(void* p, const TSQLTimeStamp& ts);
TSQLTimeStampOffset LoadSQLTimeStampOffset(const void* p);
void StoreSQLTimeStampOffset(void* p, const TSQLTimeStampOffset& ts);

// Records -----------------------------------------------------------------------------------------

bool SQLTimeStampIsEmpty(const TSQLTimeStamp& ts);
bool SQLTimeStampIsEmpty(const TSQLTimeStampOffset& ts);  // the offset fields included
// -1, 0 or 1: the first differing field in the order year .. fractions decides.
int32_t SQLTimeStampCompare(const TSQLTimeStamp& a, const TSQLTimeStamp& b);
// -1, 0 or 1 of the two moments, both moved to UTC first.
int32_t SQLTimeStampOffsetCompare(const TSQLTimeStampOffset& a, const TSQLTimeStampOffset& b);
// The record's date and time moved to UTC (one day carry at most). A record whose date is not
// valid (a time-only record) has only its time of day moved.
void SQLTimeStampOffsetToUTC(TSQLTimeStamp& utc, const TSQLTimeStampOffset& ts);

// Year 1..9999, month 1..12, day within the month, hour <= 23, minute and second <= 59,
// fractions below one second; the offset form also -12 <= TimeZoneHour <= 14 with a valid
// TimeZoneMinute, and no minutes beyond +14:00.
bool IsValidSQLTimeStamp(const TSQLTimeStamp& ts);
bool IsValidSQLTimeStampOffset(const TSQLTimeStampOffset& ts);
// Raise EConvertError for an invalid record; an all-zero date part and an all-zero time part are
// each accepted.
void CheckSQLTimeStamp(const TSQLTimeStamp& ts);
void CheckSQLTimeStampOffset(const TSQLTimeStampOffset& ts);

// The record of a date-time serial (Fractions: its milliseconds x 1000).
void DateTimeToSQLTimeStamp(TSQLTimeStamp& ts, TDateTime dt);
TSQLTimeStamp DateTimeToSQLTimeStamp(TDateTime dt);
// The serial of a record: 0 for the empty record; Fractions is cut to whole milliseconds.
// A bad date or time raises EConvertError quoting the fields as year-month-day or
// hour:minute:second.milliseconds (the messages SInvalidDateSpec and SInvalidTimeSpec).
TDateTime SQLTimeStampToDateTime(const TSQLTimeStamp& ts);
TDateTime SQLTimeStampToDateTime(const TSQLTimeStampOffset& ts);  // the zone is not read
// The record of a local date-time serial with the local offset in force at that moment.
void DateTimeToSQLTimeStampOffset(TSQLTimeStampOffset& ts, TDateTime dt);
void DateTimeToSQLTimeStampOffsetTZ(TSQLTimeStampOffset& ts, TDateTime dt, int16_t timeZoneHour,
                                    int16_t timeZoneMinute);

// Text --------------------------------------------------------------------------------------------

// Parse a date-time text (the settings' date and time formats; see TryStrToDateTime). The
// fraction of a second is read from the text's digits: fractionDigits (0..6) of them are kept,
// the rest cut, and Fractions holds them as microseconds. An empty text gives false and leaves ts
// unchanged; any other failure gives false and the empty record.
bool TryStrToSQLTimeStamp(std::string_view s, TSQLTimeStamp& ts, int32_t fractionDigits = 6);
bool TryStrToSQLTimeStampFmt(std::string_view s, TSQLTimeStamp& ts,
                             const TFormatSettings& settings, int32_t fractionDigits = 6);
// A date-time text, optionally followed (after a blank behind the time) by an offset "[+|-]hh:mm";
// no offset means +00:00. An offset text that is not a time gives false.
bool TryStrToSQLTimeStampOffset(std::string_view s, TSQLTimeStampOffset& ts,
                                int32_t fractionDigits = 6);
// The same with the given settings in place of the process settings.
bool TryStrToSQLTimeStampOffsetFmt(std::string_view s, TSQLTimeStampOffset& ts,
                                   const TFormatSettings& settings, int32_t fractionDigits = 6);
// Raises EConvertError "Could not parse SQL TimeStamp Offset string" on failure.
TSQLTimeStampOffset StrToSQLTimeStampOffset(std::string_view s, int32_t fractionDigits = 6);

// The digits that follow the seconds of a date-time text (read with the settings), cut or padded
// with zeros to fractionDigits (0..9) digits; 0 when there are none or the text does not parse.
uint32_t ParseFractions(std::string_view s, const TFormatSettings& settings,
                        int32_t fractionDigits);

// The record written with FormatDateTime's tokens (an empty format means "C"; z .. zzzzzzz write
// the first 1..7 digits of the six-digit fraction; "c" also shows a time whose only non-zero part
// is the fraction). A weekday token needs a valid date.
std::string SQLTimeStampToStr(std::string_view format, const TSQLTimeStamp& ts,
                              const TFormatSettings& settings = DefaultFormatSettings());
std::string SQLTimeStampToStr(std::string_view format, const TSQLTimeStampOffset& ts,
                              const TFormatSettings& settings = DefaultFormatSettings());

// Data objects ------------------------------------------------------------------------------------

// The instance data of a timestamp variant: a checked record.
class TSQLTimeStampData {
 public:
  explicit TSQLTimeStampData(const TSQLTimeStamp& ts);  // CheckSQLTimeStamp first
  TSQLTimeStampData(const TSQLTimeStampData& source);   // checked again
  TSQLTimeStampData& operator=(const TSQLTimeStampData&) = delete;
  TSQLTimeStamp TimeStamp;
};

class TSQLTimeStampOffsetData {
 public:
  explicit TSQLTimeStampOffsetData(const TSQLTimeStampOffset& ts);  // CheckSQLTimeStampOffset
  explicit TSQLTimeStampOffsetData(std::string_view text);  // StrToSQLTimeStampOffset(text, 6)
  TSQLTimeStampOffsetData(const TSQLTimeStampOffsetData& source);
  TSQLTimeStampOffsetData& operator=(const TSQLTimeStampOffsetData&) = delete;
  TSQLTimeStampOffset TimeStamp;
};

// Variants ----------------------------------------------------------------------------------------

class TSQLTimeStampVariantType : public TCustomVariantType {
 public:
  TSQLTimeStampVariantType() : TCustomVariantType("SQLTimeStamp") {}
  void Copy(Variant& dest, const Variant& source, bool indirect) const override;
  TVarCompareResult Compare(const Variant& left, const Variant& right) const override;
};

class TSQLTimeStampOffsetVariantType : public TCustomVariantType {
 public:
  TSQLTimeStampOffsetVariantType() : TCustomVariantType("SQLTimeStampOffset") {}
  void Copy(Variant& dest, const Variant& source, bool indirect) const override;
  TVarCompareResult Compare(const Variant& left, const Variant& right) const override;
};

// The process-wide instances (registered on first use) and their type codes.
const TSQLTimeStampVariantType& SQLTimeStampVariantType();
const TSQLTimeStampOffsetVariantType& SQLTimeStampOffsetVariantType();
TVarType VarSQLTimeStamp();
TVarType VarSQLTimeStampOffset();

// A variant of the timestamp type holding a checked copy of the record (an invalid record raises).
Variant VarSQLTimeStampCreate(const TSQLTimeStamp& ts);
Variant VarSQLTimeStampOffsetCreate(const TSQLTimeStampOffset& ts);

// Empty or Null give the empty record; a double or date variant its record; a variant of the
// type its record; the offset form also parses 8-bit and UTF-16 text. Anything else raises
// EVariantError "Invalid variant type cast".
TSQLTimeStamp VarToSQLTimeStamp(const Variant& v);
TSQLTimeStampOffset VarToSQLTimeStampOffset(const Variant& v);

}  // namespace travo

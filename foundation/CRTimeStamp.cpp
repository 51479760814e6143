#include "foundation/CRTimeStamp.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "platform/Endian.h"
#include "platform/Exceptions.h"
#include "platform/Format.h"
#include "platform/Locale.h"

namespace travo {

namespace {

constexpr const char* SInvalidSQLTimeStamp = "Invalid SQL date/time values";
constexpr const char* SErrInvalidTimeStamp = "Invalid date/timestamp : \"%s\"";
constexpr const char* SCouldNotParseOffset = "Could not parse SQL TimeStamp Offset string";
constexpr const char* SInvalidDateSpec = "%d-%d-%d is not a valid date specification";
constexpr const char* SInvalidTimeSpec = "%d:%d:%d.%d is not a valid time specification";
constexpr uint32_t kMicrosPerSecond = 1000000;

template <class TS>
bool DatePartIsInvalid(const TS& ts) {
  bool allZero = ts.Year == 0 && ts.Month == 0 && ts.Day == 0;
  if (allZero) return false;
  return ts.Year == 0 || ts.Month == 0 || ts.Day == 0 || ts.Year > 9999 || ts.Month > 12 ||
         ts.Day > DaysInMonth(ts.Year, ts.Month);
}

template <class TS>
bool TimeFieldsInvalid(const TS& ts) {
  return ts.Hour > 23 || ts.Minute > 59 || ts.Second > 59 || ts.Fractions >= kMicrosPerSecond;
}

template <class TS>
bool DateAndTimeValid(const TS& ts) {
  return ts.Year >= 1 && ts.Year <= 9999 && ts.Month >= 1 && ts.Month <= 12 && ts.Day >= 1 &&
         ts.Day <= DaysInMonth(ts.Year, ts.Month) && !TimeFieldsInvalid(ts);
}

bool ZoneValid(int16_t h, int16_t m) {
  if (h < -12 || h > 14) return false;
  if (m < 0) return h == 0 && m >= -59;  // a positive offset under one hour
  return m <= 59 && !(h == 14 && m > 0);
}

template <class Dest, class Src>
void CopyFields(Dest& dest, const Src& src) {
  dest.Year = src.Year;
  dest.Month = src.Month;
  dest.Day = src.Day;
  dest.Hour = src.Hour;
  dest.Minute = src.Minute;
  dest.Second = src.Second;
  dest.Fractions = src.Fractions;
}

template <class TS>
TDateTime ToDateTime(const TS& ts) {
  TDateTime date, time;
  if (!TryEncodeDate(ts.Year, ts.Month, ts.Day, date))
    throw EConvertError(Format(SInvalidDateSpec, {ts.Year, ts.Month, ts.Day}));
  if (ts.Fractions >= kMicrosPerSecond ||
      !TryEncodeTime(ts.Hour, ts.Minute, ts.Second, static_cast<int>(ts.Fractions / 1000), time))
    throw EConvertError(Format(SInvalidTimeSpec, {ts.Hour, ts.Minute, ts.Second, ts.Fractions}));
  return ComposeDateTime(date, time);
}

// The fraction digits of the text kept to `digits` (0..6) places, as microseconds.
uint32_t TextMicroseconds(std::string_view s, const TFormatSettings& settings, int32_t digits) {
  digits = std::clamp(digits, 0, 6);
  uint32_t value = ParseFractions(s, settings, digits);
  for (int32_t k = digits; k < 6; ++k) value *= 10;
  return value;
}

bool ParseTimeStamp(std::string_view s, TSQLTimeStamp& ts, const TFormatSettings& settings,
                    int32_t fractionDigits) {
  if (s.empty()) return false;
  TDateTime dt;
  try {
    if (TryStrToDateTime(s, dt, settings)) {
      TSQLTimeStamp r = DateTimeToSQLTimeStamp(dt);
      // The serial holds milliseconds; the text's own digits give the microseconds.
      uint32_t micro = TextMicroseconds(s, settings, fractionDigits);
      if (micro != 0 || r.Fractions == 0) r.Fractions = micro;
      if (IsValidSQLTimeStamp(r)) {
        ts = r;
        return true;
      }
    }
  } catch (const EConvertError&) {
  }
  ts = NullSQLTimeStamp;
  return false;
}

template <class T>
void CheckDataOf(const Variant& v) {
  if (v.CustomDataAs<T>() == nullptr) VarInvalidCast();
}

}  // namespace

TSQLTimeStamp LoadSQLTimeStamp(const void* p) {
  const auto* b = static_cast<const uint8_t*>(p);
  TSQLTimeStamp ts;
  ts.Year = LoadLE16(b);
  ts.Month = LoadLE16(b + 2);
  ts.Day = LoadLE16(b + 4);
  ts.Hour = LoadLE16(b + 6);
  ts.Minute = LoadLE16(b + 8);
  ts.Second = LoadLE16(b + 10);
  ts.Fractions = LoadLE32(b + 12);
  return ts;
}

void StoreSQLTimeStamp(void* p, const TSQLTimeStamp& ts) {
  auto* b = static_cast<uint8_t*>(p);
  StoreLE16(b, ts.Year);
  StoreLE16(b + 2, ts.Month);
  StoreLE16(b + 4, ts.Day);
  StoreLE16(b + 6, ts.Hour);
  StoreLE16(b + 8, ts.Minute);
  StoreLE16(b + 10, ts.Second);
  StoreLE32(b + 12, ts.Fractions);
}

TSQLTimeStampOffset LoadSQLTimeStampOffset(const void* p) {
  const auto* b = static_cast<const uint8_t*>(p);
  TSQLTimeStampOffset ts;
  CopyFields(ts, LoadSQLTimeStamp(b));
  ts.TimeZoneHour = static_cast<int16_t>(LoadLE16(b + 16));
  ts.TimeZoneMinute = static_cast<int16_t>(LoadLE16(b + 18));
  return ts;
}

void StoreSQLTimeStampOffset(void* p, const TSQLTimeStampOffset& ts) {
  auto* b = static_cast<uint8_t*>(p);
  TSQLTimeStamp plain;
  CopyFields(plain, ts);
  StoreSQLTimeStamp(b, plain);
  StoreLE16(b + 16, static_cast<uint16_t>(ts.TimeZoneHour));
  StoreLE16(b + 18, static_cast<uint16_t>(ts.TimeZoneMinute));
}

int32_t SQLTimeStampOffsetMinutes(const TSQLTimeStampOffset& ts) {
  int32_t h = ts.TimeZoneHour, m = ts.TimeZoneMinute;
  return h > 0 ? h * 60 + m : h * 60 - m;
}

void SetSQLTimeStampOffsetMinutes(TSQLTimeStampOffset& ts, int32_t minutes) {
  ts.TimeZoneHour = static_cast<int16_t>(minutes / 60);  // truncated toward zero
  int32_t m = std::abs(minutes) % 60;
  ts.TimeZoneMinute = static_cast<int16_t>(minutes > 0 && minutes < 60 ? -m : m);
}

// Records -----------------------------------------------------------------------------------------

bool SQLTimeStampIsEmpty(const TSQLTimeStamp& ts) { return ts == NullSQLTimeStamp; }

bool SQLTimeStampIsEmpty(const TSQLTimeStampOffset& ts) { return ts == NullSQLTimeStampOffset; }

int32_t SQLTimeStampCompare(const TSQLTimeStamp& a, const TSQLTimeStamp& b) {
  const uint32_t fa[7] = {a.Year, a.Month, a.Day, a.Hour, a.Minute, a.Second, a.Fractions};
  const uint32_t fb[7] = {b.Year, b.Month, b.Day, b.Hour, b.Minute, b.Second, b.Fractions};
  for (int i = 0; i < 7; ++i)
    if (fa[i] != fb[i]) return fa[i] < fb[i] ? -1 : 1;
  return 0;
}

int32_t SQLTimeStampOffsetCompare(const TSQLTimeStampOffset& a, const TSQLTimeStampOffset& b) {
  TSQLTimeStamp ua, ub;
  SQLTimeStampOffsetToUTC(ua, a);
  SQLTimeStampOffsetToUTC(ub, b);
  return SQLTimeStampCompare(ua, ub);
}

void SQLTimeStampOffsetToUTC(TSQLTimeStamp& utc, const TSQLTimeStampOffset& ts) {
  CopyFields(utc, ts);
  if (ts.TimeZoneHour == 0 && ts.TimeZoneMinute == 0) return;
  int64_t m = int64_t{ts.Hour} * 60 + ts.Minute - SQLTimeStampOffsetMinutes(ts);
  int64_t carry = m < 0 ? -1 : m >= 1440 ? 1 : 0;
  m -= carry * 1440;
  utc.Hour = static_cast<uint16_t>(m / 60);
  utc.Minute = static_cast<uint16_t>(m % 60);
  TDateTime d;
  // The day before 0001-01-01 does not exist; the day after 9999-12-31 is 10000-01-01.
  if (carry != 0 && TryEncodeDate(ts.Year, ts.Month, ts.Day, d) && !(d == -693593 && carry < 0)) {
    int y, mo, day;
    DecodeDate(d + static_cast<double>(carry), y, mo, day);
    utc.Year = static_cast<uint16_t>(y);
    utc.Month = static_cast<uint16_t>(mo);
    utc.Day = static_cast<uint16_t>(day);
  }
}

bool IsValidSQLTimeStamp(const TSQLTimeStamp& ts) { return DateAndTimeValid(ts); }

bool IsValidSQLTimeStampOffset(const TSQLTimeStampOffset& ts) {
  return DateAndTimeValid(ts) && ZoneValid(ts.TimeZoneHour, ts.TimeZoneMinute);
}

void CheckSQLTimeStamp(const TSQLTimeStamp& ts) {
  if (DatePartIsInvalid(ts)) {
    char text[32];
    std::snprintf(text, sizeof text, "%u-%u-%u", unsigned{ts.Year}, unsigned{ts.Month},
                  unsigned{ts.Day});
    throw EConvertError(Format(SErrInvalidTimeStamp, {text}));
  }
  if (TimeFieldsInvalid(ts)) throw EConvertError(SInvalidSQLTimeStamp);
}

void CheckSQLTimeStampOffset(const TSQLTimeStampOffset& ts) {
  if (ts.Year == 0 && ts.Month == 0 && ts.Day == 0 && ts.Hour == 0 && ts.Minute == 0 &&
      ts.Second == 0 && ts.TimeZoneHour == 0 && ts.TimeZoneMinute == 0 &&
      ts.Fractions < kMicrosPerSecond)
    return;
  if (DatePartIsInvalid(ts) || TimeFieldsInvalid(ts) ||
      !ZoneValid(static_cast<int16_t>(std::abs(ts.TimeZoneHour)), ts.TimeZoneMinute))
    throw EConvertError(SInvalidSQLTimeStamp);
}

void DateTimeToSQLTimeStamp(TSQLTimeStamp& ts, TDateTime dt) {
  int y, mo, d, h, mi, s, ms;
  DecodeDateTime(dt, y, mo, d, h, mi, s, ms);
  ts.Year = static_cast<uint16_t>(y);
  ts.Month = static_cast<uint16_t>(mo);
  ts.Day = static_cast<uint16_t>(d);
  ts.Hour = static_cast<uint16_t>(h);
  ts.Minute = static_cast<uint16_t>(mi);
  ts.Second = static_cast<uint16_t>(s);
  ts.Fractions = static_cast<uint32_t>(ms) * 1000;
}

TSQLTimeStamp DateTimeToSQLTimeStamp(TDateTime dt) {
  TSQLTimeStamp ts;
  DateTimeToSQLTimeStamp(ts, dt);
  return ts;
}

TDateTime SQLTimeStampToDateTime(const TSQLTimeStamp& ts) {
  if (SQLTimeStampIsEmpty(ts)) return 0;
  return ToDateTime(ts);
}

TDateTime SQLTimeStampToDateTime(const TSQLTimeStampOffset& ts) {
  TSQLTimeStamp plain;
  CopyFields(plain, ts);
  return SQLTimeStampToDateTime(plain);
}

void DateTimeToSQLTimeStampOffset(TSQLTimeStampOffset& ts, TDateTime dt) {
  TSQLTimeStampOffset r;
  DateTimeToSQLTimeStampOffsetTZ(r, dt, 0, 0);
  SetSQLTimeStampOffsetMinutes(r, LocalTimeOffsetMinutesAt(dt));
  ts = r;
}

void DateTimeToSQLTimeStampOffsetTZ(TSQLTimeStampOffset& ts, TDateTime dt, int16_t timeZoneHour,
                                    int16_t timeZoneMinute) {
  CopyFields(ts, DateTimeToSQLTimeStamp(dt));
  ts.TimeZoneHour = timeZoneHour;
  ts.TimeZoneMinute = timeZoneMinute;
}

// Text --------------------------------------------------------------------------------------------

bool TryStrToSQLTimeStamp(std::string_view s, TSQLTimeStamp& ts, int32_t fractionDigits) {
  return ParseTimeStamp(s, ts, DefaultFormatSettings(), fractionDigits);
}

bool TryStrToSQLTimeStampFmt(std::string_view s, TSQLTimeStamp& ts,
                             const TFormatSettings& settings, int32_t fractionDigits) {
  if (s.empty()) {
    ts = NullSQLTimeStamp;
    return false;
  }
  return ParseTimeStamp(s, ts, settings, fractionDigits);
}

bool TryStrToSQLTimeStampOffset(std::string_view s, TSQLTimeStampOffset& ts,
                                int32_t fractionDigits) {
  return TryStrToSQLTimeStampOffsetFmt(s, ts, DefaultFormatSettings(), fractionDigits);
}

bool TryStrToSQLTimeStampOffsetFmt(std::string_view s, TSQLTimeStampOffset& ts,
                                   const TFormatSettings& settings, int32_t fractionDigits) {
  if (s.empty()) return false;
  std::string_view dateTimeText = s, offsetText;
  bool negative = false, hasOffset = false;
  size_t p = s.find(settings.TimeSeparator);
  if (p != std::string_view::npos) p = s.find(' ', p);
  if (p != std::string_view::npos) {
    // An AM/PM marker behind the time belongs to the date-time text.
    size_t q = s.find_first_not_of(' ', p);
    for (std::string_view marker :
         {std::string_view(settings.TimeAMString), std::string_view(settings.TimePMString),
          std::string_view("AM"), std::string_view("PM")}) {
      if (q != std::string_view::npos && !marker.empty() && s.size() - q >= marker.size() &&
          SameText(s.substr(q, marker.size()), marker)) {
        p = s.find(' ', q + marker.size());
        break;
      }
    }
  }
  if (p != std::string_view::npos && p + 1 < s.size()) {
    dateTimeText = s.substr(0, p);
    hasOffset = true;
    size_t q = s.find_first_not_of(' ', p);
    if (q != std::string_view::npos) {
      if (s[q] == '+' || s[q] == '-') negative = s[q++] == '-';
      offsetText = s.substr(q);
    }
  }
  TSQLTimeStampOffset r;
  TDateTime dt, offset = 0;
  bool ok = TryStrToDateTime(dateTimeText, dt, settings) &&
            (!hasOffset || TryStrToTime(offsetText, offset, settings));
  if (ok) {
    TSQLTimeStamp plain;
    ok = false;
    try {
      plain = DateTimeToSQLTimeStamp(dt);
      uint32_t micro = TextMicroseconds(dateTimeText, settings, fractionDigits);
      if (micro != 0 || plain.Fractions == 0) plain.Fractions = micro;
      int oh, om, os, oms;
      DecodeTime(offset, oh, om, os, oms);
      CopyFields(r, plain);
      int32_t minutes = oh * 60 + om;
      SetSQLTimeStampOffsetMinutes(r, negative ? -minutes : minutes);
      ok = IsValidSQLTimeStampOffset(r);
    } catch (const EConvertError&) {
      ok = false;
    }
  }
  ts = ok ? r : NullSQLTimeStampOffset;
  return ok;
}

TSQLTimeStampOffset StrToSQLTimeStampOffset(std::string_view s, int32_t fractionDigits) {
  TSQLTimeStampOffset ts;
  if (!TryStrToSQLTimeStampOffset(s, ts, fractionDigits))
    throw EConvertError(SCouldNotParseOffset);
  return ts;
}

uint32_t ParseFractions(std::string_view s, const TFormatSettings& settings,
                        int32_t fractionDigits) {
  // The digits are those the date-time reading itself finds behind the seconds, so a 12-hour
  // text or an hour that also appears in the date cannot misplace them.
  if (fractionDigits <= 0) return 0;
  fractionDigits = std::min(fractionDigits, 9);
  TDateTime dt;
  std::string_view digits;
  if (!TryStrToDateTimeFraction(s, dt, digits, settings) || digits.empty()) return 0;
  uint32_t value = 0;
  for (int32_t k = 0; k < fractionDigits; ++k) {
    uint32_t d = k < static_cast<int32_t>(digits.size())
                     ? static_cast<uint32_t>(digits[static_cast<size_t>(k)] - '0')
                     : 0;
    value = value * 10 + d;
  }
  return value;
}

std::string SQLTimeStampToStr(std::string_view format, const TSQLTimeStamp& ts,
                              const TFormatSettings& settings) {
  TDateTimeParts parts;
  parts.Year = ts.Year;
  parts.Month = ts.Month;
  parts.Day = ts.Day;
  parts.Hour = ts.Hour;
  parts.Minute = ts.Minute;
  parts.Second = ts.Second;
  parts.Fraction = ts.Fractions;
  return FormatDateTimeParts(format, parts, fsMicroseconds, settings);
}

std::string SQLTimeStampToStr(std::string_view format, const TSQLTimeStampOffset& ts,
                              const TFormatSettings& settings) {
  TSQLTimeStamp plain;
  CopyFields(plain, ts);
  return SQLTimeStampToStr(format, plain, settings);
}

// Data objects ------------------------------------------------------------------------------------

TSQLTimeStampData::TSQLTimeStampData(const TSQLTimeStamp& ts) : TimeStamp(ts) {
  CheckSQLTimeStamp(ts);
}

TSQLTimeStampData::TSQLTimeStampData(const TSQLTimeStampData& source)
    : TSQLTimeStampData(source.TimeStamp) {}

TSQLTimeStampOffsetData::TSQLTimeStampOffsetData(const TSQLTimeStampOffset& ts) : TimeStamp(ts) {
  CheckSQLTimeStampOffset(ts);
}

TSQLTimeStampOffsetData::TSQLTimeStampOffsetData(std::string_view text)
    : TimeStamp(StrToSQLTimeStampOffset(text, 6)) {}

TSQLTimeStampOffsetData::TSQLTimeStampOffsetData(const TSQLTimeStampOffsetData& source)
    : TSQLTimeStampOffsetData(source.TimeStamp) {}

// Variants ----------------------------------------------------------------------------------------

void TSQLTimeStampVariantType::Copy(Variant& dest, const Variant& source, bool indirect) const {
  if (indirect && source.IsByRef()) {
    TCustomVariantType::Copy(dest, source, indirect);
    return;
  }
  CheckDataOf<TSQLTimeStampData>(source);
  dest.SetRaw(VarType(),
              std::make_shared<TSQLTimeStampData>(*source.CustomDataAs<TSQLTimeStampData>()));
}

TVarCompareResult TSQLTimeStampVariantType::Compare(const Variant& left,
                                                    const Variant& right) const {
  CheckDataOf<TSQLTimeStampData>(left);
  CheckDataOf<TSQLTimeStampData>(right);
  int32_t r = SQLTimeStampCompare(left.CustomDataAs<TSQLTimeStampData>()->TimeStamp,
                                  right.CustomDataAs<TSQLTimeStampData>()->TimeStamp);
  return r < 0 ? crLessThan : r == 0 ? crEqual : crGreaterThan;
}

void TSQLTimeStampOffsetVariantType::Copy(Variant& dest, const Variant& source,
                                          bool indirect) const {
  if (indirect && source.IsByRef()) {
    TCustomVariantType::Copy(dest, source, indirect);
    return;
  }
  CheckDataOf<TSQLTimeStampOffsetData>(source);
  dest.SetRaw(VarType(), std::make_shared<TSQLTimeStampOffsetData>(
                             *source.CustomDataAs<TSQLTimeStampOffsetData>()));
}

TVarCompareResult TSQLTimeStampOffsetVariantType::Compare(const Variant& left,
                                                          const Variant& right) const {
  CheckDataOf<TSQLTimeStampOffsetData>(left);
  CheckDataOf<TSQLTimeStampOffsetData>(right);
  int32_t r = SQLTimeStampOffsetCompare(left.CustomDataAs<TSQLTimeStampOffsetData>()->TimeStamp,
                                        right.CustomDataAs<TSQLTimeStampOffsetData>()->TimeStamp);
  return r < 0 ? crLessThan : r == 0 ? crEqual : crGreaterThan;
}

const TSQLTimeStampVariantType& SQLTimeStampVariantType() {
  static const TSQLTimeStampVariantType type;
  return type;
}

const TSQLTimeStampOffsetVariantType& SQLTimeStampOffsetVariantType() {
  static const TSQLTimeStampOffsetVariantType type;
  return type;
}

TVarType VarSQLTimeStamp() { return SQLTimeStampVariantType().VarType(); }

TVarType VarSQLTimeStampOffset() { return SQLTimeStampOffsetVariantType().VarType(); }

Variant VarSQLTimeStampCreate(const TSQLTimeStamp& ts) {
  return Variant::FromCustom(SQLTimeStampVariantType(), std::make_shared<TSQLTimeStampData>(ts));
}

Variant VarSQLTimeStampOffsetCreate(const TSQLTimeStampOffset& ts) {
  return Variant::FromCustom(SQLTimeStampOffsetVariantType(),
                             std::make_shared<TSQLTimeStampOffsetData>(ts));
}

TSQLTimeStamp VarToSQLTimeStamp(const Variant& v) {
  const Variant& d = v.Deref();
  TVarType type = d.VType();
  if (type == varEmpty || type == varNull) return NullSQLTimeStamp;
  if (type == varDouble || type == varDate) return DateTimeToSQLTimeStamp(d.RawDouble());
  if (type == VarSQLTimeStamp()) {
    CheckDataOf<TSQLTimeStampData>(d);
    return d.CustomDataAs<TSQLTimeStampData>()->TimeStamp;
  }
  VarInvalidCast();
}

TSQLTimeStampOffset VarToSQLTimeStampOffset(const Variant& v) {
  const Variant& d = v.Deref();
  TVarType type = d.VType();
  if (type == varEmpty || type == varNull) return NullSQLTimeStampOffset;
  if (type == varString) return TSQLTimeStampOffsetData(d.StrRef()).TimeStamp;
  if (type == varOleStr || type == varUString)
    return TSQLTimeStampOffsetData(d.AsString()).TimeStamp;
  if (type == varDouble || type == varDate) {
    TSQLTimeStampOffset ts;
    DateTimeToSQLTimeStampOffset(ts, d.RawDouble());
    return ts;
  }
  if (type == VarSQLTimeStampOffset()) {
    CheckDataOf<TSQLTimeStampOffsetData>(d);
    return d.CustomDataAs<TSQLTimeStampOffsetData>()->TimeStamp;
  }
  VarInvalidCast();
}

}  // namespace travo

/*
 * Converts between text and two forms of a time of day: a 12-byte time record and a timestamp of
 * which the time counts. Text going in is completed with a date if it has none, parsed into a
 * timestamp and stored in either form; wide text is first turned into UTF-8. A time going out is
 * formatted as UTF-8 and copied as narrow or wide text. Heap text takes the same path once its
 * pointer is followed. RegisterConverters enters the functions in a manager by pair of kinds.
 */
#include "python/Python_DataConverters.h"

#include <cstring>
#include <string>
#include <string_view>

#include "foundation/CRTimeStamp.h"
#include "platform/TextUtils.h"
#include "platform/Unicode.h"
#include "typemap/CRConvertText.h"

namespace travo {

// Copying with memcpy lets p have any alignment. Bytes 6 and 7 are padding and are skipped, so
// Fraction starts at offset 8.
TTimeRecord LoadTimeRecord(const void* p) {
  const auto* b = static_cast<const uint8_t*>(p);
  TTimeRecord r;
  std::memcpy(&r.Hour, b, 2);
  std::memcpy(&r.Minute, b + 2, 2);
  std::memcpy(&r.Second, b + 4, 2);
  std::memcpy(&r.Fraction, b + 8, 4);
  return r;
}

void StoreTimeRecord(void* p, const TTimeRecord& value) {
  auto* b = static_cast<uint8_t*>(p);
  std::memcpy(b, &value.Hour, 2);
  std::memcpy(b + 2, &value.Minute, 2);
  std::memcpy(b + 4, &value.Second, 2);
  // Zeroed padding makes equal times give equal bytes.
  std::memset(b + 6, 0, 2);
  std::memcpy(b + 8, &value.Fraction, 4);
}

namespace {

TSQLTimeStamp LoadTimeStamp(const void* p) {
  TSQLTimeStamp ts;
  std::memcpy(&ts, p, sizeof ts);  // a record of plain integers, laid out as the kind's bytes
  return ts;
}

void StoreTimeStamp(void* p, const TSQLTimeStamp& ts) { std::memcpy(p, &ts, sizeof ts); }

// A heap text source (dkExtVarChar, dkExtWVarChar): the cell holds a pointer to the units, or
// none for empty text. Read as the in-place kinds once the pointer is followed.
TConvertInfo FollowCell(const TConvertInfo& info) {
  // One zero char16_t reads as empty text for narrow and wide sources alike. It is static because
  // the returned copy still points at it after the call.
  static const char16_t empty[1] = {0};
  TConvertInfo plain = info;
  const void* text = LoadCellPointer(static_cast<const uint8_t*>(info.Source));
  plain.Source = text != nullptr ? text : empty;
  if (text == nullptr) plain.SourceLength = 0;
  return plain;
}

std::string SourceText(const TConvertInfo& info) {
  const char* src = static_cast<const char*>(info.Source) + info.SourceOffset;
  // A negative length marks text that ends at its zero terminator; any other length is taken as
  // the count, and no terminator is looked for.
  const size_t len =
      info.SourceLength < 0 ? std::strlen(src) : static_cast<size_t>(info.SourceLength);
  return std::string(src, len);
}

std::string WideSourceText(const TConvertInfo& info) {
  // The offset counts UTF-16 units, so offset 3 starts at byte 6. The product is made in 64 bits
  // so that a large offset cannot overflow.
  const auto* bytes = static_cast<const uint8_t*>(info.Source) + 2 * int64_t{info.SourceOffset};
  std::u16string wide;
  if (info.SourceLength < 0) {
    for (size_t i = 0;; ++i) {
      char16_t c;
      std::memcpy(&c, bytes + 2 * i, 2);
      if (c == 0) break;
      wide += c;
    }
  } else {
    wide.resize(static_cast<size_t>(info.SourceLength));
    if (!wide.empty()) std::memcpy(wide.data(), bytes, wide.size() * 2);
  }
  return UTF16ToUTF8(wide);
}

// A time text, with today's date put in front when it has no date, parsed with the settings'
// short date and long time formats.
bool ParseTimeText(std::string text, const TConvertInfo& info, TSQLTimeStamp& ts) {
  const TFormatSettings& fs = *info.FormatSettings;
  text = std::string(TrimBlanks(text));
  // A blank left after trimming counts as the sign of a date. 10:20:30 has none, so today's date
  // and a blank go in front, and the text then matches the joined date and time format below.
  if (text.find(' ') == std::string::npos)
    text = FormatDateTime(fs.ShortDateFormat, TDataConverters::CurrentDate(), fs) + " " + text;
  const std::string format = fs.ShortDateFormat + " " + fs.LongTimeFormat;
  return TDataConverters::TextToSQLTimeStamp(text, format, ts);
}

// Pads the microseconds to six digits, then cuts to the scale without rounding. Padding must come
// first: 1500 becomes 001500, which scale 3 cuts to 001. The scale must not be negative, as it is
// used as a size.
std::string FractionDigits(uint32_t fraction, int32_t scale) {
  std::string digits = std::to_string(fraction);
  if (digits.size() < 6) digits.insert(0, 6 - digits.size(), '0');
  if (scale < static_cast<int32_t>(digits.size())) digits.resize(static_cast<size_t>(scale));
  return digits;
}

TConvertStatus CopyText(const std::string& text, TConvertInfo& info) {
  int32_t sourceLength = static_cast<int32_t>(text.size());
  const TConvertStatus status =
      TDataConverters::CopyAnsiChars(text.data(), 0, sourceLength, info.Dest, info.DestOffset,
                                     info.DestLength, info.IgnoreConvertErrors);
  // Time text cut short could read as a different time, so truncation is reported as an overflow.
  return status == csStringTruncated ? csValueOverflow : status;
}

TConvertStatus CopyWideText(const std::string& text, TConvertInfo& info) {
  const std::u16string wide = UTF8ToUTF16(text);
  int32_t sourceLength = static_cast<int32_t>(wide.size());
  const TConvertStatus status =
      TDataConverters::CopyWideChars(wide.data(), 0, sourceLength, info.Dest, info.DestOffset,
                                     info.DestLength, info.IgnoreConvertErrors);
  return status == csStringTruncated ? csValueOverflow : status;
}

// The time part of a timestamp-time as text: the timestamp written with the rule's format (the
// short date and, unless it is midnight, the long time when there is none), the fraction
// digits of the source scale, and then only what follows the first blank.
bool TimeStampTimeText(const TConvertInfo& info, std::string& text) {
  const TSQLTimeStamp ts = LoadTimeStamp(info.Source);
  const std::string format = TDataConverters::TruncateDateTimeFormat(info.Format, info.DestLength);
  // The digit count is held between 0 and 6: scale 9 gives 6, and a negative scale gives 0.
  const int32_t digits = info.SourceScale > 0 ? std::min(info.SourceScale, 6) : 0;
  if (TDataConverters::SQLTimeStampOffsetToText(ts, digits, text, format,
                                                *info.FormatSettings) != csSuccess)
    return false;
  const size_t blank = text.find(' ');
  if (blank != std::string::npos)
    text = std::string(TrimBlanks(std::string_view(text).substr(blank + 1)));
  return true;
}

// The stored stamp keeps the parsed date, which is today's if the text had none. On failure the
// status is the same with or without IgnoreConvertErrors; the flag only decides whether the stamp
// for 0.0 is written or the destination is left alone.
TConvertStatus TextToTimeStampTime(const std::string& text, TConvertInfo& info) {
  TSQLTimeStamp ts;
  if (ParseTimeText(text, info, ts)) {
    StoreTimeStamp(info.Dest, ts);
    return csSuccess;
  }
  if (info.IgnoreConvertErrors) StoreTimeStamp(info.Dest, DateTimeToSQLTimeStamp(0.0));
  return csInvalidDateTimeValue;
}

}  // namespace

namespace TPythonDataConverters {

TConvertStatus StrToTimeRecord(TConvertInfo& info) {
  TSQLTimeStamp ts;
  if (ParseTimeText(SourceText(info), info, ts)) {
    StoreTimeRecord(info.Dest, {ts.Hour, ts.Minute, ts.Second, ts.Fractions});
    return csSuccess;
  }
  if (info.IgnoreConvertErrors) StoreTimeRecord(info.Dest, {});
  return csInvalidDateTimeValue;
}

TConvertStatus TimeRecordToStr(TConvertInfo& info) {
  const TTimeRecord r = LoadTimeRecord(info.Source);
  // The fields come from raw bytes, so they are checked before formatting: 23:59:59 passes,
  // 24:00:00 does not and gives empty text with an error status.
  if (r.Hour > 23 || r.Minute > 59 || r.Second > 59) {
    CopyText(std::string(), info);
    return csInvalidDateTimeValue;
  }
  TDateTimeParts parts;
  parts.Hour = r.Hour;
  parts.Minute = r.Minute;
  parts.Second = r.Second;
  std::string text =
      FormatDateTimeParts(info.FormatSettings->LongTimeFormat, parts, fsMicroseconds,
                          *info.FormatSettings);
  // The separator is a point whatever the format settings say. A fraction of 1500 at scale 3 adds
  // .001; scale 0 adds nothing.
  if (info.SourceScale > 0) text += "." + FractionDigits(r.Fraction, info.SourceScale);
  return CopyText(text, info);
}

TConvertStatus TimeStampTimeToStr(TConvertInfo& info) {
  std::string text;
  if (!TimeStampTimeText(info, text)) {
    CopyText(std::string(), info);
    return csInvalidDateTimeValue;
  }
  return CopyText(text, info);
}

TConvertStatus StrToTimeStampTime(TConvertInfo& info) {
  return TextToTimeStampTime(SourceText(info), info);
}

TConvertStatus TimeStampTimeToWideStr(TConvertInfo& info) {
  std::string text;
  if (!TimeStampTimeText(info, text)) {
    CopyWideText(std::string(), info);
    return csInvalidDateTimeValue;
  }
  return CopyWideText(text, info);
}

TConvertStatus WideStrToTimeStampTime(TConvertInfo& info) {
  return TextToTimeStampTime(WideSourceText(info), info);
}

// FollowCell returns a copy, so the length the converter leaves in plain must be carried back to
// the caller's info. The other two Ext functions do the same.
TConvertStatus ExtStrToTimeRecord(TConvertInfo& info) {
  TConvertInfo plain = FollowCell(info);
  const TConvertStatus status = StrToTimeRecord(plain);
  info.DestLength = plain.DestLength;
  return status;
}

TConvertStatus ExtStrToTimeStampTime(TConvertInfo& info) {
  TConvertInfo plain = FollowCell(info);
  const TConvertStatus status = StrToTimeStampTime(plain);
  info.DestLength = plain.DestLength;
  return status;
}

TConvertStatus ExtWideStrToTimeStampTime(TConvertInfo& info) {
  TConvertInfo plain = FollowCell(info);
  const TConvertStatus status = WideStrToTimeStampTime(plain);
  info.DestLength = plain.DestLength;
  return status;
}

}  // namespace TPythonDataConverters

void TPythonConverterManager::RegisterConverters(TConverterManager& manager) {
  using namespace TPythonDataConverters;
  // The first function converts the first kind to the second, the other one goes back. Each pair
  // is therefore entered twice with both kinds and functions swapped; swapping only one would run
  // a converter on bytes of the wrong kind.
  manager.AddOnDemandConverter(dkTimeRecord, dkVarChar, TimeRecordToStr, StrToTimeRecord);
  manager.AddOnDemandConverter(dkVarChar, dkTimeRecord, StrToTimeRecord, TimeRecordToStr);
  manager.AddOnDemandConverter(dkTimeStampTime, dkVarChar, TimeStampTimeToStr, StrToTimeStampTime);
  manager.AddOnDemandConverter(dkVarChar, dkTimeStampTime, StrToTimeStampTime, TimeStampTimeToStr);
  manager.AddOnDemandConverter(dkTimeStampTime, dkWVarChar, TimeStampTimeToWideStr,
                               WideStrToTimeStampTime);
  manager.AddOnDemandConverter(dkWVarChar, dkTimeStampTime, WideStrToTimeStampTime,
                               TimeStampTimeToWideStr);
  // Record sets that keep strings in buffers of their own (the cursor's) hold text columns in the
  // heap kinds: a type-cast rule to a time reads them from there.
  manager.AddOnDemandConverter(dkExtVarChar, dkTimeRecord, ExtStrToTimeRecord, nullptr);
  manager.AddOnDemandConverter(dkExtVarChar, dkTimeStampTime, ExtStrToTimeStampTime, nullptr);
  manager.AddOnDemandConverter(dkExtWVarChar, dkTimeStampTime, ExtWideStrToTimeStampTime,
                               nullptr);
}

}  // namespace travo

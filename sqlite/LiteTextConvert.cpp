#include "sqlite/LiteTextConvert.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "foundation/MemData.h"
#include "platform/SysUtils.h"

namespace travo {

namespace LiteTextConvert {

namespace {

constexpr const char* SCouldNotParseOffset = "Could not parse SQL TimeStamp Offset string";

// The serials of 0001-01-01 and of the day after 9999-12-31.
constexpr double kMinDateTime = -693593.0;
constexpr double kMaxDateTimeLimit = 2958466.0;
constexpr double kUnixEpochJulianDay = 2440587.5;

bool IsSeparator(char c) { return c == ',' || c == '-' || c == '.' || c == '/' || c == ':'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::string_view TrimBlanks(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// A decimal integer with an optional sign and nothing else; -1 when the text is not one.
int32_t DecimalOrMinusOne(std::string_view s) {
  s = TrimBlanks(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int32_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return -1;
  return value;
}

TFormatSettings MakeSettings(char dateSeparator, char timeSeparator, std::string_view dateFormat,
                             std::string_view timeFormat) {
  TFormatSettings settings = DefaultFormatSettings();
  settings.DateSeparator = dateSeparator;
  settings.ShortDateFormat = std::string(dateFormat);
  settings.TimeSeparator = timeSeparator;
  settings.ShortTimeFormat = std::string(timeFormat);
  return settings;
}

bool InDateTimeRange(double value) {
  return std::isfinite(value) && value >= kMinDateTime && value < kMaxDateTimeLimit;
}

bool UnixSecondsToDateTime(double seconds, TDateTime& value) {
  if (!std::isfinite(seconds)) return false;
  try {
    value = UnixToDateTime(seconds);
  } catch (const EConvertError&) {
    return false;
  }
  return InDateTimeRange(value);
}

// "yyyy-mm-dd" or "yyyy-mm-dd hh:nn:ss" of a valid date and time, with a year of three or more
// digits, read straight from the characters: the form the client writes and most often reads
// back, which the general scanner reads to the same value under the default formats. False for
// any other text.
bool ReadPlainDateTime(std::string_view text, TDateTime& result) {
  if (text.size() != 10 && text.size() != 19) return false;
  auto number = [&text](size_t from, size_t count, int& out) {
    out = 0;
    for (size_t i = from; i < from + count; ++i) {
      if (!IsDigit(text[i])) return false;
      out = out * 10 + (text[i] - '0');
    }
    return true;
  };
  int y = 0, m = 0, d = 0;
  if (!number(0, 4, y) || text[4] != '-' || !number(5, 2, m) || text[7] != '-' ||
      !number(8, 2, d) || y < 100)
    return false;
  TDateTime date = 0;
  if (!TryEncodeDate(y, m, d, date)) return false;
  if (text.size() == 10) {
    result = date;
    return true;
  }
  int h = 0, n = 0, sec = 0;
  if (text[10] != ' ' || !number(11, 2, h) || text[13] != ':' || !number(14, 2, n) ||
      text[16] != ':' || !number(17, 2, sec))
    return false;
  TDateTime time = 0;
  if (!TryEncodeTime(h, n, sec, 0, time)) return false;
  result = ComposeDateTime(date, time);
  return true;
}

// Reads the text; false when it cannot be read.
bool ReadDateTime(std::string_view text, char dateSeparator, char timeSeparator,
                  std::string_view dateFormat, std::string_view timeFormat, bool unixJulian,
                  TDateTime& result, int32_t& fraction) {
  // From the last character down to the second: the last two separators and the end of the
  // digits that may form a fraction of seconds.
  const size_t npos = std::string_view::npos;
  size_t p1 = npos, p2 = npos, z = npos;
  int count = 0;
  for (size_t i = text.size() - 1; i >= 1; --i) {
    char c = text[i];
    if (IsSeparator(c)) {
      if (++count == 1) {
        p1 = i;
      } else {
        p2 = i;
        break;
      }
    } else if (z == npos && (IsDigit(c) || c == 'Z')) {
      z = i;
    }
  }

  TFormatSettings settings = MakeSettings(dateSeparator, timeSeparator, dateFormat, timeFormat);
  if (count >= 2) {
    std::string rebuilt(text);
    if ((text[p1] == '.' || text[p1] == ',') && text[p2] == timeSeparator) {
      std::string_view digits;
      std::string_view rest;
      if (z != npos && z > p1) {
        digits = text.substr(p1 + 1, z - p1);
        rest = text.substr(z + 1);
      } else {
        rest = text.substr(p1 + 1);
      }
      rebuilt = std::string(text.substr(0, p1)) + std::string(rest);
      if (!digits.empty() && digits.back() == 'Z') digits.remove_suffix(1);
      if (!digits.empty()) {
        std::string six(digits.substr(0, FractionDigits));
        six.append(FractionDigits - six.size(), '0');
        for (char c : six)
          if (!IsDigit(c)) return false;
        fraction = std::atoi(six.c_str());
      }
    }
    return TryStrToDateTime(rebuilt, result, settings);
  }

  if (count == 1) {
    // A lone separator that is the decimal separator makes a number; any other one a date or a
    // time (12:30) when the text reads as one.
    double number = 0;
    bool isNumber =
        text[p1] == settings.DecimalSeparator && TryStrToFloat(text, number, settings);
    if (!isNumber) {
      if (TryStrToDateTime(text, result, settings)) return true;
      if (!TryStrToFloat(text, number, settings)) return false;
    }
    if (unixJulian)
      return UnixSecondsToDateTime((number - kUnixEpochJulianDay) * SecsPerDay, result);
    result = number;
    return InDateTimeRange(result);
  }

  int64_t whole = 0;
  if (!TryStrToInt64(text, whole)) return false;
  if (unixJulian) return UnixSecondsToDateTime(static_cast<double>(whole), result);
  result = static_cast<double>(whole);
  return InDateTimeRange(result);
}

}  // namespace

void SplitTypeSize(std::string& typeName, int32_t& precision, int32_t& scale) {
  precision = -1;
  scale = -1;
  size_t open = typeName.find('(');
  size_t close = typeName.find(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return;
  std::string_view inner =
      TrimBlanks(std::string_view(typeName).substr(open + 1, close - open - 1));
  size_t comma = inner.find(',');
  if (comma != std::string_view::npos) {
    precision = DecimalOrMinusOne(inner.substr(0, comma));
    scale = DecimalOrMinusOne(inner.substr(comma + 1));
  } else {
    precision = DecimalOrMinusOne(inner);
  }
  typeName.erase(open);
}

TDateTime TextToDateTime(uint16_t dataType, std::string_view text, char dateSeparator,
                         char timeSeparator, std::string_view dateFormat,
                         std::string_view timeFormat, bool unixJulian, int32_t& fraction,
                         bool& error) {
  fraction = 0;
  error = false;
  TDateTime result = 0;
  const bool plain = dateSeparator == '-' && timeSeparator == ':' && dateFormat == "yyyy-mm-dd" &&
                     timeFormat == "hh:nn:ss" && ReadPlainDateTime(text, result);
  if (!plain && text.size() >= 2 && !ReadDateTime(text, dateSeparator, timeSeparator, dateFormat,
                                        timeFormat, unixJulian, result, fraction)) {
    fraction = 0;
    error = true;
    return 0;
  }
  if (dataType == dkDate) return std::trunc(result);
  if (dataType == dkTime) return std::fabs(result - std::trunc(result));
  return result;
}

bool ReadPlainDate(std::string_view text, TDateTime& date) {
  // ReadPlainDateTime's reading of "yyyy-mm-dd", the day counted here rather than through
  // TryEncodeDate: a date column reads one of these for every row.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  int part[3] = {0, 0, 0};
  static constexpr uint8_t kPart[10] = {0, 0, 0, 0, 3, 1, 1, 3, 2, 2};
  for (size_t i = 0; i < 10; ++i) {
    if (kPart[i] == 3) continue;
    const unsigned digit = static_cast<unsigned>(text[i]) - '0';
    if (digit > 9) return false;
    part[kPart[i]] = part[kPart[i]] * 10 + static_cast<int>(digit);
  }
  const int year = part[0], month = part[1], day = part[2];
  if (year < 100 || month < 1 || month > 12 || day < 1) return false;
  static constexpr int kDays[13] = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  static constexpr int kBefore[13] = {0, 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const int leapDay = leap && month > 2 ? 1 : 0;
  if (day > kDays[month] + (leap && month == 2 ? 1 : 0)) return false;
  const int y = year - 1;
  const int32_t number = y * 365 + y / 4 - y / 100 + y / 400 + kBefore[month] + leapDay + day;
  date = static_cast<TDateTime>(number - DateDelta);
  return true;
}

void TextToTimeStampOffset(TSQLTimeStampOffset& value, std::string_view text, char dateSeparator,
                           char timeSeparator, std::string_view dateFormat,
                           std::string_view timeFormat) {
  TFormatSettings settings = MakeSettings(dateSeparator, timeSeparator, dateFormat, timeFormat);
  if (!TryStrToSQLTimeStampOffsetFmt(text, value, settings, FractionDigits))
    throw EConvertError(SCouldNotParseOffset);
}

std::string FormatFraction(uint32_t fractions, uint16_t digits) {
  if (fractions == 0) return std::string();
  std::string text = std::to_string(fractions);
  if (text.size() < digits) text.insert(0, digits - text.size(), '0');
  text.erase(text.find_last_not_of('0') + 1);
  return DefaultFormatSettings().DecimalSeparator + text;
}

std::string FormatZoneOffset(int16_t hours, int16_t minutes, char separator) {
  if (hours == 0 && minutes == 0) return std::string();
  auto twoDigits = [](int v) {
    std::string s = std::to_string(std::abs(v));
    return s.size() < 2 ? "0" + s : s;
  };
  return (hours >= 0 ? "+" : "-") + twoDigits(hours) + separator + twoDigits(minutes);
}

}  // namespace LiteTextConvert

}  // namespace travo

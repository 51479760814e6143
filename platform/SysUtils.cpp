/*
 * Converts dates, times, integers, floats and four-decimal currency to and from text, does the
 * calendar arithmetic under them, and reads the clock. A date-time is a serial: the integral part
 * counts days from 1899-12-30 and the fraction's magnitude is the time of day. DateTimeToTimeStamp
 * is the one place that splits a serial, so the decoders, the weekday, the formatter and the Unix
 * conversion share its millisecond rounding and its range check. Text output runs a format string
 * through a one-pass interpreter; text input moves a cursor over the characters and reports
 * failure as false, which the StrTo functions turn into EConvertError. Float output takes decimal
 * digits from to_chars and rounds them as text. The mutable state shared between calls is the
 * settings object behind DefaultFormatSettings.
 */
#include "platform/SysUtils.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <vector>

#include "platform/Exceptions.h"
#include "platform/Format.h"
#include "platform/TextUtils.h"

namespace travo {

namespace {

constexpr int32_t kMinDay = 1;               // 0001-01-01
constexpr int32_t kMaxDay = 3652059;         // 9999-12-31
// Days of the year that precede a month. The row is 1 for a leap year, so the bool from IsLeapYear
// can select it, and column 0 is filler that lets months 1 to 12 index directly.
constexpr int kDaysBeforeMonth[2][13] = {
    {0, 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334},
    {0, 0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335}};

// Folds a to z and leaves other bytes alone, whatever the locale, so bytes of multi-byte
// characters pass through unchanged.
char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// An empty `what` does not match. That lets an empty marker in the settings fall through to the
// next candidate instead of being found everywhere.
bool StartsWithNoCase(std::string_view text, size_t pos, std::string_view what) {
  // The position is compared with the size before the subtraction, because an unsigned difference
  // would wrap for a position past the end.
  if (what.empty() || pos > text.size() || text.size() - pos < what.size()) return false;
  for (size_t i = 0; i < what.size(); ++i)
    if (UpperAscii(text[pos + i]) != UpperAscii(what[i])) return false;
  return true;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Day number (1 = 0001-01-01) of a valid date.
int32_t DayNumber(int year, int month, int day) {
  int y = year - 1;
  // Counts the full years before this one, adds their leap days, then the days within the year.
  // 2000-03-01 gives 1999 * 365 + 499 - 19 + 4 + 60 + 1 = 730180. The month must already be 1 to
  // 12, since it indexes the table.
  return y * 365 + y / 4 - y / 100 + y / 400 + kDaysBeforeMonth[IsLeapYear(year)][month] + day;
}

// Year, month and day of a day number (1 = 0001-01-01); days below 1 give zeros.
void DayNumberToDate(int64_t dayNumber, int& year, int& month, int& day) {
  if (dayNumber < 1) {
    year = month = day = 0;
    return;
  }
  // From here t is a zero-based day offset, cut down by ever shorter cycles: 146097 days in 400
  // years, 36524 in a century, 1461 in four years, 365 in a year.
  int64_t t = dayNumber - 1;
  int64_t y = 1;
  y += 400 * (t / 146097);
  t %= 146097;
  int64_t c = t / 36524;
  // The fourth century of a cycle has one day more than 36524, so its last day divides to 4. Day
  // 146097 has t = 146096 and c = 4; held at 3, it goes on to year 397 with t = 1460, where n is
  // held at 3 as well, and ends as 0400-12-31 instead of a day in year 401.
  if (c == 4) c = 3;  // the last day of a 400-year cycle
  y += 100 * c;
  t -= c * 36524;
  y += 4 * (t / 1461);
  t %= 1461;
  int64_t n = t / 365;
  if (n == 4) n = 3;  // the last day of a leap cycle
  y += n;
  t -= n * 365;
  year = static_cast<int>(y);
  const int* before = kDaysBeforeMonth[IsLeapYear(year)];
  // t is now the zero-based day of the year. The search goes down from December to the last month
  // that starts at or before it; January starts at 0, so it is where the search ends at the
  // latest.
  int m = 12;
  while (m > 1 && before[m] > t) --m;
  month = m;
  day = static_cast<int>(t - before[m] + 1);
}

[[noreturn]] void RaiseInvalidDateTimeFloat(double value) {
  // FloatToStr writes NaN and infinities as words, so the message can be built for those values
  // too.
  throw EConvertError(Format("'%s' is not a valid date and time", {FloatToStr(value)}));
}

}  // namespace

TFormatSettings& DefaultFormatSettings() {
  // Built on the first call and then shared by the whole process. The reference is mutable, so a
  // change made through it shows in later conversions that use these settings; changing it while
  // another thread converts needs locking by the caller.
  static TFormatSettings settings;
  return settings;
}

// Calendar -------------------------------------------------------------------------------------

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// A month outside 1 to 12 has 0 days, which no day number can satisfy.
int DaysInMonth(int year, int month) {
  static constexpr int kDays[13] = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  return (month == 2 && IsLeapYear(year)) ? 29 : kDays[month];
}

// Leaves `date` untouched when it answers false. The month is tested before DayNumber uses it as a
// table index, and the result is a whole number of days, negative before 1899-12-30.
bool TryEncodeDate(int year, int month, int day, TDateTime& date) {
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 ||
      day > DaysInMonth(year, month))
    return false;
  date = static_cast<TDateTime>(DayNumber(year, month, day) - DateDelta);
  return true;
}

// Refuses hour 24 and second 60, so a result lies in [0, 1). `time` keeps its old value on
// failure.
bool TryEncodeTime(int hour, int minute, int second, int msec, TDateTime& time) {
  if (hour < 0 || hour >= 24 || minute < 0 || minute >= 60 || second < 0 || second >= 60 ||
      msec < 0 || msec >= 1000)
    return false;
  // The fields are summed as integer milliseconds and divided once, which leaves a single rounding
  // in the result. 06:00 is 21600000 / 86400000 = 0.25.
  int64_t ms = int64_t{hour} * 3600000 + int64_t{minute} * 60000 + int64_t{second} * 1000 + msec;
  time = static_cast<TDateTime>(ms) / static_cast<TDateTime>(MSecsPerDay);
  return true;
}

// The throwing form of TryEncodeDate.
TDateTime EncodeDate(int year, int month, int day) {
  TDateTime value;
  if (!TryEncodeDate(year, month, day, value))
    throw EConvertError("Invalid argument to date encode");
  return value;
}

TDateTime EncodeTime(int hour, int minute, int second, int msec) {
  TDateTime value;
  if (!TryEncodeTime(hour, minute, second, msec, value))
    throw EConvertError("Invalid argument to time encode");
  return value;
}

// The time is a magnitude, so on a negative date it moves the serial away from zero: date -1 and
// time 0.5 give -1.5, which DateTimeToTimeStamp splits back into the same two parts. Adding it
// would give -0.5, which is noon of another day.
TDateTime ComposeDateTime(TDateTime date, TDateTime time) {
  return date >= 0 ? date + time : date - time;
}

TTimeStamp DateTimeToTimeStamp(TDateTime value) {
  // The day count is the integral part (toward zero), the time of day the fraction's magnitude,
  // both from the value rounded to whole milliseconds: -1.5 is 1899-12-29 12:00.
  // Days 0001-01-01 .. 10000-01-01 (the last one reached by rounding 9999-12-31 23:59:59.9995).
  double msTotal = std::round(value * static_cast<double>(MSecsPerDay));
  // Must come before the cast, because converting NaN or a double beyond the int64_t range is
  // undefined. The limit is far wider than the valid dates; the day check below does the exact
  // work.
  if (!std::isfinite(msTotal) || std::fabs(msTotal) > 1e15) RaiseInvalidDateTimeFloat(value);
  int64_t ms = static_cast<int64_t>(msTotal);
  int64_t date = DateDelta + ms / MSecsPerDay;
  if (date < kMinDay || date > kMaxDay + 1) RaiseInvalidDateTimeFloat(value);
  TTimeStamp ts;
  ts.Date = static_cast<int32_t>(date);
  // The remainder is taken from the magnitude, so the time runs forward on negative serials too.
  // For -1.25, ms is -108000000: the day part is -1 and the time 21600000, which is 06:00.
  ts.Time = static_cast<int32_t>((ms < 0 ? -ms : ms) % MSecsPerDay);
  return ts;
}

void DecodeDate(TDateTime value, int& year, int& month, int& day) {
  // Goes through the millisecond rounding, so a time within half a millisecond of midnight already
  // gives the next day, in step with DecodeTime.
  DayNumberToDate(DateTimeToTimeStamp(value).Date, year, month, day);
}

void DecodeTime(TDateTime value, int& hour, int& minute, int& second, int& msec) {
  int32_t t = DateTimeToTimeStamp(value).Time;
  hour = t / 3600000;
  minute = t / 60000 % 60;
  second = t / 1000 % 60;
  msec = t % 1000;
}

void DecodeDateTime(TDateTime value, int& year, int& month, int& day, int& hour, int& minute,
                    int& second, int& msec) {
  // Both halves come from one conversion, so rounding up to midnight moves the date and clears the
  // time together.
  TTimeStamp ts = DateTimeToTimeStamp(value);
  DayNumberToDate(ts.Date, year, month, day);
  hour = ts.Time / 3600000;
  minute = ts.Time / 60000 % 60;
  second = ts.Time / 1000 % 60;
  msec = ts.Time % 1000;
}

// Answers 1 for Sunday through 7 for Saturday. Day 1 was a Monday, and 1 % 7 + 1 is 2.
int DayOfWeek(TDateTime value) {
  int32_t d = DateTimeToTimeStamp(value).Date;  // day 1 (0001-01-01) was a Monday
  int r = d % 7;
  if (r < 0) r += 7;
  return r + 1;
}

// Text from dates and times --------------------------------------------------------------------

namespace {

// Writes `value` with at least `minDigits` digits. The minus sign stands before the zeros and is
// not counted, so -5 with two digits is "-05"; longer numbers are not cut.
void AppendNumber(std::string& out, int64_t value, int minDigits) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value < 0 ? -value : value);
  (void)ec;
  size_t len = static_cast<size_t>(end - buf);
  if (value < 0) out += '-';
  if (minDigits > static_cast<int>(len)) out.append(static_cast<size_t>(minDigits) - len, '0');
  out.append(buf, len);
}

// When "c" writes the time: date-time serials show it for a non-zero hour, minute or second
// (milliseconds alone do not count), timestamp records for any non-zero field, fraction included.
enum TTimeShown : uint8_t { tsHourMinuteSecond, tsAnyField };

// Interprets a date-time format in one pass from left to right. The object serves a single Run:
// the output, the 12-hour switch and the last letter seen build up in it, and nested formats such
// as the short date write into the same state. It keeps references to the parts and the settings,
// so both must outlive it.
class DateTimeFormatter {
 public:
  DateTimeFormatter(const TDateTimeParts& parts, TFractionStyle style, TTimeShown timeShown,
                    const TFormatSettings& settings, TDateTimeFormatRules rules = frRuntime)
      : p_(parts), style_(style), timeShown_(timeShown), rules_(rules), s_(settings) {}

  std::string Run(std::string_view format) {
    if (rules_ == frConversion) {
      // The conversion rules settle the 12-hour clock for the whole format before anything is
      // written; the other rules decide at each hour token. At 15:00 "hh hh AM/PM" gives "03 03
      // PM" here but "15 03 PM" under the runtime rules, where the first look-ahead stops at the
      // second h.
      use12_ = HoldsAmPm(format);
    } else if (format.empty()) {
      // An empty format means the general date and time, except under the conversion rules, where
      // it yields empty text.
      format = "C";
    }
    Append(format, 0);
    // Moves the text out, which leaves the formatter spent.
    return std::move(out_);
  }

 private:
  [[noreturn]] void RaiseInvalidDate() const {
    throw EConvertError(Format("%d-%d-%d is not a valid date specification",
                               {p_.Year, p_.Month, p_.Day}));
  }

  // The name tables are indexed only through these two: the parts come from callers' records,
  // which may hold any month or day.
  const std::string& MonthName(bool longName) const {
    if (p_.Month < 1 || p_.Month > 12) RaiseInvalidDate();
    const size_t index = static_cast<size_t>(p_.Month - 1);
    return longName ? s_.LongMonthNames[index] : s_.ShortMonthNames[index];
  }

  // Finds the weekday by encoding the parts again, so an impossible date raises here, when a name
  // is asked for. Numeric tokens print the same parts unchecked. The name arrays start with Sunday
  // at index 0.
  const std::string& DayName(bool longName) const {
    TDateTime d;
    if (!TryEncodeDate(p_.Year, p_.Month, p_.Day, d)) RaiseInvalidDate();
    const int weekday = DayOfWeek(d);
    TRAVO_ASSERT(weekday >= 1 && weekday <= 7);
    const size_t index = static_cast<size_t>(weekday - 1);
    return longName ? s_.LongDayNames[index] : s_.ShortDayNames[index];
  }

  bool TimeIsZero() const {
    return p_.Hour == 0 && p_.Minute == 0 && p_.Second == 0 &&
           (timeShown_ == tsHourMinuteSecond || p_.Fraction == 0);
  }

  // On the 12-hour clock 0 becomes 12, 12 stays 12 and 15 becomes 3.
  int Hour12Adjusted() const {
    if (!use12_) return p_.Hour;
    if (p_.Hour == 0) return 12;
    return p_.Hour > 12 ? p_.Hour - 12 : p_.Hour;
  }

  // The look-ahead of an hour token: an AM/PM form before the next a or h (outside quotes).
  bool AmPmFollows(std::string_view f, size_t pos) const {
    while (pos < f.size()) {
      char c = f[pos];
      if (c == '\'' || c == '"') {
        size_t close = f.find(c, pos + 1);
        // An unclosed quote makes the rest of the format literal, so no marker can follow.
        if (close == std::string_view::npos) return false;
        pos = close + 1;
        continue;
      }
      char u = UpperAscii(c);
      // The first unquoted a settles the question. In "hh aaaa AM/PM" it belongs to a weekday
      // name, so that hour is written on the 24-hour clock.
      if (u == 'A')
        return StartsWithNoCase(f, pos, "AM/PM") || StartsWithNoCase(f, pos, "A/P") ||
               StartsWithNoCase(f, pos, "AMPM");
      if (u == 'H') return false;
      ++pos;
    }
    return false;
  }

  // Whether a format holds an AM/PM form outside quotes.
  static bool HoldsAmPm(std::string_view f) {
    // Unlike AmPmFollows, this search goes on past an h or an a that starts no marker, because it
    // answers for the format as a whole.
    for (size_t pos = 0; pos < f.size(); ++pos) {
      const char c = f[pos];
      if (c == '\'' || c == '"') {
        const size_t close = f.find(c, pos + 1);
        if (close == std::string_view::npos) return false;
        pos = close;
      } else if (UpperAscii(c) == 'A' &&
                 (StartsWithNoCase(f, pos, "AM/PM") || StartsWithNoCase(f, pos, "A/P") ||
                  StartsWithNoCase(f, pos, "AMPM"))) {
        return true;
      }
    }
    return false;
  }

  // The letters that are tokens of the conversion language.
  static bool IsTokenLetter(char u) {
    return std::string_view("ACDEFGHMNSTYZ").find(u) != std::string_view::npos;
  }

  // A time format expanded in place: "m" in it is always minutes under the conversion rules.
  void AppendTimeFormat(std::string_view f, int level) {
    // The old flag is put back afterwards, so an "m" that follows an expanded time format in the
    // outer format is judged by the outer rules again.
    const bool outer = inTimeFormat_;
    inTimeFormat_ = true;
    Append(f, level);
    inTimeFormat_ = outer;
  }

  void AppendFraction(int count) {
    // In this style the fraction counts milliseconds, and the token length sets the least number
    // of digits. With 7 ms, "z" writes 7 and "zzz" writes 007; "zz" writes 07 under the runtime
    // rules and 007 under the conversion rules.
    if (style_ == fsMilliseconds) {
      // The conversion language writes "zz" and longer with three digits.
      AppendNumber(out_, p_.Fraction,
                   rules_ == frConversion ? (count >= 2 ? 3 : 1) : std::min(count, 3));
      return;
    }
    char digits[8];
    // Here the fraction is read as six decimal places. The token length selects how many leading
    // digits appear, cut and not rounded: 123456 with "zzz" gives 123. A seventh place is written
    // as 0, and longer tokens add nothing more.
    std::snprintf(digits, sizeof digits, "%06u", static_cast<unsigned>(p_.Fraction % 1000000));
    int n = std::min(count, 7);
    for (int i = 0; i < n; ++i) out_ += i < 6 ? digits[i] : '0';
  }

  // Each round takes a run of one identical character as a token, writes it and advances by
  // `count`; cases whose token is not a plain run replace `count`. `level` is 0 for the caller's
  // format and 1 inside a format from the settings. Tokens that expand a settings format do so at
  // level 0 only, so a short date format that itself contains "c" or "ddddd" cannot recurse
  // without end.
  void Append(std::string_view f, int level) {
    size_t i = 0;
    while (i < f.size()) {
      char c = f[i];
      // Runs are compared by exact character, while the token is chosen without regard to case, so
      // "Mm" is two month tokens of length 1.
      char u = UpperAscii(c);
      size_t count = 1;
      while (i + count < f.size() && f[i + count] == c) ++count;
      if (rules_ == frConversion) {
        // "m" is minutes after an hour token, or inside a time format; a run of blanks between
        // makes it the month again.
        if (u == 'M' && (lastLetter_ == 'H' || inTimeFormat_)) u = 'N';
        if (IsTokenLetter(u))
          lastLetter_ = u;
        else if (c == ' ')
          lastLetter_ = ' ';
      } else if (u >= 'A' && u <= 'Z') {
        // Decides between month and minute by the last letter met, with punctuation and blanks
        // ignored: "hh:mm" and "hh mm" both give minutes, while in "hh:nn:mm" the last letter is
        // an n and "mm" is the month. The rewrite comes before the letter is stored, so a minute
        // written as "m" counts as an n for what follows.
        if (u == 'M' && lastLetter_ == 'H') u = 'N';
        lastLetter_ = u;
      }
      switch (u) {
        case 'Y':
          // One or two letters give the year within its century, 2024 as 24. Three or more give at
          // least four digits, so year 5 becomes 0005.
          if (count <= 2)
            AppendNumber(out_, p_.Year % 100, 2);
          else
            AppendNumber(out_, p_.Year, 4);
          break;
        case 'M':
          if (count <= 2)
            AppendNumber(out_, p_.Month, static_cast<int>(count));
          else
            out_ += MonthName(count > 3);
          break;
        case 'D':
          // One and two letters print the number, three and four the weekday name, five the short
          // date and six or more the long date.
          if (count <= 2)
            AppendNumber(out_, p_.Day, static_cast<int>(count));
          else if (count == 3)
            out_ += DayName(false);
          else if (count == 4)
            out_ += DayName(true);
          else if (level == 0)
            Append(count == 5 ? s_.ShortDateFormat : s_.LongDateFormat, level + 1);
          break;
        case 'H':
          // Once set, the switch stays on for the rest of the output, including hours inside
          // nested formats.
          if (!use12_ && AmPmFollows(f, i + count)) use12_ = true;
          AppendNumber(out_, Hour12Adjusted(), count >= 2 ? 2 : 1);
          break;
        case 'N':
          AppendNumber(out_, p_.Minute, count >= 2 ? 2 : 1);
          break;
        case 'S':
          AppendNumber(out_, p_.Second, count >= 2 ? 2 : 1);
          break;
        case 'Z':
          AppendFraction(static_cast<int>(count));
          break;
        case 'T':
          if (level == 0)
            AppendTimeFormat(count == 1 ? s_.ShortTimeFormat : s_.LongTimeFormat, level + 1);
          break;
        case 'C':
          if (level == 0) {
            Append(s_.ShortDateFormat, level + 1);
            // A zero time is left out, so midnight prints as the date alone.
            if (!TimeIsZero()) {
              out_ += ' ';
              AppendTimeFormat(s_.LongTimeFormat, level + 1);
            }
          }
          break;
        case 'F':
          if (rules_ != frConversion) {
            out_.append(count, c);
          } else if (level == 0) {
            // The short date and the long time, whatever the time.
            Append(s_.ShortDateFormat, level + 1);
            out_ += ' ';
            AppendTimeFormat(s_.LongTimeFormat, level + 1);
          }
          break;
        case 'A':
          // These forms are made of different letters, so the helper reports the length consumed
          // in place of the run length.
          count = AppendAmPm(f, i);
          break;
        case '/':
          // Consumes one character at a time, so "//" writes the separator twice. A separator of
          // '\0' in the settings writes nothing.
          count = 1;
          if (s_.DateSeparator != '\0') out_ += s_.DateSeparator;
          break;
        case ':':
          count = 1;
          if (s_.TimeSeparator != '\0') out_ += s_.TimeSeparator;
          break;
        case '\'':
        case '"': {
          size_t close = f.find(c, i + 1);
          // Copies the text between the quotes without interpreting it; with no closing quote the
          // literal runs to the end of the format. `count` covers the quotes as well, so the
          // closing one does not open a new literal.
          size_t end = close == std::string_view::npos ? f.size() : close;
          out_.append(f.substr(i + 1, end - i - 1));
          count = (close == std::string_view::npos ? f.size() : close + 1) - i;
          break;
        }
        default:
          out_.append(count, c);
          break;
      }
      i += count;
    }
  }

  // The forms that start with an a; answers the number of format characters consumed.
  size_t AppendAmPm(std::string_view f, size_t i) {
    bool pm = p_.Hour >= 12;
    if (StartsWithNoCase(f, i, "AM/PM")) {
      // The marker is copied from the format itself, so its case follows the format: "am/pm"
      // writes pm and "AM/PM" writes PM. The "AMPM" form takes the texts of the settings instead.
      out_.append(f.substr(pm ? i + 3 : i, 2));
      use12_ = true;
      return 5;
    }
    if (StartsWithNoCase(f, i, "A/P")) {
      out_ += f[pm ? i + 2 : i];
      use12_ = true;
      return 3;
    }
    if (StartsWithNoCase(f, i, "AMPM")) {
      out_ += pm ? s_.TimePMString : s_.TimeAMString;
      use12_ = true;
      return 4;
    }
    if (StartsWithNoCase(f, i, "AAAA")) {
      out_ += DayName(true);
      return 4;
    }
    if (StartsWithNoCase(f, i, "AAA")) {
      out_ += DayName(false);
      return 3;
    }
    // An a that starts none of the forms is text to the runtime and the timestamp records, and
    // a fault of the format to the conversion language.
    if (rules_ == frConversion) throw EConvertError(SIllegalFormatCharacter);
    out_ += f[i];
    return 1;
  }

  const TDateTimeParts& p_;
  TFractionStyle style_;
  TTimeShown timeShown_;
  TDateTimeFormatRules rules_;
  const TFormatSettings& s_;
  std::string out_;
  bool use12_ = false;
  bool inTimeFormat_ = false;
  // The last letter token, in upper case, with 'N' standing for a minute written as "m"; it
  // decides whether the next "m" is a month or a minute. It carries over into and out of nested
  // formats.
  char lastLetter_ = 0;
};

// Produces parts whose fraction is in milliseconds, which is why the callers pair them with
// fsMilliseconds.
TDateTimeParts PartsOf(TDateTime value) {
  TDateTimeParts p;
  int ms;
  DecodeDateTime(value, p.Year, p.Month, p.Day, p.Hour, p.Minute, p.Second, ms);
  p.Fraction = static_cast<uint32_t>(ms);
  return p;
}

}  // namespace

std::string FormatDateTimeParts(std::string_view format, const TDateTimeParts& parts,
                                TFractionStyle style, const TFormatSettings& settings) {
  // The parts are not validated up front: numbers are printed as they stand, and an impossible
  // month or date raises only if the format asks for its name. A non-zero fraction is enough here
  // for "c" to show the time.
  return DateTimeFormatter(parts, style, tsAnyField, settings).Run(format);
}

std::string FormatDateTime(std::string_view format, TDateTime value,
                           const TFormatSettings& settings) {
  const TDateTimeParts parts = PartsOf(value);
  return DateTimeFormatter(parts, fsMilliseconds, tsHourMinuteSecond, settings).Run(format);
}

std::string FormatDateTime(TDateTimeFormatRules rules, std::string_view format, TDateTime value,
                           const TFormatSettings& settings) {
  const TDateTimeParts parts = PartsOf(value);
  return DateTimeFormatter(parts, fsMilliseconds, tsHourMinuteSecond, settings, rules)
      .Run(format);
}

std::string DateTimeToStr(TDateTime value, const TFormatSettings& settings) {
  // Midnight gives the date alone, which TryStrToDateTime accepts as a date with time 0.
  return FormatDateTime("c", value, settings);
}

std::string DateToStr(TDateTime value, const TFormatSettings& settings) {
  // Five d's expand to the short date format of the settings.
  return FormatDateTime("ddddd", value, settings);
}

std::string TimeToStr(TDateTime value, const TFormatSettings& settings) {
  // Two t's expand to the long time format of the settings.
  return FormatDateTime("tt", value, settings);
}

// Text to dates and times ------------------------------------------------------------------------

namespace {

enum DateOrder : uint8_t { doMDY, doDMY, doYMD };

// The first y, d or m outside quotes decides the order: "dd/mm/yyyy" starts with d and gives day,
// month, year. A format without these letters is read as month, day, year.
DateOrder GetDateOrder(std::string_view format) {
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c == '\'' || c == '"') {
      size_t close = format.find(c, i + 1);
      if (close == std::string_view::npos) break;
      i = close;
      continue;
    }
    switch (UpperAscii(c)) {
      case 'Y': return doYMD;
      case 'D': return doDMY;
      case 'M': return doMDY;
      default: break;
    }
  }
  return doMDY;
}

// A cursor over the text for the date and time grammars. The methods skip leading blanks and
// advance past what they accept; a failed one may have moved the cursor too, so callers drop the
// scanner, or start a new one, instead of going back. The text and the settings are referenced and
// must outlive it.
class Scanner {
 public:
  Scanner(std::string_view text, const TFormatSettings& settings) : t_(text), s_(settings) {}

  bool AtEnd() const { return pos_ >= t_.size(); }
  size_t Pos() const { return pos_; }

  void SkipBlanks() {
    while (pos_ < t_.size() && IsBlank(t_[pos_])) ++pos_;
  }

  // Digits (after blanks); `length` is the number of digits read.
  bool Number(int& value, int& length) {
    SkipBlanks();
    size_t start = pos_;
    int64_t v = 0;
    while (pos_ < t_.size() && t_[pos_] >= '0' && t_[pos_] <= '9') {
      // Accumulation stops after nine digits, since 999999999 still fits an int. Longer runs are
      // consumed and then refused by the length check.
      if (pos_ - start < 9) v = v * 10 + (t_[pos_] - '0');
      ++pos_;
    }
    length = static_cast<int>(pos_ - start);
    if (length == 0 || length > 9) return false;
    value = static_cast<int>(v);
    return true;
  }

  // The fraction digits after a decimal separator, as milliseconds (further digits truncated).
  bool Milliseconds(int& msec) {
    size_t start = pos_;
    // The position is kept so that FractionDigits can hand out digits finer than a millisecond.
    fractionStart_ = pos_;
    int v = 0;
    while (pos_ < t_.size() && t_[pos_] >= '0' && t_[pos_] <= '9') {
      if (pos_ - start < 3) v = v * 10 + (t_[pos_] - '0');
      ++pos_;
    }
    size_t n = pos_ - start;
    fractionLength_ = n;
    if (n == 0) return false;
    // Scales short fractions: ".5" gives 5, then 50, then 500 ms, while ".1239" stops at 123.
    for (size_t k = n; k < 3; ++k) v *= 10;
    msec = v;
    return true;
  }

  bool Char(char c) {
    SkipBlanks();
    // A separator of '\0' means none is set and does not match, even when the text holds such a
    // byte.
    if (c != '\0' && pos_ < t_.size() && t_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  bool Word(std::string_view w) {
    SkipBlanks();
    // Matches a prefix and asks for no word boundary, so a marker may touch the number beside it,
    // as in "PM3:15".
    if (StartsWithNoCase(t_, pos_, w)) {
      pos_ += w.size();
      return true;
    }
    return false;
  }

  // An AM or PM marker: 0 for AM, 12 for PM, -1 for none.
  int AmPm() {
    // The texts of the settings are tried first and the plain AM and PM after them, so both
    // spellings are read. An empty setting matches nothing.
    if (Word(s_.TimeAMString) || Word("AM")) return 0;
    if (Word(s_.TimePMString) || Word("PM")) return 12;
    return -1;
  }

  // Reads two or three numbers and assigns them by the order of the short date format. With two
  // numbers the current year is filled in. TryEncodeDate has the last word, so 31 February fails
  // there.
  bool Date(TDateTime& value) {
    int n1, n2, n3, l1, l2, l3;
    if (!Number(n1, l1) || !Char(s_.DateSeparator) || !Number(n2, l2)) return false;
    DateOrder order = GetDateOrder(s_.ShortDateFormat);
    int year, month, day, yearLength;
    if (Char(s_.DateSeparator)) {
      if (!Number(n3, l3)) return false;
      switch (order) {
        case doMDY: month = n1; day = n2; year = n3; yearLength = l3; break;
        case doDMY: day = n1; month = n2; year = n3; yearLength = l3; break;
        default: year = n1; month = n2; day = n3; yearLength = l1; break;
      }
      // Years typed with one or two digits are moved into the hundred years that start at `base`.
      // With current year 2024 and a window of 50, base is 1974: 80 becomes 1980, while 30 becomes
      // 1930, falls below base and ends as 2030. A window of 0 keeps the current century.
      if (yearLength <= 2) {
        int current = CurrentYear();
        int base = current - s_.TwoDigitYearCenturyWindow;
        year += base / 100 * 100;
        if (s_.TwoDigitYearCenturyWindow > 0 && year < base) year += 100;
      }
    } else {
      year = CurrentYear();
      // With the year missing, the year-first order reads month and day, like the month-first one.
      if (order == doDMY) {
        day = n1;
        month = n2;
      } else {
        month = n1;
        day = n2;
      }
    }
    Char(s_.DateSeparator);  // a closing separator is allowed
    return TryEncodeDate(year, month, day, value);
  }

  // The fraction digits the last Time read (empty when it had none).
  std::string_view FractionDigits() const { return t_.substr(fractionStart_, fractionLength_); }

  bool Time(TDateTime& value) {
    // Cleared first, so a time without a fraction reports no digits.
    fractionLength_ = 0;
    // The marker may stand before the hour or after the last field; the second place is tried
    // below if nothing was found here.
    int baseHour = AmPm();
    int hour, minute = 0, second = 0, msec = 0, len;
    if (!Number(hour, len)) return false;
    if (Char(s_.TimeSeparator)) {
      if (!Number(minute, len)) return false;
      if (Char(s_.TimeSeparator)) {
        if (!Number(second, len)) return false;
        // The decimal separator must touch the seconds, as no blanks are skipped before it, and at
        // least one digit must follow.
        if (pos_ < t_.size() && t_[pos_] == s_.DecimalSeparator) {
          ++pos_;
          if (!Milliseconds(msec)) return false;
        }
      }
    }
    if (baseHour < 0) baseHour = AmPm();
    if (baseHour >= 0) {
      // With a marker the hour must be 1 to 12. Twelve becomes 0 before the offset is added, so
      // 12:30 AM is 00:30 and 12:30 PM is 12:30.
      if (hour == 0 || hour > 12) return false;
      if (hour == 12) hour = 0;
      hour += baseHour;
    }
    // Takes trailing blanks too, so callers can test AtEnd right after a successful Time.
    SkipBlanks();
    return TryEncodeTime(hour, minute, second, msec, value);
  }

 private:
  static int CurrentYear() {
    int y, m, d;
    // The namespace is spelled out because the member Date would hide the free function here.
    DecodeDate(travo::Date(), y, m, d);
    return y;
  }

  std::string_view t_;
  const TFormatSettings& s_;
  size_t pos_ = 0;
  size_t fractionStart_ = 0;
  size_t fractionLength_ = 0;
};

}  // namespace

bool TryStrToDate(std::string_view text, TDateTime& value, const TFormatSettings& settings) {
  Scanner sc(text, settings);
  // Parses into a local, so `value` keeps its content when trailing text makes the whole fail.
  TDateTime d;
  if (!sc.Date(d)) return false;
  sc.SkipBlanks();
  if (!sc.AtEnd()) return false;
  value = d;
  return true;
}

bool TryStrToTime(std::string_view text, TDateTime& value, const TFormatSettings& settings) {
  Scanner sc(text, settings);
  TDateTime t;
  if (!sc.Time(t) || !sc.AtEnd()) return false;
  value = t;
  return true;
}

bool TryStrToDateTimeFraction(std::string_view text, TDateTime& value,
                              std::string_view& fractionDigits, const TFormatSettings& settings) {
  Scanner sc(text, settings);
  // t starts at 0, which is the time used when the text holds a date alone.
  TDateTime d, t = 0;
  bool ok = sc.Date(d);
  if (ok) {
    sc.SkipBlanks();
    ok = sc.AtEnd() || (sc.Time(t) && sc.AtEnd());
  }
  if (!ok) {
    // A time alone.
    Scanner timeOnly(text, settings);
    if (!timeOnly.Time(t) || !timeOnly.AtEnd()) return false;
    value = t;
    fractionDigits = timeOnly.FractionDigits();
    return true;
  }
  value = ComposeDateTime(d, t);
  // The digits are a view into `text` and are empty when there was no fraction. They let a caller
  // recover precision beyond the milliseconds held in `value`.
  fractionDigits = sc.FractionDigits();
  return true;
}

bool TryStrToDateTime(std::string_view text, TDateTime& value, const TFormatSettings& settings) {
  std::string_view fraction;
  return TryStrToDateTimeFraction(text, value, fraction, settings);
}

TDateTime StrToDateTime(std::string_view text, const TFormatSettings& settings) {
  TDateTime value;
  if (!TryStrToDateTime(text, value, settings))
    throw EConvertError(Format("'%s' is not a valid date and time", {text}));
  return value;
}

TDateTime StrToDate(std::string_view text, const TFormatSettings& settings) {
  TDateTime value;
  if (!TryStrToDate(text, value, settings))
    throw EConvertError(Format("'%s' is not a valid date", {text}));
  return value;
}

TDateTime StrToTime(std::string_view text, const TFormatSettings& settings) {
  TDateTime value;
  if (!TryStrToTime(text, value, settings))
    throw EConvertError(Format("'%s' is not a valid time", {text}));
  return value;
}

// Integers ---------------------------------------------------------------------------------------

std::string IntToStr(int64_t value) {
  // The longest result, -9223372036854775808, has 20 characters, so the conversion cannot run out
  // of room and the error code is ignored.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;
  return std::string(buf, end);
}

std::string UIntToStr(uint64_t value) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;
  return std::string(buf, end);
}

namespace {

// Sign, magnitude and whether the digits were hexadecimal; false for malformed text or a
// magnitude above 2^64 - 1.
bool ScanInteger(std::string_view text, bool& negative, uint64_t& magnitude, bool& hex) {
  text = TrimSpacesAndTabs(text);
  negative = false;
  hex = false;
  // The sign comes before the base prefix: "-$1F" is negative with magnitude 31. Magnitude and
  // sign are returned apart, so the callers can apply their own limits.
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  if (!text.empty() && text[0] == '$') {
    base = 16;
    text.remove_prefix(1);
  } else if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  // Catches a lone sign, "$" or "0x", where nothing is left to convert.
  if (text.empty()) return false;
  hex = base == 16;
  const char* end = text.data() + text.size();
  // An unsigned from_chars takes no sign, so "--5" fails, and comparing the end pointer refuses
  // trailing characters such as in "12a". When it fails, `magnitude` may be unset.
  auto [ptr, ec] = std::from_chars(text.data(), end, magnitude, base);
  return ec == std::errc() && ptr == end;
}

// Decimal text must fit [min, max]; hexadecimal text fills the type's bits (two's complement).
template <class T>
bool ParseSigned(std::string_view text, T& value) {
  using U = std::make_unsigned_t<T>;
  bool negative, hex;
  uint64_t m;
  if (!ScanInteger(text, negative, m, hex)) return false;
  if (hex) {
    // Hexadecimal text is taken as a bit pattern: for 32 bits "$FFFFFFFF" passes and becomes -1,
    // and "-$1" gives the same bits. The decimal 4294967295 is refused further down.
    if (m > std::numeric_limits<U>::max()) return false;
    U bits = static_cast<U>(m);
    if (negative) bits = static_cast<U>(U{0} - bits);
    value = static_cast<T>(bits);
    return true;
  }
  // The negative range reaches one further than the positive: 2147483648 is allowed after a minus
  // sign and refused without one for 32 bits.
  uint64_t limit = negative ? uint64_t{std::numeric_limits<U>::max() / 2} + 1
                            : uint64_t{std::numeric_limits<T>::max()};
  if (m > limit) return false;
  // The negation is done on the unsigned value, as the lowest number has no positive counterpart
  // to negate.
  value = negative ? static_cast<T>(uint64_t{0} - m) : static_cast<T>(m);
  return true;
}

}  // namespace

bool TryStrToInt(std::string_view text, int32_t& value) { return ParseSigned(text, value); }

bool TryStrToInt64(std::string_view text, int64_t& value) { return ParseSigned(text, value); }

bool TryStrToUInt64(std::string_view text, uint64_t& value) {
  bool negative, hex;
  uint64_t m;
  if (!ScanInteger(text, negative, m, hex)) return false;
  // "-0" is accepted, and other negative numbers are refused instead of wrapping.
  if (negative && m != 0) return false;
  value = m;
  return true;
}

int32_t StrToInt(std::string_view text) {
  int32_t value;
  if (!TryStrToInt(text, value))
    throw EConvertError(Format("'%s' is not a valid integer value", {text}));
  return value;
}

int64_t StrToInt64(std::string_view text) {
  int64_t value;
  if (!TryStrToInt64(text, value))
    throw EConvertError(Format("'%s' is not a valid integer value", {text}));
  return value;
}

// Floats -----------------------------------------------------------------------------------------

namespace {

// Adds one unit in the last place of a digit string; answers true when it overflowed ("999" ->
// "000" with a carry out).
bool IncrementDigits(std::string& digits) {
  // Walks from the last digit and turns nines into zeros until one digit can take the carry: "199"
  // becomes "200" with no carry out.
  for (size_t k = digits.size(); k-- > 0;) {
    if (digits[k] != '9') {
      ++digits[k];
      return false;
    }
    digits[k] = '0';
  }
  return true;
}

// The runtime rounds decimal digits half away from zero. The digits are printed with 25 spare
// places and rounded on the first spare one: an exact tie rounds up, as does anything above it.
constexpr int kSpareDigits = 25;

// The first `precision` significant decimal digits of |value| and the decimal exponent of the
// first one: value = d.ddd x 10^exponent. Zero gives zeros and 0.
void SignificantDigits(double value, int precision, std::string& digits, int& exponent) {
  // Expects a finite value, since "inf" or "nan" would yield no digits to round.
  precision = std::clamp(precision, 1, 18);
  // to_chars is independent of the C locale (snprintf would follow LC_NUMERIC).
  char buf[96];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, std::fabs(value),
                                 std::chars_format::scientific, precision - 1 + kSpareDigits);
  (void)ec;
  digits.clear();
  const char* p = buf;
  for (; p != end && *p != 'e'; ++p)
    if (*p >= '0' && *p <= '9') digits += *p;
  exponent = 0;
  if (p != end) {
    const char* e = p + 1;
    // from_chars accepts a minus but no plus, so the plus is skipped by hand.
    if (e != end && *e == '+') ++e;
    std::from_chars(e, end, exponent);
  }
  // The spare digits guarantee that this position exists. It holds the first digit to be dropped
  // and alone decides the rounding.
  bool up = digits[static_cast<size_t>(precision)] >= '5';
  digits.resize(static_cast<size_t>(precision));
  if (up && IncrementDigits(digits)) {
    // After a carry out the digits are zeros. 9.996 at three digits goes from "999" to "000",
    // becomes "100", and the exponent rises from 0 to 1.
    digits[0] = '1';
    ++exponent;
  }
  if (value == 0) exponent = 0;
}

// Digits of |value| rounded to `decimals` fraction digits: integer digits without leading
// zeros (empty for 0) and exactly `decimals` fraction digits.
void FixedDigits(double value, int decimals, std::string& intPart, std::string& fracPart) {
  decimals = std::clamp(decimals, 0, 40);
  const int printed = decimals + kSpareDigits;
  char text[512];  // 309 integer digits at most, the point and up to 65 decimals
  auto [end, ec] = std::to_chars(text, text + sizeof text, std::fabs(value),
                                 std::chars_format::fixed, printed);
  (void)ec;
  std::string_view buf(text, static_cast<size_t>(end - text));
  // At least the spare decimals are printed, so the point is there to be found. Once it is
  // removed, `dot` counts the integer digits.
  size_t dot = buf.find('.');
  std::string digits = std::string(buf.substr(0, dot)).append(buf.substr(dot + 1));
  // Index of the first digit to drop. For 0.125 with two decimals the digits are 0125, keep is 3
  // and the digit there is 5, so the result is 0.13.
  size_t keep = dot + static_cast<size_t>(decimals);
  bool up = digits[keep] >= '5';
  digits.resize(keep);
  // A carry out adds an integer digit, so the point moves along: 999.5 without decimals becomes
  // "000", then "1000" with four integer digits.
  if (up && IncrementDigits(digits)) {
    digits.insert(digits.begin(), '1');
    ++dot;
  }
  intPart = digits.substr(0, dot);
  fracPart = digits.substr(dot);
  size_t nz = intPart.find_first_not_of('0');
  intPart = nz == std::string::npos ? std::string() : intPart.substr(nz);
}

// Integer and fraction digits of significant digits placed by their exponent.
void PlaceDigits(const std::string& digits, int exponent, int decimals, std::string& intPart,
                 std::string& fracPart) {
  intPart.clear();
  fracPart.clear();
  int n = static_cast<int>(digits.size());
  // Places the point by the exponent and fills positions without a digit with zeros. Digits "123"
  // with exponent 4 give 12300; with exponent -2 and four decimals the integer part is empty and
  // the fraction is 0123.
  for (int k = 0; k <= exponent; ++k) intPart += k < n ? digits[k] : '0';
  for (int k = exponent + 1; static_cast<int>(fracPart.size()) < decimals; ++k)
    fracPart += (k >= 0 && k < n) ? digits[k] : '0';
  size_t nz = intPart.find_first_not_of('0');
  intPart = nz == std::string::npos ? std::string() : intPart.substr(nz);
}

std::string InsertThousands(const std::string& intPart, char separator) {
  if (separator == '\0') return intPart;
  std::string out;
  size_t n = intPart.size();
  for (size_t k = 0; k < n; ++k) {
    out += intPart[k];
    // A separator follows a digit when the count of digits after it is a non-zero multiple of
    // three, so 1234567 becomes 1,234,567 with a comma.
    size_t left = n - 1 - k;
    if (left > 0 && left % 3 == 0) out += separator;
  }
  return out;
}

std::string SpecialText(double value) {
  if (std::isnan(value)) return "NAN";
  return value < 0 ? "-INF" : "INF";
}

std::string ExponentText(int exponent, int minDigits, bool alwaysSign) {
  std::string out;
  if (exponent < 0)
    out += '-';
  else if (alwaysSign)
    out += '+';
  AppendNumber(out, exponent < 0 ? -exponent : exponent, minDigits);
  return out;
}

// Writes the value without trailing zeros, in plain notation for exponents from -4 up to precision
// - 1 and with an E otherwise. 0.0001234 stays plain, while 0.00001 becomes 1E-5.
std::string GeneralText(double value, int precision, int expDigits, const TFormatSettings& s) {
  std::string digits;
  int exponent;
  precision = std::clamp(precision, 1, 18);
  SignificantDigits(value, precision, digits, exponent);
  size_t last = digits.find_last_not_of('0');
  // Zero ends here, before the sign is looked at, so negative zero is "0" as well.
  if (last == std::string::npos) return "0";
  digits.resize(last + 1);
  std::string out = value < 0 ? "-" : "";
  int n = static_cast<int>(digits.size());
  if (exponent < precision && exponent >= -4) {
    if (exponent < 0) {
      out += '0';
      out += s.DecimalSeparator;
      out.append(static_cast<size_t>(-exponent - 1), '0');
      out += digits;
    } else {
      // The digits were stripped of trailing zeros, so integer positions can lie beyond them: 1500
      // is held as "15" with exponent 3 and gets its two zeros back.
      for (int k = 0; k <= exponent; ++k) out += k < n ? digits[k] : '0';
      if (n > exponent + 1) {
        out += s.DecimalSeparator;
        out.append(digits, static_cast<size_t>(exponent + 1));
      }
    }
    return out;
  }
  out += digits[0];
  if (n > 1) {
    out += s.DecimalSeparator;
    out.append(digits, 1);
  }
  out += 'E';
  out += ExponentText(exponent, std::clamp(expDigits, 0, 4), false);
  return out;
}

std::string ExponentFormText(double value, int precision, int expDigits,
                             const TFormatSettings& s) {
  std::string digits;
  int exponent;
  precision = std::clamp(precision, 1, 18);
  SignificantDigits(value, precision, digits, exponent);
  std::string out = std::signbit(value) && value != 0 ? "-" : "";
  // The mantissa keeps its trailing zeros and the exponent its sign: 1234.5 at precision 5 with
  // two exponent digits is 1.2345E+03.
  out += digits[0];
  if (digits.size() > 1) {
    out += s.DecimalSeparator;
    out.append(digits, 1);
  }
  out += 'E';
  out += ExponentText(exponent, std::clamp(expDigits, 0, 4), true);
  return out;
}

// Integer and fraction digits of |value| with `decimals` fraction digits, no more than
// `precision` of them significant (further positions are zeros). False when the value has
// more integer digits than the precision.
bool FixedParts(double value, int precision, int decimals, std::string& intPart,
                std::string& fracPart) {
  precision = std::clamp(precision, 1, 18);
  decimals = std::clamp(decimals, 0, 18);
  std::string digits;
  int exponent;
  SignificantDigits(value, precision, digits, exponent);
  // An exponent at or above the precision would need integer digits that are not significant; the
  // caller switches to the general form instead.
  if (value != 0 && exponent >= precision) return false;
  // The left side is how many decimals the precision covers. For 1234.5678 at precision 6 it is 6
  // - 1 - 3 = 2: asked for four decimals, the value is rounded to 123457 and padded to 1234.5700.
  // When it covers them, the value is rounded straight to its decimals, so there is no second
  // rounding of rounded digits.
  if (precision - 1 - exponent >= decimals)
    FixedDigits(value, decimals, intPart, fracPart);
  else
    PlaceDigits(digits, exponent, decimals, intPart, fracPart);
  return true;
}

bool IsZeroDigits(const std::string& a, const std::string& b) {
  return a.find_first_not_of('0') == std::string::npos &&
         b.find_first_not_of('0') == std::string::npos;
}

std::string CurrencyText(bool negative, const std::string& number, const TFormatSettings& s) {
  // `number` comes without a sign; the pattern chosen here supplies the minus or the parentheses.
  // Codes without a case of their own, 0 among them, use the default layout.
  const std::string& c = s.CurrencyString;
  if (!negative) {
    switch (s.CurrencyFormat) {
      case 1: return number + c;
      case 2: return c + " " + number;
      case 3: return number + " " + c;
      default: return c + number;
    }
  }
  switch (s.NegCurrFormat) {
    case 1: return "-" + c + number;
    case 2: return c + "-" + number;
    case 3: return c + number + "-";
    case 4: return "(" + number + c + ")";
    case 5: return "-" + number + c;
    case 6: return number + "-" + c;
    case 7: return number + c + "-";
    case 8: return "-" + number + " " + c;
    case 9: return "-" + c + " " + number;
    case 10: return number + " " + c + "-";
    case 11: return c + " " + number + "-";
    case 12: return c + " -" + number;
    case 13: return number + "- " + c;
    case 14: return "(" + c + " " + number + ")";
    case 15: return "(" + number + " " + c + ")";
    default: return "(" + c + number + ")";
  }
}

}  // namespace

std::string FloatToStr(double value, const TFormatSettings& settings) {
  // Fifteen significant digits hide binary noise: 0.1 + 0.2 prints as 0.3.
  return FloatToStrF(value, ffGeneral, 15, 0, settings);
}

std::string FloatToStrF(double value, TFloatFormat format, int precision, int digits,
                        const TFormatSettings& settings) {
  if (!std::isfinite(value)) return SpecialText(value);
  switch (format) {
    case ffExponent:
      return ExponentFormText(value, precision, digits, settings);
    case ffFixed:
    case ffNumber:
    case ffCurrency: {
      std::string intPart, fracPart;
      if (!FixedParts(value, precision, digits, intPart, fracPart))
        return GeneralText(value, precision, 0, settings);
      // The sign is judged after rounding, so -0.004 with two decimals prints as 0.00 without a
      // minus.
      bool negative = value < 0 && !IsZeroDigits(intPart, fracPart);
      if (intPart.empty()) intPart = "0";
      if (format != ffFixed) intPart = InsertThousands(intPart, settings.ThousandSeparator);
      std::string number = intPart;
      if (!fracPart.empty()) {
        number += settings.DecimalSeparator;
        number += fracPart;
      }
      if (format == ffCurrency) return CurrencyText(negative, number, settings);
      return negative ? "-" + number : number;
    }
    default:
      return GeneralText(value, precision, digits, settings);
  }
}

namespace {

// What a first pass learns about one section of a numeric format, so that the second pass knows
// the totals before it writes the first digit. "#,##0.0#" has four integer placeholders with one
// zero position, and two fraction placeholders with one forced. `text` is a view into the caller's
// format.
struct Section {
  std::string_view text;
  bool thousands = false;
  bool scientific = false;
  int intPlaceholders = 0;
  int intZeros = 0;  // placeholders from the first '0' before the point
  int fracZeros = 0;  // placeholders up to the last '0' after the point
  int fracPlaceholders = 0;
  bool hasPoint = false;
};

std::vector<std::string_view> SplitSections(std::string_view format) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c == '\'' || c == '"') {
      size_t close = format.find(c, i + 1);
      // A semicolon inside quotes is text. An unclosed quote runs to the end, so no further
      // section begins.
      i = close == std::string_view::npos ? format.size() - 1 : close;
    } else if (c == ';') {
      parts.push_back(format.substr(start, i - start));
      start = i + 1;
      // After the second separator the remainder, further semicolons included, is the third
      // section. There is at least one section, empty for an empty format.
      if (parts.size() == 2) break;
    }
  }
  if (start <= format.size()) parts.push_back(format.substr(start));
  return parts;
}

// Length of an exponent marker (E+00, e-0 ...) at `i`, 0 when none.
size_t ExponentMarker(std::string_view f, size_t i) {
  // Three characters are the shortest marker: the letter, the sign and one zero. With fewer left,
  // the look at the next character would run past the end.
  if (i + 2 >= f.size() || (f[i] != 'E' && f[i] != 'e')) return 0;
  if (f[i + 1] != '+' && f[i + 1] != '-') return 0;
  size_t k = i + 2;
  while (k < f.size() && f[k] == '0') ++k;
  return k > i + 2 ? k - i : 0;
}

Section AnalyzeSection(std::string_view f) {
  Section s;
  s.text = f;
  bool firstZeroSeen = false;
  for (size_t i = 0; i < f.size(); ++i) {
    char c = f[i];
    if (c == '\'' || c == '"') {
      size_t close = f.find(c, i + 1);
      i = close == std::string_view::npos ? f.size() : close;
      continue;
    }
    // The marker's zeros are skipped here, so they do not count as digit placeholders.
    // ApplySection walks the text in the same way, and the two must agree on what a placeholder
    // is.
    if (size_t m = s.scientific ? 0 : ExponentMarker(f, i); m > 0) {
      s.scientific = true;
      i += m - 1;
      continue;
    }
    if (c == '.' && !s.hasPoint) {
      s.hasPoint = true;
    } else if (c == ',') {
      s.thousands = true;
    } else if (c == '0' || c == '#') {
      if (!s.hasPoint) {
        ++s.intPlaceholders;
        if (c == '0') firstZeroSeen = true;
        // From the first 0 on, later integer placeholders force a digit even when written as #:
        // "0##" forces three.
        if (firstZeroSeen) ++s.intZeros;
      } else {
        ++s.fracPlaceholders;
        // The last 0 forces the places before it as well, so "0.#0" keeps two decimals.
        if (c == '0') s.fracZeros = s.fracPlaceholders;
      }
    }
  }
  return s;
}

std::string ApplySection(const Section& sec, double value, bool writeSign,
                         const TFormatSettings& settings, bool& roundedZero) {
  std::string intPart, fracPart;
  int exponent = 0;
  if (sec.scientific) {
    // One integer digit is needed for a mantissa even if the format has no integer placeholder.
    int ip = std::max(sec.intPlaceholders, 1);
    std::string digits;
    SignificantDigits(value, ip + sec.fracPlaceholders, digits, exponent);
    intPart = digits.substr(0, static_cast<size_t>(ip));
    fracPart = digits.substr(static_cast<size_t>(ip));
    // The exponent belongs to the first digit and is lowered when more digits stand before the
    // point. 12345 with "##0.0E+0" has digits 1235 and exponent 4; three integer digits make it
    // 123.5E+2.
    if (value != 0) exponent -= ip - 1;
  } else {
    FixedDigits(value, sec.fracPlaceholders, intPart, fracPart);
  }
  // Taken from the rounded digits before trimming; it suppresses the minus sign and tells
  // FormatFloat to try the zero section.
  roundedZero = IsZeroDigits(intPart, fracPart);
  // Drops trailing zeros down to the forced places: 1.5 with "0.0#" has the fraction 50 and keeps
  // 5.
  while (static_cast<int>(fracPart.size()) > sec.fracZeros && !fracPart.empty() &&
         fracPart.back() == '0')
    fracPart.pop_back();

  std::string out;
  if (writeSign && !roundedZero) out += '-';
  const std::string_view f = sec.text;
  const int nInt = static_cast<int>(intPart.size());
  int placeholder = 0;  // integer placeholders met so far
  int fracIndex = 0;
  bool afterPoint = false;
  for (size_t i = 0; i < f.size(); ++i) {
    char c = f[i];
    if (c == '\'' || c == '"') {
      size_t close = f.find(c, i + 1);
      size_t end = close == std::string_view::npos ? f.size() : close;
      out.append(f.substr(i + 1, end - i - 1));
      i = end;
      continue;
    }
    if (size_t m = sec.scientific ? ExponentMarker(f, i) : 0; m > 0) {
      out += c;
      out += ExponentText(exponent, static_cast<int>(m - 2), f[i + 1] == '+');
      i += m - 1;
      continue;
    }
    if (c == '0' || c == '#') {
      if (!afterPoint) {
        int position = sec.intPlaceholders - 1 - placeholder;  // 0 = units
        // The first placeholder also writes the digits that have no placeholder of their own. For
        // 1234567 with "#,##0" it covers positions 6 to 3 and writes 1,234, with both commas; the
        // other three placeholders write 567.
        int from = placeholder == 0 ? std::max(nInt - 1, position) : position;
        for (int p = from; p >= position; --p) {
          // A position beyond the number is written when a 0 forces it: 5 with "000" gives 005,
          // and with "###" just 5.
          bool emit = p < nInt || p < sec.intZeros;
          if (!emit) continue;
          out += p < nInt ? intPart[static_cast<size_t>(nInt - 1 - p)] : '0';
          if (sec.thousands && p > 0 && p % 3 == 0 && settings.ThousandSeparator != '\0')
            out += settings.ThousandSeparator;
        }
        ++placeholder;
      } else {
        if (fracIndex < static_cast<int>(fracPart.size()))
          out += fracPart[static_cast<size_t>(fracIndex)];
        ++fracIndex;
      }
      continue;
    }
    if (c == '.' && !afterPoint) {
      afterPoint = true;
      // Without this, ".00" would drop the integer part; 12.5 comes out as 12.50 and 0.5 as .50.
      if (sec.intPlaceholders == 0 && nInt > 0) {  // integer digits with no placeholder
        out += sec.thousands ? InsertThousands(intPart, settings.ThousandSeparator) : intPart;
      }
      // The point is shown when fraction digits remain, so 3 with "0.##" is 3 and not 3 followed
      // by a point.
      if (!fracPart.empty()) out += settings.DecimalSeparator;
      continue;
    }
    if (c == ',') continue;
    out += c;
  }
  return out;
}

}  // namespace

std::string FormatFloat(std::string_view format, double value, const TFormatSettings& settings) {
  if (!std::isfinite(value)) return SpecialText(value);
  // Very large values and an empty format use the general form, and the sections are ignored.
  if (format.empty() || std::fabs(value) >= 1e18) return FloatToStr(value, settings);
  std::vector<std::string_view> parts = SplitSections(format);
  size_t index = 0;
  bool writeSign = false;
  if (value < 0) {
    // A negative section shows the sign in its own way: -2.5 with "0.00;(0.00)" gives (2.50). If
    // it is missing or empty, the first section is used with a minus in front.
    if (parts.size() >= 2 && !parts[1].empty())
      index = 1;
    else
      writeSign = true;
  } else if (value == 0 && parts.size() >= 3 && !parts[2].empty()) {
    index = 2;
  }
  bool roundedZero = false;
  std::string out = ApplySection(AnalyzeSection(parts[index]), value, writeSign, settings,
                                 roundedZero);
  // A value that rounds to zero is written again with the zero section. With "0.0;-0.0;zero", 0.01
  // first gives 0.0 and then becomes the text zero.
  if (roundedZero && index != 2 && parts.size() >= 3 && !parts[2].empty())
    out = ApplySection(AnalyzeSection(parts[2]), 0.0, false, settings, roundedZero);
  return out;
}

namespace {

// The text as a '.'-based decimal number for from_chars; false when it is not one. `magnitude`
// is the decimal exponent of the first significant digit (to tell underflow from overflow).
bool NormalizeFloatText(std::string_view text, char decimalSeparator, std::string& out,
                        long& magnitude, bool& negative) {
  text = TrimSpacesAndTabs(text);
  out.clear();
  negative = false;
  size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    // A minus is copied and a plus is dropped, because from_chars refuses a leading plus.
    if (negative) out += '-';
    ++i;
  }
  bool point = false;
  long digitCount = 0, intDigits = 0, firstSig = -1;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c >= '0' && c <= '9') {
      if (c != '0' && firstSig < 0) firstSig = digitCount;
      ++digitCount;
      if (!point) ++intDigits;
      out += c;
    } else if (c == decimalSeparator && !point) {
      point = true;
      out += '.';
    } else {
      break;
    }
  }
  // A sign or separator without digits is not a number.
  if (digitCount == 0) return false;
  long exp10 = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    out += 'e';
    ++i;
    bool expNegative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
      expNegative = text[i] == '-';
      out += text[i++];
    }
    size_t expStart = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      // The exponent stops growing at nine digits, which keeps it within a 32-bit long. The full
      // text still goes to `out`.
      if (exp10 < 100000000) exp10 = exp10 * 10 + (text[i] - '0');
      out += text[i++];
    }
    if (i == expStart) return false;
    if (expNegative) exp10 = -exp10;
  }
  if (i != text.size()) return false;
  // For "0.00123" the first significant digit has index 3 and there is one integer digit: 1 - 1 -
  // 3 = -3. "123.4e2" gives 3 - 1 - 0 + 2 = 4. A zero gets a very low exponent.
  magnitude = firstSig < 0 ? -1000000 : intDigits - 1 - firstSig + exp10;
  return true;
}

}  // namespace

bool TryStrToFloat(std::string_view text, double& value, const TFormatSettings& settings) {
  std::string_view t = TrimSpacesAndTabs(text);
  std::string upper;
  for (char c : t) upper += UpperAscii(c);
  // The words are those SpecialText writes, in either case, so such values survive a round trip.
  if (upper == "NAN") {
    value = std::nan("");
    return true;
  }
  if (upper == "INF" || upper == "+INF" || upper == "-INF") {
    value = upper[0] == '-' ? -HUGE_VAL : HUGE_VAL;
    return true;
  }
  std::string normalized;
  long magnitude;
  bool negative;
  if (!NormalizeFloatText(t, settings.DecimalSeparator, normalized, magnitude, negative))
    return false;
  double v;
  const char* end = normalized.data() + normalized.size();
  auto [ptr, ec] = std::from_chars(normalized.data(), end, v);
  if (ptr != end) return false;
  // from_chars reports too large and too small alike and leaves v unset. The magnitude separates
  // them: 1e400 has 400 and fails, 1e-400 has -400 and reads as zero with its sign.
  if (ec == std::errc::result_out_of_range) {
    if (magnitude >= 0) return false;  // overflow
    v = negative ? -0.0 : 0.0;         // underflow reads as zero
  } else if (ec != std::errc()) {
    return false;
  }
  value = v;
  return true;
}

double StrToFloat(std::string_view text, const TFormatSettings& settings) {
  double value;
  if (!TryStrToFloat(text, value, settings))
    throw EConvertError(Format("'%s' is not a valid floating point value", {text}));
  return value;
}

// Currency ---------------------------------------------------------------------------------------

std::string CurrToStr(Currency value, const TFormatSettings& settings) {
  bool negative = value.Value < 0;
  // Negates in unsigned arithmetic, since the lowest int64_t has no positive counterpart.
  uint64_t m = negative ? uint64_t{0} - static_cast<uint64_t>(value.Value)
                        : static_cast<uint64_t>(value.Value);
  std::string out = negative ? "-" : "";
  out += UIntToStr(m / 10000);
  uint64_t frac = m % 10000;
  // The value counts ten-thousandths: 12500 is 1 and 2500, printed with four digits and trimmed to
  // 1.25. The test also ends the trimming loop, as a non-zero fraction holds a digit other than 0.
  if (frac != 0) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04u", static_cast<unsigned>(frac));
    std::string f(buf);
    while (f.back() == '0') f.pop_back();
    out += settings.DecimalSeparator;
    out += f;
  }
  return out;
}

bool TryStrToCurr(std::string_view text, Currency& value, const TFormatSettings& settings) {
  std::string normalized;
  long magnitude;
  bool negative;
  if (!NormalizeFloatText(text, settings.DecimalSeparator, normalized, magnitude, negative))
    return false;
  // Exact decimal arithmetic on the digits: `point` integer digits once the exponent is applied,
  // cut to four decimals and rounded half to even on the digits dropped.
  std::string digits;
  for (size_t i = negative ? 1 : 0; i < normalized.size() && normalized[i] != 'e'; ++i)
    if (normalized[i] != '.') digits += normalized[i];
  size_t nz = digits.find_first_not_of('0');
  if (nz == std::string::npos) {
    value = Currency{0};
    return true;
  }
  digits.erase(0, nz);
  long point = magnitude + 1;  // integer digits of the value
  // The largest amount, 922337203685477.5807, has 15 integer digits. The limit also keeps `units`
  // to 19 digits, which fit a uint64_t.
  if (point > 15) return false;
  auto digitAt = [&](long k) {
    return (k >= 0 && k < static_cast<long>(digits.size())) ? digits[static_cast<size_t>(k)] - '0'
                                                             : 0;
  };
  long keep = point + 4;  // digits [0, keep) are whole ten-thousandths
  uint64_t units = 0;  // at most 19 digits
  // Positions past the typed digits count as zero, so "5" with keep = 5 becomes 50000.
  for (long k = 0; k < keep; ++k) units = units * 10 + static_cast<unsigned>(digitAt(k));
  int first = digitAt(keep);
  size_t restFrom = static_cast<size_t>(std::max(keep + 1, 0L));
  bool rest = restFrom < digits.size() &&
              digits.find_first_not_of('0', restFrom) != std::string::npos;
  // A value such as 0.000001 has keep = -1 and lies far below half a unit, so it must end as 0 and
  // not round up.
  if (keep < 0) {
    first = 0;
    rest = true;  // every digit lies below the rounding position
  }
  // 1.23455 leaves units 12345 with an exact 5 dropped; the count is odd, so it becomes 1.2346.
  // 1.23445 has the even 12344 and stays 1.2344.
  if (first > 5 || (first == 5 && rest) || (first == 5 && !rest && (units & 1) != 0)) ++units;
  // The negative side may reach 2^63, the positive one less.
  const uint64_t limit = (uint64_t{1} << 63) - (negative ? 0 : 1);
  if (units > limit) return false;
  uint64_t u = units;
  value = Currency{negative ? static_cast<int64_t>(uint64_t{0} - u) : static_cast<int64_t>(u)};
  return true;
}

Currency StrToCurr(std::string_view text, const TFormatSettings& settings) {
  Currency value;
  if (!TryStrToCurr(text, value, settings))
    throw EConvertError(Format("'%s' is not a valid floating point value", {text}));
  return value;
}

bool TryDoubleToCurr(double value, Currency& result) {
  if (!std::isfinite(value)) return false;
  double scaled = std::nearbyint(value * 10000.0);  // the default rounding: half to even
  // The upper bound is strict because 2^63 does not fit an int64_t while -2^63 does; casting a
  // value outside the range would be undefined.
  if (!(scaled >= -9223372036854775808.0 && scaled < 9223372036854775808.0)) return false;
  result = Currency{static_cast<int64_t>(scaled)};
  return true;
}

// Amounts beyond 2^53 ten-thousandths, about 9 * 10^11, can lose their last decimals, as a double
// no longer holds each step.
double CurrToDouble(Currency value) { return static_cast<double>(value.Value) / 10000.0; }

// Clock ------------------------------------------------------------------------------------------

int32_t LocalTimeOffsetMinutes(int64_t unixSeconds) {
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm local {};
  if (localtime_r(&t, &local) == nullptr) return 0;
  // Minutes east of UTC at that instant, daylight saving included. The failure answer above, 0,
  // reads the same as UTC.
  return static_cast<int32_t>(local.tm_gmtoff / 60);
}

int32_t LocalTimeOffsetMinutesAt(TDateTime local) {
  int y, mo, d, h, mi, s, ms;
  DecodeDateTime(local, y, mo, d, h, mi, s, ms);
  struct tm tmv {};
  // struct tm counts years from 1900 and months from 0.
  tmv.tm_year = y - 1900;
  tmv.tm_mon = mo - 1;
  tmv.tm_mday = d;
  tmv.tm_hour = h;
  tmv.tm_min = mi;
  tmv.tm_sec = s;
  // Lets mktime work out whether daylight saving applies to this wall time. It then fills in
  // tm_gmtoff, which is read below.
  tmv.tm_isdst = -1;
  time_t t = mktime(&tmv);
  if (t == static_cast<time_t>(-1)) {
    // mktime has no answer (outside its range): the offset of the same wall time read as UTC.
    return LocalTimeOffsetMinutes(static_cast<int64_t>(std::floor(DateTimeToUnix(local))));
  }
  return static_cast<int32_t>(tmv.tm_gmtoff / 60);
}

int64_t UnixSecondsNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

namespace {

// A serial from whole days since 1970-01-01 and milliseconds of that day.
TDateTime SerialFromUnixParts(int64_t days, int64_t msOfDay) {
  // 25569 is the serial of 1970-01-01. `msOfDay` must run forward from midnight, 0 to one below
  // MSecsPerDay; ComposeDateTime gives it the right direction for days before 1899-12-30.
  return ComposeDateTime(static_cast<double>(days + 25569),
                         static_cast<double>(msOfDay) / static_cast<double>(MSecsPerDay));
}

int64_t FloorDiv(int64_t a, int64_t b) {
  // C++ division cuts toward zero, which would put times before 1970 on the wrong day. -3600000 ms
  // floors to day -1 and leaves 82800000 ms, so it reads as 1969-12-31 23:00.
  int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

}  // namespace

TDateTime Now() {
  auto now = std::chrono::system_clock::now();
  int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  int64_t secs = FloorDiv(ms, 1000);
  // The offset is that of the current instant, and it is added before the split into days, so the
  // date changes at local midnight.
  int64_t localMs = ms + int64_t{LocalTimeOffsetMinutes(secs)} * 60000;
  int64_t days = FloorDiv(localMs, MSecsPerDay);
  return SerialFromUnixParts(days, localMs - days * MSecsPerDay);
}

TDateTime NowUTC() {
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  int64_t days = FloorDiv(ms, MSecsPerDay);
  return SerialFromUnixParts(days, ms - days * MSecsPerDay);
}

TDateTime Date() {
  TDateTime now = Now();
  // Cutting toward zero removes the time on either side of serial 0, as the fraction points away
  // from zero.
  return std::trunc(now);
}

TDateTime UnixToDateTime(double unixSeconds) {
  double msTotal = std::round(unixSeconds * 1000.0);
  // Keeps the cast below within int64_t. It does not limit the result to years 1 to 9999, so a far
  // value converts here and is refused later by DateTimeToTimeStamp.
  if (!std::isfinite(msTotal) || std::fabs(msTotal) > 4e17) RaiseInvalidDateTimeFloat(unixSeconds);
  int64_t ms = static_cast<int64_t>(msTotal);
  int64_t days = FloorDiv(ms, MSecsPerDay);
  return SerialFromUnixParts(days, ms - days * MSecsPerDay);
}

double DateTimeToUnix(TDateTime value) {
  TTimeStamp ts = DateTimeToTimeStamp(value);
  // Treats the serial as UTC and applies no offset. As it goes through DateTimeToTimeStamp, the
  // result is exact to the millisecond and dates outside the supported range raise.
  int64_t days = int64_t{ts.Date} - DateDelta - 25569;
  return static_cast<double>(days) * SecsPerDay + ts.Time / 1000.0;
}

// Keeps the low 32 bits, which wrap after about 49.7 days; elapsed time must be taken as an
// unsigned 32-bit difference.
uint32_t GetTickCount() { return static_cast<uint32_t>(GetTickCount64()); }

uint64_t GetTickCount64() {
  // Uses the steady clock, so changes to the system time do not disturb it. Its starting point is
  // unspecified, and only differences have a meaning.
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

}  // namespace travo

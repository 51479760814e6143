#include "platform/SysUtils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "platform/Exceptions.h"
#include "tests/TestTimeZone.h"

namespace travo {
namespace {

using travo::testing::ScopedTimeZone;

TDateTime DT(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
  return ComposeDateTime(EncodeDate(y, mo, d), EncodeTime(h, mi, s, ms));
}

// Calendar ---------------------------------------------------------------------------------------

TEST(SysUtilsCalendar, EncodeDateEdges) {
  struct Case {
    int y, m, d;
    std::optional<double> want;
  } cases[] = {
      {1899, 12, 30, 0.0},      {1899, 12, 29, -1.0},  {1, 1, 1, -693593.0},
      {9999, 12, 31, 2958465.0}, {2024, 2, 29, 45351.0}, {2000, 2, 29, 36585.0},
      {2023, 2, 29, {}},         {1900, 2, 29, {}},      {2024, 13, 1, {}},
      {2024, 4, 31, {}},         {0, 1, 1, {}},          {10000, 1, 1, {}},
      {2024, 1, 0, {}},
  };
  for (const auto& c : cases) {
    TDateTime v = -1e9;
    bool ok = TryEncodeDate(c.y, c.m, c.d, v);
    EXPECT_EQ(ok, c.want.has_value()) << c.y << "-" << c.m << "-" << c.d;
    if (c.want) {
      EXPECT_EQ(v, *c.want) << c.y << "-" << c.m << "-" << c.d;
    }
  }
  EXPECT_THROW(EncodeDate(2023, 2, 29), EConvertError);
  EXPECT_THROW(EncodeTime(24, 0, 0, 0), EConvertError);
  TDateTime t;
  EXPECT_FALSE(TryEncodeTime(24, 0, 0, 0, t));
  EXPECT_FALSE(TryEncodeTime(0, 0, 0, 1000, t));
  EXPECT_TRUE(TryEncodeTime(23, 59, 59, 999, t));
}

TEST(SysUtilsCalendar, DecodeInvertsEncodeAcrossTheWholeRange) {
  for (int32_t serial = -693593; serial <= 2958465; serial += 97) {
    int y, m, d;
    DecodeDate(serial, y, m, d);
    TDateTime back;
    ASSERT_TRUE(TryEncodeDate(y, m, d, back)) << serial;
    ASSERT_EQ(back, serial) << y << "-" << m << "-" << d;
  }
  int y, m, d;
  DecodeDate(2958465, y, m, d);
  EXPECT_EQ(y * 10000 + m * 100 + d, 99991231);
  DecodeDate(-693593, y, m, d);
  EXPECT_EQ(y * 10000 + m * 100 + d, 10101);
  DecodeDate(EncodeDate(2024, 12, 31), y, m, d);  // the last day of a leap year
  EXPECT_EQ(y * 10000 + m * 100 + d, 20241231);
  DecodeDate(EncodeDate(2000, 12, 31), y, m, d);  // the last day of a 400-year cycle
  EXPECT_EQ(y * 10000 + m * 100 + d, 20001231);
}

TEST(SysUtilsCalendar, NegativeSerialsKeepTheTimeOfDayInTheFraction) {
  EXPECT_EQ(DT(1899, 12, 29, 12), -1.5);
  EXPECT_EQ(DT(1899, 12, 28, 6), -2.25);
  EXPECT_EQ(DT(1899, 12, 30, 12), 0.5);
  struct Case {
    double value;
    int y, m, d, h, mi;
  } cases[] = {
      {-1.5, 1899, 12, 29, 12, 0},
      {-2.25, 1899, 12, 28, 6, 0},
      {-0.25, 1899, 12, 30, 6, 0},  // the integral part is -0: the day itself
      {-693593.75, 1, 1, 1, 18, 0},
      {0.99999999999, 1899, 12, 31, 0, 0},  // rounds to the next midnight
  };
  for (const auto& c : cases) {
    int y, m, d, h, mi, s, ms;
    DecodeDateTime(c.value, y, m, d, h, mi, s, ms);
    EXPECT_EQ((std::array<int, 5>{y, m, d, h, mi}), (std::array<int, 5>{c.y, c.m, c.d, c.h, c.mi}))
        << c.value;
  }
  TTimeStamp ts = DateTimeToTimeStamp(-1.5);
  EXPECT_EQ(ts.Date, DateDelta - 1);
  EXPECT_EQ(ts.Time, 43200000);
  EXPECT_THROW(DateTimeToTimeStamp(std::nan("")), EConvertError);
  EXPECT_THROW(DateTimeToTimeStamp(1e12), EConvertError);
  EXPECT_THROW(DateTimeToTimeStamp(-693594.0), EConvertError);  // the day before 0001-01-01
  EXPECT_THROW(DateTimeToTimeStamp(2958467.0), EConvertError);
  int y, m, d;
  DecodeDate(2958465.99999999999, y, m, d);  // rounds up to 10000-01-01
  EXPECT_EQ(y, 10000);
}

TEST(SysUtilsCalendar, DayOfWeek) {
  EXPECT_EQ(DayOfWeek(0), 7);                          // 1899-12-30, a Saturday
  EXPECT_EQ(DayOfWeek(EncodeDate(2024, 2, 29)), 5);    // Thursday
  EXPECT_EQ(DayOfWeek(EncodeDate(2005, 3, 7)), 2);     // Monday
  EXPECT_EQ(DayOfWeek(EncodeDate(1, 1, 1)), 2);        // Monday (proleptic Gregorian)
  EXPECT_EQ(DayOfWeek(DT(1899, 12, 29, 12)), 6);       // Friday
}

// FormatDateTime -------------------------------------------------------------------------------

TEST(SysUtilsFormatDateTime, Tokens) {
  const TFormatSettings en;  // en-US defaults
  const TDateTime v = DT(2005, 3, 7, 14, 5, 9, 45);
  struct Case {
    const char* format;
    TDateTime value;
    const char* want;
  } cases[] = {
      {"yyyy-mm-dd hh:nn:ss.zzz", v, "2005-03-07 14:05:09.045"},
      {"yy/m/d", v, "05/3/7"},
      {"yyy", v, "2005"},
      {"mmm mmmm ddd dddd", v, "Mar March Mon Monday"},
      {"aaa aaaa", v, "Mon Monday"},
      {"h:mm AMPM", v, "2:05 PM"},
      {"hh:mm am/pm", v, "02:05 pm"},
      {"h A/P", v, "2 P"},
      {"hh:mm", v, "14:05"},           // m after h is the minute
      {"mm/dd hh:mm", v, "03/07 14:05"},
      {"h:n:s z", v, "14:5:9 45"},
      {"c", v, "3/7/2005 2:05:09 PM"},
      {"", v, "3/7/2005 2:05:09 PM"},  // empty means c
      {"c", EncodeDate(2005, 3, 7), "3/7/2005"},
      {"ddddd", v, "3/7/2005"},
      {"dddddd", v, "Monday, March 7, 2005"},
      {"t", v, "2:05 PM"},
      {"tt", v, "2:05:09 PM"},
      {"h:mm AMPM", DT(2005, 3, 7, 0, 30), "12:30 AM"},
      {"h:mm AMPM", DT(2005, 3, 7, 12, 30), "12:30 PM"},
      {"'yyyy' \"mm\" yyyy", v, "yyyy mm 2005"},
      {"yyyy-mm-dd hh:nn", -1.5, "1899-12-29 12:00"},
      {"yyyy-mm-dd", EncodeDate(1, 1, 1), "0001-01-01"},
      {"hh 'x' mm", v, "14 x 05"},  // the quote is not a letter: m still follows h
      {"ax", v, "ax"},               // an a that starts no form is copied
      {"a", v, "a"},
      {"am d", v, "a3 7"},       // "am" is no form: a literal a, then the month
      {"h a", v, "14 a"},        // the look-ahead stops at the first a: 24-hour clock
      {"aa/pp", v, "app"},      // a literal a, then the a/p form, then a literal p
      // Milliseconds alone are no time to show for "c".
      {"c", DT(2005, 3, 7, 0, 0, 0, 500), "3/7/2005"},
      {"c", DT(2005, 3, 7, 0, 0, 1), "3/7/2005 12:00:01 AM"},
      {"c", DT(1899, 12, 29, 0, 0, 0, 999), "12/29/1899"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDateTime(c.format, c.value, en), c.want) << c.format;
}

TEST(SysUtilsFormatDateTime, SettingsDriveSeparatorsAndNames) {
  TFormatSettings de;
  de.DateSeparator = '.';
  de.TimeSeparator = '\0';  // no time separator: ':' writes nothing
  de.ShortDateFormat = "dd/mm/yyyy";
  de.LongMonthNames[2] = "März";
  const TDateTime v = DT(2005, 3, 7, 14, 5);
  EXPECT_EQ(FormatDateTime("ddddd", v, de), "07.03.2005");
  EXPECT_EQ(FormatDateTime("hh:nn", v, de), "1405");
  EXPECT_EQ(FormatDateTime("d mmmm", v, de), "7 März");
  EXPECT_EQ(DateToStr(v, de), "07.03.2005");
}

TEST(SysUtilsFormatDateTime, MicrosecondPartsAndInvalidWeekday) {
  TDateTimeParts p;
  p.Year = 2024;
  p.Month = 2;
  p.Day = 29;
  p.Hour = 10;
  p.Fraction = 123456;
  EXPECT_EQ(FormatDateTimeParts("ss.zzzzzz|z|zzz|zzzzzzz", p, fsMicroseconds),
            "00.123456|1|123|1234560");
  p.Fraction = 5000;
  EXPECT_EQ(FormatDateTimeParts("zzz", p, fsMicroseconds), "005");
  p.Day = 30;
  EXPECT_EQ(FormatDateTimeParts("yyyy-mm-dd", p, fsMicroseconds), "2024-02-30");
  try {
    FormatDateTimeParts("dddd", p, fsMicroseconds);
    FAIL() << "no exception";
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message, "2024-2-30 is not a valid date specification");
  }
}

// Parts come from callers' records and may hold any month or day: name tokens check them before
// they index a table, number tokens write them as they are.
TEST(SysUtilsFormatDateTime, InvalidPartsRaiseForNameTokensOnly) {
  struct Case {
    int year, month, day;
    const char* message;
  } cases[] = {
      {2024, 13, 1, "2024-13-1 is not a valid date specification"},
      {2024, 0, 1, "2024-0-1 is not a valid date specification"},
      {2024, -1, 1, "2024--1-1 is not a valid date specification"},
      {2024, std::numeric_limits<int>::min(), 1, nullptr},
      {2024, std::numeric_limits<int>::max(), 1, nullptr},
      {0, 0, 0, "0-0-0 is not a valid date specification"},
  };
  for (const auto& c : cases) {
    TDateTimeParts p;
    p.Year = c.year;
    p.Month = c.month;
    p.Day = c.day;
    for (const char* format : {"mmm", "mmmm", "mmmmmmm", "ddd", "dddd", "aaa", "aaaa", "'x' mmm"}) {
      for (TFractionStyle style : {fsMilliseconds, fsMicroseconds}) {
        try {
          FormatDateTimeParts(format, p, style);
          ADD_FAILURE() << format << " month " << c.month << ": no exception";
        } catch (const EConvertError& e) {
          if (c.message != nullptr) {
            EXPECT_EQ(e.Message, c.message) << format;
          }
        }
      }
    }
    // Numbers never index anything.
    EXPECT_EQ(FormatDateTimeParts("m", p, fsMicroseconds), std::to_string(c.month));
  }
  // A month name needs a valid month only; the day may be out of range.
  TDateTimeParts p;
  p.Year = 2024;
  p.Month = 2;
  p.Day = 31;
  EXPECT_EQ(FormatDateTimeParts("mmm mmmm", p, fsMicroseconds), "Feb February");
  EXPECT_THROW(FormatDateTimeParts("ddd", p, fsMicroseconds), EConvertError);
  // The long date format expanded by a token checks the same way.
  p.Month = 13;
  EXPECT_THROW(FormatDateTimeParts("dddddd", p, fsMicroseconds), EConvertError);
  EXPECT_EQ(FormatDateTimeParts("ddddd", p, fsMicroseconds), "13/31/2024");
}

// The timestamp records' "c" counts a fraction as a time to show; date-time serials' does not
// count milliseconds. Both copy an a that starts no form.
TEST(SysUtilsFormatDateTime, RecordsShowAFractionOnlyTime) {
  TDateTimeParts p;
  p.Year = 2024;
  p.Month = 1;
  p.Day = 31;
  EXPECT_EQ(FormatDateTimeParts("c", p, fsMicroseconds), "1/31/2024");
  EXPECT_EQ(FormatDateTimeParts("", p, fsMicroseconds), "1/31/2024");
  p.Fraction = 1;
  EXPECT_EQ(FormatDateTimeParts("c", p, fsMicroseconds), "1/31/2024 12:00:00 AM");
  EXPECT_EQ(FormatDateTimeParts("c", p, fsMilliseconds), "1/31/2024 12:00:00 AM");
  EXPECT_EQ(FormatDateTime("c", EncodeDate(2024, 1, 31) + 1.0 / MSecsPerDay), "1/31/2024");
  EXPECT_EQ(DateTimeToStr(EncodeDate(2024, 1, 31) + 1.0 / MSecsPerDay), "1/31/2024");
  EXPECT_EQ(FormatDateTimeParts("a x A", p, fsMicroseconds), "a x A");
}

// Text to dates and times ------------------------------------------------------------------------

TEST(SysUtilsStrToDate, ReadsTheSettingsFormats) {
  TFormatSettings en;
  TFormatSettings iso;
  iso.DateSeparator = '-';
  iso.ShortDateFormat = "yyyy-mm-dd";
  TFormatSettings de;
  de.DateSeparator = '.';
  de.ShortDateFormat = "dd.mm.yyyy";
  de.DecimalSeparator = ',';
  struct Case {
    const char* text;
    const TFormatSettings* settings;
    std::optional<double> want;
  } cases[] = {
      {"3/7/2005", &en, DT(2005, 3, 7)},
      {" 3/7/2005 ", &en, DT(2005, 3, 7)},
      {"3/7/2005 14:05", &en, DT(2005, 3, 7, 14, 5)},
      {"3/7/2005 2:05 PM", &en, DT(2005, 3, 7, 14, 5)},
      {"3/7/2005 2:05 pm", &en, DT(2005, 3, 7, 14, 5)},
      {"3/7/2005 12:00 AM", &en, DT(2005, 3, 7, 0, 0)},
      {"3/7/2005 12:30 PM", &en, DT(2005, 3, 7, 12, 30)},
      {"3/7/2005 PM 1:00", &en, DT(2005, 3, 7, 13, 0)},
      {"3/7/2005 13:00 PM", &en, {}},
      {"3/7/2005 0:00 AM", &en, {}},
      {"3/7/2005 10:20:30.5", &en, DT(2005, 3, 7, 10, 20, 30, 500)},
      {"3/7/2005 10:20:30.123456", &en, DT(2005, 3, 7, 10, 20, 30, 123)},  // cut, not rounded
      {"3/7/2005 10:20:30.9999", &en, DT(2005, 3, 7, 10, 20, 30, 999)},
      {"3/7/2005 10:20:30.", &en, {}},
      {"3/7/2005 24:00", &en, {}},
      {"3/7/2005 10:60", &en, {}},
      {"2/29/2024", &en, DT(2024, 2, 29)},
      {"2/29/2023", &en, {}},
      {"12/31/9999 23:59:59.999", &en, DT(9999, 12, 31, 23, 59, 59, 999)},
      {"1/1/0001", &en, DT(1, 1, 1)},
      {"12/29/1899 12:00", &en, -1.5},
      {"10:20", &en, DT(1899, 12, 30, 10, 20)},  // a time alone
      {"3/7/2005 x", &en, {}},
      {"3-7-2005", &en, {}},
      {"", &en, {}},
      {"abc", &en, {}},
      {"2005-03-07 14:05:09", &iso, DT(2005, 3, 7, 14, 5, 9)},
      {"07.03.2005 14:05:09,25", &de, DT(2005, 3, 7, 14, 5, 9, 250)},
      {"07.03.2005 14:05:09.25", &de, {}},
      {"3/7/05", &en, DT(2005, 3, 7)},  // two-digit years: the century window of 50
      {"3/7/99", &en, DT(1999, 3, 7)},
      {"3/7/0099", &en, DT(99, 3, 7)},  // four digits are taken as written
  };
  for (const auto& c : cases) {
    TDateTime v = -12345;
    bool ok = TryStrToDateTime(c.text, v, *c.settings);
    EXPECT_EQ(ok, c.want.has_value()) << "'" << c.text << "'";
    if (ok && c.want) {
      EXPECT_NEAR(v, *c.want, 1e-9) << "'" << c.text << "'";
    }
    if (!ok) {  // untouched on failure
      EXPECT_EQ(v, -12345) << "'" << c.text << "'";
    }
  }
}

TEST(SysUtilsStrToDate, DateAndTimeFormsAndMessages) {
  TDateTime v;
  EXPECT_TRUE(TryStrToDate("3/7/2005", v));
  EXPECT_FALSE(TryStrToDate("3/7/2005 10:00", v));
  EXPECT_TRUE(TryStrToTime("10:20:30 PM", v));
  EXPECT_NEAR(v, (22 * 3600 + 20 * 60 + 30) / 86400.0, 1e-12);
  EXPECT_FALSE(TryStrToTime("3/7/2005", v));
  struct Case {
    TDateTime (*fn)(std::string_view, const TFormatSettings&);
    const char* want;
  } cases[] = {
      {StrToDateTime, "'x' is not a valid date and time"},
      {StrToDate, "'x' is not a valid date"},
      {StrToTime, "'x' is not a valid time"},
  };
  for (const auto& c : cases) {
    try {
      c.fn("x", DefaultFormatSettings());
      ADD_FAILURE() << "no exception";
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.Message, c.want);
    }
  }
}

TEST(SysUtilsStrToDate, FormattedTextReadsBack) {
  const TFormatSettings en;
  for (TDateTime v : {DT(2005, 3, 7, 14, 5, 9), DT(1, 1, 1, 0, 0, 1), DT(9999, 12, 31, 23, 59, 59),
                      DT(1899, 12, 29, 12), DT(2024, 2, 29, 0, 0, 0)}) {
    std::string text = DateTimeToStr(v, en);
    TDateTime back;
    ASSERT_TRUE(TryStrToDateTime(text, back, en)) << text;
    EXPECT_NEAR(back, v, 1e-9) << text;
  }
}

// Integers ---------------------------------------------------------------------------------------

TEST(SysUtilsIntegers, LimitsAndOnePast) {
  struct Case {
    const char* text;
    std::optional<int64_t> want32, want64;
  } cases[] = {
      {"2147483647", 2147483647, 2147483647},
      {"2147483648", {}, 2147483648},
      {"-2147483648", INT32_MIN, -2147483648LL},
      {"-2147483649", {}, -2147483649LL},
      {"9223372036854775807", {}, INT64_MAX},
      {"9223372036854775808", {}, {}},
      {"-9223372036854775808", {}, INT64_MIN},
      {"-9223372036854775809", {}, {}},
      {"99999999999999999999999", {}, {}},
      {" 42 ", 42, 42},
      {"+7", 7, 7},
      {"-0", 0, 0},
      {"$FF", 255, 255},
      {"0x7fffffff", INT32_MAX, INT32_MAX},
      {"$FFFFFFFF", -1, 0xFFFFFFFFLL},  // hexadecimal fills the type's bits
      {"$100000000", {}, 0x100000000LL},
      {"-$10", -16, -16},
      {"", {}, {}},
      {"-", {}, {}},
      {"$", {}, {}},
      {"12a", {}, {}},
      {"1 2", {}, {}},
      {"1.0", {}, {}},
  };
  for (const auto& c : cases) {
    int32_t v32 = 0;
    int64_t v64 = 0;
    bool ok32 = TryStrToInt(c.text, v32), ok64 = TryStrToInt64(c.text, v64);
    EXPECT_EQ(ok32, c.want32.has_value()) << c.text;
    EXPECT_EQ(ok64, c.want64.has_value()) << c.text;
    if (ok32 && c.want32) {
      EXPECT_EQ(v32, *c.want32) << c.text;
    }
    if (ok64 && c.want64) {
      EXPECT_EQ(v64, *c.want64) << c.text;
    }
  }
  uint64_t u = 0;
  EXPECT_TRUE(TryStrToUInt64("18446744073709551615", u));
  EXPECT_EQ(u, UINT64_MAX);
  EXPECT_FALSE(TryStrToUInt64("18446744073709551616", u));
  EXPECT_FALSE(TryStrToUInt64("-1", u));
  EXPECT_EQ(IntToStr(INT64_MIN), "-9223372036854775808");
  EXPECT_EQ(UIntToStr(UINT64_MAX), "18446744073709551615");
  try {
    StrToInt("2147483648");
    FAIL() << "no exception";
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message, "'2147483648' is not a valid integer value");
  }
  EXPECT_EQ(StrToInt64("2147483648"), 2147483648LL);
}

// Floats -----------------------------------------------------------------------------------------

TEST(SysUtilsFloats, FloatToStrIsGeneralWith15Digits) {
  TFormatSettings comma;
  comma.DecimalSeparator = ',';
  struct Case {
    double value;
    const char* want;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "0"},
      {1.0, "1"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {123.456, "123.456"},
      {1.0 / 3.0, "0.333333333333333"},
      {2.0 / 3.0, "0.666666666666667"},
      {1.5e-7, "1.5E-7"},
      {0.0001, "0.0001"},
      {0.00001, "1E-5"},
      {1e20, "1E20"},
      {1e15, "1E15"},
      {123456789012345.0, "123456789012345"},
      {1234567890123456.0, "1.23456789012346E15"},
      {1e-300, "1E-300"},
      {std::numeric_limits<double>::max(), "1.79769313486232E308"},
      {std::nan(""), "NAN"},
      {HUGE_VAL, "INF"},
      {-HUGE_VAL, "-INF"},
  };
  for (const auto& c : cases) EXPECT_EQ(FloatToStr(c.value), c.want) << c.want;
  EXPECT_EQ(FloatToStr(1.5, comma), "1,5");
  EXPECT_EQ(FloatToStr(2.5e-10, comma), "2,5E-10");
}

TEST(SysUtilsFloats, FloatToStrFFormats) {
  TFormatSettings s;
  struct Case {
    double value;
    TFloatFormat format;
    int precision, digits;
    const char* want;
  } cases[] = {
      {1234.5678, ffFixed, 15, 2, "1234.57"},
      {0.125, ffFixed, 15, 2, "0.13"},  // half away from zero
      {-0.125, ffFixed, 15, 2, "-0.13"},
      {2.5, ffFixed, 15, 0, "3"},
      {-0.001, ffFixed, 15, 2, "0.00"},
      {1.23456789, ffFixed, 4, 6, "1.235000"},
      {1e20, ffFixed, 15, 2, "1E20"},
      {1234567.891, ffNumber, 15, 2, "1,234,567.89"},
      {-999.5, ffNumber, 15, 0, "-1,000"},
      {1234.5, ffExponent, 4, 2, "1.235E+03"},
      {0.00012, ffExponent, 3, 0, "1.20E-4"},
      {1234.5, ffCurrency, 15, 2, "$1,234.50"},
      {-1234.5, ffCurrency, 15, 2, "($1,234.50)"},
      {1e20, ffGeneral, 15, 3, "1E020"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FloatToStrF(c.value, c.format, c.precision, c.digits, s), c.want) << c.want;
  s.NegCurrFormat = 8;
  s.CurrencyString = "EUR";
  EXPECT_EQ(FloatToStrF(-5, ffCurrency, 15, 2, s), "-5.00 EUR");
}

TEST(SysUtilsFloats, FormatFloatPictures) {
  struct Case {
    const char* format;
    double value;
    const char* want;
  } cases[] = {
      {"0.00", 1234.567, "1234.57"},
      {"#,##0.00", 1234567.891, "1,234,567.89"},
      {"#,##0", 999.5, "1,000"},
      {"#,##0", 12, "12"},
      {"0.###", 1.5, "1.5"},
      {"0.###", 2, "2"},
      {"0.0##", 2, "2.0"},
      {"000", 7, "007"},
      {"#", 0, ""},
      {"#.##", 0.5, ".5"},
      {"0.00", -1.5, "-1.50"},
      {"0.00", -0.001, "0.00"},
      {"0.00;(0.00)", -1.5, "(1.50)"},
      {"0;-0;'zero'", 0, "zero"},
      {"0.0;-0.0;'zero'", 0.01, "zero"},  // rounds to zero: the zero section
      {"0.0E+00", 12345, "1.2E+04"},
      {"0.00E-0", 0.000123, "1.23E-4"},
      {"\"$\"#,##0.00", -1234.5, "-$1,234.50"},
      {"'Total: '0", 42, "Total: 42"},
      {"", 0.5, "0.5"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.format, c.value), c.want) << c.format;
  TFormatSettings de;
  de.DecimalSeparator = ',';
  de.ThousandSeparator = '.';
  EXPECT_EQ(FormatFloat("#,##0.00", 1234.5, de), "1.234,50");
}

TEST(SysUtilsFloats, StrToFloat) {
  TFormatSettings en, comma;
  comma.DecimalSeparator = ',';
  struct Case {
    const char* text;
    const TFormatSettings* s;
    std::optional<double> want;
  } cases[] = {
      {"1.5", &en, 1.5},          {" -2.5e3 ", &en, -2500.0},  {".5", &en, 0.5},
      {"5.", &en, 5.0},           {"+1E-2", &en, 0.01},        {"1,5", &comma, 1.5},
      {"1,5", &en, {}},           {"1.5", &comma, {}},         {"1e400", &en, {}},
      {"-1e400", &en, {}},        {"1e-400", &en, 0.0},        {"abc", &en, {}},
      {"", &en, {}},              {"1.5.2", &en, {}},          {"1e", &en, {}},
      {"e5", &en, {}},            {"-", &en, {}},              {"1 5", &en, {}},
  };
  for (const auto& c : cases) {
    double v = -7;
    bool ok = TryStrToFloat(c.text, v, *c.s);
    EXPECT_EQ(ok, c.want.has_value()) << c.text;
    if (ok && c.want) {
      EXPECT_EQ(v, *c.want) << c.text;
    }
  }
  double v;
  EXPECT_TRUE(TryStrToFloat("NAN", v) && std::isnan(v));
  EXPECT_TRUE(TryStrToFloat("-INF", v) && v == -HUGE_VAL);
  for (double x : {0.1, 123.456, 1.5e-7, 1e20, -42.0, 0.333333333333333})
    EXPECT_EQ(StrToFloat(FloatToStr(x, comma), comma), x);
  try {
    StrToFloat("1,5");
    FAIL() << "no exception";
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message, "'1,5' is not a valid floating point value");
  }
}

// Currency ---------------------------------------------------------------------------------------

TEST(SysUtilsCurrency, TextBothWays) {
  EXPECT_EQ(CurrToStr(Currency{125000}), "12.5");
  EXPECT_EQ(CurrToStr(Currency{-1}), "-0.0001");
  EXPECT_EQ(CurrToStr(Currency{0}), "0");
  EXPECT_EQ(CurrToStr(Currency{INT64_MIN}), "-922337203685477.5808");
  TFormatSettings comma;
  comma.DecimalSeparator = ',';
  EXPECT_EQ(CurrToStr(Currency{125000}, comma), "12,5");
  struct Case {
    const char* text;
    std::optional<int64_t> want;
  } cases[] = {
      {"12.5", 125000},
      {"-0.0001", -1},
      {"0.00005", 0},     // a tie rounds to even
      {"0.00015", 2},
      {"0.000051", 1},
      {"-0.000051", -1},
      {"922337203685477.5807", INT64_MAX},
      {"922337203685477.5808", {}},
      {"-922337203685477.5808", INT64_MIN},
      {"-922337203685477.5809", {}},
      {"1e3", 10000000},
      {"1.23456e2", 1234560},
      {"5e-5", 0},
      {"1e-30", 0},
      {"1e30", {}},
      {"000012.50000", 125000},
      {"abc", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    Currency v{-99};
    bool ok = TryStrToCurr(c.text, v);
    EXPECT_EQ(ok, c.want.has_value()) << c.text;
    if (ok && c.want) {
      EXPECT_EQ(v.Value, *c.want) << c.text;
    }
  }
  Currency c;
  EXPECT_TRUE(TryDoubleToCurr(1.5, c));
  EXPECT_EQ(c.Value, 15000);
  EXPECT_TRUE(TryDoubleToCurr(0.00025, c));
  EXPECT_EQ(c.Value, 2);  // half to even
  EXPECT_FALSE(TryDoubleToCurr(std::nan(""), c));
  EXPECT_FALSE(TryDoubleToCurr(1e20, c));
  EXPECT_EQ(CurrToDouble(Currency{-15000}), -1.5);
  EXPECT_THROW(StrToCurr("x"), EConvertError);
}

// Clock ------------------------------------------------------------------------------------------

TEST(SysUtilsClock, OffsetsAreThoseOfTheMomentConverted) {
  ScopedTimeZone zone("America/New_York");
  const int64_t winter = 1705320000;  // 2024-01-15 12:00 UTC
  const int64_t summer = 1719835200;  // 2024-07-01 12:00 UTC
  EXPECT_EQ(LocalTimeOffsetMinutes(winter), -300);
  EXPECT_EQ(LocalTimeOffsetMinutes(summer), -240);
  EXPECT_EQ(LocalTimeOffsetMinutesAt(DT(2024, 1, 15, 7)), -300);
  EXPECT_EQ(LocalTimeOffsetMinutesAt(DT(2024, 7, 1, 8)), -240);
  {
    ScopedTimeZone india("Asia/Kolkata");
    EXPECT_EQ(LocalTimeOffsetMinutes(summer), 330);
    EXPECT_EQ(LocalTimeOffsetMinutesAt(DT(2024, 7, 1)), 330);
  }
  EXPECT_EQ(LocalTimeOffsetMinutes(summer), -240);  // restored
}

TEST(SysUtilsClock, UnixSerialsAndTicks) {
  EXPECT_EQ(UnixToDateTime(0), 25569.0);
  EXPECT_EQ(UnixToDateTime(-2209204800.0), -1.5);
  EXPECT_EQ(DateTimeToUnix(-1.5), -2209204800.0);
  EXPECT_EQ(DateTimeToUnix(25569.5), 43200.0);
  EXPECT_NEAR(DateTimeToUnix(NowUTC()), static_cast<double>(UnixSecondsNow()), 2.0);
  {
    ScopedTimeZone zone("Asia/Kolkata");
    EXPECT_NEAR((Now() - NowUTC()) * 1440.0, 330.0, 0.1);
    EXPECT_EQ(Date(), std::trunc(Now()));
  }
  uint64_t a = GetTickCount64();
  uint64_t b = GetTickCount64();
  EXPECT_LE(a, b);
  EXPECT_LE(GetTickCount() - static_cast<uint32_t>(b), 1000u);
}

}  // namespace
}  // namespace travo

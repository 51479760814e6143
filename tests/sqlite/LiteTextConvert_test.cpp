#include "sqlite/LiteTextConvert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "foundation/MemData.h"
#include "platform/SysUtils.h"

namespace travo {
namespace {

using namespace LiteTextConvert;

TEST(LiteTextConvert, SplitTypeSize) {
  struct Case {
    const char* in;
    const char* name;
    int32_t precision, scale;
  } cases[] = {
      {"DECIMAL(10, 2)", "DECIMAL", 10, 2},
      {"NUMERIC( 12 ,0 )", "NUMERIC", 12, 0},
      {"VARCHAR (10)", "VARCHAR ", 10, -1},  // the blank stays
      {"CHAR(x)", "CHAR", -1, -1},
      {"NUMERIC(x, 3)", "NUMERIC", -1, 3},
      {"NUMERIC(5,)", "NUMERIC", 5, -1},
      {"TEXT", "TEXT", -1, -1},
      {"CHAR(10", "CHAR(10", -1, -1},  // no closing parenthesis: unchanged
      {"A)B(C", "A)B(C", -1, -1},
      {"BLOB()", "BLOB", -1, -1},
      {"INT(-3)", "INT", -3, -1},
      {"INT(99999999999)", "INT", -1, -1},  // beyond 32 bits: not a number here
  };
  for (const Case& c : cases) {
    std::string name = c.in;
    int32_t precision = 7, scale = 7;
    SplitTypeSize(name, precision, scale);
    EXPECT_EQ(name, c.name) << c.in;
    EXPECT_EQ(precision, c.precision) << c.in;
    EXPECT_EQ(scale, c.scale) << c.in;
  }
}

TDateTime DT(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
  return ComposeDateTime(EncodeDate(y, mo, d), EncodeTime(h, mi, s, ms));
}

TEST(LiteTextConvert, TextToDateTime) {
  struct Case {
    uint16_t kind;
    const char* text;
    bool unixJulian;
    double expected;
    int32_t fraction;
    bool error;
  } cases[] = {
      {dkDateTime, "2024-01-02 03:04:05.123Z", false, DT(2024, 1, 2, 3, 4, 5), 123000, false},
      {dkDateTime, "2024-01-02 03:04:05", false, DT(2024, 1, 2, 3, 4, 5), 0, false},
      {dkTime, "12:30:45,5", false, DT(1899, 12, 30, 12, 30, 45), 500000, false},
      {dkTime, "10:20:30.1234567", false, DT(1899, 12, 30, 10, 20, 30), 123456, false},
      {dkDateTime, "10:20:30.000001", false, DT(1899, 12, 30, 10, 20, 30), 1, false},
      {dkDate, "2024-01-02", false, DT(2024, 1, 2), 0, false},
      {dkDate, "2024-01-02 13:00:00", false, DT(2024, 1, 2), 0, false},
      {dkTime, "2024-01-02 13:00:00", false, 13.0 / 24, 0, false},
      {dkDateTime, "2459945.5", true, DT(2023, 1, 1), 0, false},
      {dkDateTime, "1700000000", true, DT(2023, 11, 14, 22, 13, 20), 0, false},
      {dkDateTime, "45000", false, 45000, 0, false},  // 2023-03-15 as a day count
      {dkDateTime, "45000.25", false, 45000.25, 0, false},
      {dkDateTime, "-5", false, -5, 0, false},  // the sign is no separator
      {dkDateTime, "7", false, 0, 0, false},    // one character: 0, no error
      {dkDateTime, "", false, 0, 0, false},
      // One separator that is not the decimal point: a time when it reads as one.
      {dkTime, "12:30", false, DT(1899, 12, 30, 12, 30), 0, false},
      // Dates before 1899-12-30 keep the serial's backward time of day.
      {dkDateTime, "1800-01-01 06:00:00", false, DT(1800, 1, 1, 6), 0, false},
      {dkTime, "1800-01-01 06:00:00", false, 0.25, 0, false},
      {dkDate, "1800-01-01 06:00:00", false, DT(1800, 1, 1), 0, false},
      // Unreadable text reports an error, never a date of its own.
      {dkDate, "2024-01", false, 0, 0, true},
      {dkDate, "2024-13-01", false, 0, 0, true},
      {dkDateTime, "2024-01-02 03:04:05.1x3", false, 0, 0, true},
      {dkDateTime, "abc", false, 0, 0, true},
      {dkDateTime, "12abc", true, 0, 0, true},
      {dkDateTime, "99999999", false, 0, 0, true},            // beyond 9999-12-31
      {dkDateTime, "99999999.5", true, 0, 0, true},            // a Julian day beyond range
      {dkDateTime, "9999999999999999", true, 0, 0, true},      // Unix seconds beyond range
  };
  for (const Case& c : cases) {
    int32_t fraction = -1;
    bool error = !c.error;
    TDateTime value = TextToDateTime(c.kind, c.text, '-', ':', "yyyy-mm-dd", "hh:nn:ss",
                                     c.unixJulian, fraction, error);
    EXPECT_NEAR(value, c.expected, 1e-9) << c.text;
    EXPECT_EQ(fraction, c.fraction) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  }
}

// "yyyy-mm-dd" and "yyyy-mm-dd hh:nn:ss" are read straight from their digits: to the value the
// general scanner gives them under the default formats, bit for bit, and text near those forms
// that the scanner reads differently or refuses keeps the scanner's answer.
TEST(LiteTextConvert, PlainDateTimeTextsReadAsTheScannerReadsThem) {
  TFormatSettings settings = DefaultFormatSettings();
  settings.DateSeparator = '-';
  settings.ShortDateFormat = "yyyy-mm-dd";
  settings.TimeSeparator = ':';
  settings.ShortTimeFormat = "hh:nn:ss";
  std::vector<std::string> texts = {
      "0100-01-01", "0099-12-31", "0001-01-01 00:00:00", "1899-12-29 12:00:00",
      "1899-12-30", "1899-12-30 00:00:01", "1800-01-01 23:59:59", "9999-12-31 23:59:59",
      "2024-02-29", "2023-02-29", "2024-04-31", "2024-00-10", "2024-13-01", "2024-01-00",
      "2024-01-02 24:00:00", "2024-01-02 23:60:00", "2024-01-02 23:59:60", "2024-1-02 03:04:05",
      "2024-01-02T03:04:05", "2024-01-02 3:04:05", "2024/01/02", "2024-01-02 03-04-05",
      "20240102", "2024-01-0x", " 2024-01-02", "2024-01-02 03:04:05 ", "10000-01-01",
  };
  for (int i = 0; i < 3000; ++i) {
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", 100 + (i * 7919) % 9900,
                  1 + i % 12, 1 + (i * 31) % 31, (i * 13) % 24, (i * 17) % 60, (i * 23) % 60);
    texts.push_back(text);
    texts.push_back(std::string(text, 10));
  }
  for (const std::string& text : texts) {
    TDateTime expected = 0;
    const bool readable = TryStrToDateTime(text, expected, settings);
    int32_t fraction = -1;
    bool error = false;
    const TDateTime value = TextToDateTime(dkDateTime, text, '-', ':', "yyyy-mm-dd", "hh:nn:ss",
                                           false, fraction, error);
    EXPECT_EQ(error, !readable) << text;
    if (readable) {
      EXPECT_EQ(value, expected) << text;
    }
    EXPECT_EQ(fraction, 0) << text;
  }
}

// The record set's shortcut for a date column: text it takes is a date TextToDateTime reads the
// same under the default formats (Julian days or not); text it leaves is for that reading.
TEST(LiteTextConvert, PlainDateIsTheDateTextToDateTimeReads) {
  struct Case {
    const char* text;
    bool taken;
  } cases[] = {
      {"2024-01-02", true},  {"0100-01-01", true},  {"9999-12-31", true},
      {"1899-12-30", true},  {"1899-12-29", true},  {"2000-02-29", true},
      {"0099-12-31", false}, {"2023-02-29", false}, {"1900-02-29", false},
      {"2024-04-31", false}, {"2024-00-10", false}, {"2024-13-01", false},
      {"2024-01-00", false}, {"2024-1-02", false},  {"2024/01/02", false},
      {"20240102", false},   {"2024-01-0x", false}, {" 2024-01-02", false},
      {"2024-01-02 ", false}, {"2024-01-02 03:04:05", false}, {"10000-01-01", false},
      {"", false},           {"45000", false},      {"2024-01-02T00", false},
  };
  for (const Case& c : cases) {
    TDateTime date = -1;
    EXPECT_EQ(ReadPlainDate(c.text, date), c.taken) << c.text;
    if (!c.taken) continue;
    for (bool julian : {false, true}) {
      int32_t fraction = -1;
      bool error = true;
      const TDateTime expected = TextToDateTime(dkDate, c.text, '-', ':', "yyyy-mm-dd",
                                                "hh:nn:ss", julian, fraction, error);
      EXPECT_FALSE(error) << c.text;
      EXPECT_EQ(date, expected) << c.text;
    }
  }
  for (int i = 0; i < 3000; ++i) {
    char text[16];
    const int year = 100 + (i * 7919) % 9900, month = 1 + i % 12, day = 1 + (i * 31) % 31;
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", year, month, day);
    TDateTime date = -1, expected = -2;
    const bool valid = TryEncodeDate(year, month, day, expected);
    EXPECT_EQ(ReadPlainDate(text, date), valid) << text;
    if (valid) {
      EXPECT_EQ(date, expected) << text;
    }
  }
}

TEST(LiteTextConvert, TextToDateTimeWithOtherSeparators) {
  int32_t fraction = 0;
  bool error = true;
  TDateTime v = TextToDateTime(dkDateTime, "02/01/2024 03.04.05,25", '/', '.', "dd/mm/yyyy",
                               "hh.nn.ss", false, fraction, error);
  EXPECT_FALSE(error);
  EXPECT_NEAR(v, DT(2024, 1, 2, 3, 4, 5), 1e-9);
  EXPECT_EQ(fraction, 250000);
}

TEST(LiteTextConvert, TextToTimeStampOffset) {
  TSQLTimeStampOffset ts;
  TextToTimeStampOffset(ts, "2024-01-02 03:04:05.123456 +05:30", '-', ':', "yyyy-mm-dd",
                        "hh:nn:ss");
  EXPECT_EQ(ts.Year, 2024);
  EXPECT_EQ(ts.Day, 2);
  EXPECT_EQ(ts.Second, 5);
  EXPECT_EQ(ts.Fractions, 123456u);
  EXPECT_EQ(SQLTimeStampOffsetMinutes(ts), 330);
  TextToTimeStampOffset(ts, "2024-01-02 03:04:05 -08:00", '-', ':', "yyyy-mm-dd", "hh:nn:ss");
  EXPECT_EQ(SQLTimeStampOffsetMinutes(ts), -480);

  TFormatSettings before = DefaultFormatSettings();
  try {
    TextToTimeStampOffset(ts, "not a time", '-', ':', "yyyy-mm-dd", "hh:nn:ss");
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message, "Could not parse SQL TimeStamp Offset string");
  }
  // The process's settings are read, never replaced.
  EXPECT_EQ(DefaultFormatSettings().DateSeparator, before.DateSeparator);
  EXPECT_EQ(DefaultFormatSettings().ShortDateFormat, before.ShortDateFormat);
  EXPECT_EQ(DefaultFormatSettings().ShortTimeFormat, before.ShortTimeFormat);
}

TEST(LiteTextConvert, FractionAndZoneTexts) {
  EXPECT_EQ(FormatFraction(0, 6), "");
  EXPECT_EQ(FormatFraction(120000, 6), ".12");
  EXPECT_EQ(FormatFraction(5, 6), ".000005");
  EXPECT_EQ(FormatFraction(5, 3), ".005");
  EXPECT_EQ(FormatFraction(999999, 6), ".999999");
  EXPECT_EQ(FormatZoneOffset(0, 0, ':'), "");
  EXPECT_EQ(FormatZoneOffset(5, 30, ':'), "+05:30");
  EXPECT_EQ(FormatZoneOffset(-8, 0, ':'), "-08:00");
  EXPECT_EQ(FormatZoneOffset(0, 45, ':'), "+00:45");
  EXPECT_EQ(FormatZoneOffset(-11, 30, '.'), "-11.30");
}

}  // namespace
}  // namespace travo

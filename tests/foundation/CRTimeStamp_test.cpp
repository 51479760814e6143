#include "foundation/CRTimeStamp.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>

#include "foundation/MemUtils.h"
#include "platform/Exceptions.h"
#include "tests/TestTimeZone.h"

namespace travo {
namespace {

using travo::testing::ScopedTimeZone;

TSQLTimeStamp TS(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, uint32_t f = 0) {
  return TSQLTimeStamp{static_cast<uint16_t>(y),  static_cast<uint16_t>(mo),
                       static_cast<uint16_t>(d),  static_cast<uint16_t>(h),
                       static_cast<uint16_t>(mi), static_cast<uint16_t>(s), f};
}

TSQLTimeStampOffset TSO(int y, int mo, int d, int h, int mi, int tzh, int tzm, int s = 0,
                        uint32_t f = 0) {
  TSQLTimeStampOffset r;
  r.Year = static_cast<uint16_t>(y);
  r.Month = static_cast<uint16_t>(mo);
  r.Day = static_cast<uint16_t>(d);
  r.Hour = static_cast<uint16_t>(h);
  r.Minute = static_cast<uint16_t>(mi);
  r.Second = static_cast<uint16_t>(s);
  r.Fractions = f;
  r.TimeZoneHour = static_cast<int16_t>(tzh);
  r.TimeZoneMinute = static_cast<int16_t>(tzm);
  return r;
}

std::string Text(const TSQLTimeStamp& t) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u.%06u", unsigned{t.Year},
                unsigned{t.Month}, unsigned{t.Day}, unsigned{t.Hour}, unsigned{t.Minute},
                unsigned{t.Second}, t.Fractions);
  return buf;
}

std::string Text(const TSQLTimeStampOffset& t) {
  TSQLTimeStamp plain = TS(t.Year, t.Month, t.Day, t.Hour, t.Minute, t.Second, t.Fractions);
  return Text(plain) + " " + std::to_string(t.TimeZoneHour) + "/" +
         std::to_string(t.TimeZoneMinute);
}

TEST(CRTimeStampRecords, LayoutIsPacked) {
  EXPECT_EQ(offsetof(TSQLTimeStamp, Fractions), 12u);
  EXPECT_EQ(offsetof(TSQLTimeStampOffset, TimeZoneHour), 16u);
  EXPECT_EQ(offsetof(TSQLTimeStampOffset, TimeZoneMinute), 18u);
  EXPECT_TRUE(SQLTimeStampIsEmpty(NullSQLTimeStamp));
  EXPECT_FALSE(SQLTimeStampIsEmpty(TS(0, 0, 0, 0, 0, 0, 1)));
}

TEST(CRTimeStampRecords, Compare) {
  struct Case {
    TSQLTimeStamp a, b;
    int want;
  } cases[] = {
      {TS(2024, 1, 1, 0, 0, 0, 5), TS(2024, 1, 1, 0, 0, 0, 7), -1},
      {TS(2024, 1, 1, 10), TS(2024, 1, 1, 10), 0},
      {TS(65535, 1, 1), TS(1, 12, 31), 1},  // unsigned
      {TS(2024, 1, 2), TS(2024, 1, 1, 23, 59, 59, 999999), 1},
      {TS(2024, 1, 1, 0, 0, 0, 999999), TS(2024, 1, 1, 0, 0, 1, 0), -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SQLTimeStampCompare(c.a, c.b), c.want) << Text(c.a) << " vs " << Text(c.b);
    EXPECT_EQ(SQLTimeStampCompare(c.b, c.a), -c.want);
  }
  struct OffsetCase {
    TSQLTimeStampOffset a, b;
    int want;
  } offsetCases[] = {
      {TSO(2024, 5, 1, 10, 0, 2, 0), TSO(2024, 5, 1, 8, 0, 0, 0), 0},
      {TSO(2024, 3, 1, 0, 30, 1, 0), TSO(2024, 2, 29, 23, 30, 0, 0), 0},
      {TSO(2024, 5, 1, 10, 0, -5, 30), TSO(2024, 5, 1, 15, 30, 0, 0), 0},
      {TSO(2024, 5, 1, 10, 0, 0, 0, 0, 999999), TSO(2024, 5, 1, 10, 0, 0, 0, 0, 0), 1},
      {TSO(2024, 5, 1, 10, 0, 0, 0, 0, 0), TSO(2024, 5, 1, 10, 0, 0, 0, 0, 999999), -1},
      {TSO(2024, 5, 1, 10, 0, 1, 0), TSO(2024, 5, 1, 10, 0, 0, 0), -1},
  };
  for (const auto& c : offsetCases)
    EXPECT_EQ(SQLTimeStampOffsetCompare(c.a, c.b), c.want) << Text(c.a) << " vs " << Text(c.b);
}

TEST(CRTimeStampRecords, OffsetToUTC) {
  struct Case {
    TSQLTimeStampOffset in;
    TSQLTimeStamp want;
  } cases[] = {
      {TSO(2024, 3, 1, 0, 30, 1, 0), TS(2024, 2, 29, 23, 30)},
      {TSO(2023, 3, 1, 0, 30, 1, 0), TS(2023, 2, 28, 23, 30)},
      {TSO(2024, 12, 31, 22, 0, -5, 0, 7, 12), TS(2025, 1, 1, 3, 0, 7, 12)},
      {TSO(2024, 5, 1, 10, 0, 0, 30), TS(2024, 5, 1, 10, 30)},   // 0 hours, 30: minus 30
      {TSO(2024, 5, 1, 10, 0, 0, -30), TS(2024, 5, 1, 9, 30)},   // plus 30
      {TSO(2024, 5, 1, 10, 0, -5, 30), TS(2024, 5, 1, 15, 30)},
      {TSO(2024, 5, 1, 10, 0, 14, 0), TS(2024, 4, 30, 20, 0)},
      {TSO(0, 0, 0, 1, 0, 2, 0), TS(0, 0, 0, 23, 0)},  // a time alone wraps without a date
      {TSO(9999, 12, 31, 23, 0, -5, 0), TS(10000, 1, 1, 4, 0)},  // still orders after 9999
      {TSO(1, 1, 1, 1, 0, 2, 0), TS(1, 1, 1, 23, 0)},            // no day before 0001-01-01
  };
  for (const auto& c : cases) {
    TSQLTimeStamp utc;
    SQLTimeStampOffsetToUTC(utc, c.in);
    EXPECT_EQ(Text(utc), Text(c.want)) << Text(c.in);
  }
}

TEST(CRTimeStampRecords, OffsetMinutesEncoding) {
  struct Case {
    int minutes, h, m;
  } cases[] = {{-330, -5, 30}, {-30, 0, 30}, {30, 0, -30}, {330, 5, 30},
               {0, 0, 0},      {840, 14, 0}, {-720, -12, 0}, {-90, -1, 30}};
  for (const auto& c : cases) {
    TSQLTimeStampOffset ts;
    SetSQLTimeStampOffsetMinutes(ts, c.minutes);
    EXPECT_EQ(ts.TimeZoneHour, c.h) << c.minutes;
    EXPECT_EQ(ts.TimeZoneMinute, c.m) << c.minutes;
  }
  for (int minutes = -840; minutes <= 840; ++minutes) {
    TSQLTimeStampOffset ts = TSO(2024, 1, 1, 0, 0, 0, 0);
    SetSQLTimeStampOffsetMinutes(ts, minutes);
    ASSERT_EQ(SQLTimeStampOffsetMinutes(ts), minutes);
    if (minutes >= -720) {
      ASSERT_TRUE(IsValidSQLTimeStampOffset(ts)) << minutes;
    }
    ASSERT_NO_THROW(CheckSQLTimeStampOffset(ts)) << minutes;
  }
}

TEST(CRTimeStampRecords, ValidityAndChecks) {
  struct Case {
    TSQLTimeStamp ts;
    bool valid;
    const char* checkMessage;  // nullptr: CheckSQLTimeStamp accepts it
  } cases[] = {
      {TS(2024, 2, 29, 23, 59, 59, 999999), true, nullptr},
      {TS(2024, 2, 29), true, nullptr},                 // a date alone
      {TS(0, 0, 0, 10, 20, 30), false, nullptr},        // a time alone
      {NullSQLTimeStamp, false, nullptr},
      {TS(2023, 2, 29), false, "Invalid date/timestamp : \"2023-2-29\""},
      {TS(2024, 13, 1), false, "Invalid date/timestamp : \"2024-13-1\""},
      {TS(2024, 0, 1), false, "Invalid date/timestamp : \"2024-0-1\""},
      {TS(10000, 1, 1), false, "Invalid date/timestamp : \"10000-1-1\""},
      {TS(2024, 1, 1, 24), false, "Invalid SQL date/time values"},
      {TS(2024, 1, 1, 0, 60), false, "Invalid SQL date/time values"},
      {TS(2024, 1, 1, 0, 0, 60), false, "Invalid SQL date/time values"},
      {TS(2024, 1, 1, 0, 0, 0, 1000000), false, "Invalid SQL date/time values"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsValidSQLTimeStamp(c.ts), c.valid) << Text(c.ts);
    if (!c.checkMessage) {
      EXPECT_NO_THROW(CheckSQLTimeStamp(c.ts)) << Text(c.ts);
      continue;
    }
    try {
      CheckSQLTimeStamp(c.ts);
      ADD_FAILURE() << Text(c.ts);
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.Message, c.checkMessage);
    }
  }
  struct OffsetCase {
    TSQLTimeStampOffset ts;
    bool valid, checkPasses;
  } offsetCases[] = {
      {TSO(2024, 5, 1, 10, 0, 14, 0), true, true},
      {TSO(2024, 5, 1, 10, 0, -12, 0), true, true},
      {TSO(2024, 5, 1, 10, 0, -13, 0), false, true},  // the check bounds |hour| by 14 only
      {TSO(2024, 5, 1, 10, 0, 15, 0), false, false},
      {TSO(2024, 5, 1, 10, 0, 14, 30), false, false},
      {TSO(2024, 5, 1, 10, 0, -14, 1), false, false},
      {TSO(2024, 5, 1, 10, 0, 5, 60), false, false},
      {TSO(2024, 5, 1, 10, 0, 0, -30), true, true},
      {TSO(2024, 5, 1, 10, 0, 1, -30), false, false},
      {TSO(2024, 2, 30, 10, 0, 0, 0), false, false},
      {TSO(0, 0, 0, 0, 0, 0, 0), false, true},
      {TSO(0, 0, 0, 10, 0, 2, 0), false, true},
  };
  for (const auto& c : offsetCases) {
    EXPECT_EQ(IsValidSQLTimeStampOffset(c.ts), c.valid) << Text(c.ts);
    if (c.checkPasses) {
      EXPECT_NO_THROW(CheckSQLTimeStampOffset(c.ts)) << Text(c.ts);
    } else {
      EXPECT_THROW(CheckSQLTimeStampOffset(c.ts), EConvertError) << Text(c.ts);
    }
  }
}

TEST(CRTimeStampConversions, DateTimeBothWays) {
  EXPECT_EQ(Text(DateTimeToSQLTimeStamp(-1.5)), Text(TS(1899, 12, 29, 12)));
  EXPECT_EQ(Text(DateTimeToSQLTimeStamp(EncodeDateTime(2024, 2, 29, 10, 20, 30, 123))),
            Text(TS(2024, 2, 29, 10, 20, 30, 123000)));
  EXPECT_EQ(SQLTimeStampToDateTime(NullSQLTimeStamp), 0.0);
  EXPECT_EQ(SQLTimeStampToDateTime(TS(1899, 12, 30, 12)), 0.5);
  EXPECT_EQ(SQLTimeStampToDateTime(TS(1899, 12, 29, 12)), -1.5);
  // Microseconds are cut to the serial's milliseconds.
  EXPECT_EQ(SQLTimeStampToDateTime(TS(2024, 2, 29, 10, 20, 30, 123999)),
            EncodeDateTime(2024, 2, 29, 10, 20, 30, 123));
  EXPECT_EQ(SQLTimeStampToDateTime(TS(2024, 2, 29, 10, 20, 30, 66036)),
            EncodeDateTime(2024, 2, 29, 10, 20, 30, 66));  // no 16-bit wrap
  struct Bad {
    TSQLTimeStamp ts;
    const char* message;
  } bad[] = {
      {TS(2023, 2, 29), "2023-2-29 is not a valid date specification"},
      {TS(0, 0, 0, 10), "0-0-0 is not a valid date specification"},
      {TS(2024, 1, 1, 10, 20, 30, 1000000), "10:20:30.1000000 is not a valid time specification"},
      {TS(2024, 1, 1, 24), "24:0:0.0 is not a valid time specification"},
  };
  for (const auto& b : bad) {
    try {
      SQLTimeStampToDateTime(b.ts);
      ADD_FAILURE() << b.message;
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.Message, b.message);
    }
  }
}

TEST(CRTimeStampConversions, LocalOffsetOfTheMomentConverted) {
  struct Case {
    const char* zone;
    TDateTime value;
    int h, m;
  } cases[] = {
      {"Asia/Kolkata", EncodeDateTime(2024, 7, 1, 12, 0, 0, 0), 5, 30},
      {"<-0530>5:30", EncodeDateTime(2024, 7, 1, 12, 0, 0, 0), -5, 30},  // -330 minutes
      {"America/New_York", EncodeDateTime(2024, 1, 15, 12, 0, 0, 0), -5, 0},
      {"America/New_York", EncodeDateTime(2024, 7, 15, 12, 0, 0, 0), -4, 0},
      {"UTC", EncodeDateTime(2024, 7, 15, 12, 0, 0, 0), 0, 0},
  };
  for (const auto& c : cases) {
    ScopedTimeZone zone(c.zone);
    TSQLTimeStampOffset ts;
    DateTimeToSQLTimeStampOffset(ts, c.value);
    EXPECT_EQ(ts.TimeZoneHour, c.h) << c.zone;
    EXPECT_EQ(ts.TimeZoneMinute, c.m) << c.zone;
    EXPECT_EQ(SQLTimeStampToDateTime(ts), c.value) << c.zone;  // the time is not moved
  }
  TSQLTimeStampOffset ts;
  DateTimeToSQLTimeStampOffsetTZ(ts, 0.5, -3, 30);
  EXPECT_EQ(Text(ts), "1899-12-30 12:00:00.000000 -3/30");
}

TEST(CRTimeStampText, ParseDateTimeTexts) {
  TFormatSettings iso;
  iso.DateSeparator = '-';
  iso.ShortDateFormat = "yyyy-mm-dd";
  struct Case {
    const char* text;
    int digits;
    std::optional<TSQLTimeStamp> want;
  } cases[] = {
      {"3/7/2005 10:20:30.123456", 6, TS(2005, 3, 7, 10, 20, 30, 123456)},
      {"3/7/2005 10:20:30.123456", 3, TS(2005, 3, 7, 10, 20, 30, 123000)},
      {"3/7/2005 10:20:30.1234567", 6, TS(2005, 3, 7, 10, 20, 30, 123456)},
      {"3/7/2005 10:20:30.5", 6, TS(2005, 3, 7, 10, 20, 30, 500000)},
      {"3/7/2005 10:20:30", 6, TS(2005, 3, 7, 10, 20, 30)},
      {"3/7/2005 10:20:00.25", 6, TS(2005, 3, 7, 10, 20, 0, 250000)},
      {"3/7/2005 1:02:03.000007", 6, TS(2005, 3, 7, 1, 2, 3, 7)},
      {"3/7/2005 10:20:30.5 PM", 6, TS(2005, 3, 7, 22, 20, 30, 500000)},
      {"3/7/2005 12:20:30.75 AM", 6, TS(2005, 3, 7, 0, 20, 30, 750000)},
      {"10:20:30.5", 6, TS(1899, 12, 30, 10, 20, 30, 500000)},
      {"12/29/1899 12:00", 6, TS(1899, 12, 29, 12)},
      {"garbage", 6, {}},
      {"2/29/2023", 6, {}},
  };
  for (const auto& c : cases) {
    TSQLTimeStamp ts = TS(1, 1, 1);
    bool ok = TryStrToSQLTimeStamp(c.text, ts, c.digits);
    EXPECT_EQ(ok, c.want.has_value()) << c.text;
    EXPECT_EQ(Text(ts), Text(c.want.value_or(NullSQLTimeStamp))) << c.text;
  }
  TSQLTimeStamp ts = TS(1, 1, 1);
  EXPECT_FALSE(TryStrToSQLTimeStamp("", ts));
  EXPECT_EQ(Text(ts), Text(TS(1, 1, 1)));  // an empty text leaves the record alone
  EXPECT_FALSE(TryStrToSQLTimeStampFmt("", ts, iso));
  EXPECT_TRUE(SQLTimeStampIsEmpty(ts));
  ASSERT_TRUE(TryStrToSQLTimeStampFmt("2005-03-07 10:20:30.000001", ts, iso));
  EXPECT_EQ(Text(ts), Text(TS(2005, 3, 7, 10, 20, 30, 1)));
}

TEST(CRTimeStampText, MicrosecondsRoundTripThroughText) {
  TFormatSettings iso;
  iso.DateSeparator = '-';
  iso.ShortDateFormat = "yyyy-mm-dd";
  const TSQLTimeStamp values[] = {
      TS(2005, 3, 7, 10, 20, 30, 123456), TS(1, 1, 1, 0, 0, 0, 1),
      TS(9999, 12, 31, 23, 59, 59, 999999), TS(1899, 12, 29, 12, 0, 0, 1),
      TS(2024, 2, 29, 0, 0, 0, 500000),     TS(2024, 2, 29, 13, 5, 9, 0),
  };
  for (const auto& v : values) {
    std::string text = SQLTimeStampToStr("yyyy-mm-dd hh:nn:ss.zzzzzz", v, iso);
    TSQLTimeStamp back;
    ASSERT_TRUE(TryStrToSQLTimeStampFmt(text, back, iso)) << text;
    EXPECT_EQ(Text(back), Text(v)) << text;
    // The default en-US forms, 12-hour clock included.
    std::string us = SQLTimeStampToStr("m/d/yyyy h:nn:ss.zzzzzz AMPM", v);
    ASSERT_TRUE(TryStrToSQLTimeStamp(us, back)) << us;
    EXPECT_EQ(Text(back), Text(v)) << us;
  }
}

TEST(CRTimeStampText, ParseFractions) {
  TFormatSettings comma;
  comma.DecimalSeparator = ',';
  struct Case {
    const char* text;
    const TFormatSettings* s;
    int digits;
    uint32_t want;
  } cases[] = {
      {"3/7/2005 10:20:30.5", nullptr, 3, 500},
      {"3/7/2005 10:20:30.123456", nullptr, 3, 123},  // cut to the digits asked for
      {"3/7/2005 10:20:30.123456", nullptr, 6, 123456},
      {"3/7/2005 10:20:30.123456", nullptr, 9, 123456000},
      {"3/7/2005 10:20:30.5", nullptr, 0, 0},
      {"3/7/2005 10:20:30", nullptr, 3, 0},
      {"3/7/2005 10:05:30.5", nullptr, 3, 500},
      {"3/7/2005 10:20:05.5", nullptr, 3, 500},
      {"3/7/2005 10:20:00.5", nullptr, 3, 500},
      {"3/7/2005 10:20:30.5 PM", nullptr, 3, 500},
      {"3/7/2005 10:20:30,5", &comma, 3, 500},
      {"garbage", nullptr, 3, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ParseFractions(c.text, c.s ? *c.s : DefaultFormatSettings(), c.digits), c.want)
        << c.text << " " << c.digits;
}

TEST(CRTimeStampText, ParseOffsetTexts) {
  struct Case {
    const char* text;
    std::optional<TSQLTimeStampOffset> want;
  } cases[] = {
      {"3/7/2005 10:20:30", TSO(2005, 3, 7, 10, 20, 0, 0, 30)},
      {"3/7/2005 10:20:30 -05:30", TSO(2005, 3, 7, 10, 20, -5, 30, 30)},
      {"3/7/2005 10:20:30 +05:30", TSO(2005, 3, 7, 10, 20, 5, 30, 30)},
      {"3/7/2005 10:20:30  05:30", TSO(2005, 3, 7, 10, 20, 5, 30, 30)},
      {"3/7/2005 10:20:30 12:00", TSO(2005, 3, 7, 10, 20, 12, 0, 30)},  // no sign eaten
      {"3/7/2005 10:20:30 +00:30", TSO(2005, 3, 7, 10, 20, 0, -30, 30)},
      {"3/7/2005 10:20:30 -00:30", TSO(2005, 3, 7, 10, 20, 0, 30, 30)},
      {"3/7/2005 10:20:30.123456 -05:30", TSO(2005, 3, 7, 10, 20, -5, 30, 30, 123456)},
      {"3/7/2005 10:20:30 PM -05:00", TSO(2005, 3, 7, 22, 20, -5, 0, 30)},
      {"3/7/2005 10:20:30 +15:00", {}},
      {"3/7/2005 10:20:30 +xx", {}},
      {"3/7/2005 10:20:30 -", {}},
      {"bad", {}},
  };
  for (const auto& c : cases) {
    TSQLTimeStampOffset ts = TSO(1, 1, 1, 0, 0, 0, 0);
    bool ok = false;
    EXPECT_NO_THROW(ok = TryStrToSQLTimeStampOffset(c.text, ts)) << c.text;
    EXPECT_EQ(ok, c.want.has_value()) << c.text;
    EXPECT_EQ(Text(ts), Text(c.want.value_or(NullSQLTimeStampOffset))) << c.text;
  }
  TSQLTimeStampOffset ts = TSO(1, 1, 1, 0, 0, 0, 0);
  EXPECT_FALSE(TryStrToSQLTimeStampOffset("", ts));
  EXPECT_EQ(ts.Year, 1);
  try {
    StrToSQLTimeStampOffset("bad");
    FAIL() << "no exception";
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message, "Could not parse SQL TimeStamp Offset string");
  }
}

TEST(CRTimeStampText, Format) {
  struct Case {
    const char* format;
    TSQLTimeStamp ts;
    const char* want;
  } cases[] = {
      {"C", TS(2005, 3, 7), "3/7/2005"},
      {"", TS(2005, 3, 7), "3/7/2005"},
      {"c", TS(2005, 3, 7, 0, 0, 0, 1), "3/7/2005 12:00:00 AM"},  // fractions count as a time
      {"c", TS(2005, 3, 7, 14, 5, 9), "3/7/2005 2:05:09 PM"},
      {"hh:nn AMPM", TS(2005, 3, 7, 0, 5), "12:05 AM"},
      {"yy", TS(2005, 3, 7), "05"},
      {"zzz", TS(2005, 3, 7, 0, 0, 0, 5000), "005"},
      {"z", TS(2005, 3, 7, 0, 0, 0, 123000), "1"},
      {"zzzzzz", TS(2005, 3, 7, 0, 0, 0, 5), "000005"},
      {"zzzzzzzzz", TS(2005, 3, 7, 0, 0, 0, 123456), "1234560"},
      {"dddd AAA", TS(2005, 3, 7), "Monday Mon"},
      {"yyyy-mm-dd", TS(2023, 2, 29), "2023-02-29"},  // not validated without a weekday
      {"hh:mm:ss", TS(2005, 3, 7, 14, 5, 9), "14:05:09"},
  };
  for (const auto& c : cases) EXPECT_EQ(SQLTimeStampToStr(c.format, c.ts), c.want) << c.format;
  try {
    SQLTimeStampToStr("dddd", TS(2023, 2, 29));
    FAIL() << "no exception";
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message, "2023-2-29 is not a valid date specification");
  }
  EXPECT_EQ(SQLTimeStampToStr("yyyy hh", TSO(2005, 3, 7, 14, 0, -5, 0)), "2005 14");
}

TEST(CRTimeStampVariants, CreateAndConvert) {
  EXPECT_GE(VarSQLTimeStamp(), varFirstCustom);
  EXPECT_NE(VarSQLTimeStamp(), VarSQLTimeStampOffset());
  const TSQLTimeStamp ts = TS(2005, 3, 7, 10, 20, 30, 123456);
  Variant v = VarSQLTimeStampCreate(ts);
  EXPECT_EQ(v.VType(), VarSQLTimeStamp());
  EXPECT_EQ(Text(VarToSQLTimeStamp(v)), Text(ts));
  Variant copy = v;
  EXPECT_EQ(Text(VarToSQLTimeStamp(copy)), Text(ts));
  EXPECT_THROW(VarSQLTimeStampCreate(TS(2024, 13, 1)), EConvertError);
  EXPECT_TRUE(SQLTimeStampIsEmpty(VarToSQLTimeStamp(Variant())));
  EXPECT_TRUE(SQLTimeStampIsEmpty(VarToSQLTimeStamp(Variant::Null())));
  EXPECT_EQ(Text(VarToSQLTimeStamp(Variant(-1.5))), Text(TS(1899, 12, 29, 12)));
  EXPECT_EQ(Text(VarToSQLTimeStamp(Variant::FromDate(0.5))), Text(TS(1899, 12, 30, 12)));
  try {
    VarToSQLTimeStamp(Variant("3/7/2005"));
    FAIL() << "no exception";
  } catch (const EVariantError& e) {
    EXPECT_EQ(e.Message, "Invalid variant type cast");
  }
  EXPECT_THROW(VarToSQLTimeStamp(VarSQLTimeStampOffsetCreate(TSO(2005, 3, 7, 0, 0, 0, 0))),
               EVariantError);

  const auto& type = SQLTimeStampVariantType();
  Variant later = VarSQLTimeStampCreate(TS(2005, 3, 7, 10, 20, 30, 123457));
  EXPECT_EQ(type.Compare(v, later), crLessThan);
  EXPECT_EQ(type.Compare(later, v), crGreaterThan);
  EXPECT_EQ(type.Compare(v, copy), crEqual);
}

TEST(CRTimeStampVariants, OffsetVariants) {
  ScopedTimeZone zone("<+0530>-5:30");  // a fixed zone: no local mean time in 1899
  const TSQLTimeStampOffset expected = TSO(2005, 3, 7, 10, 20, -5, 30, 30, 123456);
  for (const Variant& text : {Variant("3/7/2005 10:20:30.123456 -05:30"),
                              Variant(u"3/7/2005 10:20:30.123456 -05:30"),
                              Variant::FromUString(u"3/7/2005 10:20:30.123456 -05:30")})
    EXPECT_EQ(Text(VarToSQLTimeStampOffset(text)), Text(expected));
  EXPECT_THROW(VarToSQLTimeStampOffset(Variant("bad")), EConvertError);
  EXPECT_EQ(Text(VarToSQLTimeStampOffset(Variant::FromDate(0.5))),
            "1899-12-30 12:00:00.000000 5/30");
  Variant v = VarSQLTimeStampOffsetCreate(expected);
  EXPECT_EQ(v.VType(), VarSQLTimeStampOffset());
  EXPECT_EQ(Text(VarToSQLTimeStampOffset(v)), Text(expected));
  EXPECT_TRUE(SQLTimeStampIsEmpty(VarToSQLTimeStampOffset(Variant::Null())));
  EXPECT_THROW(VarToSQLTimeStampOffset(Variant(int32_t{5})), EVariantError);
  EXPECT_THROW(VarSQLTimeStampOffsetCreate(TSO(2005, 3, 7, 0, 0, 15, 0)), EConvertError);

  const auto& type = SQLTimeStampOffsetVariantType();
  Variant same = VarSQLTimeStampOffsetCreate(TSO(2005, 3, 7, 15, 50, 0, 0, 30, 123456));
  EXPECT_EQ(type.Compare(v, same), crEqual);  // the same moment in UTC

  TSQLTimeStampOffsetData fromText("3/7/2005 10:20:30 +01:00");
  EXPECT_EQ(fromText.TimeStamp.TimeZoneHour, 1);
  TSQLTimeStampOffsetData copied(fromText);
  EXPECT_EQ(copied.TimeStamp, fromText.TimeStamp);
  EXPECT_THROW(TSQLTimeStampData(TS(2024, 2, 30)), EConvertError);
}

}  // namespace
}  // namespace travo

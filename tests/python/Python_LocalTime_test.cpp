/*
 * Checks the time arithmetic behind local timestamps: splitting seconds since 1970 into calendar
 * fields, shifting UTC to the local zone, and flooring a double to whole seconds. Expected values
 * come from the Utc helper, so the tests compare plain second counts. The zone tests set a POSIX
 * zone string first, because UTCToLocal takes no zone argument and depends on the process's zone.
 */
#include "python/Python_LocalTime.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "../TestTimeZone.h"

namespace travo {
namespace {

// Seconds since 1970 of a UTC date and time (days from civil, the inverse of the unit's).
int64_t Utc(int64_t y, int m, int d, int hh = 0, int mm = 0, int ss = 0) {
  // Years are counted from March, which puts the leap day last: 2024-02-29 belongs to year 2023
  // here.
  y -= m <= 2;
  // C++ division truncates toward zero, so negative years are shifted by 399 first to round down:
  // -1 gives era -1, not 0.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Zero-based day within the March-based year. For 29 February the month index is 11, (153 * 11 +
  // 2) / 5 is 337, and adding 28 gives 365.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years hold 146097 days, and 719468 days separate 0000-03-01 from 1970-01-01.
  return (era * 146097 + doe - 719468) * 86400 + hh * 3600 + mm * 60 + ss;
}

TEST(PythonLocalTime, CivilFromSeconds) {
  // The case of -1 second needs division that rounds down: it belongs to the last second of the
  // previous day.
  struct Case {
    int64_t seconds;
    int64_t y;
    int mo, d, h, mi, s;
  } cases[] = {
      {0, 1970, 1, 1, 0, 0, 0},
      {-1, 1969, 12, 31, 23, 59, 59},
      {Utc(2024, 2, 29, 13, 14, 15), 2024, 2, 29, 13, 14, 15},
      {Utc(1, 1, 1), 1, 1, 1, 0, 0, 0},
      {Utc(9999, 12, 31, 23, 59, 59), 9999, 12, 31, 23, 59, 59},
      {Utc(1600, 3, 1), 1600, 3, 1, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    const TCivilTime t = CivilFromSeconds(c.seconds);
    EXPECT_EQ(t.Year, c.y);
    EXPECT_EQ(t.Month, c.mo);
    EXPECT_EQ(t.Day, c.d);
    EXPECT_EQ(t.Hour, c.h);
    EXPECT_EQ(t.Minute, c.mi);
    EXPECT_EQ(t.Second, c.s);
  }
}

TEST(PythonLocalTime, FixedOffsetZone) {
  // POSIX offsets are positive west of Greenwich, so "XXX-1" is one hour ahead of UTC, in summer
  // as in winter.
  testing::ScopedTimeZone zone("XXX-1");
  EXPECT_EQ(UTCToLocal(Utc(2024, 1, 15, 12)), Utc(2024, 1, 15, 13));
  EXPECT_EQ(UTCToLocal(Utc(2024, 7, 15, 12)), Utc(2024, 7, 15, 13));
}

TEST(PythonLocalTime, DaylightRulesOfTheMoment) {
  // Week 5 means the last one: summer time runs from the last Sunday of March, 02:00 by default,
  // to the last Sunday of October, 03:00.
  testing::ScopedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  EXPECT_EQ(UTCToLocal(Utc(2024, 1, 15, 10)), Utc(2024, 1, 15, 11));
  EXPECT_EQ(UTCToLocal(Utc(2024, 7, 15, 10)), Utc(2024, 7, 15, 12));
  // Spring change at 01:00 UTC: the hour from 02:00 local is skipped.
  EXPECT_EQ(UTCToLocal(Utc(2024, 3, 31, 0, 59, 59)), Utc(2024, 3, 31, 1, 59, 59));
  EXPECT_EQ(UTCToLocal(Utc(2024, 3, 31, 1)), Utc(2024, 3, 31, 3));
  // Autumn change at 01:00 UTC: local 02:00-03:00 occurs twice.
  EXPECT_EQ(UTCToLocal(Utc(2024, 10, 27, 0, 30)), Utc(2024, 10, 27, 2, 30));
  // 00:30 UTC plus two hours and 01:30 UTC plus one hour both give 02:30, so the local result
  // can't be turned back into one UTC time.
  EXPECT_EQ(UTCToLocal(Utc(2024, 10, 27, 1, 30)), Utc(2024, 10, 27, 2, 30));
}

TEST(PythonLocalTime, SouthernRules) {
  // Summer time here starts in October and ends in April, so the period spans the new year:
  // January is 11 hours ahead, July 10.
  testing::ScopedTimeZone zone("AEST-10AEDT,M10.1.0,M4.1.0/3");
  EXPECT_EQ(UTCToLocal(Utc(2024, 1, 15, 0)), Utc(2024, 1, 15, 11));
  EXPECT_EQ(UTCToLocal(Utc(2024, 7, 15, 0)), Utc(2024, 7, 15, 10));
}

TEST(PythonLocalTime, YearsOutsideTheRulesAreLeftAlone) {
  // The five-hour shift applies from 1602, while times in 1601 and 30828 come back unchanged.
  testing::ScopedTimeZone zone("XXX-5");
  EXPECT_EQ(UTCToLocal(Utc(1601, 12, 31, 12)), Utc(1601, 12, 31, 12));
  EXPECT_EQ(UTCToLocal(Utc(1602, 1, 1, 12)), Utc(1602, 1, 1, 17));
  EXPECT_EQ(UTCToLocal(Utc(30828, 1, 1)), Utc(30828, 1, 1));
}

TEST(PythonLocalTime, FloorTicks) {
  int64_t s = 0;
  EXPECT_TRUE(FloorTicks(1.75, s));
  EXPECT_EQ(s, 1);
  EXPECT_TRUE(FloorTicks(-1.25, s));
  EXPECT_EQ(s, -2);
  EXPECT_TRUE(FloorTicks(-9223372036854775808.0, s));
  EXPECT_EQ(s, std::numeric_limits<int64_t>::min());
  const double inf = std::numeric_limits<double>::infinity();
  // 2^63 itself must be refused although -2^63 is accepted: the largest int64_t is 2^63 - 1, which
  // a double can't hold exactly.
  for (double bad : {std::nan(""), inf, -inf, 9223372036854775808.0, 1e300})
    EXPECT_FALSE(FloorTicks(bad, s)) << bad;
}

}  // namespace
}  // namespace travo

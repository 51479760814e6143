#include "python/Python_LocalTime.h"

#include <cmath>
#include <ctime>

namespace travo {

namespace {

int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 to a date (Howard Hinnant's civil_from_days).
void CivilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  if (m <= 2) ++y;
}

}  // namespace

TCivilTime CivilFromSeconds(int64_t seconds) {
  TCivilTime t;
  const int64_t days = FloorDiv(seconds, 86400);
  const int64_t rest = seconds - days * 86400;
  CivilFromDays(days, t.Year, t.Month, t.Day);
  t.Hour = static_cast<int>(rest / 3600);
  t.Minute = static_cast<int>(rest % 3600 / 60);
  t.Second = static_cast<int>(rest % 60);
  return t;
}

int64_t UTCToLocal(int64_t utcSeconds) {
  const int64_t year = CivilFromSeconds(utcSeconds).Year;
  if (year < 1602 || year > 30827) return utcSeconds;
  // The offset in force at that moment, not today's: a winter moment converted in summer keeps
  // its winter offset.
  const time_t t = static_cast<time_t>(utcSeconds);
  struct tm local {};
  if (!localtime_r(&t, &local)) return utcSeconds;
  return utcSeconds + local.tm_gmtoff;
}

bool FloorTicks(double ticks, int64_t& seconds) {
  if (!std::isfinite(ticks)) return false;
  const double whole = std::floor(ticks);
  // 2^63 as a double is the first value that no longer fits.
  if (whole < -9223372036854775808.0 || whole >= 9223372036854775808.0) return false;
  seconds = static_cast<int64_t>(whole);
  return true;
}

}  // namespace travo

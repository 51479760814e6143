// UTC moments to local time with the platform's time-zone rules, for the *FromTicks functions,
// and the calendar arithmetic they need. Seconds are counted from 1970-01-01 00:00:00.
#pragma once

#include <cstdint>

namespace travo {

// The local time of a UTC moment: the moment plus the zone's offset from UTC at that moment
// (daylight time included). Moments of years before 1602 or after 30827 are left as they are.
int64_t UTCToLocal(int64_t utcSeconds);

struct TCivilTime {
  int64_t Year = 1970;
  int Month = 1, Day = 1, Hour = 0, Minute = 0, Second = 0;
};

// The proleptic Gregorian date and time of day of a count of seconds.
TCivilTime CivilFromSeconds(int64_t seconds);

// Whole seconds of a tick count (floor), false when the ticks are not a finite number that
// fits 64 bits.
bool FloorTicks(double ticks, int64_t& seconds);

}  // namespace travo

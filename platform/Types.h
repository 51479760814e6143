// The runtime's value records shared by every subsystem: byte arrays, date-time serials,
// Currency, the packed decimal record, the timestamp record and GUIDs.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace travo {

// A 0-based byte array.
using TBytes = std::vector<uint8_t>;

// Date-time serial: days from 1899-12-30; the fraction is the time of day (also for negative
// values, whose fraction is still the time of day).
using TDateTime = double;

// Days between 0001-01-01 (day 1) and 1899-12-30: the runtime's DateDelta.
constexpr int32_t DateDelta = 693594;
constexpr int64_t MSecsPerDay = 86400000;
constexpr int32_t SecsPerDay = 86400;

// Currency: a signed 64-bit count of ten-thousandths.
struct Currency {
  int64_t Value = 0;  // value x 10,000

  static constexpr int64_t Scale = 10000;
  static constexpr Currency FromRaw(int64_t raw) { return Currency{raw}; }
  friend constexpr bool operator==(Currency a, Currency b) { return a.Value == b.Value; }
  friend constexpr auto operator<=>(Currency a, Currency b) { return a.Value <=> b.Value; }
};

// The packed decimal record of dkFMTBCD values and MDX numeric keys: Precision digits (1..64),
// bit 7 of SignSpecialPlaces the sign (1 negative), bit 6 a special flag, bits 0..5 the number of
// fraction digits; Fraction holds 64 digits as nibbles, most significant first (digit i in byte
// i / 2, the high nibble for even i).
struct TBcd {
  uint8_t Precision = 0;
  uint8_t SignSpecialPlaces = 0;
  std::array<uint8_t, 32> Fraction{};

  int Digit(int i) const { return (i & 1) ? (Fraction[i >> 1] & 0x0F) : (Fraction[i >> 1] >> 4); }
  void SetDigit(int i, int d) {
    uint8_t& b = Fraction[i >> 1];
    b = (i & 1) ? static_cast<uint8_t>((b & 0xF0) | (d & 0x0F))
                : static_cast<uint8_t>((b & 0x0F) | ((d & 0x0F) << 4));
  }
  int Places() const { return SignSpecialPlaces & 0x3F; }
  bool IsNegative() const { return (SignSpecialPlaces & 0x80) != 0; }
  friend bool operator==(const TBcd&, const TBcd&) = default;
};
static_assert(sizeof(TBcd) == 34);

// The runtime's timestamp record: milliseconds since midnight and a day number with
// 1 = 0001-01-01.
struct TTimeStamp {
  int32_t Time = 0;
  int32_t Date = 0;
};

// A GUID in its in-memory layout (the first three fields little-endian on disk).
struct TGUID {
  uint32_t D1 = 0;
  uint16_t D2 = 0;
  uint16_t D3 = 0;
  std::array<uint8_t, 8> D4{};
  friend bool operator==(const TGUID&, const TGUID&) = default;
};

}  // namespace travo

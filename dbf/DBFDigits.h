// The digit and byte scanning of field values: trimmed lengths, ASCII tests, eight-digit dates
// and number texts of up to 16 bytes read with SSE2 where the machine has it. Inline: the
// column readers call them once per field of every record a scan reads.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/Types.h"

namespace travo {

// Trimming of field bytes: blanks, control characters and zero bytes.
inline bool IsFieldTrimByte(uint8_t b) { return b <= ' '; }

// A field's text without what its width left after it: the trim bytes at its end.
inline std::string_view TrimFieldEnd(std::string_view s) {
  while (!s.empty() && IsFieldTrimByte(static_cast<uint8_t>(s.back()))) s.remove_suffix(1);
  return s;
}

// Eight bytes at once, in file order in the low byte first.
inline uint64_t Load8(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

// The bytes above ' ' (those TrimView keeps) marked by their high bit; no carry crosses bytes.
inline uint64_t AboveBlank(uint64_t v) {
  constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full, kHigh = 0x8080808080808080ull;
  return (((v & kLow7) + 0x5F5F5F5F5F5F5F5Full) | v) & kHigh;
}

// The length of p[0 .. n) without its trailing trim bytes (IsTrimByte), eight bytes a step.
[[gnu::always_inline]] inline size_t TrimmedLength(const uint8_t* p, size_t n) {
  while (n >= 8) {
    const uint64_t keep = AboveBlank(Load8(p + n - 8));
    if (keep != 0) return n - 8 + static_cast<size_t>((63 - __builtin_clzll(keep)) >> 3) + 1;
    n -= 8;
  }
  while (n > 0 && IsFieldTrimByte(p[n - 1])) --n;
  return n;
}

// Whether the bytes hold no byte above 0x7F, eight a step.
[[gnu::always_inline]] inline bool IsAsciiBytes(const uint8_t* p, size_t n) {
  uint64_t high = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t v;
    std::memcpy(&v, p + i, 8);
    high |= v;
  }
  for (; i < n; ++i) high |= p[i];
  return (high & 0x8080808080808080ull) == 0;
}

constexpr int32_t kDaysBeforeMonth[2][13] = {
    {0, 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334},
    {0, 0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335}};
constexpr int8_t kDaysInMonth[13] = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// Years divisible by 100 are leap years only when divisible by 400.
[[gnu::always_inline]] inline bool IsDigitLeapYear(uint32_t year) {
  const uint32_t century = year / 100;
  return ((year & 3) == 0) & ((year != century * 100) | ((century & 3) == 0));
}

// Eight digits YYYYMMDD of a valid date: its year, month and day; false for anything else.
[[gnu::always_inline]] inline bool ParseDigitDate(const uint8_t* p, uint32_t& year,
                                                  uint32_t& month, uint32_t& day) {
  const uint64_t v = Load8(p);
  constexpr uint64_t kNibbleHigh = 0xF0F0F0F0F0F0F0F0ull, kZeros = 0x3030303030303030ull;
  if ((((v & kNibbleHigh) ^ kZeros) | (((v + 0x0606060606060606ull) & kNibbleHigh) ^ kZeros)) != 0)
    return false;
  const uint64_t digits = v - kZeros;
  // Pairs of digits: the first of each pair in the even bytes.
  const uint64_t pairs = ((digits * 10) + (digits >> 8)) & 0x00FF00FF00FF00FFull;
  year = static_cast<uint32_t>(pairs & 0xFF) * 100 + static_cast<uint32_t>((pairs >> 16) & 0xFF);
  month = static_cast<uint32_t>((pairs >> 32) & 0xFF);
  day = static_cast<uint32_t>(pairs >> 48);
  if ((year == 0) | (month - 1 > 11) | (day == 0)) return false;
  return day <= static_cast<uint32_t>(kDaysInMonth[month]) + ((month == 2) & IsDigitLeapYear(year));
}

// The date of a valid year, month and day (ParseDigitDate's) as TryEncodeDate gives it.
[[gnu::always_inline]] inline TDateTime DigitDateSerial(uint32_t year, uint32_t month,
                                                        uint32_t day) {
  // The days of the years before: y / 400 is (y / 100) / 4.
  const uint32_t y = year - 1;
  const uint32_t hundreds = y / 100;
  const int32_t days = static_cast<int32_t>(y * 365 + (y >> 2) - hundreds + (hundreds >> 2)) +
                       kDaysBeforeMonth[IsDigitLeapYear(year) ? 1 : 0][month] +
                       static_cast<int32_t>(day);
  return static_cast<TDateTime>(days - DateDelta);
}

// Eight digits YYYYMMDD of a valid date as TryEncodeDate gives it; false for anything else.
[[gnu::always_inline]] inline bool DecodeDigitDate(const uint8_t* p, TDateTime& date) {
  uint32_t year, month, day;
  if (!ParseDigitDate(p, year, month, day)) return false;
  date = DigitDateSerial(year, month, day);
  return true;
}

constexpr double kDecimalScales[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6, 1e7,
                                     1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};

// Eight digit values (0-9, one a byte, the most significant first in memory) as a number.
inline uint64_t EightDigits(uint64_t v) {
  v = (v * 10 + (v >> 8)) & 0x00FF00FF00FF00FFull;
  v = (v * 100 + (v >> 16)) & 0x0000FFFF0000FFFFull;
  return (v * 10000 + (v >> 32)) & 0xFFFFFFFFull;
}

// An L field's byte: what ReadFieldValue makes of it. Values from kLogicalFalse on are a
// boolean (the low bit) and its style (kLogicalNo and up: Y N).
enum : uint8_t {
  kLogicalInvalid,
  kLogicalNull,
  kLogicalFalse,
  kLogicalTrue,
  kLogicalNo,
  kLogicalYes,
};
constexpr std::array<uint8_t, 256> kLogicalBytes = [] {
  std::array<uint8_t, 256> bytes{};
  bytes[' '] = bytes['?'] = kLogicalNull;
  bytes['T'] = bytes['t'] = kLogicalTrue;
  bytes['F'] = bytes['f'] = kLogicalFalse;
  bytes['Y'] = bytes['y'] = kLogicalYes;
  bytes['N'] = bytes['n'] = kLogicalNo;
  return bytes;
}();

// Copies n bytes (n >= 1) that do not overlap, the usual short lengths without a call.
[[gnu::always_inline]] inline void CopyShort(char* to, const uint8_t* from, size_t n) {
  if (n >= 8) {
    if (n > 16) {
      std::memcpy(to, from, n);
      return;
    }
    uint64_t head, tail;
    std::memcpy(&head, from, 8);
    std::memcpy(&tail, from + n - 8, 8);
    std::memcpy(to, &head, 8);
    std::memcpy(to + n - 8, &tail, 8);
  } else if (n >= 4) {
    uint32_t head, tail;
    std::memcpy(&head, from, 4);
    std::memcpy(&tail, from + n - 4, 4);
    std::memcpy(to, &head, 4);
    std::memcpy(to + n - 4, &tail, 4);
  } else {
    to[0] = static_cast<char>(from[0]);
    to[n / 2] = static_cast<char>(from[n / 2]);
    to[n - 1] = static_cast<char>(from[n - 1]);
  }
}

// Text into a string that held the field's text before, in place where it has the room: the
// length set by the inline members (erase to shorten, push_back to grow a little), then the
// bytes copied over.
[[gnu::always_inline]] inline void AssignText(std::string& text, const uint8_t* p, size_t n) {
  const size_t size = text.size();
  if (n <= size) {
    text.erase(n);
  } else if (n - size <= 4 && n <= text.capacity()) {
    do text.push_back(' ');
    while (text.size() < n);
  } else {
    text.clear();
    text.append(reinterpret_cast<const char*>(p), n);
    return;
  }
  if (n != 0) CopyShort(text.data(), p, n);
}

#if defined(__SSE2__)
__extension__ typedef unsigned __int128 TUInt128;

inline uint32_t ByteMask(__m128i v) { return static_cast<uint32_t>(_mm_movemask_epi8(v)); }

inline __m128i Load16(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// The lanes holding a byte above ' ' (those TrimView keeps): the others saturate to zero
// when ' ' is taken off.
inline uint32_t KeptLanes(__m128i b) {
  const __m128i blank =
      _mm_cmpeq_epi8(_mm_subs_epu8(b, _mm_set1_epi8(' ')), _mm_setzero_si128());
  return ~ByteMask(blank) & 0xFFFFu;
}

// The lanes holding a digit, and the digit values (b - '0') in every lane.
inline uint32_t DigitLanes(__m128i b, __m128i& values, __m128i& isDigit) {
  values = _mm_sub_epi8(b, _mm_set1_epi8('0'));
  isDigit = _mm_cmplt_epi8(_mm_xor_si128(values, _mm_set1_epi8(static_cast<char>(0x80))),
                           _mm_set1_epi8(static_cast<char>(10 ^ 0x80)));
  return ByteMask(isDigit);
}

// The usual number text of a field of 1 to 16 bytes whose 16 bytes from p may be read: trim
// bytes around an optional '-', 1 to 15 digits, and at most one '.' with a digit on each side.
// Returns 1 with the digits and where the point was, 0 for no text, -1 for any other text.
[[gnu::always_inline]] inline int ParseShortNumber(const uint8_t* p, int width, bool& negative, bool& point,
                            int64_t& digits, int& scale) {
  const __m128i b = Load16(p);
  const uint32_t lanes = (1u << width) - 1;
  const uint32_t text = KeptLanes(b) & lanes;
  if (text == 0) return 0;
  const int first = __builtin_ctz(text), last = 31 - __builtin_clz(text);
  __m128i values, isDigit;
  const uint32_t digitLanes = DigitLanes(b, values, isDigit);
  const uint32_t span = ((2u << last) - 1) & ~((1u << first) - 1);
  negative = p[first] == '-';
  const uint32_t body = negative ? span & ~(1u << first) : span;
  const uint32_t numeral = digitLanes & body;
  const uint32_t dots = ByteMask(_mm_cmpeq_epi8(b, _mm_set1_epi8('.'))) & body;
  if ((body & ~(numeral | dots)) != 0 || (dots & (dots - 1)) != 0) return -1;
  if (numeral == 0 || numeral == 0xFFFF) return -1;  // no digit, or more than 15
  // The digit values of the text's lanes alone, as a 16-digit number ending in lane `last`.
  const __m128i index = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m128i inText = _mm_and_si128(_mm_cmpgt_epi8(index, _mm_set1_epi8(static_cast<char>(first - 1))),
                                       _mm_cmplt_epi8(index, _mm_set1_epi8(static_cast<char>(last + 1))));
  const __m128i kept = _mm_and_si128(values, _mm_and_si128(isDigit, inText));
  TUInt128 x =
      (static_cast<TUInt128>(static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(kept, kept)))) << 64) |
      static_cast<uint64_t>(_mm_cvtsi128_si64(kept));
  point = dots != 0;
  scale = 0;
  if (point) {
    const int at = __builtin_ctz(dots);
    if ((numeral & ((1u << at) - 1)) == 0 || at == last) return -1;
    scale = last - at;
    // The digits before the point move up into its lane.
    const TUInt128 before = (static_cast<TUInt128>(1) << (8 * at)) - 1;
    x = ((x & before) << 8) | (x & ~before);
  }
  x <<= 8 * (15 - last);
  digits = static_cast<int64_t>(EightDigits(static_cast<uint64_t>(x)) * 100000000ull +
                                EightDigits(static_cast<uint64_t>(x >> 64)));
  return 1;
}

// Sixteen digit values (0-9, one a byte, the most significant in lane 0) as a number: pairs,
// then groups of four, then of eight, each step one multiply-add across the lanes.
inline int64_t SixteenDigits(__m128i digits) {
  const __m128i tens = _mm_and_si128(digits, _mm_set1_epi16(0x00FF));
  const __m128i ones = _mm_srli_epi16(digits, 8);
  const __m128i pairs = _mm_add_epi16(_mm_mullo_epi16(tens, _mm_set1_epi16(10)), ones);
  const __m128i fours = _mm_madd_epi16(pairs, _mm_set1_epi32(0x00010064));  // 100, 1
  const __m128i eights =
      _mm_madd_epi16(_mm_packs_epi32(fours, fours), _mm_set1_epi32(0x00012710));  // 10000, 1
  const uint64_t both = static_cast<uint64_t>(_mm_cvtsi128_si64(eights));
  return static_cast<int64_t>((both & 0xFFFFFFFFu) * 100000000u + (both >> 32));
}

// ParseShortNumber for the usual right-aligned text: the field is the last `width` (1 to 16)
// lanes of the 16 bytes from `window`, and its text ends in its last byte (any other text,
// left-aligned text too, gives -1).
[[gnu::always_inline]] inline int ParseRightAlignedNumber(const uint8_t* window, int width,
                                                         bool& negative, bool& point,
                                                         int64_t& digits, int& scale) {
  const __m128i b = Load16(window);
  const uint32_t lanes = (0xFFFFu << (16 - width)) & 0xFFFFu;
  const uint32_t text = KeptLanes(b) & lanes;
  if (text == 0) return 0;
  if ((text & 0x8000u) == 0) return -1;
  const int first = __builtin_ctz(text);
  __m128i values, isDigit;
  const uint32_t digitLanes = DigitLanes(b, values, isDigit);
  negative = window[first] == '-';
  const uint32_t body = (0xFFFFu << first) & ~(static_cast<uint32_t>(negative) << first) & 0xFFFFu;
  const uint32_t numeral = digitLanes & body;
  const uint32_t dots = ByteMask(_mm_cmpeq_epi8(b, _mm_set1_epi8('.'))) & body;
  if ((body & ~(numeral | dots)) != 0 || (dots & (dots - 1)) != 0) return -1;
  if (numeral == 0 || numeral == 0xFFFF) return -1;  // no digit, or more than 15
  // The digit values from lane `first` on (the lanes before it hold no digit of this field).
  const __m128i index = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  __m128i kept = _mm_and_si128(
      _mm_and_si128(values, isDigit),
      _mm_cmpgt_epi8(index, _mm_set1_epi8(static_cast<char>(first - 1))));
  point = dots != 0;
  scale = 0;
  if (point) {
    const int at = __builtin_ctz(dots);
    if ((numeral & ((1u << at) - 1)) == 0 || at == 15) return -1;
    scale = 15 - at;
    // The digits before the point move up one lane, onto it.
    const __m128i upTo = _mm_cmplt_epi8(index, _mm_set1_epi8(static_cast<char>(at + 1)));
    kept = _mm_or_si128(_mm_and_si128(upTo, _mm_slli_si128(kept, 1)), _mm_andnot_si128(upTo, kept));
  }
  digits = SixteenDigits(kept);
  return 1;
}
#endif

// The trimmed length of a text field (TrimmedLength) and whether it holds a byte above 0x7F:
// such a byte is never trimmed, so the whole field answers for the trimmed text as well.
// `window` says which 16 bytes around a field of up to 16 bytes the record holds.
[[gnu::always_inline]] inline size_t ScanText(const uint8_t* p, size_t size, uint8_t window,
                                              bool& ascii) {
#if defined(__SSE2__)
  if (size > 16) {
    uint32_t high = 0;
    size_t n = 0;
    for (size_t i = 0; i + 16 < size; i += 16) {
      const __m128i b = Load16(p + i);
      const uint32_t kept = KeptLanes(b);
      high |= ByteMask(b);
      if (kept != 0) n = i + 32 - static_cast<size_t>(__builtin_clz(kept));
    }
    const __m128i b = Load16(p + size - 16);
    const uint32_t kept = KeptLanes(b);
    high |= ByteMask(b);
    if (kept != 0) n = size - 16 + 32 - static_cast<size_t>(__builtin_clz(kept));
    ascii = high == 0;
    return n;
  }
  if (window != 0) {
    // Front: the field in the first `size` lanes; back: in the last ones, moved down.
    const bool front = window == 1;
    const __m128i b = Load16(front ? p : p + size - 16);
    const unsigned shift = front ? 0 : static_cast<unsigned>(16 - size);
    const uint32_t lanes = (1u << size) - 1;
    const uint32_t kept = (KeptLanes(b) >> shift) & lanes;
    ascii = ((ByteMask(b) >> shift) & lanes) == 0;
    return kept == 0 ? 0 : 32 - static_cast<size_t>(__builtin_clz(kept));
  }
#else
  (void)window;
#endif
  const size_t n = TrimmedLength(p, size);
  ascii = IsAsciiBytes(p, n);
  return n;
}

}  // namespace travo

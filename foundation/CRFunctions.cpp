#include "foundation/CRFunctions.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/SysUtils.h"
#include "platform/Unicode.h"

namespace travo {

// Numbers --------------------------------------------------------------------------------------

const std::array<double, 19> Power10Table = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,
                                             1e7,  1e8,  1e9,  1e10, 1e11, 1e12, 1e13,
                                             1e14, 1e15, 1e16, 1e17, 1e18};

double Power10(uint32_t n) {
  if (n <= 18) return Power10Table[n];
  double x = 1e18;
  n -= 18;
  while (n > 18) {
    x *= 1e18;
    n -= 18;
    if (std::isinf(x)) return x;
  }
  return x * Power10Table[n];
}

namespace {

int DigitCount(const TBcd& b) { return std::min<int>(b.Precision, 64); }

// The first fraction digit's index; places beyond the precision count from 0.
int FirstFractionDigit(const TBcd& b) { return std::max(DigitCount(b) - b.Places(), 0); }

}  // namespace

int32_t BcdSignificantDigits(const TBcd& b) {
  int n = DigitCount(b), first = -1, last = -1;
  for (int i = 0; i < n; ++i) {
    if (b.Digit(i) != 0) {
      if (first < 0) first = i;
      last = i;
    }
  }
  return first < 0 ? 0 : last - first + 1;
}

int32_t BcdScale(const TBcd& b) {
  if (b.Places() > b.Precision) return 0;
  int n = DigitCount(b), from = FirstFractionDigit(b);
  for (int i = n - 1; i >= from; --i)
    if (b.Digit(i) != 0) return i - from + 1;
  return 0;
}

bool BcdFractionIsZero(const TBcd& b) {
  for (int i = FirstFractionDigit(b), n = DigitCount(b); i < n; ++i)
    if (b.Digit(i) != 0) return false;
  return true;
}

bool NormalizeBcd(const TBcd& in, TBcd& out, int32_t precision, int32_t places) {
  if (precision < 0 || precision > 64 || places < 0 || places > precision) return false;
  if (in.Precision > 64 || in.Places() > in.Precision) return false;
  const int inPrecision = in.Precision;
  const int inPlaces = in.Places();
  bool exact = true;
  // Fraction digits beyond the new places are cut, with no carry.
  int keptPrecision = inPrecision, keptPlaces = inPlaces;
  if (inPlaces > places) {
    for (int i = inPrecision - (inPlaces - places); i < inPrecision; ++i)
      if (in.Digit(i) != 0) exact = false;
    keptPrecision -= inPlaces - places;
    keptPlaces = places;
  }
  // The change in the number of integer digits: positive drops leading digits.
  const int shift = (keptPrecision - keptPlaces) - (precision - places);
  for (int i = 0; i < shift && i < keptPrecision; ++i)
    if (in.Digit(i) != 0) exact = false;
  TBcd result;
  for (int j = 0; j < precision; ++j) {
    int k = j + shift;
    result.SetDigit(j, (k >= 0 && k < keptPrecision) ? in.Digit(k) : 0);
  }
  result.Precision = static_cast<uint8_t>(precision);
  result.SignSpecialPlaces = static_cast<uint8_t>((in.SignSpecialPlaces & 0x80) | (places & 63));
  out = result;
  return exact;
}

// Strings ----------------------------------------------------------------------------------------

int32_t PosEx(std::string_view subStr, std::string_view s, int32_t offset) {
  if (subStr.empty() || offset < 1 || static_cast<size_t>(offset) > s.size()) return 0;
  size_t p = s.find(subStr, static_cast<size_t>(offset) - 1);
  return p == std::string_view::npos ? 0 : static_cast<int32_t>(p + 1);
}

std::string Dequote(std::string_view s, char quote) {
  if (s.empty()) return std::string();
  std::string e;
  bool closed = false, follows = false;
  if (s[0] == quote) {
    size_t i = 1;
    while (i < s.size()) {
      if (s[i] == quote) {
        if (i + 1 < s.size() && s[i + 1] == quote) {
          e += quote;
          i += 2;
          continue;
        }
        closed = true;
        follows = i + 1 < s.size();
        break;
      }
      e += s[i++];
    }
    if (!closed) return std::string(s);  // an unterminated opening quote
  }
  if (!e.empty() && follows) return e;
  if (!(s.size() >= 2 && s.front() == quote && s.back() == quote)) return std::string(s);
  return e;
}

void FillStr(std::string& s, char ch, int32_t count) {
  s.assign(count > 0 ? static_cast<size_t>(count) : 0, ch);
}

TCharSet MakeCharSet(std::string_view chars) {
  TCharSet set;
  for (char c : chars) set.set(static_cast<unsigned char>(c));
  return set;
}

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool ReadHex(std::string_view s, size_t pos, size_t digits, uint64_t& value) {
  value = 0;
  for (size_t i = 0; i < digits; ++i) {
    int v = HexValue(s[pos + i]);
    if (v < 0) return false;
    value = value * 16 + static_cast<uint64_t>(v);
  }
  return true;
}

}  // namespace

bool TryStrToGUID(std::string_view s, TGUID& g) {
  if (s.size() != 38 || s[0] != '{' || s[37] != '}' || s[9] != '-' || s[14] != '-' ||
      s[19] != '-' || s[24] != '-')
    return false;
  TGUID r;
  uint64_t v;
  if (!ReadHex(s, 1, 8, v)) return false;
  r.D1 = static_cast<uint32_t>(v);
  if (!ReadHex(s, 10, 4, v)) return false;
  r.D2 = static_cast<uint16_t>(v);
  if (!ReadHex(s, 15, 4, v)) return false;
  r.D3 = static_cast<uint16_t>(v);
  static constexpr size_t kBytePos[8] = {20, 22, 25, 27, 29, 31, 33, 35};
  for (size_t i = 0; i < 8; ++i) {
    if (!ReadHex(s, kBytePos[i], 2, v)) return false;
    r.D4[i] = static_cast<uint8_t>(v);
  }
  g = r;
  return true;
}

// Unicode and bytes ------------------------------------------------------------------------------

std::string WideStringToUTF8(std::u16string_view w) { return UTF16ToUTF8(w); }

std::u16string UTF8ToWideString(std::string_view s) { return UTF8ToUTF16(s); }

int32_t IncompleteUTF8TailLength(const void* buf, int32_t len) {
  if (buf == nullptr || len <= 0) return 0;
  const uint8_t* p = static_cast<const uint8_t*>(buf);
  const int32_t limit = std::min(len, 6);
  for (int32_t k = 1; k <= limit; ++k) {  // k: bytes from this one to the end
    uint8_t b = p[len - k];
    if (b < 0x80) return 0;
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte
    int n = (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4
          : (b & 0xFC) == 0xF8 ? 5 : 6;
    return k < n ? k : 0;
  }
  return 0;
}

const CodePageConverter& AnsiTEncoding() { return GetCodePage(GetACP()); }

namespace {

inline uint64_t Swap16x4(uint64_t v) {
  return ((v & 0x00FF00FF00FF00FFull) << 8) | ((v >> 8) & 0x00FF00FF00FF00FFull);
}
inline uint32_t Swap16x2(uint32_t v) { return ((v & 0x00FF00FFu) << 8) | ((v >> 8) & 0x00FF00FFu); }

}  // namespace

void SwapWordBytesTo(const void* source, void* dest, uint32_t byteCount) {
  const uint8_t* s = static_cast<const uint8_t*>(source);
  uint8_t* d = static_cast<uint8_t*>(dest);
  uint32_t n = byteCount & ~1u;
  uint32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t v;
    std::memcpy(&v, s + i, 8);
    v = Swap16x4(v);
    std::memcpy(d + i, &v, 8);
  }
  if (i + 4 <= n) {
    uint32_t v;
    std::memcpy(&v, s + i, 4);
    v = Swap16x2(v);
    std::memcpy(d + i, &v, 4);
    i += 4;
  }
  if (i + 2 <= n) {
    uint8_t a = s[i], b = s[i + 1];
    d[i] = b;
    d[i + 1] = a;
  }
}

void SwapWordBytes(void* p, uint32_t byteCount) { SwapWordBytesTo(p, p, byteCount); }

// Time -------------------------------------------------------------------------------------------

int32_t GetLocalTimeZoneOffset() {
  tzset();  // the rules may have changed since the last call (TZ set by the process)
  return LocalTimeOffsetMinutes(UnixSecondsNow());
}

// Variants ---------------------------------------------------------------------------------------

Variant VarArrayCreateBounds(std::span<const int32_t> bounds, TVarType varType) {
  return VarArrayCreate(bounds, varType);
}

}  // namespace travo

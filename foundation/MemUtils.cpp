#include "foundation/MemUtils.h"

#include <cstring>
#include <string_view>
#include <type_traits>

#include "platform/Exceptions.h"
#include "platform/Format.h"
#include "platform/Locale.h"

namespace travo {

int32_t StrLenW(const char16_t* p) {
  if (p == nullptr) return 0;
  int32_t n = 0;
  while (p[n] != 0) ++n;
  return n;
}

namespace {

template <class C>
int32_t TrimmedLength(const C* buf, int32_t len) {
  while (len > 0 && (buf[len - 1] == C(' ') || buf[len - 1] == C(0))) --len;
  return len;
}

template <class C>
int32_t TrimRightBuf(C* buf, int32_t len) {
  if (buf == nullptr || len <= 0) return 0;
  int32_t n = TrimmedLength(buf, len);
  if (n < len) buf[n] = C(0);
  return n;
}

}  // namespace

int32_t TrimRightBufA(char* buf, int32_t len) { return TrimRightBuf(buf, len); }

int32_t TrimRightBufW(char16_t* buf, int32_t len) { return TrimRightBuf(buf, len); }

void TrimRightStrA(std::string& s, const char* buf, int32_t len) {
  if (buf == nullptr) {
    s.clear();
    return;
  }
  if (len < 0) len = static_cast<int32_t>(std::strlen(buf));
  s.assign(buf, static_cast<size_t>(TrimmedLength(buf, len)));
}

void TrimRightStrW(std::u16string& s, const char16_t* buf, int32_t len) {
  if (buf == nullptr) {
    s.clear();
    return;
  }
  if (len < 0) len = StrLenW(buf);
  s.assign(buf, static_cast<size_t>(TrimmedLength(buf, len)));
}

void CopyBuffer(const void* source, void* dest, int32_t count) {
  if (count > 0) std::memmove(dest, source, static_cast<size_t>(count));
}

void BinToHexA(const void* buf, char* text, int32_t count) {
  const uint8_t* b = static_cast<const uint8_t*>(buf);
  for (int32_t i = 0; i < count; ++i) {
    text[2 * i] = HexDigitsA[b[i] >> 4];
    text[2 * i + 1] = HexDigitsA[b[i] & 0x0F];
  }
}

void BinToHexW(const void* buf, char16_t* text, int32_t count) {
  const uint8_t* b = static_cast<const uint8_t*>(buf);
  for (int32_t i = 0; i < count; ++i) {
    text[2 * i] = HexDigitsW[b[i] >> 4];
    text[2 * i + 1] = HexDigitsW[b[i] & 0x0F];
  }
}

namespace {

// The value of one character of a pair, -1 when it lies outside '0' .. 'f'.
int HexPairDigit(uint32_t c) {
  if (c < '0' || c > 'f') return -1;
  if (c <= '9') return static_cast<int>(c - '0');
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  if (c >= 'a') return static_cast<int>(c - 'a' + 10);
  return 0;  // punctuation and letters between the ranges
}

template <class C>
int32_t HexToBin(const C* text, void* buf, int32_t count) {
  uint8_t* out = static_cast<uint8_t*>(buf);
  int32_t i = 0;
  for (; i < count; ++i) {
    // A UTF-16 character above 8 bits has no 8-bit form in the range: it ends the decoding.
    int hi = HexPairDigit(static_cast<uint32_t>(static_cast<std::make_unsigned_t<C>>(text[2 * i])));
    if (hi < 0) break;
    int lo =
        HexPairDigit(static_cast<uint32_t>(static_cast<std::make_unsigned_t<C>>(text[2 * i + 1])));
    if (lo < 0) break;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return i;
}

std::u16string_view CountedView(const char16_t* p, int32_t count) {
  if (p == nullptr || count <= 0) return {};
  return std::u16string_view(p, static_cast<size_t>(count));
}

std::u16string_view ZeroEndedView(const char16_t* p) {
  if (p == nullptr) return {};
  return std::u16string_view(p, static_cast<size_t>(StrLenW(p)));
}

}  // namespace

int32_t HexToBinA(const char* text, void* buf, int32_t count) { return HexToBin(text, buf, count); }

int32_t HexToBinW(const char16_t* text, void* buf, int32_t count) {
  return HexToBin(text, buf, count);
}

int CompareTextW(const char16_t* p1, const char16_t* p2, int32_t count) {
  return LocaleCompareW(CountedView(p1, count), CountedView(p2, count), false);
}

int CompareTextIW(const char16_t* p1, const char16_t* p2, int32_t count) {
  return LocaleCompareW(CountedView(p1, count), CountedView(p2, count), true);
}

int CompareStrW(const char16_t* p1, const char16_t* p2) {
  return LocaleCompareW(ZeroEndedView(p1), ZeroEndedView(p2), false);
}

int CompareStrIW(const char16_t* p1, const char16_t* p2) {
  return LocaleCompareW(ZeroEndedView(p1), ZeroEndedView(p2), true);
}

TDateTime TimeStampToDateTime(const TTimeStamp& ts) {
  if (ts.Time < 0 || ts.Date < 1)
    throw EConvertError(Format("'%d.%d' is not a valid timestamp", {ts.Date, ts.Time}));
  int64_t d = int64_t{ts.Date} - DateDelta;
  double t = static_cast<double>(ts.Time) / static_cast<double>(MSecsPerDay);
  return d >= 0 ? static_cast<double>(d) + t : static_cast<double>(d) - t;
}

bool TryEncodeDateTime(int year, int month, int day, int hour, int minute, int second, int msec,
                       TDateTime& value) {
  TDateTime d, t;
  if (!TryEncodeDate(year, month, day, d) || !TryEncodeTime(hour, minute, second, msec, t))
    return false;
  value = ComposeDateTime(d, t);
  return true;
}

TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second,
                         int msec) {
  TDateTime value;
  if (!TryEncodeDateTime(year, month, day, hour, minute, second, msec, value))
    throw EConvertError("Invalid argument to date encode");
  return value;
}

const TVarArray* GetVarArrayData(const Variant& v) {
  const TVarArray* a = v.Array();
  if (a == nullptr) VarInvalidArgError();
  return a;
}

TVarArray* GetVarArrayData(Variant& v) {
  if (v.Array() == nullptr) VarInvalidArgError();
  return v.MutableArray();
}

}  // namespace travo

#include "platform/FMTBcd.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>
#include <vector>

#include "platform/Format.h"
#include "platform/Unicode.h"

namespace travo {

namespace {

__extension__ typedef __int128 Int128;  // exact range checks of 64-bit values
__extension__ typedef unsigned __int128 UInt128;
using Digits = std::vector<uint8_t>;  // decimal digits, most significant first

// A decimal value: Mag x 10^-Places, negated when Neg.
struct Dec {
  bool Neg = false;
  Digits Mag;
  int Places = 0;
};

[[noreturn]] void RaiseOverflow() { throw EBcdOverflowException(SBcdOverflow); }

void StripLeading(Digits& d) {
  size_t n = 0;
  while (n < d.size() && d[n] == 0) ++n;
  d.erase(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(n));
}

bool IsZero(const Digits& d) {
  return std::all_of(d.begin(), d.end(), [](uint8_t x) { return x == 0; });
}

// Compares magnitudes without leading zeros.
int CompareMag(const Digits& a, const Digits& b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  return 0;
}

Digits AddMag(const Digits& a, const Digits& b) {
  Digits r(std::max(a.size(), b.size()) + 1, 0);
  int carry = 0;
  for (size_t i = 0; i < r.size(); ++i) {
    int s = carry;
    if (i < a.size()) s += a[a.size() - 1 - i];
    if (i < b.size()) s += b[b.size() - 1 - i];
    r[r.size() - 1 - i] = static_cast<uint8_t>(s % 10);
    carry = s / 10;
  }
  StripLeading(r);
  return r;
}

// a - b for a >= b.
Digits SubMag(const Digits& a, const Digits& b) {
  Digits r(a.size(), 0);
  int borrow = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    int s = a[a.size() - 1 - i] - borrow;
    if (i < b.size()) s -= b[b.size() - 1 - i];
    borrow = s < 0 ? 1 : 0;
    if (s < 0) s += 10;
    r[r.size() - 1 - i] = static_cast<uint8_t>(s);
  }
  StripLeading(r);
  return r;
}

Digits MulMag(const Digits& a, const Digits& b) {
  if (a.empty() || b.empty()) return {};
  std::vector<int> acc(a.size() + b.size(), 0);
  for (size_t i = a.size(); i-- > 0;)
    for (size_t j = b.size(); j-- > 0;) acc[i + j + 1] += a[i] * b[j];
  for (size_t k = acc.size(); k-- > 1;) {
    acc[k - 1] += acc[k] / 10;
    acc[k] %= 10;
  }
  Digits r(acc.begin(), acc.end());
  StripLeading(r);
  return r;
}

// Multiplies by 10^n.
void Shift(Digits& d, int n) {
  if (!d.empty()) d.insert(d.end(), static_cast<size_t>(n), 0);
}

// Brings both to the larger number of places.
void Align(Dec& a, Dec& b) {
  if (a.Places < b.Places) {
    Shift(a.Mag, b.Places - a.Places);
    a.Places = b.Places;
  } else if (b.Places < a.Places) {
    Shift(b.Mag, a.Places - b.Places);
    b.Places = a.Places;
  }
}

Dec FromBcd(const TBcd& bcd) {
  const int precision = bcd.Precision;
  const int places = bcd.Places();
  if (precision > MaxFMTBcdDigits || places > MaxFMTBcdPlaces)
    throw EBcdException(SInvalidBcdRecord);
  Dec d;
  d.Neg = bcd.IsNegative();
  d.Places = places;
  d.Mag.reserve(static_cast<size_t>(precision));
  for (int i = 0; i < precision; ++i) {
    const int digit = bcd.Digit(i);
    if (digit > 9) throw EBcdException(SInvalidBcdRecord);
    d.Mag.push_back(static_cast<uint8_t>(digit));
  }
  StripLeading(d.Mag);
  return d;
}

// Drops the last n digits, rounding half away from zero.
void DropRounded(Digits& mag, int n) {
  if (n <= 0) return;
  if (static_cast<size_t>(n) > mag.size()) {
    mag.clear();
    return;
  }
  const bool up = mag[mag.size() - static_cast<size_t>(n)] >= 5;
  mag.resize(mag.size() - static_cast<size_t>(n));
  if (up) mag = AddMag(mag, Digits{1});
  StripLeading(mag);
}

// The well-formed record of a value. Without rounding, a value that needs more than 64 digits or
// 63 places (after dropping trailing fraction zeros) fails; with rounding the fraction is cut to
// fit, half away from zero. More than 64 integer digits fail either way.
bool ToBcd(Dec d, TBcd& out, bool rounding) {
  StripLeading(d.Mag);
  // Trailing fraction zeros may go when the value would not fit otherwise.
  auto fits = [&] {
    const int len = std::max<int>(static_cast<int>(d.Mag.size()), d.Places);
    return d.Places <= MaxFMTBcdPlaces && len <= MaxFMTBcdDigits;
  };
  while (!fits() && d.Places > 0 && !d.Mag.empty() && d.Mag.back() == 0) {
    d.Mag.pop_back();
    --d.Places;
  }
  if (d.Mag.empty() && !fits()) d.Places = std::min(d.Places, MaxFMTBcdPlaces);
  const int intDigits = std::max(0, static_cast<int>(d.Mag.size()) - d.Places);
  if (intDigits > MaxFMTBcdDigits) return false;
  if (!fits()) {
    if (!rounding) return false;
    const int newPlaces = std::min(MaxFMTBcdPlaces, MaxFMTBcdDigits - intDigits);
    DropRounded(d.Mag, d.Places - newPlaces);
    d.Places = newPlaces;
    if (static_cast<int>(d.Mag.size()) - d.Places > MaxFMTBcdDigits) return false;
    if (!fits()) {  // the carry made a 65th digit: one place less
      DropRounded(d.Mag, 1);
      --d.Places;
      if (d.Places < 0 || !fits()) return false;
    }
  }
  // Leading zeros of the fraction become stored digits so that places never exceed the precision.
  if (static_cast<int>(d.Mag.size()) < d.Places)
    d.Mag.insert(d.Mag.begin(), static_cast<size_t>(d.Places) - d.Mag.size(), 0);
  if (d.Mag.empty()) d.Mag.push_back(0);
  TBcd r;
  r.Precision = static_cast<uint8_t>(d.Mag.size());
  const bool negative = d.Neg && !IsZero(d.Mag);
  r.SignSpecialPlaces = static_cast<uint8_t>((negative ? 0x80 : 0) | d.Places);
  for (size_t i = 0; i < d.Mag.size(); ++i) r.SetDigit(static_cast<int>(i), d.Mag[i]);
  out = r;
  return true;
}

TBcd ToBcdOrRaise(Dec d) {
  TBcd r;
  if (!ToBcd(std::move(d), r, true)) RaiseOverflow();
  return r;
}

// Decimal text (see TryStrToBcd) into a Dec; false when it is no number. Places may come out
// beyond what a record holds; ToBcd decides.
bool ParseDec(std::string_view text, char separator, Dec& d) {
  constexpr size_t kMaxText = 100000;
  constexpr int64_t kMaxExponent = 100000;
  if (text.size() > kMaxText) return false;
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= ' ') text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ') text.remove_suffix(1);
  d = Dec{};
  size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) d.Neg = text[i++] == '-';
  bool seenSeparator = false, anyDigit = false;
  int64_t fractionDigits = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      anyDigit = true;
      d.Mag.push_back(static_cast<uint8_t>(c - '0'));
      if (seenSeparator) ++fractionDigits;
    } else if (c == separator && !seenSeparator) {
      seenSeparator = true;
    } else {
      break;
    }
  }
  if (!anyDigit) return false;
  int64_t exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool negExp = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negExp = text[i++] == '-';
    if (i >= text.size()) return false;
    for (; i < text.size(); ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      if (exponent < kMaxExponent) exponent = exponent * 10 + (text[i] - '0');
    }
    if (negExp) exponent = -exponent;
  }
  if (i != text.size()) return false;
  StripLeading(d.Mag);
  const int64_t places = fractionDigits - exponent;
  if (d.Mag.empty()) {
    // Zero keeps the places written, as far as a record holds them.
    d.Places = static_cast<int>(std::clamp<int64_t>(places, 0, MaxFMTBcdPlaces));
    return true;
  }
  if (places < 0) {
    if (static_cast<int64_t>(d.Mag.size()) - places > MaxFMTBcdDigits) return false;
    Shift(d.Mag, static_cast<int>(-places));
    d.Places = 0;
  } else {
    d.Places = static_cast<int>(places);
  }
  return true;
}

Dec FromInt128(Int128 v) {
  Dec d;
  d.Neg = v < 0;
  UInt128 u = d.Neg ? static_cast<UInt128>(-(v + 1)) + 1 : static_cast<UInt128>(v);
  while (u != 0) {
    d.Mag.push_back(static_cast<uint8_t>(u % 10));
    u /= 10;
  }
  std::reverse(d.Mag.begin(), d.Mag.end());
  return d;
}

// The integer part (rounded half away from zero unless truncate); false beyond 38 digits.
bool ToInt128(const TBcd& bcd, bool truncate, Int128& out) {
  Dec d = FromBcd(bcd);
  if (!truncate) {
    DropRounded(d.Mag, d.Places);
  } else {
    const size_t keep = d.Mag.size() > static_cast<size_t>(d.Places) ? d.Mag.size() - d.Places : 0;
    d.Mag.resize(keep);
  }
  StripLeading(d.Mag);
  if (d.Mag.size() > 38) return false;
  Int128 v = 0;
  for (uint8_t digit : d.Mag) v = v * 10 + digit;
  out = d.Neg ? -v : v;
  return true;
}

std::string ToText(const TBcd& bcd, const TFormatSettings& settings, bool keepPlaces) {
  const Dec d = FromBcd(bcd);
  Digits mag = d.Mag;
  int places = d.Places;
  if (!keepPlaces) {
    while (places > 0 && !mag.empty() && mag.back() == 0) {
      mag.pop_back();
      --places;
    }
    if (mag.empty()) places = 0;
  }
  if (static_cast<int>(mag.size()) < places + 1)
    mag.insert(mag.begin(), static_cast<size_t>(places + 1) - mag.size(), 0);
  std::string text;
  if (d.Neg && !IsZero(d.Mag)) text.push_back('-');
  const size_t intLen = mag.size() - static_cast<size_t>(places);
  for (size_t i = 0; i < mag.size(); ++i) {
    if (i == intLen) text.push_back(settings.DecimalSeparator);
    text.push_back(static_cast<char>('0' + mag[i]));
  }
  return text;
}

// The FMTBcd custom variant type --------------------------------------------------------------------

const TBcd& BcdOf(const Variant& v) {
  const TBcd* bcd = v.CustomDataAs<TBcd>();
  if (bcd == nullptr) VarInvalidCast();
  return *bcd;
}

class TFMTBcdVariantType : public TCustomVariantType {
 public:
  TFMTBcdVariantType() : TCustomVariantType("FMTBcdVariantType") {}

  TVarCompareResult Compare(const Variant& left, const Variant& right) const override {
    const int c = BcdCompare(BcdOf(left), BcdOf(right));
    return c < 0 ? crLessThan : (c > 0 ? crGreaterThan : crEqual);
  }

  void CastTo(Variant& dest, const Variant& source, TVarType varType) const override {
    const TBcd& bcd = BcdOf(source);
    try {
      switch (varType) {
        case varString: dest = Variant(BcdToStr(bcd)); return;
        case varOleStr: dest = Variant::FromOleStr(UTF8ToUTF16(BcdToStr(bcd))); return;
        case varUString: dest = Variant::FromUString(UTF8ToUTF16(BcdToStr(bcd))); return;
        case varDouble: dest = Variant(BcdToDouble(bcd)); return;
        case varSingle: dest = VarAsType(Variant(BcdToDouble(bcd)), varSingle); return;
        case varDate: dest = Variant::FromDate(BcdToDouble(bcd)); return;
        case varBoolean: dest = Variant(!BcdIsZero(bcd)); return;
        case varCurrency: {
          Currency c;
          if (!BCDToCurr(bcd, c)) VarOverflowError();
          dest = Variant(c);
          return;
        }
        case varSmallint: case varInteger: case varShortInt: case varInt64:
        case varByte: case varWord: case varLongWord: case varUInt64: {
          Int128 v = 0;
          if (!ToInt128(bcd, false, v)) VarOverflowError();
          if (v > INT64_MAX && v <= static_cast<Int128>(UINT64_MAX)) {
            dest = VarAsType(Variant(static_cast<uint64_t>(v)), varType);
          } else if (v >= INT64_MIN && v <= INT64_MAX) {
            dest = VarAsType(Variant(static_cast<int64_t>(v)), varType);
          } else {
            VarOverflowError();
          }
          return;
        }
        default: break;
      }
    } catch (const EBcdOverflowException&) {
      VarOverflowError();
    }
    VarCastError(source.VType(), varType);
  }

  void CastFrom(Variant& dest, const Variant& source) const override {
    const TVarType t = source.VType();
    TBcd bcd;
    try {
      switch (t) {
        case varEmpty: bcd = IntegerToBcd(0); break;
        case varString:
        case varOleStr:
        case varUString:
          if (!TryStrToBcd(source.AsString(), bcd)) VarCastError(t, VarType());
          break;
        case varBoolean: bcd = IntegerToBcd(source.RawBoolean() ? -1 : 0); break;
        case varSmallint: case varInteger: case varShortInt: case varInt64:
          bcd = Int64ToBcd(source.RawInt64());
          break;
        case varByte: case varWord: case varLongWord: case varUInt64:
          bcd = UInt64ToBcd(source.RawUInt64());
          break;
        case varSingle: bcd = DoubleToBcd(source.RawSingle()); break;
        case varDouble:
        case varDate: bcd = DoubleToBcd(source.RawDouble()); break;
        case varCurrency:
          if (!CurrToBCD(Currency::FromRaw(source.RawInt64()), bcd)) VarOverflowError();
          break;
        default:
          if (source.IsCustom() && t != VarType()) {
            // Another custom type: through its Double value.
            bcd = DoubleToBcd(VarAsType(source, varDouble).RawDouble());
            break;
          }
          VarCastError(t, VarType());
      }
    } catch (const EBcdOverflowException&) {
      VarOverflowError();
    }
    dest = VarFMTBcdCreate(bcd);
  }

  void BinaryOp(Variant& left, const Variant& right, TVarOp op) const override {
    const TBcd& a = BcdOf(left);
    const TBcd& b = BcdOf(right);
    TBcd r;
    try {
      switch (op) {
        case opAdd: BcdAdd(a, b, r); break;
        case opSubtract: BcdSubtract(a, b, r); break;
        case opMultiply: BcdMultiply(a, b, r); break;
        case opDivide: BcdDivide(a, b, r); break;
        default: VarInvalidOp();
      }
    } catch (const EBcdOverflowException&) {
      VarOverflowError();
    }
    left = VarFMTBcdCreate(r);
  }

  bool RightPromotion(const Variant&, TVarOp op, TVarType& requiredType) const override {
    return Promotion(op, requiredType);
  }
  bool LeftPromotion(const Variant&, TVarOp op, TVarType& requiredType) const override {
    return Promotion(op, requiredType);
  }

  void UnaryOp(Variant& right, TVarOp op) const override {
    if (op != opNegate) VarInvalidOp();
    right = VarFMTBcdCreate(BcdNegate(BcdOf(right)));
  }

 private:
  // Integer division, remainders and bit operations run on 64-bit integers; the rest on BCD.
  bool Promotion(TVarOp op, TVarType& requiredType) const {
    switch (op) {
      case opIntDivide: case opModulus: case opAnd: case opOr: case opXor:
      case opShiftLeft: case opShiftRight:
        requiredType = varInt64;
        return true;
      default:
        requiredType = VarType();
        return true;
    }
  }
};

const TFMTBcdVariantType& FMTBcdType() {
  static const TFMTBcdVariantType type;
  return type;
}

}  // namespace

// Text ------------------------------------------------------------------------------------------

std::string BcdToStr(const TBcd& bcd, const TFormatSettings& settings) {
  return ToText(bcd, settings, false);
}

std::string BcdToStrScaled(const TBcd& bcd, const TFormatSettings& settings) {
  return ToText(bcd, settings, true);
}

bool TryStrToBcd(std::string_view text, TBcd& bcd, const TFormatSettings& settings) {
  Dec d;
  if (!ParseDec(text, settings.DecimalSeparator, d)) return false;
  return ToBcd(std::move(d), bcd, false);
}

TBcd StrToBcd(std::string_view text, const TFormatSettings& settings) {
  TBcd bcd;
  if (!TryStrToBcd(text, bcd, settings)) throw EConvertError(Format(SInvalidBcdValue, {text}));
  return bcd;
}

// Doubles ---------------------------------------------------------------------------------------

bool TryDoubleToBcd(double value, TBcd& bcd) {
  if (!std::isfinite(value)) return false;
  char buf[64];
  // The shortest text that reads back as the same double: no binary noise.
  const std::to_chars_result res = std::to_chars(buf, buf + sizeof(buf), value);
  if (res.ec != std::errc()) return false;
  Dec d;
  if (!ParseDec(std::string_view(buf, static_cast<size_t>(res.ptr - buf)), '.', d)) return false;
  return ToBcd(std::move(d), bcd, true);
}

TBcd DoubleToBcd(double value) {
  TBcd bcd;
  if (!TryDoubleToBcd(value, bcd)) RaiseOverflow();
  return bcd;
}

double BcdToDouble(const TBcd& bcd) {
  const Dec d = FromBcd(bcd);
  if (d.Mag.empty()) return 0.0;
  std::string text;
  if (d.Neg) text.push_back('-');
  for (uint8_t digit : d.Mag) text.push_back(static_cast<char>('0' + digit));
  text += "e-" + std::to_string(d.Places);
  double value = 0;
  // from_chars rounds correctly; a value outside the double range cannot come from 64 digits.
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

// Integers and Currency --------------------------------------------------------------------------

TBcd IntegerToBcd(int32_t value) { return ToBcdOrRaise(FromInt128(value)); }
TBcd Int64ToBcd(int64_t value) { return ToBcdOrRaise(FromInt128(value)); }
TBcd UInt64ToBcd(uint64_t value) { return ToBcdOrRaise(FromInt128(value)); }

int32_t BcdToInteger(const TBcd& bcd, bool truncate) {
  Int128 v = 0;
  if (!ToInt128(bcd, truncate, v) || v < INT32_MIN || v > INT32_MAX) RaiseOverflow();
  return static_cast<int32_t>(v);
}

int64_t BcdToInt64(const TBcd& bcd, bool truncate) {
  Int128 v = 0;
  if (!ToInt128(bcd, truncate, v) || v < INT64_MIN || v > INT64_MAX) RaiseOverflow();
  return static_cast<int64_t>(v);
}

uint64_t BcdToUInt64(const TBcd& bcd, bool truncate) {
  Int128 v = 0;
  if (!ToInt128(bcd, truncate, v) || v < 0 || v > static_cast<Int128>(UINT64_MAX)) RaiseOverflow();
  return static_cast<uint64_t>(v);
}

bool CurrToBCD(Currency value, TBcd& bcd, int precision, int decimals) {
  if (precision < 1 || precision > MaxFMTBcdDigits || decimals < 0 || decimals > 4) return false;
  Dec d = FromInt128(value.Value);
  d.Places = 4;
  DropRounded(d.Mag, 4 - decimals);
  d.Places = decimals;
  TBcd r;
  if (!ToBcd(std::move(d), r, false)) return false;
  // The digits the value needs: integer digits and the kept places.
  if (BcdPrecision(r) + r.Places() > precision) return false;
  bcd = r;
  return true;
}

bool BCDToCurr(const TBcd& bcd, Currency& value) {
  Dec d = FromBcd(bcd);
  if (d.Places < 4) {
    Shift(d.Mag, 4 - d.Places);
  } else {
    DropRounded(d.Mag, d.Places - 4);
  }
  StripLeading(d.Mag);
  if (d.Mag.size() > 20) return false;
  Int128 v = 0;
  for (uint8_t digit : d.Mag) v = v * 10 + digit;
  if (d.Neg) v = -v;
  if (v < INT64_MIN || v > INT64_MAX) return false;
  value = Currency::FromRaw(static_cast<int64_t>(v));
  return true;
}

// Queries and arithmetic ---------------------------------------------------------------------------

bool BcdIsZero(const TBcd& bcd) { return FromBcd(bcd).Mag.empty(); }

bool IsBcdNegative(const TBcd& bcd) {
  const Dec d = FromBcd(bcd);
  return d.Neg && !d.Mag.empty();
}

int BcdPrecision(const TBcd& bcd) {
  const Dec d = FromBcd(bcd);
  return std::max(0, static_cast<int>(d.Mag.size()) - d.Places);
}

TBcd NormalizedBcd(const TBcd& bcd) { return ToBcdOrRaise(FromBcd(bcd)); }

int BcdCompare(const TBcd& a, const TBcd& b) {
  Dec x = FromBcd(a), y = FromBcd(b);
  const bool xNeg = x.Neg && !x.Mag.empty();
  const bool yNeg = y.Neg && !y.Mag.empty();
  if (xNeg != yNeg) return xNeg ? -1 : 1;
  Align(x, y);
  const int c = CompareMag(x.Mag, y.Mag);
  return xNeg ? -c : c;
}

namespace {

Dec SignedSum(Dec x, Dec y) {
  Align(x, y);
  Dec r;
  r.Places = x.Places;
  if (x.Neg == y.Neg) {
    r.Neg = x.Neg;
    r.Mag = AddMag(x.Mag, y.Mag);
  } else if (CompareMag(x.Mag, y.Mag) >= 0) {
    r.Neg = x.Neg;
    r.Mag = SubMag(x.Mag, y.Mag);
  } else {
    r.Neg = y.Neg;
    r.Mag = SubMag(y.Mag, x.Mag);
  }
  return r;
}

}  // namespace

void BcdAdd(const TBcd& a, const TBcd& b, TBcd& result) {
  result = ToBcdOrRaise(SignedSum(FromBcd(a), FromBcd(b)));
}

void BcdSubtract(const TBcd& a, const TBcd& b, TBcd& result) {
  Dec y = FromBcd(b);
  y.Neg = !y.Neg;
  result = ToBcdOrRaise(SignedSum(FromBcd(a), std::move(y)));
}

void BcdMultiply(const TBcd& a, const TBcd& b, TBcd& result) {
  const Dec x = FromBcd(a), y = FromBcd(b);
  Dec r;
  r.Neg = x.Neg != y.Neg;
  r.Mag = MulMag(x.Mag, y.Mag);
  r.Places = x.Places + y.Places;
  result = ToBcdOrRaise(std::move(r));
}

void BcdDivide(const TBcd& dividend, const TBcd& divisor, TBcd& result) {
  const Dec x = FromBcd(dividend), y = FromBcd(divisor);
  if (y.Mag.empty()) throw EBcdException(SBcdDivByZero);
  // Quotient of the magnitudes with one place more than a record holds; the rounding in ToBcd
  // then sees the first dropped digit of the exact quotient (the remainder only adds to it).
  const int targetPlaces = MaxFMTBcdPlaces + 1;
  const int k = targetPlaces - x.Places + y.Places;  // >= 1: x.Places <= 63
  Digits numerator = x.Mag;
  Shift(numerator, k);
  Digits quotient, remainder;
  quotient.reserve(numerator.size());
  for (uint8_t digit : numerator) {
    remainder.push_back(digit);
    StripLeading(remainder);
    uint8_t q = 0;
    while (CompareMag(remainder, y.Mag) >= 0) {
      remainder = SubMag(remainder, y.Mag);
      ++q;
    }
    quotient.push_back(q);
  }
  Dec r;
  r.Neg = x.Neg != y.Neg;
  r.Mag = std::move(quotient);
  r.Places = targetPlaces;
  result = ToBcdOrRaise(std::move(r));
}

TBcd BcdNegate(const TBcd& bcd) {
  Dec d = FromBcd(bcd);
  d.Neg = !d.Neg;
  return ToBcdOrRaise(std::move(d));
}

// The FMTBcd variant type ----------------------------------------------------------------------

TVarType VarFMTBcd() { return FMTBcdType().VarType(); }

Variant VarFMTBcdCreate(const TBcd& bcd) {
  (void)FromBcd(bcd);  // raises for a damaged record
  auto held = std::make_shared<TBcd>(bcd);
  for (int i = bcd.Precision; i < MaxFMTBcdDigits; ++i) held->SetDigit(i, 0);
  return Variant::FromCustom(FMTBcdType(), std::move(held));
}

Variant VarFMTBcdCreate(double value) { return VarFMTBcdCreate(DoubleToBcd(value)); }

Variant VarFMTBcdCreate(std::string_view text) { return VarFMTBcdCreate(StrToBcd(text)); }

bool VarIsFMTBcd(const Variant& v) noexcept {
  return v.Deref().VType() == FMTBcdType().VarType();
}

TBcd VarToBcd(const Variant& v) {
  const Variant& d = v.Deref();
  if (d.VType() == VarFMTBcd()) return BcdOf(d);
  return BcdOf(VarAsType(d, VarFMTBcd()));
}

}  // namespace travo

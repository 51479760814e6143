#include "platform/Variant.h"

#include <array>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <ostream>

#include "platform/Format.h"
#include "platform/SysUtils.h"
#include "platform/TextUtils.h"
#include "platform/Unicode.h"

namespace travo {

namespace {

__extension__ typedef __int128 Int128;  // exact range checks of 64-bit values

constexpr int kMaxRefDepth = 16;
constexpr int64_t kMaxCurrencyUnits = INT64_MAX / Currency::Scale;  // 922337203685477

// Custom type registry: slot i holds the type of code varFirstCustom + i. Codes are never reused
// so that a stale code cannot name a later type.
constexpr size_t kCustomSlots = varLastCustom - varFirstCustom + 1;
std::array<std::atomic<const TCustomVariantType*>, kCustomSlots> gCustomTypes{};
std::mutex gCustomTypesLock;
size_t gNextCustomSlot = 0;

bool IsCustomCode(TVarType type) noexcept {
  return type >= varFirstCustom && type <= varLastCustom;
}

bool IsSignedIntType(TVarType t) noexcept {
  return t == varSmallint || t == varInteger || t == varShortInt || t == varInt64;
}
bool IsUnsignedIntType(TVarType t) noexcept {
  return t == varByte || t == varWord || t == varLongWord || t == varUInt64;
}
bool IsIntType(TVarType t) noexcept { return IsSignedIntType(t) || IsUnsignedIntType(t); }
bool IsStrType(TVarType t) noexcept {
  return t == varString || t == varOleStr || t == varUString;
}
bool Is64BitType(TVarType t) noexcept { return t == varInt64 || t == varUInt64; }

// "True" / "False" in any letter case.
bool TryTextToBool(std::string_view text, bool& value) {
  text = TrimBlanks(text);
  if (SameTextAscii(text, "true")) {
    value = true;
    return true;
  }
  if (SameTextAscii(text, "false")) {
    value = false;
    return true;
  }
  return false;
}

// Rounds half to even; NaN, infinities and values outside the 64-bit ranges raise
// "Variant overflow".
Int128 RoundToInteger(double x) {
  if (!std::isfinite(x)) VarOverflowError();
  double r = std::floor(x);
  const double diff = x - r;
  if (diff > 0.5 || (diff == 0.5 && std::fmod(r, 2.0) != 0.0)) r += 1.0;
  if (r < -9223372036854775808.0 || r >= 18446744073709551616.0) VarOverflowError();
  return static_cast<Int128>(r);
}

// Currency to whole units, rounded half to even.
int64_t CurrencyToUnits(int64_t raw) {
  int64_t q = raw / Currency::Scale;
  const int64_t rem = raw % Currency::Scale;
  if (rem > 5000 || (rem == 5000 && (q & 1) != 0)) ++q;
  if (rem < -5000 || (rem == -5000 && (q & 1) != 0)) --q;
  return q;
}

// The text of a string Variant (UTF-8).
std::string TextOf(const Variant& v) {
  if (v.VType() == varString) return v.StrRef();
  return UTF16ToUTF8(v.UStrRef());
}

// Follows varByRef|varVariant and loads by-reference scalars; other Variants are returned as they
// are (a by-reference object pointer stays by-reference and fails every conversion).
const Variant& Resolve(const Variant& v, Variant& holder) {
  const Variant& d = v.Deref();
  if (!d.IsByRef()) return d;
  const TVarType base = d.VType() & static_cast<TVarType>(~varByRef);
  void* p = d.RefPointer();
  if (p == nullptr) return d;
  if ((base & varArray) != 0) {
    // The referenced Variant holds the array itself.
    return static_cast<const Variant*>(p)->Deref();
  }
  switch (base) {
    case varSmallint: holder = Variant(*static_cast<const int16_t*>(p)); break;
    case varInteger: holder = Variant(*static_cast<const int32_t*>(p)); break;
    case varSingle: holder = Variant(*static_cast<const float*>(p)); break;
    case varDouble: holder = Variant(*static_cast<const double*>(p)); break;
    case varCurrency: holder = Variant(*static_cast<const Currency*>(p)); break;
    case varDate: holder = Variant::FromDate(*static_cast<const double*>(p)); break;
    case varOleStr: holder = Variant::FromOleStr(*static_cast<const std::u16string*>(p)); break;
    case varUString: holder = Variant::FromUString(*static_cast<const std::u16string*>(p)); break;
    case varString: holder = Variant(*static_cast<const std::string*>(p)); break;
    case varBoolean: holder = Variant(*static_cast<const bool*>(p)); break;
    case varShortInt: holder = Variant(*static_cast<const int8_t*>(p)); break;
    case varByte: holder = Variant(*static_cast<const uint8_t*>(p)); break;
    case varWord: holder = Variant(*static_cast<const uint16_t*>(p)); break;
    case varLongWord: holder = Variant(*static_cast<const uint32_t*>(p)); break;
    case varInt64: holder = Variant(*static_cast<const int64_t*>(p)); break;
    case varUInt64: holder = Variant(*static_cast<const uint64_t*>(p)); break;
    default: return d;
  }
  return holder;
}

// A custom source converted by its type to a standard target type.
Variant CustomCastTo(const Variant& s, TVarType target) {
  const TCustomVariantType* type = FindCustomVariantType(s.VType());
  if (type == nullptr) VarCastError(s.VType(), target);
  Variant result;
  type->CastTo(result, s, target);
  if (result.IsCustom()) VarCastError(s.VType(), target);
  return result;
}

// The integer value of v for an integer target (range checked by the caller).
Int128 IntegerOf(const Variant& v, TVarType target) {
  Variant holder;
  const Variant& s = Resolve(v, holder);
  const TVarType t = s.VType();
  if (IsSignedIntType(t)) return s.RawInt64();
  if (IsUnsignedIntType(t)) return s.RawUInt64();
  switch (t) {
    case varEmpty: return 0;
    case varBoolean: return s.RawBoolean() ? -1 : 0;
    case varSingle: return RoundToInteger(s.RawSingle());
    case varDouble:
    case varDate: return RoundToInteger(s.RawDouble());
    case varCurrency: return CurrencyToUnits(s.RawInt64());
    case varString:
    case varOleStr:
    case varUString: {
      const std::string text = TextOf(s);
      int64_t i = 0;
      if (TryStrToInt64(text, i)) return i;
      uint64_t u = 0;
      if (TryStrToUInt64(text, u)) return u;
      double d = 0;
      if (TryStrToFloat(text, d)) return RoundToInteger(d);
      bool b = false;
      if (TryTextToBool(text, b)) return b ? -1 : 0;
      VarCastError(t, target);
    }
    default:
      if (s.IsCustom()) return IntegerOf(CustomCastTo(s, target), target);
      VarCastError(t, target);
  }
}

int64_t CheckedInteger(const Variant& v, TVarType target, Int128 lo, Int128 hi) {
  const Int128 x = IntegerOf(v, target);
  if (x < lo || x > hi) VarOverflowError();
  return static_cast<int64_t>(x);
}

double DoubleOf(const Variant& v, TVarType target) {
  Variant holder;
  const Variant& s = Resolve(v, holder);
  const TVarType t = s.VType();
  if (IsSignedIntType(t)) return static_cast<double>(s.RawInt64());
  if (IsUnsignedIntType(t)) return static_cast<double>(s.RawUInt64());
  switch (t) {
    case varEmpty: return 0;
    case varBoolean: return s.RawBoolean() ? -1.0 : 0.0;
    case varSingle: return s.RawSingle();
    case varDouble:
    case varDate: return s.RawDouble();
    case varCurrency: return CurrToDouble(Currency::FromRaw(s.RawInt64()));
    case varString:
    case varOleStr:
    case varUString: {
      const std::string text = TextOf(s);
      double d = 0;
      if (target == varDate) {
        TDateTime dt = 0;
        if (TryStrToDateTime(text, dt)) return dt;
        if (TryStrToFloat(text, d)) return d;
        VarCastError(t, target);
      }
      if (TryStrToFloat(text, d)) return d;
      int64_t i = 0;
      if (TryStrToInt64(text, i)) return static_cast<double>(i);  // "$FF"
      bool b = false;
      if (TryTextToBool(text, b)) return b ? -1.0 : 0.0;
      VarCastError(t, target);
    }
    default:
      if (s.IsCustom()) return DoubleOf(CustomCastTo(s, target), target);
      VarCastError(t, target);
  }
}

int64_t CurrencyRawOf(const Variant& v) {
  Variant holder;
  const Variant& s = Resolve(v, holder);
  const TVarType t = s.VType();
  if (IsIntType(t) || t == varBoolean || t == varEmpty) {
    const Int128 x = IntegerOf(s, varCurrency);
    if (x < -static_cast<Int128>(kMaxCurrencyUnits) || x > kMaxCurrencyUnits) VarOverflowError();
    return static_cast<int64_t>(x) * Currency::Scale;
  }
  switch (t) {
    case varCurrency: return s.RawInt64();
    case varSingle:
    case varDouble:
    case varDate: {
      Currency c;
      if (!TryDoubleToCurr(t == varSingle ? s.RawSingle() : s.RawDouble(), c)) VarOverflowError();
      return c.Value;
    }
    case varString:
    case varOleStr:
    case varUString: {
      const std::string text = TextOf(s);
      Currency c;
      if (TryStrToCurr(text, c)) return c.Value;
      double d = 0;
      if (TryStrToFloat(text, d)) {
        if (!TryDoubleToCurr(d, c)) VarOverflowError();
        return c.Value;
      }
      bool b = false;
      if (TryTextToBool(text, b)) return b ? -Currency::Scale : 0;
      VarCastError(t, varCurrency);
    }
    default:
      if (s.IsCustom()) return CurrencyRawOf(CustomCastTo(s, varCurrency));
      VarCastError(t, varCurrency);
  }
}

bool BooleanOf(const Variant& v) {
  Variant holder;
  const Variant& s = Resolve(v, holder);
  const TVarType t = s.VType();
  if (IsSignedIntType(t) || t == varCurrency) return s.RawInt64() != 0;
  if (IsUnsignedIntType(t)) return s.RawUInt64() != 0;
  switch (t) {
    case varEmpty: return false;
    case varBoolean: return s.RawBoolean();
    case varSingle: return s.RawSingle() != 0;
    case varDouble:
    case varDate: return s.RawDouble() != 0;
    case varString:
    case varOleStr:
    case varUString: {
      const std::string text = TextOf(s);
      bool b = false;
      if (TryTextToBool(text, b)) return b;
      double d = 0;
      if (TryStrToFloat(text, d)) return d != 0;
      int64_t i = 0;
      if (TryStrToInt64(text, i)) return i != 0;
      VarCastError(t, varBoolean);
    }
    default:
      if (s.IsCustom()) return BooleanOf(CustomCastTo(s, varBoolean));
      VarCastError(t, varBoolean);
  }
}

std::string StringOf(const Variant& v, TVarType target) {
  Variant holder;
  const Variant& s = Resolve(v, holder);
  const TVarType t = s.VType();
  if (IsSignedIntType(t)) return IntToStr(s.RawInt64());
  if (IsUnsignedIntType(t)) return UIntToStr(s.RawUInt64());
  switch (t) {
    case varEmpty: return std::string();
    case varBoolean: return s.RawBoolean() ? "True" : "False";
    // A Single has 7 significant digits: 0.1f reads "0.1", not its double expansion.
    case varSingle: return FloatToStrF(s.RawSingle(), ffGeneral, 7, 0);
    case varDouble: return FloatToStr(s.RawDouble());
    case varDate: return DateTimeToStr(s.RawDouble());
    case varCurrency: return CurrToStr(Currency::FromRaw(s.RawInt64()));
    case varString: return s.StrRef();
    case varOleStr:
    case varUString: return UTF16ToUTF8(s.UStrRef());
    default:
      if (s.IsCustom()) return StringOf(CustomCastTo(s, target), target);
      VarCastError(t, target);
  }
}

std::u16string UStringOf(const Variant& v, TVarType target) {
  Variant holder;
  const Variant& s = Resolve(v, holder);
  if (s.VType() == varOleStr || s.VType() == varUString) return s.UStrRef();
  return UTF8ToUTF16(StringOf(s, target));
}

// Ordering ------------------------------------------------------------------------------------

enum Order : uint8_t { ordLess, ordEqual, ordGreater, ordUnordered };

template <class T>
Order OrderOf(T a, T b) {
  if (a < b) return ordLess;
  if (b < a) return ordGreater;
  if (a == b) return ordEqual;
  return ordUnordered;  // NaN
}

Order FromCompareResult(TVarCompareResult r) {
  switch (r) {
    case crLessThan: return ordLess;
    case crEqual: return ordEqual;
    default: return ordGreater;
  }
}

// The classes that decide how two values compare and compute.
enum ValueClass : uint8_t { vcEmpty, vcBool, vcInt, vcCurrency, vcFloat, vcDate, vcStr, vcOther };

ValueClass ClassOf(const Variant& s) {
  const TVarType t = s.VType();
  if (IsIntType(t)) return vcInt;
  switch (t) {
    case varEmpty: return vcEmpty;
    case varBoolean: return vcBool;
    case varCurrency: return vcCurrency;
    case varSingle:
    case varDouble: return vcFloat;
    case varDate: return vcDate;
    case varString:
    case varOleStr:
    case varUString: return vcStr;
    default: return vcOther;
  }
}

// A text operand read as a number for arithmetic or comparison with a number: an integer text
// as Int64, anything else as Double (raising the conversion error when it is no number).
Variant NumberFromText(const Variant& s) {
  int64_t i = 0;
  const std::string text = TextOf(s);
  if (TryStrToInt64(text, i)) return Variant(i);
  double d = 0;
  if (TryStrToFloat(text, d)) return Variant(d);
  bool b = false;
  if (TryTextToBool(text, b)) return Variant(b);
  VarCastError(s.VType(), varDouble);
}

long double LongDoubleOf(const Variant& s) {
  const TVarType t = s.VType();
  if (IsSignedIntType(t)) return static_cast<long double>(s.RawInt64());
  if (IsUnsignedIntType(t)) return static_cast<long double>(s.RawUInt64());
  switch (t) {
    case varBoolean: return s.RawBoolean() ? -1.0L : 0.0L;
    case varCurrency: return static_cast<long double>(s.RawInt64()) / Currency::Scale;
    case varSingle: return s.RawSingle();
    default: return s.RawDouble();
  }
}

Order CompareNonNull(const Variant& a0, const Variant& b0);

Order CompareCustom(const Variant& a, const Variant& b) {
  const bool leftCustom = a.IsCustom();
  const TCustomVariantType* type = FindCustomVariantType(leftCustom ? a.VType() : b.VType());
  if (type == nullptr) VarInvalidOp();
  const TVarType code = type->VarType();
  if (leftCustom) {
    if (b.VType() == code) return FromCompareResult(type->Compare(a, b));
    return FromCompareResult(type->Compare(a, VarAsType(b, code)));
  }
  return FromCompareResult(type->Compare(VarAsType(a, code), b));
}

Order CompareNonNull(const Variant& a0, const Variant& b0) {
  Variant ha, hb;
  const Variant& a = Resolve(a0, ha);
  const Variant& b = Resolve(b0, hb);
  if (a.IsCustom() || b.IsCustom()) return CompareCustom(a, b);
  ValueClass ca = ClassOf(a), cb = ClassOf(b);
  if (ca == vcOther || cb == vcOther) VarInvalidOp();
  if (ca == vcEmpty && cb == vcEmpty) return ordEqual;
  if (ca == vcStr && cb == vcStr) {
    if (a.VType() == varString && b.VType() == varString) {
      const int c = a.StrRef().compare(b.StrRef());
      return c < 0 ? ordLess : (c > 0 ? ordGreater : ordEqual);
    }
    const int c = TextOf(a).compare(TextOf(b));
    return c < 0 ? ordLess : (c > 0 ? ordGreater : ordEqual);
  }
  // Empty acts as the zero of the other side's class.
  if (ca == vcEmpty) {
    if (cb == vcStr) return TextOf(b).empty() ? ordEqual : ordLess;
    return CompareNonNull(Variant(int32_t{0}), b);
  }
  if (cb == vcEmpty) {
    if (ca == vcStr) return TextOf(a).empty() ? ordEqual : ordGreater;
    return CompareNonNull(a, Variant(int32_t{0}));
  }
  // A text against another class is converted to that class.
  if (ca == vcStr || cb == vcStr) {
    const Variant& other = ca == vcStr ? b : a;
    const Variant& text = ca == vcStr ? a : b;
    Variant converted;
    switch (ClassOf(other)) {
      case vcBool: converted = Variant(BooleanOf(text)); break;
      case vcDate: converted = Variant::FromDate(DoubleOf(text, varDate)); break;
      default: converted = NumberFromText(text); break;
    }
    return ca == vcStr ? CompareNonNull(converted, b) : CompareNonNull(a, converted);
  }
  if (ca == vcBool && cb == vcBool) {
    // False before True.
    return OrderOf(static_cast<int>(a.RawBoolean()), static_cast<int>(b.RawBoolean()));
  }
  const bool aIntLike = ca == vcInt || ca == vcBool;
  const bool bIntLike = cb == vcInt || cb == vcBool;
  if (aIntLike && bIntLike) return OrderOf(IntegerOf(a, varInt64), IntegerOf(b, varInt64));
  if ((aIntLike || ca == vcCurrency) && (bIntLike || cb == vcCurrency)) {
    const Int128 x = ca == vcCurrency ? Int128{a.RawInt64()} : IntegerOf(a, varInt64) * Currency::Scale;
    const Int128 y = cb == vcCurrency ? Int128{b.RawInt64()} : IntegerOf(b, varInt64) * Currency::Scale;
    return OrderOf(x, y);
  }
  // Floats, dates and mixtures: long double holds every 64-bit integer exactly.
  return OrderOf(LongDoubleOf(a), LongDoubleOf(b));
}

// Null equals Null and orders before every other value.
Order CompareWithNull(const Variant& a0, const Variant& b0) {
  const bool an = VarIsNull(a0), bn = VarIsNull(b0);
  if (an || bn) return an && bn ? ordEqual : (an ? ordLess : ordGreater);
  return CompareNonNull(a0, b0);
}

// Arithmetic ------------------------------------------------------------------------------------

Variant IntegerResult(Int128 x, TVarType ta, TVarType tb) {
  const bool wide = Is64BitType(ta) || Is64BitType(tb);
  if (!wide && x >= INT32_MIN && x <= INT32_MAX) return Variant(static_cast<int32_t>(x));
  if (x >= INT64_MIN && x <= INT64_MAX) return Variant(static_cast<int64_t>(x));
  if ((ta == varUInt64 || tb == varUInt64) && x >= 0 && x <= static_cast<Int128>(UINT64_MAX))
    return Variant(static_cast<uint64_t>(x));
  VarOverflowError();
}

Variant CurrencyResult(Int128 raw) {
  if (raw < INT64_MIN || raw > INT64_MAX) VarOverflowError();
  return Variant(Currency::FromRaw(static_cast<int64_t>(raw)));
}

// Half-to-even division of a 128-bit value by a positive divisor.
Int128 DivRoundEven(Int128 x, Int128 d) {
  Int128 q = x / d;
  const Int128 r = x % d;
  const Int128 twice = (r < 0 ? -r : r) * 2;
  if (twice > d || (twice == d && (q & 1) != 0)) q += (x < 0) ? -1 : 1;
  return q;
}

int64_t Int64ForDivision(const Variant& s) {
  const Int128 x = IntegerOf(s, varInt64);
  if (x < INT64_MIN || x > INT64_MAX) VarOverflowError();
  return static_cast<int64_t>(x);
}

Variant StandardBinary(const Variant& a0, const Variant& b0, TVarOp op);

Variant CustomBinary(const Variant& a, const Variant& b, TVarOp op) {
  TVarType required = 0;
  if (a.IsCustom()) {
    const TCustomVariantType* type = FindCustomVariantType(a.VType());
    if (type == nullptr || !type->RightPromotion(b, op, required)) VarInvalidOp();
    if (required == type->VarType()) {
      Variant left = a;
      type->BinaryOp(left, b.VType() == required ? b : VarAsType(b, required), op);
      return left;
    }
  } else {
    const TCustomVariantType* type = FindCustomVariantType(b.VType());
    if (type == nullptr || !type->LeftPromotion(a, op, required)) VarInvalidOp();
    if (required == type->VarType()) {
      Variant left = VarAsType(a, required);
      type->BinaryOp(left, b, op);
      return left;
    }
  }
  return StandardBinary(VarAsType(a, required), VarAsType(b, required), op);
}

Variant StandardBinary(const Variant& a0, const Variant& b0, TVarOp op) {
  Variant ha, hb;
  const Variant& a = Resolve(a0, ha);
  const Variant& b = Resolve(b0, hb);
  if (a.IsNull() || b.IsNull()) return Variant::Null();
  if (a.IsCustom() || b.IsCustom()) return CustomBinary(a, b, op);
  ValueClass ca = ClassOf(a), cb = ClassOf(b);
  if (ca == vcOther || cb == vcOther) VarInvalidOp();

  if (op == opAdd && (ca == vcStr || cb == vcStr) && (ca == vcStr || ca == vcEmpty) &&
      (cb == vcStr || cb == vcEmpty)) {
    if (a.VType() != varOleStr && a.VType() != varUString && b.VType() != varOleStr &&
        b.VType() != varUString)
      return Variant(StringOf(a, varString) + StringOf(b, varString));
    const TVarType wide =
        (a.VType() == varOleStr || a.VType() == varUString) ? a.VType() : b.VType();
    std::u16string text = UStringOf(a, wide) + UStringOf(b, wide);
    return wide == varOleStr ? Variant::FromOleStr(std::move(text))
                             : Variant::FromUString(std::move(text));
  }
  if (ca == vcStr) return StandardBinary(NumberFromText(a), b, op);
  if (cb == vcStr) return StandardBinary(a, NumberFromText(b), op);
  if (ca == vcEmpty) return StandardBinary(Variant(int32_t{0}), b, op);
  if (cb == vcEmpty) return StandardBinary(a, Variant(int32_t{0}), op);

  switch (op) {
    case opDivide: return Variant(DoubleOf(a, varDouble) / DoubleOf(b, varDouble));
    case opIntDivide:
    case opModulus: {
      const int64_t x = Int64ForDivision(a), y = Int64ForDivision(b);
      if (y == 0) throw EZeroDivide(SDivByZero);
      const Int128 r = op == opIntDivide ? Int128{x} / y : Int128{x} % y;
      return IntegerResult(r, a.VType(), b.VType());
    }
    case opAdd:
    case opSubtract:
    case opMultiply: break;
    default: VarInvalidOp();
  }

  if (ca == vcDate || cb == vcDate) {
    const double x = DoubleOf(a, varDouble), y = DoubleOf(b, varDouble);
    if (op == opMultiply) return Variant(x * y);
    if (op == opAdd) return (ca == vcDate && cb == vcDate) ? Variant(x + y) : Variant::FromDate(x + y);
    // Date - Date is a number of days; Date - number a date.
    return ca == vcDate && cb != vcDate ? Variant::FromDate(x - y) : Variant(x - y);
  }
  if (ca == vcFloat || cb == vcFloat) {
    const double x = DoubleOf(a, varDouble), y = DoubleOf(b, varDouble);
    return Variant(op == opAdd ? x + y : op == opSubtract ? x - y : x * y);
  }
  if (ca == vcCurrency || cb == vcCurrency) {
    const Int128 x = ca == vcCurrency ? Int128{a.RawInt64()} : IntegerOf(a, varInt64) * Currency::Scale;
    const Int128 y = cb == vcCurrency ? Int128{b.RawInt64()} : IntegerOf(b, varInt64) * Currency::Scale;
    if (op == opAdd) return CurrencyResult(x + y);
    if (op == opSubtract) return CurrencyResult(x - y);
    // Currency x integer is exact; Currency x Currency rounds the fifth to eighth places. Each
    // product of a 64-bit raw amount and a 64-bit value fits 128 bits.
    if (ca != vcCurrency) return CurrencyResult(IntegerOf(a, varInt64) * b.RawInt64());
    if (cb != vcCurrency) return CurrencyResult(a.RawInt64() * IntegerOf(b, varInt64));
    return CurrencyResult(DivRoundEven(Int128{a.RawInt64()} * b.RawInt64(), Currency::Scale));
  }
  const Int128 x = IntegerOf(a, varInt64), y = IntegerOf(b, varInt64);
  const Int128 r = op == opAdd ? x + y : op == opSubtract ? x - y : x * y;
  return IntegerResult(r, a.VType(), b.VType());
}

// Three-valued Boolean logic and bitwise integer operations.
Variant LogicalOp(const Variant& a0, const Variant& b0, bool isAnd) {
  Variant ha, hb;
  const Variant& a = Resolve(a0, ha);
  const Variant& b = Resolve(b0, hb);
  auto asLogical = [](const Variant& s) -> Variant {
    if (ClassOf(s) == vcStr) {
      bool flag = false;
      if (TryTextToBool(TextOf(s), flag)) return Variant(flag);
      return NumberFromText(s);
    }
    return s;
  };
  const Variant x = a.IsNull() ? Variant::Null() : asLogical(a);
  const Variant y = b.IsNull() ? Variant::Null() : asLogical(b);
  const bool xNull = x.IsNull(), yNull = y.IsNull();
  if (xNull || yNull) {
    const Variant& other = xNull ? y : x;
    if (!other.IsNull() && other.VType() == varBoolean && other.RawBoolean() != isAnd)
      return Variant(!isAnd);  // False and Null = False; True or Null = True
    return Variant::Null();
  }
  if (x.IsCustom() || y.IsCustom()) return CustomBinary(x, y, isAnd ? opAnd : opOr);
  if (x.VType() == varBoolean && y.VType() == varBoolean)
    return Variant(isAnd ? (x.RawBoolean() && y.RawBoolean()) : (x.RawBoolean() || y.RawBoolean()));
  if (ClassOf(x) == vcOther || ClassOf(y) == vcOther) VarInvalidOp();
  // The operands lie in -2^63 .. 2^64-1: 128-bit two's complement keeps every UInt64 bit.
  const Int128 i = IntegerOf(x, varInt64), j = IntegerOf(y, varInt64);
  return IntegerResult(isAnd ? (i & j) : (i | j), x.VType(), y.VType());
}

Variant ZeroOf(TVarType type) {
  switch (type) {
    case varSmallint: return Variant(int16_t{0});
    case varInteger: return Variant(int32_t{0});
    case varSingle: return Variant(0.0f);
    case varDouble: return Variant(0.0);
    case varCurrency: return Variant(Currency{});
    case varDate: return Variant::FromDate(0);
    case varOleStr: return Variant::FromOleStr(std::u16string());
    case varUString: return Variant::FromUString(std::u16string());
    case varString: return Variant(std::string());
    case varBoolean: return Variant(false);
    case varShortInt: return Variant(int8_t{0});
    case varByte: return Variant(uint8_t{0});
    case varWord: return Variant(uint16_t{0});
    case varLongWord: return Variant(uint32_t{0});
    case varInt64: return Variant(int64_t{0});
    case varUInt64: return Variant(uint64_t{0});
    case varError: return Variant::FromError(0);
    case varDispatch:
    case varUnknown: return Variant::FromInterface(nullptr, type);
    default: return Variant();
  }
}

bool IsValidElemType(TVarType type) {
  switch (type) {
    case varSmallint: case varInteger: case varSingle: case varDouble: case varCurrency:
    case varDate: case varOleStr: case varDispatch: case varError: case varBoolean:
    case varVariant: case varUnknown: case varShortInt: case varByte: case varWord:
    case varLongWord: case varInt64: case varUInt64: case varString: case varUString:
      return true;
    default:
      return false;
  }
}

const TVarArray& ArrayOrRaise(const Variant& v) {
  const TVarArray* arr = v.Array();
  if (arr == nullptr) VarInvalidArgError();
  return *arr;
}

}  // namespace

// Errors --------------------------------------------------------------------------------------

void VarCastError(TVarType from, TVarType to) {
  throw EVariantTypeCastError(
      Format(SVarTypeCouldNotConvert, {VarTypeAsText(from), VarTypeAsText(to)}), VAR_TYPEMISMATCH);
}
void VarCastError() { throw EVariantTypeCastError(SInvalidVarCast, VAR_TYPEMISMATCH); }
void VarInvalidCast() { throw EVariantTypeCastError(SInvalidVarTypeCast, VAR_TYPEMISMATCH); }
void VarOverflowError() { throw EVariantOverflowError(SVarOverflow, VAR_OVERFLOW); }
void VarInvalidOp() { throw EVariantInvalidOpError(SInvalidVarOp); }
void VarInvalidArgError() { throw EVariantInvalidArgError(SVarInvalidArg, VAR_INVALIDARG); }
void VarBoundsError() { throw EVariantBadIndexError(SVarArrayBounds, VAR_BADINDEX); }

std::string VarTypeAsText(TVarType type) {
  static constexpr std::array<const char*, 22> kNames = {
      "Empty",   "Null",     "Smallint", "Integer", "Single",  "Double", "Currency", "Date",
      "OleStr",  "Dispatch", "Error",    "Boolean", "Variant", "Unknown", "Decimal", "$000F",
      "ShortInt", "Byte",    "Word",     "LongWord", "Int64",  "UInt64"};
  const TVarType base = type & varTypeMask;
  std::string text;
  if (base < kNames.size()) {
    text = kNames[base];
  } else if (base == varString) {
    text = "String";
  } else if (base == varUString) {
    text = "UnicodeString";
  } else if (const TCustomVariantType* custom = FindCustomVariantType(base)) {
    text = custom->Name();
  } else {
    text = Format("$%.4X", {static_cast<unsigned>(base)});
  }
  if ((type & varArray) != 0) text = "Array " + text;
  if ((type & varByRef) != 0) text = "ByRef " + text;
  return text;
}

// Variant -------------------------------------------------------------------------------------

Variant::Variant(const Variant& other) { CopyFrom(other); }
Variant::Variant(Variant&& other) noexcept { MoveFrom(other); }

Variant& Variant::operator=(const Variant& other) {
  if (this != &other) {
    Variant copy(other);
    Release();
    MoveFrom(copy);
  }
  return *this;
}

Variant& Variant::operator=(Variant&& other) noexcept {
  if (this != &other) {
    Release();
    MoveFrom(other);
  }
  return *this;
}

Variant::~Variant() { Release(); }

void Variant::CopyFrom(const Variant& other) {
  if (other.IsCustom()) {
    if (const TCustomVariantType* type = FindCustomVariantType(other.FType)) {
      type->Copy(*this, other, false);
      return;
    }
  }
  FType = other.FType;
  FData = other.FData;
  FHeap = other.FHeap;
}

void Variant::MoveFrom(Variant& other) noexcept {
  FType = other.FType;
  FData = other.FData;
  FHeap = std::move(other.FHeap);
  other.FType = varEmpty;
  other.FData.i = 0;
}

void Variant::Release() noexcept {
  if (IsCustom()) {
    if (const TCustomVariantType* type = FindCustomVariantType(FType)) type->Clear(*this);
  }
  FHeap.reset();
  FType = varEmpty;
  FData.i = 0;
}

void Variant::Clear() noexcept { Release(); }

void Variant::SetRaw(TVarType type, std::shared_ptr<void> heap) noexcept {
  FType = type;
  FData.i = 0;
  FHeap = std::move(heap);
}

bool Variant::IsCustom() const noexcept { return IsCustomCode(FType); }

Variant::Variant(bool value) noexcept : FType(varBoolean) { FData.b = value; }
Variant::Variant(int8_t value) noexcept : FType(varShortInt) { FData.i = value; }
Variant::Variant(uint8_t value) noexcept : FType(varByte) { FData.u = value; }
Variant::Variant(int16_t value) noexcept : FType(varSmallint) { FData.i = value; }
Variant::Variant(uint16_t value) noexcept : FType(varWord) { FData.u = value; }
Variant::Variant(int32_t value) noexcept : FType(varInteger) { FData.i = value; }
Variant::Variant(uint32_t value) noexcept : FType(varLongWord) { FData.u = value; }
Variant::Variant(long value) noexcept : FType(varInt64) { FData.i = value; }
Variant::Variant(unsigned long value) noexcept : FType(varUInt64) { FData.u = value; }
Variant::Variant(long long value) noexcept : FType(varInt64) { FData.i = value; }
Variant::Variant(unsigned long long value) noexcept : FType(varUInt64) { FData.u = value; }
Variant::Variant(float value) noexcept : FType(varSingle) { FData.f = value; }
Variant::Variant(double value) noexcept : FType(varDouble) { FData.d = value; }
Variant::Variant(Currency value) noexcept : FType(varCurrency) { FData.i = value.Value; }
Variant::Variant(const char* value) : Variant(std::string(value ? value : "")) {}
Variant::Variant(std::string value)
    : FType(varString), FHeap(std::make_shared<std::string>(std::move(value))) {}
Variant::Variant(std::string_view value) : Variant(std::string(value)) {}
Variant::Variant(const char16_t* value) : Variant(std::u16string(value ? value : u"")) {}
Variant::Variant(std::u16string value)
    : FType(varOleStr), FHeap(std::make_shared<std::u16string>(std::move(value))) {}

Variant Variant::Null() noexcept {
  Variant v;
  v.FType = varNull;
  return v;
}

Variant Variant::FromDate(TDateTime value) noexcept {
  Variant v(value);
  v.FType = varDate;
  return v;
}

Variant Variant::FromOleStr(std::u16string value) { return Variant(std::move(value)); }

Variant Variant::FromUString(std::u16string value) {
  Variant v(std::move(value));
  v.FType = varUString;
  return v;
}

Variant Variant::FromError(int32_t code) noexcept {
  Variant v;
  v.FType = varError;
  v.FData.i = code;
  return v;
}

Variant Variant::FromInterface(std::shared_ptr<IVarInterface> obj, TVarType type) {
  if (type != varUnknown && type != varDispatch) VarInvalidArgError();
  Variant v;
  v.FType = type;
  v.FHeap = std::move(obj);
  return v;
}

Variant Variant::FromRef(TVarType baseType, void* ptr) noexcept {
  Variant v;
  v.FType = static_cast<TVarType>(baseType | varByRef);
  v.FData.p = ptr;
  return v;
}

Variant Variant::FromCustom(const TCustomVariantType& type, std::shared_ptr<void> data) {
  Variant v;
  v.SetRaw(type.VarType(), std::move(data));
  return v;
}

const std::string& Variant::StrRef() const {
  if (FType != varString || !FHeap) VarInvalidCast();
  return *static_cast<const std::string*>(FHeap.get());
}

const std::u16string& Variant::UStrRef() const {
  if ((FType != varOleStr && FType != varUString) || !FHeap) VarInvalidCast();
  return *static_cast<const std::u16string*>(FHeap.get());
}

const Variant& Variant::Deref() const noexcept {
  const Variant* v = this;
  for (int depth = 0; depth < kMaxRefDepth; ++depth) {
    if (v->FType != (varByRef | varVariant) || v->FData.p == nullptr) break;
    v = static_cast<const Variant*>(v->FData.p);
  }
  return *v;
}

const TVarArray* Variant::Array() const noexcept {
  const Variant& d = Deref();
  if ((d.FType & varArray) == 0) return nullptr;
  if ((d.FType & varByRef) != 0) {
    const Variant* holder = static_cast<const Variant*>(d.FData.p);
    if (holder == nullptr || holder == this || holder->IsByRef()) return nullptr;
    return holder->Array();
  }
  return static_cast<const TVarArray*>(d.FHeap.get());
}

TVarArray* Variant::MutableArray() {
  Variant* d = this;
  for (int depth = 0; depth < kMaxRefDepth && d->FType == (varByRef | varVariant) && d->FData.p;
       ++depth)
    d = static_cast<Variant*>(d->FData.p);
  if ((d->FType & varArray) == 0) return nullptr;
  if ((d->FType & varByRef) != 0) {
    Variant* holder = static_cast<Variant*>(d->FData.p);
    if (holder == nullptr || holder == d || holder->IsByRef()) return nullptr;
    return holder->MutableArray();
  }
  if (!d->FHeap) return nullptr;
  if (d->FHeap.use_count() > 1) {
    // Copy on write: other Variants keep the elements they had.
    d->FHeap = std::make_shared<TVarArray>(*static_cast<const TVarArray*>(d->FHeap.get()));
  }
  return static_cast<TVarArray*>(d->FHeap.get());
}

std::shared_ptr<IVarInterface> Variant::Interface() const {
  const Variant& d = Deref();
  if (d.FType != varUnknown && d.FType != varDispatch) VarInvalidCast();
  return std::static_pointer_cast<IVarInterface>(d.FHeap);
}

bool Variant::AsBoolean() const { return BooleanOf(*this); }
int8_t Variant::AsShortInt() const {
  return static_cast<int8_t>(CheckedInteger(*this, varShortInt, INT8_MIN, INT8_MAX));
}
uint8_t Variant::AsByte() const {
  return static_cast<uint8_t>(CheckedInteger(*this, varByte, 0, UINT8_MAX));
}
int16_t Variant::AsSmallInt() const {
  return static_cast<int16_t>(CheckedInteger(*this, varSmallint, INT16_MIN, INT16_MAX));
}
uint16_t Variant::AsWord() const {
  return static_cast<uint16_t>(CheckedInteger(*this, varWord, 0, UINT16_MAX));
}
int32_t Variant::AsInteger() const {
  return static_cast<int32_t>(CheckedInteger(*this, varInteger, INT32_MIN, INT32_MAX));
}
uint32_t Variant::AsLongWord() const {
  return static_cast<uint32_t>(CheckedInteger(*this, varLongWord, 0, UINT32_MAX));
}
int64_t Variant::AsInt64() const { return CheckedInteger(*this, varInt64, INT64_MIN, INT64_MAX); }
uint64_t Variant::AsUInt64() const {
  const Int128 x = IntegerOf(*this, varUInt64);
  if (x < 0 || x > static_cast<Int128>(UINT64_MAX)) VarOverflowError();
  return static_cast<uint64_t>(x);
}
float Variant::AsSingle() const {
  const double d = DoubleOf(*this, varSingle);
  if (std::isfinite(d) && std::fabs(d) > FLT_MAX) VarOverflowError();
  return static_cast<float>(d);
}
double Variant::AsDouble() const { return DoubleOf(*this, varDouble); }
Currency Variant::AsCurrency() const { return Currency::FromRaw(CurrencyRawOf(*this)); }
TDateTime Variant::AsDateTime() const { return DoubleOf(*this, varDate); }
std::string Variant::AsString() const { return StringOf(*this, varString); }
std::u16string Variant::AsUString() const { return UStringOf(*this, varOleStr); }

// Free functions ----------------------------------------------------------------------------------

bool VarIsNull(const Variant& v) noexcept { return v.Deref().IsNull(); }
bool VarIsEmpty(const Variant& v) noexcept { return v.Deref().IsEmpty(); }

bool VarIsClear(const Variant& v) noexcept {
  const Variant& d = v.Deref();
  if (d.IsEmpty()) return true;
  if ((d.VType() == varUnknown || d.VType() == varDispatch) && !d.CustomData()) return true;
  if (d.IsCustom()) {
    const TCustomVariantType* type = FindCustomVariantType(d.VType());
    if (type == nullptr) return false;
    try {
      return type->IsClear(d);
    } catch (...) {
      return false;
    }
  }
  return false;
}

bool VarIsArray(const Variant& v) noexcept { return v.Array() != nullptr; }

bool VarIsStr(const Variant& v) noexcept {
  const TVarType t = v.Deref().VType() & static_cast<TVarType>(~varByRef);
  return IsStrType(t);
}

bool VarIsNumeric(const Variant& v) noexcept {
  const TVarType t = v.Deref().VType() & static_cast<TVarType>(~varByRef);
  return IsIntType(t) || t == varSingle || t == varDouble || t == varCurrency;
}

bool VarIsOrdinal(const Variant& v) noexcept {
  const TVarType t = v.Deref().VType() & static_cast<TVarType>(~varByRef);
  return IsIntType(t) || t == varBoolean;
}

bool VarIsFloat(const Variant& v) noexcept {
  const TVarType t = v.Deref().VType() & static_cast<TVarType>(~varByRef);
  return t == varSingle || t == varDouble || t == varCurrency;
}

bool VarIsType(const Variant& v, TVarType type) noexcept { return v.VType() == type; }

Variant VarAsType(const Variant& v, TVarType type) {
  if ((type & (varArray | varByRef)) != 0) {
    if (v.VType() == type) return v;
    VarCastError(v.VType(), type);
  }
  if (type == varVariant) return v.Deref();
  Variant holder;
  const Variant& s = Resolve(v, holder);
  if (s.VType() == type) return s;
  if (s.IsNull()) {
    if (type == varEmpty) return Variant();
    VarCastError(varNull, type);
  }
  switch (type) {
    case varEmpty: return Variant();
    case varNull: VarCastError(s.VType(), varNull);
    case varSmallint: return Variant(s.AsSmallInt());
    case varInteger: return Variant(s.AsInteger());
    case varSingle: return Variant(s.AsSingle());
    case varDouble: return Variant(s.AsDouble());
    case varCurrency: return Variant(s.AsCurrency());
    case varDate: return Variant::FromDate(s.AsDateTime());
    case varOleStr: return Variant::FromOleStr(s.AsUString());
    case varUString: return Variant::FromUString(UStringOf(s, varUString));
    case varString: return Variant(s.AsString());
    case varBoolean: return Variant(s.AsBoolean());
    case varShortInt: return Variant(s.AsShortInt());
    case varByte: return Variant(s.AsByte());
    case varWord: return Variant(s.AsWord());
    case varLongWord: return Variant(s.AsLongWord());
    case varInt64: return Variant(s.AsInt64());
    case varUInt64: return Variant(s.AsUInt64());
    default: break;
  }
  if (IsCustomCode(type)) {
    const TCustomVariantType* target = FindCustomVariantType(type);
    if (target == nullptr) VarCastError(s.VType(), type);
    Variant result;
    target->CastFrom(result, s);
    if (result.VType() != type) VarCastError(s.VType(), type);
    return result;
  }
  if (s.IsCustom()) return CustomCastTo(s, type);
  VarCastError(s.VType(), type);
}

std::string VarToStr(const Variant& v) { return VarIsNull(v) ? std::string() : v.AsString(); }

std::u16string VarToWideStr(const Variant& v) {
  return VarIsNull(v) ? std::u16string() : v.AsUString();
}

std::string VarToStrDef(const Variant& v, std::string_view def) {
  return VarIsNull(v) ? std::string(def) : v.AsString();
}

TDateTime VarToDateTime(const Variant& v) { return v.AsDateTime(); }
Variant VarFromDateTime(TDateTime value) noexcept { return Variant::FromDate(value); }

std::ostream& operator<<(std::ostream& out, const Variant& v) {
  out << VarTypeAsText(v.VType());
  if (v.IsEmpty() || v.IsNull()) return out;
  std::string text;
  try {
    text = v.AsString();
  } catch (const Exception&) {
    return out;  // no text form: the type name alone
  }
  return out << ' ' << text;
}

TVariantRelationship VarCompareValue(const Variant& a, const Variant& b) {
  const Variant& x = a.Deref();
  const Variant& y = b.Deref();
  if (x.IsEmpty()) return y.IsEmpty() ? vrEqual : vrNotEqual;
  if (x.IsNull()) return y.IsNull() ? vrEqual : vrNotEqual;
  if (y.IsEmpty() || y.IsNull()) return vrNotEqual;
  switch (CompareNonNull(x, y)) {
    case ordEqual: return vrEqual;
    case ordLess: return vrLessThan;
    case ordGreater: return vrGreaterThan;
    default: return vrNotEqual;
  }
}

bool VarSameValue(const Variant& a, const Variant& b) {
  const Variant& x = a.Deref();
  const Variant& y = b.Deref();
  if (x.IsEmpty()) return y.IsEmpty();
  if (x.IsNull()) return y.IsNull();
  if (y.IsEmpty() || y.IsNull()) return false;
  return CompareNonNull(x, y) == ordEqual;
}

bool operator==(const Variant& a, const Variant& b) { return CompareWithNull(a, b) == ordEqual; }
bool operator!=(const Variant& a, const Variant& b) { return CompareWithNull(a, b) != ordEqual; }
bool operator<(const Variant& a, const Variant& b) { return CompareWithNull(a, b) == ordLess; }
bool operator<=(const Variant& a, const Variant& b) {
  const Order o = CompareWithNull(a, b);
  return o == ordLess || o == ordEqual;
}
bool operator>(const Variant& a, const Variant& b) { return CompareWithNull(a, b) == ordGreater; }
bool operator>=(const Variant& a, const Variant& b) {
  const Order o = CompareWithNull(a, b);
  return o == ordGreater || o == ordEqual;
}

Variant operator+(const Variant& a, const Variant& b) { return StandardBinary(a, b, opAdd); }
Variant operator-(const Variant& a, const Variant& b) { return StandardBinary(a, b, opSubtract); }
Variant operator*(const Variant& a, const Variant& b) { return StandardBinary(a, b, opMultiply); }
Variant operator/(const Variant& a, const Variant& b) { return StandardBinary(a, b, opDivide); }
Variant VarIntDiv(const Variant& a, const Variant& b) { return StandardBinary(a, b, opIntDivide); }
Variant VarMod(const Variant& a, const Variant& b) { return StandardBinary(a, b, opModulus); }
Variant VarAnd(const Variant& a, const Variant& b) { return LogicalOp(a, b, true); }
Variant VarOr(const Variant& a, const Variant& b) { return LogicalOp(a, b, false); }

Variant operator-(const Variant& a) {
  Variant holder;
  const Variant& s = Resolve(a, holder);
  if (s.IsCustom()) {
    const TCustomVariantType* type = FindCustomVariantType(s.VType());
    if (type == nullptr) VarInvalidOp();
    Variant result = s;
    type->UnaryOp(result, opNegate);
    return result;
  }
  switch (ClassOf(s)) {
    case vcEmpty: return Variant(int32_t{0});
    case vcStr: return -NumberFromText(s);
    case vcFloat:
      return s.VType() == varSingle ? Variant(-s.RawSingle()) : Variant(-s.RawDouble());
    case vcDate: return Variant::FromDate(-s.RawDouble());
    case vcCurrency: return CurrencyResult(-Int128{s.RawInt64()});
    case vcBool:
    case vcInt: return IntegerResult(-IntegerOf(s, varInt64), s.VType(), s.VType());
    default:
      if (s.IsNull()) return Variant::Null();
      VarInvalidOp();
  }
}

Variant VarNot(const Variant& a) {
  Variant holder;
  const Variant& s = Resolve(a, holder);
  if (s.IsNull()) return Variant::Null();
  if (s.IsCustom()) {
    const TCustomVariantType* type = FindCustomVariantType(s.VType());
    if (type == nullptr) VarInvalidOp();
    Variant result = s;
    type->UnaryOp(result, opNot);
    return result;
  }
  switch (ClassOf(s)) {
    case vcBool: return Variant(!s.RawBoolean());
    case vcStr: {
      bool flag = false;
      if (TryTextToBool(TextOf(s), flag)) return Variant(!flag);
      return VarNot(NumberFromText(s));
    }
    case vcEmpty: return Variant(int32_t{-1});
    case vcOther: VarInvalidOp();
    default: {
      if (s.VType() == varUInt64) return Variant(~s.RawUInt64());  // above the Int64 range too
      const int64_t x = Int64ForDivision(s);
      switch (s.VType()) {
        case varInteger: return Variant(static_cast<int32_t>(~x));
        case varSmallint: return Variant(static_cast<int16_t>(~x));
        case varShortInt: return Variant(static_cast<int8_t>(~x));
        case varByte: return Variant(static_cast<uint8_t>(~x));
        case varWord: return Variant(static_cast<uint16_t>(~x));
        case varLongWord: return Variant(static_cast<uint32_t>(~x));
        default: return Variant(static_cast<int64_t>(~x));
      }
    }
  }
}

// Arrays --------------------------------------------------------------------------------------

TVarArray::TVarArray(TVarType elemType, std::vector<TVarArrayBound> bounds)
    : FElemType(elemType), FBounds(std::move(bounds)) {
  if (!IsValidElemType(elemType) || FBounds.empty()) throw EVariantArrayCreateError(SVarArrayCreate);
  size_t count = 1;
  for (const TVarArrayBound& b : FBounds) {
    if (b.ElementCount < 0) throw EVariantArrayCreateError(SVarArrayCreate);
    const size_t n = static_cast<size_t>(b.ElementCount);
    if (n != 0 && count > (std::numeric_limits<size_t>::max() / sizeof(Variant)) / n)
      throw EVariantArrayCreateError(SVarArrayCreate);
    count *= n;
  }
  FCount = count;
  FByteElems = elemType == varByte || elemType == varShortInt;
  if (FByteElems) {
    FBytes.assign(count, 0);
  } else {
    FItems.assign(count, ZeroOf(elemType));
  }
}

int32_t TVarArray::LowBound(int dim) const {
  if (dim < 1 || dim > DimCount()) VarBoundsError();
  return FBounds[static_cast<size_t>(dim - 1)].LowBound;
}

int32_t TVarArray::HighBound(int dim) const {
  if (dim < 1 || dim > DimCount()) VarBoundsError();
  const TVarArrayBound& b = FBounds[static_cast<size_t>(dim - 1)];
  return static_cast<int32_t>(int64_t{b.LowBound} + b.ElementCount - 1);
}

size_t TVarArray::IndexOf(std::span<const int32_t> indices) const {
  if (indices.size() != FBounds.size()) VarBoundsError();
  size_t linear = 0;
  size_t stride = 1;
  for (size_t d = 0; d < FBounds.size(); ++d) {
    const int64_t offset = int64_t{indices[d]} - FBounds[d].LowBound;
    if (offset < 0 || offset >= FBounds[d].ElementCount) VarBoundsError();
    linear += static_cast<size_t>(offset) * stride;
    stride *= static_cast<size_t>(FBounds[d].ElementCount);
  }
  return linear;
}

Variant TVarArray::Get(size_t linear) const {
  if (linear >= FCount) VarBoundsError();
  if (FByteElems) {
    return FElemType == varByte ? Variant(FBytes[linear])
                                : Variant(static_cast<int8_t>(FBytes[linear]));
  }
  return FItems[linear];
}

void TVarArray::Put(size_t linear, const Variant& value) {
  if (linear >= FCount) VarBoundsError();
  if (FByteElems) {
    FBytes[linear] = FElemType == varByte ? value.AsByte()
                                          : static_cast<uint8_t>(value.AsShortInt());
    return;
  }
  if (FElemType == varVariant) {
    // By-reference scalars are stored as their values, so that no element points elsewhere.
    Variant holder;
    FItems[linear] = Resolve(value, holder);
    return;
  }
  FItems[linear] = VarAsType(value, FElemType);
}

std::span<const uint8_t> TVarArray::Bytes() const noexcept {
  if (!FByteElems) return {};
  return std::span<const uint8_t>(FBytes.data(), FBytes.size());
}

std::span<uint8_t> TVarArray::MutableBytes() noexcept {
  if (!FByteElems) return {};
  return std::span<uint8_t>(FBytes.data(), FBytes.size());
}

void TVarArray::Redim(int32_t highBound) {
  TVarArrayBound& last = FBounds.back();
  const int64_t newCount = int64_t{highBound} - last.LowBound + 1;
  if (newCount < 0 || newCount > INT32_MAX) VarBoundsError();
  size_t others = 1;
  for (size_t d = 0; d + 1 < FBounds.size(); ++d) others *= static_cast<size_t>(FBounds[d].ElementCount);
  if (others != 0 && static_cast<size_t>(newCount) > (std::numeric_limits<size_t>::max() / sizeof(Variant)) / others)
    throw EVariantArrayCreateError(SVarArrayCreate);
  // The last dimension varies slowest, so its elements are a suffix of the storage.
  const size_t total = others * static_cast<size_t>(newCount);
  last.ElementCount = static_cast<int32_t>(newCount);
  FCount = total;
  if (FByteElems) {
    FBytes.resize(total, 0);
  } else {
    FItems.resize(total, ZeroOf(FElemType));
  }
}

Variant VarArrayCreate(std::span<const int32_t> bounds, TVarType elemType) {
  if (bounds.empty() || bounds.size() % 2 != 0) throw EVariantArrayCreateError(SVarArrayCreate);
  std::vector<TVarArrayBound> dims;
  dims.reserve(bounds.size() / 2);
  for (size_t i = 0; i < bounds.size(); i += 2) {
    const int64_t count = int64_t{bounds[i + 1]} - bounds[i] + 1;
    if (count < 0 || count > INT32_MAX) throw EVariantArrayCreateError(SVarArrayCreate);
    dims.push_back(TVarArrayBound{bounds[i], static_cast<int32_t>(count)});
  }
  Variant v;
  v.SetRaw(static_cast<TVarType>(varArray | elemType),
           std::make_shared<TVarArray>(elemType, std::move(dims)));
  return v;
}

Variant VarArrayCreate(std::initializer_list<int32_t> bounds, TVarType elemType) {
  return VarArrayCreate(std::span<const int32_t>(bounds.begin(), bounds.size()), elemType);
}

Variant VarArrayOf(std::span<const Variant> values) {
  if (values.size() > static_cast<size_t>(INT32_MAX)) throw EVariantArrayCreateError(SVarArrayCreate);
  Variant v = VarArrayCreate({0, static_cast<int32_t>(values.size()) - 1}, varVariant);
  TVarArray* arr = v.MutableArray();
  for (size_t i = 0; i < values.size(); ++i) arr->Put(i, values[i]);
  return v;
}

Variant VarArrayOf(std::initializer_list<Variant> values) {
  return VarArrayOf(std::span<const Variant>(values.begin(), values.size()));
}

Variant VarArrayFromBytes(std::span<const uint8_t> bytes) {
  if (bytes.size() > static_cast<size_t>(INT32_MAX)) throw EVariantArrayCreateError(SVarArrayCreate);
  Variant v = VarArrayCreate({0, static_cast<int32_t>(bytes.size()) - 1}, varByte);
  if (!bytes.empty()) std::memcpy(v.MutableArray()->MutableBytes().data(), bytes.data(), bytes.size());
  return v;
}

int VarArrayDimCount(const Variant& v) {
  const TVarArray* arr = v.Array();
  return arr == nullptr ? 0 : arr->DimCount();
}

int32_t VarArrayLowBound(const Variant& v, int dim) { return ArrayOrRaise(v).LowBound(dim); }
int32_t VarArrayHighBound(const Variant& v, int dim) { return ArrayOrRaise(v).HighBound(dim); }

Variant VarArrayGet(const Variant& v, std::span<const int32_t> indices) {
  const TVarArray& arr = ArrayOrRaise(v);
  return arr.Get(arr.IndexOf(indices));
}

Variant VarArrayGet(const Variant& v, std::initializer_list<int32_t> indices) {
  return VarArrayGet(v, std::span<const int32_t>(indices.begin(), indices.size()));
}

void VarArrayPut(Variant& v, const Variant& value, std::span<const int32_t> indices) {
  if (v.Array() == nullptr) VarInvalidArgError();
  // Index first so that a bad index leaves a shared array undetached.
  const size_t linear = v.Array()->IndexOf(indices);
  const Variant copy = value;  // value may be an element of v itself
  v.MutableArray()->Put(linear, copy);
}

void VarArrayPut(Variant& v, const Variant& value, std::initializer_list<int32_t> indices) {
  VarArrayPut(v, value, std::span<const int32_t>(indices.begin(), indices.size()));
}

void VarArrayRedim(Variant& v, int32_t highBound) {
  TVarArray* arr = v.MutableArray();
  if (arr == nullptr) VarInvalidArgError();
  arr->Redim(highBound);
}

std::span<const uint8_t> VarArrayBytes(const Variant& v) {
  const TVarArray& arr = ArrayOrRaise(v);
  if (arr.ElemType() != varByte) VarInvalidArgError();
  return arr.Bytes();
}

std::span<uint8_t> VarArrayMutableBytes(Variant& v) {
  const TVarArray* arr = v.Array();
  if (arr == nullptr || arr->ElemType() != varByte) VarInvalidArgError();
  return v.MutableArray()->MutableBytes();
}

TBytes VarArrayToBytes(const Variant& v) {
  const std::span<const uint8_t> bytes = VarArrayBytes(v);
  return TBytes(bytes.begin(), bytes.end());
}

// Custom variant types ---------------------------------------------------------------------------

TCustomVariantType::TCustomVariantType(std::string name) : FName(std::move(name)) {
  std::lock_guard<std::mutex> lock(gCustomTypesLock);
  if (gNextCustomSlot >= kCustomSlots) throw EVariantError("Too many custom variant types");
  const size_t slot = gNextCustomSlot++;
  FVarType = static_cast<TVarType>(varFirstCustom + slot);
  gCustomTypes[slot].store(this, std::memory_order_release);
}

TCustomVariantType::~TCustomVariantType() {
  std::lock_guard<std::mutex> lock(gCustomTypesLock);
  gCustomTypes[FVarType - varFirstCustom].store(nullptr, std::memory_order_release);
}

const TCustomVariantType* FindCustomVariantType(TVarType code) noexcept {
  if (!IsCustomCode(code)) return nullptr;
  return gCustomTypes[code - varFirstCustom].load(std::memory_order_acquire);
}

void TCustomVariantType::Clear(Variant& v) const noexcept { v.SetRaw(varEmpty, nullptr); }

void TCustomVariantType::Copy(Variant& dest, const Variant& source, bool /*indirect*/) const {
  dest.SetRaw(source.VType(), source.CustomData());
}

TVarCompareResult TCustomVariantType::Compare(const Variant&, const Variant&) const {
  VarInvalidOp();
}

bool TCustomVariantType::IsClear(const Variant&) const { return false; }

void TCustomVariantType::CastTo(Variant&, const Variant& source, TVarType varType) const {
  VarCastError(source.VType(), varType);
}

void TCustomVariantType::CastFrom(Variant&, const Variant& source) const {
  VarCastError(source.VType(), FVarType);
}

void TCustomVariantType::BinaryOp(Variant&, const Variant&, TVarOp) const { VarInvalidOp(); }

bool TCustomVariantType::RightPromotion(const Variant&, TVarOp, TVarType& requiredType) const {
  requiredType = FVarType;
  return true;
}

bool TCustomVariantType::LeftPromotion(const Variant&, TVarOp, TVarType& requiredType) const {
  requiredType = FVarType;
  return true;
}

void TCustomVariantType::UnaryOp(Variant&, TVarOp) const { VarInvalidOp(); }

}  // namespace travo

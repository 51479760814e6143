// The runtime's Variant: a tagged value with the OLE Automation type codes, the runtime's
// conversions between them, variant arrays, by-reference values, custom variant types and the
// comparison and arithmetic operators.
//
// Scalars live inline. Strings, arrays, interfaces and custom-type instance data live on the heap
// behind a shared pointer, so copies are cheap; arrays are copied on write (a put into an array
// that another Variant shares first detaches it), so a Variant keeps value semantics.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Exceptions.h"
#include "platform/Types.h"

namespace travo {

// Type codes ----------------------------------------------------------------------------------

using TVarType = uint16_t;

constexpr TVarType varEmpty = 0x0000;
constexpr TVarType varNull = 0x0001;
constexpr TVarType varSmallint = 0x0002;
constexpr TVarType varInteger = 0x0003;
constexpr TVarType varSingle = 0x0004;
constexpr TVarType varDouble = 0x0005;
constexpr TVarType varCurrency = 0x0006;
constexpr TVarType varDate = 0x0007;
constexpr TVarType varOleStr = 0x0008;  // UTF-16 text
constexpr TVarType varDispatch = 0x0009;
constexpr TVarType varError = 0x000A;
constexpr TVarType varBoolean = 0x000B;
constexpr TVarType varVariant = 0x000C;
constexpr TVarType varUnknown = 0x000D;
constexpr TVarType varDecimal = 0x000E;
constexpr TVarType varShortInt = 0x0010;
constexpr TVarType varByte = 0x0011;
constexpr TVarType varWord = 0x0012;
constexpr TVarType varLongWord = 0x0013;
constexpr TVarType varInt64 = 0x0014;
constexpr TVarType varUInt64 = 0x0015;
constexpr TVarType varString = 0x0100;   // 8-bit text (UTF-8 here)
constexpr TVarType varUString = 0x0102;  // UTF-16 text (the runtime's Unicode string)
constexpr TVarType varTypeMask = 0x0FFF;
constexpr TVarType varArray = 0x2000;
constexpr TVarType varByRef = 0x4000;
constexpr TVarType varFirstCustom = 0x010F;  // the first code handed to a custom type
constexpr TVarType varLastCustom = 0x0FFF;

// VarCompareValue's result.
enum TVariantRelationship : uint8_t { vrEqual, vrLessThan, vrGreaterThan, vrNotEqual };
// A custom type's Compare result (the runtime's numbering: less 0, equal 1, greater 2).
enum TVarCompareResult : uint8_t { crLessThan, crEqual, crGreaterThan };
// The binary operators a custom type may implement.
enum TVarOp : uint8_t {
  opAdd, opSubtract, opMultiply, opDivide, opIntDivide, opModulus,
  opShiftLeft, opShiftRight, opAnd, opOr, opXor, opCompare, opNegate, opNot,
  opCmpEQ, opCmpNE, opCmpLT, opCmpLE, opCmpGT, opCmpGE
};

// Errors ----------------------------------------------------------------------------------------
// Every variant error is an EVariantError; the runtime's texts are below.

inline constexpr const char* SInvalidVarCast = "Invalid variant type conversion";
inline constexpr const char* SVarTypeCouldNotConvert =
    "Could not convert variant of type (%s) into type (%s)";
inline constexpr const char* SInvalidVarTypeCast = "Invalid variant type cast";
inline constexpr const char* SVarOverflow = "Variant overflow";
inline constexpr const char* SInvalidVarOp = "Invalid variant operation";
inline constexpr const char* SVarArrayBounds = "Variant or safe array index out of bounds";
inline constexpr const char* SVarArrayCreate = "Error creating variant or safe array";
inline constexpr const char* SVarInvalidArg = "Invalid argument";
inline constexpr const char* SDivByZero = "Division by zero";

// A conversion between types that have none, or of a value the target cannot read
// (DISP_E_TYPEMISMATCH 0x80020005).
class EVariantTypeCastError : public EVariantError {
  using EVariantError::EVariantError;
};
// A value out of the target type's range (DISP_E_OVERFLOW 0x8002000A).
class EVariantOverflowError : public EVariantError {
  using EVariantError::EVariantError;
};
// An operation the operand types do not support.
class EVariantInvalidOpError : public EVariantError {
  using EVariantError::EVariantError;
};
// An array index outside the bounds (DISP_E_BADINDEX 0x8002000B).
class EVariantBadIndexError : public EVariantError {
  using EVariantError::EVariantError;
};
// A bad argument, such as an array operation on a non-array (E_INVALIDARG 0x80070057).
class EVariantInvalidArgError : public EVariantError {
  using EVariantError::EVariantError;
};
// Bad bounds or element type for VarArrayCreate.
class EVariantArrayCreateError : public EVariantError {
  using EVariantError::EVariantError;
};

constexpr uint32_t VAR_TYPEMISMATCH = 0x80020005;
constexpr uint32_t VAR_OVERFLOW = 0x8002000A;
constexpr uint32_t VAR_BADINDEX = 0x8002000B;
constexpr uint32_t VAR_INVALIDARG = 0x80070057;

class Variant;
class TCustomVariantType;
class TVarArray;

// Raises EVariantTypeCastError "Could not convert variant of type (from) into type (to)".
[[noreturn]] void VarCastError(TVarType from, TVarType to);
// Raises EVariantTypeCastError "Invalid variant type conversion".
[[noreturn]] void VarCastError();
// Raises EVariantTypeCastError "Invalid variant type cast".
[[noreturn]] void VarInvalidCast();
// Raises EVariantOverflowError "Variant overflow".
[[noreturn]] void VarOverflowError();
// Raises EVariantInvalidOpError "Invalid variant operation".
[[noreturn]] void VarInvalidOp();
// Raises EVariantInvalidArgError "Invalid argument" (E_INVALIDARG).
[[noreturn]] void VarInvalidArgError();
// Raises EVariantBadIndexError "Variant or safe array index out of bounds".
[[noreturn]] void VarBoundsError();

// The type's text as the runtime writes it in messages: "Integer", "OleStr", "Array Byte",
// "ByRef Variant", a custom type's name.
std::string VarTypeAsText(TVarType type);

// Interfaces: an object a varUnknown or varDispatch Variant keeps alive.
class IVarInterface {
 public:
  virtual ~IVarInterface() = default;
};

// Variant -------------------------------------------------------------------------------------

class Variant {
 public:
  Variant() noexcept {}
  Variant(const Variant& other);
  Variant(Variant&& other) noexcept;
  Variant& operator=(const Variant& other);
  Variant& operator=(Variant&& other) noexcept;
  ~Variant();

  // Scalars take the type of their C++ type (the runtime's implicit conversions).
  Variant(bool value) noexcept;                    // varBoolean
  Variant(int8_t value) noexcept;                  // varShortInt
  Variant(uint8_t value) noexcept;                 // varByte
  Variant(int16_t value) noexcept;                 // varSmallint
  Variant(uint16_t value) noexcept;                // varWord
  Variant(int32_t value) noexcept;                 // varInteger
  Variant(uint32_t value) noexcept;                // varLongWord
  Variant(long value) noexcept;                    // varInt64
  Variant(unsigned long value) noexcept;           // varUInt64
  Variant(long long value) noexcept;               // varInt64
  Variant(unsigned long long value) noexcept;      // varUInt64
  Variant(float value) noexcept;                   // varSingle
  Variant(double value) noexcept;                  // varDouble (dates: FromDate)
  Variant(Currency value) noexcept;                // varCurrency
  Variant(const char* value);                      // varString
  Variant(std::string value);                      // varString
  Variant(std::string_view value);                 // varString
  Variant(const char16_t* value);                  // varOleStr
  Variant(std::u16string value);                   // varOleStr
  Variant(const void*) = delete;  // no silent pointer-to-Boolean conversion

  static Variant Null() noexcept;
  static Variant FromDate(TDateTime value) noexcept;     // varDate
  static Variant FromOleStr(std::u16string value);       // varOleStr
  static Variant FromUString(std::u16string value);      // varUString
  static Variant FromError(int32_t code) noexcept;       // varError
  static Variant FromInterface(std::shared_ptr<IVarInterface> obj, TVarType type = varUnknown);
  // A by-reference Variant of type varByRef | baseType holding ptr without owning it. For the
  // standard scalar types ptr points to the value in its C++ type (varByRef|varInteger: int32_t*,
  // varByRef|varString: std::string*, varByRef|varOleStr: std::u16string*, varByRef|varVariant:
  // Variant*, varByRef|varArray|x: the Variant that holds the array); varByRef alone (0x4000)
  // carries an object pointer the caller interprets (a blob or shared object).
  static Variant FromRef(TVarType baseType, void* ptr) noexcept;
  // Custom types: a Variant of the type's code holding the given instance data.
  static Variant FromCustom(const TCustomVariantType& type, std::shared_ptr<void> data);

  // The full type word (with varArray and varByRef flags).
  TVarType VType() const noexcept { return FType; }
  bool IsEmpty() const noexcept { return FType == varEmpty; }
  bool IsNull() const noexcept { return FType == varNull; }
  bool IsArray() const noexcept { return (FType & varArray) != 0; }
  bool IsByRef() const noexcept { return (FType & varByRef) != 0; }
  bool IsCustom() const noexcept;

  // Make this Empty (a custom type's Clear runs).
  void Clear() noexcept;

  // Typed accessors with the runtime's conversions (VarAsType semantics); by-reference values are
  // followed. Null raises "Could not convert variant of type (Null) into type (...)"; out-of-range
  // numbers raise "Variant overflow".
  bool AsBoolean() const;
  int8_t AsShortInt() const;
  uint8_t AsByte() const;
  int16_t AsSmallInt() const;
  uint16_t AsWord() const;
  int32_t AsInteger() const;
  uint32_t AsLongWord() const;
  int64_t AsInt64() const;
  uint64_t AsUInt64() const;
  float AsSingle() const;
  double AsDouble() const;
  Currency AsCurrency() const;
  TDateTime AsDateTime() const;
  std::string AsString() const;      // UTF-8
  std::u16string AsUString() const;  // UTF-16

  // Direct access to stored scalars and payloads without conversion (the caller checks VType):
  // signed integer types, Currency (the raw ten-thousandths) and varError in RawInt64, unsigned
  // types in RawUInt64, Double and Date in RawDouble, Single in RawSingle.
  bool RawBoolean() const noexcept { return FData.b; }
  int64_t RawInt64() const noexcept { return FData.i; }
  uint64_t RawUInt64() const noexcept { return FData.u; }
  double RawDouble() const noexcept { return FData.d; }
  float RawSingle() const noexcept { return FData.f; }
  void* RefPointer() const noexcept { return FData.p; }  // by-reference Variants
  // Text payloads: valid for varString (StrRef) and varOleStr/varUString (UStrRef).
  const std::string& StrRef() const;
  const std::u16string& UStrRef() const;
  // The array payload (following varByRef|varVariant and by-reference arrays); nullptr when the
  // Variant is no array.
  const TVarArray* Array() const noexcept;
  // The same for writing: detaches a shared array first. nullptr when no array.
  TVarArray* MutableArray();
  // The heap payload: for a custom type its instance data (empty for scalars).
  const std::shared_ptr<void>& CustomData() const noexcept { return FHeap; }
  // The instance data of a custom type as T (nullptr for the standard types).
  template <class T>
  T* CustomDataAs() const noexcept {
    return IsCustom() ? static_cast<T*>(FHeap.get()) : nullptr;
  }
  // Interface payload of varUnknown / varDispatch.
  std::shared_ptr<IVarInterface> Interface() const;

  // varByRef|varVariant is followed to the Variant it refers to (repeatedly); any other Variant
  // is returned itself.
  const Variant& Deref() const noexcept;

  // Replaces the content by a type code and heap payload without running a custom type's Clear
  // (custom types use it to fill dest in Copy and CastFrom, and to empty a Variant in Clear).
  void SetRaw(TVarType type, std::shared_ptr<void> heap) noexcept;

  // Scalars put in place: the Variant ends exactly as `*this = Variant(value)` (or Null(),
  // FromDate) leaves it, without the temporary; a heap payload or custom type is released
  // first. For loops that read many values into the same Variants.
  void SetNull() noexcept { SetScalar(varNull, 0); }
  void SetBoolean(bool value) noexcept {
    SetScalar(varBoolean, 0);
    FData.b = value;
  }
  void SetInteger(int32_t value) noexcept { SetScalar(varInteger, value); }
  void SetInt64(int64_t value) noexcept { SetScalar(varInt64, value); }
  void SetDouble(double value) noexcept {
    SetScalar(varDouble, 0);
    FData.d = value;
  }
  void SetDate(TDateTime value) noexcept {
    SetScalar(varDate, 0);
    FData.d = value;
  }
  void SetCurrency(Currency value) noexcept { SetScalar(varCurrency, value.Value); }

 private:
  void SetScalar(TVarType type, int64_t bits) noexcept {
    if (FHeap || (FType >= varFirstCustom && FType <= varLastCustom)) Release();
    FType = type;
    FData.i = bits;
  }
  void CopyFrom(const Variant& other);
  void MoveFrom(Variant& other) noexcept;
  void Release() noexcept;

  TVarType FType = varEmpty;
  union Data {
    bool b;
    int64_t i;
    uint64_t u;
    double d;
    float f;
    void* p;
  } FData{.i = 0};
  std::shared_ptr<void> FHeap;  // strings, arrays, interfaces, custom instance data
};

// Free functions in the runtime's style.
inline TVarType VarType(const Variant& v) noexcept { return v.VType(); }
bool VarIsNull(const Variant& v) noexcept;   // Null (following varByRef|varVariant)
bool VarIsEmpty(const Variant& v) noexcept;  // Empty (following varByRef|varVariant)
bool VarIsClear(const Variant& v) noexcept;  // Empty, or a custom type whose IsClear says so
bool VarIsArray(const Variant& v) noexcept;  // array, also through a reference
bool VarIsStr(const Variant& v) noexcept;    // varString, varOleStr, varUString
bool VarIsNumeric(const Variant& v) noexcept;  // 2-6 and 16-21 (no Boolean, no Date)
bool VarIsOrdinal(const Variant& v) noexcept;  // integer types and Boolean
bool VarIsFloat(const Variant& v) noexcept;    // Single, Double, Currency
bool VarIsType(const Variant& v, TVarType type) noexcept;
Variant VarAsType(const Variant& v, TVarType type);
// The runtime's VarToStr (Null gives "") and VarToWideStr.
std::string VarToStr(const Variant& v);
std::u16string VarToWideStr(const Variant& v);
std::string VarToStrDef(const Variant& v, std::string_view def);
TDateTime VarToDateTime(const Variant& v);
Variant VarFromDateTime(TDateTime value) noexcept;

// "Integer 5", "String abc", "Null" (test failure messages and logs).
std::ostream& operator<<(std::ostream& out, const Variant& v);

// Comparison and arithmetic ---------------------------------------------------------------------

// Empty equals only Empty, Null only Null (vrNotEqual otherwise); other values compare as
// the relational operators do.
TVariantRelationship VarCompareValue(const Variant& a, const Variant& b);
bool VarSameValue(const Variant& a, const Variant& b);

// Relational operators: Null equals Null and is less than any other value; Empty acts as 0 or
// "" against numbers or text. Numbers compare numerically, texts byte-wise (UTF-8 code point
// order), a text against a number or date is converted to that type first.
bool operator==(const Variant& a, const Variant& b);
bool operator!=(const Variant& a, const Variant& b);
bool operator<(const Variant& a, const Variant& b);
bool operator<=(const Variant& a, const Variant& b);
bool operator>(const Variant& a, const Variant& b);
bool operator>=(const Variant& a, const Variant& b);

// Arithmetic: a Null operand gives Null; Empty acts as 0 (or "" for +). Integers stay integers
// (Integer while the result fits 32 bits and neither operand is 64-bit, else Int64; an Int64
// overflow raises "Variant overflow"); any Single/Double operand gives Double; Currency with
// integers gives Currency; Date +/- a number gives Date, Date - Date gives Double. Two texts add
// by concatenation; a text with a number is read as a number. '/' always gives Double (IEEE
// results for a zero divisor); VarIntDiv and VarMod work on 64-bit integers (floats rounded half
// to even) and raise EZeroDivide "Division by zero" for a zero divisor.
Variant operator+(const Variant& a, const Variant& b);
Variant operator-(const Variant& a, const Variant& b);
Variant operator*(const Variant& a, const Variant& b);
Variant operator/(const Variant& a, const Variant& b);
Variant operator-(const Variant& a);
Variant VarIntDiv(const Variant& a, const Variant& b);
Variant VarMod(const Variant& a, const Variant& b);
Variant VarNot(const Variant& a);  // Boolean not; integers bitwise; Null gives Null
Variant VarAnd(const Variant& a, const Variant& b);
Variant VarOr(const Variant& a, const Variant& b);

// Arrays --------------------------------------------------------------------------------------

struct TVarArrayBound {
  int32_t LowBound = 0;
  int32_t ElementCount = 0;
};

// The array payload: bounds per dimension (the first dimension first) and the elements in
// column-major order as the runtime keeps them (the first index varies fastest). Byte arrays
// (varByte, varShortInt elements) keep their elements as raw bytes; others as Variants of the
// element type (varVariant elements keep any Variant).
class TVarArray {
 public:
  TVarArray(TVarType elemType, std::vector<TVarArrayBound> bounds);

  TVarType ElemType() const noexcept { return FElemType; }
  int DimCount() const noexcept { return static_cast<int>(FBounds.size()); }
  const std::vector<TVarArrayBound>& Bounds() const noexcept { return FBounds; }
  int32_t LowBound(int dim) const;   // dim 1-based; raises VarBoundsError outside 1..DimCount
  int32_t HighBound(int dim) const;
  size_t ElementCount() const noexcept { return FCount; }
  bool IsByteArray() const noexcept { return FByteElems; }

  // The linear index of an element; raises VarBoundsError for a wrong index count or value.
  size_t IndexOf(std::span<const int32_t> indices) const;
  Variant Get(size_t linear) const;
  void Put(size_t linear, const Variant& value);  // converted to the element type

  // Raw element bytes of a byte array (empty span for other arrays).
  std::span<const uint8_t> Bytes() const noexcept;
  std::span<uint8_t> MutableBytes() noexcept;
  // Elements of a non-byte array.
  const std::vector<Variant>& Items() const noexcept { return FItems; }

  // Changes the highest bound of the last dimension, keeping elements (new ones zero).
  void Redim(int32_t highBound);

 private:
  TVarType FElemType;
  std::vector<TVarArrayBound> FBounds;
  size_t FCount = 0;
  bool FByteElems = false;
  TBytes FBytes;
  std::vector<Variant> FItems;
};

// A new array of the element type with the bound pairs (low, high, low, high, ...): elements are
// zero (Empty for varVariant, "" for texts). A high bound one below its low bound makes an empty
// dimension; lower high bounds, an odd bound count or an element type that cannot be an array
// element raise EVariantArrayCreateError "Error creating variant or safe array".
Variant VarArrayCreate(std::span<const int32_t> bounds, TVarType elemType);
Variant VarArrayCreate(std::initializer_list<int32_t> bounds, TVarType elemType);
// A one-dimensional varVariant array [0..n-1] of the values.
Variant VarArrayOf(std::span<const Variant> values);
Variant VarArrayOf(std::initializer_list<Variant> values);
// A one-dimensional byte array [0..n-1] (type 0x2011) holding the bytes.
Variant VarArrayFromBytes(std::span<const uint8_t> bytes);
// Dimension queries (also through references): VarArrayDimCount gives 0 for a non-array; the
// bounds of a non-array raise EVariantInvalidArgError, of a dimension outside 1..DimCount
// EVariantBadIndexError.
int VarArrayDimCount(const Variant& v);
int32_t VarArrayLowBound(const Variant& v, int dim);
int32_t VarArrayHighBound(const Variant& v, int dim);
// Element access by one index per dimension.
Variant VarArrayGet(const Variant& v, std::initializer_list<int32_t> indices);
Variant VarArrayGet(const Variant& v, std::span<const int32_t> indices);
void VarArrayPut(Variant& v, const Variant& value, std::initializer_list<int32_t> indices);
void VarArrayPut(Variant& v, const Variant& value, std::span<const int32_t> indices);
void VarArrayRedim(Variant& v, int32_t highBound);
// The element bytes of a byte array (0x2011, also through references); raises
// EVariantInvalidArgError for anything else.
std::span<const uint8_t> VarArrayBytes(const Variant& v);
std::span<uint8_t> VarArrayMutableBytes(Variant& v);  // detaches a shared array first
// The bytes of a byte array as a new TBytes.
TBytes VarArrayToBytes(const Variant& v);

// Custom variant types --------------------------------------------------------------------------

// A custom variant type: the constructor registers it and assigns the next free code from
// varFirstCustom on; the destructor unregisters it. Create one instance per type at load (a
// function-local static) and keep it for the process. Instance data is kept in the Variant's
// shared pointer; the default Copy shares it (instance data is immutable once made).
class TCustomVariantType {
 public:
  explicit TCustomVariantType(std::string name);
  virtual ~TCustomVariantType();
  TCustomVariantType(const TCustomVariantType&) = delete;
  TCustomVariantType& operator=(const TCustomVariantType&) = delete;

  TVarType VarType() const noexcept { return FVarType; }
  const std::string& Name() const noexcept { return FName; }

  // Makes v Empty, releasing its instance data.
  virtual void Clear(Variant& v) const noexcept;
  // dest (Empty on entry) becomes a copy of source. indirect: source may be by-reference and a
  // plain reference copy is wanted.
  virtual void Copy(Variant& dest, const Variant& source, bool indirect) const;
  // Orders two Variants of this type (the default raises "Invalid variant operation").
  virtual TVarCompareResult Compare(const Variant& left, const Variant& right) const;
  // Whether v counts as clear (VarIsClear); default false.
  virtual bool IsClear(const Variant& v) const;
  // dest := source (of this type) converted to the standard type varType; the default raises
  // "Could not convert variant of type (...) into type (...)".
  virtual void CastTo(Variant& dest, const Variant& source, TVarType varType) const;
  // dest := source (of another type) converted to this type; the default raises the same.
  virtual void CastFrom(Variant& dest, const Variant& source) const;
  // left := left op right where left is of this type and right already cast to it; the default
  // raises "Invalid variant operation".
  virtual void BinaryOp(Variant& left, const Variant& right, TVarOp op) const;
  // Which type right must be cast to before BinaryOp runs with (left of this type, right);
  // returns false when the operation is not supported. Default: right cast to this type.
  virtual bool RightPromotion(const Variant& right, TVarOp op, TVarType& requiredType) const;
  // Which type left (of another type) must be cast to when right is of this type; default this
  // type.
  virtual bool LeftPromotion(const Variant& left, TVarOp op, TVarType& requiredType) const;
  virtual void UnaryOp(Variant& right, TVarOp op) const;
  // The instance data object.
  const std::shared_ptr<void>& GetInstance(const Variant& v) const noexcept { return v.CustomData(); }

 private:
  std::string FName;
  TVarType FVarType = 0;
};

// The registered type of a code, nullptr when none.
const TCustomVariantType* FindCustomVariantType(TVarType code) noexcept;

}  // namespace travo

#include "foundation/MemCompare.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "foundation/CLRClasses.h"
#include "foundation/CRTimeStamp.h"
#include "foundation/MemBlob.h"
#include "foundation/MemUtils.h"
#include "platform/Endian.h"
#include "platform/FMTBcd.h"
#include "platform/Locale.h"
#include "platform/SysUtils.h"
#include "platform/Unicode.h"

namespace travo {

namespace {

constexpr const char* SCannotConvertType = "Cannot convert type";

// Date-times closer than this (in days, just under one millisecond) compare equal.
constexpr double DateTimeTolerance = 1.15e-8;

[[noreturn]] void RaiseCannotConvert() { throw EConvertError(SCannotConvertType); }

template <class T>
int32_t Order(T a, T b) {
  if (a > b) return 1;
  if (a < b) return -1;
  return 0;  // equal, or unordered (NaN)
}

int32_t Sign(int64_t x) { return x > 0 ? 1 : (x < 0 ? -1 : 0); }

template <class T>
T LoadValue(const void* p) {
  T value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

// The object or heap buffer whose address a slot holds.
template <class T>
T* LoadPtr(const void* slot) {
  T* p;
  std::memcpy(&p, slot, sizeof p);
  return p;
}

bool IsAnsiStringKind(TDataKind kind) { return kind == dkVarChar || kind == dkExtVarChar; }
bool IsWideStringKind(TDataKind kind) { return kind == dkWVarChar || kind == dkExtWVarChar; }
bool IsStringKind(TDataKind kind) { return IsAnsiStringKind(kind) || IsWideStringKind(kind); }
bool IsDateKind(TDataKind kind) { return kind == dkDate || kind == dkTime || kind == dkDateTime; }

// The characters of an inline or heap-held 8-bit value (nullptr for a missing heap buffer).
const char* AnsiChars(const void* value, TDataKind kind) {
  return kind == dkExtVarChar ? LoadPtr<const char>(value) : static_cast<const char*>(value);
}
const void* WideChars(const void* value, TDataKind kind) {
  return kind == dkExtWVarChar ? LoadPtr<const void>(value) : value;
}

// count UTF-16 units read with memcpy (record buffers give no alignment guarantee).
std::u16string LoadWide(const void* p, int32_t count) {
  std::u16string s;
  if (p == nullptr || count <= 0) return s;
  s.resize(static_cast<size_t>(count));
  std::memcpy(s.data(), p, static_cast<size_t>(count) * 2);
  return s;
}

// Zero-terminated UTF-16 text at an unaligned address.
std::u16string LoadWideZ(const void* p) {
  std::u16string s;
  if (p == nullptr) return s;
  const auto* bytes = static_cast<const uint8_t*>(p);
  for (size_t i = 0;; i += 2) {
    char16_t ch;
    std::memcpy(&ch, bytes + i, 2);
    if (ch == 0) break;
    s.push_back(ch);
  }
  return s;
}

std::u16string TrimmedWide(const void* p, int32_t count, bool trim) {
  std::u16string s = LoadWide(p, count);
  if (trim) {
    size_t n = s.size();
    while (n > 0 && (s[n - 1] == u' ' || s[n - 1] == u'\0')) --n;
    s.resize(n);
  }
  return s;
}

std::string TrimmedAnsi(const char* p, int32_t count, bool trim) {
  std::string s;
  if (p == nullptr || count <= 0) return s;
  if (trim)
    TrimRightStrA(s, p, count);
  else
    s.assign(p, static_cast<size_t>(count));
  return s;
}

double LoadDate(const TData& data, const void* p, bool hasParent) {
  uint8_t buf[8];
  data.GetDateFromBuf(p, buf, hasParent, dcmCopy);
  return LoadLEDouble(buf);
}

int32_t CompareDates(double a, double b) {
  if (std::fabs(a - b) <= DateTimeTolerance) return 0;
  return Order(a, b);
}

// The text of a number, date or other non-string stored value, as the 8-bit key comparison sees
// it. Raises "Cannot convert type" for kinds without a text form.
std::string ValueText(const TData& data, const void* value2, TDataKind kind2, bool hasParent) {
  switch (kind2) {
    case dkTinyInt: return IntToStr(static_cast<int8_t>(LoadValue<uint8_t>(value2)));
    case dkSmallInt: return IntToStr(static_cast<int16_t>(LoadLE16(value2)));
    case dkInteger: return IntToStr(static_cast<int32_t>(LoadLE32(value2)));
    case dkBigInt: return IntToStr(static_cast<int64_t>(LoadLE64(value2)));
    case dkByte: return UIntToStr(LoadValue<uint8_t>(value2));
    case dkWord: return UIntToStr(LoadLE16(value2));
    case dkLongWord: return UIntToStr(LoadLE32(value2));
    case dkUBigInt: return UIntToStr(LoadLE64(value2));
    case dkReal:  // single precision: 7 significant digits
      return FloatToStrF(static_cast<double>(LoadValue<float>(value2)), ffGeneral, 7, 0);
    case dkFloat:
    case dkMoney: return FloatToStr(LoadLEDouble(value2));
    case dkDate: return DateToStr(LoadDate(data, value2, hasParent));
    case dkTime: return TimeToStr(LoadDate(data, value2, hasParent));
    case dkDateTime: return DateTimeToStr(LoadDate(data, value2, hasParent));
    case dkTimeStamp: {
      const TSQLTimeStamp ts = LoadSQLTimeStamp(value2);
      const TFormatSettings& fs = DefaultFormatSettings();
      std::string format = fs.ShortDateFormat + " " + fs.LongTimeFormat;
      if (ts.Fractions != 0) {
        format += fs.DecimalSeparator;
        format += "zzz";
      }
      return SQLTimeStampToStr(format, ts);
    }
    case dkVariant: {
      const TVariantObject* obj = LoadPtr<const TVariantObject>(value2);
      return obj != nullptr ? VarToStr(obj->Value) : std::string();
    }
    default:
      if (data.IsBlobDataType(kind2)) {
        if (IsHeapValueCell(value2)) return std::string(HeapValueOfCell(value2));
        const TBlob* blob = LoadPtr<const TBlob>(value2);
        return blob != nullptr ? blob->GetAsAnsiString() : std::string();
      }
      RaiseCannotConvert();
  }
}

// Compares an 8-bit key (p1: length1 bytes, or zero-terminated when length1 <= 0) with value2
// converted to 8-bit text.
int32_t CompareAsAnsiString(const TData& data, const char* p1, int32_t length1, const void* value2,
                            int32_t length2, TDataKind kind2, bool hasParent, bool trim,
                            TCompareOptions options) {
  const bool partial = (options & (coPartialKey | coPartialCompare)) != 0;
  if (p1 == nullptr) p1 = "";
  std::string s2;
  switch (kind2) {
    case dkVarChar:
    case dkExtVarChar: {
      const char* p2 = AnsiChars(value2, kind2);
      if (!trim && !partial) return CompareAnsiPChar(p1, p2, options);
      s2 = TrimmedAnsi(p2, length2, trim);
      break;
    }
    case dkWVarChar:
    case dkExtWVarChar:
      s2 = UTF16ToUTF8(TrimmedWide(WideChars(value2, kind2), length2, trim));
      break;
    case dkBCD:
    case dkFMTBCD: {
      if (kind2 == dkBCD)
        s2 = CurrToStr(Currency::FromRaw(static_cast<int64_t>(LoadLE64(value2))));
      else
        s2 = BcdToStr(LoadValue<TBcd>(value2));
      return CompareAnsiStrEx(p1, s2, options | coCaseInsensitive);
    }
    case dkGuid:
      return CompareAnsiStrEx(p1, static_cast<const char*>(value2), options | coCaseInsensitive);
    default:
      s2 = ValueText(data, value2, kind2, hasParent);
      break;
  }
  std::string s1;
  if (trim && IsStringKind(kind2))
    s1 = TrimmedAnsi(p1, length1 > 0 ? length1 : static_cast<int32_t>(std::strlen(p1)), true);
  else if (length1 > 0)
    s1.assign(p1, static_cast<size_t>(length1));
  else
    s1 = p1;
  return CompareAnsiStrEx(s1, s2, options);
}

// Compares a UTF-16 key (s1key: the characters as given; zeroTerminated: s1key was read up to a
// zero character) with value2 converted to UTF-16 text.
int32_t CompareAsWideString(const TData& data, const std::u16string& key, const void* value2,
                            int32_t length2, TDataKind kind2, bool hasParent, bool trim,
                            TCompareOptions options) {
  std::u16string s2;
  switch (kind2) {
    case dkVarChar:
    case dkExtVarChar:
      s2 = UTF8ToUTF16(TrimmedAnsi(AnsiChars(value2, kind2), length2, trim));
      break;
    case dkWVarChar:
    case dkExtWVarChar:
      s2 = TrimmedWide(WideChars(value2, kind2), length2, trim);
      break;
    case dkBCD:
    case dkFMTBCD: {
      if (kind2 == dkBCD)
        s2 = UTF8ToUTF16(CurrToStr(Currency::FromRaw(static_cast<int64_t>(LoadLE64(value2)))));
      else
        s2 = UTF8ToUTF16(BcdToStr(LoadValue<TBcd>(value2)));
      // The key up to its zero character.
      const size_t z = key.find(u'\0');
      return CompareWideStrEx(std::u16string_view(key).substr(0, z), s2,
                              options | coCaseInsensitive);
    }
    case dkGuid:
      RaiseCannotConvert();
    case dkVariant: {
      const TVariantObject* obj = LoadPtr<const TVariantObject>(value2);
      if (obj != nullptr) s2 = VarToWideStr(obj->Value);
      break;
    }
    default:
      if (data.IsBlobDataType(kind2)) {
        const TBlob* blob = LoadPtr<const TBlob>(value2);
        if (IsHeapValueCell(value2))
          s2 = UTF8ToUTF16(HeapValueOfCell(value2));
        else if (blob != nullptr)
          s2 = blob->GetAsWideString();
      } else {
        s2 = UTF8ToUTF16(ValueText(data, value2, kind2, hasParent));
      }
      break;
  }
  std::u16string s1 = key;
  if (trim && IsStringKind(kind2)) {
    size_t n = s1.size();
    while (n > 0 && (s1[n - 1] == u' ' || s1[n - 1] == u'\0')) --n;
    s1.resize(n);
  }
  return CompareWideStrEx(s1, s2, options);
}

// The UTF-16 key of kind1 at value1: length1 characters, or up to the zero character when
// length1 <= 0.
std::u16string WideKey(const void* value1, int32_t length1, TDataKind kind1) {
  const void* p = WideChars(value1, kind1);
  return length1 > 0 ? LoadWide(p, length1) : LoadWideZ(p);
}

int32_t CompareBytesValues(const void* value1, int32_t length1, TDataKind kind1,
                           const void* value2, int32_t length2, TDataKind kind2,
                           TCompareOptions options) {
  const auto* p1 = static_cast<const uint8_t*>(kind1 == dkExtVarBytes ? LoadPtr<const void>(value1)
                                                                      : value1);
  const auto* p2 = static_cast<const uint8_t*>(kind2 == dkExtVarBytes ? LoadPtr<const void>(value2)
                                                                      : value2);
  if (p1 == nullptr) length1 = 0;
  if (p2 == nullptr) length2 = 0;
  length1 = std::max(length1, 0);
  length2 = std::max(length2, 0);
  if (kind1 == dkBytes) {
    // Fixed-length bytes are padded with zeros: the padding of the longer value does not count.
    if (length1 > length2) {
      while (length1 > length2 && p1[length1 - 1] == 0) --length1;
    } else if (length2 > length1) {
      while (length2 > length1 && p2[length2 - 1] == 0) --length2;
    }
  }
  return CompareBinary(p1, length1, p2, length2, options);
}

bool IsVariantNumeric(TVarType t) { return (t >= 2 && t <= 6) || t == 14 || (t >= 16 && t <= 21); }

}  // namespace

// String comparisons ----------------------------------------------------------------------------

int32_t CompareAnsiPChar(const char* s1, const char* s2, TCompareOptions options) {
  if (s1 == nullptr) s1 = "";
  if (s2 == nullptr) s2 = "";
  if (options & coOrdinal) return Sign(std::strcmp(s1, s2));  // strcmp compares unsigned bytes
  return LocaleCompareUTF8(s1, s2, (options & coCaseInsensitive) != 0);
}

int32_t CompareAnsiStr(std::string_view s1, std::string_view s2, TCompareOptions options) {
  if (options & coOrdinal) {
    const size_t n = std::min(s1.size(), s2.size());
    for (size_t i = 0; i < n; ++i) {
      const int d = static_cast<uint8_t>(s1[i]) - static_cast<uint8_t>(s2[i]);
      if (d != 0) return d;
    }
    return Order(s1.size(), s2.size());
  }
  return LocaleCompareUTF8(s1, s2, (options & coCaseInsensitive) != 0);
}

int32_t CompareAnsiStrEx(std::string_view s1, std::string_view s2, TCompareOptions options) {
  if (options & coPartialCompare) {
    if (options & coCaseInsensitive) {
      const std::string u1 = UpperCaseUTF8(s1);
      const std::string u2 = UpperCaseUTF8(s2);
      return u2.find(u1) != std::string::npos ? 0 : 1;
    }
    return s2.find(s1) != std::string_view::npos ? 0 : 1;
  }
  if (options & coPartialKey) {
    const size_t n = s1.empty() ? s2.size() : s1.size();
    if (s2.size() < n) return 1;
    s2 = s2.substr(0, n);
  }
  return CompareAnsiStr(s1, s2, options);
}

int32_t CompareWideStr(std::u16string_view s1, std::u16string_view s2, TCompareOptions options) {
  if (options & coOrdinal) return Sign(s1.compare(s2));  // char16_t compares as unsigned
  return LocaleCompareW(s1, s2, (options & coCaseInsensitive) != 0);
}

int32_t CompareWidePrefix(std::u16string_view s1, std::u16string_view s2,
                          TCompareOptions options) {
  s2 = s2.substr(0, std::min(s1.size(), s2.size()));
  if (options & coOrdinal) return Sign(s1.compare(s2));
  return LocaleCompareW(s1, s2, (options & coCaseInsensitive) != 0);
}

int32_t CompareWideStrEx(std::u16string_view s1, std::u16string_view s2, TCompareOptions options) {
  if (options & coPartialCompare) {
    if (options & coCaseInsensitive) {
      const std::u16string u1 = UpperCaseW(s1);
      const std::u16string u2 = UpperCaseW(s2);
      return u2.find(u1) != std::u16string::npos ? 0 : 1;
    }
    return s2.find(s1) != std::u16string_view::npos ? 0 : 1;
  }
  if (options & coPartialKey) {
    if (s2.size() < s1.size()) return 1;
    return CompareWidePrefix(s1, s2, options);
  }
  return CompareWideStr(s1, s2, options);
}

int32_t CompareBinary(const void* value1, int32_t length1, const void* value2, int32_t length2,
                      TCompareOptions options) {
  const auto* p1 = static_cast<const uint8_t*>(value1);
  const auto* p2 = static_cast<const uint8_t*>(value2);
  if (p1 == nullptr || length1 < 0) length1 = 0;
  if (p2 == nullptr || length2 < 0) length2 = 0;
  if (options & coPartialCompare) {
    if (length1 > length2) return 1;
    if (length1 == 0) return 0;
    for (int32_t start = 0; start <= length2 - length1; ++start)
      if (std::memcmp(p1, p2 + start, static_cast<size_t>(length1)) == 0) return 0;
    return 1;
  }
  if (options & coPartialKey) {
    if (length1 > length2) return 1;
    return length1 == 0 ? 0 : Sign(std::memcmp(p1, p2, static_cast<size_t>(length1)));
  }
  const int32_t n = std::min(length1, length2);
  if (n > 0) {
    const int d = std::memcmp(p1, p2, static_cast<size_t>(n));
    if (d != 0) return Sign(d);
  }
  return Order(length1, length2);
}

int32_t CompareVariantValues(const Variant& varA, const Variant& varB, TCompareOptions options) {
  const Variant& a = varA.Deref();
  const Variant& b = varB.Deref();
  const TVarType ta = a.VType();
  const TVarType tb = b.VType();
  constexpr TVarType byteArray = varArray | varByte;
  if (ta == byteArray || tb == byteArray) {
    if (ta == varNull && tb == varNull) return 0;
    if (tb == varNull) return 1;
    if (ta == varNull) return -1;
    if (ta != tb) return ta > tb ? 1 : -1;
    const TVarArray* arrA = a.Array();
    const TVarArray* arrB = b.Array();
    if (arrA == nullptr || arrB == nullptr) return Order(arrA != nullptr, arrB != nullptr);
    const auto bytesA = arrA->Bytes();
    const auto bytesB = arrB->Bytes();
    if (bytesA.size() != bytesB.size()) return bytesA.size() > bytesB.size() ? 1 : -1;
    return CompareBinary(bytesA.data(), static_cast<int32_t>(bytesA.size()), bytesB.data(),
                         static_cast<int32_t>(bytesB.size()), options);
  }
  // Two texts collate like text fields (with the options), not by the operators' byte order.
  if (VarIsStr(a) && VarIsStr(b)) return CompareAnsiStrEx(VarToStr(a), VarToStr(b), options);
  if (ta == tb || (IsVariantNumeric(ta) && IsVariantNumeric(tb))) {
    if (b < a) return 1;
    if (b > a) return -1;
    return 0;
  }
  if (VarIsStr(a) || VarIsStr(b)) return CompareAnsiStrEx(VarToStr(a), VarToStr(b), options);
  return ta > tb ? 1 : -1;
}

// Field values ----------------------------------------------------------------------------------

int32_t CompareDataFieldValue(const TData& data, const void* value1, int32_t length1,
                              TDataKind kind1, const void* value2, int32_t length2,
                              TDataKind kind2, bool hasParent, bool fixed,
                              TCompareOptions options) {
  const bool trim = fixed ? data.TrimFixedChar : data.TrimVarChar;
  const bool partial = (options & (coPartialKey | coPartialCompare)) != 0;
  switch (kind1) {
    case dkVarChar:
    case dkExtVarChar:
    case dkGuid: {
      const char* p1 = kind1 == dkExtVarChar ? LoadPtr<const char>(value1)
                                              : static_cast<const char*>(value1);
      if (IsAnsiStringKind(kind2) && !partial && !trim)
        return CompareAnsiPChar(p1, AnsiChars(value2, kind2), options);
      return CompareAsAnsiString(data, p1, length1, value2, length2, kind2, hasParent, trim,
                                 options);
    }
    case dkWVarChar:
    case dkExtWVarChar:
      return CompareAsWideString(data, WideKey(value1, length1, kind1), value2, length2, kind2,
                                 hasParent, trim, options);
    case dkTinyInt:
      return Order(static_cast<int8_t>(LoadValue<uint8_t>(value1)),
                   static_cast<int8_t>(LoadValue<uint8_t>(value2)));
    case dkSmallInt:
      return Order(static_cast<int16_t>(LoadLE16(value1)), static_cast<int16_t>(LoadLE16(value2)));
    case dkInteger:
      return Order(static_cast<int32_t>(LoadLE32(value1)), static_cast<int32_t>(LoadLE32(value2)));
    case dkBigInt:
      return Order(static_cast<int64_t>(LoadLE64(value1)), static_cast<int64_t>(LoadLE64(value2)));
    case dkUBigInt:
      // Unsigned, so values from 2^63 up sort above the small ones.
      return Order(LoadLE64(value1), LoadLE64(value2));
    case dkByte:
      return Order(LoadValue<uint8_t>(value1), LoadValue<uint8_t>(value2));
    case dkWord:
      return Order(LoadLE16(value1), LoadLE16(value2));
    case dkLongWord:
      return Order(LoadLE32(value1), LoadLE32(value2));
    case dkReal:
      return Order(LoadValue<float>(value1), LoadValue<float>(value2));
    case dkFloat:
    case dkMoney:
      if (IsDateKind(kind2))
        return CompareDates(LoadLEDouble(value1), LoadDate(data, value2, hasParent));
      return Order(LoadLEDouble(value1), LoadLEDouble(value2));
    case dkDate:
    case dkTime:
    case dkDateTime:
      return CompareDates(LoadDate(data, value1, hasParent), LoadDate(data, value2, hasParent));
    case dkBCD:
      // The stored Currency integers compare exactly (no round trip through a double).
      return Order(static_cast<int64_t>(LoadLE64(value1)), static_cast<int64_t>(LoadLE64(value2)));
    case dkFMTBCD:
      return Sign(BcdCompare(LoadValue<TBcd>(value1), LoadValue<TBcd>(value2)));
    case dkTimeStamp:
      return Sign(SQLTimeStampCompare(LoadSQLTimeStamp(value1), LoadSQLTimeStamp(value2)));
    case dkTimeStampOffset:
      return Sign(SQLTimeStampOffsetCompare(LoadSQLTimeStampOffset(value1),
                                            LoadSQLTimeStampOffset(value2)));
    case dkBoolean: {
      const bool b1 = LoadValue<uint8_t>(value1) != 0;
      const bool b2 = LoadValue<uint8_t>(value2) != 0;
      return Order(b1, b2);
    }
    case dkBytes:
    case dkVarBytes:
    case dkExtVarBytes:
      return CompareBytesValues(value1, length1, kind1, value2, length2, kind2, options);
    case dkVariant: {
      const TVariantObject* objA = LoadPtr<const TVariantObject>(value1);
      const TVariantObject* objB = LoadPtr<const TVariantObject>(value2);
      static const Variant empty;
      return CompareVariantValues(objA != nullptr ? objA->Value : empty,
                                  objB != nullptr ? objB->Value : empty, options);
    }
    default:
      break;
  }
  TRAVO_ASSERT(data.IsBlobDataType(kind1));
  if (IsHeapValueCell(value1)) {
    const std::string text(HeapValueOfCell(value1));  // terminated, as the reader may need
    return CompareAsAnsiString(data, text.c_str(), static_cast<int32_t>(text.size()), value2,
                               length2, kind2, hasParent, false, options);
  }
  const TBlob* blob = LoadPtr<const TBlob>(value1);
  if (blob != nullptr && blob->IsUnicode())
    return CompareAsWideString(data, blob->GetAsWideString(), value2, length2, kind2, hasParent,
                               false, options);
  const std::string text = blob != nullptr ? blob->GetAsAnsiString() : std::string();
  return CompareAsAnsiString(data, text.c_str(), static_cast<int32_t>(text.size()), value2,
                             length2, kind2, hasParent, false, options);
}

namespace {

// A field's stored value in a record; a temporary value of a mapping is freed on destruction.
struct TFieldValue {
  uint8_t* Ptr = nullptr;
  uint16_t Length = 0;
  TDataKind Kind = 0;
  bool HasParent = false;
  bool Fixed = false;
  bool Stored = true;
  bool IsNull = false;

  TFieldValue() = default;
  TFieldValue(const TFieldValue&) = delete;
  TFieldValue& operator=(const TFieldValue&) = delete;
  ~TFieldValue() {
    if (!Stored && Ptr != nullptr) Marshal::FreeBuffer(Ptr);
  }

  void Read(TData& data, const TFieldDesc& fieldDesc, uint8_t* record, bool mapped) {
    Kind = fieldDesc.DataType;
    HasParent = fieldDesc.HasParent;
    Fixed = fieldDesc.Fixed;
    if (mapped) {
      data.GetMappedFieldInfo(fieldDesc, record, Ptr, Length, Kind, HasParent, Fixed, Stored,
                              IsNull);
      // A converted heap-kind value is the value itself, not a slot holding its address.
      if (!Stored) Kind = TData::PlainKind(Kind);
    } else if (fieldDesc.ParentField != nullptr) {
      data.GetChildFieldValue(fieldDesc, record, Ptr, Length, IsNull, Stored);
    } else {
      IsNull = data.GetNull(fieldDesc, record);
      Ptr = record + fieldDesc.DataOffset;
      Length = fieldDesc.HasValueLen ? LoadLE16(record + fieldDesc.Offset) : 0;
    }
    if (Ptr == nullptr) IsNull = true;
  }
};

}  // namespace

int32_t CompareValueWithRecord(TData& data, const void* value1, int32_t length1, TDataKind kind1,
                               const TFieldDesc& fieldDesc, uint8_t* record2,
                               TCompareOptions options, bool mapped) {
  TFieldValue v2;
  v2.Read(data, fieldDesc, record2, mapped);
  if (v2.IsNull) return (options & coNullsLast) ? -1 : 1;
  return data.CompareFieldValue(value1, length1, kind1, v2.Ptr, v2.Length, v2.Kind, v2.HasParent,
                                v2.Fixed, options);
}

int32_t CompareFields(TData& data, uint8_t* record1, uint8_t* record2,
                      const TFieldDesc& fieldDesc, TCompareOptions options, bool mapped) {
  TFieldValue v1;
  v1.Read(data, fieldDesc, record1, mapped);
  const bool null2 = data.GetNull(fieldDesc, record2);
  if (v1.IsNull || null2) {
    if (v1.IsNull && null2) return 0;
    const int32_t nullFirst = v1.IsNull ? -1 : 1;
    return (options & coNullsLast) ? -nullFirst : nullFirst;
  }
  return CompareValueWithRecord(data, v1.Ptr, v1.Length, v1.Kind, fieldDesc, record2, options,
                                mapped);
}

}  // namespace travo

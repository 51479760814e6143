// TData's values as Variants: a slot read into a Variant and a Variant stored into a slot.
#include <algorithm>
#include <cstring>
#include <limits>

#include "foundation/CLRClasses.h"
#include "foundation/CRTimeStamp.h"
#include "foundation/MemData.h"
#include "foundation/MemDataInternal.h"
#include "foundation/MemUtils.h"
#include "platform/Endian.h"
#include "platform/FMTBcd.h"
#include "platform/Format.h"
#include "platform/SysUtils.h"

namespace travo {

using namespace memdata_internal;

// Field values as Variants ---------------------------------------------------------------------

void TData::GetFieldAsVariant(const TFieldDesc& fieldDesc, uint8_t* record, Variant& value,
                              bool useRollback) {
  // Order matters here: the null flag is tested before any slot byte is read, then the wide real
  // form, then the declared kind. GetDataAsVariant does the conversion for both the record's own
  // slots and child values.
  value.Clear();
  if (GetNull(fieldDesc, record)) {
    value = Variant::Null();
    return;
  }
  if (!fieldDesc.HasParent) {
    // This indicator means the slot holds a double whatever DataType says, so it must be tested
    // before the switch on the kind, which would read the same bytes in another form.
    if (*IndicatorPtr(fieldDesc, record) == kIndicatorWideReal) {
      value = Variant(LoadLEDouble(record + fieldDesc.DataOffset));
      return;
    }
    // The length word sits at Offset and the value at DataOffset. Fields without a length word
    // pass 0.
    uint16_t length = fieldDesc.HasValueLen ? LoadLE16(record + fieldDesc.Offset) : 0;
    // An inline value never extends past its slot, whatever its length word says.
    if (fieldDesc.HasValueLen) VarValueBytes(fieldDesc, record + fieldDesc.DataOffset, length);
    // VarValueBytes was called just for its effect on length; its pointer is dropped because
    // GetDataAsVariant follows a heap kind's pointer itself. With Length 10 and a length word of
    // 300, length arrives here as 10.
    GetDataAsVariant(record + fieldDesc.DataOffset, length, fieldDesc.DataType,
                     fieldDesc.SubDataType, fieldDesc.HasParent, fieldDesc.Fixed, value,
                     useRollback);
    return;
  }
  // The container may hand out a temporary copy, which child frees when it goes out of scope, so
  // the conversion below has to finish inside this method.
  TChildValue child(*this, fieldDesc, record);
  if (child.Ptr == nullptr) {
    value = Variant::Null();
    return;
  }
  GetDataAsVariant(child.Ptr, child.Length, fieldDesc.DataType, fieldDesc.SubDataType,
                   fieldDesc.HasParent, fieldDesc.Fixed, value, useRollback);
}

// Turns raw value bytes into a Variant by kind alone, without a field description or null flag:
// callers settle null first. For heap, blob and dkVariant kinds dataBuf points at a slot holding a
// reference, and for the rest at the value itself. length counts bytes for narrow text and byte
// kinds, and UTF-16 units for wide text.
void TData::GetDataAsVariant(const uint8_t* dataBuf, uint16_t length, TDataKind kind,
                             TDataKind /*subKind*/, bool hasParent, bool isFixed, Variant& value,
                             bool useRollback) {
  // Fixed-length and variable-length text have separate trim switches; the kinds other than narrow
  // and wide text ignore the result.
  const bool trim = isFixed ? TrimFixedChar : TrimVarChar;
  switch (kind) {
    case dkVarChar:
    case dkExtVarChar: {
      const char* text = kind == dkVarChar ? reinterpret_cast<const char*>(dataBuf)
                                           : LoadPtr<const char>(dataBuf);
      // A heap slot with a null pointer reads as an empty string, not as Null; zeroing length also
      // keeps the code below from touching the null pointer.
      if (text == nullptr) length = 0;
      std::string s;
      if (trim)
        TrimRightStrA(s, text, length);
      else
        s.assign(text != nullptr ? text : "", length);
      value = Variant(std::move(s));
      break;
    }
    case dkWVarChar:
    case dkExtWVarChar: {
      const uint8_t* bytes = kind == dkWVarChar ? dataBuf : LoadPtr<const uint8_t>(dataBuf);
      if (bytes == nullptr) length = 0;
      // Trimming works in units, so the copy below doubles the count: "ab" followed by two blanks
      // goes from 4 units to 2, and 4 bytes are copied.
      if (trim) length = static_cast<uint16_t>(TrimmedLengthW(bytes, length));
      std::u16string text(length, u'\0');
      // The bytes are copied with memcpy because the slot may not be aligned for char16_t.
      if (length > 0) std::memcpy(text.data(), bytes, 2u * length);
      value = Variant::FromOleStr(std::move(text));
      break;
    }
    case dkTinyInt: value = Variant(LoadLE<int8_t>(dataBuf)); break;
    case dkSmallInt: value = Variant(LoadLE<int16_t>(dataBuf)); break;
    case dkInteger: value = Variant(LoadLE<int32_t>(dataBuf)); break;
    case dkBigInt: value = Variant(LoadLE<int64_t>(dataBuf)); break;
    case dkByte: value = Variant(LoadLE<uint8_t>(dataBuf)); break;
    case dkWord: value = Variant(LoadLE<uint16_t>(dataBuf)); break;
    case dkLongWord: value = Variant(LoadLE<uint32_t>(dataBuf)); break;
    case dkUBigInt: value = Variant(LoadLE<uint64_t>(dataBuf)); break;
    case dkReal: {
      // The slot holds a 4-byte float; it is widened so that all the real kinds reach the caller
      // as a double.
      float single;
      std::memcpy(&single, dataBuf, sizeof single);
      value = Variant(static_cast<double>(single));
      break;
    }
    case dkFloat:
    case dkExtended:
    case dkMoney:
      value = Variant(LoadLEDouble(dataBuf));
      break;
    case dkBCD:
      // The 8 bytes are the Currency's raw integer, so the value passes through without
      // floating-point rounding. PutRealOrDateVariant stores the same raw integer.
      value = Variant(Currency::FromRaw(static_cast<int64_t>(LoadLE64(dataBuf))));
      break;
    case dkFMTBCD: {
      TBcd bcd;
      std::memcpy(&bcd, dataBuf, sizeof bcd);
      value = VarFMTBcdCreate(bcd);
      break;
    }
    case dkDate: {
      uint8_t day[4];
      GetDateFromBuf(dataBuf, day, hasParent, dcmDate);
      const int32_t dayNumber = static_cast<int32_t>(LoadLE32(day));
      // GetDateFromBuf yields a day count that starts DateDelta days before the Variant's day
      // zero, so a count of DateDelta + 2 becomes 2.0.
      value = Variant::FromDate(static_cast<double>(dayNumber - DateDelta));
      break;
    }
    case dkTime: {
      uint8_t ms[4];
      GetDateFromBuf(dataBuf, ms, hasParent, dcmTime);
      // Milliseconds since midnight become a fraction of a day: 21600000 ms, six hours, gives
      // 0.25.
      value = Variant::FromDate(static_cast<double>(static_cast<int32_t>(LoadLE32(ms))) /
                                static_cast<double>(MSecsPerDay));
      break;
    }
    case dkDateTime: {
      // Through the external milliseconds, so the value is rounded to the millisecond.
      uint8_t ms[8];
      uint8_t dt[8];
      GetDateFromBuf(dataBuf, ms, hasParent, dcmDateTime);
      PutDateToBuf(dt, ms, hasParent, dcmDateTime);
      value = Variant::FromDate(LoadLEDouble(dt));
      break;
    }
    case dkTimeStamp:
      value = VarSQLTimeStampCreate(LoadSQLTimeStamp(dataBuf));
      break;
    case dkTimeStampOffset:
      // The whole record, offset included: dropping the zone would change the moment.
      value = VarSQLTimeStampOffsetCreate(LoadSQLTimeStampOffset(dataBuf));
      break;
    case dkBoolean:
      // The logical slot is a 16-bit word and any nonzero word reads as true, although
      // PutIntegerVariant writes just 0 or 1.
      value = Variant(LoadLE16(dataBuf) != 0);
      break;
    case dkBytes:
    case dkVarBytes:
    case dkExtVarBytes: {
      const uint8_t* bytes = kind == dkExtVarBytes ? LoadPtr<const uint8_t>(dataBuf) : dataBuf;
      if (bytes == nullptr) length = 0;
      value = VarArrayFromBytes(std::span<const uint8_t>(bytes, length));
      break;
    }
    case dkBlob:
    case dkText:
    case dkWText: {
      // A blob slot holds either a heap value cell or a TBlob pointer. This test must come before
      // LoadPtr, because the bits of a heap value cell are not a TBlob address.
      if (IsHeapValueCell(dataBuf)) {
        // A heap value has no rollback copy: it is the value in both views.
        if (LoadCellBits(dataBuf) == HeapValueTag) {
          value = Variant::Null();
        } else {
          const std::string_view bytes = HeapValueOfCell(dataBuf);
          if (kind == dkBlob)
            value = VarArrayFromBytes(std::span<const uint8_t>(
                reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
          else
            value = std::string(bytes);
        }
        break;
      }
      TBlob* blob = LoadPtr<TBlob>(dataBuf);
      if (blob == nullptr) {
        value = Variant::Null();
        break;
      }
      // The guard is created before IsNull so that the null test, the size and the bytes all come
      // from the same version of the blob. Its destructor switches the blob back at the end of the
      // case, also when a read throws.
      TRollbackView view(blob, useRollback);
      if (blob->IsNull()) {
        value = Variant::Null();
      } else if (kind == dkBlob) {
        // Read straight into the array: no intermediate copy of the whole value.
        const uint32_t size = blob->GetSize();
        // Array bounds are inclusive: 5 bytes give 0..4, and an empty blob gives 0..-1, an array
        // without elements, for which the read is skipped.
        value = VarArrayCreate({0, static_cast<int32_t>(size) - 1}, varByte);
        if (size > 0) blob->Read(0, size, VarArrayMutableBytes(value).data());
      } else if (kind == dkText) {
        value = Variant(blob->GetAsString());
      } else {
        value = Variant::FromOleStr(blob->GetAsWideString());
      }
      break;
    }
    case dkVariant: {
      auto* object = LoadPtr<TVariantObject>(dataBuf);
      // A slot without an object reads as an Empty Variant, not as Null as a missing blob does.
      value = object != nullptr ? object->Value : Variant();
      break;
    }
    case dkGuid: {
      // The text is capped at 38 characters whatever the length says, and a length of 0 gives the
      // all-zero GUID text instead of an empty string.
      const uint16_t n = std::min<uint16_t>(length, GuidTextLength);
      value = n == 0 ? Variant(SEmptyGuid)
                     : Variant(std::string(reinterpret_cast<const char*>(dataBuf), n));
      break;
    }
    default:
      // The kind's number goes into the message, since a kind that reaches this line may have no
      // name to show.
      throw EConvertError(std::string(SCannotConvertType) + " " + std::to_string(kind));
  }
}

// Reads a field through its mapping: GetMappedFieldInfo may replace the value, its kind and its
// flags, and the Variant is then built from what it returned, not from the field description.
// SubDataType alone still comes from the description.
void TData::GetMappedFieldAsVariant(const TFieldDesc& fieldDesc, uint8_t* record, Variant& value,
                                    bool useRollback, bool plainKinds) {
  uint8_t* valuePtr = nullptr;
  uint16_t length = 0;
  TDataKind kind = 0;
  bool hasParent = false;
  bool isFixed = false;
  bool stored = true;
  bool isNull = false;
  GetMappedFieldInfo(fieldDesc, record, valuePtr, length, kind, hasParent, isFixed, stored, isNull);
  // The guard comes before the null test so that a temporary buffer is freed on the early return
  // too. It keeps references to valuePtr and stored, so those variables must not be reused for
  // anything else below.
  TTempValue temp(valuePtr, stored);
  if (isNull || valuePtr == nullptr) {
    value = Variant::Null();
    return;
  }
  // With plainKinds, a temporary buffer holds the text or bytes directly, so a heap kind is
  // changed to its inline one; otherwise GetDataAsVariant would take the first bytes of the value
  // for a pointer. A stored value keeps its kind, because its slot does hold a pointer.
  if (plainKinds && !stored) kind = PlainKind(kind);
  GetDataAsVariant(valuePtr, length, kind, fieldDesc.SubDataType, hasParent, isFixed, value,
                   useRollback);
}

// Does the same for a value already located by the caller. No null flag is read here, so the
// caller must have dealt with Null.
void TData::GetMappedDataAsVariant(const TFieldDesc& fieldDesc, uint8_t* valuePtr, uint16_t length,
                                   Variant& value, bool useRollback, bool plainKinds) {
  TDataKind kind = fieldDesc.DataType;
  bool hasParent = fieldDesc.HasParent;
  bool isFixed = fieldDesc.Fixed;
  bool stored = true;
  uint8_t* ptr = GetMappedFieldData(fieldDesc, valuePtr, length, kind, hasParent, isFixed, stored);
  TTempValue temp(ptr, stored);
  if (plainKinds && !stored) kind = PlainKind(kind);
  GetDataAsVariant(ptr, length, kind, fieldDesc.SubDataType, hasParent, isFixed, value,
                   useRollback);
}

// Maps each heap kind to the kind with the same content held in place, for example dkExtWVarChar
// to dkWVarChar; other kinds come back unchanged.
TDataKind TData::PlainKind(TDataKind kind) {
  switch (kind) {
    case dkExtVarChar: return dkVarChar;
    case dkExtWVarChar: return dkWVarChar;
    case dkExtVarBytes: return dkVarBytes;
    default: return kind;
  }
}

// Stores a Variant in a field and updates its flags. The value is written before the null flag is
// cleared and the change marked, so a conversion that raises leaves both flags as they were.
void TData::PutFieldAsVariant(const TFieldDesc& fieldDesc, uint8_t* record, const Variant& value,
                              bool noRound) {
  if (VarIsEmpty(value) || VarIsNull(value)) {
    // Empty and Null are treated alike: the field becomes null, and the change is marked so that
    // setting a field to null counts as an edit.
    SetNull(fieldDesc, record, true);
    SetFieldChanged(fieldDesc, record, true);
    return;
  }
  if (!fieldDesc.HasParent) {
    // The length argument has two meanings: with a length word it is the field's declared limit,
    // without one it is the slot's size in bytes. PutIntegerVariant relies on the second to tell
    // 1-byte from 2-byte slots.
    PutDataAsVariant(record + fieldDesc.DataOffset,
                     fieldDesc.HasValueLen ? record + fieldDesc.Offset : nullptr,
                     fieldDesc.DataType,
                     fieldDesc.HasValueLen ? fieldDesc.Length
                                           : static_cast<uint16_t>(fieldDesc.Size),
                     fieldDesc.Scale, fieldDesc.HasParent, value, noRound);
  } else {
    TChildValue child(*this, fieldDesc, record);
    if (child.Ptr != nullptr)
      PutDataAsVariant(child.Ptr, nullptr, fieldDesc.DataType,
                       fieldDesc.HasValueLen ? fieldDesc.Length
                                             : static_cast<uint16_t>(fieldDesc.Size),
                       fieldDesc.Scale, fieldDesc.HasParent, value, noRound);
  }
  SetNull(fieldDesc, record, false);
  SetFieldChanged(fieldDesc, record, true);
}

namespace {

// Integer conversions with the kinds' ranges checked (a value that does not fit is refused,
// never cut to its low bits).
int64_t VariantToInt64(const Variant& v, TDataKind kind) {
  // Date and logical Variants are neither numeric nor text here, so they end in the conversion
  // error.
  const TVarType t = v.VType();
  if (IsNumericVariant(t)) {
    if (t == varUInt64) {
      const uint64_t u = v.AsUInt64();
      // Without this test a value such as 9223372036854775808 would turn negative in the cast.
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        RaiseOutOfRange(UIntToStr(u), kind);
      return static_cast<int64_t>(u);
    }
    return v.AsInt64();
  }
  if (IsTextVariant(t)) {
    const std::string text = v.AsString();
    int64_t result;
    if (!TryStrToInt64(text, result)) return StrToInt64(text);  // raises the runtime's error
    return result;
  }
  RaiseCannotConvert();
}

int64_t CheckRange(int64_t value, int64_t low, int64_t high, TDataKind kind) {
  // Both bounds are allowed values. They are 64-bit so that the unsigned 32-bit maximum,
  // 4294967295, can be passed as high.
  if (value < low || value > high) RaiseOutOfRange(IntToStr(value), kind);
  return value;
}

double VariantToFloat(const Variant& v, int32_t scale, bool noRound) {
  const TVarType t = v.VType();
  // Integer Variants have no fraction, so they skip the rounding to the field's scale.
  if (t == varSmallint || t == varInteger || (t >= varShortInt && t <= varUInt64))
    return v.AsDouble();
  if (t == varSingle || t == varDouble || t == varCurrency) {
    const double d = v.AsDouble();
    return noRound ? d : TData::RoundToScale(d, scale);
  }
  if (IsTextVariant(t)) {
    // Text is parsed with the default format settings, so the decimal separator it accepts depends
    // on them.
    const double d = StrToFloat(v.AsString(), DefaultFormatSettings());
    return noRound ? d : TData::RoundToScale(d, scale);
  }
  RaiseCannotConvert();
}

std::span<const uint8_t> ByteArrayOf(const Variant& v) {
  // The type must be exactly a byte array; text is not converted. The returned span owns nothing,
  // so the Variant has to outlive its use.
  TRAVO_ASSERT_MSG(v.VType() == (varArray | varByte), SInvalidVType);
  return VarArrayBytes(v);
}

// The length word of a variable-length slot, where it has one.
void StoreLength(uint8_t* lengthPtr, int32_t n) {
  // The cast loses nothing for the callers in this unit: each limits n to a 16-bit length, to
  // 0xFFFF through HeapLimit, or to GuidTextLength.
  if (lengthPtr != nullptr) StoreLE16(lengthPtr, static_cast<uint16_t>(n));
}

// Stores an integer or logical kind's value, its range checked.
void PutIntegerVariant(uint8_t* dataBuf, TDataKind kind, uint16_t length, const Variant& value) {
  const TVarType t = value.VType();
  switch (kind) {
    case dkTinyInt:
    case dkByte: {
      const int64_t i = kind == dkTinyInt ? CheckRange(value.AsInteger(), -128, 127, kind)
                                          : CheckRange(value.AsInteger(), 0, 255, kind);
      // length is the slot's width here. In a 2-byte slot a negative dkTinyInt is sign-extended,
      // so -1 is stored as 0xFFFF, and GetDataAsVariant, which reads just the low byte, still gets
      // -1.
      if (length == 1)
        dataBuf[0] = static_cast<uint8_t>(i);
      else if (length == 2)
        StoreLE16(dataBuf, static_cast<uint16_t>(i));
      else
        TRAVO_ASSERT_MSG(false, "Invalid data size");
      break;
    }
    case dkSmallInt:
      // The range is checked on the 64-bit value, before the cast; the cast then keeps the two's
      // complement bits, so -2 is stored as 0xFFFE and reads back as -2.
      StoreLE16(dataBuf, static_cast<uint16_t>(
                             CheckRange(VariantToInt64(value, kind), -32768, 32767, kind)));
      break;
    case dkWord:
      StoreLE16(dataBuf,
                static_cast<uint16_t>(CheckRange(VariantToInt64(value, kind), 0, 65535, kind)));
      break;
    case dkInteger: {
      const int64_t i = CheckRange(VariantToInt64(value, kind), std::numeric_limits<int32_t>::min(),
                                   std::numeric_limits<int32_t>::max(), kind);
      StoreLE32(dataBuf, static_cast<uint32_t>(i));
      break;
    }
    case dkLongWord: {
      const int64_t i = CheckRange(VariantToInt64(value, kind), 0,
                                   std::numeric_limits<uint32_t>::max(), kind);
      StoreLE32(dataBuf, static_cast<uint32_t>(i));
      break;
    }
    case dkBigInt:
      // No CheckRange is needed, because VariantToInt64 already refuses what does not fit 64
      // signed bits.
      StoreLE64(dataBuf, static_cast<uint64_t>(VariantToInt64(value, kind)));
      break;
    case dkUBigInt: {
      // VariantToInt64 cannot serve this kind: it would refuse the upper half of the unsigned
      // range, from 9223372036854775808 on.
      uint64_t u;
      if (t == varUInt64) {
        u = value.AsUInt64();
      } else if (IsNumericVariant(t)) {
        const int64_t i = value.AsInt64();
        // A negative number must be stopped before the cast, which would turn -1 into
        // 18446744073709551615.
        if (i < 0) RaiseOutOfRange(IntToStr(i), kind);
        u = static_cast<uint64_t>(i);
      } else if (IsTextVariant(t)) {
        const std::string text = value.AsString();
        if (!TryStrToUInt64(text, u)) {
          // Text the unsigned parse refuses is parsed again as signed to choose the error: a
          // negative number such as -5 is reported as out of range, while other text raises the
          // parser's own error.
          int64_t i = StrToInt64(text);  // raises for text that is no integer
          RaiseOutOfRange(IntToStr(i), kind);
        }
      } else {
        RaiseCannotConvert();
      }
      StoreLE64(dataBuf, u);
      break;
    }
    case dkBoolean: {
      bool b;
      if (IsNumericVariant(t))
        b = value.AsInt64() != 0;
      else if (t == varBoolean || IsTextVariant(t))
        b = value.AsBoolean();
      else
        RaiseCannotConvert();
      StoreLE16(dataBuf, b ? 1 : 0);
      break;
    }
    default:
      // PutDataAsVariant passes just the kinds listed above; a kind added to its list needs a case
      // here as well, or storing it raises.
      RaiseCannotConvert();
  }
}

// Stores a real, decimal, date or timestamp kind's value.
void PutRealOrDateVariant(uint8_t* dataBuf, TDataKind kind, uint16_t scale, const Variant& value,
                          bool noRound) {
  const TVarType t = value.VType();
  switch (kind) {
    case dkFloat:
    case dkExtended:
    case dkMoney:
      StoreLEDouble(dataBuf, VariantToFloat(value, scale, noRound));
      break;
    case dkReal: {
      float single;
      // Integers convert straight to single. Other values are rounded to the scale as a double
      // first and narrowed to 4 bytes last.
      if (t == varSmallint || t == varInteger || (t >= varShortInt && t <= varUInt64))
        single = value.AsSingle();
      else
        single = static_cast<float>(VariantToFloat(value, scale, noRound));
      std::memcpy(dataBuf, &single, sizeof single);
      break;
    }
    case dkBCD:
      // The Currency's raw integer is stored, the form GetDataAsVariant reads back. Neither scale
      // nor noRound affects the two BCD kinds.
      StoreLE64(dataBuf, static_cast<uint64_t>(value.AsCurrency().Value));
      break;
    case dkFMTBCD: {
      // Every source goes through text, a BCD Variant included, so there is a single path into
      // StrToBcd; the text is limited to 255 characters before it is parsed.
      std::string text = VarIsFMTBcd(value) ? BcdToStr(VarToBcd(value)) : value.AsString();
      if (text.size() > 255) text.resize(255);
      const TBcd bcd = StrToBcd(text);
      std::memcpy(dataBuf, &bcd, sizeof bcd);
      break;
    }
    case dkDate:
    case dkTime:
    case dkDateTime:
      // All three kinds store the full date-time as an 8-byte double, and nothing is cut off here.
      // The date or time part is selected when GetDataAsVariant reads the slot with the kind's
      // mode.
      StoreLEDouble(dataBuf, value.AsDateTime());
      break;
    case dkTimeStamp:
      StoreSQLTimeStamp(dataBuf, VarToSQLTimeStamp(value));
      break;
    case dkTimeStampOffset:
      // All 20 bytes: writing only the timestamp would leave the previous value's zone behind.
      StoreSQLTimeStampOffset(dataBuf, VarToSlotTimeStampOffset(value));
      break;
    default:
      RaiseCannotConvert();
  }
}

}  // namespace

// Sends a value to the storing method for its kind. lengthPtr is null where the slot has no length
// word. Null flags are not touched, so the caller sets them.
void TData::PutDataAsVariant(uint8_t* dataBuf, uint8_t* lengthPtr, TDataKind kind, uint16_t length,
                             uint16_t scale, bool hasParent, const Variant& source, bool noRound) {
  // A Variant that refers to another is resolved once here, so the type tests in the methods below
  // see the actual value's type.
  const Variant& value = source.Deref();
  switch (kind) {
    case dkVarChar:
    case dkExtVarChar:
    case dkWVarChar:
    case dkExtWVarChar:
    case dkGuid:
      PutTextVariant(dataBuf, lengthPtr, kind, length, value);
      break;
    case dkTinyInt:
    case dkByte:
    case dkSmallInt:
    case dkWord:
    case dkInteger:
    case dkLongWord:
    case dkBigInt:
    case dkUBigInt:
    case dkBoolean:
      PutIntegerVariant(dataBuf, kind, length, value);
      break;
    case dkFloat:
    case dkExtended:
    case dkMoney:
    case dkReal:
    case dkBCD:
    case dkFMTBCD:
    case dkDate:
    case dkTime:
    case dkDateTime:
    case dkTimeStamp:
    case dkTimeStampOffset:
      PutRealOrDateVariant(dataBuf, kind, scale, value, noRound);
      break;
    case dkBytes:
    case dkVarBytes:
    case dkExtVarBytes:
      PutBytesVariant(dataBuf, lengthPtr, kind, length, value);
      break;
    case dkBlob:
    case dkText:
    case dkWText:
      PutBlobVariant(dataBuf, kind, value);
      break;
    case dkVariant: {
      auto* object = LoadPtr<TVariantObject>(dataBuf);
      // The holder object is created on the first store and its pointer kept in the slot; later
      // stores reuse it and replace just its Value.
      if (object == nullptr) {
        object = NewVariantObject();
        StorePtr(dataBuf, object);
      }
      object->Value = value;
      break;
    }
    default:
      (void)hasParent;
      RaiseCannotConvert();
  }
}

void TData::PutTextVariant(uint8_t* dataBuf, uint8_t* lengthPtr, TDataKind kind, uint16_t length,
                           const Variant& value) {
  switch (kind) {
    case dkVarChar:
    case dkExtVarChar: {
      const std::string text = value.AsString();
      // A Length of 0 means different things: an inline slot then takes no characters, while a
      // heap value may have up to 65535.
      const int32_t limit = kind == dkVarChar ? length : HeapLimit(length);
      // The limit counts bytes of UTF-8, and a character that would be split is dropped whole:
      // with a limit of 4, "abcé" (5 bytes) is stored as "abc".
      const int32_t n = CutUTF8(text.data(), ClampLength(text.size()), limit);
      if (kind == dkVarChar) {
        if (n > 0) std::memcpy(dataBuf, text.data(), static_cast<size_t>(n));
        // The terminating zero comes after the text, so the slot needs length + 1 bytes.
        dataBuf[n] = 0;
      } else {
        // The heap is asked before the new string is allocated, so the answer describes it without
        // this value. Moving the call into the argument list would leave that order unspecified.
        const bool releaseOld = HeapHoldsValues();
        ReplaceHeapBuf(dataBuf, StringHeap->AllocStr(text.data(), n), releaseOld);
      }
      StoreLength(lengthPtr, n);
      break;
    }
    case dkWVarChar:
    case dkExtWVarChar: {
      const std::u16string text = value.AsUString();
      const int32_t limit = kind == dkWVarChar ? length : HeapLimit(length);
      // Here the limit counts UTF-16 units: with a limit of 3, "ab" followed by a surrogate pair
      // is cut to 2 units.
      const int32_t n = CutUTF16(text.data(), ClampLength(text.size()), limit);
      if (kind == dkWVarChar) {
        if (n > 0) std::memcpy(dataBuf, text.data(), 2u * static_cast<size_t>(n));
        // The terminator is two zero bytes, so an inline slot needs 2 * length + 2 bytes.
        dataBuf[2 * n] = 0;
        dataBuf[2 * n + 1] = 0;
      } else {
        const bool releaseOld = HeapHoldsValues();
        ReplaceHeapBuf(dataBuf, StringHeap->AllocWideStr(text.data(), n), releaseOld);
      }
      StoreLength(lengthPtr, n);
      break;
    }
    default: {  // dkGuid
      // Null becomes an empty text with length 0, which GetDataAsVariant later shows as the
      // all-zero GUID.
      const std::string text = VarIsNull(value) ? std::string() : value.AsString();
      const int32_t n = static_cast<int32_t>(
          std::min<size_t>({text.size(), static_cast<size_t>(length),
                            static_cast<size_t>(GuidTextLength)}));
      if (n > 0) std::memcpy(dataBuf, text.data(), static_cast<size_t>(n));
      // A full GUID text puts this zero at index 38, so the slot needs 39 bytes.
      dataBuf[n] = 0;
      StoreLength(lengthPtr, n);
      break;
    }
  }
}

void TData::PutBytesVariant(uint8_t* dataBuf, uint8_t* lengthPtr, TDataKind kind, uint16_t length,
                            const Variant& value) {
  const std::span<const uint8_t> bytes = ByteArrayOf(value);
  if (kind != dkExtVarBytes) {
    // Bytes that do not fit are refused, not cut as text is.
    TRAVO_ASSERT_MSG(bytes.size() <= length, SInvalidDataSize);
    if (!bytes.empty()) std::memcpy(dataBuf, bytes.data(), bytes.size());
    StoreLength(lengthPtr, static_cast<int32_t>(bytes.size()));
    return;
  }
  // The length word cannot count more; a longer value would disagree with its buffer.
  TRAVO_ASSERT_MSG(bytes.size() <= static_cast<size_t>(HeapLimit(length)), SInvalidDataSize);
  const int32_t n = static_cast<int32_t>(bytes.size());
  const bool releaseOld = HeapHoldsValues();
  // The new buffer is filled before ReplaceHeapBuf puts it in the slot, so the slot never refers
  // to a half-written value. An empty array still gets a buffer of its own.
  void* buf = StringHeap->NewBuf(n);
  if (n > 0) std::memcpy(buf, bytes.data(), bytes.size());
  ReplaceHeapBuf(dataBuf, buf, releaseOld);
  StoreLength(lengthPtr, n);
}

void TData::PutBlobVariant(uint8_t* dataBuf, TDataKind kind, const Variant& value) {
  // The slot may hold a heap value cell instead of a TBlob pointer, so it has to be turned into a
  // blob before the pointer is loaded.
  MaterializeHeapValue(dataBuf);
  TBlob* blob = LoadPtr<TBlob>(dataBuf);
  // Unlike the dkVariant case, no object is created here: the slot must have its blob by now.
  TRAVO_ASSERT_MSG(blob != nullptr, "Object for BLOB field = nil");
  // A byte array (the form dkBlob reads as) is stored as its bytes.
  if (kind == dkBlob && value.VType() == (varArray | varByte)) {
    // This branch keeps binary data out of the text conversion below; a dkBlob given any other
    // type of Variant is stored through its text.
    const std::span<const uint8_t> bytes = VarArrayBytes(value);
    blob->SetAsBytes(bytes.data(), bytes.size());
  } else if (kind == dkWText)
    blob->SetAsWideString(VarIsNull(value) ? std::u16string() : value.AsUString());
  else
    blob->SetAsAnsiString(VarIsNull(value) ? std::string() : value.AsString());
}

}  // namespace travo

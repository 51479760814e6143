// Helpers TData's units share: the unit's messages, slot access, text cuts and the guards its
// value conversions use.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "foundation/CRTimeStamp.h"
#include "foundation/MemData.h"
#include "platform/Endian.h"
#include "platform/Format.h"
#include "platform/Unicode.h"

namespace travo::memdata_internal {

// Messages of the unit.
constexpr const char* SCannotConvertType = "Cannot convert type";
constexpr const char* SFieldIsNotBlob = "Field is not BLOB";
constexpr const char* SInvalidVType = "Invalid VType";
constexpr const char* SInvalidDataSize = "Invalid data size";
constexpr const char* SObjectForFieldNil = "Object for field %s (%d) = nil";
constexpr const char* SValueOutOfRange = "Value %s is out of range for type %s";
constexpr const char* SInvalidDateTimeValue = "'%s' is not a valid date and time";
constexpr const char* SEmptyGuid = "{00000000-0000-0000-0000-000000000000}";

// A GUID text is 38 characters; its slot holds them and a NUL.
constexpr int32_t GuidTextLength = 38;

template <class T = void>
inline T* LoadPtr(const uint8_t* p) {
  T* value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

inline void StorePtr(uint8_t* p, const void* value) { std::memcpy(p, &value, sizeof value); }

// The heap kinds keep a pointer to a string-heap buffer in their slot.
inline bool IsHeapKind(TDataKind kind) {
  return kind == dkExtVarChar || kind == dkExtWVarChar || kind == dkExtVarBytes;
}

inline bool IsBlobKind(TDataKind kind) {
  return kind == dkBlob || kind == dkText || kind == dkWText;
}

// How a date kind's slot converts to and from its external form.
inline TDateConvertMode DateModeOf(TDataKind kind) {
  return kind == dkDate ? dcmDate : kind == dkTime ? dcmTime : dcmDateTime;
}

// Where a variable-length value's bytes are: in the slot itself (at most the field's Length) or,
// for a heap kind, behind the pointer the slot holds (no bytes when it is null).
inline const uint8_t* VarValueBytes(const TFieldDesc& fd, const uint8_t* slot, uint16_t& length) {
  if (!IsHeapKind(fd.DataType)) {
    length = std::min<uint16_t>(length, fd.Length);
    return slot;
  }
  const uint8_t* bytes = LoadPtr<const uint8_t>(slot);
  if (bytes == nullptr) length = 0;
  // Values are cut to Length when written; a longer length word would overrun the caller's buffer.
  if (fd.Length > 0) length = std::min<uint16_t>(length, fd.Length);
  return bytes;
}

// A data field has a slot in the data area: neither calculated nor an attribute.
inline bool IsDataField(const TFieldDesc& fd) {
  return fd.FieldKind != fkCalculated && !fd.HasParent;
}

// A data field whose slot holds a heap buffer or an object (a blob only with withBlobs).
inline bool HasComplexSlot(const TFieldDesc& fd, bool withBlobs) {
  return IsDataField(fd) && fd.IsComplex && (!fd.IsBlob || withBlobs);
}

// The character limit of a heap kind: its Length, or the length word's range when Length is 0
// (a record set that declares unbounded text).
inline int32_t HeapLimit(int32_t length) { return length > 0 ? length : 0xFFFF; }

// n bytes of UTF-8 text cut to at most limit without splitting a character.
inline int32_t CutUTF8(const char* text, int32_t n, int32_t limit) {
  if (n <= limit) return n;
  return static_cast<int32_t>(UTF8CutLength(std::string_view(text, static_cast<size_t>(n)),
                                            static_cast<size_t>(limit)));
}

inline int32_t CutUTF16(const char16_t* text, int32_t n, int32_t limit) {
  if (n <= limit) return n;
  return static_cast<int32_t>(UTF16CutLength(std::u16string_view(text, static_cast<size_t>(n)),
                                             static_cast<size_t>(limit)));
}

// The same for UTF-16 text given as (possibly unaligned) little-endian bytes: a cut never
// leaves a lone high surrogate at the end.
inline int32_t CutUTF16Bytes(const uint8_t* text, int32_t n, int32_t limit) {
  if (n <= limit) return n;
  n = std::max(limit, 0);
  if (n > 0) {
    const uint16_t last = LoadLE16(text + 2 * (n - 1));
    if (last >= 0xD800 && last <= 0xDBFF) --n;
  }
  return n;
}

// Trailing blanks and zero units of UTF-16 text held as bytes; the new length in units.
inline int32_t TrimmedLengthW(const uint8_t* text, int32_t n) {
  while (n > 0) {
    const uint16_t unit = LoadLE16(text + 2 * (n - 1));
    if (unit != 0x20 && unit != 0) break;
    --n;
  }
  return n;
}

// A Variant for an offset slot: a plain timestamp counts as UTC (offset 0); every other form
// goes through the offset conversion.
inline TSQLTimeStampOffset VarToSlotTimeStampOffset(const Variant& value) {
  if (value.VType() == VarSQLTimeStamp()) {
    const TSQLTimeStamp ts = VarToSQLTimeStamp(value);
    return TSQLTimeStampOffset{ts.Year, ts.Month, ts.Day, ts.Hour, ts.Minute, ts.Second,
                               ts.Fractions, 0, 0};
  }
  return VarToSQLTimeStampOffset(value);
}

// Bytes a value without a storage rule of its own moves: the reference of a blob, else its slot
// without the length word (dkChar and dkWChar have one; copying Size bytes from DataOffset would
// run past the slot).
inline size_t PlainValueBytes(const TFieldDesc& fd) {
  if (fd.IsBlob) return 8;
  const int32_t n = fd.HasValueLen ? fd.Size - 2 : fd.Size;
  return static_cast<size_t>(std::max(n, 0));
}

// A text size as the Int32 count the cut helpers take.
inline int32_t ClampLength(size_t size) {
  return static_cast<int32_t>(std::min<size_t>(size, 0x7FFFFFFF));
}

[[noreturn]] inline void RaiseCannotConvert() { throw EConvertError(SCannotConvertType); }

[[noreturn]] inline void RaiseOutOfRange(const std::string& value, TDataKind kind) {
  throw EConvertError(Format(SValueOutOfRange, {value, DataKindTypeName(kind)}));
}

inline bool IsTextVariant(TVarType t) {
  return t == varOleStr || t == varString || t == varUString;
}

// The numeric Variant types: 2-6 and 16-21.
inline bool IsNumericVariant(TVarType t) {
  return (t >= varSmallint && t <= varCurrency) || (t >= varShortInt && t <= varUInt64);
}

// A blob shows its rollback copy while this guard lives, when asked and when it has one that it
// is not already showing.
class TRollbackView {
 public:
  TRollbackView(TBlob* blob, bool on) {
    // While the rollback copy is shown, the blob's data is its rollback copy.
    if (on && blob != nullptr && blob->CanRollback() &&
        blob->GetData() != blob->GetRollbackData()) {
      blob->UseRollback(true);
      FBlob = blob;
    }
  }
  ~TRollbackView() {
    if (FBlob != nullptr) FBlob->UseRollback(false);
  }
  TRollbackView(const TRollbackView&) = delete;
  TRollbackView& operator=(const TRollbackView&) = delete;

 private:
  TBlob* FBlob = nullptr;
};

// Frees a temporary value buffer of an override when the value was not the stored one.
class TTempValue {
 public:
  TTempValue(uint8_t*& ptr, const bool& stored) : FPtr(ptr), FStored(stored) {}
  ~TTempValue() {
    if (!FStored && FPtr != nullptr) Marshal::FreeBuffer(FPtr);
  }
  TTempValue(const TTempValue&) = delete;
  TTempValue& operator=(const TTempValue&) = delete;

 private:
  uint8_t*& FPtr;
  const bool& FStored;
};

// A child field's value as its container gives it; a copy the container made for the read
// (not the stored value) is freed with the reader.
class TChildValue {
 public:
  TChildValue(TData& data, const TFieldDesc& fieldDesc, uint8_t* record) {
    data.GetChildFieldValue(fieldDesc, record, Ptr, Length, IsNull, Stored);
  }
  ~TChildValue() {
    if (!Stored && Ptr != nullptr) Marshal::FreeBuffer(Ptr);
  }
  TChildValue(const TChildValue&) = delete;
  TChildValue& operator=(const TChildValue&) = delete;

  uint8_t* Ptr = nullptr;
  uint16_t Length = 0;
  bool IsNull = true;
  bool Stored = true;
};

// The record buffer PostRecord works with.
class TRecBufHolder {
 public:
  explicit TRecBufHolder(uint8_t* record) : FRecord(record) {}
  ~TRecBufHolder() { TData::FreeRecBuf(FRecord); }
  TRecBufHolder(const TRecBufHolder&) = delete;
  TRecBufHolder& operator=(const TRecBufHolder&) = delete;
  uint8_t* get() const { return FRecord; }

 private:
  uint8_t* FRecord;
};

}  // namespace travo::memdata_internal

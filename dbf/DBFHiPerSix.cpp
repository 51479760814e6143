/*
 * Stores and decodes memo references as binary integers inside the record, and leaves fields of
 * other types to TDBFDBase. SetMemoBlock writes the reference through FieldData. GetMemoBlock and
 * ReadFieldValue decode the same bytes, and ReadFieldValue goes on to fetch the memo's content
 * through ReadMemoValue. All of them must agree on the offsets 0, 2 and 6.
 */
#include "dbf/DBFHiPerSix.h"

#include <cstring>

#include "platform/Endian.h"

namespace travo {

namespace {
constexpr int32_t HiPerSixMemoReferenceSize = 10;
}  // namespace

std::unique_ptr<TDBFDBase> TDBFHiPerSix::Create(const std::string& folder,
                                                const std::string& tableName,
                                                TDBFFormat headerFormat) {
  return std::make_unique<TDBFHiPerSix>(folder, tableName, headerFormat);
}

TDBFHiPerSix::TDBFHiPerSix(const std::string& folder, const std::string& tableName,
                           TDBFFormat headerFormat)
    : TDBFDBase(folder, tableName, headerFormat) {
  // Set after the base constructor has run, so the table ends up as dfHiPerSix whatever
  // headerFormat was passed.
  Format = dfHiPerSix;
}

void TDBFHiPerSix::SetMemoBlock(int field, int32_t block, int32_t length) {
  CheckField(field);
  uint8_t* p = FieldData(field);
  const int32_t size = FieldSizes[field];
  std::memset(p, ' ', static_cast<size_t>(size));
  // Leaves before the size check, so a field of any width can be blanked.
  if (length <= 0) return;
  // A reference that does not fit would be cut into a wrong one.
  if (size != HiPerSixMemoReferenceSize) RaiseInvalidData(field);
  StoreLE16(p, 1);
  StoreLE32(p + 2, static_cast<uint32_t>(length));
  StoreLE32(p + 6, static_cast<uint32_t>(block));
}

void TDBFHiPerSix::SetHasMemo(bool flag) {
  // 0x77 is the complement of 0x88: clearing turns 0xED back into 0x65 and keeps the other bits.
  if (flag)
    Header[0] = static_cast<uint8_t>(Header[0] | 0x88);
  else
    Header[0] = static_cast<uint8_t>(Header[0] & 0x77);
}

TDBFMemoFormat TDBFHiPerSix::GetMemoFileClass() {
  return mfHiPerSix;
}
TDBFIndexFileClass TDBFHiPerSix::GetIndexFileClass() {
  return nullptr;
}
std::string TDBFHiPerSix::GetMemoFileExt() {
  return ".SMT";
}
std::string TDBFHiPerSix::GetIndexFileExt() {
  return std::string();
}

bool TDBFHiPerSix::IsFieldNull(int field) {
  CheckField(field);
  if (FieldSizes[field] == 0) return true;
  if (GetFieldType(field) != 'M') return TDBFDBase::IsFieldNull(field);
  if (IsMemoReferenceUnavailable(field)) return true;
  // A blank reference loads as 0x2020, not 1, and so counts as null. The width test comes first to
  // keep the two-byte load inside the field.
  return FieldSizes[field] < 2 || LoadLE16(FieldData(field)) != 1;
}

int32_t TDBFHiPerSix::GetMemoBlock(int field, int32_t& length) {
  CheckField(field);
  length = -1;
  if (GetFieldType(field) != 'M') return TDBFDBase::GetMemoBlock(field, length);
  if (FieldSizes[field] != HiPerSixMemoReferenceSize) RaiseInvalidData(field);
  const uint8_t* p = FieldData(field);
  if (LoadLE16(p) != 1) return 0;
  const uint32_t size = LoadLE32(p + 2);
  const uint32_t block = LoadLE32(p + 6);
  // Both numbers are returned as int32_t, where anything above 0x7FFFFFFF would turn negative.
  if (block > 0x7FFFFFFFu || size > 0x7FFFFFFFu) RaiseInvalidData(field);
  length = static_cast<int32_t>(size);
  return static_cast<int32_t>(block);
}

void TDBFHiPerSix::ReadFieldValue(Variant& value, int field) {
  if (IsReadableText(field)) {
    ReadTextValue(value, field);  // the Variant's text buffer is reused
    return;
  }
  value.Clear();
  if (ReadWithoutRoom(value, field)) return;
  if (GetFieldType(field) != 'M') {
    TDBFDBase::ReadFieldValue(value, field);
    return;
  }
  // A reference of another size cannot be decoded: damaged metadata, not a broken invariant.
  if (FieldSizes[field] != HiPerSixMemoReferenceSize) {
    // The value stays cleared, as it was above; GetMemoBlock raises for such a field regardless of
    // IgnoreDataErrors.
    if (IgnoreDataErrors) return;
    RaiseInvalidData(field);
  }
  const uint8_t* p = FieldData(field);
  if (LoadLE16(p) != 1) return;
  const uint32_t length = LoadLE32(p + 2);
  const uint32_t block = LoadLE32(p + 6);
  if (block == 0 || block > 0x7FFFFFFFu || length > 0x7FFFFFFFu) {
    // Block 0 reads as no value even when errors are not ignored, whatever the length says.
    if (block == 0 || IgnoreDataErrors) return;
    RaiseInvalidData(field);
  }
  ReadMemoValue(value, field, static_cast<int32_t>(block), static_cast<int32_t>(length), false,
                false);
}

}  // namespace travo

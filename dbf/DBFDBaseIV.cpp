/*
 * Handles dBase IV, V and VII tables on top of a shared base class: the memo flag, the production
 * MDX index, the sortable binary field encodings and, for level 7, the longer header, its 48-byte
 * descriptors and the field properties. TDBFDBaseVII deals with its own type letters first and
 * passes the rest down to TDBFDBaseIV and then TDBFDBase. Open loads the field properties that
 * GetFieldDesc later reports, and OpenFile loads them again whenever it opens a new stream. In the
 * sortable encodings a field of zero bytes stands for NULL, so the write methods clear the field
 * before they look at the value. Autoincrement numbers come from a counter inside the field's
 * descriptor, advanced on each append.
 */
#include "dbf/DBFDBaseIV.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "dbf/DBFCodecs.h"
#include "dbf/DBFDBaseInternal.h"
#include "dbf/DBFDescriptor.h"
#include "dbf/DBFFieldTypes.h"
#include "dbf/DBFIndexes.h"
#include "dbf/DBFMdx.h"
#include "platform/Endian.h"
#include "platform/Exceptions.h"
#include "platform/FileSystem.h"
#include "platform/Format.h"

namespace travo {

using namespace dbf_internal;

namespace {

// Messages.
constexpr const char* SUnknownFieldLength7 = "Unknown field length for field %s type %s";
constexpr const char* SIndexFileMissing =
    "The index file %s of the table %s is missing: writing the table would leave it stale "
    "(with IgnoreIndexErrors the table is written without it)";
constexpr const char* SIndexNotWritable =
    "The production index of the table %s cannot be kept up to date: its format is not supported";
constexpr const char* SInvalidInteger = "Value %s does not fit the integer field \"%s\"";
constexpr const char* SAutoincExhausted =
    "The autoincrement values of the field \"%s\" are exhausted";
// The number is the position of the property record, counted from 1, when ReadProperties reports
// it, but the number of the field when ReadPropertyValue does.
constexpr const char* SInvalidFieldProperty = "Invalid field property %d: %s";
constexpr const char* SPropsNotSupported = "Not supported: types memo, binary, blob in props %s";
constexpr const char* SUnknownPropType = "Unknown prop type %d";

}  // namespace

// ---------------------------------------------------------------------------------------------
// dBase IV and dBase V

std::unique_ptr<TDBFDBase> TDBFDBaseIV::Create(const std::string& folder,
                                               const std::string& tableName,
                                               TDBFFormat headerFormat) {
  return std::make_unique<TDBFDBaseIV>(folder, tableName, headerFormat);
}

TDBFDBaseIV::TDBFDBaseIV(const std::string& folder, const std::string& tableName,
                         TDBFFormat headerFormat)
    : TDBFDBase(folder, tableName, headerFormat) {
  // Set after the base constructor has run; derived constructors assign Format again in their own
  // bodies, so the most derived class decides.
  Format = dfdBaseIV;
}

// Changes the version byte in the header buffer in memory. Setting the flag turns 0x03 into 0x8B;
// clearing it turns 0x8B back into 0x0B, not 0x03.
void TDBFDBaseIV::SetHasMemo(bool flag) {
  if (flag) {
    Header[DBFHeaderVersion] = static_cast<uint8_t>(Header[DBFHeaderVersion] | 0x88);
    return;
  }
  // 0x0B (version 3 with the dBase IV/V mark) keeps its mark: clearing it would turn the table
  // into a dBase III one for every reader.
  uint8_t b = static_cast<uint8_t>(Header[DBFHeaderVersion] & 0x7F);
  // Versions whose low three bits are not 3 lose bit 0x08 too: 0x8C becomes 0x0C above and 0x04
  // here.
  if ((b & 0x07) != 0x03) b = static_cast<uint8_t>(b & 0x77);
  Header[DBFHeaderVersion] = b;
}

// Leaves IndexFile unset when the header announces no index. Otherwise it either attaches the
// index or throws, except for a read-only, non-exclusive connection, which may go on without one.
void TDBFDBaseIV::OpenIndex() {
  if ((Header[DBFHeaderTableFlags] & DBFTableHasIndex) == 0) return;
  NativeIndexKind = niMDX;
  TDBFIndexFileClass cls = GetIndexFileClass();
  if (cls == nullptr) {
    // Without the MDX layer a table is read without its index; writing it would leave the
    // index stale.
    if (!(OpenReadOnly && ConnectMode != cmExclusive))
      throw Exception(Msg(SIndexNotWritable, {FileName}));
    return;
  }
  // A table whose index file is gone still reads; writing it would leave the index stale.
  bool exists = false;
  // The call also sets exists, and the name is needed for the error even when the file is not
  // there.
  const std::string name = IndexFileToOpen(exists);
  if (!exists) {
    if (OpenReadOnly && ConnectMode != cmExclusive) return;
    throw Exception(Msg(SIndexFileMissing, {name, FileName}));
  }
  // The index class opens the file, reads its tags and reports their key expressions through
  // MarkKeyFields; the object kept with parked files reads them again over its stream.
  if (std::unique_ptr<TDBFIndexFile> kept = TakeIndexToReread(name)) {
    std::vector<std::string> expressions;
    // The expressions are read and marked before the object moves into IndexFile, so an exception
    // here leaves no half-prepared index attached.
    kept->GetTagExpressions(expressions);
    MarkKeyFields(expressions);
    IndexFile = std::move(kept);
    return;
  }
  IndexFile = cls(*this, name, false);
}

TDBFMemoFormat TDBFDBaseIV::GetMemoFileClass() {
  return mfdBaseIV;
}
TDBFIndexFileClass TDBFDBaseIV::GetIndexFileClass() {
  return &TMDXFile::CreateIndex;
}
std::string TDBFDBaseIV::GetIndexFileExt() {
  return ".MDX";
}

bool TDBFDBaseIV::IsFieldNull(int field) {
  CheckField(field);
  // A field without any bytes in the record has nowhere to keep a value and counts as NULL,
  // whatever its type.
  if (FieldSizes[field] == 0) return true;
  // No double encodes to zero bytes (0.0 is 80 00 .. 00): they are a field never written, or
  // a NULL written.
  if (GetFieldType(field) == 'O') return IsFieldFilledWith(field, 0, true);
  return TDBFDBase::IsFieldNull(field);
}

void TDBFDBaseIV::ReadSortableDouble(Variant& value, int field) {
  // The encoding takes eight bytes; a narrower field would make the decoder read into the bytes
  // that follow it.
  if (FieldSizes[field] < 8) RaiseInvalidData(field);
  value = Variant(DecodeSortableDouble(FieldData(field)));
}

// Stores a value in an 'O' field. Null values and blank text return early and leave the zero bytes
// that IsFieldNull recognises; a value that cannot be converted throws.
void TDBFDBaseIV::WriteSortableDouble(int field, const TVirtualValue& value) {
  uint8_t* p = FieldData(field);
  // Clearing the full width also covers the bytes past the eighth, which the encoder does not
  // touch.
  std::memset(p, 0, static_cast<size_t>(FieldSizes[field]));
  if (FieldSizes[field] < 8) RaiseInvalidData(field);
  if (!HasValue(value)) return;
  const Variant v = ValueVariant(value);
  double d = 0;
  switch (value.ValueType) {
    case vtInteger:
      // A boolean arrives as an integer value and is stored as 1.0 or 0.0.
      d = v.VType() == varBoolean ? (v.RawBoolean() ? 1.0 : 0.0) : static_cast<double>(v.AsInt64());
      break;
    case vtFloat:
      // Dates share the float value type, so the variant's own type is what keeps a date from
      // being stored as a day count.
      if (v.VType() == varDate) RaiseDataTypeMismatch(field);
      d = v.AsDouble();
      break;
    case vtText:
    case vtAnsiText:
    case vtWideText: {
      std::string text = ValueText(value);
      std::string_view t = TrimBlanks(text);
      // The zero bytes set above already mean NULL, so blank text needs no encoding.
      if (t.empty()) return;
      if (!ParseDouble(t, d)) RaiseInvalidNumber(field, text);
      break;
    }
    default:
      throw Exception(Msg(SDataTypeMismatch, {GetFieldName(field)}));
  }
  EncodeSortableDouble(d, p);
}

void TDBFDBaseIV::ReadFieldValue(Variant& value, int field) {
  // Zero-width fields are settled first, because the code below expects bytes at the field's
  // position.
  if (ReadWithoutRoom(value, field)) return;
  if (GetFieldType(field) == 'O') {
    value.Clear();
    if (IsFieldNull(field)) {
      value = Variant::Null();
      return;
    }
    ReadSortableDouble(value, field);
    return;
  }
  TDBFDBase::ReadFieldValue(value, field);
}

void TDBFDBaseIV::WriteFieldValue(int field, TVirtualValue& value, bool appending) {
  if (WithoutRoom(field, value)) return;  // NULL: nothing to write
  if (GetFieldType(field) == 'O') {
    WriteSortableDouble(field, value);
    return;
  }
  TDBFDBase::WriteFieldValue(field, value, appending);
}

std::unique_ptr<TDBFDBase> TDBFDBaseV::Create(const std::string& folder,
                                              const std::string& tableName,
                                              TDBFFormat headerFormat) {
  return std::make_unique<TDBFDBaseV>(folder, tableName, headerFormat);
}

TDBFDBaseV::TDBFDBaseV(const std::string& folder, const std::string& tableName,
                       TDBFFormat headerFormat)
    : TDBFDBaseIV(folder, tableName, headerFormat) {
  Format = dfdBaseV;
}

// The base methods ask through these two virtuals, so the dBase V tables of permitted and
// indexable letters replace the inherited answers.
bool TDBFDBaseV::IsTypeAllowed(char letter) {
  return DBFIsTypeAllowed(dfdBaseV, letter);
}
bool TDBFDBaseV::IsIndexableType(char letter) {
  return DBFIsIndexableType(dfdBaseV, letter);
}

// ---------------------------------------------------------------------------------------------
// dBase VII

std::unique_ptr<TDBFDBase> TDBFDBaseVII::Create(const std::string& folder,
                                                const std::string& tableName,
                                                TDBFFormat headerFormat) {
  return std::make_unique<TDBFDBaseVII>(folder, tableName, headerFormat);
}

TDBFDBaseVII::TDBFDBaseVII(const std::string& folder, const std::string& tableName,
                           TDBFFormat headerFormat)
    : TDBFDBaseIV(folder, tableName, headerFormat) {
  Format = dfdBaseVII;
  // The sizes follow the layout the header has, not the format chosen for the object: a dBase VII
  // object over another header keeps the sizes the base set. Counter and descriptor offsets are
  // computed from both values.
  if (HeaderFormat == dfdBaseVII) {
    HeaderLength = 68;
    DescriptorSize = 48;
  }
}

bool TDBFDBaseVII::IsTypeAllowed(char letter) {
  return DBFIsTypeAllowed(dfdBaseVII, letter);
}

bool TDBFDBaseVII::IsNullableType(char letter, uint8_t flags) {
  // An autoincrement field gets its number on append and has no byte pattern for NULL.
  if (letter == '+') return false;
  return TDBFDBaseIV::IsNullableType(letter, flags);
}

bool TDBFDBaseVII::IsIndexableType(char letter) {
  return DBFIsIndexableType(dfdBaseVII, letter);
}

bool TDBFDBaseVII::IsAutoIncrementField(int field) {
  return GetFieldType(field) == '+';
}

bool TDBFDBaseVII::IsMemoType(char letter) {
  return DBFIsMemoType(dfdBaseVII, letter);
}

// Fills one descriptor for a new column and adds the column's width to recordSize, the running
// record length. Without the level 7 layout the base fills the short descriptor and '+' columns
// are refused.
void TDBFDBaseVII::FillFieldDescriptor(uint8_t* descriptor, TColumnInfo& column,
                                       int32_t& recordSize) {
  if (!IsLevel7Layout()) {
    TDBFDBaseIV::FillFieldDescriptor(descriptor, column, recordSize);
    // Only the 48-byte descriptors keep an autoincrement counter: such a column could never
    // be numbered.
    if (TDBFConstDescriptor(descriptor, false).Letter() == '+')
      throw Exception(Msg(SNewTypeNotAllowed, {"+", column.Name, FormatKeyName(), FileName}));
    return;
  }
  // Names are read back as at most 31 bytes: that is what is written.
  std::string name = EncodeFieldName(column.Name, 31);
  // Copies just the encoded name; the bytes after a shorter name stay as the caller left them.
  std::memcpy(descriptor, name.data(), name.size());
  const char letter = ColumnTypeLetter(descriptor, column);
  const TDBFDescriptor d(descriptor, true);
  d.SetLetter(letter);
  // A letter of one size only (O) takes neither a declared length nor decimals.
  const TDBFFieldTrait* trait = DBFFindFieldTrait(letter, Format);
  const bool exact = trait != nullptr && trait->SizeRule == srExact;
  int32_t length = 0;
  if (IsMemoType(letter)) {
    length = 10;  // the width of a memo reference, whatever the column declares
  } else if (column.Length > 0 && !exact) {
    // The length is stored in a single byte, so 255 is the widest field and a larger one would be
    // cut: 300 would become 44.
    if (column.Length > 255)
      throw Exception(
          Msg(SWrongSize, {column.Name, std::string(1, letter), column.Length, FileName}));
    length = column.Length;
  } else {
    // Reached for a column without a positive length and for types of one exact size; a letter
    // without a default length cannot be laid out and throws.
    length = DBFDefaultLengthOf(letter);
    if (length <= 0) throw Exception(Msg(SUnknownFieldLength7, {column.Name, column.DataType}));
  }
  d.SetLength(static_cast<uint8_t>(length));
  recordSize += length;
  // A negative scale means none was declared and becomes 0.
  int32_t scale = (column.Scale >= 0 && !exact) ? column.Scale : 0;
  if (scale > 255)
    throw Exception(Msg(SWrongSize, {column.Name, std::string(1, letter), scale, FileName}));
  CheckNewDecimals(column, letter, length, scale);
  d.SetDecimals(static_cast<uint8_t>(scale));
  // The counter holds the next number to hand out, so the first appended record gets 1; other
  // columns store 0.
  d.SetNextAutoIncrement(column.AutoIncrement != 0 ? 1u : 0u);
}

void TDBFDBaseVII::SetIndexFlag(uint8_t* descriptor, uint8_t constraintKind) {
  if (!IsLevel7Layout()) {
    TDBFDBaseIV::SetIndexFlag(descriptor, constraintKind);
    return;
  }
  // The level 7 descriptor is marked for a primary key and cleared for other constraint kinds.
  TDBFDescriptor(descriptor, true).SetIndexMark(constraintKind == ctPrimaryKey ? 1 : 0);
}

// Loads the base state first, since the layout test and the property offsets depend on the header
// it reads. Old properties are dropped even when the table turns out to have none.
void TDBFDBaseVII::Open() {
  TDBFDBaseIV::Open();
  PropertiesOffset = 0;
  Properties.clear();
  if (HeaderFormat != dfdBaseVII || !IsLevel7Layout()) return;
  // The properties are read now, so that the columns can be described before any OpenFile.
  Stream = OpenTableStream(GetFileMode(true));
  // Closes the temporary stream on return and when ReadProperties throws. Stream is then null
  // again, which is how OpenFile knows that it opened a new one.
  struct CloseGuard {
    std::unique_ptr<TStream>& s;
    ~CloseGuard() { s.reset(); }
  } guard{Stream};
  ReadProperties();
}

bool TDBFDBaseVII::OpenFile(bool readOnly, bool flag) {
  // Must be noted before the base call, which may set Stream.
  const bool wasOpen = Stream != nullptr;
  bool result = TDBFDBaseIV::OpenFile(readOnly, flag);
  // A newly opened stream may show properties another writer changed since Open.
  if (!wasOpen && Stream != nullptr) ReadProperties();
  return result;
}

// Rebuilds Properties from the block that follows the field descriptors: a 16-byte head, then
// records of 15 bytes, each pointing to its data. Needs an open Stream and moves its position.
// Short reads and failed seeks throw even with IgnoreMetadataErrors, which covers just the
// inconsistent records.
void TDBFDBaseVII::ReadProperties() {
  PropertiesOffset = 0;
  Properties.clear();
  if (HeaderFormat != dfdBaseVII || !IsLevel7Layout() || !Stream) return;
  const int64_t start = DataOffset;
  const int64_t headerSize = GetHeaderSize();
  // A header that ends here has no room for the block, so PropertiesOffset stays 0.
  if (start + 16 >= headerSize) return;
  uint8_t head[16];
  if (Stream->Seek(start, soBeginning) != start) throw Exception(SSeekError);
  int64_t n = Stream->Read(head, sizeof head);
  if (n < static_cast<int64_t>(sizeof head))
    throw Exception(Msg(SErrorReaded, {n}) +
                    travo::Format(SReadExpected,
                                  {static_cast<int64_t>(sizeof head), start, FileName}));
  // Set once the head has been read, so it is also non-zero for a block that lists no properties.
  PropertiesOffset = start;
  const int64_t fileSize = Stream->Size();
  const uint16_t count = LoadLE16(head);
  // Offsets inside the block count from its start, not from the start of the file: with start 200
  // and a stored 16, the first record is at 216.
  const int64_t first = start + LoadLE16(head + 2);
  auto damaged = [&](int number) {
    if (IgnoreMetadataErrors) return;
    throw Exception(Msg(SInvalidFieldProperty, {number, FileName}));
  };
  for (int i = 0; i < count; ++i) {
    const int64_t at = first + static_cast<int64_t>(i) * 15;
    // Later records lie further on still, so the loop ends here; a record with bad contents is
    // merely skipped below.
    if (at + 15 > fileSize) {
      damaged(i + 1);
      break;
    }
    uint8_t r[15];
    if (Stream->Seek(at, soBeginning) != at) throw Exception(SSeekError);
    n = Stream->Read(r, sizeof r);
    if (n < static_cast<int64_t>(sizeof r))
      throw Exception(Msg(SErrorReaded, {n}) +
                      travo::Format(SReadExpected, {static_cast<int64_t>(sizeof r), at, FileName}));
    TDBFDBase7StandardDescriptor prop;
    prop.FieldNumber = LoadLE16(r + 2);
    prop.Kind = r[4];
    prop.DataType = r[5];
    prop.Standard = r[6];
    prop.DataOffset = LoadLE16(r + 11);
    prop.DataLength = LoadLE16(r + 13);
    const int64_t dataAt = start + prop.DataOffset;
    // The data range is checked against the file size before the buffer is allocated and read, so
    // a wrong offset is treated as a damaged record and not as a read error.
    if (prop.Standard != 2 || prop.DataLength == 0 || dataAt + prop.DataLength > fileSize) {
      damaged(i + 1);
      continue;
    }
    prop.Data.assign(prop.DataLength, 0);
    if (Stream->Seek(dataAt, soBeginning) != dataAt) throw Exception(SSeekError);
    n = Stream->Read(prop.Data.data(), prop.DataLength);
    if (n < prop.DataLength)
      throw Exception(Msg(SErrorReaded, {n}) +
                      travo::Format(SReadExpected, {int64_t{prop.DataLength}, dataAt, FileName}));
    Properties.push_back(std::move(prop));
  }
}

// Tells whether the field at this zero-based index, or one after it, has a property. For field 2
// the numbers 3 and up match, since number 3 is index 2.
bool TDBFDBaseVII::HasFieldPropertiesFrom(int field) const {
  // Properties number their fields from 1.
  for (const TDBFDBase7StandardDescriptor& prop : Properties)
    if (prop.FieldNumber > field) return true;
  return false;
}

// Converts the raw bytes of a property to a variant, following the encoding that the same letter
// has in a record. Sizes that do not match throw here, regardless of IgnoreMetadataErrors.
Variant TDBFDBaseVII::ReadPropertyValue(const TDBFDBase7StandardDescriptor& prop) {
  // DataType is an index into the table of letters; one past its end yields a zero letter, which
  // the default case reports as '?'.
  const char letter =
      prop.DataType < DBFPropertyTypeLetters.size() ? DBFPropertyTypeLetters[prop.DataType] : '\0';
  const TBytes& data = prop.Data;
  std::string_view raw(reinterpret_cast<const char*>(data.data()), data.size());
  auto needSize = [&](size_t size) {
    if (data.size() != size)
      throw Exception(Msg(SInvalidFieldProperty, {prop.FieldNumber, FileName}));
  };
  switch (letter) {
    case 'C': {
      // Trailing padding goes, leading blanks stay because they belong to the text.
      size_t e = data.size();
      while (e > 0 && IsTrimByte(data[e - 1])) --e;
      return Variant(DecodeText(Encoding, std::span<const uint8_t>(data.data(), e)));
    }
    case 'N':
    case 'F': {
      // Numbers are returned as trimmed text, not as doubles, so no digit is lost.
      std::string_view t = TrimBlanks(raw);
      if (t.empty()) return Variant::Null();
      // Digits as a rule, but the bytes come from the file: they leave as UTF-8 whatever they are.
      return Variant(DecodeText(Encoding, std::span<const uint8_t>(
                                              reinterpret_cast<const uint8_t*>(t.data()), t.size())));
    }
    case 'D': {
      needSize(8);
      std::string_view t = TrimBlanks(raw);
      if (t.empty()) return Variant::Null();
      int64_t y = 0, m = 0, d = 0;
      TDateTime date = 0;
      // The text must be eight digits, year first: "20240131" gives 2024, 1 and 31. The length is
      // tested before substr, which would throw its own exception on a shorter text.
      if (t.size() != 8 || !ParseInt64(t.substr(0, 4), y) || !ParseInt64(t.substr(4, 2), m) ||
          !ParseInt64(t.substr(6, 2), d) ||
          !TryEncodeDate(static_cast<int>(y), static_cast<int>(m), static_cast<int>(d), date))
        throw Exception(Msg(SInvalidFieldProperty, {prop.FieldNumber, FileName}));
      return Variant::FromDate(date);
    }
    case 'I':
      needSize(4);
      return Variant(DecodeSortableInt32(data.data()));
    case '+':
      needSize(4);
      // The top bit is a marker and not part of the number: 80 00 00 05 reads as 5.
      return Variant(static_cast<int64_t>(LoadBE32(data.data()) & 0x7FFFFFFFu));
    case '@':
      needSize(8);
      return Variant::FromDate(DecodeSortableTimeStamp(data.data()));
    case 'O':
      needSize(8);
      return Variant(DecodeSortableDouble(data.data()));
    case 'L':
      // Just the capital letters T and F count; other contents, an empty property included, read
      // as NULL.
      if (!data.empty() && data[0] == 'T') return Variant(true);
      if (!data.empty() && data[0] == 'F') return Variant(false);
      return Variant::Null();
    case 'B':
    case 'G':
    case 'M':
    case 'W':
      throw Exception(Msg(SPropsNotSupported, {FileName}));
    default:
      throw Exception(Msg(SUnknownType, {std::string(1, letter == 0 ? '?' : letter)}));
  }
}

// Extends the base description with what the properties say about this column. When several
// records of one kind name the same field, the last one wins.
void TDBFDBaseVII::GetFieldDesc(int field, int32_t& counter, TVirtualFieldDesc& desc) {
  TDBFDBaseIV::GetFieldDesc(field, counter, desc);
  // A time stamp keeps its milliseconds: SQL sees them as the six digits of microseconds a
  // bound datetime has, so that the text of the value written is the text read.
  if (GetFieldType(field) == '@') desc.Scale = 6;
  for (const TDBFDBase7StandardDescriptor& prop : Properties) {
    // FieldNumber counts from 1 and field from 0.
    if (prop.FieldNumber != field + 1) continue;
    switch (prop.Kind) {
      case 1:
        // A column that can read back as NULL is not described as required, even with this
        // property; of the fields that have room, that leaves the '+' ones.
        desc.Required = !CanFieldReadNull(field);
        break;
      case 4:
        desc.DefaultValue = ReadPropertyValue(prop);
        break;
      // These kinds are accepted without effect, so that they do not end up as unknown ones.
      case 2:
      case 3:
      case 6:
        break;
      default:
        if (!IgnoreMetadataErrors) throw Exception(Msg(SUnknownPropType, {prop.Kind}));
        break;
    }
  }
}

// This and the next three getters choose between the two descriptor layouts, whose members sit at
// different offsets; reading one through the other would return unrelated bytes.
char TDBFDBaseVII::GetFieldType(int field) {
  if (!IsLevel7Layout()) return TDBFDBaseIV::GetFieldType(field);
  return TDBFConstDescriptor(ReadFieldDescriptor(field), true).Letter();
}

int32_t TDBFDBaseVII::GetFieldSize(int field) {
  if (!IsLevel7Layout()) return TDBFDBaseIV::GetFieldSize(field);
  return TDBFConstDescriptor(ReadFieldDescriptor(field), true).Length();
}

uint8_t TDBFDBaseVII::GetFieldDecimals(int field) {
  if (!IsLevel7Layout()) return TDBFDBaseIV::GetFieldDecimals(field);
  return TDBFConstDescriptor(ReadFieldDescriptor(field), true).Decimals();
}

std::string TDBFDBaseVII::GetFieldName(int field) {
  if (!IsLevel7Layout()) return TDBFDBaseIV::GetFieldName(field);
  // Limits the read to the 32 bytes of the name area, so a name without a terminator cannot run
  // into the type letter.
  return DecodeFieldName(ReadName31(ReadFieldDescriptor(field).first(32)));
}

bool TDBFDBaseVII::CanFieldReadNull(int field) {
  CheckField(field);
  // Comes before the type test, so even an autoincrement field without room reads as NULL.
  if (FieldSizes[field] == 0) return true;
  return GetFieldType(field) != '+';
}

// Must agree with ReadFieldValue and WriteFieldValue: what a write leaves for NULL has to be
// recognised here.
bool TDBFDBaseVII::IsFieldNull(int field) {
  CheckField(field);
  if (FieldSizes[field] == 0) return true;
  switch (GetFieldType(field)) {
    case '+':
      return false;
    // No integer or double encodes to zero bytes (0 is 80 00 00 00): they are a field never
    // written, or a NULL written.
    case 'I':
    case 'O':
      return IsFieldFilledWith(field, 0, true);
    case '@':
      // A time stamp too narrow for its eight bytes counts as NULL, whereas ReadFieldValue raises
      // an error for a narrow integer.
      return FieldSizes[field] < 8 || IsFieldFilledWith(field, 0, true);
    default:
      return TDBFDBaseIV::IsFieldNull(field);
  }
}

void TDBFDBaseVII::ReadFieldValue(Variant& value, int field) {
  value.Clear();
  if (ReadWithoutRoom(value, field)) return;
  const uint8_t* p = FieldData(field);
  switch (GetFieldType(field)) {
    case 'I':
      // Checked before the NULL test, so a field that is too narrow is an error even when its
      // bytes are zero.
      if (FieldSizes[field] < 4) RaiseInvalidData(field);
      if (IsFieldNull(field)) {
        value = Variant::Null();
        return;
      }
      value = Variant(DecodeSortableInt32(p));
      return;
    case '+':
      if (FieldSizes[field] < 4) RaiseInvalidData(field);
      // No NULL test: IsFieldNull is false for a '+' field with room, and the marker bit is masked
      // off the number.
      value = Variant(static_cast<int64_t>(LoadBE32(p) & 0x7FFFFFFFu));
      return;
    case '@':
      // Eight zero bytes are the empty timestamp: no value, as IsFieldNull says.
      if (IsFieldNull(field)) {
        value = Variant::Null();
        return;
      }
      // Bytes that are no valid time stamp become NULL with IgnoreDataErrors and an invalid data
      // error without it.
      try {
        value = Variant::FromDate(DecodeSortableTimeStamp(p));
      } catch (const EConvertError&) {
        if (IgnoreDataErrors) {
          value = Variant::Null();
          return;
        }
        RaiseInvalidData(field);
      }
      return;
    default:
      TDBFDBaseIV::ReadFieldValue(value, field);
      return;
  }
}

// Accepts a date variant or text in a form FieldTextToDateTime understands. Plain numbers are
// refused, since nothing tells whether they mean days.
TDateTime TDBFDBaseVII::ValueToTimeStamp(int field, const TVirtualValue& value) {
  const Variant v = ValueVariant(value);
  switch (value.ValueType) {
    case vtFloat:
      if (v.VType() != varDate) RaiseDataTypeMismatch(field);
      return v.AsDouble();
    case vtText:
    case vtAnsiText:
    case vtWideText:
      return FieldTextToDateTime(field, ValueText(value));
    default:
      throw Exception(Msg(SDataTypeMismatch, {GetFieldName(field)}));
  }
}

// Stores a value in the record buffer. For an appended '+' field it also works the other way:
// value is replaced by the number assigned, so the caller's object changes.
void TDBFDBaseVII::WriteFieldValue(int field, TVirtualValue& value, bool appending) {
  if (WithoutRoom(field, value)) return;  // NULL: nothing to write
  uint8_t* p = FieldData(field);
  const int32_t size = FieldSizes[field];
  switch (GetFieldType(field)) {
    case 'I': {
      if (size < 4) RaiseInvalidData(field);
      // Clearing comes before the checks, so a null value or blank text can return at once and
      // leave NULL behind.
      std::memset(p, 0, static_cast<size_t>(size));
      if (!HasValue(value)) return;
      const Variant v = ValueVariant(value);
      int64_t n = 0;
      bool ok = true;
      switch (value.ValueType) {
        case vtInteger:
          n = WholeOfBoundInteger(v);
          break;
        case vtFloat: {
          const double d = DoubleOfBoundFloat(field, v);
          // Fractions, infinities and NaN fail here, and the limit keeps the cast to int64_t
          // defined. 3000000000.0 passes this test and is refused by the int32 range check below;
          // 2.5 is refused already.
          ok = std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 4294967296.0;
          if (ok) n = static_cast<int64_t>(d);
          break;
        }
        case vtText:
        case vtAnsiText:
        case vtWideText: {
          const std::string text = ValueText(value);
          const std::string_view t = TrimBlanks(text);
          if (t.empty()) return;
          ok = ParseWholeNumber(t, std::numeric_limits<int32_t>::min(),
                                std::numeric_limits<int32_t>::max(), n);
          // Text that is no number at all is told so; a number the field cannot hold below.
          double d = 0;
          // "abc" raises the invalid number error, while "3000000000" parses as a double and falls
          // through to the error about the field's range.
          if (!ok && !ParseDouble(t, d)) RaiseInvalidNumber(field, text);
          break;
        }
        default:
          throw Exception(Msg(SDataTypeMismatch, {GetFieldName(field)}));
      }
      if (!ok || n < std::numeric_limits<int32_t>::min() || n > std::numeric_limits<int32_t>::max())
        throw EConvertError(Msg(SInvalidInteger, {ShownText(VarToStr(v)), GetFieldName(field)}));
      EncodeSortableInt32(static_cast<int32_t>(n), p);
      return;
    }
    case '+': {
      if (!appending) return;  // an update keeps the number the field holds
      if (!IsLevel7Layout() || size < 4) RaiseInvalidData(field);
      // Runs before the counter is touched, so a value refused here uses up no number.
      CheckAutoIncrementValue(field, value, nullptr);
      // A view over the descriptor in Descriptors: changes made through d are what WriteDescriptor
      // or the pending header write will store.
      const TDBFDescriptor d(&Descriptors[static_cast<size_t>(field) * DescriptorSize], true);
      constexpr int64_t counterAt = TDBFDescriptor::NextAutoIncrementAt;
      // Another table object may have numbered records since the descriptors were read: the
      // counter on disk is the one to continue, and the one a failed append puts back.
      // (A held statement that already appended holds the file: its counter is the one.)
      if (Stream && !(HoldsFileAlone() && HeaderPending)) {
        // For the third field, index 2, with a 68-byte header the descriptor starts at 68 + 2 * 48
        // = 164, and counterAt is added to that.
        const int64_t at = HeaderLength + static_cast<int64_t>(field) * DescriptorSize + counterAt;
        uint8_t disk[4];
        // If the seek or read falls short, the counter already in memory is used.
        if (Stream->Seek(at, soBeginning) == at && Stream->Read(disk, sizeof disk) == 4) {
          std::memcpy(d.Data() + counterAt, disk, sizeof disk);
          const size_t saved = static_cast<size_t>(field) * DescriptorSize + counterAt;
          if (AppendDescriptors.size() == Descriptors.size())
            std::memcpy(&AppendDescriptors[saved], disk, sizeof disk);
        }
      }
      const uint32_t next = d.NextAutoIncrement();
      // The number must fit 31 bits because the top bit is the marker. 2147483647 is the last one
      // given out; the counter then stands at 0x80000000 and the next append throws.
      if (next > 0x7FFFFFFFu) throw Exception(Msg(SAutoincExhausted, {GetFieldName(field)}));
      d.SetNextAutoIncrement(next + 1);
      // A statement that holds the file alone can postpone the write, as nobody else reads the
      // counter meanwhile; otherwise it goes out at once, so that other table objects do not
      // assign the same number.
      if (HoldsFileAlone())
        DescriptorsPending = true;  // written with the header at the statement's end
      else
        WriteDescriptor(field);
      std::memset(p, 0, static_cast<size_t>(size));
      // With next at 5 the field becomes 80 00 00 05 and the counter 6. Big-endian order makes the
      // bytes sort like the numbers.
      StoreBE32(p, next | 0x80000000u);
      // All three members are set together, so later readers of value see the assigned number
      // whichever one they use.
      value.Value = Variant(static_cast<int64_t>(next));
      value.ValueType = vtInteger;
      value.Int64Value = next;
      return;
    }
    case '@': {
      if (size < 8) RaiseInvalidData(field);
      std::memset(p, 0, static_cast<size_t>(size));
      if (!HasValue(value)) return;
      // Blank text is no value: the eight zero bytes that read back as NULL.
      const bool text = value.ValueType == vtText || value.ValueType == vtAnsiText ||
                        value.ValueType == vtWideText;
      if (text && TrimBlanks(ValueText(value)).empty()) return;
      // The conversion happens after the field was cleared, so text that is no date throws with
      // the zero bytes already in place.
      EncodeSortableTimeStamp(ValueToTimeStamp(field, value), p);
      return;
    }
    default:
      TDBFDBaseIV::WriteFieldValue(field, value, appending);
      return;
  }
}

}  // namespace travo

// TDBFDBase: creating and dropping tables, and the fields of key expressions.

#include "dbf/DBFDBase.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dbf/DBFCodecs.h"
#include "dbf/DBFDBaseInternal.h"
#include "dbf/DBFDescriptor.h"
#include "dbf/DBFFieldTypes.h"
#include "dbf/DBFIndexes.h"
#include "dbf/DBFParser.h"
#include "foundation/CLRClasses.h"
#include "foundation/MemBlob.h"
#include "platform/Endian.h"
#include "platform/Exceptions.h"
#include "platform/FileSystem.h"
#include "platform/Format.h"

namespace travo {

using namespace dbf_internal;

namespace {

// Messages.
constexpr const char* SUnknownFieldLength = "Unknown field length for field %s of type %s in file %s";
constexpr const char* SEmptyFieldName = "Field %d has no name (%s)";
constexpr const char* SDecimalsTooMany =
    "The field \"%s\" of width %d cannot have %d decimals (%s)";

// Expressions work on plain values: a memo's blob becomes its text, or its bytes for a binary
// memo. A blob the table read for the expression is released; one a caller handed in stays the
// caller's.
void MemoToExpressionValue(Variant& value, bool binary, bool owned) {
  const TBlob* blob = BlobOf(value);
  if (blob == nullptr) return;
  auto plainValue = [blob, binary] {
    return binary ? VarArrayFromBytes(blob->GetAsBytes()) : Variant(blob->GetAsString());
  };
  if (!owned) {
    value = plainValue();
    return;
  }
  Variant plain;
  {
    BlobValueGuard release(value);  // also when reading the blob fails
    plain = plainValue();
  }
  value = std::move(plain);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Table creation and removal

namespace {

uint8_t NewTableVersionByte(TDBFFormat format) {
  switch (format) {
    case dfdBaseIV:
    case dfdBaseV:
    case dfClipper:
      return 0x0B;
    case dfdBaseVII:
      return 0x04;
    case dfFoxPro2:
    case dfCodebase:
      return 0x75;
    case dfVisualFoxPro:
      return 0x30;
    case dfHiPerSix:
      return 0x65;
    default:
      return 0x03;
  }
}

}  // namespace

char TDBFDBase::ColumnTypeLetter(uint8_t* descriptor, TColumnInfo& column) {
  char letter = DBFColumnTypeLetter(column.DataType, column.DBType, column.Name);
  AdjustFieldType(descriptor, column, letter);
  if (!IsTypeAllowed(letter))
    throw Exception(Msg(SNewTypeNotAllowed,
                        {std::string(1, letter), column.Name, FormatKeyName(), FileName}));
  return letter;
}

void TDBFDBase::FillFieldDescriptor(uint8_t* descriptor, TColumnInfo& column, int32_t& recordSize) {
  std::string name = column.Name;
  name = CasedName(std::move(name));
  // Names are read back as at most 10 bytes: a longer name written would not be found again.
  name = EncodeFieldName(name, 10);
  std::memcpy(descriptor, name.data(), name.size());
  const char letter = ColumnTypeLetter(descriptor, column);
  const TDBFDescriptor d(descriptor, false);
  d.SetLetter(letter);
  int32_t length = 0;
  if (IsMemoReferenceLetter(letter)) {
    // A memo reference has the width its format reads (ten digits, or HiPer-Six's ten bytes),
    // whatever length the column declares: a narrower one could not hold the block numbers.
    length = 10;
  } else if (column.Length >= 1) {
    // A length the byte cannot hold would silently become another length.
    if (column.Length > 255)
      throw Exception(
          Msg(SWrongSize, {column.Name, std::string(1, letter), column.Length, FileName}));
    length = column.Length;
  } else {
    length = DBFDefaultLengthOf(letter);
    if (length <= 0)
      throw Exception(Msg(SUnknownFieldLength, {column.Name, column.DataType, FileName}));
  }
  d.SetLength(static_cast<uint8_t>(length));
  recordSize += length;
  const int32_t scale = column.Scale < 0 ? 0 : column.Scale;
  if (scale > 255)
    throw Exception(Msg(SWrongSize, {column.Name, std::string(1, letter), scale, FileName}));
  CheckNewDecimals(column, letter, length, scale);
  d.SetDecimals(static_cast<uint8_t>(scale));
}

void TDBFDBase::CheckNewDecimals(const TColumnInfo& column, char letter, int32_t length,
                                 int32_t scale) {
  // The decimals and their point must fit the field: N(3,5) could hold no number with a
  // fraction at all.
  const TDBFFieldTrait* trait = DBFFindFieldTrait(letter, Format);
  if (trait != nullptr && trait->HasDecimals && scale > 0 && scale >= length)
    throw Exception(Msg(SDecimalsTooMany, {column.Name, length, scale, FileName}));
}

bool TDBFDBase::IsMemoReferenceLetter(char letter) const {
  const TDBFFieldTrait* trait = DBFFindFieldTrait(letter, Format);
  return trait != nullptr && trait->MemoReference;
}

void TDBFDBase::RestoreDescriptors(const TBytes& before) {
  if (before.size() != Descriptors.size()) return;
  for (int i = 0; i < FieldCount; ++i) {
    const size_t at = static_cast<size_t>(i) * DescriptorSize;
    if (at + DescriptorSize > before.size()) break;
    if (std::memcmp(&before[at], &Descriptors[at], static_cast<size_t>(DescriptorSize)) == 0)
      continue;
    std::memcpy(&Descriptors[at], &before[at], static_cast<size_t>(DescriptorSize));
    try {
      if (Stream) WriteDescriptor(i);
    } catch (const Exception&) {
      // The append's own error is the one reported.
    }
  }
}

void TDBFDBase::CheckNewField(int field) {
  struct Restore {
    bool& flag;
    bool saved;
    ~Restore() { flag = saved; }
  } restore{IgnoreMetadataErrors, IgnoreMetadataErrors};
  IgnoreMetadataErrors = false;
  CheckFieldDescriptor(field, GetFieldType(field), FieldSizes[field]);
}

void TDBFDBase::AddTagField(TIndexFieldArray& tags, int32_t field, const std::string& name) {
  for (const TIndexFieldValue& tag : tags)
    if (tag.FieldIndex == field) return;
  tags.push_back({field, AsciiCase(name, true)});
}

void TDBFDBase::CreateTable(const std::string& folder, const std::string& tableName,
                            TTableMembers& members) {
  TRAVO_ASSERT_MSG(Descriptors.empty() && FieldCount == 0, "CreateTable on an opened table");
  TRAVO_ASSERT(Stream == nullptr);
  FillNewHeader();
  NameNewTable(folder, tableName);
  ResetNewStructure(members.Columns.size());
  const bool indexAvailable = MarkNewConstraints(members);

  // Columns. Records start with the deletion byte where the format has one.
  int32_t recordSize = DeletedFlagByte ? 1 : 0;
  for (int j = 0; j < FieldCount; ++j) {
    TColumnInfo& column = members.Columns[static_cast<size_t>(j)];
    // A field without a name could never be named again (and a blank one reads as empty).
    if (TrimBlanks(column.Name).empty()) throw Exception(Msg(SEmptyFieldName, {j + 1, FileName}));
    AddNewField(j, column, recordSize);
  }
  // Visual FoxPro keeps the null and length bits in one more, hidden field.
  if (HasNullFlags() && GetNullFlagsBitCount() > 0) AddNullFlagsField(recordSize);

  const TBytes area = NewDescriptorArea(recordSize);
  CreateNewCompanions(indexAvailable);
  WriteNewTableFile(area, recordSize);
}

void TDBFDBase::FillNewHeader() {
  Header.fill(0);
  Header[DBFHeaderVersion] = NewTableVersionByte(Format);
  int year = 0, month = 0, day = 0;
  DecodeDate(Date(), year, month, day);
  Header[DBFHeaderDate] = static_cast<uint8_t>(std::clamp(year - HeaderYearBase(), 0, 255));
  Header[DBFHeaderDate + 1] = static_cast<uint8_t>(month);
  Header[DBFHeaderDate + 2] = static_cast<uint8_t>(day);
  StoreLE16(Header.data() + DBFHeaderDataOffset, 768);
  const TDBFCodePage codePage = CodePage < DBFCodePageCount ? CodePage : dpDefault;
  if (HeaderFormat == dfdBaseVII && HeaderLength >= 64) {
    std::string driver = CodePageToDriverName(codePage, Format);
    std::memcpy(Header.data() + DBFHeaderDriverName, driver.data(),
                std::min<size_t>(driver.size(), 31));
  }
  // The driver byte also serves readers that do not know the dBase VII driver name.
  Header[DBFHeaderDriverId] = DBFDriverIds[codePage];
  // Names and values are written in the encoding the header names, as a later Open reads them.
  SelectEncoding(std::span<const uint8_t>(Header.data(), static_cast<size_t>(HeaderLength)));
}

void TDBFDBase::NameNewTable(const std::string& folder, const std::string& tableName) {
  std::string name = tableName;
  name = CasedName(std::move(name));
  FileName = MakeFileName(folder, name);
  Alias = ExtractFileNameWithoutExt(FileName);
  // A journal left beside the name belongs to the table there, or to none: it must not undo
  // anything in the new files.
  if (FileExists(FileName))
    RecoverJournal();
  else
    DeleteFile(TDBFRollbackJournal::NameFor(FileName));
}

void TDBFDBase::ResetNewStructure(size_t columnCount) {
  if (columnCount > 65535)
    throw Exception(Msg(SInvalidHeaderSize, {static_cast<int64_t>(columnCount), FileName}));
  FieldCount = static_cast<int>(columnCount);
  FieldOffsets.assign(FieldCount, 0);
  FieldSizes.assign(FieldCount, 0);
  NumericAlignments.assign(FieldCount, naRight);
  LogicalFormats.assign(FieldCount, lfUnknown);
  KeyFields.assign(FieldCount, false);
  WideCharLengths.assign(FieldCount, false);
  NullFlagsFieldIndex = -1;
  MemoFileMissing = false;
  Descriptors.assign(static_cast<size_t>(FieldCount) * DescriptorSize, 0);
  HasMemo = false;
  NewTags.clear();
}

bool TDBFDBase::MarkNewConstraints(const TTableMembers& members) {
  // Primary keys: the production index exists only where the format has one and its layer is
  // available; no descriptor or header flag may claim an index that is not written.
  const bool indexFormat = ProductionIndexKind() != 0;
  const bool indexAvailable = indexFormat && GetIndexFileClass() != nullptr;
  for (const TConstraintInfo& constraint : members.Constraints) {
    for (const TIndexColumnInfo& col : constraint.Columns) {
      const int p = col.ColumnIndex;
      if (p < 0 || p >= FieldCount) RaiseListIndexError(p);
      if (indexAvailable)
        SetIndexFlag(&Descriptors[static_cast<size_t>(p) * DescriptorSize], constraint.Kind);
      // A UNIQUE constraint is a unique tag too, refusing a duplicate key as a primary key does.
      const bool key = constraint.Kind == ctPrimaryKey || constraint.Kind == ctUnique;
      if (key && indexFormat) {
        KeyFields[p] = true;
        if (indexAvailable) {
          Header[DBFHeaderTableFlags] =
              static_cast<uint8_t>(Header[DBFHeaderTableFlags] | DBFTableHasIndex);
          AddTagField(NewTags, p, constraint.Name);
        }
      }
    }
  }
  return indexAvailable;
}

void TDBFDBase::AddNewField(int field, TColumnInfo& column, int32_t& recordSize) {
  FieldOffsets[field] = recordSize;
  NumericAlignments[field] = naRight;
  uint8_t* d = &Descriptors[static_cast<size_t>(field) * DescriptorSize];
  FillFieldDescriptor(d, column, recordSize);
  const TDBFConstDescriptor desc(d, IsLevel7Layout());
  const char letter = desc.Letter();
  FieldSizes[field] = desc.Length();
  // dBase V keeps B values in the memo file too, though B is not among its memo letters.
  HasMemo = HasMemo || IsMemoType(letter) || IsMemoReferenceLetter(letter);
  CheckNewField(field);
  // Names cut to what the format keeps may collide; the second field could not be named.
  const std::string fieldName = GetFieldName(field);
  for (int k = 0; k < field; ++k)
    if (SameTextAscii(GetFieldName(k), fieldName))
      throw Exception(Msg(SDuplicateFieldName, {fieldName, FileName}));
  if (recordSize > 0xFFFF) throw Exception(Msg(SInvalidRecordSize, {recordSize, FileName}));
}

void TDBFDBase::AddNullFlagsField(int32_t& recordSize) {
  TColumnInfo nullFlags;
  nullFlags.Name.clear();
  nullFlags.DataType = "NULLFLAGS";
  nullFlags.AutoIncrement = 0;
  nullFlags.Length = 0;
  nullFlags.Scale = 0;
  Descriptors.resize(Descriptors.size() + static_cast<size_t>(DescriptorSize), 0);
  FieldOffsets.push_back(0);
  FieldSizes.push_back(0);
  NumericAlignments.push_back(naRight);
  LogicalFormats.push_back(lfUnknown);
  KeyFields.push_back(false);
  WideCharLengths.push_back(false);
  ++FieldCount;
  AddNewField(FieldCount - 1, nullFlags, recordSize);
  NullFlagsFieldIndex = FieldCount - 1;
}

TBytes TDBFDBase::NewDescriptorArea(int32_t recordSize) {
  // The descriptors, terminator, and for FoxPro the 256-byte backlink.
  TBytes area(Descriptors);
  area.push_back(DBFDescriptorTerminator);
  if (HasBacklink()) {
    area.resize(area.size() + 256, 0);
    if (area.size() % 8 != 0) area.resize((area.size() / 8 + 1) * 8 + 1, 0);
  }
  const int64_t headerSize = HeaderLength + static_cast<int64_t>(area.size());
  if (headerSize > 0xFFFF) throw Exception(Msg(SInvalidHeaderSize, {headerSize, FileName}));
  StoreLE16(Header.data() + DBFHeaderDataOffset, static_cast<uint16_t>(headerSize));
  StoreLE16(Header.data() + DBFHeaderRecordSize, static_cast<uint16_t>(recordSize));
  SetRecordCount(0);
  SetHasMemo(HasMemo);
  DataOffset = HeaderLength + static_cast<int64_t>(Descriptors.size()) + 1;
  return area;
}

void TDBFDBase::CreateNewCompanions(bool indexAvailable) {
  if (HasMemo) {
    TDBFMemoSettings settings;
    settings.TextEncoding = Encoding;
    settings.OpenMode = GetFileMode(false);
    settings.IgnoreDataErrors = IgnoreDataErrors;
    MemoFile = TDBFMemoFile::Create(GetMemoFileClass(), settings,
                                    CompanionFileName(FileName, GetMemoFileExt()), true);
  }
  if (indexAvailable && (Header[DBFHeaderTableFlags] & DBFTableHasIndex) != 0) {
    IndexFile = GetIndexFileClass()(*this, CompanionFileName(FileName, GetIndexFileExt()), true);
    NativeIndexKind = GetIndexFileExt() == ".CDX" ? niCDX : niMDX;
  }
}

void TDBFDBase::WriteNewTableFile(const TBytes& area, int32_t recordSize) {
  // The table file replaces an existing one in one step, then stays open read-write.
  TBytes image(Header.begin(), Header.begin() + HeaderLength);
  image.insert(image.end(), area.begin(), area.end());
  image.push_back(DBFEndOfData);
  WriteFileAtomically(FileName, image);
  Stream = std::make_unique<TFileStream>(FileName, fmOpenReadWrite | fmShareExclusive);
  Stream->Seek(0, soEnd);
  OpenReadOnly = false;
  OpenFlag = false;
  RecordBuffer.assign(static_cast<size_t>(recordSize), ' ');
  RecIndex = -1;
}

void TDBFDBase::AppendRecordSet(TDBFRecordSource& source) {
  const int count = source.GetFieldCount();
  TVirtualValues values(static_cast<size_t>(std::max(count, 0)));
  RecordBuffer.assign(static_cast<size_t>(GetRecordSize()), ' ');
  source.SetToBegin();
  while (source.FetchNext()) {
    for (int b = 0; b < count; ++b) {
      TVirtualValue& v = values[static_cast<size_t>(b)];
      v = TVirtualValue();
      source.GetFieldValue(b, v.Value);
      // The new table numbers its autoincrement fields itself, as it numbers every append.
      if (v.Value.IsEmpty() || (b < FieldCount && IsAutoIncrementField(b)))
        v.Value = Variant::Null();
      v.ValueType = GetValueKind(v.Value);
      if (v.ValueType == vtNull && !v.Value.IsNull()) {
        // A type the cell kinds do not name (a BCD number, say) goes in as its text, which the
        // field writers convert or refuse; it never becomes a null. VarToStr raises for a
        // value that has no text.
        v.Value = Variant(VarToStr(v.Value));
        v.ValueType = vtText;
      }
    }
    AppendRecord(values);
  }
}

void TDBFDBase::DropMemoFile() {
  const bool writable = Stream && !(OpenReadOnly && ConnectMode != cmExclusive);
  if (Stream) {
    SetHasMemo(false);
    Header[DBFHeaderVersion] = static_cast<uint8_t>(Header[DBFHeaderVersion] & 0x7F);
    if (writable) WriteHeader();
  }
  HasMemo = false;
  MemoFile.reset();
  DeleteFileIfExists(CompanionFileName(FileName, GetMemoFileExt()));
}

void TDBFDBase::DropIndexFile() {
  const bool writable = Stream && !(OpenReadOnly && ConnectMode != cmExclusive);
  if (Stream) {
    Header[DBFHeaderTableFlags] =
        static_cast<uint8_t>(Header[DBFHeaderTableFlags] & ~DBFTableHasIndex);
    if (writable) WriteHeader();
  }
  IndexFile.reset();
  const std::string ext = GetIndexFileExt();
  if (!ext.empty()) DeleteFileIfExists(CompanionFileName(FileName, ext));
}

// ---------------------------------------------------------------------------------------------
// Key expressions

void TDBFDBase::MarkKeyFields(const std::vector<std::string>& expressions) {
  KeyFields.resize(FieldCount, false);
  for (const std::string& expression : expressions) {
    std::string_view text = TrimBlanks(expression);
    // The first field of the name, the one the expression reads (names may repeat).
    for (int i = 0; i < FieldCount; ++i)
      if (SameTextAscii(GetFieldName(i), text)) {
        KeyFields[i] = true;
        break;
      }
  }
}

std::unique_ptr<TDBFExpression> TDBFDBase::ParseKeyExpression(const std::string& text) {
  std::unique_ptr<TDBFExpression> tree = TDBFExpressionParserExt::Parse(text);
  if (tree)
    TDBFExpressionParserExt::ResolveFields(
        *tree, [this](std::string_view name) { return IndexOfField(name); }, Alias);
  return tree;
}

Variant TDBFDBase::CalculateKey(TDBFExpression& tree, const TVirtualValue* value, int field) {
  TRAVO_ASSERT(Calculator != nullptr);
  TDBFExpression& root =
      Calculator->Calculate(this, tree, value, field,
                            [this](Variant& r, const TVirtualValue* v, int32_t i,
                                   std::string_view n) { GetKeyFieldValue(r, v, i, n); });
  return root.Result;
}

Variant TDBFDBase::CalculateIndexKey(TDBFExpression& tree, const TVirtualValue* value,
                                     int field) {
  TRAVO_ASSERT(Calculator != nullptr);
  TDBFExpression& root =
      Calculator->Calculate(this, tree, value, field,
                            [this](Variant& r, const TVirtualValue* v, int32_t i,
                                   std::string_view n) { GetIndexFieldValue(r, v, i, n); });
  return root.Result;
}

void TDBFDBase::GetIndexFieldValue(Variant& value, const TVirtualValue* keyedValue, int keyField,
                                   std::string_view fieldName) {
  const int i = IndexOfField(fieldName);
  if (i < 0) throw Exception(Msg(SFieldNotFound, {fieldName}));
  ReadKeyFieldValue(value, i, i == keyField ? keyedValue : nullptr);
}

void TDBFDBase::ReadKeyFieldValue(Variant& value, int field, const TVirtualValue* keyed) {
  const char letter = GetFieldType(field);
  const uint8_t flags = GetFieldFlags(field);
  // Field flags are Visual FoxPro's: a field with a null flag of its own, a binary C field
  // (bytes, not text). Only a set null flag makes a NULL; in every other format a blank field
  // is a value.
  const bool nullable = (flags & DBFFieldNullable) != 0;
  const bool text = letter == 'C' && (flags & DBFFieldBinary) == 0;
  if (keyed != nullptr) {
    if (keyed->ValueType == vtNull && nullable) {
      value = Variant::Null();
    } else if (text) {
      value = KeyedFieldText(field, *keyed);
    } else if (keyed->ValueType == vtNull) {
      BlankKeyFieldValue(value, letter);
    } else {
      value = ValueVariant(*keyed);
      MemoToExpressionValue(value, letter != 'M', false);
    }
    return;
  }
  if (nullable && IsFieldNull(field)) {
    value = Variant::Null();
  } else if (text) {
    value = Variant(GetFieldTextPadded(field));
  } else if (IsFieldNull(field)) {
    BlankKeyFieldValue(value, letter);
  } else {
    ReadFieldValue(value, field);
    MemoToExpressionValue(value, letter != 'M', true);
  }
}

void TDBFDBase::BlankKeyFieldValue(Variant& value, char letter) {
  switch (letter) {
    case 'F':
    case 'N':
      value = Variant(0.0);
      return;
    case 'M':
      value = Variant(std::string());
      return;
    default:
      // A blank date or logical: the functions over it give the blank forms (DTOS eight
      // blanks), as xBase programs do.
      value = Variant::Null();
      return;
  }
}

Variant TDBFDBase::KeyedFieldText(int field, const TVirtualValue& value) {
  const size_t size = static_cast<size_t>(FieldSizes[field]);
  if (value.ValueType == vtNull) return Variant(std::string(size, ' '));
  // A number or bytes stand for themselves: a C field stores text only.
  if (!IsTextKind(value.ValueType)) return ValueVariant(value);
  bool isText = false;
  TBytes bytes = ValueToFieldBytes(field, value, false, isText);
  if (bytes.size() > size) bytes.resize(DBFCutLength(bytes, size, Encoding));
  bytes.resize(size, ' ');
  return Variant(DecodeText(Encoding, bytes));
}

}  // namespace travo

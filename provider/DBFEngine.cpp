#include "provider/DBFEngine.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <filesystem>
#include <typeinfo>

#include "dbf/DBFCdx.h"
#include "dbf/DBFFoxPro.h"
#include "dbf/DBFIndexes.h"
#include "dbf/DBFParser.h"
#include "dbf/DBFRollbackJournal.h"
#include "foundation/CLRClasses.h"
#include "foundation/MemBlob.h"
#include "foundation/MemData.h"
#include "foundation/MemUtils.h"
#include "platform/Endian.h"
#include "platform/Exceptions.h"
#include "platform/FileSystem.h"
#include "platform/Format.h"
#include "platform/Locale.h"
#include "platform/Streams.h"
#include "platform/SysUtils.h"
#include "platform/Unicode.h"

namespace travo {

namespace {

constexpr const char* SInvalidHeaderSize = "Invalid header size (%d): %s";
constexpr const char* SInvalidTableHeader = "Invalid table header";

template <class T>
int Sign(T a, T b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

// A date-time as SQL sees it: the text handed to SQLite shows the fraction of a second only to
// the field's scale (none for a scale of 0), so a term compares the value cut there, not the
// milliseconds a dBase 7 time stamp keeps in the file.
double ShownDateTime(double value, uint16_t scale) {
  if (scale >= 3) return value;
  int year, month, day, hour, minute, second, ms;
  DecodeDateTime(value, year, month, day, hour, minute, second, ms);
  const int unit = scale == 0 ? 1000 : (scale == 1 ? 100 : 10);
  if (ms % unit == 0) return value;
  TDateTime cut = 0;
  if (!TryEncodeDateTime(year, month, day, hour, minute, second, ms - ms % unit, cut))
    return value;
  return cut;
}

// Releases a memo blob a read handed out, on every path.
struct TBlobValueGuard {
  Variant& Value;
  ~TBlobValueGuard() {
    if (Value.IsByRef()) TDBFDBase::ReleaseBlobValue(Value);
  }
};

// The bytes of a value: a blob by reference, a byte array, or text.
std::string ValueBytes(const Variant& value) {
  if (value.IsArray()) {
    auto bytes = value.Array()->Bytes();
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  if (value.IsByRef()) {
    if (auto* blob = dynamic_cast<TBlob*>(TSharedObject::FromVariant(value))) {
      if (blob->IsUnicode()) return blob->GetAsAnsiString();
      std::string bytes(blob->GetSize(), '\0');
      if (!bytes.empty()) blob->Read(0, static_cast<uint32_t>(bytes.size()), bytes.data());
      return bytes;
    }
  }
  return value.AsString();
}

int CompareByteText(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  int c = n ? std::memcmp(a.data(), b.data(), n) : 0;
  if (c != 0) return c < 0 ? -1 : 1;
  return Sign(a.size(), b.size());
}

bool IsIntegerVariant(const Variant& v) {
  switch (v.VType()) {
    case varSmallint: case varInteger: case varShortInt: case varByte: case varWord:
    case varLongWord: case varInt64: case varBoolean:
      return true;
    default:
      return false;
  }
}

// Sign of a number field against a value; the integer forms compare exactly with doubles, as
// SQLite compares them.
int CompareNumbers(const Variant& field, const Variant& value) {
  if (IsIntegerVariant(field)) {
    int64_t f = field.VType() == varBoolean ? (field.AsBoolean() ? 1 : 0) : field.AsInt64();
    if (IsIntegerVariant(value))
      return Sign(f, value.VType() == varBoolean ? (value.AsBoolean() ? 1 : 0) : value.AsInt64());
    return VirtualCompareInt64Double(f, value.AsDouble());
  }
  double f = field.AsDouble();
  if (IsIntegerVariant(value)) {
    int64_t v = value.VType() == varBoolean ? (value.AsBoolean() ? 1 : 0) : value.AsInt64();
    return -VirtualCompareInt64Double(v, f);
  }
  return Sign(f, value.AsDouble());
}

// A converted WHERE value as the table engine's key builder takes it.
TVirtualValue KeyValueOf(const Variant& v) {
  TVirtualValue r;
  switch (v.VType()) {
    case varString: r.SetText(v.StrRef()); break;
    case varUString: case varOleStr: r.SetWideText(v.AsUString()); break;
    case varDate:
      r.SetDouble(v.AsDouble());
      r.Value = v;
      break;
    case varSingle: case varDouble: case varCurrency: r.SetDouble(v.AsDouble()); break;
    default:
      if (IsIntegerVariant(v)) r.SetInt64(v.AsInt64());
      break;
  }
  return r;
}

}  // namespace

// TDBFFieldAccessor -----------------------------------------------------------------------------

int64_t TDBFFieldAccessor::GetAsInt64(int32_t, const void* item) const {
  return static_cast<const TVirtualDBFIndexItem*>(item)->Int64Key;
}
double TDBFFieldAccessor::GetAsDouble(int32_t, const void* item) const {
  return static_cast<const TVirtualDBFIndexItem*>(item)->DoubleKey;
}
void TDBFFieldAccessor::GetAsAnsiString(std::string& text, int32_t, const void* item) const {
  text = static_cast<const TVirtualDBFIndexItem*>(item)->TextKey;
}
void TDBFFieldAccessor::GetAsWideString(std::u16string& text, int32_t, const void* item) const {
  text = UTF8ToUTF16(static_cast<const TVirtualDBFIndexItem*>(item)->TextKey);
}

// TVirtualDBFIndex ------------------------------------------------------------------------------

TVirtualDBFIndex::TVirtualDBFIndex(TDBFData* data, int32_t capacity)
    : TVirtualLocalIndex(data, capacity), FData(data) {}

void TVirtualDBFIndex::Fill(int32_t count) {
  Clear();
  FOwned.reserve(static_cast<size_t>(std::max(count, 0)));
  Items.reserve(static_cast<size_t>(std::max(count, 0)));
  for (int32_t r = 1; r <= count; ++r) FOwned.emplace_back(r);
  for (TVirtualDBFIndexItem& item : FOwned) Items.push_back(&item);
}

void TVirtualDBFIndex::Clear() {
  TVirtualLocalIndex::Clear();
  FOwned.clear();
}

bool TVirtualDBFIndex::Reload(int32_t recNo) {
  if (recNo < 1 || static_cast<size_t>(recNo) > FOwned.size()) return false;
  FOwned[static_cast<size_t>(recNo - 1)].NeedsLoad = true;
  return true;
}

int64_t TVirtualDBFIndex::GetItemRecNo(void* item) const {
  return static_cast<const TVirtualDBFIndexItem*>(item)->RecNo;
}

bool TVirtualDBFIndex::IsIntegerKey(int32_t keyField) const {
  return FData->FieldDataType(keyField) == dbfInteger;
}
bool TVirtualDBFIndex::IsFloatKey(int32_t keyField) const {
  TDBFDataType t = FData->FieldDataType(keyField);
  return t == dbfNumeric || t == dbfFloat || t == dbfDouble;
}
bool TVirtualDBFIndex::IsDateTimeKey(int32_t keyField) const {
  return FData->FieldDataType(keyField) == dbfDate;
}
bool TVirtualDBFIndex::IsAnsiStringKey(int32_t) const { return false; }
bool TVirtualDBFIndex::IsWideStringKey(int32_t keyField) const {
  TDBFDataType t = FData->FieldDataType(keyField);
  return t == dbfChar || t == dbfVarChar;
}

int TVirtualDBFIndex::CompareItems(int32_t keyField, void* item1, void* item2, uint8_t collation,
                                   const std::string&) {
  auto& a = *static_cast<TVirtualDBFIndexItem*>(item1);
  auto& b = *static_cast<TVirtualDBFIndexItem*>(item2);
  FData->LoadItemKey(a, keyField);
  FData->LoadItemKey(b, keyField);
  FirstItemNull = a.KeyNull;
  SecondItemNull = b.KeyNull;
  if (a.KeyNull || b.KeyNull) return a.KeyNull == b.KeyNull ? 0 : (a.KeyNull ? -1 : 1);
  switch (FData->FieldDataType(keyField)) {
    case dbfChar: case dbfVarChar:
      // Under the term's collation, so that the search finds what SQLite's comparison finds.
      return VirtualCompareText(a.TextKey, b.TextKey, collation);
    case dbfNumeric: case dbfFloat: case dbfDouble: case dbfDate:
      return Sign(a.DoubleKey, b.DoubleKey);
    case dbfInteger:
      return Sign(a.Int64Key, b.Int64Key);
    default:
      return 0;
  }
}

void TVirtualDBFIndex::Sort(const TVirtualConstraint& constraint) {
  if (constraint.KeyItem < 0) return;
  const TVirtualConstraintItem& key = constraint.Items[static_cast<size_t>(constraint.KeyItem)];
  KeyField = GetKeyField(FData->Fields[static_cast<size_t>(key.FieldIndex)].FieldNo);
  KeyCollation = key.Collation;
  KeyCollationName = key.CollationName;
  Resort();
}

void TVirtualDBFIndex::Resort() {
  if (KeyField < 0) return;
  TDBFDBase& table = *FData->Table;
  // The sort reads records in random order: from a copy of the file in memory, given back to
  // the table on every path.
  std::unique_ptr<TStream> file;
  if (table.IsOpen() && NeedsSortCopy()) {
    auto copy = std::make_unique<TMemoryStream>();
    copy->LoadFromStream(*table.GetStream());
    file = table.SetStream(std::move(copy));
  }
  struct TRestore {
    TDBFDBase& Table;
    std::unique_ptr<TStream>& File;
    ~TRestore() {
      if (File) Table.SetStream(std::move(File));
    }
  } restore{table, file};
  // Every key is read before sorting (a list of one item is never compared).
  for (void* item : Items) FData->LoadItemKey(*static_cast<TVirtualDBFIndexItem*>(item), KeyField);
  TVirtualConstraint c;
  c.Items.resize(1);
  c.Items[0].FieldIndex = KeyField;
  c.Items[0].Collation = KeyCollation;
  c.Items[0].CollationName = KeyCollationName;
  c.KeyItem = 0;
  // The field index is the column index: the columns are the table's fields in order.
  TVirtualLocalIndex::Sort(c);
}

bool TVirtualDBFIndex::NeedsSortCopy() const {
  for (void* item : Items)
    if (static_cast<const TVirtualDBFIndexItem*>(item)->NeedsLoad) return true;
  return false;
}

int32_t TVirtualDBFIndex::FindFirstKeyPosition(int32_t) {
  int32_t p = 0;
  while (p < Count() && static_cast<TVirtualDBFIndexItem*>(GetItem(p))->KeyNull) ++p;
  return p;
}

// TDBFData --------------------------------------------------------------------------------------

TDBFData::TDBFData(std::string path, std::string tableName, TDBFFormat format)
    : Path(std::move(path)), TableName(std::move(tableName)) {
  CreateSQLInfo();
  auto [found, header] = DetectFormat(format);
  std::string name = SQLInfo->IsQuoted(TableName) ? SQLInfo->UnQuote(TableName) : TableName;
  Table = TDBFDBase::GetDBFClass(found)(Path, name, header);
}

TDBFData::~TDBFData() {
  // The local indexes read through the table while they are freed: they go first.
  ClearLocalIndexes();
  Plans.clear();
}

bool TDBFData::SetOption(int code, const Variant& value) {
  switch (code) {
    case pkCodePage:
      CodePage = static_cast<TDBFCodePage>(value.AsInteger());
      if (Table) Table->CodePage = CodePage;
      break;
    case pkConnectMode:
      ConnectMode = static_cast<TDBFConnectMode>(value.AsInteger());
      Unsafe = ConnectMode == cmUnsafe;
      CloseWhenUnused = ConnectMode == cmShared || ConnectMode == cmUnsafe;
      break;
    case pkIndexOnReading:
      IndexOnReading = static_cast<TDBFIndexKind>(value.AsInteger());
      UseLocalIndexes = IndexOnReading == ikLocal;
      break;
    case pkIgnoreDataErrors: IgnoreDataErrors = value.AsBoolean(); break;
    case pkIgnoreMetadataErrors: IgnoreMetadataErrors = value.AsBoolean(); break;
    case pkIdentifierCase:
      IdentifierCase = static_cast<TDBFIdentifierCase>(value.AsInteger());
      break;
    case pkAllFieldsAsNullable: AllFieldsAsNullable = value.AsBoolean(); break;
    case pkIgnoreBrokenTables: IgnoreBrokenTables = value.AsBoolean(); break;
    case pkUseFileCodepage: UseFileCodepage = value.AsBoolean(); break;
    // The table engine keeps this flag per table: a failing production index is dropped and the
    // table used without it.
    case pkIgnoreIndexErrors:
      if (Table) Table->IgnoreIndexErrors = value.AsBoolean();
      break;
    default: break;
  }
  return true;
}

std::pair<TDBFFormat, TDBFFormat> TDBFData::DetectFormat(TDBFFormat format) {
  if (Table && format == dfAuto) return {Table->GetFormat(), Table->GetHeaderFormat()};
  std::string name = SQLInfo->IsQuoted(TableName) ? SQLInfo->UnQuote(TableName) : TableName;
  std::string fileName = TDBFDBase::MakeFileName(Path, name);
  std::error_code ec;
  if (!std::filesystem::exists(fileName, ec)) return {format, format};
  RecoverRollbackJournal(fileName);  // the header as the last committed transaction left it
  TFileStream stream(fileName, fmOpenRead | fmShareDenyNone);
  uint8_t head[32];
  int64_t n = stream.Read(head, sizeof head);
  if (n < static_cast<int64_t>(sizeof head))
    throw Exception(Format(SInvalidHeaderSize, {n, fileName}));
  if (format != dfAuto) return {format, format};
  const uint8_t b = head[0];
  TDBFFormat found;
  // HiPer-Six writes 0x65 (0xED with a memo); 0xE5 is met in files of other writers.
  if (b == 0xE5 || b == 0x65 || b == 0xED) found = dfHiPerSix;
  else if ((b & 0x7F) == 0x75) found = IsCodebaseLayout(stream) ? dfCodebase : dfFoxPro2;
  else if ((b & 0xF0) == 0x30) found = dfVisualFoxPro;
  else if ((b & 0x07) == 4) found = dfdBaseVII;
  else if ((b & 0x08) != 0) found = dfdBaseV;
  else if ((b & 0x03) == 3) found = dfdBaseIII;
  else throw Exception(SInvalidTableHeader);
  // Field letters that only later formats know raise the format.
  const bool level7 = found == dfdBaseVII;
  const int64_t size = level7 ? 48 : 32;
  const int64_t headerLength = static_cast<int64_t>(head[8]) | (static_cast<int64_t>(head[9]) << 8);
  const int64_t end = std::min(headerLength, stream.Size());
  uint8_t descriptor[48];
  for (int64_t at = level7 ? 68 : 32; at + size <= end; at += size) {
    if (stream.Seek(at, soBeginning) != at) break;
    if (stream.Read(descriptor, size) < size) break;
    if (descriptor[0] == DBFDescriptorTerminator) break;
    const char letter = static_cast<char>(descriptor[level7 ? 32 : 11]);
    // A header marked dBase IV/V holds that format's own letters (binary, general and double
    // fields among them): they raise nothing.
    if (found == dfdBaseV && DBFIsTypeAllowed(dfdBaseV, letter)) continue;
    int level;
    switch (letter) {
      case 'C': case 'D': case 'L': case 'M': case 'N': level = 1; break;
      case '+': case '@': case 'B': case 'O': level = 4; break;
      // dBase IV brought float fields: one in a dBase III header makes a dBase IV table, not
      // a Visual FoxPro one (which would look for an .fpt memo the table never had).
      case 'F': level = found == dfdBaseVII ? 4 : 2; break;
      case 'G': case 'I': level = found == dfdBaseVII ? 4 : 6; break;
      default: level = 6; break;
    }
    if (level > static_cast<int>(found))
      found = level == 2 ? dfdBaseIV : level == 4 ? dfdBaseVII : dfVisualFoxPro;
  }
  // dBase IV and FoxPro 2 tables without memo fields share the dBase III header byte; their
  // production-index flag (byte 28) and the index file beside the table tell them apart. Read as
  // dBase III, such a table would leave its index behind on every change.
  if (found == dfdBaseIII && (head[28] & 0x01) != 0) {
    if (FileExists(CompanionFileName(fileName, ".mdx"))) found = dfdBaseIV;
    else if (FileExists(CompanionFileName(fileName, ".cdx"))) found = dfFoxPro2;
  }
  return {found, found};
}

const TFieldAccessor& TDBFData::GetFieldAccessorClass() const {
  static const TDBFFieldAccessor accessor;
  return accessor;
}

void TDBFData::CreateSQLInfo() {
  SQLInfo = std::make_unique<TVirtualSQLInfo>(SQLParserClass<TDBFParser>, &DBFParser::DBFKeywordLexems());
}

TDBFDataType TDBFData::FieldDataType(int32_t field) const {
  return static_cast<TDBFDataType>(Table->GetDataType(field));
}

void TDBFData::DescribeFields(const Variant&) {
  InternalDescribeFields();
  Fields.clear();
  FFieldTags.clear();
  FColumns.clear();
  FColumnsTable = nullptr;
  int32_t counter = 1;
  for (int i = 0; i < Table->GetFieldCount(); ++i) {
    TVirtualFieldDesc desc;
    Table->GetFieldDesc(i, counter, desc);
    Fields.push_back(std::move(desc));
  }
  // A table may name several fields alike (a dBase III file may hold two fields of one name);
  // SQL needs one name per column: they are told apart as a record set's fields are.
  std::vector<TUniqueName> names;
  names.reserve(Fields.size());
  for (size_t i = 0; i < Fields.size(); ++i)
    names.push_back({&Fields[i].Name, static_cast<int64_t>(i), nullptr});
  MakeUniqueNames(names, [this](std::string_view name) {
    for (const TVirtualFieldDesc& f : Fields)
      if (LocaleCompareUTF8(f.Name, name, true) == 0) return true;
    return false;
  });
}

void TDBFData::PrepareColumns() {
  TDBFDBase& t = *Table;
  if (FColumnsTable == &t && FColumnsRecordSize == t.RecordBytes().size() &&
      FColumnsDescriptors == t.GetDescriptors() &&
      FColumns.size() == static_cast<size_t>(t.GetFieldCount()))
    return;
  FColumnsTable = nullptr;
  if (ReadInPlace)
    FColumns = t.ReadColumns();
  else
    FColumns.assign(static_cast<size_t>(std::max(t.GetFieldCount(), 0)), TDBFColumn());
  FColumnsDescriptors = t.GetDescriptors();
  FColumnsRecordSize = t.RecordBytes().size();
  FColumnsTable = &t;
}

std::string TDBFData::GetFieldTypeName(const TVirtualFieldDesc& field) const {
  if (field.DataType == dkFloat) {
    if (field.SubType == dbfDouble) return "DOUBLE";
    if (field.SubType != dbfFloat && field.Scale > 0) return "NUMERIC";
    return "FLOAT";
  }
  return TVirtualData::GetFieldTypeName(field);
}

std::string TDBFData::GetFieldTypeDecl(const TVirtualFieldDesc& field) const {
  if (field.DataType == dkFloat) {
    std::string text = GetFieldTypeName(field);
    if (field.SubType == dbfNumeric)
      text += "(" + std::to_string(field.Length) + ", " + std::to_string(field.Scale) + ")";
    return text;
  }
  return TVirtualData::GetFieldTypeDecl(field);
}

bool TDBFData::IsActive() { return Table->IsOpen(); }

bool TDBFData::HoldsFiles() { return Table && Table->HoldsFileForChanges(); }

void TDBFData::Open() {
  if (Opened) return;
  SyncRecord();
  Table->CodePage = CodePage;
  Table->ConnectMode = ConnectMode;
  Table->IndexOnReading = IndexOnReading;
  Table->IgnoreDataErrors = IgnoreDataErrors;
  Table->IgnoreMetadataErrors = IgnoreMetadataErrors;
  Table->IgnoreBrokenTables = IgnoreBrokenTables;
  Table->IdentifierCase = IdentifierCase;
  Table->AllFieldsAsNullable = AllFieldsAsNullable;
  Table->UseFileCodepage = UseFileCodepage;
  Table->Open();
  TVirtualData::Open();
  // Under Native the WHERE terms reach the table only when one of its tags can answer some:
  // every other table is read whole and SQLite applies the clause.
  if (IndexOnReading == ikLocal) {
    UseLocalIndexes = true;
  } else {
    FFieldTags.clear();
    UseLocalIndexes = HasUsableTag();
    FTagsUndecided = Table->IsIndexLeftToWriter();
    if (CloseWhenUnused) Table->ParkFiles();
  }
}

void TDBFData::Activate() {
  // A table opened beside a writer at its index was read without it: whether its tags answer
  // the WHERE terms is decided once the index opens.
  if (!FTagsUndecided || IndexOnReading == ikLocal) return;
  OpenForReading();
  if (Table->IsIndexLeftToWriter()) return;
  FTagsUndecided = false;
  FFieldTags.clear();
  UseLocalIndexes = HasUsableTag();
}

void TDBFData::OpenForReading() {
  if (!Table->IsOpen()) Table->OpenFile(true, false);
}

bool TDBFData::ReadCurrent() {
  FRecord = nullptr;
  if (ReadInPlace) {
    if (const uint8_t* record = Table->ReadRecordInPlace()) {
      FRecord = record;
      FRecordIndex = Table->GetRecNo();
      ++RecordsRead;
      return true;
    }
  }
  if (!Table->ReadRecord()) return false;
  ++RecordsRead;
  return true;
}

void TDBFData::SyncRecord() {
  if (FRecord == nullptr) return;
  if (CurrentRecord() == FRecord)
    std::memcpy(Table->RecordBytes().data(), FRecord, Table->RecordBytes().size());
  FRecord = nullptr;
}

void TDBFData::MoveToStart() { Table->SetRecNo(-1); }

int64_t TDBFData::GetRecordNo() { return Table->GetRecNo() + 1; }

void TDBFData::SetRecordNo(int64_t recNo) {
  // A table closed since it stood at the record (the last cursor of a one-row UPDATE closes
  // before the row is written) reads it again.
  if (recNo == -1 || (recNo == Table->GetRecNo() + 1 && Table->IsOpen())) return;
  OpenForReading();
  Table->SetRecNo(recNo - 1);
  ReadCurrent();
}

int32_t TDBFData::GetRecordCount() {
  return static_cast<int32_t>(std::min<int64_t>(Table->GetRecordCount(), INT32_MAX));
}

bool TDBFData::IsFieldNull(int32_t fieldIndex) {
  SyncRecord();
  return Table->IsFieldNull(fieldIndex);
}

void TDBFData::ReadFieldValue(Variant& value, int32_t fieldIndex) {
  SyncRecord();
  Table->ReadFieldValue(value, fieldIndex);
}

void TDBFData::GetFieldValue(Variant& value, int32_t fieldIndex, bool& isNull) {
  const TDBFColumn* memo = ColumnPlan(fieldIndex, rkMemoBlock);
  if (memo != nullptr && Table->GetMemoFile() != nullptr) {
    // A memo reference of the record as it lies: block 0 or less is NULL (as IsFieldNull says),
    // any other block is read from the memo file as ReadFieldValue reads it.
    value.Clear();
    const int32_t block = ReadDBFMemoBlock(CurrentRecord() + memo->Offset);
    isNull = block <= 0;
    if (isNull) return;
    Table->ReadMemoValue(value, fieldIndex, block, -1, false, memo->Binary);
  } else {
    SyncRecord();
    value.Clear();
    isNull = Table->IsFieldNull(fieldIndex);
    if (isNull) return;
    Table->ReadFieldValue(value, fieldIndex);
  }
  if (value.IsNull() || value.IsEmpty()) {
    if (!IgnoreDataErrors && !AllFieldsAsNullable) Table->RaiseInvalidData(fieldIndex);
    isNull = true;
  }
}

bool TDBFData::GetFieldTextView(int32_t fieldIndex, std::string_view& text, bool& isNull) {
  const TDBFColumn* plan = ColumnPlan(fieldIndex, rkText);
  if (plan == nullptr) return false;
  const uint8_t* record = CurrentRecord();
  if (DBFNullBitSet(*plan, record)) {
    isNull = true;
    return true;
  }
  const uint8_t* p = record + plan->Offset;
  bool ascii;
  const size_t n = ScanDBFText(*plan, p, ascii);
  if (IsDBFBlankText(*plan, p, n)) {
    isNull = true;
    return true;
  }
  isNull = false;
  // Zero bytes inside take the general reading, so that the text never holds one.
  if (n != 0 && std::memchr(p, 0, n) != nullptr) return false;
  FTextDecoder.Use(Table->Encoding);
  if (ascii && FTextDecoder.KeepsAscii()) {
    text = std::string_view(reinterpret_cast<const char*>(p), n);
    return true;
  }
  if (!FTextDecoder.DecodeInto(std::span<const uint8_t>(p, n), FText)) return false;
  text = FText;
  return true;
}

bool TDBFData::GetFieldMemoTextView(int32_t fieldIndex, std::string_view& text, bool& isNull) {
  // As GetFieldValue reads a memo reference of the record as it lies.
  const TDBFColumn* memo = ColumnPlan(fieldIndex, rkMemoBlock);
  if (memo == nullptr || memo->Binary || Table->GetMemoFile() == nullptr) return false;
  const int32_t block = ReadDBFMemoBlock(CurrentRecord() + memo->Offset);
  isNull = block <= 0;
  if (isNull) return true;
  // A buffer grown for one very long value is given back.
  if (FMemoText.capacity() > (1u << 20)) std::string().swap(FMemoText);
  if (!Table->ReadMemoText(FMemoText, fieldIndex, block)) return false;
  text = FMemoText;
  return true;
}

bool TDBFData::GetFieldNumber(int32_t fieldIndex, int64_t& integer, double& real, bool& isReal,
                              bool& isNull) {
  if (fieldIndex < 0 || static_cast<size_t>(fieldIndex) >= FColumns.size()) return false;
  const TDBFColumn& plan = FColumns[static_cast<size_t>(fieldIndex)];
  if (plan.Kind != rkNumber && plan.Kind != rkDouble && plan.Kind != rkInteger) return false;
  const uint8_t* record = CurrentRecord();
  if (DBFNullBitSet(plan, record)) {
    isNull = true;
    return true;
  }
  const uint8_t* p = record + plan.Offset;
  if (plan.Kind == rkInteger) {
    isNull = false;
    isReal = false;
    integer = ReadDBFInteger(p);
    return true;
  }
  if (plan.Kind == rkDouble) {
    isNull = false;
    isReal = true;
    real = ReadDBFDouble(p);
    return true;
  }
  switch (ReadDBFNumber(plan, p, Table->LearnedAlignment(fieldIndex), integer, real, isReal)) {
    case drValue:
      isNull = false;
      return true;
    case drNull:
      isNull = true;
      return true;
    default:
      return false;
  }
}

bool TDBFData::GetFieldBoolean(int32_t fieldIndex, bool& value, bool& isNull) {
  const TDBFColumn* plan = ColumnPlan(fieldIndex, rkLogical);
  if (plan == nullptr) return false;
  const uint8_t* record = CurrentRecord();
  if (DBFNullBitSet(*plan, record)) {
    isNull = true;
    return true;
  }
  // A byte the reader does not take is left to the general reading and its error.
  switch (ReadDBFLogical(record + plan->Offset, value, Table->LearnedLogicalFormat(fieldIndex))) {
    case drValue:
      isNull = false;
      return true;
    case drNull:
      isNull = true;
      return true;
    default:
      return false;
  }
}

bool TDBFData::GetFieldDate(int32_t fieldIndex, int& year, int& month, int& day, bool& isNull) {
  const TDBFColumn* plan = ColumnPlan(fieldIndex, rkDate);
  if (plan == nullptr) return false;
  const uint8_t* record = CurrentRecord();
  if (DBFNullBitSet(*plan, record)) {
    isNull = true;
    return true;
  }
  uint32_t y, m, d;
  // Anything but a valid date or a blank takes the general reading, with its errors.
  switch (ReadDBFDateParts(*plan, record + plan->Offset, y, m, d)) {
    case drValue:
      isNull = false;
      year = static_cast<int>(y);
      month = static_cast<int>(m);
      day = static_cast<int>(d);
      return true;
    case drNull:
      isNull = true;
      return true;
    default:
      return false;
  }
}

void TDBFData::ReleaseFieldValue(Variant& value) {
  if (value.IsByRef()) TDBFDBase::ReleaseBlobValue(value);
}

void TDBFData::Close() {
  SyncRecord();
  // Idle, a shared connection keeps its files without their share modes, to take them up again
  // for the next statement if nobody changed them meanwhile.
  if (CloseWhenUnused) {
    Table->ParkFiles();
    // The files as this connection's writes left them, sealed: its next statements know them.
    if (Table->ParkedOwnWrites()) RememberFilesOnDisk();
  } else {
    Table->CloseFiles();
  }
  FNativeScans.clear();
  FOrderScans.clear();
  FFieldTags.clear();
  InternalClose();
}

// Scans -----------------------------------------------------------------------------------------

namespace {

// The scan steps through the plan's local index: unless its rowid terms leave few records, which
// are read directly.
bool ScansLocalIndex(const TVirtualConstraint& c) {
  return c.LocalIndex >= 0 && c.Index && c.KeyItem >= 0 && !c.IsNarrowRecNoRange();
}

}  // namespace

int64_t TDBFData::GetFirstRecord(TVirtualConstraint* c) {
  SyncRecord();
  OpenForReading();
  // A file grown by another process shows its new records.
  if (Opened) Table->ReadHeader();
  PrepareColumns();
  Table->SetRecNo(-1);
  if (c == nullptr) return -1;
  // A scan run again (a join's inner table) keeps its lists' room.
  if (auto scan = FNativeScans.find(c); scan != FNativeScans.end()) scan->second.Prepared = false;
  FOrderScans.erase(c);
  if (c->FirstRecNo > c->LastRecNo) return -1;
  if (c->OrderField >= 0) {
    TOrderScan& scan = FOrderScans[c];
    scan.Field = c->OrderField;
    scan.Descending = c->OrderDescending;
    scan.FirstRecNo = c->FirstRecNo;
    scan.LastRecNo = c->LastRecNo;
    scan.Tag = FindOrderTag(c->OrderField);
    if (scan.Tag >= 0) {
      TDBFIndexFile& index = *Table->GetIndexFile();
      scan.Nullable = index.IsTagFieldNullable(scan.Tag);
      StartOrderWalk(*c, scan);
    } else {
      // The tag went since the plan was made: the rows are sorted here.
      SortRest(scan);
    }
    return OrderedScanNext(*c, scan);
  }
  if (ScansLocalIndex(*c)) {
    auto* index = static_cast<TVirtualDBFIndex*>(c->Index.get());
    if (index->State == TVirtualLocalIndex::isResort) index->Resort();
    return LocalScan(*c, c->Index->FindFirst(*c));
  }
  return FindNext(*c) ? GetRecordNo() : -1;
}

int64_t TDBFData::GetNextRecord(int64_t recNo, TVirtualConstraint* c) {
  if (IsEndRecNo(recNo) || c == nullptr) return -1;
  if (c->OrderField >= 0) {
    auto it = FOrderScans.find(c);
    return it == FOrderScans.end() ? -1 : OrderedScanNext(*c, it->second);
  }
  // A scan in record order is done at the last record the rowid terms name: it ends where
  // every scan ends, past the last record.
  if (recNo >= c->LastRecNo && !ScansLocalIndex(*c) &&
      (c->Items.empty() || c->IsNarrowRecNoRange())) {
    Table->SetRecNo(Table->GetRecordCount());
    return -1;
  }
  // The plain scan of the whole file, from the record it stands at.
  if (c->Items.empty() && c->LocalIndex < 0 && recNo == Table->GetRecNo() + 1)
    return PlainScanNext(c->LastRecNo) ? Table->GetRecNo() + 1 : -1;
  if (ScansLocalIndex(*c))
    return LocalScan(*c, c->Index->MatchPosition(c->Position + 1, *c));
  // Another cursor on the same table may have moved the current record.
  if (recNo != GetRecordNo()) {
    Table->SetRecNo(recNo - 1);
    ReadCurrent();
  }
  return FindNext(*c) ? GetRecordNo() : -1;
}

int64_t TDBFData::LocalScan(TVirtualConstraint& c, int32_t p) {
  TVirtualLocalIndex& index = *c.Index;
  while (p >= 0) {
    int64_t recNo = index.GetItemRecNo(index.GetItem(p));
    if (recNo >= c.FirstRecNo && recNo <= c.LastRecNo) {
      Table->SetRecNo(recNo - 1);
      if (ReadCurrent() && !IsCurrentDeleted() && !RecordOmitted(c, c.KeyItem)) return recNo;
    }
    p = index.MatchPosition(c.Position + 1, c);
  }
  return -1;
}

bool TDBFData::FindNext(const TVirtualConstraint& c) {
  if (!c.Items.empty() && !c.IsNarrowRecNoRange() && Table->GetIndexFile() &&
      Table->GetNativeIndexKind() != niNone) {
    TNativeScan& scan = FNativeScans[&c];
    if (!scan.Prepared) PrepareNativeScan(c, scan);
    if (scan.Usable && scan.Driver >= 0) return NativeScanNext(c, scan);
  }
  return FullScanNext(c);
}

bool TDBFData::FullScanNext(const TVirtualConstraint& c) {
  const int64_t count = Table->GetRecordCount();
  // Only the records the rowid terms name, none past the last.
  const int64_t end = std::min(count, c.LastRecNo);
  for (int64_t next = std::max(Table->GetRecNo() + 1, c.FirstRecNo - 1); next < end; ++next) {
    Table->SetRecNo(next);
    // A file shorter than its header claims ends the scan there.
    if (!ReadCurrent()) {
      Table->SetRecNo(count);
      return false;
    }
    if (IsCurrentDeleted() || (!c.Items.empty() && RecordOmitted(c, -1))) continue;
    return true;
  }
  Table->SetRecNo(count);
  return false;
}

bool TDBFData::PlainScanNext(int64_t last) {
  // FullScanNext without terms, the records read in place taken in one loop: the next record
  // inside the read-ahead block is its bytes there, the others are read as ReadCurrent reads.
  TDBFDBase& t = *Table;
  if (ReadInPlace) {
    int64_t passed;
    bool live;
    if (const uint8_t* record = t.NextRecordsInBlock(last, passed, live)) {
      RecordsRead += passed;
      FRecord = record;
      FRecordIndex = t.GetRecNo();
      if (live) return true;
    }
  }
  // GetRecordCount, or the last record the rowid terms name.
  const int64_t count = std::min<int64_t>(t.GetRecordCount(), last);
  const bool flagged = t.DeletedFlagByte && !t.RecordBytes().empty();
  for (int64_t next = t.GetRecNo() + 1; next < count; ++next) {
    t.SetRecNo(next);
    const uint8_t* record = ReadInPlace ? t.ReadRecordInPlace() : nullptr;
    if (record != nullptr) {
      FRecord = record;
      FRecordIndex = next;
      ++RecordsRead;
      if (flagged && record[0] == DBFDeletedFlag) continue;
      return true;
    }
    FRecord = nullptr;
    // A file shorter than its header claims ends the scan there.
    if (!t.ReadRecord()) {
      t.SetRecNo(count);
      return false;
    }
    ++RecordsRead;
    if (IsCurrentDeleted()) continue;
    return true;
  }
  t.SetRecNo(count);
  return false;
}

bool TDBFData::NativeScanNext(const TVirtualConstraint& c, TNativeScan& scan) {
  const std::vector<int32_t>& driver = scan.Lists[static_cast<size_t>(scan.Driver)].RecNos;
  const int64_t count = Table->GetRecordCount();
  while (scan.Position < driver.size()) {
    const int32_t r = driver[scan.Position++];
    if (r < 1 || r > count || r < c.FirstRecNo || r > c.LastRecNo) continue;
    bool inAll = true;
    for (size_t k = 0; inAll && k < scan.Lists.size(); ++k) {
      if (static_cast<int32_t>(k) == scan.Driver || !scan.Lists[k].Usable) continue;
      inAll = std::binary_search(scan.Lists[k].RecNos.begin(), scan.Lists[k].RecNos.end(), r);
    }
    if (!inAll) continue;
    Table->SetRecNo(r - 1);
    if (!ReadCurrent() || IsCurrentDeleted()) continue;
    // The tags only narrow the records read: every term is checked on the record.
    if (RecordOmitted(c, -1)) continue;
    return true;
  }
  Table->SetRecNo(count);
  return false;
}

void TDBFData::PrepareNativeScan(const TVirtualConstraint& c, TNativeScan& scan) {
  SyncRecord();  // key building may read the current record
  scan.Prepared = true;
  scan.Usable = false;
  scan.Driver = -1;
  scan.Position = 0;
  for (TNativeList& list : scan.Lists) {
    list.RecNos.clear();
    list.Usable = false;
  }
  // The terms on one tag's field bound one range of its keys: a BETWEEN reads the entries
  // between its bounds, not everything above the lower one and everything below the upper.
  TDBFIndexFile& index = *Table->GetIndexFile();
  std::vector<TTagRange>& ranges = FTagRanges;
  ranges.clear();
  TBytes low, high;
  for (const TVirtualConstraintItem& item : c.Items) {
    int32_t tag = -1;
    low.clear();
    high.clear();
    if (!ItemTagBounds(item, tag, low, high)) continue;
    auto range = std::find_if(ranges.begin(), ranges.end(),
                              [tag](const TTagRange& r) { return r.Tag == tag; });
    if (range == ranges.end()) {
      range = ranges.insert(ranges.end(), TTagRange());
      range->Tag = tag;
    }
    range->Equal = range->Equal || item.Operation == voEQ;
    const char type = index.GetTagKeyType(tag);
    // The tighter bound of the two: the greater lower bound, the smaller upper one.
    auto tighten = [&](TBytes& bound, const TBytes& key, int sign) {
      if (key.empty()) return;
      if (bound.empty() || index.CompareKeys(key.data(), bound.data(), type,
                                             static_cast<int32_t>(key.size())) * sign > 0)
        bound = key;
    };
    tighten(range->Low, low, 1);
    tighten(range->High, high, -1);
  }
  // An equality first, then a range closed on both sides, then one open on a side; a tag whose
  // range may hold much of the file is read only to confirm another open range.
  auto rank = [](const TTagRange& r) {
    if (r.Equal) return 0;
    return r.Low.empty() || r.High.empty() ? 2 : 1;
  };
  std::stable_sort(ranges.begin(), ranges.end(),
                   [&](const TTagRange& a, const TTagRange& b) { return rank(a) < rank(b); });
  scan.Lists.resize(ranges.size());
  size_t best = SIZE_MAX;
  for (size_t k = 0; k < ranges.size(); ++k) {
    // A few records are read faster than another tag is searched to confirm them.
    if (k > 0 && (best <= kFewTagRecords || (rank(ranges[k]) == 2 && rank(ranges[0]) < 2)))
      break;
    TNativeList& list = scan.Lists[k];
    CollectTagRange(ranges[k].Tag, ranges[k].Low, ranges[k].High, list.RecNos);
    // Record order: the rows come as a whole-file scan gives them.
    std::sort(list.RecNos.begin(), list.RecNos.end());
    list.Usable = true;
    scan.Usable = true;
    // The shortest list drives; the others only confirm.
    if (list.RecNos.size() < best) {
      best = list.RecNos.size();
      scan.Driver = static_cast<int32_t>(k);
    }
  }
}

// Ordered scans ---------------------------------------------------------------------------------
//
// A character tag over a field alone holds its keys in byte order, each the field's bytes padded
// with blanks; SQLite orders the text the field reads as: NULL (a blank field) first, then the
// UTF-8 text without its trailing blanks and control characters, byte by byte. The two orders
// agree on keys of printable ASCII (0x20 .. 0x7F), which read as themselves: padding with the
// lowest byte of them orders as the shorter text first. So the tag is walked while its keys are
// such, and at the first other key the rest of the rows are read and sorted.
//
// Ascending, the rows given are before all the rest: a given key P and a later key R >= P first
// differ at some i with P[i] < R[i] (R was read whole otherwise, and was equal), R's first i
// bytes are P's and read as themselves. When P[i] is a blank and the rest of P too, P's text
// ends by i and is a prefix of R's (or equal to it). Otherwise P[i] is a character of P's text
// and R[i] > P[i] >= 0x21 is no blank nor control character: R's text has R[i] there, or a
// character of at least 0x80 (UTF-8 bytes 0xC2 and above) where R[i] starts one.
//
// Descending, the same argument fails for a later key R below P with a byte below 0x20 where P
// has its trailing blanks ("ab\x01c" reads above "ab"): before the rows of a key P are given,
// the tag is searched for the first key from P's text followed by zero bytes; unless that is P
// itself, such keys exist and the rest is sorted from P on.

int32_t TDBFData::FindOrderTag(int32_t field) {
  if (IndexOnReading == ikLocal || FTagsUndecided) return -1;
  OpenForReading();
  if (field < 0 || field >= Table->GetFieldCount() || !Table->GetIndexFile()) return -1;
  if (Table->GetNativeIndexKind() == niNone) return -1;
  if (FieldDataType(field) != dbfChar) return -1;
  const uint16_t kind = Fields.at(static_cast<size_t>(field)).DataType;
  if (kind != dkVarChar && kind != dkWVarChar && kind != dkChar && kind != dkWChar) return -1;
  const int32_t tag = FindFieldTag(field);
  if (tag < 0) return -1;
  TDBFIndexFile& index = *Table->GetIndexFile();
  // Keys of the field's bytes whole, after a null flag byte where the field has one (NULLs first
  // in the tag as in SQLite); a binary field's bytes are not read through the code page.
  const int32_t flag = index.IsTagFieldNullable(tag) ? 1 : 0;
  if (index.GetTagKeyType(tag) != 'C' ||
      index.GetTagKeyLength(tag) != Table->GetFieldSize(field) + flag ||
      (Table->GetFieldFlags(field) & 0x04) != 0)
    return -1;
  if (!HighBytesReadHigh()) return -1;
  return tag;
}

bool TDBFData::HighBytesReadHigh() {
  if (FHighBytesEncoding != Table->Encoding) {
    FHighBytesEncoding = Table->Encoding;
    FHighBytesReadHigh = -1;
  }
  if (FHighBytesReadHigh >= 0) return FHighBytesReadHigh != 0;
  FTextDecoder.Use(Table->Encoding);
  bool high = FTextDecoder.KeepsAscii();
  const CodePageConverter* converter = FTextDecoder.Converter();
  const travo::Encoding* encoding = Table->Encoding;
  if (high && encoding != nullptr) {
    // Each byte from 0x80 on, and each pair a lead byte starts, decodes to a first character
    // outside ASCII.
    auto readsHigh = [&](std::span<const uint8_t> bytes) {
      const std::string text = encoding->GetString(bytes);
      return !text.empty() && static_cast<uint8_t>(text[0]) >= 0x80;
    };
    try {
      for (int b = 0x80; b < 0x100 && high; ++b) {
        const uint8_t one[1] = {static_cast<uint8_t>(b)};
        high = readsHigh(std::span<const uint8_t>(one, 1));
        if (converter != nullptr && converter->IsLeadByte(static_cast<uint8_t>(b)))
          for (int t = 0; t < 0x100 && high; ++t) {
            const uint8_t two[2] = {static_cast<uint8_t>(b), static_cast<uint8_t>(t)};
            high = readsHigh(std::span<const uint8_t>(two, 2));
          }
      }
    } catch (const Exception&) {
      high = false;
    }
  }
  FHighBytesReadHigh = high ? 1 : 0;
  return high;
}

bool TDBFData::CanDeliverOrder(const TVirtualConstraint& c, int32_t field, bool descending,
                               bool limited, bool otherTerms) {
  (void)descending;
  // Rows that other terms drop cost the walk a record read each at a random place; without a
  // LIMIT to end it early, a scan in record order and SQLite's sort of the rows left is cheaper.
  if (otherTerms && !limited) return false;
  if (FindOrderTag(field) < 0) return false;
  // A term on another field that a tag answers reads fewer records than the walk of this tag.
  for (const TVirtualConstraintItem& item : c.Items) {
    if (item.FieldIndex < 0 || item.FieldIndex == field || item.Operation < voEQ ||
        item.Operation > voLE)
      continue;
    const TDBFDataType type = FieldDataType(item.FieldIndex);
    if ((type == dbfChar || type == dbfVarChar) &&
        (item.Operation != voEQ || item.Collation != vcBinary))
      continue;
    if (FindFieldTag(item.FieldIndex) >= 0) return false;
  }
  return true;
}

namespace {

// A key of printable ASCII, the bytes the tag and SQLite order alike, or of a NULL (the tag's
// null flag: all of them come first).
bool IsPlainKey(const TBytes& key, bool nullable) {
  if (nullable && !key.empty() && key[0] == 0) return true;
  for (size_t i = nullable ? 1 : 0; i < key.size(); ++i)
    if (key[i] < 0x20 || key[i] >= 0x80) return false;
  return true;
}

}  // namespace

int64_t TDBFData::OrderedScanNext(const TVirtualConstraint& c, TOrderScan& scan) {
  const int64_t count = Table->GetRecordCount();
  for (;;) {
    int32_t r = 0;
    if (!scan.Sorting) {
      if (scan.Moved) {
        if (scan.KeyRecNo > 0) FindOrderPlace(scan);
        scan.Moved = false;
      }
      if (!scan.Path) break;
      TDBFIndexFile& index = *Table->GetIndexFile();
      TIndexPathNode* leaf = scan.Path.Leaf();
      if (!index.GetEntry(leaf, scan.Tag, scan.Key, r)) {
        scan.Path.reset();
        break;
      }
      scan.KeyRecNo = r;
      if (!IsPlainKey(scan.Key, scan.Nullable)) {
        SortRest(scan);
        continue;
      }
      // Past the other bound of a range: no key from here on holds for its term.
      if (!scan.Stop.empty()) {
        const int k = std::memcmp(scan.Key.data(), scan.Stop.data(),
                                  std::min(scan.Key.size(), scan.Stop.size()));
        if (c.OrderDescending ? k < 0 : k > 0) {
          scan.Path.reset();
          break;
        }
      }
      if (c.OrderDescending && !NothingAboveBelow(scan)) {
        SortRest(scan);
        continue;
      }
      if (!(c.OrderDescending ? index.PriorEntry(leaf, scan.Tag) : index.NextEntry(leaf, scan.Tag)))
        scan.Path.reset();
    } else {
      if (scan.RestPosition >= scan.Rest.size()) break;
      r = scan.Rest[scan.RestPosition++].RecNo;
    }
    if (r < 1 || r > count || r < c.FirstRecNo || r > c.LastRecNo) continue;
    Table->SetRecNo(r - 1);
    if (!ReadCurrent() || IsCurrentDeleted()) continue;
    if (!c.Items.empty() && RecordOmitted(c, -1)) continue;
    return r;
  }
  Table->SetRecNo(count);
  return -1;
}

bool TDBFData::NothingAboveBelow(TOrderScan& scan) {
  if (scan.Key == scan.Checked) return true;
  // NULLs, last of all.
  if (scan.Nullable && !scan.Key.empty() && scan.Key[0] == 0) return true;
  // The text of the key followed by zero bytes: the first key from there is the key itself, or
  // one that reads as text above it.
  size_t n = scan.Key.size();
  while (n > (scan.Nullable ? 1u : 0u) && scan.Key[n - 1] == ' ') --n;
  scan.Probe.assign(scan.Key.size(), 0);
  std::memcpy(scan.Probe.data(), scan.Key.data(), n);
  TDBFIndexFile& index = *Table->GetIndexFile();
  bool found = false;
  TIndexPath probe = index.SeekKey(scan.Tag, std::span<const uint8_t>(scan.Probe), found);
  TBytes key;
  int32_t r = 0;
  if (!probe || !index.GetEntry(probe.Leaf(), scan.Tag, key, r) || key != scan.Key) return false;
  scan.Checked = scan.Key;
  return true;
}

void TDBFData::SortRest(TOrderScan& scan) {
  scan.Sorting = true;
  scan.Rest.clear();
  scan.RestPosition = 0;
  const int64_t count = Table->GetRecordCount();
  const int64_t first = std::max<int64_t>(1, scan.FirstRecNo);
  const int64_t last = std::min<int64_t>(count, scan.LastRecNo);
  if (scan.Path) {
    // From the entry the walk stands at to the end of the tag in its direction.
    TDBFIndexFile& index = *Table->GetIndexFile();
    TIndexPathNode* leaf = scan.Path.Leaf();
    int32_t r = 0;
    do {
      if (!index.GetEntry(leaf, scan.Tag, scan.Key, r)) break;
      if (r >= first && r <= last) scan.Rest.push_back(TOrderRow{r, true, {}});
    } while (scan.Descending ? index.PriorEntry(leaf, scan.Tag) : index.NextEntry(leaf, scan.Tag));
    scan.Path.reset();
  } else if (scan.Tag < 0) {
    for (int64_t r = first; r <= last; ++r)
      scan.Rest.push_back(TOrderRow{static_cast<int32_t>(r), true, {}});
  }
  // Each row's text as SQLite gets it: the key a local index sorts by.
  SyncRecord();
  for (TOrderRow& row : scan.Rest) {
    TVirtualDBFIndexItem item(row.RecNo);
    LoadItemKey(item, scan.Field);
    row.Null = item.KeyNull;
    row.Text = std::move(item.TextKey);
  }
  // NULLs first, then the text byte by byte; equal texts in record order (the tag's order of
  // equal keys), all reversed for a descending order.
  auto before = [](const TOrderRow& a, const TOrderRow& b) {
    if (a.Null != b.Null) return a.Null;
    if (int k = a.Text.compare(b.Text); k != 0) return k < 0;
    return a.RecNo < b.RecNo;
  };
  if (scan.Descending)
    std::sort(scan.Rest.begin(), scan.Rest.end(),
              [&](const TOrderRow& a, const TOrderRow& b) { return before(b, a); });
  else
    std::sort(scan.Rest.begin(), scan.Rest.end(), before);
}

void TDBFData::StartOrderWalk(const TVirtualConstraint& c, TOrderScan& scan) {
  TDBFIndexFile& index = *Table->GetIndexFile();
  const bool down = scan.Descending;
  // The tightest bounds of printable ASCII text on the field: where the walk starts (the lower
  // bound going up, the upper going down) and where it ends.
  std::string bound, stop, text;
  bool bounded = false, stopped = false;
  for (const TVirtualConstraintItem& item : c.Items) {
    if (item.FieldIndex != scan.Field || item.Collation != vcBinary) continue;
    const uint8_t op = item.Operation;
    const bool lower = op == voGT || op == voGE || op == voEQ;
    const bool upper = op == voLT || op == voLE || op == voEQ;
    if (!lower && !upper) continue;
    if (item.Value.ValueType == vtAnsiText)
      text = item.Value.AnsiValue;
    else if (item.Value.ValueType == vtText)
      text = item.Value.Value.AsString();
    else
      continue;
    if (text.empty() || !std::all_of(text.begin(), text.end(),
                                     [](char ch) { return ch >= 0x20 && ch < 0x7F; }))
      continue;
    if (down ? upper : lower) {
      if (!bounded || (down ? text < bound : text > bound)) bound = text;
      bounded = true;
    }
    if (down ? lower : upper) {
      if (!stopped || (down ? text > stop : text < stop)) stop = text;
      stopped = true;
    }
  }
  const size_t flag = scan.Nullable ? 1 : 0;
  const size_t keyLength = static_cast<size_t>(index.GetTagKeyLength(scan.Tag));
  scan.Stop.clear();
  if (stopped && keyLength > flag) {
    // Going up, the end is the upper bound padded with blanks, going down the lower bound padded
    // with zero bytes: every key past it is past the bound's text (see below).
    scan.Stop.assign(keyLength, down ? 0x00 : 0x20);
    if (flag != 0) scan.Stop[0] = 0x80;
    std::memcpy(scan.Stop.data() + flag, stop.data(), std::min(stop.size(), keyLength - flag));
  }
  if (!bounded) {
    scan.Path = down ? index.LastEntry(scan.Tag) : index.FirstEntry(scan.Tag);
    return;
  }
  // The bound's bytes padded with zero bytes going up, with blanks going down. A key R skipped
  // below B, the bound so padded, first differs from it at a byte R[i] < B[i] of the bound: R's
  // text is below the bound, as the comment above on ordered scans shows byte for byte. A key R
  // skipped above B has R[i] > B[i]: a character above the bound's there (a byte above 0x20
  // reads as itself, or starts a character of 0x80 and above), or, after the bound and blanks, a
  // character that makes R's text longer than the bound. No row skipped holds for the term.
  TBytes key(keyLength, down ? 0x20 : 0x00);
  if (flag != 0) key[0] = 0x80;
  std::memcpy(key.data() + flag, bound.data(), std::min(bound.size(), key.size() - flag));
  bool found = false;
  scan.Path = down ? index.SeekLastKey(scan.Tag, std::span<const uint8_t>(key), found)
                   : index.SeekKey(scan.Tag, std::span<const uint8_t>(key), found);
  if (!scan.Path) {
    // Nothing from the bound on: going down, every entry is below it.
    if (down) scan.Path = index.LastEntry(scan.Tag);
    return;
  }
  if (down && found) return;
  TBytes entry;
  int32_t r = 0;
  TIndexPathNode* leaf = scan.Path.Leaf();
  // Going down: from the first entry above the bound (or past the last) to the one before it;
  // going up: from past the end of a leaf to the next entry.
  if (down ? !index.PriorEntry(leaf, scan.Tag)
           : !index.GetEntry(leaf, scan.Tag, entry, r) && !index.NextEntry(leaf, scan.Tag))
    scan.Path.reset();
}

void TDBFData::FindOrderPlace(TOrderScan& scan) {
  scan.Moved = false;
  TDBFIndexFile& index = *Table->GetIndexFile();
  const bool down = scan.Descending;
  const std::span<const uint8_t> last(scan.Key);
  bool found = false;
  // The entries of the last key are in record order: the walk goes on after the last record.
  scan.Path = down ? index.SeekLastKey(scan.Tag, last, found) : index.SeekKey(scan.Tag, last, found);
  if (!scan.Path) return;
  TIndexPathNode* leaf = scan.Path.Leaf();
  TBytes key;
  int32_t r = 0;
  if (down && !found) {
    // At the first entry above the key, or past the last entry.
    if (!index.PriorEntry(leaf, scan.Tag)) scan.Path.reset();
    return;
  }
  if (!index.GetEntry(leaf, scan.Tag, key, r) &&
      !(down ? index.PriorEntry(leaf, scan.Tag) : index.NextEntry(leaf, scan.Tag))) {
    scan.Path.reset();
    return;
  }
  while (index.GetEntry(leaf, scan.Tag, key, r) && key == scan.Key &&
         (down ? r >= scan.KeyRecNo : r <= scan.KeyRecNo)) {
    if (!(down ? index.PriorEntry(leaf, scan.Tag) : index.NextEntry(leaf, scan.Tag))) {
      scan.Path.reset();
      return;
    }
  }
}

bool TDBFData::IsItemTagUsable(const TVirtualConstraintItem& item, int32_t& tag) {
  if (item.FieldIndex < 0 || item.Operation < voEQ || item.Operation > voLE) return false;
  if (!item.ConvertedOk || item.Converted.IsNull() || item.Converted.IsEmpty()) return false;
  switch (FieldDataType(item.FieldIndex)) {
    case dbfChar: case dbfVarChar:
      // Tag keys are the stored bytes in the table's code page, padded: their order is not
      // SQLite's text order, and they know no collation. Only a binary equality is searched.
      if (item.Operation != voEQ || item.Collation != vcBinary) return false;
      break;
    case dbfNumeric: case dbfFloat: case dbfDouble: case dbfInteger: case dbfDate:
      break;
    default:
      return false;
  }
  tag = FindFieldTag(item.FieldIndex);
  return tag >= 0;
}

int32_t TDBFData::FindFieldTag(int32_t field) {
  if (field < 0 || !Table->GetIndexFile()) return -1;
  if (FFieldTags.size() != static_cast<size_t>(Table->GetFieldCount()))
    FFieldTags.assign(static_cast<size_t>(Table->GetFieldCount()), -2);
  int32_t& cached = FFieldTags[static_cast<size_t>(field)];
  if (cached != -2) return cached;
  cached = -1;
  TDBFIndexFile& index = *Table->GetIndexFile();
  const std::string name = Table->GetFieldName(field);
  auto* cdx = dynamic_cast<TCDXFile*>(&index);
  // A tag holds the raw values of the field in ascending key order over every record: its key
  // is the field alone, with no condition, in the order this system builds, and it keeps every
  // record (not only the first record of each key). The field, not its name: a table may name two
  // fields alike, and a key names the first of them.
  auto holdsField = [&](int32_t t) {
    if (t < 0 || t >= index.GetTagCount() || !index.IsTagUsable(t)) return false;
    if (static_cast<size_t>(t) >= index.Expressions.size() || !index.Expressions[t]) return false;
    const TDBFExpression& key = index.GetTagExpression(t);
    if (key.Kind != ekField || key.FieldIndex != field || !index.IsTagTypeKnown(t) ||
        index.IsTagDescending(t) || index.KeepsFirstOfKey(t))
      return false;
    if (cdx && static_cast<size_t>(t) < cdx->TagInfos.size() &&
        !cdx->TagInfos[static_cast<size_t>(t)].ForExpression.empty())
      return false;
    return true;
  };
  // The tag named like the column first, then any tag over the field alone.
  int32_t named = index.IndexOfTag(name);
  if (holdsField(named)) return cached = named;
  for (int32_t t = 0; t < index.GetTagCount(); ++t)
    if (holdsField(t)) return cached = t;
  return cached;
}

bool TDBFData::HasUsableTag() {
  OpenForReading();
  if (!Table->GetIndexFile()) return false;
  for (int i = 0; i < Table->GetFieldCount(); ++i)
    if (FindFieldTag(i) >= 0) return true;
  return false;
}

bool TDBFData::ItemTagBounds(const TVirtualConstraintItem& item, int32_t& tag, TBytes& low,
                             TBytes& high) {
  TBytes key;
  if (IsTextRangeItem(item)) {
    if (!TextRangeKey(item, tag, key)) return false;
  } else {
    if (!IsItemTagUsable(item, tag)) return false;
    TVirtualValue value = KeyValueOf(item.Converted);
    if (value.ValueType == vtNull) return false;
    try {
      Table->BuildIndexKey(key, value, item.FieldIndex, tag);
    } catch (const Exception&) {
      return false;  // a value the tag holds no key for: the records are matched one by one
    }
    if (key.empty()) return false;
  }
  const bool lower = item.Operation == voEQ || item.Operation == voGT || item.Operation == voGE;
  const bool upper = item.Operation == voEQ || item.Operation == voLT || item.Operation == voLE;
  if (upper) high = key;
  if (!lower) return true;
  low = std::move(key);
  // A text field reads without the trim bytes at its end (those up to a blank): "ab\x01" reads
  // as "ab", and keys below "ab" padded with blanks. The keys from the text followed by zero
  // bytes on hold every record that reads as the text or above it.
  const int32_t type = FieldDataType(item.FieldIndex);
  if (type == dbfChar || type == dbfVarChar)
    for (size_t i = low.size(); i > 0 && low[i - 1] == ' '; --i) low[i - 1] = 0;
  return true;
}

bool TDBFData::IsTextRangeItem(const TVirtualConstraintItem& item) {
  if (item.FieldIndex < 0 || item.Operation < voGT || item.Operation > voLE) return false;
  const int32_t type = FieldDataType(item.FieldIndex);
  return type == dbfChar || type == dbfVarChar;
}

// SQLite compares the text a field reads as: its bytes without the trim bytes (those up to a
// blank) at the end, through the code page, byte by byte. FindOrderTag's tag keys the field's
// bytes, which are that text where they are printable ASCII (see the ordered scans). For a bound
// B of printable ASCII: a key below B's bytes followed by zero bytes first differs from them
// inside B, by a lower byte, which reads as itself or ends the text there; a key above B's
// bytes padded with blanks first differs by a byte above a blank, which the text keeps, and
// which reads as itself or starts a character from 0x80 on. So the text of a key below the one
// is below B, and that of a key above the other above B: the keys between hold every record a
// range from B on (up to B) may take. The key returned is B's bytes padded with blanks, which
// ItemTagBounds turns into zero bytes for a lower bound.
bool TDBFData::TextRangeKey(const TVirtualConstraintItem& item, int32_t& tag, TBytes& key) {
  if (item.Collation != vcBinary || !item.ConvertedOk || item.Converted.IsNull() ||
      item.Converted.IsEmpty())
    return false;
  tag = FindOrderTag(item.FieldIndex);
  if (tag < 0) return false;
  const std::string text = item.Converted.AsString();
  for (const char ch : text)
    if (ch < 0x20 || ch > 0x7E) return false;
  TVirtualValue value;
  value.SetText(text);
  try {
    Table->BuildIndexKey(key, value, item.FieldIndex, tag);
  } catch (const Exception&) {
    return false;
  }
  // The text after the null flag (where the tag keys one), then blanks: anything else is a key
  // this reasoning does not cover.
  const size_t flag = Table->GetIndexFile()->IsTagFieldNullable(tag) ? 1 : 0;
  if (key.size() <= flag) return false;
  const size_t n = std::min(text.size(), key.size() - flag);
  if (std::memcmp(key.data() + flag, text.data(), n) != 0) return false;
  for (size_t i = flag + n; i < key.size(); ++i)
    if (key[i] != ' ') return false;
  return true;
}

void TDBFData::CollectTagRange(int32_t tag, const TBytes& low, const TBytes& high,
                               std::vector<int32_t>& list) {
  // The bounds are included (a strict comparison as its inclusive form): a key built from a
  // value the field cannot hold exactly (more decimals than the field) may stand for records
  // that still satisfy the term. Row matching then drops the records that do not.
  Table->GetIndexFile()->CollectKeyRange(tag, std::span<const uint8_t>(low.data(), low.size()),
                                         std::span<const uint8_t>(high.data(), high.size()),
                                         list);
}

// Row matching ----------------------------------------------------------------------------------

int TDBFData::CompareFieldWith(int32_t i, const Variant& field, const Variant& value,
                               uint8_t collation, bool& comparable) {
  comparable = true;
  const uint16_t kind = Fields[static_cast<size_t>(i)].DataType;
  switch (kind) {
    case dkVarChar: case dkExtVarChar: case dkWVarChar: case dkExtWVarChar: case dkChar:
    case dkWChar: case dkText: case dkWText: {
      std::string own;
      std::string_view f;
      if (field.VType() == varString) {
        f = field.StrRef();
      } else {
        own = ValueBytes(field);
        f = own;
      }
      // What the field's width left after the text is not compared.
      if (kind != dkText && kind != dkWText) f = TrimFieldEnd(f);
      if (value.VType() == varString) return VirtualCompareText(f, value.StrRef(), collation);
      return VirtualCompareText(f, ValueBytes(value), collation);
    }
    case dkTinyInt: case dkSmallInt: case dkInteger: case dkBigInt: case dkByte: case dkWord:
    case dkLongWord: case dkUBigInt: case dkReal: case dkFloat: case dkExtended: case dkMoney:
    case dkBCD: case dkFMTBCD: case dkBoolean:
      if (value.VType() == varString || value.VType() == varUString) {
        comparable = false;
        return 0;
      }
      return CompareNumbers(field, value);
    case dkDate: case dkTime: case dkDateTime: case dkTimeStamp: {
      double v;
      if (value.VType() == varString || value.VType() == varUString) {
        try {
          v = VirtualStrToDateTime(kind, value.AsString());
        } catch (const EConvertError&) {
          comparable = false;
          return 0;
        }
      } else {
        v = value.AsDouble();
      }
      const double shown = kind == dkDate ? field.AsDateTime()
                                          : ShownDateTime(field.AsDateTime(),
                                                          Fields[static_cast<size_t>(i)].Scale);
      return Sign(shown, v);
    }
    case dkBytes: case dkVarBytes: case dkExtVarBytes: case dkBlob:
      return CompareByteText(ValueBytes(field), ValueBytes(value));
    default:
      comparable = false;
      return 0;
  }
}

bool TDBFData::MatchFieldValue(int32_t i, uint8_t operation, const Variant& value,
                               uint8_t collation) {
  SyncRecord();
  if (value.IsNull() || value.IsEmpty() || Table->IsFieldNull(i)) return false;
  Variant field;
  TBlobValueGuard guard{field};
  Table->ReadFieldValue(field, i);
  if (field.IsNull() || field.IsEmpty()) return false;
  bool comparable = true;
  int c = CompareFieldWith(i, field, value, collation, comparable);
  if (!comparable) return false;
  return VirtualSatisfies(operation, c);
}

bool TDBFData::MatchFieldInt64(int32_t i, uint8_t operation, int64_t value) {
  return MatchFieldValue(i, operation, Variant(static_cast<long long>(value)), vcBinary);
}

bool TDBFData::MatchFieldDouble(int32_t i, uint8_t operation, double value) {
  return MatchFieldValue(i, operation, Variant(value), vcBinary);
}

// Local indexes ---------------------------------------------------------------------------------

bool TDBFData::HasKeyReading(int32_t field) {
  switch (FieldDataType(field)) {
    case dbfChar: case dbfVarChar: case dbfNumeric: case dbfFloat: case dbfDouble:
    case dbfInteger: case dbfDate:
      return true;
    default:
      return false;
  }
}

bool TDBFData::IsFieldComparable(int32_t fieldIndex) {
  // A term on a field without a key reading is never a local index's key term: row matching
  // answers it.
  return fieldIndex >= 0 && fieldIndex < Table->GetFieldCount() && HasKeyReading(fieldIndex);
}

void TDBFData::LoadItemKey(TVirtualDBFIndexItem& item, int32_t field) {
  if (!item.NeedsLoad) return;
  item.NeedsLoad = false;
  item.KeyNull = true;
  item.TextKey.clear();
  SyncRecord();
  OpenForReading();
  Table->SetRecNo(item.RecNo - 1);
  if (!Table->ReadRecord() || Table->IsFieldNull(field)) return;
  Variant v;
  TBlobValueGuard guard{v};
  Table->ReadFieldValue(v, field);
  if (v.IsNull() || v.IsEmpty()) return;
  switch (FieldDataType(field)) {
    case dbfChar: case dbfVarChar:
      // Without what the field's width left after the text, as row matching compares it.
      item.TextKey = std::string(TrimFieldEnd(v.VType() == varString ? v.StrRef() : v.AsString()));
      break;
    case dbfNumeric: case dbfFloat: case dbfDouble:
      item.DoubleKey = v.AsDouble();
      break;
    case dbfDate:
      item.DoubleKey = v.AsDateTime();
      break;
    case dbfInteger:
      item.Int64Key = v.AsInt64();
      item.DoubleKey = static_cast<double>(item.Int64Key);
      break;
    default:
      return;
  }
  item.KeyNull = false;
}

int TDBFData::CompareAnsiString(int32_t fieldIndex, const void* item, std::string_view value,
                                uint8_t collation, const std::string&) {
  auto& it = *static_cast<TVirtualDBFIndexItem*>(const_cast<void*>(item));
  LoadItemKey(it, fieldIndex);
  return VirtualCompareText(it.TextKey, value, collation);
}

int TDBFData::CompareWideString(int32_t fieldIndex, const void* item, std::u16string_view value,
                                uint8_t collation, const std::string& collationName) {
  return CompareAnsiString(fieldIndex, item, UTF16ToUTF8(value), collation, collationName);
}

int TDBFData::CompareInt64(int32_t fieldIndex, const void* item, int64_t value) {
  auto& it = *static_cast<TVirtualDBFIndexItem*>(const_cast<void*>(item));
  LoadItemKey(it, fieldIndex);
  return Sign(it.Int64Key, value);
}

int TDBFData::CompareDouble(int32_t fieldIndex, const void* item, double value) {
  auto& it = *static_cast<TVirtualDBFIndexItem*>(const_cast<void*>(item));
  LoadItemKey(it, fieldIndex);
  if (FieldDataType(fieldIndex) == dbfInteger) return VirtualCompareInt64Double(it.Int64Key, value);
  return Sign(it.DoubleKey, value);
}

std::unique_ptr<TVirtualLocalIndex> TDBFData::MakeLocalIndex(const TVirtualConstraint&) {
  OpenForReading();
  Table->ReadHeader();
  auto index = std::make_unique<TVirtualDBFIndex>(this, GetRecordCount());
  // Deleted records have items too: scans skip them by their flag.
  index->Fill(GetRecordCount());
  return index;
}

int32_t TDBFData::CreateLocalIndex(TVirtualConstraint& c) {
  if (IndexOnReading != ikLocal) return -1;
  return TVirtualData::CreateLocalIndex(c);
}

void TDBFData::DataChanged(TVirtualValues& values) {
  if (IndexOnReading != ikLocal) {
    TVirtualData::DataChanged(values);
    return;
  }
  // A delete changes no key: scans skip the record by its flag.
  if (values.size() == 1 && values[0].ChangeKind == ckDeleted) return;
  bool inserted = false;
  for (const TVirtualValue& v : values) inserted = inserted || v.ChangeKind == ckInserted;
  if (inserted) {
    // The new record has no item: the indexes are built again when next needed.
    ResetPlans();
    return;
  }
  const int32_t recNo = static_cast<int32_t>(GetRecordNo());
  for (TLocalIndexEntry& entry : LocalIndexes) {
    auto* index = static_cast<TVirtualDBFIndex*>(entry.Index.get());
    if (index->KeyField < 0 || static_cast<size_t>(index->KeyField) >= values.size() ||
        values[static_cast<size_t>(index->KeyField)].ChangeKind == ckNone)
      continue;
    if (entry.Index.use_count() > 1) {
      // A running scan reads this index: it keeps its own copy, the others start afresh.
      ResetPlans();
      return;
    }
    // The changed item is read again and the index sorted before its next search.
    index->Reload(recNo);
    index->State = TVirtualLocalIndex::isResort;
  }
}

void TDBFData::EstimateCost(const TVirtualConstraint& c, int32_t& cost) {
  if (!Table->IsOpen()) Table->OpenFile(true, false);
  TVirtualData::EstimateCost(c, cost);
  if (IndexOnReading == ikLocal) return;
  // A term a tag answers reads a few records instead of the file: an equality fewest, a range
  // closed on both sides by terms on one field few, a range open on a side about half the file.
  auto answered = [&](const TVirtualConstraintItem& item) {
    if (item.FieldIndex < 0 || item.Operation < voEQ || item.Operation > voLE) return false;
    const int32_t type = FieldDataType(item.FieldIndex);
    if (type == dbfChar || type == dbfVarChar) {
      if (item.Collation != vcBinary) return false;
      if (item.Operation != voEQ) return FindOrderTag(item.FieldIndex) >= 0;
    }
    return FindFieldTag(item.FieldIndex) >= 0;
  };
  int32_t best = cost;
  for (const TVirtualConstraintItem& item : c.Items) {
    if (!answered(item)) continue;
    if (item.Operation == voEQ) {
      cost = 1;
      return;
    }
    bool low = false, high = false;
    for (const TVirtualConstraintItem& other : c.Items) {
      if (other.FieldIndex != item.FieldIndex || !answered(other)) continue;
      low = low || other.Operation == voGT || other.Operation == voGE;
      high = high || other.Operation == voLT || other.Operation == voLE;
    }
    best = std::min(best, low && high ? 2 : std::max(1, cost / 2));
  }
  cost = best;
}

// Writes and the undo log -----------------------------------------------------------------------

void TDBFData::UpdateRecord(TVirtualValues& values) {
  MarkOrderScansMoved();
  SyncRecord();
  Table->UpdateRecord(values);
}

void TDBFData::InsertRecord(TVirtualValues& values) {
  MarkOrderScansMoved();
  SyncRecord();
  Table->AppendRecord(values);
}

void TDBFData::DeleteRecord() {
  MarkOrderScansMoved();
  SyncRecord();
  Table->SetDeleted(true);
}

bool TDBFData::InTransaction() { return Table->IsInTransaction(); }

void TDBFData::StartTransaction() {
  // SQLite's transaction over this table (one statement in autocommit mode): its changes are
  // logged so that a failure gives the files back as they were.
  HoldForWriting();
  FSavepoints.clear();
  FSavepointPoints.clear();
  if (!Table->IsInTransaction()) {
    Table->ClearUndoLog();
    Table->SetInTransaction(true);
    Table->JournalAppends = false;
    FStatementLog = true;
    FStatementMark = 0;
  } else {
    FStatementLog = false;
    FStatementMark = Table->UndoLogMark();
    FStatementPoint = Table->TakeUndoPoint();
  }
}

void TDBFData::HoldForWriting() {
  // A statement that writes the table holds its files against other writers before its scans
  // read them (SQLite begins the table's transaction before the statement's first scan), and
  // takes them up afresh where they are not held yet: a row read before the hold could be
  // changed meanwhile by another writer, and the change written from it would undo that one.
  // Refused here ("in use"), the statement has changed nothing.
  SyncRecord();
  Table->OpenFile(false, false);
  // A maintenance statement killed after its plan was written is done: its new files go in
  // place at the next opening of the folder, over whatever this writer would change in the old
  // ones meanwhile (its changes lost, or a tag short of its keys). They are put in place first.
  if (TDBFDBase::RecoverMaintenanceOf(Table->GetFileName())) {
    Table->CloseFiles();
    Table->OpenFile(false, false);
  }
  // A dead transaction's journal left beside the table is rolled back before anything is
  // written over it (its rollback gives the files their old sizes back, which would cut off what
  // this statement appended): by this writer, which lets its files go for it, where no other
  // writer or a reader of the index keeps it out; else the statement is refused, unchanged.
  if (Table->HasOwnJournal() || !IsDeadJournalLeft(Table->GetFileName())) return;
  Table->CloseFiles();
  Table->OpenFile(false, false);  // recovers first
  if (IsDeadJournalLeft(Table->GetFileName())) {
    Table->CloseFiles();
    throw Exception(Format(SJournalInTheWay,
                           {TDBFRollbackJournal::NameFor(Table->GetFileName())}));
  }
}

void TDBFData::SyncTransaction() {
  // A statement's appends and memo values held back reach the files, and its count after them,
  // while a failure can still refuse the statement: SQLite takes no error from the commit.
  if (FStatementLog) Table->WritePendingHeader();
}

void TDBFData::CommitTransaction() {
  FSavepoints.clear();
  FSavepointPoints.clear();
  FStatementPoint = TDBFUndoPoint();
  if (FStatementLog) {
    Table->ClearUndoLog();
    Table->SetInTransaction(false);
    FStatementLog = false;
  }
}

void TDBFData::RollbackTransaction() {
  SyncRecord();
  FSavepoints.clear();
  FSavepointPoints.clear();
  if (FStatementLog) {
    FStatementLog = false;
    struct TEnd {
      TDBFDBase& Table;
      ~TEnd() {
        Table.ClearUndoLog();
        Table.SetInTransaction(false);
      }
    } end{*Table};
    DropUnwrittenAppends();
    Table->RollbackUndoLog();
  } else if (Table->IsInTransaction()) {
    // Inside the connection's transaction only this SQLite transaction's changes go, and the
    // files are given back as they were before it.
    UndoToPoint(FStatementMark, &FStatementPoint);
  }
  FStatementPoint = TDBFUndoPoint();
  ResetPlans();
}

void TDBFData::Savepoint(int level) {
  // Savepoints outside `level` that this table was not told of (it joined inside them) hold
  // none of its changes: they are where it stands now as well.
  if (level < 0) return;
  const size_t count = static_cast<size_t>(level) + 1;
  const int64_t mark = Table->UndoLogMark();
  const TDBFUndoPoint point = FStatementLog ? TDBFUndoPoint() : Table->TakeUndoPoint();
  FSavepoints.resize(count, mark);
  FSavepoints.back() = mark;
  FSavepointPoints.resize(count, point);
  FSavepointPoints.back() = point;
}

void TDBFData::ReleaseSavepoint(int level) {
  // Savepoint `level` and those inside it end; their changes stay in the transaction.
  const size_t kept = static_cast<size_t>(std::max(level, 0));
  if (kept < FSavepoints.size()) FSavepoints.resize(kept);
  if (kept < FSavepointPoints.size()) FSavepointPoints.resize(kept);
}

void TDBFData::RollbackToSavepoint(int level) {
  // SQLite numbers savepoints from 0, the outermost one inside its transaction; -1 is the
  // savepoint that opened the transaction itself (SAVEPOINT outside BEGIN), which holds no
  // change of this table: it joined later. A table that joins while savepoints are open is told
  // of the innermost one only, and the outer ones hold no change of it either (Savepoint fills
  // them in).
  if (!Table->IsInTransaction()) return;
  if (level < 0) {
    UndoToPoint(FStatementMark, &FStatementPoint);
    FSavepoints.clear();
    FSavepointPoints.clear();
  } else {
    const size_t at = static_cast<size_t>(level);
    if (at >= FSavepoints.size()) return;  // SQLite asks only of savepoints it told of
    UndoToPoint(FSavepoints[at], at < FSavepointPoints.size() ? &FSavepointPoints[at] : nullptr);
    // The savepoint stays; those inside it are gone.
    FSavepoints.resize(at + 1);
    FSavepointPoints.resize(std::min(FSavepointPoints.size(), at + 1));
  }
  ResetPlans();
}

void TDBFData::DropUnwrittenAppends() {
  // An append the table refused (a duplicate key, a value that does not fit) is logged before
  // it is refused and never reaches the file: there is nothing to undo, and the record it names
  // does not exist to be read back.
  Table->DropLoggedAppendsFrom(Table->GetRecordCount());
}

void TDBFData::UndoToPoint(int64_t mark, const TDBFUndoPoint* point) {
  thread_local std::vector<int64_t> appends;
  appends.clear();
  UndoTo(mark, appends);
  if (point != nullptr) Table->RollbackToUndoPoint(*point);
  // An undone append's record is cut off with the file where the file could be cut back; one the
  // file still holds stays deleted, with the keys every deleted record has (a unique key it took
  // is free again).
  const bool indexOpen = Table->GetIndexFile() && Table->GetNativeIndexKind() != niNone;
  if (!indexOpen || appends.empty()) return;
  for (const int64_t recNo : appends) {
    if (recNo >= Table->GetRecordCount()) continue;  // cut off
    Table->SetRecNo(recNo);
    if (!Table->ReadRecord() || Table->RecordBytes().empty() ||
        Table->RecordBytes()[0] != DBFDeletedFlag)
      continue;
    Table->IndexAppendUndone(TBytes());
  }
  Table->SetRecNo(-1);
}

void TDBFData::UndoTo(int64_t mark, std::vector<int64_t>& appends) {
  SyncRecord();
  DropUnwrittenAppends();
  if (Table->UndoLogMark() <= mark) return;
  Table->OpenFile(false, false);
  const bool indexOpen = Table->GetIndexFile() &&
                         Table->GetNativeIndexKind() != niNone;
  while (Table->UndoLogMark() > mark) {
    TDBFTransactionBuffer entry = Table->PopUndoRecord();
    Table->SetRecNo(entry.RecNo);
    if (!Table->ReadRecord()) continue;  // never written (a failed append)
    TBytes& record = Table->RecordBytes();
    TBytes current = record;
    switch (entry.Action) {
      case taAppended:
        // The record stays in the file, deleted; a rollback of the whole transaction still
        // cuts the file back to its old size.
        if (!Table->DeletedFlagByte) continue;
        record[0] = DBFDeletedFlag;
        break;
      case taUpdated:
        if (entry.Data.size() != record.size()) continue;
        record = entry.Data;
        break;
      case taDeleted:
        record[0] = DBFLiveFlag;
        break;
      default:
        continue;
    }
    Table->WriteRecord();
    // An undone append gives its keys back (UndoToPoint keys the record again where the file
    // keeps it); the other undone changes restore the keys they had.
    if (indexOpen)
      Table->IndexRecordRestored(current, entry.Action == taAppended ? TBytes() : record);
    if (entry.Action == taAppended) appends.push_back(entry.RecNo);
  }
  Table->SetRecNo(-1);
}

void TDBFData::BeginTableTransaction() {
  Table->ClearUndoLog();
  Table->SetInTransaction(true);
  Table->JournalAppends = true;
  FStatementLog = false;
}

void TDBFData::CommitTableTransaction() {
  Table->ClearUndoLog();
  Table->SetInTransaction(false);
  FStatementLog = false;
}

void TDBFData::RollbackTableTransaction() {
  SyncRecord();
  struct TEnd {
    TDBFData& Data;
    ~TEnd() {
      Data.Table->ClearUndoLog();
      Data.Table->SetInTransaction(false);
      Data.FStatementLog = false;
    }
  } end{*this};
  if (Table->IsInTransaction()) {
    DropUnwrittenAppends();
    Table->RollbackUndoLog();
  }
  ResetPlans();
}

// Files on disk ---------------------------------------------------------------------------------

bool TDBFData::FilesChangedOnDisk() const {
  if (DiskStamps.empty() || DiskStamps.size() != DiskFiles.size()) return true;
  for (size_t i = 0; i < DiskFiles.size(); ++i)
    if (!(FileStampOf(DiskFiles[i]) == DiskStamps[i])) return true;
  return false;
}

void TDBFData::RememberFilesOnDisk() {
  DiskFiles.clear();
  DiskStamps.clear();
  if (!Table) return;
  const std::array<std::string, 3> names = Table->OpenFileNames();
  DiskFiles.push_back(Table->GetFileName());
  DiskFiles.push_back(names[1]);
  DiskFiles.push_back(names[2]);
  for (const std::string& name : DiskFiles) {
    TFileStamp stamp = FileStampOf(name);
    if (stamp.Size >= 0 && !Table->IsStampSettled(stamp)) {
      DiskStamps.clear();  // reopen next time too
      return;
    }
    DiskStamps.push_back(stamp);
  }
}

// TDBFVirtualTypes ------------------------------------------------------------------------------

bool TDBFVirtualTypes::KeepsBlobText(std::string_view bytes) const {
  // Without Unicode the bytes as they are; with it well-formed UTF-8 survives the round trip.
  return !FConnection->GetUseUnicode() || IsValidUTF8(bytes);
}

void TDBFVirtualTypes::VariantToText(std::string& text, const Variant& value) const {
  TBlob* blob = nullptr;
  if (value.IsByRef()) {
    blob = dynamic_cast<TBlob*>(TSharedObject::FromVariant(value));
    if (blob == nullptr) throw EConvertError(SDBFCannotConvertType);
  }
  if (FConnection->GetUseUnicode()) {
    text = TSQLiteConnectionLink::EncodeWideStringEx(
        blob ? blob->GetAsWideString() : value.AsUString(), false);
  } else if (blob != nullptr && !blob->IsUnicode()) {
    // The blob's bytes as they are (what its 8-bit text is), read into the caller's buffer.
    text.resize(blob->GetSize());
    text.resize(text.empty() ? 0 : blob->Read(0, static_cast<uint32_t>(text.size()), text.data()));
  } else {
    text = TSQLiteConnectionLink::EncodeStringEx(blob ? blob->GetAsAnsiString() : value.AsString(),
                                                 false);
  }
}

}  // namespace travo

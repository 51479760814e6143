#include "provider/DBFEngine.h"

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "dbf/DBFCdx.h"
#include "dbf/DBFFoxPro.h"
#include "dbf/DBFIndexes.h"
#include "dbf/DBFParser.h"
#include "dbf/DBFRollbackJournal.h"
#include "foundation/CLRClasses.h"
#include "foundation/MemBlob.h"
#include "foundation/MemData.h"
#include "foundation/MemUtils.h"
#include "platform/Exceptions.h"
#include "platform/FileSystem.h"
#include "platform/Format.h"
#include "platform/Locale.h"
#include "platform/Streams.h"
#include "platform/SysUtils.h"
#include "platform/Unicode.h"
#include "provider/DBFConnectionString.h"
#include "virtual/VirtualDataTypeMap.h"

namespace travo {

namespace {

constexpr const char* SInvalidHeaderSize = "Invalid header size (%d): %s";
constexpr const char* SInvalidTableHeader = "Invalid table header";
constexpr const char* SReadBeforeHold =
    "The table %s was read before the connection held it: the statement runs again";
static_assert(std::string_view(SReadBeforeHold).find(SReadBeforeHoldText) != std::string_view::npos);
constexpr const char* SRowChanged =
    "Record %d changed while it was read: another program changed it (%s)";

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

}  // namespace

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
  TDBFTableOptions& o = Options;
  switch (code) {
    case pkCodePage:
      o.CodePage = static_cast<TDBFCodePage>(value.AsInteger());
      if (Table) Table->CodePage = o.CodePage;
      break;
    case pkConnectMode:
      o.ConnectMode = static_cast<TDBFConnectMode>(value.AsInteger());
      FollowConnectMode();
      break;
    case pkIndexOnReading:
      o.IndexOnReading = static_cast<TDBFIndexKind>(value.AsInteger());
      UseLocalIndexes = o.IndexOnReading == ikLocal;
      break;
    case pkIgnoreDataErrors: o.IgnoreDataErrors = value.AsBoolean(); break;
    case pkIgnoreMetadataErrors: o.IgnoreMetadataErrors = value.AsBoolean(); break;
    case pkIdentifierCase:
      o.IdentifierCase = static_cast<TDBFIdentifierCase>(value.AsInteger());
      break;
    case pkAllFieldsAsNullable: o.AllFieldsAsNullable = value.AsBoolean(); break;
    case pkIgnoreBrokenTables: o.IgnoreBrokenTables = value.AsBoolean(); break;
    case pkUseFileCodepage: o.UseFileCodepage = value.AsBoolean(); break;
    // The table engine keeps this flag per table: a failing production index is dropped and the
    // table used without it.
    case pkIgnoreIndexErrors:
      o.IgnoreIndexErrors = value.AsBoolean();
      if (Table) Table->IgnoreIndexErrors = o.IgnoreIndexErrors;
      break;
    default: break;
  }
  return true;
}

void TDBFData::SetTableOptions(const TDBFTableOptions& options) {
  Options = options;
  FollowConnectMode();
  UseLocalIndexes = Options.IndexOnReading == ikLocal;
  if (Table) Table->SetTableOptions(Options);
}

void TDBFData::FollowConnectMode() {
  Unsafe = Options.ConnectMode == cmUnsafe;
  CloseWhenUnused = Options.ConnectMode == cmShared || Options.ConnectMode == cmUnsafe;
}

std::pair<TDBFFormat, TDBFFormat> TDBFData::DetectFormat(TDBFFormat format) {
  if (Table && format == dfAuto) return {Table->GetFormat(), Table->GetHeaderFormat()};
  std::string name = SQLInfo->IsQuoted(TableName) ? SQLInfo->UnQuote(TableName) : TableName;
  std::string fileName = TDBFDBase::MakeFileName(Path, name);
  std::error_code ec;
  if (!std::filesystem::exists(fileName, ec)) return {format, format};
  RecoverRollbackJournal(fileName);  // the header as the last committed transaction left it
  const std::unique_ptr<TFileStream> file = OpenTableFile(fileName, fmOpenRead | fmShareDenyNone);
  TFileStream& stream = *file;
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
    std::string text = DeclaredTypeName(GetFieldTypeName(field));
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
  Table->SetTableOptions(Options);
  // Another process may change the structure (ALTER TABLE) between reading it and opening the
  // files to look at the tags: nothing was described from it yet, so it is read again.
  for (int attempt = 1;; ++attempt) {
    Table->Open();
    try {
      OpenTags();
      break;
    } catch (const Exception& e) {
      if (attempt >= kStructureReads || !ReportsChangedStructure(e.Message)) throw;
    }
  }
  TVirtualData::Open();
}

void TDBFData::OpenTags() {
  // Under Native the WHERE terms reach the table only when one of its tags can answer some:
  // every other table is read whole and SQLite applies the clause.
  if (Options.IndexOnReading == ikLocal) {
    UseLocalIndexes = true;
  } else {
    FFieldTags.clear();
    UseLocalIndexes = HasUsableTag();
    FTagsUndecided = Table->IsIndexLeftToWriter();
    if (CloseWhenUnused) Table->ParkFiles();
  }
}

bool ReportsReadBeforeHold(const std::string& message) {
  return message.find(SReadBeforeHoldText) != std::string::npos;
}

bool ReportsChangedStructure(const std::string& message) {
  return message.find(SStructureChangedText) != std::string::npos;
}

void TDBFData::Activate() {
  // A table opened beside a writer at its index was read without it: whether its tags answer
  // the WHERE terms is decided once the index opens.
  if (!FTagsUndecided || Options.IndexOnReading == ikLocal) return;
  OpenForReading();
  if (Table->IsIndexLeftToWriter()) return;
  FTagsUndecided = false;
  FFieldTags.clear();
  UseLocalIndexes = HasUsableTag();
}

void TDBFData::OpenForReading() {
  if (!Table->IsOpen()) Table->OpenFile(true, false);
}

void TDBFData::BeginFilter() {
  if (Options.IndexOnReading != ikLocal) return;
  OpenForReading();
  if (Table->FreshOpenings() == LocalIndexOpenings) return;
  LocalIndexOpenings = Table->FreshOpenings();
  ResetPlans();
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
  if (recNo == -1 || (recNo == Table->GetRecNo() + 1 && Table->IsOpen() && !FRecordUnread))
    return;
  FRecordUnread = false;
  OpenForReading();
  Table->SetRecNo(recNo - 1);
  ReadCurrent();
}

void TDBFData::SetRecordNoToChange(int64_t recNo) {
  // The row is read by the table's UpdateRecord, under the hold it takes for writing.
  if (recNo == -1 || (recNo == Table->GetRecNo() + 1 && Table->IsOpen() && !FRecordUnread))
    return;
  OpenForReading();
  FRecord = nullptr;
  FRecordUnread = true;
  Table->SetRecNo(recNo - 1);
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
    ReadMemoChecked([&] { Table->ReadMemoValue(value, fieldIndex, block, -1, false, memo->Binary); });
  } else {
    SyncRecord();
    value.Clear();
    isNull = Table->IsFieldNull(fieldIndex);
    if (isNull) return;
    // A memo reference in text (dBase) is read through the table.
    if (Table->GetMemoFile() != nullptr && Table->IsMemoType(Table->GetFieldType(fieldIndex)))
      ReadMemoChecked([&] { Table->ReadFieldValue(value, fieldIndex); });
    else
      Table->ReadFieldValue(value, fieldIndex);
  }
  if (value.IsNull() || value.IsEmpty()) {
    if (!Options.IgnoreDataErrors && !Options.AllFieldsAsNullable)
      Table->RaiseInvalidData(fieldIndex);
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
  bool read = false;
  ReadMemoChecked([&] { read = Table->ReadMemoText(FMemoText, fieldIndex, block); });
  if (!read) return false;
  text = FMemoText;
  return true;
}

template <class ReadMemo>
void TDBFData::ReadMemoChecked(ReadMemo&& readMemo) {
  // The record came from the file a while ago (a block read ahead): another program's
  // rollback may since have cut off the memo blocks it names, and a later write put another
  // record's value there. The record read again tells: a row is never given another state's
  // memo.
  try {
    readMemo();
  } catch (const Exception&) {
    if (Table->RecordChangedInFile(CurrentRecord())) RaiseRowChanged();
    throw;
  }
  if (Table->RecordChangedInFile(CurrentRecord())) RaiseRowChanged();
}

void TDBFData::RaiseRowChanged() {
  throw Exception(Format(SRowChanged, {Table->GetRecNo() + 1, Table->GetFileName()}));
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
  FNativeScanOf = nullptr;
  FNativeScan = nullptr;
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
  const uint64_t headerReads = Table->HeaderReads();
  OpenForReading();
  // A file grown by another process shows its new records: the header is read once a
  // statement, unless the opening just read it or found the files as it left them.
  if (Table->TakeHeaderKnownCurrent() || (c != nullptr && c->Repeated))
    Table->WritePendingHeader();
  else if (Opened && Table->HeaderReads() == headerReads)
    Table->ReadHeader();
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
    scan.Values = scan.Tag < 0 && IsValueOrderField(c->OrderField);
    if (scan.Values) {
      scan.Tag = FindValueOrderTag(c->OrderField);
      if (scan.Tag >= 0 && StartValueWalk(scan)) return ValueOrderNext(*c, scan);
      scan.Tag = -1;
    }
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
    if (it == FOrderScans.end()) return -1;
    TOrderScan& scan = it->second;
    return scan.Values && !scan.Sorting ? ValueOrderNext(*c, scan) : OrderedScanNext(*c, scan);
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
    // The scan of the last constraint asked, without a lookup for each row.
    if (FNativeScanOf != &c) {
      FNativeScan = &FNativeScans[&c];
      FNativeScanOf = &c;
    }
    TNativeScan& scan = *FNativeScan;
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
  if (Options.IndexOnReading != ikLocal) return -1;
  return TVirtualData::CreateLocalIndex(c);
}

void TDBFData::DataChanged(TVirtualValues& values) {
  if (Options.IndexOnReading != ikLocal) {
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
  if (Options.IndexOnReading == ikLocal) return;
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
  TakeHoldBeforeWriting();
  MarkOrderScansMoved();
  SyncRecord();
  const int64_t mark = Table->UndoLogMark();
  const TDBFUndoPoint point = RefusalPoint();
  try {
    Table->UpdateRecord(values);
  } catch (const EConstraintError&) {
    UndoRefusedRow(mark, point);
    throw;
  }
  FRecordUnread = false;  // read, and written
}

void TDBFData::InsertRecord(TVirtualValues& values) {
  TakeHoldBeforeWriting();
  MarkOrderScansMoved();
  SyncRecord();
  const int64_t mark = Table->UndoLogMark();
  const TDBFUndoPoint point = RefusalPoint();
  try {
    Table->AppendRecord(values);
  } catch (const EConstraintError&) {
    UndoRefusedRow(mark, point);
    throw;
  } catch (...) {
    // A refused append is logged but never written: its entry goes at once, or the marks of the
    // statements and savepoints after it would count it, and undo one change too few (SQLite
    // gives a single-row INSERT no savepoint of its own to roll back to).
    DropUnwrittenAppends();
    throw;
  }
}

TDBFUndoPoint TDBFData::RefusalPoint() {
  // Only memo values are written before a key is refused (the record and its keys are not):
  // a table without memo fields or without an index needs no point.
  if (Table->GetMemoFile() == nullptr || Table->GetIndexFile() == nullptr) return TDBFUndoPoint();
  return Table->TakeUndoPoint();
}

void TDBFData::UndoRefusedRow(int64_t mark, const TDBFUndoPoint& point) {
  // A row a key refused may go on to the next one (OR IGNORE, OR FAIL): the memo values it
  // wrote before the refusal must not stay behind.
  if (Table->IsInTransaction()) UndoToPoint(mark, point.State ? &point : nullptr);
}

void TDBFData::DeleteRecord() {
  TakeHoldBeforeWriting();
  MarkOrderScansMoved();
  SyncRecord();
  Table->SetDeleted(true);
}

bool TDBFData::InTransaction() { return Table->IsInTransaction(); }

void TDBFData::StartTransaction() {
  HoldForWriting();
  BeginUndoLog();
}

void TDBFData::JoinTransaction() {
  // Made known to SQLite inside its open transaction, the table is in it without xBegin, and
  // perhaps only to be read: its files are held at its first write, which then refuses its
  // statement once (TakeHoldBeforeWriting), so that the statement runs again under the hold.
  TransactionSpansStatements = true;
  BeginUndoLog();
  FHoldPending = true;
}

void TDBFData::BeginUndoLog() {
  // SQLite's transaction over this table: its changes are logged so that a failure gives the
  // files back as they were. One that spans statements (opened by BEGIN or SAVEPOINT) is kept
  // as the connection's own transaction is: appends journaled, and each statement and savepoint
  // undone to a point that gives the files back as they were then, with no deleted record left.
  FHoldPending = false;
  FSavepoints.clear();
  FSavepointPoints.clear();
  if (!Table->IsInTransaction()) {
    Table->ClearUndoLog();
    Table->SetInTransaction(true);
    FStatementLog = true;
    FSpansStatements = TransactionSpansStatements;
    Table->JournalAppends = FSpansStatements;
    FStatementMark = 0;
    FStatementPoint = FSpansStatements ? Table->TakeUndoPoint() : TDBFUndoPoint();
    if (FSpansStatements && CommitGroup) {
      CommitGroup->Prepared = false;
      CommitGroup->Finished = 0;
    }
  } else {
    FStatementLog = false;
    FSpansStatements = false;
    FStatementMark = Table->UndoLogMark();
    FStatementPoint = Table->TakeUndoPoint();
  }
}

void TDBFData::TakeHoldBeforeWriting() {
  if (!FHoldPending) return;
  FHoldPending = false;
  HoldForWriting();
  // The statement's scans read the table before the hold: another writer may have changed
  // what they read. Nothing is written yet; the statement runs again, reading under the hold.
  throw Exception(Format(SReadBeforeHold, {Table->GetFileName()}));
}

namespace {

const char* const SUncountedAppendsInTheWay =
    "The table cannot be changed: records that a writer which died appended to %s without "
    "counting them are cut off, and its index built again, when the table is next opened while "
    "no other connection has it open";

}  // namespace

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
  bool planPending = false;
  if (TDBFDBase::RecoverMaintenanceOf(Table->GetFileName(), &planPending)) {
    Table->CloseFiles();
    Table->OpenFile(false, false);
  }
  if (planPending) {
    Table->CloseFiles();
    throw EFOpenError(Format("Cannot open file \"%s\". %s",
                             {Table->GetFileName(), std::string(kSharingViolationMessage)}));
  }
  // Records a writer that died appended without counting them are cut off, and the index they
  // may have left half changed built again, before anything is appended over them: the opening
  // does it where nobody else has the table open. Holding the table against other writers now,
  // this writer knows them for a dead one's: it opens the table afresh to repair them, and is
  // refused where readers keep it from that.
  if (Table->HasUncountedAppendsLeft()) {
    Table->CloseFiles();
    Table->OpenFile(false, false);
    if (Table->HasUncountedAppendsLeft()) {
      Table->CloseFiles();
      throw Exception(Format(SUncountedAppendsInTheWay, {Table->GetFileName()}));
    }
  }
  // A dead transaction's journal left beside the table is rolled back before anything is
  // written over it (its rollback gives the files their old sizes back, which would cut off what
  // this statement appended): by this writer, which lets its files go for it, where no other
  // writer or a reader of the index keeps it out; else the statement is refused, unchanged.
  if (Table->HasOwnJournal()) return;
  const std::string journal = TDBFRollbackJournal::NameFor(Table->GetFileName());
  if (!FileExists(journal)) return;
  if (!IsDeadJournalLeft(Table->GetFileName())) {
    // Another writer's live journal, though this writer holds the table: that writer is dying
    // (a process lets go of its files one by one as it dies, the table's before the journal's).
    // Its rollback would undo whatever this statement wrote: refused as beside a writer.
    if (!FileExists(journal)) return;  // its transaction ended meanwhile
    Table->CloseFiles();
    throw EFOpenError(Format("Cannot open file \"%s\". %s",
                             {journal, std::string(kSharingViolationMessage)}));
  }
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
  // while a failure can still refuse the statement: SQLite takes no error from the commit. The
  // tables a transaction spanning statements changed are made ready together by the first of
  // them, through a super-journal where there are several.
  if (!FStatementLog) return;
  if (FSpansStatements && CommitGroup && !CommitGroup->Prepared) {
    CommitGroup->Prepared = true;
    if (CommitGroup->PrepareAll) CommitGroup->PrepareAll();
  }
  Table->WritePendingHeader();
}

void TDBFData::CommitTransaction() {
  FHoldPending = false;
  FSavepoints.clear();
  FSavepointPoints.clear();
  FStatementPoint = TDBFUndoPoint();
  if (FStatementLog) {
    const bool journaled = FSpansStatements && !Table->JournalFileName().empty();
    Table->ClearUndoLog();
    Table->SetInTransaction(false);
    FStatementLog = false;
    FSpansStatements = false;
    if (journaled && CommitGroup) CommitKillPoint("finish", ++CommitGroup->Finished);
  }
}

void TDBFData::RollbackTransaction() {
  SyncRecord();
  FHoldPending = false;
  FSavepoints.clear();
  FSavepointPoints.clear();
  if (FStatementLog) {
    FStatementLog = false;
    FSpansStatements = false;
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
    // A table whose undo log another transaction began loses only this one's changes, and the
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
  const TDBFUndoPoint point =
      FStatementLog && !FSpansStatements ? TDBFUndoPoint() : Table->TakeUndoPoint();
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
  // is free again), or, where records have no deletion byte, stays live with all its keys.
  const bool indexOpen = Table->GetIndexFile() && Table->GetNativeIndexKind() != niNone;
  if (!indexOpen || appends.empty()) return;
  for (const int64_t recNo : appends) {
    if (recNo >= Table->GetRecordCount()) continue;  // cut off
    Table->SetRecNo(recNo);
    if (!Table->ReadRecord() || Table->RecordBytes().empty() ||
        (Table->DeletedFlagByte && Table->RecordBytes()[0] != DBFDeletedFlag))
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
        // cuts the file back to its old size. A record without a deletion byte cannot be
        // marked: only the cut back to the point takes it away (UndoToPoint), its keys now.
        if (!Table->DeletedFlagByte) {
          if (indexOpen) Table->IndexRecordRestored(current, TBytes());
          appends.push_back(entry.RecNo);
          continue;
        }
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

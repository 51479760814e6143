/*
 * Builds in-memory record sets that describe a database's objects, and loads rows into a table.
 * TCRMetaData maps a kind name to a method that declares fields, opens Data and adds rows through
 * a TDataHelper, which tracks who owns the values in its record buffer. The listings built here
 * are returned as a pointer to Data, which stays owned by the TCRMetaData and is closed by the
 * next OpenMetaData. TCRLoader checks the order of rows, and TCRSimpleLoader executes a prepared
 * INSERT when the next row begins or at Finish. Init must come before OpenMetaData, and Prepare
 * before column data.
 */
#include "access/CRAccess.h"

#include <algorithm>
#include <cstring>

#include "access/CRAccessInternal.h"
#include "foundation/CLRClasses.h"
#include "platform/Format.h"
#include "platform/Locale.h"
#include "platform/SysUtils.h"

namespace travo {

// =============================================================================================
// Metadata record sets

void TDataHelper::AllocBuffer() {
  // Freeing first keeps a second call from leaking the earlier buffer. The new one is sized from
  // RecordSize, so the fields must be laid out before this runs.
  FreeBuffer();
  RecordBuffer = Data->AllocRecBuf();
  std::memset(RecordBuffer, 0, static_cast<size_t>(Data->RecordSize));
}

void TDataHelper::FreeBuffer() {
  // Complex values owned by this helper are released before the buffer that refers to them.
  // Without a buffer nothing happens, so the call can be repeated.
  if (RecordBuffer == nullptr) return;
  if (FOwnsValues && Data->HasComplexFields) Data->FreeComplexFields(RecordBuffer, true);
  FOwnsValues = false;
  TData::FreeRecBuf(RecordBuffer);
  RecordBuffer = nullptr;
}

// Starts a new row in the same buffer. Values left from a row that was not appended are freed
// first, then fresh ones are created and marked as owned here.
void TDataHelper::InitRecord() {
  if (FOwnsValues && Data->HasComplexFields) Data->FreeComplexFields(RecordBuffer, true);
  Data->InitRecord(RecordBuffer);
  if (Data->HasComplexFields) {
    Data->CreateComplexFields(RecordBuffer, true);
    FOwnsValues = true;
  }
}

// The buffer must go through InitRecord before it is filled again, because its complex values now
// belong to the stored record.
void TDataHelper::AppendRecord() {
  Data->AppendRecord(RecordBuffer);
  FOwnsValues = false;  // moved into the record
}

// Returns false once the data has run out; the buffer then holds no record to read.
bool TDataHelper::NextRecord() {
  if (FOwnsValues && Data->HasComplexFields) Data->FreeComplexFields(RecordBuffer, true);
  FOwnsValues = false;  // a read record's values are borrowed from the data
  Data->GetNextRecord(RecordBuffer);
  return !Data->GetEof();
}

// Field numbers start at 1, matching what AddField returns: index 1 reads Items(0).
Variant TDataHelper::GetFieldValue(int index) {
  Variant value;
  Data->GetFieldAsVariant(*Data->FieldDescs->Items(index - 1), RecordBuffer, value);
  return value;
}

void TDataHelper::SetFieldValue(int index, const Variant& value) {
  Data->PutFieldAsVariant(*Data->FieldDescs->Items(index - 1), RecordBuffer, value);
}

// Items have the form NAME=value. The first matching name wins, and the text after the first '='
// is returned untrimmed: "TABLE_NAME =a=b" gives "a=b". A missing name and an empty value both
// return an empty string.
std::string RestrictionValue(const TMetaDataRestrictions& restrictions, std::string_view name) {
  for (const std::string& item : restrictions) {
    const size_t eq = item.find('=');
    if (eq == std::string::npos) continue;
    if (SameText(TrimText(std::string_view(item).substr(0, eq)), name)) return item.substr(eq + 1);
  }
  return {};
}

// The helpers were given pointers to Data and RecordSet, so they go before the objects they point
// to.
TCRMetaData::~TCRMetaData() {
  DataHelper.reset();
  RecordSetHelper.reset();
  RecordSet.reset();
  Data.reset();
}

// Needs a descendant's CreateRecordSet, since the one here raises. AutoFieldDescs is off because
// the fields of Data are declared by hand through AddField.
void TCRMetaData::Init() {
  Data = CreateData<TMemData>();
  Data->AutoFieldDescs = false;
  RecordSet = CreateRecordSet();
  RecordSet->MapRules->Enabled = false;
  RecordSet->SetProp(pkFetchAll, true);
  RecordSet->SetProp(pkStringsInline, false);
  DataHelper = std::make_unique<TDataHelper>(Data.get());
  RecordSetHelper = std::make_unique<TDataHelper>(RecordSet.get());
  Operator = "=";
}

std::unique_ptr<TCRRecordSet> TCRMetaData::CreateRecordSet() { RaiseAbstractError(); }

namespace {
[[noreturn]] void RaiseUnsupportedKind() { throw Exception(SUnsupportedMetaDataKind); }
}  // namespace

TData* TCRMetaData::OpenMetaData(TCRConnection* connection, TCRTransaction* transaction,
                                 const std::string& kind,
                                 const TMetaDataRestrictions& restrictions) {
  // The buffers are freed before the data sets close, because releasing complex values goes
  // through the data set.
  DataHelper->FreeBuffer();
  RecordSetHelper->FreeBuffer();
  Data->Close();
  RecordSet->Close();
  Connection = connection;
  RecordSet->SetConnection(connection);
  RecordSet->SetTransaction(transaction);
  return GetMetaData(AsciiLowerCase(TrimText(kind)), restrictions);
}

// kind must already be trimmed and in lower case, as OpenMetaData passes it. An empty kind lists
// the kinds, and a name that matches nothing raises the unsupported-kind error.
TData* TCRMetaData::GetMetaData(const std::string& kind, const TMetaDataRestrictions& r) {
  if (kind.empty() || kind == "metadatakinds") return GetMetaDataKinds();
  if (kind == "restrictions") return GetRestrictions(r);
  if (kind == "tables") return GetTables(r);
  if (kind == "columns") return GetColumns(r);
  if (kind == "procedures") return GetProcedures(r);
  if (kind == "procedureparameters") return GetProcedureParameters(r);
  if (kind == "indexes") return GetIndexes(r);
  if (kind == "indexcolumns") return GetIndexColumns(r);
  if (kind == "constraints") return GetConstraints(r);
  if (kind == "constraintcolumns") return GetConstraintColumns(r);
  if (kind == "databases") return GetDatabases(r);
  if (kind == "datatypes") return GetDataTypes(r);
  if (kind == "users") return GetUsers(r);
  if (kind == "roles") return GetRoles(r);
  if (kind == "userdefinedtypes") return GetUserDefinedTypes(r);
  if (kind == "packages") return GetPackages(r);
  RaiseUnsupportedKind();
}

// Drops the rows and fields of the previous request. The buffer goes first, since it was laid out
// for those fields.
void TCRMetaData::ClearFields() {
  DataHelper->FreeBuffer();
  Data->Close();
  Data->FieldDescs->Clear();
}

// Returns the new field's 1-based number, which is the index SetFieldValue expects. A length of 0
// leaves Length as CreateFieldDesc set it.
int TCRMetaData::AddField(const std::string& name, TDataKind kind, int32_t length) {
  std::unique_ptr<TFieldDesc> fd = Data->CreateFieldDesc();
  fd->Name = name;
  fd->ActualName = name;
  fd->SetDataType(kind);
  fd->Size = Data->GetBufferSize(kind, length);
  if (length > 0) fd->Length = static_cast<uint16_t>(length);
  fd->FieldNo = static_cast<uint16_t>(Data->FieldDescs->Count() + 1);
  Data->FieldDescs->Add(std::move(fd));
  return Data->FieldDescs->Count();
}

// The buffer comes last because AllocBuffer reads RecordSize, which depends on the fields.
void TCRMetaData::OpenData() {
  Data->InitFields();
  Data->Open();
  DataHelper->AllocBuffer();
}

// Values are matched to fields by position, so they must follow the order of the AddField calls. A
// shorter list leaves the remaining fields as InitRecord set them; a longer one would index past
// the field list.
void TCRMetaData::AddRow(const std::vector<Variant>& values) {
  DataHelper->InitRecord();
  for (size_t i = 0; i < values.size(); ++i)
    DataHelper->SetFieldValue(static_cast<int>(i + 1), values[i]);
  DataHelper->AppendRecord();
}

namespace {
constexpr int kNameLen = 100;
}  // namespace

void TCRMetaData::CreateMetaDataKindsFields() {
  ClearFields();
  AddField("METADATA_NAME", dkVarChar, 50);
}

// Feeds GetMetaDataKinds and also a GetRestrictions call that names no kind. GetMetaData accepts
// further names, such as databases and users, that are not listed here.
void TCRMetaData::InternalGetMetaDataKindsList(std::vector<std::string>& list) {
  list = {"MetaDataKinds", "Restrictions",        "Tables",  "Columns",
          "Procedures",    "ProcedureParameters", "Indexes", "IndexColumns",
          "Constraints",   "ConstraintColumns"};
}

TData* TCRMetaData::GetMetaDataKinds() {
  std::vector<std::string> list;
  InternalGetMetaDataKindsList(list);
  CreateMetaDataKindsFields();
  OpenData();
  for (const std::string& name : list) AddRow({Variant(name)});
  Data->SetToBegin();
  return Data.get();
}

void TCRMetaData::CreateRestrictionsFields() {
  ClearFields();
  AddField("METADATA_NAME", dkVarChar, 50);
  AddField("RESTRICTION_NAME", dkVarChar, 50);
}

// kind has to be in lower case. The old content of list is replaced in each branch, so one vector
// can serve several kinds in turn. A kind without a branch gives an empty list and therefore no
// rows.
void TCRMetaData::InternalGetRestrictionsList(std::vector<std::string>& list,
                                              const std::string& kind) {
  if (kind == "restrictions")
    list = {"METADATA_NAME"};
  else if (kind == "tables")
    list = {"TABLE_CATALOG", "TABLE_SCHEMA", "TABLE_NAME", "TABLE_TYPE"};
  else if (kind == "columns")
    list = {"TABLE_CATALOG", "TABLE_SCHEMA", "TABLE_NAME", "COLUMN_NAME"};
  else if (kind == "procedures")
    list = {"PROCEDURE_CATALOG", "PROCEDURE_SCHEMA", "PROCEDURE_NAME", "PROCEDURE_TYPE"};
  else if (kind == "procedureparameters")
    list = {"PROCEDURE_CATALOG", "PROCEDURE_SCHEMA", "PROCEDURE_NAME", "PARAMETER_NAME"};
  else if (kind == "indexes" || kind == "indexcolumns")
    list = {"TABLE_CATALOG", "TABLE_SCHEMA", "TABLE_NAME", "INDEX_NAME"};
  else if (kind == "constraints")
    list = {"TABLE_CATALOG", "TABLE_SCHEMA", "TABLE_NAME", "CONSTRAINT_NAME", "CONSTRAINT_TYPE"};
  else if (kind == "constraintcolumns")
    list = {"TABLE_CATALOG", "TABLE_SCHEMA", "TABLE_NAME", "CONSTRAINT_NAME", "COLUMN_NAME"};
  else
    list.clear();
}

TData* TCRMetaData::GetRestrictions(const TMetaDataRestrictions& restrictions) {
  // The kind's name is read under both spellings callers use.
  std::string kind = RestrictionValue(restrictions, "METAINFO_NAME");
  if (kind.empty()) kind = RestrictionValue(restrictions, "METADATA_NAME");
  kind = AsciiLowerCase(TrimText(kind));
  CreateRestrictionsFields();
  OpenData();
  std::vector<std::string> names;
  auto addKind = [&](const std::string& k) {
    InternalGetRestrictionsList(names, k);
    for (const std::string& name : names) AddRow({Variant(k), Variant(name)});
  };
  if (!kind.empty()) {
    addKind(kind);
  } else {
    std::vector<std::string> kinds;
    InternalGetMetaDataKindsList(kinds);
    // With the lists of this class that makes 35 rows: 1 for restrictions, 4 for each of six
    // kinds, 5 for each of the two constraint kinds, and none for metadatakinds.
    for (const std::string& k : kinds) addKind(AsciiLowerCase(k));
  }
  Data->SetToBegin();
  return Data.get();
}

// The order of these calls matters: AddRow and CopyRecordValues address fields by position, so
// TABLE_NAME is field 3 here. Inserting a field in the middle shifts the numbers after it. The
// same holds for the field lists below.
void TCRMetaData::CreateTablesFields() {
  ClearFields();
  AddField("TABLE_CATALOG", dkVarChar, kNameLen);
  AddField("TABLE_SCHEMA", dkVarChar, kNameLen);
  AddField("TABLE_NAME", dkVarChar, kNameLen);
  AddField("TABLE_TYPE", dkVarChar, 50);
}

// DEFAULT_VALUE is dkText without a length, so a long default expression is not bound to a
// declared width as the names are.
void TCRMetaData::CreateColumnsFields() {
  ClearFields();
  AddField("TABLE_CATALOG", dkVarChar, kNameLen);
  AddField("TABLE_SCHEMA", dkVarChar, kNameLen);
  AddField("TABLE_NAME", dkVarChar, kNameLen);
  AddField("COLUMN_NAME", dkVarChar, kNameLen);
  AddField("POSITION", dkInteger, 0);
  AddField("DATA_TYPE", dkVarChar, 50);
  AddField("DATA_LENGTH", dkInteger, 0);
  AddField("DATA_PRECISION", dkInteger, 0);
  AddField("DATA_SCALE", dkInteger, 0);
  AddField("NULLABLE", dkInteger, 0);
  AddField("DEFAULT_VALUE", dkText, 0);
}

void TCRMetaData::CreateProceduresFields() {
  ClearFields();
  AddField("PROCEDURE_CATALOG", dkVarChar, kNameLen);
  AddField("PROCEDURE_SCHEMA", dkVarChar, kNameLen);
  AddField("PROCEDURE_NAME", dkVarChar, kNameLen);
  AddField("PROCEDURE_TYPE", dkVarChar, 50);
}

void TCRMetaData::CreateProcedureParametersFields() {
  ClearFields();
  AddField("PROCEDURE_CATALOG", dkVarChar, kNameLen);
  AddField("PROCEDURE_SCHEMA", dkVarChar, kNameLen);
  AddField("PROCEDURE_NAME", dkVarChar, kNameLen);
  AddField("PARAMETER_NAME", dkVarChar, kNameLen);
  AddField("POSITION", dkInteger, 0);
  AddField("DIRECTION", dkVarChar, 10);
  AddField("DATA_TYPE", dkVarChar, 50);
  AddField("DATA_LENGTH", dkInteger, 0);
  AddField("DATA_PRECISION", dkInteger, 0);
  AddField("DATA_SCALE", dkInteger, 0);
}

void TCRMetaData::CreateIndexesFields() {
  ClearFields();
  AddField("TABLE_CATALOG", dkVarChar, kNameLen);
  AddField("TABLE_SCHEMA", dkVarChar, kNameLen);
  AddField("TABLE_NAME", dkVarChar, kNameLen);
  AddField("INDEX_CATALOG", dkVarChar, kNameLen);
  AddField("INDEX_SCHEMA", dkVarChar, kNameLen);
  AddField("INDEX_NAME", dkVarChar, kNameLen);
  AddField("UNIQUE", dkInteger, 0);
}

// Fields 1 to 6 repeat those of CreateIndexesFields and identify the index that a column belongs
// to.
void TCRMetaData::CreateIndexColumnsFields() {
  ClearFields();
  AddField("TABLE_CATALOG", dkVarChar, kNameLen);
  AddField("TABLE_SCHEMA", dkVarChar, kNameLen);
  AddField("TABLE_NAME", dkVarChar, kNameLen);
  AddField("INDEX_CATALOG", dkVarChar, kNameLen);
  AddField("INDEX_SCHEMA", dkVarChar, kNameLen);
  AddField("INDEX_NAME", dkVarChar, kNameLen);
  AddField("COLUMN_NAME", dkVarChar, kNameLen);
  AddField("COLUMN_POSITION", dkInteger, 0);
  AddField("SORT_ORDER", dkVarChar, 4);
}

void TCRMetaData::CreateConstraintsFields() {
  ClearFields();
  AddField("TABLE_CATALOG", dkVarChar, kNameLen);
  AddField("TABLE_SCHEMA", dkVarChar, kNameLen);
  AddField("TABLE_NAME", dkVarChar, kNameLen);
  AddField("CONSTRAINT_NAME", dkVarChar, kNameLen);
  AddField("CONSTRAINT_TYPE", dkVarChar, kNameLen);
  AddField("INDEX_CATALOG", dkVarChar, kNameLen);
  AddField("INDEX_SCHEMA", dkVarChar, kNameLen);
  AddField("INDEX_NAME", dkVarChar, kNameLen);
}

void TCRMetaData::CreateConstraintColumnsFields() {
  ClearFields();
  AddField("TABLE_CATALOG", dkVarChar, kNameLen);
  AddField("TABLE_SCHEMA", dkVarChar, kNameLen);
  AddField("TABLE_NAME", dkVarChar, kNameLen);
  AddField("CONSTRAINT_NAME", dkVarChar, kNameLen);
  AddField("COLUMN_NAME", dkVarChar, kNameLen);
  AddField("COLUMN_POSITION", dkInteger, 0);
}

void TCRMetaData::CreateDatabasesFields() {
  ClearFields();
  AddField("DATABASE_NAME", dkVarChar, kNameLen);
}

// These seven kinds raise the abstract-method error until a descendant supplies them.
TData* TCRMetaData::GetTables(const TMetaDataRestrictions&) { RaiseAbstractError(); }
TData* TCRMetaData::GetColumns(const TMetaDataRestrictions&) { RaiseAbstractError(); }
TData* TCRMetaData::GetProcedures(const TMetaDataRestrictions&) { RaiseAbstractError(); }
TData* TCRMetaData::GetProcedureParameters(const TMetaDataRestrictions&) { RaiseAbstractError(); }
TData* TCRMetaData::GetIndexes(const TMetaDataRestrictions&) { RaiseAbstractError(); }
TData* TCRMetaData::GetIndexColumns(const TMetaDataRestrictions&) { RaiseAbstractError(); }
TData* TCRMetaData::GetConstraints(const TMetaDataRestrictions&) { RaiseAbstractError(); }
// From here on a kind is optional: without an override it reports the same error as an unknown
// name.
TData* TCRMetaData::GetConstraintColumns(const TMetaDataRestrictions&) { RaiseUnsupportedKind(); }
TData* TCRMetaData::GetDatabases(const TMetaDataRestrictions&) { RaiseUnsupportedKind(); }
TData* TCRMetaData::GetDataTypes(const TMetaDataRestrictions&) { RaiseUnsupportedKind(); }
TData* TCRMetaData::GetUsers(const TMetaDataRestrictions&) { RaiseUnsupportedKind(); }
TData* TCRMetaData::GetRoles(const TMetaDataRestrictions&) { RaiseUnsupportedKind(); }
TData* TCRMetaData::GetUserDefinedTypes(const TMetaDataRestrictions&) { RaiseUnsupportedKind(); }
TData* TCRMetaData::GetPackages(const TMetaDataRestrictions&) { RaiseUnsupportedKind(); }

// Copies fields of the current RecordSet record into the row being built in Data, between
// DataHelper's InitRecord and AppendRecord. The lists are read in pairs: source {2,5} with
// destination {1,3} puts field 2 into 1 and 5 into 3. Extra entries of the longer list are
// ignored.
void TCRMetaData::CopyRecordValues(const std::vector<int>& sourceIndexes,
                                   const std::vector<int>& destIndexes) {
  const size_t n = std::min(sourceIndexes.size(), destIndexes.size());
  for (size_t i = 0; i < n; ++i)
    DataHelper->SetFieldValue(destIndexes[i], RecordSetHelper->GetFieldValue(sourceIndexes[i]));
}

// Sets the flag of each name found in the comma-separated list; an empty list selects all names.
// Items are trimmed and upper-cased, so names must be in upper case: "table, view" against TABLE,
// VIEW, SYNONYM gives true, true, false. Unknown items are ignored.
void TCRMetaData::ParseRestrictions(std::vector<bool>& flags, const std::string& listText,
                                    const std::vector<std::string>& names) {
  flags.assign(names.size(), listText.empty());
  if (listText.empty()) return;
  size_t start = 0;
  // Running up to size() inclusive makes the end of the text act as a final comma, so the last
  // item is handled like the others.
  for (size_t i = 0; i <= listText.size(); ++i) {
    if (i < listText.size() && listText[i] != ',') continue;
    const std::string item =
        AsciiUpperCase(TrimText(std::string_view(listText).substr(start, i - start)));
    for (size_t k = 0; k < names.size(); ++k)
      if (item == names[k]) flags[k] = true;
    start = i + 1;
  }
}

// Appends one condition, without the word WHERE, and joins it to earlier ones by AND. An empty
// value adds nothing unless addWhenEmpty is set, and then it becomes IS NULL.
void TCRMetaData::AddWhere(std::string& where, const std::string& fieldName,
                           const std::string& value, bool addWhenEmpty) {
  if (!addWhenEmpty && value.empty()) return;
  // The value is a name as a caller writes it: quotes come off, so that "my table" matches.
  TSQLInfo& info = Connection != nullptr ? Connection->GetSQLInfo() : DefaultSQLInfo();
  const std::string name = info.NormalizeName(value, false, true);
  // Normalizing may leave nothing of a value that was not empty, so the test is repeated on the
  // result.
  if (name.empty() && !addWhenEmpty) return;
  if (!where.empty()) where += " AND ";
  if (name.empty()) {
    where += fieldName + " IS NULL";
    return;
  }
  std::string quoted;
  // A quote inside the name is doubled, as SQL string literals require: O'Neil becomes 'O''Neil'.
  for (char ch : name) {
    quoted += ch;
    if (ch == '\'') quoted += '\'';
  }
  where += fieldName + " " + Operator + " '" + quoted + "'";
}

// =============================================================================================
// Bulk loaders

void TCRLoader::SetColumnFromField(TCRLoaderColumn& column, const TFieldDesc& fieldDesc) {
  column.Name = fieldDesc.Name;
  column.DataType = fieldDesc.DataType;
  column.SubDataType = fieldDesc.SubDataType;
  const TDataKind kind = fieldDesc.DataType;
  // For kinds in these ranges Length is a precision and goes with Scale; for the others it is a
  // size and goes with the buffer size. Code 17 lies between the ranges and takes the second path.
  if ((kind >= 7 && kind <= 16) || (kind >= 18 && kind <= 20)) {
    column.Precision = fieldDesc.Length;
    column.Scale = fieldDesc.Scale;
  } else {
    column.Size = fieldDesc.Length;
    column.DataSize = fieldDesc.Size;
  }
}

bool TCRLoader::SetProp(int code, const Variant& value) {
  switch (code) {
    case pkQuoteNames: QuoteNames = value.AsBoolean(); return true;
    case pkClearParamValues: ClearParamValues = value.AsBoolean(); return true;
    default: RaiseUnknownProp(code);
  }
}

bool TCRLoader::GetProp(int code, Variant& value) {
  value.Clear();
  switch (code) {
    case pkQuoteNames: value = QuoteNames; return true;
    case pkClearParamValues: value = ClearParamValues; return true;
    default: RaiseUnknownProp(code);
  }
}

TCRLoaderColumn* TCRLoader::AddColumn() {
  auto column = GetColumnClass();
  TCRLoaderColumn* raw = column.get();
  Columns.Add(std::move(column));
  return raw;
}

// A blank TableName throws before the row counters are reset. Reset has to precede
// InternalPrepare, so that the preparation starts with no row counted.
void TCRLoader::Prepare() {
  HeldReferences = false;
  if (IsBlankText(TableName)) throw Exception(STableNameMustBeDefined);
  Reset();
  InternalPrepare();
}

// LastRow is the 0-based row written last, with -1 for none; FirstPendingRow is the first row not
// yet sent.
void TCRLoader::Reset() {
  LastRow = -1;
  FirstPendingRow = 0;
}

// column counts from 0 and row from 1, while LastRow counts from 0. After row 1 LastRow is 0, so
// rows 1 and 2 pass: the same row again or the next one. At the start LastRow is -1 and row 1
// alone passes.
void TCRLoader::CheckPutData(int column, int row) {
  if (column < 0 || column >= Columns.Count()) throw Exception(SInvalidColumnNumber);
  if (row < LastRow + 1 || row < 1 || row > LastRow + 2) throw Exception(SInvalidRowNumber);
  if (!CanPutData()) throw Exception(SPutDataOnlyInEvent);
}

void TCRLoader::PutColumnData(int column, int row, const Variant& value) {
  CheckPutData(column, row);
  LastRow = row - 1;
  PutColumnValue(column, row, value);
}

void TCRSimpleLoader::Init() {
  TCRLoader::Init();
  CreateCommand();
}

void TCRSimpleLoader::CreateCommand() { RaiseAbstractError(); }

// Builds an INSERT with one '?' per column: apart from quoting, table T with columns A and B gives
// INSERT INTO T(A,B) VALUES (?,?).
void TCRSimpleLoader::InternalPrepare() {
  Command->Unprepare();
  Command->SetConnection(Connection);
  TSQLInfo& info = Command->GetSQLInfo();
  std::string sql = "INSERT INTO " + info.NormalizeName(TableName) + "(";
  for (int i = 0; i < Columns.Count(); ++i) {
    if (i > 0) sql += ",";
    sql += info.NormalizeName(Columns[i]->Name, QuoteNames, false);
  }
  sql += ") VALUES (";
  for (int i = 0; i < Columns.Count(); ++i) sql += i > 0 ? ",?" : "?";
  sql += ")";
  // Parameters are made in column order because PutColumnValue finds them by column number. They
  // keep their types through SetSQL when ScanParams is off; with it on, ParseSQL clears the list
  // and builds it anew.
  for (int i = Command->Params.Count(); i < Columns.Count(); ++i) {
    TParamDesc* param = Command->AddParam();
    param->SetDataType(Columns[i]->DataType);
    param->SetSize(Columns[i]->Size);
    param->SetParamType(1);
  }
  Command->SetSQL(sql);
  Command->Prepare();
}

void TCRSimpleLoader::PutColumnValue(int column, int, const Variant& value) {
  Command->Params[column]->SetValue(value);
  if (TSharedObject* obj = value.VType() == varByRef
                               ? static_cast<TSharedObject*>(value.RefPointer())
                               : nullptr) {
    // The loader takes its own reference, so the object stays alive until the row is executed even
    // if the caller drops it meanwhile.
    FHeld.push_back(TRefPtr<TSharedObject>::Retain(obj));
    HeldReferences = true;
  }
}

// NativeSQL is filled by InternalPrepare, so data is refused until the loader has been prepared.
bool TCRSimpleLoader::CanPutData() { return Command && !Command->NativeSQL.empty(); }

// Clearing Params makes the next InternalPrepare create parameters from the current columns; it
// adds none for column numbers that already have one.
void TCRSimpleLoader::Reset() {
  TCRLoader::Reset();
  Command->Params.Clear();
  FHeld.clear();
}

void TCRSimpleLoader::PutColumnData(int column, int row, const Variant& value) {
  // Nothing is written by a rejected call: check first, then write the pending row.
  CheckPutData(column, row);
  // Moving to a new row sends the one before it: the first value of row 2 finds LastRow 0, and
  // since 2 > 1 row 1 is executed. LastRow must change after FlushRow, which derives
  // FirstPendingRow from it.
  if (LastRow != -1 && row > LastRow + 1) FlushRow();
  LastRow = row - 1;
  PutColumnValue(column, row, value);
}

void TCRSimpleLoader::FlushRow() {
  // Held objects are released after Execute has used them. If Execute throws, the row still counts
  // as pending and its references are kept.
  Command->Execute();
  FirstPendingRow = LastRow + 1;
  if (HeldReferences) {
    FHeld.clear();
    HeldReferences = false;
  }
  // With this on, a column left out of the next row goes in as null instead of repeating the value
  // from the row before.
  if (ClearParamValues)
    for (int i = 0; i < Command->Params.Count(); ++i) Command->Params[i]->SetNull(true);
}

// Sends the last row, which no later row has pushed out. After two rows LastRow and
// FirstPendingRow are both 1, so it runs; with no rows -1 is below 0 and nothing is sent.
void TCRSimpleLoader::Finish() {
  if (LastRow >= FirstPendingRow) FlushRow();
}

// Reset drops the parameters, so Prepare is needed before the next load.
void TCRSimpleLoader::Unprepare() {
  Command->Unprepare();
  Reset();
}

}  // namespace travo

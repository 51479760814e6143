/*
 * Builds the SQL text for one row of a record set's updating table, and a few whole-query
 * statements. GenerateSQL is the main entry: it finds the table and its fields, clears what the
 * previous statement left, and runs one generator per statement kind. Those generators fill six
 * text parts, which Joined concatenates in a fixed order, so the parts may be filled in any order.
 * Each marker written is recorded with a pointer to its part and its position there, so text
 * placed in front of it later has to move that record too. Row values and the query's SQL come
 * from the service object.
 */
#include "access/DASQLGenerator.h"

#include <charconv>

#include "foundation/CRParser.h"
#include "platform/Locale.h"
#include "platform/TextUtils.h"

namespace travo {

namespace {

// Markers recorded against a condition that was then inserted whole into a statement text: their
// positions move to where the condition stands in that text.
void MoveMarkers(TDAParamsInfo& paramsInfo, std::string& text, const std::string& condition) {
  // Marker positions are 1-based and the find offset is 0-based, so adding them is enough. With
  // the condition "ID = ?" in "SELECT * FROM T WHERE ID = ?", the offset is 22 and a marker at 6
  // to 7 moves to 28 to 29.
  const size_t at = condition.empty() ? std::string::npos : text.find(condition);
  for (int i = 0; i < paramsInfo.Count(); ++i) {
    TDAParamInfo& info = paramsInfo.Items(i);
    // The markers were recorded against ConditionSQL, which the callers have emptied by now, so
    // the record must point to the string that holds the text.
    info.Part = &text;
    if (at != std::string::npos) {
      info.StartPosition += static_cast<int32_t>(at);
      info.EndPosition += static_cast<int32_t>(at);
    }
  }
}

}  // namespace

// These are pure virtual in the class, so a concrete generator must override them; the bodies run
// only when a derived class calls them by qualified name.
std::unique_ptr<TSQLGenerator> TSQLGenerator::CreateCopy() { RaiseAbstractError(); }
std::string TSQLGenerator::GenerateTableSQL(const std::string&, const std::string&) {
  RaiseAbstractError();
}
std::string TSQLGenerator::GenerateRecCountSQL(bool) { RaiseAbstractError(); }
std::string TSQLGenerator::GenerateSelectValuesSQL(const std::string&) { RaiseAbstractError(); }
std::string TSQLGenerator::GenerateEmptyTableSQL(const std::string&) { RaiseAbstractError(); }
std::string TSQLGenerator::GenerateNoRowsSQL() { RaiseAbstractError(); }

// An override must not return either: the generators go on after a failed check as if the checked
// condition held.
void TSQLGeneratorService::RaiseError(const std::string& message) { throw Exception(message); }
// The buffer and SQL getters are not pure, so a service without its own versions can be created
// and raises only when a statement first needs one.
uint8_t* TSQLGeneratorService::GetNewRecBuf() { RaiseAbstractError(); }
uint8_t* TSQLGeneratorService::GetOldRecBuf() { RaiseAbstractError(); }
std::string TSQLGeneratorService::GetSQL() { RaiseAbstractError(); }
std::string TSQLGeneratorService::GetFinalSQL() { RaiseAbstractError(); }

// The factory is called at once and must not be null. It is kept as well, so that CreateCopy can
// make a separate service for the copy.
TDASQLGenerator::TDASQLGenerator(TCRRecordSet* recordSet, TSQLGeneratorServiceClass serviceClass)
    : Service(serviceClass()), ServiceClass(serviceClass) {
  for (std::string* part : {&HeaderSQL, &FieldsSQL, &MiddleSQL, &ValuesSQL, &ConditionSQL,
                            &FooterSQL})
    part->reserve(100);
  SetRecordSet(recordSet);
}

// Command is taken from the record set at this moment; a command given to the record set later is
// not seen until this is called again.
void TDASQLGenerator::SetRecordSet(TCRRecordSet* recordSet) {
  RecordSet = recordSet;
  Command = recordSet != nullptr ? recordSet->GetCommand() : nullptr;
}

// The copy shares the record set and the factory but gets its own service. Text parts, cached
// buffers and the marker setting are not carried over.
std::unique_ptr<TSQLGenerator> TDASQLGenerator::CreateCopy() {
  return std::make_unique<TDASQLGenerator>(RecordSet, ServiceClass);
}

// The generators append to the parts and test them for emptiness to place separators, so they need
// this first. Dropping the buffer pointers makes the next statement fetch those of the row that is
// then current. TableInfo stays, because the refresh generators call this halfway through.
void TDASQLGenerator::Clear() {
  for (std::string* part : {&HeaderSQL, &FieldsSQL, &MiddleSQL, &ValuesSQL, &ConditionSQL,
                            &FooterSQL})
    part->clear();
  EncryptedAliases.clear();
  NewRecordBuf = nullptr;
  OldRecordBuf = nullptr;
}

uint8_t* TDASQLGenerator::GetNewRecordBuf() {
  // Null means not fetched yet; the pointer is then reused until Clear, so the fields of one
  // statement are read from the same buffer.
  if (NewRecordBuf == nullptr) NewRecordBuf = Service->GetNewRecBuf();
  return NewRecordBuf;
}

uint8_t* TDASQLGenerator::GetOldRecordBuf() {
  if (OldRecordBuf == nullptr) OldRecordBuf = Service->GetOldRecBuf();
  return OldRecordBuf;
}

TSQLInfo& TDASQLGenerator::SQLInfo() { return Command->GetSQLInfo(); }

bool TDASQLGenerator::QuoteNames() { return Command != nullptr && Command->QuoteNames; }

// Needs TableInfo, which GenerateSQL sets before it runs a generator, and a non-null Command for
// the dialect.
std::string TDASQLGenerator::TableName() {
  return SQLInfo().NormalizeName(TableInfo->GetTableName(), QuoteNames());
}

// Decides whether a refresh adds its key condition to the record set's own statement or selects
// from the updating table alone.
bool TDASQLGenerator::RefreshByStatement() { return RecordSet->Prop81 || RecordSet->Prop30; }

std::string TDASQLGenerator::FieldName(TCRFieldDesc* field, bool qualified) {
  std::string name = field->GetQuotedName(SQLInfo(), QuoteNames());
  // The prefix is needed only where several tables could share a column name. With two tables and
  // the alias e, the field ID becomes e.ID; with a single table it stays ID.
  if (qualified && RecordSet->TablesInfo->Count() > 1 && field->TableInfo != nullptr) {
    const std::string& alias = field->TableInfo->TableAlias();
    const std::string prefix = alias.empty() ? field->TableInfo->GetTableName() : alias;
    name = SQLInfo().NormalizeName(prefix, QuoteNames()) + "." + name;
  }
  return name;
}

std::string TDASQLGenerator::Joined() {
  return HeaderSQL + FieldsSQL + MiddleSQL + ValuesSQL + ConditionSQL + FooterSQL;
}

bool TDASQLGenerator::IsFieldNullIn(TCRFieldDesc* field, bool useOld, TCRRecordSet* recordSet,
                                    uint8_t* newBuf, uint8_t* oldBuf) {
  // An object field has no null flag read for itself: it is null when all its child fields are, at
  // any depth, and so also when it has none.
  if (field->IsObject) {
    for (const auto& fd : *recordSet->FieldDescs)
      if (fd->ParentField == field &&
          !IsFieldNullIn(static_cast<TCRFieldDesc*>(fd.get()), useOld, recordSet, newBuf, oldBuf))
        return false;
    return true;
  }
  return recordSet->GetNull(*field, useOld ? oldBuf : newBuf);
}

bool TDASQLGenerator::IsFieldNull(TCRFieldDesc* field, bool useOld) {
  // Only the buffer that useOld selects is fetched; the other is passed as null because
  // IsFieldNullIn does not read it.
  return IsFieldNullIn(field, useOld, RecordSet, useOld ? nullptr : GetNewRecordBuf(),
                       useOld ? GetOldRecordBuf() : nullptr);
}

bool TDASQLGenerator::IsFieldChangedIn(TCRFieldDesc* field, TCRRecordSet* recordSet,
                                       uint8_t* newBuf, uint8_t* oldBuf) {
  // An object field counts as changed as soon as one of its children does.
  if (field->IsObject) {
    for (const auto& fd : *recordSet->FieldDescs)
      if (fd->ParentField == field &&
          IsFieldChangedIn(static_cast<TCRFieldDesc*>(fd.get()), recordSet, newBuf, oldBuf))
        return true;
    return false;
  }
  const bool newNull = recordSet->GetNull(*field, newBuf);
  const bool oldNull = recordSet->GetNull(*field, oldBuf);
  // Settles the null cases before values are read: null to null is unchanged, null to a value or
  // back is a change.
  if (newNull || oldNull) return newNull != oldNull;
  if (field->IsBlob) {
    TBlob* a = recordSet->GetBlob(*field, newBuf);
    TBlob* b = recordSet->GetBlob(*field, oldBuf);
    // Both buffers may hold the same blob object, which needs no comparison; two different objects
    // are compared by content, so rewriting equal data is not a change.
    if (a == b) return false;
    if (a == nullptr || b == nullptr) return true;
    return a->GetAsString() != b->GetAsString();
  }
  Variant a, b;
  recordSet->GetFieldAsVariant(*field, newBuf, a);
  recordSet->GetFieldAsVariant(*field, oldBuf, b);
  return !VarSameValue(a, b);
}

bool TDASQLGenerator::IsFieldChanged(TCRFieldDesc* field) {
  return IsFieldChangedIn(field, RecordSet, GetNewRecordBuf(), GetOldRecordBuf());
}

std::string TDASQLGenerator::GetFieldTableName(TCRFieldDesc* field) {
  return field->TableInfo != nullptr ? field->TableInfo->GetTableName() : std::string();
}

void TDASQLGenerator::AddParamMarker(TDAParamsInfo& paramsInfo, std::string& part,
                                     TCRFieldDesc* field, TStatementKind kind, uint8_t direction,
                                     int rowIndex, bool useOld) {
  std::string name = field->Name;
  // A refresh without a row index gives special names index 1, so such a parameter is written with
  // the prefix P_1_.
  if (kind == skRefresh && rowIndex < 0 && Service->IsSpecialParamName(name)) rowIndex = 1;
  std::string prefix = useOld ? "Old_" : "";
  // The row number goes in front of the old-value prefix: field ID of row 2 with its old value
  // becomes P_2_Old_ID.
  if (rowIndex >= 0) prefix = "P_" + std::to_string(rowIndex) + "_" + prefix;
  TSQLInfo& info = SQLInfo();
  // Where the dialect cannot quote parameter names, a name that needs quotes is replaced by the
  // field number, so field 3 with its old value becomes Old_3.
  if (!info.IsQuotedParamNameSupported() && info.QuotesNeeded(name))
    name = std::to_string(field->FieldNo);
  else if (info.IsQuotedParamNameSupported() && (QuoteNames() || info.QuotesNeeded(name)))
    name = info.QuoteName(name);
  name = prefix + name;
  if (GetUsePositionalMarkers())
    part += PositionalMarker();
  else
    part += std::string(1, info.ParamMarker()) + name;
  // The record is added for positional markers as well, in the order the markers are written,
  // which is what ties each "?" to its field.
  TDAParamInfo* paramInfo = paramsInfo.Add();
  paramInfo->Field = field;
  paramInfo->IsOld = useOld;
  paramInfo->ParamName = name;
  paramInfo->ParamDirection = direction;
  paramInfo->Part = &part;
  // The end is the 1-based position just after the marker, so the marker must be the last text in
  // the part. For "ID = :ID" the size is 8, the end 9, the marker length 3 and the start 6.
  paramInfo->EndPosition = static_cast<int32_t>(part.size()) + 1;
  const size_t markerLength = GetUsePositionalMarkers() ? 1 : name.size() + 1;
  paramInfo->StartPosition = paramInfo->EndPosition - static_cast<int32_t>(markerLength);
}

void TDASQLGenerator::AddInsertField(TDAParamsInfo& paramsInfo, TCRFieldDesc* field,
                                     int rowIndex) {
  // FieldsSQL and ValuesSQL grow in step, so one test serves both lists and the nth column matches
  // the nth marker.
  if (!FieldsSQL.empty()) {
    FieldsSQL += ", ";
    ValuesSQL += ", ";
  }
  FieldsSQL += FieldName(field, false);
  AddParamMarker(paramsInfo, ValuesSQL, field, skInsert, 1, rowIndex, false);
}

void TDASQLGenerator::AddUpdateField(TDAParamsInfo& paramsInfo, TCRFieldDesc* field,
                                     int rowIndex) {
  if (!FieldsSQL.empty()) FieldsSQL += ", ";
  // The name and equals sign must be in place before the marker is added, since its position is
  // taken from the end of the part.
  FieldsSQL += FieldName(field, false) + " = ";
  AddParamMarker(paramsInfo, FieldsSQL, field, skUpdate, 1, rowIndex, false);
}

void TDASQLGenerator::AddSelectField(TCRFieldDesc* field) {
  if (!FieldsSQL.empty()) FieldsSQL += ", ";
  // The alias carries the index in FieldDescs, not the place in the select list, so that
  // AliasToFieldIndex can lead from a result column back to its field.
  const int index = RecordSet->FieldDescs->IndexOf(field);
  const std::string alias = MakeAlias(std::to_string(index));
  FieldsSQL += FieldName(field, true) + " AS " + alias;
  // Looks for the field in the record set's list of encrypted fields and, on a match, adds its
  // alias to a list separated by semicolons.
  size_t pos = 1;
  const std::string& encrypted = RecordSet->EncryptedFields;
  while (pos <= encrypted.size()) {
    if (SameText(ExtractFieldName(encrypted, pos), field->Name)) {
      if (!EncryptedAliases.empty()) EncryptedAliases += ";";
      EncryptedAliases += alias;
      break;
    }
  }
}

void TDASQLGenerator::AddKeyCondition(TDAParamsInfo& paramsInfo, std::string& part,
                                      TCRFieldDesc* field, TStatementKind kind, int rowIndex) {
  // Both refresh kinds may place the condition in the user's statement, where tables can be
  // joined; updates and deletes name one table and need no prefix.
  const bool refresh = kind == skRefresh || kind == skRefreshByStatement;
  if (!part.empty()) part += " AND ";
  part += FieldName(field, refresh && RefreshByStatement());
  // A refresh looks the row up by its current values, unless changes are cached.
  const bool useOld = refresh ? RecordSet->CachedUpdates : true;
  // In SQL a comparison with NULL is never true, so a null key is tested with IS NULL. No marker
  // is written or recorded then, and the parameter count can differ from row to row.
  if (IsFieldNull(field, useOld)) {
    part += " IS NULL";
    return;
  }
  part += " = ";
  AddParamMarker(paramsInfo, part, field, kind, 1, rowIndex, useOld);
}

void TDASQLGenerator::AddKeyConditions(TDAParamsInfo& paramsInfo, std::string& part,
                                       TStatementKind kind, const TFieldDescList (&fields)[2],
                                       int rowIndex) {
  // Picks the fields that identify the row: the key fields, else the identity field, else all data
  // fields except blobs.
  TFieldDescList keys = fields[0];
  if (keys.empty() && RecordSet->GetIdentityField() != nullptr)
    keys.push_back(RecordSet->GetIdentityField());
  if (keys.empty()) {
    if (fields[1].empty()) Service->RaiseError(SKeyFieldsNotFound);
    for (TCRFieldDesc* field : fields[1])
      if (!field->IsBlob) keys.push_back(field);
  }
  for (TCRFieldDesc* field : keys) AddKeyCondition(paramsInfo, part, field, kind, rowIndex);
  // If the data fields were all blobs, no condition was added; raising here keeps an UPDATE or
  // DELETE from going out with an empty WHERE.
  if (TrimBlanks(part).empty()) Service->RaiseError(SKeyFieldsNotFound);
}

void TDASQLGenerator::GenerateInsertSQL(TDAParamsInfo& paramsInfo,
                                        const TFieldDescList (&fields)[2],
                                        bool modifiedFieldsOnly, int rowIndex) {
  for (TCRFieldDesc* field : fields[1]) {
    // A null field is left out only if it was not changed either, so a null that was set on
    // purpose is still written.
    if (modifiedFieldsOnly && IsFieldNull(field, false) &&
        !RecordSet->GetFieldChanged(*field, GetNewRecordBuf()))
      continue;
    AddInsertField(paramsInfo, field, rowIndex);
  }
  HeaderSQL = "INSERT INTO " + TableName() + "\r\n" + "  (";
  MiddleSQL = std::string(")") + "\r\n" + "VALUES" + "\r\n" + "  (";
  FooterSQL = ")";
}

void TDASQLGenerator::GenerateUpdateSQL(TDAParamsInfo& paramsInfo,
                                        const TFieldDescList (&fields)[2],
                                        bool modifiedFieldsOnly, int rowIndex) {
  for (TCRFieldDesc* field : fields[1]) {
    if (modifiedFieldsOnly && !IsFieldChanged(field)) continue;
    AddUpdateField(paramsInfo, field, rowIndex);
  }
  // Leaving FieldsSQL empty is the signal by which GenerateSQL returns no statement when nothing
  // changed.
  if (FieldsSQL.empty()) return;
  HeaderSQL = "UPDATE " + TableName() + "\r\n" + "SET" + "\r\n" + "  ";
  MiddleSQL = std::string("\r\n") + "WHERE" + "\r\n" + "  ";
  AddKeyConditions(paramsInfo, ConditionSQL, skUpdate, fields, rowIndex);
}

void TDASQLGenerator::GenerateDeleteSQL(TDAParamsInfo& paramsInfo,
                                        const TFieldDescList (&fields)[2], int rowIndex) {
  HeaderSQL = "DELETE FROM " + TableName() + "\r\n" + "WHERE" + "\r\n" + "  ";
  AddKeyConditions(paramsInfo, ConditionSQL, skDelete, fields, rowIndex);
}

// Fills only the column list; the flag tells that the result columns carry the generated aliases.
void TDASQLGenerator::GenerateSelectFieldList(const TFieldDescList& fields) {
  for (TCRFieldDesc* field : fields) AddSelectField(field);
  FieldListGenerated = true;
}

void TDASQLGenerator::GenerateFromTable() {
  MiddleSQL = " FROM " + TableName();
  if (!TableInfo->TableAlias().empty())
    MiddleSQL += " " + SQLInfo().NormalizeName(TableInfo->TableAlias(), QuoteNames());
  // Ends with an open WHERE, because Joined puts ConditionSQL right after this part.
  MiddleSQL += std::string("\r\n") + "WHERE" + "\r\n" + "  ";
}

void TDASQLGenerator::GenerateRefreshSQL(TDAParamsInfo& paramsInfo,
                                         const TFieldDescList (&fields)[2], int rowIndex) {
  AddKeyConditions(paramsInfo, ConditionSQL, skRefresh, fields, rowIndex);
  if (RefreshByStatement()) {
    // Clear empties ConditionSQL, so the condition is copied first. The marker records live in
    // paramsInfo and survive the call.
    const std::string condition = ConditionSQL;
    Clear();
    const TSQLParserClass parser = Command->CommandClass().GetParserClass();
    // Markers were recorded against the condition; the statement text takes it over whole.
    HeaderSQL = condition.empty()
                    ? Service->GetFinalSQL()
                    : CRParser::AddWhereCondition(Service->GetSQL(), condition, parser, false, "");
    MoveMarkers(paramsInfo, HeaderSQL, condition);
    return;
  }
  HeaderSQL = "SELECT ";
  GenerateSelectFieldList(fields[1]);
  GenerateFromTable();
}

// Unlike GenerateRefreshSQL, this adds the condition to the final SQL, whatever RefreshByStatement
// says.
void TDASQLGenerator::GenerateRefreshByStatementSQL(TDAParamsInfo& paramsInfo,
                                                    const TFieldDescList (&fields)[2],
                                                    int rowIndex) {
  AddKeyConditions(paramsInfo, ConditionSQL, skRefreshByStatement, fields, rowIndex);
  const std::string condition = ConditionSQL;
  Clear();
  HeaderSQL = CRParser::AddWhereCondition(Service->GetFinalSQL(), condition,
                                          Command->CommandClass().GetParserClass(), false, "");
  MoveMarkers(paramsInfo, HeaderSQL, condition);
}

// Reads the listed fields for the rows of the original query: FROM and WHERE are taken from its
// SQL, and no key condition or parameter is added.
void TDASQLGenerator::GenerateRefreshQuickSQL(const TFieldDescList& fields) {
  HeaderSQL = "SELECT ";
  std::string order;
  for (TCRFieldDesc* field : fields) {
    if (!FieldsSQL.empty()) {
      FieldsSQL += ", ";
      order += ", ";
    }
    const std::string name = FieldName(field, true);
    FieldsSQL += name;
    // The column gets an alias only when the field's name differs from the actual column name,
    // ignoring case; the ORDER BY list uses the column name without it.
    if (CompareText(field->Name, field->ActualName) != 0)
      FieldsSQL += " AS " + SQLInfo().QuoteName(field->Name);
    order += name;
  }
  const std::string sql = Service->GetFinalSQL();
  const TSQLParserClass parser = Command->CommandClass().GetParserClass();
  MiddleSQL = " FROM " + CRParser::ExtractFromClause(sql, parser, false, "");
  const std::string where = CRParser::ExtractWhereClause(sql, parser, false, "");
  if (!where.empty()) MiddleSQL += " WHERE " + where;
  MiddleSQL += " ORDER BY ";
  FooterSQL = order;
}

// Reverses the default MakeAlias: "_12" gives 12, while "_", "x12", "_1a" and "_-1" give -1. A
// generator that overrides MakeAlias with another form has to override this too.
int TDASQLGenerator::AliasToFieldIndex(const std::string& alias) {
  if (alias.size() < 2 || alias[0] != '_') return -1;
  int value = -1;
  const char* begin = alias.data() + 1;
  const char* end = alias.data() + alias.size();
  auto [ptr, ec] = std::from_chars(begin, end, value);
  if (ec != std::errc() || ptr != end || value < 0) return -1;
  return value;
}

std::string TDASQLGenerator::GenerateSQL(TDAParamsInfo& paramsInfo, int kind, int rowIndex,
                                         bool modifiedFieldsOnly) {
  FieldListGenerated = false;
  TRAVO_ASSERT(RecordSet != nullptr);
  TCRTableInfo* table = RecordSet->GetUpdatingTableInfo();
  // An empty result means there is nothing to run: either no updating table, or an update without
  // changed fields.
  if (table == nullptr) return {};
  // The first list holds the key fields, the second the data fields.
  TFieldDescList fields[2];
  RecordSet->GetKeyAndDataFields(fields, RecordSet->TablesInfo->Count() > 1 &&
                                             (kind == skRefresh || kind == skRefreshQuick));
  if (table->GetTableName().empty()) Service->RaiseError(STableInfoNameMissing);
  // Text and marker records are reset together, since the records point into the parts.
  Clear();
  paramsInfo.Clear();
  TableInfo = table;
  switch (kind) {
    case skInsert: GenerateInsertSQL(paramsInfo, fields, modifiedFieldsOnly, rowIndex); break;
    case skUpdate:
      GenerateUpdateSQL(paramsInfo, fields, modifiedFieldsOnly, rowIndex);
      if (FieldsSQL.empty()) return {};
      break;
    case skDelete: GenerateDeleteSQL(paramsInfo, fields, rowIndex); break;
    // GenerateLockSQL is empty in this class, so the result is an empty string unless a derived
    // generator fills the parts.
    case skLock: GenerateLockSQL(); break;
    case skRefresh: GenerateRefreshSQL(paramsInfo, fields, rowIndex); break;
    case skRefreshByStatement: GenerateRefreshByStatementSQL(paramsInfo, fields, rowIndex); break;
    case skRefreshQuick: GenerateRefreshQuickSQL(fields[1]); break;
    case skRecCount: HeaderSQL = GenerateRecCountSQL(true); break;
    default: Service->RaiseError(SBadStatementType);
  }
  return Joined();
}

std::string TDASQLGenerator::GenerateTableSQL(const std::string& tableName,
                                              const std::string& orderFields) {
  // The table name is written as given, without quoting; a blank order list adds no ORDER BY.
  std::string sql = "SELECT * FROM " + tableName + "\r\n";
  const std::string order(TrimBlanks(orderFields));
  if (!order.empty()) sql += "ORDER BY " + order + "\r\n";
  return sql;
}

std::string TDASQLGenerator::GenerateRecCountSQL(bool useUserSQL) {
  // The query is wrapped whole as a subquery, so its own filters and grouping count.
  const std::string sql = useUserSQL ? Service->GetSQL() : Service->GetFinalSQL();
  if (sql.empty()) Service->RaiseError(SNoSQLStatement);
  return "SELECT COUNT(*) FROM (" + sql + ")";
}

std::string TDASQLGenerator::GenerateSelectValuesSQL(const std::string& values) {
  return "SELECT " + values;
}

std::string TDASQLGenerator::GenerateEmptyTableSQL(const std::string& tableName) {
  // Without a WHERE clause this removes all rows and keeps the table.
  return "DELETE FROM " + tableName;
}

std::string TDASQLGenerator::GenerateNoRowsSQL() {
  // The condition 1=0 is never true, so the query keeps its column list while no source row passes
  // the filter.
  return CRParser::AddWhereCondition(Service->GetSQL(), "1=0",
                                     Command->CommandClass().GetParserClass(), false, "");
}

}  // namespace travo

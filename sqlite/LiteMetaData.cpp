#include "sqlite/LiteMetaData.h"

#include <cstdint>

#include "foundation/MemBlob.h"
#include "platform/Format.h"
#include "platform/Locale.h"
#include "platform/SysUtils.h"
#include "sqlite/LiteClassesInternal.h"
#include "sqlite/LiteCollationVirtual.h"
#include "sqlite/LiteFunctionVirtual.h"
#include "sqlite/LitePageCodec.h"
#include "sqlite/LiteParserVirtual.h"
#include "sqlite/LiteRecordSet.h"
#include "sqlite/LiteTextConvert.h"

namespace travo {

// ---------------------------------------------------------------------------------------------
// Dialect

bool TSQLiteInfo::IsQuoted(std::string_view name) const {
  if (name.size() < 2) return false;
  const char first = name.front(), last = name.back();
  // A bracketed name has no escape for its closing bracket, so [a]b] is not a quoted name.
  if (first == '[') return last == ']' && name.substr(1, name.size() - 2).find(']') ==
                                              std::string_view::npos;
  if (first != '"' && first != '`') return false;
  if (last != first) return false;
  std::string_view inner = name.substr(1, name.size() - 2);
  // Inside the outer quotes a quote character must come as a pair, and the extra step passes over
  // its second half. "a""b" is accepted; "a"b" is refused at the lone quote, which keeps text such
  // as "a"."b" from being taken for one quoted name.
  for (size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] != first) continue;
    if (i + 1 >= inner.size() || inner[i + 1] != first) return false;
    ++i;
  }
  return true;
}

// Text that IsQuoted refuses comes back unchanged, so plain names can be passed in freely.
std::string TSQLiteInfo::UnQuote(std::string_view name) const {
  if (!IsQuoted(name)) return std::string(name);
  const char quote = name.front();
  std::string_view inner = name.substr(1, name.size() - 2);
  if (quote == '[') return std::string(inner);
  std::string result;
  result.reserve(inner.size());
  // One quote of each pair is copied and its twin skipped: the inner text a""b becomes a"b.
  // IsQuoted has already made sure that each quote here has a twin.
  for (size_t i = 0; i < inner.size(); ++i) {
    result += inner[i];
    if (inner[i] == quote) ++i;
  }
  return result;
}

// Moves the qualifier that the base split puts in Schema over to Catalog. Whatever the base put in
// Catalog is overwritten, and Schema is left empty.
TSQLObjectName TSQLiteInfo::SplitObjectName(std::string_view name) const {
  TSQLObjectName parts = TSQLInfo::SplitObjectName(name);
  parts.Catalog = parts.Schema;
  parts.Schema.clear();
  return parts;
}

void TSQLiteInfo::ParseTablesInfo(const std::string& sql, TCRTablesInfo& tablesInfo) const {
  TSQLInfo::ParseTablesInfo(sql, tablesInfo);
  for (int i = 0; i < tablesInfo.Count(); ++i) {
    TCRTableInfo* t = tablesInfo.GetItem(i);
    // The full name must be read before SetTableName replaces it with the bare last part. The
    // qualified form stays available as the provider name, which TSQLiteTableInfo returns first
    // from GetTableName.
    const std::string full = t->GetTableName();
    t->SetProviderTableName(full);
    t->SetTableName(SplitObjectName(full).Name);
  }
}

TSQLiteInfo& SQLiteInfo() {
  // Built on the first call and shared from then on; the language makes this first construction
  // thread-safe.
  static TSQLiteInfo info(nullptr);
  return info;
}

std::string TSQLiteTableInfo::GetTableName() const {
  return FProviderTableName.empty() ? TableName() : FProviderTableName;
}

// ---------------------------------------------------------------------------------------------
// Metadata

std::unique_ptr<TCRRecordSet> TSQLiteMetaData::CreateRecordSet() {
  return CreateData<TSQLiteRecordSet>();
}

void TSQLiteMetaData::InternalGetMetaDataKindsList(std::vector<std::string>& list) {
  list = {"MetaDataKinds", "Restrictions", "Tables",      "Columns",
          "Indexes",       "IndexColumns", "Constraints", "ConstraintColumns"};
}

// The order of these twelve fields is the order of the values in the AddRow call of GetColumns, so
// the two must change together.
void TSQLiteMetaData::CreateColumnsFields() {
  ClearFields();
  AddField("TABLE_CATALOG", dkVarChar, 100);
  AddField("TABLE_SCHEMA", dkVarChar, 100);
  AddField("TABLE_NAME", dkVarChar, 100);
  AddField("COLUMN_NAME", dkVarChar, 100);
  AddField("POSITION", dkInteger, 0);
  AddField("DATA_TYPE", dkVarChar, 50);
  AddField("DATA_LENGTH", dkInteger, 0);
  AddField("DATA_PRECISION", dkInteger, 0);
  AddField("DATA_SCALE", dkInteger, 0);
  AddField("NULLABLE", dkInteger, 0);
  AddField("DEFAULT_VALUE", dkText, 0);
  AddField("PRIMARY_KEY", dkInteger, 0);
}

// Binds values by position, not by name: the first text goes to the first parameter of the
// statement. Values beyond the parameter count are ignored.
void TSQLiteMetaData::OpenQuery(TCRRecordSet& recordSet, const std::string& sql,
                                const std::vector<std::string>& values) {
  // The previous query is closed and unprepared before the text changes, since the metadata
  // methods reuse one record set for statement after statement.
  recordSet.Close();
  recordSet.UnPrepare();
  recordSet.SetSQL(sql);
  TCRCommand& command = *recordSet.GetCommand();
  for (size_t i = 0; i < values.size() && i < static_cast<size_t>(command.Params.Count()); ++i) {
    TParamDesc* param = command.Params.GetItem(static_cast<int>(i));
    param->SetDataType(dkVarChar);
    param->SetValue(Variant(values[i]));
  }
  recordSet.Open();
}

// Blanks are trimmed before the test, so a table name made of spaces raises the same error as an
// absent one.
std::string TSQLiteMetaData::RequiredTableName(const TMetaDataRestrictions& r) const {
  std::string name = Trimmed(RestrictionValue(r, "TABLE_NAME"));
  if (name.empty()) throw Exception(Format(SRestrictionMustBeSet, {std::string("TABLE_NAME")}));
  return name;
}

namespace {
// A restriction written as SQL writes a name: quotes come off ("my ""t""" is my "t").
std::string PlainName(const std::string& name) {
  return SQLiteInfo().NormalizeName(name, false, true);
}
}  // namespace

TData* TSQLiteMetaData::GetTables(const TMetaDataRestrictions& r) {
  const std::string name = Trimmed(RestrictionValue(r, "TABLE_NAME"));
  const std::string typeText = Trimmed(RestrictionValue(r, "TABLE_TYPE"));
  std::string types;
  // Without a type restriction both kinds are listed. With one, each kind has to be named in it.
  bool table = typeText.empty(), view = typeText.empty();
  std::vector<std::string> words;
  SQLiteInfo().NamesFromList(typeText, words, false);
  for (const std::string& w : words) {
    if (SameText(Trimmed(w), "table")) table = true;
    if (SameText(Trimmed(w), "view")) view = true;
  }
  if (table) types = "'table'";
  if (view) types += types.empty() ? "'view'" : ", 'view'";
  // Words other than table and view are dropped above. If none is left, the IN list still gets one
  // literal, so the statement keeps its form.
  if (types.empty()) types = "''";
  std::string sql = "SELECT name, type FROM sqlite_master WHERE ";
  std::vector<std::string> values;
  if (!name.empty()) {
    sql += "lower(name) = lower(:name) AND ";
    // The name is bound as a parameter, while the type list put into the text below is built from
    // fixed literals and not from the caller's words.
    values.push_back(AsciiLowerCase(PlainName(name)));
  }
  sql += "lower(type) IN (" + types + ") ORDER BY name";
  OpenQuery(*RecordSet, sql, values);
  CreateTablesFields();
  OpenData();
  RecordSetHelper->AllocBuffer();
  // Field numbers start at 1 and follow the SELECT list: 1 is name, 2 is type. Catalog and schema
  // are left null.
  while (RecordSetHelper->NextRecord())
    AddRow({Variant::Null(), Variant::Null(), RecordSetHelper->GetFieldValue(1),
            RecordSetHelper->GetFieldValue(2)});
  RecordSet->Close();
  Data->SetToBegin();
  // Data keeps ownership of the result; the caller gets a plain pointer that it must not delete.
  return Data.get();
}

TData* TSQLiteMetaData::GetColumns(const TMetaDataRestrictions& r) {
  const std::string table = RequiredTableName(r);
  const std::string column = Trimmed(RestrictionValue(r, "COLUMN_NAME"));
  OpenQuery(*RecordSet,
            "SELECT cid, name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(:t)",
            {AsciiLowerCase(PlainName(table))});
  CreateColumnsFields();
  OpenData();
  RecordSetHelper->AllocBuffer();
  while (RecordSetHelper->NextRecord()) {
    const Variant name = RecordSetHelper->GetFieldValue(2);
    // The column restriction is applied here and not in the SQL; it is unquoted first and compared
    // without regard to case.
    if (!column.empty() && !SameText(VarToStr(name), PlainName(column))) continue;
    std::string type = VarToStr(RecordSetHelper->GetFieldValue(3));
    int32_t precision = -1, scale = -1;
    LiteTextConvert::SplitTypeSize(type, precision, scale);
    Variant length = Variant::Null(), prec = Variant::Null(), sc = Variant::Null();
    // A single size is a length, two sizes are precision and scale. If the split gives 20 and
    // leaves scale at -1, DATA_LENGTH is 20; if it gives 10 and 2, DATA_PRECISION is 10,
    // DATA_SCALE is 2 and the length stays null.
    if (precision >= 0 && scale < 0) length = precision;
    if (precision >= 0 && scale >= 0) {
      prec = precision;
      sc = scale;
    }
    // TABLE_NAME repeats the caller's restriction, not the stored spelling. cid counts from 0, so
    // POSITION adds 1; notnull is turned round, so 1 becomes NULLABLE 0. pk is passed through: 0
    // for a column outside the key, otherwise its place in the key, as 1 and 2 for a two-column
    // key.
    AddRow({Variant::Null(), Variant::Null(), Variant(table), name,
            Variant(RecordSetHelper->GetFieldValue(1).AsInteger() + 1), Variant(Trimmed(type)),
            length, prec, sc,
            Variant(int32_t{1} - RecordSetHelper->GetFieldValue(4).AsInteger()),
            RecordSetHelper->GetFieldValue(5), RecordSetHelper->GetFieldValue(6)});
  }
  RecordSet->Close();
  Data->SetToBegin();
  return Data.get();
}

// Procedures are not among the kinds listed by InternalGetMetaDataKindsList, and asking for them
// raises an error instead of giving an empty result.
TData* TSQLiteMetaData::GetProcedures(const TMetaDataRestrictions&) {
  throw Exception(SUnsupportedMetaDataKind);
}

TData* TSQLiteMetaData::GetProcedureParameters(const TMetaDataRestrictions&) {
  throw Exception(SUnsupportedMetaDataKind);
}

TData* TSQLiteMetaData::GetIndexes(const TMetaDataRestrictions& r) {
  const std::string table = RequiredTableName(r);
  const std::string index = Trimmed(RestrictionValue(r, "INDEX_NAME"));
  OpenQuery(*RecordSet, "SELECT seq, name, \"unique\" FROM pragma_index_list(:t)",
            {AsciiLowerCase(PlainName(table))});
  CreateIndexesFields();
  OpenData();
  RecordSetHelper->AllocBuffer();
  while (RecordSetHelper->NextRecord()) {
    const Variant name = RecordSetHelper->GetFieldValue(2);
    // The index name is compared exactly as given, after trimming.
    if (!index.empty() && VarToStr(name) != index) continue;
    AddRow({Variant::Null(), Variant::Null(), Variant(table), Variant::Null(), Variant::Null(),
            name, RecordSetHelper->GetFieldValue(3)});
  }
  RecordSet->Close();
  Data->SetToBegin();
  return Data.get();
}

// Works in two passes: the matching index names are collected first and RecordSet is closed, then
// each index is queried for its columns.
TData* TSQLiteMetaData::GetIndexColumns(const TMetaDataRestrictions& r) {
  const std::string table = RequiredTableName(r);
  const std::string index = Trimmed(RestrictionValue(r, "INDEX_NAME"));
  const std::string unique = Trimmed(RestrictionValue(r, "UNIQUE"));
  OpenQuery(*RecordSet, "SELECT seq, name, \"unique\" FROM pragma_index_list(:t)",
            {AsciiLowerCase(PlainName(table))});
  std::vector<std::string> indexes;
  RecordSetHelper->AllocBuffer();
  while (RecordSetHelper->NextRecord()) {
    const std::string name = VarToStr(RecordSetHelper->GetFieldValue(2));
    const int isUnique = RecordSetHelper->GetFieldValue(3).AsInteger();
    if (!index.empty() && name != index) continue;
    if (unique == "1" && isUnique == 0) continue;
    if (!unique.empty() && unique != "1" && unique != "0") continue;
    indexes.push_back(name);
  }
  RecordSet->Close();
  CreateIndexColumnsFields();
  OpenData();
  // The second pass uses a record set of its own, so it needs the connection and the fetch
  // settings made here. It is local and goes away with the method, while the rows live on in Data.
  auto columns = CreateRecordSet();
  columns->SetConnection(Connection);
  columns->MapRules->Enabled = false;
  columns->SetProp(pkFetchAll, true);
  columns->SetProp(pkStringsInline, false);
  TDataHelper helper(columns.get());
  for (const std::string& name : indexes) {
    OpenQuery(*columns, "SELECT seqno, cid, name FROM pragma_index_info(:i)", {name});
    // The buffer is allocated after each open and freed before the close, so no buffer is carried
    // over from one index to the next.
    helper.AllocBuffer();
    while (helper.NextRecord())
      AddRow({Variant::Null(), Variant::Null(), Variant(table), Variant::Null(), Variant::Null(),
              Variant(name), helper.GetFieldValue(3),
              Variant(helper.GetFieldValue(1).AsInteger() + 1), Variant("ASC")});
    helper.FreeBuffer();
    columns->Close();
  }
  Data->SetToBegin();
  return Data.get();
}

// Fetches the table's stored CREATE text and has ParseTableSQL read it. If no table matches, sql
// stays empty and members comes back cleared.
void TSQLiteMetaData::ReadConstraints(const std::string& table, TTableMembers& members) {
  OpenQuery(*RecordSet, "SELECT sql FROM sqlite_master WHERE lower(name) = :t AND type = 'table'",
            {AsciiLowerCase(PlainName(table))});
  RecordSetHelper->AllocBuffer();
  std::string sql;
  if (RecordSetHelper->NextRecord()) sql = VarToStr(RecordSetHelper->GetFieldValue(1));
  RecordSet->Close();
  // Passed in empty so that the parser takes the name from the text itself; the result is not used
  // further here.
  std::string tableName;
  members = TTableMembers();
  if (!sql.empty()) ParseTableSQL(sql, tableName, members);
}

TData* TSQLiteMetaData::GetConstraints(const TMetaDataRestrictions& r) {
  // Indexed by the constraint kind, in the same order as the name prefixes in CompleteMembers. A
  // kind above 3 is shown as CHECK in both places.
  static const char* const kinds[] = {"PRIMARY KEY", "UNIQUE", "CHECK", "FOREIGN KEY"};
  const std::string table = RequiredTableName(r);
  TTableMembers members;
  ReadConstraints(table, members);
  CreateConstraintsFields();
  OpenData();
  for (const TConstraintInfo& c : members.Constraints)
    AddRow({Variant::Null(), Variant::Null(), Variant(table), Variant(c.Name),
            Variant(kinds[c.Kind <= 3 ? c.Kind : 2])});
  Data->SetToBegin();
  return Data.get();
}

TData* TSQLiteMetaData::GetConstraintColumns(const TMetaDataRestrictions& r) {
  const std::string table = RequiredTableName(r);
  // Matched against the generated names, for example pk_orders, and not against a name written
  // after CONSTRAINT in the table's text.
  const std::string constraint = Trimmed(RestrictionValue(r, "CONSTRAINT_NAME"));
  TTableMembers members;
  ReadConstraints(table, members);
  CreateConstraintColumnsFields();
  OpenData();
  for (const TConstraintInfo& c : members.Constraints) {
    if (!constraint.empty() && c.Name != constraint) continue;
    // Counts the rows added for this constraint, so a skipped column index leaves no gap in the
    // positions.
    int32_t position = 0;
    for (const TIndexColumnInfo& ic : c.Columns) {
      if (ic.ColumnIndex < 0 || ic.ColumnIndex >= static_cast<int32_t>(members.Columns.size()))
        continue;
      AddRow({Variant::Null(), Variant::Null(), Variant(table), Variant(c.Name),
              Variant(members.Columns[static_cast<size_t>(ic.ColumnIndex)].Name),
              Variant(++position)});
    }
  }
  Data->SetToBegin();
  return Data.get();
}

std::unique_ptr<TParser> TSQLiteMetaData::NewDefinitionParser(const std::string& sql) {
  auto parser = TParser::Create<TLiteParser>(sql);
  parser->OmitBlank = true;
  parser->OmitComment = true;
  parser->UpperKeywords = false;
  // With the quotes kept, a column named "check" does not compare equal to the keyword CHECK. The
  // names are unquoted later, when they are stored.
  parser->KeepQuotes = true;
  return parser;
}

namespace {

// The table-definition parser reads words (identifiers and keywords) and symbols; it never
// raises, and whatever it has read is completed with sizes and generated names.
struct TDefinitionReader {
  std::unique_ptr<TParser> Parser;
  std::string Lexem;
  // The starting value means that nothing has been read yet. Loops that look for a symbol
  // therefore test the result of Next and not this value.
  TLexemCode Code = lxEndOfText;

  TLexemCode Next() { return Code = Parser->GetNext(Lexem); }
  // Codes from 100 up count as keywords here, so a column whose name is a keyword is still read as
  // a word.
  bool IsWord() const { return Code == lxIdentifier || Code >= 100; }
  bool Is(const char* word) const { return IsWord() && SameText(Lexem, word); }
};

// What one lexeme of a column definition leaves to read.
enum TColumnStep { csMore, csNextColumn, csEndOfDefinition };

// Where a column definition stands: in its type, after NOT, before a DEFAULT value, and how
// deep in parentheses.
struct TColumnState {
  // Goes from true to false once per column and is not set again, so text after the first
  // constraint word cannot reach DataType.
  bool TypePhase = true;
  bool DefaultPending = false;
  bool NotSeen = false;
  int Depth = 0;
};

// The sizes of the column types and the constraints' generated names.
void CompleteMembers(const std::string& tableName, TTableMembers& members) {
  // Runs after the reading, when the columns are known. Constraints hold indexes into Columns, put
  // there by the reader and therefore within range.
  const TSQLiteInfo& info = SQLiteInfo();
  for (TColumnInfo& c : members.Columns) {
    LiteTextConvert::SplitTypeSize(c.DataType, c.Length, c.Scale);
    c.DataType = Trimmed(c.DataType);
  }
  const std::string lowerTable = AsciiLowerCase(info.UnQuote(tableName));
  for (TConstraintInfo& c : members.Constraints) {
    // A primary key is named after the table alone, the others add their columns: table Orders
    // gives pk_orders, and UNIQUE (Id, Code) gives u_orders_id_code. Names may repeat, as two
    // CHECKs without columns both become c_orders.
    static const char* const prefixes[] = {"pk_", "u_", "c_", "fk_"};
    c.Name = prefixes[c.Kind <= 3 ? c.Kind : 2] + lowerTable;
    if (c.Kind != ctPrimaryKey)
      for (const TIndexColumnInfo& ic : c.Columns)
        c.Name += "_" + AsciiLowerCase(members.Columns[static_cast<size_t>(ic.ColumnIndex)].Name);
    // A lone INTEGER primary key is SQLite's row id, which is filled in by itself. This also
    // covers PRIMARY KEY (id) written as a table constraint, and needs the type already stripped
    // of its size.
    if (c.Kind == ctPrimaryKey && c.Columns.size() == 1) {
      TColumnInfo& col = members.Columns[static_cast<size_t>(c.Columns[0].ColumnIndex)];
      if (SameText(col.DataType, "INTEGER")) col.AutoIncrement = 1;
    }
  }
}

// The name after CREATE TABLE [IF NOT EXISTS]; false when the text ends first.
bool ReadTableName(TDefinitionReader& r, std::string& tableName) {
  // Stops at TABLE, after which the second loop passes over IF NOT EXISTS. The lexeme it ends on
  // is the name, stored with its quotes.
  for (;;) {
    if (r.Next() == lxEndOfText) return false;
    if (r.Is("TABLE") || r.Is("EXISTS")) break;
  }
  do {
    r.Next();
  } while (r.Is("IF") || r.Is("NOT") || r.Is("EXISTS"));
  if (r.Code == lxEndOfText) return false;
  tableName = r.Lexem;
  return true;
}

// The value after DEFAULT: a parenthesised expression or a signed number is one value. False
// when the text ends.
bool ReadDefaultValue(TDefinitionReader& r, TColumnInfo& col, TColumnState& state) {
  col.DefaultValue = r.Lexem;
  if (r.Code == lxLeftParen) {
    // Counts parentheses so that the value ends at the matching one. Blanks are omitted by the
    // parser, so (1 + (2)) is stored as (1+(2)).
    int inner = 1;
    while (inner > 0 && r.Next() != lxEndOfText) {
      if (r.Code == lxLeftParen) ++inner;
      if (r.Code == lxRightParen) --inner;
      col.DefaultValue += r.Lexem;
    }
  } else if (r.Lexem == "-" || r.Lexem == "+") {
    // The sign and the number are two lexemes, so the next one is joined on: - and 5 give -5.
    if (r.Next() != lxEndOfText) col.DefaultValue += r.Lexem;
  }
  state.DefaultPending = false;
  state.TypePhase = false;
  return r.Code != lxEndOfText;
}

// A word of a column definition: part of its type, or a column constraint.
TColumnStep ReadColumnWord(TDefinitionReader& r, TTableMembers& members, size_t index,
                           TColumnState& state) {
  TColumnInfo& col = members.Columns[index];
  const bool wasNot = state.NotSeen;
  // Cleared on each word, so NULL counts as NOT NULL only if NOT was the word just before it.
  state.NotSeen = false;
  if (state.Depth > 0) {
    // Inside parentheses a word belongs to the type or to a constraint's expression; in the second
    // case it is dropped. A blank goes between two words but not after an opening parenthesis or a
    // comma, so T(a b, c) is kept as T(a b,c).
    if (state.TypePhase)
      col.DataType += (col.DataType.empty() || col.DataType.back() == '(' ||
                       col.DataType.back() == ',') ? r.Lexem : " " + r.Lexem;
    return csMore;
  }
  if (r.Is("PRIMARY") || r.Is("UNIQUE")) {
    const bool primary = r.Is("PRIMARY");
    // A constraint written on the column is stored like a table constraint with that one column;
    // its name is filled in by CompleteMembers.
    members.Constraints.push_back(
        {primary ? ctPrimaryKey : ctUnique, "", {{static_cast<int32_t>(index), 0}}});
    if (primary) {
      if (SameText(Trimmed(col.DataType), "INTEGER")) col.AutoIncrement = 1;
      r.Next();  // KEY
      if (r.Code == lxEndOfText) return csEndOfDefinition;
    }
    state.TypePhase = false;
  } else if (r.Is("NOT")) {
    state.NotSeen = true;
    state.TypePhase = false;
  } else if (r.Is("NULL")) {
    if (wasNot) col.NotNull = 1;
    state.TypePhase = false;
  } else if (r.Is("DEFAULT")) {
    state.DefaultPending = true;
    state.TypePhase = false;
  } else if (r.Is("FOREIGN") || r.Is("CHECK") || r.Is("AUTOINCREMENT") || r.Is("REFERENCES") ||
             r.Is("CONSTRAINT") || r.Is("GENERATED") || r.Is("AS")) {
    // Column constraints: what follows them is no part of the type.
    state.TypePhase = false;
  } else if (state.TypePhase) {
    // A type of several words is joined with single blanks, as in DOUBLE PRECISION.
    if (!col.DataType.empty()) col.DataType += ' ';
    col.DataType += r.Lexem;
    if (SameText(col.DataType, "AUTOINC")) col.AutoIncrement = 1;
  }
  return csMore;
}

// One lexeme of a column definition, the current one of r.
TColumnStep ReadColumnLexem(TDefinitionReader& r, TTableMembers& members, size_t index,
                            TColumnState& state) {
  TColumnInfo& col = members.Columns[index];
  if (r.Code == lxEndOfText) return csEndOfDefinition;
  // Must come before the parenthesis and comma tests: the value's own parentheses are read to
  // their end by ReadDefaultValue and are not counted in Depth.
  if (state.DefaultPending) return ReadDefaultValue(r, col, state) ? csMore : csEndOfDefinition;
  if (r.Code == lxLeftParen) {
    ++state.Depth;
    if (state.TypePhase) col.DataType += r.Lexem;
    return csMore;
  }
  if (r.Code == lxRightParen) {
    // A closing parenthesis that was not opened inside the column is the end of the whole column
    // list.
    if (state.Depth == 0) return csEndOfDefinition;
    --state.Depth;
    if (state.TypePhase) col.DataType += r.Lexem;
    return csMore;
  }
  // Only a comma outside parentheses separates columns; the one in DECIMAL(10,2) is met at depth 1
  // and goes into the type.
  if (r.Code == lxComma && state.Depth == 0) return csNextColumn;
  if (r.IsWord()) return ReadColumnWord(r, members, index, state);
  if (state.TypePhase) col.DataType += r.Lexem;
  return csMore;
}

// The column definitions; true when table constraints follow (r stands on the first one's
// word), false when the definition ended.
bool ReadColumns(TDefinitionReader& r, TTableMembers& members) {
  const TSQLiteInfo& info = SQLiteInfo();
  for (;;) {
    r.Next();
    if (!r.IsWord()) return false;
    // These words open a table constraint only in the place of a column name. After a name they
    // are handled by ReadColumnWord.
    if (r.Is("CONSTRAINT") || r.Is("PRIMARY") || r.Is("FOREIGN") || r.Is("CHECK") ||
        r.Is("UNIQUE"))
      return true;
    members.Columns.emplace_back();
    // An index is kept rather than a reference because Columns can move in memory when it grows;
    // the constraints refer to their columns in the same way.
    const size_t index = members.Columns.size() - 1;
    members.Columns[index].Name = info.UnQuote(r.Lexem);
    TColumnState state;
    TColumnStep step = csMore;
    while (step == csMore) {
      r.Next();
      step = ReadColumnLexem(r, members, index, state);
    }
    if (step == csEndOfDefinition) return false;
  }
}

// The columns a table constraint lists, to its closing parenthesis; a column may be DESC.
void ReadConstraintColumns(TDefinitionReader& r, const TTableMembers& members,
                           TConstraintInfo& constraint) {
  const TSQLiteInfo& info = SQLiteInfo();
  // The caller has already read the opening parenthesis, so a closing one at depth 0 ends the
  // list.
  int listDepth = 0;
  for (;;) {
    r.Next();
    if (r.Code == lxEndOfText) break;
    if (r.Code == lxLeftParen) {
      ++listDepth;
      continue;
    }
    if (r.Code == lxRightParen) {
      if (listDepth == 0) break;
      --listDepth;
      continue;
    }
    if (!r.IsWord()) continue;
    const std::string plain = info.UnQuote(r.Lexem);
    // Words that match no column, such as AND in a CHECK, are passed over. Each mention adds an
    // entry: CHECK (a > 0 AND a < b) gives a, a, b, and the name c_t_a_a_b for table t.
    for (size_t c = 0; c < members.Columns.size(); ++c) {
      if (members.Columns[c].Name != plain) continue;
      constraint.Columns.push_back({static_cast<int32_t>(c), 0});
      // Looks one lexeme ahead for DESC. If it is something else, Back returns it, so that a
      // closing parenthesis right after the column is read again by the loop and ends it.
      r.Next();
      if (r.Is("DESC"))
        constraint.Columns.back().Descending = 1;
      else
        r.Parser->Back();
      break;
    }
  }
}

// To the next table constraint (true, r on its first word) or the end of the definition.
bool SkipToNextConstraint(TDefinitionReader& r) {
  // Starts just after the constraint's own list and passes over the rest, such as REFERENCES p(id)
  // ON DELETE CASCADE, whose parentheses are balanced here. A closing one at depth 0 ends the
  // table body.
  int depth = 0;
  for (;;) {
    r.Next();
    if (r.Code == lxEndOfText) return false;
    if (r.Code == lxLeftParen) ++depth;
    else if (r.Code == lxRightParen) {
      if (depth == 0) return false;
      --depth;
    } else if (r.Code == lxComma && depth == 0) {
      r.Next();
      return true;
    }
  }
}

// One table constraint; true when another follows.
bool ReadTableConstraint(TDefinitionReader& r, TTableMembers& members) {
  // Skips CONSTRAINT and the name behind it up to the word that tells the kind. That name is not
  // kept, since CompleteMembers generates one.
  while (r.Is("CONSTRAINT") ||
         !(r.Is("PRIMARY") || r.Is("FOREIGN") || r.Is("CHECK") || r.Is("UNIQUE"))) {
    if (r.Next() == lxEndOfText) return false;
  }
  TConstraintInfo constraint;
  constraint.Kind = r.Is("PRIMARY") ? ctPrimaryKey
                    : r.Is("UNIQUE") ? ctUnique
                    : r.Is("FOREIGN") ? ctForeignKey
                                      : ctCheck;
  while (r.Code != lxLeftParen) {
    if (r.Next() == lxEndOfText) {
      // If the text ends before the column list, the constraint is still recorded, without
      // columns.
      members.Constraints.push_back(std::move(constraint));
      return false;
    }
  }
  ReadConstraintColumns(r, members, constraint);
  members.Constraints.push_back(std::move(constraint));
  if (r.Code == lxEndOfText) return false;
  return SkipToNextConstraint(r);
}

// The name (unless given), the columns and the table constraints, as far as the text goes.
void ReadTableDefinition(TDefinitionReader& r, std::string& tableName, TTableMembers& members) {
  // A name given by the caller is kept and the search for TABLE is skipped, so sql may then be
  // just a column list such as (a INT).
  if (tableName.empty() && !ReadTableName(r, tableName)) return;
  while (r.Code != lxLeftParen) {
    if (r.Next() == lxEndOfText) return;
  }
  if (!ReadColumns(r, members)) return;
  while (ReadTableConstraint(r, members)) {
  }
}

}  // namespace

void TSQLiteMetaData::ParseTableSQL(const std::string& sql, std::string& tableName,
                                    TTableMembers& members) {
  // Both lists are emptied first, so results of an earlier parse do not mix in. CompleteMembers
  // runs even if the reading stopped early, which gives a partial definition its sizes and names
  // too.
  members.Columns.clear();
  members.Constraints.clear();
  TDefinitionReader reader;
  reader.Parser = NewDefinitionParser(sql);
  ReadTableDefinition(reader, tableName, members);
  CompleteMembers(tableName, members);
}

// ---------------------------------------------------------------------------------------------
// Loader

void TSQLiteLoader::CreateCommand() {
  Command = std::make_unique<TSQLiteCommand>();
  // The INSERT's parameters are made with the columns' kinds before its text is set.
  Command->SetProp(pkVerbatimSQL, true);
}

TCRTransaction* TSQLiteLoader::UsedTransaction() const {
  // A transaction set on the loader takes precedence over the connection's internal one. The
  // result is null when there is neither, and callers test for that.
  if (Transaction) return Transaction;
  return Connection ? Connection->GetInternalTransaction() : nullptr;
}

// Ends with a new transaction started, whether or not one was active before. Without a transaction
// object it does nothing.
void TSQLiteLoader::CommitAndRestart() {
  TCRTransaction* t = UsedTransaction();
  if (!t) return;
  if (t->GetInTransaction()) t->Commit();
  t->StartTransaction();
}

void TSQLiteLoader::InternalPrepare() {
  TCRSimpleLoader::InternalPrepare();
  RowsLoaded = 0;
  // The setting is copied for the load about to start, so changing AutoTransactions midway has no
  // effect until the next prepare. Without a connection the flag keeps its old value.
  if (Connection) AutoTransactionsActive = AutoTransactions;
  // Commits work already pending in the transaction, so the load starts in one of its own.
  if (AutoTransactionsActive) CommitAndRestart();
}

void TSQLiteLoader::FlushRow() {
  TCRSimpleLoader::FlushRow();
  // Counted after the base call, so a row whose flush raises is not counted. With RowsPerCommit at
  // 1000, commits follow rows 1000, 2000 and so on.
  ++RowsLoaded;
  // Without a positive row count there is no periodic commit (and no division by zero).
  if (AutoTransactionsActive && RowsPerCommit > 0 && RowsLoaded % RowsPerCommit == 0)
    CommitAndRestart();
}

void TSQLiteLoader::Unprepare() {
  TCRTransaction* t = UsedTransaction();
  // Commits the rows since the last periodic commit: after 2500 rows at 1000 per commit, the last
  // 500. With no positive interval this is where the whole load is committed.
  if (AutoTransactionsActive && t && t->GetInTransaction()) t->Commit();
  TCRSimpleLoader::Unprepare();
}

// Codes not handled here go to the base class. A new RowsPerCommit counts from the next FlushRow,
// even during a load.
bool TSQLiteLoader::SetProp(int code, const Variant& value) {
  switch (code) {
    case pkAutoTransactions: AutoTransactions = value.AsBoolean(); return true;
    case pkRowsPerCommit: RowsPerCommit = value.AsInteger(); return true;
    default: return TCRSimpleLoader::SetProp(code, value);
  }
}

bool TSQLiteLoader::GetProp(int code, Variant& value) {
  switch (code) {
    // Gives the setting as requested, which may differ from AutoTransactionsActive while a load is
    // running.
    case pkAutoTransactions: value = AutoTransactions; return true;
    case pkRowsPerCommit: value = RowsPerCommit; return true;
    default: return TCRSimpleLoader::GetProp(code, value);
  }
}

}  // namespace travo

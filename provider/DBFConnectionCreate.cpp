// TDBFDirectCommand: CREATE TABLE [IF NOT EXISTS] (columns) and CREATE TABLE ... AS SELECT on the
// folder's files.

#include <algorithm>
#include <string>
#include <vector>

#include "dbf/DBFConsts.h"
#include "dbf/DBFFieldTypes.h"
#include "platform/FileSystem.h"
#include "platform/Format.h"
#include "platform/Locale.h"
#include "provider/DBFConnection.h"
#include "sqlite/LiteMetaData.h"

namespace travo {

namespace {

// The rows of an opened query as CREATE TABLE ... AS SELECT appends them.
class TQueryRows : public TDBFRecordSource {
 public:
  explicit TQueryRows(TCRRecordSet& query) : FQuery(query), FHelper(&query) {
    for (int i = 0; i < query.FieldDescs->Count(); ++i) {
      const TFieldDesc* f = query.FieldDescs->Items(i);
      if (f->FieldKind == fkData && f->ParentField == nullptr) FFields.push_back(i + 1);
    }
    FHelper.AllocBuffer();
  }
  int GetFieldCount() override { return static_cast<int>(FFields.size()); }
  void SetToBegin() override { FQuery.SetToBegin(); }
  bool FetchNext() override { return FHelper.NextRecord(); }
  void GetFieldValue(int field, Variant& value) override {
    value = FHelper.GetFieldValue(FFields[static_cast<size_t>(field)]);
  }

 private:
  TCRRecordSet& FQuery;
  TDataHelper FHelper;
  std::vector<int> FFields;
};

// The file of a new table: its whole name and ".dbf" (a dot in the name begins no extension),
// the extension in upper case for a name in upper case, as the table engine names new files.
std::string NewTableFileName(const std::string& name) {
  const bool hasLower =
      std::any_of(name.begin(), name.end(), [](char c) { return c >= 'a' && c <= 'z'; });
  const bool hasUpper =
      std::any_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
  return name + (hasUpper && !hasLower ? ".DBF" : ".dbf");
}

// Refuses a new table's name that cannot name its files: none inside the folder, or one whose
// longest file name would pass the file system's limit. That is not the table file: maintenance
// puts its temporary and backup files beside it, named ".<name>.~<pid>-<count>.<ext>" and
// "...~old<n>", which a name may not leave without room.
void CheckNewTableName(const std::string& folder, const std::string& name) {
  CheckTableNameInsideFolder(name);
  constexpr size_t kMaintenanceRoom = 40;
  const long limit = ::pathconf(folder.c_str(), _PC_NAME_MAX);
  const size_t nameMax = limit > 0 ? static_cast<size_t>(limit) : 255;
  if (name.size() + kMaintenanceRoom > nameMax)
    throw Exception(Format(SDBFTableNameTooLong, {name, static_cast<int64_t>(nameMax)}));
}

// The width and decimals of a numeric field made for values that may have fractions, where
// nothing declares them: room for 11 digits before the point (a sign included) and 8 after.
constexpr int32_t kRealFieldLength = 20;
constexpr int32_t kRealFieldScale = 8;

// The width of a numeric field that holds every 64-bit integer, its sign included.
constexpr int32_t kIntegerFieldLength = 20;

bool IsRealType(uint16_t dbType) {
  return dbType == vqSingle || dbType == vqFloat || dbType == vqExtended;
}

// The columns of a query as a table of a given class can hold them: a text or integer column
// whose letter the format lacks takes the format's character or numeric field (every value
// fits as it is); a column of reals the format's double (dBase VII, Visual FoxPro), else a
// numeric field with decimals; other columns keep their type, and a type the format lacks is
// refused.
void FitQueryColumns(TDBFDBase& table, TTableMembers& members) {
  for (TColumnInfo& column : members.Columns) {
    if (!column.DataType.empty()) continue;
    if (IsRealType(column.DBType) && column.Scale <= 0) {
      // Visual FoxPro makes its double (B) of a real column itself.
      if (table.GetFormat() == dfVisualFoxPro) continue;
      if (table.GetFormat() == dfdBaseVII) {
        column.DataType = "DOUBLE";
      } else {
        column.DataType = "NUMERIC";
        column.Length = kRealFieldLength;
        column.Scale = kRealFieldScale;
      }
      continue;
    }
    const char letter = DBFColumnTypeLetter("", column.DBType, column.Name);
    if (letter == 'I') {
      // An integer of an expression may be any 64-bit value: no format's integer field holds
      // them all, twenty digits do.
      column.DataType = "NUMERIC";
      column.Length = kIntegerFieldLength;
      column.Scale = 0;
      continue;
    }
    if (table.IsTypeAllowed(letter)) continue;
    if (letter == 'V') {
      const bool fits = column.Length >= 1 && column.Length <= 254;
      column.DataType = fits ? "CHAR" : "MEMO";
    }
  }
}

}  // namespace

// Declared columns: FLOAT, NUMERIC and NUMBER without a width hold fractions (SQL's FLOAT and
// NUMERIC columns do), so they get decimals; a declared width keeps the declared decimals. REAL
// and DOUBLE are the format's double (dBase IV-VII, Visual FoxPro), else a numeric field with
// decimals.
void FitDeclaredColumns(TDBFDBase& table, TTableMembers& members) {
  const bool hasDouble = table.IsTypeAllowed('O') || table.GetFormat() == dfVisualFoxPro;
  for (TColumnInfo& column : members.Columns) {
    const std::string type = AsciiUpperCase(column.DataType);
    const bool real = type == "REAL" || type == "DOUBLE";
    if (real && hasDouble) {
      column.DataType = "DOUBLE";
      continue;
    }
    if (column.Length > 0 || column.Scale > 0) continue;
    if (real || type == "FLOAT" || type == "NUMERIC" || type == "NUMBER") {
      if (real) column.DataType = "NUMERIC";
      column.Length = kRealFieldLength;
      column.Scale = kRealFieldScale;
    }
  }
}

void ReadColumnListClauses(const std::string& sql, TTableMembers& members) {
  auto parser = TSQLiteMetaData::NewDefinitionParser(sql);
  std::string lexem;
  TLexemCode code = lxEndOfText;
  auto next = [&]() { return code = parser->GetNext(lexem); };
  auto isWord = [&]() { return code == lxIdentifier || code >= 100; };
  auto word = [&]() { return isWord() ? AsciiUpperCase(lexem) : std::string(); };
  while (next() != lxLeftParen)
    if (code == lxEndOfText) return;
  // One definition per round: a column (name, type, clauses) or a table constraint.
  size_t column = 0;
  bool more = true;
  while (more && next() != lxEndOfText) {
    std::string first = word();
    if (first == "CONSTRAINT") {
      next();  // the constraint's name
      next();
      first = word();
    }
    const bool tableConstraint = first == "PRIMARY" || first == "UNIQUE" || first == "CHECK" ||
                                 first == "FOREIGN";
    if (tableConstraint && (first == "CHECK" || first == "FOREIGN"))
      throw Exception(Format(SDBFTableClauseNotSupported,
                             {first == "CHECK" ? "CHECK" : "FOREIGN KEY"}));
    const std::string name =
        !tableConstraint && column < members.Columns.size() ? members.Columns[column].Name : "";
    bool typeWord = !tableConstraint;  // the next word is the column's type
    int depth = 0;
    std::string previous;  // the word before, at the definition's own level
    while (next() != lxEndOfText) {
      if (code == lxLeftParen) ++depth;
      if (code == lxRightParen && depth-- == 0) {
        more = false;
        break;
      }
      if (code == lxComma && depth == 0) break;
      if (depth > 0 || !isWord()) {
        previous.clear();
        continue;
      }
      const std::string clause = word();
      if (previous == "ON" && clause == "CONFLICT") {
        const std::string owner = !tableConstraint ? "column " + name
                                  : first == "PRIMARY" ? "the PRIMARY KEY constraint"
                                                       : "the UNIQUE constraint";
        next();
        CheckConflictClause(word(), owner);
      }
      previous = clause;
      if (tableConstraint) continue;
      if (typeWord && clause == "AUTOINCREMENT") {
        // SQLite takes the word as the column's type here; the field it names is AUTOINC.
        members.Columns[column].DataType = "AUTOINC";
        members.Columns[column].AutoIncrement = 1;
      }
      typeWord = false;
      for (const char* refused : {"COLLATE", "CHECK", "REFERENCES", "GENERATED", "AS"})
        if (clause == refused)
          throw Exception(Format(SDBFColumnClauseNotSupported,
                                 {clause == "AS" ? std::string("GENERATED") : clause, name}));
    }
    if (!tableConstraint) ++column;
  }
  RefuseUnkeptDeclarations(members);
}

void CheckConflictClause(const std::string& resolution, const std::string& owner) {
  const std::string word = AsciiUpperCase(resolution);
  if (word == "ABORT") return;
  if (word != "ROLLBACK" && word != "FAIL" && word != "IGNORE" && word != "REPLACE")
    throw Exception(SDBFInvalidStatement);
  throw Exception(Format(SDBFConflictClauseNotKept, {word, owner, word, word}));
}

void RefuseUnkeptDeclarations(const TTableMembers& members) {
  // SQLite's DEFAULT NULL is no default at all.
  for (const TColumnInfo& column : members.Columns)
    if (!column.DefaultValue.empty() && AsciiUpperCase(column.DefaultValue) != "NULL")
      throw Exception(Format(SDBFColumnClauseNotSupported, {"DEFAULT", column.Name}));
  for (const TConstraintInfo& constraint : members.Constraints) {
    const bool key = constraint.Kind == ctPrimaryKey || constraint.Kind == ctUnique;
    if (key && constraint.Columns.size() > 1)
      throw Exception(Format(SDBFSeveralColumnKey,
                             {constraint.Kind == ctPrimaryKey ? "PRIMARY KEY" : "UNIQUE"}));
  }
}

void CheckKeyKept(TDBFDBase& table, const TConstraintInfo& constraint,
                  const std::string& columnName) {
  if (constraint.Kind != ctPrimaryKey && constraint.Kind != ctUnique) return;
  // A key is kept as a unique tag of the production index, which opens with the table.
  if (table.ProductionIndexKind() != niNone && table.GetIndexFileClass() != nullptr) return;
  std::string format(DBFFormatNames[static_cast<size_t>(table.GetFormat())]);
  if (format.rfind("df", 0) == 0) format.erase(0, 2);
  throw Exception(Format(SDBFKeyNeedsIndex,
                         {format, constraint.Kind == ctPrimaryKey ? "PRIMARY KEY" : "UNIQUE",
                          columnName}));
}

void KeepDeclaredKeys(TDBFDBase& table, TTableMembers& members) {
  for (TConstraintInfo& constraint : members.Constraints) {
    if (constraint.Kind != ctPrimaryKey && constraint.Kind != ctUnique) continue;
    if (constraint.Columns.empty()) continue;
    const TColumnInfo& column =
        members.Columns[static_cast<size_t>(constraint.Columns[0].ColumnIndex)];
    CheckKeyKept(table, constraint, column.Name);
    // A unique tag is named after its field, as ALTER TABLE ... ADD COLUMN ... UNIQUE names it.
    if (constraint.Kind == ctUnique) constraint.Name = column.Name;
  }
}

void TDBFDirectCommand::TakeSourceField(const TCRFieldDesc& field, TColumnInfo& column) const {
  if (field.TableInfo == nullptr || field.ActualName.empty()) return;
  // A table of SQLite's own (TEMP, main, attached) hides the folder's of the name.
  const std::string& quoted = field.TableInfo->TableName();
  if (IsSQLiteObject("table", PlainTableName(quoted))) return;
  TDBFTable* table = Database().FindOrAddTable(quoted);
  TDBFData* data = table ? TDBFDatabase::DataOf(*table) : nullptr;
  if (data == nullptr || !data->Table) return;
  TDBFDBase& source = *data->Table;
  const int index = source.IndexOfField(field.ActualName);
  if (index < 0 || source.IsNullFlagsField(index)) return;
  const char letter = source.GetFieldType(index);
  // The letter must mean the same in the new table's format (B is a double in Visual FoxPro,
  // binary data in dBase); an autoincrement field would number the rows anew.
  const TDBFFormat format = FDBFConnection->DBFFormat;
  const TDBFFieldTrait* from = DBFFindFieldTrait(letter, source.GetFormat());
  const TDBFFieldTrait* to = DBFFindFieldTrait(letter, format);
  if (from == nullptr || to == nullptr || from->TypeCode != to->TypeCode ||
      !DBFInFormats(to->Allowed, format) || letter == '+' || to->SQLNames.empty())
    return;
  const std::string_view names = to->SQLNames;
  column.DataType = std::string(names.substr(0, names.find(' ')));
  column.Length = source.GetFieldSize(index);
  column.Scale = source.GetFieldDecimals(index);
  column.AutoIncrement = 0;
}

void TDBFDirectCommand::DescribeQueryColumns() {
  std::unique_ptr<TCRRecordSet> query = FDBFConnection->NewRecordSet();
  query->SetConnection(FDBFConnection);
  query->SetSQL(FSelectSQL);
  query->Prepare();
  struct Unprepare {
    TCRRecordSet& rs;
    ~Unprepare() {
      try {
        rs.UnPrepare();
      } catch (...) {
      }
    }
  } unprepare{*query};
  for (int i = 0; i < query->FieldDescs->Count(); ++i) {
    auto* field = static_cast<TCRFieldDesc*>(query->FieldDescs->Items(i));
    if (field->FieldKind != fkData || field->ParentField != nullptr) continue;
    TColumnInfo column;
    column.Name = field->Name;
    column.DBType = field->DBType;
    column.Length = field->DBLength;
    column.Scale = field->DBScale;
    column.AutoIncrement = field->IsAutoIncrement ? 1 : 0;
    column.NotNull = field->Required ? 1 : 0;
    TakeSourceField(*field, column);
    FMembers.Columns.push_back(std::move(column));
    if (field->IsKey) {
      TConstraintInfo key;
      key.Kind = ctPrimaryKey;
      key.Columns = {{static_cast<int32_t>(FMembers.Columns.size() - 1), 0}};
      FMembers.Constraints.push_back(std::move(key));
    }
  }
}

void TDBFDirectCommand::ExecuteCreateTable() {
  TDBFDatabase& database = Database();
  const bool unsafe = FDBFConnection->Options.ConnectMode == cmUnsafe;
  if (FindTable() != nullptr) {
    if (FStatementKind == dsCreateTableIfNotExists) return;
    throw Exception(Format(SDBFTableExists, {PlainTableName(FTableName)}));
  }
  const std::string name = PlainTableName(FTableName);
  CheckNewTableName(database.Path, name);
  const std::string fileName = NewTableFileName(name);
  const TDBFFormat format = FDBFConnection->DBFFormat;
  if (format == dfAuto) throw Exception(Format(SDBFCreateNeedsFormat, {name}));
  // The files are made aside and put in place whole, or not at all.
  TDBFNewTableFiles files(IncludeTrailingPathDelimiter(database.Path) + fileName);
  std::string made;
  try {
    std::unique_ptr<TDBFData> work = NewWorkData(format, format, fileName);
    if (FStatementKind == dsCreateTableAsSelect)
      FitQueryColumns(*work->Table, FMembers);
    else
      FitDeclaredColumns(*work->Table, FMembers);
    if (FStatementKind != dsCreateTableAsSelect) KeepDeclaredKeys(*work->Table, FMembers);
    work->Table->CreateTable(files.Folder(), fileName, FMembers);
    work->DescribeFields(Variant());
    if (FStatementKind == dsCreateTableAsSelect) {
      std::unique_ptr<TCRRecordSet> query = FDBFConnection->NewRecordSet();
      query->SetConnection(FDBFConnection);
      query->SetProp(pkFetchAll, true);
      query->SetSQL(FSelectSQL);
      query->Open();
      {
        TQueryRows rows(*query);
        work->Table->AppendRecordSet(rows);
      }
      query->Close();
    }
    if (TStream* stream = work->Table->GetStream()) stream->Flush();
    made = work->Table->GetFileName();
  } catch (Exception& e) {
    // A message names a file where it goes, not in the folder it was being made in.
    const std::string aside = IncludeTrailingPathDelimiter(files.Folder());
    const std::string there = IncludeTrailingPathDelimiter(database.Path);
    for (size_t at = e.Message.find(aside); at != std::string::npos;
         at = e.Message.find(aside, at + there.size()))
      e.Message.replace(at, aside.size(), there);
    throw;
  }
  // Another connection may have made a table of the name since it was looked for.
  if (!files.Publish(made) && FStatementKind != dsCreateTableIfNotExists)
    throw Exception(Format(SDBFTableExists, {name}));
  if (!unsafe) database.FindOrAddTable(FTableName);
}

}  // namespace travo

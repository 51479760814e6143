#include "provider/DBFConnection.h"

#include <algorithm>
#include <cerrno>


#include "dbf/DBFConsts.h"
#include "dbf/DBFIndexes.h"
#include "dbf/DBFParser.h"
#include "platform/FileSystem.h"
#include "platform/Format.h"
#include "platform/Locale.h"
#include "platform/SysUtils.h"
#include "platform/TextUtils.h"
#include "provider/DBFDataTypeMap.h"
#include "sqlite/LiteParserVirtual.h"

namespace travo {

// Parsing ------------------------------------------------------------------------------------

namespace {

bool IsIdentifierOrString(TLexemCode code) { return code == lxIdentifier || code == lxString; }

// The plain name a lexem gives: a quoted identifier or a string without its quotes (a doubled
// quote inside standing for one), anything else as it reads.
std::string PlainName(TLexemCode code, const std::string& lexem) {
  if (code == lxString && lexem.size() >= 2) {
    const char quote = lexem.front();
    std::string out;
    for (size_t i = 1; i + 1 < lexem.size(); ++i) {
      out.push_back(lexem[i]);
      if (lexem[i] == quote && lexem[i + 1] == quote) ++i;
    }
    return out;
  }
  if (code == lxIdentifier && SQLiteInfo().IsQuoted(lexem)) return SQLiteInfo().UnQuote(lexem);
  return lexem;
}

// The lexer of the statements: the DBF keywords, and names quoted as SQLite quotes them ("a",
// [a], `a`, and 'a' for a string), a doubled quote character inside standing for itself, so
// that every name SQLite can write reaches its table.
class TDBFStatementParser : public TDBFParser {
 public:
  using TDBFParser::TDBFParser;

  // The scan state, to read ahead and come back to the lexem read before.
  struct TMark {
    int64_t Pos, ScanStart, PrevScanStart;
  };
  TMark Mark() const { return {Pos, ScanStart, PrevScanStart}; }
  void Restore(const TMark& mark) {
    Pos = mark.Pos;
    ScanStart = mark.ScanStart;
    PrevScanStart = mark.PrevScanStart;
  }

 protected:
  bool IsIdentQuote(char ch) const override { return ch == '"' || ch == '[' || ch == '`'; }
  void ScanToQuote(char quote) override {
    if (quote == '[') {
      ScanToChar(']');
      return;
    }
    for (;;) {
      ScanToChar(quote);
      if (Pos > TextLength || GetChar(Pos + 1) != quote) return;
      Pos += 2;
    }
  }
};

// The statement's lexems, blanks and comments skipped, keywords upper-cased, quotes kept.
std::unique_ptr<TDBFStatementParser> NewStatementParser(const std::string& sql) {
  auto parser = TParser::Create<TDBFStatementParser>(sql);
  parser->OmitBlank = true;
  parser->OmitComment = true;
  parser->DecSeparator = '.';
  parser->KeepQuotes = true;
  parser->ResetParser();
  return parser;
}

// A number lexem as a 32-bit integer (what does not read is 0).
int32_t LexemNumber(const std::string& lexem) {
  try {
    return static_cast<int32_t>(std::clamp<int64_t>(std::stoll(lexem), INT32_MIN, INT32_MAX));
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace

void TDBFDirectCommand::ParseDBFStatement() {
  FStatementKind = dsNone;
  FSelectSQL.clear();
  FAlterKind = akNone;
  FIndexIfExistence = false;
  FMembers.Columns.clear();
  FMembers.Constraints.clear();
  // Statements on the folder need the DBF connection; any other command runs SQL only.
  if (FDBFConnection == nullptr || FDBFConnection->GetDatabase() == nullptr) return;
  try {
    ParseStatementText();
  } catch (...) {
    // A statement read in part must never run.
    FStatementKind = dsNone;
    throw;
  }
}

namespace {

// The first column of a query's rows over the connection's SQLite database.
std::vector<std::string> SQLiteTexts(TSQLite3API& api, const std::string& sql,
                                     const std::vector<std::string>& params) {
  sqlite3_stmt* stmt = nullptr;
  if (api.sqlite3_prepare_v2(api.DatabaseHandle, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    api.sqlite3_finalize(stmt);
    return {};
  }
  struct Finalize {
    TSQLite3API& api;
    sqlite3_stmt* stmt;
    ~Finalize() { api.sqlite3_finalize(stmt); }
  } finalize{api, stmt};
  for (size_t i = 0; i < params.size(); ++i)
    api.sqlite3_bind_text(stmt, static_cast<int>(i + 1), params[i].c_str(),
                          static_cast<int>(params[i].size()), SQLITE_TRANSIENT);
  std::vector<std::string> texts;
  while (api.sqlite3_step(stmt) == SQLITE_ROW) {
    const unsigned char* text = api.sqlite3_column_text(stmt, 0);
    texts.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
  }
  return texts;
}

// SQLite's own schemas, in the order it looks an unqualified name up: temp, main (the
// connection's scratch database: virtual tables and their shadow tables are made there), and
// the databases attached by statements; the folder's (attached under its path, before those)
// is left out.
std::vector<std::string> SQLiteSchemas(TSQLite3API& api, const std::string& folder) {
  std::vector<std::string> schemas{"temp", "main"};
  for (const std::string& name : SQLiteTexts(api, "SELECT name FROM pragma_database_list", {}))
    if (AsciiUpperCase(name) != "MAIN" && AsciiUpperCase(name) != "TEMP" &&
        ExcludeTrailingPathDelimiter(name) != folder)
      schemas.push_back(name);
  return schemas;
}

bool SQLiteSchemaHas(TSQLite3API& api, const std::string& schema, const char* type,
                     const std::string& name) {
  std::string quoted = "\"";
  for (const char ch : schema) quoted += ch == '"' ? std::string("\"\"") : std::string(1, ch);
  quoted += '"';
  return !SQLiteTexts(api,
                      "SELECT 1 FROM " + quoted +
                          ".sqlite_master WHERE type = ?1 AND name = ?2 COLLATE NOCASE",
                      {type, name})
              .empty();
}

}  // namespace

bool TDBFDirectCommand::IsSQLiteSchema(const std::string& schema, bool mainToo) const {
  if (SQLiteConnection() == nullptr) return false;
  if (!mainToo && AsciiUpperCase(schema) == "MAIN") return false;
  for (const std::string& name : SQLiteSchemas(SQLiteConnection()->GetAPI(), Database().Path))
    if (AsciiUpperCase(name) == AsciiUpperCase(schema)) return true;
  return false;
}

bool TDBFDirectCommand::IsSQLiteObject(const char* type, const std::string& name) const {
  if (SQLiteConnection() == nullptr) return false;
  TSQLite3API& api = SQLiteConnection()->GetAPI();
  const std::vector<std::string> schemas = SQLiteSchemas(api, Database().Path);
  for (size_t i = 0; i < 2; ++i)
    if (SQLiteSchemaHas(api, schemas[i], type, name)) return true;
  // The folder comes next: an attached database's table counts only when the folder has none of
  // the name. Other objects are never the folder's (its tags are no SQLite indexes).
  if (std::string_view(type) == "table") {
    try {
      if (Database().FindOrAddTable(SQLiteConnection()->QuoteNameIfNeeded(name)) != nullptr)
        return false;
    } catch (const Exception&) {
      // A table file of the name that cannot be opened is the folder's all the same (DROP
      // TABLE of it deletes its files).
      if (IsTableNameInsideFolder(name) &&
          !FindFileIgnoringCase(Database().Path, name + ".dbf").empty())
        return false;
      throw;
    }
  }
  for (size_t i = 2; i < schemas.size(); ++i)
    if (SQLiteSchemaHas(api, schemas[i], type, name)) return true;
  return false;
}

bool TDBFDirectCommand::IsSQLiteCollation(const std::string& name) const {
  if (SQLiteConnection() == nullptr) return false;
  for (const std::string& collation :
       SQLiteTexts(SQLiteConnection()->GetAPI(), "SELECT name FROM pragma_collation_list", {}))
    if (AsciiUpperCase(collation) == AsciiUpperCase(name)) return true;
  return false;
}

// The reader of one statement's text: its lexer, the lexem it is at, and the command whose
// fields the statement fills. One function per statement verb.
class TDBFDirectCommand::TStatementReader {
 public:
  explicit TStatementReader(TDBFDirectCommand& command)
      : Command(command), Parser(NewStatementParser(command.NativeSQL)) {}
  void Read();

 private:
  // The lexer's place and the lexem read there, to read ahead and come back.
  struct TPlace {
    TDBFStatementParser::TMark Mark;
    TLexemCode Code;
    std::string Lexem;
  };
  TLexemCode Next() { return Code = Parser->GetNext(Lexem); }
  TPlace Here() const { return {Parser->Mark(), Code, Lexem}; }
  void Return(const TPlace& place) {
    Parser->Restore(place.Mark);
    Code = place.Code;
    Lexem = place.Lexem;
  }
  std::string Quoted(const std::string& plain) const {
    return Command.SQLiteConnection()->QuoteNameIfNeeded(plain);
  }
  void ExpectEnd();
  std::string ReadQualifier();
  void ReadTableName();
  bool IsSQLiteObjectHere(const char* type);
  bool IsSQLiteIndexHere(bool create);
  bool ReadIndexIfExistence(bool create);
  void ReadCreateOrDrop(bool create);
  void ReadIndexStatement(bool create);
  bool ReadSQLiteDrop();
  void ReadTableStatement(bool create);
  void ReadTableIfExistence(bool create);
  void ReadCreateTableBody();
  void ReadPack();
  void ReadZapOrReindex(TLexemCode verb);
  void ReadAlter();

  TDBFDirectCommand& Command;
  std::unique_ptr<TDBFStatementParser> Parser;
  std::string Lexem;
  TLexemCode Code = lxEndOfText;
};

void TDBFDirectCommand::ParseStatementText() { TStatementReader(*this).Read(); }

void TDBFDirectCommand::TStatementReader::Read() {
  const TLexemCode verb = Next();
  switch (verb) {
    case lxDBFCreate: ReadCreateOrDrop(true); break;
    case lxDBFDrop: ReadCreateOrDrop(false); break;
    case lxDBFPack: ReadPack(); break;
    case lxDBFZap:
    case lxDBFReindex: ReadZapOrReindex(verb); break;
    case lxDBFAlter: ReadAlter(); break;
    default: break;
  }
}

// After the statement only its ';' may follow: a further statement or words it does not know
// must not pass unseen.
void TDBFDirectCommand::TStatementReader::ExpectEnd() {
  if (Next() == lxSemicolon) Next();
  if (Code != lxEndOfText) throw Exception(SDBFInvalidStatement);
}

// A qualified name at the current lexem: its qualifier (empty when none), the current lexem then
// being the name.
std::string TDBFDirectCommand::TStatementReader::ReadQualifier() {
  const TLexemCode nameCode = Code;
  const std::string nameLexem = Lexem;
  const std::string first = PlainName(Code, Lexem);
  if (Next() != lxPoint) {
    Parser->Back();
    Code = nameCode;
    Lexem = nameLexem;
    return {};
  }
  if (Next() == lxEndOfText) throw Exception(SDBFInvalidStatement);
  return first.empty() ? std::string(".") : first;
}

// The table name at the current lexem; a qualified name must be qualified by the connection's own
// folder, whose table it then names.
void TDBFDirectCommand::TStatementReader::ReadTableName() {
  const std::string qualifier = ReadQualifier();
  if (!qualifier.empty() && ExcludeTrailingPathDelimiter(qualifier) != Command.Database().Path)
    throw Exception(SDBFInvalidStatement);
  Command.FTableName = Quoted(PlainName(Code, Lexem));
}

// Whether the name at the current lexem is one of SQLite's own objects (of TEMP, main or an
// attached database); the reader is back at the name afterwards.
bool TDBFDirectCommand::TStatementReader::IsSQLiteObjectHere(const char* type) {
  const TPlace at = Here();
  const std::string qualifier = ReadQualifier();
  const bool sqlite = qualifier.empty() ? Command.IsSQLiteObject(type, PlainName(Code, Lexem))
                                        : Command.IsSQLiteSchema(qualifier, true);
  Return(at);
  return sqlite;
}

// An index of a TEMP or attached database, or a new one on a table of one, is SQLite's (UNIQUE
// too, which a tag of the folder cannot be).
bool TDBFDirectCommand::TStatementReader::IsSQLiteIndexHere(bool create) {
  if (!IsIdentifierOrString(Code)) return false;
  const TPlace at = Here();
  bool sqlite = IsSQLiteObjectHere("index");
  if (!sqlite && create && ReadQualifier().empty() && (Next() == lxDBFOn || Code == lxOn) &&
      IsIdentifierOrString(Next()))
    sqlite = IsSQLiteObjectHere("table");
  Return(at);
  return sqlite;
}

// IF NOT EXISTS after CREATE INDEX, IF EXISTS after DROP INDEX (an index called IF is followed by
// ON); the current lexem is then the index name.
bool TDBFDirectCommand::TStatementReader::ReadIndexIfExistence(bool create) {
  if (Code != lxDBFIf) return false;
  const auto at = Parser->Mark();
  Next();
  if (create && (Code == lxOpNot || Code == lxNot)) Next();
  else if (create && Code == lxDBFExists) throw Exception(SDBFInvalidStatement);
  if (Code != lxDBFExists) {
    if (Code == lxDBFOn || Code == lxOn) {
      Parser->Restore(at);
      Code = lxIdentifier;
      Lexem = "IF";
      return false;
    }
    throw Exception(SDBFInvalidStatement);
  }
  Next();
  return true;
}

void TDBFDirectCommand::TStatementReader::ReadCreateOrDrop(bool create) {
  Next();
  // TEMP objects and virtual tables are SQLite's.
  if (create && Code == lxIdentifier &&
      (AsciiUpperCase(Lexem) == "TEMP" || AsciiUpperCase(Lexem) == "TEMPORARY" ||
       AsciiUpperCase(Lexem) == "VIRTUAL"))
    return;
  if (create && Code == lxDBFUnique) {
    const auto at = Parser->Mark();
    if (Next() == lxDBFIndex &&
        (Next(), ReadIndexIfExistence(create), IsSQLiteIndexHere(create)))
      return;
    Parser->Restore(at);
    throw Exception(Format(SDBFUnexpectedToken, {"UNIQUE"}));
  }
  if (Code == lxDBFIndex) {
    ReadIndexStatement(create);
    return;
  }
  if (!create && ReadSQLiteDrop()) return;
  ReadTableStatement(create);
}

void TDBFDirectCommand::TStatementReader::ReadIndexStatement(bool create) {
  Next();
  const bool ifExistence = ReadIndexIfExistence(create);
  if (!IsIdentifierOrString(Code)) throw Exception(SDBFIndexNameExpected);
  if (IsSQLiteIndexHere(create)) return;
  if (!create) {
    // DROP INDEX [schema.]name without ON is SQLite's: a tag is named with its table.
    const TPlace at = Here();
    ReadQualifier();
    const bool on = Next() == lxDBFOn || Code == lxOn;
    Return(at);
    if (!on) return;
  }
  Command.FIndexIfExistence = ifExistence;
  Command.FStatementKind = create ? dsCreateIndex : dsDropIndex;
  TConstraintInfo index;
  index.Kind = ctPrimaryKey;
  index.Name = PlainName(Code, Lexem);
  Command.FMembers.Constraints.push_back(std::move(index));
  Next();  // ON
  if (!IsIdentifierOrString(Next())) throw Exception(SDBFTableNameExpected);
  ReadTableName();
  if (create) Command.ParseCreateIndex(*Parser);
  ExpectEnd();
}

// DROP VIEW and DROP TRIGGER of SQLite's own objects are SQLite's; the folder has neither. Any
// other drop leaves the lexem as it was.
bool TDBFDirectCommand::TStatementReader::ReadSQLiteDrop() {
  if (AsciiUpperCase(Lexem) != "VIEW" && AsciiUpperCase(Lexem) != "TRIGGER") return false;
  const std::string type = AsciiLowerCase(Lexem);
  const auto at = Parser->Mark();
  const std::string word = Lexem;
  Next();
  if (Code == lxDBFIf && Next() == lxDBFExists) Next();
  const bool sqlite = IsIdentifierOrString(Code) && IsSQLiteObjectHere(type.c_str());
  Parser->Restore(at);
  if (sqlite) return true;
  Lexem = word;
  return false;
}

void TDBFDirectCommand::TStatementReader::ReadTableStatement(bool create) {
  if (Code != lxDBFTable) throw Exception(Format(SDBFUnexpectedToken, {Lexem}));
  if (Next() == lxEndOfText) return;  // SQLite reports what is missing
  Command.FStatementKind = create ? dsCreateTable : dsDropTable;
  if (Code == lxDBFIf) ReadTableIfExistence(create);
  // A table of a TEMP or attached database is SQLite's; a new one is the folder's unless a
  // qualifier says otherwise.
  bool sqlite = false;
  if (create) {
    const TPlace at = Here();
    const std::string qualifier = ReadQualifier();
    Return(at);
    sqlite = !qualifier.empty() && Command.IsSQLiteSchema(qualifier, false);
  } else {
    sqlite = IsSQLiteObjectHere("table");
  }
  if (sqlite) {
    Command.FStatementKind = dsNone;
    return;
  }
  ReadTableName();
  if (!create) {
    ExpectEnd();
    return;
  }
  ReadCreateTableBody();
}

// IF NOT EXISTS after CREATE TABLE, IF EXISTS after DROP TABLE (a table called IF is followed by
// its column list).
void TDBFDirectCommand::TStatementReader::ReadTableIfExistence(bool create) {
  Next();
  if (Code == lxOpNot || Code == lxNot || Code == lxDBFExists) {
    if (create && Code != lxDBFExists && Next() == lxDBFExists) {
      Command.FStatementKind = dsCreateTableIfNotExists;
    } else if (!create && Code == lxDBFExists) {
      Command.FStatementKind = dsDropTableIfExists;
    } else {
      throw Exception(SDBFInvalidStatement);
    }
    if (Next() == lxEndOfText) throw Exception(SDBFInvalidStatement);
  } else if (Code == lxLeftParen) {
    Parser->Back();
    Code = lxIdentifier;
    Lexem = "IF";  // a table called IF
  } else {
    throw Exception(SDBFInvalidStatement);
  }
}

// What follows CREATE TABLE's name: AS and a query, or the column list.
void TDBFDirectCommand::TStatementReader::ReadCreateTableBody() {
  TDBFDirectCommand& c = Command;
  Next();
  if (Code == lxAs) {
    const int64_t afterAs = Parser->CurrPos();
    if (Next() == lxSelect) {
      c.FStatementKind = dsCreateTableAsSelect;
      // The query is one statement: what follows it is no part of this one.
      const std::string_view query =
          std::string_view(c.NativeSQL).substr(static_cast<size_t>(afterAs));
      const size_t length = LiteFirstStatementLength(query);
      if (!LiteIsBlankText(query.substr(length))) throw Exception(SDBFInvalidStatement);
      std::string_view select = query.substr(0, length);
      if (!select.empty() && select.back() == ';') select.remove_suffix(1);
      c.FSelectSQL = std::string(TrimBlanks(select));
      c.DescribeQueryColumns();
    }
  }
  if (c.FStatementKind != dsCreateTableAsSelect) {
    // The column list ends the statement.
    if (Code != lxLeftParen) throw Exception(SDBFInvalidStatement);
    for (int depth = 1; depth > 0;) {
      if (Next() == lxEndOfText) throw Exception(SDBFInvalidStatement);
      if (Code == lxLeftParen) ++depth;
      if (Code == lxRightParen) --depth;
    }
    const int64_t end = Parser->CurrPos();
    ExpectEnd();
    std::string tableName = c.FTableName;
    const std::string columns = c.NativeSQL.substr(0, static_cast<size_t>(end));
    TSQLiteMetaData::ParseTableSQL(columns, tableName, c.FMembers);
    ReadColumnListClauses(columns, c.FMembers);
  }
  if (c.FMembers.Columns.empty()) throw Exception(SDBFInvalidStatement);
}

void TDBFDirectCommand::TStatementReader::ReadPack() {
  Command.FPackMemo = false;
  Command.FPackDbf = false;
  Next();
  if (Code == lxDBFMemo || Code == lxDBFDbf) {
    (Code == lxDBFMemo ? Command.FPackMemo : Command.FPackDbf) = true;
    Next();
  }
  if (Code == lxEndOfText) return;
  ReadTableName();
  Command.FStatementKind = dsPack;
  ExpectEnd();
}

void TDBFDirectCommand::TStatementReader::ReadZapOrReindex(TLexemCode verb) {
  if (Next() == lxEndOfText) return;
  // REINDEX of a collation, of SQLite's own table or index, or of anything in one of its
  // schemas, is SQLite's; of a table of the folder (or of a name that is none of these) ours.
  if (verb == lxDBFReindex && IsIdentifierOrString(Code)) {
    const TPlace at = Here();
    const std::string qualifier = ReadQualifier();
    const std::string name = PlainName(Code, Lexem);
    Return(at);
    if (!qualifier.empty() ? Command.IsSQLiteSchema(qualifier, true)
                           : IsSQLiteObjectHere("table") || IsSQLiteObjectHere("index") ||
                                 (Command.Database().FindOrAddTable(Quoted(name)) == nullptr &&
                                  Command.IsSQLiteCollation(name)))
      return;
  }
  ReadTableName();
  Command.FStatementKind = verb == lxDBFZap ? dsZap : dsReindex;
  ExpectEnd();
}

void TDBFDirectCommand::TStatementReader::ReadAlter() {
  // ALTER TABLE of a TEMP or attached table is SQLite's.
  if (Next() == lxDBFTable && IsIdentifierOrString(Next()) && IsSQLiteObjectHere("table")) return;
  Parser->ResetParser();
  Next();
  Command.FStatementKind = dsAlterTable;
  Command.ParseAlterTable(*Parser);
}

void TDBFDirectCommand::ParseCreateIndex(TParser& parser) {
  std::string lexem;
  TLexemCode code = parser.GetNext(lexem);
  if (code != lxLeftParen) throw Exception(SDBFInvalidIndexExpression);
  std::vector<std::string> expressions;
  std::string text;
  // A field name alone, quoted or not, names its field: its plain name is the expression.
  int lexems = 0;
  std::string plain;
  int depth = 1;
  for (;;) {
    code = parser.GetNext(lexem);
    if (code == lxEndOfText) {
      if (!text.empty()) expressions.push_back(text);
      break;
    }
    if (code == lxComma && depth == 1) {
      expressions.push_back(text);
      text.clear();
      continue;
    }
    if (code == lxLeftParen) ++depth;
    if (code == lxRightParen) {
      --depth;
      if (depth == 0 && !text.empty()) {
        expressions.push_back(text);
        break;
      }
      if (depth == 0) depth = 1;  // an empty text keeps the parenthesis and goes on
    }
    if (++lexems == 1 && IsIdentifierOrString(code)) plain = PlainName(code, lexem);
    text += lexem;
  }
  // One tag is over one field: a list of expressions would silently index one of them.
  if (expressions.size() != 1) throw Exception(SDBFInvalidIndexExpression);
  TDBFTable* table = FindTable();
  if (table == nullptr) throw Exception(Format(SDBFTableNotRegistered, {FTableName}));
  TDBFData* data = TDBFDatabase::DataOf(*table);
  TColumnInfo column;
  column.Name = lexems == 1 && !plain.empty() ? plain : expressions[0];
  FMembers.Columns.push_back(column);
  const int field = data ? data->Table->IndexOfField(column.Name) : -1;
  FMembers.Constraints.back().Columns = {{field, 0}};
}

void TDBFDirectCommand::ParseAlterTable(TParser& parser) {
  std::string lexem;
  TLexemCode code = lxEndOfText;
  auto next = [&]() { return code = parser.GetNext(lexem); };
  // At a lexem the statement does not take: only its ';' may end it.
  auto finish = [&]() {
    if (code == lxSemicolon) next();
    if (code != lxEndOfText) throw Exception(SDBFInvalidStatement);
  };
  // The position a column appended at the end takes in the registered table.
  auto newColumnIndex = [&]() -> int32_t {
    TDBFTable* table = FindTable();
    if (table == nullptr) throw Exception(Format(SDBFTableNotRegistered, {FTableName}));
    TDBFData* data = TDBFDatabase::DataOf(*table);
    if (data == nullptr) return 0;
    const int32_t count = data->Table->GetFieldCount();
    return data->Table->GetNullFlagsFieldIndex() >= 0 ? count - 1 : count;
  };
  int state = 0;
  bool handled = true;
  while (true) {
    if (handled && next() == lxEndOfText) return;
    handled = true;
    TColumnInfo* column = FMembers.Columns.empty() ? nullptr : &FMembers.Columns.back();
    switch (state) {
      case 0:
        if (code == lxDBFTable) break;
        if (!IsIdentifierOrString(code)) return finish();
        FTableName = SQLiteConnection()->QuoteNameIfNeeded(PlainName(code, lexem));
        state = 1;
        break;
      case 1:
        if (code == lxDBFAdd) FAlterKind = akAddColumn;
        else if (code == lxDBFDrop) FAlterKind = akDropColumn;
        else if (code == lxDBFAlter) FAlterKind = akAlterColumn;
        else if (code == lxSemicolon) return finish();
        else {
          // An action this statement does not know (RENAME, say) must not pass for done.
          throw Exception(SDBFInvalidStatement);
        }
        state = 2;
        break;
      case 2: {
        if (code == lxDBFColumn) break;
        if (!IsIdentifierOrString(code)) return finish();
        TColumnInfo added;
        added.Name = PlainName(code, lexem);
        FMembers.Columns.push_back(std::move(added));
        if (FAlterKind == akDropColumn) {
          next();
          return finish();
        }
        state = 3;
        break;
      }
      case 3:
        column->DataType = lexem;
        state = 4;
        break;
      case 4:
        if (code == lxLeftParen) {
          state = 5;
        } else {
          state = 7;
          handled = false;
        }
        break;
      case 5:
        if (code != lxNumber) return finish();
        column->Length = LexemNumber(lexem);
        state = 6;
        break;
      case 6:
        if (code == lxNumber) {
          column->Scale = LexemNumber(lexem);
          if (next() != lxRightParen) return finish();
          state = 7;
        } else if (code == lxRightParen) {
          state = 7;
        }
        break;
      case 7:
        if (code == lxOpNot || code == lxNot) {
          next();
          if (code != lxDBFNull) throw Exception(Format(SDBFNullExpected, {lexem}));
          column->NotNull = 1;
        } else if (code == lxDBFNull) {
          column->DefaultValue = "NULL";
        } else if (code == lxDBFPrimary || code == lxDBFUnique) {
          const bool primary = code == lxDBFPrimary;
          if (primary) {
            next();  // KEY
            const std::string type = AsciiUpperCase(column->DataType);
            if (type == "INT" || type == "INTEGER") column->DataType = "AUTOINC";
          }
          TConstraintInfo constraint;
          constraint.Kind = primary ? ctPrimaryKey : ctUnique;
          constraint.Columns = {{newColumnIndex(), 0}};
          FMembers.Constraints.push_back(std::move(constraint));
        } else if (code == lxDBFDefault) {
          // A literal, a signed number or an expression in parentheses, kept as its text.
          const int64_t from = parser.CurrPos();
          next();
          if (code == lxLeftParen) {
            for (int depth = 1; depth > 0;) {
              if (next() == lxEndOfText) throw Exception(SDBFInvalidStatement);
              if (code == lxLeftParen) ++depth;
              if (code == lxRightParen) --depth;
            }
          } else if (lexem == "-" || lexem == "+") {
            next();
          }
          if (code == lxEndOfText) throw Exception(SDBFInvalidStatement);
          const std::string_view text = parser.GetText();
          column->DefaultValue = std::string(TrimBlanks(text.substr(
              static_cast<size_t>(from), static_cast<size_t>(parser.CurrPos() - from))));
        } else if (code == lxDBFNextValue || code == lxDBFStep) {
          next();
        } else if (AsciiUpperCase(lexem) == "ON") {
          next();
          if (AsciiUpperCase(lexem) != "CONFLICT" || next() == lxEndOfText)
            throw Exception(SDBFInvalidStatement);
          CheckConflictClause(lexem, "column " + column->Name);
        } else {
          // Clauses SQLite keeps with a column and a DBF field cannot hold.
          const std::string word = AsciiUpperCase(lexem);
          for (const char* clause : {"COLLATE", "CHECK", "REFERENCES", "GENERATED", "AS"})
            if (word == clause)
              throw Exception(Format(SDBFColumnClauseNotSupported,
                                     {word == "AS" ? std::string("GENERATED") : word,
                                      column->Name}));
          return finish();
        }
        break;
      default:
        return finish();
    }
  }
}

}  // namespace travo

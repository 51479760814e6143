#include "sqlite/LiteCommand.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>

#include "foundation/CRFunctions.h"
#include "foundation/CRTimeStamp.h"
#include "foundation/MemBlob.h"
#include "platform/Format.h"
#include "platform/Locale.h"
#include "platform/SysUtils.h"
#include "platform/Unicode.h"
#include "sqlite/LiteCallVirtual.h"
#include "sqlite/LiteClassesInternal.h"
#include "sqlite/LiteCollationVirtual.h"
#include "sqlite/LiteDataTypeMap.h"
#include "sqlite/LiteErrorVirtual.h"
#include "sqlite/LiteFunctionVirtual.h"
#include "sqlite/LiteMetaData.h"
#include "sqlite/LitePageCodec.h"
#include "sqlite/LiteParserVirtual.h"
#include "sqlite/LiteRecordSet.h"
#include "sqlite/LiteTextConvert.h"

namespace travo {

namespace {

// The markers of a statement that SQLite numbers by position ('?', not '?N').
int NamelessCount(TSQLite3API& api, sqlite3_stmt* stmt) {
  int count = 0;
  const int n = api.sqlite3_bind_parameter_count(stmt);
  for (int k = 1; k <= n; ++k) {
    const char* name = api.sqlite3_bind_parameter_name(stmt, k);
    if (name == nullptr) ++count;
  }
  return count;
}

// The pragmas that return rows (whole names, so that "t" or "list" alone never match).
bool IsRowReturningPragma(std::string_view word) {
  static constexpr std::string_view names[] = {"table_info", "index_list", "index_info",
                                               "foreign_key_list", "database_list"};
  for (std::string_view n : names)
    if (word == n) return true;
  return false;
}

std::unique_ptr<TCRTableInfo> NewSQLiteTableInfo(TCRTablesInfo* owner) {
  return std::make_unique<TSQLiteTableInfo>(owner);
}

std::unique_ptr<TSQLParser> NewLiteParser(std::string text) {
  return TParser::Create<TLiteParser>(std::move(text));
}

// The first keyword of a statement says whether sqlite3_changes counts it: only INSERT, UPDATE,
// DELETE and REPLACE change rows (a CREATE or PRAGMA leaves the previous count behind). A WITH
// clause is skipped to the statement it prefixes.
bool ChangesRows(std::string_view statement) {
  auto parser = TParser::Create<TLiteParser>(std::string(statement));
  parser->OmitBlank = true;
  parser->OmitComment = true;
  std::string lexem;
  TLexemCode code = parser->GetNext(lexem);
  auto isChange = [&](TLexemCode c) {
    return c == lxInsert || c == lxUpdate || c == lxDelete ||
           (c == lxIdentifier && SameText(lexem, "REPLACE"));
  };
  if (isChange(code)) return true;
  if (code != lxWith) return false;
  int depth = 0;
  for (;;) {
    code = parser->GetNext(lexem);
    if (code == lxEndOfText) return false;
    if (code == lxLeftParen) ++depth;
    else if (code == lxRightParen) --depth;
    else if (depth == 0 && (isChange(code) || code == lxSelect)) return code != lxSelect;
  }
}

}  // namespace

const TSQLiteCommandClass& TSQLiteCommandClass::Instance() {
  static TSQLiteCommandClass instance;
  return instance;
}

std::unique_ptr<TCRCommand> TSQLiteCommandClass::NewCommand() const {
  return std::make_unique<TSQLiteCommand>();
}

std::unique_ptr<TSQLInfo> TSQLiteCommandClass::NewSQLInfo() const {
  return std::make_unique<TSQLiteInfo>(GetParserClass());
}

TSQLParserClass TSQLiteCommandClass::GetParserClass() const { return NewLiteParser; }

std::unique_ptr<TCRMapRules> TSQLiteCommandClass::NewMapRules() const {
  return std::make_unique<TLiteMapRules>();
}

TTableInfoClass TSQLiteCommandClass::GetTableInfoClass() const { return NewSQLiteTableInfo; }

// ---------------------------------------------------------------------------------------------
// Command

TSQLiteCommand::TSQLiteCommand() { InitDateTimeFormats(); }

TSQLiteCommand::~TSQLiteCommand() {
  // Statements belong to the database; a command never outlives its handle's finalization.
  CloseStatement();
}

void TSQLiteCommand::SetConnection(TCRConnection* connection) {
  if (connection == Connection) return;
  TCRCommand::SetConnection(connection);
  FConnection = dynamic_cast<TSQLiteConnection*>(connection);
}

void TSQLiteCommand::SetSQL(const std::string& sql) {
  TCRCommand::SetSQL(sql);
  FTail = nullptr;
  FRemainingBytes = 0;
}

std::string TSQLiteCommand::ParseSQL(const std::string& sql, TParamDescs* params,
                                     const std::string& /*renamePrefix*/) {
  FRowReturningPragma = false;
  StatementType = stUnknown;
  ParamsInfo.Clear();
  if (params == nullptr) throw Exception(SParamsCannotBeNil);
  if (ScanParams) params->Clear();
  auto parser = TParser::Create<TLiteParser>(sql);
  parser->OmitBlank = true;
  parser->OmitComment = true;
  parser->KeepQuotes = true;
  parser->DecSeparator = '.';
  std::string out;
  out.reserve(sql.size());
  size_t copyPos = 0;
  int counter = 1;
  bool first = true;
  bool pragma = false;
  TLexemCode prev = lxEndOfText;
  std::string lexem;
  const TSQLiteInfo& info = SQLiteInfo();
  for (;;) {
    TLexemCode code = parser->GetNext(lexem);
    if (code == lxEndOfText) break;
    if (first) {
      first = false;
      switch (code) {
        case lxDelete: StatementType = stDelete; break;
        case lxInsert: StatementType = stInsert; break;
        case lxSelect:
        case lxWith: StatementType = stSelect; break;
        case lxUpdate: StatementType = stUpdate; break;
        default: break;
      }
    }
    if (code == lxLitePragma) {
      pragma = true;
    } else if (pragma && !FRowReturningPragma &&
               IsRowReturningPragma(AsciiLowerCase(lexem))) {
      StatementType = stOtherQuery;
      FRowReturningPragma = true;
    }
    if (code != lxColon && code != lxQuestion) {
      prev = code;
      continue;
    }
    const size_t markerPos = static_cast<size_t>(parser->CurrPos() - 1);
    std::string name;
    std::string sqlName;  // what replaces a quoted name in the text
    int number = 0;       // N of a ?N marker
    if (code == lxQuestion && prev != lxBackSlash) {
      // A number SQLite does not take (0, past its highest) is left to SQLite to refuse.
      int highestNumber = 32766;
      if (FConnection != nullptr && FConnection->GetAPI().DatabaseHandle != nullptr &&
          FConnection->GetAPI().sqlite3_limit != nullptr) {
        TSQLite3API& api = FConnection->GetAPI();
        highestNumber = api.sqlite3_limit(api.DatabaseHandle, SQLITE_LIMIT_VARIABLE_NUMBER, -1);
      }
      std::string digits;
      if (parser->GetNext(digits) == lxNumber && digits.size() <= 9 &&
          parser->CurrPos() - static_cast<int64_t>(digits.size()) ==
              static_cast<int64_t>(markerPos + 1) &&
          digits.find_first_not_of("0123456789") == std::string::npos &&
          std::stoi(digits) > 0 && std::stoi(digits) <= highestNumber) {
        number = std::stoi(digits);
        name = std::to_string(number);
      } else {
        parser->Back();
        name = "p" + std::to_string(counter++);
      }
    } else {
      std::string nameLexem;
      const TLexemCode nameCode = parser->GetNext(nameLexem);
      if (nameCode != lxIdentifier && nameCode != lxNumber && nameCode < 100) {
        parser->Back();
        prev = code;
        continue;
      }
      if (info.IsQuoted(nameLexem)) {
        name = info.UnQuote(nameLexem);
        for (char& ch : name)
          if (ch == ' ') ch = '_';
        sqlName = name;
      } else {
        name = nameLexem;
      }
    }
    const size_t endPos = static_cast<size_t>(parser->CurrPos());
    TParamDesc* param = nullptr;
    if (ScanParams && number > 0) {
      // SQLite binds ?N as the N-th value and gives every other new marker the number after the
      // highest so far: the parameters stand in that order, one for each number up to the
      // highest (a number no marker uses still takes a value).
      for (int k = params->Count() + 1; k <= number; ++k) AddParam()->SetName(std::to_string(k));
      param = params->FindParam(name);
      if (param == nullptr) param = params->GetItem(number - 1);
    } else if (ScanParams) {
      param = params->FindParam(name);
      if (param == nullptr) param = AddParam();
      param->SetName(name);
    } else {
      param = params->FindParam(name);
      if (param == nullptr && number > 0 && number <= params->Count())
        param = params->GetItem(number - 1);
    }
    if (sqlName.empty()) {
      out.append(sql, copyPos, endPos - copyPos);
    } else {
      out.append(sql, copyPos, markerPos + 1 - copyPos);
      out += sqlName;
    }
    AddParamInfo(name, static_cast<int32_t>(markerPos + 1), static_cast<int32_t>(out.size()),
                 param);
    copyPos = endPos;
    prev = code;
  }
  if (copyPos < sql.size()) out.append(sql, copyPos, std::string::npos);
  return out;
}

void TSQLiteCommand::DetectSQLTypeOf(const std::string& sql) {
  StatementType = stUnknown;
  auto parser = TParser::Create<TLiteParser>(sql);
  parser->OmitBlank = true;
  parser->OmitComment = true;
  std::string lexem;
  int depth = 0;
  for (;;) {
    const TLexemCode code = parser->GetNext(lexem);
    if (code == lxEndOfText) return;
    if (code == lxLeftParen) ++depth;
    if (code == lxRightParen) --depth;
    if (depth != 0) continue;
    switch (code) {
      case lxDelete: StatementType = stDelete; return;
      case lxInsert: StatementType = stInsert; return;
      case lxSelect:
      case lxWith: StatementType = stSelect; return;
      case lxUpdate: StatementType = stUpdate; return;
      case lxLiteCreate: StatementType = stCreate; return;
      case lxLiteDrop: StatementType = stDrop; return;
      case lxLiteAlter: return;
      case lxLitePragma:
        for (;;) {
          if (parser->GetNext(lexem) == lxEndOfText) return;
          if (IsRowReturningPragma(AsciiLowerCase(lexem))) {
            StatementType = stOtherQuery;
            return;
          }
        }
      default: break;
    }
  }
}

template <class F>
int TSQLiteCommand::RetryBusy(F&& call) {
  // Tick counts are compared by their difference, which stays right across a wrap. Without a
  // busy timeout there is nothing to measure (the clock is not read for every row fetched).
  const uint64_t start = FConnection->BusyTimeout > 0 ? GetTickCount64() : 0;
  for (;;) {
    const int rc = call();
    const int timeout = FConnection->BusyTimeout;
    if (timeout <= 0 || !IsBusyOrLocked(rc)) return rc;
    if (GetTickInterval64(start, GetTickCount64()) > static_cast<uint64_t>(timeout) * 1000u)
      return rc;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void TSQLiteCommand::Check(int resultCode) { FConnection->Check(resultCode); }

void TSQLiteCommand::Prepare() {
  if (FStmt != nullptr) return;
  if (FConnection == nullptr) throw Exception(SConnectionNotDefined);
  if (Trimmed(NativeSQL).empty()) throw Exception(SEmptySQLStatement);
  if (FRemainingBytes == 0) {
    FRemaining = NativeSQL;
    FRemainingBytes = static_cast<int64_t>(FRemaining.size());
    FStatementStart = FRemaining.data();
    FNamelessBefore = 0;
  }
  InternalPrepare();
  FCursorState = cuPrepared;
}

void TSQLiteCommand::InternalPrepare() {
  TSQLite3API& api = FConnection->GetAPI();
  const char* tail = nullptr;
  const int length = static_cast<int>(std::min<int64_t>(FRemainingBytes, INT32_MAX));
  const int rc = RetryBusy([&] {
    TCodecCommandScope codecScope;
    return api.sqlite3_prepare_v2(api.DatabaseHandle, FStatementStart, length, &FStmt, &tail);
  });
  if (rc != SQLITE_OK) {
    FStmt = nullptr;
    // A command class may repair the cause in Check and prepare the same text again (which
    // then also moves past it); when Check raises, the next Prepare starts from the beginning.
    try {
      Check(rc);
    } catch (...) {
      FRemainingBytes = 0;
      throw;
    }
    return;
  }
  if (tail == nullptr) tail = FStatementStart + length;
  FRemainingBytes = std::max<int64_t>(0, FRemainingBytes - (tail - FStatementStart));
  while (FRemainingBytes > 0 && IsBlankByte(*tail)) {
    ++tail;
    --FRemainingBytes;
  }
  FTail = tail;
}

void TSQLiteCommand::CloseStatement() {
  if (FStmt == nullptr) return;
  if (FConnection) FConnection->GetAPI().sqlite3_finalize(FStmt);  // its result repeats an error
  FStmt = nullptr;
}

void TSQLiteCommand::Unprepare() {
  // A text of only comments prepares no statement but still counts as prepared.
  if (FStmt == nullptr && FCursorState == cuInactive) return;
  CloseStatement();
  FCursorState = cuInactive;
  CommandResultKind = rkUnknown;
  FConvBuffer.clear();
  FConvBuffer.shrink_to_fit();
  TCRCommand::Unprepare();
}

void TSQLiteCommand::Execute() {
  if (FCursorState > cuPrepared) return;
  try {
    InternalExecute();
  } catch (...) {
    if (!ExecutingForRecordSet && OnAfterExecute) OnAfterExecute(false);
    throw;
  }
  if (!ExecutingForRecordSet && OnAfterExecute) OnAfterExecute(true);
}

void TSQLiteCommand::StepStatement() {
  TSQLite3API& api = FConnection->GetAPI();
  const int rc = RetryBusy([&] { return api.sqlite3_step(FStmt); });
  FLastStepResult = rc;
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
    // A statement that failed is reset so that its locks go; the failure is reported as stepped.
    // Reset, it no longer stands on a row: its next execution runs it from its start rather than
    // read the reset statement's empty columns as a row.
    std::string message;
    const int code = FConnection->GetErrorInfo(rc, message);
    api.sqlite3_reset(FStmt);
    if (FCursorState > cuPrepared) FCursorState = cuPrepared;
    FConnection->ProcessError(code, message);
  }
}

void TSQLiteCommand::InternalExecute() {
  TSQLite3API& api = FConnection->GetAPI();
  RowsAffected = 0;
  BatchProcessedRows = 0;
  const int iters = std::max(BatchIters, 1);
  FBindStmt = nullptr;
  FBindFormats.reset();
  // The rows of a batch bind text in place (see BindTerminatedText); afterwards the statement
  // gets copies, as it keeps its last bindings.
  struct TKeepsTextReset {
    TSQLiteCommand& Command;
    ~TKeepsTextReset() { Command.CopyHeldTexts(); }
  } keepsTextReset{*this};
  // Whether a statement changes rows depends on its text alone: parsed once for a batch's rows.
  std::string changesText;
  bool changesKnown = false, changes = false;
  auto changesRows = [&](std::string_view statement) {
    if (!changesKnown || statement != changesText) {
      changes = ChangesRows(statement);
      changesText.assign(statement);
      changesKnown = true;
    }
    return changes;
  };
  for (int i = 0; i < iters; ++i) {
    const int row = BatchOffset + i;
    const bool preparedHere = FStmt == nullptr && FCursorState == cuInactive;
    bool several = false;
    if (preparedHere) {
      Prepare();
      FBindStmt = nullptr;  // a statement prepared anew may take a finalized one's address
      FBindFormats.reset();
    }
    try {
      if (FStmt == nullptr) {
        // Only blanks and comments: nothing to run.
        CommandResultKind = rkNoResultSet;
        FLastStepResult = SQLITE_DONE;
      } else {
        const char* statementStart = FStatementStart;
        for (;;) {
          const std::string_view text(statementStart,
                                      static_cast<size_t>(FTail - statementStart));
          bool attach = false;
          std::string attachKey;
          uint8_t attachAlgorithm = leDefault;
          if (api.Direct && RunCodecStatement(text, row, attach, attachKey, attachAlgorithm)) {
            CommandResultKind = rkNoResultSet;
            FLastStepResult = SQLITE_DONE;
          } else {
            api.sqlite3_reset(FStmt);
            // In place only for a statement that returns no rows: each row runs to its end
            // while the parameters' values stay put.
            FBindKeepsText = iters > 1 && api.sqlite3_column_count(FStmt) == 0;
            BindParams(row, true);
            if (attach) {
              {
                TCodecAttachScope scope(attachKey, attachAlgorithm);
                StepStatement();
              }
              if (!attachKey.empty()) KeepTempDataInMemory();
            } else {
              StepStatement();
            }
            DetectResultKind();
          }
          if (CommandResultKind != rkResultSet &&
              changesRows(std::string_view(statementStart,
                                           static_cast<size_t>(FTail - statementStart))))
            RowsAffected += api.sqlite3_changes(api.DatabaseHandle);
          if (FRemainingBytes <= 0) break;
          // The next statement of the text.
          sqlite3_stmt* kept = FStmt;
          FStmt = nullptr;
          FStatementStart = FTail;
          statementStart = FStatementStart;
          FBindStmt = nullptr;
          try {
            InternalPrepare();
          } catch (...) {
            api.sqlite3_finalize(kept);
            throw;
          }
          if (FStmt == nullptr) {
            FStmt = kept;
            break;
          }
          FNamelessBefore += NamelessCount(api, kept);
          api.sqlite3_finalize(kept);
          several = true;
        }
      }
      if (iters > 1 || BatchOffset > 0) ++BatchProcessedRows;
      FConnection->LastInsertId =
          CommandResultKind == rkResultSet ? 0
                                           : api.sqlite3_last_insert_rowid(api.DatabaseHandle);
    } catch (...) {
      if (preparedHere || several) {
        FRemainingBytes = 0;
        Unprepare();
      }
      throw;
    }
    // A text of several statements starts over for the next row; a record set keeps the last
    // statement of its last row to fetch from.
    if (preparedHere || (several && (!ExecutingForRecordSet || i + 1 < iters))) {
      FRemainingBytes = 0;
      Unprepare();
    }
  }
}

namespace {

// A schema name in double quotes, quotes doubled.
std::string QuoteIdentifier(const std::string& name) {
  std::string quoted = "\"";
  for (char ch : name) {
    quoted += ch;
    if (ch == '"') quoted += '"';
  }
  return quoted + '"';
}

// The first column of the first row of a query as text; empty when it gives none or fails.
std::string QueryText(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  std::string text;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_text(stmt, 0))
    text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
  sqlite3_finalize(stmt);
  return text;
}

}  // namespace

bool TSQLiteCommand::RunCodecStatement(std::string_view text, int row, bool& attach,
                                       std::string& attachKey, uint8_t& attachAlgorithm) {
  const TCodecStatement statement = CodecParseStatement(text);
  if (statement.Kind == TCodecStatement::ckNone) return false;
  sqlite3* db = FConnection->GetAPI().DatabaseHandle;
  if (statement.Kind == TCodecStatement::ckAttach) {
    attach = true;
    attachAlgorithm = CodecAlgorithmOf(db, "main");
    if (attachAlgorithm == leDefault) attachAlgorithm = FConnection->CodecMainAlgorithm;
    if (statement.HasKey) {
      attachKey = statement.KeyIsLiteral ? CodecKeyText(statement.KeyExpression.data(),
                                                        static_cast<int>(
                                                            statement.KeyExpression.size()))
                                         : EvaluateKeyExpression(statement.KeyExpression, row);
      // A key that would be dropped silently would leave the new database in plain text.
      if (!attachKey.empty() && attachAlgorithm == leDefault)
        throw Exception(SCodecAttachNoAlgorithm);
    }
    return false;
  }
  // Reading a key back is not supported: SQLite's own no-op statement runs.
  if (!statement.HasValue) return false;
  const char* schema = statement.Schema.c_str();
  const std::string& name = statement.Name;
  if (name == "journal_mode") {
    // Without a schema the pragma switches every database of the connection.
    if (AsciiLowerCase(statement.Value) == "wal") {
      const bool all = !statement.SchemaNamed;
      for (int i = 0; const char* dbName = all ? sqlite3_db_name(db, i) : schema; ++i) {
        if (CodecIsKeyed(db, dbName)) FConnection->ProcessError(SQLITE_ERROR, SCodecWalRefused);
        if (!all) break;
      }
    }
    return false;
  }
  if (name == "page_size") {
    // Pages are enciphered in units of the page size, so a keyed database keeps the size its
    // pages were written with (a new, empty one may still choose).
    if (CodecIsKeyed(db, schema)) {
      const std::string quoted = QuoteIdentifier(statement.Schema);
      const std::string current = QueryText(db, "PRAGMA " + quoted + ".page_size");
      const std::string pages = QueryText(db, "PRAGMA " + quoted + ".page_count");
      if (pages != "0" && current != statement.Value)
        FConnection->ProcessError(SQLITE_ERROR, SCodecPageSizeFixed);
    }
    return false;
  }
  if (name == "encryption") {
    const uint8_t algorithm = CodecAlgorithmByName(statement.Value);
    if (!CodecSetAlgorithm(db, schema, algorithm) && AsciiLowerCase(statement.Schema) == "main")
      FConnection->CodecMainAlgorithm = algorithm;
    return true;
  }
  std::string key = CodecKeyText(statement.Value.data(), static_cast<int>(statement.Value.size()));
  if ((name == "hexkey" || name == "hexrekey") && !CodecHexKeyText(statement.Value, key))
    throw Exception(SCodecInvalidHexKey);
  std::string error;
  const int rc = name == "rekey" || name == "hexrekey"
                     ? CodecRewriteDatabase(db, schema, key, error)
                     : CodecSetKeyForDb(db, schema, key, error);
  if (rc != SQLITE_OK)
    FConnection->ProcessError(rc, error.empty() ? TCustomSQLite3API::GetErrorText(rc) : error);
  return true;
}

void TSQLiteCommand::KeepTempDataInMemory() {
  // Statement journals and temporary tables hold page images and rows in plain text; with a
  // keyed database attached they stay in memory. Only while the temporary database is not open:
  // switching would drop its tables.
  TSQLite3API& api = FConnection->GetAPI();
  sqlite3* db = api.DatabaseHandle;
  sqlite3_file* temp = nullptr;
  if (QueryText(db, "PRAGMA temp_store") == "2" ||
      sqlite3_file_control(db, "temp", SQLITE_FCNTL_FILE_POINTER, &temp) == SQLITE_OK)
    return;
  sqlite3_stmt* stmt = nullptr;
  Check(api.sqlite3_prepare_v2(db, "PRAGMA temp_store = MEMORY", -1, &stmt, nullptr));
  const int rc = api.sqlite3_step(stmt);
  api.sqlite3_finalize(stmt);
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) Check(rc);
}

std::string TSQLiteCommand::EvaluateKeyExpression(const std::string& expression, int row) {
  TSQLite3API& api = FConnection->GetAPI();
  sqlite3_stmt* stmt = nullptr;
  const std::string sql = "SELECT " + expression;
  Check(api.sqlite3_prepare_v2(api.DatabaseHandle, sql.c_str(), -1, &stmt, nullptr));
  // The expression's markers take the statement's values: it is the ATTACH's last clause, so its
  // '?' markers are the statement's last ones.
  sqlite3_stmt* attach = FStmt;
  const int namelessBefore = FNamelessBefore;
  FStmt = stmt;
  FNamelessBefore += NamelessCount(api, attach) - NamelessCount(api, stmt);
  // The expression's statement is finalized at once: it gets copies of its text.
  const bool keepsText = FBindKeepsText;
  FBindKeepsText = false;
  try {
    BindParams(row);
  } catch (...) {
    FStmt = attach;
    FNamelessBefore = namelessBefore;
    FBindKeepsText = keepsText;
    api.sqlite3_finalize(stmt);
    throw;
  }
  FStmt = attach;
  FBindKeepsText = keepsText;
  FNamelessBefore = namelessBefore;
  std::string key;
  const int rc = api.sqlite3_step(stmt);
  if (rc == SQLITE_ROW) {
    const void* data = api.sqlite3_column_blob(stmt, 0);
    key = CodecKeyText(data, api.sqlite3_column_bytes(stmt, 0));
  }
  api.sqlite3_finalize(stmt);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) Check(rc);
  return key;
}

void TSQLiteCommand::InternalExecuteBatch(int iters, int offset) {
  BatchIters = iters;
  BatchOffset = offset;
  const bool prepared = FStmt == nullptr && FCursorState == cuInactive;
  if (prepared) Prepare();
  try {
    Execute();
  } catch (...) {
    if (prepared) Unprepare();
    throw;
  }
  if (prepared) Unprepare();
  // A later Execute runs one row again.
  BatchIters = 1;
  BatchOffset = 0;
}

void TSQLiteCommand::BreakExecution() {
  if (FCursorState != cuInactive && FConnection) FConnection->BreakExecution();
}

void TSQLiteCommand::CreateProcCall(const std::string& /*name*/) {
  throw Exception(SStoredProcNotSupported);
}

bool TSQLiteCommand::GetProp(int code, Variant& value) {
  switch (code) {
    case pkRowsAffected: value = RowsAffected; return true;
    case pkLastInsertId:
      value = FConnection ? FConnection->LastInsertId : int64_t{0};
      return true;
    default: return TCRCommand::GetProp(code, value);
  }
}

void TSQLiteCommand::InitDateTimeFormats() {
  DateSeparator = '-';
  DateFormatText = "yyyy-mm-dd";
  TimeSeparator = ':';
  TimeFormatText = "hh:nn:ss";
}

void TSQLiteCommand::SetDateTimeFormats() {
  InitDateTimeFormats();
  if (!FConnection) return;
  auto separatorOf = [](const std::string& format, char fallback) {
    for (char ch : format)
      if (ch == '-' || ch == '.' || ch == '/' || ch == ':' || ch == '\\') return ch;
    return fallback;
  };
  if (!FConnection->DateFormat.empty()) {
    DateFormatText = FConnection->DateFormat;
    DateSeparator = separatorOf(DateFormatText, DateSeparator);
  }
  if (!FConnection->TimeFormat.empty()) {
    TimeFormatText = FConnection->TimeFormat;
    TimeSeparator = separatorOf(TimeFormatText, TimeSeparator);
  }
}

void TSQLiteCommand::DetectResultKind() {
  const int columns =
      FStmt ? FConnection->GetAPI().sqlite3_column_count(FStmt) : 0;
  CommandResultKind = columns > 0 || FRowReturningPragma ? rkResultSet : rkNoResultSet;
}

void TSQLiteCommand::BindText(int index, const char* text, size_t length) {
  TSQLite3API& api = FConnection->GetAPI();
  const int rc = api.sqlite3_bind_text(FStmt, index, text ? text : "", static_cast<int>(length),
                                       SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) Check(rc);
}

void TSQLiteCommand::BindTerminatedText(int index, const char* text, size_t length, bool held) {
  // A length of -1 tells SQLite the text ends in a zero byte: reading it back (as the virtual
  // table does) then needs no terminated copy. Text with a zero byte inside keeps its length.
  const bool terminated = std::memchr(text, 0, length) == nullptr;
  const int size = terminated ? -1 : static_cast<int>(length);
  // Text held by the parameter lives until the parameter is bound again.
  const bool inPlace = held && FBindKeepsText;
  TSQLite3API& api = FConnection->GetAPI();
  const int rc = api.sqlite3_bind_text(FStmt, index, text, size,
                                       inPlace ? SQLITE_STATIC : SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) Check(rc);
  if (inPlace) {
    if (FHeldTexts.size() < static_cast<size_t>(index))
      FHeldTexts.resize(static_cast<size_t>(index));
    FHeldTexts[static_cast<size_t>(index - 1)] = {FStmt, text, size};
  }
}

void TSQLiteCommand::CopyHeldTexts() noexcept {
  FBindKeepsText = false;
  if (FHeldTexts.empty()) return;
  if (FConnection) {
    TSQLite3API& api = FConnection->GetAPI();
    bool ready = false;
    for (size_t i = 0; i < FHeldTexts.size(); ++i) {
      const THeldText& held = FHeldTexts[i];
      // Only the statement still prepared keeps bindings (a finalized one may share its address
      // with a new statement, which binds anew before it runs).
      if (held.Stmt == nullptr || held.Stmt != FStmt) continue;
      if (!ready) {
        // A statement is bound only when reset; one that ran to its end loses nothing by it
        // (one that failed was reset when it failed).
        if (FLastStepResult == SQLITE_DONE) api.sqlite3_reset(FStmt);
        ready = true;
      }
      api.sqlite3_bind_text(FStmt, static_cast<int>(i + 1), held.Text, held.Size,
                            SQLITE_TRANSIENT);
    }
  }
  FHeldTexts.clear();
}

void TSQLiteCommand::BindWideText(int index, const std::u16string& text) {
  const std::string utf8 = UTF16ToUTF8(text);
  BindText(index, utf8.data(), utf8.size());
}

void TSQLiteCommand::BindBlob(int index, const Variant& source) {
  TSQLite3API& api = FConnection->GetAPI();
  const Variant& value = source.Deref().VType() == varByRef ? source : source.Deref();
  const TVarType t = value.VType();
  if (t == varEmpty || t == varNull) {
    Check(api.sqlite3_bind_null(FStmt, index));
  } else if (t == varUString || t == varOleStr) {
    BindWideText(index, value.AsUString());
  } else if (value.IsArray()) {
    if (VarArrayDimCount(value) != 1 || !value.Array()->IsByteArray())
      throw Exception(SCannotConvertType);
    const std::span<const uint8_t> bytes = VarArrayBytes(value);
    // A zero-length blob stays a blob (a null pointer would bind NULL).
    if (bytes.empty())
      Check(api.sqlite3_bind_zeroblob(FStmt, index, 0));
    else
      Check(api.sqlite3_bind_blob(FStmt, index, bytes.data(), static_cast<int>(bytes.size()),
                                  SQLITE_TRANSIENT));
  } else if (t == varByRef) {
    TBlob* blob = BlobOf(value);
    blob->Pack(0);
    PBlobPiece piece = blob->FirstPiece();
    if (blob->IsNull())
      Check(api.sqlite3_bind_null(FStmt, index));
    else if (piece == nullptr || piece->Used == 0)
      Check(api.sqlite3_bind_zeroblob(FStmt, index, 0));
    else  // the blob lives until the statement has run
      Check(api.sqlite3_bind_blob(FStmt, index, BlobPieceData(piece), piece->Used, SQLITE_STATIC));
  } else {
    const std::string text = VarToStr(value);
    BindText(index, text.data(), text.size());
  }
}

void TSQLiteCommand::BindVariant(int index, const Variant& source) {
  TSQLite3API& api = FConnection->GetAPI();
  const Variant& value = source.Deref().VType() == varByRef ? source : source.Deref();
  const TVarType t = value.VType();
  if (t == varEmpty || t == varNull) {
    Check(api.sqlite3_bind_null(FStmt, index));
  } else if (t == varUString || t == varOleStr) {
    BindWideText(index, value.AsUString());
  } else if (t == varByRef) {
    TBlob* blob = BlobOf(value);
    if (blob->IsNull())
      Check(api.sqlite3_bind_null(FStmt, index));
    else if (blob->IsUnicode())
      BindWideText(index, blob->GetAsWideString());
    else {
      const std::string text = blob->GetAsAnsiString();
      BindText(index, text.data(), text.size());
    }
  } else if (t == varString) {
    const std::string& text = value.StrRef();
    BindTerminatedText(index, text.c_str(), text.size(), &value == &source);
  } else {
    const std::string text = VarToStr(value);
    BindText(index, text.data(), text.size());
  }
}

const TFormatSettings& TSQLiteCommand::BindFormats() {
  if (!FBindFormats) {
    FBindFormats = DefaultFormatSettings();
    FBindFormats->DateSeparator = DateSeparator;
    FBindFormats->ShortDateFormat = DateFormatText;
    FBindFormats->TimeSeparator = TimeSeparator;
    FBindFormats->ShortTimeFormat = TimeFormatText;
    FBindFormats->LongTimeFormat = TimeFormatText;
  }
  return *FBindFormats;
}

void TSQLiteCommand::MapBindMarkers(const TParamDescs& params, int n, bool sameParams) {
  // The rows of one Execute bind the same parameters: the markers are looked up once.
  FBindStmt = nullptr;
  FBindMap.assign(static_cast<size_t>(n), nullptr);
  TSQLite3API& api = FConnection->GetAPI();
  // The '?' markers of earlier statements of the text: SQLite numbers each statement's own.
  int nameless = FNamelessBefore;
  for (int k = 1; k <= n; ++k) {
    const char* rawName = api.sqlite3_bind_parameter_name(FStmt, k);
    TParamDesc* param = nullptr;
    if (rawName != nullptr && rawName[0] != '?') {
      // Named markers bind by name, whatever order the list has.
      param = params.FindParam(rawName + 1);
      if (param == nullptr) throw Exception(SIncorrectParameter);
    } else if (rawName != nullptr) {
      // ?N is the parameter of its number, which SQLite makes its index.
      param = params.FindParam(rawName + 1);
      if (param == nullptr && k - 1 < params.Count()) param = params.GetItem(k - 1);
    } else {
      ++nameless;
      param = params.FindParam("p" + std::to_string(nameless));
      if (param == nullptr && k - 1 < params.Count()) param = params.GetItem(k - 1);
    }
    FBindMap[static_cast<size_t>(k - 1)] = param;
  }
  FBindStmt = sameParams ? FStmt : nullptr;
}

void TSQLiteCommand::BindParams(int row, bool sameParams) {
  TSQLite3API& api = FConnection->GetAPI();
  // The format settings only where a date or time is bound (kept for the further rows).
  if (!sameParams) FBindFormats.reset();
  auto check = [&](int rc) {
    if (rc != SQLITE_OK) Check(rc);
  };
  // A batch child binds its parent's parameters.
  const TCRCommand* owner = ParentCommand != nullptr ? ParentCommand : this;
  const TParamDescs& params = owner->Params;
  const int n = api.sqlite3_bind_parameter_count(FStmt);
  if (!sameParams || FBindStmt != FStmt || FBindMap.size() != static_cast<size_t>(n))
    MapBindMarkers(params, n, sameParams);
  const bool isoDates = DateFormatText == "yyyy-mm-dd";
  for (int k = 1; k <= n; ++k) {
    TParamDesc* param = FBindMap[static_cast<size_t>(k - 1)];
    if (param == nullptr) continue;  // unbound: NULL
    if (static_cast<size_t>(k) <= FHeldTexts.size())
      FHeldTexts[static_cast<size_t>(k - 1)].Stmt = nullptr;  // bound anew below
    // A row of a batch, like a single value, is read in place.
    const Variant& value = param->GetValueCount() > 1 ? param->GetItemPtr(row) : param->Value;
    const Variant& plain = value.Deref().VType() == varByRef ? value : value.Deref();
    if (plain.IsEmpty() || plain.IsNull()) {
      check(api.sqlite3_bind_null(FStmt, k));
      continue;
    }
    TDataKind kind = param->GetDataType();
    // A parameter of no declared kind binds by its value: a number stays a number.
    if (kind == dkUnknown) kind = FConnection->GetTypes().VarTypeToDataType(plain.VType());
    switch (kind) {
      case dkTinyInt: case dkSmallInt: case dkInteger: case dkBigInt: case dkByte:
      case dkWord: case dkLongWord: case dkBoolean:
        check(api.sqlite3_bind_int64(FStmt, k,
                                     kind == dkBoolean            ? (plain.AsBoolean() ? 1 : 0)
                                     : plain.VType() == varInt64 ? plain.RawInt64()
                                                                  : plain.AsInt64()));
        break;
      case dkReal: case dkFloat: case dkMoney: case dkBCD: case dkFMTBCD:
        check(api.sqlite3_bind_double(
            FStmt, k, plain.VType() == varDouble ? plain.RawDouble() : plain.AsDouble()));
        break;
      case dkDate: case dkTime: case dkDateTime:
        BindDateParam(k, kind, plain, isoDates);
        break;
      case dkTimeStamp: case dkTimeStampTime: case dkTimeStampOffset:
        BindTimeStampParam(k, kind, *param, plain);
        break;
      case dkBytes: case dkVarBytes: case dkBlob:
        BindBlob(k, plain);
        break;
      default:
        BindVariant(k, plain);
        break;
    }
  }
}

bool TSQLiteCommand::BindIsoDate(int index, TDateTime dt) {
  // The default date format written straight: the text FormatDateTime makes of it.
  int y, m, d, h, mi, sec, ms;
  DecodeDateTime(dt, y, m, d, h, mi, sec, ms);
  if (y < 0 || y > 9999) return false;
  char text[11];
  auto digits = [](char* out, int value, int count) {
    for (int i = count - 1; i >= 0; --i, value /= 10) out[i] = static_cast<char>('0' + value % 10);
  };
  digits(text, y, 4);
  text[4] = '-';
  digits(text + 5, m, 2);
  text[7] = '-';
  digits(text + 8, d, 2);
  text[10] = '\0';
  BindTerminatedText(index, text, 10, false);
  return true;
}

void TSQLiteCommand::BindDateParam(int index, TDataKind kind, const Variant& plain,
                                   bool isoDates) {
  const TDateTime dt = plain.AsDateTime();
  if (kind == dkDate && isoDates && BindIsoDate(index, dt)) return;
  std::string text;
  if (kind == dkDate)
    text = FormatDateTime(DateFormatText, dt, BindFormats());
  else if (kind == dkTime)
    text = FormatDateTime(TimeFormatText, dt, BindFormats());
  else
    text = FormatDateTime(DateFormatText + " " + TimeFormatText, dt, BindFormats());
  if (kind != dkDate) {
    // Milliseconds are kept (a FoxPro date-time holds them).
    int h, m, s, ms;
    DecodeTime(dt, h, m, s, ms);
    text += LiteTextConvert::FormatFraction(static_cast<uint32_t>(ms) * 1000u,
                                            LiteTextConvert::FractionDigits);
  }
  BindText(index, text.data(), text.size());
}

void TSQLiteCommand::BindTimeStampParam(int index, TDataKind kind, const TParamDesc& param,
                                        const Variant& plain) {
  std::string text;
  const bool timeOnly = kind == dkTimeStampTime || param.GetSubDataType() == dkTime;
  const std::string format = timeOnly ? TimeFormatText : DateFormatText + " " + TimeFormatText;
  if (kind == dkTimeStampOffset) {
    TSQLTimeStampOffset ts = VarToSQLTimeStampOffset(plain);
    const uint32_t fractions = ts.Fractions;
    ts.Fractions = 0;
    text = SQLTimeStampToStr(format, ts, BindFormats()) +
           LiteTextConvert::FormatFraction(fractions, LiteTextConvert::FractionDigits);
    const std::string zone = ZoneText(SQLTimeStampOffsetMinutes(ts), TimeSeparator);
    if (!zone.empty()) text += " " + zone;
  } else {
    TSQLTimeStamp ts = VarToSQLTimeStamp(plain);
    const uint32_t fractions = ts.Fractions;
    ts.Fractions = 0;
    text = SQLTimeStampToStr(format, ts, BindFormats());
    // All six digits of the microseconds, as Python's sqlite3 binds a datetime: the text
    // then equals, as text, the one a date-time column holds for the same value.
    if (fractions != 0) {
      char digits[8];
      std::snprintf(digits, sizeof digits, ".%06u", fractions % 1000000u);
      text += digits;
    }
  }
  BindText(index, text.data(), text.size());
}

}  // namespace travo

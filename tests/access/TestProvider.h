// A provider of the data-access contract over tables held in memory, for the framework's tests
// and benchmarks. It understands a handful of statements, enough to drive every part of the
// contract:
//   SELECT * FROM t [WHERE c = <value>]        (t1, t2 ... in FROM name more tables; rows of t)
//   INSERT INTO t [(c, ...)] VALUES (<value>, ...)
//   DELETE FROM t [WHERE c = <value>]
// where <value> is a parameter marker, a number or a quoted string. Transactions and savepoints
// keep copies of the tables. Every statement, transaction step and connect is logged.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "access/CRAccess.h"
#include "foundation/CRParser.h"
#include "platform/Endian.h"
#include "platform/Locale.h"

namespace travo::testprov {

// Provider codes of the test classes (providers number theirs from 1001).
constexpr int pkTestConnectionFlag = 3001;
// Each of these four codes is answered by the SetProp and GetProp of one class below; a class
// passes a code it does not know on to its base.
constexpr int pkTestCommandFlag = 3002;
constexpr int pkTestRecordSetFlag = 3003;
constexpr int pkTestTransactionFlag = 3004;

// InternalInitFieldDescs() turns each of these into a field descriptor, and ExecuteRow() applies
// Required and AutoIncrement when a row is inserted.
struct TMemColumn {
  std::string Name;
  TDataKind Kind = dkInteger;
  int32_t Length = 0;
  int32_t Scale = 0;
  uint16_t DBType = 0;
  bool Required = false;
  bool AutoIncrement = false;
};

// A row holds one value per column, in column order. FetchBlock() indexes rows by column position
// without checking their size, so a test that fills Rows directly must keep to this.
struct TMemTable {
  std::string Name;
  std::vector<TMemColumn> Columns;
  std::vector<std::vector<Variant>> Rows;
  // Goes up by one for each inserted row, whether or not the table has an auto-increment column.
  // It is copied along with the rows, so a rollback winds it back too.
  int64_t NextId = 1;

  int ColumnIndex(std::string_view name) const {
    for (size_t i = 0; i < Columns.size(); ++i)
      if (SameText(Columns[i].Name, name)) return static_cast<int>(i);
    return -1;
  }
};

struct TMemDatabase {
  std::map<std::string, TMemTable> Tables;  // by upper-case name
  // Lies outside Tables, so a rollback leaves the entries in place and a test can see what was
  // undone.
  std::vector<std::string> Log;
  // Reading a result fails when its cursor reaches this row (-1: never).
  int64_t FailFetchAtRow = -1;
  // A SELECT delivers its rows this many times over (benchmarks read many rows from few).
  int64_t RepeatResult = 1;

  // The key is taken from the name before the name is moved away. A name that differs in case
  // alone, such as "Emp" and "EMP", reaches the same entry and replaces its columns and rows. The
  // reference lasts until Tables is assigned as a whole, as a rollback does.
  TMemTable& AddTable(std::string name, std::vector<TMemColumn> columns) {
    TMemTable& t = Tables[AsciiUpperCase(name)];
    t.Name = std::move(name);
    t.Columns = std::move(columns);
    t.Rows.clear();
    return t;
  }
  // Null when there is no such table; ExecuteRow() turns that into an exception.
  TMemTable* Find(std::string_view name) {
    auto it = Tables.find(AsciiUpperCase(name));
    return it == Tables.end() ? nullptr : &it->second;
  }
};

class TTestConnection;
class TTestCommand;

// The registry of the test provider's converters: the framework's built-in pairs.
inline TConverterManager& TestConverterManager() {
  // Built on the first call and then shared by every TTestMapRules.
  static TConverterManager manager;
  return manager;
}

class TTestMapRules : public TCRMapRules {
 public:
  TConverterManager* GetConverterManager() const override { return &TestConverterManager(); }
};

class TTestCommandClass : public TCRCommandClass {
 public:
  static const TTestCommandClass& Instance() {
    static TTestCommandClass instance;
    return instance;
  }
  // Defined further down, because creating a TTestCommand needs its full definition.
  std::unique_ptr<TCRCommand> NewCommand() const override;
  TSQLParserClass GetParserClass() const override { return SQLParserClass<TSQLParser>; }
  std::unique_ptr<TCRMapRules> NewMapRules() const override {
    return std::make_unique<TTestMapRules>();
  }
};

// Statements change the shared tables directly, and the transaction only keeps copies to go back
// to. Other connections on the same database therefore see uncommitted rows at once, and a
// rollback also undoes what they changed since the start.
class TTestTransaction : public TCRTransaction {
 public:
  void StartTransaction() override;
  void Commit() override;
  void Rollback() override;
  void Savepoint(const std::string& name) override;
  void ReleaseSavepoint(const std::string& name) override;
  void RollbackToSavepoint(const std::string& name) override;
  bool SetProp(int code, const Variant& value) override {
    if (code == pkTestTransactionFlag) {
      Flag = value.AsBoolean();
      return true;
    }
    return TCRTransaction::SetProp(code, value);
  }
  bool GetProp(int code, Variant& value) override {
    if (code == pkTestTransactionFlag) {
      value = Flag;
      return true;
    }
    return TCRTransaction::GetProp(code, value);
  }

  bool Flag = false;

 private:
  TMemDatabase& Db();
  std::map<std::string, TMemTable> FSnapshot;
  // Oldest first, each with a full copy of the tables. A name may occur twice; the searches run
  // from the end, so the newest one counts.
  std::vector<std::pair<std::string, std::map<std::string, TMemTable>>> FSavepoints;
};

class TTestConnection : public TCRConnection {
 public:
  // Connections given the same pointer work on the same tables and write to the same log.
  explicit TTestConnection(std::shared_ptr<TMemDatabase> db) : Db(std::move(db)) {}
  // Disconnects here, while Db is still alive to take the log entry.
  ~TTestConnection() override { Disconnect(); }

  const TCRCommandClass& GetCommandClass() const override { return TTestCommandClass::Instance(); }
  std::unique_ptr<TCRRecordSet> NewRecordSet() override;
  std::unique_ptr<TCRTransaction> NewTransaction() override {
    return std::make_unique<TTestTransaction>();
  }
  std::unique_ptr<TCRLoader> NewLoader() override;
  std::unique_ptr<TCRMetaData> NewMetaData() override;
  std::unique_ptr<TCRMapRules> GetMapRulesClass() override {
    return std::make_unique<TTestMapRules>();
  }
  // Counts every call, refused or not. With RejectCachedCommand set the answer is false and the
  // base class is not asked.
  bool CheckCommand(TCRCommand* command) override {
    ++CheckCommandCalls;
    return !RejectCachedCommand && TCRConnection::CheckCommand(command);
  }

  // The log entry carries the Database property and not the connect string, so pkDatabase has to
  // be set first for the name to appear there.
  void Connect(const std::string& connectString) override {
    Db->Log.push_back("CONNECT " + Database);
    Connected = true;
    TCRConnection::Connect(connectString);
  }
  // A second call does nothing, so an explicit disconnect followed by the destructor logs one
  // entry.
  void Disconnect() override {
    if (!Connected) return;
    Db->Log.push_back("DISCONNECT");
    Connected = false;
  }
  void Ping() override {}
  bool CheckIsValid() override { return Connected; }

  bool SetProp(int code, const Variant& value) override {
    switch (code) {
      case pkDatabase: Database = value.AsString(); return true;
      case pkTestConnectionFlag: Flag = value.AsInteger(); return true;
      default: return TCRConnection::SetProp(code, value);
    }
  }
  bool GetProp(int code, Variant& value) override {
    switch (code) {
      case pkDatabase: value = Database; return true;
      case pkMaxStringSize: value = int32_t{254}; return true;
      case pkLastInsertId: value = LastInsertId; return true;
      case pkTestConnectionFlag: value = Flag; return true;
      default: return TCRConnection::GetProp(code, value);
    }
  }

  std::shared_ptr<TMemDatabase> Db;
  std::string Database;
  int32_t Flag = 0;
  // The NextId that the last INSERT on this connection used up, set even when the table has no
  // auto-increment column; 0 before the first INSERT.
  int64_t LastInsertId = 0;
  bool RejectCachedCommand = false;
  int CheckCommandCalls = 0;
};

// Runs the statements of the test provider.
class TTestCommand : public TCRCommand {
 public:
  const TCRCommandClass& CommandClass() const override { return TTestCommandClass::Instance(); }

  // The statement is analysed first, so one that cannot be parsed throws before Prepared is set.
  // Execute() then reuses the plan made here.
  void Prepare() override {
    Analyse();
    Prepared = true;
    TCRCommand::Prepare();
  }
  void Unprepare() override {
    TCRCommand::Unprepare();
    Prepared = false;
  }
  bool GetPrepared() const override { return Prepared; }
  TCommandCursorState GetCursorState() const override { return CursorState; }
  void SetCursorState(TCommandCursorState state) override { CursorState = state; }
  void CloseStatement() override { CursorState = cuInactive; }
  bool UseSavepointForBatch() override { return SavepointForBatch; }
  bool UseTransactionForBatch() override { return TransactionForBatch; }
  // A positive RowsPerExecution replaces the requested count, even when it is the larger one;
  // otherwise the request stands.
  int GetBatchIters(int iters) override { return RowsPerExecution > 0 ? RowsPerExecution : iters; }

  void Execute() override;

  bool SetProp(int code, const Variant& value) override {
    if (code == pkTestCommandFlag) {
      Flag = value.AsBoolean();
      return true;
    }
    return TCRCommand::SetProp(code, value);
  }
  bool GetProp(int code, Variant& value) override {
    switch (code) {
      case pkRowsAffected: value = RowsAffected; return true;
      case pkTestCommandFlag: value = Flag; return true;
      default: return TCRCommand::GetProp(code, value);
    }
  }

  // The cast is unchecked: a test command must be attached to a TTestConnection.
  TTestConnection* TestConnection() const { return static_cast<TTestConnection*>(Connection); }

  // The result of the last SELECT.
  TMemTable* ResultTable = nullptr;
  // Indexes into ResultTable->Rows, not copies of the rows, so the table has to keep its rows in
  // place until the result is read. An index occurs several times when RepeatResult is above 1.
  std::vector<size_t> ResultRows;
  // The place in ResultRows of the next row to deliver. ExecuteRow() resets it and FetchBlock()
  // moves it on.
  size_t CursorPos = 0;

  bool Prepared = false;
  TCommandCursorState CursorState = cuInactive;
  int32_t RowsAffected = 0;
  bool Flag = false;
  bool SavepointForBatch = false;
  bool TransactionForBatch = false;
  int RowsPerExecution = 0;
  // Counts calls of Execute(), failed ones included; a batch of many rows counts once.
  int ExecuteCount = 0;

 private:
  enum TKind { kSelect, kInsert, kDelete };
  struct TPlan {
    TKind Kind = kSelect;
    std::string Table;
    std::vector<std::string> Columns;  // INSERT column list
    std::vector<std::string> Values;   // "?" or a literal's text
    std::string WhereColumn;
    std::string WhereValue;
    bool WhereGreater = false;  // '>' instead of '='
  };
  void Analyse();
  TPlan ParsePlan(const std::string& sql) const;
  // The value of a "?" (the n-th marker) or a literal, for the row of a batch.
  Variant Value(const std::string& text, int& marker, int row) const;
  int ExecuteRow(const TPlan& plan, int row);
  TPlan FPlan;
};

class TTestRecordSet : public TCRRecordSet {
 public:
  // Closing has to happen here, while this class's InternalClose() can still be reached. An
  // exception is swallowed because one that leaves a destructor ends the program.
  ~TTestRecordSet() override {
    try {
      Close();
    } catch (...) {
    }
  }
  void CreateCommand() override { SetCommand(std::make_unique<TTestCommand>()); }
  TTestCommand* TestCommand() const { return static_cast<TTestCommand*>(Command.get()); }

  void InternalInitFieldDescs() override;
  void FetchBlock(TBlockHeader* block, int32_t& rowsFetched) override;
  void InternalClose() override {
    TestCommand()->CloseStatement();
    Command->CommandResultKind = rkUnknown;
    TCRRecordSet::InternalClose();
  }
  bool SetProp(int code, const Variant& value) override {
    if (code == pkTestRecordSetFlag) {
      Flag = value.AsBoolean();
      return true;
    }
    return TCRRecordSet::SetProp(code, value);
  }
  bool GetProp(int code, Variant& value) override {
    if (code == pkTestRecordSetFlag) {
      value = Flag;
      return true;
    }
    return TCRRecordSet::GetProp(code, value);
  }

  bool Flag = false;
  // Counts calls of FetchBlock(), including those that deliver no rows.
  int BlocksFetched = 0;

 private:
  void WriteField(const TFieldDesc& fd, uint8_t* record, const Variant& v);
  // Borrowed from FieldDescs, which owns the descriptors; refilled for each block.
  std::vector<const TFieldDesc*> FFields;
};

// Answers tables and columns from the tables in memory; the other supplied kinds are empty.
class TTestMetaData : public TCRMetaData {
 public:
  explicit TTestMetaData(TTestConnection* connection) : FConnection(connection) {}
  std::unique_ptr<TCRRecordSet> CreateRecordSet() override { return FConnection->NewRecordSet(); }

  // The fields are created before the data is opened, and rows can be added after that. Tables
  // come in the order of their upper-case names. The data set returned still belongs to this
  // object.
  TData* GetTables(const TMetaDataRestrictions& r) override {
    const std::string name = RestrictionValue(r, "TABLE_NAME");
    CreateTablesFields();
    OpenData();
    for (const auto& [key, table] : FConnection->Db->Tables)
      if (name.empty() || SameText(name, table.Name))
        AddRow({Variant(""), Variant(""), Variant(table.Name), Variant("TABLE")});
    Data->SetToBegin();
    return Data.get();
  }
  TData* GetColumns(const TMetaDataRestrictions& r) override {
    const std::string name = RestrictionValue(r, "TABLE_NAME");
    CreateColumnsFields();
    OpenData();
    for (const auto& [key, table] : FConnection->Db->Tables) {
      if (!name.empty() && !SameText(name, table.Name)) continue;
      // Starts again for each table and is raised before use, so the first column of every table
      // gets position 1.
      int32_t position = 0;
      for (const TMemColumn& c : table.Columns)
        AddRow({Variant(""), Variant(""), Variant(table.Name), Variant(c.Name), Variant(++position),
                Variant(DataKindTypeName(c.Kind)), Variant(c.Length), Variant(int32_t{0}),
                Variant(c.Scale), Variant(int32_t{c.Required ? 0 : 1}), Variant("0")});
    }
    Data->SetToBegin();
    return Data.get();
  }
  TData* GetProcedures(const TMetaDataRestrictions&) override {
    return Empty(&TCRMetaData::CreateProceduresFields);
  }
  TData* GetProcedureParameters(const TMetaDataRestrictions&) override {
    return Empty(&TCRMetaData::CreateProcedureParametersFields);
  }
  TData* GetIndexes(const TMetaDataRestrictions&) override {
    return Empty(&TCRMetaData::CreateIndexesFields);
  }
  TData* GetIndexColumns(const TMetaDataRestrictions&) override {
    return Empty(&TCRMetaData::CreateIndexColumnsFields);
  }
  TData* GetConstraints(const TMetaDataRestrictions&) override {
    return Empty(&TCRMetaData::CreateConstraintsFields);
  }

 private:
  // Creates the fields through the given member function and adds no rows, so the caller gets an
  // open data set with zero records and not a null pointer.
  TData* Empty(void (TCRMetaData::*create)()) {
    (this->*create)();
    OpenData();
    Data->SetToBegin();
    return Data.get();
  }
  TTestConnection* FConnection;
};

class TTestLoader : public TCRSimpleLoader {
 public:
  void CreateCommand() override {
    Command = TTestCommandClass::Instance().NewCommand();
    // The markers in verbatim text have no records in ParamsInfo, so TTestCommand::Value() binds
    // them to Params by position.
    Command->SetProp(pkVerbatimSQL, true);
  }
};

// ---------------------------------------------------------------------------------------------
// Definitions

inline std::unique_ptr<TCRLoader> TTestConnection::NewLoader() {
  return CreateLoader<TTestLoader>();
}

inline std::unique_ptr<TCRMetaData> TTestConnection::NewMetaData() {
  return CreateMetaData<TTestMetaData>(this);
}

inline std::unique_ptr<TCRCommand> TTestCommandClass::NewCommand() const {
  return std::make_unique<TTestCommand>();
}

inline std::unique_ptr<TCRRecordSet> TTestConnection::NewRecordSet() {
  return CreateData<TTestRecordSet>();
}

// Only the first connection's database is used, so a transaction needs at least one connection
// before any of its steps.
inline TMemDatabase& TTestTransaction::Db() {
  TRAVO_ASSERT(!Connections.empty());
  return *static_cast<TTestConnection*>(Connections[0])->Db;
}

// Copies every table, so the cost of a start grows with all the data held, not with what the
// transaction goes on to change.
inline void TTestTransaction::StartTransaction() {
  CheckInactive();
  FSnapshot = Db().Tables;
  FSavepoints.clear();
  InTransaction = true;
  Db().Log.push_back("BEGIN");
}

// The tables already hold the changes; committing just drops the copies.
inline void TTestTransaction::Commit() {
  CheckActive();
  FSnapshot.clear();
  FSavepoints.clear();
  InTransaction = false;
  Db().Log.push_back("COMMIT");
}

// NextId returns with the rows: if it was 5 at the start and two inserts took 5 and 6, the next
// insert after the rollback gets 5 again.
inline void TTestTransaction::Rollback() {
  CheckActive();
  Db().Tables = FSnapshot;
  FSavepoints.clear();
  InTransaction = false;
  Db().Log.push_back("ROLLBACK");
}

inline void TTestTransaction::Savepoint(const std::string& name) {
  CheckActive();
  FSavepoints.emplace_back(name, Db().Tables);
  Db().Log.push_back("SAVEPOINT " + name);
}

// Drops the savepoint together with all newer ones and leaves the tables alone: with a, b, c set,
// releasing b leaves a. The loop tests the index before lowering it, so an empty list is not
// entered.
inline void TTestTransaction::ReleaseSavepoint(const std::string& name) {
  CheckActive();
  for (size_t i = FSavepoints.size(); i-- > 0;)
    if (FSavepoints[i].first == name) {
      FSavepoints.resize(i);
      Db().Log.push_back("RELEASE " + name);
      return;
    }
  throw Exception("no such savepoint: " + name);
}

inline void TTestTransaction::RollbackToSavepoint(const std::string& name) {
  CheckActive();
  for (size_t i = FSavepoints.size(); i-- > 0;)
    if (FSavepoints[i].first == name) {
      Db().Tables = FSavepoints[i].second;
      // Keeps the savepoint itself, so it can be rolled back to again, and drops the newer ones:
      // with a, b, c set, going back to b leaves a and b.
      FSavepoints.resize(i + 1);
      Db().Log.push_back("ROLLBACK TO " + name);
      return;
    }
  throw Exception("no such savepoint: " + name);
}

// Reads the statement token by token, without looking at the tables; whether the names exist is
// checked in ExecuteRow(). Anything outside the supported forms throws through fail().
inline TTestCommand::TPlan TTestCommand::ParsePlan(const std::string& sql) const {
  auto parser = TParser::Create<TSQLParser>(sql);
  // Blanks and comments are left out, so the checks below can expect the meaningful tokens
  // directly after one another.
  parser->OmitBlank = true;
  parser->OmitComment = true;
  std::string lexem;
  TPlan plan;
  // Quoted identifiers come without their quotes (a doubled quote inside stands for one).
  auto next = [&]() {
    // Each call overwrites lexem, so a name or value has to be copied into the plan before the
    // next token is read.
    TLexemCode code = parser->GetNext(lexem);
    if (code == lxIdentifier && lexem.size() >= 2 && lexem.front() == '"')
      lexem = TSQLInfo(nullptr).UnQuote(lexem);
    return code;
  };
  auto fail = [&]() -> TPlan { throw Exception("Unsupported statement: " + sql); };
  auto readValue = [&](TLexemCode code) -> std::string {
    if (code == lxQuestion) return "?";
    if (code == lxNumber || code == lxString) return lexem;
    // The sign is a token of its own: a minus followed by 5 becomes the text "-5".
    if (code == lxMinus && next() == lxNumber) return "-" + lexem;
    fail();
    // Not reached, as fail() throws; it is there because the lambda must return a string.
    return {};
  };
  auto readWhere = [&](TLexemCode code) {
    // Without a condition WhereColumn stays empty, which ExecuteRow() takes as every row.
    if (code == lxEndOfText || code == lxSemicolon) return;
    if (code != lxWhere || next() != lxIdentifier) fail();
    plan.WhereColumn = lexem;
    code = next();
    if (code == lxPoint) {  // a qualified column: the qualifier is not checked
      if (next() != lxIdentifier) fail();
      plan.WhereColumn = lexem;
      code = next();
    }
    if (code == lxGreater)
      plan.WhereGreater = true;
    else if (code != lxEqual)
      fail();
    plan.WhereValue = readValue(next());
  };
  TLexemCode code = next();
  if (code == lxSelect) {
    plan.Kind = kSelect;
    // The conditions run from left to right and each reads one token, so when all hold, lexem is
    // the table name.
    if (next() != lxAsterisk || next() != lxFrom || next() != lxIdentifier) fail();
    plan.Table = lexem;
    // Skips aliases and further tables: in "FROM t1 a, t2 b WHERE" it passes over everything after
    // t1 and stops at WHERE, which readWhere() then receives.
    code = next();
    while (code == lxComma || code == lxIdentifier || code == lxAs) code = next();
    readWhere(code);
  } else if (code == lxInsert) {
    plan.Kind = kInsert;
    if (next() != lxInto || next() != lxIdentifier) fail();
    plan.Table = lexem;
    code = next();
    // Without a column list Columns stays empty, and the values go to the table's columns by
    // position.
    if (code == lxLeftParen) {
      for (;;) {
        if (next() != lxIdentifier) fail();
        plan.Columns.push_back(lexem);
        code = next();
        if (code == lxRightParen) break;
        if (code != lxComma) fail();
      }
      code = next();
    }
    if (code != lxValues || next() != lxLeftParen) fail();
    // At least one value is required: in "VALUES ()" the closing bracket reaches readValue(),
    // which fails.
    for (;;) {
      plan.Values.push_back(readValue(next()));
      code = next();
      if (code == lxRightParen) break;
      if (code != lxComma) fail();
    }
  } else if (code == lxDelete) {
    plan.Kind = kDelete;
    if (next() != lxFrom || next() != lxIdentifier) fail();
    plan.Table = lexem;
    readWhere(next());
  } else {
    fail();
  }
  return plan;
}

// Sets the result kind from the text alone, so it is known after Prepare() without running the
// statement.
inline void TTestCommand::Analyse() {
  FPlan = ParsePlan(NativeSQL);
  CommandResultKind = FPlan.Kind == kSelect ? rkResultSet : rkNoResultSet;
}

inline Variant TTestCommand::Value(const std::string& text, int& marker, int row) const {
  if (text == "?") {
    // Parameters of a batch child are its parent's.
    const TCRCommand* owner = ParentCommand != nullptr ? ParentCommand : this;
    // Counts the markers from left to right, starting at 0; the caller keeps the counter for the
    // whole statement.
    const int index = marker++;
    // Text taken verbatim has no marker records: its markers bind to the parameters in order.
    TParamDesc* param = nullptr;
    if (owner->ParamsInfo.Count() > 0) {
      if (index < owner->ParamsInfo.Count()) param = owner->ParamsInfo.Items(index).ParamRef;
    } else if (index < owner->Params.Count()) {
      param = owner->Params[index];
    }
    if (param == nullptr)
      throw Exception("Parameter " + std::to_string(index + 1) + " is not bound");
    // A parameter with a single value serves every row of a batch. One with several values gives
    // the one for this row.
    return param->GetValueCount() > 1 ? param->GetItemValue(row) : param->GetValue();
  }
  // The form of a literal decides its type: 'abc' loses its quotes and becomes the string abc, 1.5
  // becomes a double and 10 a 32-bit integer.
  if (!text.empty() && text.front() == '\'') return Variant(text.substr(1, text.size() - 2));
  if (text.find('.') != std::string::npos) return Variant(std::stod(text));
  return Variant(static_cast<int32_t>(std::stol(text)));
}

// Runs the plan once and returns the number of rows changed, 0 for a SELECT. The table and the
// WHERE column are looked up first, so an unknown name throws before anything changes.
inline int TTestCommand::ExecuteRow(const TPlan& plan, int row) {
  TMemDatabase& db = *TestConnection()->Db;
  TMemTable* table = db.Find(plan.Table);
  auto matches = [&](const std::vector<Variant>& r, int index, const Variant& v) {
    return plan.WhereGreater ? r[static_cast<size_t>(index)] > v
                             : VarSameValue(r[static_cast<size_t>(index)], v);
  };
  if (table == nullptr) throw Exception("no such table: " + plan.Table);
  // Starts at 0 for each row of a batch, so every row reads the same markers again with its own
  // values.
  int marker = 0;
  int whereIndex = -1;
  Variant whereValue;
  if (!plan.WhereColumn.empty()) {
    whereIndex = table->ColumnIndex(plan.WhereColumn);
    if (whereIndex < 0) throw Exception("no such column: " + plan.WhereColumn);
  }
  switch (plan.Kind) {
    case kSelect: {
      // Evaluated once, before the loop. Each call of Value() uses up a marker, so calling it for
      // each row tested would run past the parameters.
      if (whereIndex >= 0) whereValue = Value(plan.WhereValue, marker, row);
      ResultTable = table;
      ResultRows.clear();
      // With RepeatResult 3 and matching rows 0 and 1, the indexes are 0, 1, 0, 1, 0, 1; with 0
      // the result is empty.
      for (int64_t r = 0; r < db.RepeatResult; ++r)
        for (size_t i = 0; i < table->Rows.size(); ++i)
          if (whereIndex < 0 || matches(table->Rows[i], whereIndex, whereValue))
            ResultRows.push_back(i);
      CursorPos = 0;
      CursorState = cuPrepared;
      return 0;
    }
    case kInsert: {
      // Columns the statement does not name stay null, which is how the loop below knows that an
      // auto-increment value is wanted.
      std::vector<Variant> values(table->Columns.size(), Variant::Null());
      for (size_t i = 0; i < plan.Values.size(); ++i) {
        const int column =
            plan.Columns.empty() ? static_cast<int>(i) : table->ColumnIndex(plan.Columns[i]);
        // Catches both a listed name that the table lacks, which gives -1, and more values than
        // columns when there is no list.
        if (column < 0 || column >= static_cast<int>(values.size()))
          throw Exception("no such column");
        values[static_cast<size_t>(column)] = Value(plan.Values[i], marker, row);
      }
      // The order matters: the auto-increment value is filled in before the Required check, so a
      // column that is both may be left out of the INSERT.
      for (size_t c = 0; c < table->Columns.size(); ++c) {
        Variant& v = values[c];
        if (table->Columns[c].AutoIncrement && (VarIsNull(v) || VarIsEmpty(v)))
          v = static_cast<int32_t>(table->NextId);
        if (VarIsEmpty(v)) v = Variant::Null();
        if (table->Columns[c].Required && VarIsNull(v))
          throw Exception("NULL in required column " + table->Columns[c].Name);
      }
      // The row is added after all checks, so a failed INSERT leaves the table and NextId as they
      // were.
      table->Rows.push_back(std::move(values));
      // LastInsertId gets the value before the increase: with NextId at 7 it becomes 7, and NextId
      // becomes 8.
      TestConnection()->LastInsertId = table->NextId++;
      return 1;
    }
    case kDelete: {
      if (whereIndex >= 0) whereValue = Value(plan.WhereValue, marker, row);
      int count = 0;
      auto& rows = table->Rows;
      // Runs backwards, because erasing a row shifts those after it, and these have already been
      // tested.
      for (size_t i = rows.size(); i-- > 0;)
        if (whereIndex < 0 || matches(rows[i], whereIndex, whereValue)) {
          rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(i));
          ++count;
        }
      return count;
    }
  }
  return 0;
}

inline void TTestCommand::Execute() {
  ++ExecuteCount;
  if (!Prepared) Analyse();
  TMemDatabase& db = *TestConnection()->Db;
  // Logged before it runs, so a statement that fails in ExecuteRow() is in the log as well. A
  // batch adds one entry per call, not one per row.
  db.Log.push_back(NativeSQL);
  RowsAffected = 0;
  if (ParentCommand != nullptr) {
    // A batch child runs the rows of its parent's per-row values.
    for (int i = 0; i < BatchIters; ++i) {
      // With BatchOffset 4 and BatchIters 2 this runs the parent's rows 4 and 5 and adds up their
      // counts.
      RowsAffected += ExecuteRow(FPlan, BatchOffset + i);
      ++BatchProcessedRows;
      // Passed on after each row and not at the end, so when a row throws, the parent already
      // knows how many were done before it.
      ParentCommand->BatchProcessedRows = BatchProcessedRows;
    }
  } else {
    RowsAffected = ExecuteRow(FPlan, 0);
  }
  // An INSERT or DELETE leaves nothing to fetch. For a SELECT, ExecuteRow() has set the state, and
  // FetchBlock() ends it.
  if (FPlan.Kind != kSelect) CursorState = cuFetched;
}

inline void TTestRecordSet::InternalInitFieldDescs() {
  TTestCommand* cmd = TestCommand();
  TMemTable* table = cmd->ResultTable;
  if (table == nullptr && cmd->CommandResultKind == rkResultSet) {
    // Described at Prepare, before the statement ran: the table is the statement's.
    TCRTablesInfo probe;
    // Parsed into a local list, as this is just to find the table; TablesInfo is filled below, and
    // only if it is still empty.
    Command->GetSQLInfo().ParseTablesInfo(Command->NativeSQL, probe);
    if (probe.Count() > 0) table = cmd->TestConnection()->Db->Find(probe.GetItem(0)->TableName());
  }
  if (table == nullptr) return;
  if (TablesInfo->Count() == 0)
    Command->GetSQLInfo().ParseTablesInfo(Command->NativeSQL, *TablesInfo);
  // The rows come from the first table named, so all fields are tied to that one, or to null when
  // the list is empty.
  TCRTableInfo* tableInfo = TablesInfo->Count() > 0 ? TablesInfo->GetItem(0) : nullptr;
  uint16_t fieldNo = 0;
  for (const TMemColumn& column : table->Columns) {
    std::unique_ptr<TFieldDesc> fd = CreateFieldDesc();
    auto* field = static_cast<TCRFieldDesc*>(fd.get());
    field->Name = column.Name;
    field->ActualName = column.Name;
    field->SetDataType(column.Kind);
    // The descriptor's Length and Scale have 16 bits; DBLength and DBScale take the column's
    // figures as they are.
    field->Length = static_cast<uint16_t>(column.Length);
    field->Scale = static_cast<uint16_t>(column.Scale);
    field->Size = GetBufferSize(column.Kind, column.Length);
    field->FieldNo = ++fieldNo;
    field->DBType = column.DBType;
    field->DBLength = column.Length;
    field->DBScale = column.Scale;
    field->Required = column.Required;
    field->IsAutoIncrement = column.AutoIncrement;
    field->TableInfo = tableInfo;
    // Descriptors are added in column order, on which FetchBlock() relies when it pairs the i-th
    // descriptor with the i-th value of a row.
    FieldDescs->Add(std::move(fd));
  }
}

// An empty or null value just sets the null flag and leaves the data bytes untouched.
inline void TTestRecordSet::WriteField(const TFieldDesc& fd, uint8_t* record, const Variant& v) {
  if (v.IsNull() || v.IsEmpty()) {
    SetNull(fd, record, true);
    return;
  }
  uint8_t* p = record + fd.DataOffset;
  // Fixed-size kinds and inline text are stored directly; the rest through the Variant path.
  switch (fd.DataType) {
    case dkInteger: StoreLE32(p, static_cast<uint32_t>(v.AsInteger())); break;
    case dkBigInt: StoreLE64(p, static_cast<uint64_t>(v.AsInt64())); break;
    case dkFloat: StoreLEDouble(p, v.AsDouble()); break;
    case dkDate:
    case dkDateTime: StoreLEDouble(p, v.AsDateTime()); break;
    case dkBoolean: StoreLE16(p, static_cast<uint16_t>(v.AsBoolean() ? 0xFFFF : 0)); break;
    case dkVarChar:
      if (v.VType() == varString) {
        const std::string& s = v.StrRef();
        // Longer text is cut to the field's length: with Length 5, "abcdefg" is stored as the
        // count 5, "abcde" and a closing zero. The text therefore needs one byte more than Length.
        const size_t n = std::min<size_t>(s.size(), fd.Length);
        StoreLE16(record + fd.Offset, static_cast<uint16_t>(n));
        if (n > 0) std::memcpy(p, s.data(), n);
        p[n] = 0;
        break;
      }
      [[fallthrough]];
    default:
      PutFieldAsVariant(fd, record, v);
      return;
  }
  SetNull(fd, record, false);
}

// Copies rows into the block until it is full or the result ends. The position is kept in the
// command, so the next call goes on from there: 5 rows in blocks of 2 arrive as 2, 2 and 1.
inline void TTestRecordSet::FetchBlock(TBlockHeader* block, int32_t& rowsFetched) {
  TTestCommand* cmd = TestCommand();
  TMemDatabase& db = *cmd->TestConnection()->Db;
  ++BlocksFetched;
  rowsFetched = 0;
  const int count = FieldDescs->Count();
  // The descriptors once per block (the vector keeps its room, so no allocation per block).
  FFields.clear();
  for (int i = 0; i < count; ++i) FFields.push_back(FieldDescs->Items(i));
  while (rowsFetched < block->ItemCount && cmd->CursorPos < cmd->ResultRows.size()) {
    // Compares the position in the result, repeats included, not the row's place in the table. The
    // cursor does not move on failure, so another call fails again until FailFetchAtRow is
    // changed.
    if (db.FailFetchAtRow >= 0 && static_cast<int64_t>(cmd->CursorPos) == db.FailFetchAtRow)
      throw Exception("fetch failed");
    const auto& row = cmd->ResultTable->Rows[cmd->ResultRows[cmd->CursorPos]];
    uint8_t* record = BlockRecord(block, rowsFetched);
    if (HasComplexFields) CreateComplexFields(record, true);
    for (int i = 0; i < count; ++i)
      WriteField(*FFields[static_cast<size_t>(i)], record, row[static_cast<size_t>(i)]);
    // Clears one bit per field, rounded up to whole bytes: 8 fields take 1 byte and 9 take 2.
    if (TrackChangedFields && ChangedFieldsOffset > 0)
      std::memset(record + ChangedFieldsOffset, 0, static_cast<size_t>((count - 1) / 8 + 1));
    ++rowsFetched;
    ++cmd->CursorPos;
  }
  // Checked after the loop, so a block that takes exactly the last row already ends the cursor,
  // without a further empty fetch.
  if (cmd->CursorPos >= cmd->ResultRows.size()) cmd->CursorState = cuFetched;
}

}  // namespace travo::testprov

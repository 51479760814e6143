#include "virtual/CRVirtualQuery.h"

#include <algorithm>
#include <utility>

#include "platform/Exceptions.h"
#include "platform/Format.h"
#include "platform/Locale.h"
#include "sqlite/LiteCallVirtual.h"
#include "virtual/VirtualDataTypeMap.h"

namespace travo {

// TSQLiteModule --------------------------------------------------------------------------------

TSQLiteModule::TSQLiteModule(TCRVirtualConnection* connection, std::string name)
    : Connection(connection), Name(std::move(name)) {}

TSQLiteModule::~TSQLiteModule() {
  // Tables free their error texts through the connection's entry points, which outlive them.
  Tables.Items.clear();
}

void TSQLiteModule::RegisterModule() {
  FillVirtualModule(ModuleRecord);
  const std::string name = Connection->EncodeString(Name);
  TSQLite3API& api = Connection->GetAPI();
  Connection->Check(api.sqlite3_create_module(api.DatabaseHandle, name.c_str(), &ModuleRecord,
                                              static_cast<TVirtualTableHost*>(this)));
}

TSQLiteVirtualTable* TSQLiteModule::CreateTable(const std::vector<std::string>& args) {
  if (args.size() < 3) return nullptr;
  // SQLite names the schema and the table unquoted; the keys are the names as SQL writes them.
  const std::string schema = Connection->SchemaKey(args[1]);
  const std::string table = Connection->TableKey(args[2]);
  TSQLiteVirtualTable* found = Tables.Find(schema, table);
  if (found != nullptr) found->VTab.Owner = found;
  return found;
}

TSQLiteVirtualTable* TSQLiteModule::ConnectTable(const std::vector<std::string>& args) {
  if (TSQLiteVirtualTable* found = CreateTable(args)) return found;
  // A table SQLite got back from a rollback of its drop: the registration it had serves it
  // (its next use finds what changed since, and the table is registered anew).
  if (args.size() < 3) return nullptr;
  return Tables.FindRetired(Connection->SchemaKey(args[1]), Connection->TableKey(args[2]));
}

TSQLite3API& TSQLiteModule::GetAPI() { return Connection->GetAPI(); }

bool TSQLiteModule::UseUnicode() const { return Connection->UseUnicode; }

bool TSQLiteModule::AnsiText() const { return Connection->AnsiText && !Connection->UseUnicode; }

TSQLiteVirtualTable* TSQLiteModule::FindVirtualTable(bool isCreate,
                                                     const std::vector<std::string>& args) {
  return isCreate ? CreateTable(args) : ConnectTable(args);
}

std::string TSQLiteModule::DateTimeToText(uint16_t kind, const Variant& value,
                                          uint16_t scale) const {
  std::string text;
  Connection->GetTypes().DateTimeToText(text, value, kind, scale);
  return text;
}

void TSQLiteModule::WriteDateTimeText(std::string& text, uint16_t kind, const Variant& value,
                                      uint16_t scale) const {
  Connection->GetTypes().DateTimeToText(text, value, kind, scale);
}

void TSQLiteModule::WriteDateText(std::string& text, int year, int month, int day) const {
  Connection->GetTypes().DateToText(text, year, month, day);
}

void TSQLiteModule::WriteVariantText(std::string& text, const Variant& value) const {
  Connection->GetTypes().VariantToText(text, value);
}

bool TSQLiteModule::KeepsBlobText(std::string_view bytes) const {
  return Connection->GetTypes().KeepsBlobText(bytes);
}

std::string TSQLiteModule::VariantToText(const Variant& value) const {
  std::string text;
  Connection->GetTypes().VariantToText(text, value);
  return text;
}

TBytes TSQLiteModule::VariantToBytes(const Variant& value) const {
  TBytes bytes;
  sqlite3_destructor_type destructor = SQLITE_TRANSIENT;
  Connection->GetTypes().VariantToBytes(bytes, value, destructor);
  return bytes;
}

// TCRVirtualConnection -------------------------------------------------------------------------

TCRVirtualConnection::TCRVirtualConnection() {
  SetProp(pkDirect, true);
  SetProp(pkEnableSharedCache, false);
  SetProp(pkUnixJulianDates, false);
  SetProp(pkDatabase, std::string(":memory:"));
  // Databases attached to it open with its flags: ATTACH of a file that does not exist creates
  // it, as sqlite3 does.
  SetProp(pkCreateDatabase, true);
  SetProp(pkCreateTablesPerStatement, int32_t{0});
  Module = std::make_unique<TSQLiteModule>(this, "LiteModule");
}

TCRVirtualConnection::~TCRVirtualConnection() {
  // The base destructor cannot reach this class's Disconnect.
  try {
    Disconnect();
  } catch (...) {
    // The database may still hold the virtual tables (a statement kept it open): SQLite may call
    // into them until it closes, so they are left alive rather than freed under it.
    if (Module && Module->Tables.Count() > 0) (void)Module.release();
    try {
      TSQLiteConnection::Disconnect();
    } catch (...) {
    }
  }
}

std::unique_ptr<TCRVirtualConnection> TCRVirtualConnection::CreateOwned(void* owner) {
  auto connection = CreateConnection<TCRVirtualConnection>();
  connection->Owner = owner;
  return connection;
}

const TCRCommandClass& TCRVirtualConnection::GetCommandClass() const {
  return TCRVirtualCommandClass::Instance();
}

std::unique_ptr<TCRRecordSet> TCRVirtualConnection::NewRecordSet() {
  return CreateData<TCRVirtualRecordSet>();
}

std::unique_ptr<TCRMetaData> TCRVirtualConnection::NewMetaData() {
  return CreateMetaData<TCRVirtualMetaData>();
}

std::unique_ptr<TCRMapRules> TCRVirtualConnection::GetMapRulesClass() {
  return TCRVirtualCommandClass::Instance().NewMapRules();
}

void TCRVirtualConnection::Connect(const std::string& connectString) {
  if (Connected) return;
  TSQLiteConnection::Connect(connectString);
  if (!Connected) return;
  try {
    Module->RegisterModule();
  } catch (...) {
    // A database without the module can hold none of the tables.
    try {
      TSQLiteConnection::Disconnect();
    } catch (...) {
    }
    throw;
  }
  FModuleRegistered = true;
}

void TCRVirtualConnection::Disconnect() {
  if (CreateTablesPerStatement == 0) {
    TSQLiteVirtualTables& tables = Module->Tables;
    while (tables.Count() > 0) {
      const TSQLiteVirtualTable& last = *tables.Items.back();
      DropVirtualTable(last.SchemaName, last.TableName);
    }
  }
  // The next open starts with a database that has no table and no schema, in either mode.
  CreatedCount = 0;
  TablesCreated = false;
  FCreated.clear();
  FCreatedInTransaction.clear();
  AttachedSchemas.clear();
  FModuleRegistered = false;
  // The database closes before the tables go: tables left created (per-statement mode) are
  // SQLite's until then. When it cannot close (a statement still runs over them), they stay.
  TSQLiteConnection::Disconnect();
  Module->Tables.Items.clear();
  Module->Tables.Retired.clear();
}

bool TCRVirtualConnection::SetProp(int code, const Variant& value) {
  if (code == pkCreateTablesPerStatement) {
    CreateTablesPerStatement = static_cast<uint8_t>(value.AsInteger());
    return true;
  }
  return TSQLiteConnection::SetProp(code, value);
}

bool TCRVirtualConnection::GetProp(int code, Variant& value) {
  if (code == pkCreateTablesPerStatement) {
    value = int32_t{CreateTablesPerStatement};
    return true;
  }
  return TSQLiteConnection::GetProp(code, value);
}

std::unique_ptr<TSQLiteVirtualTable> TCRVirtualConnection::GetVirtualTableClass(
    const std::string& schemaKey, const std::string& tableKey,
    std::unique_ptr<TVirtualData> data) {
  return std::make_unique<TSQLiteVirtualTable>(Module.get(), schemaKey, tableKey,
                                               std::move(data));
}

std::string TCRVirtualConnection::SchemaKey(const std::string& schemaName) {
  if (schemaName.empty() || SameText(schemaName, "main")) return {};
  return QuoteNameIfNeeded(schemaName);
}

std::string TCRVirtualConnection::TableKey(const std::string& tableName) {
  return QuoteNameIfNeeded(tableName);
}

namespace {
std::string FullName(const std::string& schemaKey, const std::string& tableKey) {
  return schemaKey.empty() ? tableKey : schemaKey + "." + tableKey;
}
}  // namespace

void TCRVirtualConnection::CheckRegistration(const std::string& schemaName,
                                             const std::string& tableName) {
  const std::string schemaKey = SchemaKey(schemaName);
  if (tableName.empty()) throw Exception(SVirtualTableNameEmpty);
  const std::string tableKey = TableKey(tableName);
  if (Module->Tables.Find(schemaKey, tableKey) != nullptr)
    throw EVirtualQueryError(Format(
        SVirtualTableAlreadyRegistered,
        {schemaKey.empty() ? tableName : schemaKey + "." + tableName}));
}

TSQLiteVirtualTable* TCRVirtualConnection::AddTable(const std::string& schemaName,
                                                    const std::string& tableName,
                                                    std::unique_ptr<TVirtualData> data) {
  Module->Tables.Add(GetVirtualTableClass(SchemaKey(schemaName), TableKey(tableName),
                                          std::move(data)));
  return Module->Tables.Items.back().get();
}

void TCRVirtualConnection::RunInternal(const std::string& sql) {
  struct TDepth {
    int32_t& d;
    explicit TDepth(int32_t& depth) : d(depth) { ++d; }
    ~TDepth() { --d; }
  } depth(FInternalDepth);
  ExecSQL(sql);
}

void TCRVirtualConnection::AttachSchema(const std::string& schemaKey,
                                        const std::string& schemaSQLName) {
  if (schemaKey.empty()) return;
  for (const std::string& s : AttachedSchemas)
    if (SameText(s, schemaKey)) return;
  // The name is pasted into SQL: it goes quoted, whatever the caller handed over.
  RunInternal("ATTACH DATABASE ':memory:' AS " + QuoteNameIfNeeded(schemaSQLName));
  AttachedSchemas.push_back(schemaKey);
}

bool TCRVirtualConnection::IsCreated(const TSQLiteVirtualTable* table) const {
  return std::find(FCreated.begin(), FCreated.end(), table) != FCreated.end();
}

bool TCRVirtualConnection::SQLiteTransactionOpen() {
  const TSQLite3API& api = GetAPI();
  return api.Direct && api.DatabaseHandle != nullptr &&
         sqlite3_get_autocommit(api.DatabaseHandle) == 0;
}

bool TCRVirtualConnection::SQLiteHasTable(const std::string& schemaKey,
                                           const std::string& tableKey) {
  TSQLite3API& api = GetAPI();
  if (api.DatabaseHandle == nullptr) return false;
  const TSQLInfo& info = GetSQLInfo();
  auto plain = [&info](const std::string& key) {
    return info.IsQuoted(key) ? info.UnQuote(key) : key;
  };
  const std::string schema = schemaKey.empty() ? "main" : plain(schemaKey);
  const std::string table = plain(tableKey);
  // Without a column name the call only asks whether the table exists.
  return api.sqlite3_table_column_metadata(api.DatabaseHandle, schema.c_str(), table.c_str(),
                                           nullptr, nullptr, nullptr, nullptr, nullptr,
                                           nullptr) == SQLITE_OK;
}

bool TCRVirtualConnection::StillCreated(const TSQLiteVirtualTable* table) {
  auto at = std::find(FCreatedInTransaction.begin(), FCreatedInTransaction.end(), table);
  if (at == FCreatedInTransaction.end()) return true;
  const bool known = SQLiteHasTable(table->SchemaName, table->TableName);
  // Known outside a transaction, it was committed: it stays.
  if (known && !SQLiteTransactionOpen()) FCreatedInTransaction.erase(at);
  return known;
}

bool TCRVirtualConnection::DropRetiredTable(const TSQLiteVirtualTable* table) {
  TSQLiteVirtualTables& tables = Module->Tables;
  auto at = std::find_if(tables.Retired.begin(), tables.Retired.end(),
                         [&](const auto& t) { return t.get() == table; });
  if (at == tables.Retired.end() || SQLiteTransactionOpen() ||
      tables.Find(table->SchemaName, table->TableName) != nullptr)
    return false;
  if (SQLiteHasTable(table->SchemaName, table->TableName))
    RunInternal("DROP TABLE IF EXISTS " + FullName(table->SchemaName, table->TableName));
  tables.Retired.erase(at);
  return true;
}

void TCRVirtualConnection::RecreateRolledBackTables() {
  // Tables made inside a transaction that was rolled back since are gone from SQLite: made
  // again now, outside any transaction, so that no later rollback takes them again.
  if (FCreatedInTransaction.empty() || SQLiteTransactionOpen()) return;
  const std::vector<const TSQLiteVirtualTable*> made = FCreatedInTransaction;
  for (const TSQLiteVirtualTable* table : made) {
    if (StillCreated(table)) continue;
    ForgetCreated(table);
    CreateVirtualTable(table->SchemaName, table->TableName);
  }
}

void TCRVirtualConnection::ForgetCreated(const TSQLiteVirtualTable* table) {
  const size_t before = FCreated.size();
  FCreated.erase(std::remove(FCreated.begin(), FCreated.end(), table), FCreated.end());
  FCreatedInTransaction.erase(
      std::remove(FCreatedInTransaction.begin(), FCreatedInTransaction.end(), table),
      FCreatedInTransaction.end());
  if (FCreated.size() != before && CreatedCount > 0) --CreatedCount;
}

void TCRVirtualConnection::CreateVirtualTable(const std::string& schemaName,
                                              const std::string& tableName) {
  const std::string schemaKey = SchemaKey(schemaName);
  const std::string tableKey = TableKey(tableName);
  const std::string fullName = FullName(schemaKey, tableKey);
  TSQLiteVirtualTable* table = Module->Tables.Find(schemaKey, tableKey);
  if (table == nullptr) throw EVirtualQueryError(Format(SVirtualTableNotFound, {fullName}));
  // A table SQLite already has is left as it is (a statement naming it twice, a command run
  // again before its record set closed).
  if (IsCreated(table)) {
    if (StillCreated(table)) return;
    ForgetCreated(table);
  }
  AttachSchema(schemaKey, schemaKey);
  // Counted before the statement runs, and given back when it fails, so that the next statement
  // tries this table again.
  ++CreatedCount;
  try {
    RunInternal("CREATE VIRTUAL TABLE " + fullName + " USING " + Module->Name);
  } catch (...) {
    --CreatedCount;
    throw;
  }
  FCreated.push_back(table);
  if (!SQLiteTransactionOpen()) return;
  FCreatedInTransaction.push_back(table);
  // Created inside a transaction, the table is in it without the savepoints open around it:
  // one opened and released here tells it where it joined, so that a ROLLBACK TO one of them
  // undoes what it changes from now on.
  RunInternal("SAVEPOINT travo_enlist");
  RunInternal("RELEASE travo_enlist");
}

void TCRVirtualConnection::DropVirtualTable(const std::string& schemaName,
                                            const std::string& tableName) {
  const std::string schemaKey = SchemaKey(schemaName);
  const std::string tableKey = TableKey(tableName);
  TSQLiteVirtualTable* table = Module->Tables.Find(schemaKey, tableKey);
  if (table == nullptr) return;
  // A table SQLite never had needs no statement (its schema may not even be attached).
  const bool created = IsCreated(table);
  const bool inTransaction = created && Connected && SQLiteTransactionOpen();
  if (created && Connected) RunInternal("DROP TABLE IF EXISTS " + FullName(schemaKey, tableKey));
  ForgetCreated(table);
  if (inTransaction)
    Module->Tables.Retire(table);
  else
    Module->Tables.Remove(table);
}

// TCRVirtualCommandClass -----------------------------------------------------------------------

const TCRVirtualCommandClass& TCRVirtualCommandClass::Instance() {
  static TCRVirtualCommandClass instance;
  return instance;
}

std::unique_ptr<TCRCommand> TCRVirtualCommandClass::NewCommand() const {
  return std::make_unique<TCRVirtualCommand>();
}

std::unique_ptr<TSQLInfo> TCRVirtualCommandClass::NewSQLInfo() const {
  return std::make_unique<TCRVirtualSQLInfo>(GetParserClass());
}

std::unique_ptr<TCRMapRules> TCRVirtualCommandClass::NewMapRules() const {
  return std::make_unique<TVirtualMapRules>();
}

// TCRVirtualCommand ----------------------------------------------------------------------------

TCRVirtualCommand::TCRVirtualCommand()
    : TablesInfo(std::make_unique<TCRTablesInfo>(
          TCRVirtualCommandClass::Instance().GetTableInfoClass())) {}

TCRVirtualCommand::~TCRVirtualCommand() = default;

TCRVirtualConnection* TCRVirtualCommand::VirtualConnection() const {
  return dynamic_cast<TCRVirtualConnection*>(Connection);
}

void TCRVirtualCommand::Prepare() {
  // Preparing names the tables: SQLite must know them by then.
  if (!GetPrepared()) CreateVirtualTables();
  TSQLiteCommand::Prepare();
}

void TCRVirtualCommand::InternalExecute() {
  CreateVirtualTables();
  TSQLiteCommand::InternalExecute();
}

void TCRVirtualCommand::ParseTables() {
  TablesInfo->Clear();
  TablesInfo->SetCaseSensitive(false);
  GetSQLInfo().ParseTablesInfo(NativeSQL, *TablesInfo);
}

std::vector<std::pair<std::string, std::string>> TCRVirtualCommand::StatementTables() {
  std::vector<std::pair<std::string, std::string>> result;
  const TSQLInfo& info = GetSQLInfo();
  for (int i = 0; i < TablesInfo->Count(); ++i) {
    const TSQLObjectName parts = info.SplitObjectName(TablesInfo->GetItem(i)->GetTableName());
    const bool seen = std::any_of(result.begin(), result.end(), [&](const auto& p) {
      return SameText(p.first, parts.Catalog) && SameText(p.second, parts.Name);
    });
    if (!seen) result.emplace_back(parts.Catalog, parts.Name);
  }
  return result;
}

void TCRVirtualCommand::CreateVirtualTables() {
  TCRVirtualConnection* connection = VirtualConnection();
  // The connection's own statements, and those it runs before its module is registered, need no
  // virtual table.
  if (connection == nullptr || !connection->FModuleRegistered || connection->FInternalDepth > 0)
    return;
  TSQLiteVirtualTables* tables = connection->GetVirtualTables();
  if (tables == nullptr) return;
  connection->RecreateRolledBackTables();
  if (connection->TablesCreated && connection->CreatedCount >= tables->Count()) return;
  if (connection->CreateTablesPerStatement == 1) {
    ParseTables();
    for (const auto& [schema, table] : StatementTables())
      connection->CreateVirtualTable(schema, table);
  } else {
    const int from = std::max(connection->CreatedCount, 0);
    const int to = tables->Count();
    for (int i = from; i < to && i < tables->Count(); ++i) {
      const TSQLiteVirtualTable& t = *tables->Items[static_cast<size_t>(i)];
      connection->CreateVirtualTable(t.SchemaName, t.TableName);
    }
    // Tables before `from` that were never created (one failed earlier): SQLite needs them too.
    for (int i = 0; i < from && i < tables->Count(); ++i) {
      const TSQLiteVirtualTable& t = *tables->Items[static_cast<size_t>(i)];
      if (!connection->IsCreated(&t)) connection->CreateVirtualTable(t.SchemaName, t.TableName);
    }
  }
  connection->TablesCreated = true;
}

void TCRVirtualCommand::DropVirtualTables() {
  TCRVirtualConnection* connection = VirtualConnection();
  if (connection == nullptr || connection->CreateTablesPerStatement != 1) return;
  for (const auto& [schema, table] : StatementTables()) connection->DropVirtualTable(schema, table);
  connection->TablesCreated = false;
  connection->CreatedCount = 0;
}

// TCRVirtualRecordSet --------------------------------------------------------------------------

uint16_t TCRVirtualRecordSet::GetDBTypeByName(const std::string& typeName, int32_t& length,
                                              int32_t& scale) {
  const uint16_t code = VirtualConverterManager().GetDBTypeByName(typeName, false);
  // TIME(3): the one number of a time type is its fraction digits.
  if ((code == vqTime || code == vqDateTime || code == vqTimestamp) && scale == -1) {
    scale = length;
    length = -1;
  }
  return code;
}

uint16_t TCRVirtualRecordSet::GetDBTypeByStorageClass(int storageClass) {
  return VirtualConverterManager().GetDBTypeByStorageClass(storageClass, false);
}

TDataKind TCRVirtualRecordSet::GetDataTypeOfDBType(uint16_t code, TDataKind& subKind) {
  subKind = 0;
  if (code == vqNumeric) {
    const TCRCommand* command = Command.get();
    const TCRConnection* connection = GetConnection();
    if (command->NumericAsBCD || (connection && connection->NumericAsBCD)) return dkFMTBCD;
    if (command->NumericAsCurrency || (connection && connection->NumericAsCurrency)) return dkBCD;
    return dkFloat;
  }
  return TVirtualConverterManager::GetDataKind(code);
}

namespace {

// A registered name as SQLite reports it: without the quotes a schema key may carry.
std::string_view RegisteredName(std::string_view name) {
  if (name.size() >= 2 && name.front() == '"' && name.back() == '"')
    return name.substr(1, name.size() - 2);
  return name;
}

}  // namespace

bool TCRVirtualRecordSet::IsTypedTable(const std::string& database, const std::string& table) {
  TSQLiteVirtualTables* tables = RegisteredTables();
  if (tables == nullptr) return false;
  for (const auto& item : tables->Items)
    if (SameText(RegisteredName(item->TableName), table) &&
        (item->SchemaName.empty() || database.empty() ||
         SameText(RegisteredName(item->SchemaName), database)))
      return true;
  return false;
}

void TCRVirtualRecordSet::CreateCommand() { SetCommand(std::make_unique<TCRVirtualCommand>()); }

TSQLiteVirtualTables* TCRVirtualRecordSet::RegisteredTables() const {
  auto* connection = dynamic_cast<TCRVirtualConnection*>(GetConnection());
  return connection ? connection->GetVirtualTables() : nullptr;
}

void TCRVirtualRecordSet::InternalPrepare() {
  VirtualCommand()->CreateVirtualTables();
  TSQLiteRecordSet::InternalPrepare();
}

void TCRVirtualRecordSet::InternalOpen(bool reopen) {
  if (!reopen) VirtualCommand()->CreateVirtualTables();
  TSQLiteRecordSet::InternalOpen(reopen);
}

void TCRVirtualRecordSet::InternalClose() {
  TSQLiteRecordSet::InternalClose();
  VirtualCommand()->DropVirtualTables();
}

void TCRVirtualRecordSet::Reopen() {
  if (TSQLiteVirtualTables* tables = RegisteredTables()) {
    for (const auto& table : tables->Items) {
      table->Data->RecordSetNotify(true);
      // Plans are built again for the new run; statements still prepared carry their own.
      table->Data->ResetPlans();
    }
  }
  InReopen = true;
  try {
    TSQLiteRecordSet::Reopen();
  } catch (...) {
    InReopen = false;
    throw;
  }
  InReopen = false;
}

void TCRVirtualRecordSet::CheckFetchCanceled(bool& cancel) {
  TSQLiteRecordSet::CheckFetchCanceled(cancel);
  if (InReopen) return;
  if (TSQLiteVirtualTables* tables = RegisteredTables())
    for (const auto& table : tables->Items) table->Data->RecordSetNotify(false);
}

void TCRVirtualRecordSet::DoAfterFetch() {
  TSQLiteRecordSet::DoAfterFetch();
  if (TSQLiteVirtualTables* tables = RegisteredTables())
    for (const auto& table : tables->Items) table->Data->RecordSetNotifyDone();
}

void TCRVirtualRecordSet::SetSQL(const std::string& sql) {
  TSQLiteRecordSet::SetSQL(sql);
  // The next preparation decides afresh whether the statement returns rows.
  Command->CommandResultKind = rkUnknown;
}

// TCRVirtualSQLInfo ----------------------------------------------------------------------------

void TCRVirtualSQLInfo::ParseTablesInfo(const std::string& sql, TCRTablesInfo& tablesInfo) const {
  TRAVO_ASSERT(ParserClass != nullptr);
  auto parser = ParserClass(sql);
  parser->OmitBlank = true;
  parser->OmitComment = true;
  tablesInfo.BeginUpdate();
  struct TEnd {
    TCRTablesInfo& t;
    ~TEnd() { t.EndUpdate(); }
  } end{tablesInfo};
  std::string lexem;
  int depth = 0;
  TLexemCode code = parser->GetNext(lexem);
  while (code != lxEndOfText) {
    // The next SELECT anywhere, inside parentheses too.
    if (code != lxSelect) {
      if (code == lxLeftParen) ++depth;
      if (code == lxRightParen) --depth;
      code = parser->GetNext(lexem);
      continue;
    }
    // Its FROM, at the SELECT's own depth; a parenthesis closing first ends the SELECT.
    const int selectDepth = depth;
    code = parser->GetNext(lexem);
    while (code != lxEndOfText) {
      if (code == lxLeftParen) {
        ++depth;
      } else if (code == lxRightParen) {
        if (depth == selectDepth) break;
        --depth;
      } else if (code == lxFrom && depth == selectDepth) {
        break;
      }
      code = parser->GetNext(lexem);
    }
    if (code != lxFrom) continue;
    ReadTableList(*parser, tablesInfo, false);
    // The lexem that ended the list is read again, so that parentheses stay counted and a
    // SELECT ending it is seen.
    parser->Back();
    code = parser->GetNext(lexem);
    if (code == lxSelect) continue;
    if (code == lxLeftParen) ++depth;
    if (code == lxRightParen) --depth;
    code = parser->GetNext(lexem);
  }
  for (int i = 0; i < tablesInfo.Count(); ++i) {
    TCRTableInfo* t = tablesInfo.GetItem(i);
    const std::string full = t->GetTableName();
    t->SetProviderTableName(full);
    t->SetTableName(SplitObjectName(full).Name);
  }
}

// TCRVirtualMetaData ---------------------------------------------------------------------------

std::unique_ptr<TCRRecordSet> TCRVirtualMetaData::CreateRecordSet() {
  return CreateData<TCRVirtualRecordSet>();
}

}  // namespace travo

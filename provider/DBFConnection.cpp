#include "provider/DBFConnection.h"

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <iterator>
#include <set>

#include "dbf/DBFConsts.h"
#include "dbf/DBFIndexes.h"
#include "dbf/DBFParser.h"
#include "dbf/DBFRollbackJournal.h"
#include "platform/FileSystem.h"
#include "platform/Format.h"
#include "platform/Locale.h"
#include "platform/SysUtils.h"
#include "platform/TextUtils.h"
#include "provider/DBFDataTypeMap.h"
#include "virtual/VirtualDataTypeMap.h"

namespace travo {

namespace {

std::atomic<bool> GIgnoreIndexErrors{false};

}  // namespace

bool DBFIgnoreIndexErrors() { return GIgnoreIndexErrors.load(); }

// TDBFTables -----------------------------------------------------------------------------------

TDBFTable* TDBFTables::Find(std::string_view normalizedName) const {
  for (const auto& t : Items)
    if (SameTextAscii(t->NormalizedName, normalizedName)) return t.get();
  return nullptr;
}

TDBFTable& TDBFTables::Add(std::unique_ptr<TDBFTable> table) {
  Items.push_back(std::move(table));
  return *Items.back();
}

void TDBFTables::Delete(const TDBFTable* table) {
  std::erase_if(Items, [&](const auto& t) { return t.get() == table; });
}

// TDBFVirtualConnection ------------------------------------------------------------------------

std::unique_ptr<TSQLiteTypes> TDBFVirtualConnection::NewTypes() {
  return std::make_unique<TDBFVirtualTypes>(this);
}

std::unique_ptr<TSQLiteFunctionManager> TDBFVirtualConnection::NewFunctionManager() {
  return std::make_unique<TDBFFunctionManager>(this, this);
}

std::unique_ptr<TCRRecordSet> TDBFVirtualConnection::NewRecordSet() {
  return CreateData<TDBFDirectRecordSet>();
}

void TDBFVirtualConnection::Connect(const std::string& connectString) {
  if (Connected) return;
  TCRVirtualConnection::Connect(connectString);
  if (!Connected) return;
  // The DBF functions replace SQLite's own of the same name and argument count.
  RegisterDBFFunctions(static_cast<TDBFFunctionManager&>(GetFunctionManager()));
}

bool TDBFVirtualConnection::GetColumnInfo(std::string_view tableName,
                                          std::string_view columnName, Variant& typeName,
                                          Variant& dataLength) {
  TSQLiteVirtualTables* tables = GetVirtualTables();
  if (tables == nullptr) return false;
  const std::string unquoted = SQLiteInfo().IsQuoted(tableName)
                                   ? SQLiteInfo().UnQuote(tableName)
                                   : std::string(tableName);
  for (const auto& t : tables->Items) {
    const std::string name = SQLiteInfo().IsQuoted(t->TableName)
                                 ? SQLiteInfo().UnQuote(t->TableName)
                                 : t->TableName;
    if (!SameTextAscii(name, unquoted) || !t->Data) continue;
    TVirtualData& data = *t->Data;
    if (data.Fields.empty()) data.PrepareFields();
    for (const TVirtualFieldDesc& f : data.Fields) {
      if (f.Hidden || !SameTextAscii(f.Name, columnName)) continue;
      typeName = data.GetFieldTypeName(f);
      dataLength = static_cast<int32_t>(f.Length);
      return true;
    }
    return false;
  }
  return false;
}

// TDBFDatabase ---------------------------------------------------------------------------------

namespace {
void CommitTogether(TDBFDatabase& database);
}  // namespace

TDBFDatabase::TDBFDatabase(TDBFDirectConnector* connector,
                           TDBFVirtualConnection* virtualConnection)
    : Connector(connector), VirtualConnection(virtualConnection),
      CommitGroup(std::make_shared<TDBFCommitGroup>()) {
  CommitGroup->PrepareAll = [this] { CommitTogether(*this); };
}

bool TDBFDatabase::SetProp(int code, const Variant& value) {
  if (code == pkDatabase) Path = ExcludeTrailingPathDelimiter(VarToStr(value));
  return true;
}

std::string TDBFDatabase::SchemaKey() const { return VirtualConnection->SchemaKey(Path); }

TDBFIdentifierCase TDBFDatabase::IdentifierCase() const {
  return Connector != nullptr && Connector->Connection != nullptr
             ? Connector->Connection->Options.IdentifierCase
             : icOriginal;
}

std::string TDBFDatabase::CasedName(const std::string& name) const {
  return Connector != nullptr && Connector->Connection != nullptr
             ? Connector->Connection->Options.CasedName(name)
             : name;
}

std::string TDBFDatabase::Normalize(const std::string& name) const {
  return VirtualConnection->TableKey(name);
}

TDBFData* TDBFDatabase::DataOf(const TDBFTable& table) {
  if (table.VirtualTable == nullptr) return nullptr;
  return static_cast<TDBFData*>(table.VirtualTable->Data.get());
}

void TDBFDatabase::LoadTables() {
  // Sorted by byte value: of names equal ignoring case the first file is the table.
  for (const std::string& file : ListFiles(Path, ".dbf")) {
    if (file.size() <= 4) continue;
    std::string tableName =
        CasedName(AsciiUpperCase(std::string_view(file).substr(0, file.size() - 4)));
    std::string normalized = Normalize(tableName);
    if (Tables.Find(normalized) != nullptr) continue;
    auto table = std::make_unique<TDBFTable>();
    table->FileName = file;
    table->SchemaName = SchemaKey();
    table->TableName = std::move(tableName);
    table->NormalizedName = std::move(normalized);
    Tables.Add(std::move(table));
  }
}

void TDBFDatabase::ActivateTable(TDBFTable& table) {
  if (!table.Registered) {
    Connector->RegisterTable(table);
    try {
      CheckDeclarable(table);
    } catch (...) {
      if (TSQLiteVirtualTables* registered = VirtualConnection->GetVirtualTables())
        registered->Remove(table.VirtualTable);
      table.VirtualTable = nullptr;
      table.Registered = false;
      throw;
    }
  }
  VirtualConnection->CreateVirtualTable(Path, table.TableName);
}

void TDBFDatabase::CheckDeclarable(const TDBFTable& table) {
  TDBFData& data = *DataOf(table);
  // A connection that keeps its files open between statements keeps the walk with them.
  struct DeferGuard {
    TDBFDBase& t;
    ~DeferGuard() { t.DeferIndexWalk = false; }
  } defer{*data.Table};
  data.Table->DeferIndexWalk = data.CloseWhenUnused;
  data.PrepareFields();
  // SQLite compares column names ignoring ASCII case.
  std::set<std::string> names;
  for (const TVirtualFieldDesc& f : data.Fields) {
    if (f.Hidden) continue;
    if (!names.insert(AsciiUpperCase(f.Name)).second)
      throw Exception(Format(SDBFDuplicateField, {table.TableName, f.Name}));
  }
  if (names.empty()) throw Exception(Format(SDBFNoFields, {table.TableName}));
}

TDBFTable* TDBFDatabase::FindOrAddTable(const std::string& nameText) {
  const TSQLInfo& info = SQLiteInfo();
  std::string name = info.IsQuoted(nameText) ? info.UnQuote(nameText) : nameText;
  // SQLite names a missing table of the folder's schema "<folder>.<table>".
  const std::string upperName = AsciiUpperCase(name);
  const std::string upperPath = AsciiUpperCase(Path);
  if (!upperPath.empty() && upperName.starts_with(upperPath)) {
    name.erase(0, Path.size());
    size_t skip = 0;
    while (skip < name.size() &&
           (name[skip] == '"' || name[skip] == '\'' || name[skip] == '.' || name[skip] == '['))
      ++skip;
    name.erase(0, skip);
    if (!name.empty() && (name.back() == '"' || name.back() == ']')) name.pop_back();
  }
  CheckTableNameInsideFolder(name);
  TDBFTable* table = Tables.Find(Normalize(AsciiUpperCase(name)));
  if (table == nullptr) {
    const std::string file = FindFileIgnoringCase(Path, name + ".dbf");
    if (file.empty()) return nullptr;
    auto added = std::make_unique<TDBFTable>();
    added->FileName = file;
    added->SchemaName = SchemaKey();
    added->TableName = CasedName(name);
    added->NormalizedName = Normalize(added->TableName);
    table = &Tables.Add(std::move(added));
  }
  try {
    ActivateTable(*table);
  } catch (...) {
    if (table->Registered && table->VirtualTable != nullptr) {
      if (TSQLiteVirtualTables* registered = VirtualConnection->GetVirtualTables())
        registered->Remove(table->VirtualTable);
    }
    const std::string file = IncludeTrailingPathDelimiter(Path) + table->FileName;
    Tables.Delete(table);
    // A table dropped by another connection since its file was found is not there.
    if (!FileExists(file)) return nullptr;
    throw;
  }
  return table;
}

void TDBFDatabase::DropTable(const std::string& nameText) {
  const TSQLInfo& info = SQLiteInfo();
  const std::string name = info.IsQuoted(nameText) ? info.UnQuote(nameText) : nameText;
  TDBFTable* table = Tables.Find(Normalize(AsciiUpperCase(name)));
  if (table == nullptr) return;
  VirtualConnection->DropVirtualTable(Path, table->TableName);
  Tables.Delete(table);
}

namespace {

// The table file a report of a changed or vanished table names; empty for any other report.
std::string ChangedTableFile(const std::string& message) {
  // The table engine's text, naming the table file (see TDBFDBase::OpenFile).
  size_t at = message.find(SStructureChangedText);
  if (at != std::string::npos)
    return std::string(
        TrimBlanks(std::string_view(message).substr(at + SStructureChangedText.size())));
  // A file that cannot be opened because it is no longer there: the table was dropped since.
  static constexpr std::string_view missing = "Cannot open file \"";
  at = message.find(missing);
  if (at == std::string::npos) return {};
  const size_t from = at + missing.size();
  const size_t to = message.find('"', from);
  if (to == std::string::npos) return {};
  // Missing when the statement opened it: dropped since, or between two names for a moment (a
  // drop refused part-way gives the files their names back). The table is looked up again
  // either way, and the statement meets it as it is now.
  const std::string gone = "\". " + SysErrorMessage(ENOENT);
  if (message.compare(to, gone.size(), gone) != 0) return {};
  return message.substr(from, to - from);
}

// The report's file is the table's, or its memo or index file gone with it: a drop takes the
// table file first, so a statement that opened the table file just before finds the memo file
// gone next, and the table no longer there.
bool ReportsTable(const TDBFDBase& table, const std::string& file) {
  const std::string& own = table.GetFileName();
  if (own == file) return true;
  return ChangeFileExt(own, "") == ChangeFileExt(file, "") && !FileExists(own);
}

}  // namespace

bool TDBFDatabase::RegisterChangedTable(const std::string& message) {
  const std::string file = ChangedTableFile(message);
  if (file.empty()) return false;
  for (const auto& t : Tables.Items) {
    TDBFData* data = DataOf(*t);
    if (data == nullptr || !data->Table || !ReportsTable(*data->Table, file)) continue;
    TDBFDBase& old = *data->Table;
    // A table only read in the transaction holds nothing its new registration would lose.
    if (old.IsInTransaction() && old.UndoLogMark() > 0) return false;
    // SQLite ends no transaction of a table it drops: its part (the hold on its files) ends here.
    if (old.IsInTransaction()) data->RollbackTransaction();
    const std::string name = VirtualConnection->QuoteNameIfNeeded(t->TableName);
    VirtualConnection->DropVirtualTable(Path, t->TableName);
    Tables.Delete(t.get());
    // A file gone since (dropped, not made anew) leaves the table unknown: the statement run
    // again then fails as for any table the folder does not hold.
    FindOrAddTable(name);
    return true;
  }
  // A table whose drop a rollback gave back to SQLite is served by its old registration until
  // SQLite lets it go: then the name is unknown, or registered anew where the file is there.
  if (TSQLiteVirtualTables* registered = VirtualConnection->GetVirtualTables())
    for (const auto& retired : registered->Retired) {
      const auto* data = dynamic_cast<const TDBFData*>(retired->Data.get());
      if (data == nullptr || !data->Table || !ReportsTable(*data->Table, file)) continue;
      return VirtualConnection->DropRetiredTable(retired.get());
    }
  return false;
}

bool TDBFDatabase::RegisterChangedTables() {
  std::vector<std::string> reports;
  for (const auto& t : Tables.Items) {
    TDBFData* data = DataOf(*t);
    // A table whose files are open now is read as it is; one never read has nothing to compare.
    if (data == nullptr || !data->Table || !data->Opened || data->Table->IsOpen()) continue;
    try {
      data->Table->OpenFile(true, false);
      t->VirtualTable->CloseIfUnused();
    } catch (Exception& e) {
      reports.push_back(e.Message);
    }
  }
  bool registered = false;
  for (const std::string& report : reports) registered = RegisterChangedTable(report) || registered;
  return registered;
}

// Connectors -----------------------------------------------------------------------------------

TCustomDBFDirectConnector::TCustomDBFDirectConnector(TDBFConnection* connection, bool useUnicode)
    : Connection(connection), UseUnicode(useUnicode) {}

TCustomDBFDirectConnector::~TCustomDBFDirectConnector() {
  if (VirtualConnection) {
    try {
      VirtualConnection->Disconnect();
    } catch (...) {
    }
  }
}

void TCustomDBFDirectConnector::ConnectDatabase() { RaiseAbstractError(); }
void TCustomDBFDirectConnector::DisconnectDatabase() { RaiseAbstractError(); }
bool TCustomDBFDirectConnector::SetProp(int, const Variant&) { RaiseAbstractError(); }

TDBFDirectConnector::TDBFDirectConnector(TDBFConnection* connection, bool useUnicode)
    : TCustomDBFDirectConnector(connection, useUnicode) {
  VirtualConnection = CreateConnection<TDBFVirtualConnection>();
  VirtualConnection->Owner = this;
  VirtualConnection->SetProp(pkUseUnicode, useUnicode);
}

TDBFDirectConnector::~TDBFDirectConnector() {
  // The tables' sources go with the virtual connection, before the folder's list of them.
  if (VirtualConnection) {
    try {
      VirtualConnection->Disconnect();
    } catch (...) {
    }
  }
  Database.reset();
}

bool TDBFDirectConnector::SetProp(int code, const Variant& value) {
  if (code == pkDatabase) {
    Path = VarToStr(value);
    Database = std::make_unique<TDBFDatabase>(this, &DBFVirtualConnection());
    Database->SetProp(pkDatabase, value);
  }
  return true;
}

void TDBFDirectConnector::ConnectDatabase() {
  std::error_code ec;
  if (Database->Path.empty() || !std::filesystem::is_directory(Database->Path, ec))
    throw Exception(Format(SDBFInvalidPath, {Database->Path}));
  // Exclusive keeps every other connection from putting a table in the folder as well as from
  // its tables' files; refused "in use" where another holds the folder.
  if (Connection->Options.ConnectMode == cmExclusive)
    FolderHold = std::make_unique<TDBFFolderHold>(Database->Path);
  const TDBFFolderHold::TUse use(FolderHold.get());
  VirtualConnection->Connect("");
  try {
    // Files a maintenance statement was putting in place when its process died are set right
    // before any table is read; a super-journal a dead commit left with no journal that could
    // still name it (its process died undoing the commit) goes.
    TDBFDBase::RecoverMaintenance(Database->Path);
    try {
      SweepSuperJournals(IncludeTrailingPathDelimiter(Database->Path));
    } catch (const Exception&) {
      // Left for the next connect: no journal reads it.
    }
    Database->LoadTables();
    VirtualConnection->AttachSchema(VirtualConnection->SchemaKey(Database->Path),
                                    Database->Path);
    std::vector<const TDBFTable*> broken;
    for (const auto& table : Database->Tables.Items) {
      try {
        Database->ActivateTable(*table);
      } catch (Exception& e) {
        // A table dropped by another connection since the folder was listed is not there.
        const bool gone = !FileExists(IncludeTrailingPathDelimiter(Database->Path) +
                                      table->FileName);
        if (!gone && !Connection->Options.IgnoreBrokenTables) {
          // One table stops the whole folder: say which, and how to go on.
          e.Message = Format(SDBFTableBroken, {table->TableName,
                                               IncludeTrailingPathDelimiter(Database->Path) +
                                                   table->FileName,
                                               e.Message});
          throw;
        }
        // A table that cannot be opened or declared is left out; the others stay usable.
        if (table->Registered && table->VirtualTable != nullptr)
          VirtualConnection->GetVirtualTables()->Remove(table->VirtualTable);
        broken.push_back(table.get());
      }
    }
    for (const TDBFTable* t : broken) Database->Tables.Delete(t);
  } catch (...) {
    DisconnectDatabase();
    throw;
  }
}

void TDBFDirectConnector::DisconnectDatabase() {
  const struct TLetGo {
    std::unique_ptr<TDBFFolderHold>& Hold;
    ~TLetGo() { Hold.reset(); }  // once the tables' files are closed
  } letGo{FolderHold};
  VirtualConnection->Disconnect();
  // The registrations went with the virtual connection.
  if (Database)
    for (const auto& t : Database->Tables.Items) {
      t->Registered = false;
      t->VirtualTable = nullptr;
    }
}

void TDBFDirectConnector::RegisterTable(TDBFTable& table) {
  const TDBFConnection& c = *Connection;
  // The file's whole name: a table name holding a dot would otherwise read as name.extension.
  auto data = std::make_unique<TDBFData>(Database->Path, table.FileName, c.DBFFormat);
  data->SetTableOptions(c.TableOptions());
  data->CommitGroup = Database->CommitGroup;
  table.VirtualTable = VirtualConnection->RegisterTable(Database->Path, table.TableName,
                                                        std::move(data));
  table.Registered = true;
}

// TDBFDirectCommand ----------------------------------------------------------------------------

const TDBFDirectCommandClass& TDBFDirectCommandClass::Instance() {
  static const TDBFDirectCommandClass instance;
  return instance;
}

std::unique_ptr<TCRCommand> TDBFDirectCommandClass::NewCommand() const {
  return std::make_unique<TDBFDirectCommand>();
}

std::unique_ptr<TSQLInfo> TDBFDirectCommandClass::NewSQLInfo() const {
  return std::make_unique<TDBFSQLInfo>(GetParserClass());
}

bool TDBFSQLInfo::QuotesNeeded(std::string_view name) const {
  if (TCRVirtualSQLInfo::QuotesNeeded(name)) return true;
  if (name.find('.') != std::string_view::npos) return true;
  return DBFParser::DBFKeywordLexems().IndexOf(AsciiUpperCase(name)) >= 0;
}

void TDBFDirectCommand::SetConnection(TCRConnection* connection) {
  if (auto* dbf = dynamic_cast<TDBFConnection*>(connection)) {
    FDBFConnection = dbf;
    TCRVirtualCommand::SetConnection(dbf->GetVirtualConnection());
    return;
  }
  FDBFConnection = nullptr;
  TCRVirtualCommand::SetConnection(connection);
}

std::string TDBFDirectCommand::ParseSQL(const std::string& sql, TParamDescs* params,
                                        const std::string& renamePrefix) {
  FStatementKind = dsNone;
  return TCRVirtualCommand::ParseSQL(sql, params, renamePrefix);
}

void TDBFDirectCommand::Prepare() {
  if (!GetPrepared()) {
    FRetried.clear();
    FRedescribed = 0;
  }
  TCRVirtualCommand::Prepare();
}

void TDBFDirectCommand::InternalPrepare() {
  if (FStatementKind == dsNone) ParseDBFStatement();
  // A recognised statement is not SQLite's to prepare.
  if (FStatementKind == dsNone) TCRVirtualCommand::InternalPrepare();
}

void TDBFDirectCommand::InternalExecute() {
  if (FStatementKind == dsNone) {
    ExecuteSQLite();
    return;
  }
  RowsAffected = 0;
  CommandResultKind = rkNoResultSet;
  CheckNoTransaction();
  if (FStatementKind == dsCreateTable || FStatementKind == dsCreateTableIfNotExists ||
      FStatementKind == dsCreateTableAsSelect)
    ExecuteCreateTable();
  else
    ExecuteOnTable();
}

void TDBFDirectCommand::ExecuteSQLite() {
  // Each retry uses up a name or one of the few registrations anew: the loop ends.
  for (;;) {
    try {
      TCRVirtualCommand::InternalExecute();
      return;
    } catch (Exception& e) {
      // Rows of a batch or statements of the text that ran before the failure stay done: the
      // statement cannot run again from its start.
      // A statement prepared before its table was dropped and made again elsewhere fails
      // SQLite's own preparing again with "no such table" until the table is registered anew.
      if (BatchProcessedRows > 0 || RowsAffected > 0 ||
          !(FindMissingTable(e.Message) || RetryChangedStructure(e.Message) ||
            RetryReadBeforeHold(e.Message)))
        throw;
      // The statement that failed runs again; SQLite prepares it anew for the new schema.
    }
  }
}

void TDBFDirectCommand::Execute() {
  // Each execution may look for a missing table once: one dropped before may be there again.
  FRetried.clear();
  FRedescribed = 0;
  FHeldLate = 0;
  // Every execution reads its text again; a recognised statement lasts one execution.
  struct Reset {
    TDBFStatementKind& kind;
    ~Reset() { kind = dsNone; }
  } reset{FStatementKind};
  if (!GetPrepared() && FStatementKind == dsNone) ParseDBFStatement();
  // The statement of a connection that holds the folder has its folder lock.
  TDBFDatabase* database = FDBFConnection ? FDBFConnection->GetDatabase() : nullptr;
  const TDBFFolderHold::TUse use(
      database && database->Connector ? database->Connector->FolderHold.get() : nullptr);
  TCRVirtualCommand::Execute();
}

void TDBFDirectCommand::Unprepare() {
  if (FStatementKind == dsNone) {
    TCRVirtualCommand::Unprepare();
  } else {
    SetCursorState(cuInactive);
  }
  FStatementKind = dsNone;
}

void TDBFDirectCommand::Check(int resultCode) {
  TDBFDatabase* database = FDBFConnection ? FDBFConnection->GetDatabase() : nullptr;
  if (resultCode == SQLITE_ERROR && database != nullptr && SQLiteConnection() != nullptr) {
    std::string message;
    SQLiteConnection()->GetErrorInfo(resultCode, message);
    if (FindMissingTable(message)) {
      InternalPrepare();
      return;
    }
    // A column SQLite does not know may be one the file has gained since: the tables are
    // looked at again (once per execution, and only on a failed prepare).
    if (RetryChangedStructure(message, true)) {
      InternalPrepare();
      return;
    }
  }
  TCRVirtualCommand::Check(resultCode);
}

bool TDBFDirectCommand::FindMissingTable(const std::string& message) {
  TDBFDatabase* database = FDBFConnection ? FDBFConnection->GetDatabase() : nullptr;
  static constexpr std::string_view marker = "no such table:";
  const size_t at = message.find(marker);
  if (database == nullptr || at == std::string::npos) return false;
  const std::string name(TrimBlanks(std::string_view(message).substr(at + marker.size())));
  // Once per name: when SQLite still misses a table that was registered, the error stands.
  return FRetried.insert(AsciiUpperCase(name)).second && database->FindOrAddTable(name) != nullptr;
}

bool TDBFDirectCommand::RetryReadBeforeHold(const std::string& message) {
  // The table is held now: the statement reads it again under the hold (once per table, as
  // the refusal comes once).
  return ReportsReadBeforeHold(message) && ++FHeldLate <= kHeldLateRetries;
}

bool TDBFDirectCommand::RetryChangedStructure(const std::string& message, bool lookAtTables) {
  TDBFDatabase* database = FDBFConnection ? FDBFConnection->GetDatabase() : nullptr;
  if (FRedescribed >= kStructureReads || database == nullptr) return false;
  ++FRedescribed;
  return database->RegisterChangedTable(message) ||
         (lookAtTables && database->RegisterChangedTables());
}

std::string PlainTableName(const std::string& name) {
  return SQLiteInfo().IsQuoted(name) ? SQLiteInfo().UnQuote(name) : name;
}

TDBFDatabase& TDBFDirectCommand::Database() const {
  TDBFDatabase* database = FDBFConnection ? FDBFConnection->GetDatabase() : nullptr;
  if (database == nullptr) throw Exception(SConnectionNotDefined);
  return *database;
}

TDBFTable* TDBFDirectCommand::FindTable() const {
  return Database().FindOrAddTable(FTableName);
}

// Executing ----------------------------------------------------------------------------------

namespace {

// A statement's name in messages.
const char* StatementName(TDBFStatementKind kind) {
  static constexpr const char* names[] = {
      "", "CREATE TABLE", "CREATE TABLE", "CREATE TABLE", "DROP TABLE", "DROP TABLE", "PACK",
      "ZAP", "REINDEX", "ALTER TABLE", "CREATE INDEX", "DROP INDEX"};
  return kind < std::size(names) ? names[kind] : "";
}

}  // namespace

std::unique_ptr<TDBFData> TDBFDirectCommand::NewWorkData(TDBFFormat format,
                                                         TDBFFormat headerFormat,
                                                         const std::string& fileName) const {
  const TDBFConnection& c = *FDBFConnection;
  CheckTableNameInsideFolder(fileName);
  auto data = std::make_unique<TDBFData>(Database().Path, fileName, format);
  if (headerFormat != format && data->Table->GetHeaderFormat() != headerFormat)
    data->Table = TDBFDBase::GetDBFClass(format)(Database().Path, fileName, headerFormat);
  // The work source keeps other writers out while it changes the files (shared mode denies
  // writing to others), yet lets the engine copy a file the table holds open, as its
  // maintenance does; and it reads every byte as it is: no option may let a damaged record or
  // index pass into the rewritten files.
  TDBFTableOptions options = c.TableOptions();
  options.ConnectMode = cmShared;
  options.IndexOnReading = ikNative;
  options.IgnoreDataErrors = false;
  options.IgnoreMetadataErrors = false;
  options.IgnoreBrokenTables = false;
  options.IgnoreIndexErrors = false;
  data->SetTableOptions(options);
  return data;
}

void TDBFDirectCommand::CheckNoTransaction() const {
  // The connection's transaction, whoever opened it, is SQLite's. The connection's SQLite is
  // the linked library (direct mode), whose entry point asks it.
  const TSQLiteConnection* sqlite = SQLiteConnection();
  sqlite3* db = sqlite != nullptr ? sqlite->GetAPI().DatabaseHandle : nullptr;
  const bool sqliteTransaction =
      db != nullptr && sqlite->GetAPI().Direct && sqlite3_get_autocommit(db) == 0;
  if (sqliteTransaction)
    throw Exception(Format(SDBFMaintenanceInTransaction,
                           {StatementName(FStatementKind), PlainTableName(FTableName)}));
}

bool TDBFDirectCommand::DropUnopenedTable() {
  const std::string file =
      FindFileIgnoringCase(Database().Path, PlainTableName(FTableName) + ".dbf");
  if (file.empty()) return false;
  // Its own header tells its format, and so its memo and index files; those missing are no
  // error here, as nothing of them is read.
  std::unique_ptr<TDBFData> work = NewWorkData(dfAuto, dfAuto, file);
  TDBFDBase& t = *work->Table;
  t.IgnoreMetadataErrors = true;
  t.Open();
  t.DropTable();
  return true;
}

void TDBFDirectCommand::ExecuteOnTable() {
  TDBFDatabase& database = Database();
  const bool unsafe = FDBFConnection->Options.ConnectMode == cmUnsafe;
  const bool dropping = FStatementKind == dsDropTable || FStatementKind == dsDropTableIfExists;
  TDBFTable* table = nullptr;
  try {
    table = FindTable();
  } catch (const Exception&) {
    // A table that cannot be opened whole (its memo file gone, say) can still be dropped.
    if (!dropping || !DropUnopenedTable()) throw;
    return;
  }
  if (table == nullptr) {
    if (FStatementKind == dsDropTableIfExists) return;
    if (FStatementKind == dsDropIndex && FIndexIfExistence) return;
    throw Exception(Format(SDBFTableNotFound, {PlainTableName(FTableName)}));
  }
  TDBFData* registered = TDBFDatabase::DataOf(*table);
  if (registered == nullptr)
    throw Exception(Format(SDBFTableNotFound, {PlainTableName(FTableName)}));
  // The table's undo log goes with its registration: changes of the open transaction would
  // then stay whatever its end.
  registered->Table->CheckNoPendingChanges(StatementName(FStatementKind));
  const TDBFFormat format = registered->Table->GetClassFormat();
  const TDBFFormat headerFormat = registered->Table->GetHeaderFormat();
  const std::string fileName = table->FileName;  // the table's entry goes with DropTable
  // The registered source lets its files go; the work source holds them alone.
  database.DropTable(FTableName);
  try {
    std::unique_ptr<TDBFData> work = NewWorkData(format, headerFormat, fileName);
    TDBFDBase& t = *work->Table;
    t.Open();
    switch (FStatementKind) {
      case dsDropTable:
      case dsDropTableIfExists: t.DropTable(); break;
      case dsPack: t.Pack(FPackMemo, FPackDbf); break;
      case dsZap: t.Zap(); break;
      case dsReindex: t.Reindex(); break;
      case dsAlterTable:
        t.OpenFile(false, false);
        AlterColumns(t);
        break;
      case dsCreateIndex:
        if (!t.IsOpen()) t.OpenFile(false, false);
        if (FIndexIfExistence && HasTag(t)) break;  // IF NOT EXISTS: the tag is there
        t.CreateIndex(FMembers);
        break;
      case dsDropIndex:
        t.OpenFile(false, false);
        if (FIndexIfExistence && !HasTag(t)) break;  // IF EXISTS: there is none
        // A table without an index file has no tag to drop: that is no success either.
        if (t.GetIndexFile() == nullptr && !FMembers.Constraints.empty())
          throw Exception(Format(SDBFIndexNotFound, {FMembers.Constraints[0].Name}));
        t.DropIndex(FMembers);
        break;
      default: break;
    }
    if (unsafe) work->Close();
  } catch (...) {
    // The files are as they were: so is the table for SQL, when it can be registered again
    // (otherwise the next statement that names it tries again).
    if (!unsafe) {
      try {
        database.FindOrAddTable(FTableName);
      } catch (...) {
      }
    }
    throw;
  }
  if (!dropping && !unsafe) {
    try {
      database.FindOrAddTable(FTableName);
    } catch (const Exception&) {  // done: the next statement naming the table registers it
    }
  }
}

bool TDBFDirectCommand::HasTag(TDBFDBase& table) const {
  return table.GetIndexFile() != nullptr && !FMembers.Constraints.empty() &&
         table.GetIndexFile()->IndexOfTag(FMembers.Constraints[0].Name) >= 0;
}

void TDBFDirectCommand::AlterColumns(TDBFDBase& table) {
  // The table engine keeps Visual FoxPro's null-flags field in step with the columns within
  // the same change (added with the first nullable column, dropped with the last one).
  // An action without its column (a keyword where the name should be, say) names nothing.
  if (FAlterKind != akNone && FMembers.Columns.size() != 1) throw Exception(SDBFInvalidStatement);
  // A DBF field keeps no default: rows inserted later without the column would not get it.
  if (FAlterKind == akAddColumn || FAlterKind == akAlterColumn) RefuseUnkeptDeclarations(FMembers);
  switch (FAlterKind) {
    case akAddColumn:
      FitDeclaredColumns(table, FMembers);
      for (const TConstraintInfo& constraint : FMembers.Constraints)
        CheckKeyKept(table, constraint, FMembers.Columns[0].Name);
      table.AddColumn(FMembers);
      break;
    case akAlterColumn:
      for (const TConstraintInfo& constraint : FMembers.Constraints)
        CheckKeyKept(table, constraint, FMembers.Columns[0].Name);
      table.AlterColumn(FMembers);
      break;
    case akDropColumn: table.DropColumn(FMembers); break;
    case akNone: break;  // the table is only registered again
  }
}

// TDBFDirectRecordSet --------------------------------------------------------------------------

void TDBFDirectRecordSet::Init() {
  TCRVirtualRecordSet::Init();
  DetectTypesFromData = true;
}

void TDBFDirectRecordSet::CreateCommand() { SetCommand(std::make_unique<TDBFDirectCommand>()); }

void TDBFDirectRecordSet::SetConnection(TCRConnection* connection) {
  FDBFConnection = dynamic_cast<TDBFConnection*>(connection);
  Command->SetConnection(connection);
}

void TDBFDirectRecordSet::Reopen() {
  if (FDBFConnection != nullptr && FDBFConnection->Options.ConnectMode != cmExclusive) {
    auto* connection = dynamic_cast<TCRVirtualConnection*>(GetConnection());
    if (TSQLiteVirtualTables* tables = connection ? connection->GetVirtualTables() : nullptr) {
      for (const auto& t : tables->Items) {
        auto* data = dynamic_cast<TDBFData*>(t->Data.get());
        if (data == nullptr || !data->Table) continue;
        // Header, record count, memo and index are read from disk again when another writer
        // may have changed them. Files held for this connection's changes no other writer
        // touched, and letting them go would let one in before the transaction ends.
        if (data->HoldsFiles() || !data->FilesChangedOnDisk()) continue;
        data->ForgetRecord();
        data->Table->CloseFiles();
        data->Table->Open();
        data->Table->OpenFile(true, false);
        data->RememberFilesOnDisk();
      }
    }
  }
  TCRVirtualRecordSet::Reopen();
}

void TDBFDirectRecordSet::InternalClose() {
  TCRVirtualRecordSet::InternalClose();
  // A statement that planned a scan it never ran (EXPLAIN) leaves the table open without a
  // cursor: the connection, idle now, keeps nobody out of it.
  auto* connection = dynamic_cast<TCRVirtualConnection*>(GetConnection());
  if (TSQLiteVirtualTables* tables = connection ? connection->GetVirtualTables() : nullptr)
    for (const auto& t : tables->Items) t->CloseIfUnused();
}

bool TDBFDirectRecordSet::SetProp(int code, const Variant& value) {
  if (code == pkDBFRecordSet89) return true;
  return TCRVirtualRecordSet::SetProp(code, value);
}

bool TDBFDirectRecordSet::GetProp(int code, Variant& value) {
  if (code == pkDBFRecordSet89) {
    value = int32_t{0};
    return true;
  }
  return TCRVirtualRecordSet::GetProp(code, value);
}

// TDBFDirectTransaction ------------------------------------------------------------------------

namespace {

// The first phase of a commit over several tables with journals on disk, and its commit point:
// every table's files hold the committed state and its journal names the super-journal, whose
// deletion then commits them all at once. A table alone goes without.
void CommitTogether(TDBFDatabase& database) {
  std::vector<TDBFDBase*> tables;
  std::vector<std::string> journals;
  for (const auto& table : database.Tables.Items) {
    TDBFData* data = TDBFDatabase::DataOf(*table);
    if (data == nullptr || !data->Table) continue;
    std::string journal = data->Table->JournalFileName();
    if (journal.empty()) continue;
    tables.push_back(data->Table.get());
    journals.push_back(std::move(journal));
  }
  if (tables.size() < 2) return;
  TDBFSuperJournal super(ExtractFilePath(tables.front()->GetFileName()), journals);
  CommitKillPoint("super");
  for (size_t i = 0; i < tables.size(); ++i) {
    tables[i]->PrepareCommit(super.FileName());
    CommitKillPoint("prepare", static_cast<int>(i) + 1);
  }
  super.Remove();
  CommitKillPoint("commit");
}

}  // namespace

namespace {

// The SQLite connection behind a folder connection, where the provider talks to it directly.
sqlite3* DirectSQLiteHandle(TCRConnection* c) {
  auto* connection = dynamic_cast<TDBFConnection*>(c);
  TCRVirtualConnection* sqlite = connection ? connection->GetVirtualConnection() : nullptr;
  if (sqlite == nullptr || !sqlite->GetConnected()) return nullptr;
  const TSQLite3API& api = sqlite->GetAPI();
  return api.Direct ? api.DatabaseHandle : nullptr;
}

bool SQLiteTransactionOpen(const std::vector<TCRConnection*>& connections) {
  for (TCRConnection* c : connections) {
    sqlite3* handle = DirectSQLiteHandle(c);
    if (handle != nullptr && sqlite3_get_autocommit(handle) == 0) return true;
  }
  return false;
}

// Runs a transaction statement on the SQLite connection of each folder connection: on all of
// them, or only where SQLite's transaction is open (the end of one, a savepoint inside it).
enum class TOnSQLite : uint8_t { All, Open, NotOpen };

void ExecOnSQLite(const std::vector<TCRConnection*>& connections, const std::string& sql,
                  TOnSQLite where) {
  for (TCRConnection* c : connections) {
    sqlite3* handle = DirectSQLiteHandle(c);
    if (handle == nullptr) continue;
    const bool open = sqlite3_get_autocommit(handle) == 0;
    if (where == TOnSQLite::All || (where == TOnSQLite::Open) == open)
      static_cast<TDBFConnection*>(c)->GetVirtualConnection()->ExecSQL(sql);
  }
}

// A savepoint's name in SQL (the callers' names are identifiers of their own making).
std::string SavepointName(const std::string& name) {
  std::string quoted = "\"";
  for (char ch : name) {
    if (ch == '"') quoted += '"';
    quoted += ch;
  }
  return quoted + '"';
}

}  // namespace

// The connection's transaction is SQLite's own, as one a BEGIN or SAVEPOINT statement opens:
// the tables follow it through their virtual tables (TDBFData), whoever opened it, so that a
// COMMIT or ROLLBACK statement ends it as commit() and rollback() do.
void TDBFDirectTransaction::StartTransaction() {
  ExecOnSQLite(Connections, "BEGIN", TOnSQLite::NotOpen);
}

bool TDBFDirectTransaction::GetInTransaction() const { return SQLiteTransactionOpen(Connections); }

void TDBFDirectTransaction::Commit() {
  ExecOnSQLite(Connections, "COMMIT", TOnSQLite::Open);
}

void TDBFDirectTransaction::Rollback() {
  ExecOnSQLite(Connections, "ROLLBACK", TOnSQLite::Open);
}

void TDBFDirectTransaction::Savepoint(const std::string& name) {
  ExecOnSQLite(Connections, "SAVEPOINT " + SavepointName(name), TOnSQLite::All);
}

void TDBFDirectTransaction::ReleaseSavepoint(const std::string& name) {
  ExecOnSQLite(Connections, "RELEASE SAVEPOINT " + SavepointName(name), TOnSQLite::Open);
}

void TDBFDirectTransaction::RollbackToSavepoint(const std::string& name) {
  ExecOnSQLite(Connections, "ROLLBACK TO SAVEPOINT " + SavepointName(name), TOnSQLite::Open);
}

// TDBFConnection -------------------------------------------------------------------------------

TDBFConnection::~TDBFConnection() {
  try {
    Disconnect();
  } catch (...) {
  }
  Connector.reset();
}

void TDBFConnection::CheckDirect() const {
  if (!Direct) throw Exception(SDBFNonDirectMode);
}

const TCRCommandClass& TDBFConnection::GetCommandClass() const {
  CheckDirect();
  return TDBFDirectCommandClass::Instance();
}

std::unique_ptr<TCRRecordSet> TDBFConnection::NewRecordSet() {
  CheckDirect();
  return CreateData<TDBFDirectRecordSet>();
}

std::unique_ptr<TCRTransaction> TDBFConnection::NewTransaction() {
  if (Direct) return std::make_unique<TDBFDirectTransaction>();
  return std::make_unique<TCRTransaction>();
}

std::unique_ptr<TCRMapRules> TDBFConnection::GetMapRulesClass() {
  return TCRVirtualCommandClass::Instance().NewMapRules();
}

TCRTransaction* TDBFConnection::GetInternalTransaction() {
  const bool isDirect = dynamic_cast<TDBFDirectTransaction*>(InternalTransaction.get()) != nullptr;
  if (!InternalTransaction || isDirect != Direct) {
    InternalTransaction = NewTransaction();
    InternalTransaction->AddConnection(this);
  }
  return InternalTransaction.get();
}

bool TDBFConnection::CheckCommand(TCRCommand* command) {
  return dynamic_cast<TDBFDirectCommand*>(command) != nullptr;
}

bool TDBFConnection::CheckRecordSet(TCRRecordSet* recordSet) {
  return dynamic_cast<TDBFDirectRecordSet*>(recordSet) != nullptr;
}

TDBFDatabase* TDBFConnection::GetDatabase() const {
  auto* connector = dynamic_cast<TDBFDirectConnector*>(Connector.get());
  return connector && Connected ? connector->Database.get() : nullptr;
}

TDBFTableOptions TDBFConnection::TableOptions() const {
  TDBFTableOptions options = Options;
  options.IgnoreIndexErrors = DBFIgnoreIndexErrors();
  return options;
}

void TDBFConnection::Connect(const std::string& connectString) {
  if (!Direct) {
    TCRConnection::Connect(connectString);
    return;
  }
  if (Connected) return;
  if (Connector) {
    Connector->DisconnectDatabase();
  } else {
    Variant unicode;
    GetProp(pkUseUnicode, unicode);
    Connector = std::make_unique<TDBFDirectConnector>(this, unicode.AsBoolean());
  }
  Connector->SetProp(pkDatabase, Variant(Database));
  Connector->ConnectDatabase();
  Connected = true;
}

void TDBFConnection::Disconnect() {
  if (!Direct || !Connected) return;
  Connected = false;
  if (Connector) Connector->DisconnectDatabase();
  if (InternalTransaction) InternalTransaction->ResetInTransaction();
}

bool TDBFConnection::CheckIsValid() {
  std::error_code ec;
  return Connected && std::filesystem::is_directory(ExcludeTrailingPathDelimiter(Database), ec);
}

std::string TDBFConnection::GetServerVersion() { return Direct ? SDBFDirectAccess : ""; }
std::string TDBFConnection::GetServerVersionFull() { return GetServerVersion(); }
std::string TDBFConnection::GetClientVersion() { return GetServerVersion(); }

void TDBFConnection::Assign(const TCRConnection& source) {
  TCRConnection::Assign(source);
  if (auto* dbf = dynamic_cast<const TDBFConnection*>(&source)) Database = dbf->Database;
}

bool TDBFConnection::SetProp(int code, const Variant& value) {
  // Options the open tables were built with: a change closes the connection first.
  auto reopening = [&](auto& field, auto newValue) {
    if (field != newValue) {
      Disconnect();
      field = newValue;
    }
    return true;
  };
  switch (code) {
    case pkDatabase: Database = VarToStr(value); return true;
    case pkUseUnicode: UseUnicode = value.AsBoolean(); return true;
    case pkDBFStoredText: StoredText = VarToStr(value); return true;
    case pkDBFDirect:
      if (!value.AsBoolean()) throw Exception(SDBFNonDirectMode);
      Direct = true;
      return true;
    case pkDBFFormat: return reopening(DBFFormat, static_cast<TDBFFormat>(value.AsInteger()));
    case pkConnectMode:
      return reopening(Options.ConnectMode, static_cast<TDBFConnectMode>(value.AsInteger()));
    case pkIndexOnReading:
      return reopening(Options.IndexOnReading, static_cast<TDBFIndexKind>(value.AsInteger()));
    case pkIgnoreDataErrors: return reopening(Options.IgnoreDataErrors, value.AsBoolean());
    case pkIgnoreMetadataErrors:
      return reopening(Options.IgnoreMetadataErrors, value.AsBoolean());
    case pkIdentifierCase:
      return reopening(Options.IdentifierCase,
                       static_cast<TDBFIdentifierCase>(value.AsInteger()));
    case pkIgnoreBrokenTables: return reopening(Options.IgnoreBrokenTables, value.AsBoolean());
    case pkCodePage: Options.CodePage = static_cast<TDBFCodePage>(value.AsInteger()); return true;
    case pkAllFieldsAsNullable: Options.AllFieldsAsNullable = value.AsBoolean(); return true;
    case pkIgnoreIndexErrors: GIgnoreIndexErrors = value.AsBoolean(); return true;
    case pkUseFileCodepage: Options.UseFileCodepage = value.AsBoolean(); return true;
    default: return TCRConnection::SetProp(code, value);
  }
}

bool TDBFConnection::GetProp(int code, Variant& value) {
  switch (code) {
    case pkDatabase: value = ExcludeTrailingPathDelimiter(Database); return true;
    case pkMaxStringSize: value = int32_t{254}; return true;
    case pkUseUnicode: value = UseUnicode; return true;
    case pkDBFStoredText: value = StoredText; return true;
    case pkDBFDirect: value = Direct; return true;
    case pkDBFFormat: value = static_cast<int32_t>(DBFFormat); return true;
    case pkCodePage: value = static_cast<int32_t>(Options.CodePage); return true;
    case pkConnectMode: value = static_cast<int32_t>(Options.ConnectMode); return true;
    case pkIndexOnReading: value = static_cast<int32_t>(Options.IndexOnReading); return true;
    case pkIgnoreDataErrors: value = Options.IgnoreDataErrors; return true;
    case pkIgnoreMetadataErrors: value = Options.IgnoreMetadataErrors; return true;
    case pkIdentifierCase: value = static_cast<int32_t>(Options.IdentifierCase); return true;
    case pkAllFieldsAsNullable: value = Options.AllFieldsAsNullable; return true;
    case pkIgnoreIndexErrors: value = DBFIgnoreIndexErrors(); return true;
    case pkIgnoreBrokenTables: value = Options.IgnoreBrokenTables; return true;
    case pkUseFileCodepage: value = Options.UseFileCodepage; return true;
    default: return TCRConnection::GetProp(code, value);
  }
}

// TDBFMetaData ---------------------------------------------------------------------------------

std::unique_ptr<TCRRecordSet> TDBFMetaData::CreateRecordSet() {
  return CreateData<TDBFDirectRecordSet>();
}

void TDBFMetaData::InternalGetMetaDataKindsList(std::vector<std::string>& list) {
  list = {"MetaDataKinds", "Restrictions", "Tables",      "Columns",
          "Indexes",       "IndexColumns", "Constraints", "ConstraintColumns"};
}

void TDBFMetaData::InternalGetRestrictionsList(std::vector<std::string>& list,
                                               const std::string& kind) {
  if (kind == "restrictions")
    list = {"METADATA_NAME"};
  else if (kind == "tables")
    list = {"TABLE_NAME"};
  else if (kind == "columns")
    list = {"TABLE_NAME", "COLUMN_NAME"};
  else if (kind == "indexes" || kind == "indexcolumns")
    list = {"TABLE_NAME", "INDEX_NAME"};
  else if (kind == "constraints")
    list = {"TABLE_NAME", "CONSTRAINT_NAME", "CONSTRAINT_TYPE"};
  else if (kind == "constraintcolumns")
    list = {"TABLE_NAME", "CONSTRAINT_NAME", "COLUMN_NAME"};
  else
    list.clear();
}

TDBFDatabase& TDBFMetaData::Database() const {
  auto* recordSet = static_cast<TDBFDirectRecordSet*>(RecordSet.get());
  TDBFDatabase* database =
      recordSet->FDBFConnection != nullptr ? recordSet->FDBFConnection->GetDatabase() : nullptr;
  if (database == nullptr) throw Exception(SConnectionNotDefined);
  return *database;
}

std::string TDBFMetaData::Cased(std::string name) const {
  const auto* recordSet = static_cast<const TDBFDirectRecordSet*>(RecordSet.get());
  return recordSet->FDBFConnection != nullptr
             ? recordSet->FDBFConnection->Options.CasedName(std::move(name))
             : name;
}

std::vector<TDBFTable*> TDBFMetaData::SelectTables(const TMetaDataRestrictions& r) const {
  const std::string wanted(TrimBlanks(RestrictionValue(r, "TABLE_NAME")));
  std::vector<TDBFTable*> tables;
  for (const auto& t : Database().Tables.Items)
    if (wanted.empty() || SameTextAscii(Cased(t->TableName), wanted)) tables.push_back(t.get());
  return tables;
}

TData* TDBFMetaData::GetTables(const TMetaDataRestrictions& r) {
  const std::vector<TDBFTable*> tables = SelectTables(r);
  CreateTablesFields();
  OpenData();
  for (const TDBFTable* t : tables)
    AddRow({Variant(t->SchemaName), Variant::Null(), Variant(Cased(t->TableName)),
            Variant("TABLE")});
  Data->SetToBegin();
  return Data.get();
}

TData* TDBFMetaData::GetColumns(const TMetaDataRestrictions& r) {
  const std::vector<TDBFTable*> tables = SelectTables(r);
  const std::string wantedColumn(TrimBlanks(RestrictionValue(r, "COLUMN_NAME")));
  TDBFDatabase& database = Database();
  CreateColumnsFields();
  OpenData();
  for (TDBFTable* t : tables) {
    database.ActivateTable(*t);
    TDBFData& data = *TDBFDatabase::DataOf(*t);
    // A file opened only for this listing is closed again, also when the listing fails.
    const bool wasOpen = data.IsActive();
    struct Closer {
      TDBFData& data;
      bool keep;
      ~Closer() {
        if (!keep) data.Table->CloseFiles();
      }
    } closer{data, wasOpen};
    if (!wasOpen) data.PrepareFields();
    const std::string tableName = Cased(t->TableName);
    for (size_t i = 0; i < data.Fields.size(); ++i) {
      const TVirtualFieldDesc& f = data.Fields[i];
      if (f.Hidden) continue;
      const std::string name = Cased(f.Name);
      if (!wantedColumn.empty() && !SameTextAscii(name, wantedColumn)) continue;
      Variant length = Variant::Null(), precision = Variant::Null(), scale = Variant::Null();
      if (f.Scale != 0) {
        precision = int32_t{f.Length};
        scale = int32_t{f.Scale};
      } else if (f.Length != 0) {
        length = int32_t{f.Length};
      }
      const Variant defaultValue = f.DefaultValue.IsNull() || f.DefaultValue.IsEmpty()
                                       ? Variant::Null()
                                       : Variant(VarToStr(f.DefaultValue));
      AddRow({Variant(t->SchemaName), Variant::Null(), Variant(tableName), Variant(name),
              Variant(static_cast<int32_t>(i + 1)), Variant(Cased(data.GetFieldTypeName(f))),
              length, precision, scale, Variant(int32_t{f.Required ? 0 : 1}), defaultValue});
    }
  }
  Data->SetToBegin();
  return Data.get();
}

TData* TDBFMetaData::GetProcedures(const TMetaDataRestrictions&) {
  throw Exception(SUnsupportedMetaDataKind);
}

TData* TDBFMetaData::GetProcedureParameters(const TMetaDataRestrictions&) {
  throw Exception(SUnsupportedMetaDataKind);
}

TData* TDBFMetaData::ListTags(const TMetaDataRestrictions& r, bool columns) {
  const std::vector<TDBFTable*> tables = SelectTables(r);
  // Tag names are compared ignoring case in both listings.
  const std::string wantedIndex(TrimBlanks(RestrictionValue(r, "INDEX_NAME")));
  TDBFDatabase& database = Database();
  if (columns)
    CreateIndexColumnsFields();
  else
    CreateIndexesFields();
  OpenData();
  for (TDBFTable* t : tables) {
    database.ActivateTable(*t);
    TDBFData& data = *TDBFDatabase::DataOf(*t);
    if (!data.GetOpened()) data.Open();
    TDBFDBase& table = *data.Table;
    // Reading the tags needs no write access: the file is opened read-only for the listing and
    // closed again afterwards; a file open already (for a transaction's writes) stays as it is.
    const bool wasOpen = table.IsOpen();
    struct Closer {
      TDBFDBase& table;
      bool keep;
      ~Closer() {
        if (!keep) table.CloseFiles();
      }
    } closer{table, wasOpen};
    if (!wasOpen) table.OpenFile(true, false);
    if (table.GetIndexFile() == nullptr) continue;
    TDBFIndexFile& index = *table.GetIndexFile();
    const std::string tableName = Cased(t->TableName);
    for (int32_t tag = 0; tag < index.GetTagCount(); ++tag) {
      const std::string indexName = Cased(index.GetTagName(tag));
      if (!wantedIndex.empty() && !SameTextAscii(indexName, wantedIndex)) continue;
      if (!columns) {
        // A tag that keeps the first record of each key is a unique index too: no key repeats
        // in it.
        AddRow({Variant(t->SchemaName), Variant::Null(), Variant(tableName),
                Variant(t->SchemaName), Variant::Null(), Variant(indexName),
                Variant(int32_t{index.IsTagUnique(tag) || index.KeepsFirstOfKey(tag) ? 1 : 0})});
        continue;
      }
      const std::string fieldName = index.GetTagFieldName(tag);
      const int field = fieldName.empty() ? -1 : table.IndexOfField(fieldName);
      AddRow({Variant(t->SchemaName), Variant::Null(), Variant(tableName), Variant(t->SchemaName),
              Variant::Null(), Variant(indexName), Variant(Cased(fieldName)),
              field >= 0 ? Variant(int32_t{field}) : Variant::Null(),
              Variant(index.IsTagDescending(tag) ? "DESC" : "ASC")});
    }
  }
  Data->SetToBegin();
  return Data.get();
}

TData* TDBFMetaData::GetIndexes(const TMetaDataRestrictions& r) { return ListTags(r, false); }

TData* TDBFMetaData::GetIndexColumns(const TMetaDataRestrictions& r) { return ListTags(r, true); }

TData* TDBFMetaData::GetConstraints(const TMetaDataRestrictions& r) {
  if (TrimBlanks(RestrictionValue(r, "TABLE_NAME")).empty())
    throw Exception(Format(SRestrictionMustBeSet, {std::string("TABLE_NAME")}));
  CreateConstraintsFields();
  OpenData();
  Data->SetToBegin();
  return Data.get();
}

// Listed among the kinds with its restrictions, so answered like constraints rather than
// refused: a table file has no constraints, hence no constraint columns.
TData* TDBFMetaData::GetConstraintColumns(const TMetaDataRestrictions& r) {
  if (TrimBlanks(RestrictionValue(r, "TABLE_NAME")).empty())
    throw Exception(Format(SRestrictionMustBeSet, {std::string("TABLE_NAME")}));
  CreateConstraintColumnsFields();
  OpenData();
  Data->SetToBegin();
  return Data.get();
}

// TDBFDirectLoader -----------------------------------------------------------------------------

void TDBFDirectLoader::CreateCommand() {
  Command = std::make_unique<TDBFDirectCommand>();
  // The INSERT's parameters are made with the columns' kinds before its text is set.
  Command->SetProp(pkVerbatimSQL, true);
}

std::unique_ptr<TCRLoader> TDBFConnection::NewLoader() {
  CheckDirect();
  return CreateLoader<TDBFDirectLoader>();
}

std::unique_ptr<TCRMetaData> TDBFConnection::NewMetaData() {
  CheckDirect();
  return CreateMetaData<TDBFMetaData>();
}

}  // namespace travo

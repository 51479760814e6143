#include "provider/DBFConnection.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <set>

#include "dbf/DBFIndexes.h"
#include "dbf/DBFParser.h"
#include "platform/FileSystem.h"
#include "platform/Format.h"
#include "platform/Locale.h"
#include "platform/SysUtils.h"
#include "provider/DBFDataTypeMap.h"
#include "virtual/VirtualDataTypeMap.h"

namespace travo {

namespace {

std::atomic<bool> GIgnoreIndexErrors{false};

std::string AsciiUpper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool AsciiSame(std::string_view a, std::string_view b) { return AsciiUpper(a) == AsciiUpper(b); }

std::string TrimBlanks(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && static_cast<unsigned char>(text[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(text[e - 1]) <= ' ') --e;
  return std::string(text.substr(b, e - b));
}

}  // namespace

bool DBFIgnoreIndexErrors() { return GIgnoreIndexErrors.load(); }

// TDBFTables -----------------------------------------------------------------------------------

TDBFTable* TDBFTables::Find(std::string_view normalizedName) const {
  for (const auto& t : Items)
    if (AsciiSame(t->NormalizedName, normalizedName)) return t.get();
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
    if (!AsciiSame(name, unquoted) || !t->Data) continue;
    TVirtualData& data = *t->Data;
    if (data.Fields.empty()) data.PrepareFields();
    for (const TVirtualFieldDesc& f : data.Fields) {
      if (f.Hidden || !AsciiSame(f.Name, columnName)) continue;
      typeName = data.GetFieldTypeName(f);
      dataLength = static_cast<int32_t>(f.Length);
      return true;
    }
    return false;
  }
  return false;
}

// TDBFDatabase ---------------------------------------------------------------------------------

TDBFDatabase::TDBFDatabase(TDBFDirectConnector* connector,
                           TDBFVirtualConnection* virtualConnection)
    : Connector(connector), VirtualConnection(virtualConnection) {}

bool TDBFDatabase::SetProp(int code, const Variant& value) {
  if (code == pkDatabase) Path = ExcludeTrailingPathDelimiter(VarToStr(value));
  return true;
}

std::string TDBFDatabase::SchemaKey() const { return VirtualConnection->SchemaKey(Path); }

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
    std::string tableName = AsciiUpper(std::string_view(file).substr(0, file.size() - 4));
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
  data.PrepareFields();
  // SQLite compares column names ignoring ASCII case.
  std::set<std::string> names;
  for (const TVirtualFieldDesc& f : data.Fields) {
    if (f.Hidden) continue;
    if (!names.insert(AsciiUpper(f.Name)).second)
      throw Exception(Format(SDBFDuplicateField, {table.TableName, f.Name}));
  }
  if (names.empty()) throw Exception(Format(SDBFNoFields, {table.TableName}));
}

TDBFTable* TDBFDatabase::FindOrAddTable(const std::string& nameText) {
  const TSQLInfo& info = SQLiteInfo();
  std::string name = info.IsQuoted(nameText) ? info.UnQuote(nameText) : nameText;
  // SQLite names a missing table of the folder's schema "<folder>.<table>".
  const std::string upperName = AsciiUpper(name);
  const std::string upperPath = AsciiUpper(Path);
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
  TDBFTable* table = Tables.Find(Normalize(AsciiUpper(name)));
  if (table == nullptr) {
    const std::string file = FindFileIgnoringCase(Path, name + ".dbf");
    if (file.empty()) return nullptr;
    auto added = std::make_unique<TDBFTable>();
    added->FileName = file;
    added->SchemaName = SchemaKey();
    added->TableName = name;
    added->NormalizedName = Normalize(name);
    table = &Tables.Add(std::move(added));
  }
  try {
    ActivateTable(*table);
  } catch (...) {
    if (table->Registered && table->VirtualTable != nullptr) {
      if (TSQLiteVirtualTables* registered = VirtualConnection->GetVirtualTables())
        registered->Remove(table->VirtualTable);
    }
    Tables.Delete(table);
    throw;
  }
  return table;
}

void TDBFDatabase::DropTable(const std::string& nameText) {
  const TSQLInfo& info = SQLiteInfo();
  const std::string name = info.IsQuoted(nameText) ? info.UnQuote(nameText) : nameText;
  TDBFTable* table = Tables.Find(Normalize(AsciiUpper(name)));
  if (table == nullptr) return;
  VirtualConnection->DropVirtualTable(Path, table->TableName);
  Tables.Delete(table);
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
  VirtualConnection->Connect("");
  try {
    Database->LoadTables();
    VirtualConnection->AttachSchema(VirtualConnection->SchemaKey(Database->Path),
                                    Database->Path);
    std::vector<const TDBFTable*> broken;
    for (const auto& table : Database->Tables.Items) {
      try {
        Database->ActivateTable(*table);
      } catch (const Exception&) {
        if (!Connection->IgnoreBrokenTables) throw;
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
  if (Database) Database->InTransaction = false;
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
  data->SetOption(pkConnectMode, static_cast<int32_t>(c.ConnectMode));
  data->SetOption(pkCodePage, static_cast<int32_t>(c.CodePage));
  data->SetOption(pkIndexOnReading, static_cast<int32_t>(c.IndexOnReading));
  data->SetOption(pkIgnoreDataErrors, c.IgnoreDataErrors);
  data->SetOption(pkIgnoreMetadataErrors, c.IgnoreMetadataErrors);
  data->SetOption(pkIgnoreBrokenTables, c.IgnoreBrokenTables);
  data->SetOption(pkIdentifierCase, static_cast<int32_t>(c.IdentifierCase));
  data->SetOption(pkAllFieldsAsNullable, c.AllFieldsAsNullable);
  data->SetOption(pkUseFileCodepage, c.UseFileCodepage);
  data->SetOption(pkIgnoreIndexErrors, DBFIgnoreIndexErrors());
  TDBFData* raw = data.get();
  table.VirtualTable = VirtualConnection->RegisterTable(Database->Path, table.TableName,
                                                        std::move(data));
  table.Registered = true;
  // A table first used inside the connection's transaction is undone with the others.
  if (Database->InTransaction) raw->BeginTableTransaction();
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
  return DBFParser::DBFKeywordLexems().IndexOf(AsciiUpper(name)) >= 0;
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

void TDBFDirectCommand::Prepare() {
  if (!GetPrepared()) FRetried.clear();
  TCRVirtualCommand::Prepare();
}

void TDBFDirectCommand::Execute() {
  if (!GetPrepared()) FRetried.clear();
  TCRVirtualCommand::Execute();
}

void TDBFDirectCommand::Check(int resultCode) {
  TDBFDatabase* database = FDBFConnection ? FDBFConnection->GetDatabase() : nullptr;
  if (resultCode == SQLITE_ERROR && database != nullptr && SQLiteConnection() != nullptr) {
    std::string message;
    SQLiteConnection()->GetErrorInfo(resultCode, message);
    static constexpr std::string_view marker = "no such table:";
    const size_t at = message.find(marker);
    if (at != std::string::npos) {
      const std::string name = TrimBlanks(std::string_view(message).substr(at + marker.size()));
      // Once per name: when SQLite still misses a table that was registered, the error stands.
      if (FRetried.insert(AsciiUpper(name)).second && database->FindOrAddTable(name) != nullptr) {
        InternalPrepare();
        return;
      }
    }
  }
  TCRVirtualCommand::Check(resultCode);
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
  if (FDBFConnection != nullptr && FDBFConnection->ConnectMode != cmExclusive) {
    auto* connection = dynamic_cast<TCRVirtualConnection*>(GetConnection());
    if (TSQLiteVirtualTables* tables = connection ? connection->GetVirtualTables() : nullptr) {
      for (const auto& t : tables->Items) {
        auto* data = dynamic_cast<TDBFData*>(t->Data.get());
        if (data == nullptr || !data->Table) continue;
        // Header, record count, memo and index are read from disk again.
        data->Table->CloseFiles();
        data->Table->Open();
        data->Table->OpenFile(true, false);
      }
    }
  }
  TCRVirtualRecordSet::Reopen();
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

void TDBFDirectTransaction::Walk(TAction action) {
  for (TCRConnection* c : Connections) {
    auto* connection = dynamic_cast<TDBFConnection*>(c);
    TDBFDatabase* database = connection ? connection->GetDatabase() : nullptr;
    if (database == nullptr) continue;
    // Activation may add nothing to the list, but walk by index all the same.
    for (size_t i = 0; i < database->Tables.Items.size(); ++i) {
      TDBFTable& table = *database->Tables.Items[i];
      database->ActivateTable(table);
      TDBFData* data = TDBFDatabase::DataOf(table);
      if (data == nullptr) continue;
      switch (action) {
        case taStart: data->BeginTableTransaction(); break;
        case taCommit: data->CommitTableTransaction(); break;
        case taRollback: data->RollbackTableTransaction(); break;
      }
    }
    database->InTransaction = action == taStart;
  }
}

void TDBFDirectTransaction::StartTransaction() {
  Walk(taStart);
  InTransaction = true;
}

void TDBFDirectTransaction::Commit() {
  Walk(taCommit);
  InTransaction = false;
}

void TDBFDirectTransaction::Rollback() {
  Walk(taRollback);
  InTransaction = false;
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
      return reopening(ConnectMode, static_cast<TDBFConnectMode>(value.AsInteger()));
    case pkIndexOnReading:
      return reopening(IndexOnReading, static_cast<TDBFIndexKind>(value.AsInteger()));
    case pkIgnoreDataErrors: return reopening(IgnoreDataErrors, value.AsBoolean());
    case pkIgnoreMetadataErrors: return reopening(IgnoreMetadataErrors, value.AsBoolean());
    case pkIdentifierCase:
      return reopening(IdentifierCase, static_cast<TDBFIdentifierCase>(value.AsInteger()));
    case pkIgnoreBrokenTables: return reopening(IgnoreBrokenTables, value.AsBoolean());
    case pkCodePage: CodePage = static_cast<TDBFCodePage>(value.AsInteger()); return true;
    case pkAllFieldsAsNullable: AllFieldsAsNullable = value.AsBoolean(); return true;
    case pkIgnoreIndexErrors: GIgnoreIndexErrors = value.AsBoolean(); return true;
    case pkUseFileCodepage: UseFileCodepage = value.AsBoolean(); return true;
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
    case pkCodePage: value = static_cast<int32_t>(CodePage); return true;
    case pkConnectMode: value = static_cast<int32_t>(ConnectMode); return true;
    case pkIndexOnReading: value = static_cast<int32_t>(IndexOnReading); return true;
    case pkIgnoreDataErrors: value = IgnoreDataErrors; return true;
    case pkIgnoreMetadataErrors: value = IgnoreMetadataErrors; return true;
    case pkIdentifierCase: value = static_cast<int32_t>(IdentifierCase); return true;
    case pkAllFieldsAsNullable: value = AllFieldsAsNullable; return true;
    case pkIgnoreIndexErrors: value = DBFIgnoreIndexErrors(); return true;
    case pkIgnoreBrokenTables: value = IgnoreBrokenTables; return true;
    case pkUseFileCodepage: value = UseFileCodepage; return true;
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
  const TDBFIdentifierCase identifierCase =
      recordSet->FDBFConnection != nullptr ? recordSet->FDBFConnection->IdentifierCase
                                           : icOriginal;
  if (identifierCase == icLower) return AsciiLowerCase(name);
  if (identifierCase == icUpper) return AsciiUpper(name);
  return name;
}

std::vector<TDBFTable*> TDBFMetaData::SelectTables(const TMetaDataRestrictions& r) const {
  const std::string wanted = TrimBlanks(RestrictionValue(r, "TABLE_NAME"));
  std::vector<TDBFTable*> tables;
  for (const auto& t : Database().Tables.Items)
    if (wanted.empty() || AsciiSame(Cased(t->TableName), wanted)) tables.push_back(t.get());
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
  const std::string wantedColumn = TrimBlanks(RestrictionValue(r, "COLUMN_NAME"));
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
      if (!wantedColumn.empty() && !AsciiSame(name, wantedColumn)) continue;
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
  const std::string wantedIndex = TrimBlanks(RestrictionValue(r, "INDEX_NAME"));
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
    if (table.IndexFile == nullptr) continue;
    TDBFIndexFile& index = *table.IndexFile;
    const std::string tableName = Cased(t->TableName);
    for (int32_t tag = 0; tag < index.GetTagCount(); ++tag) {
      const std::string indexName = Cased(index.GetTagName(tag));
      if (!wantedIndex.empty() && !AsciiSame(indexName, wantedIndex)) continue;
      if (!columns) {
        AddRow({Variant(t->SchemaName), Variant::Null(), Variant(tableName),
                Variant(t->SchemaName), Variant::Null(), Variant(indexName),
                Variant(int32_t{index.IsTagUnique(tag) ? 1 : 0})});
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

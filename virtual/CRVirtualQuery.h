// SQL over data sources: a connection to a private in-memory SQLite database whose tables are
// data sources (TVirtualData) exposed through the virtual-table module "LiteModule", and the
// command, record set, SQL dialect and metadata that run statements on it.
//
// A source is registered under a schema and a table name; SQLite learns of it when its virtual
// table is created, which the command does before a statement needs it. Schemas other than
// "main" are in-memory databases attached to the connection.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sqlite/LiteClassesVirtual.h"
#include "virtual/CRVirtualData.h"

namespace travo {

class TCRVirtualConnection;
class TCRVirtualCommand;

// Property code: 1 creates the virtual tables a statement names before it runs and drops them
// when its record set closes; 0 (the default) creates every registered table once.
constexpr int pkCreateTablesPerStatement = 1021;

inline constexpr const char* SVirtualTableNameEmpty = "Table name cannot be empty";
inline constexpr const char* SVirtualTableAlreadyRegistered = "Table %s already registered";
inline constexpr const char* SVirtualTableNotFound = "Table %s is not found";

// The module object of one connection: the SQLite module record, registered under its name, and
// the tables registered on the connection. SQLite's CREATE VIRTUAL TABLE finds its table here.
class TSQLiteModule : public TVirtualTableHost {
 public:
  TSQLiteModule(TCRVirtualConnection* connection, std::string name);
  ~TSQLiteModule() override;
  TSQLiteModule(const TSQLiteModule&) = delete;
  TSQLiteModule& operator=(const TSQLiteModule&) = delete;

  // Registers the module record with the connection's open database.
  void RegisterModule();
  // The registered table named by CREATE VIRTUAL TABLE's arguments (1 the schema, 2 the table),
  // its columns declared to SQLite; nullptr when none is registered.
  TSQLiteVirtualTable* CreateTable(const std::vector<std::string>& args);
  TSQLiteVirtualTable* ConnectTable(const std::vector<std::string>& args);

  // ---- what a virtual table needs of its connection ----
  TSQLite3API& GetAPI() override;
  bool UseUnicode() const override;
  bool AnsiText() const override;
  TSQLiteVirtualTable* FindVirtualTable(bool isCreate,
                                        const std::vector<std::string>& args) override;
  // Values reach SQLite in the connection's text forms.
  std::string DateTimeToText(uint16_t kind, const Variant& value, uint16_t scale) const override;
  void WriteDateTimeText(std::string& text, uint16_t kind, const Variant& value,
                         uint16_t scale) const override;
  void WriteDateText(std::string& text, int year, int month, int day) const override;
  // TSQLiteTypes::DateToText writes each part of such a date in its fixed width.
  bool WritesFixedWidthDates() const override { return true; }
  void WriteVariantText(std::string& text, const Variant& value) const override;
  bool KeepsBlobText(std::string_view bytes) const override;
  std::string VariantToText(const Variant& value) const override;
  TBytes VariantToBytes(const Variant& value) const override;

  TCRVirtualConnection* Connection;  // not owned
  TSQLiteVirtualTables Tables;
  // Version 2 with the savepoint callbacks: a statement that fails part-way is undone in the
  // source too. Its address stays valid while the connection is open.
  sqlite3_module ModuleRecord{};
  std::string Name;
};

// A connection whose tables are data sources.
class TCRVirtualConnection : public TSQLiteConnection {
 public:
  TCRVirtualConnection();
  ~TCRVirtualConnection() override;

  // A connection created for `owner` (not owned), which it can be asked for.
  static std::unique_ptr<TCRVirtualConnection> CreateOwned(void* owner);

  const TCRCommandClass& GetCommandClass() const override;
  std::unique_ptr<TCRRecordSet> NewRecordSet() override;
  std::unique_ptr<TCRMetaData> NewMetaData() override;
  std::unique_ptr<TCRMapRules> GetMapRulesClass() override;
  void Connect(const std::string& connectString) override;
  void Disconnect() override;
  bool SetProp(int code, const Variant& value) override;
  bool GetProp(int code, Variant& value) override;

  // The table object for a source (the class of the tables this connection creates).
  virtual std::unique_ptr<TSQLiteVirtualTable> GetVirtualTableClass(
      const std::string& schemaKey, const std::string& tableKey,
      std::unique_ptr<TVirtualData> data);

  // Registers a source under a schema ("" or "main": the main database) and a table name. The
  // table takes the source when registration succeeds; when it raises, `data` keeps it.
  template <class T>
  TSQLiteVirtualTable* RegisterTable(const std::string& schemaName, const std::string& tableName,
                                     std::unique_ptr<T>&& data) {
    CheckRegistration(schemaName, tableName);
    return AddTable(schemaName, tableName, std::move(data));
  }
  // Raises when the name is empty or already registered.
  void CheckRegistration(const std::string& schemaName, const std::string& tableName);
  // Attaches an in-memory database under a schema once per open connection.
  void AttachSchema(const std::string& schemaKey, const std::string& schemaSQLName);
  // Creates the registered table's virtual table in SQLite, and drops it again (dropping also
  // unregisters it and frees its source).
  void CreateVirtualTable(const std::string& schemaName, const std::string& tableName);
  void DropVirtualTable(const std::string& schemaName, const std::string& tableName);
  TSQLiteVirtualTables* GetVirtualTables() { return Module ? &Module->Tables : nullptr; }
  TSQLiteModule* GetModule() const { return Module.get(); }

  // The key a schema name is registered under: empty for the main database, otherwise the name
  // as SQL writes it (quoted when it needs quotes). The table key likewise.
  std::string SchemaKey(const std::string& schemaName);
  std::string TableKey(const std::string& tableName);

  void* Owner = nullptr;
  // Quoted names of the schemas attached on this open.
  std::vector<std::string> AttachedSchemas;
  uint8_t CreateTablesPerStatement = 0;  // 1021
  int32_t CreatedCount = 0;
  bool TablesCreated = false;
  // SQLite's transaction is open on the connection (BEGIN, SAVEPOINT, or the provider's own).
  bool SQLiteTransactionOpen();
  // Drops from SQLite, outside a transaction, a table that a rollback gave back after its
  // registration went (see TSQLiteVirtualTables::Retire) where no registration has its name
  // now; true when there was one.
  bool DropRetiredTable(const TSQLiteVirtualTable* table);

 private:
  friend class TCRVirtualCommand;
  std::unique_ptr<TSQLiteModule> Module;
  // The module is registered on the open database: tables can be created.
  bool FModuleRegistered = false;
  // The connection's own statements (attach, create, drop) are running: they need no tables.
  int32_t FInternalDepth = 0;
  // The registered tables SQLite has a virtual table for.
  std::vector<const TSQLiteVirtualTable*> FCreated;
  // Those created while SQLite's transaction was open: its rollback, or a ROLLBACK TO, takes
  // them out of SQLite again, and the next statement that names one creates it anew.
  std::vector<const TSQLiteVirtualTable*> FCreatedInTransaction;
  bool SQLiteHasTable(const std::string& schemaKey, const std::string& tableKey);
  bool IsCreated(const TSQLiteVirtualTable* table) const;
  // Whether SQLite still has a table created inside a transaction.
  bool StillCreated(const TSQLiteVirtualTable* table);
  void ForgetCreated(const TSQLiteVirtualTable* table);
  void RecreateRolledBackTables();
  void RunInternal(const std::string& sql);
  TSQLiteVirtualTable* AddTable(const std::string& schemaName, const std::string& tableName,
                                std::unique_ptr<TVirtualData> data);
};

// The command class of the virtual connection: its commands, dialect and mapping rules.
class TCRVirtualCommandClass : public TSQLiteCommandClass {
 public:
  static const TCRVirtualCommandClass& Instance();
  std::unique_ptr<TCRCommand> NewCommand() const override;
  std::unique_ptr<TSQLInfo> NewSQLInfo() const override;
  std::unique_ptr<TCRMapRules> NewMapRules() const override;
};

// A command that creates the virtual tables a statement needs before it runs.
class TCRVirtualCommand : public TSQLiteCommand {
 public:
  TCRVirtualCommand();
  ~TCRVirtualCommand() override;

  const TCRCommandClass& CommandClass() const override {
    return TCRVirtualCommandClass::Instance();
  }
  void Prepare() override;
  void InternalExecute() override;

  // Fills the statement tables from the command's SQL.
  void ParseTables();
  void CreateVirtualTables();
  void DropVirtualTables();
  TCRVirtualConnection* VirtualConnection() const;

  std::unique_ptr<TCRTablesInfo> TablesInfo;

 private:
  // The statement tables as (schema, table) pairs, each once.
  std::vector<std::pair<std::string, std::string>> StatementTables();
};

// The record set over a virtual command: result columns typed with the virtual type codes, and
// the registered sources told when fetching starts, is refreshed and ends.
class TCRVirtualRecordSet : public TSQLiteRecordSet {
 public:
  uint16_t GetDBTypeByName(const std::string& typeName, int32_t& length, int32_t& scale) override;
  uint16_t GetDBTypeByStorageClass(int storageClass) override;
  uint16_t GetUnknownDBType() override { return vqUndeclared; }
  bool IsFixedCharDBType(uint16_t code) override { return code == vqChar || code == vqWideChar; }
  TDataKind GetDataTypeOfDBType(uint16_t code, TDataKind& subKind) override;
  bool IsTypedTable(const std::string& database, const std::string& table) override;

  void CreateCommand() override;
  void InternalPrepare() override;
  void InternalOpen(bool reopen) override;
  void InternalClose() override;
  void Reopen() override;
  void CheckFetchCanceled(bool& cancel) override;
  void DoAfterFetch() override;
  void SetSQL(const std::string& sql) override;

  TCRVirtualCommand* VirtualCommand() const {
    return static_cast<TCRVirtualCommand*>(Command.get());
  }

  bool InReopen = false;

 private:
  TSQLiteVirtualTables* RegisteredTables() const;
};

// The dialect of the virtual command: double-quoted names, and the tables of every SELECT of a
// statement (subqueries in WHERE included).
class TCRVirtualSQLInfo : public TSQLiteInfo {
 public:
  explicit TCRVirtualSQLInfo(TSQLParserClass parserClass) : TSQLiteInfo(parserClass) {}

  char LeftQuote() const override { return '"'; }
  char RightQuote() const override { return '"'; }
  void ParseTablesInfo(const std::string& sql, TCRTablesInfo& tablesInfo) const override;
};

// The SQLite metadata kinds, read through a virtual record set so that registered tables exist.
class TCRVirtualMetaData : public TSQLiteMetaData {
 public:
  std::unique_ptr<TCRRecordSet> CreateRecordSet() override;
};

}  // namespace travo

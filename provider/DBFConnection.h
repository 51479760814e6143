// A folder of DBF table files as one SQL database. The connection holds the DBF options; on
// connect its connector opens a private in-memory SQLite database with the virtual-table module
// and the DBF functions, attaches one in-memory schema named after the folder and creates a
// virtual table over every .dbf file of the folder. A file that appears later is registered the
// first time a statement names it. Transactions are the tables' undo logs, so a rollback gives
// back the table, memo and index files as they were.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "dbf/DBFFolderLock.h"
#include "dbf/DBFFunction.h"
#include "provider/DBFConnectionString.h"  // keep: the connection's property codes, for its users
#include "provider/DBFEngine.h"
#include "virtual/CRVirtualQuery.h"

namespace travo {

constexpr int32_t pkDBFStoredText = 2001;
constexpr int32_t pkDBFDirect = 2002;
// Answered by the DBF record set (0) and accepted without effect.
constexpr int32_t pkDBFRecordSet89 = 89;

inline constexpr const char* SDBFNonDirectMode = "Non-Direct Mode is not supported";
inline constexpr const char* SDBFInvalidPath = "\"%s\" is not a valid path";
inline constexpr const char* SDBFDirectAccess = "Direct access";
inline constexpr const char* SDBFNoFields = "Table %s cannot be used in SQL: it has no fields";
inline constexpr const char* SDBFTableBroken =
    "Table %s (%s) cannot be opened: %s. Connect with IgnoreBrokenTables=True to leave it out; "
    "where its index is at fault, IgnoreIndexErrors=True opens it without the index";
inline constexpr const char* SDBFDuplicateField =
    "Table %s cannot be used in SQL: more than one field is named %s";

class TDBFConnection;
class TDBFDirectConnector;

// One table of the folder.
struct TDBFTable {
  TSQLiteVirtualTable* VirtualTable = nullptr;  // once registered; owned by the module
  std::string SchemaName;      // the folder path as a schema key (quoted when needed)
  std::string TableName;       // the name SQL knows the table by
  std::string NormalizedName;  // TableName quoted when needed
  std::string FileName;        // the file's name in the folder
  bool Registered = false;
};

class TDBFTables {
 public:
  // The first table whose normalized name equals `normalizedName` ignoring ASCII case.
  TDBFTable* Find(std::string_view normalizedName) const;
  TDBFTable& Add(std::unique_ptr<TDBFTable> table);
  void Delete(const TDBFTable* table);
  int Count() const { return static_cast<int>(Items.size()); }

  std::vector<std::unique_ptr<TDBFTable>> Items;
};

// The in-memory SQLite side of a DBF connection: DBF value conversion, the DBF functions (their
// FSIZE answered from the registered tables) and DBF record sets.
class TDBFVirtualConnection : public TCRVirtualConnection, public TDBFFunctionConnection {
 public:
  std::unique_ptr<TSQLiteTypes> NewTypes() override;
  std::unique_ptr<TSQLiteFunctionManager> NewFunctionManager() override;
  std::unique_ptr<TCRRecordSet> NewRecordSet() override;
  void Connect(const std::string& connectString) override;

  bool GetColumnInfo(std::string_view tableName, std::string_view columnName, Variant& typeName,
                     Variant& dataLength) override;
};

// The folder and its tables.
class TDBFDatabase {
 public:
  TDBFDatabase(TDBFDirectConnector* connector, TDBFVirtualConnection* virtualConnection);

  bool SetProp(int code, const Variant& value);
  // Lists the folder's .dbf files as tables (not yet registered). Names equal ignoring case are
  // one table: the first file in byte order.
  void LoadTables();
  // The table a statement names, registered and created in SQLite; nullptr when the folder has
  // no such file. A name that would reach outside the folder is refused.
  TDBFTable* FindOrAddTable(const std::string& name);
  void ActivateTable(TDBFTable& table);
  void DropTable(const std::string& name);
  // Registers anew the table whose file another connection, process or program gave another
  // structure since it was registered (`message`: the table engine's report of that, naming the
  // file), so that SQLite declares its columns as they are now. False when the message is no
  // such report, names no registered table of the folder, or the table holds changes of the
  // connection's open transaction (made against the old structure, they cannot be kept).
  bool RegisterChangedTable(const std::string& message);
  // Opens every registered table that was read before and is closed now, and registers anew
  // those whose structure changed; true when there was one.
  bool RegisterChangedTables();
  // The data source of a registered table.
  static TDBFData* DataOf(const TDBFTable& table);

  TDBFDirectConnector* Connector;
  TDBFVirtualConnection* VirtualConnection;
  std::string Path;
  TDBFTables Tables;
  // How the tables a transaction opened by SQL changed commit together.
  std::shared_ptr<TDBFCommitGroup> CommitGroup;

 private:
  std::string SchemaKey() const;
  // Refuses a registered table SQLite cannot declare: no visible field, or two of one name.
  void CheckDeclarable(const TDBFTable& table);
  std::string Normalize(const std::string& name) const;
  // The case table names take, as column names do: the connection's IdentifierCase (a name
  // read from a file is upper-cased unless it is to be lower case).
  TDBFIdentifierCase IdentifierCase() const;
  std::string CasedName(const std::string& name) const;
};

class TCustomDBFDirectConnector {
 public:
  TCustomDBFDirectConnector(TDBFConnection* connection, bool useUnicode);
  virtual ~TCustomDBFDirectConnector();
  TCustomDBFDirectConnector(const TCustomDBFDirectConnector&) = delete;
  TCustomDBFDirectConnector& operator=(const TCustomDBFDirectConnector&) = delete;

  virtual void ConnectDatabase();
  virtual void DisconnectDatabase();
  virtual bool SetProp(int code, const Variant& value);
  TCRVirtualConnection* GetVirtualConnection() const { return VirtualConnection.get(); }

  TDBFConnection* Connection;
  std::unique_ptr<TCRVirtualConnection> VirtualConnection;
  bool UseUnicode;
};

class TDBFDirectConnector : public TCustomDBFDirectConnector {
 public:
  TDBFDirectConnector(TDBFConnection* connection, bool useUnicode);
  ~TDBFDirectConnector() override;

  void ConnectDatabase() override;
  void DisconnectDatabase() override;
  bool SetProp(int code, const Variant& value) override;
  void RegisterTable(TDBFTable& table);
  TDBFVirtualConnection& DBFVirtualConnection() const {
    return static_cast<TDBFVirtualConnection&>(*VirtualConnection);
  }

  std::unique_ptr<TDBFDatabase> Database;
  std::string Path;
  // An Exclusive connection's hold on the folder, from its connect to its disconnect.
  std::unique_ptr<TDBFFolderHold> FolderHold;
};

// Messages of the table-maintenance statements ("Unexpected token %s" is the expression
// parser's SDBFUnexpectedToken).
inline constexpr const char* SDBFInvalidStatement = "Invalid statement";
inline constexpr const char* SDBFIndexNameExpected = "IndexName expected";
inline constexpr const char* SDBFTableNameExpected = "TableName expected";
inline constexpr const char* SDBFInvalidIndexExpression = "Invalid index expression";
inline constexpr const char* SDBFNullExpected = "\"NULL\" expected after \"NOT\" instead of \"%s\"";
inline constexpr const char* SDBFTableNotRegistered = "Table %s not found";
inline constexpr const char* SDBFTableExists = "Table \"%s\" already exists";
inline constexpr const char* SDBFTableNotFound = "Table \"%s\" not found";
inline constexpr const char* SDBFMaintenanceInTransaction =
    "%s cannot run inside a transaction on table \"%s\": commit or roll back first";
inline constexpr const char* SDBFTableNameTooLong =
    "Invalid table name \"%s\": its file names would be longer than the file system allows "
    "(%d bytes)";
// The index layer's text for a tag that is not there.
inline constexpr const char* SDBFIndexNotFound = "Index %s not found";
inline constexpr const char* SDBFColumnClauseNotSupported =
    "A DBF field cannot hold the %s clause of column %s";
inline constexpr const char* SDBFCreateNeedsFormat =
    "CREATE TABLE %s needs the format of the new table: connect with DBFFormat set to one of "
    "dBaseIII, dBaseIV, dBaseV, dBaseVII, FoxPro2, VisualFoxPro, HiPerSix, Codebase, Clipper "
    "(DBFFormat=Auto reads each table in its own format and makes none)";
inline constexpr const char* SDBFTableClauseNotSupported =
    "A DBF table cannot hold a %s constraint";
inline constexpr const char* SDBFSeveralColumnKey =
    "A %s of several columns cannot be kept: a DBF index tag is over one field";
inline constexpr const char* SDBFKeyNeedsIndex =
    "A %s table cannot keep the %s clause of column %s: the format has no production index "
    "to hold a unique tag";
inline constexpr const char* SDBFConflictClauseNotKept =
    "A DBF table cannot keep the ON CONFLICT %s clause of %s: its keys and fields refuse a row "
    "as ON CONFLICT ABORT does; give the statement the clause instead (INSERT OR %s, UPDATE OR "
    "%s)";

// The statement a DBF command recognised before SQLite sees the text.
enum TDBFStatementKind : uint8_t {
  dsNone,  // any other text: SQLite runs it
  dsCreateTable,
  dsCreateTableIfNotExists,
  dsCreateTableAsSelect,
  dsDropTable,
  dsDropTableIfExists,
  dsPack,
  dsZap,
  dsReindex,
  dsAlterTable,
  dsCreateIndex,
  dsDropIndex
};

// The action of an ALTER TABLE statement.
enum TDBFAlterKind : uint8_t { akNone, akAddColumn, akDropColumn, akAlterColumn };

// The DBF command: SQL runs on the connection's in-memory database, and a statement that names a
// table file of the folder not registered yet registers it and is prepared again (once per table
// name and execution, so that a table SQLite still cannot see ends the retry).
//
// A statement that meets a table whose structure another connection, process or program changed
// (a column added, dropped or altered, the table made anew) registers the table again and runs
// once more, as SQLite prepares a statement again after a schema change: it answers with the
// columns the file has now. It runs again only while nothing of it took effect (no earlier row
// of a batch, no earlier statement of the text changed rows), and a second failure stands. A
// table holding changes of the connection's open transaction keeps the old structure and the
// error: those changes were made against it.
//
// The table-maintenance statements (CREATE TABLE [IF NOT EXISTS] [AS SELECT], DROP TABLE [IF
// EXISTS], ALTER TABLE, CREATE/DROP INDEX, PACK [MEMO|DBF], ZAP, REINDEX) are recognised by their
// first keywords and never reach SQLite: the command runs them on the table files through the
// table engine, with the table taken out of SQLite's schema while its files change and
// registered again afterwards. Each either completes or leaves the files as they were.
//
// While a transaction is open (the connection's, or SQLite's after BEGIN) every one of them is
// refused, whichever table it names: what it did to the files would stay whatever the
// transaction's end (the undo log covers records, not a table's layout), and a table holding
// changes of the transaction could no longer be rolled back.
class TDBFDirectCommand : public TCRVirtualCommand {
  // Tests reach the work source of a maintenance statement through it.
  friend struct TDBFDirectCommandTestPeer;

 public:
  void SetConnection(TCRConnection* connection) override;
  std::string ParseSQL(const std::string& sql, TParamDescs* params,
                       const std::string& renamePrefix) override;
  void Prepare() override;
  void InternalPrepare() override;
  void InternalExecute() override;
  void Execute() override;
  void Unprepare() override;
  void Check(int resultCode) override;

  // Reads the command's text: fills the fields below for a table-maintenance statement (raises
  // for a malformed one) and leaves FStatementKind at dsNone for any other text.
  void ParseDBFStatement();

  TDBFConnection* FDBFConnection = nullptr;
  std::string FTableName;  // as SQL names it: quoted when it needs quotes
  TDBFStatementKind FStatementKind = dsNone;
  std::string FSelectSQL;  // CREATE TABLE ... AS: the query
  TTableMembers FMembers;
  bool FPackMemo = false;
  bool FPackDbf = false;
  TDBFAlterKind FAlterKind = akNone;
  bool FIndexIfExistence = false;  // CREATE INDEX IF NOT EXISTS, DROP INDEX IF EXISTS

 private:
  TDBFDatabase& Database() const;
  // The registered table of FTableName (registering a file of the folder not yet registered).
  TDBFTable* FindTable() const;
  // Reads the statement's text, one function per verb (DBFConnectionStatement.cpp).
  class TStatementReader;
  void ParseStatementText();
  // Whether a statement's object is SQLite's own rather than the folder's: a schema qualifier
  // naming TEMP, an attached database or (mainToo) main, or an unqualified name SQLite finds
  // there (TEMP and main objects hide the folder's; an attached database's count only where the
  // folder has none).
  bool IsSQLiteSchema(const std::string& schema, bool mainToo) const;
  bool IsSQLiteObject(const char* type, const std::string& name) const;
  // Whether SQLite has a collation of the name (REINDEX of a collation is SQLite's).
  bool IsSQLiteCollation(const std::string& name) const;
  // Whether the table's index file has the tag the statement names.
  bool HasTag(TDBFDBase& table) const;
  void ParseCreateIndex(TParser& parser);
  void ParseAlterTable(TParser& parser);
  void DescribeQueryColumns();
  // A query column that reads a field of a folder table as it is gets that field's letter,
  // width and decimals, where the new table's format has the same field.
  void TakeSourceField(const TCRFieldDesc& field, TColumnInfo& column) const;
  // Refuses the recognised statement while a transaction is open.
  void CheckNoTransaction() const;
  void ExecuteCreateTable();
  void ExecuteOnTable();
  // DROP TABLE of a table the folder has that cannot be registered: its files are deleted.
  // False when the folder has no such table file.
  bool DropUnopenedTable();
  void AlterColumns(TDBFDBase& table);
  // A source over the table file `fileName` of the folder that the statement alone works on.
  std::unique_ptr<TDBFData> NewWorkData(TDBFFormat format, TDBFFormat headerFormat,
                                        const std::string& fileName) const;

  // Registers anew the table the error reports a changed structure of (lookAtTables: or any
  // registered table whose structure changed), a few times per execution (another process may
  // go on changing it); true when the statement is to run again.
  bool RetryChangedStructure(const std::string& message, bool lookAtTables = false);
  // A statement refused for reading a table before the connection held it runs again.
  bool RetryReadBeforeHold(const std::string& message);
  // A table SQLite reports missing ("no such table: x") registered from its file, once per name
  // and execution; true when it now is.
  bool FindMissingTable(const std::string& message);

  std::set<std::string> FRetried;  // upper-cased names retried in this execution
  int FRedescribed = 0;  // times a changed table was registered anew in this execution
  int FHeldLate = 0;  // times this execution ran again for a table held late
  static constexpr int kHeldLateRetries = 8;
  // SQLite's statement run, again while a table it reads turns out changed or found anew.
  void ExecuteSQLite();
};

// A table name as SQL writes it (FTableName), without its quotes.
std::string PlainTableName(const std::string& name);

// Refuses what a column list of CREATE TABLE (the text up to its closing parenthesis) asks that
// DBF fields cannot keep (COLLATE, CHECK, REFERENCES, GENERATED, table CHECK and FOREIGN KEY
// constraints, ON CONFLICT but ABORT), naming the clause; a column typed AUTOINCREMENT becomes
// the autoincrement field.
void ReadColumnListClauses(const std::string& sql, TTableMembers& members);

// The resolution word of an ON CONFLICT clause of `owner` (a column, or a table constraint):
// ABORT is what the table's keys and fields do and passes; any other is refused naming the
// clause, as no DBF file keeps it for the connections that open the table later.
void CheckConflictClause(const std::string& resolution, const std::string& owner);

// Refuses the declarations of a column list no table of any format keeps: a DEFAULT (a DBF field
// has none) and a PRIMARY KEY or UNIQUE over several columns (a tag is over one field).
void RefuseUnkeptDeclarations(const TTableMembers& members);

// The declared PRIMARY KEY and UNIQUE constraints as the new table keeps them, unique tags of its
// production index; refused naming the clause where the format has none.
void KeepDeclaredKeys(TDBFDBase& table, TTableMembers& members);

// Refuses a PRIMARY KEY or UNIQUE constraint over the column where the table's format has no
// production index to hold its tag, naming the clause, the column and the format.
void CheckKeyKept(TDBFDBase& table, const TConstraintInfo& constraint,
                  const std::string& columnName);

// The fields of declared columns, one rule for CREATE TABLE and ALTER TABLE ADD COLUMN: FLOAT,
// NUMERIC and NUMBER without a width get decimals; REAL and DOUBLE the format's double where it
// has one, else a numeric field with decimals.
void FitDeclaredColumns(TDBFDBase& table, TTableMembers& members);

class TDBFDirectCommandClass : public TCRVirtualCommandClass {
 public:
  static const TDBFDirectCommandClass& Instance();
  std::unique_ptr<TCRCommand> NewCommand() const override;
  std::unique_ptr<TSQLInfo> NewSQLInfo() const override;
};

// The dialect of a DBF connection: a name needs quotes also when it is a keyword of the
// table-maintenance statements or holds a dot (a qualified name is folder.table, the folder
// going to the catalog).
class TDBFSQLInfo : public TCRVirtualSQLInfo {
 public:
  using TCRVirtualSQLInfo::TCRVirtualSQLInfo;
  bool QuotesNeeded(std::string_view name) const override;
};

// The DBF record set: its command is a DBF command, result columns without a declared type take
// the type of their first value, and a re-run query reads the table files afresh unless the
// connection holds them exclusively.
class TDBFDirectRecordSet : public TCRVirtualRecordSet {
 public:
  void Init() override;
  void CreateCommand() override;
  void SetConnection(TCRConnection* connection) override;
  void Reopen() override;
  bool SetProp(int code, const Variant& value) override;
  bool GetProp(int code, Variant& value) override;

  TDBFConnection* FDBFConnection = nullptr;

 protected:
  void InternalClose() override;
};

// The transaction of a DBF connection: SQLite's, which every table it changes follows.
class TDBFDirectTransaction : public TCRTransaction {
 public:
  void StartTransaction() override;
  bool GetInTransaction() const override;
  void Commit() override;
  void Rollback() override;
  void Savepoint(const std::string& name) override;
  void ReleaseSavepoint(const std::string& name) override;
  void RollbackToSavepoint(const std::string& name) override;
};

// The provider connection over a folder.
class TDBFConnection : public TCRConnection {
 public:
  TDBFConnection() = default;
  ~TDBFConnection() override;

  const TCRCommandClass& GetCommandClass() const override;
  std::unique_ptr<TCRRecordSet> NewRecordSet() override;
  std::unique_ptr<TCRTransaction> NewTransaction() override;
  std::unique_ptr<TCRLoader> NewLoader() override;
  std::unique_ptr<TCRMetaData> NewMetaData() override;
  std::unique_ptr<TCRMapRules> GetMapRulesClass() override;
  TCRTransaction* GetInternalTransaction() override;
  bool CheckCommand(TCRCommand* command) override;
  bool CheckRecordSet(TCRRecordSet* recordSet) override;
  void Connect(const std::string& connectString) override;
  void Disconnect() override;
  bool CheckIsValid() override;
  std::string GetServerVersion() override;
  std::string GetServerVersionFull() override;
  std::string GetClientVersion() override;
  void Assign(const TCRConnection& source) override;
  bool SetProp(int code, const Variant& value) override;
  bool GetProp(int code, Variant& value) override;

  // The folder database of the open connection; nullptr when closed.
  TDBFDatabase* GetDatabase() const;
  TCRVirtualConnection* GetVirtualConnection() const {
    return Connector ? Connector->GetVirtualConnection() : nullptr;
  }

  std::unique_ptr<TCustomDBFDirectConnector> Connector;
  std::string Database;
  std::string StoredText;
  bool Direct = false;
  TDBFFormat DBFFormat = dfdBaseVII;
  bool UseUnicode = false;
  // The options of the connection's tables (its keys pkCodePage .. pkUseFileCodepage);
  // IgnoreIndexErrors is the process-wide one, which TableOptions fills in.
  TDBFTableOptions Options;
  TDBFTableOptions TableOptions() const;

 private:
  void CheckDirect() const;
};

// The process-wide IgnoreIndexErrors option (code 2012), read when an index file is opened.
bool DBFIgnoreIndexErrors();

// The metadata of a folder database, read from the files themselves (no SQL runs): the tables of
// the folder, the fields of each table file and the tags of its production index. Names come in
// the connection's IdentifierCase; restrictions on names match ignoring ASCII case. Table files
// carry no constraints: constraints and constraint columns are empty lists.
class TDBFMetaData : public TCRMetaData {
 public:
  std::unique_ptr<TCRRecordSet> CreateRecordSet() override;
  void InternalGetMetaDataKindsList(std::vector<std::string>& list) override;
  void InternalGetRestrictionsList(std::vector<std::string>& list,
                                   const std::string& kind) override;
  TData* GetTables(const TMetaDataRestrictions& restrictions) override;
  TData* GetColumns(const TMetaDataRestrictions& restrictions) override;
  TData* GetProcedures(const TMetaDataRestrictions& restrictions) override;
  TData* GetProcedureParameters(const TMetaDataRestrictions& restrictions) override;
  TData* GetIndexes(const TMetaDataRestrictions& restrictions) override;
  TData* GetIndexColumns(const TMetaDataRestrictions& restrictions) override;
  TData* GetConstraints(const TMetaDataRestrictions& restrictions) override;
  TData* GetConstraintColumns(const TMetaDataRestrictions& restrictions) override;

 private:
  // The open connection's folder database; raises when the connection is closed.
  TDBFDatabase& Database() const;
  std::string Cased(std::string name) const;
  // The tables a TABLE_NAME restriction selects, in the order of the table list.
  std::vector<TDBFTable*> SelectTables(const TMetaDataRestrictions& restrictions) const;
  // One row per tag of each selected table (indexes or index columns).
  TData* ListTags(const TMetaDataRestrictions& restrictions, bool columns);
};

// The bulk loader of a DBF connection: one prepared INSERT through the DBF command per row, so
// rows reach the table file through its virtual table (memos, tags and the undo log included).
class TDBFDirectLoader : public TCRSimpleLoader {
 public:
  void CreateCommand() override;
};

}  // namespace travo

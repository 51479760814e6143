// The data-access framework's provider contract: property codes, the SQL dialect and the statement
// table and column lists, transactions, parameter descriptors, connections, commands, record sets
// with their field descriptors and type mapping, metadata record sets and bulk loaders.
//
// A provider (the SQLite client, the virtual engine, the DBF provider) derives from these classes
// and fills in what is abstract here. Objects whose construction runs virtual operations are
// created in two phases: construct, then Init (CreateConnection, CreateData, CreateMetaData).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "access/CRVio.h"
#include "foundation/CRParser.h"
#include "foundation/CRTypes.h"
#include "foundation/MemBlob.h"
#include "foundation/MemData.h"
#include "foundation/MemRecordList.h"
#include "platform/Exceptions.h"
#include "platform/Variant.h"
#include "typemap/CRDataTypeMap.h"

namespace travo {

// ---------------------------------------------------------------------------------------------
// Property codes. The numbers are the interface: connection strings, pool parameters and the
// binding set objects through them.

constexpr int pkUsername = 1;
constexpr int pkPassword = 2;
constexpr int pkServer = 3;
constexpr int pkAutoTransactions = 5;
constexpr int pkScanParams = 7;
constexpr int pkRowsAffected = 9;
constexpr int pkUniDirectional = 10;
constexpr int pkFetchRows = 11;
constexpr int pkFetchAll = 12;
constexpr int pkKeepLongStrings = 14;
constexpr int pkStringsInline = 15;
constexpr int pkConvertEOL = 16;
constexpr int pkIndexFieldNames = 17;
constexpr int pkVerbatimSQL = 20;
constexpr int pkQuoteNames = 21;
constexpr int pkIsolationLevel = 22;
constexpr int pkDatabase = 24;
constexpr int pkMaxStringSize = 26;
constexpr int pkNumericAsCurrency = 27;
constexpr int pkNumericAsBCD = 28;
constexpr int pkFetchAllLocked = 33;
constexpr int pkDefaultSortType = 34;
constexpr int pkLastInsertId = 35;
constexpr int pkExtendedFieldsInfo = 37;
constexpr int pkEncryptedFields = 42;
// Codes 50-69 (transport options) are declared with their holders in access/CRVio.h.
constexpr int pkKeyFields = 83;
constexpr int pkUpdatingTable = 84;
constexpr int pkBatchProcessedRows = 88;
constexpr int pkUseUnicode = 90;
constexpr int pkTrackChangedFields = 91;
constexpr int pkBatchIters = 93;
constexpr int pkBatchOffset = 94;
constexpr int pkClearParamValues = 95;
constexpr int pkTimeKind = 97;

// The answer of every class of a property chain for a code none of them handles: an assertion
// whose message is the code in decimal. Declared [[noreturn]]: assertions raise here.
[[noreturn]] void RaiseUnknownProp(int code);

// ---------------------------------------------------------------------------------------------
// Message texts

inline constexpr const char* SMustBeOverrided = "Must be overrided";
inline constexpr const char* SOperationNotSupported = "Operation is not supported by the database";
inline constexpr const char* SMSDTCNotSupported = "MS DTC transactions not supported";
inline constexpr const char* SCantPerformOnActive = "Can't perform operation on active transaction";
inline constexpr const char* SCantPerformOnInactive =
    "Can't perform operation on inactive transaction";
inline constexpr const char* SNotAllowableForBulk =
    "The SQL statement is not allowable for a bulk operation";
inline constexpr const char* SInvalidBatchParamsCount = "Invalid batch parameters count";
inline constexpr const char* SArrayIndexOutOfRange = "Array index out of range";
inline constexpr const char* STablesInfoIndexOutOfBounds = "List index (%d) out of bounds";
inline constexpr const char* SFetchCanceled = "Query opening was canceled during data fetching";
inline constexpr const char* SIndexFieldNamesUni =
    "IndexFieldNames must be empty when UniDirectional is True";
inline constexpr const char* SKeyFieldNotFound = "Field %s not found";
inline constexpr const char* SWrongUpdatingTable =
    "Wrong UpdatingTable value - table %s is unknown";
inline constexpr const char* SInvalidFetchRows = "FetchRows must be between 1 and 65535";
inline constexpr const char* SUnsupportedMetaDataKind = "Unsupported metadata kind";
inline constexpr const char* STableNameMustBeDefined = "TableName must be defined";
inline constexpr const char* SInvalidColumnNumber = "Invalid column number";
inline constexpr const char* SInvalidRowNumber = "Invalid row number";
inline constexpr const char* SPutDataOnlyInEvent =
    "The PutColumnData method must be called from the OnPutData event only";

// The range-error class of the runtime ("Array index out of range").
class ERangeError : public Exception {
  using Exception::Exception;
};

class TCRConnection;
class TCRCommand;
class TCRRecordSet;
class TCRTransaction;
class TCRLoader;
class TCRMetaData;
class TParamDesc;

// ---------------------------------------------------------------------------------------------
// SQL dialect and the table and column lists of a statement

// Case of unquoted identifiers in a dialect.
using TIdentCase = uint8_t;
constexpr TIdentCase identUpper = 0;
constexpr TIdentCase identLower = 1;
constexpr TIdentCase identMixed = 2;

// A qualified name split into its parts (quotes kept); the base never fills DBLink.
struct TSQLObjectName {
  std::string Name;
  std::string Schema;
  std::string Catalog;
  std::string DBLink;
};

class TCRTablesInfo;

class TCRTableInfo {
 public:
  explicit TCRTableInfo(TCRTablesInfo* owner) : Owner(owner) {}
  virtual ~TCRTableInfo() = default;
  TCRTableInfo(const TCRTableInfo&) = delete;
  TCRTableInfo& operator=(const TCRTableInfo&) = delete;

  virtual std::string GetTableName() const { return FTableName; }
  virtual void SetProviderTableName(const std::string& name) { (void)name; }

  const std::string& TableName() const { return FTableName; }
  const std::string& TableAlias() const { return FTableAlias; }
  // Both make the owner rebuild its name and alias indexes.
  void SetTableName(std::string name);
  void SetTableAlias(std::string alias);

  TCRTablesInfo* Owner;
  int32_t Index = -1;

 private:
  std::string FTableName;
  std::string FTableAlias;
};

// Creates the table-info entries of a list (the table-info class of a command).
using TTableInfoClass = std::unique_ptr<TCRTableInfo> (*)(TCRTablesInfo* owner);
std::unique_ptr<TCRTableInfo> NewCRTableInfo(TCRTablesInfo* owner);

class TCRTablesInfo {
 public:
  explicit TCRTablesInfo(TTableInfoClass tableInfoClass = NewCRTableInfo);
  virtual ~TCRTablesInfo() = default;
  TCRTablesInfo(const TCRTablesInfo&) = delete;
  TCRTablesInfo& operator=(const TCRTablesInfo&) = delete;

  virtual void BeginUpdate() { ++FUpdateCount; }
  virtual void EndUpdate();

  TCRTableInfo* Add();
  void Clear();
  int Count() const { return static_cast<int>(FItems.size()); }
  bool GetCaseSensitive() const { return FCaseSensitive; }
  void SetCaseSensitive(bool value);
  // Raises "List index (%d) out of bounds" outside 0..Count-1.
  TCRTableInfo* GetItem(int index) const;
  TCRTableInfo* operator[](int index) const { return GetItem(index); }
  int IndexByName(std::string_view name) const;
  int IndexByAlias(std::string_view alias) const;
  TCRTableInfo* FindByName(std::string_view name) const;
  TCRTableInfo* FindByNameAndAlias(std::string_view name, std::string_view alias,
                                   bool aliasRequired) const;
  // Rebuilds both indexes (outside an update).
  void Changed();

 private:
  bool Equal(std::string_view a, std::string_view b) const;
  int Compare(std::string_view a, std::string_view b) const;
  void RebuildIndexes();
  int IndexBy(std::string_view key, bool byAlias) const;

  bool FCaseSensitive = false;
  int32_t FUpdateCount = 0;
  TTableInfoClass FTableInfoClass;
  std::vector<std::unique_ptr<TCRTableInfo>> FItems;
  // Item positions sorted by name and by alias (the comparison equality uses, ties by position).
  std::vector<int> FNameIndex;
  std::vector<int> FAliasIndex;
};

class TCRColumnInfo {
 public:
  std::string Name;
  std::string Table;
  int32_t TableIndex = -1;
  std::string Expression;
  std::string Alias;
};

using TCRColumnsInfo = TCRObjectList<TCRColumnInfo>;

class TSQLInfo {
 public:
  explicit TSQLInfo(TSQLParserClass parserClass) : ParserClass(parserClass) {}
  virtual ~TSQLInfo() = default;
  TSQLInfo(const TSQLInfo&) = delete;
  TSQLInfo& operator=(const TSQLInfo&) = delete;

  // Called by ParseColumnsInfo after a column reference.
  virtual void ColumnParsed(TSQLParser& parser, TLexemCode& code, std::string& lexem) const {
    (void)parser; (void)code; (void)lexem;
  }
  virtual bool FirstCharNeedsQuotes(char ch, TIdentCase identCase) const;
  virtual bool CharNeedsQuotes(char ch, TIdentCase identCase) const;
  virtual bool IsAsBeforeTableAlias() const { return true; }
  virtual bool IsTablePrefixKeyword() const { return false; }
  virtual void ParseTableSuffix(TSQLParser& parser, TLexemCode& code, std::string& lexem,
                                std::string& tableName) const {
    (void)parser; (void)code; (void)lexem; (void)tableName;
  }
  virtual char LeftQuote() const { return '"'; }
  virtual char RightQuote() const { return '"'; }
  virtual TIdentCase IdentCase() const { return identMixed; }
  virtual bool IsQuotedParamNameSupported() const { return true; }
  virtual char ParamMarker() const { return ':'; }
  virtual bool IsRowReturningKeyword(TLexemCode code) const { (void)code; return false; }
  virtual bool IsReturningSupported() const { return false; }
  // Quote doubles every right quote inside the name, so that a name holding quote characters
  // stays one identifier; UnQuote undoes it.
  virtual std::string Quote(std::string_view name, char left, char right) const;
  virtual std::string UnQuote(std::string_view name) const;
  // The name is one quoted identifier: it begins with the left quote, ends with the right quote,
  // and every right quote between them is doubled.
  virtual bool IsQuoted(std::string_view name) const;
  virtual bool QuotesNeeded(std::string_view name) const;
  virtual std::string NormalizeName(std::string_view name, bool quoteNames = false,
                                    bool unquoteNames = false) const;
  virtual std::string NormalizeNameWithQuotes(std::string_view name, char left, char right,
                                              bool quoteNames, bool unquoteNames) const;
  virtual TSQLObjectName SplitObjectName(std::string_view name) const;
  virtual void ParseTablesInfo(const std::string& sql, TCRTablesInfo& tablesInfo) const;
  virtual void ParseColumnsInfo(const std::string& sql, TCRColumnsInfo& columnsInfo) const;
  virtual std::string NamesToList(const std::vector<std::string>& list, bool normalize,
                                  std::string_view separator) const;
  virtual void NamesFromList(std::string_view text, std::vector<std::string>& list,
                             bool normalize) const;

  std::string QuoteName(std::string_view name) const {
    return Quote(name, LeftQuote(), RightQuote());
  }

  TSQLParserClass ParserClass;

 protected:
  // Reads one FROM list (or a parenthesised part of one when nested); the lexer stands before its
  // first lexem.
  void ReadTableList(TSQLParser& parser, TCRTablesInfo& tablesInfo, bool nested) const;
};

// The dialect of code that has no connection (no parser: it must not be asked to parse).
TSQLInfo& DefaultSQLInfo();

// The text from pos (1-based) to the next ';' or the end, trimmed of blanks and control
// characters; pos moves past that ';'.
std::string ExtractFieldName(std::string_view text, size_t& pos);

// ---------------------------------------------------------------------------------------------
// Transactions

class TCRTransaction {
 public:
  TCRTransaction() = default;
  virtual ~TCRTransaction() = default;
  TCRTransaction(const TCRTransaction&) = delete;
  TCRTransaction& operator=(const TCRTransaction&) = delete;

  virtual bool AddConnection(TCRConnection* connection);
  virtual bool RemoveConnection(TCRConnection* connection);
  virtual bool SetProp(int code, const Variant& value);
  virtual bool GetProp(int code, Variant& value);
  virtual bool GetInTransaction() const { return InTransaction; }
  virtual bool CheckInTransaction() const { return GetInTransaction(); }
  virtual void AssignConnect(TCRTransaction* source);
  // Providers supply these three.
  virtual void StartTransaction();
  virtual void Commit();
  virtual void Rollback();
  virtual void CommitAfterStatement();
  virtual void Savepoint(const std::string& name);
  virtual void ReleaseSavepoint(const std::string& name);
  virtual void RollbackToSavepoint(const std::string& name);
  virtual void ResetInTransaction() { InTransaction = false; }

  void CheckInactive() const;
  void CheckActive() const;
  void Lock() { FLock.lock(); }
  void Unlock() { FLock.unlock(); }
  std::recursive_mutex& GetLock() { return FLock; }
  int ConnectionCount() const { return static_cast<int>(Connections.size()); }
  TCRConnection* GetConnection(int index) const;

  bool InTransaction = false;
  std::vector<TCRConnection*> Connections;  // not owned
  uint8_t IsolationLevel = 0;
  bool Prop23 = false;  // code 23, stored only
  bool NativeTransaction = true;

 private:
  std::recursive_mutex FLock;
};

// ---------------------------------------------------------------------------------------------
// Parameters

// A parameter's per-row values. Shared, never freed by a parameter that did not make it: the
// caller that hands an array over keeps its own share.
using TParamValues = std::vector<Variant>;
using TParamValuesPtr = std::shared_ptr<TParamValues>;

class TParamDesc {
 public:
  TParamDesc() = default;
  virtual ~TParamDesc();
  TParamDesc(const TParamDesc&) = delete;
  TParamDesc& operator=(const TParamDesc&) = delete;

  virtual void AllocValues();
  virtual void FreeValues();
  virtual bool GetItemNull(int row) const;
  virtual void SetItemNull(int row, bool value);
  virtual TSharedObject* GetItemObject(int row) const;
  virtual void SetItemObject(int row, TSharedObject* obj);
  virtual Variant GetItemValue(int row) const;
  virtual void SetItemValue(int row, const Variant& value);
  // SetItemValue(row, Variant(text)), reusing the slot's own text buffer when nothing shares it.
  void SetItemText(int row, std::string_view text);
  // SetItemValue(row, Variant(value)) for the scalars batches bind most.
  void SetItemInt64(int row, int64_t value);
  void SetItemDouble(int row, double value);
  virtual void Assign(const TParamDesc& source);
  virtual void Clear();
  virtual int32_t GetMaxStringSize(TCRConnection* connection) const;
  virtual void SetDataType(TDataKind value);
  virtual void SetSubDataType(TDataKind value) { SubDataType = value; }
  virtual void SetParamType(uint8_t value) { ParamType = value; }
  virtual void SetValueCount(int32_t value);
  virtual void SetSize(int32_t value);
  virtual Variant GetValue() const { return Value; }
  virtual void SetValue(const Variant& value);
  // Takes a share of the caller's array; the caller's share keeps it alive as long as it wants.
  virtual void SetValueArray(TParamValuesPtr values);
  virtual void SetValueArrayAlias(TParamValuesPtr values) { SetValueArray(std::move(values)); }
  // The single value (row 0 included) or the row's element.
  virtual const Variant& GetItemPtr(int row) const;
  virtual void AllocBlobs();
  virtual void FreeBlobs();
  virtual bool IsBlobDataType() const;
  virtual TSharedObject* GetObject() const;
  virtual void SetObject(TSharedObject* obj);
  virtual bool GetNull() const { return IsNull; }
  virtual void SetNull(bool value);

  void SetName(std::string value) { Name = std::move(value); }
  const std::string& GetName() const { return Name; }
  TDataKind GetDataType() const { return DataType; }
  TDataKind GetSubDataType() const { return SubDataType; }
  int32_t GetValueCount() const { return ValueCount; }
  int32_t GetSize() const { return Size; }
  void SetConvertEOL(bool value) { ConvertEOL = value; }
  void SetEncryptor(std::function<Variant(const Variant&)> hook) { OnEncrypt = std::move(hook); }
  // The per-row array while ValueCount >= 2 (nullptr otherwise).
  const TParamValuesPtr& Values() const { return FValues; }

  TCRCommand* Owner = nullptr;
  std::string Name;
  TDataKind DataType = 0;
  TDataKind SubDataType = 0;
  uint8_t ParamType = 0;
  int32_t Size = 0;
  Variant Value;
  bool IsNull = true;
  bool Flag1 = true;  // stored and copied only
  bool ConvertEOL = false;
  bool Flag3 = false;  // stored and copied only
  TRefPtr<TBlob> BlobObject;
  int32_t ValueCount = 1;
  // Encryption hook of an encrypted field's values; nothing in this system sets it.
  std::function<Variant(const Variant&)> OnEncrypt;

 private:
  void CheckRow(int row) const;
  // The element of a row for writing (a borrowed array is copied first).
  Variant& Element(int row);
  void Detach();
  TParamValuesPtr FValues;
  // FValues is an array a caller handed over: read in place, copied before any write.
  bool FBorrowed = false;
  // Every shared object a per-row element refers to holds one reference taken by this parameter.
  void ReleaseElementObject(Variant& element);
};

class TParamDescs : public TCRObjectList<TParamDesc> {
 public:
  int FindParamIndex(std::string_view name) const;
  TParamDesc* FindParam(std::string_view name) const;
};

// Where one parameter marker stands in a statement's text.
class TDAParamInfo {
 public:
  void Assign(const TDAParamInfo& source) { *this = source; }

  TFieldDesc* Field = nullptr;
  bool IsOld = false;
  std::string ParamName;
  uint8_t ParamDirection = 0;
  TParamDesc* ParamRef = nullptr;
  std::string* Part = nullptr;  // generated statements: the part the marker was written to
  int32_t StartPosition = 0;    // 1-based
  int32_t EndPosition = 0;
};

class TDAParamsInfo {
 public:
  TDAParamInfo* Add() { FItems.emplace_back(); return &FItems.back(); }
  void Clear() { FItems.clear(); }
  int Count() const { return static_cast<int>(FItems.size()); }
  TDAParamInfo& Items(int index) { return FItems.at(static_cast<size_t>(index)); }
  const TDAParamInfo& Items(int index) const { return FItems.at(static_cast<size_t>(index)); }

 private:
  std::vector<TDAParamInfo> FItems;
};

// ---------------------------------------------------------------------------------------------
// Commands

enum TSQLStatementType : uint8_t {
  stNotDetected = 0,
  stUnknown = 1,
  stSelect = 2,
  stOtherQuery = 3,
  stInsert = 4,
  stUpdate = 5,
  stDelete = 6,
  stInsertReturning = 7,
  stUpdateReturning = 8,
  stCreate = 10,
  stDrop = 11,
  stSelectNoFrom = 13,
  stSelectInto = 14
};

enum TCommandCursorState : uint8_t {
  cuInactive = 0,
  cuPrepared = 3,
  cuFetching = 8,
  cuFetched = 10
};

enum TCommandResultKind : uint8_t { rkUnknown = 0, rkNoResultSet = 1, rkResultSet = 2 };

// The class-level operations of a command class: the class itself (a new command), its dialect,
// lexer, parameter, table-info and mapping-rule classes. A provider derives one and keeps a static
// instance; its connection answers it from GetCommandClass and its commands from CommandClass.
class TCRCommandClass {
 public:
  TCRCommandClass() = default;
  TCRCommandClass(const TCRCommandClass&) = delete;
  TCRCommandClass& operator=(const TCRCommandClass&) = delete;
  virtual ~TCRCommandClass() = default;

  static const TCRCommandClass& Base();

  // A new command of the class (abstract in the base).
  virtual std::unique_ptr<TCRCommand> NewCommand() const;
  // A new dialect object of the class's dialect class with its lexer class.
  virtual std::unique_ptr<TSQLInfo> NewSQLInfo() const;
  // The base has no lexer: "Must be overrided".
  virtual TSQLParserClass GetParserClass() const;
  virtual std::unique_ptr<TParamDesc> NewParamDesc() const;
  virtual std::unique_ptr<TCRMapRules> NewMapRules() const;
  virtual TTableInfoClass GetTableInfoClass() const { return NewCRTableInfo; }
};

// A batch child's parent and the rows it covers are enough for a provider to bind them.
class TCRCommand {
 public:
  TCRCommand() = default;
  virtual ~TCRCommand();
  TCRCommand(const TCRCommand&) = delete;
  TCRCommand& operator=(const TCRCommand&) = delete;

  virtual const TCRCommandClass& CommandClass() const { return TCRCommandClass::Base(); }

  virtual std::unique_ptr<TSQLInfo> CreateSQLInfo() { return CommandClass().NewSQLInfo(); }
  virtual void ParamAdded(std::string& builder, TSQLParser& parser, TParamDesc* param) {
    (void)builder; (void)parser; (void)param;
  }
  virtual bool IsNotParameter(TLexemCode codeAfter, TLexemCode codeBefore) const {
    (void)codeAfter; (void)codeBefore;
    return false;
  }
  virtual void EnsureBatchCommand();
  virtual std::string GetBatchSQL(int iters, int offset) {
    (void)iters; (void)offset;
    return NativeSQL;
  }
  virtual int GetBatchIters(int iters) { return iters; }
  virtual bool UseTransactionForBatch() { return false; }
  virtual bool UseSavepointForBatch() { return false; }
  virtual void InternalExecuteBatch(int iters, int offset);
  virtual void Prepare() { SetCursorState(cuPrepared); }
  virtual void Unprepare();
  virtual bool GetPrepared() const;
  virtual void Execute();
  virtual void ExecuteBatch(int iters, int offset);
  virtual void CloseStatement() {}
  virtual void SetConnection(TCRConnection* connection) { Connection = connection; }
  virtual TCommandCursorState GetCursorState() const;
  virtual void SetCursorState(TCommandCursorState state);
  virtual void SetSQL(const std::string& sql);
  virtual std::string ParseSQL(const std::string& sql, TParamDescs* params,
                               const std::string& renamePrefix);
  virtual void DetectSQLType() { DetectSQLTypeOf(NativeSQL); }
  virtual void DetectSQLTypeOf(const std::string& sql);
  virtual bool IsDMLStatement();
  virtual void CreateProcCall(const std::string& name);
  virtual TParamDesc* AddParam();
  virtual bool SetProp(int code, const Variant& value);
  virtual bool GetProp(int code, Variant& value);
  virtual void BreakExecution() {}

  TCRConnection* GetConnection() const { return Connection; }
  TSQLInfo& GetSQLInfo();
  void AddParamInfo(const std::string& name, int32_t startPosition, int32_t endPosition,
                    TParamDesc* param);
  const std::string& GetSQL() const { return UserSQL; }
  // The savepoint name a batch inside a running transaction uses.
  std::string BatchSavepointName() const;

  std::unique_ptr<TSQLInfo> OwnSQLInfo;
  TCRCommand* ParentCommand = nullptr;
  std::unique_ptr<TCRCommand> BatchCommand;
  void* Component = nullptr;
  TCRConnection* Connection = nullptr;
  TCommandResultKind CommandResultKind = rkUnknown;
  std::string NativeSQL;
  std::string UserSQL;
  TSQLStatementType StatementType = stNotDetected;
  TParamDescs Params;
  TDAParamsInfo ParamsInfo;
  bool AutoCommit = false;
  std::function<void(bool succeeded)> OnAfterExecute;
  bool ScanParams = true;
  bool VerbatimSQL = false;
  bool QuoteNames = false;
  bool TrimFixedChar = false;
  bool NumericAsCurrency = false;
  bool NumericAsBCD = false;
  int32_t BatchIters = 1;
  int32_t BatchOffset = 0;
  int32_t BatchProcessedRows = 0;

 private:
  void HandleMarker(TSQLParser& parser, char marker, TLexemCode codeBefore, int count,
                    std::string& builder, TParamDescs* params, const std::string& renamePrefix);
};

// ---------------------------------------------------------------------------------------------
// Connections

// Raised by ProcessFailOver after a successful reconnect when the interrupted operation is to be
// repeated. Its message is one character of code 0.
class EFailOver : public Exception {
 public:
  explicit EFailOver(bool flag) : Exception(std::string(1, '\0')), Flag(flag) {}
  bool Flag;
};

// What the connection needs of the pool that lent it out (access/CRConnectionPool implements it).
// A lent connection holds a share of its pool, so the pool outlives every connection it lent out,
// even when its manager is gone.
class TCRConnectionPoolLink {
 public:
  virtual ~TCRConnectionPoolLink() = default;
  // Takes the connection back. True: the pool keeps it and now owns it. False: the pool refused
  // it and has disconnected it; the caller still owns the object and frees it.
  virtual bool ReturnConnection(TCRConnection* connection) = 0;
  // A lent connection is being destroyed without having been returned: its slot is free again.
  virtual void ConnectionDestroyed(TCRConnection* connection) = 0;
};

// What the connection needs of a transport handler: registering a pooled connection as a client.
class TCRIOHandlerLink {
 public:
  virtual ~TCRIOHandlerLink() = default;
  virtual void RegisterClient(TCRConnection* connection) = 0;
};

using TTimeKind = uint8_t;
constexpr TTimeKind tkLocal = 0;
constexpr TTimeKind tkUTC = 1;

using TErrorHook = std::function<void(const Exception& e, bool& fail, bool& reconnect,
                                      bool& reexecute, int attempt, bool& flag)>;

class TCRConnection {
 public:
  TCRConnection() = default;
  // A provider's destructor disconnects (the base cannot reach the provider's Disconnect).
  virtual ~TCRConnection();
  TCRConnection(const TCRConnection&) = delete;
  TCRConnection& operator=(const TCRConnection&) = delete;

  // Second construction phase: the internal transaction and the mapping rules.
  virtual void Init();

  virtual std::unique_ptr<TSQLInfo> CreateSQLInfo() { return GetCommandClass().NewSQLInfo(); }
  virtual std::unique_ptr<TCRMapRules> CreateMapRules() { return GetMapRulesClass(); }
  virtual void EnlistInDistributedTransaction();
  virtual void LeaveDistributedTransaction();
  virtual const TCRCommandClass& GetInternalCommandClass() const { return GetCommandClass(); }
  virtual bool CheckCommand(TCRCommand* command) { (void)command; return true; }
  virtual void InitInternalCommand(TCRCommand* command) { (void)command; }
  virtual bool CheckRecordSet(TCRRecordSet* recordSet) { (void)recordSet; return true; }
  virtual void PrepareMetaDataRecordSet(TCRRecordSet* recordSet);
  // The provider's classes: a command class, and new objects of its record-set, transaction,
  // loader and metadata classes (abstract in the base).
  virtual const TCRCommandClass& GetCommandClass() const;
  virtual std::unique_ptr<TCRRecordSet> NewRecordSet();
  virtual std::unique_ptr<TCRTransaction> NewTransaction();
  virtual std::unique_ptr<TCRLoader> NewLoader();
  virtual std::unique_ptr<TCRMetaData> NewMetaData();
  // New rules of the connection's mapping-rule class (the base command's).
  virtual std::unique_ptr<TCRMapRules> GetMapRulesClass() {
    return TCRCommandClass::Base().NewMapRules();
  }
  [[noreturn]] virtual void RaiseNotSupported();
  virtual void ProcessFailOver(const Exception& e, bool& fail);
  virtual void Connect(const std::string& connectString);
  virtual void Disconnect();
  virtual void Ping();
  virtual void Assign(const TCRConnection& source);
  virtual void AssignConnect(TCRConnection* source);
  virtual TCRTransaction* GetInternalTransaction() { return InternalTransaction.get(); }
  virtual void SetIsolationLevel(uint8_t value) { IsolationLevel = value; }
  virtual void SetUsername(const std::string& value) { Username = value; }
  virtual void SetPassword(const std::string& value) { Password = value; }
  virtual void SetServer(const std::string& value) { Server = value; }
  virtual bool CheckIsValid();
  // True when the pool kept the connection (the caller gives up its ownership); false when it was
  // refused and disconnected (the caller frees it). CRConnectionPool's ReturnConnectionToPool does
  // both for a caller holding the connection in a unique_ptr.
  virtual bool ReturnToPool();
  virtual std::string GetServerVersion();
  virtual std::string GetServerVersionFull();
  virtual std::string GetClientVersion();
  virtual bool SetProp(int code, const Variant& value);
  virtual bool GetProp(int code, Variant& value);

  TSQLInfo& GetSQLInfo();
  bool GetConnected() const { return Connected; }
  std::unique_ptr<TCRCommand> CreateInternalCommand();
  std::unique_ptr<TCRCommand> AcquireInternalCommand();
  void ReleaseInternalCommand(std::unique_ptr<TCRCommand>& command);
  void ExecSQL(const std::string& sql);
  bool HasCachedInternalCommand() const { return InternalCommand != nullptr; }

  std::function<void()> OnConnectionLost;
  std::function<void()> OnReconnected;
  TErrorHook OnError;
  uint32_t ConnectTickCount = 0;  // compare with GetTickInterval: it wraps every 49.7 days
  std::unique_ptr<TSQLInfo> SQLInfo;
  std::unique_ptr<TCRMapRules> MapRules;
  std::unique_ptr<TCRCommand> InternalCommand;
  std::unique_ptr<TCRTransaction> InternalTransaction;
  bool Connected = false;
  bool NativeConnection = true;
  std::string Username;
  std::string Password;
  std::string Server;
  bool AutoCommit = false;
  bool ConvertEOL = false;
  bool IsValid = true;
  std::shared_ptr<TCRConnectionPoolLink> Pool;  // a share of the pool that lent it out
  int32_t PoolVersion = 0;
  void* Component = nullptr;
  bool Prop19 = false;
  uint8_t IsolationLevel = 0;
  bool NumericAsCurrency = false;
  bool NumericAsBCD = false;
  bool Prop47 = true;
  TTimeKind TimeKind = tkLocal;
  bool InProcessError = false;
  bool Reconnected = false;
  uint8_t DefaultSortType = 0;
  TCRIOHandlerLink* IOHandler = nullptr;
  THttpOptions HttpOptions;
  TProxyOptions ProxyOptions;
  TSSLOptions SSLOptions;

 private:
  std::mutex FLock;  // guards InternalCommand
};

// Creates a connection and runs its second construction phase.
template <class T, class... Args>
std::unique_ptr<T> CreateConnection(Args&&... args) {
  auto connection = std::make_unique<T>(std::forward<Args>(args)...);
  connection->Init();
  return connection;
}

// ---------------------------------------------------------------------------------------------
// Record sets

// Stored date, time and date-time values in their external forms (a day number, milliseconds of
// the day, milliseconds as a double) in scratch, or the value pointer itself for other kinds.
const uint8_t* DateTimeToInternal(const TData& data, const uint8_t* value, TDataKind kind,
                                  bool convert, uint8_t (&scratch)[8]);
// The reverse: stores an external form back into the stored value (other kinds: nothing).
void InternalToDateTime(const TData& data, const uint8_t* buffer, uint8_t* value, TDataKind kind);

class TCRFieldDesc : public TFieldDesc {
 public:
  using TFieldDesc::TFieldDesc;

  uint16_t GetLength() const override;
  TDataKind GetDataType() const override;
  void Assign(const TFieldDesc& source) override;
  const std::string& GetQuotedName(const TSQLInfo& sqlInfo, bool force);

  uint16_t DBType = 0;
  int32_t DBLength = 0;
  int32_t DBScale = 0;
  TCRMapRule* MapRule = nullptr;
  int32_t MapLength = -1;
  int32_t MapScale = -1;
  bool MapHasValueLen = false;
  TOnDemandConverter* Converter = nullptr;
  TCRTableInfo* TableInfo = nullptr;

 private:
  std::string FQuotedName;
  std::string FForcedQuotedName;
  bool FQuotedNameSet = false;
  bool FForcedQuotedNameSet = false;
};

using TFieldDescList = std::vector<TCRFieldDesc*>;

class TCRRecordSet : public TMemData {
 public:
  TCRRecordSet() = default;
  ~TCRRecordSet() override;

  // Second construction phase: the record list, the command, the table list and the rules.
  void Init() override;

  // ---- operations introduced here ----
  virtual void CreateCommand();
  virtual void SetCommand(std::unique_ptr<TCRCommand> command);
  virtual bool ProvidesFieldOrigins() { return true; }
  virtual bool UseAlternateKeyFields(bool flag) { (void)flag; return false; }
  virtual bool IdentityFieldIsUpdatable() { return false; }
  virtual void GetKeyFieldDescs(TFieldDescList& list);
  virtual void CollectDataFieldDescs(TFieldDescList& list, bool forAllTables);
  virtual int FindUpdatingTableIndex(const std::string& name) { (void)name; return -1; }
  virtual bool CommandHasResultSet();
  virtual void AllocFetchBuffer() {}
  virtual void FreeFetchBuffer();
  // Reads up to the block's item count of rows into the records of the block's items (item i of
  // the block for row i; BlockRecord gives its record). The base delivers none.
  virtual void FetchBlock(TBlockHeader* block, int32_t& rowsFetched);
  virtual void AfterFetchBlock(TBlockHeader* block) { (void)block; }
  virtual void AfterEmptyFetch() {}
  virtual bool HandleFetchError(const std::exception& e) { (void)e; return false; }
  virtual bool CanFetchBlock() { return true; }
  virtual bool Fetch();
  virtual void ClearComplexFieldPointers(TBlockHeader* block);
  virtual bool ReusesFetchBlock() { return false; }
  virtual void AccountFetchedBlock(TBlockHeader* block, int32_t count);
  virtual void CheckFetchCanceled(bool& cancel);
  virtual void DoAfterFetch() { NotifyDependents(); }
  virtual bool NeedInitFieldsOnOpen() { return FieldDescs->Count() == 0; }
  virtual bool UnprepareAfterFetch() { return false; }
  virtual bool ReinitFieldsOnReopen() { return false; }
  virtual void ExecuteCommand(int iters, int offset);
  virtual void DetectIdentityField();
  virtual void ExecuteAndOpen(bool reopen);
  virtual void FetchAll();
  virtual void CancelOpen() { Canceled = true; }
  virtual bool HasResultSet() { return CommandHasResultSet(); }
  virtual void SetConnection(TCRConnection* connection);
  virtual void SetTransaction(TCRTransaction* transaction) { (void)transaction; }
  virtual void SetSQL(const std::string& sql);
  virtual bool SetProp(int code, const Variant& value);
  virtual bool GetProp(int code, Variant& value);
  virtual TOnDemandConverter* GetFieldMapRule(const TCRFieldDesc& fieldDesc, TCRMapRule*& rule);
  virtual TOnDemandConverter* MapFieldDataType(const std::string& name, TDataKind dataType,
                                               uint16_t dbType, int32_t dbLength, int32_t dbScale,
                                               TCRMapRule*& rule);

  // ---- replaced operations of TData and TMemData ----
  void SetTrimFixedChar(bool value) override;
  void InternalPrepare() override;
  void InternalUnPrepare() override;
  void InternalOpen(bool reopen) override;
  void InternalClose() override;
  bool NeedFullReopen() const override { return false; }
  void Prepare() override;
  void UnPrepare() override;
  void Reopen() override;
  bool GetConvertEOL() const override;
  std::unique_ptr<TFieldDesc> NewFieldDesc(const TDataClass& dataClass) const override;
  void ClearFields() override;
  void InitFieldDescs() override;
  void InitRecordLayout() override;
  void GetFieldData(const TFieldDesc& fieldDesc, const uint8_t* valuePtr, uint16_t& length,
                    void* dest, bool mapped) override;
  uint8_t* GetMappedFieldData(const TFieldDesc& fieldDesc, uint8_t* valuePtr, uint16_t& length,
                              TDataKind& kind, bool& hasParent, bool& isFixed,
                              bool& stored) override;
  void PutFieldData(const TFieldDesc& fieldDesc, uint8_t* valuePtr, uint8_t* lengthPtr,
                    const void* value, uint16_t length, bool mapped, bool noRound) override;
  bool GetFieldChanged(const TFieldDesc& fieldDesc, uint8_t* record) override;
  void SetFieldChanged(const TFieldDesc& fieldDesc, uint8_t* record, bool changed) override;
  void InitRecord(uint8_t* record) override;
  void GetNextRecord(uint8_t* record) override;
  void GetPriorRecord(uint8_t* record) override;
  void DeleteRecord() override;
  void AddRefRecord(uint8_t* record) override { AddRefComplexFields(record, true); }
  void ReleaseRecord(uint8_t* record, bool withBlobs) override {
    FreeComplexFields(record, withBlobs);
  }
  void FilterUpdated() override;
  void CheckIndexFieldNames() override;
  void InitSortColumn(TSortColumn& column) override;
  bool FetchMore(bool backward) override;
  void SortItems() override;

  // ---- other operations ----
  TCRCommand* GetCommand() const { return Command.get(); }
  TCRConnection* GetConnection() const;
  // The record of item `index` of a block being fetched.
  uint8_t* BlockRecord(TBlockHeader* block, int index) const {
    return TBlockManager::GetRecordPtr(BlockManager->BlockItem(block, index));
  }
  TCRFieldDesc* CRField(int index) const {
    return static_cast<TCRFieldDesc*>(FieldDescs->Items(index));
  }
  // The fetch converter of a mapping rule for a column a provider describes (nullptr: none).
  TFetchConverter* FindFieldMapRule(const std::string& name, uint16_t dbType, int32_t dbLength,
                                    int32_t dbScale);
  void GetKeyAndDataFields(TFieldDescList (&lists)[2], bool flag);
  void GetKeyFields(TFieldDescList& list, bool flag);
  void GetDataFields(TFieldDescList& list, bool forAllTables);
  TCRTableInfo* GetUpdatingTableInfo() const;
  TCRFieldDesc* GetIdentityField() const { return IdentityField; }
  int32_t GetUpdatingTableIndex() const { return UpdatingTableIndex; }

  // ---- fields ----
  std::unique_ptr<TCRCommand> Command;
  bool UniDirectional = false;
  int32_t FetchRows = 25;
  bool FetchAllFlag = false;  // pkFetchAll
  bool FetchAllLocked = false;
  bool LastBlockShort = false;
  bool KeepLongStrings = true;
  bool StringsInline = true;
  bool ExtendedFieldsInfo = false;
  bool Prop38 = false;
  uint8_t Prop39 = 0;
  bool Prop30 = false;
  bool Prop81 = false;
  bool Prop82 = false;
  std::string KeyFields;
  std::string UpdatingTable;
  void* FetchBuffer = nullptr;
  int32_t FetchBufferSize = 0;
  bool Canceled = false;
  int32_t RowsFetched = 0;
  bool TrackChangedFields = false;
  int32_t ChangedFieldsOffset = 0;
  std::unique_ptr<TCRMapRules> MapRules;
  std::string EncryptedFields;
  std::string Prop86;
  bool Prop87 = true;
  std::unique_ptr<TCRTablesInfo> TablesInfo;
  int32_t UpdatingTableIndex = 0;
  TCRFieldDesc* IdentityField = nullptr;
  // A callback answering the key field names of a table (";"-separated); none is installed by
  // this system, and then the list is empty.
  std::function<std::string(const std::string& tableName)> KeyFieldsSource;

 protected:
  void ReleaseBlockValues(TBlockHeader* block, int used);
  void LinkFetchedBlock(TBlockHeader* block, int32_t count, int32_t lastOrder);
  void ForgetFieldCaches();
  void ResolveUpdatingTable();
  TConvertInfo& MappingInfo(const TCRFieldDesc& field);

 private:
  TFieldDescList FKeyFields[2];
  bool FKeyFieldsValid[2] = {false, false};
  TFieldDescList FDataFields[2];
  bool FDataFieldsValid[2] = {false, false};
  TConvertInfo FConvertInfo;
};

// Creates a record set of the connection's class and binds it to the connection.
std::unique_ptr<TCRRecordSet> CreateRecordSetFor(TCRConnection& connection);

// ---------------------------------------------------------------------------------------------
// Metadata record sets

// Owns one record buffer of a data and moves values in and out of it by 1-based field index.
class TDataHelper {
 public:
  explicit TDataHelper(TData* data) : Data(data) {}
  ~TDataHelper() { FreeBuffer(); }
  TDataHelper(const TDataHelper&) = delete;
  TDataHelper& operator=(const TDataHelper&) = delete;

  void AllocBuffer();
  void FreeBuffer();
  // Empties the buffer (all fields null) and gives it fresh complex values.
  void InitRecord();
  // Appends the buffer as a new record; its values now belong to the record.
  void AppendRecord();
  // Reads the next record into the buffer; false at the end.
  bool NextRecord();
  Variant GetFieldValue(int index);
  void SetFieldValue(int index, const Variant& value);

  TData* Data;
  uint8_t* RecordBuffer = nullptr;

 private:
  // The buffer holds complex values of its own (from InitRecord, not yet appended).
  bool FOwnsValues = false;
};

// The restrictions of a metadata request: texts of the form NAME=value.
using TMetaDataRestrictions = std::vector<std::string>;
// The value of a restriction (names compared ignoring ASCII case); empty when absent.
std::string RestrictionValue(const TMetaDataRestrictions& restrictions, std::string_view name);

class TCRMetaData {
 public:
  TCRMetaData() = default;
  virtual ~TCRMetaData();
  TCRMetaData(const TCRMetaData&) = delete;
  TCRMetaData& operator=(const TCRMetaData&) = delete;

  // Second construction phase: the result data, the provider's record set and the helpers.
  virtual void Init();

  virtual std::unique_ptr<TCRRecordSet> CreateRecordSet();
  virtual TData* GetMetaData(const std::string& kind, const TMetaDataRestrictions& restrictions);
  virtual void CreateMetaDataKindsFields();
  virtual void InternalGetMetaDataKindsList(std::vector<std::string>& list);
  virtual TData* GetMetaDataKinds();
  virtual void CreateRestrictionsFields();
  virtual void InternalGetRestrictionsList(std::vector<std::string>& list, const std::string& kind);
  virtual TData* GetRestrictions(const TMetaDataRestrictions& restrictions);
  virtual void CreateTablesFields();
  virtual TData* GetTables(const TMetaDataRestrictions& restrictions);
  virtual void CreateColumnsFields();
  virtual TData* GetColumns(const TMetaDataRestrictions& restrictions);
  virtual void CreateProceduresFields();
  virtual TData* GetProcedures(const TMetaDataRestrictions& restrictions);
  virtual void CreateProcedureParametersFields();
  virtual TData* GetProcedureParameters(const TMetaDataRestrictions& restrictions);
  virtual void CreateIndexesFields();
  virtual TData* GetIndexes(const TMetaDataRestrictions& restrictions);
  virtual void CreateIndexColumnsFields();
  virtual TData* GetIndexColumns(const TMetaDataRestrictions& restrictions);
  virtual void CreateConstraintsFields();
  virtual TData* GetConstraints(const TMetaDataRestrictions& restrictions);
  virtual void CreateConstraintColumnsFields();
  virtual TData* GetConstraintColumns(const TMetaDataRestrictions& restrictions);
  virtual TData* GetDatabases(const TMetaDataRestrictions& restrictions);
  virtual void CreateDatabasesFields();
  virtual TData* GetDataTypes(const TMetaDataRestrictions& restrictions);
  virtual TData* GetUsers(const TMetaDataRestrictions& restrictions);
  virtual TData* GetRoles(const TMetaDataRestrictions& restrictions);
  virtual TData* GetUserDefinedTypes(const TMetaDataRestrictions& restrictions);
  virtual TData* GetPackages(const TMetaDataRestrictions& restrictions);
  virtual TData* OpenMetaData(TCRConnection* connection, TCRTransaction* transaction,
                              const std::string& kind, const TMetaDataRestrictions& restrictions);

  // For providers.
  int AddField(const std::string& name, TDataKind kind, int32_t length);
  // Starts a kind's result: no fields yet (the kind's Create...Fields adds them).
  void ClearFields();
  // Lays out the fields added, opens Data and allocates DataHelper's buffer.
  void OpenData();
  void CopyRecordValues(const std::vector<int>& sourceIndexes, const std::vector<int>& destIndexes);
  void ParseRestrictions(std::vector<bool>& flags, const std::string& listText,
                         const std::vector<std::string>& names);
  void AddWhere(std::string& where, const std::string& fieldName, const std::string& value,
                bool addWhenEmpty);

  std::unique_ptr<TMemData> Data;
  std::unique_ptr<TDataHelper> DataHelper;
  std::unique_ptr<TCRRecordSet> RecordSet;
  std::unique_ptr<TDataHelper> RecordSetHelper;
  std::string Operator = "=";
  // The connection of the running request (set by OpenMetaData).
  TCRConnection* Connection = nullptr;

 protected:
  // Adds one row of texts and integers to Data, in field order.
  void AddRow(const std::vector<Variant>& values);
};

template <class T, class... Args>
std::unique_ptr<T> CreateMetaData(Args&&... args) {
  auto metaData = std::make_unique<T>(std::forward<Args>(args)...);
  metaData->Init();
  return metaData;
}

// ---------------------------------------------------------------------------------------------
// Bulk loaders

class TCRLoaderColumn {
 public:
  virtual ~TCRLoaderColumn() = default;
  virtual void SetDataType(TDataKind value) { DataType = value; }

  std::string Name;
  TDataKind DataType = 0;
  TDataKind SubDataType = 0;
  int32_t Size = 0;
  int32_t DataSize = 0;
  int32_t Precision = 0;
  int32_t Scale = 0;
};

using TCRLoaderColumns = TCRObjectList<TCRLoaderColumn>;

class TCRLoader {
 public:
  TCRLoader() = default;
  virtual ~TCRLoader() = default;
  TCRLoader(const TCRLoader&) = delete;
  TCRLoader& operator=(const TCRLoader&) = delete;

  // Second construction phase.
  virtual void Init() {}

  virtual void SetConnection(TCRConnection* connection) { Connection = connection; }
  virtual void SetTransaction(TCRTransaction* transaction) { Transaction = transaction; }
  virtual void SetColumnFromField(TCRLoaderColumn& column, const TFieldDesc& fieldDesc);
  virtual void InternalPrepare() {}
  virtual void PutColumnValue(int column, int row, const Variant& value) {
    (void)column; (void)row; (void)value;
  }
  virtual bool CanPutData() { return true; }
  virtual bool SetProp(int code, const Variant& value);
  virtual bool GetProp(int code, Variant& value);
  virtual std::unique_ptr<TCRLoaderColumn> GetColumnClass() {
    return std::make_unique<TCRLoaderColumn>();
  }
  virtual void Prepare();
  virtual void Reset();
  virtual void Finish() {}
  virtual void Unprepare() {}
  virtual void PutColumnData(int column, int row, const Variant& value);

  // A new column of the loader's column class, appended.
  TCRLoaderColumn* AddColumn();

  TCRConnection* Connection = nullptr;
  TCRTransaction* Transaction = nullptr;
  std::string TableName;
  TCRLoaderColumns Columns;
  int32_t LastRow = -1;
  int32_t FirstPendingRow = 0;
  bool HeldReferences = false;
  bool QuoteNames = false;
  bool ClearParamValues = true;

 protected:
  // Validates a value's column and row before anything is written.
  void CheckPutData(int column, int row);
};

// Loads with one prepared INSERT statement executed once per row.
class TCRSimpleLoader : public TCRLoader {
 public:
  void Init() override;

  virtual void CreateCommand();
  virtual void FlushRow();

  void InternalPrepare() override;
  void PutColumnValue(int column, int row, const Variant& value) override;
  bool CanPutData() override;
  void Reset() override;
  void Finish() override;
  void Unprepare() override;
  void PutColumnData(int column, int row, const Variant& value) override;

  std::unique_ptr<TCRCommand> Command;

 private:
  // Shared objects taken by values of the pending row, released once it is written.
  std::vector<TRefPtr<TSharedObject>> FHeld;
};

template <class T, class... Args>
std::unique_ptr<T> CreateLoader(Args&&... args) {
  auto loader = std::make_unique<T>(std::forward<Args>(args)...);
  loader->Init();
  return loader;
}

}  // namespace travo

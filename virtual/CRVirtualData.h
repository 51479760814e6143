// The virtual query engine's core: the data source behind one SQLite virtual table (its columns,
// scans under WHERE plans, reads and writes, the plan cache and the schema text), the in-memory
// local indexes a source keeps for the key term of a plan, the identifier quoting of a source, and
// the SQLite virtual-table module that bridges SQLite's callbacks to a source.
//
// No exception crosses SQLite's frames: every callback catches everything and reports it as a
// result code with its message in the virtual table's error field.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "access/CRAccess.h"
#include "foundation/VirtualValues.h"
#include "sqlite/LiteCallVirtual.h"

namespace travo {

class TVirtualData;
class TVirtualLocalIndex;
class TSQLiteVirtualTable;

// The exception class of the virtual engine.
class EVirtualQueryError : public Exception {
  using Exception::Exception;
};

// The collation code of a collation name (ASCII case-insensitive).
uint8_t VirtualCollationCode(std::string_view name);

// Reads the key of a local-index item (what GetItemRecord answers). The base answers 0 and empty
// texts.
class TFieldAccessor {
 public:
  virtual ~TFieldAccessor() = default;
  virtual int64_t GetAsInt64(int32_t fieldIndex, const void* item) const;
  virtual double GetAsDouble(int32_t fieldIndex, const void* item) const;
  virtual void GetAsAnsiString(std::string& text, int32_t fieldIndex, const void* item) const;
  virtual void GetAsWideString(std::u16string& text, int32_t fieldIndex, const void* item) const;
};

// Identifier quoting of a source: [..], "..", `..` and '..' are recognised; names are quoted
// with double quotes, doubling every double quote inside.
class TVirtualSQLInfo : public TSQLInfo {
 public:
  TVirtualSQLInfo(TSQLParserClass parserClass, const TLexemList* keywords)
      : TSQLInfo(parserClass), Keywords(keywords) {}

  char LeftQuote() const override { return '['; }
  char RightQuote() const override { return ']'; }
  // More than one character, first and last the two characters of one quote pair.
  bool IsQuoted(std::string_view name) const override;
  // The first quote pair neither of whose characters occurs in the name; 1 when every pair does.
  int PickQuotePair(std::string_view name) const;
  // Removes quotes; quotes the name when it is a keyword of the dialect or of SQLite, or holds
  // characters that need quotes.
  void QuoteIfNeeded(std::string& name) const;

  const TLexemList* Keywords;  // not owned
};

// Quote pairs of TVirtualSQLInfo, in order.
inline constexpr char VirtualQuotePairs[4][2] = {{'[', ']'}, {'"', '"'}, {'`', '`'}, {'\'', '\''}};

// An in-memory sorted list of a source's records for the key term of a plan. What an item is
// belongs to the descendant.
class TVirtualLocalIndex {
 public:
  // State codes.
  static constexpr uint8_t isCurrent = 0;
  static constexpr uint8_t isResort = 2;
  static constexpr uint8_t isRemoved = 3;
  static constexpr uint8_t isRebuild = 4;

  TVirtualLocalIndex(TVirtualData* data, int32_t capacity);
  virtual ~TVirtualLocalIndex() = default;
  TVirtualLocalIndex(const TVirtualLocalIndex&) = delete;
  TVirtualLocalIndex& operator=(const TVirtualLocalIndex&) = delete;

  virtual int32_t GetKeyField(int32_t fieldNo) const;
  virtual const void* GetItemRecord(void* item) const;
  virtual int CompareItems(int32_t keyField, void* item1, void* item2, uint8_t collation,
                           const std::string& collationName);
  virtual bool IsIntegerKey(int32_t keyField) const;
  virtual bool IsDateTimeKey(int32_t keyField) const;
  virtual bool IsFloatKey(int32_t keyField) const;
  virtual bool IsAnsiStringKey(int32_t keyField) const;
  virtual bool IsWideStringKey(int32_t keyField) const;
  // The record number an item stands for (the index-driven scan steps through these).
  virtual int64_t GetItemRecNo(void* item) const;
  // Sorts Items by the plan's key term; ends with FirstKeyPosition at the first non-NULL key.
  virtual void Sort(const TVirtualConstraint& constraint);
  // The lowest position satisfying the key term, -1 for none; sets the constraint's Position.
  virtual int32_t FindFirst(TVirtualConstraint& constraint);
  virtual void Clear();

  int32_t Count() const { return static_cast<int32_t>(Items.size()); }
  void* GetItem(int32_t i) const { return Items[static_cast<size_t>(i)]; }
  void Add(void* item) { Items.push_back(item); }
  void Remove(void* item);
  void Delete(int32_t i);
  // P when the key at P satisfies the key term (Position := P), else -1.
  int32_t MatchPosition(int32_t p, TVirtualConstraint& constraint);

  uint8_t State = isCurrent;
  TVirtualData* Data;  // not owned
  std::vector<void*> Items;
  int32_t FirstKeyPosition = 0;
  bool FirstItemNull = false;
  bool SecondItemNull = false;

 protected:
  // Sign of key − value for the item at p; `value` is already of the key's type (or the raw
  // value when keyTyped is false and variantOnly is set). -2 when not comparable.
  int CompareKey(int32_t p, int32_t keyField, const TVirtualConstraintItem& item,
                 const TVirtualValue& value, bool variantOnly);
  // The first non-NULL key position after sorting: descendants know which keys are NULL.
  virtual int32_t FindFirstKeyPosition(int32_t keyField);

 private:
  void QuickSort(int32_t lo, int32_t hi, int32_t keyField, uint8_t collation,
                 const std::string& collationName);
};

// The abstract data source behind one virtual table.
class TVirtualData {
 public:
  TVirtualData();
  virtual ~TVirtualData();
  TVirtualData(const TVirtualData&) = delete;
  TVirtualData& operator=(const TVirtualData&) = delete;

  virtual const TFieldAccessor& GetFieldAccessorClass() const;
  virtual void CreateSQLInfo();
  virtual bool RecordOmitted(const TVirtualConstraint& constraint, int32_t skip);
  virtual bool FindNext(const TVirtualConstraint& constraint);
  virtual void Activate() {}
  virtual void DescribeFields(const Variant& arg);
  virtual void FetchRecord() {}
  // Stands before the first record, so that MoveNext reaches the first one.
  virtual void MoveToStart();
  virtual void MoveNext();
  virtual bool Eof();
  virtual bool IsSupportedDataType(uint16_t dataType) const;
  virtual bool MatchFieldValue(int32_t fieldIndex, uint8_t operation, const Variant& value,
                               uint8_t collation);
  virtual bool MatchFieldInt64(int32_t fieldIndex, uint8_t operation, int64_t value);
  virtual bool MatchFieldDouble(int32_t fieldIndex, uint8_t operation, double value);
  virtual std::string GetFieldTypeName(const TVirtualFieldDesc& field) const;
  virtual std::string GetFieldTypeDecl(const TVirtualFieldDesc& field) const;
  virtual bool GetOpened() const { return Opened; }
  virtual bool IsActive();
  virtual void Open() { Opened = true; }
  // Converts item values to the chosen local index's key types.
  virtual void PrepareConstraint(TVirtualConstraint& constraint);
  virtual int64_t GetFirstRecord(TVirtualConstraint* constraint);
  virtual void Close() {}
  virtual void Deactivate() {}
  // True while the source keeps its files for a transaction's changes: it stays open when its
  // last cursor closes, and is closed when the transaction ends.
  virtual bool HoldsFiles() { return false; }
  // True when the rowid is the record number and a scan honours a constraint's record-number
  // range (FirstRecNo, LastRecNo) without reading the records outside it.
  virtual bool SeeksRecordNo() const { return false; }
  virtual int64_t GetNextRecord(int64_t recNo, TVirtualConstraint* constraint);
  virtual int64_t GetRecordNo();
  virtual void SetRecordNo(int64_t recNo);
  // SetRecordNo for the row an UPDATE is about to change: a source whose UpdateRecord reads the
  // record itself need not read it here too.
  virtual void SetRecordNoToChange(int64_t recNo) { SetRecordNo(recNo); }
  virtual int32_t GetRecordCount();
  virtual uint16_t GetFieldType(int32_t fieldIndex) const;
  virtual uint16_t GetFieldScale(int32_t fieldIndex) const;
  virtual bool IsFieldNull(int32_t fieldIndex);
  virtual void ReadFieldValue(Variant& value, int32_t fieldIndex);
  virtual void GetFieldValue(Variant& value, int32_t fieldIndex, bool& isNull);
  virtual void ReleaseFieldValue(Variant& value) { (void)value; }
  // The value of a date field of the current record as its year, month and day, where the
  // source can read it straight from its record: true with the parts of a valid date or with
  // isNull set; false where the caller reads the value by GetFieldValue.
  virtual bool GetFieldDate(int32_t fieldIndex, int& year, int& month, int& day, bool& isNull) {
    (void)fieldIndex;
    (void)year;
    (void)month;
    (void)day;
    (void)isNull;
    return false;
  }
  // The value of a numeric field of the current record straight from its record, where the
  // source can read it so: true with the integer (isReal false) or the real number GetFieldValue's
  // Variant would hold, or with isNull set; false where the caller reads it by GetFieldValue.
  virtual bool GetFieldNumber(int32_t fieldIndex, int64_t& integer, double& real, bool& isReal,
                              bool& isNull) {
    (void)fieldIndex;
    (void)integer;
    (void)real;
    (void)isReal;
    (void)isNull;
    return false;
  }
  // The value of a logical field of the current record straight from its record, where the
  // source can read it so: true with the value or with isNull set; false where the caller reads
  // it by GetFieldValue.
  virtual bool GetFieldBoolean(int32_t fieldIndex, bool& value, bool& isNull) {
    (void)fieldIndex;
    (void)value;
    (void)isNull;
    return false;
  }
  // The value of a text field of the current record as the text GetFieldValue's Variant would
  // hold, without the Variant, where the source can give it straight from its record: true with
  // `text` (no zero byte in it; valid until the source reads another record) or with isNull set.
  // False where the source has no such form for the field or the value: the caller reads it by
  // GetFieldValue.
  virtual bool GetFieldTextView(int32_t fieldIndex, std::string_view& text, bool& isNull) {
    (void)fieldIndex;
    (void)text;
    (void)isNull;
    return false;
  }
  // The same for the text of a memo (a dkText field): `text` may hold zero bytes and a zero
  // byte follows it; valid until the source reads another value.
  virtual bool GetFieldMemoTextView(int32_t fieldIndex, std::string_view& text, bool& isNull) {
    (void)fieldIndex;
    (void)text;
    (void)isNull;
    return false;
  }
  virtual void RecordSetNotify(bool flag) { (void)flag; }
  virtual void RecordSetNotifyDone() {}
  // A cursor's scan is about to start, before it looks for a local index.
  virtual void BeginFilter() {}
  // Rewrites the current record from the row. With KeepsUnchangedColumns an UPDATE hands the
  // columns it does not set as Kept values, read neither from the source nor from SQLite.
  virtual void UpdateRecord(TVirtualValues& values);
  virtual bool KeepsUnchangedColumns() const { return false; }
  virtual void InsertRecord(TVirtualValues& values);
  virtual void DeleteRecord();
  virtual bool InTransaction();
  // SQLite's transaction over this source begins: that of one statement in autocommit mode, or
  // one that spans statements (opened by BEGIN or SAVEPOINT), which TransactionSpansStatements
  // tells; its statements then come as savepoints.
  virtual void StartTransaction();
  // SQLite made the source known inside its open transaction (CREATE VIRTUAL TABLE), which
  // enlists it without xBegin: its part of the transaction begins here.
  virtual void JoinTransaction() {
    TransactionSpansStatements = true;
    StartTransaction();
  }
  bool TransactionSpansStatements = false;
  // The first phase of a commit: whatever the transaction still holds back is written, so that
  // a failure refuses the commit (and SQLite rolls back). The commit itself cannot fail.
  virtual void SyncTransaction() {}
  virtual void CommitTransaction();
  virtual void RollbackTransaction();
  // Statement-level undo inside a transaction: SQLite opens savepoint `level` before a statement
  // writes and rolls back to it when the statement fails. The base keeps no undo information.
  virtual void Savepoint(int level) { (void)level; }
  virtual void ReleaseSavepoint(int level) { (void)level; }
  virtual void RollbackToSavepoint(int level) { (void)level; }
  virtual bool IsFieldComparable(int32_t fieldIndex);
  virtual int CompareInt64(int32_t fieldIndex, const void* item, int64_t value);
  virtual int CompareDouble(int32_t fieldIndex, const void* item, double value);
  virtual int CompareAnsiString(int32_t fieldIndex, const void* item, std::string_view value,
                                uint8_t collation, const std::string& collationName);
  virtual int CompareWideString(int32_t fieldIndex, const void* item, std::u16string_view value,
                                uint8_t collation, const std::string& collationName);
  virtual int CompareVariant(int32_t fieldIndex, const void* item, const Variant& value);
  // Position of a local index for the plan's key term; -1 for none.
  virtual int32_t CreateLocalIndex(TVirtualConstraint& constraint);
  virtual void DropLocalIndex(std::string_view name);
  virtual void RemoveFromLocalIndexes(void* item);
  virtual void DataChanged(TVirtualValues& values);
  virtual void EstimateCost(const TVirtualConstraint& constraint, int32_t& cost);
  // Whether a scan with the plan's terms can deliver its rows in SQLite's order of the field
  // (BINARY, NULLs first, ascending or descending), and had better do so than let SQLite sort:
  // `limited` when the statement has a LIMIT, `otherTerms` when WHERE compares other columns.
  virtual bool CanDeliverOrder(const TVirtualConstraint& constraint, int32_t fieldIndex,
                               bool descending, bool limited, bool otherTerms) {
    (void)constraint;
    (void)fieldIndex;
    (void)descending;
    (void)limited;
    (void)otherTerms;
    return false;
  }

  void ClearLocalIndexes();
  void ResetPlans();
  int32_t GetConstraintCount() const { return PlanCount; }
  TVirtualConstraint GetConstraint(int32_t n) const { return Plans.at(static_cast<size_t>(n)); }
  int32_t FindConstraint(const TVirtualConstraint& constraint) const;
  int32_t AddConstraint(const TVirtualConstraint& constraint);
  std::string GetIndexName(const TVirtualConstraint& constraint) const;
  // Position of the index for the plan in LocalIndexes, skipping indexes to be rebuilt; -1.
  int32_t FindLocalIndex(const TVirtualConstraint& constraint) const;
  std::string BuildTableSchema();
  void PrepareFields(const Variant& arg = Variant());
  void EnsureActive();
  bool MatchConstraintItem(const TVirtualConstraintItem& item);
  // Whether the source compares the field with the item's value exactly as SQLite compares the
  // value it reads from the field: only then may the term narrow the rows.
  bool IsTermExact(const TVirtualConstraintItem& item) const;
  // The value in the column's kind; false when it does not take that kind.
  bool ConvertConstraintValue(int32_t fieldIndex, const TVirtualValue& value, Variant& result);
  // Fills Converted and ConvertedOk of every used item (once per scan).
  void ConvertConstraintValues(TVirtualConstraint& constraint);
  static bool IsEndRecNo(int64_t recNo) { return recNo == -1; }

  // Local-index list entries: name and owned index (shared with running scans).
  struct TLocalIndexEntry {
    std::string Name;
    std::shared_ptr<TVirtualLocalIndex> Index;
  };

  int32_t PlanCount = 0;
  TVirtualConstraints Plans;
  std::vector<TLocalIndexEntry> LocalIndexes;
  std::unique_ptr<TVirtualSQLInfo> SQLInfo;
  bool UseLocalIndexes = false;
  bool Opened = false;
  bool CloseWhenUnused = false;
  bool Unsafe = false;
  TVirtualFieldDescs Fields;

 protected:
  // Called first by descendants' DescribeFields and last by their Close.
  void InternalDescribeFields() {}
  void InternalClose() {}
  // Creates, fills and sorts an index of the class the descendant makes (nullptr: no index).
  virtual std::unique_ptr<TVirtualLocalIndex> MakeLocalIndex(const TVirtualConstraint& constraint);

 private:
  int64_t IndexScan(TVirtualConstraint& constraint, int32_t from);
};

// Exact comparison of an integer with a double, as SQLite compares them: -1, 0 or 1.
int VirtualCompareInt64Double(int64_t i, double d);
// The number a value of a 64-bit integer column gives SQLite: true with `real` for a number
// beyond those 64 bits (-2^63 as a double included: the text it was read from may lie below
// it), as SQLite stores integer text too large for an INTEGER column, false with `integer`
// for every other one.
bool VirtualWideIntegerNumber(const Variant& v, int64_t& integer, double& real);
// Text comparison under a collation code: BINARY (and any other code) byte by byte, NOCASE with
// ASCII letters folded, RTRIM ignoring trailing blanks. -1, 0 or 1.
int VirtualCompareText(std::string_view a, std::string_view b, uint8_t collation);
// Whether the sign c of field − value satisfies the operation (1-6).
bool VirtualSatisfies(uint8_t operation, int c);

// The text SQLite gives a REAL value (15 significant digits, a ".0" where the text would read as
// an integer).
std::string VirtualRealToText(double value);

// ---------------------------------------------------------------------------------------------
// The SQLite virtual-table module

// What a virtual table needs of the connection it is registered on: the entry-point table, the
// text mode, the table lookup of CREATE VIRTUAL TABLE and the text forms of values.
class TVirtualTableHost {
 public:
  virtual ~TVirtualTableHost() = default;
  virtual TSQLite3API& GetAPI() = 0;
  // Text arguments arrive as wide text (UseUnicode), or as 8-bit text; AnsiText: the raw bytes.
  virtual bool UseUnicode() const { return true; }
  virtual bool AnsiText() const { return false; }
  // The registered table named by the CREATE VIRTUAL TABLE arguments (argument 1 the schema,
  // 2 the table name); nullptr when none is registered.
  virtual TSQLiteVirtualTable* FindVirtualTable(bool isCreate,
                                                const std::vector<std::string>& args) = 0;
  // Text of a date (21), time (22), date-time (23), timestamp (24) or timestamp with offset (25)
  // value with `scale` fraction digits.
  virtual std::string DateTimeToText(uint16_t kind, const Variant& value, uint16_t scale) const;
  // The same text written into `text`, whose buffer the column reader reuses for every value.
  virtual void WriteDateTimeText(std::string& text, uint16_t kind, const Variant& value,
                                 uint16_t scale) const {
    text = DateTimeToText(kind, value, scale);
  }
  // The text of a valid date given by its parts, as WriteDateTimeText writes that date.
  virtual void WriteDateText(std::string& text, int year, int month, int day) const;
  // Whether WriteDateText writes every date of the years 0 .. 9999, its month and day from 0 to
  // 99, as "yyyy-mm-dd" in fixed width: the texts then order as the numbers yyyymmdd do.
  virtual bool WritesFixedWidthDates() const { return false; }
  virtual std::string VariantToText(const Variant& value) const;
  // The same text written into `text`, whose buffer the column reader reuses.
  virtual void WriteVariantText(std::string& text, const Variant& value) const {
    text = VariantToText(value);
  }
  // Whether WriteVariantText writes the text of a blob holding `bytes` (not UTF-16) as those
  // very bytes: the column reader then hands them to SQLite without a copy of its own.
  virtual bool KeepsBlobText(std::string_view bytes) const {
    (void)bytes;
    return false;
  }
  virtual TBytes VariantToBytes(const Variant& value) const;
};

// Fills the module record with the module's callbacks. Its version is 2, so that SQLite asks for
// statement savepoints: a statement that fails part-way is rolled back in the source too.
void FillVirtualModule(sqlite3_module& module);

// One virtual table: SQLite's record with a back pointer, and the owned data source.
class TSQLiteVirtualTable {
 public:
  struct TVTabRecord {
    sqlite3_vtab Base;
    TSQLiteVirtualTable* Owner;
  };

  TSQLiteVirtualTable(TVirtualTableHost* module, std::string schemaName, std::string tableName,
                      std::unique_ptr<TVirtualData> data);
  virtual ~TSQLiteVirtualTable();
  TSQLiteVirtualTable(const TSQLiteVirtualTable&) = delete;
  TSQLiteVirtualTable& operator=(const TSQLiteVirtualTable&) = delete;

  void DeclareTable(sqlite3* db);
  void BestIndex(sqlite3_index_info* indexInfo);
  sqlite3_vtab_cursor* OpenCursor();
  void CloseCursor(sqlite3_vtab_cursor* cursor);
  // Closes a source that closes when unused once no cursor reads it and it holds no files for
  // a transaction; otherwise leaves it as it is.
  void CloseIfUnused();
  int Update(int argCount, sqlite3_value** args, sqlite3_int64& rowid);
  void DestroyTable();
  void ReadValue(TVirtualValue& value, sqlite3_value* arg);
  void SetErrorMessage(std::string_view text);

  TVTabRecord VTab{};
  TVirtualTableHost* Module;
  std::string SchemaName;
  std::string TableName;
  std::unique_ptr<TVirtualData> Data;
  std::vector<std::unique_ptr<class TSQLiteVirtualTableCursor>> Cursors;

 private:
  // Ends a row change the table refused before writing anything (a key a unique index holds),
  // as SQLite's conflict clause of the statement asks.
  int RefuseConflict(const std::string& message);

  sqlite3* FDatabase = nullptr;  // the connection that declared the table
  // The values of the row Update hands on, kept from one row to the next for their buffers.
  TVirtualValues FRowValues;
  bool FRowValuesBusy = false;
};

// One scan of a virtual table.
class TSQLiteVirtualTableCursor {
 public:
  struct TCursorRecord {
    sqlite3_vtab_cursor Base;
    TSQLiteVirtualTableCursor* Owner;
  };

  explicit TSQLiteVirtualTableCursor(TSQLiteVirtualTable* table) : Table(table) {}

  void InitCursor();
  void Filter(int idxNum, const char* idxStr, int argCount, sqlite3_value** args);
  void DecodePlan(const char* idxStr, int argCount);
  // Narrows Constraint's record-number range by a rowid term, the value compared as SQLite
  // compares it with an integer; a value whose comparison it cannot tell narrows nothing (SQLite
  // checks every rowid term itself).
  void NarrowRecNoRange(uint8_t operation, sqlite3_value* arg);
  void FetchFirst();
  void Next();
  bool Eof() const { return RecNo == -1; }
  int64_t Rowid() const { return RecNo; }
  void Column(sqlite3_context* context, int columnIndex);
  // Column once the source has not read a real number straight from its record (readNumber
  // false: it was asked already).
  void ColumnOfKind(sqlite3_context* context, int columnIndex, uint16_t kind, bool readNumber);

  TSQLiteVirtualTable* Table;
  TSQLite3API* API = nullptr;  // the module's, taken when the cursor opens (read for every cell)
  // The source keeps the columns an UPDATE does not set, and SQLite can say which they are.
  bool KeepsUnchanged = false;
  TCursorRecord Record{};
  // The last plan text decoded, its items in argument order and the index it used.
  std::string PlanText;
  std::vector<TVirtualConstraintItem> PlanItems;
  // The plan's rowid terms: argument position (1-based) and operation of each.
  std::vector<std::pair<int32_t, uint8_t>> PlanRowidTerms;
  int32_t PlanKeyItem = -1;
  std::weak_ptr<TVirtualLocalIndex> PlanIndex;
  int32_t PlanIndexPosition = -1;
  TVirtualConstraint Constraint;
  int64_t RecNo = -1;
  bool Filtered = false;  // a scan was started on this cursor (Constraint.Repeated)
  std::vector<uint16_t> Kinds;  // the data kind of each column, taken when the scan starts
  Variant FieldValue;  // reused for every column, so that fixed-size values allocate nothing
  std::string FieldText;  // the text of a cell on its way to SQLite, its buffer reused

 private:
  // A term SQLite left to the cursor (TVirtualConstraintItem::Omitted): its operation and its
  // value as SQLite's numeric affinity leaves it for the comparison.
  struct TOmittedTerm {
    enum TKind : uint8_t { okNull, okNumber, okText, okBlob };
    int32_t Field = -1;
    uint8_t Operation = 0;
    uint8_t Collation = vcBinary;
    TKind Kind = okNull;
    // A term of a numeric column (else of a DATE column), whose cells SQLite gets as NULL, an
    // integer or a real (NumberCell).
    bool OnNumber = false;
    uint16_t FieldKind = 0;  // the column's data kind
    // okNumber on a numeric column: the value, Real where IsReal, else Integer.
    bool IsReal = false;
    int64_t Integer = 0;
    double Real = 0;
    std::string Text;  // okText: the value's UTF-8 bytes
    // okText where the module writes fixed-width dates: the date numbers yyyymmdd from which
    // the date's text is not below the value (Low), above it (High); 100000000: none.
    int32_t Low = 0, High = 0;
  };
  // Takes the omitted term of `item` with its argument for the scan being started.
  void AddOmittedTerm(const TVirtualConstraintItem& item, sqlite3_value* arg);
  // Makes `term`'s value the integer or real `number`.
  void TakeNumber(TOmittedTerm& term, sqlite3_value* number);
  // Whether the current row satisfies every omitted term, compared as SQLite compares.
  bool OmittedTermsHold();
  // The record the source gives from `recNo` on (-1: the first) that satisfies the omitted
  // terms too.
  int64_t NextHolding(int64_t recNo);
  // The text Column gives SQLite for a date cell, in FieldText; false for NULL.
  bool DateCellText(int i);
  // The first date number yyyymmdd whose fixed-width text compares with `term`'s value as
  // `above` asks (above: greater, else not less); 100000000 for none.
  int32_t DateNumberBound(const TOmittedTerm& term, bool above);
  bool FixedWidthDates = false;  // the module's WritesFixedWidthDates, taken when a scan starts
  // Where every omitted term is on one field (DateField, else -1) of a module writing
  // fixed-width dates: a valid date satisfies them all when its number yyyymmdd lies from
  // DateLow up to DateHigh (exclusive).
  void PrepareDateInterval();
  int32_t DateField = -1;
  int32_t DateLow = 0, DateHigh = 0;
  // The number Column gives SQLite for a cell of the numeric column i of kind `kind`: the
  // integer, or the real where isReal; false for NULL (a NaN too, which SQLite takes as NULL).
  bool NumberCell(int i, uint16_t kind, int64_t& integer, double& real, bool& isReal);
  // Where every omitted term is on one numeric column (NumberField, else -1): an integer cell
  // satisfies them all when its key lies from IntegerLow to IntegerHigh, a real one when its
  // key lies from RealLow to RealHigh (keys order as the numbers do; see NarrowNumberKeys).
  void PrepareNumberInterval();
  // How a numeric cell (the integer, or the real where cellReal) compares with `term`'s value:
  // -1, 0 or 1.
  static int CompareNumber(bool cellReal, int64_t integer, double real, const TOmittedTerm& term);
  // Narrows the keys [low, high] of integers (of reals where `reals`) to those whose number
  // satisfies `term`; false when none is left.
  static bool NarrowNumberKeys(const TOmittedTerm& term, bool reals, uint64_t& low,
                               uint64_t& high);
  int32_t NumberField = -1;
  uint16_t NumberKind = 0;
  uint64_t IntegerLow = 0, IntegerHigh = 0, RealLow = 0, RealHigh = 0;
  std::vector<TOmittedTerm> OmittedTerms;  // the first OmittedCount hold; buffers reused
  size_t OmittedCount = 0;

  // The cell read straight from the record where the source can (false where it cannot, or
  // leaves the value to its Variant); each of the next five for one group of kinds.
  bool ResultFromRecord(TSQLite3API& api, sqlite3_context* context, int i, uint16_t kind,
                        bool readNumber);
  bool ResultTextView(TSQLite3API& api, sqlite3_context* context, int i);
  bool ResultNumber(TSQLite3API& api, sqlite3_context* context, int i, uint16_t kind);
  bool ResultBoolean(TSQLite3API& api, sqlite3_context* context, int i);
  bool ResultDate(TSQLite3API& api, sqlite3_context* context, int i);
  bool ResultMemoView(TSQLite3API& api, sqlite3_context* context, int i);
  // The cell through the source's Variant (FieldValue), converted to the column's kind.
  void ResultFromValue(TSQLite3API& api, sqlite3_context* context, int i, uint16_t kind);
  void ResultMemoValue(TSQLite3API& api, sqlite3_context* context);
  void ResultBytesValue(TSQLite3API& api, sqlite3_context* context);
};

// The registered tables of one module.
class TSQLiteVirtualTables {
 public:
  // The first table with this name (and schema, unless empty); ASCII case-insensitive.
  TSQLiteVirtualTable* Find(std::string_view schemaName, std::string_view tableName) const;
  void Add(std::unique_ptr<TSQLiteVirtualTable> table) { Items.push_back(std::move(table)); }
  void Remove(TSQLiteVirtualTable* table);
  // Takes a table out of the list but keeps it: one dropped from SQLite inside a transaction
  // comes back to SQLite with the transaction's rollback, and SQLite then connects it again.
  void Retire(TSQLiteVirtualTable* table);
  // The last table retired under this name, for SQLite to connect where no table of the list
  // has it.
  TSQLiteVirtualTable* FindRetired(std::string_view schemaName, std::string_view tableName) const;
  int Count() const { return static_cast<int>(Items.size()); }

  std::vector<std::unique_ptr<TSQLiteVirtualTable>> Items;
  std::vector<std::unique_ptr<TSQLiteVirtualTable>> Retired;
};

}  // namespace travo

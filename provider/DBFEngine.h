// The data source that serves one DBF table file to the virtual-table module: the format found
// from the file, the columns, the scans (the whole file, a local index of record numbers, or the
// table's own CDX/MDX tags), row matching of WHERE terms, field reads, and inserts, updates and
// deletes through the table engine with its undo log, so that a statement that fails leaves the
// files as they were. Also the local index over a table file and the value converter of the DBF
// virtual connection.
//
// Every scan checks the deletion flag of each record it reads, also of records found through a
// tag or a local index: deleted records may keep their index keys.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "dbf/DBFConsts.h"
#include "dbf/DBFDBase.h"
#include "dbf/DBFIndexes.h"
#include "dbf/DBFTableOptions.h"
#include "platform/CodePages.h"
#include "platform/FileSystem.h"
#include "sqlite/LiteClassesVirtual.h"
#include "virtual/CRVirtualData.h"

namespace travo {

class TDBFData;

inline constexpr const char* SDBFUnknownOperation = "Unknown operation %d";
inline constexpr const char* SDBFCannotConvertType = "Cannot convert type";

// One record of a local index and its key, read once and cached.
class TVirtualDBFIndexItem {
 public:
  explicit TVirtualDBFIndexItem(int32_t recNo) : RecNo(recNo) {}

  int32_t RecNo;
  bool NeedsLoad = true;
  bool KeyNull = false;
  int64_t Int64Key = 0;
  double DoubleKey = 0.0;  // numbers; the day number of a date
  // The text of a Char or VarChar key as UTF-8, trailing blanks and control characters removed
  // as row matching removes them: its byte order is code-point order, SQLite's BINARY order.
  std::string TextKey;
};

// Reads the cached keys of index items (the field argument is not needed: an item caches the
// key of its index's field).
class TDBFFieldAccessor : public TFieldAccessor {
 public:
  int64_t GetAsInt64(int32_t fieldIndex, const void* item) const override;
  double GetAsDouble(int32_t fieldIndex, const void* item) const override;
  void GetAsAnsiString(std::string& text, int32_t fieldIndex, const void* item) const override;
  void GetAsWideString(std::u16string& text, int32_t fieldIndex, const void* item) const override;
};

// A local index over a table file: one item per record, sorted by the key term's field under the
// term's collation; keys are read on first comparison, from an in-memory copy of the file while
// sorting.
class TVirtualDBFIndex : public TVirtualLocalIndex {
 public:
  TVirtualDBFIndex(TDBFData* data, int32_t capacity);

  int32_t GetKeyField(int32_t fieldNo) const override { return fieldNo; }
  const void* GetItemRecord(void* item) const override { return item; }
  int CompareItems(int32_t keyField, void* item1, void* item2, uint8_t collation,
                   const std::string& collationName) override;
  bool IsIntegerKey(int32_t keyField) const override;
  bool IsDateTimeKey(int32_t keyField) const override;
  bool IsFloatKey(int32_t keyField) const override;
  bool IsAnsiStringKey(int32_t keyField) const override;
  bool IsWideStringKey(int32_t keyField) const override;
  int64_t GetItemRecNo(void* item) const override;
  void Sort(const TVirtualConstraint& constraint) override;
  void Clear() override;

  // Adds the items of records 1 .. count.
  void Fill(int32_t count);
  // Marks the item of a record for re-reading; false when no item has that record.
  bool Reload(int32_t recNo);
  // Sorts again by the field and collation of the last sort.
  void Resort();
  // Some item's key is still to be read (the sort then reads from a copy of the file).
  bool NeedsSortCopy() const;

  int32_t KeyField = -1;  // the table field of the last sort
  uint8_t KeyCollation = vcBinary;
  std::string KeyCollationName;

 protected:
  int32_t FindFirstKeyPosition(int32_t keyField) override;

 private:
  TDBFData* FData;
  std::vector<TVirtualDBFIndexItem> FOwned;  // one per record, in record order; never resized
                                             // while Items point into it
};

// The data source of one table file.
// The tables of one connection that a transaction spanning statements changed: the first of
// them to sync at the commit prepares them all at once (a super-journal over several), so that
// they keep the transaction together or none of them does.
struct TDBFCommitGroup {
  std::function<void()> PrepareAll;
  bool Prepared = false;
  int Finished = 0;  // the tables whose commit is done, of those that journaled
};

class TDBFData final : public TVirtualData {
 public:
  // The format is found from the file when `format` is dfAuto; the table object is created but
  // its file is not opened. A table name that would reach outside the folder is refused.
  TDBFData(std::string path, std::string tableName, TDBFFormat format);
  ~TDBFData() override;

  // The option codes pkCodePage .. pkUseFileCodepage (pkCodePage and pkIgnoreIndexErrors go to
  // the table object at once); other codes are ignored. Always true.
  bool SetOption(int code, const Variant& value);
  // All the options at once (a connection's), the table object's too.
  void SetTableOptions(const TDBFTableOptions& options);
  // (format, header format) of the file: the given format when not dfAuto (the header is still
  // required to be whole), else the one the header and the field letters show.
  std::pair<TDBFFormat, TDBFFormat> DetectFormat(TDBFFormat format);

  const TFieldAccessor& GetFieldAccessorClass() const override;
  void CreateSQLInfo() override;
  bool FindNext(const TVirtualConstraint& constraint) override;
  void DescribeFields(const Variant& arg) override;
  void MoveToStart() override;
  void MoveNext() override {}
  bool Eof() override { return true; }
  bool MatchFieldValue(int32_t fieldIndex, uint8_t operation, const Variant& value,
                       uint8_t collation) override;
  bool MatchFieldInt64(int32_t fieldIndex, uint8_t operation, int64_t value) override;
  bool MatchFieldDouble(int32_t fieldIndex, uint8_t operation, double value) override;
  std::string GetFieldTypeName(const TVirtualFieldDesc& field) const override;
  std::string GetFieldTypeDecl(const TVirtualFieldDesc& field) const override;
  bool IsActive() override;
  void Activate() override;
  bool HoldsFiles() override;
  // The rowid is the record number: scans read only the records a rowid range names.
  bool SeeksRecordNo() const override { return true; }
  void Open() override;
  int64_t GetFirstRecord(TVirtualConstraint* constraint) override;
  int64_t GetNextRecord(int64_t recNo, TVirtualConstraint* constraint) override;
  void Close() override;
  int64_t GetRecordNo() override;
  void SetRecordNo(int64_t recNo) override;
  void SetRecordNoToChange(int64_t recNo) override;
  int32_t GetRecordCount() override;
  bool IsFieldNull(int32_t fieldIndex) override;
  void ReadFieldValue(Variant& value, int32_t fieldIndex) override;
  void GetFieldValue(Variant& value, int32_t fieldIndex, bool& isNull) override;
  void ReleaseFieldValue(Variant& value) override;
  // C fields without zero bytes: the bytes of the record without their trailing blanks, as
  // GetFieldText decodes them (ASCII where the encoding reads it as itself, other text through
  // the encoding's code-page converter into a reused buffer, or as UTF-8 without an encoding).
  bool GetFieldTextView(int32_t fieldIndex, std::string_view& text, bool& isNull) override;
  bool GetFieldMemoTextView(int32_t fieldIndex, std::string_view& text, bool& isNull) override;
  // N and F fields holding the number texts ReadDBFNumber decodes (the table's ReadFieldValues
  // decodes them alike); Visual FoxPro's B fields (eight bytes of a double) and I and + fields
  // (four bytes of an integer).
  bool GetFieldNumber(int32_t fieldIndex, int64_t& integer, double& real, bool& isReal,
                      bool& isNull) override;
  // L fields holding a letter ParseLogical reads.
  bool GetFieldBoolean(int32_t fieldIndex, bool& value, bool& isNull) override;
  // D fields holding eight digits of a valid date, the form ReadDate reads straight.
  bool GetFieldDate(int32_t fieldIndex, int& year, int& month, int& day, bool& isNull) override;
  void UpdateRecord(TVirtualValues& values) override;
  bool KeepsUnchangedColumns() const override { return true; }
  void InsertRecord(TVirtualValues& values) override;
  void DeleteRecord() override;
  bool InTransaction() override;
  void StartTransaction() override;
  void JoinTransaction() override;
  // Shared by the tables of the connection (see TDBFCommitGroup).
  std::shared_ptr<TDBFCommitGroup> CommitGroup;
  void SyncTransaction() override;
  void CommitTransaction() override;
  void RollbackTransaction() override;
  void Savepoint(int level) override;
  void ReleaseSavepoint(int level) override;
  void RollbackToSavepoint(int level) override;
  bool IsFieldComparable(int32_t fieldIndex) override;
  // The local indexes (and the plans using them) go once the table was read from disk again:
  // another process may have changed it since they were built.
  void BeginFilter() override;
  int CompareAnsiString(int32_t fieldIndex, const void* item, std::string_view value,
                        uint8_t collation, const std::string& collationName) override;
  int CompareWideString(int32_t fieldIndex, const void* item, std::u16string_view value,
                        uint8_t collation, const std::string& collationName) override;
  int CompareInt64(int32_t fieldIndex, const void* item, int64_t value) override;
  int CompareDouble(int32_t fieldIndex, const void* item, double value) override;
  int32_t CreateLocalIndex(TVirtualConstraint& constraint) override;
  void DataChanged(TVirtualValues& values) override;
  void EstimateCost(const TVirtualConstraint& constraint, int32_t& cost) override;
  // Character fields under a tag over the field alone (see OrderedScanNext), when no other term
  // of the plan has a tag of its own to search.
  bool CanDeliverOrder(const TVirtualConstraint& constraint, int32_t fieldIndex,
                       bool descending, bool limited, bool otherTerms) override;

  // Reads an index item's key from its record (once).
  void LoadItemKey(TVirtualDBFIndexItem& item, int32_t field);
  // A local index can search keys of this field (its type has a key reading).
  bool HasKeyReading(int32_t field);
  TDBFDataType FieldDataType(int32_t field) const;

  std::string Path;
  std::string TableName;
  std::unique_ptr<TDBFDBase> Table;
  // The connection's options, handed on whole to the table (at once, and again when it opens).
  TDBFTableOptions Options;

  // Records read by scans (the whole file, index items, tag hits), for tests and benchmarks.
  int64_t RecordsRead = 0;
  // Scans take records in place from the table's read-ahead block and the column readers
  // decode fields from their bytes. False: every record is copied into the record buffer and
  // every field read through the table's general reading (tests compare the two).
  bool ReadInPlace = true;
  // Puts the current record into the record buffer and drops the column plan: the table is
  // opened again by others.
  void ForgetRecord() {
    SyncRecord();
    FColumnsTable = nullptr;
  }

  // A query run again reopens the table's files to see other writers' changes. Reopening also
  // reads and checks the whole production index, so it is skipped while the table, memo and index
  // files are as they were at the last reopen (size, times, inode).
  bool FilesChangedOnDisk() const;
  void RememberFilesOnDisk();
  void ForgetFilesOnDisk() { DiskStamps.clear(); }

 protected:
  std::unique_ptr<TVirtualLocalIndex> MakeLocalIndex(const TVirtualConstraint& constraint) override;

 private:
  // Unsafe and CloseWhenUnused as the ConnectMode option asks.
  void FollowConnectMode();
  // The record-number lists one scan collected from the tags.
  struct TNativeList {
    std::vector<int32_t> RecNos;
    bool Usable = false;
  };
  struct TNativeScan {
    bool Prepared = false;
    bool Usable = false;
    int32_t Driver = -1;
    size_t Position = 0;
    std::vector<TNativeList> Lists;
  };

  void OpenForReading();
  // Reads the current record; false when there is none.
  bool ReadCurrent();
  // ReadCurrent for a record of a tag's list in record order (list[next - 1]): from a block
  // read ahead where the next few records of the list lie close behind it, so that a range
  // of much of the file costs about what a scan does, and a few records one read each.
  bool ReadListedRecord(const std::vector<int32_t>& list, size_t next);
  // Whether a NULL test of the plan drops the current record: SQLite leaves those to the
  // source (omit), and checks every other term itself.
  bool NullTestOmits(const TVirtualConstraint& constraint);
  // Sorts a tag's record numbers into record order; a list of much of the file through a
  // bitmap of the records (which drops an entry listed twice, and those past the records).
  void SortRecNos(std::vector<int32_t>& list);
  std::vector<uint64_t> FRecNoBits;
  // So many records of a list ahead within one block make the block worth reading.
  static constexpr size_t kListedAhead = 4;
  int64_t LocalScan(TVirtualConstraint& constraint, int32_t position);
  bool FullScanNext(const TVirtualConstraint& constraint);
  // The scan without terms up to record `last` (1-based).
  bool PlainScanNext(int64_t last);
  bool NativeScanNext(const TVirtualConstraint& constraint, TNativeScan& scan);
  void PrepareNativeScan(const TVirtualConstraint& constraint, TNativeScan& scan);
  // The tag that holds the raw values of a field in key order, -1 for none.
  int32_t FindFieldTag(int32_t field);
  bool IsItemTagUsable(const TVirtualConstraintItem& item, int32_t& tag);
  // The tag that answers a term and the keys that bound the records it may take (an empty key:
  // open on that side); false when no tag answers it.
  bool ItemTagBounds(const TVirtualConstraintItem& item, int32_t& tag, TBytes& low, TBytes& high);
  // A comparison of a text field other than equality (the range terms FindOrderTag's tag may
  // answer).
  bool IsTextRangeItem(const TVirtualConstraintItem& item);
  bool TextRangeKey(const TVirtualConstraintItem& item, int32_t& tag, TBytes& key);
  // Appends the record numbers of the tag's entries from `low` to `high` (empty: open), both
  // included, and at most the one entry after `high`.
  void CollectTagRange(int32_t tag, const TBytes& low, const TBytes& high,
                       std::vector<int32_t>& list);
  // The keys that bound one tag's range in a scan being prepared.
  struct TTagRange {
    int32_t Tag = -1;
    TBytes Low, High;  // empty: open on that side
    bool Equal = false;  // an equality term bounds it
  };
  std::vector<TTagRange> FTagRanges;
  // So many records from one tag are read rather than confirmed by another tag's search.
  static constexpr size_t kFewTagRecords = 64;
  bool HasUsableTag();
  // Reads a memo value of the current record, and fails where the record changed in the file
  // meanwhile (see TDBFDBase::RecordChangedInFile).
  template <class ReadMemo>
  void ReadMemoChecked(ReadMemo&& readMemo);
  [[noreturn]] void RaiseRowChanged();
  // Open's look at the tags, once the structure is read.
  void OpenTags();
  // A scan in the order of a field (TVirtualConstraint::OrderField) through the field's tag.
  struct TOrderRow {
    int32_t RecNo = 0;
    bool Null = true;
    std::string Text;
    double Number = 0;  // a number's value, a date's day number
  };
  struct TOrderScan {
    int32_t Field = -1;
    bool Descending = false;
    int64_t FirstRecNo = 1;  // the records the rowid terms leave
    int64_t LastRecNo = INT64_MAX;
    int32_t Tag = -1;
    bool Nullable = false;  // keys start with a flag byte: 0x00 NULL, 0x80 a value
    TIndexPath Path;       // the entry to read next; empty: the tag is done
    bool Sorting = false;  // the rest of the rows come from Rest, sorted as SQLite sorts
    std::vector<TOrderRow> Rest;
    size_t RestPosition = 0;
    TBytes Key;            // the key of the entry read last
    int32_t KeyRecNo = 0;  // and its record
    bool Moved = false;    // a write may have moved the entries since: Path is found again
    TBytes Stop;           // the walk ends at a plain key past this one (empty: at the end)
    TBytes Checked;        // descending: the last key found to have no text above it below it
    TBytes Probe;
    // A numeric or date tag (FindValueOrderTag): its keys are in SQLite's order of the values,
    // but for those of blank fields, which read as NULL. The walk goes in two phases: the
    // entries of BlankKey (the key of a blank field; empty: none) for the NULLs, before the
    // values going up and after them going down, and the whole tag for the values.
    bool Values = false;
    bool InBlanks = false;  // the phase of the NULLs
    int Phase = -1;         // the phases begun, 0 or 1; -1: none yet
    TBytes BlankKey;
  };
  // The tag that keys a field in SQLite's order of its text where the keys are printable ASCII,
  // -1 for none.
  int32_t FindOrderTag(int32_t field);
  // Bytes 0x80 and above never read as ASCII characters in the table's text.
  bool HighBytesReadHigh();
  // A numeric, integer or date field whose tag keys order as SQLite orders its values: the
  // numbers exactly (at most 15 digits, what a double holds) and the dates as their text.
  bool IsValueOrderField(int32_t field);
  // The tag over such a field alone (FindFieldTag), -1 for none.
  int32_t FindValueOrderTag(int32_t field);
  // The walk of a value tag (TOrderScan::Values).
  // False where the NULLs cannot be found in the tag (the rows are then sorted).
  bool StartValueWalk(TOrderScan& scan);
  bool NextValuePhase(TOrderScan& scan);
  int64_t ValueOrderNext(const TVirtualConstraint& constraint, TOrderScan& scan);
  // Whether the field of the current record reads as NULL.
  bool OrderFieldNull(int32_t field);
  int64_t OrderedScanNext(const TVirtualConstraint& constraint, TOrderScan& scan);
  // Collects the rows from the scan's entry on (every record when the tag is gone), sorted.
  void SortRest(TOrderScan& scan);
  // A write through this source: running walks find their place in the tag again by the entry
  // they read last (FindOrderPlace).
  void MarkOrderScansMoved() {
    for (auto& entry : FOrderScans) entry.second.Moved = true;
  }
  void FindOrderPlace(TOrderScan& scan);
  // Where a walk starts: the first (last) entry, or the bound of a range term on the field.
  void StartOrderWalk(const TVirtualConstraint& constraint, TOrderScan& scan);
  // Descending: no key below `key` in the tag reads as text above the text of `key`.
  bool NothingAboveBelow(TOrderScan& scan);
  std::unordered_map<const TVirtualConstraint*, TOrderScan> FOrderScans;
  int8_t FHighBytesReadHigh = -1;  // -1 not checked yet
  const travo::Encoding* FHighBytesEncoding = nullptr;  // the encoding it was checked for
  // Undoes the logged changes past `mark`; the records of undone appends are listed.
  void UndoTo(int64_t mark, std::vector<int64_t>& appends);
  // UndoTo, then the files cut back to `point` (when given and still possible).
  void UndoToPoint(int64_t mark, const TDBFUndoPoint* point);
  // Gives back what a row change refused by a key wrote before the refusal.
  // The undo point a row change takes in case a key refuses it (an empty one where nothing can be
  // written before the refusal).
  TDBFUndoPoint RefusalPoint();
  void UndoRefusedRow(int64_t mark, const TDBFUndoPoint& point);
  void DropUnwrittenAppends();
  // Opens the table, memo and index files for writing (see StartTransaction).
  void HoldForWriting();
  int CompareFieldWith(int32_t fieldIndex, const Variant& field, const Variant& value,
                       uint8_t collation, bool& comparable);

  std::unordered_map<const TVirtualConstraint*, TNativeScan> FNativeScans;
  const TVirtualConstraint* FNativeScanOf = nullptr;  // the constraint FNativeScan is of
  TNativeScan* FNativeScan = nullptr;  // an entry of FNativeScans (whose entries never move)
  std::vector<int32_t> FFieldTags;  // per field: its tag, -1 none, -2 not looked up yet
  bool FTagsUndecided = false;  // Open met a writer at the index (see Activate)
  // How the column readers (GetFieldTextView, GetFieldNumber, GetFieldBoolean, GetFieldDate)
  // take a field straight from the record bytes: the table's own column plan (ReadColumns),
  // copied once per scan and kept while the descriptors stay; none without ReadInPlace.
  void PrepareColumns();
  // The column of a field read as `kind`; nullptr: the general reading.
  const TDBFColumn* ColumnPlan(int32_t fieldIndex, TDBFReadKind kind) const {
    if (fieldIndex < 0 || static_cast<size_t>(fieldIndex) >= FColumns.size()) return nullptr;
    const TDBFColumn& plan = FColumns[static_cast<size_t>(fieldIndex)];
    return plan.Kind == kind ? &plan : nullptr;
  }
  std::vector<TDBFColumn> FColumns;
  const TDBFDBase* FColumnsTable = nullptr;  // the table object and descriptors of the plan
  TBytes FColumnsDescriptors;
  size_t FColumnsRecordSize = 0;

  // A scan reads records in place in the table's read-ahead block: FRecord is the current
  // record's bytes there while the table still stands at that record (FRecordIndex) as its
  // last read; nullptr: the record buffer holds the current record. Everything that reads or
  // writes through the table first copies the record into the buffer (SyncRecord).
  const uint8_t* CurrentRecord() const {
    if (FRecord != nullptr && Table->GetRecNo() == FRecordIndex &&
        Table->LastReadRecord() == FRecordIndex)
      return FRecord;
    return Table->RecordBytes().data();
  }
  bool IsCurrentDeleted() const {
    return Table->DeletedFlagByte && !Table->RecordBytes().empty() &&
           CurrentRecord()[0] == DBFDeletedFlag;
  }
  void SyncRecord();
  const uint8_t* FRecord = nullptr;
  int64_t FRecordIndex = -1;
  // SetRecordNoToChange moved to a record the table has not read yet: until an UpdateRecord
  // reads it, SetRecordNo reads it even at that record.
  bool FRecordUnread = false;
  // Decodes C fields in the table's encoding.
  TDBFTextDecoder FTextDecoder;
  std::string FText;  // the decoded text of a C field, its buffer reused
  std::string FMemoText;  // the text of a memo, its buffer reused
  std::vector<std::string> DiskFiles;   // the table, memo and index files the stamps are of
  std::vector<TFileStamp> DiskStamps;   // empty: unknown or not to be trusted (reopen)
  uint64_t LocalIndexOpenings = 0;      // the table's FreshOpenings its local indexes hold for
  bool FStatementLog = false;   // SQLite's transaction began the table's undo log: its end ends it
  bool FSpansStatements = false;  // ... and that transaction spans statements (BEGIN, SAVEPOINT)
  bool FHoldPending = false;  // joined SQLite's transaction unheld: held at its first write
  void BeginUndoLog();
  void TakeHoldBeforeWriting();
  int64_t FStatementMark = 0;   // the undo log mark where SQLite's transaction began
  std::vector<int64_t> FSavepoints;
  // The files where SQLite's transaction began and at each savepoint inside it: a statement or
  // savepoint undone gives them back.
  TDBFUndoPoint FStatementPoint;
  std::vector<TDBFUndoPoint> FSavepointPoints;
};

// Whether a failure is the table engine's report that another process changed the structure
// of a table since it was read.
bool ReportsChangedStructure(const std::string& message);
// The start of the refusal of a statement that read a table before it held it (see
// TDBFData::JoinTransaction): the statement runs again.
constexpr std::string_view SReadBeforeHoldText = "was read before the connection held it";
bool ReportsReadBeforeHold(const std::string& message);
// Times a structure that another process goes on changing is read anew for one opening or
// statement before its report stands.
constexpr int kStructureReads = 4;

// The value converter of the DBF virtual connection: a shared object in a text value must be a
// blob; text goes to SQLite encoded without the Unicode repair of program text.
class TDBFVirtualTypes : public TSQLiteTypes {
 public:
  using TSQLiteTypes::TSQLiteTypes;
  void VariantToText(std::string& text, const Variant& value) const override;
  bool KeepsBlobText(std::string_view bytes) const override;
};

// A converted WHERE value as the table engine's key builder takes it.
TVirtualValue KeyValueOf(const Variant& v);

}  // namespace travo

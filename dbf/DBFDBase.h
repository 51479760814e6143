// One open DBF table file and the base class of every table format. The base class is the
// dBase III table: it reads and writes the header and the field descriptors, keeps the current
// record in a buffer, reads and writes field values of the letters C D F L M N (and B/G memo
// references), appends, updates and deletes records, and keeps the undo log that rolls back a
// transaction. The other formats derive from it (DBFFoxPro.h, ...) and override the virtual
// operations below. The table owns its stream, memo file, production index and calculator.
//
// Calling order (the DBF provider): GetDBFClass(format) -> the class function creates the
// object -> options -> Open (structure read, file closed) -> OpenFile(read only, false) before
// reading, OpenFile(false, false) before changes -> record operations -> CloseFiles or delete.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "dbf/DBFColumnReader.h"
#include "dbf/DBFConsts.h"
#include "dbf/DBFMemos.h"
#include "dbf/DBFRollbackJournal.h"
#include "dbf/DBFSharedIndexWalks.h"
#include "dbf/DBFTableOptions.h"
#include "foundation/MemBlob.h"
#include "foundation/TableMembers.h"
#include "foundation/VirtualValues.h"
#include "platform/FileSystem.h"
#include "platform/Streams.h"
#include "platform/SysUtils.h"
#include "platform/Types.h"
#include "platform/Variant.h"

namespace travo {

class Encoding;
class CodePageConverter;
class TDBFDBase;
class TDBFIndexFile;             // the production index (DBFIndexes.h)
class TDBFIndexJournal;          // its page images over a transaction (DBFIndexJournal.h)
class TDBFExpression;            // a parsed key expression (DBFParser.h)
class TDBFExpressionCalculator;  // the key-expression calculator (DBFParser.h)
class TFileSwap;                 // the work folder of a maintenance operation

// The files of a new table, made aside in a work folder of their own (see TFileSwap) and put in
// place together, the table file last: no other connection sees the table before every file of
// it is there, and a CREATE that fails or is killed before that leaves nothing under the table's
// names (a kill while they are renamed is finished by the next opening of the folder).
class TDBFNewTableFiles {
 public:
  // `tableFileName`: the table file's path in the folder the table is to be in.
  explicit TDBFNewTableFiles(const std::string& tableFileName);
  ~TDBFNewTableFiles();  // removes the work folder and what is left in it
  TDBFNewTableFiles(const TDBFNewTableFiles&) = delete;
  TDBFNewTableFiles& operator=(const TDBFNewTableFiles&) = delete;

  // The work folder, where CreateTable makes the files.
  std::string Folder() const;
  // Puts the files of the work folder in place beside the table file `madeFileName` made there
  // (closed by now). False, with nothing put in place, when the folder has a table of the name
  // already (made by another connection meanwhile).
  bool Publish(const std::string& madeFileName);

 private:
  std::unique_ptr<TFileSwap> Swap_;
};

// An index built whole (CREATE INDEX): its tags (as TDBFDBase's walk records them) and the keys
// of each, what a walk of it would find, and its stamp once sealed under its name.
struct TDBFBuiltIndex {
  std::string Name;
  TFileStamp Stamp;
  std::string Tags;
  std::vector<int64_t> KeyCounts;
  std::vector<int32_t> UnorderedTags;  // found by a walk (a build leaves none)
};

// Actions of the undo log.
enum TDBFUndoAction : uint8_t { taAppended, taUpdated, taDeleted };

// One entry of the undo log: the record changed, how, and for an update its image before.
// Appends one after another share an entry: records RecNo .. RecNo + Count - 1.
struct TDBFTransactionBuffer {
  int64_t RecNo = 0;  // RecIndex of the changed record
  uint8_t Action = taAppended;
  TBytes Data;  // taUpdated: the whole record before the change
  int64_t Count = 1;  // taAppended: the records of the run; otherwise 1
};
using TTDBFTransactionData = std::vector<TDBFTransactionBuffer>;

// The files of a table at a point inside a transaction (a statement's start, a savepoint), so
// that a statement or savepoint undone inside the transaction gives the table file and the memo
// file back as they were there, not only its records: the records it appended go again, with
// their memo values, and the count and the counters are the old ones. Read from the files at the
// table's first change after the point: a point with no change after it costs no reading and has
// nothing to give back. Usable is false where the files cannot be given back (an unknown tail).
struct TDBFUndoState {
  bool Filled = false, Usable = false;
  // The table file on disk: its header area, its size and the bytes the next append overwrites
  // (the end byte).
  TBytes DiskHeaderArea;
  int64_t FileSize = -1;
  int64_t TailOffset = 0;
  TBytes Tail;
  // What appends held back in memory: the header and descriptors with the count and the
  // counters, where the records not yet written go (read back from the file when undone).
  TBytes Header, Descriptors;
  bool HeaderPending = false, DescriptorsPending = false;
  int64_t PendingDiskCount = 0, PendingFileSize = -1;
  int64_t AppendBufferStart = 0, AppendBufferSize = 0;
  // The memo file on disk and its held writes.
  TBytes MemoHeader;
  int64_t MemoSize = -1;
  TDBFMemoFile::THeldState MemoState;
};

// Mark is the undo log's mark at the point; -1: no point (files shared without rules). Points
// taken with no change between them share their state.
struct TDBFUndoPoint {
  int64_t Mark = -1;
  std::shared_ptr<TDBFUndoState> State;
};

// A table class: the virtual constructor Create(folder, table name, header format).
using TDBFClass = std::unique_ptr<TDBFDBase> (*)(const std::string& folder,
                                                 const std::string& tableName,
                                                 TDBFFormat headerFormat);
// An index file class: creates the index object of a table on a file (createNew: a new file).
using TDBFIndexFileClass = std::unique_ptr<TDBFIndexFile> (*)(TDBFDBase& table,
                                                              const std::string& fileName,
                                                              bool createNew);

// One tag a new table asks its index layer to create: the field it indexes and the tag's name
// (upper-cased).
struct TIndexFieldValue {
  int32_t FieldIndex = -1;
  std::string TagName;
};
using TIndexFieldArray = std::vector<TIndexFieldValue>;

// The rows CREATE TABLE ... AS SELECT copies into a new table: the opened query record set seen
// through the few operations AppendRecordSet needs. Field b of the source goes to field b of the
// table.
class TDBFRecordSource {
 public:
  virtual ~TDBFRecordSource() = default;
  virtual int GetFieldCount() = 0;
  // Positions before the first row.
  virtual void SetToBegin() = 0;
  // Fetches the next row; false at the end.
  virtual bool FetchNext() = 0;
  // The value of a field of the fetched row; Null when the field is null. Memo and byte values
  // may come as a blob held by reference (type 0x4000) or as a byte array.
  virtual void GetFieldValue(int field, Variant& value) = 0;
};

// Header layout.
constexpr int32_t DBFHeaderSizeMax = 68;
constexpr uint8_t DBFDescriptorTerminator = 0x0D;
constexpr uint8_t DBFEndOfData = 0x1A;
constexpr uint8_t DBFDeletedFlag = '*';
constexpr uint8_t DBFLiveFlag = ' ';
// How a report that the table's structure changed under an opening starts (the table file's
// name follows): statements and openings that meet it read the structure again.
constexpr std::string_view SStructureChangedText =
    "The structure of the table changed while it was open: ";

// The format of a table file before it is opened: `requested` unchanged unless it is dfAuto;
// with dfAuto the file's first byte decides (0xE5, 0x65, 0xED HiPer-Six; low 7 bits 0x75
// FoxPro 2, or Codebase when its records have no deletion byte (IsCodebaseLayout);
// 0x30-0x3F Visual FoxPro; low 3 bits 4 dBase VII; bit 0x08 dBase V; low 2 bits 3 dBase III).
// Failures: "Invalid table header", "Invalid header size (%d): %s". Clipper files share their
// first byte with dBase V and are read as dBase V unless the format is given.
TDBFFormat DetectFormat(const std::string& fileName, TDBFFormat requested);

// Opens a table file in `mode`. A reader that keeps nobody out is kept out only while another
// connection holds the file alone for a moment (putting a rebuilt table's files in place,
// repairing what a dead writer left): it waits that out, for two seconds at most, before it
// fails "in use" as any other open does at once.
std::unique_ptr<TFileStream> OpenTableFile(const std::string& fileName, uint16_t mode);

// Whether a table file with FoxPro 2's version byte is a Codebase table. Codebase writes the
// same header but no deletion byte in front of each record: the header's record size is the sum
// of the field lengths (the wide form of C fields longer than 255 bytes too) and the first
// field starts at record offset 0 (descriptor bytes 12-15). A FoxPro 2 record is one byte
// longer and its first field starts at offset 1. Reads the header from the start of `stream`.
bool IsCodebaseLayout(TStream& stream);

struct TDBFDBaseTestPeer;

class TDBFDBase : public TDBFTableOptions {
  // Tests and fuzz targets build damaged or half-made tables through it.
  friend struct TDBFDBaseTestPeer;

 public:
  // The virtual constructor of the base class (dBase III).
  static std::unique_ptr<TDBFDBase> Create(const std::string& folder, const std::string& tableName,
                                           TDBFFormat headerFormat);
  TDBFDBase(const std::string& folder, const std::string& tableName, TDBFFormat headerFormat);
  virtual ~TDBFDBase();
  TDBFDBase(const TDBFDBase&) = delete;
  TDBFDBase& operator=(const TDBFDBase&) = delete;

  // The class of a format: dfdBaseIII TDBFDBase, dfdBaseIV and dfdBaseV TDBFDBaseV, dfdBaseVII
  // TDBFDBaseVII, dfFoxPro2 TDBFFoxPro, dfVisualFoxPro TDBFVisualFoxPro, dfHiPerSix
  // TDBFHiPerSix, dfCodebase TDBFCodebase, dfClipper TDBFClipper. dfAuto or another value fails
  // with "Unknown DBFFormat %s". Every class is reached directly (a static library may drop
  // self-registering objects); RegisterDBFClass only replaces a format's class (tests).
  static TDBFClass GetDBFClass(TDBFFormat format);
  static void RegisterDBFClass(TDBFFormat format, TDBFClass cls);
  // The format whose class this table is: Format, but dfCodebase for a Codebase table, which
  // carries FoxPro 2's format and only lacks the deletion byte.
  TDBFFormat GetClassFormat() const;
  // The table's format as the DBFFormat key names it, for messages.
  std::string FormatKeyName() const;

  // The table file of a table name: folder + name, plus ".dbf" (".DBF" for an upper-case name)
  // when the name has no extension; an existing file whose name differs only in case is found.
  // A name that reaches outside the folder is refused.
  static std::string MakeFileName(const std::string& folder, const std::string& tableName);

  // Virtual operations (overridden by the variants) -------------------------------------------

  // Writes a memo reference into the record: blanks, then the block as right-aligned decimal
  // text when above 0. The length is for the variants that keep it in the record.
  virtual void SetMemoBlock(int field, int32_t block, int32_t length);
  // The memo reference of a field in the current record: its first block (0: no value in the
  // memo file) and, where the record keeps it, the value's length (-1: the memo file's). A
  // reference that does not read raises the field's invalid-data error.
  virtual int32_t GetMemoBlock(int field, int32_t& length);
  virtual bool IsNullFlagsField(int field);
  virtual bool IsTypeAllowed(char letter);
  virtual bool IsNullableType(char letter, uint8_t flags);
  virtual bool IsIndexableType(char letter);
  // Changes the letter (and the column) of a new column; the base keeps both.
  virtual void AdjustFieldType(uint8_t* descriptor, TColumnInfo& column, char& letter);
  // Lays out the descriptor of a new column (name, letter, length, decimals) and adds the
  // field's length to the running record size. Base: the 32-byte dBase III descriptor.
  virtual void FillFieldDescriptor(uint8_t* descriptor, TColumnInfo& column, int32_t& recordSize);
  // Marks the descriptor of a column named by a constraint (ctPrimaryKey ...). Base: byte 31 := 1
  // for a primary key of a dBase IV or V table.
  virtual void SetIndexFlag(uint8_t* descriptor, uint8_t constraintKind);
  // Header byte 0 bit 0x80 (the variants set further bits or use byte 28).
  virtual void SetHasMemo(bool flag);
  // Writes text or bytes into the record (inRecord) or the memo file; returns the value bytes
  // stored.
  virtual int32_t WriteFieldData(int field, bool inRecord, bool asBinary, bool storeLength,
                                 const TVirtualValue& value);
  // Opens the production index; the base has none.
  virtual void OpenIndex();
  virtual void Open();
  virtual bool OpenFile(bool readOnly, bool flag);
  virtual TDBFMemoFormat GetMemoFileClass();
  // The base class has no working index: nullptr.
  virtual TDBFIndexFileClass GetIndexFileClass();
  virtual bool HasValue(const TVirtualValue& value);
  virtual std::string GetMemoFileExt();
  virtual std::string GetIndexFileExt();
  virtual char GetFieldType(int field);
  // Byte 16; for a C field whose length needs two bytes (FoxPro 2 and Clipper files, see
  // HasWideCharLength) byte 17 is the high byte and the field has no decimals.
  virtual int32_t GetFieldSize(int field);
  virtual uint8_t GetFieldDecimals(int field);
  virtual uint8_t GetFieldFlags(int field);
  virtual bool IsFieldNullable(int field);
  virtual bool IsMemoType(char letter);
  // The stored name as UTF-8 (DecodeFieldName).
  virtual std::string GetFieldName(int field);
  virtual bool IsFieldNull(int field);
  // Whether IsFieldNull can say true for the field in some record: blanks read as NULL, so only
  // kinds without a blank form (and without a null flag) never do.
  virtual bool CanFieldReadNull(int field);
  // The field's value in the current record. Memo values come as a new TBlob held by reference
  // (type 0x4000) that the caller owns (ReleaseBlobValue).
  virtual void ReadFieldValue(Variant& value, int field);
  virtual std::string GetFieldText(int field);
  // Whether IsFieldNull and ReadFieldValue read fields of the letters C N F D L exactly as the
  // base class does (no null flags), so that ReadFieldValues may decode them itself. A class
  // that reads them otherwise returns false.
  virtual bool ReadsPlainLetters();
  virtual double GetFieldFloat(int field, bool quiet);
  // Writes a value into the record buffer (memo values into the memo file). `value` is not const:
  // the variants hand back the number they give an autoincrement field.
  virtual void WriteFieldValue(int field, TVirtualValue& value, bool appending);
  // The index key of a value for a tag; empty in the base.
  virtual void BuildIndexKey(TBytes& key, const TVirtualValue& value, int field, int tag);
  // The column description; `counter` numbers the Visual FoxPro null-flag bits (starts at 1).
  virtual void GetFieldDesc(int field, int32_t& counter, TVirtualFieldDesc& desc);
  virtual int32_t GetNullFlagsBitCount();
  virtual int32_t GetNullFlagsSize(int32_t bits);
  // Fills the record buffer of a new record before its values are written: the live flag, and
  // each field blank (text letters) or zero (binary letters).
  virtual void InitNewRecord();

  // What the formats lay out differently; the base answers for the dBase III table.
  // A primary key sets descriptor byte 31 of its field (dBase IV and V).
  virtual bool MarksPrimaryKeyField() const { return false; }
  // The descriptor area of a new table ends with the 256-byte backlink (the FoxPro formats).
  virtual bool HasBacklink() const { return false; }
  // Descriptor bytes 12-15 keep each field's offset in the record (the FoxPro formats).
  virtual bool KeepsFieldOffsets() const { return false; }
  // The offsets are always written, not only where the file kept them (Visual FoxPro).
  virtual bool AlwaysWritesFieldOffsets() const { return false; }
  // The year header byte 1 counts from.
  virtual int32_t HeaderYearBase() const { return 1900; }
  // Whether a memo field of this width refers into the memo file (Visual FoxPro keeps the
  // values of other widths in the record).
  virtual bool IsMemoReferenceSize(int32_t /*size*/) const { return true; }
  // The width FillFieldDescriptor gives every new memo field; 0: none in particular.
  virtual int32_t NewMemoReferenceSize() const { return 0; }
  // The hidden null-flags field follows the columns (Visual FoxPro).
  virtual bool HasNullFlags() const { return false; }
  // A field's null bit, or its length bit, in the null flags of the current record; false, and
  // nothing written, where the table has none.
  virtual bool GetFieldNullFlag(int /*field*/, bool /*lengthBit*/) { return false; }
  virtual void SetFieldNullFlag(int /*field*/, bool /*lengthBit*/, bool /*flag*/) {}
  // Whether 0x1A follows the last record of an emptied table (all but Visual FoxPro).
  virtual bool EndsDataWithMarker() const { return true; }
  // The production index: 0 none, 1 MDX, 2 CDX.
  virtual TDBFNativeIndexKind ProductionIndexKind() const { return niNone; }
  // Whether field properties of the table describe field `field` (counted from 0) or one after
  // it (dBase VII).
  virtual bool HasFieldPropertiesFrom(int /*field*/) const { return false; }

  // Index upkeep hooks of the record layer, called only with an open index file; every index
  // format keeps its tags through the same upkeep (IndexUpkeep* of the index layer). Append and
  // update call them once the record buffer is complete and before it is written; a delete or
  // recall only when the deletion flag changes.
  virtual void IndexRecordAppended(const TVirtualValues& values);
  virtual void IndexRecordUpdated(const TBytes& oldRecord, const TVirtualValues& values);
  virtual void IndexRecordDeleted(bool deleted);
  // Rollback restored `restoredRecord` over `currentRecord` (the record at RecIndex); an empty
  // `restoredRecord`: the record is gone (an append undone), and its keys with it.
  virtual void IndexRecordRestored(const TBytes& currentRecord, const TBytes& restoredRecord);
  // Rollback undid an append whose record stays in the file, deleted (the record buffer): it
  // keeps a key in every tag but the unique ones, as every deleted record does, and a unique key
  // it took is free again; a record without a deletion byte stays live, with all its keys.
  // `liveRecord`: the image whose keys the index holds for it (empty: none).
  virtual void IndexAppendUndone(const TBytes& liveRecord);

  // Table creation and removal -----------------------------------------------------------------

  // The letter of a new column: by its type name or virtual type code, then AdjustFieldType;
  // a letter IsTypeAllowed refuses raises "Type "%s" of the field "%s" is not allowed for a
  // table of type %s in file %s" (the format as the DBFFormat key names it).
  char ColumnTypeLetter(uint8_t* descriptor, TColumnInfo& column);
  // Writes a new table file (and its memo file) from a parsed column list and leaves it open
  // read-write, positioned after the end byte. Sizes are checked first, so no table is written
  // that Open would refuse; the file replaces an existing one in one step.
  void CreateTable(const std::string& folder, const std::string& tableName, TTableMembers& members);
  // Appends every row of the source (CREATE TABLE ... AS SELECT).
  void AppendRecordSet(TDBFRecordSource& source);
  // Deletes the memo file, the index file and the table file (missing files are no error), all
  // or none: a failure part-way gives the files already deleted back.
  void DropTable();
  void DropMemoFile();
  void DropIndexFile();
  // Adds a tag for the field unless the array has one for it already.
  static void AddTagField(TIndexFieldArray& tags, int32_t field, const std::string& name);

  // Maintenance ----------------------------------------------------------------------------------
  //
  // PACK, ZAP, REINDEX, CREATE INDEX, DROP INDEX and the column changes of ALTER TABLE. Each
  // builds the new table, memo and index files as temporary files in the table's folder and puts
  // them in place together at the end (written, synced, renamed), so that a failure part-way
  // leaves every file as it was and no temporary file behind. They refuse to run while the undo
  // log holds changes of an open transaction, which they would make impossible to roll back.

  // Removes the deleted records (records) and compacts the memo file (memo): only the values
  // the remaining records refer to are kept, each byte for byte. Both false: both.
  virtual void Pack(bool memo, bool records);
  // Empties the table, its memo file and every tag of its index.
  virtual void Zap();
  // Rebuilds every tag of the production index from every record, deleted ones included.
  virtual void Reindex();
  // CREATE INDEX: one tag per constraint over the statement's single column; the index file is
  // created when the table has none.
  void CreateIndex(TTableMembers& members);
  // DROP INDEX: drops the tags the constraints name; the last tag takes the index file with it.
  void DropIndex(TTableMembers& members);
  // ALTER TABLE ... ADD, DROP and ALTER COLUMN: the members hold exactly one column. The table
  // is open with the new layout afterwards; memo values and the other columns' values are kept,
  // and the tags that use the column are rebuilt.
  void AddColumn(TTableMembers& members);
  void DropColumn(TTableMembers& members);
  void AlterColumn(TTableMembers& members);
  // Test seam: called with the name of each step of a maintenance operation ("build" after the
  // first record is written; "backup" once the old files have their second names, "plan" once
  // the plan is written, "commit" after each file put in place but the last, "patch" before the
  // header bytes, "placed" once everything is in place); a hook that throws makes the operation
  // fail there. nullptr: none.
  static void SetMaintenanceFaultHook(void (*hook)(const char* step));
  // Finishes, or takes back, the maintenance operations of processes that died in a folder: a
  // table whose files were being replaced gets the old set or the new one whole, and the work
  // folders of those processes go. Those of processes alive are left alone.
  static void RecoverMaintenance(const std::string& folder);
  // The same for the one table `tableFileName`; false when no dead process left a work folder
  // of it. A writer calls it before it changes the table: files a dead operation has still to
  // put in place would otherwise replace its changes later. `planPending` (when given) says
  // whether such files are still waiting (another connection is putting them in place): the
  // writer must not write until they are.
  static bool RecoverMaintenanceOf(const std::string& tableFileName, bool* planPending = nullptr);
  // Refuses the statement while the undo log holds changes: "%s cannot run inside a
  // transaction on %s".
  void CheckNoPendingChanges(const char* statement);

  // Key expressions ------------------------------------------------------------------------------

  // Sets the key-field flags from the key expressions of the production index: a field stays
  // flagged, or becomes flagged when some expression is its name alone (ASCII case ignored).
  // The index classes call it once they have read their tags.
  void MarkKeyFields(const std::vector<std::string>& expressions);

  // Parses a key expression and checks its field names against the table ("Field %s not
  // found"); nullptr for an empty text.
  std::unique_ptr<TDBFExpression> ParseKeyExpression(const std::string& text);
  // Evaluates a parsed key expression for the current record, with `value` standing for field
  // `field` (nullptr / -1: none), through the table's calculator.
  Variant CalculateKey(TDBFExpression& tree, const TVirtualValue* value, int field);
  // Evaluates a tag's key expression (or condition) as the index sees the current record:
  // field `field` takes `value` (-1: none), every other field its stored value, C fields with
  // their trailing blanks (so that the parts of a compound key keep their widths, a blank one
  // too) and memo fields as their text or bytes (ReadKeyFieldValue).
  Variant CalculateIndexKey(TDBFExpression& tree, const TVirtualValue* value, int field);
  void GetIndexFieldValue(Variant& value, const TVirtualValue* keyedValue, int keyField,
                          std::string_view fieldName);
  // A field's value in a key or FOR expression as xBase programs evaluate it, whatever NULL
  // rule SQL values follow: a C field is its text at full width (a blank one its blanks), a blank
  // number 0, an empty memo empty text (a binary memo its bytes); only a Visual FoxPro field
  // whose null flag is set is NULL. With `keyed`, the value about to be written stands for the
  // field as the field will hold it: text cut or padded to its width, NULL as blanks.
  void ReadKeyFieldValue(Variant& value, int field, const TVirtualValue* keyed);

  // Files ----------------------------------------------------------------------------------------

  // Frees the stream, memo file and index file. The undo log stays (only ClearUndoLog empties
  // it), so a reopen inside a transaction keeps what ROLLBACK must undo.
  void CloseFiles();
  // Between statements a shared connection keeps the files it had open, without their share
  // modes (so they keep nobody out). The next OpenFile with the same flags takes them up again,
  // with the structure read and the index's cached pages, when none of the table, memo and index
  // files changed on disk since (size, times, inode). Files changed in place since, or whose
  // stamp could not tell a change made now (IsFileStampRacy) and that this connection did not
  // just write and seal (SealFileStamp), are taken up with their headers and the index's tags
  // read again and no cached page (RereadParkedFiles); another inode under a name, another
  // structure or a journal left beside the table closes them and opens afresh.
  void ParkFiles();
  // The files ParkFiles last kept hold this connection's writes of the statement that ended,
  // their stamps sealed.
  bool ParkedOwnWrites() const { return Parked && Parked->Sealed; }
  // The table, memo and index files open or kept idle (empty: none).
  std::array<std::string, 3> OpenFileNames() const;
  // A stamp that tells any later change of its file: at rest (not IsFileStampRacy), or sealed
  // by this connection after its own writes (SealFileStamp).
  bool IsStampSettled(const TFileStamp& stamp) const;
  // The index read as damaged: its next opening walks its whole tree.
  void NoteIndexDamaged();
  bool IsOpen() const { return Stream != nullptr; }
  // True once after OpenFile took the files up from ParkFiles with none of them changed since
  // (their stamps telling any change): the header in memory is the one on disk, and reading it
  // again can be left out.
  bool TakeHeaderKnownCurrent() { return std::exchange(ResumedUnchanged, false); }
  // Counts the openings that read the files from disk (not taken up unchanged from ParkFiles):
  // what was read from the files before such an opening may be out of date.
  uint64_t FreshOpenings() const { return FreshOpenings_; }
  // True while a transaction's changes hold the file open for writing (and other writers out)
  // until the transaction ends.
  bool HoldsFileForChanges() const { return HoldsFileAlone(); }
  // The index has held back pages of this statement's key changes (WritePendingHeader writes
  // them after the records).
  bool IndexPagesHeld = false;
  // The stream, with every held append written to it.
  TStream* GetStream();
  // Replaces the stream and returns the old one to the caller.
  std::unique_ptr<TStream> SetStream(std::unique_ptr<TStream> stream);
  // Reads the header image and chooses the text encoding.
  void ReadHeader();
  // ReadHeader, with the descriptorBytes after the header read into HeaderImage with it.
  void ReadHeaderImage(size_t descriptorBytes);
  // How many times ReadHeader read the file's header: a caller that saw it move knows the
  // header in memory as fresh as a read of its own would make it.
  uint64_t HeaderReads() const { return HeaderReadCount; }
  // The text encoding a header image names (or the CodePage option when set); nullptr: none.
  void SelectEncoding(std::span<const uint8_t> header);
  void WriteHeader();
  void WriteDescriptor(int field);
  // The stream open mode for reading or writing under ConnectMode.
  uint16_t GetFileMode(bool readOnly) const;
  // The same for the index file: a shared reader keeps writers out of it while it has it open.
  uint16_t GetIndexFileMode(bool readOnly) const;
  // The same for the memo file.
  uint16_t GetMemoFileMode(bool readOnly) const;
  // Deletes a file; a file that is already gone is no error.
  static void DeleteFileIfExists(const std::string& fileName);

  // Structure
  // --------------------------------------------------------------------------------------

  int GetFieldCount() const { return FieldCount; }
  // A field's index by name (ASCII case ignored): the stored names first, then the long names
  // a database container gives the fields (LongFieldNames); -1 when neither has it.
  int IndexOfField(std::string_view name);
  int64_t GetRecordCount() const;
  void SetRecordCount(int64_t count);
  int32_t GetHeaderSize() const;  // header bytes 8-9: offset of the first record
  int32_t GetRecordSize() const;  // header bytes 10-11
  std::span<const uint8_t> ReadFieldDescriptor(int field) const;
  bool IsKeyField(int field) const;
  // True for a C field that Open found to keep its length in descriptor bytes 16 (low) and 17
  // (high), as FoxPro 2 and Clipper do for text fields of more than 255 bytes.
  bool HasWideCharLength(int field) const;

  // Field names: stored bytes that are valid UTF-8 are taken as they are (some writers store
  // UTF-8 names whatever the code page); other bytes are decoded with the table's encoding, or
  // as code page 1252 when the table has none.
  std::string DecodeFieldName(std::string_view stored) const;
  // The bytes of a new field name, at most maxBytes, never cut inside a character: in the
  // table's encoding when that encoding holds the name and the result would be read back as
  // the same name (DecodeFieldName), else UTF-8.
  std::string EncodeFieldName(const std::string& name, size_t maxBytes) const;
  TDBFDataType GetDataType(int field);

  // Field values --------------------------------------------------------------------------------

  // 0 null, 1 integer (Boolean too), 2 floating-point, currency and date, 3 text of every kind,
  // 6 a blob by reference.
  static uint8_t GetValueKind(const Variant& value);
  std::string GetFieldTextN(int field, int32_t length);
  // The whole field's text, trailing blanks kept: what a key expression sees of a C field, so
  // that compound keys such as UPPER(LAST)+UPPER(FIRST) keep every part at its width.
  std::string GetFieldTextPadded(int field);
  void ReadMemoValue(Variant& value, int field, int32_t block, int32_t size, bool fromRecord,
                     bool asBinary);
  // The text of the memo at `block` of a field, as ReadMemoValue's blob holds it (a value of
  // the memo file, not binary), into `text`, whose buffer the caller reuses. False, `text` left
  // as it was, where the table has no memo file (ReadMemoValue's answer then).
  bool ReadMemoText(std::string& text, int field, int32_t block);
  int32_t CopyBlobToField(int field, const TBlob& blob);
  bool IsFieldFilledWith(int field, uint8_t byte, bool zeroDiffers);
  bool ParseLogical(int field, uint8_t byte, bool& value);
  TDateTime StrToDateTimeDef(std::string_view text);
  // The value of a field named in a key expression: the keyed value for the key field, null
  // for a negative key field, else the field of the current record, both as ReadKeyFieldValue
  // gives them. A memo is its text (a binary memo its bytes), never a blob. An unknown name
  // raises "Field %s not found".
  void GetKeyFieldValue(Variant& value, const TVirtualValue* keyedValue, int keyField,
                        std::string_view fieldName);
  [[noreturn]] void RaiseInvalidData(int field);
  // A value's text as a message quotes it: whole, a NUL in it shown as \x00 (a message reaches
  // SQLite and the caller as a C string, which a NUL would cut).
  static std::string ShownText(std::string_view text);
  // "Invalid number \"%s\" for the field \"%s\"": text a number field cannot read as a number.
  [[noreturn]] void RaiseInvalidNumber(int field, std::string_view text);
  // "Data type mismatch in field %s": a value of a kind the field does not hold (a date for a
  // number, a plain number for a date or a logical).
  [[noreturn]] void RaiseDataTypeMismatch(int field);
  // The date-time of a text written to a date-time field: a date, alone or with a time after it
  // (a blank or ISO 8601's 'T' between). A time alone ("12", "13:45") is refused as any other
  // text that is no date, naming the field: it would be a time of 1899-12-30. Blank text
  // gives 0.
  TDateTime FieldTextToDateTime(int field, std::string_view text);
  // An autoincrement field is numbered by the table: a value given for it would be lost. NULL
  // is taken, and on an update (stored: what the field holds) the value it holds, as an update
  // passes the columns it leaves as they are; anything else is refused naming the field.
  void CheckAutoIncrementValue(int field, const TVirtualValue& value, const Variant* stored);
  // A bound integer as a whole number: a boolean counts 1 or 0.
  static int64_t WholeOfBoundInteger(const Variant& v);
  // A bound float as a double for a number field; a date is refused as a mismatch.
  double DoubleOfBoundFloat(int field, const Variant& v);
  // The values of several fields of the current record in one call, as a caller that asks
  // IsNullFlagsField, IsFieldNull and then ReadFieldValue field by field gets them: values[k] is
  // Null where the field is the null-flags field or null, else what ReadFieldValue gives (memo
  // values as blobs the caller releases). The first form reads fields 0 .. values.size()-1, the
  // second fields[k] into values[k]. The fields the class plans (PlanFieldRead: C N F D L, and
  // the Visual FoxPro letters with their null bits) are decoded straight from the record,
  // numbers, dates and logicals set in place and text into the buffers the Variants hold alone,
  // so a scan that passes the same Variants for every record allocates nothing for them (memo
  // blobs are refilled once released, see ReusableMemoBlob). After an error the values are
  // unspecified.
  void ReadFieldValues(std::span<Variant> values);
  void ReadFieldValues(std::span<const int> fields, std::span<Variant> values);
  // The plan ReadFieldValues decodes the fields of a record with, one column per field, made
  // for the current descriptors and record layout (see TDBFColumn).
  const std::vector<TDBFColumn>& ReadColumns();
  // What reads of a field have learned of its layout (number alignment, logical letters): the
  // column readers of other units teach them as ReadFieldValue does.
  TNumericAlignment& LearnedAlignment(int field) {
    return NumericAlignments[static_cast<size_t>(field)];
  }
  TLogicalFieldFormat& LearnedLogicalFormat(int field) {
    return LogicalFormats[static_cast<size_t>(field)];
  }
  const std::vector<TLogicalFieldFormat>& LearnedLogicalFormats() const { return LogicalFormats; }
  // The record the table stands at (SetRecNo), -1 before the first.
  int64_t GetRecNo() const { return RecIndex; }
  // The current record's bytes: ReadRecord reads into them, WriteRecord writes them.
  TBytes& RecordBytes() { return RecordBuffer; }
  const TBytes& RecordBytes() const { return RecordBuffer; }
  // The field descriptors as the header holds them.
  const TBytes& GetDescriptors() const { return Descriptors; }
  // The table's state as Open found it, for the provider, the index and memo classes and tools.
  TDBFFormat GetFormat() const { return Format; }
  TDBFFormat GetHeaderFormat() const { return HeaderFormat; }
  const std::string& GetFileName() const { return FileName; }
  const std::array<uint8_t, DBFHeaderSizeMax>& GetHeaderBytes() const { return Header; }
  bool GetHasMemo() const { return HasMemo; }
  TDBFMemoFile* GetMemoFile() const { return MemoFile.get(); }
  TDBFIndexFile* GetIndexFile() const { return IndexFile.get(); }
  // Closes the index (the table reads and writes without it until OpenIndex).
  void ReleaseIndexFile();
  // The index object of `fileName` kept with the parked files, its header and tags read again
  // over its stream (ResumeParkedFiles); nullptr when none is kept for that file.
  std::unique_ptr<TDBFIndexFile> TakeIndexToReread(const std::string& fileName);
  // True while TakeIndexToReread reads the kept index again: the table's structure is the one
  // its key expressions were parsed for.
  bool RereadsKeptIndex() const { return RereadingIndex; }
  // The descriptor of the index file `fileName` kept open across the making of a new index
  // object (EndIndexRollback), its share mode with it; nullptr when none is kept.
  std::unique_ptr<TStream> TakeKeptIndexStream(const std::string& fileName);
  TDBFExpressionCalculator* GetCalculator() const { return Calculator.get(); }
  // Where a field's bytes start in the record and how many they are.
  int32_t GetFieldOffset(int field) const { return FieldOffsets[static_cast<size_t>(field)]; }
  int32_t GetFieldByteSize(int field) const { return FieldSizes[static_cast<size_t>(field)]; }
  TDBFNativeIndexKind GetNativeIndexKind() const { return NativeIndexKind; }
  void SetNativeIndexKind(TDBFNativeIndexKind kind) { NativeIndexKind = kind; }
  int GetNullFlagsFieldIndex() const { return NullFlagsFieldIndex; }
  bool IsIndexLeftToWriter() const { return IndexLeftToWriter; }
  // Set while the table is opened only to declare its columns: an index it never walked is read
  // as far as its tags and their first pages, and walked when a statement first opens the files
  // (which ParkFiles then does not keep: IsIndexWalkDeferred).
  bool DeferIndexWalk = false;
  // The open index was read without the walk its first use needs (DeferIndexWalk).
  bool IsIndexWalkDeferred() const { return IndexWalkDeferred; }
  // Whether the index being opened skips the walk of its tree, and the tags that walk found
  // out of order when it was made (see SkipIndexCheck).
  bool SkipsIndexCheck() const { return SkipIndexCheck || OpeningIndexToRebuild; }
  // Whether the index is opened only for its tag definitions, by REINDEX: nothing below the
  // tag headers is read or checked (a damaged tree is built again all the same).
  bool OpensIndexToRebuild() const { return OpeningIndexToRebuild; }
  const std::vector<int32_t>& GetCheckedUnorderedTags() const { return CheckedUnorderedTags; }
  const std::vector<std::string>& GetLongFieldNames() const { return LongFieldNames; }
  const std::string& GetContainerFileName() const { return ContainerFileName; }
  const std::string& GetAlias() const { return Alias; }
  const TIndexFieldArray& GetNewTags() const { return NewTags; }
  // A transaction logs every change (UndoLog) until it commits or rolls back.
  bool IsInTransaction() const { return InTransaction; }
  void SetInTransaction(bool flag) { InTransaction = flag; }
  // The record ReadRecord or ReadRecordInPlace read last (-2: none): bytes read in place are
  // the current record's while the table stands at that record.
  int64_t LastReadRecord() const { return ScanLastIndex; }
  // Whether the current record, read as `record`, lies otherwise in the file now: another
  // program changed it since (a shared reader beside a writer at the memo file; otherwise the
  // reader keeps writers out). A memo value read for the record is then another state's, or
  // another record's.
  bool RecordChangedInFile(const uint8_t* record);
  // A scan's next records inside the block read ahead, from the record after the one last read
  // (the current one) up to record `last` and the record count (exclusive): the table stands at
  // each in turn, read as ReadRecordInPlace reads it, and stops at the first live one (deleted
  // ones are passed where the records have the flag). Returns the bytes of the record it stands
  // at (`live`: a live one) and counts in `passed` the records read; nullptr, nothing read,
  // where the block does not hold the next record or appends are held: ReadRecordInPlace then
  // reads it. Inline: a scan without terms calls it once a row.
  const uint8_t* NextRecordsInBlock(int64_t last, int64_t& passed, bool& live) {
    passed = 0;
    live = false;
    // ReadRecordInPlace's test of the next record, once for the records after it in the block.
    if (RecIndex != ScanLastIndex || ScanBlockStamp == 0 || !AppendBuffer.empty() || !Stream ||
        ScanBlockStamp != Stream->ChangeStamp() || RecordBuffer.empty())
      return nullptr;
    const int64_t recordCount = HeaderRecordCount();
    const int64_t count = last < recordCount ? last : recordCount;
    const int64_t size = static_cast<int64_t>(RecordBuffer.size());
    const int64_t first = RecIndex + 1;
    const int64_t headerSize =
        static_cast<int64_t>(Header[8]) | (static_cast<int64_t>(Header[9]) << 8);
    int64_t next = first;
    int64_t at = headerSize + next * size - ScanBlockStart;
    if (next < 0 || at < 0) return nullptr;
    const uint8_t* block = ScanBlock.data();
    for (; next < count && at <= ScanBlockLength - size; ++next, at += size) {
      ++passed;
      if (DeletedFlagByte && block[at] == DBFDeletedFlag) continue;
      RecIndex = next;
      ScanLastIndex = next;
      live = true;
      return block + at;
    }
    if (next == first) return nullptr;
    // The table stands at the last record read, a deleted one.
    RecIndex = next - 1;
    ScanLastIndex = next - 1;
    return block + at - size;
  }
  // Releases the blob a memo value read by ReadFieldValue refers to; the Variant becomes Empty.
  static void ReleaseBlobValue(Variant& value);

  // Records and the undo log ----------------------------------------------------------------------

  void SetRecNo(int64_t index) { RecIndex = index; }
  // A scan calls these once a record: inline, the count read from the header in memory.
  void First() { RecIndex = HeaderRecordCount() > 0 ? 0 : -1; }
  void Next() {
    if (!Eof()) ++RecIndex;
  }
  bool Eof() const { return RecIndex >= HeaderRecordCount(); }
  void SeekRecord();
  // Reads the current record; false before the first record and at the end of the data (a
  // header that counts more records than the file holds is corrected there).
  bool ReadRecord() {
    // The usual case inline: the next record of a scan copied from the block read ahead.
    if (const uint8_t* record = NextRecordInBlock()) {
      std::memcpy(RecordBuffer.data(), record, RecordBuffer.size());
      return true;
    }
    return ReadRecordFromFile();
  }
  // ReadRecord's sequential case: the record from the block read ahead, refilled when needed;
  // false where the record is to be read from the file on its own.
  bool ReadRecordAhead();
  // The next record of a scan where the block read ahead holds it: its bytes in the block, not
  // copied into RecordBuffer, under the same checks and the same view of other writers' appends
  // as ReadRecord. Valid until the next read of a record. nullptr where the record is not the
  // next one of the scan or the block does not hold it: ReadRecord then reads it.
  const uint8_t* ReadRecordInPlace() {
    if (const uint8_t* record = NextRecordInBlock()) return record;
    return ReadRecordInPlaceFromFile();
  }
  // A record of a scan that skips ahead (a tag's record numbers in ascending order): its bytes
  // in the block read ahead where the block holds it and it comes after the record read last;
  // otherwise, with `refill`, the block read afresh from it. The same checks and the same view
  // of other writers' changes as ReadRecordInPlace; nullptr: ReadRecord reads it.
  const uint8_t* ReadRecordSkipping(bool refill);
  // The most records one block read ahead holds.
  int64_t ScanBlockRecords() const;
  void WriteRecord();
  // The bytes of up to `count` records from record `first` on as the file holds them, read
  // without moving the current record or touching its buffer; the number of whole records read
  // (fewer past the records the file holds).
  int64_t ReadRecordImages(int64_t first, int64_t count, TBytes& images);
  bool IsDeleted() const;
  // Appends are held back to be written with the next ones (ReadRecordInPlace then reads none).
  bool HoldsAppends() const { return !AppendBuffer.empty(); }
  void SetDeleted(bool flag);
  void AppendRecord(TVirtualValues& values);
  // Rewrites the current record from the whole row: fields whose value is Kept or the stored one
  // keep their bytes and get ChangeKind ckNone; the others are written and get ckUpdated with
  // their OldValue. Autoincrement fields and the null-flags field are never written.
  void UpdateRecord(TVirtualValues& values);
  // Whether newValue differs from oldValue: null against a value; otherwise by value, numbers
  // compared exactly whatever their kinds, dates also against their text, bytes by content.
  static bool ValueChanged(const TVirtualValue& oldValue, const TVirtualValue& newValue);
  // A field numbered by appends (dBase VII '+', Visual FoxPro autoincrement integers).
  virtual bool IsAutoIncrementField(int field);
  // The stored value as UpdateRecord compares it: NULL where IsFieldNull says so, else
  // ReadFieldValue. False (value empty) when the stored bytes cannot be read.
  bool ReadStoredValue(int field, Variant& value);
  // Ends a statement or transaction: writes what its appends left pending (WritePendingHeader),
  // then empties the undo log.
  void ClearUndoLog();
  // The on-disk rollback journal of the transaction (empty when it has none yet).
  std::string JournalFileName() const {
    return RollbackJournal && RollbackJournal->Active() ? RollbackJournal->FileName()
                                                        : std::string();
  }
  // The first phase of a commit over several tables: the files hold the committed state (what
  // appends left pending written), then the journal names the super-journal whose deletion
  // commits them all. ClearUndoLog then finishes, as for a table alone.
  void PrepareCommit(const std::string& superJournalFileName);
  // Undoes every change logged since the last ClearUndoLog, newest first; the log stays.
  void RollbackUndoLog();
  // Inside a transaction (not under cmUnsafe): a point for RollbackToUndoPoint
  // (DBFDBaseUndoPoint.cpp). Nothing is read: the files as they stand are read by
  // FillPendingUndoState at the first change after it.
  TDBFUndoPoint TakeUndoPoint();
  // Before a change: the state of the points taken since the last change, read now.
  void FillPendingUndoState() {
    if (PendingUndoState) FillUndoState();
  }
  // After the log is undone back to the point's mark: the table and memo files as they were at
  // the point (cut back to their sizes, the header area and the memo header written back),
  // unless the files are no longer the ones our changes left.
  void RollbackToUndoPoint(const TDBFUndoPoint& undoPoint);
  // The records the undo log names, each record of an append run counted: the mark a savepoint
  // or a statement inside a transaction goes back to.
  int64_t UndoLogMark() const { return UndoLogged; }
  // Takes the newest record's entry off the log (the last record of an append run alone).
  TDBFTransactionBuffer PopUndoRecord();
  // Forgets the logged appends of records from `count` on: refused appends that never reached
  // the file.
  void DropLoggedAppendsFrom(int64_t count);

  // Appends of a logged statement (InTransaction) on a file that no other writer may open (the
  // shared and exclusive modes open it denying writes to others) write each record with the
  // end byte in one piece and leave the header to the statement's end: the memo header, the
  // autoincrement counters and, last, the record count are written once by WritePendingHeader,
  // which ClearUndoLog, RollbackUndoLog, CloseFiles, Open, the destructor and every read of the
  // header call. A failure part-way thus never leaves a count that takes in a record, or a
  // record that refers to a memo value, not fully written. Without sharing rules (cmUnsafe)
  // every append writes the header and follows other writers' counts, as outside a statement.
  void WritePendingHeader();
  bool IsHeaderPending() const;
  // The index file's page images over the transaction (DBFIndexJournal.cpp), so that the
  // rollback of the whole transaction gives the index file back byte for byte. Attach puts the
  // journal around the open index file's stream: `arm` starts one (a logged change), without it
  // only a journal the transaction has goes on (an index file opened again). BeginIndexRollback
  // says whether the images can be used (the file holds what our writes left); if so the
  // rollback leaves the tags alone and EndIndexRollback writes the images back and opens the
  // index again. ClearIndexJournal drops the journal, keeping the changes.
  void AttachIndexJournal(bool arm);
  bool BeginIndexRollback();
  void EndIndexRollback();
  void ClearIndexJournal();

  // Fields ----------------------------------------------------------------------------------------

 protected:
  TDBFFormat Format = dfdBaseIII;
  std::string FileName;
  std::string LinkName;  // the table's own name when that is a symbolic link to FileName
  std::unique_ptr<TStream> Stream;
  std::unique_ptr<TDBFMemoFile> MemoFile;
  std::unique_ptr<TDBFExpressionCalculator> Calculator;
  TBytes Descriptors;
  int FieldCount = 0;
  int32_t DescriptorSize = 32;
  std::vector<int32_t> FieldOffsets;
  std::vector<int32_t> FieldSizes;
  std::vector<TNumericAlignment> NumericAlignments;
  std::vector<bool> KeyFields;
  std::vector<bool> WideCharLengths;  // per field: HasWideCharLength
  TDBFFormat HeaderFormat = dfdBaseIII;
  std::array<uint8_t, DBFHeaderSizeMax> Header{};
  int32_t HeaderLength = 32;
  std::vector<TLogicalFieldFormat> LogicalFormats;
  int64_t RecIndex = -1;
  TBytes RecordBuffer;

  // A sequential scan reads the records ahead a block at a time: ScanBlock[0 .. ScanBlockLength)
  // holds whole records from file offset ScanBlockStart, read from the stream whose change stamp
  // was ScanBlockStamp (0: none). ScanLastIndex is the record the last ReadRecord read (-2: none
  // or a failed read).
  TBytes ScanBlock;
  TBytes RecheckImage;  // the current record read again (RecordChangedInFile)
  int64_t ScanBlockStart = 0;
  int64_t ScanBlockLength = 0;
  uint64_t ScanBlockStamp = 0;
  uint64_t FreshOpenings_ = 0;
  int64_t ScanLastIndex = -2;

  bool HasMemo = false;
  // The header claims a memo file (or the table has memo fields) but the file does not exist,
  // and IgnoreMetadataErrors let the table open without it: memo fields read as NULL, writing
  // a memo value fails.
  bool MemoFileMissing = false;
  TFormatSettings FormatSettings;
  TDBFNativeIndexKind NativeIndexKind = niNone;
  std::unique_ptr<TDBFIndexFile> IndexFile;
  // Set while the index file being opened skips the walk of its tree (OpenIndexChecked): it is
  // the one last found whole, unchanged on disk since or changed by this connection alone, or
  // others changed it so recently that they may change it again at any moment.
  bool SkipIndexCheck = false;
  bool IndexWalkDeferred = false;      // see IsIndexWalkDeferred
  bool OpeningIndexToRebuild = false;  // see OpensIndexToRebuild
  // A rebuild's new files in its work folder: nobody opens them under that name again, so what
  // is known of them is not kept for later openings.
  bool WorkCopy = false;
  uint64_t HeaderReadCount = 0;
  TBytes HeaderImage;  // the bytes ReadHeaderImage read last
  // The index file name OpenIndexChecked resolved, and its stamp then, while it opens the index:
  // the opening resolves and looks for the file once (IndexFileToOpen).
  std::string ResolvedIndexName;
  TFileStamp ResolvedIndexStamp;
  // The index file beside the table, and whether it exists.
  std::string IndexFileToOpen(bool& exists);
  // Whether RebuildIndex builds tags in bulk (sorted keys, each page written once) where the
  // format can, rather than key by key; tests compare the two.
  bool BuildTagsInBulk = true;
  // The index as last opened or written here: its stamp then, and whether that stamp tells any
  // later change (IsStampSettled). An empty name: not known.
  std::string CheckedIndexName;
  TFileStamp CheckedIndex;
  bool CheckedIndexSettled = false;
  // The index file last walked whole (name, inode, IndexTagsSignature) and the tags that walk
  // found out of machine order (TDBFIndexFile::UnorderedTags).
  std::string WalkedIndexName;
  TIndexWalkPin WalkedIndexPin;  // keeps the user's record of the walk while the table is open
  uint64_t WalkedIndexInode = 0;
  std::string WalkedIndexTags;
  std::vector<int32_t> CheckedUnorderedTags;
  // The keys the last walk counted in each tag (TDBFIndexFile::TagKeyCounts), and the index's
  // stamp then.
  std::vector<int64_t> CheckedTagKeyCounts;
  TFileStamp CountedIndex;
  bool CountedSettled = false;  // CountedIndex tells every later change
  // The records up to which the tags were last judged to hold every key (by counts, or by
  // AppendsWantWalk); -1: not judged yet.
  int64_t KeysHeldTo = -1;
  // Others changed the walked index, and only what its header, tags and roots say was checked:
  // the tree is walked again once their changes have settled.
  bool IndexWalkDue = false;
  // The stamps ParkFiles gave the table, memo and index files after this connection's writes.
  std::array<TFileStamp, 3> SealedStamps{};
  // Set when the last opening read the table without its index, which a writer held.
  bool IndexLeftToWriter = false;
  // Set when the last wait for a writer's turn at the index ran out.
  bool WriterTurnRanOut = false;
  // Set when the last opening read the memo file beside a writer that held it.
  bool MemoLeftToWriter = false;
  std::unique_ptr<TStream> KeptIndexStream;  // see TakeKeptIndexStream
  std::unique_ptr<TDBFIndexFile> IndexToReread;  // see TakeIndexToReread
  bool RereadingIndex = false;
  std::string KeptIndexName;
  int NullFlagsFieldIndex = -1;
  bool InTransaction = false;
  TTDBFTransactionData UndoLog;
  std::shared_ptr<TDBFUndoState> PendingUndoState;  // of the points with no change after them
  void FillUndoState();  // reads PendingUndoState from the files, then lets it go
  int64_t UndoLogged = 0;  // see UndoLogMark
  std::shared_ptr<TDBFIndexJournal> IndexJournal;  // nullptr: none (see AttachIndexJournal)
  // The tags CreateTable asks the index class to create (read by it while it creates the file).
  TIndexFieldArray NewTags;
  // The long names of the fields, in field order, when a Visual FoxPro database container
  // describes the table (index expressions name the fields by them); empty otherwise.
  std::vector<std::string> LongFieldNames;
  // The database container the table's header links to (Visual FoxPro), as found beside the
  // table, whether or not the file is there; empty when the header links none.
  std::string ContainerFileName;
  // The name key expressions may qualify the table's fields with (ALIAS.NAME, ALIAS->NAME): the
  // table file's name without extension. A table made for maintenance keeps its original's.
  std::string Alias;

 public:
  // Options: the table's configuration, copied in by the provider before Open (JournalAppends
  // also per statement). The state above is the table's own, read through the accessors. The
  // connection's options are the base TDBFTableOptions, read by name (CodePage, ...) and copied
  // whole.
  const TDBFTableOptions& TableOptions() const { return *this; }
  void SetTableOptions(const TDBFTableOptions& options) { TDBFTableOptions::operator=(options); }
  const travo::Encoding* Encoding = nullptr;  // nullptr: UTF-8 (invalid bytes read as 1252)
  bool OpenReadOnly = false;
  bool OpenFlag = false;
  bool DeletedFlagByte = true;
  int64_t DataOffset = 0;
  // Whether a logged change that only appends records is journaled on disk (see
  // RollbackJournal). The provider turns it off for a statement outside a transaction: its
  // appends are made safe by their order (records, then index, then the count), and the
  // journal, created and deleted for each such statement, would cost most of an insert; an
  // update or delete there is journaled from its first record.
  bool JournalAppends = true;

 protected:
  // ReadKeyFieldValue's value of a blank field of the letter, and the text of a C field once
  // `value` is written to it.
  static void BlankKeyFieldValue(Variant& value, char letter);
  Variant KeyedFieldText(int field, const TVirtualValue& value);
  // ReadRecordInPlace where the block does not hold the record yet (or appends are held).
  const uint8_t* ReadRecordInPlaceFromFile();
  // What a shared reader's read of the current record that the end of the file cut short met.
  enum class TShortRecord {
    Damaged,      // the header on disk counts a record the file does not hold
    CutOff,       // another program's rollback cut it off since the header was read; the count
                  // is then taken from the header on disk (in memory only)
    WrittenAgain  // cut off, and another append wrote a record there again before the check
  };
  TShortRecord ShortRecordCause();
  // ReadRecord where the record is not the next one inside the block read ahead.
  bool ReadRecordFromFile();
  // The usual case of ReadRecord and ReadRecordInPlace: the next record of a scan inside the
  // block read ahead, nothing held back to write. Marks it read; nullptr otherwise.
  const uint8_t* NextRecordInBlock() {
    if (RecIndex >= 0 && RecIndex == ScanLastIndex + 1 && ScanBlockStamp != 0 &&
        AppendBuffer.empty() && Stream && ScanBlockStamp == Stream->ChangeStamp()) {
      const int64_t size = static_cast<int64_t>(RecordBuffer.size());
      const int64_t headerSize =
          static_cast<int64_t>(Header[8]) | (static_cast<int64_t>(Header[9]) << 8);
      const int64_t pos = headerSize + RecIndex * size;
      if (size > 0 && pos >= ScanBlockStart && pos - ScanBlockStart <= ScanBlockLength - size) {
        ScanLastIndex = RecIndex;
        return ScanBlock.data() + (pos - ScanBlockStart);
      }
    }
    return nullptr;
  }
  // GetRecordCount, inline: header bytes 4-7.
  int64_t HeaderRecordCount() const {
    return static_cast<int64_t>(
        static_cast<uint32_t>(Header[4]) | (static_cast<uint32_t>(Header[5]) << 8) |
        (static_cast<uint32_t>(Header[6]) << 16) | (static_cast<uint32_t>(Header[7]) << 24));
  }
  // ReadRecordAhead's lookup: the record at RecIndex in the block, refilled when needed.
  const uint8_t* RecordAhead();
  void OpenMemo();
  // True when the table has a field whose values live in the memo file.
  bool HasMemoFields();
  // A field holding a reference into the memo file (B G M W; Visual FoxPro: 4- and 10-byte
  // G M W fields).
  bool IsMemoReference(int field);
  // The letters whose fields refer into the memo file: B G M W (Visual FoxPro: G M W).
  bool IsMemoReferenceLetter(char letter) const;
  // Refuses a new N or F column whose decimals leave no room in its width.
  void CheckNewDecimals(const TColumnInfo& column, char letter, int32_t length, int32_t scale);
  // A memo field whose reference points into a memo file that is missing (MemoFileMissing):
  // it reads as NULL.
  bool IsMemoReferenceUnavailable(int field);
  // Raises the error of a memo value that cannot be written because the memo file is missing.
  [[noreturn]] void RaiseMemoFileMissing(int field);
  // The formats whose C fields may keep a length high byte in descriptor byte 17.
  virtual bool AllowsWideCharLength() const;
  void OpenIndexChecked();
  // How much of the index about to be opened (stamp `now`) is checked: nothing past what its
  // opening reads, its tags and the first pages of their trees, or the walk of its whole tree.
  enum TIndexCheck { icNone, icRoots, icWalk };
  TIndexCheck IndexCheckDue(const std::string& indexName, const TFileStamp& now) const;
  // What the open index says without its tree walked, against the walk it relies on: true when
  // its tags are the ones walked and their first pages read as sound; false: walk it.
  bool IndexAgreesWithWalk();
  // Reads each tag's root and the pages down to its first leaf through the checks every page
  // gets: false when one fails.
  bool TagRootsReadable();
  // Notes what OpenIndexChecked found (walked: the tree was walked whole).
  void RememberIndexCheck(const std::string& indexName, const TFileStamp& before, bool walked);
  // After this connection wrote the index and sealed its stamp: the check holds for that stamp.
  void KeepIndexCheck(const TFileStamp& sealed);
  // The open index as just built in bulk (empty Tags: nothing to take, it is walked).
  TDBFBuiltIndex DescribeBuiltIndex();
  // Seals the built index's stamp under its name, for the openings of it (in this process or
  // another of the user's) to take instead of a walk (AdoptBuiltIndex); a file that cannot be
  // sealed is walked as any other.
  static void SealBuiltIndex(TDBFBuiltIndex built, const std::string& indexName);
  // Offers the walk just made of the open index at a settled stamp (or the tree this connection
  // kept whole and counted, at the stamp it sealed) to the other openings of the file at that
  // stamp, in this process and the user's others.
  void ShareIndexWalk(const std::string& indexName, const TFileStamp& walked);
  // The index as walked here (WalkedIndexName), pinned in the user's record of walks.
  void NoteIndexWalked(const std::string& indexName);
  // Takes an index built and sealed, or walked, at exactly `now` as walked (until a read finds
  // it damaged), as this process or another of the user's knows it.
  void AdoptBuiltIndex(const std::string& indexName, const TFileStamp& now);
  // The index at `now` is the one this connection last found whole and counted (walked, taken
  // as walked, or kept whole by its own writes since), with nothing left to check.
  bool KnowsIndexWhole(const std::string& indexName, const TFileStamp& now) const;
  // Judges the open index's tags by their key counts where the counts are known for its stamp.
  void NoteTagKeyCounts(const TFileStamp& before, bool walked);
  // Whether the counts of the last walk may be stale for the index opened at `before` and would
  // judge a tag by it (then the tree is walked again).
  bool CountsWantWalk(const TFileStamp& before);
  // Whether records added since the tags were last judged may lack their keys in the open
  // index at `before`, whose keys nobody counted at that stamp (then the tree is walked).
  bool AppendsWantWalk(const TFileStamp& before);
  // Whether the file's field descriptors no longer describe the fields opened (OpenFile).
  bool FieldLayoutChanged();
  // The whole records the table file holds after its header, counted or not.
  int64_t RecordsInFile() const;
  int64_t RecordsInSize(int64_t size) const;  // the whole records a file of `size` bytes holds
  // The checks of a new field: the size table of Open, strictly (the Ignore options do not
  // relax what is written).
  void CheckNewField(int field);
  // CreateTable's steps: the header image and encoding; the file name (and any journal left
  // beside it); empty structure arrays for the columns; the key marks and tags of the
  // constraints (whether the index file is written); one field; the null-flags field; the
  // descriptor area with the header's sizes; the memo and index files; the table file.
  void FillNewHeader();
  void NameNewTable(const std::string& folder, const std::string& tableName);
  void ResetNewStructure(size_t columnCount);
  bool MarkNewConstraints(const TTableMembers& members);
  void AddNewField(int field, TColumnInfo& column, int32_t& recordSize);
  void AddNullFlagsField(int32_t& recordSize);
  TBytes NewDescriptorArea(int32_t recordSize);
  void CreateNewCompanions(bool indexAvailable);
  void WriteNewTableFile(const TBytes& area, int32_t recordSize);
  // Puts back descriptors (and writes those that differ) after a failed append.
  void RestoreDescriptors(const TBytes& before);
  TBytes AppendDescriptors;  // the descriptors before the append in progress
  bool IsLevel7Layout() const { return DescriptorSize >= 48; }
  // The size table of Open for one field; raises the size or type messages.
  virtual void CheckFieldDescriptor(int field, char letter, int32_t size);
  // Text and bytes of a value as the field writers store them.
  TBytes ValueToFieldBytes(int field, const TVirtualValue& value, bool asBinary, bool& isText);
  TBytes EncodeExactly(int field, const travo::Encoding* encoding, const std::string& text);
  // Whether the table's text encoding stores ASCII as it is (UTF-8, and the single-byte pages
  // that read and write 0x00-0x7F unchanged); checked once per encoding.
  bool KeepsAscii();
  // A text value held as 8-bit text that is all ASCII, written into a table whose
  // encoding keeps ASCII: its bytes go to the field as they are.
  bool IsPlainAsciiText(const TVirtualValue& value);
  const travo::Encoding* AsciiCheckedEncoding = nullptr;
  bool AsciiTransparent = false;
  void WriteNumber(int field, const TVirtualValue& value);
  void WriteDate(int field, const TVirtualValue& value);
  void WriteLogical(int field, const TVirtualValue& value);
  // The decoding ReadFieldValues uses per field, made once per layout: what IsNullFlagsField,
  // IsFieldNull and ReadFieldValue do for the field, decoded straight from the record; rkGeneral
  // fields go through those virtual readers. The plan is rebuilt whenever the descriptors or the
  // record layout differ from those it was made for.
  using TReadStep = TDBFColumn;
  // Fills the step of a field that ReadFieldValues may decode itself (step.Kind, flags and null
  // bit; offset and size are set by the caller); false: the field takes the virtual readers. The
  // base plans C N F D L while ReadsPlainLetters says so.
  virtual bool PlanFieldRead(int field, TReadStep& step);
  // The plan of a C N F D L field as the base class reads it; false for other letters.
  bool PlanPlainLetter(int field, TReadStep& step);
  void UpdateReadPlan();
  void MakeReadPlan();
  template <bool NullBits>
  void ReadPlannedValue(Variant& value, int field, const TReadStep& step);
  void ReadPlannedText(Variant& value, const TReadStep& step, const uint8_t* p);
  std::vector<TReadStep> ReadPlan;
  bool ReadPlanNullBits = false;  // a step of the plan has a null bit
  TBytes ReadPlanDescriptors;
  int32_t ReadPlanDescriptorSize = 0;
  size_t ReadPlanRecordSize = 0;
  // Memo values read from the memo file come as blobs; the blob last handed out for a field is
  // kept and refilled once its reader has released it, so a scan allocates no blob per value.
  TRefPtr<TBlob> ReusableMemoBlob(int field);
  std::vector<TRefPtr<TBlob>> MemoBlobs;
  // The text of a C field (GetFieldText) into `value`, reusing the text buffer the Variant
  // holds alone.
  void ReadTextValue(Variant& value, int field);
  // A valid field with room whose letter is C: ReadTextValue reads it.
  bool IsReadableText(int field);
  // Decodes field bytes into `out` exactly as DecodeText does, through the code-page table of
  // the table's encoding straight into the buffer; false (out undefined) where only DecodeText
  // can.
  bool DecodeTextInto(std::span<const uint8_t> bytes, std::string& out);
  // The decoded text of a field's bytes into `value`, in its own text buffer where it has one.
  void SetDecodedText(Variant& value, std::span<const uint8_t> bytes);
  TDBFTextDecoder TextDecoder;
  void ReadDate(Variant& value, int field);
  void ReadNumber(Variant& value, int field);
  void ReadMemoReference(Variant& value, int field, bool asBinary);
  void CheckField(int field) const;
  // A field that the record size left without bytes (IgnoreMetadataErrors): it reads as NULL
  // (true: `value` is Null) and refuses every value; a NULL leaves nothing to write (true).
  bool ReadWithoutRoom(Variant& value, int field);
  bool WithoutRoom(int field, const TVirtualValue& value);
  [[noreturn]] void RaiseWithoutRoom(int field);
  uint8_t* FieldData(int field) { return RecordBuffer.data() + FieldOffsets[field]; }

  // True while appends may leave the header pending (see WritePendingHeader).
  bool HoldsFileAlone() const;
  // Writes the record buffer and the end byte after it at `pos` in one piece.
  void WriteAppendedRecord(int64_t pos);
  // An append that failed after its record reached the file at `pos` (the file `sizeBefore`
  // bytes long before it): the end byte goes back to `pos` and the file to its old size, so that
  // no reader that reads up to the end byte takes the record in. Never raises.
  void DropUncountedTail(int64_t pos, int64_t sizeBefore);
  // Open's repair of what a writer that died in the middle of a statement left: records past
  // the header's count (appended, never counted) are cut off and the production index, which may
  // hold their keys or a node split half written, is built again from the counted records.
  // Runs only where nobody else has the table open; otherwise the uncounted records stay, unread.
  // Stream is open when it is called and afterwards (opened again with `mode`). headerJustRead:
  // the header in memory was read through Stream right before, its count is taken as read.
  void RecoverInterruptedAppends(uint16_t mode, bool headerJustRead = false);
  // Whether records follow the count in `file` (`end`: where the counted ones end), the count
  // taken from Header or read from the file.
  bool HasUncountedTail(TStream& file, bool countInHeader, int64_t& end) const;
  // The table file in `mode` (OpenTableFile: a shared reader waits out a short hold).
  std::unique_ptr<TFileStream> OpenTableStream(uint16_t mode) const;
  // The files ParkFiles kept (the table, its memo and its index, where open), their names and
  // what they looked like on disk when it did.
  struct TParkedFiles {
    // How many tables of the process keep parked files: a connection that reads many tables
    // must not hold descriptors enough to run out of them.
    static constexpr int kMaxTables = 128;
    static inline std::atomic<int> Count{0};
    // Out of line, where the index file class is complete.
    TParkedFiles();
    ~TParkedFiles();
    TParkedFiles(const TParkedFiles&) = delete;
    TParkedFiles& operator=(const TParkedFiles&) = delete;
    std::unique_ptr<TStream> Stream;
    std::unique_ptr<TDBFMemoFile> MemoFile;
    std::unique_ptr<TDBFIndexFile> IndexFile;
    bool ReadOnly = true;
    bool Flag = false;
    std::array<std::string, 3> Names;
    std::array<TFileStamp, 3> Stamps;
    // Each stamp told any later change of its file (IsStampSettled, or sealed): unchanged, the
    // file is taken up as it was; otherwise what it says is read again (RereadParkedFiles).
    std::array<bool, 3> Settled{};
    // The header bytes that name the table's kind, its memo and index files and its code page.
    std::array<uint8_t, 3> Kind{};
    bool Sealed = false;  // some of the files hold this connection's writes, sealed
    // The table file's stamp was read before the header in memory was (or sealed after this
    // connection wrote it): unchanged when taken up, that header is the file's.
    bool HeaderCurrent = true;
  };
  std::unique_ptr<TParkedFiles> Parked;
  // The stamps ResumeParkedFiles read for the streams it took up (under the share modes,
  // before the statement read anything): ParkFiles keeps them for a stream this connection did
  // not write rather than asking for the stamp again. A change made after them is a change to
  // the next statement, which then reads the file again.
  // Only stamps that told any later change when read (IsStampSettled then) are kept so.
  std::array<TFileStamp, 3> ResumedStamps{};
  std::array<const TStream*, 3> ResumedStreams{};
  // ResumeParkedFiles found every file as it was parked, each stamp telling any change: the
  // header in memory is the file's (TakeHeaderKnownCurrent).
  bool ResumedUnchanged = false;
  // The change stamps of the open table, memo and index streams when they were opened: a stream
  // whose stamp moved since was written by this connection.
  std::array<uint64_t, 3> OpenedChangeStamps{};
  std::array<TStream*, 3> OpenStreams() const;
  void RememberOpenedStreams();
  // OpenFile's opening from the parked files; false (and nothing parked any more) when they
  // cannot serve.
  bool ResumeParkedFiles(bool readOnly, bool flag);
  // OpenFile's fresh opening of the table, memo and index files.
  void OpenFilesAfresh(bool readOnly, bool flag);
  // The last opening read the table without its index because a live writer held it.
  bool IsIndexHeldByWriter() const;
  // How long a shared reader waits for a writer to let go of the index (see OpenFile).
  std::chrono::steady_clock::duration WriterTurnBound() const;
  // The table part of a fresh opening over the streams just taken up, for files another process
  // may have changed in place: the header, the memo header, the index's header and tags (its
  // cached pages dropped). False (the files closed) where only a fresh opening will do.
  bool RereadParkedFiles(const std::array<uint8_t, 3>& kind);
  std::array<uint8_t, 3> HeaderKind() const;
  // The same for a held append to a table without an open index: the records that follow one
  // another are collected in AppendBuffer and written together (64 KB at a time, and before
  // anything reads or writes the file or its header). A failed write takes the records it held
  // out of the count again.
  void BufferAppendedRecord(int64_t pos);
  void FlushAppends();
  TBytes AppendBuffer;  // records (and the end byte) for file offset AppendBufferStart on
  int64_t AppendBufferStart = 0;
  bool HeaderPending = false;       // the record count in Header is ahead of the file's
  bool DescriptorsPending = false;  // autoincrement counters are ahead of the file's
  int64_t PendingFileSize = -1;     // the table file's size after the last held append; -1: ask
  int64_t PendingDiskCount = 0;     // the count the file holds while HeaderPending
  TBytes AppendImage;               // the record and the end byte of an append

  // Undo support: the state of the files before the first change of a transaction, so that a
  // rollback can give back exactly the old files.
  void BeginLoggedChange();
  void EndLoggedChange();
  void LogAppend(int64_t recNo);
  void LogChange(int64_t recNo, uint8_t action, TBytes data);
  void RestoreSnapshot(bool& restored);
  TBytes UndoHeaderArea;      // header bytes 0 .. header size before the first change
  int64_t UndoFileSize = -1;  // table file size before the first change; -1: no snapshot
  int64_t UndoRecordCount = 0;
  int64_t UndoFileSizeAfter = -1;  // table file size after our last change
  TBytes UndoTail;                 // the bytes after the last record before the first change
  int64_t UndoTailOffset = 0;
  bool UndoTailKept = false;
  TBytes UndoMemoHeader;
  int64_t UndoMemoSize = -1;
  int64_t UndoMemoSizeAfter = -1;
  // The undo images on disk, so that a transaction is all or nothing across the death of its
  // process: written at the first change (sizes, header area, tail, memo header) and before each
  // record's first change; ClearUndoLog deletes the journal. nullptr: none yet (cmUnsafe, whose
  // writers share the files without rules, keeps none).
  std::unique_ptr<TDBFRollbackJournal> RollbackJournal;
  std::unordered_set<int64_t> JournaledRecords;  // records whose image the journal holds
  // 1 while RollbackUndoLog runs (after a failure ClearUndoLog rolls the files back from the
  // journal), 2 once it gave the files back.
  uint8_t JournalRollback = 0;
  void JournalRecord(int64_t recNo, const uint8_t* image);
  void StartJournal();  // writes the snapshot, the journal's first entries
  // Rolls the files back from a journal that a process which died inside a transaction left
  // beside the table; Open calls it before anything of the table is read. True when such a
  // journal stays, not rolled back (RecoverRollbackJournal).
  bool RecoverJournal();
  // The opening left a dead transaction's journal beside the table: its index may be half
  // written, and a shared reader reads the table without it (OpenIndexChecked).
  bool DeadJournalLeft = false;
  // The opening found records past the count that it could not cut off (another connection had
  // the table open): a writer that died between its records and its count left them, and its
  // keys or a node split half written may be in the index.
  bool UncountedAppendsLeft = false;
 public:
  // Whether this table's own transaction keeps a journal now.
  bool HasOwnJournal() const;
  // Where a writer of another connection may have left the index half written: the name of its
  // rollback journal beside the table (live, or left by a writer that died), or the table's own
  // where records follow the count (a writer appending, or one that died appending). Empty
  // when there is none; always empty for cmUnsafe.
  std::string WriterLeftIndexTo() const;
  // See UncountedAppendsLeft.
  bool HasUncountedAppendsLeft() const { return UncountedAppendsLeft; }
 protected:

  // Maintenance helpers (DBFDBaseMaintenance.cpp).
  struct TColumnChange;
  // Empties the open index and inserts the key of every record (deleted ones too) into every
  // tag whose condition admits it.
  void RebuildIndex();
  // RebuildIndex's build where the format has one (DBFIndexBuild.cpp): every tag's keys gathered
  // in one pass over the records, sorted, and each tag written at once. False: nothing done.
  // `only`: the tags to build (nullptr: every tag); the others are neither read nor written.
  bool RebuildIndexInBulk(const std::vector<bool>* only = nullptr);
  // The index key of the current record in a tag (empty: none).
  void BuildRecordIndexKey(TBytes& key, int tag);
  // The field a tag's key expression names alone, as its evaluation looks the name up (-1: the
  // expression is more than a field, or names none of the table's).
  int KeyFieldOfTag(int tag);
  // BuildRecordIndexKey for a tag whose key is field `field` alone (KeyFieldOfTag): the field
  // read as the expression reads it and encoded as the expression's result is, without the
  // calculator. `value` is the caller's, kept between records.
  virtual void BuildFieldIndexKey(TBytes& key, Variant& value, int field, int tag);
  // SetIndexFlag for a constraint over a field, never taking a mark the field has away.
  void MarkIndexedField(uint8_t* descriptor, uint8_t constraintKind);
  // A second table object of this class on another file, with every option of this one.
  std::unique_ptr<TDBFDBase> CreateShadowTable(const std::string& fileName);
  void RestructureTable(TColumnChange& change);
  // RestructureTable's steps: the new layout (descriptors, sizes, offsets, the null-flags
  // field) checked against the format's limits; the memo and index files the new table works
  // on; the headers; the new table file's header area; the table object on it; the records
  // copied (and one field converted); the file finished; the files put in place.
  struct TRestructure;
  void PlanNewLayout(const TColumnChange& change, TRestructure& plan);
  void AddNewNullFlagsDescriptor(TRestructure& plan);
  void PlanNewMemoFile(const TColumnChange& change, TRestructure& plan, TFileSwap& swap);
  void CheckConvertedTags(const TColumnChange& change, TRestructure& plan);
  void PlanNewIndexFile(const TColumnChange& change, TRestructure& plan, TFileSwap& swap);
  void PlanNewHeaders(TRestructure& plan);
  void WriteNewHeaderArea(const TRestructure& plan);
  std::unique_ptr<TDBFDBase> OpenNewLayout(const TColumnChange& change, const TRestructure& plan);
  int64_t CopyRecordsToNewLayout(const TColumnChange& change, const TRestructure& plan,
                                 TDBFDBase& shadow);
  // One record's value of the old field `source` into `field` of the new layout, as its text
  // where the new field does not take it as it is.
  void ConvertFieldValue(TDBFDBase& shadow, int field, int source);
  void FinishNewTable(const TColumnChange& change, const TRestructure& plan, TDBFDBase& shadow,
                      int64_t written);
  void PutRestructuredInPlace(TFileSwap& swap, bool indexAfter);
  // The memo and index files let go, the table file kept open (and with it the table held
  // against writers) while rebuilt files take the place of the table's: its stream.
  TFileStream* KeepOnlyTableFile();
  // The files opened again after a rebuild, whether it put its files in place or not: the
  // statement's outcome is decided, and another connection that took the table meanwhile keeps
  // it (the files are then closed, to be opened afresh, every one, by the next use).
  void ReopenRebuilt();
};

}  // namespace travo

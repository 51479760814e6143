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
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dbf/DBFConsts.h"
#include "dbf/DBFMemos.h"
#include "platform/Streams.h"
#include "platform/SysUtils.h"
#include "platform/Types.h"
#include "platform/Variant.h"
#include "virtual/VirtualValues.h"

namespace travo {

class Encoding;
class TDBFDBase;
class TDBFIndexFile;              // the production index (DBFIndexes.h)
class TDBFExpressionCalculator;   // the key-expression calculator (DBFExpressions.h)
struct TColumnInfo;               // a column of a parsed table definition (SQLite client)

// Per-field learned layouts (learned from the first value read; writes follow them).
enum TNumericAlignment : uint8_t { naRight, naLeft };
enum TLogicalFieldFormat : uint8_t { lfUnknown, lfTrueFalse, lfYesNo };

// Actions of the undo log.
constexpr uint8_t taAppended = 0;
constexpr uint8_t taUpdated = 1;
constexpr uint8_t taDeleted = 2;

// One entry of the undo log: the record changed, how, and for an update its image before.
struct TDBFTransactionBuffer {
  int64_t RecNo = 0;  // RecIndex of the changed record
  uint8_t Action = taAppended;
  TBytes Data;        // taUpdated: the whole record before the change
};
using TTDBFTransactionData = std::vector<TDBFTransactionBuffer>;

// An owning pointer to an object of a unit that may be built later: the creator supplies the
// deleter, so the table needs no complete type to hold and free it.
template <class T>
using TDBFOwned = std::unique_ptr<T, void (*)(T*)>;

// A table class: the virtual constructor Create(folder, table name, header format).
using TDBFClass = std::unique_ptr<TDBFDBase> (*)(const std::string& folder,
                                                 const std::string& tableName,
                                                 TDBFFormat headerFormat);
// An index file class: creates the index object of a table on a file (createNew: a new file).
using TDBFIndexFileClass = TDBFOwned<TDBFIndexFile> (*)(TDBFDBase& table,
                                                       const std::string& fileName,
                                                       bool createNew);

// Header layout.
constexpr int32_t DBFHeaderSizeMax = 68;
constexpr uint8_t DBFDescriptorTerminator = 0x0D;
constexpr uint8_t DBFEndOfData = 0x1A;
constexpr uint8_t DBFDeletedFlag = '*';
constexpr uint8_t DBFLiveFlag = ' ';

// The format of a table file before it is opened: `requested` unchanged unless it is dfAuto;
// with dfAuto the file's first byte decides (0xE5, 0x65, 0xED HiPer-Six; low 7 bits 0x75
// FoxPro 2; 0x30-0x3F Visual FoxPro; low 3 bits 4 dBase VII; bit 0x08 dBase V; low 2 bits 3
// dBase III). Failures: "Invalid table header", "Invalid header size (%d): %s".
// Clipper and Codebase files share their first byte with dBase V and FoxPro 2: they need the
// format given explicitly.
TDBFFormat DetectFormat(const std::string& fileName, TDBFFormat requested);

class TDBFDBase {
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
  // with "Unknown DBFFormat %s". The variant units register their classes with RegisterDBFClass.
  static TDBFClass GetDBFClass(TDBFFormat format);
  static void RegisterDBFClass(TDBFFormat format, TDBFClass cls);

  // The table file of a table name: folder + name, plus ".dbf" (".DBF" for an upper-case name)
  // when the name has no extension; an existing file whose name differs only in case is found.
  // A name that reaches outside the folder is refused.
  static std::string MakeFileName(const std::string& folder, const std::string& tableName);

  // Virtual operations (overridden by the variants) -------------------------------------------

  // Writes a memo reference into the record: blanks, then the block as right-aligned decimal
  // text when above 0. The length is for the variants that keep it in the record.
  virtual void SetMemoBlock(int field, int32_t block, int32_t length);
  virtual bool IsNullFlagsField(int field);
  virtual bool IsTypeAllowed(char letter);
  virtual bool IsNullableType(char letter, uint8_t flags);
  virtual bool IsIndexableType(char letter);
  // Changes the letter (and the column) of a new column; the base keeps both.
  virtual void AdjustFieldType(uint8_t* descriptor, TColumnInfo& column, char& letter);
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
  virtual int32_t GetFieldSize(int field);
  virtual uint8_t GetFieldDecimals(int field);
  virtual uint8_t GetFieldFlags(int field);
  virtual bool IsFieldNullable(int field);
  virtual bool IsMemoType(char letter);
  virtual std::string GetFieldName(int field);
  virtual bool IsFieldNull(int field);
  // The field's value in the current record. Memo values come as a new TBlob held by reference
  // (type 0x4000) that the caller owns (ReleaseBlobValue).
  virtual void ReadFieldValue(Variant& value, int field);
  virtual std::string GetFieldText(int field);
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

  // Index upkeep hooks of the record layer, called only with an open index file. The base has
  // no working index and does nothing; the index formats keep their tags here. Append and update
  // call them once the record buffer is complete and before it is written.
  virtual void IndexRecordAppended(const TVirtualValues& values);
  virtual void IndexRecordUpdated(const TBytes& oldRecord, const TVirtualValues& values);
  virtual void IndexRecordDeleted(bool deleted);
  // Rollback restored `restoredRecord` over `currentRecord` (the record at RecIndex).
  virtual void IndexRecordRestored(const TBytes& currentRecord, const TBytes& restoredRecord);

  // Files ----------------------------------------------------------------------------------------

  // Frees the stream, memo file and index file. The undo log stays (only ClearUndoLog empties
  // it), so a reopen inside a transaction keeps what ROLLBACK must undo.
  void CloseFiles();
  bool IsOpen() const { return Stream != nullptr; }
  TStream* GetStream() const { return Stream.get(); }
  // Replaces the stream and returns the old one to the caller.
  std::unique_ptr<TStream> SetStream(std::unique_ptr<TStream> stream);
  // Reads the header image and chooses the text encoding.
  void ReadHeader();
  void WriteHeader();
  void WriteDescriptor(int field);
  // The stream open mode for reading or writing under ConnectMode.
  uint16_t GetFileMode(bool readOnly) const;
  // Deletes a file; a file that is already gone is no error.
  static void DeleteFileIfExists(const std::string& fileName);

  // Structure --------------------------------------------------------------------------------------

  int GetFieldCount() const { return FieldCount; }
  int IndexOfField(std::string_view name);
  int64_t GetRecordCount() const;
  void SetRecordCount(int64_t count);
  int32_t GetHeaderSize() const;  // header bytes 8-9: offset of the first record
  int32_t GetRecordSize() const;  // header bytes 10-11
  std::span<const uint8_t> ReadFieldDescriptor(int field) const;
  bool IsKeyField(int field) const;
  TDBFDataType GetDataType(int field);

  // Field values --------------------------------------------------------------------------------

  // 0 null, 1 integer (Boolean too), 2 floating-point, currency and date, 3 text of every kind,
  // 6 a blob by reference.
  static uint8_t GetValueKind(const Variant& value);
  std::string GetFieldTextN(int field, int32_t length);
  void ReadMemoValue(Variant& value, int field, int32_t block, int32_t size, bool fromRecord,
                     bool asBinary);
  int32_t CopyBlobToField(int field, const TBlob& blob);
  bool IsFieldFilledWith(int field, uint8_t byte, bool zeroDiffers);
  bool ParseLogical(int field, uint8_t byte, bool& value);
  TDateTime StrToDateTimeDef(std::string_view text);
  // The value of a field named in a key expression: the keyed value for the key field, null
  // for a negative key field, else the field of the current record. An unknown name raises
  // "Field %s not found".
  void GetKeyFieldValue(Variant& value, const TVirtualValue* keyedValue, int keyField,
                        std::string_view fieldName);
  [[noreturn]] void RaiseInvalidData(int field);
  // Releases the blob a memo value read by ReadFieldValue refers to; the Variant becomes Empty.
  static void ReleaseBlobValue(Variant& value);

  // Records and the undo log ----------------------------------------------------------------------

  void SetRecNo(int64_t index) { RecIndex = index; }
  void First();
  void Next();
  bool Eof() const;
  void SeekRecord();
  // Reads the current record; false before the first record and at the end of the data (a
  // header that counts more records than the file holds is corrected there).
  bool ReadRecord();
  void WriteRecord();
  bool IsDeleted() const;
  void SetDeleted(bool flag);
  void AppendRecord(TVirtualValues& values);
  void UpdateRecord(TVirtualValues& values);
  static bool ValueChanged(const TVirtualValue& oldValue, const TVirtualValue& newValue);
  void ClearUndoLog();
  // Undoes every change logged since the last ClearUndoLog, newest first; the log stays.
  void RollbackUndoLog();

  // Fields ----------------------------------------------------------------------------------------

  TDBFFormat Format = dfdBaseIII;
  std::string FileName;
  std::unique_ptr<TStream> Stream;
  std::unique_ptr<TDBFMemoFile> MemoFile;
  TDBFOwned<TDBFExpressionCalculator> Calculator{nullptr, nullptr};
  TBytes Descriptors;
  int FieldCount = 0;
  int32_t DescriptorSize = 32;
  std::vector<int32_t> FieldOffsets;
  std::vector<int32_t> FieldSizes;
  std::vector<TNumericAlignment> NumericAlignments;
  std::vector<bool> KeyFields;
  TDBFFormat HeaderFormat = dfdBaseIII;
  std::array<uint8_t, DBFHeaderSizeMax> Header{};
  int32_t HeaderLength = 32;
  std::vector<TLogicalFieldFormat> LogicalFormats;
  int64_t RecIndex = -1;
  TBytes RecordBuffer;
  bool HasMemo = false;
  TFormatSettings FormatSettings;
  uint8_t NativeIndexKind = 0;  // 0 none, 1 MDX, 2 CDX
  TDBFOwned<TDBFIndexFile> IndexFile{nullptr, nullptr};
  int NullFlagsFieldIndex = -1;
  bool InTransaction = false;
  TTDBFTransactionData UndoLog;

  // Options (copied in by the provider before Open).
  TDBFCodePage CodePage = dpDefault;
  const travo::Encoding* Encoding = nullptr;  // nullptr: UTF-8 (invalid bytes read as 1252)
  TDBFConnectMode ConnectMode = cmShared;
  bool OpenReadOnly = false;
  bool OpenFlag = false;
  TDBFIndexKind IndexOnReading = ikNative;
  bool IgnoreDataErrors = false;
  bool IgnoreMetadataErrors = false;
  bool IgnoreBrokenTables = false;
  bool IgnoreIndexErrors = false;  // per table: a failing production index is dropped
  bool DeletedFlagByte = true;
  int64_t DataOffset = 0;
  TDBFIdentifierCase IdentifierCase = icOriginal;
  bool AllFieldsAsNullable = false;
  bool UseFileCodepage = true;

 protected:
  void OpenMemo();
  void OpenIndexChecked();
  // The size table of Open for one field; raises the size or type messages.
  virtual void CheckFieldDescriptor(int field, char letter, int32_t size);
  // Text and bytes of a value as the field writers store them.
  TBytes ValueToFieldBytes(int field, const TVirtualValue& value, bool asBinary, bool& isText);
  void WriteNumber(int field, const TVirtualValue& value);
  void WriteDate(int field, const TVirtualValue& value);
  void WriteLogical(int field, const TVirtualValue& value);
  void ReadDate(Variant& value, int field);
  void ReadNumber(Variant& value, int field);
  void ReadMemoReference(Variant& value, int field, bool asBinary);
  void CheckField(int field) const;
  uint8_t* FieldData(int field) { return RecordBuffer.data() + FieldOffsets[field]; }

  // Undo support: the state of the files before the first change of a transaction, so that a
  // rollback can give back exactly the old files.
  void BeginLoggedChange();
  void EndLoggedChange();
  void RestoreSnapshot(bool& restored);
  TBytes UndoHeaderArea;          // header bytes 0 .. header size before the first change
  int64_t UndoFileSize = -1;      // table file size before the first change; -1: no snapshot
  int64_t UndoRecordCount = 0;
  int64_t UndoFileSizeAfter = -1;  // table file size after our last change
  TBytes UndoTail;                 // the bytes after the last record before the first change
  int64_t UndoTailOffset = 0;
  bool UndoTailKept = false;
  TBytes UndoMemoHeader;
  int64_t UndoMemoSize = -1;
  int64_t UndoMemoSizeAfter = -1;
};

}  // namespace travo

// The record store's contract: the data kinds of field values, field descriptors and their list,
// and TData, the abstract record data behind every record set (record layout, null indicators,
// reading and writing field values in their external forms and as Variants, the complex values
// a record owns, and the open/close/share lifecycle).
//
// Record buffers are raw byte blocks. Every value is read and written with memcpy; a slot that
// holds an object (heap buffer, blob, variant object) keeps the object's address in 8 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/CRTypes.h"
#include "foundation/MemBlob.h"
#include "foundation/MemHeap.h"
#include "platform/Variant.h"

namespace travo {

// Data kinds -----------------------------------------------------------------------------------

// A 16-bit code that decides how a value is laid out, read, written and compared. Codes not
// listed are valid and take 8 bytes.
using TDataKind = uint16_t;

constexpr TDataKind dkUnknown = 0;
constexpr TDataKind dkVarChar = 1;
constexpr TDataKind dkExtVarChar = 2;
constexpr TDataKind dkWVarChar = 3;
constexpr TDataKind dkExtWVarChar = 4;
constexpr TDataKind dkChar = 5;
constexpr TDataKind dkWChar = 6;
constexpr TDataKind dkTinyInt = 7;
constexpr TDataKind dkSmallInt = 8;
constexpr TDataKind dkInteger = 9;
constexpr TDataKind dkBigInt = 10;
constexpr TDataKind dkByte = 11;
constexpr TDataKind dkWord = 12;
constexpr TDataKind dkLongWord = 13;
constexpr TDataKind dkUBigInt = 14;
constexpr TDataKind dkReal = 15;
constexpr TDataKind dkFloat = 16;
constexpr TDataKind dkExtended = 17;
constexpr TDataKind dkMoney = 18;
constexpr TDataKind dkBCD = 19;
constexpr TDataKind dkFMTBCD = 20;
constexpr TDataKind dkDate = 21;
constexpr TDataKind dkTime = 22;
constexpr TDataKind dkDateTime = 23;
constexpr TDataKind dkTimeStamp = 24;
constexpr TDataKind dkTimeStampOffset = 25;
constexpr TDataKind dkBoolean = 26;
constexpr TDataKind dkBytes = 27;
constexpr TDataKind dkVarBytes = 28;
constexpr TDataKind dkExtBytes = 29;
constexpr TDataKind dkExtVarBytes = 30;
constexpr TDataKind dkBlob = 31;
constexpr TDataKind dkText = 32;
constexpr TDataKind dkWText = 33;
constexpr TDataKind dkVariant = 34;
constexpr TDataKind dkObject = 35;
// 36 is unassigned.
constexpr TDataKind dkArray = 37;
constexpr TDataKind dkATable = 38;
constexpr TDataKind dkGuid = 39;
constexpr TDataKind dkCursor = 40;
constexpr TDataKind dkXml = 41;
// Hour, Minute, Second (Int16 each), then Fraction (UInt32) at offset 8.
constexpr TDataKind dkTimeRecord = 251;
constexpr TDataKind dkTimeStampTime = 252;  // time of day in a TSQLTimeStamp, date ignored

// A field's indicator byte: 1 marks NULL. kIndicatorWideReal marks a dkBigInt or dkUBigInt slot
// that holds the double of a number beyond 64 bits (SQLite's REAL for integer text too large
// for an INTEGER column), which no integer of the slot can stand for.
constexpr uint8_t kIndicatorWideReal = 2;

// The type name the virtual query layer uses for a kind ("VARCHAR", ...); dkFloat is "NUMERIC"
// when a scale is declared. Unlisted codes give "BLOB".
const char* DataKindTypeName(TDataKind kind, bool hasScale = false);

// The modes of GetDateFromBuf and PutDateToBuf.
enum TDateConvertMode : uint8_t { dcmDateTime = 0, dcmCopy = 1, dcmTime = 2, dcmDate = 3 };

// Statuses, apply kinds and apply answers of cached updates -----------------------------------

// TItemStatus and TUpdateRecAction come with the item header (MemHeap.h).
// A set of TItemStatus: bit (1 << status).
using TItemTypes = uint8_t;
constexpr TItemTypes AllItemTypes = 0x0F;
constexpr TItemTypes DefaultItemTypes =
    (1u << isUnmodified) | (1u << isUpdated) | (1u << isAppended);

enum TUpdateRecKind : uint8_t { ukModify = 0, ukInsert = 1, ukDelete = 2 };
// A set of TUpdateRecKind: bit (1 << kind); 7 means all three.
using TUpdateRecKinds = uint8_t;

// Comparison options (bits).
using TCompareOptions = uint8_t;
constexpr TCompareOptions coCaseInsensitive = 0x01;
constexpr TCompareOptions coPartialKey = 0x02;
constexpr TCompareOptions coPartialCompare = 0x04;
constexpr TCompareOptions coOrdinal = 0x08;
constexpr TCompareOptions coNullsLast = 0x10;

enum TSortKind : uint8_t { skCaseSensitive = 0, skCaseInsensitive = 1, skBinary = 2 };

class TFieldDesc;

// One sort column of a record list's IndexFieldNames.
struct TSortColumn {
  TFieldDesc* FieldDesc = nullptr;
  bool Descending = false;
  TSortKind SortKind = skCaseSensitive;
};

// The bookmark of a record list; the base TData reads and writes RecNo only.
struct TItemBookmark {
  int32_t Generation = 0;
  TItemHeader* Item = nullptr;
  int32_t RecNo = -1;
  uint64_t Serial = 0;  // the item allocation's serial: a reused item is told apart
};

// Class-level operations -----------------------------------------------------------------------

// The class-level operations of a TData class: the kind predicates, slot sizes, date conversions
// and array element names. A record-set class that widens them derives from TDataClass, keeps
// one static instance and returns it from its TData::DataClass override. A field descriptor
// remembers the TDataClass it was created for and asks it for its kind flags.
class TDataClass {
 public:
  TDataClass() = default;
  TDataClass(const TDataClass&) = delete;
  TDataClass& operator=(const TDataClass&) = delete;
  virtual ~TDataClass() = default;

  // The instance of the base class.
  static const TDataClass& Base();

  virtual bool IsBlobDataType(TDataKind kind) const;
  virtual bool IsObjectDataType(TDataKind kind) const;
  virtual bool IsSharedObjectDataType(TDataKind kind) const;
  virtual bool IsComplexDataType(TDataKind kind) const;
  virtual bool HasValueLen(TDataKind kind) const;
  // Bytes a value of the kind takes in a record buffer, the length word included.
  virtual int32_t GetBufferSize(TDataKind kind, int32_t length) const;
  virtual std::string GetArrayElementName(int32_t index) const;
  // Stored date-time Double <-> external form (see TData::GetFieldData).
  virtual void GetDateFromBuf(const void* source, void* dest, bool hasParent,
                              TDateConvertMode mode) const;
  virtual void PutDateToBuf(void* dest, const void* source, bool hasParent,
                            TDateConvertMode mode) const;
};

// Field descriptors ----------------------------------------------------------------------------

class TFieldDesc {
 public:
  explicit TFieldDesc(const TDataClass& dataClass);
  TFieldDesc(const TFieldDesc&) = delete;
  TFieldDesc& operator=(const TFieldDesc&) = delete;
  virtual ~TFieldDesc() = default;

  virtual uint16_t GetLength() const { return Length; }
  virtual TDataKind GetDataType() const { return DataType; }
  // Stores the kind and takes its class flags from DataClass.
  virtual void SetDataType(TDataKind kind);
  virtual void SetSubDataType(TDataKind kind) { SubDataType = kind; }
  // Copies names, kinds, sizes, offsets, Required, FieldNo and the kind flags as the source
  // holds them; not DataClass, ParentField, KeyEligible, CalcFieldNo and the other flags.
  virtual void Assign(const TFieldDesc& source);

  const TDataClass* DataClass;
  TDataKind DataType = 0;
  TDataKind SubDataType = 0;
  TFieldDesc* ParentField = nullptr;
  bool KeyEligible = true;
  std::string Name;
  std::string ActualName;
  uint16_t Length = 0;
  uint16_t Scale = 0;
  uint16_t FieldNo = 0;
  int32_t CalcFieldNo = -1;
  int32_t Size = 0;
  int32_t Offset = 0;
  int32_t DataOffset = 0;
  bool Required = false;
  bool ReadOnly = false;
  bool IsKey = false;
  bool Fixed = false;
  bool NameClash = false;
  uint8_t FieldKind = 0;  // 0 data, 2 calculated (3 also counts as computed for filters)
  bool IsAutoIncrement = false;
  bool IsBlob = false;
  bool IsObject = false;
  bool IsSharedObject = false;
  bool IsComplex = false;
  bool HasValueLen = false;
  bool HasParent = false;
};

constexpr uint8_t fkData = 0;
constexpr uint8_t fkCalculated = 2;

// The owning list of a data's descriptors, in field order.
class TFieldDescs : public TCRObjectList<TFieldDesc> {
 public:
  TFieldDesc* Items(int index) const;
  // The first top-level field whose Name matches (locale compare ignoring case), else the first
  // attribute with that Name or any field with that ActualName; nullptr when none.
  TFieldDesc* FindField(std::string_view name) const;
};

// Unique field names -----------------------------------------------------------------------------

// One name of a list made unique by MakeUniqueNames: the name, changed in place; the number
// that orders equal names (the lowest keeps its name); a flag set when another name equals it
// (nullptr: not wanted).
struct TUniqueName {
  std::string* Name = nullptr;
  int64_t Order = 0;
  bool* Clash = nullptr;
};

// Renames equal names (locale order, case ignored) as a data names its fields: of each group
// the one of lowest Order keeps its name and each other takes the group's name plus "_<n>",
// n counting from 1 and skipping every name `taken` says is in use, so A, A, A_1 become A, A_2,
// A_1. An empty name counts from "_0". Sorts `names` by name and Order.
void MakeUniqueNames(std::vector<TUniqueName>& names,
                     const std::function<bool(std::string_view name)>& taken);

// The filter condition of a data ------------------------------------------------------------------

// What TData needs of the filter condition it keeps for its filter text. The filter unit's
// TFilter implements it; TData::CreateFilter makes one.
class TDataFilter {
 public:
  virtual ~TDataFilter() = default;
  virtual const std::string& GetText() const = 0;
  virtual void SetText(const std::string& text) = 0;
  // Builds the tree from the text against the owner's descriptors.
  virtual void Parse() = 0;
  // Drops the tree (the text stays).
  virtual void Clear() = 0;
  // A parsed tree is held.
  virtual bool HasTree() const = 0;
};

// TData ----------------------------------------------------------------------------------------


// Fetched values of 8-bit text and byte blob fields (dkText, dkBlob) may be kept as string-heap
// buffers rather than blob objects: a blob object and its piece per value cost three
// allocations and most of a row's memory. Such a cell holds the buffer's address with bit 0 set
// (heap buffers and blob objects lie at even addresses), or the tag alone for a NULL value; the
// buffer holds the byte count (4 bytes) and the bytes. A blob object takes the value's place
// when one is asked for (GetBlob, a write, a type-cast rule); reading needs none.
constexpr uintptr_t HeapValueTag = 1;

inline uintptr_t LoadCellBits(const void* cell) {
  uintptr_t bits;
  std::memcpy(&bits, cell, sizeof bits);
  return bits;
}
inline bool IsHeapValueCell(const void* cell) { return (LoadCellBits(cell) & HeapValueTag) != 0; }
// The bytes of a heap-value cell; empty for the NULL tag.
inline std::string_view HeapValueOfCell(const void* cell) {
  const uintptr_t bits = LoadCellBits(cell) & ~HeapValueTag;
  if (bits == 0) return {};
  const char* buf = reinterpret_cast<const char*>(bits);
  uint32_t count;
  std::memcpy(&count, buf, sizeof count);
  return {buf + sizeof count, count};
}

class TData;
class TAttributeContainer;

// Creates a data object and runs its second construction phase (CreateInternals and whatever a
// descendant's Init adds).
template <class T, class... Args>
std::unique_ptr<T> CreateData(Args&&... args) {
  auto data = std::make_unique<T>(std::forward<Args>(args)...);
  data->Init();
  return data;
}

class TData {
 public:
  // First construction phase; construct through CreateData, which calls Init.
  TData();
  TData(const TData&) = delete;
  TData& operator=(const TData&) = delete;
  // Closes and releases this class's state. A descendant whose overrides must run on destruction
  // (InternalClose, FreeData) calls Close in its own destructor.
  virtual ~TData();

  // Second construction phase: CreateInternals.
  virtual void Init();

  // The class-level operations of this data's class.
  virtual const TDataClass& DataClass() const { return TDataClass::Base(); }

  // Class-level operations, answered by DataClass.
  bool IsBlobDataType(TDataKind kind) const { return DataClass().IsBlobDataType(kind); }
  bool IsObjectDataType(TDataKind kind) const { return DataClass().IsObjectDataType(kind); }
  bool IsSharedObjectDataType(TDataKind kind) const {
    return DataClass().IsSharedObjectDataType(kind);
  }
  bool IsComplexDataType(TDataKind kind) const { return DataClass().IsComplexDataType(kind); }
  bool HasValueLen(TDataKind kind) const { return DataClass().HasValueLen(kind); }
  int32_t GetBufferSize(TDataKind kind, int32_t length) const {
    return DataClass().GetBufferSize(kind, length);
  }
  std::string GetArrayElementName(int32_t index) const {
    return DataClass().GetArrayElementName(index);
  }
  void GetDateFromBuf(const void* source, void* dest, bool hasParent, TDateConvertMode mode) const {
    DataClass().GetDateFromBuf(source, dest, hasParent, mode);
  }
  void PutDateToBuf(void* dest, const void* source, bool hasParent, TDateConvertMode mode) const {
    DataClass().PutDateToBuf(dest, source, hasParent, mode);
  }

  // ---- virtual operations ----
  virtual void SetTrimFixedChar(bool value) { TrimFixedChar = value; }
  virtual void SetTrimVarChar(bool value) { TrimVarChar = value; }
  virtual void InternalPrepare() {}
  virtual void InternalUnPrepare() {}
  virtual void InternalOpen(bool disableInitFields) { (void)disableInitFields; }
  virtual void InternalClose() {}
  virtual void InitData();
  virtual void FreeData();
  virtual void CreateInternals();
  virtual void FreeInternals();
  virtual void CheckFetched(uint8_t* record, const TFieldDesc* fieldDesc) {
    (void)record;
    (void)fieldDesc;
  }
  virtual void SyncWithParent();
  virtual void ParentChanged() { SyncWithParent(); }
  virtual void InitRecordLayout();
  virtual void InternalInitFieldDescs() {}
  // Compares a key value with a stored value. The comparison unit supplies it; until then the
  // base raises the abstract-call error.
  virtual int32_t CompareFieldValue(const void* value1, int32_t length1, TDataKind kind1,
                                    const void* value2, int32_t length2, TDataKind kind2,
                                    bool hasParent, bool fixed, TCompareOptions options);
  virtual int32_t GetIndicatorItemSize() const { return 1; }
  virtual int32_t GetIndicatorSize() const;
  virtual void GetChildFieldValue(const TFieldDesc& fieldDesc, uint8_t* record, uint8_t*& valuePtr,
                                  uint16_t& length, bool& isNull, bool& stored);
  virtual bool GetChildFieldIsNull(const TFieldDesc& fieldDesc, uint8_t* record);
  virtual bool GetEof() const { return Eof; }
  virtual bool GetBof() const { return Bof; }
  virtual int32_t GetRecordCount() const { return RecordCount; }
  virtual int32_t GetRecNo() const { return -1; }
  virtual void SetRecNo(int32_t recNo) { (void)recNo; }
  virtual void DoApplyInsert(uint8_t* record);
  virtual void DoApplyDelete();
  virtual void DoApplyUpdate(uint8_t* record);
  virtual void SetFilterText(const std::string& text);
  virtual void DoAfterRevertRecord();
  virtual void DoAfterApplyUpdates();
  virtual void DoBeforeCancelUpdates();
  virtual bool GetUpdatesPending() const { return false; }
  virtual void SetFilterItemTypes(TItemTypes value) { FilterItemTypes = value; }
  virtual void Prepare();
  virtual void UnPrepare();
  virtual bool NeedFullReopen() const { return true; }
  virtual void Reopen();
  virtual bool GetConvertEOL() const { return false; }
  virtual void ShareData(TData* parent);
  virtual void UnshareData();
  // Replaces the class reference of the descriptors: a new descriptor of this data's
  // descriptor class, created for dataClass.
  virtual std::unique_ptr<TFieldDesc> NewFieldDesc(const TDataClass& dataClass) const;
  virtual void InternalInitFields();
  virtual void InitFields() { InternalInitFields(); }
  virtual void ClearFields();
  virtual void InitFieldDescs();

  // Field values (external forms). dest receives the external form: 8-bit text Length + 1
  // bytes, UTF-16 text 2 x (Length + 1) bytes (heap kinds with Length 0: the stored length
  // instead of Length), dkVarBytes/dkExtVarBytes 2 + the value's bytes, dkBytes Length bytes,
  // dkLongWord 8, dkVariant a constructed Variant, other kinds Size bytes. dest need not be
  // aligned. A null value leaves dest untouched (blob references excepted).
  virtual void GetField(const TFieldDesc& fieldDesc, uint8_t* record, void* dest, uint16_t& length,
                        bool mapped, bool& isNull);
  virtual void GetFieldData(const TFieldDesc& fieldDesc, const uint8_t* valuePtr, uint16_t& length,
                            void* dest, bool mapped);
  virtual uint8_t* GetMappedFieldData(const TFieldDesc& fieldDesc, uint8_t* valuePtr,
                                      uint16_t& length, TDataKind& kind, bool& hasParent,
                                      bool& isFixed, bool& stored);
  virtual void PutField(const TFieldDesc& fieldDesc, uint8_t* record, const void* value,
                        uint16_t length, bool mapped, bool noRound);
  virtual void PutFieldData(const TFieldDesc& fieldDesc, uint8_t* valuePtr, uint8_t* lengthPtr,
                            const void* value, uint16_t length, bool mapped, bool noRound);
  virtual bool GetNull(const TFieldDesc& fieldDesc, uint8_t* record);
  virtual void SetNull(const TFieldDesc& fieldDesc, uint8_t* record, bool isNull);
  virtual bool GetFieldChanged(const TFieldDesc& fieldDesc, uint8_t* record) {
    (void)fieldDesc; (void)record;
    return false;
  }
  virtual void SetFieldChanged(const TFieldDesc& fieldDesc, uint8_t* record, bool changed) {
    (void)fieldDesc; (void)record; (void)changed;
  }

  // Field values as Variants.
  virtual void GetFieldAsVariant(const TFieldDesc& fieldDesc, uint8_t* record, Variant& value,
                                 bool useRollback = false);
  virtual void GetDataAsVariant(const uint8_t* dataBuf, uint16_t length, TDataKind kind,
                                TDataKind subKind, bool hasParent, bool isFixed, Variant& value,
                                bool useRollback);
  virtual void GetMappedFieldAsVariant(const TFieldDesc& fieldDesc, uint8_t* record, Variant& value,
                                       bool useRollback = false, bool plainKinds = false);
  virtual void GetMappedDataAsVariant(const TFieldDesc& fieldDesc, uint8_t* valuePtr,
                                      uint16_t length, Variant& value, bool useRollback = false,
                                      bool plainKinds = false);
  virtual void PutFieldAsVariant(const TFieldDesc& fieldDesc, uint8_t* record, const Variant& value,
                                 bool noRound = false);
  virtual void PutDataAsVariant(uint8_t* dataBuf, uint8_t* lengthPtr, TDataKind kind,
                                uint16_t length, uint16_t scale, bool hasParent,
                                const Variant& value, bool noRound);

  // Records.
  virtual void InitRecord(uint8_t* record);
  virtual void GetRecord(uint8_t* record);
  virtual void GetNextRecord(uint8_t* record);
  virtual void GetPriorRecord(uint8_t* record);
  virtual void PutRecord(uint8_t* record);
  virtual void AppendRecord(uint8_t* record);
  virtual void InsertRecord(uint8_t* record);
  virtual void UpdateRecord(uint8_t* record);
  virtual void DeleteRecord();
  virtual void PostRecord(uint8_t* record);
  virtual void CancelRecord(uint8_t* record);
  virtual void CreateComplexField(uint8_t* record, const TFieldDesc& fieldDesc);
  virtual void AddRefComplexFields(uint8_t* record, bool createMissing);
  virtual void FreeComplexField(uint8_t* record, const TFieldDesc& fieldDesc);
  virtual void CopyComplexField(const uint8_t* source, uint8_t* dest, const TFieldDesc& fieldDesc);
  virtual void AddRefRecord(uint8_t* record) { (void)record; }
  virtual void ReleaseRecord(uint8_t* record, bool withBlobs) { (void)record; (void)withBlobs; }

  // Navigation and bookmarks.
  virtual void SetToBegin();
  virtual void SetToEnd();
  virtual void GetBookmark(TItemBookmark* bookmark);
  virtual void SetToBookmark(const TItemBookmark* bookmark);
  virtual bool BookmarkValid(const TItemBookmark* bookmark);
  virtual int32_t CompareBookmarks(const TItemBookmark* bookmark1, const TItemBookmark* bookmark2);

  // Cached updates.
  virtual TItemStatus GetUpdateStatus() { return isUnmodified; }
  virtual TUpdateRecAction GetUpdateResult() { return urNone; }
  virtual bool GetModifiedPending() { return false; }
  virtual void SetApplyBuffers(uint8_t* newRecord, uint8_t* oldRecord) {
    (void)newRecord;
    (void)oldRecord;
  }
  virtual void ApplyUpdates(TUpdateRecKinds kinds) { (void)kinds; }
  virtual void CommitUpdates() {}
  virtual void CancelUpdates() {}
  virtual void RestoreUpdates() {}
  virtual void RevertRecord() {}
  virtual void DoApplyRecord(TUpdateRecKind kind, TUpdateRecAction& action, bool lastOfKind);
  virtual void GetOldRecord(uint8_t* record) { (void)record; }
  virtual void FilterUpdated() {}
  virtual TCompareOptions GetSortOptions(const TSortColumn& sortColumn) const;
  virtual void SetFilterRecord(uint8_t* record) { (void)record; }
  // Makes the filter condition for SetFilterText; the filter unit supplies it.
  virtual std::unique_ptr<TDataFilter> CreateFilter();

  // ---- non-virtual operations ----
  void Open();
  void Close();
  // A new descriptor of this data's descriptor class, created for this data's class.
  std::unique_ptr<TFieldDesc> CreateFieldDesc() const { return NewFieldDesc(DataClass()); }
  TFieldDesc* FindField(std::string_view name) const { return FieldDescs->FindField(name); }
  // A raw record buffer of RecordSize bytes (not initialised); release with FreeRecBuf.
  uint8_t* AllocRecBuf() const;
  static void FreeRecBuf(uint8_t* record);
  bool IsShared() const { return Parent != nullptr; }
  void NotifyDependents();
  bool IsFiltered() const;
  std::string GetFilterText() const;

  // Complex values.
  void CreateComplexFields(uint8_t* record, bool withBlobs);
  void FreeComplexFields(uint8_t* record, bool withBlobs);
  void CopyComplexFields(const uint8_t* source, uint8_t* dest, bool withBlobs);
  // The shared object a complex field of the record holds (nullptr when none).
  TSharedObject* GetSharedObject(const TFieldDesc& fieldDesc, uint8_t* record);
  // The blob object of a blob field; a heap value in the cell is made into one first.
  TBlob* GetBlob(const TFieldDesc& fieldDesc, uint8_t* record);
  // Stores a fetched value of a dkText or dkBlob field of its own place as a heap value (see
  // HeapValueTag); nullptr stores the NULL tag. The cell must hold no reference. False when the
  // value is too long for a heap buffer: the caller then stores it in a blob object.
  bool StoreHeapValue(uint8_t* cell, const void* bytes, size_t count);
  // The cell's heap value made into a blob object in place (nothing when it holds none).
  void MaterializeHeapValue(uint8_t* cell);
  void SetBlob(const TFieldDesc& fieldDesc, uint8_t* record, TBlob* blob);
  int32_t GetBlobSize(const TFieldDesc& fieldDesc, uint8_t* record, bool fromRollback, bool asWide);

  // The value of a field as the comparison and Variant readers take it: through
  // GetMappedFieldData for a data field, through the attribute container for an attribute. A
  // null heap-kind value yields no pointer. When stored comes back false, valuePtr is a temporary
  // buffer the caller releases with Marshal::FreeBuffer.
  void GetMappedFieldInfo(const TFieldDesc& fieldDesc, uint8_t* record, uint8_t*& valuePtr,
                          uint16_t& length, TDataKind& kind, bool& hasParent, bool& isFixed,
                          bool& stored, bool& isNull);
  // The inline kind a converted heap-kind value is read as (dkExtVarChar -> dkVarChar, ...).
  static TDataKind PlainKind(TDataKind kind);

  // Attributes of object fields.
  void PutChildFieldValue(const TFieldDesc& fieldDesc, uint8_t* record, const void* value,
                          uint16_t length);
  std::string GetChildFieldPath(const TFieldDesc& fieldDesc, const TFieldDesc*& topField) const;

  // Helpers of the value operations.
  static int32_t ExpandCRLF(const char* source, int32_t sourceLength, char* dest, int32_t capacity);
  static int32_t ExpandCRLFW(const char16_t* source, int32_t sourceLength, char16_t* dest,
                             int32_t capacity);
  static double RoundToScale(double value, int32_t scale);

  // ---- fields ----
  bool Active = false;
  bool Prepared = false;
  bool CachedUpdates = false;
  bool LocalUpdate = false;
  bool UpdatesApplying = false;
  uint8_t* ApplyNewRecord = nullptr;
  uint8_t* ApplyOldRecord = nullptr;
  std::function<void()> OnParentClose;
  std::function<void(uint8_t*)> OnApplyInsert;
  std::function<void()> OnApplyDelete;
  std::function<void(uint8_t*)> OnApplyUpdate;
  std::function<void(TUpdateRecKind, TUpdateRecAction&, bool)> OnApplyRecord;
  std::function<void()> OnAfterRevertRecord;
  std::function<void()> OnAfterApplyUpdates;
  std::function<void()> OnBeforeCancelUpdates;
  std::function<void()> OnApplyRecordsEnd;
  bool AutoFieldDescs = true;
  bool TrimFixedChar = false;
  bool TrimVarChar = false;
  std::function<void()> OnFieldDescsChanged;
  std::function<bool(uint8_t*)> OnFilterRecord;
  std::function<bool(uint8_t*)> OnPreFilter;
  std::function<bool(uint8_t*)> OnPostFilter;
  // Unmodified, updated and appended items are shown; deleted ones are hidden.
  TItemTypes FilterItemTypes = DefaultItemTypes;
  bool Posting = false;
  bool NoFilterCache = false;
  // Owned unless the data shares its parent's (then the parent's objects are held here too).
  std::shared_ptr<TDataFilter> Filter;
  bool HasBlobFields = false;
  bool HasComplexFields = false;
  std::function<void(uint8_t*, uint8_t*)> OnCalcFields;
  int32_t DataSize = 0;
  int32_t RecordSize = 0;
  int32_t CalcDataSize = 0;
  int32_t CalcRecordSize = 0;
  uint8_t* FilterRecord = nullptr;
  std::shared_ptr<TStringHeap> StringHeap;
  int32_t RecNoOffset = 0;
  int32_t RecordCount = 0;
  bool Bof = true;
  bool Eof = true;
  std::shared_ptr<TFieldDescs> FieldDescs;
  TData* Parent = nullptr;
  std::unique_ptr<std::vector<TData*>> Dependents;
  std::unique_ptr<std::recursive_mutex> DependentsLock;

 protected:
  void CloseDependents();
  // The null indicator byte of a field (data or calculated); nullptr for an attribute.
  uint8_t* IndicatorPtr(const TFieldDesc& fieldDesc, uint8_t* record) const;
  // Lays out the calculated area after InitRecordLayout.
  void InitCalcLayout();
  void MakeNamesUnique();
  // Whether the slots' heap pointers are live: false once the heap was cleared (or never used),
  // when stored pointers are stale. Read it before taking a new buffer, which ends Empty.
  bool HeapHoldsValues() const;
  // Stores a new heap buffer in a slot and, with releaseOld, releases the one it held.
  void ReplaceHeapBuf(uint8_t* slot, void* newBuf, bool releaseOld);
  // PutDataAsVariant's steps for the kinds whose slot may hold a heap buffer or an object.
  void PutTextVariant(uint8_t* dataBuf, uint8_t* lengthPtr, TDataKind kind, uint16_t length,
                      const Variant& value);
  void PutBytesVariant(uint8_t* dataBuf, uint8_t* lengthPtr, TDataKind kind, uint16_t length,
                       const Variant& value);
  void PutBlobVariant(uint8_t* dataBuf, TDataKind kind, const Variant& value);
  // The container of an attribute's top-level object field (nullptr when none) and its path.
  TAttributeContainer* GetAttributeContainer(const TFieldDesc& fieldDesc, uint8_t* record,
                                             std::string& path) const;
  // New objects for complex slots, each holding the one reference the slot will own.
  static TVariantObject* NewVariantObject();
  static TBlob* NewCompressedBlob();

 private:
  bool FInitialized = false;
};

// Object-field attribute containers ------------------------------------------------------------

// The container an object field's slot refers to; it answers its attributes by path. No record
// set of the system creates one yet; the interface lets one be added without changing TData.
class TAttributeContainer : public TSharedObject {
 public:
  // valuePtr: the attribute's stored value; stored false means a temporary buffer the caller
  // releases with Marshal::FreeBuffer.
  virtual void GetAttributeValue(const std::string& path, uint8_t*& valuePtr, uint16_t& length,
                                 bool& isNull, bool& stored) = 0;
  virtual void SetAttributeValue(const std::string& path, const void* value, uint16_t length) = 0;
  virtual bool GetAttributeIsNull(const std::string& path) = 0;
};

// Optional process-wide hooks called before and after a bounded connection pool connects a
// connection it created itself (none by default). Set them before any pool is used.
void SetConnectHooks(std::function<void()> enter, std::function<void()> leave);
void CallEnterHook();
void CallLeaveHook();

}  // namespace travo

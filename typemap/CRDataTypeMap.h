// Data type conversion: the contract every value converter keeps (TConvertInfo in, TConvertStatus
// out, never an exception for a bad value), the writers that put text and bytes into a destination,
// the converter registry (fetch and on-demand entries in open-addressing dictionaries behind
// TConverterManager), the process-wide catalogue of database type codes and the mapping rules
// that connections and record sets hold.
//
// Plugging converters in:
//   * A converter is a plain function `TConvertStatus Name(TConvertInfo&)` (TConvertProc) declared
//     in namespace travo::TDataConverters (the namespace is reopened by every converter family's
//     header). A size procedure is `int32_t Name(int32_t)` (TSizeConvertProc).
//   * A pair of kinds is registered with TConverterManager::AddOnDemandConverter(source, dest,
//     GetProc, PutProc, LengthProc, ScaleProc); a provider adds fetch entries with
//     TConverterManager::AddFetchConverter.
//   * The built-in pairs every manager starts with come from BuiltInConverterRows(), defined by
//     the unit that holds the built-in table.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/CRTypes.h"
#include "foundation/MemData.h"
#include "platform/Exceptions.h"
#include "platform/SysUtils.h"

namespace travo {

class TStringHeap;
class TBlob;

// ---------------------------------------------------------------------------------------------
// Conversion contract

// The result of a converter: success or the reason of a failure (values are stable).
enum TConvertStatus : uint8_t {
  csSuccess = 0,
  csBinaryTruncated = 1,
  csStringTruncated = 2,
  csDataTruncated = 3,
  csFractionTruncated = 4,
  csInvalidBinaryValue = 5,
  csInvalidBlobValue = 6,
  csInvalidDataMapping = 7,
  csInvalidValueScale = 8,
  csValueOverflow = 9,
  csValueOutOfRange = 10,
  csInvalidBooleanValue = 11,
  csInvalidGUIDValue = 12,
  csInvalidIntervalValue = 13,
  csInvalidDateTimeValue = 14,
  csInvalidSQLTimeStampValue = 15,
  csInvalidIntegerValue = 16,
  csInvalidNumericValue = 17
};
constexpr int ConvertStatusCount = 18;

// One message per status, indexed by the status value; element 0 (csSuccess) is empty. Each
// failure message has one %s for the text of the value being converted.
extern const std::array<std::string_view, ConvertStatusCount> ConvertStatusMessages;

// The message of a status; empty for csSuccess and for a value outside the table.
std::string_view ConvertStatusMessage(TConvertStatus status);
// The message with valueText in place of its %s (taken literally: a '%' in it stays as it is).
std::string FormatConvertStatusMessage(TConvertStatus status, std::string_view valueText);

// The record handed to every converter. The caller fills every field, calls the converter once
// and then reads the status and DestLength.
//
// Value forms at Source and Dest (all read and written with memcpy; no alignment is assumed):
// dkVarChar 8-bit characters in place; dkWVarChar UTF-16 units in place; dkExtVarChar,
// dkExtWVarChar, dkExtBytes, dkExtVarBytes an 8-byte cell holding a TStringHeap buffer pointer
// (nullptr: no buffer yet); dkBytes bytes in place; dkVarBytes a uint16 length then the bytes;
// dkTinyInt/dkByte one byte in a 2-byte slot; dkBoolean int16 0 / -1; dkBlob, dkText, dkWText an
// 8-byte cell holding a TBlob*; dkVariant an 8-byte cell holding a TVariantObject*; dkGuid 38
// characters and a NUL. See LoadCellPointer / StoreCellPointer.
struct TConvertInfo {
  TStringHeap* StringHeap = nullptr;  // owner of the destination's heap buffers
  const void* Source = nullptr;
  int32_t SourceOffset = 0;   // first character/byte to convert (callers pass 0)
  int32_t SourceLength = 0;   // characters/bytes; -1 = up to the first NUL where a writer allows
  int32_t SourceScale = 0;    // digits after the point, or fraction digits of a timestamp
  void* Dest = nullptr;
  int32_t DestOffset = 0;     // where writing starts (callers pass 0)
  int32_t DestLength = 0;     // in: capacity (or BCD precision; <= 0 no limit for blobs); out: produced
  int32_t DestScale = 0;
  bool IgnoreConvertErrors = false;  // on failure write a substitute and still return the status
  std::string Format;                // the mapping rule's format; empty = the converter's default
  // Never null: the process settings unless the caller passes its own.
  const TFormatSettings* FormatSettings = &DefaultFormatSettings();
};

// A converter: reads Source in the source kind's form, writes Dest in the destination kind's form.
// Without IgnoreConvertErrors a failure leaves Dest untouched.
using TConvertProc = TConvertStatus (*)(TConvertInfo& info);
// A size procedure: the mapped field's length or scale from the stored field's.
using TSizeConvertProc = int32_t (*)(int32_t value);

namespace TSizeConverters {
int32_t SameLength(int32_t value);      // value
int32_t CharsToBytes(int32_t value);    // value * 2 (32-bit)
int32_t BytesToChars(int32_t value);    // value / 2, rounding down; a negative value gives 0
int32_t ZeroLength(int32_t value);      // 0
int32_t GuidTextLength(int32_t value);  // 38
}  // namespace TSizeConverters

// The pointer held in an 8-byte cell of a record (heap buffer, blob, variant object).
inline void* LoadCellPointer(const void* cell) {
  void* value;
  std::memcpy(&value, cell, sizeof value);
  return value;
}
inline void StoreCellPointer(void* cell, const void* value) {
  std::memcpy(cell, &value, sizeof value);
}

// ---------------------------------------------------------------------------------------------
// Result writers. Every converter family reopens this namespace for its converters
// (`TConvertStatus TinyIntToBoolean(TConvertInfo&)`, ...).
//
// Common rules: S is SourceLength, D is DestLength (both updated in place); S -= SourceOffset,
// D -= DestOffset (the room). S <= D: the whole source, csSuccess. Otherwise the truncation status
// and, without IgnoreErrors, nothing is written (S and D keep the room values); with IgnoreErrors
// the first D units are written. Text is never cut inside a UTF-8 character or a surrogate pair:
// the cut moves back to the last whole character and the bytes up to the room are zeroed. On return
// D is the length produced counted from the start of the value (DestOffset included).
namespace TDataConverters {

// Into a character buffer of capacity D (+1 for the NUL); S < 0 measures up to the first NUL.
TConvertStatus CopyAnsiChars(const void* Source, int32_t SourceOffset, int32_t& SourceLength,
                             void* Dest, int32_t DestOffset, int32_t& DestLength,
                             bool IgnoreErrors);
// The same in UTF-16 units.
TConvertStatus CopyWideChars(const void* Source, int32_t SourceOffset, int32_t& SourceLength,
                             void* Dest, int32_t DestOffset, int32_t& DestLength,
                             bool IgnoreErrors);

// Into a new string-heap buffer stored in the 8-byte cell DestCell; the old buffer (if any) gives
// its first DestOffset units to the new one and is released. With DestOffset > 0 and no old
// buffer the first DestOffset units are zero.
TConvertStatus CopyAnsiCharsToHeap(TStringHeap* StringHeap, const void* Source,
                                   int32_t SourceOffset, int32_t& SourceLength, void* DestCell,
                                   int32_t DestOffset, int32_t& DestLength, bool IgnoreErrors);
TConvertStatus CopyWideCharsToHeap(TStringHeap* StringHeap, const void* Source,
                                   int32_t SourceOffset, int32_t& SourceLength, void* DestCell,
                                   int32_t DestOffset, int32_t& DestLength, bool IgnoreErrors);
// dkExtBytes: the bytes and one spare byte (zero).
TConvertStatus CopyBytesToHeap(TStringHeap* StringHeap, const void* Source, int32_t SourceOffset,
                               int32_t& SourceLength, void* DestCell, int32_t DestOffset,
                               int32_t& DestLength, bool IgnoreErrors);
// dkExtVarBytes: a uint16 count, then the bytes. The room never exceeds what the count can hold.
TConvertStatus CopyVarBytesToHeap(TStringHeap* StringHeap, const void* Source,
                                  int32_t SourceOffset, int32_t& SourceLength, void* DestCell,
                                  int32_t DestOffset, int32_t& DestLength, bool IgnoreErrors);
// Into the TBlob held in the 8-byte cell BlobCell (an empty cell is an assertion failure). A D of
// 0 or less means no limit; DestOffset 0 replaces the contents. The blob is left in cached mode.
TConvertStatus CopyBytesToBlob(const void* Source, int32_t SourceOffset, int32_t& SourceLength,
                               void* BlobCell, int32_t DestOffset, int32_t& DestLength,
                               bool IgnoreErrors);

}  // namespace TDataConverters

// ---------------------------------------------------------------------------------------------
// Exceptions

// Errors of the converter dictionaries ("List capacity out of bounds", "List does not allow
// duplicates").
class EDataTypeMappingError : public Exception {
  using Exception::Exception;
};
// An invalid mapping rule.
class EInvalidDBTypeMapping : public EDataTypeMappingError {
  using EDataTypeMappingError::EDataTypeMappingError;
};
// A failed value conversion: "Field: <name>. <status message with the value's text>".
class EDataMappingError : public EDataTypeMappingError {
 public:
  using EDataTypeMappingError::EDataTypeMappingError;
  EDataMappingError(std::string_view fieldName, TConvertStatus status, std::string_view valueText);
  static std::string MakeMessage(std::string_view fieldName, TConvertStatus status,
                                 std::string_view valueText);
};

// ---------------------------------------------------------------------------------------------
// Converter entries

// A provider's database type mapped to a record-buffer kind, optionally within inclusive length
// and scale ranges (-1 = no bound).
class TFetchConverter {
 public:
  TFetchConverter(uint16_t DBType, int32_t DBLengthMin, int32_t DBLengthMax, int32_t DBScaleMin,
                  int32_t DBScaleMax, TDataKind DataType, TDataKind DestDataType,
                  TConvertProc GetProc, TConvertProc PutProc);

  uint16_t DBType;
  int32_t DBLengthMin;
  int32_t DBLengthMax;
  int32_t DBScaleMin;
  int32_t DBScaleMax;
  TDataKind DataType;      // the kind a mapping rule asks for; part of the key
  TDataKind DestDataType;  // the kind the field gets
  TConvertProc GetProc;
  TConvertProc PutProc;
};

// A pair of kinds (stored, mapped) with the converters both ways and the size procedures
// (nullptr = the length or scale stays).
class TOnDemandConverter {
 public:
  TOnDemandConverter(TDataKind SourceType, TDataKind DestType, TConvertProc GetProc,
                     TConvertProc PutProc, TSizeConvertProc LengthProc, TSizeConvertProc ScaleProc);

  TDataKind SourceType;
  TDataKind DestType;
  TSizeConvertProc LengthProc;
  TSizeConvertProc ScaleProc;
  TConvertProc GetProc;
  TConvertProc PutProc;
};

// The hash code of a key pair: never 0 (0 marks an empty slot).
int32_t ConverterHashCode(uint16_t k1, uint16_t k2);

// ---------------------------------------------------------------------------------------------
// Converter dictionaries: open addressing with linear probing; the table length is 0 or a power
// of two (at least 4) and at least half of the slots stay empty. Owns its entries.

template <class TEntry>
struct TConverterDictionaryItem {
  int32_t HashCode = 0;  // 0 = empty slot
  std::unique_ptr<TEntry> Converter;
};

template <class TEntry>
class TConverterDictionary {
 public:
  explicit TConverterDictionary(int32_t capacity = 0);
  virtual ~TConverterDictionary() = default;
  TConverterDictionary(const TConverterDictionary&) = delete;
  TConverterDictionary& operator=(const TConverterDictionary&) = delete;

  int32_t Count() const { return FCount; }
  int32_t GrowThreshold() const { return FGrowThreshold; }
  int32_t TableLength() const { return static_cast<int32_t>(FItems.size()); }
  // The entry of a slot (nullptr for an empty slot); slot must be below TableLength.
  TEntry* SlotEntry(int32_t slot) const { return FItems.at(static_cast<size_t>(slot)).Converter.get(); }

  // Sizes the table for capacity entries ("List capacity out of bounds" below Count).
  void SetCapacity(int32_t capacity);
  void Grow();
  void Rehash(int32_t newLength);
  int32_t FindEmptySlot(int32_t hashCode) const;
  // Frees every entry; the table drops to 0 slots.
  void Clear();

 protected:
  // Stores a new entry whose key is absent (index is the complement of the empty slot found).
  TEntry* Store(int32_t index, int32_t hashCode, std::unique_ptr<TEntry> entry);

  std::vector<TConverterDictionaryItem<TEntry>> FItems;
  int32_t FCount = 0;
  int32_t FGrowThreshold = 0;
};

class TFetchConverterDictionary : public TConverterDictionary<TFetchConverter> {
 public:
  using TConverterDictionary::TConverterDictionary;

  // Takes the entry; a key already present raises "List does not allow duplicates" (the entry is
  // then freed with the unique_ptr).
  TFetchConverter* Add(std::unique_ptr<TFetchConverter> entry);
  // Slot of the entry with exactly this key, or a negative value (~empty slot, or INT32_MIN for a
  // table without slots).
  int32_t IndexOfKey(uint16_t DBType, int32_t DBLengthMin, int32_t DBLengthMax, int32_t DBScaleMin,
                     int32_t DBScaleMax, TDataKind DataType) const;
  // Slot of the first entry along the probe whose bounds admit the column (-1 length or scale:
  // any); negative when none.
  int32_t IndexOfMatch(uint16_t DBType, int32_t DBLength, int32_t DBScale, TDataKind DataType) const;
  TFetchConverter* Find(uint16_t DBType, int32_t DBLength, int32_t DBScale, TDataKind DataType) const;
};

class TOnDemandConverterDictionary : public TConverterDictionary<TOnDemandConverter> {
 public:
  using TConverterDictionary::TConverterDictionary;

  TOnDemandConverter* Add(std::unique_ptr<TOnDemandConverter> entry);
  int32_t IndexOfKey(TDataKind SourceType, TDataKind DestType) const;
  TOnDemandConverter* Find(TDataKind SourceType, TDataKind DestType) const;
};

// ---------------------------------------------------------------------------------------------
// Converter manager

// One row of the built-in pair table.
struct TBuiltInConverterRow {
  TDataKind SourceType;
  TDataKind DestType;
  TConvertProc GetProc;
  TConvertProc PutProc;
  TSizeConvertProc LengthProc;
  TSizeConvertProc ScaleProc;
};

// The built-in pairs every manager registers, in registration order. Defined by the unit that
// holds the built-in table.
std::span<const TBuiltInConverterRow> BuiltInConverterRows();

// One fetch rule of a provider's table: the field kind, and the source kind when the value is read
// in another kind.
struct TFetchRule {
  TDataKind Field;
  TDataKind Source;
  constexpr TFetchRule(TDataKind field) : Field(field), Source(field) {}
  constexpr TFetchRule(TDataKind field, TDataKind source) : Field(field), Source(source) {}
};

// A provider's converter registry. Providers derive from it to add fetch converters (in their own
// constructor, after this one) and to answer GetProviderCode.
class TConverterManager {
 public:
  // Registers the built-in pairs.
  TConverterManager() : TConverterManager(BuiltInConverterRows()) {}
  // Registers the given rows instead (tests, special registries).
  explicit TConverterManager(std::span<const TBuiltInConverterRow> rows);
  virtual ~TConverterManager();
  TConverterManager(const TConverterManager&) = delete;
  TConverterManager& operator=(const TConverterManager&) = delete;

  TFetchConverter* AddFetchConverter(std::unique_ptr<TFetchConverter> entry);
  TFetchConverter* AddFetchConverter(uint16_t DBType, TDataKind DataType);
  TFetchConverter* AddFetchConverter(uint16_t DBType, TDataKind DataType, TDataKind DestDataType,
                                     TConvertProc GetProc, TConvertProc PutProc);
  TFetchConverter* AddFetchConverter(uint16_t DBType, int32_t DBLengthMin, int32_t DBLengthMax,
                                     int32_t DBScaleMin, int32_t DBScaleMax, TDataKind DataType);
  TFetchConverter* AddFetchConverter(uint16_t DBType, int32_t DBLengthMin, int32_t DBLengthMax,
                                     int32_t DBScaleMin, int32_t DBScaleMax, TDataKind DataType,
                                     TDataKind DestDataType, TConvertProc GetProc,
                                     TConvertProc PutProc);
  // A fetch converter without procedures for each type and rule, for the lengths and scales in
  // the ranges given (-1: unbounded).
  void AddFetchRules(std::initializer_list<uint16_t> types, int32_t lengthMin, int32_t lengthMax,
                     int32_t scaleMin, int32_t scaleMax, std::initializer_list<TFetchRule> rules);
  void AddFetchRules(std::initializer_list<uint16_t> types,
                     std::initializer_list<TFetchRule> rules);
  void ClearFetchConverters();

  TOnDemandConverter* AddOnDemandConverter(std::unique_ptr<TOnDemandConverter> entry);
  TOnDemandConverter* AddOnDemandConverter(TDataKind SourceType, TDataKind DestType,
                                           TConvertProc GetProc, TConvertProc PutProc,
                                           TSizeConvertProc LengthProc = nullptr,
                                           TSizeConvertProc ScaleProc = nullptr);
  void ClearOnDemandConverters();

  TFetchConverter* FindFetchConverter(uint16_t DBType, int32_t DBLength, int32_t DBScale,
                                      TDataKind DataType) const {
    return FFetchConverters.Find(DBType, DBLength, DBScale, DataType);
  }
  TOnDemandConverter* FindOnDemandConverter(TDataKind SourceType, TDataKind DestType) const {
    return FOnDemandConverters.Find(SourceType, DestType);
  }

  // Default formats of mapping rules of the date, time and date-time kinds (empty in the base).
  virtual std::string GetDateFormat() const;
  virtual std::string GetTimeFormat() const;
  virtual std::string GetDateTimeFormat() const;
  // The owning provider: 0 in the base.
  virtual uint16_t GetProviderCode() const;

  const TFetchConverterDictionary& FetchConverters() const { return FFetchConverters; }
  const TOnDemandConverterDictionary& OnDemandConverters() const { return FOnDemandConverters; }

 private:
  TFetchConverterDictionary FFetchConverters{256};
  TOnDemandConverterDictionary FOnDemandConverters{1024};
};

// ---------------------------------------------------------------------------------------------
// Database type catalogue

// The SQLite client's type codes (the SQLite units use these; do not redefine them).
enum TLiteDataType : uint16_t {
  ltInteger = 601,
  ltReal = 602,
  ltText = 603,
  ltBLOB = 604,
  ltUnknown = 605,
  ltTinyInt = 606,
  ltInt2 = 607,
  ltSmallInt = 608,
  ltInt = 609,
  ltMediumInt = 610,
  ltBigInt = 611,
  ltUnsignedBigInt = 612,
  ltInt8 = 613,
  ltInt64 = 614,
  ltChar = 615,
  ltVarChar = 616,
  ltCLOB = 617,
  ltFloat = 618,
  ltDouble = 619,
  ltNumeric = 620,
  ltDecimal = 621,
  ltNumber = 622,
  ltMoney = 623,
  ltBool = 624,
  ltBinary = 625,
  ltVarBinary = 626,
  ltDate = 627,
  ltTime = 628,
  ltDateTime = 629,
  ltTimestamp = 630,
  ltBit = 631,
  ltTimestampTZ = 632,
  ltGUID = 633
};

// The virtual query engine's codes (vqString 5001 .. vqXML 5039) are in foundation/VirtualValues.h;
// DBF's (dbfChar 501 .. dbfAutoincrement 552) in foundation/DBFDataTypes.h.

class TDBTypeInfo {
 public:
  TDBTypeInfo(uint16_t DBType, std::string TypeName, bool LengthAllowed, bool ScaleAllowed)
      : DBType(DBType), TypeName(std::move(TypeName)), LengthAllowed(LengthAllowed),
        ScaleAllowed(ScaleAllowed) {}

  uint16_t DBType;
  std::string TypeName;
  bool LengthAllowed;  // a mapping rule may bound the column length
  bool ScaleAllowed;   // a mapping rule may bound the column scale
};

// One catalogue entry as the providers' tables list it.
struct TDBTypeInfoRow {
  uint16_t DBType;
  std::string_view TypeName;
  bool LengthAllowed;
  bool ScaleAllowed;
};
// The catalogue entries of each provider, in registration order.
std::span<const TDBTypeInfoRow> DBFDBTypeInfoRows();      // 501-552
std::span<const TDBTypeInfoRow> LiteDBTypeInfoRows();     // 601-633
std::span<const TDBTypeInfoRow> VirtualDBTypeInfoRows();  // 5001-5039 with a catalogue name

// Database type codes with their names, in registration order; codes are unique.
class TDBTypeInfos {
 public:
  TDBTypeInfos() = default;
  TDBTypeInfos(const TDBTypeInfos&) = delete;
  TDBTypeInfos& operator=(const TDBTypeInfos&) = delete;

  int Count() const { return FList.Count(); }
  TDBTypeInfo* Items(int index) const { return FList.GetItem(index); }

  // Appends the code unless present; either way returns the code's entry (the first
  // registration keeps its name and flags). Code 0 is not registered (nullptr).
  TDBTypeInfo* Add(uint16_t DBType, std::string_view TypeName, bool LengthAllowed,
                   bool ScaleAllowed);
  void AddRows(std::span<const TDBTypeInfoRow> rows);
  TDBTypeInfo* FindTypeInfo(uint16_t DBType) const;
  // The first entry, in registration order, whose name equals typeName ignoring ASCII case and
  // whose code lies in [codeMin, codeMax] (names repeat across providers: "Char" is 501, 615 and
  // 5005).
  TDBTypeInfo* FindTypeInfoByName(std::string_view typeName, uint16_t codeMin = 1,
                                  uint16_t codeMax = 0xFFFF) const;
  // nullptr when a mapping rule with these database-side values is acceptable, else the error
  // to raise.
  std::unique_ptr<EInvalidDBTypeMapping> CheckDBTypeMapping(uint16_t DBType, int32_t DBLengthMin,
                                                           int32_t DBLengthMax, int32_t DBScaleMin,
                                                           int32_t DBScaleMax,
                                                           bool RequireDBType) const;

 private:
  TCRObjectList<TDBTypeInfo> FList;
  std::unordered_map<uint16_t, TDBTypeInfo*> FByCode;
};

// The process-wide catalogue, created on first use (or by InitializeDataTypeMap) with the codes
// of every provider registered.
TDBTypeInfos& DBTypeInfos();

// The subsystem's own format settings: from the process settings at InitializeDataTypeMap, the
// short date and long time formats, the date, time and decimal separators and the AM/PM texts;
// every other field empty or zero. Text-to-date helpers copy it per call, never write it.
const TFormatSettings& InternalFormatSettings();

// Load step (after the module's format settings are final, before providers register) and unload
// step. Initialize may be called again to rebuild both from the current settings.
void InitializeDataTypeMap();
void FinalizeDataTypeMap();

// ---------------------------------------------------------------------------------------------
// Mapping rules

class TMapRule {
 public:
  TMapRule() = default;
  virtual ~TMapRule() = default;
  TMapRule(const TMapRule&) = delete;
  TMapRule& operator=(const TMapRule&) = delete;

  // Copies this rule's fields into dest (a TCRMapRule dest keeps its FieldType).
  virtual void AssignTo(TMapRule& dest) const;

  std::string FieldName;    // empty = a rule by database type
  uint16_t DBType = 0;      // 0 = any database type
  int32_t DBLengthMin = -1;
  int32_t DBLengthMax = -1;
  int32_t DBScaleMin = -1;
  int32_t DBScaleMax = -1;
  int32_t FieldLength = -1;  // -1 = derived by the size procedure or kept
  int32_t FieldScale = -1;
  std::string Format;
  bool IgnoreErrors = false;
};

class TCRMapRule : public TMapRule {
 public:
  void AssignTo(TMapRule& dest) const override;

  TDataKind FieldType = 0;  // the kind the column is mapped to
};

// The mapping rules of a connection or a record set, in order. Providers derive to answer
// GetConverterManager (and, when they have their own rule class, CreateMapRule).
class TCRMapRules {
 public:
  TCRMapRules() = default;
  virtual ~TCRMapRules() = default;
  TCRMapRules(const TCRMapRules&) = delete;
  TCRMapRules& operator=(const TCRMapRules&) = delete;

  // A new rule of the collection's rule class (not yet added).
  virtual std::unique_ptr<TCRMapRule> CreateMapRule() const;
  // The provider's converter manager; the base has none (assertion failure).
  virtual TConverterManager* GetConverterManager() const;

  // Validates the database side against DBTypeInfos() (raises EInvalidDBTypeMapping, adding
  // nothing) and appends the rule.
  TCRMapRule* AddRule(std::string_view FieldName, uint16_t DBType, int32_t DBLengthMin,
                      int32_t DBLengthMax, int32_t DBScaleMin, int32_t DBScaleMax,
                      TDataKind FieldType, int32_t FieldLength, int32_t FieldScale,
                      bool IgnoreErrors, std::string_view Format);
  // The first rule for the column name (compared after locale-aware upper-casing) whose DBType is
  // 0 or matches.
  TCRMapRule* FindRuleByFieldName(std::string_view FieldName, uint16_t DBType, int32_t DBLength,
                                  int32_t DBScale) const;
  // The first rule with a non-zero DBType that matches.
  TCRMapRule* FindRuleByDBType(uint16_t DBType, int32_t DBLength, int32_t DBScale) const;
  static bool DBTypeMatches(const TMapRule& Rule, uint16_t DBType, int32_t DBLength,
                            int32_t DBScale);
  // Format unchanged when not empty; else the manager's default for the date and time kinds.
  std::string DefaultFormat(const TCRMapRule& Rule, std::string_view Format) const;

  int Count() const { return static_cast<int>(FRules.size()); }
  TCRMapRule* Items(int index) const;
  void Clear() { FRules.clear(); }
  // Moves the rule at fromIndex to toIndex (both below Count).
  void Move(int fromIndex, int toIndex);
  // Replaces the rules by copies of source's rules, each with its kind (Enabled stays).
  void Assign(const TCRMapRules& source);

  bool Enabled = true;  // the framework maps a record set's fields only while set

 private:
  std::vector<std::unique_ptr<TCRMapRule>> FRules;
};

}  // namespace travo

// The FoxPro family of table files: FoxPro 2 (TDBFFoxPro), Visual FoxPro (TDBFVisualFoxPro) and
// Codebase (TDBFCodebase). All three keep memos in a FoxPro memo file (".FPT") and their
// production index in a compound index file (".CDX"), and flag the memo file in header byte 28.
//
// Visual FoxPro adds field flags (descriptor byte 18), autoincrement counters (bytes 19-23),
// binary integers, doubles, currency and date-times, variable-length text and bytes (V, Q) and a
// hidden "_NullFlags" field holding one bit per nullable field and one length bit per V or Q
// field. Codebase tables have no deletion byte: the first field starts at record offset 0.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dbf/DBFDBase.h"

namespace travo {

struct TColumnInfo;

// The compound-index (CDX) support the FoxPro tables use, registered by the CDX unit so that
// this unit needs no complete index types. FileClass creates the index object on a file (and,
// when not creating a new file, opens it and reads its tags); TagExpressions gives the key
// expression texts of its tags; BuildKey the CDX key of a value for a tag; EncodeKey the CDX key
// of a key expression's result `r` for a tag, as BuildKey ends (nullptr: BuildKey alone).
struct TFoxProIndexSupport {
  TDBFIndexFileClass FileClass = nullptr;
  std::vector<std::string> (*TagExpressions)(TDBFIndexFile& index) = nullptr;
  void (*BuildKey)(TDBFDBase& table, TBytes& key, const TVirtualValue& value, int field,
                   int tag) = nullptr;
  void (*EncodeKey)(TDBFDBase& table, TBytes& key, const Variant& r, int tag) = nullptr;
};
void RegisterFoxProIndexSupport(const TFoxProIndexSupport& support);
const TFoxProIndexSupport& GetFoxProIndexSupport();

// The FoxPro 2 table.
class TDBFFoxPro : public TDBFDBase {
 public:
  static std::unique_ptr<TDBFDBase> Create(const std::string& folder, const std::string& tableName,
                                           TDBFFormat headerFormat);
  TDBFFoxPro(const std::string& folder, const std::string& tableName, TDBFFormat headerFormat);

  // C D L M N, and the F (float) and G (general) fields FoxPro 2 itself writes.
  bool IsTypeAllowed(char letter) override;
  void AdjustFieldType(uint8_t* descriptor, TColumnInfo& column, char& letter) override;
  // The base descriptor, plus the field's offset in bytes 12-15 as FoxPro keeps it; a memo
  // column without declared length gets the 10 characters of FoxPro 2's block references.
  void FillFieldDescriptor(uint8_t* descriptor, TColumnInfo& column,
                           int32_t& recordSize) override;
  // CDX tables keep no production-index byte in their descriptors: nothing to set.
  void SetIndexFlag(uint8_t* descriptor, uint8_t constraintKind) override;
  // Bit 0x02 of header byte 28, and bit 0x80 of header byte 0 as FoxPro 2 writes it (0xF5),
  // which other readers need to find the memo file.
  void SetHasMemo(bool flag) override;
  // With header byte 28 bit 0x01: NativeIndexKind := niCDX and the ".CDX" file is opened; its tags
  // mark the fields they consist of as key fields. Without registered CDX support a read-only
  // table opens without its index, and a writable one fails (its index would go stale).
  void OpenIndex() override;
  TDBFMemoFormat GetMemoFileClass() override;
  TDBFIndexFileClass GetIndexFileClass() override;
  std::string GetMemoFileExt() override;
  std::string GetIndexFileExt() override;
  // FoxPro 2 and Codebase have no null flags: false whatever AllFieldsAsNullable says, so that
  // the compound index keys of their fields keep the layout FoxPro gives them.
  bool IsFieldNullable(int field) override;
  // The compound-index key of tag `tag` for the current record, field `field` taking `value`
  // (field -1: the record as it is).
  void BuildIndexKey(TBytes& key, const TVirtualValue& value, int field, int tag) override;
  void BuildFieldIndexKey(TBytes& key, Variant& value, int field, int tag) override;

  bool HasBacklink() const override { return true; }
  bool KeepsFieldOffsets() const override { return true; }
  TDBFNativeIndexKind ProductionIndexKind() const override { return niCDX; }
};

// The Visual FoxPro table.
class TDBFVisualFoxPro : public TDBFFoxPro {
 public:
  static std::unique_ptr<TDBFDBase> Create(const std::string& folder, const std::string& tableName,
                                           TDBFFormat headerFormat);
  TDBFVisualFoxPro(const std::string& folder, const std::string& tableName,
                   TDBFFormat headerFormat);

  // A 4-byte memo field holds the block as a 32-bit little-endian integer (0 for none).
  void SetMemoBlock(int field, int32_t block, int32_t length) override;
  int32_t GetMemoBlock(int field, int32_t& length) override;
  // Bit 0x02 of header byte 28 only: header byte 0 keeps its version.
  void SetHasMemo(bool flag) override;
  bool IsNullFlagsField(int field) final;
  // Null flags decide whether a value is there: the base letters are read with them.
  bool ReadsPlainLetters() override;
  // Every letter whose reading does not depend on more than the record and the null bit.
  bool PlanFieldRead(int field, TReadStep& step) override;
  // + fields, and I fields with the autoincrement flag 0x08.
  bool IsAutoIncrementField(int field) override;
  bool IsTypeAllowed(char letter) override;
  bool IsNullableType(char letter, uint8_t flags) override;
  bool IsIndexableType(char letter) override;
  // vqFloat and O become B; + becomes I with flag 0x08 (NOT NULL, AUTOINCREMENT); the null-flags
  // column 0 is named "_NullFlags", sized for the table's bits and marked NOT NULL.
  void AdjustFieldType(uint8_t* descriptor, TColumnInfo& column, char& letter) override;
  // The 32-byte Visual FoxPro descriptor of a new column at the running record size (which
  // grows by the field's length); the column's name is upper-cased in the record given.
  // Raises "Unknown field length for field %s type %s" for a letter without a length.
  void FillFieldDescriptor(uint8_t* descriptor, TColumnInfo& column,
                           int32_t& recordSize) override;
  // The base operation, then the field's length bit: set when the value went into the record
  // and was shorter than the field, cleared otherwise.
  int32_t WriteFieldData(int field, bool inRecord, bool asBinary, bool storeLength,
                         const TVirtualValue& value) override;
  // The base Open, then the null-flag and length bits are numbered.
  void Open() override;
  uint8_t GetFieldFlags(int field) override;
  bool IsFieldNullable(int field) override;
  bool IsMemoType(char letter) override;
  bool IsFieldNull(int field) override;
  bool CanFieldReadNull(int field) override;
  void ReadFieldValue(Variant& value, int field) override;
  double GetFieldFloat(int field, bool quiet) override;
  // A V field's text as far as its length byte says.
  std::string GetFieldText(int field) override;
  void WriteFieldValue(int field, TVirtualValue& value, bool appending) override;
  // The base blank record, kept for the layout it was made for.
  void InitNewRecord() override;
  void GetFieldDesc(int field, int32_t& counter, TVirtualFieldDesc& desc) override;
  int32_t GetNullFlagsBitCount() override;
  int32_t GetNullFlagsSize(int32_t bits) override;

  // The bit numbers of a field (0 = none; n means bit n - 1 of the null-flags field). They
  // follow from the descriptors alone (counter from 1 in field order; a V or Q field's length
  // bit, then the null bit of a field with flag 0x02), so that every table object, described
  // by the provider or not, reads and writes the same bits.
  int32_t NullBitNumber(int field);
  int32_t LengthBitNumber(int field);
  // Reads or changes one bit of the null-flags field of the current record; a bit number of 0
  // or a table without null-flags field reads false and writes nothing.
  bool GetNullFlagBit(int32_t bitNumber);
  void SetNullFlagBit(int32_t bitNumber, bool flag);
  // Both bit numbers of one field counted from the descriptors as they are (what NullBitNumber
  // and LengthBitNumber give), without the numbering of every field they keep.
  void FieldBits(int field, int32_t& nullBit, int32_t& lengthBit) const;

  bool AlwaysWritesFieldOffsets() const override { return true; }
  // The header year counts from 2000.
  int32_t HeaderYearBase() const override { return 2000; }
  // Memo fields of other widths than 4 and 10 hold their value in the record.
  bool IsMemoReferenceSize(int32_t size) const override { return size == 4 || size == 10; }
  int32_t NewMemoReferenceSize() const override { return 4; }
  bool HasNullFlags() const override { return true; }
  bool GetFieldNullFlag(int field, bool lengthBit) override {
    return GetNullFlagBit(lengthBit ? LengthBitNumber(field) : NullBitNumber(field));
  }
  void SetFieldNullFlag(int field, bool lengthBit, bool flag) override {
    SetNullFlagBit(lengthBit ? LengthBitNumber(field) : NullBitNumber(field), flag);
  }
  bool EndsDataWithMarker() const override { return false; }

 protected:
  bool AllowsWideCharLength() const override { return false; }

 private:
  // WriteFieldValue's writers, one per kind of field: the value (has: not NULL) into the
  // field's bytes p, raising the writer's messages for a value the field cannot take.
  void WriteCurrencyField(int field, uint8_t* p, const TVirtualValue& value, bool has);
  void WriteDoubleField(int field, uint8_t* p, const TVirtualValue& value, bool has);
  void WriteDateTimeField(int field, uint8_t* p, const TVirtualValue& value, bool has);
  void WriteIntegerField(int field, uint8_t* p, const TVirtualValue& value, bool has);
  // The counter's next number into a new record's autoincrement field (and into value); the
  // counter moves on by the step, continuing the one on disk.
  void NumberAutoIncrement(int field, uint8_t* p, TVirtualValue& value);
  void WriteMemoField(int field, const TVirtualValue& value, bool has, bool binary);
  void WriteNullFlagsBytes(int field, uint8_t* p, const TVirtualValue& value);
  [[noreturn]] void RaiseOutOfRange(int field, const TVirtualValue& value);
  void NumberBits();
  std::vector<int32_t> NullBits;     // per field
  std::vector<int32_t> LengthBits;   // per field
  TBytes NumberedDescriptors;        // the descriptors the numbers were made for
  // InitNewRecord's blank record and the layout it was made for.
  TBytes BlankRecord;
  TBytes BlankDescriptors;
  std::vector<int32_t> BlankSizes;
  std::vector<int32_t> BlankOffsets;
  TDBFFormat BlankFormat = dfdBaseIII;
  int BlankFieldCount = -1;
  int BlankDescriptorSize = 0;
};

// The Codebase table: FoxPro 2 layout without deletion byte, memo references always written.
// Its Format is dfFoxPro2, the value of its parent (the factory still makes it for dfCodebase).
class TDBFCodebase : public TDBFFoxPro {
 public:
  static std::unique_ptr<TDBFDBase> Create(const std::string& folder, const std::string& tableName,
                                           TDBFFormat headerFormat);
  TDBFCodebase(const std::string& folder, const std::string& tableName, TDBFFormat headerFormat);

  // The block number, 0 included, as right-aligned decimal text.
  void SetMemoBlock(int field, int32_t block, int32_t length) override;
  // An M field holding "0" is null; every other field by the base rule.
  bool IsFieldNull(int field) override;
};

// The class functions (TDBFClass) of the three formats.
std::unique_ptr<TDBFDBase> CreateDBFFoxPro(const std::string& folder, const std::string& tableName,
                                           TDBFFormat headerFormat);
std::unique_ptr<TDBFDBase> CreateDBFVisualFoxPro(const std::string& folder,
                                                 const std::string& tableName,
                                                 TDBFFormat headerFormat);
std::unique_ptr<TDBFDBase> CreateDBFCodebase(const std::string& folder,
                                             const std::string& tableName,
                                             TDBFFormat headerFormat);

// Registers the three classes (dfFoxPro2, dfVisualFoxPro, dfCodebase) with TDBFDBase.
void RegisterFoxProClasses();

}  // namespace travo

// The dBase IV, V and VII tables: the dBase IV memo file and the production MDX index, the
// letters dBase V adds, and the dBase VII layout with its 48-byte descriptors and field
// properties.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dbf/DBFDBase.h"

namespace travo {

// The dBase IV table: dBase IV memo file (block headers), production MDX index. Only met as the
// base of the dBase V and VII tables (the factory opens dBase IV tables as dBase V).
class TDBFDBaseIV : public TDBFDBase {
 public:
  static std::unique_ptr<TDBFDBase> Create(const std::string& folder, const std::string& tableName,
                                           TDBFFormat headerFormat);
  TDBFDBaseIV(const std::string& folder, const std::string& tableName, TDBFFormat headerFormat);

  // Bits 0x80 and 0x08 of header byte 0.
  void SetHasMemo(bool flag) override;
  // With header byte 28 bit 0x01: NativeIndexKind := niMDX and the ".MDX" file is opened, its tags
  // read and the fields that alone form a tag marked as key fields.
  void OpenIndex() override;
  TDBFMemoFormat GetMemoFileClass() override;
  TDBFIndexFileClass GetIndexFileClass() override;
  std::string GetIndexFileExt() override;
  // O fields (dBase V and VII) hold sortable doubles; zero bytes, which no double encodes to,
  // are blank (NULL).
  bool IsFieldNull(int field) override;
  void ReadFieldValue(Variant& value, int field) override;
  void WriteFieldValue(int field, TVirtualValue& value, bool appending) override;

  // MDX index keys and their upkeep ------------------------------------------------------------

  // The key of tag `tag` for the current record with field `field` taking `value`; a negative
  // field gives the key of the whole record.
  void BuildIndexKey(TBytes& key, const TVirtualValue& value, int field, int tag) override;
  void BuildFieldIndexKey(TBytes& key, Variant& value, int field, int tag) override;

  bool MarksPrimaryKeyField() const override { return true; }
  TDBFNativeIndexKind ProductionIndexKind() const override { return niMDX; }

 protected:
  bool AllowsWideCharLength() const override { return false; }
  void ReadSortableDouble(Variant& value, int field);
  void WriteSortableDouble(int field, const TVirtualValue& value);
  // Fills a key of the tag's length from the expression's result `r` by key type; the dBase VII
  // table adds its own types.
  virtual void EncodeIndexKey(TBytes& key, const Variant& r, char keyType);
  // The tag's key expression over the current record, field `field` taking `value` (-1: none);
  // C fields are seen at their full width.
  Variant CalculateMdxKey(int tag, const TVirtualValue* value, int field);

 private:
  void MakeIndexKey(TBytes& key, const Variant& r, int tag);
  // The key of a C tag on a C field whose bytes are all ASCII, in an encoding that keeps ASCII
  // as it is: the field's bytes, cut to the key or padded with blanks, as decoding them and
  // encoding the text again would give. False, touching nothing, for any other field or tag.
  bool CopyAsciiTextKey(TBytes& key, int field, int tag);
  // The key of an N tag on an N or F field holding a plain decimal of at most 15 digits, right
  // aligned ("  -12.50"): encoded from the digits, as reading the value and encoding it would
  // give. False, touching nothing, for any other field, tag or text.
  bool DigitsToNumberKey(TBytes& key, int field, int tag);
};

// The dBase V table: dBase IV with the letters B, F, G and O.
class TDBFDBaseV : public TDBFDBaseIV {
 public:
  static std::unique_ptr<TDBFDBase> Create(const std::string& folder, const std::string& tableName,
                                           TDBFFormat headerFormat);
  TDBFDBaseV(const std::string& folder, const std::string& tableName, TDBFFormat headerFormat);
  bool IsTypeAllowed(char letter) override;
  bool IsIndexableType(char letter) override;
};

// One standard field property of a dBase VII table, with its data read at open.
struct TDBFDBase7StandardDescriptor {
  uint16_t FieldNumber = 0;  // counted from 1
  uint8_t Kind = 0;          // 1 required, 2 minimum, 3 maximum, 4 default value, 6 constraint
  uint8_t DataType = 0;      // DBFPropertyTypeLetters index
  uint8_t Standard = 0;      // 2
  uint16_t DataOffset = 0;   // from the start of the block
  uint16_t DataLength = 0;
  TBytes Data;
};

// The dBase VII table: with the dBase VII header format a 68-byte header (language driver name
// at byte 32), 48-byte descriptors with 31-character names and autoincrement counters, a
// field-properties block, and I, +, @, O fields held as sortable bytes. With any other header
// format it reads and writes the 32-byte layout.
class TDBFDBaseVII : public TDBFDBaseIV {
 public:
  static std::unique_ptr<TDBFDBase> Create(const std::string& folder, const std::string& tableName,
                                           TDBFFormat headerFormat);
  TDBFDBaseVII(const std::string& folder, const std::string& tableName, TDBFFormat headerFormat);

  bool IsTypeAllowed(char letter) override;
  bool IsNullableType(char letter, uint8_t flags) override;
  bool IsIndexableType(char letter) override;
  bool IsAutoIncrementField(int field) override;
  void FillFieldDescriptor(uint8_t* descriptor, TColumnInfo& column, int32_t& recordSize) override;
  void SetIndexFlag(uint8_t* descriptor, uint8_t constraintKind) override;
  void Open() override;
  bool OpenFile(bool readOnly, bool flag) override;
  char GetFieldType(int field) override;
  int32_t GetFieldSize(int field) override;
  uint8_t GetFieldDecimals(int field) override;
  bool IsMemoType(char letter) override;
  std::string GetFieldName(int field) override;
  bool IsFieldNull(int field) override;
  bool CanFieldReadNull(int field) override;
  void ReadFieldValue(Variant& value, int field) override;
  void WriteFieldValue(int field, TVirtualValue& value, bool appending) override;
  void GetFieldDesc(int field, int32_t& counter, TVirtualFieldDesc& desc) override;

  // The value of a property's data (Null: no value).
  Variant ReadPropertyValue(const TDBFDBase7StandardDescriptor& prop);
  // The 48-byte descriptors keep the primary key in byte 37; the 32-byte ones none.
  bool MarksPrimaryKeyField() const override { return false; }
  bool HasFieldPropertiesFrom(int field) const override;

  int64_t PropertiesOffset = 0;  // file offset of the field-properties block; 0: none
  std::vector<TDBFDBase7StandardDescriptor> Properties;

 protected:
  // The dBase VII key types + I @ O; the others as dBase IV.
  void EncodeIndexKey(TBytes& key, const Variant& r, char keyType) override;

 private:
  // Reads the field-properties block from the open stream.
  void ReadProperties();
  TDateTime ValueToTimeStamp(int field, const TVirtualValue& value);
};

}  // namespace travo

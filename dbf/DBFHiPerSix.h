// The HiPer-Six table: the dBase III layout with its own memo file (".SMT") and 10-byte memo
// references that hold the value's length and first block as little-endian integers:
// bytes 0-1 the number 1 when a value is stored, 2-5 the length, 6-9 the block. A field
// without value holds 10 blanks. The table has no index file.
#pragma once

#include <memory>
#include <string>

#include "dbf/DBFDBase.h"

namespace travo {

class TDBFHiPerSix : public TDBFDBase {
 public:
  static std::unique_ptr<TDBFDBase> Create(const std::string& folder, const std::string& tableName,
                                           TDBFFormat headerFormat);
  TDBFHiPerSix(const std::string& folder, const std::string& tableName, TDBFFormat headerFormat);

  // A length of 0 or less blanks the reference.
  void SetMemoBlock(int field, int32_t block, int32_t length) override;
  // The block and the length the record keeps (type word 1); 0 for none.
  int32_t GetMemoBlock(int field, int32_t& length) override;
  // Bits 0x80 and 0x08 of header byte 0 (0x65 becomes 0xED).
  void SetHasMemo(bool flag) override;
  TDBFMemoFormat GetMemoFileClass() override;
  TDBFIndexFileClass GetIndexFileClass() override;
  std::string GetMemoFileExt() override;
  std::string GetIndexFileExt() override;
  // An M field is null unless bytes 0-1 hold 1.
  bool IsFieldNull(int field) override;
  void ReadFieldValue(Variant& value, int field) override;
  int32_t NewMemoReferenceSize() const override { return 10; }
};

}  // namespace travo

// A small, independent writer of DBF table bytes for tests: header, 32- or 48-byte field
// descriptors, records and the end byte, laid out by hand from the file format so that the
// table reader is checked against bytes it did not write itself.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tests/dbf/DbfTestFiles.h"

namespace travo::testing {

struct DbfField {
  std::string Name;
  char Type = 'C';
  uint8_t Length = 1;
  uint8_t Decimals = 0;
  uint8_t Flags = 0;      // byte 18 (Visual FoxPro)
  uint32_t Counter = 0;   // dBase VII: next autoincrement value (bytes 42-45)
  uint8_t IndexFlag = 0;  // byte 31 (byte 37 in the dBase VII layout)
};

class DbfBuilder {
 public:
  explicit DbfBuilder(uint8_t version) : version_(version) {}

  DbfBuilder& Field(std::string name, char type, uint8_t length, uint8_t decimals = 0,
                    uint8_t flags = 0) {
    fields_.push_back({std::move(name), type, length, decimals, flags});
    return *this;
  }
  // Header byte 28 (table flags) and 29 (language driver).
  DbfBuilder& Flags(uint8_t tableFlags) {
    tableFlags_ = tableFlags;
    return *this;
  }
  DbfBuilder& Driver(uint8_t driver) {
    driver_ = driver;
    return *this;
  }
  // dBase VII layout: 68-byte header, 48-byte descriptors, driver name at byte 32.
  DbfBuilder& Level7(std::string driverName = "") {
    level7_ = true;
    driverName_ = std::move(driverName);
    return *this;
  }
  // Bytes between the descriptor terminator and the first record (Visual FoxPro: 263).
  DbfBuilder& Backlink(size_t bytes) {
    backlink_ = bytes;
    return *this;
  }
  // Given bytes between the descriptor terminator and the first record (a dBase VII
  // field-properties block); replaces Backlink.
  DbfBuilder& AfterTerminator(std::vector<uint8_t> bytes) {
    trailer_ = std::move(bytes);
    backlink_ = trailer_.size();
    return *this;
  }
  // The last field's autoincrement counter and production-index flag.
  DbfBuilder& Counter(uint32_t next) {
    fields_.back().Counter = next;
    return *this;
  }
  DbfBuilder& IndexFlag(uint8_t flag) {
    fields_.back().IndexFlag = flag;
    return *this;
  }
  // No deletion byte in front of each record (Codebase layout).
  DbfBuilder& NoDeletionByte() {
    deletionByte_ = false;
    return *this;
  }
  // Overrides of the computed header values (damaged headers).
  DbfBuilder& RecordCount(uint32_t n) {
    countOverride_ = n;
    hasCount_ = true;
    return *this;
  }
  DbfBuilder& RecordSize(uint16_t n) {
    sizeOverride_ = n;
    hasSize_ = true;
    return *this;
  }
  DbfBuilder& HeaderSize(uint16_t n) {
    headerOverride_ = n;
    hasHeader_ = true;
    return *this;
  }
  DbfBuilder& NoEndByte() {
    endByte_ = false;
    return *this;
  }

  // A record from raw field images, each padded with blanks (or cut) to its field's length.
  DbfBuilder& Record(const std::vector<std::string>& values, bool deleted = false) {
    std::string rec;
    if (deletionByte_) rec.push_back(deleted ? '*' : ' ');
    for (size_t i = 0; i < fields_.size(); ++i) {
      std::string v = i < values.size() ? values[i] : std::string();
      v.resize(fields_[i].Length, ' ');
      rec += v;
    }
    records_.push_back(rec);
    return *this;
  }

  uint16_t ComputedRecordSize() const {
    size_t size = deletionByte_ ? 1 : 0;
    for (const auto& f : fields_) size += f.Length;
    return static_cast<uint16_t>(size);
  }
  uint16_t ComputedHeaderSize() const {
    size_t headerLen = level7_ ? 68 : 32;
    size_t descLen = level7_ ? 48 : 32;
    return static_cast<uint16_t>(headerLen + descLen * fields_.size() + 1 + backlink_);
  }

  std::vector<uint8_t> Bytes() const {
    std::vector<uint8_t> out;
    const size_t headerLen = level7_ ? 68 : 32;
    const size_t descLen = level7_ ? 48 : 32;
    out.assign(headerLen, 0);
    out[0] = version_;
    out[1] = 124;  // 2024-05-17
    out[2] = 5;
    out[3] = 17;
    Put32(out, 4, hasCount_ ? countOverride_ : static_cast<uint32_t>(records_.size()));
    Put16(out, 8, hasHeader_ ? headerOverride_ : ComputedHeaderSize());
    Put16(out, 10, hasSize_ ? sizeOverride_ : ComputedRecordSize());
    out[28] = tableFlags_;
    out[29] = driver_;
    if (level7_)
      std::memcpy(&out[32], driverName_.data(), std::min<size_t>(driverName_.size(), 31));
    uint32_t offset = deletionByte_ ? 1 : 0;
    for (const auto& f : fields_) {
      std::vector<uint8_t> d(descLen, 0);
      size_t nameMax = level7_ ? 32 : 11;
      std::memcpy(d.data(), f.Name.data(), std::min(f.Name.size(), nameMax));
      if (level7_) {
        d[32] = static_cast<uint8_t>(f.Type);
        d[33] = f.Length;
        d[34] = f.Decimals;
        d[37] = f.IndexFlag;
        Put32(d, 42, f.Counter);
      } else {
        d[11] = static_cast<uint8_t>(f.Type);
        Put32(d, 12, offset);
        d[16] = f.Length;
        d[17] = f.Decimals;
        d[18] = f.Flags;
        d[31] = f.IndexFlag;
      }
      offset += f.Length;
      out.insert(out.end(), d.begin(), d.end());
    }
    out.push_back(0x0D);
    if (!trailer_.empty())
      out.insert(out.end(), trailer_.begin(), trailer_.end());
    else
      out.insert(out.end(), backlink_, 0);
    for (const auto& r : records_) out.insert(out.end(), r.begin(), r.end());
    if (endByte_) out.push_back(0x1A);
    return out;
  }

  void Write(const std::string& fileName) const { WriteFileBytes(fileName, Bytes()); }

  // Little-endian field images for binary fields.
  static std::string LE32(int32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i)
      s[i] = static_cast<char>((static_cast<uint32_t>(v) >> (8 * i)) & 0xFF);
    return s;
  }
  static std::string LE64(uint64_t v) {
    std::string s(8, '\0');
    for (int i = 0; i < 8; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
  }
  static std::string Double(double d) {
    uint64_t u;
    std::memcpy(&u, &d, 8);
    return LE64(u);
  }

 private:
  static void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v & 0xFF);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
  }
  static void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>((v >> (8 * i)) & 0xFF);
  }

  uint8_t version_;
  std::vector<DbfField> fields_;
  std::vector<std::string> records_;
  uint8_t tableFlags_ = 0;
  uint8_t driver_ = 0;
  bool level7_ = false;
  std::string driverName_;
  size_t backlink_ = 0;
  std::vector<uint8_t> trailer_;
  bool deletionByte_ = true;
  bool endByte_ = true;
  uint32_t countOverride_ = 0;
  uint16_t sizeOverride_ = 0;
  uint16_t headerOverride_ = 0;
  bool hasCount_ = false, hasSize_ = false, hasHeader_ = false;
};

}  // namespace travo::testing

// The byte layout of a table file's header and field descriptors, and a view that names the
// parts of one descriptor. Two descriptor layouts exist: the 32-byte one of dBase III to Visual
// FoxPro, and the 48-byte one of dBase VII tables with the dBase VII header (level 7).
//
// 32 bytes: name 0-10 (zero-padded), letter 11, offset in the record 12-15 (FoxPro), length 16,
// decimals 17 (the high byte of a wide C length in FoxPro 2 and Clipper files), flags 18 (Visual
// FoxPro), autoincrement next value 19-22 and step 23 (Visual FoxPro), production-index mark 31
// (dBase IV and V).
// 48 bytes: name 0-31, letter 32, length 33, decimals 34, production-index mark 37,
// autoincrement next value 42-45.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

#include "platform/Endian.h"

namespace travo {

// Header offsets.
constexpr size_t DBFHeaderVersion = 0;      // version byte; bit 0x80: a memo file (most formats)
constexpr size_t DBFHeaderDate = 1;         // 3 bytes: year (from HeaderYearBase), month, day
constexpr size_t DBFHeaderRecordCount = 4;  // 4 bytes
constexpr size_t DBFHeaderDataOffset = 8;   // 2 bytes: the header's size, the first record's offset
constexpr size_t DBFHeaderRecordSize = 10;  // 2 bytes
constexpr size_t DBFHeaderTableFlags = 28;  // see DBFTableHasIndex, DBFTableHasMemo
constexpr size_t DBFHeaderDriverId = 29;    // the code page's language driver
constexpr size_t DBFHeaderDriverName = 32;  // dBase VII header: the language driver's name
// Bits of the table flags byte.
constexpr uint8_t DBFTableHasIndex = 0x01;  // a production index (MDX, CDX)
constexpr uint8_t DBFTableHasMemo = 0x02;   // a memo file (FoxPro)

// Bits of a Visual FoxPro descriptor's flags byte (Flags()).
constexpr uint8_t DBFFieldSystem = 0x01;         // hidden from the user (the null-flags field)
constexpr uint8_t DBFFieldNullable = 0x02;       // the field has a null bit of its own
constexpr uint8_t DBFFieldBinary = 0x04;         // binary data: no code page conversion
constexpr uint8_t DBFFieldAutoIncrement = 0x08;  // the next value and step are kept in 19-23

// One field descriptor: Byte is uint8_t for a descriptor being written, const uint8_t for one
// being read. The view holds no bytes of its own; the bytes must outlive it.
template <class Byte>
class TDBFDescriptorView {
  static_assert(std::is_same_v<std::remove_const_t<Byte>, uint8_t>);
  static constexpr bool Writable = !std::is_const_v<Byte>;

 public:
  static constexpr size_t Size32 = 32;
  static constexpr size_t Size48 = 48;
  // The 48-byte layout: where the next autoincrement value is kept (4 bytes).
  static constexpr size_t NextAutoIncrementAt = 42;

  TDBFDescriptorView(Byte* bytes, bool level7) : p_(bytes), level7_(level7) {}
  TDBFDescriptorView(std::span<Byte> bytes, bool level7) : p_(bytes.data()), level7_(level7) {}

  bool IsLevel7() const { return level7_; }
  Byte* Data() const { return p_; }

  // The stored name, zero-padded: 11 bytes, or 32 in the 48-byte layout.
  std::span<Byte> NameBytes() const { return {p_, level7_ ? size_t{32} : size_t{11}}; }
  char Letter() const { return static_cast<char>(p_[LetterAt()]); }
  // The length byte (a wide C length adds HighLength() << 8).
  uint8_t Length() const { return p_[LengthAt()]; }
  uint8_t Decimals() const { return p_[DecimalsAt()]; }
  // The decimals byte of the 32-byte layout, the high length byte of a wide C field.
  uint8_t HighLength() const { return p_[17]; }
  // The 32-byte layout only: Visual FoxPro's field flags and the FoxPro record offset.
  uint8_t Flags() const { return p_[18]; }
  uint32_t Offset() const { return LoadLE32(p_ + 12); }
  uint8_t IndexMark() const { return p_[IndexMarkAt()]; }
  // The 48-byte layout only: the next autoincrement value.
  uint32_t NextAutoIncrement() const { return LoadLE32(p_ + NextAutoIncrementAt); }

  void SetLetter(char letter) const
    requires Writable
  {
    p_[LetterAt()] = static_cast<uint8_t>(letter);
  }
  void SetLength(uint8_t length) const
    requires Writable
  {
    p_[LengthAt()] = length;
  }
  void SetDecimals(uint8_t decimals) const
    requires Writable
  {
    p_[DecimalsAt()] = decimals;
  }
  void SetFlags(uint8_t flags) const
    requires Writable
  {
    p_[18] = flags;
  }
  void SetOffset(uint32_t offset) const
    requires Writable
  {
    StoreLE32(p_ + 12, offset);
  }
  void SetIndexMark(uint8_t mark) const
    requires Writable
  {
    p_[IndexMarkAt()] = mark;
  }
  void SetNextAutoIncrement(uint32_t next) const
    requires Writable
  {
    StoreLE32(p_ + NextAutoIncrementAt, next);
  }

 private:
  size_t LetterAt() const { return level7_ ? 32 : 11; }
  size_t LengthAt() const { return level7_ ? 33 : 16; }
  size_t DecimalsAt() const { return level7_ ? 34 : 17; }
  size_t IndexMarkAt() const { return level7_ ? 37 : 31; }

  Byte* p_;
  bool level7_;
};

using TDBFDescriptor = TDBFDescriptorView<uint8_t>;
using TDBFConstDescriptor = TDBFDescriptorView<const uint8_t>;

}  // namespace travo

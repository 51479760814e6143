// The field letters of table files and what each one means: one row per letter (two where the
// formats give a letter different meanings), read by everything that validates, creates, maps
// or indexes a field by its letter. Adding a letter is adding its row here.
//
// A row names the formats it describes (a mask over TDBFFormat); the rows of one letter never
// share a format. Beside that, each row says in which formats a table accepts the letter, can
// index it, and keeps its value in the memo file.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "dbf/DBFColumnReader.h"
#include "dbf/DBFConsts.h"
#include "dbf/DBFDescriptor.h"
#include "foundation/DBFDataTypes.h"

namespace travo {

// A set of formats: bit f stands for TDBFFormat f.
using TDBFFormatMask = uint16_t;

constexpr TDBFFormatMask DBFFormatBit(TDBFFormat format) {
  return static_cast<TDBFFormatMask>(1u << format);
}
constexpr bool DBFInFormats(TDBFFormatMask mask, TDBFFormat format) {
  return format < DBFFormatCount && (mask & DBFFormatBit(format)) != 0;
}

// How the length byte(s) of a descriptor are checked when a table is opened.
enum TDBFSizeRule : uint8_t {
  srText,        // 1-254; 0 or 255 where metadata errors are ignored; 256 up as a wide length
  srNumber,      // 1-32; 0 or over 32 where metadata errors are ignored
  srFixed,       // FixedSize; longer where metadata errors are ignored
  srExact,       // FixedSize, always: the value is always decoded from that many bytes
  srAnyLength,   // 1 and up
  srUnsupported  // a known letter whose values the engine cannot read or write
};

// What a new record holds in the field before a value is written.
enum TDBFBlankFill : uint8_t {
  bfBlanks,      // spaces
  bfZeros,       // zero bytes (a binary value)
  bfMemoBlock    // zero bytes when 4 wide (a binary memo block number), else spaces
};

struct TDBFFieldTrait {
  char Letter;
  TDBFFormatMask Formats;    // the formats this row describes
  TDBFFormatMask Allowed;    // formats whose tables accept the letter
  TDBFFormatMask Indexable;  // formats that can build an index tag on the field alone
  TDBFFormatMask Memo;       // formats keeping the value in the memo file
  TDBFDataType TypeCode;
  int32_t DefaultLength;     // of a new column declared without one; 0: it needs one
  TDBFSizeRule SizeRule;
  uint8_t FixedSize;         // srFixed, srExact
  TDBFBlankFill Blank;
  TDBFReadKind ReadKind;     // how the column reader decodes it; rkGeneral: the table does
  char KeyTypeMdx;           // key type of an MDX tag (header format other than dBase VII)
  char KeyTypeMdxVII;        // key type of an MDX tag under the dBase VII header
  char KeyTypeCdx;           // key type of a CDX tag; 0: none of these can index it
  bool MemoReference;        // the record holds a memo block number
  bool ReportsLength;        // a column description gives the field's length
  bool HasDecimals;          // the descriptor's decimals count digits after the point
  bool BinaryFlag;           // Visual FoxPro marks a new field binary (descriptor flag)
  bool LengthBit;            // Visual FoxPro keeps a null-flags bit for a shorter value
  std::string_view SQLNames; // the SQL type names of column definitions, space separated
};

// Every row, in the order the SQL type names are registered.
std::span<const TDBFFieldTrait> DBFFieldTraits();

// The row of a letter in tables of a format; nullptr when no row names the letter there.
const TDBFFieldTrait* DBFFindFieldTrait(char letter, TDBFFormat format);

// The kind of field a row describes in messages: its first SQL name in lower case ("picture").
std::string DBFFieldKindName(const TDBFFieldTrait& trait);

// Whether a descriptor's length fits the row's rule. ignoreErrors: metadata errors are ignored;
// wideLength: the descriptor holds a wide character length (FoxPro 2, Clipper).
bool DBFFieldSizeFits(const TDBFFieldTrait& trait, int32_t size, bool ignoreErrors,
                      bool wideLength);

// Whether a new record holds zero bytes in a field of this row and size.
constexpr bool DBFBlankIsZeros(const TDBFFieldTrait& trait, int32_t size) {
  return trait.Blank == bfZeros || (trait.Blank == bfMemoBlock && size == 4);
}

// Visual FoxPro's null-flags field -------------------------------------------------------------

// The letter of the field whose bits are the other fields' null and length bits.
constexpr char DBFNullFlagsLetter = '0';

// Per letter: the field takes a length bit (its row's LengthBit).
extern const std::array<bool, 256> DBFLengthBitLetters;

// The bits one field owns, numbered from 1; 0: none.
struct TDBFFieldBits {
  int32_t Length = 0;
  int32_t Null = 0;
};

// Numbers the bits along the descriptors in field order: a field with a length bit takes it
// first, then a nullable field takes its null bit; the null-flags field takes none.
class TDBFFieldBitCounter {
 public:
  // used: the bits the fields before the first one given already took.
  explicit TDBFFieldBitCounter(int32_t used = 0) : used_(used) {}

  // Whether a field with this letter and these flags takes any bit.
  static bool TakesBits(char letter, uint8_t flags) {
    return letter != DBFNullFlagsLetter && (DBFLengthBitLetters[static_cast<uint8_t>(letter)] ||
                                            (flags & DBFFieldNullable) != 0);
  }

  // The bits of the next field.
  TDBFFieldBits Next(char letter, uint8_t flags) {
    TDBFFieldBits bits;
    if (letter == DBFNullFlagsLetter) return bits;
    if (DBFLengthBitLetters[static_cast<uint8_t>(letter)]) bits.Length = ++used_;
    if ((flags & DBFFieldNullable) != 0) bits.Null = ++used_;
    return bits;
  }

  // The bits taken so far.
  int32_t Used() const { return used_; }

 private:
  int32_t used_;
};

}  // namespace travo

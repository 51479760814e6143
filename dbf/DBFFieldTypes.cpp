#include "dbf/DBFFieldTypes.h"

#include <array>

#include "platform/Locale.h"

namespace travo {

namespace {

constexpr TDBFFormatMask kAll = (1u << DBFFormatCount) - 1;
constexpr TDBFFormatMask kV = DBFFormatBit(dfdBaseV);
constexpr TDBFFormatMask kVII = DBFFormatBit(dfdBaseVII);
constexpr TDBFFormatMask kVFP = DBFFormatBit(dfVisualFoxPro);
// B is a double in Visual FoxPro (and for a format not yet known), a binary memo elsewhere.
constexpr TDBFFormatMask kDoubleB = kVFP | DBFFormatBit(dfAuto);

// Columns: letter, formats of the row, allowed, indexable, memo; type code, default length, size
// rule, fixed size, blank; read kind; MDX, dBase VII MDX and CDX key types; memo reference,
// reports length, decimals, binary flag, length bit; SQL names.
constexpr TDBFFieldTrait kTraits[] = {
    {'C', kAll, kAll, kAll, 0, dbfChar, 254, srText, 0, bfBlanks, rkText,
     'C', 'C', 'C', false, true, false, false, false, "CHAR"},
    {'Y', kAll, kVFP, kVFP, 0, dbfCurrency, 8, srFixed, 8, bfZeros, rkCurrency,
     0, 0, 'Y', false, false, false, true, false, "CURRENCY"},
    {'N', kAll, kAll, kAll, 0, dbfNumeric, 20, srNumber, 0, bfBlanks, rkNumber,
     'N', 'N', 'N', false, true, true, false, false, "NUMBER NUMERIC"},
    // A float field is keyed as a number in MDX tags, as dBase IV keys one.
    {'F', kAll, kV | kVII | kVFP, kV | kVFP, 0, dbfNumeric, 20, srNumber, 0, bfBlanks, rkNumber,
     'N', 'N', 'F', false, true, true, false, false, "FLOAT"},
    {'D', kAll, kAll, kAll, 0, dbfDate, 8, srFixed, 8, bfBlanks, rkDate,
     'D', 'D', 'D', false, false, false, false, false, "DATE"},
    {'T', kAll, kVFP, kVFP, 0, dbfTime, 8, srFixed, 8, bfZeros, rkDateTime,
     0, 0, 'T', false, false, false, true, false, "TIME DATETIME"},
    {'@', kAll, kVII, kVII, 0, dbfTime, 8, srFixed, 8, bfZeros, rkGeneral,
     0, '@', 0, false, false, false, false, false, "TIMESTAMP"},
    {'B', kDoubleB, kVFP, kVFP, 0, dbfDouble, 10, srFixed, 8, bfZeros, rkDouble,
     0, 0, 'B', false, false, false, true, false, "BINARY"},
    {'B', kAll & ~kDoubleB, kV | kVII, 0, kVII, dbfBlob, 10, srAnyLength, 0, bfBlanks, rkGeneral,
     0, 0, 0, true, false, false, false, false, "BINARY"},
    {'I', kAll, kVII | kVFP, kVII | kVFP, 0, dbfInteger, 4, srFixed, 4, bfZeros, rkInteger,
     0, 'I', 'I', false, false, false, true, false, "INT INTEGER"},
    {'L', kAll, kAll, 0, 0, dbfLogical, 1, srFixed, 1, bfBlanks, rkLogical,
     0, 0, 0, false, false, false, false, false, "LOGICAL"},
    {'M', kAll, kAll, 0, kAll, dbfMemo, 10, srAnyLength, 0, bfMemoBlock, rkMemoBlock,
     0, 0, 0, true, false, false, false, false, "MEMO"},
    // CDX tags key general, picture and blob fields as integers (their block numbers).
    {'G', kAll, kV | kVII | kVFP, 0, kAll & ~kVII, dbfBlob, 10, srAnyLength, 0, bfMemoBlock,
     rkMemoBlock, 0, 0, 'I', true, false, false, false, false, "GENERAL"},
    {'P', kAll, kVFP, 0, 0, dbfBlob, 0, srUnsupported, 0, bfBlanks, rkGeneral,
     0, 0, 'I', false, false, false, false, false, "PICTURE"},
    {'+', kAll, kVII | kVFP, kVII | kVFP, 0, dbfAutoincrement, 4, srFixed, 4, bfZeros, rkInteger,
     0, '+', 0, false, false, false, false, false, "AUTOINC"},
    // Always decoded as eight bytes: no other length is accepted, even from a damaged header.
    {'O', kAll, kV | kVII, kV, 0, dbfDouble, 8, srExact, 8, bfZeros, rkGeneral,
     0, 'O', 0, false, false, false, false, false, "DOUBLE"},
    {'W', kAll, kVFP, 0, kVII | kVFP, dbfBlob, 10, srAnyLength, 0, bfMemoBlock, rkMemoBlock,
     0, 0, 'I', true, false, false, false, false, "BLOB"},
    {'Q', kAll, kVFP, kVFP, 0, dbfBlob, 0, srText, 0, bfBlanks, rkGeneral,
     0, 0, 'Q', false, true, false, false, true, "VARBINARY"},
    {'V', kAll, kVFP, kVFP, 0, dbfVarChar, 254, srText, 0, bfBlanks, rkGeneral,
     0, 0, 'V', false, true, false, false, true, "VARCHAR"},
    // The null-flags field: its bytes are the other fields' null and length bits.
    {'0', kAll, kVFP, 0, 0, dbfVarBinary, 0, srAnyLength, 0, bfZeros, rkGeneral,
     0, 0, 0, false, false, false, false, false, "NULLFLAGS"},
};

constexpr size_t kTraitCount = std::size(kTraits);

// The first row of each letter (kTraitCount: none); the rows of one letter are adjacent.
constexpr std::array<uint8_t, 256> FirstRows() {
  std::array<uint8_t, 256> first{};
  first.fill(static_cast<uint8_t>(kTraitCount));
  for (size_t i = kTraitCount; i-- > 0;) first[static_cast<uint8_t>(kTraits[i].Letter)] = i;
  return first;
}

constexpr std::array<uint8_t, 256> kFirstRow = FirstRows();

constexpr bool RowsAreSound() {
  for (size_t i = 0; i < kTraitCount; ++i) {
    for (size_t j = i + 1; j < kTraitCount; ++j) {
      if (kTraits[i].Letter != kTraits[j].Letter) continue;
      if (j != i + 1 && kTraits[j - 1].Letter != kTraits[i].Letter) return false;
      if ((kTraits[i].Formats & kTraits[j].Formats) != 0) return false;
    }
  }
  return true;
}
static_assert(RowsAreSound(), "the rows of a letter are adjacent and share no format");

static_assert(kTraitCount < 255);

constexpr const TDBFFieldTrait* FindTrait(char letter, TDBFFormat format) {
  for (size_t i = kFirstRow[static_cast<uint8_t>(letter)];
       i < kTraitCount && kTraits[i].Letter == letter; ++i) {
    if (DBFInFormats(kTraits[i].Formats, format)) return &kTraits[i];
  }
  return nullptr;
}

// A map by letter of one column of the rows describing a format.
template <class T>
constexpr std::array<T, 256> ByLetter(TDBFFormat format, T TDBFFieldTrait::*column) {
  std::array<T, 256> map{};
  for (const TDBFFieldTrait& t : kTraits)
    if (DBFInFormats(t.Formats, format)) map[static_cast<uint8_t>(t.Letter)] = t.*column;
  return map;
}

}  // namespace

std::span<const TDBFFieldTrait> DBFFieldTraits() { return kTraits; }

const TDBFFieldTrait* DBFFindFieldTrait(char letter, TDBFFormat format) {
  return FindTrait(letter, format);
}

std::string DBFFieldKindName(const TDBFFieldTrait& trait) {
  return AsciiLowerCase(trait.SQLNames.substr(0, trait.SQLNames.find(' ')));
}

bool DBFFieldSizeFits(const TDBFFieldTrait& trait, int32_t size, bool ignoreErrors,
                      bool wideLength) {
  switch (trait.SizeRule) {
    case srText:
      return (size >= 1 && size <= 254) || (ignoreErrors && (size == 0 || size == 255)) ||
             (wideLength && size >= 256);
    case srNumber:
      return (size >= 1 && size <= 32) || (ignoreErrors && (size == 0 || size > 32));
    case srFixed:
      return size == trait.FixedSize || (ignoreErrors && size > trait.FixedSize);
    case srExact:
      return size == trait.FixedSize;
    case srAnyLength:
      return size >= 1;
    case srUnsupported:
      return false;
  }
  return false;
}

// The maps by letter that DBFConsts.h declares. The default lengths are the same in every
// format's rows; the key types follow the formats whose index files use them.
const std::array<int32_t, 256> DBFDefaultFieldLength =
    ByLetter(dfVisualFoxPro, &TDBFFieldTrait::DefaultLength);
const std::array<char, 256> DBFKeyTypesIII = ByLetter(dfdBaseIV, &TDBFFieldTrait::KeyTypeMdx);
const std::array<char, 256> DBFKeyTypesVII =
    ByLetter(dfdBaseVII, &TDBFFieldTrait::KeyTypeMdxVII);
const std::array<bool, 256> DBFLengthBitLetters =
    ByLetter(dfVisualFoxPro, &TDBFFieldTrait::LengthBit);
const std::array<char, 256> DBFKeyTypesFoxPro =
    ByLetter(dfVisualFoxPro, &TDBFFieldTrait::KeyTypeCdx);

}  // namespace travo

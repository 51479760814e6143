// The option enumerations of the DBF engine with their names, and the process-wide constant
// tables about field types and code pages: the type letters each table variant accepts, indexes
// and keeps in its memo file, the type code of each letter, default field lengths, index key
// sizes and key types, the maps from SQL type names and virtual-layer type codes to letters, and
// per language driver its Windows code page, driver byte and driver-name suffix. What they say
// of each letter comes from its row in DBFFieldTypes.
//
// The tables are built once (constant-initialised or on first use) and only read afterwards.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/CRTypes.h"
#include "foundation/DBFDataTypes.h"

namespace travo {

// Option enumerations --------------------------------------------------------------------------
// The enumerator names are also text: connection-string values and messages use them.

enum TDBFFormat : uint8_t {
  dfAuto,
  dfdBaseIII,
  dfdBaseIV,
  dfdBaseV,
  dfdBaseVII,
  dfFoxPro2,
  dfVisualFoxPro,
  dfHiPerSix,
  dfCodebase,
  dfClipper
};

enum TDBFConnectMode : uint8_t { cmShared, cmExclusive, cmUnsafe };

enum TDBFIndexKind : uint8_t { ikNative, ikLocal };
// The table's production index file: none, an .MDX (dBase IV, V, VII) or a .CDX (FoxPro family).
enum TDBFNativeIndexKind : uint8_t { niNone, niMDX, niCDX };

enum TDBFIdentifierCase : uint8_t { icOriginal, icLower, icUpper };

// The language drivers (code pages) the engine knows.
enum TDBFCodePage : uint8_t {
  dpDefault,
  dpUnitedStatesOEM,
  dpGreekDOS437G,
  dpWesternEuropeanDOS,
  dpCentralEuropeanDOS,
  dpTurkishDOS,
  dpPortugueseDOS,
  dpIcelandicDOS,
  dpFrenchCanadianDOS,
  dpNordicDOS,
  dpCyrillicDOS,
  dpThai,
  dpJapanese,
  dpChineseSimplified,
  dpChineseTraditional,
  dpKorean,
  dpCentralEuropeanANSI,
  dpCyrillicANSI,
  dpWindowsANSILatin1,
  dpGreekANSI,
  dpTurkishANSI,
  dpHebrewANSI,
  dpArabicANSI,
  dpBalticANSI,
  dpStandartMacintosh,
  dpDanishDOS,
  dpDutchDOS,
  dpDutchDOSInternational,
  dpFinnishDOS,
  dpFrenchDOS,
  dpFrenchDOSInternational,
  dpGermanDOS,
  dpGermanDOSInternational,
  dpItalianDOS,
  dpItalianDOSInternational,
  dpJapaneseShiftJIS,
  dpSpanishDOSInternational,
  dpSwedishDOS,
  dpSwedishDOSInternational,
  dpNorwegianDOS,
  dpSpanishDOS,
  dpEnglishDOSGreatBritain,
  dpEnglishDOSGreatBritainInt,
  dpEnglishDOSUnitedStates,
  dpFrenchDOSCanada,
  dpFrenchDOSCanadaInt,
  dpCzechDOS,
  dpHungarianDOS,
  dpPolishDOS,
  dpPortugueseDOSInternational,
  dpRussianDOS,
  dpEnglishDOSUnitedStatesInt,
  dpRomanianDOS,
  dpChineseGBK,
  dpKoreanANSI,
  dpChineseBig5,
  dpThaiANSI,
  dpWesternEuropeanANSI,
  dpSpanishANSI,
  dpKamenickyCzechDOS,
  dpMazoviaPolishDOS,
  dpGreekDOS,
  dpSlovenianDOS,
  dpTurkishOEM,
  dpRussianMacintosh,
  dpEasternEuropianMacintosh,
  dpGreekMacintosh
};

constexpr int DBFFormatCount = 10;
constexpr int DBFConnectModeCount = 3;
constexpr int DBFIndexKindCount = 2;
constexpr int DBFIdentifierCaseCount = 3;
constexpr int DBFCodePageCount = 67;

// Names tables, indexed by value.
extern const std::array<std::string_view, DBFFormatCount> DBFFormatNames;
extern const std::array<std::string_view, DBFConnectModeCount> DBFConnectModeNames;
extern const std::array<std::string_view, DBFIndexKindCount> DBFIndexKindNames;
extern const std::array<std::string_view, DBFIdentifierCaseCount> DBFIdentifierCaseNames;
extern const std::array<std::string_view, DBFCodePageCount> DBFCodePageNames;

// The enumerator name of a value ("dfdBaseVII"); a value outside the enumeration gives its
// number in decimal.
std::string GetEnumName(TDBFFormat value);
std::string GetEnumName(TDBFConnectMode value);
std::string GetEnumName(TDBFIndexKind value);
std::string GetEnumName(TDBFIdentifierCase value);
std::string GetEnumName(TDBFCodePage value);
// A format as the DBFFormat connection key spells it ("dBaseVII"), for messages to users.
std::string DBFFormatKeyName(TDBFFormat value);

// The value an enumerator name stands for, the name compared ignoring ASCII case; false (value
// untouched) when no enumerator has that name.
bool TryGetEnumValue(std::string_view name, TDBFFormat& value);
bool TryGetEnumValue(std::string_view name, TDBFConnectMode& value);
bool TryGetEnumValue(std::string_view name, TDBFIndexKind& value);
bool TryGetEnumValue(std::string_view name, TDBFIdentifierCase& value);
bool TryGetEnumValue(std::string_view name, TDBFCodePage& value);

// Field type codes -------------------------------------------------------------------------------

// One registered type: its code and the name the provider's type map registers.
struct TDBFDataTypeName {
  TDBFDataType Code;
  std::string_view Name;
};
// The 14 registered names ("Char" .. "Autoincrement") in code order.
extern const std::array<TDBFDataTypeName, 14> DBFDataTypeNames;
// The registered name of a code; empty for a code without one (506 among them).
std::string_view DBFDataTypeName(uint16_t code);

// The type code of a field letter (the descriptor's type byte) in a table of the given format:
// B is a double in Visual FoxPro tables (and in a table object whose format is dfAuto), a blob
// everywhere else. Any letter outside the table raises "Unknown field type %s" with the letter.
TDBFDataType DBFLetterToDataType(char letter, TDBFFormat format);

// The record-buffer kind (TDataKind) of a type code as a column description reports it: 503 is
// dkFloat with decimals, else dkBigInt; 506 gives dkTimeStamp. Codes without a kind raise
// "Unknown dbfType %d".
uint16_t DBFDataTypeToDataKind(uint16_t code, bool hasDecimals);

// Letters per variant ----------------------------------------------------------------------------
// The sets a table class answers through IsTypeAllowed, IsIndexableType and IsMemoType. dBase V,
// dBase VII and Visual FoxPro have sets of their own; every other format (dBase III and IV,
// FoxPro 2 and Codebase, HiPer-Six, Clipper, and dfAuto) the base sets: allowed C D L M N,
// indexable C D N, memo G M.

bool DBFIsTypeAllowed(TDBFFormat format, char letter);
bool DBFIsIndexableType(TDBFFormat format, char letter);
bool DBFIsMemoType(TDBFFormat format, char letter);

// Lengths and key types, indexed by letter (as an unsigned byte) -------------------------------

// Default length of a new column by letter; 0 where the letter has none (Q, P, 0 and every
// unknown letter).
extern const std::array<int32_t, 256> DBFDefaultFieldLength;

// Key length by key-type letter: N 12, F 4, D 8, @ 8, O 8, B 8, I 4, + 4; 0 for every other
// letter, meaning that the key is as long as the field. (A CDX tag on an N field uses 8.)
extern const std::array<int32_t, 256> DBFIndexKeySize;

// Key-type letter of a new index tag by field letter; 0 = the field cannot be indexed.
extern const std::array<char, 256> DBFKeyTypesIII;    // MDX tags, header format other than VII
extern const std::array<char, 256> DBFKeyTypesVII;    // MDX tags, dBase VII header format
extern const std::array<char, 256> DBFKeyTypesFoxPro; // CDX tags

inline int32_t DBFDefaultLengthOf(char letter) {
  return DBFDefaultFieldLength[static_cast<uint8_t>(letter)];
}
inline int32_t DBFKeySizeOf(char keyType) {
  return DBFIndexKeySize[static_cast<uint8_t>(keyType)];
}
inline char DBFKeyTypeOf(const std::array<char, 256>& map, char fieldLetter) {
  return map[static_cast<uint8_t>(fieldLetter)];
}

// SQL type names and virtual type codes -----------------------------------------------------------

// The 22 SQL type names of column definitions with their letters (unsorted, keys compared
// ignoring ASCII case). Built on first use, read-only afterwards.
const TIntValueStringList& DBFSQLTypeNames();

// Letter per virtual-layer type code 5000..5040, indexed by code - 5000; 0 = no letter.
extern const std::array<char, 41> DBFVirtualTypeLetters;

// Letter per dBase VII field-property type code 0..14; 0 = no letter.
extern const std::array<char, 15> DBFPropertyTypeLetters;

// The letter of a new column: by its declared type name when it has one (upper-cased and looked
// up in DBFSQLTypeNames; an absent name raises "Unknown type "%s" of the field "%s""), otherwise
// by its virtual type code (a code outside 5000..5040 or without a letter raises "Unknown field
// DB type %d of the field "%s""). Whether the table accepts the letter is the table's test.
char DBFColumnTypeLetter(std::string_view typeName, uint16_t virtualTypeCode,
                         std::string_view columnName);

// Code pages and language drivers -----------------------------------------------------------------

// Windows code page per driver (0 for dpDefault).
extern const std::array<uint32_t, DBFCodePageCount> DBFWindowsCodePages;
// Driver byte per driver: header byte 29 and MDX files (0 for dpDefault).
extern const std::array<uint8_t, DBFCodePageCount> DBFDriverIds;
// Closing part of a dBase VII driver name (empty for dpDefault, dpFrenchCanadianDOS,
// dpBalticANSI and dpRomanianDOS).
extern const std::array<std::string_view, DBFCodePageCount> DBFDriverSuffixes;

}  // namespace travo

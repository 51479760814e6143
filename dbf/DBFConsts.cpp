/*
 * Holds the lookup tables behind the engine's option names, field letters and code pages, and the
 * functions that read them. The name tables and the three code page tables are positional: an
 * entry's index is the enumerator's value, so the order of the enumeration and of its tables must
 * change together. Questions about a letter go to its row in the field traits, found by
 * DBFFindFieldTrait for one format, and the row's format sets give the answer. A new column gets
 * its letter from its SQL type name, or from the virtual type code when it has no name. The SQL
 * name list is built on its first use; the arrays defined here are constants.
 */
#include "dbf/DBFConsts.h"

#include <memory>

#include "dbf/DBFFieldTypes.h"

#include "foundation/MemData.h"
#include "platform/Format.h"
#include "platform/Locale.h"

namespace travo {

namespace {

// A letter as message text: printable ASCII as it is, any other byte as "#<code>" so that a
// damaged descriptor never puts a control byte or broken UTF-8 into a message.
std::string LetterText(char letter) {
  // The cast comes first because char may be signed: byte 0x8D has to print as "#141", not as a
  // negative number.
  auto b = static_cast<uint8_t>(letter);
  if (b >= 0x20 && b < 0x7F) return std::string(1, letter);
  return "#" + std::to_string(b);
}

// The value is unsigned, so one upper bound covers every bad input. An enumeration holding 12 in a
// table of 10 names gives "12" and never reads past the array.
template <size_t N>
std::string NameOf(const std::array<std::string_view, N>& names, unsigned value) {
  if (value < N) return std::string(names[value]);
  return std::to_string(value);
}

// Linear search whose result doubles as the enumerator's value, which works because the
// enumerations count from 0 without gaps. Not found is -1, since 0 is a real entry.
template <size_t N>
int FindName(const std::array<std::string_view, N>& names, std::string_view name) {
  for (size_t i = 0; i < N; ++i)
    if (SameText(names[i], name)) return static_cast<int>(i);
  return -1;
}

// E is deduced from the output argument, so each TryGetEnumValue overload only picks its table.
// The value is written after the search succeeds, which lets a caller preset a default and keep it
// when the name is unknown.
template <class E, size_t N>
bool TryFind(const std::array<std::string_view, N>& names, std::string_view name, E& value) {
  int i = FindName(names, name);
  if (i < 0) return false;
  value = static_cast<E>(i);
  return true;
}

template <class T>
struct LetterEntry {
  char Letter;
  T Value;
};

// Spreads a short list of letters over a table with a slot for every byte value, so that a lookup
// needs no range check. Letters not listed keep T's zero value, and a letter listed twice takes
// its last entry. Being constexpr, it lets DBFIndexKeySize be ready before any dynamic
// initialisation runs.
template <class T, size_t N>
constexpr std::array<T, 256> ByLetter(const LetterEntry<T> (&entries)[N]) {
  std::array<T, 256> table{};
  // Without the unsigned cast a letter above 0x7F could become a negative index.
  for (const auto& e : entries) table[static_cast<uint8_t>(e.Letter)] = e.Value;
  return table;
}

// By key type, not by field letter.
constexpr LetterEntry<int32_t> kKeySizes[] = {{'N', 12}, {'F', 4}, {'D', 8}, {'@', 8},
                                              {'O', 8},  {'B', 8}, {'I', 4}, {'+', 4}};

// Finding a row is not enough: the row's Allowed set must also contain the format. Null therefore
// means either an unknown letter or a known one that this format does not accept.
const TDBFFieldTrait* AllowedTrait(TDBFFormat format, char letter) {
  const TDBFFieldTrait* trait = DBFFindFieldTrait(letter, format);
  return trait != nullptr && DBFInFormats(trait->Allowed, format) ? trait : nullptr;
}

}  // namespace

// Names ----------------------------------------------------------------------------------------

const std::array<std::string_view, DBFFormatCount> DBFFormatNames = {
    "dfAuto",      "dfdBaseIII",     "dfdBaseIV",  "dfdBaseV",   "dfdBaseVII",
    "dfFoxPro2",   "dfVisualFoxPro", "dfHiPerSix", "dfCodebase", "dfClipper"};

const std::array<std::string_view, DBFConnectModeCount> DBFConnectModeNames = {
    "cmShared", "cmExclusive", "cmUnsafe"};

const std::array<std::string_view, DBFIndexKindCount> DBFIndexKindNames = {"ikNative",
                                                                          "ikLocal"};

const std::array<std::string_view, DBFIdentifierCaseCount> DBFIdentifierCaseNames = {
    "icOriginal", "icLower", "icUpper"};

// The order must match TDBFCodePage, DBFWindowsCodePages, DBFDriverIds and DBFDriverSuffixes. An
// entry missing at the end still compiles and leaves an empty name, while one missing in the
// middle shifts every later driver. The spellings are what TryGetEnumValue matches, so changing
// one stops text with the old form from being recognised.
const std::array<std::string_view, DBFCodePageCount> DBFCodePageNames = {
    "dpDefault",
    "dpUnitedStatesOEM",
    "dpGreekDOS437G",
    "dpWesternEuropeanDOS",
    "dpCentralEuropeanDOS",
    "dpTurkishDOS",
    "dpPortugueseDOS",
    "dpIcelandicDOS",
    "dpFrenchCanadianDOS",
    "dpNordicDOS",
    "dpCyrillicDOS",
    "dpThai",
    "dpJapanese",
    "dpChineseSimplified",
    "dpChineseTraditional",
    "dpKorean",
    "dpCentralEuropeanANSI",
    "dpCyrillicANSI",
    "dpWindowsANSILatin1",
    "dpGreekANSI",
    "dpTurkishANSI",
    "dpHebrewANSI",
    "dpArabicANSI",
    "dpBalticANSI",
    "dpStandartMacintosh",
    "dpDanishDOS",
    "dpDutchDOS",
    "dpDutchDOSInternational",
    "dpFinnishDOS",
    "dpFrenchDOS",
    "dpFrenchDOSInternational",
    "dpGermanDOS",
    "dpGermanDOSInternational",
    "dpItalianDOS",
    "dpItalianDOSInternational",
    "dpJapaneseShiftJIS",
    "dpSpanishDOSInternational",
    "dpSwedishDOS",
    "dpSwedishDOSInternational",
    "dpNorwegianDOS",
    "dpSpanishDOS",
    "dpEnglishDOSGreatBritain",
    "dpEnglishDOSGreatBritainInt",
    "dpEnglishDOSUnitedStates",
    "dpFrenchDOSCanada",
    "dpFrenchDOSCanadaInt",
    "dpCzechDOS",
    "dpHungarianDOS",
    "dpPolishDOS",
    "dpPortugueseDOSInternational",
    "dpRussianDOS",
    "dpEnglishDOSUnitedStatesInt",
    "dpRomanianDOS",
    "dpChineseGBK",
    "dpKoreanANSI",
    "dpChineseBig5",
    "dpThaiANSI",
    "dpWesternEuropeanANSI",
    "dpSpanishANSI",
    "dpKamenickyCzechDOS",
    "dpMazoviaPolishDOS",
    "dpGreekDOS",
    "dpSlovenianDOS",
    "dpTurkishOEM",
    "dpRussianMacintosh",
    "dpEasternEuropianMacintosh",
    "dpGreekMacintosh"};

std::string GetEnumName(TDBFFormat value) { return NameOf(DBFFormatNames, value); }
std::string GetEnumName(TDBFConnectMode value) { return NameOf(DBFConnectModeNames, value); }
std::string GetEnumName(TDBFIndexKind value) { return NameOf(DBFIndexKindNames, value); }
std::string GetEnumName(TDBFIdentifierCase value) {
  return NameOf(DBFIdentifierCaseNames, value);
}
std::string GetEnumName(TDBFCodePage value) { return NameOf(DBFCodePageNames, value); }

std::string DBFFormatKeyName(TDBFFormat value) {
  const std::string name = GetEnumName(value);
  // Cuts only the leading "df": "dfdBaseVII" becomes "dBaseVII" and "dfAuto" becomes "Auto". The
  // number given for a value outside the enumeration has no prefix and stays whole.
  return name.starts_with("df") ? name.substr(2) : name;
}

// Expects the full enumerator name. The short form made by DBFFormatKeyName, such as "dBaseVII",
// is not found here, so a caller holding it must put "df" in front first.
bool TryGetEnumValue(std::string_view name, TDBFFormat& value) {
  return TryFind(DBFFormatNames, name, value);
}
bool TryGetEnumValue(std::string_view name, TDBFConnectMode& value) {
  return TryFind(DBFConnectModeNames, name, value);
}
bool TryGetEnumValue(std::string_view name, TDBFIndexKind& value) {
  return TryFind(DBFIndexKindNames, name, value);
}
bool TryGetEnumValue(std::string_view name, TDBFIdentifierCase& value) {
  return TryFind(DBFIdentifierCaseNames, name, value);
}
bool TryGetEnumValue(std::string_view name, TDBFCodePage& value) {
  return TryFind(DBFCodePageNames, name, value);
}

// Type codes -------------------------------------------------------------------------------------

const std::array<TDBFDataTypeName, 14> DBFDataTypeNames = {{{dbfChar, "Char"},
                                                            {dbfMemo, "Memo"},
                                                            {dbfNumeric, "Numeric"},
                                                            {dbfDate, "Date"},
                                                            {dbfTime, "Time"},
                                                            {dbfLogical, "Logical"},
                                                            {dbfFloat, "Float"},
                                                            {dbfDouble, "Double"},
                                                            {dbfInteger, "Integer"},
                                                            {dbfBlob, "Blob"},
                                                            {dbfVarBinary, "VarBinary"},
                                                            {dbfVarChar, "VarChar"},
                                                            {dbfCurrency, "Currency"},
                                                            {dbfAutoincrement, "Autoincrement"}}};

// The codes are searched for, not used as an index. The returned view refers to a string literal
// and stays valid for the whole run.
std::string_view DBFDataTypeName(uint16_t code) {
  for (const auto& entry : DBFDataTypeNames)
    if (entry.Code == code) return entry.Name;
  return {};
}

// The row's Allowed set is not consulted, so a letter that has a row for the format gets its code
// even where DBFIsTypeAllowed says no.
TDBFDataType DBFLetterToDataType(char letter, TDBFFormat format) {
  const TDBFFieldTrait* trait = DBFFindFieldTrait(letter, format);
  if (trait == nullptr) throw Exception(Format("Unknown field type %s", {LetterText(letter)}));
  return trait->TypeCode;
}

uint16_t DBFDataTypeToDataKind(uint16_t code, bool hasDecimals) {
  switch (code) {
    case dbfChar: return dkVarChar;
    case dbfMemo: return dkText;
    // The one code whose kind depends on hasDecimals: without decimals the values are whole
    // numbers and fit a 64-bit integer kind.
    case dbfNumeric: return hasDecimals ? dkFloat : dkBigInt;
    case dbfDate: return dkDate;
    case dbfTime: return dkDateTime;
    case dbfTimeStamp506: return dkTimeStamp;
    case dbfLogical: return dkBoolean;
    case dbfFloat: return dkReal;
    case dbfDouble: return dkFloat;
    case dbfInteger: return dkInteger;
    // The kind is the same as for a plain integer, so only the type code still tells an
    // autoincrement column apart.
    case dbfAutoincrement: return dkInteger;
    case dbfBlob: return dkBlob;
    case dbfVarBinary: return dkVarBytes;
    case dbfVarChar: return dkVarChar;
    case dbfCurrency: return dkMoney;
    default: break;
  }
  throw Exception(Format("Unknown dbfType %d", {static_cast<int>(code)}));
}

// Letters per variant -----------------------------------------------------------------------------

bool DBFIsTypeAllowed(TDBFFormat format, char letter) {
  return AllowedTrait(format, letter) != nullptr;
}

bool DBFIsIndexableType(TDBFFormat format, char letter) {
  const TDBFFieldTrait* trait = AllowedTrait(format, letter);
  // Starting from AllowedTrait makes the indexable letters a subset of the allowed ones, whatever
  // the row's Indexable set holds.
  return trait != nullptr && DBFInFormats(trait->Indexable, format);
}

bool DBFIsMemoType(TDBFFormat format, char letter) {
  // Looks the row up directly, not through AllowedTrait, because a letter can be a memo type
  // without being allowed. G in the base formats is such a case, and the stricter lookup would
  // stop it being treated as a memo field.
  const TDBFFieldTrait* trait = DBFFindFieldTrait(letter, format);
  return trait != nullptr && DBFInFormats(trait->Memo, format);
}

// Lengths and key types ---------------------------------------------------------------------------
// DBFDefaultFieldLength and the key-type maps are built from the field rows (DBFFieldTypes.cpp).

const std::array<int32_t, 256> DBFIndexKeySize = ByLetter(kKeySizes);

// SQL type names and virtual type codes -----------------------------------------------------------

const TIntValueStringList& DBFSQLTypeNames() {
  // A function-local static is initialised once even when several threads arrive together, so
  // callers need no lock.
  static const std::unique_ptr<TIntValueStringList> list = [] {
    auto names = std::make_unique<TIntValueStringList>();
    // Each name once: the rows of one letter in several formats repeat theirs.
    for (const TDBFFieldTrait& trait : DBFFieldTraits()) {
      // SQLNames holds names separated by single spaces; two spaces in a row would add an empty
      // name. For "AB CD" the first pass takes "AB" and leaves "CD", and the second finds no
      // space, takes "CD" and ends the loop.
      std::string_view rest = trait.SQLNames;
      while (!rest.empty()) {
        const size_t space = rest.find(' ');
        const std::string_view name = rest.substr(0, space);
        // The npos test is needed because npos + 1 wraps to 0: substr(0) would return the same
        // text again and the loop would never end.
        rest = space == std::string_view::npos ? std::string_view{} : rest.substr(space + 1);
        // The first row with a name decides its letter, so the order of the rows matters if two
        // letters ever share a name.
        if (names->IndexOf(name) < 0)
          names->Add(name, static_cast<uint8_t>(trait.Letter));
      }
    }
    return names;
  }();
  return *list;
}

const std::array<char, 41> DBFVirtualTypeLetters = {
    'M',                                     // 5000 vqUnknown
    'V', 'V', 'V', 'V',                      // 5001-5004 strings
    'C', 'C',                                // 5005-5006 chars
    'I', 'I', 'I', 'I', 'I', 'I', 'I', 'I',  // 5007-5014 integers
    'F', 'F', 'F',                           // 5015-5017 floats
    'Y',                                     // 5018 currency
    'N', 'N', 'N',                           // 5019-5021 numeric, BCD
    'D',                                     // 5022 date
    'T', 'T',                                // 5023-5024 time, date-time
    '@', '@',                                // 5025-5026 timestamps
    'L',                                     // 5027 boolean
    'B',                                     // 5028 bytes
    'Q',                                     // 5029 varbytes
    0,                                       // 5030 extvarbytes
    'W',                                     // 5031 blob
    'M', 'M',                                // 5032-5033 memos
    0,   0,   0,   0,   0,   0,              // 5034-5039 object .. XML
    'M'};                                    // 5040 undeclared

// O stands at both 8 and 13, so a letter cannot be turned back into a single code through this
// table.
const std::array<char, 15> DBFPropertyTypeLetters = {0,   'C', 'N', 'M', 'L', 'D', 'F', 0,
                                                     'O', 'B', 0,   'I', '@', 'O', '+'};

namespace {
constexpr const char* SUnsupportedColumnType =
    "Type \"%s\" of the field \"%s\" is not supported: a table with a %s field (type %s) cannot "
    "be read or written";
}  // namespace

// A type name takes precedence: when one is given, the virtual type code is not looked at, even if
// the name turns out to be unknown.
char DBFColumnTypeLetter(std::string_view typeName, uint16_t virtualTypeCode,
                         std::string_view columnName) {
  if (!typeName.empty()) {
    std::string upper = AsciiUpperCase(typeName);
    const TIntValueStringList& names = DBFSQLTypeNames();
    int index = names.IndexOf(upper);
    if (index < 0)
      throw Exception(Format("Unknown type \"%s\" of the field \"%s\"", {upper, columnName}));
    // Undoes the uint8_t cast made when the list was filled, giving back the original char.
    const char letter = static_cast<char>(names.GetValue(index));
    // A field travo cannot read or write (the picture field) is never made.
    const TDBFFieldTrait* trait = DBFFindFieldTrait(letter, dfAuto);
    // The format is not known at this point, so the row is looked up under dfAuto. A letter
    // without a row there passes, and the table's own test decides about it.
    if (trait != nullptr && trait->SizeRule == srUnsupported)
      throw Exception(Format(SUnsupportedColumnType,
                             {upper, columnName, DBFFieldKindName(*trait), std::string(1, letter)}));
    return letter;
  }
  // Zero serves as "no letter" for both failures: a code outside the range leaves it unchanged,
  // and a code such as 5030 reads 0 from the table. Both end in the exception below.
  char letter = 0;
  // Both bounds are inclusive: 5040 - 5000 = 40 is the last index of the 41 entries.
  if (virtualTypeCode >= 5000 && virtualTypeCode <= 5040)
    letter = DBFVirtualTypeLetters[virtualTypeCode - 5000];
  if (letter == 0)
    throw Exception(Format("Unknown field DB type %d of the field \"%s\"",
                           {static_cast<int>(virtualTypeCode), columnName}));
  return letter;
}

// Code pages --------------------------------------------------------------------------------------

const std::array<uint32_t, DBFCodePageCount> DBFWindowsCodePages = {
    0,    437,  737,  850,  852,   857,   860,   861,  863,  865,  866,  874,  932,  936,
    950,  949,  1250, 1251, 1252,  1253,  1254,  1255, 1256, 1257, 10000, 865, 437,  850,
    437,  437,  850,  437,  850,   437,   850,   932,  850,  437,  850,  865,  437,  437,
    850,  437,  863,  850,  852,   852,   852,   850,  866,  850,  852,  936,  949,  950,
    874,  1252, 1252, 895,  620,   737,   852,   857,  10007, 10029, 10006};

// No byte occurs twice, so a byte identifies one driver, which a code page cannot do:
// dpUnitedStatesOEM (0x01) and dpDutchDOS (0x09) both use 437. A new entry must keep the bytes
// distinct.
const std::array<uint8_t, DBFCodePageCount> DBFDriverIds = {
    0x00, 0x01, 0x6A, 0x02, 0x64, 0x6B, 0x24, 0x67, 0x6C, 0x66, 0x65, 0x7C, 0x7B, 0x7A,
    0x78, 0x79, 0xC8, 0xC9, 0x03, 0xCB, 0xCA, 0x7D, 0x7E, 0xCC, 0x04, 0x08, 0x09, 0x0A,
    0x0B, 0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19,
    0x1A, 0x1B, 0x1C, 0x1D, 0x1F, 0x22, 0x23, 0x25, 0x26, 0x37, 0x40, 0x4D, 0x4E, 0x4F,
    0x50, 0x58, 0x59, 0x68, 0x69, 0x86, 0x87, 0x88, 0x96, 0x97, 0x98};

// Suffixes repeat, so one alone does not identify a driver: "UK0" belongs to dpWesternEuropeanDOS,
// dpWindowsANSILatin1 and dpStandartMacintosh, among others.
const std::array<std::string_view, DBFCodePageCount> DBFDriverSuffixes = {
    "",    "US0", "GR0", "UK0", "CZ0", "TR0", "PT0", "IC0", "",    "NO",  "RU0", "TH0",
    "JP0", "CS0", "CH0", "KO0", "CZ0", "RU0", "UK0", "GR0", "TR0", "REW", "AR0", "",
    "UK0", "DA0", "NL0", "NL0", "FI0", "FR0", "FR0", "DE0", "DE0", "IT0", "IT1", "JP0",
    "ES0", "SV0", "SV1", "NO0", "ES1", "UK0", "UK0", "US0", "CF1", "CF1", "CZ0", "HDC",
    "PO0", "PT0", "RU0", "US0", "",    "CN0", "KO0", "TW0", "TH0", "WE0", "ES0", "CZ0",
    "PO1", "GR0", "SL0", "TR0", "RU0", "CZ0", "GR0"};

}  // namespace travo

/*
 * Checks the lookup tables and functions behind DBF field types, index keys and code pages against
 * values written out by hand. Several lookups keyed by a single byte are walked over all 256
 * values and their hits gathered into one string in byte order, so an entry that is added, lost or
 * changed shows up as a differing string. Enumeration names are taken to text and back, and error
 * paths go through MessageOf, whose result is compared with the exact message. The tests share no
 * state and can run in any order.
 */
#include "dbf/DBFConsts.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "foundation/MemData.h"
#include "foundation/VirtualValues.h"
#include "platform/Exceptions.h"
#include "tests/dbf/DbfTestFiles.h"

namespace travo {
namespace {

using testing::MessageOf;

// Option enumerations -----------------------------------------------------------------------------

TEST(DBFConstsTest, EnumNamesRoundTripIgnoringCase) {
  for (int i = 0; i < DBFFormatCount; ++i) {
    auto value = static_cast<TDBFFormat>(i);
    std::string name = GetEnumName(value);
    // The cast to unsigned char is needed because toupper is undefined for a negative value other
    // than EOF, which a plain char can hold.
    for (auto& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // A lookup that wrote nothing would leave dfAuto here, so for dfAuto itself only the returned
    // true tells a hit from a miss.
    TDBFFormat back = dfAuto;
    ASSERT_TRUE(TryGetEnumValue(name, back)) << name;
    EXPECT_EQ(back, value);
  }
  for (int i = 0; i < DBFCodePageCount; ++i) {
    TDBFCodePage back = dpDefault;
    ASSERT_TRUE(TryGetEnumValue(GetEnumName(static_cast<TDBFCodePage>(i)), back));
    EXPECT_EQ(back, i);
  }
  // Each variable starts with a value other than the expected one, so a lookup that reports
  // success without storing its result fails the comparison.
  TDBFConnectMode mode = cmShared;
  EXPECT_TRUE(TryGetEnumValue("cmunsafe", mode));
  EXPECT_EQ(mode, cmUnsafe);
  TDBFIndexKind kind = ikNative;
  EXPECT_TRUE(TryGetEnumValue("IKLOCAL", kind));
  EXPECT_EQ(kind, ikLocal);
  TDBFIdentifierCase idCase = icOriginal;
  EXPECT_TRUE(TryGetEnumValue("icUpper", idCase));
  EXPECT_EQ(idCase, icUpper);

  // Unknown names leave the value alone; names of another enumeration are unknown.
  TDBFFormat format = dfClipper;
  EXPECT_FALSE(TryGetEnumValue("cmShared", format));
  // The text is a mere prefix of names such as dfdBaseVII: a name has to match as a whole.
  EXPECT_FALSE(TryGetEnumValue("dfdBase", format));
  EXPECT_FALSE(TryGetEnumValue("", format));
  // One check covers the three failed lookups above, since none of them may have written to the
  // variable.
  EXPECT_EQ(format, dfClipper);
}

TEST(DBFConstsTest, EnumNamesAreTheEnumerators) {
  EXPECT_EQ(GetEnumName(dfdBaseVII), "dfdBaseVII");
  EXPECT_EQ(GetEnumName(dfVisualFoxPro), "dfVisualFoxPro");
  EXPECT_EQ(GetEnumName(cmExclusive), "cmExclusive");
  EXPECT_EQ(GetEnumName(dpWindowsANSILatin1), "dpWindowsANSILatin1");
  EXPECT_EQ(GetEnumName(dpStandartMacintosh), "dpStandartMacintosh");
  EXPECT_EQ(GetEnumName(dpEasternEuropianMacintosh), "dpEasternEuropianMacintosh");
  EXPECT_EQ(GetEnumName(dpGreekMacintosh), "dpGreekMacintosh");
  // The numbers are pinned as well as the names because tables such as DBFWindowsCodePages are
  // indexed by the enumerator: one inserted in the middle would shift every later entry.
  EXPECT_EQ(static_cast<int>(dpGreekMacintosh), 66);
  EXPECT_EQ(static_cast<int>(dfClipper), 9);
  // A value outside the enumeration prints as its number.
  EXPECT_EQ(GetEnumName(static_cast<TDBFFormat>(42)), "42");
  // Every name is distinct (a duplicate would make the reverse lookup ambiguous).
  std::set<std::string, std::less<>> names;
  for (auto n : DBFCodePageNames) names.emplace(n);
  // The set drops repeats, so a single name used twice would leave it one short of the count.
  EXPECT_EQ(names.size(), static_cast<size_t>(DBFCodePageCount));
}

// Type codes --------------------------------------------------------------------------------------

TEST(DBFConstsTest, LetterToDataType) {
  // B is left out because its code depends on the format. Several letters share a code (N and F
  // are both dbfNumeric; G, P, Q and W are all dbfBlob), so a letter cannot be recovered from its
  // code.
  struct Case {
    char letter;
    TDBFDataType code;
  } cases[] = {{'+', dbfAutoincrement}, {'0', dbfVarBinary}, {'@', dbfTime},
               {'C', dbfChar},          {'D', dbfDate},      {'F', dbfNumeric},
               {'G', dbfBlob},          {'I', dbfInteger},   {'L', dbfLogical},
               {'M', dbfMemo},          {'N', dbfNumeric},   {'O', dbfDouble},
               {'P', dbfBlob},          {'Q', dbfBlob},      {'T', dbfTime},
               {'V', dbfVarChar},       {'W', dbfBlob},      {'Y', dbfCurrency}};
  for (const auto& c : cases)
    EXPECT_EQ(DBFLetterToDataType(c.letter, dfdBaseV), c.code) << c.letter;

  // B: a double in Visual FoxPro (and an undetected format), a blob in dBase V and VII.
  EXPECT_EQ(DBFLetterToDataType('B', dfVisualFoxPro), dbfDouble);
  EXPECT_EQ(DBFLetterToDataType('B', dfAuto), dbfDouble);
  EXPECT_EQ(DBFLetterToDataType('B', dfdBaseV), dbfBlob);
  EXPECT_EQ(DBFLetterToDataType('B', dfdBaseVII), dbfBlob);

  EXPECT_EQ(MessageOf([] { DBFLetterToDataType('X', dfdBaseIII); }), "Unknown field type X");
  // Letters are matched by case: C is a known type, c is not.
  EXPECT_EQ(MessageOf([] { DBFLetterToDataType('c', dfdBaseIII); }), "Unknown field type c");
  // A zero byte has no printable form, so the message gives its number after a # instead.
  EXPECT_EQ(MessageOf([] { DBFLetterToDataType('\0', dfdBaseIII); }), "Unknown field type #0");
}

TEST(DBFConstsTest, DataTypeNamesAndKinds) {
  EXPECT_EQ(DBFDataTypeName(dbfChar), "Char");
  EXPECT_EQ(DBFDataTypeName(dbfVarBinary), "VarBinary");
  EXPECT_EQ(DBFDataTypeName(dbfAutoincrement), "Autoincrement");
  // A code without a name gives an empty string, not an exception. 506 is such a code, yet it has
  // a data kind below.
  EXPECT_EQ(DBFDataTypeName(506), "");
  EXPECT_EQ(DBFDataTypeName(500), "");

  // The second argument decides between an integer and a floating kind for dbfNumeric; the other
  // codes are checked with false only.
  EXPECT_EQ(DBFDataTypeToDataKind(dbfNumeric, false), dkBigInt);
  EXPECT_EQ(DBFDataTypeToDataKind(dbfNumeric, true), dkFloat);
  EXPECT_EQ(DBFDataTypeToDataKind(506, false), dkTimeStamp);
  EXPECT_EQ(DBFDataTypeToDataKind(dbfTime, false), dkDateTime);
  EXPECT_EQ(DBFDataTypeToDataKind(dbfFloat, false), dkReal);
  EXPECT_EQ(DBFDataTypeToDataKind(dbfAutoincrement, false), dkInteger);
  EXPECT_EQ(DBFDataTypeToDataKind(dbfCurrency, false), dkMoney);
  EXPECT_EQ(DBFDataTypeToDataKind(dbfVarBinary, false), dkVarBytes);
  EXPECT_EQ(MessageOf([] { DBFDataTypeToDataKind(520, false); }), "Unknown dbfType 520");
}

// Letters per variant -----------------------------------------------------------------------------

TEST(DBFConstsTest, AllowedIndexableAndMemoSetsPerFormat) {
  // The expected letters must be written in ascending byte order (+ before 0 before @ before A),
  // because the loop below collects them that way. The three sets are not nested: in dBase III, G
  // counts as a memo type though it is not an allowed letter.
  struct Case {
    TDBFFormat format;
    const char* allowed;
    const char* indexable;
    const char* memo;
  } cases[] = {
      {dfdBaseIII, "CDLMN", "CDN", "GM"},
      {dfdBaseIV, "CDLMN", "CDN", "GM"},
      {dfdBaseV, "BCDFGLMNO", "CDFNO", "GM"},
      {dfdBaseVII, "+@BCDFGILMNO", "+@CDIN", "BMW"},
      {dfFoxPro2, "CDLMN", "CDN", "GM"},
      {dfVisualFoxPro, "+0BCDFGILMNPQTVWY", "+BCDFINQTVY", "GMW"},
      {dfHiPerSix, "CDLMN", "CDN", "GM"},
      {dfCodebase, "CDLMN", "CDN", "GM"},
      {dfClipper, "CDLMN", "CDN", "GM"},
  };
  for (const auto& c : cases) {
    std::string allowed, indexable, memo;
    // The counter is an int because a char could never reach 256. Where char is signed, the upper
    // half of the range arrives as negative letters, which the lookups must handle without a false
    // hit.
    for (int b = 0; b < 256; ++b) {
      char letter = static_cast<char>(b);
      if (DBFIsTypeAllowed(c.format, letter)) allowed += letter;
      if (DBFIsIndexableType(c.format, letter)) indexable += letter;
      if (DBFIsMemoType(c.format, letter)) memo += letter;
    }
    EXPECT_EQ(allowed, c.allowed) << GetEnumName(c.format);
    EXPECT_EQ(indexable, c.indexable) << GetEnumName(c.format);
    EXPECT_EQ(memo, c.memo) << GetEnumName(c.format);
  }
}

// Lengths and key types ---------------------------------------------------------------------------

TEST(DBFConstsTest, DefaultLengthsAndKeySizes) {
  std::string withLength;
  for (int b = 0; b < 256; ++b)
    if (DBFDefaultFieldLength[static_cast<size_t>(b)] != 0) withLength += static_cast<char>(b);
  // Of the letters Visual FoxPro allows, 0, P and Q are absent here because their default length
  // is zero.
  EXPECT_EQ(withLength, "+@BCDFGILMNOTVWY");
  EXPECT_EQ(DBFDefaultLengthOf('C'), 254);
  EXPECT_EQ(DBFDefaultLengthOf('N'), 20);
  EXPECT_EQ(DBFDefaultLengthOf('L'), 1);
  EXPECT_EQ(DBFDefaultLengthOf('V'), 254);
  // Q and P have no default: a column without a length fails in the layout.
  EXPECT_EQ(DBFDefaultLengthOf('Q'), 0);
  EXPECT_EQ(DBFDefaultLengthOf('P'), 0);

  EXPECT_EQ(DBFKeySizeOf('N'), 12);
  // This is the size for the letter F itself. The dBase maps in the next test turn F into N first,
  // so a float column's key takes 12 bytes there, while the FoxPro map keeps F and its 4 bytes.
  EXPECT_EQ(DBFKeySizeOf('F'), 4);
  EXPECT_EQ(DBFKeySizeOf('D'), 8);
  EXPECT_EQ(DBFKeySizeOf('@'), 8);
  EXPECT_EQ(DBFKeySizeOf('O'), 8);
  EXPECT_EQ(DBFKeySizeOf('B'), 8);
  EXPECT_EQ(DBFKeySizeOf('I'), 4);
  EXPECT_EQ(DBFKeySizeOf('+'), 4);
  EXPECT_EQ(DBFKeySizeOf('C'), 0);  // as long as the field
}

TEST(DBFConstsTest, KeyTypeMaps) {
  // Writes each non-zero entry as the field's letter, the letter it is keyed as, and a space: "FN
  // " means that an F field is keyed as N. Letters without an entry cannot be indexed and are
  // skipped.
  auto mapped = [](const std::array<char, 256>& map) {
    std::string pairs;
    for (int b = 0; b < 256; ++b)
      if (map[static_cast<size_t>(b)] != 0) {
        pairs += static_cast<char>(b);
        pairs += map[static_cast<size_t>(b)];
        pairs += ' ';
      }
    return pairs;
  };
  // dBase IV and V MDX: only C, N and D.
  // A dBase IV or V float field is keyed as a number (as dBase VII keys one).
  EXPECT_EQ(mapped(DBFKeyTypesIII), "CC DD FN NN ");
  // dBase VII MDX: F indexed as N, whose key is 12 bytes.
  EXPECT_EQ(mapped(DBFKeyTypesVII), "++ @@ CC DD FN II NN OO ");
  EXPECT_EQ(DBFKeySizeOf(DBFKeyTypeOf(DBFKeyTypesVII, 'N')), 12);
  // CDX: G, P and W indexed as I.
  EXPECT_EQ(mapped(DBFKeyTypesFoxPro), "BB CC DD FF GI II NN PI QQ TT VV WI YY ");
}

// SQL type names and virtual type codes -----------------------------------------------------------

TEST(DBFConstsTest, SQLTypeNames) {
  const TIntValueStringList& names = DBFSQLTypeNames();
  // Stops the test on a wrong count, so that GetKey(21), the last of 22 entries, is not asked of a
  // shorter list.
  ASSERT_EQ(names.Count(), 22);
  EXPECT_EQ(names.GetKey(0), "CHAR");
  EXPECT_EQ(names.GetKey(21), "NULLFLAGS");
  // The mixed spellings show that case is ignored. The code passed along is vqUnknown, which alone
  // would give M, so any other letter must come from the name.
  struct Case {
    const char* name;
    char letter;
  } cases[] = {{"varchar", 'V'},   {"VarChar", 'V'},  {"NUMBER", 'N'},   {"numeric", 'N'},
               {"TIME", 'T'},      {"DateTime", 'T'}, {"TIMESTAMP", '@'}, {"BLOB", 'W'},
               {"BINARY", 'B'},    {"DOUBLE", 'O'},   {"AUTOINC", '+'},  {"int", 'I'},
               {"INTEGER", 'I'},   {"CURRENCY", 'Y'}, {"FLOAT", 'F'},    {"DATE", 'D'},
               {"LOGICAL", 'L'},   {"MEMO", 'M'},     {"GENERAL", 'G'},
               {"VARBINARY", 'Q'}, {"NULLFLAGS", '0'}, {"char", 'C'}};
  for (const auto& c : cases)
    EXPECT_EQ(DBFColumnTypeLetter(c.name, vqUnknown, "F"), c.letter) << c.name;
  // vqString alone would give V, but a name that is present and unknown is an error, not a reason
  // to fall back on the code. The message shows the name in upper case.
  EXPECT_EQ(MessageOf([] { DBFColumnTypeLetter("text", vqString, "NOTE"); }),
            "Unknown type \"TEXT\" of the field \"NOTE\"");
  // The picture field cannot be read or written: no table is made with one.
  for (const char* name : {"PICTURE", "picture"})
    EXPECT_EQ(MessageOf([&] { DBFColumnTypeLetter(name, vqUnknown, "PHOTO"); }),
              "Type \"PICTURE\" of the field \"PHOTO\" is not supported: a table with a picture "
              "field (type P) cannot be read or written");
}

TEST(DBFConstsTest, VirtualTypeLetters) {
  struct Case {
    uint16_t code;
    char letter;
  } cases[] = {{vqUnknown, 'M'},  {vqString, 'V'},   {vqExtWideString, 'V'}, {vqChar, 'C'},
               {vqWideChar, 'C'}, {vqTinyInt, 'I'},  {vqUInt64, 'I'},        {vqSingle, 'F'},
               {vqFloat, 'F'},    {vqExtended, 'F'}, {vqCurrency, 'Y'},      {vqNumeric, 'N'},
               {vqFmtBCD, 'N'},   {vqDate, 'D'},     {vqTime, 'T'},          {vqDateTime, 'T'},
               {vqTimestamp, '@'}, {vqTimestampOffset, '@'}, {vqBoolean, 'L'}, {vqBytes, 'B'},
               {vqVarBytes, 'Q'}, {vqBLOB, 'W'},     {vqMemo, 'M'},          {vqWideMemo, 'M'},
               {vqUndeclared, 'M'}};
  for (const auto& c : cases) {
    // The table starts at code 5000, so code 5030 would sit at index 30. The subtraction is
    // unsigned: 4999 would wrap round to a huge index, so codes outside the range go only through
    // DBFColumnTypeLetter, below.
    EXPECT_EQ(DBFVirtualTypeLetters[c.code - 5000u], c.letter) << c.code;
    // With an empty type name the letter comes from the code alone, and must agree with the table.
    EXPECT_EQ(DBFColumnTypeLetter("", c.code, "F"), c.letter) << c.code;
  }
  // No letter, or outside the range: the column cannot be created.
  for (uint16_t code : {uint16_t{5030}, uint16_t{5034}, uint16_t{5035}, uint16_t{5039},
                        uint16_t{4999}, uint16_t{5041}, uint16_t{0}}) {
    EXPECT_EQ(MessageOf([code] { DBFColumnTypeLetter("", code, "X"); }),
              "Unknown field DB type " + std::to_string(code) + " of the field \"X\"");
  }
}

TEST(DBFConstsTest, PropertyTypeLetters) {
  // The length 15 is given because the text holds zero bytes at positions 0, 7 and 10; without it
  // the string would end at the first one and be empty.
  EXPECT_EQ(std::string(DBFPropertyTypeLetters.begin(), DBFPropertyTypeLetters.end()),
            std::string("\0CNMLDF\0OB\0I@O+", 15));
}

// Code pages --------------------------------------------------------------------------------------

TEST(DBFConstsTest, CodePageTablesSpotChecks) {
  EXPECT_EQ(DBFWindowsCodePages[dpDefault], 0u);
  EXPECT_EQ(DBFDriverIds[dpDefault], 0u);
  EXPECT_EQ(DBFDriverSuffixes[dpDefault], "");
  EXPECT_EQ(DBFWindowsCodePages[dpGreekDOS437G], 737u);
  // The code page, driver id and suffix tables run in parallel, indexed by the same enumerator, so
  // an entry added to one needs its counterpart in the other two.
  EXPECT_EQ(DBFDriverIds[dpGreekDOS437G], 0x6A);
  EXPECT_EQ(DBFDriverSuffixes[dpNordicDOS], "NO");
  EXPECT_EQ(DBFDriverSuffixes[dpNorwegianDOS], "NO0");
  EXPECT_EQ(DBFDriverSuffixes[dpHebrewANSI], "REW");
  EXPECT_EQ(DBFWindowsCodePages[dpStandartMacintosh], 10000u);
  EXPECT_EQ(DBFDriverIds[dpEnglishDOSUnitedStatesInt], 0x37);
  EXPECT_EQ(DBFWindowsCodePages[dpKamenickyCzechDOS], 895u);
  EXPECT_EQ(DBFWindowsCodePages[dpMazoviaPolishDOS], 620u);
  EXPECT_EQ(DBFDriverIds[dpGreekMacintosh], 0x98);
  EXPECT_EQ(DBFWindowsCodePages[dpGreekMacintosh], 10006u);
  EXPECT_EQ(DBFDriverSuffixes[dpGreekMacintosh], "GR0");
  // Exactly four drivers have no suffix.
  int empty = 0;
  for (auto s : DBFDriverSuffixes) empty += s.empty() ? 1 : 0;
  // dpDefault, checked above, and the three drivers below make up the four, so together these
  // checks fix exactly which suffixes are empty.
  EXPECT_EQ(empty, 4);
  EXPECT_EQ(DBFDriverSuffixes[dpFrenchCanadianDOS], "");
  EXPECT_EQ(DBFDriverSuffixes[dpBalticANSI], "");
  EXPECT_EQ(DBFDriverSuffixes[dpRomanianDOS], "");
}

}  // namespace
}  // namespace travo

/*
 * Checks the lookup that maps a field letter and a table format to a row of field traits, and the
 * functions that judge descriptor sizes and blank bytes from such a row. Many probes collapse into
 * one string, either the letters whose row passes a predicate or the sizes that are accepted, so
 * one comparison covers them all and a failure shows which ones differ. The tests change no shared
 * state and can run in any order.
 */
#include "dbf/DBFFieldTypes.h"

#include <gtest/gtest.h>

#include <string>

namespace travo {
namespace {

// The per-format loops cover just the formats listed here, so a format left out of this array is
// not tested by them.
constexpr TDBFFormat kFormats[] = {dfAuto,      dfdBaseIII,     dfdBaseIV,  dfdBaseV,
                                   dfdBaseVII,  dfFoxPro2,      dfVisualFoxPro, dfHiPerSix,
                                   dfCodebase,  dfClipper};

// The letters (in byte order) whose rows in a format satisfy a test.
template <class Test>
std::string LettersWhere(TDBFFormat format, Test test) {
  std::string letters;
  // The counter is an int because it must reach 256 for the loop to end, which an 8-bit counter
  // cannot hold. Bytes from 128 up become negative where char is signed.
  for (int b = 0; b < 256; ++b) {
    const TDBFFieldTrait* trait = DBFFindFieldTrait(static_cast<char>(b), format);
    // An unknown letter has no row, so the null test must come before the predicate takes the row
    // by reference.
    if (trait != nullptr && test(*trait)) letters += static_cast<char>(b);
  }
  return letters;
}

TEST(DBFFieldTypesTest, EveryFormatKnowsTheSameLetters) {
  for (TDBFFormat format : kFormats)
    EXPECT_EQ(LettersWhere(format, [](const TDBFFieldTrait&) { return true; }),
              "+0@BCDFGILMNOPQTVWY")
        << GetEnumName(format);
  // These lookups must find no row: a letter of no format, a lower-case letter, since case counts,
  // and a format number equal to the number of formats.
  EXPECT_EQ(DBFFindFieldTrait('X', dfVisualFoxPro), nullptr);
  EXPECT_EQ(DBFFindFieldTrait('c', dfdBaseIII), nullptr);
  EXPECT_EQ(DBFFindFieldTrait('C', static_cast<TDBFFormat>(DBFFormatCount)), nullptr);
}

TEST(DBFFieldTypesTest, TypeCodesPerFormat) {
  // B is left out of this list because its code depends on the format; it is checked on its own
  // below.
  struct Case {
    char letter;
    TDBFDataType code;
  } cases[] = {{'+', dbfAutoincrement}, {'0', dbfVarBinary}, {'@', dbfTime},  {'C', dbfChar},
               {'D', dbfDate},          {'F', dbfNumeric},   {'G', dbfBlob},  {'I', dbfInteger},
               {'L', dbfLogical},       {'M', dbfMemo},      {'N', dbfNumeric}, {'O', dbfDouble},
               {'P', dbfBlob},          {'Q', dbfBlob},      {'T', dbfTime},  {'V', dbfVarChar},
               {'W', dbfBlob},          {'Y', dbfCurrency}};
  for (TDBFFormat format : kFormats) {
    for (const Case& c : cases) {
      const TDBFFieldTrait* trait = DBFFindFieldTrait(c.letter, format);
      ASSERT_NE(trait, nullptr) << c.letter;
      EXPECT_EQ(trait->TypeCode, c.code) << c.letter << " " << GetEnumName(format);
    }
    // B: a double in Visual FoxPro (and before the format is known), a binary memo elsewhere.
    const bool isDouble = format == dfVisualFoxPro || format == dfAuto;
    EXPECT_EQ(DBFFindFieldTrait('B', format)->TypeCode, isDouble ? dbfDouble : dbfBlob)
        << GetEnumName(format);
  }
}

// The sizes of a descriptor that open, probed at these lengths.
constexpr int32_t kProbeSizes[] = {0, 1, 4, 8, 9, 20, 32, 33, 254, 255, 300};

std::string FittingSizes(const TDBFFieldTrait& trait, bool ignoreErrors, bool wideLength) {
  std::string sizes;
  for (int32_t size : kProbeSizes) {
    // Refused sizes are skipped, so a row that takes only 8 bytes gives "8" and a row that takes
    // none of the probes gives an empty string.
    if (!DBFFieldSizeFits(trait, size, ignoreErrors, wideLength)) continue;
    if (!sizes.empty()) sizes += ' ';
    sizes += std::to_string(size);
  }
  return sizes;
}

TEST(DBFFieldTypesTest, DescriptorSizesThatOpen) {
  // 254 is the last size a text field takes without a switch, so the probes 0, 255 and 300 are
  // missing here; the second list lacks only 0.
  const std::string text = "1 4 8 9 20 32 33 254";
  const std::string any = "1 4 8 9 20 32 33 254 255 300";
  struct Case {
    char letter;
    TDBFFormat format;
    // The expected sizes with neither switch, with ignoreErrors alone and with wideLength alone.
    // For C in dBase III, 255 opens only with ignoreErrors and 300 only with wideLength.
    std::string plain, ignoring, wide;
  } cases[] = {
      {'C', dfdBaseIII, text, "0 " + text + " 255", text + " 300"},
      {'Q', dfVisualFoxPro, text, "0 " + text + " 255", text + " 300"},
      {'V', dfVisualFoxPro, text, "0 " + text + " 255", text + " 300"},
      {'N', dfdBaseIII, "1 4 8 9 20 32", "0 " + any, "1 4 8 9 20 32"},
      {'F', dfdBaseIV, "1 4 8 9 20 32", "0 " + any, "1 4 8 9 20 32"},
      {'D', dfdBaseIII, "8", "8 9 20 32 33 254 255 300", "8"},
      {'T', dfVisualFoxPro, "8", "8 9 20 32 33 254 255 300", "8"},
      {'Y', dfVisualFoxPro, "8", "8 9 20 32 33 254 255 300", "8"},
      {'@', dfdBaseVII, "8", "8 9 20 32 33 254 255 300", "8"},
      {'B', dfVisualFoxPro, "8", "8 9 20 32 33 254 255 300", "8"},
      {'B', dfdBaseV, any, any, any},
      {'B', dfdBaseVII, any, any, any},
      {'I', dfVisualFoxPro, "4", "4 8 9 20 32 33 254 255 300", "4"},
      {'+', dfdBaseVII, "4", "4 8 9 20 32 33 254 255 300", "4"},
      {'L', dfdBaseIII, "1", any, "1"},
      {'O', dfdBaseVII, "8", "8", "8"},
      {'G', dfFoxPro2, any, any, any},
      {'M', dfdBaseIII, any, any, any},
      {'W', dfVisualFoxPro, any, any, any},
      {'0', dfVisualFoxPro, any, any, any},
      {'P', dfVisualFoxPro, "", "", ""},
  };
  for (const Case& c : cases) {
    const TDBFFieldTrait* trait = DBFFindFieldTrait(c.letter, c.format);
    ASSERT_NE(trait, nullptr) << c.letter;
    EXPECT_EQ(FittingSizes(*trait, false, false), c.plain) << c.letter;
    EXPECT_EQ(FittingSizes(*trait, true, false), c.ignoring) << c.letter;
    EXPECT_EQ(FittingSizes(*trait, false, true), c.wide) << c.letter;
  }
  EXPECT_EQ(DBFFindFieldTrait('P', dfVisualFoxPro)->SizeRule, srUnsupported);
}

TEST(DBFFieldTypesTest, BlankRecordBytes) {
  // The size is applied to every letter at once, whatever width the letter normally has. Going
  // from 10 to 4 adds G, M and W, which are zeros only as 4-byte references.
  auto zeroLetters = [](TDBFFormat format, int32_t size) {
    return LettersWhere(format,
                        [size](const TDBFFieldTrait& t) { return DBFBlankIsZeros(t, size); });
  };
  // Binary values are zeros; a memo field of 4 bytes holds a binary block number.
  EXPECT_EQ(zeroLetters(dfVisualFoxPro, 10), "+0@BIOTY");
  EXPECT_EQ(zeroLetters(dfVisualFoxPro, 4), "+0@BGIMOTWY");
  // Elsewhere B is a memo reference kept as blanks, even 4 bytes wide.
  EXPECT_EQ(zeroLetters(dfdBaseV, 10), "+0@IOTY");
  EXPECT_EQ(zeroLetters(dfdBaseVII, 4), "+0@GIMOTWY");
}

TEST(DBFFieldTypesTest, LetterPropertiesPerFormat) {
  for (TDBFFormat format : kFormats) {
    const bool doubleB = format == dfVisualFoxPro || format == dfAuto;
    EXPECT_EQ(LettersWhere(format, [](const TDBFFieldTrait& t) { return t.MemoReference; }),
              doubleB ? "GMW" : "BGMW")
        << GetEnumName(format);
    EXPECT_EQ(LettersWhere(format, [](const TDBFFieldTrait& t) { return t.ReportsLength; }),
              "CFNQV");
    EXPECT_EQ(LettersWhere(format, [](const TDBFFieldTrait& t) { return t.HasDecimals; }), "FN");
    EXPECT_EQ(LettersWhere(format, [](const TDBFFieldTrait& t) { return t.LengthBit; }), "QV");
  }
  EXPECT_EQ(LettersWhere(dfVisualFoxPro, [](const TDBFFieldTrait& t) { return t.BinaryFlag; }),
            "BITY");
}

TEST(DBFFieldTypesTest, ReadKinds) {
  auto kindLetters = [](TDBFFormat format, TDBFReadKind kind) {
    return LettersWhere(format, [kind](const TDBFFieldTrait& t) { return t.ReadKind == kind; });
  };
  EXPECT_EQ(kindLetters(dfdBaseIII, rkText), "C");
  EXPECT_EQ(kindLetters(dfdBaseIII, rkNumber), "FN");
  EXPECT_EQ(kindLetters(dfdBaseIII, rkDate), "D");
  EXPECT_EQ(kindLetters(dfdBaseIII, rkLogical), "L");
  EXPECT_EQ(kindLetters(dfVisualFoxPro, rkInteger), "+I");
  // O has the type code dbfDouble but another read kind, so B stands alone here. In dBase V, where
  // B is a memo reference, no letter has this kind.
  EXPECT_EQ(kindLetters(dfVisualFoxPro, rkDouble), "B");
  EXPECT_EQ(kindLetters(dfdBaseV, rkDouble), "");
  EXPECT_EQ(kindLetters(dfVisualFoxPro, rkCurrency), "Y");
  EXPECT_EQ(kindLetters(dfVisualFoxPro, rkDateTime), "T");
  EXPECT_EQ(kindLetters(dfVisualFoxPro, rkMemoBlock), "GMW");
}

TEST(DBFFieldTypesTest, SQLNamesOfEachLetter) {
  std::string pairs;
  // The rows come in table order, so moving a row changes the expected string. B appears twice
  // because it has two rows with the same SQL name, and a row with two names keeps them in one
  // string, parted by a space.
  for (const TDBFFieldTrait& t : DBFFieldTraits()) {
    pairs += t.Letter;
    pairs += '=';
    pairs += t.SQLNames;
    pairs += ';';
  }
  EXPECT_EQ(pairs,
            "C=CHAR;Y=CURRENCY;N=NUMBER NUMERIC;F=FLOAT;D=DATE;T=TIME DATETIME;@=TIMESTAMP;"
            "B=BINARY;B=BINARY;I=INT INTEGER;L=LOGICAL;M=MEMO;G=GENERAL;P=PICTURE;+=AUTOINC;"
            "O=DOUBLE;W=BLOB;Q=VARBINARY;V=VARCHAR;0=NULLFLAGS;");
}

}  // namespace
}  // namespace travo

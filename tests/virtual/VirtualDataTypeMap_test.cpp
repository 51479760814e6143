/*
 * Checks the lookups of the virtual engine's type manager against fixed tables of expected
 * answers. Names and storage classes are turned into type codes, codes into data kinds and back,
 * and a code with its length, scale and wanted kind into a fetch rule. The tests take the manager
 * from VirtualConverterManager() and change nothing through it. The last test also works on the
 * type catalogue of DBTypeInfos(), which it fills by a registration call before looking anything
 * up.
 */
#include "virtual/VirtualDataTypeMap.h"

#include <gtest/gtest.h>

#include "foundation/MemData.h"
#include "foundation/VirtualValues.h"
#include "platform/Exceptions.h"

namespace travo {
namespace {

TEST(VirtualDataTypeMap, DeclaredNamesAreMatchedWholeAndCaseSensitively) {
  const TVirtualConverterManager& m = VirtualConverterManager();
  struct Case {
    const char* name;
    uint16_t code;
  } cases[] = {
      {"VARCHAR", vqString},       {"EXTVARCHAR", vqExtString}, {"WVARCHAR", vqWideString},
      {"EXTWVARCHAR", vqExtWideString}, {"CHAR", vqChar},     {"WCHAR", vqWideChar},
      {"TINYINT", vqTinyInt},      {"BYTE", vqByte},           {"SMALLINT", vqSmallInt},
      {"INTEGER", vqInteger},      {"WORD", vqWord},           {"LONGWORD", vqLongWord},
      {"BIGINT", vqInt64},         {"UBIGINT", vqUInt64},      {"REAL", vqSingle},
      {"FLOAT", vqFloat},          {"DOUBLE", vqFloat},        {"EXTENDED", vqExtended},
      {"MONEY", vqCurrency},       {"CURRENCY", vqCurrency},   {"NUMERIC", vqNumeric},
      {"BCD", vqBCD},              {"FMTBCD", vqFmtBCD},       {"DATE", vqDate},
      {"TIME", vqTime},            {"DATETIME", vqDateTime},   {"TIMESTAMP", vqTimestamp},
      {"TIMESTAMPOFFSET", vqTimestampOffset}, {"BOOLEAN", vqBoolean}, {"BYTES", vqBytes},
      {"VARBYTES", vqVarBytes},    {"EXTVARBYTES", vqExtVarBytes}, {"BLOB", vqBLOB},
      {"TEXT", vqMemo},            {"WTEXT", vqWideMemo},      {"OBJECT", vqObject},
      {"ARRAY", vqArray},          {"ATABLE", vqTable},        {"GUID", vqGUID},
      {"CURSOR", vqCursor},        {"XML", vqXML},
      // The declarations of reals that describe as numeric and currency columns.
      {"NUMERIC REAL", vqNumeric}, {"MONEY REAL", vqCurrency},
      // No prefix or substring rules, unlike the SQLite names, and no case folding.
      {"varchar", vqUnknown},      {"VARCHAR2", vqUnknown},    {"INT", vqUnknown},
      {"NVARCHAR", vqUnknown},     {"", vqUnknown},            {"DOUBLE PRECISION", vqUnknown},
  };
  // A mismatch is reported with its name and the loop goes on, so one run shows all the names that
  // broke. Several names may share a code: FLOAT and DOUBLE both give vqFloat.
  for (const Case& c : cases) EXPECT_EQ(m.GetDBTypeByName(c.name, false), c.code) << c.name;
  EXPECT_EQ(m.GetDBTypeByName("INTEGER", true), vqInteger);  // the flag is not used
  EXPECT_EQ(m.GetProviderCode(), vqUnknown);
}

TEST(VirtualDataTypeMap, StorageClasses) {
  const TVirtualConverterManager& m = VirtualConverterManager();
  EXPECT_EQ(m.GetDBTypeByStorageClass(1, false), vqInt64);
  EXPECT_EQ(m.GetDBTypeByStorageClass(2, false), vqFloat);
  EXPECT_EQ(m.GetDBTypeByStorageClass(3, false), vqString);
  EXPECT_EQ(m.GetDBTypeByStorageClass(4, false), vqBLOB);
  EXPECT_EQ(m.GetDBTypeByStorageClass(5, true), vqUndeclared);
  // Classes 1 to 5 have an answer; a number beyond them raises an exception instead of falling
  // back to vqUnknown, as an unmatched name does.
  EXPECT_THROW(m.GetDBTypeByStorageClass(6, false), EAssertionFailed);
}

TEST(VirtualDataTypeMap, KindsOfCodesAndBack) {
  using M = TVirtualConverterManager;
  EXPECT_EQ(M::GetDataKind(vqChar), dkVarChar);  // fixed-length text becomes variable-length
  EXPECT_EQ(M::GetDataKind(vqWideChar), dkWVarChar);
  EXPECT_EQ(M::GetDataKind(vqNumeric), dkUnknown);
  EXPECT_EQ(M::GetDataKind(vqUnknown), dkUnknown);
  EXPECT_EQ(M::GetDataKind(vqXML), dkXml);
  EXPECT_EQ(M::GetDataKind(vqExtVarBytes), dkExtVarBytes);
  // A code with no kind of its own answers dkUnknown and does not throw.
  EXPECT_EQ(M::GetDataKind(4999), dkUnknown);

  // Every kind with a code comes back to a code of that kind.
  for (uint16_t kind = 1; kind <= 41; ++kind) {
    uint16_t code = M::GetTypeCodeOfDataKind(kind);
    // These kinds have no type code and must answer vqUnknown. A kind that gains a code has to
    // leave this list, and one that loses its code has to join it.
    bool none = kind == dkExtBytes || kind == dkVariant || kind == 36;
    if (none) {
      EXPECT_EQ(code, vqUnknown) << kind;
      continue;
    }
    // ASSERT ends the whole test at the first kind without a code, so later kinds are not reported
    // in that run.
    ASSERT_NE(code, vqUnknown) << kind;
    // The round trip is not exact here: dkChar gives vqChar, and vqChar reads back as dkVarChar.
    if (kind == dkChar || kind == dkWChar) continue;  // their codes read as string kinds
    EXPECT_EQ(M::GetDataKind(code), kind) << kind;
  }
  EXPECT_EQ(M::GetTypeCodeOfDataKind(dkVarChar), vqString);
  EXPECT_EQ(M::GetTypeCodeOfDataKind(dkWVarChar), vqWideString);
  EXPECT_EQ(M::GetTypeCodeOfDataKind(dkChar), vqChar);
  EXPECT_EQ(M::GetTypeCodeOfDataKind(dkBCD), vqBCD);
  EXPECT_EQ(M::GetTypeCodeOfDataKind(dkFMTBCD), vqFmtBCD);
  // 0 and 42 lie just outside the range 1 to 41 walked above, and both give vqUnknown.
  EXPECT_EQ(M::GetTypeCodeOfDataKind(0), vqUnknown);
  EXPECT_EQ(M::GetTypeCodeOfDataKind(42), vqUnknown);
}

TEST(VirtualDataTypeMap, FetchRules) {
  const TVirtualConverterManager& m = VirtualConverterManager();
  // Returns the rule found or null when there is none. DestDataType is the kind the value is read
  // as, which can differ from the kind asked for. Lines that dereference the result without an
  // ASSERT_NE before them crash, not just fail, if the rule disappears.
  auto rule = [&](uint16_t code, int32_t length, int32_t scale, TDataKind kind) {
    return m.FindFetchConverter(code, length, scale, kind);
  };
  // Strings: short ones as strings, long ones through memos.
  ASSERT_NE(rule(vqString, 100, -1, dkChar), nullptr);
  EXPECT_EQ(rule(vqString, 100, -1, dkChar)->DestDataType, dkVarChar);
  ASSERT_NE(rule(vqWideChar, 70000, -1, dkWVarChar), nullptr);
  // The length picks the rule: 100 characters stay a string kind above, while 70000 are read as
  // dkWText even though dkWVarChar was asked for.
  EXPECT_EQ(rule(vqWideChar, 70000, -1, dkWVarChar)->DestDataType, dkWText);
  EXPECT_EQ(rule(vqString, 100, -1, dkInteger), nullptr);
  // Integers read in their own width.
  ASSERT_NE(rule(vqSmallInt, -1, -1, dkTinyInt), nullptr);
  EXPECT_EQ(rule(vqSmallInt, -1, -1, dkTinyInt)->DestDataType, dkSmallInt);
  EXPECT_EQ(rule(vqInt64, -1, -1, dkInteger)->DestDataType, dkBigInt);
  EXPECT_EQ(rule(vqInteger, -1, -1, dkMoney)->DestDataType, dkFloat);
  EXPECT_NE(rule(vqByte, -1, -1, dkBlob), nullptr);
  // Floats and money.
  EXPECT_EQ(rule(vqFloat, -1, -1, dkReal)->DestDataType, dkFloat);
  EXPECT_EQ(rule(vqExtended, -1, -1, dkMoney)->DestDataType, dkExtended);
  EXPECT_EQ(rule(vqCurrency, -1, -1, dkMoney)->DestDataType, dkMoney);
  EXPECT_EQ(rule(vqSingle, -1, -1, dkReal), nullptr);
  // Numeric by precision and scale, with the string kinds.
  EXPECT_EQ(rule(vqNumeric, 3, 0, dkTinyInt)->DestDataType, dkSmallInt);
  EXPECT_EQ(rule(vqNumeric, 7, 0, dkSmallInt)->DestDataType, dkInteger);
  EXPECT_EQ(rule(vqNumeric, 12, 0, dkInteger)->DestDataType, dkBigInt);
  EXPECT_EQ(rule(vqNumeric, 12, 2, dkFMTBCD)->DestDataType, dkFMTBCD);
  // Scale 2 leaves digits after the point, so no integer rule applies, though the precision is the
  // same 12 that gave dkBigInt above.
  EXPECT_EQ(rule(vqNumeric, 12, 2, dkInteger), nullptr);
  EXPECT_NE(rule(vqNumeric, 12, 2, dkVarChar), nullptr);
  // Dates.
  EXPECT_EQ(rule(vqTimestamp, -1, -1, dkDate)->DestDataType, dkTimeStamp);
  EXPECT_EQ(rule(vqDateTime, -1, -1, dkTime)->DestDataType, dkDateTime);
  EXPECT_NE(rule(vqDate, -1, -1, dkDateTime), nullptr);
  // A wide memo reaches wide strings only through the 8-bit memo read.
  EXPECT_EQ(rule(vqWideMemo, -1, -1, dkWVarChar)->DestDataType, dkText);
  // Undeclared columns: the SQLite rules of an undeclared column.
  EXPECT_EQ(rule(vqUndeclared, -1, -1, dkBoolean)->DestDataType, dkWord);
  EXPECT_NE(rule(vqUndeclared, -1, -1, dkExtended), nullptr);
  // Codes without rules.
  EXPECT_EQ(rule(vqBLOB, -1, -1, dkBlob), nullptr);
  EXPECT_EQ(rule(vqBoolean, -1, -1, dkBoolean), nullptr);
  // The SQLite rules are all still there.
  EXPECT_NE(rule(ltInteger, -1, -1, dkInteger), nullptr);
}

TEST(VirtualDataTypeMap, CatalogueAndMapRules) {
  // The lookups below read the catalogue, so the virtual types are registered first.
  RegisterVirtualDataTypes();
  const TDBTypeInfo* info = DBTypeInfos().FindTypeInfo(vqWideChar);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->TypeName, "WideChar");
  EXPECT_FALSE(info->LengthAllowed);
  // Having a declared name is not enough to be in the catalogue: EXTVARCHAR resolves to this code,
  // yet no entry exists for it.
  EXPECT_EQ(DBTypeInfos().FindTypeInfo(vqExtString), nullptr);
  TVirtualMapRules rules;
  // Addresses are compared, so the rules must refer to the one shared manager and not to a copy of
  // it.
  EXPECT_EQ(rules.GetConverterManager(), &VirtualConverterManager());
  // A rule on a virtual code is accepted by the catalogue.
  EXPECT_NO_THROW(rules.AddRule("", vqFloat, -1, -1, -1, -1, dkMoney, -1, -1, false, ""));
}

}  // namespace
}  // namespace travo

#include "sqlite/LiteDataTypeMap.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "platform/SysUtils.h"
#include "tests/sqlite/SQLiteTestSupport.h"

namespace travo {
namespace {

TEST(LiteDataTypeMap, DeclaredTypeNames) {
  struct Case {
    const char* name;
    uint16_t code;
    uint16_t codeAsBigInt;
  } cases[] = {
      {"INTEGER", ltInteger, ltBigInt},
      {"INT", ltInt, ltInt},
      {"BIGINT", ltBigInt, ltBigInt},
      {"BIG INT", ltBigInt, ltBigInt},
      {"INT8", ltUnsignedBigInt, ltUnsignedBigInt},
      {"INT64", ltUnsignedBigInt, ltUnsignedBigInt},
      {"UNSIGNED BIG INT", ltUnsignedBigInt, ltUnsignedBigInt},
      {"INT2", ltSmallInt, ltSmallInt},  // never ltInt2
      {"SMALLINT", ltSmallInt, ltSmallInt},
      {"TINYINT", ltTinyInt, ltTinyInt},
      {"MEDIUMINT", ltMediumInt, ltMediumInt},
      {"POINT", ltInt, ltInt},  // contains INT
      {"VARCHAR", ltVarChar, ltVarChar},
      {"NVARCHAR", ltVarChar, ltVarChar},
      {"VARCHAR ", ltVarChar, ltVarChar},  // the blank before a size part stays
      {"CHAR", ltChar, ltChar},
      {"NCHAR", ltChar, ltChar},
      {"TEXT", ltText, ltText},
      {"LONGTEXT", ltText, ltText},
      {"CLOB", ltCLOB, ltCLOB},
      {"BLOB", ltBLOB, ltBLOB},
      {"FLOAT", ltFloat, ltFloat},
      {"REAL", ltReal, ltReal},
      {"DOUBLE", ltDouble, ltDouble},
      {"DOUBLE PRECISION", ltDouble, ltDouble},
      {"NUMERIC", ltNumeric, ltNumeric},
      {"DECIMAL", ltDecimal, ltDecimal},
      {"NUMBER", ltNumber, ltNumber},
      {"MONEY", ltMoney, ltMoney},
      {"CURRENCY", ltMoney, ltMoney},
      {"BOOLEAN", ltBool, ltBool},
      {"BOOL", ltBool, ltBool},
      {"BINARY", ltBinary, ltBinary},
      {"VARBINARY", ltVarBinary, ltVarBinary},
      {"DATE", ltDate, ltDate},
      {"TIME", ltTime, ltTime},
      {"DATETIME", ltDateTime, ltDateTime},
      {"TIMESTAMP", ltTimestamp, ltTimestamp},
      {"TIMESTAMPTZ", ltTimestampTZ, ltTimestampTZ},
      {"BIT", ltBit, ltBit},
      {"GUID", ltGUID, ltGUID},
      {"NULL", ltUnknown, ltUnknown},
      {"", ltUnknown, ltUnknown},
      {"integer", ltUnknown, ltUnknown},  // case-sensitive: the caller upper-cases
      {"JSON", ltUnknown, ltUnknown},
  };
  const TLiteConverterManager& m = LiteConverterManager();
  for (const Case& c : cases) {
    EXPECT_EQ(m.GetDBTypeByName(c.name, false), c.code) << c.name;
    EXPECT_EQ(m.GetDBTypeByName(c.name, true), c.codeAsBigInt) << c.name;
  }
}

TEST(LiteDataTypeMap, StorageClasses) {
  const TLiteConverterManager& m = LiteConverterManager();
  EXPECT_EQ(m.GetDBTypeByStorageClass(SQLITE_INTEGER, false), ltInteger);
  EXPECT_EQ(m.GetDBTypeByStorageClass(SQLITE_INTEGER, true), ltBigInt);
  EXPECT_EQ(m.GetDBTypeByStorageClass(SQLITE_FLOAT, false), ltFloat);
  EXPECT_EQ(m.GetDBTypeByStorageClass(SQLITE_TEXT, true), ltText);
  EXPECT_EQ(m.GetDBTypeByStorageClass(SQLITE_BLOB, false), ltBLOB);
  EXPECT_EQ(m.GetDBTypeByStorageClass(SQLITE_NULL, false), ltUnknown);
  EXPECT_THROW(m.GetDBTypeByStorageClass(0, false), EAssertionFailed);
  EXPECT_THROW(m.GetDBTypeByStorageClass(6, false), EAssertionFailed);
}

TEST(LiteDataTypeMap, RegistryContentAndCatalogue) {
  const TLiteConverterManager& m = LiteConverterManager();
  EXPECT_EQ(m.GetProviderCode(), 600);
  EXPECT_EQ(m.FetchConverters().Count(), 333);
  // Built on the framework's pairs: the three date pairs are new.
  TConverterManager base;
  EXPECT_EQ(m.OnDemandConverters().Count(), base.OnDemandConverters().Count() + 3);
  EXPECT_EQ(base.FindOnDemandConverter(dkInteger, dkDateTime), nullptr);
  const TOnDemandConverter* c = m.FindOnDemandConverter(dkFloat, dkDateTime);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->GetProc, &TLiteDataConverters::FloatToDateTime);
  EXPECT_EQ(c->PutProc, &TLiteDataConverters::DateTimeToFloat);
  EXPECT_EQ(c->LengthProc, nullptr);

  struct Case {
    uint16_t type;
    int32_t length, scale;
    TDataKind field;
    TDataKind source;  // 0: no rule
  } cases[] = {
      {ltChar, 10, -1, dkVarChar, dkVarChar},
      {ltChar, 10, -1, dkChar, dkVarChar},
      {ltChar, 65535, -1, dkWChar, dkWVarChar},
      {ltChar, 70000, -1, dkVarChar, dkText},  // only through a memo read
      {ltChar, 70000, -1, dkWChar, dkWText},
      {ltVarChar, 70000, -1, dkWVarChar, dkWText},
      {ltNumeric, 3, 0, dkInteger, dkInteger},
      {ltNumeric, 3, 0, dkTinyInt, dkSmallInt},
      {ltNumeric, 7, 0, dkSmallInt, dkInteger},
      {ltNumeric, 12, 0, dkInteger, dkBigInt},
      {ltDecimal, 10, 2, dkInteger, 0},
      {ltDecimal, 10, 2, dkBCD, dkBCD},
      {ltNumber, 10, 2, dkText, dkText},
      {ltTinyInt, -1, -1, dkByte, dkTinyInt},
      {ltTinyInt, -1, -1, dkWord, dkSmallInt},
      {ltSmallInt, -1, -1, dkTinyInt, dkSmallInt},
      {ltInt8, -1, -1, dkInteger, dkBigInt},
      {ltInteger, -1, -1, dkLongWord, dkInteger},
      {ltInteger, -1, -1, dkMoney, dkFloat},
      {ltText, -1, -1, dkBoolean, dkText},
      {ltText, -1, -1, dkVarBytes, dkVarBytes},
      {ltGUID, -1, -1, dkWVarChar, dkGuid},
      {ltUnknown, -1, -1, dkBoolean, dkWord},
      {ltUnknown, -1, -1, dkExtended, dkExtended},
      {ltTimestamp, -1, -1, dkExtended, dkExtended},
      {ltDateTime, -1, -1, dkDateTime, 0},
      {ltReal, -1, -1, dkFloat, 0},
      {ltBool, -1, -1, dkBoolean, 0},
  };
  for (const Case& k : cases) {
    const TFetchConverter* f = m.FindFetchConverter(k.type, k.length, k.scale, k.field);
    if (k.source == 0) {
      EXPECT_EQ(f, nullptr) << k.type << " " << k.field;
      continue;
    }
    ASSERT_NE(f, nullptr) << k.type << " " << k.length << " " << k.field;
    EXPECT_EQ(f->DestDataType, k.source) << k.type << " " << k.length << " " << k.field;
    EXPECT_EQ(f->GetProc, nullptr);
  }

  TLiteMapRules rules;
  EXPECT_EQ(rules.GetConverterManager(), &LiteConverterManager());
  RegisterLiteDataTypes();  // already catalogued: entries stay
  const TDBTypeInfo* info = DBTypeInfos().FindTypeInfo(ltTimestampTZ);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->TypeName, "Timestamp with time zone");
  EXPECT_TRUE(DBTypeInfos().FindTypeInfo(ltNumeric)->ScaleAllowed);
  EXPECT_TRUE(DBTypeInfos().FindTypeInfo(ltVarBinary)->LengthAllowed);
  EXPECT_FALSE(DBTypeInfos().FindTypeInfo(ltVarBinary)->ScaleAllowed);
}

// Runs one converter from a value of type S into a value of type D.
template <class S, class D>
TConvertStatus Convert(TConvertProc proc, S source, D& dest, bool ignoreErrors = false) {
  TConvertInfo info;
  info.Source = &source;
  info.Dest = &dest;
  info.SourceLength = sizeof(S);
  info.DestLength = sizeof(D);
  info.IgnoreConvertErrors = ignoreErrors;
  return proc(info);
}

TEST(LiteDataTypeMap, NumericDateConverters) {
  double dt = -1;
  EXPECT_EQ(Convert(TLiteDataConverters::IntegerToDateTime, int32_t{86400}, dt), csSuccess);
  EXPECT_EQ(dt, EncodeDate(1970, 1, 2));
  EXPECT_EQ(Convert(TLiteDataConverters::BigIntToDateTime, int64_t{1700000000}, dt), csSuccess);
  EXPECT_NEAR(dt, EncodeDate(2023, 11, 14) + EncodeTime(22, 13, 20, 0), 1e-9);
  EXPECT_EQ(Convert(TLiteDataConverters::FloatToDateTime, 2459945.5, dt), csSuccess);
  EXPECT_EQ(dt, EncodeDate(2023, 1, 1));
  // Before 1899-12-30 the serial counts the time backwards: 1800-01-01 06:00.
  EXPECT_EQ(Convert(TLiteDataConverters::BigIntToDateTime, int64_t{-5364640800}, dt),
            csSuccess);
  EXPECT_EQ(dt, ComposeDateTime(EncodeDate(1800, 1, 1), EncodeTime(6, 0, 0, 0)));

  int32_t seconds = 0;
  EXPECT_EQ(Convert(TLiteDataConverters::DateTimeToInteger, EncodeDate(1970, 1, 2), seconds),
            csSuccess);
  EXPECT_EQ(seconds, 86400);
  // A 32-bit destination cannot hold 2100; nothing beyond its 4 bytes is written.
  struct {
    int32_t value = 7;
    int32_t guard = 0x5A5A5A5A;
  } slot;
  EXPECT_EQ(Convert(TLiteDataConverters::DateTimeToInteger, EncodeDate(2100, 1, 1), slot.value),
            csValueOverflow);
  EXPECT_EQ(slot.value, 7);
  EXPECT_EQ(slot.guard, 0x5A5A5A5A);
  int64_t big = 0;
  EXPECT_EQ(Convert(TLiteDataConverters::DateTimeToBigInt, EncodeDate(2100, 1, 1), big),
            csSuccess);
  EXPECT_EQ(big, 4102444800);
  double julian = 0;
  TDateTime before = ComposeDateTime(EncodeDate(1800, 1, 1), EncodeTime(6, 0, 0, 0));
  EXPECT_EQ(Convert(TLiteDataConverters::DateTimeToFloat, before, julian), csSuccess);
  EXPECT_DOUBLE_EQ(julian, 2378496.75);
  EXPECT_EQ(Convert(TLiteDataConverters::FloatToDateTime, std::nan(""), dt),
            csInvalidDateTimeValue);
  EXPECT_EQ(Convert(TLiteDataConverters::BigIntToDateTime, int64_t{INT64_MAX}, dt),
            csInvalidDateTimeValue);
}

// SQLite's own julianday() and unixepoch() are the reference for the Julian and Unix forms.
TEST(LiteDataTypeMap, ConvertersAgreeWithSQLiteDateFunctions) {
  testing::TMemoryDatabase db;
  const char* moments[] = {"1970-01-01 00:00:00", "2000-02-29 12:34:56", "1899-12-30 00:00:00",
                           "1850-06-15 18:00:00", "0100-01-01 00:00:01", "9999-12-31 23:59:59",
                           "2038-01-19 03:14:08"};
  for (const char* moment : moments) {
    std::string m = moment;
    auto julian = db.Query("select julianday('" + m + "')");
    auto unix = db.Query("select cast(strftime('%s', '" + m + "') as integer)");
    ASSERT_TRUE(julian && unix);
    TDateTime expected =
        ComposeDateTime(EncodeDate(std::stoi(m.substr(0, 4)), std::stoi(m.substr(5, 2)),
                                   std::stoi(m.substr(8, 2))),
                        EncodeTime(std::stoi(m.substr(11, 2)), std::stoi(m.substr(14, 2)),
                                   std::stoi(m.substr(17, 2)), 0));
    double dt = 0;
    EXPECT_EQ(Convert(TLiteDataConverters::FloatToDateTime, julian->Double, dt), csSuccess);
    EXPECT_NEAR(dt, expected, 1e-8) << moment;
    EXPECT_EQ(Convert(TLiteDataConverters::BigIntToDateTime, int64_t{unix->Int}, dt), csSuccess);
    EXPECT_NEAR(dt, expected, 1e-8) << moment;
    double back = 0;
    EXPECT_EQ(Convert(TLiteDataConverters::DateTimeToFloat, expected, back), csSuccess);
    EXPECT_NEAR(back, julian->Double, 1e-8) << moment;
    int64_t seconds = 0;
    EXPECT_EQ(Convert(TLiteDataConverters::DateTimeToBigInt, expected, seconds), csSuccess);
    EXPECT_EQ(seconds, unix->Int) << moment;
  }
}

}  // namespace
}  // namespace travo

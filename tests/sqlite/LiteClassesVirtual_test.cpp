#include "sqlite/LiteClassesVirtual.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/CRTimeStamp.h"
#include "foundation/MemBlob.h"
#include "platform/SysUtils.h"
#include "sqlite/LiteCallVirtual.h"

namespace travo {
namespace {

class LiteTypesTest : public ::testing::Test {
 protected:
  LiteTypesTest() : link(api) {}
  TSQLite3API api;
  TSQLiteHandleConnection link;
  TSQLiteTypes& types() { return link.GetTypes(); }
};

TEST_F(LiteTypesTest, StorageClassOfEachKind) {
  struct Case {
    TDataKind kind;
    int storageClass;
    bool isDateTime;
  } cases[] = {
      {dkTinyInt, scInteger, false},   {dkSmallInt, scInteger, false},
      {dkInteger, scInteger, false},   {dkBigInt, scInteger, false},
      {dkByte, scInteger, false},      {dkWord, scInteger, false},
      {dkLongWord, scInteger, false},  {dkBoolean, scInteger, false},
      {dkReal, scFloat, false},        {dkFloat, scFloat, false},
      {dkExtended, scFloat, false},    {dkMoney, scFloat, false},
      {dkBCD, scFloat, false},         {dkFMTBCD, scFloat, false},
      {dkDate, scText, true},          {dkTime, scText, true},
      {dkDateTime, scText, true},      {dkTimeStamp, scText, true},
      {dkTimeStampOffset, scText, false},
      {dkUBigInt, scText, false},  // beyond SQLite's 64-bit signed integers
      {dkBytes, scBlob, false},        {dkVarBytes, scBlob, false},
      {dkBlob, scBlob, false},         {dkVarChar, scText, false},
      {dkWText, scText, false},        {dkUnknown, scText, false},
  };
  for (const Case& c : cases) {
    bool isDateTime = !c.isDateTime;
    EXPECT_EQ(types().GetStorageClass(c.kind, isDateTime), c.storageClass) << c.kind;
    EXPECT_EQ(isDateTime, c.isDateTime) << c.kind;
  }
}

TEST_F(LiteTypesTest, KindOfEachVariantType) {
  struct Case {
    TVarType type;
    TDataKind kind;
  } cases[] = {
      {varSmallint, dkSmallInt}, {varInteger, dkInteger},   {varSingle, dkFloat},
      {varDouble, dkFloat},      {varCurrency, dkMoney},    {varDate, dkDateTime},
      {varBoolean, dkBoolean},   {varShortInt, dkTinyInt},  {varByte, dkTinyInt},
      {varWord, dkWord},         {varLongWord, dkLongWord}, {varInt64, dkBigInt},
      {0x0101, dkBytes},         {varArray | varByte, dkVarBytes},
      {varByRef, dkVarBytes},    {varString, dkUnknown},    {varOleStr, dkUnknown},
      {varUInt64, dkUnknown},    {varNull, dkUnknown},      {varArray | varVariant, dkUnknown},
  };
  for (const Case& c : cases) EXPECT_EQ(types().VarTypeToDataType(c.type), c.kind) << c.type;
}

TEST_F(LiteTypesTest, DateTimeTexts) {
  TDateTime dt = ComposeDateTime(EncodeDate(2024, 1, 2), EncodeTime(3, 4, 5, 123));
  TSQLTimeStampOffset offset{2024, 1, 2, 3, 4, 5, 500000, 0, 0};
  auto withZone = [&](int32_t minutes) {
    TSQLTimeStampOffset ts = offset;
    SetSQLTimeStampOffsetMinutes(ts, minutes);
    return VarSQLTimeStampOffsetCreate(ts);
  };
  struct Case {
    Variant value;
    TDataKind kind;
    uint16_t digits;
    const char* text;
  } cases[] = {
      {Variant::FromDate(dt), dkDate, 0, "2024-01-02"},
      {Variant::FromDate(dt), dkTime, 0, "03:04:05"},
      {Variant::FromDate(dt), dkTime, 3, "03:04:05.123"},
      // The digits are digits of the second: 123 ms is .123 whatever their number.
      {Variant::FromDate(dt), dkTime, 6, "03:04:05.123"},
      {Variant::FromDate(dt), dkDateTime, 1, "2024-01-02 03:04:05.1"},
      {Variant::FromDate(dt), dkDateTime, 0, "2024-01-02 03:04:05"},
      {Variant::FromDate(EncodeDate(2024, 1, 2)), dkDateTime, 3, "2024-01-02 00:00:00"},
      // Timestamps keep microseconds.
      {VarSQLTimeStampCreate(TSQLTimeStamp{2024, 1, 2, 3, 4, 5, 5}), dkTimeStamp, 0,
       "2024-01-02 03:04:05.000005"},
      {VarSQLTimeStampCreate(TSQLTimeStamp{1, 1, 1, 0, 0, 0, 0}), dkTimeStamp, 0,
       "0001-01-01 00:00:00"},
      {withZone(330), dkTimeStampOffset, 0, "2024-01-02 03:04:05.5 +05:30"},
      {withZone(-480), dkTimeStampOffset, 0, "2024-01-02 03:04:05.5 -08:00"},
      {withZone(30), dkTimeStampOffset, 0, "2024-01-02 03:04:05.5 +00:30"},
      {withZone(-45), dkTimeStampOffset, 0, "2024-01-02 03:04:05.5 -00:45"},
      {withZone(0), dkTimeStampOffset, 0, "2024-01-02 03:04:05.5"},
      {Variant(int32_t{42}), dkInteger, 0, "42"},
  };
  // The time separator is ":" whatever the process's settings say.
  TFormatSettings saved = DefaultFormatSettings();
  DefaultFormatSettings().TimeSeparator = '.';
  DefaultFormatSettings().DateSeparator = '/';
  for (const Case& c : cases) {
    std::string text;
    types().DateTimeToText(text, c.value, c.kind, c.digits);
    EXPECT_EQ(text, c.text) << c.kind << " " << c.digits;
  }
  DefaultFormatSettings() = saved;
}

TEST_F(LiteTypesTest, BytesAndTextOfValues) {
  TBytes bytes;
  sqlite3_destructor_type destructor = nullptr;
  types().VariantToBytes(bytes, VarArrayFromBytes(TBytes{7, 0}), destructor);
  EXPECT_EQ(bytes, (TBytes{7, 0}));
  EXPECT_EQ(destructor, SQLITE_TRANSIENT);

  TRefPtr<TBlob> blob = TBlob::Create();
  blob->SetAsBytes(TBytes{1, 2, 3});
  Variant ref;
  blob->ToVariant(ref);
  types().VariantToBytes(bytes, ref, destructor);
  EXPECT_EQ(bytes, (TBytes{1, 2, 3}));
  EXPECT_EQ(destructor, SQLITE_STATIC);

  types().VariantToBytes(bytes, Variant("é"), destructor);
  EXPECT_EQ(bytes, (TBytes{0xC3, 0xA9}));
  types().VariantToBytes(bytes, Variant(u"é"), destructor);
  EXPECT_EQ(bytes, (TBytes{0xC3, 0xA9}));

  std::string text;
  types().VariantToText(text, Variant(12.5));
  EXPECT_EQ(text, "12.5");
  types().VariantToText(text, Variant(u"wide €"));
  EXPECT_EQ(text, "wide €");
  TRefPtr<TBlob> memo = TBlob::Create();
  memo->SetAsAnsiString("memo text");
  memo->ToVariant(ref);
  types().VariantToText(text, ref);
  EXPECT_EQ(text, "memo text");
  link.UseUnicode = true;
  TRefPtr<TBlob> wideMemo = TBlob::Create(true);
  wideMemo->SetAsWideString(u"Grüße");
  wideMemo->ToVariant(ref);
  types().VariantToText(text, ref);
  EXPECT_EQ(text, "Grüße");
  types().VariantToText(text, Variant("a\xff"));  // ill-formed UTF-8 is never handed on
  EXPECT_EQ(text, "a\xEF\xBF\xBD");
}

TEST_F(LiteTypesTest, ObjectsThatAreNoBlobCannotBeConverted) {
  struct TOther : TSharedObject {};
  TRefPtr<TOther> other = MakeShared<TOther>();
  Variant ref;
  other->ToVariant(ref);
  TBytes bytes;
  sqlite3_destructor_type destructor;
  std::string text;
  try {
    types().VariantToBytes(bytes, ref, destructor);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message, "Cannot convert type");
  }
  EXPECT_THROW(types().VariantToText(text, ref), Exception);
}

TEST(LiteConnectionLink, TextModesAndEncoding) {
  TSQLite3API api;
  TSQLiteHandleConnection link(api);
  EXPECT_TRUE(link.IsUnicodeTextMode());  // the default
  EXPECT_FALSE(link.GetConnected());
  link.AnsiText = true;
  EXPECT_FALSE(link.IsUnicodeTextMode());
  EXPECT_EQ(link.EncodeString("a\xff"), "a\xff");  // bytes unchanged
  link.UseUnicode = true;
  EXPECT_TRUE(link.IsUnicodeTextMode());
  EXPECT_EQ(link.EncodeString("a\xff"), "a\xEF\xBF\xBD");
  EXPECT_EQ(link.EncodeWideString(u"\u20AC"), "\xE2\x82\xAC");
}

}  // namespace
}  // namespace travo

#include "foundation/MemCompare.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "RecordTestData.h"
#include "foundation/CLRClasses.h"
#include "foundation/CRTimeStamp.h"
#include "foundation/MemUtils.h"
#include "platform/Endian.h"
#include "platform/FMTBcd.h"
#include "platform/SysUtils.h"
#include "platform/Unicode.h"

namespace travo {
namespace {

// A record data over a field list whose value comparison is the one under test.
class TCmpData : public TFieldDefData<TData> {
 public:
  explicit TCmpData(std::vector<FieldDef> defs) : TFieldDefData(std::move(defs)) {}
  ~TCmpData() override {
    try {
      Close();
    } catch (...) {
    }
  }

  void InternalOpen(bool disableInitFields) override {
    if (!disableInitFields) InitFields();
  }
  int32_t CompareFieldValue(const void* value1, int32_t length1, TDataKind kind1,
                            const void* value2, int32_t length2, TDataKind kind2, bool hasParent,
                            bool fixed, TCompareOptions options) override {
    return CompareDataFieldValue(*this, value1, length1, kind1, value2, length2, kind2, hasParent,
                                 fixed, options);
  }

  // With MapIntegers, integer fields read as their decimal text in a temporary buffer.
  uint8_t* GetMappedFieldData(const TFieldDesc& fieldDesc, uint8_t* valuePtr, uint16_t& length,
                              TDataKind& kind, bool& hasParent, bool& isFixed,
                              bool& stored) override {
    if (!MapIntegers || kind != dkInteger)
      return TData::GetMappedFieldData(fieldDesc, valuePtr, length, kind, hasParent, isFixed,
                                       stored);
    const std::string text = std::to_string(static_cast<int32_t>(LoadLE32(valuePtr)));
    auto* buf = static_cast<uint8_t*>(Marshal::AllocBuffer(static_cast<int64_t>(text.size()) + 1));
    std::memcpy(buf, text.c_str(), text.size() + 1);
    length = static_cast<uint16_t>(text.size());
    kind = dkExtVarChar;  // a converted heap-kind value holds the text itself
    stored = false;
    return buf;
  }

  TFieldDesc& F(const char* name) {
    TFieldDesc* fd = FindField(name);
    if (fd == nullptr) throw Exception(std::string("no field ") + name);
    return *fd;
  }

  bool MapIntegers = false;
};

// A record of a data with its complex values, released at the end of the scope.
struct Rec {
  explicit Rec(TData& data) : Data(data), P(data.AllocRecBuf()) {
    data.InitRecord(P);
    data.CreateComplexFields(P, true);
  }
  ~Rec() {
    Data.FreeComplexFields(P, true);
    TData::FreeRecBuf(P);
  }
  Rec(const Rec&) = delete;
  Rec& operator=(const Rec&) = delete;
  TData& Data;
  uint8_t* P;
};

std::unique_ptr<TCmpData> OneField(TDataKind kind, uint16_t length = 0) {
  auto data = CreateData<TCmpData>(std::vector<FieldDef>{{"F", kind, length}});
  data->Open();
  return data;
}

int Sgn(int32_t x) { return x > 0 ? 1 : (x < 0 ? -1 : 0); }

// Compares a and b stored in one field of the kind.
int CompareStored(TDataKind kind, uint16_t length, const Variant& a, const Variant& b,
                  TCompareOptions options = 0) {
  auto data = OneField(kind, length);
  Rec r1(*data);
  Rec r2(*data);
  TFieldDesc& fd = data->F("F");
  if (!a.IsNull()) data->PutFieldAsVariant(fd, r1.P, a);
  if (!b.IsNull()) data->PutFieldAsVariant(fd, r2.P, b);
  return Sgn(CompareFields(*data, r1.P, r2.P, fd, options, false));
}

TBytes B(std::initializer_list<uint8_t> bytes) { return TBytes(bytes); }
Variant VB(std::initializer_list<uint8_t> bytes) { return VarArrayFromBytes(B(bytes)); }
Variant U(const char16_t* s) { return Variant::FromOleStr(s); }

// ------------------------------------------------------------------------------------------------

TEST(MemCompareFields, EveryKindOrdersItsValues) {
  const Variant d1 = Variant::FromDate(EncodeDateTime(2020, 5, 6, 10, 0, 0, 0));
  const Variant d2 = Variant::FromDate(EncodeDateTime(2020, 5, 6, 10, 0, 1, 0));
  const Variant big = Variant(static_cast<unsigned long long>(1ull << 63));
  struct Case {
    const char* what;
    TDataKind kind;
    uint16_t length;
    Variant a, b;
    TCompareOptions options;
    int expected;
  } cases[] = {
      {"tinyint", dkTinyInt, 0, Variant(int8_t{-5}), Variant(int8_t{3}), 0, -1},
      {"smallint", dkSmallInt, 0, Variant(int16_t{-300}), Variant(int16_t{200}), 0, -1},
      {"integer", dkInteger, 0, Variant(7), Variant(7), 0, 0},
      {"integer", dkInteger, 0, Variant(-70000), Variant(5), 0, -1},
      {"bigint", dkBigInt, 0, Variant(5000000000LL), Variant(-5000000000LL), 0, 1},
      {"byte", dkByte, 0, Variant(uint8_t{200}), Variant(uint8_t{100}), 0, 1},
      {"word", dkWord, 0, Variant(uint16_t{60000}), Variant(uint16_t{10}), 0, 1},
      {"longword", dkLongWord, 0, Variant(4000000000u), Variant(1u), 0, 1},
      // Unsigned: 2^63 is above 1.
      {"ubigint", dkUBigInt, 0, big, Variant(1ull), 0, 1},
      {"real", dkReal, 0, Variant(1.25), Variant(1.5), 0, -1},
      {"float", dkFloat, 0, Variant(-0.5), Variant(-0.25), 0, -1},
      {"money", dkMoney, 0, Variant(10.0), Variant(10.0), 0, 0},
      {"bcd", dkBCD, 0, Variant(Currency::FromRaw(12345)), Variant(Currency::FromRaw(12346)), 0,
       -1},
      {"fmtbcd", dkFMTBCD, 0, VarFMTBcdCreate("12.50"), VarFMTBcdCreate("12.5"), 0, 0},
      {"fmtbcd", dkFMTBCD, 0, VarFMTBcdCreate("-3"), VarFMTBcdCreate("2.75"), 0, -1},
      {"datetime 1 s", dkDateTime, 0, d2, d1, 0, 1},
      {"date", dkDate, 0, Variant::FromDate(100), Variant::FromDate(101), 0, -1},
      {"time", dkTime, 0, Variant::FromDate(0.25), Variant::FromDate(0.5), 0, -1},
      {"boolean", dkBoolean, 0, Variant(true), Variant(false), 0, 1},
      {"boolean", dkBoolean, 0, Variant(false), Variant(false), 0, 0},
      {"timestamp", dkTimeStamp, 0, VarSQLTimeStampCreate(TSQLTimeStamp{2020, 1, 2, 3, 4, 5, 6}),
       VarSQLTimeStampCreate(TSQLTimeStamp{2020, 1, 2, 3, 4, 5, 7}), 0, -1},
      {"varchar", dkVarChar, 20, Variant(std::string("abc")), Variant(std::string("abd")), 0, -1},
      {"varchar ci", dkVarChar, 20, Variant(std::string("abc")), Variant(std::string("ABC")),
       coCaseInsensitive, 0},
      {"extvarchar", dkExtVarChar, 20, Variant(std::string("b")), Variant(std::string("a")), 0, 1},
      {"wvarchar", dkWVarChar, 20, U(u"x"), U(u"y"), 0, -1},
      {"extwvarchar ci", dkExtWVarChar, 20, U(u"\u00c9t\u00e9"), U(u"\u00e9T\u00c9"),
       coCaseInsensitive, 0},
      {"guid", dkGuid, 38, Variant(std::string("{0000000A-0000-0000-0000-000000000000}")),
       Variant(std::string("{0000000a-0000-0000-0000-000000000000}")), 0, 0},
      // Fixed bytes are zero padded: 01 02 and 01 02 00 00 are one value.
      {"bytes", dkBytes, 4, VB({1, 2}), VB({1, 2, 0, 0}), 0, 0},
      {"bytes", dkBytes, 4, VB({1, 2, 0, 0}), VB({1, 2}), 0, 0},
      {"bytes", dkBytes, 4, VB({1, 3}), VB({1, 2, 0, 0}), 0, 1},
      {"varbytes", dkVarBytes, 4, VB({1, 2}), VB({1, 2, 0, 0}), 0, -1},
      {"extvarbytes", dkExtVarBytes, 4, VB({0xFF}), VB({0x01, 0x00}), 0, 1},
      {"blob", dkBlob, 0, Variant(std::string("apple")), Variant(std::string("banana")), 0, -1},
      {"memo ci", dkText, 0, Variant(std::string("Apple")), Variant(std::string("apple")),
       coCaseInsensitive, 0},
      {"wide memo", dkWText, 0, U(u"\u00e9"), U(u"f"), 0, -1},
      {"variant", dkVariant, 0, Variant(5), Variant(5.0), 0, 0},
      {"variant", dkVariant, 0, Variant(std::string("b")), Variant(std::string("a")), 0, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CompareStored(c.kind, c.length, c.a, c.b, c.options), c.expected) << c.what;
}

TEST(MemCompareFields, NullsSortFirstOrLast) {
  for (TDataKind kind : {dkInteger, dkExtVarChar, dkBlob, dkVariant}) {
    const Variant v = kind == dkInteger ? Variant(1) : Variant(std::string("x"));
    EXPECT_EQ(CompareStored(kind, 10, Variant::Null(), v), -1) << kind;
    EXPECT_EQ(CompareStored(kind, 10, v, Variant::Null()), 1) << kind;
    EXPECT_EQ(CompareStored(kind, 10, Variant::Null(), v, coNullsLast), 1) << kind;
    EXPECT_EQ(CompareStored(kind, 10, v, Variant::Null(), coNullsLast), -1) << kind;
    EXPECT_EQ(CompareStored(kind, 10, Variant::Null(), Variant::Null()), 0) << kind;
    EXPECT_EQ(CompareStored(kind, 10, Variant::Null(), Variant::Null(), coNullsLast), 0) << kind;
  }
}

TEST(MemCompareFields, DateTimesWithinAMillisecondAreEqual) {
  const double base = EncodeDateTime(2021, 3, 4, 5, 6, 7, 0);
  const double halfMs = 0.5 / MSecsPerDay;
  // Stored date-times are compared as the raw serials.
  auto data = OneField(dkDateTime);
  Rec r1(*data);
  Rec r2(*data);
  TFieldDesc& fd = data->F("F");
  auto put = [&](uint8_t* rec, double v) {
    StoreLEDouble(rec + fd.DataOffset, v);
    data->SetNull(fd, rec, false);
  };
  put(r1.P, base);
  put(r2.P, base + halfMs);
  EXPECT_EQ(CompareFields(*data, r1.P, r2.P, fd, 0, false), 0);
  put(r2.P, base + 1.0 / SecsPerDay);
  EXPECT_EQ(CompareFields(*data, r1.P, r2.P, fd, 0, false), -1);
  // A float key against a date field compares as date-times too.
  const double key = base + halfMs;
  put(r2.P, base);
  EXPECT_EQ(CompareValueWithRecord(*data, &key, 0, dkFloat, fd, r2.P, 0, false), 0);
}

TEST(MemCompareFields, MappedValuesAreReadThroughTheMapping) {
  auto data = OneField(dkInteger);
  Rec r1(*data);
  Rec r2(*data);
  TFieldDesc& fd = data->F("F");
  data->PutFieldAsVariant(fd, r1.P, Variant(10));
  data->PutFieldAsVariant(fd, r2.P, Variant(9));
  data->MapIntegers = true;
  EXPECT_EQ(CompareFields(*data, r1.P, r2.P, fd, 0, false), 1);  // as numbers
  EXPECT_EQ(CompareFields(*data, r1.P, r2.P, fd, 0, true), -1);   // as the texts "10", "9"
  const char* key = "9";
  EXPECT_EQ(CompareValueWithRecord(*data, key, 1, dkVarChar, fd, r2.P, 0, true), 0);
  data->SetNull(fd, r2.P, true);
  EXPECT_EQ(CompareFields(*data, r1.P, r2.P, fd, 0, true), 1);
  EXPECT_EQ(CompareValueWithRecord(*data, key, 1, dkVarChar, fd, r2.P, coNullsLast, true), -1);
}

TEST(MemCompareFields, BcdAboveTwoToTheFiftyThreeStaysExact) {
  const int64_t big = (int64_t{1} << 60);
  EXPECT_EQ(CompareStored(dkBCD, 0, Variant(Currency::FromRaw(big)),
                          Variant(Currency::FromRaw(big + 1))),
            -1);
}

TEST(MemCompareFields, TimeStampsWithOffsetsCompareAsMoments) {
  auto data = OneField(dkTimeStampOffset);
  Rec r1(*data);
  Rec r2(*data);
  TFieldDesc& fd = data->F("F");
  auto put = [&](uint8_t* rec, uint16_t hour, int16_t tzh, int16_t tzm) {
    uint8_t* p = rec + fd.DataOffset;
    const uint16_t fields[] = {2020, 6, 1, hour, 30, 0};
    for (int i = 0; i < 6; ++i) StoreLE16(p + 2 * i, fields[i]);
    StoreLE32(p + 12, 0);
    StoreLE16(p + 16, static_cast<uint16_t>(tzh));
    StoreLE16(p + 18, static_cast<uint16_t>(tzm));
    data->SetNull(fd, rec, false);
  };
  put(r1.P, 12, 2, 0);  // 10:30 UTC
  put(r2.P, 10, 0, 0);  // 10:30 UTC
  EXPECT_EQ(CompareFields(*data, r1.P, r2.P, fd, 0, false), 0);
  put(r2.P, 11, 0, 0);
  EXPECT_EQ(CompareFields(*data, r1.P, r2.P, fd, 0, false), -1);
  put(r1.P, 9, -3, 0);  // 12:30 UTC
  EXPECT_EQ(CompareFields(*data, r1.P, r2.P, fd, 0, false), 1);
}

TEST(MemCompareFields, TrimSettingsDecideTrailingBlanks) {
  auto data = CreateData<TCmpData>(
      std::vector<FieldDef>{{"V", dkVarChar, 10},
                             {.Name = "C", .Kind = dkVarChar, .Length = 10, .Fixed = true}});
  data->Open();
  Rec r1(*data);
  Rec r2(*data);
  for (const char* name : {"V", "C"}) {
    data->PutFieldAsVariant(data->F(name), r1.P, Variant(std::string("abc  ")));
    data->PutFieldAsVariant(data->F(name), r2.P, Variant(std::string("abc")));
  }
  EXPECT_NE(CompareFields(*data, r1.P, r2.P, data->F("V"), 0, false), 0);
  EXPECT_NE(CompareFields(*data, r1.P, r2.P, data->F("C"), 0, false), 0);
  data->TrimVarChar = true;
  EXPECT_EQ(CompareFields(*data, r1.P, r2.P, data->F("V"), 0, false), 0);
  EXPECT_NE(CompareFields(*data, r1.P, r2.P, data->F("C"), 0, false), 0);
  data->TrimFixedChar = true;
  EXPECT_EQ(CompareFields(*data, r1.P, r2.P, data->F("C"), 0, false), 0);
}

TEST(MemCompareFields, KeysOfOtherKindsCompareAsText) {
  auto data = CreateData<TCmpData>(std::vector<FieldDef>{{"N", dkInteger},
                                                         {"D", dkDate},
                                                         {"W", dkWVarChar, 10},
                                                         {"M", dkBCD},
                                                         {"O", dkTimeStampOffset},
                                                         {"G", dkGuid, 38}});
  data->Open();
  Rec r(*data);
  data->PutFieldAsVariant(data->F("N"), r.P, Variant(9));
  data->PutFieldAsVariant(data->F("D"), r.P, Variant::FromDate(EncodeDate(2001, 2, 3)));
  data->PutFieldAsVariant(data->F("W"), r.P, U(u"H\u00e9llo"));
  data->PutFieldAsVariant(data->F("M"), r.P, Variant(Currency::FromRaw(125000)));  // 12.5
  data->PutFieldAsVariant(data->F("G"), r.P,
                          Variant(std::string("{0000000A-0000-0000-0000-000000000000}")));
  data->SetNull(data->F("O"), r.P, false);
  auto key = [&](const char* text, const char* field, TCompareOptions options = 0) {
    return Sgn(CompareValueWithRecord(*data, text, static_cast<int32_t>(std::strlen(text)),
                                      dkVarChar, data->F(field), r.P, options, false));
  };
  // "10" sorts before "9" as text.
  EXPECT_EQ(key("10", "N"), -1);
  EXPECT_EQ(key("9", "N"), 0);
  EXPECT_EQ(key("2/3/2001", "D"), 0);  // the default short date format
  EXPECT_EQ(key("h\xC3\xA9llo", "W", coCaseInsensitive), 0);
  EXPECT_EQ(key("H\xC3\xA9", "W", coPartialKey), 0);
  EXPECT_EQ(key("12.5", "M"), 0);
  EXPECT_EQ(key("{0000000a-0000-0000-0000-000000000000}", "G"), 0);  // case ignored
  try {
    key("x", "O");
    ADD_FAILURE() << "no error";
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message, "Cannot convert type");
  }

  // A UTF-16 key: widened values; an empty key with coPartialKey matches anything, an empty
  // 8-bit key does not.
  const std::u16string wide = u"h\u00e9llo";
  EXPECT_EQ(CompareValueWithRecord(*data, wide.data(), static_cast<int32_t>(wide.size()),
                                   dkWVarChar, data->F("W"), r.P, coCaseInsensitive, false),
            0);
  const char16_t emptyW[1] = {0};
  EXPECT_EQ(CompareValueWithRecord(*data, emptyW, 0, dkWVarChar, data->F("W"), r.P, coPartialKey,
                                   false),
            0);
  EXPECT_LT(key("", "W", coPartialKey), 0);
  EXPECT_THROW(CompareValueWithRecord(*data, wide.data(), 1, dkWVarChar, data->F("G"), r.P, 0,
                                      false),
               EConvertError);
}

TEST(MemCompareFields, KindsWithoutARuleAreAssertionFailures) {
  auto data = OneField(dkFloat);
  Rec r(*data);
  data->PutFieldAsVariant(data->F("F"), r.P, Variant(1.0));
  const double key = 1.0;
  for (TDataKind kind : {dkExtended, dkChar, dkObject})
    EXPECT_THROW(CompareValueWithRecord(*data, &key, 0, kind, data->F("F"), r.P, 0, false),
                 EAssertionFailed)
        << kind;
}

// ------------------------------------------------------------------------------------------------

TEST(MemCompareStrings, LocaleOrdinalAndCase) {
  struct Case {
    const char* a;
    const char* b;
    TCompareOptions options;
    int expected;
  } cases[] = {
      {"a", "B", 0, -1},                       // locale: letters before case
      {"a", "B", coOrdinal, 1},                // bytes: 'a' 0x61 > 'B' 0x42
      {"\xC3\xA9", "f", 0, -1},                // é before f in the collation
      {"\xC3\xA9", "f", coOrdinal, 1},         // but not by bytes
      {"e", "\xC3\xA9", 0, -1},                // e before é
      {"ABC", "abc", coCaseInsensitive, 0},
      {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9", coCaseInsensitive, 0},  // ÉTÉ / été
      {"ABC", "abc", 0, 1},
      {"abc", "abc", coOrdinal, 0},
      {"", "a", 0, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Sgn(CompareAnsiPChar(c.a, c.b, c.options)), c.expected) << c.a << " " << c.b;
    EXPECT_EQ(Sgn(CompareAnsiStr(c.a, c.b, c.options)), c.expected) << c.a << " " << c.b;
    const std::u16string wa = UTF8ToUTF16(c.a);
    const std::u16string wb = UTF8ToUTF16(c.b);
    EXPECT_EQ(Sgn(CompareWideStr(wa, wb, c.options)), c.expected) << c.a << " " << c.b;
  }
  EXPECT_EQ(CompareAnsiPChar(nullptr, "", 0), 0);
}

TEST(MemCompareStrings, PartialOptions) {
  struct Case {
    const char* key;
    const char* value;
    TCompareOptions options;
    int ansi;
    int wide;
  } cases[] = {
      {"ab", "ABC", coCaseInsensitive | coPartialKey, 0, 0},
      {"ab", "ABC", coCaseInsensitive, -1, -1},
      {"bc", "abcd", coPartialCompare, 0, 0},
      {"bc", "acbd", coPartialCompare, 1, 1},
      {"BC", "abcd", coPartialCompare, 1, 1},
      {"BC", "abcd", coPartialCompare | coCaseInsensitive, 0, 0},
      {"\xC3\x89", "caf\xC3\xA9", coPartialCompare | coCaseInsensitive, 0, 0},
      {"abcd", "abc", coPartialKey, 1, 1},
      {"abd", "abcz", coPartialKey, 1, 1},
      {"abb", "abcz", coPartialKey, -1, -1},
      // The empty key: the 8-bit form compares it with the whole value, the UTF-16 form matches.
      {"", "abc", coPartialKey, -1, 0},
      {"", "", coPartialKey, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Sgn(CompareAnsiStrEx(c.key, c.value, c.options)), c.ansi) << c.key << " " << c.value;
    EXPECT_EQ(Sgn(CompareWideStrEx(UTF8ToUTF16(c.key), UTF8ToUTF16(c.value), c.options)), c.wide)
        << c.key << " " << c.value;
  }
}

TEST(MemCompareBinary, Table) {
  struct Case {
    TBytes a, b;
    TCompareOptions options;
    int expected;
  } cases[] = {
      {B({1, 2}), B({1, 2}), 0, 0},
      {B({1, 2}), B({1, 2, 0}), 0, -1},
      {B({0xFF}), B({0x01, 0x02}), 0, 1},  // unsigned bytes
      {B({}), B({}), 0, 0},
      {B({2, 3}), B({1, 2, 3}), coPartialCompare, 0},
      {B({2, 3}), B({2, 3}), coPartialCompare, 0},
      {B({3, 2}), B({1, 2, 3}), coPartialCompare, 1},
      {B({1, 2, 3, 4}), B({1, 2, 3}), coPartialCompare, 1},
      {B({1, 2}), B({1, 2, 3}), coPartialKey, 0},
      {B({1, 3}), B({1, 2, 3}), coPartialKey, 1},
      {B({1, 2, 3, 4}), B({1, 2, 3}), coPartialKey, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Sgn(CompareBinary(c.a.data(), static_cast<int32_t>(c.a.size()), c.b.data(),
                                static_cast<int32_t>(c.b.size()), c.options)),
              c.expected);
}

TEST(MemCompareVariants, Table) {
  struct Case {
    Variant a, b;
    TCompareOptions options;
    int expected;
  } cases[] = {
      {VB({1, 2}), VB({1, 2}), 0, 0},
      {VB({1, 2, 3}), VB({9, 9}), 0, 1},  // more elements is greater
      {VB({1, 2}), VB({1, 3}), 0, -1},
      {VB({1}), Variant::Null(), 0, 1},
      {Variant::Null(), VB({1}), 0, -1},
      {VB({1}), Variant(5), 0, 1},  // by type code: 0x2011 > 3
      {Variant(5), Variant(5.5), 0, -1},
      {Variant(int16_t{7}), Variant(7LL), 0, 0},
      {Variant(std::string("abc")), Variant(std::string("ABC")), coCaseInsensitive, 0},
      {Variant(std::string("b")), Variant(10), 0, 1},  // text against a number: as text
      {Variant(true), Variant(5), 0, 1},               // Boolean (11) against Integer (3)
      {Variant::Null(), Variant::Null(), 0, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Sgn(CompareVariantValues(c.a, c.b, c.options)), c.expected) << c.a << " / " << c.b;
}

}  // namespace
}  // namespace travo

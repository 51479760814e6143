#include "typemap/CRConverterTable.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/CRTimeStamp.h"
#include "foundation/MemBlob.h"
#include "foundation/MemHeap.h"
#include "platform/FMTBcd.h"
#include "platform/Variant.h"
#include "typemap/CRConvertBinary.h"
#include "typemap/CRConvertNumbers.h"
#include "typemap/CRConvertText.h"

namespace travo {

static void PrintTo(TConvertStatus status, std::ostream* out) {
  *out << int(status);
}

namespace {

using namespace TDataConverters;

// ---------------------------------------------------------------------------------------------
// The pairs as the registration table lists them: each source kind with its destinations in
// registration order. Kept apart from the row list so that the two are checked against each
// other.

const std::map<std::string, TDataKind>& KindsByWord() {
  static const std::map<std::string, TDataKind> kinds = {
      {"VarChar", dkVarChar},
      {"ExtVarChar", dkExtVarChar},
      {"WVarChar", dkWVarChar},
      {"ExtWVarChar", dkExtWVarChar},
      {"TinyInt", dkTinyInt},
      {"SmallInt", dkSmallInt},
      {"Integer", dkInteger},
      {"BigInt", dkBigInt},
      {"Byte", dkByte},
      {"Word", dkWord},
      {"LongWord", dkLongWord},
      {"UBigInt", dkUBigInt},
      {"Real", dkReal},
      {"Float", dkFloat},
      {"Extended", dkExtended},
      {"Money", dkMoney},
      {"BCD", dkBCD},
      {"FMTBCD", dkFMTBCD},
      {"Date", dkDate},
      {"Time", dkTime},
      {"DateTime", dkDateTime},
      {"TimeStamp", dkTimeStamp},
      {"TimeStampOffset", dkTimeStampOffset},
      {"Boolean", dkBoolean},
      {"Bytes", dkBytes},
      {"VarBytes", dkVarBytes},
      {"ExtBytes", dkExtBytes},
      {"ExtVarBytes", dkExtVarBytes},
      {"Blob", dkBlob},
      {"Text", dkText},
      {"WText", dkWText},
      {"Variant", dkVariant},
      {"Guid", dkGuid},
  };
  return kinds;
}

std::string WordOf(TDataKind kind) {
  for (const auto& [word, k] : KindsByWord())
    if (k == kind) return word;
  return "?";
}

std::vector<std::pair<TDataKind, TDataKind>> PairsOfTheGroupTable() {
  const std::string numbers =
      "Boolean TinyInt Byte SmallInt Word Integer LongWord BigInt UBigInt Real Float Money "
      "Extended BCD FMTBCD";
  const std::string tail = " VarChar ExtVarChar WVarChar ExtWVarChar Bytes VarBytes ExtVarBytes";
  const std::string dates = " Date Time DateTime TimeStamp TimeStampOffset";
  const std::string text = numbers + dates + " VarChar ExtVarChar WVarChar ExtWVarChar";
  const std::string byteDests = numbers + dates +
                                " VarChar ExtVarChar WVarChar ExtWVarChar Bytes VarBytes ExtBytes "
                                "ExtVarBytes Variant Blob Guid";
  const std::pair<const char*, std::string> groups[] = {
      {"Boolean",
       "TinyInt Byte SmallInt Word Integer LongWord BigInt UBigInt Real Float Money "
       "Extended BCD FMTBCD" +
           tail + " Variant"},
      {"TinyInt",
       "Boolean Byte SmallInt Word Integer LongWord BigInt UBigInt Real Float Money "
       "Extended BCD FMTBCD" +
           tail + " Variant"},
      {"Byte",
       "Boolean TinyInt SmallInt Word Integer LongWord BigInt UBigInt Real Float Money "
       "Extended BCD FMTBCD" +
           tail + " Variant"},
      {"SmallInt",
       "Boolean TinyInt Byte Integer Word LongWord BigInt UBigInt Real Float Money "
       "Extended BCD FMTBCD" +
           tail + " Variant"},
      {"Word",
       "Boolean TinyInt Byte SmallInt Integer LongWord BigInt UBigInt Real Float Money "
       "Extended BCD FMTBCD" +
           tail + " Variant"},
      {"Integer",
       "Boolean TinyInt Byte SmallInt Word LongWord BigInt UBigInt Real Float Money "
       "Extended BCD FMTBCD" +
           tail + " Variant"},
      {"LongWord",
       "Boolean TinyInt Byte SmallInt Word Integer BigInt UBigInt Real Float Money "
       "Extended BCD FMTBCD" +
           tail + " Variant"},
      {"BigInt",
       "Boolean TinyInt Byte SmallInt Word Integer LongWord UBigInt Real Float Money "
       "Extended BCD FMTBCD" +
           tail + " Variant"},
      {"UBigInt",
       "Boolean TinyInt Byte SmallInt Word Integer LongWord BigInt Real Float Money "
       "Extended BCD FMTBCD" +
           tail + " Variant"},
      {"Real",
       "Boolean TinyInt Byte SmallInt Word Integer LongWord BigInt UBigInt Float Money "
       "Extended BCD FMTBCD" +
           tail + " Variant"},
      {"Float",
       "Boolean TinyInt Byte SmallInt Word Integer LongWord BigInt UBigInt Real Money "
       "Extended BCD FMTBCD" +
           tail + " Variant"},
      {"Money",
       "Boolean TinyInt Byte SmallInt Word Integer LongWord BigInt UBigInt Real Float "
       "Extended BCD FMTBCD" +
           tail + " Variant"},
      {"Extended",
       "Boolean TinyInt Byte SmallInt Word Integer LongWord BigInt UBigInt Real Float "
       "Money BCD FMTBCD" +
           tail + " Variant"},
      {"BCD",
       "Boolean TinyInt Byte SmallInt Word Integer LongWord BigInt UBigInt Real Float Money "
       "Extended BCD FMTBCD" +
           tail + " Variant"},
      {"FMTBCD",
       "Boolean TinyInt Byte SmallInt Word Integer LongWord BigInt UBigInt Real Float "
       "Money Extended BCD FMTBCD" +
           tail + " Variant"},
      {"Date", "DateTime TimeStamp TimeStampOffset" + tail + " Variant"},
      {"Time", "DateTime TimeStamp TimeStampOffset" + tail + " Variant"},
      {"DateTime", "Date Time TimeStamp TimeStampOffset" + tail + " Variant"},
      {"TimeStamp", "Date Time DateTime TimeStampOffset" + tail},
      {"TimeStampOffset", "Date Time DateTime TimeStamp" + tail},
      {"VarChar", text + " Text WText Bytes VarBytes ExtVarBytes Variant Guid"},
      {"WVarChar", text + " Text WText Bytes VarBytes ExtVarBytes Variant Guid"},
      {"ExtVarChar", text + " Text WText Bytes VarBytes ExtVarBytes Variant Guid"},
      {"ExtWVarChar", text + " Text WText Bytes VarBytes ExtVarBytes Variant Guid"},
      {"Text", text + " WText Bytes VarBytes ExtBytes ExtVarBytes"},
      {"WText", text + " Text Bytes VarBytes ExtBytes ExtVarBytes"},
      {"Blob", text + " Text WText Bytes VarBytes ExtVarBytes Variant"},
      {"Bytes", byteDests},
      {"VarBytes", byteDests},
      {"ExtBytes", byteDests},
      {"ExtVarBytes", byteDests},
      {"Variant", numbers + " Date Time DateTime VarChar ExtVarChar WVarChar ExtWVarChar Bytes "
                            "VarBytes ExtVarBytes"},
      {"Guid", "VarChar ExtVarChar WVarChar ExtWVarChar Bytes VarBytes ExtVarBytes"},
  };
  std::vector<std::pair<TDataKind, TDataKind>> pairs;
  for (const auto& [source, dests] : groups) {
    std::istringstream words(dests);
    std::string word;
    while (words >> word) pairs.emplace_back(KindsByWord().at(source), KindsByWord().at(word));
  }
  return pairs;
}

// ---------------------------------------------------------------------------------------------
// Registration

TEST(CRConverterTableRows, MatchTheGroupTableInOrder) {
  const std::span<const TBuiltInConverterRow> rows = BuiltInConverterRows();
  const auto pairs = PairsOfTheGroupTable();
  ASSERT_EQ(rows.size(), BuiltInConverterRowCount);
  ASSERT_EQ(pairs.size(), BuiltInConverterRowCount);
  std::set<std::pair<TDataKind, TDataKind>> seen;
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].SourceType, pairs[i].first) << "row " << i + 1;
    EXPECT_EQ(rows[i].DestType, pairs[i].second) << "row " << i + 1;
    EXPECT_TRUE(seen.insert({rows[i].SourceType, rows[i].DestType}).second) << "row " << i + 1;
    EXPECT_NE(rows[i].GetProc, nullptr) << "row " << i + 1;
    EXPECT_NE(rows[i].PutProc, nullptr) << "row " << i + 1;
  }
  // 102 rows have no reverse row.
  int withoutReverse = 0;
  for (const auto& [s, d] : seen) withoutReverse += seen.count({d, s}) == 0;
  EXPECT_EQ(withoutReverse, 102);
}

TEST(CRConverterTableRows, NewManagerHoldsEveryRow) {
  TConverterManager manager;
  const TOnDemandConverterDictionary& dict = manager.OnDemandConverters();
  EXPECT_EQ(dict.Count(), static_cast<int32_t>(BuiltInConverterRowCount));
  EXPECT_EQ(dict.TableLength(), 2048);  // sized for 1024 entries: never grew
  for (const TBuiltInConverterRow& row : BuiltInConverterRows()) {
    const TOnDemandConverter* entry = manager.FindOnDemandConverter(row.SourceType, row.DestType);
    ASSERT_NE(entry, nullptr) << WordOf(row.SourceType) << "->" << WordOf(row.DestType);
    EXPECT_EQ(entry->GetProc, row.GetProc);
    EXPECT_EQ(entry->PutProc, row.PutProc);
    EXPECT_EQ(entry->LengthProc, row.LengthProc);
    EXPECT_EQ(entry->ScaleProc, row.ScaleProc);
  }
  EXPECT_THROW(
      manager.AddOnDemandConverter(dkVarChar, dkInteger, VarCharToInteger, IntegerToVarChar),
      EDataTypeMappingError);
}

TEST(CRConverterTableRows, ConvertersAndSizeProceduresOfNamedRows) {
  TConverterManager manager;
  struct Case {
    TDataKind source, dest;
    TConvertProc get, put;
    TSizeConvertProc length, scale;
  } cases[] = {
      {dkBoolean, dkTinyInt, BooleanToTinyInt, TinyIntToBoolean, nullptr, nullptr},
      {dkTinyInt, dkBoolean, TinyIntToBoolean, BooleanToTinyInt, nullptr, nullptr},
      {dkMoney, dkFloat, CopyFloat8, CopyFloat8, nullptr, nullptr},
      {dkFloat, dkMoney, CopyFloat8, CopyFloat8, nullptr, nullptr},
      {dkMoney, dkInteger, FloatToInteger, IntegerToFloat, nullptr, nullptr},
      {dkInteger, dkMoney, IntegerToFloat, FloatToInteger, nullptr, nullptr},
      {dkMoney, dkBCD, MoneyToBCD, BCDToFloat, TSizeConverters::ZeroLength,
       TSizeConverters::ZeroLength},
      {dkBCD, dkMoney, BCDToFloat, FloatToBCD, nullptr, nullptr},
      {dkBCD, dkFMTBCD, BCDToFMTBCD, FMTBCDToBCD, TSizeConverters::SameLength,
       TSizeConverters::SameLength},
      {dkInteger, dkBCD, IntegerToBCD, BCDToInteger, TSizeConverters::ZeroLength,
       TSizeConverters::ZeroLength},
      {dkText, dkBCD, TextToBCD, BCDToText, nullptr, nullptr},
      {dkVariant, dkBCD, VariantToBCD, BCDToVariant, nullptr, nullptr},
      {dkVariant, dkMoney, VariantToFloat, FloatToVariant, nullptr, nullptr},
      {dkWVarChar, dkBytes, WVarCharToBytes, BytesToWVarChar, TSizeConverters::CharsToBytes,
       nullptr},
      {dkBytes, dkWVarChar, BytesToWVarChar, WVarCharToBytes, TSizeConverters::BytesToChars,
       nullptr},
      {dkVarChar, dkExtVarBytes, VarCharToExtVarBytes, ExtVarBytesToVarChar,
       TSizeConverters::SameLength, nullptr},
      {dkExtBytes, dkTinyInt, ExtBytesToTinyInt, TinyIntToExtBytes, nullptr, nullptr},
      {dkExtBytes, dkByte, ExtBytesToByte, ByteToExtBytes, nullptr, nullptr},
      {dkVarChar, dkWText, VarCharToWText, WTextToVarChar, nullptr, nullptr},
      {dkExtVarChar, dkWText, ExtVarCharToWText, WTextToExtVarChar, nullptr, nullptr},
      {dkVarChar, dkText, VarCharToBlob, TextToVarChar, nullptr, nullptr},
      {dkText, dkExtVarChar, TextToExtVarChar, ExtVarCharToBlob, nullptr, nullptr},
      {dkBlob, dkVarChar, TextToVarChar, VarCharToBlob, nullptr, nullptr},
      {dkBlob, dkWText, CopyBlobRef, CopyBlobRef, nullptr, nullptr},
      {dkText, dkWText, CopyBlobRef, CopyBlobRef, nullptr, nullptr},
      {dkWText, dkText, CopyBlobRef, CopyBlobRef, nullptr, nullptr},
      {dkText, dkBytes, BlobToBytes, BytesToBlob, nullptr, nullptr},
      {dkWText, dkExtVarBytes, BlobToExtVarBytes, ExtVarBytesToBlob, nullptr, nullptr},
      {dkBlob, dkMoney, BlobToFloat, FloatToBlob, nullptr, nullptr},
      {dkVarChar, dkGuid, VarCharToGuid, GuidToVarChar, TSizeConverters::GuidTextLength, nullptr},
      {dkBytes, dkGuid, BytesToGuid, GuidToBytes, TSizeConverters::GuidTextLength, nullptr},
      {dkGuid, dkExtVarBytes, GuidToExtVarBytes, ExtVarBytesToGuid, TSizeConverters::GuidTextLength,
       nullptr},
      {dkGuid, dkExtVarChar, GuidToExtVarChar, ExtVarCharToGuid, TSizeConverters::GuidTextLength,
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(WordOf(c.source) + "->" + WordOf(c.dest));
    const TOnDemandConverter* e = manager.FindOnDemandConverter(c.source, c.dest);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->GetProc, c.get);
    EXPECT_EQ(e->PutProc, c.put);
    EXPECT_EQ(e->LengthProc, c.length);
    EXPECT_EQ(e->ScaleProc, c.scale);
  }
  const auto rows = BuiltInConverterRows();
  EXPECT_EQ(rows.front().SourceType, dkBoolean);
  EXPECT_EQ(rows.front().DestType, dkTinyInt);
  EXPECT_EQ(rows.back().SourceType, dkGuid);
  EXPECT_EQ(rows.back().DestType, dkExtVarBytes);
  for (auto [s, d] : {std::pair{dkBytes, dkText},
                      {dkText, dkBlob},
                      {dkTimeStamp, dkVariant},
                      {dkGuid, dkExtBytes},
                      {dkVariant, dkExtBytes},
                      {dkText, dkVariant}})
    EXPECT_EQ(manager.FindOnDemandConverter(s, d), nullptr) << WordOf(s) << "->" << WordOf(d);

  // Size procedures by class, counted over the whole table.
  std::map<std::pair<TSizeConvertProc, TSizeConvertProc>, int> bySizes;
  for (const TBuiltInConverterRow& row : rows) ++bySizes[{row.LengthProc, row.ScaleProc}];
  EXPECT_EQ((bySizes[{TSizeConverters::ZeroLength, TSizeConverters::ZeroLength}]), 42);
  EXPECT_EQ((bySizes[{TSizeConverters::SameLength, TSizeConverters::SameLength}]), 4);
  EXPECT_EQ((bySizes[{TSizeConverters::SameLength, nullptr}]), 46);
  EXPECT_EQ((bySizes[{TSizeConverters::CharsToBytes, nullptr}]), 6);
  EXPECT_EQ((bySizes[{TSizeConverters::BytesToChars, nullptr}]), 8);
  EXPECT_EQ((bySizes[{TSizeConverters::GuidTextLength, nullptr}]), 15);
  EXPECT_EQ((bySizes[{nullptr, nullptr}]), 635);
}

// ---------------------------------------------------------------------------------------------
// A value of any kind in its record form, with whatever it owns (heap buffer, blob, variant).

bool IsDateKind(TDataKind k) {
  return k == dkDate || k == dkTime || k == dkDateTime || k == dkTimeStamp ||
         k == dkTimeStampOffset;
}
bool IsNumberKind(TDataKind k) {
  return (k >= dkTinyInt && k <= dkFMTBCD) || k == dkBoolean;
}
bool IsTyped(TDataKind k) {
  return IsNumberKind(k) || IsDateKind(k) || k == dkGuid;
}

constexpr int32_t kRoom = 100;
constexpr int32_t kDay20210304 = 737853;
constexpr int32_t kTime050607 = (5 * 3600 + 6 * 60 + 7) * 1000;
const char* const kGuid = "{00112233-4455-6677-8899-AABBCCDDEEFF}";

class Value {
 public:
  Value(TDataKind kind, TStringHeap& heap) : FKind(kind), FHeap(heap) {
    std::memset(FBytes, 0xAA, sizeof FBytes);
    switch (kind) {
      case dkExtVarChar:
      case dkExtWVarChar:
      case dkExtBytes:
      case dkExtVarBytes:
        StoreCellPointer(FBytes, nullptr);
        break;
      case dkBlob:
      case dkText:
      case dkWText:
        StoreCellPointer(FBytes, TBlob::Create(kind == dkWText).Detach());
        break;
      case dkVariant:
        StoreCellPointer(FBytes, MakeShared<TVariantObject>().Detach());
        break;
      default:
        break;
    }
  }
  ~Value() {
    void* p = LoadCellPointer(FBytes);
    switch (FKind) {
      case dkExtVarChar:
      case dkExtWVarChar:
      case dkExtBytes:
      case dkExtVarBytes:
        FHeap.DisposeBuf(p);
        break;
      case dkBlob:
      case dkText:
      case dkWText:
        static_cast<TBlob*>(p)->Release();
        break;
      case dkVariant:
        static_cast<TVariantObject*>(p)->Release();
        break;
      default:
        break;
    }
  }
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;

  uint8_t* Data() { return FBytes; }
  int32_t Length = 0;  // produced length (text units, bytes) where the kind has one

  TBlob* Blob() const { return static_cast<TBlob*>(LoadCellPointer(FBytes)); }
  TVariantObject* Object() const { return static_cast<TVariantObject*>(LoadCellPointer(FBytes)); }
  const uint8_t* Buf() const { return static_cast<const uint8_t*>(LoadCellPointer(FBytes)); }

  // The canonical value of the kind: 1 (true) for numbers, 2021-03-04 05:06:07 for dates and
  // times, a GUID, or the text or bytes "AB" for the other kinds.
  void SetCanonical() {
    auto put = [this](const auto& v) {
      std::memcpy(FBytes, &v, sizeof v);
      Length = sizeof v;
    };
    switch (FKind) {
      case dkBoolean:
        put(int16_t{-1});
        break;
      case dkTinyInt:
        put(int8_t{1});
        break;
      case dkByte:
        put(uint8_t{1});
        break;
      case dkSmallInt:
        put(int16_t{1});
        break;
      case dkWord:
        put(uint16_t{1});
        break;
      case dkInteger:
        put(int32_t{1});
        break;
      case dkLongWord:
        put(uint32_t{1});
        break;
      case dkBigInt:
        put(int64_t{1});
        break;
      case dkUBigInt:
        put(uint64_t{1});
        break;
      case dkReal:
        put(1.0f);
        break;
      case dkFloat:
      case dkMoney:
      case dkExtended:
        put(1.0);
        break;
      case dkBCD:
        put(int64_t{10000});
        break;
      case dkFMTBCD:
        put(IntegerToBcd(1));
        break;
      case dkDate:
        put(kDay20210304);
        break;
      case dkTime:
        put(kTime050607);
        break;
      case dkDateTime:
        put(static_cast<double>(kDay20210304) * 86400000 + kTime050607);
        break;
      case dkTimeStamp:
        put(TSQLTimeStamp{2021, 3, 4, 5, 6, 7, 0});
        break;
      case dkTimeStampOffset:
        put(TSQLTimeStampOffset{2021, 3, 4, 5, 6, 7, 0, 1, 0});
        break;
      case dkGuid:
        std::memcpy(FBytes, kGuid, 39);
        Length = 38;
        break;
      default:
        SetContainer("AB");
        break;
    }
  }

  // A text or byte value of a container kind.
  void SetContainer(std::string_view text) {
    const std::u16string wide(text.begin(), text.end());
    const int32_t n = static_cast<int32_t>(text.size());
    Length = n;
    switch (FKind) {
      case dkVarChar:
        std::memcpy(FBytes, text.data(), text.size());
        FBytes[n] = 0;
        break;
      case dkWVarChar:
        std::memcpy(FBytes, wide.c_str(), (wide.size() + 1) * 2);
        break;
      case dkExtVarChar:
        Replace(FHeap.AllocStr(text.data(), n));
        break;
      case dkExtWVarChar:
        Replace(FHeap.AllocWideStr(wide.data(), n));
        break;
      case dkBytes:
        std::memcpy(FBytes, text.data(), text.size());
        break;
      case dkVarBytes: {
        const uint16_t word = static_cast<uint16_t>(n);
        std::memcpy(FBytes, &word, 2);
        std::memcpy(FBytes + 2, text.data(), text.size());
        break;
      }
      case dkExtBytes: {
        void* buf = FHeap.NewBuf(n + 1);
        std::memcpy(buf, text.data(), text.size());
        Replace(buf);
        break;
      }
      case dkExtVarBytes: {
        uint8_t* buf = static_cast<uint8_t*>(FHeap.NewBuf(n + 2));
        const uint16_t word = static_cast<uint16_t>(n);
        std::memcpy(buf, &word, 2);
        std::memcpy(buf + 2, text.data(), text.size());
        Replace(buf);
        break;
      }
      case dkBlob:
      case dkText:
        Blob()->SetAsString(text);
        break;
      case dkWText:
        Blob()->SetAsWideString(wide);
        break;
      case dkVariant:
        Object()->Value = Variant(std::string(text));
        break;
      default:
        ADD_FAILURE() << "no container value for " << WordOf(FKind);
    }
  }

  // What the value means, for comparing values made along different roads.
  std::string Meaning() const {
    std::ostringstream out;
    auto hex = [&out](const void* p, size_t n) {
      for (size_t i = 0; i < n; ++i)
        out << std::hex << int(static_cast<const uint8_t*>(p)[i]) << '.';
    };
    switch (FKind) {
      case dkVarChar:
        out << reinterpret_cast<const char*>(FBytes);
        break;
      case dkWVarChar:
      case dkExtWVarChar: {
        const char16_t* w = FKind == dkWVarChar ? reinterpret_cast<const char16_t*>(FBytes)
                                                : reinterpret_cast<const char16_t*>(Buf());
        for (; w && *w; ++w) out << static_cast<uint32_t>(*w) << ',';
        break;
      }
      case dkExtVarChar:
        out << (Buf() ? reinterpret_cast<const char*>(Buf()) : "<nil>");
        break;
      case dkBytes:
        hex(FBytes, static_cast<size_t>(Length));
        break;
      case dkVarBytes: {
        uint16_t n;
        std::memcpy(&n, FBytes, 2);
        hex(FBytes, n + 2u);
        break;
      }
      case dkExtBytes:
        if (Buf()) hex(Buf(), static_cast<size_t>(Length));
        break;
      case dkExtVarBytes:
        if (Buf()) {
          uint16_t n;
          std::memcpy(&n, Buf(), 2);
          hex(Buf(), n + 2u);
        }
        break;
      case dkBlob:
      case dkText:
      case dkWText: {
        const TBytes bytes = Blob()->GetAsBytes();
        out << Blob()->IsUnicode() << ':';
        hex(bytes.data(), bytes.size());
        break;
      }
      case dkVariant: {
        const Variant& v = Object()->Value;
        out << v.VType() << ':';
        if (v.VType() == (varArray | varByte)) {
          const TBytes b = VarArrayToBytes(v);
          hex(b.data(), b.size());
        } else {
          try {
            out << VarToStr(v);
          } catch (const std::exception&) {
            out << "?";
          }
        }
        break;
      }
      case dkFMTBCD: {
        TBcd bcd;
        std::memcpy(&bcd, FBytes, sizeof bcd);
        try {
          out << BcdToStr(bcd);
        } catch (const std::exception&) {
          out << "bad bcd";
        }
        break;
      }
      case dkGuid:
        out << std::string(reinterpret_cast<const char*>(FBytes), 38);
        break;
      default: {
        static const std::map<TDataKind, size_t> sizes = {{dkBoolean, 2},
                                                          {dkTinyInt, 1},
                                                          {dkByte, 1},
                                                          {dkSmallInt, 2},
                                                          {dkWord, 2},
                                                          {dkInteger, 4},
                                                          {dkLongWord, 4},
                                                          {dkBigInt, 8},
                                                          {dkUBigInt, 8},
                                                          {dkReal, 4},
                                                          {dkFloat, 8},
                                                          {dkMoney, 8},
                                                          {dkExtended, 8},
                                                          {dkBCD, 8},
                                                          {dkDate, 4},
                                                          {dkTime, 4},
                                                          {dkDateTime, 8},
                                                          {dkTimeStamp, 16},
                                                          {dkTimeStampOffset, 20}};
        hex(FBytes, sizes.at(FKind));
      }
    }
    return out.str();
  }

  // Everything a converter could have changed: the record bytes, the owned pointer and what it
  // points to.
  std::string Snapshot() const {
    std::string s(reinterpret_cast<const char*>(FBytes), sizeof FBytes);
    switch (FKind) {
      case dkExtVarChar:
      case dkExtWVarChar:
      case dkExtBytes:
      case dkExtVarBytes:
        if (Buf())
          s.append(reinterpret_cast<const char*>(Buf()),
                   static_cast<size_t>(TStringHeap::BufCapacity(Buf())));
        break;
      case dkBlob:
      case dkText:
      case dkWText:
      case dkVariant:
        s += Meaning();
        break;
      default:
        break;
    }
    return s;
  }

 private:
  void Replace(void* buf) {
    FHeap.DisposeBuf(LoadCellPointer(FBytes));
    StoreCellPointer(FBytes, buf);
  }

  TDataKind FKind;
  TStringHeap& FHeap;
  alignas(8) uint8_t FBytes[128];
};

// Converts from one value to another as the record layer does: the source's length, the
// destination's room.
TConvertStatus Convert(TConvertProc proc, Value& from, TDataKind fromKind, Value& to,
                       TDataKind toKind, TStringHeap& heap, int32_t room, bool ignore) {
  TConvertInfo info;
  info.StringHeap = &heap;
  info.Source = from.Data();
  info.SourceLength = from.Length;
  if (fromKind == dkVarBytes || fromKind == dkExtVarBytes) info.SourceLength = 0;
  info.Dest = to.Data();
  info.DestLength = toKind == dkGuid ? 38 : (toKind == dkBCD || toKind == dkFMTBCD ? 0 : room);
  info.IgnoreConvertErrors = ignore;
  const TConvertStatus status = proc(info);
  to.Length = info.DestLength;
  return status;
}

// Which side a round trip starts from: the kind whose canonical value the pair can carry both
// ways (the typed kind, the narrower date kind, Boolean among numbers, never the Variant).
bool StartFromSource(TDataKind s, TDataKind d) {
  if (IsTyped(s) != IsTyped(d)) return IsTyped(s);
  if (IsTyped(s)) {
    if (s == dkBoolean || d == dkBoolean) return s == dkBoolean;
    if (IsDateKind(s) && IsDateKind(d)) return s < d;  // Date < Time < DateTime < stamps
    return true;
  }
  if (s == dkVariant || d == dkVariant) return d == dkVariant;
  return true;
}

// The size of a fixed-size kind's record form (0 for the others).
int32_t FixedSizeOf(TDataKind kind) {
  static const std::map<TDataKind, int32_t> sizes = {
      {dkBoolean, 2}, {dkTinyInt, 1},  {dkByte, 1},     {dkSmallInt, 2},   {dkWord, 2},
      {dkInteger, 4}, {dkLongWord, 4}, {dkBigInt, 8},   {dkUBigInt, 8},    {dkReal, 4},
      {dkFloat, 8},   {dkMoney, 8},    {dkExtended, 8}, {dkBCD, 8},        {dkFMTBCD, 34},
      {dkDate, 4},    {dkTime, 4},     {dkDateTime, 8}, {dkTimeStamp, 16}, {dkTimeStampOffset, 20}};
  auto it = sizes.find(kind);
  return it == sizes.end() ? 0 : it->second;
}

TEST(CRConverterTableWalk, EveryPairCarriesACanonicalValueBothWays) {
  TStringHeap heap;
  for (const TBuiltInConverterRow& row : BuiltInConverterRows()) {
    const bool fromSource = StartFromSource(row.SourceType, row.DestType);
    const TDataKind a = fromSource ? row.SourceType : row.DestType;
    const TDataKind b = fromSource ? row.DestType : row.SourceType;
    const TConvertProc there = fromSource ? row.GetProc : row.PutProc;
    const TConvertProc back = fromSource ? row.PutProc : row.GetProc;
    SCOPED_TRACE(WordOf(row.SourceType) + "->" + WordOf(row.DestType) + " from " + WordOf(a));
    Value start(a, heap), middle(b, heap), end(a, heap);
    start.SetCanonical();
    TConvertStatus status = csSuccess;
    // A dkBytes field mapped from a fixed-size kind keeps that kind's length (the pair has no
    // length procedure): the whole field is the value.
    const int32_t room = b == dkBytes && FixedSizeOf(a) > 0 ? FixedSizeOf(a) : kRoom;
    EXPECT_NO_THROW(status = Convert(there, start, a, middle, b, heap, room, false));
    EXPECT_EQ(status, csSuccess) << WordOf(a) << "->" << WordOf(b);
    if (status != csSuccess) continue;
    EXPECT_NO_THROW(status = Convert(back, middle, b, end, a, heap, kRoom, false));
    EXPECT_EQ(status, csSuccess) << WordOf(b) << "->" << WordOf(a) << " of "
                                 << middle.Meaning().substr(0, 60);
    if (status != csSuccess) continue;
    EXPECT_EQ(end.Meaning(), start.Meaning()) << "through " << middle.Meaning();
  }
}

// A value of the kind that some destinations cannot take: out of range, invalid, or longer than
// a small room.
void SetAwkward(Value& v, TDataKind kind) {
  auto put = [&v](const auto& x) {
    std::memcpy(v.Data(), &x, sizeof x);
    v.Length = sizeof x;
  };
  switch (kind) {
    case dkBoolean:
      put(int16_t{-1});
      break;
    case dkTinyInt:
      put(int8_t{-100});
      break;
    case dkByte:
      put(uint8_t{250});
      break;
    case dkSmallInt:
      put(int16_t{-30000});
      break;
    case dkWord:
      put(uint16_t{65000});
      break;
    case dkInteger:
      put(int32_t{-2000000000});
      break;
    case dkLongWord:
      put(uint32_t{4000000000u});
      break;
    case dkBigInt:
      put(int64_t{-9000000000000000000});
      break;
    case dkUBigInt:
      put(uint64_t{18000000000000000000u});
      break;
    case dkReal:
      put(-3e38f);
      break;
    case dkFloat:
    case dkMoney:
    case dkExtended:
      put(-1e300);
      break;
    case dkBCD:
      put(int64_t{-9000000000000000000});
      break;
    case dkFMTBCD:
      put(StrToBcd("-12345678901234567890123.456"));
      break;
    case dkDate:
      put(int32_t{-1});
      break;
    case dkTime:
      put(int32_t{-1});
      break;
    case dkDateTime:
      put(-1.0);
      break;
    case dkTimeStamp:
      put(TSQLTimeStamp{2021, 13, 4, 5, 6, 7, 0});
      break;
    case dkTimeStampOffset:
      put(TSQLTimeStampOffset{2021, 2, 29, 5, 6, 7, 0, 1, 0});
      break;
    case dkGuid:
      std::memcpy(v.Data(), kGuid, 39);
      v.Length = 38;
      break;
    case dkVariant:
      v.Object()->Value = VarArrayOf({Variant(1), Variant("x")});
      break;
    default:
      v.SetContainer("x?z");
      break;
  }
}

TEST(CRConverterTableWalk, FailureLeavesTheDestinationUntouched) {
  TStringHeap heap;
  int failures = 0;
  for (const TBuiltInConverterRow& row : BuiltInConverterRows()) {
    for (bool get : {true, false}) {
      const TDataKind s = get ? row.SourceType : row.DestType;
      const TDataKind d = get ? row.DestType : row.SourceType;
      const TConvertProc proc = get ? row.GetProc : row.PutProc;
      SCOPED_TRACE(WordOf(s) + "->" + WordOf(d));
      Value source(s, heap), dest(d, heap);
      SetAwkward(source, s);
      dest.SetCanonical();
      const std::string before = dest.Snapshot();
      TConvertStatus status = csSuccess;
      EXPECT_NO_THROW(status = Convert(proc, source, s, dest, d, heap, 1, false));
      if (status != csSuccess) {
        ++failures;
        EXPECT_EQ(dest.Snapshot(), before) << "status " << int(status);
      }
      // The same with IgnoreConvertErrors: a substitute, and the status still reported.
      Value again(d, heap);
      again.SetCanonical();
      TConvertStatus ignored = csSuccess;
      EXPECT_NO_THROW(ignored = Convert(proc, source, s, again, d, heap, 1, true));
      EXPECT_EQ(ignored, status);
    }
  }
  EXPECT_GT(failures, 500);  // the awkward values do fail most conversions
}

}  // namespace
}  // namespace travo

#include "typemap/CRDataTypeMap.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/MemBlob.h"
#include "foundation/MemHeap.h"

namespace travo {
namespace {

// ---------------------------------------------------------------------------------------------
// Contract

TEST(CRDataTypeMapContract, StatusMessagesAreIndexedByStatus) {
  static_assert(csInvalidDateTimeValue == 14 && csInvalidNumericValue == 17);
  static_assert(sizeof(TConvertStatus) == 1);
  ASSERT_EQ(ConvertStatusMessages.size(), 18u);
  EXPECT_EQ(ConvertStatusMessages[csSuccess], "");
  EXPECT_EQ(ConvertStatusMessages[csStringTruncated], "String value is too long: %s");
  EXPECT_EQ(ConvertStatusMessages[csInvalidValueScale], "%s has invalid scale");
  EXPECT_EQ(ConvertStatusMessages[csInvalidNumericValue], "%s is an invalid numeric value");
  // Every failure has one message with exactly one placeholder.
  for (int s = 1; s < ConvertStatusCount; ++s) {
    std::string_view m = ConvertStatusMessages[s];
    size_t first = m.find("%s");
    ASSERT_NE(first, std::string_view::npos) << s;
    EXPECT_EQ(m.find('%', first + 2), std::string_view::npos) << s;
  }
  EXPECT_EQ(ConvertStatusMessage(static_cast<TConvertStatus>(200)), "");
}

TEST(CRDataTypeMapContract, StatusMessageTakesTheValueLiterally) {
  EXPECT_EQ(FormatConvertStatusMessage(csValueOutOfRange, "1E20"), "Value is out of range: 1E20");
  EXPECT_EQ(FormatConvertStatusMessage(csInvalidBooleanValue, "50%s %d"),
            "50%s %d is an invalid boolean value");
  EXPECT_EQ(FormatConvertStatusMessage(csSuccess, "x"), "");
}

TEST(CRDataTypeMapContract, DataMappingErrorNamesTheField) {
  EDataMappingError e("PRICE", csInvalidNumericValue, "abc");
  EXPECT_EQ(e.Message, "Field: PRICE. abc is an invalid numeric value");
  const EDataTypeMappingError& base = e;  // caught as the subsystem's base class
  EXPECT_STREQ(base.what(), e.Message.c_str());
  EXPECT_EQ(EDataMappingError::MakeMessage("n", csStringTruncated, "longtext"),
            "Field: n. String value is too long: longtext");
}

TEST(CRDataTypeMapContract, SizeConverters) {
  struct Case {
    TSizeConvertProc proc;
    int32_t in, out;
  } cases[] = {
      {TSizeConverters::SameLength, 17, 17},     {TSizeConverters::CharsToBytes, 20, 40},
      {TSizeConverters::BytesToChars, 7, 3},     {TSizeConverters::BytesToChars, 40, 20},
      {TSizeConverters::BytesToChars, -4, 0},    {TSizeConverters::ZeroLength, 99, 0},
      {TSizeConverters::GuidTextLength, 5, 38},  {TSizeConverters::GuidTextLength, -1, 38},
  };
  for (const Case& c : cases) EXPECT_EQ(c.proc(c.in), c.out) << c.in;
}

TEST(CRDataTypeMapContract, ConvertInfoDefaultsToProcessSettings) {
  TConvertInfo info;
  EXPECT_EQ(info.FormatSettings, &DefaultFormatSettings());
  EXPECT_FALSE(info.IgnoreConvertErrors);
}

// ---------------------------------------------------------------------------------------------
// Result writers: in-record text

struct AnsiBuf {
  char bytes[16];
  AnsiBuf() { std::memset(bytes, 0xAA, sizeof bytes); }
};

TEST(CRDataTypeMapWriters, AnsiTruncationWithoutIgnoreWritesNothing) {
  AnsiBuf dest;
  int32_t s = -1, d = 4;
  EXPECT_EQ(TDataConverters::CopyAnsiChars("abcdef", 0, s, dest.bytes, 0, d, false),
            csStringTruncated);
  EXPECT_EQ(s, 6);
  EXPECT_EQ(d, 4);
  for (char c : dest.bytes) EXPECT_EQ(static_cast<uint8_t>(c), 0xAA);
}

TEST(CRDataTypeMapWriters, AnsiTruncationWithIgnoreCutsToCapacity) {
  AnsiBuf dest;
  int32_t s = -1, d = 4;
  EXPECT_EQ(TDataConverters::CopyAnsiChars("abcdef", 0, s, dest.bytes, 0, d, true),
            csStringTruncated);
  EXPECT_EQ(d, 4);
  EXPECT_EQ(std::string(dest.bytes, 5), std::string("abcd\0", 5));
  EXPECT_EQ(static_cast<uint8_t>(dest.bytes[5]), 0xAA);  // beyond the buffer's room
}

TEST(CRDataTypeMapWriters, AnsiFitsAndEmpty) {
  AnsiBuf dest;
  int32_t s = 3, d = 3;
  EXPECT_EQ(TDataConverters::CopyAnsiChars("xyz", 0, s, dest.bytes, 0, d, false), csSuccess);
  EXPECT_EQ(d, 3);
  EXPECT_EQ(std::string(dest.bytes, 4), std::string("xyz\0", 4));

  AnsiBuf empty;
  s = 0;
  d = 10;
  EXPECT_EQ(TDataConverters::CopyAnsiChars("", 0, s, empty.bytes, 0, d, false), csSuccess);
  EXPECT_EQ(d, 0);
  EXPECT_EQ(empty.bytes[0], '\0');
}

TEST(CRDataTypeMapWriters, AnsiCutNeverSplitsAUtf8Character) {
  // "aé€" = 61 | C3 A9 | E2 82 AC
  const char* text = "a\xC3\xA9\xE2\x82\xAC";
  struct Case {
    int32_t capacity;
    int32_t produced;
  } cases[] = {{1, 1}, {2, 1}, {3, 3}, {4, 3}, {5, 3}, {6, 6}};
  for (const Case& c : cases) {
    AnsiBuf dest;
    int32_t s = -1, d = c.capacity;
    TConvertStatus status = TDataConverters::CopyAnsiChars(text, 0, s, dest.bytes, 0, d, true);
    EXPECT_EQ(status, c.capacity < 6 ? csStringTruncated : csSuccess) << c.capacity;
    EXPECT_EQ(d, c.produced) << c.capacity;
    EXPECT_EQ(std::memcmp(dest.bytes, text, static_cast<size_t>(c.produced)), 0);
    // No stale or partial byte between the text and the end of the room.
    for (int32_t i = c.produced; i <= c.capacity; ++i)
      EXPECT_EQ(dest.bytes[i], '\0') << c.capacity << " at " << i;
  }
}

TEST(CRDataTypeMapWriters, AnsiOffsetsKeepThePrefix) {
  AnsiBuf dest;
  std::memcpy(dest.bytes, "QQ", 2);
  int32_t s = 5, d = 6;  // source from offset 1: "bcde", room 6 - 2 = 4
  EXPECT_EQ(TDataConverters::CopyAnsiChars("abcde", 1, s, dest.bytes, 2, d, false), csSuccess);
  EXPECT_EQ(s, 4);
  EXPECT_EQ(d, 6);
  EXPECT_EQ(std::string(dest.bytes, 7), std::string("QQbcde\0", 7));
}

TEST(CRDataTypeMapWriters, WideCutNeverSplitsASurrogatePair) {
  const char16_t text[] = u"a\U0001F600b";  // a, D83D DE00, b
  char16_t dest[8];
  std::fill(std::begin(dest), std::end(dest), u'\xFFFF');
  int32_t s = -1, d = 2;
  EXPECT_EQ(TDataConverters::CopyWideChars(text, 0, s, dest, 0, d, true), csStringTruncated);
  EXPECT_EQ(s, 4);
  EXPECT_EQ(d, 1);
  EXPECT_EQ(dest[0], u'a');
  EXPECT_EQ(dest[1], 0);
  EXPECT_EQ(dest[2], 0);
  EXPECT_EQ(dest[3], u'\xFFFF');

  s = -1;
  d = 3;
  EXPECT_EQ(TDataConverters::CopyWideChars(text, 0, s, dest, 0, d, false), csStringTruncated);
  EXPECT_EQ(dest[0], u'a');  // untouched by the failed call
  s = -1;
  d = 4;
  EXPECT_EQ(TDataConverters::CopyWideChars(text, 0, s, dest, 0, d, false), csSuccess);
  EXPECT_EQ(std::u16string(dest, 5), std::u16string(text, 5));
}

// ---------------------------------------------------------------------------------------------
// Result writers: string heap and blobs

class CRDataTypeMapHeapWriters : public ::testing::Test {
 protected:
  void* Cell() const { return LoadCellPointer(cell); }
  uint16_t CountWord() const {
    uint16_t w;
    std::memcpy(&w, Cell(), 2);
    return w;
  }
  std::string Bytes(size_t offset, size_t n) const {
    return std::string(static_cast<const char*>(Cell()) + offset, n);
  }
  void SetOld(const char* content, int32_t size) {
    void* buf = heap.NewBuf(size);
    std::memcpy(buf, content, static_cast<size_t>(size));
    StoreCellPointer(cell, buf);
  }
  void TearDown() override { heap.DisposeBuf(Cell()); }

  TStringHeap heap;
  uint8_t cell[8] = {};
};

TEST_F(CRDataTypeMapHeapWriters, VarBytesBufferHasCountWordAndBytes) {
  int32_t s = 5, d = 10;
  EXPECT_EQ(TDataConverters::CopyVarBytesToHeap(&heap, "\1\2\3\4\5", 0, s, cell, 0, d, false),
            csSuccess);
  EXPECT_EQ(d, 5);
  ASSERT_NE(Cell(), nullptr);
  EXPECT_GE(TStringHeap::BufCapacity(Cell()), 7);
  EXPECT_EQ(CountWord(), 5);
  EXPECT_EQ(Bytes(2, 5), "\1\2\3\4\5");
}

TEST_F(CRDataTypeMapHeapWriters, BytesTruncationReplacesOrKeepsTheBuffer) {
  SetOld("OLD", 3);
  void* old = Cell();
  heap.AddRefStr(old);  // a second holder, to see the writer drop its reference
  const char* source = "0123456789AB";
  int32_t s = 12, d = 10;
  EXPECT_EQ(TDataConverters::CopyBytesToHeap(&heap, source, 0, s, cell, 0, d, false),
            csBinaryTruncated);
  EXPECT_EQ(Cell(), old);
  EXPECT_EQ(TStringHeap::BufRefWord(old), HeapRefBase + 2);

  s = 12;
  d = 10;
  EXPECT_EQ(TDataConverters::CopyBytesToHeap(&heap, source, 0, s, cell, 0, d, true),
            csBinaryTruncated);
  EXPECT_EQ(d, 10);
  EXPECT_NE(Cell(), old);
  EXPECT_EQ(Bytes(0, 11), std::string("0123456789\0", 11));
  EXPECT_EQ(TStringHeap::BufRefWord(old), HeapRefBase + 1);
  heap.DisposeBuf(old);
}

TEST_F(CRDataTypeMapHeapWriters, EmptyTextStillGetsANewBuffer) {
  SetOld("abc", 4);
  void* old = Cell();
  heap.AddRefStr(old);
  int32_t s = 0, d = 10;
  EXPECT_EQ(TDataConverters::CopyAnsiCharsToHeap(&heap, "", 0, s, cell, 0, d, false), csSuccess);
  EXPECT_EQ(d, 0);
  EXPECT_NE(Cell(), old);
  EXPECT_EQ(static_cast<const char*>(Cell())[0], '\0');
  heap.DisposeBuf(old);
}

TEST_F(CRDataTypeMapHeapWriters, OffsetTakesPrefixFromOldBufferOrZeros) {
  // Leave dirty buffers of the size the writer will ask for on the heap's free list (two, so
  // that the list's link in the first one is not a null pointer either).
  void* dirty1 = heap.NewBuf(5);
  void* dirty2 = heap.NewBuf(5);
  std::memset(dirty1, 0xEE, 5);
  std::memset(dirty2, 0xEE, 5);
  heap.DisposeBuf(dirty1);
  heap.DisposeBuf(dirty2);
  int32_t s = 2, d = 10;
  // No old buffer: the two units before the offset are zero, not heap garbage.
  EXPECT_EQ(TDataConverters::CopyAnsiCharsToHeap(&heap, "xy", 0, s, cell, 2, d, false), csSuccess);
  EXPECT_EQ(d, 4);
  EXPECT_EQ(Bytes(0, 5), std::string("\0\0xy\0", 5));

  heap.DisposeBuf(Cell());
  SetOld("\3\0ABC", 5);  // dkExtVarBytes: count 3, "ABC"
  s = 2;
  d = 10;
  EXPECT_EQ(TDataConverters::CopyVarBytesToHeap(&heap, "yz", 0, s, cell, 2, d, false), csSuccess);
  EXPECT_EQ(d, 4);
  EXPECT_EQ(CountWord(), 4);
  EXPECT_EQ(Bytes(2, 4), "AByz");
}

TEST_F(CRDataTypeMapHeapWriters, WideHeapTextCutsWholeCharacters) {
  const char16_t text[] = u"\U0001F600\U0001F600";
  int32_t s = -1, d = 3;
  EXPECT_EQ(TDataConverters::CopyWideCharsToHeap(&heap, text, 0, s, cell, 0, d, true),
            csStringTruncated);
  EXPECT_EQ(d, 2);
  char16_t out[3];
  std::memcpy(out, Cell(), sizeof out);
  EXPECT_EQ(std::u16string(out, 3), std::u16string(u"\U0001F600\0", 3));
}

TEST_F(CRDataTypeMapHeapWriters, VarBytesNeverOverflowTheCountWord) {
  std::vector<uint8_t> big(70000, 0x5A);
  int32_t s = 70000, d = 100000;
  EXPECT_EQ(TDataConverters::CopyVarBytesToHeap(&heap, big.data(), 0, s, cell, 0, d, true),
            csBinaryTruncated);
  EXPECT_EQ(d, 65535);
  EXPECT_EQ(CountWord(), 65535);

  // An offset beyond what the word can count writes nothing: the old value stays whole.
  s = 2;
  d = 70010;
  EXPECT_EQ(TDataConverters::CopyVarBytesToHeap(&heap, "yz", 0, s, cell, 70000, d, true),
            csBinaryTruncated);
  EXPECT_EQ(CountWord(), 65535);
  EXPECT_EQ(Bytes(2, 1), "\x5A");
}

TEST(CRDataTypeMapBlobWriter, LimitsAndTruncation) {
  TRefPtr<TBlob> blob = TBlob::Create();
  uint8_t cell[8];
  StoreCellPointer(cell, blob.get());
  blob->SetAsString("previous");

  const char* source = "0123456789AB";
  int32_t s = 12, d = 10;
  EXPECT_EQ(TDataConverters::CopyBytesToBlob(source, 0, s, cell, 0, d, false), csBinaryTruncated);
  EXPECT_EQ(blob->GetAsString(), "previous");

  s = 12;
  d = 0;  // no limit
  EXPECT_EQ(TDataConverters::CopyBytesToBlob(source, 0, s, cell, 0, d, false), csSuccess);
  EXPECT_EQ(d, 12);
  EXPECT_EQ(blob->GetAsString(), source);
  EXPECT_TRUE(blob->Cached());

  s = 12;
  d = 10;
  EXPECT_EQ(TDataConverters::CopyBytesToBlob(source, 0, s, cell, 0, d, true), csBinaryTruncated);
  EXPECT_EQ(d, 10);
  EXPECT_EQ(blob->GetAsString(), "0123456789");

  uint8_t empty[8] = {};
  s = 1;
  d = 0;
  EXPECT_THROW(TDataConverters::CopyBytesToBlob("x", 0, s, empty, 0, d, false), EAssertionFailed);
}

// ---------------------------------------------------------------------------------------------
// Dictionaries

TEST(CRDataTypeMapDictionary, HashCodes) {
  EXPECT_EQ(ConverterHashCode(0, 0), 43);
  EXPECT_EQ(ConverterHashCode(1, 1), 4681);
  EXPECT_EQ(ConverterHashCode(26, 7), 108710);
  EXPECT_EQ(ConverterHashCode(7, 26), 17678);
  EXPECT_GT(ConverterHashCode(0xFFFF, 0xFFFF), 0);
}

TEST(CRDataTypeMapDictionary, CapacityGivesTableLength) {
  struct Case {
    int32_t capacity, length;
  } cases[] = {{0, 0}, {3, 4}, {4, 8}, {6, 8}, {7, 16}, {256, 512}, {1024, 2048}};
  for (const Case& c : cases) {
    TOnDemandConverterDictionary dict(c.capacity);
    EXPECT_EQ(dict.TableLength(), c.length) << c.capacity;
    EXPECT_EQ(dict.GrowThreshold(), c.length / 2) << c.capacity;
  }
  EXPECT_THROW(TOnDemandConverterDictionary(-1), EDataTypeMappingError);
}

std::unique_ptr<TOnDemandConverter> Pair(TDataKind s, TDataKind d) {
  return std::make_unique<TOnDemandConverter>(s, d, nullptr, nullptr, nullptr, nullptr);
}

TEST(CRDataTypeMapDictionary, GrowsBeforeTheAdditionThatReachesTheThreshold) {
  TOnDemandConverterDictionary dict(256);
  for (int i = 0; i < 256; ++i) dict.Add(Pair(static_cast<TDataKind>(i / 16), i % 16 + 100));
  EXPECT_EQ(dict.TableLength(), 512);
  dict.Add(Pair(500, 500));
  EXPECT_EQ(dict.TableLength(), 1024);
  EXPECT_EQ(dict.Count(), 257);
  // Everything is still found after the rehash.
  for (int i = 0; i < 256; ++i)
    ASSERT_NE(dict.Find(static_cast<TDataKind>(i / 16), i % 16 + 100), nullptr) << i;
  EXPECT_EQ(dict.Find(100, 0), nullptr);
}

TEST(CRDataTypeMapDictionary, DuplicatesAndCapacityErrors) {
  TOnDemandConverterDictionary dict(4);
  dict.Add(Pair(dkBoolean, dkTinyInt));
  dict.Add(Pair(dkTinyInt, dkBoolean));  // the reverse is another key
  try {
    dict.Add(Pair(dkBoolean, dkTinyInt));
    FAIL();
  } catch (const EDataTypeMappingError& e) {
    EXPECT_EQ(e.Message, "List does not allow duplicates");
  }
  EXPECT_EQ(dict.Count(), 2);
  try {
    dict.SetCapacity(1);
    FAIL();
  } catch (const EDataTypeMappingError& e) {
    EXPECT_EQ(e.Message, "List capacity out of bounds");
  }
  EXPECT_EQ(dict.TableLength(), 8);

  dict.Clear();
  EXPECT_EQ(dict.TableLength(), 0);
  EXPECT_EQ(dict.Find(dkBoolean, dkTinyInt), nullptr);
  EXPECT_EQ(dict.IndexOfKey(dkBoolean, dkTinyInt), INT32_MIN);
  dict.Add(Pair(dkBoolean, dkTinyInt));
  EXPECT_EQ(dict.TableLength(), 4);
  EXPECT_NE(dict.Find(dkBoolean, dkTinyInt), nullptr);
}

std::unique_ptr<TFetchConverter> Fetch(uint16_t db, int32_t lmin, int32_t lmax, int32_t smin,
                                       int32_t smax, TDataKind kind, TDataKind dest) {
  return std::make_unique<TFetchConverter>(db, lmin, lmax, smin, smax, kind, dest, nullptr,
                                           nullptr);
}

TEST(CRDataTypeMapDictionary, FetchRangesSelectTheEntry) {
  TFetchConverterDictionary dict(256);
  TFetchConverter* small = dict.Add(Fetch(615, -1, 65535, -1, -1, dkText, dkVarChar));
  TFetchConverter* large = dict.Add(Fetch(615, 65536, -1, -1, -1, dkText, dkText));
  EXPECT_EQ(dict.Find(615, 100, -1, dkText), small);
  EXPECT_EQ(dict.Find(615, 70000, 3, dkText), large);
  EXPECT_EQ(dict.Find(615, -1, -1, dkText), small);  // the first registered along the probe
  EXPECT_EQ(dict.Find(615, 100, -1, dkWText), nullptr);
  EXPECT_EQ(dict.Find(616, 100, -1, dkText), nullptr);

  TFetchConverter* scaled = dict.Add(Fetch(620, 1, 10, 2, 4, dkFloat, dkFloat));
  EXPECT_EQ(dict.Find(620, 10, 2, dkFloat), scaled);
  EXPECT_EQ(dict.Find(620, 10, 5, dkFloat), nullptr);
  EXPECT_EQ(dict.Find(620, -1, -1, dkFloat), scaled);  // -1 ignores every bound

  // The key has no DestDataType: an entry differing only there is a duplicate.
  EXPECT_THROW(dict.Add(Fetch(615, -1, 65535, -1, -1, dkText, dkWText)), EDataTypeMappingError);
  EXPECT_GE(dict.IndexOfKey(615, 65536, -1, -1, -1, dkText), 0);
  EXPECT_LT(dict.IndexOfKey(615, 65536, -1, -1, 0, dkText), 0);
}

TEST(CRDataTypeMapDictionary, OverlappingRangesKeepRegistrationOrderAcrossGrowth) {
  // A key pair whose home slot is the last of a 4-slot table, so the second entry wraps to
  // slot 0 and the growth has to move a wrapped run.
  uint16_t db = 600;
  while ((ConverterHashCode(db, dkText) & 3) != 3) ++db;
  TFetchConverterDictionary dict(3);
  ASSERT_EQ(dict.TableLength(), 4);
  TFetchConverter* first = dict.Add(Fetch(db, -1, 100, -1, -1, dkText, dkVarChar));
  TFetchConverter* second = dict.Add(Fetch(db, 50, -1, -1, -1, dkText, dkText));
  EXPECT_EQ(dict.SlotEntry(3), first);
  EXPECT_EQ(dict.SlotEntry(0), second);
  EXPECT_EQ(dict.Find(db, -1, -1, dkText), first);
  dict.Add(Fetch(1, -1, -1, -1, -1, dkInteger, dkInteger));  // grows to 8 slots first
  ASSERT_EQ(dict.TableLength(), 8);
  EXPECT_EQ(dict.Find(db, -1, -1, dkText), first);
  EXPECT_EQ(dict.Find(db, 75, -1, dkText), first);
  EXPECT_EQ(dict.Find(db, 175, -1, dkText), second);
}

// ---------------------------------------------------------------------------------------------
// Manager

TConvertStatus TestBoolToTiny(TConvertInfo& info) {
  int16_t b;
  std::memcpy(&b, info.Source, 2);
  int16_t t = b != 0 ? 1 : 0;
  std::memcpy(info.Dest, &t, 2);
  return csSuccess;
}
TConvertStatus TestTinyToBool(TConvertInfo& info) {
  int16_t t;
  std::memcpy(&t, info.Source, 2);
  if (t != 0 && t != 1) return csInvalidBooleanValue;
  int16_t b = t ? -1 : 0;
  std::memcpy(info.Dest, &b, 2);
  return csSuccess;
}

const TBuiltInConverterRow kTestRows[] = {
    {dkBoolean, dkTinyInt, TestBoolToTiny, TestTinyToBool, nullptr, nullptr},
    {dkTinyInt, dkBoolean, TestTinyToBool, TestBoolToTiny, nullptr, nullptr},
    {dkWVarChar, dkBytes, TestBoolToTiny, TestBoolToTiny, TSizeConverters::CharsToBytes, nullptr},
};

class TTestManager : public TConverterManager {
 public:
  TTestManager() : TConverterManager(kTestRows) { AddFetchConverter(601, dkInteger); }
  uint16_t GetProviderCode() const override { return 7; }
  std::string GetDateFormat() const override { return "yyyy.mm.dd"; }
};

TEST(CRDataTypeMapManager, RegistersRowsAndFindsThem) {
  TConverterManager manager(kTestRows);
  EXPECT_EQ(manager.OnDemandConverters().Count(), 3);
  EXPECT_EQ(manager.OnDemandConverters().TableLength(), 2048);
  EXPECT_EQ(manager.FetchConverters().TableLength(), 512);

  TOnDemandConverter* entry = manager.FindOnDemandConverter(dkBoolean, dkTinyInt);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->GetProc, &TestBoolToTiny);
  EXPECT_EQ(entry->PutProc, &TestTinyToBool);
  EXPECT_EQ(entry->LengthProc, nullptr);
  EXPECT_NE(manager.FindOnDemandConverter(dkTinyInt, dkBoolean), entry);
  EXPECT_EQ(manager.FindOnDemandConverter(dkBytes, dkWVarChar), nullptr);
  EXPECT_EQ(manager.FindOnDemandConverter(dkWVarChar, dkBytes)->LengthProc(20), 40);

  // The found converters run through the contract.
  int16_t source = 1, dest = 0x1234;
  TConvertInfo info;
  info.Source = &source;
  info.Dest = &dest;
  EXPECT_EQ(entry->PutProc(info), csSuccess);
  EXPECT_EQ(dest, -1);
  source = 5;
  dest = 0x1234;
  EXPECT_EQ(entry->PutProc(info), csInvalidBooleanValue);
  EXPECT_EQ(dest, 0x1234);

  EXPECT_THROW(manager.AddOnDemandConverter(dkBoolean, dkTinyInt, TestBoolToTiny, TestTinyToBool),
               EDataTypeMappingError);
  EXPECT_EQ(manager.OnDemandConverters().Count(), 3);

  EXPECT_EQ(manager.GetDateFormat(), "");
  EXPECT_EQ(manager.GetTimeFormat(), "");
  EXPECT_EQ(manager.GetDateTimeFormat(), "");
  EXPECT_EQ(manager.GetProviderCode(), 0);
}

TEST(CRDataTypeMapManager, FetchConverters) {
  TConverterManager manager(std::span<const TBuiltInConverterRow>{});
  EXPECT_EQ(manager.FindFetchConverter(601, -1, -1, dkInteger), nullptr);
  TFetchConverter* plain = manager.AddFetchConverter(603, dkMoney);
  EXPECT_EQ(manager.FindFetchConverter(603, 123, 4, dkMoney), plain);
  EXPECT_EQ(plain->DestDataType, dkMoney);
  EXPECT_EQ(plain->GetProc, nullptr);

  TFetchConverter* full = manager.AddFetchConverter(620, 1, 18, 0, 4, dkFloat, dkBCD,
                                                    TestBoolToTiny, TestTinyToBool);
  EXPECT_EQ(manager.FindFetchConverter(620, 18, 4, dkFloat), full);
  EXPECT_EQ(manager.FindFetchConverter(620, 19, 4, dkFloat), nullptr);
  EXPECT_EQ(full->DestDataType, dkBCD);

  manager.ClearFetchConverters();
  EXPECT_EQ(manager.FindFetchConverter(603, 123, 4, dkMoney), nullptr);
  manager.AddFetchConverter(603, dkMoney, dkFloat, nullptr, nullptr);
  EXPECT_EQ(manager.FindFetchConverter(603, -1, -1, dkMoney)->DestDataType, dkFloat);

  TTestManager derived;
  EXPECT_EQ(derived.GetProviderCode(), 7);
  EXPECT_NE(derived.FindFetchConverter(601, 4, -1, dkInteger), nullptr);
}

// ---------------------------------------------------------------------------------------------
// Type catalogue

TEST(CRDataTypeMapCatalogue, AddKeepsTheFirstRegistration) {
  TDBTypeInfos infos;
  TDBTypeInfo* first = infos.Add(700, "First", true, false);
  EXPECT_EQ(infos.Add(700, "Second", false, true), first);
  EXPECT_EQ(infos.Count(), 1);
  EXPECT_EQ(first->TypeName, "First");
  EXPECT_TRUE(first->LengthAllowed);
  EXPECT_FALSE(first->ScaleAllowed);
  EXPECT_EQ(infos.Add(0, "None", false, false), nullptr);
  EXPECT_EQ(infos.Count(), 1);
  EXPECT_EQ(infos.FindTypeInfo(700), first);
  EXPECT_EQ(infos.FindTypeInfo(701), nullptr);
}

TEST(CRDataTypeMapCatalogue, CheckDBTypeMapping) {
  TDBTypeInfos infos;
  infos.Add(800, "Logical", false, false);
  infos.Add(801, "Numeric", true, true);
  auto message = [&](uint16_t db, int32_t lmin, int32_t lmax, int32_t smin, int32_t smax,
                     bool require) -> std::string {
    auto error = infos.CheckDBTypeMapping(db, lmin, lmax, smin, smax, require);
    return error ? error->Message : "ok";
  };
  EXPECT_EQ(message(0, 5, 10, -1, -1, false), "ok");
  EXPECT_EQ(message(0, 5, 10, -1, -1, true), "Database type is not defined");
  EXPECT_EQ(message(65000, -1, -1, -1, -1, false), "Unsupported database type: 65000");
  EXPECT_EQ(message(800, -1, 10, -1, -1, false),
            "Length can't be specified for the \"Logical\" database type");
  EXPECT_EQ(message(800, 1, 2, 3, 4, false),
            "Length can't be specified for the \"Logical\" database type");
  EXPECT_EQ(message(800, -1, -1, 0, -1, false),
            "Scale can't be specified for the \"Logical\" database type");
  EXPECT_EQ(message(800, -1, -1, -1, -1, true), "ok");
  EXPECT_EQ(message(801, 20, 10, 5, 1, true), "ok");  // bounds are not compared
}

TEST(CRDataTypeMapCatalogue, ProcessCatalogueHoldsEveryProvider) {
  TDBTypeInfos& infos = DBTypeInfos();
  EXPECT_EQ(&infos, &DBTypeInfos());
  struct Case {
    uint16_t code;
    const char* name;
    bool length, scale;
  } cases[] = {
      {501, "Char", true, false},        {502, "Memo", false, false},
      {503, "Numeric", true, true},      {509, "Double", false, false},
      {552, "Autoincrement", false, false}, {601, "Integer", false, false},
      {612, "Unsigned BigInt", false, false}, {615, "Char", true, false},
      {620, "Numeric", true, true},      {626, "VarBinary", true, false},
      {632, "Timestamp with time zone", false, false}, {5001, "String", false, false},
      {5032, "Memo", false, false},      {5039, "XML", false, false},
  };
  for (const Case& c : cases) {
    TDBTypeInfo* info = infos.FindTypeInfo(c.code);
    ASSERT_NE(info, nullptr) << c.code;
    EXPECT_EQ(info->TypeName, c.name);
    EXPECT_EQ(info->LengthAllowed, c.length) << c.code;
    EXPECT_EQ(info->ScaleAllowed, c.scale) << c.code;
  }
  for (uint16_t absent : {506, 600, 634, 5000, 5002, 5004, 5040})
    EXPECT_EQ(infos.FindTypeInfo(absent), nullptr) << absent;
  EXPECT_GE(infos.Count(), 14 + 33 + 37);

  // Names repeat across providers: a code range picks the provider.
  EXPECT_EQ(infos.FindTypeInfoByName("char")->DBType, 501);
  EXPECT_EQ(infos.FindTypeInfoByName("CHAR", 601, 633)->DBType, 615);
  EXPECT_EQ(infos.FindTypeInfoByName("Char", 5001, 5039)->DBType, 5005);
  EXPECT_EQ(infos.FindTypeInfoByName("NoSuchType"), nullptr);
}

TEST(CRDataTypeMapCatalogue, InternalFormatSettingsTakeOnlyTheDateEssentials) {
  TFormatSettings saved = DefaultFormatSettings();
  DefaultFormatSettings().ShortDateFormat = "yyyy-mm-dd";
  DefaultFormatSettings().DateSeparator = '-';
  DefaultFormatSettings().LongTimeFormat = "hh:mm:ss";
  InitializeDataTypeMap();
  DefaultFormatSettings() = saved;

  const TFormatSettings& s = InternalFormatSettings();
  EXPECT_EQ(s.ShortDateFormat, "yyyy-mm-dd");
  EXPECT_EQ(s.LongTimeFormat, "hh:mm:ss");
  EXPECT_EQ(s.DateSeparator, '-');
  EXPECT_EQ(s.TimeSeparator, ':');
  EXPECT_EQ(s.DecimalSeparator, '.');
  EXPECT_EQ(s.TimeAMString, "AM");
  EXPECT_EQ(s.LongDateFormat, "");
  EXPECT_EQ(s.ShortTimeFormat, "");
  EXPECT_EQ(s.ThousandSeparator, '\0');
  EXPECT_EQ(s.LongMonthNames[0], "");
  EXPECT_EQ(s.TwoDigitYearCenturyWindow, 0);
  // Still independent of later changes to the process settings.
  EXPECT_EQ(InternalFormatSettings().ShortDateFormat, "yyyy-mm-dd");
  InitializeDataTypeMap();  // back to what the process settings say now
}

// ---------------------------------------------------------------------------------------------
// Mapping rules

class TTestMapRules : public TCRMapRules {
 public:
  TConverterManager* GetConverterManager() const override { return &Manager(); }
  static TTestManager& Manager() {
    static TTestManager manager;
    return manager;
  }
};

TEST(CRDataTypeMapRules, FieldNameRulesIgnoreCaseAndKeepOrder) {
  TCRMapRules rules;
  EXPECT_TRUE(rules.Enabled);
  TCRMapRule* price = rules.AddRule("pRiCe", 0, -1, -1, -1, -1, dkFloat, -1, -1, false, "");
  rules.AddRule("PRICE", 0, -1, -1, -1, -1, dkInteger, -1, -1, false, "");
  TCRMapRule* street = rules.AddRule("straße", 0, -1, -1, -1, -1, dkVarChar, 10, -1, true, "");
  EXPECT_EQ(rules.FindRuleByFieldName("PRICE", 501, 10, 2), price);
  EXPECT_EQ(rules.FindRuleByFieldName("price", 0, -1, -1), price);
  EXPECT_EQ(rules.FindRuleByFieldName("STRASSE", 513, 40, -1), street);
  EXPECT_EQ(rules.FindRuleByFieldName("PRICES", 501, 10, 2), nullptr);
  // A rule by name with bounds but no database type: accepted, and the bounds are not used.
  TCRMapRule* x = rules.AddRule("x", 0, 1, 5, -1, -1, dkInteger, -1, -1, false, "");
  EXPECT_EQ(rules.FindRuleByFieldName("X", 503, 99, -1), x);
  EXPECT_EQ(rules.FindRuleByDBType(503, 3, -1), nullptr);  // DBType 0 is never a type rule
}

TEST(CRDataTypeMapRules, DBTypeRulesMatchRanges) {
  TCRMapRules rules;
  TCRMapRule* rule = rules.AddRule("", 503, 10, 20, -1, -1, dkBigInt, -1, -1, false, "");
  for (int32_t length : {10, 15, 20, -1}) EXPECT_EQ(rules.FindRuleByDBType(503, length, 2), rule);
  for (int32_t length : {9, 21}) EXPECT_EQ(rules.FindRuleByDBType(503, length, 2), nullptr);
  EXPECT_EQ(rules.FindRuleByDBType(501, 15, -1), nullptr);

  // A named rule with a database type must match it too.
  TCRMapRule* named = rules.AddRule("AMOUNT", 503, -1, -1, 1, 2, dkFloat, -1, -1, false, "");
  EXPECT_EQ(rules.FindRuleByFieldName("amount", 503, 8, 2), named);
  EXPECT_EQ(rules.FindRuleByFieldName("amount", 503, 8, 3), nullptr);
  EXPECT_EQ(rules.FindRuleByFieldName("amount", 501, 8, 2), nullptr);
}

TEST(CRDataTypeMapRules, InvalidRulesAreRefused) {
  TCRMapRules rules;
  struct Case {
    const char* name;
    uint16_t db;
    int32_t lmin, lmax, smin, smax;
    const char* message;
  } cases[] = {
      {"", 0, -1, -1, -1, -1, "Database type is not defined"},
      {"", 65000, -1, -1, -1, -1, "Unsupported database type: 65000"},
      {"F", 507, 1, -1, -1, -1, "Length can't be specified for the \"Logical\" database type"},
      {"", 501, 1, 5, 0, 2, "Scale can't be specified for the \"Char\" database type"},
  };
  for (const Case& c : cases) {
    try {
      rules.AddRule(c.name, c.db, c.lmin, c.lmax, c.smin, c.smax, dkInteger, -1, -1, false, "");
      ADD_FAILURE() << c.message;
    } catch (const EInvalidDBTypeMapping& e) {
      EXPECT_EQ(e.Message, c.message);
    }
  }
  EXPECT_EQ(rules.Count(), 0);
}

TEST(CRDataTypeMapRules, DefaultFormatComesFromTheManager) {
  TCRMapRules base;
  EXPECT_EQ(base.AddRule("a", 0, -1, -1, -1, -1, dkDate, -1, -1, false, "dd.mm")->Format, "dd.mm");
  EXPECT_EQ(base.AddRule("b", 0, -1, -1, -1, -1, dkInteger, -1, -1, false, "")->Format, "");
  // The base collection has no manager to ask.
  EXPECT_THROW(base.AddRule("c", 0, -1, -1, -1, -1, dkDate, -1, -1, false, ""), EAssertionFailed);
  EXPECT_EQ(base.Count(), 2);

  TTestMapRules rules;
  EXPECT_EQ(rules.AddRule("d", 0, -1, -1, -1, -1, dkDate, -1, -1, false, "")->Format,
            "yyyy.mm.dd");
  EXPECT_EQ(rules.AddRule("t", 0, -1, -1, -1, -1, dkTimeStamp, -1, -1, false, "")->Format, "");
}

TEST(CRDataTypeMapRules, AssignCopiesRulesWithTheirKind) {
  TCRMapRules rules;
  TCRMapRule* rule = rules.AddRule("n", 503, 1, 9, 0, 2, dkBCD, 12, 2, true, "fmt");
  TMapRule plain;
  rule->AssignTo(plain);
  EXPECT_EQ(plain.FieldName, "n");
  EXPECT_EQ(plain.DBType, 503);
  EXPECT_EQ(plain.DBLengthMax, 9);
  EXPECT_EQ(plain.DBScaleMax, 2);
  EXPECT_EQ(plain.FieldLength, 12);
  EXPECT_EQ(plain.Format, "fmt");
  EXPECT_TRUE(plain.IgnoreErrors);

  rules.AddRule("m", 0, -1, -1, -1, -1, dkInteger, -1, -1, false, "");
  TCRMapRules copy;
  copy.Enabled = false;
  copy.Assign(rules);
  ASSERT_EQ(copy.Count(), 2);
  EXPECT_EQ(copy.Items(0)->FieldType, dkBCD);
  EXPECT_EQ(copy.Items(0)->DBScaleMin, 0);
  EXPECT_NE(copy.Items(0), rules.Items(0));
  EXPECT_FALSE(copy.Enabled);

  copy.Move(1, 0);
  EXPECT_EQ(copy.Items(0)->FieldName, "m");
  EXPECT_EQ(copy.Items(1)->FieldName, "n");
  EXPECT_THROW(copy.Items(2), EListError);
  copy.Clear();
  EXPECT_EQ(copy.Count(), 0);
}

}  // namespace
}  // namespace travo

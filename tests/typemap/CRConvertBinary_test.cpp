#include "typemap/CRConvertBinary.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/CRTimeStamp.h"
#include "foundation/MemBlob.h"
#include "foundation/MemHeap.h"
#include "platform/Unicode.h"
#include "platform/Variant.h"
#include "tests/typemap/ConvertTestSupport.h"
#include "typemap/CRConvertNumbers.h"
#include "typemap/CRConvertText.h"

namespace travo {

static void PrintTo(TConvertStatus status, std::ostream* out) {
  *out << int(status);
}

namespace {

using namespace TDataConverters;

// ---------------------------------------------------------------------------------------------
// Fixtures: cells that own what they hold

// A blob cell holding one reference, released when the slot goes.
class BlobSlot {
 public:
  explicit BlobSlot(TRefPtr<TBlob> blob = nullptr) { StoreCellPointer(cell, blob.Detach()); }
  ~BlobSlot() {
    if (TBlob* b = get()) b->Release();
  }
  BlobSlot(const BlobSlot&) = delete;
  BlobSlot& operator=(const BlobSlot&) = delete;
  TBlob* get() const { return static_cast<TBlob*>(LoadCellPointer(cell)); }
  uint8_t cell[8];
};

TRefPtr<TBlob> MakeBlob(std::string_view bytes, bool unicode = false) {
  TRefPtr<TBlob> blob = TBlob::Create(unicode);
  if (!bytes.empty()) blob->Write(0, static_cast<uint32_t>(bytes.size()), bytes.data());
  return blob;
}

TRefPtr<TBlob> MakeWideBlob(std::u16string_view text) {
  TRefPtr<TBlob> blob = TBlob::Create(true);
  if (!text.empty()) blob->Write(0, static_cast<uint32_t>(text.size() * 2), text.data());
  return blob;
}

// A string-heap cell; its buffer goes back to the heap with the slot.
struct HeapSlot {
  TStringHeap heap;
  uint8_t cell[8] = {};
  ~HeapSlot() {
    if (void* buf = LoadCellPointer(cell)) heap.DisposeBuf(buf);
  }
  const uint8_t* buf() const { return static_cast<const uint8_t*>(LoadCellPointer(cell)); }
};

struct VariantSlot {
  TRefPtr<TVariantObject> object = MakeShared<TVariantObject>();
  uint8_t cell[8];
  VariantSlot() { StoreCellPointer(cell, object.get()); }
  explicit VariantSlot(Variant value) : VariantSlot() { object->Value = std::move(value); }
};

std::string Hex(const void* data, size_t n) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    uint8_t b = static_cast<const uint8_t*>(data)[i];
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::string Raw(std::initializer_list<uint8_t> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

template <class T>
std::string RawOf(const T& value) {
  return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}

// ---------------------------------------------------------------------------------------------
// Blob text readers

TEST(CRConvertBinaryReaders, ReadTextBlobTakesWhatFits) {
  struct Case {
    std::string contents;
    int32_t offset, destLength;
    std::string text;
    int32_t sourceLength;
    TConvertStatus status;
  } cases[] = {
      {"", 0, 5, "", 0, csSuccess},
      {"", 0, 0, "", 0, csSuccess},
      {"abcdef", 0, -1, "abcdef", 6, csSuccess},  // no limit
      {"abcdef", 0, 6, "abcdef", 6, csSuccess},
      {"abcdef", 0, 5, "abcde", 6, csStringTruncated},  // SourceLength stays the full length
      {"abcdef", 0, 0, "", 6, csStringTruncated},
      {"abcdef", 2, 10, "cdef", 4, csSuccess},
      {"abcdef", 6, 3, "", 0, csSuccess},
      {"abcdef", 8, 3, "", -2, csSuccess},
      // A cut never ends inside a UTF-8 character: "a" + e-acute (2 bytes) + "b", room 2.
      {"a\xC3\xA9"
       "b",
       0, 2, "a", 4, csStringTruncated},
      {"\xE2\x82\xAC\xE2\x82\xAC", 0, 4, "\xE2\x82\xAC", 6, csStringTruncated},
  };
  for (const Case& c : cases) {
    BlobSlot slot(MakeBlob(c.contents));
    int32_t offset = c.offset, length = 99;
    std::string text = "stale";
    EXPECT_EQ(ReadTextBlob(slot.cell, offset, length, 0, c.destLength, text), c.status)
        << c.contents << " " << c.destLength;
    EXPECT_EQ(text, c.text) << c.contents << " " << c.destLength;
    EXPECT_EQ(length, c.sourceLength);
    EXPECT_EQ(offset, 0);
  }
}

TEST(CRConvertBinaryReaders, WideReadersCountUnits) {
  // Seven bytes hold three whole units; the odd byte is never read.
  BlobSlot odd(MakeBlob(Raw({'a', 0, 'b', 0, 'c', 0, 'd'}), true));
  int32_t offset = 0, length = 0;
  std::u16string wide;
  EXPECT_EQ(ReadWideTextBlob(odd.cell, offset, length, 0, -1, wide, true), csSuccess);
  EXPECT_EQ(wide, u"abc");
  EXPECT_EQ(length, 3);

  // Without the form check an 8-bit memo is read as UTF-16 units.
  BlobSlot ansi(MakeBlob("abcd"));
  offset = 0;
  EXPECT_EQ(ReadWideTextBlob(ansi.cell, offset, length, 0, -1, wide, false), csSuccess);
  EXPECT_EQ(wide, std::u16string({u'a' | (u'b' << 8), u'c' | (u'd' << 8)}));

  // A cut never separates a surrogate pair.
  BlobSlot pair(MakeWideBlob(u"a\U0001F600b"));
  offset = 0;
  EXPECT_EQ(ReadWideTextBlob(pair.cell, offset, length, 0, 2, wide, true), csStringTruncated);
  EXPECT_EQ(wide, u"a");
  EXPECT_EQ(length, 4);

  // Twelve 3-byte characters into 10 UTF-16 units: 30 bytes read, 10 units, a cut.
  std::string euros;
  for (int i = 0; i < 12; ++i) euros += "\xE2\x82\xAC";
  BlobSlot memo(MakeBlob(euros));
  offset = 0;
  EXPECT_EQ(ReadTextBlobAsWide(memo.cell, offset, length, 0, 10, wide), csStringTruncated);
  EXPECT_EQ(wide, std::u16string(10, u'\u20AC'));
  EXPECT_EQ(length, 10);

  // Four 2-byte characters read as UTF-16 and encoded: 8 bytes, no cut.
  BlobSlot umlauts(MakeWideBlob(u"\u00E4\u00F6\u00FC\u00DF"));
  std::string ansiText;
  offset = 0;
  EXPECT_EQ(ReadWideTextBlobAsAnsi(umlauts.cell, offset, length, 0, 4, ansiText, true), csSuccess);
  EXPECT_EQ(ansiText, "\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F");
  EXPECT_EQ(length, 8);
}

TEST(CRConvertBinaryReaders, WrongFormIsAnAssertion) {
  BlobSlot wide(MakeWideBlob(u"x"));
  BlobSlot ansi(MakeBlob("x"));
  BlobSlot none;
  int32_t offset = 0, length = 0;
  std::string text;
  std::u16string wtext;
  EXPECT_THROW(ReadTextBlob(wide.cell, offset, length, 0, -1, text), EAssertionFailed);
  EXPECT_THROW(ReadWideTextBlob(ansi.cell, offset, length, 0, -1, wtext, true), EAssertionFailed);
  EXPECT_THROW(ReadTextBlob(none.cell, offset, length, 0, -1, text), EAssertionFailed);
}

// ---------------------------------------------------------------------------------------------
// Blobs and byte kinds to fixed-size kinds

struct FixedCase {
  TConvertProc proc;
  std::string source;  // blob contents, or the dkBytes value
  bool ignore;
  TConvertStatus status;
  std::string dest;  // expected destination bytes (of the destination's size); "" = untouched
};

void RunFixedCases(const std::vector<FixedCase>& cases, bool fromBlob) {
  int n = 0;
  for (const FixedCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "case " << n++);
    uint8_t dest[40];
    std::memset(dest, 0xAA, sizeof dest);
    BlobSlot slot(MakeBlob(c.source));
    TConvertInfo info = fromBlob ? MakeInfo(slot.cell, 0, dest, 0, c.ignore)
                                 : MakeInfo(c.source.data(), static_cast<int32_t>(c.source.size()),
                                            dest, 0, c.ignore);
    EXPECT_EQ(c.proc(info), c.status);
    if (c.dest.empty()) {
      for (uint8_t b : dest) ASSERT_EQ(b, 0xAA) << "destination touched";
    } else {
      EXPECT_EQ(Hex(dest, c.dest.size()), Hex(c.dest.data(), c.dest.size()));
      EXPECT_EQ(dest[c.dest.size()], 0xAA) << "wrote past the value";
    }
  }
}

TSQLTimeStamp Stamp(int y, int mo, int d, int h, int mi, int s) {
  TSQLTimeStamp ts;
  ts.Year = static_cast<uint16_t>(y);
  ts.Month = static_cast<uint16_t>(mo);
  ts.Day = static_cast<uint16_t>(d);
  ts.Hour = static_cast<uint16_t>(h);
  ts.Minute = static_cast<uint16_t>(mi);
  ts.Second = static_cast<uint16_t>(s);
  return ts;
}

TSQLTimeStampOffset StampOffset(const TSQLTimeStamp& ts, int16_t hour, int16_t minute) {
  TSQLTimeStampOffset r;
  std::memcpy(static_cast<void*>(&r), &ts, sizeof ts);
  r.TimeZoneHour = hour;
  r.TimeZoneMinute = minute;
  return r;
}

TEST(CRConvertBinaryBlob, ToFixedSizeKinds) {
  const TSQLTimeStamp valid = Stamp(2020, 2, 29, 10, 30, 15);
  const TSQLTimeStamp invalid = Stamp(2020, 2, 30, 0, 0, 0);
  const std::string zero1899 = RawOf(DateTimeToSQLTimeStamp(0.0));
  RunFixedCases(
      {
          // An empty blob is zero for every kind.
          {BlobToInteger, "", false, csSuccess, Raw({0, 0, 0, 0})},
          {BlobToFloat, "", false, csSuccess, RawOf(0.0)},
          {BlobToBoolean, "", false, csSuccess, Raw({0, 0})},
          {BlobToDate, "", false, csSuccess, Raw({0, 0, 0, 0})},
          {BlobToDateTime, "", false, csSuccess, RawOf(0.0)},
          {BlobToTimeStamp, "", false, csSuccess, std::string(16, '\0')},
          {BlobToTimeStampOffset, "", false, csSuccess, std::string(20, '\0')},
          {BlobToFMTBCD, "", false, csSuccess, std::string(34, '\0')},
          {BlobToTinyInt, "", false, csSuccess, Raw({0})},
          // Exactly the value's size.
          {BlobToSmallInt, Raw({0x34, 0x12}), false, csSuccess, Raw({0x34, 0x12})},
          {BlobToBigInt, RawOf(int64_t{-5}), false, csSuccess, RawOf(int64_t{-5})},
          // Other sizes: nothing without IgnoreConvertErrors; the bytes present, the rest zero.
          {BlobToSmallInt, Raw({1, 2, 3}), false, csInvalidBlobValue, ""},
          {BlobToSmallInt, Raw({1, 2, 3}), true, csInvalidBlobValue, Raw({1, 2})},
          {BlobToSmallInt, Raw({7}), true, csInvalidBlobValue, Raw({7, 0})},
          // Boolean: any non-zero bit is true.
          {BlobToBoolean, Raw({1, 0}), false, csSuccess, Raw({0xFF, 0xFF})},
          {BlobToBoolean, Raw({0, 0}), false, csSuccess, Raw({0, 0})},
          {BlobToBoolean, Raw({0}), false, csInvalidBlobValue, ""},
          {BlobToBoolean, Raw({0}), true, csInvalidBlobValue, Raw({0, 0})},
          // Dates: a negative value fails; the substitute is 1899-12-30 (Time: 0).
          {BlobToDate, RawOf(int32_t{-1}), false, csInvalidDateTimeValue, ""},
          {BlobToDate, RawOf(int32_t{-1}), true, csInvalidDateTimeValue, RawOf(int32_t{693594})},
          {BlobToTime, RawOf(int32_t{-1}), true, csInvalidDateTimeValue, RawOf(int32_t{0})},
          {BlobToDateTime, RawOf(-0.5), false, csSuccess, RawOf(-0.5)},
          {BlobToDateTime, RawOf(-1.0), false, csInvalidDateTimeValue, ""},
          {BlobToDateTime, RawOf(std::nan("")), false, csInvalidDateTimeValue, ""},
          {BlobToDateTime, std::string(9, '\1'), true, csInvalidBlobValue, RawOf(59926521600000.0)},
          // Timestamps are validated.
          {BlobToTimeStamp, RawOf(valid), false, csSuccess, RawOf(valid)},
          {BlobToTimeStamp, RawOf(invalid), false, csInvalidSQLTimeStampValue, ""},
          {BlobToTimeStamp, RawOf(invalid), true, csInvalidSQLTimeStampValue, zero1899},
          {BlobToTimeStampOffset, RawOf(StampOffset(valid, 2, 60)), false,
           csInvalidSQLTimeStampValue, ""},
          {BlobToTimeStampOffset, RawOf(StampOffset(valid, 2, 60)), true,
           csInvalidSQLTimeStampValue, RawOf(StampOffset(valid, 2, 0))},
          {BlobToTimeStampOffset, RawOf(StampOffset(valid, -5, 30)), false, csSuccess,
           RawOf(StampOffset(valid, -5, 30))},
      },
      true);
}

TEST(CRConvertBinaryBytes, ToFixedSizeKinds) {
  const TSQLTimeStamp feb29 = Stamp(2021, 2, 29, 0, 0, 0);
  const TSQLTimeStamp valid = Stamp(2021, 3, 1, 1, 2, 3);
  RunFixedCases(
      {
          {BytesToInteger, Raw({1, 0, 0, 0}), false, csSuccess, Raw({1, 0, 0, 0})},
          {BytesToInteger, Raw({1, 2, 3}), false, csInvalidBinaryValue, ""},
          {BytesToInteger, Raw({1, 2, 3}), true, csInvalidBinaryValue, Raw({1, 2, 3, 0})},
          {BytesToInteger, Raw({1, 2, 3, 4, 5}), true, csInvalidBinaryValue, Raw({1, 2, 3, 4})},
          {BytesToInteger, "", true, csInvalidBinaryValue, Raw({0, 0, 0, 0})},
          {BytesToByte, Raw({0xFE}), false, csSuccess, Raw({0xFE})},
          {BytesToReal, RawOf(1.5f), false, csSuccess, RawOf(1.5f)},
          {BytesToFloat, RawOf(std::nan("")), false, csSuccess,
           RawOf(std::nan(""))},  // bits are not examined
          {BytesToBCD, RawOf(int64_t{15000}), false, csSuccess, RawOf(int64_t{15000})},
          {BytesToBoolean, Raw({0, 1}), false, csSuccess, Raw({0xFF, 0xFF})},
          {BytesToBoolean, Raw({0, 0, 1}), true, csInvalidBinaryValue, Raw({0, 0})},
          {BytesToBoolean, Raw({1}), false, csInvalidBinaryValue, ""},
          {BytesToDate, Raw({0xFF, 0xFF, 0xFF, 0xFF}), false, csInvalidDateTimeValue, ""},
          {BytesToDate, Raw({0xFF, 0xFF, 0xFF, 0xFF}), true, csInvalidDateTimeValue,
           RawOf(int32_t{693594})},
          {BytesToDate, Raw({0, 0, 0, 0}), false, csSuccess, Raw({0, 0, 0, 0})},
          {BytesToDateTime, RawOf(-1.0), false, csInvalidDateTimeValue, ""},
          {BytesToDateTime, RawOf(-1.0), true, csInvalidDateTimeValue, RawOf(59926521600000.0)},
          {BytesToDateTime, RawOf(HUGE_VAL), true, csInvalidDateTimeValue, RawOf(59926521600000.0)},
          {BytesToDateTime, Raw({1, 2}), true, csInvalidBinaryValue, RawOf(59926521600000.0)},
          {BytesToTimeStamp, RawOf(feb29), false, csInvalidSQLTimeStampValue, ""},
          {BytesToTimeStamp, RawOf(feb29), true, csInvalidSQLTimeStampValue,
           RawOf(DateTimeToSQLTimeStamp(0.0))},
          {BytesToTimeStampOffset, RawOf(StampOffset(valid, 1, 75)), false,
           csInvalidSQLTimeStampValue, ""},
          {BytesToTimeStampOffset, RawOf(StampOffset(valid, 1, 75)), true,
           csInvalidSQLTimeStampValue, RawOf(StampOffset(valid, 1, 0))},
          {BytesToTimeStampOffset, RawOf(valid), true, csInvalidBinaryValue,
           RawOf(StampOffset(valid, 0, 0))},
      },
      false);
}

TEST(CRConvertBinaryBytes, VarAndHeapSourcesReadTheSameValue) {
  const TSQLTimeStampOffset value = StampOffset(Stamp(2022, 5, 6, 7, 8, 9), 3, 30);
  // dkVarBytes: a length word, then the bytes.
  uint8_t varBytes[2 + 20];
  const uint16_t word = 20;
  std::memcpy(varBytes, &word, 2);
  std::memcpy(varBytes + 2, &value, 20);
  // dkExtVarBytes: a heap buffer of the same layout.
  TStringHeap heap;
  void* buf = heap.NewBuf(22);
  std::memcpy(buf, varBytes, 22);
  uint8_t cell[8];
  StoreCellPointer(cell, buf);

  TSQLTimeStampOffset a{}, b{};
  TConvertInfo fromVar = MakeInfo(varBytes, 0, &a, 0);
  TConvertInfo fromHeap = MakeInfo(cell, 0, &b, 0);
  EXPECT_EQ(VarBytesToTimeStampOffset(fromVar), csSuccess);
  EXPECT_EQ(ExtVarBytesToTimeStampOffset(fromHeap), csSuccess);
  EXPECT_EQ(a, value);
  EXPECT_EQ(b, value);
  heap.DisposeBuf(buf);
}

// ---------------------------------------------------------------------------------------------
// Byte kinds to text, bytes, Variant, blobs and GUID

TEST(CRConvertBinaryBytes, ToText) {
  char ansi[32];
  const std::string padded = Raw({0x41, 0x42, 0, 0, 0, 0, 0, 0, 0, 0});
  TConvertInfo info = MakeInfo(padded.data(), 10, ansi, 31);
  EXPECT_EQ(BytesToVarChar(info), csSuccess);
  EXPECT_STREQ(ansi, "AB");
  EXPECT_EQ(info.DestLength, 2);

  // The same bytes as a dkVarBytes value keep their zeros.
  uint8_t var[2 + 10];
  const uint16_t word = 10;
  std::memcpy(var, &word, 2);
  std::memcpy(var + 2, padded.data(), 10);
  info = MakeInfo(var, 0, ansi, 31);
  EXPECT_EQ(VarBytesToVarChar(info), csSuccess);
  EXPECT_EQ(info.DestLength, 10);

  struct WideCase {
    std::string bytes;
    std::u16string text;
  } wide[] = {
      {Raw({0x41, 0x00, 0x42}), u"AB"},  // odd last byte: a unit with a zero high byte
      {Raw({0x41, 0x00, 0x00, 0x00}), u"A"},
      {Raw({0x41, 0x00, 0x00}), u"A"},  // an odd last zero byte goes with the padding
      {"", u""},
  };
  for (const WideCase& c : wide) {
    char16_t w[16];
    info = MakeInfo(c.bytes.data(), static_cast<int32_t>(c.bytes.size()), w, 15);
    EXPECT_EQ(BytesToWVarChar(info), csSuccess);
    EXPECT_EQ(std::u16string(w, static_cast<size_t>(info.DestLength)), c.text);
  }

  // Too long for the room: nothing without IgnoreConvertErrors.
  char small[4] = {'x', 'x', 'x', 'x'};
  info = MakeInfo("ABCDE", 5, small, 3);
  EXPECT_EQ(BytesToVarChar(info), csStringTruncated);
  EXPECT_EQ(std::string(small, 4), "xxxx");

  HeapSlot slot;
  info = MakeInfo("hey", 3, slot.cell, 10, false, &slot.heap);
  EXPECT_EQ(BytesToExtVarChar(info), csSuccess);
  EXPECT_STREQ(reinterpret_cast<const char*>(slot.buf()), "hey");
}

TEST(CRConvertBinaryBytes, ToByteKinds) {
  const std::string twelve = "0123456789AB";
  uint8_t dest[16];
  std::memset(dest, 0xAA, sizeof dest);
  TConvertInfo info = MakeInfo(twelve.data(), 12, dest, 10);
  EXPECT_EQ(BytesToBytes(info), csBinaryTruncated);
  EXPECT_EQ(dest[0], 0xAA);
  info = MakeInfo(twelve.data(), 12, dest, 10, true);
  EXPECT_EQ(BytesToBytes(info), csBinaryTruncated);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(dest), 10), "0123456789");
  EXPECT_EQ(info.DestLength, 10);

  uint8_t var[2 + 16];
  info = MakeInfo("abcde", 5, var, 16);
  EXPECT_EQ(BytesToVarBytes(info), csSuccess);
  uint16_t word;
  std::memcpy(&word, var, 2);
  EXPECT_EQ(word, 5);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(var + 2), 5), "abcde");
  EXPECT_EQ(info.DestLength, 5);

  HeapSlot heap;
  info = MakeInfo("abcde", 5, heap.cell, 16, false, &heap.heap);
  EXPECT_EQ(BytesToExtVarBytes(info), csSuccess);
  std::memcpy(&word, heap.buf(), 2);
  EXPECT_EQ(word, 5);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(heap.buf() + 2), 5), "abcde");
}

TEST(CRConvertBinaryBytes, ToVariantBlobAndGuid) {
  VariantSlot variant(Variant(int32_t{7}));
  TConvertInfo info = MakeInfo("", 0, variant.cell, 0);
  EXPECT_EQ(BytesToVariant(info), csSuccess);
  EXPECT_EQ(variant.object->Value.VType(), varArray | varByte);
  EXPECT_EQ(VarArrayBytes(variant.object->Value).size(), 0u);
  info = MakeInfo("xyz", 3, variant.cell, 0);
  EXPECT_EQ(BytesToVariant(info), csSuccess);
  EXPECT_EQ(VarArrayToBytes(variant.object->Value), (TBytes{'x', 'y', 'z'}));

  // Raw bytes into a UTF-16 memo: written as they are; the memo stays UTF-16.
  BlobSlot memo(MakeWideBlob(u"old"));
  info = MakeInfo("\x41\x00\x42\x00", 4, memo.cell, 0);
  EXPECT_EQ(BytesToBlob(info), csSuccess);
  EXPECT_TRUE(memo.get()->IsUnicode());
  EXPECT_EQ(memo.get()->GetAsWideString(), u"AB");

  uint8_t guid[16];
  for (int i = 0; i < 16; ++i) guid[i] = static_cast<uint8_t>(i * 0x11);
  char text[40];
  std::memset(text, 'x', sizeof text);
  info = MakeInfo(guid, 15, text, 38);
  EXPECT_EQ(BytesToGuid(info), csInvalidGUIDValue);
  EXPECT_EQ(text[0], 'x');
  info = MakeInfo(guid, 15, text, 38, true);
  EXPECT_EQ(BytesToGuid(info), csInvalidGUIDValue);
  EXPECT_STREQ(text, "{00000000-0000-0000-0000-000000000000}");
  info = MakeInfo(guid, 16, text, 38);
  EXPECT_EQ(BytesToGuid(info), csSuccess);
  EXPECT_STREQ(text, "{00112233-4455-6677-8899-AABBCCDDEEFF}");
  EXPECT_EQ(info.DestLength, 38);
}

// ---------------------------------------------------------------------------------------------
// Blobs and memos to text, bytes and Variant

TEST(CRConvertBinaryBlob, MemoToStringKinds) {
  char ansi[16];
  std::memset(ansi, 'x', sizeof ansi);
  BlobSlot twelve(MakeBlob("0123456789AB"));
  TConvertInfo info = MakeInfo(twelve.cell, 0, ansi, 10);
  EXPECT_EQ(TextToVarChar(info), csStringTruncated);
  EXPECT_EQ(ansi[0], 'x');
  info = MakeInfo(twelve.cell, 0, ansi, 10, true);
  EXPECT_EQ(TextToVarChar(info), csStringTruncated);
  EXPECT_STREQ(ansi, "0123456789");

  BlobSlot tenAscii(MakeWideBlob(u"abcdefghij"));
  info = MakeInfo(tenAscii.cell, 0, ansi, 10);
  EXPECT_EQ(WTextToVarChar(info), csSuccess);
  EXPECT_STREQ(ansi, "abcdefghij");

  // Ten 2-byte characters give 20 bytes; cut with IgnoreConvertErrors at a character boundary.
  BlobSlot tenUmlauts(MakeWideBlob(std::u16string(10, u'\u00E4')));
  std::memset(ansi, 'x', sizeof ansi);
  info = MakeInfo(tenUmlauts.cell, 0, ansi, 9);
  EXPECT_EQ(WTextToVarChar(info), csStringTruncated);
  EXPECT_EQ(ansi[0], 'x');
  info = MakeInfo(tenUmlauts.cell, 0, ansi, 9, true);
  EXPECT_EQ(WTextToVarChar(info), csStringTruncated);
  EXPECT_EQ(std::string(ansi),
            std::string(8, '\0').replace(0, 8, "\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4"));
  EXPECT_TRUE(IsValidUTF8(ansi));

  // An 8-bit memo cut for an 8-bit buffer keeps whole characters.
  BlobSlot accents(MakeBlob("\xC3\xA9\xC3\xA9\xC3\xA9"));
  info = MakeInfo(accents.cell, 0, ansi, 5, true);
  EXPECT_EQ(TextToVarChar(info), csStringTruncated);
  EXPECT_STREQ(ansi, "\xC3\xA9\xC3\xA9");

  char16_t wide[16];
  BlobSlot utf8(MakeBlob("gr\xC3\xBC\xC3\x9F"));
  info = MakeInfo(utf8.cell, 0, wide, 15);
  EXPECT_EQ(TextToWVarChar(info), csSuccess);
  EXPECT_EQ(std::u16string(wide, 4), u"gr\u00FC\u00DF");
  EXPECT_EQ(info.DestLength, 4);

  // A raw blob read as UTF-16: bytes in pairs, low byte first.
  BlobSlot raw(MakeBlob(Raw({0x41, 0x00, 0x42, 0x00})));
  info = MakeInfo(raw.cell, 0, wide, 15);
  EXPECT_EQ(BlobToWVarChar(info), csSuccess);
  EXPECT_EQ(std::u16string(wide, 2), u"AB");

  HeapSlot heap;
  BlobSlot hello(MakeWideBlob(u"hello"));
  info = MakeInfo(hello.cell, 0, heap.cell, 20, false, &heap.heap);
  EXPECT_EQ(WTextToExtWVarChar(info), csSuccess);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(heap.buf())), u"hello");

  // A WText memo holding 8-bit text is a broken invariant.
  EXPECT_THROW(
      {
        TConvertInfo bad = MakeInfo(twelve.cell, 0, ansi, 15);
        WTextToVarChar(bad);
      },
      EAssertionFailed);
}

TEST(CRConvertBinaryBlob, MemoTextReadsAsVarChar) {
  const char* texts[] = {"42",  " 7 ",  "-3",         "abc",      "300",
                         "1.5", "True", "2021-03-04", "10:30:15", ""};
  struct Kind {
    TConvertProc memo, wideMemo, varChar;
    size_t size;
  } kinds[] = {
      {TextToInteger, WTextToInteger, VarCharToInteger, 4},
      {TextToTinyInt, WTextToTinyInt, VarCharToTinyInt, 1},
      {TextToUBigInt, WTextToUBigInt, VarCharToUBigInt, 8},
      {TextToFloat, WTextToFloat, VarCharToFloat, 8},
      {TextToBCD, WTextToBCD, VarCharToBCD, 8},
      {TextToBoolean, WTextToBoolean, VarCharToBoolean, 2},
      {TextToDate, WTextToDate, VarCharToDate, 4},
      {TextToTime, WTextToTime, VarCharToTime, 4},
      {TextToDateTime, WTextToDateTime, VarCharToDateTime, 8},
  };
  for (const Kind& k : kinds) {
    for (const char* text : texts) {
      for (bool ignore : {false, true}) {
        uint8_t viaVarChar[40], viaText[40], viaWText[40];
        std::memset(viaVarChar, 0xAA, sizeof viaVarChar);
        std::memset(viaText, 0xAA, sizeof viaText);
        std::memset(viaWText, 0xAA, sizeof viaWText);
        TConvertInfo a =
            MakeInfo(text, static_cast<int32_t>(std::strlen(text)), viaVarChar, 0, ignore);
        a.DestScale = 2;
        const TConvertStatus expected = k.varChar(a);
        BlobSlot memo(MakeBlob(text));
        TConvertInfo b = MakeInfo(memo.cell, 0, viaText, 0, ignore);
        b.DestScale = 2;
        EXPECT_EQ(k.memo(b), expected) << text;
        EXPECT_EQ(Hex(viaText, k.size), Hex(viaVarChar, k.size)) << text;
        EXPECT_EQ(b.SourceLength, static_cast<int32_t>(std::strlen(text)));
        BlobSlot wideMemo(MakeWideBlob(UTF8ToUTF16(text)));
        TConvertInfo c = MakeInfo(wideMemo.cell, 0, viaWText, 0, ignore);
        c.DestScale = 2;
        EXPECT_EQ(k.wideMemo(c), expected) << text;
        EXPECT_EQ(Hex(viaWText, k.size), Hex(viaVarChar, k.size)) << text;
      }
    }
  }
  int32_t value = 0;
  BlobSlot memo(MakeBlob("42"));
  TConvertInfo info = MakeInfo(memo.cell, 0, &value, 0);
  EXPECT_EQ(TextToInteger(info), csSuccess);
  EXPECT_EQ(value, 42);
}

TEST(CRConvertBinaryBlob, ToByteKindsAndVariant) {
  HeapSlot heap;
  BlobSlot five(MakeWideBlob(u"abcde"));
  TConvertInfo info = MakeInfo(five.cell, 0, heap.cell, 100, false, &heap.heap);
  EXPECT_EQ(BlobToExtBytes(info), csSuccess);  // a WText memo: its UTF-16 bytes
  EXPECT_EQ(info.DestLength, 10);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(heap.buf()), 10),
            Raw({'a', 0, 'b', 0, 'c', 0, 'd', 0, 'e', 0}));

  BlobSlot empty(MakeBlob(""));
  info = MakeInfo(empty.cell, 0, heap.cell, 100, false, &heap.heap);
  EXPECT_EQ(BlobToExtBytes(info), csSuccess);
  EXPECT_EQ(heap.buf(), nullptr);  // the old buffer went back; the cell holds none
  EXPECT_EQ(info.DestLength, 0);

  HeapSlot varHeap;
  info = MakeInfo(empty.cell, 0, varHeap.cell, 100, false, &varHeap.heap);
  EXPECT_EQ(BlobToExtVarBytes(info), csSuccess);
  ASSERT_NE(varHeap.buf(), nullptr);
  uint16_t word = 99;
  std::memcpy(&word, varHeap.buf(), 2);
  EXPECT_EQ(word, 0);

  uint8_t dest[12];
  std::memset(dest, 0xAA, sizeof dest);
  BlobSlot twelve(MakeBlob("0123456789AB"));
  info = MakeInfo(twelve.cell, 0, dest, 10);
  EXPECT_EQ(BlobToBytes(info), csBinaryTruncated);
  EXPECT_EQ(dest[0], 0xAA);
  info = MakeInfo(twelve.cell, 0, dest, 10, true);
  EXPECT_EQ(BlobToBytes(info), csBinaryTruncated);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(dest), 10), "0123456789");
  EXPECT_EQ(dest[10], 0xAA);

  uint8_t var[2 + 16];
  info = MakeInfo(twelve.cell, 0, var, 16);
  EXPECT_EQ(BlobToVarBytes(info), csSuccess);
  std::memcpy(&word, var, 2);
  EXPECT_EQ(word, 12);

  VariantSlot variant;
  info = MakeInfo(empty.cell, 0, variant.cell, 0);
  EXPECT_EQ(BlobToVariant(info), csSuccess);
  EXPECT_EQ(variant.object->Value.VType(), varArray | varByte);
  EXPECT_TRUE(VarArrayToBytes(variant.object->Value).empty());
  info = MakeInfo(twelve.cell, 0, variant.cell, 0);
  info.SourceOffset = 10;
  EXPECT_EQ(BlobToVariant(info), csSuccess);
  EXPECT_EQ(VarArrayToBytes(variant.object->Value), (TBytes{'A', 'B'}));
  EXPECT_EQ(info.SourceLength, 2);
}

TEST(CRConvertBinaryBlob, CopyBlobRefTakesItsReference) {
  TRefPtr<TBlob> shared = MakeBlob("memo text");
  TRefPtr<TBlob> previous = MakeBlob("old");
  EXPECT_EQ(shared->RefCount(), 1);
  {
    BlobSlot source(shared);
    BlobSlot dest(previous);
    EXPECT_EQ(shared->RefCount(), 2);
    EXPECT_EQ(previous->RefCount(), 2);
    TConvertInfo info = MakeInfo(source.cell, 0, dest.cell, 0);
    EXPECT_EQ(CopyBlobRef(info), csSuccess);
    EXPECT_EQ(dest.get(), shared.get());
    EXPECT_EQ(shared->RefCount(), 3);    // each cell holds one
    EXPECT_EQ(previous->RefCount(), 1);  // the cell let the old blob go
    // A change shows through both cells.
    shared->SetAsString("changed");
    EXPECT_EQ(dest.get()->GetAsString(), "changed");
    // Copying onto itself changes nothing.
    TConvertInfo again = MakeInfo(source.cell, 0, source.cell, 0);
    EXPECT_EQ(CopyBlobRef(again), csSuccess);
    EXPECT_EQ(shared->RefCount(), 3);
  }
  EXPECT_EQ(shared->RefCount(), 1);  // both cells released exactly once
}

TEST(CRConvertBinaryBlob, CopyBlobRefKeepsTheDestinationsTextForm) {
  BlobSlot text(MakeBlob("gr\xC3\xBC\xC3\x9F"));
  BlobSlot wtext(MakeWideBlob(u""));
  TConvertInfo info = MakeInfo(text.cell, 0, wtext.cell, 0);
  EXPECT_EQ(CopyBlobRef(info), csSuccess);
  ASSERT_NE(wtext.get(), text.get());
  EXPECT_TRUE(wtext.get()->IsUnicode());
  EXPECT_EQ(wtext.get()->GetAsWideString(), u"gr\u00FC\u00DF");
  EXPECT_EQ(text.get()->RefCount(), 1);

  // And back: a UTF-16 memo into an 8-bit cell becomes UTF-8.
  BlobSlot ansi(MakeBlob("x"));
  info = MakeInfo(wtext.cell, 0, ansi.cell, 0);
  EXPECT_EQ(CopyBlobRef(info), csSuccess);
  EXPECT_FALSE(ansi.get()->IsUnicode());
  EXPECT_EQ(ansi.get()->GetAsString(), "gr\xC3\xBC\xC3\x9F");
}

// ---------------------------------------------------------------------------------------------
// Variant

TEST(CRConvertBinaryVariant, GetVariantDataExposesRawBytes) {
  struct Case {
    Variant value;
    std::string bytes;
    TConvertStatus status;
  } cases[] = {
      {Variant(), "", csSuccess},
      {Variant::Null(), "", csSuccess},
      {Variant(int8_t{-2}), Raw({0xFE}), csSuccess},
      {Variant(uint8_t{7}), Raw({7}), csSuccess},
      {Variant(true), Raw({0xFF}), csSuccess},
      {Variant(int16_t{0x0102}), Raw({2, 1}), csSuccess},
      {Variant(uint16_t{0x0304}), Raw({4, 3}), csSuccess},
      {Variant(int32_t{1}), Raw({1, 0, 0, 0}), csSuccess},
      {Variant(uint32_t{2}), Raw({2, 0, 0, 0}), csSuccess},
      {Variant(1.5f), RawOf(1.5f), csSuccess},
      {Variant(2.5), RawOf(2.5), csSuccess},
      {Variant::FromDate(3.0), RawOf(3.0), csSuccess},
      {Variant(Currency{15000}), RawOf(int64_t{15000}), csSuccess},
      {Variant(int64_t{-1}), RawOf(int64_t{-1}), csSuccess},
      {Variant(uint64_t{9}), RawOf(uint64_t{9}), csSuccess},
      {Variant("AB"), std::string("AB\0", 3), csSuccess},
      {Variant(u"A"), Raw({'A', 0, 0, 0}), csSuccess},
      {VarArrayFromBytes(TBytes{1, 2, 3}), Raw({1, 2, 3}), csSuccess},
      {Variant::FromUString(u"A"), "", csInvalidDataMapping},
      {VarArrayOf({Variant(1), Variant(2)}), "", csInvalidDataMapping},
      {Variant::FromError(5), "", csInvalidDataMapping},
  };
  for (const Case& c : cases) {
    const void* data = nullptr;
    int32_t count = -1;
    std::array<uint8_t, 8> scratch;
    EXPECT_EQ(GetVariantData(c.value, data, count, scratch), c.status) << c.value;
    ASSERT_EQ(count, static_cast<int32_t>(c.bytes.size())) << c.value;
    if (count > 0) {
      EXPECT_EQ(Hex(data, c.bytes.size()), Hex(c.bytes.data(), c.bytes.size()));
    }
  }
}

// Every content of the readings table against one destination of each reading.
TEST(CRConvertBinaryVariant, ReadingsOfEveryContent) {
  const Variant bytesArray = VarArrayFromBytes(TBytes{1, 2});
  const double noon = 44000.5;  // 2020-06-19 12:00
  struct Case {
    Variant value;
    // Integer, BigInt, Float, Boolean, DateTime (status only) and text results.
    TConvertStatus intStatus;
    int32_t intValue;
    TConvertStatus floatStatus;
    double floatValue;
    TConvertStatus boolStatus;
    int16_t boolValue;
    TConvertStatus dateTimeStatus;
    TConvertStatus textStatus;
    const char* text;
  } cases[] = {
      {Variant(), csSuccess, 0, csSuccess, 0, csSuccess, 0, csSuccess, csSuccess, ""},
      {Variant::Null(), csInvalidIntegerValue, 0, csInvalidNumericValue, 0, csInvalidBooleanValue,
       0, csInvalidDateTimeValue, csSuccess, ""},
      {Variant(int8_t{-5}), csSuccess, -5, csSuccess, -5, csSuccess, -1, csSuccess, csSuccess,
       "-5"},
      {Variant(uint8_t{200}), csSuccess, 200, csSuccess, 200, csSuccess, -1, csSuccess, csSuccess,
       "200"},
      {Variant(int16_t{0}), csSuccess, 0, csSuccess, 0, csSuccess, 0, csSuccess, csSuccess, "0"},
      {Variant(uint16_t{65535}), csSuccess, 65535, csSuccess, 65535, csSuccess, -1, csSuccess,
       csSuccess, "65535"},
      {Variant(int32_t{-7}), csSuccess, -7, csSuccess, -7, csSuccess, -1, csSuccess, csSuccess,
       "-7"},
      {Variant(uint32_t{7}), csSuccess, 7, csSuccess, 7, csSuccess, -1, csSuccess, csSuccess, "7"},
      {Variant(int64_t{5000000000}), csValueOutOfRange, INT32_MAX, csSuccess, 5e9, csSuccess, -1,
       csInvalidDateTimeValue, csSuccess, "5000000000"},
      {Variant(uint64_t{18446744073709551615u}), csValueOutOfRange, INT32_MAX, csSuccess,
       18446744073709551615.0, csSuccess, -1, csInvalidDateTimeValue, csSuccess,
       "18446744073709551615"},
      {Variant(2.5), csSuccess, 2, csSuccess, 2.5, csSuccess, -1, csSuccess, csSuccess, "2.5"},
      {Variant(3.5), csSuccess, 4, csSuccess, 3.5, csSuccess, -1, csSuccess, csSuccess, "3.5"},
      {Variant(0.1f), csSuccess, 0, csSuccess, static_cast<double>(0.1f), csSuccess, -1, csSuccess,
       csSuccess, "0.1000000015"},
      {Variant(NAN), csInvalidIntegerValue, 0, csSuccess, NAN, csSuccess, -1,
       csInvalidDateTimeValue, csSuccess, "Nan"},
      {Variant(1e300), csValueOutOfRange, INT32_MAX, csSuccess, 1e300, csSuccess, -1,
       csInvalidDateTimeValue, csSuccess, "1E300"},
      {Variant(Currency{25000}), csSuccess, 3, csSuccess, 2.5, csSuccess, -1, csSuccess, csSuccess,
       "2.5"},
      {Variant(Currency{-25000}), csSuccess, -2, csSuccess, -2.5, csSuccess, -1, csSuccess,
       csSuccess, "-2.5"},
      {Variant::FromDate(noon), csSuccess, 44000, csSuccess, noon, csSuccess, -1, csSuccess,
       csSuccess, nullptr},
      {Variant(true), csSuccess, -1, csSuccess, -1, csSuccess, -1, csSuccess, csSuccess, "True"},
      {Variant(false), csSuccess, 0, csSuccess, 0, csSuccess, 0, csSuccess, csSuccess, "False"},
      {Variant("123"), csSuccess, 123, csSuccess, 123, csSuccess, -1, csSuccess, csSuccess, "123"},
      {Variant("$FF"), csSuccess, 255, csInvalidNumericValue, 0, csSuccess, -1,
       csInvalidDateTimeValue, csSuccess, "$FF"},
      {Variant("1,234.5"), csInvalidIntegerValue, 0, csSuccess, 1234.5, csSuccess, -1,
       csInvalidDateTimeValue, csSuccess, "1,234.5"},
      {Variant("abc"), csInvalidIntegerValue, 0, csInvalidNumericValue, 0, csInvalidBooleanValue, 0,
       csInvalidDateTimeValue, csSuccess, "abc"},
      {Variant("false"), csInvalidIntegerValue, 0, csInvalidNumericValue, 0, csSuccess, 0,
       csInvalidDateTimeValue, csSuccess, "false"},
      {Variant(u"-12"), csSuccess, -12, csSuccess, -12, csSuccess, -1, csSuccess, csSuccess, "-12"},
      {Variant("99999999999999999999"), csInvalidIntegerValue, 0, csSuccess, 1e20, csSuccess, -1,
       csInvalidDateTimeValue, csSuccess, "99999999999999999999"},
      {bytesArray, csInvalidIntegerValue, 0, csInvalidNumericValue, 0, csInvalidBooleanValue, 0,
       csInvalidDateTimeValue, csInvalidDataMapping, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "case " << n++ << " " << c.value);
    VariantSlot source(c.value);
    for (bool ignore : {false, true}) {
      int32_t i = 0x55555555;
      TConvertInfo info = MakeInfo(source.cell, 0, &i, 0, ignore);
      EXPECT_EQ(VariantToInteger(info), c.intStatus);
      EXPECT_EQ(i, c.intStatus == csSuccess || ignore ? c.intValue : 0x55555555);

      double d = 77;
      info = MakeInfo(source.cell, 0, &d, 0, ignore);
      EXPECT_EQ(VariantToFloat(info), c.floatStatus);
      const double expectedFloat = c.floatStatus == csSuccess || ignore ? c.floatValue : 77;
      EXPECT_TRUE(std::isnan(expectedFloat) ? std::isnan(d) : d == expectedFloat) << d;

      int16_t b = 99;
      info = MakeInfo(source.cell, 0, &b, 0, ignore);
      EXPECT_EQ(VariantToBoolean(info), c.boolStatus);
      EXPECT_EQ(b, c.boolStatus == csSuccess || ignore ? c.boolValue : 99);

      double ms = 77;
      info = MakeInfo(source.cell, 0, &ms, 0, ignore);
      EXPECT_EQ(VariantToDateTime(info), c.dateTimeStatus);
      if (c.dateTimeStatus != csSuccess) {
        EXPECT_EQ(ms, ignore ? 0.0 : 77.0);
      }

      char text[64];
      std::memset(text, 'x', sizeof text);
      info = MakeInfo(source.cell, 0, text, 63, ignore);
      EXPECT_EQ(VariantToVarChar(info), c.textStatus);
      if (c.textStatus == csSuccess && c.text) {
        EXPECT_STREQ(text, c.text);
      }
      if (c.textStatus != csSuccess) {
        EXPECT_EQ(text[0], ignore ? '\0' : 'x');
      }

      char16_t wide[64];
      info = MakeInfo(source.cell, 0, wide, 63, ignore);
      EXPECT_EQ(VariantToWVarChar(info), c.textStatus);
      if (c.textStatus == csSuccess && c.text) {
        EXPECT_EQ(std::u16string(wide, static_cast<size_t>(info.DestLength)), UTF8ToUTF16(c.text));
      }
    }
  }
}

// Every content to every destination kind: a status, never an exception; a failure leaves the
// destination as it was, and IgnoreConvertErrors reports the same status.
TEST(CRConvertBinaryVariant, EveryContentToEveryKind) {
  const Variant contents[] = {Variant(),
                              Variant::Null(),
                              Variant(int8_t{-1}),
                              Variant(uint8_t{1}),
                              Variant(int16_t{-300}),
                              Variant(uint16_t{300}),
                              Variant(int32_t{70000}),
                              Variant(uint32_t{4000000000u}),
                              Variant(int64_t{-5000000000}),
                              Variant(uint64_t{1} << 63),
                              Variant(1.5f),
                              Variant(-2.5),
                              Variant(std::nan("")),
                              Variant(HUGE_VAL),
                              Variant(Currency{-15000}),
                              Variant::FromDate(44000.25),
                              Variant(true),
                              Variant("12"),
                              Variant("x"),
                              Variant(u"3.5"),
                              Variant::FromUString(u"4"),
                              VarArrayFromBytes(TBytes{1, 2, 3}),
                              VarArrayOf({Variant(1)}),
                              Variant::FromError(3)};
  const TConvertProc fixed[] = {
      VariantToBoolean, VariantToTinyInt,  VariantToByte,    VariantToSmallInt, VariantToWord,
      VariantToInteger, VariantToLongWord, VariantToBigInt,  VariantToUBigInt,  VariantToReal,
      VariantToFloat,   VariantToExtended, VariantToBCD,     VariantToFMTBCD,   VariantToDate,
      VariantToTime,    VariantToDateTime, VariantToVarChar, VariantToWVarChar, VariantToBytes,
      VariantToVarBytes};
  for (const Variant& value : contents) {
    VariantSlot source(value);
    for (TConvertProc proc : fixed) {
      uint8_t dest[256];
      std::memset(dest, 0xAA, sizeof dest);
      TConvertInfo info = MakeInfo(source.cell, 0, dest, 8);
      info.DestScale = 2;
      TConvertStatus status = csSuccess;
      ASSERT_NO_THROW(status = proc(info)) << value;
      if (status != csSuccess) {
        for (uint8_t b : dest) ASSERT_EQ(b, 0xAA) << value << " status " << int(status);
      }
      info = MakeInfo(source.cell, 0, dest, 8, true);
      info.DestScale = 2;
      EXPECT_EQ(proc(info), status) << value;
    }
    for (TConvertProc proc :
         {VariantToExtVarChar, VariantToExtWVarChar, VariantToExtBytes, VariantToExtVarBytes}) {
      HeapSlot heap;
      TConvertInfo info = MakeInfo(source.cell, 0, heap.cell, 8, false, &heap.heap);
      TConvertStatus status = csSuccess;
      ASSERT_NO_THROW(status = proc(info)) << value;
      if (status != csSuccess) {
        EXPECT_EQ(heap.buf(), nullptr) << value;
      }
    }
    BlobSlot blob(MakeBlob("kept"));
    TConvertInfo info = MakeInfo(source.cell, 0, blob.cell, 2);
    if (VariantToBlob(info) != csSuccess) {
      EXPECT_EQ(blob.get()->GetAsString(), "kept") << value;
    }
  }
}

TEST(CRConvertBinaryVariant, RangesOfTheIntegerKinds) {
  struct Case {
    TConvertProc proc;
    Variant value;
    TConvertStatus status;
    int64_t written;  // with IgnoreConvertErrors
    size_t size;
  } cases[] = {
      {VariantToTinyInt, Variant("300"), csValueOutOfRange, 127, 1},
      {VariantToTinyInt, Variant(-129), csValueOutOfRange, -128, 1},
      {VariantToTinyInt, Variant("abc"), csInvalidIntegerValue, 0, 1},
      {VariantToByte, Variant(-1), csValueOutOfRange, 0, 1},
      {VariantToByte, Variant(255), csSuccess, 255, 1},
      {VariantToSmallInt, Variant(40000), csValueOutOfRange, 32767, 2},
      {VariantToWord, Variant(70000), csValueOutOfRange, 65535, 2},
      {VariantToLongWord, Variant(int64_t{-1}), csValueOutOfRange, 0, 4},
      {VariantToLongWord, Variant(int64_t{4294967296}), csValueOutOfRange, 4294967295, 4},
      {VariantToInteger, Variant(int64_t{5000000000}), csValueOutOfRange, INT32_MAX, 4},
      {VariantToBigInt, Variant(uint64_t{1} << 63), csValueOutOfRange, INT64_MAX, 8},
      {VariantToUBigInt, Variant(int64_t{-1}), csValueOutOfRange, 0, 8},
      {VariantToUBigInt, Variant(uint64_t{1} << 63), csSuccess, INT64_MIN, 8},
  };
  for (const Case& c : cases) {
    VariantSlot source(c.value);
    int64_t dest = 0x1111111111111111;
    TConvertInfo info = MakeInfo(source.cell, 0, &dest, 0);
    EXPECT_EQ(c.proc(info), c.status) << c.value;
    if (c.status != csSuccess) {
      EXPECT_EQ(dest, 0x1111111111111111);
    }
    dest = 0;
    info = MakeInfo(source.cell, 0, &dest, 0, true);
    EXPECT_EQ(c.proc(info), c.status) << c.value;
    int64_t expected = 0;
    std::memcpy(&expected, &c.written, c.size);
    EXPECT_EQ(dest, expected) << c.value;
  }
}

TEST(CRConvertBinaryVariant, DatesDecimalsAndReal) {
  VariantSlot noon(Variant::FromDate(1.5));  // 1899-12-31 12:00
  int32_t day = -5;
  TConvertInfo info = MakeInfo(noon.cell, 0, &day, 0);
  EXPECT_EQ(VariantToDate(info), csDataTruncated);
  EXPECT_EQ(day, -5);
  info = MakeInfo(noon.cell, 0, &day, 0, true);
  EXPECT_EQ(VariantToDate(info), csDataTruncated);
  EXPECT_EQ(day, 693595);

  int32_t ms = -5;
  info = MakeInfo(noon.cell, 0, &ms, 0);
  EXPECT_EQ(VariantToTime(info), csDataTruncated);
  EXPECT_EQ(ms, -5);
  VariantSlot timeOnly(Variant::FromDate(0.25));
  info = MakeInfo(timeOnly.cell, 0, &ms, 0);
  EXPECT_EQ(VariantToTime(info), csSuccess);
  EXPECT_EQ(ms, 6 * 3600 * 1000);

  double dt = 0;
  info = MakeInfo(noon.cell, 0, &dt, 0);
  EXPECT_EQ(VariantToDateTime(info), csSuccess);
  EXPECT_EQ(dt, 693595.0 * 86400000 + 43200000);

  VariantSlot amount(Variant(12.34));
  int64_t bcd = 0;
  info = MakeInfo(amount.cell, 0, &bcd, 0);
  info.DestLength = 10;
  info.DestScale = 2;
  EXPECT_EQ(VariantToBCD(info), csSuccess);
  EXPECT_EQ(bcd, 123400);

  VariantSlot big(Variant(1e39));
  float real = 0;
  info = MakeInfo(big.cell, 0, &real, 0);
  EXPECT_EQ(VariantToReal(info), csValueOutOfRange);
  info = MakeInfo(big.cell, 0, &real, 0, true);
  EXPECT_EQ(VariantToReal(info), csValueOutOfRange);
  EXPECT_EQ(real, 3.4e38f);
}

TEST(CRConvertBinaryVariant, ToByteKindsAndBlob) {
  uint8_t dest[16];
  std::memset(dest, 0xAA, sizeof dest);
  VariantSlot ab(Variant("AB"));
  TConvertInfo info = MakeInfo(ab.cell, 0, dest, 10);
  EXPECT_EQ(VariantToBytes(info), csSuccess);
  EXPECT_EQ(info.DestLength, 3);
  EXPECT_EQ(Hex(dest, 4), "414200AA");

  VariantSlot five(VarArrayFromBytes(TBytes{1, 2, 3, 4, 5}));
  uint8_t var[2 + 16];
  info = MakeInfo(five.cell, 0, var, 16);
  EXPECT_EQ(VariantToVarBytes(info), csSuccess);
  EXPECT_EQ(Hex(var, 7), "05000102030405");

  VariantSlot yes(Variant(true));
  std::memset(dest, 0, sizeof dest);
  info = MakeInfo(yes.cell, 0, dest, 10);
  EXPECT_EQ(VariantToBytes(info), csSuccess);
  EXPECT_EQ(Hex(dest, 2), "FF00");
  EXPECT_EQ(info.DestLength, 1);

  std::memset(dest, 0xAA, sizeof dest);
  info = MakeInfo(five.cell, 0, dest, 4);
  EXPECT_EQ(VariantToBytes(info), csBinaryTruncated);
  EXPECT_EQ(dest[0], 0xAA);

  BlobSlot blob(MakeBlob("kept"));
  VariantSlot null(Variant::Null());
  info = MakeInfo(null.cell, 0, blob.cell, 0);
  EXPECT_EQ(VariantToBlob(info), csSuccess);
  EXPECT_EQ(blob.get()->GetAsString(), "kept");
  VariantSlot object(VarArrayOf({Variant(1)}));
  info = MakeInfo(object.cell, 0, blob.cell, 0, true);
  EXPECT_EQ(VariantToBlob(info), csInvalidDataMapping);
  EXPECT_EQ(blob.get()->GetAsString(), "kept");
  info = MakeInfo(five.cell, 0, blob.cell, 0);
  EXPECT_EQ(VariantToBlob(info), csSuccess);
  EXPECT_EQ(blob.get()->GetAsBytes(), (TBytes{1, 2, 3, 4, 5}));

  HeapSlot heap;
  info = MakeInfo(five.cell, 0, heap.cell, 16, false, &heap.heap);
  EXPECT_EQ(VariantToExtVarBytes(info), csSuccess);
  EXPECT_EQ(Hex(heap.buf(), 7), "05000102030405");
}

// ---------------------------------------------------------------------------------------------
// GUID

TEST(CRConvertBinaryGuid, TextFormsToBytes) {
  const std::string all = "00112233445566778899AABBCCDDEEFF";
  struct Case {
    const char* text;
    std::string bytes;
  } cases[] = {
      {"{00112233-4455-6677-8899-AABBCCDDEEFF}", all},
      {"{00112233-4455-6677-8899-aabbccddeeff}", all},
      {"00112233-4455-6677-8899-AABBCCDDEEFF", all},
      {"00112233445566778899AABBCCDDEEFF", all},
      {"{00x12233-4455-6677-8899-AABBCCDDEEFF}", "00" + std::string(30, '0')},
      {"", std::string(32, '0')},
  };
  for (const Case& c : cases) {
    uint8_t dest[16];
    std::memset(dest, 0xAA, sizeof dest);
    TConvertInfo info = MakeInfo(c.text, static_cast<int32_t>(std::strlen(c.text)), dest, 16);
    EXPECT_EQ(GuidToBytes(info), csSuccess) << c.text;
    EXPECT_EQ(Hex(dest, 16), c.bytes) << c.text;
    EXPECT_EQ(info.SourceLength, 16);
  }
}

TEST(CRConvertBinaryGuid, RoomBelowSixteenBytes) {
  const char* guid = "{00112233-4455-6677-8899-AABBCCDDEEFF}";
  uint8_t dest[18];
  std::memset(dest, 0xAA, sizeof dest);
  TConvertInfo info = MakeInfo(guid, 38, dest, 8);
  EXPECT_EQ(GuidToBytes(info), csBinaryTruncated);
  EXPECT_EQ(dest[0], 0xAA);
  info = MakeInfo(guid, 38, dest, 8, true);
  EXPECT_EQ(GuidToBytes(info), csBinaryTruncated);  // cut bytes are still reported
  EXPECT_EQ(Hex(dest, 9), "0011223344556677AA");

  std::memset(dest, 0xAA, sizeof dest);
  info = MakeInfo(guid, 38, dest, 8);
  EXPECT_EQ(GuidToVarBytes(info), csBinaryTruncated);
  EXPECT_EQ(dest[0], 0xAA);  // not even the length word
  info = MakeInfo(guid, 38, dest, 8, true);
  EXPECT_EQ(GuidToVarBytes(info), csBinaryTruncated);
  EXPECT_EQ(Hex(dest, 11), "08000011223344556677AA");
  info = MakeInfo(guid, 38, dest, 16);
  EXPECT_EQ(GuidToVarBytes(info), csSuccess);
  EXPECT_EQ(Hex(dest, 18), "1000" + std::string("00112233445566778899AABBCCDDEEFF"));

  HeapSlot heap;
  info = MakeInfo(guid, 38, heap.cell, 8, false, &heap.heap);
  EXPECT_EQ(GuidToExtBytes(info), csBinaryTruncated);
  EXPECT_EQ(heap.buf(), nullptr);
  info = MakeInfo(guid, 38, heap.cell, 8, true, &heap.heap);
  EXPECT_EQ(GuidToExtBytes(info), csBinaryTruncated);
  EXPECT_EQ(Hex(heap.buf(), 8), "0011223344556677");
}

TEST(CRConvertBinaryGuid, ToText) {
  const char* guid = "{00112233-4455-6677-8899-AABBCCDDEEFF}";
  char text[40];
  std::memset(text, 'x', sizeof text);
  TConvertInfo info = MakeInfo(guid, 38, text, 37);
  EXPECT_EQ(GuidToVarChar(info), csStringTruncated);
  EXPECT_EQ(text[0], 'x');
  info = MakeInfo(guid, 38, text, 38);
  EXPECT_EQ(GuidToVarChar(info), csSuccess);
  EXPECT_STREQ(text, guid);

  char16_t wide[40];
  info = MakeInfo(guid, 38, wide, 38);
  EXPECT_EQ(GuidToWVarChar(info), csSuccess);
  EXPECT_EQ(info.DestLength, 38);
  EXPECT_EQ(std::u16string(wide, 38), UTF8ToUTF16(guid));

  HeapSlot heap;
  info = MakeInfo(guid, -1, heap.cell, 38, false, &heap.heap);
  EXPECT_EQ(GuidToExtVarChar(info), csSuccess);
  EXPECT_STREQ(reinterpret_cast<const char*>(heap.buf()), guid);
}


// The length word of dkVarBytes holds at most 65535: a longer blob is a truncation, never a
// silent cut reported as success; an in-place destination with no room left gets nothing.
TEST(CRConvertBinaryBlob, ToInPlaceBytesRespectsTheirRoom) {
  BlobSlot big(MakeBlob(std::string(70000, 'z')));
  std::vector<uint8_t> var(2 + 70000, 0xAA);
  TConvertInfo info = MakeInfo(big.cell, 0, var.data(), 70000);
  EXPECT_EQ(BlobToVarBytes(info), csBinaryTruncated);
  EXPECT_EQ(var[0], 0xAA);
  EXPECT_EQ(var[2], 0xAA);
  info = MakeInfo(big.cell, 0, var.data(), 70000, true);
  EXPECT_EQ(BlobToVarBytes(info), csBinaryTruncated);
  uint16_t word = 0;
  std::memcpy(&word, var.data(), 2);
  EXPECT_EQ(word, 65535);
  EXPECT_EQ(info.DestLength, 65535);
  EXPECT_EQ(var[2 + 65534], 'z');
  EXPECT_EQ(var[2 + 65535], 0xAA);

  uint8_t dest[8];
  std::memset(dest, 0xAA, sizeof dest);
  BlobSlot twelve(MakeBlob("0123456789AB"));
  info = MakeInfo(twelve.cell, 0, dest, 4, true);
  info.DestOffset = 6;  // beyond the room: nothing may be written
  EXPECT_EQ(BlobToBytes(info), csBinaryTruncated);
  for (uint8_t b : dest) EXPECT_EQ(b, 0xAA);
}

// A date-time outside 0001-01-01 .. 9999-12-31 is no date: it fails rather than writing a day
// number the calendar does not have.
TEST(CRConvertBinaryVariant, DatesOutsideTheCalendarFail) {
  for (double value : {-693594.0, 2958466.0, 5e6, -9e8}) {
    SCOPED_TRACE(value);
    VariantSlot far(Variant::FromDate(value));
    int32_t day = -5;
    TConvertInfo info = MakeInfo(far.cell, 0, &day, 0);
    EXPECT_EQ(VariantToDate(info), csInvalidDateTimeValue);
    EXPECT_EQ(day, -5);
    info = MakeInfo(far.cell, 0, &day, 0, true);
    EXPECT_EQ(VariantToDate(info), csInvalidDateTimeValue);
    EXPECT_EQ(day, 0);
    double dt = 1;
    info = MakeInfo(far.cell, 0, &dt, 0);
    EXPECT_EQ(VariantToDateTime(info), csInvalidDateTimeValue);
    EXPECT_EQ(dt, 1);
  }
  // The first and the last day still convert.
  for (double value : {-693593.0, 2958465.0}) {
    VariantSlot edge(Variant::FromDate(value));
    int32_t day = -5;
    TConvertInfo info = MakeInfo(edge.cell, 0, &day, 0);
    EXPECT_EQ(VariantToDate(info), csSuccess);
    EXPECT_EQ(day, value < 0 ? 1 : 3652059);
  }
}

}  // namespace
}  // namespace travo

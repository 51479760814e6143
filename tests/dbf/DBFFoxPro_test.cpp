/*
 * Checks the FoxPro 2, Visual FoxPro and Codebase table classes against exact bytes, both in files
 * built by hand and in files written by other programs. A test puts its files in a temporary
 * folder, opens them with one of the classes, moves with SetRecNo, loads with ReadRecord, and then
 * compares values as text or the raw bytes of a field. Tests that write usually close the table
 * and open it again, so that the file is checked and not just the record buffer. Some tests change
 * the layout in memory through a test peer, to see that what the class keeps for speed follows the
 * change. The index test replaces a registration shared by the whole process and puts the old one
 * back at its end.
 */
#include "dbf/DBFFoxPro.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <span>
#include <utility>
#include <sstream>
#include <string>
#include <vector>

#include "dbf/DBFCodecs.h"
#include "dbf/DBFIndexes.h"
#include "foundation/MemBlob.h"
#include "foundation/TableMembers.h"
#include "platform/Endian.h"
#include "platform/Exceptions.h"
#include "platform/SysUtils.h"
#include "tests/dbf/DBFDBaseTestPeer.h"
#include "tests/dbf/DbfBuilder.h"
#include "tests/dbf/DbfTestFiles.h"

namespace travo {
namespace {

using testing::Column;
using testing::DbfBuilder;
using testing::Dbl;
using testing::FieldBytes;
using testing::Fixture;
using testing::Int;
using testing::Members;
using testing::MessageOf;
using testing::Null;
using testing::OpenedTable;
using testing::ReadFileBytes;
using testing::TempFolder;
using testing::Text;
using testing::WriteFileBytes;
using testing::WriteFpt;
namespace fs = std::filesystem;

// The pointer and the size are passed together, so NUL bytes inside the string stay part of the
// value.
TVirtualValue Bytes(const std::string& s) {
  TVirtualValue v;
  v.SetBytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  return v;
}

// The value of a field as comparable text: "<null>", the text, or for blobs "blob:" + bytes.
std::string ValueText(TDBFDBase& t, int field) {
  if (t.IsFieldNull(field)) return "<null>";
  Variant v;
  t.ReadFieldValue(v, field);
  std::string out;
  // A value by reference carries a shared object. If that object is not a blob, the cast gives
  // null and the text has no content.
  if (v.VType() == varByRef) {
    auto* blob = dynamic_cast<TBlob*>(TSharedObject::FromVariant(v));
    TBytes b = blob != nullptr ? blob->GetAsBytes() : TBytes();
    // Memo text comes as a blob too.
    out = (t.GetFieldType(field) == 'M' ? "" : "blob:") + std::string(b.begin(), b.end());
  } else if (v.VType() == (varArray | varByte)) {
    // The null flags field comes back this way: the single byte 0x05 gives "bytes:" followed by
    // that byte.
    TBytes b = VarArrayToBytes(v);
    out = "bytes:" + std::string(b.begin(), b.end());
  } else if (v.IsNull() || v.IsEmpty()) {
    out = "<none>";
  } else if (v.VType() == varDate) {
    // The text stops at whole seconds, so milliseconds show only through rounding: 700 ms after
    // noon reads as 12:00:01, and 250 ms after 08:30:15 stays at 15.
    out = FormatDateTime("yyyy-mm-dd hh:nn:ss", v.AsDouble());
  } else if (v.VType() == varCurrency) {
    // The raw 64-bit number is shown, which is the amount times 10,000, so the extreme amounts
    // compare exactly where a double would round. An amount of 18 gives "cy:180000".
    out = "cy:" + std::to_string(v.AsCurrency().Value);
  } else {
    out = VarToStr(v);
  }
  // The release must come after the bytes were copied into the result. It is called for every kind
  // of value, not just for blobs.
  TDBFDBase::ReleaseBlobValue(v);
  return out;
}

template <class T>
std::unique_ptr<T> OpenAs(const std::string& folder, const std::string& name, bool readOnly,
                          TDBFFormat format) {
  // The class and the format are chosen separately, so the caller has to pass a pair that belongs
  // together. The table comes back already open.
  return OpenedTable(std::make_unique<T>(folder, name, format), readOnly);
}

// Julian Day Number of 2024-05-17.
constexpr int32_t kJdn20240517 = 2460448;

// ---------------------------------------------------------------------------------------------
// Visual FoxPro reading

DbfBuilder VfpTable() {
  // Two records over nine fields, shared by most Visual FoxPro tests. The last argument of a field
  // is its flag byte: 0x02 makes NAME and CITY nullable, and 0x05 marks the null flags field. The
  // widths add up to 54 bytes, and NAME starts at offset 33 after the deletion byte, NOTE ending
  // just before it. Tests refer to fields by position, so a new field in the middle would shift
  // their indexes and bit numbers.
  DbfBuilder b(0x30);
  b.Field("ID", 'I', 4, 0, 0x04)
      .Field("PRICE", 'Y', 8, 4, 0x04)
      .Field("WHEN", 'T', 8, 0, 0x04)
      .Field("RATIO", 'B', 8, 2, 0x04)
      .Field("NOTE", 'M', 4)
      .Field("NAME", 'V', 10, 0, 0x02)
      .Field("BIN", 'Q', 6)
      .Field("CITY", 'C', 5, 0, 0x02)
      .Field("_NullFlags", '0', 1, 0, 0x05)
      .Flags(0x02)
      .Backlink(263);
  // Bits: NAME length 0, NAME null 1, BIN length 2, CITY null 3.
  b.Record({DbfBuilder::LE32(-7), DbfBuilder::LE64(0x7FFFFFFFFFFFFFFFull),
            DbfBuilder::LE32(kJdn20240517) + DbfBuilder::LE32(43200000 + 700),
            DbfBuilder::Double(1.5), DbfBuilder::LE32(8), std::string("abc       ").replace(9, 1, "\x03"),
            std::string("\x01\x02    ").replace(5, 1, "\x02"), "Rome ", std::string(1, '\x05')});
  // The flags 0x0B set bits 0, 1 and 3: NAME is null with a length byte of 0, and CITY is null.
  // Bit 2 is clear, so BIN uses all six bytes and its last byte is data, not a length. WHEN and
  // NOTE have no null bit; their zeros alone make them null.
  b.Record({DbfBuilder::LE32(0), DbfBuilder::LE64(0x8000000000000000ull), std::string(8, '\0'),
            DbfBuilder::Double(-0.25), DbfBuilder::LE32(0), std::string(10, ' ').replace(9, 1, std::string(1, '\0')),
            "ABCDEF", "     ", std::string(1, '\x0B')});
  // The builder is returned unwritten, so each test chooses the folder and writes its own memo
  // file next to the table.
  return b;
}

TEST(DBFFoxProVisual, ReadsEveryStoredForm) {
  TempFolder dir;
  VfpTable().Write(dir.File("t.dbf"));
  WriteFpt(dir.File("t.FPT"), {"hello memo"});
  auto t = OpenAs<TDBFVisualFoxPro>(dir.Path(), "t", true, dfVisualFoxPro);
  ASSERT_EQ(t->GetFieldCount(), 9);
  EXPECT_EQ(t->GetNullFlagsFieldIndex(), 8);
  EXPECT_TRUE(t->IsNullFlagsField(8));
  EXPECT_FALSE(t->IsNullFlagsField(7));
  EXPECT_TRUE(t->GetHasMemo());
  // Bit numbers count from 1 and 0 means that the field has no such bit. NAME has bits 0 and 1 of
  // the flags byte, hence 1 and 2; BIN has bit 2, hence 3; CITY has bit 3, hence 4.
  EXPECT_EQ(t->LengthBitNumber(5), 1);
  EXPECT_EQ(t->NullBitNumber(5), 2);
  EXPECT_EQ(t->LengthBitNumber(6), 3);
  EXPECT_EQ(t->NullBitNumber(6), 0);
  EXPECT_EQ(t->NullBitNumber(7), 4);

  t->SetRecNo(0);
  ASSERT_TRUE(t->ReadRecord());
  // The flags 0x05 of this record set the length bits of NAME and BIN, so their last bytes, 3 and
  // 2, cut the values to "abc" and two bytes. The WHEN time is 43,200,700 ms, which rounds up to
  // 12:00:01.
  const std::vector<std::string> first = {"-7", "cy:9223372036854775807", "2024-05-17 12:00:01",
                                          "1.5", "hello memo", "abc", "blob:\x01\x02", "Rome",
                                          "bytes:\x05"};
  for (int i = 0; i < 9; ++i) {
    std::string got = ValueText(*t, i);
    EXPECT_EQ(got, first[static_cast<size_t>(i)]) << "field " << i;
  }
  EXPECT_DOUBLE_EQ(t->GetFieldFloat(3, false), 1.5);
  EXPECT_DOUBLE_EQ(t->GetFieldFloat(0, false), -7.0);
  EXPECT_DOUBLE_EQ(t->GetFieldFloat(1, false), 922337203685477.5807);
  // A V field ends where its length byte says, whatever bytes follow.
  std::memcpy(t->RecordBytes().data() + t->GetFieldOffset(5), "abXYZ", 5);
  // NAME is 10 bytes wide, so its length byte is at offset + 9. Only the record buffer changes
  // here, and the next ReadRecord replaces it.
  t->RecordBytes()[static_cast<size_t>(t->GetFieldOffset(5) + 9)] = 2;
  EXPECT_EQ(t->GetFieldText(5), "ab");
  EXPECT_EQ(ValueText(*t, 5), "ab");

  t->SetRecNo(1);
  ASSERT_TRUE(t->ReadRecord());
  // Only eight values are listed because the ninth field holds the flags themselves, which are
  // never null, as the check after the loop shows.
  const std::vector<std::string> second = {"0", "cy:-9223372036854775808", "<null>", "-0.25",
                                           "<null>", "<null>", "blob:ABCDEF", "<null>"};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(ValueText(*t, i), second[static_cast<size_t>(i)]) << i;
  EXPECT_FALSE(t->IsFieldNull(8));
}

TEST(DBFFoxProVisual, DescribesFieldsAndBits) {
  TempFolder dir;
  VfpTable().Write(dir.File("t.dbf"));
  WriteFpt(dir.File("t.FPT"), {"x"});
  auto t = OpenAs<TDBFVisualFoxPro>(dir.Path(), "t", true, dfVisualFoxPro);
  // The counter is passed from field to field and names the next free bit, so the fields must be
  // described in order. It starts at 1 and ends at 5 after NAME took two bits and BIN and CITY one
  // each.
  int32_t counter = 1;
  std::vector<TVirtualFieldDesc> descs(9);
  for (int i = 0; i < 9; ++i) t->GetFieldDesc(i, counter, descs[static_cast<size_t>(i)]);
  EXPECT_EQ(counter, 5);  // four bits handed out
  EXPECT_EQ(descs[3].Length, 10);  // B(8) with 2 decimals
  EXPECT_TRUE(descs[8].Hidden);
  // A field is required when it is not nullable: ID lacks flag 0x02, while NAME has it.
  EXPECT_TRUE(descs[0].Required);
  EXPECT_FALSE(descs[5].Required);
  EXPECT_EQ(descs[5].Length, 10);
  EXPECT_EQ(t->GetNullFlagsBitCount(), 4);
  // The size is the number of bits rounded up to whole bytes: 4 bits need one byte, 9 bits need
  // two, and no bits need no field.
  EXPECT_EQ(t->GetNullFlagsSize(4), 1);
  EXPECT_EQ(t->GetNullFlagsSize(9), 2);
  EXPECT_EQ(t->GetNullFlagsSize(0), 0);
  EXPECT_TRUE(t->IsFieldNullable(7));
  EXPECT_FALSE(t->IsFieldNullable(6));
  // The letter + refuses null even when its flag byte says nullable, so the flag alone does not
  // decide.
  EXPECT_FALSE(t->IsNullableType('+', 0x02));
  EXPECT_TRUE(t->IsNullableType('C', 0x02));
}

TEST(DBFFoxProVisual, BadStoredValuesAreErrors) {
  TempFolder dir;
  DbfBuilder b(0x30);
  b.Field("WHEN", 'T', 8, 0, 0x04).Backlink(263);
  // A day has 86,400,000 ms, so 90,000,000 lies beyond its end. The third record has day 0 with
  // one hour, which is valid and reads as a time on day serial zero, 1899-12-30.
  b.Record({DbfBuilder::LE32(kJdn20240517) + DbfBuilder::LE32(90000000)});  // past midnight
  b.Record({DbfBuilder::LE32(99999999) + DbfBuilder::LE32(0)});             // no such day
  b.Record({DbfBuilder::LE32(0) + DbfBuilder::LE32(3600000)});              // a time alone
  b.Write(dir.File("t.dbf"));
  auto t = OpenAs<TDBFVisualFoxPro>(dir.Path(), "t", true, dfVisualFoxPro);
  for (int r = 0; r < 2; ++r) {
    t->SetRecNo(r);
    // Loading the record succeeds even with bad content; the error appears only when the value
    // itself is read.
    ASSERT_TRUE(t->ReadRecord());
    Variant v;
    EXPECT_NE(MessageOf([&] { t->ReadFieldValue(v, 0); }).find("Invalid data for the field \"WHEN\""),
              std::string::npos);
  }
  // Record 1 is still loaded from the loop above. With this switch its impossible day gives an
  // empty value instead of an exception.
  t->IgnoreDataErrors = true;
  Variant v;
  t->ReadFieldValue(v, 0);
  EXPECT_TRUE(v.IsEmpty());
  t->SetRecNo(2);
  ASSERT_TRUE(t->ReadRecord());
  EXPECT_EQ(ValueText(*t, 0), "1899-12-30 01:00:00");
}

// ---------------------------------------------------------------------------------------------
// Visual FoxPro writing

TEST(DBFFoxProVisual, WritesAndReadsBack) {
  TempFolder dir;
  DbfBuilder b = VfpTable();
  b.Write(dir.File("t.dbf"));
  // The memo file exists but holds no memo, so what is read back later can only come from the
  // append.
  WriteFpt(dir.File("t.FPT"), {});
  {
    // The inner block destroys the writing table before the file is opened again, so the second
    // half reads what really reached the disk.
    auto t = OpenAs<TDBFVisualFoxPro>(dir.Path(), "t", false, dfVisualFoxPro);
    // The row ends with a null for the flags field, whose byte the table works out from the other
    // values.
    TVirtualValues row = {Int(2147483647),          Text("922337203685477.5807"),
                          Text("2024-05-17 12:00:00"), Dbl(-1e300),
                          Text("a longer memo text"), Text("abc"),
                          Bytes(std::string("\x00\xFF", 2)), Null(), Null()};
    t->AppendRecord(row);
    // Bytes as the format stores them.
    EXPECT_EQ(FieldBytes(*t, 0), DbfBuilder::LE32(2147483647));
    EXPECT_EQ(FieldBytes(*t, 1), DbfBuilder::LE64(0x7FFFFFFFFFFFFFFFull));
    EXPECT_EQ(FieldBytes(*t, 2), DbfBuilder::LE32(kJdn20240517) + DbfBuilder::LE32(43200000));
    EXPECT_EQ(FieldBytes(*t, 3), DbfBuilder::Double(-1e300));
    // Three letters, six blanks and the length 3 in the last byte make up the ten bytes of the
    // field.
    EXPECT_EQ(FieldBytes(*t, 5), std::string("abc      \x03"));
    EXPECT_EQ(FieldBytes(*t, 6), std::string("\x00\xFF   \x02", 6));
    // NAME length bit 0 set, NAME null bit 1 clear, BIN length bit 2 set, CITY null bit 3 set.
    EXPECT_EQ(FieldBytes(*t, 8), std::string(1, '\x0D'));

    TVirtualValues second = {Int(-2147483647 - 1), Text("-922337203685477.5808"),
                             Text("2024-05-17T08:30:15.250"), Text("2.5"), Null(), Null(),
                             Bytes("123456"), Text("Oslo"), Null()};
    t->AppendRecord(second);
    // 08:30:15.250 is 30,615 seconds and 250 ms after midnight, hence 30,615,250.
    EXPECT_EQ(FieldBytes(*t, 2), DbfBuilder::LE32(kJdn20240517) + DbfBuilder::LE32(30615250));
    EXPECT_EQ(FieldBytes(*t, 4), std::string(4, '\0'));
    // A null V field: null bit set, no bytes, 0 in the last byte.
    EXPECT_EQ(FieldBytes(*t, 5), std::string("         \0", 10));
    EXPECT_TRUE(t->IsFieldNull(5));
    // The mask leaves out bit 0 and compares the other three: NAME null is set, while BIN length
    // and CITY null are clear.
    EXPECT_EQ(static_cast<uint8_t>(FieldBytes(*t, 8)[0]) & 0x0E, 0x02);  // BIN full: no length bit
  }
  auto t = OpenAs<TDBFVisualFoxPro>(dir.Path(), "t", true, dfVisualFoxPro);
  // The file started with two records, so the appended ones are numbers 2 and 3, counted from 0.
  ASSERT_EQ(t->GetRecordCount(), 4);
  t->SetRecNo(2);
  ASSERT_TRUE(t->ReadRecord());
  EXPECT_EQ(ValueText(*t, 0), "2147483647");
  EXPECT_EQ(ValueText(*t, 2), "2024-05-17 12:00:00");
  EXPECT_EQ(ValueText(*t, 4), "a longer memo text");
  EXPECT_EQ(ValueText(*t, 5), "abc");
  // The length 7 is given because the text contains a NUL: five characters of "blob:" and two
  // bytes of data.
  EXPECT_EQ(ValueText(*t, 6), std::string("blob:\x00\xFF", 7));
  EXPECT_EQ(ValueText(*t, 7), "<null>");
  t->SetRecNo(3);
  ASSERT_TRUE(t->ReadRecord());
  EXPECT_EQ(ValueText(*t, 0), "-2147483648");
  EXPECT_EQ(ValueText(*t, 1), "cy:-9223372036854775808");
  EXPECT_EQ(ValueText(*t, 2), "2024-05-17 08:30:15");
  EXPECT_EQ(ValueText(*t, 3), "2.5");
  EXPECT_EQ(ValueText(*t, 4), "<null>");
  EXPECT_EQ(ValueText(*t, 5), "<null>");
  EXPECT_EQ(ValueText(*t, 6), "blob:123456");
  EXPECT_EQ(ValueText(*t, 7), "Oslo");
}

TEST(DBFFoxProVisual, ValuesThatDoNotFitAreErrors) {
  TempFolder dir;
  VfpTable().Write(dir.File("t.dbf"));
  WriteFpt(dir.File("t.FPT"), {});
  auto t = OpenAs<TDBFVisualFoxPro>(dir.Path(), "t", false, dfVisualFoxPro);
  // The writes below need only a record buffer. Nothing is appended, so a refused value leaves no
  // trace in the file.
  t->InitNewRecord();
  struct Case {
    int field;
    TVirtualValue value;
    std::string message;  // a part of the message
  };
  // Each message must name the field, and for text also the text that was refused. The numbers sit
  // at the edges: 2147483648 is one above the largest 32-bit integer, and 922337203685477.5808 is
  // one ten-thousandth above the largest currency amount.
  std::vector<Case> cases;
  cases.push_back({0, Int(2147483648LL), "out of range for the field \"ID\""});
  cases.push_back({0, Dbl(1.5), "out of range for the field \"ID\""});
  cases.push_back({0, Text("12x"), "Invalid number \"12x\" for the field \"ID\""});
  cases.push_back({1, Text("922337203685477.5808"), "out of range for the field \"PRICE\""});
  cases.push_back({1, Dbl(1e15), "out of range for the field \"PRICE\""});
  // The decimal separator is a point, so a comma makes the text no number at all.
  cases.push_back({1, Text("12,5"), "Invalid number \"12,5\" for the field \"PRICE\""});
  cases.push_back({2, Text("tomorrow"), "Invalid date \"tomorrow\" for the field \"WHEN\""});
  cases.push_back({2, Text("2024-02-30 10:00:00"), "for the field \"WHEN\""});
  // A time alone is no date-time: it would be one of 1899-12-30.
  cases.push_back({2, Text("13:45"), "Invalid date \"13:45\" for the field \"WHEN\""});
  cases.push_back({3, Text("nan"), "Invalid number \"nan\" for the field \"RATIO\""});
  // Blank text is no number, and these fields have no null flag to hold NULL: they would read 0.
  cases.push_back({0, Text(""), "Invalid number \"\" for the field \"ID\""});
  cases.push_back({1, Text(" "), "Invalid number \" \" for the field \"PRICE\""});
  cases.push_back({3, Text("  "), "Invalid number \"  \" for the field \"RATIO\""});
  // A NUL in the text is shown, not the end of the message.
  cases.push_back({0, Text(std::string("1\0" "2", 3)),
                   "Invalid number \"1\\x002\" for the field \"ID\""});
  cases.push_back({2, Text(std::string("a\0b", 3)),
                   "Invalid date \"a\\x00b\" for the field \"WHEN\""});
  for (Case& c : cases) {
    // The loop goes on after a failed check, and the expected message is printed to tell the cases
    // apart.
    EXPECT_NE(MessageOf([&] { t->WriteFieldValue(c.field, c.value, true); }).find(c.message),
              std::string::npos)
        << c.message;
  }
  // Currency is exact to four decimals; more are rounded as decimals, halves away from zero, as
  // every number with more decimals than its field (and STR) rounds.
  struct Cy {
    TVirtualValue value;
    // The stored integer is the amount times 10,000. For example 0.00015 is 1.5 units and becomes
    // 2, -0.00025 is -2.5 units and becomes -3, and 0.000149 is 1.49 units and becomes 1.
    int64_t raw;
  } cy[] = {{Text("0.00005"), 1},   {Text("0.00015"), 2},   {Text("0.000149"), 1},
            {Text("-0.00025"), -3}, {Text("12"), 120000},   {Text("-1.5"), -15000},
            {Text(".5"), 5000},     {Dbl(1.00005), 10001},  {Dbl(-0.00005), -1},
            {Dbl(0.00004), 0},      {Dbl(2.675), 26750}};
  for (Cy& c : cy) {
    t->WriteFieldValue(1, c.value, true);
    // The stored bytes are loaded as an unsigned number, and the cast brings back the sign of
    // negative amounts.
    EXPECT_EQ(static_cast<int64_t>(LoadLE64(t->RecordBytes().data() + t->GetFieldOffset(1))), c.raw)
        << VarToStr(c.value.Value);
  }
  TVirtualValue d = Dbl(2.25);
  t->WriteFieldValue(1, d, true);
  EXPECT_EQ(static_cast<int64_t>(LoadLE64(t->RecordBytes().data() + t->GetFieldOffset(1))), 22500);
  // A date alone is midnight of that day.
  TVirtualValue day = Text("2024-05-17");
  t->WriteFieldValue(2, day, true);
  EXPECT_EQ(FieldBytes(*t, 2), DbfBuilder::LE32(kJdn20240517) + DbfBuilder::LE32(0));
  // A date-time value is stored as it is.
  TVirtualValue when;
  when.ValueType = vtFloat;
  // Before day serial zero the time part counts away from zero, so the time is subtracted from the
  // day. The result is 01:01:01 on 1800-01-01, or 3,661,000 ms, and not a time on the day before.
  when.Value = Variant::FromDate(EncodeDate(1800, 1, 1) - EncodeTime(1, 1, 1, 0));
  t->WriteFieldValue(2, when, true);
  EXPECT_EQ(FieldBytes(*t, 2), DbfBuilder::LE32(2378497) + DbfBuilder::LE32(3661000));
  EXPECT_EQ(ValueText(*t, 2), "1800-01-01 01:01:01");
}

// The writers count a field's bits from the descriptors as they are; the numbering kept for
// every field must agree, also after the descriptors change under it.
TEST(DBFFoxProVisual, FieldBitsAgreeWithTheNumberingKept) {
  TempFolder dir;
  VfpTable().Write(dir.File("t.dbf"));
  WriteFpt(dir.File("t.FPT"), {});
  auto t = OpenAs<TDBFVisualFoxPro>(dir.Path(), "t", false, dfVisualFoxPro);
  // Both results start at -1, a value that is never expected, so a call that fails to set one of
  // them shows up as a difference.
  auto bits = [&](int field) {
    int32_t nullBit = -1, lengthBit = -1;
    t->FieldBits(field, nullBit, lengthBit);
    return std::make_pair(nullBit, lengthBit);
  };
  // Compares the two ways of numbering for each field, and is called again after each change of
  // the descriptors. The state name appears in a failure message.
  auto agree = [&](const char* state) {
    SCOPED_TRACE(state);
    for (int f = 0; f < t->GetFieldCount(); ++f)
      EXPECT_EQ(bits(f), std::make_pair(t->NullBitNumber(f), t->LengthBitNumber(f))) << f;
  };
  agree("as stored");
  EXPECT_EQ(bits(5), std::make_pair(2, 1));  // NAME: length bit, then null bit
  EXPECT_EQ(bits(6), std::make_pair(0, 3));  // BIN
  EXPECT_EQ(bits(7), std::make_pair(4, 0));  // CITY
  EXPECT_EQ(bits(8), std::make_pair(0, 0));  // the null flags themselves
  // An index before the first field or past the last one gives no bits instead of reading outside
  // the descriptors.
  EXPECT_EQ(bits(-1), std::make_pair(0, 0));
  EXPECT_EQ(bits(t->GetFieldCount()), std::make_pair(0, 0));
  // A copy of the unchanged descriptors, from which the last step restores the table.
  const TBytes stored = t->GetDescriptors();
  // Gives direct access to one byte of a 32-byte descriptor. Byte 11 is the field letter and byte
  // 18 the flags, and the table is not told about the change.
  auto at = [&](int field, int byte) -> uint8_t& {
    return TDBFDBaseTestPeer::Descriptors(
        *t)[static_cast<size_t>(field) * 32 + static_cast<size_t>(byte)];
  };
  // ID takes the first bit, so NAME moves to 2 and 3, BIN to 4 and CITY to 5.
  at(0, 18) |= 0x02;  // ID nullable: every later bit moves
  agree("ID nullable");
  EXPECT_EQ(bits(0), std::make_pair(1, 0));
  EXPECT_EQ(bits(7), std::make_pair(5, 0));
  at(7, 11) = 'V';  // CITY variable-length
  // NAME keeps its length bit and loses its null bit, while CITY now takes two bits. This tests
  // that the two kinds of bits are counted independently.
  at(5, 18) &= static_cast<uint8_t>(~0x02);
  agree("CITY variable, NAME not nullable");
  at(8, 18) |= 0x02;  // a nullable null-flags field still gets no bit
  agree("null flags marked nullable");
  EXPECT_EQ(bits(8), std::make_pair(0, 0));
  // Descriptors cut short: no bits at all.
  TDBFDBaseTestPeer::Descriptors(*t).resize(stored.size() - 32);
  agree("cut short");
  EXPECT_EQ(bits(7), std::make_pair(0, 0));
  TDBFDBaseTestPeer::Descriptors(*t) = stored;
  agree("restored");
}

// A new record starts from the blank record kept for the layout; it must be the one the base
// makes, also after the layout changes under it.
TEST(DBFFoxProVisual, NewRecordsStartAsTheBaseBlankRecord) {
  TempFolder dir;
  VfpTable().Write(dir.File("t.dbf"));
  WriteFpt(dir.File("t.FPT"), {});
  auto t = OpenAs<TDBFVisualFoxPro>(dir.Path(), "t", false, dfVisualFoxPro);
  // Makes the same record with the class and with its base and compares all bytes. The two fill
  // patterns differ, so a byte that either version leaves untouched also shows as a difference.
  auto agree = [&](const char* state) {
    SCOPED_TRACE(state);
    // The second round matters because the first one may build the blank record while the second
    // takes the kept one; both paths must give the same bytes.
    for (int round = 0; round < 2; ++round) {  // made, then kept
      std::fill(t->RecordBytes().begin(), t->RecordBytes().end(), uint8_t{0xA5});
      t->InitNewRecord();
      const TBytes kept = t->RecordBytes();
      std::fill(t->RecordBytes().begin(), t->RecordBytes().end(), uint8_t{0x5A});
      // The qualified name calls the base version directly and bypasses the override being tested.
      t->TDBFFoxPro::InitNewRecord();
      EXPECT_EQ(kept, t->RecordBytes()) << "round " << round;
    }
  };
  agree("as stored");
  EXPECT_EQ(FieldBytes(*t, 0), std::string(4, '\0'));
  EXPECT_EQ(FieldBytes(*t, 7), "     ");
  // CITY binary now (its size left as it is).
  TDBFDBaseTestPeer::Descriptors(*t)[7 * 32 + 11] = 'I';
  agree("CITY binary");
  EXPECT_EQ(FieldBytes(*t, 7), std::string(5, '\0'));
  // The descriptors stay the same and only the format changes. RATIO, a field with the letter B,
  // then starts as blanks instead of zeros.
  TDBFDBaseTestPeer::Format(*t) = dfFoxPro2;  // B fields are text there
  agree("FoxPro 2");
  EXPECT_EQ(FieldBytes(*t, 3), std::string(8, ' '));
  TDBFDBaseTestPeer::Format(*t) = dfVisualFoxPro;
  agree("Visual FoxPro again");
  // The memo reference no longer 4 bytes.
  std::swap(TDBFDBaseTestPeer::FieldSizes(*t)[4], TDBFDBaseTestPeer::FieldSizes(*t)[5]);
  agree("sizes swapped");
  std::swap(TDBFDBaseTestPeer::FieldSizes(*t)[4], TDBFDBaseTestPeer::FieldSizes(*t)[5]);
  agree("sizes back");
  // CITY starts one byte earlier, on the last byte of BIN, while letters and sizes are as before.
  TDBFDBaseTestPeer::FieldOffsets(*t)[7] -= 1;
  agree("offset moved");
  TDBFDBaseTestPeer::FieldOffsets(*t)[7] += 1;
  // Each change is undone before the next or at the end, so the blank record has to be renewed on
  // the way back as well.
  TDBFDBaseTestPeer::Descriptors(*t)[7 * 32 + 11] = 'C';
  agree("restored");
}

// Integers, doubles and date-times arrive mostly as 64-bit integers, doubles and date values;
// those are taken as they are, and must store the bytes the general conversion stores for the
// same value in any other form.
TEST(DBFFoxProVisual, NumbersTakenAsTheyAreStoreWhatTheGeneralConversionStores) {
  TempFolder dir;
  VfpTable().Write(dir.File("t.dbf"));
  WriteFpt(dir.File("t.FPT"), {});
  auto t = OpenAs<TDBFVisualFoxPro>(dir.Path(), "t", false, dfVisualFoxPro);
  t->InitNewRecord();
  // Fills only the typed members and leaves the variant empty, so the writer has to use the number
  // that belongs to the given type.
  auto typedOnly = [](uint8_t type, int64_t i, double d) {
    TVirtualValue v;
    v.ValueType = type;
    v.Int64Value = i;
    v.DoubleValue = d;
    return v;
  };
  // The reverse of the helper above: only the variant is filled, and the typed members keep their
  // defaults.
  auto variant = [](uint8_t type, Variant x) {
    TVirtualValue v;
    v.ValueType = type;
    v.Value = std::move(x);
    return v;
  };
  // The value is taken by copy, so a write that changes its argument does not affect the next
  // check. Every call writes to the same record buffer and returns the bytes of that one field.
  auto stored = [&](int field, TVirtualValue v) {
    t->WriteFieldValue(field, v, true);
    return FieldBytes(*t, field);
  };
  // The list includes both ends of the 32-bit range, and each number goes through five forms that
  // must all store the same four bytes.
  for (int64_t n : {int64_t{-2147483647} - 1, int64_t{-1}, int64_t{0}, int64_t{7},
                    int64_t{2147483647}}) {
    SCOPED_TRACE(n);
    const std::string expected = DbfBuilder::LE32(static_cast<int32_t>(n));
    EXPECT_EQ(stored(0, Int(n)), expected);
    EXPECT_EQ(stored(0, typedOnly(vtInteger, n, 0)), expected);
    EXPECT_EQ(stored(0, variant(vtInteger, Variant(static_cast<int32_t>(n)))), expected);
    EXPECT_EQ(stored(0, Text(std::to_string(n))), expected);
    EXPECT_EQ(stored(0, Dbl(static_cast<double>(n))), expected);
    // The same integers in the double field.
    const std::string asDouble = DbfBuilder::Double(static_cast<double>(n));
    EXPECT_EQ(stored(3, Int(n)), asDouble);
    EXPECT_EQ(stored(3, typedOnly(vtInteger, n, 0)), asDouble);
    EXPECT_EQ(stored(3, variant(vtInteger, Variant(static_cast<int32_t>(n)))), asDouble);
  }
  // One step outside each end of the range. The message must be the same in every form, so the
  // caller cannot tell which path refused the number.
  for (int64_t n : {int64_t{2147483648}, int64_t{-2147483649}}) {
    const std::string fast = MessageOf([&] { stored(0, Int(n)); });
    EXPECT_NE(fast.find("out of range for the field \"ID\""), std::string::npos) << fast;
    EXPECT_EQ(MessageOf([&] { stored(0, typedOnly(vtInteger, n, 0)); }), fast);
    EXPECT_EQ(MessageOf([&] { stored(0, variant(vtInteger, Variant(static_cast<long long>(n)))); }),
              fast);
  }
  // The bytes are compared and not the numbers, so the sign of -0.0 must survive, as must 5e-324,
  // the smallest positive double.
  for (double x : {-1e300, -0.0, 0.1, 2.5, 123456789.125, 5e-324}) {
    SCOPED_TRACE(x);
    const std::string expected = DbfBuilder::Double(x);
    EXPECT_EQ(stored(3, Dbl(x)), expected);
    EXPECT_EQ(stored(3, typedOnly(vtFloat, 0, x)), expected);
  }
  // Currency from integers and doubles, and past its range.
  for (int64_t n : {int64_t{-922337203685477}, int64_t{-3}, int64_t{0}, int64_t{12},
                    int64_t{922337203685477}}) {
    SCOPED_TRACE(n);
    const std::string expected = DbfBuilder::LE64(static_cast<uint64_t>(n * 10000));
    EXPECT_EQ(stored(1, Int(n)), expected);
    EXPECT_EQ(stored(1, typedOnly(vtInteger, n, 0)), expected);
    // The remainder brings the amount into the range of a 32-bit variant: 922337203685477 becomes
    // 685477, which is stored as 6,854,770,000.
    EXPECT_EQ(stored(1, variant(vtInteger, Variant(static_cast<int32_t>(n % 1000000)))),
              DbfBuilder::LE64(static_cast<uint64_t>((n % 1000000) * 10000)));
    EXPECT_EQ(stored(1, Text(std::to_string(n))), expected);
  }
  // Negative zero becomes plain 0 here, because the stored integer has no signed zero.
  const std::pair<double, int64_t> currency[] = {
      {-1.5, -15000}, {0.00005, 1}, {2.675, 26750}, {123456.7891, 1234567891}, {-0.0, 0}};
  for (const auto& [x, raw] : currency) {
    SCOPED_TRACE(x);
    const std::string expected = DbfBuilder::LE64(static_cast<uint64_t>(raw));
    EXPECT_EQ(stored(1, Dbl(x)), expected);
    EXPECT_EQ(stored(1, typedOnly(vtFloat, 0, x)), expected);
  }
  // The first amounts past the range on both sides, each in a different form, must give the same
  // kind of error.
  for (TVirtualValue v : {Int(922337203685478), typedOnly(vtInteger, -922337203685478, 0),
                          Dbl(1e15), typedOnly(vtFloat, 0, -1e15)}) {
    EXPECT_NE(MessageOf([&] { stored(1, v); }).find("out of range for the field \"PRICE\""),
              std::string::npos);
  }
  // A boolean counts 1 or 0 in the integer and currency fields; a date is no number there.
  EXPECT_EQ(stored(0, variant(vtInteger, Variant(true))), DbfBuilder::LE32(1));
  EXPECT_EQ(stored(0, variant(vtInteger, Variant(false))), DbfBuilder::LE32(0));
  EXPECT_EQ(stored(1, variant(vtInteger, Variant(true))), DbfBuilder::LE64(10000));
  // ID and PRICE refuse a date although it is held as a number, because accepting it would store a
  // day count as an integer or an amount.
  for (int field : {0, 1}) {
    EXPECT_NE(MessageOf([&] { stored(field, variant(vtFloat, Variant::FromDate(1.5))); })
                  .find("Data type mismatch"),
              std::string::npos)
        << field;
  }
  // A double is accepted in the integer field when it is whole; 2.5 is refused below instead of
  // being rounded.
  EXPECT_EQ(stored(0, variant(vtFloat, Variant(-4.0))), DbfBuilder::LE32(-4));
  EXPECT_NE(MessageOf([&] { stored(0, variant(vtFloat, Variant(2.5))); })
                .find("out of range for the field \"ID\""),
            std::string::npos);
  // A date value in the double field is refused whichever way it comes.
  EXPECT_NE(MessageOf([&] { stored(3, variant(vtFloat, Variant::FromDate(1.5))); })
                .find("Data type mismatch"),
            std::string::npos);

  // Date-times: the Julian day and the milliseconds as DecodeDateTime rounds them, from the
  // first day to the last one (reached by rounding) and across the day serial's zero.
  std::vector<TDateTime> times = {
      EncodeDate(1, 1, 1),
      EncodeDate(1, 1, 1) + EncodeTime(0, 0, 0, 1),
      EncodeDate(9999, 12, 31) + EncodeTime(23, 59, 59, 999),
      EncodeDate(9999, 12, 31) + (86399999.4 / 86400000.0),
      EncodeDate(9999, 12, 31) + (86399999.6 / 86400000.0),
      -1.5, -0.25, -0.0000000001, 0, 0.0000000001, 0.5,
      EncodeDate(1582, 10, 4), EncodeDate(1582, 10, 15), EncodeDate(1900, 2, 28),
      EncodeDate(1900, 3, 1), EncodeDate(2000, 2, 29) + 0.999999999,
      EncodeDate(2024, 5, 17) + EncodeTime(8, 30, 15, 250)};
  // Adds several thousand moments spread over the whole range. The uneven step changes the time of
  // day each time, so rounding is tested at many fractions.
  for (TDateTime d = EncodeDate(1, 1, 1) + 0.3; d < EncodeDate(9999, 12, 31); d += 997.123456)
    times.push_back(d);
  for (TDateTime d : times) {
    SCOPED_TRACE(d);
    int y = 0, m = 0, day = 0, h = 0, n = 0, sec = 0, ms = 0;
    // The expected bytes come from the general decoding, so any shortcut in the writer must round
    // to the same day and millisecond.
    DecodeDateTime(d, y, m, day, h, n, sec, ms);
    const std::string expected =
        DbfBuilder::LE32(DateToJulianDay(y, m, day)) +
        DbfBuilder::LE32(static_cast<int32_t>(((h * 60 + n) * 60 + sec) * 1000 + ms));
    EXPECT_EQ(stored(2, variant(vtFloat, Variant::FromDate(d))), expected);
  }
}

// Whether a value is given decides the null bit; values in every form the layers hand.
TEST(DBFFoxProVisual, NullBitsFollowWhetherAValueIsGiven) {
  TempFolder dir;
  VfpTable().Write(dir.File("t.dbf"));
  WriteFpt(dir.File("t.FPT"), {});
  auto t = OpenAs<TDBFVisualFoxPro>(dir.Path(), "t", false, dfVisualFoxPro);
  t->InitNewRecord();
  // Builds values whose type and variant may contradict each other, such as an integer without
  // content or a null type that carries a 1.
  auto kind = [](uint8_t type, Variant x = Variant()) {
    TVirtualValue v;
    v.ValueType = type;
    v.Value = std::move(x);
    return v;
  };
  TVirtualValue flag, ansi, wide, bytes;
  flag.SetBoolean(false);
  ansi.SetAnsiText("a");
  wide.SetWideText(u"w");
  // An empty byte string is in the list as a case separate from null; HasValue decides which side
  // it falls on.
  bytes.SetBytes(std::span<const uint8_t>());
  const std::vector<TVirtualValue> values = {
      Null(), Int(0), flag, Dbl(0), Text(""), ansi, wide, bytes,
      kind(vtInteger), kind(vtFloat), kind(vtText), kind(vtAnsiText), kind(vtWideText),
      kind(vtBytes), kind(vtInteger, Variant::Null()), kind(vtText, Variant::Null()),
      kind(vtNull, Variant(int32_t{1}))};
  for (size_t i = 0; i < values.size(); ++i) {
    for (int field : {5, 7}) {  // NAME (V), CITY (C), both nullable
      TVirtualValue v = values[i];
      // The bit is set to the opposite of what is expected, so the check passes only if the write
      // itself sets it.
      t->SetNullFlagBit(t->NullBitNumber(field), t->HasValue(v));  // the wrong way first
      // Some of these values cannot be stored in a text field and may raise an error. That is
      // ignored because the null bit must be right in either case.
      try {
        t->WriteFieldValue(field, v, true);
      } catch (const Exception&) {
      }
      EXPECT_EQ(t->GetNullFlagBit(t->NullBitNumber(field)), !t->HasValue(v))
          << "value " << i << " field " << field;
    }
  }
}

TEST(DBFFoxProVisual, AutoincrementNumbersAppendsOnly) {
  TempFolder dir;
  DbfBuilder b(0x31);
  b.Field("ID", 'I', 4, 0, 0x0C).Field("NAME", 'C', 5).Backlink(263);
  std::vector<uint8_t> bytes = b.Bytes();
  // The first descriptor starts at byte 32. Its bytes 19 to 22 hold the next number and byte 23
  // the step, which are patched into the finished bytes.
  StoreLE32(&bytes[32 + 19], 1);  // next value
  bytes[32 + 23] = 1;             // step
  WriteFileBytes(dir.File("t.dbf"), bytes);
  {
    auto t = OpenAs<TDBFVisualFoxPro>(dir.Path(), "t", false, dfVisualFoxPro);
    // A given number is refused and must not use one up: the appends that follow still start at 1.
    TVirtualValues given = {Int(99), Text("x")};
    EXPECT_EQ(MessageOf([&] { t->AppendRecord(given); }),
              "The autoincrement field \"ID\" is numbered by the table: leave it out or give NULL");
    for (int i = 0; i < 3; ++i) {
      TVirtualValues row = {Null(), Text("x")};
      t->AppendRecord(row);
      // The append writes the number it took back into the row, so the caller learns it without
      // reading the record.
      EXPECT_EQ(row[0].ValueType, vtInteger);
      EXPECT_EQ(row[0].Value.AsInt64(), i + 1);
    }
    // An update keeps the stored number: another one is refused.
    t->SetRecNo(1);
    TVirtualValues change = {Int(500), Text("y")};
    EXPECT_EQ(MessageOf([&] { t->UpdateRecord(change); }),
              "The autoincrement field \"ID\" is numbered by the table: leave it out or give NULL");
  }
  std::vector<uint8_t> disk = ReadFileBytes(dir.File("t.dbf"));
  // Three appends move the counter from 1 to 4. The value is read from the file, not from the
  // table object.
  EXPECT_EQ(LoadLE32(&disk[32 + 19]), 4u);
  {
    // Two table objects on one file (unsafe mode) continue each other's numbers.
    auto a = std::make_unique<TDBFVisualFoxPro>(dir.Path(), "t", dfVisualFoxPro);
    auto b = std::make_unique<TDBFVisualFoxPro>(dir.Path(), "t", dfVisualFoxPro);
    // Both objects are opened while the counter is 4. The second one must read the counter again
    // when it appends, or it would hand out 4 a second time.
    a->ConnectMode = cmUnsafe;
    b->ConnectMode = cmUnsafe;
    a->Open();
    b->Open();
    TVirtualValues row = {Null(), Text("a")};
    a->AppendRecord(row);
    EXPECT_EQ(row[0].Value.AsInt64(), 4);
    a->CloseFiles();
    row[0] = Null();  // the number the append took came back in the row
    b->AppendRecord(row);
    EXPECT_EQ(row[0].Value.AsInt64(), 5);
  }
  auto t = OpenAs<TDBFVisualFoxPro>(dir.Path(), "t", true, dfVisualFoxPro);
  for (int r = 0; r < 3; ++r) {
    t->SetRecNo(r);
    ASSERT_TRUE(t->ReadRecord());
    EXPECT_EQ(ValueText(*t, 0), std::to_string(r + 1));
  }
  EXPECT_EQ(ValueText(*t, 1), "x");
  TVirtualFieldDesc desc;
  int32_t counter = 1;
  t->GetFieldDesc(0, counter, desc);
  EXPECT_EQ(desc.SubType, dbfAutoincrement);
}

TEST(DBFFoxProVisual, CreateTableLaysOutFlagsBitsAndCounters) {
  TempFolder dir;
  TTableMembers members;
  // A length of -1 stands for a column declared without a length.
  auto column = [](std::string name, std::string type, int32_t length, bool notNull,
                   bool autoinc) {
    TColumnInfo c;
    c.Name = std::move(name);
    c.DataType = std::move(type);
    c.Length = length;
    c.NotNull = notNull ? 1 : 0;
    c.AutoIncrement = autoinc ? 1 : 0;
    return c;
  };
  members.Columns = {column("name", "VARCHAR", 20, false, false),
                     column("note", "MEMO", -1, true, false),
                     column("id", "AUTOINC", -1, false, false),
                     column("seq", "INTEGER", 11, true, true),
                     column("when", "DATETIME", -1, false, false)};
  {
    TDBFVisualFoxPro t(dir.Path(), "t", dfVisualFoxPro);
    t.CreateTable(dir.Path(), "t", members);
    // CreateTable changes the column list it is given: names become upper case, and the AUTOINC
    // column is marked as not null and autoincrement.
    EXPECT_EQ(members.Columns[0].Name, "NAME");
    EXPECT_EQ(members.Columns[2].NotNull, 1);
    EXPECT_EQ(members.Columns[2].AutoIncrement, 1);
    // Five columns give six fields, because the table adds the null flags field at the end.
    ASSERT_EQ(t.GetFieldCount(), 6);
    EXPECT_EQ(t.GetNullFlagsFieldIndex(), 5);
    for (int i = 0; i < 3; ++i) {
      // The row has five values for six fields; the flags field is left to the table. The middle
      // row leaves NAME null, and the AUTOINC column gets null in every row so that the table
      // numbers it.
      TVirtualValues row = {i == 1 ? Null() : Text("abc"), Text("memo " + std::to_string(i)),
                            Null(), Int(40 + i), Text("2024-05-17 12:00:00")};
      t.AppendRecord(row);
    }
  }
  std::vector<uint8_t> disk = ReadFileBytes(dir.File("t.dbf"));
  EXPECT_EQ(disk[0], 0x30);
  EXPECT_EQ(disk[28] & 0x02, 0x02);
  // Descriptors start at byte 32 and take 32 bytes each. The pointer refers to the bytes read
  // above and is valid as long as they are.
  auto desc = [&](int i) { return &disk[32 + 32 * static_cast<size_t>(i)]; };
  // NAME: V, nullable; NOTE: 4-byte memo, not null; ID: I with 0x0C, counter now 4, step 1.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(desc(0)), 4), "NAME");
  EXPECT_EQ(desc(0)[11], 'V');
  EXPECT_EQ(desc(0)[18], 0x02);
  EXPECT_EQ(desc(1)[11], 'M');
  EXPECT_EQ(desc(1)[16], 4);
  EXPECT_EQ(desc(1)[18], 0x00);
  EXPECT_EQ(desc(2)[11], 'I');
  EXPECT_EQ(desc(2)[16], 4);
  EXPECT_EQ(desc(2)[18], 0x0C);
  EXPECT_EQ(LoadLE32(desc(2) + 19), 4u);
  EXPECT_EQ(desc(2)[23], 1);
  // INTEGER with the AUTOINCREMENT flag: counter and step, no 0x08, width 4 whatever declared.
  EXPECT_EQ(desc(3)[18], 0x04);
  EXPECT_EQ(desc(3)[16], 4);
  // This counter is still 1 because the rows gave their own numbers 40 to 42, unlike the AUTOINC
  // column, whose counter moved to 4.
  EXPECT_EQ(LoadLE32(desc(3) + 19), 1u);
  EXPECT_EQ(desc(3)[23], 1);
  EXPECT_EQ(desc(4)[11], 'T');
  // 0x06 combines the binary flag 0x04 with the nullable flag 0x02.
  EXPECT_EQ(desc(4)[18], 0x06);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(desc(5)), 10), "_NullFlags");
  EXPECT_EQ(desc(5)[11], '0');
  // Three bits are in use, the length and null bits of NAME and the null bit of WHEN, so one byte
  // is enough.
  EXPECT_EQ(desc(5)[16], 1);
  EXPECT_EQ(desc(5)[18], 0x05);
  // Field offsets in the descriptors follow the record.
  EXPECT_EQ(LoadLE32(desc(0) + 12), 1u);
  // NAME starts at 1, after the deletion byte, and is 20 wide, so NOTE starts at 21.
  EXPECT_EQ(LoadLE32(desc(1) + 12), 21u);

  auto t = OpenAs<TDBFVisualFoxPro>(dir.Path(), "t", true, dfVisualFoxPro);
  EXPECT_EQ(t->LengthBitNumber(0), 1);
  EXPECT_EQ(t->NullBitNumber(0), 2);
  EXPECT_EQ(t->NullBitNumber(1), 0);
  // NOTE, ID and SEQ are not null and take no bit, so WHEN follows directly after the two bits of
  // NAME.
  EXPECT_EQ(t->NullBitNumber(4), 3);
  const char* names[] = {"abc", "<null>", "abc"};
  for (int r = 0; r < 3; ++r) {
    t->SetRecNo(r);
    ASSERT_TRUE(t->ReadRecord());
    EXPECT_EQ(ValueText(*t, 0), names[r]);
    EXPECT_EQ(ValueText(*t, 1), "memo " + std::to_string(r));
    EXPECT_EQ(ValueText(*t, 2), std::to_string(r + 1));
    EXPECT_EQ(ValueText(*t, 3), std::to_string(40 + r));
    EXPECT_EQ(ValueText(*t, 4), "2024-05-17 12:00:00");
  }
  // Record 1: NAME null: bit 1 set, length bit 0 (no bytes), last byte 0.
  t->SetRecNo(1);
  ASSERT_TRUE(t->ReadRecord());
  EXPECT_EQ(static_cast<uint8_t>(FieldBytes(*t, 0).back()), 0);
  EXPECT_EQ(static_cast<uint8_t>(FieldBytes(*t, 5)[0]) & 0x02, 0x02);
}

TEST(DBFFoxProVisual, CreateTableRejectsWhatCannotBeStored) {
  TempFolder dir;
  // Returns the message of the error, or an empty text when the table was created. The members and
  // the table object are new in each call, so one refusal does not influence the next.
  auto create = [&](const std::string& type, int32_t length) {
    auto members = Members({Column("a", type, length)});
    TDBFVisualFoxPro t(dir.Path(), "bad", dfVisualFoxPro);
    return MessageOf([&] { t.CreateTable(dir.Path(), "bad", members); });
  };
  EXPECT_EQ(create("VARBINARY", -1), "Unknown field length for field A type VARBINARY");
  EXPECT_NE(create("CHAR", 300).find("out of range"), std::string::npos);
  // The same column with a length that fits is accepted, so the refusals above come from the
  // length and type alone.
  EXPECT_EQ(create("CHAR", 10), "");
}

// ---------------------------------------------------------------------------------------------
// FoxPro 2 and Codebase

TEST(DBFFoxProFoxPro2, MemoFlagsAndFiles) {
  TempFolder dir;
  auto members = Members({Column("Name", "CHAR", 8), Column("Note", "MEMO")});
  {
    TDBFFoxPro t(dir.Path(), "fp", dfFoxPro2);
    EXPECT_EQ(t.GetMemoFileExt(), ".FPT");
    EXPECT_EQ(t.GetIndexFileExt(), ".CDX");
    EXPECT_EQ(t.GetMemoFileClass(), mfFoxPro);
    t.CreateTable(dir.Path(), "fp", members);
    TVirtualValues row = {Text("Ann"), Text("first note")};
    t.AppendRecord(row);
    // The integer letter of Visual FoxPro is not allowed in this format.
    EXPECT_FALSE(t.IsTypeAllowed('I'));
  }
  std::vector<uint8_t> disk = ReadFileBytes(dir.File("fp.dbf"));
  // 0xF5 as FoxPro 2 writes it: readers such as the Python dbf package refuse 0x75 (the Python
  // tests read these tables with it).
  EXPECT_EQ(disk[0], 0xF5);
  EXPECT_EQ(disk[28] & 0x02, 0x02);
  // Memo references of ten characters; field offsets in bytes 12-15.
  EXPECT_EQ(disk[32 + 32 + 16], 10);
  EXPECT_EQ(LoadLE32(&disk[32 + 12]), 1u);
  // NAME takes 8 bytes from offset 1, so NOTE starts at 9, and with its ten characters the record
  // is 1 + 8 + 10 = 19 bytes long.
  EXPECT_EQ(LoadLE32(&disk[32 + 32 + 12]), 9u);
  EXPECT_EQ(LoadLE16(&disk[10]), 19u);
  // Either case of the extension is accepted here, since file names may or may not be
  // case-sensitive.
  ASSERT_TRUE(fs::exists(dir.File("fp.FPT")) || fs::exists(dir.File("fp.fpt")));
  auto t = OpenAs<TDBFFoxPro>(dir.Path(), "fp", true, dfFoxPro2);
  t->SetRecNo(0);
  ASSERT_TRUE(t->ReadRecord());
  EXPECT_EQ(ValueText(*t, 0), "Ann");
  EXPECT_EQ(ValueText(*t, 1), "first note");

  // No null flags in FoxPro 2: the option does not change what the index layer sees.
  t->AllFieldsAsNullable = true;
  EXPECT_FALSE(t->IsFieldNullable(0));

  // Without memos the version byte loses its high bit, 0xF5 becoming 0x75, and the memo bit in
  // byte 28 is cleared. Both places have to change together.
  t->SetHasMemo(false);
  EXPECT_EQ(t->GetHeaderBytes()[0], 0x75);
  EXPECT_EQ(t->GetHeaderBytes()[28] & 0x02, 0);
}

TEST(DBFFoxProCodebase, NoDeletionByteAndMemoZero) {
  TempFolder dir;
  DbfBuilder b(0xF5);
  // Records have no leading deletion mark here, so they are 4 + 10 = 14 bytes long and the first
  // field starts at offset 0.
  b.Field("NAME", 'C', 4).Field("NOTE", 'M', 10).NoDeletionByte();
  b.Record({"Ann ", "         8"});
  b.Record({"Bob ", "         0"});
  b.Write(dir.File("cb.dbf"));
  WriteFpt(dir.File("cb.fpt"), {"note of Ann"});
  {
    auto t = OpenAs<TDBFCodebase>(dir.Path(), "cb", false, dfCodebase);
    // The table is made with dfCodebase but reports the format of its parent class.
    EXPECT_EQ(t->GetFormat(), dfFoxPro2);
    EXPECT_FALSE(t->DeletedFlagByte);
    EXPECT_EQ(t->GetFieldOffset(0), 0);
    t->SetRecNo(0);
    ASSERT_TRUE(t->ReadRecord());
    EXPECT_EQ(ValueText(*t, 0), "Ann");
    EXPECT_EQ(ValueText(*t, 1), "note of Ann");
    EXPECT_FALSE(t->IsDeleted());
    // There is no byte that could hold the mark, so deleting is refused and a record never counts
    // as deleted.
    EXPECT_EQ(MessageOf([&] { t->SetDeleted(true); }),
              "Operation is not supported by the database");
    t->SetRecNo(1);
    ASSERT_TRUE(t->ReadRecord());
    // A reference of 0 means that there is no memo, although the field is not blank.
    EXPECT_TRUE(t->IsFieldNull(1));
    // No memo: the reference 0 is still written.
    TVirtualValues row = {Text("Cy"), Null()};
    t->AppendRecord(row);
    EXPECT_EQ(FieldBytes(*t, 1), "         0");
    // Changes the reference in the record buffer only; the file still holds 0, as the last check
    // shows.
    t->SetMemoBlock(1, 123, 0);
    EXPECT_EQ(FieldBytes(*t, 1), "       123");
    // Field 0 is 4 characters wide and the number has six digits, so it is refused instead of
    // being cut.
    EXPECT_NE(MessageOf([&] { t->SetMemoBlock(0, 123456, 0); }).find("does not fit"),
              std::string::npos);
  }
  std::vector<uint8_t> disk = ReadFileBytes(dir.File("cb.dbf"));
  // Skips the 32-byte header, two descriptors, the end mark and two records of 14 bytes, which
  // gives 125.
  const size_t third = 32 + 2 * 32 + 1 + 2 * 14;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&disk[third]), 14), "Cy           0");
}

TEST(DBFFoxProCodebase, CreatedTableStartsFieldsAtZero) {
  TempFolder dir;
  auto members = Members({Column("NAME", "CHAR", 3), Column("NOTE", "MEMO")});
  {
    TDBFCodebase t(dir.Path(), "cb", dfCodebase);
    t.CreateTable(dir.Path(), "cb", members);
    EXPECT_EQ(t.GetFieldOffset(0), 0);
    EXPECT_EQ(t.GetFieldOffset(1), 3);
    TVirtualValues a = {Text("Ann"), Text("a note")};
    TVirtualValues b = {Text("Bob"), Null()};
    t.AppendRecord(a);
    t.AppendRecord(b);
  }
  std::vector<uint8_t> disk = ReadFileBytes(dir.File("cb.dbf"));
  // The record is 3 + 10 bytes long, with no byte added for a deletion mark.
  EXPECT_EQ(LoadLE16(&disk[10]), 13u);
  // The header stores its own length in bytes 8 and 9, which is where the records begin. The
  // second record follows 13 bytes later.
  const size_t data = LoadLE16(&disk[8]);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&disk[data + 13]), 13), "Bob         0");
  auto t = OpenAs<TDBFCodebase>(dir.Path(), "cb", true, dfCodebase);
  t->SetRecNo(0);
  ASSERT_TRUE(t->ReadRecord());
  EXPECT_EQ(ValueText(*t, 0), "Ann");
  EXPECT_EQ(ValueText(*t, 1), "a note");
  t->SetRecNo(1);
  ASSERT_TRUE(t->ReadRecord());
  EXPECT_EQ(ValueText(*t, 1), "<null>");
}

TEST(DBFFoxProRegistry, ClassFunctionsMakeTheirClasses) {
  TempFolder dir;
  auto a = CreateDBFFoxPro(dir.Path(), "a", dfFoxPro2);
  auto b = CreateDBFVisualFoxPro(dir.Path(), "b", dfVisualFoxPro);
  auto c = CreateDBFCodebase(dir.Path(), "c", dfCodebase);
  EXPECT_NE(dynamic_cast<TDBFFoxPro*>(a.get()), nullptr);
  EXPECT_EQ(b->GetFormat(), dfVisualFoxPro);
  EXPECT_NE(dynamic_cast<TDBFVisualFoxPro*>(b.get()), nullptr);
  EXPECT_NE(dynamic_cast<TDBFCodebase*>(c.get()), nullptr);
  EXPECT_FALSE(c->DeletedFlagByte);
  RegisterFoxProClasses();
  // Compares function pointers: after registration the lookup must return the very function called
  // above.
  EXPECT_EQ(TDBFDBase::GetDBFClass(dfCodebase), &CreateDBFCodebase);
}

// ---------------------------------------------------------------------------------------------
// Files written by other programs

struct SummaryField {
  std::string Name;
  char Type;
  int Length;
  int Decimals;
};

// Reads "Records: n" and the field table of a summary file.
void ReadSummary(const std::string& fileName, int64_t& records, std::vector<SummaryField>& fields) {
  std::ifstream f(fileName);
  // An assertion in a helper ends only the helper. The caller then still has its starting values
  // and fails on its own comparisons.
  ASSERT_TRUE(f) << fileName;
  std::string line;
  bool inFields = false;
  while (std::getline(f, line)) {
    // Searching backwards from position 0 finds the text only at the start of the line, so this is
    // a prefix test.
    if (line.rfind("Records:", 0) == 0) records = std::stoll(line.substr(8));
    if (line.rfind("Name", 0) == 0) {
      inFields = true;
      continue;
    }
    // Blank lines, the dashed rule and whatever comes before the column titles are not fields.
    if (!inFields || line.empty() || line[0] == '-') continue;
    std::istringstream in(line);
    SummaryField sf{};
    std::string type;
    // Only a line that gives a name, a type and two numbers counts as a field. The type may be
    // longer than one character; its first letter is used.
    if (in >> sf.Name >> type >> sf.Length >> sf.Decimals) {
      sf.Type = type[0];
      fields.push_back(sf);
    }
  }
}

// Opens a copy of a fixture (with its memo file) as the class and reads every value.
template <class T>
std::unique_ptr<T> OpenFixture(const TempFolder& dir, const std::string& table,
                               const std::vector<std::string>& companions, TDBFFormat format) {
  // Only the listed files are copied, so the table itself must be in the list too. The folder part
  // of the name is dropped, because the copies lie directly in the temporary folder.
  for (const std::string& file : companions) dir.Copy(Fixture(file));
  return OpenAs<T>(dir.Path(), fs::path(table).filename().string(), true, format);
}

// Opens a table read-only with the class of its format: FoxPro 2 or Visual FoxPro.
std::unique_ptr<TDBFDBase> OpenAsFoxProClass(const std::string& folder, const std::string& name,
                                             TDBFFormat format) {
  // Every format other than FoxPro 2 gets the Visual FoxPro class, so this helper is not meant for
  // Codebase tables.
  if (format == dfFoxPro2) return OpenAs<TDBFFoxPro>(folder, name, true, format);
  return OpenAs<TDBFVisualFoxPro>(folder, name, true, format);
}

void ReadAll(TDBFDBase& t) {
  // Reads each field of each record and checks only that nothing is thrown. Callers compare chosen
  // values separately.
  for (int64_t r = 0; r < t.GetRecordCount(); ++r) {
    t.SetRecNo(r);
    ASSERT_TRUE(t.ReadRecord()) << r;
    for (int i = 0; i < t.GetFieldCount(); ++i) {
      SCOPED_TRACE(t.GetFileName() + " record " + std::to_string(r) + " field " +
                   t.GetFieldName(i));
      EXPECT_NO_THROW(ValueText(t, i));
    }
  }
}

TEST(DBFFoxProFixtures, SummariesMatch) {
  struct Case {
    std::vector<std::string> files;  // table first
    std::string summary;
    TDBFFormat format;
  } cases[] = {
      {{"ruby-dbf/dbase_30.dbf", "ruby-dbf/dbase_30.fpt"}, "ruby-dbf/dbase_30_summary.txt",
       dfVisualFoxPro},
      {{"ruby-dbf/dbase_31.dbf"}, "ruby-dbf/dbase_31_summary.txt", dfVisualFoxPro},
      {{"ruby-dbf/dbase_32.dbf"}, "ruby-dbf/dbase_32_summary.txt", dfVisualFoxPro},
      {{"ruby-dbf/dbase_f5.dbf", "ruby-dbf/dbase_f5.fpt"}, "ruby-dbf/dbase_f5_summary.txt",
       dfFoxPro2},
      {{"dbffile/dbase_31.dbf"}, "dbffile/dbase_31_summary.txt", dfVisualFoxPro},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.files[0]);
    TempFolder dir;
    for (const std::string& file : c.files) dir.Copy(Fixture(file));
    // The file name is given with its extension, unlike in the tests that build their own tables.
    auto t = OpenAsFoxProClass(dir.Path(), fs::path(c.files[0]).filename().string(), c.format);
    // The format found from the file alone must agree with the class chosen for it in the case
    // list.
    EXPECT_EQ(DetectFormat(t->GetFileName(), dfAuto), c.format);
    // Starts at -1, which no table has, so a summary without a record count fails the comparison.
    int64_t records = -1;
    std::vector<SummaryField> fields;
    ReadSummary(Fixture(c.summary), records, fields);
    EXPECT_EQ(t->GetRecordCount(), records);
    // This has to stop the test, because the loop below uses the field numbers of the table as
    // indexes into the summary.
    ASSERT_EQ(t->GetFieldCount(), static_cast<int>(fields.size()));
    for (int i = 0; i < t->GetFieldCount(); ++i) {
      const SummaryField& f = fields[static_cast<size_t>(i)];
      EXPECT_EQ(t->GetFieldName(i), f.Name);
      EXPECT_EQ(t->GetFieldType(i), f.Type);
      EXPECT_EQ(t->GetFieldSize(i), f.Length);
      EXPECT_EQ(t->GetFieldDecimals(i), f.Decimals);
    }
    ReadAll(*t);
  }
}

TEST(DBFFoxProFixtures, VisualFoxProValues) {
  {
    TempFolder dir;
    auto t = OpenFixture<TDBFVisualFoxPro>(dir, "ruby-dbf/dbase_31.dbf", {"ruby-dbf/dbase_31.dbf"},
                                           dfVisualFoxPro);
    t->SetRecNo(0);
    ASSERT_TRUE(t->ReadRecord());
    EXPECT_EQ(ValueText(*t, 0), "1");
    EXPECT_EQ(ValueText(*t, 1), "Chai");
    // The price of 18 is stored as 180,000 ten-thousandths.
    EXPECT_EQ(ValueText(*t, 5), "cy:180000");
    EXPECT_EQ(t->GetFieldFlags(0), 0x0C);
    t->SetRecNo(0);
    ASSERT_TRUE(t->ReadRecord());
  }
  {
    TempFolder dir;
    auto t = OpenFixture<TDBFVisualFoxPro>(dir, "ruby-dbf/dbase_32.dbf", {"ruby-dbf/dbase_32.dbf"},
                                           dfVisualFoxPro);
    t->SetRecNo(0);
    ASSERT_TRUE(t->ReadRecord());
    EXPECT_EQ(ValueText(*t, 0), "Bad Meets Evil");
  }
  {
    // go-dbase: varchar and varbinary with length and null bits, CDX present (read only).
    TempFolder dir;
    auto t = OpenFixture<TDBFVisualFoxPro>(dir, "go-dbase/table/TEST.DBF",
                                           {"go-dbase/table/TEST.DBF", "go-dbase/table/TEST.FPT"},
                                           dfVisualFoxPro);
    ReadAll(*t);
    // VAR_NIL of the second record: its length bit is clear, so the value is all 254 bytes of
    // the field (no length byte at the end).
    const std::string lorem =
        "Lorem ipsum dolor sit amet, consetetur sadipscing elitr, sed diam nonumy eirmod tempor "
        "invidunt ut labore et " +
        std::string(145, 'a');
    // One row for each record. The columns follow the list of field numbers below, not the order
    // of the fields in the table, so the two have to change together.
    const std::string expected[3][9] = {
        {"1", "TEST PRODUCT", "cy:123456", "78.9", "2022-04-10 00:00:00", "123",
         "blob:\x11\x22\x33\x44\x55\x66\x77\x88\x99\xAA", "Test value with variable length", ""},
        {"2", "TEST", "cy:123400", "123.45", "2022-10-10 21:04:25", "123", "blob:\xAA\xBB\xCC",
         lorem, ""},
        {"2", "Test_2", "cy:2340000", "0", "2022-12-10 01:00:00", "12", "blob:", "", "Test"}};
    const int fields[9] = {0, 1, 2, 3, 5, 7, 13, 14, 15};
    // The third record holds an empty binary value, "blob:", which differs from a null one.
    for (int r = 0; r < 3; ++r) {
      t->SetRecNo(r);
      ASSERT_TRUE(t->ReadRecord());
      for (int k = 0; k < 9; ++k)
        EXPECT_EQ(ValueText(*t, fields[k]), expected[r][k]) << r << " " << k;
    }
    t->SetRecNo(1);
    ASSERT_TRUE(t->ReadRecord());
    EXPECT_EQ(ValueText(*t, 14).substr(0, 11), "Lorem ipsum");
    EXPECT_EQ(ValueText(*t, 14).size(), 254u);
  }
  {
    // php-xbase: every VFP letter, two-byte null flags.
    TempFolder dir;
    auto t = OpenFixture<TDBFVisualFoxPro>(dir, "php-xbase/foxpro/vfp.dbf",
                                           {"php-xbase/foxpro/vfp.dbf", "php-xbase/foxpro/vfp.fpt"},
                                           dfVisualFoxPro);
    ReadAll(*t);
    t->SetRecNo(0);
    ASSERT_TRUE(t->ReadRecord());
    EXPECT_EQ(ValueText(*t, 0), "Groot");
    EXPECT_EQ(ValueText(*t, 9), "cy:12000");
    EXPECT_EQ(ValueText(*t, 10), "1800-01-01 01:01:01");
    EXPECT_EQ(ValueText(*t, 11), "2.3");
    EXPECT_EQ(ValueText(*t, 13), "1");
    EXPECT_EQ(ValueText(*t, 14), "qwe");
    EXPECT_EQ(ValueText(*t, 17), "blob:\xAB\xCD\xEF");
    t->SetRecNo(2);
    ASSERT_TRUE(t->ReadRecord());
    EXPECT_EQ(ValueText(*t, 10), "2020-02-20 20:20:20");
    // An empty text is expected here, not "<null>": the field has a value without characters.
    EXPECT_EQ(ValueText(*t, 18), "");
  }
  {
    // dbffile: date-times stored with .999 milliseconds round to the next second.
    TempFolder dir;
    auto t = OpenFixture<TDBFVisualFoxPro>(dir, "dbffile/vfp9_30.dbf", {"dbffile/vfp9_30.dbf"},
                                           dfVisualFoxPro);
    t->SetRecNo(0);
    ASSERT_TRUE(t->ReadRecord());
    EXPECT_EQ(ValueText(*t, 2), "2013-12-12 08:30:00");
    EXPECT_EQ(ValueText(*t, 4), "2500.55");
    t->SetRecNo(2);
    ASSERT_TRUE(t->ReadRecord());
    // No null flags: blank date, date-time, number and logical are no value.
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(ValueText(*t, i), "<null>") << i;
    EXPECT_EQ(ValueText(*t, 5), "<null>");
    // A blank text field stays an empty text, and field 4 reads 0. Neither is taken for null,
    // unlike the blank fields before them.
    EXPECT_EQ(ValueText(*t, 0), "");
    EXPECT_EQ(ValueText(*t, 4), "0");
  }
}

TEST(DBFFoxProFixtures, MemosAndDatabaseTables) {
  struct Case {
    std::vector<std::string> files;
    TDBFFormat format;
  } cases[] = {
      {{"dbffile/vfp9_memo_bs1.dbf", "dbffile/vfp9_memo_bs1.fpt"}, dfVisualFoxPro},
      {{"dbffile/vfp9_30_memo.dbf", "dbffile/vfp9_30_memo.fpt"}, dfVisualFoxPro},
      {{"dbfread-cases/memotest.dbf", "dbfread-cases/memotest.FPT"}, dfVisualFoxPro},
      // Tables of a database container travel with it: their index expressions name the
      // fields by the container's long names.
      {{"go-dbase/database/employees.dbf", "go-dbase/database/employees.FPT",
        "go-dbase/database/employees.CDX", "go-dbase/database/EXPENSES.DBC"},
       dfVisualFoxPro},
      {{"go-dbase/database/expense reports.dbf", "go-dbase/database/expense reports.FPT",
        "go-dbase/database/expense reports.CDX", "go-dbase/database/EXPENSES.DBC"},
       dfVisualFoxPro},
      {{"go-dbase/database/expense details.dbf", "go-dbase/database/expense details.CDX",
        "go-dbase/database/EXPENSES.DBC"},
       dfVisualFoxPro},
      {{"php-xbase/foxpro/Foxpro2.dbf", "php-xbase/foxpro/Foxpro2.fpt"}, dfFoxPro2},
      {{"php-xbase/foxpro/visual_fox_pro6.dbf", "php-xbase/foxpro/visual_fox_pro6.fpt"},
       dfVisualFoxPro},
      {{"php-xbase/foxpro/91.dbf", "php-xbase/foxpro/91.fpt"}, dfFoxPro2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.files[0]);
    TempFolder dir;
    for (const std::string& file : c.files) dir.Copy(Fixture(file));
    const std::string name = fs::path(c.files[0]).filename().string();
    // The format is detected from the copied file and then selects the class. The open table is a
    // temporary that lives until ReadAll returns.
    ReadAll(*OpenAsFoxProClass(dir.Path(), name, DetectFormat(dir.File(name), c.format)));
  }
  // One value of each memo kind.
  TempFolder dir;
  auto t = OpenFixture<TDBFVisualFoxPro>(
      dir, "dbfread-cases/memotest.dbf",
      {"dbfread-cases/memotest.dbf", "dbfread-cases/memotest.FPT"}, dfVisualFoxPro);
  t->SetRecNo(0);
  ASSERT_TRUE(t->ReadRecord());
  EXPECT_EQ(ValueText(*t, 0), "Alice");
  EXPECT_EQ(ValueText(*t, 2), "Alice memo");
}

// A stand-in for the compound-index unit: records what the table asked for, and counts the
// index objects the table freed.
struct FakeIndex : TDBFIndexFile {
  // These two are shared by all objects of the type and nothing resets them, so another test that
  // uses the fake would start with the values left here.
  static inline std::string OpenedName;
  static inline int Deleted = 0;
  using TDBFIndexFile::TDBFIndexFile;
  ~FakeIndex() override { ++Deleted; }
  static std::unique_ptr<TDBFIndexFile> Make(TDBFDBase& table, const std::string& fileName,
                                             bool createNew) {
    // The suffix makes a creation visible: an expected name without " new" proves that an existing
    // file was opened.
    OpenedName = fileName + (createNew ? " new" : "");
    return std::make_unique<FakeIndex>(table, fileName, createNew);
  }
  static std::vector<std::string> Expressions(TDBFIndexFile& /*index*/) {
    // One lone field in lower case, one function call and one sum of fields. Only the first may
    // mark its field as a key.
    return {"employeeid", "UPPER(LASTNAME)", "DEPARTMENT+TITLE"};
  }
};

TEST(DBFFoxProIndex, ProductionIndexIsOpenedThroughTheRegisteredSupport) {
  TempFolder dir;
  dir.Copy(Fixture("go-dbase/database/employees.dbf"));
  dir.Copy(Fixture("go-dbase/database/employees.FPT"));
  dir.Copy(Fixture("go-dbase/database/employees.CDX"));
  // The registration belongs to the whole process, so it is saved here and put back at the end for
  // the tests that follow.
  const TFoxProIndexSupport saved = GetFoxProIndexSupport();
  RegisterFoxProIndexSupport(TFoxProIndexSupport{});
  {
    // Without the compound-index layer: reading works, writing would leave the index stale.
    TDBFVisualFoxPro t(dir.Path(), "employees", dfVisualFoxPro);
    t.Open();
    EXPECT_NO_THROW(t.OpenFile(true, false));
    EXPECT_EQ(t.GetNativeIndexKind(), niCDX);
    // The same file that opened for reading is refused for writing, since no layer is there to
    // keep the index up to date.
    EXPECT_NE(MessageOf([&] { t.OpenFile(false, false); }).find("compound index"),
              std::string::npos);
    // With this switch the table opens for writing all the same, and the index is then not
    // maintained.
    t.IgnoreIndexErrors = true;
    EXPECT_NO_THROW(t.OpenFile(false, false));
  }
  TFoxProIndexSupport fake;
  fake.FileClass = &FakeIndex::Make;
  fake.TagExpressions = &FakeIndex::Expressions;
  RegisterFoxProIndexSupport(fake);
  {
    TDBFVisualFoxPro t(dir.Path(), "employees", dfVisualFoxPro);
    EXPECT_EQ(t.GetIndexFileClass(), &FakeIndex::Make);
    t.Open();
    t.OpenFile(false, false);
    EXPECT_EQ(FakeIndex::OpenedName, dir.File("employees.CDX"));
    // Only a tag that is a field alone marks the field.
    ASSERT_EQ(t.IndexOfField("EMPLOYEEID"), 0);
    // The tag says "employeeid" and the field is EMPLOYEEID, so the comparison ignores case.
    EXPECT_TRUE(t.IsKeyField(0));
    for (int i = 1; i < t.GetFieldCount(); ++i) EXPECT_FALSE(t.IsKeyField(i)) << i;
    // The key starts with two bytes, so that the check after the call proves they were cleared.
    TBytes key = {1, 2};
    TVirtualValue v = Int(1);
    t.BuildIndexKey(key, v, 0, 0);
    EXPECT_TRUE(key.empty());
  }
  // The block has ended and the table is gone; its one index object must have been freed with it.
  // The first block had no index class registered and adds nothing to the count.
  EXPECT_EQ(FakeIndex::Deleted, 1);
  RegisterFoxProIndexSupport(saved);
}

TEST(DBFFoxProFixtures, WritingACopyKeepsOtherRecords) {
  TempFolder dir;
  auto t = OpenFixture<TDBFVisualFoxPro>(dir, "php-xbase/foxpro/vfp.dbf",
                                         {"php-xbase/foxpro/vfp.dbf", "php-xbase/foxpro/vfp.fpt"},
                                         dfVisualFoxPro);
  std::vector<std::vector<std::string>> before;
  for (int r = 0; r < 3; ++r) {
    t->SetRecNo(r);
    ASSERT_TRUE(t->ReadRecord());
    std::vector<std::string> row;
    // The last field is the null flags field. It is left out because the table derives it from the
    // other values.
    for (int i = 0; i < t->GetFieldCount() - 1; ++i) row.push_back(ValueText(*t, i));
    before.push_back(row);
  }
  // Rewrite record 1 with the values read, and append a copy of record 2.
  TVirtualValues values(static_cast<size_t>(t->GetFieldCount()));
  // Turns the stored record into values that can be written again. It also makes the record
  // current, which the update below depends on.
  auto load = [&](int r) {
    t->SetRecNo(r);
    ASSERT_TRUE(t->ReadRecord());
    for (int i = 0; i < t->GetFieldCount() - 1; ++i) {
      TVirtualValue& v = values[static_cast<size_t>(i)];
      // The list is used for several records, so each entry is cleared first; otherwise a null
      // field would keep the value of the record loaded before.
      v = TVirtualValue();
      if (t->IsFieldNull(i)) continue;
      Variant x;
      t->ReadFieldValue(x, i);
      if (x.VType() == varByRef) {
        auto* blob = dynamic_cast<TBlob*>(TSharedObject::FromVariant(x));
        TBytes bytes = blob->GetAsBytes();
        // Memo text and binary blobs both arrive as blob objects, and the field letter decides
        // which kind of value is written back.
        if (t->GetFieldType(i) == 'M')
          v.SetText(std::string(bytes.begin(), bytes.end()));
        else
          v.SetBytes(bytes);
        // The bytes were copied into the value above, so the blob can be given back here.
        TDBFDBase::ReleaseBlobValue(x);
      } else if (!x.IsEmpty() && !x.IsNull()) {
        v.Value = x;
        // The type has to match the variant, because the writers look at it to decide how to read
        // the value.
        v.ValueType = TDBFDBase::GetValueKind(x);
      }
    }
  };
  load(2);
  values[13] = TVirtualValue();  // AI: the table numbers it
  t->AppendRecord(values);
  // Loading record 1 after the append makes it current again. Its own autoincrement number is in
  // the list and is accepted, because it equals the stored one.
  load(1);
  t->UpdateRecord(values);
  t->CloseFiles();
  t = OpenAs<TDBFVisualFoxPro>(dir.Path(), "vfp.dbf", true, dfVisualFoxPro);
  ASSERT_EQ(t->GetRecordCount(), 4);
  for (int r = 0; r < 4; ++r) {
    t->SetRecNo(r);
    ASSERT_TRUE(t->ReadRecord());
    // Record 3 is the copy of record 2, so it is compared with that one; the others must be as
    // they were.
    const std::vector<std::string>& want = before[static_cast<size_t>(r == 3 ? 2 : r)];
    for (int i = 0; i < t->GetFieldCount() - 1; ++i) {
      if (i == 13 && r == 3) {
        EXPECT_EQ(ValueText(*t, i), "4");  // AI: the next counter value
        continue;
      }
      EXPECT_EQ(ValueText(*t, i), want[static_cast<size_t>(i)]) << r << " " << t->GetFieldName(i);
    }
  }
}

// The Codebase class carries the FoxPro 2 format of its parent, also in the messages that name
// the format.
TEST(DBFFoxProCodebase, CarriesTheFoxPro2Format) {
  TempFolder dir;
  DbfBuilder b(0x75);
  b.Field("N", 'I', 4).NoDeletionByte();
  b.Write(dir.File("cb.dbf"));
  auto t = CreateDBFCodebase(dir.Path(), "cb", dfCodebase);
  EXPECT_EQ(t->GetFormat(), dfFoxPro2);
  const std::string message = MessageOf([&] { t->Open(); });
  // The message says Codebase although GetFormat gives dfFoxPro2, so the user sees the kind of
  // table that was asked for.
  EXPECT_NE(message.find("not allowed for a table of type Codebase in file " + dir.File("cb.dbf")), std::string::npos)
      << message;
  // New Codebase tables keep the FoxPro 2 layout: version 0x75, the 256-byte area after the
  // descriptors, a CDX-style memo reference of ten digits.
  TDBFCodebase c(dir.Path(), "new", dfCodebase);
  TTableMembers members;
  TColumnInfo note;
  note.Name = "NOTE";
  note.DataType = "MEMO";
  members.Columns = {note};
  c.CreateTable(dir.Path(), "new", members);
  // The mask removes the high bit, which is set for a table with a memo field, so 0xF5 compares as
  // 0x75.
  EXPECT_EQ(c.GetHeaderBytes()[0] & 0x7F, 0x75);
  EXPECT_EQ(c.GetFieldByteSize(0), 10);
  TDBFFoxPro f(dir.Path(), "fox", dfFoxPro2);
  f.CreateTable(dir.Path(), "fox", members);
  EXPECT_EQ(c.GetHeaderSize(), f.GetHeaderSize());
  // The 32-byte header, one descriptor, the end mark and the 256-byte area make 353 bytes, and the
  // real header must be larger still.
  EXPECT_GT(c.GetHeaderSize(), 32 + 32 + 1 + 256);
}

}  // namespace
}  // namespace travo

namespace travo {
namespace {

// A failed append gives back the number it took, and only that: the counter another table
// object advanced in between is never wound back (that would hand out numbers twice).
TEST(DBFFoxProVisual, FailedAppendKeepsCounterOfOtherWriters) {
  TempFolder dir;
  DbfBuilder b(0x31);
  b.Field("ID", 'I', 4, 0, 0x0C).Field("BORN", 'D', 8).Backlink(263);
  std::vector<uint8_t> bytes = b.Bytes();
  // The counter starts at 1 with a step of 1, in the same descriptor bytes as in the autoincrement
  // test above.
  StoreLE32(&bytes[32 + 19], 1);
  bytes[32 + 23] = 1;
  WriteFileBytes(dir.File("t.dbf"), bytes);
  auto a = std::make_unique<TDBFVisualFoxPro>(dir.Path(), "t", dfVisualFoxPro);
  auto other = std::make_unique<TDBFVisualFoxPro>(dir.Path(), "t", dfVisualFoxPro);
  a->ConnectMode = cmUnsafe;
  other->ConnectMode = cmUnsafe;
  // Both objects open while the counter is 1, so the first one holds an outdated number once the
  // other has appended three records.
  a->Open();
  other->Open();
  for (int i = 0; i < 3; ++i) {
    TVirtualValues row = {Null(), Text("20240517")};
    other->AppendRecord(row);
  }
  other->CloseFiles();
  // The number is taken before the date fails to convert. The append takes 4 and must put back 4,
  // not the 1 that was read when the table was opened.
  TVirtualValues bad = {Null(), Text("not a date")};
  EXPECT_THROW(a->AppendRecord(bad), EConvertError);
  a->CloseFiles();
  EXPECT_EQ(LoadLE32(&ReadFileBytes(dir.File("t.dbf"))[32 + 19]), 4u);
  TVirtualValues row = {Null(), Text("20240517")};
  // The other table appends again after its files were closed, with no call to Open in between,
  // and gets 4: no number was lost and none was given twice.
  other->AppendRecord(row);
  EXPECT_EQ(row[0].Value.AsInt64(), 4);
}

}  // namespace
}  // namespace travo

namespace travo {
namespace {

// A memo field of another width keeps its text in the record: it is read as text in the table's
// code page (UTF-8 like a memo from the memo file), the binary letters as their bytes.
TEST(DBFFoxProVisual, InRecordMemoTextIsDecoded) {
  TempFolder dir;
  DbfBuilder b(0x30);
  // NOTE is 6 bytes wide and not 4, so its bytes are the text itself and no memo file is needed.
  b.Driver(0x03).Field("NOTE", 'M', 6).Field("PIC", 'W', 3).Backlink(263);
  b.Record({"caf\xE9", "\xE9\x01\xFF"});
  b.Write(dir.File("t.dbf"));
  auto t = OpenAs<TDBFVisualFoxPro>(dir.Path(), "t", true, dfVisualFoxPro);
  // The text can only be decoded when the driver byte led to an encoding, so the test stops here
  // without one.
  ASSERT_NE(t->Encoding, nullptr);
  t->SetRecNo(0);
  ASSERT_TRUE(t->ReadRecord());
  // The single byte 0xE9 is turned into a two-byte UTF-8 letter, while the same byte in PIC comes
  // back unchanged.
  EXPECT_EQ(ValueText(*t, 0), "café");
  EXPECT_EQ(ValueText(*t, 1), "blob:\xE9\x01\xFF");
}

// FoxPro 2 has float (F) and general (G) fields, and Codebase writes FoxPro-compatible tables:
// tables of those programs carry them, so both classes open and create them (the letters other
// than C D L M N stay refused).
TEST(DBFFoxProCodebase, FloatAndGeneralFieldsOfFoxPro2Tables) {
  TempFolder dir;
  // Both passes write files of the same name. The table of the first pass is destroyed at the end
  // of its loop body, before the files are written again.
  for (bool codebase : {false, true}) {
    SCOPED_TRACE(codebase ? "Codebase" : "FoxPro 2");
    DbfBuilder b(0xF5);
    b.Field("RATE", 'F', 8, 3).Field("PIC", 'G', 10);
    // The Codebase class expects records without a deletion byte, so the same record has to be
    // built in its layout.
    if (codebase) b.NoDeletionByte();
    b.Record({"   1.250", "         8"});
    b.Write(dir.File("fg.dbf"));
    WriteFpt(dir.File("fg.fpt"), {"ole"});
    // A pointer to the base class lets both kinds of table go through the same checks below.
    std::unique_ptr<TDBFDBase> t;
    if (codebase)
      t = OpenAs<TDBFCodebase>(dir.Path(), "fg", true, dfCodebase);
    else
      t = OpenAs<TDBFFoxPro>(dir.Path(), "fg", true, dfFoxPro2);
    t->SetRecNo(0);
    ASSERT_TRUE(t->ReadRecord());
    EXPECT_EQ(ValueText(*t, 0), "1.25");
    // A G field gives its memo as binary data and not as text, hence the "blob:" in front.
    EXPECT_EQ(ValueText(*t, 1), "blob:ole");
    EXPECT_FALSE(t->IsTypeAllowed('I'));
    EXPECT_FALSE(t->IsTypeAllowed('T'));
  }
  TDBFCodebase c(dir.Path(), "new", dfCodebase);
  auto members = Members({Column("RATE", "FLOAT", 8, 3), Column("PIC", "GENERAL")});
  c.CreateTable(dir.Path(), "new", members);
  // The letters are read back from the new table, to show that creating keeps F and G and does not
  // replace them with N or M.
  EXPECT_EQ(c.GetFieldType(0), 'F');
  EXPECT_EQ(c.GetFieldType(1), 'G');
}

}  // namespace
}  // namespace travo

/*
 * Checks memo storage in HiPerSix tables from both sides: the raw bytes on disk and the values a
 * table object returns. A memo field holds a 10-byte reference, little-endian: a 2-byte marker, a
 * 4-byte length and a 4-byte block number, or ten blanks for no value. One test writes through a
 * table, destroys it, inspects the file and reopens it; another builds odd references by hand.
 * Field values are read after positioning on a record and a successful ReadRecord.
 */
#include "dbf/DBFHiPerSix.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "foundation/MemBlob.h"
#include "platform/Endian.h"
#include "platform/Exceptions.h"
#include "tests/dbf/DbfBuilder.h"
#include "tests/dbf/DbfTestFiles.h"

namespace travo {
namespace {

using testing::Column;
using testing::DbfBuilder;
using testing::Members;
using testing::MessageOf;
using testing::OpenedTable;
using testing::ReadFileBytes;
using testing::TempFolder;
namespace fs = std::filesystem;

std::string MemoText(TDBFDBase& t, int field) {
  Variant v;
  t.ReadFieldValue(v, field);
  TBlob* blob = dynamic_cast<TBlob*>(TSharedObject::FromVariant(v));
  std::string text = blob != nullptr ? blob->GetAsString() : std::string("<none>");
  TDBFDBase::ReleaseBlobValue(v);
  return text;
}

std::unique_ptr<TDBFDBase> Open(const std::string& folder, const std::string& name, bool readOnly) {
  return OpenedTable(TDBFDBase::GetDBFClass(dfHiPerSix)(folder, name, dfHiPerSix), readOnly);
}

TEST(DBFHiPerSixTable, ClassAndFiles) {
  TempFolder dir;
  auto t = TDBFDBase::GetDBFClass(dfHiPerSix)(dir.Path(), "h", dfHiPerSix);
  ASSERT_NE(dynamic_cast<TDBFHiPerSix*>(t.get()), nullptr);
  EXPECT_EQ(t->GetFormat(), dfHiPerSix);
  EXPECT_EQ(t->GetMemoFileExt(), ".SMT");
  EXPECT_EQ(t->GetIndexFileExt(), "");
  EXPECT_EQ(t->GetIndexFileClass(), nullptr);
  EXPECT_EQ(t->GetMemoFileClass(), mfHiPerSix);
  EXPECT_FALSE(t->IsTypeAllowed('F'));
  // Each pass overwrites the same file, so only the leading version byte decides what dfAuto
  // detects.
  for (uint8_t b : {0x65, 0xED, 0xE5}) {
    DbfBuilder(b).Field("A", 'C', 1).Write(dir.File("d.dbf"));
    EXPECT_EQ(DetectFormat(dir.File("d.dbf"), dfAuto), dfHiPerSix) << int(b);
  }
}

TEST(DBFHiPerSixTable, MemoReferencesHoldLengthAndBlock) {
  TempFolder dir;
  auto m = Members({Column("NAME", "CHAR", 6), Column("NOTE", "MEMO")});
  auto t = TDBFDBase::GetDBFClass(dfHiPerSix)(dir.Path(), "six", dfHiPerSix);
  t->CreateTable(dir.Path(), "six", m);
  EXPECT_EQ(t->GetFieldSize(1), 10);
  const std::string long300(300, 'x');
  TVirtualValues row(2);
  row[0].SetText("first");
  row[1].SetText(long300);
  t->AppendRecord(row);
  TVirtualValues second(2);
  second[0].SetText("second");
  t->AppendRecord(second);
  t.reset();

  const auto bytes = ReadFileBytes(dir.File("six.dbf"));
  EXPECT_EQ(bytes[0], 0xED);
  ASSERT_TRUE(fs::exists(dir.File("six.smt")));
  // The 16-bit value at offset 8 is where the first record starts. A record takes 17 bytes:
  // deletion mark 1, NAME 6, NOTE 10; so the second record's reference starts at first + 17 + 1 +
  // 6.
  const size_t first = LoadLE16(bytes.data() + 8);
  const uint8_t* ref = bytes.data() + first + 1 + 6;
  EXPECT_EQ(LoadLE16(ref), 1);
  EXPECT_EQ(LoadLE32(ref + 2), 300u);  // 01 00 2C 01 00 00 ...
  EXPECT_EQ(ref[2], 0x2C);
  EXPECT_EQ(ref[3], 0x01);
  EXPECT_GT(LoadLE32(ref + 6), 0u);
  // No value: ten blanks.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data() + first + 17 + 1 + 6), 10),
            std::string(10, ' '));

  auto r = Open(dir.Path(), "six", false);
  r->First();
  ASSERT_TRUE(r->ReadRecord());
  EXPECT_FALSE(r->IsFieldNull(1));
  EXPECT_EQ(MemoText(*r, 1), long300);
  r->Next();
  ASSERT_TRUE(r->ReadRecord());
  EXPECT_TRUE(r->IsFieldNull(1));
  Variant v;
  r->ReadFieldValue(v, 1);
  EXPECT_TRUE(v.IsEmpty() || v.IsNull());
  // Updated: the value goes to new blocks and the reference follows.
  TVirtualValues upd(2);
  upd[1].SetText("short");
  r->UpdateRecord(upd);
  ASSERT_TRUE(r->ReadRecord());
  EXPECT_EQ(MemoText(*r, 1), "short");
  // Cleared: blanks again.
  TVirtualValues clear(2);
  clear[1].SetNull();
  r->UpdateRecord(clear);
  ASSERT_TRUE(r->ReadRecord());
  EXPECT_TRUE(r->IsFieldNull(1));
  r.reset();

  // Without memo columns: 0x65 and no memo file.
  auto plain = Members({Column("NAME", "CHAR", 6)});
  TempFolder other;
  // The temporary table is destroyed at the end of this statement, before its file is read.
  TDBFDBase::GetDBFClass(dfHiPerSix)(other.Path(), "p", dfHiPerSix)
      ->CreateTable(other.Path(), "p", plain);
  EXPECT_EQ(ReadFileBytes(other.File("p.dbf"))[0], 0x65);
  EXPECT_FALSE(fs::exists(other.File("p.smt")));
}

TEST(DBFHiPerSixTable, NullAndDamagedReferences) {
  TempFolder dir;
  DbfBuilder b(0x65);
  b.Field("M", 'M', 10);
  b.Record({std::string(10, ' ')});
  // The explicit length 2 keeps the zero bytes, which would otherwise end the string. A zero
  // marker means null even though length 5 and block 1 are filled in.
  b.Record({std::string("\0\0", 2) + DbfBuilder::LE32(5) + DbfBuilder::LE32(1)});
  // Here the marker is 1 but the block is 0, which also reads as no value.
  b.Record({std::string("\1\0", 2) + DbfBuilder::LE32(5) + DbfBuilder::LE32(0)});
  b.Write(dir.File("n.dbf"));
  auto t = Open(dir.Path(), "n", true);
  for (int i = 0; i < 3; ++i) {
    t->SetRecNo(i);
    ASSERT_TRUE(t->ReadRecord());
    Variant v;
    t->ReadFieldValue(v, 0);
    EXPECT_TRUE(v.IsEmpty() || v.IsNull()) << i;
    if (i < 2) {
      EXPECT_TRUE(t->IsFieldNull(0)) << i;
    }
  }
  // A reference of another length is damaged data, never read past the field.
  DbfBuilder w(0x65);
  // With a width of 8, the block number at offset 6 has two of its four bytes inside the field.
  w.Field("M", 'M', 8);
  w.Record({std::string("\1\0", 2) + DbfBuilder::LE32(5) + "\1\0"});
  w.Write(dir.File("w.dbf"));
  auto u = Open(dir.Path(), "w", true);
  u->First();
  ASSERT_TRUE(u->ReadRecord());
  Variant v;
  // Finding the prefix at position 0 means the message starts with it; the rest is left open.
  EXPECT_EQ(
      MessageOf([&] { u->ReadFieldValue(v, 0); }).rfind("Invalid data for the field \"M\"", 0), 0u);
  // The same read now yields no value instead of throwing.
  u->IgnoreDataErrors = true;
  EXPECT_NO_THROW(u->ReadFieldValue(v, 0));
  EXPECT_TRUE(v.IsEmpty() || v.IsNull());
}

}  // namespace
}  // namespace travo

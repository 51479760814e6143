#include "dbf/DBFDBase.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "dbf/DBFCodecs.h"
#include "dbf/DBFDBaseIV.h"
#include "dbf/DBFFoxPro.h"
#include "dbf/DBFFunction.h"
#include "dbf/DBFHiPerSix.h"
#include "dbf/DBFIndexes.h"
#include "dbf/DBFParser.h"
#include "foundation/CLRClasses.h"
#include "foundation/MemBlob.h"
#include "foundation/MemData.h"
#include "platform/Endian.h"
#include "platform/Exceptions.h"
#include "platform/FMTBcd.h"
#include "platform/Format.h"
#include "platform/SysUtils.h"
#include "platform/Unicode.h"
#include "tests/dbf/DBFDBaseTestPeer.h"
#include "tests/dbf/DbfBuilder.h"
#include "tests/dbf/DbfTestFiles.h"

namespace travo {
namespace {

using testing::Column;
using testing::DbfBuilder;
using testing::DbfField;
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
namespace fs = std::filesystem;

std::unique_ptr<TDBFDBase> OpenTable(const std::string& folder, const std::string& name,
                                     bool ignoreMetadata = false) {
  auto table = TDBFDBase::Create(folder, name, dfdBaseIII);
  table->IgnoreMetadataErrors = ignoreMetadata;
  return OpenedTable(std::move(table));
}

// A dBase III table with one field of each base letter.
DbfBuilder PeopleTable() {
  DbfBuilder b(0x03);
  b.Field("NAME", 'C', 10)
      .Field("AGE", 'N', 5)
      .Field("PRICE", 'N', 10, 2)
      .Field("BORN", 'D', 8)
      .Field("OK", 'L', 1);
  b.Record({"Ann", "   42", "     12.50", "19800131", "T"});
  b.Record({"", "", "", "", ""});
  b.Record({"Bob", "7    ", "3.25      ", "20240229", "N"}, true);
  return b;
}

// ---------------------------------------------------------------------------------------------

TEST(DBFDBaseDetect, FirstByteDecidesTheFormat) {
  TempFolder dir;
  struct Case {
    uint8_t byte;
    TDBFFormat format;
  } cases[] = {{0x03, dfdBaseIII},     {0x83, dfdBaseIII},     {0x8B, dfdBaseV},
               {0x0B, dfdBaseV},       {0x04, dfdBaseVII},     {0x8C, dfdBaseVII},
               {0xF5, dfFoxPro2},      {0x75, dfFoxPro2},      {0x30, dfVisualFoxPro},
               {0x31, dfVisualFoxPro}, {0x32, dfVisualFoxPro}, {0xE5, dfHiPerSix},
               {0x65, dfHiPerSix},     {0xED, dfHiPerSix}};
  for (const Case& c : cases) {
    DbfBuilder(c.byte).Field("A", 'C', 1).Write(dir.File("t.dbf"));
    EXPECT_EQ(DetectFormat(dir.File("t.dbf"), dfAuto), c.format) << int(c.byte);
  }
  DbfBuilder(0x02).Field("A", 'C', 1).Write(dir.File("t.dbf"));
  EXPECT_EQ(MessageOf([&] { DetectFormat(dir.File("t.dbf"), dfAuto); }), "Invalid table header");
  // A requested format is returned without reading the file.
  EXPECT_EQ(DetectFormat(dir.File("missing.dbf"), dfClipper), dfClipper);
  WriteFileBytes(dir.File("short.dbf"), {0x03, 1, 2});
  EXPECT_EQ(MessageOf([&] { DetectFormat(dir.File("short.dbf"), dfAuto); }),
            "Invalid table header");
  DbfBuilder(0x03).Field("A", 'C', 1).HeaderSize(5000).Write(dir.File("big.dbf"));
  EXPECT_EQ(MessageOf([&] { DetectFormat(dir.File("big.dbf"), dfAuto); }),
            "Invalid header size (5000): " + dir.File("big.dbf"));
}

TEST(DBFDBaseDetect, ClassFactory) {
  TempFolder dir;
  EXPECT_EQ(MessageOf([] { TDBFDBase::GetDBFClass(dfAuto); }), "Unknown DBFFormat dfAuto");
  TDBFClass cls = TDBFDBase::GetDBFClass(dfdBaseIII);
  auto table = cls(dir.Path(), "orders", dfdBaseIII);
  EXPECT_EQ(table->GetFormat(), dfdBaseIII);
  EXPECT_EQ(TDBFDBaseTestPeer::HeaderLength(*table), 32);
  EXPECT_EQ(table->GetRecNo(), -1);
  EXPECT_EQ(table->GetFileName(), dir.File("orders.dbf"));
  EXPECT_EQ(TDBFDBase::Create(dir.Path(), "ORDERS", dfdBaseIII)->GetFileName(),
            dir.File("ORDERS.DBF"));
  EXPECT_EQ(TDBFDBase::Create(dir.Path(), "orders.tbl", dfdBaseIII)->GetFileName(),
            dir.File("orders.tbl"));
  EXPECT_THROW(TDBFDBase::Create(dir.Path(), "../etc/x", dfdBaseIII), Exception);
  // Deleting a file that is gone is no error; a folder cannot be deleted as a file.
  TDBFDBase::DeleteFileIfExists(dir.File("missing.dbf"));
  fs::create_directory(dir.File("sub"));
  EXPECT_EQ(MessageOf([&] {
              TDBFDBase::DeleteFileIfExists(dir.File("sub"));
            }).rfind("Cannot delete file, error \"", 0),
            0u);
}

TEST(DBFDBaseDetect, TableAndCompanionFilesFoundIgnoringCase) {
  TempFolder dir;
  DbfBuilder b(0x83);
  b.Field("NOTE", 'M', 10).Record({"         1"});
  b.Write(dir.File("AGENCIAS.DBF"));
  // A dBase III memo: next free block 2, the value in block 1 ended by 0x1A.
  std::vector<uint8_t> memo(1024, 0);
  memo[0] = 2;
  std::string text = "hello";
  std::copy(text.begin(), text.end(), memo.begin() + 512);
  memo[512 + 5] = 0x1A;
  memo[512 + 6] = 0x1A;
  WriteFileBytes(dir.File("Agencias.Dbt"), memo);
  auto table = OpenTable(dir.Path(), "agencias");
  EXPECT_EQ(table->GetFileName(), dir.File("AGENCIAS.DBF"));
  table->First();
  ASSERT_TRUE(table->ReadRecord());
  Variant v;
  table->ReadFieldValue(v, 0);
  TBlob* blob = dynamic_cast<TBlob*>(TSharedObject::FromVariant(v));
  ASSERT_NE(blob, nullptr);
  EXPECT_EQ(blob->GetAsString(), "hello");
  TDBFDBase::ReleaseBlobValue(v);
}

// ---------------------------------------------------------------------------------------------

TEST(DBFDBaseOpen, ReadsHeaderAndDescriptors) {
  TempFolder dir;
  PeopleTable().Write(dir.File("people.dbf"));
  auto t = OpenTable(dir.Path(), "people");
  ASSERT_EQ(t->GetFieldCount(), 5);
  EXPECT_EQ(t->GetFieldName(0), "NAME");
  EXPECT_EQ(t->GetFieldOffset(1), 11);
  EXPECT_EQ(t->GetFieldByteSize(2), 10);
  EXPECT_EQ(t->GetRecordCount(), 3);
  EXPECT_EQ(t->IndexOfField("price"), 2);
  EXPECT_EQ(t->IndexOfField("nope"), -1);
  EXPECT_EQ(t->DataOffset, 32 + 5 * 32 + 1);
  EXPECT_FALSE(t->GetHasMemo());

  int32_t counter = 1;
  TVirtualFieldDesc desc;
  t->GetFieldDesc(2, counter, desc);
  EXPECT_EQ(desc.Name, "PRICE");
  EXPECT_EQ(desc.SubType, dbfNumeric);
  EXPECT_EQ(desc.Length, 10);
  EXPECT_EQ(desc.Scale, 2);
  EXPECT_EQ(desc.DataType, dkFloat);
  t->GetFieldDesc(1, counter, desc);
  EXPECT_EQ(desc.DataType, dkBigInt);
  t->IdentifierCase = icLower;
  t->GetFieldDesc(3, counter, desc);
  EXPECT_EQ(desc.Name, "born");
  EXPECT_EQ(desc.DataType, dkDate);
}

TEST(DBFDBaseOpen, DamagedHeadersGiveClearErrors) {
  TempFolder dir;
  const std::string f = dir.File("bad.dbf");
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    std::string message;
  };
  auto base = [] {
    DbfBuilder b(0x03);
    b.Field("A", 'C', 5).Field("B", 'N', 4).Record({"x", "1"});
    return b;
  };
  std::vector<Case> cases = {
      {"header shorter than 32 bytes",
       {0x03, 0, 0, 0, 1, 0, 0, 0, 65, 0, 10, 0},
       "Error reading file header: " + f + " (file size 12, read 12)"},
      {"record size 0", base().RecordSize(0).Bytes(), "Invalid record size (0): " + f},
      {"fields past the record", base().RecordSize(6).Bytes(),
       "Field \"B\" does not fit the record size 6 (" + f + ")."},
      {"header size beyond the file", base().HeaderSize(4000).Bytes(),
       "Invalid header size (4000): " + f},
      {"C of 255",
       [] {
         DbfBuilder b(0x03);
         b.Field("A", 'C', 255);
         return b.Bytes();
       }(),
       "Field \"A\" of type \"C\" has a wrong size 255 (" + f + ")."},
      {"type byte 0",
       [] {
         DbfBuilder b(0x03);
         b.Field("A", '\0', 1);
         return b.Bytes();
       }(),
       "Type \"0\" of the field \"A\" is not allowed for a table of type dBaseIII in file " + f},
      {"letter not allowed",
       [] {
         DbfBuilder b(0x03);
         b.Field("A", 'I', 4);
         return b.Bytes();
       }(),
       "Type \"I\" of the field \"A\" is not allowed for a table of type dBaseIII in file " + f},
      {"N of 33",
       [] {
         DbfBuilder b(0x03);
         b.Field("A", 'N', 33);
         return b.Bytes();
       }(),
       "Field \"A\" of type \"N\" has a wrong size 33 (" + f + ")."},
  };
  for (const Case& c : cases) {
    WriteFileBytes(f, c.bytes);
    auto t = TDBFDBase::Create(dir.Path(), "bad", dfdBaseIII);
    EXPECT_EQ(MessageOf([&] { t->Open(); }), c.message) << c.what;
    EXPECT_FALSE(t->IsOpen()) << c.what;
  }
  // Descriptors cut off by the end of the file.
  std::vector<uint8_t> cut = base().HeaderSize(200).Bytes();
  cut.resize(70);
  WriteFileBytes(f, cut);
  auto t = TDBFDBase::Create(dir.Path(), "bad", dfdBaseIII);
  EXPECT_EQ(MessageOf([&] { t->Open(); }), "Invalid header size (200): " + f);
}

// Every prefix of a table and every single-byte corruption of its header and descriptors:
// opening and reading either works or raises, and never touches memory outside the buffers
// (the sanitizer build checks that).
TEST(DBFDBaseOpen, DamagedFilesNeverReadOutOfBounds) {
  TempFolder dir;
  const std::vector<uint8_t> good = PeopleTable().Bytes();
  auto exercise = [&](const std::vector<uint8_t>& bytes, bool ignore) {
    WriteFileBytes(dir.File("d.dbf"), bytes);
    try {
      auto t = TDBFDBase::Create(dir.Path(), "d", dfdBaseIII);
      t->IgnoreMetadataErrors = ignore;
      t->IgnoreDataErrors = ignore;
      t->IgnoreBrokenTables = ignore;
      t->Open();
      t->OpenFile(true, false);
      int guard = 0;
      for (t->First(); !t->Eof() && guard < 50; t->Next(), ++guard) {
        if (!t->ReadRecord()) break;
        for (int i = 0; i < t->GetFieldCount(); ++i) {
          Variant v;
          try {
            t->IsFieldNull(i);
            t->ReadFieldValue(v, i);
          } catch (const Exception&) {
          }
          TDBFDBase::ReleaseBlobValue(v);
        }
      }
    } catch (const Exception&) {
    }
  };
  for (size_t n = 0; n < good.size(); ++n)
    exercise(std::vector<uint8_t>(good.begin(), good.begin() + static_cast<long>(n)), n % 2 == 0);
  const size_t headerArea = 32 + 5 * 32 + 1;
  for (size_t at = 0; at < headerArea; ++at) {
    for (uint8_t value : {uint8_t(0x00), uint8_t(0xFF), uint8_t(0x0D), uint8_t('N')}) {
      std::vector<uint8_t> bad = good;
      bad[at] = value;
      exercise(bad, (at + value) % 2 == 0);
    }
  }
}

TEST(DBFDBaseOpen, OptionsRelaxOnlyWhatTheySay) {
  TempFolder dir;
  auto open = [&](DbfBuilder b, bool ignoreMeta, bool ignoreBroken) {
    b.Write(dir.File("t.dbf"));
    auto t = TDBFDBase::Create(dir.Path(), "t", dfdBaseIII);
    t->IgnoreMetadataErrors = ignoreMeta;
    t->IgnoreBrokenTables = ignoreBroken;
    t->Open();
    return t;
  };
  DbfBuilder c255(0x03);
  c255.Field("A", 'C', 255).Record({"x"});
  EXPECT_EQ(open(c255, true, false)->GetFieldCount(), 1);
  DbfBuilder broken(0x03);
  broken.Field("A", 'C', 3).RecordSize(0);
  EXPECT_EQ(open(broken, false, true)->GetFieldCount(), 0);
  DbfBuilder zero(0x03);
  zero.Field("A", '\0', 1);
  EXPECT_THROW(open(zero, true, false), Exception);
  DbfBuilder pic(0x30);
  pic.Field("A", 'P', 4);
  EXPECT_EQ(MessageOf([&] { open(pic, true, false); }),
            "Field \"A\" is a picture field (type P), which is not supported, in file " + dir.File("t.dbf"));
  DbfBuilder unknown(0x03);
  unknown.Field("A", 'X', 4);
  EXPECT_EQ(MessageOf([&] { open(unknown, true, false); }),
            "Unknown type X of the field \"A\" in file " + dir.File("t.dbf"));
  // O fields are always decoded as eight bytes: no other length opens, whatever the options.
  DbfBuilder o(0x8B);
  o.Field("A", 'O', 4);
  EXPECT_THROW(open(o, true, false), Exception);
  // Without a terminator the descriptors end at the header size.
  DbfBuilder noTerm(0x03);
  noTerm.Field("A", 'C', 2).Field("B", 'C', 2).HeaderSize(64).RecordSize(3);
  std::vector<uint8_t> bytes = noTerm.Bytes();
  bytes.resize(64);
  bytes.push_back(' ');
  bytes.push_back('x');
  bytes.push_back('y');
  WriteFileBytes(dir.File("t.dbf"), bytes);
  auto t = TDBFDBase::Create(dir.Path(), "t", dfdBaseIII);
  t->Open();
  EXPECT_EQ(t->GetFieldCount(), 1);
}

TEST(DBFDBaseOpen, OpenFileReopensOnlyWhenFlagsChange) {
  TempFolder dir;
  PeopleTable().Write(dir.File("p.dbf"));
  auto t = OpenTable(dir.Path(), "p");
  TStream* first = t->GetStream();
  t->OpenFile(true, false);
  EXPECT_EQ(t->GetStream(), first);
  TDBFDBaseTestPeer::UndoLog(*t).push_back({0, taDeleted, {}});
  t->OpenFile(false, false);
  EXPECT_TRUE(t->IsOpen());
  EXPECT_FALSE(t->OpenReadOnly);
  // The undo log survives a reopen: only ClearUndoLog empties it.
  EXPECT_EQ(TDBFDBaseTestPeer::UndoLog(*t).size(), 1u);
  t->ClearUndoLog();
  EXPECT_TRUE(TDBFDBaseTestPeer::UndoLog(*t).empty());
  // Inside a transaction the read-write stream also serves reads: no other writer gets in.
  t->SetInTransaction(true);
  TStream* writable = t->GetStream();
  t->OpenFile(true, false);
  EXPECT_EQ(t->GetStream(), writable);
  EXPECT_FALSE(t->OpenReadOnly);
}

TEST(DBFDBaseOpen, MissingMemoFileLeavesNothingHalfOpen) {
  TempFolder dir;
  DbfBuilder b(0x83);
  b.Field("NOTE", 'M', 10).Record({"         1"});
  b.Write(dir.File("m.dbf"));
  auto t = TDBFDBase::Create(dir.Path(), "m", dfdBaseIII);
  t->Open();
  EXPECT_TRUE(t->GetHasMemo());
  EXPECT_THROW(t->OpenFile(true, false), EFOpenError);
  EXPECT_FALSE(t->IsOpen());
  EXPECT_THROW(t->OpenFile(true, false), EFOpenError);
}

// A FoxPro-like table class made the way the variants are: overriding the memo class and its
// file extension. It shows the base class's record layer working through the overrides.
class TestFoxProTable : public TDBFDBase {
 public:
  TestFoxProTable(const std::string& folder, const std::string& name)
      : TDBFDBase(folder, name, dfFoxPro2) {
    Format = dfFoxPro2;
  }
  TDBFMemoFormat GetMemoFileClass() override { return mfFoxPro; }
  std::string GetMemoFileExt() override { return ".FPT"; }
  bool IsTypeAllowed(char letter) override { return DBFIsTypeAllowed(dfVisualFoxPro, letter); }
};

// Every header layout, written and read back with the base letters.
TEST(DBFDBaseOpen, EveryHeaderLayoutWritesAndReadsBack) {
  struct Layout {
    uint8_t version;
    uint8_t tableFlags;
    size_t backlink;
    bool fox;
  } layouts[] = {{0x03, 0, 0, false},    {0x83, 0, 0, false},   {0x8B, 0, 0, false},
                 {0xF5, 0x02, 0, true},  {0x30, 0, 263, false}, {0x31, 0, 263, false},
                 {0x32, 0x02, 263, true}};
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(int(layout.version));
    TempFolder dir;
    const bool memo = layout.version == 0x83 || layout.version == 0x8B || layout.fox;
    DbfBuilder b(layout.version);
    b.Flags(layout.tableFlags).Backlink(layout.backlink);
    b.Field("NAME", 'C', 8)
        .Field("QTY", 'N', 6)
        .Field("RATE", 'F', 8, 3)
        .Field("DAY", 'D', 8)
        .Field("OK", 'L', 1);
    if (memo) b.Field("NOTE", 'M', 10);
    b.Record({"first", "    12", "   1.500", "20240101", "F", "          "});
    b.Write(dir.File("t.dbf"));
    if (layout.fox) {
      std::vector<uint8_t> fpt(512, 0);
      fpt[3] = 8;  // next free block (big-endian), 64-byte blocks
      fpt[7] = 64;
      WriteFileBytes(dir.File("t.fpt"), fpt);
    } else if (memo) {
      std::vector<uint8_t> dbt(512, 0);
      dbt[0] = 1;
      WriteFileBytes(dir.File("t.dbt"), dbt);
    }
    std::unique_ptr<TDBFDBase> t;
    if (layout.fox)
      t = std::make_unique<TestFoxProTable>(dir.Path(), "t");
    else
      t = TDBFDBase::Create(dir.Path(), "t", dfdBaseIII);
    t->IgnoreMetadataErrors = true;  // F outside dBase III
    t->Open();
    EXPECT_EQ(t->DataOffset, 32 + (memo ? 6 : 5) * 32 + 1);
    EXPECT_EQ(t->GetHasMemo(), memo);
    if (layout.version == 0x8B) continue;  // its memo file is the dBase IV class's
    TVirtualValues row = {Text("second"), Int(-7), Dbl(0.125), Text("2024-12-31"), Text("T")};
    if (memo) row.push_back(Text("a memo"));
    t->AppendRecord(row);
    t->CloseFiles();
    t->OpenFile(true, false);
    EXPECT_EQ(t->GetRecordCount(), 2);
    t->SetRecNo(1);
    ASSERT_TRUE(t->ReadRecord());
    Variant v;
    t->ReadFieldValue(v, 0);
    EXPECT_EQ(v.AsString(), "second");
    t->ReadFieldValue(v, 1);
    EXPECT_EQ(v.AsInt64(), -7);
    t->ReadFieldValue(v, 2);
    EXPECT_DOUBLE_EQ(v.AsDouble(), 0.125);
    t->ReadFieldValue(v, 3);
    EXPECT_DOUBLE_EQ(v.AsDateTime(), EncodeDate(2024, 12, 31));
    t->ReadFieldValue(v, 4);
    EXPECT_TRUE(v.AsBoolean());
    if (memo) {
      t->ReadFieldValue(v, 5);
      TBlob* blob = dynamic_cast<TBlob*>(TSharedObject::FromVariant(v));
      ASSERT_NE(blob, nullptr);
      EXPECT_EQ(blob->GetAsString(), "a memo");
      TDBFDBase::ReleaseBlobValue(v);
    }
  }
}

// ---------------------------------------------------------------------------------------------

TEST(DBFDBaseValues, ReadsEveryBaseLetter) {
  TempFolder dir;
  PeopleTable().Write(dir.File("p.dbf"));
  auto t = OpenTable(dir.Path(), "p");
  t->First();
  ASSERT_TRUE(t->ReadRecord());
  Variant v;
  t->ReadFieldValue(v, 0);
  EXPECT_EQ(v.AsString(), "Ann");
  t->ReadFieldValue(v, 1);
  EXPECT_EQ(v.VType(), varInt64);
  EXPECT_EQ(v.AsInt64(), 42);
  t->ReadFieldValue(v, 2);
  EXPECT_DOUBLE_EQ(v.AsDouble(), 12.5);
  t->ReadFieldValue(v, 3);
  EXPECT_EQ(v.VType(), varDate);
  EXPECT_DOUBLE_EQ(v.AsDateTime(), EncodeDate(1980, 1, 31));
  t->ReadFieldValue(v, 4);
  EXPECT_TRUE(v.AsBoolean());
  EXPECT_FALSE(t->IsDeleted());

  // Blank fields are null.
  t->Next();
  ASSERT_TRUE(t->ReadRecord());
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(t->IsFieldNull(i)) << i;
    t->ReadFieldValue(v, i);
    EXPECT_TRUE(i == 0 ? v.AsString().empty() : v.IsNull()) << i;
  }

  // Left-aligned numbers teach the field its alignment; Y/N logicals their style.
  t->Next();
  ASSERT_TRUE(t->ReadRecord());
  EXPECT_TRUE(t->IsDeleted());
  EXPECT_FALSE(t->IsFieldNull(1));
  EXPECT_EQ(TDBFDBaseTestPeer::NumericAlignments(*t)[1], naLeft);
  t->ReadFieldValue(v, 1);
  EXPECT_EQ(v.AsInt64(), 7);
  t->ReadFieldValue(v, 4);
  EXPECT_FALSE(v.AsBoolean());
  // The first value read sets the write style.
  EXPECT_EQ(TDBFDBaseTestPeer::LogicalFormats(*t)[4], lfTrueFalse);
  t->Next();
  EXPECT_TRUE(t->Eof());
}

TEST(DBFDBaseValues, StoredValuesThatAreNotValid) {
  TempFolder dir;
  DbfBuilder b(0x03);
  b.Field("D", 'D', 8).Field("N", 'N', 6).Field("L", 'L', 1).Field("C", 'C', 4);
  b.Record({"20240230", "OUT", "?", std::string("a\0", 2)});
  b.Record({"2024AB01", "1x5", "X", "    "});
  b.Record({"00000000", "1,5", "t", ""});
  b.Write(dir.File("t.dbf"));
  auto t = OpenTable(dir.Path(), "t");
  Variant v;
  t->SetRecNo(0);
  ASSERT_TRUE(t->ReadRecord());
  EXPECT_THROW(t->ReadFieldValue(v, 0), EConvertError);  // 30 February
  t->ReadFieldValue(v, 1);
  EXPECT_EQ(v.AsDouble(), 0.0);  // "OUT"
  t->ReadFieldValue(v, 2);
  EXPECT_TRUE(v.IsNull());          // '?' is the unknown logical
  EXPECT_FALSE(t->IsFieldNull(3));  // a zero byte is a value

  t->SetRecNo(1);
  ASSERT_TRUE(t->ReadRecord());
  const std::string invalid = "Invalid data for the field \"%s\" in file " + t->GetFileName();
  EXPECT_EQ(MessageOf([&] { t->ReadFieldValue(v, 0); }), Format(invalid, {"D"}));
  EXPECT_EQ(MessageOf([&] { t->ReadFieldValue(v, 1); }), Format(invalid, {"N"}));
  EXPECT_EQ(MessageOf([&] { t->ReadFieldValue(v, 2); }), Format(invalid, {"L"}));
  EXPECT_TRUE(t->IsFieldNull(3));
  t->IgnoreDataErrors = true;
  t->ReadFieldValue(v, 0);
  EXPECT_EQ(v.AsDateTime(), 0.0);
  t->ReadFieldValue(v, 1);
  EXPECT_EQ(v.AsDouble(), 0.0);
  t->ReadFieldValue(v, 2);
  EXPECT_TRUE(v.IsEmpty());
  t->IgnoreDataErrors = false;

  t->SetRecNo(2);
  ASSERT_TRUE(t->ReadRecord());
  EXPECT_TRUE(t->IsFieldNull(0));
  t->ReadFieldValue(v, 0);
  EXPECT_TRUE(v.IsNull());
  t->ReadFieldValue(v, 1);
  EXPECT_DOUBLE_EQ(v.AsDouble(), 1.5);
  t->ReadFieldValue(v, 2);
  EXPECT_TRUE(v.AsBoolean());
}

// Dates read straight from their digits and through the general path agree; so do numbers held
// on the stack and (beyond 64 bytes of text, which only IgnoreMetadataErrors admits) on the heap.
TEST(DBFDBaseValues, DateDigitsAndLongNumbers) {
  struct Case {
    const char* text;
    int y, m, d;  // 0: no date (null); -1: invalid data
  };
  const Case cases[] = {
      {"20240229", 2024, 2, 29}, {"00010101", 1, 1, 1},    {"99991231", 9999, 12, 31},
      {"19000101", 1900, 1, 1},  {"00000000", 0, 0, 0},    {"        ", 0, 0, 0},
      {"20230229", -1, 0, 0},    {"20241301", -1, 0, 0},   {"20240100", -1, 0, 0},
      {"00000101", -1, 0, 0},    {"2024 1 5", 2024, 1, 5}, {" 2024010", -1, 0, 0},
      {"2024-1-5", -1, 0, 0},
  };
  TempFolder dir;
  DbfBuilder b(0x03);
  b.Field("D", 'D', 8).Field("N", 'N', 70, 2);
  const std::string big = "1" + std::string(62, '0') + ".5";
  for (const Case& c : cases)
    b.Record({c.text, std::string(70 - big.size(), ' ') + big});
  b.Write(dir.File("d.dbf"));
  auto t = OpenTable(dir.Path(), "d", true);
  Variant v;
  for (int r = 0; r < static_cast<int>(std::size(cases)); ++r) {
    const Case& c = cases[r];
    SCOPED_TRACE(c.text);
    t->SetRecNo(r);
    ASSERT_TRUE(t->ReadRecord());
    if (c.y == -1) {
      EXPECT_ANY_THROW(t->ReadFieldValue(v, 0));
    } else {
      t->ReadFieldValue(v, 0);
      if (c.y == 0) {
        EXPECT_TRUE(v.IsNull());
      } else {
        ASSERT_EQ(v.VType(), varDate);
        EXPECT_EQ(v.AsDateTime(), EncodeDate(c.y, c.m, c.d));
      }
    }
    t->ReadFieldValue(v, 1);
    EXPECT_EQ(v.AsDouble(), 1e62);
  }
}

// Number texts of every usual shape read as the C library's strtod reads them, bit for bit.
TEST(DBFDBaseValues, NumbersReadAsStrtodReadsThem) {
  const char* texts[] = {"0.00",  "-0.00", "12.34", "-12.34", "999999999999.99", "0.01",
                         "123456789012.345", "1234567890123456.7", "9007199254740993.0",
                         "0.3",   "-0.1",  "5.",    ".5",     "1.2.3",  "1e5",  "-",
                         "1,25",  "+4.5",  "  7.125", "3.14159265358979"};
  TempFolder dir;
  DbfBuilder b(0x03);
  b.Field("N", 'N', 20, 3);
  for (const char* text : texts) {
    std::string field(text);
    b.Record({std::string(20 - field.size(), ' ') + field});
  }
  b.Write(dir.File("n.dbf"));
  auto t = OpenTable(dir.Path(), "n");
  Variant v;
  for (int r = 0; r < static_cast<int>(std::size(texts)); ++r) {
    std::string text = texts[r];
    text.erase(0, text.find_first_not_of(' '));
    SCOPED_TRACE(text);
    t->SetRecNo(r);
    ASSERT_TRUE(t->ReadRecord());
    std::string parsed = text;
    const size_t sep = parsed.find_first_of(",.");
    if (sep != std::string::npos) parsed[sep] = '.';
    char* end = nullptr;
    const double expected = std::strtod(parsed.c_str(), &end);
    const bool valid = !parsed.empty() && *end == '\0' && parsed.find_first_of("eE") == std::string::npos;
    if (!valid || parsed[0] == '+' || parsed == "-") {
      // Left to the general parser, whose verdict on such texts the other tests pin down.
      continue;
    }
    t->ReadFieldValue(v, 0);
    ASSERT_EQ(v.VType(), varDouble);
    const double got = v.AsDouble();
    EXPECT_EQ(std::memcmp(&got, &expected, sizeof got), 0) << got << " != " << expected;
  }
}

TEST(DBFDBaseValues, NumbersAreStoredExactlyOrRefused) {
  TempFolder dir;
  DbfBuilder b(0x03);
  b.Field("A", 'N', 10, 2).Field("B", 'N', 5).Field("BIG", 'N', 20).Field("S", 'N', 10, 5);
  b.Write(dir.File("t.dbf"));
  auto t = OpenTable(dir.Path(), "t");
  t->RecordBytes().assign(t->RecordBytes().size(), ' ');
  struct Case {
    int field;
    TVirtualValue value;
    std::string stored;  // empty: the write must fail
  };
  std::vector<Case> cases = {
      {0, Dbl(1.5), "       1.5"},
      {0, Dbl(3.14159), "      3.14"},
      {0, Dbl(-0.001), "         0"},
      {0, Int(5), "         5"},
      {0, Text(" 2.25 "), "      2.25"},
      {1, Int(12345), "12345"},
      {1, Int(-1234), "-1234"},
      {1, Int(123456), ""},
      {1, Dbl(12345678901.0), ""},
      {1, Dbl(-123456.0), ""},
      {1, Text("12a"), ""},
      {2, Int(9007199254740993LL), "    9007199254740993"},
      {2, Text("123456789012345678901"), ""},
      {2, Text("12345678901234567890"), "12345678901234567890"},
      {3, Dbl(0.00001), "   0.00001"},
      {3, Dbl(123456.123456), ""},  // 123456.12346 needs 12 places
      {3, Dbl(12.345678), "  12.34568"},
      {3, Null(), "          "},
  };
  for (Case& c : cases) {
    if (c.stored.empty()) {
      EXPECT_THROW(t->WriteFieldValue(c.field, c.value, true), Exception) << c.field;
      continue;
    }
    t->WriteFieldValue(c.field, c.value, true);
    EXPECT_EQ(FieldBytes(*t, c.field), c.stored);
  }
  // Large whole numbers read back with every digit.
  t->WriteFieldValue(2, cases[11].value, true);
  Variant v;
  t->ReadFieldValue(v, 2);
  EXPECT_EQ(v.AsInt64(), 9007199254740993LL);
  // A left-aligned field stays left-aligned.
  TDBFDBaseTestPeer::NumericAlignments(*t)[1] = naLeft;
  TVirtualValue seven = Int(7);
  t->WriteFieldValue(1, seven, true);
  EXPECT_EQ(FieldBytes(*t, 1), "7    ");
}

TEST(DBFDBaseValues, DatesLogicalsAndTextWrites) {
  TempFolder dir;
  DbfBuilder b(0x03);
  b.Field("D", 'D', 8).Field("L", 'L', 1).Field("C", 'C', 5);
  b.Write(dir.File("t.dbf"));
  auto t = OpenTable(dir.Path(), "t");
  struct Case {
    int field;
    TVirtualValue value;
    std::string stored;  // empty: the write must fail
  };
  TVirtualValue date;
  date.Value = Variant::FromDate(EncodeDate(2024, 5, 17));
  date.ValueType = vtFloat;
  TVirtualValue yes;
  yes.Value = Variant(true);
  yes.ValueType = TDBFDBase::GetValueKind(yes.Value);
  TVirtualValue wide;
  wide.SetWideText(u"\u00e9t\u00e9s");  // "étés": 6 UTF-8 bytes
  std::vector<Case> cases = {
      {0, Text("2024-05-17"), "20240517"},
      {0, Text("20240517"), "20240517"},
      {0, Text("2024-05-17 12:30:00"), "20240517"},
      {0, date, "20240517"},
      {0, Null(), "        "},
      {0, Text("2024/05/17"), ""},
      {0, Text("2023-02-29"), ""},
      {0, Int(20240517), ""},
      {1, yes, "T"},
      {1, Text("no"), "F"},
      {1, Null(), " "},
      {1, Text("maybe"), ""},
      {2, Text("abcdefg"), "abcde"},
      {2, Text("\u00e9t\u00e9s"), "\u00e9t\u00e9"},  // 6 bytes cut to 5
      {2, Text("a\u00e9t\u00e9"), "a\u00e9t "},      // never half a character
      {2, wide, "\u00e9t\u00e9"},
      {2, Int(5), ""},
  };
  for (Case& c : cases) {
    if (c.stored.empty()) {
      EXPECT_THROW(t->WriteFieldValue(c.field, c.value, true), Exception) << c.field;
      continue;
    }
    t->WriteFieldValue(c.field, c.value, true);
    EXPECT_EQ(FieldBytes(*t, c.field), c.stored) << c.field;
  }
  EXPECT_EQ(MessageOf([&] {
              TVirtualValue five = Int(5);
              t->WriteFieldValue(2, five, true);
            }),
            "Data type mismatch in field C");
  // Bytes and blobs go into a text field as they are, cut to its length.
  TVirtualValue bytes;
  bytes.SetBytes(std::vector<uint8_t>{'x', 0, 'y'});
  t->WriteFieldValue(2, bytes, true);
  EXPECT_EQ(FieldBytes(*t, 2), std::string("x\0y  ", 5));
  TRefPtr<TBlob> blob = TBlob::Create(false);
  blob->SetAsString("blob contents");
  TVirtualValue blobValue;
  blobValue.SetBlob(blob);
  t->WriteFieldValue(2, blobValue, true);
  EXPECT_EQ(FieldBytes(*t, 2), "blob ");
  TDBFDBaseTestPeer::LogicalFormats(*t)[1] = lfYesNo;
  t->WriteFieldValue(1, yes, true);
  EXPECT_EQ(FieldBytes(*t, 1), "Y");
}

TEST(DBFDBaseValues, DateTimeTextsAndKeyFieldValues) {
  TempFolder dir;
  PeopleTable().Write(dir.File("p.dbf"));
  auto t = OpenTable(dir.Path(), "p");
  const TDateTime noon = EncodeDate(2024, 5, 17) + 0.5;
  EXPECT_DOUBLE_EQ(t->StrToDateTimeDef("2024-05-17 12:00:00"), noon);
  EXPECT_DOUBLE_EQ(t->StrToDateTimeDef("2024-05-17T12:00:00"), noon);
  EXPECT_DOUBLE_EQ(t->StrToDateTimeDef("2024-05-17"), EncodeDate(2024, 5, 17));
  EXPECT_EQ(t->StrToDateTimeDef("17/05/2024"), 0.0);
  EXPECT_EQ(t->StrToDateTimeDef("tomorrow"), 0.0);

  t->First();
  ASSERT_TRUE(t->ReadRecord());
  Variant v;
  TVirtualValue keyed = Text("Zed");
  t->GetKeyFieldValue(v, &keyed, 0, "name");
  EXPECT_EQ(v.AsString(), "Zed       ");
  t->GetKeyFieldValue(v, &keyed, -1, "NAME");
  EXPECT_TRUE(v.IsNull());
  t->GetKeyFieldValue(v, &keyed, 1, "NAME");
  EXPECT_EQ(v.AsString(), "Ann       ");
  // A value about to be written stands for its field as the field will hold it: NULL and short
  // text padded with blanks, long text cut. A blank field is its blanks, a blank number 0.
  struct KeyedCase {
    TVirtualValue value;
    const char* field;
    Variant expected;
  };
  const KeyedCase keyedCases[] = {
      {Null(), "NAME", Variant(std::string(10, ' '))},
      {Text("Bartholomew Jr"), "NAME", Variant("Bartholome")},
      {Null(), "AGE", Variant(0.0)},
  };
  for (const KeyedCase& c : keyedCases) {
    const int field = t->IndexOfField(c.field);
    t->GetKeyFieldValue(v, &c.value, field, c.field);
    EXPECT_EQ(v.VType(), c.expected.VType()) << c.field;
    EXPECT_EQ(v, c.expected) << c.field;
  }
  t->Next();
  ASSERT_TRUE(t->ReadRecord());  // the blank record
  t->GetKeyFieldValue(v, &keyed, 4, "NAME");
  EXPECT_EQ(v, Variant(std::string(10, ' ')));
  t->GetKeyFieldValue(v, &keyed, 4, "AGE");
  EXPECT_EQ(v.VType(), varDouble);
  EXPECT_EQ(v, Variant(0.0));
  // A name the table lacks ("A AND B" joins to AANDB) is an error, never a read out of bounds.
  EXPECT_EQ(MessageOf([&] { t->GetKeyFieldValue(v, &keyed, 0, "AANDB"); }),
            "Field AANDB not found");
  EXPECT_THROW(t->ReadFieldValue(v, 5), Exception);
  EXPECT_THROW(t->ReadFieldValue(v, -1), Exception);
}

TEST(DBFDBaseValues, GetValueKindAndValueChanged) {
  EXPECT_EQ(TDBFDBase::GetValueKind(Variant()), vtNull);
  EXPECT_EQ(TDBFDBase::GetValueKind(Variant::Null()), vtNull);
  EXPECT_EQ(TDBFDBase::GetValueKind(Variant(true)), vtInteger);
  EXPECT_EQ(TDBFDBase::GetValueKind(Variant(int64_t(5))), vtInteger);
  EXPECT_EQ(TDBFDBase::GetValueKind(Variant(1.5)), vtFloat);
  EXPECT_EQ(TDBFDBase::GetValueKind(Variant::FromDate(3)), vtFloat);
  EXPECT_EQ(TDBFDBase::GetValueKind(Variant("x")), vtText);
  EXPECT_EQ(TDBFDBase::GetValueKind(Variant(u"x")), vtText);
  EXPECT_TRUE(TDBFDBase::ValueChanged(Null(), Text("a")));
  EXPECT_FALSE(TDBFDBase::ValueChanged(Text("a"), Text("a")));
  TVirtualValue ansi;
  ansi.SetAnsiText("a");
  EXPECT_FALSE(TDBFDBase::ValueChanged(Text("a"), ansi));
  EXPECT_TRUE(TDBFDBase::ValueChanged(Text("a"), Text("b")));
  EXPECT_TRUE(TDBFDBase::ValueChanged(Int(5), Int(7)));
  // Numbers compare by value whatever their kinds: a different number of another kind is a
  // change (the local indexes that follow the marks would go stale otherwise).
  struct NumberCase {
    TVirtualValue oldValue, newValue;
    bool changed;
  };
  TVirtualValue cur;
  cur.ValueType = vtFloat;
  cur.Value = Variant(Currency::FromRaw(12500));
  TVirtualValue date;
  date.ValueType = vtFloat;
  date.Value = Variant::FromDate(45429);  // 2024-05-17
  const NumberCase numbers[] = {
      {Dbl(5), Int(7), true},  {Dbl(5), Int(5), false},   {Dbl(1.25), Text("1.25"), false},
      {cur, Dbl(1.25), false}, {cur, Int(1), true},
      {Int(9007199254740993), Dbl(9007199254740992.0), true},
      {date, Text("2024-05-17"), false}, {date, Text("20240517"), false}, {date, Dbl(45429), false},
      {date, Text("2024-05-18"), true},  {Text("1"), Int(1), true},
  };
  for (const NumberCase& c : numbers)
    EXPECT_EQ(TDBFDBase::ValueChanged(c.oldValue, c.newValue), c.changed)
        << VarToStr(c.oldValue.Value) << " / " << VarToStr(c.newValue.Value);
}

// ---------------------------------------------------------------------------------------------

TEST(DBFDBaseRecords, HeaderCountingMoreRecordsIsCorrectedAtTheEndByte) {
  TempFolder dir;
  DbfBuilder b(0x03);
  b.Field("A", 'C', 2).Record({"a"}).Record({"b"}).RecordCount(10);
  b.Write(dir.File("t.dbf"));
  auto t = OpenTable(dir.Path(), "t");
  t->SetRecNo(2);
  EXPECT_FALSE(t->ReadRecord());  // read-only: corrected in memory only
  EXPECT_EQ(t->GetRecordCount(), 2);
  EXPECT_EQ(ReadFileBytes(dir.File("t.dbf"))[4], 10);
  // Open for writing beside other writers: their count, in memory only (the end may be a
  // rollback of theirs, and the count on disk theirs since). Held against them: on disk too.
  for (bool held : {false, true}) {
    t->CloseFiles();
    t->OpenFile(false, false);
    t->SetInTransaction(held);
    t->SetRecNo(2);
    EXPECT_FALSE(t->ReadRecord());
    EXPECT_EQ(t->GetRecordCount(), 2);
    EXPECT_EQ(ReadFileBytes(dir.File("t.dbf"))[4], held ? 2 : 10);
    t->SetInTransaction(false);
  }
  // Without an end byte the data simply stops; past it the read fails.
  DbfBuilder c(0x03);
  c.Field("A", 'C', 2).Record({"a"}).RecordCount(5).NoEndByte();
  c.Write(dir.File("u.dbf"));
  auto u = OpenTable(dir.Path(), "u");
  u->SetRecNo(1);
  EXPECT_FALSE(u->ReadRecord());
  u->SetRecNo(3);
  u->SetRecordCount(5);
  EXPECT_EQ(MessageOf([&] { u->ReadRecord(); }),
            "Read 0 bytes instead of 3 (record 4 at offset 74 of " + dir.File("u.dbf") + ")");
}

TEST(DBFDBaseRecords, ALastRecordCutOffEndsTheScanOnlyWithIgnoreDataErrors) {
  // Three 9-byte records, the last cut off after 5 bytes (no end byte: the file simply stops).
  TempFolder dir;
  DbfBuilder b(0x03);
  b.Field("A", 'C', 8).Record({"one"}).Record({"two"}).Record({"three"}).NoEndByte();
  std::vector<uint8_t> bytes = b.Bytes();
  bytes.resize(bytes.size() - 4);
  WriteFileBytes(dir.File("t.dbf"), bytes);
  auto scan = [](TDBFDBase& t) {
    std::vector<std::string> seen;
    Variant v;
    for (t.First(); !t.Eof(); t.Next()) {
      if (!t.ReadRecord()) break;
      t.ReadFieldValue(v, 0);
      seen.push_back(v.AsString());
    }
    return seen;
  };
  {
    auto t = OpenTable(dir.Path(), "t");
    EXPECT_EQ(MessageOf([&] { scan(*t); }),
              "Read 5 bytes instead of 9 (record 3 at offset 83 of " + dir.File("t.dbf") + ")");
  }
  for (bool readOnly : {true, false}) {
    SCOPED_TRACE(readOnly ? "read-only" : "read-write");
    auto t = TDBFDBase::Create(dir.Path(), "t", dfdBaseIII);
    t->IgnoreDataErrors = true;
    t->Open();
    t->OpenFile(readOnly, false);
    EXPECT_EQ(scan(*t), (std::vector<std::string>{"one", "two"}));
    EXPECT_TRUE(t->Eof());
    EXPECT_EQ(t->GetRecordCount(), 2);
    // The partial record is never handed out, also when asked for directly.
    t->SetRecNo(2);
    EXPECT_FALSE(t->ReadRecord());
    EXPECT_EQ(ReadFileBytes(dir.File("t.dbf")), bytes);  // reading changes nothing on disk
  }
  // Records the file does not reach at all: the count falls to the complete records.
  {
    auto t = TDBFDBase::Create(dir.Path(), "t", dfdBaseIII);
    t->IgnoreDataErrors = true;
    t->Open();
    t->OpenFile(true, false);
    t->SetRecordCount(9);
    t->SetRecNo(6);
    EXPECT_FALSE(t->ReadRecord());
    EXPECT_EQ(t->GetRecordCount(), 2);
  }
  // An append after such a scan takes the partial record's place.
  auto t = TDBFDBase::Create(dir.Path(), "t", dfdBaseIII);
  t->IgnoreDataErrors = true;
  t->Open();
  t->OpenFile(false, false);
  scan(*t);
  TVirtualValues row = {Text("four")};
  t->AppendRecord(row);
  t->CloseFiles();
  auto again = OpenTable(dir.Path(), "t");
  EXPECT_EQ(scan(*again), (std::vector<std::string>{"one", "two", "four"}));
}

// A shared reader of t.dbf as `whole` (five 9-byte records), and then the file as another
// program's rollback of the last two leaves it: the header's count first, cut at `cutAt`, with
// the first record undone marked deleted where the cut left a byte of it.
std::unique_ptr<TDBFDBase> OpenThenCut(TempFolder& dir, const std::vector<uint8_t>& whole,
                                       size_t cutAt, uint8_t headerCount) {
  const size_t firstUndone = 32 + 32 + 1 + 3 * 9;
  WriteFileBytes(dir.File("t.dbf"), whole);
  auto t = OpenTable(dir.Path(), "t");
  t->OpenFile(true, false);
  EXPECT_EQ(t->GetRecordCount(), 5);
  std::vector<uint8_t> cut(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(cutAt));
  cut[4] = headerCount;
  if (cut.size() > firstUndone) cut[firstUndone] = '*';
  WriteFileBytes(dir.File("t.dbf"), cut);
  return t;
}

// Another program's rollback writes the header's old count, cuts the file and then writes the
// end byte. A shared reader that counted the records undone and reads one of them in between finds
// it gone: the scan ends at the records left, with no error. Where the header still counts the
// record, the file is damaged and the read fails as before.
TEST(DBFDBaseRecords, RecordsCutOffByAnotherProgramsRollbackAreGone) {
  TempFolder dir;
  DbfBuilder b(0x03);
  b.Field("A", 'C', 8);
  for (const char* name : {"one", "two", "three", "four", "five"}) b.Record({name});
  const std::vector<uint8_t> whole = b.Bytes();
  const size_t dataStart = 32 + 32 + 1;
  struct Case {
    const char* name;
    size_t cutAt;        // the file's size once cut, past the first three records
    uint8_t headerCount; // what the header says by then
    bool gone;
  };
  const Case cases[] = {
      {"cut before the end byte is written", dataStart + 3 * 9 + 1, 3, true},
      {"cut at the last record left", dataStart + 3 * 9, 3, true},
      {"cut inside a record undone", dataStart + 3 * 9 + 4, 3, true},
      {"header still counting the records", dataStart + 3 * 9 + 1, 5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = OpenThenCut(dir, whole, c.cutAt, c.headerCount);
    const std::vector<uint8_t> cut = ReadFileBytes(dir.File("t.dbf"));
    std::vector<std::string> seen;
    auto scan = [&] {
      for (t->First(); !t->Eof(); t->Next()) {
        if (!t->ReadRecord()) break;
        seen.push_back(t->GetFieldText(0));
      }
    };
    if (c.gone) {
      scan();
      EXPECT_EQ(seen, (std::vector<std::string>{"one", "two", "three"}));
      EXPECT_EQ(t->GetRecordCount(), 3);
      EXPECT_EQ(ReadFileBytes(dir.File("t.dbf")), cut);  // a reader writes nothing
    } else {
      EXPECT_NE(MessageOf(scan).find("Read 1 bytes instead of 9 (record 4"), std::string::npos)
          << MessageOf(scan);
    }
  }
}

// A stream that runs each step's `then` once, in turn, right after the first read at the step's
// offset (one that came up short, where the step asks so) once the step before it ran: what
// other programs did between a reader's looks at the file.
class TReadsThen : public TStream {
 public:
  struct TStep {
    int64_t At;
    bool OnlyShort;
    std::function<void()> Then;
  };
  TReadsThen(std::unique_ptr<TStream> inner, std::vector<TStep> steps)
      : Inner(std::move(inner)), Steps(std::move(steps)) {}
  int64_t Read(void* buffer, int64_t count) override {
    const int64_t at = Inner->Position();
    const int64_t n = Inner->Read(buffer, count);
    if (Next < Steps.size() && at == Steps[Next].At && (n < count || !Steps[Next].OnlyShort))
      Steps[Next++].Then();
    return n;
  }
  int64_t Write(const void* buffer, int64_t count) override { return Inner->Write(buffer, count); }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override { return Inner->Seek(offset, origin); }
  void SetSize(int64_t newSize) override { Inner->SetSize(newSize); }
  int64_t Size() override { return Inner->Size(); }

 private:
  std::unique_ptr<TStream> Inner;
  std::vector<TStep> Steps;
  size_t Next = 0;
};

// A dBase III table of one C(8) field, a record per name: 9-byte records from offset 65.
std::vector<uint8_t> NamesTable(std::initializer_list<const char*> names) {
  DbfBuilder b(0x03);
  b.Field("A", 'C', 8);
  for (const char* name : names) b.Record({name});
  return b.Bytes();
}

// Between a shared reader's read that another program's rollback cut short and its look at the
// header, another append may write records there again: the reader reads what stands there now
// rather than report a damaged file. The reader had counted the records undone, or had already
// lowered its count at an earlier record the cut took.
TEST(DBFDBaseRecords, ARecordWrittenAgainAfterACutIsReadAgain) {
  TempFolder dir;
  const std::vector<uint8_t> whole = NamesTable({"one", "two", "three", "four", "five"});
  const std::vector<uint8_t> again = NamesTable({"one", "two", "three", "six", "seven"});
  const size_t dataStart = 32 + 32 + 1;
  struct Case {
    const char* name;
    size_t cutAt;       // the file's size once cut: the header counts three records by then
    int64_t lowerAt;    // a record read first, found gone (-1: none)
    int64_t readAt;     // the record whose read the appends come after
    const char* found;  // what the read gives
  };
  const Case cases[] = {
      {"cut inside the record read", dataStart + 3 * 9 + 4, -1, 3, "six"},
      {"past the count an earlier cut lowered", dataStart + 3 * 9 + 1, 3, 4, "seven"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = OpenThenCut(dir, whole, c.cutAt, 3);
    if (c.lowerAt >= 0) {
      t->SetRecNo(c.lowerAt);
      EXPECT_FALSE(t->ReadRecord());
      EXPECT_EQ(t->GetRecordCount(), 3);
    }
    std::unique_ptr<TStream>& stream = TDBFDBaseTestPeer::Stream(*t);
    stream = std::make_unique<TReadsThen>(
        std::move(stream),
        std::vector<TReadsThen::TStep>{{static_cast<int64_t>(dataStart + c.readAt * 9), true,
                                        [&] { WriteFileBytes(dir.File("t.dbf"), again); }}});
    t->SetRecNo(c.readAt);
    std::string message = MessageOf([&] { ASSERT_TRUE(t->ReadRecord()); });
    EXPECT_EQ(message, "");
    EXPECT_EQ(t->GetFieldText(0), c.found);
    EXPECT_EQ(ReadFileBytes(dir.File("t.dbf")), again);  // a reader writes nothing
  }
}

// A reader that finds a record gone looks at the header's count and at the file's size apart;
// other programs may change the file between the two looks. Another append there, then its
// rollback, leaves a count read before the cut and a size read after it: the reader looks again
// rather than report a damaged file. And a reader that may write the table but does not hold it
// corrects its own count only: the file's count is the other writers', and one written from what
// it saw a moment ago would uncount a record appended since.
TEST(DBFDBaseRecords, AReaderTakesNoCountOfTheFileFromChangesBetweenItsLooks) {
  TempFolder dir;
  const std::vector<uint8_t> whole = NamesTable({"one", "two", "three", "four", "five"});
  const std::vector<uint8_t> three = NamesTable({"one", "two", "three"});
  const std::vector<uint8_t> fourth = NamesTable({"one", "two", "three", "six"});
  const int64_t dataStart = 32 + 32 + 1;
  const int64_t countAt = 4;
  const size_t cutAt = static_cast<size_t>(dataStart + 3 * 9 + 1);  // three records, end byte
  {
    SCOPED_TRACE("a statement appended and rolled back between the count and the size");
    auto t = OpenThenCut(dir, whole, cutAt, 3);
    const std::vector<uint8_t> cut = ReadFileBytes(dir.File("t.dbf"));
    std::unique_ptr<TStream>& stream = TDBFDBaseTestPeer::Stream(*t);
    stream = std::make_unique<TReadsThen>(
        std::move(stream),
        std::vector<TReadsThen::TStep>{
            {dataStart + 4 * 9, true, [&] { WriteFileBytes(dir.File("t.dbf"), whole); }},
            {countAt, false, [&] { WriteFileBytes(dir.File("t.dbf"), cut); }}});
    t->SetRecNo(4);
    bool read = true;
    EXPECT_EQ(MessageOf([&] { read = t->ReadRecord(); }), "");
    EXPECT_FALSE(read);
    EXPECT_EQ(t->GetRecordCount(), 3);
  }
  {
    SCOPED_TRACE("a shared reader open for writing, and an append after its look");
    WriteFileBytes(dir.File("t.dbf"), whole);
    auto t = OpenTable(dir.Path(), "t");
    t->OpenFile(false, false);
    ASSERT_EQ(t->GetRecordCount(), 5);
    WriteFileBytes(dir.File("t.dbf"), three);  // another program's rollback
    std::unique_ptr<TStream>& stream = TDBFDBaseTestPeer::Stream(*t);
    stream = std::make_unique<TReadsThen>(
        std::move(stream),
        std::vector<TReadsThen::TStep>{
            {dataStart + 3 * 9, true, [&] { WriteFileBytes(dir.File("t.dbf"), fourth); }}});
    t->SetRecNo(3);
    EXPECT_FALSE(t->ReadRecord());  // the end of the table as the read found it
    EXPECT_EQ(t->GetRecordCount(), 3);
    EXPECT_EQ(ReadFileBytes(dir.File("t.dbf")), fourth);  // the append stays counted
  }
}

TEST(DBFDBaseValues, ALetterOnlyIgnoreMetadataErrorsAdmitsReadsAsNullWithIgnoreDataErrors) {
  TempFolder dir;
  DbfBuilder b(0x03);
  b.Field("Y", 'Y', 8).Field("C", 'C', 3);
  b.Record({std::string("\x10\x27\0\0\0\0\0\0", 8), "abc"});
  b.Write(dir.File("t.dbf"));
  EXPECT_THROW(OpenTable(dir.Path(), "t"), Exception);  // not a dBase III letter
  auto t = OpenTable(dir.Path(), "t", true);
  t->First();
  ASSERT_TRUE(t->ReadRecord());
  Variant v;
  EXPECT_EQ(MessageOf([&] { t->IsFieldNull(0); }), "Unknown type Y");
  EXPECT_EQ(MessageOf([&] { t->ReadFieldValue(v, 0); }), "Unknown type Y");
  t->IgnoreDataErrors = true;
  EXPECT_TRUE(t->IsFieldNull(0));
  v = Variant("stale");
  t->ReadFieldValue(v, 0);
  EXPECT_TRUE(v.IsEmpty());
  t->ReadFieldValue(v, 1);
  EXPECT_EQ(v.AsString(), "abc");  // the other fields read as ever
}

TEST(DBFDBaseRecords, AppendAfterAnOvercountingHeaderLeavesNoHole) {
  TempFolder dir;
  DbfBuilder b(0x03);
  b.Field("A", 'C', 2).Record({"a"}).Record({"b"}).RecordCount(10);
  b.Write(dir.File("t.dbf"));
  auto t = OpenTable(dir.Path(), "t");
  TVirtualValues row = {Text("c")};
  t->AppendRecord(row);
  EXPECT_EQ(t->GetRecordCount(), 3);
  std::vector<uint8_t> bytes = ReadFileBytes(dir.File("t.dbf"));
  EXPECT_EQ(bytes.size(), 32u + 32 + 1 + 3 * 3 + 1);
  EXPECT_EQ(bytes[4], 3);
  EXPECT_EQ(std::string(bytes.end() - 4, bytes.end() - 1), " c ");
}

TEST(DBFDBaseRecords, ReadsThroughASwappedInStream) {
  TempFolder dir;
  PeopleTable().Write(dir.File("p.dbf"));
  auto t = OpenTable(dir.Path(), "p");
  auto copy = std::make_unique<TMemoryStream>();
  copy->LoadFromFile(dir.File("p.dbf"));
  copy->Seek(10 + 0, soBeginning);  // the copy's own position does not matter
  std::unique_ptr<TStream> file = t->SetStream(std::move(copy));
  ASSERT_NE(file, nullptr);
  t->SetRecNo(0);
  ASSERT_TRUE(t->ReadRecord());
  EXPECT_EQ(t->GetFieldText(0), "Ann");
  std::unique_ptr<TStream> memory = t->SetStream(std::move(file));
  EXPECT_NE(dynamic_cast<TMemoryStream*>(memory.get()), nullptr);
}

// A stream whose writes at the header fail (an I/O error once the record is down).
class HeaderWriteFails : public TMemoryStream {
 public:
  int64_t Write(const void* buffer, int64_t count) override {
    if (Position() == 0) throw EWriteError("Stream write error");
    return TMemoryStream::Write(buffer, count);
  }
};

// An append whose header update fails is not counted: the table still has the records the
// file's header counts.
TEST(DBFDBaseRecords, AppendWhoseHeaderWriteFailsIsNotCounted) {
  TempFolder dir;
  PeopleTable().Write(dir.File("p.dbf"));
  auto t = OpenTable(dir.Path(), "p");
  t->OpenFile(false, false);
  auto stream = std::make_unique<HeaderWriteFails>();
  const std::vector<uint8_t> bytes = ReadFileBytes(dir.File("p.dbf"));
  stream->TMemoryStream::Write(bytes.data(), static_cast<int64_t>(bytes.size()));
  std::unique_ptr<TStream> file = t->SetStream(std::move(stream));
  TVirtualValues row = {Text("Dee"), Null(), Null(), Null(), Null()};
  EXPECT_THROW(t->AppendRecord(row), EWriteError);
  EXPECT_EQ(t->GetRecordCount(), 3);
  t->SetStream(std::move(file));
}

TEST(DBFDBaseRecords, AppendUpdateDelete) {
  TempFolder dir;
  PeopleTable().Write(dir.File("p.dbf"));
  auto t = OpenTable(dir.Path(), "p");
  t->First();
  ASSERT_TRUE(t->ReadRecord());  // the new record must not inherit these bytes
  TVirtualValues values = {Text("Cy"), Null(), Dbl(9.75), Null(), Null()};
  t->AppendRecord(values);
  EXPECT_EQ(t->GetRecordCount(), 4);
  std::vector<uint8_t> bytes = ReadFileBytes(t->GetFileName());
  EXPECT_EQ(bytes.back(), 0x1A);
  EXPECT_EQ(bytes[4], 4);
  t->SetRecNo(3);
  ASSERT_TRUE(t->ReadRecord());
  EXPECT_EQ(std::string(t->RecordBytes().begin(), t->RecordBytes().end()),
            std::string(" Cy") + std::string(8 + 5, ' ') + "      9.75" + std::string(9, ' '));

  TVirtualValues changes = {Text("Ann"), Int(43), Null(), Text("1980-01-31"), Text("T")};
  t->SetRecNo(0);
  t->UpdateRecord(changes);
  EXPECT_EQ(changes[0].ChangeKind, ckNone);  // same text
  EXPECT_EQ(changes[1].ChangeKind, ckUpdated);
  EXPECT_EQ(changes[1].OldValue.AsInt64(), 42);
  EXPECT_EQ(changes[2].ChangeKind, ckUpdated);
  t->SetRecNo(0);
  ASSERT_TRUE(t->ReadRecord());
  Variant v;
  t->ReadFieldValue(v, 1);
  EXPECT_EQ(v.AsInt64(), 43);
  EXPECT_TRUE(t->IsFieldNull(2));

  t->SetRecNo(0);
  t->SetDeleted(true);
  t->SetRecNo(0);
  ASSERT_TRUE(t->ReadRecord());
  EXPECT_TRUE(t->IsDeleted());
}

// Two table objects on one file without sharing rules (cmUnsafe), both keeping it open: each
// append goes after the records the other added, never over them.
TEST(DBFDBaseRecords, AppendsOfTwoOpenTableObjectsKeepEachOther) {
  TempFolder dir;
  PeopleTable().Write(dir.File("p.dbf"));
  std::unique_ptr<TDBFDBase> a = TDBFDBase::Create(dir.Path(), "p", dfdBaseIII);
  std::unique_ptr<TDBFDBase> b = TDBFDBase::Create(dir.Path(), "p", dfdBaseIII);
  for (TDBFDBase* t : {a.get(), b.get()}) {
    t->ConnectMode = cmUnsafe;
    t->Open();
    t->OpenFile(false, false);
  }
  TVirtualValues first = {Text("Dee"), Null(), Null(), Null(), Null()};
  TVirtualValues second = {Text("Eve"), Null(), Null(), Null(), Null()};
  a->AppendRecord(first);
  b->AppendRecord(second);
  a.reset();
  b.reset();
  auto t = OpenTable(dir.Path(), "p");
  ASSERT_EQ(t->GetRecordCount(), 5);
  for (int r : {3, 4}) {
    t->SetRecNo(r);
    ASSERT_TRUE(t->ReadRecord());
    Variant v;
    t->ReadFieldValue(v, 0);
    EXPECT_EQ(v.AsString(), r == 3 ? "Dee" : "Eve");
  }
}

// A table of `count` records NAME C(10) = "R<n>", QTY N(6) = n: large enough for a scan to cross
// many blocks of the file.
void WriteNumberedTable(const std::string& path, int count) {
  DbfBuilder b(0x03);
  b.Field("NAME", 'C', 10).Field("QTY", 'N', 6);
  for (int n = 0; n < count; ++n) {
    std::string qty = std::to_string(n);
    b.Record({"R" + std::to_string(n), std::string(6 - qty.size(), ' ') + qty});
  }
  b.Write(path);
}

std::string NameAt(TDBFDBase& t) {
  Variant v;
  t.ReadFieldValue(v, 0);
  return v.VType() == varNull ? std::string("<null>") : v.AsString();
}

// What a scan sees of changes made while it runs: the record count is the one read when the file
// was opened, so records that another writer appends in the meantime are not visited (they are
// once the file is opened again); this table object's own updates, deletions, appends and
// rollbacks are seen by the records the scan reaches after them.
TEST(DBFDBaseRecords, AScanSeesChangesMadeDuringItAsTheyWereWritten) {
  constexpr int kCount = 5000;  // 17 bytes a record: about 85 KB
  TempFolder dir;
  const std::string path = dir.File("n.dbf");

  // Another table object (no sharing rules) appends while the scan is at record 10.
  {
    WriteNumberedTable(path, kCount);
    std::unique_ptr<TDBFDBase> a = TDBFDBase::Create(dir.Path(), "n", dfdBaseIII);
    std::unique_ptr<TDBFDBase> b = TDBFDBase::Create(dir.Path(), "n", dfdBaseIII);
    a->ConnectMode = cmUnsafe;
    b->ConnectMode = cmUnsafe;
    a->Open();
    a->OpenFile(true, false);
    b->Open();
    b->OpenFile(false, false);
    int seen = 0;
    for (a->First(); !a->Eof(); a->Next()) {
      ASSERT_TRUE(a->ReadRecord());
      ASSERT_EQ(NameAt(*a), "R" + std::to_string(seen));
      if (seen == 10) {
        TVirtualValues added = {Text("NEW"), Int(1)};
        b->AppendRecord(added);
      }
      ++seen;
    }
    EXPECT_EQ(seen, kCount);
    a->CloseFiles();
    a->OpenFile(true, false);
    ASSERT_EQ(a->GetRecordCount(), kCount + 1);
    a->SetRecNo(kCount);
    ASSERT_TRUE(a->ReadRecord());
    EXPECT_EQ(NameAt(*a), "NEW");
  }

  // A program that honours no locks appends a record and counts it in the header mid-scan.
  {
    WriteNumberedTable(path, kCount);
    auto a = OpenTable(dir.Path(), "n");
    int seen = 0;
    for (a->First(); !a->Eof(); a->Next()) {
      ASSERT_TRUE(a->ReadRecord());
      ASSERT_EQ(NameAt(*a), "R" + std::to_string(seen));
      if (seen == 2000) {
        std::vector<uint8_t> bytes = ReadFileBytes(path);
        bytes.pop_back();  // the end byte
        const std::string record = " FOREIGN        7";
        bytes.insert(bytes.end(), record.begin(), record.end());
        bytes.push_back(0x1A);
        StoreLE32(&bytes[4], kCount + 1);
        WriteFileBytes(path, bytes);
      }
      ++seen;
    }
    EXPECT_EQ(seen, kCount);
    a->CloseFiles();
    a->OpenFile(true, false);
    ASSERT_EQ(a->GetRecordCount(), kCount + 1);
    a->SetRecNo(kCount);
    ASSERT_TRUE(a->ReadRecord());
    EXPECT_EQ(NameAt(*a), "FOREIGN");
  }

  // The table object's own changes, made at points of the scan, for each sharing mode.
  for (TDBFConnectMode mode : {cmShared, cmExclusive, cmUnsafe}) {
    SCOPED_TRACE(static_cast<int>(mode));
    WriteNumberedTable(path, kCount);
    std::unique_ptr<TDBFDBase> t = TDBFDBase::Create(dir.Path(), "n", dfdBaseIII);
    t->ConnectMode = mode;
    t->Open();
    t->OpenFile(true, false);
    // Each change is to a record some way ahead of the scan, so that the scan has already read
    // past it into memory when it reaches it, or (the rollback) read the changed bytes.
    std::vector<std::string> names;
    bool deleted150 = false;
    for (t->First(); !t->Eof(); t->Next()) {
      ASSERT_TRUE(t->ReadRecord());
      const int64_t at = static_cast<int64_t>(names.size());
      names.push_back(NameAt(*t));
      if (at == 150) deleted150 = t->IsDeleted();
      if (at == 5) {
        TVirtualValues changed = {Text("CHANGED50"), Null()};
        t->SetRecNo(50);
        t->UpdateRecord(changed);
      } else if (at == 100) {
        t->SetRecNo(150);
        t->SetDeleted(true);
      } else if (at == 300) {
        t->ClearUndoLog();
        t->SetInTransaction(true);
        TVirtualValues changed = {Text("GONE"), Null()};
        t->SetRecNo(350);
        t->UpdateRecord(changed);
      } else if (at == 340) {
        t->RollbackUndoLog();
        t->ClearUndoLog();
        t->SetInTransaction(false);
      } else if (at == 4000) {
        TVirtualValues added = {Text("MINE"), Int(2)};
        t->AppendRecord(added);
      } else {
        continue;
      }
      t->SetRecNo(at);
    }
    ASSERT_EQ(names.size(), static_cast<size_t>(kCount + 1));
    EXPECT_EQ(names[50], "CHANGED50");
    EXPECT_TRUE(deleted150);
    EXPECT_EQ(names[350], "R350");
    EXPECT_EQ(names[4999], "R4999");
    EXPECT_EQ(names[kCount], "MINE");
  }
}

TEST(DBFDBaseRecords, TablesWithoutDeletionByteRefuseDelete) {
  TempFolder dir;
  DbfBuilder b(0x75);
  b.NoDeletionByte().Field("A", 'C', 3).Record({"abc"});
  b.Write(dir.File("t.dbf"));
  auto t = TDBFDBase::Create(dir.Path(), "t", dfFoxPro2);
  t->DeletedFlagByte = false;
  t->Open();
  EXPECT_EQ(t->GetFieldOffset(0), 0);
  t->SetRecNo(0);
  t->OpenFile(true, false);
  ASSERT_TRUE(t->ReadRecord());
  EXPECT_FALSE(t->IsDeleted());
  EXPECT_EQ(MessageOf([&] { t->SetDeleted(true); }), "Operation is not supported by the database");
  Variant v;
  t->ReadFieldValue(v, 0);
  EXPECT_EQ(v.AsString(), "abc");
  // The same file read with a deletion byte has a field past the record.
  auto u = TDBFDBase::Create(dir.Path(), "t", dfFoxPro2);
  EXPECT_THROW(u->Open(), Exception);
}

// A dBase III table with a memo file, built by hand.
void WriteMemoTable(const TempFolder& dir) {
  DbfBuilder b(0x83);
  b.Field("ID", 'N', 4).Field("NOTE", 'M', 10);
  b.Record({"   1", "         1"}).Record({"   2", ""});
  b.Write(dir.File("m.dbf"));
  std::vector<uint8_t> memo(1024, 0);
  memo[0] = 2;
  std::string text = "first note";
  std::copy(text.begin(), text.end(), memo.begin() + 512);
  memo[512 + text.size()] = 0x1A;
  memo[512 + text.size() + 1] = 0x1A;
  WriteFileBytes(dir.File("m.dbt"), memo);
}

// A shared reader's scan takes memo values from blocks read ahead: values another writer adds
// and rewrites during the scan and before the next one are read as the records read name them.
TEST(DBFDBaseRecords, ASharedScanReadsAnotherWritersMemosAsItsRecordsNameThem) {
  TempFolder dir;
  WriteMemoTable(dir);
  constexpr int kCount = 400;  // 512-byte memo blocks: several blocks read ahead
  {
    auto t = OpenTable(dir.Path(), "m");
    for (int n = 2; n < kCount; ++n) {
      TVirtualValues added = {Int(n + 1), Text("note " + std::to_string(n))};
      t->AppendRecord(added);
    }
  }
  // A shared reader that finds a writer at the memo file reads beside it.
  auto writer = OpenedTable(TDBFDBase::Create(dir.Path(), "m", dfdBaseIII), false);
  auto reader = OpenTable(dir.Path(), "m");
  // The value at the block the record names, read on its own by another memo reader.
  TDBFMemoSettings plain;
  plain.OpenMode = fmOpenRead | fmShareDenyNone;
  auto memo = TDBFMemoFile::Create(mfdBaseIII, plain, dir.File("m.dbt"), false);
  memo->OpenFile();
  auto named = [&] {
    const std::string ref(reinterpret_cast<const char*>(reader->RecordBytes().data()) + 5, 10);
    const int32_t block = ref.find_first_not_of(' ') == std::string::npos ? 0 : std::stoi(ref);
    if (block == 0) return std::string("<none>");
    auto blob = TBlob::Create();
    memo->ReadValue(*blob, block, 0, false);
    return blob->GetAsString();
  };
  auto memoText = [&] {
    Variant v;
    reader->ReadFieldValue(v, 1);
    if (v.IsNull() || v.IsEmpty()) return std::string("<none>");
    std::string text = dynamic_cast<TBlob*>(TSharedObject::FromVariant(v))->GetAsString();
    TDBFDBase::ReleaseBlobValue(v);
    return text;
  };
  for (int scan = 0; scan < 2; ++scan) {
    SCOPED_TRACE(scan);
    reader->ReadHeader();  // as every scan starts
    std::vector<std::string> notes;
    for (reader->First(); !reader->Eof(); reader->Next()) {
      ASSERT_TRUE(reader->ReadRecord());
      const size_t at = notes.size();
      notes.push_back(memoText());
      ASSERT_EQ(notes.back(), named()) << at;
      if (scan == 0 && at == 100) {
        for (int n : {150, kCount - 1}) {
          TVirtualValues changed = {Int(n + 1), Text("changed " + std::to_string(n))};
          writer->SetRecNo(n);
          ASSERT_TRUE(writer->ReadRecord());
          writer->UpdateRecord(changed);
        }
        TVirtualValues added = {Int(kCount + 1), Text("added")};
        writer->AppendRecord(added);
      }
    }
    ASSERT_GE(notes.size(), static_cast<size_t>(kCount));
    EXPECT_EQ(notes[149], "note 149");
    // (Records this table object read ahead may still be the ones before the changes: their
    // values are the old ones, still in the file.)
    if (scan == 1) {
      ASSERT_EQ(notes.size(), static_cast<size_t>(kCount + 1));
      EXPECT_EQ(notes[kCount], "added");
    }
  }
}

// Memo values read one after another come from blocks read ahead; a value this table object
// writes during the scan is read as written.
TEST(DBFDBaseRecords, AScanReadsMemosAsTheyWereWritten) {
  TempFolder dir;
  WriteMemoTable(dir);
  constexpr int kCount = 400;  // 512-byte memo blocks: several blocks read ahead
  {
    auto t = OpenTable(dir.Path(), "m");
    for (int n = 2; n < kCount; ++n) {
      TVirtualValues added = {Int(n + 1), Text("note " + std::to_string(n))};
      t->AppendRecord(added);
    }
  }
  auto t = OpenTable(dir.Path(), "m");
  auto memoText = [&] {
    Variant v;
    t->ReadFieldValue(v, 1);
    if (v.IsNull() || v.IsEmpty()) return std::string("<none>");
    std::string text = dynamic_cast<TBlob*>(TSharedObject::FromVariant(v))->GetAsString();
    TDBFDBase::ReleaseBlobValue(v);
    return text;
  };
  std::vector<std::string> notes;
  for (t->First(); !t->Eof(); t->Next()) {
    ASSERT_TRUE(t->ReadRecord());
    const int64_t at = static_cast<int64_t>(notes.size());
    notes.push_back(memoText());
    if (at == 5) {
      TVirtualValues changed = {Int(51), Text("changed 50")};
      t->SetRecNo(50);
      t->UpdateRecord(changed);
      t->SetRecNo(at);
    }
  }
  ASSERT_EQ(notes.size(), static_cast<size_t>(kCount));
  EXPECT_EQ(notes[0], "first note");
  EXPECT_EQ(notes[1], "<none>");
  EXPECT_EQ(notes[49], "note 49");
  EXPECT_EQ(notes[50], "changed 50");
  EXPECT_EQ(notes[kCount - 1], "note " + std::to_string(kCount - 1));

  // A memo block that a rollback gives back and the next append fills again is read anew.
  TempFolder dir2;
  WriteMemoTable(dir2);
  std::unique_ptr<TDBFDBase> x = TDBFDBase::Create(dir2.Path(), "m", dfdBaseIII);
  x->ConnectMode = cmExclusive;
  x->Open();
  x->OpenFile(false, false);
  auto memoOf = [&](int64_t record) {
    x->SetRecNo(record);
    EXPECT_TRUE(x->ReadRecord());
    Variant v;
    x->ReadFieldValue(v, 1);
    std::string text = dynamic_cast<TBlob*>(TSharedObject::FromVariant(v))->GetAsString();
    TDBFDBase::ReleaseBlobValue(v);
    return text;
  };
  x->ClearUndoLog();
  x->SetInTransaction(true);
  TVirtualValues first = {Int(3), Text("rolled back")};
  x->AppendRecord(first);
  EXPECT_EQ(memoOf(2), "rolled back");
  x->RollbackUndoLog();
  x->ClearUndoLog();
  x->SetInTransaction(false);
  TVirtualValues second = {Int(3), Text("kept")};
  x->AppendRecord(second);
  EXPECT_EQ(memoOf(2), "kept");
}

TEST(DBFDBaseRecords, MemoValuesAreWrittenOnlyWhenChanged) {
  TempFolder dir;
  WriteMemoTable(dir);
  auto t = OpenTable(dir.Path(), "m");
  ASSERT_TRUE(t->GetHasMemo());
  auto memoSize = [&] { return fs::file_size(dir.File("m.dbt")); };
  const auto before = memoSize();
  TVirtualValues same = {Int(1), Text("first note")};
  t->SetRecNo(0);
  t->UpdateRecord(same);
  EXPECT_EQ(memoSize(), before);
  TVirtualValues other = {Int(1), Text("second")};
  t->SetRecNo(0);
  t->UpdateRecord(other);
  EXPECT_GT(memoSize(), before);
  t->SetRecNo(0);
  ASSERT_TRUE(t->ReadRecord());
  EXPECT_EQ(FieldBytes(*t, 1), "         2");
  Variant v;
  t->ReadFieldValue(v, 1);
  EXPECT_EQ(dynamic_cast<TBlob*>(TSharedObject::FromVariant(v))->GetAsString(), "second");
  TDBFDBase::ReleaseBlobValue(v);
  // A memo that changed is marked like any other value, with its old text.
  EXPECT_EQ(other[1].ChangeKind, ckUpdated);
  EXPECT_EQ(other[1].OldValue.AsString(), "first note");
  EXPECT_EQ(same[1].ChangeKind, ckNone);
  // Clearing the memo blanks the reference; the old value handed back is its text, not the
  // blob that is freed.
  TVirtualValues none = {Int(1), Null()};
  t->SetRecNo(0);
  t->UpdateRecord(none);
  EXPECT_EQ(none[1].ChangeKind, ckUpdated);
  EXPECT_EQ(none[1].OldValue.AsString(), "second");
  t->SetRecNo(0);
  ASSERT_TRUE(t->ReadRecord());
  EXPECT_TRUE(t->IsFieldNull(1));
}

TEST(DBFDBaseRecords, MemoTextInTheTableCodePageAndBinaryMemos) {
  TempFolder dir;
  DbfBuilder b(0x83);
  b.Driver(0xC9).Field("NOTE", 'M', 10).Field("PIC", 'G', 10);  // code page 1251
  b.Write(dir.File("e.dbf"));
  std::vector<uint8_t> memo(512, 0);
  memo[0] = 1;
  WriteFileBytes(dir.File("e.dbt"), memo);
  auto t = OpenTable(dir.Path(), "e", true);
  ASSERT_NE(t->Encoding, nullptr);
  TVirtualValue picture;
  picture.SetBytes(std::vector<uint8_t>{0x89, 'P', 'N', 'G', 0x00, 0xFF});
  TVirtualValues row = {Text("Привет"), picture};
  t->AppendRecord(row);
  const std::vector<uint8_t> stored = ReadFileBytes(dir.File("e.dbt"));
  ASSERT_GE(stored.size(), 512u + 6);
  EXPECT_EQ(std::vector<uint8_t>(stored.begin() + 512, stored.begin() + 518),
            (std::vector<uint8_t>{0xCF, 0xF0, 0xE8, 0xE2, 0xE5, 0xF2}));  // cp1251 bytes
  t->SetRecNo(0);
  ASSERT_TRUE(t->ReadRecord());
  Variant v;
  t->ReadFieldValue(v, 0);
  EXPECT_EQ(dynamic_cast<TBlob*>(TSharedObject::FromVariant(v))->GetAsString(), "Привет");
  TDBFDBase::ReleaseBlobValue(v);
  t->ReadFieldValue(v, 1);
  EXPECT_EQ(dynamic_cast<TBlob*>(TSharedObject::FromVariant(v))->GetAsBytes(),
            (TBytes{0x89, 'P', 'N', 'G', 0x00, 0xFF}));
  TDBFDBase::ReleaseBlobValue(v);
  // The same values again do not grow the memo file.
  const auto size = fs::file_size(dir.File("e.dbt"));
  t->SetRecNo(0);
  t->UpdateRecord(row);
  EXPECT_EQ(fs::file_size(dir.File("e.dbt")), size);
}

// Text the table's code page cannot hold is refused, in the record and in the memo file, rather
// than stored with '?' in place of its characters; the files stay as they were.
TEST(DBFDBaseRecords, TextTheCodePageCannotHoldIsRefused) {
  TempFolder dir;
  DbfBuilder b(0x83);
  b.Driver(0xC9).Field("NAME", 'C', 10).Field("NOTE", 'M', 10);  // code page 1251
  b.Write(dir.File("e.dbf"));
  std::vector<uint8_t> memo(512, 0);
  memo[0] = 1;
  WriteFileBytes(dir.File("e.dbt"), memo);
  auto t = OpenTable(dir.Path(), "e");
  ASSERT_NE(t->Encoding, nullptr);
  const auto table0 = ReadFileBytes(dir.File("e.dbf"));
  const std::vector<TVirtualValues> refused = {{Text("日本"), Text("мир")},
                                               {Text("Мир"), Text("мир 日本")}};
  for (TVirtualValues row : refused) {
    std::string message;
    try {
      t->AppendRecord(row);
    } catch (const EConvertError& e) {
      message = e.Message;
    }
    EXPECT_NE(message.find(row[0].Value.AsString() == "Мир" ? "NOTE" : "NAME"), std::string::npos)
        << message;
  }
  t->CloseFiles();
  EXPECT_EQ(ReadFileBytes(dir.File("e.dbf")), table0);
  EXPECT_EQ(ReadFileBytes(dir.File("e.dbt")), memo);
  // What the code page holds, '?' included, is written as before.
  TVirtualValues row = {Text("Мир?"), Text("мир?")};
  t->AppendRecord(row);
  t->SetRecNo(0);
  ASSERT_TRUE(t->ReadRecord());
  Variant v;
  t->ReadFieldValue(v, 0);
  EXPECT_EQ(v.AsString(), "Мир?");
}

TEST(DBFDBaseUndo, RollbackRestoresTheFilesByteForByte) {
  for (bool reopenBetween : {false, true}) {
    TempFolder dir;
    WriteMemoTable(dir);
    const auto table0 = ReadFileBytes(dir.File("m.dbf"));
    const auto memo0 = ReadFileBytes(dir.File("m.dbt"));
    auto t = OpenTable(dir.Path(), "m");
    t->ClearUndoLog();
    t->SetInTransaction(true);
    TVirtualValues added = {Int(3), Text("a new memo")};
    t->AppendRecord(added);
    if (reopenBetween) {
      t->SetInTransaction(false);  // a plain reopen, as a read after a write does
      t->OpenFile(true, false);
      t->SetInTransaction(true);
    }
    TVirtualValues changed = {Int(10), Text("changed memo")};
    t->SetRecNo(0);
    t->UpdateRecord(changed);
    if (reopenBetween) t->CloseFiles();
    t->SetRecNo(1);
    t->SetDeleted(true);
    EXPECT_EQ(TDBFDBaseTestPeer::UndoLog(*t).size(), 3u);
    EXPECT_NE(ReadFileBytes(dir.File("m.dbf")), table0);

    t->RollbackUndoLog();
    t->ClearUndoLog();
    t->SetInTransaction(false);
    t->CloseFiles();
    EXPECT_EQ(ReadFileBytes(dir.File("m.dbf")), table0) << reopenBetween;
    EXPECT_EQ(ReadFileBytes(dir.File("m.dbt")), memo0) << reopenBetween;
  }
}

TEST(DBFDBaseUndo, RollbackWhenAnotherWriterGrewTheFileKeepsTheirRecords) {
  TempFolder dir;
  PeopleTable().Write(dir.File("p.dbf"));
  auto t = OpenTable(dir.Path(), "p");
  t->SetInTransaction(true);
  TVirtualValues mine = {Text("Mine"), Null(), Null(), Null(), Null()};
  t->AppendRecord(mine);
  t->SetInTransaction(false);
  t->CloseFiles();
  {
    auto other = OpenTable(dir.Path(), "p");
    TVirtualValues theirs = {Text("Theirs"), Null(), Null(), Null(), Null()};
    other->AppendRecord(theirs);
  }
  t->SetInTransaction(true);
  t->OpenFile(false, false);
  t->RollbackUndoLog();
  t->ClearUndoLog();
  EXPECT_EQ(t->GetRecordCount(), 5);
  t->SetRecNo(3);
  ASSERT_TRUE(t->ReadRecord());
  EXPECT_TRUE(t->IsDeleted());  // ours, marked deleted
  t->SetRecNo(4);
  ASSERT_TRUE(t->ReadRecord());
  EXPECT_FALSE(t->IsDeleted());
  EXPECT_EQ(t->GetFieldText(0), "Theirs");
}

TEST(DBFDBaseUndo, RollbackOfADeleteOfADeletedRecordKeepsItDeleted) {
  TempFolder dir;
  PeopleTable().Write(dir.File("p.dbf"));
  auto t = OpenTable(dir.Path(), "p");
  t->SetInTransaction(true);
  t->SetRecNo(2);  // deleted already
  t->SetDeleted(true);
  t->SetRecNo(0);
  t->SetDeleted(true);
  t->RollbackUndoLog();
  t->SetRecNo(2);
  ASSERT_TRUE(t->ReadRecord());
  EXPECT_TRUE(t->IsDeleted());
  t->SetRecNo(0);
  ASSERT_TRUE(t->ReadRecord());
  EXPECT_FALSE(t->IsDeleted());
}

// ---------------------------------------------------------------------------------------------
// Files written by other programs.

TEST(DBFDBaseFixtures, DBaseIII) {
  TempFolder dir;
  dir.Copy(Fixture("ruby-dbf/dbase_03.dbf"));
  ASSERT_EQ(DetectFormat(dir.File("dbase_03.dbf"), dfAuto), dfdBaseIII);
  auto t = OpenTable(dir.Path(), "dbase_03");
  EXPECT_EQ(t->GetRecordCount(), 14);
  EXPECT_EQ(t->GetFieldName(0), "Point_ID");
  EXPECT_EQ(t->GetFieldName(10), "Max_PDOP");
  t->First();
  ASSERT_TRUE(t->ReadRecord());
  Variant v;
  t->ReadFieldValue(v, 0);
  EXPECT_EQ(v.AsString(), "0507121");
  t->ReadFieldValue(v, t->IndexOfField("Date_Visit"));
  EXPECT_DOUBLE_EQ(v.AsDateTime(), EncodeDate(2005, 7, 12));
  t->ReadFieldValue(v, t->IndexOfField("Max_PDOP"));
  EXPECT_DOUBLE_EQ(v.AsDouble(), 5.2);
  int records = 0;
  for (t->First(); !t->Eof(); t->Next()) {
    ASSERT_TRUE(t->ReadRecord());
    for (int i = 0; i < t->GetFieldCount(); ++i) t->ReadFieldValue(v, i);
    ++records;
  }
  EXPECT_EQ(records, 14);
}

TEST(DBFDBaseFixtures, DBaseIIIWithMemo) {
  TempFolder dir;
  dir.Copy(Fixture("ruby-dbf/dbase_83.dbf"));
  dir.Copy(Fixture("ruby-dbf/dbase_83.dbt"));
  auto t = OpenTable(dir.Path(), "dbase_83");
  EXPECT_EQ(t->GetRecordCount(), 67);
  t->First();
  ASSERT_TRUE(t->ReadRecord());
  Variant v;
  t->ReadFieldValue(v, t->IndexOfField("ID"));
  EXPECT_EQ(v.AsInt64(), 87);
  t->ReadFieldValue(v, t->IndexOfField("NAME"));
  EXPECT_EQ(v.AsString(), "Assorted Petits Fours");
  t->ReadFieldValue(v, t->IndexOfField("WEIGHT"));
  EXPECT_DOUBLE_EQ(v.AsDouble(), 5.51);
  t->ReadFieldValue(v, t->IndexOfField("TAXABLE"));
  EXPECT_TRUE(v.AsBoolean());
  t->ReadFieldValue(v, t->IndexOfField("DESC"));
  TBlob* memo = dynamic_cast<TBlob*>(TSharedObject::FromVariant(v));
  ASSERT_NE(memo, nullptr);
  std::string text = memo->GetAsString();
  EXPECT_EQ(text.substr(0, 40), "Our Original assortment...a little taste");
  EXPECT_EQ(text.substr(text.size() - 16), "Raspberry Blanc.");
  TDBFDBase::ReleaseBlobValue(v);

  // Written back and rolled back: the copy is unchanged.
  const auto before = ReadFileBytes(dir.File("dbase_83.dbf"));
  const auto memoBefore = ReadFileBytes(dir.File("dbase_83.dbt"));
  t->SetInTransaction(true);
  TVirtualValues row(static_cast<size_t>(t->GetFieldCount()));
  row[t->IndexOfField("NAME")] = Text("Just one");
  row[t->IndexOfField("DESC")] = Text("x\r\ny");
  t->AppendRecord(row);
  t->RollbackUndoLog();
  t->ClearUndoLog();
  t->CloseFiles();
  EXPECT_EQ(ReadFileBytes(dir.File("dbase_83.dbf")), before);
  EXPECT_EQ(ReadFileBytes(dir.File("dbase_83.dbt")), memoBefore);
}

TEST(DBFDBaseFixtures, OddFilesOfOtherWriters) {
  TempFolder dir;
  for (const char* name : {"contain_null_padded_numeric.dbf", "contain_none_float.dbf",
                           "stations_with_deleted.dbf", "KUNDEN-schema-only.DBF"})
    dir.Copy(Fixture(std::string("dbase-rs/") + name));
  Variant v;
  // N(50): wider than dBase allows, so only with IgnoreMetadataErrors; NUL padding is no digit.
  EXPECT_THROW(OpenTable(dir.Path(), "contain_null_padded_numeric"), Exception);
  auto padded = OpenTable(dir.Path(), "contain_null_padded_numeric", true);
  padded->First();
  ASSERT_TRUE(padded->ReadRecord());
  padded->ReadFieldValue(v, 0);
  EXPECT_DOUBLE_EQ(v.AsDouble(), 1234.0);
  // Asterisks are dBase's mark for a number that did not fit: no value.
  auto stars = OpenTable(dir.Path(), "contain_none_float", true);
  stars->First();
  ASSERT_TRUE(stars->ReadRecord());
  stars->ReadFieldValue(v, stars->IndexOfField("value_f"));
  EXPECT_DOUBLE_EQ(v.AsDouble(), 12.345);
  stars->ReadFieldValue(v, stars->IndexOfField("value_f_no"));
  EXPECT_TRUE(v.IsNull());
  EXPECT_TRUE(stars->IsFieldNull(stars->IndexOfField("value_n_no")));
  stars->ReadFieldValue(v, stars->IndexOfField("value_n"));
  EXPECT_EQ(v.AsInt64(), 4);

  // Its writer made the records a byte shorter than the fields: the last field is cut.
  EXPECT_THROW(OpenTable(dir.Path(), "stations_with_deleted"), Exception);
  auto stations = OpenTable(dir.Path(), "stations_with_deleted", true);
  EXPECT_EQ(stations->GetFieldByteSize(3), 253);
  int deleted = 0, live = 0;
  for (stations->First(); !stations->Eof(); stations->Next()) {
    ASSERT_TRUE(stations->ReadRecord());
    (stations->IsDeleted() ? deleted : live)++;
  }
  EXPECT_EQ(deleted + live, 6);
  stations->First();
  ASSERT_TRUE(stations->ReadRecord());
  EXPECT_TRUE(stations->IsDeleted());
  EXPECT_EQ(stations->GetFieldText(0), "Van Dorn Street");

  auto kunden = OpenTable(dir.Path(), "KUNDEN-schema-only");
  EXPECT_EQ(kunden->GetFieldCount(), 49);
  EXPECT_EQ(kunden->GetFieldName(9), "K_VORZ");  // the name ends at its first zero byte
  kunden->First();
  EXPECT_EQ(kunden->GetRecNo(), -1);
  EXPECT_FALSE(kunden->ReadRecord());
  kunden->Next();
  EXPECT_TRUE(kunden->Eof());
}

TEST(DBFDBaseFixtures, VisualFoxProTableWithMemoFile) {
  TempFolder dir;
  dir.Copy(Fixture("ruby-dbf/dbase_30.dbf"));
  dir.Copy(Fixture("ruby-dbf/dbase_30.fpt"));
  ASSERT_EQ(DetectFormat(dir.File("dbase_30.dbf"), dfAuto), dfVisualFoxPro);
  // The base class reads the dBase III letters of it; the memo references are Visual FoxPro's.
  auto t = OpenTable(dir.Path(), "dbase_30", true);
  EXPECT_EQ(t->GetRecordCount(), 34);
  EXPECT_EQ(t->GetFieldCount(), 145);
  EXPECT_EQ(t->DataOffset, 32 + 145 * 32 + 1);
  t->First();
  ASSERT_TRUE(t->ReadRecord());
  Variant v;
  t->ReadFieldValue(v, t->IndexOfField("ACCESSNO"));
  EXPECT_EQ(v.AsString(), "1999.1");
  t->ReadFieldValue(v, t->IndexOfField("CABINET"));
  EXPECT_EQ(v.AsString(), "File Cabinet 2");
  t->ReadFieldValue(v, t->IndexOfField("CATDATE"));
  EXPECT_DOUBLE_EQ(v.AsDateTime(), EncodeDate(1999, 3, 5));
  t->ReadFieldValue(v, t->IndexOfField("ACQVALUE"));
  EXPECT_TRUE(v.IsNull());
  int read = 0;
  for (t->First(); !t->Eof(); t->Next()) {
    ASSERT_TRUE(t->ReadRecord());
    for (int i = 0; i < t->GetFieldCount(); ++i) {
      char letter = t->GetFieldType(i);
      if (letter == 'C' || letter == 'N' || letter == 'D' || letter == 'L') t->ReadFieldValue(v, i);
    }
    ++read;
  }
  EXPECT_EQ(read, 34);
}

TEST(DBFDBaseFixtures, CodePageFromTheDriverByte) {
  TempFolder dir;
  dir.Copy(Fixture("ruby-dbf/cp1251.dbf"));
  // A Visual FoxPro file read through the base class: N and C fields only.
  auto t = OpenedTable(TDBFDBase::Create(dir.Path(), "cp1251", dfVisualFoxPro));
  ASSERT_NE(t->Encoding, nullptr);
  t->First();
  ASSERT_TRUE(t->ReadRecord());
  Variant v;
  t->ReadFieldValue(v, 0);
  EXPECT_EQ(v.AsInt64(), 1);
  t->ReadFieldValue(v, 1);
  EXPECT_EQ(v.AsString(),
            "\u0430\u043c\u0431\u0443\u043b\u0430\u0442\u043e\u0440\u043d\u043e-"
            "\u043f\u043e\u043b\u0438\u043a\u043b\u0438\u043d\u0438\u0447\u0435"
            "\u0441\u043a\u043e\u0435");
  // Without UseFileCodepage there is no encoding; the 8-bit text is still read as valid UTF-8.
  t->UseFileCodepage = false;
  t->CloseFiles();
  t->OpenFile(true, false);
  EXPECT_EQ(t->Encoding, nullptr);
  t->First();
  ASSERT_TRUE(t->ReadRecord());
  t->ReadFieldValue(v, 1);
  EXPECT_FALSE(v.AsString().empty());
}

TEST(DBFDBaseFixtures, VisualFoxProLettersThroughTheBaseClass) {
  TempFolder dir;
  // Every letter of the variants: the base class opens them with IgnoreMetadataErrors and
  // refuses to read what it does not know, never reading past a field.
  DbfBuilder b(0x32);
  b.Field("C", 'C', 3)
      .Field("I", 'I', 4)
      .Field("B", 'B', 8)
      .Field("Y", 'Y', 8)
      .Field("T", 'T', 8)
      .Field("AT", '@', 8)
      .Field("O", 'O', 8)
      .Field("PLUS", '+', 4)
      .Field("V", 'V', 5)
      .Field("Q", 'Q', 5)
      .Field("F", 'F', 6, 2)
      .Backlink(263);
  b.Record({"abc", DbfBuilder::LE32(7), DbfBuilder::Double(2.5), DbfBuilder::LE64(15000),
            DbfBuilder::LE32(2460448) + DbfBuilder::LE32(0), std::string(8, '\0'),
            DbfBuilder::Double(1.0), DbfBuilder::LE32(1), "ab", "xy", "  1.25"});
  b.Write(dir.File("v.dbf"));
  auto t = OpenTable(dir.Path(), "v", true);
  EXPECT_EQ(t->DataOffset, 32 + 11 * 32 + 1);
  t->First();
  ASSERT_TRUE(t->ReadRecord());
  Variant v;
  t->ReadFieldValue(v, 0);
  EXPECT_EQ(v.AsString(), "abc");
  t->ReadFieldValue(v, 10);
  EXPECT_DOUBLE_EQ(v.AsDouble(), 1.25);
  EXPECT_THROW(t->ReadFieldValue(v, 2), Exception);  // B is a memo reference outside VFP
  for (int i : {1, 3, 4, 5, 6, 7, 8, 9})
    EXPECT_EQ(MessageOf([&] { t->ReadFieldValue(v, i); }),
              "Unknown type " + std::string(1, t->GetFieldType(i)))
        << i;
}

// ---------------------------------------------------------------------------------------------
// Table creation, removal and the dBase IV, V, VII and Clipper tables

std::unique_ptr<TDBFDBase> NewTable(TDBFFormat format, const std::string& folder,
                                    const std::string& name) {
  return TDBFDBase::GetDBFClass(format)(folder, name, format);
}

// Opens a table file of a folder as the given format, read-only unless told otherwise.
std::unique_ptr<TDBFDBase> OpenTableAs(TDBFFormat format, const std::string& folder,
                                       const std::string& name, bool readOnly = true) {
  return OpenedTable(NewTable(format, folder, name), readOnly);
}

std::string BlobText(Variant& v) {
  TBlob* blob = dynamic_cast<TBlob*>(TSharedObject::FromVariant(v));
  std::string text = blob != nullptr ? blob->GetAsString() : std::string("<no blob>");
  TDBFDBase::ReleaseBlobValue(v);
  return text;
}

Variant ReadValue(TDBFDBase& t, const std::string& field) {
  Variant v;
  int i = t.IndexOfField(field);
  EXPECT_GE(i, 0) << field;
  t.ReadFieldValue(v, i);
  return v;
}

TEST(DBFDBaseCreate, EveryVariantIsCreatedReopenedAndRead) {
  struct Case {
    TDBFFormat format;
    uint8_t withMemo, withoutMemo;  // header byte 0 (0: not checked)
    const char* memoExt;
  } cases[] = {{dfdBaseIII, 0x83, 0x03, "dbt"}, {dfdBaseIV, 0x8B, 0x0B, "dbt"},
               {dfdBaseV, 0x8B, 0x0B, "dbt"},   {dfdBaseVII, 0x8C, 0x04, "dbt"},
               {dfClipper, 0x8B, 0x0B, "dbt"},  {dfHiPerSix, 0xED, 0x65, "smt"},
               {dfFoxPro2, 0, 0x75, "fpt"},     {dfVisualFoxPro, 0, 0x30, "fpt"},
               {dfCodebase, 0, 0, "fpt"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(GetEnumName(c.format));
    TempFolder dir;
    auto t = NewTable(c.format, dir.Path(), "people");
    auto m = Members({Column("NAME", "CHAR", 12), Column("PRICE", "NUMERIC", 8, 2),
                      Column("BORN", "DATE"), Column("OK", "LOGICAL"), Column("NOTE", "MEMO")});
    t->CreateTable(dir.Path(), "people", m);
    TVirtualValues row(5);
    row[0] = Text("Ann");
    row[1] = Dbl(12.5);
    row[2] = Text("1980-01-31");
    row[3] = Int(1);
    row[4] = Text("a memo\r\nwith two lines");
    t->AppendRecord(row);
    TVirtualValues empty(5);
    t->AppendRecord(empty);
    t.reset();

    const auto bytes = ReadFileBytes(dir.File("people.dbf"));
    if (c.withMemo != 0) {
      EXPECT_EQ(bytes[0], c.withMemo);
    }
    EXPECT_TRUE(fs::exists(dir.File(std::string("people.") + c.memoExt)));
    EXPECT_EQ(LoadLE32(bytes.data() + 4), 2u);
    EXPECT_EQ(bytes.back(), 0x1A);
    if (c.format != dfClipper) {
      EXPECT_EQ(DetectFormat(dir.File("people.dbf"), dfAuto),
                c.format == dfdBaseIV ? dfdBaseV : c.format);
    }

    auto r = OpenTableAs(c.format, dir.Path(), "people");
    ASSERT_EQ(
        r->GetFieldCount() -
            (c.format == dfVisualFoxPro && r->GetNullFlagsFieldIndex() >= 0 ? 1 : 0),
        5);
    r->First();
    ASSERT_TRUE(r->ReadRecord());
    EXPECT_EQ(ReadValue(*r, "NAME").AsString(), "Ann");
    EXPECT_DOUBLE_EQ(ReadValue(*r, "PRICE").AsDouble(), 12.5);
    int y = 0, mo = 0, d = 0;
    DecodeDate(ReadValue(*r, "BORN").AsDouble(), y, mo, d);
    EXPECT_EQ(y * 10000 + mo * 100 + d, 19800131);
    EXPECT_TRUE(ReadValue(*r, "OK").AsBoolean());
    Variant memo = ReadValue(*r, "NOTE");
    EXPECT_EQ(BlobText(memo), "a memo\r\nwith two lines");
    r->Next();
    ASSERT_TRUE(r->ReadRecord());
    EXPECT_TRUE(r->IsFieldNull(r->IndexOfField("NOTE")));
    EXPECT_TRUE(ReadValue(*r, "NAME").AsString().empty() || ReadValue(*r, "NAME").IsNull());
  }
  // Without memo columns the version byte keeps its plain form and no memo file is made.
  for (const Case& c : cases) {
    if (c.withoutMemo == 0) continue;
    SCOPED_TRACE(GetEnumName(c.format));
    TempFolder dir;
    auto m = Members({Column("NAME", "CHAR", 5)});
    NewTable(c.format, dir.Path(), "plain")->CreateTable(dir.Path(), "plain", m);
    EXPECT_EQ(ReadFileBytes(dir.File("plain.dbf"))[0], c.withoutMemo);
    EXPECT_FALSE(fs::exists(dir.File(std::string("plain.") + c.memoExt)));
  }
}

// FoxPro 2 and Codebase tables share the version byte (0x75, 0xF5 with a memo). Codebase
// records have no deletion byte: a record is as long as its fields and the first field starts
// at offset 0. A FoxPro 2 header whose record is a byte short stays FoxPro 2 while its first
// field starts at offset 1 (descriptor bytes 12-15); other version bytes keep their format.
TEST(DBFDBaseDetect, RecordsWithoutDeletionByteMakeACodebaseTable) {
  struct Case {
    uint8_t version;
    bool deletionByte;
    int recordSize;  // 0: as the fields need
    TDBFFormat format;
  } cases[] = {{0x75, false, 0, dfCodebase}, {0xF5, false, 0, dfCodebase},
               {0x75, true, 0, dfFoxPro2},   {0xF5, true, 0, dfFoxPro2},
               {0x75, true, 9, dfFoxPro2},   {0x75, false, 10, dfFoxPro2},
               {0x03, false, 0, dfdBaseIII}, {0x30, false, 0, dfVisualFoxPro}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.version) + (c.deletionByte ? " with" : " without") +
                 " deletion byte, record size " + std::to_string(c.recordSize));
    TempFolder dir;
    DbfBuilder b(c.version);
    b.Field("NAME", 'C', 6).Field("N", 'N', 3);
    if (!c.deletionByte) b.NoDeletionByte();
    if (c.recordSize != 0) b.RecordSize(static_cast<uint16_t>(c.recordSize));
    b.Record({"ann", "  7"}).Write(dir.File("t.dbf"));
    ASSERT_EQ(DetectFormat(dir.File("t.dbf"), dfAuto), c.format);
    if (c.format != dfCodebase || (c.version & 0x80) != 0) continue;  // no memo file here
    auto t = OpenTableAs(dfCodebase, dir.Path(), "t");
    t->First();
    ASSERT_TRUE(t->ReadRecord());
    EXPECT_EQ(ReadValue(*t, "NAME").AsString(), "ann");
    EXPECT_EQ(ReadValue(*t, "N").AsInteger(), 7);
  }
}

TEST(DBFDBaseCreate, DescriptorsAndHeaderLayout) {
  TempFolder dir;
  // Names are written as they are read back (10 bytes), the memo length follows the format.
  {
    auto m = Members({Column("ABCDEFGHIJKL", "CHAR", 3), Column("M", "MEMO")});
    NewTable(dfdBaseIII, dir.Path(), "t3")->CreateTable(dir.Path(), "t3", m);
    auto r = OpenTableAs(dfdBaseIII, dir.Path(), "t3");
    EXPECT_EQ(r->GetFieldName(0), "ABCDEFGHIJ");
    EXPECT_EQ(r->IndexOfField("ABCDEFGHIJ"), 0);
    EXPECT_EQ(r->GetFieldSize(1), 10);
    EXPECT_EQ(r->GetRecordSize(), 14);
    EXPECT_EQ(r->GetHeaderSize(), 32 + 2 * 32 + 1);
  }
  {
    auto m = Members({Column("M", "MEMO")});
    NewTable(dfHiPerSix, dir.Path(), "h")->CreateTable(dir.Path(), "h", m);
    EXPECT_EQ(OpenTableAs(dfHiPerSix, dir.Path(), "h")->GetFieldSize(0), 10);
    auto m2 = Members({Column("M", "MEMO")});
    NewTable(dfVisualFoxPro, dir.Path(), "f")->CreateTable(dir.Path(), "f", m2);
    EXPECT_EQ(OpenTableAs(dfVisualFoxPro, dir.Path(), "f")->GetFieldSize(0), 4);
  }
  // FoxPro 2 with one field: 33 descriptor bytes, 289 with the backlink, then 297.
  {
    auto m = Members({Column("A", "CHAR", 1)});
    NewTable(dfFoxPro2, dir.Path(), "fox")->CreateTable(dir.Path(), "fox", m);
    EXPECT_EQ(LoadLE16(ReadFileBytes(dir.File("fox.dbf")).data() + 8), 329);
  }
  // Language driver byte from the CodePage option; IdentifierCase applies to names.
  {
    auto t = NewTable(dfdBaseIII, dir.Path(), "Drv");
    t->CodePage = dpWindowsANSILatin1;
    t->IdentifierCase = icUpper;
    auto m = Members({Column("name", "CHAR", 3)});
    t->CreateTable(dir.Path(), "Drv", m);
    EXPECT_EQ(t->GetFileName(), dir.File("DRV.DBF"));
    t.reset();
    const auto b = ReadFileBytes(dir.File("DRV.DBF"));
    EXPECT_EQ(b[29], DBFDriverIds[dpWindowsANSILatin1]);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data() + 32), 4), std::string("NAME"));
  }
  // A primary key of a dBase IV table: the flag in its descriptor and the header, and an MDX
  // file with one unique tag named after the constraint.
  {
    TConstraintInfo pk;
    pk.Kind = ctPrimaryKey;
    pk.Name = "pk_id";
    pk.Columns = {TIndexColumnInfo{0, 0}};
    auto m = Members({Column("ID", "NUMERIC", 5)}, {pk});
    auto t = NewTable(dfdBaseIV, dir.Path(), "keyed");
    t->CreateTable(dir.Path(), "keyed", m);
    EXPECT_TRUE(t->IsKeyField(0));
    ASSERT_EQ(t->GetNewTags().size(), 1u);
    EXPECT_EQ(t->GetNewTags()[0].TagName, "PK_ID");
    ASSERT_NE(t->GetIndexFile(), nullptr);
    EXPECT_EQ(t->GetIndexFile()->GetTagName(0), "PK_ID");
    EXPECT_TRUE(t->GetIndexFile()->IsTagUnique(0));
    t.reset();
    const auto b = ReadFileBytes(dir.File("keyed.dbf"));
    EXPECT_EQ(b[28] & 0x01, 1);
    EXPECT_EQ(b[32 + 31], 1);
    EXPECT_TRUE(fs::exists(dir.File("keyed.mdx")));
    TIndexFieldArray tags;
    TDBFDBase::AddTagField(tags, 2, "pk_x");
    TDBFDBase::AddTagField(tags, 2, "other");
    ASSERT_EQ(tags.size(), 1u);
    EXPECT_EQ(tags[0].TagName, "PK_X");
  }
  // An existing table of that name is replaced.
  {
    DbfBuilder(0x03).Field("OLD", 'C', 4).Record({"x"}).Write(dir.File("again.dbf"));
    auto m = Members({Column("NEW", "NUMERIC", 3)});
    NewTable(dfdBaseIII, dir.Path(), "again")->CreateTable(dir.Path(), "again", m);
    auto r = OpenTableAs(dfdBaseIII, dir.Path(), "again");
    EXPECT_EQ(r->GetRecordCount(), 0);
    EXPECT_EQ(r->GetFieldName(0), "NEW");
  }
}

TEST(DBFDBaseCreate, RefusesDefinitionsThatWouldMakeUnreadableTables) {
  TempFolder dir;
  struct Case {
    TDBFFormat format;
    TColumnInfo column;
    std::string message;
  } cases[] = {
      {dfdBaseIII, Column("A", "CHAR", 300),
       "Field \"A\" of type \"C\" has a wrong size 300 (" + dir.File("bad.dbf") + ")."},
      {dfdBaseIII, Column("A", "CHAR", 255),
       "Field \"A\" of type \"C\" has a wrong size 255 (" + dir.File("bad.dbf") + ")."},
      {dfdBaseIII, Column("A", "NUMERIC", 40, 2),
       "Field \"A\" of type \"N\" has a wrong size 40 (" + dir.File("bad.dbf") + ")."},
      {dfdBaseIII, Column("A", "DATE", 10),
       "Field \"A\" of type \"D\" has a wrong size 10 (" + dir.File("bad.dbf") + ")."},
      {dfdBaseIII, Column("A", "WHATEVER"), "Unknown type \"WHATEVER\" of the field \"A\""},
      {dfdBaseIII, Column("A", "INTEGER"),
       "Type \"I\" of the field \"A\" is not allowed for a table of type dBaseIII in file " +
           dir.File("bad.dbf")},
      // A dBase IV table runs as dBase V: the message names the format asked for.
      {dfdBaseIV, Column("A", "INTEGER"),
       "Type \"I\" of the field \"A\" is not allowed for a table of type dBaseIV in file " +
           dir.File("bad.dbf")},
      {dfClipper, Column("A", "FLOAT", 10, 2),
       "Type \"F\" of the field \"A\" is not allowed for a table of type Clipper in file " +
           dir.File("bad.dbf")},
      {dfdBaseVII, Column("A", "CHAR", 0, -1), ""},  // default length of C is taken
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto m = Members({c.column});
    auto t = NewTable(c.format, dir.Path(), "bad");
    std::string msg = MessageOf([&] { t->CreateTable(dir.Path(), "bad", m); });
    if (c.message.empty()) {
      EXPECT_EQ(msg, "");
    } else {
      EXPECT_EQ(msg, c.message);
      EXPECT_FALSE(fs::exists(dir.File("bad.dbf")));
    }
    t.reset();
    std::error_code ec;
    fs::remove(dir.File("bad.dbf"), ec);
  }
  // Names that become equal once cut to the stored length.
  {
    auto m = Members({Column("CUSTOMER_NAME1", "CHAR", 5), Column("customer_name2", "CHAR", 5)});
    auto t = NewTable(dfdBaseIII, dir.Path(), "dup");
    EXPECT_EQ(MessageOf([&] { t->CreateTable(dir.Path(), "dup", m); }),
              "Duplicate field name \"customer_n\" (" + dir.File("dup.dbf") + ")");
    EXPECT_FALSE(fs::exists(dir.File("dup.dbf")));
  }
  // The 16-bit record size.
  std::vector<TColumnInfo> wide;
  for (int i = 0; i < 300; ++i) wide.push_back(Column("C" + std::to_string(i), "CHAR", 254));
  auto m = Members(wide);
  auto t = NewTable(dfdBaseIII, dir.Path(), "wide");
  EXPECT_EQ(
      MessageOf([&] { t->CreateTable(dir.Path(), "wide", m); }).rfind("Invalid record size (", 0),
      0u);
  EXPECT_FALSE(fs::exists(dir.File("wide.dbf")));
}

TEST(DBFDBaseCreate, TextIsWrittenInTheCodePageTheHeaderNames) {
  TempFolder dir;
  auto t = NewTable(dfdBaseIII, dir.Path(), "cyr");
  t->CodePage = dpCyrillicANSI;
  auto m = Members({Column("NAME", "CHAR", 10), Column("NOTE", "MEMO")});
  t->CreateTable(dir.Path(), "cyr", m);
  TVirtualValues row(2);
  row[0] = Text("Привет");
  row[1] = Text("мир");
  t->AppendRecord(row);
  t.reset();
  const auto b = ReadFileBytes(dir.File("cyr.dbf"));
  const size_t first = LoadLE16(b.data() + 8);
  // "Привет" in code page 1251.
  const std::vector<uint8_t> cp1251 = {0xCF, 0xF0, 0xE8, 0xE2, 0xE5, 0xF2};
  EXPECT_EQ(std::vector<uint8_t>(b.begin() + first + 1, b.begin() + first + 7), cp1251);
  // Read back by a fresh object that takes the code page from the header alone.
  auto r = OpenTableAs(dfdBaseIII, dir.Path(), "cyr");
  r->First();
  ASSERT_TRUE(r->ReadRecord());
  EXPECT_EQ(ReadValue(*r, "NAME").AsString(), "Привет");
  Variant memo = ReadValue(*r, "NOTE");
  EXPECT_EQ(BlobText(memo), "мир");
}

// A record source over fixed rows, standing in for the query of CREATE TABLE ... AS SELECT.
class TestRecordSource : public TDBFRecordSource {
 public:
  explicit TestRecordSource(std::vector<std::vector<Variant>> rows) : rows_(std::move(rows)) {}
  int GetFieldCount() override { return rows_.empty() ? 0 : static_cast<int>(rows_[0].size()); }
  void SetToBegin() override { pos_ = -1; }
  bool FetchNext() override { return ++pos_ < static_cast<int>(rows_.size()); }
  void GetFieldValue(int field, Variant& value) override {
    value = rows_.at(static_cast<size_t>(pos_)).at(static_cast<size_t>(field));
  }

 private:
  std::vector<std::vector<Variant>> rows_;
  int pos_ = -1;
};

TEST(DBFDBaseCreate, AppendRecordSetCopiesEveryRow) {
  TempFolder dir;
  auto t = NewTable(dfdBaseV, dir.Path(), "copy");
  auto m =
      Members({Column("NAME", "CHAR", 8), Column("QTY", "NUMERIC", 6),
               Column("RATE", "FLOAT", 12, 3), Column("PIC", "BINARY"), Column("NOTE", "MEMO")});
  t->CreateTable(dir.Path(), "copy", m);
  const std::vector<uint8_t> picture = {0x00, 0xFF, 0x1A, 0x1A, 0x42};
  TestRecordSource source(
      {{Variant("one"), Variant(int64_t{5}), Variant(1.25), VarArrayFromBytes(TBytes(picture)),
        Variant("first note")},
       {Variant::Null(), Variant(), Variant::Null(), Variant::Null(), Variant::Null()},
       {Variant("three"), Variant(int64_t{-7}), Variant("2.5"), Variant::Null(),
        Variant("third")}});
  t->AppendRecordSet(source);
  t.reset();
  auto r = OpenTableAs(dfdBaseV, dir.Path(), "copy");
  EXPECT_EQ(r->GetRecordCount(), 3);
  r->First();
  ASSERT_TRUE(r->ReadRecord());
  EXPECT_EQ(ReadValue(*r, "NAME").AsString(), "one");
  EXPECT_EQ(ReadValue(*r, "QTY").AsInt64(), 5);
  EXPECT_DOUBLE_EQ(ReadValue(*r, "RATE").AsDouble(), 1.25);
  Variant pic = ReadValue(*r, "PIC");
  TBlob* blob = dynamic_cast<TBlob*>(TSharedObject::FromVariant(pic));
  ASSERT_NE(blob, nullptr);
  EXPECT_EQ(blob->GetAsBytes(), TBytes(picture));
  TDBFDBase::ReleaseBlobValue(pic);
  r->Next();
  ASSERT_TRUE(r->ReadRecord());
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(r->IsFieldNull(i)) << i;
  r->Next();
  ASSERT_TRUE(r->ReadRecord());
  EXPECT_EQ(ReadValue(*r, "QTY").AsInt64(), -7);
  EXPECT_DOUBLE_EQ(ReadValue(*r, "RATE").AsDouble(), 2.5);
  Variant note = ReadValue(*r, "NOTE");
  EXPECT_EQ(BlobText(note), "third");
}

// A value of a type the cell kinds do not name (a BCD number) is stored as its text, never as a
// null.
TEST(DBFDBaseCreate, AppendRecordSetStoresValuesOfOtherTypes) {
  TempFolder dir;
  auto t = NewTable(dfdBaseIII, dir.Path(), "bcd");
  auto m = Members({Column("AMOUNT", "NUMERIC", 8, 2)});
  t->CreateTable(dir.Path(), "bcd", m);
  TestRecordSource source({{VarFMTBcdCreate(std::string_view("12.34"))}});
  t->AppendRecordSet(source);
  t.reset();
  auto r = OpenTableAs(dfdBaseIII, dir.Path(), "bcd");
  r->First();
  ASSERT_TRUE(r->ReadRecord());
  ASSERT_FALSE(r->IsFieldNull(0));
  EXPECT_DOUBLE_EQ(ReadValue(*r, "AMOUNT").AsDouble(), 12.34);
}

TEST(DBFDBaseDrop, RemovesTableMemoAndIndexFoundIgnoringCase) {
  TempFolder dir;
  DbfBuilder(0x8B).Field("A", 'C', 1).Field("M", 'M', 10).Write(dir.File("Orders.DBF"));
  WriteFileBytes(dir.File("ORDERS.dbt"), std::vector<uint8_t>(512, 0));
  WriteFileBytes(dir.File("orders.Mdx"), std::vector<uint8_t>(16, 0));
  WriteFileBytes(dir.File("orders_keep.dbf"), {1});
  auto t = NewTable(dfdBaseIV, dir.Path(), "orders");
  t->Open();
  t->DropTable();
  EXPECT_FALSE(fs::exists(dir.File("Orders.DBF")));
  EXPECT_FALSE(fs::exists(dir.File("ORDERS.dbt")));
  EXPECT_FALSE(fs::exists(dir.File("orders.Mdx")));
  EXPECT_TRUE(fs::exists(dir.File("orders_keep.dbf")));
  // A table without memo or index: only the table file goes; a second drop finds nothing.
  DbfBuilder(0x03).Field("A", 'C', 1).Write(dir.File("plain.dbf"));
  WriteFileBytes(dir.File("plain.txt"), {1});
  auto p = NewTable(dfdBaseIII, dir.Path(), "plain");
  p->Open();
  p->DropTable();
  EXPECT_FALSE(fs::exists(dir.File("plain.dbf")));
  EXPECT_TRUE(fs::exists(dir.File("plain.txt")));
  EXPECT_NO_THROW(p->DropTable());
  // DropMemoFile on an open table clears the memo bits in the header.
  auto m = Members({Column("N", "CHAR", 2), Column("M", "MEMO")});
  auto c = NewTable(dfdBaseIV, dir.Path(), "memo");
  c->CreateTable(dir.Path(), "memo", m);
  c->DropMemoFile();
  c.reset();
  EXPECT_EQ(ReadFileBytes(dir.File("memo.dbf"))[0], 0x0B);
  EXPECT_FALSE(fs::exists(dir.File("memo.dbt")));
}

TEST(DBFDBaseIV, FixturesOfOtherWriters) {
  for (const char* folder : {"ruby-dbf", "dbffile"}) {
    SCOPED_TRACE(folder);
    TempFolder dir;
    dir.Copy(Fixture(std::string(folder) + "/dbase_8b.dbf"));
    dir.Copy(Fixture(std::string(folder) + "/dbase_8b.dbt"));
    ASSERT_EQ(DetectFormat(dir.File("dbase_8b.dbf"), dfAuto), dfdBaseV);
    auto t = OpenTableAs(dfdBaseIV, dir.Path(), "dbase_8b");
    EXPECT_EQ(t->GetFormat(), dfdBaseV);
    EXPECT_EQ(t->GetRecordCount(), 10);
    EXPECT_EQ(t->GetFieldType(t->IndexOfField("FLOAT")), 'F');
    t->First();
    ASSERT_TRUE(t->ReadRecord());
    EXPECT_EQ(ReadValue(*t, "CHARACTER").AsString(), "One");
    EXPECT_DOUBLE_EQ(ReadValue(*t, "NUMERICAL").AsDouble(), 1.0);
    EXPECT_DOUBLE_EQ(ReadValue(*t, "FLOAT").AsDouble(), 1.23456789012346);
    EXPECT_TRUE(ReadValue(*t, "LOGICAL").AsBoolean());
    Variant memo = ReadValue(*t, "MEMO");
    EXPECT_EQ(BlobText(memo), "First memo\r\n");
    t->SetRecNo(9);
    ASSERT_TRUE(t->ReadRecord());
    EXPECT_EQ(ReadValue(*t, "CHARACTER").AsString(), "Ten records stored in this database");
    EXPECT_DOUBLE_EQ(ReadValue(*t, "FLOAT").AsDouble(), 0.1);
    EXPECT_TRUE(ReadValue(*t, "DATE").IsNull());
    EXPECT_TRUE(t->IsFieldNull(t->IndexOfField("MEMO")));
    // Written (a dBase IV memo with its block header) and read back.
    t->OpenFile(false, false);
    TVirtualValues row(static_cast<size_t>(t->GetFieldCount()));
    row[t->IndexOfField("CHARACTER")] = Text("Eleven");
    row[t->IndexOfField("FLOAT")] = Dbl(-2.75);
    row[t->IndexOfField("MEMO")] = Text("Eleventh memo");
    t->AppendRecord(row);
    t->SetRecNo(10);
    ASSERT_TRUE(t->ReadRecord());
    EXPECT_DOUBLE_EQ(ReadValue(*t, "FLOAT").AsDouble(), -2.75);
    Variant added = ReadValue(*t, "MEMO");
    EXPECT_EQ(BlobText(added), "Eleventh memo");
  }
  // php-xbase's dBase IV table: F with decimals, binary in an M field, driver byte 0x03.
  TempFolder dir;
  dir.Copy(Fixture("php-xbase/dBase/dBaseIV.dbf"));
  dir.Copy(Fixture("php-xbase/dBase/dBaseIV.dbt"));
  auto t = OpenTableAs(dfdBaseIV, dir.Path(), "dBaseIV");
  t->First();
  ASSERT_TRUE(t->ReadRecord());
  EXPECT_EQ(ReadValue(*t, "NAME").AsString(), "Groot");
  EXPECT_DOUBLE_EQ(ReadValue(*t, "MONEY").AsDouble(), 12.1235);
  EXPECT_DOUBLE_EQ(ReadValue(*t, "RATE").AsDouble(), 1.2);
  Variant bio = ReadValue(*t, "BIO");
  EXPECT_EQ(BlobText(bio).substr(0, 8), "Groot (/");
  t->SetRecNo(2);
  ASSERT_TRUE(t->ReadRecord());
  EXPECT_EQ(ReadValue(*t, "NAME").AsString(), "Star-Lord");
  EXPECT_DOUBLE_EQ(ReadValue(*t, "RATE").AsDouble(), 15.16);
}

TEST(DBFDBaseIV, DBaseIIHeaderIsRefusedClearly) {
  TempFolder dir;
  dir.Copy(Fixture("ruby-dbf/dbase_02.dbf"));
  EXPECT_EQ(MessageOf([&] { DetectFormat(dir.File("dbase_02.dbf"), dfAuto); }),
            "Invalid header size (19781): " + dir.File("dbase_02.dbf"));
  // Even when a format is forced, the bytes of a dBase II header give no rows.
  for (TDBFFormat f : {dfdBaseIII, dfdBaseIV, dfdBaseVII}) {
    auto t = NewTable(f, dir.Path(), "dbase_02");
    EXPECT_EQ(MessageOf([&] { t->Open(); }).rfind("Invalid header size (", 0), 0u)
        << GetEnumName(f);
  }
}

TEST(DBFDBaseV, TypeSetsAndSortableDoubles) {
  TempFolder dir;
  auto t = NewTable(dfdBaseIV, dir.Path(), "v");
  EXPECT_EQ(t->GetFormat(), dfdBaseV);
  for (char l : {'B', 'F', 'G', 'O', 'C', 'D', 'L', 'M', 'N'})
    EXPECT_TRUE(t->IsTypeAllowed(l)) << l;
  EXPECT_FALSE(t->IsTypeAllowed('I'));
  EXPECT_TRUE(t->IsIndexableType('O'));
  EXPECT_FALSE(t->IsIndexableType('B'));
  auto clipper = NewTable(dfClipper, dir.Path(), "c");
  EXPECT_FALSE(clipper->IsTypeAllowed('F'));
  EXPECT_EQ(clipper->GetMemoFileClass(), mfClipper);
  EXPECT_EQ(clipper->GetIndexFileExt(), "");
  EXPECT_EQ(t->GetIndexFileExt(), ".MDX");

  auto m = Members({Column("D", "DOUBLE"), Column("G", "GENERAL")});
  t->CreateTable(dir.Path(), "v", m);
  EXPECT_EQ(t->GetFieldType(0), 'O');
  EXPECT_EQ(t->GetFieldSize(0), 8);
  for (double x : {-199.99, 0.0, 43.65, 1e300}) {
    TVirtualValues row(2);
    row[0] = Dbl(x);
    t->AppendRecord(row);
    ASSERT_TRUE(t->ReadRecord());
    EXPECT_FALSE(t->IsFieldNull(0));
    EXPECT_DOUBLE_EQ(ReadValue(*t, "D").AsDouble(), x);
  }
  TVirtualValues bad(2);
  bad[0] = Text("abc");
  EXPECT_EQ(MessageOf([&] { t->AppendRecord(bad); }), "Invalid number \"abc\" for the field \"D\"");
}

TEST(DBFDBaseIV, KeyExpressionsGoThroughTheCalculator) {
  TempFolder dir;
  PeopleTable().Write(dir.File("people.dbf"));
  auto t = OpenTableAs(dfdBaseIII, dir.Path(), "people");
  ASSERT_NE(t->GetCalculator(), nullptr);
  t->First();
  ASSERT_TRUE(t->ReadRecord());
  auto tree = t->ParseKeyExpression("UPPER(name) + STR(AGE, 3)");
  ASSERT_NE(tree, nullptr);
  // The keyed value stands in for its field; the others come from the current record. Text keeps
  // its field's width.
  TVirtualValue age = Int(7);
  EXPECT_EQ(t->CalculateKey(*tree, &age, 1).AsString(), "ANN         7");
  TVirtualValue v = Text("zed");
  EXPECT_EQ(t->CalculateKey(*tree, &v, 0).AsString(), "ZED        42");
  // Without a key field (-1) no field has a value.
  EXPECT_TRUE(t->CalculateKey(*tree, nullptr, -1).IsNull());
  EXPECT_EQ(MessageOf([&] { t->ParseKeyExpression("UPPER(NOPE)"); }), "Field NOPE not found");
  // Key fields: a tag that is a field name alone flags that field.
  t->MarkKeyFields({"upper(name)", "age", "NAME+OK"});
  EXPECT_FALSE(t->IsKeyField(0));
  EXPECT_TRUE(t->IsKeyField(1));
}

// A memo field in a key or filter expression is its text (a binary memo its bytes), read for each
// evaluation without keeping the memo's blob: the leak sanitizer checks that none is left.
TEST(DBFDBaseIV, MemoFieldsEvaluateAsTheirValuesInExpressions) {
  TempFolder dir;
  auto t = NewTable(dfdBaseV, dir.Path(), "memo");
  auto m = Members({Column("NAME", "CHAR", 6), Column("NOTE", "MEMO"), Column("PIC", "BINARY")});
  t->CreateTable(dir.Path(), "memo", m);
  const TBytes picture = {0x00, 0xFF, 0x1A, 0x42};
  TVirtualValues row(3);
  row[0] = Text("ann");
  row[1] = Text("first note");
  row[2].SetBytes(picture);
  t->AppendRecord(row);
  t.reset();

  auto r = OpenTableAs(dfdBaseV, dir.Path(), "memo");
  r->First();
  ASSERT_TRUE(r->ReadRecord());
  const int note = r->IndexOfField("NOTE");
  // NAME is the field being keyed; the memos come from the record.
  const TVirtualValue name = Text("ann");
  struct Case {
    const char* expression;
    Variant expected;
  } cases[] = {
      {"NOTE", Variant("first note")},
      {"LEFT(NOTE,3)", Variant("fir")},
      {"UPPER(NAME) + LEFT(NOTE, 5)", Variant("ANN   first")},
      {"LEN(NOTE)", Variant(int64_t{10})},
      {"NOTE = 'first note'", Variant(true)},
      {"PIC", VarArrayFromBytes(picture)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expression);
    auto tree = r->ParseKeyExpression(c.expression);
    ASSERT_NE(tree, nullptr);
    // Many evaluations: each one reads the memo afresh.
    for (int i = 0; i < 50; ++i) {
      Variant v;
      ASSERT_NO_THROW(v = r->CalculateKey(*tree, &name, r->IndexOfField("NAME")));
      ASSERT_EQ(v.VType(), c.expected.VType()) << v;
      if (v.IsArray())
        EXPECT_EQ(VarArrayToBytes(v), VarArrayToBytes(c.expected));
      else
        EXPECT_EQ(v, c.expected);
    }
  }
  // The value about to be written stands in for the memo: as text, and as a blob its caller
  // keeps.
  auto tree = r->ParseKeyExpression("LEFT(NOTE,3)");
  TVirtualValue text = Text("second");
  EXPECT_EQ(r->CalculateKey(*tree, &text, note), Variant("sec"));
  TRefPtr<TBlob> blob = TBlob::Create(false);
  blob->SetAsString("third");
  TVirtualValue held;
  held.SetBlob(blob);
  EXPECT_EQ(r->CalculateKey(*tree, &held, note), Variant("thi"));
  EXPECT_EQ(blob->GetAsString(), "third");
}

// Tables written by other programs hold logical fields that were never set (a blank or '?'),
// which read as NULL. NOT of such a field is no value, as the operators give for a missing
// operand, so a key or filter with NOT over the field does not fail for those records.
TEST(DBFDBaseIV, NotOfABlankLogicalFieldIsNoValue) {
  TempFolder dir;
  DbfBuilder b(0x03);
  b.Field("NAME", 'C', 4).Field("OK", 'L', 1);
  b.Record({"ann", "?"});
  b.Record({"bob", " "});
  b.Record({"cy", "F"});
  b.Write(dir.File("flags.dbf"));
  auto t = OpenTableAs(dfdBaseIII, dir.Path(), "flags");
  const int name = t->IndexOfField("NAME");
  auto notCall = t->ParseKeyExpression("NOT(OK)");
  auto notPrefix = t->ParseKeyExpression(".NOT. OK");
  auto key = t->ParseKeyExpression("IIF(!OK, 'n', 'y') + NAME");
  const char* keys[] = {"yann ", "ybob ", "ncy  "};
  int i = 0;
  for (t->First(); !t->Eof(); t->Next(), ++i) {
    ASSERT_TRUE(t->ReadRecord());
    TVirtualValue keyed = Text(t->GetFieldText(name));
    SCOPED_TRACE(i);
    Variant a, p, k;
    ASSERT_NO_THROW(a = t->CalculateKey(*notCall, &keyed, name));
    ASSERT_NO_THROW(p = t->CalculateKey(*notPrefix, &keyed, name));
    ASSERT_NO_THROW(k = t->CalculateKey(*key, &keyed, name));
    if (i < 2) {
      EXPECT_TRUE(a.IsNull());
      EXPECT_TRUE(p.IsNull());
    } else {
      EXPECT_EQ(a, Variant(true));
      EXPECT_EQ(p, Variant(true));
    }
    EXPECT_EQ(VarToStr(k), keys[i]);
  }
  EXPECT_EQ(i, 3);
}

// A dBase VII properties block: head, then 15-byte standard records, then their data.
std::vector<uint8_t> PropertiesBlock(
    const std::vector<std::tuple<uint16_t, uint8_t, uint8_t, uint8_t, std::string>>& props) {
  std::vector<uint8_t> b(16, 0);
  b[0] = static_cast<uint8_t>(props.size());
  b[2] = 16;
  size_t dataAt = 16 + 15 * props.size();
  std::vector<uint8_t> data;
  for (const auto& [field, kind, type, standard, bytes] : props) {
    std::vector<uint8_t> r(15, 0);
    r[2] = static_cast<uint8_t>(field);
    r[4] = kind;
    r[5] = type;
    r[6] = standard;
    r[11] = static_cast<uint8_t>((dataAt + data.size()) & 0xFF);
    r[12] = static_cast<uint8_t>((dataAt + data.size()) >> 8);
    r[13] = static_cast<uint8_t>(bytes.size());
    b.insert(b.end(), r.begin(), r.end());
    data.insert(data.end(), bytes.begin(), bytes.end());
  }
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

// A default value of a number field holding bytes that are not UTF-8 still leaves as UTF-8.
TEST(DBFDBaseVII, NumberPropertyBytesLeaveAsValidUTF8) {
  TempFolder dir;
  DbfBuilder(0x04)
      .Level7()
      .Field("QTY", 'N', 5)
      .AfterTerminator(PropertiesBlock({{1, 4, 2, 2, " 1\xE9\xFF "}}))
      .Write(dir.File("p.dbf"));
  auto t = OpenTableAs(dfdBaseVII, dir.Path(), "p");
  int32_t counter = 1;
  TVirtualFieldDesc q;
  t->GetFieldDesc(0, counter, q);
  const std::string text = q.DefaultValue.AsString();
  EXPECT_TRUE(IsValidUTF8(text)) << text;
  EXPECT_EQ(text.substr(0, 1), "1");
}

TEST(DBFDBaseVII, CreateTableLayoutAndEveryLetter) {
  TempFolder dir;
  auto t = NewTable(dfdBaseVII, dir.Path(), "seven");
  t->CodePage = dpWindowsANSILatin1;
  const std::string longName(40, 'L');
  TConstraintInfo pk;
  pk.Kind = ctPrimaryKey;
  pk.Name = "pk";
  pk.Columns = {TIndexColumnInfo{0, 0}};
  auto m =
      Members({Column("ID", "AUTOINC", -1, -1, true), Column("N", "INTEGER", -1, -1, true),
               Column("TS", "TIMESTAMP"), Column("X", "DOUBLE", 20, 5), Column(longName, "CHAR", 5),
               Column("NOTE", "MEMO"), Column("BIN", "BINARY"), Column("PLAIN", "INTEGER")},
              {pk});
  t->CreateTable(dir.Path(), "seven", m);
  EXPECT_EQ(TDBFDBaseTestPeer::HeaderLength(*t), 68);
  EXPECT_EQ(TDBFDBaseTestPeer::DescriptorSize(*t), 48);
  for (int i = 0; i < 3; ++i) {
    TVirtualValues row(8);
    row[1] = Int(i == 0 ? 0 : -5);
    row[2] = Text(i == 0 ? "2020-02-20 20:20:20" : i == 1 ? "1800-01-01T01:01:01.500" : "");
    row[3] = Dbl(-74.62);
    row[4] = Text("abc");
    row[5] = Text("seventh memo");
    row[7] = Int(2147483647);
    t->AppendRecord(row);
    EXPECT_EQ(row[0].ValueType, vtInteger);
    EXPECT_EQ(row[0].Value.AsInt64(), i + 1);
  }
  TVirtualValues bad(8);
  bad[0] = Int(99);  // the number is given by the table
  EXPECT_EQ(MessageOf([&] { t->AppendRecord(bad); }),
            "The autoincrement field \"ID\" is numbered by the table: leave it out or give NULL");
  // A failed append leaves the number it took in the row: each append gives NULL anew.
  bad[0] = Null();
  bad[1] = Int(-2147483647 - 1);
  EXPECT_EQ(MessageOf([&] { t->AppendRecord(bad); }), "Integer value $80000000 not allowed");
  bad[0] = Null();
  bad[1] = Int(int64_t{1} << 40);
  EXPECT_EQ(MessageOf([&] { t->AppendRecord(bad); }).rfind("Value 1099511627776 does not fit", 0),
            0u);
  bad[0] = Null();
  bad[1] = Null();
  bad[2] = Text("not a time");
  EXPECT_EQ(MessageOf([&] { t->AppendRecord(bad); }),
            "Invalid date \"not a time\" for the field \"TS\"");
  t.reset();

  const auto b = ReadFileBytes(dir.File("seven.dbf"));
  EXPECT_EQ(b[0], 0x8C);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data() + 32)),
            CodePageToDriverName(dpWindowsANSILatin1, dfdBaseVII));
  auto desc = [&](int i) { return b.data() + 68 + 48 * i; };
  EXPECT_EQ(desc(0)[32], '+');
  EXPECT_EQ(desc(0)[37], 1);              // the primary key, kept in the MDX file
  EXPECT_TRUE(fs::exists(dir.File("seven.mdx")));
  EXPECT_EQ(LoadLE32(desc(0) + 42), 4u);  // three numbers given, none by the failed appends
  EXPECT_EQ(LoadLE32(desc(1) + 42), 1u);  // I with the flag keeps its counter unused
  EXPECT_EQ(LoadLE32(desc(7) + 42), 0u);
  EXPECT_EQ(desc(3)[32], 'O');
  EXPECT_EQ(desc(3)[33], 8);
  EXPECT_EQ(desc(3)[34], 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(desc(4)), 31), longName.substr(0, 31));
  EXPECT_EQ(desc(4)[31], 0);
  const size_t first = LoadLE16(b.data() + 8);
  const size_t recSize = LoadLE16(b.data() + 10);
  EXPECT_EQ(LoadBE32(b.data() + first + 1), 0x80000001u);
  EXPECT_EQ(LoadBE32(b.data() + first + recSize + 1), 0x80000002u);
  EXPECT_EQ(LoadBE32(b.data() + first + 5), 0x80000000u);  // I holding 0, as every number

  auto r = OpenTableAs(dfAuto == DetectFormat(dir.File("seven.dbf"), dfAuto) ? dfAuto : dfdBaseVII,
                       dir.Path(), "seven", false);
  EXPECT_EQ(r->GetFieldName(4), longName.substr(0, 31));
  EXPECT_EQ(r->Encoding, travo::Encoding::GetEncoding(1252));
  r->First();
  ASSERT_TRUE(r->ReadRecord());
  EXPECT_EQ(ReadValue(*r, "ID").AsInt64(), 1);
  EXPECT_EQ(ReadValue(*r, "N").AsInt64(), 0);
  EXPECT_FALSE(r->IsFieldNull(r->IndexOfField("N")));
  EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss", ReadValue(*r, "TS").AsDouble()),
            "2020-02-20 20:20:20");
  EXPECT_DOUBLE_EQ(ReadValue(*r, "X").AsDouble(), -74.62);
  EXPECT_EQ(ReadValue(*r, longName.substr(0, 31)).AsString(), "abc");
  Variant note = ReadValue(*r, "NOTE");
  EXPECT_EQ(BlobText(note), "seventh memo");
  EXPECT_TRUE(r->IsFieldNull(r->IndexOfField("BIN")));
  EXPECT_EQ(ReadValue(*r, "PLAIN").AsInt64(), 2147483647);
  r->Next();
  ASSERT_TRUE(r->ReadRecord());
  EXPECT_EQ(ReadValue(*r, "N").AsInt64(), -5);
  EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", ReadValue(*r, "TS").AsDouble()),
            "1800-01-01 01:01:01.500");
  r->Next();
  ASSERT_TRUE(r->ReadRecord());
  EXPECT_TRUE(r->IsFieldNull(r->IndexOfField("TS")));
  EXPECT_TRUE(ReadValue(*r, "TS").IsNull());
  // An update leaves the autoincrement field as it is: another number is refused.
  TVirtualValues upd(8);
  upd[0] = Int(77);
  upd[4] = Text("new");
  EXPECT_EQ(MessageOf([&] { r->UpdateRecord(upd); }),
            "The autoincrement field \"ID\" is numbered by the table: leave it out or give NULL");
  ASSERT_TRUE(r->ReadRecord());
  EXPECT_EQ(ReadValue(*r, longName.substr(0, 31)).AsString(), "abc");
  upd[0] = Null();
  r->UpdateRecord(upd);
  ASSERT_TRUE(r->ReadRecord());
  EXPECT_EQ(ReadValue(*r, "ID").AsInt64(), 3);
  EXPECT_EQ(ReadValue(*r, longName.substr(0, 31)).AsString(), "new");
  // Descriptions: + is never nullable.
  int32_t counter = 1;
  TVirtualFieldDesc fd;
  r->GetFieldDesc(0, counter, fd);
  EXPECT_TRUE(fd.Required);
}

// Two table objects on one file (cmUnsafe) continue each other's autoincrement numbers, and an
// append that fails puts back only the number it took.
TEST(DBFDBaseVII, AutoincrementContinuesTheCounterOnDisk) {
  TempFolder dir;
  DbfBuilder(0x04).Level7().Field("ID", '+', 4).Counter(1).Field("D", 'D', 8).Write(
      dir.File("t.dbf"));
  std::unique_ptr<TDBFDBase> a = NewTable(dfdBaseVII, dir.Path(), "t");
  std::unique_ptr<TDBFDBase> b = NewTable(dfdBaseVII, dir.Path(), "t");
  for (TDBFDBase* t : {a.get(), b.get()}) {
    t->ConnectMode = cmUnsafe;
    t->Open();
    t->OpenFile(false, false);
  }
  // The number appended comes back in the row's value.
  auto append = [](TDBFDBase& t) {
    TVirtualValues row = {Null(), Text("20240517")};
    t.AppendRecord(row);
    return row[0].Value.AsInt64();
  };
  EXPECT_EQ(append(*a), 1);
  EXPECT_EQ(append(*b), 2);
  TVirtualValues bad = {Null(), Text("not a date")};
  EXPECT_THROW(a->AppendRecord(bad), EConvertError);
  EXPECT_EQ(append(*a), 3);
  EXPECT_EQ(append(*b), 4);
}

// An integer field takes a boolean as 1 or 0 and a whole double; a date is no number.
TEST(DBFDBaseVII, IntegerFieldTakesBooleansAndWholeDoublesButNoDates) {
  TempFolder dir;
  DbfBuilder(0x04).Level7().Field("N", 'I', 4).Write(dir.File("t.dbf"));
  std::unique_ptr<TDBFDBase> t = NewTable(dfdBaseVII, dir.Path(), "t");
  t->Open();
  t->OpenFile(false, false);
  t->InitNewRecord();
  auto bound = [](uint8_t type, Variant x) {
    TVirtualValue v;
    v.ValueType = type;
    v.Value = std::move(x);
    return v;
  };
  struct Case {
    TVirtualValue value;
    std::string stored;  // empty: the write must fail with `message`
    std::string message;
  };
  std::vector<Case> cases = {
      {bound(vtInteger, Variant(true)), std::string("\x80\0\0\x01", 4), ""},
      {bound(vtInteger, Variant(false)), std::string("\x80\0\0\0", 4), ""},
      {bound(vtInteger, Variant(int64_t{-2})), std::string("\x7f\xff\xff\xfe", 4), ""},
      {bound(vtFloat, Variant(3.0)), std::string("\x80\0\0\x03", 4), ""},
      {bound(vtFloat, Variant(2.5)), "", "Value 2.5 does not fit the integer field \"N\""},
      {bound(vtFloat, Variant::FromDate(2.0)), "", "Data type mismatch in field N"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.message);
    if (c.stored.empty()) {
      EXPECT_NE(MessageOf([&] { t->WriteFieldValue(0, c.value, true); }).find(c.message),
                std::string::npos);
      continue;
    }
    t->WriteFieldValue(0, c.value, true);
    EXPECT_EQ(FieldBytes(*t, 0), c.stored);
  }
}

TEST(DBFDBaseVII, FieldPropertiesBlock) {
  TempFolder dir;
  auto build = [&](std::vector<uint8_t> block) {
    DbfBuilder(0x04)
        .Level7("DBWINUS0")
        .Field("NAME", 'C', 8)
        .Field("QTY", 'N', 5)
        .Field("D", 'D', 8)
        .AfterTerminator(std::move(block))
        .Record({"a", "1", "20240101"})
        .Write(dir.File("p.dbf"));
  };
  build(PropertiesBlock({{1, 1, 1, 2, "x"},
                         {1, 4, 1, 2, "dflt  "},
                         {2, 4, 2, 2, " 12.50 "},
                         {3, 4, 5, 2, "20240229"},
                         {2, 2, 2, 2, "0"}}));
  auto t = NewTable(dfdBaseVII, dir.Path(), "p");
  t->AllFieldsAsNullable = true;  // Required then comes from the properties alone
  t->Open();
  t->OpenFile(true, false);
  ASSERT_EQ(static_cast<TDBFDBaseVII&>(*t).Properties.size(), 5u);
  int32_t counter = 1;
  TVirtualFieldDesc fd;
  t->GetFieldDesc(0, counter, fd);
  // Required by its property, yet a blank C field reads as NULL: never a NOT NULL column.
  EXPECT_FALSE(fd.Required);
  EXPECT_EQ(fd.DefaultValue.AsString(), "dflt");
  TVirtualFieldDesc q;
  t->GetFieldDesc(1, counter, q);
  EXPECT_FALSE(q.Required);
  EXPECT_EQ(q.DefaultValue.AsString(), "12.50");
  TVirtualFieldDesc d;
  t->GetFieldDesc(2, counter, d);
  int y = 0, mo = 0, dd = 0;
  DecodeDate(d.DefaultValue.AsDouble(), y, mo, dd);
  EXPECT_EQ(y * 10000 + mo * 100 + dd, 20240229);
  t->First();
  ASSERT_TRUE(t->ReadRecord());
  EXPECT_EQ(ReadValue(*t, "NAME").AsString(), "a");
  t.reset();

  // Unknown kinds, records of other kinds and data outside the file are metadata errors.
  build(PropertiesBlock({{1, 5, 1, 2, "x"}}));
  t = OpenTableAs(dfdBaseVII, dir.Path(), "p");
  EXPECT_EQ(MessageOf([&] { t->GetFieldDesc(0, counter, fd); }), "Unknown prop type 5");
  t->IgnoreMetadataErrors = true;
  EXPECT_NO_THROW(t->GetFieldDesc(0, counter, fd));
  t.reset();
  build(PropertiesBlock({{1, 4, 1, 3, "x"}}));
  t = NewTable(dfdBaseVII, dir.Path(), "p");
  EXPECT_EQ(MessageOf([&] { t->Open(); }), "Invalid field property 1: " + dir.File("p.dbf"));
  t->IgnoreMetadataErrors = true;
  t->Open();
  EXPECT_TRUE(static_cast<TDBFDBaseVII&>(*t).Properties.empty());
  std::vector<uint8_t> outside = PropertiesBlock({{1, 4, 1, 2, "x"}});
  outside[16 + 11] = 0xF0;
  outside[16 + 12] = 0xFF;
  build(outside);
  t = NewTable(dfdBaseVII, dir.Path(), "p");
  EXPECT_EQ(MessageOf([&] { t->Open(); }), "Invalid field property 1: " + dir.File("p.dbf"));
  build(PropertiesBlock({{1, 4, 3, 2, "memo"}}));
  t = OpenTableAs(dfdBaseVII, dir.Path(), "p");
  EXPECT_EQ(MessageOf([&] { t->GetFieldDesc(0, counter, fd); }),
            "Not supported: types memo, binary, blob in props " + dir.File("p.dbf"));
  // A block less than 17 bytes long is no block.
  build(std::vector<uint8_t>(16, 0xEE));
  t = NewTable(dfdBaseVII, dir.Path(), "p");
  t->AllFieldsAsNullable = true;
  t->Open();
  EXPECT_EQ(static_cast<TDBFDBaseVII&>(*t).PropertiesOffset, 0);
  TVirtualFieldDesc plain;
  EXPECT_NO_THROW(t->GetFieldDesc(0, counter, plain));
  EXPECT_FALSE(plain.Required);
}

TEST(DBFDBaseVII, FixturesOfOtherWriters) {
  TempFolder dir;
  for (const char* name : {"dBaseVII.dbf", "dBaseVII.dbt", "dBaseVII_int.dbf",
                           "dBaseVII_double.dbf", "dBaseVII_ts.dbf"})
    dir.Copy(Fixture(std::string("php-xbase/dBase/") + name));
  {
    auto t =
        OpenTableAs(DetectFormat(dir.File("dBaseVII_int.dbf"), dfAuto), dir.Path(), "dBaseVII_int");
    std::vector<int64_t> got;
    for (t->First(); !t->Eof(); t->Next()) {
      ASSERT_TRUE(t->ReadRecord());
      got.push_back(ReadValue(*t, "INT").AsInt64());
    }
    EXPECT_EQ(got, (std::vector<int64_t>{1, -1, 5000000, -5000000, 2147483647, -2147483647}));
  }
  {
    auto t = OpenTableAs(dfdBaseVII, dir.Path(), "dBaseVII_double");
    std::vector<double> got;
    for (t->First(); !t->Eof(); t->Next()) {
      ASSERT_TRUE(t->ReadRecord());
      got.push_back(ReadValue(*t, "double").AsDouble());
    }
    EXPECT_EQ(got, (std::vector<double>{-199.99, -74.62, 43.65, 150.48, 0.0}));
  }
  {
    auto t = OpenTableAs(dfdBaseVII, dir.Path(), "dBaseVII_ts");
    std::vector<std::string> got;
    for (t->First(); !t->Eof(); t->Next()) {
      ASSERT_TRUE(t->ReadRecord());
      got.push_back(FormatDateTime("yyyy-mm-dd hh:nn:ss", ReadValue(*t, "TS").AsDouble()));
    }
    ASSERT_EQ(got.size(), 15u);
    EXPECT_EQ(got[0], "1601-01-01 00:00:00");
    EXPECT_EQ(got[3], "1970-01-01 00:00:00");
    EXPECT_EQ(got[14], "2000-01-10 00:00:00");
  }
  auto t = OpenTableAs(dfdBaseVII, dir.Path(), "dBaseVII", false);
  // The driver name DB866RU0 names code page 866.
  EXPECT_EQ(t->Encoding, travo::Encoding::GetEncoding(866));
  EXPECT_EQ(t->GetFieldCount(), 12);
  t->First();
  ASSERT_TRUE(t->ReadRecord());
  EXPECT_EQ(ReadValue(*t, "NAME").AsString(), "Groot");
  EXPECT_EQ(ReadValue(*t, "AUTO_INC").AsInt64(), 0);
  EXPECT_EQ(ReadValue(*t, "INTEGER").AsInt64(), 1);
  EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss", ReadValue(*t, "DATETIME").AsDouble()),
            "1800-01-01 01:01:01");
  Variant bio = ReadValue(*t, "BIO");
  EXPECT_EQ(BlobText(bio).substr(0, 8), "Groot (/");
  Variant blob = ReadValue(*t, "BLOB");
  EXPECT_NE(TSharedObject::FromVariant(blob), nullptr);
  TDBFDBase::ReleaseBlobValue(blob);
  EXPECT_TRUE(t->IsFieldNull(t->IndexOfField("DBASE_OLE")));
  t->SetRecNo(2);
  ASSERT_TRUE(t->ReadRecord());
  EXPECT_EQ(ReadValue(*t, "NAME").AsString(), "Star-Lord");
  EXPECT_EQ(ReadValue(*t, "AUTO_INC").AsInt64(), 2);
  EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss", ReadValue(*t, "DATETIME").AsDouble()),
            "2020-02-20 20:20:20");
  // The next append continues the file's counter (3).
  TVirtualValues row(12);
  row[0] = Text("Drax");
  t->AppendRecord(row);
  EXPECT_EQ(row[t->IndexOfField("AUTO_INC")].Value.AsInt64(), 3);
}

TEST(DBFDBaseVII, ProductionIndexFlagWithTheMDXFileMissing) {
  TempFolder dir;
  dir.Copy(Fixture("ruby-dbf/dbase_8c.dbf"));
  // The fixture comes without its memo file: an empty one stands in.
  TDBFMemoFile::Create(mfdBaseIV, TDBFMemoSettings(), dir.File("dbase_8c.dbt"), true);
  ASSERT_EQ(DetectFormat(dir.File("dbase_8c.dbf"), dfAuto), dfdBaseVII);
  // The header claims an index that is not there: the table reads, and writing it is refused
  // with a clear error, unless index errors are ignored.
  {
    auto strict = NewTable(dfdBaseVII, dir.Path(), "dbase_8c");
    strict->Open();
    EXPECT_EQ(MessageOf([&] { strict->OpenFile(true, false); }), "");
    EXPECT_NE(MessageOf([&] { strict->OpenFile(false, false); }).find("dbase_8c.mdx"),
              std::string::npos);
  }
  auto t = NewTable(dfdBaseVII, dir.Path(), "dbase_8c");
  t->IgnoreIndexErrors = true;
  t->Open();
  t->OpenFile(true, false);
  EXPECT_EQ(t->GetIndexFile(), nullptr);
  EXPECT_EQ(t->GetRecordCount(), 10);
  EXPECT_EQ(t->GetNativeIndexKind(), niMDX);
  EXPECT_EQ(t->GetFieldName(3), "Length CM");
  int32_t counter = 1;
  for (int i = 0; i < t->GetFieldCount(); ++i) {
    TVirtualFieldDesc fd;
    EXPECT_NO_THROW(t->GetFieldDesc(i, counter, fd));
  }
  std::vector<int64_t> ids;
  for (t->First(); !t->Eof(); t->Next()) {
    ASSERT_TRUE(t->ReadRecord());
    ids.push_back(ReadValue(*t, "ID").AsInt64());
  }
  EXPECT_EQ(ids.size(), 10u);
  EXPECT_EQ(ids.front(), 1);
  // Index errors ignored, the table is also written without its index.
  EXPECT_EQ(MessageOf([&] { t->OpenFile(false, false); }), "");
}

// A dBase table whose header flags a production index that is missing: it opens and reads; a
// change, which would leave the index stale, is refused naming the missing file and leaving the
// table as it was; with index errors ignored the change is made without the index.
TEST(DBFDBaseIV, MissingProductionIndexReadsAndRefusesWrites) {
  struct Case {
    const char* what;
    TDBFFormat format;
    DbfBuilder table;
  };
  DbfBuilder dBase4(0x03), dBase7(0x04);
  dBase4.Field("NAME", 'C', 8).Field("N", 'N', 4).Flags(0x01).Record({"alpha", "   1"});
  dBase7.Level7().Field("NAME", 'C', 8).Field("N", 'N', 4).Flags(0x01).Record({"alpha", "   1"});
  const Case cases[] = {{"dBase IV", dfdBaseIV, dBase4}, {"dBase VII", dfdBaseVII, dBase7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder dir;
    c.table.Write(dir.File("t.dbf"));
    const auto bytes = ReadFileBytes(dir.File("t.dbf"));
    auto t = OpenTableAs(c.format, dir.Path(), "t");
    EXPECT_EQ(t->GetIndexFile(), nullptr);
    t->First();
    ASSERT_TRUE(t->ReadRecord());
    EXPECT_EQ(ReadValue(*t, "NAME").AsString(), "alpha");
    TVirtualValues row = {Text("beta"), Int(2)};
    const std::string message = MessageOf([&] { t->AppendRecord(row); });
    EXPECT_NE(message.find("The index file " + dir.File("t.mdx") + " of the table " +
                           dir.File("t.dbf") + " is missing"),
              std::string::npos)
        << message;
    EXPECT_NE(message.find("IgnoreIndexErrors"), std::string::npos) << message;
    EXPECT_TRUE(ReadFileBytes(dir.File("t.dbf")) == bytes);
    t.reset();
    auto lenient = NewTable(c.format, dir.Path(), "t");
    lenient->IgnoreIndexErrors = true;
    OpenedTable(std::move(lenient), false)->AppendRecord(row);
    EXPECT_EQ(OpenTableAs(c.format, dir.Path(), "t")->GetRecordCount(), 2);
    EXPECT_FALSE(FileExists(dir.File("t.mdx")));
  }
}

TEST(DBFDBaseVII, DamagedHeadersAndTheShortLayout) {
  TempFolder dir;
  const std::string file = dir.File("d.dbf");
  struct Case {
    DbfBuilder builder;
    std::string message;
  } cases[] = {
      // A 32-byte layout behind a dBase VII version byte: the header is shorter than 68 bytes.
      {DbfBuilder(0x04).Field("A", 'C', 1), "Invalid header size (65): " + file},
      {DbfBuilder(0x04).Level7().Field("N", '+', 2),
       "Field \"N\" of type \"+\" has a wrong size 2 (" + file + ")."},
      {DbfBuilder(0x04).Level7().Field("T", '@', 4),
       "Field \"T\" of type \"@\" has a wrong size 4 (" + file + ")."},
      {DbfBuilder(0x04).Level7().Field("X", 'O', 9),
       "Field \"X\" of type \"O\" has a wrong size 9 (" + file + ")."},
      {DbfBuilder(0x04).Level7().Field("W", 'C', 10).RecordSize(5),
       "Field \"W\" does not fit the record size 5 (" + file + ")."},
  };
  for (Case& c : cases) {
    c.builder.Write(file);
    auto t = NewTable(dfdBaseVII, dir.Path(), "d");
    EXPECT_EQ(MessageOf([&] { t->Open(); }), c.message);
  }
  // An AUTOINC column without the AUTOINCREMENT flag starts its counter at 0.
  {
    auto m = Members({Column("ID", "AUTOINC")});
    auto c = NewTable(dfdBaseVII, dir.Path(), "zero");
    c->CreateTable(dir.Path(), "zero", m);
    TVirtualValues row(1);
    c->AppendRecord(row);
    EXPECT_EQ(row[0].Value.AsInt64(), 0);
    ASSERT_TRUE(c->ReadRecord());
    EXPECT_EQ(LoadBE32(c->RecordBytes().data() + 1), 0x80000000u);
    EXPECT_EQ(LoadLE32(&TDBFDBaseTestPeer::Descriptors(*c)[42]), 1u);
  }
  // With another header format the dBase VII class reads the 32-byte layout.
  DbfBuilder(0x03).Field("NAME", 'C', 4).Record({"abc"}).Write(file);
  auto t = TDBFDBase::GetDBFClass(dfdBaseVII)(dir.Path(), "d", dfdBaseIII);
  EXPECT_EQ(TDBFDBaseTestPeer::HeaderLength(*t), 32);
  t->Open();
  t->First();
  ASSERT_TRUE(t->ReadRecord());
  EXPECT_EQ(ReadValue(*t, "NAME").AsString(), "abc");
}

// ---------------------------------------------------------------------------------------------
// Faults found by reading the fixtures with independent readers

// FoxPro 2 and Clipper keep the length of a C field of more than 255 bytes in bytes 16 and 17.
TEST(DBFDBaseWideChar, LengthHighByteOnlyWhereTheRecordSizeSaysSo) {
  {
    // pr90.dbf: NOTE is C(300), bytes 44 and 1; the lengths add up to the record size 505.
    auto t = OpenTableAs(dfFoxPro2, Fixture("php-xbase/foxpro"), "pr90.dbf");
    const int note = t->IndexOfField("NOTE");
    ASSERT_EQ(note, 3);
    EXPECT_TRUE(t->HasWideCharLength(note));
    EXPECT_EQ(t->GetFieldByteSize(note), 300);
    EXPECT_EQ(t->GetFieldSize(note), 300);
    EXPECT_EQ(t->GetFieldDecimals(note), 0);
    EXPECT_EQ(t->GetFieldOffset(note + 1), 1 + 8 + 36 + 8 + 300);
    int32_t counter = 1;
    TVirtualFieldDesc desc;
    t->GetFieldDesc(note, counter, desc);
    EXPECT_EQ(desc.Length, 300);
    EXPECT_EQ(desc.Scale, 0);
    t->SetRecNo(0);
    ASSERT_TRUE(t->ReadRecord());
    EXPECT_EQ(ReadValue(*t, "NOTE").AsString().rfind("He will call us", 0), 0u);
    EXPECT_EQ(ReadValue(*t, "N2").AsInt64(), 108551);
    EXPECT_TRUE(ReadValue(*t, "PRI").IsNull() || !ReadValue(*t, "PRI").AsBoolean());
    // A number that does not start in the field's first byte of a left-aligned field.
    t->SetRecNo(2);
    ASSERT_TRUE(t->ReadRecord());
    EXPECT_FALSE(t->IsFieldNull(t->IndexOfField("N2")));
    EXPECT_EQ(ReadValue(*t, "N2").AsInt64(), 108581);
  }
  {
    // The same file read as a dBase V table: that format has no length high byte.
    TempFolder dir;
    auto bytes = ReadFileBytes(Fixture("php-xbase/foxpro/pr90.dbf"));
    bytes[0] = 0x0B;
    WriteFileBytes(dir.File("v.dbf"), bytes);
    auto t = OpenTableAs(dfdBaseV, dir.Path(), "v.dbf");
    EXPECT_FALSE(t->HasWideCharLength(3));
    EXPECT_EQ(t->GetFieldByteSize(3), 44);
    EXPECT_EQ(t->GetFieldDecimals(3), 1);
  }
  {
    // A decimal count some writer left in a C field: the one-byte lengths make the record.
    TempFolder dir;
    DbfBuilder b(0x03);
    b.Field("NAME", 'C', 10, 1).Field("AGE", 'N', 5);
    b.Record({"Ann", "   42"});
    b.Write(dir.File("d.dbf"));
    for (TDBFFormat format : {dfdBaseIII, dfFoxPro2, dfClipper}) {
      SCOPED_TRACE(GetEnumName(format));
      auto t = OpenTableAs(format, dir.Path(), "d.dbf");
      EXPECT_FALSE(t->HasWideCharLength(0));
      EXPECT_EQ(t->GetFieldByteSize(0), 10);
      EXPECT_EQ(t->GetFieldDecimals(0), 1);
      t->SetRecNo(0);
      ASSERT_TRUE(t->ReadRecord());
      EXPECT_EQ(ReadValue(*t, "AGE").AsInt64(), 42);
    }
  }
}

// Field names reach callers as valid UTF-8 and are written back the way they were stored.
TEST(DBFDBaseNames, DecodedWithTheCodePageUnlessStoredAsUTF8) {
  {
    auto t = TDBFDBase::Create(Fixture("dbffile"), "dbase_not_latin1.dbf", dfdBaseIII);
    t->CodePage = dpChineseTraditional;  // Big5; the header names none
    t->Open();
    EXPECT_EQ(t->GetFieldName(0), "畜主姓名");
    EXPECT_EQ(t->GetFieldName(3), "微晶片號碼");  // ten bytes, five characters
    EXPECT_EQ(t->IndexOfField("電話"), 1);
  }
  {
    // No code page: bytes that are not UTF-8 are read as 1252, never handed on invalid.
    auto t = TDBFDBase::Create(Fixture("dbffile"), "dbase_not_latin1.dbf", dfdBaseIII);
    t->Open();
    for (int i = 0; i < t->GetFieldCount(); ++i) EXPECT_TRUE(IsValidUTF8(t->GetFieldName(i)));
    EXPECT_EQ(t->GetFieldName(1), "\xC2\xB9q\xC2\xB8\xC3\x9C");  // b9 71 b8 dc as 1252
  }
  {
    // UTF-8 names in a table whose header names code page 866 stay as they are.
    auto t = TDBFDBase::Create(Fixture("ruby-dbf"), "dbase_03_cyrillic.dbf", dfdBaseIII);
    t->Open();
    EXPECT_EQ(t->GetFieldName(0), "ШАР");
    EXPECT_EQ(t->GetFieldName(1), "ПЛОЩА");
  }
}

TEST(DBFDBaseNames, WrittenInTheTableCodePageAndReadBackUnchanged) {
  // Names read from the Big5 table and written into a new Big5 table keep their bytes.
  auto source = TDBFDBase::Create(Fixture("dbffile"), "dbase_not_latin1.dbf", dfdBaseIII);
  source->CodePage = dpChineseTraditional;
  source->Open();
  std::vector<TColumnInfo> columns;
  for (int i = 0; i < source->GetFieldCount(); ++i)
    columns.push_back(Column(source->GetFieldName(i), "CHAR", 4));
  TempFolder dir;
  {
    auto t = NewTable(dfdBaseIII, dir.Path(), "big5");
    t->CodePage = dpChineseTraditional;
    auto m = Members(columns);
    t->CreateTable(dir.Path(), "big5", m);
  }
  const auto original = ReadFileBytes(Fixture("dbffile/dbase_not_latin1.dbf"));
  const auto written = ReadFileBytes(dir.File("big5.dbf"));
  for (int i = 0; i < source->GetFieldCount(); ++i)
    EXPECT_EQ(std::memcmp(&original[32 + 32 * i], &written[32 + 32 * i], 11), 0) << i;

  struct Case {
    TDBFFormat format;
    TDBFCodePage codePage;
    std::string name, stored;  // stored: the descriptor's name bytes
  } cases[] = {
      // Cyrillic in code page 866, cut after ten characters (twenty UTF-8 bytes).
      {dfdBaseIII, dpCyrillicDOS, "ПЛОЩАДЬ", "\x8F\x8B\x8E\x99\x80\x84\x9C"},
      {dfdBaseIII, dpCyrillicDOS, "АБВГДЕЖЗИЙКЛ", "\x80\x81\x82\x83\x84\x85\x86\x87\x88\x89"},
      {dfVisualFoxPro, dpWindowsANSILatin1, "MÜLLER", "M\xDCLLER"},
      // No code page: UTF-8, cut before a character that would not fit.
      {dfdBaseIII, dpDefault, "ÄÖÜßäöü", "ÄÖÜßä"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder d;
    {
      auto t = NewTable(c.format, d.Path(), "n");
      t->CodePage = c.codePage;
      auto m = Members({Column(c.name, "CHAR", 3)});
      t->CreateTable(d.Path(), "n", m);
    }
    const auto bytes = ReadFileBytes(d.File("n.dbf"));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&bytes[32]), c.stored.size()), c.stored);
    EXPECT_EQ(bytes[32 + c.stored.size()], 0);
    auto r = NewTable(c.format, d.Path(), "n");
    r->CodePage = c.codePage;
    r->Open();
    EXPECT_TRUE(IsValidUTF8(r->GetFieldName(0)));
    EXPECT_EQ(c.name.rfind(r->GetFieldName(0), 0), 0u) << r->GetFieldName(0);
  }
}

// A table whose memo file is missing: refused naming the file, or opened with
// IgnoreMetadataErrors and its memo fields NULL.
TEST(DBFDBaseMemo, MissingMemoFileWithIgnoreMetadataErrors) {
  TempFolder dir;
  DbfBuilder b(0x83);
  b.Field("NAME", 'C', 4).Field("NOTE", 'M', 10);
  b.Record({"Ann", "         1"});
  b.Record({"Bob", ""});
  b.Write(dir.File("m.dbf"));
  {
    auto t = TDBFDBase::Create(dir.Path(), "m", dfdBaseIII);
    t->Open();
    const std::string message = MessageOf([&] { t->OpenFile(true, false); });
    EXPECT_NE(message.find("m.dbt"), std::string::npos) << message;
    // Ignoring data errors is not enough: the file is part of the table's structure.
    t->IgnoreDataErrors = true;
    EXPECT_THROW(t->OpenFile(true, false), EFOpenError);
  }
  auto t = TDBFDBase::Create(dir.Path(), "m", dfdBaseIII);
  t->IgnoreMetadataErrors = true;
  t->Open();
  ASSERT_TRUE(t->OpenFile(true, false));
  EXPECT_TRUE(TDBFDBaseTestPeer::MemoFileMissing(*t));
  t->SetRecNo(0);
  ASSERT_TRUE(t->ReadRecord());
  EXPECT_TRUE(t->IsFieldNull(1));
  EXPECT_TRUE(ReadValue(*t, "NOTE").IsNull());
  EXPECT_EQ(ReadValue(*t, "NAME").AsString(), "Ann");

  // Changing another field keeps the reference; writing a memo value fails naming the file.
  TVirtualValues row = {Text("Cy"), Null()};
  t->UpdateRecord(row);
  EXPECT_EQ(FieldBytes(*t, 1), "         1");
  TVirtualValues memo = {Text("Cy"), Text("a note")};
  std::string message = MessageOf([&] { t->UpdateRecord(memo); });
  EXPECT_NE(message.find("memo file is missing"), std::string::npos) << message;
  EXPECT_NE(message.find("m.dbt"), std::string::npos) << message;
  message = MessageOf([&] { t->AppendRecord(memo); });
  EXPECT_NE(message.find("memo file is missing"), std::string::npos) << message;
  EXPECT_EQ(t->GetRecordCount(), 2);
  t.reset();
  const auto disk = ReadFileBytes(dir.File("m.dbf"));
  const size_t first = LoadLE16(&disk[8]) + 1;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&disk[first]), 14), "Cy           1");
}

// Tables with memo fields whose header lacks the memo flag still use the memo file beside them.
TEST(DBFDBaseMemo, MemoFileUsedWhenTheHeaderFlagIsMissing) {
  TempFolder dir;
  DbfBuilder b(0x03);  // no 0x80 bit
  b.Field("NOTE", 'M', 10).Record({"         1"});
  b.Write(dir.File("m.dbf"));
  {
    auto memo = TDBFMemoFile::Create(mfdBaseIII, {}, dir.File("M.DBT"), true);
    TVirtualValue v = Text("found");
    int32_t block = 0;
    memo->WriteValue(v, block);
    EXPECT_EQ(block, 1);
  }
  auto t = OpenTableAs(dfdBaseIII, dir.Path(), "m");
  EXPECT_FALSE(t->GetHasMemo());
  t->SetRecNo(0);
  ASSERT_TRUE(t->ReadRecord());
  Variant v = ReadValue(*t, "NOTE");
  EXPECT_EQ(BlobText(v), "found");

  // Without the file: the reference cannot be read (an error, or NULL with the option).
  fs::remove(dir.File("M.DBT"));
  auto u = OpenTableAs(dfdBaseIII, dir.Path(), "m");
  u->SetRecNo(0);
  ASSERT_TRUE(u->ReadRecord());
  EXPECT_THROW(ReadValue(*u, "NOTE"), Exception);
  auto w = NewTable(dfdBaseIII, dir.Path(), "m");
  w->IgnoreMetadataErrors = true;
  w->Open();
  w->OpenFile(true, false);
  w->SetRecNo(0);
  ASSERT_TRUE(w->ReadRecord());
  EXPECT_TRUE(w->IsFieldNull(0));
}


// ---------------------------------------------------------------------------------------------
// Fields cut short by the record size

// Some writers declare a record a few bytes shorter than the fields; IgnoreMetadataErrors opens
// such a table with the last fields cut to what the record holds, down to no bytes at all. A
// field never reads or writes outside its own bytes: one without room reads as NULL and refuses
// a value, one too short for its letter's fixed width refuses a value as well.
TEST(DBFDBaseShortFields, FieldsCutByTheRecordSizeStayInsideTheRecord) {
  struct Case {
    char letter;
    uint8_t length;
    uint16_t recordSize;  // 1 + 5 (the C field) + what is left for the second field
    TVirtualValue value;
    TDBFFormat format = dfdBaseIII;
  };
  const Case cases[] = {
      {'L', 1, 6, Text("T")},          {'L', 1, 6, Int(1)},
      {'C', 4, 6, Text("text")},       {'N', 4, 6, Int(5)},
      {'D', 8, 6, Text("2024-05-17")}, {'D', 8, 9, Text("2024-05-17")},
      {'I', 4, 6, Int(7), dfVisualFoxPro}, {'V', 4, 6, Text("v"), dfVisualFoxPro},
      {'L', 1, 6, Int(1), dfVisualFoxPro}, {'O', 8, 6, Dbl(1.5), dfdBaseV},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(GetEnumName(c.format)) + " " + std::string(1, c.letter) +
                 " cut to " + std::to_string(c.recordSize - 6));
    TempFolder dir;
    DbfBuilder b(c.format == dfVisualFoxPro ? 0x30 : c.format == dfdBaseV ? 0x8B : 0x03);
    if (c.format == dfVisualFoxPro) b.Backlink(263);
    b.Field("NAME", 'C', 5).Field("SECOND", c.letter, c.length, 0).RecordSize(c.recordSize);
    b.Write(dir.File("s.dbf"));
    auto t = NewTable(c.format, dir.Path(), "s");
    EXPECT_THROW(t->Open(), Exception);  // without the option the table does not open
    t->IgnoreMetadataErrors = true;
    t->Open();
    t->OpenFile(false, false);
    ASSERT_EQ(t->GetFieldByteSize(1), c.recordSize - 6);
    ASSERT_EQ(t->RecordBytes().size(), c.recordSize);

    // A NULL is no bytes: the append goes through and the field reads as NULL.
    TVirtualValues nulls = {Text("abc"), Null()};
    t->AppendRecord(nulls);
    t->SetRecNo(0);
    ASSERT_TRUE(t->ReadRecord());
    if (t->GetFieldByteSize(1) == 0) {
      EXPECT_TRUE(t->IsFieldNull(1));
      Variant v;
      t->ReadFieldValue(v, 1);
      EXPECT_TRUE(v.IsNull());
    }
    // A value is refused, naming the field, and nothing is written.
    const std::vector<uint8_t> before = ReadFileBytes(dir.File("s.dbf"));
    TVirtualValues row = {Text("abc"), c.value};
    const std::string message = MessageOf([&] { t->AppendRecord(row); });
    EXPECT_NE(message.find("\"SECOND\""), std::string::npos) << message;
    EXPECT_NE(message.find("no room"), std::string::npos) << message;
    t->SetRecNo(0);
    EXPECT_NE(MessageOf([&] { t->UpdateRecord(row); }).find("\"SECOND\""), std::string::npos);
    t->CloseFiles();
    EXPECT_EQ(ReadFileBytes(dir.File("s.dbf")), before);
  }
}


// ---------------------------------------------------------------------------------------------
// Memo text handed in the typed fields of a cell value

// A caller may hand text only in AnsiValue (ValueType 4) or WideValue (ValueType 5), leaving the
// Variant empty: memo fields store that text like any other text field does.
TEST(DBFDBaseMemo, TextInTheTypedFieldsOfAValueIsStored) {
  auto ansi = [](std::string s) {
    TVirtualValue v;
    v.ValueType = vtAnsiText;
    v.AnsiValue = std::move(s);
    return v;
  };
  auto wide = [](std::u16string s) {
    TVirtualValue v;
    v.ValueType = vtWideText;
    v.WideValue = std::move(s);
    return v;
  };
  for (TDBFFormat format : {dfdBaseIII, dfdBaseIV, dfVisualFoxPro, dfFoxPro2, dfHiPerSix}) {
    SCOPED_TRACE(GetEnumName(format));
    TempFolder dir;
    auto members = Members({Column("ID", "NUMERIC", 4), Column("NOTE", "MEMO")});
    {
      auto t = NewTable(format, dir.Path(), "m");
      t->CreateTable(dir.Path(), "m", members);
    }
    auto t = OpenTableAs(format, dir.Path(), "m", false);
    TVirtualValues a = {Int(1), ansi("ansi text \xC3\xA9")};
    TVirtualValues w = {Int(2), wide(u"wide text \u00e9")};
    t->AppendRecord(a);
    t->AppendRecord(w);
    TVirtualValues a2 = {Int(1), ansi("ansi, updated")};
    t->SetRecNo(0);
    t->UpdateRecord(a2);
    EXPECT_EQ(a2[1].ChangeKind, ckUpdated);
    TVirtualValues w2 = {Int(2), wide(u"wide, updated")};
    t->SetRecNo(1);
    t->UpdateRecord(w2);
    t->CloseFiles();
    auto r = OpenTableAs(format, dir.Path(), "m");
    const char* want[] = {"ansi, updated", "wide, updated"};
    for (int rec = 0; rec < 2; ++rec) {
      r->SetRecNo(rec);
      ASSERT_TRUE(r->ReadRecord());
      ASSERT_FALSE(r->IsFieldNull(1));
      Variant v = ReadValue(*r, "NOTE");
      EXPECT_EQ(BlobText(v), want[rec]);
    }
  }
}


// ---------------------------------------------------------------------------------------------
// Updates keep what they were not asked to change

// The row as a caller that read the record hands it back: every field's value as read (NULL
// where IsFieldNull says so), memo values as their text or bytes.
TVirtualValues RowAsRead(TDBFDBase& t) {
  TVirtualValues row(static_cast<size_t>(t.GetFieldCount()));
  for (int i = 0; i < t.GetFieldCount(); ++i) {
    TVirtualValue& out = row[static_cast<size_t>(i)];
    if (t.IsFieldNull(i)) continue;
    Variant v;
    t.ReadFieldValue(v, i);
    TBlob* blob = v.VType() == varByRef ? dynamic_cast<TBlob*>(TSharedObject::FromVariant(v))
                                        : nullptr;
    if (blob != nullptr) {
      if (t.GetFieldType(i) == 'M')
        out.SetText(blob->GetAsString());
      else
        out.SetBytes(blob->GetAsBytes());
      TDBFDBase::ReleaseBlobValue(v);
      continue;
    }
    out.Value = v;
    out.ValueType = TDBFDBase::GetValueKind(v);
  }
  return row;
}

// SQLite hands a virtual table the whole row on every UPDATE. Fields whose value is the one
// stored keep their bytes exactly, however the stored bytes would be written anew.
TEST(DBFDBaseUpdate, FieldsNotChangedKeepTheirBytes) {
  struct Case {
    const char* what;
    uint8_t version;
    uint8_t driver;
    DbfField field;
    std::string bytes;
  };
  const Case cases[] = {
      // No code page: cp1252 bytes read through the fallback would go back as UTF-8, cut.
      {"cp1252 text without code page", 0x03, 0x00, {"TEXT", 'C', 8}, "caf\xe9 \xe0 x"},
      // More decimals than the field declares, and more digits than a double holds.
      {"N(6,1) with two decimals", 0x03, 0x00, {"PRICE", 'N', 6, 1}, "  1.25"},
      {"N(20,0) beyond 2^53", 0x03, 0x00, {"BIG", 'N', 20, 0}, "12345678901234567890"},
      {"left-aligned number", 0x03, 0x00, {"QTY", 'N', 5, 0}, "12   "},
      // A lone lead byte at the end of a cp932 field: decoding cannot give it back.
      {"cp932 lone lead byte", 0x03, 0x7B, {"NAME", 'C', 3}, "ab\x82"},
      {"lower-case logical", 0x03, 0x00, {"OK", 'L', 1}, "t"},
      {"date", 0x03, 0x00, {"BORN", 'D', 8}, "20240229"},
      {"text with a zero byte", 0x03, 0x00, {"CODE", 'C', 4}, std::string("ab\0\0", 4)},
      // Visual FoxPro keeps milliseconds that reading rounds to whole seconds.
      {"VFP date-time with milliseconds", 0x30, 0x03, {"STAMP", 'T', 8, 0, 0x04},
       DbfBuilder::LE32(2460448) + DbfBuilder::LE32(36000700)},
      {"VFP currency", 0x30, 0x03, {"COST", 'Y', 8, 4, 0x04}, DbfBuilder::LE64(12345)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder dir;
    DbfBuilder b(c.version);
    b.Driver(c.driver);
    if (c.version == 0x30) b.Backlink(263);
    b.Field(c.field.Name, c.field.Type, c.field.Length, c.field.Decimals, c.field.Flags)
        .Field("OTHER", 'C', 5);
    b.Record({c.bytes, "old"});
    b.Write(dir.File("u.dbf"));
    const TDBFFormat format = c.version == 0x30 ? dfVisualFoxPro : dfdBaseIII;
    auto t = OpenTableAs(format, dir.Path(), "u", false);
    t->SetRecNo(0);
    ASSERT_TRUE(t->ReadRecord());
    TVirtualValues row = RowAsRead(*t);
    row[1] = Text("new");
    t->SetRecNo(0);
    ASSERT_EQ(MessageOf([&] { t->UpdateRecord(row); }), "");
    EXPECT_EQ(row[0].ChangeKind, ckNone);
    EXPECT_EQ(row[1].ChangeKind, ckUpdated);
    t->CloseFiles();
    const std::vector<uint8_t> disk = ReadFileBytes(dir.File("u.dbf"));
    const size_t record = disk.size() - 1 - (1 + c.field.Length + 5);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&disk[record + 1]), c.field.Length),
              c.bytes);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&disk[record + 1 + c.field.Length]), 5),
              "new  ");
  }
}

// A value that differs from the stored one is written, whatever kind it comes as.
TEST(DBFDBaseUpdate, ChangedValuesOfAnyKindAreWritten) {
  TempFolder dir;
  PeopleTable().Write(dir.File("p.dbf"));
  auto t = OpenTable(dir.Path(), "p");
  t->SetRecNo(0);
  ASSERT_TRUE(t->ReadRecord());
  TVirtualValues row = RowAsRead(*t);
  row[1] = Dbl(43);           // AGE 42 as an integer before
  row[2] = Text("12.5");      // PRICE 12.50: the same number as text, not a change
  row[3] = Text("19800201");  // BORN 1980-01-31
  t->SetRecNo(0);
  t->UpdateRecord(row);
  EXPECT_EQ(row[0].ChangeKind, ckNone);
  EXPECT_EQ(row[1].ChangeKind, ckUpdated);
  EXPECT_EQ(row[1].OldValue.AsInt64(), 42);
  EXPECT_EQ(row[2].ChangeKind, ckNone);
  EXPECT_EQ(row[3].ChangeKind, ckUpdated);
  t->SetRecNo(0);
  ASSERT_TRUE(t->ReadRecord());
  EXPECT_EQ(std::string(t->RecordBytes().begin(), t->RecordBytes().end()),
            " Ann          43     12.5019800201T");
}


// Autoincrement fields are numbered by appends only: an update passing NULL, or another number,
// neither changes them nor marks them changed.
TEST(DBFDBaseUpdate, AutoincrementFieldsAreNeverMarkedChanged) {
  struct Case {
    TDBFFormat format;
    DbfBuilder builder;
  };
  DbfBuilder seven(0x04);
  seven.Level7().Field("ID", '+', 4).Counter(1).Field("NAME", 'C', 5);
  DbfBuilder fox(0x31);
  fox.Field("ID", 'I', 4, 0, 0x0C).Field("NAME", 'C', 5).Backlink(263);
  const Case cases[] = {{dfdBaseVII, seven}, {dfVisualFoxPro, fox}};
  for (const Case& c : cases) {
    SCOPED_TRACE(GetEnumName(c.format));
    TempFolder dir;
    std::vector<uint8_t> bytes = c.builder.Bytes();
    if (c.format == dfVisualFoxPro) {
      StoreLE32(&bytes[32 + 19], 1);  // next value
      bytes[32 + 23] = 1;             // step
    }
    WriteFileBytes(dir.File("a.dbf"), bytes);
    auto t = OpenTableAs(c.format, dir.Path(), "a", false);
    TVirtualValues row = {Null(), Text("x")};
    t->AppendRecord(row);
    EXPECT_EQ(row[0].Value.AsInt64(), 1);
    // NULL or the number the field holds (what an update passes for a column it leaves).
    for (TVirtualValue id : {Null(), Int(1)}) {
      TVirtualValues change = {id, Text(id.ValueType == vtNull ? "y" : "z")};
      t->SetRecNo(0);
      t->UpdateRecord(change);
      EXPECT_EQ(change[0].ChangeKind, ckNone);
      EXPECT_EQ(change[1].ChangeKind, ckUpdated);
    }
    TVirtualValues other = {Int(500), Text("w")};
    t->SetRecNo(0);
    EXPECT_EQ(MessageOf([&] { t->UpdateRecord(other); }),
              "The autoincrement field \"ID\" is numbered by the table: leave it out or give NULL");
    t->SetRecNo(0);
    ASSERT_TRUE(t->ReadRecord());
    EXPECT_EQ(ReadValue(*t, "ID").AsInt64(), 1);
  }
}

// A dBase VII table object with the 32-byte layout has no autoincrement counters: a '+' column
// is refused when the table is created rather than on every append.
TEST(DBFDBaseVII, ShortLayoutRefusesAutoincrementAtCreation) {
  TempFolder dir;
  TDBFDBaseVII t(dir.Path(), "s", dfdBaseIII);
  ASSERT_EQ(TDBFDBaseTestPeer::DescriptorSize(t), 32);
  auto members = Members({Column("ID", "AUTOINC", -1, -1, true), Column("NAME", "CHAR", 5)});
  const std::string message = MessageOf([&] { t.CreateTable(dir.Path(), "s", members); });
  EXPECT_NE(message.find("Type \"+\" of the field \"ID\" is not allowed"), std::string::npos)
      << message;
  EXPECT_FALSE(fs::exists(dir.File("s.dbf")));
  TDBFDBaseVII u(dir.Path(), "l", dfdBaseVII);
  u.CreateTable(dir.Path(), "l", members);
  TVirtualValues row = {Null(), Text("x")};
  u.AppendRecord(row);
  EXPECT_EQ(row[0].Value.AsInt64(), 1);
}


// ---------------------------------------------------------------------------------------------
// Values of the wrong kind

TVirtualValue DateValue(TDateTime serial) {
  TVirtualValue v;
  v.ValueType = vtFloat;
  v.DoubleValue = serial;
  v.Value = Variant::FromDate(serial);
  return v;
}

TVirtualValue BooleanValue(bool flag) {
  TVirtualValue v;
  v.SetBoolean(flag);
  return v;
}

// A value of a kind the field does not hold is refused with an error naming the field, never
// stored as something else (a date as its day number, a number as a day or a logical).
TEST(DBFDBaseValues, ValuesOfTheWrongKindAreRefused) {
  struct Case {
    TDBFFormat format;
    const char* type;
    int32_t length, scale;
    TVirtualValue value;
    bool refused;
    const char* stored;  // the field's bytes when accepted ("" : not checked)
  };
  const TDateTime jan2020 = 43831;  // 2020-01-01
  const Case cases[] = {
      {dfdBaseIII, "NUMERIC", 8, 0, DateValue(jan2020), true, ""},
      {dfdBaseIII, "NUMERIC", 8, 0, Int(43831), false, "   43831"},
      {dfdBaseIII, "NUMERIC", 8, 0, BooleanValue(true), false, "       1"},
      {dfdBaseIII, "DATE", -1, -1, Dbl(1.5), true, ""},
      {dfdBaseIII, "DATE", -1, -1, Int(20200101), true, ""},
      {dfdBaseIII, "DATE", -1, -1, DateValue(jan2020), false, "20200101"},
      {dfdBaseIII, "DATE", -1, -1, DateValue(jan2020 + 0.5), false, "20200101"},
      {dfdBaseIII, "LOGICAL", -1, -1, DateValue(jan2020), true, ""},
      {dfdBaseIII, "LOGICAL", -1, -1, Dbl(1.5), true, ""},
      {dfdBaseIII, "LOGICAL", -1, -1, Int(5), true, ""},
      {dfdBaseIII, "LOGICAL", -1, -1, Int(1), false, "T"},
      {dfdBaseIII, "LOGICAL", -1, -1, Int(0), false, "F"},
      {dfdBaseIII, "LOGICAL", -1, -1, BooleanValue(true), false, "T"},
      {dfdBaseIII, "CHAR", 5, -1, Int(5), true, ""},
      {dfdBaseIII, "MEMO", -1, -1, Int(5), true, ""},
      {dfdBaseV, "DOUBLE", -1, -1, DateValue(jan2020), true, ""},
      {dfdBaseVII, "TIMESTAMP", -1, -1, Dbl(1.5), true, ""},
      {dfdBaseVII, "INTEGER", -1, -1, DateValue(jan2020), true, ""},
      {dfVisualFoxPro, "DATETIME", -1, -1, Dbl(1.5), true, ""},
      {dfVisualFoxPro, "DOUBLE", -1, -1, DateValue(jan2020), true, ""},
      {dfVisualFoxPro, "CURRENCY", -1, -1, DateValue(jan2020), true, ""},
      {dfVisualFoxPro, "INTEGER", -1, -1, DateValue(jan2020), true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(GetEnumName(c.format)) + " " + c.type + " <- " +
                 VarToStr(c.value.Value));
    TempFolder dir;
    auto members = Members({Column("VAL", c.type, c.length, c.scale), Column("ID", "NUMERIC", 3)});
    {
      auto t = NewTable(c.format, dir.Path(), "w");
      t->CreateTable(dir.Path(), "w", members);
      TVirtualValues first = {Null(), Int(1)};
      t->AppendRecord(first);
    }
    auto t = OpenTableAs(c.format, dir.Path(), "w", false);
    TVirtualValues row = {c.value, Int(2)};
    const std::string appended = MessageOf([&] { t->AppendRecord(row); });
    TVirtualValues change = {c.value, Int(1)};
    t->SetRecNo(0);
    const std::string updated = MessageOf([&] { t->UpdateRecord(change); });
    if (c.refused) {
      EXPECT_NE(appended.find("VAL"), std::string::npos) << appended;
      EXPECT_NE(updated.find("VAL"), std::string::npos) << updated;
      EXPECT_EQ(t->GetRecordCount(), 1);
      continue;
    }
    EXPECT_EQ(appended, "");
    EXPECT_EQ(updated, "");
    if (*c.stored != '\0') {
      t->SetRecNo(1);
      ASSERT_TRUE(t->ReadRecord());
      EXPECT_EQ(FieldBytes(*t, 0), c.stored);
    }
  }
}


// ---------------------------------------------------------------------------------------------
// Rounding numbers to the field's decimals

// STR of the function library, trimmed, without trailing fraction zeros: the number text a
// field of that width and decimal count should hold.
std::string StrOf(double x, int width, int decimals, bool trimZeros = true) {
  std::vector<Variant> args = {Variant(x), Variant(int32_t{width}), Variant(int32_t{decimals})};
  const TDBFFunctionInfo* info = DBFFunctions().Find("STR", args);
  if (info == nullptr) return "<no STR>";
  Variant result;
  DBFFunctions().Evaluate(nullptr, *info, args, result);
  std::string text = result.AsString();
  text.erase(0, text.find_first_not_of(' '));
  if (trimZeros && text.find('.') != std::string::npos) {
    while (!text.empty() && text.back() == '0') text.pop_back();
    if (!text.empty() && text.back() == '.') text.pop_back();
  }
  if (text == "-0") text = "0";
  return text;
}

// Numbers with more decimals than the field are rounded as decimals, halves away from zero, as
// STR rounds them and the xBase programs do: a table and its STR(...) keys agree.
TEST(DBFDBaseValues, NumbersRoundHalvesAwayFromZeroAsStrDoes) {
  struct Case {
    double x;
    int width, decimals;
    const char* stored;
  };
  const Case cases[] = {
      {0.5, 5, 0, "1"},      {2.5, 5, 0, "3"},      {-2.5, 5, 0, "-3"},   {1.125, 6, 2, "1.13"},
      {1.005, 6, 2, "1.01"}, {2.675, 6, 2, "2.68"}, {-0.05, 6, 1, "-0.1"}, {0.04, 6, 1, "0"},
      {1.25, 6, 1, "1.3"},   {1.35, 6, 1, "1.4"},   {9.995, 6, 2, "10"},  {0.1 + 0.2, 8, 2, "0.3"},
      {123456.785, 10, 2, "123456.79"}, {1.5, 10, 2, "1.5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.x) + " N(" + std::to_string(c.width) + "," +
                 std::to_string(c.decimals) + ")");
    TempFolder dir;
    auto members = Members({Column("N", "NUMERIC", c.width, c.decimals)});
    auto t = NewTable(dfdBaseIII, dir.Path(), "r");
    t->CreateTable(dir.Path(), "r", members);
    TVirtualValues row = {Dbl(c.x)};
    t->AppendRecord(row);
    t->SetRecNo(0);
    ASSERT_TRUE(t->ReadRecord());
    std::string stored = FieldBytes(*t, 0);
    stored.erase(0, stored.find_first_not_of(' '));
    EXPECT_EQ(stored, c.stored);
    EXPECT_EQ(stored, StrOf(c.x, c.width, c.decimals));
    EXPECT_EQ(DBFFixedText(c.x, c.decimals), StrOf(c.x, 40, c.decimals, false));
  }
}


// What appending one value to a one-column table leaves in the field: its bytes, or "error: "
// and the message.
class OneFieldTable {
 public:
  OneFieldTable(const char* type, int width, int decimals) {
    auto members = Members({Column("V", type, width, decimals)});
    table_ = NewTable(dfdBaseIII, dir_.Path(), "one");
    table_->CreateTable(dir_.Path(), "one", members);
  }
  std::string Written(const TVirtualValue& value) {
    TVirtualValues row = {value};
    const std::string message = MessageOf([&] { table_->AppendRecord(row); });
    return message.empty() ? FieldBytes(*table_, 0) : "error: " + message;
  }

 private:
  TempFolder dir_;
  std::unique_ptr<TDBFDBase> table_;
};

// The same numbers held only in the typed fields, as other callers hand them: they take the
// general conversion, which the values read from SQL must match byte for byte.
TVirtualValue TypedDouble(double x) {
  TVirtualValue v;
  v.ValueType = vtFloat;
  v.DoubleValue = x;
  return v;
}
TVirtualValue TypedInt(int64_t i) {
  TVirtualValue v;
  v.ValueType = vtInteger;
  v.Int64Value = i;
  return v;
}
TVirtualValue WideText(const std::string& s) {
  TVirtualValue v;
  v.SetWideText(UTF8ToUTF16(s));
  return v;
}

// Numbers and dates as SQL hands them (doubles, 64-bit integers, yyyy-mm-dd text) are written
// as the general conversion writes the same values: the edge values pinned, and a spread of
// numbers over magnitudes, decimals and widths, too wide ones and non-finite ones included.
TEST(DBFDBaseValues, NumbersAndDatesFromSqlWriteAsTheGeneralConversion) {
  struct Pinned {
    const char* type;
    int width, decimals;
    TVirtualValue value;
    const char* written;
  };
  const Pinned pinned[] = {
      {"NUMERIC", 8, 2, Dbl(0.0), "       0"},
      {"NUMERIC", 8, 2, Dbl(-0.0), "       0"},
      {"NUMERIC", 8, 2, Dbl(0.05), "    0.05"},
      {"NUMERIC", 8, 2, Dbl(-0.5), "    -0.5"},
      {"NUMERIC", 8, 2, Dbl(12.5), "    12.5"},
      {"NUMERIC", 8, 2, Dbl(100.0), "     100"},
      {"NUMERIC", 8, 2, Dbl(1.005), "    1.01"},
      {"NUMERIC", 8, 2, Dbl(0.1 + 0.2), "     0.3"},
      {"NUMERIC", 8, 2, Dbl(-0.001), "       0"},
      {"NUMERIC", 8, 2, Dbl(99999.99), "99999.99"},
      {"NUMERIC", 8, 2, Dbl(-9999.99), "-9999.99"},
      {"NUMERIC", 8, 2, Dbl(-99999.99),
       "error: Value -99999.99 does not fit the field \"V\" (width 8, 2 decimals)"},
      {"NUMERIC", 8, 2, Dbl(123456.789),
       "error: Value 123456.789 does not fit the field \"V\" (width 8, 2 decimals)"},
      {"NUMERIC", 8, 3, Dbl(1.0 / 3), "   0.333"},
      {"NUMERIC", 20, 0, Dbl(1e15), "    1000000000000000"},
      {"NUMERIC", 20, 0, Dbl(1125899906842623.0), "    1125899906842623"},
      {"NUMERIC", 20, 0, Dbl(1e19), "10000000000000000000"},
      {"NUMERIC", 20, 15, Dbl(0.1), "                 0.1"},
      {"NUMERIC", 20, 15, Dbl(1e-15), "   0.000000000000001"},
      {"NUMERIC", 9, 0, Int(-12345678), "-12345678"},
      {"NUMERIC", 9, 0, Int(0), "        0"},
      {"NUMERIC", 20, 0, Int(INT64_MIN), "-9223372036854775808"},
      {"NUMERIC", 5, 0, Int(123456),
       "error: Value 123456 does not fit the field \"V\" (width 5, 0 decimals)"},
      {"DATE", 8, 0, Text("2024-02-29"), "20240229"},
      {"DATE", 8, 0, Text("0001-01-01"), "00010101"},
      {"DATE", 8, 0, Text("9999-12-31"), "99991231"},
      {"DATE", 8, 0, Text(" 2024-02-29"), "20240229"},
      {"DATE", 8, 0, Text("20240229"), "20240229"},
      {"DATE", 8, 0, Text("2023-02-29"),
       "error: Invalid date \"2023-02-29\" for the field \"V\""},
      {"DATE", 8, 0, Text("0000-01-01"),
       "error: Invalid date \"0000-01-01\" for the field \"V\""},
      {"DATE", 8, 0, Text("2024-13-01"),
       "error: Invalid date \"2024-13-01\" for the field \"V\""},
      {"DATE", 8, 0, Text("2024-1a-01"),
       "error: Invalid date \"2024-1a-01\" for the field \"V\""},
      {"DATE", 8, 0, Text("2024/01/01"),
       "error: Invalid date \"2024/01/01\" for the field \"V\""},
  };
  for (const Pinned& c : pinned) {
    SCOPED_TRACE(std::string(c.type) + "(" + std::to_string(c.width) + "," +
                 std::to_string(c.decimals) + ") " + VarToStr(c.value.Value));
    OneFieldTable table(c.type, c.width, c.decimals);
    const std::string written = table.Written(c.value);
    EXPECT_EQ(written.substr(0, std::strlen(c.written)), c.written);
    if (c.value.Value.VType() == varDouble)
      EXPECT_EQ(written, table.Written(TypedDouble(c.value.Value.RawDouble())));
    else if (c.value.Value.VType() == varInt64)
      EXPECT_EQ(written, table.Written(TypedInt(c.value.Value.RawInt64())));
    else
      EXPECT_EQ(written, table.Written(WideText(c.value.Value.AsString())));
  }

  // A spread of doubles: decimal numbers of every length, binary fractions, neighbours of
  // decimal numbers, halves, huge, tiny and non-finite values.
  std::vector<double> numbers = {0.5,   -2.5,   1.125,   2.675,  9.995,   0.0001, 1e-7, 5e-324,
                                 1e22,  -1e300, 0x1p50,  0x1p53, 0x1p50 - 1, 4503599627370495.5,
                                 std::numeric_limits<double>::infinity(),
                                 -std::numeric_limits<double>::infinity(),
                                 std::numeric_limits<double>::quiet_NaN()};
  uint64_t seed = 0x9E3779B97F4A7C15ull;
  auto next = [&] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  const double scales[] = {1, 10, 100, 1e3, 1e4, 1e6, 1e9, 1e12, 1e15};
  for (int i = 0; i < 600; ++i) {
    const double whole = static_cast<double>(static_cast<int64_t>(next() % 2000000000000ull) -
                                             1000000000000);
    const double x = whole / scales[next() % std::size(scales)];
    numbers.push_back(x);
    numbers.push_back(std::nextafter(x, 1e300));
    numbers.push_back(static_cast<double>(static_cast<int64_t>(next() >> 20)) / 1024);
  }
  struct FieldSize {
    int width, decimals;
  };
  for (const FieldSize size : {FieldSize{20, 0}, FieldSize{20, 2}, FieldSize{12, 3},
                               FieldSize{19, 5}, FieldSize{20, 15}, FieldSize{10, 4},
                               FieldSize{6, 1}}) {
    OneFieldTable table("NUMERIC", size.width, size.decimals);
    for (const double x : numbers) {
      char shown[40];
      std::snprintf(shown, sizeof shown, "%.17g", x);
      SCOPED_TRACE(std::string(shown) + " in N(" + std::to_string(size.width) + "," +
                   std::to_string(size.decimals) + ")");
      ASSERT_EQ(table.Written(Dbl(x)), table.Written(TypedDouble(x)));
      if (std::isfinite(x) && std::fabs(x) < 9e18) {
        const auto whole = static_cast<int64_t>(x);
        ASSERT_EQ(table.Written(Int(whole)), table.Written(TypedInt(whole)));
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Column definitions a format cannot store

// Names the code page cannot hold and empty names are refused, as are decimals that leave no
// room in the width; nothing is written then.
TEST(DBFDBaseCreate, RefusesNamesAndDecimalsTheTableCannotHold) {
  struct Case {
    TDBFFormat format;
    TDBFCodePage codePage;
    TColumnInfo column;
    const char* message;  // a part of the error
  };
  const Case cases[] = {
      {dfdBaseIII, dpCyrillicDOS, Column("日本", "CHAR", 3),
       "code page of the table cannot hold"},
      {dfVisualFoxPro, dpWindowsANSILatin1, Column("ИМЯ", "CHAR", 3),
       "code page of the table cannot hold"},
      {dfdBaseIII, dpDefault, Column("", "CHAR", 3), "Field 2 has no name"},
      {dfFoxPro2, dpDefault, Column("   ", "CHAR", 3), "Field 2 has no name"},
      {dfdBaseIII, dpDefault, Column("N", "NUMERIC", 3, 5), "cannot have 5 decimals"},
      {dfdBaseIII, dpDefault, Column("N", "NUMERIC", 3, 3), "cannot have 3 decimals"},
      {dfdBaseVII, dpDefault, Column("F", "FLOAT", 4, 4), "cannot have 4 decimals"},
      {dfVisualFoxPro, dpDefault, Column("N", "NUMERIC", 2, 5), "cannot have 5 decimals"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(GetEnumName(c.format)) + " " + c.column.Name);
    TempFolder dir;
    auto t = NewTable(c.format, dir.Path(), "c");
    t->CodePage = c.codePage;
    auto members = Members({Column("ID", "NUMERIC", 3), c.column});
    const std::string message = MessageOf([&] { t->CreateTable(dir.Path(), "c", members); });
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
    EXPECT_NE(message.find("c.dbf"), std::string::npos) << message;
    EXPECT_FALSE(fs::exists(dir.File("c.dbf")));
  }
  // What fits is still accepted: N(3,1) holds 1.5, a name the code page holds is written in it.
  TempFolder dir;
  auto t = NewTable(dfdBaseIII, dir.Path(), "ok");
  t->CodePage = dpCyrillicDOS;
  auto members = Members({Column("ЦЕНА", "NUMERIC", 3, 1)});
  t->CreateTable(dir.Path(), "ok", members);
  TVirtualValues row = {Dbl(1.5)};
  t->AppendRecord(row);
  t->SetRecNo(0);
  ASSERT_TRUE(t->ReadRecord());
  EXPECT_EQ(FieldBytes(*t, 0), "1.5");
}

// A memo column gets the width of its format's memo references whatever length it declares:
// a narrower one could not hold the block numbers, a Visual FoxPro one of another width would
// keep the text in the record, cut.
TEST(DBFDBaseCreate, MemoColumnsGetTheirFormatsWidth) {
  struct Case {
    TDBFFormat format;
    const char* type;
    int32_t declared;
    int32_t width;
  };
  const Case cases[] = {
      {dfdBaseIII, "MEMO", 1, 10},     {dfdBaseIII, "MEMO", 2, 10},   {dfdBaseIV, "MEMO", 2, 10},
      {dfdBaseV, "BINARY", 3, 10},     {dfdBaseVII, "MEMO", 2, 10},   {dfClipper, "MEMO", 1, 10},
      {dfFoxPro2, "MEMO", 2, 10},      {dfCodebase, "MEMO", 2, 10},   {dfHiPerSix, "MEMO", 3, 10},
      {dfVisualFoxPro, "MEMO", 2, 4},  {dfVisualFoxPro, "BLOB", 20, 4},
      {dfVisualFoxPro, "MEMO", -1, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(GetEnumName(c.format)) + " " + c.type + "(" +
                 std::to_string(c.declared) + ")");
    TempFolder dir;
    {
      auto t = NewTable(c.format, dir.Path(), "m");
      auto members = Members({Column("ID", "NUMERIC", 4), Column("NOTE", c.type, c.declared)});
      t->CreateTable(dir.Path(), "m", members);
      EXPECT_EQ(t->GetFieldByteSize(1), c.width);
      // More values than a one- or two-digit block number could count.
      for (int i = 0; i < 120; ++i) {
        TVirtualValue note = std::string(c.type) == "MEMO"
                                 ? Text("note " + std::to_string(i))
                                 : [&] {
                                     TVirtualValue v;
                                     const std::string s = "bytes " + std::to_string(i);
                                     v.SetBytes(std::span<const uint8_t>(
                                         reinterpret_cast<const uint8_t*>(s.data()), s.size()));
                                     return v;
                                   }();
        TVirtualValues row = {Int(i), note};
        t->AppendRecord(row);
      }
    }
    auto r = OpenTableAs(c.format, dir.Path(), "m");
    r->SetRecNo(119);
    ASSERT_TRUE(r->ReadRecord());
    Variant v = ReadValue(*r, "NOTE");
    EXPECT_EQ(BlobText(v), std::string(std::string(c.type) == "MEMO" ? "note" : "bytes") + " 119");
  }
}


// "DBWIN..." driver names carry no code page number, yet they stand for Windows ANSI text, which
// dBase and the other programs that honour the name read. A new table records its code page in
// the driver byte as well, and the byte then names the encoding: text goes in as ANSI bytes and
// reads back unchanged without any CodePage option. A table whose byte names none has no
// encoding (UTF-8, bytes that are not UTF-8 read as code page 1252).
TEST(DBFDBaseVII, DbwinDriverNamesTakeTheCodePageOfTheDriverByte) {
  TempFolder dir;
  {
    auto t = NewTable(dfdBaseVII, dir.Path(), "ansi");
    t->CodePage = dpWindowsANSILatin1;
    auto m = Members({Column("NAME", "CHAR", 6)});
    t->CreateTable(dir.Path(), "ansi", m);
    TVirtualValues row = {Text("café")};
    t->AppendRecord(row);
  }
  const auto bytes = ReadFileBytes(dir.File("ansi.dbf"));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&bytes[32]), 8), "DBWINUK0");
  EXPECT_EQ(bytes[29], 0x03);
  const size_t data = LoadLE16(&bytes[8]);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&bytes[data + 1]), 6), "caf\xE9  ");
  auto r = OpenTableAs(dfdBaseVII, dir.Path(), "ansi");
  ASSERT_NE(r->Encoding, nullptr);
  r->First();
  ASSERT_TRUE(r->ReadRecord());
  EXPECT_EQ(ReadValue(*r, "NAME").AsString(), "café");

  DbfBuilder(0x04).Level7("DBWINUS0").Field("NAME", 'C', 6).Record({"caf\xE9"}).Write(
      dir.File("none.dbf"));
  auto n = OpenTableAs(dfdBaseVII, dir.Path(), "none");
  EXPECT_EQ(n->Encoding, nullptr);
  n->First();
  ASSERT_TRUE(n->ReadRecord());
  EXPECT_EQ(ReadValue(*n, "NAME").AsString(), "café");
}

// Logical fields of other writers may hold lower-case letters; dbfread and the dbf package read
// them as logicals, so the table does too, and learns the style later writes use from them.
TEST(DBFDBaseValues, LowerCaseLogicalsOfOtherWritersAreRead) {
  TempFolder dir;
  DbfBuilder b(0x03);
  b.Field("OK", 'L', 1).Record({"t"}).Record({"f"}).Record({"y"}).Record({"n"}).Record({"x"});
  b.Write(dir.File("l.dbf"));
  auto t = OpenTable(dir.Path(), "l");
  const int want[] = {1, 0, 1, 0};
  for (int r = 0; r < 4; ++r) {
    t->SetRecNo(r);
    ASSERT_TRUE(t->ReadRecord());
    Variant v;
    t->ReadFieldValue(v, 0);
    EXPECT_EQ(v.AsBoolean(), want[r] == 1) << r;
  }
  // Learned from the first value read.
  EXPECT_EQ(TDBFDBaseTestPeer::LogicalFormats(*t)[0], lfTrueFalse);
  t->SetRecNo(4);
  ASSERT_TRUE(t->ReadRecord());
  Variant v;
  EXPECT_THROW(t->ReadFieldValue(v, 0), Exception);
}

}  // namespace
}  // namespace travo

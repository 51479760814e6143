#include "dbf/DBFDBase.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/MemBlob.h"
#include "foundation/MemData.h"
#include "platform/Format.h"
#include "platform/Exceptions.h"
#include "platform/SysUtils.h"
#include "tests/dbf/DbfBuilder.h"

namespace travo {
namespace {

using testing::DbfBuilder;
namespace fs = std::filesystem;

class DbfTempFolder {
 public:
  DbfTempFolder() {
    std::string pattern = (fs::temp_directory_path() / "dbfbase-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    path_ = pattern;
  }
  ~DbfTempFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string Fixture(const std::string& relative) {
  return std::string(TRAVO_FIXTURES_DIR) + "/" + relative;
}

// Runs the body and returns the message of the Exception it raises ("" when none).
template <class F>
std::string MessageOf(F&& body) {
  try {
    body();
  } catch (const Exception& e) {
    return e.Message;
  }
  return std::string();
}

std::unique_ptr<TDBFDBase> OpenTable(const std::string& folder, const std::string& name,
                                     bool ignoreMetadata = false) {
  auto table = TDBFDBase::Create(folder, name, dfdBaseIII);
  table->IgnoreMetadataErrors = ignoreMetadata;
  table->Open();
  table->OpenFile(true, false);
  return table;
}

TVirtualValue Text(const std::string& s) {
  TVirtualValue v;
  v.SetText(s);
  return v;
}
TVirtualValue Int(int64_t i) {
  TVirtualValue v;
  v.SetInt64(i);
  return v;
}
TVirtualValue Dbl(double d) {
  TVirtualValue v;
  v.SetDouble(d);
  return v;
}
TVirtualValue Null() { return TVirtualValue(); }

std::string FieldBytes(TDBFDBase& t, int field) {
  return std::string(reinterpret_cast<const char*>(t.RecordBuffer.data() + t.FieldOffsets[field]),
                     static_cast<size_t>(t.FieldSizes[field]));
}

// A dBase III table with one field of each base letter.
DbfBuilder PeopleTable() {
  DbfBuilder b(0x03);
  b.Field("NAME", 'C', 10).Field("AGE", 'N', 5).Field("PRICE", 'N', 10, 2).Field("BORN", 'D', 8)
      .Field("OK", 'L', 1);
  b.Record({"Ann", "   42", "     12.50", "19800131", "T"});
  b.Record({"", "", "", "", ""});
  b.Record({"Bob", "7    ", "3.25      ", "20240229", "N"}, true);
  return b;
}

// ---------------------------------------------------------------------------------------------

TEST(DBFDBaseDetect, FirstByteDecidesTheFormat) {
  DbfTempFolder dir;
  struct Case {
    uint8_t byte;
    TDBFFormat format;
  } cases[] = {{0x03, dfdBaseIII}, {0x83, dfdBaseIII}, {0x8B, dfdBaseV},   {0x0B, dfdBaseV},
               {0x04, dfdBaseVII}, {0x8C, dfdBaseVII}, {0xF5, dfFoxPro2},  {0x75, dfFoxPro2},
               {0x30, dfVisualFoxPro}, {0x31, dfVisualFoxPro}, {0x32, dfVisualFoxPro},
               {0xE5, dfHiPerSix}, {0x65, dfHiPerSix}, {0xED, dfHiPerSix}};
  for (const Case& c : cases) {
    DbfBuilder(c.byte).Field("A", 'C', 1).Write(dir.File("t.dbf"));
    EXPECT_EQ(DetectFormat(dir.File("t.dbf"), dfAuto), c.format) << int(c.byte);
  }
  DbfBuilder(0x02).Field("A", 'C', 1).Write(dir.File("t.dbf"));
  EXPECT_EQ(MessageOf([&] { DetectFormat(dir.File("t.dbf"), dfAuto); }), "Invalid table header");
  // A requested format is returned without reading the file.
  EXPECT_EQ(DetectFormat(dir.File("missing.dbf"), dfClipper), dfClipper);
  DbfBuilder::WriteBytes(dir.File("short.dbf"), {0x03, 1, 2});
  EXPECT_EQ(MessageOf([&] { DetectFormat(dir.File("short.dbf"), dfAuto); }), "Invalid table header");
  DbfBuilder(0x03).Field("A", 'C', 1).HeaderSize(5000).Write(dir.File("big.dbf"));
  EXPECT_EQ(MessageOf([&] { DetectFormat(dir.File("big.dbf"), dfAuto); }),
            "Invalid header size (5000): " + dir.File("big.dbf"));
}

TEST(DBFDBaseDetect, ClassFactory) {
  DbfTempFolder dir;
  EXPECT_EQ(MessageOf([] { TDBFDBase::GetDBFClass(dfAuto); }), "Unknown DBFFormat dfAuto");
  TDBFClass cls = TDBFDBase::GetDBFClass(dfdBaseIII);
  auto table = cls(dir.Path(), "orders", dfdBaseIII);
  EXPECT_EQ(table->Format, dfdBaseIII);
  EXPECT_EQ(table->HeaderLength, 32);
  EXPECT_EQ(table->RecIndex, -1);
  EXPECT_EQ(table->FileName, dir.File("orders.dbf"));
  EXPECT_EQ(TDBFDBase::Create(dir.Path(), "ORDERS", dfdBaseIII)->FileName, dir.File("ORDERS.DBF"));
  EXPECT_EQ(TDBFDBase::Create(dir.Path(), "orders.tbl", dfdBaseIII)->FileName,
            dir.File("orders.tbl"));
  EXPECT_THROW(TDBFDBase::Create(dir.Path(), "../etc/x", dfdBaseIII), Exception);
  // Deleting a file that is gone is no error; a folder cannot be deleted as a file.
  TDBFDBase::DeleteFileIfExists(dir.File("missing.dbf"));
  fs::create_directory(dir.File("sub"));
  EXPECT_EQ(MessageOf([&] { TDBFDBase::DeleteFileIfExists(dir.File("sub")); }).rfind(
                "Cannot delete file, error \"", 0),
            0u);
}

TEST(DBFDBaseDetect, TableAndCompanionFilesFoundIgnoringCase) {
  DbfTempFolder dir;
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
  DbfBuilder::WriteBytes(dir.File("Agencias.Dbt"), memo);
  auto table = OpenTable(dir.Path(), "agencias");
  EXPECT_EQ(table->FileName, dir.File("AGENCIAS.DBF"));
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
  DbfTempFolder dir;
  PeopleTable().Write(dir.File("people.dbf"));
  auto t = OpenTable(dir.Path(), "people");
  ASSERT_EQ(t->GetFieldCount(), 5);
  EXPECT_EQ(t->GetFieldName(0), "NAME");
  EXPECT_EQ(t->FieldOffsets[1], 11);
  EXPECT_EQ(t->FieldSizes[2], 10);
  EXPECT_EQ(t->GetRecordCount(), 3);
  EXPECT_EQ(t->IndexOfField("price"), 2);
  EXPECT_EQ(t->IndexOfField("nope"), -1);
  EXPECT_EQ(t->DataOffset, 32 + 5 * 32 + 1);
  EXPECT_FALSE(t->HasMemo);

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
  DbfTempFolder dir;
  const std::string f = dir.File("bad.dbf");
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    std::string message;
  };
  auto base = [] { DbfBuilder b(0x03); b.Field("A", 'C', 5).Field("B", 'N', 4).Record({"x", "1"}); return b; };
  std::vector<Case> cases = {
      {"header shorter than 32 bytes", {0x03, 0, 0, 0, 1, 0, 0, 0, 65, 0, 10, 0},
       "Error reading file header: " + f + "\r\nFile size: 12, readed: 12"},
      {"record size 0", base().RecordSize(0).Bytes(), "Invalid record size (0): " + f},
      {"fields past the record", base().RecordSize(6).Bytes(),
       "Field \"B\" does not fit the record size 6 (" + f + ")."},
      {"header size beyond the file", base().HeaderSize(4000).Bytes(),
       "Invalid header size (4000): " + f},
      {"C of 255", [] { DbfBuilder b(0x03); b.Field("A", 'C', 255); return b.Bytes(); }(),
       "Field \"A\" of type \"C\" has a wrong size 255 (" + f + ")."},
      {"type byte 0", [] { DbfBuilder b(0x03); b.Field("A", '\0', 1); return b.Bytes(); }(),
       "Type \"0\" of the field \"A\" is not allowed for a table of type dfdBaseIII (" + f + ")."},
      {"letter not allowed", [] { DbfBuilder b(0x03); b.Field("A", 'I', 4); return b.Bytes(); }(),
       "Type \"I\" of the field \"A\" is not allowed for a table of type dfdBaseIII (" + f + ")."},
      {"N of 33", [] { DbfBuilder b(0x03); b.Field("A", 'N', 33); return b.Bytes(); }(),
       "Field \"A\" of type \"N\" has a wrong size 33 (" + f + ")."},
  };
  for (const Case& c : cases) {
    DbfBuilder::WriteBytes(f, c.bytes);
    auto t = TDBFDBase::Create(dir.Path(), "bad", dfdBaseIII);
    EXPECT_EQ(MessageOf([&] { t->Open(); }), c.message) << c.what;
    EXPECT_FALSE(t->IsOpen()) << c.what;
  }
  // Descriptors cut off by the end of the file.
  std::vector<uint8_t> cut = base().HeaderSize(200).Bytes();
  cut.resize(70);
  DbfBuilder::WriteBytes(f, cut);
  auto t = TDBFDBase::Create(dir.Path(), "bad", dfdBaseIII);
  EXPECT_EQ(MessageOf([&] { t->Open(); }), "Invalid header size (200): " + f);
}

// Every prefix of a table and every single-byte corruption of its header and descriptors:
// opening and reading either works or raises, and never touches memory outside the buffers
// (the sanitizer build checks that).
TEST(DBFDBaseOpen, DamagedFilesNeverReadOutOfBounds) {
  DbfTempFolder dir;
  const std::vector<uint8_t> good = PeopleTable().Bytes();
  auto exercise = [&](const std::vector<uint8_t>& bytes, bool ignore) {
    DbfBuilder::WriteBytes(dir.File("d.dbf"), bytes);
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
  DbfTempFolder dir;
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
            "Type P not implemented yet\r\n" + dir.File("t.dbf"));
  DbfBuilder unknown(0x03);
  unknown.Field("A", 'X', 4);
  EXPECT_EQ(MessageOf([&] { open(unknown, true, false); }),
            "Unknown type X\r\n" + dir.File("t.dbf"));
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
  DbfBuilder::WriteBytes(dir.File("t.dbf"), bytes);
  auto t = TDBFDBase::Create(dir.Path(), "t", dfdBaseIII);
  t->Open();
  EXPECT_EQ(t->GetFieldCount(), 1);
}

TEST(DBFDBaseOpen, OpenFileReopensOnlyWhenFlagsChange) {
  DbfTempFolder dir;
  PeopleTable().Write(dir.File("p.dbf"));
  auto t = OpenTable(dir.Path(), "p");
  TStream* first = t->GetStream();
  t->OpenFile(true, false);
  EXPECT_EQ(t->GetStream(), first);
  t->UndoLog.push_back({0, taDeleted, {}});
  t->OpenFile(false, false);
  EXPECT_TRUE(t->IsOpen());
  EXPECT_FALSE(t->OpenReadOnly);
  // The undo log survives a reopen: only ClearUndoLog empties it.
  EXPECT_EQ(t->UndoLog.size(), 1u);
  t->ClearUndoLog();
  EXPECT_TRUE(t->UndoLog.empty());
  // Inside a transaction the read-write stream also serves reads: no other writer gets in.
  t->InTransaction = true;
  TStream* writable = t->GetStream();
  t->OpenFile(true, false);
  EXPECT_EQ(t->GetStream(), writable);
  EXPECT_FALSE(t->OpenReadOnly);
}

TEST(DBFDBaseOpen, MissingMemoFileLeavesNothingHalfOpen) {
  DbfTempFolder dir;
  DbfBuilder b(0x83);
  b.Field("NOTE", 'M', 10).Record({"         1"});
  b.Write(dir.File("m.dbf"));
  auto t = TDBFDBase::Create(dir.Path(), "m", dfdBaseIII);
  t->Open();
  EXPECT_TRUE(t->HasMemo);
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
  } layouts[] = {{0x03, 0, 0, false},   {0x83, 0, 0, false}, {0x8B, 0, 0, false},
                 {0xF5, 0x02, 0, true}, {0x30, 0, 263, false}, {0x31, 0, 263, false},
                 {0x32, 0x02, 263, true}};
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(int(layout.version));
    DbfTempFolder dir;
    const bool memo = layout.version == 0x83 || layout.version == 0x8B || layout.fox;
    DbfBuilder b(layout.version);
    b.Flags(layout.tableFlags).Backlink(layout.backlink);
    b.Field("NAME", 'C', 8).Field("QTY", 'N', 6).Field("RATE", 'F', 8, 3).Field("DAY", 'D', 8)
        .Field("OK", 'L', 1);
    if (memo) b.Field("NOTE", 'M', 10);
    b.Record({"first", "    12", "   1.500", "20240101", "F", "          "});
    b.Write(dir.File("t.dbf"));
    if (layout.fox) {
      std::vector<uint8_t> fpt(512, 0);
      fpt[3] = 8;  // next free block (big-endian), 64-byte blocks
      fpt[7] = 64;
      DbfBuilder::WriteBytes(dir.File("t.fpt"), fpt);
    } else if (memo) {
      std::vector<uint8_t> dbt(512, 0);
      dbt[0] = 1;
      DbfBuilder::WriteBytes(dir.File("t.dbt"), dbt);
    }
    std::unique_ptr<TDBFDBase> t;
    if (layout.fox)
      t = std::make_unique<TestFoxProTable>(dir.Path(), "t");
    else
      t = TDBFDBase::Create(dir.Path(), "t", dfdBaseIII);
    t->IgnoreMetadataErrors = true;  // F outside dBase III
    t->Open();
    EXPECT_EQ(t->DataOffset, 32 + (memo ? 6 : 5) * 32 + 1);
    EXPECT_EQ(t->HasMemo, memo);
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
  DbfTempFolder dir;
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
  EXPECT_EQ(t->NumericAlignments[1], naLeft);
  t->ReadFieldValue(v, 1);
  EXPECT_EQ(v.AsInt64(), 7);
  t->ReadFieldValue(v, 4);
  EXPECT_FALSE(v.AsBoolean());
  EXPECT_EQ(t->LogicalFormats[4], lfTrueFalse);  // the first value read sets the write style
  t->Next();
  EXPECT_TRUE(t->Eof());
}

TEST(DBFDBaseValues, StoredValuesThatAreNotValid) {
  DbfTempFolder dir;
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
  EXPECT_TRUE(v.IsNull());  // '?' is the unknown logical
  EXPECT_FALSE(t->IsFieldNull(3));  // a zero byte is a value

  t->SetRecNo(1);
  ASSERT_TRUE(t->ReadRecord());
  const std::string invalid = "Invalid data for the field \"%s\".\r\n" + t->FileName;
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

TEST(DBFDBaseValues, NumbersAreStoredExactlyOrRefused) {
  DbfTempFolder dir;
  DbfBuilder b(0x03);
  b.Field("A", 'N', 10, 2).Field("B", 'N', 5).Field("BIG", 'N', 20).Field("S", 'N', 10, 5);
  b.Write(dir.File("t.dbf"));
  auto t = OpenTable(dir.Path(), "t");
  t->RecordBuffer.assign(t->RecordBuffer.size(), ' ');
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
  t->NumericAlignments[1] = naLeft;
  TVirtualValue seven = Int(7);
  t->WriteFieldValue(1, seven, true);
  EXPECT_EQ(FieldBytes(*t, 1), "7    ");
}

TEST(DBFDBaseValues, DatesLogicalsAndTextWrites) {
  DbfTempFolder dir;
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
      {2, Text("a\u00e9t\u00e9"), "a\u00e9t "},  // never half a character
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
  EXPECT_EQ(MessageOf([&] { TVirtualValue five = Int(5); t->WriteFieldValue(2, five, true); }),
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
  t->LogicalFormats[1] = lfYesNo;
  t->WriteFieldValue(1, yes, true);
  EXPECT_EQ(FieldBytes(*t, 1), "Y");
}

TEST(DBFDBaseValues, DateTimeTextsAndKeyFieldValues) {
  DbfTempFolder dir;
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
  EXPECT_EQ(v.AsString(), "Zed");
  t->GetKeyFieldValue(v, &keyed, -1, "NAME");
  EXPECT_TRUE(v.IsNull());
  t->GetKeyFieldValue(v, &keyed, 1, "NAME");
  EXPECT_EQ(v.AsString(), "Ann");
  // A name the table lacks ("A AND B" joins to AANDB) is an error, never a read out of bounds.
  EXPECT_EQ(MessageOf([&] { t->GetKeyFieldValue(v, &keyed, 0, "AANDB"); }), "Field AANDB not found");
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
  EXPECT_FALSE(TDBFDBase::ValueChanged(Dbl(5), Int(7)));  // kinds differ
  EXPECT_TRUE(TDBFDBase::ValueChanged(Int(5), Int(7)));
}

// ---------------------------------------------------------------------------------------------

TEST(DBFDBaseRecords, HeaderCountingMoreRecordsIsCorrectedAtTheEndByte) {
  DbfTempFolder dir;
  DbfBuilder b(0x03);
  b.Field("A", 'C', 2).Record({"a"}).Record({"b"}).RecordCount(10);
  b.Write(dir.File("t.dbf"));
  auto t = OpenTable(dir.Path(), "t");
  t->SetRecNo(2);
  EXPECT_FALSE(t->ReadRecord());  // read-only: corrected in memory only
  EXPECT_EQ(t->GetRecordCount(), 2);
  EXPECT_EQ(DbfBuilder::ReadBytes(dir.File("t.dbf"))[4], 10);
  t->CloseFiles();
  t->OpenFile(false, false);
  t->SetRecNo(2);
  EXPECT_FALSE(t->ReadRecord());
  EXPECT_EQ(DbfBuilder::ReadBytes(dir.File("t.dbf"))[4], 2);
  // Without an end byte the data simply stops; past it the read fails.
  DbfBuilder c(0x03);
  c.Field("A", 'C', 2).Record({"a"}).RecordCount(5).NoEndByte();
  c.Write(dir.File("u.dbf"));
  auto u = OpenTable(dir.Path(), "u");
  u->SetRecNo(1);
  EXPECT_FALSE(u->ReadRecord());
  u->SetRecNo(3);
  u->SetRecordCount(5);
  EXPECT_EQ(MessageOf([&] { u->ReadRecord(); }), "Read 0 bytes instead of 3");
}

TEST(DBFDBaseRecords, AppendAfterAnOvercountingHeaderLeavesNoHole) {
  DbfTempFolder dir;
  DbfBuilder b(0x03);
  b.Field("A", 'C', 2).Record({"a"}).Record({"b"}).RecordCount(10);
  b.Write(dir.File("t.dbf"));
  auto t = OpenTable(dir.Path(), "t");
  TVirtualValues row = {Text("c")};
  t->AppendRecord(row);
  EXPECT_EQ(t->GetRecordCount(), 3);
  std::vector<uint8_t> bytes = DbfBuilder::ReadBytes(dir.File("t.dbf"));
  EXPECT_EQ(bytes.size(), 32u + 32 + 1 + 3 * 3 + 1);
  EXPECT_EQ(bytes[4], 3);
  EXPECT_EQ(std::string(bytes.end() - 4, bytes.end() - 1), " c ");
}

TEST(DBFDBaseRecords, ReadsThroughASwappedInStream) {
  DbfTempFolder dir;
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

TEST(DBFDBaseRecords, AppendUpdateDelete) {
  DbfTempFolder dir;
  PeopleTable().Write(dir.File("p.dbf"));
  auto t = OpenTable(dir.Path(), "p");
  t->First();
  ASSERT_TRUE(t->ReadRecord());  // the new record must not inherit these bytes
  TVirtualValues values = {Text("Cy"), Null(), Dbl(9.75), Null(), Null()};
  t->AppendRecord(values);
  EXPECT_EQ(t->GetRecordCount(), 4);
  std::vector<uint8_t> bytes = DbfBuilder::ReadBytes(t->FileName);
  EXPECT_EQ(bytes.back(), 0x1A);
  EXPECT_EQ(bytes[4], 4);
  t->SetRecNo(3);
  ASSERT_TRUE(t->ReadRecord());
  EXPECT_EQ(std::string(t->RecordBuffer.begin(), t->RecordBuffer.end()),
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

TEST(DBFDBaseRecords, TablesWithoutDeletionByteRefuseDelete) {
  DbfTempFolder dir;
  DbfBuilder b(0x75);
  b.NoDeletionByte().Field("A", 'C', 3).Record({"abc"});
  b.Write(dir.File("t.dbf"));
  auto t = TDBFDBase::Create(dir.Path(), "t", dfFoxPro2);
  t->DeletedFlagByte = false;
  t->Open();
  EXPECT_EQ(t->FieldOffsets[0], 0);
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
void WriteMemoTable(const DbfTempFolder& dir) {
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
  DbfBuilder::WriteBytes(dir.File("m.dbt"), memo);
}

TEST(DBFDBaseRecords, MemoValuesAreWrittenOnlyWhenChanged) {
  DbfTempFolder dir;
  WriteMemoTable(dir);
  auto t = OpenTable(dir.Path(), "m");
  ASSERT_TRUE(t->HasMemo);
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
  EXPECT_EQ(other[1].ChangeKind, ckNone);  // memo values count as unchanged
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
  DbfTempFolder dir;
  DbfBuilder b(0x83);
  b.Driver(0xC9).Field("NOTE", 'M', 10).Field("PIC", 'G', 10);  // code page 1251
  b.Write(dir.File("e.dbf"));
  std::vector<uint8_t> memo(512, 0);
  memo[0] = 1;
  DbfBuilder::WriteBytes(dir.File("e.dbt"), memo);
  auto t = OpenTable(dir.Path(), "e", true);
  ASSERT_NE(t->Encoding, nullptr);
  TVirtualValue picture;
  picture.SetBytes(std::vector<uint8_t>{0x89, 'P', 'N', 'G', 0x00, 0xFF});
  TVirtualValues row = {Text("Привет"), picture};
  t->AppendRecord(row);
  const std::vector<uint8_t> stored = DbfBuilder::ReadBytes(dir.File("e.dbt"));
  ASSERT_GE(stored.size(), 512u + 6);
  EXPECT_EQ(std::vector<uint8_t>(stored.begin() + 512, stored.begin() + 518),
            (std::vector<uint8_t>{0xCF, 0xF0, 0xE8, 0xE2, 0xE5, 0xF2}));  // cp1251 bytes
  t->SetRecNo(0);
  ASSERT_TRUE(t->ReadRecord());
  Variant v;
  t->ReadFieldValue(v, 0);
  EXPECT_EQ(dynamic_cast<TBlob*>(TSharedObject::FromVariant(v))->GetAsString(),
            "Привет");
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

TEST(DBFDBaseUndo, RollbackRestoresTheFilesByteForByte) {
  for (bool reopenBetween : {false, true}) {
    DbfTempFolder dir;
    WriteMemoTable(dir);
    const auto table0 = DbfBuilder::ReadBytes(dir.File("m.dbf"));
    const auto memo0 = DbfBuilder::ReadBytes(dir.File("m.dbt"));
    auto t = OpenTable(dir.Path(), "m");
    t->ClearUndoLog();
    t->InTransaction = true;
    TVirtualValues added = {Int(3), Text("a new memo")};
    t->AppendRecord(added);
    if (reopenBetween) {
      t->InTransaction = false;  // a plain reopen, as a read after a write does
      t->OpenFile(true, false);
      t->InTransaction = true;
    }
    TVirtualValues changed = {Int(10), Text("changed memo")};
    t->SetRecNo(0);
    t->UpdateRecord(changed);
    if (reopenBetween) t->CloseFiles();
    t->SetRecNo(1);
    t->SetDeleted(true);
    EXPECT_EQ(t->UndoLog.size(), 3u);
    EXPECT_NE(DbfBuilder::ReadBytes(dir.File("m.dbf")), table0);

    t->RollbackUndoLog();
    t->ClearUndoLog();
    t->InTransaction = false;
    t->CloseFiles();
    EXPECT_EQ(DbfBuilder::ReadBytes(dir.File("m.dbf")), table0) << reopenBetween;
    EXPECT_EQ(DbfBuilder::ReadBytes(dir.File("m.dbt")), memo0) << reopenBetween;
  }
}

TEST(DBFDBaseUndo, RollbackWhenAnotherWriterGrewTheFileKeepsTheirRecords) {
  DbfTempFolder dir;
  PeopleTable().Write(dir.File("p.dbf"));
  auto t = OpenTable(dir.Path(), "p");
  t->InTransaction = true;
  TVirtualValues mine = {Text("Mine"), Null(), Null(), Null(), Null()};
  t->AppendRecord(mine);
  t->InTransaction = false;
  t->CloseFiles();
  {
    auto other = OpenTable(dir.Path(), "p");
    TVirtualValues theirs = {Text("Theirs"), Null(), Null(), Null(), Null()};
    other->AppendRecord(theirs);
  }
  t->InTransaction = true;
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
  DbfTempFolder dir;
  PeopleTable().Write(dir.File("p.dbf"));
  auto t = OpenTable(dir.Path(), "p");
  t->InTransaction = true;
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
  DbfTempFolder dir;
  fs::copy_file(Fixture("ruby-dbf/dbase_03.dbf"), dir.File("dbase_03.dbf"));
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
  DbfTempFolder dir;
  fs::copy_file(Fixture("ruby-dbf/dbase_83.dbf"), dir.File("dbase_83.dbf"));
  fs::copy_file(Fixture("ruby-dbf/dbase_83.dbt"), dir.File("dbase_83.dbt"));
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
  const auto before = DbfBuilder::ReadBytes(dir.File("dbase_83.dbf"));
  const auto memoBefore = DbfBuilder::ReadBytes(dir.File("dbase_83.dbt"));
  t->InTransaction = true;
  TVirtualValues row(static_cast<size_t>(t->GetFieldCount()));
  row[t->IndexOfField("NAME")] = Text("Just one");
  row[t->IndexOfField("DESC")] = Text("x\r\ny");
  t->AppendRecord(row);
  t->RollbackUndoLog();
  t->ClearUndoLog();
  t->CloseFiles();
  EXPECT_EQ(DbfBuilder::ReadBytes(dir.File("dbase_83.dbf")), before);
  EXPECT_EQ(DbfBuilder::ReadBytes(dir.File("dbase_83.dbt")), memoBefore);
}

TEST(DBFDBaseFixtures, OddFilesOfOtherWriters) {
  DbfTempFolder dir;
  for (const char* name : {"contain_null_padded_numeric.dbf", "contain_none_float.dbf",
                           "stations_with_deleted.dbf", "KUNDEN-schema-only.DBF"})
    fs::copy_file(Fixture(std::string("dbase-rs/") + name), dir.File(name));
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
  EXPECT_EQ(stations->FieldSizes[3], 253);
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
  EXPECT_EQ(kunden->RecIndex, -1);
  EXPECT_FALSE(kunden->ReadRecord());
  kunden->Next();
  EXPECT_TRUE(kunden->Eof());
}

TEST(DBFDBaseFixtures, VisualFoxProTableWithMemoFile) {
  DbfTempFolder dir;
  fs::copy_file(Fixture("ruby-dbf/dbase_30.dbf"), dir.File("dbase_30.dbf"));
  fs::copy_file(Fixture("ruby-dbf/dbase_30.fpt"), dir.File("dbase_30.fpt"));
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
  DbfTempFolder dir;
  fs::copy_file(Fixture("ruby-dbf/cp1251.dbf"), dir.File("cp1251.dbf"));
  // A Visual FoxPro file read through the base class: N and C fields only.
  auto t = TDBFDBase::Create(dir.Path(), "cp1251", dfVisualFoxPro);
  t->Open();
  t->OpenFile(true, false);
  ASSERT_NE(t->Encoding, nullptr);
  t->First();
  ASSERT_TRUE(t->ReadRecord());
  Variant v;
  t->ReadFieldValue(v, 0);
  EXPECT_EQ(v.AsInt64(), 1);
  t->ReadFieldValue(v, 1);
  EXPECT_EQ(v.AsString(), "\u0430\u043c\u0431\u0443\u043b\u0430\u0442\u043e\u0440\u043d\u043e-"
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
  DbfTempFolder dir;
  // Every letter of the variants: the base class opens them with IgnoreMetadataErrors and
  // refuses to read what it does not know, never reading past a field.
  DbfBuilder b(0x32);
  b.Field("C", 'C', 3).Field("I", 'I', 4).Field("B", 'B', 8).Field("Y", 'Y', 8)
      .Field("T", 'T', 8).Field("AT", '@', 8).Field("O", 'O', 8).Field("PLUS", '+', 4)
      .Field("V", 'V', 5).Field("Q", 'Q', 5).Field("F", 'F', 6, 2).Backlink(263);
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

}  // namespace
}  // namespace travo

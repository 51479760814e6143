// PACK, ZAP, REINDEX, CREATE/DROP INDEX and the column changes of TDBFDBase, on copies of real
// tables and on tables built here. Index-dependent paths run against a small index file kept
// in a text file (TIndexDouble below), which records its tags and keys so that the tests can
// compare them with the records.
#include <gtest/gtest.h>

#include <sys/fsuid.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "dbf/DBFDBase.h"
#include "dbf/DBFDBaseIV.h"
#include "dbf/DBFFoxPro.h"
#include "dbf/DBFIndexes.h"
#include "dbf/DBFMemos.h"
#include "dbf/DBFParser.h"
#include "foundation/MemBlob.h"
#include "platform/Endian.h"
#include "platform/Exceptions.h"
#include "platform/FileSystem.h"
#include "platform/Variant.h"
#include "tests/dbf/CdxBuilder.h"
#include "tests/dbf/DBFDBaseTestPeer.h"
#include "tests/dbf/DbfBuilder.h"
#include "tests/dbf/DbfTestFiles.h"

namespace travo {
namespace {

namespace fs = std::filesystem;
using testing::Column;
using testing::DbfBuilder;
using testing::Dbl;
using testing::Fixture;
using testing::Members;
using testing::MessageOf;
using testing::Null;
using testing::ReadFileBytes;
using testing::TempFolder;
using testing::Text;
using testing::WriteFileBytes;

using Files = std::map<std::string, std::vector<uint8_t>>;

// Every file of a folder with its bytes.
Files Snapshot(const std::string& folder) {
  Files files;
  for (const auto& entry : fs::directory_iterator(folder))
    files[entry.path().filename().string()] = ReadFileBytes(entry.path().string());
  return files;
}

std::vector<std::string> Names(const Files& files) {
  std::vector<std::string> names;
  for (const auto& f : files) names.push_back(f.first);
  return names;
}

std::string Hex(const TBytes& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t b : bytes) {
    s.push_back(digits[b >> 4]);
    s.push_back(digits[b & 15]);
  }
  return s;
}

std::unique_ptr<TDBFDBase> NewTable(TDBFFormat format, const std::string& file) {
  return TDBFDBase::GetDBFClass(format)(ExtractFileDir(file), ExtractFileName(file), format);
}

// A table opened for reading beside any writer (no share mode of its own).
std::unique_ptr<TDBFDBase> Reader(const std::string& file, TDBFFormat format = dfAuto) {
  const TDBFFormat f = DetectFormat(file, format);
  auto t = NewTable(f, file);
  t->ConnectMode = cmUnsafe;
  t->Open();
  t->OpenFile(true, false);
  return t;
}

std::unique_ptr<TDBFDBase> Writer(const std::string& file, TDBFFormat format = dfAuto) {
  const TDBFFormat f = DetectFormat(file, format);
  auto t = NewTable(f, file);
  t->Open();
  t->OpenFile(false, false);
  return t;
}

// A field's value as text: NULL, the text of a value, or the bytes of a memo value.
std::string ValueString(TDBFDBase& t, int field) {
  if (t.IsFieldNull(field)) return "NULL";
  Variant v;
  t.ReadFieldValue(v, field);
  if (v.IsNull() || v.IsEmpty()) return "NULL";
  if (v.VType() == varByRef) {
    auto* blob = dynamic_cast<TBlob*>(TSharedObject::FromVariant(v));
    TBytes bytes = blob != nullptr ? blob->GetAsBytes() : TBytes();
    TDBFDBase::ReleaseBlobValue(v);
    return "memo:" + std::string(bytes.begin(), bytes.end());
  }
  if (v.VType() == (varArray | varByte)) return "bytes:" + Hex(VarArrayToBytes(v));
  return VarToStr(v);
}

// The records of a table: per record its deletion mark and each visible field by name.
using Row = std::map<std::string, std::string>;
std::vector<Row> Rows(const std::string& file, TDBFFormat format = dfAuto) {
  auto t = Reader(file, format);
  std::vector<Row> rows;
  for (t->First(); !t->Eof() && t->ReadRecord(); t->Next()) {
    Row row;
    row["*"] = t->IsDeleted() ? "deleted" : "live";
    for (int i = 0; i < t->GetFieldCount(); ++i)
      if (!t->IsNullFlagsField(i)) row[t->GetFieldName(i)] = ValueString(*t, i);
    rows.push_back(row);
  }
  return rows;
}

// The rows without one column (what a DROP COLUMN keeps).
std::vector<Row> Without(std::vector<Row> rows, const std::string& name) {
  for (Row& r : rows) r.erase(name);
  return rows;
}

std::string Trimmed(const std::string& s) {
  const size_t b = s.find_first_not_of(' ');
  return b == std::string::npos ? std::string() : s.substr(b, s.find_last_not_of(' ') - b + 1);
}

// The stored bytes of every memo value the records refer to, read through the memo file as
// binary, in record order.
std::vector<std::string> StoredMemoValues(const std::string& file) {
  auto t = Reader(file);
  std::vector<std::string> values;
  for (t->First(); !t->Eof() && t->ReadRecord(); t->Next()) {
    for (int i = 0; i < t->GetFieldCount(); ++i) {
      const char letter = t->GetFieldType(i);
      if (!t->IsMemoType(letter) || t->IsFieldNull(i)) continue;
      values.push_back(ValueString(*t, i));
    }
  }
  return values;
}

bool Contains(const std::vector<uint8_t>& haystack, const std::string& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
         haystack.end();
}

// A FoxPro 2 table with memos, written by the engine (no FoxPro 2 memo table is among the
// fixtures).
std::string MakeFoxPro2(const TempFolder& dir) {
  const std::string file = dir.File("fox2.dbf");
  auto t = NewTable(dfFoxPro2, file);
  auto m = Members({Column("NAME", "CHAR", 10), Column("PRICE", "NUMERIC", 8, 2),
                    Column("NOTE", "MEMO"), Column("BORN", "DATE")});
  t->CreateTable(dir.Path(), "fox2", m);
  const char* names[] = {"Ann", "Bob", "Cid", "Dee"};
  for (int i = 0; i < 4; ++i) {
    TVirtualValues row(4);
    row[0] = Text(names[i]);
    row[1] = Dbl(10.25 * (i + 1));
    row[2] = i == 2 ? Null() : Text(std::string("memo of ") + names[i] + " \xC3\xA9");
    row[3] = Text("2001-02-0" + std::to_string(i + 1));
    t->AppendRecord(row);
  }
  return file;
}

// Updates a memo field of a record, leaving the old value dead in the memo file.
void UpdateMemo(const std::string& file, int64_t recIndex, int field, const std::string& text) {
  auto t = Writer(file);
  t->SetRecNo(recIndex);
  ASSERT_TRUE(t->ReadRecord());
  TVirtualValues values(static_cast<size_t>(t->GetFieldCount()));
  for (int i = 0; i < t->GetFieldCount(); ++i) {
    if (t->IsNullFlagsField(i)) continue;
    Variant v;
    t->ReadFieldValue(v, i);
    if (v.VType() == varByRef) {
      auto* blob = dynamic_cast<TBlob*>(TSharedObject::FromVariant(v));
      TBytes bytes = blob->GetAsBytes();
      TDBFDBase::ReleaseBlobValue(v);
      values[i] = t->GetFieldType(i) == 'M' ? Text(std::string(bytes.begin(), bytes.end()))
                                            : TVirtualValue();
      if (t->GetFieldType(i) != 'M') {
        values[i].Value = VarArrayFromBytes(bytes);
        values[i].ValueType = vtBytes;
      }
    } else {
      values[i].Value = v.IsEmpty() ? Variant::Null() : v;
      values[i].ValueType = TDBFDBase::GetValueKind(values[i].Value);
    }
  }
  values[field] = Text(text);
  t->UpdateRecord(values);
}

void DeleteRecord(TDBFDBase& t, int64_t recIndex) {
  t.SetRecNo(recIndex);
  t.SetDeleted(true);
}

// The fault hook of the tests: throws at the named step.
const char* faultAt = nullptr;
void ThrowAtStep(const char* step) {
  if (faultAt != nullptr && std::strcmp(step, faultAt) == 0) throw Exception("injected failure");
}
struct FaultScope {
  explicit FaultScope(const char* step) {
    faultAt = step;
    TDBFDBase::SetMaintenanceFaultHook(&ThrowAtStep);
  }
  ~FaultScope() {
    faultAt = nullptr;
    TDBFDBase::SetMaintenanceFaultHook(nullptr);
  }
};

// ---------------------------------------------------------------------------------------------
// PACK

TEST(DBFMaintenancePack, EveryRecordDeletedLeavesHeaderDescriptorsAndEndByte) {
  TempFolder dir;
  const std::string file = dir.Copy(Fixture("php-xbase/dBase/dBaseIII.dbf"));
  dir.Copy(Fixture("php-xbase/dBase/dBaseIII.dbt"));
  const auto before = ReadFileBytes(file);
  const uint16_t headerSize = LoadLE16(before.data() + 8);
  {
    auto t = Writer(file);
    for (int64_t i = 0; i < t->GetRecordCount(); ++i) DeleteRecord(*t, i);
    t->Pack(false, false);
    EXPECT_EQ(t->GetRecordCount(), 0);
  }
  const auto after = ReadFileBytes(file);
  ASSERT_EQ(after.size(), headerSize + 1u);
  EXPECT_EQ(LoadLE32(after.data() + 4), 0u);
  EXPECT_TRUE(std::equal(after.begin() + 8, after.begin() + headerSize, before.begin() + 8));
  EXPECT_EQ(after.back(), 0x1A);
  // Nothing refers to the memo values any more: the memo file is its header alone.
  EXPECT_EQ(ReadFileBytes(dir.File("dBaseIII.dbt")).size(), 512u);
  EXPECT_EQ(Names(Snapshot(dir.Path())), (std::vector<std::string>{"dBaseIII.dbf", "dBaseIII.dbt"}));
}

TEST(DBFMaintenancePack, RecordsKeepOrderValuesAndMemos) {
  TempFolder dir;
  const std::string file = dir.Copy(Fixture("ruby-dbf/dbase_83.dbf"));
  dir.Copy(Fixture("ruby-dbf/dbase_83.dbt"));
  const auto rows = Rows(file);
  {
    auto t = Writer(file);
    DeleteRecord(*t, 0);
    DeleteRecord(*t, 5);
    DeleteRecord(*t, 66);
    t->Pack(false, true);
  }
  std::vector<Row> expected;
  for (size_t i = 0; i < rows.size(); ++i)
    if (i != 0 && i != 5 && i != 66) expected.push_back(rows[i]);
  EXPECT_EQ(Rows(file), expected);
  EXPECT_EQ(ReadFileBytes(file).back(), 0x1A);
}

// Memo compaction on a table of every memo format: live values stay byte for byte, values no
// record refers to any more leave the file.
TEST(DBFMaintenancePack, MemoCompactionKeepsLiveValuesAndDropsDeadOnes) {
  struct Case {
    const char* table;
    const char* memo;  // nullptr: the FoxPro 2 table made here
    int memoField;
  } cases[] = {{"php-xbase/dBase/dBaseIII.dbf", "php-xbase/dBase/dBaseIII.dbt", 3},
               {"php-xbase/dBase/dBaseIV.dbf", "php-xbase/dBase/dBaseIV.dbt", 3},
               {"dbffile/vfp9_30_memo.dbf", "dbffile/vfp9_30_memo.fpt", -1},
               {"go-dbase/table/TEST.DBF", "go-dbase/table/TEST.FPT", 9},
               {nullptr, nullptr, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table ? c.table : "FoxPro 2");
    TempFolder dir;
    std::string file;
    if (c.table) {
      file = dir.Copy(Fixture(c.table));
      dir.Copy(Fixture(c.memo));
    } else {
      file = MakeFoxPro2(dir);
    }
    int memoField = c.memoField;
    {
      auto t = Reader(file);
      if (memoField < 0)
        for (int i = 0; i < t->GetFieldCount() && memoField < 0; ++i)
          if (t->GetFieldType(i) == 'M') memoField = i;
    }
    ASSERT_GE(memoField, 0);
    // A dead value: the first record's memo is replaced.
    const std::string dead = "DEAD-VALUE-" + std::to_string(memoField) + "-xyzzy";
    const std::string live = "the live value \x01\x02 of record one";
    UpdateMemo(file, 0, memoField, dead);
    UpdateMemo(file, 0, memoField, live);
    std::string memoFile;
    for (const auto& f : Snapshot(dir.Path()))
      if (f.first != ExtractFileName(file)) memoFile = dir.File(f.first);
    ASSERT_TRUE(Contains(ReadFileBytes(memoFile), dead));
    const auto rows = Rows(file);
    const auto values = StoredMemoValues(file);
    const auto sizeBefore = ReadFileBytes(memoFile).size();

    Writer(file)->Pack(true, false);

    EXPECT_EQ(Rows(file), rows);
    EXPECT_EQ(StoredMemoValues(file), values);
    const auto memoAfter = ReadFileBytes(memoFile);
    EXPECT_FALSE(Contains(memoAfter, dead));
    EXPECT_TRUE(Contains(memoAfter, live));
    EXPECT_LT(memoAfter.size(), sizeBefore);
    EXPECT_EQ(Snapshot(dir.Path()).size(), 2u);
  }
}

TEST(DBFMaintenancePack, MemoOnlyKeepsDeletedRecordsAndTheirValues) {
  TempFolder dir;
  const std::string file = MakeFoxPro2(dir);
  {
    auto t = Writer(file);
    DeleteRecord(*t, 1);
  }
  const auto rows = Rows(file);
  Writer(file)->Pack(true, false);
  const auto after = Rows(file);
  EXPECT_EQ(after, rows);
  ASSERT_EQ(after.size(), 4u);
  EXPECT_EQ(after[1].at("*"), "deleted");
  EXPECT_NE(after[1].at("NOTE"), "NULL");
}

// FoxPro memo blocks keep their type word (picture, text, object) through a PACK.
TEST(DBFMaintenancePack, FoxProMemoTypeWordsStay) {
  TempFolder dir;
  const std::string file = MakeFoxPro2(dir);
  const std::string memo = dir.File("fox2.fpt");
  // Record 1's value is rewritten with type word 2 (an object) at its block.
  int32_t block = 0;
  {
    auto t = Reader(file);
    t->SetRecNo(1);
    ASSERT_TRUE(t->ReadRecord());
    block = std::stoi(std::string(testing::FieldBytes(*t, 2)));
  }
  auto bytes = ReadFileBytes(memo);
  const uint16_t blockSize = LoadBE16(bytes.data() + 6);
  StoreBE32(bytes.data() + static_cast<size_t>(block) * blockSize, 2);
  WriteFileBytes(memo, bytes);
  Writer(file)->Pack(true, true);
  auto t = Reader(file);
  t->SetRecNo(1);
  ASSERT_TRUE(t->ReadRecord());
  const int32_t moved = std::stoi(std::string(testing::FieldBytes(*t, 2)));
  const auto packed = ReadFileBytes(memo);
  EXPECT_EQ(LoadBE32(packed.data() + static_cast<size_t>(moved) * blockSize), 2u);
}

// ---------------------------------------------------------------------------------------------
// ZAP

TEST(DBFMaintenanceZap, EmptiesTableAndMemoWithTheFormatsEndByte) {
  struct Case {
    const char* table;
    const char* memo;
    bool endByte;
  } cases[] = {{"php-xbase/dBase/dBaseIII.dbf", "php-xbase/dBase/dBaseIII.dbt", true},
               {"php-xbase/dBase/dBaseIV.dbf", "php-xbase/dBase/dBaseIV.dbt", true},
               {"go-dbase/table/TEST.DBF", "go-dbase/table/TEST.FPT", false},
               {nullptr, nullptr, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table ? c.table : "FoxPro 2");
    TempFolder dir;
    std::string file, memo;
    if (c.table) {
      file = dir.Copy(Fixture(c.table));
      memo = dir.Copy(Fixture(c.memo));
    } else {
      file = MakeFoxPro2(dir);
      memo = dir.File("fox2.fpt");
    }
    const auto before = ReadFileBytes(file);
    const auto memoBefore = ReadFileBytes(memo);
    const uint16_t headerSize = LoadLE16(before.data() + 8);
    Writer(file)->Zap();
    const auto after = ReadFileBytes(file);
    ASSERT_EQ(after.size(), headerSize + (c.endByte ? 1u : 0u));
    EXPECT_EQ(LoadLE32(after.data() + 4), 0u);
    EXPECT_TRUE(std::equal(after.begin() + 8, after.begin() + headerSize, before.begin() + 8));
    if (c.endByte) {
      EXPECT_EQ(after.back(), 0x1A);
    }
    EXPECT_TRUE(Rows(file).empty());
    // The memo file keeps its header (block size included) and nothing else.
    const auto memoAfter = ReadFileBytes(memo);
    EXPECT_LT(memoAfter.size(), memoBefore.size());
    EXPECT_LE(memoAfter.size(), 1024u);
    EXPECT_EQ(Snapshot(dir.Path()).size(), 2u);
  }
}

// ---------------------------------------------------------------------------------------------
// Column changes on tables with memos

struct ColumnCase {
  const char* name;
  const char* table;  // nullptr: the FoxPro 2 table made here
  const char* memo;
  const char* numberField;  // a numeric field to retype
  const char* dropField;    // a non-memo field to drop
};
const ColumnCase kColumnCases[] = {
    {"dBase III", "php-xbase/dBase/dBaseIII.dbf", "php-xbase/dBase/dBaseIII.dbt", "MONEY",
     "IS_MAN"},
    {"dBase IV", "php-xbase/dBase/dBaseIV.dbf", "php-xbase/dBase/dBaseIV.dbt", "MONEY", "IS_MAN"},
    {"FoxPro 2", nullptr, nullptr, "PRICE", "BORN"},
    {"Visual FoxPro", "go-dbase/table/TEST.DBF", "go-dbase/table/TEST.FPT", "TAX", "DATE"},
};

std::string PrepareCase(const TempFolder& dir, const ColumnCase& c) {
  if (c.table == nullptr) return MakeFoxPro2(dir);
  dir.Copy(Fixture(c.memo));
  return dir.Copy(Fixture(c.table));
}

// Visual FoxPro keeps each field's offset in descriptor bytes 12-15 and the null flags last.
void ExpectVfpLayout(const std::string& file) {
  auto t = Reader(file);
  if (t->GetFormat() != dfVisualFoxPro) return;
  for (int i = 0; i < t->GetFieldCount(); ++i)
    EXPECT_EQ(LoadLE32(t->ReadFieldDescriptor(i).data() + 12),
              static_cast<uint32_t>(t->GetFieldOffset(i)))
        << t->GetFieldName(i);
  if (t->GetNullFlagsFieldIndex() >= 0) {
    EXPECT_EQ(t->GetNullFlagsFieldIndex(), t->GetFieldCount() - 1);
    EXPECT_EQ(t->GetFieldByteSize(t->GetNullFlagsFieldIndex()),
              t->GetNullFlagsSize(t->GetNullFlagsBitCount()));
  }
  int32_t total = 1;
  for (int i = 0; i < t->GetFieldCount(); ++i) total += t->GetFieldByteSize(i);
  EXPECT_EQ(total, t->GetRecordSize());
}

TEST(DBFMaintenanceColumns, AddColumnKeepsEveryValueAndMemo) {
  for (const ColumnCase& c : kColumnCases) {
    SCOPED_TRACE(c.name);
    TempFolder dir;
    const std::string file = PrepareCase(dir, c);
    {
      auto t = Writer(file);
      DeleteRecord(*t, 1);
    }
    const auto rows = Rows(file);
    const auto memoValues = StoredMemoValues(file);
    const auto memoFiles = Snapshot(dir.Path());
    auto t = Writer(file);
    auto m = Members({Column("EXTRA", "CHAR", 10)});
    t->AddColumn(m);
    EXPECT_GE(t->IndexOfField("EXTRA"), 0);
    t.reset();
    auto after = Rows(file);
    ASSERT_EQ(after.size(), rows.size());
    for (size_t i = 0; i < after.size(); ++i) {
      EXPECT_EQ(after[i].at("EXTRA"), "NULL");
      after[i].erase("EXTRA");
    }
    EXPECT_EQ(after, rows);
    EXPECT_EQ(StoredMemoValues(file), memoValues);
    ExpectVfpLayout(file);
    // The memo file is not touched.
    for (const auto& f : Snapshot(dir.Path()))
      if (f.first != ExtractFileName(file)) {
        EXPECT_EQ(f.second, memoFiles.at(f.first)) << f.first;
      }
  }
}

TEST(DBFMaintenanceColumns, DropColumnKeepsTheOtherValues) {
  for (const ColumnCase& c : kColumnCases) {
    SCOPED_TRACE(c.name);
    TempFolder dir;
    const std::string file = PrepareCase(dir, c);
    const auto rows = Rows(file);
    auto t = Writer(file);
    auto m = Members({Column(c.dropField, "")});
    t->DropColumn(m);
    EXPECT_LT(t->IndexOfField(c.dropField), 0);
    t.reset();
    EXPECT_EQ(Rows(file), Without(rows, c.dropField));
    ExpectVfpLayout(file);
  }
}

TEST(DBFMaintenanceColumns, AlterNumberToTextCarriesTheDigitsAndKeepsMemos) {
  for (const ColumnCase& c : kColumnCases) {
    SCOPED_TRACE(c.name);
    TempFolder dir;
    const std::string file = PrepareCase(dir, c);
    std::vector<std::string> digits;
    {
      auto t = Reader(file);
      const int f = t->IndexOfField(c.numberField);
      for (t->First(); !t->Eof() && t->ReadRecord(); t->Next())
        digits.push_back(t->IsFieldNull(f) ? "NULL" : Trimmed(t->GetFieldText(f)));
    }
    const auto rows = Rows(file);
    const auto memoValues = StoredMemoValues(file);
    auto t = Writer(file);
    auto m = Members({Column(c.numberField, "CHAR", 20)});
    t->AlterColumn(m);
    const int f = t->IndexOfField(c.numberField);
    ASSERT_GE(f, 0);
    EXPECT_EQ(t->GetFieldType(f), 'C');
    t.reset();
    auto after = Rows(file);
    ASSERT_EQ(after.size(), rows.size());
    for (size_t i = 0; i < after.size(); ++i) {
      EXPECT_EQ(after[i].at(c.numberField), digits[i]);
      auto expected = rows[i];
      expected.erase(c.numberField);
      after[i].erase(c.numberField);
      EXPECT_EQ(after[i], expected);
    }
    EXPECT_EQ(StoredMemoValues(file), memoValues);
    ExpectVfpLayout(file);
    EXPECT_EQ(Snapshot(dir.Path()).size(), 2u);  // no temporary file left
  }
}

// Text to number and back, dates to text, a memo kept through a retype to another memo type.
TEST(DBFMaintenanceColumns, AlterConvertsValuesAndKeepsMemoValuesOfAMemoRetype) {
  TempFolder dir;
  const std::string file = MakeFoxPro2(dir);
  const auto memoValues = StoredMemoValues(file);
  auto t = Writer(file);
  auto toText = Members({Column("BORN", "CHAR", 10)});
  t->AlterColumn(toText);
  auto toGeneral = Members({Column("NOTE", "GENERAL")});
  t->AlterColumn(toGeneral);
  EXPECT_EQ(t->GetFieldType(t->IndexOfField("NOTE")), 'G');
  t.reset();
  const auto rows = Rows(file);
  EXPECT_EQ(rows[0].at("BORN"), "2001-02-01");
  // The values are the same bytes, read now as binary.
  std::vector<std::string> after;
  for (const Row& r : rows)
    if (r.at("NOTE") != "NULL") after.push_back(r.at("NOTE"));
  EXPECT_EQ(after, memoValues);

  // A column of numbers as text goes back to numbers.
  auto w = Writer(file);
  auto toNumber = Members({Column("PRICE", "NUMERIC", 10, 3)});
  auto toChar = Members({Column("PRICE", "CHAR", 12)});
  w->AlterColumn(toChar);
  w->AlterColumn(toNumber);
  w.reset();
  EXPECT_EQ(Rows(file)[1].at("PRICE"), "20.5");
}

// Text into a memo column and memo text back into a text column.
TEST(DBFMaintenanceColumns, AlterBetweenTextAndMemo) {
  TempFolder dir;
  const std::string file = MakeFoxPro2(dir);
  const auto rows = Rows(file);
  auto t = Writer(file);
  auto nameToMemo = Members({Column("NAME", "MEMO")});
  t->AlterColumn(nameToMemo);
  t.reset();
  auto after = Rows(file);
  ASSERT_EQ(after.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(after[i].at("NAME"), "memo:" + rows[i].at("NAME"));
    EXPECT_EQ(after[i].at("NOTE"), rows[i].at("NOTE"));
  }

  // Both memo columns back to text: the last one takes the memo file with it.
  auto w = Writer(file);
  auto nameToText = Members({Column("NAME", "CHAR", 10)});
  auto noteToText = Members({Column("NOTE", "CHAR", 30)});
  w->AlterColumn(nameToText);
  w->AlterColumn(noteToText);
  EXPECT_FALSE(w->GetHasMemo());
  w.reset();
  EXPECT_FALSE(FileExists(dir.File("fox2.fpt")));
  EXPECT_EQ(ReadFileBytes(file)[28] & 0x02, 0);
  after = Rows(file);
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(after[i].at("NAME"), rows[i].at("NAME"));
    const std::string note = rows[i].at("NOTE");
    EXPECT_EQ(after[i].at("NOTE"), note == "NULL" ? note : note.substr(5));
  }

  // And into a memo column of a table that has no memo file any more.
  auto v = Writer(file);
  auto noteToMemo = Members({Column("NOTE", "MEMO")});
  v->AlterColumn(noteToMemo);
  v.reset();
  EXPECT_TRUE(FileExists(dir.File("fox2.fpt")));
  EXPECT_EQ(Rows(file), rows);
}

TEST(DBFMaintenanceColumns, AddMemoColumnCreatesTheMemoFileAndDropOfTheLastRemovesIt) {
  TempFolder dir;
  const std::string file = dir.Copy(Fixture("php-xbase/dBase/dBaseIII_nomemo.dbf"));
  const auto rows = Rows(file);
  auto t = Writer(file);
  auto add = Members({Column("NOTES", "MEMO")});
  t->AddColumn(add);
  EXPECT_TRUE(t->GetHasMemo());
  EXPECT_NE(ReadFileBytes(file)[0] & 0x80, 0);
  EXPECT_TRUE(FileExists(dir.File("dBaseIII_nomemo.dbt")));
  // A value written into the new column reads back.
  t->SetRecNo(0);
  ASSERT_TRUE(t->ReadRecord());
  TVirtualValues values(static_cast<size_t>(t->GetFieldCount()));
  for (int i = 0; i < t->GetFieldCount(); ++i) {
    Variant v;
    t->ReadFieldValue(v, i);
    values[i].Value = v.IsEmpty() ? Variant::Null() : v;
    values[i].ValueType = TDBFDBase::GetValueKind(values[i].Value);
  }
  values[t->IndexOfField("NOTES")] = Text("a new memo");
  t->UpdateRecord(values);
  t.reset();
  const auto withMemo = Rows(file);
  EXPECT_EQ(withMemo[0].at("NOTES"), "memo:a new memo");
  for (size_t i = 1; i < rows.size(); ++i) EXPECT_EQ(Without({withMemo[i]}, "NOTES")[0], rows[i]);

  auto w = Writer(file);
  auto drop = Members({Column("NOTES", "")});
  w->DropColumn(drop);
  EXPECT_FALSE(w->GetHasMemo());
  w.reset();
  EXPECT_EQ(ReadFileBytes(file)[0] & 0x80, 0);
  EXPECT_FALSE(FileExists(dir.File("dBaseIII_nomemo.dbt")));
  EXPECT_EQ(Rows(file), Without(withMemo, "NOTES"));
}

// Visual FoxPro: every field's null flag and length bit move with it when columns come and go;
// a new nullable column is NULL in the records there are.
TEST(DBFMaintenanceColumns, VisualFoxProNullFlagsMoveWithTheirFields) {
  TempFolder dir;
  const std::string file = dir.Copy(Fixture("go-dbase/table/TEST.DBF"));
  dir.Copy(Fixture("go-dbase/table/TEST.FPT"));
  auto nulls = [&](const std::string& f) {
    std::vector<std::map<std::string, bool>> out;
    auto t = Reader(f);
    for (t->First(); !t->Eof() && t->ReadRecord(); t->Next()) {
      std::map<std::string, bool> r;
      for (int i = 0; i < t->GetFieldCount(); ++i)
        if (!t->IsNullFlagsField(i)) r[t->GetFieldName(i)] = t->IsFieldNull(i);
      out.push_back(r);
    }
    return out;
  };
  const auto before = nulls(file);
  const auto rows = Rows(file);
  bool anyNull = false;
  for (const auto& r : before)
    for (const auto& f : r) anyNull = anyNull || f.second;
  ASSERT_TRUE(anyNull);  // the fixture has NULL values to move

  auto t = Writer(file);
  auto add = Members({Column("MAYBE", "CHAR", 5)});  // nullable: no NOT NULL
  t->AddColumn(add);
  auto drop = Members({Column("PRODUCTID", "")});  // the first field: every bit moves down
  t->DropColumn(drop);
  t.reset();
  ExpectVfpLayout(file);
  auto after = nulls(file);
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < after.size(); ++i) {
    EXPECT_TRUE(after[i].at("MAYBE"));
    after[i].erase("MAYBE");
    auto expected = before[i];
    expected.erase("PRODUCTID");
    EXPECT_EQ(after[i], expected);
  }
  auto values = Rows(file);
  for (Row& r : values) r.erase("MAYBE");
  EXPECT_EQ(values, Without(rows, "PRODUCTID"));
}

// Fifteen nullable columns more need a second byte of null flags.
TEST(DBFMaintenanceColumns, VisualFoxProNullFlagsGrowByAByte) {
  TempFolder dir;
  const std::string file = dir.Copy(Fixture("go-dbase/table/TEST.DBF"));
  dir.Copy(Fixture("go-dbase/table/TEST.FPT"));
  const auto rows = Rows(file);
  auto t = Writer(file);
  const int32_t size = t->GetFieldByteSize(t->GetNullFlagsFieldIndex());
  for (int i = 0; i < 9; ++i) {
    auto add = Members({Column("N" + std::to_string(i), "CHAR", 2)});
    t->AddColumn(add);
  }
  EXPECT_GT(t->GetFieldByteSize(t->GetNullFlagsFieldIndex()), size);
  t.reset();
  ExpectVfpLayout(file);
  auto after = Rows(file);
  for (Row& r : after)
    for (int i = 0; i < 9; ++i) {
      EXPECT_EQ(r.at("N" + std::to_string(i)), "NULL");
      r.erase("N" + std::to_string(i));
    }
  EXPECT_EQ(after, rows);
}

// Every table class through every operation, on tables made here: values and memo values stay,
// the file opens with the new layout, no temporary file is left.
TEST(DBFMaintenanceColumns, EveryFormatKeepsItsValuesThroughEveryOperation) {
  const TDBFFormat formats[] = {dfdBaseIII, dfdBaseIV,     dfdBaseV,   dfdBaseVII, dfFoxPro2,
                                dfVisualFoxPro, dfCodebase, dfClipper, dfHiPerSix};
  for (TDBFFormat format : formats) {
    SCOPED_TRACE(GetEnumName(format));
    TempFolder dir;
    const std::string file = dir.File("all.dbf");
    {
      auto t = NewTable(format, file);
      auto m = Members({Column("NAME", "CHAR", 8), Column("PRICE", "NUMERIC", 8, 2),
                        Column("NOTE", "MEMO"), Column("BORN", "DATE")});
      t->CreateTable(dir.Path(), "all", m);
      for (int i = 0; i < 4; ++i) {
        TVirtualValues row(4);
        row[0] = Text("row" + std::to_string(i));
        row[1] = Dbl(1.5 + i);
        row[2] = Text("note " + std::to_string(i));
        row[3] = Text("2020-01-0" + std::to_string(i + 1));
        t->AppendRecord(row);
      }
      if (t->DeletedFlagByte) DeleteRecord(*t, 1);
    }
    const bool deletes = format != dfCodebase;
    auto rows = Rows(file, format);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[2].at("NOTE"), "memo:note 2");

    auto t = Writer(file, format);
    auto add = Members({Column("EXTRA", "CHAR", 4)});
    t->AddColumn(add);
    auto alter = Members({Column("PRICE", "CHAR", 12)});
    t->AlterColumn(alter);
    auto drop = Members({Column("BORN", "")});
    t->DropColumn(drop);
    t->Pack(false, false);
    t.reset();

    std::vector<Row> expected;
    for (size_t i = 0; i < rows.size(); ++i) {
      if (deletes && i == 1) continue;
      Row r = rows[i];
      r.erase("BORN");
      r["EXTRA"] = "NULL";
      r["PRICE"] = std::to_string(i + 1) + ".5";  // the digits the number field held
      expected.push_back(r);
    }
    EXPECT_EQ(Rows(file, format), expected);
    EXPECT_EQ(Snapshot(dir.Path()).size(), 2u);

    Writer(file, format)->Zap();
    EXPECT_TRUE(Rows(file, format).empty());
  }
}

// ---------------------------------------------------------------------------------------------
// Failures leave every file as it was, and no temporary file

TEST(DBFMaintenanceFailures, EveryFailureLeavesTheFilesByteIdentical) {
  struct Case {
    const char* name;
    const char* fault;  // the step that fails; nullptr: the operation fails by itself
    std::function<void(TDBFDBase&)> run;
    const char* message;  // the expected message (a prefix)
  } cases[] = {
      {"unknown field", nullptr,
       [](TDBFDBase& t) {
         auto m = Members({Column("NOPE", "")});
         t.DropColumn(m);
       },
       "Field NOPE not found"},
      {"failing conversion", nullptr,
       [](TDBFDBase& t) {
         auto m = Members({Column("NAME", "NUMERIC", 10)});
         t.AlterColumn(m);
       },
       "Invalid number \"Ann\" for the field \"NAME\""},
      {"unknown type", nullptr,
       [](TDBFDBase& t) {
         auto m = Members({Column("X", "NOSUCHTYPE")});
         t.AddColumn(m);
       },
       "Unknown type"},
      {"a size no reader accepts", nullptr,
       [](TDBFDBase& t) {
         t.IgnoreMetadataErrors = true;  // reading leniently never makes writing lenient
         auto m = Members({Column("WHEN", "DATE", 10)});
         t.AddColumn(m);
       },
       "Field \"WHEN\" of type \"D\" has a wrong size 10"},
      {"pack, failing part-way", "build", [](TDBFDBase& t) { t.Pack(false, false); },
       "injected failure"},
      {"pack, failing between renames", "commit", [](TDBFDBase& t) { t.Pack(false, false); },
       "injected failure"},
      {"zap, failing between renames", "commit", [](TDBFDBase& t) { t.Zap(); },
       "injected failure"},
      {"add column, failing part-way", "build",
       [](TDBFDBase& t) {
         auto m = Members({Column("MORE", "MEMO")});
         t.AddColumn(m);
       },
       "injected failure"},
      {"drop column, failing between renames", "commit",
       [](TDBFDBase& t) {
         auto m = Members({Column("NOTE", "")});
         t.DropColumn(m);
       },
       "injected failure"},
      {"alter column, failing part-way", "build",
       [](TDBFDBase& t) {
         auto m = Members({Column("PRICE", "CHAR", 12)});
         t.AlterColumn(m);
       },
       "injected failure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder dir;
    const std::string file = MakeFoxPro2(dir);
    {
      auto t = Writer(file);
      DeleteRecord(*t, 0);
    }
    UpdateMemo(file, 1, 2, "a second value, the first one dead");
    const Files before = Snapshot(dir.Path());
    auto t = Writer(file);
    std::string message;
    {
      FaultScope scope(c.fault);
      message = MessageOf([&] { c.run(*t); });
    }
    EXPECT_FALSE(message.empty());
    EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
    EXPECT_EQ(Snapshot(dir.Path()), before);
    // The table object goes on working on the old files.
    EXPECT_EQ(t->GetRecordCount(), 4);
    t->SetRecNo(3);
    EXPECT_TRUE(t->ReadRecord());
  }
}

// The names that left a folder (deleted, or renamed away) while it lived.
class TNamesLeaving {
 public:
  explicit TNamesLeaving(const std::string& folder)
      : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ >= 0) ::inotify_add_watch(fd_, folder.c_str(), IN_DELETE | IN_MOVED_FROM);
  }
  ~TNamesLeaving() {
    if (fd_ >= 0) ::close(fd_);
  }
  TNamesLeaving(const TNamesLeaving&) = delete;
  TNamesLeaving& operator=(const TNamesLeaving&) = delete;

  bool Watching() const { return fd_ >= 0; }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    alignas(inotify_event) char buffer[8192];
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) return names;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len > 0) names.emplace_back(event->name);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

 private:
  int fd_;
};

// Another program holding the memo file open: the table file is put in place first, the memo
// file cannot follow, and the table file gets its old contents back. Its name is never missing
// meanwhile: a connection opening the table then would find no table.
TEST(DBFMaintenanceFailures, AMemoFileHeldByAnotherStreamUndoesTheTableReplacement) {
  TempFolder dir;
  const std::string file = MakeFoxPro2(dir);
  {
    auto t = Writer(file);
    DeleteRecord(*t, 0);
  }
  const Files before = Snapshot(dir.Path());
  auto t = Writer(file);
  t->ConnectMode = cmUnsafe;  // the table's own streams hold nothing against the other one
  t->CloseFiles();
  t->OpenFile(false, false);
  std::string message;
  std::vector<std::string> left;
  {
    TFileStream other(dir.File("fox2.fpt"), fmOpenRead | fmShareDenyNone);
    TNamesLeaving watch(dir.Path());
    ASSERT_TRUE(watch.Watching());
    message = MessageOf([&] { t->Pack(false, false); });
    left = watch.Names();
  }
  EXPECT_EQ(message,
            "Cannot rename file, error \"The file is in use by another open stream with a "
            "conflicting share mode\"");
  EXPECT_EQ(Snapshot(dir.Path()), before);
  EXPECT_EQ(std::count(left.begin(), left.end(), "fox2.dbf"), 0) << "the table's name went away";
  // Once the other stream is gone the same PACK goes through.
  t->Pack(false, false);
  EXPECT_EQ(Rows(file).size(), 3u);
}

// While it lives, the calling thread reaches the file system as an unprivileged user, so that a
// folder's permissions stop root as they stop anyone else (root's file access passes over them).
// Only the thread's file-system user id changes, and back at the end; other users keep theirs.
class TUnprivilegedFileAccess {
 public:
  TUnprivilegedFileAccess() {
    if (::geteuid() != 0) return;
    ::setfsuid(kNobody);
    // An id that is no user's changes nothing and reads back the one in force.
    dropped_ = ::setfsuid(static_cast<uid_t>(-1)) == static_cast<int>(kNobody);
  }
  ~TUnprivilegedFileAccess() {
    if (dropped_) ::setfsuid(0);
  }
  TUnprivilegedFileAccess(const TUnprivilegedFileAccess&) = delete;
  TUnprivilegedFileAccess& operator=(const TUnprivilegedFileAccess&) = delete;

  // False when root could not give up its file access here.
  bool Unprivileged() const { return ::geteuid() != 0 || dropped_; }

 private:
  static constexpr uid_t kNobody = 65534;
  bool dropped_ = false;
};

// A folder that is read-only for the table's user: the rebuilt copy cannot be made beside the
// table, and every file stays as it was.
TEST(DBFMaintenanceFailures, AReadOnlyFolderLeavesTheFilesAsTheyWere) {
  TempFolder dir;
  const std::string file = MakeFoxPro2(dir);
  const Files before = Snapshot(dir.Path());
  auto t = Writer(file);
  // Readable and searchable by all (the table's files are read by name), writable by none.
  const fs::perms readOnly = fs::perms::owner_read | fs::perms::owner_exec |
                             fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec;
  fs::permissions(dir.Path(), readOnly);
  std::string message, message2;
  {
    TUnprivilegedFileAccess unprivileged;
    ASSERT_TRUE(unprivileged.Unprivileged()) << "root cannot give up its file access here";
    message = MessageOf([&] { t->Pack(false, false); });
    auto m = Members({Column("X", "CHAR", 3)});
    message2 = MessageOf([&] { t->AddColumn(m); });
  }
  fs::permissions(dir.Path(), fs::perms::owner_all);
  // "Cannot create file "<temporary copy beside the table>". Permission denied"
  for (const std::string& m : {message, message2}) {
    EXPECT_EQ(m.rfind("Cannot create file \"" + dir.File(".fox2.~"), 0), 0u) << m;
    EXPECT_TRUE(m.ends_with("\". Permission denied")) << m;
  }
  EXPECT_EQ(Snapshot(dir.Path()), before);
}

TEST(DBFMaintenanceFailures, MessagesAndChecksOfTheStatements) {
  TempFolder dir;
  const std::string file = MakeFoxPro2(dir);
  auto t = Writer(file);
  auto two = Members({Column("A", "CHAR", 1), Column("B", "CHAR", 1)});
  try {
    t->AddColumn(two);
    ADD_FAILURE() << "two columns accepted";
  } catch (const EAssertionFailed& e) {
    EXPECT_NE(e.Message.find("Error: Members.Columns length 2 isntead of 1"), std::string::npos);
  }
  // Changes of an open transaction would be lost to its rollback.
  t->SetInTransaction(true);
  t->ClearUndoLog();
  DeleteRecord(*t, 2);
  EXPECT_EQ(MessageOf([&] { t->Zap(); }).rfind("ZAP cannot run inside a transaction on ", 0), 0u);
  t->RollbackUndoLog();
  t->ClearUndoLog();
  t->SetInTransaction(false);
  EXPECT_EQ(MessageOf([&] { t->Zap(); }), "");
}

// ---------------------------------------------------------------------------------------------
// Index paths, through an index file kept as text: one line per tag ("T name expression") and
// one per key ("K tag record key").

std::vector<std::string> indexLog;  // CreateFile, AddTag, DropTag calls, by file name

class TIndexDouble : public TDBFIndexFile {
 public:
  TIndexDouble(TDBFDBase& table, const std::string& fileName, bool createNew)
      : TDBFIndexFile(table, fileName, createNew) {}

  static std::unique_ptr<TDBFIndexFile> Make(TDBFDBase& table, const std::string& fileName,
                                             bool createNew) {
    std::unique_ptr<TDBFIndexFile> index = std::make_unique<TIndexDouble>(table, fileName, createNew);
    if (createNew) index->CreateWithTags(table.GetNewTags());
    index->Open();
    return index;
  }

  void CreateWithTags(const TIndexFieldArray& fields) override {
    Tags.clear();
    for (const TIndexFieldValue& f : fields) {
      const std::string field = Table.GetFieldName(f.FieldIndex);
      indexLog.push_back("CreateTag " + f.TagName + (Table.IsKeyField(f.FieldIndex) ? " unique" : ""));
      Tags.push_back({f.TagName.empty() ? field : f.TagName, field, {}});
    }
    Stream = std::make_unique<TFileStream>(FileName, fmCreate | fmShareExclusive);
    Save();
    Stream.reset();
  }
  void Open() override {
    if (!Stream) Stream = std::make_unique<TFileStream>(FileName, fmOpenReadWrite | fmShareDenyWrite);
    Load();
    Expressions.clear();
    for (const Tag& tag : Tags) Expressions.push_back(ParseKeyExpression(tag.Expression));
  }
  void Close() override {
    TDBFIndexFile::Close();
    Tags.clear();
  }
  void CreateFile() override {
    indexLog.push_back("CreateFile");
    for (Tag& tag : Tags) tag.Keys.clear();
    Save();
  }
  int32_t GetTagCount() override { return static_cast<int32_t>(Tags.size()); }
  std::string GetTagName(int32_t tag) override { return Tags.at(static_cast<size_t>(tag)).Name; }
  // A tag over a key field is unique, as the index formats make it.
  void AddTag(int32_t field, const std::string& name, const std::string& expression) override {
    indexLog.push_back("AddTag " + name + (Table.IsKeyField(field) ? " unique" : ""));
    Tags.push_back({name, expression, {}});
    Save();
  }
  void DropTag(const std::string& name) override {
    indexLog.push_back("DropTag " + name);
    Tags.erase(std::remove_if(Tags.begin(), Tags.end(),
                              [&](const Tag& t) { return t.Name == name; }),
               Tags.end());
    Save();
  }
  // Tags named UNIQ... refuse a key they hold already, as a unique tag does.
  void InsertKey(int32_t tag, int32_t recNo, std::span<const uint8_t> key) override {
    Tag& t = Tags.at(static_cast<size_t>(tag));
    const std::string text(key.begin(), key.end());
    if (t.Name.rfind("UNIQ", 0) == 0)
      for (const auto& k : t.Keys)
        if (k.second == text) throw Exception("Attemp to insert duplicate values to a unique index");
    t.Keys.push_back({recNo, text});
    Save();
  }

  struct Tag {
    std::string Name, Expression;
    std::vector<std::pair<int32_t, std::string>> Keys;
  };
  std::vector<Tag> Tags;

 private:
  void Save() {
    std::ostringstream out;
    for (size_t t = 0; t < Tags.size(); ++t) {
      out << "T\t" << Tags[t].Name << "\t" << Tags[t].Expression << "\n";
      for (const auto& k : Tags[t].Keys) out << "K\t" << t << "\t" << k.first << "\t" << k.second << "\n";
    }
    const std::string text = out.str();
    Stream->SetSize(0);
    Stream->Seek(0, soBeginning);
    Stream->WriteBuffer(text.data(), static_cast<int64_t>(text.size()));
  }
  void Load() {
    Tags.clear();
    Stream->Seek(0, soBeginning);
    std::string text(static_cast<size_t>(Stream->Size()), '\0');
    Stream->ReadBuffer(text.data(), static_cast<int64_t>(text.size()));
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
      std::vector<std::string> parts;
      std::istringstream ls(line);
      std::string part;
      while (std::getline(ls, part, '\t')) parts.push_back(part);
      if (parts.size() == 3 && parts[0] == "T") Tags.push_back({parts[1], parts[2], {}});
      if (parts.size() == 4 && parts[0] == "K")
        Tags.at(std::stoul(parts[1])).Keys.push_back({std::stoi(parts[2]), parts[3]});
    }
  }
};

// The tags of an index file: name -> (record, key) in insertion order.
std::map<std::string, std::vector<std::pair<int32_t, std::string>>> TagsOf(const std::string& file) {
  std::map<std::string, std::vector<std::pair<int32_t, std::string>>> tags;
  const auto bytes = ReadFileBytes(file);
  std::istringstream in(std::string(bytes.begin(), bytes.end()));
  std::vector<std::string> names;
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> parts;
    std::istringstream ls(line);
    std::string part;
    while (std::getline(ls, part, '\t')) parts.push_back(part);
    if (parts[0] == "T") {
      names.push_back(parts[1]);
      tags[parts[1]];
    } else {
      tags[names.at(std::stoul(parts[1]))].push_back({std::stoi(parts[2]), parts[3]});
    }
  }
  return tags;
}

// A dBase V table whose production index is the double: its key is the text of the tag's
// expression over the record.
class TIndexedTable : public TDBFDBaseV {
 public:
  using TDBFDBaseV::TDBFDBaseV;
  static std::unique_ptr<TDBFDBase> Create(const std::string& folder, const std::string& name,
                                           TDBFFormat headerFormat) {
    return std::make_unique<TIndexedTable>(folder, name, headerFormat);
  }
  TDBFIndexFileClass GetIndexFileClass() override { return &TIndexDouble::Make; }
  std::string GetIndexFileExt() override { return ".MDX"; }
  void OpenIndex() override {
    if ((Header[28] & 0x01) == 0) return;
    NativeIndexKind = niMDX;
    IndexFile = TIndexDouble::Make(*this, CompanionFileName(FileName, ".MDX"), false);
  }
  // Field -1: the key of the whole record (no field stands for a value of its own).
  void BuildIndexKey(TBytes& key, const TVirtualValue& value, int field, int tag) override {
    Variant r = field < 0 ? CalculateKey(IndexFile->GetTagExpression(tag), nullptr, FieldCount)
                          : CalculateKey(IndexFile->GetTagExpression(tag), &value, field);
    const std::string text = "<" + VarToStr(r) + ">";
    key.assign(text.begin(), text.end());
  }
};

struct IndexedClassScope {
  IndexedClassScope() {
    TDBFDBase::RegisterDBFClass(dfdBaseV, &TIndexedTable::Create);
    TDBFDBase::RegisterDBFClass(dfdBaseIV, &TIndexedTable::Create);
    indexLog.clear();
  }
  ~IndexedClassScope() {
    TDBFDBase::RegisterDBFClass(dfdBaseV, nullptr);
    TDBFDBase::RegisterDBFClass(dfdBaseIV, nullptr);
  }
};

// A dBase IV table of people with a memo, some deleted.
std::string MakePeople(const TempFolder& dir) {
  const std::string file = dir.File("people.dbf");
  auto t = NewTable(dfdBaseIV, file);
  auto m = Members({Column("NAME", "CHAR", 8), Column("CITY", "CHAR", 8), Column("AGE", "NUMERIC", 3),
                    Column("NOTE", "MEMO")});
  t->CreateTable(dir.Path(), "people", m);
  const char* rows[][3] = {{"Ann", "Oslo", "30"}, {"Bob", "Rome", "41"}, {"Cid", "Oslo", "25"},
                           {"Dee", "Lima", "30"}, {"Eve", "Rome", "52"}};
  for (const auto& r : rows) {
    TVirtualValues v(4);
    v[0] = Text(r[0]);
    v[1] = Text(r[1]);
    v[2] = Text(r[2]);
    v[3] = Text(std::string("note of ") + r[0]);
    t->AppendRecord(v);
  }
  DeleteRecord(*t, 1);
  return file;
}

TTableMembers IndexMembers(const std::string& column, const std::string& tag) {
  TConstraintInfo c;
  c.Kind = ctUnique;
  c.Name = tag;
  c.Columns.push_back({0, 0});
  return Members({Column(column, "")}, {c});
}

// The keys a tag over one field must hold: one per record, deleted ones too (they keep their keys
// until PACK); a C field is its whole width, as key expressions see it.
std::vector<std::pair<int32_t, std::string>> ExpectedKeys(const std::string& file,
                                                          const std::string& field) {
  std::vector<std::pair<int32_t, std::string>> keys;
  auto t = Reader(file);
  const int f = t->IndexOfField(field);
  for (t->First(); !t->Eof() && t->ReadRecord(); t->Next()) {
    Variant v;
    t->ReadFieldValue(v, f);
    const std::string text = t->GetFieldType(f) == 'C' ? testing::FieldBytes(*t, f) : VarToStr(v);
    keys.push_back({static_cast<int32_t>(t->GetRecNo() + 1), "<" + text + ">"});
  }
  return keys;
}

TEST(DBFMaintenanceIndex, CreateIndexMakesTheFileSetsTheFlagAndFillsTheTag) {
  IndexedClassScope scope;
  TempFolder dir;
  const std::string file = MakePeople(dir);
  auto t = Writer(file);
  auto m = IndexMembers("name", "byname");
  t->CreateIndex(m);
  EXPECT_EQ(t->GetNativeIndexKind(), niMDX);
  ASSERT_NE(t->GetIndexFile(), nullptr);
  t.reset();
  EXPECT_NE(ReadFileBytes(file)[28] & 0x01, 0);
  const auto tags = TagsOf(dir.File("people.mdx"));
  ASSERT_EQ(tags.size(), 1u);
  EXPECT_EQ(tags.at("BYNAME"), ExpectedKeys(file, "NAME"));
  EXPECT_EQ(tags.at("BYNAME").size(), 5u);  // the deleted record has its key too
  EXPECT_EQ(Snapshot(dir.Path()).size(), 3u);

  // A second tag goes into the same file; both are filled.
  auto w = Writer(file);
  auto m2 = IndexMembers("CITY", "bycity");
  w->CreateIndex(m2);
  w.reset();
  const auto both = TagsOf(dir.File("people.mdx"));
  EXPECT_EQ(both.at("BYNAME"), ExpectedKeys(file, "NAME"));
  EXPECT_EQ(both.at("BYCITY"), ExpectedKeys(file, "CITY"));
}

TEST(DBFMaintenanceIndex, CreateIndexRefusals) {
  IndexedClassScope scope;
  TempFolder dir;
  const std::string people = MakePeople(dir);
  auto t = Writer(people);
  auto several = IndexMembers("NAME", "pair");
  several.Columns.push_back(Column("CITY", ""));
  several.Constraints[0].Columns.push_back({1, 0});
  const Files before = Snapshot(dir.Path());
  EXPECT_EQ(MessageOf([&] { t->CreateIndex(several); }),
            "An index over several expressions (NAME, CITY) is not supported: create one index "
            "per field");
  auto unknown = IndexMembers("NOPE", "x");
  EXPECT_EQ(MessageOf([&] { t->CreateIndex(unknown); }), "Field NOPE not found");
  EXPECT_EQ(Snapshot(dir.Path()), before);
  // A new index that cannot be filled (a unique tag over a value twice) is no index at all:
  // neither the file nor the header's mark stays, for CREATE INDEX and for ADD COLUMN alike.
  auto duplicates = IndexMembers("CITY", "uniqcity");
  EXPECT_EQ(MessageOf([&] { t->CreateIndex(duplicates); }),
            "Attemp to insert duplicate values to a unique index: table \"people\", "
            "tag \"UNIQCITY\", value \"Oslo\"");
  EXPECT_EQ(Snapshot(dir.Path()), before);
  TConstraintInfo unique;
  unique.Kind = ctUnique;
  unique.Name = "uniqx";
  auto addUnique = Members({Column("X", "CHAR", 2)}, {unique});
  EXPECT_EQ(MessageOf([&] { t->AddColumn(addUnique); }),
            "Attemp to insert duplicate values to a unique index: table \"people\", "
            "tag \"UNIQX\", value \"\"");
  EXPECT_EQ(Snapshot(dir.Path()), before);
  t.reset();

  // dBase III has no production index.
  const std::string file = dir.Copy(Fixture("php-xbase/dBase/dBaseIII_nomemo.dbf"));
  auto d3 = Writer(file);
  auto m = IndexMembers("REGN", "byregn");
  EXPECT_EQ(MessageOf([&] { d3->CreateIndex(m); }), 
            "CREAETE INDEX is not supported: the dBaseIII format has no production index");
}

TEST(DBFMaintenanceIndex, ReindexPackAndZapRebuildEveryTag) {
  IndexedClassScope scope;
  TempFolder dir;
  const std::string file = MakePeople(dir);
  {
    auto t = Writer(file);
    auto m = IndexMembers("NAME", "byname");
    t->CreateIndex(m);
    // A tag over two fields has one key per record, built from the whole record.
    t->GetIndexFile()->AddTag(-1, "BOTH", "CITY+NAME");
    t->GetIndexFile()->Close();
    t->GetIndexFile()->Open();
    indexLog.clear();
    t->Reindex();
    EXPECT_EQ(indexLog, (std::vector<std::string>{"CreateFile"}));
  }
  const std::string mdx = dir.File("people.mdx");
  auto tags = TagsOf(mdx);
  EXPECT_EQ(tags.at("BYNAME"), ExpectedKeys(file, "NAME"));
  ASSERT_EQ(tags.at("BOTH").size(), 5u);
  EXPECT_EQ(tags.at("BOTH")[0], (std::pair<int32_t, std::string>{1, "<Oslo    Ann     >"}));

  // PACK moves records down: the keys follow with their new numbers; the memo values stay.
  std::vector<Row> live;
  for (const Row& r : Rows(file))
    if (r.at("*") == "live") live.push_back(r);
  Writer(file)->Pack(false, true);
  EXPECT_EQ(Rows(file), live);
  tags = TagsOf(mdx);
  EXPECT_EQ(tags.at("BYNAME"), ExpectedKeys(file, "NAME"));
  EXPECT_EQ(tags.at("BYNAME")[1], (std::pair<int32_t, std::string>{2, "<Cid     >"}));

  Writer(file)->Zap();
  tags = TagsOf(mdx);
  EXPECT_TRUE(tags.at("BYNAME").empty());
  EXPECT_TRUE(tags.at("BOTH").empty());
  EXPECT_EQ(tags.size(), 2u);  // definitions kept
}

TEST(DBFMaintenanceIndex, DropIndexOfTheLastTagDeletesTheFileAndClearsTheFlag) {
  IndexedClassScope scope;
  TempFolder dir;
  const std::string file = MakePeople(dir);
  auto t = Writer(file);
  auto a = IndexMembers("NAME", "byname");
  auto b = IndexMembers("CITY", "bycity");
  t->CreateIndex(a);
  t->CreateIndex(b);
  TTableMembers drop;
  drop.Constraints.push_back({ctUnique, "BYNAME", {}});
  t->DropIndex(drop);
  EXPECT_EQ(TagsOf(dir.File("people.mdx")).size(), 1u);
  EXPECT_NE(ReadFileBytes(file)[28] & 0x01, 0);
  drop.Constraints[0].Name = "BYCITY";
  t->DropIndex(drop);
  EXPECT_EQ(t->GetNativeIndexKind(), niNone);
  EXPECT_EQ(t->GetIndexFile(), nullptr);
  t.reset();
  EXPECT_FALSE(FileExists(dir.File("people.mdx")));
  EXPECT_EQ(ReadFileBytes(file)[28] & 0x01, 0);
}

TEST(DBFMaintenanceIndex, ColumnChangesRebuildDropAndAddTheTagsOfTheColumn) {
  IndexedClassScope scope;
  TempFolder dir;
  const std::string file = MakePeople(dir);
  const std::string mdx = dir.File("people.mdx");
  auto t = Writer(file);
  auto a = IndexMembers("NAME", "byname");
  auto b = IndexMembers("AGE", "byage");
  t->CreateIndex(a);
  t->CreateIndex(b);

  // A tag keeps its key layout when it is refilled: a column it uses cannot change type under
  // it. Nothing changes.
  const Files before = Snapshot(dir.Path());
  auto alter = Members({Column("AGE", "CHAR", 4)});
  EXPECT_EQ(MessageOf([&] { t->AlterColumn(alter); }),
            "The column AGE is used by the index tag BYAGE: drop the tag before changing the "
            "column's type");
  EXPECT_EQ(Snapshot(dir.Path()), before);
  // An ALTER that keeps the layout refills the tag; one with a constraint makes its new tag
  // from the converted values.
  auto same = Members({Column("AGE", "NUMERIC", 3)});
  indexLog.clear();
  t->AlterColumn(same);
  EXPECT_EQ(indexLog, (std::vector<std::string>{"CreateFile"}));
  EXPECT_EQ(TagsOf(mdx).at("BYAGE"), ExpectedKeys(file, "AGE"));
  TTableMembers dropAge;
  dropAge.Constraints.push_back({ctUnique, "BYAGE", {}});
  t->DropIndex(dropAge);
  TConstraintInfo u;
  u.Kind = ctUnique;
  u.Name = "byage";
  u.Columns.push_back({2, 0});
  auto retype = Members({Column("AGE", "CHAR", 4)}, {u});
  t->AlterColumn(retype);
  EXPECT_EQ(TagsOf(mdx).at("BYAGE"), ExpectedKeys(file, "AGE"));
  EXPECT_EQ(TagsOf(mdx).at("BYAGE")[0].second, "<30  >");

  // ADD with a constraint adds its tag, filled.
  TConstraintInfo c;
  c.Kind = ctUnique;
  c.Name = "bynick";
  c.Columns.push_back({0, 0});
  auto add = Members({Column("NICK", "CHAR", 4)}, {c});
  indexLog.clear();
  t->AddColumn(add);
  EXPECT_NE(std::find(indexLog.begin(), indexLog.end(), "AddTag BYNICK unique"), indexLog.end());
  // A primary key's tag is unique too; CREATE INDEX over a field that is a key already is not
  // made unique by that.
  TConstraintInfo pk;
  pk.Kind = ctPrimaryKey;
  pk.Name = "pkid";
  pk.Columns.push_back({0, 0});
  auto addKey = Members({Column("ID", "NUMERIC", 5)}, {pk});
  indexLog.clear();
  t->AddColumn(addKey);
  EXPECT_NE(std::find(indexLog.begin(), indexLog.end(), "AddTag PKID unique"), indexLog.end());
  TDBFDBaseTestPeer::KeyFields(*t)[static_cast<size_t>(t->IndexOfField("ID"))] = true;
  auto second = IndexMembers("ID", "byid");
  indexLog.clear();
  t->CreateIndex(second);
  EXPECT_NE(std::find(indexLog.begin(), indexLog.end(), "AddTag BYID"), indexLog.end());
  EXPECT_TRUE(t->IsKeyField(t->IndexOfField("ID")));
  auto dropId = Members({Column("ID", "")});
  t->DropColumn(dropId);
  EXPECT_EQ(TagsOf(mdx).at("BYNICK"), ExpectedKeys(file, "NICK"));

  // DROP of a column takes the tags over it; the rest stay as they were.
  const auto byName = TagsOf(mdx).at("BYNAME");
  auto drop = Members({Column("AGE", "")});
  t->DropColumn(drop);
  auto tags = TagsOf(mdx);
  EXPECT_EQ(tags.count("BYAGE"), 0u);
  EXPECT_EQ(tags.at("BYNAME"), byName);
  auto dropNick = Members({Column("NICK", "")});
  t->DropColumn(dropNick);
  auto dropName = Members({Column("NAME", "")});
  t->DropColumn(dropName);
  EXPECT_EQ(t->GetIndexFile(), nullptr);
  t.reset();
  EXPECT_FALSE(FileExists(mdx));
  EXPECT_EQ(ReadFileBytes(file)[28] & 0x01, 0);
  EXPECT_EQ(Snapshot(dir.Path()).size(), 2u);
}

TEST(DBFMaintenanceIndex, AFailedReindexLeavesTheIndexAsItWas) {
  IndexedClassScope scope;
  TempFolder dir;
  const std::string file = MakePeople(dir);
  {
    auto t = Writer(file);
    auto a = IndexMembers("NAME", "byname");
    t->CreateIndex(a);
  }
  const Files before = Snapshot(dir.Path());
  auto t = Writer(file);
  // A unique tag over a column with a value twice: the rebuild stops part-way.
  t->GetIndexFile()->AddTag(-1, "UNIQCITY", "CITY");
  t->GetIndexFile()->Close();
  t->GetIndexFile()->Open();
  const Files withBad = Snapshot(dir.Path());
  EXPECT_NE(withBad, before);
  EXPECT_EQ(MessageOf([&] { t->Reindex(); }),
            "Attemp to insert duplicate values to a unique index: table \"people\", "
            "tag \"UNIQCITY\", value \"Oslo\"");
  EXPECT_EQ(Snapshot(dir.Path()), withBad);
}

// CREATE INDEX builds the new tag in a copy of the index file: a disk that fills up while it
// writes (here a file-size limit in a child process) fails the statement with a message that
// names the table's index file, the one the user knows, and leaves every file as it was.
TEST(DBFMaintenanceIndex, AFullDiskDuringCreateIndexNamesTheIndexFile) {
  TempFolder dir;
  DbfBuilder(0x30).Field("NAME", 'C', 10).Field("CITY", 'C', 10).Flags(0x01).Backlink(263)
      .Record({"Ann", "Oslo"}).Record({"Bob", "Rome"}).Write(dir.File("t.dbf"));
  const auto cdx = testing::EmptyCdx({{"NAME", "NAME", 10, 0x60, false, ""}});
  WriteFileBytes(dir.File("t.cdx"), cdx);
  const Files before = Snapshot(dir.Path());
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(out[0]);
    // The copy of the index file fits; the first page the new tag adds does not.
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{static_cast<rlim_t>(cdx.size()), static_cast<rlim_t>(cdx.size())};
    std::string message = "<none>";
    try {
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) throw Exception("setrlimit failed");
      auto t = TDBFDBase::GetDBFClass(dfVisualFoxPro)(dir.Path(), "t", dfVisualFoxPro);
      t->Open();
      t->OpenFile(false, false);
      auto m = IndexMembers("CITY", "CITY");
      t->CreateIndex(m);
    } catch (const Exception& e) {
      message = e.Message;
    }
    const ssize_t written = ::write(out[1], message.data(), message.size());
    std::_Exit(written == static_cast<ssize_t>(message.size()) ? 0 : 1);
  }
  ::close(out[1]);
  std::string message;
  char buffer[512];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) message.append(buffer, n);
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(message, "Stream write error. " + SysErrorMessage(EFBIG) + ": " + dir.File("t.cdx"));
  EXPECT_EQ(Snapshot(dir.Path()), before);
}

}  // namespace
}  // namespace travo

namespace travo {
namespace {

// ---------------------------------------------------------------------------------------------
// Kills

// The fault hook of a child process: SIGKILL at the n-th time the step is reached.
const char* killStep = nullptr;
int killNth = 1;
int killSeen = 0;
void KillAtStep(const char* step) {
  if (killStep != nullptr && std::strcmp(step, killStep) == 0 && ++killSeen == killNth)
    ::kill(::getpid(), SIGKILL);
}

// A FoxPro table with a memo file, a tag and a deleted record.
std::string MakeIndexedFoxPro2(const TempFolder& dir) {
  const std::string file = MakeFoxPro2(dir);
  auto t = Writer(file);
  auto m = IndexMembers("NAME", "byname");
  t->CreateIndex(m);
  DeleteRecord(*t, 1);
  return file;
}

// Runs an operation on a table in a child process that the hook kills at the n-th time it reaches
// the step; true when it was killed there, false when the operation ran to its end.
bool RunKilledAt(const std::string& file, const char* step, int nth,
                 const std::function<void(TDBFDBase&)>& run) {
  const pid_t child = ::fork();
  if (child < 0) throw Exception("fork failed");
  if (child == 0) {
    killStep = step;
    killNth = nth;
    TDBFDBase::SetMaintenanceFaultHook(&KillAtStep);
    int code = 0;
    try {
      auto t = Writer(file);
      run(*t);
    } catch (...) {
      code = 3;
    }
    std::_Exit(code);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  EXPECT_TRUE(killed || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << status;
  return killed;
}

// A process killed at any step of a maintenance operation leaves, once a connection recovers the
// folder, the table's files byte for byte as they were or as the operation leaves them, and
// nothing else beside them.
TEST(DBFMaintenanceKills, AKillAtAnyStepLeavesTheOldFilesOrTheNew) {
  struct Case {
    const char* name;
    std::function<void(TDBFDBase&)> run;
  };
  const Case cases[] = {
      {"pack", [](TDBFDBase& t) { t.Pack(false, false); }},
      {"zap", [](TDBFDBase& t) { t.Zap(); }},
      {"reindex", [](TDBFDBase& t) { t.Reindex(); }},
      {"create index",
       [](TDBFDBase& t) {
         auto m = IndexMembers("PRICE", "byprice");
         t.CreateIndex(m);
       }},
      {"drop the last tag",
       [](TDBFDBase& t) {
         TTableMembers m;
         m.Constraints.push_back({ctUnique, "BYNAME", {}});
         t.DropIndex(m);
       }},
      {"add a column",
       [](TDBFDBase& t) {
         auto m = Members({Column("MORE", "CHAR", 4)});
         t.AddColumn(m);
       }},
      {"drop the memo column",
       [](TDBFDBase& t) {
         auto m = Members({Column("NOTE", "")});
         t.DropColumn(m);
       }},
      {"drop the table", [](TDBFDBase& t) { t.DropTable(); }},
  };
  const std::pair<const char*, int> steps[] = {{"build", 1},  {"backup", 1}, {"plan", 1},
                                               {"commit", 1}, {"commit", 2}, {"patch", 1},
                                               {"placed", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Files after;
    {
      TempFolder dir;
      auto t = Writer(MakeIndexedFoxPro2(dir));
      c.run(*t);
      t.reset();
      after = Snapshot(dir.Path());
    }
    std::vector<std::string> killedAt;
    for (const auto& [step, nth] : steps) {
      SCOPED_TRACE(std::string(step) + " " + std::to_string(nth));
      TempFolder dir;
      const std::string file = MakeIndexedFoxPro2(dir);
      const Files before = Snapshot(dir.Path());
      if (RunKilledAt(file, step, nth, c.run)) killedAt.push_back(step);
      TDBFDBase::RecoverMaintenance(dir.Path());
      const Files now = Snapshot(dir.Path());
      EXPECT_TRUE(now == before || now == after) << ::testing::PrintToString(Names(now));
    }
    for (const char* step : {"backup", "plan", "placed"})
      EXPECT_NE(std::find(killedAt.begin(), killedAt.end(), step), killedAt.end()) << step;
  }
}

// A file another program put in the place of one of the table's files after the kill stops the
// recovery: the folder stays as that program left it, and the work folder goes.
TEST(DBFMaintenanceKills, AFileReplacedSinceTheKillIsLeftAlone) {
  for (const bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "memo file replaced" : "as the kill left it");
    TempFolder dir;
    const std::string file = MakeIndexedFoxPro2(dir);
    ASSERT_TRUE(RunKilledAt(file, "plan", 1, [](TDBFDBase& t) { t.Pack(false, false); }));
    const std::string memo = dir.File("fox2.fpt");
    if (replaced) {
      // Byte for byte the same file, but another one.
      WriteFileBytes(memo + ".new", ReadFileBytes(memo));
      ASSERT_EQ(::rename((memo + ".new").c_str(), memo.c_str()), 0);
    }
    Files left;
    for (const auto& entry : fs::directory_iterator(dir.Path()))
      if (entry.is_regular_file())
        left[entry.path().filename().string()] = ReadFileBytes(entry.path().string());
    TDBFDBase::RecoverMaintenance(dir.Path());
    const Files now = Snapshot(dir.Path());
    EXPECT_EQ(Names(now), (std::vector<std::string>{"fox2.cdx", "fox2.dbf", "fox2.fpt"}));
    if (replaced)
      EXPECT_EQ(now, left);
    else
      EXPECT_NE(now.at("fox2.dbf"), left.at("fox2.dbf"));  // packed
  }
}

// New tables made aside and put in place: a table of the name made meanwhile wins and keeps its
// files; memo files of no table are replaced, with the journal left beside the name; the work
// folder goes either way.
struct NewTableCase {
  const char* name;
  bool tableThere;   // another table file of the name appears before the files are put in place
  bool strayFiles;   // a memo file and a journal of no table lie beside the name
};

class NewTableFilesTest : public ::testing::TestWithParam<NewTableCase> {};

// The regular files of a folder with their bytes (the work folder left out).
Files FileSnapshot(const std::string& folder) {
  Files files;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.is_regular_file())
      files[entry.path().filename().string()] = ReadFileBytes(entry.path().string());
  return files;
}

TEST_P(NewTableFilesTest, PutsTheFilesInPlaceOnlyWhereNoTableIs) {
  const NewTableCase c = GetParam();
  TempFolder dir;
  const std::string target = dir.File("t.dbf");
  if (c.strayFiles) {
    WriteFileBytes(dir.File("t.fpt"), {1, 2, 3});
    WriteFileBytes(dir.File("t.dbf-journal"), {4, 5});
  }
  Files before;
  {
    TDBFNewTableFiles files(target);
    std::string made;
    {
      auto t = NewTable(dfFoxPro2, files.Folder() + "/t.dbf");
      auto m = Members({Column("ID", "NUMERIC", 9), Column("NOTE", "MEMO")});
      t->CreateTable(files.Folder(), "t.dbf", m);
      made = t->GetFileName();
    }
    EXPECT_FALSE(FileExists(target));  // nothing under the table's names before it is whole
    if (c.tableThere) WriteFileBytes(dir.File("T.DBF"), {9, 9, 9});
    before = FileSnapshot(dir.Path());
    EXPECT_EQ(files.Publish(made), !c.tableThere);
  }
  const Files after = Snapshot(dir.Path());  // the work folder is gone as well
  if (c.tableThere) {
    EXPECT_EQ(after, before);  // the other table's files, and those of no table, as they were
    return;
  }
  std::vector<std::string> expected{"t.dbf", "t.fpt"};
  EXPECT_EQ(Names(after), expected);
  auto t = Writer(target);
  EXPECT_EQ(t->GetRecordCount(), 0);
  EXPECT_GT(after.at("t.fpt").size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NewTableFilesTest,
    ::testing::Values(NewTableCase{"free", false, false}, NewTableCase{"stray", false, true},
                      NewTableCase{"taken", true, false}, NewTableCase{"takenStray", true, true}),
    [](const ::testing::TestParamInfo<NewTableCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace travo

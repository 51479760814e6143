// The write path of the table: the bytes appends and updates leave in the table and memo files,
// whichever way the changes are grouped (one change per statement, many in one statement, none
// logged), and what other table objects on the same file see of them.
#include "dbf/DBFDBase.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "dbf/DBFCodecs.h"
#include "dbf/DBFFoxPro.h"
#include "foundation/CLRClasses.h"
#include "foundation/MemBlob.h"
#include "platform/Endian.h"
#include "platform/Exceptions.h"
#include "platform/Streams.h"
#include "platform/SysUtils.h"
#include "tests/dbf/DBFDBaseTestPeer.h"
#include "tests/dbf/DbfTestFiles.h"

namespace travo {
namespace {

using testing::Column;
using testing::Dbl;
using testing::Int;
using testing::Members;
using testing::MessageOf;
using testing::Null;
using testing::ReadFileBytes;
using testing::TempFolder;
using testing::WriteFileBytes;
using testing::Text;

namespace fs = std::filesystem;

std::unique_ptr<TDBFDBase> NewTable(TDBFFormat format, const std::string& folder,
                                    const std::string& name) {
  return TDBFDBase::GetDBFClass(format)(folder, name, format);
}

TVirtualValue Bool(bool b) {
  TVirtualValue v;
  v.SetBoolean(b);
  return v;
}

TVirtualValue Date(int y, int m, int d) {
  TVirtualValue v;
  v.ValueType = vtFloat;
  v.DoubleValue = EncodeDate(y, m, d);
  v.Value = Variant::FromDate(v.DoubleValue);
  return v;
}

TVirtualValue DateTime(int y, int m, int d, int h, int n, int s) {
  TVirtualValue v;
  v.ValueType = vtFloat;
  v.DoubleValue = EncodeDate(y, m, d) + EncodeTime(h, n, s, 0);
  v.Value = Variant::FromDate(v.DoubleValue);
  return v;
}

// 64-bit FNV-1a of a byte range: a short fingerprint of a file part to compare with the one the
// same appends gave before the write path changed.
uint64_t Fingerprint(const std::vector<uint8_t>& bytes, size_t from) {
  uint64_t h = 14695981039346656037ull;
  for (size_t i = from; i < bytes.size(); ++i) {
    h ^= bytes[i];
    h *= 1099511628211ull;
  }
  return h;
}

// The formats and the columns each adds to the common ones.
struct Variety {
  TDBFFormat Format;
  const char* MemoExt;
  std::vector<TColumnInfo> Extra;
};

std::vector<Variety> Varieties() {
  return {
      {dfdBaseIII, "dbt", {}},
      {dfdBaseIV, "dbt", {}},
      {dfdBaseV, "dbt", {Column("RATE", "FLOAT", 12, 3)}},
      {dfdBaseVII,
       "dbt",
       {Column("ID", "AUTOINC", -1, -1, true), Column("TS", "TIMESTAMP"),
        Column("X", "DOUBLE"), Column("I4", "INTEGER")}},
      {dfClipper, "dbt", {}},
      {dfHiPerSix, "smt", {}},
      {dfFoxPro2, "fpt", {Column("RATE", "FLOAT", 12, 3)}},
      {dfVisualFoxPro,
       "fpt",
       {Column("ID", "AUTOINC", -1, -1, true), Column("WHEN", "DATETIME"),
        Column("CASH", "CURRENCY"), Column("X", "DOUBLE"), Column("I4", "INTEGER")}},
      {dfCodebase, "fpt", {}},
  };
}

constexpr int kCommonColumns = 7;

TTableMembers TableMembers(const Variety& v) {
  std::vector<TColumnInfo> columns = {Column("NAME", "CHAR", 12),     Column("QTY", "NUMERIC", 8, 0),
                                      Column("PRICE", "NUMERIC", 12, 2), Column("BORN", "DATE"),
                                      Column("OK", "LOGICAL"),         Column("NOTE", "MEMO"),
                                      Column("SMALL", "NUMERIC", 5, 3)};
  columns.insert(columns.end(), v.Extra.begin(), v.Extra.end());
  return Members(columns);
}

// Row i: values of every kind each column takes, the null among them, so that every encoder of
// the record layer is exercised.
TVirtualValues Row(const Variety& v, int i) {
  TVirtualValues row(kCommonColumns + v.Extra.size());
  switch (i % 4) {
    case 0: row[0] = Text("Row " + std::to_string(i)); break;
    case 1: row[0] = Text("a name that is far too long"); break;
    case 2: row[0] = Null(); break;
    default: {
      TVirtualValue w;
      w.SetWideText(u"wide " + std::u16string(1, static_cast<char16_t>(u'0' + i % 10)));
      row[0] = w;
    }
  }
  switch (i % 6) {
    case 0: row[1] = Int(i * 37 - 500); break;
    case 1: row[1] = Dbl(12.0 + i); break;
    case 2: row[1] = Text(" 42 "); break;
    case 3: row[1] = Null(); break;
    case 4: row[1] = Bool(true); break;
    default: row[1] = Text("-0"); break;
  }
  switch (i % 7) {
    case 0: row[2] = Dbl(i * 1.25); break;
    case 1: row[2] = Dbl(-0.005 * i); break;
    case 2: row[2] = Text("3.14159"); break;
    case 3: row[2] = Int(-7 * i); break;
    case 4: row[2] = Dbl(1e-7); break;
    case 5: row[2] = Null(); break;
    default: row[2] = Dbl(123456789.125); break;
  }
  switch (i % 6) {
    case 0: row[3] = Date(1900 + i % 200, 1 + i % 12, 1 + i % 28); break;
    case 1: row[3] = Text("1999-12-31"); break;
    case 2: row[3] = Text("20240229"); break;
    case 3: row[3] = Text("2024-02-29T10:00:00"); break;
    case 4: row[3] = Null(); break;
    default: row[3] = Date(1, 1, 1); break;
  }
  switch (i % 7) {
    case 0: row[4] = Bool(true); break;
    case 1: row[4] = Bool(false); break;
    case 2: row[4] = Int(1); break;
    case 3: row[4] = Text("yes"); break;
    case 4: row[4] = Text(".F."); break;
    case 5: row[4] = Null(); break;
    default: row[4] = Int(0); break;
  }
  if (i % 3 == 0) row[5] = Text("memo of row " + std::to_string(i) + std::string(i % 90, 'x'));
  switch (i % 5) {
    case 0: row[6] = Dbl(0.125); break;
    case 1: row[6] = Dbl(-1.5); break;
    case 2: row[6] = Dbl(9.9999); break;
    case 3: row[6] = Int(3); break;
    default: row[6] = Null(); break;
  }
  for (size_t k = 0; k < v.Extra.size(); ++k) {
    TVirtualValue& x = row[kCommonColumns + k];
    const std::string& type = v.Extra[k].DataType;
    if (v.Extra[k].AutoIncrement) continue;  // numbered by the table
    if (type == "FLOAT" || type == "DOUBLE")
      x = i % 4 == 3 ? Null() : Dbl((i - 20) * 0.37);
    else if (type == "TIMESTAMP" || type == "DATETIME")
      x = i % 4 == 3 ? Null() : DateTime(2000 + i % 30, 1 + i % 12, 1 + i % 27, i % 24, i % 60, 7);
    else if (type == "CURRENCY")
      x = i % 4 == 3 ? Null() : Dbl(i * 10.0001);
    else if (type == "INTEGER")
      x = i % 4 == 3 ? Null() : Int(i * 1000 - 20000);
  }
  return row;
}

constexpr int kRows = 60;

enum class Grouping { Unlogged, StatementPerRow, OneStatement };

// Creates the table of a variety, appends kRows rows and updates every fourth, grouped as told;
// the table object is gone at the end.
void WriteTable(const Variety& v, const std::string& folder, Grouping grouping, int rows = kRows) {
  auto t = NewTable(v.Format, folder, "w");
  auto m = TableMembers(v);
  t->CreateTable(folder, "w", m);
  if (grouping == Grouping::OneStatement) {
    t->ClearUndoLog();
    t->SetInTransaction(true);
  }
  for (int i = 0; i < rows; ++i) {
    TVirtualValues row = Row(v, i);
    if (grouping == Grouping::StatementPerRow) {
      t->ClearUndoLog();
      t->SetInTransaction(true);
    }
    t->AppendRecord(row);
    if (grouping == Grouping::StatementPerRow) {
      t->ClearUndoLog();
      t->SetInTransaction(false);
    }
  }
  // Then some records changed to the values of other rows.
  for (int i = 0; i < rows; i += 4) {
    TVirtualValues row = Row(v, i + 101);
    if (grouping == Grouping::StatementPerRow) {
      t->ClearUndoLog();
      t->SetInTransaction(true);
    }
    t->SetRecNo(i);
    t->UpdateRecord(row);
    if (grouping == Grouping::StatementPerRow) {
      t->ClearUndoLog();
      t->SetInTransaction(false);
    }
  }
  if (grouping == Grouping::OneStatement) {
    t->ClearUndoLog();
    t->SetInTransaction(false);
  }
}

// What each variety's appends wrote before the write path was made fast: fingerprints of the
// table file after its header and of the whole memo file.
struct Expected {
  TDBFFormat Format;
  uint64_t Records;
  uint64_t Memo;
};

const Expected kExpected[] = {
    {dfdBaseIII, 0x76bde31dc89ddc62ull, 0x542f526fbd3499e2ull},
    {dfdBaseIV, 0x76bde31dc89ddc62ull, 0x20ea15233ac23decull},
    {dfdBaseV, 0x1d63b63262e61969ull, 0x20ea15233ac23decull},
    {dfdBaseVII, 0xddac92d1c7e257e4ull, 0x20ea15233ac23decull},
    {dfClipper, 0x76bde31dc89ddc62ull, 0xb2b4e25f303b200eull},
    {dfHiPerSix, 0x2788f6eb8b31d414ull, 0x64b6ca339e15111cull},
    {dfFoxPro2, 0xc6b018ffe2503552ull, 0xae543b06c3198fd5ull},
    {dfVisualFoxPro, 0x0e63778296b7510bull, 0xae543b06c3198fd5ull},
    {dfCodebase, 0x77236d1e87d5b4fbull, 0xae543b06c3198fd5ull},
};

TEST(DBFDBaseWrite, AppendsWriteTheSameBytesHoweverTheyAreGrouped) {
  for (const Variety& v : Varieties()) {
    SCOPED_TRACE(GetEnumName(v.Format));
    std::vector<std::vector<uint8_t>> tables, memos;
    for (Grouping g : {Grouping::Unlogged, Grouping::StatementPerRow, Grouping::OneStatement}) {
      TempFolder dir;
      WriteTable(v, dir.Path(), g);
      tables.push_back(ReadFileBytes(dir.File("w.dbf")));
      memos.push_back(ReadFileBytes(dir.File(std::string("w.") + v.MemoExt)));
    }
    EXPECT_TRUE(tables[0] == tables[1]);
    EXPECT_TRUE(tables[0] == tables[2]);
    EXPECT_TRUE(memos[0] == memos[1]);
    EXPECT_TRUE(memos[0] == memos[2]);
    ASSERT_GE(tables[0].size(), 12u);
    EXPECT_EQ(LoadLE32(tables[0].data() + 4), static_cast<uint32_t>(kRows));
    const size_t headerSize = LoadLE16(tables[0].data() + 8);
    const Expected* expected = nullptr;
    for (const Expected& e : kExpected)
      if (e.Format == v.Format) expected = &e;
    ASSERT_NE(expected, nullptr);
    EXPECT_EQ(Fingerprint(tables[0], headerSize), expected->Records);
    EXPECT_EQ(Fingerprint(memos[0], 0), expected->Memo);
  }
}

// ASCII text is stored as its own bytes only where the encoding keeps it so both ways.
TEST(DBFDBaseWrite, EncodingsThatKeepAscii) {
  EXPECT_TRUE(DBFEncodingKeepsAscii(nullptr));
  EXPECT_TRUE(DBFEncodingKeepsAscii(Encoding::GetEncoding(1252)));
  EXPECT_TRUE(DBFEncodingKeepsAscii(Encoding::GetEncoding(866)));
  EXPECT_FALSE(DBFEncodingKeepsAscii(Encoding::GetEncoding(932)));
  EXPECT_TRUE(DBFIsAsciiText("plain text\r\n"));
  EXPECT_FALSE(DBFIsAsciiText("caf\xC3\xA9"));
}

// Enough rows that a statement's appends reach the files in several pieces.
TEST(DBFDBaseWrite, ManyAppendsOfOneStatementWriteTheSameBytes) {
  for (const Variety& v : Varieties()) {
    if (v.Format != dfdBaseIII && v.Format != dfVisualFoxPro && v.Format != dfHiPerSix) continue;
    SCOPED_TRACE(GetEnumName(v.Format));
    std::vector<std::vector<uint8_t>> tables, memos;
    for (Grouping g : {Grouping::Unlogged, Grouping::OneStatement}) {
      TempFolder dir;
      WriteTable(v, dir.Path(), g, 4000);
      tables.push_back(ReadFileBytes(dir.File("w.dbf")));
      memos.push_back(ReadFileBytes(dir.File(std::string("w.") + v.MemoExt)));
    }
    EXPECT_GT(tables[0].size(), 2u * 65536u);
    EXPECT_TRUE(tables[0] == tables[1]);
    EXPECT_TRUE(memos[0] == memos[1]);
  }
}

// ---------------------------------------------------------------------------------------------
// What other table objects see, and what a failure part-way leaves

// A dBase III table with a memo column: NAME C(10), QTY N(6), NOTE M.
void CreatePlain(const std::string& folder, TDBFFormat format = dfdBaseIII) {
  auto t = NewTable(format, folder, "p");
  auto m = Members({Column("NAME", "CHAR", 10), Column("QTY", "NUMERIC", 6, 0),
                    Column("NOTE", "MEMO")});
  t->CreateTable(folder, "p", m);
}

std::unique_ptr<TDBFDBase> OpenAs(const std::string& folder, TDBFConnectMode mode, bool readOnly,
                                  TDBFFormat format = dfdBaseIII) {
  auto t = NewTable(format, folder, "p");
  t->ConnectMode = mode;
  t->Open();
  t->OpenFile(readOnly, false);
  return t;
}

TVirtualValues PlainRow(int i) {
  return {Text("N" + std::to_string(i)), Int(i), i % 2 ? Text("note " + std::to_string(i)) : Null()};
}

void Begin(TDBFDBase& t) {
  t.ClearUndoLog();
  t.SetInTransaction(true);
}

void Commit(TDBFDBase& t) {
  t.ClearUndoLog();
  t.SetInTransaction(false);
}

uint32_t CountOnDisk(const std::string& file) {
  return LoadLE32(ReadFileBytes(file).data() + 4);
}

// Every record the header counts is whole and reads back as appended (QTY = its number).
void ExpectCountedRecordsWhole(const std::string& folder, TDBFFormat format = dfdBaseIII) {
  const std::vector<uint8_t> bytes = ReadFileBytes(folder + "/p.dbf");
  const uint32_t count = LoadLE32(bytes.data() + 4);
  const size_t header = LoadLE16(bytes.data() + 8), size = LoadLE16(bytes.data() + 10);
  ASSERT_GE(bytes.size(), header + count * size);
  auto r = OpenAs(folder, cmUnsafe, true, format);
  EXPECT_EQ(r->GetRecordCount(), count);
  int64_t i = 0;
  for (; i < static_cast<int64_t>(count); ++i) {
    r->SetRecNo(i);
    ASSERT_TRUE(r->ReadRecord());
    Variant v;
    r->ReadFieldValue(v, 1);
    EXPECT_EQ(v.AsInt64(), i);
    if (i % 2) {
      Variant note;
      r->ReadFieldValue(note, 2);
      TBlob* blob = dynamic_cast<TBlob*>(TSharedObject::FromVariant(note));
      ASSERT_NE(blob, nullptr);
      EXPECT_EQ(blob->GetAsString(), "note " + std::to_string(i));
      TDBFDBase::ReleaseBlobValue(note);
    }
  }
  EXPECT_EQ(i, static_cast<int64_t>(count));
}

TEST(DBFDBaseWrite, AnotherTableObjectSeesTheCountOfEveryEndedStatement) {
  for (TDBFConnectMode mode : {cmShared, cmExclusive, cmUnsafe}) {
    SCOPED_TRACE(GetEnumName(mode));
    TempFolder dir;
    CreatePlain(dir.Path());
    auto w = OpenAs(dir.Path(), mode, false);
    // A reader that ignores sharing rules may look at any moment; the exclusive mode lets
    // nobody in while the file is open, so its reader comes after each statement's close.
    auto look = [&](int64_t expected) {
      if (mode == cmExclusive) w->CloseFiles();
      auto r = OpenAs(dir.Path(), cmUnsafe, true);
      EXPECT_EQ(r->GetRecordCount(), expected);
      r.reset();
      ExpectCountedRecordsWhole(dir.Path());
      if (mode == cmExclusive) w->OpenFile(false, false);
    };
    Begin(*w);
    for (int i = 0; i < 5; ++i) {
      TVirtualValues row = PlainRow(i);
      w->AppendRecord(row);
    }
    // The statement's own reads see its appends, also after its header is read again.
    EXPECT_EQ(w->GetRecordCount(), 5);
    w->ReadHeader();
    EXPECT_EQ(w->GetRecordCount(), 5);
    int seen = 0;
    for (w->First(); !w->Eof(); w->Next()) seen += w->ReadRecord() ? 1 : 0;
    EXPECT_EQ(seen, 5);
    TVirtualValues row = PlainRow(5);
    w->AppendRecord(row);
    if (mode != cmExclusive) {
      // Mid-statement: with sharing rules the count waits for the statement's end; without
      // them every append is counted at once, as before.
      EXPECT_EQ(CountOnDisk(dir.File("p.dbf")), mode == cmUnsafe ? 6u : 5u);
      ExpectCountedRecordsWhole(dir.Path());
    }
    Commit(*w);
    look(6);
    Begin(*w);
    for (int i = 6; i < 9; ++i) {
      TVirtualValues more = PlainRow(i);
      w->AppendRecord(more);
    }
    Commit(*w);
    look(9);
    // Appends outside a statement are counted one by one.
    TVirtualValues last = PlainRow(9);
    w->AppendRecord(last);
    EXPECT_EQ(CountOnDisk(dir.File("p.dbf")), 10u);
    // A statement that the table object's end cuts short still counts what it wrote whole.
    Begin(*w);
    TVirtualValues cut = PlainRow(10);
    w->AppendRecord(cut);
    w.reset();
    EXPECT_EQ(CountOnDisk(dir.File("p.dbf")), 11u);
    ExpectCountedRecordsWhole(dir.Path());
  }
}

TEST(DBFDBaseWrite, RollbackOfAHeldStatementGivesBackTheFiles) {
  for (TDBFFormat format : {dfdBaseIII, dfVisualFoxPro}) {
    SCOPED_TRACE(GetEnumName(format));
    TempFolder dir;
    CreatePlain(dir.Path(), format);
    const std::string memoName = format == dfVisualFoxPro ? "p.fpt" : "p.dbt";
    {
      auto w = OpenAs(dir.Path(), cmShared, false, format);
      for (int i = 0; i < 2; ++i) {
        TVirtualValues row = PlainRow(i);
        w->AppendRecord(row);
      }
    }
    const std::vector<uint8_t> table = ReadFileBytes(dir.File("p.dbf"));
    const std::vector<uint8_t> memo = ReadFileBytes(dir.File(memoName));
    auto w = OpenAs(dir.Path(), cmShared, false, format);
    Begin(*w);
    for (int i = 2; i < 7; ++i) {
      TVirtualValues row = PlainRow(i);
      w->AppendRecord(row);
    }
    w->RollbackUndoLog();
    Commit(*w);
    w->CloseFiles();
    EXPECT_TRUE(ReadFileBytes(dir.File("p.dbf")) == table);
    EXPECT_TRUE(ReadFileBytes(dir.File(memoName)) == memo);
  }
}

// An update inside a statement rewrites a record that is counted already: its new memo value
// and the memo header that names the value's blocks are in the memo file before the record is.
TEST(DBFDBaseWrite, AnUpdatedRecordNeverRefersToAMemoValueNotWritten) {
  for (TDBFFormat format : {dfdBaseIII, dfVisualFoxPro}) {
    SCOPED_TRACE(GetEnumName(format));
    TempFolder dir;
    CreatePlain(dir.Path(), format);
    auto w = OpenAs(dir.Path(), cmShared, false, format);
    Begin(*w);
    for (int i = 0; i < 3; ++i) {
      TVirtualValues row = PlainRow(i);
      w->AppendRecord(row);
    }
    Commit(*w);
    Begin(*w);
    TVirtualValues more = PlainRow(3);
    w->AppendRecord(more);
    TVirtualValues changed = {Text("N0"), Int(0), Text(std::string(300, 'u'))};
    w->SetRecNo(0);
    w->UpdateRecord(changed);
    // Mid-statement, as a crash would leave it: record 0 reads its new value from the files.
    auto r = OpenAs(dir.Path(), cmUnsafe, true, format);
    EXPECT_EQ(r->GetRecordCount(), 3);
    r->SetRecNo(0);
    ASSERT_TRUE(r->ReadRecord());
    Variant note;
    r->ReadFieldValue(note, 2);
    TBlob* blob = dynamic_cast<TBlob*>(TSharedObject::FromVariant(note));
    ASSERT_NE(blob, nullptr);
    EXPECT_EQ(blob->GetAsString(), std::string(300, 'u'));
    TDBFDBase::ReleaseBlobValue(note);
    // The memo header names a next free block past the value.
    const std::vector<uint8_t> memo =
        ReadFileBytes(dir.File(format == dfVisualFoxPro ? "p.fpt" : "p.dbt"));
    const uint32_t nextFree = format == dfVisualFoxPro ? LoadBE32(memo.data()) : LoadLE32(memo.data());
    const uint32_t blockSize = format == dfVisualFoxPro ? LoadBE16(memo.data() + 6) : 512;
    EXPECT_GE(static_cast<uint64_t>(nextFree) * blockSize, memo.size());
    r.reset();
    Commit(*w);
  }
}

// A file stream that fails its n-th write after writing half of it, as a full disk would.
class FailingStream : public TStream {
 public:
  FailingStream(std::unique_ptr<TStream> inner, int failAt)
      : inner_(std::move(inner)), failAt_(failAt) {}
  int64_t Read(void* buffer, int64_t count) override { return inner_->Read(buffer, count); }
  int64_t Write(const void* buffer, int64_t count) override {
    if (++writes_ == failAt_) {
      inner_->Write(buffer, count / 2);
      throw EWriteError("Stream write error");
    }
    return inner_->Write(buffer, count);
  }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override { return inner_->Seek(offset, origin); }
  void SetSize(int64_t newSize) override { inner_->SetSize(newSize); }
  int64_t Size() override { return inner_->Size(); }
  std::unique_ptr<TStream> Release() { return std::move(inner_); }
  void Disarm() { failAt_ = 0; }

 private:
  std::unique_ptr<TStream> inner_;
  int failAt_;
  int writes_ = 0;
};

// Every write of a statement of appends fails in turn, with appends held back and written
// together (shared mode) and written one by one (no sharing rules): whatever the failing write,
// the header on disk never counts a record that is not whole, the records it counts read back,
// and the statement then commits what it wrote whole or rolls back to the file as it was.
TEST(DBFDBaseWrite, AFailedWriteNeverLeavesACountOfRecordsNotWritten) {
  struct Case {
    TDBFConnectMode Mode;
    int Rows;           // held records are written 64 KB at a time: 3000 take two writes
    int WhileAppending; // the writes of the appends
    int Writes;         // the writes of the appends and the commit
  } cases[] = {{cmShared, 3000, 1, 3}, {cmUnsafe, 4, 8, 8}};
  for (const Case& c : cases) {
    for (bool rollback : {false, true}) {
      for (int failAt = 1; failAt <= c.Writes + 1; ++failAt) {
        SCOPED_TRACE(GetEnumName(c.Mode) + (rollback ? ", rollback" : ", commit") + ", write " +
                     std::to_string(failAt));
        TempFolder dir;
        CreatePlain(dir.Path());
        const std::vector<uint8_t> before = ReadFileBytes(dir.File("p.dbf"));
        auto w = OpenAs(dir.Path(), c.Mode, false);
        auto failing = std::make_unique<FailingStream>(w->SetStream(nullptr), failAt);
        FailingStream* stream = failing.get();
        w->SetStream(std::move(failing));
        Begin(*w);
        int appended = 0;
        bool failed = false;
        for (int i = 0; i < c.Rows && !failed; ++i) {
          TVirtualValues row = PlainRow(i);
          try {
            w->AppendRecord(row);
            ++appended;
          } catch (const EWriteError&) {
            failed = true;
          }
        }
        ExpectCountedRecordsWhole(dir.Path());
        bool commitFailed = false;
        if (rollback) {
          stream->Disarm();  // the rollback's own writes are not the ones under test
          w->RollbackUndoLog();
          Commit(*w);
        } else {
          try {
            Commit(*w);  // the last records and the count are written here
          } catch (const EWriteError&) {
            commitFailed = true;
            EXPECT_FALSE(failed);
            // The log is still there: the statement can be rolled back.
            EXPECT_FALSE(TDBFDBaseTestPeer::UndoLog(*w).empty());
            stream->Disarm();
            w->RollbackUndoLog();
            Commit(*w);
          }
        }
        EXPECT_EQ(failed || commitFailed, failAt <= (rollback ? c.WhileAppending : c.Writes));
        w->SetStream(stream->Release());
        w.reset();
        ExpectCountedRecordsWhole(dir.Path());
        const std::vector<uint8_t> after = ReadFileBytes(dir.File("p.dbf"));
        const uint32_t counted = LoadLE32(after.data() + 4);
        // Held appends roll back to the very file; written one by one, a count whose write
        // failed part-way may already take in its record (whole), which the rollback deletes.
        if (rollback && c.Mode == cmShared) {
          EXPECT_TRUE(after == before);
        }
        if (rollback || commitFailed) {
          auto r = OpenAs(dir.Path(), cmUnsafe, true);
          for (uint32_t i = 0; i < counted; ++i) {
            r->SetRecNo(i);
            ASSERT_TRUE(r->ReadRecord());
            EXPECT_TRUE(r->IsDeleted());
          }
        } else {
          EXPECT_LE(counted, static_cast<uint32_t>(appended + (c.Mode == cmUnsafe ? 1 : 0)));
          if (!failed) {
            EXPECT_EQ(counted, static_cast<uint32_t>(appended));
          }
        }
      }
    }
  }
}

// Records past the header's count are what a writer that died between its records and its count
// left: an opening cuts them off, but only where nobody else has the table open (a live writer of
// another process may be about to count them) and the connection keeps sharing rules.
TEST(DBFDBaseWrite, AnOpeningCutsOffUncountedRecordsWhereNobodyElseHasTheTable) {
  struct Case {
    const char* Name;
    TDBFConnectMode Mode;
    bool OtherHolder;  // another stream has the table open meanwhile
    bool Cut;
  } cases[] = {{"alone", cmShared, false, true},
               {"alone, exclusive", cmExclusive, false, true},
               {"another reader has it", cmShared, true, false},
               {"no sharing rules", cmUnsafe, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TempFolder dir;
    CreatePlain(dir.Path());
    const std::string file = dir.File("p.dbf");
    {
      auto w = OpenAs(dir.Path(), cmShared, false);
      for (int i = 0; i < 5; ++i) {
        TVirtualValues row = PlainRow(i);
        w->AppendRecord(row);
      }
    }
    std::vector<uint8_t> bytes = ReadFileBytes(file);
    const size_t counted = LoadLE16(bytes.data() + 8) + 3 * size_t{LoadLE16(bytes.data() + 10)};
    StoreLE32(bytes.data() + 4, 3);  // the last two appends were never counted
    WriteFileBytes(file, bytes);
    std::unique_ptr<TFileStream> other;
    if (c.OtherHolder) other = std::make_unique<TFileStream>(file, fmOpenRead | fmShareDenyWrite);
    auto r = OpenAs(dir.Path(), c.Mode, true);
    EXPECT_EQ(r->GetRecordCount(), 3);
    r.reset();
    other.reset();
    const std::vector<uint8_t> after = ReadFileBytes(file);
    if (c.Cut) {
      ASSERT_EQ(after.size(), counted + 1);
      EXPECT_EQ(after.back(), DBFEndOfData);
      EXPECT_TRUE(std::equal(after.begin(), after.begin() + counted, bytes.begin()));
    } else {
      EXPECT_TRUE(after == bytes);
    }
    ExpectCountedRecordsWhole(dir.Path());
  }
}

// Records another table object appends while a scan runs are seen exactly as before: not by
// the scan under way, which ends at the count it read, and by the next scan that reads the
// header again; where the writer holds the file for a statement, from the statement's end.
TEST(DBFDBaseWrite, AppendsOfAnotherTableObjectDuringAScan) {
  for (TDBFConnectMode writerMode : {cmUnsafe, cmShared}) {
    SCOPED_TRACE(GetEnumName(writerMode));
    TempFolder dir;
    CreatePlain(dir.Path());
    {
      auto w = OpenAs(dir.Path(), cmUnsafe, false);
      for (int i = 0; i < 300; ++i) {
        TVirtualValues row = PlainRow(i);
        w->AppendRecord(row);
      }
    }
    auto scan = OpenAs(dir.Path(), cmUnsafe, true);
    auto w = OpenAs(dir.Path(), writerMode, false);
    int64_t seen = 0;
    scan->First();
    for (; !scan->Eof() && seen < 100; scan->Next()) seen += scan->ReadRecord() ? 1 : 0;
    Begin(*w);
    for (int i = 300; i < 320; ++i) {
      TVirtualValues row = PlainRow(i);
      w->AppendRecord(row);
    }
    for (; !scan->Eof(); scan->Next()) seen += scan->ReadRecord() ? 1 : 0;
    EXPECT_EQ(seen, 300);
    scan->ReadHeader();
    EXPECT_EQ(scan->GetRecordCount(), writerMode == cmUnsafe ? 320 : 300);
    Commit(*w);
    scan->ReadHeader();
    EXPECT_EQ(scan->GetRecordCount(), 320);
    seen = 0;
    for (scan->First(); !scan->Eof(); scan->Next()) seen += scan->ReadRecord() ? 1 : 0;
    EXPECT_EQ(seen, 320);
  }
}

// The autoincrement counters of a held statement reach the file with its count.
TEST(DBFDBaseWrite, AutoincrementCountersOfAStatement) {
  for (TDBFFormat format : {dfVisualFoxPro, dfdBaseVII}) {
    SCOPED_TRACE(GetEnumName(format));
    TempFolder dir;
    auto t = NewTable(format, dir.Path(), "a");
    auto m = Members({Column("ID", "AUTOINC", -1, -1, true),
                      Column("NAME", "CHAR", 8)});
    t->CreateTable(dir.Path(), "a", m);
    t.reset();
    auto open = [&](TDBFConnectMode mode) {
      auto x = NewTable(format, dir.Path(), "a");
      x->ConnectMode = mode;
      x->Open();
      x->OpenFile(false, false);
      return x;
    };
    auto w = open(cmShared);
    Begin(*w);
    for (int i = 0; i < 4; ++i) {
      TVirtualValues row = {Null(), Text("x" + std::to_string(i))};
      w->AppendRecord(row);
    }
    Commit(*w);
    w.reset();
    auto r = open(cmUnsafe);
    EXPECT_EQ(r->GetRecordCount(), 4);
    TVirtualValues next = {Null(), Text("y")};
    r->AppendRecord(next);
    for (int i = 0; i < 5; ++i) {
      r->SetRecNo(i);
      ASSERT_TRUE(r->ReadRecord());
      Variant id;
      r->ReadFieldValue(id, 0);
      EXPECT_EQ(id.AsInt64(), i + 1);
    }
  }
}

}  // namespace
}  // namespace travo

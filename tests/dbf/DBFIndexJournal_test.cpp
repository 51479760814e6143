// The page-image journal of an index file: on a plain file, every pattern of writes is given back
// byte for byte with the file's old size, a commit forgets the images, and a change by anybody
// else is noticed. On tables with a production index (dBase IV and VII .mdx, FoxPro 2 and Visual
// FoxPro .cdx): a rollback gives the index file back byte for byte, also after the files were
// opened again or for a table first opened inside the transaction, and the index works on
// afterwards; when another writer changed the index file meanwhile, the keys are repaired one by
// one instead and every tag still holds exactly its records.
#include "dbf/DBFIndexJournal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "dbf/DBFConsts.h"
#include "dbf/DBFDBase.h"
#include "dbf/DBFIndexes.h"
#include "dbf/DBFRollbackJournal.h"
#include "platform/FileSystem.h"
#include "platform/Streams.h"
#include "platform/Variant.h"
#include "tests/dbf/DBFDBaseTestPeer.h"
#include "tests/dbf/DbfTestFiles.h"

namespace travo {
namespace {

using testing::Column;
using testing::Int;
using testing::Members;
using testing::Null;
using testing::ReadFileBytes;
using testing::TempFolder;
using testing::Text;
using testing::WriteFileBytes;

// The journal on a plain file ------------------------------------------------------------------

constexpr int64_t kOldSize = 2000;  // three whole blocks and a part of a fourth

std::vector<uint8_t> OldBytes() {
  std::vector<uint8_t> bytes(kOldSize);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
  return bytes;
}

// One change of the file: bytes written (count bytes of `fill`) or its size set (count < 0:
// SetSize(offset)).
struct Change {
  int64_t Offset;
  int64_t Count;
  uint8_t Fill = 0xEE;
};

// Applies the change through the stream and to the model of the file's bytes.
void Apply(TStream& stream, std::vector<uint8_t>& model, const Change& c) {
  if (c.Count < 0) {
    stream.SetSize(c.Offset);
    model.resize(static_cast<size_t>(c.Offset), 0);
    return;
  }
  const std::vector<uint8_t> data(static_cast<size_t>(c.Count), c.Fill);
  stream.SetPosition(c.Offset);
  stream.WriteBuffer(data.data(), c.Count);
  EXPECT_EQ(stream.Position(), c.Offset + c.Count);
  if (model.size() < static_cast<size_t>(c.Offset + c.Count))
    model.resize(static_cast<size_t>(c.Offset + c.Count), 0);
  std::copy(data.begin(), data.end(), model.begin() + c.Offset);
}

struct JournalCase {
  const char* Name;
  std::vector<Change> Changes;
  size_t Images;  // blocks of the old file kept
};

const std::vector<JournalCase>& JournalCases() {
  static const std::vector<JournalCase> cases = {
      {"overwrite inside a block", {{600, 10}}, 1},
      {"overwrite across a block boundary", {{500, 30}}, 2},
      {"a whole block", {{1024, 512}}, 1},
      {"the same block twice and again whole", {{520, 8, 0xA1}, {700, 100, 0xA2}, {512, 512, 0xA3}}, 1},
      {"extend past the end", {{kOldSize, 1500}}, 1},
      {"past the end with a gap", {{3000, 100}}, 0},
      {"across the old end", {{1900, 300}}, 1},
      {"grow, then overwrite the grown part and the first block",
       {{kOldSize, 600}, {2100, 40}, {0, 47}},
       2},
      {"cut, then grow again", {{700, -1}, {1024, 512}, {4000, 10}}, 3},
      {"cut, then write into the end of an old block", {{700, -1}, {1500, 100}}, 3},
      {"grow by size, then write", {{5000, -1}, {4000, 10}, {10, 10}}, 1},
      {"cut to nothing", {{0, -1}}, 4},
  };
  return cases;
}

class DBFIndexJournalFile : public ::testing::Test {
 protected:
  void SetUp() override { WriteFileBytes(path, OldBytes()); }

  std::unique_ptr<TFileStream> OpenFile() {
    return std::make_unique<TFileStream>(path, fmOpenReadWrite | fmShareDenyNone);
  }

  TempFolder dir;
  std::string path = dir.File("t.idx");
};

TEST_F(DBFIndexJournalFile, RollbackGivesBackEveryPatternOfWrites) {
  for (const JournalCase& c : JournalCases()) {
    SCOPED_TRACE(c.Name);
    WriteFileBytes(path, OldBytes());
    auto journal = std::make_shared<TDBFIndexJournal>();
    TIndexJournalStream stream(OpenFile(), journal);
    std::vector<uint8_t> model = OldBytes();
    for (const Change& change : c.Changes) Apply(stream, model, change);
    // The stream wrote what it was given, and reads it back.
    EXPECT_TRUE(ReadFileBytes(path) == model);
    stream.SetPosition(0);
    std::vector<uint8_t> read(model.size());
    EXPECT_EQ(stream.Read(read.data(), static_cast<int64_t>(read.size())),
              static_cast<int64_t>(read.size()));
    EXPECT_TRUE(read == model);
    EXPECT_EQ(journal->OriginalSize(), kOldSize);
    EXPECT_EQ(journal->SizeAfter(), static_cast<int64_t>(model.size()));
    EXPECT_EQ(journal->ImageCount(), c.Images);
    ASSERT_TRUE(journal->Matches(stream.Inner()));
    journal->Restore(stream.Inner());
    EXPECT_TRUE(ReadFileBytes(path) == OldBytes());
    EXPECT_FALSE(journal->Started());
    EXPECT_EQ(journal->ImageCount(), 0u);
  }
}

TEST_F(DBFIndexJournalFile, CommitForgetsTheImages) {
  for (const JournalCase& c : JournalCases()) {
    SCOPED_TRACE(c.Name);
    WriteFileBytes(path, OldBytes());
    auto journal = std::make_shared<TDBFIndexJournal>();
    TIndexJournalStream stream(OpenFile(), journal);
    std::vector<uint8_t> model = OldBytes();
    for (const Change& change : c.Changes) Apply(stream, model, change);
    journal->Clear();
    EXPECT_EQ(journal->ImageCount(), 0u);
    // A rollback after the clear has nothing to give back.
    journal->Restore(stream.Inner());
    EXPECT_TRUE(ReadFileBytes(path) == model);
    // Released, the stream is the file's own again and the journal sees nothing.
    std::unique_ptr<TStream> inner = stream.Release();
    EXPECT_EQ(journal->Attached, nullptr);
    Apply(*inner, model, {0, 512, 0x11});
    EXPECT_FALSE(journal->Started());
  }
}

// A stream over the index file that, before each change reaches the file, plays the death of
// the process right there (`die`): what the system holds then is all a death leaves.
class TDyingBeforeEachChange final : public TStream {
 public:
  TDyingBeforeEachChange(std::unique_ptr<TStream> file, std::function<void()> die)
      : File_(std::move(file)), Die_(std::move(die)) {}
  int64_t Read(void* buffer, int64_t count) override { return File_->Read(buffer, count); }
  int64_t Write(const void* buffer, int64_t count) override {
    Die_();
    return File_->Write(buffer, count);
  }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override { return File_->Seek(offset, origin); }
  void SetSize(int64_t newSize) override {
    Die_();
    File_->SetSize(newSize);
  }
  int64_t Size() override { return File_->Size(); }

 private:
  std::unique_ptr<TStream> File_;
  std::function<void()> Die_;
};

// With the table's journal on disk, a death at any change of the index file is rolled back to
// the file as it was: before each change, and after the last, the index file and the journal
// are copied aside as they stand and rolled back there. The old bytes of every block must have
// reached the journal file before the block is overwritten (entries still buffered in the
// process die with it), whether the writes journal their blocks one by one or the blocks of a
// set of pages are journaled first, at once.
TEST_F(DBFIndexJournalFile, ADeathAtAnyChangeOfTheFileIsRolledBack) {
  const std::string table = dir.File("t.dbf");
  for (bool spansFirst : {false, true}) {
    for (const JournalCase& c : JournalCases()) {
      SCOPED_TRACE(std::string(c.Name) + (spansFirst ? ", the spans journaled first" : ""));
      WriteFileBytes(path, OldBytes());
      int deaths = 0;
      auto dieHere = [&] {
        ++deaths;
        TempFolder aside;
        WriteFileBytes(aside.File("t.idx"), ReadFileBytes(path));
        const std::string journal = TDBFRollbackJournal::NameFor(table);
        if (FileExists(journal))
          WriteFileBytes(TDBFRollbackJournal::NameFor(aside.File("t.dbf")), ReadFileBytes(journal));
        RecoverRollbackJournal(aside.File("t.dbf"));
        EXPECT_TRUE(ReadFileBytes(aside.File("t.idx")) == OldBytes()) << "death " << deaths;
      };
      TDBFRollbackJournal disk(table);
      auto journal = std::make_shared<TDBFIndexJournal>();
      journal->FileName = path;
      journal->Disk = &disk;
      TIndexJournalStream stream(std::make_unique<TDyingBeforeEachChange>(OpenFile(), dieHere),
                                 journal);
      if (spansFirst) {
        std::vector<std::pair<int64_t, int64_t>> spans;
        for (const Change& change : c.Changes)
          spans.emplace_back(change.Offset,
                             change.Count < 0 ? kOldSize : change.Offset + change.Count);
        stream.PersistBefore(spans);
      }
      std::vector<uint8_t> model = OldBytes();
      for (const Change& change : c.Changes) Apply(stream, model, change);
      dieHere();
      EXPECT_TRUE(ReadFileBytes(path) == model);
      EXPECT_GE(deaths, static_cast<int>(c.Changes.size()) + 1);
      disk.Remove();
      if (HasFailure()) return;
    }
  }
}

// One journal over several transactions of a large file, each writing blocks far apart (a few,
// or so many that the journal lets its bookkeeping go at the commit): what one transaction
// learnt of a block never passes to the next, whose rollback gives back the bytes the commit
// before left.
TEST_F(DBFIndexJournalFile, TransactionsOverBlocksFarApartEachRollBackToTheirStart) {
  constexpr int64_t kBlocks = 17000;  // 8.5 MB: more pages of block entries than the journal keeps
  std::vector<uint8_t> model(static_cast<size_t>(kBlocks * 512));
  for (size_t i = 0; i < model.size(); ++i) model[i] = static_cast<uint8_t>(i * 13 + i / 512);
  WriteFileBytes(path, model);
  auto journal = std::make_shared<TDBFIndexJournal>();
  TIndexJournalStream stream(OpenFile(), journal);
  const std::vector<int64_t> strides = {9973, 257, 131, 3001};  // blocks between two writes
  for (size_t t = 0; t < strides.size(); ++t) {
    SCOPED_TRACE(t);
    const uint8_t fill = static_cast<uint8_t>(0x40 + t);
    // Committed: every block of the stride written whole, and a part of the one after it.
    for (int64_t block = static_cast<int64_t>(t); block < kBlocks; block += strides[t]) {
      Apply(stream, model, {block * 512, 512, fill});
      if (block + 1 < kBlocks) Apply(stream, model, {(block + 1) * 512 + 100, 20, fill});
    }
    journal->Clear();
    // Rolled back: the same blocks and their neighbours written again.
    std::vector<uint8_t> undone = model;
    for (int64_t block = static_cast<int64_t>(t); block < kBlocks; block += strides[t])
      Apply(stream, undone, {block * 512, 1024, 0xEE});
    ASSERT_TRUE(journal->Matches(stream.Inner()));
    journal->Restore(stream.Inner());
    ASSERT_TRUE(ReadFileBytes(path) == model);
  }
}

// Someone else writes the file between our writes and the rollback: only a change to a block we
// never wrote leaves the images usable (their change stays, ours go).
TEST_F(DBFIndexJournalFile, ChangesByAnotherWriterAreNoticed) {
  struct Case {
    const char* Name;
    std::vector<Change> Ours;
    std::vector<Change> Theirs;
    std::vector<Change> OursAfter;
    bool Usable;
    bool TheirsStay = false;  // their bytes outlive the rollback (a block we never wrote)
  };
  const std::vector<Case> cases = {
      {"they overwrite a block we wrote", {{600, 10}}, {{1000, 1, 0x01}}, {}, false},
      {"they write the block we grew", {{kOldSize, 600}}, {{2300, 4, 0x02}}, {}, false},
      {"they grow the file", {{600, 10}}, {{kOldSize, 512, 0x03}}, {}, false},
      {"they cut the file", {{600, 10}}, {{1800, -1}}, {}, false},
      {"they grow the file, then we do", {{600, 10}}, {{kOldSize, 100, 0x04}}, {{2100, 512}}, false},
      {"they write the same bytes we wrote", {{600, 10, 0x05}}, {{600, 10, 0x05}}, {}, true},
      {"they write a block we never wrote", {{600, 10}}, {{1600, 8, 0x06}}, {}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    WriteFileBytes(path, OldBytes());
    auto journal = std::make_shared<TDBFIndexJournal>();
    TIndexJournalStream stream(OpenFile(), journal);
    auto other = OpenFile();
    std::vector<uint8_t> model = OldBytes();
    for (const Change& change : c.Ours) Apply(stream, model, change);
    std::vector<uint8_t> expected = OldBytes();
    for (const Change& change : c.Theirs) {
      Apply(*other, model, change);
      if (c.TheirsStay)
        std::copy_n(model.begin() + change.Offset, change.Count, expected.begin() + change.Offset);
    }
    for (const Change& change : c.OursAfter) Apply(stream, model, change);
    EXPECT_EQ(journal->Matches(stream.Inner()), c.Usable);
    if (!c.Usable) continue;
    journal->Restore(stream.Inner());
    EXPECT_TRUE(ReadFileBytes(path) == expected);
  }
}

// Tables with a production index ---------------------------------------------------------------

// PEOPLE: ID N(8) as primary key, NAME C(20) and BORN D with a tag each.
std::unique_ptr<TDBFDBase> CreatePeople(const std::string& folder, TDBFFormat format) {
  auto t = TDBFDBase::GetDBFClass(format)(folder, "people", format);
  TConstraintInfo pk;
  pk.Kind = ctPrimaryKey;
  pk.Name = "pk";
  pk.Columns = {TIndexColumnInfo{0, 0}};
  auto m = Members({Column("ID", "NUMERIC", 8), Column("NAME", "CHAR", 20), Column("BORN", "DATE")},
                   {pk});
  t->CreateTable(folder, "people", m);
  for (const char* field : {"NAME", "BORN"}) {
    TConstraintInfo tag;
    tag.Name = field;
    auto index = Members({Column(field, "")}, {tag});
    t->CreateIndex(index);
  }
  return t;
}

std::unique_ptr<TDBFDBase> OpenPeople(const std::string& folder, TDBFFormat format,
                                      TDBFConnectMode mode) {
  auto t = TDBFDBase::GetDBFClass(format)(folder, "people", format);
  t->ConnectMode = mode;
  t->Open();
  t->OpenFile(false, false);
  return t;
}

std::string IndexName(TDBFFormat format) {
  return format == dfdBaseIV || format == dfdBaseVII ? "people.mdx" : "people.cdx";
}

// Random appends (IDs spread over the tags, so that pages split inside), updates and deletes.
class PeopleChanges {
 public:
  explicit PeopleChanges(unsigned seed) : rng_(seed) {}

  TVirtualValues Row(int64_t id) {
    char born[48];
    std::snprintf(born, sizeof born, "%04d-%02d-%02d", 1940 + Pick(70), 1 + Pick(12),
                  1 + Pick(28));
    TVirtualValues row(3);
    row[0] = Int(id);
    row[1] = Text("N" + std::to_string(Pick(100000)) + std::string(Pick(12), 'x'));
    row[2] = Pick(8) == 0 ? Null() : Text(born);
    return row;
  }

  void Append(TDBFDBase& t) {
    TVirtualValues row = Row(NewId());
    t.AppendRecord(row);
  }

  void Step(TDBFDBase& t, bool appendsOnly = false) {
    const int64_t count = t.GetRecordCount();
    const int kind = appendsOnly || count < 20 ? 0 : Pick(10);
    if (kind < 5) return Append(t);
    t.SetRecNo(Pick(static_cast<int>(count)));
    ASSERT_TRUE(t.ReadRecord());
    if (kind < 8) {
      Variant id;
      t.ReadFieldValue(id, 0);
      TVirtualValues row = Row(id.AsInt64());
      t.UpdateRecord(row);
    } else {
      // Delete and recall: ID is the primary key, so a recall never meets a duplicate.
      t.SetDeleted(!t.IsDeleted());
    }
  }

  int Pick(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }

 private:
  // Unique IDs in random order.
  int64_t NewId() {
    for (;;) {
      const int64_t id = 1 + Pick(9999999);
      if (used_.insert({id, true}).second) return id;
    }
  }
  std::mt19937 rng_;
  std::map<int64_t, bool> used_;
};

// Every tag lists each record it covers once, in the order of the records' keys, and a seek on a
// record's key reaches the record.
void CheckTags(TDBFDBase& t) {
  ASSERT_NE(t.GetIndexFile(), nullptr);
  TDBFIndexFile& index = *t.GetIndexFile();
  ASSERT_EQ(index.GetTagCount(), 3);
  for (int32_t tag = 0; tag < index.GetTagCount(); ++tag) {
    SCOPED_TRACE("tag " + index.GetTagName(tag));
    std::map<int32_t, TBytes> expected;
    for (int64_t r = 0; r < t.GetRecordCount(); ++r) {
      t.SetRecNo(r);
      ASSERT_TRUE(t.ReadRecord());
      if (!index.IsRecordInTag(tag)) continue;
      TBytes key;
      t.BuildIndexKey(key, TVirtualValue(), -1, tag);
      expected[static_cast<int32_t>(r + 1)] = key;
    }
    std::vector<int32_t> listed;
    TIndexPath first = index.FirstEntry(tag);
    TIndexPath last = index.LastEntry(tag);
    index.CollectRecNos(first.Leaf(), last.Leaf(), tag, listed);
    std::vector<int32_t> sorted = listed;
    std::sort(sorted.begin(), sorted.end());
    std::vector<int32_t> present;
    for (const auto& [rec, key] : expected) present.push_back(rec);
    ASSERT_EQ(sorted, present);
    const int32_t k = index.GetTagKeyLength(tag);
    const char type = index.GetTagKeyType(tag);
    for (size_t i = 1; i < listed.size(); ++i)
      ASSERT_LE(index.CompareKeys(expected[listed[i - 1]].data(), expected[listed[i]].data(), type,
                                  k),
                0)
          << "records " << listed[i - 1] << " and " << listed[i] << " out of order";
    for (const auto& [rec, key] : expected) {
      bool found = false;
      TIndexPath at = index.SeekKey(tag, key, found);
      ASSERT_TRUE(found) << "seek for record " << rec;
      bool same = false;
      TIndexPath end = index.SkipEqualKeys(at.Leaf(), tag, key, same);
      std::vector<int32_t> recNos;
      index.CollectRecNos(at.Leaf(), end.Leaf(), tag, recNos);
      EXPECT_NE(std::find(recNos.begin(), recNos.end(), rec), recNos.end())
          << "seek does not reach record " << rec;
    }
  }
}

void Begin(TDBFDBase& t) {
  t.ClearUndoLog();
  t.SetInTransaction(true);
}

void Rollback(TDBFDBase& t) {
  t.RollbackUndoLog();
  t.ClearUndoLog();
  t.SetInTransaction(false);
}

class DBFIndexJournalTable : public ::testing::TestWithParam<TDBFFormat> {};

// How the transaction meets the table: opened before it, opened again in the middle of it (the
// files closed and read again), or first opened inside it.
enum class TOpening { Before, ReopenedMidway, FirstInside };

TEST_P(DBFIndexJournalTable, RollbackGivesTheIndexFileBackByteForByte) {
  const TDBFFormat format = GetParam();
  for (TOpening opening : {TOpening::Before, TOpening::ReopenedMidway, TOpening::FirstInside}) {
    SCOPED_TRACE(static_cast<int>(opening));
    TempFolder dir;
    CreatePeople(dir.Path(), format);
    PeopleChanges changes(static_cast<unsigned>(format) * 10 + static_cast<unsigned>(opening));
    {
      auto t = OpenPeople(dir.Path(), format, cmShared);
      for (int i = 0; i < 150; ++i) changes.Step(*t);
    }
    const auto indexBefore = ReadFileBytes(dir.File(IndexName(format)));
    const auto tableBefore = ReadFileBytes(dir.File("people.dbf"));
    std::unique_ptr<TDBFDBase> t;
    if (opening == TOpening::FirstInside) {
      t = TDBFDBase::GetDBFClass(format)(dir.Path(), "people", format);
      t->Open();
      Begin(*t);
      t->OpenFile(false, false);
    } else {
      t = OpenPeople(dir.Path(), format, cmShared);
      Begin(*t);
    }
    for (int i = 0; i < 400; ++i) {
      changes.Step(*t);
      if (opening == TOpening::ReopenedMidway && i == 200) {
        t->CloseFiles();
        t->OpenFile(false, false);
      }
    }
    CheckTags(*t);
    t->WritePendingHeader();  // a statement's end: the pages it held reach the file
    const auto indexChanged = ReadFileBytes(dir.File(IndexName(format)));
    EXPECT_GT(indexChanged.size(), indexBefore.size());  // pages were added
    EXPECT_TRUE(t->BeginIndexRollback());
    Rollback(*t);
    EXPECT_TRUE(ReadFileBytes(dir.File(IndexName(format))) == indexBefore);
    EXPECT_TRUE(ReadFileBytes(dir.File("people.dbf")) == tableBefore);
    // The index object was read again: searches and changes see the restored file.
    CheckTags(*t);
    for (int i = 0; i < 200; ++i) changes.Step(*t);
    CheckTags(*t);
    // A commit keeps the changes, a later rollback has nothing to undo.
    Begin(*t);
    for (int i = 0; i < 100; ++i) changes.Step(*t);
    t->ClearUndoLog();
    t->SetInTransaction(false);
    const auto committed = ReadFileBytes(dir.File(IndexName(format)));
    Begin(*t);
    Rollback(*t);
    EXPECT_TRUE(ReadFileBytes(dir.File(IndexName(format))) == committed);
    t->CloseFiles();
    t->OpenFile(true, false);
    CheckTags(*t);
    if (HasFatalFailure()) return;
  }
}

// Another writer changed the index file during the transaction: the images would undo its change
// too, so the keys are repaired one by one; every tag then holds exactly the records' keys.
TEST_P(DBFIndexJournalTable, AnotherWriterLeavesTheRepairToTheKeys) {
  const TDBFFormat format = GetParam();
  enum { kOtherTable, kOtherProgram };
  for (int writer : {kOtherTable, kOtherProgram}) {
    SCOPED_TRACE(writer);
    TempFolder dir;
    CreatePeople(dir.Path(), format);
    PeopleChanges changes(static_cast<unsigned>(format) + 77);
    auto t = OpenPeople(dir.Path(), format, cmUnsafe);
    for (int i = 0; i < 150; ++i) changes.Append(*t);
    const auto indexBefore = ReadFileBytes(dir.File(IndexName(format)));
    Begin(*t);
    for (int i = 0; i < 60; ++i) changes.Step(*t, true);
    if (writer == kOtherTable) {
      // Another table object on the same files gives one of the new records another birth date
      // (its key moves in the BORN tag, in leaves the transaction wrote).
      auto other = OpenPeople(dir.Path(), format, cmUnsafe);
      other->SetRecNo(160);
      ASSERT_TRUE(other->ReadRecord());
      Variant id, name;
      other->ReadFieldValue(id, 0);
      other->ReadFieldValue(name, 1);
      TVirtualValues row(3);
      row[0] = Int(id.AsInt64());
      row[1] = Text(VarToStr(name));
      row[2] = Text("1901-01-01");
      other->UpdateRecord(row);
    } else {
      // A program that knows nothing of the tags adds a block to the file.
      std::unique_ptr<TFileStream> raw =
          std::make_unique<TFileStream>(dir.File(IndexName(format)), fmOpenReadWrite | fmShareDenyNone);
      const std::vector<uint8_t> block(512, 0);
      raw->Seek(0, soEnd);
      raw->WriteBuffer(block.data(), 512);
    }
    EXPECT_FALSE(t->BeginIndexRollback());
    Rollback(*t);
    EXPECT_EQ(t->GetRecordCount(), 150);
    EXPECT_FALSE(ReadFileBytes(dir.File(IndexName(format))) == indexBefore);
    CheckTags(*t);
    if (HasFatalFailure()) return;
  }
}

// Statement after statement, as SQL runs them one by one on two tables in turn, each committed
// or rolled back: every rollback gives each index file back as the statement found it, whatever
// the statements before (a large transaction among them) left behind.
TEST_P(DBFIndexJournalTable, EveryStatementRollsBackToWhereItStarted) {
  const TDBFFormat format = GetParam();
  TempFolder one, two;
  CreatePeople(one.Path(), format);
  CreatePeople(two.Path(), format);
  PeopleChanges changes(static_cast<unsigned>(format) + 77);
  auto a = OpenPeople(one.Path(), format, cmExclusive);
  auto b = OpenPeople(two.Path(), format, cmShared);
  struct TSide {
    TDBFDBase* Table;
    std::string Index;
  };
  const TSide sides[] = {{a.get(), one.File(IndexName(format))},
                         {b.get(), two.File(IndexName(format))}};
  for (int statement = 0; statement < 240; ++statement) {
    SCOPED_TRACE(statement);
    const TSide& side = sides[statement % 2];
    const auto before = ReadFileBytes(side.Index);
    Begin(*side.Table);
    // Mostly single changes; now and then a transaction of many pages.
    const int steps = statement % 37 == 5 ? 300 : 1 + changes.Pick(2);
    for (int i = 0; i < steps; ++i) changes.Step(*side.Table);
    if (HasFatalFailure()) return;
    if (changes.Pick(3) == 0) {
      // A statement that wrote the index gives it back from the journal's images.
      if (ReadFileBytes(side.Index) != before) {
        ASSERT_TRUE(side.Table->BeginIndexRollback());
      }
      Rollback(*side.Table);
      ASSERT_TRUE(ReadFileBytes(side.Index) == before);
    } else {
      side.Table->ClearUndoLog();
      side.Table->SetInTransaction(false);
    }
  }
  for (const TSide& side : sides) CheckTags(*side.Table);
}

// Two table objects on the same files without share locks take turns, each change a statement:
// one grows the index file between the other's statements, and a statement that grows it too
// and is rolled back gives the file back as it found it, the other's pages included. (Compound
// indexes: a multiple index object keeps the file's header, and refuses a file another object
// grew since.)
TEST(DBFIndexJournalTables, StatementsBetweenAnotherWritersKeepItsPages) {
  for (TDBFFormat format : {dfFoxPro2, dfVisualFoxPro}) {
    SCOPED_TRACE(static_cast<int>(format));
    TempFolder dir;
    CreatePeople(dir.Path(), format);
    PeopleChanges changes(static_cast<unsigned>(format) + 5);
    auto a = OpenPeople(dir.Path(), format, cmUnsafe);
    auto b = OpenPeople(dir.Path(), format, cmUnsafe);
    const std::string index = dir.File(IndexName(format));
    auto size = [&] { return static_cast<int64_t>(std::filesystem::file_size(index)); };
    for (int round = 0; round < 12; ++round) {
      SCOPED_TRACE(round);
      Begin(*a);
      changes.Step(*a, true);
      a->ClearUndoLog();
      a->SetInTransaction(false);
      // The other object's statement: appends until the file has grown.
      int64_t at = size();
      Begin(*b);
      while (size() == at) changes.Step(*b, true);
      b->ClearUndoLog();
      b->SetInTransaction(false);
      const auto before = ReadFileBytes(index);
      at = size();
      Begin(*a);
      while (size() == at) changes.Step(*a, true);
      Rollback(*a);
      ASSERT_TRUE(ReadFileBytes(index) == before);
    }
    CheckTags(*a);
    CheckTags(*b);
    if (HasFatalFailure()) return;
  }
}

// Runs `changes` on the table, opened shared inside a transaction, in a child process that then
// dies (SIGKILL) before the transaction ends.
void DieInsideATransaction(const TempFolder& dir, TDBFFormat format,
                           const std::function<void(TDBFDBase&)>& changes) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    try {
      auto t = OpenPeople(dir.Path(), format, cmShared);
      Begin(*t);
      changes(*t);
      ::raise(SIGKILL);
    } catch (...) {
    }
    ::_exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

// The next opening rolls the dead transaction back: the journal goes, the table and its index are
// the bytes they were before it, and every tag agrees with the table.
void ExpectRolledBack(const TempFolder& dir, TDBFFormat format, const std::vector<uint8_t>& index,
                      const std::vector<uint8_t>& table) {
  ASSERT_TRUE(FileExists(dir.File("people.dbf-journal")));
  auto t = OpenPeople(dir.Path(), format, cmShared);
  EXPECT_FALSE(FileExists(dir.File("people.dbf-journal")));
  EXPECT_TRUE(ReadFileBytes(dir.File(IndexName(format))) == index);
  EXPECT_TRUE(ReadFileBytes(dir.File("people.dbf")) == table);
  CheckTags(*t);
}

// The process dies inside the transaction (SIGKILL after a seeded number of changes, with the
// files closed and opened again half-way): the next opening gives the table and its index back
// byte for byte from the journal on disk. Where the journal starts only at the first change of
// an old record (a statement outside a transaction leaves its appends to their order), the
// index pages its appends wrote before are journaled then.
TEST_P(DBFIndexJournalTable, DeathInsideTheTransactionIsRolledBackAtTheNextOpening) {
  const TDBFFormat format = GetParam();
  for (bool appendsJournaled : {true, false}) {
    for (unsigned seed = 0; seed < 3; ++seed) {
      SCOPED_TRACE(std::string(appendsJournaled ? "journaled from the first change, seed "
                                                : "journaled from the first update, seed ") +
                   std::to_string(seed));
      TempFolder dir;
      CreatePeople(dir.Path(), format);
      PeopleChanges changes(static_cast<unsigned>(format) * 100 + seed);
      {
        auto t = OpenPeople(dir.Path(), format, cmShared);
        for (int i = 0; i < 150; ++i) changes.Step(*t);
      }
      const auto indexBefore = ReadFileBytes(dir.File(IndexName(format)));
      const auto tableBefore = ReadFileBytes(dir.File("people.dbf"));
      // Appends alone first; without their journal the death comes after some other change.
      const int appends = 40;
      const int steps = appendsJournaled ? 1 + changes.Pick(300) : appends + 10 + changes.Pick(250);
      DieInsideATransaction(dir, format, [&](TDBFDBase& t) {
        t.JournalAppends = appendsJournaled;
        for (int i = 0; i < steps; ++i) {
          changes.Step(t, i < appends);
          if (i == steps / 2) {
            t.CloseFiles();
            t.OpenFile(false, false);
          }
        }
      });
      ExpectRolledBack(dir, format, indexBefore, tableBefore);
      if (HasFailure()) return;
    }
  }
}

// The page images kept in memory become unusable inside the transaction (the rollback then
// repairs the keys), and the files are closed and opened again: the index writes that follow
// still put each block's old bytes into the journal on disk first, so that the process dying
// afterwards leaves nothing of the transaction at the next opening.
TEST_P(DBFIndexJournalTable, DeathAfterTheImagesFailedIsRolledBackAtTheNextOpening) {
  const TDBFFormat format = GetParam();
  for (unsigned seed = 0; seed < 3; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    TempFolder dir;
    CreatePeople(dir.Path(), format);
    PeopleChanges changes(static_cast<unsigned>(format) * 100 + seed + 50);
    {
      auto t = OpenPeople(dir.Path(), format, cmShared);
      for (int i = 0; i < 150; ++i) changes.Step(*t);
    }
    const auto indexBefore = ReadFileBytes(dir.File(IndexName(format)));
    const auto tableBefore = ReadFileBytes(dir.File("people.dbf"));
    const int steps = 60 + changes.Pick(200);
    DieInsideATransaction(dir, format, [&](TDBFDBase& t) {
      t.JournalAppends = true;
      for (int i = 0; i < steps; ++i) {
        changes.Step(t);
        if (i == 20) {
          if (auto& journal = TDBFDBaseTestPeer::IndexJournal(t)) journal->SetFailed();
          t.CloseFiles();
          t.OpenFile(false, false);
        }
      }
    });
    ExpectRolledBack(dir, format, indexBefore, tableBefore);
    if (HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, DBFIndexJournalTable,
                         ::testing::Values(dfdBaseIV, dfdBaseVII, dfFoxPro2, dfVisualFoxPro),
                         [](const auto& info) { return GetEnumName(info.param).substr(2); });

}  // namespace
}  // namespace travo

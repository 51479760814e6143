// Two table objects over the files of one table, as two connections hold them: what each
// connect mode lets the other do to the table, its memo and its index.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dbf/DBFDBase.h"
#include "dbf/DBFFoxPro.h"
#include "dbf/DBFIndexes.h"
#include "dbf/DBFRollbackJournal.h"
#include "platform/Exceptions.h"
#include "platform/FileSystem.h"
#include "platform/Streams.h"
#include "tests/dbf/DbfTestFiles.h"

namespace travo {
namespace {

using testing::Column;
using testing::Int;
using testing::Members;
using testing::MessageOf;
using testing::ReadFileBytes;
using testing::TempFolder;
using testing::Text;
using testing::WriteFileBytes;

// A Visual FoxPro table with a memo file and an index file, one record.
void MakeTable(const TempFolder& dir) {
  auto t = TDBFDBase::GetDBFClass(dfVisualFoxPro)(dir.Path(), "t", dfVisualFoxPro);
  auto m = Members({Column("ID", "INTEGER"), Column("NOTE", "MEMO")});
  t->CreateTable(dir.Path(), "t", m);
  TConstraintInfo tag;
  tag.Kind = ctUnique;
  tag.Name = "ID";
  tag.Columns.push_back({0, 0});
  auto byId = Members({Column("ID", "")}, {tag});
  t->CreateIndex(byId);
  TVirtualValues row = {Int(1), Text("note")};
  t->AppendRecord(row);
}

std::unique_ptr<TDBFDBase> Table(const TempFolder& dir, TDBFConnectMode mode) {
  auto t = TDBFDBase::GetDBFClass(dfVisualFoxPro)(dir.Path(), "t", dfVisualFoxPro);
  t->ConnectMode = mode;
  t->Open();
  return t;
}

TEST(DBFDBaseSharing, WhatAHolderLetsAnotherConnectionDo) {
  TempFolder dir;
  MakeTable(dir);
  struct Case {
    TDBFConnectMode holderMode;
    bool holderWrites;
    TDBFConnectMode otherMode;
    bool otherWrites;
    std::string refused;  // the files the other cannot open
  };
  const std::string all = "t.dbf t.fpt t.cdx";
  const Case cases[] = {
      // Shared: a writer keeps other writers out and readers in (they read without the index
      // it changes, and beside it in the memo); a reader keeps writers out of the index it may
      // be searching and of the memo it reads, and nobody out of the table.
      {cmShared, true, cmShared, false, "t.fpt t.cdx"},
      {cmShared, true, cmShared, true, all},
      {cmShared, false, cmShared, true, "t.fpt t.cdx"},
      {cmShared, false, cmShared, false, ""},
      {cmShared, true, cmUnsafe, false, ""},
      {cmShared, true, cmUnsafe, true, all},
      {cmShared, false, cmUnsafe, true, "t.fpt t.cdx"},
      // Unsafe denies nothing, yet a shared writer does not write beside another writer, nor a
      // shared reader search an index a writer holds.
      {cmUnsafe, true, cmUnsafe, true, ""},
      {cmUnsafe, true, cmShared, false, "t.fpt t.cdx"},
      {cmUnsafe, true, cmShared, true, all},
      // Exclusive keeps everyone out, and is kept out by anyone.
      {cmExclusive, false, cmShared, false, all},
      {cmExclusive, false, cmUnsafe, false, all},
      {cmShared, false, cmExclusive, false, all},
  };
  for (const Case& c : cases) {
    static constexpr const char* kModes[] = {"shared", "exclusive", "unsafe"};
    SCOPED_TRACE(::testing::Message()
                 << kModes[c.holderMode] << (c.holderWrites ? " writer, " : " reader, ")
                 << kModes[c.otherMode] << (c.otherWrites ? " writer" : " reader"));
    auto holder = Table(dir, c.holderMode);
    auto other = Table(dir, c.otherMode);
    holder->OpenFile(!c.holderWrites, false);
    ASSERT_NE(holder->GetMemoFile(), nullptr);
    ASSERT_NE(holder->GetIndexFile(), nullptr);
    for (const std::string name : {"t.dbf", "t.fpt", "t.cdx"}) {
      SCOPED_TRACE(name);
      const uint16_t mode = name == "t.cdx"   ? other->GetIndexFileMode(!c.otherWrites)
                            : name == "t.fpt" ? other->GetMemoFileMode(!c.otherWrites)
                                              : other->GetFileMode(!c.otherWrites);
      const std::string message = MessageOf([&] { TFileStream s(dir.File(name), mode); });
      if (c.refused.find(name) != std::string::npos)
        EXPECT_NE(message.find(kSharingViolationMessage), std::string::npos) << message;
      else
        EXPECT_EQ(message, "");
    }
    // The table with its companions as a whole: a writer is refused whatever file it meets
    // held; a shared reader that finds a writer at the index reads the table without it, and
    // one at the memo reads beside it.
    const std::string message = MessageOf([&] { other->OpenFile(!c.otherWrites, false); });
    if (c.refused.empty() || (c.refused == "t.fpt t.cdx" && !c.otherWrites)) {
      EXPECT_NE(other->GetMemoFile(), nullptr);
      EXPECT_EQ(message, "");
      EXPECT_EQ(other->GetIndexFile() == nullptr, !c.refused.empty());
    } else {
      const std::string first = c.refused.substr(0, c.refused.find(' '));
      EXPECT_NE(message.find(kSharingViolationMessage), std::string::npos) << message;
      EXPECT_NE(message.find(first), std::string::npos) << message;
    }
    // Once the holder lets its files go the other opens them all as it asks.
    holder->CloseFiles();
    other->CloseFiles();
    EXPECT_EQ(MessageOf([&] { other->OpenFile(!c.otherWrites, false); }), "");
    EXPECT_NE(other->GetIndexFile(), nullptr);
  }
}

// A writer holds the index for its statement: a shared reader that meets its hold waits for it
// to end and searches through the index, rather than read the whole table without it; from
// files it kept open (parked) as well as from a fresh opening.
TEST(DBFDBaseSharing, AReaderWaitsForAWritersStatementToLetGoOfTheIndex) {
  TempFolder dir;
  MakeTable(dir);
  for (const bool parked : {false, true}) {
    SCOPED_TRACE(parked ? "parked" : "fresh");
    auto reader = Table(dir, cmShared);
    if (parked) {
      reader->OpenFile(true, false);
      reader->ParkFiles();
    }
    const uint64_t openings = reader->FreshOpenings();
    auto writer = Table(dir, cmShared);
    writer->OpenFile(false, false);
    ASSERT_NE(writer->GetIndexFile(), nullptr);
    // The writer's statement ends once the reader is seen at the files: waiting for its turn
    // at the memo with the table taken up (parked), or at the index (fresh).
    const auto* seen = static_cast<const TFileStream*>(
        parked ? writer->GetStream() : writer->GetIndexFile()->Stream.get());
    std::atomic<bool> released{false};
    std::thread statement([&] {
      const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (!IsFileHeldByOthers(seen->Handle()) && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      // Marked before the files go: the reader may finish its opening as soon as the index is
      // let go, before this thread runs on.
      released = true;
      writer->CloseFiles();
    });
    EXPECT_EQ(MessageOf([&] { reader->OpenFile(true, false); }), "");
    const bool afterRelease = released;
    statement.join();
    EXPECT_TRUE(afterRelease);
    EXPECT_NE(reader->GetIndexFile(), nullptr);
    EXPECT_FALSE(reader->IsIndexLeftToWriter());
    // The kept files serve, read again as files another connection may have changed (which
    // counts as one opening); opened afresh after a wait, they would count two.
    if (parked) {
      EXPECT_LE(reader->FreshOpenings(), openings + 1);
    }
    reader->CloseFiles();
  }
}

// A writer that died with its index changes half written leaves its journal, and nobody can roll
// it back while another reader has the index. A shared reader that opens the table meanwhile reads
// it without the index, which it would take for a damaged one or search wrong; once the files are
// free, the next opening rolls the journal back and reads through the index again.
TEST(DBFDBaseSharing, AReaderLeavesAloneAnIndexADeadWriterHalfWrote) {
  TempFolder dir;
  MakeTable(dir);
  const std::string cdx = dir.File("t.cdx");
  const std::vector<uint8_t> sound = ReadFileBytes(cdx);
  ASSERT_GT(sound.size(), 1024u);
  {
    TDBFRollbackJournal journal(dir.File("t.dbf"));
    const auto size = static_cast<int64_t>(sound.size());
    journal.DeclareFile(TDBFRollbackJournal::jfIndex, cdx, size);
    journal.AddImage(TDBFRollbackJournal::jfIndex, 0, sound.data(), size);
    journal.Flush();
  }  // the writer died here: its journal stays
  std::vector<uint8_t> torn = sound;
  for (size_t i = 1024; i < torn.size(); ++i) torn[i] ^= 0x5A;
  WriteFileBytes(cdx, torn);
  auto holder = std::make_unique<TFileStream>(cdx, fmOpenRead | fmShareDenyWrite);
  auto reader = Table(dir, cmShared);
  EXPECT_EQ(MessageOf([&] { reader->OpenFile(true, false); }), "");
  EXPECT_EQ(reader->GetIndexFile(), nullptr);
  EXPECT_TRUE(reader->IsIndexLeftToWriter());
  reader->First();
  ASSERT_TRUE(reader->ReadRecord());
  Variant id;
  reader->ReadFieldValue(id, 0);
  EXPECT_EQ(id.AsInt64(), 1);
  EXPECT_TRUE(IsDeadJournalLeft(dir.File("t.dbf")));
  // The files free, the next opening rolls the journal back.
  holder.reset();
  reader->CloseFiles();
  EXPECT_EQ(MessageOf([&] { reader->OpenFile(true, false); }), "");
  EXPECT_NE(reader->GetIndexFile(), nullptr);
  EXPECT_FALSE(reader->IsIndexLeftToWriter());
  EXPECT_EQ(ReadFileBytes(cdx), sound);
  EXPECT_FALSE(IsDeadJournalLeft(dir.File("t.dbf")));
}

TEST(DBFDBaseSharing, AnOpeningLeavesTheRecordsOfADeadTransactionToItsJournal) {
  TempFolder dir;
  MakeTable(dir);
  const std::string dbf = dir.File("t.dbf");
  const std::string fpt = dir.File("t.fpt");
  const std::string cdx = dir.File("t.cdx");
  const std::vector<uint8_t> table = ReadFileBytes(dbf);
  const std::vector<uint8_t> memo = ReadFileBytes(fpt);
  const std::vector<uint8_t> index = ReadFileBytes(cdx);
  // The dead writer's work: a record, its memo value and its key written, not yet its count.
  {
    auto writer = Table(dir, cmShared);
    TVirtualValues row = {Int(2), Text("never committed")};
    writer->AppendRecord(row);
    writer->CloseFiles();
  }
  std::vector<uint8_t> torn = ReadFileBytes(dbf);
  ASSERT_GT(torn.size(), table.size());
  std::copy(table.begin() + 4, table.begin() + 8, torn.begin() + 4);
  WriteFileBytes(dbf, torn);
  const std::vector<uint8_t> tornIndex = ReadFileBytes(cdx);
  ASSERT_NE(tornIndex, index);
  {
    TDBFRollbackJournal journal(dbf);
    auto size = [](const std::vector<uint8_t>& b) { return static_cast<int64_t>(b.size()); };
    journal.DeclareFile(TDBFRollbackJournal::jfTable, dbf, size(table), false);
    journal.AddImage(TDBFRollbackJournal::jfTable, 0, table.data(), size(table), false);
    journal.DeclareFile(TDBFRollbackJournal::jfMemo, fpt, size(memo), false);
    journal.AddImage(TDBFRollbackJournal::jfMemo, 0, memo.data(), size(memo), false);
    journal.DeclareFile(TDBFRollbackJournal::jfIndex, cdx, size(index), false);
    journal.AddImage(TDBFRollbackJournal::jfIndex, 0, index.data(), size(index));
  }  // the writer died here: its journal stays
  // A reader of the memo keeps the journal from being rolled back. The table reads as it
  // stands, and nothing the dead writer left is repaired in between (its records cut, its tags
  // rebuilt): the journal's images are of the files as the writer left them.
  auto holder = std::make_unique<TFileStream>(fpt, fmOpenRead | fmShareDenyWrite);
  auto other = Table(dir, cmShared);
  EXPECT_EQ(MessageOf([&] { other->OpenFile(true, false); }), "");
  EXPECT_EQ(other->GetRecordCount(), 1);
  EXPECT_TRUE(IsDeadJournalLeft(dbf));
  EXPECT_EQ(ReadFileBytes(dbf), torn);
  EXPECT_EQ(ReadFileBytes(cdx), tornIndex);
  // The files free, the next opening rolls the journal back: the files as they were.
  holder.reset();
  other->CloseFiles();
  EXPECT_EQ(MessageOf([&] { other->OpenFile(true, false); }), "");
  EXPECT_FALSE(IsDeadJournalLeft(dbf));
  EXPECT_EQ(ReadFileBytes(dbf), table);
  EXPECT_EQ(ReadFileBytes(fpt), memo);
  EXPECT_EQ(ReadFileBytes(cdx), index);
}

}  // namespace
}  // namespace travo

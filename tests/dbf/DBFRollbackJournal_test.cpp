// The rollback journal on disk: a writer that journals each change before making it and dies at
// any byte of its journal leaves files that recovery gives back byte for byte (an entry cut
// short or damaged is one whose change never happened); a journal its writer still holds is left
// alone; recovery deletes the journal. A journal naming a super-journal is rolled back only while
// that file exists.
#include "dbf/DBFRollbackJournal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/FileSystem.h"
#include "platform/Streams.h"
#include "tests/dbf/DbfTestFiles.h"

namespace travo {
namespace {

using testing::ReadFileBytes;
using testing::TempFolder;
using testing::WriteFileBytes;
using TRole = TDBFRollbackJournal::TFileRole;

const char* const kNames[] = {"t.dbf", "t.fpt", "t.cdx"};

std::vector<uint8_t> OldBytes(TRole role) {
  std::vector<uint8_t> bytes(700 + 300 * role);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 13 + role);
  return bytes;
}

// One change of a file, announced by the images it needs: bytes written over (an image of the
// old ones first) or past the old end (the file's old size covers them).
struct Change {
  TRole Role;
  int64_t Offset;
  int64_t Count;
};

// Changes of every kind over the three files: in place, across the old end, past it, and the
// same bytes twice (the second image is of the changed bytes: the first must win).
const std::vector<Change> kChanges = {
    {TDBFRollbackJournal::jfTable, 0, 32},    {TDBFRollbackJournal::jfIndex, 512, 512},
    {TDBFRollbackJournal::jfTable, 680, 60},  {TDBFRollbackJournal::jfMemo, 0, 8},
    {TDBFRollbackJournal::jfMemo, 1000, 64},  {TDBFRollbackJournal::jfTable, 10, 5},
    {TDBFRollbackJournal::jfIndex, 1300, 900}, {TDBFRollbackJournal::jfTable, 0, 32},
};

class RollbackJournalTest : public ::testing::Test {
 protected:
  std::string Path(int role) const { return folder_.File(kNames[role]); }
  std::string JournalName() const { return TDBFRollbackJournal::NameFor(Path(0)); }

  void WriteOldFiles() {
    for (int role = 0; role < TDBFRollbackJournal::jfRoleCount; ++role)
      WriteFileBytes(Path(role), OldBytes(static_cast<TRole>(role)));
  }

  // Runs the changes, each journaled first, and gives back the journal's size after the entries
  // of each change (the sizes a death may leave it at).
  std::vector<int64_t> RunChanges(size_t count, const std::string& superJournal = "") {
    std::vector<int64_t> sizes;
    TDBFRollbackJournal journal(Path(0));
    for (size_t i = 0; i < count; ++i) {
      const Change& c = kChanges[i];
      std::vector<uint8_t> file = ReadFileBytes(Path(c.Role));
      journal.DeclareFile(c.Role, Path(c.Role), static_cast<int64_t>(OldBytes(c.Role).size()),
                          false);
      const int64_t inside = std::min<int64_t>(c.Offset + c.Count,
                                               static_cast<int64_t>(file.size())) - c.Offset;
      if (inside > 0) journal.AddImage(c.Role, c.Offset, file.data() + c.Offset, inside, false);
      journal.Flush();
      sizes.push_back(FileSize(JournalName()));
      if (file.size() < static_cast<size_t>(c.Offset + c.Count))
        file.resize(static_cast<size_t>(c.Offset + c.Count));
      for (int64_t k = 0; k < c.Count; ++k) file[static_cast<size_t>(c.Offset + k)] ^= 0x5A;
      WriteFileBytes(Path(c.Role), file);
    }
    if (!superJournal.empty()) journal.NameSuperJournal(superJournal);
    return sizes;  // the journal object goes without Remove: the writer died
  }

  void ExpectOldFiles(const std::string& what) {
    for (int role = 0; role < TDBFRollbackJournal::jfRoleCount; ++role)
      EXPECT_EQ(ReadFileBytes(Path(role)), OldBytes(static_cast<TRole>(role)))
          << what << ": " << kNames[role];
    EXPECT_FALSE(FileExists(JournalName())) << what;
  }

  // A writer that journals each file through the stream it changes it with (its identity
  // with it), changes the first bytes of each and appends to it, and dies.
  void DieChangingEveryFile() {
    TDBFRollbackJournal journal(Path(0));
    for (int role = 0; role < TDBFRollbackJournal::jfRoleCount; ++role) {
      const auto r = static_cast<TRole>(role);
      TFileStream file(Path(role), fmOpenReadWrite | fmShareDenyNone);
      const std::vector<uint8_t> old = OldBytes(r);
      journal.DeclareFile(r, Path(role), static_cast<int64_t>(old.size()), false, &file);
      journal.AddImage(r, 0, old.data(), 64);
      std::vector<uint8_t> changed = old;
      for (size_t k = 0; k < 64; ++k) changed[k] ^= 0x5A;
      changed.resize(old.size() + 512, 0xEE);
      file.WriteBuffer(changed.data(), static_cast<int64_t>(changed.size()));
    }
  }  // the journal object goes without Remove

  TempFolder folder_;
};

TEST_F(RollbackJournalTest, AFilePutUnderItsNameSinceIsLeftAsItIs) {
  // A rebuild put in place after the writer died: its file never held the writer's changes, and
  // the old file's images and size would tear it. The other files are rolled back.
  WriteOldFiles();
  DieChangingEveryFile();
  const std::vector<uint8_t> rebuilt(1536, 0x33);
  WriteFileBytes(Path(2) + ".new", rebuilt);
  ASSERT_EQ(std::rename((Path(2) + ".new").c_str(), Path(2).c_str()), 0);
  EXPECT_FALSE(RecoverRollbackJournal(Path(0)));
  EXPECT_EQ(ReadFileBytes(Path(0)), OldBytes(TDBFRollbackJournal::jfTable));
  EXPECT_EQ(ReadFileBytes(Path(1)), OldBytes(TDBFRollbackJournal::jfMemo));
  EXPECT_EQ(ReadFileBytes(Path(2)), rebuilt);
  EXPECT_FALSE(FileExists(JournalName()));
}

TEST_F(RollbackJournalTest, AFolderCopiedWholeIsRolledBack) {
  // Every file of a copy has another inode, the folder too: the files under the names are the
  // journal's.
  WriteOldFiles();
  DieChangingEveryFile();
  TempFolder copy;
  for (const std::string& name : {std::string(kNames[0]), std::string(kNames[1]),
                                  std::string(kNames[2]), std::string("t.dbf-journal")})
    WriteFileBytes(copy.File(name), ReadFileBytes(folder_.File(name)));
  EXPECT_FALSE(RecoverRollbackJournal(copy.File(kNames[0])));
  for (int role = 0; role < TDBFRollbackJournal::jfRoleCount; ++role)
    EXPECT_EQ(ReadFileBytes(copy.File(kNames[role])), OldBytes(static_cast<TRole>(role)))
        << kNames[role];
  EXPECT_FALSE(FileExists(copy.File("t.dbf-journal")));
}

TEST_F(RollbackJournalTest, DeathAtAnyByteOfTheJournalIsRolledBack) {
  // The whole run once, for the journal's bytes and the sizes after each change's entries.
  WriteOldFiles();
  const std::vector<int64_t> sizes = RunChanges(kChanges.size());
  const std::vector<uint8_t> whole = ReadFileBytes(JournalName());
  // A death with `cut` bytes of the journal written: the changes whose entries were all
  // written before it were made, the one being written was not.
  for (int64_t cut = 0; cut <= static_cast<int64_t>(whole.size()); ++cut) {
    size_t made = 0;
    while (made < sizes.size() && sizes[made] <= cut) ++made;
    WriteOldFiles();
    std::remove(JournalName().c_str());
    RunChanges(made);
    std::vector<uint8_t> journal(whole.begin(), whole.begin() + cut);
    WriteFileBytes(JournalName(), journal);
    RecoverRollbackJournal(Path(0));
    ExpectOldFiles("cut at " + std::to_string(cut));
    if (HasFailure()) return;
  }
}

TEST_F(RollbackJournalTest, DamagedEntryEndsWhatIsTrusted) {
  // A byte of the last change's entry damaged: that change was not made; the ones before are
  // undone all the same.
  WriteOldFiles();
  const std::vector<int64_t> sizes = RunChanges(kChanges.size());
  std::vector<uint8_t> journal = ReadFileBytes(JournalName());
  const size_t last = static_cast<size_t>(sizes[sizes.size() - 2]);
  ASSERT_LT(last, journal.size());
  // Its length, its checksum, its head, its bytes.
  for (size_t at : {last, last + 5, last + 9, journal.size() - 1}) {
    WriteOldFiles();
    std::remove(JournalName().c_str());
    RunChanges(kChanges.size() - 1);
    std::vector<uint8_t> damaged = journal;
    damaged[at] ^= 0x01;
    WriteFileBytes(JournalName(), damaged);
    RecoverRollbackJournal(Path(0));
    ExpectOldFiles("damaged byte " + std::to_string(at));
  }
}

TEST_F(RollbackJournalTest, JournalOfALiveWriterIsLeftAlone) {
  WriteOldFiles();
  TDBFRollbackJournal journal(Path(0));
  journal.DeclareFile(TDBFRollbackJournal::jfTable, Path(0), 10);
  const std::vector<uint8_t> before = ReadFileBytes(Path(0));
  RecoverRollbackJournal(Path(0));
  EXPECT_EQ(ReadFileBytes(Path(0)), before);
  EXPECT_TRUE(FileExists(JournalName()));
  // Its writer ends the transaction: the journal goes, the files stay.
  EXPECT_TRUE(journal.Remove());
  EXPECT_FALSE(FileExists(JournalName()));
  RecoverRollbackJournal(Path(0));
  EXPECT_EQ(ReadFileBytes(Path(0)), before);
}

TEST_F(RollbackJournalTest, DeadJournalOfATableInUseWaitsAndIsNeverWrittenOver) {
  WriteOldFiles();
  RunChanges(kChanges.size());
  const std::vector<uint8_t> dead = ReadFileBytes(JournalName());
  const std::vector<uint8_t> changed = ReadFileBytes(Path(0));
  {
    // Another writer has the table: the opening that finds the journal reads the table as it
    // stands, and a writer cannot start a journal of its own over the dead one.
    TFileStream other(Path(0), fmOpenReadWrite | fmShareDenyWrite);
    EXPECT_NO_THROW(RecoverRollbackJournal(Path(0)));
    EXPECT_EQ(ReadFileBytes(JournalName()), dead);
    EXPECT_EQ(ReadFileBytes(Path(0)), changed);
    TDBFRollbackJournal writer(Path(0));
    EXPECT_EQ(testing::MessageOf([&] { writer.DeclareFile(TDBFRollbackJournal::jfTable, Path(0), 10); }),
              "The table cannot be changed: the rollback journal " + JournalName() +
                  " of a transaction whose process died is rolled back when the table is next "
                  "opened while no other connection writes it");
    EXPECT_EQ(ReadFileBytes(JournalName()), dead);
    EXPECT_FALSE(FileExists(JournalName() + ".new"));
    EXPECT_TRUE(IsDeadJournalLeft(Path(0)));
  }
  // Once no other writer has the table, the next opening rolls it back, also while a reader
  // reads it (as beside a live writer's rollback): writers wait for it, readers need not.
  TFileStream reader(Path(0), fmOpenRead | fmShareDenyNone);
  RecoverRollbackJournal(Path(0));
  ExpectOldFiles("beside a reader");
  EXPECT_FALSE(IsDeadJournalLeft(Path(0)));
}

TEST_F(RollbackJournalTest, SuperJournalDecidesWhetherTheChangesStay) {
  // A commit over several tables died after this table's journal named its super-journal.
  struct Case {
    const char* What;
    bool SuperLeft;       // died before the commit point
    bool OtherJournal;    // another journal it lists is still there
    bool RolledBack;
    bool SuperStays;
  };
  const Case cases[] = {
      {"before the commit point, last journal", true, false, true, false},
      {"before the commit point, another journal left", true, true, true, true},
      {"after the commit point", false, false, false, false},
      {"after the commit point, another journal left", false, true, false, false},
  };
  const std::string folder = ExtractFilePath(Path(0));
  const std::string other = folder_.File("u.dbf-journal");
  for (const Case& c : cases) {
    WriteOldFiles();
    std::remove(other.c_str());
    std::string superName;
    {
      TDBFSuperJournal super(folder, {JournalName(), other});
      superName = super.FileName();
      EXPECT_EQ(ExtractFileName(superName).front(), '.') << c.What;
      EXPECT_EQ(ExtractFileExt(superName), ".super-journal") << c.What;
      if (c.OtherJournal) WriteFileBytes(other, {1, 2, 3});
      RunChanges(kChanges.size(), superName);
      if (!c.SuperLeft) super.Remove();
    }  // the writer dies
    std::vector<uint8_t> changed[TDBFRollbackJournal::jfRoleCount];
    for (int role = 0; role < TDBFRollbackJournal::jfRoleCount; ++role)
      changed[role] = ReadFileBytes(Path(role));
    RecoverRollbackJournal(Path(0));
    if (c.RolledBack) {
      ExpectOldFiles(c.What);
    } else {
      for (int role = 0; role < TDBFRollbackJournal::jfRoleCount; ++role)
        EXPECT_EQ(ReadFileBytes(Path(role)), changed[role]) << c.What << ": " << kNames[role];
      EXPECT_FALSE(FileExists(JournalName())) << c.What;
    }
    EXPECT_EQ(FileExists(superName), c.SuperStays) << c.What;
    std::remove(superName.c_str());
  }
}

TEST_F(RollbackJournalTest, SuperJournalOfALiveWriterIsLeftAlone) {
  const std::string folder = ExtractFilePath(Path(0));
  std::string superName;
  {
    // It lists no journal that exists yet: only its writer knows it is not a dead one's.
    TDBFSuperJournal super(folder, {JournalName()});
    superName = super.FileName();
    SweepSuperJournals(folder);
    EXPECT_TRUE(FileExists(superName));
  }
  SweepSuperJournals(folder);
  EXPECT_FALSE(FileExists(superName));
}

TEST_F(RollbackJournalTest, NoJournalChangesNothing) {
  WriteOldFiles();
  RecoverRollbackJournal(Path(0));
  ExpectOldFiles("no journal");
}

}  // namespace
}  // namespace travo

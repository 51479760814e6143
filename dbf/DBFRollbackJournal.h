// The rollback journal of a table on disk, so that a transaction is all or nothing across the
// death of its process.
//
// While a transaction changes a table, the before images of what it changes are appended to a
// file beside the table (the table file's name with "-journal" after it), each one written
// before the change it undoes reaches the table, memo or index file: the size of each file
// before the first change, the table's header area, every record before its first change, the
// memo header, and every index block before its first write. Commit and rollback delete the
// journal once the files hold their outcome. A journal found when the table is next opened was
// left by a process that died inside a transaction: RecoverRollbackJournal writes the images
// back, cuts each file to its old size and deletes the journal.
//
// No fsync: the journal is for the death of a process, whose writes the system keeps. An entry
// carries its length and a checksum; one that is incomplete was being written when the process
// died, so its change never happened, and the entries before it are all that count.
//
// The owner holds the journal open under a share mode that denies others writing it: a journal
// that cannot be opened alone is a live transaction's and is left alone.
//
// A commit over several tables goes through a super-journal (TDBFSuperJournal), so that all of
// them keep the transaction or none does: it lists the tables' journals and each journal names
// it once the files hold the committed state; deleting it is the commit point. A journal that
// names a super-journal still there is rolled back; one whose super-journal is gone belongs to a
// committed transaction and is only deleted.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/Streams.h"
#include "platform/Types.h"

namespace travo {

class TDBFRollbackJournal {
 public:
  // The files a journal covers.
  enum TFileRole : uint8_t { jfTable = 0, jfMemo = 1, jfIndex = 2, jfRoleCount = 3 };

  explicit TDBFRollbackJournal(std::string tableFileName);
  ~TDBFRollbackJournal();  // closes the file and leaves it (Remove deletes it)
  TDBFRollbackJournal(const TDBFRollbackJournal&) = delete;
  TDBFRollbackJournal& operator=(const TDBFRollbackJournal&) = delete;

  static std::string NameFor(const std::string& tableFileName) {
    return tableFileName + "-journal";
  }
  const std::string& FileName() const { return FileName_; }

  // The file `fileName` had `size` bytes before the first change (once per role; later calls
  // for a declared role are ignored). `file`, the stream the changes go through, names the file
  // the images belong to: a file put under the name since (a rebuild put in place) never held
  // the changes, and is not given them back.
  void DeclareFile(TFileRole role, const std::string& fileName, int64_t size, bool flush = true,
                   TStream* file = nullptr);
  bool Declared(TFileRole role) const { return Declared_[role] || PendingDeclared_[role]; }
  // `count` bytes at `offset` of the file before a change over them.
  void AddImage(TFileRole role, int64_t offset, const uint8_t* data, int64_t count,
                bool flush = true);
  // Names the super-journal of the commit under way (a plain name in the table's folder): from
  // here the journal is rolled back only while that file exists.
  void NameSuperJournal(const std::string& superFileName);
  // Writes the entries added with `flush` false, creating the journal with the first ones.
  // Failures raise: the changes must not be made without their images.
  void Flush();
  // The journal file exists (entries were written since the last Remove or Close).
  bool Active() const { return Stream_ != nullptr; }
  // The files hold the outcome: the journal goes (deleted while still held, so that nobody
  // takes it for a dead transaction's in between). False when it could not be deleted.
  bool Remove();
  // Closes the journal and leaves it for the next opening of the table to roll back from.
  void Close();

 private:
  void Append(uint8_t kind, TFileRole role, int64_t value, const uint8_t* data, int64_t count,
              bool flush);

  std::string TableFileName_;
  std::string FileName_;
  std::unique_ptr<TFileStream> Stream_;
  bool Declared_[jfRoleCount] = {};
  bool PendingDeclared_[jfRoleCount] = {};  // declared in the entries not written yet
  int64_t Size_ = 0;  // the journal's size: where the next entries go
  TBytes Pending_;    // entries not written yet
};

// Rolls the files of the table back from a journal a dead process left beside it, and deletes
// the journal; nothing when there is none or it belongs to a live transaction. A file that is no
// longer the one the journal was written for (another was put under its name since, in the same
// folder) is left as it is: the dead transaction's changes went to the file that was replaced. A journal whose
// super-journal is gone is deleted without rolling back. Raises when the files cannot be given
// back (the table would read uncommitted changes). True when a journal that no live writer holds
// stays, not rolled back, because others have the files: they may hold the dead transaction's
// changes half written (an index node split, say) until the next opening that has them alone.
bool RecoverRollbackJournal(const std::string& tableFileName);
// Whether a journal that no live writer holds lies beside the table: a dead transaction's, not
// rolled back yet. A writer must not change the table over it (its rollback would cut off what
// the writer appended).
bool IsDeadJournalLeft(const std::string& tableFileName);
// The message of a change refused over such a journal.
extern const char* const SJournalInTheWay;

// The super-journal of one commit over several tables of a folder: a hidden file that no
// listing takes for a table (".travo-<pid>-<random>.super-journal"), created new and held by its
// writer like a journal, listing the tables' journals. The destructor closes it and leaves it
// (a commit that failed before its commit point: the journals naming it are rolled back).
class TDBFSuperJournal {
 public:
  TDBFSuperJournal(const std::string& folder, const std::vector<std::string>& journalFileNames);
  ~TDBFSuperJournal();
  TDBFSuperJournal(const TDBFSuperJournal&) = delete;
  TDBFSuperJournal& operator=(const TDBFSuperJournal&) = delete;

  const std::string& FileName() const { return FileName_; }
  // The commit point. Raises when the file cannot be deleted (the commit did not happen).
  void Remove();

 private:
  std::string FileName_;
  std::unique_ptr<TFileStream> Stream_;
};

// Deletes the super-journals of the folder that dead processes left and no journal can name any
// more (none of the journals each lists exists).
void SweepSuperJournals(const std::string& folder);

// Test seam: with TRAVO_COMMIT_KILL_AT=<step>[:<n>] in the environment the process kills itself
// (SIGKILL) at that step of a commit over several tables: "super" (the super-journal written),
// "prepare" (the n-th table's journal names it), "commit" (the super-journal deleted), "finish"
// (the n-th table's journal deleted). Read once.
void CommitKillPoint(const char* step, int n = 0);

// Test seam: with TRAVO_JOURNAL_KILL_AT=<n> in the environment the process kills itself
// (SIGKILL) right after the n-th journal entry it writes, before the change the entry undoes.
// Read once; without it nothing is checked but a counter.

}  // namespace travo

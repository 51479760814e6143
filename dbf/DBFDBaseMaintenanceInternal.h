// What the maintenance source files of TDBFDBase share: the work folder that puts an operation's
// new files in place (TFileSwap) and the file helpers around it. Only those files include it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dbf/DBFDBase.h"
#include "platform/FileSystem.h"

namespace travo {

namespace dbf_internal {

// Messages.
constexpr const char* SCannotOpen = "Cannot open %s";
constexpr const char* SIndexNotOpen =
    "The index file of %s is not open: a new index would replace its tags";

// A named step of an operation: the kill tests and the fault hook stop there.
void MaintenanceStep(const char* step);

// What a copy of a file is for: changed in place and kept (synced, written a small page at a
// time: the system caches what a write brings in pages as large as the write, and the copies
// made here (indexes, memos, tables) are later changed in small pieces, each of which costs
// several times as much in a large cached page), or an index whose tag definitions alone are
// read before it is built again from the records: its pages are cut away, and the rebuilt file
// is synced whole before it takes the original's place.
enum class TCopyUse { Kept, Rebuilt };

// A new file holding a copy of another.
void CopyFileContents(const std::string& source, const std::string& target,
                      TCopyUse use = TCopyUse::Kept);

// The first `size` bytes of a stream; fewer fail with "error: read %d".
TBytes ReadLeadingBytes(TStream& stream, int64_t size);

void WriteChecked(TStream& stream, const uint8_t* data, int64_t size);

// The memo block a field of the current record refers to (false: none). A reference that does
// not read is skipped under IgnoreDataErrors, as reading skips it.
bool MemoReferenceOf(TDBFDBase& table, int field, int32_t& block, int32_t& length);

}  // namespace dbf_internal

// The work folder of one maintenance operation and the steps that put its files in place.
// The files in it share the table's stem, so that a table object opened on the new table finds
// the new memo and index files as its companions.
class TFileSwap {
 public:
  explicit TFileSwap(const std::string& tableFileName);
  ~TFileSwap();
  TFileSwap(const TFileSwap&) = delete;
  TFileSwap& operator=(const TFileSwap&) = delete;

  // The new table file and its companions, in the work folder.
  const std::string& TableName() const { return TableName_; }
  std::string CompanionName(std::string_view extension) const {
    return CompanionFileName(TableName_, extension);
  }

  // At Commit `temp` (a file of the work folder) replaces `target` (which need not exist).
  void Replace(const std::string& temp, const std::string& target) {
    Entries_.push_back({temp, PlaceOf(target), std::string(), false});
  }
  // At Commit `temp` takes the name `target`, which must be free then (EEXIST otherwise).
  void Place(const std::string& temp, const std::string& target) {
    Entries_.push_back({temp, PlaceOf(target), std::string(), true});
  }
  // At Commit `target` is deleted.
  void Remove(const std::string& target) {
    Entries_.push_back({std::string(), PlaceOf(target), std::string(), false});
  }
  // At Commit, once every file is in place, `bytes` are written at `offset` of `target` (through
  // `open`, the stream the table holds, when it is open).
  void Patch(const std::string& target, TStream* open, int64_t offset, TBytes bytes) {
    Patches_.push_back({target, open, offset, std::move(bytes), TBytes()});
  }

  // Puts every file in place, in order. A failure gives the files already replaced their old
  // contents back and raises "Cannot rename file, error "%s"" (or the delete message).
  // `held`, when given, is the operation's own stream of a file it replaces (the table file): it
  // holds the file from before the rebuild read it until the new file has its name, so no
  // writer comes between; it holds it alone from here on, as a claim would.
  // `whileHeld`, when given, runs once every file is in place, while the new file that took the
  // held one's place is still held alone: no writer has changed the new files yet, so what it
  // notes of them holds for them as the operation wrote them. Without `held` it does not run.
  void Commit(TFileStream* held = nullptr, const std::function<void()>& whileHeld = {});

 private:
  struct Entry {
    std::string Temp;    // empty: the target is deleted
    std::string Target;
    std::string Backup;  // the old file under its second name; empty when there was none
    bool New;            // the target must not exist
  };
  struct PatchEntry {
    std::string Target;
    TStream* Open;
    int64_t Offset;
    TBytes Bytes;
    TBytes Old;  // the bytes written over, for an undo
  };

  // A file that is a symbolic link is changed in its target, the link left as it is; the plan
  // names files of the table's folder only, so a target elsewhere is refused.
  std::string PlaceOf(const std::string& target) const;

  void WritePlan();
  void DropPlan();

  // Step 3 taken back as far as it went; false when some of it could not be.
  bool Undo(size_t placed, size_t patched) noexcept;

  std::string Work_;
  std::string TableName_;
  std::vector<Entry> Entries_;
  std::vector<PatchEntry> Patches_;
  bool Planned_ = false;
  int LockFd_ = -1;
};

}  // namespace travo

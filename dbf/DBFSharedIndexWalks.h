// What walks and whole writes found of index files, shared with the other processes of the same
// user: a process that finds an index at a stamp another one knows whole (and the keys of each of
// its tags) takes that knowledge instead of walking the tree again.
//
// The entries live in a small shared memory object of the user's (not in the tables' folder),
// each under its file's name and a stamp that tells any later change (a sealed one, or one older
// than the file system's clock tick): another writer's change gives the file another stamp, which
// no entry names. The object is read and written through its descriptor under a lock on it, never
// mapped, so that whatever another program does to it (truncates it, fills the file system it is
// on, writes garbage into it) only costs walks: a torn or garbled entry is not taken (a check
// sum), and an entry that cannot be offered leaves the file to be walked.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/FileSystem.h"

namespace travo {

struct TDBFBuiltIndex;

// The entries under one shared memory name (the user's: UserIndexWalks). The threads of a process
// share one object per name: the system's locks on it are the process's, and closing any other
// descriptor of the same object would let them go.
class TIndexWalkRecord {
 public:
  explicit TIndexWalkRecord(const std::string& objectName);
  ~TIndexWalkRecord();
  TIndexWalkRecord(const TIndexWalkRecord&) = delete;
  TIndexWalkRecord& operator=(const TIndexWalkRecord&) = delete;

  // Offers `known` (Name, Stamp, Tags, KeyCounts, UnorderedTags) to every process.
  void Offer(const TDBFBuiltIndex& known);
  // The entry offered for the file `name` at exactly `stamp`; false when none is.
  bool Find(const std::string& name, const TFileStamp& stamp, TDBFBuiltIndex& found);
  // Takes back every entry offered for the file `name` (found damaged).
  void Withdraw(const std::string& name);
  // While a file is pinned by any live process, offers for other files do not take its entry's
  // place. A process's pins go with it, however it ends. Counted: each Pin wants one Unpin.
  void Pin(const std::string& name);
  void Unpin(const std::string& name);

 private:
  bool Lock(short type);
  void Unlock();
  bool PinnedByAnyone(uint64_t nameHash);
  void ForgetInheritedPins();

  std::mutex Turns_;  // the threads take turns; the system's lock is between processes
  int Fd_ = -1;  // -1: no record here (none could be opened, or another owner's)
  pid_t Owner_ = 0;  // the process the pins were taken in (a forked child holds none of them)
  std::unordered_map<uint64_t, int> Pins_;  // name hash -> this process's pins of it
};

// The user's record: `/dev/shm/travo-index-walks-2-<uid>`.
TIndexWalkRecord& UserIndexWalks();

// Keeps the file `name` pinned in the user's record while held; an empty one pins nothing.
class TIndexWalkPin {
 public:
  TIndexWalkPin() = default;
  explicit TIndexWalkPin(const std::string& name);
  ~TIndexWalkPin();
  TIndexWalkPin(TIndexWalkPin&& other) noexcept;
  TIndexWalkPin& operator=(TIndexWalkPin&& other) noexcept;

 private:
  std::string Name_;
};

// The user's record (UserIndexWalks), for the file's openings.
void OfferIndexWalk(const TDBFBuiltIndex& known);
bool FindOfferedIndexWalk(const std::string& name, const TFileStamp& stamp, TDBFBuiltIndex& found);
void WithdrawIndexWalks(const std::string& name);

}  // namespace travo

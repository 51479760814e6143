// What walks and whole writes found of index files, shared with the user's other processes.

#include "dbf/DBFSharedIndexWalks.h"

#include <fcntl.h>
#include <sys/mman.h>  // keep: shm_open
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "dbf/DBFDBase.h"

namespace travo {

namespace {

// The layout's version is in the object's name: another layout is another object.
constexpr const char* kRegionName = "/travo-index-walks-2-";
constexpr size_t kSlots = 64;
constexpr size_t kMaxTags = 64;
constexpr size_t kMaxTagText = 2048;

// One file at one stamp: the part a lookup scans. NameHash 0: no entry.
struct TEntry {
  uint64_t NameHash;
  int64_t Size;
  int64_t ModifiedNs;
  int64_t ChangedNs;
  uint64_t Inode;
  uint64_t Device;
  uint64_t Written;  // the region's clock when filled: the oldest unpinned entry gives way first
  uint64_t Sum;  // of the fields before it and the used parts of the entry's body
};

// What is known of the file: read only for the entry a lookup matched.
struct TBody {
  uint32_t TagTextBytes;
  uint32_t CountCount;
  uint32_t UnorderedCount;
  uint32_t Reserved;
  int64_t Counts[kMaxTags];
  int32_t Unordered[kMaxTags];
  char TagText[kMaxTagText];
};

struct TDirectory {
  uint64_t Clock;
  uint64_t Reserved[7];
  TEntry Entries[kSlots];
};

constexpr off_t kBodiesAt = sizeof(TDirectory);
constexpr off_t kRegionBytes = kBodiesAt + kSlots * sizeof(TBody);
static_assert(sizeof(TEntry) == 64 && sizeof(TBody) % 8 == 0);

// The byte locked to take turns with the other processes (readers share it).
constexpr off_t kTurnByte = 0;
// The bytes locked (shared) to pin a file, one for each name hash's low 40 bits: past the
// region, where no data is, and never conflicting with the turn.
constexpr off_t kPinBytes = off_t{1} << 40;

off_t EntryAt(size_t slot) {
  return static_cast<off_t>(offsetof(TDirectory, Entries) + slot * sizeof(TEntry));
}
off_t BodyAt(size_t slot) { return kBodiesAt + static_cast<off_t>(slot * sizeof(TBody)); }
off_t PinByte(uint64_t nameHash) {
  return kPinBytes + static_cast<off_t>(nameHash & ((uint64_t{1} << 40) - 1));
}

uint64_t HashBytes(const void* data, size_t size, uint64_t hash = 14695981039346656037ull) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < size; ++i) hash = (hash ^ bytes[i]) * 1099511628211ull;
  return hash;
}

uint64_t NameHashOf(const std::string& name) {
  const uint64_t hash = HashBytes(name.data(), name.size());
  return hash == 0 ? 1 : hash;
}

bool BodyFits(const TBody& body) {
  return body.TagTextBytes <= kMaxTagText && body.CountCount <= kMaxTags &&
         body.UnorderedCount <= kMaxTags;
}

// The sum of the entry's fields before Sum and of the parts of the body's arrays it says are used
// (a body that says more than its arrays hold: BodyFits).
uint64_t EntrySum(const TEntry& entry, const TBody& body) {
  uint64_t hash = HashBytes(&entry, offsetof(TEntry, Sum));
  hash = HashBytes(&body, offsetof(TBody, Counts), hash);
  hash = HashBytes(body.Counts, body.CountCount * sizeof(body.Counts[0]), hash);
  hash = HashBytes(body.Unordered, body.UnorderedCount * sizeof(body.Unordered[0]), hash);
  hash = HashBytes(body.TagText, body.TagTextBytes, hash);
  return hash == 0 ? 1 : hash;
}

// The entry and body of `known` but for Written and Sum.
void Describe(const TDBFBuiltIndex& known, uint64_t nameHash, TEntry& entry, TBody& body) {
  body.TagTextBytes = static_cast<uint32_t>(known.Tags.size());
  body.CountCount = static_cast<uint32_t>(known.KeyCounts.size());
  body.UnorderedCount = static_cast<uint32_t>(known.UnorderedTags.size());
  std::copy(known.KeyCounts.begin(), known.KeyCounts.end(), body.Counts);
  std::copy(known.UnorderedTags.begin(), known.UnorderedTags.end(), body.Unordered);
  std::memcpy(body.TagText, known.Tags.data(), known.Tags.size());
  entry.NameHash = nameHash;
  entry.Size = known.Stamp.Size;
  entry.ModifiedNs = known.Stamp.ModifiedNs;
  entry.ChangedNs = known.Stamp.ChangedNs;
  entry.Inode = known.Stamp.Inode;
  entry.Device = known.Stamp.Device;
}

bool SameFileAt(const TEntry& entry, uint64_t nameHash, const TFileStamp& stamp) {
  return entry.NameHash == nameHash && entry.Size == stamp.Size &&
         entry.ModifiedNs == stamp.ModifiedNs && entry.ChangedNs == stamp.ChangedNs &&
         entry.Inode == stamp.Inode && entry.Device == stamp.Device;
}

// The slot an offer for the file fills: kSlots when every entry is pinned.
template <typename Pinned>
size_t ChooseSlot(const TDirectory& directory, uint64_t nameHash, Pinned pinned) {
  // The file's own entry (an older stamp of it), else a free one, else the oldest nobody pins.
  std::array<size_t, kSlots> order;
  for (size_t i = 0; i < kSlots; ++i) order[i] = i;
  auto age = [&](size_t i) -> uint64_t {
    const uint64_t hash = directory.Entries[i].NameHash;
    return hash == nameHash ? 0 : hash == 0 ? 1 : std::max<uint64_t>(directory.Entries[i].Written, 2);
  };
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return age(a) < age(b); });
  for (const size_t i : order) {
    const uint64_t hash = directory.Entries[i].NameHash;
    if (hash == nameHash || hash == 0 || !pinned(hash)) return i;
  }
  return kSlots;
}

// Reads `size` bytes at `offset`; what lies past the object's end (another program cut it short)
// reads as zeros, which hold no entry.
void ReadAt(int fd, void* to, size_t size, off_t offset) {
  auto* bytes = static_cast<uint8_t*>(to);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = pread(fd, bytes + done, size - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  std::memset(bytes + done, 0, size - done);
}

// False when not all of it was written; a part written leaves a sum that no longer agrees.
bool WriteAt(int fd, const void* from, size_t size, off_t offset) {
  const auto* bytes = static_cast<const uint8_t*>(from);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = pwrite(fd, bytes + done, size - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool SetLock(int fd, short type, off_t at) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = at;
  lock.l_len = 1;
  return fcntl(fd, F_SETLK, &lock) == 0;
}

}  // namespace

TIndexWalkRecord::TIndexWalkRecord(const std::string& objectName) : Owner_(getpid()) {
  const int fd = shm_open(objectName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  struct stat st {};
  // Only the user's own object, open to nobody else: anyone else could feed it entries.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
      (st.st_mode & 077) != 0) {
    close(fd);
    return;
  }
  Fd_ = fd;
}

TIndexWalkRecord::~TIndexWalkRecord() {
  if (Fd_ >= 0) close(Fd_);
}

bool TIndexWalkRecord::Lock(short type) {
  // Holders keep the turn for a few reads or writes; one that stops holding it (a stopped
  // process) costs the others their walks after a second, never a wait without end.
  auto pause = std::chrono::microseconds(20);
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (!SetLock(Fd_, type, kTurnByte)) {
    if ((errno != EAGAIN && errno != EACCES && errno != EINTR) ||
        std::chrono::steady_clock::now() > giveUp)
      return false;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(5000));
  }
  return true;
}

void TIndexWalkRecord::Unlock() { SetLock(Fd_, F_UNLCK, kTurnByte); }

void TIndexWalkRecord::ForgetInheritedPins() {
  // A forked child shares the descriptor but none of its parent's locks.
  if (Owner_ == getpid()) return;
  Owner_ = getpid();
  Pins_.clear();
}

bool TIndexWalkRecord::PinnedByAnyone(uint64_t nameHash) {
  if (Pins_.contains(nameHash)) return true;  // the system reports no lock of our own
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = PinByte(nameHash);
  probe.l_len = 1;
  return fcntl(Fd_, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
}

void TIndexWalkRecord::Pin(const std::string& name) {
  std::lock_guard<std::mutex> guard(Turns_);
  ForgetInheritedPins();
  const uint64_t nameHash = NameHashOf(name);
  if (++Pins_[nameHash] == 1 && Fd_ >= 0) SetLock(Fd_, F_RDLCK, PinByte(nameHash));
}

void TIndexWalkRecord::Unpin(const std::string& name) {
  std::lock_guard<std::mutex> guard(Turns_);
  ForgetInheritedPins();
  const auto it = Pins_.find(NameHashOf(name));
  if (it == Pins_.end() || --it->second > 0) return;
  if (Fd_ >= 0) SetLock(Fd_, F_UNLCK, PinByte(it->first));
  Pins_.erase(it);
}

void TIndexWalkRecord::Offer(const TDBFBuiltIndex& known) {
  if (known.Tags.empty() || known.Tags.size() > kMaxTagText ||
      known.KeyCounts.size() > kMaxTags || known.UnorderedTags.size() > kMaxTags ||
      known.Stamp.Size < 0)
    return;
  std::lock_guard<std::mutex> guard(Turns_);
  if (Fd_ < 0) return;
  ForgetInheritedPins();
  if (!Lock(F_WRLCK)) return;
  // The pages are reserved before any is written: where the file system is full (or the object
  // was cut short and cannot grow back) the file is left to be walked.
  if (posix_fallocate(Fd_, 0, kRegionBytes) != 0) {
    Unlock();
    return;
  }
  TDirectory directory;
  ReadAt(Fd_, &directory, sizeof(directory), 0);
  const uint64_t nameHash = NameHashOf(known.Name);
  const size_t slot =
      ChooseSlot(directory, nameHash, [&](uint64_t hash) { return PinnedByAnyone(hash); });
  if (slot < kSlots) {
    TBody body{};
    TEntry entry{};
    Describe(known, nameHash, entry, body);
    entry.Written = ++directory.Clock;
    entry.Sum = EntrySum(entry, body);
    // Body first: a writer that dies between the two leaves an entry whose sum fails.
    if (WriteAt(Fd_, &body, sizeof(body), BodyAt(slot)))
      WriteAt(Fd_, &entry, sizeof(entry), EntryAt(slot));
    WriteAt(Fd_, &directory.Clock, sizeof(directory.Clock), offsetof(TDirectory, Clock));
  }
  Unlock();
}

bool TIndexWalkRecord::Find(const std::string& name, const TFileStamp& stamp,
                            TDBFBuiltIndex& found) {
  if (stamp.Size < 0) return false;
  std::lock_guard<std::mutex> guard(Turns_);
  if (Fd_ < 0 || !Lock(F_RDLCK)) return false;
  const uint64_t nameHash = NameHashOf(name);
  std::array<TEntry, kSlots> entries;
  ReadAt(Fd_, entries.data(), sizeof(entries), offsetof(TDirectory, Entries));
  bool taken = false;
  thread_local TBody body;
  for (size_t slot = 0; slot < kSlots && !taken; ++slot) {
    const TEntry& entry = entries[slot];
    if (!SameFileAt(entry, nameHash, stamp)) continue;
    ReadAt(Fd_, &body, sizeof(body), BodyAt(slot));
    taken = BodyFits(body) && body.TagTextBytes > 0 && EntrySum(entry, body) == entry.Sum;
  }
  Unlock();
  if (!taken) return false;
  found.Name = name;
  found.Stamp = stamp;
  found.Tags.assign(body.TagText, body.TagTextBytes);
  found.KeyCounts.assign(body.Counts, body.Counts + body.CountCount);
  found.UnorderedTags.assign(body.Unordered, body.Unordered + body.UnorderedCount);
  return true;
}

void TIndexWalkRecord::Withdraw(const std::string& name) {
  std::lock_guard<std::mutex> guard(Turns_);
  if (Fd_ < 0 || !Lock(F_WRLCK)) return;
  const uint64_t nameHash = NameHashOf(name);
  std::array<TEntry, kSlots> entries;
  ReadAt(Fd_, entries.data(), sizeof(entries), offsetof(TDirectory, Entries));
  const TEntry none{};
  for (size_t slot = 0; slot < kSlots; ++slot) {
    if (entries[slot].NameHash == nameHash)
      WriteAt(Fd_, &none, sizeof(none), EntryAt(slot));
  }
  Unlock();
}

TIndexWalkRecord& UserIndexWalks() {
  // Never destroyed: a table that other static objects close at exit still unpins its file.
  static TIndexWalkRecord* const record =
      std::make_unique<TIndexWalkRecord>(kRegionName + std::to_string(geteuid())).release();
  return *record;
}

TIndexWalkPin::TIndexWalkPin(const std::string& name) : Name_(name) {
  if (!Name_.empty()) UserIndexWalks().Pin(Name_);
}

TIndexWalkPin::~TIndexWalkPin() {
  if (!Name_.empty()) UserIndexWalks().Unpin(Name_);
}

TIndexWalkPin::TIndexWalkPin(TIndexWalkPin&& other) noexcept : Name_(std::move(other.Name_)) {
  other.Name_.clear();
}

TIndexWalkPin& TIndexWalkPin::operator=(TIndexWalkPin&& other) noexcept {
  std::swap(Name_, other.Name_);
  return *this;
}

void OfferIndexWalk(const TDBFBuiltIndex& known) { UserIndexWalks().Offer(known); }

bool FindOfferedIndexWalk(const std::string& name, const TFileStamp& stamp,
                          TDBFBuiltIndex& found) {
  return UserIndexWalks().Find(name, stamp, found);
}

void WithdrawIndexWalks(const std::string& name) { UserIndexWalks().Withdraw(name); }

}  // namespace travo

// What walks and whole writes found of index files, shared with the user's other processes.

#include "dbf/DBFSharedIndexWalks.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

namespace travo {

namespace {

// The layout's version is in the object's name: another layout is another object.
constexpr const char* kRegionName = "/travo-index-walks-1-";
constexpr size_t kSlots = 64;
constexpr size_t kMaxTags = 64;
constexpr size_t kMaxTagText = 2048;

// One file at one stamp. Seq is odd while a writer fills the slot; a reader takes what it copied
// only when Seq was even and the same before and after, and the sum agrees (a writer that died
// part-way leaves Seq odd: the slot is passed over from then on).
struct TSlot {
  uint64_t Seq;
  uint64_t Sum;  // of everything after it
  uint64_t Written;  // the region's clock when filled: the oldest slot is taken first
  uint64_t NameHash;
  int64_t Size;
  int64_t ModifiedNs;
  int64_t ChangedNs;
  uint64_t Inode;
  uint64_t Device;
  uint32_t TagTextBytes;
  uint32_t CountCount;
  uint32_t UnorderedCount;
  uint32_t Reserved;
  int64_t Counts[kMaxTags];
  int32_t Unordered[kMaxTags];
  char TagText[kMaxTagText];
};

struct TRegion {
  uint64_t Clock;
  uint64_t Reserved[7];
  TSlot Slots[kSlots];
};

static_assert(std::atomic_ref<uint64_t>::is_always_lock_free);
static_assert(sizeof(TRegion) % alignof(TSlot) == 0);

uint64_t HashBytes(const void* data, size_t size, uint64_t hash = 14695981039346656037ull) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < size; ++i) hash = (hash ^ bytes[i]) * 1099511628211ull;
  return hash;
}

// The sum of the slot's fields after Sum and of the parts of its arrays they say are used (0
// for lengths past the arrays, which no writer leaves).
uint64_t SlotSum(const TSlot& slot) {
  if (slot.CountCount > kMaxTags || slot.UnorderedCount > kMaxTags ||
      slot.TagTextBytes > kMaxTagText)
    return 0;
  const auto* from = reinterpret_cast<const uint8_t*>(&slot) + offsetof(TSlot, Written);
  uint64_t hash = HashBytes(from, offsetof(TSlot, Counts) - offsetof(TSlot, Written));
  hash = HashBytes(slot.Counts, slot.CountCount * sizeof(slot.Counts[0]), hash);
  hash = HashBytes(slot.Unordered, slot.UnorderedCount * sizeof(slot.Unordered[0]), hash);
  hash = HashBytes(slot.TagText, slot.TagTextBytes, hash);
  return hash == 0 ? 1 : hash;
}

bool SameFileAt(const TSlot& slot, uint64_t nameHash, const TFileStamp& stamp) {
  return slot.NameHash == nameHash && slot.Size == stamp.Size &&
         slot.ModifiedNs == stamp.ModifiedNs && slot.ChangedNs == stamp.ChangedNs &&
         slot.Inode == stamp.Inode && slot.Device == stamp.Device;
}

// The user's region, mapped once for the life of the process; nullptr where the system gives
// none (no shared memory, or an object of another owner or open to others under the name).
class TSharedRegion {
 public:
  TSharedRegion() {
    const std::string name = kRegionName + std::to_string(geteuid());
    const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    struct stat st {};
    const bool ours = fstat(fd, &st) == 0 && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
    // Two processes creating it at once both grow it to the same size.
    const bool sized = ours && (st.st_size >= static_cast<off_t>(sizeof(TRegion)) ||
                                ftruncate(fd, sizeof(TRegion)) == 0);
    void* p = sized ? mmap(nullptr, sizeof(TRegion), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                    : MAP_FAILED;
    close(fd);  // the mapping stays
    if (p != MAP_FAILED) Region_ = static_cast<TRegion*>(p);
  }
  ~TSharedRegion() {
    if (Region_) munmap(Region_, sizeof(TRegion));
  }
  TSharedRegion(const TSharedRegion&) = delete;
  TSharedRegion& operator=(const TSharedRegion&) = delete;
  TRegion* Region() const { return Region_; }

 private:
  TRegion* Region_ = nullptr;
};

// The threads of this process take turns (the slots' protocol is between processes).
std::mutex RegionLock;

TRegion* SharedRegion() {
  static TSharedRegion region;
  return region.Region();
}

// Copies the slot as one writer left it whole; false while one writes it, or when it holds no
// whole entry.
bool ReadSlot(TSlot& slot, TSlot& copy) {
  std::atomic_ref<uint64_t> seq(slot.Seq);
  const uint64_t before = seq.load(std::memory_order_acquire);
  if (before == 0 || (before & 1) != 0) return false;
  std::memcpy(&copy, &slot, sizeof(TSlot));
  std::atomic_thread_fence(std::memory_order_acquire);
  return seq.load(std::memory_order_relaxed) == before && SlotSum(copy) == copy.Sum;
}

// Fills the slot through `fill` unless another process is writing it: false then.
template <typename Fill>
bool WriteSlot(TRegion& region, TSlot& slot, Fill fill) {
  std::atomic_ref<uint64_t> seq(slot.Seq);
  uint64_t before = seq.load(std::memory_order_acquire);
  if ((before & 1) != 0 ||
      !seq.compare_exchange_strong(before, before + 1, std::memory_order_acq_rel))
    return false;
  std::atomic_thread_fence(std::memory_order_release);
  fill(slot);
  slot.Written = std::atomic_ref<uint64_t>(region.Clock).fetch_add(1) + 1;
  slot.Sum = SlotSum(slot);
  seq.store(before + 2, std::memory_order_release);
  return true;
}

}  // namespace

void OfferIndexWalk(const TDBFBuiltIndex& known) {
  if (known.Tags.empty() || known.Tags.size() > kMaxTagText ||
      known.KeyCounts.size() > kMaxTags || known.UnorderedTags.size() > kMaxTags ||
      known.Stamp.Size < 0)
    return;
  std::lock_guard<std::mutex> lock(RegionLock);
  TRegion* region = SharedRegion();
  if (region == nullptr) return;
  const uint64_t nameHash = HashBytes(known.Name.data(), known.Name.size());
  auto fill = [&](TSlot& slot) {
    slot.NameHash = nameHash;
    slot.Size = known.Stamp.Size;
    slot.ModifiedNs = known.Stamp.ModifiedNs;
    slot.ChangedNs = known.Stamp.ChangedNs;
    slot.Inode = known.Stamp.Inode;
    slot.Device = known.Stamp.Device;
    slot.TagTextBytes = static_cast<uint32_t>(known.Tags.size());
    slot.CountCount = static_cast<uint32_t>(known.KeyCounts.size());
    slot.UnorderedCount = static_cast<uint32_t>(known.UnorderedTags.size());
    slot.Reserved = 0;
    std::copy(known.KeyCounts.begin(), known.KeyCounts.end(), slot.Counts);
    std::copy(known.UnorderedTags.begin(), known.UnorderedTags.end(), slot.Unordered);
    std::memcpy(slot.TagText, known.Tags.data(), known.Tags.size());
  };
  // The file's own slot (an older stamp of it), else the one filled longest ago.
  TSlot* target = nullptr;
  uint64_t oldest = UINT64_MAX;
  for (TSlot& slot : region->Slots) {
    const uint64_t seq = std::atomic_ref<uint64_t>(slot.Seq).load(std::memory_order_acquire);
    if ((seq & 1) != 0) continue;
    const uint64_t written = seq == 0 ? 0 : slot.Written;
    if (seq != 0 && slot.NameHash == nameHash) {
      target = &slot;
      break;
    }
    if (written < oldest) {
      oldest = written;
      target = &slot;
    }
  }
  if (target != nullptr) WriteSlot(*region, *target, fill);
}

bool FindOfferedIndexWalk(const std::string& name, const TFileStamp& stamp,
                          TDBFBuiltIndex& found) {
  if (stamp.Size < 0) return false;
  std::lock_guard<std::mutex> lock(RegionLock);
  TRegion* region = SharedRegion();
  if (region == nullptr) return false;
  const uint64_t nameHash = HashBytes(name.data(), name.size());
  thread_local TSlot copy;
  for (TSlot& slot : region->Slots) {
    // The key is looked at in place first: only a slot that may hold it is copied and checked.
    if (std::atomic_ref<uint64_t>(slot.NameHash).load(std::memory_order_relaxed) != nameHash ||
        !ReadSlot(slot, copy) || !SameFileAt(copy, nameHash, stamp) ||
        copy.TagTextBytes == 0 || copy.TagTextBytes > kMaxTagText ||
        copy.CountCount > kMaxTags || copy.UnorderedCount > kMaxTags)
      continue;
    found.Name = name;
    found.Stamp = stamp;
    found.Tags.assign(copy.TagText, copy.TagTextBytes);
    found.KeyCounts.assign(copy.Counts, copy.Counts + copy.CountCount);
    found.UnorderedTags.assign(copy.Unordered, copy.Unordered + copy.UnorderedCount);
    return true;
  }
  return false;
}

void WithdrawIndexWalks(const std::string& name) {
  std::lock_guard<std::mutex> lock(RegionLock);
  TRegion* region = SharedRegion();
  if (region == nullptr) return;
  const uint64_t nameHash = HashBytes(name.data(), name.size());
  for (TSlot& slot : region->Slots) {
    if (std::atomic_ref<uint64_t>(slot.NameHash).load(std::memory_order_relaxed) != nameHash)
      continue;
    // One another process is filling now is left to it.
    WriteSlot(*region, slot, [](TSlot& s) {
      s.NameHash = 0;
      s.Size = -1;
      s.TagTextBytes = 0;
      s.CountCount = 0;
      s.UnorderedCount = 0;
    });
  }
}

}  // namespace travo

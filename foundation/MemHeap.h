// The two allocators under every in-memory record set: the item block manager that hands out
// record items (an item header followed by one record buffer), and the string heap that holds the
// reference-counted buffers behind the heap-held text and byte values of record buffers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <unordered_set>

namespace travo {

// ---------------------------------------------------------------------------------------------
// Raw memory of the record store (Marshal.AllocBuffer). Every block, heap buffer and blob piece
// comes from here; exhausted memory raises EOutOfMemory.
void* AllocMemDataBuffer(size_t size);
void* ReallocMemDataBuffer(void* buffer, size_t size);
void FreeMemDataBuffer(void* buffer) noexcept;

// Small allocations of the record store that come and go by the row (blob objects, their
// contents, short blob pieces, variant objects): cut from 64 KB slabs by size class rather than
// taken from the system heap one by one, so that a fetch neither pays the heap's bookkeeping per
// value nor touches fresh pages for every block of rows. A slab whose last allocation is freed
// waits for reuse, up to a bound, before it goes back to the system. `size` of a free must be the
// size allocated; sizes above SmallBlockMax are the system heap's. Exhausted memory raises
// EOutOfMemory.
constexpr size_t SmallBlockMax = 256;
// Under the address sanitizer every block is the system heap's, so that a use after free or an
// overrun of one is caught there.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool SmallBlocksPooled = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool SmallBlocksPooled = false;
#else
constexpr bool SmallBlocksPooled = true;
#endif
#else
constexpr bool SmallBlocksPooled = true;
#endif
void* AllocSmallBlock(size_t size);
void FreeSmallBlock(void* block, size_t size) noexcept;

// ---------------------------------------------------------------------------------------------
// Record items

// What is pending on an item in cached-updates mode.
enum TItemStatus : uint8_t { isUnmodified = 0, isUpdated = 1, isAppended = 2, isDeleted = 3 };

// The answer of an apply handler, and the result of the last apply of an item.
enum TUpdateRecAction : uint8_t {
  urFail = 0,
  urAbort = 1,
  urSkip = 2,
  urRetry = 3,
  urApplied = 4,
  urNone = 5,
  urSuspended = 6
};

// Cache of an item's filter test.
enum TItemFilterState : uint8_t { fsNotChecked = 0, fsNotOmitted = 1, fsOmitted = 2 };

// TItemHeader.Flag of an item in use and of a free item.
constexpr uint8_t ItemFlagUsed = 0xEE;
constexpr uint8_t ItemFlagFree = 0xDD;

struct TBlockHeader;

// The header of every record item; the item's record buffer follows the header directly
// (TBlockManager::GetRecordPtr). Items are C++ objects in aligned storage, so the header has the
// natural layout of its fields and every item starts on an 8-byte boundary.
struct TItemHeader {
  TBlockHeader* Block;     // block that holds the item
  TItemHeader* Prior;      // previous item of the record list / the free list
  TItemHeader* Next;       // next item of the record list / the free list
  TItemHeader* Rollback;   // item with the record before a pending cached change, or nullptr
  uint8_t Status;          // TItemStatus
  uint8_t UpdateResult;    // TUpdateRecAction
  int32_t Order;           // position among the visible items, relative to RecNoOffset
  int32_t OrigOrder;       // Order saved by the first sort
  uint8_t Flag;            // ItemFlagUsed / ItemFlagFree
  uint8_t FilterResult;    // TItemFilterState
  // Serial number of the current allocation of the item, unique within its block manager and
  // never 0: a remembered (item, Serial) pair tells a live item from a freed or reused one.
  uint64_t Serial;
};
using PItemHeader = TItemHeader*;

// The header of a block of items; the first item follows it directly.
struct TBlockHeader {
  uint16_t ItemCount;   // items in the block
  uint16_t UsedItems;   // items in use (counted by AllocItem and FreeItem)
  TBlockHeader* Prior;  // neighbour toward the head of the chain (newer), nullptr at the head
  TBlockHeader* Next;   // neighbour toward the tail (older), nullptr at the tail
};

static_assert(sizeof(TItemHeader) % 8 == 0, "items must stay 8-byte aligned");
static_assert(sizeof(TBlockHeader) % 8 == 0, "the first item must be 8-byte aligned");

// Hands out record items cut from blocks of DefaultItemCount items. Free items wait on one
// last-in, first-out list; a block goes back to the system as soon as its last item in use is
// freed. Linked blocks are chained from FirstBlock and freed by FreeAllBlocks; standalone blocks
// belong to the caller.
//
// The record part of an item is RecordSize bytes, padded to a multiple of 8 so that the next
// item header stays aligned. RecordSize must not change while blocks exist.
class TBlockManager {
 public:
  TBlockManager() = default;
  ~TBlockManager();
  TBlockManager(const TBlockManager&) = delete;
  TBlockManager& operator=(const TBlockManager&) = delete;

  // A new block of itemCount items with UsedItems 0 (items not initialised), linked at the head
  // of the chain unless standalone. A block above 2,147,483,647 bytes raises
  // "Memory can't be allocated for %s rows, size of %s each".
  void AllocBlock(TBlockHeader*& block, uint16_t itemCount, bool standalone = false);
  // Replaces a block by a new empty one of another item count at the same place in the chain
  // (item contents are not carried over).
  void ReallocBlock(TBlockHeader*& block, uint16_t itemCount);
  // Unlinks (unless standalone) and frees a block.
  void FreeBlock(TBlockHeader* block, bool standalone = false);
  // Frees every linked block and empties the free list; standalone blocks are not touched.
  void FreeAllBlocks();
  // A new linked block of DefaultItemCount items, all put on the free list.
  void AddFreeBlock();
  // For callers that fill a whole block at once (a record set's fetch): TakeBlock takes the
  // block's free items off the free list, so that every item is the caller's to overwrite (or the
  // block can be freed); ClaimBlockItems then marks items [0, used) in use with fresh serials and
  // puts the others on the free list.
  void TakeBlock(TBlockHeader* block);
  void ClaimBlockItems(TBlockHeader* block, int used);

  // An item in use from the free list (a new block when the list is empty). Prior, Next and the
  // record are left as they were; Serial gets a fresh number.
  void AllocItem(TItemHeader*& item);
  TItemHeader* AllocItem() {
    TItemHeader* item;
    AllocItem(item);
    return item;
  }
  // Gives an item of a linked block back; the block is freed with its last item in use.
  void FreeItem(TItemHeader* item);

  // Plain copies of RecordSize bytes between records and items.
  void PutRecord(TItemHeader* item, const void* record) const;
  void GetRecord(const TItemHeader* item, void* record) const;
  void CopyRecord(const TItemHeader* sourceItem, TItemHeader* destItem) const;
  static uint8_t* GetRecordPtr(TItemHeader* item) {
    return reinterpret_cast<uint8_t*>(item) + sizeof(TItemHeader);
  }
  static const uint8_t* GetRecordPtr(const TItemHeader* item) {
    return reinterpret_cast<const uint8_t*>(item) + sizeof(TItemHeader);
  }

  // Bytes from one item to the next in a block: the header plus the padded record.
  size_t ItemSize() const;
  // Item `index` (from 0) of a block.
  TItemHeader* BlockItem(TBlockHeader* block, int index) const;

  // True when `item` is an item in use of a linked block of this manager and still carries
  // `serial`, i.e. it was not freed (or freed and handed out again) since the serial was read.
  // Never reads memory that was given back; costs one walk over the block chain.
  bool IsItemLive(const TItemHeader* item, uint64_t serial) const;
  // Number of linked blocks freed so far. While it is unchanged, a remembered item's memory is
  // still valid to read (its Flag and Serial then tell whether it was reused).
  uint64_t FreedBlockCount() const { return FFreedBlocks; }

  int32_t RecordSize = 0;            // bytes of the record part of every item
  TItemHeader* FirstFree = nullptr;  // head of the free list
  TBlockHeader* FirstBlock = nullptr;  // head (newest) of the chain of linked blocks
  uint16_t DefaultItemCount = 25;    // items of a block made for the free list

 private:
  size_t BlockBytes(uint16_t itemCount) const;
  void UnlinkFree(TItemHeader* item);

  uint64_t FNextSerial = 1;
  uint64_t FFreedBlocks = 0;
};

// ---------------------------------------------------------------------------------------------
// String heap

constexpr int32_t HeapBlockSize = 16384;                     // one heap block
constexpr int32_t HeapBlockDataSize = HeapBlockSize - 8;     // after the link to the older block
constexpr int32_t HeapSmallClassCount = 250;                 // size classes of 8 .. 2000 bytes
constexpr int32_t HeapMaxSmallSize = 8 * HeapSmallClassCount;
constexpr int32_t HeapBufHeaderSize = 6;                     // capacity (Int32) + reference word
constexpr uint16_t HeapRefBase = 100;                        // reference word of a free buffer
constexpr uint16_t HeapRefMax = 0xFFFF;                      // 65435 references

// Holds the reference-counted buffers of heap-held values. A buffer is a 32-bit capacity, a
// 16-bit reference word (100 + references) and the data; the pointer handed out points at the
// data. Buffers up to 2000 bytes are cut from 16 KB blocks and recycled through 250 free lists by
// size class; larger ones come from the system heap one by one.
//
// The header is at an arbitrary (2-byte) alignment: read it with the static helpers, and read
// buffer contents with memcpy.
class TStringHeap {
 public:
  TStringHeap() { FFreeLists.fill(nullptr); }
  ~TStringHeap();
  TStringHeap(const TStringHeap&) = delete;
  TStringHeap& operator=(const TStringHeap&) = delete;

  // A buffer of at least `size` bytes with one reference (contents not cleared); nullptr when
  // size < 1.
  void* NewBuf(int32_t size);
  // Drops one reference (nullptr: nothing); the last one gives the buffer back.
  void DisposeBuf(void* buf);
  // Adds one reference (nullptr: nothing). A buffer already holding the most references the
  // 16-bit word can count raises instead of wrapping; use ShareBuf where a copy is acceptable.
  void AddRefStr(void* buf);
  // Another holder for buf: buf itself with one more reference, or, when its reference word is
  // full, a new buffer with a copy of its contents. nullptr gives nullptr.
  void* ShareBuf(void* buf);
  // A buffer holding `length` 8-bit characters and a terminating zero byte; a negative length
  // means up to the first zero byte. nullptr when text is nullptr.
  void* AllocStr(const char* text, int32_t length);
  // A buffer holding `length` UTF-16 units and a terminating zero unit; a negative length means up
  // to the first zero unit. nullptr when text is nullptr.
  void* AllocWideStr(const char16_t* text, int32_t length);
  // Frees every block and empties the free lists. Small buffers handed out are dangling
  // afterwards; large buffers stay valid until their last DisposeBuf.
  void Clear();

  // True after creation and after Clear, false from the first NewBuf: with Empty true, stored
  // buffer pointers are no longer released.
  bool Empty() const { return FEmpty; }
  // True once a buffer above 2000 bytes was taken since the last Clear: the owner must then
  // release its values one by one before Clear.
  bool HasLargeBuffers() const { return FHasLargeBuffers; }

  // The buffer's capacity and reference word, read from the header before its data.
  static int32_t BufCapacity(const void* buf) {
    int32_t value;
    std::memcpy(&value, static_cast<const uint8_t*>(buf) - HeapBufHeaderSize, sizeof value);
    return value;
  }
  static uint16_t BufRefWord(const void* buf) {
    uint16_t value;
    std::memcpy(&value, static_cast<const uint8_t*>(buf) - 2, sizeof value);
    return value;
  }
  // References held (reference word - 100).
  static int32_t BufRefCount(const void* buf) { return BufRefWord(buf) - HeapRefBase; }

 private:
  static void SetCapacity(uint8_t* data, int32_t capacity) {
    std::memcpy(data - HeapBufHeaderSize, &capacity, sizeof capacity);
  }
  static void SetRefWord(uint8_t* data, uint16_t word) { std::memcpy(data - 2, &word, sizeof word); }
  void PushFree(uint8_t* data, int32_t sizeClass);
  void NewBlock();

  std::array<uint8_t*, HeapSmallClassCount + 1> FFreeLists;  // entries 1..250 used
  int32_t FFreeSize = HeapBlockDataSize;  // bytes free at the end of the current block
  uint8_t* FRoot = nullptr;               // current block, chained to older ones
  bool FEmpty = true;
  bool FHasLargeBuffers = false;
  // Large buffers still handed out; the destructor frees those nobody gave back.
  std::unordered_set<uint8_t*> FLargeBuffers;
};

}  // namespace travo

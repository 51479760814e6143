#include "foundation/MemHeap.h"

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "foundation/CLRClasses.h"
#include "platform/Exceptions.h"
#include "platform/Format.h"

namespace travo {

namespace {

constexpr const char* SMemoryCantBeAllocated =
    "Memory can't be allocated for %s rows, size of %s each";
constexpr const char* SOutOfMemory = "Out of memory";
constexpr const char* SDisposeBufFailed = "DisposeBuf failed";
constexpr const char* SSmallTabFailed = "SmallTab in DisposeBuf failed";
constexpr const char* SAddRefStrFailed = "AddRefStr failed";
constexpr const char* STooManyReferences = "Too many references to a heap buffer";

constexpr int64_t kMaxBlockBytes = 0x7FFFFFFF;

size_t PaddedRecordSize(int32_t recordSize) {
  return (static_cast<size_t>(recordSize) + 7) & ~static_cast<size_t>(7);
}

}  // namespace

void* AllocMemDataBuffer(size_t size) { return Marshal::AllocBuffer(static_cast<int64_t>(size)); }

void* ReallocMemDataBuffer(void* buffer, size_t size) {
  return Marshal::ReallocBuffer(buffer, static_cast<int64_t>(size));
}

void FreeMemDataBuffer(void* buffer) noexcept { std::free(buffer); }  // as Marshal::FreeBuffer

// ---------------------------------------------------------------------------------------------
// Small blocks

namespace {

constexpr size_t kSlabBytes = 65536;       // a slab, aligned on its size: a block finds its slab
constexpr size_t kSmallGranule = 16;
constexpr size_t kSmallClasses = SmallBlockMax / kSmallGranule;
constexpr size_t kKeptEmptySlabs = 64;     // 4 MB of empty slabs wait for the next fetch

struct TSlab {
  TSlab* Prior;      // neighbours in the class's list of slabs with free blocks
  TSlab* Next;
  void* FreeList;    // blocks freed in this slab
  uint32_t Used;     // blocks handed out
  uint32_t Bump;     // offset of the first block never handed out
  uint32_t BlockSize;
  bool Listed;       // in the class's list
};
constexpr size_t kSlabHeader = (sizeof(TSlab) + kSmallGranule - 1) / kSmallGranule * kSmallGranule;

class TSmallPool {
 public:
  void* Alloc(size_t size) {
    const size_t cls = (size + kSmallGranule - 1) / kSmallGranule - 1;
    TLock lock(FLock);
    TSlab* slab = FPartial[cls];
    if (slab == nullptr) slab = NewSlab(cls);
    void* block;
    if (slab->FreeList != nullptr) {
      block = slab->FreeList;
      slab->FreeList = *static_cast<void**>(block);
    } else {
      block = reinterpret_cast<uint8_t*>(slab) + slab->Bump;
      slab->Bump += slab->BlockSize;
    }
    ++slab->Used;
    if (slab->FreeList == nullptr && slab->Bump + slab->BlockSize > kSlabBytes) Unlist(slab, cls);
    return block;
  }

  void Free(void* block) noexcept {
    auto* slab = reinterpret_cast<TSlab*>(reinterpret_cast<uintptr_t>(block) &
                                          ~static_cast<uintptr_t>(kSlabBytes - 1));
    const size_t cls = slab->BlockSize / kSmallGranule - 1;
    TLock lock(FLock);
    *static_cast<void**>(block) = slab->FreeList;
    slab->FreeList = block;
    if (--slab->Used == 0) {
      if (slab->Listed) Unlist(slab, cls);
      if (FEmpty.size() < kKeptEmptySlabs)
        FEmpty.push_back(slab);
      else
        std::free(slab);
      return;
    }
    // The slab freed into serves next: its blocks are the ones most likely still cached.
    if (FPartial[cls] == slab) return;
    if (slab->Listed) Unlist(slab, cls);
    List(slab, cls);
  }

 private:
  // A spin lock: the sections are a few instructions long and rarely contended.
  struct TLock {
    explicit TLock(std::atomic_flag& flag) : Flag(flag) {
      while (Flag.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
    }
    ~TLock() { Flag.clear(std::memory_order_release); }
    std::atomic_flag& Flag;
  };

  TSlab* NewSlab(size_t cls) {
    TSlab* slab;
    if (!FEmpty.empty()) {
      slab = FEmpty.back();
      FEmpty.pop_back();
    } else {
      slab = static_cast<TSlab*>(std::aligned_alloc(kSlabBytes, kSlabBytes));
      if (slab == nullptr) throw EOutOfMemory(SOutOfMemory);
    }
    slab->FreeList = nullptr;
    slab->Used = 0;
    slab->Bump = static_cast<uint32_t>(kSlabHeader);
    slab->BlockSize = static_cast<uint32_t>((cls + 1) * kSmallGranule);
    slab->Listed = false;
    List(slab, cls);
    return slab;
  }

  void List(TSlab* slab, size_t cls) noexcept {
    slab->Prior = nullptr;
    slab->Next = FPartial[cls];
    if (slab->Next) slab->Next->Prior = slab;
    FPartial[cls] = slab;
    slab->Listed = true;
  }

  void Unlist(TSlab* slab, size_t cls) noexcept {
    if (slab->Prior)
      slab->Prior->Next = slab->Next;
    else
      FPartial[cls] = slab->Next;
    if (slab->Next) slab->Next->Prior = slab->Prior;
    slab->Listed = false;
  }

  std::atomic_flag FLock = ATOMIC_FLAG_INIT;
  std::array<TSlab*, kSmallClasses> FPartial{};
  // Room for every kept slab from the start: Free may not allocate.
  std::vector<TSlab*> FEmpty = [] {
    std::vector<TSlab*> v;
    v.reserve(kKeptEmptySlabs);
    return v;
  }();
};

// Never destroyed: blocks may be freed by static destructors that run after this unit's.
union TLastingPool {
  TLastingPool() : Pool() {}
  ~TLastingPool() {}
  TSmallPool Pool;
};

TSmallPool& SmallPool() {
  static TLastingPool lasting;
  return lasting.Pool;
}

}  // namespace

void* AllocSmallBlock(size_t size) {
  if (!SmallBlocksPooled || size == 0 || size > SmallBlockMax)
    return AllocMemDataBuffer(size == 0 ? 1 : size);
  return SmallPool().Alloc(size);
}

void FreeSmallBlock(void* block, size_t size) noexcept {
  if (block == nullptr) return;
  if (!SmallBlocksPooled || size == 0 || size > SmallBlockMax) {
    FreeMemDataBuffer(block);
    return;
  }
  SmallPool().Free(block);
}

// ---------------------------------------------------------------------------------------------
// TBlockManager

TBlockManager::~TBlockManager() { FreeAllBlocks(); }

size_t TBlockManager::ItemSize() const {
  TRAVO_ASSERT(RecordSize >= 0);
  return sizeof(TItemHeader) + PaddedRecordSize(RecordSize);
}

// The block's byte count, formed in 64 bits whatever the item count: a size past the 32-bit
// range would otherwise wrap and give a block too small for its items.
size_t TBlockManager::BlockBytes(uint16_t itemCount) const {
  const int64_t bytes = static_cast<int64_t>(itemCount) * static_cast<int64_t>(ItemSize()) +
                        static_cast<int64_t>(sizeof(TBlockHeader));
  if (bytes > kMaxBlockBytes)
    throw Exception(Format(SMemoryCantBeAllocated,
                           {std::to_string(itemCount), std::to_string(RecordSize)}));
  return static_cast<size_t>(bytes);
}

TItemHeader* TBlockManager::BlockItem(TBlockHeader* block, int index) const {
  uint8_t* first = reinterpret_cast<uint8_t*>(block) + sizeof(TBlockHeader);
  return reinterpret_cast<TItemHeader*>(first + static_cast<size_t>(index) * ItemSize());
}

void TBlockManager::AllocBlock(TBlockHeader*& block, uint16_t itemCount, bool standalone) {
  const size_t bytes = BlockBytes(itemCount);
  block = static_cast<TBlockHeader*>(AllocMemDataBuffer(bytes));
  block->ItemCount = itemCount;
  block->UsedItems = 0;
  block->Prior = nullptr;
  block->Next = nullptr;
  if (standalone) return;
  block->Next = FirstBlock;
  if (FirstBlock) FirstBlock->Prior = block;
  FirstBlock = block;
}

void TBlockManager::ReallocBlock(TBlockHeader*& block, uint16_t itemCount) {
  const size_t bytes = BlockBytes(itemCount);
  TBlockHeader* fresh = static_cast<TBlockHeader*>(AllocMemDataBuffer(bytes));
  *fresh = *block;
  fresh->ItemCount = itemCount;
  fresh->UsedItems = 0;
  if (fresh->Prior) fresh->Prior->Next = fresh;
  if (fresh->Next) fresh->Next->Prior = fresh;
  if (FirstBlock == block) FirstBlock = fresh;
  FreeMemDataBuffer(block);
  block = fresh;
}

void TBlockManager::FreeBlock(TBlockHeader* block, bool standalone) {
  if (!block) return;
  if (!standalone) {
    if (block == FirstBlock) {
      FirstBlock = block->Next;
      if (FirstBlock) FirstBlock->Prior = nullptr;
    } else {
      if (block->Prior) block->Prior->Next = block->Next;
      if (block->Next) block->Next->Prior = block->Prior;
    }
    ++FFreedBlocks;
  }
  FreeMemDataBuffer(block);
}

void TBlockManager::FreeAllBlocks() {
  while (FirstBlock) FreeBlock(FirstBlock, false);
  FirstFree = nullptr;
}

void TBlockManager::AddFreeBlock() {
  TBlockHeader* block;
  AllocBlock(block, DefaultItemCount, false);
  for (int i = 0; i < block->ItemCount; ++i) {
    TItemHeader* item = BlockItem(block, i);
    item->Block = block;
    item->Flag = ItemFlagFree;
    item->Prior = nullptr;
    item->Next = FirstFree;
    item->Serial = 0;
    if (FirstFree) FirstFree->Prior = item;
    FirstFree = item;
  }
}

void TBlockManager::TakeBlock(TBlockHeader* block) {
  for (int i = 0; i < block->ItemCount; ++i) {
    TItemHeader* item = BlockItem(block, i);
    if (item->Flag == ItemFlagFree) UnlinkFree(item);
    item->Flag = 0;
  }
  block->UsedItems = 0;
}

void TBlockManager::ClaimBlockItems(TBlockHeader* block, int used) {
  TRAVO_ASSERT(used >= 0 && used <= block->ItemCount);
  for (int i = block->ItemCount; i-- > 0;) {
    TItemHeader* item = BlockItem(block, i);
    item->Block = block;
    item->Prior = nullptr;
    if (i < used) {
      item->Flag = ItemFlagUsed;
      item->Serial = FNextSerial++;
      item->Next = nullptr;
    } else {
      item->Flag = ItemFlagFree;
      item->Serial = 0;
      item->Next = FirstFree;
      if (FirstFree) FirstFree->Prior = item;
      FirstFree = item;
    }
  }
  block->UsedItems = static_cast<uint16_t>(used);
}

void TBlockManager::AllocItem(TItemHeader*& item) {
  if (!FirstFree) AddFreeBlock();
  item = FirstFree;
  TRAVO_ASSERT(item->Flag == ItemFlagFree);
  item->Flag = ItemFlagUsed;
  item->Serial = FNextSerial++;
  FirstFree = item->Next;
  if (FirstFree) FirstFree->Prior = nullptr;
  ++item->Block->UsedItems;
}

void TBlockManager::UnlinkFree(TItemHeader* item) {
  if (item == FirstFree) {
    FirstFree = item->Next;
    if (FirstFree) FirstFree->Prior = nullptr;
  } else {
    if (item->Prior) item->Prior->Next = item->Next;
    if (item->Next) item->Next->Prior = item->Prior;
  }
}

void TBlockManager::FreeItem(TItemHeader* item) {
  TRAVO_ASSERT(item->Flag == ItemFlagUsed);
  TBlockHeader* block = item->Block;
  if (block->UsedItems != 1) {
    item->Flag = ItemFlagFree;
    item->Prior = nullptr;
    item->Next = FirstFree;
    if (FirstFree) FirstFree->Prior = item;
    FirstFree = item;
    --block->UsedItems;
    return;
  }
  // The last item in use: every other item is on the free list; take them off and give the
  // whole block back. Check first so that a failed check leaves the lists intact.
  for (int i = 0; i < block->ItemCount; ++i) {
    TItemHeader* other = BlockItem(block, i);
    if (other != item) TRAVO_ASSERT(other->Flag == ItemFlagFree);
  }
  item->Flag = ItemFlagFree;
  for (int i = 0; i < block->ItemCount; ++i) {
    TItemHeader* other = BlockItem(block, i);
    if (other != item) UnlinkFree(other);
  }
  FreeBlock(block, false);
}

void TBlockManager::PutRecord(TItemHeader* item, const void* record) const {
  std::memcpy(GetRecordPtr(item), record, static_cast<size_t>(RecordSize));
}

void TBlockManager::GetRecord(const TItemHeader* item, void* record) const {
  std::memcpy(record, GetRecordPtr(item), static_cast<size_t>(RecordSize));
}

void TBlockManager::CopyRecord(const TItemHeader* sourceItem, TItemHeader* destItem) const {
  std::memmove(GetRecordPtr(destItem), GetRecordPtr(sourceItem), static_cast<size_t>(RecordSize));
}

bool TBlockManager::IsItemLive(const TItemHeader* item, uint64_t serial) const {
  if (!item || serial == 0) return false;
  const auto address = reinterpret_cast<uintptr_t>(item);
  const size_t itemSize = ItemSize();
  // Compare addresses as integers: the item is only dereferenced once it is known to lie on an
  // item boundary of a block that is still allocated.
  for (const TBlockHeader* block = FirstBlock; block; block = block->Next) {
    const uintptr_t first = reinterpret_cast<uintptr_t>(block) + sizeof(TBlockHeader);
    const uintptr_t end = first + static_cast<uintptr_t>(block->ItemCount) * itemSize;
    if (address < first || address >= end) continue;
    if ((address - first) % itemSize != 0) return false;
    return item->Flag == ItemFlagUsed && item->Serial == serial;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// TStringHeap

TStringHeap::~TStringHeap() {
  Clear();
  for (uint8_t* data : FLargeBuffers) FreeMemDataBuffer(data - HeapBufHeaderSize);
  FLargeBuffers.clear();
}

void TStringHeap::NewBlock() {
  uint8_t* block = static_cast<uint8_t*>(AllocMemDataBuffer(HeapBlockSize));
  std::memcpy(block, &FRoot, sizeof FRoot);  // link to the older block
  FRoot = block;
  FFreeSize = HeapBlockDataSize;
}

void TStringHeap::PushFree(uint8_t* data, int32_t sizeClass) {
  std::memcpy(data, &FFreeLists[sizeClass], sizeof(uint8_t*));
  FFreeLists[sizeClass] = data;
}

void* TStringHeap::NewBuf(int32_t size) {
  if (size < 1) return nullptr;
  FEmpty = false;
  const int32_t sizeClass = static_cast<int32_t>((static_cast<int64_t>(size) + 7) / 8);

  if (sizeClass > HeapSmallClassCount) {
    // Large: straight from the system heap, the size formed in size_t.
    uint8_t* raw = static_cast<uint8_t*>(
        AllocMemDataBuffer(static_cast<size_t>(size) + static_cast<size_t>(HeapBufHeaderSize)));
    uint8_t* data = raw + HeapBufHeaderSize;
    try {
      FLargeBuffers.insert(data);
    } catch (...) {
      FreeMemDataBuffer(raw);
      throw;
    }
    SetCapacity(data, size);
    SetRefWord(data, HeapRefBase + 1);
    FHasLargeBuffers = true;
    return data;
  }

  if (uint8_t* data = FFreeLists[sizeClass]) {
    std::memcpy(&FFreeLists[sizeClass], data, sizeof(uint8_t*));
    SetRefWord(data, HeapRefBase + 1);
    return data;
  }

  int32_t capacity = 8 * sizeClass;
  if (!FRoot) NewBlock();
  if (FFreeSize < capacity + HeapBufHeaderSize) {
    // The rest of the block, when it holds a buffer at all, becomes a free buffer of the largest
    // class that fits (class 1..249).
    if (FFreeSize >= 8 + HeapBufHeaderSize) {
      const int32_t restClass = (FFreeSize - HeapBufHeaderSize) / 8;
      uint8_t* rest = FRoot + HeapBlockSize - FFreeSize + HeapBufHeaderSize;
      SetCapacity(rest, 8 * restClass);
      SetRefWord(rest, HeapRefBase);
      PushFree(rest, restClass);
    }
    FFreeSize = 0;  // used up, also when the new block cannot be had
    NewBlock();
  }
  uint8_t* data = FRoot + HeapBlockSize - FFreeSize + HeapBufHeaderSize;
  FFreeSize -= capacity + HeapBufHeaderSize;
  if (FFreeSize < 8 + HeapBufHeaderSize) {
    // No room for another buffer: this one takes what it can of the rest, and the next buffer
    // starts a new block (taken then, so that running out of memory cannot strand this one).
    const int32_t extra = FFreeSize / 8 * 8;
    if (capacity + extra <= HeapMaxSmallSize) capacity += extra;
    FFreeSize = 0;
  }
  SetCapacity(data, capacity);
  SetRefWord(data, HeapRefBase + 1);
  return data;
}

void TStringHeap::DisposeBuf(void* buf) {
  if (!buf) return;
  uint8_t* data = static_cast<uint8_t*>(buf);
  const uint16_t word = BufRefWord(data);
  TRAVO_ASSERT_MSG(word >= HeapRefBase + 1, SDisposeBufFailed);
  if (word > HeapRefBase + 1) {
    SetRefWord(data, static_cast<uint16_t>(word - 1));
    return;
  }
  const int32_t capacity = BufCapacity(data);
  const int64_t sizeClass = (static_cast<int64_t>(capacity) + 7) / 8;
  TRAVO_ASSERT_MSG(sizeClass > 0, SSmallTabFailed);
  SetRefWord(data, HeapRefBase);
  if (sizeClass <= HeapSmallClassCount) {
    PushFree(data, static_cast<int32_t>(sizeClass));
  } else {
    FLargeBuffers.erase(data);
    FreeMemDataBuffer(data - HeapBufHeaderSize);
  }
}

void TStringHeap::AddRefStr(void* buf) {
  if (!buf) return;
  uint8_t* data = static_cast<uint8_t*>(buf);
  const uint16_t word = BufRefWord(data);
  TRAVO_ASSERT_MSG(word >= HeapRefBase + 1, SAddRefStrFailed);
  // The 16-bit word would wrap below 100 and the buffer be given back while still in use.
  if (word == HeapRefMax) throw Exception(STooManyReferences);
  SetRefWord(data, static_cast<uint16_t>(word + 1));
}

void* TStringHeap::ShareBuf(void* buf) {
  if (!buf) return nullptr;
  if (BufRefWord(buf) < HeapRefMax) {
    AddRefStr(buf);
    return buf;
  }
  const int32_t capacity = BufCapacity(buf);
  void* copy = NewBuf(capacity);
  std::memcpy(copy, buf, static_cast<size_t>(capacity));
  return copy;
}

void* TStringHeap::AllocStr(const char* text, int32_t length) {
  if (!text) return nullptr;
  size_t n = length < 0 ? std::strlen(text) : static_cast<size_t>(length);
  if (n >= static_cast<size_t>(INT32_MAX)) throw EOutOfMemory(SOutOfMemory);
  uint8_t* data = static_cast<uint8_t*>(NewBuf(static_cast<int32_t>(n + 1)));
  std::memcpy(data, text, n);
  data[n] = 0;
  return data;
}

void* TStringHeap::AllocWideStr(const char16_t* text, int32_t length) {
  if (!text) return nullptr;
  size_t n;
  if (length < 0) {
    n = 0;
    while (text[n] != 0) ++n;
  } else {
    n = static_cast<size_t>(length);
  }
  if (n >= static_cast<size_t>(INT32_MAX / 2)) throw EOutOfMemory(SOutOfMemory);
  uint8_t* data = static_cast<uint8_t*>(NewBuf(static_cast<int32_t>(2 * n + 2)));
  std::memcpy(data, text, 2 * n);
  data[2 * n] = 0;
  data[2 * n + 1] = 0;
  return data;
}

void TStringHeap::Clear() {
  if (FEmpty) return;
  while (FRoot) {
    uint8_t* older;
    std::memcpy(&older, FRoot, sizeof older);
    FreeMemDataBuffer(FRoot);
    FRoot = older;
  }
  FFreeSize = HeapBlockDataSize;
  FFreeLists.fill(nullptr);
  FEmpty = true;
  FHasLargeBuffers = false;
}

}  // namespace travo

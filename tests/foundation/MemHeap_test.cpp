#include "foundation/MemHeap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "platform/Exceptions.h"

namespace travo {
namespace {

// ---------------------------------------------------------------------------------------------
// TBlockManager

std::vector<TItemHeader*> FreeList(const TBlockManager& bm) {
  std::vector<TItemHeader*> items;
  for (TItemHeader* item = bm.FirstFree; item; item = item->Next) {
    if (item->Next) {
      EXPECT_EQ(item->Next->Prior, item);
    }
    items.push_back(item);
  }
  if (bm.FirstFree) {
    EXPECT_EQ(bm.FirstFree->Prior, nullptr);
  }
  return items;
}

int BlockCount(const TBlockManager& bm) {
  int n = 0;
  for (TBlockHeader* b = bm.FirstBlock; b; b = b->Next) ++n;
  return n;
}

bool InBlock(const TBlockManager& bm, const TBlockHeader* block, const TItemHeader* item) {
  const auto first = reinterpret_cast<uintptr_t>(block) + sizeof(TBlockHeader);
  const auto at = reinterpret_cast<uintptr_t>(item);
  return at >= first && at < first + 25 * bm.ItemSize();
}

TEST(MemHeapBlockManager, ItemsComeFromBlocksOf25LastItemFirst) {
  TBlockManager bm;
  bm.RecordSize = 13;  // odd: items must still be aligned and not overlap
  EXPECT_EQ(bm.ItemSize() % 8, 0u);

  TItemHeader* first = bm.AllocItem();
  ASSERT_EQ(BlockCount(bm), 1);
  TBlockHeader* block = bm.FirstBlock;
  EXPECT_EQ(block->ItemCount, 25);
  EXPECT_EQ(first, bm.BlockItem(block, 24));
  EXPECT_EQ(first->Block, block);
  EXPECT_EQ(first->Flag, ItemFlagUsed);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(first) % 8, 0u);

  std::vector<TItemHeader*> items{first};
  for (int i = 1; i < 25; ++i) items.push_back(bm.AllocItem());
  EXPECT_EQ(BlockCount(bm), 1);
  EXPECT_EQ(block->UsedItems, 25);
  EXPECT_EQ(bm.FirstFree, nullptr);
  for (int i = 0; i < 25; ++i) EXPECT_EQ(items[i], bm.BlockItem(block, 24 - i));

  TItemHeader* twentySixth = bm.AllocItem();
  EXPECT_EQ(BlockCount(bm), 2);
  EXPECT_EQ(twentySixth->Block, bm.FirstBlock);
  EXPECT_NE(bm.FirstBlock, block);
  EXPECT_EQ(FreeList(bm).size(), 24u);

  // Every record is its own 13 bytes: write all, read all back.
  items.push_back(twentySixth);
  for (size_t i = 0; i < items.size(); ++i) {
    uint8_t rec[13];
    std::memset(rec, static_cast<int>(i + 1), sizeof rec);
    bm.PutRecord(items[i], rec);
  }
  for (size_t i = 0; i < items.size(); ++i) {
    uint8_t rec[13];
    bm.GetRecord(items[i], rec);
    for (uint8_t b : rec) ASSERT_EQ(b, i + 1);
    EXPECT_EQ(items[i]->Flag, ItemFlagUsed);
  }
  bm.CopyRecord(items[3], items[7]);
  EXPECT_EQ(bm.GetRecordPtr(items[7])[12], 4);
}

TEST(MemHeapBlockManager, LastFreedItemFreesItsBlockWhateverTheOrder) {
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    TBlockManager bm;
    bm.RecordSize = 8;
    std::vector<TItemHeader*> items;
    for (int i = 0; i < 60; ++i) items.push_back(bm.AllocItem());  // three blocks, 15 free
    ASSERT_EQ(BlockCount(bm), 3);
    TBlockHeader* middle = bm.FirstBlock->Next;
    std::vector<TItemHeader*> ofMiddle;
    for (TItemHeader* it : items)
      if (it->Block == middle) ofMiddle.push_back(it);
    ASSERT_EQ(ofMiddle.size(), 25u);
    std::shuffle(ofMiddle.begin(), ofMiddle.end(), rng);

    for (int i = 0; i < 24; ++i) bm.FreeItem(ofMiddle[i]);
    EXPECT_EQ(BlockCount(bm), 3);
    EXPECT_EQ(middle->UsedItems, 1);
    EXPECT_EQ(FreeList(bm).size(), 15u + 24u);
    const uint64_t freedBefore = bm.FreedBlockCount();

    bm.FreeItem(ofMiddle[24]);
    EXPECT_EQ(BlockCount(bm), 2);
    EXPECT_EQ(bm.FreedBlockCount(), freedBefore + 1);
    std::vector<TItemHeader*> free = FreeList(bm);
    EXPECT_EQ(free.size(), 15u);  // only the newest block's spare items
    for (TItemHeader* it : free) EXPECT_FALSE(InBlock(bm, middle, it));
    // The chain skips the freed block in both directions.
    EXPECT_EQ(bm.FirstBlock->Next->Prior, bm.FirstBlock);
    EXPECT_EQ(bm.FirstBlock->Next->Next, nullptr);
  }
}

TEST(MemHeapBlockManager, ReuseIsLastInFirstOutAndSerialsTellStaleItems) {
  TBlockManager bm;
  bm.RecordSize = 4;
  TItemHeader* a = bm.AllocItem();
  TItemHeader* b = bm.AllocItem();
  const uint64_t serialA = a->Serial;
  EXPECT_NE(serialA, 0u);
  EXPECT_NE(serialA, b->Serial);
  EXPECT_TRUE(bm.IsItemLive(a, serialA));

  bm.FreeItem(a);
  EXPECT_EQ(a->Flag, ItemFlagFree);
  EXPECT_FALSE(bm.IsItemLive(a, serialA));
  TItemHeader* again = bm.AllocItem();
  EXPECT_EQ(again, a);  // the item just freed is handed out first
  EXPECT_FALSE(bm.IsItemLive(a, serialA)) << "a reused item must not pass as the old one";
  EXPECT_TRUE(bm.IsItemLive(again, again->Serial));

  // An item whose whole block was given back is recognised without touching its memory.
  bm.FreeItem(again);
  const uint64_t serialB = b->Serial;
  bm.FreeItem(b);
  EXPECT_EQ(bm.FirstBlock, nullptr);
  EXPECT_FALSE(bm.IsItemLive(b, serialB));
  EXPECT_FALSE(bm.IsItemLive(nullptr, 1));
}

TEST(MemHeapBlockManager, ChecksOfItemFlags) {
  TBlockManager bm;
  bm.RecordSize = 4;
  TItemHeader* a = bm.AllocItem();
  TItemHeader* b = bm.AllocItem();
  bm.FreeItem(a);
  EXPECT_THROW(bm.FreeItem(a), EAssertionFailed);  // already free
  bm.FirstFree->Flag = ItemFlagUsed;                 // a corrupted free-list head
  EXPECT_THROW(bm.AllocItem(), EAssertionFailed);
  bm.FirstFree->Flag = ItemFlagFree;
  // The last used item of a block while another item claims to be in use.
  bm.BlockItem(bm.FirstBlock, 0)->Flag = ItemFlagUsed;
  EXPECT_THROW(bm.FreeItem(b), EAssertionFailed);
  EXPECT_EQ(BlockCount(bm), 1);
  bm.BlockItem(bm.FirstBlock, 0)->Flag = ItemFlagFree;
  bm.FreeItem(b);
  EXPECT_EQ(BlockCount(bm), 0);
}

TEST(MemHeapBlockManager, OversizedBlocksFailWithTheirCountAndRecordSize) {
  struct Case {
    uint16_t items;
    int32_t recordSize;
  };
  // 201 items of 11,000,000 bytes; 200 items as well (the size is checked for every count, a
  // 32-bit product would wrap); and the 16-bit item count at its limit.
  for (const Case c : {Case{201, 11000000}, Case{200, 11000000}, Case{65535, 40000}}) {
    TBlockManager bm;
    bm.RecordSize = c.recordSize;
    TBlockHeader* block = nullptr;
    try {
      bm.AllocBlock(block, c.items, false);
      FAIL() << "no error for " << c.items;
    } catch (const EAssertionFailed&) {
      FAIL() << "wrong class";
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message, "Memory can't be allocated for " + std::to_string(c.items) +
                               " rows, size of " + std::to_string(c.recordSize) + " each");
    }
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(bm.FirstBlock, nullptr);
  }
  // ReallocBlock checks the new size too and leaves the old block in place.
  TBlockManager bm;
  bm.RecordSize = 11000000;
  TBlockHeader* block = nullptr;
  bm.AllocBlock(block, 1, true);
  EXPECT_THROW(bm.ReallocBlock(block, 300), Exception);
  EXPECT_EQ(block->ItemCount, 1);
  bm.FreeBlock(block, true);
}

TEST(MemHeapBlockManager, LinkedStandaloneAndReallocatedBlocks) {
  TBlockManager bm;
  bm.RecordSize = 16;
  TBlockHeader *oldest, *middle, *newest, *alone;
  bm.AllocBlock(oldest, 3);
  bm.AllocBlock(middle, 3);
  bm.AllocBlock(newest, 3);
  bm.AllocBlock(alone, 5, true);
  EXPECT_EQ(bm.FirstBlock, newest);
  EXPECT_EQ(alone->Prior, nullptr);
  EXPECT_EQ(alone->Next, nullptr);
  EXPECT_EQ(middle->Prior, newest);
  EXPECT_EQ(middle->Next, oldest);

  bm.ReallocBlock(middle, 40);  // in the middle of the chain
  EXPECT_EQ(middle->ItemCount, 40);
  EXPECT_EQ(middle->UsedItems, 0);
  EXPECT_EQ(newest->Next, middle);
  EXPECT_EQ(oldest->Prior, middle);
  // Every item of the widened block is writable.
  for (int i = 0; i < 40; ++i) std::memset(bm.GetRecordPtr(bm.BlockItem(middle, i)), i, 16);

  bm.ReallocBlock(newest, 2);  // at the head
  EXPECT_EQ(bm.FirstBlock, newest);
  EXPECT_EQ(middle->Prior, newest);

  bm.ReallocBlock(alone, 50);  // standalone stays out of the chain
  EXPECT_EQ(BlockCount(bm), 3);

  bm.FreeBlock(middle);
  EXPECT_EQ(newest->Next, oldest);
  EXPECT_EQ(oldest->Prior, newest);
  bm.FreeAllBlocks();
  EXPECT_EQ(bm.FirstBlock, nullptr);
  EXPECT_EQ(bm.FirstFree, nullptr);
  bm.FreeBlock(alone, true);
}

// ---------------------------------------------------------------------------------------------
// TStringHeap

uintptr_t Addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// True when p lies in the heap block whose first buffer's data is `first` (link 8 bytes, then
// the first buffer's 6-byte header).
bool InBlockOf(const void* first, const void* p) {
  const uintptr_t start = Addr(first) - 14;
  return Addr(p) >= start && Addr(p) < start + HeapBlockSize;
}

TEST(MemHeapStringHeap, SizeClassesAndLargeBuffers) {
  TStringHeap heap;
  EXPECT_TRUE(heap.Empty());
  EXPECT_EQ(heap.NewBuf(0), nullptr);
  EXPECT_EQ(heap.NewBuf(-5), nullptr);
  EXPECT_TRUE(heap.Empty());

  struct Case {
    int32_t size;
    int32_t capacity;
  };
  for (const Case c : {Case{1, 8}, Case{8, 8}, Case{9, 16}, Case{1999, 2000}, Case{2000, 2000}}) {
    void* buf = heap.NewBuf(c.size);
    EXPECT_EQ(TStringHeap::BufCapacity(buf), c.capacity) << c.size;
    EXPECT_EQ(TStringHeap::BufRefWord(buf), 101);
    std::memset(buf, 0xAB, static_cast<size_t>(c.capacity));
  }
  EXPECT_FALSE(heap.Empty());
  EXPECT_FALSE(heap.HasLargeBuffers());

  void* large = heap.NewBuf(2001);
  EXPECT_EQ(TStringHeap::BufCapacity(large), 2001);  // exactly as asked
  EXPECT_TRUE(heap.HasLargeBuffers());
  std::memset(large, 1, 2001);

  heap.Clear();
  EXPECT_TRUE(heap.Empty());
  EXPECT_FALSE(heap.HasLargeBuffers());
  // A large buffer outlives Clear and is given back by its holder.
  EXPECT_EQ(static_cast<uint8_t*>(large)[2000], 1);
  heap.DisposeBuf(large);
  // One left unreleased is freed with the heap (the leak checker watches).
  std::memset(heap.NewBuf(5000), 2, 5000);
}

TEST(MemHeapStringHeap, AFullBlockLeavesItsRestOnAFreeList) {
  TStringHeap heap;
  std::vector<uint8_t*> bufs;
  for (int i = 0; i < 8; ++i) bufs.push_back(static_cast<uint8_t*>(heap.NewBuf(2000)));
  for (int i = 1; i < 8; ++i) EXPECT_EQ(Addr(bufs[i]) - Addr(bufs[i - 1]), 2006u);
  uint8_t* ninth = static_cast<uint8_t*>(heap.NewBuf(2000));
  // The 328 bytes left became a free buffer of class 40 (320 bytes) behind the eighth buffer.
  uint8_t* rest = static_cast<uint8_t*>(heap.NewBuf(315));
  EXPECT_EQ(rest, bufs[7] + 2006);
  EXPECT_EQ(TStringHeap::BufCapacity(rest), 320);
  EXPECT_EQ(TStringHeap::BufRefWord(rest), 101);
  EXPECT_FALSE(InBlockOf(bufs[0], ninth));
}

TEST(MemHeapStringHeap, TheLastBufferOfABlockTakesTheSpareBytes) {
  struct Case {
    int32_t last;       // request after eight buffers of 2000 (328 bytes left)
    int32_t capacity;   // capacity it gets
  };
  // 312 leaves 10 bytes: the buffer grows by 8; 320 leaves 2: nothing to add.
  for (const Case c : {Case{312, 320}, Case{320, 320}}) {
    TStringHeap heap;
    std::vector<uint8_t*> bufs;
    for (int i = 0; i < 8; ++i) bufs.push_back(static_cast<uint8_t*>(heap.NewBuf(2000)));
    uint8_t* last = static_cast<uint8_t*>(heap.NewBuf(c.last));
    EXPECT_EQ(last, bufs[7] + 2006);
    EXPECT_EQ(TStringHeap::BufCapacity(last), c.capacity);
    std::memset(last, 7, static_cast<size_t>(c.capacity));
    // The next buffer comes from a new block, not from the few bytes left.
    uint8_t* next = static_cast<uint8_t*>(heap.NewBuf(8));
    EXPECT_FALSE(InBlockOf(bufs[0], next));
  }
}

TEST(MemHeapStringHeap, ReferencesAndFreeListsByClass) {
  TStringHeap heap;
  void* a = heap.NewBuf(20);  // class 3
  void* b = heap.NewBuf(24);  // class 3
  void* c = heap.NewBuf(30);  // class 4
  heap.AddRefStr(a);
  EXPECT_EQ(TStringHeap::BufRefWord(a), 102);
  heap.DisposeBuf(a);
  EXPECT_EQ(TStringHeap::BufRefWord(a), 101);
  heap.DisposeBuf(a);
  EXPECT_EQ(TStringHeap::BufRefWord(a), 100);
  heap.DisposeBuf(b);
  heap.DisposeBuf(c);
  EXPECT_THROW(heap.DisposeBuf(a), EAssertionFailed);
  EXPECT_THROW(heap.AddRefStr(a), EAssertionFailed);
  heap.DisposeBuf(nullptr);
  heap.AddRefStr(nullptr);

  EXPECT_EQ(heap.NewBuf(17), b);  // last in, first out, within class 3 only
  EXPECT_EQ(heap.NewBuf(18), a);
  EXPECT_EQ(heap.NewBuf(32), c);
  EXPECT_EQ(TStringHeap::BufRefWord(c), 101);
}

TEST(MemHeapStringHeap, TheReferenceWordNeverWraps) {
  TStringHeap heap;
  for (int32_t size : {10, 3000}) {  // a small and a large buffer
    void* buf = heap.NewBuf(size);
    std::memset(buf, 0x5A, static_cast<size_t>(size));
    for (int i = 0; i < 65434; ++i) heap.AddRefStr(buf);
    EXPECT_EQ(TStringHeap::BufRefWord(buf), 65535);
    EXPECT_THROW(heap.AddRefStr(buf), Exception);
    EXPECT_EQ(TStringHeap::BufRefWord(buf), 65535);

    void* copy = heap.ShareBuf(buf);  // full: a copy with its own single reference
    ASSERT_NE(copy, buf);
    EXPECT_EQ(TStringHeap::BufRefWord(copy), 101);
    EXPECT_EQ(std::memcmp(copy, buf, static_cast<size_t>(size)), 0);
    heap.DisposeBuf(copy);

    heap.DisposeBuf(buf);
    EXPECT_EQ(heap.ShareBuf(buf), buf);  // room again: the same buffer
    for (int i = 0; i < 65435; ++i) heap.DisposeBuf(buf);
  }
  EXPECT_EQ(heap.ShareBuf(nullptr), nullptr);
}

TEST(MemHeapStringHeap, AllocStrAndAllocWideStr) {
  TStringHeap heap;
  EXPECT_EQ(heap.AllocStr(nullptr, 5), nullptr);
  EXPECT_EQ(heap.AllocWideStr(nullptr, 5), nullptr);

  auto* s = static_cast<char*>(heap.AllocStr("hello\0world", -1));
  EXPECT_STREQ(s, "hello");
  EXPECT_EQ(TStringHeap::BufCapacity(s), 8);
  auto* cut = static_cast<char*>(heap.AllocStr("abcdef", 3));
  EXPECT_STREQ(cut, "abc");
  auto* empty = static_cast<char*>(heap.AllocStr("xyz", 0));
  EXPECT_EQ(TStringHeap::BufCapacity(empty), 8);
  EXPECT_EQ(empty[0], 0);

  const char16_t text[] = u"h\u00e9llo";
  auto* w = static_cast<uint8_t*>(heap.AllocWideStr(text, -1));
  EXPECT_EQ(TStringHeap::BufCapacity(w), 16);  // 2 x 5 + 2 = 12 bytes, class 2
  EXPECT_EQ(std::memcmp(w, text, 12), 0);
  auto* w2 = static_cast<uint8_t*>(heap.AllocWideStr(text, 2));
  EXPECT_EQ(std::memcmp(w2, text, 4), 0);
  EXPECT_EQ(w2[4], 0);
  EXPECT_EQ(w2[5], 0);
}

// Random traffic: no buffer may overlap another while both are in use.
TEST(MemHeapStringHeap, RandomTrafficKeepsBuffersApart) {
  TStringHeap heap;
  std::mt19937 rng(12345);
  std::map<uint8_t*, std::pair<int32_t, uint8_t>> live;  // buffer -> (size, fill byte)
  uint8_t fill = 0;
  for (int step = 0; step < 20000; ++step) {
    if (live.size() < 300 && rng() % 3 != 0) {
      const int32_t size = rng() % 10 == 0 ? 1 + static_cast<int32_t>(rng() % 5000)
                                           : 1 + static_cast<int32_t>(rng() % 300);
      auto* buf = static_cast<uint8_t*>(heap.NewBuf(size));
      ASSERT_GE(TStringHeap::BufCapacity(buf), size);
      ASSERT_EQ(live.count(buf), 0u);
      ++fill;
      std::memset(buf, fill, static_cast<size_t>(size));
      live[buf] = {size, fill};
    } else if (!live.empty()) {
      auto it = live.begin();
      std::advance(it, rng() % live.size());
      for (int32_t i = 0; i < it->second.first; ++i) ASSERT_EQ(it->first[i], it->second.second);
      heap.DisposeBuf(it->first);
      live.erase(it);
    }
  }
  for (auto& [buf, info] : live) {
    for (int32_t i = 0; i < info.first; ++i) ASSERT_EQ(buf[i], info.second);
    heap.DisposeBuf(buf);
  }
}


// ---------------------------------------------------------------------------------------------
// Small blocks

TEST(MemHeapSmallBlocks, BlocksOfEachSizeNeverOverlapAndKeepTheirBytes) {
  // Sizes at the edges of the 16-byte classes and past the largest (the system heap's); enough
  // blocks of each to fill several 64 KB slabs.
  const size_t sizes[] = {1, 15, 16, 17, 100, 255, 256, 257, 4000};
  struct Held {
    uint8_t* Block;
    size_t Size;
    uint8_t Fill;
  };
  std::vector<Held> held;
  for (size_t size : sizes)
    for (int i = 0; i < (size > SmallBlockMax ? 50 : 3000); ++i) {
      auto* block = static_cast<uint8_t*>(AllocSmallBlock(size));
      ASSERT_NE(block, nullptr);
      EXPECT_EQ(Addr(block) % 8, 0u) << size;
      const auto fill = static_cast<uint8_t>(held.size() * 7 + 1);
      std::memset(block, fill, size);
      held.push_back({block, size, fill});
    }
  std::vector<Held> sorted = held;
  std::sort(sorted.begin(), sorted.end(),
            [](const Held& a, const Held& b) { return a.Block < b.Block; });
  for (size_t i = 1; i < sorted.size(); ++i)
    ASSERT_GE(Addr(sorted[i].Block), Addr(sorted[i - 1].Block) + sorted[i - 1].Size);

  // Every other block freed and asked for again: the survivors keep their bytes, and a freed
  // small block is the next one handed out for its class.
  std::vector<Held> kept;
  for (size_t i = 0; i < held.size(); ++i) {
    if (i % 2 == 0) {
      kept.push_back(held[i]);
      continue;
    }
    FreeSmallBlock(held[i].Block, held[i].Size);
    if (SmallBlocksPooled && held[i].Size <= SmallBlockMax) {
      auto* again = static_cast<uint8_t*>(AllocSmallBlock(held[i].Size));
      EXPECT_EQ(again, held[i].Block) << held[i].Size;
      std::memset(again, 0xEE, held[i].Size);
      FreeSmallBlock(again, held[i].Size);
    }
  }
  for (const Held& h : kept) {
    for (size_t k = 0; k < h.Size; ++k) ASSERT_EQ(h.Block[k], h.Fill) << h.Size;
    FreeSmallBlock(h.Block, h.Size);
  }
  FreeSmallBlock(nullptr, 16);  // nothing
}
}  // namespace
}  // namespace travo

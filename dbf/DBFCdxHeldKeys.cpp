// The keys of the records a statement appends to a .cdx table, kept aside (see
// TCDXFile::HoldKey) and put into their tags together: key by key, each insert descends the
// tree and scans a leaf, and a leaf filled by inserts alone is split about every other time it
// takes one. Sorted, the keys that fill an empty tag (a table loaded) become a tree built at
// once, each node written once and full; into a tree that holds keys they go in its order.
#include <algorithm>
#include <cstring>

#include "dbf/DBFCdx.h"
#include "dbf/DBFCdxNode.h"
#include "dbf/DBFIndexJournal.h"
#include "platform/Endian.h"

namespace travo {

using namespace cdx;

namespace {

// The most keys, and key bytes, kept aside over every tag before they are merged.
constexpr size_t kMaxHeldKeys = size_t{1} << 17;
constexpr size_t kMaxHeldKeyBytes = size_t{4} << 20;

}  // namespace

bool TCDXFile::HoldKey(int32_t tag, int32_t recNo, std::span<const uint8_t> key) {
  // Only the keys of appended records while the pages are held (WriteDirtyPages, at the
  // statement's end, merges what is kept), and only for a tag that refuses nothing and keeps
  // every key: the others search the tag for each key anyway. A table that lets a failing index
  // go must see the failure in the change that causes it.
  if (!DeferWrites || !GathersAppendedKeys || MergingHeldKeys_ || tag < 0 ||
      Table.IgnoreIndexErrors || IsTagUnique(tag) || KeepsFirstOfKey(tag))
    return false;
  if (HeldKeys_.size() <= static_cast<size_t>(tag)) HeldKeys_.resize(static_cast<size_t>(tag) + 1);
  THeldKeys& held = HeldKeys_[static_cast<size_t>(tag)];
  held.Keys.insert(held.Keys.end(), key.begin(), key.end());
  held.RecNos.push_back(recNo);
  ++HeldKeyCount_;
  HeldKeyBytes_ += key.size();
  if (HeldKeyCount_ >= kMaxHeldKeys || HeldKeyBytes_ >= kMaxHeldKeyBytes) MergeHeldKeys();
  return true;
}

void TCDXFile::MergeHeldKeys() {
  for (size_t tag = 0; tag < HeldKeys_.size() && HeldKeyCount_ != 0; ++tag)
    MergeHeldKeysOf(static_cast<int32_t>(tag));
}

void TCDXFile::MergeHeldKeysOf(int32_t tag) {
  if (MergingHeldKeys_ || tag < 0 || static_cast<size_t>(tag) >= HeldKeys_.size() ||
      HeldKeys_[static_cast<size_t>(tag)].RecNos.empty())
    return;
  // The keys leave the buffer before the first goes in: a failure part-way forgets the rest, as
  // a failure of the statement's key-by-key inserts would have left them out.
  THeldKeys& held = HeldKeys_[static_cast<size_t>(tag)];
  THeldKeys batch;
  batch.Keys.swap(held.Keys);
  batch.RecNos.swap(held.RecNos);
  HeldKeyCount_ -= batch.RecNos.size();
  HeldKeyBytes_ -= batch.Keys.size();
  // The pages changed are held as the statement's inserts would have held them, whoever asks.
  struct TMerging {
    TCDXFile& File;
    bool Defer;
    ~TMerging() {
      File.MergingHeldKeys_ = false;
      File.DeferWrites = Defer;
    }
  } merging{*this, DeferWrites};
  MergingHeldKeys_ = true;
  DeferWrites = true;
  // The keys were counted as InsertKey held them: a failure here leaves them uncounted.
  TKeyCountChange change(*this, tag);
  SortBatch(tag, batch);
  if (TagIsEmpty(tag)) {
    // A tag filled by the statement from nothing (a table loaded): built as REINDEX builds it,
    // each node once and as full as it holds.
    BuildFromBatch(tag, batch);
    change.Done(0);
    return;
  }
  // Keys after each other in the tree's order find the nodes of the one before in the caches.
  const size_t k = static_cast<size_t>(GetTagKeyLength(tag));
  for (size_t i = 0; i < batch.RecNos.size(); ++i)
    InsertIntoTree(tag, batch.RecNos[i], std::span<const uint8_t>(batch.Keys.data() + i * k, k));
  change.Done(0);
}

void TCDXFile::SortBatch(int32_t tag, THeldKeys& batch) {
  const size_t k = static_cast<size_t>(GetTagKeyLength(tag));
  const size_t n = batch.RecNos.size();
  const uint8_t* keys = batch.Keys.data();
  bool byBytes = true;
  for (size_t i = 0; i < n && byBytes; ++i)
    byBytes = KeyOrdersAsBytes(tag, std::span<const uint8_t>(keys + i * k, k));
  // Keys that order as bytes are sorted by the eight bytes after those all of them share, side
  // by side with their places (the keys themselves are read only where those bytes are equal).
  size_t shared = byBytes ? k : 0;
  for (size_t i = 1; i < n && shared > 0; ++i) {
    const uint8_t* key = keys + i * k;
    if (std::memcmp(keys, key, shared) == 0) continue;
    size_t same = 0;
    while (same < shared && keys[same] == key[same]) ++same;
    shared = same;
  }
  const size_t inPrefix = byBytes ? std::min<size_t>(8, k - shared) : 0;
  // One allocation per merge, given back with it.
  std::vector<TSortEntry> entries(n);
  for (size_t i = 0; i < n; ++i) {
    uint8_t prefix[8] = {};
    std::memcpy(prefix, keys + i * k + shared, inPrefix);
    entries[i] = {LoadBE64(prefix), static_cast<uint32_t>(i)};
  }
  // The tree's order: CompareKeys, then the record number.
  const char type = GetTagKeyType(tag);
  const size_t restAt = shared + inPrefix;
  const auto rest = static_cast<int32_t>(k - restAt);
  std::sort(entries.begin(), entries.end(), [&](const TSortEntry& a, const TSortEntry& b) {
    if (a.Prefix != b.Prefix) return a.Prefix < b.Prefix;
    const uint8_t* x = keys + size_t{a.Index} * k;
    const uint8_t* y = keys + size_t{b.Index} * k;
    const int32_t c = byBytes ? CompareKeyBytesInline(x + restAt, y + restAt, rest)
                              : CompareKeys(x, y, type, static_cast<int32_t>(k));
    return c != 0 ? c < 0 : batch.RecNos[a.Index] < batch.RecNos[b.Index];
  });
  // The entries go to their places in the batch itself, a cycle of moves at a time (each entry
  // marked in place once it is where it belongs).
  TBytes key(k);
  for (size_t i = 0; i < n; ++i) {
    if (entries[i].Index == i) continue;
    std::memcpy(key.data(), batch.Keys.data() + i * k, k);
    const int32_t recNo = batch.RecNos[i];
    for (size_t to = i;;) {
      const size_t from = entries[to].Index;
      entries[to].Index = static_cast<uint32_t>(to);
      if (from == i) {
        std::memcpy(batch.Keys.data() + to * k, key.data(), k);
        batch.RecNos[to] = recNo;
        break;
      }
      std::memcpy(batch.Keys.data() + to * k, batch.Keys.data() + from * k, k);
      batch.RecNos[to] = batch.RecNos[from];
      to = from;
    }
  }
}

bool TCDXFile::TagIsEmpty(int32_t tag) {
  const uint8_t* root = NodeBytes(RootOf(tag, 0));
  return IsLeafNode(root) && NodeCount(root) == 0;
}

void TCDXFile::BuildFromBatch(int32_t tag, const THeldKeys& sorted) {
  // The nodes go after the end of the file (the root, where the header leads, is written as a
  // held page); nothing cached may stand for the bytes there.
  const int64_t end = IndexStreamSize(*Stream);
  DecodedTag_ = -2;
  TBytes uppers;
  BuildLeafLevel(tag, sorted.Keys, sorted.RecNos, uppers);
  BuildInteriorLevels(tag, uppers);
  DecodedTag_ = -2;
  for (int64_t at = end; at < IndexStreamSize(*Stream); at += CDXNodeSize)
    DropCachedPage(static_cast<int32_t>(at));
}

void TCDXFile::ForgetHeldKeys() {
  for (THeldKeys& held : HeldKeys_) {
    held.Keys.clear();
    held.RecNos.clear();
  }
  HeldKeyCount_ = 0;
  HeldKeyBytes_ = 0;
}

}  // namespace travo

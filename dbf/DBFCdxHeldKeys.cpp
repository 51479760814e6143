// Keys kept aside while a statement holds the pages of a .cdx file (see TCDXFile::HoldKey): a
// statement that appends many rows puts each key on some leaf of a large tree, one descent and
// one leaf scan per key, all over memory. Kept aside and merged in key order, the keys after
// each other land on the same leaf, which stays in the processor's caches with the nodes above
// it.
#include <algorithm>
#include <cstring>

#include "dbf/DBFCdx.h"
#include "dbf/DBFCdxNode.h"
#include "dbf/DBFIndexJournal.h"

namespace travo {

using namespace cdx;

namespace {

// The most keys kept aside over every tag before they are merged: the buffers' memory stays a
// few MiB at the longest keys.
constexpr size_t kMaxHeldKeys = size_t{1} << 17;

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
  if (++HeldKeyCount_ >= kMaxHeldKeys) MergeHeldKeys();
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
  SortBatch(tag, batch);
  batch = THeldKeys();
  // The sorted copy goes with the merge, whichever way it ends.
  struct TSorted {
    THeldKeys& Keys;
    ~TSorted() { Keys = THeldKeys(); }
  } sorted{Merging_};
  if (TagIsEmpty(tag)) {
    // A tag filled by the statement from nothing (a table loaded): built as REINDEX builds it,
    // each node once and as full as it holds.
    BuildFromBatch(tag, Merging_);
    return;
  }
  // Keys after each other in the tree's order find the nodes of the one before in the caches.
  const size_t k = static_cast<size_t>(GetTagKeyLength(tag));
  for (size_t i = 0; i < Merging_.RecNos.size(); ++i)
    InsertIntoTree(tag, Merging_.RecNos[i],
                   std::span<const uint8_t>(Merging_.Keys.data() + i * k, k));
}

void TCDXFile::SortBatch(int32_t tag, const THeldKeys& batch) {
  const size_t k = static_cast<size_t>(GetTagKeyLength(tag));
  const size_t n = batch.RecNos.size();
  const uint8_t* keys = batch.Keys.data();
  bool byBytes = true;
  for (size_t i = 0; i < n && byBytes; ++i)
    byBytes = KeyOrdersAsBytes(tag, std::span<const uint8_t>(keys + i * k, k));
  const char type = GetTagKeyType(tag);
  MergeOrder_.resize(n);
  for (size_t i = 0; i < n; ++i) MergeOrder_[i] = static_cast<uint32_t>(i);
  // The tree's order: CompareKeys, then the record number.
  std::sort(MergeOrder_.begin(), MergeOrder_.end(), [&](uint32_t a, uint32_t b) {
    const uint8_t* x = keys + size_t{a} * k;
    const uint8_t* y = keys + size_t{b} * k;
    const int32_t c = byBytes ? CompareKeyBytesInline(x, y, static_cast<int32_t>(k))
                              : CompareKeys(x, y, type, static_cast<int32_t>(k));
    return c != 0 ? c < 0 : batch.RecNos[a] < batch.RecNos[b];
  });
  Merging_.Keys.resize(n * k);
  Merging_.RecNos.resize(n);
  for (size_t i = 0; i < n; ++i) {
    std::memcpy(Merging_.Keys.data() + i * k, keys + size_t{MergeOrder_[i]} * k, k);
    Merging_.RecNos[i] = batch.RecNos[MergeOrder_[i]];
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
}

}  // namespace travo

// A compound index tag built at once from its sorted entries: leaves packed as full as their
// compression allows, then each interior level over the one below, every node written once at
// the end of the file, the root last at the offset the tag's header names.
#include <algorithm>
#include <cstring>
#include <vector>

#include "dbf/DBFCdx.h"
#include "dbf/DBFIndexJournal.h"
#include "platform/Endian.h"
#include "platform/Exceptions.h"
#include "platform/Format.h"

namespace travo {

namespace {

constexpr int32_t kNodeSize = 512;
constexpr int32_t kInteriorRoom = 500;  // entry bytes of an interior node
constexpr int32_t kLeafRoom = 488;      // bytes of a leaf after its head
constexpr size_t kNodesPerWrite = 256;  // nodes written together
constexpr const char* SFileTooLarge = "Index file %s cannot grow past 2 GiB";
constexpr const char* SCompressNode = "Error compressing node";
constexpr const char* SWriteNodes = "Write FPageSize exception";

// The bytes of one leaf entry's information, as BuildNode chooses them for the leaf's highest
// record number.
int32_t InfoBytesFor(uint32_t maxRecNo, int32_t countBits) {
  const int32_t recBits = TCDXFile::BitLength(std::max<uint32_t>(65535, maxRecNo));
  return (recBits + 2 * countBits + 7) / 8;
}

void StoreEntry(uint8_t* entry, const uint8_t* key, int32_t k, int32_t recNo, int32_t child) {
  std::memcpy(entry, key, static_cast<size_t>(k));
  StoreBE32(entry + k, static_cast<uint32_t>(recNo));
  StoreBE32(entry + k + 4, static_cast<uint32_t>(child));
}

}  // namespace

bool TCDXFile::BuildsTagsInBulk() { return true; }

bool TCDXFile::KeyOrdersAsBytes(int32_t tag, std::span<const uint8_t> key) {
  return OrdersAsBytes(GetTagKeyType(tag), key);
}

void TCDXFile::WriteNodesAt(int64_t at, const TBytes& nodes) {
  if (nodes.empty()) return;
  const auto count = static_cast<int64_t>(nodes.size());
  if (at + count > INT32_MAX) throw Exception(Format(SFileTooLarge, {FileName}));
  if (Stream->Seek(at, soBeginning) != at || Stream->Write(nodes.data(), count) != count)
    throw Exception(SWriteNodes);
}

void TCDXFile::BuildTag(int32_t tag, const TBytes& keys, const std::vector<int32_t>& recNos) {
  CheckTag(tag);
  WriteDirtyPages();
  DecodedTag_ = -2;
  // The keys of the tree, as a walk of it counts them (VerifyAll).
  if (TagKeyCounts.size() != TagInfos.size()) TagKeyCounts.assign(TagInfos.size(), -1);
  TagKeyCounts[static_cast<size_t>(tag)] = static_cast<int64_t>(recNos.size());
  if (recNos.empty()) return;  // CreateFile left the root an empty leaf
  TBytes uppers;
  BuildLeafLevel(tag, keys, recNos, uppers);
  BuildInteriorLevels(tag, uppers);
  DecodedTag_ = -2;
}

void TCDXFile::BuildLeafLevel(int32_t tag, const TBytes& keys, const std::vector<int32_t>& recNos,
                              TBytes& uppers) {
  const int32_t k = GetTagKeyLength(tag);
  const int32_t entryLength = GetEntryLength(tag);
  const uint8_t pad = GetTagKeyType(tag) == 'C' ? ' ' : 0;  // as BuildNode leaves them off
  const int32_t countBits = BitLength(static_cast<uint32_t>(k));
  const size_t n = recNos.size();
  // Where each leaf begins: entries are taken while their stored bytes and information fit.
  std::vector<size_t> starts;
  int32_t used = 0, count = 0;
  uint32_t maxRecNo = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* key = keys.data() + i * static_cast<size_t>(k);
    int32_t t = 0;
    while (t < k && key[k - 1 - t] == pad) ++t;
    int32_t d = 0;
    if (count > 0)
      while (d < k - t && key[d] == key[d - k]) ++d;
    const uint32_t recNo = static_cast<uint32_t>(recNos[i]);
    const uint32_t maxWith = std::max(maxRecNo, recNo);
    if (count > 0 &&
        used + (k - d - t) + (count + 1) * InfoBytesFor(maxWith, countBits) > kLeafRoom) {
      count = 0;
      used = 0;
      maxRecNo = 0;
      d = 0;
    }
    if (count == 0) starts.push_back(i);
    used += k - d - t;
    ++count;
    maxRecNo = std::max(maxRecNo, recNo);
  }
  starts.push_back(n);
  const size_t leaves = starts.size() - 1;
  const int64_t base = IndexStreamSize(*Stream);
  if (leaves > 1 && base + static_cast<int64_t>(leaves) * kNodeSize > INT32_MAX)
    throw Exception(Format(SFileTooLarge, {FileName}));
  TBytes entries, node, batch;
  uppers.assign(leaves * static_cast<size_t>(entryLength), 0);
  int64_t batchAt = base;
  for (size_t j = 0; j < leaves; ++j) {
    const size_t from = starts[j], to = starts[j + 1];
    entries.assign((to - from) * static_cast<size_t>(entryLength), 0);
    for (size_t i = from; i < to; ++i)
      StoreEntry(entries.data() + (i - from) * static_cast<size_t>(entryLength),
                 keys.data() + i * static_cast<size_t>(k), k, recNos[i], 0);
    const int32_t offset = static_cast<int32_t>(base + static_cast<int64_t>(j) * kNodeSize);
    const uint8_t* last = keys.data() + (to - 1) * static_cast<size_t>(k);
    StoreEntry(uppers.data() + j * static_cast<size_t>(entryLength), last, k, recNos[to - 1],
               offset);
    if (leaves == 1) {
      // The only leaf is the root, where the header leads.
      if (!BuildNode(tag, static_cast<uint16_t>(CDXRootNode | CDXLeafNode), -1, -1, entries, node))
        throw Exception(SCompressNode);
      WritePage(TagInfos[tag].RootNode, node);
      uppers.clear();
      return;
    }
    const int32_t left = j == 0 ? -1 : offset - kNodeSize;
    const int32_t right = j + 1 == leaves ? -1 : offset + kNodeSize;
    if (!BuildNode(tag, CDXLeafNode, left, right, entries, node)) throw Exception(SCompressNode);
    batch.insert(batch.end(), node.begin(), node.end());
    if (batch.size() >= kNodesPerWrite * kNodeSize || j + 1 == leaves) {
      WriteNodesAt(batchAt, batch);
      batchAt += static_cast<int64_t>(batch.size());
      batch.clear();
    }
  }
}

void TCDXFile::BuildInteriorLevels(int32_t tag, TBytes& uppers) {
  const int32_t entryLength = GetEntryLength(tag);
  const int32_t k = GetTagKeyLength(tag);
  const size_t perNode = static_cast<size_t>(kInteriorRoom / entryLength);
  TRAVO_ASSERT(perNode >= 2);
  TBytes entries, node, batch, next;
  while (!uppers.empty()) {
    const size_t count = uppers.size() / static_cast<size_t>(entryLength);
    if (count <= perNode) {
      // The root: its offset stays the one the header names.
      if (!BuildNode(tag, CDXRootNode, -1, -1, uppers, node)) throw Exception(SCompressNode);
      WritePage(TagInfos[tag].RootNode, node);
      return;
    }
    // As many nodes as the level needs, the entries shared out evenly among them.
    const size_t nodes = (count + perNode - 1) / perNode;
    const int64_t base = IndexStreamSize(*Stream);
    if (base + static_cast<int64_t>(nodes) * kNodeSize > INT32_MAX)
      throw Exception(Format(SFileTooLarge, {FileName}));
    next.assign(nodes * static_cast<size_t>(entryLength), 0);
    int64_t batchAt = base;
    size_t from = 0;
    for (size_t j = 0; j < nodes; ++j) {
      const size_t take = count / nodes + (j < count % nodes ? 1 : 0);
      entries.assign(uppers.begin() + static_cast<ptrdiff_t>(from * entryLength),
                     uppers.begin() + static_cast<ptrdiff_t>((from + take) * entryLength));
      from += take;
      const int32_t offset = static_cast<int32_t>(base + static_cast<int64_t>(j) * kNodeSize);
      const int32_t left = j == 0 ? -1 : offset - kNodeSize;
      const int32_t right = j + 1 == nodes ? -1 : offset + kNodeSize;
      if (!BuildNode(tag, 0, left, right, entries, node)) throw Exception(SCompressNode);
      uint8_t* upper = next.data() + j * static_cast<size_t>(entryLength);
      std::memcpy(upper, entries.data() + entries.size() - static_cast<size_t>(entryLength),
                  static_cast<size_t>(k + 4));
      StoreBE32(upper + k + 4, static_cast<uint32_t>(offset));
      batch.insert(batch.end(), node.begin(), node.end());
      if (batch.size() >= kNodesPerWrite * kNodeSize || j + 1 == nodes) {
        WriteNodesAt(batchAt, batch);
        batchAt += static_cast<int64_t>(batch.size());
        batch.clear();
      }
    }
    uppers.swap(next);
  }
}

}  // namespace travo

// A production index tag built at once from its sorted entries: full leaves in tag order, then
// each interior level over the one below, the pages taken at the end of the file one after the
// other (each naming the page the tag took before it, as NewPage does) and written together; the
// root goes last to the page the tag's header names.
#include <algorithm>
#include <cstring>
#include <vector>

#include "dbf/DBFMdx.h"
#include "platform/Endian.h"
#include "platform/Exceptions.h"
#include "platform/Format.h"

namespace travo {

namespace {

constexpr int32_t kPageBlock = 1024;     // a key page
constexpr int64_t kMaxFileBytes = 0x7FFFFFFF;
constexpr size_t kPagesPerWrite = 128;   // key pages written together
constexpr const char* STooLarge = "The index file %s would pass its size limit of 2 GiB";
constexpr const char* SWritePages = "Write FPageSize exception";

// Entry i of a key page: a 4-byte pointer (record number or child page) at 8 + R * i, the key
// after it; the count in bytes 0-3, the page the tag took before this one in bytes 4-7.
void PutPageEntry(uint8_t* page, int32_t r, int32_t i, int32_t pointer, const uint8_t* key,
                  int32_t k) {
  uint8_t* at = page + 8 + static_cast<size_t>(r) * static_cast<size_t>(i);
  StoreLE32(at, static_cast<uint32_t>(pointer));
  if (key != nullptr) std::memcpy(at + 4, key, static_cast<size_t>(k));
}

// One level's nodes: the page of each and the last key of its subtree in tag order.
struct TLevel {
  std::vector<int32_t> Pages;
  std::vector<const uint8_t*> LastKeys;
};

}  // namespace

bool TMDXFile::BuildsTagsInBulk() { return true; }

bool TMDXFile::EmptyingCompacts() { return true; }

bool TMDXFile::KeyOrdersAsBytes(int32_t tag, std::span<const uint8_t> key) {
  // Text keys without zero bytes; the others compare as numbers.
  return TagGeometry(tag).KeyType == 'C' && std::memchr(key.data(), 0, key.size()) == nullptr;
}

void TMDXFile::BuildTag(int32_t tag, const TBytes& keys, const std::vector<int32_t>& recNos) {
  const Geometry g = TagGeometry(tag);
  WriteDirtyPages();
  const size_t n = recNos.size();
  // The keys of the tree, as a walk of it counts them (Verify).
  if (TagKeyCounts.size() != Tags.size()) TagKeyCounts.assign(Tags.size(), 0);
  TagKeyCounts[static_cast<size_t>(tag)] = static_cast<int64_t>(n);
  if (n == 0) return;  // CreateFile left the root an empty leaf
  const int32_t r = g.RecordLength, k = g.KeyLength, m = g.MaxKeys;
  // The tag's order: a descending tag holds the ascending sequence backwards (its inserts put a
  // key before the equal ones).
  auto keyAt = [&](size_t i) {
    const size_t at = g.Descending ? n - 1 - i : i;
    return keys.data() + at * static_cast<size_t>(k);
  };
  auto recAt = [&](size_t i) { return recNos[g.Descending ? n - 1 - i : i]; };
  uint8_t* h = TagHeaders[tag].Bytes.data();
  const int32_t root = GetTagRootPage(tag);
  int64_t next = LoadLE32(Header.data() + 32);
  if (next < FirstDataPage() || next * PageSize < FileSize())
    RaiseDamaged(Format("next free page %d lies inside the file", {next}));
  // Pages in file order, written in batches; the root waits for the last level.
  TBytes batch, rootPage;
  int64_t batchAt = next * PageSize;
  auto takePage = [&](bool isRoot) -> uint8_t* {
    if (isRoot) {
      rootPage.assign(kPageBlock, 0);
      return rootPage.data();
    }
    if ((next + 2) * PageSize > kMaxFileBytes) throw Exception(Format(STooLarge, {FileName}));
    batch.resize(batch.size() + kPageBlock, 0);
    uint8_t* page = batch.data() + batch.size() - kPageBlock;
    std::memcpy(page + 4, h + 252, 4);
    StoreLE32(h + 4, LoadLE32(h + 4) + 2);
    StoreLE32(h + 252, static_cast<uint32_t>(next));
    next += 2;
    return page;
  };
  auto flush = [&](bool always) {
    if (batch.empty() || (!always && batch.size() < kPagesPerWrite * kPageBlock)) return;
    WriteAt(batchAt, batch.data(), static_cast<int64_t>(batch.size()), SWritePages);
    batchAt += static_cast<int64_t>(batch.size());
    batch.clear();
  };
  // The leaves, each full but the last.
  TLevel level;
  const size_t leaves = (n + static_cast<size_t>(m) - 1) / static_cast<size_t>(m);
  for (size_t j = 0; j < leaves; ++j) {
    const int32_t page = leaves == 1 ? root : static_cast<int32_t>(next);
    uint8_t* p = takePage(leaves == 1);
    const size_t from = j * static_cast<size_t>(m), to = std::min(n, from + m);
    StoreLE32(p, static_cast<uint32_t>(to - from));
    for (size_t i = from; i < to; ++i)
      PutPageEntry(p, r, static_cast<int32_t>(i - from), recAt(i), keyAt(i), k);
    level.Pages.push_back(page);
    level.LastKeys.push_back(keyAt(to - 1));
    flush(false);
  }
  // Interior levels: a page over c children holds c - 1 keys (the last key of each child's
  // subtree but the last one's) and a final pointer; the children shared out evenly.
  const size_t fanOut = static_cast<size_t>(m) + 1;
  while (level.Pages.size() > 1) {
    const size_t c = level.Pages.size();
    const size_t pages = (c + fanOut - 1) / fanOut;
    TLevel above;
    size_t from = 0;
    for (size_t j = 0; j < pages; ++j) {
      const size_t take = c / pages + (j < c % pages ? 1 : 0);
      const int32_t page = pages == 1 ? root : static_cast<int32_t>(next);
      uint8_t* p = takePage(pages == 1);
      StoreLE32(p, static_cast<uint32_t>(take - 1));
      for (size_t i = 0; i < take; ++i)
        PutPageEntry(p, r, static_cast<int32_t>(i), level.Pages[from + i],
                     i + 1 < take ? level.LastKeys[from + i] : nullptr, k);
      above.Pages.push_back(page);
      above.LastKeys.push_back(level.LastKeys[from + take - 1]);
      from += take;
      flush(false);
    }
    level = std::move(above);
  }
  flush(true);
  WriteAt(static_cast<int64_t>(root) * PageSize, rootPage.data(), kPageBlock, SWritePages);
  // The header as the first insert leaves it (MarkFirstKey), with the pages taken.
  h[20] = 2;
  h[246] = 1;
  WriteTagHeader(tag);
  StoreLE32(Header.data() + 32, static_cast<uint32_t>(next));
  WriteFileHeader();
  LeafPage_ = 0;
  ClearBlockCache();
}

}  // namespace travo

// A key put into a compressed leaf where its bytes lie: the place found by a scan that rebuilds
// no key, the entry and the one after it re-encoded, the other entries moved as a block.
#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "dbf/DBFCdx.h"
#include "dbf/DBFCdxNode.h"
#include "platform/Exceptions.h"

namespace travo {

using namespace cdx;

// Where the new entry goes, and what the scan learnt of the entries around it.
struct TCDXFile::TLeafPlace {
  int32_t Pos = 0;                     // the first entry the new one does not sort after
  int32_t Top = CDXNodeSize;           // where the stored bytes of the entry at Pos end
  int32_t Shared = 0;                  // leading bytes the new key shares with the entry before
  int32_t NextShared = 0;              // ... with the entry at Pos
  int32_t NextDup = 0, NextTrail = 0;  // the counts of the entry at Pos
  uint32_t NextRecNo = 0;
  int32_t Scanned = 0;                 // the entries the scan read
  int32_t Position = CDXNodeSize;      // where the stored bytes of the last entry read begin
  // Compared as bytes; else on keys rebuilt whole, the entry at Pos in Next.
  bool ByBytes = false;
  uint8_t Buffers[2][CDXMaxKeyLength];
  uint8_t* Next = Buffers[1];
};

namespace {

// The fields of an entry's information (no trailing count where its shift is out of reach).
struct TInfoFields {
  int32_t DupShift, TrailShift;
  uint64_t DupMask, TrailMask, InfoMask;
  int32_t Dup(uint64_t info) const { return static_cast<int32_t>((info >> DupShift) & DupMask); }
  int32_t Trail(uint64_t info) const {
    return static_cast<int32_t>((info >> TrailShift) & TrailMask);
  }
};

template <typename Layout>
TInfoFields InfoFieldsOf(const Layout& layout) {
  const int32_t trailShift = layout.RecBits + layout.DupBits;
  return {layout.RecBits, trailShift < 64 ? trailShift : 0, layout.DupMask,
          trailShift < 64 ? layout.TrailMask : 0, layout.InfoMask};
}

}  // namespace

void TCDXFile::CheckLeafEntry(int32_t i, int32_t dup, int32_t trail, int64_t at, int32_t k,
                              int64_t infoEnd) {
  // The checks DecodeNode makes of each entry, in its order.
  if (dup + trail > k || (i == 0 && dup > 0))
    RaiseDamaged("a leaf key has impossible compression counts");
  if (at - (k - dup - trail) < infoEnd) RaiseDamaged("leaf keys overlap their key information");
}

void TCDXFile::ScanLeafPlace(int32_t tag, const uint8_t* p, const TLeafLayout& layout,
                             std::span<const uint8_t> key, int32_t recNo, TLeafPlace& place,
                             int32_t from, int32_t fromShared, int32_t fromPosition) {
  const int32_t k = GetTagKeyLength(tag);
  const char type = GetTagKeyType(tag);
  const int32_t n = layout.Count;
  const int32_t ib = layout.InfoBytes;
  const int64_t infoEnd = LeafInfoAt(n, ib);
  const uint8_t pad = type == 'C' ? ' ' : 0;
  const TInfoFields fields = InfoFieldsOf(layout);
  // The scan finds the place of the new entry: the first entry it does not sort after. Keys
  // are compared by how many leading bytes they share with the new key (Shared: with the entry
  // before; NextShared: with the entry at the place), which is all the re-encoding needs too,
  // so no key is rebuilt. A text key with zero bytes is compared as text, on keys rebuilt whole.
  if (!KnownKeyType(type)) CompareKeys(key.data(), key.data(), type, k);  // refused
  const bool byBytes = OrdersAsBytes(type, key.first(static_cast<size_t>(k)));
  TRAVO_ASSERT(from == 0 || byBytes);
  // Kept in locals through the loop, handed to `place` at its end.
  int32_t pos = n, top = fromPosition, shared = fromShared, nextShared = 0, nextDup = 0,
          nextTrail = 0;
  uint32_t nextRecNo = 0;
  uint8_t* previous = place.Buffers[0];
  uint8_t* current = place.Buffers[1];
  int32_t position = fromPosition;
  int32_t i = from;
  for (; i < n && pos == n; ++i) {
    const uint64_t info = LeafInfo(p, i, ib, fields.InfoMask);
    const uint32_t entryRecNo = static_cast<uint32_t>(info) & layout.RecMask;
    const int32_t dup = fields.Dup(info);
    const int32_t trail = fields.Trail(info);
    const int32_t stored = k - dup - trail;
    // Checked in line; the call only raises (the check is made once per entry scanned).
    if (stored < 0 || (i == 0 && dup > 0) || position - stored < infoEnd) [[unlikely]]
      CheckLeafEntry(i, dup, trail, position, k, infoEnd);
    const int32_t end = position;
    position -= stored;
    int32_t c = 0, match = 0;
    if (byBytes) {
      if (dup > shared) {
        // The entry repeats the byte where the new key went past the entry before it: the
        // new key sorts after this one too, sharing as much with it.
        top = position;
        continue;
      }
      // The leading bytes up to dup are the new key's too; the rest are stored, then padding.
      const uint8_t* bytes = p + position;  // key bytes dup on
      const int32_t storedEnd = k - trail;
      match = dup;
      while (match < storedEnd && key[match] == bytes[match - dup]) ++match;
      if (match < storedEnd) {
        c = key[match] < bytes[match - dup] ? -1 : 1;
      } else {
        while (match < k && key[match] == pad) ++match;
        if (match < k) c = key[match] < pad ? -1 : 1;
      }
    } else {
      if (dup > 0) std::memcpy(current, previous, static_cast<size_t>(dup));
      std::memcpy(current + dup, p + position, static_cast<size_t>(stored));
      std::memset(current + dup + stored, pad, static_cast<size_t>(trail));
      c = CompareKeys(key.data(), current, type, k);
      while (match < k && key[match] == current[match]) ++match;
    }
    if (c == 0) {
      const uint32_t mine = static_cast<uint32_t>(recNo);
      c = mine < entryRecNo ? -1 : (mine > entryRecNo ? 1 : 0);
    }
    if (!byBytes && c > 0) std::swap(previous, current);  // `current` ends as the next entry
    if (c <= 0) {
      pos = i;
      top = end;
      nextShared = match;
      nextDup = dup;
      nextTrail = trail;
      nextRecNo = entryRecNo;
    } else {
      shared = match;
      top = position;
    }
  }
  place.Pos = pos;
  place.Top = top;
  place.Shared = shared;
  place.NextShared = nextShared;
  place.NextDup = nextDup;
  place.NextTrail = nextTrail;
  place.NextRecNo = nextRecNo;
  place.Scanned = i;
  place.Position = position;
  place.ByBytes = byBytes;
  place.Next = current;
}

int32_t TCDXFile::LeafKeysLow(const uint8_t* p, const TLeafLayout& layout, int32_t k,
                              int32_t from, int32_t position) {
  // Past the place only the extent of the keys is wanted: their counts are summed, and checked
  // as a whole (one by one again, for the message, when they fail).
  const int32_t n = layout.Count, ib = layout.InfoBytes;
  const int64_t infoEnd = LeafInfoAt(n, ib);
  const TInfoFields fields = InfoFieldsOf(layout);
  int32_t low = position;
  bool impossible = false;
  for (int32_t i = from; i < n; ++i) {
    const uint64_t info = LeafInfo(p, i, ib, fields.InfoMask);
    const int32_t dup = fields.Dup(info), trail = fields.Trail(info);
    impossible |= dup + trail > k;
    low -= k - dup - trail;
  }
  if (impossible || low < infoEnd) {
    low = position;
    for (int32_t i = from; i < n; ++i) {
      const uint64_t info = LeafInfo(p, i, ib, fields.InfoMask);
      CheckLeafEntry(i, fields.Dup(info), fields.Trail(info), low, k, infoEnd);
      low -= k - fields.Dup(info) - fields.Trail(info);
    }
  }
  return low;
}

bool TCDXFile::PutLeafEntry(int32_t tag, uint8_t* p, const TLeafLayout& layout,
                            std::span<const uint8_t> key, int32_t recNo, const TLeafPlace& place,
                            int32_t low) {
  const int32_t k = GetTagKeyLength(tag);
  const uint8_t pad = GetTagKeyType(tag) == 'C' ? ' ' : 0;
  const int32_t n = layout.Count, ib = layout.InfoBytes, pos = place.Pos, top = place.Top;
  const int32_t trailShift = layout.RecBits + layout.DupBits;
  const int64_t infoEnd = LeafInfoAt(n, ib);
  // The new entry: its bytes after those it shares with the entry before it, before its
  // trailing blanks (zeros).
  int32_t trail = 0;
  while (trail < k && key[k - 1 - trail] == pad) ++trail;
  const int32_t dup = pos > 0 ? std::min(place.Shared, k - trail) : 0;
  const int32_t stored = k - dup - trail;
  // The entry after it shares its leading bytes with the new key now.
  int32_t nextNewDup = 0, nextStored = 0, nextNewStored = 0;
  if (pos < n) {
    nextNewDup = std::min(place.NextShared, k - place.NextTrail);
    nextStored = k - place.NextDup - place.NextTrail;
    nextNewStored = k - nextNewDup - place.NextTrail;
  }
  const int32_t newLow = low - stored - (nextNewStored - nextStored);
  const int64_t newInfoEnd = infoEnd + ib;
  // A value fits its field when the node's mask keeps it and its bits hold it.
  auto fits = [](int64_t value, uint32_t mask, int32_t bits) {
    return value <= int64_t{mask} && (bits >= 32 || value < (int64_t{1} << bits));
  };
  if (!fits(recNo, layout.RecMask, layout.RecBits) || !fits(dup, layout.DupMask, layout.DupBits) ||
      !fits(trail, layout.TrailMask, layout.TrailBits) || (trail > 0 && trailShift >= 64) ||
      (pos < n && !fits(nextNewDup, layout.DupMask, layout.DupBits)) || newLow < newInfoEnd ||
      n >= 0xFFFF)
    return false;
  // The keys from the entry after the new one on move down (or up) as a block: those after the
  // next entry as they stand, the next entry from its new first stored byte, then the new key.
  uint8_t moved[CDXNodeSize];
  const int32_t behind = (pos < n ? top - nextStored : top) - low;
  std::memcpy(moved, p + low, static_cast<size_t>(behind));
  // The next entry's bytes from nextNewDup on. Compared by bytes, it shares at least as many
  // with the new key as with the entry before (else the scan went past it), so they are among
  // its stored ones, which begin with its byte NextDup at top - nextStored; compared as text,
  // it was rebuilt whole.
  if (place.ByBytes) {
    TRAVO_ASSERT(pos == n || nextNewDup >= place.NextDup);
    std::memcpy(moved + behind, p + top - nextStored + (nextNewDup - place.NextDup),
                static_cast<size_t>(nextNewStored));
  } else {
    std::memcpy(moved + behind, place.Next + nextNewDup, static_cast<size_t>(nextNewStored));
  }
  std::memcpy(moved + behind + nextNewStored, key.data() + dup, static_cast<size_t>(stored));
  std::memcpy(p + newLow, moved, static_cast<size_t>(behind + nextNewStored + stored));
  std::memmove(p + LeafInfoAt(pos + 1, ib), p + LeafInfoAt(pos, ib),
               static_cast<size_t>(n - pos) * ib);
  StoreLeafInfo(p, pos, ib,
                uint64_t{static_cast<uint32_t>(recNo)} | (uint64_t(dup) << layout.RecBits) |
                    (trail > 0 ? uint64_t(trail) << trailShift : 0));
  if (pos < n)
    StoreLeafInfo(p, pos + 1, ib,
                  uint64_t{place.NextRecNo} | (uint64_t(nextNewDup) << layout.RecBits) |
                      (place.NextTrail > 0 ? uint64_t(place.NextTrail) << trailShift : 0));
  std::memset(p + newInfoEnd, 0, static_cast<size_t>(newLow - newInfoEnd));
  SetNodeCount(p, n + 1);
  SetLeafFree(p, static_cast<int32_t>(newLow - newInfoEnd));
  return true;
}

void TCDXFile::CheckLeafInsert(int32_t tag, const TBytes& before, const uint8_t* node,
                               std::span<const uint8_t> key, int32_t recNo, int32_t pos) {
  // The node reads back as the old entries with the new one at pos, and where the node was as
  // a full rebuild writes it, it still is.
  const int32_t k = GetTagKeyLength(tag);
  TBytes entries, expected;
  DecodeNode(entries, before, tag);
  const size_t entryLength = static_cast<size_t>(CDXEntryLength(k));
  expected = entries;
  TBytes entry(key.begin(), key.end());
  entry.resize(entryLength, 0);
  SetEntryRecNo(entry.data(), k, static_cast<uint32_t>(recNo));
  expected.insert(expected.begin() + static_cast<int64_t>(pos * entryLength), entry.begin(),
                  entry.end());
  // The place itself: after the entry before it, not after the one after it (a scan that began
  // past the right place, or stopped short of it, puts the key out of order).
  const int32_t count = static_cast<int32_t>(expected.size() / entryLength);
  const char type = GetTagKeyType(tag);
  auto entryAt = [&](int32_t i) { return expected.data() + static_cast<size_t>(i) * entryLength; };
  auto sortsBefore = [&](const uint8_t* a, const uint8_t* b) {
    const int32_t c = CompareKeys(a, b, type, k);
    return c < 0 || (c == 0 && EntryRecNo(a, k) < EntryRecNo(b, k));
  };
  TRAVO_ASSERT_MSG(pos == 0 || sortsBefore(entryAt(pos - 1), entryAt(pos)),
                   "an in-place leaf insert put the key after a key it sorts before");
  TRAVO_ASSERT_MSG(pos + 1 == count || !sortsBefore(entryAt(pos + 1), entryAt(pos)),
                   "an in-place leaf insert put the key before a key it sorts after");
  CheckLeafChange(tag, before, entries, expected, node, "insert");
}

void TCDXFile::CheckLeafChange(int32_t tag, const TBytes& before, const TBytes& entries,
                               const TBytes& expected, const uint8_t* node, const char* change) {
  TBytes after, rebuilt;
  DecodeNodeBytes(after, node, tag);
  const std::string what = std::string("an in-place leaf ") + change;
  TRAVO_ASSERT_MSG(after == expected, (what + " changed other entries").c_str());
  const uint16_t attributes = NodeAttributes(before.data());
  const int32_t left = NodeLeft(before.data());
  const int32_t right = NodeRight(before.data());
  bool canonical = false;
  try {
    canonical = BuildNode(tag, attributes, left, right, entries, rebuilt) && rebuilt == before;
  } catch (const Exception&) {
    // Record numbers another writer stored wider than a rebuild takes: no rebuild to compare.
  }
  if (canonical) {
    TRAVO_ASSERT_MSG(BuildNode(tag, attributes, left, right, expected, rebuilt) &&
                         std::memcmp(rebuilt.data(), node, CDXNodeSize) == 0,
                     (what + " differs from the node rebuilt").c_str());
  }
}

int32_t TCDXFile::InsertIntoLeaf(int32_t tag, TBytes& node, std::span<const uint8_t> key,
                                 int32_t recNo) {
  TRAVO_ASSERT(node.size() == static_cast<size_t>(CDXNodeSize));
  return InsertIntoLeaf(tag, node.data(), key, recNo);
}

int32_t TCDXFile::InsertIntoLeaf(int32_t tag, uint8_t* p, std::span<const uint8_t> key,
                                 int32_t recNo) {
  const int32_t k = GetTagKeyLength(tag);
  TRAVO_ASSERT(static_cast<int64_t>(key.size()) == k && recNo > 0 && IsLeafNode(p));
  TLeafLayout layout;
  ReadLeafLayout(p, layout);
  TLeafPlace place;
  ScanLeafPlace(tag, p, layout, key, recNo, place);
  const int32_t low = LeafKeysLow(p, layout, k, place.Scanned, place.Position);
#ifndef NDEBUG
  const TBytes before(p, p + CDXNodeSize);
#endif
  if (!PutLeafEntry(tag, p, layout, key, recNo, place, low)) return -1;
#ifndef NDEBUG
  CheckLeafInsert(tag, before, p, key, recNo, place.Pos);
#endif
  return place.Pos;
}

// Removal -------------------------------------------------------------------------------------------

void TCDXFile::RebuildLeafKey(const uint8_t* p, const TLeafLayout& layout, int32_t k,
                              uint8_t pad, int32_t entry, uint8_t* key) {
  // The entries up to `entry` were checked by the scan that asks for it.
  const TInfoFields fields = InfoFieldsOf(layout);
  int32_t position = CDXNodeSize;
  for (int32_t i = 0; i <= entry; ++i) {
    const uint64_t info = LeafInfo(p, i, layout.InfoBytes, fields.InfoMask);
    const int32_t dup = fields.Dup(info), trail = fields.Trail(info);
    const int32_t stored = k - dup - trail;
    position -= stored;
    std::memcpy(key + dup, p + position, static_cast<size_t>(stored));
    std::memset(key + dup + stored, pad, static_cast<size_t>(trail));
  }
}

int32_t TCDXFile::RemoveFromLeaf(int32_t tag, uint8_t* p, std::span<const uint8_t> key,
                                 int32_t recNo) {
  const int32_t k = GetTagKeyLength(tag);
  TRAVO_ASSERT(static_cast<int64_t>(key.size()) == k && recNo > 0);
  if (!IsLeafNode(p)) return -1;
  TLeafLayout layout;
  ReadLeafLayout(p, layout);
  const int32_t n = layout.Count, ib = layout.InfoBytes;
  if (n < 2) return -1;
  const TInfoFields fields = InfoFieldsOf(layout);
  // The entries left keep the node's widths only where a rebuild gives them the same: those of
  // their highest record number (see BuildNode).
  const int32_t countBits = BitLength(static_cast<uint32_t>(k));
  if (layout.DupBits != countBits || layout.TrailBits != countBits) return -1;
  const int64_t infoEnd = LeafInfoAt(n, ib);
  const uint8_t pad = GetTagKeyType(tag) == 'C' ? ' ' : 0;
  // The scan rebuilds no key: it counts the leading bytes each entry shares with `key` (an
  // entry's first `dup` bytes are those of the entry before), as far as the entry after the one
  // taken out; past it only the record numbers are read.
  int32_t position = CDXNodeSize;
  int32_t pos = -1, top = 0, start = 0;
  int32_t shared = 0;               // what the entry before shares with `key`
  int32_t before = 0, after = 0;    // ... the entries before and after the one taken out
  uint32_t maxRest = 0;
  // Past the keys the removal needs only the highest record number left is read, and only until
  // it settles the widths a rebuild takes: once it asks for the node's bytes of information
  // (or more), no higher one the node can hold asks for other.
  auto infoBytesFor = [&](int32_t bits) { return (bits + 2 * countBits + 7) / 8; };
  const int32_t least = (ib - 1) * 8 - 2 * countBits + 1;  // the fewest bits that take ib bytes
  const bool settles = BitLength(layout.RecMask) + 2 * countBits <= ib * 8 &&
                       (infoBytesFor(16) >= ib || least <= 32);
  const uint32_t enough = infoBytesFor(16) >= ib ? 0 : uint32_t{1} << ((least - 1) & 31);
  for (int32_t i = 0; i < n; ++i) {
    const uint64_t info = LeafInfo(p, i, ib, fields.InfoMask);
    const uint32_t entryRecNo = static_cast<uint32_t>(info) & layout.RecMask;
    if (pos >= 0 && i > pos + 1) {
      maxRest = std::max(maxRest, entryRecNo);
      if (settles && maxRest >= enough) break;
      continue;
    }
    const int32_t dup = fields.Dup(info), trail = fields.Trail(info);
    const int32_t stored = k - dup - trail;
    if (stored < 0 || (i == 0 && dup > 0) || position - stored < infoEnd) [[unlikely]]
      CheckLeafEntry(i, dup, trail, position, k, infoEnd);
    const int32_t end = position;
    position -= stored;
    // An entry that repeats the byte where the entry before left `key` leaves it there too.
    int32_t match = shared;
    if (dup <= shared) {
      const uint8_t* bytes = p + position;  // key bytes dup on
      const int32_t storedEnd = k - trail;
      match = dup;
      while (match < storedEnd && key[match] == bytes[match - dup]) ++match;
      if (match == storedEnd)
        while (match < k && key[match] == pad) ++match;
    }
    if (pos < 0 && match == k && entryRecNo == static_cast<uint32_t>(recNo)) {
      if (i == n - 1) return -1;
      pos = i;
      top = end;
      start = position;
      before = shared;
    } else {
      if (pos >= 0) after = match;
      maxRest = std::max(maxRest, entryRecNo);
    }
    shared = match;
  }
  if (pos < 0) return -1;
  const int32_t needed = BitLength(std::max<uint32_t>(65535, maxRest));
  const int32_t infoBytes = (needed + 2 * countBits + 7) / 8;
  if (infoBytes != ib || std::min(32, infoBytes * 8 - 2 * countBits) != layout.RecBits) return -1;
  // The entry after the one taken out: its first NextDup bytes are `key`'s, the rest stored.
  const int32_t next = pos + 1;
  const uint64_t nextInfo = LeafInfo(p, next, ib, fields.InfoMask);
  const uint32_t nextRecNo = static_cast<uint32_t>(nextInfo) & layout.RecMask;
  const int32_t nextDup = fields.Dup(nextInfo), nextTrail = fields.Trail(nextInfo);
  const int32_t nextStored = k - nextDup - nextTrail;
  const int32_t nextStart = start - nextStored;
  auto nextByte = [&](int32_t j) {
    return j < nextDup ? key[j] : (j < k - nextTrail ? p[nextStart + j - nextDup] : pad);
  };
  // It shares with the entry before what both share with `key` where they share unequally much
  // of it; where equally much, the byte after may be the same in both (keys another program did
  // not keep in byte order), and the key before is rebuilt to tell.
  int32_t newDup = 0;
  if (pos > 0) {
    if (before != after || before == k) {
      newDup = std::min(std::min(before, after), k - nextTrail);
    } else {
      uint8_t previous[CDXMaxKeyLength];
      RebuildLeafKey(p, layout, k, pad, pos - 1, previous);
      newDup = std::min(before, k - nextTrail);
      while (newDup < k - nextTrail && previous[newDup] == nextByte(newDup)) ++newDup;
    }
  }
  const int32_t newStored = k - newDup - nextTrail;
  const int32_t low = LeafKeysLow(p, layout, k, next + 1, nextStart);
  const int32_t rest = nextStart - low;  // the keys after the next entry, moved as a block
  const int32_t newLow = top - newStored - rest;
  const int64_t newInfoEnd = infoEnd - ib;
  if (newLow < newInfoEnd) return -1;
  // The keys move after the information: they may take its last bytes, which move first.
  uint8_t moved[CDXNodeSize];
  std::memcpy(moved, p + low, static_cast<size_t>(rest));
  for (int32_t j = 0; j < newStored; ++j) moved[rest + j] = nextByte(newDup + j);
  std::memmove(p + LeafInfoAt(pos, ib), p + LeafInfoAt(next, ib),
               static_cast<size_t>(n - next) * ib);
  std::memcpy(p + newLow, moved, static_cast<size_t>(rest + newStored));
  const int32_t trailShift = layout.RecBits + layout.DupBits;
  StoreLeafInfo(p, pos, ib,
                uint64_t{nextRecNo} | (uint64_t(newDup) << layout.RecBits) |
                    (nextTrail > 0 && trailShift < 64 ? uint64_t(nextTrail) << trailShift : 0));
  std::memset(p + newInfoEnd, 0, static_cast<size_t>(newLow - newInfoEnd));
  SetNodeCount(p, n - 1);
  SetLeafFree(p, static_cast<int32_t>(newLow - newInfoEnd));
  return pos;
}

void TCDXFile::CheckLeafRemove(int32_t tag, const TBytes& before, const uint8_t* node,
                               std::span<const uint8_t> key, int32_t recNo, int32_t pos) {
  // The node reads back as the old entries without the one at pos, and where the node was as a
  // full rebuild writes it, it still is.
  const int32_t k = GetTagKeyLength(tag);
  const size_t entryLength = static_cast<size_t>(CDXEntryLength(k));
  TBytes entries;
  DecodeNode(entries, before, tag);
  // The entry taken out is the key and record number asked for.
  const uint8_t* gone = entries.data() + static_cast<size_t>(pos) * entryLength;
  TRAVO_ASSERT_MSG(std::memcmp(gone, key.data(), static_cast<size_t>(k)) == 0 &&
                       EntryRecNo(gone, k) == static_cast<uint32_t>(recNo),
                   "an in-place leaf removal took out another entry");
  TBytes expected = entries;
  expected.erase(expected.begin() + static_cast<int64_t>(pos * entryLength),
                 expected.begin() + static_cast<int64_t>((pos + 1) * entryLength));
  CheckLeafChange(tag, before, entries, expected, node, "removal");
}

bool TCDXFile::DeleteInLeaf(int32_t tag, int32_t recNo, std::span<const uint8_t> key) {
  if (!InsertPath_) InsertPath_.AddLevel();
  TIndexPathNode* leaf = InsertPath_.Root();
  leaf->Page = RootOf(tag, 0);
  leaf = DescendInterior(leaf, tag, key, recNo, false);
  TDirtyPages::TStamp stamp;
  uint8_t* held = HeldPageToChange(leaf->Page, stamp);
  uint8_t* p = held;
  if (p == nullptr) {
    const uint8_t* bytes = NodeBytes(leaf->Page);
    Work_.assign(bytes, bytes + CDXNodeSize);
    p = Work_.data();
  }
#ifndef NDEBUG
  const TBytes before(p, p + CDXNodeSize);
#endif
  const int32_t pos = RemoveFromLeaf(tag, p, key, recNo);
  if (held != nullptr && CountedLeaves_.size() > stamp.Place) {
    // The free count says where the stored keys end, as an insert into the held leaf takes it.
    uint64_t& counted = CountedLeaves_[stamp.Place];
    counted = pos >= 0 && counted == stamp.Was ? stamp.Now : 0;
  }
  if (pos < 0) return false;
#ifndef NDEBUG
  CheckLeafRemove(tag, before, p, key, recNo, pos);
#endif
  if (held == nullptr) WritePage(leaf->Page, Work_);
  return true;
}

// Held leaves ------------------------------------------------------------------------------------

int32_t TCDXFile::InsertIntoHeldLeaf(int32_t tag, uint8_t* p, const TDirtyPages::TStamp& stamp,
                                     std::span<const uint8_t> key, int32_t recNo) {
  // As InsertIntoLeaf, but for the low end of the stored keys: once every entry of the leaf was
  // checked and its free count found to say where they end, the count says it while the leaf is
  // changed only here (each insert writes it so).
  const int32_t k = GetTagKeyLength(tag);
  TRAVO_ASSERT(static_cast<int64_t>(key.size()) == k && recNo > 0 && IsLeafNode(p));
  if (CountedLeaves_.size() <= stamp.Place) CountedLeaves_.resize(stamp.Place + 1, 0);
  uint64_t& counted = CountedLeaves_[stamp.Place];
  const bool known = counted == stamp.Was;
  counted = 0;
  TLeafLayout layout;
  ReadLeafLayout(p, layout);
  TLeafPlace place;
  int32_t from = 0, shared = 0, position = CDXNodeSize;
  const char type = GetTagKeyType(tag);
  const bool byBytes = KnownKeyType(type) && OrdersAsBytes(type, key.first(static_cast<size_t>(k)));
  TLastInsert& last = LastInsert_;
  if (byBytes && last.Stamp == stamp.Was && last.Place == stamp.Place && last.Tag == tag) {
    // The entries up to the last one put in sort before it, so before this key too when it
    // sorts after that one.
    int32_t same = 0;
    while (same < k && key[same] == last.Key[same]) ++same;
    if (same < k ? key[same] > last.Key[same] : static_cast<uint32_t>(recNo) > last.RecNo) {
      from = last.Pos + 1;
      shared = same;
      position = last.Begin;
    }
  }
  last.Stamp = 0;
  ScanLeafPlace(tag, p, layout, key, recNo, place, from, shared, position);
  const int64_t byCount = LeafInfoAt(layout.Count, layout.InfoBytes) + LoadLE16(p + CDXFreeAt);
  const int32_t low = known ? static_cast<int32_t>(byCount)
                            : LeafKeysLow(p, layout, k, place.Scanned, place.Position);
#ifndef NDEBUG
  TRAVO_ASSERT(!known || low == LeafKeysLow(p, layout, k, place.Scanned, place.Position));
  const TBytes before(p, p + CDXNodeSize);
#endif
  if (!PutLeafEntry(tag, p, layout, key, recNo, place, low)) {
    if (low == byCount) counted = stamp.Now;  // the node unchanged
    return -1;
  }
#ifndef NDEBUG
  CheckLeafInsert(tag, before, p, key, recNo, place.Pos);
#endif
  counted = stamp.Now;
  if (byBytes) {
    const TInfoFields fields = InfoFieldsOf(layout);
    const uint64_t info = LeafInfo(p, place.Pos, layout.InfoBytes, fields.InfoMask);
    last.Stamp = stamp.Now;
    last.Place = stamp.Place;
    last.Tag = tag;
    last.Pos = place.Pos;
    last.Begin = place.Top - (k - fields.Dup(info) - fields.Trail(info));
    last.RecNo = static_cast<uint32_t>(recNo);
    std::memcpy(last.Key, key.data(), static_cast<size_t>(k));
  }
  return place.Pos;
}

}  // namespace travo

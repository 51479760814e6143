// Building the tags of an index at once: the keys of every record gathered in one pass over the
// table, sorted per tag in (key, record number) order, and handed to the format, which writes
// each page once. Key by key, a rebuild descends the tree, rewrites a page and splits it for
// every record, and its cost grows faster than the rows.
#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "dbf/DBFDBase.h"
#include "dbf/DBFIndexes.h"
#include "dbf/DBFParser.h"
#include "platform/Exceptions.h"
#include "platform/Format.h"

namespace travo {

bool TDBFIndexFile::BuildsTagsInBulk() { return false; }

bool TDBFIndexFile::EmptyingCompacts() { return false; }

bool TDBFIndexFile::KeyOrdersAsBytes(int32_t, std::span<const uint8_t>) { return false; }

void TDBFIndexFile::BuildTag(int32_t, const TBytes&, const std::vector<int32_t>&) {
  RaiseAbstractError();
}

namespace {

constexpr const char* SBuiltKeyLength = "Key of %d bytes for a tag whose keys have %d";

// The keys one tag takes, in record order: the tag's key length each, side by side.
struct TGatheredKeys {
  TBytes Keys;
  std::vector<int32_t> RecNos;
};

// An entry to sort: the first sixteen key bytes as two big-endian numbers, so that comparisons
// of keys that order as bytes end there, without reading the key (short text keys, names after
// the leading bytes they share, end there whole).
struct TSortEntry {
  uint64_t Prefix;
  uint64_t Next;
  int32_t RecNo;
  uint32_t Index;
};

uint64_t KeyPrefix(const uint8_t* key, int32_t length) {
  uint8_t bytes[8] = {};
  std::memcpy(bytes, key, static_cast<size_t>(std::clamp(length, 0, 8)));
  uint64_t value;
  std::memcpy(&value, bytes, 8);
  return __builtin_bswap64(value);
}

// Sorts the entries, unless they are in order already: keys gathered in record order often are
// (a tag on a number that grows with each record), and one pass finds it for a fraction of what
// a sort costs, leaving after the first pair out of order when they are not.
template <typename Less>
void SortUnlessInOrder(std::vector<TSortEntry>& order, Less less) {
  if (!std::is_sorted(order.begin(), order.end(), less))
    std::sort(order.begin(), order.end(), less);
}

// Sorts entries whose keys lie whole in Prefix and Next by those two numbers, a byte at a time
// from the last: each pass keeps the order of equal bytes, so equal keys keep the record order
// they were gathered in. Bytes every entry shares (the blanks padding short names) take no pass.
void RadixSortByPrefixes(std::vector<TSortEntry>& order) {
  const size_t n = order.size();
  uint64_t prefixAnd = ~uint64_t{0}, prefixOr = 0, nextAnd = ~uint64_t{0}, nextOr = 0;
  for (const TSortEntry& e : order) {
    prefixAnd &= e.Prefix;
    prefixOr |= e.Prefix;
    nextAnd &= e.Next;
    nextOr |= e.Next;
  }
  std::vector<TSortEntry> other(n);
  std::vector<uint32_t> starts(256);
  for (int pass = 0; pass < 16; ++pass) {
    const bool inNext = pass < 8;
    const int shift = 8 * (pass % 8);
    if ((((inNext ? nextAnd ^ nextOr : prefixAnd ^ prefixOr) >> shift) & 0xFF) == 0) continue;
    auto digit = [&](const TSortEntry& e) {
      return static_cast<size_t>(((inNext ? e.Next : e.Prefix) >> shift) & 0xFF);
    };
    std::fill(starts.begin(), starts.end(), 0);
    for (const TSortEntry& e : order) ++starts[digit(e)];
    uint32_t at = 0;
    for (uint32_t& start : starts) at += std::exchange(start, at);
    for (const TSortEntry& e : order) other[starts[digit(e)]++] = e;
    order.swap(other);
  }
}

// The order of the tag's entries: by key (bytes where every key orders as its bytes, else the
// format's CompareKeys), equal keys by record number.
void SortEntries(TDBFIndexFile& index, int32_t tag, const TGatheredKeys& gathered,
                 std::vector<TSortEntry>& order) {
  const int32_t k = index.GetTagKeyLength(tag);
  const size_t n = gathered.RecNos.size();
  order.resize(n);
  const uint8_t* keys = gathered.Keys.data();
  // The leading bytes every key shares ("Customer ...") tell no two apart: the prefix the sort
  // compares first is taken after them.
  bool bytewise = true;
  int32_t shared = n > 0 ? k : 0;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* key = keys + i * static_cast<size_t>(k);
    if (bytewise && !index.KeyOrdersAsBytes(tag, {key, static_cast<size_t>(k)})) bytewise = false;
    while (shared > 0 && std::memcmp(key, keys, static_cast<size_t>(shared)) != 0)
      shared = static_cast<int32_t>(std::mismatch(key, key + shared, keys).first - key);
  }
  if (!bytewise) shared = 0;
  const int32_t rest = k - shared;
  bool recordOrder = true;  // as a build gathers them
  for (size_t i = 0; i < n; ++i) {
    if (i > 0 && gathered.RecNos[i] <= gathered.RecNos[i - 1]) recordOrder = false;
    const uint8_t* key = keys + i * static_cast<size_t>(k) + shared;
    order[i] = {KeyPrefix(key, rest), bytewise && rest > 8 ? KeyPrefix(key + 8, rest - 8) : 0,
                gathered.RecNos[i], static_cast<uint32_t>(i)};
  }
  auto keyOf = [&](const TSortEntry& e) { return keys + size_t{e.Index} * static_cast<size_t>(k); };
  if (bytewise) {
    auto less = [&](const TSortEntry& a, const TSortEntry& b) {
      if (a.Prefix != b.Prefix) return a.Prefix < b.Prefix;
      if (a.Next != b.Next) return a.Next < b.Next;
      if (rest > 16) {
        const int c = std::memcmp(keyOf(a) + shared + 16, keyOf(b) + shared + 16,
                                  static_cast<size_t>(rest - 16));
        if (c != 0) return c < 0;
      }
      return a.RecNo < b.RecNo;
    };
    if (std::is_sorted(order.begin(), order.end(), less)) return;
    // Keys the two numbers hold whole: the stable radix passes leave equal ones in the record
    // order they came in.
    if (rest <= 16 && recordOrder)
      RadixSortByPrefixes(order);
    else
      std::sort(order.begin(), order.end(), less);
    return;
  }
  const char type = index.GetTagKeyType(tag);
  SortUnlessInOrder(order, [&](const TSortEntry& a, const TSortEntry& b) {
    const int32_t c = index.CompareKeys(keyOf(a), keyOf(b), type, k);
    if (c != 0) return c < 0;
    return a.RecNo < b.RecNo;
  });
}

// Sorts the tag's keys and has the format write them. A tag that keeps the first record of each
// key takes the lowest record number of each (records come in order when built key by key); a
// unique tag refuses a key two records hold, as its insert would.
void BuildOneTag(TDBFIndexFile& index, int32_t tag, TGatheredKeys& gathered) {
  const int32_t k = index.GetTagKeyLength(tag);
  std::vector<TSortEntry> order;
  SortEntries(index, tag, gathered, order);
  const bool keepFirst = index.KeepsFirstOfKey(tag);
  const bool unique = index.IsTagUnique(tag);
  const char type = index.GetTagKeyType(tag);
  TBytes keys;
  std::vector<int32_t> recNos;
  keys.reserve(order.size() * static_cast<size_t>(k));
  recNos.reserve(order.size());
  const uint8_t* previous = nullptr;
  for (const TSortEntry& e : order) {
    const uint8_t* key = gathered.Keys.data() + size_t{e.Index} * static_cast<size_t>(k);
    if (previous != nullptr && (keepFirst || unique) &&
        index.CompareKeys(previous, key, type, k) == 0) {
      if (unique) RaiseDuplicateKeyOfRecord(index, tag, e.RecNo);
      continue;
    }
    keys.insert(keys.end(), key, key + k);
    recNos.push_back(e.RecNo);
    previous = key;
  }
  gathered = TGatheredKeys();
  order = std::vector<TSortEntry>();
  index.BuildTag(tag, keys, recNos);
}

}  // namespace

int TDBFDBase::KeyFieldOfTag(int tag) {
  const auto& expressions = IndexFile->Expressions;
  if (tag < 0 || static_cast<size_t>(tag) >= expressions.size() || !expressions[tag]) return -1;
  const TDBFExpression& root = *expressions[tag];
  if (root.Kind != ekField) return -1;
  // The name as the calculator hands it to GetIndexFieldValue.
  const Variant& name = root.Value;
  return name.VType() == varString ? IndexOfField(name.StrRef()) : IndexOfField(VarToStr(name));
}

void TDBFDBase::BuildFieldIndexKey(TBytes& key, Variant& /*value*/, int /*field*/, int tag) {
  BuildRecordIndexKey(key, tag);
}

bool TDBFDBase::RebuildIndexInBulk(const std::vector<bool>* only) {
  TDBFIndexFile& index = *IndexFile;
  if (!BuildTagsInBulk || !index.BuildsTagsInBulk()) return false;
  const int32_t tags =
      std::min<int32_t>(index.GetTagCount(), static_cast<int32_t>(index.Expressions.size()));
  std::vector<TGatheredKeys> gathered(static_cast<size_t>(std::max(tags, 0)));
  // The tags built, and for each one on a field alone the field, whose value goes straight to
  // the key encoder.
  std::vector<int32_t> built;
  std::vector<int> fields;
  for (int32_t t = 0; t < tags; ++t) {
    if (only != nullptr && (static_cast<size_t>(t) >= only->size() || !(*only)[t])) continue;
    built.push_back(t);
    fields.push_back(KeyFieldOfTag(t));
  }
  // Room for a key per record, taken at once: grown key by key, the gathered keys would be
  // copied over and over.
  const size_t records = static_cast<size_t>(std::max<int64_t>(RecordsInFile(), 0));
  std::vector<int32_t> keyLengths;
  for (const int32_t t : built) {
    keyLengths.push_back(index.GetTagKeyLength(t));
    TGatheredKeys& g = gathered[static_cast<size_t>(t)];
    g.Keys.reserve(records * static_cast<size_t>(std::max(keyLengths.back(), 0)));
    g.RecNos.reserve(records);
  }
  // Deleted records have their keys too, as record upkeep gives them (until PACK removes the
  // records); a tag's condition still decides.
  TBytes key;
  Variant value;
  for (First(); !Eof() && ReadRecord(); Next()) {
    for (size_t i = 0; i < built.size(); ++i) {
      const int32_t t = built[i];
      if (!index.IsRecordInTag(t)) continue;
      const int field = fields[i];
      if (field >= 0)
        BuildFieldIndexKey(key, value, field, t);
      else
        BuildRecordIndexKey(key, t);
      if (key.empty()) continue;
      const int32_t k = keyLengths[i];
      if (static_cast<int64_t>(key.size()) != k)
        throw Exception(travo::Format(SBuiltKeyLength, {static_cast<int64_t>(key.size()), k}));
      TGatheredKeys& g = gathered[static_cast<size_t>(t)];
      g.Keys.insert(g.Keys.end(), key.begin(), key.end());
      g.RecNos.push_back(static_cast<int32_t>(RecIndex + 1));
    }
  }
  RecIndex = -1;
  for (const int32_t t : built) BuildOneTag(index, t, gathered[static_cast<size_t>(t)]);
  return true;
}

}  // namespace travo

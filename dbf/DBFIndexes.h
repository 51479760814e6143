// Production index files: the tags of a table's ".MDX" (dBase IV, V, VII) or ".CDX" (FoxPro 2,
// Visual FoxPro, Codebase) file. Each tag is a B-tree of (key, record number) pairs over one key
// expression. TDBFIndexFile is what every caller sees: the table keeps its tags current through
// InsertKey and DeleteKey with keys its BuildIndexKey made, and searches walk a tag through
// paths. The formats derive from it.
//
// Record numbers are 1-based (the table's RecIndex + 1). File positions are signed 32-bit byte
// offsets, so an index file is limited to 2 GiB; an operation that would pass the limit fails
// before it writes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <cstring>
#include <vector>

#include "dbf/DBFDBase.h"
#include "dbf/DBFParser.h"
#include "platform/Streams.h"
#include "platform/Types.h"

namespace travo {

// One level of a position in a tag: the page of that level and the entry taken there. A path
// links one node per level from the root page down to a leaf page; the parent owns its child.
struct TIndexPathNode {
  TIndexPathNode* Parent = nullptr;        // the level above; nullptr at the root level
  std::unique_ptr<TIndexPathNode> Child;   // the level below; nullptr at the leaf level
  int32_t Page = 0;    // MDX page number, CDX byte offset
  int32_t Entry = 0;   // leaf: the (key, record) entry; interior: the child taken
  bool IsLeaf = false;
};

// An owned path, handed around by its leaf-level node. Releasing the path (reset, destruction)
// frees every level, whichever node the caller holds.
class TIndexPath {
 public:
  TIndexPath() = default;
  explicit TIndexPath(std::unique_ptr<TIndexPathNode> root) : Root_(std::move(root)) {}
  TIndexPath(TIndexPath&&) noexcept = default;
  TIndexPath& operator=(TIndexPath&&) noexcept = default;

  explicit operator bool() const { return Root_ != nullptr; }
  TIndexPathNode* Root() const { return Root_.get(); }
  // The leaf-level node; nullptr for an empty path.
  TIndexPathNode* Leaf() const;
  TIndexPathNode* operator->() const { return Leaf(); }
  // Adds a level under the current leaf level (or the root level of an empty path).
  TIndexPathNode* AddLevel();
  void reset() { Root_.reset(); }

 private:
  std::unique_ptr<TIndexPathNode> Root_;
};

// Key comparison shared by the formats: -1, 0 or 1 as a sorts before, equal to or after b.
// Bytes compare unsigned; n <= 0 compares equal. The text form also ends at a position where
// both bytes are zero.
int32_t CompareKeyBytes(const uint8_t* a, const uint8_t* b, int32_t n);
int32_t CompareKeyText(const uint8_t* a, const uint8_t* b, int32_t n);
// CompareKeyBytes in line, eight bytes at a time: for the searches that compare a key with many
// entries in a row.
inline int32_t CompareKeyBytesInline(const uint8_t* a, const uint8_t* b, int32_t n) {
  int32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    if (x != y) return __builtin_bswap64(x) < __builtin_bswap64(y) ? -1 : 1;
  }
  for (; i < n; ++i)
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  return 0;
}

// The room of a node cache: frames of one size side by side in one mapping, reserved once and
// taken up as frames are written. A search touches a few lines of each of a handful of nodes:
// dense nodes (on large pages past the first 2 MiB) spare it most address translation misses.
class TNodeFrames {
 public:
  TNodeFrames(size_t frameBytes, size_t frames) : FrameBytes_(frameBytes), Frames_(frames) {}
  ~TNodeFrames();
  TNodeFrames(const TNodeFrames&) = delete;
  TNodeFrames& operator=(const TNodeFrames&) = delete;
  // Maps the room for every frame once; false when it cannot be mapped (nothing is cached then).
  bool Reserve();
  // Gives back the memory of the first `frames` frames, keeping the room.
  void Release(size_t frames);
  uint8_t* Frame(uint32_t frame) const { return Base_ + size_t{frame} * FrameBytes_; }
  size_t Count() const { return Frames_; }
  // The first `frames` frames hold bytes now (what goes back to the system at the end).
  void SetUsed(size_t frames) { Used_ = frames; }

 private:
  size_t FrameBytes_;
  size_t Frames_;
  size_t Used_ = 0;
  uint8_t* Base_ = nullptr;     // the first frame, inside the mapping
  void* Mapping_ = nullptr;
  size_t MappingBytes_ = 0;
};

// The pages of an index file changed while the table holds its files for a statement, kept
// until the statement ends and written then, each once, in file order. Their bytes live in
// chunks that never move, so that a pointer to a page stays valid while pages are added.
class TDirtyPages {
 public:
  explicit TDirtyPages(size_t pageBytes) : PageBytes_(pageBytes) {}
  bool Empty() const { return Order_.empty(); }
  size_t Count() const { return Order_.size(); }
  // Every node a search passes is looked for here first: one probe of an open-addressed table
  // rather than a walk of hash buckets.
  uint8_t* Find(int64_t position) const {
    const size_t place = FindPlace(position);
    return place == kNoPlace ? nullptr : Bytes(place);
  }
  // The page's bytes to fill in, added when missing (`added` tells).
  uint8_t* Put(int64_t position, bool& added);
  // Each page held carries a stamp that every hand-out of its bytes to change renews (stamps
  // never repeat), so that what is derived from a page's bytes can tell it still holds.
  struct TStamp {
    size_t Place = 0;
    uint64_t Was = 0;  // the stamp before this change
    uint64_t Now = 0;  // the stamp the page carries from now on
  };
  // The page's bytes to change in place (nullptr: not held), its stamp renewed.
  uint8_t* Change(int64_t position, TStamp& stamp);
  // The positions held, in file order.
  const std::vector<int64_t>& Sorted();
  // Forgets every page, keeping the memory for the next statement.
  void Clear();

 private:
  static constexpr size_t kChunkPages = 64;
  static constexpr int64_t kNoPosition = INT64_MIN;
  struct TSlot {
    int64_t Position = kNoPosition;
    size_t Place = 0;
  };
  uint8_t* Bytes(size_t place) const {
    return Chunks_[place / kChunkPages].get() + (place % kChunkPages) * PageBytes_;
  }
  // The first slot to probe for a position (Table_'s size a power of two).
  size_t Home(int64_t position) const {
    return static_cast<size_t>((static_cast<uint64_t>(position) * 0x9E3779B97F4A7C15ull) >>
                               32) &
           (Table_.size() - 1);
  }
  // Sizes the table for `count` pages (at most half full), the pages held put back.
  void Grow(size_t count);
  static constexpr size_t kNoPlace = SIZE_MAX;
  size_t FindPlace(int64_t position) const {
    if (Order_.empty()) return kNoPlace;
    for (size_t i = Home(position);; i = (i + 1) & (Table_.size() - 1)) {
      const TSlot& slot = Table_[i];
      if (slot.Position == position) return slot.Place;
      if (slot.Position == kNoPosition) return kNoPlace;
    }
  }
  size_t PageBytes_;
  std::vector<TSlot> Table_;      // by Home and the probes after it
  std::vector<int64_t> Order_;    // the positions held, by place
  std::vector<std::unique_ptr<uint8_t[]>> Chunks_;
  std::vector<int64_t> Sorted_;
  std::vector<uint64_t> Stamps_;  // by place
  uint64_t LastStamp_ = 0;
};

// A cache of the nodes of one index file, by slot (a node's position in the file divided by the
// node size): frames in one TNodeFrames, a slot map into them and back, and the frames given up.
// When full, one leaf goes for each node added, the next one met going round the frames: every
// search passes the interior nodes, which are few, while each leaf serves only the keys it
// holds, so a tree somewhat larger than the cache still finds most of its nodes in it. When no
// frame holds a leaf, everything goes. Each cached node carries a byte of marks for its format's
// use, kept in the slot map beside its frame number so that one look finds both; a node put
// into the cache starts with its marks at zero.
class TNodeCache {
 public:
  // `slots`: the slots that may be cached at all; `frames`: the most nodes held at once (fewer
  // than 2^24).
  TNodeCache(size_t frameBytes, size_t slots, size_t frames)
      : Frames_(frameBytes, frames), FrameBytes_(frameBytes), Slots_(slots), Limit_(frames) {}
  ~TNodeCache() { Frames_.SetUsed(std::max(Touched_, SlotOfFrame_.size())); }
  TNodeCache(const TNodeCache&) = delete;
  TNodeCache& operator=(const TNodeCache&) = delete;
  // The cached bytes of the node in `slot`; nullptr when not cached.
  uint8_t* Find(size_t slot) const {
    const uint32_t entry = slot < Entries_.size() ? Entries_[slot] : 0;
    return (entry & kFrameBits) == 0 ? nullptr : Frames_.Frame((entry & kFrameBits) - 1);
  }
  // The marks of a cached node (0 for one not cached), and setting them (a node not cached
  // keeps none).
  uint8_t Marks(size_t slot) const {
    return slot < Entries_.size() ? static_cast<uint8_t>(Entries_[slot] >> 24) : 0;
  }
  void SetMarks(size_t slot, uint8_t marks) {
    if (slot < Entries_.size() && (Entries_[slot] & kFrameBits) != 0)
      Entries_[slot] = (Entries_[slot] & kFrameBits) | (uint32_t{marks} << 24);
  }
  // Keeps the node's bytes (which may be its own frame's), its marks at zero; false where it is
  // not cached (a slot past those cached, or no room could be mapped). `isLeaf(bytes, marks)`
  // tells the nodes that may go to make room.
  template <class IsLeaf>
  bool Put(size_t slot, const uint8_t* bytes, IsLeaf isLeaf);
  void Drop(size_t slot);
  void Clear();
  // Empties the cache as Clear does, its memory kept for the nodes read next (a file read again
  // over its stream from one statement to the next would otherwise fault it in every time).
  void Forget();
  // Clears the given mark bits of every cached node.
  void ClearMarks(uint8_t bits);
  // Empties the cache and holds at most `frames` nodes from now on (at least one, at most the
  // number it was made for).
  void SetLimit(size_t frames);
  size_t Count() const { return Count_; }
  size_t Limit() const { return Limit_; }
  size_t SlotsMapped() const { return Entries_.size(); }  // no slot from here on is cached

 private:
  static constexpr uint32_t kFrameBits = (uint32_t{1} << 24) - 1;
  TNodeFrames Frames_;
  size_t FrameBytes_;
  size_t Slots_;
  size_t Limit_;
  // By slot: 1 + the frame holding the node in the low 24 bits (0: not cached), its marks above.
  std::vector<uint32_t> Entries_;
  std::vector<uint32_t> SlotOfFrame_;  // by frame: the slot it holds (0: none)
  std::vector<uint32_t> FreeFrames_;   // frames given up by nodes that went
  size_t Count_ = 0;
  size_t Hand_ = 0;  // the frame where the search for a leaf to let go goes on from
  size_t Touched_ = 0;  // the frames used before the last Forget (what Clear gives back)
};

template <class IsLeaf>
bool TNodeCache::Put(size_t slot, const uint8_t* bytes, IsLeaf isLeaf) {
  if (slot == 0 || slot >= Slots_) return false;
  if (uint8_t* frame = Find(slot)) {
    if (frame != bytes) std::memcpy(frame, bytes, FrameBytes_);
    Entries_[slot] &= kFrameBits;
    return true;
  }
  if (!Frames_.Reserve()) return false;
  uint32_t frame = 0;
  if (!FreeFrames_.empty()) {
    frame = FreeFrames_.back();
    FreeFrames_.pop_back();
  } else if (SlotOfFrame_.size() < Limit_) {
    frame = static_cast<uint32_t>(SlotOfFrame_.size());
    SlotOfFrame_.push_back(0);
  } else {
    bool evicted = false;
    for (size_t n = 0; n < SlotOfFrame_.size() && !evicted; ++n) {
      if (++Hand_ >= SlotOfFrame_.size()) Hand_ = 0;
      const uint32_t held = SlotOfFrame_[Hand_];
      if (held == 0 ||
          !isLeaf(static_cast<const uint8_t*>(Frames_.Frame(static_cast<uint32_t>(Hand_))),
                  Marks(held)))
        continue;
      Entries_[held] = 0;
      --Count_;
      frame = static_cast<uint32_t>(Hand_);
      evicted = true;
    }
    if (!evicted) {
      Clear();
      SlotOfFrame_.push_back(0);
    }
  }
  if (slot >= Entries_.size()) Entries_.resize(slot + 1, 0);
  std::memcpy(Frames_.Frame(frame), bytes, FrameBytes_);
  SlotOfFrame_[frame] = static_cast<uint32_t>(slot);
  Entries_[slot] = frame + 1;
  ++Count_;
  return true;
}

// The index file of one table. The base class holds the file, the parsed key expressions and
// the path helpers; everything about pages and tags is the format's. Operations the base class
// cannot perform raise the abstract-call error.
//
// Keys are passed as spans of exactly the tag's key length; an empty span is "no key", which
// compares equal to every entry (DeleteKey with no key removes the record's entry wherever it
// stands). Failures raise Exception with the format's message; a file found damaged raises
// "Index file %s is damaged: %s" and nothing is written into it.
class TDBFIndexFile {
 public:
  // The virtual constructor: the object for the table's index file. Without createNew the file
  // is opened with the table's open mode and read only by Open; with it the format creates the
  // file holding one empty tag per element of `fields`.
  TDBFIndexFile(TDBFDBase& table, const std::string& fileName, bool createNew);
  virtual ~TDBFIndexFile();
  TDBFIndexFile(const TDBFIndexFile&) = delete;
  TDBFIndexFile& operator=(const TDBFIndexFile&) = delete;

  virtual int32_t CompareKeys(const uint8_t* key1, const uint8_t* key2, char keyType,
                              int32_t length);
  virtual void SeekBlock(int32_t position);
  virtual void ReadPage(int32_t position, TBytes& buffer);
  virtual void WritePage(int32_t position, const TBytes& buffer);
  virtual void CreateWithTags(const TIndexFieldArray& fields);
  // Reads the header and the tags and parses every key expression.
  virtual void Open();
  // Whether Open walks the whole tree (unless the table skips it: TDBFDBase::SkipsIndexCheck),
  // and the class reads its tags' definitions and edges as TDBFDBase::IndexAgreesWithWalk asks.
  virtual bool WalksTreeAtOpen() const { return false; }
  // Frees the stream and the parsed expressions (the formats also drop their tag tables).
  virtual void Close();
  // Empties every tag, keeping its definition, and cuts the file after what is still used.
  virtual void CreateFile();
  virtual int32_t IndexOfTag(std::string_view name);
  virtual int32_t GetTagCount();
  virtual std::string GetTagName(int32_t tag);
  // The tag's key type is that of a single field, so that keys may be built from a value.
  virtual bool IsTagTypeKnown(int32_t tag);
  virtual bool IsTagDescending(int32_t tag);
  // The tag refuses a key another record holds (a candidate or primary tag).
  virtual bool IsTagUnique(int32_t tag);
  // The tag holds one entry per distinct key, that of the first record with the key (the xBase
  // UNIQUE index): it refuses nothing, and answers no search, since the other records with a key
  // are not in it. Base: false.
  virtual bool KeepsFirstOfKey(int32_t tag);
  virtual char GetTagKeyType(int32_t tag);
  virtual void SetTagKeyType(int32_t tag, char keyType);
  virtual int32_t GetTagKeyLength(int32_t tag);
  // The tag's keys carry a leading null-flag byte.
  virtual bool IsTagFieldNullable(int32_t tag);
  // The upper-cased key expression of every tag that has one, sorted, each once.
  virtual void GetTagExpressions(std::vector<std::string>& list);
  virtual void AddTag(int32_t fieldIndex, const std::string& tagName,
                      const std::string& keyExpression);
  virtual void DropTag(const std::string& tagName);
  // Moves the path to the next (prior) entry in tag order; false at the end (start), the path
  // then unchanged.
  virtual bool NextEntry(TIndexPathNode* path, int32_t tag);
  virtual bool PriorEntry(TIndexPathNode* path, int32_t tag);
  virtual TIndexPath FirstEntry(int32_t tag);
  virtual TIndexPath LastEntry(int32_t tag);
  // The first entry whose key is not before `key`; found when that entry's key equals it.
  virtual TIndexPath SeekKey(int32_t tag, std::span<const uint8_t> key, bool& found);
  // As SeekKey, but a found path is moved to the last entry equal to the key.
  virtual TIndexPath SeekLastKey(int32_t tag, std::span<const uint8_t> key, bool& found);
  // A copy of the path advanced over the following entries equal to the key, to the last of
  // them; found when at least one equal entry was met.
  virtual TIndexPath SkipEqualKeys(TIndexPathNode* path, int32_t tag, std::span<const uint8_t> key,
                                   bool& found);
  // Appends the record numbers of the entries from path1 to path2, both included; path1 is
  // advanced on the way.
  virtual void CollectRecNos(TIndexPathNode* path1, TIndexPathNode* path2, int32_t tag,
                             std::vector<int32_t>& list);
  // Appends the record numbers of the entries from the first whose key is not before `low`
  // (empty: from the first entry) to the last whose key is not after `high` (empty: to the last
  // entry), and perhaps the one entry after that. Base: through SeekKey, SeekLastKey and
  // CollectRecNos.
  virtual void CollectKeyRange(int32_t tag, std::span<const uint8_t> low,
                               std::span<const uint8_t> high, std::vector<int32_t>& list);
  virtual std::vector<int32_t>& SplitRange(TIndexPathNode* path1, TIndexPathNode* path2,
                                           int32_t tag, std::vector<int32_t>& list);
  // Builds the path from `page` (0: the tag's root) down, its top level linked under `parent`
  // (nullptr: a new path). Returns the leaf-level node; a new path is owned through `owner`.
  virtual TIndexPathNode* FindPath(TIndexPathNode* parent, int32_t page, int32_t tag,
                                   std::span<const uint8_t> key, bool& found, TIndexPath& owner);
  virtual void InsertKey(int32_t tag, int32_t recNo, std::span<const uint8_t> key);
  // Removes the entry with this key and record number; true when one was removed.
  virtual bool DeleteKey(int32_t tag, int32_t recNo, std::span<const uint8_t> key);
  // The key and record number of the entry a path stands on; false past the end of a leaf.
  virtual bool GetEntry(TIndexPathNode* path, int32_t tag, TBytes& key, int32_t& recNo);
  // The table's current record (its record buffer) belongs in the tag: the tag has no
  // condition, or its condition holds for the record. Base: every record.
  virtual bool IsRecordInTag(int32_t tag);
  // The tag's key (or its condition) calls DELETED(): a delete or recall may change the
  // record's key in it. Base: the key expression.
  virtual bool TagAsksDeleted(int32_t tag);

  // Building a whole tag at once (REINDEX, CREATE INDEX; DBFIndexBuild.cpp). Whether the format
  // has BuildTag. Base: false (the tags are built key by key).
  virtual bool BuildsTagsInBulk();
  // CreateFile lays every tag out afresh from the start of the file, so that a rebuild leaves
  // no page of a dropped tag behind. Base: false.
  virtual bool EmptyingCompacts();
  // The key orders among the tag's keys as its bytes do (unsigned, first difference), so that a
  // sort may compare bytes instead of CompareKeys. Base: false.
  virtual bool KeyOrdersAsBytes(int32_t tag, std::span<const uint8_t> key);
  // Fills a tag that CreateFile has just emptied with every entry at once: `keys` (the tag's key
  // length each, side by side) and `recNos` come in ascending (key, record number) order, keys
  // compared by CompareKeys, the entries a unique tag refuses already gone. The format lays them
  // out in its own order and writes each new page once, in file order, as full as it holds.
  virtual void BuildTag(int32_t tag, const TBytes& keys, const std::vector<int32_t>& recNos);

  // The parsed key expression of the tag (an index past the parsed ones raises the list index
  // error).
  TDBFExpression& GetTagExpression(int32_t tag);
  // The field's name when the tag's expression is a single field reference, else empty.
  std::string GetTagFieldName(int32_t tag);
  // Parses a key expression against the table: a field reference keeps the field's index, any
  // other tree is normalised. A parse error propagates.
  std::unique_ptr<TDBFExpression> ParseKeyExpression(const std::string& text);
  // Some tag is named `name` (ASCII case ignored).
  bool TagExists(std::string_view name);
  // A tag that is read but neither searched nor kept current: another program built it in an
  // order this system does not build (its collation sequence), or its expression names fields
  // the table cannot resolve. The reason says which; it is empty for a usable tag. Record
  // upkeep refuses a change that would have to put a key into such a tag or take one out,
  // unless the table ignores index errors (then the change is made without the tag).
  bool IsTagUsable(int32_t tag) const { return TagUnusableReason(tag).empty(); }
  const std::string& TagUnusableReason(int32_t tag) const;
  // `rebuildable`: the tag is only out of step with the table (its keys are not those of the
  // records), and a rebuild makes it right.
  void SetTagUnusable(int32_t tag, const std::string& reason, bool rebuildable = false);
  // Raises "Tag %s of index file %s cannot be rebuilt: %s" for the first unusable tag that is
  // not rebuildable: a rebuild would write it in machine order (or without the keys of an
  // expression that is not understood), which its own program would find wrong.
  void CheckTagsRebuildable();
  // The tag may leave records out (a condition); base: no.
  virtual bool HasTagCondition(int32_t tag);
  // Marks unusable (rebuildable) every usable tag that holds one key per record (no condition,
  // not unique) whose count of keys (TagKeyCounts) cannot be that of the table: fewer than its
  // `records` (or than the `recordsInFile`, where the file ends before the count), or more than
  // both (records past the count, which a writer that died before writing the count leaves, may
  // have their keys).
  void NoteMiscountedTags(int64_t records, int64_t recordsInFile);
  // Whether the given counts would mark a tag so.
  bool CountsMissKeys(const std::vector<int64_t>& counts, int64_t records,
                      int64_t recordsInFile);
  // After a rebuild every tag holds the keys of the records again.
  void ForgetRebuildableReasons();
  // Why a tag whose key or FOR expression does not resolve against the table cannot be used:
  // it names a field qualified with the alias of another table (a copy of a table keeps the
  // tags made for its original). Empty otherwise (the parse error stands).
  std::string ForeignAliasReason(const std::string& keyText, const std::string& forText);
  // The first field of the key expression text, then of the FOR text, that `picked` takes,
  // with which of the two names it ("key", "FOR"); false when none does or a text does not
  // parse.
  bool FindUnresolvedField(const std::string& keyText, const std::string& forText,
                           const std::function<bool(const std::string&)>& picked,
                           std::string& name, const char*& which);
  void FreeExpressions();
  static TIndexPath CopyPath(const TIndexPathNode* node);
  static TIndexPathNode* PathRoot(TIndexPathNode* node);
  static TIndexPathNode* PathLeaf(TIndexPathNode* node);

  TDBFDBase& Table;
  int32_t PageSize = 512;
  std::string FileName;
  std::unique_ptr<TStream> Stream;

  // Page writes held back: while set (by the key upkeep of a table that holds its files for a
  // statement), WritePage keeps changed pages in memory, where reads find them; the table writes
  // them when the statement ends, after its records and before its header's count.
  bool DeferWrites = false;
  // While set (by the upkeep of appended records, with DeferWrites), the format may keep the
  // keys InsertKey is given aside and put them into their trees together later in the
  // statement (see HoldsKeys); whatever reads or changes a tag sees them.
  bool GathersAppendedKeys = false;
  bool HasDirtyPages() const { return !Dirty_.Empty(); }
  // Writes the pages held back, in file order, the records and memo values the table holds back
  // first. A failed write raises; the pages not written are forgotten then (the statement
  // fails, and its rollback works on the file as it stands).
  void WriteDirtyPages();
  std::vector<std::unique_ptr<TDBFExpression>> Expressions;
  // By tag: why it is not usable (see IsTagUsable); missing entries are usable tags.
  std::vector<std::string> UnusableTags;
  // The text tags the last check of the whole tree found out of machine order (their tag
  // numbers, ascending), kept by the table for the opens that skip the check.
  std::vector<int32_t> UnorderedTags;
  // By tag: the keys the last check of the whole tree counted (empty: not counted), kept by the
  // table with UnorderedTags.
  std::vector<int64_t> TagKeyCounts;
  // TagKeyCounts are the keys of the tree as it stands: counted at a stamp that tells any later
  // change, and kept since by every key put in or taken out (CountKeys). The table sets it; a
  // change that fails part-way, and any other change of the tags, drops it.
  bool KeyCountsExact = false;
  // By tag: its reason to be unusable is one a rebuild removes.
  std::vector<bool> RebuildableTags;

 protected:
  // One key put into a tag or taken out of it: once it went through, the tag's count follows
  // (Done); a change that did not (an exception) leaves the tree's keys uncounted.
  class TKeyCountChange {
   public:
    TKeyCountChange(TDBFIndexFile& index, int32_t tag) : Index_(index), Tag_(tag) {}
    ~TKeyCountChange() {
      if (!Done_) Index_.KeyCountsExact = false;
    }
    TKeyCountChange(const TKeyCountChange&) = delete;
    TKeyCountChange& operator=(const TKeyCountChange&) = delete;
    void Done(int64_t keys) {
      Done_ = true;
      Index_.CountKeys(Tag_, keys);
    }

   private:
    TDBFIndexFile& Index_;
    int32_t Tag_;
    bool Done_ = false;
  };
  // Adds `keys` (negative: taken out) to the tag's count where the counts are exact.
  void CountKeys(int32_t tag, int64_t keys);
  // The page held back at `position` (nullptr: none).
  const uint8_t* DirtyPage(int64_t position) const { return Dirty_.Find(position); }
  // The same page to change in place: what WritePage of the changed bytes would hold back.
  uint8_t* HeldPageToChange(int64_t position, TDirtyPages::TStamp& stamp) {
    return Dirty_.Change(position, stamp);
  }
  // Holds the page (`count` bytes at file offset `offset`) back when writes are deferred or it
  // is held back already; false: write it. `old` is what the file holds there now (nullptr: not
  // known), offered to the journal the first time the page is held back.
  bool HoldPage(int64_t position, int64_t offset, int32_t count, const uint8_t* bytes,
                const uint8_t* old);
  // The format's own write of one page held back.
  virtual void WriteHeldPage(int64_t position, const uint8_t* bytes);
  // Puts the keys the format keeps aside during a statement into their trees, as held pages:
  // WriteDirtyPages does so before it writes (a failure forgets the pages, as a failed write
  // does). Base: none kept aside.
  virtual bool HoldsKeys() const { return false; }
  virtual void MergeHeldKeys() {}
  // Pages held back at most before they are written in the middle of a statement.
  static constexpr size_t kMaxDirtyPages = 16384;
  TDirtyPages Dirty_{1024};
  // Where the pages held lie in the file (offset, end): the journal takes all their old bytes in
  // one write before the first of them is written.
  std::vector<std::pair<int64_t, int64_t>> HeldSpans_;

  // Raises "Index file %s is damaged: %s".
  [[noreturn]] void RaiseDamaged(const std::string& what) const;
  // Raises the sharing violation of a writer at the index where another connection's journal
  // lies beside the table (a dying writer's half-written index looks damaged).
  void RaiseIfWriterAtIndex() const;
  // Raises `what` followed by where the read failed: the bytes expected, their offset, the
  // file's name and its size.
  [[noreturn]] void RaiseShortRead(const char* what, int64_t offset, int64_t count) const;
  // Before a write over bytes the caller holds as the file holds them now (a cached node): the
  // transaction's journal, when the stream has one, keeps them as the old image instead of
  // reading them back from the file.
  void OfferJournalImage(int64_t offset, const TBytes& bytes) {
    OfferJournalImage(offset, bytes.data(), static_cast<int64_t>(bytes.size()));
  }
  void OfferJournalImage(int64_t offset, const uint8_t* bytes, int64_t count);
  // Pages are read and written one at a time all over the file: the stream is told so (see
  // AdviseRandomAccess). With `readWhole`, a file about to be read throughout (every page
  // checked) is first read in large pieces, which the system does in few requests.
  void PreparePageAccess(bool readWhole);
};

// Upkeep of every tag of the table's index (table.IndexFile; nothing when there is none) for one
// record change (record number recNo). Keys are built by the table's BuildIndexKey from whole
// record images (field -1); a record has a key in a tag when IsRecordInTag holds, deleted or
// not (deleted records keep their keys until PACK, as the programs that share the files keep
// them). Each operation first builds every key and checks every unique tag, so that a refused
// change ("Attemp to insert duplicate values to a unique index") leaves every tag as it was; a
// failure while writing gives back the keys changed so far. Only keys that differ between the
// old and the new image are touched. Any failure but a refusal lets the index go under
// IgnoreIndexErrors (the table goes on without it), and propagates otherwise.
//
// Append: the record buffer holds the new record. Update: the buffer holds the new image and
// oldRecord the image before. SetDeleted: the buffer holds the record with its new flag
// (`deleted`), which was the other one before. Restore (rollback): `current` was replaced by
// `restored`; an empty `restored` is a record that is gone (its keys go). Append undone: the
// buffer holds the record as it stays in the file, deleted; `live` the image whose keys the tags
// hold for it (empty: none); it ends with the keys of the deleted record in every tag but the
// unique ones.
void IndexUpkeepAppend(TDBFDBase& table, int32_t recNo);
void IndexUpkeepUpdate(TDBFDBase& table, int32_t recNo, const TBytes& oldRecord);
void IndexUpkeepSetDeleted(TDBFDBase& table, int32_t recNo, bool deleted);
void IndexUpkeepRestore(TDBFDBase& table, int32_t recNo, const TBytes& current,
                        const TBytes& restored);
void IndexUpkeepAppendUndone(TDBFDBase& table, int32_t recNo, const TBytes& live);

// Whether the expression calls the function `id` (fnDELETED, ...) anywhere in its tree.
bool CallsFunction(const TDBFExpression* node, int32_t id);

// The message of a key refused by a unique tag; callers may match it, so it always starts the
// message (see DuplicateKeyMessage).
inline constexpr const char* SIndexDuplicateKey =
    "Attemp to insert duplicate values to a unique index";

// The message of a key the unique tag `tag` refuses: SIndexDuplicateKey, then the table and the
// tag, then what the record `image` (a record image of the table; nullptr when the record is not
// known) gives the tag, as the user wrote it: the field's value for a key of one field, the key
// as text for any other expression with a character key, else the values of the fields the
// expression names.
std::string DuplicateKeyMessage(TDBFIndexFile& index, int32_t tag, const TBytes* image);
// Raises that message for the record recNo as the table file holds it.
[[noreturn]] void RaiseDuplicateKeyOfRecord(TDBFIndexFile& index, int32_t tag, int32_t recNo);
// Whether a message is one of a refused key (whatever follows SIndexDuplicateKey).
bool IsDuplicateKeyMessage(std::string_view message);
// Whether every record from record index `first` to `count` (the records another program may
// have appended since the tags were last judged) has its key in each tag a count of keys judges
// (one key per record). Reading more than `budget` entries of the tags answers false, as does a
// record without a key where the tag has no condition: either way the tags are then counted.
bool RecordsHoldTheirKeys(TDBFDBase& table, TDBFIndexFile& index, int64_t first, int64_t count,
                          int64_t budget);

}  // namespace travo

// The production index of dBase IV, V and VII tables: the ".MDX" file. It holds up to 48 tags,
// each a B-tree of 1024-byte key pages. Page numbers count 512-byte pages; the file header is
// page 0, the tag table follows it (to byte 2047, or 3071 in the dBase VII version), then come
// the tags' header blocks and key pages, each two pages long, in the order they were allocated.
// Pages are never reused: freed space is not tracked.
//
// Leaf pages hold (record number, key) entries in tag order and a zero pointer after the last
// entry; interior pages hold (child page, last key of the child's subtree) entries and one
// final child pointer. Deleting keys never merges pages: a leaf may become empty and interior
// keys stay upper bounds of their subtrees, so every walk steps over empty leaves and a seek
// that ends behind the last entry of a leaf goes on to the next one.
//
// Every page read is checked against the file and the tag's geometry (key count, pointers,
// depth); a damaged file raises "Index file %s is damaged: %s" before anything is written.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dbf/DBFIndexes.h"
#include "platform/Types.h"

namespace travo {

// One entry of the tag table as stored (version 2 uses the first 32 bytes).
struct TMDXTag {
  std::array<uint8_t, 43> Bytes{};
};

// The first 260 bytes of a tag's header block.
struct TIndexHeader {
  std::array<uint8_t, 260> Bytes{};
};

class TMDXFile final : public TDBFIndexFile {
 public:
  // The index file class of the dBase IV, V and VII tables. Without createNew the file is
  // opened, its tags read, and the table's key fields marked from their expressions; with it a
  // new file holding one empty tag per element of the table's NewTags is written, then opened.
  static std::unique_ptr<TDBFIndexFile> CreateIndex(TDBFDBase& table,
                                                    const std::string& fileName, bool createNew);

  TMDXFile(TDBFDBase& table, const std::string& fileName, bool createNew);
  ~TMDXFile() override;

  int32_t CompareKeys(const uint8_t* key1, const uint8_t* key2, char keyType,
                      int32_t length) override;
  // Positions the stream at a page (a page number, not a byte offset).
  void SeekBlock(int32_t position) override;
  void ReadPage(int32_t position, TBytes& buffer) override;
  void WritePage(int32_t position, const TBytes& buffer) override;
  void CreateWithTags(const TIndexFieldArray& fields) override;
  void Open() override;
  bool WalksTreeAtOpen() const override { return true; }
  void Close() override;
  void CreateFile() override;
  int32_t IndexOfTag(std::string_view name) override;
  int32_t GetTagCount() override;
  std::string GetTagName(int32_t tag) override;
  bool IsTagTypeKnown(int32_t tag) override;
  bool IsTagDescending(int32_t tag) override;
  bool IsTagUnique(int32_t tag) override;
  bool KeepsFirstOfKey(int32_t tag) override;
  char GetTagKeyType(int32_t tag) override;
  void SetTagKeyType(int32_t tag, char keyType) override;
  int32_t GetTagKeyLength(int32_t tag) override;
  void GetTagExpressions(std::vector<std::string>& list) override;
  void AddTag(int32_t fieldIndex, const std::string& tagName,
              const std::string& keyExpression) override;
  void DropTag(const std::string& tagName) override;
  bool NextEntry(TIndexPathNode* path, int32_t tag) override;
  bool PriorEntry(TIndexPathNode* path, int32_t tag) override;
  TIndexPath FirstEntry(int32_t tag) override;
  TIndexPath LastEntry(int32_t tag) override;
  TIndexPath SeekKey(int32_t tag, std::span<const uint8_t> key, bool& found) override;
  TIndexPath SeekLastKey(int32_t tag, std::span<const uint8_t> key, bool& found) override;
  TIndexPath SkipEqualKeys(TIndexPathNode* path, int32_t tag, std::span<const uint8_t> key,
                           bool& found) override;
  void CollectRecNos(TIndexPathNode* path1, TIndexPathNode* path2, int32_t tag,
                     std::vector<int32_t>& list) override;
  std::vector<int32_t>& SplitRange(TIndexPathNode* path1, TIndexPathNode* path2, int32_t tag,
                                   std::vector<int32_t>& list) override;
  TIndexPathNode* FindPath(TIndexPathNode* parent, int32_t page, int32_t tag,
                           std::span<const uint8_t> key, bool& found, TIndexPath& owner) override;
  void InsertKey(int32_t tag, int32_t recNo, std::span<const uint8_t> key) override;
  bool DeleteKey(int32_t tag, int32_t recNo, std::span<const uint8_t> key) override;
  bool GetEntry(TIndexPathNode* path, int32_t tag, TBytes& key, int32_t& recNo) override;
  bool BuildsTagsInBulk() override;
  bool EmptyingCompacts() override;
  bool KeyOrdersAsBytes(int32_t tag, std::span<const uint8_t> key) override;
  void BuildTag(int32_t tag, const TBytes& keys, const std::vector<int32_t>& recNos) override;

  // Checks the pages of every tag (Open does): a damaged file is refused before anything is
  // read from its tags or written into it.
  void Verify();
  // Caches at most `blocks` blocks from now on (at most the usual 65,536; at least one), the
  // cache emptied: a tag larger than the cache at any size.
  void SetBlockCacheLimit(size_t blocks);
  // Writes the 47 header bytes at byte 0.
  void WriteFileHeader();
  // Writes the tag's 260 header bytes at its header page.
  void WriteTagHeader(int32_t tag);
  // Allocates a page for the tag at the end of the file: a zeroed 1024-byte buffer whose bytes
  // 4-7 name the page the tag had allocated before.
  void NewPage(TBytes& buffer, int32_t tag, int32_t& page);

  // The 12-byte numeric key of a decimal record and back.
  static void BCDToKey(const TBcd& bcd, uint8_t* key);
  static TBcd KeyToBCD(const uint8_t* key);
  // The 12-byte numeric key of a decimal number written as text ('.' as separator, blanks
  // around it, an optional sign and exponent): its digits without the leading zeros of the
  // integer part and the trailing zeros of the fraction. Text that is no number raises
  // EConvertError. Only the first 20 digits are kept.
  static void NumberTextToKey(std::string_view text, uint8_t* key);
  // The numeric key of a decimal given as its digits either side of the point: what
  // NumberTextToKey gives for the text "-integer.fraction" (or without the sign). The range
  // NumberTextToKey checks (digits before the point, all digits) is the caller's to keep.
  static void DecimalDigitsToKey(bool negative, std::string_view integer,
                                 std::string_view fraction, uint8_t* key);
  static void IntegerToKey(int64_t value, uint8_t* key);
  // The shortest decimal digits that read back as the same double.
  static void DoubleToKey(double value, uint8_t* key);

  // The root page of a tag (tag header bytes 0-3).
  int32_t GetTagRootPage(int32_t tag) const;
  // The first page of the tag table's data area (4, or 6 in the dBase VII version).
  int32_t FirstDataPage() const { return EntryLength() == 43 ? 6 : 4; }

  // Whether tags added outside CreateWithTags are unique. A new table's primary-key columns
  // make their tags unique; a tag added later is unique only when its statement says so, never
  // because some other tag happens to cover its field.
  bool NewTagUnique = false;

  std::array<uint8_t, 47> Header{};
  std::vector<TMDXTag> Tags;
  std::vector<TIndexHeader> TagHeaders;
  std::vector<TBytes> KeyBuffers;

 private:
  struct Geometry {
    int32_t KeyLength = 0;
    int32_t RecordLength = 0;  // key length + 4, or more where the writer pads the records
    int32_t MaxKeys = 0;
    char KeyType = 0;
    bool Descending = false;
  };

  int32_t EntryLength() const { return Header[26] == 43 ? 43 : 32; }
  bool IsVersion3() const { return EntryLength() == 43; }
  Geometry TagGeometry(int32_t tag) const;
  void CheckTag(int32_t tag) const;
  // Reads a key page of the tag and checks its key count and pointers.
  void ReadTagPage(int32_t page, int32_t tag, const Geometry& g, TBytes& buffer);
  // The same, without a copy: the cached block, or the page read into a scratch buffer (a
  // block's bytes). Valid until the next page is read or written.
  const uint8_t* TagPage(int32_t page, int32_t tag, const Geometry& g);
  void CheckPageNumber(int64_t page, const char* what);
  int64_t FileSize();
  // Starts an operation that may read at most `pages` pages (a damaged file with a cycle
  // raises instead of running on).
  void BeginReads(int64_t pagesPerPageOfFile);
  int32_t CompareEntry(const uint8_t* page, const Geometry& g, int32_t i,
                       std::span<const uint8_t> key);
  // Whether an entry that compares `c` with the key comes at or after it in tag order (after:
  // strictly after it).
  bool Fits(int32_t c, const Geometry& g, bool after = false) const {
    return after ? (g.Descending ? c < 0 : c > 0) : (g.Descending ? c <= 0 : c >= 0);
  }
  // The first entry from `from` to n - 1 at or after the key in tag order (after: strictly
  // after it; n: none).
  int32_t FirstFitting(const uint8_t* page, const Geometry& g, int32_t from, int32_t n,
                       std::span<const uint8_t> key, int32_t& c, bool after = false);
  // DeleteKey but for the count of the tag's keys.
  bool RemoveKey(int32_t tag, int32_t recNo, std::span<const uint8_t> key);
  // Moves the path one entry forward or back, stepping over empty leaves; the path is left
  // unchanged when it is already at the end (start).
  bool Step(TIndexPathNode* node, int32_t tag, bool forward);
  TIndexPath EdgePath(int32_t tag, bool last);
  // FindPath; with moveOn a leaf without a fitting entry hands over to the next leaf. With
  // `after` the path goes to the first entry strictly after the key (past its equal keys), and
  // `found` stays false.
  TIndexPathNode* Descend(TIndexPathNode* parent, int32_t page, int32_t tag,
                          std::span<const uint8_t> key, bool& found, TIndexPath& owner,
                          bool moveOn, bool after = false);
  // The path to the place of (key, recNo) in an ascending tag whose equal keys stand in record
  // order: interior levels pick, among the children whose bound equals the key, the first whose
  // last entry is not before the record (found by halving, each child's last entry read down
  // its right edge); the leaf's entry is the first not before (key, recNo). In a tag whose equal
  // keys stand otherwise the place still keeps the key order (it lies inside the run of equal
  // keys). found: that entry is (key, recNo). The leaf is kept as Descend keeps it.
  TIndexPathNode* DescendToRecord(int32_t tag, const Geometry& g, std::span<const uint8_t> key,
                                  int32_t recNo, TIndexPath& owner, bool& found);
  // The record number of the last entry under a child page: -1 where its right edge ends in an
  // empty leaf or in a key before `key`.
  int32_t LastRecordUnder(int32_t page, int32_t tag, const Geometry& g,
                          std::span<const uint8_t> key);
  // Whether equal keys of the tag are kept in record order (ascending tags that hold repeated
  // keys).
  bool OrdersEqualKeysByRecord(int32_t tag, const Geometry& g) {
    return !g.Descending && !IsTagUnique(tag) && !KeepsFirstOfKey(tag);
  }
  // Puts (pointer, key) into the page at the node's entry, splitting pages up the path as
  // needed; `key` is used up (it carries the separators of splits).
  void InsertIntoPage(TIndexPathNode* node, int32_t tag, const Geometry& g, int32_t pointer,
                      int32_t right, TBytes& key);
  void PutEntry(TBytes& page, const Geometry& g, int32_t tag, int32_t pos, int32_t pointer,
                std::span<const uint8_t> key, int32_t right, bool leaf);
  void MarkFirstKey(int32_t tag);
  void WriteAt(int64_t offset, const void* data, int64_t count, const char* message);
  void ReadAt(int64_t offset, void* data, int64_t count, const char* message);

  int64_t FileSize_ = 0;
  int32_t LeafCount_ = 0;  // entries of the leaf the last descent ended in
  bool RightmostLeaf_ = false;  // ... and that leaf is the last of the tag
  // The leaf page the last descent ended in, as it read it, until a write to that page: the
  // insert that follows the descent takes it instead of reading it again.
  TBytes Leaf_;
  int32_t LeafPage_ = 0;
  void KeepLeaf(int32_t page, const uint8_t* block);
  int64_t ReadBudget_ = 0;
  // Kept from call to call with their capacity.
  std::vector<std::pair<int32_t, int32_t>> StepSaved_;  // the path Step puts back
  TBytes Changed_;    // the leaf DeleteKey takes an entry out of
  TBytes RunPage_;    // an interior page DescendToRecord halves a run of equal keys on
  TBytes InsertKey_;  // the key InsertKey puts in
  bool CreatingTags_ = false;

  // Blocks read or written, by first page, while no other program can write the file (every
  // connect mode but cmUnsafe): a search passes the same interior blocks again and again.
  // Emptied on Open, Close and when the file is cut or written otherwise than by block; a
  // block whose write failed is dropped. When full, one leaf goes for each block added.
  void CacheBlock(int32_t page, const TBytes& buffer);
  void DropCachedBlocks(int64_t offset, int64_t count);
  void DropCachedBlock(int64_t page);  // the block starting at this page
  void ClearBlockCache();
  // The cached block starting at a page; nullptr when not cached.
  // A block held back by a statement is found first.
  const uint8_t* CachedBlock(int32_t page) const {
    if (page <= 0) return nullptr;
    if (const uint8_t* held = DirtyPage(page)) return held;
    return Blocks_.Find(static_cast<size_t>(page));
  }
  void WriteHeldPage(int64_t position, const uint8_t* bytes) override;
  // The end of the last block held back (0: none).
  int64_t DeferredEnd_ = 0;
  // By page number: the block starting there, marked with 1 + the tag it was checked for (0:
  // not checked) in the low bits and whether it is an interior page in the high bit.
  TNodeCache Blocks_;
  static constexpr uint8_t kCheckedMarks = 0x3F, kInteriorMark = 0x80;
  TBytes Scratch_;                        // a page read outside the cache
  TIndexPath InsertPath_;                 // the path of InsertKey
  TIndexPath DeletePath_;                 // the path of DeleteKey's descent to the record
};

}  // namespace travo

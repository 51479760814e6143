// The compound index (".CDX") of FoxPro 2, Visual FoxPro and Codebase tables: a file of 512-byte
// nodes holding a tag directory and one B-tree per tag (see TCDXFile).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dbf/DBFDBase.h"
#include "dbf/DBFIndexes.h"
#include "dbf/DBFParser.h"
#include "platform/Types.h"

namespace travo {

// One tag of a compound index, as the tag directory and the tag's header describe it.
struct TCDXIndexInfo {
  std::string Name;           // the directory key, trimmed
  std::string KeyExpression;
  std::string ForExpression;  // the tag's condition; empty: every record
  char KeyType = 0;           // the key's type letter; 0 until known
  bool TypeKnown = false;     // the expression is a single field and KeyType its type
  bool Descending = false;
  int32_t RootNode = 0;       // byte offset of the tag's root node
  int32_t HeaderOffset = 0;   // byte offset of the tag's header
  uint16_t KeyLength = 0;     // K
  int32_t EntryLength = 0;    // K + 8
  uint8_t Options = 0;        // header byte 14
  bool FieldNullable = false; // keys carry a null-flag byte
  std::string Collation;      // the collation sequence the header names (Visual FoxPro); empty
};
using TCDXIndexInfoArray = std::vector<TCDXIndexInfo>;

// The entry information of one leaf key.
struct TCDXCompKeyParams {
  int32_t RecNo = 0;
  int32_t Duplicates = 0;
  int32_t Trailing = 0;
};

// The longest key a CDX tag may have: two interior entries (key + 8 bytes each) must fit in the
// 500 bytes of a node.
constexpr int32_t CDXMaxKeyLength = 240;

// The attribute bits of a node (its first two bytes; DBFCdxNode.h draws the node's layout).
constexpr uint16_t CDXRootNode = 1, CDXLeafNode = 2;

// The type letter of a CDX key by the value its expression gave (0 for no value).
char CDXKeyTypeOfResult(const Variant& r);

// A compound index: a file of 512-byte nodes holding a tag directory (tag -1: names to header
// offsets) and one B-tree per tag. Leaf keys are compressed (leading bytes shared with the
// previous key, trailing blanks or zeros dropped); interior entries hold the last key of their
// child with its record number and the child's offset. Equal keys are kept in record-number
// order. Open checks the structure of every tag before anything is read or written, so that a
// damaged file is refused as a whole ("Index file %s is damaged: %s").
class TCDXFile final : public TDBFIndexFile {
 public:
  TCDXFile(TDBFDBase& table, const std::string& fileName, bool createNew);
  // The class function of the FoxPro tables: creates the object, and opens it (a new file is
  // created with one tag per element of the table's NewTags, then opened).
  static std::unique_ptr<TDBFIndexFile> CreateFor(TDBFDBase& table, const std::string& fileName,
                                                  bool createNew);

  int32_t CompareKeys(const uint8_t* key1, const uint8_t* key2, char keyType,
                      int32_t length) override;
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
  bool IsTagFieldNullable(int32_t tag) override;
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
  void CollectKeyRange(int32_t tag, std::span<const uint8_t> low, std::span<const uint8_t> high,
                       std::vector<int32_t>& list) override;
  TIndexPathNode* FindPath(TIndexPathNode* parent, int32_t page, int32_t tag,
                           std::span<const uint8_t> key, bool& found, TIndexPath& owner) override;
  void InsertKey(int32_t tag, int32_t recNo, std::span<const uint8_t> key) override;
  bool DeleteKey(int32_t tag, int32_t recNo, std::span<const uint8_t> key) override;
  bool GetEntry(TIndexPathNode* path, int32_t tag, TBytes& key, int32_t& recNo) override;
  bool IsRecordInTag(int32_t tag) override;
  bool HasTagCondition(int32_t tag) override;
  bool TagAsksDeleted(int32_t tag) override;
  bool BuildsTagsInBulk() override;
  bool KeyOrdersAsBytes(int32_t tag, std::span<const uint8_t> key) override;
  void BuildTag(int32_t tag, const TBytes& keys, const std::vector<int32_t>& recNos) override;

  // Node codec: a node's keys as count x (K + 8) bytes (key, record number and child offset
  // big-endian), and back. BuildNode reports a node that does not fit by its result.
  void DecodeNode(TBytes& entries, const TBytes& node, int32_t tag);
  bool BuildNode(int32_t tag, uint16_t attributes, int32_t left, int32_t right,
                 const TBytes& entries, TBytes& node);
  static int32_t BitLength(uint32_t value);
  // Puts (key, recNo) into a leaf node's bytes before its first entry not before it, keeping
  // the node's widths and re-encoding only the new entry and the one after it (whose shared
  // leading bytes now count from the new key). Returns the position taken, or -1 with the node
  // unchanged when the entry does not fit in place: no room left, or a record number or count
  // the node's widths cannot hold.
  int32_t InsertIntoLeaf(int32_t tag, TBytes& node, std::span<const uint8_t> key, int32_t recNo);
  int32_t InsertIntoLeaf(int32_t tag, uint8_t* node, std::span<const uint8_t> key, int32_t recNo);
  // Takes (key, recNo) out of a leaf node's bytes, keeping the node's widths and re-encoding
  // only the entry after it (whose shared leading bytes now count from the entry before).
  // Returns the position it stood at, or -1 with the node unchanged where the node is to be
  // decoded and rebuilt instead: the entry is not in it, it is the node's only or last entry
  // (the parent's key for the node would change), or a rebuild would give the entries left
  // other widths.
  int32_t RemoveFromLeaf(int32_t tag, uint8_t* node, std::span<const uint8_t> key, int32_t recNo);
  int32_t RootOf(int32_t tag, int32_t offset);
  int32_t GetEntryLength(int32_t tag) { return GetTagKeyLength(tag) + 8; }
  // Appends a node at the end of the file; returns its offset.
  int32_t AppendPage(const TBytes& buffer);
  // Checks the directory and every tag's tree: nodes inside the file, each visited once, levels
  // of equal depth, keys in order, interior keys bounding their children, sibling links. The
  // keys of a tag that is not usable are not checked for order.
  void Verify();
  // Caches at most `nodes` nodes from now on (at most the usual 65,536; at least one), the
  // cache emptied: a tree larger than the cache at any size.
  void SetPageCacheLimit(size_t nodes);

  TBytes Header;                 // the 1024-byte file header
  TCDXIndexInfoArray TagInfos;
  std::vector<std::unique_ptr<TDBFExpression>> ForExpressions;  // per tag; nullptr: none

 private:
  struct TNode {
    int32_t Offset = 0;
    uint16_t Attributes = 0;
    int32_t Left = -1;
    int32_t Right = -1;
    int32_t Count = 0;
    TBytes Entries;
    bool IsLeaf() const { return (Attributes & CDXLeafNode) != 0; }
  };
  // The entry widths of a leaf, checked as DecodeNode checks them.
  struct TLeafLayout {
    int32_t Count = 0;
    int32_t InfoBytes = 0;
    int32_t RecBits = 0;
    int32_t DupBits = 0;
    uint32_t RecMask = 0;
    uint32_t DupMask = 0;
    uint32_t TrailMask = 0;
    int32_t TrailBits = 0;
    uint64_t InfoMask = 0;
  };
  void ReadLeafLayout(const uint8_t* node, TLeafLayout& layout);
  // InsertIntoLeaf's steps (DBFCdxLeaf.cpp): the scan to the new entry's place, the low end of
  // the stored keys from entry `from` on (checked as DecodeNode checks them), the entry put in
  // (false: it does not fit, the node unchanged), and the debug build's check of the result.
  struct TLeafPlace;
  // The scan may start at entry `from` (compared as bytes only), the key before it sharing
  // `shared` leading bytes with `key` and its stored bytes beginning at `position`.
  void ScanLeafPlace(int32_t tag, const uint8_t* node, const TLeafLayout& layout,
                     std::span<const uint8_t> key, int32_t recNo, TLeafPlace& place,
                     int32_t from = 0, int32_t shared = 0,
                     int32_t position = 512 /* the node's end */);
  int32_t LeafKeysLow(const uint8_t* node, const TLeafLayout& layout, int32_t k, int32_t from,
                      int32_t position);
  bool PutLeafEntry(int32_t tag, uint8_t* node, const TLeafLayout& layout,
                    std::span<const uint8_t> key, int32_t recNo, const TLeafPlace& place,
                    int32_t low);
  void CheckLeafEntry(int32_t i, int32_t dup, int32_t trail, int64_t at, int32_t k,
                      int64_t infoEnd);
  void CheckLeafInsert(int32_t tag, const TBytes& before, const uint8_t* node,
                       std::span<const uint8_t> key, int32_t recNo, int32_t pos);
  // InsertIntoLeaf into a leaf a statement holds (DBFCdxLeaf.cpp), which knows the low end of
  // the stored keys from the leaf's free count where it was found right before.
  int32_t InsertIntoHeldLeaf(int32_t tag, uint8_t* node, const TDirtyPages::TStamp& stamp,
                             std::span<const uint8_t> key, int32_t recNo);
  // DeleteKey's removal where the leaf's bytes lie (DBFCdxLeaf.cpp): in the statement's held
  // copy of the leaf, else in a copy then written. False: nothing changed.
  bool DeleteInLeaf(int32_t tag, int32_t recNo, std::span<const uint8_t> key);
  // The key of leaf entry `entry` rebuilt whole into `key` (k bytes).
  void RebuildLeafKey(const uint8_t* node, const TLeafLayout& layout, int32_t k, uint8_t pad,
                      int32_t entry, uint8_t* key);
  void CheckLeafRemove(int32_t tag, const TBytes& before, const uint8_t* node,
                       std::span<const uint8_t> key, int32_t recNo, int32_t pos);
  // The node changed in place reads back as `expected`, and where `before` was as a full
  // rebuild of its `entries` writes it, the node is as a rebuild of `expected` writes it.
  void CheckLeafChange(int32_t tag, const TBytes& before, const TBytes& entries,
                       const TBytes& expected, const uint8_t* node, const char* change);
  // Every key type CompareKeys knows (the others it refuses).
  static bool KnownKeyType(char keyType);
  // A key of a known type that orders as its bytes do: any but a text key ('C', 'Q', 'V', and 0
  // for a type not known yet), and a text key without zero bytes.
  static bool OrdersAsBytes(char keyType, std::span<const uint8_t> key);
  // The bytes of the node at `offset`: the cached copy, or the node read into Page_. Valid until
  // the next read or write of a node.
  const uint8_t* NodeBytes(int32_t offset);
  void DecodeNodeBytes(TBytes& entries, const uint8_t* node, int32_t tag);
  // From `level` (its Page set) down through the interior nodes, each searched where its bytes
  // lie, to the leaf level, whose node is not read. Levels below `level` are reused.
  TIndexPathNode* DescendInterior(TIndexPathNode* level, int32_t tag,
                                  std::span<const uint8_t> key, int32_t recNo, bool upper);
  // The first entry of a decoded leaf the key goes before (upper: strictly).
  int32_t LeafPlace(int32_t tag, const TNode& node, std::span<const uint8_t> key, int32_t recNo,
                    bool upper);
  void LoadNode(int32_t tag, int32_t offset, TNode& node);
  void StoreNode(TIndexPathNode* level, int32_t tag, const TNode& node, int32_t insertedAt);
  void FixSeparators(TIndexPathNode* level, int32_t tag, const TNode& node);
  void RemoveFromNode(TIndexPathNode* level, int32_t tag, TNode& node, int32_t index);
  void SetSiblings(int32_t offset, int32_t left, int32_t right);
  // Compares a search key and record number with entry i of a decoded node (record number 0:
  // the key alone).
  int32_t CompareEntry(int32_t tag, std::span<const uint8_t> key, int32_t recNo,
                       const TNode& node, int32_t i);
  // The path to the first entry not before (key, recNo) (upper: after); the leaf level's node
  // is handed back in leafNode when given.
  TIndexPathNode* Descend(TIndexPathNode* parent, int32_t page, int32_t tag,
                          std::span<const uint8_t> key, int32_t recNo, bool upper,
                          TIndexPath& owner, TNode* leafNode = nullptr);
  // CollectKeyRange's read of one leaf where its keys are stored: the record numbers of its
  // entries from `from` on that are not below `low` (empty: none) nor above `high` (empty:
  // none) go to `list`. The leaf's entry count, or -1 once an entry above `high` was met.
  int32_t CollectLeafKeys(int32_t tag, const uint8_t* node, std::span<const uint8_t> low,
                          int32_t from, std::span<const uint8_t> high, std::vector<int32_t>& list);
  // Moves a leaf-level path to the first entry of the next leaf holding one (the last entry
  // of the prior one); false (path unchanged) when there is none.
  bool StepToLeaf(TIndexPathNode* leaf, int32_t tag, bool forward);
  // The bytes of the interior node at `offset`, its count checked as LoadNode checks it.
  const uint8_t* InteriorNodeBytes(int32_t offset, int32_t entryLength);
  bool StepToNextLeaf(TIndexPathNode* leaf, int32_t tag);
  bool StepToPriorLeaf(TIndexPathNode* leaf, int32_t tag);
  // BuildTag's pieces (DBFCdxBuild.cpp): the leaves, and the interior levels above them up to
  // the root; `uppers` holds the last entry of every node of the level below, child offsets set.
  void BuildLeafLevel(int32_t tag, const TBytes& keys, const std::vector<int32_t>& recNos,
                      TBytes& uppers);
  void BuildInteriorLevels(int32_t tag, TBytes& uppers);
  // Writes nodes built side by side at the end of the file, where `at` says it ends.
  void WriteNodesAt(int64_t at, const TBytes& nodes);
  void CheckTag(int32_t tag) const;
  void CheckKey(int32_t tag, std::span<const uint8_t> key);
  int32_t ReadTagHeader(int32_t offset, TBytes& header);
  // Verify; with noteUnordered (the check when the file is opened), a text tag whose header
  // names no collation and whose keys are out of machine order is not refused but listed in
  // UnorderedTags: its keys may be in the order of another program's collation sequence.
  void VerifyAll(bool noteUnordered);
  // Opened to be built again: marks the text tags whose header names no collation and whose
  // keys are out of machine order as another program's, as VerifyAll notes them. A tree that
  // is damaged otherwise is what the rebuild repairs: it marks nothing.
  void NoteForeignOrderForRebuild();
  // Puts every node of the file into the cache ahead of the walk at opening, when the cache
  // holds them all.
  void CacheNodesWhole();
  // Checks one tree (tag -1: the directory); false where VerifyAll notes it.
  // `keys` (when given) gets the number of entries in the tree's leaves.
  bool VerifyTree(int32_t tag, int32_t root, std::vector<int32_t>& seen, bool noteUnordered,
                  int64_t* keys = nullptr);
  // Why a tag whose key or FOR expression names a field the table lacks cannot be used: the
  // table's fields have long names in a database container that could not be read. Empty
  // otherwise (the parse error stands).
  std::string UnresolvedFieldReason(const std::string& keyText, const std::string& forText);
  // Nodes read or written, by offset, while no other program can write the file (the stream's
  // share mode denies others writing: every connect mode but cmUnsafe). When full, one leaf
  // goes for each node added (all nodes when none is a leaf); emptied on Open, Close and
  // CreateFile; a node whose write failed goes.
  bool CacheAllowed() const;
  void CachePage(int32_t position, const uint8_t* bytes);
  void CachePage(int32_t position, const TBytes& buffer) { CachePage(position, buffer.data()); }
  // The cached bytes of the node at `position` (a node's 512 of them); nullptr when not cached.
  // A node held back by a statement is found first.
  const uint8_t* CachedPage(int32_t position) const {
    if (position <= 0 || position % 512 != 0) return nullptr;
    if (const uint8_t* held = DirtyPage(position)) return held;
    return Nodes_.Find(static_cast<size_t>(position / 512));
  }
  void WriteHeldPage(int64_t position, const uint8_t* bytes) override;
  // The keys of appended records while a statement holds the pages (GathersAppendedKeys;
  // DBFCdxHeldKeys.cpp): those of a tag that refuses nothing wait in the tag's batch and go into
  // its tree together, in the tree's order: an empty tree is built whole, as BuildTag builds
  // it, and into another the keys go one after the other, each near the one before. Whatever
  // reads or changes a tag merges its batch first; WriteDirtyPages merges every batch.
  struct THeldKeys {
    TBytes Keys;                  // the tag's key length each, in the order put in
    std::vector<int32_t> RecNos;  // by key
  };
  // A key to sort (SortBatch).
  struct TSortEntry {
    uint64_t Prefix;  // eight key bytes, big-endian
    uint32_t Index;   // the entry's place in the batch
  };
  // Keeps the key aside; false: it goes into the tree now.
  bool HoldKey(int32_t tag, int32_t recNo, std::span<const uint8_t> key);
  bool HoldsKeys() const override { return HeldKeyCount_ != 0; }
  void MergeHeldKeys() override;
  void MergeHeldKeys(int32_t tag) {
    if (HeldKeyCount_ != 0) MergeHeldKeysOf(tag);
  }
  void MergeHeldKeysOf(int32_t tag);
  void ForgetHeldKeys();
  // Sorts the batch in the tree's order: CompareKeys, then the record number.
  void SortBatch(int32_t tag, THeldKeys& batch);
  // The tag's tree holds no entry (its root is an empty leaf).
  bool TagIsEmpty(int32_t tag);
  // Fills the empty tree of the tag with the batch's entries, sorted, as BuildTag lays them out.
  void BuildFromBatch(int32_t tag, const THeldKeys& batch);
  // DeleteKey but for the count of the tag's keys.
  bool RemoveKey(int32_t tag, int32_t recNo, std::span<const uint8_t> key);
  // The entry goes into the tree (InsertKey past its checks).
  void InsertIntoTree(int32_t tag, int32_t recNo, std::span<const uint8_t> key);
  std::vector<THeldKeys> HeldKeys_;  // by tag
  size_t HeldKeyCount_ = 0;          // over every tag
  size_t HeldKeyBytes_ = 0;          // their keys' bytes
  bool MergingHeldKeys_ = false;
  void DropCachedPage(int32_t position);
  void ClearPageCache() { Nodes_.Clear(); }
  // By slot: position / 512 (nodes lie on 512-byte boundaries, others are not cached).
  TNodeCache Nodes_;
  TIndexPath InsertPath_;  // the path of InsertKey, its levels reused from key to key
  TIndexPath RangePath_;   // the path of CollectKeyRange, reused likewise
  TBytes RangeKey_;        // and the key its leaves' entries are rebuilt in
  TBytes Work_;            // the node InsertKey changes in place
  // By the place of a page held: the stamp it had when its free count was last found to match
  // its entries (0: not known).
  std::vector<uint64_t> CountedLeaves_;
  // The entry the last insert into a held leaf put there, compared as bytes, while the leaf
  // keeps the stamp that insert gave it: the next insert there that sorts after it scans on
  // from it (keys put in in order scan no entry twice).
  struct TLastInsert {
    uint64_t Stamp = 0;  // 0: none
    size_t Place = 0;
    int32_t Tag = -2;
    int32_t Pos = 0;
    int32_t Begin = 0;  // where its stored bytes begin
    uint32_t RecNo = 0;
    uint8_t Key[CDXMaxKeyLength] = {};
  };
  TLastInsert LastInsert_;
  TBytes Page_;  // node buffer reused by every read
  // The node decoded last: its tag, offset, bytes and entries (tag -2: none).
  int32_t DecodedTag_ = -2;
  int32_t DecodedOffset_ = 0;
  TBytes DecodedPage_;
  TBytes DecodedEntries_;
};

}  // namespace travo

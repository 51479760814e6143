#include "dbf/DBFCdx.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "dbf/DBFCdxNode.h"
#include "dbf/DBFCodecs.h"
#include "dbf/DBFConsts.h"
#include "dbf/DBFFunction.h"
#include "dbf/DBFIndexJournal.h"
#include "dbf/DBFParser.h"
#include "foundation/CLRClasses.h"
#include "platform/Endian.h"
#include "platform/Exceptions.h"
#include "platform/Format.h"
#include "platform/TextUtils.h"

namespace travo {

using namespace cdx;

namespace {

constexpr size_t CDXPageCacheLimit = 65536;  // nodes (32 MiB)
constexpr size_t CDXPageCacheSlots = size_t{1} << 18;  // the first 128 MiB of a file are cached

// A header's fields.
inline int32_t HeaderRoot(const uint8_t* header) {
  return static_cast<int32_t>(LoadLE32(header + CDXRootAt));
}
inline int32_t HeaderKeyLength(const uint8_t* header) { return LoadLE16(header + CDXKeyLengthAt); }
// A new header: root, key length, options and the lengths of a key expression of keyTextLength
// bytes with its zero (the FOR expression empty).
inline void SetHeader(uint8_t* header, int32_t root, int32_t keyLength, uint8_t options,
                      int32_t keyTextLength) {
  StoreLE32(header + CDXRootAt, static_cast<uint32_t>(root));
  StoreLE16(header + CDXKeyLengthAt, static_cast<uint16_t>(keyLength));
  header[CDXOptionsAt] = options;
  header[CDXSignatureAt] = 1;
  StoreLE16(header + CDXKeyTextLengthAt, static_cast<uint16_t>(keyTextLength));
  StoreLE16(header + CDXForTextLengthAt, 1);
  StoreLE16(header + CDXKeyTextLengthAgainAt, static_cast<uint16_t>(keyTextLength));
}

constexpr const char* SSeekError = "Seek error: %d instead of %d";
constexpr const char* SReadPage = "Read FPageSize exception";
constexpr const char* SWritePage = "Write FPageSize exception";
constexpr const char* SOpenHeader = "TCDXFile.Open exception";
constexpr const char* SNodeHeader = "TCDXFile node exception";
constexpr const char* SWriteHeader = "Write CDX header exception";
constexpr const char* SUnknownKeyType = "Unknown type %s or cannot be indexed";
constexpr const char* SCompressNode = "Error compressing node";
constexpr const char* SExpressionEmpty = "Index expression is empty";
constexpr const char* STagExists = "Index %s already exists";
constexpr const char* STagNotFound = "Index %s not found";
constexpr const char* SUnknownIndexType = "Unknown index type for field type %s";
constexpr const char* SKeyTooLong = "The key of index %s would be %d bytes long; at most %d fit";
constexpr const char* STooManyTags = "The tag directory of %s has no room for another tag";
constexpr const char* SFileTooLarge = "Index file %s cannot grow past 2 GiB";
constexpr const char* SRecNoTooLarge = "Record number %d cannot be held in index %s";
constexpr const char* SKeySize = "Key of %d bytes for index %s, whose keys have %d";
constexpr const char* SCollatedTag =
    "its keys are in the order of the collation sequence %s, not in machine order";
constexpr const char* SUnorderedTag =
    "its keys are not in machine order (another program built it with its own collation "
    "sequence)";
constexpr const char* SLongNameUnresolved =
    "its %s expression names %s, a long field name of the database container %s, which %s";

// A Visual FoxPro tag header names its collation sequence in these bytes ("MACHINE",
// "GENERAL", ...), zero-padded.
constexpr int32_t CDXCollationAt = 494;
constexpr int32_t CDXCollationLength = 8;

// The collation name a tag header holds; empty where the bytes hold none (zeros, or bytes that
// are no name: other writers leave other things there).
std::string CollationName(const uint8_t* bytes) {
  std::string name;
  int32_t i = 0;
  for (; i < CDXCollationLength && bytes[i] != 0; ++i) {
    const char c = static_cast<char>(bytes[i]);
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return {};
    name.push_back(c);
  }
  for (; i < CDXCollationLength; ++i)
    if (bytes[i] != 0) return {};
  return name;
}

std::string UpperAscii(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return r;
}

std::string TrimRight(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  return s;
}

}  // namespace

TCDXFile::TCDXFile(TDBFDBase& table, const std::string& fileName, bool createNew)
    : TDBFIndexFile(table, fileName, createNew),
      Nodes_(CDXNodeSize, CDXPageCacheSlots, CDXPageCacheLimit) {
  PageSize = CDXNodeSize;
}

void TCDXFile::SetPageCacheLimit(size_t nodes) { Nodes_.SetLimit(nodes); }

std::unique_ptr<TDBFIndexFile> TCDXFile::CreateFor(TDBFDBase& table, const std::string& fileName,
                                                    bool createNew) {
  auto file = std::make_unique<TCDXFile>(table, fileName, createNew);
  if (createNew) {
    file->CreateWithTags(table.GetNewTags());
    file->Close();
    file->Stream = std::make_unique<TFileStream>(fileName, table.GetFileMode(false));
  }
  file->Open();
  return file;
}

// Node input and output ------------------------------------------------------------------------

void TCDXFile::SeekBlock(int32_t position) {
  const int64_t reached = Stream->Seek(position, soBeginning);
  if (reached != position) throw Exception(Format(SSeekError, {reached, position}));
}

bool TCDXFile::CacheAllowed() const { return Table.ConnectMode != cmUnsafe; }

void TCDXFile::DropCachedPage(int32_t position) {
  if (position > 0 && position % CDXNodeSize == 0)
    Nodes_.Drop(static_cast<size_t>(position / CDXNodeSize));
}

void TCDXFile::CachePage(int32_t position, const uint8_t* bytes) {
  if (!CacheAllowed() || position <= 0 || position % CDXNodeSize != 0) return;
  Nodes_.Put(static_cast<size_t>(position / CDXNodeSize), bytes,
             [](const uint8_t* node, uint8_t) { return IsLeafNode(node); });
}

void TCDXFile::ReadPage(int32_t position, TBytes& buffer) {
  if (const uint8_t* cached = CachedPage(position)) {
    buffer.assign(cached, cached + CDXNodeSize);
    return;
  }
  buffer.resize(CDXNodeSize);
  // A node that would lie outside the file (or on its header) is a broken pointer, not a short
  // read: the file is damaged.
  if (position <= 0) RaiseDamaged(Format("a node pointer (%d) leads outside the file", {position}));
  SeekBlock(position);
  const int64_t got = Stream->Read(buffer.data(), CDXNodeSize);
  if (got != CDXNodeSize) {
    if (got >= 0 && int64_t{position} + CDXNodeSize > IndexStreamSize(*Stream))
      RaiseDamaged(Format("a node pointer (%d) leads outside the file", {position}));
    RaiseShortRead(SReadPage, position, CDXNodeSize);
  }
  CachePage(position, buffer);
}

void TCDXFile::WritePage(int32_t position, const TBytes& buffer) {
  TRAVO_ASSERT(position > 0 && buffer.size() == static_cast<size_t>(CDXNodeSize));
  const uint8_t* onDisk =
      position % CDXNodeSize == 0 ? Nodes_.Find(static_cast<size_t>(position / CDXNodeSize))
                                  : nullptr;
  if (HoldPage(position, position, CDXNodeSize, buffer.data(), onDisk)) return;
  if (const uint8_t* old = CachedPage(position)) OfferJournalImage(position, old, CDXNodeSize);
  try {
    SeekBlock(position);
    if (Stream->Write(buffer.data(), CDXNodeSize) != CDXNodeSize) throw Exception(SWritePage);
  } catch (...) {
    DropCachedPage(position);  // what a failed write leaves is not known
    throw;
  }
  CachePage(position, buffer);
}

void TCDXFile::WriteHeldPage(int64_t position, const uint8_t* bytes) {
  const auto at = static_cast<int32_t>(position);
  try {
    SeekBlock(at);
    if (Stream->Write(bytes, CDXNodeSize) != CDXNodeSize) throw Exception(SWritePage);
  } catch (...) {
    DropCachedPage(at);
    throw;
  }
  CachePage(at, bytes);
}

int32_t TCDXFile::AppendPage(const TBytes& buffer) {
  const int64_t end = IndexStreamSize(*Stream);
  if (end + CDXNodeSize > INT32_MAX) throw Exception(Format(SFileTooLarge, {FileName}));
  if (Stream->Seek(end, soBeginning) != end) throw Exception(Format(SSeekError, {-1, end}));
  DropCachedPage(static_cast<int32_t>(end));
  if (Stream->Write(buffer.data(), CDXNodeSize) != CDXNodeSize) throw Exception(SWritePage);
  CachePage(static_cast<int32_t>(end), buffer);
  return static_cast<int32_t>(end);
}

int32_t TCDXFile::RootOf(int32_t tag, int32_t offset) {
  if (offset != 0) return offset;
  if (tag < 0) return HeaderRoot(Header.data());
  CheckTag(tag);
  return TagInfos[tag].RootNode;
}

int32_t TCDXFile::BitLength(uint32_t value) {
  int32_t bits = 0;
  while (value != 0) {
    ++bits;
    value >>= 1;
  }
  return bits;
}

void TCDXFile::CheckTag(int32_t tag) const {
  if (tag < -1 || tag >= static_cast<int32_t>(TagInfos.size())) RaiseListIndexError(tag);
}

void TCDXFile::CheckKey(int32_t tag, std::span<const uint8_t> key) {
  const int32_t k = GetTagKeyLength(tag);
  if (!key.empty() && static_cast<int64_t>(key.size()) != k)
    throw Exception(Format(SKeySize, {static_cast<int64_t>(key.size()),
                                      tag < 0 ? std::string("directory") : TagInfos[tag].Name, k}));
}

// Key comparison --------------------------------------------------------------------------------

namespace {
bool IsTextKeyType(char keyType) {
  return keyType == 'C' || keyType == 'Q' || keyType == 'V' || keyType == 0;
}
}  // namespace

bool TCDXFile::KnownKeyType(char keyType) {
  return IsTextKeyType(keyType) || std::strchr("BDFILNTY", keyType) != nullptr;
}

bool TCDXFile::OrdersAsBytes(char keyType, std::span<const uint8_t> key) {
  // No text of both can end before the bytes differ when neither holds a zero byte.
  return KnownKeyType(keyType) &&
         (!IsTextKeyType(keyType) || std::memchr(key.data(), 0, key.size()) == nullptr);
}

int32_t TCDXFile::CompareKeys(const uint8_t* key1, const uint8_t* key2, char keyType,
                              int32_t length) {
  switch (keyType) {
    case 'C':
    case 'Q':
    case 'V':
    // A tag over an expression whose type is not known yet (no key built for it so far):
    // the text comparison is the weaker order, which every written key order satisfies.
    case 0:
      return CompareKeyText(key1, key2, length);
    case 'B':
    case 'D':
    case 'F':
    case 'I':
    case 'L':
    case 'N':
    case 'T':
    case 'Y':
      return CompareKeyBytes(key1, key2, length);
    default:
      throw Exception(Format(SUnknownKeyType, {std::string(1, keyType)}));
  }
}

// The node codec ---------------------------------------------------------------------------------

void TCDXFile::ReadLeafLayout(const uint8_t* node, TLeafLayout& layout) {
  layout.Count = NodeCount(node);
  layout.RecMask = LoadLE32(node + CDXRecMaskAt);
  layout.DupMask = node[CDXDupMaskAt];
  layout.TrailMask = node[CDXTrailMaskAt];
  layout.RecBits = node[CDXRecBitsAt];
  layout.DupBits = node[CDXDupBitsAt];
  layout.TrailBits = node[CDXTrailBitsAt];
  const int32_t trailBits = layout.TrailBits;
  layout.InfoBytes = node[CDXInfoBytesAt];
  if (layout.InfoBytes < 1 || layout.InfoBytes > 8 || layout.RecBits > 32 ||
      layout.RecBits + layout.DupBits + trailBits > layout.InfoBytes * 8)
    RaiseDamaged("a leaf has impossible key information widths");
  if (LeafInfoAt(layout.Count, layout.InfoBytes) > CDXNodeSize)
    RaiseDamaged(Format("a leaf counts %d keys", {layout.Count}));
  layout.InfoMask =
      layout.InfoBytes == 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * layout.InfoBytes)) - 1;
}


const uint8_t* TCDXFile::NodeBytes(int32_t offset) {
  if (const uint8_t* cached = CachedPage(offset)) return cached;
  ReadPage(offset, Page_);
  return Page_.data();
}

void TCDXFile::DecodeNode(TBytes& entries, const TBytes& node, int32_t tag) {
  TRAVO_ASSERT(node.size() == static_cast<size_t>(CDXNodeSize));
  DecodeNodeBytes(entries, node.data(), tag);
}

void TCDXFile::DecodeNodeBytes(TBytes& entries, const uint8_t* node, int32_t tag) {
  const int32_t k = GetTagKeyLength(tag);
  const char type = GetTagKeyType(tag);
  const int32_t entryLength = CDXEntryLength(k);
  const int32_t count = NodeCount(node);
  if (!IsLeafNode(node)) {
    if (int64_t{count} * entryLength > CDXInteriorRoom)
      RaiseDamaged(Format("interior node counts %d keys", {count}));
    entries.assign(InteriorEntries(node), InteriorEntries(node) + int64_t{count} * entryLength);
    return;
  }
  TLeafLayout layout;
  ReadLeafLayout(node, layout);
  const uint32_t recMask = layout.RecMask, dupMask = layout.DupMask, trailMask = layout.TrailMask;
  const int32_t recBits = layout.RecBits, dupBits = layout.DupBits;
  const int32_t infoBytes = layout.InfoBytes;
  const int64_t infoEnd = LeafInfoAt(count, infoBytes);
  entries.assign(static_cast<size_t>(count) * entryLength, 0);
  int64_t position = CDXNodeSize;
  const uint8_t pad = type == 'C' ? ' ' : 0;
  for (int32_t i = 0; i < count; ++i) {
    const uint64_t info = LeafInfo(node, i, infoBytes, layout.InfoMask);
    const uint32_t recNo = static_cast<uint32_t>(info) & recMask;
    const int32_t dup = static_cast<int32_t>((info >> recBits) & dupMask);
    const int32_t trail =
        recBits + dupBits < 64 ? static_cast<int32_t>((info >> (recBits + dupBits)) & trailMask) : 0;
    if (dup + trail > k || (i == 0 && dup > 0))
      RaiseDamaged("a leaf key has impossible compression counts");
    const int32_t stored = k - dup - trail;
    if (position - stored < infoEnd) RaiseDamaged("leaf keys overlap their key information");
    position -= stored;
    uint8_t* out = entries.data() + static_cast<size_t>(i) * entryLength;
    if (dup > 0) std::memcpy(out, out - entryLength, static_cast<size_t>(dup));
    std::memcpy(out + dup, node + position, static_cast<size_t>(stored));
    std::memset(out + dup + stored, pad, static_cast<size_t>(trail));
    SetEntryRecNo(out, k, recNo);
  }
}

bool TCDXFile::BuildNode(int32_t tag, uint16_t attributes, int32_t left, int32_t right,
                         const TBytes& entries, TBytes& node) {
  const int32_t k = GetTagKeyLength(tag);
  const char type = GetTagKeyType(tag);
  const int32_t entryLength = CDXEntryLength(k);
  const int32_t count = static_cast<int32_t>(entries.size() / static_cast<size_t>(entryLength));
  node.assign(CDXNodeSize, 0);
  SetNodeAttributes(node.data(), attributes);
  SetNodeCount(node.data(), count);
  SetNodeLeft(node.data(), left);
  SetNodeRight(node.data(), right);
  if ((attributes & CDXLeafNode) == 0) {
    if (static_cast<int64_t>(entries.size()) > CDXInteriorRoom) return false;
    std::memcpy(node.data() + CDXInteriorEntriesAt, entries.data(), entries.size());
    return true;
  }
  const int32_t countBits = BitLength(static_cast<uint32_t>(k));
  const uint8_t pad = type == 'C' ? ' ' : 0;  // as DecodeNode fills left-off trailing bytes
  int32_t free = CDXLeafRoom;
  int32_t position = CDXNodeSize;
  uint32_t maxRecNo = 0;
  thread_local std::vector<TCDXCompKeyParams> params;
  params.resize(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    const uint8_t* key = entries.data() + static_cast<size_t>(i) * entryLength;
    // Only the byte a read pads with may be left off: a character key's trailing zero bytes
    // are key bytes, and read back as blanks they would change the key and its order.
    int32_t t = 0;
    while (t < k && key[k - 1 - t] == pad) ++t;
    int32_t d = 0;
    if (i > 0) {
      const uint8_t* previous = key - entryLength;
      while (d < k - t && key[d] == previous[d]) ++d;
    }
    const int32_t stored = k - d - t;
    if (free < stored) return false;
    position -= stored;
    std::memcpy(node.data() + position, key + d, static_cast<size_t>(stored));
    free -= stored;
    const uint32_t recNo = EntryRecNo(key, k);
    params[i] = {static_cast<int32_t>(recNo), d, t};
    maxRecNo = std::max(maxRecNo, recNo);
  }
  // The record-number field is as wide as its largest value needs (16 bits at least: a tag's
  // record numbers, or the offsets of tag headers in the directory); the entry rounds up to whole
  // bytes and the spare bits widen that field, up to the 32 its mask can name.
  const int32_t needed = BitLength(std::max<uint32_t>(65535, maxRecNo));
  const int32_t infoBytes = (needed + 2 * countBits + 7) / 8;
  const int32_t recBits = std::min(32, infoBytes * 8 - 2 * countBits);
  const uint32_t recMask = recBits >= 32 ? 0xFFFFFFFFu : (1u << recBits) - 1;
  const uint32_t countMask = (1u << countBits) - 1;
  SetLeafWidths(node.data(), recBits, countBits, infoBytes);
  for (int32_t i = 0; i < count; ++i) {
    if (free < infoBytes) return false;
    const uint64_t info = (uint64_t{static_cast<uint32_t>(params[i].RecNo) & recMask}) |
                          (uint64_t{static_cast<uint32_t>(params[i].Duplicates) & countMask}
                           << recBits) |
                          (uint64_t{static_cast<uint32_t>(params[i].Trailing) & countMask}
                           << (recBits + countBits));
    StoreLeafInfo(node.data(), i, infoBytes, info);
    free -= infoBytes;
  }
  SetLeafFree(node.data(), free);
  return true;
}

void TCDXFile::LoadNode(int32_t tag, int32_t offset, TNode& node) {
  // A cached node is decoded where it is kept, without a copy.
  const uint8_t* page = NodeBytes(offset);
  node.Offset = offset;
  node.Attributes = NodeAttributes(page);
  node.Left = NodeLeft(page);
  node.Right = NodeRight(page);
  // Every node is read again each time; only its decoding is skipped when the bytes read are
  // those decoded last (walks read one leaf once per entry). An interior node's entries are
  // its bytes as they stand: copied, never remembered.
  if (!node.IsLeaf()) {
    DecodeNodeBytes(node.Entries, page, tag);
  } else if (tag == DecodedTag_ && offset == DecodedOffset_ &&
             std::memcmp(page, DecodedPage_.data(), CDXNodeSize) == 0) {
    node.Entries = DecodedEntries_;
  } else {
    DecodedTag_ = -2;
    DecodeNodeBytes(DecodedEntries_, page, tag);
    DecodedTag_ = tag;
    DecodedOffset_ = offset;
    DecodedPage_.assign(page, page + CDXNodeSize);
    node.Entries = DecodedEntries_;
  }
  node.Count = static_cast<int32_t>(node.Entries.size() / static_cast<size_t>(GetEntryLength(tag)));
  if (!node.IsLeaf() && node.Count == 0) RaiseDamaged("an interior node holds no keys");
}

void TCDXFile::SetSiblings(int32_t offset, int32_t left, int32_t right) {
  // Each neighbour is changed only when given (left or right of -2 keeps it).
  TRAVO_ASSERT(offset > 0);
  TBytes page;
  ReadPage(offset, page);
  if (left != -2) SetNodeLeft(page.data(), left);
  if (right != -2) SetNodeRight(page.data(), right);
  WritePage(offset, page);
}

int32_t TCDXFile::CompareEntry(int32_t tag, std::span<const uint8_t> key, int32_t recNo,
                               const TNode& node, int32_t i) {
  if (key.empty()) return 0;
  const int32_t k = GetTagKeyLength(tag);
  const uint8_t* entry = node.Entries.data() + static_cast<size_t>(i) * CDXEntryLength(k);
  const int32_t c = CompareKeys(key.data(), entry, GetTagKeyType(tag), k);
  if (c != 0 || recNo == 0) return c;
  const uint32_t other = EntryRecNo(entry, k);
  const uint32_t mine = static_cast<uint32_t>(recNo);
  return mine < other ? -1 : (mine > other ? 1 : 0);
}

// Positioning ------------------------------------------------------------------------------------

TIndexPathNode* TCDXFile::DescendInterior(TIndexPathNode* level, int32_t tag,
                                          std::span<const uint8_t> key, int32_t recNo,
                                          bool upper) {
  const int32_t k = GetTagKeyLength(tag);
  const int32_t entryLength = CDXEntryLength(k);
  const char type = GetTagKeyType(tag);
  // Keys that order as their bytes do are compared in line.
  const bool byBytes = !key.empty() && OrdersAsBytes(type, key.first(static_cast<size_t>(k)));
  for (int depth = 0;; ++depth) {
    if (depth > CDXMaxDepth) RaiseDamaged("a tree deeper than any index holds (a cycle?)");
    const uint8_t* page = NodeBytes(level->Page);
    // The search probes lines all over the node: asked for at once, they arrive together
    // rather than one wait after the other.
    for (int32_t line = 0; line < CDXNodeSize; line += 64) __builtin_prefetch(page + line);
    if (IsLeafNode(page)) {
      level->IsLeaf = true;
      level->Child.reset();
      return level;
    }
    const int32_t count = NodeCount(page);
    if (int64_t{count} * entryLength > CDXInteriorRoom)
      RaiseDamaged(Format("interior node counts %d keys", {count}));
    if (count == 0) RaiseDamaged("an interior node holds no keys");
    // The first entry the key goes before (upper: strictly); a node's entries are in order
    // (Open checked every node), so a binary search finds it.
    const uint8_t* entries = InteriorEntries(page);
    int32_t i = 0, end = count;
    while (i < end) {
      const int32_t mid = i + (end - i) / 2;
      const uint8_t* entry = entries + static_cast<size_t>(mid) * entryLength;
      int32_t c = 0;
      if (byBytes) {
        c = CompareKeyBytesInline(key.data(), entry, k);
      } else if (!key.empty()) {
        c = CompareKeys(key.data(), entry, type, k);
      }
      if (c == 0 && recNo != 0 && !key.empty()) {
        const uint32_t other = EntryRecNo(entry, k), mine = static_cast<uint32_t>(recNo);
        c = mine < other ? -1 : (mine > other ? 1 : 0);
      }
      if (upper ? c < 0 : c <= 0)
        end = mid;
      else
        i = mid + 1;
    }
    if (i == count) i = count - 1;
    level->IsLeaf = false;
    level->Entry = i;
    const int32_t child = EntryChild(entries + static_cast<size_t>(i) * entryLength, k);
    if (!level->Child) level->Child = std::make_unique<TIndexPathNode>();
    level->Child->Parent = level;
    level = level->Child.get();
    level->Page = child;
  }
}

int32_t TCDXFile::LeafPlace(int32_t tag, const TNode& node, std::span<const uint8_t> key,
                            int32_t recNo, bool upper) {
  int32_t i = 0, end = node.Count;
  while (i < end) {
    const int32_t mid = i + (end - i) / 2;
    const int32_t c = CompareEntry(tag, key, recNo, node, mid);
    if (upper ? c < 0 : c <= 0)
      end = mid;
    else
      i = mid + 1;
  }
  return i;
}

TIndexPathNode* TCDXFile::Descend(TIndexPathNode* parent, int32_t page, int32_t tag,
                                  std::span<const uint8_t> key, int32_t recNo, bool upper,
                                  TIndexPath& owner, TNode* leafNode) {
  CheckTag(tag);
  TIndexPathNode* level = nullptr;
  if (parent == nullptr) {
    // The owner's levels are taken again where it has them.
    if (!owner) owner.AddLevel();
    level = owner.Root();
  } else {
    parent->Child = std::make_unique<TIndexPathNode>();
    parent->Child->Parent = parent;
    level = parent->Child.get();
  }
  level->Page = RootOf(tag, page);
  level = DescendInterior(level, tag, key, recNo, upper);
  TNode local;
  TNode& node = leafNode != nullptr ? *leafNode : local;
  LoadNode(tag, level->Page, node);
  level->Entry = LeafPlace(tag, node, key, recNo, upper);
  return level;
}

TIndexPathNode* TCDXFile::FindPath(TIndexPathNode* parent, int32_t page, int32_t tag,
                                   std::span<const uint8_t> key, bool& found, TIndexPath& owner) {
  MergeHeldKeys(tag);
  found = false;
  CheckKey(tag, key);
  TNode node;
  TIndexPathNode* leaf = Descend(parent, page, tag, key, 0, false, owner, &node);
  // Interior keys may bound their children loosely (keys deleted since): a leaf without a
  // fitting entry hands over to the first entry of the next leaf that has one.
  if (leaf->Entry >= node.Count) {
    if (!StepToNextLeaf(leaf, tag)) return leaf;
    LoadNode(tag, leaf->Page, node);
  }
  found = CompareEntry(tag, key, 0, node, leaf->Entry) == 0;
  return leaf;
}

TIndexPath TCDXFile::SeekKey(int32_t tag, std::span<const uint8_t> key, bool& found) {
  TIndexPath path;
  FindPath(nullptr, 0, tag, key, found, path);
  return path;
}

bool TCDXFile::GetEntry(TIndexPathNode* path, int32_t tag, TBytes& key, int32_t& recNo) {
  MergeHeldKeys(tag);
  TIndexPathNode* leaf = PathLeaf(path);
  if (leaf == nullptr) return false;
  TNode node;
  LoadNode(tag, leaf->Page, node);
  if (leaf->Entry < 0 || leaf->Entry >= node.Count) return false;
  const int32_t k = GetTagKeyLength(tag);
  const uint8_t* entry = node.Entries.data() + static_cast<size_t>(leaf->Entry) * CDXEntryLength(k);
  key.assign(entry, entry + k);
  recNo = static_cast<int32_t>(EntryRecNo(entry, k));
  return true;
}

bool TCDXFile::StepToNextLeaf(TIndexPathNode* leaf, int32_t tag) {
  return StepToLeaf(leaf, tag, true);
}

bool TCDXFile::StepToPriorLeaf(TIndexPathNode* leaf, int32_t tag) {
  return StepToLeaf(leaf, tag, false);
}

bool TCDXFile::StepToLeaf(TIndexPathNode* leaf, int32_t tag, bool forward) {
  TIndexPath saved = CopyPath(leaf);
  const int64_t budget = IndexStreamSize(*Stream) / CDXNodeSize + 2;
  const int32_t k = GetTagKeyLength(tag);
  const int32_t entryLength = CDXEntryLength(k);
  // The nodes are read where their bytes lie, as DescendInterior reads them: a range walks
  // leaf after leaf, and decoding the parent and the leaf for each step would cost as much as
  // the keys it reads. A leaf's keys are checked when they are read.
  for (int64_t steps = 0; steps < budget; ++steps) {
    // The lowest level of the path with an entry on that side of its own.
    TIndexPathNode* level = leaf->Parent;
    const uint8_t* page = nullptr;
    for (; level != nullptr; level = level->Parent) {
      if (forward) {
        page = InteriorNodeBytes(level->Page, entryLength);
        if (level->Entry + 1 < NodeCount(page)) break;
      } else if (level->Entry > 0) {
        page = InteriorNodeBytes(level->Page, entryLength);
        if (level->Entry > NodeCount(page)) RaiseDamaged("a path past the keys of its node");
        break;
      }
    }
    if (level == nullptr) break;
    level->Entry += forward ? 1 : -1;
    // Down the nearest edge of the subtree there to the leaf level.
    int32_t count = 0;
    for (;;) {
      const int32_t child =
          EntryChild(InteriorEntries(page) + static_cast<size_t>(level->Entry) * entryLength, k);
      level = level->Child.get();
      if (level == nullptr) RaiseDamaged("leaves at different depths of one tree");
      level->Page = child;
      page = NodeBytes(child);
      const bool isLeaf = IsLeafNode(page);
      if (!isLeaf) page = InteriorNodeBytes(child, entryLength);
      count = NodeCount(page);
      level->Entry = forward ? 0 : count - 1;
      if (isLeaf != (level->Child == nullptr))
        RaiseDamaged("leaves at different depths of one tree");
      if (isLeaf) break;
    }
    if (count > 0) return true;
  }
  // Give the path back as it was.
  for (TIndexPathNode *a = PathRoot(leaf), *b = saved.Root(); a && b;
       a = a->Child.get(), b = b->Child.get()) {
    a->Page = b->Page;
    a->Entry = b->Entry;
  }
  return false;
}

const uint8_t* TCDXFile::InteriorNodeBytes(int32_t offset, int32_t entryLength) {
  const uint8_t* page = NodeBytes(offset);
  if (IsLeafNode(page)) RaiseDamaged("a leaf where an interior node belongs");
  const int32_t count = NodeCount(page);
  if (int64_t{count} * entryLength > CDXInteriorRoom)
    RaiseDamaged(Format("interior node counts %d keys", {count}));
  if (count == 0) RaiseDamaged("an interior node holds no keys");
  return page;
}

bool TCDXFile::NextEntry(TIndexPathNode* path, int32_t tag) {
  MergeHeldKeys(tag);
  TIndexPathNode* leaf = PathLeaf(path);
  TNode node;
  LoadNode(tag, leaf->Page, node);
  if (leaf->Entry + 1 < node.Count) {
    ++leaf->Entry;
    return true;
  }
  return StepToNextLeaf(leaf, tag);
}

bool TCDXFile::PriorEntry(TIndexPathNode* path, int32_t tag) {
  MergeHeldKeys(tag);
  TIndexPathNode* leaf = PathLeaf(path);
  TNode node;
  LoadNode(tag, leaf->Page, node);
  if (leaf->Entry - 1 >= 0 && leaf->Entry - 1 < node.Count) {
    --leaf->Entry;
    return true;
  }
  return StepToPriorLeaf(leaf, tag);
}

TIndexPath TCDXFile::FirstEntry(int32_t tag) {
  MergeHeldKeys(tag);
  TIndexPath path;
  TNode node;
  TIndexPathNode* leaf = Descend(nullptr, 0, tag, {}, 0, false, path, &node);
  if (node.Count == 0) StepToNextLeaf(leaf, tag);
  return path;
}

TIndexPath TCDXFile::LastEntry(int32_t tag) {
  MergeHeldKeys(tag);
  CheckTag(tag);
  TIndexPath path;
  TIndexPathNode* level = path.AddLevel();
  int32_t offset = RootOf(tag, 0);
  TNode node;
  for (int depth = 0;; ++depth) {
    if (depth > CDXMaxDepth) RaiseDamaged("a tree deeper than any index holds (a cycle?)");
    level->Page = offset;
    LoadNode(tag, offset, node);
    level->Entry = node.Count - 1;
    if (node.IsLeaf()) {
      level->IsLeaf = true;
      if (node.Count == 0) StepToPriorLeaf(level, tag);
      return path;
    }
    offset = EntryChild(
        node.Entries.data() + static_cast<size_t>(level->Entry) * GetEntryLength(tag),
        GetTagKeyLength(tag));
    level = path.AddLevel();
  }
}

TIndexPath TCDXFile::SkipEqualKeys(TIndexPathNode* path, int32_t tag,
                                   std::span<const uint8_t> key, bool& found) {
  MergeHeldKeys(tag);
  found = false;
  TIndexPath copy = CopyPath(path);
  TBytes entry;
  int32_t recNo = 0;
  const int32_t k = GetTagKeyLength(tag);
  const char type = GetTagKeyType(tag);
  auto equal = [&](TIndexPathNode* at) {
    if (!GetEntry(at, tag, entry, recNo)) return false;
    return key.empty() || CompareKeys(key.data(), entry.data(), type, k) == 0;
  };
  if (!equal(copy.Leaf())) return copy;
  found = true;
  while (NextEntry(copy.Leaf(), tag)) {
    if (!equal(copy.Leaf())) {
      PriorEntry(copy.Leaf(), tag);
      break;
    }
  }
  return copy;
}

TIndexPath TCDXFile::SeekLastKey(int32_t tag, std::span<const uint8_t> key, bool& found) {
  TIndexPath path = SeekKey(tag, key, found);
  if (!found) return path;
  bool same = false;
  return SkipEqualKeys(path.Leaf(), tag, key, same);
}

void TCDXFile::CollectRecNos(TIndexPathNode* path1, TIndexPathNode* path2, int32_t tag,
                             std::vector<int32_t>& list) {
  MergeHeldKeys(tag);
  TIndexPathNode* from = PathLeaf(path1);
  const TIndexPathNode* to = PathLeaf(path2);
  if (from == nullptr) return;
  const int32_t k = GetTagKeyLength(tag);
  const size_t entryLength = static_cast<size_t>(CDXEntryLength(k));
  // Each leaf decoded once, its entries taken in a row.
  TNode node;
  for (;;) {
    LoadNode(tag, from->Page, node);
    const int32_t first = std::max(from->Entry, 0);
    const bool last = to != nullptr && from->Page == to->Page;
    // The entry the path stands on at least, as a walk entry by entry takes it.
    const int32_t end = last ? std::min(std::max(to->Entry, first) + 1, node.Count) : node.Count;
    for (int32_t i = first; i < end; ++i)
      list.push_back(static_cast<int32_t>(
          EntryRecNo(node.Entries.data() + static_cast<size_t>(i) * entryLength, k)));
    if (last) {
      from->Entry = std::max(first, end - 1);
      return;
    }
    from->Entry = node.Count - 1;
    if (!StepToNextLeaf(from, tag)) return;
  }
}

void TCDXFile::CollectKeyRange(int32_t tag, std::span<const uint8_t> low,
                               std::span<const uint8_t> high, std::vector<int32_t>& list) {
  MergeHeldKeys(tag);
  CheckTag(tag);
  // One descent through the interior nodes, then each leaf's keys read where they are stored
  // (a join's lookup takes one or two entries of a leaf: decoding it whole would cost more
  // than the search); the path kept from search to search.
  TIndexPathNode* leaf = nullptr;
  if (low.empty()) {
    RangePath_ = FirstEntry(tag);
    leaf = RangePath_.Leaf();
    if (leaf == nullptr) return;
  } else {
    CheckKey(tag, low);
    if (!RangePath_) RangePath_.AddLevel();
    TIndexPathNode* root = RangePath_.Root();
    root->Page = RootOf(tag, 0);
    leaf = DescendInterior(root, tag, low, 0, false);
  }
  if (!high.empty()) CheckKey(tag, high);
  for (bool first = true;; first = false) {
    // The first leaf from the entry FirstEntry found, or from the first key not below `low`.
    const bool fromLow = first && !low.empty();
    const int32_t from = first && low.empty() ? std::max(leaf->Entry, 0) : 0;
    const int32_t count =
        CollectLeafKeys(tag, NodeBytes(leaf->Page), fromLow ? low : std::span<const uint8_t>(),
                        from, high, list);
    if (count < 0) return;  // an entry past `high`
    // Interior keys may bound their children loosely: the range goes on in the next leaf that
    // holds an entry.
    leaf->Entry = std::max(count - 1, 0);
    if (!StepToNextLeaf(leaf, tag)) return;
  }
}

int32_t TCDXFile::CollectLeafKeys(int32_t tag, const uint8_t* node, std::span<const uint8_t> low,
                                  int32_t from, std::span<const uint8_t> high,
                                  std::vector<int32_t>& list) {
  if (!IsLeafNode(node)) RaiseDamaged("an interior node where a leaf belongs");
  const int32_t k = GetTagKeyLength(tag);
  const char type = GetTagKeyType(tag);
  TLeafLayout layout;
  ReadLeafLayout(node, layout);
  const int32_t count = layout.Count;
  const int64_t infoEnd = LeafInfoAt(count, layout.InfoBytes);
  const uint8_t pad = type == 'C' ? ' ' : 0;
  // Keys below `low` are told by the bytes they share with it where they order as bytes: a key
  // that repeats more of the key before it than that one shared with `low` is below it too.
  bool byBytes = !low.empty() && OrdersAsBytes(type, low.first(static_cast<size_t>(k)));
  int32_t shared = 0;
  // Keys up to `high` alike: a key that repeats more of the key before it than that one shared
  // with `high`, that one being below `high`, is below it too (-1: no such key before it).
  const bool highByBytes =
      !high.empty() && OrdersAsBytes(type, high.first(static_cast<size_t>(k)));
  int32_t highShared = -1;
  // Each key rebuilt over the one before it, in one buffer: its leading `dup` bytes stand.
  RangeKey_.resize(static_cast<size_t>(k));
  uint8_t* key = RangeKey_.data();
  int64_t position = CDXNodeSize;
  for (int32_t i = 0; i < count; ++i) {
    // Checked as DecodeNodeBytes checks every entry.
    const uint64_t info = LeafInfo(node, i, layout.InfoBytes, layout.InfoMask);
    const uint32_t recNo = static_cast<uint32_t>(info) & layout.RecMask;
    const int32_t dup = static_cast<int32_t>((info >> layout.RecBits) & layout.DupMask);
    const int32_t trail =
        layout.RecBits + layout.DupBits < 64
            ? static_cast<int32_t>((info >> (layout.RecBits + layout.DupBits)) & layout.TrailMask)
            : 0;
    if (dup + trail > k || (i == 0 && dup > 0))
      RaiseDamaged("a leaf key has impossible compression counts");
    const int32_t stored = k - dup - trail;
    if (position - stored < infoEnd) RaiseDamaged("leaf keys overlap their key information");
    position -= stored;
    std::memcpy(key + dup, node + position, static_cast<size_t>(stored));
    std::memset(key + dup + stored, pad, static_cast<size_t>(trail));
    if (i < from) continue;
    if (byBytes) {
      if (dup > shared) continue;
      int32_t match = dup;
      while (match < k && key[match] == low[match]) ++match;
      shared = match;
      if (match < k && key[match] < low[match]) continue;
    } else if (!low.empty() && CompareKeys(key, low.data(), type, k) < 0) {
      continue;
    }
    low = {};  // the keys after the first one taken are not below it
    byBytes = false;
    if (highByBytes) {
      if (highShared < 0 || dup <= highShared) {
        int32_t match = highShared < 0 ? 0 : dup;
        while (match < k && key[match] == high[match]) ++match;
        if (match < k && key[match] > high[match]) return -1;
        highShared = match < k ? match : -1;
      }
    } else if (!high.empty() && CompareKeys(key, high.data(), type, k) > 0) {
      return -1;
    }
    list.push_back(static_cast<int32_t>(recNo));
  }
  return count;
}

// Updates ----------------------------------------------------------------------------------------

void TCDXFile::FixSeparators(TIndexPathNode* level, int32_t tag, const TNode& node) {
  // Interior entries hold the last key of their child: keep them exact up the tree while the
  // changed node is the last child of its parent.
  const int32_t entryLength = GetEntryLength(tag);
  const int32_t k = GetTagKeyLength(tag);
  const TNode* child = &node;
  TNode parentNode;
  TBytes page;
  for (TIndexPathNode* at = level; at->Parent != nullptr && child->Count > 0; at = at->Parent) {
    TIndexPathNode* parent = at->Parent;
    LoadNode(tag, parent->Page, parentNode);
    if (parent->Entry < 0 || parent->Entry >= parentNode.Count)
      RaiseDamaged("a path past the keys of its node");
    uint8_t* entry = parentNode.Entries.data() + static_cast<size_t>(parent->Entry) * entryLength;
    if (EntryChild(entry, k) != child->Offset)
      RaiseDamaged("an interior entry does not lead to the node below it");
    const uint8_t* last =
        child->Entries.data() + static_cast<size_t>(child->Count - 1) * entryLength;
    // The key and its record number; the child offset stays.
    if (std::memcmp(entry, last, static_cast<size_t>(k + 4)) == 0) return;
    std::memcpy(entry, last, static_cast<size_t>(k + 4));
    if (!BuildNode(tag, parentNode.Attributes, parentNode.Left, parentNode.Right,
                   parentNode.Entries, page))
      throw Exception(SCompressNode);
    WritePage(parentNode.Offset, page);
    if (parent->Entry != parentNode.Count - 1) return;
    static thread_local TNode carried;
    carried = parentNode;
    child = &carried;
  }
}

void TCDXFile::StoreNode(TIndexPathNode* level, int32_t tag, const TNode& node,
                         int32_t insertedAt) {
  TBytes page;
  if (BuildNode(tag, node.Attributes, node.Left, node.Right, node.Entries, page)) {
    WritePage(node.Offset, page);
    // The parent's key for this node is its last entry: only a change there reaches it (an
    // entry put at insertedAt leaves the last one alone unless it went to one of the last two
    // places, which a split's pair of entries in the parent may both take).
    if (insertedAt < 0 || insertedAt >= node.Count - 2) FixSeparators(level, tag, node);
    return;
  }
  // Split: the old entries stay together when the new one went after them (ascending appends
  // fill their nodes), else the node is halved. Any split point both halves fit will do.
  const int32_t entryLength = GetEntryLength(tag);
  const int32_t k = GetTagKeyLength(tag);
  const int32_t n = node.Count;
  if (n < 2) throw Exception(SCompressNode);
  int32_t preferred = n / 2;
  if (insertedAt >= 0) preferred = insertedAt < n - 1 ? (n - 1) / 2 + 1 : n - 1;
  const uint16_t halfAttributes = static_cast<uint16_t>(node.Attributes & ~CDXRootNode);
  TNode left, right;
  TBytes leftPage, rightPage;
  auto fits = [&](int32_t s) {
    left.Entries.assign(node.Entries.begin(), node.Entries.begin() + int64_t{s} * entryLength);
    right.Entries.assign(node.Entries.begin() + int64_t{s} * entryLength, node.Entries.end());
    return BuildNode(tag, halfAttributes, 0, 0, left.Entries, leftPage) &&
           BuildNode(tag, halfAttributes, 0, 0, right.Entries, rightPage);
  };
  int32_t split = -1;
  for (int32_t delta = 0; delta < n && split < 0; ++delta) {
    if (preferred - delta >= 1 && fits(preferred - delta)) split = preferred - delta;
    else if (preferred + delta <= n - 1 && fits(preferred + delta)) split = preferred + delta;
  }
  if (split < 0) throw Exception(SCompressNode);
  left.Count = split;
  right.Count = n - split;
  left.Attributes = right.Attributes = halfAttributes;
  const int64_t end = IndexStreamSize(*Stream);
  if (end + 2 * CDXNodeSize > INT32_MAX) throw Exception(Format(SFileTooLarge, {FileName}));
  const int32_t r = static_cast<int32_t>(end);
  auto lastEntry = [&](const TNode& half, int32_t childOffset) {
    TBytes e(half.Entries.end() - entryLength, half.Entries.end());
    SetEntryChild(e.data(), k, childOffset);
    return e;
  };
  // The halves as the successful try built them, given their neighbours.
  auto link = [](TBytes& half, int32_t leftOffset, int32_t rightOffset) {
    SetNodeLeft(half.data(), leftOffset);
    SetNodeRight(half.data(), rightOffset);
  };
  if (level->Parent == nullptr) {
    // The root keeps its offset: both halves go to the end of the file and the root becomes an
    // interior node over them, written last.
    const int32_t l = r + CDXNodeSize;
    link(rightPage, l, -1);
    if (AppendPage(rightPage) != r) RaiseDamaged("the file changed size while being written");
    link(leftPage, -1, r);
    if (AppendPage(leftPage) != l) RaiseDamaged("the file changed size while being written");
    TBytes rootEntries = lastEntry(left, l);
    TBytes rightLast = lastEntry(right, r);
    rootEntries.insert(rootEntries.end(), rightLast.begin(), rightLast.end());
    if (!BuildNode(tag, static_cast<uint16_t>((node.Attributes | CDXRootNode) & ~CDXLeafNode), -1,
                   -1, rootEntries, page))
      throw Exception(SCompressNode);
    WritePage(node.Offset, page);
    return;
  }
  // The writes go so that no key is ever out of reach, should they stop part-way: first the new
  // right half (nothing leads to it yet), then the parent's entries for both halves (the old
  // node, still whole, holds every key the new one does), and only then the shortened old node
  // and its old right neighbour's link.
  link(rightPage, node.Offset, node.Right);
  if (AppendPage(rightPage) != r) RaiseDamaged("the file changed size while being written");
  TIndexPathNode* parent = level->Parent;
  TNode parentNode;
  LoadNode(tag, parent->Page, parentNode);
  const int32_t pe = parent->Entry;
  if (pe < 0 || pe >= parentNode.Count) RaiseDamaged("a path past the keys of its node");
  const TBytes rightSep = lastEntry(right, r);
  const TBytes leftSep = lastEntry(left, node.Offset);
  std::memcpy(parentNode.Entries.data() + static_cast<size_t>(pe) * entryLength, rightSep.data(),
              static_cast<size_t>(entryLength));
  parentNode.Entries.insert(parentNode.Entries.begin() + int64_t{pe} * entryLength,
                            leftSep.begin(), leftSep.end());
  ++parentNode.Count;
  StoreNode(parent, tag, parentNode, pe);
  link(leftPage, node.Left, r);
  WritePage(node.Offset, leftPage);
  if (node.Right != -1) SetSiblings(node.Right, r, -2);
}

void TCDXFile::InsertKey(int32_t tag, int32_t recNo, std::span<const uint8_t> key) {
  TKeyCountChange change(*this, tag);
  CheckTag(tag);
  CheckKey(tag, key);
  TRAVO_ASSERT(!key.empty());
  if (recNo <= 0) throw Exception(Format(SRecNoTooLarge, {recNo, FileName}));
  if (IsTagUnique(tag)) {
    bool found = false;
    SeekKey(tag, key, found);
    if (found) throw Exception(DuplicateKeyMessage(*this, tag, nullptr));
  }
  if (!HoldKey(tag, recNo, key)) InsertIntoTree(tag, recNo, key);
  change.Done(1);  // a key held aside is counted now: it goes in with the statement's pages
}

void TCDXFile::InsertIntoTree(int32_t tag, int32_t recNo, std::span<const uint8_t> key) {
  // Equal keys are kept in record-number order.
  if (!InsertPath_) InsertPath_.AddLevel();
  TIndexPathNode* leaf = InsertPath_.Root();
  leaf->Page = RootOf(tag, 0);
  leaf = DescendInterior(leaf, tag, key, recNo, false);
  TRAVO_ASSERT(leaf->Page > 0);
  const int32_t entryLength = GetEntryLength(tag);
  const int32_t k = GetTagKeyLength(tag);
  // The decoded entry (key, record number), built only where a node is decoded or a parent's
  // key raised.
  auto makeEntry = [&] {
    TBytes entry(static_cast<size_t>(entryLength), 0);
    std::memcpy(entry.data(), key.data(), static_cast<size_t>(k));
    SetEntryRecNo(entry.data(), k, static_cast<uint32_t>(recNo));
    return entry;
  };
  // Most inserts fit in their leaf: the entry goes in where the node's bytes lie, in the
  // statement's held copy of the leaf when it has one (what writing it back would do), else in
  // a copy that is then written.
  int32_t placed = -1, count = 0;
  TDirtyPages::TStamp stamp;
  if (uint8_t* held = HeldPageToChange(leaf->Page, stamp)) {
    placed = InsertIntoHeldLeaf(tag, held, stamp, key, recNo);
    count = NodeCount(held);
  } else {
    const uint8_t* leafBytes = NodeBytes(leaf->Page);
    Work_.assign(leafBytes, leafBytes + CDXNodeSize);
    placed = InsertIntoLeaf(tag, Work_, key, recNo);
    if (placed >= 0) WritePage(leaf->Page, Work_);
    count = NodeCount(Work_.data());
  }
  if (placed >= 0) {
    leaf->Entry = placed;
    // A new last entry raises the parent's key for the leaf.
    if (placed == count - 1) {
      TNode last;
      last.Offset = leaf->Page;
      last.Count = 1;
      last.Entries = makeEntry();
      FixSeparators(leaf, tag, last);
    }
    return;
  }
  const TBytes entry = makeEntry();
  // The leaf is full (or its widths too narrow): decoded, given the entry and rebuilt, split
  // when it does not fit.
  TNode node;
  LoadNode(tag, leaf->Page, node);
  const int32_t pos = LeafPlace(tag, node, key, recNo, false);
  leaf->Entry = pos;
  node.Entries.insert(node.Entries.begin() + int64_t{pos} * entryLength, entry.begin(),
                      entry.end());
  ++node.Count;
  StoreNode(leaf, tag, node, pos);
}

void TCDXFile::RemoveFromNode(TIndexPathNode* level, int32_t tag, TNode& node, int32_t index) {
  const int32_t entryLength = GetEntryLength(tag);
  node.Entries.erase(node.Entries.begin() + int64_t{index} * entryLength,
                     node.Entries.begin() + int64_t{index + 1} * entryLength);
  --node.Count;
  TBytes page;
  if (node.Count > 0) {
    StoreNode(level, tag, node, -1);
    return;
  }
  if (level->Parent == nullptr) {
    // An empty root is an empty leaf.
    node.Attributes = static_cast<uint16_t>(node.Attributes | CDXLeafNode);
    BuildNode(tag, node.Attributes, -1, -1, node.Entries, page);
    WritePage(node.Offset, page);
    return;
  }
  // An emptied node leaves the tree: its neighbours are linked to each other, its parent loses
  // the entry for it. The node stays in the file, unreferenced.
  if (node.Left != -1) SetSiblings(node.Left, -2, node.Right);
  if (node.Right != -1) SetSiblings(node.Right, node.Left, -2);
  BuildNode(tag, node.Attributes, node.Left, node.Right, node.Entries, page);
  WritePage(node.Offset, page);
  TNode parentNode;
  LoadNode(tag, level->Parent->Page, parentNode);
  if (level->Parent->Entry < 0 || level->Parent->Entry >= parentNode.Count)
    RaiseDamaged("a path past the keys of its node");
  RemoveFromNode(level->Parent, tag, parentNode, level->Parent->Entry);
}

bool TCDXFile::DeleteKey(int32_t tag, int32_t recNo, std::span<const uint8_t> key) {
  TKeyCountChange change(*this, tag);
  const bool removed = RemoveKey(tag, recNo, key);
  change.Done(removed ? -1 : 0);
  return removed;
}

bool TCDXFile::RemoveKey(int32_t tag, int32_t recNo, std::span<const uint8_t> key) {
  MergeHeldKeys(tag);
  CheckTag(tag);
  CheckKey(tag, key);
  TIndexPath path;
  TNode node;
  auto removeAt = [&](TIndexPathNode* leaf) {
    LoadNode(tag, leaf->Page, node);
    RemoveFromNode(leaf, tag, node, leaf->Entry);
    return true;
  };
  TBytes entry;
  int32_t entryRec = 0;
  if (!key.empty()) {
    // Most entries leave a leaf that keeps others after them: taken out where the leaf's bytes
    // lie, the leaf neither decoded nor built again.
    if (DeleteInLeaf(tag, recNo, key)) return true;
    // Straight to the entry in (key, record number) order.
    TIndexPathNode* leaf = Descend(nullptr, 0, tag, key, recNo, false, path, &node);
    if (leaf->Entry >= node.Count) StepToNextLeaf(leaf, tag);
    if (GetEntry(leaf, tag, entry, entryRec) && entryRec == recNo &&
        CompareKeys(key.data(), entry.data(), GetTagKeyType(tag), GetTagKeyLength(tag)) == 0)
      return removeAt(leaf);
  }
  // Files other writers kept may order equal keys otherwise: walk the run of equal keys (with
  // no key, the whole tag).
  bool found = false;
  path = SeekKey(tag, key, found);
  if (!found) return false;
  TIndexPathNode* leaf = path.Leaf();
  for (;;) {
    if (!GetEntry(leaf, tag, entry, entryRec)) return false;
    if (!key.empty() &&
        CompareKeys(key.data(), entry.data(), GetTagKeyType(tag), GetTagKeyLength(tag)) != 0)
      return false;
    if (entryRec == recNo) return removeAt(leaf);
    if (!NextEntry(leaf, tag)) return false;
  }
}

// Tags -------------------------------------------------------------------------------------------

int32_t TCDXFile::IndexOfTag(std::string_view name) {
  for (size_t i = 0; i < TagInfos.size(); ++i)
    if (SameTextAscii(TagInfos[i].Name, name)) return static_cast<int32_t>(i);
  for (size_t i = 0; i < TagInfos.size(); ++i)
    if (SameTextAscii(TagInfos[i].KeyExpression, name)) return static_cast<int32_t>(i);
  return -1;
}

int32_t TCDXFile::GetTagCount() { return static_cast<int32_t>(TagInfos.size()); }

std::string TCDXFile::GetTagName(int32_t tag) {
  CheckTag(tag);
  return tag < 0 ? std::string() : TagInfos[tag].Name;
}

bool TCDXFile::IsTagTypeKnown(int32_t tag) {
  CheckTag(tag);
  return tag >= 0 && TagInfos[tag].TypeKnown && TagInfos[tag].KeyType != 'T';
}

bool TCDXFile::IsTagDescending(int32_t tag) {
  CheckTag(tag);
  return tag >= 0 && TagInfos[tag].Descending;
}

// Option 0x04 marks a candidate (or primary) tag, whose keys never repeat; 0x01 alone the
// xBase UNIQUE tag, which holds the first record of each key and refuses nothing.
bool TCDXFile::IsTagUnique(int32_t tag) {
  CheckTag(tag);
  return tag < 0 || (TagInfos[tag].Options & CDXOptionCandidate) != 0;
}

bool TCDXFile::KeepsFirstOfKey(int32_t tag) {
  CheckTag(tag);
  return tag >= 0 &&
         (TagInfos[tag].Options & (CDXOptionCandidate | CDXOptionUnique)) == CDXOptionUnique;
}

char TCDXFile::GetTagKeyType(int32_t tag) {
  CheckTag(tag);
  return tag < 0 ? 'C' : TagInfos[tag].KeyType;
}

void TCDXFile::SetTagKeyType(int32_t tag, char keyType) {
  if (tag >= 0 && tag < static_cast<int32_t>(TagInfos.size())) TagInfos[tag].KeyType = keyType;
}

int32_t TCDXFile::GetTagKeyLength(int32_t tag) {
  CheckTag(tag);
  return tag < 0 ? HeaderKeyLength(Header.data()) : TagInfos[tag].KeyLength;
}

bool TCDXFile::IsTagFieldNullable(int32_t tag) {
  CheckTag(tag);
  return tag >= 0 && TagInfos[tag].FieldNullable;
}

void TCDXFile::GetTagExpressions(std::vector<std::string>& list) {
  list.clear();
  for (const TCDXIndexInfo& info : TagInfos)
    if (!info.KeyExpression.empty()) list.push_back(UpperAscii(info.KeyExpression));
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
}

bool TCDXFile::TagAsksDeleted(int32_t tag) {
  if (TDBFIndexFile::TagAsksDeleted(tag)) return true;
  return tag >= 0 && static_cast<size_t>(tag) < ForExpressions.size() && ForExpressions[tag] &&
         CallsFunction(ForExpressions[tag].get(), fnDELETED);
}

bool TCDXFile::HasTagCondition(int32_t tag) {
  CheckTag(tag);
  return tag >= 0 && (!TrimBlanks(TagInfos[tag].ForExpression).empty() ||
                      (static_cast<size_t>(tag) < ForExpressions.size() && ForExpressions[tag]));
}

bool TCDXFile::IsRecordInTag(int32_t tag) {
  if (tag < 0 || static_cast<size_t>(tag) >= ForExpressions.size() || !ForExpressions[tag])
    return true;
  const Variant r = Table.CalculateIndexKey(*ForExpressions[tag], nullptr, -1);
  if (r.IsNull()) return false;
  try {
    return r.AsBoolean();
  } catch (const Exception&) {
    return false;
  }
}

// The file ---------------------------------------------------------------------------------------

char CDXKeyTypeOfResult(const Variant& r) {
  const TVarType t = r.VType() & varTypeMask;
  if (VarIsStr(r)) return 'C';
  if (t == varBoolean) return 'L';
  if (t == varDate) return 'D';
  if (t == varCurrency) return 'Y';
  if (r.IsNull() || r.IsEmpty()) return 0;
  if (r.IsCustom()) return 'T';  // the timestamp kind
  return 'N';
}

namespace {

// What an expression gives over a blank record (C fields their blanks, numbers 0, logicals
// false, memos empty text, other fields no value): its key type and the width of its keys
// without a flag byte (a text's bytes in the table's code page, 1 for a logical, 8 for the
// rest). False when it gives no value or fails.
bool BlankRecordKey(TDBFDBase& table, TDBFExpression& tree, char& type, int32_t& width) {
  auto blank = [&table](Variant& value, const TVirtualValue*, int32_t, std::string_view name) {
    const int field = table.IndexOfField(name);
    if (field < 0) throw Exception(Format(SDBFFieldNotFound, {name}));
    switch (table.GetFieldType(field)) {
      case 'C': case 'V':
        value = Variant(std::string(static_cast<size_t>(table.GetFieldSize(field)), ' '));
        return;
      case 'B': case 'F': case 'N':
        value = Variant(0.0);
        return;
      case 'I': case '+':
        value = Variant(int32_t{0});
        return;
      case 'L':
        value = Variant(false);
        return;
      case 'M':
        value = Variant(std::string());
        return;
      default:
        value = Variant::Null();
        return;
    }
  };
  Variant r;
  try {
    r = table.GetCalculator()->Calculate(&table, tree, nullptr, -1, blank).Result;
  } catch (const Exception&) {
    return false;  // the records tell the type; no flag byte is assumed
  }
  type = CDXKeyTypeOfResult(r);
  if (type == 0) return false;
  if (type == 'C') {
    const std::string text = VarToStr(r);
    width = static_cast<int32_t>(table.Encoding != nullptr ? table.Encoding->GetBytes(text).size()
                                                           : text.size());
  } else {
    width = type == 'L' ? 1 : 8;
  }
  return true;
}

// Whether the keys of a tag lead with Visual FoxPro's null-flag byte: its expression names a
// field with a null flag of its own and the tag's keys are one byte longer than the expression's
// value needs. The fields' flags alone do not say: a primary key over a nullable integer field
// may have keys of 4 bytes, no flag byte in them. An expression tag takes the type of its value
// over a blank record here, so that a NULL key comes out as the later keys will.
bool TagKeysCarryNullFlag(TDBFDBase& table, TDBFExpression& tree, TCDXIndexInfo& info) {
  const bool single = tree.Kind == ekField && tree.FieldIndex >= 0;
  bool nullable = single && table.IsFieldNullable(tree.FieldIndex);
  if (!single) {
    for (const std::string& name : tree.FieldNames) {
      const int field = table.IndexOfField(name);
      nullable = nullable || (field >= 0 && table.IsFieldNullable(field));
    }
  }
  if (!nullable) return false;
  int32_t width = 0;
  if (single) {
    const char keyType = DBFKeyTypeOf(DBFKeyTypesFoxPro, info.KeyType);
    width = keyType == 'N' ? 8 : DBFKeySizeOf(keyType);
    if (width == 0) width = table.GetFieldSize(tree.FieldIndex);
    // Keys this system makes for an F field keep 4 bytes of the double, Visual FoxPro's all 8.
    if (keyType == 'F' && info.KeyLength > 8) width = 8;
  } else {
    char type = 0;
    if (!BlankRecordKey(table, tree, type, width)) return false;
    if (!info.TypeKnown && info.KeyType == 0) info.KeyType = type;
  }
  return info.KeyLength == width + 1;
}

}  // namespace

int32_t TCDXFile::ReadTagHeader(int32_t offset, TBytes& header) {
  WriteDirtyPages();  // the file is read as it stands
  header.assign(CDXHeaderSize, 0);
  if (offset <= 0 || int64_t{offset} + CDXHeaderSize > IndexStreamSize(*Stream))
    RaiseShortRead(SNodeHeader, offset, CDXHeaderSize);
  SeekBlock(offset);
  if (Stream->Read(header.data(), CDXHeaderSize) != CDXHeaderSize)
    RaiseShortRead(SNodeHeader, offset, CDXHeaderSize);
  return offset;
}

void TCDXFile::Open() {
  if (Stream) WriteDirtyPages();
  if (!Stream)
    Stream = std::make_unique<TFileStream>(FileName, Table.GetIndexFileMode(Table.OpenReadOnly));
  PreparePageAccess(!Table.SkipsIndexCheck());
  // Opened again over its stream, the file may have changed anywhere since it was read.
  Nodes_.Forget();
  CountedLeaves_.clear();
  Header.assign(CDXHeaderSize, 0);
  if (Stream->Seek(0, soBeginning) != 0 ||
      Stream->Read(Header.data(), CDXHeaderSize) != CDXHeaderSize)
    RaiseShortRead(SOpenHeader, 0, CDXHeaderSize);
  if (HeaderKeyLength(Header.data()) != CDXDirectoryKeyLength)
    RaiseDamaged(Format("the tag directory has keys of %d bytes",
                        {HeaderKeyLength(Header.data())}));
  TagInfos.clear();
  FreeExpressions();
  ForExpressions.clear();
  UnusableTags.clear();
  UnorderedTags.clear();
  TagKeyCounts.clear();
  KeyCountsExact = false;
  RebuildableTags.clear();
  DecodedTag_ = -2;
  // The directory: tag names with the offsets of the tags' headers, in name order.
  std::vector<std::pair<std::string, int32_t>> directory;
  {
    std::vector<int32_t> seen;
    VerifyTree(-1, RootOf(-1, 0), seen, false);
    TIndexPath path = FirstEntry(-1);
    TBytes key;
    int32_t recNo = 0;
    for (;;) {
      if (GetEntry(path.Leaf(), -1, key, recNo))
        directory.emplace_back(TrimRight(std::string(key.begin(), key.end())), recNo);
      if (!NextEntry(path.Leaf(), -1)) break;
    }
  }
  TagInfos.resize(directory.size());
  TBytes header;
  bool reading = true;
  for (size_t i = 0; i < directory.size(); ++i) {
    TCDXIndexInfo& info = TagInfos[i];
    info.HeaderOffset = ReadTagHeader(directory[i].second, header);
    info.Name = directory[i].first;
    const int32_t keyTextLength = LoadLE16(header.data() + CDXKeyTextLengthAt);
    const int32_t forTextLength = LoadLE16(header.data() + CDXForTextLengthAt);
    if (keyTextLength > CDXExpressionRoom ||
        (keyTextLength > 0 ? keyTextLength : 1) + forTextLength > CDXExpressionRoom + 1)
      RaiseDamaged("the expressions of tag " + info.Name + " overrun its header");
    auto text = [&](int32_t at, int32_t length) {
      std::string s;
      const uint8_t* bytes = header.data() + CDXExpressionsAt + at;
      for (int32_t j = 0; j < length - 1 && bytes[j] != 0; ++j)
        s.push_back(static_cast<char>(bytes[j]));
      return s;
    };
    info.KeyExpression = text(0, keyTextLength);
    // The condition follows the key expression in the header's expression area.
    info.ForExpression = text(std::max(keyTextLength, 0), forTextLength);
    info.Descending = LoadLE16(header.data() + CDXDescendingAt) != 0;
    info.RootNode = HeaderRoot(header.data());
    info.KeyLength = static_cast<uint16_t>(HeaderKeyLength(header.data()));
    info.EntryLength = CDXEntryLength(info.KeyLength);
    info.Options = header[CDXOptionsAt];
    info.Collation = CollationName(header.data() + CDXCollationAt);
    if (info.KeyLength < 1 || info.KeyLength > CDXMaxKeyLength)
      RaiseDamaged(Format("tag %s has keys of %d bytes", {info.Name, int32_t{info.KeyLength}}));
    if (!reading) continue;
    // A text of nothing but what the parser skips holds no expression either.
    const std::string keyText(TrimBlanks(info.KeyExpression));
    const std::string forText(TrimBlanks(info.ForExpression));
    std::unique_ptr<TDBFExpression> tree, condition;
    try {
      tree = keyText.empty() ? nullptr : ParseKeyExpression(keyText);
      if (tree && !forText.empty()) condition = ParseKeyExpression(forText);
    } catch (const Exception&) {
      // Fields named by the long names of a database container that cannot be read: the tag
      // is read but not used. Any other expression that does not parse stands refused.
      std::string reason = UnresolvedFieldReason(keyText, forText);
      if (reason.empty()) reason = ForeignAliasReason(keyText, forText);
      if (reason.empty()) throw;
      SetTagUnusable(static_cast<int32_t>(i), reason);
      Expressions.push_back(nullptr);
      ForExpressions.push_back(nullptr);
      continue;
    }
    if (!tree) {
      if (!Table.IgnoreIndexErrors) throw Exception(SExpressionEmpty);
      reading = false;  // this tag and the later ones are not kept current
      continue;
    }
    if (tree->Kind == ekField && tree->FieldIndex >= 0) {
      info.KeyType = Table.GetFieldType(tree->FieldIndex);
      info.TypeKnown = true;
    } else {
      // An expression's type decides how its keys compare and what its leaves leave out of a
      // key (blanks of text, zeros of the rest): known from its value over a blank record before
      // a node is read, not from the first key built, after nodes were read with zeros for
      // blanks and put out of order.
      char type = 0;
      int32_t width = 0;
      if (BlankRecordKey(Table, *tree, type, width)) info.KeyType = type;
    }
    info.FieldNullable = TagKeysCarryNullFlag(Table, *tree, info);
    Expressions.push_back(std::move(tree));
    ForExpressions.push_back(std::move(condition));
  }
  // A text tag whose header names a collation sequence other than machine order holds keys in
  // that order (or keys the collation made of the text): this system neither finds nor puts
  // keys there.
  for (size_t t = 0; t < TagInfos.size(); ++t) {
    const TCDXIndexInfo& info = TagInfos[t];
    if (IsTextKeyType(info.KeyType) && !info.Collation.empty() &&
        !SameTextAscii(info.Collation, "MACHINE"))
      SetTagUnusable(static_cast<int32_t>(t), Format(SCollatedTag, {info.Collation}));
  }
  if (Table.OpensIndexToRebuild()) {
    // Every tag is built again, whatever its tree holds, but only in machine order: a tag in
    // another program's order is refused as a PACK refuses it.
    NoteForeignOrderForRebuild();
    return;
  }
  if (Table.SkipsIndexCheck())
    UnorderedTags = Table.GetCheckedUnorderedTags();  // what the check of this very file found
  else {
    CacheNodesWhole();
    VerifyAll(true);
  }
  for (int32_t t : UnorderedTags) SetTagUnusable(t, SUnorderedTag);
}

void TCDXFile::NoteForeignOrderForRebuild() {
  for (int32_t t = 0; t < static_cast<int32_t>(TagInfos.size()); ++t) {
    const TCDXIndexInfo& info = TagInfos[static_cast<size_t>(t)];
    if (!IsTagUsable(t) || !IsTextKeyType(info.KeyType) || !info.Collation.empty()) continue;
    std::vector<int32_t> seen;
    try {
      if (!VerifyTree(t, info.RootNode, seen, true)) SetTagUnusable(t, SUnorderedTag);
    } catch (const Exception&) {
      // Damaged: built again from the records.
    }
  }
}

void TCDXFile::CacheNodesWhole() {
  // The walk reads every node, one read each; a file the cache holds whole is read in large
  // pieces instead. A read that fails here is left to the walk, which reports it.
  const int64_t size = IndexStreamSize(*Stream);
  if (!CacheAllowed() || size / CDXNodeSize > static_cast<int64_t>(Nodes_.Limit())) return;
  auto isHeader = [&](int64_t at) {
    if (at < CDXHeaderSize) return true;
    for (const TCDXIndexInfo& info : TagInfos)
      if (at >= info.HeaderOffset && at < int64_t{info.HeaderOffset} + CDXHeaderSize) return true;
    return false;
  };
  constexpr int64_t kPiece = int64_t{128} << 10;
  TBytes piece(static_cast<size_t>(std::min(kPiece, size)));
  try {
    for (int64_t at = CDXHeaderSize; at + CDXNodeSize <= size;) {
      const int64_t want = std::min(kPiece, (size - at) / CDXNodeSize * CDXNodeSize);
      if (Stream->Seek(at, soBeginning) != at) break;
      const int64_t got = Stream->Read(piece.data(), want) / CDXNodeSize * CDXNodeSize;
      for (int64_t off = 0; off < got; off += CDXNodeSize) {
        const auto position = static_cast<int32_t>(at + off);
        if (!isHeader(at + off) && CachedPage(position) == nullptr)
          CachePage(position, piece.data() + off);
      }
      if (got < want) break;
      at += got;
    }
  } catch (const Exception&) {
  }
}

void TCDXFile::Close() {
  if (Stream) WriteDirtyPages();
  DecodedTag_ = -2;
  ClearPageCache();
  TagInfos.clear();
  ForExpressions.clear();
  TDBFIndexFile::Close();
}

bool TCDXFile::VerifyTree(int32_t tag, int32_t root, std::vector<int32_t>& seen,
                          bool noteUnordered, int64_t* keys) {
  if (keys) *keys = 0;
  const int32_t k = GetTagKeyLength(tag);
  const int32_t entryLength = CDXEntryLength(k);
  const char type = GetTagKeyType(tag);
  // Keys out of machine order are damage, but in a text tag whose header names no collation
  // they may be in the order another program's collation sequence gives them. A tag known not
  // to be usable (another collation named) is not checked for order.
  const bool text = tag >= 0 && IsTextKeyType(type);
  const bool checkOrder = IsTagUsable(tag);
  const bool orderIsDamage = !noteUnordered || !text || !TagInfos[tag].Collation.empty();
  bool ordered = true;
  auto disorder = [&](const char* what, int32_t offset) {
    if (orderIsDamage) RaiseDamaged(Format(what, {offset}));
    ordered = false;
  };
  const size_t maxNodes = static_cast<size_t>(IndexStreamSize(*Stream) / CDXNodeSize);
  std::vector<int32_t> levelNodes{root};
  // Per node: its parent's key for it, and the key of the entry before that one on the parent's
  // level (empty where there is none). Every key below an interior entry lies between the two:
  // the upper bound lets a search stop at the first interior key not below its own, and the
  // lower bound keeps an insert there in order with the next node (an interior key may be looser
  // than the last key below it, but never looser than the first key of the next node).
  std::vector<TBytes> bounds{TBytes()};
  std::vector<TBytes> lowers{TBytes()};
  TNode node;
  for (int depth = 0; !levelNodes.empty(); ++depth) {
    if (depth > CDXMaxDepth) RaiseDamaged("a tree deeper than any index holds (a cycle?)");
    std::vector<int32_t> next;
    std::vector<TBytes> nextBounds, nextLowers;
    TBytes previousKey;
    bool leafLevel = false;
    for (size_t i = 0; i < levelNodes.size(); ++i) {
      const int32_t offset = levelNodes[i];
      auto it = std::lower_bound(seen.begin(), seen.end(), offset);
      if (it != seen.end() && *it == offset) RaiseDamaged("a node is reached twice (a cycle?)");
      seen.insert(it, offset);
      if (seen.size() > maxNodes) RaiseDamaged("more nodes than the file holds (a cycle?)");
      LoadNode(tag, offset, node);
      if (i == 0) leafLevel = node.IsLeaf();
      if (node.IsLeaf() != leafLevel) RaiseDamaged("leaves at different depths of one tree");
      if (keys && leafLevel) *keys += node.Count;
      const int32_t expectLeft = i == 0 ? -1 : levelNodes[i - 1];
      const int32_t expectRight = i + 1 == levelNodes.size() ? -1 : levelNodes[i + 1];
      if (node.Left != expectLeft || node.Right != expectRight)
        RaiseDamaged(Format("the neighbours of node %d are wrong", {offset}));
      for (int32_t e = 0; e < node.Count; ++e) {
        const uint8_t* entry = node.Entries.data() + static_cast<size_t>(e) * entryLength;
        if (checkOrder && ordered) {
          // Each key is checked against the one before it, across the level; keys in order lie
          // between the node's first and last, which alone are checked against the bounds.
          if (!previousKey.empty() && CompareKeys(previousKey.data(), entry, type, k) > 0)
            disorder("keys out of order in node %d", offset);
          if (e == 0 && !lowers[i].empty() && CompareKeys(lowers[i].data(), entry, type, k) > 0)
            disorder("node %d holds keys before its parent's previous key", offset);
          if (e + 1 == node.Count && !bounds[i].empty() &&
              CompareKeys(entry, bounds[i].data(), type, k) > 0)
            disorder("node %d holds keys past its parent's key", offset);
        }
        if (!node.IsLeaf()) {
          next.push_back(EntryChild(entry, k));
          nextBounds.emplace_back(entry, entry + k);
          nextLowers.push_back(previousKey);
        }
        previousKey.assign(entry, entry + k);
      }
    }
    if (leafLevel && !next.empty()) RaiseDamaged("a leaf with children");
    levelNodes.swap(next);
    bounds.swap(nextBounds);
    lowers.swap(nextLowers);
  }
  return ordered;
}

void TCDXFile::Verify() { VerifyAll(false); }

void TCDXFile::VerifyAll(bool noteUnordered) {
  MergeHeldKeys();
  std::vector<int32_t> seen;
  VerifyTree(-1, RootOf(-1, 0), seen, false);
  if (noteUnordered) UnorderedTags.clear();
  TagKeyCounts.assign(TagInfos.size(), -1);
  for (int32_t t = 0; t < static_cast<int32_t>(TagInfos.size()); ++t)
    if (!VerifyTree(t, TagInfos[t].RootNode, seen, noteUnordered, &TagKeyCounts[t]))
      UnorderedTags.push_back(t);
}

std::string TCDXFile::UnresolvedFieldReason(const std::string& keyText,
                                            const std::string& forText) {
  // Only fields that may be a container's long names are forgiven: the table links a container
  // whose names could not be read.
  if (Table.GetContainerFileName().empty() || !Table.GetLongFieldNames().empty()) return {};
  std::string missing;
  const char* which = "";
  if (!FindUnresolvedField(keyText, forText,
                           [&](const std::string& name) { return Table.IndexOfField(name) < 0; },
                           missing, which))
    return {};
  return Format(SLongNameUnresolved,
                {std::string(which), missing, Table.GetContainerFileName(),
                 std::string(FileExists(Table.GetContainerFileName())
                                 ? "does not describe the table's fields"
                                 : "is not found")});
}

void TCDXFile::CreateWithTags(const TIndexFieldArray& fields) {
  if (fields.empty()) return;
  Stream.reset();
  ClearPageCache();
  Stream = std::make_unique<TFileStream>(FileName, fmCreate);
  TagInfos.clear();
  FreeExpressions();
  ForExpressions.clear();
  UnusableTags.clear();
  RebuildableTags.clear();
  UnorderedTags.clear();
  TagKeyCounts.clear();
  KeyCountsExact = false;
  Header.assign(CDXHeaderSize, 0);
  SetHeader(Header.data(), CDXHeaderSize, CDXDirectoryKeyLength, CDXFileOptions, 1);
  if (Stream->Write(Header.data(), CDXHeaderSize) != CDXHeaderSize) throw Exception(SWriteHeader);
  TBytes root;
  BuildNode(-1, CDXRootNode | CDXLeafNode, -1, -1, TBytes(), root);
  if (Stream->Write(root.data(), CDXNodeSize) != CDXNodeSize) throw Exception(SWritePage);
  for (const TIndexFieldValue& field : fields) AddTag(field.FieldIndex, field.TagName, {});
}

void TCDXFile::AddTag(int32_t fieldIndex, const std::string& tagName,
                      const std::string& keyExpression) {
  KeyCountsExact = false;  // the tags' keys change otherwise than key by key
  MergeHeldKeys();
  WriteDirtyPages();
  if (fieldIndex < 0 || fieldIndex >= Table.GetFieldCount()) RaiseListIndexError(fieldIndex);
  const std::string fieldName = Table.GetFieldName(fieldIndex);
  const std::string expression = keyExpression.empty() ? fieldName : keyExpression;
  // The directory keeps names of 10 bytes: the name is what reads back.
  std::string name = UpperAscii(tagName.empty() ? fieldName : tagName);
  if (name.size() > static_cast<size_t>(CDXDirectoryKeyLength))
    name.resize(static_cast<size_t>(CDXDirectoryKeyLength));
  if (TagExists(name)) throw Exception(Format(STagExists, {name}));
  const char letter = Table.GetFieldType(fieldIndex);
  const char keyType = DBFKeyTypeOf(DBFKeyTypesFoxPro, letter);
  if (keyType == 0) throw Exception(Format(SUnknownIndexType, {std::string(1, letter)}));
  int32_t keyLength = keyType == 'N' ? 8 : DBFKeySizeOf(keyType);
  if (keyLength == 0) keyLength = Table.GetFieldSize(fieldIndex);
  const bool nullable = Table.IsFieldNullable(fieldIndex);
  if (nullable) ++keyLength;
  if (keyLength < 1 || keyLength > CDXMaxKeyLength)
    throw Exception(Format(SKeyTooLong, {name, keyLength, CDXMaxKeyLength}));
  std::unique_ptr<TDBFExpression> tree = ParseKeyExpression(expression);
  const std::string upperExpression = UpperAscii(expression);
  if (upperExpression.size() + 1 > static_cast<size_t>(CDXExpressionRoom))
    throw Exception(Format(SKeyTooLong, {name, static_cast<int64_t>(upperExpression.size()),
                                         CDXExpressionRoom - 1}));
  // The directory must take the new name in its root node: check before anything is written.
  TBytes dirKey(static_cast<size_t>(CDXDirectoryKeyLength), ' ');
  std::memcpy(dirKey.data(), name.data(), name.size());
  {
    TNode dir;
    LoadNode(-1, RootOf(-1, 0), dir);
    TBytes entries = dir.Entries;
    TBytes entry(dirKey);
    entry.resize(static_cast<size_t>(CDXEntryLength(CDXDirectoryKeyLength)), 0);
    entries.insert(entries.end(), entry.begin(), entry.end());
    // The widest record number the new entry may carry: the offset of its header.
    SetEntryRecNo(entries.data() + entries.size() - entry.size(), CDXDirectoryKeyLength,
                  static_cast<uint32_t>(IndexStreamSize(*Stream)));
    TBytes page;
    if (!dir.IsLeaf() || !BuildNode(-1, dir.Attributes, dir.Left, dir.Right, entries, page))
      throw Exception(Format(STooManyTags, {FileName}));
  }
  const int64_t end = IndexStreamSize(*Stream);
  if (end + CDXHeaderSize + CDXNodeSize > INT32_MAX)
    throw Exception(Format(SFileTooLarge, {FileName}));
  TBytes header(CDXHeaderSize, 0);
  const int32_t headerOffset = static_cast<int32_t>(end);
  const int32_t rootOffset = headerOffset + CDXHeaderSize;
  // A key field's tag refuses duplicates: a candidate tag, as other programs mark their primary
  // and candidate tags.
  SetHeader(header.data(), rootOffset, keyLength,
            static_cast<uint8_t>(CDXTagOptions |
                                 (Table.IsKeyField(fieldIndex) ? CDXOptionCandidate : 0)),
            static_cast<int32_t>(upperExpression.size()) + 1);
  std::memcpy(header.data() + CDXExpressionsAt, upperExpression.data(), upperExpression.size());
  if (Stream->Seek(end, soBeginning) != end ||
      Stream->Write(header.data(), CDXHeaderSize) != CDXHeaderSize)
    throw Exception(SWriteHeader);
  TCDXIndexInfo info;
  info.Name = name;
  info.KeyExpression = upperExpression;
  info.KeyType = keyType;
  info.TypeKnown = true;
  info.RootNode = rootOffset;
  info.HeaderOffset = headerOffset;
  info.KeyLength = static_cast<uint16_t>(keyLength);
  info.EntryLength = CDXEntryLength(keyLength);
  info.Options = header[CDXOptionsAt];
  info.FieldNullable = nullable;
  TagInfos.push_back(info);
  Expressions.push_back(std::move(tree));
  ForExpressions.push_back(nullptr);
  const int32_t tag = static_cast<int32_t>(TagInfos.size()) - 1;
  TBytes root;
  BuildNode(tag, CDXRootNode | CDXLeafNode, -1, -1, TBytes(), root);
  if (AppendPage(root) != rootOffset) RaiseDamaged("the file changed size while being written");
  InsertKey(-1, headerOffset, dirKey);
}

void TCDXFile::DropTag(const std::string& tagName) {
  KeyCountsExact = false;  // the tags' keys change otherwise than key by key
  MergeHeldKeys();
  WriteDirtyPages();
  std::string name = UpperAscii(tagName);
  if (name.size() > static_cast<size_t>(CDXDirectoryKeyLength))
    name.resize(static_cast<size_t>(CDXDirectoryKeyLength));
  const int32_t tag = IndexOfTag(name);
  if (tag < 0) throw Exception(Format(STagNotFound, {name}));
  TBytes key(static_cast<size_t>(CDXDirectoryKeyLength), ' ');
  std::memcpy(key.data(), name.data(), name.size());
  DeleteKey(-1, TagInfos[tag].HeaderOffset, key);
}

void TCDXFile::CreateFile() {
  KeyCountsExact = false;  // the tags' keys change otherwise than key by key
  ForgetHeldKeys();
  WriteDirtyPages();
  Header.assign(CDXHeaderSize, 0);
  if (Stream->Seek(0, soBeginning) != 0 ||
      Stream->Read(Header.data(), CDXHeaderSize) != CDXHeaderSize)
    RaiseShortRead(SOpenHeader, 0, CDXHeaderSize);
  const int32_t dirRoot = RootOf(-1, 0);
  int64_t end = int64_t{dirRoot} + CDXNodeSize;
  TNode dir;
  LoadNode(-1, dirRoot, dir);
  TBytes header, root;
  const int32_t entryLength = GetEntryLength(-1);
  for (int32_t i = 0; i < dir.Count; ++i) {
    const int32_t offset = static_cast<int32_t>(
        EntryRecNo(dir.Entries.data() + static_cast<size_t>(i) * entryLength,
                   CDXDirectoryKeyLength));
    ReadTagHeader(offset, header);
    end = std::max<int64_t>(end, int64_t{offset} + CDXHeaderSize);
    const int32_t rootOffset = HeaderRoot(header.data());
    root.assign(CDXNodeSize, 0);
    SetNodeAttributes(root.data(), CDXRootNode | CDXLeafNode);
    SetNodeLeft(root.data(), -1);
    SetNodeRight(root.data(), -1);
    // The empty leaf's widths for this tag's key length.
    const int32_t countBits = BitLength(static_cast<uint32_t>(HeaderKeyLength(header.data())));
    const int32_t infoBytes = (16 + 2 * countBits + 7) / 8;
    const int32_t recBits = infoBytes * 8 - 2 * countBits;
    SetLeafFree(root.data(), CDXLeafRoom);
    SetLeafWidths(root.data(), recBits, countBits, infoBytes);
    WritePage(rootOffset, root);
    end = std::max<int64_t>(end, int64_t{rootOffset} + CDXNodeSize);
  }
  Stream->SetSize(end);
  ClearPageCache();
  DecodedTag_ = -2;
}

}  // namespace travo

#include "dbf/DBFMdx.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "dbf/DBFCodecs.h"
#include "dbf/DBFConsts.h"
#include "dbf/DBFIndexJournal.h"
#include "dbf/DBFParser.h"
#include "platform/Endian.h"
#include "platform/Exceptions.h"
#include "platform/FMTBcd.h"
#include "platform/FileSystem.h"
#include "platform/Format.h"
#include "platform/SysUtils.h"
#include "platform/TextUtils.h"

namespace travo {

namespace {

constexpr int32_t kBlockSize = 1024;   // a key page or a tag header block
constexpr int32_t kMaxTags = 48;
constexpr int32_t kMaxDepth = 32;      // 2^32 keys at the smallest fan-out
constexpr int64_t kMaxFileSize = 0x7FFFFFFF;
constexpr size_t kBlockCacheLimit = 65536;           // blocks (64 MiB)
constexpr size_t kBlockCacheSlots = size_t{1} << 18;  // pages of the first 128 MiB

// Tag header byte 8 (key format): the key is a field; the tag is unique.
constexpr uint8_t kKeyFormatField = 0x10, kKeyFormatUnique = 0x40;
// Tag header byte 23, the unique byte: dBase sets it to 1 with the unique bit for its UNIQUE tag,
// which holds the first record of each key. A tag whose keys must never repeat (a PRIMARY KEY or
// UNIQUE constraint of this system) carries the unique bit too, so that other programs see a
// unique tag, and kUniqueDistinct here.
constexpr int32_t kUniqueByte = 23;
constexpr uint8_t kUniqueDistinct = 2;

constexpr const char* SOpenException = "TMDXFile.Open exception";
constexpr const char* SOpenTagException = "TMDXFile.Open tag exception";
constexpr const char* SHeaderException = "TIndexHeader exception";
constexpr const char* SExpressionEmpty = "Index expression is empty";
constexpr const char* SSeekBlockError = "SeekBlock error: BlockNo %d";
constexpr const char* SSeekError = "Seek error: %d instead of %d";
constexpr const char* SReadPageException = "Read FPageSize exception";
constexpr const char* SWritePageException = "Write FPageSize exception";
constexpr const char* SWrongBlockSize = "Wrong block size %d, expected %d";
constexpr const char* SWriteHeader = "Write header exception";
constexpr const char* SWriteTagHeader = "TIndexHeader size exception";
constexpr const char* SWriteMdxHeader = "Write MDX header exception";
constexpr const char* SWriteMdxTags = "Write MDX index tags exception";
constexpr const char* SWriteMdxTag = "Write MDX tag exception";
constexpr const char* SWriteMdxHeaders = "Write MDX index headers exception";
constexpr const char* SWriteMdxRoots = "Write MDX root pages exception";
constexpr const char* SFileRead = "File read exception";
constexpr const char* SIndexExists = "Index %s already exists";
constexpr const char* STooMuchIndexes = "Too much indexes";
constexpr const char* SUnknownIndexType = "Unknown index type for field type %s";
constexpr const char* SIndexNotFound = "Index %s not found";
constexpr const char* SUnknownKeyType = "Unknown type %s or cannot be indexed";
constexpr const char* SVIIOnlyType = "dfdBaseVII only type %s";
constexpr const char* SIndexTooLarge = "The index file %s would pass its size limit of 2 GiB";
constexpr const char* SExpressionTooLong = "Index expression is too long: %s";
constexpr const char* SKeyTooLong = "The key of the field %s is too long for an index";
constexpr const char* SWrongKeyLength = "Key of %d bytes for a tag whose keys have %d";

std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return s;
}

std::string Letter(char c) {
  return std::string(1, c);
}

// Year - 1900, month, day of today.
void StoreToday(uint8_t* dest) {
  int year = 0, month = 0, day = 0;
  DecodeDate(Date(), year, month, day);
  dest[0] = static_cast<uint8_t>(std::clamp(year - 1900, 0, 255));
  dest[1] = static_cast<uint8_t>(month);
  dest[2] = static_cast<uint8_t>(day);
}

std::string TextUpToZero(const uint8_t* p, size_t max) {
  size_t n = 0;
  while (n < max && p[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(p), n);
}

// Key page accessors. Entry i lies at 8 + R * i: a 4-byte pointer, then the key.
inline uint32_t Count(const uint8_t* page) {
  return LoadLE32(page);
}
inline uint32_t Count(const TBytes& page) {
  return Count(page.data());
}
inline void SetCount(TBytes& page, int32_t n) {
  StoreLE32(page.data(), static_cast<uint32_t>(n));
}
inline size_t EntryOffset(int32_t r, int32_t i) {
  return 8 + static_cast<size_t>(r) * static_cast<size_t>(i);
}
inline int32_t Pointer(const uint8_t* page, int32_t r, int32_t i) {
  return static_cast<int32_t>(LoadLE32(page + EntryOffset(r, i)));
}
inline int32_t Pointer(const TBytes& page, int32_t r, int32_t i) {
  return Pointer(page.data(), r, i);
}
inline void SetPointer(TBytes& page, int32_t r, int32_t i, int32_t value) {
  StoreLE32(page.data() + EntryOffset(r, i), static_cast<uint32_t>(value));
}
inline const uint8_t* KeyAt(const uint8_t* page, int32_t r, int32_t i) {
  return page + EntryOffset(r, i) + 4;
}
inline const uint8_t* KeyAt(const TBytes& page, int32_t r, int32_t i) {
  return KeyAt(page.data(), r, i);
}
// A page is a leaf exactly when the pointer after its last entry is 0.
inline bool IsLeafPage(const uint8_t* page, int32_t r) {
  return Pointer(page, r, static_cast<int32_t>(Count(page))) == 0;
}
inline bool IsLeafPage(const TBytes& page, int32_t r) {
  return IsLeafPage(page.data(), r);
}

// Zeroes everything after the used part of a page holding `count` entries (an interior page
// keeps the pointer of entry `count`).
void ClearPageTail(TBytes& page, int32_t r, int32_t maxKeys, int32_t count, bool leaf) {
  if (maxKeys <= count) return;
  size_t from = EntryOffset(r, count) + (leaf ? 0 : 4);
  if (from < page.size()) std::fill(page.begin() + static_cast<ptrdiff_t>(from), page.end(), 0);
}

void RemoveEntry(TBytes& page, int32_t r, int32_t maxKeys, int32_t i, bool leaf) {
  const int32_t n = static_cast<int32_t>(Count(page));
  if (i < n - 1) {
    // Entries i+1 .. n-1 move down; an interior page also takes entry n's pointer along.
    const size_t from = EntryOffset(r, i + 1);
    const size_t bytes = EntryOffset(r, n) - from + (leaf ? 0 : 4);
    std::memmove(page.data() + EntryOffset(r, i), page.data() + from, bytes);
  }
  // Removing the last key of an interior page keeps its pointer as the final one.
  SetCount(page, n - 1);
  if (leaf) SetPointer(page, r, n - 1, 0);
  ClearPageTail(page, r, maxKeys, n - 1, leaf);
}

void OpenGap(TBytes& page, int32_t r, int32_t pos, bool leaf) {
  const int32_t n = static_cast<int32_t>(Count(page));
  size_t from = EntryOffset(r, pos);
  size_t bytes = EntryOffset(r, n) - from + (leaf ? 0 : 4);
  std::memmove(page.data() + from + r, page.data() + from, bytes);
  SetCount(page, n + 1);
}

// The numeric key: sign, decimal exponent and up to 20 digits, compared as numbers.
struct NumericKey {
  bool Negative = false;
  int32_t Exponent = 0;  // digits before the decimal point
  uint8_t Digits[20] = {};
  int32_t Length = 0;  // significant digits, the first non-zero
};

NumericKey DecodeNumeric(const uint8_t* key) {
  NumericKey k;
  k.Exponent = static_cast<int32_t>(key[0]) - 0x34;
  k.Negative = (key[1] & 0x80) != 0;
  uint8_t digits[20];
  for (int i = 0; i < 10; ++i) {
    digits[2 * i] = static_cast<uint8_t>(key[2 + i] >> 4);
    digits[2 * i + 1] = static_cast<uint8_t>(key[2 + i] & 0x0F);
  }
  int first = 0;
  while (first < 20 && digits[first] == 0) ++first;
  int last = 20;
  while (last > first && digits[last - 1] == 0) --last;
  k.Exponent -= first;
  k.Length = last - first;
  std::memcpy(k.Digits, digits + first, static_cast<size_t>(k.Length));
  if (k.Length == 0) k.Negative = false;
  return k;
}

int32_t CompareNumeric(const uint8_t* a, const uint8_t* b) {
  // Keys whose first digit is not zero compare by sign, exponent and digit bytes as they stand.
  if (a[2] >= 0x10 && b[2] >= 0x10) {
    const bool na = (a[1] & 0x80) != 0, nb = (b[1] & 0x80) != 0;
    if (na != nb) return na ? -1 : 1;
    int magnitude = a[0] != b[0] ? (a[0] < b[0] ? -1 : 1) : std::memcmp(a + 2, b + 2, 10);
    magnitude = magnitude < 0 ? -1 : (magnitude > 0 ? 1 : 0);
    return na ? -magnitude : magnitude;
  }
  NumericKey x = DecodeNumeric(a), y = DecodeNumeric(b);
  const bool xz = x.Length == 0, yz = y.Length == 0;
  if (xz && yz) return 0;
  auto sign = [](const NumericKey& k, bool zero) { return zero ? 0 : (k.Negative ? -1 : 1); };
  const int sx = sign(x, xz), sy = sign(y, yz);
  if (sx != sy) return sx < sy ? -1 : 1;
  int magnitude = 0;
  if (x.Exponent != y.Exponent) {
    magnitude = x.Exponent < y.Exponent ? -1 : 1;
  } else {
    const int n = std::max(x.Length, y.Length);
    for (int i = 0; i < n && magnitude == 0; ++i) {
      const int dx = i < x.Length ? x.Digits[i] : 0, dy = i < y.Length ? y.Digits[i] : 0;
      if (dx != dy) magnitude = dx < dy ? -1 : 1;
    }
  }
  return sx < 0 ? -magnitude : magnitude;
}

int32_t CompareDoubles(double a, double b) {
  if (a == b) return 0;
  return a < b ? -1 : 1;  // a NaN on either side sorts after
}

double LoadDouble(const uint8_t* p) {
  uint64_t bits = LoadLE64(p);
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

}  // namespace

// Construction -----------------------------------------------------------------------------------

std::unique_ptr<TDBFIndexFile> TMDXFile::CreateIndex(TDBFDBase& table,
                                                     const std::string& fileName, bool createNew) {
  auto file = std::make_unique<TMDXFile>(table, fileName, createNew);
  // A table that creates its index keeps it current from its first record on.
  table.SetNativeIndexKind(niMDX);
  if (createNew) {
    // The new file is read back like an existing one, with the table's share mode.
    file->CreateWithTags(table.GetNewTags());
    file->Close();
    file->Open();
  } else {
    file->Open();
    std::vector<std::string> expressions;
    file->GetTagExpressions(expressions);
    table.MarkKeyFields(expressions);
  }
  return file;
}

TMDXFile::TMDXFile(TDBFDBase& table, const std::string& fileName, bool createNew)
    : TDBFIndexFile(table, fileName, createNew),
      Blocks_(kBlockSize, kBlockCacheSlots, kBlockCacheLimit) {}

void TMDXFile::SetBlockCacheLimit(size_t blocks) {
  ClearBlockCache();
  Blocks_.SetLimit(blocks);
}

TMDXFile::~TMDXFile() {
  KeyBuffers.clear();
}

// Page input and output --------------------------------------------------------------------------

int64_t TMDXFile::FileSize() {
  // Pages held back at the end count as the file's (once written, the file says).
  if (!HasDirtyPages()) DeferredEnd_ = 0;
  if (Stream) FileSize_ = std::max(IndexStreamSize(*Stream), DeferredEnd_);
  return FileSize_;
}

void TMDXFile::BeginReads(int64_t perPage) {
  // A walk reads each page of a sound tree a bounded number of times; more reads than that mean
  // that pointers lead around in a circle.
  ReadBudget_ = (FileSize_ / PageSize + 2) * perPage + 64;
}

void TMDXFile::CheckPageNumber(int64_t page, const char* what) {
  const int64_t offset = page * PageSize;
  if (page < FirstDataPage() || offset > kMaxFileSize - kBlockSize ||
      (offset + kBlockSize > FileSize_ && offset + kBlockSize > FileSize()))
    RaiseDamaged(Format("%s %d lies outside the file", {what, page}));
}

void TMDXFile::SeekBlock(int32_t position) {
  if (!Stream) throw Exception(Format(SSeekBlockError, {position}));
  if (position < FirstDataPage()) throw Exception(Format(SSeekBlockError, {position}));
  const int64_t offset = static_cast<int64_t>(position) * PageSize;
  const int64_t reached = Stream->Seek(offset, soBeginning);
  if (reached != offset) throw Exception(Format(SSeekError, {reached, offset}));
}

void TMDXFile::CacheBlock(int32_t page, const TBytes& buffer) {
  if (Table.ConnectMode == cmUnsafe || page <= 0) return;
  const size_t slot = static_cast<size_t>(page);
  // Interior blocks stay; a leaf may go to make room. The block is put back unchecked.
  Blocks_.Put(slot, buffer.data(),
              [](const uint8_t*, uint8_t marks) { return (marks & kInteriorMark) == 0; });
}

void TMDXFile::DropCachedBlocks(int64_t offset, int64_t count) {
  if (Blocks_.Count() == 0 || count <= 0) return;
  // A block covers two pages: the one before the first page written may hold it too.
  const int64_t first = std::max<int64_t>(offset / PageSize - 1, 0);
  const int64_t last = (offset + count - 1) / PageSize;
  const auto mapped = static_cast<int64_t>(Blocks_.SlotsMapped());
  for (int64_t page = first; page <= last && page < mapped; ++page) DropCachedBlock(page);
}

void TMDXFile::DropCachedBlock(int64_t page) {
  if (page >= 0) Blocks_.Drop(static_cast<size_t>(page));
}

void TMDXFile::ClearBlockCache() {
  Blocks_.Clear();
}

void TMDXFile::ReadPage(int32_t position, TBytes& buffer) {
  if (const uint8_t* block = CachedBlock(position)) {
    buffer.assign(block, block + kBlockSize);
    return;
  }
  buffer.resize(kBlockSize);
  SeekBlock(position);
  if (Stream->Read(buffer.data(), kBlockSize) != kBlockSize)
    RaiseShortRead(SReadPageException, static_cast<int64_t>(position) * PageSize, kBlockSize);
  CacheBlock(position, buffer);
}

void TMDXFile::KeepLeaf(int32_t page, const uint8_t* block) {
  Leaf_.assign(block, block + kBlockSize);
  LeafPage_ = page;
}

void TMDXFile::WritePage(int32_t position, const TBytes& buffer) {
  if (position == LeafPage_) LeafPage_ = 0;
  if (buffer.size() < static_cast<size_t>(kBlockSize))
    throw EAssertionFailed(
        Format(SWrongBlockSize, {static_cast<int64_t>(buffer.size()), kBlockSize}));
  if (position > 0 && HoldPage(position, static_cast<int64_t>(position) * PageSize, kBlockSize,
                               buffer.data(), Blocks_.Find(static_cast<size_t>(position)))) {
    const int64_t end = static_cast<int64_t>(position) * PageSize + kBlockSize;
    DeferredEnd_ = std::max(DeferredEnd_, end);
    FileSize_ = std::max(FileSize_, end);
    return;
  }
  if (const uint8_t* old = CachedBlock(position))
    OfferJournalImage(static_cast<int64_t>(position) * PageSize, old, kBlockSize);
  // The blocks the write overlaps go (a block is two pages); this one's is replaced where it
  // lies once written, and goes if the write fails.
  DropCachedBlock(static_cast<int64_t>(position) - 1);
  DropCachedBlock(static_cast<int64_t>(position) + 1);
  try {
    SeekBlock(position);
    if (Stream->Write(buffer.data(), kBlockSize) != kBlockSize)
      throw Exception(SWritePageException);
  } catch (...) {
    DropCachedBlock(position);
    throw;
  }
  FileSize_ = std::max<int64_t>(FileSize_, static_cast<int64_t>(position) * PageSize + kBlockSize);
  CacheBlock(position, buffer);
}

void TMDXFile::WriteHeldPage(int64_t position, const uint8_t* bytes) {
  const auto page = static_cast<int32_t>(position);
  DropCachedBlock(position - 1);
  DropCachedBlock(position + 1);
  try {
    SeekBlock(page);
    if (Stream->Write(bytes, kBlockSize) != kBlockSize) throw Exception(SWritePageException);
  } catch (...) {
    DropCachedBlock(position);
    throw;
  }
  if (Table.ConnectMode != cmUnsafe)
    Blocks_.Put(static_cast<size_t>(position), bytes,
                [](const uint8_t*, uint8_t marks) { return (marks & kInteriorMark) == 0; });
}

void TMDXFile::ReadAt(int64_t offset, void* data, int64_t count, const char* message) {
  if (!DeferWrites) WriteDirtyPages();  // the file is read as it stands
  if (!Stream) throw Exception(message);
  if (Stream->Seek(offset, soBeginning) != offset || Stream->Read(data, count) != count)
    RaiseShortRead(message, offset, count);
}

void TMDXFile::WriteAt(int64_t offset, const void* data, int64_t count, const char* message) {
  // Outside key upkeep the pages held go first. (The headers that upkeep changes are written
  // at once: the rollback journal and the rebuild at the next opening cover a header ahead of
  // its pages.)
  if (!DeferWrites) WriteDirtyPages();
  DropCachedBlocks(offset, count);
  if (!Stream || Stream->Seek(offset, soBeginning) != offset || Stream->Write(data, count) != count)
    throw Exception(message);
  FileSize_ = std::max<int64_t>(FileSize_, offset + count);
}

void TMDXFile::WriteFileHeader() {
  WriteAt(0, Header.data(), static_cast<int64_t>(Header.size()), SWriteHeader);
}

void TMDXFile::WriteTagHeader(int32_t tag) {
  CheckTag(tag);
  const int64_t page = LoadLE32(Tags[tag].Bytes.data());
  WriteAt(page * PageSize, TagHeaders[tag].Bytes.data(), 260, SWriteTagHeader);
}

void TMDXFile::NewPage(TBytes& buffer, int32_t tag, int32_t& page) {
  buffer.assign(kBlockSize, 0);
  const int64_t next = LoadLE32(Header.data() + 32);
  if (next < FirstDataPage()) RaiseDamaged(Format("next free page %d", {next}));
  if (next * PageSize + kBlockSize > kMaxFileSize)
    throw Exception(Format(SIndexTooLarge, {FileName}));
  // Pages are handed out at the end of the file: a next free page inside it would overwrite
  // pages in use.
  if (next * PageSize < FileSize())
    RaiseDamaged(Format("next free page %d lies inside the file", {next}));
  page = static_cast<int32_t>(next);
  uint8_t* h = TagHeaders[tag].Bytes.data();
  std::memcpy(buffer.data() + 4, h + 252, 4);
  StoreLE32(h + 4, LoadLE32(h + 4) + 2);
  StoreLE32(h + 252, static_cast<uint32_t>(page));
  WriteTagHeader(tag);
  StoreLE32(Header.data() + 32, static_cast<uint32_t>(next + 2));
  WriteFileHeader();
}

// Tag geometry and page checks -------------------------------------------------------------------

void TMDXFile::CheckTag(int32_t tag) const {
  if (tag < 0 || static_cast<size_t>(tag) >= TagHeaders.size() ||
      static_cast<size_t>(tag) >= Tags.size())
    RaiseListIndexError(tag);
}

TMDXFile::Geometry TMDXFile::TagGeometry(int32_t tag) const {
  CheckTag(tag);
  const uint8_t* h = TagHeaders[tag].Bytes.data();
  Geometry g;
  g.KeyLength = LoadLE16(h + 12);
  g.MaxKeys = LoadLE16(h + 14);
  g.RecordLength = LoadLE16(h + 18);
  g.KeyType = static_cast<char>(h[9]);
  g.Descending = (h[8] & 0x08) != 0;
  return g;
}

int32_t TMDXFile::GetTagRootPage(int32_t tag) const {
  CheckTag(tag);
  return static_cast<int32_t>(LoadLE32(TagHeaders[tag].Bytes.data()));
}

void TMDXFile::ReadTagPage(int32_t page, int32_t tag, const Geometry& g, TBytes& buffer) {
  const uint8_t* block = TagPage(page, tag, g);
  if (block != buffer.data()) buffer.assign(block, block + kBlockSize);
}

const uint8_t* TMDXFile::TagPage(int32_t page, int32_t tag, const Geometry& g) {
  if (--ReadBudget_ < 0)
    RaiseDamaged(Format("the pages of tag %s lead around in a circle", {GetTagName(tag)}));
  // A cached block checked for this tag is as it was checked: only this object writes the file
  // while blocks are cached, and a write puts the block back unchecked.
  // The checked mark holds 1 + the tag; a tag past what it holds is checked every time.
  const size_t slot = static_cast<size_t>(std::max(page, 0));
  const uint8_t checkedFor = tag + 1 <= kCheckedMarks ? static_cast<uint8_t>(tag + 1) : 0;
  const uint8_t* block = CachedBlock(page);
  if (block != nullptr) {
    // The checks below and the halving that follows read lines all over the block: asked for
    // at once, they arrive together rather than one wait after the other.
    for (int32_t line = 0; line < kBlockSize; line += 64) __builtin_prefetch(block + line);
    if (checkedFor != 0 && (Blocks_.Marks(slot) & kCheckedMarks) == checkedFor) return block;
  }
  CheckPageNumber(page, "page");
  // A cached block is checked where it lies; another is read into the scratch buffer.
  if (block == nullptr) {
    ReadPage(page, Scratch_);
    block = CachedBlock(page);
  }
  const bool cached = block != nullptr;
  const uint8_t* buffer = cached ? block : Scratch_.data();
  const uint32_t n = Count(buffer);
  if (n > static_cast<uint32_t>(g.MaxKeys))
    RaiseDamaged(Format("page %d holds %d keys, more than the %d that fit", {page, n, g.MaxKeys}));
  if (!IsLeafPage(buffer, g.RecordLength)) {
    if (n == 0) RaiseDamaged(Format("interior page %d holds no key", {page}));
    for (int32_t i = 0; i <= static_cast<int32_t>(n); ++i) {
      const int64_t child = static_cast<uint32_t>(Pointer(buffer, g.RecordLength, i));
      if (child == page) RaiseDamaged(Format("page %d points to itself", {page}));
      CheckPageNumber(child, "child page");
    }
    if (cached) Blocks_.SetMarks(slot, Blocks_.Marks(slot) | kInteriorMark);
  }
  if (cached) {
    const uint8_t others = Blocks_.Marks(slot) & static_cast<uint8_t>(~kCheckedMarks);
    Blocks_.SetMarks(slot, static_cast<uint8_t>(others | checkedFor));
  }
  return buffer;
}

int32_t TMDXFile::CompareEntry(const uint8_t* page, const Geometry& g, int32_t i,
                               std::span<const uint8_t> key) {
  if (key.empty()) return 0;
  return CompareKeys(KeyAt(page, g.RecordLength, i), key.data(), g.KeyType, g.KeyLength);
}

int32_t TMDXFile::FirstFitting(const uint8_t* page, const Geometry& g, int32_t from, int32_t n,
                               std::span<const uint8_t> key, int32_t& c, bool after) {
  // The entries of a page are in tag order: the first one at or after the key is found by
  // halving, and c is the comparison of that entry (0 when there is none).
  int32_t low = std::max(from, 0), high = n;
  // A text key without zero bytes orders as its bytes do (no text of both can end before the
  // bytes differ): compared in line, without the general comparison.
  if (g.KeyType == 'C' && !key.empty() &&
      std::memchr(key.data(), 0, static_cast<size_t>(g.KeyLength)) == nullptr) {
    auto compare = [&](int32_t i) {
      return CompareKeyBytesInline(KeyAt(page, g.RecordLength, i), key.data(), g.KeyLength);
    };
    while (low < high) {
      const int32_t mid = low + (high - low) / 2;
      if (Fits(compare(mid), g, after))
        high = mid;
      else
        low = mid + 1;
    }
    c = low < n ? compare(low) : 0;
    return low;
  }
  while (low < high) {
    const int32_t mid = low + (high - low) / 2;
    if (Fits(CompareEntry(page, g, mid, key), g, after))
      high = mid;
    else
      low = mid + 1;
  }
  c = low < n ? CompareEntry(page, g, low, key) : 0;
  return low;
}

// Keys -------------------------------------------------------------------------------------------

int32_t TMDXFile::CompareKeys(const uint8_t* key1, const uint8_t* key2, char keyType,
                              int32_t length) {
  switch (keyType) {
    case 'C':
      return CompareKeyText(key1, key2, length);
    case 'N':
      if (length < 12) return CompareKeyBytes(key1, key2, length);
      return CompareNumeric(key1, key2);
    case 'D':
      if (length < 8) return CompareKeyBytes(key1, key2, length);
      return CompareDoubles(LoadDouble(key1), LoadDouble(key2));
    case 'I':
      return CompareKeyBytes(key1, key2, std::min(length, 4));
    case '+':
    case 'O':
      if (Table.GetHeaderFormat() != dfdBaseVII)
        throw Exception(Format(SVIIOnlyType, {Letter(keyType)}));
      if (keyType == '+') {
        if (length < 4) return CompareKeyBytes(key1, key2, length);
        const int32_t a = DecodeSortableInt32(key1), b = DecodeSortableInt32(key2);
        return a == b ? 0 : (a < b ? -1 : 1);
      }
      if (length < 8) return CompareKeyBytes(key1, key2, length);
      return CompareDoubles(DecodeSortableDouble(key1), DecodeSortableDouble(key2));
    case '@':
      if (length < 8) return CompareKeyBytes(key1, key2, length);
      try {
        return CompareDoubles(DecodeSortableTimeStamp(key1), DecodeSortableTimeStamp(key2));
      } catch (const EConvertError&) {
        // A stored value outside the calendar: its bytes still order it.
        return CompareKeyBytes(key1, key2, 8);
      }
    default:
      throw Exception(Format(SUnknownKeyType, {Letter(keyType)}));
  }
}

void TMDXFile::BCDToKey(const TBcd& bcd, uint8_t* key) {
  const int precision = bcd.Precision;
  const int places = bcd.Places();
  key[0] = static_cast<uint8_t>(0x34 + precision - places);
  key[1] = static_cast<uint8_t>((bcd.IsNegative() ? 0x80 : 0) | ((precision & 0x1F) << 2) | 0x01);
  std::memcpy(key + 2, bcd.Fraction.data(), 10);
}

TBcd TMDXFile::KeyToBCD(const uint8_t* key) {
  TBcd bcd;
  const int e = static_cast<int>(key[0]) - 0x34;
  const int d = (key[1] >> 2) & 0x1F;
  const int precision = std::clamp(std::max(d, e), 0, MaxFMTBcdDigits);
  const int places = std::clamp(precision - e, 0, MaxFMTBcdPlaces);
  bcd.Precision = static_cast<uint8_t>(precision);
  bcd.SignSpecialPlaces = static_cast<uint8_t>(((key[1] & 0x80) != 0 ? 0x80 : 0) | places);
  std::memcpy(bcd.Fraction.data(), key + 2, 10);
  return bcd;
}

void TMDXFile::NumberTextToKey(std::string_view text, uint8_t* key) {
  auto fail = [&]() -> void {
    throw EConvertError(Format("'%s' is not a valid number for an index key", {std::string(text)}));
  };
  size_t i = 0, end = text.size();
  while (i < end && (text[i] == ' ' || text[i] == '\t')) ++i;
  while (end > i && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
  bool negative = false;
  if (i < end && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  std::string digits;     // every mantissa digit as written
  int64_t pointAt = -1;   // digits before the separator
  bool any = false;
  for (; i < end; ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      if (digits.size() < 400) digits.push_back(c);
      else if (pointAt < 0) fail();  // an integer part this long fits no key
      any = true;
    } else if (c == '.' && pointAt < 0) {
      pointAt = static_cast<int64_t>(digits.size());
    } else {
      break;
    }
  }
  if (!any) fail();
  if (pointAt < 0) pointAt = static_cast<int64_t>(digits.size());
  if (i < end) {
    if (text[i] != 'e' && text[i] != 'E') fail();
    ++i;
    bool expNegative = false;
    if (i < end && (text[i] == '+' || text[i] == '-')) expNegative = text[i++] == '-';
    if (i >= end) fail();
    int64_t exponent = 0;
    for (; i < end; ++i) {
      if (text[i] < '0' || text[i] > '9') fail();
      exponent = std::min<int64_t>(exponent * 10 + (text[i] - '0'), 100000);
    }
    pointAt += expNegative ? -exponent : exponent;
  }
  std::memset(key, 0, 12);
  if (std::all_of(digits.begin(), digits.end(), [](char c) { return c == '0'; })) {
    key[0] = 0x34;  // zero: no digits, no sign
    key[1] = 0x01;
    return;
  }
  if (pointAt < -400 || pointAt > 800)
    throw EConvertError(Format("'%s' is out of the range of an index key", {std::string(text)}));
  // The integer and fraction digits the decimal point gives, as the decimal record holds them:
  // without the leading zeros of the integer part and the trailing zeros of the fraction.
  const int64_t size = static_cast<int64_t>(digits.size());
  std::string integer, fraction;
  if (pointAt <= 0) {
    fraction = std::string(static_cast<size_t>(-pointAt), '0') + digits;
  } else if (pointAt >= size) {
    integer = digits + std::string(static_cast<size_t>(pointAt - size), '0');
  } else {
    integer = digits.substr(0, static_cast<size_t>(pointAt));
    fraction = digits.substr(static_cast<size_t>(pointAt));
  }
  integer.erase(0, std::min(integer.find_first_not_of('0'), integer.size()));
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  const int64_t precision = static_cast<int64_t>(integer.size() + fraction.size());
  const int64_t exponent = static_cast<int64_t>(integer.size());  // digits before the point
  if (exponent > 0xFF - 0x34 || precision > 0xFF)
    throw EConvertError(Format("'%s' is out of the range of an index key", {std::string(text)}));
  DecimalDigitsToKey(negative, integer, fraction, key);
}

void TMDXFile::DecimalDigitsToKey(bool negative, std::string_view integer,
                                  std::string_view fraction, uint8_t* key) {
  std::memset(key, 0, 12);
  // As the decimal record holds them: without the leading zeros of the integer part and the
  // trailing zeros of the fraction (those of its start stay: 0.05 is the digits 05).
  integer.remove_prefix(std::min(integer.find_first_not_of('0'), integer.size()));
  while (!fraction.empty() && fraction.back() == '0') fraction.remove_suffix(1);
  if (integer.empty() && fraction.find_first_not_of('0') == std::string_view::npos) {
    key[0] = 0x34;  // zero: no digits, no sign
    key[1] = 0x01;
    return;
  }
  const size_t precision = integer.size() + fraction.size();
  key[0] = static_cast<uint8_t>(0x34 + integer.size());  // digits before the point
  key[1] = static_cast<uint8_t>((negative ? 0x80 : 0) | ((precision & 0x1F) << 2) | 0x01);
  for (size_t k = 0; k < 20 && k < precision; ++k) {
    const char c = k < integer.size() ? integer[k] : fraction[k - integer.size()];
    const uint8_t d = static_cast<uint8_t>(c - '0');
    key[2 + k / 2] = static_cast<uint8_t>(key[2 + k / 2] | ((k % 2) == 0 ? d << 4 : d));
  }
}

void TMDXFile::IntegerToKey(int64_t value, uint8_t* key) {
  // NumberTextToKey over the value's digits, without the text: every digit is in the integer
  // part (its trailing zeros count), so the precision is the number of digits.
  std::memset(key, 0, 12);
  if (value == 0) {
    key[0] = 0x34;
    key[1] = 0x01;
    return;
  }
  const bool negative = value < 0;
  uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  uint8_t reversed[20];
  int count = 0;
  for (; magnitude != 0; magnitude /= 10) reversed[count++] = static_cast<uint8_t>(magnitude % 10);
  key[0] = static_cast<uint8_t>(0x34 + count);
  key[1] = static_cast<uint8_t>((negative ? 0x80 : 0) | ((count & 0x1F) << 2) | 0x01);
  for (int k = 0; k < count; ++k) {
    const uint8_t d = reversed[count - 1 - k];
    key[2 + k / 2] = static_cast<uint8_t>(key[2 + k / 2] | ((k % 2) == 0 ? d << 4 : d));
  }
}

void TMDXFile::DoubleToKey(double value, uint8_t* key) {
  if (!std::isfinite(value)) throw EConvertError("A number that is not finite has no index key");
  if (value == 0) value = 0;  // -0.0 and +0.0 share one key
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  NumberTextToKey(std::string_view(buffer, static_cast<size_t>(result.ptr - buffer)), key);
}

// Opening and closing ----------------------------------------------------------------------------

void TMDXFile::Open() {
  if (Stream) WriteDirtyPages();
  // Opened again over its stream, the file may have changed anywhere since it was read.
  Blocks_.Forget();
  LeafPage_ = 0;
  if (!Stream) {
    uint16_t share = fmShareDenyWrite;
    if (Table.ConnectMode == cmUnsafe) share = fmShareDenyNone;
    if (Table.ConnectMode == cmExclusive) share = fmShareExclusive;
    Stream =
        std::make_unique<TFileStream>(FileName, static_cast<uint16_t>(fmOpenReadWrite | share));
  }
  PreparePageAccess(!Table.SkipsIndexCheck());
  FileSize_ = IndexStreamSize(*Stream);
  DeferredEnd_ = 0;
  if (Stream->Seek(0, soBeginning) != 0 || Stream->Read(Header.data(), 47) != 47)
    RaiseShortRead(SOpenException, 0, 47);
  if (Header[26] != 32 && Header[26] != 43)
    RaiseDamaged(Format("tag entries of %d bytes", {Header[26]}));
  if (LoadLE16(Header.data() + 20) != 2 || LoadLE16(Header.data() + 22) != kBlockSize)
    RaiseDamaged(Format("blocks of %d bytes are not supported", {LoadLE16(Header.data() + 22)}));
  const int32_t count = LoadLE16(Header.data() + 28);
  if (count > kMaxTags) RaiseDamaged(Format("%d tags, more than %d", {count, kMaxTags}));
  const int32_t length = EntryLength();
  // Read again for the next statement over the kept stream, a tag whose key expression reads
  // as before keeps its parsed tree (the table's structure is the one it was parsed for).
  std::vector<std::unique_ptr<TDBFExpression>> parsed;
  std::vector<TIndexHeader> parsedHeaders;
  if (Table.RereadsKeptIndex()) {
    parsed = std::move(Expressions);
    parsedHeaders = std::move(TagHeaders);
  }
  Tags.assign(static_cast<size_t>(count), TMDXTag{});
  TagHeaders.assign(static_cast<size_t>(count), TIndexHeader{});
  KeyBuffers.assign(static_cast<size_t>(count), TBytes{});
  FreeExpressions();
  UnusableTags.clear();
  RebuildableTags.clear();
  TagKeyCounts.clear();
  KeyCountsExact = false;
  bool parsing = true;
  for (int32_t i = 0; i < count; ++i) {
    ReadAt(512 + static_cast<int64_t>(length) * (i + 1), Tags[i].Bytes.data(), length,
           SOpenTagException);
    const int64_t headerPage = LoadLE32(Tags[i].Bytes.data());
    CheckPageNumber(headerPage, "tag header page");
    ReadAt(headerPage * PageSize, TagHeaders[i].Bytes.data(), 260, SHeaderException);
    const Geometry g = TagGeometry(i);
    // Some writers pad each key record to a multiple of 4 bytes: the record length is the
    // header's whenever the record holds the pointer and the key.
    if (g.KeyLength < 1 || g.RecordLength < g.KeyLength + 4 || g.MaxKeys < 3 ||
        static_cast<int64_t>(g.MaxKeys) * g.RecordLength > kBlockSize - 12)
      RaiseDamaged(Format("tag %s has keys of %d bytes in records of %d, %d a page",
                          {GetTagName(i), g.KeyLength, g.RecordLength, g.MaxKeys}));
    // REINDEX makes every tag a new root: the old one may point anywhere.
    if (!Table.OpensIndexToRebuild()) CheckPageNumber(GetTagRootPage(i), "root page");
    KeyBuffers[i].assign(static_cast<size_t>(g.KeyLength), 0);
    if (!parsing) continue;
    const std::string text(TrimBlanks(TextUpToZero(TagHeaders[i].Bytes.data() + 24, 219)));
    if (text.empty()) {
      // The later tags keep no parsed expression; their definitions are still read so that the
      // file can be emptied or walked.
      if (!Table.IgnoreIndexErrors) throw Exception(SExpressionEmpty);
      parsing = false;
      continue;
    }
    if (static_cast<size_t>(i) < parsed.size() && parsed[i] &&
        TrimBlanks(TextUpToZero(parsedHeaders[i].Bytes.data() + 24, 219)) == text) {
      Expressions.push_back(std::move(parsed[i]));
      continue;
    }
    try {
      Expressions.push_back(ParseKeyExpression(text));
    } catch (const Exception&) {
      // A tag made for another table (a copy keeps its original's tags) is read but not used.
      const std::string reason = ForeignAliasReason(text, {});
      if (reason.empty()) throw;
      SetTagUnusable(i, reason);
      Expressions.push_back(nullptr);
    }
  }
  if (!Table.SkipsIndexCheck()) Verify();
}

void TMDXFile::Verify() {
  // Every page of every tag once: inside the file, its key count within the page, interior
  // pages holding keys, all leaves of a tag at one depth, no page reached twice (a cycle, or
  // two parents).
  BeginReads(2);
  const int64_t pages = FileSize_ / PageSize + 1;
  std::vector<bool> visited(static_cast<size_t>(pages), false);
  TBytes page;
  struct Pending {
    int32_t Page;
    int32_t Depth;
  };
  std::vector<Pending> stack;
  TagKeyCounts.assign(Tags.size(), 0);
  for (int32_t tag = 0; tag < static_cast<int32_t>(Tags.size()); ++tag) {
    const Geometry g = TagGeometry(tag);
    int32_t leafDepth = -1;
    stack.assign(1, {GetTagRootPage(tag), 0});
    while (!stack.empty()) {
      const Pending p = stack.back();
      stack.pop_back();
      if (p.Depth >= kMaxDepth)
        RaiseDamaged(Format("tag %s is deeper than %d levels", {GetTagName(tag), kMaxDepth}));
      CheckPageNumber(p.Page, "page");
      if (visited[static_cast<size_t>(p.Page)])
        RaiseDamaged(Format("page %d of tag %s is reached twice", {p.Page, GetTagName(tag)}));
      visited[static_cast<size_t>(p.Page)] = true;
      ReadTagPage(p.Page, tag, g, page);
      const int32_t n = static_cast<int32_t>(Count(page));
      if (IsLeafPage(page, g.RecordLength)) {
        if (leafDepth < 0) leafDepth = p.Depth;
        if (leafDepth != p.Depth)
          RaiseDamaged(Format("the leaves of tag %s lie at different depths", {GetTagName(tag)}));
        TagKeyCounts[tag] += n;
        continue;
      }
      for (int32_t i = n; i >= 0; --i)
        stack.push_back({Pointer(page, g.RecordLength, i), p.Depth + 1});
    }
  }
}

void TMDXFile::Close() {
  if (Stream) WriteDirtyPages();
  DeferredEnd_ = 0;
  ClearBlockCache();
  Tags.clear();
  TagHeaders.clear();
  KeyBuffers.clear();
  TDBFIndexFile::Close();
}

// Tags -------------------------------------------------------------------------------------------

int32_t TMDXFile::IndexOfTag(std::string_view name) {
  for (int32_t i = 0; i < static_cast<int32_t>(Tags.size()); ++i)
    if (SameTextAscii(GetTagName(i), name)) return i;
  return -1;
}

int32_t TMDXFile::GetTagCount() {
  return static_cast<int32_t>(TagHeaders.size());
}

std::string TMDXFile::GetTagName(int32_t tag) {
  CheckTag(tag);
  std::span<const uint8_t> record(Tags[tag].Bytes.data(), static_cast<size_t>(EntryLength()));
  return IsVersion3() ? ReadTagName32(record) : ReadTagName10(record);
}

bool TMDXFile::IsTagTypeKnown(int32_t) {
  return true;
}

bool TMDXFile::IsTagDescending(int32_t tag) {
  CheckTag(tag);
  return (TagHeaders[tag].Bytes[8] & 0x08) != 0;
}

bool TMDXFile::IsTagUnique(int32_t tag) {
  CheckTag(tag);
  const uint8_t* h = TagHeaders[tag].Bytes.data();
  return (h[8] & kKeyFormatUnique) != 0 && h[kUniqueByte] == kUniqueDistinct;
}

bool TMDXFile::KeepsFirstOfKey(int32_t tag) {
  CheckTag(tag);
  const uint8_t* h = TagHeaders[tag].Bytes.data();
  return (h[8] & kKeyFormatUnique) != 0 && h[kUniqueByte] != kUniqueDistinct;
}

char TMDXFile::GetTagKeyType(int32_t tag) {
  CheckTag(tag);
  return static_cast<char>(Tags[tag].Bytes[IsVersion3() ? 42 : 20]);
}

void TMDXFile::SetTagKeyType(int32_t tag, char keyType) {
  CheckTag(tag);
  Tags[tag].Bytes[IsVersion3() ? 42 : 20] = static_cast<uint8_t>(keyType);
}

int32_t TMDXFile::GetTagKeyLength(int32_t tag) {
  CheckTag(tag);
  return LoadLE16(TagHeaders[tag].Bytes.data() + 12);
}

void TMDXFile::GetTagExpressions(std::vector<std::string>& list) {
  list.clear();
  for (const TIndexHeader& h : TagHeaders) {
    std::string text = Upper(TextUpToZero(h.Bytes.data() + 24, 219));
    if (text.empty()) continue;
    auto at = std::lower_bound(list.begin(), list.end(), text);
    if (at == list.end() || *at != text) list.insert(at, std::move(text));
  }
}

void TMDXFile::CreateWithTags(const TIndexFieldArray& fields) {
  if (fields.empty()) return;
  ClearBlockCache();
  Stream.reset();
  const uint16_t share = static_cast<uint16_t>(Table.GetFileMode(false) & 0x00F0);
  Stream = std::make_unique<TFileStream>(FileName, static_cast<uint16_t>(fmCreate | share));
  FileSize_ = 0;
  Tags.clear();
  TagHeaders.clear();
  KeyBuffers.clear();
  FreeExpressions();

  const bool v3 = Table.GetHeaderFormat() == dfdBaseVII;
  Header.fill(0);
  Header[0] = v3 ? 3 : 2;
  StoreToday(Header.data() + 1);
  std::string base = ExtractFileName(FileName);
  base = base.size() > 4 ? base.substr(0, base.size() - 4) : std::string();
  std::memcpy(Header.data() + 4, base.data(), std::min<size_t>(base.size(), 8));
  StoreLE16(Header.data() + 20, 2);
  StoreLE16(Header.data() + 22, kBlockSize);
  Header[24] = 1;
  Header[25] = kMaxTags;
  Header[26] = v3 ? 43 : 32;
  const size_t codePage = static_cast<size_t>(Table.CodePage);
  Header[31] = codePage < DBFDriverIds.size() ? DBFDriverIds[codePage] : 0;
  StoreLE32(Header.data() + 32, static_cast<uint32_t>(FirstDataPage()));
  StoreToday(Header.data() + 44);

  TBytes page0(512, 0);
  std::memcpy(page0.data(), Header.data(), Header.size());
  WriteAt(0, page0.data(), 512, SWriteMdxHeader);
  TBytes area(v3 ? 2560 : 1536, 0);
  area[v3 ? 39 : 17] = 1;
  WriteAt(512, area.data(), static_cast<int64_t>(area.size()), SWriteMdxTags);

  CreatingTags_ = true;
  struct Reset {
    bool& flag;
    ~Reset() { flag = false; }
  } reset{CreatingTags_};
  for (const TIndexFieldValue& field : fields)
    AddTag(field.FieldIndex, field.TagName, Table.GetFieldName(field.FieldIndex));
}

void TMDXFile::AddTag(int32_t fieldIndex, const std::string& tagName,
                      const std::string& keyExpression) {
  KeyCountsExact = false;  // the tags' keys change otherwise than key by key
  WriteDirtyPages();
  if (fieldIndex < 0 || fieldIndex >= Table.GetFieldCount()) RaiseListIndexError(fieldIndex);
  // Tags are numbered anew: what a block was checked for no longer holds.
  Blocks_.ClearMarks(kCheckedMarks);
  const bool v3 = IsVersion3();
  const int32_t length = EntryLength();
  // A name is stored no longer than it is read back, so that it can be found and dropped.
  std::string name = Upper(tagName.empty() ? Table.GetFieldName(fieldIndex) : tagName);
  name = name.substr(0, v3 ? 32 : 10);
  if (TagExists(name)) throw Exception(Format(SIndexExists, {tagName.empty() ? name : tagName}));
  const int32_t count = LoadLE16(Header.data() + 28);
  // The entry must also end before the first header block: 32-byte entries leave room for 47
  // tags only.
  if (count + 1 > kMaxTags || 512 + static_cast<int64_t>(length) * (count + 2) >
                                  static_cast<int64_t>(FirstDataPage()) * PageSize)
    throw Exception(STooMuchIndexes);

  const char letter = Table.GetFieldType(fieldIndex);
  const char keyType = DBFKeyTypeOf(v3 ? DBFKeyTypesVII : DBFKeyTypesIII, letter);
  if (keyType == 0) throw Exception(Format(SUnknownIndexType, {Letter(letter)}));
  int32_t keyLength = DBFKeySizeOf(keyType);
  if (keyLength == 0) keyLength = Table.GetFieldSize(fieldIndex);
  const int32_t recordLength = keyLength + 4;
  const int32_t maxKeys = (kBlockSize - 12) / recordLength;
  // A split must leave room for the new key on either half: three keys a page at least.
  if (keyLength < 1 || maxKeys < 3)
    throw Exception(Format(SKeyTooLong, {Table.GetFieldName(fieldIndex)}));
  std::string expression = Upper(std::string(TrimBlanks(keyExpression)));
  if (expression.empty()) expression = Upper(Table.GetFieldName(fieldIndex));
  if (expression.size() > 219) throw Exception(Format(SExpressionTooLong, {expression}));
  // The expression is parsed before anything is written: a tag that cannot be kept never
  // reaches the file.
  std::unique_ptr<TDBFExpression> parsed = ParseKeyExpression(expression);

  const int64_t next = LoadLE32(Header.data() + 32);
  if ((next + 4) * PageSize > kMaxFileSize) throw Exception(Format(SIndexTooLarge, {FileName}));
  if (next < FirstDataPage() || next * PageSize < FileSize())
    RaiseDamaged(Format("next free page %d lies inside the file", {next}));
  TMDXTag entry;
  uint8_t* e = entry.Bytes.data();
  StoreLE32(e, static_cast<uint32_t>(next));
  std::memcpy(e + 4, name.data(), name.size());
  const int32_t flags = v3 ? 37 : 15;
  e[flags] = 0x10;
  e[flags + 4] = 2;
  e[flags + 5] = static_cast<uint8_t>(keyType);

  TIndexHeader header;
  uint8_t* h = header.Bytes.data();
  const uint32_t root = static_cast<uint32_t>(next + 2);
  StoreLE32(h, root);
  StoreLE32(h + 4, 2);
  const bool unique = CreatingTags_ ? Table.IsKeyField(fieldIndex) : NewTagUnique;
  h[8] = static_cast<uint8_t>(kKeyFormatField | (unique ? kKeyFormatUnique : 0));
  if (unique) h[kUniqueByte] = kUniqueDistinct;
  h[9] = static_cast<uint8_t>(keyType);
  h[10] = v3 ? 0 : Header[31];
  StoreLE16(h + 12, static_cast<uint16_t>(keyLength));
  StoreLE16(h + 14, static_cast<uint16_t>(maxKeys));
  StoreLE16(h + 18, static_cast<uint16_t>(recordLength));
  h[20] = 1;
  std::memcpy(h + 24, expression.data(), expression.size());
  StoreLE32(h + 248, root);
  StoreLE32(h + 252, root);
  StoreToday(h + 257);

  WriteAt(512 + static_cast<int64_t>(length) * (count + 1), e, length, SWriteMdxTag);
  TBytes block(kBlockSize, 0);
  std::memcpy(block.data(), h, 260);
  WriteAt(next * PageSize, block.data(), kBlockSize, SWriteMdxTag);
  std::fill(block.begin(), block.end(), 0);
  WriteAt(static_cast<int64_t>(root) * PageSize, block.data(), kBlockSize, SWriteMdxTag);
  StoreLE32(Header.data() + 32, static_cast<uint32_t>(next + 4));
  StoreLE16(Header.data() + 28, static_cast<uint16_t>(count + 1));
  WriteFileHeader();

  Tags.push_back(entry);
  TagHeaders.push_back(header);
  // Expressions are kept per tag: a tag whose expression could not be read leaves a hole.
  if (static_cast<int32_t>(Expressions.size()) == count) Expressions.push_back(std::move(parsed));
  KeyBuffers.emplace_back(static_cast<size_t>(keyLength), 0);
}

void TMDXFile::DropTag(const std::string& tagName) {
  KeyCountsExact = false;  // the tags' keys change otherwise than key by key
  WriteDirtyPages();
  Blocks_.ClearMarks(kCheckedMarks);  // tags are numbered anew
  std::string name = Upper(tagName).substr(0, IsVersion3() ? 32 : 10);
  if (!TagExists(name)) throw Exception(Format(SIndexNotFound, {tagName}));
  const int32_t length = EntryLength();
  std::vector<TMDXTag> kept;
  std::vector<TIndexHeader> keptHeaders;
  std::vector<TBytes> keptBuffers;
  std::vector<std::unique_ptr<TDBFExpression>> keptExpressions;
  const bool allParsed = Expressions.size() == Tags.size();
  for (size_t i = 0; i < Tags.size(); ++i) {
    if (SameTextAscii(GetTagName(static_cast<int32_t>(i)), name)) continue;
    WriteAt(512 + static_cast<int64_t>(length) * static_cast<int64_t>(kept.size() + 1),
            Tags[i].Bytes.data(), length, SOpenTagException);
    kept.push_back(Tags[i]);
    keptHeaders.push_back(TagHeaders[i]);
    keptBuffers.push_back(std::move(KeyBuffers[i]));
    if (allParsed) keptExpressions.push_back(std::move(Expressions[i]));
  }
  StoreLE16(Header.data() + 28, static_cast<uint16_t>(kept.size()));
  Tags = std::move(kept);
  TagHeaders = std::move(keptHeaders);
  KeyBuffers = std::move(keptBuffers);
  // Expressions stay in step with the tags; without every expression the caller reopens.
  if (allParsed) Expressions = std::move(keptExpressions);
  WriteFileHeader();
}

void TMDXFile::CreateFile() {
  KeyCountsExact = false;  // the tags' keys change otherwise than key by key
  WriteDirtyPages();
  const int32_t n = static_cast<int32_t>(Tags.size());
  // A file of no tags (some writers leave one of its header and an empty tag table) has no
  // keys to drop: it stays as it is.
  if (n == 0) return;
  const int32_t h0 = FirstDataPage();
  const int32_t length = EntryLength();
  StoreLE32(Header.data() + 32, static_cast<uint32_t>(h0 + 4 * n));
  std::fill(Header.begin() + 36, Header.begin() + 44, 0);
  StoreToday(Header.data() + 44);
  TBytes area(IsVersion3() ? 2560 : 1536, 0);
  ReadAt(512, area.data(), static_cast<int64_t>(area.size()), SFileRead);
  for (int32_t i = 0; i < n; ++i) {
    const uint32_t headerPage = static_cast<uint32_t>(h0 + 2 * i);
    const uint32_t root = static_cast<uint32_t>(h0 + 2 * n + 2 * i);
    StoreLE32(area.data() + static_cast<size_t>(length) * (i + 1), headerPage);
    StoreLE32(Tags[i].Bytes.data(), headerPage);
    uint8_t* h = TagHeaders[i].Bytes.data();
    StoreLE32(h, root);
    StoreLE32(h + 4, 2);
    h[20] = 1;
    StoreLE32(h + 248, root);
    StoreLE32(h + 252, root);
    StoreToday(h + 257);
  }
  WriteAt(0, Header.data(), static_cast<int64_t>(Header.size()), SWriteMdxHeader);
  WriteAt(512, area.data(), static_cast<int64_t>(area.size()), SWriteMdxTags);
  TBytes blocks(static_cast<size_t>(n) * kBlockSize, 0);
  for (int32_t i = 0; i < n; ++i)
    std::memcpy(blocks.data() + static_cast<size_t>(i) * kBlockSize, TagHeaders[i].Bytes.data(),
                260);
  if (n > 0) {
    WriteAt(static_cast<int64_t>(h0) * PageSize, blocks.data(), static_cast<int64_t>(blocks.size()),
            SWriteMdxHeaders);
    std::fill(blocks.begin(), blocks.end(), 0);
    WriteAt(static_cast<int64_t>(h0 + 2 * n) * PageSize, blocks.data(),
            static_cast<int64_t>(blocks.size()), SWriteMdxRoots);
  }
  const int64_t end = static_cast<int64_t>(h0 + 4 * n) * PageSize;
  ClearBlockCache();
  Stream->SetSize(end);
  FileSize_ = end;
}

// Walking ----------------------------------------------------------------------------------------

bool TMDXFile::Step(TIndexPathNode* node, int32_t tag, bool forward) {
  if (node == nullptr) return false;
  const Geometry g = TagGeometry(tag);
  const int32_t r = g.RecordLength;
  // Every level of the path as it was, to put back when there is no entry to move to.
  std::vector<std::pair<int32_t, int32_t>>& saved = StepSaved_;
  saved.clear();
  for (TIndexPathNode* p = PathRoot(node); p != nullptr; p = p->Child.get())
    saved.emplace_back(p->Page, p->Entry);
  auto restore = [&] {
    size_t i = 0;
    for (TIndexPathNode* p = PathRoot(node); p != nullptr; p = p->Child.get(), ++i)
      std::tie(p->Page, p->Entry) = saved[i];
  };
  // Each page is read where it lies and done with before the next is read.
  const uint8_t* page = nullptr;
  TIndexPathNode* level = node;
  for (;;) {
    page = TagPage(level->Page, tag, g);
    const int32_t n = static_cast<int32_t>(Count(page));
    const bool leaf = IsLeafPage(page, r);
    if (leaf != (level->Child == nullptr))
      RaiseDamaged(Format("the leaves of tag %s lie at different depths", {GetTagName(tag)}));
    const int32_t last = leaf ? n - 1 : n;
    const int32_t entry = level->Entry + (forward ? 1 : -1);
    if (entry < 0 || entry > last) {
      if (level->Parent == nullptr) {
        restore();
        return false;
      }
      level = level->Parent;
      continue;
    }
    level->Entry = entry;
    // Down to the leaf: the first (last) entry of every page below.
    bool emptyLeaf = false;
    while (level->Child) {
      const int32_t child = Pointer(page, r, level->Entry);
      TIndexPathNode* below = level->Child.get();
      below->Page = child;
      page = TagPage(child, tag, g);
      const int32_t m = static_cast<int32_t>(Count(page));
      const bool childLeaf = IsLeafPage(page, r);
      if (childLeaf != (below->Child == nullptr))
        RaiseDamaged(Format("the leaves of tag %s lie at different depths", {GetTagName(tag)}));
      below->IsLeaf = childLeaf;
      below->Entry = forward ? 0 : (childLeaf ? m - 1 : m);
      level = below;
      if (childLeaf && m == 0) emptyLeaf = true;
    }
    if (!emptyLeaf) return true;
    // An empty leaf holds nothing to stand on: go on from it.
    level->Entry = forward ? -1 : 0;
  }
}

bool TMDXFile::NextEntry(TIndexPathNode* path, int32_t tag) {
  BeginReads(4);
  return Step(path, tag, true);
}

bool TMDXFile::PriorEntry(TIndexPathNode* path, int32_t tag) {
  BeginReads(4);
  return Step(path, tag, false);
}

TIndexPath TMDXFile::EdgePath(int32_t tag, bool last) {
  const Geometry g = TagGeometry(tag);
  TIndexPath path;
  TBytes page;
  int32_t pageNo = GetTagRootPage(tag);
  for (int32_t depth = 0;; ++depth) {
    if (depth >= kMaxDepth)
      RaiseDamaged(Format("tag %s is deeper than %d levels", {GetTagName(tag), kMaxDepth}));
    TIndexPathNode* node = path.AddLevel();
    node->Page = pageNo;
    ReadTagPage(pageNo, tag, g, page);
    const int32_t n = static_cast<int32_t>(Count(page));
    node->IsLeaf = IsLeafPage(page, g.RecordLength);
    if (node->IsLeaf) {
      node->Entry = last ? n - 1 : 0;
      if (n == 0) {
        // An empty leaf at the edge: the first (last) entry lies in a later (earlier) leaf.
        node->Entry = last ? 0 : -1;
        if (!Step(node, tag, !last)) node->Entry = 0;
      }
      return path;
    }
    node->Entry = last ? n : 0;
    pageNo = Pointer(page, g.RecordLength, node->Entry);
  }
}

TIndexPath TMDXFile::FirstEntry(int32_t tag) {
  BeginReads(4);
  return EdgePath(tag, false);
}

TIndexPath TMDXFile::LastEntry(int32_t tag) {
  BeginReads(4);
  return EdgePath(tag, true);
}

TIndexPathNode* TMDXFile::FindPath(TIndexPathNode* parent, int32_t page, int32_t tag,
                                   std::span<const uint8_t> key, bool& found, TIndexPath& owner) {
  return Descend(parent, page, tag, key, found, owner, true);
}

TIndexPathNode* TMDXFile::Descend(TIndexPathNode* parent, int32_t page, int32_t tag,
                                  std::span<const uint8_t> key, bool& found, TIndexPath& owner,
                                  bool moveOn, bool after) {
  found = false;
  const Geometry g = TagGeometry(tag);
  if (!key.empty() && static_cast<int32_t>(key.size()) != g.KeyLength)
    throw EAssertionFailed(
        Format(SWrongKeyLength, {static_cast<int64_t>(key.size()), g.KeyLength}));
  int32_t depth = 0;
  for (TIndexPathNode* p = parent; p != nullptr; p = p->Parent) ++depth;
  int32_t pageNo = page != 0 ? page : GetTagRootPage(tag);
  RightmostLeaf_ = page == 0;
  for (;;) {
    if (++depth > kMaxDepth)
      RaiseDamaged(Format("tag %s is deeper than %d levels", {GetTagName(tag), kMaxDepth}));
    // The levels the owner (or the parent) already has are taken again.
    TIndexPathNode* node;
    if (parent == nullptr) {
      if (!owner) owner = TIndexPath(std::make_unique<TIndexPathNode>());
      node = owner.Root();
    } else {
      if (!parent->Child) parent->Child = std::make_unique<TIndexPathNode>();
      parent->Child->Parent = parent;
      node = parent->Child.get();
    }
    node->Page = pageNo;
    // Searched where the block lies (the cache), copied only when it is the leaf.
    const uint8_t* buffer = TagPage(pageNo, tag, g);
    int32_t n = static_cast<int32_t>(Count(buffer));
    node->IsLeaf = IsLeafPage(buffer, g.RecordLength);
    int32_t c = 0;
    int32_t i = FirstFitting(buffer, g, 0, n, key, c, after);
    node->Entry = i;
    if (!node->IsLeaf) {
      if (i < n) RightmostLeaf_ = false;
      pageNo = Pointer(buffer, g.RecordLength, i);
      parent = node;
      continue;
    }
    node->Child.reset();
    // Behind the last entry of this leaf (an empty leaf, or an interior key left from deleted
    // entries): the entry asked for, if any, lies in a later leaf. An insert stays here, where
    // the key keeps within the bounds of the subtree.
    while (i >= n && moveOn) {
      node->Entry = n - 1;
      if (!Step(node, tag, true)) {
        // Step read other pages: this leaf is read again for the insert that may follow.
        node->Entry = n;
        LeafCount_ = n;
        LeafPage_ = 0;
        return node;
      }
      buffer = TagPage(node->Page, tag, g);
      n = static_cast<int32_t>(Count(buffer));
      i = FirstFitting(buffer, g, node->Entry, n, key, c);
      node->Entry = i;
    }
    found = !after && i < n && c == 0;
    LeafCount_ = n;
    KeepLeaf(node->Page, buffer);
    return node;
  }
}

TIndexPath TMDXFile::SeekKey(int32_t tag, std::span<const uint8_t> key, bool& found) {
  BeginReads(4);
  TIndexPath path;
  FindPath(nullptr, 0, tag, key, found, path);
  return path;
}

TIndexPath TMDXFile::SeekLastKey(int32_t tag, std::span<const uint8_t> key, bool& found) {
  TIndexPath path = SeekKey(tag, key, found);
  if (!found) return path;
  return SkipEqualKeys(path.Leaf(), tag, key, found);
}

TIndexPath TMDXFile::SkipEqualKeys(TIndexPathNode* path, int32_t tag, std::span<const uint8_t> key,
                                   bool& found) {
  found = false;
  TIndexPath copy = CopyPath(path);
  TIndexPathNode* leaf = copy.Leaf();
  if (leaf == nullptr) return copy;
  const Geometry g = TagGeometry(tag);
  BeginReads(4 + g.MaxKeys);
  TBytes page;
  ReadTagPage(leaf->Page, tag, g, page);
  int32_t n = static_cast<int32_t>(Count(page));
  int32_t i = leaf->Entry;
  if (i < 0 || i >= n || CompareEntry(page.data(), g, i, key) != 0) return copy;
  found = true;
  for (;;) {
    while (i + 1 < n && CompareEntry(page.data(), g, i + 1, key) == 0) ++i;
    leaf->Entry = i;
    if (i + 1 < n) return copy;
    if (!Step(leaf, tag, true)) return copy;
    ReadTagPage(leaf->Page, tag, g, page);
    n = static_cast<int32_t>(Count(page));
    i = leaf->Entry;
    if (CompareEntry(page.data(), g, i, key) != 0) {
      Step(leaf, tag, false);
      return copy;
    }
  }
}

void TMDXFile::CollectRecNos(TIndexPathNode* path1, TIndexPathNode* path2, int32_t tag,
                             std::vector<int32_t>& list) {
  TIndexPathNode* a = PathLeaf(path1);
  TIndexPathNode* b = PathLeaf(path2);
  if (a == nullptr || b == nullptr) return;
  const Geometry g = TagGeometry(tag);
  BeginReads(4 + g.MaxKeys);
  TBytes page;
  for (;;) {
    ReadTagPage(a->Page, tag, g, page);
    const int32_t n = static_cast<int32_t>(Count(page));
    const bool samePage = a->Page == b->Page;
    const int32_t last = samePage ? std::min(b->Entry, n - 1) : n - 1;
    while (a->Entry >= 0 && a->Entry <= last) {
      list.push_back(Pointer(page, g.RecordLength, a->Entry));
      ++a->Entry;
    }
    if (samePage) return;
    a->Entry = n - 1;
    if (!Step(a, tag, true)) return;
  }
}

bool TMDXFile::GetEntry(TIndexPathNode* path, int32_t tag, TBytes& key, int32_t& recNo) {
  TIndexPathNode* leaf = PathLeaf(path);
  if (leaf == nullptr) return false;
  const Geometry g = TagGeometry(tag);
  BeginReads(4);
  const uint8_t* page = TagPage(leaf->Page, tag, g);
  if (leaf->Entry < 0 || leaf->Entry >= static_cast<int32_t>(Count(page))) return false;
  const uint8_t* k = KeyAt(page, g.RecordLength, leaf->Entry);
  key.assign(k, k + g.KeyLength);
  recNo = Pointer(page, g.RecordLength, leaf->Entry);
  return true;
}

std::vector<int32_t>& TMDXFile::SplitRange(TIndexPathNode*, TIndexPathNode*, int32_t,
                                           std::vector<int32_t>& list) {
  // No caller needs the range split; the list stays as it is.
  return list;
}

// Keeping tags current ---------------------------------------------------------------------------

void TMDXFile::MarkFirstKey(int32_t tag) {
  uint8_t* h = TagHeaders[tag].Bytes.data();
  if (h[246] != 0) return;
  h[20] = 2;
  h[246] = 1;
  WriteTagHeader(tag);
}

void TMDXFile::PutEntry(TBytes& page, const Geometry& g, int32_t tag, int32_t pos,
                        int32_t pointer, std::span<const uint8_t> key, int32_t right, bool leaf) {
  SetPointer(page, g.RecordLength, pos, pointer);
  uint8_t* keyAt = page.data() + EntryOffset(g.RecordLength, pos) + 4;
  std::memcpy(keyAt, key.data(), static_cast<size_t>(g.KeyLength));
  // A record padded beyond its key keeps zeros there.
  std::fill(keyAt + g.KeyLength, keyAt + (g.RecordLength - 4), 0);
  if (!leaf) SetPointer(page, g.RecordLength, pos + 1, right);
  MarkFirstKey(tag);
}

void TMDXFile::InsertKey(int32_t tag, int32_t recNo, std::span<const uint8_t> key) {
  TKeyCountChange change(*this, tag);
  const Geometry g = TagGeometry(tag);
  if (static_cast<int32_t>(key.size()) != g.KeyLength)
    throw EAssertionFailed(
        Format(SWrongKeyLength, {static_cast<int64_t>(key.size()), g.KeyLength}));
  // The leaf the descent reaches: the key stays within the bounds its subtree's interior keys
  // set. Ascending tags put it behind the equal keys, descending ones before them.
  BeginReads(4);
  LeafPage_ = 0;
  bool found = false;
  TIndexPath& path = InsertPath_;  // its levels reused from key to key
  if (OrdersEqualKeysByRecord(tag, g)) {
    // Straight to the place of (key, record number): equal keys stand in record order, so that
    // a delete finds its entry without walking the run of equal keys.
    DescendToRecord(tag, g, key, recNo, path, found);
    found = false;
  } else if (!g.Descending && !IsTagUnique(tag)) {
    // Straight to the first entry after the key: every subtree the descent passes over to the
    // right holds keys at or above an interior key greater than it, so no equal key follows,
    // however many there are (a run of equal keys is not walked).
    Descend(nullptr, 0, tag, key, found, path, false, true);
  } else if (TIndexPathNode* reached = Descend(nullptr, 0, tag, key, found, path, false);
             reached->Entry >= LeafCount_ && !RightmostLeaf_) {
    // No entry of this leaf sorts at or after the key; after deletes an equal key may still
    // stand in a later leaf.
    TIndexPath later = SeekKey(tag, key, found);
    if (found && !g.Descending) {
      path = SkipEqualKeys(later.Leaf(), tag, key, found);
      ++path.Leaf()->Entry;
    }
  } else if (found && !g.Descending) {
    path = SkipEqualKeys(reached, tag, key, found);
    ++path.Leaf()->Entry;
  }
  if (found && IsTagUnique(tag)) throw Exception(DuplicateKeyMessage(*this, tag, nullptr));
  TIndexPathNode* leaf = path.Leaf();
  if (leaf == nullptr || leaf->Page <= 0)
    throw EAssertionFailed("Index insert path without a page");
  // A split takes its pages at the next free page: checked before the first write.
  const int64_t next = LoadLE32(Header.data() + 32);
  if (next < FirstDataPage() || next * PageSize < FileSize_)
    RaiseDamaged(Format("next free page %d lies inside the file", {next}));
  BeginReads(2 * kMaxDepth);
  InsertKey_.assign(key.begin(), key.end());
  InsertIntoPage(leaf, tag, g, recNo, 0, InsertKey_);
  change.Done(1);
}

void TMDXFile::InsertIntoPage(TIndexPathNode* node, int32_t tag, const Geometry& g,
                              int32_t pointer, int32_t right, TBytes& key) {
  const int32_t r = g.RecordLength;
  const int32_t m = g.MaxKeys;
  TBytes page, other;
  // A split page keeps every key until the level above leads to its new half as well: the pages
  // a split shortens are written last, the highest first, so that a change stopped part-way
  // leaves every key in reach (some twice) rather than some out of it.
  std::vector<std::pair<int32_t, TBytes>> shortened;
  auto writeShortened = [&] {
    for (auto it = shortened.rbegin(); it != shortened.rend(); ++it)
      WritePage(it->first, it->second);
  };
  for (;;) {
    if (node == nullptr) {
      // The root split: a new root holds the separator and the two halves.
      int32_t root = 0;
      NewPage(page, tag, root);
      SetCount(page, 1);
      PutEntry(page, g, tag, 0, pointer, key, right, false);
      WritePage(root, page);
      // The header leads to the new root: the pages held back (the root and the new halves
      // below it) reach the file before it does.
      WriteDirtyPages();
      StoreLE32(TagHeaders[tag].Bytes.data(), static_cast<uint32_t>(root));
      WriteTagHeader(tag);
      writeShortened();
      return;
    }
    if (node->Page == LeafPage_ && LeafPage_ > 0) {
      // The leaf the descent has just read.
      page.swap(Leaf_);
      LeafPage_ = 0;
    } else {
      ReadTagPage(node->Page, tag, g, page);
    }
    const int32_t n = static_cast<int32_t>(Count(page));
    const bool leaf = IsLeafPage(page, r);
    const int32_t pos = std::clamp(node->Entry, 0, n);
    if (n < m) {
      OpenGap(page, r, pos, leaf);
      PutEntry(page, g, tag, pos, pointer, key, right, leaf);
      if (leaf) SetPointer(page, r, n + 1, 0);
      WritePage(node->Page, page);
      writeShortened();
      // The buffer goes back to hold the next leaf a descent reads (no leaf is held now).
      if (LeafPage_ == 0) Leaf_.swap(page);
      return;
    }
    // Split. A key added behind the last entry goes alone to the new page, so that keys added
    // in order fill their pages.
    const int32_t s = pos < m ? m / 2 + 1 : pos;
    int32_t q = 0;
    NewPage(other, tag, q);
    const int32_t moved = n - s;
    if (moved > 0)
      std::memcpy(other.data() + EntryOffset(r, 0), page.data() + EntryOffset(r, s),
                  static_cast<size_t>(moved) * static_cast<size_t>(r));
    SetCount(other, moved);
    if (!leaf) SetPointer(other, r, moved, Pointer(page, r, n));
    // An interior page keeps entry s's pointer as its final one until the separator leaves.
    ClearPageTail(page, r, m, s, leaf);
    SetCount(page, s);
    TBytes& target = pos < s ? page : other;
    const int32_t at = pos < s ? pos : pos - s;
    OpenGap(target, r, at, leaf);
    PutEntry(target, g, tag, at, pointer, key, right, leaf);
    if (leaf) {
      SetPointer(page, r, static_cast<int32_t>(Count(page)), 0);
      SetPointer(other, r, static_cast<int32_t>(Count(other)), 0);
    }
    // The separator: the last key of the old page, the largest (smallest) of its subtree.
    const int32_t pn = static_cast<int32_t>(Count(page));
    if (pn < 1) throw EAssertionFailed("Index split page without a last entry");
    TBytes separator(KeyAt(page, r, pn - 1), KeyAt(page, r, pn - 1) + g.KeyLength);
    if (!leaf) {
      // In an interior page the separator's key moves up; its pointer stays as the final one.
      SetCount(page, pn - 1);
      ClearPageTail(page, r, m, pn - 1, false);
    }
    WritePage(q, other);
    shortened.emplace_back(node->Page, std::move(page));
    page = TBytes();
    pointer = node->Page;
    right = q;
    key = std::move(separator);
    node = node->Parent;
  }
}

TIndexPathNode* TMDXFile::DescendToRecord(int32_t tag, const Geometry& g,
                                          std::span<const uint8_t> key, int32_t recNo,
                                          TIndexPath& owner, bool& found) {
  found = false;
  const int32_t r = g.RecordLength;
  if (!owner) owner = TIndexPath(std::make_unique<TIndexPathNode>());
  TIndexPathNode* node = owner.Root();
  int32_t pageNo = GetTagRootPage(tag);
  RightmostLeaf_ = true;
  for (int32_t depth = 1;; ++depth) {
    if (depth > kMaxDepth)
      RaiseDamaged(Format("tag %s is deeper than %d levels", {GetTagName(tag), kMaxDepth}));
    node->Page = pageNo;
    const uint8_t* buffer = TagPage(pageNo, tag, g);
    const int32_t n = static_cast<int32_t>(Count(buffer));
    node->IsLeaf = IsLeafPage(buffer, r);
    int32_t c = 0;
    const int32_t low = FirstFitting(buffer, g, 0, n, key, c);
    const int32_t high = c == 0 && low < n ? FirstFitting(buffer, g, low, n, key, c, true) : low;
    if (node->IsLeaf) {
      // The first entry of the run of equal keys whose record number is not below recNo.
      int32_t lo = low, hi = high;
      while (lo < hi) {
        const int32_t mid = lo + (hi - lo) / 2;
        if (Pointer(buffer, r, mid) >= recNo)
          hi = mid;
        else
          lo = mid + 1;
      }
      node->Entry = lo;
      node->Child.reset();
      found = lo < high && Pointer(buffer, r, lo) == recNo;
      LeafCount_ = n;
      KeepLeaf(pageNo, buffer);
      return node;
    }
    // Children low .. high - 1 end in the key; the first whose last entry is not before the
    // record takes it (high: the child after them). Their pages are read by halving, so the
    // block of this page is copied first.
    int32_t lo = low, hi = high;
    if (lo < hi) {
      RunPage_.assign(buffer, buffer + kBlockSize);
      const TBytes& page = RunPage_;
      // An appended record goes behind the whole run: the last child tells at once.
      if (LastRecordUnder(Pointer(page, r, hi - 1), tag, g, key) < recNo) lo = hi;
      while (lo < hi) {
        const int32_t mid = lo + (hi - lo) / 2;
        if (LastRecordUnder(Pointer(page, r, mid), tag, g, key) >= recNo)
          hi = mid;
        else
          lo = mid + 1;
      }
      buffer = TagPage(pageNo, tag, g);
    }
    node->Entry = lo;
    if (lo < n) RightmostLeaf_ = false;
    pageNo = Pointer(buffer, r, lo);
    if (!node->Child) node->Child = std::make_unique<TIndexPathNode>();
    node->Child->Parent = node;
    node = node->Child.get();
  }
}

int32_t TMDXFile::LastRecordUnder(int32_t page, int32_t tag, const Geometry& g,
                                  std::span<const uint8_t> key) {
  const int32_t r = g.RecordLength;
  for (int32_t depth = 0; depth < kMaxDepth; ++depth) {
    const uint8_t* buffer = TagPage(page, tag, g);
    const int32_t n = static_cast<int32_t>(Count(buffer));
    if (!IsLeafPage(buffer, r)) {
      page = Pointer(buffer, r, n);
      continue;
    }
    if (n == 0 || CompareEntry(buffer, g, n - 1, key) != 0) return -1;
    return Pointer(buffer, r, n - 1);
  }
  RaiseDamaged(Format("tag %s is deeper than %d levels", {GetTagName(tag), kMaxDepth}));
}

bool TMDXFile::DeleteKey(int32_t tag, int32_t recNo, std::span<const uint8_t> key) {
  TKeyCountChange change(*this, tag);
  const bool removed = RemoveKey(tag, recNo, key);
  change.Done(removed ? -1 : 0);
  return removed;
}

bool TMDXFile::RemoveKey(int32_t tag, int32_t recNo, std::span<const uint8_t> key) {
  const Geometry g = TagGeometry(tag);
  bool found = false;
  if (!key.empty() && OrdersEqualKeysByRecord(tag, g)) {
    // Straight to (key, record number); where the entry is not there (the run of equal keys
    // stands in another order, or an empty leaf hid a child's last entry) the run is walked.
    BeginReads(4 + 2 * kMaxDepth);
    TIndexPathNode* leaf = DescendToRecord(tag, g, key, recNo, DeletePath_, found);
    if (!found && leaf->Entry >= LeafCount_ && LeafCount_ > 0) {
      leaf->Entry = LeafCount_ - 1;
      if (Step(leaf, tag, true)) {
        const uint8_t* page = TagPage(leaf->Page, tag, g);
        found = leaf->Entry < static_cast<int32_t>(Count(page)) &&
                Pointer(page, g.RecordLength, leaf->Entry) == recNo &&
                CompareEntry(page, g, leaf->Entry, key) == 0;
      }
    }
    if (found) {
      const uint8_t* page = TagPage(leaf->Page, tag, g);
      Changed_.assign(page, page + kBlockSize);
      RemoveEntry(Changed_, g.RecordLength, g.MaxKeys, leaf->Entry, true);
      WritePage(leaf->Page, Changed_);
      return true;
    }
  }
  TIndexPath path = key.empty() ? FirstEntry(tag) : SeekKey(tag, key, found);
  if (!key.empty() && !found) return false;
  TIndexPathNode* leaf = path.Leaf();
  if (leaf == nullptr) return false;
  BeginReads(4 + g.MaxKeys);
  const int32_t r = g.RecordLength;
  for (;;) {
    // The leaf is searched where it lies; copied only to take the entry out. Where its last
    // entry holds the key, every entry from the first one holding it on does too (a run of
    // equal keys), and only their record numbers are looked at.
    const uint8_t* page = TagPage(leaf->Page, tag, g);
    const int32_t n = static_cast<int32_t>(Count(page));
    const bool runToTheEnd = key.empty() || (n > 0 && CompareEntry(page, g, n - 1, key) == 0);
    for (int32_t i = std::max(leaf->Entry, 0); i < n; ++i) {
      if (!runToTheEnd && CompareEntry(page, g, i, key) != 0) return false;
      if (Pointer(page, r, i) == recNo) {
        Changed_.assign(page, page + kBlockSize);
        RemoveEntry(Changed_, r, g.MaxKeys, i, true);
        WritePage(leaf->Page, Changed_);
        return true;
      }
    }
    leaf->Entry = n - 1;
    if (!Step(leaf, tag, true)) return false;
  }
}

}  // namespace travo

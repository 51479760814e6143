#include "dbf/DBFIndexes.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <functional>
#include <cstring>
#include <mutex>
#include <vector>

#include "dbf/DBFCodecs.h"
#include "dbf/DBFConsts.h"
#include "dbf/DBFFunction.h"
#include "dbf/DBFIndexJournal.h"
#include "dbf/DBFParser.h"
#include "foundation/CLRClasses.h"
#include "platform/Exceptions.h"
#include "platform/Format.h"
#include "platform/TextUtils.h"

namespace travo {

namespace {

constexpr const char* SIndexDamaged = "Index file %s is damaged: %s";
constexpr const char* STagNotKept =
    "Tag %s of index file %s cannot be kept current: %s. The change is refused so that the "
    "index does not go stale; with IgnoreIndexErrors it is made without the tag";
constexpr const char* STagMiscounted =
    "it holds %d keys where the table has %d records (one key per record, deleted ones "
    "included): another program changed the table without it; REINDEX builds it again";
constexpr const char* SFirstsMiscounted =
    "it holds %d keys where the table has %d records (the first record of each distinct key, "
    "deleted ones included): another program changed the table without it; REINDEX builds it "
    "again";
constexpr const char* SShortRead = "%s: %d bytes expected at offset %d of %s, a file of %d bytes";
constexpr const char* SForeignAlias =
    "its %s expression names %s, a field of the table %s, not of this table (%s)";
constexpr const char* STagNotRebuilt =
    "Tag %s of index file %s cannot be rebuilt: %s. Drop the tag, or rebuild the index with "
    "the program that made it";

}  // namespace

// Paths ------------------------------------------------------------------------------------------

TIndexPathNode* TIndexPath::Leaf() const {
  TIndexPathNode* node = Root_.get();
  while (node != nullptr && node->Child) node = node->Child.get();
  return node;
}

TIndexPathNode* TIndexPath::AddLevel() {
  if (!Root_) {
    Root_ = std::make_unique<TIndexPathNode>();
    return Root_.get();
  }
  TIndexPathNode* leaf = Leaf();
  leaf->Child = std::make_unique<TIndexPathNode>();
  leaf->Child->Parent = leaf;
  return leaf->Child.get();
}

TIndexPath TDBFIndexFile::CopyPath(const TIndexPathNode* node) {
  TIndexPath copy;
  if (node == nullptr) return copy;
  while (node->Parent != nullptr) node = node->Parent;
  for (; node != nullptr; node = node->Child.get()) {
    TIndexPathNode* level = copy.AddLevel();
    level->Page = node->Page;
    level->Entry = node->Entry;
    level->IsLeaf = node->IsLeaf;
  }
  return copy;
}

TIndexPathNode* TDBFIndexFile::PathRoot(TIndexPathNode* node) {
  while (node != nullptr && node->Parent != nullptr) node = node->Parent;
  return node;
}

TIndexPathNode* TDBFIndexFile::PathLeaf(TIndexPathNode* node) {
  while (node != nullptr && node->Child) node = node->Child.get();
  return node;
}

// Key comparison ---------------------------------------------------------------------------------

int32_t CompareKeyBytes(const uint8_t* a, const uint8_t* b, int32_t n) {
  if (n <= 0) return 0;
  const int r = std::memcmp(a, b, static_cast<size_t>(n));
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

int32_t CompareKeyText(const uint8_t* a, const uint8_t* b, int32_t n) {
  int32_t i = 0;
  // Eight bytes at a time: the first byte that differs decides, unless both texts end (a zero
  // byte in both) before it. Bytes are numbered from the low end of the little-endian words.
  static_assert(std::endian::native == std::endian::little);
  for (; i + 8 <= n; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    const uint64_t differ = x ^ y;
    const uint64_t either = x | y;
    // The lowest flagged byte is the first zero byte of x | y, where both bytes are zero (the
    // flags above it may be false; the lowest is exact).
    const uint64_t ends = (either - 0x0101010101010101ull) & ~either & 0x8080808080808080ull;
    if ((differ | ends) == 0) continue;
    const int at = differ != 0 ? __builtin_ctzll(differ) / 8 : 8;
    const int end = ends != 0 ? __builtin_ctzll(ends) / 8 : 8;
    if (end < at) return 0;
    return a[i + at] < b[i + at] ? -1 : 1;
  }
  for (; i < n; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    if (a[i] == 0) return 0;
  }
  return 0;
}

// The index file ---------------------------------------------------------------------------------

TDBFIndexFile::TDBFIndexFile(TDBFDBase& table, const std::string& fileName, bool createNew)
    : Table(table), FileName(fileName) {
  if (createNew) return;
  Stream = Table.TakeKeptIndexStream(FileName);
  if (!Stream)
    Stream = std::make_unique<TFileStream>(FileName, Table.GetIndexFileMode(Table.OpenReadOnly));
}

TDBFIndexFile::~TDBFIndexFile() = default;

void TDBFIndexFile::OfferJournalImage(int64_t offset, const uint8_t* bytes, int64_t count) {
  if (auto* journaled = AsJournalStream(Stream.get())) journaled->OfferImage(offset, bytes, count);
}

uint8_t* TDirtyPages::Put(int64_t position, bool& added) {
  TRAVO_ASSERT(position != kNoPosition);
  added = false;
  if (uint8_t* held = Find(position)) return held;
  if (2 * (Order_.size() + 1) > Table_.size()) Grow(Order_.size() + 1);
  const size_t place = Order_.size();
  if (place / kChunkPages >= Chunks_.size())
    Chunks_.push_back(std::make_unique<uint8_t[]>(kChunkPages * PageBytes_));
  size_t i = Home(position);
  while (Table_[i].Position != kNoPosition) i = (i + 1) & (Table_.size() - 1);
  Table_[i] = {position, place};
  Order_.push_back(position);
  if (Stamps_.size() < Order_.size()) Stamps_.resize(Order_.size());
  Stamps_[place] = ++LastStamp_;
  Sorted_.clear();
  added = true;
  return Bytes(place);
}

uint8_t* TDirtyPages::Change(int64_t position, TStamp& stamp) {
  const size_t place = FindPlace(position);
  if (place == kNoPlace) return nullptr;
  stamp.Place = place;
  stamp.Was = Stamps_[place];
  stamp.Now = Stamps_[place] = ++LastStamp_;
  return Bytes(place);
}

void TDirtyPages::Grow(size_t count) {
  size_t size = Table_.empty() ? 64 : Table_.size();
  while (size < 2 * count) size *= 2;
  Table_.assign(size, TSlot{});
  for (size_t place = 0; place < Order_.size(); ++place) {
    size_t i = Home(Order_[place]);
    while (Table_[i].Position != kNoPosition) i = (i + 1) & (Table_.size() - 1);
    Table_[i] = {Order_[place], place};
  }
}

const std::vector<int64_t>& TDirtyPages::Sorted() {
  if (Sorted_.size() != Order_.size()) {
    Sorted_ = Order_;
    std::sort(Sorted_.begin(), Sorted_.end());
  }
  return Sorted_;
}

void TDirtyPages::Clear() {
  // The table keeps its size; only the slots taken are emptied.
  for (const int64_t position : Order_) {
    size_t i = Home(position);
    while (Table_[i].Position != position) i = (i + 1) & (Table_.size() - 1);
    Table_[i] = TSlot{};
  }
  Order_.clear();
  Sorted_.clear();
}

bool TDBFIndexFile::HoldPage(int64_t position, int64_t offset, int32_t count,
                             const uint8_t* bytes, const uint8_t* old) {
  if (!DeferWrites && Dirty_.Empty()) return false;
  TDirtyPages::TStamp stamp;
  uint8_t* held = Dirty_.Change(position, stamp);
  if (held == nullptr) {
    if (!DeferWrites) return false;
    // A statement that changes more pages than this writes them as it goes.
    if (Dirty_.Count() >= kMaxDirtyPages) WriteDirtyPages();
    bool added = false;
    held = Dirty_.Put(position, added);
    if (added) HeldSpans_.emplace_back(offset, offset + count);
    // The file still holds the old bytes: the journal takes them now, while they are known.
    if (old != nullptr) OfferJournalImage(offset, old, count);
  }
  std::memcpy(held, bytes, static_cast<size_t>(count));
  return true;
}

void TDBFIndexFile::WriteHeldPage(int64_t, const uint8_t*) { RaiseAbstractError(); }

void TDBFIndexFile::WriteDirtyPages() {
  if (!HasDirtyPages() && !HoldsKeys()) return;
  // The records the pages name reach the file before the pages do.
  Table.GetStream();
  struct TWriting {
    bool& Defer;
    bool Was;
    ~TWriting() { Defer = Was; }
  } writing{DeferWrites, DeferWrites};
  DeferWrites = false;
  try {
    MergeHeldKeys();
    if (auto* journaled = AsJournalStream(Stream.get())) journaled->PersistBefore(HeldSpans_);
    for (const int64_t position : Dirty_.Sorted()) WriteHeldPage(position, Dirty_.Find(position));
    Dirty_.Clear();
    HeldSpans_.clear();
  } catch (...) {
    Dirty_.Clear();
    HeldSpans_.clear();
    KeyCountsExact = false;  // the pages forgotten held keys the counts take in
    // A write the disk refused part-way may have grown the file: it goes back to the size the
    // journal knows, so that the rollback finds the file as the journal left it.
    try {
      if (auto* journaled = AsJournalStream(Stream.get());
          journaled != nullptr && journaled->Journal() && journaled->Journal()->Started() &&
          !journaled->Journal()->Failed() &&
          IndexStreamSize(*Stream) > journaled->Journal()->SizeAfter())
        journaled->Inner().SetSize(journaled->Journal()->SizeAfter());
    } catch (...) {
    }
    throw;
  }
}

void TDBFIndexFile::PreparePageAccess(bool readWhole) {
  if (!Stream) return;
  TStream* inner = Stream.get();
  if (auto* journaled = AsJournalStream(inner)) inner = &journaled->Inner();
  auto* file = dynamic_cast<TFileStream*>(inner);
  if (file == nullptr) return;
  file->AdviseRandomAccess();
  constexpr int64_t kPiece = int64_t{256} << 10;
  const int64_t size = readWhole ? file->Size() : 0;
  if (size <= kPiece) return;
  // A file the system holds whole already is not read twice.
  const int64_t cached = file->CachedBytes();
  if (cached >= 0 && cached >= size) return;
  // Only the system's copy is wanted: what is read here goes unused. A failed read is left to
  // the page reads that follow, which report it.
  const int64_t position = file->Position();
  std::vector<uint8_t> piece(static_cast<size_t>(kPiece));
  for (int64_t at = 0; at < size; at += kPiece) {
    if (file->Seek(at, soBeginning) != at || file->Read(piece.data(), kPiece) <= 0) break;
  }
  file->Seek(position, soBeginning);
}

namespace {

// The room of node caches that went, kept for the next cache of the same size: a table opened
// again for every statement would otherwise map, fault in and unmap it each time. What a cache
// used past the first MiB goes back to the system before its room is kept.
struct TParkedFrames {
  void* Mapping;
  size_t MappingBytes;
  uint8_t* Base;
};
std::mutex ParkedFramesLock;
std::vector<TParkedFrames> ParkedFrames;
constexpr size_t kParkedFramesKept = 4;
constexpr size_t kParkedResidentBytes = size_t{1} << 20;

}  // namespace

TNodeFrames::~TNodeFrames() {
  if (Mapping_ == nullptr) return;
  const size_t total = FrameBytes_ * Frames_;
  const size_t used = std::min(Used_ * FrameBytes_, total);
  if (used > kParkedResidentBytes) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    madvise(Base_, std::min((used + page - 1) / page * page, total), MADV_DONTNEED);
  }
  {
    std::lock_guard<std::mutex> lock(ParkedFramesLock);
    if (ParkedFrames.size() < kParkedFramesKept) {
      ParkedFrames.push_back({Mapping_, MappingBytes_, Base_});
      return;
    }
  }
  munmap(Mapping_, MappingBytes_);
}

bool TNodeFrames::Reserve() {
  if (Base_ != nullptr) return true;
  // Large pages from 2 MiB on: the frames start on a 2 MiB boundary, and the first 2 MiB stay
  // on small pages, so that a small index takes only the memory it uses.
  constexpr size_t kLargePage = size_t{2} << 20;
  const size_t bytes = FrameBytes_ * Frames_;
  {
    std::lock_guard<std::mutex> lock(ParkedFramesLock);
    for (auto it = ParkedFrames.begin(); it != ParkedFrames.end(); ++it) {
      if (it->MappingBytes != bytes + kLargePage) continue;
      Mapping_ = it->Mapping;
      MappingBytes_ = it->MappingBytes;
      Base_ = it->Base;
      ParkedFrames.erase(it);
      return true;
    }
  }
  void* p = mmap(nullptr, bytes + kLargePage, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return false;
  Mapping_ = p;
  MappingBytes_ = bytes + kLargePage;
  const uintptr_t aligned = (reinterpret_cast<uintptr_t>(p) + kLargePage - 1) & ~(kLargePage - 1);
  Base_ = reinterpret_cast<uint8_t*>(aligned);
#ifdef MADV_HUGEPAGE
  if (bytes > kLargePage) madvise(Base_ + kLargePage, bytes - kLargePage, MADV_HUGEPAGE);  // a hint
#endif
  return true;
}

void TNodeFrames::Release(size_t frames) {
  if (Base_ == nullptr || frames == 0) return;
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t total = FrameBytes_ * Frames_;
  const size_t bytes = (std::min(frames * FrameBytes_, total) + page - 1) / page * page;
  madvise(Base_, std::min(bytes, total), MADV_DONTNEED);
}

void TNodeCache::Drop(size_t slot) {
  if (slot >= Entries_.size() || (Entries_[slot] & kFrameBits) == 0) return;
  const uint32_t frame = (Entries_[slot] & kFrameBits) - 1;
  SlotOfFrame_[frame] = 0;
  FreeFrames_.push_back(frame);
  Entries_[slot] = 0;
  --Count_;
}

void TNodeCache::ClearMarks(uint8_t bits) {
  const uint32_t keep = ~(uint32_t{bits} << 24);
  for (uint32_t& entry : Entries_) entry &= keep;
}

void TNodeCache::Clear() {
  Frames_.Release(std::max(Touched_, SlotOfFrame_.size()));
  Forget();
  Touched_ = 0;
}

void TNodeCache::Forget() {
  Touched_ = std::max(Touched_, SlotOfFrame_.size());
  Entries_.clear();
  SlotOfFrame_.clear();
  FreeFrames_.clear();
  Count_ = 0;
  Hand_ = 0;
}

void TNodeCache::SetLimit(size_t frames) {
  Clear();
  Limit_ = std::clamp<size_t>(frames, 1, Frames_.Count());
}

void TDBFIndexFile::RaiseIfWriterAtIndex() const {
  // A writer that dies lets go of its files one by one, the index before its journal: for that
  // moment another connection finds the index half written, and what it finds is the journal's
  // to give back, not damage; one that died appending leaves it to the opening that cuts its
  // records off. Either way the index is taken for one a writer is changing (a reader reads
  // the table without it, a writer is refused).
  const std::string writer = Table.WriterLeftIndexTo();
  if (!writer.empty())
    throw EFOpenError(Format("Cannot open file \"%s\". %s",
                             {writer, std::string(kSharingViolationMessage)}));
}

void TDBFIndexFile::RaiseDamaged(const std::string& what) const {
  RaiseIfWriterAtIndex();
  Table.NoteIndexDamaged();
  throw Exception(Format(SIndexDamaged, {FileName, what}));
}

void TDBFIndexFile::RaiseShortRead(const char* what, int64_t offset, int64_t count) const {
  RaiseIfWriterAtIndex();
  const int64_t size = Stream ? Stream->Size() : -1;
  throw Exception(Format(SShortRead, {what, count, offset, FileName, size}));
}

int32_t TDBFIndexFile::CompareKeys(const uint8_t*, const uint8_t*, char, int32_t) {
  RaiseAbstractError();
}
void TDBFIndexFile::SeekBlock(int32_t) { RaiseAbstractError(); }
void TDBFIndexFile::ReadPage(int32_t, TBytes&) { RaiseAbstractError(); }
void TDBFIndexFile::WritePage(int32_t, const TBytes&) { RaiseAbstractError(); }
void TDBFIndexFile::CreateWithTags(const TIndexFieldArray&) { RaiseAbstractError(); }
void TDBFIndexFile::Open() { RaiseAbstractError(); }

void TDBFIndexFile::Close() {
  Stream.reset();
  FreeExpressions();
  UnusableTags.clear();
  RebuildableTags.clear();
  UnorderedTags.clear();
  TagKeyCounts.clear();
  KeyCountsExact = false;
}

void TDBFIndexFile::CountKeys(int32_t tag, int64_t keys) {
  if (!KeyCountsExact) return;
  if (tag < 0 || static_cast<size_t>(tag) >= TagKeyCounts.size()) {
    KeyCountsExact = false;
    return;
  }
  int64_t& count = TagKeyCounts[static_cast<size_t>(tag)];
  if (count >= 0) count += keys;  // a tag the walk does not count stays uncounted
}

void TDBFIndexFile::CreateFile() { RaiseAbstractError(); }
int32_t TDBFIndexFile::IndexOfTag(std::string_view) { RaiseAbstractError(); }
int32_t TDBFIndexFile::GetTagCount() { return 0; }
std::string TDBFIndexFile::GetTagName(int32_t) { RaiseAbstractError(); }
bool TDBFIndexFile::IsTagTypeKnown(int32_t) { return false; }
bool TDBFIndexFile::IsTagDescending(int32_t) { return false; }
bool TDBFIndexFile::IsTagUnique(int32_t) { return false; }
bool TDBFIndexFile::KeepsFirstOfKey(int32_t) { return false; }
char TDBFIndexFile::GetTagKeyType(int32_t) { RaiseAbstractError(); }
void TDBFIndexFile::SetTagKeyType(int32_t, char) { RaiseAbstractError(); }
int32_t TDBFIndexFile::GetTagKeyLength(int32_t) { RaiseAbstractError(); }
bool TDBFIndexFile::IsTagFieldNullable(int32_t) { return false; }
void TDBFIndexFile::GetTagExpressions(std::vector<std::string>&) { RaiseAbstractError(); }
void TDBFIndexFile::AddTag(int32_t, const std::string&, const std::string&) {
  RaiseAbstractError();
}
void TDBFIndexFile::DropTag(const std::string&) { RaiseAbstractError(); }
bool TDBFIndexFile::NextEntry(TIndexPathNode*, int32_t) { RaiseAbstractError(); }
bool TDBFIndexFile::PriorEntry(TIndexPathNode*, int32_t) { RaiseAbstractError(); }
TIndexPath TDBFIndexFile::FirstEntry(int32_t) { RaiseAbstractError(); }
TIndexPath TDBFIndexFile::LastEntry(int32_t) { RaiseAbstractError(); }
TIndexPath TDBFIndexFile::SeekKey(int32_t, std::span<const uint8_t>, bool&) {
  RaiseAbstractError();
}
TIndexPath TDBFIndexFile::SeekLastKey(int32_t, std::span<const uint8_t>, bool&) {
  RaiseAbstractError();
}
TIndexPath TDBFIndexFile::SkipEqualKeys(TIndexPathNode*, int32_t, std::span<const uint8_t>,
                                        bool&) {
  RaiseAbstractError();
}
void TDBFIndexFile::CollectRecNos(TIndexPathNode*, TIndexPathNode*, int32_t,
                                  std::vector<int32_t>&) {
  RaiseAbstractError();
}

void TDBFIndexFile::CollectKeyRange(int32_t tag, std::span<const uint8_t> low,
                                    std::span<const uint8_t> high, std::vector<int32_t>& list) {
  bool found = false;
  TIndexPath first = low.empty() ? FirstEntry(tag) : SeekKey(tag, low, found);
  if (!first) return;
  // Nothing from the lower bound on (past the last entry), or the first such entry above the
  // upper bound: the range is empty.
  TBytes key;
  int32_t recNo = 0;
  if (!GetEntry(first.Leaf(), tag, key, recNo)) return;
  const int side = high.empty() ? -1
                                : CompareKeys(key.data(), high.data(), GetTagKeyType(tag),
                                              static_cast<int32_t>(high.size()));
  if (side > 0) return;
  // An equality's entries follow the first of them: no second search from the root.
  TIndexPath last = high.empty() ? LastEntry(tag)
                    : side == 0  ? SkipEqualKeys(first.Leaf(), tag, high, found)
                                 : SeekLastKey(tag, high, found);
  if (last) CollectRecNos(first.Leaf(), last.Leaf(), tag, list);
}

std::vector<int32_t>& TDBFIndexFile::SplitRange(TIndexPathNode*, TIndexPathNode*, int32_t,
                                                std::vector<int32_t>& list) {
  return list;
}

TIndexPathNode* TDBFIndexFile::FindPath(TIndexPathNode*, int32_t, int32_t,
                                        std::span<const uint8_t>, bool&, TIndexPath&) {
  RaiseAbstractError();
}
void TDBFIndexFile::InsertKey(int32_t, int32_t, std::span<const uint8_t>) { RaiseAbstractError(); }
bool TDBFIndexFile::DeleteKey(int32_t, int32_t, std::span<const uint8_t>) { RaiseAbstractError(); }
bool TDBFIndexFile::GetEntry(TIndexPathNode*, int32_t, TBytes&, int32_t&) { RaiseAbstractError(); }
bool TDBFIndexFile::IsRecordInTag(int32_t) { return true; }

bool CallsFunction(const TDBFExpression* node, int32_t id) {
  if (node == nullptr) return false;
  if (node->Kind == ekFunction && node->Id == id) return true;
  if (CallsFunction(node->Left.get(), id) || CallsFunction(node->Right.get(), id)) return true;
  for (const auto& child : node->Children)
    if (CallsFunction(child.get(), id)) return true;
  return false;
}

bool TDBFIndexFile::TagAsksDeleted(int32_t tag) {
  // A tag whose expression was not read is taken to ask.
  if (tag < 0 || static_cast<size_t>(tag) >= Expressions.size() || !Expressions[tag]) return true;
  return CallsFunction(Expressions[tag].get(), fnDELETED);
}

TDBFExpression& TDBFIndexFile::GetTagExpression(int32_t tag) {
  if (tag < 0 || static_cast<size_t>(tag) >= Expressions.size() || !Expressions[tag])
    RaiseListIndexError(tag);
  return *Expressions[tag];
}

std::string TDBFIndexFile::GetTagFieldName(int32_t tag) {
  // A tag whose expression was not read names no field.
  if (tag >= 0 && static_cast<size_t>(tag) < Expressions.size() && !Expressions[tag]) return {};
  TDBFExpression& e = GetTagExpression(tag);
  if (e.Kind != ekField || e.FieldIndex < 0) return {};
  return Table.GetFieldName(e.FieldIndex);
}

std::unique_ptr<TDBFExpression> TDBFIndexFile::ParseKeyExpression(const std::string& text) {
  std::unique_ptr<TDBFExpression> tree = Table.ParseKeyExpression(text);
  if (!tree) return tree;
  if (tree->Kind == ekField) return tree;
  TDBFExpressionNormalizer normalizer;
  tree = normalizer.Visit(std::move(tree));
  tree->Parent = nullptr;
  tree->UpdateFieldNames();
  return tree;
}

bool TDBFIndexFile::TagExists(std::string_view name) {
  const int32_t n = GetTagCount();
  for (int32_t i = 0; i < n; ++i)
    if (SameTextAscii(GetTagName(i), name)) return true;
  return false;
}

const std::string& TDBFIndexFile::TagUnusableReason(int32_t tag) const {
  static const std::string usable;
  return tag >= 0 && static_cast<size_t>(tag) < UnusableTags.size() ? UnusableTags[tag] : usable;
}

void TDBFIndexFile::SetTagUnusable(int32_t tag, const std::string& reason, bool rebuildable) {
  if (tag < 0 || reason.empty()) return;
  if (static_cast<size_t>(tag) >= UnusableTags.size()) UnusableTags.resize(tag + 1);
  if (static_cast<size_t>(tag) >= RebuildableTags.size()) RebuildableTags.resize(tag + 1);
  if (!UnusableTags[tag].empty()) return;  // the first reason found stands
  UnusableTags[tag] = reason;
  RebuildableTags[tag] = rebuildable;
}

void TDBFIndexFile::CheckTagsRebuildable() {
  for (size_t t = 0; t < UnusableTags.size(); ++t)
    if (!UnusableTags[t].empty() && !(t < RebuildableTags.size() && RebuildableTags[t]))
      throw Exception(Format(STagNotRebuilt, {GetTagName(static_cast<int32_t>(t)), FileName,
                                              UnusableTags[t]}));
}

bool TDBFIndexFile::HasTagCondition(int32_t) { return false; }

namespace {

// Whether a tag that holds `keys` keys cannot be the tag of a table of `records` records with
// `recordsInFile` in its file (tags with a condition and those whose expression was not read are
// not judged). A unique (candidate) tag holds one key per record as a plain one does; one that
// keeps the first record of each key holds one per distinct key, so at least one while the table
// has records and never more than it has records.
// Whether a count of the tag's keys can judge it: a usable tag whose expression was read and
// which has no condition.
bool CountJudgesTag(TDBFIndexFile& index, int32_t t) {
  return index.IsTagUsable(t) && static_cast<size_t>(t) < index.Expressions.size() &&
         index.Expressions[t] && !index.HasTagCondition(t);
}

bool IsTagMiscounted(TDBFIndexFile& index, int32_t t, int64_t keys, int64_t records,
                     int64_t recordsInFile) {
  if (keys < 0 || !CountJudgesTag(index, t)) return false;
  // A count past the records in the file reads as the records there are; records past the
  // count may have their keys (a writer died before writing the count).
  const int64_t fewest = std::min(records, recordsInFile), most = std::max(records, recordsInFile);
  if (index.KeepsFirstOfKey(t)) return (keys == 0 && fewest > 0) || keys > most;
  return keys < fewest || keys > most;
}

}  // namespace

void TDBFIndexFile::NoteMiscountedTags(int64_t records, int64_t recordsInFile) {
  const int32_t tags = std::min<int32_t>(GetTagCount(), static_cast<int32_t>(TagKeyCounts.size()));
  for (int32_t t = 0; t < tags; ++t)
    if (IsTagMiscounted(*this, t, TagKeyCounts[t], records, recordsInFile))
      SetTagUnusable(t, Format(KeepsFirstOfKey(t) ? SFirstsMiscounted : STagMiscounted,
                               {TagKeyCounts[t], records}),
                     true);
}

bool TDBFIndexFile::CountsMissKeys(const std::vector<int64_t>& counts, int64_t records,
                                   int64_t recordsInFile) {
  const int32_t tags = std::min<int32_t>(GetTagCount(), static_cast<int32_t>(counts.size()));
  for (int32_t t = 0; t < tags; ++t)
    if (IsTagMiscounted(*this, t, counts[t], records, recordsInFile)) return true;
  return false;
}

bool TDBFIndexFile::FindUnresolvedField(const std::string& keyText, const std::string& forText,
                                        const std::function<bool(const std::string&)>& picked,
                                        std::string& name, const char*& which) {
  const std::pair<const std::string*, const char*> texts[] = {{&keyText, "key"},
                                                              {&forText, "FOR"}};
  for (const auto& [text, kind] : texts) {
    if (text->empty()) continue;
    std::unique_ptr<TDBFExpression> tree;
    try {
      tree = TDBFExpressionParserExt::Parse(*text);
    } catch (const Exception&) {
      return false;
    }
    name.clear();
    auto find = [&](auto& self, const TDBFExpression* node) -> void {
      if (node == nullptr || !name.empty()) return;
      if (node->Kind == ekField) {
        const std::string field = VarToStr(node->Value);
        if (picked(field)) name = field;
        return;
      }
      self(self, node->Left.get());
      self(self, node->Right.get());
      for (const auto& child : node->Children) self(self, child.get());
    };
    find(find, tree.get());
    if (!name.empty()) {
      which = kind;
      return true;
    }
  }
  return false;
}

std::string TDBFIndexFile::ForeignAliasReason(const std::string& keyText,
                                              const std::string& forText) {
  // A name the table does not hold, qualified with an alias other than the table's own.
  auto foreign = [&](const std::string& name) {
    if (Table.IndexOfField(name) >= 0) return false;
    size_t cut = name.find("->");
    if (cut == std::string::npos) cut = name.find('.');
    return cut != std::string::npos && cut > 0 &&
           !SameTextAscii(std::string_view(name).substr(0, cut), Table.GetAlias());
  };
  std::string name;
  const char* which = "";
  if (!FindUnresolvedField(keyText, forText, foreign, name, which)) return {};
  size_t cut = name.find("->");
  if (cut == std::string::npos) cut = name.find('.');
  return Format(SForeignAlias, {std::string(which), name, name.substr(0, cut), Table.GetAlias()});
}

void TDBFIndexFile::ForgetRebuildableReasons() {
  for (size_t t = 0; t < RebuildableTags.size() && t < UnusableTags.size(); ++t)
    if (RebuildableTags[t]) UnusableTags[t].clear();
  RebuildableTags.clear();
}

void TDBFIndexFile::FreeExpressions() { Expressions.clear(); }

}  // namespace travo

// ---------------------------------------------------------------------------------------------
// Record upkeep

namespace travo {

namespace {

// A record's key in one tag; false when the record has none (outside the tag's condition). The
// table's record buffer holds the record. A deleted record has its keys like a live one: the
// programs that share the files keep them until PACK, and do not put them back on RECALL.
// Whether the encoding stores ASCII as it is, kept for the encoding asked last.
bool EncodingKeepsAscii(const Encoding* encoding) {
  thread_local const Encoding* checked = nullptr;
  thread_local bool keeps = true;
  if (encoding == nullptr) return true;  // UTF-8
  if (encoding != checked) {
    keeps = DBFEncodingKeepsAscii(encoding);
    checked = encoding;
  }
  return keeps;
}

// The key of a tag whose expression is one text field alone, taken from the record's bytes
// without evaluating the expression: only where that gives the key the expression gives (the
// field's text decoded and encoded again is its own bytes, cut or padded with blanks to the
// key's length), that is a plain C field, a known text key, an encoding that keeps ASCII and
// printable ASCII bytes. A field with a null flag reads as NULL exactly where the key's reading
// of the field says so; a NULL is all blanks, or its flag byte 0x00 and blanks where the tag's
// keys carry one (a value has 0x80 there). False: the general path.
bool CopiedTextKey(TDBFDBase& table, TDBFIndexFile& index, int32_t tag, TBytes& key) {
  const TDBFExpression& tree = index.GetTagExpression(tag);
  const int field = tree.FieldIndex;
  if (tree.Kind != ekField || field < 0 || field >= table.GetFieldCount()) return false;
  if (index.GetTagKeyType(tag) != 'C') return false;
  const uint8_t flags = table.GetFieldFlags(field);
  if (table.GetFieldType(field) != 'C' || (flags & 0x04) != 0 ||
      !EncodingKeepsAscii(table.Encoding))
    return false;
  const bool flagged = index.IsTagFieldNullable(tag);
  const int32_t length = index.GetTagKeyLength(tag);
  const size_t offset = static_cast<size_t>(table.GetFieldOffset(field));
  const size_t size = static_cast<size_t>(table.GetFieldByteSize(field));
  if (length <= (flagged ? 1 : 0) || size == 0 || offset + size > table.RecordBytes().size())
    return false;
  // As ReadKeyFieldValue reads the field for the expression.
  if ((flags & 0x02) != 0 && table.IsFieldNull(field)) {
    key.assign(static_cast<size_t>(length), ' ');
    if (flagged) key[0] = 0x00;
    return true;
  }
  const uint8_t* bytes = table.RecordBytes().data() + offset;
  for (size_t i = 0; i < size; ++i)
    if (bytes[i] < 0x20 || bytes[i] > 0x7E) return false;
  key.assign(static_cast<size_t>(length), ' ');
  const size_t at = flagged ? 1 : 0;
  if (flagged) key[0] = 0x80;
  std::memcpy(key.data() + at, bytes, std::min(size, static_cast<size_t>(length) - at));
  return true;
}

bool RecordKey(TDBFDBase& table, TDBFIndexFile& index, int32_t tag, TBytes& key) {
  if (!index.IsRecordInTag(tag)) return false;
  if (CopiedTextKey(table, index, tag, key)) return true;
  TVirtualValue none;
  table.BuildIndexKey(key, none, -1, tag);
  return !key.empty();
}

// The tags an index keeps current: those whose key expression was read.
int32_t KeptTags(TDBFIndexFile& index) {
  return std::min<int32_t>(index.GetTagCount(), static_cast<int32_t>(index.Expressions.size()));
}

struct TRecordKeys {
  std::vector<TBytes> Keys;
  std::vector<bool> Has;
};

void NoKeys(TDBFIndexFile& index, TRecordKeys& out) {
  const size_t n = static_cast<size_t>(KeptTags(index));
  out.Keys.resize(n);  // a key counts only where Has says so
  out.Has.assign(n, false);
}

// The keys of a record image in every kept tag; the table's record buffer is given back.
// only: the tags whose keys are built (nullptr: every tag); the others have none in `out`.
void KeysOfImage(TDBFDBase& table, TDBFIndexFile& index, const TBytes& image, TRecordKeys& out,
                 const std::vector<bool>* only = nullptr) {
  const int32_t n = KeptTags(index);
  out.Keys.resize(static_cast<size_t>(n));
  out.Has.assign(static_cast<size_t>(n), false);
  const bool swap = &image != &table.RecordBytes();
  // The image takes the buffer's place through a scratch buffer that keeps its capacity, so
  // that no record-sized allocation is made per change.
  thread_local TBytes held;
  if (swap) {
    held.assign(image.begin(), image.end());
    table.RecordBytes().swap(held);
  }
  try {
    // A tag whose expression was not read has no keys to build (see ApplyKeys).
    for (int32_t t = 0; t < n; ++t)
      if ((only == nullptr || (*only)[t]) && index.Expressions[t])
        out.Has[t] = RecordKey(table, index, t, out.Keys[t]);
  } catch (...) {
    if (swap) table.RecordBytes().swap(held);
    throw;
  }
  if (swap) table.RecordBytes().swap(held);
}

// Some entry of the tag holds the key for another record than recNo (deleted records too: their
// keys stay in the tag until PACK, so the key is taken).
bool KeyTakenByOther(TDBFIndexFile& index, int32_t tag, const TBytes& key, int32_t recNo) {
  bool found = false;
  TIndexPath path = index.SeekKey(tag, key, found);
  if (!found) return false;
  TIndexPath last = index.SkipEqualKeys(path.Leaf(), tag, key, found);
  std::vector<int32_t> holders;
  index.CollectRecNos(path.Leaf(), last.Leaf(), tag, holders);
  for (int32_t holder : holders)
    if (holder != recNo) return true;
  return false;
}

// One key change in one tag (of the record changed, or of another record where a tag keeps the
// first record of each key), undone in reverse order when a later one fails.
struct TKeyChange {
  int32_t Tag;
  int32_t RecNo;
  bool Inserted;  // false: deleted
  const TBytes* Key;
};

void UndoChanges(TDBFIndexFile& index, const std::vector<TKeyChange>& done) {
  for (auto it = done.rbegin(); it != done.rend(); ++it) {
    try {
      if (it->Inserted)
        index.DeleteKey(it->Tag, it->RecNo, *it->Key);
      else
        index.InsertKey(it->Tag, it->RecNo, *it->Key);
    } catch (const Exception&) {
      // The first failure is the one reported; the rest is given back as far as it goes.
    }
  }
}

bool SameKey(const TRecordKeys& before, const TRecordKeys& after, size_t t) {
  return before.Has[t] == after.Has[t] && (!after.Has[t] || before.Keys[t] == after.Keys[t]);
}

// The record a tag that keeps the first record of each key holds for the key (the lowest record
// number among the entries equal to it); 0 when the tag holds none.
int32_t KeyHolder(TDBFIndexFile& index, int32_t tag, const TBytes& key) {
  bool found = false;
  TIndexPath path = index.SeekKey(tag, key, found);
  if (!found) return 0;
  TIndexPath last = index.SkipEqualKeys(path.Leaf(), tag, key, found);
  thread_local std::vector<int32_t> holders;
  holders.clear();
  index.CollectRecNos(path.Leaf(), last.Leaf(), tag, holders);
  return holders.empty() ? 0 : *std::min_element(holders.begin(), holders.end());
}

// The first record after recNo whose key in the tag is `key` (0: none), read from the file as it
// stands: the record that takes recNo's place when recNo, the first record with the key, gives it
// up. The table's record buffer is given back.
int32_t NextKeyHolder(TDBFDBase& table, TDBFIndexFile& index, int32_t tag, const TBytes& key,
                      int32_t recNo) {
  thread_local TBytes images, image, other;
  const size_t size = table.RecordBytes().size();
  if (size == 0) return 0;
  const int64_t perRead = std::max<int64_t>(1, 64 * 1024 / static_cast<int64_t>(size));
  image.resize(size);
  // Record indexes from recNo on are the records after record number recNo.
  for (int64_t first = recNo;;) {
    const int64_t n = table.ReadRecordImages(first, perRead, images);
    for (int64_t i = 0; i < n; ++i) {
      std::memcpy(image.data(), images.data() + i * static_cast<int64_t>(size), size);
      table.RecordBytes().swap(image);
      bool has = false;
      try {
        has = RecordKey(table, index, tag, other);
      } catch (...) {
        table.RecordBytes().swap(image);
        throw;
      }
      table.RecordBytes().swap(image);
      if (has && other == key) return static_cast<int32_t>(first + i + 1);
    }
    if (n < perRead) return 0;
    first += n;
  }
}

// A tag that keeps the first record of each key: the key recNo gives up passes to the next record
// with it when recNo held it, and the key it takes becomes its own when no earlier record holds
// it (a later holder gives way).
void KeepFirstOfKey(TDBFDBase& table, TDBFIndexFile& index, int32_t tag, int32_t recNo,
                    const TRecordKeys& before, const TRecordKeys& after,
                    std::vector<TKeyChange>& done) {
  const size_t t = static_cast<size_t>(tag);
  if (before.Has[t] && KeyHolder(index, tag, before.Keys[t]) == recNo) {
    if (index.DeleteKey(tag, recNo, before.Keys[t]))
      done.push_back({tag, recNo, false, &before.Keys[t]});
    if (const int32_t next = NextKeyHolder(table, index, tag, before.Keys[t], recNo)) {
      index.InsertKey(tag, next, before.Keys[t]);
      done.push_back({tag, next, true, &before.Keys[t]});
    }
  }
  if (after.Has[t]) {
    const int32_t holder = KeyHolder(index, tag, after.Keys[t]);
    if (holder != 0 && holder <= recNo) return;
    if (holder != 0 && index.DeleteKey(tag, holder, after.Keys[t]))
      done.push_back({tag, holder, false, &after.Keys[t]});
    index.InsertKey(tag, recNo, after.Keys[t]);
    done.push_back({tag, recNo, true, &after.Keys[t]});
  }
}

// Replaces the record's keys `before` by `after` in every tag where they differ. A tag that is
// not usable keeps its entries: where the record's key in it would change (or cannot be known:
// its expression was not read) the change is refused, unless `withoutUnusable` lets it be made
// without that tag. `image` is the record image `after` was built from (named by a refusal).
void ApplyKeys(TDBFDBase& table, TDBFIndexFile& index, int32_t recNo, const TRecordKeys& before,
               const TRecordKeys& after, const TBytes& image, bool withoutUnusable) {
  const size_t n = after.Keys.size();
  thread_local std::vector<bool> passed;
  passed.assign(n, false);
  // Refusals come first, before anything is written.
  for (size_t t = 0; t < n; ++t) {
    const int32_t tag = static_cast<int32_t>(t);
    if (!index.IsTagUsable(tag)) {
      if (index.Expressions[t] && SameKey(before, after, t)) continue;
      if (!withoutUnusable)
        throw Exception(Format(STagNotKept, {index.GetTagName(tag), index.FileName,
                                             index.TagUnusableReason(tag)}));
      passed[t] = true;
      continue;
    }
    if (SameKey(before, after, t) || !after.Has[t]) continue;
    if (index.IsTagUnique(tag) && KeyTakenByOther(index, tag, after.Keys[t], recNo))
      throw EConstraintError(DuplicateKeyMessage(index, tag, &image));
  }
  thread_local std::vector<TKeyChange> done;
  done.clear();
  try {
    for (size_t t = 0; t < n; ++t) {
      if (passed[t] || SameKey(before, after, t)) continue;
      const int32_t tag = static_cast<int32_t>(t);
      if (index.KeepsFirstOfKey(tag)) {
        KeepFirstOfKey(table, index, tag, recNo, before, after, done);
        continue;
      }
      if (before.Has[t]) {
        // A key another program built otherwise than ours is found by the record number.
        if (index.DeleteKey(tag, recNo, before.Keys[t]) || index.DeleteKey(tag, recNo, {}))
          done.push_back({tag, recNo, false, &before.Keys[t]});
      }
      if (after.Has[t]) {
        index.InsertKey(tag, recNo, after.Keys[t]);
        done.push_back({tag, recNo, true, &after.Keys[t]});
      }
    }
  } catch (...) {
    UndoChanges(index, done);
    throw;
  }
}

// Runs one upkeep step on the table's index. A refused key propagates; any other failure (a
// damaged file, a key that cannot be built) propagates too unless IgnoreIndexErrors is set, in
// which case the table lets the index go and carries on without it.
template <typename Step>
void Upkeep(TDBFDBase& table, Step step) {
  if (!table.GetIndexFile()) return;
  try {
    TDBFIndexFile& index = *table.GetIndexFile();
    // A tag whose expression could not be read cannot be kept: the index is not written at
    // all rather than left with some tags current and others stale.
    if (KeptTags(index) < index.GetTagCount())
      throw Exception(Format(SIndexDamaged, {index.FileName, "a tag's key expression cannot be read"}));
    // While the table holds its files for the statement, the pages changed are written once,
    // when it ends.
    struct TDeferred {
      TDBFIndexFile& Index;
      bool Was;
      ~TDeferred() { Index.DeferWrites = Was; }
    } deferred{index, index.DeferWrites};
    index.DeferWrites = table.HoldsFileForChanges();
    if (index.DeferWrites) table.IndexPagesHeld = true;
    step(index);
  } catch (const Exception& e) {
    if (!table.IgnoreIndexErrors || IsDuplicateKeyMessage(e.Message)) throw;
    // The index goes; what it changed so far reaches the file as it would have at once.
    try {
      table.GetIndexFile()->WriteDirtyPages();
    } catch (const Exception&) {
    }
    table.ReleaseIndexFile();
  }
}

}  // namespace

void IndexUpkeepAppend(TDBFDBase& table, int32_t recNo) {
  Upkeep(table, [&](TDBFIndexFile& index) {
    // Kept from change to change: their keys keep their capacity (upkeep never runs inside
    // upkeep).
    thread_local TRecordKeys before, after;
    KeysOfImage(table, index, table.RecordBytes(), after);
    NoKeys(index, before);
    struct TGathering {
      TDBFIndexFile& Index;
      ~TGathering() { Index.GathersAppendedKeys = false; }
    } gathering{index};
    index.GathersAppendedKeys = index.DeferWrites;
    ApplyKeys(table, index, recNo, before, after, table.RecordBytes(), table.IgnoreIndexErrors);
  });
}

void IndexUpkeepUpdate(TDBFDBase& table, int32_t recNo, const TBytes& oldRecord) {
  Upkeep(table, [&](TDBFIndexFile& index) {
    // Kept from change to change: their keys keep their capacity (upkeep never runs inside
    // upkeep).
    thread_local TRecordKeys before, after;
    KeysOfImage(table, index, table.RecordBytes(), after);
    KeysOfImage(table, index, oldRecord, before);
    ApplyKeys(table, index, recNo, before, after, table.RecordBytes(), table.IgnoreIndexErrors);
  });
}

void IndexUpkeepSetDeleted(TDBFDBase& table, int32_t recNo, bool deleted) {
  // The record image before differs in the deletion byte only: only tags whose key or condition
  // asks DELETED() see a change, and only their keys are built (the others keep theirs).
  Upkeep(table, [&](TDBFIndexFile& index) {
    thread_local std::vector<bool> asks;
    asks.assign(static_cast<size_t>(KeptTags(index)), false);
    bool any = false;
    for (int32_t t = 0; t < static_cast<int32_t>(asks.size()); ++t) {
      asks[t] = index.TagAsksDeleted(t);
      any = any || asks[t];
    }
    if (!any) return;
    thread_local TBytes oldRecord;
    oldRecord.assign(table.RecordBytes().begin(), table.RecordBytes().end());
    if (!oldRecord.empty()) oldRecord[0] = deleted ? DBFLiveFlag : DBFDeletedFlag;
    thread_local TRecordKeys before, after;
    KeysOfImage(table, index, table.RecordBytes(), after, &asks);
    KeysOfImage(table, index, oldRecord, before, &asks);
    ApplyKeys(table, index, recNo, before, after, table.RecordBytes(), table.IgnoreIndexErrors);
  });
}

void IndexUpkeepRestore(TDBFDBase& table, int32_t recNo, const TBytes& current,
                        const TBytes& restored) {
  Upkeep(table, [&](TDBFIndexFile& index) {
    // Kept from change to change: their keys keep their capacity (upkeep never runs inside
    // upkeep).
    thread_local TRecordKeys before, after;
    KeysOfImage(table, index, current, before);
    if (restored.empty())
      NoKeys(index, after);
    else
      KeysOfImage(table, index, restored, after);
    ApplyKeys(table, index, recNo, before, after, restored, table.IgnoreIndexErrors);
  });
}

void IndexUpkeepAppendUndone(TDBFDBase& table, int32_t recNo, const TBytes& live) {
  Upkeep(table, [&](TDBFIndexFile& index) {
    // Kept from change to change: their keys keep their capacity (upkeep never runs inside
    // upkeep).
    thread_local TRecordKeys before, after;
    if (live.empty())
      NoKeys(index, before);
    else
      KeysOfImage(table, index, live, before);
    KeysOfImage(table, index, table.RecordBytes(), after);
    // A record without a deletion byte stays live: it keeps its unique keys.
    for (size_t t = 0; t < after.Has.size() && table.DeletedFlagByte; ++t)
      if (after.Has[t] && index.IsTagUnique(static_cast<int32_t>(t))) after.Has[t] = false;
    ApplyKeys(table, index, recNo, before, after, table.RecordBytes(), table.IgnoreIndexErrors);
  });
}

namespace {

// Whether the tag holds the entry (key, recNo): the run of entries equal to the key is read
// from its start, whatever order other writers left it in. Each entry read takes one from
// `budget`; false once it runs out (as good as not found).
bool TagHoldsEntry(TDBFIndexFile& index, int32_t tag, const TBytes& key, int32_t recNo,
                   int64_t& budget) {
  bool found = false;
  TIndexPath path = index.SeekKey(tag, key, found);
  if (!found) return false;
  TIndexPathNode* leaf = path.Leaf();
  const char type = index.GetTagKeyType(tag);
  const int32_t length = index.GetTagKeyLength(tag);
  thread_local TBytes entry;
  for (int32_t at = 0; budget-- > 0;) {
    if (!index.GetEntry(leaf, tag, entry, at) ||
        index.CompareKeys(key.data(), entry.data(), type, length) != 0)
      return false;
    if (at == recNo) return true;
    if (!index.NextEntry(leaf, tag)) return false;
  }
  return false;
}

}  // namespace

bool RecordsHoldTheirKeys(TDBFDBase& table, TDBFIndexFile& index, int64_t first, int64_t count,
                          int64_t budget) {
  // The tags a count of keys would judge that hold one key per record.
  const int32_t n = KeptTags(index);
  std::vector<bool> judged(static_cast<size_t>(n), false);
  bool any = false;
  for (int32_t t = 0; t < n; ++t) {
    judged[t] = CountJudgesTag(index, t) && !index.KeepsFirstOfKey(t);
    any = any || judged[t];
  }
  if (!any || first >= count) return true;
  const size_t size = table.RecordBytes().size();
  if (size == 0) return true;
  const int64_t perRead = std::max<int64_t>(1, 64 * 1024 / static_cast<int64_t>(size));
  thread_local TBytes images, image;
  thread_local TRecordKeys keys;
  image.resize(size);
  for (int64_t at = first; at < count;) {
    const int64_t got = table.ReadRecordImages(at, std::min(perRead, count - at), images);
    if (got <= 0) return false;  // the count runs past the file: a walk tells
    for (int64_t i = 0; i < got; ++i) {
      std::memcpy(image.data(), images.data() + i * static_cast<int64_t>(size), size);
      KeysOfImage(table, index, image, keys, &judged);
      const int32_t recNo = static_cast<int32_t>(at + i + 1);
      for (int32_t t = 0; t < n; ++t)
        if (judged[t] && (!keys.Has[t] || !TagHoldsEntry(index, t, keys.Keys[t], recNo, budget)))
          return false;
    }
    at += got;
  }
  return true;
}

}  // namespace travo

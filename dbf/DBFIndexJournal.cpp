#include "dbf/DBFIndexJournal.h"


#include <algorithm>
#include <typeinfo>
#include <cstring>
#include <string>
#include <vector>

#include "dbf/DBFDBase.h"
#include "dbf/DBFIndexes.h"
#include "dbf/DBFRollbackJournal.h"
#include "platform/Exceptions.h"

namespace travo {

namespace {

// A 64-bit hash of a block's bytes: it tells our own last bytes from anybody else's, it is no
// defence against a writer that wants to collide.
uint64_t HashBytes(const uint8_t* p, int64_t n) {
  // Four lanes over interleaved words, so that the multiplications of a block overlap rather
  // than wait for each other; folded together at the end.
  uint64_t lanes[4] = {0x9E3779B97F4A7C15ull ^ static_cast<uint64_t>(n), 0xC2B2AE3D27D4EB4Full,
                       0x165667B19E3779F9ull, 0x85EBCA77C2B2AE63ull};
  auto mix = [](uint64_t& h, uint64_t w) {
    h ^= w;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 32;
  };
  for (; n >= 32; p += 32, n -= 32) {
    for (int l = 0; l < 4; ++l) {
      uint64_t w;
      std::memcpy(&w, p + 8 * l, 8);
      mix(lanes[l], w);
    }
  }
  uint64_t h = lanes[0];
  for (int l = 1; l < 4; ++l) mix(h, lanes[l] + static_cast<uint64_t>(l));
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    mix(h, w);
  }
  uint64_t tail = 0;
  for (int64_t i = 0; i < n; ++i) tail |= static_cast<uint64_t>(p[i]) << (8 * i);
  mix(h, tail ^ 0xC4CEB9FE1A85EC53ull);
  h ^= h >> 29;
  h *= 0xC4CEB9FE1A85EC53ull;
  return h ^ (h >> 32);
}

}  // namespace

TIndexJournalStream* AsJournalStream(TStream* stream) {
  return stream != nullptr && typeid(*stream) == typeid(TIndexJournalStream)
             ? static_cast<TIndexJournalStream*>(stream)
             : nullptr;
}

int64_t IndexStreamSize(TStream& stream) {
  TStream* inner = &stream;
  if (auto* wrapper = AsJournalStream(inner)) inner = &wrapper->Inner();
  return inner->Size();
}

// TDBFIndexJournal --------------------------------------------------------------------------------

void TDBFIndexJournal::Start(TStream& file) {
  OriginalSize_ = &file == KnownFile_ && file.ChangeStamp() == KnownStamp_
                      ? KnownSize_
                      : IndexStreamSize(file);
  KnownFile_ = nullptr;
  SizeAfter_ = OriginalSize_;
  Started_ = true;
}

bool TDBFIndexJournal::ReadAt(TStream& file, int64_t offset, uint8_t* buffer, int64_t count) {
  return file.Seek(offset, soBeginning) == offset && file.Read(buffer, count) == count;
}

TDBFIndexJournal::TEntry* TDBFIndexJournal::FindEntry(int64_t block) const {
  if (!Paged_) {
    for (size_t i = 0; i < BlockCount_; ++i)
      if (Blocks_[i].Number == block) return const_cast<TEntry*>(&Few_[i]);
    return nullptr;
  }
  const uint64_t page = static_cast<uint64_t>(block) >> kEntryPageBits;
  if (block < 0 || page >= EntryPages_.size() || !EntryPages_[page]) return nullptr;
  TEntry& entry = EntryPages_[page][block & (kEntryPageSize - 1)];
  return entry.Place == 0 ? nullptr : &entry;
}

TDBFIndexJournal::TEntry& TDBFIndexJournal::PagedEntry(int64_t block) {
  const size_t page = static_cast<size_t>(block >> kEntryPageBits);
  if (page >= EntryPages_.size()) EntryPages_.resize(page + 1);
  std::unique_ptr<TEntry[]>& entries = EntryPages_[page];
  if (!entries) {
    if (!SparePages_.empty()) {
      entries = std::move(SparePages_.back());
      SparePages_.pop_back();
    } else {
      entries = std::make_unique<TEntry[]>(static_cast<size_t>(kEntryPageSize));
    }
    ++EntryPageCount_;
  }
  return entries[block & (kEntryPageSize - 1)];
}

TDBFIndexJournal::TEntry& TDBFIndexJournal::Entry(int64_t block) {
  if (TEntry* found = FindEntry(block)) return *found;
  // Index files address at most 2^32 blocks of any size; 2^40 bytes in 512-byte blocks is far
  // beyond every one of them, and keeps the table of pages small for a block number gone wrong.
  constexpr int64_t kMaxBlock = (int64_t{1} << 40) / BlockSize;
  if (block < 0 || block >= kMaxBlock)
    throw Exception("an index block outside any index file: " + std::to_string(block));
  if (!Paged_ && BlockCount_ == kFewBlocks) {
    // One block more than a statement's few: the entries move to the pages (all of them, or
    // the journal is of no use).
    Paged_ = true;
    try {
      for (size_t i = 0; i < BlockCount_; ++i) PagedEntry(Blocks_[i].Number) = Few_[i];
    } catch (...) {
      Failed_ = true;
      throw;
    }
  }
  TEntry& entry = Paged_ ? PagedEntry(block) : Few_[BlockCount_];
  if (BlockCount_ == Blocks_.size()) Blocks_.emplace_back();
  TBlock& kept = Blocks_[BlockCount_];
  kept.Number = block;
  kept.Image.clear();
  entry = TEntry{};
  entry.Place = static_cast<uint32_t>(++BlockCount_);
  return entry;
}

bool TDBFIndexJournal::HasImage(int64_t block) const {
  const TEntry* found = FindEntry(block);
  return found != nullptr && found->HasImage;
}

void TDBFIndexJournal::KeepImages(TStream& file, int64_t offset, int64_t end) {
  const int64_t last = std::min(end, OriginalSize_);
  int64_t block = offset / BlockSize;
  while (block * BlockSize < last && !Failed_) {
    if (HasImage(block)) {
      ++block;
      continue;
    }
    // The blocks without an image next to each other are read at once.
    int64_t after = block + 1;
    while (after * BlockSize < last && !HasImage(after)) ++after;
    const int64_t start = block * BlockSize;
    const int64_t length = std::min(after * BlockSize, OriginalSize_) - start;
    Scratch_.resize(static_cast<size_t>(length));
    if (!ReadAt(file, start, Scratch_.data(), length)) {
      // The blocks are no longer where the file had them (someone cut it): nothing to give back.
      Failed_ = true;
      return;
    }
    for (int64_t b = block; b < after; ++b) {
      const int64_t from = (b - block) * BlockSize;
      const int64_t to = std::min(from + BlockSize, length);
      TEntry& kept = Entry(b);
      ImageOf(kept).assign(Scratch_.begin() + from, Scratch_.begin() + to);
      kept.HasImage = true;
      ++ImageCount_;
    }
    block = after;
  }
}

void TDBFIndexJournal::OfferImage(TStream& file, int64_t offset, const uint8_t* data,
                                  int64_t count) {
  if (Failed_ || count <= 0 || offset < 0 || data == nullptr) return;
  try {
    if (!Started_) Start(file);
    // Once the file was cut, a block's bytes are no longer those of the old file.
    if (Shrunk_) return;
    const int64_t end = offset + count;
    for (int64_t block = (offset + BlockSize - 1) / BlockSize;
         block * BlockSize < OriginalSize_; ++block) {
      const int64_t start = block * BlockSize;
      const int64_t stop = std::min(start + BlockSize, OriginalSize_);
      if (stop > end) break;
      TEntry& kept = Entry(block);
      if (kept.HasImage) continue;
      // A block we wrote already holds our bytes, not the old ones (it has its image then,
      // unless it lay past the old end).
      if (kept.HashedLength != 0) continue;
      ImageOf(kept).assign(data + (start - offset), data + (stop - offset));
      kept.HasImage = true;
      ++ImageCount_;
    }
  } catch (const Exception&) {
    Failed_ = true;
  }
}

void TDBFIndexJournal::HashBlock(TStream& file, int64_t block, const uint8_t* data,
                                 int64_t dataOffset, int64_t dataCount) {
  const int64_t start = block * BlockSize;
  const int64_t end = std::min(start + BlockSize, SizeAfter_);
  TEntry& b = Entry(block);
  if (end <= start) {
    b.HashedLength = 0;
    return;
  }
  if (data != nullptr && dataOffset <= start && dataOffset + dataCount >= end) {
    // The write covered the block's bytes: no need to read them back.
    b.Hash = HashBytes(data + (start - dataOffset), end - start);
  } else if (data != nullptr && !Shrunk_ && b.HashedLength == 0 && b.HasImage &&
             static_cast<int64_t>(ImageOf(b).size()) == end - start) {
    // Our first write into an old block: its bytes are the old ones with the write's over them.
    // (Had someone else changed the block before, the hash tells at the rollback.)
    Scratch_.assign(ImageOf(b).begin(), ImageOf(b).end());
    const int64_t from = std::max(start, dataOffset);
    const int64_t to = std::min(end, dataOffset + dataCount);
    std::memcpy(Scratch_.data() + (from - start), data + (from - dataOffset),
                static_cast<size_t>(to - from));
    b.Hash = HashBytes(Scratch_.data(), end - start);
  } else {
    Scratch_.resize(static_cast<size_t>(end - start));
    if (!ReadAt(file, start, Scratch_.data(), end - start)) {
      Failed_ = true;
      return;
    }
    b.Hash = HashBytes(Scratch_.data(), end - start);
  }
  b.HashedLength = static_cast<uint16_t>(end - start);
}

void TDBFIndexJournal::BeforeWrite(TStream& file, int64_t offset, int64_t count) {
  if (Failed_ || count <= 0 || offset < 0) return;
  try {
    if (!Started_) Start(file);
    const int64_t end = offset + count;
    // A write that grows the file: the file must still end where our last change left it,
    // or someone else added to it and a rollback would cut their pages off too.
    if (end > SizeAfter_ && IndexStreamSize(file) != SizeAfter_) {
      Failed_ = true;
      return;
    }
    KeepImages(file, offset, end);
  } catch (const Exception&) {
    Failed_ = true;
  }
}

void TDBFIndexJournal::AfterWrite(TStream& file, int64_t offset, const void* data,
                                  int64_t count) {
  if (Failed_ || !Started_ || count <= 0 || offset < 0) return;
  try {
    const int64_t end = offset + count;
    SizeAfter_ = std::max(SizeAfter_, end);
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (int64_t block = offset / BlockSize; block * BlockSize < end && !Failed_; ++block)
      HashBlock(file, block, bytes, offset, count);
  } catch (const Exception&) {
    Failed_ = true;
  }
}

void TDBFIndexJournal::BeforeSetSize(TStream& file, int64_t newSize) {
  if (Failed_ || newSize < 0) return;
  try {
    if (!Started_) Start(file);
    if (IndexStreamSize(file) != SizeAfter_) {
      Failed_ = true;
      return;
    }
    // Blocks of the old file that the cut takes away.
    if (newSize < SizeAfter_) KeepImages(file, newSize, SizeAfter_);
  } catch (const Exception&) {
    Failed_ = true;
  }
}

void TDBFIndexJournal::AfterSetSize(TStream& file, int64_t newSize) {
  if (Failed_ || !Started_ || newSize < 0) return;
  try {
    if (newSize < SizeAfter_) Shrunk_ = true;
    SizeAfter_ = newSize;
    for (size_t i = 0; i < BlockCount_; ++i) {
      const int64_t number = Blocks_[i].Number;
      TEntry* b = FindEntry(number);
      if (b == nullptr || b->HashedLength == 0) continue;
      const int64_t start = number * BlockSize;
      if (start >= newSize)
        b->HashedLength = 0;
      else if (start + b->HashedLength > newSize)
        HashBlock(file, number, nullptr, 0, 0);  // finds the block: adds none
      if (Failed_) return;
    }
  } catch (const Exception&) {
    Failed_ = true;
  }
}

void TDBFIndexJournal::PersistBefore(TStream& file, int64_t offset, int64_t end) {
  const std::pair<int64_t, int64_t> span{offset, end};
  PersistBefore(file, std::span(&span, 1));
}

void TDBFIndexJournal::PersistBefore(TStream& file,
                                     std::span<const std::pair<int64_t, int64_t>> spans) {
  bool added = false;
  try {
    for (const auto& [offset, end] : spans) added = AddToDisk(file, offset, end) || added;
  } catch (...) {
    DiskBlocks_.clear();  // those added are not written: all go again
    throw;
  }
  if (added) FlushDisk();
}

bool TDBFIndexJournal::AddToDisk(TStream& file, int64_t offset, int64_t end) {
  if (Disk == nullptr || offset < 0) return false;
  if (DiskSize_ < 0) {
    // A journal started after the transaction's first writes: the images kept in memory are
    // of the file before them.
    const int64_t size = Started_ ? OriginalSize_ : IndexStreamSize(file);
    Disk->DeclareFile(TDBFRollbackJournal::jfIndex, FileName, size, false, &file);
    for (size_t i = 0; i < BlockCount_; ++i) {
      const TEntry* kept = FindEntry(Blocks_[i].Number);
      if (kept == nullptr || !kept->HasImage) continue;
      const TBytes& image = Blocks_[i].Image;
      Disk->AddImage(TDBFRollbackJournal::jfIndex, Blocks_[i].Number * BlockSize, image.data(),
                     static_cast<int64_t>(image.size()), false);
      DiskBlocks_.insert(Blocks_[i].Number);
    }
    try {
      Disk->Flush();
    } catch (...) {
      DiskBlocks_.clear();
      throw;
    }
    DiskSize_ = size;
  }
  const int64_t last = std::min(end, DiskSize_);
  bool added = false;
  for (int64_t block = offset / BlockSize; block * BlockSize < last; ++block) {
    if (DiskBlocks_.count(block) != 0) continue;
    const int64_t start = block * BlockSize;
    const int64_t length = std::min(start + BlockSize, DiskSize_) - start;
    // Every write of the file passes here first: a block not yet in the journal still holds
    // its old bytes, kept in memory already or read now.
    const TEntry* kept = FindEntry(block);
    const uint8_t* image = nullptr;
    if (kept != nullptr && kept->HasImage && !Failed_ &&
        static_cast<int64_t>(Blocks_[kept->Place - 1].Image.size()) == length) {
      image = Blocks_[kept->Place - 1].Image.data();
    } else {
      Scratch_.resize(static_cast<size_t>(length));
      if (!ReadAt(file, start, Scratch_.data(), length))
        throw Exception("Cannot read the index file " + FileName + " for its rollback journal");
      image = Scratch_.data();
    }
    Disk->AddImage(TDBFRollbackJournal::jfIndex, start, image, length, false);
    DiskBlocks_.insert(block);
    added = true;
  }
  return added;
}

void TDBFIndexJournal::FlushDisk() {
  try {
    Disk->Flush();
  } catch (...) {
    DiskBlocks_.clear();  // none of them reached the journal: all go again
    throw;
  }
}


bool TDBFIndexJournal::Matches(TStream& file) {
  if (Failed_) return false;
  if (!Started_) return true;
  const int64_t position = file.Position();
  bool same = IndexStreamSize(file) == SizeAfter_;
  for (size_t i = 0; i < BlockCount_ && same; ++i) {
    const int64_t number = Blocks_[i].Number;
    const TEntry* b = FindEntry(number);
    if (b == nullptr) {
      same = false;  // a block the journal lost track of: nothing can be vouched for
      break;
    }
    if (b->HashedLength == 0) continue;
    Scratch_.resize(b->HashedLength);
    same = ReadAt(file, number * BlockSize, Scratch_.data(), b->HashedLength) &&
           HashBytes(Scratch_.data(), b->HashedLength) == b->Hash;
  }
  file.Seek(position, soBeginning);
  return same;
}

void TDBFIndexJournal::Restore(TStream& file) {
  if (Started_) {
    std::vector<const TBlock*> order;
    order.reserve(ImageCount_);
    for (size_t i = 0; i < BlockCount_; ++i)
      if (const TEntry* entry = FindEntry(Blocks_[i].Number); entry != nullptr && entry->HasImage)
        order.push_back(&Blocks_[i]);
    std::sort(order.begin(), order.end(),
              [](const TBlock* a, const TBlock* b) { return a->Number < b->Number; });
    for (const TBlock* b : order) {
      const TBytes& image = b->Image;
      const int64_t start = b->Number * BlockSize;
      file.SetPosition(start);
      file.WriteBuffer(image.data(), static_cast<int64_t>(image.size()));
    }
    file.SetSize(OriginalSize_);
  }
  Clear();
}

void TDBFIndexJournal::RememberSize(TStream& file) {
  if (!Started_) return;  // nothing written: what was remembered before still holds, or not
  KnownFile_ = nullptr;
  if (Failed_) return;
  KnownFile_ = &file;
  KnownStamp_ = file.ChangeStamp();
  KnownSize_ = SizeAfter_;
}

void TDBFIndexJournal::Clear() {
  // A large transaction's blocks are let go; a few are kept with their buffers for the next.
  constexpr size_t kKeptBlocks = 64;
  // The pages of entries stay where they are, emptied, unless there are many (statements
  // touching a large file in many places gather them over time): then a few are kept aside
  // for the blocks to come, wherever they lie, and the rest go.
  constexpr size_t kKeptEntryPages = 32;
  if (Paged_)
    for (size_t i = 0; i < BlockCount_; ++i)
      if (TEntry* entry = FindEntry(Blocks_[i].Number)) *entry = TEntry{};
  Paged_ = false;
  if (EntryPageCount_ > kKeptEntryPages) {
    for (std::unique_ptr<TEntry[]>& page : EntryPages_)
      if (page && SparePages_.size() < kKeptEntryPages) SparePages_.push_back(std::move(page));
    if (EntryPages_.size() > 4096)
      std::vector<std::unique_ptr<TEntry[]>>().swap(EntryPages_);
    else
      for (std::unique_ptr<TEntry[]>& page : EntryPages_) page.reset();
    EntryPageCount_ = 0;
  }
  if (Blocks_.size() > kKeptBlocks) {
    Blocks_.resize(kKeptBlocks);
    Blocks_.shrink_to_fit();
  }
  BlockCount_ = 0;
  ImageCount_ = 0;
  OriginalSize_ = 0;
  SizeAfter_ = 0;
  Started_ = false;
  Failed_ = false;
  Shrunk_ = false;
  Disk = nullptr;
  DiskSize_ = -1;
  DiskBlocks_.clear();
  if (Scratch_.capacity() > 65536) TBytes().swap(Scratch_);
}

// TIndexJournalStream -------------------------------------------------------------------------------

TIndexJournalStream::TIndexJournalStream(std::unique_ptr<TStream> inner,
                                         std::shared_ptr<TDBFIndexJournal> journal)
    : Inner_(std::move(inner)), Journal_(std::move(journal)) {
  if (Journal_) Journal_->Attached = this;
}

TIndexJournalStream::~TIndexJournalStream() {
  if (Journal_ && Journal_->Attached == this) Journal_->Attached = nullptr;
}

std::unique_ptr<TStream> TIndexJournalStream::Release() {
  if (Journal_ && Journal_->Attached == this) Journal_->Attached = nullptr;
  Journal_.reset();
  return std::move(Inner_);
}

int64_t TIndexJournalStream::Read(void* buffer, int64_t count) {
  return Inner_->Read(buffer, count);
}

int64_t TIndexJournalStream::Write(const void* buffer, int64_t count) {
  if (!Journal_ || count <= 0) return Inner_->Write(buffer, count);
  const int64_t position = Inner_->Position();
  Journal_->BeforeWrite(*Inner_, position, count);
  Journal_->PersistBefore(*Inner_, position, position + count);
  Inner_->Seek(position, soBeginning);
  Changed();
  const int64_t written = Inner_->Write(buffer, count);
  if (written > 0) Journal_->AfterWrite(*Inner_, position, buffer, written);
  Inner_->Seek(position + std::max<int64_t>(written, 0), soBeginning);
  return written;
}

int64_t TIndexJournalStream::Seek(int64_t offset, TSeekOrigin origin) {
  return Inner_->Seek(offset, origin);
}

void TIndexJournalStream::SetSize(int64_t newSize) {
  if (!Journal_) return Inner_->SetSize(newSize);
  const int64_t position = Inner_->Position();
  Journal_->BeforeSetSize(*Inner_, newSize);
  if (newSize >= 0) Journal_->PersistBefore(*Inner_, newSize, IndexStreamSize(*Inner_));
  Changed();
  Inner_->SetSize(newSize);
  Journal_->AfterSetSize(*Inner_, newSize);
  if (newSize >= 0) Inner_->Seek(std::min(position, newSize), soBeginning);
}

int64_t TIndexJournalStream::Size() { return IndexStreamSize(*Inner_); }

void TIndexJournalStream::Flush() { Inner_->Flush(); }

// The table's side -------------------------------------------------------------------------------
//
// The journal lives from the first logged change after ClearUndoLog to the rollback or the
// clear. Every index object the table opens in between gets its stream wrapped (OpenIndexChecked
// calls AttachIndexJournal(false)), so that no write of ours reaches the file around it.

namespace {

// The journal of the last statement or transaction, cleared, for the next one: with it come its
// buffers, which a statement of one change needs again as they are.
thread_local std::shared_ptr<TDBFIndexJournal> SpareJournal;

}  // namespace

void TDBFDBase::AttachIndexJournal(bool arm) {
  if (!InTransaction || !IndexFile || !IndexFile->Stream) return;
  if (!IndexJournal) {
    if (!arm) return;
    IndexJournal = SpareJournal ? std::move(SpareJournal) : std::make_shared<TDBFIndexJournal>();
  }
  TDBFIndexJournal& journal = *IndexJournal;
  std::unique_ptr<TStream>& stream = IndexFile->Stream;
  if (auto* wrapper = AsJournalStream(stream.get())) {
    if (wrapper->Journal() == IndexJournal) return;
    stream = wrapper->Release();  // left from another journal: ours takes its place
  }
  if (!journal.FileName.empty() && journal.FileName != IndexFile->FileName) {
    journal.SetFailed();
    return;
  }
  // An index file opened again inside the transaction: the images in memory hold only while the
  // file holds what our writes left there. Failed, they give nothing back (the rollback repairs
  // the keys), but the writes still go through the journal: the one on disk takes each block's
  // old bytes before its first write all the same.
  if (!journal.Failed() && (journal.Attached != nullptr || !journal.Matches(*stream)))
    journal.SetFailed();
  journal.FileName = IndexFile->FileName;
  journal.Disk = RollbackJournal && RollbackJournal->Active() ? RollbackJournal.get() : nullptr;
  stream = std::make_unique<TIndexJournalStream>(std::move(stream), IndexJournal);
}

bool TDBFDBase::BeginIndexRollback() {
  if (!IndexJournal || !IndexJournal->Started() || IndexJournal->Failed() || !IndexFile)
    return false;
  auto* wrapper = AsJournalStream(IndexFile->Stream.get());
  if (wrapper == nullptr || wrapper->Journal() != IndexJournal) return false;
  try {
    return IndexJournal->Matches(wrapper->Inner());
  } catch (const Exception&) {
    return false;
  }
}

void TDBFDBase::EndIndexRollback() {
  std::shared_ptr<TDBFIndexJournal> journal = std::move(IndexJournal);
  if (!journal) return;
  // The index object goes, with every node, block and header it holds, but its descriptor stays
  // ours until the index is open again over the file given back: let go, the file could be
  // taken by a reader in between, and the rollback would fail half done.
  std::unique_ptr<TStream> file;
  if (IndexFile) {
    file = std::move(IndexFile->Stream);
    if (auto* wrapper = AsJournalStream(file.get())) file = wrapper->Release();
  }
  IndexFile.reset();
  try {
    if (!file) file = std::make_unique<TFileStream>(journal->FileName, GetFileMode(false));
    journal->Restore(*file);
  } catch (...) {
    // Half given back: everything is read from the files again on the next use.
    CloseFiles();
    throw;
  }
  KeptIndexStream = std::move(file);
  KeptIndexName = journal->FileName;
  try {
    OpenIndexChecked();
  } catch (...) {
    KeptIndexStream.reset();
    CloseFiles();
    throw;
  }
  KeptIndexStream.reset();
}

std::unique_ptr<TStream> TDBFDBase::TakeKeptIndexStream(const std::string& fileName) {
  if (!KeptIndexStream || fileName != KeptIndexName) return nullptr;
  return std::move(KeptIndexStream);
}

void TDBFDBase::ClearIndexJournal() {
  if (IndexJournal) IndexJournal->Disk = nullptr;
  if (IndexFile) {
    std::unique_ptr<TStream>& stream = IndexFile->Stream;
    if (auto* wrapper = AsJournalStream(stream.get())) {
      if (IndexJournal && wrapper->Journal() == IndexJournal && ConnectMode != cmUnsafe)
        IndexJournal->RememberSize(wrapper->Inner());
      stream = wrapper->Release();
    }
  }
  if (IndexJournal && IndexJournal.use_count() == 1 && IndexJournal->Attached == nullptr) {
    IndexJournal->Clear();
    IndexJournal->FileName.clear();
    SpareJournal = std::move(IndexJournal);
  }
  IndexJournal.reset();
}

}  // namespace travo

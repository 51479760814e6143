// The page-image journal of a production index file over one transaction, so that a rollback
// gives the index file back byte for byte: the tags' pages as they were, the pages that splits
// added cut off again.
//
// The index classes write their file through one stream (TDBFIndexFile::Stream). While a
// transaction has changes, the table puts a TIndexJournalStream around that stream: before a
// block of the file (512 bytes, the node size of a CDX file and the page size of an MDX file)
// that lay inside the file when the transaction first wrote it is overwritten the first time,
// its old bytes are kept; after every write the block's new bytes are remembered by a hash.
// A rollback first checks that the file still holds what our last writes left (the same size,
// every block we wrote unchanged): only then are the old blocks written back and the file cut
// to its old size. Otherwise another writer changed the file in between and the images would
// undo its changes too; the caller then repairs the tags key by key instead.
//
// Only the blocks a transaction actually changes are kept; a block is kept once however often
// it is written.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/Streams.h"
#include "platform/Types.h"

namespace travo {

// The stream as a journal's wrapper; nullptr for any other stream. (A type check, cheaper than
// a cast that searches the class tree: an index write asks it every time.)
class TIndexJournalStream;
class TDBFRollbackJournal;
TIndexJournalStream* AsJournalStream(TStream* stream);

// The size of an index file's stream (a journal's wrapper stands for the stream it wraps).
int64_t IndexStreamSize(TStream& stream);

class TDBFIndexJournal {
 public:
  static constexpr int64_t BlockSize = 512;

  // The stream calls these around each change of the file (at `offset`, `count` bytes; the
  // stream's position is where it was before the call when they return). A journal step that
  // fails (an old block cannot be read) leaves the journal unusable, never the write undone.
  void BeforeWrite(TStream& file, int64_t offset, int64_t count);
  void AfterWrite(TStream& file, int64_t offset, const void* data, int64_t count);
  void BeforeSetSize(TStream& file, int64_t newSize);
  void AfterSetSize(TStream& file, int64_t newSize);

  // The caller knows `count` bytes at `offset` to be what the file holds there now (a node it
  // read or wrote while nobody else may write the file): each whole block among them that has
  // no image yet takes its image from them, so that the first write over it reads nothing.
  void OfferImage(TStream& file, int64_t offset, const uint8_t* data, int64_t count);

  // The file has been written through the journal since it started.
  bool Started() const { return Started_; }
  // A step failed, or the file was found changed by someone else: the images cannot be used.
  bool Failed() const { return Failed_; }
  void SetFailed() { Failed_ = true; }
  // The file holds what the journal's writes left there: its size and every block written.
  // False for a journal that failed.
  bool Matches(TStream& file);
  // Writes every kept block back and cuts the file to the size it had before the first write.
  // Write failures raise. The journal is empty afterwards.
  void Restore(TStream& file);
  // Drops every image (the changes are kept).
  void Clear();
  // The file is written by nobody but through this stream (its share mode denies others
  // writing): the size our changes left is remembered with the stream's change stamp, so that
  // the next start on the same stream, unchanged since, need not ask the file for its size.
  void RememberSize(TStream& file);

  int64_t OriginalSize() const { return OriginalSize_; }
  int64_t SizeAfter() const { return SizeAfter_; }
  size_t ImageCount() const { return ImageCount_; }

  // The stream the journal is attached to (nullptr: none). Set by TIndexJournalStream.
  TStream* Attached = nullptr;
  // The index file's name, for reopening it at rollback.
  std::string FileName;
  // The table's rollback journal on disk (nullptr: none). PersistBefore writes to it, before a
  // change of the file from `offset` to `end`, the old size at the first change and the old
  // bytes of each block of the old file at its first change; failures raise, so that the
  // change is not made.
  TDBFRollbackJournal* Disk = nullptr;
  void PersistBefore(TStream& file, int64_t offset, int64_t end);
  // PersistBefore for every span (offset, end) at once: one write of the journal before any of
  // them is changed.
  void PersistBefore(TStream& file, std::span<const std::pair<int64_t, int64_t>> spans);

 private:
  // Adds the old bytes of each block from offset to end not yet in the disk journal to it,
  // unwritten; true: some were added. The first call declares the file (and writes).
  bool AddToDisk(TStream& file, int64_t offset, int64_t end);
  // Writes what AddToDisk added; a failure leaves every block to be added again and raises.
  void FlushDisk();

  // A block of the journal: found by its number in a table of entries, 256 blocks to a page
  // of the table, which holds what every write asks of it; its image lives apart, in the
  // order the blocks came.
  struct TEntry {
    uint64_t Hash = 0;          // of the first HashedLength bytes after our last write
    uint32_t Place = 0;         // 1 + the block's place in Blocks_; 0: not in the journal
    uint16_t HashedLength = 0;  // 0: no bytes of ours to check
    bool HasImage = false;
  };
  struct TBlock {
    int64_t Number = 0;  // the block's offset / BlockSize
    TBytes Image;        // the bytes before the first write (only below OriginalSize_)
  };
  static constexpr int kEntryPageBits = 8;
  static constexpr int64_t kEntryPageSize = int64_t{1} << kEntryPageBits;
  void Start(TStream& file);
  bool HasImage(int64_t block) const;
  // The block's entry, nullptr when it has none; Entry adds an empty one (raising for a block
  // past any index file). An entry stays where it is only until the next block is added.
  TEntry* FindEntry(int64_t block) const;
  TEntry& Entry(int64_t block);
  TEntry& PagedEntry(int64_t block);  // its place in the pages, made when missing
  TBytes& ImageOf(const TEntry& entry) { return Blocks_[entry.Place - 1].Image; }
  // Keeps the old bytes of every block from `offset` to `end` that lies in the old file and has
  // none kept yet.
  void KeepImages(TStream& file, int64_t offset, int64_t end);
  void HashBlock(TStream& file, int64_t block, const uint8_t* data, int64_t dataOffset,
                 int64_t dataCount);
  bool ReadAt(TStream& file, int64_t offset, uint8_t* buffer, int64_t count);

  // The blocks in the order they came. Entries past BlockCount_ are spare: their buffers serve
  // the next transaction's blocks, which most often are as few (one statement, one page or two).
  std::vector<TBlock> Blocks_;
  size_t BlockCount_ = 0;
  // The entries: those of a statement's few blocks beside each other in Few_ (by place), more
  // by block number in pages of them, made as blocks are met, so that one look finds a block's
  // entry however many blocks the transaction wrote.
  static constexpr size_t kFewBlocks = 8;
  TEntry Few_[kFewBlocks];
  bool Paged_ = false;
  std::vector<std::unique_ptr<TEntry[]>> EntryPages_;
  size_t EntryPageCount_ = 0;                           // the pages in EntryPages_
  std::vector<std::unique_ptr<TEntry[]>> SparePages_;  // empty pages, for any place
  size_t ImageCount_ = 0;
  int64_t OriginalSize_ = 0;
  int64_t SizeAfter_ = 0;  // the size our last change left
  bool Started_ = false;
  bool Failed_ = false;
  bool Shrunk_ = false;  // the file was cut: an old block may no longer hold its image
  // RememberSize: the stream, its change stamp then and the file's size (nullptr: nothing).
  const TStream* KnownFile_ = nullptr;
  uint64_t KnownStamp_ = 0;
  int64_t KnownSize_ = 0;
  TBytes Scratch_;
  // PersistBefore: the file's size before the first change (-1: nothing written yet) and the
  // blocks whose old bytes are in the journal.
  int64_t DiskSize_ = -1;
  std::unordered_set<int64_t> DiskBlocks_;
};

// A stream that passes every call to the index file's own stream and every change through the
// journal. It owns the stream it wraps; Release gives it back.
class TIndexJournalStream final : public TStream {
 public:
  TIndexJournalStream(std::unique_ptr<TStream> inner, std::shared_ptr<TDBFIndexJournal> journal);
  ~TIndexJournalStream() override;

  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  void SetSize(int64_t newSize) override;
  int64_t Size() override;
  void Flush() override;

  TStream& Inner() { return *Inner_; }
  // TDBFIndexJournal::OfferImage on the wrapped stream.
  void OfferImage(int64_t offset, const uint8_t* data, int64_t count) {
    if (Journal_) Journal_->OfferImage(*Inner_, offset, data, count);
  }
  // TDBFIndexJournal::PersistBefore of the spans on the wrapped stream.
  void PersistBefore(std::span<const std::pair<int64_t, int64_t>> spans) {
    if (Journal_) Journal_->PersistBefore(*Inner_, spans);
  }
  const std::shared_ptr<TDBFIndexJournal>& Journal() const { return Journal_; }
  // The wrapped stream, detached from the journal; this stream is unusable afterwards.
  std::unique_ptr<TStream> Release();

 private:
  std::unique_ptr<TStream> Inner_;
  std::shared_ptr<TDBFIndexJournal> Journal_;
};

}  // namespace travo

// TDBFDBase: the files of a table at a point inside a transaction, and the way back to them.

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "dbf/DBFDBase.h"
#include "dbf/DBFDBaseInternal.h"
#include "dbf/DBFIndexes.h"
#include "dbf/DBFMemos.h"
#include "platform/Exceptions.h"

namespace travo {

using namespace dbf_internal;

namespace {

// The bytes of a stream from `offset`, `count` of them (fewer at its end).
TBytes ReadBytes(TStream& stream, int64_t offset, int64_t count) {
  TBytes bytes(static_cast<size_t>(std::max<int64_t>(count, 0)), 0);
  if (stream.Seek(offset, soBeginning) != offset) throw Exception(SSeekError);
  const int64_t n = stream.Read(bytes.data(), static_cast<int64_t>(bytes.size()));
  bytes.resize(static_cast<size_t>(std::max<int64_t>(n, 0)));
  return bytes;
}

void WriteBytes(TStream& stream, int64_t offset, const TBytes& bytes) {
  if (stream.Seek(offset, soBeginning) != offset) throw Exception(SSeekError);
  const int64_t n = stream.Write(bytes.data(), static_cast<int64_t>(bytes.size()));
  if (n != static_cast<int64_t>(bytes.size()))
    throw Exception(Msg(SWritten, {n, static_cast<int64_t>(bytes.size())}));
}

// The tail kept after the last record: the end byte, or whatever small rest another writer left.
constexpr int64_t kMaxTail = 65536;

}  // namespace

TDBFUndoPoint TDBFDBase::TakeUndoPoint() {
  TDBFUndoPoint point;
  if (!InTransaction || ConnectMode == cmUnsafe) return point;
  // Points with no change between them are the same files.
  if (!PendingUndoState) PendingUndoState = std::make_shared<TDBFUndoState>();
  point.State = PendingUndoState;
  point.Mark = UndoLogMark();
  return point;
}

void TDBFDBase::FillUndoState() {
  // Let go first: a failure below leaves the state unusable, not read again halfway.
  const std::shared_ptr<TDBFUndoState> pending = std::move(PendingUndoState);
  TDBFUndoState& state = *pending;
  state.Filled = true;
  if (!Stream) return;
  // Nothing is written: what the transaction's appends hold back (the count that readers do not
  // see yet, records and memo values not yet written) is taken as it is held.
  const int32_t headerSize = GetHeaderSize();
  state.DiskHeaderArea = ReadBytes(*Stream, 0, headerSize);
  if (state.DiskHeaderArea.size() != static_cast<size_t>(headerSize)) return;
  const int64_t fileSize = Stream->Size();
  // Appends write from the first record held back, or else after the last record: what they
  // overwrite of the file (the end byte) is kept.
  const int64_t end = AppendBuffer.empty()
                          ? static_cast<int64_t>(headerSize) +
                                GetRecordCount() * static_cast<int64_t>(RecordBuffer.size())
                          : AppendBufferStart;
  state.TailOffset = std::min(end, fileSize);
  if (fileSize - state.TailOffset > kMaxTail) return;
  state.Tail = ReadBytes(*Stream, state.TailOffset, fileSize - state.TailOffset);
  if (static_cast<int64_t>(state.Tail.size()) != fileSize - state.TailOffset) return;
  state.Header.assign(Header.begin(), Header.end());
  state.Descriptors = Descriptors;
  state.HeaderPending = HeaderPending;
  state.DescriptorsPending = DescriptorsPending;
  state.PendingDiskCount = PendingDiskCount;
  state.PendingFileSize = PendingFileSize;
  state.AppendBufferStart = AppendBufferStart;
  state.AppendBufferSize = static_cast<int64_t>(AppendBuffer.size());
  if (MemoFile && MemoFile->Stream()) {
    TStream& memo = *MemoFile->Stream();
    state.MemoSize = memo.Size();
    state.MemoHeader = ReadBytes(memo, 0, std::min<int64_t>(state.MemoSize, 512));
    state.MemoState = MemoFile->SaveHeldState();
  }
  state.FileSize = fileSize;
  state.Usable = true;
}

void TDBFDBase::RollbackToUndoPoint(const TDBFUndoPoint& undoPoint) {
  // A point with no change after it has nothing to give back.
  if (undoPoint.Mark < 0 || undoPoint.Mark != UndoLogMark() || !Stream || !undoPoint.State ||
      !undoPoint.State->Usable)
    return;
  const TDBFUndoState& point = *undoPoint.State;
  OpenFile(false, false);
  // What is held back reaches the files first, so that they hold what our changes left; the
  // index pages stay written (the keys undone are out of them already).
  FlushAppends();
  if (MemoFile) MemoFile->FlushTail();
  if (IndexPagesHeld && IndexFile) IndexFile->WriteDirtyPages();
  IndexPagesHeld = false;
  // Only while the file holds what our changes left (nobody else wrote it).
  const int64_t size = Stream->Size();
  if (size < point.FileSize || (UndoFileSizeAfter >= 0 && size != UndoFileSizeAfter)) return;
  // The records held back at the point are in the file now, as they were then (the undo gave
  // back what the statement changed of them); the next record took the place of their end byte.
  TBytes held = ReadBytes(*Stream, point.AppendBufferStart, point.AppendBufferSize);
  if (static_cast<int64_t>(held.size()) != point.AppendBufferSize) return;
  if (!held.empty()) held.back() = DBFEndOfData;
  TBytes memoTail;
  if (MemoFile && MemoFile->Stream() && point.MemoSize >= 0) {
    const TDBFMemoFile::THeldState& state = point.MemoState;
    memoTail = ReadBytes(*MemoFile->Stream(), state.TailStart, state.TailSize);
    if (static_cast<int64_t>(memoTail.size()) != state.TailSize) return;
  }
  WriteBytes(*Stream, 0, point.DiskHeaderArea);
  Stream->SetSize(point.FileSize);
  if (!point.Tail.empty()) WriteBytes(*Stream, point.TailOffset, point.Tail);
  std::memcpy(Header.data(), point.Header.data(), std::min(Header.size(), point.Header.size()));
  if (point.Descriptors.size() == Descriptors.size()) Descriptors = point.Descriptors;
  HeaderPending = point.HeaderPending;
  DescriptorsPending = point.DescriptorsPending;
  PendingDiskCount = point.PendingDiskCount;
  PendingFileSize = point.PendingFileSize;
  AppendBuffer = std::move(held);
  AppendBufferStart = point.AppendBufferStart;
  UndoFileSizeAfter = HeaderPending && PendingFileSize >= 0 ? PendingFileSize : point.FileSize;
  if (MemoFile && MemoFile->Stream() && point.MemoSize >= 0 &&
      MemoFile->Stream()->Size() >= point.MemoSize) {
    TStream& memo = *MemoFile->Stream();
    WriteBytes(memo, 0, point.MemoHeader);
    memo.SetSize(point.MemoSize);
    MemoFile->RestoreHeldState(point.MemoState, std::move(memoTail));
    UndoMemoSizeAfter = MemoFile->CurrentFileSize();
  }
  RecIndex = -1;
}

}  // namespace travo

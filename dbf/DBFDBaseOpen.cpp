// TDBFDBase: opening a table, its memo file and its index; the header and its pending writes.

#include "dbf/DBFDBase.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dbf/DBFCodecs.h"
#include "dbf/DBFDBaseInternal.h"
#include "dbf/DBFDescriptor.h"
#include "dbf/DBFFieldTypes.h"
#include "dbf/DBFIndexes.h"
#include "dbf/DBFRollbackJournal.h"
#include "dbf/DBFSharedIndexWalks.h"
#include "foundation/CLRClasses.h"
#include "platform/Endian.h"
#include "platform/Exceptions.h"
#include "platform/FileSystem.h"
#include "platform/Format.h"

namespace travo {

using namespace dbf_internal;

namespace {

// Messages.
constexpr const char* SFieldOutsideRecord = "Field \"%s\" does not fit the record size %d (%s).";
constexpr const char* STypeNotAllowed =
    "Type \"%s\" of the field \"%s\" is not allowed for a table of type %s in file %s";
constexpr const char* SNotSupportedType =
    "Field \"%s\" is a %s field (type %s), which is not supported, in file %s";
constexpr const char* SUnknownTypeFile = "Unknown type %s of the field \"%s\" in file %s";
constexpr const char* SErrorReadingHeader =
    "Error reading file header: %s (file size %d, read %d)";
constexpr const char* SMemoFileMissing =
    "The value of the memo field \"%s\" cannot be written: the memo file is missing, in file %s";
// SStructureChangedText, the table file's name after it.
constexpr const char* SStructureChanged =
    "The structure of the table changed while it was open: %s";
static_assert(std::string_view(SStructureChanged).starts_with(SStructureChangedText));

// A writer holds the index for its statement only. A reader that meets its hold waits for its
// turn about as long as reading the table without the index would take on a busy machine (some
// microsecond a record), at least 20 ms (a writer's statement there) and at most a second. One
// whose last wait ran out (a transaction holds the index, maybe this process's own, which
// cannot end it meanwhile) waits a moment only, until it has the index again.
constexpr auto kWriterTurnShortest = std::chrono::milliseconds(20);
constexpr auto kWriterTurnLongest = std::chrono::milliseconds(1000);
constexpr int64_t kWriterTurnNsPerRecord = 1000;
constexpr auto kWriterTurnAfterRunOut = std::chrono::milliseconds(2);
// A writer in a loop lets go of the index for some microseconds between its statements: the
// reader watches for that moment without a pause at first (yielding the processor, which the
// writer may need), then with pauses that grow.
constexpr auto kWriterTurnWatched = std::chrono::milliseconds(1);
constexpr auto kWriterTurnFirstPause = std::chrono::microseconds(50);
constexpr auto kWriterTurnLongestPause = std::chrono::microseconds(500);

// Waits for no other description to write the file open as `fd` (a test that keeps nobody out),
// then tries `take`; true once it succeeds, false once `bound` has passed.
template <typename Take>
bool WaitForTurn(int fd, std::chrono::steady_clock::duration bound, Take take) {
  const auto start = std::chrono::steady_clock::now();
  std::chrono::microseconds pause = kWriterTurnFirstPause;
  for (;;) {
    if (!IsFileWrittenByOthers(fd) && take()) return true;
    const auto spent = std::chrono::steady_clock::now() - start;
    if (spent >= bound) return false;
    if (spent < kWriterTurnWatched) {
      std::this_thread::yield();
      continue;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::microseconds>(pause * 3 / 2, kWriterTurnLongestPause);
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Opening

uint16_t TDBFDBase::GetFileMode(bool readOnly) const {
  uint16_t access = (readOnly && ConnectMode != cmExclusive) ? fmOpenRead : fmOpenReadWrite;
  // Shared: a writer keeps other writers out and lets readers in; a reader keeps nobody out.
  uint16_t share = access == fmOpenRead ? fmShareDenyNone : fmShareDenyWrite;
  if (ConnectMode == cmExclusive) share = fmShareExclusive;
  if (ConnectMode == cmUnsafe) share = fmShareDenyNone;
  return static_cast<uint16_t>(access | share);
}

uint16_t TDBFDBase::GetIndexFileMode(bool readOnly) const {
  // A writer changes several nodes for one key: a search between those writes could take the
  // half-changed tree for a damaged one, or miss keys. A reader that finds a writer at the
  // index reads the table without it (OpenIndexChecked).
  if (readOnly && ConnectMode == cmShared) return fmOpenRead | fmShareDenyWrite;
  return GetFileMode(readOnly);
}

uint16_t TDBFDBase::GetMemoFileMode(bool readOnly) const {
  // A record read a moment before its memo value names blocks that a writer's rollback may
  // cut off and its next write fill with another record's value: a reader keeps writers out
  // of the memo file while it reads. One that finds a writer there reads beside it (OpenMemo).
  return GetIndexFileMode(readOnly);
}

void TDBFDBase::ReadHeader() { ReadHeaderImage(0); }

void TDBFDBase::ReadHeaderImage(size_t descriptorBytes) {
  TRAVO_ASSERT_MSG(Stream != nullptr, "ReadHeader without an open stream");
  // The header in memory is newer than the file's while appends left it pending.
  WritePendingHeader();
  Header.fill(0);
  if (Stream->Seek(0, soBeginning) != 0) throw Exception(SSeekError);
  // The descriptors asked for come in the same read (FieldLayoutChanged compares them).
  HeaderImage.resize(static_cast<size_t>(HeaderLength) + descriptorBytes);
  const int64_t read = Stream->Read(HeaderImage.data(), static_cast<int64_t>(HeaderImage.size()));
  HeaderImage.resize(static_cast<size_t>(std::max<int64_t>(read, 0)));
  const int64_t n = std::min<int64_t>(read, HeaderLength);
  if (n > 0) std::memcpy(Header.data(), HeaderImage.data(), static_cast<size_t>(n));
  if (Stream->Seek(n > 0 ? n : 0, soBeginning) < 0) throw Exception(SSeekError);
  if (n < 32) throw Exception(Msg(SErrorReadingHeader, {FileName, Stream->Size(), n}));
  SelectEncoding(std::span<const uint8_t>(Header.data(), static_cast<size_t>(n)));
  ++HeaderReadCount;
  HasMemo = (Header[DBFHeaderVersion] & 0x80) != 0 ||
            ((Format == dfFoxPro2 || Format == dfVisualFoxPro || Format == dfCodebase) &&
             (Header[DBFHeaderTableFlags] & DBFTableHasMemo) != 0);
}

void TDBFDBase::SelectEncoding(std::span<const uint8_t> header) {
  Encoding = nullptr;
  if (!UseFileCodepage) return;
  uint32_t cp = 0;
  if (CodePage != dpDefault && CodePage < DBFCodePageCount) {
    cp = DBFWindowsCodePages[CodePage];
  } else {
    cp = DBFHeaderCodePage(HeaderFormat, header);
    // dBase VII driver names of the "DBWIN" family carry no code page number, yet such tables
    // hold Windows ANSI text for dBase and every other program that honours the name. The
    // driver byte, which new tables also record, then names it; without it text would be
    // stored as UTF-8 under an ANSI driver name.
    if (cp == 0 && HeaderFormat == dfdBaseVII) cp = DBFHeaderCodePage(dfdBaseIII, header);
  }
  if (cp != 0) Encoding = travo::Encoding::GetEncoding(cp);
}

void TDBFDBase::CheckFieldDescriptor(int field, char letter, int32_t size) {
  std::string name = GetFieldName(field);
  auto notAllowed = [&](char l) {
    return Exception(
        Msg(STypeNotAllowed, {std::string(1, l), name, FormatKeyName(), FileName}));
  };
  if (letter == 0) throw notAllowed('0');
  if (!IsTypeAllowed(letter) && !IgnoreMetadataErrors) throw notAllowed(letter);
  const TDBFFieldTrait* trait = DBFFindFieldTrait(letter, Format);
  if (trait == nullptr)
    throw Exception(Msg(SUnknownTypeFile, {std::string(1, letter), name, FileName}));
  if (trait->SizeRule == srUnsupported)
    throw Exception(Msg(SNotSupportedType, {name, DBFFieldKindName(*trait),
                                            std::string(1, letter), FileName}));
  const bool ok = DBFFieldSizeFits(*trait, size, IgnoreMetadataErrors,
                                   trait->SizeRule == srText && HasWideCharLength(field));
  if (ok && letter == '0') NullFlagsFieldIndex = field;
  if (!ok) throw Exception(Msg(SWrongSize, {name, std::string(1, letter), size, FileName}));
}

bool TDBFDBase::RecoverJournal() {
  if (RollbackJournal && RollbackJournal->Active()) return false;  // our own transaction's
  return RecoverRollbackJournal(FileName);
}

bool TDBFDBase::HasOwnJournal() const { return RollbackJournal && RollbackJournal->Active(); }


void TDBFDBase::Open() {
  if (Stream || Parked) CloseFiles();
  // A table linked from another folder is rebuilt in its own: a rebuild killed there is
  // finished (or undone) before it is read.
  if (!LinkName.empty() && !IsInSameFolder(LinkName, FileName))
    RecoverMaintenance(ExtractFileDir(FileName));
  RecoverJournal();
  Stream = OpenTableStream(GetFileMode(true));
  // The structure is read with the file open; it is closed again in every case.
  struct CloseGuard {
    std::unique_ptr<TStream>& s;
    ~CloseGuard() { s.reset(); }
  } guard{Stream};

  ReadHeader();
  Descriptors.clear();
  FieldCount = 0;
  FieldOffsets.clear();
  FieldSizes.clear();
  NumericAlignments.clear();
  LogicalFormats.clear();
  KeyFields.clear();
  WideCharLengths.clear();
  NullFlagsFieldIndex = -1;
  MemoFileMissing = false;
  RecIndex = -1;

  const int64_t fileSize = Stream->Size();
  const int32_t headerSize = GetHeaderSize();
  const int32_t recordSize = GetRecordSize();
  if (headerSize < HeaderLength || headerSize > fileSize)
    throw Exception(Msg(SInvalidHeaderSize, {headerSize, FileName}));
  if (recordSize == 0) {
    if (IgnoreBrokenTables) return;
    throw Exception(Msg(SInvalidRecordSize, {recordSize, FileName}));
  }
  RecordBuffer.assign(static_cast<size_t>(recordSize), ' ');

  int64_t pos = HeaderLength;
  if (Stream->Seek(pos, soBeginning) != pos) throw Exception(SSeekError);
  bool terminated = false;
  while (pos + DescriptorSize <= headerSize) {
    size_t at = Descriptors.size();
    Descriptors.resize(at + static_cast<size_t>(DescriptorSize));
    int64_t n = Stream->Read(&Descriptors[at], DescriptorSize);
    if (n >= 1 && Descriptors[at] == DBFDescriptorTerminator) {
      Descriptors.resize(at);
      pos += 1;
      terminated = true;
      break;
    }
    if (n < DescriptorSize) {
      Descriptors.resize(at);
      throw Exception(Msg(SErrorReaded, {n}) +
                      travo::Format(SReadExpected, {DescriptorSize, pos, FileName}));
    }
    ++FieldCount;
    pos += DescriptorSize;
  }
  if (!terminated && pos < headerSize) {
    // A terminator in the last bytes before the data, with no room for another descriptor.
    uint8_t b = 0;
    Stream->Seek(pos, soBeginning);
    if (Stream->Read(&b, 1) == 1 && b == DBFDescriptorTerminator) ++pos;
  }

  FieldOffsets.resize(FieldCount);
  FieldSizes.resize(FieldCount);
  NumericAlignments.assign(FieldCount, naRight);
  LogicalFormats.assign(FieldCount, lfUnknown);
  KeyFields.assign(FieldCount, false);
  WideCharLengths.assign(FieldCount, false);

  const bool level7 = HeaderFormat == dfdBaseVII && DescriptorSize >= 48;
  int64_t offset = DeletedFlagByte ? 1 : 0;
  // FoxPro 2 and Clipper keep the length of a C field longer than 255 bytes in bytes 16 (low)
  // and 17 (high). Byte 17 is taken so only when the lengths read that way add up to the
  // header's record size and the one-byte lengths do not: a decimal count left in a C field by
  // some other writer never moves the fields.
  if (!level7 && DescriptorSize >= 32 && AllowsWideCharLength()) {
    int64_t narrow = offset, wide = offset;
    bool any = false;
    for (int i = 0; i < FieldCount; ++i) {
      const TDBFConstDescriptor d(&Descriptors[static_cast<size_t>(i) * DescriptorSize], false);
      narrow += d.Length();
      wide += d.Length();
      if (d.Letter() == 'C' && d.HighLength() != 0) {
        wide += d.HighLength() << 8;
        any = true;
      }
    }
    if (any && wide == recordSize && narrow != recordSize) {
      for (int i = 0; i < FieldCount; ++i) {
        const TDBFConstDescriptor d(&Descriptors[static_cast<size_t>(i) * DescriptorSize], false);
        WideCharLengths[i] = d.Letter() == 'C' && d.HighLength() != 0;
      }
    }
  }
  for (int i = 0; i < FieldCount; ++i) {
    const TDBFConstDescriptor d(&Descriptors[static_cast<size_t>(i) * DescriptorSize], level7);
    FieldOffsets[i] = static_cast<int32_t>(offset);
    FieldSizes[i] = d.Length();
    if (WideCharLengths[i]) FieldSizes[i] |= d.HighLength() << 8;
    char letter = d.Letter();
    CheckFieldDescriptor(i, letter, FieldSizes[i]);
    // Every field must lie inside the record the header declares. Some writers make the record
    // a byte short; with IgnoreMetadataErrors such a field is read as far as the record goes.
    if (offset + FieldSizes[i] > recordSize) {
      if (!IgnoreMetadataErrors || offset > recordSize)
        throw Exception(Msg(SFieldOutsideRecord, {GetFieldName(i), recordSize, FileName}));
      FieldSizes[i] = static_cast<int32_t>(recordSize - offset);
    }
    offset += FieldSizes[i];
  }
  DataOffset = pos;
  RecoverInterruptedAppends(GetFileMode(true));
}

void TDBFDBase::RecoverInterruptedAppends(uint16_t mode, bool headerJustRead) {
  const int64_t recordSize = static_cast<int64_t>(RecordBuffer.size());
  // Writers that take no share modes (cmUnsafe) cannot be told from a writer that died.
  if (!Stream || recordSize <= 0 || ConnectMode == cmUnsafe) return;
  // The first look may take the count from the header just read through Stream.
  bool fromHeader = headerJustRead;
  auto uncountedTail = [&](TStream& file, int64_t& end) {
    const bool found = HasUncountedTail(file, &file == Stream.get() && fromHeader, end);
    fromHeader = false;
    return found;
  };
  int64_t end = 0;
  UncountedAppendsLeft = false;
  if (!uncountedTail(*Stream, end)) return;
  // Records of a transaction whose journal lies beside the table are the journal's to cut: its
  // rollback gives every file its old size and its old blocks back, and would put the old
  // index blocks into a tree rebuilt here meanwhile (a journal left because others had the
  // files). A live transaction's journal is its writer's, who holds the table anyway. A writer
  // sees to the journal before it writes (HoldForWriting).
  if (FileExists(TDBFRollbackJournal::NameFor(FileName))) return;
  UncountedAppendsLeft = true;  // until cut off below
  // A writer of another process may be between its records and its count: only a table
  // nobody else has open is repaired. (Our own stream's share mode would refuse the exclusive
  // one: it is opened again afterwards.) Asked first, so that the exclusive opening, which
  // keeps others out while it lasts, is tried only where it can succeed.
  if (auto* file = dynamic_cast<TFileStream*>(Stream.get());
      file != nullptr && IsFileHeldByOthers(file->Handle()))
    return;
  Stream.reset();
  std::vector<int32_t> unordered = std::move(CheckedUnorderedTags);
  CheckedUnorderedTags.clear();
  const bool readOnly = OpenReadOnly;
  const TDBFNativeIndexKind indexKind = NativeIndexKind;
  OpenReadOnly = false;  // the index is opened for the rebuild
  try {
    Stream = std::make_unique<TFileStream>(FileName, fmOpenReadWrite | fmShareExclusive);
    // The header and the records are the ones the exclusive stream sees.
    if (uncountedTail(*Stream, end) && Stream->Seek(0, soBeginning) == 0 &&
        Stream->Read(Header.data(), HeaderLength) == HeaderLength) {
      // The keys of the uncounted records, and whatever a node split left half written, go
      // with the tags built again from the counted records. The walk that checks a tag's pages
      // would refuse a half-written file: the tags' definitions are all that is read of it (as
      // REINDEX reads it; a root the dead writer moved may point past the end).
      if ((Header[DBFHeaderTableFlags] & DBFTableHasIndex) != 0 &&
          FileExists(CompanionFileName(FileName, GetIndexFileExt()))) {
        OpeningIndexToRebuild = true;
        OpenIndex();
        OpeningIndexToRebuild = false;
        if (IndexFile && NativeIndexKind != niNone) {
          RebuildIndex();
          if (IndexFile->Stream) IndexFile->Stream->Flush();
        }
        IndexFile.reset();
      }
      // The index no longer names them: the records go, the end byte after the counted ones.
      Stream->SetSize(end);
      const uint8_t eof = DBFEndOfData;
      if (Stream->Seek(end, soBeginning) == end) Stream->Write(&eof, 1);
      UncountedAppendsLeft = false;
    } else {
      UncountedAppendsLeft = false;  // counted meanwhile by the writer that appended them
    }
  } catch (const Exception&) {
    // Someone else has the table open, or its index cannot be built again: the records past the
    // count stay (the index may still name them) and the table reads as before, by its count.
  }
  IndexFile.reset();
  NativeIndexKind = indexKind;
  SkipIndexCheck = false;
  OpeningIndexToRebuild = false;
  OpenReadOnly = readOnly;
  CheckedUnorderedTags = std::move(unordered);
  CheckedIndexName.clear();
  RecIndex = -1;
  Stream.reset();
  Stream = OpenTableStream(mode);
}

bool TDBFDBase::HasUncountedTail(TStream& file, bool countInHeader, int64_t& end) const {
  // The end of the counted records when more follows them than the end byte: a record (its
  // deletion byte first), or whole records where records have no deletion byte. Other bytes
  // after the data (padding some writers leave) are not ours to cut.
  const int64_t recordSize = static_cast<int64_t>(RecordBuffer.size());
  if (recordSize <= 0) return false;
  uint8_t count[4];
  if (countInHeader) {
    std::memcpy(count, Header.data() + DBFHeaderRecordCount, 4);
  } else if (!ReadRecordCountOnDisk(file, count)) {
    return false;
  }
  end = GetHeaderSize() + static_cast<int64_t>(LoadLE32(count)) * recordSize;
  const int64_t size = file.Size();
  if (size <= end + 1) return false;
  if (!DeletedFlagByte) return size - end >= recordSize;
  uint8_t flag = 0;
  return file.Seek(end, soBeginning) == end && file.Read(&flag, 1) == 1 &&
         (flag == DBFLiveFlag || flag == DBFDeletedFlag);
}

std::string TDBFDBase::WriterLeftIndexTo() const {
  if (ConnectMode == cmUnsafe) return std::string();  // nothing tells its writers apart
  if (!HasOwnJournal()) {
    std::string journal = TDBFRollbackJournal::NameFor(FileName);
    if (FileExists(journal)) return journal;
  }
  // Records past the count: a writer is between its records and its count, or died there,
  // before its opening could cut them off and build the index again. A writer's own appends
  // run past the count until its statement ends: it goes by what its opening found.
  if (UncountedAppendsLeft) return FileName;
  if (!OpenReadOnly || InTransaction) return std::string();
  int64_t end = 0;
  try {
    if (Stream && HasUncountedTail(*Stream, false, end)) return FileName;
  } catch (const Exception&) {
  }
  return std::string();
}

std::unique_ptr<TFileStream> TDBFDBase::OpenTableStream(uint16_t mode) const {
  return OpenTableFile(FileName, mode);
}

void TDBFDBase::DropUncountedTail(int64_t pos, int64_t sizeBefore) {
  try {
    if (!Stream) return;
    if (sizeBefore <= pos + 1) Stream->SetSize(std::max<int64_t>(sizeBefore, pos));
    if (sizeBefore > pos) {
      const uint8_t eof = DBFEndOfData;
      if (Stream->Seek(pos, soBeginning) == pos) Stream->Write(&eof, 1);
    }
  } catch (const Exception&) {
  }
}

bool TDBFDBase::HasMemoFields() {
  for (int i = 0; i < FieldCount; ++i)
    if (IsMemoReference(i)) return true;
  return false;
}

bool TDBFDBase::IsMemoReference(int field) {
  const char letter = GetFieldType(field);
  if (!IsMemoReferenceLetter(letter)) return false;
  return IsMemoReferenceSize(FieldSizes[field]);
}

bool TDBFDBase::IsMemoReferenceUnavailable(int field) {
  return MemoFileMissing && IsMemoReference(field);
}

void TDBFDBase::RaiseMemoFileMissing(int field) {
  throw Exception(Msg(SMemoFileMissing, {GetFieldName(field),
                                         CompanionFileName(FileName, GetMemoFileExt())}));
}

void TDBFDBase::OpenMemo() {
  if (MemoFile) return;
  MemoFileMissing = false;
  // Called before every change: a table without memo fields looks for no file.
  if (!HasMemo && !HasMemoFields()) return;
  const std::string name = CompanionFileName(FileName, GetMemoFileExt());
  if (!HasMemo) {
    // Some writers (the Python dbf package among them) leave the header's memo flag unset on
    // tables with memo fields: the memo file beside the table is used all the same.
    if (!HasMemoFields()) return;
    if (!FileExists(name)) {
      MemoFileMissing = IgnoreMetadataErrors;
      return;
    }
  } else if (IgnoreMetadataErrors && !FileExists(name)) {
    // Without the option opening the file below names the missing file.
    MemoFileMissing = true;
    return;
  }
  TDBFMemoSettings settings;
  settings.TextEncoding = Encoding;
  settings.OpenMode = GetMemoFileMode(OpenReadOnly);
  settings.IgnoreDataErrors = IgnoreDataErrors;
  MemoLeftToWriter = false;
  std::unique_ptr<TDBFMemoFile> memo;
  try {
    memo = TDBFMemoFile::Create(GetMemoFileClass(), settings, name, false);
    memo->OpenFile();
  } catch (const EFOpenError& e) {
    // A shared reader beside a writer at the memo file reads it all the same, each value
    // checked against its record read again (see RecordChangedInFile).
    if (!(OpenReadOnly && ConnectMode == cmShared) ||
        e.Message.find(kSharingViolationMessage) == std::string::npos)
      throw;
    settings.OpenMode = GetFileMode(true);
    memo = TDBFMemoFile::Create(GetMemoFileClass(), settings, name, false);
    memo->OpenFile();
    MemoLeftToWriter = true;
  }
  MemoFile = std::move(memo);
}

void TDBFDBase::OpenIndexChecked() {
  KeyFields.resize(FieldCount, false);
  if (IndexFile) return;
  IndexWalkDeferred = false;
  // Called before every change: a table whose header claims no production index (every
  // OpenIndex opens one only with that flag) looks for no file.
  if ((Header[DBFHeaderTableFlags] & DBFTableHasIndex) == 0) {
    CheckedIndexName.clear();
    return;
  }
  // The walk of the tree reads the whole file: a query that reopens the table would pay it
  // every time (IndexCheckDue says when it is due).
  const std::string indexName = CompanionFileName(FileName, GetIndexFileExt());
  const TFileStamp before = FileStampOf(indexName);
  if (!KnowsIndexWhole(indexName, before)) AdoptBuiltIndex(indexName, before);
  IndexLeftToWriter = false;
  // A dead writer's changes that nobody could roll back yet, or records it appended past the
  // count that nobody could cut off yet, may have left the index half written: a search could
  // take it for a damaged one, miss keys or find one twice. A shared reader reads the table
  // without it, as beside a writer at the index; the next opening tries again.
  if ((DeadJournalLeft || UncountedAppendsLeft) && OpenReadOnly && ConnectMode == cmShared) {
    CheckedIndexName.clear();
    IndexLeftToWriter = true;
    return;
  }
  TIndexCheck check = IndexCheckDue(indexName, before);
  // Declaring the table's columns needs the tags, not a walk of the whole tree: the first
  // statement that uses the table walks it.
  bool deferWalk = check == icWalk && DeferIndexWalk &&
                   (indexName != WalkedIndexName || before.Inode != WalkedIndexInode);
  if (deferWalk) CheckedUnorderedTags.clear();  // found by a walk of another file
  // OpenIndex takes the name and the stamp just read rather than resolving them again.
  struct ResolvedGuard {
    TDBFDBase& t;
    ~ResolvedGuard() { t.ResolvedIndexName.clear(); }
  } resolved{*this};
  ResolvedIndexName = indexName;
  ResolvedIndexStamp = before;
  if (OpeningIndexToRebuild) {
    // Only the tag definitions are read (OpensIndexToRebuild): nothing is learnt of the tree.
    CheckedIndexName.clear();
    OpenIndex();
    AttachIndexJournal(false);
    return;
  }
  for (;;) {
    SkipIndexCheck = check != icWalk || deferWalk;
    try {
      OpenIndex();
    } catch (const Exception& e) {
      SkipIndexCheck = false;
      CheckedIndexName.clear();
      // A shared reader beside a writer that is changing the index reads the table without it
      // (the next opening tries the index again).
      const bool writerAtIndex = OpenReadOnly && ConnectMode == cmShared &&
                                 dynamic_cast<const EFOpenError*>(&e) != nullptr &&
                                 e.Message.find(kSharingViolationMessage) != std::string::npos;
      if (!IgnoreIndexErrors && !writerAtIndex) throw;
      IndexFile.reset();
      IndexLeftToWriter = writerAtIndex;
      if (writerAtIndex) return;
    }
    SkipIndexCheck = false;
    if (deferWalk) {
      if (!IndexFile) break;
      if (!IndexFile->WalksTreeAtOpen()) {
        deferWalk = false;  // its opening checks what it checks, deferred or not
        break;
      }
      if (TagRootsReadable()) break;
      // A damaged tree is reported as its walk reports it.
      IndexFile.reset();
      deferWalk = false;
      continue;
    }
    // Other tags than the walk found, or key counts that may be stale and would judge a tag:
    // the tree is walked (and counted) now.
    if (!IndexFile || check == icWalk ||
        ((check != icRoots || IndexAgreesWithWalk()) && !CountsWantWalk(before) &&
         !AppendsWantWalk(before)))
      break;
    IndexFile.reset();
    check = icWalk;
  }
  if (deferWalk) {
    CheckedIndexName.clear();
    IndexWalkDeferred = true;
    AttachIndexJournal(false);
    return;
  }
  RememberIndexCheck(indexName, before, check == icWalk);
  NoteTagKeyCounts(before, check == icWalk);
  AttachIndexJournal(false);  // an index opened again inside a transaction stays journaled
}

std::string TDBFDBase::IndexFileToOpen(bool& exists) {
  if (!ResolvedIndexName.empty()) {
    exists = ResolvedIndexStamp.Size >= 0;
    return ResolvedIndexName;
  }
  std::string name = CompanionFileName(FileName, GetIndexFileExt());
  exists = FileExists(name);
  return name;
}

bool TDBFDBase::CountsWantWalk(const TFileStamp& before) {
  // Counts taken at a stamp that cannot tell a later change within its tick may miss the keys
  // another writer added since: where they would judge a tag, the tree is counted again.
  if (CountedSettled || CountedIndex.Size < 0 || !(before == CountedIndex)) return false;
  return IndexFile->CountsMissKeys(CheckedTagKeyCounts, GetRecordCount(), RecordsInFile());
}

bool TDBFDBase::AppendsWantWalk(const TFileStamp& before) {
  // Counts of the keys at this stamp judge the tags against the table (NoteTagKeyCounts).
  if (CountedIndex.Size >= 0 && before == CountedIndex) return false;
  // Otherwise others changed the index since it was counted, and another program may have
  // appended records without their keys after that: the records added since the tags were last
  // judged must each have their keys, or the tree is walked and counted, as a fresh connection
  // counts it. Reading more of the tags than a walk would read costs the walk instead.
  if (KeysHeldTo < 0) return true;
  const int64_t records = GetRecordCount();
  const int64_t budget = std::max<int64_t>(records, 4096);
  if (!RecordsHoldTheirKeys(*this, *IndexFile, std::min(KeysHeldTo, records), records, budget))
    return true;
  KeysHeldTo = records;
  return false;
}

bool TDBFDBase::KnowsIndexWhole(const std::string& indexName, const TFileStamp& now) const {
  return indexName == WalkedIndexName && now.Inode == WalkedIndexInode &&
         indexName == CheckedIndexName && now == CheckedIndex && CheckedIndexSettled &&
         !IndexWalkDue && now == CountedIndex;
}

void TDBFDBase::NoteTagKeyCounts(const TFileStamp& before, bool walked) {
  if (!IndexFile) return;
  // The walk of the tree counts each tag's keys. The counts hold for the index as walked: once
  // it has changed since (here or elsewhere) they may be off by the change, and the tags are not
  // judged by them until the next walk. Compared with the table at every opening: a table another
  // program changed without its index has tags that answer wrong.
  if (walked) {
    CheckedTagKeyCounts = IndexFile->TagKeyCounts;
    // Kept for the stamp the walk read, when the file still had it afterwards.
    CountedIndex = CheckedIndexName.empty() ? TFileStamp() : before;
    CountedSettled = IsStampSettled(before);
  } else if (CountedIndex.Size >= 0 && before == CountedIndex) {
    IndexFile->TagKeyCounts = CheckedTagKeyCounts;
  } else {
    return;
  }
  KeysHeldTo = GetRecordCount();  // the records the counts just judged the tags by
  // Counts of the tree as opened, at a stamp that tells any later change: the keys this
  // connection puts in and takes out keep them (KeepIndexCheck).
  IndexFile->KeyCountsExact = CountedSettled && before == CountedIndex;
  IndexFile->NoteMiscountedTags(GetRecordCount(), RecordsInFile());
}

TDBFDBase::TIndexCheck TDBFDBase::IndexCheckDue(const std::string& indexName,
                                                const TFileStamp& now) const {
  if (now.Size < 0 || indexName != WalkedIndexName || now.Inode != WalkedIndexInode)
    return icWalk;
  // Unchanged since it was last checked, and changed since its walk by this connection alone.
  if (indexName == CheckedIndexName && now == CheckedIndex && CheckedIndexSettled)
    return IndexWalkDue && !IsFileStampRecent(now) ? icWalk : icNone;
  // Changed by others, or a stamp that cannot tell. While the change is recent the next one may
  // come at any moment: what the header, the tags and their first pages say is checked at each
  // opening (or, where the stamp tells every change, at the opening after each), and every page
  // a search reads is checked as it is read. Once the writes pause, the tree is walked.
  if (!IsFileStampRecent(now)) return icWalk;
  // Where the stamps cannot tell, another program may have added records without their keys
  // right after the index changed: the keys are counted against the table, as a fresh
  // connection counts them, unless counted at this stamp already.
  return IsFileStampRacy(now) && !(now == CountedIndex) ? icWalk : icRoots;
}

namespace {

// What a walk of an index's tree holds for: its tags, each by name, key type, length and flags.
std::string IndexTagsSignature(TDBFIndexFile& index) {
  std::string text;
  if (!index.WalksTreeAtOpen()) return text;  // nothing is skipped for it
  const int32_t count = index.GetTagCount();
  for (int32_t tag = 0; tag < count; ++tag) {
    text += index.GetTagName(tag);
    text += '\0';
    text += index.GetTagKeyType(tag);
    text += std::to_string(index.GetTagKeyLength(tag));
    text += index.IsTagDescending(tag) ? 'D' : 'A';
    text += index.IsTagUnique(tag) ? 'U' : (index.KeepsFirstOfKey(tag) ? 'F' : 'N');
    text += '\0';
  }
  return text;
}

}  // namespace

bool TDBFDBase::IndexAgreesWithWalk() {
  if (!IndexFile->WalksTreeAtOpen()) return true;  // it skipped no walk
  if (IndexTagsSignature(*IndexFile) != WalkedIndexTags) return false;
  // Each tag's root and the pages down to its first leaf, read through the checks every page
  // gets: a file cut short or written over there fails here (a search checks every other page
  // it reads as it reads it).
  for (int32_t tag = 0; tag < IndexFile->GetTagCount(); ++tag) IndexFile->FirstEntry(tag);
  return true;
}

bool TDBFDBase::TagRootsReadable() {
  try {
    for (int32_t tag = 0; tag < IndexFile->GetTagCount(); ++tag) IndexFile->FirstEntry(tag);
  } catch (const Exception&) {
    return false;
  }
  return true;
}

void TDBFDBase::RememberIndexCheck(const std::string& indexName, const TFileStamp& before,
                                   bool walked) {
  if (!IndexFile || !(FileStampOf(indexName) == before)) {
    CheckedIndexName.clear();
    return;
  }
  if (walked) {
    NoteIndexWalked(indexName);
    WalkedIndexInode = before.Inode;
    WalkedIndexTags = IndexTagsSignature(*IndexFile);
    CheckedUnorderedTags = IndexFile->UnorderedTags;
    // A walk of a racy file may have read it before a change its stamp does not show.
    IndexWalkDue = !IsStampSettled(before);
    if (!IndexWalkDue) ShareIndexWalk(indexName, before);
  } else if (!(indexName == CheckedIndexName && before == CheckedIndex && CheckedIndexSettled)) {
    IndexWalkDue = true;  // others changed it: only its tags and roots were checked
  }
  CheckedIndexName = indexName;
  CheckedIndex = before;
  CheckedIndexSettled = IsStampSettled(before);
}

void TDBFDBase::KeepIndexCheck(const TFileStamp& sealed) {
  // This connection's changes keep a whole tree whole; changed tags are walked again.
  if (IndexFile && CheckedIndexName == IndexFile->FileName && sealed.Inode == WalkedIndexInode &&
      IndexTagsSignature(*IndexFile) == WalkedIndexTags) {
    CheckedIndex = sealed;
    CheckedIndexSettled = true;
    // The records this statement appended have their keys; those before, the opening judged.
    if (KeysHeldTo >= 0) KeysHeldTo = GetRecordCount();
  } else {
    CheckedIndexName.clear();
    return;
  }
  // A tree known whole when opened, every key since counted: the counts hold at the sealed stamp,
  // and every process that finds the file there takes the tree as walked.
  if (IndexWalkDue || !IndexFile->KeyCountsExact) return;
  CheckedTagKeyCounts = IndexFile->TagKeyCounts;
  CountedIndex = sealed;
  CountedSettled = true;
  ShareIndexWalk(IndexFile->FileName, sealed);
}

namespace {

// Indexes this process built whole and sealed, or walked whole at a stamp that tells any later
// change (newest last): an opening that finds one at its stamp takes it as walked.
std::mutex BuiltIndexesLock;
std::vector<TDBFBuiltIndex> BuiltIndexes;
constexpr size_t kMaxBuiltIndexes = 16;

}  // namespace

void TDBFDBase::NoteIndexWalked(const std::string& indexName) {
  // While the table is open, nobody's offers for other files push the file's walk out.
  if (indexName != WalkedIndexName) WalkedIndexPin = TIndexWalkPin(indexName);
  WalkedIndexName = indexName;
}

void TDBFDBase::NoteIndexDamaged() {
  // A built index read as damaged is walked again at every opening, here and elsewhere.
  if (!WalkedIndexName.empty()) {
    std::lock_guard<std::mutex> lock(BuiltIndexesLock);
    std::erase_if(BuiltIndexes, [&](const TDBFBuiltIndex& b) { return b.Name == WalkedIndexName; });
  }
  if (!WalkedIndexName.empty()) WithdrawIndexWalks(WalkedIndexName);
  WalkedIndexName.clear();
  WalkedIndexPin = TIndexWalkPin();
}

TDBFBuiltIndex TDBFDBase::DescribeBuiltIndex() {
  TDBFBuiltIndex built;
  if (!IndexFile || !IndexFile->WalksTreeAtOpen()) return built;
  built.Tags = IndexTagsSignature(*IndexFile);
  built.KeyCounts = IndexFile->TagKeyCounts;  // as the format's walk counts them (or not)
  return built;
}

namespace {

// Keeps what is known of the file at its stamp for this process's openings, and offers it to
// the user's other processes.
void KeepKnownIndex(TDBFBuiltIndex known) {
  OfferIndexWalk(known);
  std::lock_guard<std::mutex> lock(BuiltIndexesLock);
  std::erase_if(BuiltIndexes, [&](const TDBFBuiltIndex& b) { return b.Name == known.Name; });
  if (BuiltIndexes.size() >= kMaxBuiltIndexes) BuiltIndexes.erase(BuiltIndexes.begin());
  BuiltIndexes.push_back(std::move(known));
}

// What this process, or another of the user's, knows of the file at exactly `now`.
bool FindKnownIndex(const std::string& indexName, const TFileStamp& now, TDBFBuiltIndex& known) {
  {
    std::lock_guard<std::mutex> lock(BuiltIndexesLock);
    auto it = std::find_if(BuiltIndexes.begin(), BuiltIndexes.end(),
                           [&](const TDBFBuiltIndex& b) { return b.Name == indexName; });
    if (it != BuiltIndexes.end() && it->Stamp == now) {
      known = *it;
      return true;
    }
  }
  return FindOfferedIndexWalk(indexName, now, known);
}

}  // namespace

void TDBFDBase::SealBuiltIndex(TDBFBuiltIndex built, const std::string& indexName) {
  if (built.Tags.empty()) return;
  try {
    TFileStream file(indexName, fmOpenRead | fmShareDenyNone);
    if (!SealFileStamp(file.Handle(), built.Stamp)) return;
  } catch (const Exception&) {
    return;  // walked when opened
  }
  built.Name = indexName;
  KeepKnownIndex(std::move(built));
}

void TDBFDBase::ShareIndexWalk(const std::string& indexName, const TFileStamp& walked) {
  // Any later change gives the file another stamp: the other openings at this stamp, in this
  // process or another, take the walk as theirs (AdoptBuiltIndex) rather than walking it again.
  if (WorkCopy) return;
  TDBFBuiltIndex known;
  known.Name = indexName;
  known.Stamp = walked;
  known.Tags = WalkedIndexTags;
  if (known.Tags.empty()) return;
  known.KeyCounts = IndexFile->TagKeyCounts;
  known.UnorderedTags = CheckedUnorderedTags;
  KeepKnownIndex(std::move(known));
}

void TDBFDBase::AdoptBuiltIndex(const std::string& indexName, const TFileStamp& now) {
  if (now.Size < 0) return;
  TDBFBuiltIndex built;
  if (!FindKnownIndex(indexName, now, built)) return;
  // As a walk of it would have left things (RememberIndexCheck, NoteTagKeyCounts): the keys
  // were written in the tags' order, none out of it.
  NoteIndexWalked(indexName);
  WalkedIndexInode = now.Inode;
  WalkedIndexTags = std::move(built.Tags);
  CheckedUnorderedTags = std::move(built.UnorderedTags);
  IndexWalkDue = false;
  SealedStamps[2] = now;
  CheckedIndexName = indexName;
  CheckedIndex = now;
  CheckedIndexSettled = true;
  CheckedTagKeyCounts = std::move(built.KeyCounts);
  CountedIndex = now;
  CountedSettled = true;
}

int64_t TDBFDBase::RecordsInFile() const {
  return Stream ? RecordsInSize(Stream->Size()) : 0;
}

int64_t TDBFDBase::RecordsInSize(int64_t size) const {
  const int64_t recordSize = static_cast<int64_t>(RecordBuffer.size());
  if (recordSize <= 0) return 0;
  return std::max<int64_t>(size - GetHeaderSize(), 0) / recordSize;
}

bool TDBFDBase::FieldLayoutChanged() {
  // A table made again with other fields of the same total width keeps the record size: the
  // descriptors tell. Only what places and reads the values is compared (name, letter, length,
  // decimals; Visual FoxPro's flags, which place the null bits): other descriptor bytes, such
  // as the next autoincrement value or the index mark, change with ordinary writes.
  // Fields added or dropped change the record size too, or show as a descriptor that differs
  // (a shorter list reads its terminator and the records after it here).
  // The descriptors are the ones ReadHeaderImage read with the header.
  if (Descriptors.empty()) return false;
  if (HeaderImage.size() != static_cast<size_t>(HeaderLength) + Descriptors.size()) return true;
  const uint8_t* now = HeaderImage.data() + HeaderLength;
  const bool level7 = DescriptorSize >= 48;
  const size_t size = static_cast<size_t>(DescriptorSize);
  for (size_t at = 0; at + size <= Descriptors.size(); at += size) {
    const TDBFConstDescriptor was(&Descriptors[at], level7);
    const TDBFConstDescriptor is(&now[at], level7);
    const std::span<const uint8_t> a = was.NameBytes(), b = is.NameBytes();
    if (!std::equal(a.begin(), a.end(), b.begin()) || was.Letter() != is.Letter() ||
        was.Length() != is.Length() || was.Decimals() != is.Decimals() ||
        (HasNullFlags() && was.Flags() != is.Flags()))
      return true;
  }
  return false;
}

bool TDBFDBase::OpenFile(bool readOnly, bool flag) {
  if (Stream && ConnectMode != cmExclusive) {
    if (readOnly == OpenReadOnly && flag == OpenFlag) return true;
    // Inside a transaction a read-write stream also serves reads: closing it would let another
    // writer in between the changes the transaction may still roll back.
    if (readOnly && !OpenReadOnly && flag == OpenFlag && InTransaction) return true;
    CloseFiles();
  }
  if (!Stream && Parked && ResumeParkedFiles(readOnly, flag)) return true;
  Parked.reset();
  OpenFilesAfresh(readOnly, flag);
  if (!IsIndexHeldByWriter()) {
    if (IndexFile) WriterTurnRanOut = false;
    return true;
  }
  // A writer holds the index for its statement: rather than read the whole table without it,
  // the reader waits its turn keeping no writer out, then opens again under a hold of its own
  // on the index that keeps writers out until the opening has it (the table's header is read
  // after the writer's last change). A dead writer's locks go with its process.
  CloseFiles();
  std::unique_ptr<TFileStream> turn;
  try {
    // Open beside the writer (a reader that denies nothing), then take the reader's share mode.
    turn = std::make_unique<TFileStream>(CompanionFileName(FileName, GetIndexFileExt()),
                                         fmOpenRead | fmShareDenyNone);
  } catch (const EFOpenError&) {
    // The file gone or held alone meanwhile: for the opening to meet.
  }
  if (turn) {
    const uint16_t mode = GetIndexFileMode(true);
    WriterTurnRanOut = !WaitForTurn(turn->Handle(), WriterTurnBound(), [&] {
      return turn->RetakeShareMode(mode) != kSharingViolation;
    });
  }
  OpenFilesAfresh(readOnly, flag);
  return true;
}

std::chrono::steady_clock::duration TDBFDBase::WriterTurnBound() const {
  if (WriterTurnRanOut) return kWriterTurnAfterRunOut;
  const std::chrono::nanoseconds scan(
      std::min<int64_t>(std::max<int64_t>(GetRecordCount(), 0), INT64_MAX / 1000000) *
      kWriterTurnNsPerRecord);
  return std::clamp<std::chrono::steady_clock::duration>(scan, kWriterTurnShortest,
                                                         kWriterTurnLongest);
}

bool TDBFDBase::IsIndexHeldByWriter() const {
  // IndexLeftToWriter is set for a dead writer's journal and records as well, which waiting
  // does not end.
  return IndexLeftToWriter && !DeadJournalLeft && !UncountedAppendsLeft;
}

void TDBFDBase::OpenFilesAfresh(bool readOnly, bool flag) {
  ResumedStreams.fill(nullptr);
  ResumedUnchanged = false;
  OpenReadOnly = readOnly;
  OpenFlag = flag;
  const bool opening = !Stream;
  try {
    if (opening) {
      ++FreshOpenings_;
      // Another process may have died inside a transaction since the table was opened.
      DeadJournalLeft = RecoverJournal();
      Stream = OpenTableStream(GetFileMode(readOnly));
      ReadHeaderImage(Descriptors.size());
      // Open sized the record buffer and the field offsets from the header it read; a header
      // that now declares another record size belongs to another structure.
      if (FieldCount > 0 &&
          (GetRecordSize() != static_cast<int32_t>(RecordBuffer.size()) || FieldLayoutChanged()))
        throw Exception(Msg(SStructureChanged, {FileName}));
      // A writer may have died since the table was last opened.
      RecoverInterruptedAppends(GetFileMode(readOnly), true);
    }
    OpenMemo();
    OpenIndexChecked();
  } catch (...) {
    // Half-open files would make the next OpenFile with the same flags report success.
    if (opening) CloseFiles();
    throw;
  }
  RememberOpenedStreams();
}

void TDBFDBase::CloseFiles() {
  Parked.reset();
  IndexWalkDeferred = false;
  ResumedStreams.fill(nullptr);
  ResumedUnchanged = false;
  DeadJournalLeft = false;
  UncountedAppendsLeft = false;
  WritePendingHeader();
  IndexFile.reset();
  MemoFile.reset();
  Stream.reset();
}

std::array<TStream*, 3> TDBFDBase::OpenStreams() const {
  return {Stream.get(), MemoFile ? MemoFile->Stream() : nullptr,
          IndexFile ? IndexFile->Stream.get() : nullptr};
}

void TDBFDBase::RememberOpenedStreams() {
  const std::array<TStream*, 3> streams = OpenStreams();
  for (size_t i = 0; i < streams.size(); ++i)
    OpenedChangeStamps[i] = streams[i] ? streams[i]->ChangeStamp() : 0;
}

bool TDBFDBase::IsStampSettled(const TFileStamp& stamp) const {
  if (stamp.Size < 0) return false;
  if (!IsFileStampRacy(stamp)) return true;
  return std::find(SealedStamps.begin(), SealedStamps.end(), stamp) != SealedStamps.end();
}

std::array<std::string, 3> TDBFDBase::OpenFileNames() const {
  if (Parked) return Parked->Names;
  return {Stream ? FileName : std::string(), MemoFile ? MemoFile->FileName() : std::string(),
          IndexFile ? IndexFile->FileName : std::string()};
}

void TDBFDBase::ParkFiles() {
  Parked.reset();
  // Only a shared connection outside a transaction, with nothing held back and its memo and
  // index open where the header names them (not left to a writer), is idle with its files.
  if (!Stream || ConnectMode != cmShared || InTransaction || IndexLeftToWriter ||
      IndexWalkDeferred ||
      MemoLeftToWriter || (RollbackJournal && RollbackJournal->Active()) || IndexJournal ||
      (!MemoFile && (HasMemo || MemoFileMissing || HasMemoFields())) ||
      (!IndexFile && (Header[28] & 0x01) != 0) ||
      TParkedFiles::Count.load() >= TParkedFiles::kMaxTables) {
    CloseFiles();
    return;
  }
  WritePendingHeader();
  auto parked = std::make_unique<TParkedFiles>();
  const std::array<TStream*, 3> streams = OpenStreams();
  std::array<TFileStream*, 3> files{};
  for (size_t i = 0; i < streams.size(); ++i) {
    if (streams[i] == nullptr) continue;
    files[i] = dynamic_cast<TFileStream*>(streams[i]);
    bool usable = files[i] != nullptr;
    if (usable) {
      parked->Names[i] = files[i]->FileName();
      TFileStamp& stamp = parked->Stamps[i];
      // A file written since it was taken up is racy (but after a statement of seconds): it is
      // sealed at once, which reads its stamp as well. The seal tells this connection's next
      // statements that nobody changed the file since.
      const bool wrote = !OpenReadOnly && files[i]->ChangeStamp() != OpenedChangeStamps[i];
      if (wrote && SealFileStamp(files[i]->Handle(), stamp)) {
        SealedStamps[i] = stamp;
        parked->Sealed = true;
        parked->Settled[i] = true;
        if (i == 2) KeepIndexCheck(stamp);
      } else if (!wrote && ResumedStreams[i] == streams[i]) {
        // Taken up for this statement with a stamp that told any later change: a change made
        // since shows against it when the file is taken up again.
        stamp = ResumedStamps[i];
        parked->Settled[i] = true;
      } else {
        // A racy stamp cannot tell a change made while the file is parked: the file is kept
        // all the same, and read again when taken up.
        stamp = FileStampOfHandle(files[i]->Handle());
        usable = stamp.Size >= 0;
        parked->Settled[i] = usable && IsStampSettled(stamp);
        // Read after the statement's reads: a change between those and it would not show.
        if (i == 0) parked->HeaderCurrent = false;
      }
    }
    if (!usable) {
      CloseFiles();
      return;
    }
  }
  for (TFileStream* file : files)
    if (file) file->ReleaseShareMode();
  ResumedStreams.fill(nullptr);
  ResumedUnchanged = false;
  parked->ReadOnly = OpenReadOnly;
  parked->Flag = OpenFlag;
  parked->Kind = HeaderKind();
  parked->Stream = std::move(Stream);
  parked->MemoFile = std::move(MemoFile);
  parked->IndexFile = std::move(IndexFile);
  Parked = std::move(parked);
  // Records read ahead are read again: another writer may change them in place meanwhile.
  ScanBlockStamp = 0;
  ScanLastIndex = -2;
}

bool TDBFDBase::ResumeParkedFiles(bool readOnly, bool flag) {
  std::unique_ptr<TParkedFiles> parked = std::move(Parked);  // closed unless taken up
  if (parked->Flag != flag) return false;
  // Inside a transaction a read-write stream also serves reads (as in OpenFile). Otherwise a
  // read takes the files up with a reader's share modes, also those a write opened (its next
  // read would open them again); a write takes them up with a writer's, where they were opened
  // for writing. A memo file reads ahead as the share mode it was opened with allows: it is
  // taken up only as it was opened.
  const bool asReadOnly = readOnly && !(InTransaction && !parked->ReadOnly);
  if (parked->MemoFile && asReadOnly != parked->ReadOnly) return false;
  bool changed = false;
  std::array<TFileStamp, 3> stamps{};
  try {
    // The share modes first, so that no writer can come between the check and the use. The
    // files under their names must be the ones kept, as they were: a writer that died inside
    // a transaction changed some, and its journal is seen to by the fresh opening.
    const std::array<TStream*, 3> streams = {
        parked->Stream.get(), parked->MemoFile ? parked->MemoFile->Stream() : nullptr,
        parked->IndexFile ? parked->IndexFile->Stream.get() : nullptr};
    const std::array<uint16_t, 3> modes = {GetFileMode(asReadOnly), GetMemoFileMode(asReadOnly),
                                           GetIndexFileMode(asReadOnly)};
    for (size_t i = 0; i < streams.size(); ++i) {
      if (!streams[i]) continue;
      auto* file = static_cast<TFileStream*>(streams[i]);
      int rc = file->RetakeShareMode(modes[i]);
      // A writer's hold on the memo and index files lasts its statement: a reader waits its
      // turn (see OpenFile). The writer took both when its statement began, so what the reader
      // has taken up meanwhile keeps it from nothing it needs to end the statement.
      if (rc == kSharingViolation && i > 0 && asReadOnly && ConnectMode == cmShared) {
        WriterTurnRanOut = !WaitForTurn(file->Handle(), WriterTurnBound(), [&] {
          rc = file->RetakeShareMode(modes[i]);
          return rc != kSharingViolation;
        });
      }
      if (rc != 0) return false;
    }
    // A file whose stamp moved, or could not tell a change, may have been written in place
    // (the same inode) by another process: what it says is read again below. Another inode
    // under the name is another file (a rename, a rebuild): opened afresh.
    for (size_t i = 0; i < streams.size(); ++i) {
      if (!streams[i]) continue;
      const TFileStamp now = FileStampOf(parked->Names[i]);
      if (now.Size < 0 || now.Inode != parked->Stamps[i].Inode) return false;
      stamps[i] = now;
      // An index others changed is walked once their writes pause (IndexCheckDue).
      const bool walkDue = i == 2 && IndexWalkDue && !IsFileStampRecent(now);
      if (parked->Settled[i] && now == parked->Stamps[i] && !walkDue) continue;
      changed = true;
      // What this connection knew of the file under the stream's stamp (the index file's size
      // its last statement left, say) may be out of date.
      streams[i]->ChangedElsewhere();
    }
  } catch (const Exception&) {
    return false;  // a stream a forked process cannot use: opened afresh
  }
  // A dead writer's journal left beside the table is rolled back (or left) by the fresh opening.
  if (changed && FileExists(TDBFRollbackJournal::NameFor(FileName))) return false;
  OpenReadOnly = asReadOnly;
  OpenFlag = flag;
  Stream = std::move(parked->Stream);
  MemoFile = std::move(parked->MemoFile);
  IndexFile = std::move(parked->IndexFile);
  IndexLeftToWriter = false;
  if (IndexFile) WriterTurnRanOut = false;
  if (changed && !RereadParkedFiles(parked->Kind)) return false;
  AttachIndexJournal(false);
  RememberOpenedStreams();
  ResumedStamps = stamps;
  const std::array<TStream*, 3> taken = OpenStreams();
  for (size_t i = 0; i < taken.size(); ++i)
    ResumedStreams[i] = IsStampSettled(stamps[i]) ? taken[i] : nullptr;
  ResumedUnchanged = !changed && parked->HeaderCurrent;
  return true;
}

std::array<uint8_t, 3> TDBFDBase::HeaderKind() const {
  return {Header[DBFHeaderVersion], Header[DBFHeaderTableFlags], Header[DBFHeaderDriverId]};
}

bool TDBFDBase::RereadParkedFiles(const std::array<uint8_t, 3>& kind) {
  // What was read from the files before may be out of date, as after a fresh opening.
  ++FreshOpenings_;
  DeadJournalLeft = false;
  const travo::Encoding* encoding = Encoding;
  std::unique_ptr<TDBFIndexFile> index = std::move(IndexFile);
  bool taken = false;
  try {
    ReadHeaderImage(Descriptors.size());
    // Another structure, encoding, or memo or index file than the kept objects were made for:
    // the fresh opening reads it (and reports a structure changed under it).
    taken = HeaderKind() == kind && Encoding == encoding &&
            (FieldCount == 0 || (GetRecordSize() == static_cast<int32_t>(RecordBuffer.size()) &&
                                 !FieldLayoutChanged()));
    if (taken) {
      // Records a dead writer left past the count are cut by the fresh opening, which has no
      // index of its own open meanwhile: a table stream opened again tells such a tail.
      const TStream* const table = Stream.get();
      RecoverInterruptedAppends(GetFileMode(OpenReadOnly), true);
      taken = Stream.get() == table;
    }
    if (taken && MemoFile) MemoFile->OpenFile();
    if (taken && index) {
      IndexToReread = std::move(index);
      OpenIndexChecked();
    }
  } catch (const Exception&) {
    taken = false;  // the fresh opening meets it again, or finds it gone
  } catch (...) {
    IndexToReread.reset();
    CloseFiles();
    throw;
  }
  IndexToReread.reset();
  if (!taken) CloseFiles();
  return taken;
}

std::unique_ptr<TDBFIndexFile> TDBFDBase::TakeIndexToReread(const std::string& fileName) {
  std::unique_ptr<TDBFIndexFile> index = std::move(IndexToReread);
  if (!index || index->FileName != fileName || !index->Stream) return nullptr;
  // As a new object would start: nothing a walk of the file as it was found.
  index->UnorderedTags.clear();
  RereadingIndex = true;
  struct RereadingGuard {
    bool& flag;
    ~RereadingGuard() { flag = false; }
  } guard{RereadingIndex};
  index->Open();
  return index;
}

TStream* TDBFDBase::GetStream() {
  FlushAppends();
  if (MemoFile) MemoFile->FlushTail();
  return Stream.get();
}

std::unique_ptr<TStream> TDBFDBase::SetStream(std::unique_ptr<TStream> stream) {
  WritePendingHeader();
  std::swap(Stream, stream);
  return stream;
}

void TDBFDBase::WriteHeader() {
  TRAVO_ASSERT(Stream != nullptr);
  // The records and memo values the count takes in are in the files before it.
  FlushAppends();
  if (MemoFile) MemoFile->FlushTail();
  if (Stream->Seek(0, soBeginning) < 0) throw Exception(SSeekError);
  int64_t n = Stream->Write(Header.data(), HeaderLength);
  if (n != HeaderLength) throw Exception(Msg(SWritten, {n, HeaderLength}));
  HeaderPending = false;
  PendingFileSize = -1;
}

bool TDBFDBase::HoldsFileAlone() const {
  return InTransaction && ConnectMode != cmUnsafe && Stream != nullptr &&
         !(OpenReadOnly && ConnectMode != cmExclusive);
}

bool TDBFDBase::IsHeaderPending() const {
  return HeaderPending || DescriptorsPending || !AppendBuffer.empty() ||
         (MemoFile && MemoFile->HeaderPending()) || IndexPagesHeld;
}

void TDBFDBase::WritePendingHeader() {
  // The memo values and the counters before the count of the records that use them.
  if (MemoFile) MemoFile->EndHeldWrites();
  if (!Stream) return;
  FlushAppends();
  // The index pages the statement changed, after the records they name.
  if (IndexPagesHeld) {
    if (IndexFile) IndexFile->WriteDirtyPages();
    IndexPagesHeld = false;
  }
  if (DescriptorsPending) {
    for (int i = 0; i < FieldCount; ++i)
      if (IsAutoIncrementField(i)) WriteDescriptor(i);
    DescriptorsPending = false;
  }
  if (HeaderPending) WriteHeader();
}

// Held appends are written in pieces of about this size.
constexpr size_t kAppendBufferBytes = 64 * 1024;

void TDBFDBase::BufferAppendedRecord(int64_t pos) {
  const size_t size = RecordBuffer.size();
  // Only a record that goes where the end byte of the ones held stands joins them.
  if (!AppendBuffer.empty() &&
      pos != AppendBufferStart + static_cast<int64_t>(AppendBuffer.size()) - 1)
    FlushAppends();
  if (AppendBuffer.empty()) {
    AppendBuffer.reserve(kAppendBufferBytes + size + 1);
    AppendBufferStart = pos;
  } else {
    AppendBuffer.pop_back();  // the end byte gives way to the record
  }
  AppendBuffer.insert(AppendBuffer.end(), RecordBuffer.begin(), RecordBuffer.end());
  AppendBuffer.push_back(DBFEndOfData);
  if (AppendBuffer.size() >= kAppendBufferBytes) FlushAppends();
}

void TDBFDBase::FlushAppends() {
  if (AppendBuffer.empty()) return;
  const int64_t bytes = static_cast<int64_t>(AppendBuffer.size());
  try {
    if (!Stream || Stream->Seek(AppendBufferStart, soBeginning) != AppendBufferStart)
      throw Exception(SSeekError);
    const int64_t n = Stream->Write(AppendBuffer.data(), bytes);
    if (n != bytes) throw Exception(Msg(SWritten, {n, bytes}));
  } catch (...) {
    // The records held never reached the file whole: they are not counted.
    const int64_t size = static_cast<int64_t>(RecordBuffer.size());
    const int64_t first = size > 0 ? (AppendBufferStart - GetHeaderSize()) / size : 0;
    if (GetRecordCount() > first) SetRecordCount(std::max<int64_t>(first, 0));
    AppendBuffer.clear();
    PendingFileSize = -1;
    // A rollback still finds the file as this object left it and cuts it back.
    if (UndoFileSize >= 0 && Stream) {
      try {
        UndoFileSizeAfter = Stream->Size();
      } catch (...) {
      }
    }
    throw;
  }
  AppendBuffer.clear();
}

void TDBFDBase::WriteAppendedRecord(int64_t pos) {
  const size_t size = RecordBuffer.size();
  AppendImage.resize(size + 1);  // keeps its capacity from one append to the next
  std::memcpy(AppendImage.data(), RecordBuffer.data(), size);
  AppendImage[size] = DBFEndOfData;
  if (Stream->Seek(pos, soBeginning) != pos) throw Exception(SSeekError);
  const int64_t n = Stream->Write(AppendImage.data(), static_cast<int64_t>(size + 1));
  if (n != static_cast<int64_t>(size + 1))
    throw Exception(Msg(SWritten, {n, static_cast<int64_t>(size + 1)}));
}

void TDBFDBase::WriteDescriptor(int field) {
  CheckField(field);
  TRAVO_ASSERT(Stream != nullptr);
  int64_t pos = HeaderLength + static_cast<int64_t>(field) * DescriptorSize;
  if (Stream->Seek(pos, soBeginning) < 1) throw Exception(SSeekError);
  int64_t n =
      Stream->Write(&Descriptors[static_cast<size_t>(field) * DescriptorSize], DescriptorSize);
  if (n != DescriptorSize) throw Exception(Msg(SWritten, {n, DescriptorSize}));
}

void TDBFDBase::DeleteFileIfExists(const std::string& fileName) {
  int error = 0;
  if (!DeleteFile(fileName, &error) && error != ENOENT)
    throw Exception(Msg(SCannotDelete, {SysErrorMessage(error)}));
}

}  // namespace travo

#include "dbf/DBFMemos.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "dbf/DBFCodecs.h"
#include "foundation/CLRClasses.h"
#include "foundation/MemBlob.h"
#include "foundation/VirtualValues.h"
#include "platform/CodePages.h"
#include "platform/Endian.h"
#include "platform/Exceptions.h"
#include "platform/FileSystem.h"
#include "platform/Format.h"
#include "platform/Unicode.h"
#include "platform/Variant.h"

namespace travo {

namespace {

// Messages.
constexpr const char* SMemoWriteError = "Write error, written %d instead of %d";
constexpr const char* SMemoOpenError = "Error opening memo file %s";
constexpr const char* SBlobReadError = "Error when reading BLOB data: %d bytes instead of %d";
constexpr const char* SDBTReadError = "DBT read error, %d bytes instead of %d";
constexpr const char* SInvalidDBTFormat = "Invalid DBT format";
constexpr const char* SWrongDBTSign = "Wrong DBT BlockHeader Sign %.8X";
constexpr const char* SWrongDBTSize = "Wrong DBT BlockHeader Size %.8X";
constexpr const char* SFPTReadError = "BLOB read error, %d bytes instead of %d";
constexpr const char* SUnknownVType = "Unknown v_type %d";
constexpr const char* SUnknownValueType = "Unknown ValueType %d";
// Checks of values read from the file against the file itself.
constexpr const char* SMemoBlockOutside = "Invalid memo block %d: outside the memo file %s";
constexpr const char* SMemoValueTooLong =
    "Invalid memo value at block %d: its length %d runs past the end of the memo file %s";
constexpr const char* SMemoBlockSizeInvalid = "Invalid memo block size %d in the memo file %s";
constexpr const char* SMemoFileTooLarge =
    "The memo file %s cannot grow beyond 2147483647 bytes";

constexpr uint32_t kDBaseIVSign = 0x0008FFFF;  // bytes FF FF 08 00
constexpr uint32_t kClipperSign = 0x0080FFFF;  // bytes FF FF 80 00: same layout
constexpr uint32_t kDBaseIVVersion = 0x01020000;
constexpr size_t kFoxHeaderSize = 512;
constexpr size_t kBlockHeaderSize = 8;
constexpr int32_t kBlobPiece = 65535;
constexpr uint8_t kEndMarker = 0x1A;
// Bytes read at a value's first block in one call: the block header with most values whole.
constexpr int64_t kReadAhead = 4096;
// Values read one after another are read ahead in blocks of this size.
constexpr int64_t kAheadBytes = 64 * 1024;
// A read buffer grown past this for one long value is given back afterwards.
constexpr size_t kKeptReadBuffer = 1 << 20;
// Values held back by held writes are written together once they reach this size.
constexpr int64_t kTailBytes = 64 * 1024;

constexpr const char* SMemoFileClosed = "The memo file %s is not open";

int64_t CeilDiv(int64_t a, int64_t b) { return (a + b - 1) / b; }

// The open stream; a closed memo file raises instead of being dereferenced.
TStream& OpenStream(const std::unique_ptr<TStream>& stream, const std::string& fileName) {
  if (!stream) throw Exception(Format(SMemoFileClosed, {fileName}));
  return *stream;
}

// Sets the blob's Cached flag when the read ends, also on failure. The blob keeps no rollback
// copy of the loaded contents because it is written while not cached.
class TCachedOnExit {
 public:
  explicit TCachedOnExit(TBlob& blob) : FBlob(blob) {}
  ~TCachedOnExit() { FBlob.EnableCache(); }
  TCachedOnExit(const TCachedOnExit&) = delete;
  TCachedOnExit& operator=(const TCachedOnExit&) = delete;

 private:
  TBlob& FBlob;
};

// Reads up to count bytes at offset; returns the count read (less only at the end of the file).
int64_t ReadAt(TStream& stream, int64_t offset, void* dest, int64_t count) {
  if (stream.Seek(offset, soBeginning) != offset) return 0;
  int64_t done = 0;
  auto* out = static_cast<uint8_t*>(dest);
  while (done < count) {
    int64_t n = stream.Read(out + done, count - done);
    if (n <= 0) break;
    done += n;
  }
  return done;
}

// Whether every byte is below 0x80, tested eight at a time.
bool IsAscii(const uint8_t* data, size_t count) {
  uint64_t high = 0;
  size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    uint64_t word;
    std::memcpy(&word, data + i, sizeof word);
    high |= word;
  }
  for (; i < count; ++i) high |= data[i];
  return (high & 0x8080808080808080ull) == 0;
}

void WriteAll(TStream& stream, const void* data, int64_t count) {
  if (count <= 0) return;
  int64_t written = stream.Write(data, count);
  if (written != count) throw Exception(Format(SMemoWriteError, {written, count}));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Creation and lifetime

TDBFMemoFile::TDBFMemoFile(TDBFMemoFormat format, const TDBFMemoSettings& settings,
                           std::string fileName)
    : FFormat(format), FSettings(settings), FFileName(std::move(fileName)) {}

TDBFMemoFile::~TDBFMemoFile() { CloseFile(); }

std::unique_ptr<TDBFMemoFile> TDBFMemoFile::Create(TDBFMemoFormat format,
                                                   const TDBFMemoSettings& settings,
                                                   const std::string& fileName, bool createNew) {
  return CreateOnStream(format, settings, nullptr, fileName, createNew);
}

std::unique_ptr<TDBFMemoFile> TDBFMemoFile::CreateOnStream(TDBFMemoFormat format,
                                                           const TDBFMemoSettings& settings,
                                                           std::unique_ptr<TStream> stream,
                                                           const std::string& fileName,
                                                           bool createNew) {
  std::unique_ptr<TDBFMemoFile> memo;
  switch (format) {
    case mfClipper:
      memo.reset(new TDBFClipperMemo(format, settings, fileName));
      break;
    case mfdBaseIV:
      memo.reset(new TDBFIVMemo(format, settings, fileName));
      break;
    case mfFoxPro:
      memo.reset(new TDBFFoxProMemo(format, settings, fileName));
      break;
    case mfHiPerSix:
      memo.reset(new TDBFHiPerSixMemo(format, settings, fileName));
      break;
    default:
      memo.reset(new TDBFMemoFile(mfdBaseIII, settings, fileName));
      break;
  }
  memo->Init(std::move(stream), createNew);
  return memo;
}

void TDBFMemoFile::Init(std::unique_ptr<TStream> stream, bool createNew) {
  FStream = std::move(stream);
  FFileSize = -1;
  if (createNew) {
    CreateFile();
  } else if (!FStream) {
    FStream = std::make_unique<TFileStream>(FFileName, FSettings.OpenMode);
  }
}

void TDBFMemoFile::CloseFile() {
  // A header still pending is written by EndHeldWrites, which the table calls before it closes
  // the file; here, where nothing may fail, it is dropped (the values past it are not counted
  // by any record the table counts either).
  DropHeldWrites();
  FStream.reset();
  FHeader.clear();
  FBlock.clear();
  FReadBuffer.clear();
  FFileSize = -1;
}

void TDBFMemoFile::Flush() {
  FlushTail();
  if (FStream) FStream->Flush();
}

// ---------------------------------------------------------------------------------------------
// Header image

uint32_t TDBFMemoFile::LoadNextFree() const {
  return FHeader.size() >= 4 ? LoadLE32(FHeader.data()) : 0;
}

void TDBFMemoFile::StoreNextFree(uint32_t block) {
  if (FHeader.size() < 4) FHeader.resize(4);
  StoreLE32(FHeader.data(), block);
}

int32_t TDBFMemoFile::HeaderNextFreeBlock() const {
  return static_cast<int32_t>(LoadNextFree());
}

void TDBFMemoFile::WriteHeaderImage() {
  OpenStream(FStream, FFileName);
  FStream->Seek(0, soBeginning);
  WriteAll(*FStream, FHeader.data(), static_cast<int64_t>(FHeader.size()));
  FHeaderPending = false;
}

void TDBFMemoFile::ReadHeaderImage(size_t count) {
  // The image in memory is newer than the file's while its write is pending.
  if (FHeaderPending) EndHeldWrites();
  RefreshFileSize();
  // A file read again may have been changed by another program: nothing read ahead before
  // serves a value now.
  FAheadStamp = 0;
  FAheadLength = 0;
  FHeader.assign(count, 0);
  if (ReadAt(OpenStream(FStream, FFileName), 0, FHeader.data(), static_cast<int64_t>(count)) !=
      static_cast<int64_t>(count))
    throw Exception(Format(SMemoOpenError, {FFileName}));
}

void TDBFMemoFile::WriteFirstBlocks(size_t count) {
  TBytes first(count, 0);
  std::memcpy(first.data(), FHeader.data(), std::min(count, FHeader.size()));
  FStream->Seek(0, soBeginning);
  int64_t written = FStream->Write(first.data(), static_cast<int64_t>(count));
  if (written != static_cast<int64_t>(count))
    throw Exception(Format(SMemoWriteError, {written, static_cast<int64_t>(count)}));
  RefreshFileSize();
}

// Creates the file, or empties the stream given at creation.
static void RecreateStream(std::unique_ptr<TStream>& stream, const std::string& fileName) {
  if (stream)
    stream->SetSize(0);
  else
    stream = std::make_unique<TFileStream>(fileName, fmCreate | fmShareExclusive);
}

void TDBFMemoFile::SetBlockSize(uint16_t blockSize, uint32_t bufferBlocks) {
  FBlockSize = blockSize;
  FBufferSize = bufferBlocks * blockSize;
  FBlock.assign(blockSize, 0);
}

void TDBFMemoFile::OpenBlocks(uint16_t blockSize, uint32_t bufferBlocks) {
  if (blockSize == 0) throw Exception(Format(SMemoBlockSizeInvalid, {0, FFileName}));
  SetBlockSize(blockSize, bufferBlocks);
  FNextFreeBlock = static_cast<int32_t>(LoadNextFree());
}

void TDBFMemoFile::StartNewFile(uint16_t blockSize, uint32_t bufferBlocks, size_t headerSize,
                                uint32_t firstFree) {
  RecreateStream(FStream, FFileName);
  SetBlockSize(blockSize, bufferBlocks);
  FHeader.assign(headerSize, 0);
  StoreNextFree(firstFree);
  FNextFreeBlock = static_cast<int32_t>(firstFree);
}

void TDBFMemoFile::ClearFrom(int64_t firstFree) {
  FHeldSize = -1;
  FTail.clear();  // the values go with the rest
  StoreNextFree(static_cast<uint32_t>(firstFree));
  FNextFreeBlock = static_cast<int32_t>(firstFree);
  WriteHeaderImage();
  FStream->SetSize(firstFree * FBlockSize);
  RefreshFileSize();
}

// ---------------------------------------------------------------------------------------------
// dBase III: CreateFile, OpenFile, Clear

void TDBFMemoFile::CreateFile() {
  StartNewFile(512, 1, 4, 1);
  WriteFirstBlocks(512);
}

void TDBFMemoFile::OpenFile() {
  ReadHeaderImage(4);
  OpenBlocks(512, 1);  // whatever the file holds
}

// The header is one block (dBase III and IV alike): values start at block 1.
void TDBFMemoFile::Clear() {
  ClearFrom(1);
}

// ---------------------------------------------------------------------------------------------
// Shared reading helpers

bool TDBFMemoFile::DataError(const std::string& message) const {
  if (FSettings.IgnoreDataErrors) return false;
  throw Exception(message);
}

int64_t TDBFMemoFile::CheckedBlockOffset(int32_t block) {
  FlushTail();  // values held back are read from the file
  // Every value's read starts here: it takes the stamp of its record.
  FPrevValueStamp = FValueStamp;
  FValueStamp = std::exchange(FRecordStamp, 0);
  // Block 0 is the header and means "no value" in a record; a block at or past the end of the
  // file holds nothing. Blocks inside a longer header (.FPT, .SMT) are read as they are: some
  // writers leave references there, and their zero bytes read as an empty value.
  OpenStream(FStream, FFileName);
  int64_t offset = static_cast<int64_t>(block) * FBlockSize;
  if (block <= 0 || FBlockSize == 0 || !InsideFile(offset + 1)) {
    DataError(Format(SMemoBlockOutside, {block, FFileName}));
    return -1;
  }
  return offset;
}

void TDBFMemoFile::RefreshFileSize() {
  FFileSize = FStream ? FStream->Size() : -1;
}

bool TDBFMemoFile::InsideFile(int64_t end) {
  if (FFileSize >= 0 && end <= FFileSize) return true;
  RefreshFileSize();
  return end <= FFileSize;
}

int64_t TDBFMemoFile::ReadInto(int64_t offset, size_t at, int64_t count) {
  if (FFileSize < 0) RefreshFileSize();
  // Past the known end a read would only cost a second call that returns nothing; a file that
  // grew since is seen by InsideFile before a value is cut short.
  count = std::min(count, FFileSize - offset);
  if (count <= 0) return 0;
  if (FReadBuffer.size() < at + static_cast<size_t>(count))
    FReadBuffer.resize(at + static_cast<size_t>(count));
  if (ReadAhead(offset, count)) {
    std::memcpy(FReadBuffer.data() + at, FAhead.data() + (offset - FAheadStart),
                static_cast<size_t>(count));
    FAheadNext = offset + count;
    return count;
  }
  const int64_t n = ReadAt(OpenStream(FStream, FFileName), offset, FReadBuffer.data() + at, count);
  // Most of the bytes read past a value's start may belong to the values after it: the next
  // value is still a step forward.
  FAheadNext = offset + std::min<int64_t>(n, 1);
  return n;
}

bool TDBFMemoFile::ReadAhead(int64_t offset, int64_t count) {
  if (!FStream || count > kAheadBytes) return false;
  // Where other writers may change the file under the block (no sharing rules), only a block
  // read after the value's record serves it (SetRecordStamp).
  const bool shared = (FSettings.OpenMode & 0x00F0) == fmShareDenyNone;
  if (shared && FValueStamp == 0) return false;
  if (FAheadStamp != 0 && FAheadStamp == FStream->ChangeStamp() && offset >= FAheadStart &&
      offset - FAheadStart <= FAheadLength - count &&
      (!shared || FAheadReadStamp > FValueStamp))
    return true;
  FAheadStamp = 0;
  // Forward reads only; shared, only for a record from the same block of the table as the one
  // before; and none where the stream does not stamp its changes (only file streams do).
  const bool forward = offset >= FAheadNext && offset - FAheadNext < kAheadBytes;
  if (!forward || (shared && FValueStamp != FPrevValueStamp) ||
      dynamic_cast<TFileStream*>(FStream.get()) == nullptr)
    return false;
  const int64_t length = std::min(kAheadBytes, FFileSize - offset);
  if (length < count) return false;
  if (FAhead.size() < static_cast<size_t>(kAheadBytes)) FAhead.resize(static_cast<size_t>(kAheadBytes));
  const uint64_t stamp = FStream->ChangeStamp();
  const int64_t n = ReadAt(*FStream, offset, FAhead.data(), length);
  if (n < count) return false;
  FAheadStart = offset;
  FAheadLength = n;
  FAheadStamp = stamp;
  FAheadReadStamp = FStream->ReadStamp();
  return true;
}

int64_t TDBFMemoFile::ReadBlockStart(int64_t offset, size_t headerSize) {
  int64_t want = std::max<int64_t>(kReadAhead, FBlockSize);
  if (!InsideFile(offset + static_cast<int64_t>(headerSize)))
    return ReadInto(offset, 0, static_cast<int64_t>(headerSize));  // what there is
  // From the block read ahead the header alone: the caller takes exactly the rest it needs.
  if (ReadAhead(offset, static_cast<int64_t>(headerSize))) {
    if (FReadBuffer.size() < headerSize) FReadBuffer.resize(headerSize);
    std::memcpy(FReadBuffer.data(), FAhead.data() + (offset - FAheadStart), headerSize);
    FAheadNext = offset + static_cast<int64_t>(headerSize);
    return static_cast<int64_t>(headerSize);
  }
  return ReadInto(offset, 0, want);
}

int64_t TDBFMemoFile::ReadHeadedBlock(int32_t block, const char* shortRead, int64_t& have) {
  const int64_t offset = CheckedBlockOffset(block);
  if (offset < 0) return -1;
  // The block header and, for most values, the whole value in one read.
  have = ReadBlockStart(offset, kBlockHeaderSize);
  if (have < static_cast<int64_t>(kBlockHeaderSize)) {
    DataError(Format(shortRead, {have, static_cast<int64_t>(kBlockHeaderSize)}));
    return -1;
  }
  return offset;
}

void TDBFMemoFile::TrimReadBuffer() {
  if (FReadBuffer.size() > kKeptReadBuffer) TBytes().swap(FReadBuffer);
}

void TDBFMemoFile::AppendValueRead(TCRBlobData& data, int64_t offset, int64_t have, uint64_t total,
                                   bool asBinary) {
  // `total` counts the 8-byte block header; the caller checked that the file holds it.
  const int64_t rest = static_cast<int64_t>(total) - static_cast<int64_t>(kBlockHeaderSize);
  if (have == static_cast<int64_t>(kBlockHeaderSize) && rest > 0 &&
      ReadAhead(offset + have, rest)) {
    // The value lies whole in the block read ahead: decoded where it lies.
    AppendToBlob(data, FAhead.data() + (offset + have - FAheadStart), static_cast<size_t>(rest),
                 asBinary);
    FAheadNext = offset + have + rest;
    return;
  }
  int64_t got = have;
  if (static_cast<int64_t>(total) > have)
    got = have + std::max<int64_t>(ReadInto(offset + have, static_cast<size_t>(have),
                                            static_cast<int64_t>(total) - have),
                                   0);
  // A file cut short since its size was read ends the value with what was read.
  const int64_t end = std::min<int64_t>(got, static_cast<int64_t>(total));
  const int64_t count = end - static_cast<int64_t>(kBlockHeaderSize);
  if (count > 0)
    AppendToBlob(data, FReadBuffer.data() + kBlockHeaderSize, static_cast<size_t>(count),
                 asBinary);
  TrimReadBuffer();
}

void TDBFMemoFile::AppendToBlob(TCRBlobData& blob, const uint8_t* data, size_t count,
                                bool asBinary) const {
  if (count == 0) return;
  auto put = [&](const void* bytes, size_t n) {
    if (FTextSink != nullptr)
      FTextSink->append(static_cast<const char*>(bytes), n);
    else
      blob.Write(blob.GetSize(), static_cast<uint32_t>(n), bytes);
  };
  if (asBinary) {
    put(data, count);
    return;
  }
  std::span<const uint8_t> bytes(data, count);
  const Encoding* enc = FSettings.TextEncoding;
  if (!enc || enc == Encoding::GetUTF8() || enc == Encoding::GetUTF8Encoding()) {
    // UTF-8 text: kept as it is where well-formed, never handed on as invalid UTF-8.
    const std::string_view plain(reinterpret_cast<const char*>(data), count);
    if (IsAscii(data, count) || ValidUTF8PrefixLength(plain) == count) {
      put(data, count);
      return;
    }
    std::string text = UTF8WithCodePageFallback(bytes);
    put(text.data(), text.size());
    return;
  }
  // What the encoding is, found once per encoding: a single-byte page goes to UTF-8 in one
  // step, through the page's table, into a buffer kept for the next value (the converter the
  // encoding itself decodes with).
  if (FTextEncoding != enc) {
    FTextEncoding = enc;
    const auto* page = dynamic_cast<const CodePageEncoding*>(enc);
    FTextSinglePage =
        enc->IsSingleByte() && (page != nullptr || dynamic_cast<const ANSIEncoding*>(enc) != nullptr);
    FTextConverter = nullptr;
    FTextKeepsAscii = false;
    if (FTextSinglePage) {
      FTextConverter = page != nullptr ? FindCodePage(page->CodePage()) : FindCodePage(GetACP());
      // Whether the page gives ASCII back as it is (nearly every single-byte page does).
      if (FTextConverter != nullptr) {
        uint8_t ascii[128];
        for (int b = 0; b < 128; ++b) ascii[b] = static_cast<uint8_t>(b);
        std::string decoded;
        FTextConverter->AppendUTF8(std::span<const uint8_t>(ascii, 128), decoded);
        FTextKeepsAscii = decoded.size() == 128 && std::memcmp(decoded.data(), ascii, 128) == 0;
      }
    }
  }
  if (FTextSinglePage) {
    if (FTextConverter != nullptr && FTextKeepsAscii) {
      if (IsAscii(data, count)) {
        // ASCII text is its own UTF-8: the bytes go to the blob as they are.
        put(data, count);
        return;
      }
    }
    if (FTextConverter == nullptr) {
      const std::string text = enc->GetString(bytes);
      if (!text.empty())
        put(text.data(), text.size());
      return;
    }
    if (FTextSink != nullptr) {
      FTextConverter->AppendUTF8(bytes, *FTextSink);
      return;
    }
    FTextBuffer.clear();
    FTextConverter->AppendUTF8(bytes, FTextBuffer);
    if (!FTextBuffer.empty())
      blob.Write(blob.GetSize(), static_cast<uint32_t>(FTextBuffer.size()), FTextBuffer.data());
    if (FTextBuffer.capacity() > kKeptReadBuffer) std::string().swap(FTextBuffer);
    return;
  }
  TBytes text = Encoding::Convert(enc, Encoding::GetUTF8(), bytes);
  if (!text.empty()) put(text.data(), text.size());
}

void TDBFMemoFile::ReadValue(TBlob& blob, int32_t block, int32_t size, bool asBinary) {
  TCachedOnExit cached(blob);
  blob.CheckValid();
  if (!blob.Cached()) {
    ReadValueInto(*blob.GetData(), block, size, asBinary);
    return;
  }
  // A blob in cached mode keeps its contents as they were before the first change.
  const TRefPtr<TCRBlobData> read = MakeShared<TCRBlobData>();
  ReadValueInto(*read, block, size, asBinary);
  if (const uint32_t n = read->GetSize(); n > 0) {
    std::string bytes(n, '\0');
    read->Read(0, n, bytes.data());
    blob.Write(blob.GetSize(), n, bytes.data());
  }
}

void TDBFMemoFile::ReadValueText(std::string& text, int32_t block, int32_t size) {
  ReadValueToSink(text, block, size, false);
}

void TDBFMemoFile::ReadStoredBytes(std::string& bytes, int32_t block, int32_t size) {
  ReadValueToSink(bytes, block, size, true);
}

void TDBFMemoFile::ReadValueToSink(std::string& sink, int32_t block, int32_t size, bool asBinary) {
  sink.clear();
  struct SinkGuard {
    std::string*& sink;
    ~SinkGuard() { sink = nullptr; }
  } guard{FTextSink};
  FTextSink = &sink;
  struct TUnusedData final : TCRBlobData {};
  TUnusedData unused;  // every byte goes to the sink
  ReadValueInto(unused, block, size, asBinary);
}

// dBase III: a value runs from its block to its first 0x1A byte.
void TDBFMemoFile::ReadValueInto(TCRBlobData& data, int32_t block, int32_t /*size*/, bool asBinary) {
  int64_t offset = CheckedBlockOffset(block);
  if (offset < 0) return;
  // The whole value is collected first so that text is converted in one piece. It is read in
  // runs of whole blocks, most values in one.
  const int64_t run = CeilDiv(std::max<int64_t>(kReadAhead, FBlockSize), FBlockSize) * FBlockSize;
  size_t length = 0;
  int64_t position = offset;
  for (;;) {
    int64_t n = ReadInto(position, length, run);
    // Nothing more where the file seemed to end: it may have grown since its size was read.
    if (n <= 0 && InsideFile(position + 1)) n = ReadInto(position, length, run);
    if (n <= 0) {
      // The file ends before the value's end marker: the file is cut short.
      DataError(Format(SBlobReadError, {0, static_cast<int64_t>(FBlockSize)}));
      return;
    }
    const uint8_t* start = FReadBuffer.data() + length;
    const uint8_t* end = std::find(start, start + n, kEndMarker);
    length += static_cast<size_t>(end - start);
    if (end != start + n) break;  // the end marker
    position += n;
  }
  AppendToBlob(data, FReadBuffer.data(), length, asBinary);
  TrimReadBuffer();
}

// ---------------------------------------------------------------------------------------------
// Writing

int32_t TDBFMemoFile::WriteValueBytes(uint8_t valueType, const Variant& value) {
  TStream& stream = FFrame;
  auto writeBytes = [&](std::span<const uint8_t> bytes) -> int32_t {
    if (bytes.empty()) return 0;
    if (bytes.size() > static_cast<size_t>(MaxMemoFileSize))
      throw Exception(Format(SMemoFileTooLarge, {FFileName}));
    WriteAll(stream, bytes.data(), static_cast<int64_t>(bytes.size()));
    return static_cast<int32_t>(bytes.size());
  };
  switch (valueType) {
    case vtText:
    case vtAnsiText:
    case vtWideText: {
      // A binary memo holds text in the table's code page too, as its text memos do.
      if (valueType == vtWideText) {
        std::u16string wide = value.AsUString();
        if (FSettings.TextEncoding) return writeBytes(FSettings.TextEncoding->GetBytes(wide));
        std::string utf8 = UTF16ToUTF8(wide);
        return writeBytes({reinterpret_cast<const uint8_t*>(utf8.data()), utf8.size()});
      }
      if (value.VType() == varString) {
        // ASCII in a page that keeps it as it is: the text's own bytes, without a copy.
        const std::string& plain = value.StrRef();
        if (DBFIsAsciiText(plain) && KeepsAscii())
          return writeBytes({reinterpret_cast<const uint8_t*>(plain.data()), plain.size()});
      }
      std::string text = value.AsString();
      std::span<const uint8_t> utf8(reinterpret_cast<const uint8_t*>(text.data()), text.size());
      if (FSettings.TextEncoding)
        return writeBytes(Encoding::Convert(Encoding::GetUTF8(), FSettings.TextEncoding, utf8));
      return writeBytes(utf8);
    }
    case vtBytes: {
      TVarType vt = value.VType();
      if (vt & varByRef) {
        TSharedObject* object = TSharedObject::FromVariant(value);
        if (!object) return 0;
        auto* blob = dynamic_cast<TBlob*>(object);
        if (!blob) throw Exception(Format(SUnknownVType, {static_cast<int32_t>(vt)}));
        TCRBlobData* data = blob->GetData();
        uint32_t size = data->GetSize();
        if (size > static_cast<uint32_t>(MaxMemoFileSize))
          throw Exception(Format(SMemoFileTooLarge, {FFileName}));
        TBytes piece(std::min<uint32_t>(size, kBlobPiece));
        uint32_t done = 0;
        while (done < size) {
          uint32_t want = std::min<uint32_t>(size - done, kBlobPiece);
          uint32_t got = data->Read(done, want, piece.data());
          if (got == 0) break;
          WriteAll(stream, piece.data(), got);
          done += got;
        }
        return static_cast<int32_t>(done);
      }
      if (vt == (varArray | varByte)) {
        const TVarArray* array = value.Array();
        return array ? writeBytes(array->Bytes()) : 0;
      }
      throw Exception(Format(SUnknownVType, {static_cast<int32_t>(vt)}));
    }
    default:
      throw Exception(Format(SUnknownValueType, {static_cast<int32_t>(valueType)}));
  }
}

int32_t TDBFMemoFile::WritePayloadBytes(const TPayload& payload) {
  if (payload.Value != nullptr)
    return WriteValueBytes(payload.ValueType, *payload.Value);
  if (payload.Stored.size() > static_cast<size_t>(MaxMemoFileSize))
    throw Exception(Format(SMemoFileTooLarge, {FFileName}));
  if (!payload.Stored.empty())
    WriteAll(FFrame, payload.Stored.data(), static_cast<int64_t>(payload.Stored.size()));
  return static_cast<int32_t>(payload.Stored.size());
}

int64_t TDBFMemoFile::PadToBlock(int64_t length) {
  if (FBlockSize == 0) return 0;
  int64_t blocks = CeilDiv(length, FBlockSize);
  int64_t pad = blocks * FBlockSize - length;
  if (pad > 0) {
    if (FBlock.size() < FBlockSize) FBlock.resize(FBlockSize);
    std::fill(FBlock.begin(), FBlock.begin() + pad, uint8_t{0});
    WriteAll(FFrame, FBlock.data(), pad);
  }
  return blocks;
}

bool TDBFMemoFile::KeepsAscii() {
  if (!FAsciiChecked || FAsciiCheckedEncoding != FSettings.TextEncoding) {
    FKeepsAscii = DBFEncodingKeepsAscii(FSettings.TextEncoding);
    FAsciiCheckedEncoding = FSettings.TextEncoding;
    FAsciiChecked = true;
  }
  return FKeepsAscii;
}

int64_t TDBFMemoFile::CurrentFileSize() {
  if (FHeld && FHeldSize >= 0) return FHeldSize;
  return OpenStream(FStream, FFileName).Size();
}

void TDBFMemoFile::StartFrame() {
  FFrame.SetSize(0);
  FFrame.Seek(0, soBeginning);
}

uint8_t* TDBFMemoFile::HeldFrame(int64_t offset, int64_t size) {
  // Held writes collect values that follow one another and write them together.
  if (!FTail.empty() && offset != FTailStart + static_cast<int64_t>(FTail.size())) FlushTail();
  if (FTail.empty()) {
    FTail.reserve(static_cast<size_t>(2 * kTailBytes));
    FTailStart = offset;
  }
  const size_t at = FTail.size();
  FTail.resize(at + static_cast<size_t>(size));
  return FTail.data() + at;
}

bool TDBFMemoFile::OwnBytes(const TPayload& payload, std::span<const uint8_t>& bytes) {
  if (payload.Value == nullptr) {
    bytes = payload.Stored;
    return true;
  }
  const uint8_t valueType = payload.ValueType;
  const Variant& value = *payload.Value;
  if (valueType == vtText || valueType == vtAnsiText) {
    // UTF-8 kept as it is: no text encoding, or ASCII in a page that keeps it.
    if (value.VType() != varString) return false;
    const std::string& text = value.StrRef();
    if (FSettings.TextEncoding != nullptr && !(DBFIsAsciiText(text) && KeepsAscii())) return false;
    bytes = {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
    return true;
  }
  if (valueType == vtBytes && value.VType() == (varArray | varByte)) {
    const TVarArray* array = value.Array();
    bytes = array ? array->Bytes() : std::span<const uint8_t>();
    return true;
  }
  return false;
}

void TDBFMemoFile::WriteFrame(int64_t offset) {
  TStream& stream = OpenStream(FStream, FFileName);
  const int64_t size = FFrame.Size();
  if (FHeld && size <= kTailBytes) {
    uint8_t* frame = HeldFrame(offset, size);
    if (size > 0) std::memcpy(frame, FFrame.Memory(), static_cast<size_t>(size));
    if (FTail.size() >= static_cast<size_t>(kTailBytes)) FlushTail();
    return;
  }
  FlushTail();
  stream.Seek(offset, soBeginning);
  WriteAll(stream, FFrame.Memory(), size);
  // A frame grown for one very long value is given back.
  if (size > static_cast<int64_t>(kKeptReadBuffer)) FFrame.Clear();
}

void TDBFMemoFile::FlushTail() {
  if (FTail.empty()) return;
  try {
    TStream& stream = OpenStream(FStream, FFileName);
    stream.Seek(FTailStart, soBeginning);
    WriteAll(stream, FTail.data(), static_cast<int64_t>(FTail.size()));
  } catch (...) {
    // The values never reached the file: the size is asked of it again.
    FTail.clear();
    FHeldSize = -1;
    RefreshFileSize();
    throw;
  }
  FTail.clear();
}

void TDBFMemoFile::ValueWritten(int64_t oldSize, int64_t newSize, uint32_t nextFree) {
  FFileSize = std::max(oldSize, newSize);
  StoreNextFree(nextFree);
  FNextFreeBlock = static_cast<int32_t>(nextFree);
  if (FHeld) {
    // The header is written once when the statement ends (EndHeldWrites).
    FHeldSize = FFileSize;
    FHeaderPending = true;
  } else {
    WriteHeaderImage();
  }
}

void TDBFMemoFile::ValueFailed(int64_t oldSize) {
  // Nothing of a failed value stays behind the used area (values held before it go first).
  FHeldSize = -1;
  try {
    FlushTail();
  } catch (...) {
    oldSize = std::min<int64_t>(oldSize, FTailStart);
  }
  if (FStream && FStream->Size() > oldSize) FStream->SetSize(oldSize);
  RefreshFileSize();
}

void TDBFMemoFile::BeginHeldWrites() {
  FHeld = true;
}

void TDBFMemoFile::DropHeldWrites() {
  FHeld = false;
  FHeldSize = -1;
  FHeaderPending = false;
  FTail.clear();
}

TDBFMemoFile::THeldState TDBFMemoFile::SaveHeldState() const {
  return {FHeader,        FNextFreeBlock, FHeld, FHeldSize, FHeaderPending, FTailStart,
          static_cast<int64_t>(FTail.size())};
}

void TDBFMemoFile::RestoreHeldState(const THeldState& state, TBytes tail) {
  FHeader = state.Header;
  FNextFreeBlock = state.NextFreeBlock;
  FHeld = state.Held;
  FHeldSize = state.HeldSize;
  FHeaderPending = state.HeaderPending;
  FTail = std::move(tail);
  FTailStart = state.TailStart;
  FFileSize = -1;
  FAheadLength = 0;  // what was read ahead may be of the values undone
}

void TDBFMemoFile::EndHeldWrites() {
  FlushTail();
  FHeld = false;
  FHeldSize = -1;
  if (!FHeaderPending) return;
  WriteHeaderImage();
  FHeaderPending = false;
}

void TDBFMemoFile::FillBlockHeader(uint8_t* /*header*/, uint32_t /*valueLength*/) const {}

int32_t TDBFMemoFile::WriteFramed(const TPayload& payload, int32_t& block, size_t headerSize,
                                  bool endMarker) {
  OpenStream(FStream, FFileName);
  const int64_t bs = FBlockSize;
  if (bs == 0) throw Exception(Format(SMemoBlockSizeInvalid, {0, FFileName}));
  const int64_t oldSize = CurrentFileSize();
  // Values are appended at the end of the file rounded up to a block, which is the header's
  // next free block in an undamaged file. A header that disagrees is damage either way: a block
  // inside the used area would make the value overwrite another, and one past the end would
  // grow the file by the gap (up to MaxMemoFileSize for one short value). Never inside the header.
  const int64_t headerBlocks = FFormat == mfFoxPro ? CeilDiv(kFoxHeaderSize, bs) : 1;
  const int64_t start = std::max(CeilDiv(oldSize, bs), headerBlocks);
  if (start * bs > MaxMemoFileSize) throw Exception(Format(SMemoFileTooLarge, {FFileName}));

  // While writes are held, a value whose stored bytes are its own goes straight into the values
  // held back: block header, bytes, end marker and zero padding in place.
  std::span<const uint8_t> own;
  if (FHeld && OwnBytes(payload, own)) {
    const int64_t used = static_cast<int64_t>(headerSize + own.size()) + (endMarker ? 2 : 0);
    const int64_t blocks = CeilDiv(used, bs);
    if (blocks * bs <= kTailBytes) {
      const int64_t next = start + blocks;
      const int32_t count = static_cast<int32_t>(own.size());
      try {
        if (next * bs > MaxMemoFileSize) throw Exception(Format(SMemoFileTooLarge, {FFileName}));
        uint8_t* frame = HeldFrame(start * bs, blocks * bs);
        if (headerSize > 0) FillBlockHeader(frame, static_cast<uint32_t>(count));
        if (count > 0) std::memcpy(frame + headerSize, own.data(), own.size());
        if (endMarker) {
          frame[headerSize + own.size()] = kEndMarker;
          frame[headerSize + own.size() + 1] = kEndMarker;
        }
        if (FTail.size() >= static_cast<size_t>(kTailBytes)) FlushTail();
      } catch (...) {
        ValueFailed(oldSize);
        throw;
      }
      ValueWritten(oldSize, next * bs, static_cast<uint32_t>(next));
      block = static_cast<int32_t>(start);
      return count;
    }
  }

  // The block header, the value and the padding are put together first and written in one
  // piece.
  int64_t newNext = 0;
  int32_t count = 0;
  try {
    StartFrame();
    uint8_t header[kBlockHeaderSize] = {};
    if (headerSize > 0) WriteAll(FFrame, header, static_cast<int64_t>(headerSize));
    count = WritePayloadBytes(payload);
    if (endMarker) {
      const uint8_t marker[2] = {kEndMarker, kEndMarker};
      WriteAll(FFrame, marker, 2);
    }
    if (headerSize > 0) {
      FillBlockHeader(header, static_cast<uint32_t>(count));
      std::memcpy(FFrame.Memory(), header, headerSize);
    }
    int64_t used = static_cast<int64_t>(headerSize) + count + (endMarker ? 2 : 0);
    newNext = start + PadToBlock(used);
    TRAVO_ASSERT(FFrame.Size() == (newNext - start) * bs);
    if (newNext * bs > MaxMemoFileSize) throw Exception(Format(SMemoFileTooLarge, {FFileName}));
    WriteFrame(start * bs);
  } catch (...) {
    ValueFailed(oldSize);
    throw;
  }
  ValueWritten(oldSize, newNext * bs, static_cast<uint32_t>(newNext));
  block = static_cast<int32_t>(start);
  return count;
}

int32_t TDBFMemoFile::WritePayload(const TPayload& payload, int32_t& block) {
  return WriteFramed(payload, block, 0, true);
}

int32_t TDBFMemoFile::WriteValue(uint8_t valueType, const Variant& value, int32_t& block) {
  return WritePayload({valueType, &value, {}}, block);
}

int32_t TDBFMemoFile::WriteStoredValue(std::span<const uint8_t> bytes, int32_t& block) {
  return WritePayload({vtBytes, nullptr, bytes}, block);
}

int32_t TDBFMemoFile::WriteValue(const TVirtualValue& value, int32_t& block) {
  // Text may arrive only in the typed fields (AnsiValue, WideValue), the Variant left empty.
  if (value.Value.IsEmpty()) {
    if (value.ValueType == vtAnsiText)
      return WriteValue(value.ValueType, Variant(value.AnsiValue), block);
    if (value.ValueType == vtWideText)
      return WriteValue(value.ValueType, Variant(value.WideValue), block);
  }
  return WriteValue(value.ValueType, value.Value, block);
}

// ---------------------------------------------------------------------------------------------
// Clipper

void TDBFClipperMemo::FillBlockHeader(uint8_t* header, uint32_t valueLength) const {
  header[0] = 0xFF;
  header[1] = 0xFF;
  header[2] = 0x80;
  header[3] = 0x00;
  StoreLE32(header + 4, valueLength + 8);
}

int32_t TDBFClipperMemo::WritePayload(const TPayload& payload, int32_t& block) {
  return WriteFramed(payload, block, kBlockHeaderSize, false);
}

void TDBFClipperMemo::ReadValueInto(TCRBlobData& data, int32_t block, int32_t /*size*/, bool asBinary) {
  int64_t n = 0;
  const int64_t offset = ReadHeadedBlock(block, SDBTReadError, n);
  if (offset < 0) return;
  const uint8_t* header = FReadBuffer.data();
  if (header[0] != 0xFF && header[1] != 0xFF) {
    DataError(SInvalidDBTFormat);
    return;
  }
  const uint32_t stored = LoadLE32(header + 4);
  if (stored < kBlockHeaderSize || !InsideFile(offset + static_cast<int64_t>(stored))) {
    DataError(Format(SMemoValueTooLong, {block, static_cast<int64_t>(stored), FFileName}));
    return;
  }
  if (static_cast<int64_t>(stored) > n) {
    const int64_t rest = static_cast<int64_t>(stored) - n;
    const int64_t m = ReadInto(offset + n, static_cast<size_t>(n), rest);
    if (m != rest) {
      DataError(Format(SDBTReadError, {m, rest}));
      return;
    }
  }
  AppendToBlob(data, FReadBuffer.data() + kBlockHeaderSize, stored - kBlockHeaderSize, asBinary);
  TrimReadBuffer();
}

// ---------------------------------------------------------------------------------------------
// dBase IV, V, VII

void TDBFIVMemo::FillBlockHeader(uint8_t* header, uint32_t valueLength) const {
  StoreLE32(header, kDBaseIVSign);
  StoreLE32(header + 4, valueLength + 8);
}

void TDBFIVMemo::CreateFile() {
  StartNewFile(1024, 64, 22, 1);
  // The file's name without folder and extension (its last four characters), at most 8.
  std::string name = ExtractFileName(FFileName);
  name = name.size() > 4 ? name.substr(0, name.size() - 4) : std::string();
  std::memcpy(FHeader.data() + 8, name.data(), std::min<size_t>(name.size(), 8));
  StoreLE32(FHeader.data() + 16, kDBaseIVVersion);
  StoreLE16(FHeader.data() + 20, FBlockSize);
  WriteFirstBlocks(FBlockSize);
}

void TDBFIVMemo::OpenFile() {
  ReadHeaderImage(22);
  const uint16_t blockSize = LoadLE16(FHeader.data() + 20);
  // Files written in the dBase III manner leave the block size 0: their blocks are 512 bytes.
  OpenBlocks(blockSize == 0 ? 512 : blockSize, 64);
}

int32_t TDBFIVMemo::WritePayload(const TPayload& payload, int32_t& block) {
  return WriteFramed(payload, block, kBlockHeaderSize, false);
}

void TDBFIVMemo::ReadValueInto(TCRBlobData& data, int32_t block, int32_t /*size*/, bool asBinary) {
  int64_t n = 0;
  const int64_t offset = ReadHeadedBlock(block, SDBTReadError, n);
  if (offset < 0) return;
  const uint32_t sign = LoadLE32(FReadBuffer.data());
  const uint32_t stored = LoadLE32(FReadBuffer.data() + 4);
  // Clipper tables carry a dBase IV version byte, so their files (same block layout, another
  // sign) reach this reader too.
  if (sign != kDBaseIVSign && sign != kClipperSign) {
    DataError(Format(SWrongDBTSign, {sign}));
    return;
  }
  if (stored < kBlockHeaderSize) {
    DataError(Format(SWrongDBTSize, {stored}));
    return;
  }
  if (!InsideFile(offset + static_cast<int64_t>(stored))) {
    DataError(Format(SMemoValueTooLong, {block, static_cast<int64_t>(stored), FFileName}));
    return;
  }
  AppendValueRead(data, offset, n, stored, asBinary);
}

// ---------------------------------------------------------------------------------------------
// FoxPro (.FPT, big-endian)

uint32_t TDBFFoxProMemo::LoadNextFree() const {
  return FHeader.size() >= 4 ? LoadBE32(FHeader.data()) : 0;
}

void TDBFFoxProMemo::StoreNextFree(uint32_t block) {
  if (FHeader.size() < 4) FHeader.resize(4);
  StoreBE32(FHeader.data(), block);
}

void TDBFFoxProMemo::FillBlockHeader(uint8_t* header, uint32_t valueLength) const {
  StoreBE32(header, FNextTypeWord);
  StoreBE32(header + 4, valueLength);
}

void TDBFFoxProMemo::CreateFile() {
  StartNewFile(64, 1024, kFoxHeaderSize, 8);
  StoreBE16(FHeader.data() + 6, FBlockSize);
  WriteFirstBlocks(kFoxHeaderSize);
}

void TDBFFoxProMemo::OpenFile() {
  ReadHeaderImage(kFoxHeaderSize);
  OpenBlocks(LoadBE16(FHeader.data() + 6), 1024);
}

// The first free block is the first one after the 512-byte header (8 for 64-byte blocks), so
// that small blocks never put a value inside the header.
void TDBFFoxProMemo::Clear() {
  ClearFrom(CeilDiv(kFoxHeaderSize, FBlockSize));
}

int32_t TDBFFoxProMemo::WritePayload(const TPayload& payload, int32_t& block) {
  struct ResetType {
    uint32_t& typeWord;
    ~ResetType() { typeWord = 1; }
  } reset{FNextTypeWord};
  return WriteFramed(payload, block, kBlockHeaderSize, false);
}

void TDBFFoxProMemo::ReadValueInto(TCRBlobData& data, int32_t block, int32_t /*size*/, bool asBinary) {
  int64_t n = 0;
  const int64_t offset = ReadHeadedBlock(block, SFPTReadError, n);
  if (offset < 0) return;
  FLastTypeWord = LoadBE32(FReadBuffer.data());
  const uint32_t length = LoadBE32(FReadBuffer.data() + 4);
  const int64_t total = static_cast<int64_t>(kBlockHeaderSize) + length;
  if (!InsideFile(offset + total)) {
    DataError(Format(SMemoValueTooLong, {block, static_cast<int64_t>(length), FFileName}));
    return;
  }
  AppendValueRead(data, offset, n, static_cast<uint64_t>(total), asBinary);
}

// ---------------------------------------------------------------------------------------------
// HiPer-Six (.SMT)

void TDBFHiPerSixMemo::CreateFile() {
  StartNewFile(64, 1, 16, 8);
  StoreLE32(FHeader.data() + 4, FBlockSize);
  std::memcpy(FHeader.data() + 8, "SIxMemo", 7);
  WriteFirstBlocks(kFoxHeaderSize);
}

void TDBFHiPerSixMemo::OpenFile() {
  ReadHeaderImage(16);
  OpenBlocks(static_cast<uint16_t>(LoadLE32(FHeader.data() + 4) & 0xFFFF), 1);
}

// The header area of a .SMT file is as long as a .FPT header.
void TDBFHiPerSixMemo::Clear() {
  ClearFrom(CeilDiv(kFoxHeaderSize, FBlockSize));
}

int32_t TDBFHiPerSixMemo::WritePayload(const TPayload& payload, int32_t& block) {
  OpenStream(FStream, FFileName);
  const int64_t bs = FBlockSize;
  const int64_t oldSize = CurrentFileSize();
  // A value starts at the file's end rounded up to a block, never inside the header.
  int64_t start = std::max(CeilDiv(oldSize, bs), CeilDiv(kFoxHeaderSize, bs));
  if (start * bs > MaxMemoFileSize) throw Exception(Format(SMemoFileTooLarge, {FFileName}));
  int32_t count = 0;
  int64_t newNext = 0;
  int64_t newSize = 0;
  try {
    // From the old end: zeros up to the value's block, then the value, written in one piece.
    StartFrame();
    if (start * bs > oldSize) {
      FBlock.assign(std::max<size_t>(FBlock.size(), static_cast<size_t>(bs)), 0);
      int64_t gap = start * bs - oldSize;
      while (gap > 0) {
        const int64_t n = std::min<int64_t>(gap, static_cast<int64_t>(FBlock.size()));
        WriteAll(FFrame, FBlock.data(), n);
        gap -= n;
      }
    }
    count = WritePayloadBytes(payload);
    newSize = oldSize + FFrame.Size();
    if (newSize > MaxMemoFileSize) throw Exception(Format(SMemoFileTooLarge, {FFileName}));
    newNext = CeilDiv(newSize, bs);
    WriteFrame(oldSize);
  } catch (...) {
    ValueFailed(oldSize);
    throw;
  }
  ValueWritten(oldSize, newSize, static_cast<uint32_t>(newNext));
  block = static_cast<int32_t>(start);
  return count;
}

void TDBFHiPerSixMemo::ReadValueInto(TCRBlobData& data, int32_t block, int32_t size, bool asBinary) {
  if (size <= 0) return;  // an empty value keeps no bytes (and may sit at the file's end)
  int64_t offset = CheckedBlockOffset(block);
  if (offset < 0) return;
  if (!InsideFile(offset + size)) {
    DataError(Format(SMemoValueTooLong, {block, size, FFileName}));
    return;
  }
  // The length is in the record: one read.
  int64_t n = ReadInto(offset, 0, size);
  AppendToBlob(data, FReadBuffer.data(), static_cast<size_t>(std::max<int64_t>(n, 0)), asBinary);
  TrimReadBuffer();
}

}  // namespace travo

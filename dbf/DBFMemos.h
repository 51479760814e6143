// Memo files: the companion file that holds a table's memo, blob and general values, one class
// per on-disk format (.DBT of dBase III, Clipper and dBase IV-VII, .FPT of FoxPro, .SMT of
// HiPer-Six). A record keeps only a reference (first block, and for HiPer-Six the length); the
// file is append-only: every value goes to fresh blocks after the used area.
//
// The memo file depends on its table only through TDBFMemoSettings, so the table passes what
// it needs (text encoding, open mode, IgnoreDataErrors) and both can be built and tested alone.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "platform/Streams.h"
#include "platform/Types.h"

namespace travo {

class Encoding;
class CodePageConverter;
class TBlob;
class TCRBlobData;
class Variant;
struct TVirtualValue;

// What the memo file takes from its table.
struct TDBFMemoSettings {
  // The table's text encoding; nullptr: the table has none, text is stored as UTF-8 (and read
  // as UTF-8, bytes that are not valid UTF-8 decoded as code page 1252).
  const Encoding* TextEncoding = nullptr;
  // Access and share mode used to open an existing memo file: the table file's own mode
  // (TDBFDBase.GetFileMode). CreateFile always creates read-write with no sharing.
  uint16_t OpenMode = fmOpenReadWrite | fmShareDenyWrite;
  // A damaged value (block or length outside the file, bad block header) reads as an empty
  // value instead of raising.
  bool IgnoreDataErrors = false;
};

// The memo formats, one per class below (the table's GetMemoFileClass picks one).
enum TDBFMemoFormat : uint8_t {
  mfdBaseIII,  // TDBFMemoFile
  mfClipper,   // TDBFClipperMemo
  mfdBaseIV,   // TDBFIVMemo (dBase IV, V, VII)
  mfFoxPro,    // TDBFFoxProMemo (FoxPro 2, Visual FoxPro, Codebase)
  mfHiPerSix,  // TDBFHiPerSixMemo
};

// Largest memo file the formats address: block numbers and offsets are kept below 2^31 bytes
// so that every other writer can still read the file. Writes that would pass it are refused.
constexpr int64_t MaxMemoFileSize = 0x7FFFFFFF;

// The dBase III memo file (.DBT, 512-byte blocks, values ended by 0x1A 0x1A) and the base of
// every format.
class TDBFMemoFile {
 public:
  virtual ~TDBFMemoFile();
  TDBFMemoFile(const TDBFMemoFile&) = delete;
  TDBFMemoFile& operator=(const TDBFMemoFile&) = delete;

  // Create(table, file name, create new). With createNew the file is created (or truncated) and
  // its header written (CreateFile); otherwise the existing file is opened with
  // settings.OpenMode and not read: the caller calls OpenFile next. File errors come from the
  // stream layer (EFOpenError / EFCreateError).
  static std::unique_ptr<TDBFMemoFile> Create(TDBFMemoFormat format,
                                              const TDBFMemoSettings& settings,
                                              const std::string& fileName, bool createNew);
  // The same over a stream the caller supplies (a memory stream for building a file in
  // memory, or tests); with createNew the stream's contents are replaced by a new header.
  static std::unique_ptr<TDBFMemoFile> CreateOnStream(TDBFMemoFormat format,
                                                      const TDBFMemoSettings& settings,
                                                      std::unique_ptr<TStream> stream,
                                                      const std::string& fileName,
                                                      bool createNew);

  // Creates (or truncates) the file read-write with no sharing, sets the block size and writes
  // the header block(s).
  virtual void CreateFile();
  // Reads the header: BlockSize, the buffer and NextFreeBlock.
  virtual void OpenFile();
  // Empties the file: next free block reset, header written, file cut to the header's blocks.
  virtual void Clear();
  // Appends the value stored at `block` to the blob. `size` is the value's length kept in the
  // record (used by HiPer-Six only). asBinary appends the stored bytes untouched; otherwise the
  // whole value is converted from the table's encoding to UTF-8 in one piece. The blob's Cached
  // flag is off while reading and restored afterwards, also on failure.
  // A block or length outside the file raises (IgnoreDataErrors: the blob receives nothing).
  void ReadValue(TBlob& blob, int32_t block, int32_t size, bool asBinary);
  // The same, appending to blob contents directly (no rollback copy, no Cached flag): what
  // ReadValue appends to its blob's contents. The table refills the contents of a blob it hands
  // out again through it.
  virtual void ReadValueInto(TCRBlobData& data, int32_t block, int32_t size, bool asBinary);
  // The text ReadValueInto would append for the value (asBinary false), in `text` instead of
  // blob contents: its UTF-8 bytes replace what `text` held, whose buffer the caller reuses.
  // Errors as ReadValueInto's (IgnoreDataErrors: `text` left empty).
  void ReadValueText(std::string& text, int32_t block, int32_t size);
  // The value's stored bytes, untouched, in `bytes` (its buffer reused as ReadValueText's).
  void ReadStoredBytes(std::string& bytes, int32_t block, int32_t size);
  // Appends a value (ValueType 3-6 of TVirtualValue with its Variant); returns the number of
  // value bytes written and the value's first block in `block`. Text is stored in the table's
  // encoding (UTF-8 where it has none), in a binary field as in a text one. Values go at the
  // end of the file rounded up to a block (a header naming another next free block is damage,
  // never followed); the header, written last, then names the block after the value, so a
  // failure leaves it at its old next free block.
  int32_t WriteValue(uint8_t valueType, const Variant& value, int32_t& block);
  // The same for a TVirtualValue (its ValueType and Value).
  int32_t WriteValue(const TVirtualValue& value, int32_t& block);
  // The same for bytes already in stored form (ReadStoredBytes of a file of the same format),
  // written as they are: what WriteValue writes for them as a binary value, without a Variant.
  int32_t WriteStoredValue(std::span<const uint8_t> bytes, int32_t& block);

  // Writes while the table holds the file alone for a statement (its share mode keeps other
  // writers out): the file's size is taken from the last write instead of being asked for,
  // values that follow one another are collected and written together (up to 64 KB at a time,
  // and before any value is read back), and the header image, which only names the next free
  // block, is written once by EndHeldWrites when the statement ends. The table calls
  // FlushTail / EndHeldWrites before its header counts records that refer to the values.
  void BeginHeldWrites();
  void EndHeldWrites();
  // Writes the values held back (none: nothing).
  void FlushTail();
  // Ends held writes without writing the header image (a rollback puts the old one back).
  void DropHeldWrites();
  // What held writes keep in memory (the header image, the next free block, where the values
  // held back go), so that an undo point inside a transaction gives it back along with the
  // file; the values held back themselves are given back as read from the file (`tail`), where
  // FlushTail wrote them.
  struct THeldState {
    TBytes Header;
    int32_t NextFreeBlock = 0;
    bool Held = false;
    int64_t HeldSize = -1;
    bool HeaderPending = false;
    int64_t TailStart = 0;
    int64_t TailSize = 0;
  };
  THeldState SaveHeldState() const;
  void RestoreHeldState(const THeldState& state, TBytes tail);
  bool HeaderPending() const { return FHeaderPending || !FTail.empty(); }
  // The file's size: the one the last write left while writes are held, else the stream's.
  int64_t CurrentFileSize();

  // Opened denying nobody, the file may be appended to, or cut back and filled again (a
  // rollback), by other writers at any moment. The table gives, before each value it reads,
  // the ReadStamp its stream had once the record referring to the value was read (0: unknown);
  // the next value read takes it. Bytes read ahead then serve a value only when they were read
  // after its record, so they are never older than the reference, and a block is read ahead
  // only for records read from one block of the table (a scan); others read their value alone.
  void SetRecordStamp(uint64_t stamp) { FRecordStamp = stamp; }

  // Frees the stream and empties both buffers. Idempotent.
  void CloseFile();
  // Makes written data durable (fsync of a file stream).
  void Flush();

  TDBFMemoFormat MemoFormat() const { return FFormat; }
  const TDBFMemoSettings& Settings() const { return FSettings; }
  void SetSettings(const TDBFMemoSettings& settings) { FSettings = settings; }
  const std::string& FileName() const { return FFileName; }
  uint16_t BlockSize() const { return FBlockSize; }
  uint32_t BufferSize() const { return FBufferSize; }
  int32_t NextFreeBlock() const { return FNextFreeBlock; }
  // The next free block as the header image holds it (where the next value goes, unless the
  // header is damaged).
  int32_t HeaderNextFreeBlock() const;
  const TBytes& Header() const { return FHeader; }
  TStream* Stream() const { return FStream.get(); }
  bool IsOpen() const { return FStream != nullptr; }

 protected:
  // What a write stores: a value converted as WriteValue says, or bytes already in stored form.
  struct TPayload {
    uint8_t ValueType = 0;
    const Variant* Value = nullptr;  // nullptr: Stored is the payload
    std::span<const uint8_t> Stored;
  };

  TDBFMemoFile(TDBFMemoFormat format, const TDBFMemoSettings& settings, std::string fileName);
  // Appends the payload in the format's frame; WriteValue and WriteStoredValue come here.
  virtual int32_t WritePayload(const TPayload& payload, int32_t& block);
  // Second phase of Create: create or open the stream (virtual CreateFile runs here).
  void Init(std::unique_ptr<TStream> stream, bool createNew);

  // Writes the value's bytes at the frame's position; returns the count.
  int32_t WriteValueBytes(uint8_t valueType, const Variant& value);
  // The same for a payload: its value's bytes, or its stored bytes as they are.
  int32_t WritePayloadBytes(const TPayload& payload);
  // Appends bytes read from the file to the blob: untouched, or converted whole to UTF-8.
  void AppendToBlob(TCRBlobData& blob, const uint8_t* data, size_t count, bool asBinary) const;
  // Writes zeros from `length` up to the block boundary into the frame; returns the blocks used.
  int64_t PadToBlock(int64_t length);
  // A value is put together in FFrame (block header, bytes, padding) and written in one piece
  // at `offset` by WriteFrame.
  void StartFrame();
  void WriteFrame(int64_t offset);
  // While writes are held: room for `size` bytes to be written at `offset` at the end of the
  // values held back (those before are written first unless the new bytes follow them),
  // zero-filled; the caller flushes once they reach kTailBytes.
  uint8_t* HeldFrame(int64_t offset, int64_t size);
  // The bytes a payload is stored as when they are its own (stored bytes, text kept as it is, a
  // byte array); false: the value is converted or read piece by piece (WriteValueBytes).
  bool OwnBytes(const TPayload& payload, std::span<const uint8_t>& bytes);
  // The end of a value's write: the size and the next free block, and the header image
  // written (or left pending while writes are held). A failed value cuts the file back.
  void ValueWritten(int64_t oldSize, int64_t newSize, uint32_t nextFree);
  void ValueFailed(int64_t oldSize);
  // Whether the text encoding stores ASCII as it is (DBFEncodingKeepsAscii), kept per encoding.
  bool KeepsAscii();

  // The frame shared by every block-header format: value at the file's end rounded up to a
  // block, the header image rewritten last. headerSize: bytes of the block header (0: none); endMarker: 0x1A 0x1A
  // of dBase III. WriteBlockHeader fills a block header for the given value length.
  int32_t WriteFramed(const TPayload& payload, int32_t& block, size_t headerSize, bool endMarker);
  virtual void FillBlockHeader(uint8_t* header, uint32_t valueLength) const;

  // Header helpers: the next free block in the image (little-endian; FoxPro big-endian).
  virtual uint32_t LoadNextFree() const;
  virtual void StoreNextFree(uint32_t block);
  void WriteHeaderImage();
  // Opens: reads `count` header bytes into Header ("Error opening memo file %s" when short).
  void ReadHeaderImage(size_t count);
  // Writes `count` bytes of a fresh first block (the header image followed by zeros).
  void WriteFirstBlocks(size_t count);
  // The block size, and the write buffer of bufferBlocks blocks.
  void SetBlockSize(uint16_t blockSize, uint32_t bufferBlocks);
  // OpenFile's common end, after ReadHeaderImage: the block size the header gives (0 is refused)
  // and the next free block the header holds.
  void OpenBlocks(uint16_t blockSize, uint32_t bufferBlocks);
  // CreateFile's common start: the stream created (or emptied), the block size set and a zeroed
  // header image of headerSize bytes holding firstFree as the next free block.
  void StartNewFile(uint16_t blockSize, uint32_t bufferBlocks, size_t headerSize,
                    uint32_t firstFree);
  // Clear with values starting at block firstFree: the file is cut to the blocks before it.
  void ClearFrom(int64_t firstFree);

  // Damage handling: raises Exception(message), or with IgnoreDataErrors returns false so that
  // the caller ends the value (the blob left empty).
  bool DataError(const std::string& message) const;
  // Checks that block lies inside the file; returns its offset, or -1 (ignored error).
  int64_t CheckedBlockOffset(int32_t block);

  // The file size is kept, not asked of the file for every value: it is read when the file is
  // opened or created and after every change made through this object, and read again
  // whenever a value seems to reach past it (another writer may have appended since).
  void RefreshFileSize();
  // True when the first `end` bytes lie inside the file.
  bool InsideFile(int64_t end);
  // Reads up to `count` bytes at `offset` into FReadBuffer (from index `at`), asking no more
  // than the known file holds so that one system call serves; returns the bytes read.
  int64_t ReadInto(int64_t offset, size_t at, int64_t count);
  // True when [offset, offset + count) is in FAhead, which is refilled here when reads move
  // forward through the file (as a scan of values written one after another does).
  bool ReadAhead(int64_t offset, int64_t count);
  // A block header and the start of its value in one read: at least `headerSize` bytes when
  // the file has them, up to the read-ahead; returns the bytes read.
  int64_t ReadBlockStart(int64_t offset, size_t headerSize);
  // The same for a value with an 8-byte block header at `block`: returns the block's offset and
  // the bytes read in `have`, or -1 (the error ignored) when the block lies outside the file or
  // the header is cut short (shortRead: the message, given the bytes read and wanted).
  int64_t ReadHeadedBlock(int32_t block, const char* shortRead, int64_t& have);
  // ReadValueText and ReadStoredBytes: the value read into `sink` instead of blob contents.
  void ReadValueToSink(std::string& sink, int32_t block, int32_t size, bool asBinary);
  // Gives back a buffer grown for one very long value.
  void TrimReadBuffer();
  // Completes a value whose block header and first `have` bytes ReadBlockStart read: `total`
  // bytes from `offset`, header included; the value bytes go to the blob.
  void AppendValueRead(TCRBlobData& data, int64_t offset, int64_t have, uint64_t total, bool asBinary);

  TDBFMemoFormat FFormat;
  TDBFMemoSettings FSettings;
  TBytes FHeader;  // image of the file header; its first four bytes are the next free block
  TBytes FBlock;   // read/write buffer
  uint32_t FBufferSize = 0;
  uint16_t FBlockSize = 512;
  int32_t FNextFreeBlock = 0;
  int64_t FFileSize = -1;  // -1: not read yet
  TBytes FReadBuffer;      // the bytes of the value being read
  // Text of a single-byte code page converted for AppendToBlob, kept for the next value, and the
  // converter of the encoding it was chosen for.
  mutable std::string FTextBuffer;
  mutable const Encoding* FTextEncoding = nullptr;
  mutable const CodePageConverter* FTextConverter = nullptr;
  mutable bool FTextKeepsAscii = false;
  mutable bool FTextSinglePage = false;
  // ReadValueText: the string AppendToBlob appends to instead of the blob.
  std::string* FTextSink = nullptr;
  // Bytes read ahead: FAhead[0 .. FAheadLength) from file offset FAheadStart, read while the
  // stream's change stamp was FAheadStamp (0: none). FAheadNext: where the last read ended.
  TBytes FAhead;
  int64_t FAheadStart = 0;
  int64_t FAheadLength = 0;
  uint64_t FAheadStamp = 0;
  int64_t FAheadNext = 0;
  // Shared reading: the stamp SetRecordStamp gave for the next value, those of the value being
  // read and of the one before, and the stream's ReadStamp once FAhead was read.
  uint64_t FRecordStamp = 0;
  uint64_t FValueStamp = 0;
  uint64_t FPrevValueStamp = 0;
  uint64_t FAheadReadStamp = 0;
  TMemoryStream FFrame;  // the value being written (capacity kept between values)
  bool FHeld = false;            // BeginHeldWrites .. EndHeldWrites
  int64_t FHeldSize = -1;        // the file's size after the last held write; -1: ask the file
  bool FHeaderPending = false;   // the header image is newer than the file's
  bool FAsciiChecked = false;
  bool FKeepsAscii = false;
  const Encoding* FAsciiCheckedEncoding = nullptr;
  TBytes FTail;                  // values held back, for file offset FTailStart on
  int64_t FTailStart = 0;
  std::string FFileName;
  std::unique_ptr<TStream> FStream;
};

// Clipper (.DBT, 512-byte blocks): block header FF FF 80 00 + total length (value + 8).
class TDBFClipperMemo : public TDBFMemoFile {
 public:
  void ReadValueInto(TCRBlobData& data, int32_t block, int32_t size, bool asBinary) override;

 protected:
  friend class TDBFMemoFile;
  using TDBFMemoFile::TDBFMemoFile;
  int32_t WritePayload(const TPayload& payload, int32_t& block) override;
  void FillBlockHeader(uint8_t* header, uint32_t valueLength) const override;
};

// dBase IV, V and VII (.DBT): block size in the header (1024 for new files), block header
// FF FF 08 00 + total length (value + 8).
class TDBFIVMemo : public TDBFMemoFile {
 public:
  void CreateFile() override;
  void OpenFile() override;
  void ReadValueInto(TCRBlobData& data, int32_t block, int32_t size, bool asBinary) override;

 protected:
  friend class TDBFMemoFile;
  using TDBFMemoFile::TDBFMemoFile;
  int32_t WritePayload(const TPayload& payload, int32_t& block) override;
  void FillBlockHeader(uint8_t* header, uint32_t valueLength) const override;
};

// FoxPro 2, Visual FoxPro and Codebase (.FPT, big-endian): block size in the header (64 for new
// files), block header = type (written as 1) + value length.
class TDBFFoxProMemo : public TDBFMemoFile {
 public:
  void CreateFile() override;
  void OpenFile() override;
  void Clear() override;
  void ReadValueInto(TCRBlobData& data, int32_t block, int32_t size, bool asBinary) override;
  // The type word of the last value ReadValue read (other writers use 0 picture, 1 text,
  // 2 object); with SetNextTypeWord a copy (PACK) can keep the stored type.
  uint32_t LastTypeWord() const { return FLastTypeWord; }
  // The type word of the next value written; it returns to 1 after that write.
  void SetNextTypeWord(uint32_t typeWord) { FNextTypeWord = typeWord; }

 protected:
  friend class TDBFMemoFile;
  using TDBFMemoFile::TDBFMemoFile;
  int32_t WritePayload(const TPayload& payload, int32_t& block) override;
  void FillBlockHeader(uint8_t* header, uint32_t valueLength) const override;
  uint32_t LoadNextFree() const override;
  void StoreNextFree(uint32_t block) override;

 private:
  uint32_t FLastTypeWord = 1;
  uint32_t FNextTypeWord = 1;
};

// HiPer-Six (.SMT, "SIxMemo" header, 64-byte blocks): no block header, the length is in the
// record; a value starts at the file's end rounded up to a block.
class TDBFHiPerSixMemo : public TDBFMemoFile {
 public:
  void CreateFile() override;
  void OpenFile() override;
  void Clear() override;
  void ReadValueInto(TCRBlobData& data, int32_t block, int32_t size, bool asBinary) override;

 protected:
  friend class TDBFMemoFile;
  using TDBFMemoFile::TDBFMemoFile;
  int32_t WritePayload(const TPayload& payload, int32_t& block) override;
};

}  // namespace travo

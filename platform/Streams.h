// Byte streams: the abstract stream, the file stream over a POSIX descriptor with Windows-style
// access and share modes, and the growable memory streams. Positions and sizes are 64-bit.
// Nothing is buffered or cached: every Read and Write is one explicit transfer at the position.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "platform/Types.h"

namespace travo {

enum TSeekOrigin : uint8_t { soBeginning = 0, soCurrent = 1, soEnd = 2 };

// Open modes, combined with one share mode by bitwise or (fmOpenReadWrite | fmShareDenyWrite).
constexpr uint16_t fmOpenRead = 0x0000;
constexpr uint16_t fmOpenWrite = 0x0001;
constexpr uint16_t fmOpenReadWrite = 0x0002;
constexpr uint16_t fmExclusive = 0x0004;  // with fmCreate: fail when the file exists
constexpr uint16_t fmCreate = 0xFF00;     // create, or truncate an existing file; read-write

// Share modes: what other open streams of the same file (in this or another process) may do.
// fmShareCompat is the same as fmShareExclusive.
constexpr uint16_t fmShareCompat = 0x0000;
constexpr uint16_t fmShareExclusive = 0x0010;
constexpr uint16_t fmShareDenyWrite = 0x0020;
constexpr uint16_t fmShareDenyRead = 0x0030;
constexpr uint16_t fmShareDenyNone = 0x0040;

// The message of a refused share mode (EFOpenError / EFCreateError text, and SysErrorMessage of
// kSharingViolation).
constexpr const char* kSharingViolationMessage =
    "The file is in use by another open stream with a conflicting share mode";
// The error code (outside the errno range) that DeleteFile, RenameFile and ReplaceFile report
// for a file that an open stream holds; SysErrorMessage gives kSharingViolationMessage for it.
constexpr int kSharingViolation = 0x7020;

// Holds off fork() in this process while the lock is held. A descriptor carrying share-mode
// locks that no stream has registered (the claim of DeleteFile, RenameFile, ReplaceFile and
// WriteFileAtomically) is held under it, so that no child inherits the locks and keeps them after
// the parent is done.
// Nothing that locks another mutex may run under it.
std::unique_lock<std::mutex> HoldOffFork();

// The abstract byte stream.
class TStream {
 public:
  virtual ~TStream() = default;
  TStream() = default;
  TStream(const TStream&) = delete;
  TStream& operator=(const TStream&) = delete;

  // Reads up to count bytes at the position and advances it; returns the count read (0 at the end,
  // or for count <= 0). An I/O failure of the system raises EReadError.
  virtual int64_t Read(void* buffer, int64_t count) = 0;
  // Writes count bytes at the position (past the end the stream grows, a gap reads as zeros);
  // returns the count written. An I/O failure of the system raises EWriteError.
  virtual int64_t Write(const void* buffer, int64_t count) = 0;
  // Moves the position and returns it; a target before the start leaves the position unchanged
  // and returns -1. Positions past the end are allowed.
  virtual int64_t Seek(int64_t offset, TSeekOrigin origin) = 0;
  // Sets the size: truncates, or extends with zeros. A position past the new end moves to it.
  virtual void SetSize(int64_t newSize) = 0;
  virtual int64_t Size();
  // Makes written data durable where that means anything (file streams: fsync).
  virtual void Flush() {}

  int64_t Position() { return Seek(0, soCurrent); }
  void SetPosition(int64_t position);

  // Read or write exactly count bytes: a short count raises EReadError "Stream read error"
  // (followed by the bytes expected, the offset, the file's name and the bytes read) /
  // EWriteError "Stream write error".
  void ReadBuffer(void* buffer, int64_t count);
  void WriteBuffer(const void* buffer, int64_t count);

  // Copies count bytes from the source's position; count <= 0 copies the whole source from its
  // start. Returns the count copied; a short source raises EReadError.
  int64_t CopyFrom(TStream& source, int64_t count);

  // A stamp unique among the streams of the process, renewed by every write and size change of
  // a file stream (only): bytes of the file read ahead under one stamp are current, as far as
  // this stream's own changes go, while the stamp stays.
  uint64_t ChangeStamp() const { return stamp_; }
  // Another stream or process may have changed the file meanwhile (its share mode was let go):
  // a new stamp, so that nothing known under the old one is taken for current.
  void ChangedElsewhere() { Changed(); }
  // A stamp from the same sequence taken when the last read of a file stream (only) ended: 0
  // before the first. Bytes another stream reads under a later stamp were read after it.
  uint64_t ReadStamp() const { return readStamp_; }

 protected:
  void Changed() { stamp_ = NextStamp(); }
  void WasRead() { readStamp_ = NextStamp(); }

 private:
  static uint64_t NextStamp();
  uint64_t stamp_ = NextStamp();
  uint64_t readStamp_ = 0;
};

// A file opened with an access mode and a share mode. Share modes are open-file-description locks
// on four marker bytes far beyond any data, so two streams conflict exactly as two Windows handles
// would: every stream publishes its access and what it denies, and an open that meets a conflict
// fails. The locks are advisory (only streams of this kind honour them); no byte range of the
// data is ever locked. On a file system without lock support the share mode is not enforced.
class TFileStream : public TStream {
 public:
  // Opens (or with fmCreate creates) the file; failures raise EFOpenError
  // "Cannot open file "%s". %s" or EFCreateError "Cannot create file "%s". %s" with the system
  // message. fmOpenWrite opens the descriptor for reading too (the share lock needs it).
  // `rights` are the permission bits of a created file (before the umask).
  TFileStream(const std::string& fileName, uint16_t mode, uint32_t rights = 0666);
  ~TFileStream() override;

  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  void SetSize(int64_t newSize) override;
  int64_t Size() override;
  void Flush() override;  // fsync; a failure raises EWriteError
  // Has the system start writing what was written to the disk, without waiting: a Flush that
  // comes later, once other work is done, waits for less. Advisory only.
  void StartWriteBack();
  // For a file read and written a page here and a page there: the system reads no further
  // than asked. Besides sparing reads nobody wants, this keeps the file's cached pages small,
  // and a small write into a large cached page costs several times as much. Advisory only.
  void AdviseRandomAccess();
  // How many bytes of the file the system holds in memory (whole pages), or -1 when it cannot
  // tell (a kernel older than 6.5).
  int64_t CachedBytes();

  // A stream kept open while its owner is idle publishes no share mode (it keeps nobody out):
  // ReleaseShareMode takes it away, RetakeShareMode publishes it again as the open did and
  // gives 0, or kSharingViolation or an errno (then nothing is published).
  void ReleaseShareMode();
  int RetakeShareMode();
  // Holds the file alone from here on, keeping what the open published meanwhile: 0, or
  // kSharingViolation when another stream has it open (the share mode stays as it was).
  int HoldAlone();
  // The same for another opening's mode over this descriptor (a writer's descriptor taken up
  // by a reader publishes what a reader does); a mode that writes needs a descriptor that does.
  int RetakeShareMode(uint16_t mode);

  const std::string& FileName() const { return fileName_; }
  int Handle() const { return fd_; }  // -1 in a forked child (see below)
  uint16_t Mode() const { return mode_; }

 private:
  friend class TFileStreamRegistry;
  // A forked child does not inherit open file streams: it closes its copy of the descriptor, and
  // any later use of the stream raises EStreamError.
  void DetachAfterFork();
  void CheckOpen() const;

  std::string fileName_;
  uint16_t mode_ = 0;
  int fd_ = -1;
  int64_t position_ = 0;
};

// A growable stream in memory; reads past the end return 0 bytes, writes past the end grow it.
class TMemoryStream : public TStream {
 public:
  TMemoryStream() = default;

  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  void SetSize(int64_t newSize) override;
  int64_t Size() override { return static_cast<int64_t>(data_.size()); }

  uint8_t* Memory() { return data_.data(); }
  const uint8_t* Memory() const { return data_.data(); }
  void Clear();

  // Replaces the contents with the whole source (read from its start); position 0.
  void LoadFromStream(TStream& source);
  // Writes the whole contents to the destination at its position.
  void SaveToStream(TStream& destination);
  // Reads the whole file (opened read-only, deny-write).
  void LoadFromFile(const std::string& fileName);
  // Writes the contents as the file by an atomic replace (WriteFileAtomically): a crash or a
  // failure leaves either the old file or the new one, never a half-written file.
  void SaveToFile(const std::string& fileName);

 protected:
  TBytes data_;
  int64_t position_ = 0;
};

// A memory stream over a byte array given at creation and read back with Bytes().
class TBytesStream : public TMemoryStream {
 public:
  TBytesStream() = default;
  explicit TBytesStream(TBytes bytes) { data_ = std::move(bytes); }

  // The contents, exactly Size() bytes.
  const TBytes& Bytes() const { return data_; }
  TBytes TakeBytes();  // moves the contents out; the stream is empty afterwards
};

}  // namespace travo

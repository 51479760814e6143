#include "platform/Streams.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <span>
#include <stdexcept>
#include <unordered_set>
#include <vector>

#include "platform/Exceptions.h"
#include "platform/FileSystem.h"
#include "platform/Format.h"
#include "platform/Threads.h"

namespace travo {

namespace {

constexpr int64_t kMaxTransfer = int64_t{1} << 30;  // one system call moves at most this much
constexpr int64_t kCopyBufferSize = int64_t{1} << 20;

// The new position of a seek, or -1 when it would be negative or overflow.
int64_t SeekTarget(int64_t base, int64_t offset) {
  if (offset > 0 && base > std::numeric_limits<int64_t>::max() - offset) return -1;
  int64_t target = base + offset;
  return target < 0 ? -1 : target;
}

[[noreturn]] void RaiseOpenError(bool creating, const std::string& fileName, int error) {
  if (creating) {
    throw EFCreateError(
        Format("Cannot create file \"%s\". %s", {fileName, SysErrorMessage(error)}));
  }
  throw EFOpenError(Format("Cannot open file \"%s\". %s", {fileName, SysErrorMessage(error)}));
}

}  // namespace

// The open file streams of the process. A forked child closes its copies of their descriptors, as
// a Windows child process inherits no handle of the driver: otherwise the child would keep the
// files' share-mode locks (they belong to the open file description both processes share) after
// the parent has closed them, and a stream used in both processes would race.
class TFileStreamRegistry {
 public:
  static TFileStreamRegistry& Instance() {
    static TNoDestructor<TFileStreamRegistry> registry;
    return *registry.get();
  }
  // The lock that fork() waits for (see HoldOffFork).
  std::mutex& Mutex() { return mutex_; }
  // The caller holds Mutex().
  void AddLocked(TFileStream* stream) { streams_.insert(stream); }
  void RemoveAndClose(TFileStream* stream) {
    std::lock_guard<std::mutex> lock(mutex_);
    streams_.erase(stream);
    if (stream->fd_ >= 0) close(stream->fd_);  // closing releases the share-mode locks
    stream->fd_ = -1;
  }

  TFileStreamRegistry()
      : forkHandler_([this] { mutex_.lock(); }, [this] { mutex_.unlock(); },
                     [this] {
                       for (TFileStream* stream : streams_) stream->DetachAfterFork();
                       mutex_.unlock();
                     }) {}

 private:
  std::mutex mutex_;
  std::unordered_set<TFileStream*> streams_;
  TForkHandler forkHandler_;  // last: registered once the set and the lock exist
};

std::unique_lock<std::mutex> HoldOffFork() {
  return std::unique_lock<std::mutex>(TFileStreamRegistry::Instance().Mutex());
}

// TStream ---------------------------------------------------------------------------------------

int64_t TStream::Size() {
  int64_t position = Seek(0, soCurrent);
  int64_t size = Seek(0, soEnd);
  Seek(position, soBeginning);
  return size;
}

void TStream::SetPosition(int64_t position) {
  if (position < 0 || Seek(position, soBeginning) != position) {
    throw EStreamError(Format("Invalid stream position %d", {position}));
  }
}

void TStream::ReadBuffer(void* buffer, int64_t count) {
  if (count < 0) throw EReadError("Stream read error");
  if (count == 0) return;
  const int64_t n = Read(buffer, count);
  if (n == count) return;
  // Where the read was and what came, with the file's name when the stream has one: the
  // message alone must tell which file is short, and where.
  const int64_t got = std::max<int64_t>(n, 0);
  const int64_t at = Position() - got;
  if (const auto* file = dynamic_cast<const TFileStream*>(this))
    throw EReadError(Format("Stream read error: %d bytes expected at offset %d of %s, %d read",
                            {count, at, file->FileName(), got}));
  throw EReadError(
      Format("Stream read error: %d bytes expected at offset %d, %d read", {count, at, got}));
}

void TStream::WriteBuffer(const void* buffer, int64_t count) {
  if (count < 0 || (count > 0 && Write(buffer, count) != count)) {
    throw EWriteError("Stream write error");
  }
}

uint64_t TStream::NextStamp() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

int64_t TStream::CopyFrom(TStream& source, int64_t count) {
  if (count <= 0) {
    source.SetPosition(0);
    count = source.Size();
  }
  std::vector<uint8_t> buffer(static_cast<size_t>(std::min(count, kCopyBufferSize)));
  int64_t remaining = count;
  while (remaining > 0) {
    int64_t n = std::min(remaining, kCopyBufferSize);
    source.ReadBuffer(buffer.data(), n);
    WriteBuffer(buffer.data(), n);
    remaining -= n;
  }
  return count;
}

// TFileStream -----------------------------------------------------------------------------------

TFileStream::TFileStream(const std::string& fileName, uint16_t mode, uint32_t rights)
    : fileName_(fileName), mode_(mode) {
  const bool creating = (mode & fmCreate) == fmCreate;
  const uint16_t access = creating ? fmOpenReadWrite : static_cast<uint16_t>(mode & 0x0003);
  const uint16_t share = mode & 0x00F0;
  if (access == 0x0003 || share > fmShareDenyNone) RaiseOpenError(creating, fileName, EINVAL);

  // The descriptor is always readable: the share-mode lock needs it (F_RDLCK).
  int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (access == fmOpenRead ? O_RDONLY : O_RDWR);
  if (creating) flags |= O_CREAT | ((mode & fmExclusive) ? O_EXCL : 0);
  // No O_TRUNC: a file another stream holds must not be cut before its share mode is checked.
  // No fork between open and registration: the child would keep an unregistered copy of the
  // descriptor, and with it the share-mode locks after this stream has closed.
  TFileStreamRegistry& registry = TFileStreamRegistry::Instance();
  std::unique_lock<std::mutex> forkGuard(registry.Mutex());
  int fd;
  do {
    fd = open(fileName.c_str(), flags, static_cast<mode_t>(rights));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) RaiseOpenError(creating, fileName, errno);
  fd_ = fd;

  auto fail = [&](int error) {
    close(fd_);
    fd_ = -1;
    RaiseOpenError(creating, fileName, error);
  };
  struct stat st {};
  if (fstat(fd_, &st) != 0) fail(errno);
  if (S_ISDIR(st.st_mode)) fail(EISDIR);
  if (!S_ISREG(st.st_mode)) fail(ENODEV);

  int rc = RetakeShareMode();
  if (rc != 0) fail(rc);
  // The name may have been given to another file between the open and the share mode (a
  // rebuilt table put in place, its holder gone since): the file held must be the one named.
  for (int attempt = 0;; ++attempt) {
    struct stat named {};
    if (stat(fileName.c_str(), &named) == 0 && named.st_dev == st.st_dev &&
        named.st_ino == st.st_ino)
      break;
    if (attempt >= 100) fail(EBUSY);
    close(fd_);
    do {
      fd_ = open(fileName.c_str(), flags, static_cast<mode_t>(rights));
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) RaiseOpenError(creating, fileName, errno);
    if (fstat(fd_, &st) != 0) fail(errno);
    if (!S_ISREG(st.st_mode)) fail(ENODEV);
    rc = RetakeShareMode();
    if (rc != 0) fail(rc);
  }
  if (creating && st.st_size != 0 && ftruncate(fd_, 0) != 0) fail(errno);
  // Regular files ignore O_NONBLOCK; clear it anyway so that nothing depends on it.
  fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
  try {
    registry.AddLocked(this);
  } catch (...) {
    close(fd_);
    fd_ = -1;
    throw;
  }
}

void TFileStream::ReleaseShareMode() {
  if (fd_ >= 0) travo::ReleaseShareMode(fd_);
}

int TFileStream::RetakeShareMode() { return RetakeShareMode(mode_); }

int TFileStream::RetakeShareMode(uint16_t mode) {
  CheckOpen();
  auto accessOf = [](uint16_t m) {
    return (m & fmCreate) == fmCreate ? static_cast<uint16_t>(fmOpenReadWrite)
                                      : static_cast<uint16_t>(m & 0x0003);
  };
  const uint16_t access = accessOf(mode);
  if (access != fmOpenRead && accessOf(mode_) == fmOpenRead) return EBADF;
  const uint16_t share = mode & 0x00F0;
  const bool denyRead =
      share == fmShareCompat || share == fmShareExclusive || share == fmShareDenyRead;
  const bool denyWrite =
      share == fmShareCompat || share == fmShareExclusive || share == fmShareDenyWrite;
  return AcquireShareMode(fd_, access != fmOpenWrite, access != fmOpenRead, denyRead, denyWrite);
}

int TFileStream::HoldAlone() {
  CheckOpen();
  const uint16_t share = mode_ & 0x00F0;
  const bool deniesRead =
      share == fmShareCompat || share == fmShareExclusive || share == fmShareDenyRead;
  const bool deniesWrite =
      share == fmShareCompat || share == fmShareExclusive || share == fmShareDenyWrite;
  return AddShareDenials(fd_, !deniesRead, !deniesWrite);
}

TFileStream::~TFileStream() {
  // Unregister and close as one step: a child forked in between would keep the descriptor.
  TFileStreamRegistry::Instance().RemoveAndClose(this);
}

void TFileStream::DetachAfterFork() {
  if (fd_ >= 0) close(fd_);  // the parent's description, and its locks, stay with the parent
  fd_ = -1;
}

void TFileStream::CheckOpen() const {
  if (fd_ < 0) {
    throw EStreamError(Format(
        "The file \"%s\" was opened by the parent of this forked process; open it again",
        {fileName_}));
  }
}

int64_t TFileStream::Read(void* buffer, int64_t count) {
  CheckOpen();
  if (count <= 0) return 0;
  count = std::min(count, std::numeric_limits<int64_t>::max() - position_);
  auto* out = static_cast<uint8_t*>(buffer);
  int64_t done = 0;
  while (done < count) {
    ssize_t n = pread(fd_, out + done, static_cast<size_t>(std::min(count - done, kMaxTransfer)),
                      static_cast<off_t>(position_ + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      throw EReadError(Format("Stream read error. %s: %s", {SysErrorMessage(error), fileName_}));
    }
    if (n == 0) break;  // end of file
    done += n;
  }
  position_ += done;
  WasRead();
  return done;
}

int64_t TFileStream::Write(const void* buffer, int64_t count) {
  CheckOpen();
  if (count <= 0) return 0;
  Changed();
  if ((mode_ & fmCreate) != fmCreate && (mode_ & 0x0003) == fmOpenRead) {
    throw EWriteError(Format("Stream write error. The file is open for reading only: %s",
                             {fileName_}));
  }
  if (position_ > std::numeric_limits<int64_t>::max() - count) {
    throw EWriteError(Format("Stream write error. %s: %s", {SysErrorMessage(EFBIG), fileName_}));
  }
  const auto* in = static_cast<const uint8_t*>(buffer);
  int64_t done = 0;
  while (done < count) {
    ssize_t n = pwrite(fd_, in + done, static_cast<size_t>(std::min(count - done, kMaxTransfer)),
                       static_cast<off_t>(position_ + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int error = n < 0 ? errno : ENOSPC;
      position_ += done;
      throw EWriteError(Format("Stream write error. %s: %s", {SysErrorMessage(error), fileName_}));
    }
    done += n;
  }
  position_ += done;
  return done;
}

int64_t TFileStream::Seek(int64_t offset, TSeekOrigin origin) {
  int64_t base = origin == soBeginning ? 0 : origin == soCurrent ? position_ : Size();
  int64_t target = SeekTarget(base, offset);
  if (target >= 0) position_ = target;
  return target;
}

int64_t TFileStream::Size() {
  CheckOpen();
  // The end offset rather than fstat: asking for the file's status makes the kernel stamp the
  // next write with a fine-grained time, an inode update per write. Reads and writes are
  // positional, so the descriptor's own offset is not used.
  const off_t end = lseek(fd_, 0, SEEK_END);
  if (end < 0) {
    int error = errno;
    throw EReadError(Format("Stream read error. %s: %s", {SysErrorMessage(error), fileName_}));
  }
  return static_cast<int64_t>(end);
}

void TFileStream::SetSize(int64_t newSize) {
  CheckOpen();
  Changed();
  int error = 0;
  if (newSize < 0) {
    error = EINVAL;
  } else {
    while (ftruncate(fd_, static_cast<off_t>(newSize)) != 0) {
      if (errno != EINTR) {
        error = errno;
        break;
      }
    }
  }
  if (error != 0) {
    throw EWriteError(Format("Stream write error. Cannot set the size of \"%s\" to %d. %s",
                             {fileName_, newSize, SysErrorMessage(error)}));
  }
  position_ = std::min(position_, newSize);
}

void TFileStream::Flush() {
  CheckOpen();
  if (fsync(fd_) != 0) {
    int error = errno;
    throw EWriteError(Format("Stream write error. %s: %s", {SysErrorMessage(error), fileName_}));
  }
}

void TFileStream::StartWriteBack() {
  CheckOpen();
  // A refusal changes nothing but speed: Flush still makes the data durable.
  (void)sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
}

void TFileStream::AdviseRandomAccess() {
  CheckOpen();
  // A refusal changes nothing but speed.
  (void)posix_fadvise(fd_, 0, 0, POSIX_FADV_RANDOM);
}

int64_t TFileStream::CachedBytes() {
  CheckOpen();
#ifdef __linux__
  // cachestat(2), Linux 6.5; the C library may not know it yet.
  constexpr long kCachestat = 451;
  struct {
    uint64_t Offset, Length;  // a length of 0: to the end of the file
  } range{0, 0};
  struct {
    uint64_t Cached, Dirty, Writeback, Evicted, RecentlyEvicted;
  } stat{};
  if (syscall(kCachestat, fd_, &range, &stat, 0u) != 0) return -1;
  const long page = sysconf(_SC_PAGESIZE);
  if (page <= 0 || stat.Cached > static_cast<uint64_t>(INT64_MAX / page)) return -1;
  return static_cast<int64_t>(stat.Cached) * page;
#else
  return -1;
#endif
}

// TMemoryStream ---------------------------------------------------------------------------------

namespace {
void ResizeBytes(TBytes& data, int64_t newSize) {
  try {
    if (static_cast<uint64_t>(newSize) > data.max_size()) throw std::length_error("size");
    data.resize(static_cast<size_t>(newSize));  // new bytes are zero
  } catch (const std::bad_alloc&) {
    throw EStreamError("Out of memory while expanding memory stream");
  } catch (const std::length_error&) {
    throw EStreamError("Out of memory while expanding memory stream");
  }
}
}  // namespace

int64_t TMemoryStream::Read(void* buffer, int64_t count) {
  const int64_t size = Size();
  if (count <= 0 || position_ >= size) return 0;
  int64_t n = std::min(count, size - position_);
  std::memcpy(buffer, data_.data() + position_, static_cast<size_t>(n));
  position_ += n;
  return n;
}

int64_t TMemoryStream::Write(const void* buffer, int64_t count) {
  if (count <= 0) return 0;
  if (position_ > std::numeric_limits<int64_t>::max() - count) {
    throw EStreamError("Out of memory while expanding memory stream");
  }
  int64_t end = position_ + count;
  if (end > Size()) ResizeBytes(data_, end);
  std::memcpy(data_.data() + position_, buffer, static_cast<size_t>(count));
  position_ = end;
  return count;
}

int64_t TMemoryStream::Seek(int64_t offset, TSeekOrigin origin) {
  int64_t base = origin == soBeginning ? 0 : origin == soCurrent ? position_ : Size();
  int64_t target = SeekTarget(base, offset);
  if (target >= 0) position_ = target;
  return target;
}

void TMemoryStream::SetSize(int64_t newSize) {
  if (newSize < 0) throw EStreamError(Format("Invalid stream size %d", {newSize}));
  ResizeBytes(data_, newSize);
  position_ = std::min(position_, newSize);
}

void TMemoryStream::Clear() {
  TBytes().swap(data_);
  position_ = 0;
}

void TMemoryStream::LoadFromStream(TStream& source) {
  source.SetPosition(0);
  // Up to where the source ends when it is read, not where its size said it would: a file
  // another program cuts short (or extends) in between is copied as it then stands.
  TBytes bytes;
  ResizeBytes(bytes, std::max<int64_t>(source.Size(), 0) + 1);
  int64_t got = 0;
  for (;;) {
    if (got == static_cast<int64_t>(bytes.size())) ResizeBytes(bytes, got * 2);
    const int64_t n = source.Read(bytes.data() + got, static_cast<int64_t>(bytes.size()) - got);
    if (n < 0) throw EReadError("Stream read error");
    if (n == 0) break;
    got += n;
  }
  ResizeBytes(bytes, got);
  data_ = std::move(bytes);
  position_ = 0;
}

void TMemoryStream::SaveToStream(TStream& destination) {
  destination.WriteBuffer(data_.data(), Size());
}

void TMemoryStream::LoadFromFile(const std::string& fileName) {
  TFileStream file(fileName, fmOpenRead | fmShareDenyWrite);
  LoadFromStream(file);
}

void TMemoryStream::SaveToFile(const std::string& fileName) {
  WriteFileAtomically(fileName, std::span<const uint8_t>(data_.data(), data_.size()));
}

TBytes TBytesStream::TakeBytes() {
  TBytes bytes = std::move(data_);
  data_.clear();
  position_ = 0;
  return bytes;
}

}  // namespace travo

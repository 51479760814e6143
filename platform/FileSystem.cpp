#include "platform/FileSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <time.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <unicode/uchar.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/Exceptions.h"
#include "platform/Format.h"
#include "platform/Streams.h"
#include "platform/TextUtils.h"
#include "platform/Unicode.h"

namespace travo {

namespace {

// The share-mode marker bytes: far beyond any data a file can hold, so that locking them never
// touches a byte range another program might lock for records.
constexpr off_t kShareLockBase = static_cast<off_t>(0x7FFFFFFFFFFFFF00LL);
enum ShareByte : int {
  kAccessReadByte = 0,
  kAccessWriteByte = 1,
  kDenyReadByte = 2,
  kDenyWriteByte = 3
};
constexpr int kShareByteCount = 4;

// GNU and XSI strerror_r differ in their result; both overloads give the text.
[[maybe_unused]] const char* StrErrorText(int result, const char* buffer) {
  return result == 0 ? buffer : "Unknown error";
}
[[maybe_unused]] const char* StrErrorText(const char* result, const char*) { return result; }

// Errors that mean "this file system does not do these locks": share modes are then not enforced.
bool IsLockUnsupported(int error) {
  return error == EINVAL || error == ENOLCK || error == EOPNOTSUPP || error == ENOSYS;
}

int SetShareLock(int fd, short type, int first, int count) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = kShareLockBase + first;
  lock.l_len = count;
  lock.l_pid = 0;
  while (fcntl(fd, F_OFD_SETLK, &lock) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// 1 when another open file description holds a lock on one of the bytes, 0 when none does,
// -errno when the test itself failed.
int HeldByOthers(int fd, int first, int count) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = kShareLockBase + first;
  lock.l_len = count;
  lock.l_pid = 0;
  if (fcntl(fd, F_OFD_GETLK, &lock) != 0) return -errno;
  return lock.l_type == F_UNLCK ? 0 : 1;
}

// An open descriptor that closes itself.
class ScopedFd {
 public:
  explicit ScopedFd(int fd) : fd_(fd) {}
  ~ScopedFd() {
    if (fd_ >= 0) {
      int saved = errno;
      close(fd_);
      errno = saved;
    }
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Opens a regular file for a delete, rename or replace and claims it against every other stream,
// as Windows refuses those operations on a file any handle holds. Returns 0 when the claim holds
// (or cannot apply: no file, not a regular file, no read permission), kSharingViolation when a
// stream holds the file. The claim lasts as long as `holder` stays open.
int ClaimWholeFile(const std::string& fileName, std::unique_ptr<ScopedFd>& holder) {
  int fd = open(fileName.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return 0;
  holder = std::make_unique<ScopedFd>(fd);
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  int rc = AcquireShareMode(fd, false, false, true, true);
  return rc == kSharingViolation ? rc : 0;
}

bool Fail(int error, int* errorCode) {
  if (errorCode) *errorCode = error;
  errno = error;
  return false;
}

std::string JoinPath(const std::string& folder, std::string_view name) {
  std::string path = IncludeTrailingPathDelimiter(folder.empty() ? std::string_view(".") : folder);
  path.append(name);
  return path;
}

bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsEntryRegularFile(const std::string& folder, const struct dirent* entry) {
  if (entry->d_type == DT_REG) return true;
  if (entry->d_type != DT_LNK && entry->d_type != DT_UNKNOWN) return false;
  return IsRegularFile(JoinPath(folder, entry->d_name));
}

// The entries of a folder, "." and ".." left out; false when the folder cannot be read.
class FolderReader {
 public:
  explicit FolderReader(const std::string& folder)
      : dir_(opendir(folder.empty() ? "." : folder.c_str())) {}
  ~FolderReader() {
    if (dir_) closedir(dir_);
  }
  FolderReader(const FolderReader&) = delete;
  FolderReader& operator=(const FolderReader&) = delete;
  bool IsOpen() const { return dir_ != nullptr; }
  const struct dirent* Next() {
    for (;;) {
      const struct dirent* entry = readdir(dir_);
      if (!entry) return nullptr;
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
        return entry;
      }
    }
  }

 private:
  DIR* dir_;
};

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool WriteAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, std::min<size_t>(size, size_t{1} << 30));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = ENOSPC;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void SyncFolder(const std::string& fileName) {
  std::string folder = ExtractFileDir(fileName);
  int fd = open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);  // best effort: the rename itself already happened
  close(fd);
}

std::atomic<uint32_t> tempCounter{0};

}  // namespace

std::string SysErrorMessage(int errorCode) {
  if (errorCode == kSharingViolation) return kSharingViolationMessage;
  char buffer[256] = {};
  return StrErrorText(strerror_r(errorCode, buffer, sizeof buffer), buffer);
}

int AcquireShareMode(int fd, bool accessRead, bool accessWrite, bool denyRead, bool denyWrite) {
  const bool flags[kShareByteCount] = {accessRead, accessWrite, denyRead, denyWrite};
  // Publish first, check second: of two opens racing each other at least the later check sees
  // the other's marks, so a conflicting pair never both succeed. Adjacent marks go in one call.
  for (int i = 0; i < kShareByteCount;) {
    if (!flags[i]) {
      ++i;
      continue;
    }
    int end = i + 1;
    while (end < kShareByteCount && flags[end]) ++end;
    int rc = SetShareLock(fd, F_RDLCK, i, end - i);
    if (rc != 0) {
      SetShareLock(fd, F_UNLCK, 0, kShareByteCount);
      if (IsLockUnsupported(rc)) return 0;
      return (rc == EAGAIN || rc == EACCES) ? kSharingViolation : rc;
    }
    i = end;
  }
  // Each of my accesses against the others' denials, and my denials against their accesses;
  // adjacent bytes are asked about in one call.
  const int checks[kShareByteCount] = {kDenyReadByte, kDenyWriteByte, kAccessReadByte,
                                       kAccessWriteByte};
  bool asked[kShareByteCount] = {};
  for (int i = 0; i < kShareByteCount; ++i)
    if (flags[i]) asked[checks[i]] = true;
  for (int i = 0; i < kShareByteCount;) {
    if (!asked[i]) {
      ++i;
      continue;
    }
    int end = i + 1;
    while (end < kShareByteCount && asked[end]) ++end;
    int held = HeldByOthers(fd, i, end - i);
    i = end;
    if (held == 0) continue;
    SetShareLock(fd, F_UNLCK, 0, kShareByteCount);
    if (held < 0) return IsLockUnsupported(-held) ? 0 : -held;
    return kSharingViolation;
  }
  return 0;
}

bool IsFileHeldByOthers(int fd) { return HeldByOthers(fd, 0, kShareByteCount) == 1; }

bool IsFileWrittenByOthers(int fd) { return HeldByOthers(fd, kAccessWriteByte, 1) == 1; }

int AddShareDenials(int fd, bool denyRead, bool denyWrite) {
  // Published first, checked second, as AcquireShareMode does; a conflict takes back only the
  // denials published here.
  const int first = denyRead ? kDenyReadByte : kDenyWriteByte;
  const int count = (denyRead ? 1 : 0) + (denyWrite ? 1 : 0);
  if (count == 0) return 0;
  int rc = SetShareLock(fd, F_RDLCK, first, count);
  if (rc != 0) return IsLockUnsupported(rc) ? 0 : rc;
  // Each denial against the others' matching access.
  const int held = HeldByOthers(fd, first - kDenyReadByte + kAccessReadByte, count);
  if (held == 0) return 0;
  SetShareLock(fd, F_UNLCK, first, count);
  if (held < 0) return IsLockUnsupported(-held) ? 0 : -held;
  return kSharingViolation;
}

namespace {

constexpr int64_t kNsPerSecond = 1000000000;

// -1 until first asked: then whether stamps keep whole seconds only (SetWholeSecondStamps).
std::atomic<int> WholeSecondStampsState{-1};

bool WholeSecondStamps() {
  int state = WholeSecondStampsState.load(std::memory_order_acquire);
  if (state < 0) {
    const char* value = std::getenv("TRAVO_WHOLE_SECOND_STAMPS");
    const int found = value != nullptr && std::strcmp(value, "1") == 0 ? 1 : 0;
    WholeSecondStampsState.compare_exchange_strong(state, found, std::memory_order_acq_rel);
    state = WholeSecondStampsState.load(std::memory_order_acquire);
  }
  return state == 1;
}

int64_t StampTimeNs(const timespec& time) {
  const int64_t seconds = static_cast<int64_t>(time.tv_sec) * kNsPerSecond;
  return WholeSecondStamps() ? seconds : seconds + time.tv_nsec;
}

TFileStamp StampOfStat(const struct stat& st) {
  TFileStamp stamp;
  stamp.Size = static_cast<int64_t>(st.st_size);
  stamp.ModifiedNs = StampTimeNs(st.st_mtim);
  stamp.ChangedNs = StampTimeNs(st.st_ctim);
  stamp.Inode = static_cast<uint64_t>(st.st_ino);
  stamp.Device = static_cast<uint64_t>(st.st_dev);
  return stamp;
}

}  // namespace

void SetWholeSecondStamps(bool on) {
  WholeSecondStampsState.store(on ? 1 : 0, std::memory_order_release);
}

TFileStamp FileStampOfHandle(int fd) {
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) return TFileStamp();
  return StampOfStat(st);
}

TFileStamp FileStampOf(const std::string& fileName) {
  struct stat st {};
  if (fileName.empty() || stat(fileName.c_str(), &st) != 0) return TFileStamp();
  return StampOfStat(st);
}

namespace {

// Linux gives a file changed after its times were read a fine-grained change time from 6.13 on
// (on the file systems that ask for it).
bool KernelHasMultigrainStamps() {
  struct utsname name {};
  if (uname(&name) != 0 || std::strcmp(name.sysname, "Linux") != 0) return false;
  int major = 0, minor = 0;
  if (std::sscanf(name.release, "%d.%d", &major, &minor) != 2) return false;
  return major > 6 || (major == 6 && minor >= 13);
}

// The type of the file system mounted from a device, as /proc/self/mountinfo names it.
std::string MountedFileSystemType(uint64_t device) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen("/proc/self/mountinfo", "re"), std::fclose);
  if (!file) return {};
  const std::string wanted =
      std::to_string(major(static_cast<dev_t>(device))) + ":" +
      std::to_string(minor(static_cast<dev_t>(device)));
  char* line = nullptr;
  size_t capacity = 0;
  std::string type;
  // "<id> <parent> <major:minor> <root> <mount point> <options> [fields...] - <type> <source> ..."
  while (type.empty() && getline(&line, &capacity, file.get()) > 0) {
    std::string_view text(line);
    size_t at = text.find(' ');
    if (at == std::string_view::npos || (at = text.find(' ', at + 1)) == std::string_view::npos)
      continue;
    const size_t end = text.find(' ', at + 1);
    if (end == std::string_view::npos || text.substr(at + 1, end - at - 1) != wanted) continue;
    const size_t dash = text.find(" - ", end);
    if (dash == std::string_view::npos) continue;
    const size_t from = dash + 3, to = text.find(' ', from);
    type = std::string(text.substr(from, to == std::string_view::npos ? to : to - from));
  }
  std::free(line);
  return type;
}

bool FindMultigrainFileSystem(uint64_t device) {
  static const bool multigrain = KernelHasMultigrainStamps();
  if (!multigrain) return false;
  const std::string type = MountedFileSystemType(device);
  return type == "ext4" || type == "xfs" || type == "btrfs" || type == "tmpfs";
}

// What MultigrainFileSystem found per device: (device << 2) | 2 | verdict; 0 is a free slot.
constexpr size_t kKnownDevices = 16;
std::atomic<uint64_t> KnownDevices[kKnownDevices];

bool MultigrainFileSystem(uint64_t device) {
  if (device >= (uint64_t{1} << 62)) return FindMultigrainFileSystem(device);
  for (const std::atomic<uint64_t>& slot : KnownDevices) {
    const uint64_t entry = slot.load(std::memory_order_acquire);
    if (entry == 0) break;
    if (entry >> 2 == device) return (entry & 1) != 0;
  }
  const bool verdict = FindMultigrainFileSystem(device);
  const uint64_t entry = (device << 2) | 2 | (verdict ? 1 : 0);
  for (std::atomic<uint64_t>& slot : KnownDevices) {
    uint64_t free = 0;
    if (slot.compare_exchange_strong(free, entry, std::memory_order_acq_rel)) break;
    if (free >> 2 == device) break;  // another thread found it meanwhile
  }
  return verdict;
}

}  // namespace

bool StampsTellEveryChange(const TFileStamp& stamp) {
  // The file system's own tick shows in the change time, which no program can set: one that
  // keeps whole seconds (ext4 on 128-byte inodes, ext2, ext3) leaves its nanoseconds at zero.
  // A finer clock gives a change time of a whole second once in a billion: judged coarse then.
  if (stamp.Size < 0 || stamp.ChangedNs % kNsPerSecond == 0) return false;
  return MultigrainFileSystem(stamp.Device);
}

bool IsFileStampRecent(const TFileStamp& stamp) {
  constexpr int64_t kRacyWindowNs = 2500000000;
  if (stamp.Size < 0) return false;
  timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  const int64_t racyAfter = static_cast<int64_t>(now.tv_sec) * kNsPerSecond + now.tv_nsec -
                            kRacyWindowNs;
  return stamp.ModifiedNs >= racyAfter || stamp.ChangedNs >= racyAfter;
}

bool IsFileStampRacy(const TFileStamp& stamp) {
  return IsFileStampRecent(stamp) && !StampsTellEveryChange(stamp);
}

bool SealFileStamp(int fd, TFileStamp& stamp) {
  timespec times[2] {};
  times[0].tv_nsec = UTIME_OMIT;
  clock_gettime(CLOCK_REALTIME, &times[1]);
  if (futimens(fd, times) != 0) return false;
  stamp = FileStampOfHandle(fd);
  // A file system that keeps whole seconds drops the fraction: nothing sealed there.
  const int64_t sealedNs = static_cast<int64_t>(times[1].tv_sec) * kNsPerSecond + times[1].tv_nsec;
  return stamp.Size >= 0 && stamp.ModifiedNs == sealedNs;
}

void ReleaseShareMode(int fd) { SetShareLock(fd, F_UNLCK, 0, kShareByteCount); }

bool FileExists(const std::string& fileName) { return IsRegularFile(fileName); }

bool DirectoryExists(const std::string& folder) {
  struct stat st {};
  return stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int64_t FileSize(const std::string& fileName) {
  struct stat st {};
  if (stat(fileName.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

bool DeleteFile(const std::string& fileName, int* errorCode) {
  auto forkGuard = HoldOffFork();  // no child may keep the claim's locks
  std::unique_ptr<ScopedFd> holder;
  if (int rc = ClaimWholeFile(fileName, holder); rc != 0) return Fail(rc, errorCode);
  if (unlink(fileName.c_str()) != 0) return Fail(errno, errorCode);
  if (errorCode) *errorCode = 0;
  return true;
}

bool RenameFile(const std::string& oldName, const std::string& newName, int* errorCode) {
  auto forkGuard = HoldOffFork();  // no child may keep the claim's locks
  std::unique_ptr<ScopedFd> holder;
  if (int rc = ClaimWholeFile(oldName, holder); rc != 0) return Fail(rc, errorCode);
  if (renameat2(AT_FDCWD, oldName.c_str(), AT_FDCWD, newName.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno != EINVAL && errno != ENOSYS) return Fail(errno, errorCode);
    // A file system without RENAME_NOREPLACE: test, then rename.
    struct stat st {};
    if (lstat(newName.c_str(), &st) == 0) return Fail(EEXIST, errorCode);
    if (rename(oldName.c_str(), newName.c_str()) != 0) return Fail(errno, errorCode);
  }
  if (errorCode) *errorCode = 0;
  return true;
}

bool ReplaceFile(const std::string& source, const std::string& target, int* errorCode) {
  auto forkGuard = HoldOffFork();  // no child may keep the claim's locks
  std::unique_ptr<ScopedFd> sourceHolder;
  std::unique_ptr<ScopedFd> targetHolder;
  if (int rc = ClaimWholeFile(source, sourceHolder); rc != 0) return Fail(rc, errorCode);
  if (int rc = ClaimWholeFile(target, targetHolder); rc != 0) return Fail(rc, errorCode);
  if (rename(source.c_str(), target.c_str()) != 0) return Fail(errno, errorCode);
  if (errorCode) *errorCode = 0;
  return true;
}

bool ReplaceHeldFile(const std::string& source, const std::string& target, int targetFd,
                     int* errorCode) {
  struct stat held {}, named {};
  if (fstat(targetFd, &held) != 0) return Fail(errno, errorCode);
  if (stat(target.c_str(), &named) != 0) return Fail(errno, errorCode);
  if (held.st_dev != named.st_dev || held.st_ino != named.st_ino) return Fail(EBUSY, errorCode);
  if (rename(source.c_str(), target.c_str()) != 0) return Fail(errno, errorCode);
  if (errorCode) *errorCode = 0;
  return true;
}

void WriteFileAtomically(const std::string& fileName, std::span<const uint8_t> bytes) {
  auto createError = [&](int error) {
    return EFCreateError(
        Format("Cannot create file \"%s\". %s", {fileName, SysErrorMessage(error)}));
  };
  struct stat old {};
  const bool keepMode = stat(fileName.c_str(), &old) == 0 && S_ISREG(old.st_mode);

  std::string folder = ExtractFilePath(fileName);
  std::string base = ExtractFileName(fileName);
  std::string tempName;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tempName = Format("%s.%s.~tmp%d.%d", {folder, base, static_cast<int>(getpid()),
                                          static_cast<unsigned>(tempCounter.fetch_add(1))});
    fd = open(tempName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) throw createError(errno);

  ScopedFd temp(fd);
  int error = 0;
  if (keepMode && fchmod(fd, old.st_mode & 07777) != 0) error = errno;
  if (error == 0 && !WriteAll(fd, bytes.data(), bytes.size())) error = errno;
  if (error == 0 && fsync(fd) != 0) error = errno;
  if (error == 0) {
    // The old file is claimed against every stream only for the rename, with fork held off, so
    // that no child keeps the claim's locks on a file this call leaves in place.
    auto forkGuard = HoldOffFork();
    std::unique_ptr<ScopedFd> targetHolder;
    if (ClaimWholeFile(fileName, targetHolder) != 0) {
      unlink(tempName.c_str());
      throw createError(kSharingViolation);
    }
    if (rename(tempName.c_str(), fileName.c_str()) != 0) error = errno;
  }
  if (error != 0) {
    unlink(tempName.c_str());
    throw EWriteError(Format("Stream write error. %s: %s", {SysErrorMessage(error), fileName}));
  }
  SyncFolder(fileName);
}

std::vector<std::string> ListFiles(const std::string& folder, std::string_view extension) {
  FolderReader reader(folder);
  if (!reader.IsOpen()) {
    int error = errno;
    throw EOSError(Format("Cannot list folder \"%s\". %s", {folder, SysErrorMessage(error)}),
                   error);
  }
  std::string wanted;
  if (!extension.empty() && extension.front() != '.') wanted = ".";
  wanted.append(extension);

  std::vector<std::string> names;
  while (const struct dirent* entry = reader.Next()) {
    std::string_view name = entry->d_name;
    if (!wanted.empty() && !SameFileNameIgnoringCase(ExtractFileExt(name), wanted)) continue;
    if (!IsEntryRegularFile(folder, entry)) continue;
    names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool SameFileNameIgnoringCase(std::string_view a, std::string_view b) {
  if (!IsValidUTF8(a) || !IsValidUTF8(b)) return SameTextAscii(a, b);
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() && j < b.size()) {
    char32_t ca = NextUTF8(a, i);
    char32_t cb = NextUTF8(b, j);
    if (ca != cb && u_foldCase(static_cast<UChar32>(ca), U_FOLD_CASE_DEFAULT) !=
                        u_foldCase(static_cast<UChar32>(cb), U_FOLD_CASE_DEFAULT)) {
      return false;
    }
  }
  return i == a.size() && j == b.size();
}

std::string FindFileIgnoringCase(const std::string& folder, std::string_view name) {
  if (name.empty() || name.find(PathDelim) != std::string_view::npos ||
      name.find('\0') != std::string_view::npos || name == "." || name == "..") {
    return {};
  }
  if (IsRegularFile(JoinPath(folder, name))) return std::string(name);
  FolderReader reader(folder);
  if (!reader.IsOpen()) return {};
  std::string best;
  while (const struct dirent* entry = reader.Next()) {
    std::string_view candidate = entry->d_name;
    if (!SameFileNameIgnoringCase(candidate, name)) continue;
    if (!best.empty() && candidate >= best) continue;
    if (IsEntryRegularFile(folder, entry)) best = candidate;
  }
  return best;
}

std::string ResolveFileNameIgnoringCase(const std::string& fileName) {
  std::string name = ExtractFileName(fileName);
  std::string actual = FindFileIgnoringCase(ExtractFilePath(fileName), name);
  if (actual.empty() || actual == name) return fileName;
  return ExtractFilePath(fileName) + actual;
}

std::string ResolveFileLinks(const std::string& fileName) {
  std::string name = fileName;
  for (int hop = 0; hop < 40; ++hop) {
    struct stat st {};
    if (lstat(name.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return name;
    std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX), '\0');
    const ssize_t n = readlink(name.c_str(), target.data(), target.size());
    if (n <= 0 || static_cast<size_t>(n) > target.size()) return fileName;
    target.resize(static_cast<size_t>(n));
    name = target.front() == '/' ? target : ExtractFilePath(name) + target;
  }
  return fileName;  // a loop
}

bool IsInSameFolder(const std::string& a, const std::string& b) {
  auto folderOf = [](const std::string& name) {
    const std::string folder = ExtractFileDir(name);
    return folder.empty() ? std::string(".") : folder;
  };
  struct stat x {}, y {};
  return stat(folderOf(a).c_str(), &x) == 0 && stat(folderOf(b).c_str(), &y) == 0 &&
         x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

namespace {

// The companion names found before, by the name wanted, with the stamp their folder had: a folder
// whose entries nobody added, removed or renamed since lists the same names, so a table opened
// again for every statement finds its memo and index without reading the folder again.
struct TCompanionName {
  TFileStamp Folder;
  std::string Resolved;
};
std::mutex CompanionNamesLock;
std::unordered_map<std::string, TCompanionName> CompanionNames;
constexpr size_t kCompanionNamesKept = 1024;

std::string ResolveCompanionName(const std::string& wanted) {
  std::string folder = ExtractFilePath(wanted);
  if (folder.empty()) folder = ".";
  const TFileStamp stamp = FileStampOf(folder);
  {
    std::lock_guard<std::mutex> lock(CompanionNamesLock);
    auto it = CompanionNames.find(wanted);
    if (it != CompanionNames.end() && stamp.Size >= 0 && it->second.Folder == stamp)
      return it->second.Resolved;
  }
  std::string resolved = ResolveFileNameIgnoringCase(wanted);
  if (resolved == wanted && !FileExists(wanted)) resolved.clear();
  // A folder changed within its clock's tick may change again under the same stamp.
  if (stamp.Size >= 0 && !IsFileStampRacy(stamp) && FileStampOf(folder) == stamp) {
    std::lock_guard<std::mutex> lock(CompanionNamesLock);
    if (CompanionNames.size() >= kCompanionNamesKept) CompanionNames.clear();
    CompanionNames[wanted] = TCompanionName{stamp, resolved};
  }
  return resolved;
}

}  // namespace

std::string CompanionFileName(const std::string& tableFileName, std::string_view extension) {
  std::string wanted = ChangeFileExt(tableFileName, extension);
  std::string resolved = ResolveCompanionName(wanted);
  if (!resolved.empty()) return resolved;
  std::string own = ExtractFileExt(tableFileName);
  bool hasLower = std::any_of(own.begin(), own.end(), [](char c) { return c >= 'a' && c <= 'z'; });
  bool hasUpper = std::any_of(own.begin(), own.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
  if (!hasLower || hasUpper) return wanted;
  std::string lowered(extension);
  for (char& c : lowered) c = AsciiLower(c);
  return ChangeFileExt(tableFileName, lowered);
}

bool IsTableNameInsideFolder(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

void CheckTableNameInsideFolder(std::string_view name) {
  if (!IsTableNameInsideFolder(name)) {
    throw Exception(Format(
        "Invalid table name \"%s\": a table name must be a file name inside the database folder",
        {name}));
  }
}

std::string ExtractFileName(std::string_view path) {
  size_t slash = path.rfind(PathDelim);
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string ExtractFilePath(std::string_view path) {
  size_t slash = path.rfind(PathDelim);
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash + 1));
}

std::string ExtractFileDir(std::string_view path) {
  size_t slash = path.rfind(PathDelim);
  if (slash == std::string_view::npos) return {};
  if (slash == 0) return std::string(1, PathDelim);  // the root keeps its delimiter
  return std::string(path.substr(0, slash));
}

namespace {
// Position of the extension's dot in the name part of the path, npos when it has none.
size_t ExtensionDot(std::string_view path) {
  size_t slash = path.rfind(PathDelim);
  size_t nameStart = slash == std::string_view::npos ? 0 : slash + 1;
  size_t dot = path.rfind('.');
  return (dot == std::string_view::npos || dot < nameStart) ? std::string_view::npos : dot;
}
}  // namespace

std::string ExtractFileExt(std::string_view path) {
  size_t dot = ExtensionDot(path);
  return dot == std::string_view::npos ? std::string() : std::string(path.substr(dot));
}

std::string ExtractFileNameWithoutExt(std::string_view path) {
  return ChangeFileExt(ExtractFileName(path), "");
}

std::string ChangeFileExt(std::string_view path, std::string_view extension) {
  size_t dot = ExtensionDot(path);
  std::string result(dot == std::string_view::npos ? path : path.substr(0, dot));
  result.append(extension);
  return result;
}

std::string IncludeTrailingPathDelimiter(std::string_view path) {
  std::string result(path);
  // An empty path stays empty: a delimiter alone would turn a relative name into one at the root.
  if (!result.empty() && result.back() != PathDelim) result.push_back(PathDelim);
  return result;
}

std::string ExcludeTrailingPathDelimiter(std::string_view path) {
  std::string result(path);
  if (result.size() > 1 && result.back() == PathDelim) result.pop_back();
  return result;
}

}  // namespace travo

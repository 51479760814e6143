// Locks on a tables' folder itself.

#include "dbf/DBFFolderLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "dbf/DBFDBaseInternal.h"
#include "platform/Exceptions.h"
#include "platform/FileSystem.h"
#include "platform/Streams.h"
#include "platform/Threads.h"

namespace travo {

using namespace dbf_internal;

namespace {

constexpr const char* SCannotLockFolder = "Cannot lock the folder \"%s\". %s";

// Anyone who can read a folder can lock it (another user, a backup tool): a wait for it is
// bounded, as a reader's wait for a writer's file is. Our own locks last some renames only.
constexpr auto kFolderLockWait = std::chrono::seconds(2);
constexpr auto kFolderLockPause = std::chrono::milliseconds(2);

// The descriptors of the folder locks held, closed in a forked child.
struct THeld {
  std::mutex Mutex;
  std::vector<int> Fds;
  TForkHandler Handler{[this] { Mutex.lock(); }, [this] { Mutex.unlock(); },
                       [this] {
                         for (const int fd : Fds) ::close(fd);
                         Fds.clear();
                         Mutex.unlock();
                       }};
};

THeld& Held() {
  static TNoDestructor<THeld> held;
  return *held.get();
}

// The hold whose connection's work the thread runs.
thread_local const TDBFFolderHold* CurrentHold = nullptr;

}  // namespace

TFolderLock::TFolderLock(const std::string& folder) {
  {
    std::lock_guard<std::mutex> lock(Held().Mutex);
    Fd_ = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (Fd_ >= 0) Held().Fds.push_back(Fd_);
  }
  if (Fd_ < 0) throw EFOpenError(Msg(SCannotLockFolder, {folder, SysErrorMessage(errno)}));
  if (TDBFFolderHold::HeldByCurrentWork(Fd_)) return;
  const auto deadline = std::chrono::steady_clock::now() + kFolderLockWait;
  while (::flock(Fd_, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    if (error == EINTR) continue;
    if (error == EWOULDBLOCK && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(kFolderLockPause);
      continue;
    }
    Release();
    throw EFOpenError(Msg(SCannotLockFolder,
                          {folder, error == EWOULDBLOCK ? std::string(kSharingViolationMessage)
                                                        : SysErrorMessage(error)}));
  }
}

TFolderLock::~TFolderLock() { Release(); }

void TFolderLock::Release() {
  if (Fd_ < 0) return;
  std::lock_guard<std::mutex> lock(Held().Mutex);
  std::erase(Held().Fds, Fd_);
  ::close(Fd_);  // lets go of the lock
  Fd_ = -1;
}

TDBFFolderHold::TDBFFolderHold(const std::string& folder) : Lock_(folder) {
  struct stat st {};
  if (::fstat(Lock_.Fd_, &st) != 0)
    throw EFOpenError(Msg(SCannotLockFolder, {folder, SysErrorMessage(errno)}));
  Device_ = st.st_dev;
  Inode_ = st.st_ino;
}

TDBFFolderHold::~TDBFFolderHold() = default;

TDBFFolderHold::TUse::TUse(const TDBFFolderHold* hold) : Previous_(CurrentHold) {
  CurrentHold = hold;
}

TDBFFolderHold::TUse::~TUse() { CurrentHold = Previous_; }

bool TDBFFolderHold::HeldByCurrentWork(int fd) {
  if (CurrentHold == nullptr) return false;
  struct stat st {};
  return ::fstat(fd, &st) == 0 && st.st_dev == CurrentHold->Device_ &&
         st.st_ino == CurrentHold->Inode_;
}

}  // namespace travo

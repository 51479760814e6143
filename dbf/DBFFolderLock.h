// Locks on a tables' folder itself: an flock on the folder, which leaves no file behind.

#pragma once

#include <sys/types.h>

#include <string>

namespace travo {

// The lock under which new tables are put in place in a folder, and work folders of gone
// processes finished, one at a time across processes and connections. Refused "in use" after a
// bounded wait. A statement of the connection that holds the folder (TDBFFolderHold) has it
// already. A child forked while it is held lets go of its copy at once.
class TFolderLock {
 public:
  explicit TFolderLock(const std::string& folder);
  ~TFolderLock();
  TFolderLock(const TFolderLock&) = delete;
  TFolderLock& operator=(const TFolderLock&) = delete;

 private:
  friend class TDBFFolderHold;
  void Release();

  int Fd_ = -1;
};

// An Exclusive connection's hold on its folder while it is open: no other connection (of this
// process or another) puts a table in place there meanwhile. Refused "in use" where another
// holds the folder (an Exclusive connection, a CREATE TABLE putting its files in place).
class TDBFFolderHold {
 public:
  explicit TDBFFolderHold(const std::string& folder);
  ~TDBFFolderHold();
  TDBFFolderHold(const TDBFFolderHold&) = delete;
  TDBFFolderHold& operator=(const TDBFFolderHold&) = delete;

  // While one lives, the thread runs the holding connection's work: its folder locks are taken.
  class TUse {
   public:
    explicit TUse(const TDBFFolderHold* hold);
    ~TUse();
    TUse(const TUse&) = delete;
    TUse& operator=(const TUse&) = delete;

   private:
    const TDBFFolderHold* Previous_;
  };

  // The thread runs the work of a connection that holds the folder open as `fd`.
  static bool HeldByCurrentWork(int fd);

 private:
  TFolderLock Lock_;
  dev_t Device_ = 0;
  ino_t Inode_ = 0;
};

}  // namespace travo

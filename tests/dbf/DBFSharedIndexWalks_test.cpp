// What one process offers of an index file at a stamp, another takes at exactly that stamp.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "dbf/DBFSharedIndexWalks.h"
#include "tests/dbf/DbfTestFiles.h"

namespace travo {
namespace {

using testing::TempFolder;

// Runs `offer` in a child process, which then ends.
template <typename Offer>
void InAnotherProcess(Offer offer) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    offer();
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Runs `check` in a child process, which ends with its result as the exit status (0: right); a
// child killed by a signal (a mapping cut short under it) fails the test, not the test program.
constexpr int kCannotTry = 77;  // the child could not set up what it checks
template <typename Check>
int CheckInAnotherProcess(Check check) {
  const pid_t child = fork();
  if (child == 0) _exit(check() ? 0 : 1);
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A record of the test's own, removed at the end: the user's record stays as other tests and
// processes left it.
class TestRecordName {
 public:
  TestRecordName() : Name_("/travo-index-walks-test-" + std::to_string(getpid()) + "-" +
                           std::to_string(++Made)) {}
  ~TestRecordName() { shm_unlink(Name_.c_str()); }
  const std::string& Name() const { return Name_; }
  // Writes `bytes` over the object from its start, as another program might.
  bool WriteOver(const std::string& bytes) const {
    const int fd = shm_open(Name_.c_str(), O_RDWR, 0);
    const bool written = fd >= 0 && pwrite(fd, bytes.data(), bytes.size(), 0) ==
                                        static_cast<ssize_t>(bytes.size());
    if (fd >= 0) close(fd);
    return written;
  }
  // Cuts the object to `size` bytes, as another program might.
  bool CutTo(off_t size) const {
    const int fd = shm_open(Name_.c_str(), O_RDWR, 0);
    const bool cut = fd >= 0 && ftruncate(fd, size) == 0;
    if (fd >= 0) close(fd);
    return cut;
  }

 private:
  static inline int Made = 0;
  std::string Name_;
};

TDBFBuiltIndex Known(const std::string& name) {
  TDBFBuiltIndex known;
  known.Name = name;
  known.Stamp.Size = 4096;
  known.Stamp.ModifiedNs = 1700000000123456789;
  known.Stamp.ChangedNs = 1700000000123456790;
  known.Stamp.Inode = 4242;
  known.Stamp.Device = 77;
  known.Tags = std::string("ID\0N9AN\0NAME\0C20AN\0", 19);
  known.KeyCounts = {20001, -1};
  known.UnorderedTags = {1};
  return known;
}

TEST(DBFSharedIndexWalks, TakenByAnotherProcessAtTheStampOnly) {
  if (!std::filesystem::is_directory("/dev/shm")) GTEST_SKIP() << "no shared memory here";
  TempFolder dir;
  const std::string name = dir.File("t.cdx");
  const TDBFBuiltIndex known = Known(name);
  InAnotherProcess([&] { OfferIndexWalk(known); });

  TDBFBuiltIndex found;
  ASSERT_TRUE(FindOfferedIndexWalk(name, known.Stamp, found));
  EXPECT_EQ(found.Name, name);
  EXPECT_EQ(found.Stamp, known.Stamp);
  EXPECT_EQ(found.Tags, known.Tags);
  EXPECT_EQ(found.KeyCounts, known.KeyCounts);
  EXPECT_EQ(found.UnorderedTags, known.UnorderedTags);

  // Any other stamp of the file (a change since), or another file, finds nothing.
  struct Case {
    const char* What;
    void (*Change)(TFileStamp&);
  };
  const Case cases[] = {
      {"size", [](TFileStamp& s) { ++s.Size; }},
      {"modified", [](TFileStamp& s) { ++s.ModifiedNs; }},
      {"changed", [](TFileStamp& s) { ++s.ChangedNs; }},
      {"inode", [](TFileStamp& s) { ++s.Inode; }},
      {"device", [](TFileStamp& s) { ++s.Device; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    TFileStamp other = known.Stamp;
    c.Change(other);
    EXPECT_FALSE(FindOfferedIndexWalk(name, other, found));
  }
  EXPECT_FALSE(FindOfferedIndexWalk(dir.File("u.cdx"), known.Stamp, found));

  // The file's newer stamp takes the place of the older one.
  TDBFBuiltIndex newer = known;
  newer.Stamp.ChangedNs += 1000;
  newer.KeyCounts = {20002, -1};
  InAnotherProcess([&] { OfferIndexWalk(newer); });
  EXPECT_FALSE(FindOfferedIndexWalk(name, known.Stamp, found));
  ASSERT_TRUE(FindOfferedIndexWalk(name, newer.Stamp, found));
  EXPECT_EQ(found.KeyCounts, newer.KeyCounts);

  // Withdrawn (found damaged) by another process: nobody takes it.
  InAnotherProcess([&] { WithdrawIndexWalks(name); });
  EXPECT_FALSE(FindOfferedIndexWalk(name, newer.Stamp, found));
}

TEST(DBFSharedIndexWalks, WhatDoesNotFitASlotIsNotOffered) {
  TempFolder dir;
  struct Case {
    const char* What;
    void (*Change)(TDBFBuiltIndex&);
  };
  const Case cases[] = {
      {"no tags", [](TDBFBuiltIndex& k) { k.Tags.clear(); }},
      {"tags past the slot", [](TDBFBuiltIndex& k) { k.Tags.assign(4096, 'T'); }},
      {"counts past the slot", [](TDBFBuiltIndex& k) { k.KeyCounts.assign(65, 1); }},
      {"no file", [](TDBFBuiltIndex& k) { k.Stamp.Size = -1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    TDBFBuiltIndex known = Known(dir.File(std::string(c.What) + ".cdx"));
    c.Change(known);
    OfferIndexWalk(known);
    TDBFBuiltIndex found;
    EXPECT_FALSE(FindOfferedIndexWalk(known.Name, known.Stamp, found));
  }
}

TEST(DBFSharedIndexWalks, AnObjectCutShortWhileInUseOnlyLosesEntries) {
  if (!std::filesystem::is_directory("/dev/shm")) GTEST_SKIP() << "no shared memory here";
  TempFolder dir;
  const off_t sizes[] = {0, 1000, 100000};
  for (const off_t size : sizes) {
    TestRecordName object;
    const int status = CheckInAnotherProcess([&] {
      TIndexWalkRecord record(object.Name());
      const TDBFBuiltIndex first = Known(dir.File("a.cdx"));
      TDBFBuiltIndex found;
      record.Offer(first);
      if (!record.Find(first.Name, first.Stamp, found) || !object.CutTo(size)) return false;
      // What is still there is taken whole, or nothing is.
      if (record.Find(first.Name, first.Stamp, found) &&
          (found.Tags != first.Tags || found.KeyCounts != first.KeyCounts))
        return false;
      // Later offers are kept again, and every other use goes on.
      TDBFBuiltIndex second = Known(dir.File("b.cdx"));
      second.KeyCounts = {7, 8};
      record.Offer(second);
      record.Withdraw(first.Name);
      return record.Find(second.Name, second.Stamp, found) && found.KeyCounts == second.KeyCounts &&
             !record.Find(first.Name, first.Stamp, found);
    });
    EXPECT_EQ(status, 0) << "cut to " << size << " bytes (128 + n: killed by signal n)";
  }
}

TEST(DBFSharedIndexWalks, GarbageWrittenOverTheObjectIsNeverTaken) {
  if (!std::filesystem::is_directory("/dev/shm")) GTEST_SKIP() << "no shared memory here";
  TempFolder dir;
  std::string noise(400000, '\0');
  uint64_t state = 88172645463325252ull;
  for (char& c : noise) {
    state ^= state << 13, state ^= state >> 7, state ^= state << 17;
    c = static_cast<char>(state);
  }
  const std::string patterns[] = {std::string(400000, '\xff'), noise};
  for (const std::string& garbage : patterns) {
    TestRecordName object;
    TIndexWalkRecord record(object.Name());
    const TDBFBuiltIndex first = Known(dir.File("a.cdx"));
    TDBFBuiltIndex found;
    record.Offer(first);
    ASSERT_TRUE(object.WriteOver(garbage));
    EXPECT_FALSE(record.Find(first.Name, first.Stamp, found));
    // Offers made since are taken as made.
    TDBFBuiltIndex second = Known(dir.File("b.cdx"));
    second.KeyCounts = {5};
    record.Offer(second);
    ASSERT_TRUE(record.Find(second.Name, second.Stamp, found));
    EXPECT_EQ(found.KeyCounts, second.KeyCounts);
    EXPECT_EQ(found.Tags, second.Tags);
  }
}

TEST(DBFSharedIndexWalks, AFullFileSystemLeavesFilesToBeWalked) {
  // Its own mount namespace with a tiny shared memory file system, filled up.
  if (geteuid() != 0) GTEST_SKIP() << "mounting a file system of the test's own needs root";
  TempFolder dir;
  const int status = CheckInAnotherProcess([&] {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/dev/shm", "tmpfs", 0, "size=512k") != 0)
      _exit(kCannotTry);
    const int filler = open("/dev/shm/filler", O_WRONLY | O_CREAT, 0600);
    const std::string page(4096, 'x');
    while (write(filler, page.data(), page.size()) > 0) {
    }
    TIndexWalkRecord record("/travo-index-walks-test-full");
    const TDBFBuiltIndex known = Known(dir.File("a.cdx"));
    TDBFBuiltIndex found;
    record.Offer(known);
    if (record.Find(known.Name, known.Stamp, found)) return false;
    // Room again: the record works.
    close(filler);
    unlink("/dev/shm/filler");
    record.Offer(known);
    return record.Find(known.Name, known.Stamp, found);
  });
  if (status == kCannotTry) GTEST_SKIP() << "no mount namespace of the test's own here";
  EXPECT_EQ(status, 0) << "128 + n: killed by signal n";
}

TEST(DBFSharedIndexWalks, AFilePinnedByALiveProcessKeepsItsEntry) {
  if (!std::filesystem::is_directory("/dev/shm")) GTEST_SKIP() << "no shared memory here";
  TempFolder dir;
  TestRecordName object;
  TIndexWalkRecord record(object.Name());
  // A neighbour process offering twice the record's room of other files.
  auto neighbour = [&] {
    InAnotherProcess([&] {
      TIndexWalkRecord its(object.Name());
      for (int i = 0; i < 128; ++i) its.Offer(Known(dir.File("n" + std::to_string(i) + ".cdx")));
    });
  };
  const TDBFBuiltIndex pinned = Known(dir.File("pinned.cdx"));
  const TDBFBuiltIndex died = Known(dir.File("died.cdx"));
  TDBFBuiltIndex found;
  record.Offer(pinned);
  record.Pin(pinned.Name);
  record.Pin(pinned.Name);
  // A process that pinned its file and was killed holds nothing.
  InAnotherProcess([&] {
    TIndexWalkRecord its(object.Name());
    its.Offer(died);
    its.Pin(died.Name);
    _exit(0);  // as if killed: nothing let go of the pin
  });
  neighbour();
  EXPECT_TRUE(record.Find(pinned.Name, pinned.Stamp, found));
  EXPECT_FALSE(record.Find(died.Name, died.Stamp, found));
  // A newer stamp of the pinned file takes its entry's place.
  TDBFBuiltIndex newer = pinned;
  newer.Stamp.ChangedNs += 1000;
  InAnotherProcess([&] { TIndexWalkRecord(object.Name()).Offer(newer); });
  EXPECT_FALSE(record.Find(pinned.Name, pinned.Stamp, found));
  neighbour();
  EXPECT_TRUE(record.Find(newer.Name, newer.Stamp, found));
  // Pinned as often as unpinned: the file gives way like any other.
  record.Unpin(newer.Name);
  neighbour();
  EXPECT_TRUE(record.Find(newer.Name, newer.Stamp, found));
  record.Unpin(newer.Name);
  neighbour();
  EXPECT_FALSE(record.Find(newer.Name, newer.Stamp, found));
}

}  // namespace
}  // namespace travo

#include "platform/Streams.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/Exceptions.h"
#include "platform/FileSystem.h"

namespace travo {
namespace {

class StreamsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "travo-streams-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern + "/";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Path(const std::string& name) const { return dir_ + name; }
  void Put(const std::string& name, const std::string& text) {
    TFileStream f(Path(name), fmCreate);
    f.WriteBuffer(text.data(), static_cast<int64_t>(text.size()));
  }
  std::string Get(const std::string& name) {
    TMemoryStream m;
    m.LoadFromFile(Path(name));
    return std::string(reinterpret_cast<const char*>(m.Memory()), static_cast<size_t>(m.Size()));
  }

  std::string dir_;
};

TEST_F(StreamsFile, ShortReadsRaiseAndCountsAreExact) {
  Put("t.dbf", "0123456789");
  TFileStream f(Path("t.dbf"), fmOpenRead | fmShareDenyWrite);
  char buf[32] = {};
  EXPECT_EQ(f.Read(buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "0123");
  EXPECT_EQ(f.Position(), 4);
  EXPECT_EQ(f.Read(buf, 32), 6);  // up to the end, no error
  EXPECT_EQ(f.Read(buf, 32), 0);
  f.SetPosition(8);
  try {
    f.ReadBuffer(buf, 3);
    FAIL() << "short ReadBuffer did not raise";
  } catch (const EReadError& e) {
    EXPECT_EQ(e.Message, "Stream read error: 3 bytes expected at offset 8 of " + Path("t.dbf") +
                             ", 2 read");
  }
  // A read past the end is 0 bytes, not an error.
  EXPECT_EQ(f.Seek(100, soBeginning), 100);
  EXPECT_EQ(f.Read(buf, 1), 0);
  // Writing to a read-only stream is refused, whatever the count checks of the caller.
  EXPECT_THROW(f.WriteBuffer("x", 1), EWriteError);
}

// Whether the kernel has cachestat(2) (Linux 6.5), asked directly: the stream's -1 does not say
// why it could not tell.
bool KernelHasCachestat(int fd) {
#ifdef __linux__
  constexpr long kCachestat = 451;
  struct {
    uint64_t Offset, Length;
  } range{0, 0};
  struct {
    uint64_t Cached, Dirty, Writeback, Evicted, RecentlyEvicted;
  } stat{};
  return syscall(kCachestat, fd, &range, &stat, 0u) == 0 || errno != ENOSYS;
#else
  (void)fd;
  return false;
#endif
}

// What the system holds of a file: all of a file just written, none of an empty one; the advice
// on access changes nothing a stream reads or writes. Only a kernel without the call says -1.
TEST_F(StreamsFile, CachedBytesAndAccessAdvice) {
  const std::string text(300000, 'x');
  Put("c.bin", text);
  Put("empty.bin", "");
  TFileStream f(Path("c.bin"), fmOpenReadWrite | fmShareDenyNone);
  if (!KernelHasCachestat(f.Handle())) GTEST_SKIP() << "the kernel has no cachestat(2)";
  const int64_t cached = f.CachedBytes();
  EXPECT_GE(cached, static_cast<int64_t>(text.size()));
  EXPECT_LT(cached, static_cast<int64_t>(text.size()) + 65536);
  TFileStream e(Path("empty.bin"), fmOpenRead | fmShareDenyNone);
  EXPECT_EQ(e.CachedBytes(), 0);
  f.AdviseRandomAccess();
  f.SetPosition(299990);
  f.WriteBuffer("0123456789", 10);
  char buf[12] = {};
  f.SetPosition(299988);
  EXPECT_EQ(f.Read(buf, 12), 12);
  EXPECT_EQ(std::string(buf, 12), "xx0123456789");
}

TEST_F(StreamsFile, SeekRulesAndSetSize) {
  Put("s.dbf", "abcdef");
  TFileStream f(Path("s.dbf"), fmOpenReadWrite | fmShareExclusive);
  EXPECT_EQ(f.Seek(-2, soEnd), 4);
  EXPECT_EQ(f.Seek(1, soCurrent), 5);
  EXPECT_EQ(f.Seek(-6, soCurrent), -1);  // before the start: refused, position kept
  EXPECT_EQ(f.Position(), 5);
  EXPECT_THROW(f.SetPosition(-1), EStreamError);
  f.SetSize(3);  // the position past the new end follows it
  EXPECT_EQ(f.Size(), 3);
  EXPECT_EQ(f.Position(), 3);
  f.SetSize(5);  // grows with zeros, position stays
  EXPECT_EQ(f.Position(), 3);
  f.SetPosition(0);
  char buf[5];
  f.ReadBuffer(buf, 5);
  EXPECT_EQ(std::string(buf, 5), std::string("abc\0\0", 5));
  f.Flush();
}

TEST_F(StreamsFile, OffsetsBeyond4GiBOnASparseFile) {
  const int64_t far = (int64_t{5} << 30) + 7;  // 5 GiB + 7: needs 64-bit offsets end to end
  {
    TFileStream f(Path("big.dbf"), fmCreate);
    ASSERT_EQ(f.Seek(far, soBeginning), far);
    f.WriteBuffer("TAIL", 4);
    EXPECT_EQ(f.Size(), far + 4);
    EXPECT_EQ(f.Position(), far + 4);
  }
  EXPECT_EQ(FileSize(Path("big.dbf")), far + 4);
  TFileStream f(Path("big.dbf"), fmOpenRead | fmShareDenyWrite);
  char buf[8] = {};
  ASSERT_EQ(f.Seek(-4, soEnd), far);
  f.ReadBuffer(buf, 4);
  EXPECT_EQ(std::string(buf, 4), "TAIL");
  // The hole just past 4 GiB reads as zeros, not as the bytes of offset 0.
  f.SetPosition((int64_t{4} << 30) + 1);
  f.ReadBuffer(buf, 8);
  EXPECT_EQ(std::string(buf, 8), std::string(8, '\0'));
}

TEST_F(StreamsFile, OpenAndCreateFailuresCarryTheSystemMessage) {
  try {
    TFileStream f(Path("missing.dbf"), fmOpenRead);
    FAIL();
  } catch (const EFOpenError& e) {
    EXPECT_EQ(e.Message,
              "Cannot open file \"" + Path("missing.dbf") + "\". No such file or directory");
  }
  try {
    TFileStream f(Path("no/such/dir.dbf"), fmCreate);
    FAIL();
  } catch (const EFCreateError& e) {
    EXPECT_EQ(e.Message,
              "Cannot create file \"" + Path("no/such/dir.dbf") + "\". No such file or directory");
  }
  EXPECT_THROW(TFileStream(dir_, fmOpenRead), EFOpenError);  // a folder is not a file
  Put("e.dbf", "x");
  EXPECT_THROW(TFileStream(Path("e.dbf"), fmCreate | fmExclusive), EFCreateError);
  EXPECT_EQ(Get("e.dbf"), "x");
}

// Two streams of one process on one file conflict as two Windows handles would.
TEST_F(StreamsFile, ShareModesConflictLikeWindowsHandles) {
  struct Case {
    uint16_t first;
    uint16_t second;
    bool secondOpens;
  } cases[] = {
      {fmOpenRead | fmShareDenyWrite, fmOpenRead | fmShareDenyWrite, true},  // two readers
      // A reader bars a writer and the reverse.
      {fmOpenRead | fmShareDenyWrite, fmOpenReadWrite | fmShareDenyWrite, false},
      {fmOpenReadWrite | fmShareDenyWrite, fmOpenRead | fmShareDenyWrite, false},
      {fmOpenReadWrite | fmShareExclusive, fmOpenRead | fmShareDenyNone, false},
      {fmOpenRead | fmShareDenyNone, fmOpenReadWrite | fmShareExclusive, false},
      {fmOpenReadWrite | fmShareDenyNone, fmOpenReadWrite | fmShareDenyNone, true},  // unsafe mode
      {fmOpenRead | fmShareDenyNone, fmOpenReadWrite | fmShareDenyWrite, true},
      {fmOpenReadWrite | fmShareDenyNone, fmOpenRead | fmShareDenyWrite, false},
      {fmOpenRead | fmShareDenyRead, fmOpenRead | fmShareDenyNone, false},
      {fmOpenWrite | fmShareDenyNone, fmOpenRead | fmShareDenyRead, true},  // write-only access
      {fmOpenRead | fmShareCompat, fmOpenRead | fmShareDenyNone, false},     // compat = exclusive
  };
  Put("share.dbf", "data");
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.first << " then " << c.second);
    TFileStream first(Path("share.dbf"), c.first);
    if (c.secondOpens) {
      EXPECT_NO_THROW(TFileStream(Path("share.dbf"), c.second));
    } else {
      try {
        TFileStream second(Path("share.dbf"), c.second);
        ADD_FAILURE() << "second stream opened";
      } catch (const EFOpenError& e) {
        EXPECT_EQ(e.Message, "Cannot open file \"" + Path("share.dbf") + "\". " +
                                 kSharingViolationMessage);
      }
    }
    // Released, the first keeps nobody out; taken up again it meets the second as its opening
    // did.
    first.ReleaseShareMode();
    {
      TFileStream second(Path("share.dbf"), c.second);
      EXPECT_EQ(first.RetakeShareMode(), c.secondOpens ? 0 : kSharingViolation);
    }
    EXPECT_EQ(first.RetakeShareMode(), 0);
    if (!c.secondOpens) {
      EXPECT_THROW(TFileStream(Path("share.dbf"), c.second), EFOpenError);
    }
  }
  // Closing releases the share mode.
  { TFileStream w(Path("share.dbf"), fmOpenReadWrite | fmShareExclusive); }
  EXPECT_NO_THROW(TFileStream(Path("share.dbf"), fmOpenReadWrite | fmShareExclusive));
}

TEST_F(StreamsFile, HoldAloneWidensTheShareModeAndTheHeldFileIsReplacedInPlace) {
  Put("t.dbf", "old");
  Put("new.dbf", "new");
  TFileStream writer(Path("t.dbf"), fmOpenReadWrite | fmShareDenyWrite);
  {
    // A reader keeps the file from being held alone; the writer keeps what it held.
    TFileStream reader(Path("t.dbf"), fmOpenRead | fmShareDenyNone);
    EXPECT_EQ(writer.HoldAlone(), kSharingViolation);
    EXPECT_THROW(TFileStream(Path("t.dbf"), fmOpenReadWrite | fmShareDenyWrite), EFOpenError);
    EXPECT_NO_THROW(TFileStream(Path("t.dbf"), fmOpenRead | fmShareDenyNone));
  }
  ASSERT_EQ(writer.HoldAlone(), 0);
  EXPECT_THROW(TFileStream(Path("t.dbf"), fmOpenRead | fmShareDenyNone), EFOpenError);
  // Only the file held is replaced.
  int error = 0;
  TFileStream other(Path("new.dbf"), fmOpenRead | fmShareDenyNone);
  EXPECT_FALSE(ReplaceHeldFile(Path("t.dbf"), Path("new.dbf"), writer.Handle(), &error));
  EXPECT_EQ(error, EBUSY);
  EXPECT_TRUE(ReplaceHeldFile(Path("new.dbf"), Path("t.dbf"), writer.Handle(), &error));
  EXPECT_EQ(Get("t.dbf"), "new");
  // The name now names a file nobody holds.
  EXPECT_NO_THROW(TFileStream(Path("t.dbf"), fmOpenReadWrite | fmShareDenyWrite));
}

TEST_F(StreamsFile, AWritersStreamTakenUpWithAReadersShareMode) {
  Put("share.dbf", "data");
  TFileStream writer(Path("share.dbf"), fmOpenReadWrite | fmShareDenyWrite);
  writer.ReleaseShareMode();
  // Taken up as a reader that keeps nobody out, it lets another writer in.
  EXPECT_EQ(writer.RetakeShareMode(fmOpenRead | fmShareDenyNone), 0);
  EXPECT_NO_THROW(TFileStream(Path("share.dbf"), fmOpenReadWrite | fmShareDenyWrite));
  // As a writer again it keeps writers out, and meets one that is there.
  writer.ReleaseShareMode();
  EXPECT_EQ(writer.RetakeShareMode(fmOpenReadWrite | fmShareDenyWrite), 0);
  EXPECT_THROW(TFileStream(Path("share.dbf"), fmOpenReadWrite | fmShareDenyWrite), EFOpenError);
  writer.ReleaseShareMode();
  {
    TFileStream other(Path("share.dbf"), fmOpenReadWrite | fmShareDenyWrite);
    EXPECT_EQ(writer.RetakeShareMode(fmOpenReadWrite | fmShareDenyWrite), kSharingViolation);
  }
  // A reader's descriptor cannot be taken up for writing: nothing is published.
  TFileStream reader(Path("share.dbf"), fmOpenRead | fmShareDenyNone);
  reader.ReleaseShareMode();
  EXPECT_EQ(reader.RetakeShareMode(fmOpenReadWrite | fmShareDenyWrite), EBADF);
  EXPECT_NO_THROW(TFileStream(Path("share.dbf"), fmOpenReadWrite | fmShareExclusive));
}

TEST_F(StreamsFile, AWriterIsSeenWithoutKeepingItOut) {
  Put("seen.cdx", "data");
  TFileStream reader(Path("seen.cdx"), fmOpenRead | fmShareDenyNone);
  EXPECT_FALSE(IsFileWrittenByOthers(reader.Handle()));
  {
    // Other readers, whatever they deny, are not writers.
    TFileStream other(Path("seen.cdx"), fmOpenRead | fmShareDenyWrite);
    EXPECT_FALSE(IsFileWrittenByOthers(reader.Handle()));
  }
  TFileStream writer(Path("seen.cdx"), fmOpenReadWrite | fmShareDenyWrite);
  EXPECT_TRUE(IsFileWrittenByOthers(reader.Handle()));
  EXPECT_FALSE(IsFileWrittenByOthers(writer.Handle()));  // its own access is no other's
  // Asking published nothing: the writer still takes its share mode up again.
  writer.ReleaseShareMode();
  EXPECT_FALSE(IsFileWrittenByOthers(reader.Handle()));
  EXPECT_EQ(writer.RetakeShareMode(), 0);
  EXPECT_TRUE(IsFileWrittenByOthers(reader.Handle()));
}

TEST_F(StreamsFile, CreateNeverTruncatesAFileAnotherStreamHolds) {
  Put("keep.dbf", "precious");
  TFileStream reader(Path("keep.dbf"), fmOpenRead | fmShareDenyWrite);
  EXPECT_THROW(TFileStream(Path("keep.dbf"), fmCreate), EFCreateError);
  EXPECT_EQ(reader.Size(), 8);
}

TEST_F(StreamsFile, ShareModesHoldAcrossProcesses) {
  Put("p.dbf", "data");
  TFileStream held(Path("p.dbf"), fmOpenReadWrite | fmShareDenyWrite);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int code = 0;
    try {
      TFileStream w(Path("p.dbf"), fmOpenReadWrite | fmShareDenyNone);
      code = 1;  // must not open
    } catch (const EFOpenError&) {
    }
    try {
      TFileStream r(Path("p.dbf"), fmOpenRead | fmShareDenyNone);  // reading is allowed
    } catch (...) {
      code = 2;
    }
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A forked child inherits no open stream: it can neither use the parent's stream nor keep the
// file's share mode alive after the parent closed it.
TEST_F(StreamsFile, ForkedChildDoesNotInheritStreams) {
  Put("f.dbf", "data");
  auto held = std::make_unique<TFileStream>(Path("f.dbf"), fmOpenReadWrite | fmShareExclusive);
  int toChild[2];
  int toParent[2];
  ASSERT_EQ(pipe(toChild), 0);
  ASSERT_EQ(pipe(toParent), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int code = 0;
    char buf[4];
    try {
      held->Read(buf, 4);
      code = 1;
    } catch (const EStreamError&) {
    }
    if (write(toParent[1], "r", 1) != 1) code = 3;  // the child runs its own code now
    if (read(toChild[0], buf, 1) != 1) code = 2;    // wait until the parent has reopened
    _exit(code);
  }
  char ready = 0;
  ASSERT_EQ(read(toParent[0], &ready, 1), 1);
  close(toParent[0]);
  close(toParent[1]);
  close(toChild[0]);
  held.reset();
  // The child is still alive here, yet the exclusive reopen succeeds.
  EXPECT_NO_THROW(TFileStream(Path("f.dbf"), fmOpenReadWrite | fmShareExclusive));
  ASSERT_EQ(write(toChild[1], "x", 1), 1);
  close(toChild[1]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A fork from another thread while a stream opens or closes, or while a rename holds its claim,
// must not leave the child holding the file's share-mode locks once the parent is done. (Until a
// child has run its fork handler it holds copies; the check waits for every child to get there.)
TEST_F(StreamsFile, ForkDuringOpenCloseOrRenameLeavesNoLockInTheChild) {
  Put("race.dbf", "data");
  std::atomic<bool> stop{false};
  std::thread worker([&] {
    bool atA = true;
    while (!stop.load()) {
      const std::string from = Path(atA ? "race.dbf" : "race2.dbf");
      const std::string to = Path(atA ? "race2.dbf" : "race.dbf");
      try {
        TFileStream s(from, fmOpenReadWrite | fmShareExclusive);
      } catch (const EFOpenError&) {
        // a child that has not yet run its fork handler still holds a copy
      }
      if (RenameFile(from, to)) atA = !atA;
    }
  });
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < 200; ++i) {
    pid_t pid = fork();
    if (pid == 0) {
      if (write(ready[1], "r", 1) != 1) _exit(1);
      usleep(5000000);  // outlives the check below; killed then
      _exit(0);
    }
    if (pid > 0) children.push_back(pid);
    usleep(200);
  }
  stop = true;
  worker.join();
  close(ready[1]);
  char buf[256];
  size_t started = 0;
  while (started < children.size()) {
    ssize_t n = read(ready[0], buf, sizeof buf);
    if (n <= 0) break;
    started += static_cast<size_t>(n);
  }
  close(ready[0]);
  EXPECT_EQ(started, children.size());
  const std::string name = FileExists(Path("race.dbf")) ? "race.dbf" : "race2.dbf";
  EXPECT_NO_THROW(TFileStream(Path(name), fmOpenReadWrite | fmShareExclusive));
  for (pid_t pid : children) kill(pid, SIGKILL);
  for (pid_t pid : children) waitpid(pid, nullptr, 0);
}

TEST(StreamsMemory, GrowsAndSeeksPastTheEnd) {
  TMemoryStream m;
  EXPECT_EQ(m.Size(), 0);
  EXPECT_EQ(m.Seek(100, soBeginning), 100);
  char c = 0;
  EXPECT_EQ(m.Read(&c, 1), 0);  // nothing there yet
  m.WriteBuffer("xy", 2);
  EXPECT_EQ(m.Size(), 102);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(m.Memory()[i], 0) << i;  // the gap reads as zeros
  EXPECT_EQ(m.Memory()[100], 'x');
  EXPECT_EQ(m.Seek(-1, soBeginning), -1);
  EXPECT_EQ(m.Position(), 102);
  m.SetSize(50);
  EXPECT_EQ(m.Position(), 50);
  EXPECT_THROW(m.SetSize(-1), EStreamError);
  // Many small writes grow it without losing data.
  m.Clear();
  for (int i = 0; i < 100000; ++i) {
    uint8_t b = static_cast<uint8_t>(i);
    m.WriteBuffer(&b, 1);
  }
  ASSERT_EQ(m.Size(), 100000);
  EXPECT_EQ(m.Memory()[99999], static_cast<uint8_t>(99999));
  m.SetPosition(99998);
  uint8_t two[2];
  m.ReadBuffer(two, 2);
  EXPECT_EQ(two[0], static_cast<uint8_t>(99998));
  EXPECT_THROW(m.ReadBuffer(two, 1), EReadError);
}

TEST(StreamsMemory, CopyFromAndBytesStream) {
  TBytesStream source(TBytes{'a', 'b', 'c', 'd', 'e'});
  source.SetPosition(3);
  TMemoryStream all;
  EXPECT_EQ(all.CopyFrom(source, 0), 5);  // 0: the whole source from its start
  EXPECT_EQ(all.Size(), 5);
  source.SetPosition(1);
  TBytesStream part;
  EXPECT_EQ(part.CopyFrom(source, 3), 3);
  EXPECT_EQ(part.Bytes(), (TBytes{'b', 'c', 'd'}));
  EXPECT_THROW(part.CopyFrom(source, 3), EReadError);  // only one byte left in the source
  part.Clear();
  part.WriteBuffer("zz", 2);
  EXPECT_EQ(part.Bytes().size(), 2u);  // exactly the size, no spare capacity visible
  TBytes taken = part.TakeBytes();
  EXPECT_EQ(taken.size(), 2u);
  EXPECT_EQ(part.Size(), 0);
}

// A file another program cuts short or extends between the size asked and the read: the copy
// holds what the read found, never fails on the difference.
TEST(StreamsMemory, LoadFromStreamCopiesWhatTheReadFinds) {
  class SizeSaysOtherwise : public TStream {
   public:
    SizeSaysOtherwise(std::string bytes, int64_t said) : bytes_(std::move(bytes)), said_(said) {}
    int64_t Size() override { return said_; }
    int64_t Read(void* buffer, int64_t count) override {
      const int64_t n = std::clamp<int64_t>(static_cast<int64_t>(bytes_.size()) - at_, 0, count);
      std::memcpy(buffer, bytes_.data() + at_, static_cast<size_t>(n));
      at_ += n;
      return n;
    }
    int64_t Write(const void*, int64_t) override { return 0; }
    int64_t Seek(int64_t offset, TSeekOrigin) override { return at_ = offset; }
    void SetSize(int64_t) override {}

   private:
    std::string bytes_;
    int64_t said_;
    int64_t at_ = 0;
  };
  for (int64_t said : {0, 3, 5, 9, 100000}) {
    SCOPED_TRACE(said);
    SizeSaysOtherwise source("abcde", said);
    source.SetPosition(2);
    TMemoryStream copy;
    copy.LoadFromStream(source);
    ASSERT_EQ(copy.Size(), 5);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(copy.Memory()), 5), "abcde");
    EXPECT_EQ(copy.Position(), 0);
  }
}

TEST_F(StreamsFile, SaveToFileReplacesAtomicallyAndRespectsShareModes) {
  Put("m.dbf", "old contents");
  TBytesStream m(TBytes{'n', 'e', 'w'});
  {
    TFileStream reader(Path("m.dbf"), fmOpenRead | fmShareDenyWrite);
    EXPECT_THROW(m.SaveToFile(Path("m.dbf")), EFCreateError);
  }
  EXPECT_EQ(Get("m.dbf"), "old contents");
  m.SaveToFile(Path("m.dbf"));
  EXPECT_EQ(Get("m.dbf"), "new");
  EXPECT_EQ(ListFiles(dir_, ""), (std::vector<std::string>{"m.dbf"}));  // no temporary left
  TMemoryStream back;
  back.LoadFromFile(Path("m.dbf"));
  EXPECT_EQ(back.Size(), 3);
  EXPECT_EQ(back.Position(), 0);
}

}  // namespace
}  // namespace travo

#include "platform/FileSystem.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/Exceptions.h"
#include "platform/Streams.h"

namespace travo {
namespace {

class FileSystemFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "travo-fs-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern + "/";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Path(const std::string& name) const { return dir_ + name; }
  void Touch(const std::string& name, const std::string& text = "x") {
    std::ofstream(Path(name), std::ios::binary) << text;
  }

  std::string dir_;
};

TEST(FileSystemPaths, HelpersFollowTheRuntimeRules) {
  struct Case {
    const char* path;
    const char* name;
    const char* filePath;
    const char* dir;
    const char* ext;
    const char* bare;
  } cases[] = {
      {"/data/orders.dbf", "orders.dbf", "/data/", "/data", ".dbf", "orders"},
      {"orders.DBF", "orders.DBF", "", "", ".DBF", "orders"},
      {"/data/a.tmp.dbf", "a.tmp.dbf", "/data/", "/data", ".dbf", "a.tmp"},
      {"/da.ta/orders", "orders", "/da.ta/", "/da.ta", "", "orders"},  // dot in the folder only
      {"/x", "x", "/", "/", "", "x"},
      {"/data/", "", "/data/", "/data", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ExtractFileName(c.path), c.name);
    EXPECT_EQ(ExtractFilePath(c.path), c.filePath);
    EXPECT_EQ(ExtractFileDir(c.path), c.dir);
    EXPECT_EQ(ExtractFileExt(c.path), c.ext);
    EXPECT_EQ(ExtractFileNameWithoutExt(c.path), c.bare);
  }
  EXPECT_EQ(ChangeFileExt("/d/T.DBF", ".FPT"), "/d/T.FPT");
  EXPECT_EQ(ChangeFileExt("/d.x/T", ".DBT"), "/d.x/T.DBT");
  EXPECT_EQ(ChangeFileExt("/d/T.DBF", ".TMP.DBF"), "/d/T.TMP.DBF");
  EXPECT_EQ(ChangeFileExt("/d/T.DBF", ""), "/d/T");
  EXPECT_EQ(IncludeTrailingPathDelimiter("/d"), "/d/");
  EXPECT_EQ(IncludeTrailingPathDelimiter("/d/"), "/d/");
  EXPECT_EQ(IncludeTrailingPathDelimiter(""), "");  // never turns a relative name absolute
  EXPECT_EQ(ExcludeTrailingPathDelimiter("/d/"), "/d");
  EXPECT_EQ(ExcludeTrailingPathDelimiter("/"), "/");
}

TEST_F(FileSystemFolder, LinksResolveToTheFileTheyEndAt) {
  std::filesystem::create_directory(Path("sub"));
  Touch("sub/t.dbf");
  ASSERT_EQ(symlink("sub/t.dbf", Path("a.dbf").c_str()), 0);            // relative
  ASSERT_EQ(symlink("a.dbf", Path("b.dbf").c_str()), 0);                // a chain
  ASSERT_EQ(symlink(Path("b.dbf").c_str(), Path("sub/c.dbf").c_str()), 0);  // absolute
  ASSERT_EQ(symlink("loop2", Path("loop1").c_str()), 0);
  ASSERT_EQ(symlink("loop1", Path("loop2").c_str()), 0);
  EXPECT_EQ(ResolveFileLinks(Path("a.dbf")), Path("sub/t.dbf"));
  EXPECT_EQ(ResolveFileLinks(Path("b.dbf")), Path("sub/t.dbf"));
  EXPECT_EQ(ResolveFileLinks(Path("sub/c.dbf")), Path("sub/t.dbf"));
  EXPECT_EQ(ResolveFileLinks(Path("sub/t.dbf")), Path("sub/t.dbf"));
  EXPECT_EQ(ResolveFileLinks(Path("none.dbf")), Path("none.dbf"));
  EXPECT_EQ(ResolveFileLinks(Path("loop1")), Path("loop1"));
  EXPECT_TRUE(IsInSameFolder(Path("sub/t.dbf"), Path("sub/../sub/x")));
  EXPECT_FALSE(IsInSameFolder(Path("a.dbf"), Path("sub/t.dbf")));
}

TEST(FileSystemPaths, TableNamesMustStayInsideTheFolder) {
  const std::string bads[] = {"..", ".", "a/b", "../orders", "/etc/passwd", "a\\b", "",
                              std::string("a\0b", 3)};
  for (const std::string& bad : bads) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(IsTableNameInsideFolder(bad));
    try {
      CheckTableNameInsideFolder(bad);
      ADD_FAILURE() << "accepted";
    } catch (const Exception& e) {
      EXPECT_NE(e.Message.find("Invalid table name"), std::string::npos);
      EXPECT_NE(e.Message.find("inside the database folder"), std::string::npos);
    }
  }
  for (const char* good : {"orders", "orders.dbf", "a..b", "..orders", "Ärzte"}) {
    EXPECT_TRUE(IsTableNameInsideFolder(good)) << good;
    EXPECT_NO_THROW(CheckTableNameInsideFolder(good));
  }
}

TEST_F(FileSystemFolder, CompanionFilesAreFoundIgnoringCase) {
  Touch("orders.dbf");
  Touch("ORDERS.FPT");
  Touch("Kunden.DBF");
  Touch("kunden.mdx");
  Touch("\xC3\x84RZTE.DBT");  // ÄRZTE.DBT
  std::filesystem::create_directory(Path("folder.cdx"));
  EXPECT_EQ(FindFileIgnoringCase(dir_, "orders.fpt"), "ORDERS.FPT");
  EXPECT_EQ(FindFileIgnoringCase(dir_, "KUNDEN.MDX"), "kunden.mdx");
  EXPECT_EQ(FindFileIgnoringCase(dir_, "\xC3\xA4rzte.dbt"), "\xC3\x84RZTE.DBT");  // ärzte.dbt
  EXPECT_EQ(FindFileIgnoringCase(dir_, "orders.cdx"), "");
  EXPECT_EQ(FindFileIgnoringCase(dir_, "FOLDER.CDX"), "");  // a folder is no companion file
  EXPECT_EQ(FindFileIgnoringCase(dir_, "../orders.dbf"), "");
  EXPECT_EQ(ResolveFileNameIgnoringCase(Path("ORDERS.fpt")), Path("ORDERS.FPT"));
  EXPECT_EQ(ResolveFileNameIgnoringCase(Path("none.fpt")), Path("none.fpt"));
  EXPECT_TRUE(SameFileNameIgnoringCase("\xC3\x84" "b.dbf", "\xC3\xA4" "B.DBF"));
  // Bytes that are not UTF-8 still match by ASCII case, and only themselves otherwise.
  EXPECT_TRUE(SameFileNameIgnoringCase("\xE4" "b.DBF", "\xE4" "B.dbf"));
  EXPECT_FALSE(SameFileNameIgnoringCase("\xE4" "b.DBF", "\xC4" "b.DBF"));
}

TEST_F(FileSystemFolder, CompanionNamesFollowTheFileOrTheTableCase) {
  Touch("orders.dbf");
  Touch("ORDERS.FPT");
  EXPECT_EQ(CompanionFileName(Path("orders.dbf"), ".FPT"), Path("ORDERS.FPT"));  // existing
  EXPECT_EQ(CompanionFileName(Path("orders.dbf"), ".CDX"), Path("orders.cdx"));  // new: lower
  EXPECT_EQ(CompanionFileName(Path("orders.dbf"), ".TMP.DBF"), Path("orders.tmp.dbf"));
  EXPECT_EQ(CompanionFileName(Path("KUNDEN.DBF"), ".CDX"), Path("KUNDEN.CDX"));
  EXPECT_EQ(CompanionFileName(Path("Kunden.Dbf"), ".CDX"), Path("Kunden.CDX"));
  EXPECT_EQ(CompanionFileName(Path("plain"), ".DBT"), Path("plain.DBT"));
}

// A companion name found once is found again without reading the folder while the folder stays
// as it was; any file added, removed or renamed there is seen at once.
TEST_F(FileSystemFolder, CompanionNamesFollowEveryChangeOfTheFolder) {
  Touch("orders.dbf");
  Touch("orders.mdx");
  // Past the folder clock's tick: the name found now may be kept.
  std::this_thread::sleep_for(std::chrono::milliseconds(2600));
  struct Step {
    const char* from;  // renamed to `to`; removed when `to` is empty; nullptr: nothing changes
    const char* to;
    const char* found;
  };
  const Step steps[] = {
      {nullptr, nullptr, "orders.mdx"}, {nullptr, nullptr, "orders.mdx"},
      {"orders.mdx", "ORDERS.MDX", "ORDERS.MDX"}, {"ORDERS.MDX", "", "orders.mdx"},
  };
  for (const Step& step : steps) {
    if (step.from != nullptr) {
      const int changed = step.to[0] != 0
                              ? std::rename(Path(step.from).c_str(), Path(step.to).c_str())
                              : unlink(Path(step.from).c_str());
      ASSERT_EQ(changed, 0) << step.from;
    }
    EXPECT_EQ(CompanionFileName(Path("orders.dbf"), ".MDX"), Path(step.found))
        << (step.from ? step.from : "unchanged");
  }
  // A companion that comes back after the name was kept as missing is found.
  std::this_thread::sleep_for(std::chrono::milliseconds(2600));
  EXPECT_EQ(CompanionFileName(Path("orders.dbf"), ".FPT"), Path("orders.fpt"));
  Touch("Orders.FPT");
  EXPECT_EQ(CompanionFileName(Path("orders.dbf"), ".FPT"), Path("Orders.FPT"));
}

TEST_F(FileSystemFolder, ExactMatchWinsOverCaseVariants) {
  Touch("T.FPT", "upper");
  Touch("t.fpt", "lower");
  Touch("t.Fpt", "mixed");
  EXPECT_EQ(FindFileIgnoringCase(dir_, "t.fpt"), "t.fpt");
  EXPECT_EQ(FindFileIgnoringCase(dir_, "T.FPT"), "T.FPT");
  EXPECT_EQ(FindFileIgnoringCase(dir_, "t.Fpt"), "t.Fpt");
  // No exact match: the first variant in byte order, every time.
  EXPECT_EQ(FindFileIgnoringCase(dir_, "T.fpt"), "T.FPT");
}

TEST_F(FileSystemFolder, ListFilesMatchesExtensionsIgnoringCaseInOrder) {
  Touch("b.dbf");
  Touch("A.DBF");
  Touch("c.txt");
  Touch("z.Dbf");
  Touch("dbf");
  std::filesystem::create_directory(Path("sub.dbf"));
  symlink(Path("b.dbf").c_str(), Path("link.dbf").c_str());
  symlink(Path("gone").c_str(), Path("dangling.dbf").c_str());
  const std::vector<std::string> want{"A.DBF", "b.dbf", "link.dbf", "z.Dbf"};
  EXPECT_EQ(ListFiles(dir_, ".dbf"), want);
  EXPECT_EQ(ListFiles(dir_, "DBF"), want);
  EXPECT_EQ(ListFiles(dir_, "").size(), 6u);
  try {
    ListFiles(Path("missing"), ".dbf");
    FAIL();
  } catch (const EOSError& e) {
    EXPECT_EQ(e.ErrorCode, ENOENT);
    EXPECT_NE(e.Message.find("Cannot list folder"), std::string::npos);
  }
}

TEST_F(FileSystemFolder, ExistenceAndSize) {
  Touch("f.dbf", "12345");
  EXPECT_TRUE(FileExists(Path("f.dbf")));
  EXPECT_FALSE(FileExists(dir_));
  EXPECT_FALSE(FileExists(Path("none")));
  EXPECT_TRUE(DirectoryExists(dir_));
  EXPECT_FALSE(DirectoryExists(Path("f.dbf")));
  EXPECT_EQ(FileSize(Path("f.dbf")), 5);
  EXPECT_EQ(FileSize(Path("none")), -1);
  EXPECT_EQ(SysErrorMessage(ENOENT), "No such file or directory");
  EXPECT_EQ(SysErrorMessage(kSharingViolation), kSharingViolationMessage);
}

// Where the file system times every change made after a stamp was read on its own, the stamp of
// a file just written tells the next change at once: it is recent, never racy.
TEST_F(FileSystemFolder, AStampThatTellsEveryChangeIsNeverRacy) {
  Touch("r.dbf", "12345");
  const TFileStamp stamp = FileStampOf(Path("r.dbf"));
  ASSERT_TRUE(IsFileStampRecent(stamp));
  const bool tells = StampsTellEveryChange(stamp);
  EXPECT_EQ(tells, StampsTellEveryChange(stamp));  // as found the first time
  EXPECT_EQ(IsFileStampRacy(stamp), !tells);
  if (tells) {
    for (int i = 0; i < 50; ++i) {
      const TFileStamp seen = FileStampOf(Path("r.dbf"));
      std::FILE* other = std::fopen(Path("r.dbf").c_str(), "r+b");
      ASSERT_NE(other, nullptr);
      std::fputc('a' + i % 26, other);
      std::fclose(other);
      EXPECT_NE(seen, FileStampOf(Path("r.dbf")));
    }
  }
  TFileStamp old = stamp;
  old.ModifiedNs = old.ChangedNs = 1000000000;
  EXPECT_FALSE(IsFileStampRecent(old));
  EXPECT_FALSE(IsFileStampRacy(old));
  EXPECT_FALSE(IsFileStampRecent(TFileStamp()));
}

// What a file system with a one-second clock gives a file just written: a stamp of whole seconds
// that cannot tell the next change within its second, and no seal of a finer time.
void ExpectWholeSecondStamps(const std::string& fileName) {
  {
    std::ofstream(fileName, std::ios::binary) << "12345";
  }
  const TFileStamp stamp = FileStampOf(fileName);
  ASSERT_GE(stamp.Size, 0);
  EXPECT_EQ(stamp.ChangedNs % 1000000000, 0);
  EXPECT_EQ(stamp.ModifiedNs % 1000000000, 0);
  EXPECT_TRUE(IsFileStampRecent(stamp));
  EXPECT_FALSE(StampsTellEveryChange(stamp));
  EXPECT_TRUE(IsFileStampRacy(stamp));
  TFileStream file(fileName, fmOpenReadWrite | fmShareDenyWrite);
  TFileStamp sealed;
  EXPECT_FALSE(SealFileStamp(file.Handle(), sealed));
}

TEST_F(FileSystemFolder, WholeSecondStampsCannotTellAChangeWithinTheirSecond) {
  SetWholeSecondStamps(true);
  ExpectWholeSecondStamps(Path("w.dbf"));
  SetWholeSecondStamps(false);
}

// A file system that keeps whole seconds whatever its type (ext4 on 128-byte inodes), made in a
// file and mounted where only a child process in a mount namespace of its own sees it.
TEST_F(FileSystemFolder, AFileSystemOfOneSecondStampsIsToldByItsStamps) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a scratch file system needs root";
  const std::string image = Path("fs.img"), mount = Path("mnt");
  std::filesystem::create_directory(mount);
  {
    std::ofstream(image, std::ios::binary).close();
    std::filesystem::resize_file(image, 8 << 20);
  }
  const std::string make = "mkfs.ext4 -q -F -I 128 '" + image + "' >/dev/null 2>&1";
  if (std::system(make.c_str()) != 0) GTEST_SKIP() << "mkfs.ext4 -I 128 is not available";
  constexpr int kNoMount = 77;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      _exit(kNoMount);
    const std::string mounting =
        "mount -o loop '" + image + "' '" + mount + "' >/dev/null 2>&1";
    if (std::system(mounting.c_str()) != 0) _exit(kNoMount);
    ExpectWholeSecondStamps(mount + "/t.dbf");
    const bool passed = !::testing::Test::HasFailure();
    umount2(mount.c_str(), MNT_DETACH);
    _exit(passed ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kNoMount) GTEST_SKIP() << "no loop mount in a mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the stamps of ext4 on 128-byte inodes were trusted";
}

// A file's stamp tells a change only from a later tick of the file system's clock; a sealed one
// tells every later change, made at once, that leaves the size as it is.
TEST_F(FileSystemFolder, ASealedStampTellsAChangeMadeRightAfterIt) {
  Touch("s.dbf", "12345");
  TFileStream file(Path("s.dbf"), fmOpenReadWrite | fmShareDenyWrite);
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(file.Seek(0, soBeginning), 0);
    ASSERT_EQ(file.Write("a", 1), 1);
    TFileStamp sealed;
    ASSERT_TRUE(SealFileStamp(file.Handle(), sealed));
    EXPECT_EQ(sealed, FileStampOf(Path("s.dbf")));
    EXPECT_EQ(sealed, FileStampOfHandle(file.Handle()));
    {
      std::FILE* other = std::fopen(Path("s.dbf").c_str(), "r+b");
      ASSERT_NE(other, nullptr);
      std::fputc('b', other);
      std::fclose(other);
    }
    EXPECT_NE(sealed, FileStampOf(Path("s.dbf")));
  }
  EXPECT_EQ(FileStampOfHandle(-1).Size, -1);
}

// Windows refuses to delete or rename a file that a handle holds; so do these.
TEST_F(FileSystemFolder, DeleteAndRenameRefuseFilesHeldByStreams) {
  Touch("t.dbf");
  int error = 0;
  {
    TFileStream held(Path("t.dbf"), fmOpenRead | fmShareDenyNone);
    EXPECT_FALSE(DeleteFile(Path("t.dbf"), &error));
    EXPECT_EQ(error, kSharingViolation);
    EXPECT_FALSE(RenameFile(Path("t.dbf"), Path("u.dbf"), &error));
    EXPECT_EQ(error, kSharingViolation);
    EXPECT_TRUE(FileExists(Path("t.dbf")));
    EXPECT_FALSE(FileExists(Path("u.dbf")));
  }
  EXPECT_FALSE(DeleteFile(Path("none.dbf"), &error));
  EXPECT_EQ(error, ENOENT);
  EXPECT_FALSE(DeleteFile(dir_, &error));  // not a folder
  EXPECT_TRUE(DirectoryExists(dir_));

  Touch("u.dbf", "other");
  EXPECT_FALSE(RenameFile(Path("t.dbf"), Path("u.dbf"), &error));  // never over an existing file
  EXPECT_EQ(error, EEXIST);
  EXPECT_TRUE(DeleteFile(Path("u.dbf"), &error));
  EXPECT_EQ(error, 0);
  EXPECT_TRUE(RenameFile(Path("t.dbf"), Path("u.dbf")));
  EXPECT_TRUE(FileExists(Path("u.dbf")));
  EXPECT_FALSE(FileExists(Path("t.dbf")));
}

TEST_F(FileSystemFolder, ReplaceFileSwapsInOneStep) {
  Touch("T.DBF", "old");
  Touch("T.TMP.DBF", "new");
  {
    TFileStream held(Path("T.DBF"), fmOpenRead | fmShareDenyWrite);
    int error = 0;
    EXPECT_FALSE(ReplaceFile(Path("T.TMP.DBF"), Path("T.DBF"), &error));
    EXPECT_EQ(error, kSharingViolation);
  }
  EXPECT_TRUE(ReplaceFile(Path("T.TMP.DBF"), Path("T.DBF")));
  EXPECT_FALSE(FileExists(Path("T.TMP.DBF")));
  std::ifstream in(Path("T.DBF"));
  std::string text;
  in >> text;
  EXPECT_EQ(text, "new");
}

TEST_F(FileSystemFolder, WriteFileAtomicallyKeepsPermissions) {
  Touch("p.dbf", "old");
  ASSERT_EQ(chmod(Path("p.dbf").c_str(), 0640), 0);
  const uint8_t bytes[] = {1, 2, 3, 4};
  WriteFileAtomically(Path("p.dbf"), bytes);
  struct stat st {};
  ASSERT_EQ(stat(Path("p.dbf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(st.st_size, 4);
  EXPECT_THROW(WriteFileAtomically(Path("missing/p.dbf"), bytes), EFCreateError);
}

}  // namespace
}  // namespace travo

// What one process offers of an index file at a stamp, another takes at exactly that stamp.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace travo

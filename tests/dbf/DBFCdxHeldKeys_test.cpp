// The keys of appended records kept aside while a statement holds a compound index's pages:
// every read or change of the tag sees them, and the tag ends with the entries key-by-key
// inserts give, read back by the tests' own reader of the file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "dbf/DBFCdx.h"
#include "dbf/DBFDBase.h"
#include "dbf/DBFIndexes.h"
#include "tests/dbf/CdxBuilder.h"
#include "tests/dbf/DbfBuilder.h"
#include "tests/dbf/DbfTestFiles.h"
#include "tests/dbf/IndexTagReader.h"
#include "tests/dbf/IndexTagWalk.h"

namespace travo {
namespace {

using testing::CdxTagDefinition;
using testing::DbfBuilder;
using testing::EmptyCdx;
using testing::OpenWithIndex;
using testing::ReadCdxTags;
using testing::ReadCdxTreeKeys;
using testing::ReadFileBytes;
using testing::TagEntry;
using testing::TempFolder;
using testing::WalkTag;
using testing::WriteFileBytes;

// A Visual FoxPro table `name` with NAME C(10), and its compound index with one empty tag on NAME.
void WriteNameTable(TempFolder& dir, const std::string& name) {
  DbfBuilder(0x30).Field("NAME", 'C', 10).Flags(0x01).Backlink(263).Write(dir.File(name + ".dbf"));
  WriteFileBytes(dir.File(name + ".cdx"),
                 EmptyCdx({CdxTagDefinition{"NAME", "NAME", 10, 0x60, false, ""}}));
}

// A 10-letter key; `distinct` of them at most (equal keys beyond that).
TBytes Key(uint32_t v, uint32_t distinct) {
  const uint64_t x = uint64_t{v % distinct + 1} * 0x9E3779B97F4A7C15ull;
  TBytes k(10);
  for (int j = 0; j < 10; ++j) k[j] = static_cast<uint8_t>('A' + (x >> (5 * j)) % 26);
  return k;
}

std::vector<TagEntry> Sorted(std::vector<TagEntry> entries) {
  std::sort(entries.begin(), entries.end(), [](const TagEntry& a, const TagEntry& b) {
    return a.Key != b.Key ? a.Key < b.Key : a.RecNo < b.RecNo;
  });
  return entries;
}

// What reads the tag in the middle of a statement, after the keys were put in: each must see
// every one of them.
struct TRead {
  const char* Name;
  std::function<void(TCDXFile&, std::vector<TagEntry>&)> Check;
};

const TRead kReads[] = {
    {"walk", [](TCDXFile& cdx, std::vector<TagEntry>& present) {
       EXPECT_TRUE(WalkTag(cdx, 0) == Sorted(present));
     }},
    {"seek", [](TCDXFile& cdx, std::vector<TagEntry>& present) {
       bool found = false;
       cdx.SeekKey(0, present.back().Key, found);
       EXPECT_TRUE(found);
     }},
    {"key range", [](TCDXFile& cdx, std::vector<TagEntry>& present) {
       std::vector<int32_t> got;
       cdx.CollectKeyRange(0, present.back().Key, present.back().Key, got);
       EXPECT_NE(std::find(got.begin(), got.end(), present.back().RecNo), got.end());
     }},
    {"delete", [](TCDXFile& cdx, std::vector<TagEntry>& present) {
       EXPECT_TRUE(cdx.DeleteKey(0, present.back().RecNo, present.back().Key));
       present.pop_back();
     }},
};

// (keys in the tag before, keys the statement appends, distinct keys)
struct TLoad {
  int Before;
  int Added;
  uint32_t Distinct;
};

const TLoad kLoads[] = {{0, 1, 1}, {0, 30, 30}, {0, 6000, 6000}, {0, 3000, 7}, {2000, 5000, 9000}};

TEST(DBFCdxHeldKeys, ReadsInsideTheStatementSeeTheKeysAppended) {
  for (const TRead& read : kReads) {
    for (const TLoad& load : kLoads) {
      SCOPED_TRACE(std::string(read.Name) + " after " + std::to_string(load.Added) + " keys, " +
                   std::to_string(load.Before) + " before");
      TempFolder dir;
      WriteNameTable(dir, "t");
      auto table = OpenWithIndex(dir.Path(), "t", dfVisualFoxPro, false);
      auto& cdx = dynamic_cast<TCDXFile&>(*table->GetIndexFile());
      std::vector<TagEntry> present;
      std::mt19937 rng(5);
      auto insert = [&](int32_t recNo) {
        const TBytes k = Key(static_cast<uint32_t>(rng()), load.Distinct);
        cdx.InsertKey(0, recNo, k);
        present.push_back({k, recNo});
      };
      for (int i = 0; i < load.Before; ++i) insert(i + 1);
      cdx.DeferWrites = true;
      cdx.GathersAppendedKeys = true;
      for (int i = 0; i < load.Added; ++i) insert(load.Before + i + 1);
      cdx.GathersAppendedKeys = false;
      read.Check(cdx, present);
      cdx.WriteDirtyPages();
      cdx.DeferWrites = false;
      cdx.Verify();
      ASSERT_TRUE(WalkTag(cdx, 0) == Sorted(present));
    }
  }
}

// A range of keys read leaf by leaf where the keys are stored gives the record numbers of the
// entries between its bounds in the tag's order, whatever the keys share with the ones before
// them (runs of equal keys, trailing blanks left off) and whether or not they order as bytes
// (a key with zero bytes compares as text).
TEST(DBFCdxHeldKeys, KeyRangesGiveTheEntriesBetweenTheirBounds) {
  TempFolder dir;
  WriteNameTable(dir, "t");
  auto table = OpenWithIndex(dir.Path(), "t", dfVisualFoxPro, false);
  auto& cdx = dynamic_cast<TCDXFile&>(*table->GetIndexFile());
  std::mt19937 rng(17);
  auto keyOf = [&](uint32_t v) {
    TBytes k = Key(v, 700);
    k.resize(2 + v % 8, 0);  // trailing blanks, left off in the leaves
    k.resize(10, ' ');
    if (v % 97 == 0) k[1] = 0;  // a zero byte: ordered as text
    return k;
  };
  for (int32_t recNo = 1; recNo <= 5000; ++recNo)
    cdx.InsertKey(0, recNo, keyOf(static_cast<uint32_t>(rng())));
  const std::vector<TagEntry> entries = WalkTag(cdx, 0);
  for (int i = 0; i < 300; ++i) {
    SCOPED_TRACE(i);
    // Bounds taken from the tag (equal keys) and made up (between keys), each side open or not.
    auto bound = [&] {
      return rng() % 2 ? entries[rng() % entries.size()].Key : keyOf(static_cast<uint32_t>(rng()));
    };
    TBytes low = i % 5 == 1 ? TBytes() : bound();
    TBytes high = i % 5 == 2 ? TBytes() : i % 3 == 0 ? low : bound();
    std::vector<int32_t> expected;
    for (const TagEntry& e : entries)
      if ((low.empty() || cdx.CompareKeys(e.Key.data(), low.data(), 'C', 10) >= 0) &&
          (high.empty() || cdx.CompareKeys(e.Key.data(), high.data(), 'C', 10) <= 0))
        expected.push_back(e.RecNo);
    std::vector<int32_t> got;
    cdx.CollectKeyRange(0, low, high, got);
    EXPECT_EQ(got, expected);
  }
}

// Statements that append many keys and then change some: after each, the file read by the
// tests' own reader holds what a table changed key by key holds, entry for entry.
TEST(DBFCdxHeldKeys, KeysGatheredEndAsTheSameInsertedOneByOne) {
  TempFolder dir;
  for (const char* name : {"gathered", "direct"}) WriteNameTable(dir, name);
  auto gathered = OpenWithIndex(dir.Path(), "gathered", dfVisualFoxPro, false);
  auto direct = OpenWithIndex(dir.Path(), "direct", dfVisualFoxPro, false);
  auto& gatheredCdx = dynamic_cast<TCDXFile&>(*gathered->GetIndexFile());
  auto& directCdx = dynamic_cast<TCDXFile&>(*direct->GetIndexFile());
  std::mt19937 rng(31);
  int32_t next = 1;
  std::vector<TagEntry> present;
  for (int statement = 0; statement < 6; ++statement) {
    SCOPED_TRACE(statement);
    gatheredCdx.DeferWrites = true;
    gatheredCdx.GathersAppendedKeys = true;
    for (int i = 0; i < 2500; ++i, ++next) {
      const TBytes k = Key(static_cast<uint32_t>(rng()), statement % 2 == 0 ? 50000 : 40);
      gatheredCdx.InsertKey(0, next, k);
      directCdx.InsertKey(0, next, k);
      present.push_back({k, next});
    }
    gatheredCdx.GathersAppendedKeys = false;
    // Changes of the statement's own rows (an update's key out, another in).
    for (int i = 0; i < 40; ++i) {
      const size_t at = rng() % present.size();
      ASSERT_TRUE(gatheredCdx.DeleteKey(0, present[at].RecNo, present[at].Key));
      ASSERT_TRUE(directCdx.DeleteKey(0, present[at].RecNo, present[at].Key));
      present[at].Key = Key(static_cast<uint32_t>(rng()), 50000);
      gatheredCdx.InsertKey(0, present[at].RecNo, present[at].Key);
      directCdx.InsertKey(0, present[at].RecNo, present[at].Key);
    }
    gatheredCdx.WriteDirtyPages();
    gatheredCdx.DeferWrites = false;
    const auto gatheredFile = ReadFileBytes(dir.File("gathered.cdx"));
    const auto tags = ReadCdxTags(gatheredFile);
    ASSERT_EQ(tags.size(), 1u);
    const auto directFile = ReadFileBytes(dir.File("direct.cdx"));
    EXPECT_EQ(ReadCdxTreeKeys(gatheredFile, tags[0].Root, 10),
              ReadCdxTreeKeys(directFile, ReadCdxTags(directFile)[0].Root, 10));
    EXPECT_TRUE(WalkTag(gatheredCdx, 0) == Sorted(present));
    gatheredCdx.Verify();
  }
}

}  // namespace
}  // namespace travo

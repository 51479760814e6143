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

// Key-by-key changes of one tag inside statements that hold its leaves, keys chosen to stress the
// compressed leaves: long shared prefixes, keys differing in their last byte, by a byte below the
// blank or by trailing blanks, and runs of one key put in for record numbers in any order (an
// insert goes on from the entry the insert before put in only where it sorts after it, record
// numbers deciding between equal keys). After every change the tag holds exactly what the model
// holds, in (key, record number) order; at each statement's end the file, read by the tests' own
// reader, holds it too, and the tree passes the check made at open.
TEST(DBFCdxHeldKeys, RandomChangesToHeldLeavesKeepTheTagExact) {
  static const char* const kPrefixes[] = {"KKKKKKKK", "KKKKKKKJ", "KKKK", "KKKK\x01", "A", ""};
  static const char* const kTails[] = {"", "A", "B", "Z", "\x01", "\x1f", "\x01A", " A", "AA"};
  TempFolder dir;
  WriteNameTable(dir, "t");
  auto table = OpenWithIndex(dir.Path(), "t", dfVisualFoxPro, false);
  auto& cdx = dynamic_cast<TCDXFile&>(*table->GetIndexFile());
  std::mt19937 rng(20261215);
  auto randomKey = [&] {
    std::string text = std::string(kPrefixes[rng() % std::size(kPrefixes)]) +
                       kTails[rng() % std::size(kTails)];
    text.resize(10, ' ');
    return TBytes(text.begin(), text.end());
  };
  constexpr int32_t kRecords = 700;
  std::vector<TBytes> keyOf(kRecords + 1);  // empty: the record has no key in the tag
  std::vector<int32_t> free;
  for (int32_t r = kRecords; r >= 1; --r) free.push_back(r);
  auto takeFree = [&] {
    const size_t at = rng() % free.size();
    const int32_t r = free[at];
    free.erase(free.begin() + static_cast<int64_t>(at));
    return r;
  };
  auto present = [&] {
    std::vector<TagEntry> entries;
    for (int32_t r = 1; r <= kRecords; ++r)
      if (!keyOf[r].empty()) entries.push_back({keyOf[r], r});
    return Sorted(entries);
  };
  for (int statement = 0; statement < 30; ++statement) {
    cdx.DeferWrites = true;
    for (int change = 0; change < 40; ++change) {
      SCOPED_TRACE("statement " + std::to_string(statement) + ", change " + std::to_string(change));
      const unsigned op = rng() % 10;
      if (op < 4 && free.size() > 8) {
        // One key for a run of records, their numbers in random order.
        const TBytes k = randomKey();
        for (int i = 0, n = 2 + static_cast<int>(rng() % 6); i < n; ++i) {
          const int32_t r = takeFree();
          cdx.InsertKey(0, r, k);
          keyOf[r] = k;
        }
      } else if (op < 6 && !free.empty()) {
        const int32_t r = takeFree();
        keyOf[r] = randomKey();
        cdx.InsertKey(0, r, keyOf[r]);
      } else {
        // Out: a random entry, or a run of them.
        for (int i = 0, n = 1 + static_cast<int>(rng() % 4); i < n; ++i) {
          const int32_t r = 1 + static_cast<int32_t>(rng() % kRecords);
          if (keyOf[r].empty()) continue;
          ASSERT_TRUE(cdx.DeleteKey(0, r, keyOf[r]));
          keyOf[r].clear();
          free.push_back(r);
        }
      }
      ASSERT_TRUE(WalkTag(cdx, 0) == present());
    }
    cdx.WriteDirtyPages();
    cdx.DeferWrites = false;
    cdx.Verify();
    const auto file = ReadFileBytes(dir.File("t.cdx"));
    std::vector<std::pair<std::string, uint32_t>> expected;
    for (const TagEntry& e : present())
      expected.emplace_back(std::string(e.Key.begin(), e.Key.end()), e.RecNo);
    ASSERT_EQ(ReadCdxTreeKeys(file, ReadCdxTags(file)[0].Root, 10), expected);
  }
}

}  // namespace
}  // namespace travo

// The compound index: the format's layouts and limits, keeping its tags current through every
// change, damaged files, and files other programs wrote.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "dbf/DBFCdx.h"
#include "dbf/DBFDBase.h"
#include "dbf/DBFIndexes.h"
#include "dbf/DBFParser.h"
#include "foundation/MemBlob.h"
#include "platform/Endian.h"
#include "platform/Exceptions.h"
#include "platform/FileSystem.h"
#include "tests/dbf/CdxBuilder.h"
#include "tests/ExternalTools.h"
#include "tests/dbf/CityIndexFixture.h"
#include "tests/dbf/DBFDBaseTestPeer.h"
#include "tests/dbf/DbfBuilder.h"
#include "tests/dbf/DbfTestFiles.h"
#include "tests/dbf/IndexTagReader.h"
#include "tests/dbf/IndexTagWalk.h"
#include "tests/dbf/MdxBuilder.h"
#include "tests/dbf/NullableKeyTable.h"

namespace travo {
namespace {

using testing::CdxTagDefinition;
using testing::DbfBuilder;
using testing::Hex;
using testing::OpenWithIndex;
using testing::EmptyCdx;
using testing::Fixture;
using testing::ReadCdxTags;
using testing::ReadCdxTreeKeys;
using testing::ReadFileBytes;
using testing::MessageOf;
using testing::OpenedTable;
using testing::TagEntry;
using testing::TempFolder;
using testing::WalkTag;
using testing::WriteFileBytes;


// ---------------------------------------------------------------------------------------------
// Compound index files

namespace fs = std::filesystem;

// A Visual FoxPro table `name` with NAME C(10), and its compound index with one empty tag on NAME.
void WriteNameTable(TempFolder& dir, const std::string& name) {
  DbfBuilder(0x30).Field("NAME", 'C', 10).Flags(0x01).Backlink(263).Write(dir.File(name + ".dbf"));
  WriteFileBytes(dir.File(name + ".cdx"),
                 EmptyCdx({CdxTagDefinition{"NAME", "NAME", 10, 0x60, false, ""}}));
}

// A 10-letter key with letters all over it, so that leaf entries share few leading bytes.
TBytes ScatteredKey(uint32_t v) {
  const uint64_t x = uint64_t{v + 1} * 0x9E3779B97F4A7C15ull;
  TBytes k(10);
  for (int j = 0; j < 10; ++j) k[j] = static_cast<uint8_t>('A' + (x >> (5 * j)) % 26);
  return k;
}

// Every tag of the table's index: walked in key order (each key not before the one ahead of it),
// one entry per live record the tag covers, each entry's key the key rebuilt from its record,
// each record found by a seek on its key; the independent reader lists the same record numbers
// in the same order (and for text keys the same keys). A record other writers left deleted may
// keep its key (theirsMayKeepDeleted).
void CheckEveryTag(TDBFDBase& table, const std::string& indexFile, bool theirsMayKeepDeleted,
                   bool complete = true, int seekStride = 1) {
  ASSERT_NE(table.GetIndexFile(), nullptr);
  TDBFIndexFile& index = *table.GetIndexFile();
  const auto bytes = ReadFileBytes(indexFile);
  const auto tags = ReadCdxTags(bytes);
  ASSERT_EQ(static_cast<int32_t>(tags.size()), index.GetTagCount());
  for (int32_t tag = 0; tag < index.GetTagCount(); ++tag) {
    SCOPED_TRACE("tag " + index.GetTagName(tag));
    const int32_t k = index.GetTagKeyLength(tag);
    const auto walk = WalkTag(index, tag);
    // Expected: the key of every live record the tag covers.
    std::map<int32_t, TBytes> expected;
    std::map<int32_t, bool> deleted;
    for (int64_t r = 0; r < table.GetRecordCount(); ++r) {
      table.SetRecNo(r);
      ASSERT_TRUE(table.ReadRecord());
      deleted[static_cast<int32_t>(r + 1)] = table.IsDeleted();
      if (!index.IsRecordInTag(tag)) continue;
      TBytes key;
      table.BuildIndexKey(key, TVirtualValue(), -1, tag);
      expected[static_cast<int32_t>(r + 1)] = key;
    }
    const char type = index.GetTagKeyType(tag);
    std::map<int32_t, int> seen;
    for (size_t i = 0; i < walk.size(); ++i) {
      if (i > 0) {
        ASSERT_LE(index.CompareKeys(walk[i - 1].Key.data(), walk[i].Key.data(), type, k), 0)
            << "entry " << i << " out of order";
      }
      const int32_t recNo = walk[i].RecNo;
      ++seen[recNo];
      auto it = expected.find(recNo);
      if (it == expected.end()) {
        EXPECT_TRUE(theirsMayKeepDeleted && deleted.count(recNo) && deleted[recNo])
            << "record " << recNo << " has a key it should not have";
        continue;
      }
      EXPECT_EQ(Hex(walk[i].Key), Hex(it->second)) << "record " << recNo;
    }
    for (const auto& [recNo, key] : expected) {
      if (!complete && seen[recNo] == 0) continue;
      EXPECT_EQ(seen[recNo], 1) << "record " << recNo << " keys";
      if (recNo % seekStride != 0) continue;
      bool found = false;
      TIndexPath at = index.SeekKey(tag, key, found);
      ASSERT_TRUE(found) << "seek for record " << recNo;
      bool same = false;
      TIndexPath last = index.SkipEqualKeys(at.Leaf(), tag, key, same);
      std::vector<int32_t> recNos;
      index.CollectRecNos(at.Leaf(), last.Leaf(), tag, recNos);
      EXPECT_NE(std::find(recNos.begin(), recNos.end(), recNo), recNos.end())
          << "seek does not reach record " << recNo;
    }
    // The independent reader agrees.
    const auto& info = tags[static_cast<size_t>(tag)];
    const auto theirs = ReadCdxTreeKeys(bytes, info.Root, info.KeyLength);
    ASSERT_EQ(theirs.size(), walk.size());
    for (size_t i = 0; i < walk.size(); ++i) {
      EXPECT_EQ(theirs[i].second, static_cast<uint32_t>(walk[i].RecNo)) << "entry " << i;
      if (type == 'C') {
        EXPECT_EQ(theirs[i].first, std::string(walk[i].Key.begin(), walk[i].Key.end()));
      }
    }
  }
}

std::vector<fs::path> FixtureCdxFiles() {
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(Fixture("")))
    if (e.is_regular_file()) {
      std::string ext = e.path().extension().string();
      for (char& c : ext) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      if (ext == ".CDX") files.push_back(e.path());
    }
  std::sort(files.begin(), files.end());
  return files;
}

TEST(DBFIndexesCdx, EveryFixtureIndexOpensAndHoldsItsRecordsKeys) {
  const auto files = FixtureCdxFiles();
  ASSERT_GE(files.size(), 9u);
  int tags = 0;
  for (const fs::path& cdx : files) {
    SCOPED_TRACE(cdx.string());
    const std::string folder = cdx.parent_path().string();
    const std::string name = cdx.stem().string();
    const TDBFFormat format = DetectFormat(TDBFDBase::MakeFileName(folder, name), dfAuto);
    auto table = OpenWithIndex(folder, name, format, true);
    ASSERT_NE(table->GetIndexFile(), nullptr);
    tags += table->GetIndexFile()->GetTagCount();
    // issue115's index is older than its table: it holds the first record only, the other
    // eight were added by a writer that did not keep the index.
    const bool stale = name == "issue115";
    CheckEveryTag(*table, cdx.string(), true, !stale);
    if (stale) {
      EXPECT_EQ(table->GetRecordCount(), 9);
      EXPECT_EQ(WalkTag(*table->GetIndexFile(), 0).size(), 1u);
    }
  }
  EXPECT_EQ(tags, 20);
}

// The layouts the format fixes, byte for byte.
TEST(DBFIndexesCdx, NodeLayouts) {
  TempFolder dir;
  DbfBuilder(0x30).Field("NAME", 'C', 10).Field("N", 'N', 5).Flags(0x01).Backlink(263).Write(
      dir.File("t.dbf"));
  WriteFileBytes(dir.File("t.cdx"),
                 EmptyCdx({CdxTagDefinition{"NAME", "NAME", 10, 0x60, false, ""}}));
  auto t = OpenWithIndex(dir.Path(), "t", dfVisualFoxPro, false);
  auto& cdx = dynamic_cast<TCDXFile&>(*t->GetIndexFile());
  // The empty root leaf of a tag with 10-byte keys.
  TBytes node;
  ASSERT_TRUE(cdx.BuildNode(0, 3, -1, -1, {}, node));
  EXPECT_EQ(LoadLE16(node.data()), 3);
  EXPECT_EQ(LoadLE16(node.data() + 2), 0);
  EXPECT_EQ(LoadLE32(node.data() + 4), 0xFFFFFFFFu);
  EXPECT_EQ(LoadLE16(node.data() + 12), 488);
  EXPECT_EQ(LoadLE32(node.data() + 14), 0xFFFFu);
  EXPECT_EQ(node[18], 15);
  EXPECT_EQ(node[19], 15);
  EXPECT_EQ(node[20], 16);
  EXPECT_EQ(node[21], 4);
  EXPECT_EQ(node[22], 4);
  EXPECT_EQ(node[23], 3);
  // ABC and ABD with record numbers 5 and 6.
  auto entry = [](std::string key, uint32_t recNo) {
    key.resize(10, ' ');
    TBytes e(key.begin(), key.end());
    e.resize(18, 0);
    StoreBE32(e.data() + 10, recNo);
    return e;
  };
  TBytes entries = entry("ABC", 5);
  TBytes second = entry("ABD", 6);
  entries.insert(entries.end(), second.begin(), second.end());
  ASSERT_TRUE(cdx.BuildNode(0, 3, -1, -1, entries, node));
  EXPECT_EQ(std::string(node.begin() + 509, node.end()), "ABC");
  EXPECT_EQ(node[508], 'D');
  EXPECT_EQ(TBytes(node.begin() + 24, node.begin() + 30),
            (TBytes{0x05, 0x00, 0x70, 0x06, 0x00, 0x72}));
  EXPECT_EQ(LoadLE16(node.data() + 12), 478);
  TBytes decoded;
  cdx.DecodeNode(decoded, node, 0);
  EXPECT_EQ(decoded, entries);
  // A record number of 70,000 widens the entry information to 4 bytes, 24 record bits.
  StoreBE32(entries.data() + 28, 70000);
  ASSERT_TRUE(cdx.BuildNode(0, 3, -1, -1, entries, node));
  EXPECT_EQ(node[23], 4);
  EXPECT_EQ(node[20], 24);
  cdx.DecodeNode(decoded, node, 0);
  EXPECT_EQ(decoded, entries);
  // An interior node of 10-byte keys takes 27 entries, not 28.
  TBytes interior;
  for (int i = 0; i < 27; ++i) {
    TBytes e = entry(std::to_string(100 + i), 1);
    interior.insert(interior.end(), e.begin(), e.end());
  }
  EXPECT_TRUE(cdx.BuildNode(0, 0, -1, -1, interior, node));
  TBytes more = entry("999", 1);
  interior.insert(interior.end(), more.begin(), more.end());
  EXPECT_FALSE(cdx.BuildNode(0, 0, -1, -1, interior, node));
  // Key comparison by type.
  const uint8_t a[2] = {'A', 0}, b[2] = {'A', 1};
  EXPECT_EQ(cdx.CompareKeys(a, b, 'C', 2), -1);
  EXPECT_EQ(cdx.CompareKeys(a, b, 'N', 2), -1);
  EXPECT_EQ(MessageOf([&] { cdx.CompareKeys(a, b, 'M', 2); }),
            "Unknown type M or cannot be indexed");
}

// A leaf's record-number field is as wide as its largest record number needs; the entry rounds up
// to whole bytes and the spare bits widen the field up to 32. The tag directory's leaf holds the
// offsets of tag headers there: a file past 16 MiB needs 25 bits beside its two 4-bit counts.
TEST(DBFIndexesCdx, LeafRecordNumbersTakeTheWidthTheirLargestNeeds) {
  TempFolder dir;
  DbfBuilder(0x30)
      .Field("A", 'C', 1)
      .Field("B", 'C', 4)
      .Field("L", 'C', 100)
      .Field("W", 'C', 240)
      .Flags(0x01)
      .Backlink(263)
      .Write(dir.File("t.dbf"));
  WriteFileBytes(dir.File("t.cdx"), EmptyCdx({CdxTagDefinition{"A", "A", 1, 0x60, false, ""},
                                              CdxTagDefinition{"B", "B", 4, 0x60, false, ""},
                                              CdxTagDefinition{"L", "L", 100, 0x60, false, ""},
                                              CdxTagDefinition{"W", "W", 240, 0x60, false, ""}}));
  auto t = OpenWithIndex(dir.Path(), "t", dfVisualFoxPro, false);
  auto& cdx = dynamic_cast<TCDXFile&>(*t->GetIndexFile());
  struct Case {
    const char* tag;  // nullptr: the tag directory
    uint32_t largest;
    int recBits, infoBytes;
  };
  const Case cases[] = {
      {nullptr, 1536, 16, 3},
      {nullptr, 16777215, 24, 4},
      {nullptr, 17874432, 32, 5},  // the first tag header past 16 MiB
      {nullptr, 0x7FFFFE00, 32, 5},
      {"A", 70000, 22, 3},
      {"A", 0x7FFFFFFF, 32, 5},  // 38 bits rounded: the field stops at 32
      {"B", 0x10000000, 32, 5},
      {"L", 70000, 18, 4},
      {"L", 2000000, 26, 5},
      {"W", 65535, 16, 4},
      {"W", 16777216, 32, 6},
      {"W", 0x7FFFFFFF, 32, 6},
  };
  auto entry = [](int32_t k, std::string key, uint32_t recNo) {
    key.resize(static_cast<size_t>(k), ' ');
    TBytes e(key.begin(), key.end());
    e.resize(static_cast<size_t>(k) + 8, 0);
    StoreBE32(e.data() + k, recNo);
    return e;
  };
  for (const Case& c : cases) {
    const int32_t tag = c.tag == nullptr ? -1 : cdx.IndexOfTag(c.tag);
    const int32_t k = cdx.GetTagKeyLength(tag);
    SCOPED_TRACE(std::string(c.tag == nullptr ? "directory" : c.tag) + " " +
                 std::to_string(c.largest));
    TBytes entries;
    for (const TBytes& e : {entry(k, "A", 1), entry(k, "B", c.largest - 1),
                            entry(k, "BB", c.largest)})
      entries.insert(entries.end(), e.begin(), e.end());
    TBytes node;
    ASSERT_TRUE(cdx.BuildNode(tag, 3, -1, -1, entries, node));
    EXPECT_EQ(node[20], c.recBits);
    EXPECT_EQ(node[23], c.infoBytes);
    EXPECT_EQ(node[21], TCDXFile::BitLength(static_cast<uint32_t>(k)));
    EXPECT_EQ(LoadLE32(node.data() + 14),
              c.recBits == 32 ? 0xFFFFFFFFu : (uint32_t{1} << c.recBits) - 1);
    TBytes decoded;
    cdx.DecodeNode(decoded, node, tag);
    EXPECT_EQ(Hex(decoded), Hex(entries));
    // A key put in place among them keeps the widths and reads back as a rebuild writes it.
    if (tag < 0) continue;
    const TBytes added = entry(k, "AB", c.largest - 2);
    ASSERT_EQ(cdx.InsertIntoLeaf(tag, node, std::span<const uint8_t>(added.data(), k),
                                 static_cast<int32_t>(c.largest - 2)),
              1);
    TBytes all = entry(k, "A", 1), rebuilt;
    for (const TBytes& e : {added, entry(k, "B", c.largest - 1), entry(k, "BB", c.largest)})
      all.insert(all.end(), e.begin(), e.end());
    ASSERT_TRUE(cdx.BuildNode(tag, 3, -1, -1, all, rebuilt));
    EXPECT_EQ(Hex(node), Hex(rebuilt));
  }
}

// A Visual FoxPro table with a NAME (C(10)) and an ID (I) tag, for the tests of a leaf's bytes.
std::unique_ptr<TDBFDBase> OpenNameIdTable(TempFolder& dir) {
  DbfBuilder(0x30).Field("NAME", 'C', 10).Field("ID", 'I', 4).Flags(0x01).Backlink(263).Write(
      dir.File("t.dbf"));
  WriteFileBytes(dir.File("t.cdx"),
                 EmptyCdx({CdxTagDefinition{"NAME", "NAME", 10, 0x60, false, ""},
                           CdxTagDefinition{"ID", "ID", 4, 0x60, false, ""}}));
  return OpenWithIndex(dir.Path(), "t", dfVisualFoxPro, false);
}

// A leaf entry of key length k: the key padded as its tag pads it (blanks for the 10 bytes of
// NAME, zeros else), then the record number.
TBytes LeafEntry(int32_t k, std::string key, uint32_t recNo) {
  key.resize(static_cast<size_t>(k), k == 10 ? ' ' : '\0');
  TBytes e(key.begin(), key.end());
  e.resize(static_cast<size_t>(k) + 8, 0);
  StoreBE32(e.data() + k, recNo);
  return e;
}

TBytes JoinedEntries(const std::vector<TBytes>& entries) {
  TBytes all;
  for (const TBytes& e : entries) all.insert(all.end(), e.begin(), e.end());
  return all;
}

// An entry put into a leaf where its bytes lie re-encodes only itself and the entry after it: the
// node must come out byte for byte as a full rebuild of the entries writes it, at every place
// (first, middle, last, among equal keys before and after), and a node it does not fit is left
// as it was.
TEST(DBFIndexesCdx, InPlaceLeafInsertEqualsARebuild) {
  TempFolder dir;
  auto t = OpenNameIdTable(dir);
  auto& cdx = dynamic_cast<TCDXFile&>(*t->GetIndexFile());
  const int32_t name = cdx.IndexOfTag("NAME"), id = cdx.IndexOfTag("ID");
  ASSERT_EQ(cdx.GetTagKeyLength(name), 10);
  ASSERT_EQ(cdx.GetTagKeyLength(id), 4);
  auto entry = LeafEntry;
  // The place a rebuild gives the entry: before the first entry not before it.
  auto expectedPlace = [&](int32_t tag, const std::vector<TBytes>& entries, const TBytes& e) {
    const int32_t k = cdx.GetTagKeyLength(tag);
    size_t i = 0;
    for (; i < entries.size(); ++i) {
      int32_t c = cdx.CompareKeys(e.data(), entries[i].data(), cdx.GetTagKeyType(tag), k);
      if (c == 0) c = LoadBE32(e.data() + k) < LoadBE32(entries[i].data() + k)
                          ? -1
                          : (LoadBE32(e.data() + k) > LoadBE32(entries[i].data() + k) ? 1 : 0);
      if (c <= 0) break;
    }
    return static_cast<int32_t>(i);
  };
  auto joined = JoinedEntries;
  struct Case {
    int32_t tag;
    std::vector<std::pair<std::string, uint32_t>> node;  // the leaf's entries, in order
    std::vector<std::pair<std::string, uint32_t>> added;  // each put into that leaf alone
  };
  const std::string zeros("AB\0\0X", 5);
  const std::vector<Case> cases = {
      // An empty leaf.
      {name, {}, {{"A", 1}, {"", 1}, {"ABCDEFGHIJ", 7}}},
      {name,
       {{"ABC", 5}, {"ABC", 9}, {"ABD", 2}, {"ABDX", 3}, {"B", 4}, {"BA", 8}},
       {{"AA", 1},        // first, sharing nothing with the old first
        {"ABC", 1},       // first, equal to the next key, before it by record number
        {"ABC", 7},       // between two equal keys
        {"ABC", 12},      // after the equal keys, before ABD
        {"ABCZ", 6},      // middle: shares more with the next key than the old pair did
        {"ABD", 2 + 1},   // equal to the one before, before ABDX
        {"ABE", 10},      // middle
        {"B", 1},         // equal to the one after, before it
        {"BA", 20},       // last, equal to the one before it
        {"BB", 11},       // last
        {"ZZZZZZZZZZ", 1},  // last, no trailing blanks
        {"", 3},          // first, all blanks
        {zeros, 2}}},     // zero bytes inside a character key are key bytes
      {name,
       {{"", 1}, {"", 2}, {zeros, 3}, {"AB", 4}},
       {{"", 0 + 5}, {"", 1}, {std::string("AB\0", 3), 1}, {"AB ", 9}, {"AB", 2}}},
      // Texts equal up to a zero byte in both are equal keys: the record number places the new
      // one before an entry that shares more with the entry before it than the new key does.
      {name,
       {{std::string("AB\0QR", 5), 1}, {std::string("AB\0QS", 5), 5}},
       {{std::string("AB\0A", 4), 3}, {std::string("AB\0Z", 4), 9}, {std::string("AB\0", 3), 1}}},
      // Binary keys: trailing zero bytes left off.
      {id,
       {{std::string("\x80\0\0\x01", 4), 1}, {std::string("\x80\0\x01\0", 4), 2},
        {std::string("\x80\0\x01\0", 4), 3}},
       {{std::string("\0\0\0\0", 4), 4},
        {std::string("\x80\0\0\0", 4), 5},
        {std::string("\x80\0\x01\0", 4), 2 + 0},
        {std::string("\x80\0\x01\0", 4), 9},
        {std::string("\xFF\xFF\xFF\xFF", 4), 1}}},
  };
  for (const Case& c : cases) {
    const int32_t k = cdx.GetTagKeyLength(c.tag);
    std::vector<TBytes> entries;
    for (const auto& [key, recNo] : c.node) entries.push_back(entry(k, key, recNo));
    for (const auto& [key, recNo] : c.added) {
      SCOPED_TRACE("tag " + std::to_string(c.tag) + " key '" + key + "' record " +
                   std::to_string(recNo));
      TBytes node;
      ASSERT_TRUE(cdx.BuildNode(c.tag, 3, -1, -1, joined(entries), node));
      const TBytes e = entry(k, key, recNo);
      const int32_t place = expectedPlace(c.tag, entries, e);
      EXPECT_EQ(cdx.InsertIntoLeaf(c.tag, node, std::span<const uint8_t>(e.data(), k),
                                   static_cast<int32_t>(recNo)),
                place);
      std::vector<TBytes> expected = entries;
      expected.insert(expected.begin() + place, e);
      TBytes rebuilt;
      ASSERT_TRUE(cdx.BuildNode(c.tag, 3, -1, -1, joined(expected), rebuilt));
      EXPECT_EQ(Hex(node), Hex(rebuilt));
    }
  }
  // A full leaf, and a leaf whose record numbers are 16 bits wide: the entry does not fit in
  // place, and the node stays as it was.
  std::vector<TBytes> full;
  TBytes node, next;
  for (int i = 0;; ++i) {
    full.push_back(entry(10, "K" + std::to_string(1000 + i * 7), static_cast<uint32_t>(i + 1)));
    if (!cdx.BuildNode(name, 2, -1, -1, joined(full), next)) break;
    node = next;
  }
  const TBytes e = entry(10, "K1003", 99);
  TBytes before = node;
  EXPECT_EQ(cdx.InsertIntoLeaf(name, node, std::span<const uint8_t>(e.data(), 10), 99), -1);
  EXPECT_EQ(node, before);
  ASSERT_TRUE(
      cdx.BuildNode(name, 3, -1, -1, joined({entry(10, "A", 1), entry(10, "C", 2)}), node));
  before = node;
  EXPECT_EQ(cdx.InsertIntoLeaf(name, node, std::span<const uint8_t>(e.data(), 10), 70000), -1);
  EXPECT_EQ(node, before);
  // Record numbers already wide: a small one goes in place among them.
  ASSERT_TRUE(
      cdx.BuildNode(name, 3, -1, -1, joined({entry(10, "A", 70000), entry(10, "Z", 2)}), node));
  EXPECT_EQ(cdx.InsertIntoLeaf(name, node, std::span<const uint8_t>(e.data(), 10), 5), 1);
  TBytes rebuilt;
  ASSERT_TRUE(cdx.BuildNode(
      name, 3, -1, -1, joined({entry(10, "A", 70000), entry(10, "K1003", 5), entry(10, "Z", 2)}),
      rebuilt));
  EXPECT_EQ(Hex(node), Hex(rebuilt));
}

// An entry taken out of a leaf where its bytes lie re-encodes only the entry after it: the node
// must come out byte for byte as a full rebuild of the entries left writes it, at every place
// but the last (whose removal changes the parent's key); a node whose rebuild would take other
// widths, an entry that is not there, and a last or only entry leave the node as it was.
TEST(DBFIndexesCdx, InPlaceLeafRemovalEqualsARebuild) {
  TempFolder dir;
  auto t = OpenNameIdTable(dir);
  auto& cdx = dynamic_cast<TCDXFile&>(*t->GetIndexFile());
  const int32_t name = cdx.IndexOfTag("NAME"), id = cdx.IndexOfTag("ID");
  auto entry = LeafEntry;
  auto joined = JoinedEntries;
  const std::string zeros("AB\0\0X", 5);
  const std::vector<std::pair<int32_t, std::vector<std::pair<std::string, uint32_t>>>> cases = {
      {name,
       {{"", 3}, {"AA", 1}, {"ABC", 1}, {"ABC", 5}, {"ABC", 9}, {"ABCZ", 6}, {"ABD", 2},
        {"ABDX", 3}, {"B", 4}, {"BA", 8}, {"BA", 20}, {zeros, 2}, {"ZZZZZZZZZZ", 1}}},
      // The widest record number among others: without it a rebuild narrows the widths.
      {name, {{"", 1}, {"", 70000}, {zeros, 3}, {"AB", 4}, {"AB", 5}}},
      {name, {{"A", 1}, {"B", 2}, {"C", 3}, {"D", 4}, {"E", 70000}, {"F", 5}, {"G", 6}}},
      // Keys out of byte order (another program's collation): the keys around one taken out
      // share as much with it, and more with each other.
      {name, {{"AX", 1}, {"B", 2}, {"AY", 3}, {"AYZ", 4}, {"C", 5}, {"AYZQ", 6}, {"D", 7}}},
      {id,
       {{std::string("\0\0\0\0", 4), 4}, {std::string("\x80\0\0\x01", 4), 1},
        {std::string("\x80\0\x01\0", 4), 2}, {std::string("\x80\0\x01\0", 4), 3},
        {std::string("\xFF\xFF\xFF\xFF", 4), 1}}},
  };
  for (const auto& [tag, keys] : cases) {
    const int32_t k = cdx.GetTagKeyLength(tag);
    std::vector<TBytes> entries;
    for (const auto& [key, recNo] : keys) entries.push_back(entry(k, key, recNo));
    for (size_t i = 0; i < entries.size(); ++i) {
      SCOPED_TRACE("tag " + std::to_string(tag) + " entry " + std::to_string(i));
      TBytes node, rebuilt;
      ASSERT_TRUE(cdx.BuildNode(tag, 3, -1, -1, joined(entries), node));
      const TBytes before = node;
      std::vector<TBytes> left = entries;
      left.erase(left.begin() + static_cast<int64_t>(i));
      ASSERT_TRUE(cdx.BuildNode(tag, 3, -1, -1, joined(left), rebuilt));
      const int32_t recNo = static_cast<int32_t>(LoadBE32(entries[i].data() + k));
      const int32_t at =
          cdx.RemoveFromLeaf(tag, node.data(), std::span<const uint8_t>(entries[i].data(), k), recNo);
      const bool widthsKept = rebuilt[20] == before[20] && rebuilt[23] == before[23];
      if (i + 1 == entries.size() || !widthsKept) {
        EXPECT_EQ(at, -1);
        EXPECT_EQ(Hex(node), Hex(before));
      } else {
        EXPECT_EQ(at, static_cast<int32_t>(i));
        EXPECT_EQ(Hex(node), Hex(rebuilt));
      }
    }
  }
  // An entry the leaf does not hold (its key, or its record number, is another), and a leaf of
  // one entry.
  TBytes node;
  ASSERT_TRUE(cdx.BuildNode(name, 3, -1, -1, joined({entry(10, "A", 1), entry(10, "B", 2)}), node));
  const TBytes before = node;
  const TBytes a = entry(10, "A", 1), b = entry(10, "AB", 1);
  EXPECT_EQ(cdx.RemoveFromLeaf(name, node.data(), std::span<const uint8_t>(a.data(), 10), 2), -1);
  EXPECT_EQ(cdx.RemoveFromLeaf(name, node.data(), std::span<const uint8_t>(b.data(), 10), 1), -1);
  EXPECT_EQ(node, before);
  ASSERT_TRUE(cdx.BuildNode(name, 3, -1, -1, joined({entry(10, "A", 1)}), node));
  EXPECT_EQ(cdx.RemoveFromLeaf(name, node.data(), std::span<const uint8_t>(a.data(), 10), 1), -1);
}

// Another program may store every key whole, sharing no leading bytes with the key before it:
// an entry put into such a leaf goes to the same place, and the leaf reads back as the old
// entries with the new one there.
TEST(DBFIndexesCdx, InPlaceLeafInsertIntoALeafStoredWithoutSharedBytes) {
  TempFolder dir;
  WriteNameTable(dir, "t");
  auto t = OpenWithIndex(dir.Path(), "t", dfVisualFoxPro, false);
  auto& cdx = dynamic_cast<TCDXFile&>(*t->GetIndexFile());
  const int32_t name = cdx.IndexOfTag("NAME");
  auto padded = [](std::string key) {
    key.resize(10, ' ');
    return key;
  };
  const std::vector<std::pair<std::string, uint32_t>> stored = {
      {padded("ABC"), 5}, {padded("ABC"), 9}, {padded("ABD"), 2},
      {padded("ABDX"), 3}, {padded("B"), 4}, {padded("BA"), 8}};
  const std::vector<std::pair<std::string, uint32_t>> added = {
      {"AA", 1}, {"ABC", 1}, {"ABC", 7}, {"ABC", 12}, {"ABCZ", 6}, {"ABD", 3},
      {"ABDA", 1}, {"ABDY", 1}, {"ABE", 10}, {"B", 1}, {"BA", 20}, {"BB", 11}, {"", 3}};
  for (const auto& [text, recNo] : added) {
    SCOPED_TRACE("key '" + text + "' record " + std::to_string(recNo));
    TBytes node(512, 0);
    travo::testing::cdx_builder_detail::Leaf(node, 0, 3, 10, stored);
    TBytes before;
    cdx.DecodeNode(before, node, name);
    const std::string key = padded(text);
    size_t place = 0;
    for (; place < stored.size(); ++place) {
      const int c = key.compare(stored[place].first);
      if (c < 0 || (c == 0 && recNo <= stored[place].second)) break;
    }
    ASSERT_EQ(cdx.InsertIntoLeaf(name, node,
                                 std::span<const uint8_t>(
                                     reinterpret_cast<const uint8_t*>(key.data()), 10),
                                 static_cast<int32_t>(recNo)),
              static_cast<int32_t>(place));
    TBytes entry(key.begin(), key.end());
    entry.resize(18, 0);
    StoreBE32(entry.data() + 10, recNo);
    TBytes expected = before;
    expected.insert(expected.begin() + static_cast<int64_t>(place * 18), entry.begin(),
                    entry.end());
    TBytes after;
    cdx.DecodeNode(after, node, name);
    EXPECT_EQ(Hex(after), Hex(expected));
  }
}

// A new file with one tag, and its directory, as the format lays them out.
TEST(DBFIndexesCdx, CreatedFileLayoutAndTagDirectory) {
  TempFolder dir;
  DbfBuilder(0x30)
      .Field("NAME", 'C', 10)
      .Field("CITY", 'C', 10, 0, 0x02)
      .Field("AMOUNT", 'N', 8, 2)
      .Field("NOTE", 'M', 4)
      .Field("_NullFlags", '0', 1, 0, 0x05)
      .Backlink(263)
      .Write(dir.File("t.dbf"));
  auto t = OpenWithIndex(dir.Path(), "t", dfVisualFoxPro, false);
  TCDXFile cdx(*t, dir.File("t.cdx"), true);
  cdx.CreateWithTags({{0, ""}});
  EXPECT_EQ(fs::file_size(dir.File("t.cdx")), 3072u);
  const auto f = ReadFileBytes(dir.File("t.cdx"));
  EXPECT_EQ(LoadLE32(&f[0]), 1024u);
  EXPECT_EQ(LoadLE32(&f[1536]), 2560u);
  EXPECT_EQ(LoadLE16(&f[2560]), 3);
  const auto tags = ReadCdxTags(f);
  ASSERT_EQ(tags.size(), 1u);
  EXPECT_EQ(tags[0].Name, "NAME");
  EXPECT_EQ(tags[0].Header, 1536u);
  EXPECT_EQ(tags[0].KeyExpression, "NAME");

  cdx.Close();
  cdx.Stream = std::make_unique<TFileStream>(dir.File("t.cdx"), fmOpenReadWrite);
  cdx.Open();
  EXPECT_EQ(cdx.GetTagKeyType(-1), 'C');
  EXPECT_EQ(cdx.GetTagKeyLength(-1), 10);
  EXPECT_TRUE(cdx.IsTagUnique(-1));
  EXPECT_EQ(cdx.GetTagKeyLength(0), 10);
  // Nullable field: one more byte; N field: 8 bytes; a memo field has no key type.
  cdx.AddTag(1, "", "");
  cdx.AddTag(2, "byAmount", "");
  EXPECT_EQ(MessageOf([&] { cdx.AddTag(3, "", ""); }), "Unknown index type for field type M");
  // A tag name is refused twice, whatever the expression (and a name of 11 characters is the
  // name cut to 10, as the directory reads it back).
  EXPECT_EQ(MessageOf([&] { cdx.AddTag(2, "BYAMOUNT", ""); }), "Index BYAMOUNT already exists");
  EXPECT_EQ(MessageOf([&] { cdx.AddTag(2, "NAME", ""); }), "Index NAME already exists");
  cdx.Close();
  cdx.Stream = std::make_unique<TFileStream>(dir.File("t.cdx"), fmOpenReadWrite);
  cdx.Open();
  ASSERT_EQ(cdx.GetTagCount(), 3);
  EXPECT_EQ(cdx.GetTagName(0), "BYAMOUNT");
  EXPECT_EQ(cdx.GetTagKeyLength(0), 8);
  EXPECT_EQ(cdx.GetTagName(1), "CITY");
  EXPECT_EQ(cdx.GetTagKeyLength(1), 11);
  EXPECT_TRUE(cdx.IsTagFieldNullable(1));
  EXPECT_EQ(cdx.IndexOfTag("city"), 1);
  EXPECT_EQ(cdx.IndexOfTag("AMOUNT"), 0);  // by its expression
  std::vector<std::string> expressions;
  cdx.GetTagExpressions(expressions);
  EXPECT_EQ(expressions, (std::vector<std::string>{"AMOUNT", "CITY", "NAME"}));
  // DropTag by a field name that is only an expression removes nothing.
  EXPECT_EQ(MessageOf([&] { cdx.DropTag("NOSUCH"); }), "Index NOSUCH not found");
  cdx.DropTag("CITY");
  cdx.Close();
  cdx.Stream = std::make_unique<TFileStream>(dir.File("t.cdx"), fmOpenReadWrite);
  cdx.Open();
  EXPECT_EQ(cdx.GetTagCount(), 2);
  EXPECT_EQ(cdx.IndexOfTag("CITY"), -1);
  // Emptying every tag keeps the definitions.
  const uint8_t key[10] = {'A', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
  for (int i = 1; i <= 200; ++i) cdx.InsertKey(1, i, key);
  EXPECT_GT(fs::file_size(dir.File("t.cdx")), 5000u);
  cdx.CreateFile();
  cdx.Close();
  cdx.Stream = std::make_unique<TFileStream>(dir.File("t.cdx"), fmOpenReadWrite);
  cdx.Open();
  EXPECT_EQ(cdx.GetTagCount(), 2);
  EXPECT_TRUE(WalkTag(cdx, 1).empty());
}


// ---------------------------------------------------------------------------------------------
// Keeping a compound index current: a model of the records gives every tag's expected keys,
// encoded here from the format's rules independently of the engine's key builder.

TBytes SortableDouble(double v) {
  if (v == 0) v = 0;  // -0.0 and +0.0 share a key
  uint64_t bits = 0;
  std::memcpy(&bits, &v, 8);
  bits = (bits >> 63) ? ~bits : (bits | (uint64_t{1} << 63));
  TBytes out(8);
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
  return out;
}

struct ModelRecord {
  int32_t Id = 0;
  std::string Name;
  int Year = 2000, Month = 1, Day = 1;
  int64_t Cents = 0;
  bool CityNull = false;
  std::string City;
  bool Deleted = false;
};

// ID, NAMEBIRTH, AMOUNT (descending), CITY (nullable), RICH (FOR), LIVE (FOR !DELETED())
constexpr int kTags = 6;

std::vector<CdxTagDefinition> ModelTags() {
  return {{"ID", "ID", 4, 0x64, false, ""},
          {"NAMEBIRTH", "UPPER(NAME)+DTOS(BIRTH)", 20, 0x60, false, ""},
          {"AMOUNT", "AMOUNT", 8, 0x60, true, ""},
          {"CITY", "CITY", 11, 0x60, false, ""},
          {"RICH", "NAME", 12, 0x60, false, "AMOUNT > 500"},
          {"LIVE", "ID", 4, 0x60, false, "!DELETED()"}};
}

std::string Pad(std::string s, size_t n) {
  s.resize(n, ' ');
  return s;
}

// The key of a record in a tag; false when the record has none. A deleted record keeps its keys
// in every tag but LIVE, whose condition is !DELETED().
bool ModelKey(const ModelRecord& r, const std::string& tag, TBytes& key) {
  if (tag == "LIVE" && r.Deleted) return false;
  if (tag == "ID" || tag == "LIVE") {
    const uint32_t v = static_cast<uint32_t>(r.Id) ^ 0x80000000u;
    key = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
  } else if (tag == "NAMEBIRTH") {
    std::string name = Pad(r.Name, 12);
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    char date[32];
    std::snprintf(date, sizeof date, "%04d%02d%02d", r.Year % 10000, r.Month % 100, r.Day % 100);
    name += date;
    key.assign(name.begin(), name.end());
  } else if (tag == "AMOUNT") {
    key = SortableDouble(static_cast<double>(r.Cents) / 100.0);
  } else if (tag == "CITY" || tag == "BYCITY") {
    // A nullable field's key: the flag byte 0x80 and the value; a NULL's flag byte is 0x00,
    // its text blanks.
    if (r.CityNull) {
      key.assign(11, ' ');
      key[0] = 0x00;
    } else {
      const std::string city = Pad(r.City, 10);
      key.assign(1, 0x80);
      key.insert(key.end(), city.begin(), city.end());
    }
  } else if (tag == "RICH") {
    if (r.Cents <= 50000) return false;
    const std::string name = Pad(r.Name, 12);
    key.assign(name.begin(), name.end());
  }
  return true;
}

class DBFIndexesUpkeep : public ::testing::Test {
 protected:
  void SetUp() override {
    DbfBuilder(0x30)
        .Field("ID", 'I', 4)
        .Field("NAME", 'C', 12)
        .Field("BIRTH", 'D', 8)
        .Field("AMOUNT", 'N', 10, 2)
        .Field("CITY", 'C', 10, 0, 0x02)
        .Field("_NullFlags", '0', 1, 0, 0x05)
        .Flags(0x01)
        .Backlink(263)
        .Write(dir.File("t.dbf"));
    WriteFileBytes(dir.File("t.cdx"), EmptyCdx(ModelTags()));
    table = OpenWithIndex(dir.Path(), "t", dfVisualFoxPro, false);
  }

  TVirtualValues Values(const ModelRecord& r) {
    char date[32];
    std::snprintf(date, sizeof date, "%04d-%02d-%02d", r.Year % 10000, r.Month % 100, r.Day % 100);
    TVirtualValues v(5);
    v[0] = testing::Int(r.Id);
    v[1] = testing::Text(r.Name);
    v[2] = testing::Text(date);
    v[3] = testing::Dbl(static_cast<double>(r.Cents) / 100.0);
    v[4] = r.CityNull ? testing::Null() : testing::Text(r.City);
    return v;
  }

  // Every tag holds exactly the model's keys, in (key, record number) order; and the engine's
  // own checks (rebuilt keys, seeks, the independent reader) hold too.
  void Check(const std::string& when) {
    SCOPED_TRACE(when);
    ASSERT_EQ(table->GetRecordCount(), static_cast<int64_t>(model.size()));
    TDBFIndexFile& index = *table->GetIndexFile();
    for (int32_t tag = 0; tag < index.GetTagCount(); ++tag) {
      const std::string name = index.GetTagName(tag);
      std::vector<TagEntry> expected;
      for (size_t i = 0; i < model.size(); ++i) {
        TBytes key;
        if (ModelKey(model[i], name, key)) expected.push_back({key, static_cast<int32_t>(i + 1)});
      }
      std::sort(expected.begin(), expected.end(), [](const TagEntry& a, const TagEntry& b) {
        return a.Key != b.Key ? a.Key < b.Key : a.RecNo < b.RecNo;
      });
      const auto walk = WalkTag(index, tag);
      ASSERT_EQ(walk.size(), expected.size()) << name;
      for (size_t i = 0; i < walk.size(); ++i) {
        ASSERT_EQ(Hex(walk[i].Key), Hex(expected[i].Key)) << name << " entry " << i;
        ASSERT_EQ(walk[i].RecNo, expected[i].RecNo) << name << " entry " << i;
      }
    }
    CheckEveryTag(*table, dir.File("t.cdx"), false, true, 5);
  }

  // Appends `count` random records, checked.
  void Fill(std::mt19937& rng, int count) {
    for (int i = 0; i < count; ++i) {
      ModelRecord r = Random(rng);
      TVirtualValues v = Values(r);
      table->AppendRecord(v);
      model.push_back(r);
    }
    Check("filled");
  }

  ModelRecord Random(std::mt19937& rng) {
    static const char* names[] = {"ann", "Bob", "carl", "Dora", "eve", "Finn", "gus", "Hana"};
    static const char* cities[] = {"Rome", "Oslo", "Lima", "Kiev", "Bern"};
    ModelRecord r;
    r.Id = nextId++;
    r.Name = std::string(names[rng() % 8]) + std::to_string(rng() % 50);
    r.Year = 1950 + static_cast<int>(rng() % 60);
    r.Month = 1 + static_cast<int>(rng() % 12);
    r.Day = 1 + static_cast<int>(rng() % 28);
    r.Cents = static_cast<int64_t>(rng() % 200000) - 50000;
    r.CityNull = rng() % 5 == 0;
    r.City = r.CityNull ? "" : cities[rng() % 5];
    return r;
  }

  int LiveRecord(std::mt19937& rng, bool deleted) {
    std::vector<int> candidates;
    for (size_t i = 0; i < model.size(); ++i)
      if (model[i].Deleted == deleted) candidates.push_back(static_cast<int>(i));
    if (candidates.empty()) return -1;
    return candidates[rng() % candidates.size()];
  }

  // A deleted record's key stays in the unique tag until PACK: its ID is taken too.
  bool IdTaken(int32_t id, int except) {
    for (size_t i = 0; i < model.size(); ++i)
      if (static_cast<int>(i) != except && model[i].Id == id) return true;
    return false;
  }

  // A change that a unique tag refuses leaves both files as they were; the refusal names the
  // table, the tag and the ID taken.
  template <class F>
  void ExpectRefused(int32_t id, F&& change) {
    // What the changes before it held back (appends, index pages) reaches the files first.
    table->WritePendingHeader();
    const auto dbf = ReadFileBytes(dir.File("t.dbf"));
    const auto cdx = ReadFileBytes(dir.File("t.cdx"));
    EXPECT_EQ(MessageOf(change),
              "Attemp to insert duplicate values to a unique index: table \"t\", tag \"ID\", "
              "value " + std::to_string(id));
    EXPECT_TRUE(ReadFileBytes(dir.File("t.dbf")) == dbf);
    EXPECT_TRUE(ReadFileBytes(dir.File("t.cdx")) == cdx);
  }

  void RandomStep(std::mt19937& rng) {
    const unsigned op = rng() % 100;
    if (op < 50 || model.empty()) {
      ModelRecord r = Random(rng);
      // The ID of any record, deleted ones too, is taken.
      const int victim = model.empty() ? -1 : static_cast<int>(rng() % model.size());
      if (op % 17 == 0 && victim >= 0) {
        r.Id = model[victim].Id;
        TVirtualValues v = Values(r);
        ExpectRefused(r.Id, [&] { table->AppendRecord(v); });
        return;
      }
      TVirtualValues v = Values(r);
      table->AppendRecord(v);
      model.push_back(r);
    } else if (op < 78) {
      const int i = LiveRecord(rng, false);
      if (i < 0) return;
      ModelRecord r = model[i];
      const ModelRecord fresh = Random(rng);
      switch (rng() % 6) {
        case 0: r.Name = fresh.Name; break;
        case 1: r.Year = fresh.Year, r.Month = fresh.Month, r.Day = fresh.Day; break;
        case 2: r.Cents = fresh.Cents; break;
        case 3: r.CityNull = fresh.CityNull, r.City = fresh.City; break;
        case 4: r.Id = fresh.Id; break;
        default: {
          const int other = static_cast<int>(rng() % model.size());
          if (other >= 0 && other != i) {
            r.Id = model[other].Id;
            TVirtualValues v = Values(r);
            table->SetRecNo(i);
            ExpectRefused(r.Id, [&] { table->UpdateRecord(v); });
            return;
          }
        }
      }
      TVirtualValues v = Values(r);
      table->SetRecNo(i);
      table->UpdateRecord(v);
      model[i] = r;
    } else if (op < 94) {
      const int i = LiveRecord(rng, false);
      if (i < 0) return;
      table->SetRecNo(i);
      table->SetDeleted(true);
      model[i].Deleted = true;
    } else {
      const int i = LiveRecord(rng, true);
      if (i < 0) return;
      table->SetRecNo(i);
      if (IdTaken(model[i].Id, i)) {
        ExpectRefused(model[i].Id, [&] { table->SetDeleted(false); });
        return;
      }
      table->SetDeleted(false);
      model[i].Deleted = false;
    }
  }

  TempFolder dir;
  std::unique_ptr<TDBFDBase> table;
  std::vector<ModelRecord> model;
  int32_t nextId = 1;
};

// Thousands of appends, updates, deletes and recalls that split nodes and empty them; every
// 250 steps a transaction of 40 steps is rolled back. After each check every tag holds exactly
// its records' keys.
TEST_F(DBFIndexesUpkeep, ThousandsOfChangesAndRollbacksKeepEveryTagExact) {
  std::mt19937 rng(20261212);
  for (int step = 1; step <= 3000; ++step) {
    RandomStep(rng);
    if (step % 250 == 0) {
      Check("before transaction at step " + std::to_string(step));
      const auto snapshot = model;
      table->ClearUndoLog();
      table->SetInTransaction(true);
      for (int i = 0; i < 40; ++i) RandomStep(rng);
      table->WritePendingHeader();  // the statement's end: the pages it held reach the file
      Check("inside transaction at step " + std::to_string(step));
      table->RollbackUndoLog();
      table->ClearUndoLog();
      table->SetInTransaction(false);
      // Records appended in the transaction went with the file's old size.
      model = snapshot;
      Check("after rollback at step " + std::to_string(step));
      if (HasFatalFailure()) return;
    } else if (step % 100 == 0) {
      Check("step " + std::to_string(step));
      if (HasFatalFailure()) return;
    }
  }
  // The trees grew past one level and kept their structure through every change.
  const auto f = ReadFileBytes(dir.File("t.cdx"));
  EXPECT_GT(f.size(), 100u * 512);
  table->CloseFiles();
  table->OpenFile(true, false);
  Check("reopened");
  CheckEveryTag(*table, dir.File("t.cdx"), false);  // every record sought
}

// Each kind of change rolled back alone gives every tag its keys back.
TEST_F(DBFIndexesUpkeep, RollbackOfEachChangeRestoresTheKeys) {
  std::mt19937 rng(7);
  Fill(rng, 300);
  int32_t rolledBackId = 0;
  for (int kind = 0; kind < 4; ++kind) {
    SCOPED_TRACE(kind);
    const auto snapshot = model;
    const auto before = ReadFileBytes(dir.File("t.cdx"));
    table->ClearUndoLog();
    table->SetInTransaction(true);
    if (kind == 0) {
      ModelRecord r = Random(rng);
      rolledBackId = r.Id;
      TVirtualValues v = Values(r);
      table->AppendRecord(v);
      model.push_back(r);
    } else if (kind == 1) {
      ModelRecord r = model[10];
      r.Name = "changed";
      r.Cents = 99999;
      r.Id = nextId++;
      TVirtualValues v = Values(r);
      table->SetRecNo(10);
      table->UpdateRecord(v);
      model[10] = r;
    } else if (kind == 2) {
      table->SetRecNo(20);
      table->SetDeleted(true);
      model[20].Deleted = true;
    } else {
      table->SetRecNo(30);
      table->SetDeleted(true);
      table->SetDeleted(false);
    }
    table->WritePendingHeader();  // the statement's end: the pages it held reach the file
    Check("changed");
    table->RollbackUndoLog();
    table->ClearUndoLog();
    table->SetInTransaction(false);
    model = snapshot;
    Check("rolled back");
    // Nothing else moved: the index file is as it was before the transaction.
    EXPECT_TRUE(ReadFileBytes(dir.File("t.cdx")) == before);
  }
  // A rolled-back insert frees its key in the unique tag: the same ID goes in again. A deleted
  // record's ID stays taken.
  ModelRecord again = Random(rng);
  again.Id = rolledBackId;
  TVirtualValues v = Values(again);
  table->AppendRecord(v);
  model.push_back(again);
  table->SetRecNo(0);
  table->SetDeleted(true);
  model[0].Deleted = true;
  ModelRecord taken = Random(rng);
  taken.Id = model[0].Id;
  TVirtualValues t = Values(taken);
  ExpectRefused(taken.Id, [&] { table->AppendRecord(t); });
  Check("id reused");
}

// An append undone where the file cannot be cut back (another writer left bytes after ours)
// stays as a deleted record with the keys of one in every tag but the unique ID (free again)
// and LIVE (whose condition it fails): the tags still hold one key per record.
TEST_F(DBFIndexesUpkeep, AnAppendUndoneThatStaysKeepsTheKeysOfADeletedRecord) {
  std::mt19937 rng(11);
  Fill(rng, 20);
  table->ClearUndoLog();
  table->SetInTransaction(true);
  ModelRecord undone = Random(rng);
  undone.Cents = 90000;  // in RICH
  TVirtualValues v = Values(undone);
  table->AppendRecord(v);
  table->WritePendingHeader();
  {
    std::FILE* f = std::fopen(dir.File("t.dbf").c_str(), "ab");
    ASSERT_NE(f, nullptr);
    std::fputs("another writer", f);
    std::fclose(f);
  }
  table->RollbackUndoLog();
  table->ClearUndoLog();
  table->SetInTransaction(false);
  undone.Deleted = true;
  model.push_back(undone);
  ASSERT_EQ(table->GetRecordCount(), static_cast<int64_t>(model.size()));
  TDBFIndexFile& index = *table->GetIndexFile();
  const int32_t recNo = static_cast<int32_t>(model.size());
  for (int32_t tag = 0; tag < index.GetTagCount(); ++tag) {
    const std::string name = index.GetTagName(tag);
    TBytes key;
    const bool expected = name != "ID" && ModelKey(undone, name, key);
    int32_t held = 0;
    for (const TagEntry& entry : WalkTag(index, tag)) {
      if (entry.RecNo != recNo) continue;
      ++held;
      EXPECT_EQ(Hex(entry.Key), Hex(key)) << name;
    }
    EXPECT_EQ(held, expected ? 1 : 0) << name;
  }
  // The unique ID it took goes in again.
  ModelRecord again = Random(rng);
  again.Id = undone.Id;
  TVirtualValues a = Values(again);
  table->AppendRecord(a);
}


// ---------------------------------------------------------------------------------------------
// The independent reader: Debian's XBase::Index (libdbd-xbase-perl) lists the keys of the files
// travo wrote, through tests/tools/xbase_keys.pl.

std::string XBaseScript() { return std::string(TRAVO_FIXTURES_DIR) + "/../tools/xbase_keys.pl"; }

// Whether it runs (see tests/ExternalTools.h: under CI one that cannot fails the test).
bool XBaseAvailable() { return testing::ToolRuns(testing::XBaseIndex(), "keys not compared"); }

std::string ShellQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') q += "'\\''";
    else q.push_back(c);
  }
  return q + "'";
}

// "<record number> <key in hex>" per entry, as XBase::Index walks the tag.
std::vector<std::string> XBaseKeys(const std::string& file, const std::string& tag) {
  const std::string command =
      "perl " + ShellQuote(XBaseScript()) + " " + ShellQuote(file) + " " + ShellQuote(tag);
  std::vector<std::string> lines;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return lines;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
    std::string line(buffer);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    lines.push_back(line);
  }
  EXPECT_EQ(pclose(pipe), 0) << command;
  return lines;
}

// The reader lists the bytes a leaf stores: without the trailing blanks of a text key or the
// trailing zeros of another key, which the leaf leaves out.
std::string XBaseForm(const TagEntry& e, char type) {
  TBytes key = e.Key;
  const uint8_t pad = type == 'C' ? ' ' : 0;
  while (!key.empty() && key.back() == pad) key.pop_back();
  std::string hex = Hex(key);
  for (char& c : hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return std::to_string(e.RecNo) + " " + hex;
}

void ExpectXBaseAgrees(TDBFDBase& table, const std::string& file) {
  TDBFIndexFile& index = *table.GetIndexFile();
  for (int32_t tag = 0; tag < index.GetTagCount(); ++tag) {
    const std::string name = index.GetTagName(tag);
    SCOPED_TRACE("tag " + name);
    std::vector<std::string> ours;
    for (const TagEntry& e : WalkTag(index, tag))
      ours.push_back(XBaseForm(e, index.GetTagKeyType(tag)));
    const std::vector<std::string> theirs = XBaseKeys(file, name);
    ASSERT_EQ(theirs.size(), ours.size());
    for (size_t i = 0; i < ours.size(); ++i) ASSERT_EQ(theirs[i], ours[i]) << "entry " << i;
  }
}

TEST_F(DBFIndexesUpkeep, IndependentReaderListsTheSameKeys) {
  TRAVO_REQUIRE_TOOL(testing::XBaseIndex());
  std::mt19937 rng(99);
  for (int step = 1; step <= 2500; ++step) {
    RandomStep(rng);
    if (step % 500 == 0) {
      Check("step " + std::to_string(step));
      ExpectXBaseAgrees(*table, dir.File("t.cdx"));
      if (HasFatalFailure()) return;
    }
  }
}

// Copies of the real tables, written by travo: their tags stay exact, and the independent
// reader agrees with travo's walk.
TEST(DBFIndexesCdx, FixtureCopiesStayExactAfterWrites) {
  const bool xbase = XBaseAvailable();
  struct Case {
    const char* folder;
    std::vector<const char*> files;
    const char* table;
    int idField;
  };
  const Case cases[] = {
      {"go-dbase/database",
       {"employees.dbf", "employees.FPT", "employees.CDX", "EXPENSES.DBC"},
       "employees",
       0},
      {"ruby-dbf/foxprodb",
       {"calls.dbf", "calls.FPT", "calls.CDX", "FOXPRO-DB-TEST.DBC"},
       "calls",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    TempFolder dir;
    for (const char* f : c.files) dir.Copy(Fixture(std::string(c.folder) + "/" + f));
    auto table = OpenWithIndex(dir.Path(), c.table, dfVisualFoxPro, false);
    ASSERT_NE(table->GetIndexFile(), nullptr);
    const std::string cdx = CompanionFileName(table->GetFileName(), ".CDX");
    std::mt19937 rng(5);
    const int fields = table->GetFieldCount() - (table->GetNullFlagsFieldIndex() >= 0 ? 1 : 0);
    for (int i = 0; i < 600; ++i) {
      TVirtualValues v(static_cast<size_t>(fields));
      for (int f = 0; f < fields; ++f) {
        const char type = table->GetFieldType(f);
        if (f == c.idField) v[f] = testing::Int(1000 + i);
        else if (type == 'I') v[f] = testing::Int(static_cast<int64_t>(rng() % 7) + 1);
        else if (type == 'C') v[f] = testing::Text("k" + std::to_string(rng() % 97));
      }
      table->AppendRecord(v);
      if (i % 3 == 0) {
        const auto count = static_cast<unsigned>(table->GetRecordCount());
        table->SetRecNo(static_cast<int64_t>(rng() % count));
        table->ReadRecord();
        if (!table->IsDeleted()) table->SetDeleted(true);
      }
    }
    CheckEveryTag(*table, cdx, true);
    if (xbase) ExpectXBaseAgrees(*table, cdx);
  }
}


// Damaged files: a child pointer past the file, a key count past the node, a cycle, a pointer to
// the header. Without IgnoreIndexErrors the table refuses to open with an error naming the
// damage; with it, the table reads and writes without its index and never writes the file.
TEST_F(DBFIndexesUpkeep, DamagedFilesAreRefusedOrLeftAlone) {
  std::mt19937 rng(3);
  for (int i = 0; i < 400; ++i) {
    ModelRecord r = Random(rng);
    TVirtualValues v = Values(r);
    table->AppendRecord(v);
    model.push_back(r);
  }
  table->CloseFiles();
  const auto good = ReadFileBytes(dir.File("t.cdx"));
  const auto goodTable = ReadFileBytes(dir.File("t.dbf"));
  uint32_t root = 0;
  for (const auto& tag : ReadCdxTags(good))
    if (tag.Name == "NAMEBIRTH") root = tag.Root;
  ASSERT_GT(root, 0u);
  ASSERT_EQ(LoadLE16(&good[root]) & 2, 0) << "the tag's root should be an interior node";
  const uint32_t firstChild = LoadBE32(&good[root + 12 + 20 + 4]);
  const uint32_t secondChild = LoadBE32(&good[root + 12 + 28 + 20 + 4]);
  // A leaf: down the first entries from the second child.
  uint32_t leaf = secondChild;
  while ((LoadLE16(&good[leaf]) & 2) == 0) leaf = LoadBE32(&good[leaf + 12 + 20 + 4]);
  struct Damage {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> apply;
    std::string message;  // after "Index file <name> is damaged: "
  };
  const std::vector<Damage> damages = {
      {"child pointer past the end",
       [&](std::vector<uint8_t>& f) { StoreBE32(&f[root + 12 + 24], 0x7FFFFE00u); },
       "a node pointer (2147483136) leads outside the file"},
      {"child pointer to the file header",
       [&](std::vector<uint8_t>& f) { StoreBE32(&f[root + 12 + 24], 0); },
       "a node pointer (0) leads outside the file"},
      {"key count past the node",
       [&](std::vector<uint8_t>& f) { StoreLE16(&f[firstChild + 2], 400); },
       "interior node counts 400 keys"},
      {"interior key count past the node",
       [&](std::vector<uint8_t>& f) { StoreLE16(&f[root + 2], 60); },
       "interior node counts 60 keys"},
      {"cycle to the root", [&](std::vector<uint8_t>& f) { StoreBE32(&f[root + 12 + 24], root); },
       "a node is reached twice (a cycle?)"},
      {"two entries lead to one child",
       [&](std::vector<uint8_t>& f) { StoreBE32(&f[root + 12 + 28 + 24], firstChild); },
       "the neighbours of node " + std::to_string(firstChild) + " are wrong"},
      {"leaf widths impossible", [&](std::vector<uint8_t>& f) { f[leaf + 23] = 0; },
       "a leaf has impossible key information widths"},
      {"compression counts past the key",
       [&](std::vector<uint8_t>& f) { f[leaf + 24 + f[leaf + 23] - 1] = 0xFF; },
       "a leaf key has impossible compression counts"},
      {"leaf key count past the node",
       [&](std::vector<uint8_t>& f) { StoreLE16(&f[leaf + 2], 200); },
       "a leaf counts 200 keys"},
      {"directory pointer past the end",
       [&](std::vector<uint8_t>& f) { StoreLE32(&f[0], 0x100000u); },
       "a node pointer (1048576) leads outside the file"},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.what);
    std::vector<uint8_t> bad = good;
    d.apply(bad);
    WriteFileBytes(dir.File("t.cdx"), bad);
    WriteFileBytes(dir.File("t.dbf"), goodTable);
    {
      auto t = TDBFDBase::GetDBFClass(dfVisualFoxPro)(dir.Path(), "t", dfVisualFoxPro);
      t->Open();
      EXPECT_EQ(MessageOf([&] { t->OpenFile(false, false); }),
                "Index file " + dir.File("t.cdx") + " is damaged: " + d.message);
    }
    auto t = TDBFDBase::GetDBFClass(dfVisualFoxPro)(dir.Path(), "t", dfVisualFoxPro);
    t->IgnoreIndexErrors = true;
    t->Open();
    t->OpenFile(false, false);
    EXPECT_EQ(t->GetIndexFile(), nullptr);
    int live = 0;
    for (t->First(); !t->Eof(); t->Next())
      if (t->ReadRecord() && !t->IsDeleted()) ++live;
    EXPECT_EQ(live, 400);
    ModelRecord r = Random(rng);
    TVirtualValues v = Values(r);
    t->AppendRecord(v);
    r.Id = nextId++;
    v = Values(r);
    t->SetRecNo(5);
    t->UpdateRecord(v);
    t->SetRecNo(6);
    t->SetDeleted(true);
    EXPECT_EQ(t->GetRecordCount(), 401);
    EXPECT_TRUE(ReadFileBytes(dir.File("t.cdx")) == bad) << "the damaged file was written";
  }
}

// The format's limits: a refused node, a record number the entry information cannot hold, a
// key longer than two interior entries allow, a full tag directory.
TEST_F(DBFIndexesUpkeep, LimitsAreRefusedBeforeWriting) {
  auto& cdx = dynamic_cast<TCDXFile&>(*table->GetIndexFile());
  const int32_t id = cdx.IndexOfTag("ID");
  ASSERT_GE(id, 0);
  TBytes node;
  const uint8_t key[4] = {0x80, 0, 0, 1};
  EXPECT_EQ(MessageOf([&] { cdx.InsertKey(id, 0, key); }).rfind("Record number", 0), 0u);
  const uint8_t shortKey[3] = {0x80, 0, 0};
  EXPECT_EQ(MessageOf([&] { cdx.InsertKey(id, 1, shortKey); }),
            "Key of 3 bytes for index ID, whose keys have 4");

  // A directory holds as many names as its root leaf takes.
  TempFolder other;
  DbfBuilder builder(0x30);
  // Names without common leading letters, so that the directory leaf cannot share their bytes.
  std::mt19937 names(1);
  for (int i = 0; i < 60; ++i) {
    std::string name(1, static_cast<char>('A' + i % 26));
    while (name.size() < 8) name.push_back(static_cast<char>('A' + names() % 26));
    name += std::to_string(10 + i);
    builder.Field(name, 'C', 10);
  }
  builder.Field("WIDE", 'C', 250).Backlink(263).Write(other.File("w.dbf"));
  auto w = OpenWithIndex(other.Path(), "w", dfVisualFoxPro, false);
  TCDXFile file(*w, other.File("w.cdx"), true);
  file.CreateWithTags({{0, ""}});
  EXPECT_EQ(MessageOf([&] { file.AddTag(60, "", ""); }),
            "The key of index WIDE would be 250 bytes long; at most 240 fit");
  file.Close();
  file.Stream = std::make_unique<TFileStream>(other.File("w.cdx"), fmOpenReadWrite);
  file.Open();
  std::string refused;
  int added = 1;
  for (int i = 1; i < 60 && refused.empty(); ++i) {
    const auto before = fs::file_size(other.File("w.cdx"));
    refused = MessageOf([&] { file.AddTag(i, "", ""); });
    if (refused.empty()) {
      ++added;
    } else {
      EXPECT_EQ(fs::file_size(other.File("w.cdx")), before);
    }
  }
  EXPECT_EQ(refused, "The tag directory of " + other.File("w.cdx") +
                         " has no room for another tag");
  file.Close();
  file.Stream = std::make_unique<TFileStream>(other.File("w.cdx"), fmOpenReadWrite);
  file.Open();
  EXPECT_EQ(file.GetTagCount(), added);
}

// A key the expression cannot give (here a division by zero) fails before any tag changes;
// NULL values, descending and conditional tags keep their rules.
// A delete and a recall change the deletion byte only: a tag whose key and condition do not ask
// DELETED() keeps the record's key, so an index of plain tags is not written at all; the
// FOR !DELETED() tag loses the key and gets it back; a rolled-back delete gives back exactly
// the bytes the index had.
TEST_F(DBFIndexesUpkeep, DeleteAndRecallChangeOnlyTheTagsThatAskDeleted) {
  std::mt19937 rng(5);
  for (int i = 0; i < 400; ++i) {
    ModelRecord r = Random(rng);
    TVirtualValues v = Values(r);
    table->AppendRecord(v);
    model.push_back(r);
  }
  Check("filled");
  TDBFIndexFile& index = *table->GetIndexFile();
  const int32_t live = index.IndexOfTag("LIVE");
  ASSERT_GE(live, 0);
  auto holds = [&](int32_t tag, int32_t recNo) {
    for (const TagEntry& e : WalkTag(index, tag))
      if (e.RecNo == recNo) return true;
    return false;
  };
  const auto original = ReadFileBytes(dir.File("t.cdx"));
  const auto plainOf = [&](const std::vector<uint8_t>& bytes) {
    // Every tag's entries but LIVE's, as the file lists them.
    std::vector<std::string> out;
    for (const auto& info : ReadCdxTags(bytes)) {
      if (info.Name == "LIVE") continue;
      for (const auto& [key, rec] : ReadCdxTreeKeys(bytes, info.Root, info.KeyLength))
        out.push_back(info.Name + ":" + Hex(TBytes(key.begin(), key.end())) + "@" +
                      std::to_string(rec));
    }
    return out;
  };
  for (int i : {0, 17, 199, 399}) {
    SCOPED_TRACE(i);
    table->SetRecNo(i);
    table->SetDeleted(true);
    model[i].Deleted = true;
    EXPECT_FALSE(holds(live, i + 1));
    EXPECT_EQ(plainOf(ReadFileBytes(dir.File("t.cdx"))), plainOf(original));
    // Deleting it again changes nothing.
    const auto deleted = ReadFileBytes(dir.File("t.cdx"));
    table->SetDeleted(true);
    EXPECT_TRUE(ReadFileBytes(dir.File("t.cdx")) == deleted);
    table->SetDeleted(false);
    model[i].Deleted = false;
    EXPECT_TRUE(holds(live, i + 1));
    Check("recalled");
  }
  // In a transaction: the delete rolled back leaves the file as it was.
  const auto before = ReadFileBytes(dir.File("t.cdx"));
  table->ClearUndoLog();
  table->SetInTransaction(true);
  table->SetRecNo(50);
  table->SetDeleted(true);
  table->RollbackUndoLog();
  table->ClearUndoLog();
  table->SetInTransaction(false);
  EXPECT_TRUE(ReadFileBytes(dir.File("t.cdx")) == before);
  Check("rolled back");

  // Without the LIVE tag the index file is not written by a delete or a recall at all.
  table->CloseFiles();
  auto tags = ModelTags();
  tags.pop_back();
  WriteFileBytes(dir.File("t.cdx"), EmptyCdx(tags));
  table = OpenWithIndex(dir.Path(), "t", dfVisualFoxPro, false);
  table->Reindex();
  const auto plain = ReadFileBytes(dir.File("t.cdx"));
  for (int i : {3, 250}) {
    table->SetRecNo(i);
    table->SetDeleted(true);
    EXPECT_TRUE(ReadFileBytes(dir.File("t.cdx")) == plain);
    table->SetDeleted(false);
    EXPECT_TRUE(ReadFileBytes(dir.File("t.cdx")) == plain);
  }
  CheckEveryTag(*table, dir.File("t.cdx"), false);

  // A key that asks DELETED() itself follows the flag.
  table->CloseFiles();
  tags.push_back({"DELKEY", "IIF(DELETED(),\"D\",\"L\")+NAME", 13, 0x60, false, ""});
  WriteFileBytes(dir.File("t.cdx"), EmptyCdx(tags));
  table = OpenWithIndex(dir.Path(), "t", dfVisualFoxPro, false);
  table->Reindex();
  const int32_t delKey = table->GetIndexFile()->IndexOfTag("DELKEY");
  ASSERT_GE(delKey, 0);
  auto flagOf = [&](int32_t recNo) {
    for (const TagEntry& e : WalkTag(*table->GetIndexFile(), delKey))
      if (e.RecNo == recNo) return static_cast<char>(e.Key[0]);
    return '?';
  };
  EXPECT_EQ(flagOf(8), 'L');
  table->SetRecNo(7);
  table->SetDeleted(true);
  EXPECT_EQ(flagOf(8), 'D');
  CheckEveryTag(*table, dir.File("t.cdx"), false);
  table->SetRecNo(7);
  table->SetDeleted(false);
  EXPECT_EQ(flagOf(8), 'L');
  CheckEveryTag(*table, dir.File("t.cdx"), false);
}

TEST_F(DBFIndexesUpkeep, KeysFailingToBuildChangeNothing) {
  auto& cdx = dynamic_cast<TCDXFile&>(*table->GetIndexFile());
  EXPECT_TRUE(cdx.IsTagDescending(cdx.IndexOfTag("AMOUNT")));
  EXPECT_FALSE(cdx.IsTagDescending(cdx.IndexOfTag("ID")));
  EXPECT_TRUE(cdx.IsTagUnique(cdx.IndexOfTag("ID")));
  EXPECT_TRUE(cdx.IsTagFieldNullable(cdx.IndexOfTag("CITY")));
  EXPECT_EQ(cdx.TagInfos[cdx.IndexOfTag("RICH")].ForExpression, "AMOUNT > 500");
  table->CloseFiles();
  // One more tag whose key fails for AMOUNT = 0, written after the others in the directory.
  auto tags = ModelTags();
  tags.push_back({"ZINV", "STR(INT(1000/AMOUNT),10)", 10, 0x60, false, ""});
  WriteFileBytes(dir.File("t.cdx"), EmptyCdx(tags));
  table = OpenWithIndex(dir.Path(), "t", dfVisualFoxPro, false);
  std::mt19937 rng(11);
  for (int i = 0; i < 50; ++i) {
    ModelRecord r = Random(rng);
    if (r.Cents == 0) r.Cents = 1;
    TVirtualValues v = Values(r);
    table->AppendRecord(v);
    model.push_back(r);
  }
  const auto dbf = ReadFileBytes(dir.File("t.dbf"));
  const auto index = ReadFileBytes(dir.File("t.cdx"));
  ModelRecord zero = Random(rng);
  zero.Cents = 0;
  TVirtualValues v = Values(zero);
  // The key of ZINV divides by AMOUNT: the write fails on it, not on anything else.
  EXPECT_EQ(MessageOf([&] { table->AppendRecord(v); }), "Division by zero");
  table->SetRecNo(3);
  EXPECT_EQ(MessageOf([&] { table->UpdateRecord(v); }), "Division by zero");
  EXPECT_TRUE(ReadFileBytes(dir.File("t.dbf")) == dbf);
  EXPECT_TRUE(ReadFileBytes(dir.File("t.cdx")) == index);
  EXPECT_EQ(table->GetRecordCount(), 50);
  CheckEveryTag(*table, dir.File("t.cdx"), false);
}


// CREATE TABLE with a primary key on a FoxPro or Visual FoxPro table: the header flags the index,
// the compound index holds one unique tag named after the constraint, and the appends that follow
// keep it (a duplicate refused).
TEST(DBFIndexesCdx, CreateTableWithPrimaryKeyKeepsItsTag) {
  struct Case {
    TDBFFormat format;
    const char* type;
    int32_t length;
  };
  for (const Case& c : {Case{dfVisualFoxPro, "INTEGER", -1}, Case{dfFoxPro2, "CHAR", 8}}) {
    SCOPED_TRACE(static_cast<int>(c.format));
    TempFolder dir;
    TConstraintInfo pk;
    pk.Kind = ctPrimaryKey;
    pk.Name = "pk_id";
    pk.Columns = {TIndexColumnInfo{0, 0}};
    auto members = testing::Members(
        {testing::Column("ID", c.type, c.length), testing::Column("NAME", "CHAR", 20)}, {pk});
    auto t = TDBFDBase::GetDBFClass(c.format)(dir.Path(), "keyed", c.format);
    t->CreateTable(dir.Path(), "keyed", members);
    ASSERT_NE(t->GetIndexFile(), nullptr);
    const std::string cdx = t->GetIndexFile()->FileName;
    EXPECT_EQ(t->GetHeaderBytes()[28] & 0x01, 1);
    for (int i = 1; i <= 500; ++i) {
      TVirtualValues v(2);
      v[0] = c.format == dfVisualFoxPro ? testing::Int(i * 7 % 501)
                                        : testing::Text(std::to_string(i * 7 % 501));
      v[1] = testing::Text("name " + std::to_string(i));
      t->AppendRecord(v);
    }
    TVirtualValues dup(2);
    dup[0] = c.format == dfVisualFoxPro ? testing::Int(14) : testing::Text("14");
    dup[1] = testing::Text("again");
    EXPECT_EQ(MessageOf([&] { t->AppendRecord(dup); }),
              std::string("Attemp to insert duplicate values to a unique index: table \"keyed\", "
                          "tag \"PK_ID\", value ") +
                  (c.format == dfVisualFoxPro ? "14" : "\"14\""));
    t.reset();
    const auto f = ReadFileBytes(dir.File("keyed.dbf"));
    EXPECT_EQ(f[28] & 0x01, 1);
    const auto tags = ReadCdxTags(ReadFileBytes(cdx));
    ASSERT_EQ(tags.size(), 1u);
    EXPECT_EQ(tags[0].Name, "PK_ID");
    EXPECT_EQ(tags[0].KeyExpression, "ID");
    auto again = OpenWithIndex(dir.Path(), "keyed", c.format, false);
    ASSERT_NE(again->GetIndexFile(), nullptr);
    EXPECT_TRUE(again->GetIndexFile()->IsTagUnique(0));
    EXPECT_EQ(again->GetRecordCount(), 500);
    CheckEveryTag(*again, cdx, false);
    if (XBaseAvailable()) ExpectXBaseAgrees(*again, cdx);
  }
}


// Text keys hold the table's code page, so that a search finds rows other programs indexed;
// numbers that are equal share one key (-0 and +0).
TEST(DBFIndexesCdx, KeysInTheTablesCodePageAndNormalisedNumbers) {
  TempFolder dir;
  DbfBuilder(0x30)
      .Field("NAME", 'C', 10)
      .Field("AMOUNT", 'N', 8, 2)
      .Flags(0x01)
      .Driver(0x03)  // code page 1252
      .Backlink(263)
      .Write(dir.File("t.dbf"));
  WriteFileBytes(dir.File("t.cdx"),
                 EmptyCdx({CdxTagDefinition{"AMOUNT", "AMOUNT", 8, 0x60, false, ""},
                           CdxTagDefinition{"NAME", "UPPER(NAME)", 10, 0x60, false, ""}}));
  auto t = OpenWithIndex(dir.Path(), "t", dfVisualFoxPro, false);
  ASSERT_NE(t->Encoding, nullptr);
  TVirtualValues v(2);
  v[0] = testing::Text("Müller");
  v[1] = testing::Dbl(-0.0);
  t->AppendRecord(v);
  v[0] = testing::Text("Straße");
  v[1] = testing::Dbl(0.0);
  t->AppendRecord(v);
  TDBFIndexFile& index = *t->GetIndexFile();
  const int32_t name = index.IndexOfTag("NAME"), amount = index.IndexOfTag("AMOUNT");
  const auto names = WalkTag(index, name);
  ASSERT_EQ(names.size(), 2u);
  // "MÜLLER" in code page 1252: Ü is 0xDC; padded with blanks to the key's 10 bytes.
  EXPECT_EQ(Hex(names[0].Key), "4DDC4C4C4552" "20202020");
  EXPECT_EQ(names[0].RecNo, 1);
  bool found = false;
  TBytes key;
  TVirtualValue probe = testing::Text("Müller");
  t->SetRecNo(1);
  t->ReadRecord();
  t->BuildIndexKey(key, probe, 0, name);
  TIndexPath at = index.SeekKey(name, key, found);
  EXPECT_TRUE(found);
  const auto amounts = WalkTag(index, amount);
  ASSERT_EQ(amounts.size(), 2u);
  EXPECT_EQ(amounts[0].Key, amounts[1].Key);
  EXPECT_EQ(Hex(amounts[0].Key), "8000000000000000");
  CheckEveryTag(*t, dir.File("t.cdx"), false);
}


// PACK, ZAP, REINDEX, CREATE INDEX and DROP INDEX on a table with a compound index: after each,
// every tag holds exactly its records' keys and the independent reader agrees.
TEST_F(DBFIndexesUpkeep, PackZapReindexCreateAndDropIndex) {
  std::mt19937 rng(17);
  for (int step = 0; step < 1500; ++step) RandomStep(rng);
  Check("filled");
  // REINDEX rebuilds the same tags.
  table->Reindex();
  Check("reindexed");
  // PACK drops the deleted records; record numbers close up.
  const size_t live = static_cast<size_t>(
      std::count_if(model.begin(), model.end(), [](const ModelRecord& r) { return !r.Deleted; }));
  ASSERT_LT(live, model.size());
  table->Pack(false, false);
  model.erase(std::remove_if(model.begin(), model.end(),
                             [](const ModelRecord& r) { return r.Deleted; }),
              model.end());
  ASSERT_EQ(model.size(), live);
  Check("packed");
  if (XBaseAvailable()) ExpectXBaseAgrees(*table, dir.File("t.cdx"));
  // CREATE INDEX adds a plain tag filled from the records; several expressions are refused.
  TConstraintInfo named;
  named.Name = "bycity";
  auto create = testing::Members({testing::Column("city", "")}, {named});
  table->CreateIndex(create);
  ASSERT_GE(table->GetIndexFile()->IndexOfTag("BYCITY"), 0);
  EXPECT_FALSE(table->GetIndexFile()->IsTagUnique(table->GetIndexFile()->IndexOfTag("BYCITY")));
  Check("index created");
  auto several =
      testing::Members({testing::Column("NAME", ""), testing::Column("CITY", "")}, {named});
  EXPECT_EQ(MessageOf([&] { table->CreateIndex(several); }),
            "An index over several expressions (NAME, CITY) is not supported: create one index per "
            "field");
  auto missing = testing::Members({testing::Column("NOSUCH", "")}, {named});
  EXPECT_EQ(MessageOf([&] { table->CreateIndex(missing); }), "Field NOSUCH not found");
  for (int step = 0; step < 300; ++step) RandomStep(rng);
  Check("after more changes");
  if (XBaseAvailable()) ExpectXBaseAgrees(*table, dir.File("t.cdx"));
  // DROP INDEX removes the tag.
  table->DropIndex(create);
  EXPECT_EQ(table->GetIndexFile()->IndexOfTag("BYCITY"), -1);
  Check("index dropped");
  // Not inside a transaction that has changes to undo.
  table->ClearUndoLog();
  table->SetInTransaction(true);
  RandomStep(rng);
  if (!TDBFDBaseTestPeer::UndoLog(*table).empty()) {
    EXPECT_EQ(MessageOf([&] { table->Pack(false, true); }).rfind("PACK cannot run inside", 0), 0u);
    EXPECT_EQ(MessageOf([&] { table->Zap(); }).rfind("ZAP cannot run inside", 0), 0u);
  }
  table->RollbackUndoLog();
  table->ClearUndoLog();
  table->SetInTransaction(false);
  // ZAP: no records, every tag kept and empty; a Visual FoxPro table ends with its header.
  table->Zap();
  model.clear();
  Check("zapped");
  EXPECT_EQ(table->GetIndexFile()->GetTagCount(), kTags);
  EXPECT_EQ(static_cast<int64_t>(fs::file_size(dir.File("t.dbf"))), table->GetHeaderSize());
  for (int step = 0; step < 200; ++step) RandomStep(rng);
  Check("refilled");
  // Dropping every tag deletes the file and clears the header's flag.
  TTableMembers all;
  for (const char* name : {"ID", "NAMEBIRTH", "AMOUNT", "CITY", "RICH", "LIVE"}) {
    TConstraintInfo c;
    c.Name = name;
    all.Constraints.push_back(c);
  }
  table->DropIndex(all);
  EXPECT_EQ(table->GetIndexFile(), nullptr);
  EXPECT_FALSE(fs::exists(dir.File("t.cdx")));
  EXPECT_EQ(ReadFileBytes(dir.File("t.dbf"))[28] & 0x01, 0);
}

// CREATE INDEX on a FoxPro table without an index file creates it, flags the header and fills
// the tag from every record, the deleted one too; tables of formats without a compound index
// refuse.
TEST(DBFIndexesCdx, CreateIndexMakesTheFileAndFillsTheTag) {
  TempFolder dir;
  DbfBuilder(0x03)
      .Field("NAME", 'C', 10)
      .Field("N", 'N', 4)
      .Record({"bravo", "   2"})
      .Record({"alpha", "   1"})
      .Record({"gone", "   9"}, true)
      .Record({"charlie", "   3"})
      .Write(dir.File("fox.dbf"));
  auto t = OpenWithIndex(dir.Path(), "fox", dfFoxPro2, false);
  EXPECT_EQ(t->GetIndexFile(), nullptr);
  TConstraintInfo c;
  c.Name = "byname";
  auto members = testing::Members({testing::Column("name", "")}, {c});
  t->CreateIndex(members);
  ASSERT_NE(t->GetIndexFile(), nullptr);
  const std::string cdx = t->GetIndexFile()->FileName;
  EXPECT_EQ(ReadFileBytes(dir.File("fox.dbf"))[28] & 0x01, 1);
  const auto walk = WalkTag(*t->GetIndexFile(), 0);
  ASSERT_EQ(walk.size(), 4u);
  EXPECT_EQ(walk[0].RecNo, 2);
  EXPECT_EQ(walk[1].RecNo, 1);
  EXPECT_EQ(walk[2].RecNo, 4);
  EXPECT_EQ(walk[3].RecNo, 3);
  CheckEveryTag(*t, cdx, false);
  t.reset();
  auto again = OpenWithIndex(dir.Path(), "fox", dfFoxPro2, false);
  ASSERT_NE(again->GetIndexFile(), nullptr);
  EXPECT_EQ(again->GetIndexFile()->GetTagName(0), "BYNAME");

  DbfBuilder(0x03).Field("NAME", 'C', 10).Record({"x"}).Write(dir.File("d3.dbf"));
  auto d3 = OpenWithIndex(dir.Path(), "d3", dfdBaseIII, false);
  EXPECT_EQ(MessageOf([&] { d3->CreateIndex(members); }), 
            "CREAETE INDEX is not supported: the dBaseIII format has no production index");
}

// Key expressions may qualify a field with the table's own alias, its file name without
// extension in any case: TABLE1.BIN1 and TABLE1->BIN1 are the field BIN1 of table1.dbf. Such
// tags are filled, kept current by every change, rebuilt by PACK (through a table on a
// temporary file) and read alike by XBase::Index; CREATE INDEX takes such a name too. Another
// alias names no field of the table.
TEST(DBFIndexesCdx, FieldsQualifiedWithTheTablesOwnAlias) {
  TempFolder dir;
  DbfBuilder(0x75)
      .Field("BIN1", 'C', 8)
      .Field("N", 'N', 4)
      .Flags(0x01)
      .Record({"delta", "   4"})
      .Record({"alpha", "   1"}, true)
      .Record({"charlie", "   3"})
      .Write(dir.File("table1.dbf"));
  const std::string cdx = dir.File("table1.cdx");
  WriteFileBytes(cdx, EmptyCdx({CdxTagDefinition{"DOTTED", "Table1.bin1", 8, 0x60, false, ""},
                                CdxTagDefinition{"ARROW", "UPPER(table1->BIN1)+STR(TABLE1->N,4)",
                                                 12, 0x60, false, ""}}));
  auto t = OpenWithIndex(dir.Path(), "table1", dfFoxPro2, false);
  ASSERT_NE(t->GetIndexFile(), nullptr);
  EXPECT_EQ(t->GetIndexFile()->GetTagFieldName(t->GetIndexFile()->IndexOfTag("DOTTED")), "BIN1");
  const TDBFExpression& arrow =
      t->GetIndexFile()->GetTagExpression(t->GetIndexFile()->IndexOfTag("ARROW"));
  EXPECT_TRUE(arrow.UsesField("BIN1") && arrow.UsesField("N"));
  t->Reindex();
  CheckEveryTag(*t, cdx, false);
  TVirtualValues v(2);
  v[0] = testing::Text("bravo");
  v[1] = testing::Int(2);
  t->AppendRecord(v);
  t->SetRecNo(0);
  v[0] = testing::Text("echo");
  v[1] = testing::Int(5);
  t->UpdateRecord(v);
  CheckEveryTag(*t, cdx, false);
  t->Pack(false, false);
  EXPECT_EQ(t->GetRecordCount(), 3);
  CheckEveryTag(*t, cdx, false);
  if (XBaseAvailable()) ExpectXBaseAgrees(*t, cdx);

  TConstraintInfo named;
  named.Name = "byname";
  auto qualified = testing::Members({testing::Column("TABLE1->bin1", "")}, {named});
  t->CreateIndex(qualified);
  const int32_t created = t->GetIndexFile()->IndexOfTag("BYNAME");
  ASSERT_GE(created, 0);
  EXPECT_EQ(t->GetIndexFile()->GetTagFieldName(created), "BIN1");
  CheckEveryTag(*t, cdx, false);
  for (const char* other : {"Other.bin1", "TABLE.BIN1", "table1x->BIN1"}) {
    auto wrong = testing::Members({testing::Column(other, "")}, {named});
    EXPECT_EQ(MessageOf([&] { t->CreateIndex(wrong); }), std::string("Field ") + other +
                                                             " not found");
    EXPECT_EQ(MessageOf([&] { t->GetIndexFile()->ParseKeyExpression(std::string("UPPER(") + other +
                                                               ")"); }),
              std::string("Field ") + other + " not found");
  }
  t.reset();

  // The same tags over a table of another name name no field of it: the table opens and reads,
  // those tags answer nothing, and a change of their keys is refused naming the tag.
  fs::copy_file(dir.File("table1.dbf"), dir.File("other.dbf"));
  fs::copy_file(cdx, dir.File("other.cdx"));
  auto other = OpenWithIndex(dir.Path(), "other", dfFoxPro2, false);
  TDBFIndexFile* index = other->GetIndexFile();
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->TagUnusableReason(index->IndexOfTag("DOTTED")),
            "its key expression names Table1.bin1, a field of the table Table1, not of this table "
            "(other)");
  EXPECT_EQ(index->TagUnusableReason(index->IndexOfTag("ARROW")),
            "its key expression names table1->BIN1, a field of the table table1, not of this "
            "table (other)");
  EXPECT_TRUE(index->IsTagUsable(index->IndexOfTag("BYNAME")));
  EXPECT_EQ(other->GetRecordCount(), 3);
  const std::vector<uint8_t> before = ReadFileBytes(dir.File("other.cdx"));
  v[0] = testing::Text("foxtrot");
  v[1] = testing::Int(6);
  const std::string refused = MessageOf([&] { other->AppendRecord(v); });
  EXPECT_EQ(refused.rfind("Tag ARROW of index file " + dir.File("other.cdx") +
                              " cannot be kept current: its key expression names table1->BIN1",
                          0),
            0u)
      << refused;
  EXPECT_EQ(ReadFileBytes(dir.File("other.cdx")), before);
  EXPECT_EQ(MessageOf([&] { other->Reindex(); }).rfind("Tag ARROW of index file ", 0), 0u);
}

// PACK of the memo file copies every stored value, also those of deleted records, and leaves
// the values of replaced memos behind; the records read the same values afterwards.
TEST(DBFIndexesCdx, PackMemoKeepsEveryStoredValue) {
  TempFolder dir;
  TTableMembers members = testing::Members(
      {testing::Column("ID", "INTEGER"), testing::Column("NOTE", "MEMO")});
  auto t = TDBFDBase::GetDBFClass(dfVisualFoxPro)(dir.Path(), "m", dfVisualFoxPro);
  t->CreateTable(dir.Path(), "m", members);
  for (int i = 0; i < 40; ++i) {
    TVirtualValues v(2);
    v[0] = testing::Int(i);
    v[1] = testing::Text(std::string(100 + i, static_cast<char>('a' + i % 26)));
    t->AppendRecord(v);
  }
  // Replaced values leave blocks nobody uses.
  for (int i = 0; i < 40; i += 2) {
    TVirtualValues v(2);
    v[0] = testing::Int(i);
    v[1] = testing::Text("short " + std::to_string(i));
    t->SetRecNo(i);
    t->UpdateRecord(v);
  }
  for (int i = 0; i < 40; i += 5) {
    t->SetRecNo(i);
    t->SetDeleted(true);
  }
  auto values = [&] {
    std::vector<std::string> out;
    for (t->First(); !t->Eof(); t->Next()) {
      t->ReadRecord();
      Variant v;
      t->ReadFieldValue(v, 1);
      TBytes bytes;
      if (v.VType() == varByRef) {
        if (auto* blob = dynamic_cast<TBlob*>(TSharedObject::FromVariant(v)))
          bytes = blob->GetAsBytes();
        TDBFDBase::ReleaseBlobValue(v);
      } else {
        const std::string s = VarToStr(v);
        bytes.assign(s.begin(), s.end());
      }
      out.push_back((t->IsDeleted() ? "*" : " ") + std::string(bytes.begin(), bytes.end()));
    }
    return out;
  };
  const auto before = values();
  const std::string memoName = t->GetMemoFile()->FileName();
  const auto sizeBefore = fs::file_size(memoName);
  t->Pack(true, false);
  t->OpenFile(false, false);
  EXPECT_EQ(values(), before);
  EXPECT_LT(fs::file_size(memoName), sizeBefore);
  EXPECT_FALSE(fs::exists(dir.File("m.TMP")));
  // Then the records: deleted ones go, the others keep their values.
  t->Pack(false, true);
  std::vector<std::string> kept;
  for (const auto& v : before)
    if (v[0] != '*') kept.push_back(v);
  EXPECT_EQ(values(), kept);
}


// The tree operations' layouts: a root leaf that overflows keeps its offset and becomes an
// interior node over two halves appended at the end (right half first); an append past the last
// entry of a full leaf starts a right neighbour holding only the new key; removing the only key
// of a non-root leaf unlinks it; the walk stops at both ends without moving.
TEST(DBFIndexesCdx, TreeOperationLayouts) {
  TempFolder dir;
  WriteNameTable(dir, "t");
  auto t = OpenWithIndex(dir.Path(), "t", dfVisualFoxPro, false);
  auto& cdx = dynamic_cast<TCDXFile&>(*t->GetIndexFile());
  const int32_t root = cdx.TagInfos[0].RootNode;
  auto key = [](int i) {
    char text[32];  // room for any int, so the format is never cut
    std::snprintf(text, sizeof text, "K%05d    ", i);
    return TBytes(text, text + 10);
  };
  auto page = [&](int64_t at) {
    const auto f = ReadFileBytes(dir.File("t.cdx"));
    return std::vector<uint8_t>(f.begin() + at, f.begin() + at + 512);
  };
  // Ascending keys fill the root leaf; the one that does not fit splits it.
  int n = 0;
  int64_t size = static_cast<int64_t>(fs::file_size(dir.File("t.cdx")));
  while (static_cast<int64_t>(fs::file_size(dir.File("t.cdx"))) == size) {
    ++n;
    cdx.InsertKey(0, n, key(n));
  }
  const auto r = page(root);
  EXPECT_EQ(LoadLE16(&r[0]), 1);  // root, interior
  EXPECT_EQ(LoadLE16(&r[2]), 2);
  const uint32_t leftChild = LoadBE32(&r[12 + 14]), rightChild = LoadBE32(&r[12 + 18 + 14]);
  EXPECT_EQ(rightChild, static_cast<uint32_t>(size));
  EXPECT_EQ(leftChild, static_cast<uint32_t>(size + 512));
  const auto left = page(leftChild), right = page(rightChild);
  EXPECT_EQ(LoadLE16(&left[0]), 2);
  EXPECT_EQ(LoadLE16(&right[0]), 2);
  EXPECT_EQ(LoadLE32(&left[8]), rightChild);
  EXPECT_EQ(LoadLE32(&right[4]), leftChild);
  EXPECT_EQ(LoadLE32(&left[4]), 0xFFFFFFFFu);
  EXPECT_EQ(LoadLE32(&right[8]), 0xFFFFFFFFu);
  // An ascending append into a full rightmost leaf: the new key alone in a new right neighbour.
  size = static_cast<int64_t>(fs::file_size(dir.File("t.cdx")));
  while (static_cast<int64_t>(fs::file_size(dir.File("t.cdx"))) == size) {
    ++n;
    cdx.InsertKey(0, n, key(n));
  }
  const auto added = page(size);
  EXPECT_EQ(LoadLE16(&added[2]), 1);
  EXPECT_EQ(LoadLE32(&added[4]), rightChild);
  EXPECT_EQ(LoadLE16(&page(root)[2]), 3);
  // Removing that only key unlinks the leaf again.
  EXPECT_TRUE(cdx.DeleteKey(0, n, key(n)));
  EXPECT_EQ(LoadLE16(&page(root)[2]), 2);
  EXPECT_EQ(LoadLE32(&page(rightChild)[8]), 0xFFFFFFFFu);
  EXPECT_FALSE(cdx.DeleteKey(0, n, key(n)));
  --n;
  // Walks stop at both ends, leaving the path where it was.
  TIndexPath first = cdx.FirstEntry(0);
  const TIndexPathNode before = {nullptr, nullptr, first->Page, first->Entry, true};
  EXPECT_FALSE(cdx.PriorEntry(first.Leaf(), 0));
  EXPECT_EQ(first->Page, before.Page);
  EXPECT_EQ(first->Entry, 0);
  TIndexPath last = cdx.LastEntry(0);
  TBytes k;
  int32_t recNo = 0;
  ASSERT_TRUE(cdx.GetEntry(last.Leaf(), 0, k, recNo));
  EXPECT_EQ(recNo, n);
  const int32_t lastEntry = last->Entry;
  EXPECT_FALSE(cdx.NextEntry(last.Leaf(), 0));
  EXPECT_EQ(last->Entry, lastEntry);
  // A key past every key: not found, and the seek stands after the last entry.
  bool found = true;
  const TBytes past(10, 'Z');
  TIndexPath end = cdx.SeekKey(0, past, found);
  EXPECT_FALSE(found);
  EXPECT_FALSE(cdx.GetEntry(end.Leaf(), 0, k, recNo));
  // No key: every entry compares equal; the run covers the whole tag.
  TIndexPath all = cdx.SeekKey(0, {}, found);
  EXPECT_TRUE(found);
  bool any = false;
  TIndexPath runEnd = cdx.SkipEqualKeys(all.Leaf(), 0, {}, any);
  std::vector<int32_t> recNos;
  cdx.CollectRecNos(all.Leaf(), runEnd.Leaf(), 0, recNos);
  EXPECT_EQ(static_cast<int>(recNos.size()), n);
  // DeleteKey without a key finds the record wherever it is.
  EXPECT_TRUE(cdx.DeleteKey(0, n / 2, {}));
  EXPECT_EQ(static_cast<int>(WalkTag(cdx, 0).size()), n - 1);
}


// A stream that stops taking writes after a number of them, as a program killed part-way
// through a change leaves its file.
class TStopAfterWrites : public TStream {
 public:
  TStopAfterWrites(std::unique_ptr<TStream> inner, int writes)
      : Inner_(std::move(inner)), Left_(writes) {}
  int64_t Read(void* buffer, int64_t count) override { return Inner_->Read(buffer, count); }
  int64_t Write(const void* buffer, int64_t count) override {
    if (Left_-- <= 0) throw Exception("stopped");
    return Inner_->Write(buffer, count);
  }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override { return Inner_->Seek(offset, origin); }
  void SetSize(int64_t newSize) override { Inner_->SetSize(newSize); }
  int64_t Size() override { return Inner_->Size(); }
  bool Stopped() const { return Left_ < 0; }

 private:
  std::unique_ptr<TStream> Inner_;
  int Left_;
};

// A leaf split writes the new half, the parent and then the shortened old node: whichever write
// a change stops before, every key the tag held is still reached from its root.
// A tree far larger than the node cache (nodes let go and their room taken by others all the
// time) is read and written exactly as with every node cached: the same file, the same entries.
TEST(DBFIndexesCdx, ATreeLargerThanTheCacheStaysTheSame) {
  TempFolder dir;
  for (const char* name : {"small", "full"}) {
    WriteNameTable(dir, name);
  }
  auto small = OpenWithIndex(dir.Path(), "small", dfVisualFoxPro, false);
  auto full = OpenWithIndex(dir.Path(), "full", dfVisualFoxPro, false);
  auto& smallCdx = dynamic_cast<TCDXFile&>(*small->GetIndexFile());
  auto& fullCdx = dynamic_cast<TCDXFile&>(*full->GetIndexFile());
  std::mt19937 rng(7);
  auto key = ScatteredKey;
  std::vector<std::pair<int32_t, TBytes>> present;
  for (size_t limit : {size_t{1}, size_t{3}, size_t{17}}) {
    SCOPED_TRACE(limit);
    smallCdx.SetPageCacheLimit(limit);
    for (int i = 0; i < 2500; ++i) {
      if (present.size() > 50 && rng() % 4 == 0) {
        const size_t at = rng() % present.size();
        EXPECT_TRUE(smallCdx.DeleteKey(0, present[at].first, present[at].second));
        EXPECT_TRUE(fullCdx.DeleteKey(0, present[at].first, present[at].second));
        present.erase(present.begin() + static_cast<int64_t>(at));
      } else {
        const int32_t recNo = static_cast<int32_t>(1 + rng() % 5000);
        const TBytes k = key(static_cast<uint32_t>(rng()) % 3000);  // equal keys too
        if (std::find(present.begin(), present.end(), std::make_pair(recNo, k)) != present.end())
          continue;
        smallCdx.InsertKey(0, recNo, k);
        fullCdx.InsertKey(0, recNo, k);
        present.emplace_back(recNo, k);
      }
    }
    const auto smallBytes = ReadFileBytes(dir.File("small.cdx"));
    ASSERT_GT(smallBytes.size(), 30u * 512);
    ASSERT_TRUE(smallBytes == ReadFileBytes(dir.File("full.cdx")));
    std::vector<TagEntry> expected;
    for (const auto& [recNo, k] : present) expected.push_back({k, recNo});
    std::sort(expected.begin(), expected.end(), [](const TagEntry& a, const TagEntry& b) {
      return a.Key != b.Key ? a.Key < b.Key : a.RecNo < b.RecNo;
    });
    ASSERT_TRUE(WalkTag(smallCdx, 0) == expected);
    for (const auto& [recNo, k] : present) {
      bool found = false;
      TIndexPath at = smallCdx.SeekKey(0, k, found);
      ASSERT_TRUE(found);
    }
  }
}

// Keys put in and taken out while a statement holds its changed nodes back (inserts change the
// held leaves where they lie) leave the same file, byte for byte, as the same changes written at
// once; inside each statement every key is found and the tag walks as the keys put in say.
TEST(DBFIndexesCdx, ChangesHeldByAStatementEqualTheSameWrittenAtOnce) {
  TempFolder dir;
  for (const char* name : {"held", "direct"}) WriteNameTable(dir, name);
  auto held = OpenWithIndex(dir.Path(), "held", dfVisualFoxPro, false);
  auto direct = OpenWithIndex(dir.Path(), "direct", dfVisualFoxPro, false);
  auto& heldCdx = dynamic_cast<TCDXFile&>(*held->GetIndexFile());
  auto& directCdx = dynamic_cast<TCDXFile&>(*direct->GetIndexFile());
  std::mt19937 rng(23);
  std::vector<std::pair<int32_t, TBytes>> present;
  auto expected = [&] {
    std::vector<TagEntry> entries;
    for (const auto& [recNo, k] : present) entries.push_back({k, recNo});
    std::sort(entries.begin(), entries.end(), [](const TagEntry& a, const TagEntry& b) {
      return a.Key != b.Key ? a.Key < b.Key : a.RecNo < b.RecNo;
    });
    return entries;
  };
  for (int statement = 0; statement < 12; ++statement) {
    SCOPED_TRACE(statement);
    heldCdx.DeferWrites = true;
    // A few changes touch few leaves (each taken again and again), many touch most of them.
    const int changes = statement % 3 == 0 ? 40 : 900;
    for (int i = 0; i < changes; ++i) {
      if (present.size() > 50 && rng() % 4 == 0) {
        // A delete, then often an insert beside it in the same leaf.
        const size_t at = rng() % present.size();
        const auto [recNo, k] = present[at];
        ASSERT_TRUE(heldCdx.DeleteKey(0, recNo, k));
        ASSERT_TRUE(directCdx.DeleteKey(0, recNo, k));
        present.erase(present.begin() + static_cast<int64_t>(at));
        if (rng() % 2 == 0) {
          heldCdx.InsertKey(0, recNo + 5000, k);
          directCdx.InsertKey(0, recNo + 5000, k);
          present.emplace_back(recNo + 5000, k);
        }
        continue;
      }
      const int32_t recNo = static_cast<int32_t>(1 + rng() % 5000);
      const TBytes k = ScatteredKey(static_cast<uint32_t>(rng()) % 4000);  // equal keys too
      if (std::find(present.begin(), present.end(), std::make_pair(recNo, k)) != present.end())
        continue;
      heldCdx.InsertKey(0, recNo, k);
      directCdx.InsertKey(0, recNo, k);
      present.emplace_back(recNo, k);
    }
    ASSERT_TRUE(heldCdx.HasDirtyPages());
    ASSERT_TRUE(WalkTag(heldCdx, 0) == expected());
    for (size_t i = 0; i < present.size(); i += 7) {
      bool found = false;
      heldCdx.SeekKey(0, present[i].second, found);
      ASSERT_TRUE(found);
    }
    heldCdx.WriteDirtyPages();
    heldCdx.DeferWrites = false;
    ASSERT_TRUE(ReadFileBytes(dir.File("held.cdx")) == ReadFileBytes(dir.File("direct.cdx")));
  }
  ASSERT_GT(ReadFileBytes(dir.File("held.cdx")).size(), 40u * 512);
  heldCdx.Verify();
  EXPECT_TRUE(WalkTag(heldCdx, 0) == expected());
}

// A large index the system no longer holds is read whole before its check; one it holds is not
// read again. Either way the file opens to the same tag, and the reads leave the stream where
// the open goes on from.
TEST(DBFIndexesCdx, ALargeIndexOpensTheSameFromDiskAndFromTheCache) {
  TempFolder dir;
  WriteNameTable(dir, "t");
  std::vector<TagEntry> before;
  {
    auto t = OpenWithIndex(dir.Path(), "t", dfVisualFoxPro, false);
    auto& cdx = dynamic_cast<TCDXFile&>(*t->GetIndexFile());
    for (uint32_t i = 0; i < 40000; ++i)
      cdx.InsertKey(0, static_cast<int32_t>(i + 1), ScatteredKey(i));
    before = WalkTag(cdx, 0);
  }
  ASSERT_GT(ReadFileBytes(dir.File("t.cdx")).size(), 256u * 1024);
  for (const bool fromDisk : {true, false}) {
    SCOPED_TRACE(fromDisk ? "from disk" : "from the cache");
    if (fromDisk) {
      const int fd = open(dir.File("t.cdx").c_str(), O_RDONLY);
      ASSERT_GE(fd, 0);
      fdatasync(fd);
      posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
      close(fd);
    }
    auto t = OpenWithIndex(dir.Path(), "t", dfVisualFoxPro, false);
    auto& cdx = dynamic_cast<TCDXFile&>(*t->GetIndexFile());
    EXPECT_TRUE(WalkTag(cdx, 0) == before);
    bool found = false;
    cdx.SeekKey(0, before[before.size() / 2].Key, found);
    EXPECT_TRUE(found);
  }
}

TEST(DBFIndexesCdx, SplitStoppedPartWayKeepsEveryKeyInReach) {
  TempFolder dir;
  WriteNameTable(dir, "t");
  auto key = [](int i) {
    char text[32];
    std::snprintf(text, sizeof text, "K%05d    ", (i * 7919) % 100000);
    return TBytes(text, text + 10);
  };
  // Keys go in until one splits a leaf below the root (the file grows by one node, not two):
  // the file before that insert is where every stopped change starts from.
  std::vector<uint8_t> before;
  int splitting = 0;
  {
    auto t = OpenWithIndex(dir.Path(), "t", dfVisualFoxPro, false);
    for (int i = 1; i <= 2000 && splitting == 0; ++i) {
      auto current = ReadFileBytes(dir.File("t.cdx"));
      t->GetIndexFile()->InsertKey(0, i, key(i));
      if (i > 300 && fs::file_size(dir.File("t.cdx")) == current.size() + 512) {
        splitting = i;
        before = std::move(current);
      }
    }
  }
  ASSERT_GT(splitting, 0);
  const auto tags = ReadCdxTags(before);
  ASSERT_EQ(tags.size(), 1u);
  const auto held = ReadCdxTreeKeys(before, tags[0].Root, 10);
  ASSERT_EQ(held.size(), static_cast<size_t>(splitting - 1));
  bool completed = false;
  for (int writes = 0; writes < 12 && !completed; ++writes) {
    SCOPED_TRACE("writes " + std::to_string(writes));
    WriteFileBytes(dir.File("t.cdx"), before);
    auto t = OpenWithIndex(dir.Path(), "t", dfVisualFoxPro, false);
    auto& cdx = dynamic_cast<TCDXFile&>(*t->GetIndexFile());
    auto stopping = std::make_unique<TStopAfterWrites>(std::move(cdx.Stream), writes);
    TStopAfterWrites* stop = stopping.get();
    cdx.Stream = std::move(stopping);
    try {
      cdx.InsertKey(0, splitting, key(splitting));
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message, "stopped");
    }
    completed = !stop->Stopped();
    t.reset();
    const auto after = ReadFileBytes(dir.File("t.cdx"));
    const auto reached = ReadCdxTreeKeys(after, ReadCdxTags(after)[0].Root, 10);
    for (const auto& entry : held)
      EXPECT_NE(std::find(reached.begin(), reached.end(), entry), reached.end())
          << "key " << entry.first << " of record " << entry.second << " out of reach";
  }
  EXPECT_TRUE(completed);
  // The whole change leaves the tag exact, and its structure passes the open-time check.
  auto t = OpenWithIndex(dir.Path(), "t", dfVisualFoxPro, false);
  EXPECT_EQ(WalkTag(*t->GetIndexFile(), 0).size(), static_cast<size_t>(splitting));
}

// Other writers may leave an interior key looser than the last key below it. A search whose key
// falls between the two lands in a leaf without a fitting entry and must go on to the next leaf;
// a delete must find its entry there too.
TEST(DBFIndexesCdx, SearchesCrossLeavesBehindLooseInteriorKeys) {
  TempFolder dir;
  WriteNameTable(dir, "t");
  auto key = [](int i) {
    char text[32];  // room for any int, so the format is never cut
    std::snprintf(text, sizeof text, "K%05d    ", i);
    return TBytes(text, text + 10);
  };
  int32_t root = 0;
  int n = 0;
  {
    auto t = OpenWithIndex(dir.Path(), "t", dfVisualFoxPro, false);
    auto& cdx = dynamic_cast<TCDXFile&>(*t->GetIndexFile());
    root = cdx.TagInfos[0].RootNode;
    for (n = 1; n <= 120; ++n) cdx.InsertKey(0, n, key(n * 10));
    --n;
  }
  auto f = ReadFileBytes(dir.File("t.cdx"));
  ASSERT_EQ(LoadLE16(&f[root]) & 2, 0);
  // The first child's key: the last key of the first leaf, raised to just below the second
  // leaf's first key.
  const uint32_t second = LoadBE32(&f[root + 12 + 18 + 14]);
  std::string secondFirst;
  for (const auto& [k, r] : ReadCdxTreeKeys(f, second, 10)) {
    secondFirst = k;
    break;
  }
  const int firstOfSecond = std::stoi(secondFirst.substr(1, 5));
  const TBytes loose = key(firstOfSecond - 1);
  std::copy(loose.begin(), loose.end(), f.begin() + root + 12);
  WriteFileBytes(dir.File("t.cdx"), f);
  auto t = OpenWithIndex(dir.Path(), "t", dfVisualFoxPro, false);
  auto& cdx = *t->GetIndexFile();
  bool found = false;
  // Between the first leaf's last key and the loose interior key: not found, and the path
  // stands on the second leaf's first entry.
  TIndexPath between = cdx.SeekKey(0, key(firstOfSecond - 5), found);
  EXPECT_FALSE(found);
  TBytes k;
  int32_t recNo = 0;
  ASSERT_TRUE(cdx.GetEntry(between.Leaf(), 0, k, recNo));
  EXPECT_EQ(k, key(firstOfSecond));
  TIndexPath at = cdx.SeekKey(0, key(firstOfSecond), found);
  EXPECT_TRUE(found);
  EXPECT_TRUE(cdx.DeleteKey(0, firstOfSecond / 10, key(firstOfSecond)));
  EXPECT_EQ(static_cast<int>(WalkTag(cdx, 0).size()), n - 1);
  cdx.SeekKey(0, key(firstOfSecond), found);
  EXPECT_FALSE(found);
}


// A character key may hold zero bytes, also at its end (raw text, a damaged field). A leaf left
// off only the blanks its reader puts back: zero bytes read back as blanks would change the
// keys, and the order of the node rewritten with them. The keys are those of a fuzzing input
// whose leaf came back out of order after the first insert into it.
TEST(DBFIndexesCdx, CharacterKeysKeepTheirZeroBytes) {
  TempFolder dir;
  WriteNameTable(dir, "t");
  auto bytes = [](const char* text) { return TBytes(text, text + 10); };
  const std::vector<TBytes> keys = {
      bytes("\0\0\0\0      "),           // zero bytes and blanks only
      bytes("\0 \0\0\0\0\0   "),         // the same again, blanks between
      bytes("\0 \0\0\0\x04\x03\0\x06 "),  // a prefix the one before shares
      bytes("AB\0\0\0\0\0\0\0\0"),       // zero bytes to the end
      bytes("AB        "),               // blanks to the end: a different key, after it
  };
  std::vector<TagEntry> expected;
  {
    auto t = OpenWithIndex(dir.Path(), "t", dfVisualFoxPro, false);
    auto& cdx = dynamic_cast<TCDXFile&>(*t->GetIndexFile());
    for (size_t i = 0; i < keys.size(); ++i)
      cdx.InsertKey(0, static_cast<int32_t>(i + 1), keys[i]);
    // The node is written again with each insert behind them.
    for (int32_t i = 1; i <= 8; ++i)
      cdx.InsertKey(0, 100 + i, TBytes(10, static_cast<uint8_t>('a' + i)));
    EXPECT_NO_THROW(cdx.Verify());
    expected = WalkTag(cdx, 0);
    ASSERT_EQ(expected.size(), keys.size() + 8);
    for (size_t i = 0; i < keys.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(Hex(expected[i].Key), Hex(keys[i]));
      EXPECT_EQ(expected[i].RecNo, static_cast<int32_t>(i + 1));
      bool found = false;
      cdx.SeekKey(0, keys[i], found);
      EXPECT_TRUE(found);
    }
  }
  // Read back by a new open (its check included) and by the independent reader.
  auto t = OpenWithIndex(dir.Path(), "t", dfVisualFoxPro, false);
  const auto walk = WalkTag(*t->GetIndexFile(), 0);
  ASSERT_EQ(walk.size(), expected.size());
  const auto f = ReadFileBytes(dir.File("t.cdx"));
  const auto theirs = ReadCdxTreeKeys(f, ReadCdxTags(f)[0].Root, 10);
  ASSERT_EQ(theirs.size(), expected.size());
  for (size_t i = 0; i < walk.size(); ++i) {
    EXPECT_EQ(Hex(walk[i].Key), Hex(expected[i].Key)) << "entry " << i;
    EXPECT_EQ(theirs[i].first, std::string(expected[i].Key.begin(), expected[i].Key.end()))
        << "entry " << i;
  }
}

// An interior key looser than the first key of the next node: an insert between the two would
// go to the end of the first node, after keys of the next one. The keys of such a text tag are
// not in machine order: the tag is neither searched nor written (another program's collation
// could order them so); an interior key loose only up to the next node's first key is kept
// (see above).
TEST(DBFIndexesCdx, InteriorKeysPastTheNextNodeAreRefused) {
  TempFolder dir;
  WriteNameTable(dir, "t");
  auto key = [](int i) {
    char text[32];  // room for any int, so the format is never cut
    std::snprintf(text, sizeof text, "K%05d    ", i);
    return TBytes(text, text + 10);
  };
  int32_t root = 0;
  {
    auto t = OpenWithIndex(dir.Path(), "t", dfVisualFoxPro, false);
    auto& cdx = dynamic_cast<TCDXFile&>(*t->GetIndexFile());
    root = cdx.TagInfos[0].RootNode;
    for (int n = 1; n <= 120; ++n) cdx.InsertKey(0, n, key(n * 10));
  }
  const auto good = ReadFileBytes(dir.File("t.cdx"));
  ASSERT_EQ(LoadLE16(&good[root]) & 2, 0);
  const uint32_t second = LoadBE32(&good[root + 12 + 18 + 14]);
  const auto secondKeys = ReadCdxTreeKeys(good, second, 10);
  ASSERT_GE(secondKeys.size(), 2u);
  const int firstOfSecond = std::stoi(secondKeys[0].first.substr(1, 5));
  for (const int loose : {firstOfSecond, firstOfSecond + 5}) {
    SCOPED_TRACE(loose);
    auto f = good;
    const TBytes k = key(loose);
    std::copy(k.begin(), k.end(), f.begin() + root + 12);
    WriteFileBytes(dir.File("t.cdx"), f);
    auto t = TDBFDBase::GetDBFClass(dfVisualFoxPro)(dir.Path(), "t", dfVisualFoxPro);
    t->Open();
    const std::string message = MessageOf([&] { t->OpenFile(false, false); });
    if (loose == firstOfSecond) {
      // Up to the next node's first key: kept, and an insert of that key stays in order.
      ASSERT_TRUE(message.empty()) << message;
      auto& cdx = dynamic_cast<TCDXFile&>(*t->GetIndexFile());
      cdx.InsertKey(0, 999, key(loose));
      EXPECT_NO_THROW(cdx.Verify());
    } else {
      ASSERT_TRUE(message.empty()) << message;
      EXPECT_NE(t->GetIndexFile()->TagUnusableReason(0).find("not in machine order"),
                std::string::npos);
    }
  }
}


// A key text of nothing the parser reads (a lone symbol it skips) holds no expression: refused
// like an empty one, and with index errors ignored that tag and the later ones are not kept.
TEST(DBFIndexesCdx, KeyTextWithoutAnExpressionIsRefused) {
  TempFolder dir;
  DbfBuilder(0x30).Field("NAME", 'C', 10).Flags(0x01).Backlink(263).Write(dir.File("t.dbf"));
  WriteFileBytes(dir.File("t.cdx"),
                 EmptyCdx({CdxTagDefinition{"NAME", "NAME", 10, 0x60, false, ""},
                           CdxTagDefinition{"ODD", "%", 10, 0x60, false, ""}}));
  {
    auto strict = TDBFDBase::GetDBFClass(dfVisualFoxPro)(dir.Path(), "t", dfVisualFoxPro);
    strict->Open();
    EXPECT_EQ(MessageOf([&] { strict->OpenFile(true, false); }), "Index expression is empty");
  }
  auto t = TDBFDBase::GetDBFClass(dfVisualFoxPro)(dir.Path(), "t", dfVisualFoxPro);
  t->IgnoreIndexErrors = true;
  t->Open();
  t->OpenFile(true, false);
  ASSERT_NE(t->GetIndexFile(), nullptr);
  EXPECT_EQ(t->GetIndexFile()->GetTagCount(), 2);
  EXPECT_EQ(t->GetIndexFile()->Expressions.size(), 1u);
}


// A key change that fails part-way (here another program damaged the last tag after the file was
// opened without locks) gives back the keys already changed: no tag keeps a key for the record
// that was not added, and the table is unchanged.
TEST_F(DBFIndexesUpkeep, FailurePartWayGivesTheKeysBack) {
  std::mt19937 rng(23);
  for (int i = 0; i < 60; ++i) {
    ModelRecord r = Random(rng);
    TVirtualValues v = Values(r);
    table->AppendRecord(v);
    model.push_back(r);
  }
  table.reset();
  table = TDBFDBase::GetDBFClass(dfVisualFoxPro)(dir.Path(), "t", dfVisualFoxPro);
  table->ConnectMode = cmUnsafe;  // no locks: nothing of the file is kept in memory
  table->Open();
  table->OpenFile(false, false);
  Check("reopened");
  const auto dbf = ReadFileBytes(dir.File("t.dbf"));
  const auto good = ReadFileBytes(dir.File("t.cdx"));
  uint32_t richRoot = 0;
  for (const auto& tag : ReadCdxTags(good))
    if (tag.Name == "RICH") richRoot = tag.Root;
  ASSERT_GT(richRoot, 0u);
  auto bad = good;
  StoreLE16(&bad[richRoot + 2], 500);  // RICH is the last tag the record's keys go to
  WriteFileBytes(dir.File("t.cdx"), bad);
  ModelRecord r = Random(rng);
  r.Cents = 90000;  // a key in RICH too
  TVirtualValues v = Values(r);
  const std::string message = MessageOf([&] { table->AppendRecord(v); });
  EXPECT_NE(message.find("is damaged"), std::string::npos) << message;
  EXPECT_TRUE(ReadFileBytes(dir.File("t.dbf")) == dbf);
  // Every other tag is as it was, byte for byte once the damaged node is put back.
  auto after = ReadFileBytes(dir.File("t.cdx"));
  std::copy(good.begin() + richRoot, good.begin() + richRoot + 512, after.begin() + richRoot);
  EXPECT_TRUE(after == good);
  WriteFileBytes(dir.File("t.cdx"), after);
  // An update failing the same way keeps the record's old keys.
  WriteFileBytes(dir.File("t.cdx"), bad);
  ModelRecord changed = model[3];
  changed.Name = "renamed";
  changed.Cents = 80000;
  v = Values(changed);
  table->SetRecNo(3);
  EXPECT_NE(MessageOf([&] { table->UpdateRecord(v); }).find("is damaged"), std::string::npos);
  after = ReadFileBytes(dir.File("t.cdx"));
  std::copy(good.begin() + richRoot, good.begin() + richRoot + 512, after.begin() + richRoot);
  EXPECT_TRUE(after == good);
  WriteFileBytes(dir.File("t.cdx"), good);
  Check("after the failures");
}

// ---------------------------------------------------------------------------------------------
// Tags in an order this system does not build

// A tag another program built in its own collation sequence (named in the tag header, or only
// seen in the order of its keys) is readable data: the table opens and reads, the tag is not
// searched, and a change that would have to put a key into it is refused naming the file and
// the tag, leaving every byte as it was; changes it does not touch go through, keeping the other
// tags. With IgnoreIndexErrors the change is made without that tag. Damage is still refused.
TEST(DBFIndexesCdx, TagsInAnotherCollationAreReadButNeitherSearchedNorKept) {
  using testing::CityIdTag;
  using testing::CityNameTag;
  using testing::CityTable;
  using testing::CollatedCityKeys;
  using testing::MachineCityKeys;
  struct Case {
    const char* what;
    testing::CdxKeys keys;
    size_t leafKeys;
    const char* collation;
    bool usable;
    const char* refusal;  // part of the message the open fails with; nullptr: it opens
    bool pointerOutside = false;
  };
  const Case cases[] = {
      {"collated keys, one leaf", CollatedCityKeys(), 0, "", false, nullptr},
      {"collated keys over three leaves", CollatedCityKeys(), 2, "", false, nullptr},
      {"GENERAL named", CollatedCityKeys(), 0, "GENERAL", false, nullptr},
      {"GENERAL named, keys in machine order", MachineCityKeys(), 2, "GENERAL", false, nullptr},
      {"MACHINE named", MachineCityKeys(), 2, "MACHINE", true, nullptr},
      {"no collation named, machine order", MachineCityKeys(), 0, "", true, nullptr},
      {"MACHINE named over collated keys", CollatedCityKeys(), 0, "MACHINE", true,
       "keys out of order"},
      {"collated keys with a child pointer outside the file", CollatedCityKeys(), 2, "", true,
       "outside the file", true},
  };
  const bool xbase = XBaseAvailable();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder dir;
    CityTable().Write(dir.File("t.dbf"));
    auto cdx = testing::CdxWithKeys({CityNameTag(c.keys, c.leafKeys, c.collation), CityIdTag()});
    const uint32_t nameRoot = ReadCdxTags(cdx)[1].Root;
    if (c.pointerOutside) StoreBE32(&cdx[nameRoot + 12 + 10 + 4], 0x7FFFFE00u);
    WriteFileBytes(dir.File("t.cdx"), cdx);
    const auto dbf = ReadFileBytes(dir.File("t.dbf"));
    auto open = [&](bool ignoreIndexErrors) {
      auto t = TDBFDBase::GetDBFClass(dfVisualFoxPro)(dir.Path(), "t", dfVisualFoxPro);
      t->IgnoreIndexErrors = ignoreIndexErrors;
      t->Open();
      t->OpenFile(false, false);
      return t;
    };
    if (c.refusal != nullptr) {
      const std::string message = MessageOf([&] { open(false); });
      EXPECT_NE(message.find("is damaged"), std::string::npos) << message;
      EXPECT_NE(message.find(c.refusal), std::string::npos) << message;
      continue;
    }
    if (xbase) {
      // The independent reader walks the tag in the order its writer gave it.
      std::vector<std::string> expected;
      for (const auto& [key, recNo] : c.keys) {
        TBytes k(key.begin(), key.end());
        expected.push_back(XBaseForm({k, static_cast<int32_t>(recNo)}, 'C'));
      }
      EXPECT_EQ(XBaseKeys(dir.File("t.cdx"), "NAME"), expected);
    }
    auto t = open(false);
    ASSERT_NE(t->GetIndexFile(), nullptr);
    TDBFIndexFile& index = *t->GetIndexFile();
    const int32_t name = index.IndexOfTag("NAME"), id = index.IndexOfTag("ID");
    EXPECT_EQ(index.IsTagUsable(name), c.usable) << index.TagUnusableReason(name);
    EXPECT_TRUE(index.IsTagUsable(id));
    if (!c.usable) {
      // The reason names the collation sequence, or says the keys are in another order.
      const std::string named = c.collation;
      EXPECT_NE(index.TagUnusableReason(name).find(named.empty() ? "machine order" : named),
                std::string::npos)
          << index.TagUnusableReason(name);
    }
    int records = 0;
    for (t->First(); !t->Eof(); t->Next()) records += t->ReadRecord() ? 1 : 0;
    EXPECT_EQ(records, 6);
    if (c.usable) continue;
    // Opened again unchanged (the tree is not walked again), the tag is still not used.
    t->CloseFiles();
    t->OpenFile(false, false);
    ASSERT_NE(t->GetIndexFile(), nullptr);
    EXPECT_FALSE(t->GetIndexFile()->IsTagUsable(name));

    // Record changes are refused unless index errors are ignored; rebuilding the index is.
    auto expectRefused = [&](const char* step, const char* why,
                             const std::function<void()>& change) {
      SCOPED_TRACE(step);
      const std::string message = MessageOf(change);
      EXPECT_NE(message.find("Tag NAME of index file " + dir.File("t.cdx")), std::string::npos)
          << message;
      EXPECT_NE(message.find(why), std::string::npos) << message;
      EXPECT_TRUE(ReadFileBytes(dir.File("t.dbf")) == dbf);
      EXPECT_TRUE(ReadFileBytes(dir.File("t.cdx")) == cdx);
    };
    TVirtualValues added = {testing::Text("Aalborg"), testing::Int(7)};
    expectRefused("append", "IgnoreIndexErrors", [&] { t->AppendRecord(added); });
    TVirtualValues renamed = {testing::Text("Bern"), testing::Int(1)};
    t->SetRecNo(0);
    expectRefused("rename", "IgnoreIndexErrors", [&] { t->UpdateRecord(renamed); });
    expectRefused("reindex", "cannot be rebuilt", [&] { t->Reindex(); });
    expectRefused("pack", "cannot be rebuilt", [&] { t->Pack(false, true); });
    // A change that leaves the tag's key as it is goes through; the other tag is kept.
    TVirtualValues renumbered = {testing::Text("Macedon"), testing::Int(70)};
    t->SetRecNo(0);
    t->UpdateRecord(renumbered);
    t->SetRecNo(1);
    t->SetDeleted(true);
    auto after = ReadFileBytes(dir.File("t.cdx"));
    const auto tags = ReadCdxTags(after);
    EXPECT_EQ(ReadCdxTreeKeys(after, tags[1].Root, 10), ReadCdxTreeKeys(cdx, tags[1].Root, 10));
    bool found = false;
    t->GetIndexFile()->SeekKey(id, TBytes{0x80, 0, 0, 70}, found);
    EXPECT_TRUE(found);
    t.reset();
    // Index errors ignored: the append goes in, without the tag.
    auto lenient = open(true);
    ASSERT_NE(lenient->GetIndexFile(), nullptr);
    lenient->AppendRecord(added);
    EXPECT_EQ(lenient->GetRecordCount(), 7);
    ASSERT_NE(lenient->GetIndexFile(), nullptr);
    lenient->GetIndexFile()->SeekKey(id, TBytes{0x80, 0, 0, 7}, found);
    EXPECT_TRUE(found);
    after = ReadFileBytes(dir.File("t.cdx"));
    EXPECT_EQ(ReadCdxTreeKeys(after, tags[1].Root, 10), ReadCdxTreeKeys(cdx, tags[1].Root, 10));
    lenient.reset();
    // Dropped, the tag no longer stands in the way.
    auto strict = open(false);
    TConstraintInfo nameTag;
    nameTag.Name = "NAME";
    auto drop = testing::Members({testing::Column("NAME", "")}, {nameTag});
    strict->DropIndex(drop);
    ASSERT_NE(strict->GetIndexFile(), nullptr);
    EXPECT_EQ(strict->GetIndexFile()->IndexOfTag("NAME"), -1);
    strict->AppendRecord(added);
    EXPECT_EQ(strict->GetRecordCount(), 8);
  }
}

// Opened again with the file unchanged, the tree is not walked again: what the walk found about
// the tag's order is kept. (The file must be older than the window in which a change may not
// show in its time stamps, or the walk is made again.)
TEST(DBFIndexesCdx, TagInAnotherCollationStaysUnusedWhenTheFileIsNotCheckedAgain) {
  TempFolder dir;
  testing::CityTable().Write(dir.File("t.dbf"));
  WriteFileBytes(dir.File("t.cdx"),
                 testing::CdxWithKeys({testing::CityNameTag(testing::CollatedCityKeys(), 2),
                                       testing::CityIdTag()}));
  std::this_thread::sleep_for(std::chrono::milliseconds(2700));
  auto t = OpenWithIndex(dir.Path(), "t", dfVisualFoxPro, true);
  const int32_t name = t->GetIndexFile()->IndexOfTag("NAME");
  EXPECT_FALSE(t->GetIndexFile()->IsTagUsable(name));
  t->CloseFiles();
  t->OpenFile(true, false);
  ASSERT_NE(t->GetIndexFile(), nullptr);
  EXPECT_FALSE(t->GetIndexFile()->IsTagUsable(name));
  EXPECT_TRUE(t->GetIndexFile()->IsTagUsable(t->GetIndexFile()->IndexOfTag("ID")));
}

// A table of a Visual FoxPro database container whose tags name fields by the container's long
// names, the container not beside it: the table reads, those tags are not used, and a change
// (whose keys in them cannot be built) is refused naming the container, unless index errors are
// ignored. Without a container an unknown field is refused as before.
TEST(DBFIndexesCdx, TagsNamingLongNamesOfAMissingContainer) {
  struct Case {
    const char* what;
    const char* backlink;
    testing::CdxTagDefinition tag;
    const char* reason;  // of the tag; nullptr: the table is refused with "Field ... not found"
  };
  const Case cases[] = {
      {"key expression", "sales.dbc", {"CUSTNAME", "UPPER(CUSTOMER_NAME)", 10, 0x60, false, ""},
       "its key expression names CUSTOMER_NAME, a long field name of the database container "},
      {"FOR expression", "..\\data\\sales.dbc",
       {"NAMED", "CUSTOMER_I", 4, 0x60, false, "!EMPTY(CUSTOMER_NAME)"},
       "its FOR expression names CUSTOMER_NAME, a long field name of the database container "},
      {"free table", "", {"CUSTNAME", "UPPER(CUSTOMER_NAME)", 10, 0x60, false, ""}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder dir;
    std::vector<uint8_t> link(263, 0);
    std::copy_n(c.backlink, std::strlen(c.backlink), link.begin());
    DbfBuilder b(0x30);
    b.Field("CUSTOMER_N", 'C', 10).Field("CUSTOMER_I", 'I', 4).Flags(0x01).AfterTerminator(link);
    b.Record({"alpha", DbfBuilder::LE32(1)}).Record({"beta", DbfBuilder::LE32(2)});
    b.Write(dir.File("t.dbf"));
    testing::CdxTagDefinition id{"ID", "CUSTOMER_I", 4, 0x60, false, ""};
    id.Keys = {{testing::IntegerKey(1), 1}, {testing::IntegerKey(2), 2}};
    testing::CdxTagDefinition tag = c.tag;
    if (tag.KeyLength == 10) tag.Keys = {{"ALPHA", 1}, {"BETA", 2}};
    const auto cdx = testing::CdxWithKeys({tag, id});
    WriteFileBytes(dir.File("t.cdx"), cdx);
    const auto dbf = ReadFileBytes(dir.File("t.dbf"));
    auto open = [&](bool ignoreIndexErrors) {
      auto t = TDBFDBase::GetDBFClass(dfVisualFoxPro)(dir.Path(), "t", dfVisualFoxPro);
      t->IgnoreIndexErrors = ignoreIndexErrors;
      t->Open();
      t->OpenFile(false, false);
      return t;
    };
    if (c.reason == nullptr) {
      EXPECT_EQ(MessageOf([&] { open(false); }), "Field CUSTOMER_NAME not found");
      continue;
    }
    auto t = open(false);
    ASSERT_NE(t->GetIndexFile(), nullptr);
    TDBFIndexFile& index = *t->GetIndexFile();
    const int32_t unresolved = index.IndexOfTag(c.tag.Name);
    const std::string container = dir.File("sales.dbc");
    EXPECT_EQ(index.TagUnusableReason(unresolved),
              c.reason + (c.backlink[0] == '.' ? dir.Path() + "/../data/sales.dbc" : container) +
                  ", which is not found");
    EXPECT_TRUE(index.IsTagUsable(index.IndexOfTag("ID")));
    int records = 0;
    for (t->First(); !t->Eof(); t->Next()) records += t->ReadRecord() ? 1 : 0;
    EXPECT_EQ(records, 2);
    // Every change may touch the tag: each is refused, naming the file, the tag and the
    // container, and nothing is written.
    TVirtualValues added = {testing::Text("gamma"), testing::Int(3)};
    TVirtualValues renumbered = {testing::Text("alpha"), testing::Int(9)};
    const std::vector<std::pair<const char*, std::function<void()>>> changes = {
        {"append", [&] { t->AppendRecord(added); }},
        {"update", [&] { t->SetRecNo(0); t->UpdateRecord(renumbered); }},
        {"delete", [&] { t->SetRecNo(1); t->SetDeleted(true); }},
    };
    for (const auto& [step, change] : changes) {
      SCOPED_TRACE(step);
      const std::string message = MessageOf(change);
      EXPECT_NE(message.find("Tag " + c.tag.Name + " of index file " + dir.File("t.cdx") +
                             " cannot be kept current: " + c.reason),
                std::string::npos)
          << message;
      EXPECT_NE(message.find("IgnoreIndexErrors"), std::string::npos) << message;
      EXPECT_TRUE(ReadFileBytes(dir.File("t.dbf")) == dbf);
      EXPECT_TRUE(ReadFileBytes(dir.File("t.cdx")) == cdx);
    }
    t.reset();
    // Index errors ignored: written without that tag, the other one kept.
    auto lenient = open(true);
    lenient->AppendRecord(added);
    ASSERT_NE(lenient->GetIndexFile(), nullptr);
    bool found = false;
    lenient->GetIndexFile()->SeekKey(lenient->GetIndexFile()->IndexOfTag("ID"),
                                TBytes{0x80, 0, 0, 3}, found);
    EXPECT_TRUE(found);
    const auto after = ReadFileBytes(dir.File("t.cdx"));
    const auto tags = ReadCdxTags(after);
    const auto& mine = tags[0].Name == "ID" ? tags[1] : tags[0];
    EXPECT_EQ(ReadCdxTreeKeys(after, mine.Root, mine.KeyLength),
              ReadCdxTreeKeys(cdx, mine.Root, mine.KeyLength));
  }
}

// Tags over nullable Visual FoxPro fields: a key leads with the null-flag byte when the tag's key
// length is its expression's width + 1, whatever the fields' null flags say (NullableKeyTable.h).
// On a table and index as Visual FoxPro wrote them, a search's key finds each record, and
// appends and updates store the keys Visual FoxPro stores, as two independent readers list them.
TEST(DBFIndexesCdx, NullFlagBytesAsTheTagsKeyLengthSays) {
  using testing::NullableRow;
  TempFolder dir;
  std::vector<NullableRow> rows = {
      {1, "ab12", "v1.2"}, {2, std::nullopt, "x"}, {3, "zz9", std::nullopt}};
  testing::WriteNullableTable(dir.File("t.dbf"), dir.File("t.cdx"), rows);
  auto t = OpenWithIndex(dir.Path(), "t", dfVisualFoxPro, false);
  const auto tags = testing::NullableTags();
  ASSERT_EQ(t->GetIndexFile()->GetTagCount(), static_cast<int32_t>(tags.size()));

  // Each tag as the tree reader and XBase::Index list it holds the rows' keys, and the engine
  // builds each record's key and finds it (a search's key from the value it looks for too).
  auto check = [&](const std::string& when) {
    SCOPED_TRACE(when);
    // The table's index of the moment: reopening the table makes another.
    TDBFIndexFile& index = *t->GetIndexFile();
    const auto expected = testing::NullableKeys(rows);
    const auto bytes = ReadFileBytes(dir.File("t.cdx"));
    const auto infos = ReadCdxTags(bytes);
    for (size_t k = 0; k < tags.size(); ++k) {
      SCOPED_TRACE("tag " + tags[k].Name);
      const int32_t tag = index.IndexOfTag(tags[k].Name);
      ASSERT_GE(tag, 0);
      const auto info = std::find_if(infos.begin(), infos.end(),
                                     [&](const auto& i) { return i.Name == tags[k].Name; });
      ASSERT_NE(info, infos.end());
      testing::CdxTagKeys theirs;
      for (auto [key, recNo] : ReadCdxTreeKeys(bytes, info->Root, info->KeyLength)) {
        // The reader gives back the trailing bytes a leaf leaves off as blanks; the integer
        // keys' are zero bytes.
        if (k == 0) std::replace(key.begin(), key.end(), ' ', '\0');
        theirs.emplace_back(key, recNo);
      }
      EXPECT_EQ(theirs, expected[k]);
      if (XBaseAvailable()) {
        // XBase::Index lists the bytes a leaf stores: without the blanks a text key ends with.
        std::vector<std::string> listed;
        for (auto [key, recNo] : expected[k]) {
          while (k > 0 && !key.empty() && key.back() == ' ') key.pop_back();
          std::string hex = Hex(TBytes(key.begin(), key.end()));
          for (char& c : hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          listed.push_back(std::to_string(recNo) + " " + hex);
        }
        EXPECT_EQ(XBaseKeys(dir.File("t.cdx"), tags[k].Name), listed);
      }
      for (size_t r = 0; r < rows.size(); ++r) {
        t->SetRecNo(static_cast<int64_t>(r));
        ASSERT_TRUE(t->ReadRecord());
        const std::string want = testing::NullableKey(rows[r], k);
        TBytes key;
        t->BuildIndexKey(key, TVirtualValue(), -1, tag);
        EXPECT_EQ(Hex(key), Hex(TBytes(want.begin(), want.end()))) << "record " << r + 1;
        // A search for the row's value: the key of the value standing for its field.
        const std::optional<std::string>& text = k == 1 ? rows[r].Postal : rows[r].TexVer;
        const TVirtualValue value = k == 0 ? testing::Int(rows[r].Id)
                                           : (text ? testing::Text(*text) : testing::Null());
        t->BuildIndexKey(key, value, static_cast<int>(k), tag);
        bool found = false;
        TIndexPath at = index.SeekKey(tag, key, found);
        EXPECT_TRUE(found) << "record " << r + 1 << " key " << Hex(key);
        if (!found) continue;
        bool same = false;
        TIndexPath last = index.SkipEqualKeys(at.Leaf(), tag, key, same);
        std::vector<int32_t> recNos;
        index.CollectRecNos(at.Leaf(), last.Leaf(), tag, recNos);
        EXPECT_NE(std::find(recNos.begin(), recNos.end(), static_cast<int32_t>(r + 1)),
                  recNos.end())
            << "record " << r + 1;
      }
    }
  };
  check("as Visual FoxPro wrote it");

  auto values = [](const NullableRow& r) {
    TVirtualValues v(4);
    v[0] = testing::Int(r.Id);
    v[1] = r.Postal ? testing::Text(*r.Postal) : testing::Null();
    v[2] = r.TexVer ? testing::Text(*r.TexVer) : testing::Null();
    return v;
  };
  for (const NullableRow& r :
       {NullableRow{4, "qq", "abcd"}, NullableRow{5, std::nullopt, std::nullopt}}) {
    TVirtualValues v = values(r);
    t->AppendRecord(v);
    rows.push_back(r);
  }
  const std::pair<size_t, NullableRow> updates[] = {
      {0, {1, "Mn3", "v1.2"}}, {1, {2, "bb", std::nullopt}}, {2, {9, std::nullopt, "y"}}};
  for (const auto& [at, r] : updates) {
    t->SetRecNo(static_cast<int64_t>(at));
    TVirtualValues v = values(r);
    t->UpdateRecord(v);
    rows[at] = r;
  }
  check("after appends and updates");
  t->CloseFiles();
  t->OpenFile(false, false);
  check("reopened");
}

}  // namespace
}  // namespace travo

// The index file framework: key comparison, paths, key-expression parsing and the behaviour the
// formats inherit.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "dbf/DBFDBase.h"
#include "dbf/DBFIndexes.h"
#include "dbf/DBFParser.h"
#include "platform/Exceptions.h"
#include "platform/FileSystem.h"
#include "tests/dbf/CdxBuilder.h"
#include "tests/dbf/DbfBuilder.h"
#include "tests/dbf/DbfTestFiles.h"
#include "tests/dbf/IndexTagReader.h"
#include "tests/dbf/MdxBuilder.h"

namespace travo {
namespace {

using testing::CdxTagDefinition;
using testing::DbfBuilder;
using testing::Hex;
using testing::OpenWithIndex;
using testing::EmptyCdx;
using testing::ReadCdxTags;
using testing::ReadFileBytes;
using testing::MessageOf;
using testing::OpenedTable;
using testing::TempFolder;
using testing::WriteFileBytes;

const uint8_t* B(const char* s) { return reinterpret_cast<const uint8_t*>(s); }

TEST(DBFIndexesFramework, KeyComparisonPrimitives) {
  struct Case {
    const char* a;
    const char* b;
    int32_t n;
    int32_t bytes;
    int32_t text;
  };
  const Case cases[] = {
      {"ABC", "ABD", 3, -1, -1},
      {"ABD", "ABC", 3, 1, 1},
      {"ABC", "ABC", 3, 0, 0},
      {"ABC", "ABD", 2, 0, 0},
      {"ABC", "XYZ", 0, 0, 0},
      {"ABC", "XYZ", -4, 0, 0},
      // Bytes compare unsigned.
      {"\x80", "\x7f", 1, 1, 1},
      // Both zero: the text comparison stops, the byte comparison goes on.
      {"A\0X", "A\0Y", 3, -1, 0},
      {"A\0X", "A\x01Y", 3, -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(CompareKeyBytes(B(c.a), B(c.b), c.n), c.bytes);
    EXPECT_EQ(CompareKeyText(B(c.a), B(c.b), c.n), c.text);
  }
  // Long keys, compared several bytes at a time, against the rule byte by byte: the first
  // differing byte decides, unless both keys end (a zero byte) before it. Few byte values, so
  // that long equal runs, zeros before and after a difference and high bytes all come up.
  auto reference = [](const uint8_t* a, const uint8_t* b, int32_t n) {
    for (int32_t i = 0; i < n; ++i) {
      if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
      if (a[i] == 0) return 0;
    }
    return 0;
  };
  std::mt19937 rng(5);
  const uint8_t alphabet[] = {0, 1, 'A', 'A', 'A', 'B', 0x7F, 0x80, 0xFF};
  for (int round = 0; round < 20000; ++round) {
    const int32_t n = static_cast<int32_t>(rng() % 41);
    std::vector<uint8_t> a(static_cast<size_t>(n) + 1), b(static_cast<size_t>(n) + 1);
    // Every other round without zeros, so that long equal runs come before a difference.
    const size_t first = round % 2 == 0 ? 0 : 1;
    auto pick = [&] { return alphabet[first + rng() % (sizeof alphabet - first)]; };
    for (int32_t i = 0; i < n; ++i) a[i] = pick();
    b = a;
    // Mostly equal keys with one or two changed bytes.
    for (int changes = static_cast<int>(rng() % 3); changes > 0 && n > 0; --changes)
      b[rng() % n] = pick();
    ASSERT_EQ(CompareKeyText(a.data(), b.data(), n), reference(a.data(), b.data(), n))
        << "round " << round;
    ASSERT_EQ(CompareKeyText(b.data(), a.data(), n), reference(b.data(), a.data(), n))
        << "round " << round;
  }
}

TEST(DBFIndexesFramework, PathsCopyAndFreeFromAnyLevel) {
  TIndexPath path;
  for (int level = 0; level < 3; ++level) {
    TIndexPathNode* n = path.AddLevel();
    n->Page = 100 + level;
    n->Entry = level;
    n->IsLeaf = level == 2;
  }
  TIndexPathNode* leaf = path.Leaf();
  ASSERT_NE(leaf, nullptr);
  EXPECT_EQ(leaf->Page, 102);
  EXPECT_TRUE(leaf->IsLeaf);
  TIndexPathNode* middle = leaf->Parent;
  EXPECT_EQ(TDBFIndexFile::PathRoot(middle), path.Root());
  EXPECT_EQ(TDBFIndexFile::PathLeaf(middle), leaf);
  EXPECT_EQ(path.Root()->Parent, nullptr);

  // A copy from an interior node holds every level, linked the same way, independent of the
  // original.
  TIndexPath copy = TDBFIndexFile::CopyPath(middle);
  ASSERT_TRUE(copy);
  int levels = 0;
  for (TIndexPathNode* n = copy.Root(); n; n = n->Child.get(), ++levels) {
    EXPECT_EQ(n->Page, 100 + levels);
    EXPECT_EQ(n->Entry, levels);
    if (n->Child) {
      EXPECT_EQ(n->Child->Parent, n);
    }
  }
  EXPECT_EQ(levels, 3);
  copy->Entry = 7;
  EXPECT_EQ(leaf->Entry, 2);
  path.reset();
  EXPECT_FALSE(path);
  EXPECT_EQ(copy.Leaf()->Entry, 7);
  EXPECT_FALSE(TDBFIndexFile::CopyPath(nullptr));
}

// A format that only names its tags, to reach the base class's own behaviour.
class TNamedTags : public TDBFIndexFile {
 public:
  TNamedTags(TDBFDBase& table, std::vector<std::string> names)
      : TDBFIndexFile(table, "unused", true), Names(std::move(names)) {}
  int32_t GetTagCount() override { return static_cast<int32_t>(Names.size()); }
  std::string GetTagName(int32_t tag) override { return Names.at(static_cast<size_t>(tag)); }
  std::vector<std::string> Names;
};

class DBFIndexesTable : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFileBytes(folder.File("people.dbf"), DbfBuilder(0x03)
                                                   .Field("NAME", 'C', 10)
                                                   .Field("AGE", 'N', 3)
                                                   .Record({"Ann", " 30"})
                                                   .Bytes());
    table = OpenedTable(TDBFDBase::Create(folder.Path(), "people", dfdBaseIII));
  }
  TempFolder folder;
  std::unique_ptr<TDBFDBase> table;
};

TEST_F(DBFIndexesTable, BaseBehaviourAndAbstractOperations) {
  TNamedTags index(*table, {"Name", "byAge"});
  EXPECT_EQ(index.PageSize, 512);
  EXPECT_EQ(index.Stream, nullptr);
  EXPECT_TRUE(index.TagExists("NAME"));
  EXPECT_TRUE(index.TagExists("byage"));
  EXPECT_FALSE(index.TagExists("NAM"));
  EXPECT_FALSE(index.IsTagTypeKnown(0));
  EXPECT_FALSE(index.IsTagUnique(0));
  EXPECT_FALSE(index.IsTagDescending(0));
  EXPECT_FALSE(index.IsTagFieldNullable(0));
  std::vector<int32_t> list{4, 5};
  EXPECT_EQ(&index.SplitRange(nullptr, nullptr, 0, list), &list);
  EXPECT_EQ(list, (std::vector<int32_t>{4, 5}));
  bool found = false;
  uint8_t key[1] = {0};
  EXPECT_THROW(index.SeekKey(0, key, found), EAbstractError);
  EXPECT_THROW(index.InsertKey(0, 1, key), EAbstractError);
  EXPECT_THROW(index.Open(), EAbstractError);
  EXPECT_THROW(index.GetTagKeyLength(0), EAbstractError);
}

TEST_F(DBFIndexesTable, KeyExpressionsParseAgainstTheTable) {
  TNamedTags index(*table, {});
  auto field = index.ParseKeyExpression("name");
  ASSERT_TRUE(field);
  EXPECT_EQ(field->Kind, ekField);
  EXPECT_EQ(field->FieldIndex, 0);

  // A compound expression keeps its field list whole (both operands' fields).
  auto compound = index.ParseKeyExpression("UPPER(NAME)+STR(AGE,3)");
  ASSERT_TRUE(compound);
  EXPECT_EQ(compound->FieldIndex, -1);
  EXPECT_TRUE(compound->UsesField("NAME"));
  EXPECT_TRUE(compound->UsesField("AGE"));

  EXPECT_EQ(MessageOf([&] { index.ParseKeyExpression("NOSUCH"); }), "Field NOSUCH not found");
  EXPECT_EQ(MessageOf([&] { index.ParseKeyExpression("NAME +"); }),
            "Unexpected end of expression");

  index.Expressions.push_back(std::move(field));
  index.Expressions.push_back(std::move(compound));
  EXPECT_EQ(index.GetTagFieldName(0), "NAME");
  EXPECT_EQ(index.GetTagFieldName(1), "");
  EXPECT_THROW(index.GetTagExpression(2), EListError);
  EXPECT_THROW(index.GetTagExpression(-1), EListError);
  index.FreeExpressions();
  EXPECT_THROW(index.GetTagExpression(0), EListError);
}



// The node cache keeps a byte of marks per node beside its frame: a node put in starts with none,
// a node not cached takes none, clearing takes only the bits asked, and the nodes let go to make
// room are those the caller calls leaves by their bytes and marks, the others keeping theirs.
TEST(DBFIndexesNodeCache, MarksStayWithTheirNodeAndDecideWhatGoes) {
  TNodeCache cache(16, 100, 3);
  auto bytes = [](uint8_t fill) { return std::vector<uint8_t>(16, fill); };
  auto leafByMarks = [](const uint8_t*, uint8_t marks) { return (marks & 0x80) == 0; };
  for (uint8_t slot = 1; slot <= 3; ++slot)
    ASSERT_TRUE(cache.Put(slot, bytes(slot).data(), leafByMarks));
  cache.SetMarks(1, 0x81);
  cache.SetMarks(2, 0x02);
  cache.SetMarks(3, 0x83);
  cache.SetMarks(50, 0x7F);  // not cached: nothing kept
  EXPECT_EQ(cache.Marks(50), 0);
  EXPECT_EQ(cache.Marks(99), 0);
  EXPECT_EQ(cache.Marks(1000), 0);
  // Full: the one leaf (slot 2) makes room for slot 4; the interior nodes keep bytes and marks.
  ASSERT_TRUE(cache.Put(4, bytes(4).data(), leafByMarks));
  EXPECT_EQ(cache.Find(2), nullptr);
  EXPECT_EQ(cache.Marks(2), 0);
  ASSERT_NE(cache.Find(1), nullptr);
  EXPECT_EQ(cache.Find(1)[0], 1);
  EXPECT_EQ(cache.Find(4)[15], 4);
  EXPECT_EQ(cache.Marks(1), 0x81);
  EXPECT_EQ(cache.Marks(3), 0x83);
  EXPECT_EQ(cache.Marks(4), 0);
  // Bits cleared as asked; a node written again starts without marks.
  cache.ClearMarks(0x3F);
  EXPECT_EQ(cache.Marks(1), 0x80);
  EXPECT_EQ(cache.Marks(3), 0x80);
  ASSERT_TRUE(cache.Put(3, bytes(9).data(), leafByMarks));
  EXPECT_EQ(cache.Marks(3), 0);
  EXPECT_EQ(cache.Find(3)[0], 9);
  cache.Drop(1);
  EXPECT_EQ(cache.Find(1), nullptr);
  EXPECT_EQ(cache.Marks(1), 0);
  EXPECT_EQ(cache.Count(), 2u);
  // Slot 0 and slots past those the cache was made for are never cached.
  EXPECT_FALSE(cache.Put(0, bytes(1).data(), leafByMarks));
  EXPECT_FALSE(cache.Put(100, bytes(1).data(), leafByMarks));
}

// A cache made after another of its size went starts empty, whatever that one held (its room
// may be the same), and keeps what is put into it.
TEST(DBFIndexesNodeCache, ANewCacheHoldsNothingOfOneThatWent) {
  auto anyLeaf = [](const uint8_t*, uint8_t) { return true; };
  for (uint8_t round = 1; round <= 3; ++round) {
    TNodeCache cache(64, 10, 4);
    for (size_t slot = 1; slot < 10; ++slot) {
      EXPECT_EQ(cache.Find(slot), nullptr) << "round " << int{round} << " slot " << slot;
      EXPECT_EQ(cache.Marks(slot), 0);
    }
    const std::vector<uint8_t> bytes(64, round);
    for (size_t slot = 1; slot <= 4; ++slot) ASSERT_TRUE(cache.Put(slot, bytes.data(), anyLeaf));
    cache.SetMarks(2, 0x40);
    EXPECT_EQ(cache.Find(4)[63], round);
  }
}

// The pages a statement holds back, against a map of what was put: found by position (byte
// offsets of 512-byte nodes and block numbers alike), each page's bytes kept where they were
// given while others are added and the table grows, sorted in file order, and forgotten whole
// by Clear, the next statement starting from nothing.
TEST(DBFIndexesDirtyPages, FindsWhatWasPutAcrossGrowthAndClear) {
  TDirtyPages pages(16);
  std::mt19937 random(7);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::map<int64_t, uint8_t> expected;
    std::map<int64_t, uint8_t*> where;
    const int64_t unit = round == 1 ? 1 : 512;  // block numbers, then byte offsets
    for (int i = 0; i < 3000; ++i) {
      const int64_t position = unit * (1 + static_cast<int64_t>(random() % 4000));
      bool added = false;
      uint8_t* bytes = pages.Put(position, added);
      ASSERT_EQ(added, !expected.contains(position));
      if (!added) {
        ASSERT_EQ(bytes, where[position]);  // a page never moves
      }
      where[position] = bytes;
      expected[position] = static_cast<uint8_t>(i);
      std::fill(bytes, bytes + 16, static_cast<uint8_t>(i));
      const int64_t probe = unit * (1 + static_cast<int64_t>(random() % 4000));
      ASSERT_EQ(pages.Find(probe) != nullptr, expected.contains(probe)) << probe;
    }
    ASSERT_EQ(pages.Count(), expected.size());
    std::vector<int64_t> order;
    for (const auto& [position, fill] : expected) {
      const uint8_t* bytes = pages.Find(position);
      ASSERT_NE(bytes, nullptr);
      EXPECT_EQ(bytes, where[position]);
      EXPECT_EQ(bytes[0], fill);
      EXPECT_EQ(bytes[15], fill);
      order.push_back(position);
    }
    EXPECT_EQ(pages.Sorted(), order);
    pages.Clear();
    EXPECT_TRUE(pages.Empty());
    for (const auto& [position, fill] : expected) EXPECT_EQ(pages.Find(position), nullptr);
  }
}

// ---------------------------------------------------------------------------------------------
// Tags that keep the first record of each key (the xBase UNIQUE tag of other programs).

// What the tag bytes mean: CDX option 0x04 (alone or with 0x01) is a candidate tag that refuses
// duplicates, 0x01 alone the UNIQUE tag; MDX key format 0x40 is the UNIQUE tag unless the unique
// byte marks it distinct (this system's own constraint tags). The tags this system makes for a
// key column carry the candidate marks, and still refuse after the file is opened again.
// A refusal names the record's value, not the key's bytes: the field's value for a key of one
// field, the key as text for a character expression, else the values of the fields the
// expression names.
TEST(DBFIndexesUniqueTags, ARefusalTellsTheValueOfTheRecord) {
  struct Case {
    const char* expression;
    uint16_t keyLength;
    const char* told;
  } cases[] = {
      {"ID", 8, "value 12"},
      {"NAME", 10, "value \"ann\""},
      {"UPPER(NAME)+STR(ID,3)", 13, "key \"ANN        12\""},
      {"ID+QTY", 8, "values ID=12, QTY=-1.5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expression);
    TempFolder dir;
    DbfBuilder(0x30)
        .Field("NAME", 'C', 10)
        .Field("ID", 'N', 5)
        .Field("QTY", 'N', 6, 2)
        .Flags(0x01)
        .Backlink(263)
        .Write(dir.File("t.dbf"));
    WriteFileBytes(dir.File("t.cdx"),
                   EmptyCdx({CdxTagDefinition{"K", c.expression, c.keyLength, 0x64, false, ""}}));
    auto t = OpenWithIndex(dir.Path(), "t", dfVisualFoxPro, false);
    ASSERT_NE(t->GetIndexFile(), nullptr);
    ASSERT_TRUE(t->GetIndexFile()->IsTagUnique(0));
    TVirtualValues first = {testing::Text("ann"), testing::Int(12), testing::Text("-1.5")};
    t->AppendRecord(first);
    EXPECT_EQ(MessageOf([&] { t->AppendRecord(first); }),
              std::string("Attemp to insert duplicate values to a unique index: table \"t\", "
                          "tag \"K\", ") +
                  c.told);
    EXPECT_EQ(t->GetRecordCount(), 1);
  }
}

// Telling the value of another record image (a restored one, or one read from the file) reads
// it in the record buffer's place; the buffer holds its own record again afterwards.
TEST(DBFIndexesUniqueTags, ARefusalOfAnotherImageLeavesTheRecordBufferAsItWas) {
  TempFolder dir;
  DbfBuilder(0x30).Field("NAME", 'C', 10).Flags(0x01).Backlink(263).Write(dir.File("t.dbf"));
  WriteFileBytes(dir.File("t.cdx"),
                 EmptyCdx({CdxTagDefinition{"K", "NAME", 10, 0x64, false, ""}}));
  auto t = OpenWithIndex(dir.Path(), "t", dfVisualFoxPro, false);
  ASSERT_NE(t->GetIndexFile(), nullptr);
  TVirtualValues first = {testing::Text("ann")};
  t->AppendRecord(first);
  TVirtualValues second = {testing::Text("bob")};
  t->AppendRecord(second);
  const TBytes buffer = t->RecordBytes();
  TBytes other = buffer;
  std::memcpy(other.data() + 1, "cid", 3);
  EXPECT_EQ(DuplicateKeyMessage(*t->GetIndexFile(), 0, &other),
            "Attemp to insert duplicate values to a unique index: table \"t\", tag \"K\", "
            "value \"cid\"");
  EXPECT_EQ(t->RecordBytes(), buffer);
  EXPECT_EQ(MessageOf([&] { RaiseDuplicateKeyOfRecord(*t->GetIndexFile(), 0, 1); }),
            "Attemp to insert duplicate values to a unique index: table \"t\", tag \"K\", "
            "value \"ann\"");
  EXPECT_EQ(t->RecordBytes(), buffer);
}

TEST(DBFIndexesUniqueTags, MarksOfCandidateAndUniqueTags) {
  struct Case {
    bool mdx;
    uint8_t options;     // CDX byte 14, MDX key format
    uint8_t uniqueByte;  // MDX header byte 23
    bool refuses, keepsFirst;
  } cases[] = {
      {false, 0x60, 0, false, false}, {false, 0x61, 0, false, true},
      {false, 0x64, 0, true, false},  {false, 0x65, 0, true, false},
      {false, 0x69, 0, false, true},  {true, 0x10, 0, false, false},
      {true, 0x50, 0, false, true},   {true, 0x50, 1, false, true},
      {true, 0x58, 1, false, true},   {true, 0x50, 2, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mdx ? "MDX " : "CDX ") + std::to_string(c.options) + "/" +
                 std::to_string(c.uniqueByte));
    TempFolder dir;
    DbfBuilder(0x03).Field("NAME", 'C', 10).Flags(0x01).Write(dir.File("t.dbf"));
    if (c.mdx) {
      const testing::MdxTagDefinition tag{"NAME", "NAME", 'C', 10, 0, c.options, c.uniqueByte};
      WriteFileBytes(dir.File("t.mdx"), testing::BuildMdx("t", {tag}));
    } else {
      const std::string forText = (c.options & 0x08) != 0 ? "NAME > 'A'" : "";
      WriteFileBytes(dir.File("t.cdx"),
                     EmptyCdx({CdxTagDefinition{"NAME", "NAME", 10,
                                                static_cast<uint8_t>(c.options & ~0x08), false,
                                                forText}}));
    }
    auto t = OpenWithIndex(dir.Path(), "t", c.mdx ? dfdBaseIV : dfFoxPro2, false);
    ASSERT_NE(t->GetIndexFile(), nullptr);
    EXPECT_EQ(t->GetIndexFile()->IsTagUnique(0), c.refuses);
    EXPECT_EQ(t->GetIndexFile()->KeepsFirstOfKey(0), c.keepsFirst);
  }
  for (TDBFFormat format : {dfdBaseIV, dfdBaseVII, dfFoxPro2, dfVisualFoxPro}) {
    SCOPED_TRACE(static_cast<int>(format));
    TempFolder dir;
    TConstraintInfo pk;
    pk.Kind = ctPrimaryKey;
    pk.Name = "name";
    pk.Columns = {TIndexColumnInfo{0, 0}};
    auto t = TDBFDBase::GetDBFClass(format)(dir.Path(), "keyed", format);
    auto members = testing::Members({testing::Column("NAME", "CHAR", 10)}, {pk});
    t->CreateTable(dir.Path(), "keyed", members);
    t.reset();
    const bool mdx = format == dfdBaseIV || format == dfdBaseVII;
    const auto f = ReadFileBytes(dir.File(mdx ? "keyed.mdx" : "keyed.cdx"));
    if (mdx) {
      const size_t header = (format == dfdBaseVII ? 6 : 4) * 512;
      EXPECT_EQ(f[header + 8], 0x50);
      EXPECT_EQ(f[header + 23], 2);
    } else {
      const auto tags = ReadCdxTags(f);
      ASSERT_EQ(tags.size(), 1u);
      EXPECT_EQ(f[tags[0].Header + 14], 0x64);
    }
    auto again = OpenWithIndex(dir.Path(), "keyed", format, false);
    EXPECT_TRUE(again->GetIndexFile()->IsTagUnique(0));
    EXPECT_FALSE(again->GetIndexFile()->KeepsFirstOfKey(0));
    TVirtualValues row = {testing::Text("Ann")};
    again->AppendRecord(row);
    EXPECT_EQ(MessageOf([&] { again->AppendRecord(row); }),
              "Attemp to insert duplicate values to a unique index: table \"keyed\", "
              "tag \"NAME\", value \"Ann\"");
  }
}

class DBFIndexesKeepFirst : public ::testing::TestWithParam<TDBFFormat> {};

// The record numbers of a tag in tag order.
std::vector<int32_t> TagRecords(TDBFIndexFile& index, int32_t tag) {
  std::vector<int32_t> list;
  TIndexPath first = index.FirstEntry(tag);
  TIndexPath last = index.LastEntry(tag);
  index.CollectRecNos(first.Leaf(), last.Leaf(), tag, list);
  return list;
}

// Some 1,800 appends, renames, deletes and recalls, with transactions rolled back, then REINDEX
// and PACK: the tag that keeps the first record of each key holds, for each key in key order, the
// lowest record (deleted or not) with it; the plain tag beside it holds every record. The key
// counts the table keeps from its walk on (what it tells other processes) stay those of the
// tags' entries while it says they are exact.
TEST_P(DBFIndexesKeepFirst, TheFirstRecordOfEachKeyThroughEveryChange) {
  const TDBFFormat format = GetParam();
  const bool mdx = format == dfdBaseIV;
  TempFolder dir;
  DbfBuilder(0x03).Field("ID", 'N', 6).Field("CITY", 'C', 8).Flags(0x01).Write(dir.File("t.dbf"));
  if (mdx) {
    WriteFileBytes(dir.File("t.mdx"),
                   testing::BuildMdx("t", {{"CITY", "CITY", 'C', 8, 0, 0x50, 1},
                                           {"ID", "ID", 'N', 12}}));
  } else {
    WriteFileBytes(dir.File("t.cdx"), EmptyCdx({{"CITY", "CITY", 8, 0x61, false, ""},
                                                {"ID", "ID", 8, 0x60, false, ""}}));
  }
  // Written long ago: its stamp tells any later change, and the walk's counts hold for it.
  const std::string indexName = dir.File(mdx ? "t.mdx" : "t.cdx");
  std::filesystem::last_write_time(
      indexName, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  auto table = OpenWithIndex(dir.Path(), "t", format, false);
  ASSERT_NE(table->GetIndexFile(), nullptr);
  EXPECT_TRUE(table->GetIndexFile()->KeyCountsExact);
  int exactChecks = 0;
  const int32_t cityTag = table->GetIndexFile()->IndexOfTag("CITY");
  const int32_t idTag = table->GetIndexFile()->IndexOfTag("ID");
  struct Record {
    int Id;
    std::string City;
    bool Deleted = false;
  };
  std::vector<Record> model;
  auto check = [&](const std::string& when) {
    SCOPED_TRACE(when);
    TDBFIndexFile& index = *table->GetIndexFile();
    std::map<std::string, int32_t> first;
    for (size_t i = 0; i < model.size(); ++i) {
      std::string key = model[i].City;
      key.resize(8, ' ');
      first.emplace(key, static_cast<int32_t>(i + 1));
    }
    // In key order the first records; a seek on each key finds its first record alone.
    std::vector<int32_t> expected;
    for (const auto& [key, recNo] : first) {
      expected.push_back(recNo);
      bool found = false;
      const TBytes k(key.begin(), key.end());
      TIndexPath at = index.SeekKey(cityTag, k, found);
      ASSERT_TRUE(found) << key;
      TIndexPath end = index.SkipEqualKeys(at.Leaf(), cityTag, k, found);
      std::vector<int32_t> holders;
      index.CollectRecNos(at.Leaf(), end.Leaf(), cityTag, holders);
      EXPECT_EQ(holders, std::vector<int32_t>{recNo}) << key;
    }
    EXPECT_EQ(TagRecords(index, cityTag), expected);
    EXPECT_EQ(TagRecords(index, idTag).size(), model.size());
    if (index.KeyCountsExact) {
      ++exactChecks;
      ASSERT_EQ(index.TagKeyCounts.size(), 2u);
      EXPECT_EQ(index.TagKeyCounts[cityTag], static_cast<int64_t>(expected.size()));
      EXPECT_EQ(index.TagKeyCounts[idTag], static_cast<int64_t>(model.size()));
    }
  };
  static const char* cities[] = {"Rome", "Oslo", "Lima", "Kiev", "Bern", "Nice"};
  std::mt19937 rng(4242);
  int nextId = 1;
  auto step = [&] {
    const unsigned op = rng() % 10;
    if (op < 4 || model.empty()) {
      Record r{nextId++, cities[rng() % 6]};
      TVirtualValues v = {testing::Int(r.Id), testing::Text(r.City)};
      table->AppendRecord(v);
      model.push_back(r);
      return;
    }
    const int i = static_cast<int>(rng() % model.size());
    table->SetRecNo(i);
    if (op < 8) {
      model[i].City = cities[rng() % 6];
      TVirtualValues v = {testing::Int(model[i].Id), testing::Text(model[i].City)};
      table->UpdateRecord(v);
    } else {
      model[i].Deleted = !model[i].Deleted;
      table->SetDeleted(model[i].Deleted);
    }
  };
  for (int n = 1; n <= 1500; ++n) {
    step();
    if (n % 150 == 0) {
      check("step " + std::to_string(n));
      const auto snapshot = model;
      table->ClearUndoLog();
      table->SetInTransaction(true);
      for (int i = 0; i < 30; ++i) step();
      check("inside a transaction at step " + std::to_string(n));
      table->RollbackUndoLog();
      table->ClearUndoLog();
      table->SetInTransaction(false);
      model = snapshot;
      check("rolled back at step " + std::to_string(n));
      if (HasFailure()) return;
    }
  }
  // Counted through the first 150 changes and a transaction's; its rollback gives the index
  // back from its page images, which leaves it uncounted.
  EXPECT_GE(exactChecks, 2);
  table->Reindex();
  check("reindexed");
  table->Pack(false, true);
  std::vector<Record> live;
  for (const Record& r : model)
    if (!r.Deleted) live.push_back(r);
  model = live;
  check("packed");
}

INSTANTIATE_TEST_SUITE_P(Formats, DBFIndexesKeepFirst, ::testing::Values(dfFoxPro2, dfdBaseIV),
                         [](const auto& info) { return GetEnumName(info.param).substr(2); });


// Keys of a tag over one text field alone are copied from the record's bytes where that gives
// the expression's key: on tables of both formats, with and without a code page, a nullable and
// a binary field, the keys the upkeep stores for appends, updates, deletes and rolled-back
// appends are those the expression builds (odd values take the general path: blanks, NULL,
// non-ASCII, control bytes, bytes of no character, widest and overlong text).
TEST(DBFIndexesUpkeepKeys, CopiedTextKeysEqualTheExpressionsKeys) {
  struct Case {
    const char* Name;
    TDBFFormat Format;
    uint8_t Version;
    uint8_t Driver;     // 0: none (UTF-8)
    uint8_t NameFlags;  // Visual FoxPro field flags of NAME (0x02 nullable, 0x04 binary)
  };
  const Case cases[] = {
      {"vfp 1252", dfVisualFoxPro, 0x30, 0x03, 0},
      {"vfp utf-8", dfVisualFoxPro, 0x30, 0, 0},
      {"vfp nullable", dfVisualFoxPro, 0x30, 0x03, 0x02},
      {"vfp nullable utf-8", dfVisualFoxPro, 0x30, 0, 0x02},
      {"vfp binary", dfVisualFoxPro, 0x30, 0x03, 0x04},
      {"foxpro 2", dfFoxPro2, 0x03, 0x03, 0},
      {"dbase iv 1252", dfdBaseIV, 0x03, 0x03, 0},
      {"dbase iv utf-8", dfdBaseIV, 0x03, 0, 0},
  };
  const std::vector<std::string> names = {
      "plain", "", "   ", "  lead", "trail  ", "0123456789", "0123456789ABCDEF", "~tilde~",
      "Müller", "Straße", "tab\there", std::string("nul\0in", 6), "del\x7f", "bad\xfc\xfd",
      "UPPER", "lower", "plain", "zz"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TempFolder dir;
    const bool vfp = c.Format == dfVisualFoxPro;
    DbfBuilder b(c.Version);
    b.Field("ID", 'N', 6).Field("NAME", 'C', 10, 0, c.NameFlags);
    if (vfp) b.Field("_NullFlags", '0', 1, 0, 0x05).Backlink(263);
    if (c.Driver != 0) b.Driver(c.Driver);
    b.Write(dir.File("t.dbf"));
    auto t = OpenWithIndex(dir.Path(), "t", c.Format, false);
    TConstraintInfo tag;
    tag.Name = "NAME";
    auto members = testing::Members({testing::Column("NAME", "")}, {tag});
    t->CreateIndex(members);
    ASSERT_NE(t->GetIndexFile(), nullptr);
    std::mt19937 rng(7);
    auto values = [&](size_t i) {
      TVirtualValues v(2);
      v[0] = testing::Int(static_cast<int64_t>(i));
      v[1] = i % 7 == 3 ? testing::Null() : testing::Text(names[i % names.size()]);
      return v;
    };
    size_t n = 0;
    for (; n < 3 * names.size(); ++n) {
      TVirtualValues v = values(n);
      try {
        t->AppendRecord(v);
      } catch (const Exception&) {
        // A value the table's code page cannot hold is refused before anything is written.
      }
    }
    // Updates to other names, deletes, and appends rolled back key by key.
    for (int k = 0; k < 40 && t->GetRecordCount() > 0; ++k) {
      t->SetRecNo(static_cast<int64_t>(rng() % static_cast<uint32_t>(t->GetRecordCount())));
      TVirtualValues v = values(rng() % 100);
      try {
        if (k % 4 == 0)
          t->SetDeleted(true);
        else
          t->UpdateRecord(v);
      } catch (const Exception&) {
      }
    }
    t->ClearUndoLog();
    t->SetInTransaction(true);
    for (size_t i = 0; i < names.size(); ++i) {
      TVirtualValues v = values(n + i);
      try {
        t->AppendRecord(v);
      } catch (const Exception&) {
      }
    }
    t->RollbackUndoLog();
    t->ClearUndoLog();
    t->SetInTransaction(false);

    // One entry per record, and each record among the entries a seek on its expression's key
    // finds (the walk reads no keys back: the multiple index has no entry reader).
    TDBFIndexFile& index = *t->GetIndexFile();
    std::vector<int32_t> all;
    TIndexPath first = index.FirstEntry(0), last = index.LastEntry(0);
    index.CollectRecNos(first.Leaf(), last.Leaf(), 0, all);
    std::sort(all.begin(), all.end());
    ASSERT_EQ(static_cast<int64_t>(all.size()), t->GetRecordCount());
    for (size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], static_cast<int32_t>(i + 1));
    for (int64_t r = 0; r < t->GetRecordCount(); ++r) {
      t->SetRecNo(r);
      ASSERT_TRUE(t->ReadRecord());
      TBytes key;
      t->BuildIndexKey(key, TVirtualValue(), -1, 0);
      bool found = false;
      TIndexPath at = index.SeekKey(0, key, found);
      ASSERT_TRUE(found) << "record " << r + 1 << " key " << Hex(key);
      TIndexPath end = index.SkipEqualKeys(at.Leaf(), 0, key, found);
      std::vector<int32_t> holders;
      index.CollectRecNos(at.Leaf(), end.Leaf(), 0, holders);
      EXPECT_NE(std::find(holders.begin(), holders.end(), static_cast<int32_t>(r + 1)),
                holders.end())
          << "record " << r + 1 << " key " << Hex(key);
    }
  }
}
// A tag without a condition that keeps every record (not unique) holds one key per record,
// deleted ones included. One whose count of keys cannot be that, found when the index is opened
// (its tree walked) or, with the index unchanged since (its counts kept), when the table has
// grown without it, answers no search and refuses a change of its keys; REINDEX builds it again.
// Tags that may leave records out (a FOR condition, UNIQUE) are not judged by their count.
TEST(DBFIndexesTrust, ATagWhoseKeyCountIsNotTheTablesIsNotUsed) {
  namespace fs = std::filesystem;
  struct Case {
    const char* Name;
    bool Mdx;
    std::vector<std::pair<std::string, uint32_t>> Keys;
    uint8_t Options;  // CDX
    const char* For;
    bool Usable;
  };
  const std::vector<std::pair<std::string, uint32_t>> all = {{"a", 1}, {"b", 2}, {"c", 3}};
  const Case cases[] = {
      {"whole", false, all, 0x60, "", true},
      {"whole MDX", true, all, 0x60, "", true},
      {"empty", false, {}, 0x60, "", false},
      {"empty MDX", true, {}, 0x60, "", false},
      {"partial", false, {{"a", 1}, {"c", 3}}, 0x60, "", false},
      {"partial MDX", true, {{"b", 2}}, 0x60, "", false},
      {"a key too many", false, {{"a", 1}, {"b", 2}, {"b", 2}, {"c", 3}}, 0x60, "", false},
      {"FOR", false, {{"a", 1}}, 0x60, "NAME = 'a'", true},
      {"UNIQUE", false, {{"a", 1}}, 0x61, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TempFolder dir;
    DbfBuilder table(0x03);
    table.Field("NAME", 'C', 5).Flags(0x01).Record({"a"}).Record({"b"}, true).Record({"c"});
    table.Write(dir.File("t.dbf"));
    const std::string index = dir.File(c.Mdx ? "t.mdx" : "t.cdx");
    if (c.Mdx)
      WriteFileBytes(index, testing::BuildMdx("t", {{"NAME", "NAME", 'C', 5, 0, 0x10, 0, c.Keys}}));
    else
      WriteFileBytes(index, testing::CdxWithKeys({CdxTagDefinition{"NAME", "NAME", 5, c.Options,
                                                                   false, c.For, c.Keys}}));
    // An index written long ago: the opening after the first one takes its counts as found.
    fs::last_write_time(index, fs::file_time_type::clock::now() - std::chrono::hours(1));
    const TDBFFormat format = c.Mdx ? dfdBaseIV : dfFoxPro2;
    auto t = OpenWithIndex(dir.Path(), "t", format, true);
    ASSERT_NE(t->GetIndexFile(), nullptr);
    EXPECT_EQ(t->GetIndexFile()->IsTagUsable(0), c.Usable);
    if (!c.Usable) {
      EXPECT_EQ(t->GetIndexFile()->TagUnusableReason(0),
                "it holds " + std::to_string(c.Keys.size()) +
                    " keys where the table has 3 records (one key per record, deleted ones "
                    "included): another program changed the table without it; REINDEX builds "
                    "it again");
      t->CloseFiles();
      t->OpenFile(false, false);
      const std::vector<uint8_t> before = ReadFileBytes(index);
      TVirtualValues v(1);
      v[0] = testing::Text("d");
      EXPECT_EQ(MessageOf([&] { t->AppendRecord(v); })
                    .rfind("Tag NAME of index file " + index + " cannot be kept current: it holds ",
                           0),
                0u);
      EXPECT_EQ(ReadFileBytes(index), before);
      EXPECT_EQ(t->GetRecordCount(), 3);
      t->Reindex();
      ASSERT_TRUE(t->GetIndexFile()->IsTagUsable(0));
      t->AppendRecord(v);
      bool found = false;
      const std::vector<uint8_t> key = {'d', ' ', ' ', ' ', ' '};
      t->GetIndexFile()->SeekKey(0, key, found);
      EXPECT_TRUE(found);
      continue;
    }
    // Another program appends a record without its key: the index is as it was.
    t->CloseFiles();
    table.Record({"d"});
    table.Write(dir.File("t.dbf"));
    t->OpenFile(true, false);
    ASSERT_NE(t->GetIndexFile(), nullptr);
    EXPECT_EQ(t->GetIndexFile()->IsTagUsable(0), c.For[0] != 0 || c.Options != 0x60);
  }
}

}  // namespace
}  // namespace travo

// The index file framework: key comparison, paths, key-expression parsing and the behaviour the
// formats inherit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dbf/DBFDBase.h"
#include "dbf/DBFIndexes.h"
#include "dbf/DBFParser.h"
#include "platform/Exceptions.h"
#include "tests/dbf/DbfBuilder.h"
#include "tests/dbf/DbfTestFiles.h"

namespace travo {
namespace {

using testing::DbfBuilder;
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
  EXPECT_FALSE(MessageOf([&] { index.ParseKeyExpression("NAME +"); }).empty());

  index.Expressions.push_back(std::move(field));
  index.Expressions.push_back(std::move(compound));
  EXPECT_EQ(index.GetTagFieldName(0), "NAME");
  EXPECT_EQ(index.GetTagFieldName(1), "");
  EXPECT_THROW(index.GetTagExpression(2), EListError);
  EXPECT_THROW(index.GetTagExpression(-1), EListError);
  index.FreeExpressions();
  EXPECT_THROW(index.GetTagExpression(0), EListError);
}

}  // namespace
}  // namespace travo

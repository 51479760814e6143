// Two table objects over the files of one table, as two connections hold them: what each
// connect mode lets the other do to the table, its memo and its index.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dbf/DBFDBase.h"
#include "dbf/DBFFoxPro.h"
#include "platform/Exceptions.h"
#include "platform/Streams.h"
#include "tests/dbf/DbfTestFiles.h"

namespace travo {
namespace {

using testing::Column;
using testing::Int;
using testing::Members;
using testing::MessageOf;
using testing::TempFolder;
using testing::Text;

// A Visual FoxPro table with a memo file and an index file, one record.
void MakeTable(const TempFolder& dir) {
  auto t = TDBFDBase::GetDBFClass(dfVisualFoxPro)(dir.Path(), "t", dfVisualFoxPro);
  auto m = Members({Column("ID", "INTEGER"), Column("NOTE", "MEMO")});
  t->CreateTable(dir.Path(), "t", m);
  TConstraintInfo tag;
  tag.Kind = ctUnique;
  tag.Name = "ID";
  tag.Columns.push_back({0, 0});
  auto byId = Members({Column("ID", "")}, {tag});
  t->CreateIndex(byId);
  TVirtualValues row = {Int(1), Text("note")};
  t->AppendRecord(row);
}

std::unique_ptr<TDBFDBase> Table(const TempFolder& dir, TDBFConnectMode mode) {
  auto t = TDBFDBase::GetDBFClass(dfVisualFoxPro)(dir.Path(), "t", dfVisualFoxPro);
  t->ConnectMode = mode;
  t->Open();
  return t;
}

TEST(DBFDBaseSharing, WhatAHolderLetsAnotherConnectionDo) {
  TempFolder dir;
  MakeTable(dir);
  struct Case {
    TDBFConnectMode holderMode;
    bool holderWrites;
    TDBFConnectMode otherMode;
    bool otherWrites;
    bool refused;
  };
  const Case cases[] = {
      // Shared: a writer keeps other writers out and readers in; a reader keeps nobody out.
      {cmShared, true, cmShared, false, false},
      {cmShared, true, cmShared, true, true},
      {cmShared, false, cmShared, true, false},
      {cmShared, false, cmShared, false, false},
      {cmShared, true, cmUnsafe, false, false},
      {cmShared, true, cmUnsafe, true, true},
      // Unsafe denies nothing, yet a shared writer does not write beside another writer.
      {cmUnsafe, true, cmUnsafe, true, false},
      {cmUnsafe, true, cmShared, false, false},
      {cmUnsafe, true, cmShared, true, true},
      // Exclusive keeps everyone out, and is kept out by anyone.
      {cmExclusive, false, cmShared, false, true},
      {cmExclusive, false, cmUnsafe, false, true},
      {cmShared, false, cmExclusive, false, true},
  };
  const std::vector<std::string> files = {dir.File("t.dbf"), dir.File("t.fpt"),
                                          dir.File("t.cdx")};
  for (const Case& c : cases) {
    static constexpr const char* kModes[] = {"shared", "exclusive", "unsafe"};
    SCOPED_TRACE(::testing::Message()
                 << kModes[c.holderMode] << (c.holderWrites ? " writer, " : " reader, ")
                 << kModes[c.otherMode] << (c.otherWrites ? " writer" : " reader"));
    auto holder = Table(dir, c.holderMode);
    auto other = Table(dir, c.otherMode);
    holder->OpenFile(!c.holderWrites, false);
    ASSERT_NE(holder->MemoFile, nullptr);
    ASSERT_NE(holder->IndexFile, nullptr);
    // Each of the three files alike, and the table with its companions as a whole.
    for (const std::string& file : files) {
      SCOPED_TRACE(file);
      const std::string message =
          MessageOf([&] { TFileStream s(file, other->GetFileMode(!c.otherWrites)); });
      if (c.refused)
        EXPECT_NE(message.find(kSharingViolationMessage), std::string::npos) << message;
      else
        EXPECT_EQ(message, "");
    }
    const std::string message = MessageOf([&] { other->OpenFile(!c.otherWrites, false); });
    if (c.refused) {
      EXPECT_NE(message.find(kSharingViolationMessage), std::string::npos) << message;
      EXPECT_NE(message.find("t.dbf"), std::string::npos) << message;
    } else {
      EXPECT_EQ(message, "");
    }
    // Once the holder lets its files go the other opens them as it asks.
    holder->CloseFiles();
    other->CloseFiles();
    EXPECT_EQ(MessageOf([&] { other->OpenFile(!c.otherWrites, false); }), "");
  }
}

}  // namespace
}  // namespace travo

// A table whose file another connection, process or program gave another structure is registered
// anew when a statement meets the change, except while it holds changes of the connection's open
// transaction: those were made against the old structure, and its undo log must still apply.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "provider/DBFConnection.h"
#include "tests/dbf/DBFDBaseTestPeer.h"
#include "tests/dbf/DbfTestFiles.h"
#include "tests/provider/DBFTestQuery.h"
#include "tests/virtual/VirtualTestSql.h"

namespace travo {
namespace {

using testing::TempFolder;

constexpr const char* kReport = "The structure of the table changed while it was open: ";

std::unique_ptr<TDBFConnection> Open(const std::string& folder) {
  auto c = CreateConnection<TDBFConnection>();
  c->SetProp(pkDBFDirect, true);
  c->SetProp(pkDBFFormat, static_cast<int32_t>(dfAuto));
  c->SetProp(pkDatabase, Variant(folder));
  c->Connect("");
  return c;
}

void Exec(TDBFConnection& c, const std::string& sql) {
  auto command = c.GetCommandClass().NewCommand();
  command->SetConnection(&c);
  command->SetSQL(sql);
  command->Execute();
}

std::vector<std::string> Rows(TDBFConnection& c, const std::string& sql) {
  return testing::Run(c.GetVirtualConnection()->GetAPI().DatabaseHandle, sql).Rows;
}

void CreateTable(const std::string& folder, const std::string& name) {
  auto t = TDBFDBase::GetDBFClass(dfVisualFoxPro)(folder, name, dfVisualFoxPro);
  TTableMembers members = testing::Members(
      {testing::Column("ID", "INTEGER"), testing::Column("NAME", "CHAR", 10)});
  t->CreateTable(folder, name, members);
}

TEST(DBFStructureChange, ATableHoldingChangesOfTheTransactionKeepsItsRegistration) {
  TempFolder dir;
  CreateTable(dir.Path(), "t");
  CreateTable(dir.Path(), "u");
  CreateTable(dir.Path(), "v");
  auto c = Open(dir.Path());
  Exec(*c, "INSERT INTO t VALUES (1, 'x')");
  Exec(*c, "INSERT INTO u VALUES (1, 'y')");
  TDBFDatabase& db = *c->GetDatabase();
  auto report = [&](const char* name) {
    return kReport + TDBFDatabase::DataOf(*db.Tables.Find(name))->Table->GetFileName();
  };

  // Texts that report no changed table of the folder.
  for (const std::string& message :
       {std::string("no such table: t"), std::string(kReport) + dir.Path() + "/none.dbf"})
    EXPECT_FALSE(db.RegisterChangedTable(message)) << message;

  TCRTransaction* tr = c->GetInternalTransaction();
  tr->StartTransaction();
  Exec(*c, "UPDATE t SET NAME = 'changed'");
  Exec(*c, "INSERT INTO v VALUES (2, 'added')");
  EXPECT_EQ(Rows(*c, "SELECT NAME FROM u"), std::vector<std::string>{"t:y"});
  auto logged = [&](const char* name) {
    return TDBFDatabase::DataOf(*db.Tables.Find(name))->Table->UndoLogMark();
  };
  // t and v hold changes of the transaction: they keep their registration and its undo log,
  // and the error stands.
  EXPECT_FALSE(db.RegisterChangedTable(report("t")));
  EXPECT_FALSE(db.RegisterChangedTable(report("v")));
  EXPECT_GT(logged("t"), 0);
  EXPECT_GT(logged("v"), 0);
  // u was only read: registered anew, it joins the transaction.
  EXPECT_TRUE(db.RegisterChangedTable(report("u")));
  ASSERT_NE(db.Tables.Find("u"), nullptr);
  EXPECT_TRUE(TDBFDatabase::DataOf(*db.Tables.Find("u"))->Table->IsInTransaction());
  Exec(*c, "UPDATE u SET NAME = 'both'");
  tr->Rollback();
  EXPECT_EQ(Rows(*c, "SELECT NAME FROM t UNION ALL SELECT NAME FROM u UNION ALL "
                     "SELECT NAME FROM v"),
            (std::vector<std::string>{"t:x", "t:y"}));

  // Once the transaction ended t is registered anew as well.
  EXPECT_TRUE(db.RegisterChangedTable(report("t")));
  EXPECT_EQ(Rows(*c, "SELECT ID, NAME FROM t"), std::vector<std::string>{"i:1|t:x"});
}

// A table dropped by another process right after a statement opened its table file: the drop
// takes the table file, then the memo file, and the statement's opening of the memo file reports
// that file gone. The table is let go, and the statement run again fails as for any table the
// folder does not hold, naming the table; a memo file gone beside a table file still there is no
// drop, and the error stands. A table file found missing that is back when the report is read
// (a drop refused part-way gives the files their names back) is looked up again all the same,
// and the statement run again finds it.
TEST(DBFStructureChange, ATableDroppedBetweenOpeningItsFileAndItsMemoIsNoSuchTable) {
  TempFolder dir;
  for (const char* name : {"t", "u"}) {
    auto t = TDBFDBase::GetDBFClass(dfVisualFoxPro)(dir.Path(), name, dfVisualFoxPro);
    TTableMembers members = testing::Members(
        {testing::Column("ID", "INTEGER"), testing::Column("NOTE", "MEMO")});
    t->CreateTable(dir.Path(), name, members);
  }
  auto c = Open(dir.Path());
  Exec(*c, "INSERT INTO t VALUES (1, 'x')");
  Exec(*c, "INSERT INTO u VALUES (1, 'x')");
  TDBFDatabase& db = *c->GetDatabase();
  auto memoGone = [&](const char* name) {
    const std::string memo = dir.File(std::string(name) + ".fpt");
    EXPECT_EQ(std::remove(memo.c_str()), 0);
    return "Cannot open file \"" + memo + "\". No such file or directory";
  };
  EXPECT_FALSE(db.RegisterChangedTable(memoGone("u")));
  EXPECT_TRUE(db.RegisterChangedTable("Cannot open file \"" + dir.File("t.dbf") +
                                      "\". No such file or directory"));
  Exec(*c, "INSERT INTO t VALUES (2, 'y')");
  EXPECT_EQ(Rows(*c, "SELECT COUNT(*) FROM t"), std::vector<std::string>{"i:2"});
  ASSERT_EQ(std::remove(dir.File("t.dbf").c_str()), 0);
  EXPECT_TRUE(db.RegisterChangedTable(memoGone("t")));
  EXPECT_EQ(testing::ErrorOf([&] { Exec(*c, "INSERT INTO t VALUES (3, 'z')"); }),
            "no such table: t");
}

}  // namespace
}  // namespace travo

#include "sqlite/LiteErrorVirtual.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/sqlite/SQLiteTestSupport.h"

namespace travo {
namespace {

TEST(LiteErrorVirtual, ErrorsCarryTheDatabasesCodeAndMessageOnlyWhenTheyBelongToTheFailure) {
  testing::TMemoryDatabase db;
  sqlite3_stmt* stmt = nullptr;
  int rc = db.API.sqlite3_prepare_v2(db.Db(), "select * from nosuch", -1, &stmt, nullptr);
  ASSERT_EQ(rc, SQLITE_ERROR);
  try {
    RaiseSQLiteError(db.API, rc);
    FAIL();
  } catch (const ESQLiteError& e) {
    EXPECT_EQ(e.ErrorCode, SQLITE_ERROR);
    EXPECT_EQ(e.Message, "no such table: nosuch");
  }
  // A misuse the database never saw must not borrow the earlier failure's message.
  try {
    CheckSQLite(db.API, SQLITE_MISUSE);
    FAIL();
  } catch (const ESQLiteError& e) {
    EXPECT_EQ(e.ErrorCode, SQLITE_MISUSE);
    EXPECT_EQ(e.Message, "Library used incorrectly");
  }
  // Extended codes are reported as such.
  ASSERT_EQ(db.Exec("create table t(a primary key); insert into t values(1)"), SQLITE_OK);
  rc = db.Exec("insert into t values(1)");
  ASSERT_EQ(rc, SQLITE_CONSTRAINT);
  try {
    RaiseSQLiteError(db.API, rc);
    FAIL();
  } catch (const ESQLiteError& e) {
    EXPECT_EQ(e.ErrorCode, SQLITE_CONSTRAINT_PRIMARYKEY);
    EXPECT_NE(e.Message.find("UNIQUE constraint failed"), std::string::npos);
  }
  EXPECT_NO_THROW(CheckSQLite(db.API, SQLITE_DONE));
}

}  // namespace
}  // namespace travo

/*
 * Checks how table definitions are turned into metadata, and how rows are bulk loaded in batches.
 * The parser tests feed CREATE TABLE text to TSQLiteMetaData::ParseTableSQL and compare the
 * flattened members with expected strings, then with what SQLite reports for the same statements.
 * The metadata test opens one kind after another with name=value restrictions and reads the result
 * columns by position. The loader test needs a database file rather than memory, because a second
 * connection looks at the rows committed while the load is still running.
 */
#include "sqlite/LiteMetaData.h"

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "foundation/MemBlob.h"
#include "platform/SysUtils.h"
#include "sqlite/LiteCallVirtual.h"
#include "tests/access/DataRows.h"
#include "tests/sqlite/SQLiteTestSupport.h"

namespace travo {
namespace {

using namespace testing;

// A readable form of parsed members: columns as name:type(length,scale)[flags]=default, then
// constraints as kind name(columns, DESC marked with -).
std::string Describe(const TTableMembers& m) {
  // A length or scale of -1 means it was not given. The pair is printed as soon as one of them is
  // set, so VARCHAR(40) reads (40,-1) and NUMERIC(10,2) reads (10,2).
  std::string s;
  for (const TColumnInfo& c : m.Columns) {
    s += c.Name + ":" + c.DataType;
    if (c.Length != -1 || c.Scale != -1)
      s += "(" + std::to_string(c.Length) + "," + std::to_string(c.Scale) + ")";
    if (c.AutoIncrement) s += "[auto]";
    if (c.NotNull) s += "[nn]";
    if (!c.DefaultValue.empty()) s += "=" + c.DefaultValue;
    s += " ";
  }
  s += "|";
  // Column indexes are zero-based and written without a separator: (01) is columns 0 and 1, and
  // (0-1) is column 0 followed by column 1 descending. The text stays unambiguous while the tables
  // have at most ten columns.
  for (const TConstraintInfo& c : m.Constraints) {
    s += " " + std::to_string(c.Kind) + " " + c.Name + "(";
    for (const TIndexColumnInfo& ic : c.Columns)
      s += (ic.Descending ? "-" : "") + std::to_string(ic.ColumnIndex);
    s += ")";
  }
  return s;
}

// In the expected strings kind 0 is a primary key, 1 unique, 2 check and 3 foreign key. A primary
// key over one INTEGER column marks that column [auto], while a key over two columns does not.
// Constraint names are built from the lowercased table and column names, so a name given in the
// SQL such as my_pk is not kept.
TEST(SQLiteMetaData, ParseTableSQLForms) {
  struct Case {
    std::string sql;
    std::string table;  // the name read
    std::string members;
  } cases[] = {
      {"CREATE TABLE Items (id INTEGER PRIMARY KEY, name VARCHAR(40) NOT NULL DEFAULT 'x', "
       "price NUMERIC(10,2))",
       "Items",
       "id:INTEGER[auto] name:VARCHAR(40,-1)[nn]='x' price:NUMERIC(10,2) | 0 pk_items(0)"},
      {"CREATE TABLE T(a INT, b TEXT, UNIQUE (a, b DESC))", "T",
       "a:INT b:TEXT | 1 u_t_a_b(0-1)"},
      {"CREATE TABLE IF NOT EXISTS \"t\"(k INTEGER, PRIMARY KEY (k))", "\"t\"",
       "k:INTEGER[auto] | 0 pk_t(0)"},
      {"CREATE TABLE t(a INTEGER, b INTEGER, PRIMARY KEY (a, b))", "t",
       "a:INTEGER b:INTEGER | 0 pk_t(01)"},
      {"CREATE TABLE t(id INTEGER, CONSTRAINT my_pk PRIMARY KEY (id))", "t",
       "id:INTEGER[auto] | 0 pk_t(0)"},
      {"CREATE TABLE t(u UNSIGNED BIG INT, s TEXT COLLATE NOCASE, d DECIMAL(8, 3))", "t",
       "u:UNSIGNED BIG INT s:TEXT COLLATE NOCASE d:DECIMAL(8,3) |"},
      {"CREATE TEMP TABLE [my t] (`a b` INTEGER PRIMARY KEY AUTOINCREMENT, "
       "c REFERENCES other(id), e CHECK (e > 0) DEFAULT (1 + 2), f DEFAULT -5 NOT NULL, "
       "FOREIGN KEY (c) REFERENCES other(id) ON DELETE CASCADE, CHECK (length(f) > 0), "
       "UNIQUE (e))",
       "[my t]",
       "a b:INTEGER[auto] c: e:=(1+2) f:[nn]=-5 | 0 pk_my t(0) 3 fk_my t_c(1) 2 c_my t_f(3) "
       "1 u_my t_e(2)"},
      {"CREATE TABLE \"O'Hara \"\"q\"\"\"(\"x\"\"y\" TEXT UNIQUE)", "\"O'Hara \"\"q\"\"\"",
       "x\"y:TEXT | 1 u_o'hara \"q\"_x\"y(0)"},
      {"CREATE TABLE t(a AUTOINC, b)", "t", "a:AUTOINC[auto] b: |"},
      {"CREATE TABLE t(a VARCHAR(10)", "t", "a:VARCHAR(10,-1) |"},
      {"CREATE TABLE t", "t", "|"},
      {"CREATE TABLE", "", "|"},
      {"", "", "|"},
  };
  // The last cases are cut-off input. An unclosed column list still yields the column read so far,
  // and a statement without a table name yields an empty name and no members, without an
  // exception.
  for (const Case& k : cases) {
    std::string table;
    TTableMembers members;
    TSQLiteMetaData::ParseTableSQL(k.sql, table, members);
    EXPECT_EQ(table, k.table) << k.sql;
    EXPECT_EQ(Describe(members), k.members) << k.sql;
  }
  // A column list alone, with the table name given.
  std::string table = "Given";
  // There is no CREATE TABLE to read a name from, so the name passed in supplies the constraint
  // name: Given becomes pk_given.
  TTableMembers members;
  TSQLiteMetaData::ParseTableSQL("(a INTEGER PRIMARY KEY, b)", table, members);
  EXPECT_EQ(Describe(members), "a:INTEGER[auto] b: | 0 pk_given(0)");
}

// Every table SQLite accepts parses into the columns SQLite itself reports.
TEST(SQLiteMetaData, ParsedColumnsAgreeWithSQLite) {
  // These statements are executed as well as parsed, so they must be valid SQL for SQLite, unlike
  // some of the fragments in the test above.
  auto c = OpenMemory();
  const char* tables[] = {
      ("CREATE TABLE a1(id INTEGER PRIMARY KEY, n VARCHAR(40) NOT NULL DEFAULT 'x', "
       "p NUMERIC(10,2))"),
      "CREATE TABLE a2(x, y TEXT COLLATE NOCASE, z BLOB, PRIMARY KEY (x, y), UNIQUE (z))",
      "CREATE TABLE \"a 3\"([b c] INT CHECK (\"b c\" > 0), `d` REAL DEFAULT (0.5))",
  };
  for (const char* sql : tables) {
    c->ExecSQL(sql);
    std::string table;
    TTableMembers members;
    TSQLiteMetaData::ParseTableSQL(sql, table, members);
    const std::string plain = SQLiteInfo().UnQuote(table);
    auto rows = Select(*c, "SELECT name, \"notnull\" FROM pragma_table_info('" + plain + "')");
    // The counts must agree before the loop, which indexes both lists with the same i.
    ASSERT_EQ(rows.size(), members.Columns.size()) << sql;
    for (size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i][0].AsString(), members.Columns[i].Name) << sql;
      // SQLite reports notnull as 0 for the primary key columns x and y of a2, since they carry no
      // NOT NULL of their own. The parser must not set the flag for them either.
      EXPECT_EQ(rows[i][1].AsInteger(), members.Columns[i].NotNull) << sql;
    }
  }
}

// The table name holds an apostrophe, a space and double quotes, and a column and an index hold
// apostrophes too, so a query that forgets to escape a name in either quoting style fails here.
TEST(SQLiteMetaData, KindsForNamesWithQuotesAndApostrophes) {
  auto c = OpenMemory();
  c->ExecSQL("CREATE TABLE \"O'Hara \"\"q\"\"\"(id INTEGER PRIMARY KEY, "
             "\"it's\" VARCHAR(20) NOT NULL DEFAULT 'a''b', amount NUMERIC(10,2), "
             "CONSTRAINT uq UNIQUE (\"it's\" DESC, amount))");
  c->ExecSQL("CREATE INDEX \"ix'1\" ON \"O'Hara \"\"q\"\"\"(amount, id)");
  c->ExecSQL("CREATE TABLE plain(x)");
  c->ExecSQL("CREATE VIEW v AS SELECT x FROM plain");
  auto md = c->NewMetaData();
  // This is the name as SQLite stores it: the outer quotes are gone and each doubled quote is a
  // single one. Restrictions and expected results use this form.
  const std::string name = "O'Hara \"q\"";

  // The test does not free the returned TData, and it reads each result before it calls
  // OpenMetaData again. Keep that order when adding checks.
  TData* kinds = md->OpenMetaData(c.get(), nullptr, "MetaDataKinds", {});
  EXPECT_EQ(ColumnText(*kinds, 1),
            (std::vector<std::string>{"MetaDataKinds", "Restrictions", "Tables", "Columns",
                                      "Indexes", "IndexColumns", "Constraints",
                                      "ConstraintColumns"}));

  // Without a restriction the result covers views as well as tables. TABLE_TYPE then narrows it
  // whatever the case of the value: VIEW matches the stored type view.
  TData* tables = md->OpenMetaData(c.get(), nullptr, "Tables", {});
  EXPECT_EQ(ColumnText(*tables, 3), (std::vector<std::string>{name, "plain", "v"}));
  tables = md->OpenMetaData(c.get(), nullptr, "Tables", {"TABLE_NAME=" + name});
  EXPECT_EQ(ColumnText(*tables, 3), (std::vector<std::string>{name}));
  tables = md->OpenMetaData(c.get(), nullptr, "Tables", {"TABLE_TYPE=VIEW"});
  EXPECT_EQ(ColumnText(*tables, 3), (std::vector<std::string>{"v"}));
  EXPECT_EQ(ColumnText(*tables, 4), (std::vector<std::string>{"view"}));
  // A type that no listed object has gives an empty result, not an error, although the database
  // does contain an index.
  tables = md->OpenMetaData(c.get(), nullptr, "Tables", {"TABLE_TYPE=index"});
  EXPECT_TRUE(ColumnText(*tables, 3).empty());
  // A name written quoted, as SQL would write it, finds the same table.
  tables = md->OpenMetaData(c.get(), nullptr, "Tables",
                            {"TABLE_NAME=\"O'Hara \"\"q\"\"\""});
  EXPECT_EQ(ColumnText(*tables, 3), (std::vector<std::string>{name}));

  // Positions count from 1. VARCHAR(20) fills the length at column 7, while NUMERIC(10,2) leaves
  // it null and fills columns 8 and 9 with 10 and 2. Column 10 is 0 for the NOT NULL column, and
  // column 12 is 1 for the primary key column.
  TData* columns = md->OpenMetaData(c.get(), nullptr, "Columns", {"TABLE_NAME=" + name});
  EXPECT_EQ(ColumnText(*columns, 4), (std::vector<std::string>{"id", "it's", "amount"}));
  EXPECT_EQ(ColumnText(*columns, 5), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(ColumnText(*columns, 6), (std::vector<std::string>{"INTEGER", "VARCHAR", "NUMERIC"}));
  EXPECT_EQ(ColumnText(*columns, 7), (std::vector<std::string>{"<null>", "20", "<null>"}));
  EXPECT_EQ(ColumnText(*columns, 8), (std::vector<std::string>{"<null>", "<null>", "10"}));
  EXPECT_EQ(ColumnText(*columns, 9), (std::vector<std::string>{"<null>", "<null>", "2"}));
  EXPECT_EQ(ColumnText(*columns, 10), (std::vector<std::string>{"1", "0", "1"}));
  // The default is returned as the SQL literal from the definition, with its quotes and doubled
  // apostrophe, not as the value a'b.
  EXPECT_EQ(ColumnText(*columns, 11), (std::vector<std::string>{"<null>", "'a''b'", "<null>"}));
  EXPECT_EQ(ColumnText(*columns, 12), (std::vector<std::string>{"1", "0", "0"}));
  columns = md->OpenMetaData(c.get(), nullptr, "Columns",
                             {"TABLE_NAME=" + name, "COLUMN_NAME=IT'S"});
  EXPECT_EQ(ColumnText(*columns, 4), (std::vector<std::string>{"it's"}));
  // Columns are found by parsing one table's definition, so a missing table name is an error here,
  // whereas Tables accepts an empty restriction list.
  try {
    md->OpenMetaData(c.get(), nullptr, "Columns", {});
    FAIL() << "no restriction";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "TABLE_NAME restriction must be set");
  }

  TData* indexes = md->OpenMetaData(c.get(), nullptr, "Indexes", {"TABLE_NAME=" + name});
  auto indexNames = ColumnText(*indexes, 6);
  // Sorting keeps the check independent of the order in which the indexes are listed. The INTEGER
  // PRIMARY KEY is the rowid itself and has no index, so the automatic index belongs to the UNIQUE
  // constraint.
  std::sort(indexNames.begin(), indexNames.end());
  EXPECT_EQ(indexNames,
            (std::vector<std::string>{"ix'1", "sqlite_autoindex_O'Hara \"q\"_1"}));
  TData* indexColumns = md->OpenMetaData(c.get(), nullptr, "IndexColumns",
                                         {"TABLE_NAME=" + name, "INDEX_NAME=ix'1"});
  EXPECT_EQ(ColumnText(*indexColumns, 7), (std::vector<std::string>{"amount", "id"}));
  EXPECT_EQ(ColumnText(*indexColumns, 8), (std::vector<std::string>{"1", "2"}));
  // UNIQUE=1 leaves out ix'1, so the columns that remain are those of the automatic index, in the
  // order of the constraint.
  indexColumns = md->OpenMetaData(c.get(), nullptr, "IndexColumns",
                                  {"TABLE_NAME=" + name, "UNIQUE=1"});
  EXPECT_EQ(ColumnText(*indexColumns, 7), (std::vector<std::string>{"it's", "amount"}));

  // The unique constraint is called uq in the SQL but is listed under its derived name.
  // ConstraintColumns must be restricted by that derived name, as below.
  TData* constraints = md->OpenMetaData(c.get(), nullptr, "Constraints", {"TABLE_NAME=" + name});
  EXPECT_EQ(ColumnText(*constraints, 4),
            (std::vector<std::string>{"pk_o'hara \"q\"", "u_o'hara \"q\"_it's_amount"}));
  EXPECT_EQ(ColumnText(*constraints, 5), (std::vector<std::string>{"PRIMARY KEY", "UNIQUE"}));
  TData* constraintColumns =
      md->OpenMetaData(c.get(), nullptr, "ConstraintColumns",
                       {"TABLE_NAME=" + name, "CONSTRAINT_NAME=u_o'hara \"q\"_it's_amount"});
  EXPECT_EQ(ColumnText(*constraintColumns, 5), (std::vector<std::string>{"it's", "amount"}));
  EXPECT_EQ(ColumnText(*constraintColumns, 6), (std::vector<std::string>{"1", "2"}));
  EXPECT_THROW(md->OpenMetaData(c.get(), nullptr, "Procedures", {}), Exception);
  // A restriction is a value, never SQL.
  tables = md->OpenMetaData(c.get(), nullptr, "Tables", {"TABLE_NAME=x') OR 1=1 --"});
  // No table carries the whole text as its name, so nothing matches.
  EXPECT_TRUE(ColumnText(*tables, 3).empty());
}

TEST(SQLiteLoader, PeriodicCommits) {
  const std::string path = TempDbPath("loader");
  auto c = CreateConnection<TSQLiteConnection>();
  c->SetProp(pkDatabase, path);
  c->SetProp(pkCreateDatabase, true);
  c->Connect("");
  c->ExecSQL("CREATE TABLE t(a INTEGER, b TEXT)");
  // With 0 rows per commit the load is one transaction that lasts until Finish. With 100 it
  // commits after rows 100 and 200. The DELETE before each pass is committed on its own, so each
  // load starts from an empty table.
  for (int perCommit : {0, 100}) {
    c->ExecSQL("DELETE FROM t");
    auto loader = c->NewLoader();
    loader->SetConnection(c.get());
    loader->TableName = "t";
    for (const char* name : {"a", "b"}) {
      TCRLoaderColumn* column = loader->AddColumn();
      column->Name = name;
      column->SetDataType(std::string(name) == "a" ? dkInteger : dkVarChar);
    }
    loader->SetProp(pkAutoTransactions, true);
    loader->SetProp(pkRowsPerCommit, int32_t{perCommit});
    loader->Prepare();
    int committedAt150 = -1;
    for (int row = 1; row <= 250; ++row) {
      loader->PutColumnData(0, row, int32_t{row});
      loader->PutColumnData(1, row, std::string("r") + std::to_string(row));
      // The look happens once row 151 has both values. With 100 rows per commit the other
      // connection sees 100 rows, as the next commit is due at row 200; with 0 it sees none.
      if (row == 151) {
        // Another connection sees what has been committed so far.
        sqlite3* other = nullptr;
        sqlite3_open_v2(path.c_str(), &other, SQLITE_OPEN_READONLY, nullptr);
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(other, "SELECT count(*) FROM t", -1, &stmt, nullptr);
        // If the count cannot be read the variable stays -1, which matches neither expected value,
        // so a failed look fails the test.
        if (sqlite3_step(stmt) == SQLITE_ROW) committedAt150 = sqlite3_column_int(stmt, 0);
        sqlite3_finalize(stmt);
        sqlite3_close(other);
      }
    }
    loader->Finish();
    loader->Unprepare();
    EXPECT_EQ(committedAt150, perCommit == 100 ? 100 : 0) << perCommit;
    // The sum of 1 to 250 is 250 * 251 / 2 = 31375. The maximum of b is r99 because text compares
    // character by character, which puts r99 after r250.
    EXPECT_EQ(Raw(*c, "SELECT count(*) || ' ' || sum(a) || ' ' || max(b) FROM t"),
              "250 31375 r99");
    // One distinct pair of types over all rows shows that integers were bound as integers and
    // strings as text.
    EXPECT_EQ(Raw(*c, "SELECT group_concat(DISTINCT typeof(a) || typeof(b)) FROM t"),
              "integertext");
    // Autocommit being on again means that Finish left no transaction open, which the DELETE of
    // the next pass relies on.
    EXPECT_EQ(sqlite3_get_autocommit(c->GetAPI().DatabaseHandle), 1);
  }
  c->Disconnect();
  std::remove(path.c_str());
}

}  // namespace
}  // namespace travo

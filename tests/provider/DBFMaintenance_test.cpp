// The table-maintenance statements of the DBF command, run as SQL on real files: after each
// statement the files are read by the independent readers (dbfread and dbf through the
// project's Python environment, XBase::Index through perl for the index tags) and must agree
// with what travo's SQL sees; a statement that fails part-way leaves every file byte for byte.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <tuple>
#include <string>
#include <utility>
#include <vector>

#include "access/CRAccess.h"
#include "dbf/DBFDBase.h"
#include "platform/FileSystem.h"
#include "platform/Locale.h"
#include "platform/Streams.h"
#include "platform/SysUtils.h"
#include "provider/DBFConnection.h"
#include "tests/ExternalTools.h"
#include "tests/dbf/DbfTestFiles.h"
#include "tests/provider/DBFTestQuery.h"

namespace travo {
namespace {

using testing::Exec;
using testing::Snapshot;
using testing::ErrorOf;
using testing::Query;

using testing::ReadFileBytes;
using testing::TempFolder;
using testing::WriteFileBytes;

// ---------------------------------------------------------------------------------------------
// Connection and statements

std::unique_ptr<TDBFConnection> Open(const std::string& folder, TDBFFormat format,
                                     TDBFConnectMode mode = cmShared) {
  auto c = CreateConnection<TDBFConnection>();
  c->SetProp(pkDBFDirect, true);
  c->SetProp(pkDBFFormat, static_cast<int32_t>(format));
  c->SetProp(pkConnectMode, static_cast<int32_t>(mode));
  c->SetProp(pkDatabase, Variant(folder));
  c->Connect("");
  return c;
}

// A value in the text form the readers' script gives (tests/tools/dbf_rows.py, its table form).
std::string Normal(sqlite3_stmt* stmt, int column) {
  char buffer[64];
  switch (sqlite3_column_type(stmt, column)) {
    case SQLITE_INTEGER: return std::to_string(sqlite3_column_int64(stmt, column));
    case SQLITE_FLOAT: {
      const double d = sqlite3_column_double(stmt, column);
      if (d == static_cast<double>(static_cast<long long>(d)) && std::abs(d) < 1e15)
        return std::to_string(static_cast<long long>(d));
      std::snprintf(buffer, sizeof buffer, "%.10g", d);
      return buffer;
    }
    case SQLITE_TEXT: {
      std::string text(reinterpret_cast<const char*>(sqlite3_column_text(stmt, column)),
                       static_cast<size_t>(sqlite3_column_bytes(stmt, column)));
      while (!text.empty() && text.back() == ' ') text.pop_back();
      if (text.empty()) return "<null>";
      std::string escaped;
      for (char ch : text) {
        switch (ch) {
          case '\\': escaped += "\\\\"; break;
          case '\n': escaped += "\\n"; break;
          case '\r': escaped += "\\r"; break;
          case '\0': escaped += "\\0"; break;
          case '|': escaped += "\\|"; break;
          default: escaped += ch;
        }
      }
      return escaped;
    }
    case SQLITE_BLOB: {
      std::string out;
      const auto* bytes = static_cast<const uint8_t*>(sqlite3_column_blob(stmt, column));
      for (int i = 0; i < sqlite3_column_bytes(stmt, column); ++i) {
        std::snprintf(buffer, sizeof buffer, "%02x", bytes[i]);
        out += buffer;
      }
      return out;
    }
    default: return "<null>";
  }
}

// What SQL sees of a query: the column names (upper case), then one line per row; the error
// text alone when the query fails.
std::vector<std::string> Sql(TDBFConnection& c, const std::string& sql,
                             const std::vector<std::string>& skipped = {}) {
  sqlite3* db = c.GetVirtualConnection()->GetAPI().DatabaseHandle;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
    return {std::string("error: ") + sqlite3_errmsg(db)};
  std::vector<int> columns;
  std::string header;
  for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
    const std::string name = AsciiUpperCase(sqlite3_column_name(stmt, i));
    if (std::find(skipped.begin(), skipped.end(), name) != skipped.end()) continue;
    columns.push_back(i);
    header += (header.empty() ? "" : "|") + name;
  }
  std::vector<std::string> lines{header};
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    std::string line;
    for (size_t k = 0; k < columns.size(); ++k)
      line += (k ? "|" : "") + Normal(stmt, columns[k]);
    lines.push_back(line);
  }
  if (rc != SQLITE_DONE) lines = {std::string("error: ") + sqlite3_errmsg(db)};
  sqlite3_finalize(stmt);
  return lines;
}

std::string Quoted(const std::string& name) {
  std::string out = "\"";
  for (char ch : name) out += ch == '"' ? std::string("\"\"") : std::string(1, ch);
  return out + "\"";
}

std::vector<std::string> FileNames(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& [name, bytes] : Snapshot(folder)) names.push_back(name);
  return names;
}

// ---------------------------------------------------------------------------------------------
// The independent readers

std::string ShellQuote(const std::string& s) { return testing::ShellQuoted(s); }

std::string Tool(const std::string& name) {
  return std::string(TRAVO_FIXTURES_DIR) + "/../tools/" + name;
}

struct TCommandOutput {
  std::vector<std::string> Lines;
  int Status = -1;
};

TCommandOutput RunCommand(const std::string& command) {
  TCommandOutput out;
  FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[8192];
  std::string pending;
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
    pending += buffer;
    if (pending.back() != '\n') continue;
    while (!pending.empty() && (pending.back() == '\n' || pending.back() == '\r'))
      pending.pop_back();
    out.Lines.push_back(pending);
    pending.clear();
  }
  if (!pending.empty()) out.Lines.push_back(pending);
  const int status = pclose(pipe);
  out.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

// Whether a reader ("dbfread", "dbf" or "xbase") runs here (see tests/ExternalTools.h: under CI
// one that cannot fails the test).
bool ReaderAvailable(const std::string& reader) {
  return testing::ToolRuns(reader == "xbase" ? testing::XBaseIndex() : testing::PythonReaders(),
                           "the checks with " + reader + " are skipped");
}

// The table file as a reader sees it, in the form of Sql().
std::vector<std::string> ReaderRows(const std::string& reader, const std::string& file,
                                    const std::vector<std::string>& skipped) {
  std::string command = testing::PythonCommand() + " " + ShellQuote(Tool("dbf_rows.py")) +
                        " table " + reader + " " + ShellQuote(file);
  for (const std::string& s : skipped) command += " " + ShellQuote(s);
  TCommandOutput out = RunCommand(command);
  EXPECT_EQ(out.Status, 0) << command;
  return out.Lines;
}

// (record number, key text without trailing blanks and zero bytes) of every entry of a tag, in
// the order XBase::Index walks it.
std::vector<std::string> XBaseTag(const std::string& indexFile, const std::string& tag) {
  const bool mdx = AsciiUpperCase(ExtractFileExt(indexFile)) == ".MDX";
  const std::string command =
      mdx ? "perl " + ShellQuote(Tool("xbase_mdx_keys.pl")) + " " + ShellQuote(indexFile)
          : "perl " + ShellQuote(Tool("xbase_keys.pl")) + " " + ShellQuote(indexFile) + " " +
                ShellQuote(tag);
  TCommandOutput out = RunCommand(command);
  EXPECT_EQ(out.Status, 0) << command;
  std::vector<std::string> entries;
  for (const std::string& line : out.Lines) {
    std::string recno, hex;
    if (mdx) {
      const size_t a = line.find('\t'), b = line.find('\t', a + 1);
      if (b == std::string::npos || !SameText(line.substr(0, a), tag)) continue;
      recno = line.substr(a + 1, b - a - 1);
      hex = line.substr(b + 1);
    } else {
      const size_t a = line.find(' ');
      if (a == std::string::npos) continue;
      recno = line.substr(0, a);
      hex = line.substr(a + 1);
    }
    std::string key;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
      key.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    while (!key.empty() && (key.back() == ' ' || key.back() == '\0')) key.pop_back();
    entries.push_back(recno + " " + key);
  }
  return entries;
}

// ---------------------------------------------------------------------------------------------
// Every statement on each variant

struct TVariantCase {
  const char* Name;
  TDBFFormat Format;
  std::vector<std::string> Readers;      // the Python readers that know the variant's files
  std::vector<std::string> ReaderSkips;  // columns a reader misreads (see the cases)
  const char* IndexExt;                  // the production index; nullptr: none
  bool XBaseReadsIndex;                  // XBase::Index knows the index file's layout
  // The keys of a nullable column carry a leading byte (0x80 for a value) in the index.
  bool NullableKeyMark;
};

void PrintTo(const TVariantCase& c, std::ostream* os) { *os << c.Name; }

class DBFMaintenanceVariant : public ::testing::TestWithParam<TVariantCase> {
 protected:
  void SetUp() override { c = Open(dir.Path(), GetParam().Format); }

  std::string TableFile() const { return dir.File("items.dbf"); }

  // Every reader of the variant sees the rows SQL sees.
  void ExpectReadersAgree(const std::string& step) {
    SCOPED_TRACE(step);
    const std::vector<std::string> ours = Sql(*c, "SELECT * FROM items");
    ASSERT_FALSE(ours.empty());
    ASSERT_EQ(ours[0].rfind("error", 0), std::string::npos) << ours[0];
    for (const std::string& reader : GetParam().Readers) {
      if (!ReaderAvailable(reader)) continue;
      SCOPED_TRACE(reader);
      std::vector<std::string> skipped;
      if (reader == "dbfread") skipped = GetParam().ReaderSkips;
      EXPECT_EQ(ReaderRows(reader, TableFile(), skipped), Sql(*c, "SELECT * FROM items", skipped));
    }
  }

  // The tag over NAME holds every record in name order, as XBase::Index reads the index file.
  void ExpectTagAgrees(const std::string& step) {
    SCOPED_TRACE(step);
    if (GetParam().IndexExt == nullptr || !GetParam().XBaseReadsIndex || !ReaderAvailable("xbase"))
      return;
    std::vector<std::string> expected;
    const std::vector<std::string> rows =
        Sql(*c, "SELECT rowid, NAME FROM items ORDER BY NAME, rowid");
    for (size_t i = 1; i < rows.size(); ++i)
      expected.push_back(rows[i].substr(0, rows[i].find('|')) + " " +
                         rows[i].substr(rows[i].find('|') + 1));
    std::vector<std::string> theirs =
        XBaseTag(dir.File(std::string("items") + GetParam().IndexExt), "BYNAME");
    if (GetParam().NullableKeyMark)
      for (std::string& entry : theirs) {
        const size_t at = entry.find(' ') + 1;
        EXPECT_EQ(entry[at], '\x80') << entry;
        entry.erase(at, 1);
      }
    EXPECT_EQ(theirs, expected);
  }

  TempFolder dir;
  std::unique_ptr<TDBFConnection> c;
};

TEST_P(DBFMaintenanceVariant, EveryStatementAndItsErrors) {
  const TVariantCase& v = GetParam();
  const bool indexed = v.IndexExt != nullptr;
  Exec(*c, "CREATE TABLE items (NAME CHAR(12), QTY NUMERIC(6,0), PRICE NUMERIC(8,2), NOTE MEMO)");
  ASSERT_TRUE(std::filesystem::exists(TableFile()));
  EXPECT_EQ(Sql(*c, "SELECT * FROM items"), std::vector<std::string>{"NAME|QTY|PRICE|NOTE"});
  ExpectReadersAgree("created");

  // A second CREATE of the name, in any case, and the forms that accept an existing table.
  const auto created = Snapshot(dir.Path());
  EXPECT_EQ(ErrorOf([&] { Exec(*c, "CREATE TABLE ITEMS (A CHAR(1))"); }),
            "Table \"ITEMS\" already exists");
  Exec(*c, "create table if not exists items (A CHAR(1))");
  EXPECT_EQ(Snapshot(dir.Path()), created);

  const char* names[] = {"PEAR", "APPLE", "MANGO", "KIWI", "BANANA", "CHERRY"};
  for (int i = 0; i < 6; ++i)
    Exec(*c, "INSERT INTO items VALUES (:n, :q, :p, :m)",
         {Variant(std::string(names[i])), Variant(int32_t(i * 10)), Variant(i + 0.25),
          Variant(std::string(static_cast<size_t>(i * 120), static_cast<char>('a' + i)))});
  ExpectReadersAgree("inserted");

  // CREATE INDEX: one tag over one field, where the variant has an index file.
  const auto beforeIndex = Snapshot(dir.Path());
  const std::string indexError = ErrorOf([&] { Exec(*c, "CREATE INDEX byname ON items (NAME)"); });
  if (!indexed) {
    EXPECT_EQ(indexError, 
              "CREAETE INDEX is not supported: the dBaseIII format has no production index");
    EXPECT_EQ(Snapshot(dir.Path()), beforeIndex);
  } else {
    ASSERT_EQ(indexError, "<none>");
    ExpectTagAgrees("index created");
    EXPECT_EQ(Sql(*c, "SELECT QTY FROM items WHERE NAME = 'KIWI'"),
              (std::vector<std::string>{"QTY", "30"}));
  }
  // A column that is not there.
  EXPECT_EQ(ErrorOf([&] { Exec(*c, "CREATE INDEX other ON items (NOPE)"); }),
            "Field NOPE not found");

  // PACK removes the deleted records (and their memo values); the tag follows.
  Exec(*c, "DELETE FROM items WHERE QTY IN (10, 40)");
  Exec(*c, "PACK items");
  EXPECT_EQ(Sql(*c, "SELECT COUNT(*) FROM items"), (std::vector<std::string>{"COUNT(*)", "4"}));
  ExpectReadersAgree("packed");
  ExpectTagAgrees("packed");
  Exec(*c, "PACK MEMO items");
  Exec(*c, "PACK DBF items");
  ExpectReadersAgree("packed again");

  // ALTER TABLE: SQL sees the new shape at once.
  Exec(*c, "ALTER TABLE items ADD COLUMN EXTRA NUMERIC(7,2)");
  Exec(*c, "UPDATE items SET EXTRA = QTY / 4.0");
  EXPECT_EQ(Sql(*c, "SELECT EXTRA FROM items WHERE NAME = 'MANGO'"),
            (std::vector<std::string>{"EXTRA", "5"}));
  ExpectReadersAgree("column added");
  Exec(*c, "ALTER TABLE items ALTER COLUMN EXTRA NUMERIC(9,3)");
  ExpectReadersAgree("column altered");
  Exec(*c, "ALTER TABLE items DROP COLUMN QTY");
  EXPECT_EQ(Sql(*c, "SELECT QTY FROM items"),
            std::vector<std::string>{"error: no such column: QTY"});
  ExpectReadersAgree("column dropped");
  ExpectTagAgrees("column dropped");
  EXPECT_EQ(ErrorOf([&] { Exec(*c, "ALTER TABLE items DROP COLUMN QTY"); }),
            "Field QTY not found");

  Exec(*c, "REINDEX items");
  ExpectTagAgrees("reindexed");
  if (indexed) {
    Exec(*c, "DROP INDEX byname ON items");
    // The last tag takes the index file with it.
    EXPECT_FALSE(std::filesystem::exists(dir.File(std::string("items") + v.IndexExt)));
    ExpectReadersAgree("index dropped");
  }

  // No tag of that name (and, here, no index file at all).
  const auto noIndex = Snapshot(dir.Path());
  EXPECT_EQ(ErrorOf([&] { Exec(*c, "DROP INDEX byname ON items"); }), "Index byname not found");
  EXPECT_EQ(Snapshot(dir.Path()), noIndex);

  Exec(*c, "ZAP items");
  EXPECT_EQ(Sql(*c, "SELECT * FROM items"), std::vector<std::string>{"NAME|PRICE|NOTE|EXTRA"});
  ExpectReadersAgree("zapped");

  Exec(*c, "DROP TABLE Items");
  EXPECT_EQ(FileNames(dir.Path()), std::vector<std::string>{});
  EXPECT_EQ(Sql(*c, "SELECT * FROM items"),
            std::vector<std::string>{"error: no such table: items"});
  Exec(*c, "DROP TABLE IF EXISTS items");

  // Every statement on a table that is not there.
  const std::pair<const char*, const char*> missing[] = {
      {"DROP TABLE items", "Table \"items\" not found"},
      {"PACK items", "Table \"items\" not found"},
      {"PACK MEMO items", "Table \"items\" not found"},
      {"ZAP items", "Table \"items\" not found"},
      {"REINDEX items", "Table \"items\" not found"},
      {"ALTER TABLE items ADD c CHAR(2)", "Table \"items\" not found"},
      {"ALTER TABLE items ADD c INTEGER PRIMARY KEY", "Table items not found"},
      {"CREATE INDEX i ON items (NAME)", "Table items not found"},
      {"DROP INDEX i ON items", "Table \"items\" not found"},
  };
  for (const auto& [text, message] : missing) {
    const std::string sql = text;  // a lambda cannot capture a structured binding before C++20
    EXPECT_EQ(ErrorOf([&] { Exec(*c, sql); }), message) << sql;
  }
  EXPECT_EQ(FileNames(dir.Path()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Variants, DBFMaintenanceVariant,
    ::testing::Values(
        TVariantCase{"dBaseIII", dfdBaseIII, {"dbfread", "dbf"}, {}, nullptr, false, false},
        // dbfread takes dBase IV memo blocks for 512 bytes; the files say 1024. dbf has no
        // dBase IV memos.
        TVariantCase{"dBaseIV", dfdBaseIV, {"dbfread"}, {"NOTE"}, ".mdx", true, false},
        // No independent reader knows the dBase VII layout or its index file: SQL through the
        // tag and the engine's own checks are all there is.
        TVariantCase{"dBaseVII", dfdBaseVII, {}, {}, ".mdx", false, false},
        TVariantCase{"FoxPro2", dfFoxPro2, {"dbfread", "dbf"}, {}, ".cdx", true, false},
        // dbfread knows no Visual FoxPro null flags; columns are nullable unless NOT NULL.
        TVariantCase{"VisualFoxPro", dfVisualFoxPro, {"dbf"}, {}, ".cdx", true, true}),
    [](const ::testing::TestParamInfo<TVariantCase>& info) { return info.param.Name; });

// ---------------------------------------------------------------------------------------------
// What the statements read

// A folder with one dBase IV table (NAME, QTY, NOTE) registered on a dBase IV connection.
class DBFMaintenanceStatements : public ::testing::Test {
 protected:
  void SetUp() override {
    c = Open(dir.Path(), dfdBaseIV);
    Exec(*c, "CREATE TABLE base (NAME CHAR(10), QTY NUMERIC(4,0), NOTE MEMO)");
    Exec(*c, "INSERT INTO base VALUES ('one', 1, 'first')");
  }

  // The command after reading a text.
  std::unique_ptr<TCRCommand> Parsed(const std::string& sql) {
    auto command = c->GetCommandClass().NewCommand();
    command->SetConnection(c.get());
    command->SetSQL(sql);
    static_cast<TDBFDirectCommand&>(*command).ParseDBFStatement();
    return command;
  }

  TempFolder dir;
  std::unique_ptr<TDBFConnection> c;
};

TEST_F(DBFMaintenanceStatements, KindsAndNames) {
  struct Case {
    const char* Sql;
    TDBFStatementKind Kind;
    const char* Table;
  } cases[] = {
      {"CREATE TABLE t1 (a INTEGER)", dsCreateTable, "t1"},
      {"/* a note */ create table T1 (a int)", dsCreateTable, "T1"},
      {"-- a note\nCREATE TABLE t1 (a int)", dsCreateTable, "t1"},
      {"CREATE TABLE IF NOT EXISTS t1 (a int)", dsCreateTableIfNotExists, "t1"},
      {"CREATE TABLE t1 AS SELECT * FROM base", dsCreateTableAsSelect, "t1"},
      {"CREATE TABLE IF NOT EXISTS t1 AS SELECT * FROM base", dsCreateTableAsSelect, "t1"},
      {"create table if (a int)", dsCreateTable, "\"IF\""},
      {"CREATE TABLE \"two words\" (a int)", dsCreateTable, "\"two words\""},
      {"CREATE TABLE 'it''s' (a int)", dsCreateTable, "\"it's\""},
      {"DROP TABLE t1", dsDropTable, "t1"},
      {"drop table if exists t1", dsDropTableIfExists, "t1"},
      {"DROP TABLE t1 ; -- gone", dsDropTable, "t1"},
      {"PACK base", dsPack, "base"},
      {"ZAP base", dsZap, "base"},
      {"REINDEX base", dsReindex, "base"},
      {"ALTER TABLE base", dsAlterTable, "base"},
      {"ALTER TABLE base;", dsAlterTable, "base"},
      {"CREATE INDEX i ON base (NAME)", dsCreateIndex, "base"},
      {"DROP INDEX i ON base", dsDropIndex, "base"},
      // Not the statements': SQLite runs them (and reports what is missing).
      {"SELECT * FROM base", dsNone, ""},
      {"INSERT INTO base (NAME) VALUES ('x')", dsNone, ""},
      {"CREATE TABLE", dsNone, ""},
      {"PACK", dsNone, ""},
      {"ZAP", dsNone, ""},
      {"", dsNone, ""},
      // SQLite's own objects: TEMP ones and virtual tables.
      {"CREATE TEMP TABLE base (a)", dsNone, ""},
      {"create temporary table t1 (a)", dsNone, ""},
      {"CREATE TEMP VIEW v AS SELECT NAME FROM base", dsNone, ""},
      {"CREATE VIRTUAL TABLE ft USING fts5(body)", dsNone, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.Sql);
    auto command = Parsed(k.Sql);
    auto& dbf = static_cast<TDBFDirectCommand&>(*command);
    EXPECT_EQ(dbf.FStatementKind, k.Kind);
    if (k.Kind != dsNone) {
      EXPECT_EQ(dbf.FTableName, k.Table);
    }
  }
  // The query of CREATE TABLE ... AS and its columns, in order, typed as the query types them.
  auto ctas = Parsed("CREATE TABLE t1 AS   SELECT NAME, QTY AS Q FROM base  ");
  auto& as = static_cast<TDBFDirectCommand&>(*ctas);
  EXPECT_EQ(as.FSelectSQL, "SELECT NAME, QTY AS Q FROM base");
  ASSERT_EQ(as.FMembers.Columns.size(), 2u);
  EXPECT_EQ(as.FMembers.Columns[0].Name, "NAME");
  EXPECT_EQ(as.FMembers.Columns[0].Length, 10);
  EXPECT_EQ(as.FMembers.Columns[1].Name, "Q");
  // PACK's two parts.
  const std::tuple<const char*, bool, bool> packs[] = {
      {"PACK base", false, false}, {"PACK MEMO base", true, false}, {"pack dbf base", false, true}};
  for (const auto& [sql, memo, records] : packs) {
    auto command = Parsed(sql);
    auto& dbf = static_cast<TDBFDirectCommand&>(*command);
    EXPECT_EQ(dbf.FPackMemo, memo) << sql;
    EXPECT_EQ(dbf.FPackDbf, records) << sql;
  }
  // Running a statement returns the command to dsNone: the next execution reads again.
  auto command = c->GetCommandClass().NewCommand();
  command->SetConnection(c.get());
  command->SetSQL("REINDEX base");
  command->Prepare();
  EXPECT_EQ(static_cast<TDBFDirectCommand&>(*command).FStatementKind, dsReindex);
  command->Execute();
  EXPECT_EQ(static_cast<TDBFDirectCommand&>(*command).FStatementKind, dsNone);
  command->Execute();
  command->Unprepare();
  // A statement refused while it is read is not left to run later.
  command->SetSQL("CREATE TABLE IF EXISTS t9 (a int)");
  EXPECT_EQ(ErrorOf([&] { command->Prepare(); }), "Invalid statement");
  EXPECT_EQ(static_cast<TDBFDirectCommand&>(*command).FStatementKind, dsNone);
  EXPECT_EQ(ErrorOf([&] { command->Execute(); }), "Invalid statement");
  EXPECT_FALSE(std::filesystem::exists(dir.File("t9.dbf")));
}

TEST_F(DBFMaintenanceStatements, ColumnsOfAlterTableAndCreateIndex) {
  auto add = Parsed("ALTER TABLE base ADD COLUMN c NUMERIC(10,2) NOT NULL");
  auto& a = static_cast<TDBFDirectCommand&>(*add);
  EXPECT_EQ(a.FAlterKind, akAddColumn);
  ASSERT_EQ(a.FMembers.Columns.size(), 1u);
  EXPECT_EQ(a.FMembers.Columns[0].Name, "c");
  EXPECT_EQ(AsciiUpperCase(a.FMembers.Columns[0].DataType), "NUMERIC");
  EXPECT_EQ(a.FMembers.Columns[0].Length, 10);
  EXPECT_EQ(a.FMembers.Columns[0].Scale, 2);
  EXPECT_EQ(a.FMembers.Columns[0].NotNull, 1);
  EXPECT_TRUE(a.FMembers.Constraints.empty());

  // INTEGER PRIMARY KEY: an autoincrement column keyed at the place it takes (after NAME, QTY
  // and NOTE).
  auto key = Parsed("ALTER TABLE base ADD k INTEGER PRIMARY KEY");
  auto& k = static_cast<TDBFDirectCommand&>(*key);
  ASSERT_EQ(k.FMembers.Columns.size(), 1u);
  EXPECT_EQ(k.FMembers.Columns[0].DataType, "AUTOINC");
  ASSERT_EQ(k.FMembers.Constraints.size(), 1u);
  EXPECT_EQ(k.FMembers.Constraints[0].Kind, ctPrimaryKey);
  ASSERT_EQ(k.FMembers.Constraints[0].Columns.size(), 1u);
  EXPECT_EQ(k.FMembers.Constraints[0].Columns[0].ColumnIndex, 3);

  auto notNull = Parsed("ALTER TABLE base ADD n INTEGER NOT NULL DEFAULT 5");
  auto& n = static_cast<TDBFDirectCommand&>(*notNull);
  EXPECT_EQ(n.FMembers.Columns[0].NotNull, 1);
  EXPECT_EQ(n.FMembers.Columns[0].DefaultValue, "5");
  EXPECT_EQ(n.FMembers.Columns[0].Length, -1);

  auto drop = Parsed("ALTER TABLE base DROP COLUMN QTY");
  auto& d = static_cast<TDBFDirectCommand&>(*drop);
  EXPECT_EQ(d.FAlterKind, akDropColumn);
  ASSERT_EQ(d.FMembers.Columns.size(), 1u);
  EXPECT_EQ(d.FMembers.Columns[0].Name, "QTY");
  EXPECT_EQ(static_cast<TDBFDirectCommand&>(*Parsed("ALTER TABLE base")).FAlterKind, akNone);

  // CREATE INDEX names its tag and the field's place; an expression left open ends with the
  // text.
  for (const char* sql : {"CREATE INDEX byqty ON base (qty)", "CREATE INDEX byqty ON base (QTY",
                          "CREATE INDEX \"byqty\" ON [base] (\"QTY\")"}) {
    auto index = Parsed(sql);
    auto& i = static_cast<TDBFDirectCommand&>(*index);
    ASSERT_EQ(i.FMembers.Constraints.size(), 1u) << sql;
    EXPECT_EQ(i.FMembers.Constraints[0].Name, "byqty");
    ASSERT_EQ(i.FMembers.Columns.size(), 1u);
    EXPECT_EQ(AsciiUpperCase(i.FMembers.Columns[0].Name), "QTY");
    EXPECT_EQ(i.FMembers.Constraints[0].Columns[0].ColumnIndex, 1);
  }
}

// Every malformed statement fails with its message and changes no file.
TEST_F(DBFMaintenanceStatements, MalformedStatementsFailWithTheirMessages) {
  const auto before = Snapshot(dir.Path());
  const std::pair<std::string, std::string> cases[] = {
      {"CREATE VIEW v AS SELECT 1", "Unexpected token VIEW"},
      {"CREATE UNIQUE INDEX i ON base (NAME)", "Unexpected token UNIQUE"},
      {"DROP TRIGGER tr", "Unexpected token TRIGGER"},
      {"CREATE TABLE IF EXISTS t (a int)", "Invalid statement"},
      {"DROP TABLE IF NOT EXISTS t", "Invalid statement"},
      {"CREATE TABLE IF x (a int)", "Invalid statement"},
      {"CREATE TABLE t", "Invalid statement"},
      {"CREATE TABLE t ()", "Invalid statement"},
      {"CREATE INDEX ON base (NAME)", "IndexName expected"},
      {"CREATE INDEX i ON (NAME)", "TableName expected"},
      {"DROP INDEX i ON", "TableName expected"},
      {"CREATE INDEX i ON base NAME", "Invalid index expression"},
      // One tag is over one field: a list is refused, never indexed over one of its parts.
      {"CREATE INDEX i ON base (NAME, QTY)", "Invalid index expression"},
      {"CREATE INDEX i ON nosuch (NAME)", "Table nosuch not found"},
      {"ALTER TABLE base ADD c INTEGER NOT 5", "\"NULL\" expected after \"NOT\" instead of \"5\""},
      {"ALTER TABLE nosuch ADD c INTEGER UNIQUE", "Table nosuch not found"},
      // An action the statement does not know is no success.
      {"ALTER TABLE base RENAME TO other", "Invalid statement"},
      {"ALTER TABLE base ADD COLUMN", "Invalid statement"},
      {"ALTER TABLE base DROP COLUMN order", "Invalid statement"},
      // Names never reach outside the folder; a qualifier must be the folder itself.
      {"CREATE TABLE \"../outside\" (a int)",
       "Invalid table name \"../outside\": a table name must be a file name inside the database "
       "folder"},
      {"DROP TABLE \"/etc/passwd\"",
       "Invalid table name \"/etc/passwd\": a table name must be a file name inside the database "
       "folder"},
      {"CREATE TABLE \"/elsewhere\".t (a int)", "Invalid statement"},
      {"PACK main.base", "Invalid statement"},
      // After the statement only its ';' may follow: neither a further statement nor words the
      // statement does not take.
      {"PACK base extra words", "Invalid statement"},
      {"ZAP base; DROP TABLE base", "Invalid statement"},
      {"REINDEX base;;", "Invalid statement"},
      {"drop table if exists base and more", "Invalid statement"},
      {"DROP INDEX i ON base; ZAP base", "Invalid statement"},
      {"CREATE INDEX i ON base (NAME) WHERE NAME = 'x'", "Invalid statement"},
      {"CREATE TABLE t (a int) WITHOUT ROWID", "Invalid statement"},
      {"CREATE TABLE t (a int); DROP TABLE base", "Invalid statement"},
      {"CREATE TABLE t AS SELECT * FROM base; DELETE FROM base", "Invalid statement"},
      {"ALTER TABLE base DROP COLUMN QTY; ZAP base", "Invalid statement"},
      {"ALTER TABLE base ADD c CHAR(2) COLLATE NOCASE",
       "A DBF field cannot hold the COLLATE clause of column c"},
      {"ALTER TABLE base ADD c NUMERIC(4, 1) x", "Invalid statement"},
  };
  for (const auto& [text, message] : cases) {
    const std::string sql = text;  // a lambda cannot capture a structured binding before C++20
    EXPECT_EQ(ErrorOf([&] { Exec(*c, sql); }), message) << sql;
  }
  EXPECT_EQ(Snapshot(dir.Path()), before);
  EXPECT_EQ(Sql(*c, "SELECT NAME FROM base"), (std::vector<std::string>{"NAME", "one"}));
  // The folder's own name qualifies its tables.
  Exec(*c, "CREATE TABLE " + Quoted(dir.Path()) + ".q (a CHAR(2))");
  Exec(*c, "INSERT INTO q VALUES ('x')");
  Exec(*c, "PACK " + Quoted(dir.Path() + "/") + ".Q");
  EXPECT_EQ(Sql(*c, "SELECT a FROM q"), (std::vector<std::string>{"A", "x"}));
}

// Statements on SQLite's own objects (TEMP ones, those of an attached database, and new indexes on
// their tables) are SQLite's: they run there and no file of the folder changes.
TEST_F(DBFMaintenanceStatements, StatementsOnSQLiteObjectsGoToSQLite) {
  TempFolder other;
  const auto before = Snapshot(dir.Path());
  WriteFileBytes(other.File("other.sqlite"), {});  // an empty file is an empty database
  const std::string attach = "ATTACH DATABASE '" + other.File("other.sqlite") + "' AS s";
  for (const std::string& sql : {
           std::string("CREATE TEMP TABLE tt (x, y)"), std::string("CREATE INDEX tti ON tt (y)"),
           std::string("CREATE UNIQUE INDEX ttu ON tt (x)"),
           std::string("ALTER TABLE tt ADD COLUMN z"),
           std::string("INSERT INTO tt VALUES (1, 'a', 2)"),
           std::string("CREATE TEMP TABLE base (shadow)"), std::string("DROP TABLE base"),
           std::string("CREATE TEMP VIEW tv AS SELECT NAME FROM base"), attach,
           std::string("CREATE TABLE s.a (x)"), std::string("CREATE INDEX s.ai ON a (x)"),
           std::string("CREATE INDEX ai2 ON tt (z)"),
           std::string("ALTER TABLE s.a ADD y"), std::string("ALTER TABLE a ADD z"),
           std::string("INSERT INTO a VALUES (5, 6, NULL)"), std::string("DROP INDEX s.ai"),
           std::string("DROP INDEX ai2"), std::string("DROP INDEX tti")}) {
    SCOPED_TRACE(sql);
    EXPECT_EQ(static_cast<TDBFDirectCommand&>(*Parsed(sql)).FStatementKind, dsNone);
    Exec(*c, sql);
  }
  EXPECT_EQ(Sql(*c, "SELECT * FROM tt"), (std::vector<std::string>{"X|Y|Z", "1|a|2"}));
  EXPECT_EQ(Sql(*c, "SELECT * FROM s.a"), (std::vector<std::string>{"X|Y|Z", "5|6|<null>"}));
  EXPECT_EQ(Sql(*c, "SELECT * FROM tv"), (std::vector<std::string>{"NAME", "one"}));
  for (const char* sql : {"DROP TABLE s.a", "DROP VIEW tv", "DROP TABLE IF EXISTS tt"}) {
    SCOPED_TRACE(sql);
    Exec(*c, sql);
  }
  EXPECT_EQ(Snapshot(dir.Path()), before);
  EXPECT_EQ(Sql(*c, "SELECT NAME FROM base"), (std::vector<std::string>{"NAME", "one"}));
  // A qualifier that names no database stays the folder's statement, and is refused.
  EXPECT_EQ(ErrorOf([&] { Exec(*c, "CREATE TABLE nosuch.t (a int)"); }), "Invalid statement");
}

// Names in every written form, matched ignoring case.
TEST_F(DBFMaintenanceStatements, NamesQuotedAndInAnyCase) {
  Exec(*c, "CREATE TABLE \"it's \"\"odd\"\"\" (A CHAR(3))");
  ASSERT_TRUE(std::filesystem::exists(dir.File("it's \"odd\".dbf")));
  Exec(*c, "INSERT INTO \"it's \"\"odd\"\"\" VALUES ('abc')");
  Exec(*c, "PACK 'IT''S \"ODD\"'");
  EXPECT_EQ(Sql(*c, "SELECT A FROM \"it's \"\"odd\"\"\""), (std::vector<std::string>{"A", "abc"}));
  Exec(*c, "create table if (x char(1))");
  EXPECT_EQ(Sql(*c, "SELECT * FROM \"if\""), std::vector<std::string>{"X"});
  Exec(*c, "ZAP BASE");
  EXPECT_EQ(Sql(*c, "SELECT COUNT(*) FROM base"), (std::vector<std::string>{"COUNT(*)", "0"}));
  Exec(*c, "DROP TABLE 'it''s \"odd\"'");
  Exec(*c, "DROP TABLE \"IF\"");
  EXPECT_EQ(FileNames(dir.Path()), (std::vector<std::string>{"base.dbf", "base.dbt"}));
}
// ---------------------------------------------------------------------------------------------
// CREATE TABLE ... AS SELECT

// Points the memo reference of a record at a block far past the end of the memo file: reading
// that record's value fails. The table's first fields: NAME CHAR(12), NOTE MEMO (a memo reference
// of ten digits, as dBase III and FoxPro 2 write it).
void BreakMemoReference(const std::string& tableFile, int record) {
  std::vector<uint8_t> bytes = ReadFileBytes(tableFile);
  const size_t headerSize = bytes[8] | (bytes[9] << 8);
  const size_t recordSize = bytes[10] | (bytes[11] << 8);
  const std::string reference = "    999999";
  std::copy(reference.begin(), reference.end(),
            bytes.begin() + static_cast<long>(headerSize + recordSize * record + 1 + 12));
  WriteFileBytes(tableFile, bytes);
}

TEST(DBFMaintenanceCreateAsSelect, CopiesTheRowsIntoATableOfTheConnectionsFormat) {
  TempFolder dir;
  auto c = Open(dir.Path(), dfFoxPro2);
  {
    auto& three = c;
    Exec(*three, "CREATE TABLE source (NAME CHAR(12), NOTE MEMO, QTY NUMERIC(5,0), "
                 "PRICE NUMERIC(8,2))");
    for (int i = 1; i <= 5; ++i)
      Exec(*three, "INSERT INTO source VALUES (:n, :m, :q, :p)",
           {Variant("name" + std::to_string(i)),
            Variant(std::string(static_cast<size_t>(i * 90), static_cast<char>('k' + i))),
            Variant(int32_t(i * 7)), Variant(i * 1.5)});
  }
  // The new table takes the connection's format, the columns and rows the query gives.
  Exec(*c, "CREATE TABLE copy AS SELECT NAME, QTY, PRICE, NOTE FROM source WHERE QTY > 10 "
           "ORDER BY QTY DESC");
  EXPECT_EQ(Sql(*c, "SELECT * FROM copy"),
            Sql(*c, "SELECT NAME, QTY, PRICE, NOTE FROM source WHERE QTY > 10 ORDER BY QTY DESC"));
  EXPECT_EQ(Sql(*c, "SELECT COUNT(*) FROM copy"), (std::vector<std::string>{"COUNT(*)", "4"}));
  auto copy = TDBFDBase::GetDBFClass(dfFoxPro2)(dir.Path(), "copy", dfFoxPro2);
  copy->Open();
  EXPECT_EQ(DetectFormat(dir.File("copy.dbf"), dfAuto), dfFoxPro2);
  EXPECT_EQ(copy->GetFieldType(0), 'C');
  EXPECT_EQ(copy->GetFieldSize(0), 12);
  EXPECT_EQ(copy->GetFieldType(3), 'M');
  copy.reset();
  for (const std::string reader : {"dbfread", "dbf"}) {
    if (ReaderAvailable(reader)) {
      EXPECT_EQ(ReaderRows(reader, dir.File("copy.dbf"), {}), Sql(*c, "SELECT * FROM copy"));
    }
  }
  // A join across the tables, and an expression column.
  Exec(*c, "CREATE TABLE joined AS SELECT s.NAME, c.QTY * 2 AS DOUBLED FROM source s "
           "JOIN copy c ON c.NAME = s.NAME");
  EXPECT_EQ(Sql(*c, "SELECT COUNT(*), SUM(DOUBLED) FROM joined"),
            (std::vector<std::string>{"COUNT(*)|SUM(DOUBLED)", "4|196"}));
  // (dbf refuses a FoxPro 2 table without memo file, version byte 0x75.)
  if (ReaderAvailable("dbfread")) {
    EXPECT_EQ(ReaderRows("dbfread", dir.File("joined.dbf"), {}), Sql(*c, "SELECT * FROM joined"));
  }

  // IF NOT EXISTS does not spare an existing table here: its rows would not be the query's.
  const auto before = Snapshot(dir.Path());
  EXPECT_EQ(ErrorOf([&] { Exec(*c, "CREATE TABLE IF NOT EXISTS copy AS SELECT * FROM source"); }),
            "Table \"copy\" already exists");
  EXPECT_EQ(ErrorOf([&] { Exec(*c, "CREATE TABLE Source AS SELECT * FROM copy"); }),
            "Table \"Source\" already exists");
  // A query that fails part-way leaves no new file behind.
  c->Disconnect();
  BreakMemoReference(dir.File("source.dbf"), 3);
  c->Connect("");
  const auto broken = Snapshot(dir.Path());
  EXPECT_EQ(ErrorOf([&] { Exec(*c, "CREATE TABLE partial AS SELECT NAME, NOTE FROM source"); }),
            "Invalid memo block 999999: outside the memo file " + dir.File("source.fpt"));
  EXPECT_EQ(Snapshot(dir.Path()), broken);
  EXPECT_EQ(c->GetDatabase()->Tables.Find("partial"), nullptr);
  // A query SQLite refuses, likewise.
  EXPECT_EQ(ErrorOf([&] { Exec(*c, "CREATE TABLE partial AS SELECT nope FROM copy"); }),
            "no such column: nope");
  EXPECT_EQ(Snapshot(dir.Path()), broken);
}

// The connection's default format (Auto) names no format for a new table: CREATE TABLE is
// refused and writes nothing.
TEST(DBFMaintenanceCreateAsSelect, AutoFormatCreatesNothing) {
  TempFolder dir;
  auto c = Open(dir.Path(), dfAuto);
  EXPECT_EQ(ErrorOf([&] { Exec(*c, "CREATE TABLE t (A CHAR(2))"); }),
            "CREATE TABLE t needs the format of the new table: connect with DBFFormat set to one "
            "of dBaseIII, dBaseIV, dBaseV, dBaseVII, FoxPro2, VisualFoxPro, HiPerSix, Codebase, "
            "Clipper (DBFFormat=Auto reads each table in its own format and makes none)");
  EXPECT_EQ(FileNames(dir.Path()), std::vector<std::string>{});
}

// ---------------------------------------------------------------------------------------------
// Statements that fail part-way

const char* GFaultStep = nullptr;

void ThrowAtStep(const char* step) {
  if (GFaultStep != nullptr && std::strcmp(step, GFaultStep) == 0)
    throw Exception("injected failure");
}

class DBFMaintenanceSqlFailures : public ::testing::TestWithParam<TDBFFormat> {
 protected:
  void SetUp() override {
    c = Open(dir.Path(), GetParam());
    Exec(*c, "CREATE TABLE t (NAME CHAR(12), NOTE MEMO, QTY NUMERIC(5,0))");
    for (int i = 1; i <= 6; ++i)
      Exec(*c, "INSERT INTO t VALUES (:n, :m, :q)",
           {Variant("n" + std::to_string(i)),
            Variant(std::string(static_cast<size_t>(i * 100), 'm')), Variant(int32_t(i))});
    if (GetParam() != dfdBaseIII) Exec(*c, "CREATE INDEX byname ON t (NAME)");
    Exec(*c, "DELETE FROM t WHERE QTY = 2");
    TDBFDBase::SetMaintenanceFaultHook(&ThrowAtStep);
  }
  void TearDown() override {
    TDBFDBase::SetMaintenanceFaultHook(nullptr);
    GFaultStep = nullptr;
  }

  // The statement fails, every file is as it was, and SQL still reads the table.
  void ExpectFailsLeavingFiles(const std::string& sql, const char* step,
                               const std::string& message = "injected failure") {
    SCOPED_TRACE(sql);
    const auto before = Snapshot(dir.Path());
    const auto rows = Sql(*c, "SELECT * FROM t");
    GFaultStep = step;
    EXPECT_EQ(ErrorOf([&] { Exec(*c, sql); }), message);
    GFaultStep = nullptr;
    EXPECT_EQ(Snapshot(dir.Path()), before);
    EXPECT_EQ(Sql(*c, "SELECT * FROM t"), rows);
  }

  TempFolder dir;
  std::unique_ptr<TDBFConnection> c;
};

TEST_P(DBFMaintenanceSqlFailures, InjectedFailuresLeaveEveryFileAsItWas) {
  // Failing after the first file was put in place, or while the new files are written.
  const std::pair<const char*, const char*> cases[] = {
      {"PACK t", "commit"},       {"PACK t", "build"},        {"PACK MEMO t", "commit"},
      {"ZAP t", "commit"},        {"ZAP t", "build"},
      {"ALTER TABLE t ADD COLUMN EXTRA NUMERIC(4,1)", "build"},
      {"ALTER TABLE t DROP COLUMN QTY", "build"},
      {"ALTER TABLE t ALTER COLUMN QTY NUMERIC(9,2)", "build"},
      // The table file goes last: its memo and index files come back.
      {"DROP TABLE t", "commit"},
      // Failing once the plan is written, or with every file in place.
      {"PACK t", "plan"},         {"PACK t", "placed"},       {"ZAP t", "placed"},
      {"ALTER TABLE t DROP COLUMN QTY", "placed"},            {"DROP TABLE t", "placed"},
  };
  for (const auto& [sql, step] : cases) ExpectFailsLeavingFiles(sql, step);
  if (GetParam() == dfdBaseIII) return;
  // The header bytes written with the index file are written back too.
  const std::pair<const char*, const char*> indexCases[] = {
      {"CREATE INDEX byqty ON t (QTY)", "placed"}, {"DROP INDEX byname ON t", "patch"},
      {"DROP INDEX byname ON t", "placed"},        {"REINDEX t", "placed"},
  };
  for (const auto& [sql, step] : indexCases) ExpectFailsLeavingFiles(sql, step);
}

TEST_P(DBFMaintenanceSqlFailures, DamagedRecordsAndRefusedChangesLeaveEveryFileAsItWas) {
  // A unique tag over a new column every record holds the same value of. (The MDX formats are
  // left out: a unique tag added to their existing index file takes the repeated keys.)
  if (GetParam() == dfFoxPro2 || GetParam() == dfVisualFoxPro) {
    const auto before = Snapshot(dir.Path());
    EXPECT_EQ(ErrorOf([&] { Exec(*c, "ALTER TABLE t ADD COLUMN K NUMERIC(3,0) NOT NULL UNIQUE"); }),
              "Attemp to insert duplicate values to a unique index: table \"t\", tag \"K\", "
              "value NULL");
    EXPECT_EQ(Snapshot(dir.Path()), before);
  }
  const std::string table = dir.File("t.dbf");
  ExpectFailsLeavingFiles("ALTER TABLE t ADD COLUMN NAME CHAR(3)", nullptr,  // a second NAME
                          "Duplicate field name \"NAME\" (" + table + ")");
  ExpectFailsLeavingFiles("ALTER TABLE t ADD COLUMN W CHAR(300)", nullptr,  // too wide
                          GetParam() == dfVisualFoxPro
                              ? "Field length 300 of the field \"W\" is out of range"
                              : "Field \"W\" of type \"C\" has a wrong size 300 (" + table + ").");
  // A record whose memo value cannot be read.
  if (GetParam() == dfdBaseIII || GetParam() == dfFoxPro2) {
    c->Disconnect();
    BreakMemoReference(dir.File("t.dbf"), 3);
    c->Connect("");
    const auto before = Snapshot(dir.Path());
    for (const char* sql : {"PACK t", "PACK MEMO t", "CREATE TABLE u AS SELECT * FROM t"}) {
      EXPECT_EQ(ErrorOf([&] { Exec(*c, sql); }),
                "Invalid memo block 999999: outside the memo file " +
                    dir.File(GetParam() == dfFoxPro2 ? "t.fpt" : "t.dbt"))
          << sql;
      EXPECT_EQ(Snapshot(dir.Path()), before) << sql;
    }
    EXPECT_EQ(Sql(*c, "SELECT COUNT(*) FROM t"), (std::vector<std::string>{"COUNT(*)", "5"}));
  }
}

INSTANTIATE_TEST_SUITE_P(Variants, DBFMaintenanceSqlFailures,
                         ::testing::Values(dfdBaseIII, dfdBaseIV, dfFoxPro2, dfVisualFoxPro),
                         [](const ::testing::TestParamInfo<TDBFFormat>& info) {
                           return GetEnumName(info.param);
                         });

// ---------------------------------------------------------------------------------------------
// A writer of another connection at the moment the rebuilt files are in place

TDBFConnection* GLateWriter = nullptr;
std::string GLateWriterError;

// Once the files are in place and the plan that puts them there is gone, as soon as writers may
// get in.
void WriteOnceWhenDone(const char* step) {
  if (GLateWriter == nullptr || std::strcmp(step, "done") != 0) return;
  TDBFConnection* writer = std::exchange(GLateWriter, nullptr);
  GLateWriterError = ErrorOf([&] { Exec(*writer, "INSERT INTO t VALUES ('late', 7)"); });
}

class DBFMaintenanceLateWriter : public ::testing::TestWithParam<TDBFFormat> {
 protected:
  void TearDown() override {
    TDBFDBase::SetMaintenanceFaultHook(nullptr);
    GLateWriter = nullptr;
  }
};

// An index the statement built whole is taken by this process's next openings as walked, with
// the key counts of the build. A writer that gets in once the files are in place adds a key
// those counts lack: taken for the file's, they would have every later write here refused for
// a tag one key short of the table.
TEST_P(DBFMaintenanceLateWriter, KeyCountsTakenAfterTheStatementAreTheFilesOwn) {
  struct TCase {
    const char* Sql;
    // PACK puts a new table file in place, which nobody holds once it has let it go; CREATE
    // INDEX holds the table against writers until it has let the index go too.
    bool WriterGetsIn;
  };
  const TCase cases[] = {{"PACK t", true}, {"CREATE INDEX byqty ON t (QTY)", false}};
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.Sql);
    TempFolder dir;
    auto c = Open(dir.Path(), GetParam());
    Exec(*c, "CREATE TABLE t (NAME CHAR(12), QTY NUMERIC(5,0))");
    for (int i = 1; i <= 6; ++i)
      Exec(*c, "INSERT INTO t VALUES (:n, :q)",
           {Variant("n" + std::to_string(i)), Variant(int32_t(i))});
    Exec(*c, "CREATE INDEX byname ON t (NAME)");
    Exec(*c, "DELETE FROM t WHERE QTY = 2");
    auto w = Open(dir.Path(), GetParam());
    EXPECT_EQ(Sql(*w, "SELECT COUNT(*) FROM t"), (std::vector<std::string>{"COUNT(*)", "5"}));
    TDBFDBase::SetMaintenanceFaultHook(&WriteOnceWhenDone);
    GLateWriter = w.get();
    GLateWriterError.clear();
    Exec(*c, k.Sql);
    TDBFDBase::SetMaintenanceFaultHook(nullptr);
    EXPECT_EQ(GLateWriter, nullptr);  // the step was reached
    if (k.WriterGetsIn)
      EXPECT_EQ(GLateWriterError, "<none>");
    else
      EXPECT_NE(GLateWriterError.find(kSharingViolationMessage), std::string::npos)
          << GLateWriterError;
    const int late = k.WriterGetsIn ? 1 : 0;
    // This connection writes on, and both find every row through the tag.
    EXPECT_EQ(ErrorOf([&] { Exec(*c, "INSERT INTO t VALUES ('mine', 8)"); }), "<none>");
    EXPECT_EQ(ErrorOf([&] { Exec(*c, "UPDATE t SET NAME = 'n1b' WHERE NAME = 'n1'"); }),
              "<none>");
    for (TDBFConnection* conn : {c.get(), w.get()}) {
      EXPECT_EQ(Sql(*conn, "SELECT COUNT(*) FROM t WHERE NAME >= 'a'"),
                (std::vector<std::string>{"COUNT(*)", std::to_string(6 + late)}));
      const std::vector<std::string> lateRows =
          late ? std::vector<std::string>{"QTY", "7"} : std::vector<std::string>{"QTY"};
      EXPECT_EQ(Sql(*conn, "SELECT QTY FROM t WHERE NAME = 'late'"), lateRows);
      EXPECT_EQ(Sql(*conn, "SELECT QTY FROM t WHERE NAME = 'n1b'"),
                (std::vector<std::string>{"QTY", "1"}));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Variants, DBFMaintenanceLateWriter,
                         ::testing::Values(dfdBaseIV, dfdBaseVII, dfFoxPro2, dfVisualFoxPro),
                         [](const ::testing::TestParamInfo<TDBFFormat>& info) {
                           return GetEnumName(info.param);
                         });

// ---------------------------------------------------------------------------------------------
// Transactions, unsafe mode

// While the connection's transaction is open every statement is refused, on a table holding
// changes of the transaction and on one without (its files could not be rolled back either), and
// no file changes; the rollback gives back every file, and afterwards the statements run.
TEST(DBFMaintenanceTransactions, RefusedWhileATransactionIsOpen) {
  TempFolder dir;
  auto c = Open(dir.Path(), dfFoxPro2);
  Exec(*c, "CREATE TABLE a (NAME CHAR(8), NOTE MEMO)");
  Exec(*c, "CREATE TABLE b (NAME CHAR(8), NOTE MEMO)");
  for (const char* t : {"a", "b"})
    for (int i = 1; i <= 3; ++i)
      Exec(*c, std::string("INSERT INTO ") + t + " VALUES (:n, :m)",
           {Variant("r" + std::to_string(i)), Variant(std::string(300, 'x'))});
  const auto start = Snapshot(dir.Path());
  TCRTransaction* tr = c->GetInternalTransaction();
  for (const bool changed : {false, true}) {
    SCOPED_TRACE(changed ? "after a change" : "before any change");
    tr->StartTransaction();
    if (changed) Exec(*c, "DELETE FROM a WHERE NAME = 'r1'");
    const auto opened = Snapshot(dir.Path());
    for (const char* table : {"a", "b"})
      for (const std::string sql :
           {"PACK %", "ZAP %", "REINDEX %", "DROP TABLE %", "CREATE INDEX n ON % (NAME)",
            "ALTER TABLE % ADD COLUMN X CHAR(1)", "CREATE TABLE %2 (X CHAR(1))"}) {
        std::string statement = sql;
        statement.replace(statement.find('%'), 1, table);
        const std::string error = ErrorOf([&] { Exec(*c, statement); });
        EXPECT_NE(error.find("cannot run inside a transaction on table"), std::string::npos)
            << statement << ": " << error;
        EXPECT_NE(error.find("commit or roll back first"), std::string::npos) << statement;
        EXPECT_EQ(Snapshot(dir.Path()), opened) << statement;
      }
    tr->Rollback();
    EXPECT_EQ(Snapshot(dir.Path()), start);
  }
  // Outside the transaction the statements run.
  Exec(*c, "CREATE INDEX byname ON b (NAME)");
  Exec(*c, "PACK a");
  EXPECT_EQ(Sql(*c, "SELECT NAME FROM b WHERE NAME = 'r2'"),
            (std::vector<std::string>{"NAME", "r2"}));
}

// In unsafe mode a new table is registered on first use, through the command's retry.
TEST(DBFMaintenanceTransactions, UnsafeModeRegistersOnFirstUse) {
  TempFolder dir;
  auto c = Open(dir.Path(), dfdBaseIII, cmUnsafe);
  Exec(*c, "CREATE TABLE u (A CHAR(2))");
  EXPECT_EQ(c->GetDatabase()->Tables.Find("u"), nullptr);
  Exec(*c, "INSERT INTO u VALUES ('ok')");
  EXPECT_EQ(Sql(*c, "SELECT A FROM u"), (std::vector<std::string>{"A", "ok"}));
  Exec(*c, "PACK u");
  Exec(*c, "INSERT INTO u VALUES ('no')");
  EXPECT_EQ(Sql(*c, "SELECT COUNT(*) FROM u"), (std::vector<std::string>{"COUNT(*)", "2"}));
}
// Visual FoxPro keeps the null flags of its nullable columns in a hidden field: the first
// nullable column brings it, the last one takes it away; a primary key gives the table its
// index file at once.
TEST(DBFMaintenanceVisualFoxPro, NullFlagsFollowTheNullableColumnsAndKeysGetTags) {
  TempFolder dir;
  auto c = Open(dir.Path(), dfVisualFoxPro);
  Exec(*c, "CREATE TABLE v (ID INTEGER NOT NULL PRIMARY KEY, NAME CHAR(8) NOT NULL)");
  EXPECT_TRUE(std::filesystem::exists(dir.File("v.cdx")) ||
              std::filesystem::exists(dir.File("v.CDX")));
  Exec(*c, "INSERT INTO v VALUES (1, 'a')");
  Exec(*c, "INSERT INTO v VALUES (2, 'b')");
  EXPECT_EQ(ErrorOf([&] { Exec(*c, "INSERT INTO v VALUES (2, 'c')"); }),
            "Attemp to insert duplicate values to a unique index: table \"v\", tag \"PK_V\", "
            "value 2");
  auto nullFlags = [&] {
    c->Disconnect();
    auto t = TDBFDBase::GetDBFClass(dfVisualFoxPro)(dir.Path(), "v", dfVisualFoxPro);
    t->Open();
    const int index = t->GetNullFlagsFieldIndex();
    t.reset();
    c->Connect("");
    return index;
  };
  EXPECT_LT(nullFlags(), 0);
  Exec(*c, "ALTER TABLE v ADD COLUMN NOTE CHAR(5)");  // nullable
  EXPECT_EQ(nullFlags(), 3);
  Exec(*c, "UPDATE v SET NOTE = 'n' WHERE NAME = 'b'");
  EXPECT_EQ(Sql(*c, "SELECT ID, NAME, NOTE FROM v ORDER BY ID"),
            (std::vector<std::string>{"ID|NAME|NOTE", "1|a|<null>", "2|b|n"}));
  if (ReaderAvailable("dbf")) {
    EXPECT_EQ(ReaderRows("dbf", dir.File("v.dbf"), {}), Sql(*c, "SELECT * FROM v"));
  }
  Exec(*c, "ALTER TABLE v DROP COLUMN NOTE");
  EXPECT_LT(nullFlags(), 0);
  EXPECT_EQ(Sql(*c, "SELECT * FROM v"), (std::vector<std::string>{"ID|NAME", "1|a", "2|b"}));
  if (ReaderAvailable("dbf")) {
    EXPECT_EQ(ReaderRows("dbf", dir.File("v.dbf"), {}), Sql(*c, "SELECT * FROM v"));
  }
}
// The statements under every connect mode: an exclusive connection holds its tables' files
// open, and the statement's own work on them must not be shut out by that.
TEST(DBFMaintenanceTransactions, EveryConnectMode) {
  for (TDBFConnectMode mode : {cmShared, cmExclusive, cmUnsafe}) {
    SCOPED_TRACE(GetEnumName(mode));
    TempFolder dir;
    auto c = Open(dir.Path(), dfFoxPro2, mode);
    Exec(*c, "CREATE TABLE m (NAME CHAR(6), NOTE MEMO)");
    for (const char* name : {"b", "a", "c"})
      Exec(*c, "INSERT INTO m VALUES (:n, 'memo')", {Variant(std::string(name))});
    Exec(*c, "CREATE INDEX byname ON m (NAME)");
    Exec(*c, "DELETE FROM m WHERE NAME = 'c'");
    Exec(*c, "PACK m");
    Exec(*c, "ALTER TABLE m ADD COLUMN N NUMERIC(3,0)");
    Exec(*c, "UPDATE m SET N = 7");
    // (In unsafe mode the table is registered again by the query itself.)
    EXPECT_EQ(Query(*c, "SELECT NAME, N FROM m WHERE NAME >= 'a' ORDER BY NAME"),
              (std::vector<std::string>{"a|7", "b|7"}));
    Exec(*c, "REINDEX m");
    Exec(*c, "ZAP m");
    EXPECT_EQ(Query(*c, "SELECT COUNT(*) FROM m"), std::vector<std::string>{"0"});
    Exec(*c, "DROP TABLE m");
    EXPECT_EQ(FileNames(dir.Path()), std::vector<std::string>{});
  }
}
// ---------------------------------------------------------------------------------------------
// Tables other programs wrote

struct TFixtureCase {
  const char* Name;
  const char* Folder;
  std::vector<const char*> Files;
  const char* Table;
  std::vector<std::string> Readers;
  std::vector<std::string> DbfreadSkips;  // columns dbfread misreads in the original already
  // The field names a database container gives the table are not the file's own, which is
  // all a reader sees: only the rows are compared.
  bool RowsOnly;
  // The connection's format: Auto reads it from each file, but takes the FLOAT field of
  // dbase_8b for a later format's.
  TDBFFormat Format = dfAuto;
};

void PrintTo(const TFixtureCase& c, std::ostream* os) { *os << c.Name; }

class DBFMaintenanceFixture : public ::testing::TestWithParam<TFixtureCase> {
 protected:
  void SetUp() override {
    for (const char* f : GetParam().Files)
      dir.Copy(testing::Fixture(std::string(GetParam().Folder) + "/" + f));
    c = Open(dir.Path(), GetParam().Format);
  }

  std::vector<std::string> Rows() {
    std::vector<std::string> rows = Sql(*c, std::string("SELECT * FROM ") + GetParam().Table);
    EXPECT_FALSE(rows.empty());
    if (!rows.empty()) {
      EXPECT_EQ(rows[0].rfind("error", 0), std::string::npos) << rows[0];
    }
    return rows;
  }

  void ExpectReadersAgree(const std::string& step) {
    SCOPED_TRACE(step);
    for (const std::string& reader : GetParam().Readers) {
      if (!ReaderAvailable(reader)) continue;
      SCOPED_TRACE(reader);
      const std::vector<std::string> skipped =
          reader == "dbfread" ? GetParam().DbfreadSkips : std::vector<std::string>{};
      std::vector<std::string> ours =
          Sql(*c, std::string("SELECT * FROM ") + GetParam().Table, skipped);
      std::vector<std::string> theirs =
          ReaderRows(reader, dir.File(std::string(GetParam().Table) + ".dbf"), skipped);
      if (GetParam().RowsOnly && !theirs.empty() && !ours.empty()) {
        theirs.erase(theirs.begin());
        ours.erase(ours.begin());
      }
      EXPECT_EQ(theirs, ours);
    }
  }

  TempFolder dir;
  std::unique_ptr<TDBFConnection> c;
};

TEST_P(DBFMaintenanceFixture, StatementsOnCopiesOfRealTables) {
  const std::string table = GetParam().Table;
  ExpectReadersAgree("as written");
  const std::vector<std::string> all = Rows();
  ASSERT_GE(all.size(), 3u);  // a header and at least two records
  Exec(*c, "DELETE FROM " + table + " WHERE rowid = 1");
  Exec(*c, "PACK " + table);
  std::vector<std::string> packed = Rows();
  std::vector<std::string> expected = all;
  expected.erase(expected.begin() + 1);
  EXPECT_EQ(packed, expected);
  ExpectReadersAgree("packed");
  if (GetParam().RowsOnly) {
    // The database container names the fields by their place: a new layout would lose the
    // names its tags use. Refused, with every file as it was.
    const auto before = Snapshot(dir.Path());
    EXPECT_NE(ErrorOf([&] { Exec(*c, "ALTER TABLE " + table + " ADD COLUMN XTRA NUMERIC(4,0)"); })
                  .find("its database container names its fields"),
              std::string::npos);
    EXPECT_EQ(Snapshot(dir.Path()), before);
  } else {
    Exec(*c, "ALTER TABLE " + table + " ADD COLUMN XTRA NUMERIC(4,0)");
    Exec(*c, "UPDATE " + table + " SET XTRA = rowid");
    ExpectReadersAgree("column added");
    Exec(*c, "ALTER TABLE " + table + " DROP COLUMN XTRA");
    EXPECT_EQ(Rows(), packed);
    ExpectReadersAgree("column dropped");
  }
  Exec(*c, "REINDEX " + table);
  Exec(*c, "PACK MEMO " + table);
  EXPECT_EQ(Rows(), packed);
  ExpectReadersAgree("memo packed");
  Exec(*c, "ZAP " + table);
  EXPECT_EQ(Rows().size(), 1u);
  ExpectReadersAgree("zapped");
}

// (dbfread takes a dBase IV memo block's length word for the value's length and misreads the
// memo values of dbase_8b already; dbf opens no dBase IV table; no Python reader knows dBase VII.
// The FoxPro 2 table's texts are code page 850, which neither reader is told here.)
INSTANTIATE_TEST_SUITE_P(
    Variants, DBFMaintenanceFixture,
    ::testing::Values(
        TFixtureCase{"dBaseIII", "ruby-dbf", {"dbase_83.dbf", "dbase_83.dbt"}, "dbase_83",
                     {"dbfread", "dbf"}, {}, false},
        TFixtureCase{"dBaseIV", "dbffile", {"dbase_8b.dbf", "dbase_8b.dbt"}, "dbase_8b",
                     {"dbfread"}, {"MEMO"}, false, dfdBaseIV},
        TFixtureCase{"dBaseVII", "php-xbase/dBase", {"dBaseVII.dbf", "dBaseVII.dbt"}, "dBaseVII",
                     {}, {}, false},
        TFixtureCase{"FoxPro2", "ruby-dbf", {"dbase_f5.dbf", "dbase_f5.fpt"}, "dbase_f5", {}, {},
                     false},
        TFixtureCase{"VisualFoxPro",
                     "go-dbase/database",
                     {"employees.dbf", "employees.FPT", "employees.CDX", "EXPENSES.DBC",
                      "EXPENSES.DCT", "EXPENSES.DCX"},
                     "employees",
                     {"dbf"},
                     {},
                     true}),
    [](const ::testing::TestParamInfo<TFixtureCase>& info) { return info.param.Name; });
}  // namespace
}  // namespace travo


/*
 * Drives a virtual-table connection from registration to disconnect, with row sources held in
 * memory standing behind the tables. A test registers a source, runs SQL through Select, Execute
 * or a record set of its own, and compares the answer, rendered as text with type codes, with an
 * expected list. Raw reads on the SQLite handle instead, past the command classes, so it shows
 * what the engine holds without causing pending tables to be created. The last part runs generated
 * statements on a virtual table and on a native one of the same declaration and requires equal
 * answers.
 */
#include "virtual/CRVirtualQuery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/MemData.h"
#include "platform/SysUtils.h"
#include "tests/access/DataRows.h"
#include "virtual/VirtualDataTypeMap.h"
#include "sqlite/LiteParserVirtual.h"
#include "sqlite/LiteErrorVirtual.h"
#include "tests/virtual/MemVirtualData.h"
#include "tests/virtual/VirtualDiffGenerator.h"
#include "tests/virtual/VirtualTestSql.h"

namespace travo {
namespace {

using testing::ColumnText;
using testing::Describe;
using testing::TDiffGenerator;
using testing::TMemVirtualData;
using testing::TParam;
using testing::WithTable;

// Connects with an empty connect string, which leaves the default database, ":memory:". Sources
// registered on the result stay pending until a statement runs through a command or a record set.
std::unique_ptr<TCRVirtualConnection> Open() {
  auto c = CreateConnection<TCRVirtualConnection>();
  c->Connect("");
  return c;
}

using TRows = std::vector<std::vector<TMemVirtualData::TCell>>;

// Each row must bring five cells in the order id, k, f, s, w, because AppendRow reads one cell for
// every column. Without rows the table still has its five columns and no records. Only id is
// required.
std::unique_ptr<TMemVirtualData> Source(const TRows& rows = {}) {
  auto data = std::make_unique<TMemVirtualData>(std::vector<TMemVirtualData::TColumnDef>{
      {"id", TMemVirtualData::mkInteger, true},
      {"k", TMemVirtualData::mkInteger},
      {"f", TMemVirtualData::mkFloat},
      {"s", TMemVirtualData::mkText},
      {"w", TMemVirtualData::mkWideText}});
  for (const auto& row : rows) data->AppendRow(row);
  return data;
}

// The braces follow the member order of TCell: null flag, integer, double, text. The value has to
// go into the member that the column's kind reads, so Int in a float column would read back as
// 0.0.
TMemVirtualData::TCell Int(int64_t v) { return {false, v, 0, {}}; }
TMemVirtualData::TCell Dbl(double v) { return {false, 0, v, {}}; }
TMemVirtualData::TCell Txt(std::string v) { return {false, 0, 0, std::move(v)}; }
// A default cell is already NULL.
TMemVirtualData::TCell Nul() { return {}; }

// A value as text with its kind, so that two answers compare as text.
std::string Render(const Variant& v) {
  if (v.IsNull() || v.IsEmpty()) return "null";
  if (v.IsArray()) {
    std::string out = "b:";
    // Two lower-case hex digits per byte, high half first: the bytes of "ab" give "b:6162", and an
    // empty blob gives "b:", which stays distinct from "null".
    for (uint8_t b : VarArrayBytes(v)) {
      static const char digits[] = "0123456789abcdef";
      out += digits[b >> 4];
      out += digits[b & 15];
    }
    return out;
  }
  // The type code in front keeps equal-looking values of different types apart: a 64-bit 1 is
  // "20:1", while the double 0.5 is "5:0.5".
  return std::to_string(v.VType()) + ":" + VarToStr(v);
}

// Binds by position and stops at the shorter of the two lists. Values beyond the command's
// parameters are ignored, and parameters without a value keep what they held before.
void SetParams(TCRCommand& command, const std::vector<TParam>& params) {
  for (size_t i = 0; i < params.size() && i < static_cast<size_t>(command.Params.Count()); ++i) {
    TParamDesc* p = command.Params.GetItem(static_cast<int>(i));
    const TParam& v = params[i];
    // Clears the type first, so that a parameter bound as a blob in an earlier run does not stay
    // one when this run gives it a number or text.
    p->SetDataType(dkUnknown);
    if (std::holds_alternative<std::nullptr_t>(v)) {
      p->SetValue(Variant::Null());
    } else if (auto* n = std::get_if<long long>(&v)) {
      p->SetValue(Variant(*n));
    } else if (auto* d = std::get_if<double>(&v)) {
      p->SetValue(Variant(*d));
    } else if (auto* s = std::get_if<std::string>(&v)) {
      p->SetValue(Variant(*s));
    } else {
      // A blob's bytes lie in a std::string like text does, so the data type has to be set
      // explicitly to tell the two apart.
      const std::string& bytes = std::get<testing::TBlobParam>(v).Bytes;
      p->SetDataType(dkBlob);
      p->SetValue(VarArrayFromBytes(
          {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}));
    }
  }
}

// The answer of a statement through the framework: its rows, or its failure.
struct TAnswer {
  bool Failed = false;
  std::string Error;
  std::vector<std::string> Rows;
  int32_t RowsAffected = 0;
  // Error is left out of the comparison, so two failures with different wording are equal. Any
  // difference in row order counts, as Rows is compared element by element.
  bool operator==(const TAnswer& o) const {
    return Failed == o.Failed && Rows == o.Rows && RowsAffected == o.RowsAffected;
  }
};

std::vector<std::string> Rows(TCRRecordSet& rs) { return testing::RenderRows(rs, Render); }

std::unique_ptr<TCRRecordSet> NewQuery(TCRVirtualConnection& c, const std::string& sql) {
  auto rs = c.NewRecordSet();
  rs->SetConnection(&c);
  // Open fetches the whole result. Tests that need a scan standing half-way turn this off again
  // and set pkFetchRows before they open.
  rs->SetProp(pkFetchAll, true);
  rs->SetSQL(sql);
  return rs;
}

TAnswer Select(TCRVirtualConnection& c, const std::string& sql,
               const std::vector<TParam>& params = {}) {
  TAnswer a;
  auto rs = NewQuery(c, sql);
  SetParams(*rs->GetCommand(), params);
  // Only opening, fetching and closing are turned into a failed answer; an exception while the
  // query is set up or its parameters are bound goes on to the test. When fetching fails, a.Rows
  // is still empty, because the assignment never happens.
  try {
    rs->Open();
    a.Rows = Rows(*rs);
    rs->Close();
  } catch (const Exception& e) {
    a.Failed = true;
    a.Error = e.what();
  }
  return a;
}

TAnswer Execute(TCRVirtualConnection& c, const std::string& sql,
                const std::vector<TParam>& params = {}) {
  TAnswer a;
  auto command = c.GetCommandClass().NewCommand();
  command->SetConnection(&c);
  command->SetSQL(sql);
  SetParams(*command, params);
  try {
    command->Execute();
    // The count is read only after Execute has succeeded, so a failed statement keeps RowsAffected
    // at 0 and two failures can compare equal.
    Variant n;
    command->GetProp(pkRowsAffected, n);
    a.RowsAffected = n.AsInteger();
  } catch (const Exception& e) {
    a.Failed = true;
    a.Error = e.what();
  }
  return a;
}

// One value straight from SQLite on the connection's handle.
std::vector<std::string> Raw(TCRVirtualConnection& c, const std::string& sql) {
  // The prefixes here are letters for SQLite's own storage classes, such as "i:" and "t:", not the
  // numeric codes that Render writes.
  return testing::Run(c.GetAPI().DatabaseHandle, sql).Rows;
}

std::string ErrorOf(const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<none>";
}

// ------------------------------------------------------------------------------------------------
// The connection: registration, creation on demand, schemas, names

TEST(CRVirtualConnection, DefaultsAndRegistrationFailures) {
  auto c = CreateConnection<TCRVirtualConnection>();
  // These properties are read before Connect, so they are the connection's own defaults and
  // nothing taken from an open database.
  Variant v;
  ASSERT_TRUE(c->GetProp(pkCreateTablesPerStatement, v));
  EXPECT_EQ(v.AsInteger(), 0);
  ASSERT_TRUE(c->GetProp(pkDatabase, v));
  EXPECT_EQ(v.AsString(), ":memory:");
  EXPECT_TRUE(c->Direct);
  EXPECT_FALSE(c->UnixJulianDates);
  EXPECT_FALSE(c->EnableSharedCache);

  auto data = Source();
  EXPECT_EQ(ErrorOf([&] { c->RegisterTable("", "", std::move(data)); }),
            "Table name cannot be empty");
  ASSERT_NE(data, nullptr);  // a failed registration leaves the source with the caller
  // "MAIN" in any case counts as no schema. That is why the next registration, with an empty
  // schema and the name "T", collides with this one, and why its message names the table alone.
  c->RegisterTable("MAIN", "t", std::move(data));
  EXPECT_EQ(data, nullptr);
  auto again = Source();
  EXPECT_EQ(ErrorOf([&] { c->RegisterTable("", "T", std::move(again)); }),
            "Table T already registered");
  EXPECT_NE(again, nullptr);
  // The same table name under another schema is a separate entry. Schemas are matched without
  // regard to case too, so "S1" collides with "s1".
  c->RegisterTable("s1", "t", Source());
  EXPECT_EQ(ErrorOf([&] { c->RegisterTable("S1", "t", Source()); }),
            "Table S1.t already registered");
  // The entries are t and s1.t; the three refused registrations left nothing in the list.
  EXPECT_EQ(c->GetVirtualTables()->Count(), 2);

  c->Connect("");
  EXPECT_EQ(ErrorOf([&] { c->CreateVirtualTable("", "missing"); }),
            "Table missing is not found");
  EXPECT_EQ(c->CreatedCount, 0);
  // A schema given by the caller appears in the message as it was written, before the table name.
  EXPECT_EQ(ErrorOf([&] { c->CreateVirtualTable("s2", "t"); }), "Table s2.t is not found");
  // No schema was attached for the table that is not there.
  EXPECT_EQ(Raw(*c, "SELECT name FROM pragma_database_list ORDER BY seq"),
            (std::vector<std::string>{"t:main"}));
  // Dropping what was never registered runs nothing and counts nothing.
  c->DropVirtualTable("", "nothing");
  EXPECT_EQ(c->CreatedCount, 0);
}

TEST(CRVirtualConnection, TablesAreCreatedByTheFirstStatementAndLaterOnesByTheNext) {
  auto c = Open();
  c->RegisterTable("", "a", Source({{Int(1), Int(10), Dbl(0.5), Txt("x"), Txt("y")}}));
  c->RegisterTable("main", "b", Source());
  c->RegisterTable("", "c", Source());
  // Registration alone creates nothing, even on an open connection. The raw count of sqlite_master
  // confirms it and does not start the creation itself.
  EXPECT_EQ(c->CreatedCount, 0);
  EXPECT_EQ(Raw(*c, "SELECT count(*) FROM sqlite_master").front(), "i:0");
  // The codes show how each column kind arrives: 20 for the integers, 5 for the float, 256 for the
  // text column and 8 for the wide text column.
  EXPECT_EQ(Select(*c, "SELECT id, k, f, s, w FROM a").Rows,
            (std::vector<std::string>{"20:1|20:10|5:0.5|256:x|8:y"}));
  // The statement named only a, yet b and c were created along with it. Outside the per-statement
  // mode, all pending tables are created together.
  EXPECT_EQ(c->CreatedCount, 3);
  EXPECT_TRUE(c->TablesCreated);
  EXPECT_EQ(Raw(*c, "SELECT group_concat(name) FROM (SELECT name FROM sqlite_master ORDER BY 1)"),
            std::vector<std::string>{"t:a,b,c"});
  // A fourth table is created by the next statement, whatever it is.
  c->RegisterTable("", "d", Source({{Int(7), Nul(), Nul(), Nul(), Nul()}}));
  EXPECT_EQ(Execute(*c, "SELECT 1").Failed, false);
  EXPECT_EQ(c->CreatedCount, 4);
  // The raw read works now because d already exists in the engine; before the preceding Execute
  // the name would have been unknown to SQLite.
  EXPECT_EQ(Raw(*c, "SELECT id FROM d"), std::vector<std::string>{"i:7"});
}

TEST(CRVirtualConnection, HandsOutItsOwnClassesAndValuesInItsTextForms) {
  auto c = Open();
  // The temporary smart pointers live to the end of the full expression, so the raw pointer is
  // still valid while the cast examines it.
  EXPECT_NE(dynamic_cast<TCRVirtualCommand*>(c->GetCommandClass().NewCommand().get()), nullptr);
  EXPECT_NE(dynamic_cast<TVirtualMapRules*>(c->GetMapRulesClass().get()), nullptr);
  EXPECT_NE(dynamic_cast<TCRVirtualRecordSet*>(c->NewRecordSet().get()), nullptr);
  EXPECT_NE(dynamic_cast<TCRVirtualMetaData*>(c->NewMetaData().get()), nullptr);
  EXPECT_NE(dynamic_cast<TCRVirtualSQLInfo*>(&c->GetSQLInfo()), nullptr);
  // The new connection refers back to c by pointer. It is declared after c and is therefore
  // destroyed before it.
  auto owned = TCRVirtualConnection::CreateOwned(c.get());
  EXPECT_EQ(owned->Owner, c.get());

  auto data = std::make_unique<TMemVirtualData>(std::vector<TMemVirtualData::TColumnDef>{
      {"d", TMemVirtualData::mkDate}, {"b", TMemVirtualData::mkBlob}});
  // A date cell keeps its value in the double member, as EncodeDate returns it. Txt("") is a
  // present but empty blob, so it must not be read back as NULL.
  data->AppendRow({Dbl(EncodeDate(2024, 1, 2)), Txt("")});
  data->AppendRow({Nul(), Txt("ab")});
  c->RegisterTable("", "v", std::move(data));
  EXPECT_FALSE(Execute(*c, "SELECT 1").Failed);
  // Dates are the connection's date text; an empty blob stays a blob.
  EXPECT_EQ(Raw(*c, "SELECT typeof(d), d, typeof(b), hex(b) FROM v"),
            (std::vector<std::string>{"t:text|t:2024-01-02|t:blob|t:",
                                      "t:null|null|t:blob|t:6162"}));
}

// A source that cannot describe its columns while Broken is set.
class TBrokenData : public TMemVirtualData {
 public:
  using TMemVirtualData::TMemVirtualData;
  // Throws before the base class has touched the field list, so a failed attempt leaves the source
  // as it was and a later call can describe it from the beginning.
  void DescribeFields(const Variant& arg) override {
    if (Broken) throw Exception("cannot read the columns");
    TMemVirtualData::DescribeFields(arg);
  }
  bool Broken = true;
};

TEST(CRVirtualConnection, ATableThatFailedToBeCreatedIsTriedAgain) {
  auto c = Open();
  c->RegisterTable("", "a", Source({{Int(1), Nul(), Nul(), Nul(), Nul()}}));
  auto broken = std::make_unique<TBrokenData>(std::vector<TMemVirtualData::TColumnDef>{
      {"id", TMemVirtualData::mkInteger}});
  broken->AppendRow({Int(2)});
  // The connection owns the source from the next line on. This pointer stays usable because the
  // table remains registered to the end of the test.
  TBrokenData* b = broken.get();
  c->RegisterTable("", "b", std::move(broken));
  c->RegisterTable("", "c", Source({{Int(3), Nul(), Nul(), Nul(), Nul()}}));
  // Reading a fails although a itself is sound: the statement first has to create all pending
  // tables, and b stops that.
  TAnswer first = Select(*c, "SELECT id FROM a");
  EXPECT_TRUE(first.Failed);
  EXPECT_NE(first.Error.find("cannot read the columns"), std::string::npos) << first.Error;
  // Tables are created in the order of registration. Table a was made, b failed, and c behind it
  // was not reached.
  EXPECT_EQ(c->CreatedCount, 1);
  b->Broken = false;
  // The next statement takes up b and c where creation stopped and does not create a again, so the
  // count goes from 1 to 3.
  EXPECT_EQ(Select(*c, "SELECT a.id, b.id, c.id FROM a, b, c").Rows,
            std::vector<std::string>{"20:1|20:2|20:3"});
  EXPECT_EQ(c->CreatedCount, 3);
}

TEST(CRVirtualConnection, SchemasAreAttachedOncePerOpen) {
  auto c = CreateConnection<TCRVirtualConnection>();
  c->Connect("");
  c->RegisterTable("sch", "t1", Source({{Int(1), Nul(), Nul(), Nul(), Nul()}}));
  c->RegisterTable("sch", "t2", Source({{Int(2), Nul(), Nul(), Nul(), Nul()}}));
  c->RegisterTable("main", "t3", Source({{Int(3), Nul(), Nul(), Nul(), Nul()}}));
  // Table t2 is named without its schema and still found, since SQLite searches the attached
  // databases after main.
  EXPECT_EQ(Select(*c, "SELECT a.id, b.id, t3.id FROM sch.t1 a, t2 b, t3").Rows,
            std::vector<std::string>{"20:1|20:2|20:3"});
  EXPECT_EQ(Raw(*c, "SELECT name FROM pragma_database_list ORDER BY seq"),
            (std::vector<std::string>{"t:main", "t:sch"}));
  // Two tables were registered under sch, but the schema is attached and recorded once. A second
  // ATTACH under the same name would fail.
  EXPECT_EQ(c->AttachedSchemas, std::vector<std::string>{"sch"});
  // The table of "main" is created without a schema.
  EXPECT_EQ(Raw(*c, "SELECT sql FROM main.sqlite_master"),
            std::vector<std::string>{"t:CREATE VIRTUAL TABLE t3 USING LiteModule"});

  // Disconnect drops every table, last registered first, and forgets them and the schemas.
  c->Disconnect();
  // The registrations themselves are gone, not just the created tables. A connection opened again
  // needs its sources registered again.
  EXPECT_EQ(c->GetVirtualTables()->Count(), 0);
  EXPECT_TRUE(c->AttachedSchemas.empty());
  EXPECT_EQ(c->CreatedCount, 0);
  EXPECT_FALSE(c->TablesCreated);
  c->Connect("");
  // Reusing the schema name shows that the list of attached schemas was emptied: a stale entry
  // would suppress the ATTACH, and sch.t1 could not be created.
  c->RegisterTable("sch", "t1", Source({{Int(5), Nul(), Nul(), Nul(), Nul()}}));
  EXPECT_EQ(Select(*c, "SELECT id FROM sch.t1").Rows, std::vector<std::string>{"20:5"});
  EXPECT_EQ(Raw(*c, "SELECT count(*) FROM pragma_database_list"),
            std::vector<std::string>{"i:2"});
}

TEST(CRVirtualConnection, CraftedNamesStayNames) {
  auto c = Open();
  // Names holding quotes, a statement separator, a dot, and keywords of SQLite and the lexer.
  const std::vector<std::string> names = {
      "x\"; DROP TABLE keep; --", "a.b", "select", "in", "O'Hara", "[br]", "plain"};
  // A name handed over quoted is taken unquoted: "[br]" registers br.
  c->ExecSQL("CREATE TABLE keep(x)");
  // The ids follow the position in the list, starting at 1, so each answer below proves which
  // source stands behind a name: "select" is third and returns 3.
  int64_t id = 0;
  for (const std::string& name : names)
    c->RegisterTable("", name, Source({{Int(++id), Nul(), Nul(), Nul(), Nul()}}));
  // The schema name passes through ATTACH as well as CREATE VIRTUAL TABLE, so it has to be quoted
  // in both statements.
  c->RegisterTable("s\"; ATTACH 'x' AS y; --", "t",
                   Source({{Int(99), Nul(), Nul(), Nul(), Nul()}}));
  EXPECT_FALSE(Execute(*c, "SELECT 1").Failed);
  // Seven names from the list and the one table in the crafted schema make eight.
  EXPECT_EQ(c->CreatedCount, static_cast<int>(names.size()) + 1);
  // This fails if the DROP TABLE inside the first name was ever run as a statement, because keep
  // would no longer exist.
  EXPECT_EQ(Raw(*c, "SELECT count(*) FROM keep"), std::vector<std::string>{"i:0"});
  // Inside a quoted name a double quote is written twice, so this text names the table registered
  // with a single one.
  EXPECT_EQ(Select(*c, "SELECT id FROM \"x\"\"; DROP TABLE keep; --\"").Rows,
            std::vector<std::string>{"20:1"});
  EXPECT_EQ(Select(*c, "SELECT id FROM \"a.b\"").Rows, std::vector<std::string>{"20:2"});
  EXPECT_EQ(Select(*c, "SELECT id FROM \"select\"").Rows, std::vector<std::string>{"20:3"});
  EXPECT_EQ(Select(*c, "SELECT id FROM \"in\"").Rows, std::vector<std::string>{"20:4"});
  EXPECT_EQ(Select(*c, "SELECT id FROM \"O'Hara\"").Rows, std::vector<std::string>{"20:5"});
  EXPECT_EQ(Select(*c, "SELECT id FROM br").Rows, std::vector<std::string>{"20:6"});
  EXPECT_EQ(Select(*c, "SELECT id FROM \"s\"\"; ATTACH 'x' AS y; --\".t").Rows,
            std::vector<std::string>{"20:99"});
  // The two databases are main and the crafted schema. A third would mean that the ATTACH inside
  // the schema's name had been carried out.
  EXPECT_EQ(Raw(*c, "SELECT count(*) FROM pragma_database_list"),
            std::vector<std::string>{"i:2"});
  // Every one of them is dropped again by name.
  c->Disconnect();
  EXPECT_EQ(c->GetVirtualTables()->Count(), 0);
}

TEST(CRVirtualConnection, PerStatementTablesLiveAsLongAsTheirRecordSet) {
  auto c = Open();
  // From here on a statement creates the tables it names itself, instead of everything that is
  // pending.
  c->SetProp(pkCreateTablesPerStatement, int32_t{1});
  c->RegisterTable("", "a", Source({{Int(1), Int(1), Nul(), Nul(), Nul()}}));
  c->RegisterTable("", "b", Source({{Int(2), Int(1), Nul(), Nul(), Nul()}}));
  c->RegisterTable("", "unused", Source());
  // Table b appears twice under different aliases but must be created once, which makes two tables
  // in all. The table called unused is not named and stays pending.
  auto rs = NewQuery(*c, "SELECT a.id, x.id FROM a JOIN b x ON a.k = x.k JOIN b y ON y.k = a.k");
  rs->Open();
  EXPECT_EQ(Rows(*rs), std::vector<std::string>{"20:1|20:2"});
  EXPECT_EQ(c->CreatedCount, 2);
  EXPECT_EQ(Raw(*c, "SELECT group_concat(name) FROM sqlite_master"),
            std::vector<std::string>{"t:a,b"});
  rs->Close();
  // Closing drops the statement's tables (and with them their registration).
  EXPECT_EQ(c->CreatedCount, 0);
  EXPECT_FALSE(c->TablesCreated);
  EXPECT_EQ(Raw(*c, "SELECT count(*) FROM sqlite_master"), std::vector<std::string>{"i:0"});
  // Three tables were registered and the two that the statement used are gone, so only unused is
  // left.
  EXPECT_EQ(c->GetVirtualTables()->Count(), 1);
  // A table the statement names that is not registered is reported.
  EXPECT_EQ(Select(*c, "SELECT * FROM a").Error, "Table a is not found");
  // Disconnect leaves created tables undropped; a statement still reading one keeps the
  // database, and the table, until it ends.
  c->RegisterTable("", "a", Source({{Int(1), Nul(), Nul(), Nul(), Nul()},
                                     {Int(2), Nul(), Nul(), Nul(), Nul()},
                                     {Int(3), Nul(), Nul(), Nul(), Nul()}}));
  auto open = NewQuery(*c, "SELECT id FROM a");
  // One row at a time leaves the statement unfinished after Open, which is the state that keeps
  // SQLite from closing the database.
  open->SetProp(pkFetchAll, false);
  open->SetProp(pkFetchRows, 1);
  open->Open();
  EXPECT_EQ(c->CreatedCount, 1);
  EXPECT_NE(static_cast<TSQLiteCommand*>(open->GetCommand())->Statement(), nullptr);
  EXPECT_EQ(open->GetRecordCount(), 1);
  EXPECT_EQ(ErrorOf([&] { c->Disconnect(); }),
            "unable to close due to unfinalized statements or unfinished backups");
  // The connection counts as closed although SQLite refused, while both registrations, unused and
  // a, are kept.
  EXPECT_FALSE(c->GetConnected());
  EXPECT_EQ(c->GetVirtualTables()->Count(), 2);
  open->Close();
  // UnPrepare releases the statement, and with it the last hold on the database, so the second
  // Disconnect can complete and clear the registrations.
  open->UnPrepare();
  open.reset();
  c->Disconnect();
  EXPECT_EQ(c->GetVirtualTables()->Count(), 0);
}

// ------------------------------------------------------------------------------------------------
// The dialect: statement tables, quoting, and the virtual type codes

TEST(CRVirtualSQLInfo, TablesOfAStatement) {
  TCRVirtualSQLInfo info(TCRVirtualCommandClass::Instance().GetParserClass());
  EXPECT_EQ(info.LeftQuote(), '"');
  EXPECT_EQ(info.RightQuote(), '"');
  // The cases fix which parts of a statement are searched. A subquery in FROM hides its tables, so
  // T1 is absent, while one in a WHERE condition adds its table, T4. A table function such as
  // json_each is skipped, and both sides of a UNION count. The provider name keeps the schema and
  // the quotes as written, the name drops the schema, and a missing alias leaves the last part
  // empty.
  struct Case {
    std::string sql;
    std::vector<std::string> tables;  // provider name / name / alias
  } cases[] = {
      {"SELECT * FROM Orders a JOIN Items b ON a.id = b.order_id, Customers WHERE a.x = 1",
       {"Orders/Orders/a", "Items/Items/b", "Customers/Customers/"}},
      {"SELECT * FROM (SELECT * FROM T1) s, T2", {"T2/T2/"}},
      {"SELECT * FROM T3 WHERE id IN (SELECT id FROM T4 x WHERE x.k > 1) ORDER BY 1",
       {"T3/T3/", "T4/T4/x"}},
      {"SELECT * FROM folder.T", {"folder.T/T/"}},
      {"SELECT * FROM \"my folder\".\"my t\" AS q", {"\"my folder\".\"my t\"/\"my t\"/q"}},
      {"SELECT * FROM json_each('[1]'), T5", {"T5/T5/"}},
      {"SELECT (SELECT 1), a FROM T6 LEFT OUTER JOIN T7 ON 1 GROUP BY a",
       {"T6/T6/", "T7/T7/"}},
      {"SELECT 1", {}},
      {"SELECT * FROM T8 UNION SELECT * FROM T9", {"T8/T8/", "T9/T9/"}},
  };
  for (const Case& k : cases) {
    // A fresh list for each case, so that tables of the statement before cannot show up in this
    // one.
    TCRTablesInfo tables(TCRVirtualCommandClass::Instance().GetTableInfoClass());
    info.ParseTablesInfo(k.sql, tables);
    std::vector<std::string> got;
    for (int i = 0; i < tables.Count(); ++i)
      got.push_back(tables[i]->GetTableName() + "/" + tables[i]->TableName() + "/" +
                    tables[i]->TableAlias());
    EXPECT_EQ(got, k.tables) << k.sql;
  }
}

TEST(CRVirtualRecordSet, ColumnsTakeTheVirtualTypeCodes) {
  auto c = Open();
  // A native table, so the codes come from the declared column types and no source takes part. The
  // last column, h, has no declared type.
  c->ExecSQL("CREATE TABLE t(a TIME(3), b NUMERIC(10,2), c VARCHAR(12), d CHAR(3), e INTEGER, "
             "f DATETIME, g UNKNOWNTYPE, h)");
  c->ExecSQL("INSERT INTO t VALUES ('10:11:12.345', 1.25, 'x', 'abc', 7, "
             "'2024-01-02 03:04:05', 'u', 'v')");
  auto rs = NewQuery(*c, "SELECT * FROM t");
  rs->Open();
  auto* vrs = static_cast<TCRVirtualRecordSet*>(rs.get());
  auto field = [&](int i) { return vrs->CRField(i); };
  EXPECT_EQ(field(0)->DBType, vqTime);
  // The number in TIME(3) is taken as the scale, not as a length, and the length stays at -1.
  EXPECT_EQ(field(0)->DBLength, -1);
  EXPECT_EQ(field(0)->DBScale, 3);
  EXPECT_EQ(field(1)->DBType, vqNumeric);
  EXPECT_EQ(field(1)->GetDataType(), dkFloat);
  EXPECT_EQ(field(2)->DBType, vqString);
  EXPECT_EQ(field(3)->DBType, vqChar);
  EXPECT_TRUE(field(3)->Fixed);
  // A declared type name that is not recognised gives vqUnknown. GetUnknownDBType answers with a
  // different code, vqUndeclared.
  EXPECT_EQ(field(6)->DBType, vqUnknown);
  EXPECT_EQ(vrs->GetUnknownDBType(), vqUndeclared);
  rs->Close();

  // NUMERIC: currency or BCD when the command or the connection asks for it.
  for (int mode = 0; mode < 4; ++mode) {
    auto q = NewQuery(*c, "SELECT b FROM t");
    c->NumericAsCurrency = mode == 1;
    c->NumericAsBCD = mode == 2;
    if (mode == 3) q->GetCommand()->SetProp(pkNumericAsCurrency, true);
    q->Open();
    const TDataKind expected[] = {dkFloat, dkBCD, dkFMTBCD, dkBCD};
    EXPECT_EQ(static_cast<TCRVirtualRecordSet*>(q.get())->CRField(0)->GetDataType(),
              expected[mode])
        << mode;
    q->Close();
  }
  c->NumericAsCurrency = c->NumericAsBCD = false;
}

// ------------------------------------------------------------------------------------------------
// Notifications, reopening, and plans of statements that stay prepared

class TNotifiedData : public TMemVirtualData {
 public:
  using TMemVirtualData::TMemVirtualData;
  // The flag tells the two notifications apart: true comes with a reopen, false with the start of
  // an ordinary fetch.
  void RecordSetNotify(bool flag) override { (flag ? Refreshes : Starts)++; }
  void RecordSetNotifyDone() override { ++Done; }
  int Starts = 0, Refreshes = 0, Done = 0;
};

TEST(CRVirtualRecordSet, SourcesHearOfFetchesAndReopensKeepTheirTerms) {
  auto c = Open();
  auto data = std::make_unique<TNotifiedData>(std::vector<TMemVirtualData::TColumnDef>{
      {"id", TMemVirtualData::mkInteger, true}, {"k", TMemVirtualData::mkInteger}});
  // With k = i % 5, each of the values 0 to 4 has ten records. For k = 2 the ids run 2, 7, 12 up
  // to 47, hence ten rows beginning with 2.
  for (int64_t i = 1; i <= 50; ++i) data->AppendRow({Int(i), Int(i % 5)});
  data->UseLocalIndexes = true;
  TNotifiedData* source = data.get();
  c->RegisterTable("", "v", std::move(data));

  auto rs = NewQuery(*c, "SELECT id FROM v WHERE k = ? ORDER BY id");
  rs->SetProp(pkFetchAll, false);
  // Fetching row by row makes the record set come back to the source many times, so Starts and
  // Done are compared over repeated fetches and not over a single one.
  rs->SetProp(pkFetchRows, 1);
  SetParams(*rs->GetCommand(), {2LL});
  rs->Prepare();
  rs->Open();
  std::vector<std::string> rows = Rows(*rs);
  ASSERT_EQ(rows.size(), 10u);
  EXPECT_EQ(rows.front(), "20:2");
  EXPECT_GT(source->Starts, 0);
  // Each start must be answered by a done, or the source would believe that a fetch is still
  // running.
  EXPECT_EQ(source->Starts, source->Done);
  EXPECT_EQ(source->Refreshes, 0);
  // The prepared statement still holds its condition on k in the source, and a reopen must not
  // take it away.
  EXPECT_GT(source->GetConstraintCount(), 0);

  // A reopen drops every source's plans; the statement, still prepared, keeps its term.
  const int starts = source->Starts;
  // The new value is bound while the record set is open. Reopen runs the prepared statement again
  // with it, so the first id becomes 3.
  SetParams(*rs->GetCommand(), {3LL});
  rs->Reopen();
  EXPECT_EQ(source->Refreshes, 1);
  EXPECT_EQ(source->Starts, starts);  // fetches of a reopen are not new starts
  EXPECT_FALSE(static_cast<TCRVirtualRecordSet*>(rs.get())->InReopen);
  rows = Rows(*rs);
  ASSERT_EQ(rows.size(), 10u);
  EXPECT_EQ(rows.front(), "20:3");

  // A prepared UPDATE run again after another record set's reopen changes only its rows.
  auto update = c->GetCommandClass().NewCommand();
  update->SetConnection(c.get());
  update->SetSQL("UPDATE v SET k = k + 100 WHERE k = ?");
  SetParams(*update, {1LL});
  update->Prepare();
  // Moves the ten records with k = 1 to 101. The statement stays prepared, so its plan is older
  // than the reopen that follows.
  update->Execute();
  rs->Reopen();
  SetParams(*update, {4LL});
  update->Execute();
  Variant n;
  update->GetProp(pkRowsAffected, n);
  // Ten means that the condition k = 4 still held. An UPDATE that had lost its condition would
  // have changed all 50 records.
  EXPECT_EQ(n.AsInteger(), 10);
  EXPECT_EQ(Select(*c, "SELECT k, count(*) FROM v GROUP BY k ORDER BY k").Rows,
            (std::vector<std::string>{"20:0|20:10", "20:2|20:10", "20:3|20:10",
                                      "20:101|20:10", "20:104|20:10"}));
  update->Unprepare();
  rs->Close();
  rs->UnPrepare();
}

TEST(CRVirtualRecordSet, AReopenDoesNotDisturbAScanHalfFetched) {
  auto c = Open();
  TRows rows;
  // With k = i % 4 each value has 50 of the 200 records, and those with k = 1 are the ids 1, 5, 9
  // up to 197.
  for (int64_t i = 1; i <= 200; ++i) rows.push_back({Int(i), Int(i % 4), Nul(), Nul(), Nul()});
  auto data = Source(rows);
  data->UseLocalIndexes = true;
  c->RegisterTable("", "v", std::move(data));
  // The first record set stands in the middle of its scan.
  auto first = NewQuery(*c, "SELECT id FROM v WHERE k = 1");
  first->SetProp(pkFetchAll, false);
  first->SetProp(pkFetchRows, 5);
  first->Open();
  EXPECT_EQ(first->GetRecordCount(), 5);
  // A second one reopens: every source drops its plans and indexes.
  auto second = NewQuery(*c, "SELECT id FROM v WHERE k = 2");
  second->Open();
  second->Reopen();
  EXPECT_EQ(second->GetRecordCount(), 50);
  // The first goes on under its own terms.
  std::vector<int64_t> got;
  // The first three characters are the type code and its colon: "20:197" gives 197.
  for (const std::string& row : Rows(*first)) got.push_back(std::stoll(row.substr(3)));
  // The statement has no ORDER BY, so the order of the rows is not part of what is tested.
  std::sort(got.begin(), got.end());
  ASSERT_EQ(got.size(), 50u);
  // The entry at i must be 4 * i + 1: 1 at the start and 197 at i = 49. A lost condition, a
  // skipped row or a repeated one would break the sequence.
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], static_cast<int64_t>(4 * i + 1));
  // Disconnecting while a statement still reads a table is reported, and the tables stay.
  auto open = NewQuery(*c, "SELECT id FROM v");
  open->SetProp(pkFetchAll, false);
  open->SetProp(pkFetchRows, 1);
  open->Open();
  // Here the tables are dropped before the database is closed, and the first drop meets the
  // running scan. In the per-statement mode the failure comes from the close itself, with a
  // different message.
  EXPECT_EQ(ErrorOf([&] { c->Disconnect(); }), "database table is locked");
  open->Close();
  // All record sets are closed before the second attempt, so no scan holds a table when the drops
  // are repeated.
  first->Close();
  second->Close();
  c->Disconnect();
  EXPECT_EQ(c->GetVirtualTables()->Count(), 0);
  EXPECT_FALSE(c->GetConnected());
}

// ------------------------------------------------------------------------------------------------
// Metadata

TEST(CRVirtualMetaData, ListsTheVirtualTablesAndTheirColumns) {
  auto c = Open();
  c->RegisterTable("", "v", Source());
  c->RegisterTable("", "O'Hara \"q\"", Source());
  auto md = c->NewMetaData();
  // Registered tables are there before any statement ran.
  TData* tables = md->OpenMetaData(c.get(), nullptr, "Tables", {});
  // The name with quotes comes first although it was registered second, so the list does not
  // follow the order of registration.
  EXPECT_EQ(ColumnText(*tables, 3), (std::vector<std::string>{"O'Hara \"q\"", "v"}));
  TData* columns = md->OpenMetaData(c.get(), nullptr, "Columns", {"TABLE_NAME=v"});
  EXPECT_EQ(ColumnText(*columns, 4), (std::vector<std::string>{"id", "k", "f", "s", "w"}));
  EXPECT_EQ(ColumnText(*columns, 5), (std::vector<std::string>{"1", "2", "3", "4", "5"}));
  // Only id is declared as required, and it alone has "0" here; the columns that accept NULL have
  // "1".
  EXPECT_EQ(ColumnText(*columns, 10), (std::vector<std::string>{"0", "1", "1", "1", "1"}));
  // Both kinds of quote in the restriction must reach the lookup as part of the name. A mistake in
  // quoting would give an error or no columns instead of five.
  columns = md->OpenMetaData(c.get(), nullptr, "Columns", {"TABLE_NAME=O'Hara \"q\""});
  EXPECT_EQ(ColumnText(*columns, 4).size(), 5u);
}

// ------------------------------------------------------------------------------------------------
// Differential tests through the connection, its commands and record sets: the virtual table v and
// a native table n declared alike on the same connection answer every statement alike.

class VirtualQueryDifferential : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    c = Open();
    auto data = Source();
    // The connection takes ownership two lines further on. The plain pointer lets the tests read
    // the source's counters while the table stays registered.
    source = data.get();
    // The test parameter decides whether the source may build local indexes; the answers have to
    // be the same either way.
    source->UseLocalIndexes = GetParam();
    c->RegisterTable("", "v", std::move(data));
    // The first statement creates the virtual table, which declares its columns.
    ASSERT_FALSE(Execute(*c, "SELECT 1").Failed);
    // Must follow the first statement, because the schema text is built from columns that are
    // described when the table is created.
    std::string schema = source->BuildTableSchema();
    ASSERT_EQ(schema.rfind("CREATE TABLE VT(", 0), 0u);
    // The checked prefix, "CREATE TABLE VT(", is 16 characters long. What remains is the column
    // list with its closing bracket, so n is declared word for word like v.
    c->ExecSQL("CREATE TABLE n(" + schema.substr(16));
  }

  // Loads the ids 1 to rows into both tables, with the same generated row bound to each. ASSERT
  // leaves only this function, so callers compare the contents themselves if they rely on the
  // load.
  void Fill(TDiffGenerator& g, int rows) {
    c->ExecSQL("BEGIN");
    for (long long id = 1; id <= rows; ++id) {
      auto row = g.Row(id);
      for (const char* table : {"v", "n"}) {
        TAnswer a = Execute(*c, std::string("INSERT INTO ") + table + " VALUES (?, ?, ?, ?, ?)",
                            row);
        ASSERT_FALSE(a.Failed) << a.Error;
      }
    }
    c->ExecSQL("COMMIT");
    // The next free id for later inserts: after 80 rows it is 81.
    nextId = rows + 1;
  }

  static std::string Difference(const TAnswer& a, const TAnswer& b) {
    std::string text = "\n virtual: " + a.Error + " rows " + std::to_string(a.Rows.size()) +
                       " changes " + std::to_string(a.RowsAffected) + "\n native: " + b.Error +
                       " rows " + std::to_string(b.Rows.size()) + " changes " +
                       std::to_string(b.RowsAffected);
    // Goes up to the longer answer and shows "-" for a row that one side lacks. With 3 rows
    // against 2 and equal beginnings, the first difference is at index 2.
    for (size_t i = 0; i < std::max(a.Rows.size(), b.Rows.size()); ++i) {
      std::string x = i < a.Rows.size() ? a.Rows[i] : "-", y = i < b.Rows.size() ? b.Rows[i] : "-";
      if (x != y)
        return text + "\n first difference at " + std::to_string(i) + ": " + x + " / " + y;
    }
    return text;
  }

  // Runs one statement on v and then on n. A mismatch is reported but does not end the test; the
  // result lets callers count mismatches and stop after a few.
  bool Same(const std::string& sql, const std::vector<TParam>& params) {
    TAnswer a = Select(*c, WithTable(sql, "v"), params);
    TAnswer b = Select(*c, WithTable(sql, "n"), params);
    ++answers;
    // The virtual side alone is counted, since a failure on one side only is already a mismatch.
    if (a.Failed) ++failedAnswers;
    if (!a.Rows.empty()) ++rowAnswers;
    EXPECT_TRUE(a == b) << Describe(sql, params) << Difference(a, b);
    return a == b;
  }

  // The order by id makes the two listings comparable even when the tables deliver their records
  // in different orders.
  bool SameContents() { return Same("SELECT * FROM T ORDER BY id", {}); }

  std::unique_ptr<TCRVirtualConnection> c;
  TMemVirtualData* source = nullptr;
  long long nextId = 1;
  // How many answers were compared, failed, and held rows: a run of empty or failing answers
  // would prove nothing.
  int answers = 0, failedAnswers = 0, rowAnswers = 0;
};

TEST_P(VirtualQueryDifferential, QueriesAnswerAsOverANativeTable) {
  int failures = 0;
  // Each seed gives new data and a new series of statements, and the same seed repeats both, so a
  // reported failure can be reproduced. Five failures end the run early.
  for (uint32_t seed = 1; seed <= 3 && failures < 5; ++seed) {
    TDiffGenerator g(seed * 6151);
    Execute(*c, "DELETE FROM v");
    Execute(*c, "DELETE FROM n");
    Fill(g, 100 + g.Pick(80));
    ASSERT_TRUE(SameContents());
    for (int q = 0; q < 150 && failures < 5; ++q) {
      std::vector<TParam> params;
      std::string sql = g.Query(params);
      if (!Same(sql, params)) ++failures;
    }
  }
  // Guards against a run that proves little. A full run makes 3 * 151 = 453 comparisons: at most
  // 22 may fail, since 22 * 20 = 440, and at least 227 must hold rows, since 227 * 2 = 454.
  EXPECT_LT(failedAnswers * 20, answers);
  EXPECT_GT(rowAnswers * 2, answers);
  // Shows that the parameter took effect: with indexes on, more than ten were built, and with them
  // off, none at all.
  if (GetParam())
    EXPECT_GT(source->IndexBuilds, 10);
  else
    EXPECT_EQ(source->IndexBuilds, 0);
}

TEST_P(VirtualQueryDifferential, PreparedRecordSetsRerunWithNewParameters) {
  TDiffGenerator g(777);
  Fill(g, 150);
  int failures = 0;
  for (int q = 0; q < 40 && failures < 5; ++q) {
    std::vector<TParam> params;
    std::string sql = g.Query(params);
    auto rv = NewQuery(*c, WithTable(sql, "v"));
    auto rn = NewQuery(*c, WithTable(sql, "n"));
    // Prepared once and then run four times, so plans made for the first values have to serve all
    // later ones.
    rv->Prepare();
    rn->Prepare();
    // Text values in statements with LIKE or GLOB are left alone in later runs, because random
    // text would replace the pattern that was generated for them.
    const bool pattern =
        sql.find("LIKE") != std::string::npos || sql.find("GLOB") != std::string::npos;
    for (int run = 0; run < 4; ++run) {
      // Every run starts from the original values and not from those of the run before; run 0 uses
      // them unchanged.
      std::vector<TParam> again = params;
      if (run > 0) {
        // A separate generator, seeded from the query and the run, supplies the new values. The
        // main generator's sequence does not depend on how many parameters are replaced.
        TDiffGenerator other(static_cast<uint32_t>(q * 37 + run));
        // A value is replaced by one of the same kind, while NULLs and blobs stay. The doubles are
        // quarters, which binary floating point holds exactly: a pick of 50 gives (50 - 40) / 4.0
        // = 2.5.
        for (TParam& p : again) {
          if (std::holds_alternative<long long>(p))
            p = static_cast<long long>(other.Pick(25) - 2);
          else if (std::holds_alternative<double>(p))
            p = (other.Pick(81) - 40) / 4.0;
          else if (std::holds_alternative<std::string>(p) && !pattern)
            p = other.Text();
        }
      }
      TAnswer a, b;
      for (auto* rs : {rv.get(), rn.get()}) {
        TAnswer& answer = rs == rv.get() ? a : b;
        SetParams(*rs->GetCommand(), again);
        try {
          // Run 1 reopens the open record set: every source's plans are dropped while the
          // statement stays prepared.
          if (run == 1)
            rs->Reopen();
          else
            rs->Open();
          answer.Rows = Rows(*rs);
        } catch (const Exception& e) {
          answer.Failed = true;
          answer.Error = e.what();
        }
        // Run 0 leaves both record sets open, so that run 1 has something to reopen. The later
        // runs close them again, so that the next Open starts afresh.
        if (run != 0) rs->Close();
      }
      EXPECT_TRUE(a == b) << Describe(sql, again) << " run " << run << Difference(a, b);
      if (!(a == b)) ++failures;
      // A write between runs drops plans and indexes; the prepared statements keep their terms.
      if (run == 2) {
        // The row is drawn once and written to both tables, so run 3 sees the same additional
        // record on each side. Raising nextId keeps the ids unique across the queries.
        auto row = g.Row(nextId++);
        for (const char* table : {"v", "n"})
          Execute(*c, std::string("INSERT INTO ") + table + " VALUES (?, ?, ?, ?, ?)", row);
      }
    }
    rv->UnPrepare();
    rn->UnPrepare();
  }
}

TEST_P(VirtualQueryDifferential, WritesChangeTheSourceAsTheNativeTable) {
  int failures = 0;
  int failed = 0;
  for (uint32_t seed = 1; seed <= 3 && failures < 3; ++seed) {
    TDiffGenerator g(seed * 31337);
    Execute(*c, "DELETE FROM v");
    Execute(*c, "DELETE FROM n");
    Fill(g, 80);
    for (int step = 0; step < 100 && failures < 3; ++step) {
      const bool transaction = g.Chance(20);
      if (transaction) c->ExecSQL("BEGIN");
      // Several writes in one transaction let a rollback undo more than one step; outside a
      // transaction each write stands alone.
      const int count = transaction ? 1 + g.Pick(4) : 1;
      for (int i = 0; i < count; ++i) {
        std::vector<TParam> params;
        // Both tables get the same statement text and therefore the same ids. The generator's
        // advanced value goes back into nextId only after both have run.
        long long id = nextId;
        std::string sql = g.Write(params, id);
        TAnswer a = Execute(*c, WithTable(sql, "v"), params);
        TAnswer b = Execute(*c, WithTable(sql, "n"), params);
        nextId = id;
        if (a.Failed) ++failed;
        // The contents are compared after failed statements too, which shows that a statement
        // stopped part-way left nothing behind. They are skipped when the answers already differ.
        bool same = a == b && SameContents();
        EXPECT_TRUE(a == b) << Describe(sql, params) << Difference(a, b);
        if (!same) ++failures;
      }
      if (transaction) {
        c->ExecSQL(g.Chance(50) ? "COMMIT" : "ROLLBACK");
        // Compared again after the end of the transaction, because a rollback runs the source's
        // undo log while n is restored by SQLite itself.
        if (!SameContents()) ++failures;
      }
    }
  }
  // Without failing statements the statement-level undo would go untested. The next check confirms
  // that the source was really asked to return to a savepoint.
  EXPECT_GT(failed, 0) << "no statement failed part-way";
  EXPECT_GT(source->RollbackToCount, 0);
}

// Every test of the fixture runs twice, with local indexes on and off, and the suffix of its name
// says which.
INSTANTIATE_TEST_SUITE_P(LocalIndexes, VirtualQueryDifferential, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "On" : "Off"; });

}  // namespace
}  // namespace travo

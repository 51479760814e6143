#include "virtual/CRVirtualData.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "foundation/MemData.h"
#include "tests/virtual/MemVirtualData.h"
#include "tests/virtual/VirtualDiffGenerator.h"
#include "tests/virtual/VirtualTestSql.h"

namespace travo {
namespace {

using testing::TMemVirtualData;
using testing::TParam;
using testing::TResult;
using testing::TTestVirtualHost;
using testing::TDiffGenerator;
using testing::WithTable;
using testing::Describe;

TResult Sql(sqlite3* db, const std::string& sql, const std::vector<TParam>& params = {}) {
  return testing::Run(db, sql, params);
}
using Cell = TMemVirtualData::TCell;

// ------------------------------------------------------------------------------------------------
// Schema text, type names, costs, plans and quoting

class TSchemaData : public TVirtualData {
 public:
  void DescribeFields(const Variant&) override {}
};

TVirtualFieldDesc Field(std::string name, uint16_t kind, uint16_t length = 0, uint16_t scale = 0) {
  TVirtualFieldDesc f;
  f.Name = std::move(name);
  f.DataType = kind;
  f.Length = length;
  f.Scale = scale;
  return f;
}

TEST(CRVirtualData, SchemaTextRequiredAndHiddenColumns) {
  TSchemaData d;
  EXPECT_EQ(d.BuildTableSchema(), "");

  d.Fields = {Field("ID", dkInteger), Field("NAME", dkVarChar, 20), Field("N", dkBigInt)};
  d.Fields[0].Required = d.Fields[0].Indexed = true;
  d.Fields[1].Required = d.Fields[1].Hidden = true;
  // A column searched through a tag is no key: no PRIMARY KEY, and INTEGER stays NOT NULL.
  EXPECT_EQ(d.BuildTableSchema(),
            "CREATE TABLE VT(ID INTEGER NOT NULL, NAME HIDDEN VARCHAR(20) NOT NULL, N BIGINT)");
}

TEST(CRVirtualData, ColumnNamesAreQuotedWithTheirQuotesDoubled) {
  TSchemaData d;
  d.Fields = {Field("a\"b", dkInteger), Field("x]; DROP TABLE t; --", dkInteger),
              Field("Order", dkInteger), Field("references", dkInteger), Field("plain", dkInteger),
              Field("[q]", dkInteger)};
  EXPECT_EQ(d.BuildTableSchema(),
            "CREATE TABLE VT(\"a\"\"b\" INTEGER, \"x]; DROP TABLE t; --\" INTEGER, "
            "\"Order\" INTEGER, \"references\" INTEGER, plain INTEGER, q INTEGER)");

  // The quote pair a name would take when it is not escaped.
  const TVirtualSQLInfo& info = *d.SQLInfo;
  EXPECT_EQ(info.PickQuotePair("plain"), 0);
  EXPECT_EQ(info.PickQuotePair("a[b]"), 1);
  EXPECT_EQ(info.PickQuotePair("[\"`'"), 1);
  EXPECT_TRUE(info.IsQuoted("`x`"));
  EXPECT_FALSE(info.IsQuoted("\""));
}

TEST(CRVirtualData, DeclaredTypes) {
  TSchemaData d;
  struct Case {
    TVirtualFieldDesc field;
    const char* decl;
  } cases[] = {
      {Field("a", dkVarChar, 10), "VARCHAR(10)"},
      {Field("a", dkWChar, 3), "WCHAR(3)"},
      {Field("a", dkFloat, 10, 2), "NUMERIC REAL(10, 2)"},
      {Field("a", dkMoney), "MONEY REAL"},
      {Field("a", dkFloat, 10, 0), "FLOAT(10, 0)"},
      {Field("a", dkBCD, 12, 4), "BCD(12, 4)"},
      {Field("a", dkTime, 0, 3), "TIME(3)"},
      {Field("a", dkDateTime, 0, 0), "DATETIME"},
      {Field("a", dkBoolean), "BOOLEAN"},
      {Field("a", dkBytes, 16), "BYTES(16)"},
      {Field("a", dkGuid, 38), "GUID(38)"},
      {Field("a", dkWText), "WTEXT"},
      {Field("a", dkExtBytes), "BLOB"},
      {Field("a", dkVariant), "BLOB"},
      {Field("a", 36), "BLOB"},
      {Field("a", dkXml), "XML"},
  };
  for (const Case& c : cases) EXPECT_EQ(d.GetFieldTypeDecl(c.field), c.decl) << c.decl;
}

TVirtualConstraintItem Item(int32_t field, int32_t arg, uint8_t op, uint8_t collation = 0) {
  TVirtualConstraintItem i;
  i.FieldIndex = field;
  i.ArgIndex = arg;
  i.Operation = op;
  i.Collation = collation;
  return i;
}

TEST(CRVirtualData, CostsPlanCacheAndIndexNames) {
  TSchemaData d;
  d.Fields = {Field("A", dkInteger), Field("B", dkInteger), Field("C", dkInteger),
              Field("D", dkInteger)};
  TVirtualConstraint c;
  c.Items = {Item(0, 1, voEQ), Item(NotUsedFieldIndex, 0, 0), Item(2, 2, voGT)};
  int32_t cost = 0;
  d.EstimateCost(c, cost);
  EXPECT_EQ(cost, 20);
  d.Fields[2].Indexed = true;
  d.EstimateCost(c, cost);
  EXPECT_EQ(cost, 15);
  TVirtualConstraint none;
  none.Items = {Item(NotUsedFieldIndex, 0, 0)};
  d.EstimateCost(none, cost);
  EXPECT_EQ(cost, 40);

  EXPECT_EQ(d.FindConstraint(c), -1);
  EXPECT_EQ(d.AddConstraint(c), 1);
  EXPECT_EQ(d.FindConstraint(c), 0);
  // The collation belongs to the plan: a NOCASE term is not answered by a BINARY plan.
  TVirtualConstraint nocase = c;
  nocase.Items[0].Collation = vcNoCase;
  EXPECT_EQ(d.FindConstraint(nocase), -1);
  EXPECT_EQ(d.AddConstraint(nocase), 2);
  EXPECT_EQ(d.GetIndexName(c), "A_1;C_2;");
  EXPECT_EQ(d.GetIndexName(nocase), "A_1_1;C_2;");
  d.ResetPlans();
  EXPECT_EQ(d.GetConstraintCount(), 0);
}

// A 64-bit integer column gives SQLite each whole number of 64 bits as an integer, and a number
// beyond them (read from more digits than 64 bits hold) as a REAL, as SQLite stores such integer
// text: never refused, never cut to the limit.
TEST(CRVirtualData, WideIntegersBeyond64BitsAreReals) {
  struct Case {
    Variant Value;
    bool Real;
    int64_t Integer;
    double RealValue;
  };
  const Case cases[] = {
      {Variant(static_cast<long long>(INT64_MAX)), false, INT64_MAX, 0},
      {Variant(static_cast<long long>(INT64_MIN)), false, INT64_MIN, 0},
      {Variant(static_cast<unsigned long long>(INT64_MAX)), false, INT64_MAX, 0},
      {Variant(static_cast<unsigned long long>(UINT64_MAX)), true, 0, 18446744073709551615.0},
      {Variant(9223372036854775808.0), true, 0, 9223372036854775808.0},
      // -2^63 as a double stands for text that may lie below it ("-9223372036854775809").
      {Variant(-9223372036854775808.0), true, 0, -9223372036854775808.0},
      {Variant(1e20), true, 0, 1e20},
      {Variant(-1e20), true, 0, -1e20},
      {Variant(9223372036854774784.0), false, 9223372036854774784, 0},
      {Variant(-9223372036854774784.0), false, -9223372036854774784, 0},
      {Variant(42.0), false, 42, 0},
  };
  for (const Case& c : cases) {
    int64_t integer = 0;
    double real = 0;
    ASSERT_EQ(VirtualWideIntegerNumber(c.Value, integer, real), c.Real) << c.Value.AsString();
    if (c.Real)
      EXPECT_EQ(real, c.RealValue) << c.Value.AsString();
    else
      EXPECT_EQ(integer, c.Integer) << c.Value.AsString();
  }
}

TEST(CRVirtualData, ConstraintValuesTakeTheColumnKind) {
  TSchemaData d;
  d.Fields = {Field("T", dkVarChar, 20), Field("I", dkBigInt), Field("F", dkFloat),
              Field("B", dkBoolean), Field("D", dkDate)};
  auto convert = [&](int32_t field, TVirtualValue v, bool& ok) {
    Variant r;
    ok = d.ConvertConstraintValue(field, v, r);
    return r;
  };
  bool ok = false;
  TVirtualValue v;
  // A number against a text column keeps double precision, in SQLite's text form.
  v.SetDouble(3.14159265);
  EXPECT_EQ(convert(0, v, ok).AsString(), "3.14159265");
  v.SetDouble(3.0);
  EXPECT_EQ(convert(0, v, ok).AsString(), "3.0");
  v.SetDouble(1e20);
  EXPECT_EQ(convert(0, v, ok).AsString(), "1.0e+20");
  v.SetInt64(-42);
  EXPECT_EQ(convert(0, v, ok).AsString(), "-42");
  // Text against numbers: integers, fractions, and text that is no number.
  v.SetWideText(u"42");
  EXPECT_EQ(convert(1, v, ok).AsInt64(), 42);
  EXPECT_TRUE(ok);
  v.SetAnsiText("2.5");
  EXPECT_EQ(convert(1, v, ok).AsDouble(), 2.5);
  v.SetAnsiText("4x");
  convert(1, v, ok);
  EXPECT_FALSE(ok);
  v.SetAnsiText("1e2");
  EXPECT_EQ(convert(2, v, ok).AsDouble(), 100.0);
  v.SetAnsiText("true");
  EXPECT_TRUE(convert(3, v, ok).AsBoolean());
  v.SetAnsiText("maybe");
  convert(3, v, ok);
  EXPECT_FALSE(ok);
  v.SetAnsiText("2024-02-29");
  EXPECT_EQ(convert(4, v, ok).AsDateTime(), EncodeDate(2024, 2, 29));
  v.SetNull();
  EXPECT_TRUE(convert(1, v, ok).IsNull());
  EXPECT_TRUE(ok);
}

// ------------------------------------------------------------------------------------------------
// Local indexes

std::unique_ptr<TMemVirtualData> IntegerSource(const std::vector<std::optional<int64_t>>& keys) {
  auto data = std::make_unique<TMemVirtualData>(
      std::vector<TMemVirtualData::TColumnDef>{{"K", TMemVirtualData::mkInteger}});
  for (auto k : keys) data->AppendRow({k ? Cell{false, *k, 0, {}} : Cell{}});
  data->PrepareFields();
  return data;
}

TEST(CRVirtualData, LocalIndexSearches) {
  auto data = IntegerSource({7, std::nullopt, 3, 5, std::nullopt, 5, 5, std::nullopt, 5, 9, 5, 1});
  data->UseLocalIndexes = true;
  TVirtualConstraint c;
  c.Items = {Item(0, 1, voEQ)};
  c.Items[0].Comparable = true;
  c.KeyItem = 0;
  int32_t position = data->CreateLocalIndex(c);
  ASSERT_EQ(position, 0);
  auto index = data->LocalIndexes[0].Index;
  EXPECT_EQ(index->FirstKeyPosition, 3);  // three NULL keys sort first
  c.LocalIndex = position;
  c.Index = index;

  auto first = [&](uint8_t op, TVirtualValue v) {
    c.Items[0].Operation = op;
    c.Items[0].Value = v;
    c.Items[0].KeyTyped = v.ValueType == vtInteger;
    return index->FindFirst(c);
  };
  TVirtualValue five;
  five.SetInt64(5);
  // The run of five equal keys (positions 5-9 after 3 NULLs, 1 and 3) is found at its start.
  EXPECT_EQ(first(voEQ, five), 5);
  for (int p = 5; p < 10; ++p) EXPECT_EQ(index->MatchPosition(p, c), p);
  EXPECT_EQ(index->MatchPosition(10, c), -1);
  TVirtualValue low, high;
  low.SetInt64(0);
  high.SetInt64(100);
  EXPECT_EQ(first(voLT, low), -1);
  EXPECT_EQ(first(voGT, high), -1);
  EXPECT_EQ(first(voLE, low), -1);
  EXPECT_EQ(first(voGE, low), 3);
  EXPECT_EQ(first(voGT, five), 10);
  EXPECT_EQ(first(voLT, five), 3);
  TVirtualValue null;
  EXPECT_EQ(first(voEQ, null), -1);
  // Text that reads as an integer is typed to the key before the search.
  TVirtualValue text;
  text.SetAnsiText("5");
  c.Items[0].Value = text;
  c.Items[0].Operation = voEQ;
  data->PrepareConstraint(c);
  EXPECT_TRUE(c.Items[0].KeyTyped);
  EXPECT_EQ(c.Items[0].Value.ValueType, vtInteger);
  EXPECT_EQ(index->FindFirst(c), 5);
}

// ------------------------------------------------------------------------------------------------
// The module on a connection

class VirtualModule : public ::testing::Test {
 protected:
  void SetUp() override { db = host.Open(); }

  TMemVirtualData* Register(const std::string& name, std::unique_ptr<TMemVirtualData> data,
                            bool useIndexes) {
    TMemVirtualData* raw = data.get();
    raw->UseLocalIndexes = useIndexes;
    host.Register(name, std::move(data));
    TResult r = Sql(db, "CREATE VIRTUAL TABLE " + name + " USING LiteModule");
    EXPECT_EQ(r.Code, SQLITE_OK) << r.Error;
    return raw;
  }

  TTestVirtualHost host;
  sqlite3* db = nullptr;
};

TEST_F(VirtualModule, PlansOnlyWhatTheSourceCanAnswer) {
  auto* data = Register("v", IntegerSource({1, 2, 3, 4, 5}), true);
  // rowid terms are not planned; IS and LIKE are left to SQLite.
  EXPECT_EQ(Sql(db, "SELECT K FROM v WHERE rowid = 2").Rows, std::vector<std::string>{"i:2"});
  EXPECT_EQ(data->GetConstraintCount(), 0);
  EXPECT_EQ(Sql(db, "SELECT K FROM v WHERE K > 3").Rows,
            (std::vector<std::string>{"i:4", "i:5"}));
  EXPECT_EQ(data->GetConstraintCount(), 1);
  EXPECT_EQ(data->IndexBuilds, 1);
  // The same plan again reuses its number and its index.
  EXPECT_EQ(Sql(db, "SELECT K FROM v WHERE K > 1").Rows.size(), 4u);
  EXPECT_EQ(data->GetConstraintCount(), 1);
  EXPECT_EQ(data->IndexBuilds, 1);
  // A collation SQLite knows and the source does not stays with SQLite.
  EXPECT_EQ(Sql(db, "SELECT count(*) FROM v WHERE CAST(K AS TEXT) = '3'").Rows,
            std::vector<std::string>{"i:1"});
}

TEST_F(VirtualModule, PlanItemsArgumentsAndKeyTerm) {
  auto data = std::make_unique<TMemVirtualData>(std::vector<TMemVirtualData::TColumnDef>{
      {"A", TMemVirtualData::mkInteger}, {"S", TMemVirtualData::mkText},
      {"B", TMemVirtualData::mkInteger}});
  for (int i = 0; i < 6; ++i)
    data->AppendRow({Cell{false, i % 2, 0, {}}, Cell{false, 0, 0, i % 3 ? "ab" : "x"},
                     Cell{false, i, 0, {}}});
  auto* raw = Register("v", std::move(data), true);
  // An offered term the source does not answer (LIKE) gets no argument and stays with SQLite.
  // (A pattern with a fixed start would also give SQLite's NOCASE range terms on S.)
  EXPECT_EQ(Sql(db, "SELECT B FROM v WHERE A <> 1 AND S LIKE '%b' AND B > 1").Rows,
            (std::vector<std::string>{"i:2", "i:4"}));
  ASSERT_EQ(raw->GetConstraintCount(), 1);
  TVirtualConstraint plan = raw->GetConstraint(0);
  std::vector<std::string> items;
  std::vector<int32_t> args;
  for (const TVirtualConstraintItem& item : plan.Items) {
    items.push_back(std::to_string(item.FieldIndex) + "/" + std::to_string(item.Operation));
    args.push_back(item.ArgIndex);
  }
  std::sort(items.begin(), items.end());
  std::sort(args.begin(), args.end());
  EXPECT_EQ(items, (std::vector<std::string>{"-100/0", "0/6", "2/2"}));
  EXPECT_EQ(args, (std::vector<int32_t>{0, 1, 2}));
  // The key term is the first comparable one of operations 1-5: B > 1, answered by an index.
  ASSERT_GE(plan.KeyItem, 0);
  EXPECT_EQ(plan.Items[static_cast<size_t>(plan.KeyItem)].FieldIndex, 2);
  EXPECT_EQ(plan.LocalIndex, 0);
  EXPECT_TRUE(raw->LocalIndexes[0].Name == "A_6;B_2;" || raw->LocalIndexes[0].Name == "B_2;A_6;")
      << raw->LocalIndexes[0].Name;
  int32_t cost = 0;
  raw->EstimateCost(plan, cost);
  EXPECT_EQ(cost, 20);
}

TEST_F(VirtualModule, NoLocalIndexesMeansNoPlans) {
  auto* data = Register("v", IntegerSource({1, 2, 3}), false);
  EXPECT_EQ(Sql(db, "SELECT K FROM v WHERE K = 2").Rows, std::vector<std::string>{"i:2"});
  EXPECT_EQ(data->GetConstraintCount(), 0);
  EXPECT_EQ(data->IndexBuilds, 0);
}

// A source whose reads fail on one record.
class TFailingData : public TMemVirtualData {
 public:
  using TMemVirtualData::TMemVirtualData;
  void ReadFieldValue(Variant& value, int32_t f) override {
    if (GetRecordNo() == 3) throw EConvertError("record 3 is damaged");
    TMemVirtualData::ReadFieldValue(value, f);
  }
};

TEST_F(VirtualModule, FailuresBecomeStatementErrorsWithTheirMessage) {
  auto data = std::make_unique<TFailingData>(
      std::vector<TMemVirtualData::TColumnDef>{{"K", TMemVirtualData::mkInteger}});
  for (int i = 1; i <= 4; ++i) data->AppendRow({Cell{false, i, 0, {}}});
  Register("v", std::move(data), true);
  TResult r = Sql(db, "SELECT K FROM v");
  EXPECT_EQ(r.Code, SQLITE_ERROR);
  EXPECT_NE(r.Error.find("record 3 is damaged"), std::string::npos) << r.Error;
  // The connection stays usable.
  EXPECT_EQ(Sql(db, "SELECT K FROM v WHERE K < 3").Rows.size(), 2u);
}

// A source that fails where it is told to, and counts how it is opened and closed.
class TTroubleData : public TMemVirtualData {
 public:
  using TMemVirtualData::TMemVirtualData;
  bool FailPlanning = false, FailMatch = false, CastFailure = false;
  int Deactivations = 0, Closes = 0;
  bool IsFieldComparable(int32_t f) override {
    if (FailPlanning) throw EConvertError("cannot plan");
    return TMemVirtualData::IsFieldComparable(f);
  }
  bool MatchFieldValue(int32_t f, uint8_t op, const Variant& v, uint8_t c) override {
    if (CastFailure) throw EVariantTypeCastError("Invalid variant type conversion");
    if (FailMatch) throw EConvertError("cannot compare");
    return TMemVirtualData::MatchFieldValue(f, op, v, c);
  }
  void Deactivate() override { ++Deactivations; }
  void Close() override { ++Closes; }
};

TEST_F(VirtualModule, EveryCallbackReportsItsFailureToSQLite) {
  auto data = std::make_unique<TTroubleData>(std::vector<TMemVirtualData::TColumnDef>{
      {"K", TMemVirtualData::mkInteger}, {"S", TMemVirtualData::mkText}});
  for (int i = 1; i <= 4; ++i) data->AppendRow({Cell{false, i, 0, {}}, Cell{false, 0, 0, "x"}});
  TTroubleData* raw = data.get();
  raw->UseLocalIndexes = true;
  host.Register("v", std::move(data));
  ASSERT_EQ(Sql(db, "CREATE VIRTUAL TABLE v USING LiteModule").Code, SQLITE_OK);

  raw->FailPlanning = true;
  TResult r = Sql(db, "SELECT K FROM v WHERE K = 1");
  EXPECT_NE(r.Code, SQLITE_OK);
  EXPECT_NE(r.Error.find("cannot plan"), std::string::npos) << r.Error;
  raw->FailPlanning = false;

  raw->FailMatch = true;
  r = Sql(db, "SELECT K FROM v WHERE S >= 'a' AND S <= 'z'");
  EXPECT_EQ(r.Code, SQLITE_ERROR);
  EXPECT_NE(r.Error.find("cannot compare"), std::string::npos) << r.Error;
  raw->FailMatch = false;

  // A value that cannot take the column's type matches nothing, without an error.
  raw->CastFailure = true;
  r = Sql(db, "SELECT K FROM v WHERE S >= 'a' AND S <= 'z'");
  EXPECT_EQ(r.Code, SQLITE_OK) << r.Error;
  EXPECT_TRUE(r.Rows.empty());
  raw->CastFailure = false;

  // The last cursor to close deactivates the source, or closes it when it closes when unused.
  int deactivations = raw->Deactivations;
  EXPECT_EQ(Sql(db, "SELECT count(*) FROM v a, v b").Rows, std::vector<std::string>{"i:16"});
  EXPECT_EQ(raw->Deactivations, deactivations + 1);
  raw->CloseWhenUnused = true;
  int closes = raw->Closes;
  EXPECT_EQ(Sql(db, "SELECT count(*) FROM v").Rows, std::vector<std::string>{"i:4"});
  EXPECT_EQ(raw->Closes, closes + 1);
  // Dropping the virtual table closes the source, which stays registered.
  EXPECT_EQ(Sql(db, "DROP TABLE v").Code, SQLITE_OK);
  EXPECT_EQ(raw->Closes, closes + 2);
  EXPECT_EQ(host.Tables.Find("", "V"), host.Tables.Items[0].get());
  EXPECT_EQ(host.Tables.Find("other", "v"), nullptr);
}

TEST_F(VirtualModule, CraftedColumnNamesStayNames) {
  auto data = std::make_unique<TMemVirtualData>(std::vector<TMemVirtualData::TColumnDef>{
      {"a\"b", TMemVirtualData::mkInteger},
      {"x\" INTEGER); CREATE TABLE pwned(y); --", TMemVirtualData::mkInteger},
      {"in", TMemVirtualData::mkInteger}});
  data->AppendRow({Cell{false, 1, 0, {}}, Cell{false, 2, 0, {}}, Cell{false, 3, 0, {}}});
  Register("v", std::move(data), true);
  EXPECT_EQ(Sql(db, "SELECT name FROM pragma_table_info('v')").Rows,
            (std::vector<std::string>{"t:a\"b", "t:x\" INTEGER); CREATE TABLE pwned(y); --",
                                      "t:in"}));
  EXPECT_EQ(Sql(db, "SELECT \"a\"\"b\", \"in\" FROM v WHERE \"in\" = 3").Rows,
            std::vector<std::string>{"i:1|i:3"});
  EXPECT_EQ(Sql(db, "SELECT count(*) FROM sqlite_master WHERE name = 'pwned'").Rows,
            std::vector<std::string>{"i:0"});
}

TEST_F(VirtualModule, TextArgumentsInEveryTextMode) {
  auto data = std::make_unique<TMemVirtualData>(std::vector<TMemVirtualData::TColumnDef>{
      {"S", TMemVirtualData::mkText}, {"W", TMemVirtualData::mkWideText}});
  for (const char* s : {"Жук", "abc", "жук"})
    data->AppendRow({Cell{false, 0, 0, s}, Cell{false, 0, 0, s}});
  Register("v", std::move(data), true);
  for (int mode = 0; mode < 3; ++mode) {
    host.Unicode = mode != 1;
    host.Ansi = mode == 2;
    EXPECT_EQ(Sql(db, "SELECT S, W FROM v WHERE S = ? AND W >= ?", {TParam(std::string("Жук")),
                                                                    TParam(std::string("Ж"))})
                  .Rows,
              std::vector<std::string>{"t:Жук|t:Жук"})
        << mode;
    EXPECT_EQ(Sql(db, "INSERT INTO v VALUES (?, ?)", {TParam(std::string("ёж")),
                                                       TParam(std::string("ёж"))}).Code,
              SQLITE_OK);
    EXPECT_EQ(Sql(db, "SELECT count(*) FROM v WHERE W = 'ёж'").Rows,
              std::vector<std::string>{"i:" + std::to_string(mode + 1)});
  }
}

TEST_F(VirtualModule, DatesAreTextToSQLiteAndDayNumbersToTheSource) {
  auto data = std::make_unique<TMemVirtualData>(
      std::vector<TMemVirtualData::TColumnDef>{{"D", TMemVirtualData::mkDate}});
  for (int day : {1, 15, 29}) data->AppendRow({Cell{false, 0, EncodeDate(2024, 2, day), {}}});
  data->AppendRow({Cell{}});
  Register("v", std::move(data), true);
  EXPECT_EQ(Sql(db, "SELECT D FROM v WHERE D IS NOT NULL").Rows,
            (std::vector<std::string>{"t:2024-02-01", "t:2024-02-15", "t:2024-02-29"}));
  // Text is read as a date for the comparison, by the index and by the scan alike.
  EXPECT_EQ(Sql(db, "SELECT D FROM v WHERE D >= '2024-02-15'").Rows,
            (std::vector<std::string>{"t:2024-02-15", "t:2024-02-29"}));
  EXPECT_EQ(Sql(db, "SELECT count(*) FROM v WHERE D <> '2024-02-15' AND D < '2024-03-01'").Rows,
            std::vector<std::string>{"i:2"});
  // Text that is no date sorts above every date.
  EXPECT_EQ(Sql(db, "SELECT count(*) FROM v WHERE D < 'soon'").Rows,
            std::vector<std::string>{"i:3"});
  EXPECT_EQ(Sql(db, "INSERT INTO v VALUES ('2024-03-01')").Code, SQLITE_OK);
  EXPECT_EQ(Sql(db, "SELECT max(D) FROM v").Rows, std::vector<std::string>{"t:2024-03-01"});
}

TEST_F(VirtualModule, TablesWithoutColumnsAndUnknownNames) {
  Register("e", std::make_unique<TMemVirtualData>(std::vector<TMemVirtualData::TColumnDef>{}),
           true);
  // The placeholder column is no key either.
  EXPECT_EQ(Sql(db, "SELECT name, type, pk FROM pragma_table_info('e')").Rows,
            std::vector<std::string>{"t:_id|t:WVARCHAR(24)|i:0"});
  EXPECT_EQ(Sql(db, "SELECT count(*) FROM e").Rows, std::vector<std::string>{"i:0"});
  // A table that is not registered is refused.
  EXPECT_EQ(Sql(db, "CREATE VIRTUAL TABLE nowhere USING LiteModule").Code, SQLITE_ERROR);
}

TEST_F(VirtualModule, RecordNumbersAndBlobs) {
  auto data = std::make_unique<TMemVirtualData>(std::vector<TMemVirtualData::TColumnDef>{
      {"K", TMemVirtualData::mkInteger}, {"B", TMemVirtualData::mkBlob}});
  auto* raw = Register("v", std::move(data), true);
  EXPECT_EQ(Sql(db, "INSERT INTO v VALUES (1, X'')").Code, SQLITE_OK);
  EXPECT_EQ(Sql(db, "INSERT INTO v VALUES (2, X'00FF')").Code, SQLITE_OK);
  EXPECT_EQ(sqlite3_last_insert_rowid(db), 2);
  // A zero-length blob stays a blob both ways.
  EXPECT_EQ(Sql(db, "SELECT typeof(B), length(B) FROM v WHERE K = 1").Rows,
            std::vector<std::string>{"t:blob|i:0"});
  EXPECT_EQ(Sql(db, "SELECT K FROM v WHERE B = X''").Rows, std::vector<std::string>{"i:1"});
  EXPECT_EQ(Sql(db, "SELECT hex(B) FROM v WHERE K = 2").Rows,
            std::vector<std::string>{"t:00FF"});
  // The record number belongs to the source.
  TResult r = Sql(db, "UPDATE v SET rowid = 7 WHERE K = 1");
  EXPECT_NE(r.Code, SQLITE_OK);
  EXPECT_NE(r.Error.find("record number"), std::string::npos) << r.Error;
  EXPECT_EQ(Sql(db, "INSERT INTO v(rowid, K) VALUES (9, 3)").Code, SQLITE_ERROR);
  EXPECT_EQ(Sql(db, "SELECT rowid, K FROM v").Rows,
            (std::vector<std::string>{"i:1|i:1", "i:2|i:2"}));
  EXPECT_EQ(Sql(db, "DELETE FROM v WHERE K = 2").Code, SQLITE_OK);
  EXPECT_EQ(raw->GetRecordCount(), 1);
}

// A prepared statement outlives the plan cache: after a write reset the plans and dropped the
// indexes, it still applies its WHERE terms (an UPDATE or DELETE that lost them would change
// every row).
TEST_F(VirtualModule, PreparedStatementsKeepTheirTermsAcrossDataChanges) {
  auto* data = Register("v", IntegerSource({1, 2, 3, 4, 5, 6}), true);
  sqlite3_stmt* del = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "DELETE FROM v WHERE K = ?", -1, &del, nullptr), SQLITE_OK);
  sqlite3_stmt* sel = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT K FROM v WHERE K >= ? ORDER BY K", -1, &sel, nullptr),
            SQLITE_OK);
  sqlite3_bind_int64(del, 1, 2);
  EXPECT_EQ(testing::StepAll(db, del).Code, SQLITE_OK);
  EXPECT_EQ(data->GetConstraintCount(), 0);  // the write dropped plans and indexes
  ASSERT_EQ(Sql(db, "INSERT INTO v VALUES (10)").Code, SQLITE_OK);
  // New plans fill the cache with other numbers meanwhile.
  EXPECT_EQ(Sql(db, "SELECT K FROM v WHERE K < 3 AND K <> 1").Rows.size(), 0u);
  sqlite3_bind_int64(del, 1, 4);
  EXPECT_EQ(testing::StepAll(db, del).Code, SQLITE_OK);
  sqlite3_bind_int64(sel, 1, 3);
  EXPECT_EQ(testing::StepAll(db, sel).Rows,
            (std::vector<std::string>{"i:3", "i:5", "i:6", "i:10"}));
  sqlite3_bind_int64(sel, 1, 6);
  EXPECT_EQ(testing::StepAll(db, sel).Rows, (std::vector<std::string>{"i:6", "i:10"}));
  sqlite3_finalize(del);
  sqlite3_finalize(sel);
}

TEST_F(VirtualModule, CollationsAreAnsweredUnderTheirOwnRules) {
  auto data = std::make_unique<TMemVirtualData>(
      std::vector<TMemVirtualData::TColumnDef>{{"S", TMemVirtualData::mkText}});
  for (const char* s : {"abc", "ABC", "abc  ", "Abd", "ab"})
    data->AppendRow({Cell{false, 0, 0, s}});
  Register("v", std::move(data), true);
  // The NOCASE plan comes first and builds its index; the BINARY term must not share it.
  EXPECT_EQ(Sql(db, "SELECT count(*) FROM v WHERE S = 'abc' COLLATE NOCASE").Rows,
            std::vector<std::string>{"i:2"});
  EXPECT_EQ(Sql(db, "SELECT S FROM v WHERE S = 'ABC'").Rows, std::vector<std::string>{"t:ABC"});
  EXPECT_EQ(Sql(db, "SELECT S FROM v WHERE S <> 'ab' COLLATE NOCASE ORDER BY S").Rows,
            (std::vector<std::string>{"t:ABC", "t:Abd", "t:abc", "t:abc  "}));
  EXPECT_EQ(Sql(db, "SELECT S FROM v WHERE S <> 'ABC' COLLATE NOCASE ORDER BY S").Rows,
            (std::vector<std::string>{"t:Abd", "t:ab", "t:abc  "}));
  // A blob is not text, even with the same bytes; it sorts above every text.
  EXPECT_EQ(Sql(db, "SELECT count(*) FROM v WHERE S = X'616263'").Rows,
            std::vector<std::string>{"i:0"});
  EXPECT_EQ(Sql(db, "SELECT count(*) FROM v WHERE S < X'00'").Rows,
            std::vector<std::string>{"i:5"});
  EXPECT_EQ(Sql(db, "SELECT count(*) FROM v WHERE S = 'abc' COLLATE RTRIM").Rows,
            std::vector<std::string>{"i:2"});
  EXPECT_EQ(Sql(db, "SELECT S FROM v WHERE S > 'ABC' COLLATE NOCASE ORDER BY S").Rows,
            (std::vector<std::string>{"t:Abd", "t:abc  "}));
}

}  // namespace
}  // namespace travo

// ------------------------------------------------------------------------------------------------
// Differential tests: the same statements over the virtual table and over a native table holding
// the same rows give the same answers.

namespace travo {
namespace {

class VirtualDifferential : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    db = host.Open();
    auto data = std::make_unique<TMemVirtualData>(std::vector<TMemVirtualData::TColumnDef>{
        {"id", TMemVirtualData::mkInteger, true},
        {"k", TMemVirtualData::mkInteger},
        {"f", TMemVirtualData::mkFloat},
        {"s", TMemVirtualData::mkText},
        {"w", TMemVirtualData::mkWideText}});
    source = data.get();
    source->UseLocalIndexes = GetParam();
    host.Register("v", std::move(data));
    TResult r = testing::Run(db, "CREATE VIRTUAL TABLE v USING LiteModule");
    ASSERT_EQ(r.Code, SQLITE_OK) << r.Error;
    // The native table is declared with the text the virtual table declares itself with.
    std::string schema = source->BuildTableSchema();
    ASSERT_EQ(schema.rfind("CREATE TABLE VT(", 0), 0u);
    r = testing::Run(db, "CREATE TABLE n(" + schema.substr(16));
    ASSERT_EQ(r.Code, SQLITE_OK) << r.Error;
  }

  void Fill(TDiffGenerator& g, int rows) {
    Sql(db, "BEGIN");
    for (long long id = 1; id <= rows; ++id) {
      auto row = g.Row(id);
      for (const char* table : {"v", "n"}) {
        TResult r = Sql(db, std::string("INSERT INTO ") + table + " VALUES (?, ?, ?, ?, ?)", row);
        ASSERT_EQ(r.Code, SQLITE_OK) << r.Error;
      }
    }
    Sql(db, "COMMIT");
    nextId = rows + 1;
  }

  // Both tables answer the statement alike; returns false on a difference.
  bool Same(const std::string& sql, const std::vector<TParam>& params) {
    TResult a = Sql(db, WithTable(sql, "v"), params);
    TResult b = Sql(db, WithTable(sql, "n"), params);
    bool same = (a.Code == SQLITE_OK) == (b.Code == SQLITE_OK) && a.Rows == b.Rows;
    EXPECT_TRUE(same) << Describe(sql, params) << "\n virtual: " << a.Code << " " << a.Error
                      << " rows " << a.Rows.size() << "\n native: " << b.Code << " " << b.Error
                      << " rows " << b.Rows.size() << FirstDifference(a.Rows, b.Rows);
    return same;
  }

  static std::string FirstDifference(const std::vector<std::string>& a,
                                     const std::vector<std::string>& b) {
    for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
      std::string x = i < a.size() ? a[i] : "-", y = i < b.size() ? b[i] : "-";
      if (x != y) return "\n first difference at " + std::to_string(i) + ": " + x + " / " + y;
    }
    return {};
  }

  bool SameContents() { return Same("SELECT * FROM T ORDER BY id", {}); }

  TTestVirtualHost host;
  sqlite3* db = nullptr;
  TMemVirtualData* source = nullptr;
  long long nextId = 1;
};

TEST_P(VirtualDifferential, QueriesAnswerAsOverANativeTable) {
  int failures = 0;
  for (uint32_t seed = 1; seed <= 4 && failures < 5; ++seed) {
    TDiffGenerator g(seed * 7919);
    Sql(db, "DELETE FROM v");
    Sql(db, "DELETE FROM n");
    Fill(g, 120 + g.Pick(80));
    ASSERT_TRUE(SameContents());
    for (int q = 0; q < 250 && failures < 5; ++q) {
      std::vector<TParam> params;
      std::string sql = g.Query(params);
      if (!Same(sql, params)) ++failures;
    }
  }
  // The local indexes were used when they are on, and never built when they are off.
  if (GetParam())
    EXPECT_GT(source->IndexBuilds, 10);
  else
    EXPECT_EQ(source->IndexBuilds, 0);
}

TEST_P(VirtualDifferential, PreparedStatementsRerunWithNewParameters) {
  TDiffGenerator g(424242);
  Fill(g, 150);
  int failures = 0;
  for (int q = 0; q < 60 && failures < 5; ++q) {
    std::vector<TParam> params;
    std::string sql = g.Query(params);
    sqlite3_stmt* sv = nullptr;
    sqlite3_stmt* sn = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, WithTable(sql, "v").c_str(), -1, &sv, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_prepare_v2(db, WithTable(sql, "n").c_str(), -1, &sn, nullptr), SQLITE_OK);
    for (int run = 0; run < 4; ++run) {
      // New values of the same classes for the same markers.
      std::vector<TParam> again;
      TDiffGenerator other(static_cast<uint32_t>(q * 31 + run));
      for (size_t i = 0; i < params.size(); ++i) {
        const TParam& p = params[i];
        bool pattern =
            sql.find("LIKE") != std::string::npos || sql.find("GLOB") != std::string::npos;
        if (std::holds_alternative<long long>(p)) {
          again.push_back(TParam(static_cast<long long>(other.Pick(25) - 2)));
        } else if (std::holds_alternative<double>(p)) {
          again.push_back((other.Pick(81) - 40) / 4.0);
        } else if (std::holds_alternative<std::string>(p) && !pattern) {
          again.push_back(other.Text());
        } else {
          again.push_back(p);
        }
      }
      if (run == 0) again = params;
      sqlite3_clear_bindings(sv);
      sqlite3_clear_bindings(sn);
      testing::BindParams(sv, again);
      testing::BindParams(sn, again);
      TResult a = testing::StepAll(db, sv), b = testing::StepAll(db, sn);
      bool same = a.Code == b.Code && a.Rows == b.Rows;
      EXPECT_TRUE(same) << Describe(sql, again) << " run " << run
                        << FirstDifference(a.Rows, b.Rows);
      if (!same) ++failures;
      // A write between runs drops plans and indexes; the prepared statements keep their terms.
      if (run == 1) {
        auto row = g.Row(nextId++);
        for (const char* table : {"v", "n"})
          Sql(db, std::string("INSERT INTO ") + table + " VALUES (?, ?, ?, ?, ?)", row);
      }
    }
    sqlite3_finalize(sv);
    sqlite3_finalize(sn);
  }
}

TEST_P(VirtualDifferential, WritesChangeTheSourceAsTheNativeTable) {
  int failures = 0;
  for (uint32_t seed = 1; seed <= 3 && failures < 3; ++seed) {
    TDiffGenerator g(seed * 104729);
    Sql(db, "DELETE FROM v");
    Sql(db, "DELETE FROM n");
    Fill(g, 80);
    int failed = 0;
    for (int step = 0; step < 150 && failures < 3; ++step) {
      // Some writes run inside an explicit transaction that commits or rolls back.
      bool transaction = g.Chance(20);
      if (transaction) {
        ASSERT_EQ(Sql(db, "BEGIN").Code, SQLITE_OK);
      }
      int count = transaction ? 1 + g.Pick(4) : 1;
      for (int i = 0; i < count; ++i) {
        std::vector<TParam> params;
        long long id = nextId;
        std::string sql = g.Write(params, id);
        TResult a = Sql(db, WithTable(sql, "v"), params);
        int changesV = sqlite3_changes(db);
        TResult b = Sql(db, WithTable(sql, "n"), params);
        int changesN = sqlite3_changes(db);
        nextId = id;
        bool same = (a.Code == SQLITE_OK) == (b.Code == SQLITE_OK) &&
                    (a.Code != SQLITE_OK || changesV == changesN);
        if (a.Code != SQLITE_OK) ++failed;
        EXPECT_TRUE(same) << Describe(sql, params) << "\n virtual: " << a.Error << " changes "
                          << changesV << "\n native: " << b.Error << " changes " << changesN;
        if (!same || !SameContents()) {
          ++failures;
          ADD_FAILURE() << "after " << Describe(sql, params);
        }
      }
      if (transaction) {
        ASSERT_EQ(Sql(db, g.Chance(50) ? "COMMIT" : "ROLLBACK").Code, SQLITE_OK);
        if (!SameContents()) ++failures;
      }
    }
    EXPECT_GT(failed, 0) << "no statement failed part-way";
  }
  EXPECT_GT(source->RollbackCount, 0);
  EXPECT_GT(source->RollbackToCount, 0);
}

INSTANTIATE_TEST_SUITE_P(LocalIndexes, VirtualDifferential, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "On" : "Off"; });

}  // namespace
}  // namespace travo

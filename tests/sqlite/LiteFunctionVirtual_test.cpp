#include "sqlite/LiteFunctionVirtual.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "foundation/MemBlob.h"
#include "platform/SysUtils.h"
#include "sqlite/LiteErrorVirtual.h"
#include "tests/sqlite/SQLiteTestSupport.h"

namespace travo {
namespace {

using testing::TMemoryDatabase;

// One database with the mathematical functions, one with SQLite's own as the reference.
class LiteMathFunctionsTest : public ::testing::Test {
 protected:
  void SetUp() override { RegisterMathFunctions(manager); }

  TMemoryDatabase ours;
  TMemoryDatabase reference;
  TSQLiteFunctionManager manager{&ours.Link};
};

void ExpectSameNumber(const TMemoryDatabase::TValue& a, const TMemoryDatabase::TValue& b,
                      const std::string& what) {
  ASSERT_NE(a.Type, -1) << what << ": " << a.Text;
  ASSERT_NE(b.Type, -1) << what << ": " << b.Text;
  ASSERT_EQ(a.Type == SQLITE_NULL, b.Type == SQLITE_NULL) << what;
  if (a.Type == SQLITE_NULL) return;
  if (std::isinf(a.Double) || std::isinf(b.Double)) {
    EXPECT_EQ(a.Double, b.Double) << what;
    return;
  }
  EXPECT_NEAR(a.Double, b.Double, 1e-15 * std::max(1.0, std::fabs(b.Double))) << what;
}

TEST_F(LiteMathFunctionsTest, AgreeWithSQLitesOwnFunctions) {
  ASSERT_EQ(reference.Query("select sqrt(4)")->Double, 2.0) << "the engine lacks math functions";
  const char* inputs[] = {"0",    "0.5", "-0.5",  "1",   "-1",   "2.5", "-7.25", "3",
                          "1e10", "100", "'2.25'", "-1e-300", "0.9999999"};
  struct Pair {
    const char* ours;
    const char* reference;  // %s is the argument
    bool positiveOnly;
  } unary[] = {
      {"COS(%s)", "cos(%s)", false},         {"SIN(%s)", "sin(%s)", false},
      {"TAN(%s)", "tan(%s)", false},         {"ACOS(%s)", "acos(%s)", false},
      {"ASIN(%s)", "asin(%s)", false},       {"ATAN(%s)", "atan(%s)", false},
      {"DEGREES(%s)", "degrees(%s)", false}, {"RADIANS(%s)", "radians(%s)", false},
      {"SQRT(%s)", "sqrt(%s)", false},       {"EXP(%s)", "exp(%s)", false},
      {"SIGN(%s)", "sign(%s)", false},       {"CEILING(%s)", "ceiling(%s)", false},
      {"FLOOR(%s)", "floor(%s)", false},     {"TRUNCATE(%s, 0)", "trunc(%s)", false},
      {"LOG(%s)", "ln(%s)", true},           {"LOG10(%s)", "log10(%s)", true},
      {"ROUND(%s, 3)", "round(%s, 3)", false},
  };
  auto fill = [](std::string pattern, const std::string& arg) {
    for (size_t p; (p = pattern.find("%s")) != std::string::npos;) pattern.replace(p, 2, arg);
    return pattern;
  };
  for (const Pair& f : unary) {
    for (const char* x : inputs) {
      if (f.positiveOnly && (x[0] == '-' || std::string(x) == "0")) continue;
      std::string mine = fill(f.ours, x), theirs = fill(f.reference, x);
      ExpectSameNumber(*ours.Query("select " + mine), *reference.Query("select " + theirs), mine);
    }
  }
  const char* pairs[][2] = {{"1", "0"},  {"0", "1"},   {"-1", "-1"}, {"2", "10"},
                            {"7", "3"},  {"-7", "3"},  {"7", "-3"},  {"10", "5"},
                            {"2.5", "0.5"}, {"1e3", "-2"}};
  for (const auto& p : pairs) {
    std::string args = std::string(p[0]) + ", " + p[1];
    for (const char* name : {"ATAN2", "POWER"}) {
      std::string sql = std::string("select ") + name + "(" + args + ")";
      ExpectSameNumber(*ours.Query(sql), *reference.Query(sql), sql);
    }
    // Both operands whole: the integer remainder equals SQLite's.
    if (std::string(p[0]).find_first_of(".e") == std::string::npos &&
        std::string(p[1]).find_first_of(".e") == std::string::npos && std::string(p[1]) != "0") {
      std::string sql = "select MOD(" + args + ")";
      ExpectSameNumber(*ours.Query(sql), *reference.Query(sql), sql);
    }
  }
}

TEST_F(LiteMathFunctionsTest, HandComputedResults) {
  struct Case {
    const char* sql;
    int type;
    double value;
  } cases[] = {
      // Halves round to even, unlike SQLite's round.
      {"ROUND(2.5, 0)", SQLITE_FLOAT, 2},
      {"ROUND(3.5, 0)", SQLITE_FLOAT, 4},
      {"ROUND(-2.5, 0)", SQLITE_FLOAT, -2},
      {"ROUND(1.2345, 2)", SQLITE_FLOAT, 1.23},
      {"ROUND(1234.5, -2)", SQLITE_FLOAT, 1200},
      {"ROUND(1e300, 2)", SQLITE_FLOAT, 1e300},  // beyond 64-bit integers: unchanged
      {"TRUNCATE(-1.99, 0)", SQLITE_FLOAT, -1},
      {"TRUNCATE(1.999, 2)", SQLITE_FLOAT, 1.99},
      {"TRUNCATE(12345.678, -2)", SQLITE_FLOAT, 12300},
      {"TRUNCATE(1e300, 2)", SQLITE_FLOAT, 1e300},
      {"CEILING(1.2)", SQLITE_INTEGER, 2},
      {"FLOOR(-1.2)", SQLITE_INTEGER, -2},
      {"CEILING(3e9)", SQLITE_INTEGER, 3e9},  // 64-bit, not 32-bit
      {"FLOOR(-3000000000.5)", SQLITE_INTEGER, -3000000001},
      {"CEILING(1e19)", SQLITE_FLOAT, 1e19},  // beyond 64-bit integers: the double
      {"SIGN(-7)", SQLITE_INTEGER, -1},
      {"SIGN(0)", SQLITE_INTEGER, 0},
      {"SIGN(0.4)", SQLITE_INTEGER, 1},  // the sign of the number, as SQLite's sign
      {"SIGN(3e9)", SQLITE_INTEGER, 1},
      {"SIGN(-0.0)", SQLITE_INTEGER, 0},
      {"ATAN2(1, 0)", SQLITE_FLOAT, std::numbers::pi / 2},
      {"DEGREES(3.141592653589793)", SQLITE_FLOAT, 180},
      {"RADIANS(180)", SQLITE_FLOAT, std::numbers::pi},
      {"POWER(2, 10)", SQLITE_FLOAT, 1024},
      {"MOD(7, 3)", SQLITE_INTEGER, 1},
      {"MOD(7.5, 2)", SQLITE_INTEGER, 0},  // 7.5 rounds to 8 first
      {"MOD(2.5, 2)", SQLITE_INTEGER, 0},  // 2.5 rounds to 2
      {"MOD(-7, 3)", SQLITE_INTEGER, -1},
      {"COT(1)", SQLITE_FLOAT, 1 / std::tan(1.0)},
      {"LOG(100)", SQLITE_FLOAT, std::log(100.0)},  // natural, unlike SQLite's log
      {"LOG10(1000)", SQLITE_FLOAT, std::log(1000.0) * (1 / std::log(10.0))},
      {"EXP(1)", SQLITE_FLOAT, std::exp(1.0)},
      {"SQRT('16')", SQLITE_FLOAT, 4},  // numeric text is a number
      {"LOG(0)", SQLITE_FLOAT, -INFINITY},
      {"COT(0)", SQLITE_FLOAT, INFINITY},
      {"SQRT(-1)", SQLITE_NULL, 0},  // NaN is NULL in SQLite
      {"ACOS(2)", SQLITE_NULL, 0},
  };
  for (const Case& c : cases) {
    auto v = ours.Query(std::string("select ") + c.sql);
    ASSERT_TRUE(v) << c.sql;
    ASSERT_EQ(v->Type, c.type) << c.sql << ": " << v->Text;
    if (c.type == SQLITE_INTEGER) {
      EXPECT_EQ(v->Int, static_cast<sqlite3_int64>(c.value)) << c.sql;
    } else if (c.type == SQLITE_FLOAT) {
      EXPECT_DOUBLE_EQ(v->Double, c.value) << c.sql;
    }
  }
  EXPECT_EQ(ours.Query("select LOG10(1000) = log10(1000)")->Int, 1);  // same as SQLite's
}

TEST_F(LiteMathFunctionsTest, NullArgumentsGiveNullAndRandStaysInRange) {
  for (const char* sql :
       {"COS(NULL)", "SIN(NULL)", "TAN(NULL)", "COT(NULL)", "ACOS(NULL)", "ASIN(NULL)",
        "ATAN(NULL)", "ATAN2(NULL, 1)", "ATAN2(1, NULL)", "DEGREES(NULL)", "RADIANS(NULL)",
        "TRUNCATE(NULL, 1)", "TRUNCATE(1.5, NULL)", "ROUND(NULL, 0)", "ROUND(2, NULL)",
        "CEILING(NULL)", "FLOOR(NULL)", "MOD(NULL, 2)", "MOD(2, NULL)", "MOD(NULL, 0)",
        "POWER(NULL, 2)", "SQRT(NULL)", "SIGN(NULL)", "EXP(NULL)", "LOG(NULL)", "LOG10(NULL)"}) {
    auto v = ours.Query(std::string("select ") + sql);
    ASSERT_TRUE(v) << sql;
    EXPECT_EQ(v->Type, SQLITE_NULL) << sql << ": " << v->Text;
  }
  auto v = ours.Query(
      "with recursive n(i) as (select 1 union all select i + 1 from n where i < 2000) "
      "select count(*) from n where RAND() >= 0 and RAND() < 1 and typeof(RAND()) = 'real'");
  EXPECT_EQ(v->Int, 2000);
  // Not a constant: many distinct values.
  v = ours.Query(
      "with recursive n(i) as (select 1 union all select i + 1 from n where i < 100) "
      "select count(distinct RAND()) from n");
  EXPECT_GT(v->Int, 90);
  EXPECT_EQ(manager.Count(), 22);
  EXPECT_NE(manager.FindFunction("ATAN2", 2), nullptr);
  EXPECT_EQ(manager.FindFunction("atan2", 2), nullptr);  // names are exact
}

TEST_F(LiteMathFunctionsTest, ErrorsInsideAFunctionBecomeTheStatementsError) {
  std::string expected;
  try {
    (void)Variant("abc").AsDouble();
  } catch (const Exception& e) {
    expected = e.Message;
  }
  ASSERT_FALSE(expected.empty());
  auto v = ours.Query("select COS('abc')");
  EXPECT_EQ(v->Type, -1);
  EXPECT_EQ(v->Text, expected);
  v = ours.Query("select MOD(5, 0)");
  EXPECT_EQ(v->Type, -1);
  EXPECT_EQ(v->Text, "Division by zero");
  // The failure ends the statement, also when the function fails on a later row only.
  std::string error;
  ASSERT_EQ(ours.Exec("create table t(a); insert into t values (4), (9), ('x')"), SQLITE_OK);
  EXPECT_EQ(ours.Exec("select SQRT(a) from t", &error), SQLITE_ERROR);
  try {
    (void)Variant("x").AsDouble();
  } catch (const Exception& e) {
    EXPECT_EQ(error, e.Message);
  }
  EXPECT_EQ(ours.Query("select SQRT(9)")->Double, 3.0);
}

// User functions over one database.
class LiteUserFunctionsTest : public ::testing::Test {
 protected:
  TMemoryDatabase db;
  TSQLiteFunctionManager manager{&db.Link};
  std::vector<Variant> seen;  // arguments of the last call of ECHO

  void AddEcho() {
    manager.RegisterFunction("ECHO", 1, [this](const TLiteFunctionArgs& args, Variant& result) {
      seen = args;
      result = args[0];
    });
  }
};

TEST_F(LiteUserFunctionsTest, ArgumentsArriveAsVariants) {
  AddEcho();
  struct Case {
    const char* sql;
    TVarType type;
    const char* typeOf;
  } cases[] = {
      {"select ECHO(5000000000)", varInt64, "integer"},  // beyond 32 bits, unchanged
      {"select ECHO(2.5)", varDouble, "real"},
      {"select ECHO('Grüße')", varString, "text"},
      {"select ECHO(x'0102')", varArray | varByte, "blob"},
      {"select ECHO(x'')", varArray | varByte, "blob"},  // a zero-length blob stays a blob
      {"select ECHO(zeroblob(0))", varArray | varByte, "blob"},
      {"select ECHO(NULL)", varNull, "null"},
  };
  for (const Case& c : cases) {
    auto v = db.Query(c.sql);
    ASSERT_TRUE(v) << c.sql;
    ASSERT_EQ(seen.size(), 1u) << c.sql;
    EXPECT_EQ(seen[0].VType(), c.type) << c.sql;
    auto t = db.Query(std::string("select typeof(") + (c.sql + 7) + ")");
    EXPECT_EQ(t->Text, c.typeOf) << c.sql;
  }
  db.Query("select ECHO(5000000000)");
  EXPECT_EQ(seen[0].AsInt64(), 5000000000);
  EXPECT_EQ(db.Query("select ECHO(5000000000)")->Int, 5000000000);
  db.Query("select ECHO('Grüße')");
  EXPECT_EQ(seen[0].AsString(), "Grüße");
  EXPECT_EQ(db.Query("select ECHO('Grüße')")->Text, "Grüße");
  db.Query("select ECHO(x'')");
  EXPECT_EQ(VarArrayToBytes(seen[0]).size(), 0u);
  EXPECT_EQ(db.Query("select length(ECHO(x''))")->Int, 0);
  db.Query("select ECHO(x'00ff')");
  EXPECT_EQ(VarArrayToBytes(seen[0]), (TBytes{0x00, 0xFF}));
  EXPECT_EQ(db.Query("select hex(ECHO(x'00ff'))")->Text, "00FF");
}

TEST_F(LiteUserFunctionsTest, TextModesDecideHowTextArrives) {
  db.Link.UseUnicode = true;  // wide strings
  TSQLiteFunctionManager wide(&db.Link);
  Variant got;
  wide.RegisterFunction("W", 1, [&](const TLiteFunctionArgs& a, Variant& r) { got = r = a[0]; });
  EXPECT_EQ(wide.Items(0)->GetTextEncoding(), SQLITE_UTF16);
  EXPECT_EQ(db.Query("select W('Grüße €')")->Text, "Grüße €");
  EXPECT_EQ(got.VType(), varOleStr);
  EXPECT_EQ(got.AsUString(), u"Grüße €");

  db.Link.UseUnicode = false;  // ANSI text: the bytes SQLite holds
  db.Link.AnsiText = true;
  TSQLiteFunctionManager ansi(&db.Link);
  ansi.RegisterFunction("A", 1, [&](const TLiteFunctionArgs& a, Variant& r) { got = r = a[0]; });
  EXPECT_EQ(ansi.Items(0)->GetTextEncoding(), SQLITE_UTF8);
  EXPECT_EQ(db.Query("select A(cast(x'476ff8' as text))")->Text, "Go\xf8");
  EXPECT_EQ(got.VType(), varString);
  EXPECT_EQ(got.StrRef(), "Go\xf8");
}

TEST_F(LiteUserFunctionsTest, ResultsBecomeSQLiteValues) {
  Variant next;
  manager.RegisterFunction("R", 0, [&](const TLiteFunctionArgs&, Variant& r) { r = next; });
  TRefPtr<TBlob> blob = TBlob::Create();
  blob->SetAsBytes(TBytes{1, 2, 3});
  TRefPtr<TBlob> emptyBlob = TBlob::Create();
  struct Case {
    Variant value;
    const char* typeOf;
    const char* text;
  } cases[] = {
      {Variant(int32_t{-5}), "integer", "-5"},
      {Variant(uint32_t{4000000000u}), "integer", "4000000000"},
      {Variant(true), "integer", "1"},
      {Variant(false), "integer", "0"},
      {Variant(1.5), "real", "1.5"},
      {Variant(Currency::FromRaw(12345)), "real", "1.2345"},
      {Variant("text"), "text", "text"},
      {Variant(u"wide €"), "text", "wide €"},
      {Variant::FromDate(EncodeDate(2024, 1, 2) + EncodeTime(3, 4, 5, 0)), "text",
       "2024-01-02 03:04:05"},
      {Variant::FromDate(EncodeDate(2024, 1, 2) + EncodeTime(3, 4, 5, 120)), "text",
       "2024-01-02 03:04:05.12"},
      {VarArrayFromBytes(TBytes{0xAB}), "blob", "\xAB"},
      {VarArrayFromBytes(TBytes{}), "blob", ""},
      {Variant::Null(), "null", ""},
      {Variant(), "null", ""},  // Empty is no value
      {Variant(static_cast<unsigned long long>(UINT64_MAX)), "text", "18446744073709551615"},
  };
  for (Case& c : cases) {
    next = c.value;
    auto t = db.Query("select typeof(R())");
    auto v = db.Query("select R()");
    ASSERT_TRUE(t && v);
    EXPECT_EQ(t->Text, c.typeOf) << c.value;
    EXPECT_EQ(v->Text, c.text) << c.value;
  }
  blob->ToVariant(next);
  EXPECT_EQ(db.Query("select hex(R())")->Text, "010203");
  EXPECT_EQ(db.Query("select typeof(R())")->Text, "blob");
  emptyBlob->ToVariant(next);
  EXPECT_EQ(db.Query("select typeof(R())")->Text, "blob");
  EXPECT_EQ(db.Query("select length(R())")->Int, 0);
}

TEST_F(LiteUserFunctionsTest, FailuresReachTheStatementWithTheirMessage) {
  manager.RegisterFunction("FAIL", 1, [](const TLiteFunctionArgs& a, Variant&) {
    throw ECRError(7, "cannot do " + a[0].AsString());
  });
  manager.RegisterFunction("ODD", 0, [](const TLiteFunctionArgs&, Variant&) { throw 42; });
  auto v = db.Query("select FAIL('that')");
  EXPECT_EQ(v->Type, -1);
  EXPECT_EQ(v->Text, "cannot do that");
  v = db.Query("select ODD()");
  EXPECT_EQ(v->Type, -1);
  EXPECT_EQ(v->Text, "Unknown exception");
  // The connection is fine afterwards.
  EXPECT_EQ(db.Query("select 1 + 1")->Int, 2);
}

TEST_F(LiteUserFunctionsTest, ReplacingAndOverloading) {
  manager.RegisterFunction("F", 1, [](const TLiteFunctionArgs&, Variant& r) { r = Variant(1); });
  manager.RegisterFunction("F", 2, [](const TLiteFunctionArgs&, Variant& r) { r = Variant(2); });
  EXPECT_EQ(db.Query("select F(0)")->Int, 1);
  EXPECT_EQ(db.Query("select F(0, 0)")->Int, 2);
  manager.RegisterFunction("F", 1, [](const TLiteFunctionArgs&, Variant& r) { r = Variant(3); });
  EXPECT_EQ(manager.Count(), 2);
  EXPECT_EQ(db.Query("select F(0)")->Int, 3);
  EXPECT_EQ(db.Query("select F(0, 0)")->Int, 2);
  // Built-ins of the same name and count are replaced on this connection only.
  manager.RegisterFunction("abs", 1, [](const TLiteFunctionArgs&, Variant& r) { r = Variant(9); });
  EXPECT_EQ(db.Query("select abs(-4)")->Int, 9);
  TMemoryDatabase other;
  EXPECT_EQ(other.Query("select abs(-4)")->Int, 4);

  manager.RemoveFunction(manager.FindFunction("F", 2));
  EXPECT_EQ(manager.Count(), 2);
  auto v = db.Query("select F(0, 0)");
  EXPECT_EQ(v->Type, -1);
  EXPECT_NE(v->Text.find("wrong number of arguments"), std::string::npos) << v->Text;
}

TEST_F(LiteUserFunctionsTest, AggregatesKeepTheirOwnState) {
  auto desc = std::make_unique<TLiteFunctionDesc>(&db.Link, "JOINED", 1, nullptr);
  std::string acc;
  desc->StepFunc = [&](const TLiteFunctionArgs& a) { acc += a[0].AsString(); };
  desc->FinalFunc = [&](Variant& r) {
    r = Variant(acc);
    acc.clear();
  };
  EXPECT_FALSE(desc->IsScalar());
  manager.AddFunction(std::move(desc));
  ASSERT_EQ(db.Exec("create table t(g, s); insert into t values (1,'a'),(1,'b'),(2,'c')"),
            SQLITE_OK);
  EXPECT_EQ(db.Query("select JOINED(s) from t")->Text, "abc");
  EXPECT_EQ(db.Query("select group_concat(j, '|') from (select JOINED(s) j from t group by g)")
                ->Text,
            "ab|c");
}

TEST_F(LiteUserFunctionsTest, FailedRegistrationIsAnError) {
  try {
    manager.RegisterFunction("TOO_MANY", 200, [](const TLiteFunctionArgs&, Variant&) {});
    FAIL();
  } catch (const ESQLiteError& e) {
    EXPECT_EQ(e.ErrorCode, SQLITE_MISUSE);
  }
  EXPECT_EQ(manager.Count(), 0);

  // A statement still running holds the function: replacing or removing it fails and the old
  // function stays, in SQLite and in the list.
  manager.RegisterFunction("K", 0, [](const TLiteFunctionArgs&, Variant& r) { r = Variant(1); });
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db.Db(), "select K() union all select K()", -1, &stmt, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  auto two = [](const TLiteFunctionArgs&, Variant& r) { r = Variant(2); };
  EXPECT_THROW(manager.RegisterFunction("K", 0, two), ESQLiteError);
  EXPECT_THROW(manager.RemoveFunction(manager.FindFunction("K", 0)), ESQLiteError);
  EXPECT_EQ(manager.Count(), 1);
  // Dropping everything while the statement runs keeps the descriptor alive for it.
  manager.UnregisterAll();
  EXPECT_EQ(manager.Count(), 0);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(stmt, 0), 1);
  sqlite3_finalize(stmt);
}

TEST(LiteUserFunctions, FunctionsAddedBeforeOpeningReachTheDatabaseAtOpen) {
  TSQLite3API api;
  api.Direct = true;
  api.Load();
  TSQLiteHandleConnection link(api);
  TSQLiteFunctionManager manager(&link);
  manager.RegisterFunction("LATER", 0, [](const TLiteFunctionArgs&, Variant& r) {
    r = Variant("here");
  });
  EXPECT_EQ(manager.Count(), 1);
  sqlite3* db = nullptr;
  ASSERT_EQ(api.sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  api.DatabaseHandle = db;
  manager.RegisterAll();
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "select LATER()", -1, &stmt, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), "here");
  sqlite3_finalize(stmt);
  manager.UnregisterAll();
  api.sqlite3_close(db);
  api.DatabaseHandle = nullptr;
}

}  // namespace
}  // namespace travo

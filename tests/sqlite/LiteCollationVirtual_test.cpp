/*
 * Checks a case-insensitive UTF-16 comparison and its use as an SQLite collation, first by direct
 * calls and then through SQL on an in-memory database. The parameterized tests run once with
 * UTF-16 and once with UTF-8 registration. In each, the fixture registers the default collation
 * through a manager bound to the database's link, fills a small table, and lets the tests read
 * sort orders back as one joined string.
 */
#include "sqlite/LiteCollationVirtual.h"

#include <gtest/gtest.h>

#include <string>

#include "sqlite/LiteErrorVirtual.h"
#include "tests/sqlite/SQLiteTestSupport.h"

namespace travo {
namespace {

using testing::TMemoryDatabase;

TEST(LiteCollationVirtual, CompareUniNoCase) {
  struct Case {
    std::u16string a, b;
    int32_t result;
  } cases[] = {
      {u"abc", u"ABC", 0},
      {u"abc", u"ABD", -1},
      {u"Abe", u"ABD", 1},
      {u"ab", u"AB ", -1},  // a prefix comes first
      {u"", u"", 0},
      {u"äöü", u"ÄÖÜ", 0},
      {u"straße", u"STRASSE", 1},  // one unit maps to one unit: ß stays ß (U+00DF > 'S')
      {u"ǆ", u"Ǆ", 0},            // the title-case letter's upper case
      {u"ω", u"Ω", 0},
      {u"\U00010428", u"\U00010400", 1},  // surrogate pairs are left as they are
      {u"a", u"[", -1},  // upper-cased first: 'A' (0x41) is below '[' (0x5B), 'a' is not
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CompareUniNoCase(c.a, c.b), c.result);
    // Swapping the arguments must negate the result exactly, so the function returns -1, 0 or 1
    // and not just any signed difference.
    EXPECT_EQ(CompareUniNoCase(c.b, c.a), -c.result);
  }
}

class LiteCollationTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // Must be set before the registration below, which picks the text encoding from it.
    db.Link.AnsiText = GetParam();  // false: UTF-16 registration, true: UTF-8
    collations = std::make_unique<TSQLiteCollationManager>(&db.Link);
    collations->RegisterDefaultCollations();
    ASSERT_EQ(db.Exec("create table n(name); insert into n values ('Abe'), ('abc'), ('ABD'), "
                      "('ärger'), ('Zeta'), ('Ärmel')"),
              SQLITE_OK);
  }
  // The manager holds a pointer into db, so it goes first.
  void TearDown() override { collations.reset(); }

  // The inner select sorts and group_concat joins the rows as they arrive. The collation name is
  // spliced in unquoted, so it must be a plain identifier.
  std::string Ordered(const std::string& collation) {
    return db.Query("select group_concat(name, ',') from (select name from n order by name "
                    "collate " + collation + ")")
        ->Text;
  }

  TMemoryDatabase db;
  std::unique_ptr<TSQLiteCollationManager> collations;
};

TEST_P(LiteCollationTest, OrdersAndComparesWithoutCase) {
  EXPECT_EQ(collations->Count(), 1);
  EXPECT_EQ(collations->FindCollation("UniNoCase")->GetTextEncoding(),
            GetParam() ? SQLITE_UTF8 : SQLITE_UTF16);
  // Compared as ABC, ABD, ABE, ZETA, ÄRGER, ÄRMEL: Ä (U+00C4) lies above Z, so the umlauts come
  // last.
  EXPECT_EQ(Ordered("UniNoCase"), "abc,ABD,Abe,Zeta,ärger,Ärmel");
  EXPECT_EQ(Ordered("binary"), "ABD,Abe,Zeta,abc,Ärmel,ärger");
  EXPECT_EQ(db.Query("select 'abc' = 'ABC' collate UniNoCase")->Int, 1);
  EXPECT_EQ(db.Query("select 'ärger' = 'ÄRGER' collate UniNoCase")->Int, 1);
  EXPECT_EQ(db.Query("select 'abc' < 'ABD' collate UniNoCase")->Int, 1);
  EXPECT_EQ(db.Query("select count(*) from n where name = 'ABE' collate UniNoCase")->Int, 1);
  // An index in the collation.
  ASSERT_EQ(db.Exec("create index n_name on n(name collate UniNoCase)"), SQLITE_OK);
  EXPECT_EQ(db.Query("select count(distinct name collate UniNoCase) from n")->Int, 6);
  ASSERT_EQ(db.Exec("create table u(k text collate UniNoCase unique)"), SQLITE_OK);
  ASSERT_EQ(db.Exec("insert into u values ('Key')"), SQLITE_OK);
  std::string error;
  // The unique index takes over the column's collation, so 'KEY' collides with the stored 'Key'.
  EXPECT_EQ(db.Exec("insert into u values ('KEY')", &error), SQLITE_CONSTRAINT) << error;
}

TEST_P(LiteCollationTest, ReplacingAndRemoving) {
  collations->RegisterCollation("Reverse", [](std::u16string_view a, std::u16string_view b) {
    return a < b ? 1 : (a == b ? 0 : -1);
  });
  // The exact mirror of the binary order, since the callback swaps the signs.
  EXPECT_EQ(Ordered("Reverse"), "ärger,Ärmel,abc,Zeta,Abe,ABD");
  // The same name replaces; another case of the name is another collation for the list.
  collations->RegisterCollation("Reverse", [](std::u16string_view a, std::u16string_view b) {
    return a < b ? -1 : (a == b ? 0 : 1);
  });
  EXPECT_EQ(collations->Count(), 2);
  EXPECT_EQ(Ordered("Reverse"), "ABD,Abe,Zeta,abc,Ärmel,ärger");
  EXPECT_EQ(collations->FindCollation("reverse"), nullptr);

  collations->UnregisterDefaultCollations();
  EXPECT_EQ(collations->FindCollation("UniNoCase"), nullptr);
  // A failed query comes back as a value with Type -1 and SQLite's message in Text.
  auto v = db.Query("select name from n order by name collate UniNoCase");
  EXPECT_EQ(v->Type, -1);
  EXPECT_EQ(v->Text, "no such collation sequence: UniNoCase");
  collations->RegisterDefaultCollations();
  EXPECT_EQ(Ordered("UniNoCase"), "abc,ABD,Abe,Zeta,ärger,Ärmel");
}

TEST_P(LiteCollationTest, FailedRegistrationIsAnErrorAndKeepsTheOldCollation) {
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db.Db(), "select name from n order by name collate UniNoCase", -1,
                               &stmt, nullptr),
            SQLITE_OK);
  // Stopping on a row keeps the statement active, and SQLite answers SQLITE_BUSY to changing a
  // collation meanwhile.
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  try {
    collations->RegisterCollation("UniNoCase",
                                  [](std::u16string_view, std::u16string_view) { return 0; });
    FAIL();
  } catch (const ESQLiteError& e) {
    EXPECT_EQ(e.ErrorCode, SQLITE_BUSY);
  }
  EXPECT_THROW(collations->UnregisterDefaultCollations(), ESQLiteError);
  EXPECT_EQ(collations->Count(), 1);
  // Freed from the list while the statement runs: kept alive for it.
  collations->UnregisterAll();
  while (sqlite3_step(stmt) == SQLITE_ROW) {
  }
  // An unfinalized statement would keep the connection from closing fully.
  sqlite3_finalize(stmt);
  EXPECT_EQ(collations->Count(), 0);
}

// Over letters, digits and blanks SQLite's NOCASE folds the same pairs: both orders agree.
TEST_P(LiteCollationTest, AgreesWithNoCaseOnASCIILettersAndDigits) {
  ASSERT_EQ(db.Exec("create table r(s)"), SQLITE_OK);
  // NOCASE folds to lower case, UniNoCase to upper. A character between 'Z' and 'a', such as '[',
  // would sort differently under the two, so none is included. Without a quote, values also fit
  // straight into the SQL literal.
  const std::string alphabet = "aAbBzZyY019 ";
  // A fixed seed gives the same 300 values on each run. The first has length 12345 % 6 = 3 and
  // starts with alphabet[8], '0'.
  uint32_t seed = 12345;
  for (int i = 0; i < 300; ++i) {
    std::string value;
    int length = static_cast<int>(seed % 6);
    for (int k = 0; k < length; ++k) {
      seed = seed * 1103515245u + 12345u;
      value += alphabet[(seed >> 16) % alphabet.size()];
    }
    // Needed for empty values: with length 0 the inner loop leaves the seed alone, and every later
    // value would be empty too.
    seed = seed * 1103515245u + 12345u;
    ASSERT_EQ(db.Exec("insert into r values ('" + value + "')"), SQLITE_OK);
  }
  // The second key, s, breaks ties in binary order; otherwise values such as 'ab' and 'AB' could
  // come out in either order.
  auto order = [&](const char* collation) {
    return db.Query(std::string("select group_concat(s, '|') from (select s from r order by s "
                                "collate ") + collation + ", s)")
        ->Text;
  };
  EXPECT_EQ(order("UniNoCase"), order("NOCASE"));
  // The self-join counts equal pairs, checking equality apart from sorting.
  EXPECT_EQ(db.Query("select count(*) from r a join r b on a.s = b.s collate UniNoCase")->Int,
            db.Query("select count(*) from r a join r b on a.s = b.s collate NOCASE")->Int);
}

INSTANTIATE_TEST_SUITE_P(TextModes, LiteCollationTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Utf8" : "Utf16"; });

}  // namespace
}  // namespace travo

/*
 * Checks the SQL text and parameter lists that TDASQLGenerator builds for a record set over an
 * in-memory database. TFixture opens a query, reads its one row into a new and an old buffer, and
 * hands both to the generator through TTestService. Tests then alter a buffer or a property and
 * call GenerateSQL, which returns the statement and refills the parameter list. Reusing one
 * fixture makes the order of steps inside a test matter, since earlier changes stay in force.
 */
#include "access/DASQLGenerator.h"

#include <gtest/gtest.h>

#include "tests/access/TestProvider.h"

namespace travo {
namespace {

using namespace testprov;

// The owner's side: the current row's buffers and the record set's SQL texts.
class TTestService : public TSQLGeneratorService {
 public:
  // The service only lends out these buffers; TFixture owns them and has to outlive their use.
  uint8_t* GetNewRecBuf() override { return NewBuf; }
  uint8_t* GetOldRecBuf() override { return OldBuf; }
  // Both texts are read from the command at the time of the call, so a later change to UserSQL
  // shows at once. RecordSet must be set before either is called.
  std::string GetSQL() override { return RecordSet->GetCommand()->UserSQL; }
  std::string GetFinalSQL() override { return RecordSet->GetCommand()->NativeSQL; }

  TCRRecordSet* RecordSet = nullptr;
  uint8_t* NewBuf = nullptr;
  uint8_t* OldBuf = nullptr;
};

// The factory takes no arguments, so the service starts with null pointers and has to be wired up
// after the generator exists.
std::unique_ptr<TSQLGeneratorService> NewTestService() { return std::make_unique<TTestService>(); }

// Members are destroyed in reverse order, so the generator goes before the buffers and record set
// it uses, and the record set before its connection. Keep that order when adding fields.
struct TFixture {
  std::shared_ptr<TMemDatabase> Db = std::make_shared<TMemDatabase>();
  std::unique_ptr<TTestConnection> Conn;
  std::unique_ptr<TCRRecordSet> Rs;
  std::vector<uint8_t> NewRec, OldRec;
  std::unique_ptr<TDASQLGenerator> Gen;

  // The column names cover the quoting cases: a space, an embedded quote, and plain names that
  // need none. Passing false for identity leaves ID without its identity mark, which forces the
  // generator to find the row by other fields.
  explicit TFixture(const std::string& sql, bool identity = true) {
    Db->AddTable("order items", {{"ID", dkInteger, 0, 0, 0, true, identity},
                                 {"unit price", dkFloat},
                                 {"a\"b", dkVarChar, 10},
                                 {"NOTE", dkText}});
    Db->Find("order items")->Rows.push_back(
        {Variant(7), Variant(2.5), Variant("x"), Variant("memo")});
    Db->AddTable("other", {{"K", dkInteger}});
    Conn = CreateConnection<TTestConnection>(Db);
    Conn->Connect("");
    Rs = CreateRecordSetFor(*Conn);
    Rs->SetSQL(sql);
    // The SQL has to be set before opening, and the buffer has to be sized from RecordSize before
    // GetNextRecord writes into it.
    Rs->Open();
    NewRec.resize(static_cast<size_t>(Rs->RecordSize));
    Rs->GetNextRecord(NewRec.data());
    // Old and new start out identical, so the row counts as unchanged until Set or SetOld touches
    // one side.
    OldRec = NewRec;
    Gen = std::make_unique<TDASQLGenerator>(Rs.get(), NewTestService);
    auto& service = static_cast<TTestService&>(Gen->GetService());
    service.RecordSet = Rs.get();
    // These raw pointers hold only as long as the vectors are not resized.
    service.NewBuf = NewRec.data();
    service.OldBuf = OldRec.data();
  }
  // Fields are counted from 0 in column order, so 1 is "unit price". Set changes the new row and
  // SetOld the old one.
  void Set(int field, const Variant& v) {
    Rs->PutFieldAsVariant(*Rs->FieldDescs->Items(field), NewRec.data(), v);
  }
  void SetOld(int field, const Variant& v) {
    Rs->PutFieldAsVariant(*Rs->FieldDescs->Items(field), OldRec.data(), v);
  }
};

std::vector<std::string> Names(const TDAParamsInfo& info) {
  std::vector<std::string> names;
  for (int i = 0; i < info.Count(); ++i) names.push_back(info.Items(i).ParamName);
  return names;
}

TEST(DASQLGenerator, StatementsOfOneRow) {
  TFixture f("SELECT * FROM \"order items\"");
  TDAParamsInfo params;
  // ID is missing from the column list because it is the identity column. The name a"b is quoted
  // with its inner quote doubled, while NOTE needs no quotes.
  EXPECT_EQ(f.Gen->GenerateSQL(params, skInsert),
            "INSERT INTO \"order items\"\r\n  (\"unit price\", \"a\"\"b\", NOTE)\r\nVALUES\r\n"
            "  (?, ?, ?)");
  EXPECT_EQ(Names(params), (std::vector<std::string>{"\"unit price\"", "\"a\"\"b\"", "NOTE"}));
  ASSERT_EQ(params.Count(), 3);
  for (int i = 0; i < params.Count(); ++i) {
    const TDAParamInfo& p = params.Items(i);
    // Positions count from 1 within the part that Part points to, not within the whole statement,
    // hence the -1 when indexing. The end lies one past the single question mark.
    EXPECT_EQ(p.Part, &f.Gen->ValuesSQL);
    EXPECT_EQ((*p.Part)[static_cast<size_t>(p.StartPosition - 1)], '?');
    EXPECT_EQ(p.EndPosition, p.StartPosition + 1);
    EXPECT_EQ(p.ParamDirection, 1);
  }

  EXPECT_EQ(f.Gen->GenerateSQL(params, skUpdate),
            "UPDATE \"order items\"\r\nSET\r\n  \"unit price\" = ?, \"a\"\"b\" = ?, NOTE = ?\r\n"
            "WHERE\r\n  ID = ?");
  // The key parameter comes last because WHERE follows SET. Its Old_ prefix and IsOld mark a value
  // taken from the row as it was before the edit.
  EXPECT_EQ(Names(params).back(), "Old_ID");
  EXPECT_TRUE(params.Items(3).IsOld);

  EXPECT_EQ(f.Gen->GenerateSQL(params, skDelete),
            "DELETE FROM \"order items\"\r\nWHERE\r\n  ID = ?");
  EXPECT_EQ(Names(params), std::vector<std::string>{"Old_ID"});

  // The third argument only enters the parameter name, turning Old_ID into P_3_Old_ID; the
  // statement stays the same.
  EXPECT_EQ(f.Gen->GenerateSQL(params, skDelete, 3),
            "DELETE FROM \"order items\"\r\nWHERE\r\n  ID = ?");
  EXPECT_EQ(Names(params), std::vector<std::string>{"P_3_Old_ID"});

  EXPECT_EQ(f.Gen->GenerateSQL(params, skRefresh),
            "SELECT \"unit price\" AS _1, \"a\"\"b\" AS _2, NOTE AS _3 FROM \"order items\"\r\n"
            "WHERE\r\n  ID = ?");
  EXPECT_EQ(Names(params), std::vector<std::string>{"ID"});
  // An alias is an underscore and the field index, so _2 leads back to a"b. Without digits after
  // the underscore the answer is -1.
  EXPECT_EQ(f.Gen->AliasToFieldIndex("_2"), 2);
  EXPECT_EQ(f.Gen->AliasToFieldIndex("_"), -1);
  EXPECT_EQ(f.Gen->AliasToFieldIndex("_x"), -1);

  EXPECT_EQ(f.Gen->GenerateSQL(params, skRecCount),
            "SELECT COUNT(*) FROM (SELECT * FROM \"order items\")");
  // A lock yields an empty statement here, whereas a kind the generator does not know, such as 6,
  // raises an exception.
  EXPECT_EQ(f.Gen->GenerateSQL(params, skLock), "");
  EXPECT_THROW(f.Gen->GenerateSQL(params, 6), Exception);

  // Every identifier quoted with pkQuoteNames.
  f.Rs->GetCommand()->SetProp(pkQuoteNames, true);
  EXPECT_EQ(f.Gen->GenerateSQL(params, skDelete),
            "DELETE FROM \"order items\"\r\nWHERE\r\n  \"ID\" = ?");
  EXPECT_EQ(Names(params), std::vector<std::string>{"Old_\"ID\""});
}

TEST(DASQLGenerator, RestrictedFormsNullKeysAndFallbacks) {
  TFixture f("SELECT * FROM \"order items\"");
  TDAParamsInfo params;
  // Nothing changed: no UPDATE.
  EXPECT_EQ(f.Gen->GenerateSQL(params, skUpdate, -1, true), "");
  f.Set(1, 9.75);
  // Only the field whose new value differs from the old one is set: 9.75 against 2.5.
  EXPECT_EQ(f.Gen->GenerateSQL(params, skUpdate, -1, true),
            "UPDATE \"order items\"\r\nSET\r\n  \"unit price\" = ?\r\nWHERE\r\n  ID = ?");
  // A null old key value: IS NULL and no parameter.
  f.SetOld(0, Variant::Null());
  // In SQL a comparison with = never matches a null, so a parameter here would find no row.
  EXPECT_EQ(f.Gen->GenerateSQL(params, skDelete),
            "DELETE FROM \"order items\"\r\nWHERE\r\n  ID IS NULL");
  EXPECT_EQ(params.Count(), 0);
  // Null new values are left out of a restricted INSERT.
  f.Set(2, Variant::Null());
  EXPECT_EQ(f.Gen->GenerateSQL(params, skInsert, -1, true),
            "INSERT INTO \"order items\"\r\n  (\"unit price\", NOTE)\r\nVALUES\r\n  (?, ?)");

  // No key fields and no identity field: every non-blob data field.
  TFixture g("SELECT * FROM \"order items\"", false);
  // NOTE is left out as a text blob, and the other three fields together have to identify the row.
  EXPECT_EQ(g.Gen->GenerateSQL(params, skDelete),
            "DELETE FROM \"order items\"\r\nWHERE\r\n  ID = ? AND \"unit price\" = ? AND "
            "\"a\"\"b\" = ?");
  // pkKeyFields wins.
  g.Rs->SetProp(pkKeyFields, "a\"b");
  // The key field is given by its bare name, and the generator adds the quoting itself.
  EXPECT_EQ(g.Gen->GenerateSQL(params, skDelete),
            "DELETE FROM \"order items\"\r\nWHERE\r\n  \"a\"\"b\" = ?");
}

TEST(DASQLGenerator, RefreshByStatementAndQuick) {
  TFixture f("SELECT * FROM \"order items\" o, other WHERE o.ID = 7");
  TDAParamsInfo params;
  f.Rs->SetProp(81, true);
  const std::string sql = f.Gen->GenerateSQL(params, skRefresh);
  // The parentheses keep the user's condition whole: if it held an OR, the added AND would
  // otherwise bind to its last term only.
  EXPECT_EQ(sql, "SELECT * FROM \"order items\" o, other WHERE (o.ID = 7) AND o.ID = ? ");
  ASSERT_EQ(params.Count(), 1);
  // For this form the position counts from the start of the whole statement.
  EXPECT_EQ(sql[static_cast<size_t>(params.Items(0).StartPosition - 1)], '?');
  EXPECT_EQ(f.Gen->GenerateSQL(params, skRefreshQuick),
            "SELECT o.\"unit price\", o.\"a\"\"b\", o.NOTE FROM \"order items\" o, other WHERE "
            "o.ID = 7 ORDER BY o.\"unit price\", o.\"a\"\"b\", o.NOTE");
}

TEST(DASQLGenerator, OtherStatementsAndErrors) {
  TFixture f("SELECT * FROM \"order items\"");
  EXPECT_EQ(f.Gen->GenerateTableSQL("t", "  a, b "), "SELECT * FROM t\r\nORDER BY a, b\r\n");
  // The order text is trimmed first, so one of blanks alone gives no ORDER BY clause.
  EXPECT_EQ(f.Gen->GenerateTableSQL("t", "   "), "SELECT * FROM t\r\n");
  EXPECT_EQ(f.Gen->GenerateSelectValuesSQL("1, 2"), "SELECT 1, 2");
  EXPECT_EQ(f.Gen->GenerateEmptyTableSQL("t"), "DELETE FROM t");
  // The condition is false for every row, so the query yields its columns but no data.
  EXPECT_EQ(f.Gen->GenerateNoRowsSQL(), "SELECT * FROM \"order items\"\r\nWHERE 1=0 ");
  auto copy = f.Gen->CreateCopy();
  EXPECT_EQ(copy->GenerateSelectValuesSQL("x"), "SELECT x");

  auto& service = static_cast<TTestService&>(f.Gen->GetService());
  f.Rs->GetCommand()->UserSQL.clear();
  try {
    f.Gen->GenerateRecCountSQL(true);
    // Reached only if nothing was thrown. The exception is caught by hand because its message is
    // checked as well.
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message, "No SQL statement provided");
  }
  (void)service;
  // No data fields and no keys.
  TFixture g("SELECT * FROM \"order items\", other", false);
  // With no field left to build a condition from, the generator raises an error instead of
  // producing a DELETE without WHERE, which would empty the table.
  g.Rs->SetProp(pkUpdatingTable, "other");
  TDAParamsInfo params;
  try {
    g.Gen->GenerateSQL(params, skDelete);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message, "Key fields not found");
  }
}

}  // namespace
}  // namespace travo

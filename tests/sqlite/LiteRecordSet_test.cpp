#include "sqlite/LiteRecordSet.h"

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "foundation/CRTimeStamp.h"
#include "foundation/MemBlob.h"
#include "platform/SysUtils.h"
#include "sqlite/LiteCallVirtual.h"
#include "tests/sqlite/SQLiteTestSupport.h"

namespace travo {
namespace {

using namespace testing;

TEST(SQLiteRecordSet, TypedColumnsWithTheirOrigins) {
  auto c = OpenMemory();
  c->ExecSQL(
      "CREATE TABLE \"It's \"\"x\"\"\"(id INTEGER PRIMARY KEY, name VARCHAR(40) NOT NULL, "
      "price NUMERIC(10,2), note TEXT, pic BLOB, born DATE, seen DATETIME, flag BOOL, "
      "big VARCHAR(9000), c CHAR(3), raw, at TIME)");
  c->ExecSQL(
      "INSERT INTO \"It's \"\"x\"\"\" VALUES (1, 'Ann', 12.5, 'memo', X'00FF', '2024-01-02', "
      "'2024-01-02 03:04:05.5', 1, 'long', 'abc', 7, '10:11:12')");
  auto rs = Query(*c, "SELECT id, name AS who, price, note, pic, born, seen, flag, big, c, raw, "
                      "at, 1 + 1 AS expr, 'txt' AS lit FROM \"It's \"\"x\"\"\"");
  rs->Open();
  struct Case {
    const char* name;
    TDataKind kind;
    uint16_t dbType;
    uint16_t length;
    const char* actual;
  } cases[] = {
      {"id", dkInteger, ltInteger, 0, "id"},     {"who", dkVarChar, ltVarChar, 160, "name"},
      {"price", dkFloat, ltNumeric, 10, "price"}, {"note", dkText, ltText, 0, "note"},
      {"pic", dkBlob, ltBLOB, 0, "pic"},          {"born", dkDate, ltDate, 0, "born"},
      {"seen", dkTimeStamp, ltDateTime, 0, "seen"}, {"flag", dkBoolean, ltBool, 0, "flag"},
      {"big", dkText, ltVarChar, 0, "big"},       {"c", dkVarChar, ltChar, 12, "c"},
      {"raw", dkText, ltUnknown, 0, "raw"},       {"at", dkTimeStampTime, ltTime, 0, "at"},
      {"expr", dkInteger, ltInteger, 0, "expr"},           {"lit", dkText, 0, 0, "lit"},
  };
  ASSERT_EQ(rs->FieldDescs->Count(), static_cast<int>(std::size(cases)));
  for (int i = 0; i < rs->FieldDescs->Count(); ++i) {
    const Case& k = cases[i];
    const TCRFieldDesc* f = rs->CRField(i);
    EXPECT_EQ(f->Name, k.name);
    EXPECT_EQ(f->DataType, k.kind) << k.name;
    if (k.dbType) {
      EXPECT_EQ(f->DBType, k.dbType) << k.name;
    }
    if (k.kind == dkVarChar) {
      EXPECT_EQ(f->Length, k.length) << k.name;
    }
    EXPECT_EQ(f->ActualName, k.actual);
    const bool fromTable = i < 12;
    EXPECT_EQ(f->TableInfo != nullptr, fromTable) << k.name;
    if (fromTable) {
      EXPECT_EQ(f->TableInfo->GetTableName(), "main.\"It's \"\"x\"\"\"");
    }
  }
  EXPECT_TRUE(rs->CRField(0)->IsKey);
  EXPECT_TRUE(rs->CRField(0)->IsAutoIncrement);
  EXPECT_TRUE(rs->CRField(1)->Required);
  EXPECT_TRUE(rs->CRField(9)->Fixed);
  auto rows = Rows(*rs);
  ASSERT_EQ(rows.size(), 1u);
  const auto& r = rows[0];
  EXPECT_EQ(r[0].AsInteger(), 1);
  EXPECT_EQ(r[1].AsString(), "Ann");
  EXPECT_DOUBLE_EQ(r[2].AsDouble(), 12.5);
  EXPECT_EQ(r[3].AsString(), "memo");
  EXPECT_EQ(VarArrayToBytes(r[4]), (TBytes{0x00, 0xFF}));
  EXPECT_EQ(r[5].AsDateTime(), EncodeDate(2024, 1, 2));
  const TSQLTimeStamp seen = VarToSQLTimeStamp(r[6]);
  EXPECT_EQ(seen, (TSQLTimeStamp{2024, 1, 2, 3, 4, 5, 500000}));
  EXPECT_TRUE(r[7].AsBoolean());
  EXPECT_EQ(r[9].AsString(), "abc");
  EXPECT_EQ(r[10].AsString(), "7");
  EXPECT_EQ(FormatDateTime("hh:nn:ss", r[11].AsDateTime()), "10:11:12");
  EXPECT_EQ(r[12].AsInteger(), 2);
  // The statement's one table is the updating table; its INTEGER PRIMARY KEY is the identity.
  ASSERT_NE(rs->GetIdentityField(), nullptr);
  EXPECT_EQ(rs->GetIdentityField()->Name, "id");
}

TEST(SQLiteRecordSet, MappingChoices) {
  auto c = OpenMemory();
  c->ExecSQL("CREATE TABLE t(a VARCHAR(300), b NUMERIC(40,10), d NUMERIC(20,6), x INT, "
             "PRIMARY KEY (x, a))");
  c->ExecSQL("INSERT INTO t VALUES ('s', 1.5, 2.25, 3)");
  auto kinds = [&](std::function<void(TCRRecordSet&)> setup) {
    auto rs = Query(*c, "SELECT a, b, d, x, NULL AS e FROM t", setup);
    rs->Open();
    std::vector<std::pair<TDataKind, int>> out;
    for (int i = 0; i < rs->FieldDescs->Count(); ++i)
      out.emplace_back(rs->CRField(i)->DataType, rs->CRField(i)->Length);
    EXPECT_FALSE(rs->CRField(3)->IsAutoIncrement);  // part of a two-column key
    return out;
  };
  auto plain = kinds([](TCRRecordSet& r) { r.SetProp(pkKeepLongStrings, false); });
  EXPECT_EQ(plain[0].first, dkText);
  EXPECT_EQ(plain[1].first, dkFloat);
  auto keep = kinds([](TCRRecordSet& r) { r.SetProp(pkKeepLongStrings, true); });
  EXPECT_EQ(keep[0], std::make_pair(dkVarChar, 1200));
  auto bcd = kinds([](TCRRecordSet& r) { r.GetCommand()->SetProp(pkNumericAsBCD, true); });
  EXPECT_EQ(bcd[1], std::make_pair(dkFMTBCD, 32));
  auto currency =
      kinds([](TCRRecordSet& r) { r.GetCommand()->SetProp(pkNumericAsCurrency, true); });
  EXPECT_EQ(currency[2], std::make_pair(dkBCD, 18));
  auto unknown = kinds([](TCRRecordSet& r) { r.SetProp(pkUnknownLengthAsString, true); });
  EXPECT_EQ(unknown[4], std::make_pair(dkVarChar, 8192));
  c->SetProp(pkUseUnicode, true);
  c->Disconnect();
  c->Connect("");
  c->ExecSQL("CREATE TABLE t(a VARCHAR(300), b NUMERIC(40,10), d NUMERIC(20,6), x INT, "
             "PRIMARY KEY (x, a))");
  c->ExecSQL("INSERT INTO t VALUES ('\xE2\x82\xAC', 1.5, 2.25, 3)");
  auto wide = kinds([](TCRRecordSet& r) { r.SetProp(pkKeepLongStrings, true); });
  EXPECT_EQ(wide[0], std::make_pair(dkWVarChar, 300));
  auto rs = Query(*c, "SELECT a FROM t");
  rs->Open();
  EXPECT_EQ(Rows(*rs)[0][0].AsUString(), u"\u20AC");
}

TEST(SQLiteRecordSet, FetchesInBlocks) {
  auto c = OpenMemory();
  c->ExecSQL("CREATE TABLE t(i INTEGER)");
  c->ExecSQL("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 60) "
             "INSERT INTO t SELECT i FROM n");
  auto rs = Query(*c, "SELECT i FROM t ORDER BY i");
  rs->Open();
  auto* cmd = static_cast<TSQLiteCommand*>(rs->GetCommand());
  std::vector<int> blocks{rs->RowsFetched};
  EXPECT_NE(cmd->GetCursorState(), cuFetched);
  while (rs->FetchMore(false)) blocks.push_back(rs->RowsFetched);
  EXPECT_EQ(blocks, (std::vector<int>{25, 25, 10}));
  EXPECT_EQ(rs->RecordCount, 60);
  auto rows = Rows(*rs);
  ASSERT_EQ(rows.size(), 60u);
  EXPECT_EQ(rows.back()[0].AsInteger(), 60);
  // Reopened, the statement runs again from its first row.
  rs->Close();
  rs->SetProp(pkFetchAll, true);
  rs->Open();
  EXPECT_EQ(rs->RecordCount, 60);
  // Read to its end, the statement is released.
  EXPECT_FALSE(cmd->GetPrepared());
  // An empty result.
  auto none = Query(*c, "SELECT i FROM t WHERE i < 0");
  none->Open();
  EXPECT_EQ(none->RecordCount, 0);
  EXPECT_TRUE(Rows(*none).empty());
  // A statement without rows cannot be opened.
  auto ddl = Query(*c, "CREATE TABLE u(x)");
  try {
    ddl->Open();
    FAIL() << "opened";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), SNotRows);
  }
}

TEST(SQLiteRecordSet, ParametersAndIdentityOfTheUpdatingTable) {
  auto c = OpenMemory();
  c->ExecSQL("CREATE TABLE p(id INTEGER PRIMARY KEY, n TEXT)");
  c->ExecSQL("INSERT INTO p(n) VALUES ('a'), ('b'), ('c')");
  auto rs = Query(*c, "SELECT rowid AS r, n FROM p WHERE id >= :low");
  rs->GetCommand()->Params[0]->SetValue(int32_t{2});
  rs->SetProp(pkUpdatingTable, std::string("p"));
  rs->Open();
  auto rows = Rows(*rs);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1][1].AsString(), "c");
  ASSERT_NE(rs->GetIdentityField(), nullptr);
  EXPECT_EQ(rs->GetIdentityField()->Name, "r");
}

TEST(SQLiteRecordSet, ValuesAsSQLTextAndTypesFromData) {
  auto c = OpenMemory();
  c->ExecSQL("CREATE TABLE t(k INTEGER, v)");
  c->ExecSQL("INSERT INTO t VALUES (1, X'01AB'), (2, 'O''Brien'), (3, NULL), (4, 2.5), (5, 7)");
  auto rs = Query(*c, "SELECT v FROM t ORDER BY k", [](TCRRecordSet& r) {
    r.SetProp(pkFetchAsSQLText, true);
    r.SetProp(pkFetchAll, true);
  });
  rs->Open();
  EXPECT_EQ(rs->CRField(0)->DataType, dkWText);
  std::vector<std::string> texts;
  for (auto& row : Rows(*rs)) {
    EXPECT_FALSE(row[0].IsNull());
    texts.push_back(row[0].AsString());
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"X'01AB'", "'O''Brien'", "NULL", "2.5", "7"}));
  // Each text is SQLite's own literal of the value.
  for (size_t i = 0; i < texts.size(); ++i)
    EXPECT_EQ(Raw(*c, "SELECT quote(v) = quote(" + texts[i] + ") FROM t WHERE k = " +
                          std::to_string(i + 1)),
              "1");

  auto detect = Query(*c, "SELECT CASE WHEN k > 2 THEN k END AS late FROM t ORDER BY k",
                      [](TCRRecordSet& r) { r.SetProp(pkDetectTypesFromData, true); });
  detect->Open();
  EXPECT_EQ(detect->CRField(0)->DBType, ltInteger);
  auto values = Rows(*detect);
  ASSERT_EQ(values.size(), 5u);  // read from the first row after the detection
  EXPECT_TRUE(values[0][0].IsNull());
  EXPECT_EQ(values[2][0].AsInteger(), 3);
}

// With pkValuesAsStored every value of a column without a typed origin keeps its storage
// class, whatever the first row or the first arm of a compound statement held; without it the
// column takes one kind.
TEST(SQLiteRecordSet, ValuesAsStoredKeepTheirStorageClass) {
  auto c = OpenMemory();
  c->ExecSQL("CREATE TABLE t(k INTEGER, r REAL, v)");
  c->ExecSQL("INSERT INTO t VALUES (9007199254740993, 0.1, NULL), (2, 2.75, 'text')");
  const std::string sql =
      "SELECT k, r, coalesce(v, 1.5) AS e FROM t UNION ALL SELECT 10000000000, 'a', X'01AB'";
  for (bool stored : {false, true}) {
    SCOPED_TRACE(stored);
    auto rs = Query(*c, sql, [stored](TCRRecordSet& r) {
      r.SetProp(pkValuesAsStored, stored);
      r.SetProp(pkFetchAll, true);
    });
    rs->Open();
    auto rows = Rows(*rs);
    ASSERT_EQ(rows.size(), 3u);
    if (!stored) {
      EXPECT_EQ(rs->CRField(0)->DataType, dkInteger);  // the declared INTEGER, 32 bits
      EXPECT_EQ(rows[2][0].AsInt64(), 1410065408);
      continue;
    }
    for (int i = 0; i < 3; ++i) EXPECT_EQ(rs->CRField(i)->DataType, dkVariant);
    EXPECT_EQ(rows[0][0].VType(), varInt64);
    EXPECT_EQ(rows[0][0].AsInt64(), 9007199254740993);
    EXPECT_EQ(rows[2][0].AsInt64(), 10000000000);
    EXPECT_EQ(rows[0][1].VType(), varDouble);
    EXPECT_EQ(rows[0][1].AsDouble(), 0.1);
    EXPECT_EQ(rows[2][1].AsString(), "a");
    EXPECT_EQ(rows[0][2].AsDouble(), 1.5);
    EXPECT_EQ(rows[1][2].AsString(), "text");
    EXPECT_EQ(VarArrayToBytes(rows[2][2]), (TBytes{0x01, 0xAB}));
  }
}

// Counts its calls: how many times a statement calling it per row has run.
void Tick(sqlite3_context* context, int, sqlite3_value**) {
  int* calls = static_cast<int*>(sqlite3_user_data(context));
  sqlite3_result_int(context, ++*calls);
}

TEST(SQLiteRecordSet, TypesFromDataRunTheStatementOnce) {
  auto c = OpenMemory();
  int calls = 0;
  ASSERT_EQ(sqlite3_create_function(c->GetAPI().DatabaseHandle, "tick", 0, SQLITE_UTF8, &calls,
                                    Tick, nullptr, nullptr),
            SQLITE_OK);
  c->ExecSQL("CREATE TABLE t(k INTEGER)");
  c->ExecSQL("INSERT INTO t VALUES (1), (2), (3)");
  const std::string aggregate = "SELECT COUNT(*) AS n, SUM(k * 0 + tick()) AS s FROM t";
  auto detecting = [](bool onExecute) {
    return [onExecute](TCRRecordSet& r) {
      r.SetProp(pkDetectTypesFromData, true);
      r.SetProp(pkDetectTypesOnExecute, onExecute);
      r.SetProp(pkFetchAll, true);
    };
  };
  struct Case {
    bool prepare;
    bool onExecute;
    int callsAfterPrepare;  // the detection's own run, when it has one
  } cases[] = {{true, false, 3}, {true, true, 0}, {false, false, 0}, {false, true, 0}};
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.prepare) + std::to_string(k.onExecute));
    calls = 0;
    auto rs = Query(*c, aggregate, detecting(k.onExecute));
    if (k.prepare) rs->Prepare();
    EXPECT_EQ(calls, k.callsAfterPrepare);
    if (k.prepare && !k.onExecute) {
      EXPECT_EQ(rs->CRField(0)->DBType, ltInteger);  // described before it runs
      EXPECT_EQ(rs->CRField(1)->DBType, ltInteger);
    }
    rs->Open();
    EXPECT_EQ(calls, k.callsAfterPrepare + 3);
    EXPECT_EQ(rs->CRField(0)->DBType, ltInteger);
    EXPECT_EQ(rs->CRField(1)->DBType, ltInteger);
    auto rows = Rows(*rs);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0].AsInteger(), 3);
    EXPECT_EQ(rows[0][1].AsInteger(), 3 * k.callsAfterPrepare + 6);  // the values of the run read
  }

  // Kinds as a detection of its own run finds them: a NULL in the first row, no rows at all,
  // parameters, values of several storage classes.
  const std::vector<std::string> queries = {
      "SELECT CASE WHEN k > 2 THEN k END AS late, k || 'x' AS txt FROM t ORDER BY k",
      "SELECT k + 0.5 AS r, X'01' AS b, NULL AS z FROM t",
      "SELECT SUM(k) AS s FROM t WHERE k > 5",
      "SELECT k + 1 AS e FROM t WHERE k > 5",
      "SELECT :p AS p, k FROM t"};
  for (const std::string& sql : queries) {
    SCOPED_TRACE(sql);
    std::vector<std::vector<std::string>> kinds;
    std::vector<std::vector<std::vector<Variant>>> values;
    for (bool onExecute : {false, true}) {
      auto rs = Query(*c, sql, detecting(onExecute));
      rs->Prepare();
      if (rs->GetCommand()->Params.Count() > 0) {
        // Described again with the value, as a caller binding after the preparation does.
        rs->GetCommand()->Params[0]->SetValue(int32_t{7});
        rs->ClearFields();
        rs->InternalInitFields();
      }
      rs->Open();
      std::vector<std::string> k;
      for (int i = 0; i < rs->FieldDescs->Count(); ++i)
        k.push_back(std::to_string(rs->CRField(i)->DBType) + "/" +
                    std::to_string(rs->CRField(i)->DataType) + "/" +
                    std::to_string(rs->CRField(i)->Length));
      kinds.push_back(k);
      values.push_back(Rows(*rs));
    }
    EXPECT_EQ(kinds[0], kinds[1]);
    ASSERT_EQ(values[0].size(), values[1].size());
    for (size_t r = 0; r < values[0].size(); ++r)
      for (size_t i = 0; i < values[0][r].size(); ++i) {
        const Variant& a = values[0][r][i];
        const Variant& b = values[1][r][i];
        ASSERT_EQ(a.VType(), b.VType()) << r << "," << i;
        if (!a.IsNull() && (a.VType() & varArray) == 0) {
          EXPECT_EQ(a.AsString(), b.AsString()) << r << "," << i;
        }
      }
  }
}

TEST(SQLiteRecordSet, DateTextsThatAreNoDatesAreReported) {
  auto c = OpenMemory();
  c->ExecSQL("CREATE TABLE d(x DATE)");
  c->ExecSQL("INSERT INTO d VALUES ('2024-02-29'), (2460000.5), (1700000000), ('no date')");
  auto rs = Query(*c, "SELECT x FROM d", [](TCRRecordSet& r) { r.SetProp(pkFetchAll, true); });
  try {
    rs->Open();
    FAIL() << "opened";
  } catch (const EConvertError& e) {
    EXPECT_NE(std::string(e.what()).find("no date"), std::string::npos) << e.what();
  }
  auto good = Query(*c, "SELECT x FROM d WHERE rowid < 4");
  good->Open();
  auto rows = Rows(*good);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0][0].AsDateTime(), EncodeDate(2024, 2, 29));
  // A real number in a date column is a Julian day, an integer Unix seconds, as SQLite's date()
  // reads them.
  EXPECT_EQ(FormatDateTime("yyyy-mm-dd", rows[1][0].AsDateTime()),
            Raw(*c, "SELECT date(2460000.5)"));
  EXPECT_EQ(FormatDateTime("yyyy-mm-dd", rows[2][0].AsDateTime()),
            Raw(*c, "SELECT date(1700000000, 'unixepoch')"));
}

// Fetched memos and byte blobs are kept on the string heap, not as a blob object each; every
// reader of the record set must see the same values as through blob objects: Variants, nulls,
// copies of records, a blob asked for, a change through the data layer, a local sort.
TEST(SQLiteRecordSet, FetchedBlobValuesOnTheHeapReadAsBlobObjects) {
  auto c = OpenMemory();
  c->ExecSQL("CREATE TABLE t(k INTEGER, x TEXT, y BLOB)");
  const std::string large(100000, 'q');  // past the heap's small buffers
  c->ExecSQL("INSERT INTO t VALUES (1, 'b', X'00FF'), (2, NULL, NULL), (3, '', X''), "
             "(4, 'h\xC3\xA9llo', X'41'), (5, '" + large + "', X'0102'), (6, 'a', 7)");
  auto rs = Query(*c, "SELECT k, x, y FROM t ORDER BY k",
                  [](TCRRecordSet& r) { r.SetProp(pkFetchAll, true); });
  rs->Open();
  const TFieldDesc& x = *rs->FieldDescs->Items(1);
  const TFieldDesc& y = *rs->FieldDescs->Items(2);
  ASSERT_EQ(x.DataType, dkText);
  ASSERT_EQ(y.DataType, dkBlob);
  std::vector<uint8_t*> records;
  for (TItemHeader* item = rs->FirstItem; item != nullptr; item = item->Next)
    records.push_back(TMemData::ItemRecord(item));
  ASSERT_EQ(records.size(), 6u);
  for (uint8_t* r : records) {
    EXPECT_TRUE(IsHeapValueCell(r + x.DataOffset));
    EXPECT_TRUE(IsHeapValueCell(r + y.DataOffset));
  }
  auto text = [&](int row) {
    Variant v;
    rs->GetFieldAsVariant(x, records[static_cast<size_t>(row)], v, false);
    return v.IsNull() ? std::string("NULL") : v.AsString();
  };
  auto bytes = [&](int row) {
    Variant v;
    rs->GetFieldAsVariant(y, records[static_cast<size_t>(row)], v, false);
    if (v.IsNull()) return std::string("NULL");
    const std::span<const uint8_t> b = VarArrayBytes(v);
    return std::string(b.begin(), b.end());
  };
  const std::vector<std::string> texts = {"b", "NULL", "", "h\xC3\xA9llo", large, "a"};
  const std::vector<std::string> blobs = {std::string("\x00\xFF", 2), "NULL", "", "A",
                                          "\x01\x02", "7"};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(text(i), texts[static_cast<size_t>(i)]) << i;
    EXPECT_EQ(bytes(i), blobs[static_cast<size_t>(i)]) << i;
    EXPECT_EQ(rs->GetNull(x, records[static_cast<size_t>(i)]), i == 1) << i;
  }
  // A blob asked for holds the value and takes the value's place; NULL is an empty null blob.
  TBlob* blob = rs->GetBlob(x, records[0]);
  EXPECT_FALSE(IsHeapValueCell(records[0] + x.DataOffset));
  EXPECT_EQ(blob->GetAsString(), "b");
  EXPECT_FALSE(blob->IsNull());
  EXPECT_EQ(rs->GetBlob(x, records[0]), blob);  // the same object the second time
  EXPECT_TRUE(rs->GetBlob(x, records[1])->IsNull());
  EXPECT_EQ(rs->GetBlob(y, records[4])->GetAsString(), "\x01\x02");
  EXPECT_EQ(text(0), "b");
  EXPECT_TRUE(rs->GetNull(x, records[1]));

  // Written through the data layer: the new value, the other rows untouched.
  rs->PutFieldAsVariant(x, records[5], Variant(std::string("changed")));
  EXPECT_EQ(text(5), "changed");
  rs->SetNull(x, records[3], true);
  EXPECT_TRUE(rs->GetNull(x, records[3]));
  EXPECT_EQ(text(3), "NULL");
  EXPECT_EQ(text(4), large);

  // A record copied out (an editor's buffer, a reader's) shares the item's blob object.
  const auto rows = Rows(*rs);
  ASSERT_EQ(rows.size(), 6u);
  for (uint8_t* r : records) EXPECT_FALSE(IsHeapValueCell(r + x.DataOffset));
  EXPECT_EQ(rows[4][1].AsString(), large);
  EXPECT_TRUE(rows[3][1].IsNull());
  EXPECT_EQ(rows[5][1].AsString(), "changed");
  rs->Close();

  // A local sort compares the values as they lie (heap values and blob objects mixed).
  auto sorted = Query(*c, "SELECT k, x FROM t ORDER BY k",
                      [](TCRRecordSet& r) { r.SetProp(pkFetchAll, true); });
  sorted->Open();
  const TFieldDesc& sx = *sorted->FieldDescs->Items(1);
  TItemHeader* first = sorted->FirstItem;
  sorted->GetBlob(sx, TMemData::ItemRecord(first))->SetAsString("c");
  sorted->SetIndexFieldNames("x");
  std::vector<int64_t> order;
  for (TItemHeader* item = sorted->FirstItem; item != nullptr; item = item->Next) {
    Variant k;
    const TFieldDesc& key = *sorted->FieldDescs->Items(0);
    sorted->GetFieldAsVariant(key, TMemData::ItemRecord(item), k, false);
    order.push_back(k.AsInt64());
  }
  EXPECT_EQ(order, (std::vector<int64_t>{2, 3, 6, 1, 4, 5}));
  sorted->Close();

  // Read forward only in blocks of two, each block's values given back before the next.
  auto forward = Query(*c, "SELECT x, y FROM t ORDER BY k", [](TCRRecordSet& r) {
    r.SetProp(pkUniDirectional, true);
    r.SetProp(pkFetchRows, 2);
  });
  forward->Open();
  std::vector<std::string> read;
  for (const auto& row : Rows(*forward))
    read.push_back(row[0].IsNull() ? "NULL" : row[0].AsString());
  EXPECT_EQ(read, texts);
}

// The record set's per-column plan stores every value as the general per-kind reading does:
// NULLs, blanks, text cut inside a multi-byte character, values of another storage class, the
// widest integers; inline and string-heap text alike.
TEST(SQLiteRecordSet, ReadPlanStoresWhatTheGeneralReadingStores) {
  auto c = OpenMemory();
  c->ExecSQL("CREATE TABLE t(k INTEGER, i INTEGER, b BIGINT, r NUMERIC(10,2), m MONEY, f BOOL, "
             "s VARCHAR(1), l VARCHAR(10), d DATE, x TEXT)");
  // Lengths count four bytes a character: s holds 4 bytes inline, l 40 (on the string heap
  // unless strings are inline).
  std::string euros14;
  for (int i = 0; i < 14; ++i) euros14 += "\xE2\x82\xAC";
  c->ExecSQL(
      "INSERT INTO t VALUES "
      "(1, 2147483647, 9223372036854775807, 12.25, 1.5, 1, 'abcd', 'long text', '2024-01-02', 'm'),"
      "(2, -2147483648, -9223372036854775808, -0.5, 0, 0, '', '', '1899-12-30', ''),"
      "(3, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL),"
      "(4, 'abc', '12x', 'text', '7', 2, 'h\xC3\xA9llo', '\xE2\x82\xAC" "1234567890123456789012345678901234567890', '2000-02-29', 'z'),"
      "(7, 0, 0, 0, 0, 0, '\xE2\x82\xAC\xE2\x82\xAC', '" + euros14 + "', NULL, NULL),"
      "(5, 2.75, 1e30, 3, -1e300, 'yes', 'ab  ', ' lead and trail  ', '0001-01-01', NULL),"
      "(6, X'0102', X'', 1, 2, 0.0, X'41', X'4243', '9999-12-31', X'00')");
  const std::string sql = "SELECT k, i, b, r, m, f, s, l, d, x, k * 2 AS e FROM t ORDER BY k";
  auto render = [&](bool plan, bool inlineStrings) {
    auto rs = Query(*c, sql, [&](TCRRecordSet& r) {
      r.SetProp(pkFetchAll, true);
      r.SetProp(pkStringsInline, inlineStrings);
      r.SetProp(pkKeepLongStrings, true);
      static_cast<TSQLiteRecordSet&>(r).UseReadPlan = plan;
    });
    rs->Open();
    std::vector<TDataKind> kinds;
    for (int i = 0; i < rs->FieldDescs->Count(); ++i) kinds.push_back(rs->CRField(i)->DataType);
    return std::make_pair(kinds, RenderedRows(*rs));
  };
  for (bool inlineStrings : {false, true}) {
    const auto general = render(false, inlineStrings);
    const auto planned = render(true, inlineStrings);
    EXPECT_EQ(planned.first, general.first);
    ASSERT_EQ(planned.second.size(), 7u);
    EXPECT_EQ(planned.second, general.second) << "inline strings: " << inlineStrings;
    // Each fast path is met: both kinds of text, and integers, doubles and logicals.
    const std::vector<TDataKind>& k = planned.first;
    EXPECT_EQ(k[1], dkInteger);
    EXPECT_EQ(k[2], dkBigInt);
    EXPECT_EQ(k[3], dkFloat);
    EXPECT_EQ(k[5], dkBoolean);
    EXPECT_EQ(k[6], dkVarChar);
    EXPECT_EQ(k[7], inlineStrings ? dkVarChar : dkExtVarChar);
  }
  // The cut keeps whole characters: 'h\u00E9llo' in 4 bytes of room is 'h\u00E9l', two euro
  // signs one, fourteen of them in 40 bytes thirteen.
  const auto rows = render(true, false).second;
  EXPECT_NE(rows[3].find(":h\xC3\xA9l|"), std::string::npos) << rows[3];
  EXPECT_NE(rows[6].find(":\xE2\x82\xAC|"), std::string::npos) << rows[6];
  std::string thirteen;
  for (int i = 0; i < 13; ++i) thirteen += "\xE2\x82\xAC";
  EXPECT_NE(rows[6].find(":" + thirteen + "|"), std::string::npos) << rows[6];
}

// Integer text beyond 64 bits in a BIGINT column is a REAL in SQLite: it reads as that double,
// through the read plan and the general reading alike, never as the integer limit; the edges of
// the 64 bits stay exact integers.
TEST(SQLiteRecordSet, BigIntColumnsKeepRealsBeyond64Bits) {
  auto c = OpenMemory();
  c->ExecSQL("CREATE TABLE t(k INTEGER, b BIGINT)");
  c->ExecSQL(
      "INSERT INTO t VALUES (1, '9223372036854775807'), (2, '9223372036854775808'), "
      "(3, '-9223372036854775808'), (4, '-9223372036854775809'), (5, '99999999999999999999'), "
      "(6, NULL)");
  for (bool plan : {false, true}) {
    auto rs = Query(*c, "SELECT b FROM t ORDER BY k", [&](TCRRecordSet& r) {
      static_cast<TSQLiteRecordSet&>(r).UseReadPlan = plan;
    });
    rs->Open();
    ASSERT_EQ(rs->CRField(0)->DataType, dkBigInt);
    const auto rows = Rows(*rs);
    ASSERT_EQ(rows.size(), 6u);
    EXPECT_EQ(rows[0][0].VType(), varInt64);
    EXPECT_EQ(rows[0][0].AsInt64(), INT64_MAX);
    EXPECT_EQ(rows[2][0].VType(), varInt64);
    EXPECT_EQ(rows[2][0].AsInt64(), INT64_MIN);
    const double reals[] = {9223372036854775808.0, -9223372036854775808.0, 1e20};
    for (size_t i = 0; i < 3; ++i) {
      const Variant& v = rows[i == 0 ? 1 : i + 2][0];
      EXPECT_EQ(v.VType(), varDouble) << "plan " << plan << " real " << i;
      EXPECT_EQ(v.AsDouble(), reals[i]) << "plan " << plan << " real " << i;
    }
    EXPECT_TRUE(rows[5][0].IsNull());
  }
}

// Every value of a date column reads through the plan as the general reading reads it, or fails
// with the same message: plain dates, the edges of the plain form, and text, numbers and
// date-times the plain form leaves to the general reading.
TEST(SQLiteRecordSet, ReadPlanReadsDatesAsTheGeneralReading) {
  auto c = OpenMemory();
  c->ExecSQL("CREATE TABLE t(k INTEGER, d DATE)");
  const std::vector<std::string> values = {
      "'2024-01-02'", "'0100-01-01'", "'9999-12-31'", "'2000-02-29'", "'1899-12-30'",
      "'0099-12-31'", "'2023-02-29'", "'2024-1-2'", "'2024-01-02 10:30:00'",
      "'2024/01/02'", "'45000'", "45000", "45000.75", "'x'", "''", "NULL"};
  for (size_t i = 0; i < values.size(); ++i)
    c->ExecSQL("INSERT INTO t VALUES (" + std::to_string(i) + ", " + values[i] + ")");
  auto read = [&](bool plan, size_t k) {
    auto rs = Query(*c, "SELECT d FROM t WHERE k = " + std::to_string(k), [&](TCRRecordSet& r) {
      r.SetProp(pkFetchAll, true);
      static_cast<TSQLiteRecordSet&>(r).UseReadPlan = plan;
    });
    try {
      rs->Open();
      EXPECT_EQ(rs->CRField(0)->DataType, dkDate);
      const auto rows = Rows(*rs);
      if (rows.size() != 1) return std::string("rows: ") + std::to_string(rows.size());
      const Variant& v = rows[0][0];
      return v.IsNull() ? std::string("NULL") : std::to_string(v.VType()) + ":" + v.AsString();
    } catch (const std::exception& e) {
      return std::string("error: ") + e.what();
    }
  };
  for (size_t k = 0; k < values.size(); ++k)
    EXPECT_EQ(read(true, k), read(false, k)) << values[k];
  EXPECT_EQ(read(true, 0).rfind("error", 0), std::string::npos) << read(true, 0);
  EXPECT_EQ(read(true, 6).rfind("error", 0), 0u) << read(true, 6);  // no such day
}

// The plan is settled per execution: a record set run again with other columns, another
// statement, or the general reading switched on or off, reads each run's own values, in blocks
// of two rows.
TEST(SQLiteRecordSet, ReadPlanFollowsEachExecution) {
  auto c = OpenMemory();
  c->ExecSQL("CREATE TABLE t(i INTEGER, s VARCHAR(40), d DATE, r NUMERIC(8,2));"
             "INSERT INTO t VALUES (1, 'one', '2024-01-02', 1.5), (2, NULL, '1999-12-31', 2.25),"
             "(3, 'three', NULL, NULL), (4, 'four', '2000-02-29', -4)");
  auto rs = c->NewRecordSet();
  rs->SetConnection(c.get());
  rs->SetProp(pkFetchRows, 2);
  rs->SetProp(pkStringsInline, false);
  auto render = [&](const std::string& sql, bool plan) {
    static_cast<TSQLiteRecordSet&>(*rs).UseReadPlan = plan;
    rs->SetSQL(sql);
    rs->Open();
    std::vector<std::string> out = RenderedRows(*rs);
    rs->Close();
    return out;
  };
  const std::vector<std::pair<std::string, bool>> runs = {
      {"SELECT i, s, d, r FROM t ORDER BY i", true},
      {"SELECT d, r, s, i FROM t ORDER BY i", true},
      {"SELECT s, i FROM t ORDER BY i", true},
      {"SELECT r, d, i, s, i * 2 AS e FROM t ORDER BY i", false},
      {"SELECT r, d, i, s, i * 2 AS e FROM t ORDER BY i", true},
      {"SELECT i, s, d, r FROM t ORDER BY i", true},
  };
  for (const auto& [sql, plan] : runs) {
    const auto got = render(sql, plan);
    auto fresh = Query(*c, sql, [](TCRRecordSet& r) {
      r.SetProp(pkFetchAll, true);
      r.SetProp(pkStringsInline, false);
      static_cast<TSQLiteRecordSet&>(r).UseReadPlan = false;
    });
    fresh->Open();
    const std::vector<std::string> expected = RenderedRows(*fresh);
    ASSERT_EQ(expected.size(), 4u) << sql;
    EXPECT_EQ(got, expected) << sql << (plan ? " (plan)" : " (general)");
  }
}

}  // namespace
}  // namespace travo

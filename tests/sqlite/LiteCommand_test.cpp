#include "sqlite/LiteCommand.h"

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "foundation/CRTimeStamp.h"
#include "foundation/MemBlob.h"
#include "platform/SysUtils.h"
#include "platform/Unicode.h"
#include "sqlite/LiteCallVirtual.h"
#include "sqlite/LiteErrorVirtual.h"
#include "tests/sqlite/SQLiteTestSupport.h"

namespace travo {
namespace {

using namespace testing;

TEST(SQLiteCommand, ParametersFoundInTheText) {
  auto c = OpenMemory();
  struct Case {
    std::string sql;
    std::vector<std::string> params;
    std::string native;
    TSQLStatementType type;
  } cases[] = {
      {"SELECT :a, :b, :A", {"A", "b"}, "SELECT :a, :b, :A", stSelect},
      {"SELECT ?, ?", {"p1", "p2"}, "SELECT ?, ?", stSelect},
      // ?N is the N-th parameter, one for each number up to the highest; a '?' and a new name
      // take the number after the highest.
      {"SELECT ?2, ?1, ?2", {"1", "2"}, "SELECT ?2, ?1, ?2", stSelect},
      {"SELECT ?3, ?, :a, ?1", {"1", "2", "3", "p1", "a"}, "SELECT ?3, ?, :a, ?1", stSelect},
      {"SELECT ?, ?1, ? 1", {"p1", "p2"}, "SELECT ?, ?1, ? 1", stSelect},
      {"SELECT :\"my name\"", {"my_name"}, "SELECT :my_name", stSelect},
      {"INSERT INTO t VALUES (':x', \":y\", ?)", {"p1"}, "INSERT INTO t VALUES (':x', \":y\", ?)",
       stInsert},
      {"UPDATE t SET a = :v -- :c\n", {"v"}, "UPDATE t SET a = :v -- :c\n", stUpdate},
      {"PRAGMA table_info(t)", {}, "PRAGMA table_info(t)", stOtherQuery},
      {"PRAGMA user_version", {}, "PRAGMA user_version", stUnknown},
      {"PRAGMA x = t", {}, "PRAGMA x = t", stUnknown},
  };
  for (const Case& k : cases) {
    auto cmd = Command(*c, k.sql);
    std::vector<std::string> names;
    for (int i = 0; i < cmd->Params.Count(); ++i) names.push_back(cmd->Params[i]->GetName());
    EXPECT_EQ(names, k.params) << k.sql;
    EXPECT_EQ(cmd->NativeSQL, k.native) << k.sql;
    EXPECT_EQ(cmd->StatementType, k.type) << k.sql;
  }
  // A row-returning pragma has a result set; so has one SQLite answers with a column.
  auto info = Command(*c, "PRAGMA table_info(sqlite_master)");
  info->Prepare();
  EXPECT_EQ(info->CommandResultKind, rkUnknown);
  static_cast<TSQLiteCommand&>(*info).DetectResultKind();
  EXPECT_EQ(info->CommandResultKind, rkResultSet);
  auto version = Command(*c, "PRAGMA user_version");
  version->Prepare();
  static_cast<TSQLiteCommand&>(*version).DetectResultKind();
  EXPECT_EQ(version->CommandResultKind, rkResultSet);
  auto noRows = Command(*c, "PRAGMA x = t");
  EXPECT_FALSE(static_cast<TSQLiteCommand&>(*noRows).RowReturningPragma());
  EXPECT_THROW(Command(*c, "x")->CreateProcCall("p"), Exception);
}

TEST(SQLiteCommand, ParametersOfEveryKindAsSQLiteStoresThem) {
  auto c = OpenMemory();
  c->ExecSQL("CREATE TABLE v(k TEXT, x)");
  TSQLTimeStamp ts{2024, 1, 2, 3, 4, 5, 120000};
  TSQLTimeStampOffset tso{2024, 1, 2, 3, 4, 5, 0, 5, 30};
  const std::string longText(100000, 'x');
  std::u16string wide(70000, u'\u00E9');
  std::u16string wideEdge(65536, u'a');
  auto blob = TBlob::Create();
  blob->SetAsBytes("\x01\x00\x02", 3);
  auto emptyBlob = TBlob::Create();
  emptyBlob->SetAsBytes("", 0);
  Variant blobRef;
  blob->ToVariant(blobRef);
  Variant emptyBlobRef;
  emptyBlob->ToVariant(emptyBlobRef);
  const uint8_t bytes[] = {0x01, 0xAB};
  struct Case {
    const char* key;
    TDataKind kind;
    Variant value;
    const char* type;   // typeof(x)
    std::string text;   // quote(x) or the text
  } cases[] = {
      {"int", dkInteger, int32_t{42}, "integer", "42"},
      {"big", dkBigInt, int64_t{9000000000}, "integer", "9000000000"},
      {"bool", dkBoolean, true, "integer", "1"},
      {"float", dkFloat, 2.5, "real", "2.5"},
      {"money", dkMoney, 1.25, "real", "1.25"},
      {"date", dkDate, EncodeDate(2024, 1, 2), "text", "2024-01-02"},
      {"time", dkTime, EncodeTime(3, 4, 5, 0), "text", "03:04:05"},
      {"datetime", dkDateTime, EncodeDate(2024, 1, 2) + EncodeTime(3, 4, 5, 250), "text",
       "2024-01-02 03:04:05.25"},
      {"ts", dkTimeStamp, VarSQLTimeStampCreate(ts), "text", "2024-01-02 03:04:05.120000"},
      {"tstime", dkTimeStampTime, VarSQLTimeStampCreate(ts), "text", "03:04:05.120000"},
      {"tso", dkTimeStampOffset, VarSQLTimeStampOffsetCreate(tso), "text",
       "2024-01-02 03:04:05 +05:30"},
      {"bytes", dkVarBytes, VarArrayFromBytes(bytes), "blob", "X'01AB'"},
      {"noBytes", dkBlob, VarArrayFromBytes(std::span<const uint8_t>()), "blob", "X''"},
      {"blob", dkBlob, blobRef, "blob", "X'010002'"},
      {"emptyBlob", dkBlob, emptyBlobRef, "blob", "X''"},
      {"text", dkVarChar, std::string("O'Hara \xE2\x82\xAC"), "text", "O'Hara \xE2\x82\xAC"},
      {"wide", dkWVarChar, std::u16string(u"\u20AC\U0001F600"), "text",
       "\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"null", dkInteger, Variant::Null(), "null", "NULL"},
      {"empty", dkVarChar, Variant(), "null", "NULL"},
  };
  for (const Case& k : cases) {
    auto cmd = Command(*c, "INSERT INTO v VALUES (:k, :x)");
    cmd->Params.FindParam("k")->SetDataType(dkVarChar);
    cmd->Params.FindParam("k")->SetValue(std::string(k.key));
    cmd->Params.FindParam("x")->SetDataType(k.kind);
    // SetValue takes an array as per-row values; a byte array is one value.
    cmd->Params.FindParam("x")->SetItemValue(0, k.value);
    cmd->Execute();
    const std::string where = std::string(" FROM v WHERE k = '") + k.key + "'";
    EXPECT_EQ(Raw(*c, "SELECT typeof(x)" + where), k.type) << k.key;
    const bool quoted = std::string(k.type) == "blob" || std::string(k.type) == "null";
    EXPECT_EQ(Raw(*c, (quoted ? "SELECT quote(x)" : "SELECT x") + where), k.text) << k.key;
  }
  // Long and wide texts: past the conversion buffer and at its edge.
  struct Long {
    const char* key;
    Variant value;
    size_t chars;
  } longs[] = {{"long", longText, 100000}, {"wide70k", wide, 70000}, {"wide64k", wideEdge, 65536}};
  for (const Long& k : longs) {
    auto cmd = Command(*c, "INSERT INTO v VALUES (?, ?)");
    cmd->Params[0]->SetValue(std::string(k.key));
    cmd->Params[1]->SetDataType(k.value.VType() == varUString ? dkWText : dkText);
    cmd->Params[1]->SetValue(k.value);
    cmd->Execute();
    EXPECT_EQ(Raw(*c, std::string("SELECT length(x) FROM v WHERE k = '") + k.key + "'"),
              std::to_string(k.chars));
  }
  EXPECT_EQ(Raw(*c, "SELECT x = '" + UTF16ToUTF8(wide) + "' FROM v WHERE k = 'wide70k'"), "1");
}

TEST(SQLiteCommand, ValuesOfTheWrongShapeAndUnknownNames) {
  auto c = OpenMemory();
  auto cmd = Command(*c, "SELECT ?");
  cmd->Params[0]->SetDataType(dkBlob);
  cmd->Params[0]->SetItemValue(0, VarArrayCreate({0, 1, 0, 1}, varByte));
  try {
    cmd->Execute();
    FAIL() << "bound";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Cannot convert type");
  }
  // A named marker no parameter answers (the list was built without scanning).
  auto other = c->GetCommandClass().NewCommand();
  other->SetConnection(c.get());
  other->SetProp(pkScanParams, false);
  other->SetSQL("SELECT :nobody");
  try {
    other->Execute();
    FAIL() << "bound";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), SIncorrectParameter);
  }
}

TEST(SQLiteCommand, MultiStatementTextsRowsAffectedAndLastRowId) {
  auto c = OpenMemory();
  c->ExecSQL("CREATE TABLE t(id INTEGER PRIMARY KEY, a)");
  Variant v;
  auto two = Command(*c, "INSERT INTO t(a) VALUES (:a);\n INSERT INTO t(a) VALUES (:a + 1); ");
  two->Params[0]->SetValue(int32_t{10});
  two->Execute();
  two->GetProp(pkRowsAffected, v);
  EXPECT_EQ(v.AsInteger(), 2);
  two->GetProp(pkLastInsertId, v);
  EXPECT_EQ(v.AsInt64(), 2);
  EXPECT_EQ(Raw(*c, "SELECT group_concat(a) FROM t"), "10,11");

  // DDL after a change does not repeat the change's count.
  auto ddl = Command(*c, "UPDATE t SET a = a * 2; CREATE TABLE u(x); PRAGMA user_version = 3");
  ddl->Execute();
  ddl->GetProp(pkRowsAffected, v);
  EXPECT_EQ(v.AsInteger(), 2);

  // Texts of comments and blanks only run nothing.
  for (const char* text : {"-- a note", "   -- a note", "\n/* x */ ", "/* a */ -- b"}) {
    auto note = Command(*c, text);
    EXPECT_NO_THROW(note->Execute()) << text;
    note->GetProp(pkRowsAffected, v);
    EXPECT_EQ(v.AsInteger(), 0);
  }
  // A failing second statement raises after the first ran; nothing is left prepared.
  auto bad = Command(*c, "INSERT INTO t(a) VALUES (7); INSERT INTO nowhere VALUES (1)");
  EXPECT_THROW(bad->Execute(), ESQLiteError);
  EXPECT_FALSE(bad->GetPrepared());
  EXPECT_EQ(Raw(*c, "SELECT count(*) FROM t WHERE a = 7"), "1");
  // A SELECT leaves the last insert id at 0.
  auto sel = Command(*c, "SELECT 1");
  sel->Execute();
  c->GetProp(pkLastInsertId, v);
  EXPECT_EQ(v.AsInt64(), 0);
  // The statement can run again: every run starts at the first statement.
  two->Execute();
  EXPECT_EQ(Raw(*c, "SELECT group_concat(a) FROM t"), "20,22,7,10,11");
  // A parameter without a declared kind binds as its value's kind.
  EXPECT_EQ(Raw(*c, "SELECT group_concat(typeof(a)) FROM t"),
            "integer,integer,integer,integer,integer");
}

TEST(SQLiteCommand, BatchRowsRunInOneTransaction) {
  auto c = OpenMemory();
  c->ExecSQL("CREATE TABLE t(a INTEGER NOT NULL)");
  auto cmd = Command(*c, "INSERT INTO t VALUES (:a)");
  auto values = std::make_shared<TParamValues>(
      TParamValues{Variant(int32_t{1}), Variant(int32_t{2}), Variant(int32_t{3})});
  cmd->Params[0]->SetDataType(dkInteger);
  cmd->Params[0]->SetValueArray(values);
  cmd->ExecuteBatch(3, 0);
  EXPECT_EQ(Raw(*c, "SELECT group_concat(a) FROM t"), "1,2,3");
  Variant v;
  cmd->GetProp(pkBatchProcessedRows, v);
  EXPECT_EQ(v.AsInteger(), 3);
  // A failing row rolls the whole batch back.
  (*values)[1] = Variant::Null();
  EXPECT_THROW(cmd->ExecuteBatch(3, 0), ESQLiteError);
  EXPECT_EQ(Raw(*c, "SELECT count(*) FROM t"), "3");
  EXPECT_EQ(sqlite3_get_autocommit(c->GetAPI().DatabaseHandle), 1);
}

// The text of a batch's rows is bound where the parameter holds it: every row writes its own
// text (zero bytes inside, empty and long text too), and once the batch has run the statement
// keeps copies of the last row's text, not the parameter's buffers.
TEST(SQLiteCommand, BatchTextIsBoundInPlaceAndCopiedWhenTheBatchEnds) {
  auto c = OpenMemory();
  c->ExecSQL("CREATE TABLE t(n INTEGER, a TEXT, b TEXT)");
  auto cmd = Command(*c, "INSERT INTO t VALUES (:n, :a, :b)");
  auto* command = dynamic_cast<TSQLiteCommand*>(cmd.get());
  ASSERT_NE(command, nullptr);
  const std::vector<std::string> texts = {"first", std::string("a\0b", 3), "",
                                          std::string(300, 'x'), "\xC3\xBC",
                                          std::string(64, 'L')};
  auto numbers = std::make_shared<TParamValues>();
  auto a = std::make_shared<TParamValues>();
  auto b = std::make_shared<TParamValues>();
  for (size_t i = 0; i < texts.size(); ++i) {
    numbers->push_back(Variant(static_cast<int32_t>(i)));
    a->push_back(Variant(texts[i]));
    b->push_back(i == 2 ? Variant::Null() : Variant(texts[texts.size() - 1 - i]));
  }
  cmd->Params[0]->SetDataType(dkInteger);
  cmd->Params[1]->SetDataType(dkVarChar);
  cmd->Params[2]->SetDataType(dkVarChar);
  cmd->Params[0]->SetValueArray(numbers);
  cmd->Params[1]->SetValueArray(a);
  cmd->Params[2]->SetValueArray(b);
  cmd->Prepare();  // the statement outlives the batch
  cmd->ExecuteBatch(static_cast<int>(texts.size()), 0);
  auto hex = [](const std::string& text) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char ch : text) {
      out += digits[ch >> 4];
      out += digits[ch & 15];
    }
    return out;
  };
  for (size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string where = " FROM t WHERE n = " + std::to_string(i);
    EXPECT_EQ(Raw(*c, "SELECT hex(a) || ':' || typeof(a)" + where), hex(texts[i]) + ":text");
    EXPECT_EQ(Raw(*c, "SELECT CASE WHEN b IS NULL THEN 'null' ELSE hex(b) END" + where),
              i == 2 ? "null" : hex(texts[texts.size() - 1 - i]));
  }
  // The parameters' text goes; the statement's last bindings are its own.
  for (Variant& v : *a) v = Variant::Null();
  for (Variant& v : *b) v = Variant::Null();
  std::vector<std::string> reused(8, std::string(64, 'z'));  // takes the freed buffers' place
  char* expanded = sqlite3_expanded_sql(command->Statement());
  ASSERT_NE(expanded, nullptr);
  EXPECT_EQ(std::string(expanded),
            "INSERT INTO t VALUES (5, '" + std::string(64, 'L') + "', 'first')");
  sqlite3_free(expanded);
  cmd->Unprepare();
}

// A second connection holds the write lock for a while; the command waits for it only when the
// busy timeout allows.
TEST(SQLiteCommand, BusyAndLockedRetries) {
  const std::string path = TempDbPath("busy");
  auto c = CreateConnection<TSQLiteConnection>();
  c->SetProp(pkDatabase, path);
  c->SetProp(pkCreateDatabase, true);
  c->Connect("");
  c->ExecSQL("CREATE TABLE t(a)");

  auto holdLock = [&](int ms, std::atomic<bool>& locked) {
    return std::thread([&locked, ms, path] {
      sqlite3* other = nullptr;
      sqlite3_open_v2(path.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr);
      sqlite3_busy_timeout(other, 5000);  // its COMMIT waits out the waiter's brief shared lock
      sqlite3_exec(other, "BEGIN IMMEDIATE; INSERT INTO t VALUES (0)", nullptr, nullptr, nullptr);
      locked = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
      sqlite3_close(other);
    });
  };
  {
    std::atomic<bool> locked{false};
    std::thread t = holdLock(500, locked);
    while (!locked) std::this_thread::yield();
    try {
      c->ExecSQL("INSERT INTO t VALUES (1)");
      ADD_FAILURE() << "no busy error";
    } catch (const ESQLiteError& e) {
      EXPECT_EQ(e.ErrorCode & 0xFF, SQLITE_BUSY);
    }
    t.join();
  }
  {
    c->SetProp(pkBusyTimeout, int32_t{2});
    std::atomic<bool> locked{false};
    std::thread t = holdLock(500, locked);
    while (!locked) std::this_thread::yield();
    EXPECT_NO_THROW(c->ExecSQL("INSERT INTO t VALUES (2)"));
    t.join();
  }
  {
    // A second process holds the lock.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      sqlite3* other = nullptr;
      sqlite3_open_v2(path.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr);
      // The waiting parent takes a shared lock for a moment on each retry; the COMMIT waits
      // that moment out instead of failing when it falls on one.
      sqlite3_busy_timeout(other, 5000);
      sqlite3_exec(other, "BEGIN IMMEDIATE; INSERT INTO t VALUES (3)", nullptr, nullptr, nullptr);
      const char byte = 1;
      if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
      ::usleep(500000);
      const int rc = sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
      sqlite3_close(other);
      ::_exit(rc == SQLITE_OK ? 0 : 2);
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    EXPECT_NO_THROW(c->ExecSQL("INSERT INTO t VALUES (4)"));
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ::close(ready[0]);
    ::close(ready[1]);
  }
  EXPECT_EQ(Raw(*c, "SELECT group_concat(a) FROM t"), "0,0,2,3,4");
  c->Disconnect();
  std::remove(path.c_str());
}

}  // namespace
}  // namespace travo

#include "access/CRAccess.h"

#include <gtest/gtest.h>

#include "foundation/CLRClasses.h"
#include "foundation/CRFunctions.h"
#include "platform/SysUtils.h"

#include <thread>
#include "tests/access/TestProvider.h"

namespace travo {
namespace {

using namespace testprov;

std::shared_ptr<TMemDatabase> PeopleDb(int rows) {
  auto db = std::make_shared<TMemDatabase>();
  TMemTable& t = db->AddTable("people", {{"ID", dkInteger, 0, 0, 0, true, true},
                                         {"NAME", dkVarChar, 20},
                                         {"SCORE", dkFloat},
                                         {"BORN", dkDate}});
  for (int i = 1; i <= rows; ++i)
    t.Rows.push_back({Variant(int32_t{i}), Variant("name" + std::to_string(i)),
                      Variant(i * 1.5), Variant::FromDate(EncodeDate(2000, 1, 1) + i)});
  t.NextId = rows + 1;
  return db;
}

std::unique_ptr<TTestConnection> Connected(std::shared_ptr<TMemDatabase> db) {
  auto c = CreateConnection<TTestConnection>(std::move(db));
  c->SetProp(pkDatabase, "/srv/data");
  c->Connect("");
  return c;
}

// Unknown codes end at the base's assertion, whose message is the code in decimal.
void ExpectUnknownCode(const std::function<void()>& f, int code) {
  try {
    f();
    FAIL() << "code " << code << " was answered";
  } catch (const EAssertionFailed& e) {
    EXPECT_EQ(std::string(e.Message).rfind(std::to_string(code) + " (", 0), 0u) << e.Message;
  }
}

// ---------------------------------------------------------------------------------------------
// Property codes through every class of each chain

TEST(CRAccessProps, ConnectionChain) {
  auto c = Connected(PeopleDb(0));
  Variant v;
  // Provider codes, then base codes, through one object.
  EXPECT_TRUE(c->SetProp(pkTestConnectionFlag, int32_t{7}));
  EXPECT_TRUE(c->GetProp(pkTestConnectionFlag, v));
  EXPECT_EQ(v.AsInteger(), 7);
  EXPECT_TRUE(c->GetProp(pkDatabase, v));
  EXPECT_EQ(v.AsString(), "/srv/data");
  EXPECT_TRUE(c->GetProp(pkMaxStringSize, v));
  EXPECT_EQ(v.AsInteger(), 254);
  EXPECT_TRUE(c->SetProp(pkUsername, "scott"));
  EXPECT_TRUE(c->GetProp(pkUsername, v));
  EXPECT_EQ(v.AsString(), "scott");
  EXPECT_TRUE(c->SetProp(pkIsolationLevel, int32_t{0x1203}));  // low byte kept
  EXPECT_TRUE(c->GetProp(pkIsolationLevel, v));
  EXPECT_EQ(v.AsInteger(), 3);
  EXPECT_TRUE(c->GetProp(47, v));
  EXPECT_TRUE(v.AsBoolean());
  EXPECT_TRUE(c->GetProp(pkTimeKind, v));
  EXPECT_EQ(v.AsInteger(), tkLocal);
  EXPECT_TRUE(c->SetProp(pkProxyPort, int32_t{8080}));
  EXPECT_TRUE(c->GetProp(pkProxyPort, v));
  EXPECT_EQ(v.AsInteger(), 8080);
  // Settable but not readable in the base.
  for (int code : {pkConvertEOL, 19, pkNumericAsCurrency, pkNumericAsBCD, pkDefaultSortType}) {
    EXPECT_TRUE(c->SetProp(code, true));
    ExpectUnknownCode([&] { c->GetProp(code, v); }, code);
  }
  ExpectUnknownCode([&] { c->SetProp(12345, true); }, 12345);
  ExpectUnknownCode([&] { c->GetProp(12345, v); }, 12345);
  // GetProp clears the value first.
  v = "stale";
  EXPECT_TRUE(c->GetProp(4, v));
  EXPECT_EQ(v.AsInteger(), 0);
  // The base answers 0 for the codes providers answer themselves.
  EXPECT_TRUE(c->TCRConnection::GetProp(pkMaxStringSize, v));
  EXPECT_EQ(v.AsInteger(), 0);
  EXPECT_TRUE(c->TCRConnection::GetProp(pkLastInsertId, v));
  EXPECT_EQ(v.AsInteger(), 0);
}

TEST(CRAccessProps, CommandRecordSetTransactionChains) {
  auto c = Connected(PeopleDb(0));
  auto rs = CreateRecordSetFor(*c);
  TCRCommand* cmd = rs->GetCommand();
  Variant v;
  EXPECT_TRUE(cmd->SetProp(pkTestCommandFlag, true));
  EXPECT_TRUE(cmd->GetProp(pkTestCommandFlag, v));
  EXPECT_TRUE(v.AsBoolean());
  EXPECT_TRUE(cmd->GetProp(pkScanParams, v));
  EXPECT_TRUE(v.AsBoolean());
  EXPECT_TRUE(cmd->GetProp(29, v));
  EXPECT_TRUE(v.AsBoolean());
  EXPECT_TRUE(cmd->SetProp(pkBatchIters, int32_t{3}));
  ExpectUnknownCode([&] { cmd->GetProp(pkBatchIters, v); }, pkBatchIters);
  ExpectUnknownCode([&] { cmd->GetProp(pkBatchOffset, v); }, pkBatchOffset);
  ExpectUnknownCode([&] { cmd->SetProp(4242, 1); }, 4242);

  EXPECT_TRUE(rs->SetProp(pkTestRecordSetFlag, true));
  EXPECT_TRUE(rs->GetProp(pkTestRecordSetFlag, v));
  EXPECT_TRUE(v.AsBoolean());
  EXPECT_TRUE(rs->SetProp(pkUniDirectional, true));
  EXPECT_TRUE(rs->SetProp(pkFetchAll, true));
  EXPECT_TRUE(rs->GetProp(pkFetchAll, v));
  EXPECT_FALSE(v.AsBoolean());  // forward-only reading keeps FetchAll off
  ExpectUnknownCode([&] { rs->GetProp(pkUniDirectional, v); }, pkUniDirectional);
  EXPECT_TRUE(rs->SetProp(pkUniDirectional, false));
  EXPECT_TRUE(rs->SetProp(pkFetchAllLocked, true));
  EXPECT_TRUE(rs->SetProp(pkFetchAll, true));
  EXPECT_TRUE(rs->GetProp(pkFetchAll, v));
  EXPECT_FALSE(v.AsBoolean());  // locked: unchanged
  EXPECT_TRUE(rs->SetProp(41, "ignored"));
  ExpectUnknownCode([&] { rs->GetProp(41, v); }, 41);
  // Only a different block size gives the scratch buffer up.
  rs->FetchBuffer = Marshal::AllocBuffer(16);
  rs->FetchBufferSize = 16;
  EXPECT_TRUE(rs->SetProp(pkFetchRows, int32_t{25}));
  EXPECT_NE(rs->FetchBuffer, nullptr);
  EXPECT_TRUE(rs->SetProp(pkFetchRows, int32_t{10}));
  EXPECT_EQ(rs->FetchBuffer, nullptr);
  EXPECT_EQ(rs->FetchBufferSize, 0);
  // A block's item count is 16 bits wide.
  EXPECT_THROW(rs->SetProp(pkFetchRows, int32_t{0}), Exception);
  EXPECT_THROW(rs->SetProp(pkFetchRows, int32_t{65536}), Exception);
  ExpectUnknownCode([&] { rs->SetProp(999, 1); }, 999);

  TCRTransaction* t = c->GetInternalTransaction();
  EXPECT_TRUE(t->SetProp(pkTestTransactionFlag, true));
  EXPECT_TRUE(t->GetProp(23, v));
  EXPECT_FALSE(v.AsBoolean());
  EXPECT_TRUE(t->SetProp(23, true));
  EXPECT_TRUE(t->GetProp(23, v));
  EXPECT_TRUE(v.AsBoolean());
  ExpectUnknownCode([&] { t->GetProp(pkUsername, v); }, pkUsername);
}

// ---------------------------------------------------------------------------------------------
// Connection contract

TEST(CRAccessConnection, ConnectDisconnectAndObjects) {
  auto db = PeopleDb(0);
  uint32_t before = GetTickCount();
  auto c = Connected(db);
  EXPECT_TRUE(c->GetConnected());
  EXPECT_TRUE(c->IsValid);
  EXPECT_LE(GetTickInterval(before, c->ConnectTickCount), 10000u);
  // The 32-bit tick wraps every 49.7 days; an age measured across the wrap stays right.
  c->ConnectTickCount = 0xFFFFFF00u;
  EXPECT_EQ(GetTickInterval(c->ConnectTickCount, 0x00000100u), 0x200u);
  ASSERT_NE(c->GetInternalTransaction(), nullptr);
  EXPECT_EQ(c->GetInternalTransaction()->GetConnection(0), c.get());
  EXPECT_NE(dynamic_cast<TTestMapRules*>(c->MapRules.get()), nullptr);
  EXPECT_EQ(&c->GetSQLInfo(), &c->GetSQLInfo());  // created once
  c->Disconnect();
  EXPECT_FALSE(c->GetConnected());
  c.reset();  // the provider's destructor disconnects itself
  EXPECT_EQ(db->Log, (std::vector<std::string>{"CONNECT /srv/data", "DISCONNECT"}));
  // The base answers its unsupported operations.
  auto d = CreateConnection<TTestConnection>(db);
  EXPECT_THROW(d->EnlistInDistributedTransaction(), Exception);
  EXPECT_THROW(d->RaiseNotSupported(), Exception);
  EXPECT_THROW(d->GetServerVersion(), EAbstractError);
  EXPECT_THROW(d->ReturnToPool(), EAssertionFailed);  // not pooled
}

TEST(CRAccessConnection, PoolReturnAndAssign) {
  auto db = PeopleDb(0);
  auto c = Connected(db);
  struct TPool : TCRConnectionPoolLink {
    bool ReturnConnection(TCRConnection* connection) override {
      taken.push_back(connection);
      connection->Pool = nullptr;
      return accept;
    }
    void ConnectionDestroyed(TCRConnection* connection) override {
      destroyed.push_back(connection);
    }
    std::vector<TCRConnection*> taken;
    std::vector<TCRConnection*> destroyed;
    bool accept = true;
  };
  auto poolShare = std::make_shared<TPool>();
  TPool& pool = *poolShare;
  struct TIO : TCRIOHandlerLink {
    void RegisterClient(TCRConnection* connection) override { clients.push_back(connection); }
    std::vector<TCRConnection*> clients;
  } io;
  c->Pool = poolShare;
  c->IOHandler = &io;
  int component = 0;
  c->Component = &component;
  c->OnError = [](const Exception&, bool&, bool&, bool&, int, bool&) {};
  EXPECT_TRUE(c->ReturnToPool());
  EXPECT_EQ(pool.taken, std::vector<TCRConnection*>{c.get()});
  EXPECT_EQ(io.clients, std::vector<TCRConnection*>{c.get()});
  EXPECT_EQ(c->Component, nullptr);
  EXPECT_FALSE(c->OnError);
  pool.accept = false;
  c->Pool = poolShare;
  EXPECT_FALSE(c->ReturnToPool());
  EXPECT_EQ(io.clients.size(), 1u);  // a refused connection is not registered
  // A lent connection destroyed without being returned tells its pool.
  {
    auto lent = Connected(db);
    lent->Pool = poolShare;
    TCRConnection* raw = lent.get();
    lent.reset();
    EXPECT_EQ(pool.destroyed, std::vector<TCRConnection*>{raw});
  }

  // A template's login, options and hook are copied; its state is not.
  c->SetProp(pkUsername, "u");
  c->SetProp(pkServer, "s");
  c->SetProp(pkNumericAsBCD, true);
  c->SetProp(pkSSLCipher, "AES");
  c->SetProp(pkTimeKind, int32_t{tkUTC});
  auto d = CreateConnection<TTestConnection>(db);
  d->Assign(*c);
  Variant v;
  d->GetProp(pkUsername, v);
  EXPECT_EQ(v.AsString(), "u");
  d->GetProp(pkSSLCipher, v);
  EXPECT_EQ(v.AsString(), "AES");
  d->GetProp(pkTimeKind, v);
  EXPECT_EQ(v.AsInteger(), tkUTC);
  EXPECT_TRUE(d->NumericAsBCD);
  EXPECT_EQ(d->IOHandler, &io);
  EXPECT_FALSE(d->GetConnected());
}

TEST(CRAccessConnection, InternalCommandCache) {
  auto db = PeopleDb(1);
  auto c = Connected(db);
  c->ExecSQL("DELETE FROM people WHERE ID = 5");
  EXPECT_TRUE(c->HasCachedInternalCommand());
  // Two overlapping users get two commands; only the first returned is cached.
  auto a = c->AcquireInternalCommand();
  auto b = c->AcquireInternalCommand();
  EXPECT_NE(a.get(), b.get());
  TCRCommand* first = a.get();
  c->ReleaseInternalCommand(a);
  c->ReleaseInternalCommand(b);
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(b, nullptr);
  auto again = c->AcquireInternalCommand();
  EXPECT_EQ(again.get(), first);
  c->ReleaseInternalCommand(again);
  // A rejected cached command is replaced.
  first->SetProp(pkTestCommandFlag, true);
  c->RejectCachedCommand = true;
  auto fresh = c->AcquireInternalCommand();
  EXPECT_FALSE(static_cast<TTestCommand*>(fresh.get())->Flag);
  c->ReleaseInternalCommand(fresh);
  // A failing statement still gives the command back.
  c->RejectCachedCommand = false;
  EXPECT_THROW(c->ExecSQL("DROP TABLE people"), Exception);
  EXPECT_TRUE(c->HasCachedInternalCommand());
}

TEST(CRAccessConnection, FailOver) {
  auto db = PeopleDb(0);
  auto c = Connected(db);
  bool fail = true;
  c->ProcessFailOver(Exception("boom"), fail);  // no hook: nothing happens
  EXPECT_TRUE(fail);
  int calls = 0, reconnected = 0;
  c->OnReconnected = [&] { ++reconnected; };
  c->OnError = [&](const Exception&, bool& f, bool& reconnect, bool& reexecute, int attempt,
                   bool& flag) {
    ++calls;
    EXPECT_EQ(attempt, calls - 1);
    reconnect = attempt == 0;
    reexecute = true;
    flag = true;
    f = false;
  };
  try {
    c->ProcessFailOver(Exception("lost"), fail);
    FAIL();
  } catch (const EFailOver& e) {
    EXPECT_TRUE(e.Flag);
    EXPECT_EQ(e.Message, std::string(1, '\0'));
  }
  EXPECT_EQ(reconnected, 1);
  EXPECT_FALSE(fail);
  EXPECT_EQ(db->Log.back(), "CONNECT /srv/data");
  // Re-entry returns at once.
  c->InProcessError = true;
  calls = 0;
  c->ProcessFailOver(Exception("x"), fail);
  EXPECT_EQ(calls, 0);
}

// ---------------------------------------------------------------------------------------------
// Dialect

TEST(CRAccessSQLInfo, QuotingAndNormalising) {
  TSQLInfo info(SQLParserClass<TSQLParser>);
  EXPECT_EQ(info.NormalizeName("a.b"), "a.b");
  EXPECT_EQ(info.NormalizeName("my table"), "\"my table\"");
  EXPECT_EQ(info.NormalizeName("\"my table\""), "\"my table\"");
  EXPECT_EQ(info.NormalizeName("\"my table\"", false, true), "my table");
  EXPECT_EQ(info.NormalizeName("abc", true), "\"abc\"");
  EXPECT_EQ(info.NormalizeName("\"x.y\".z"), "\"x.y\".z");
  // Quote characters inside a name are doubled, so the name stays one identifier.
  EXPECT_EQ(info.QuoteName("a\"b"), "\"a\"\"b\"");
  EXPECT_EQ(info.NormalizeName("a\"b"), "\"a\"\"b\"");
  EXPECT_EQ(info.UnQuote("\"a\"\"b\""), "a\"b");
  EXPECT_FALSE(info.IsQuoted("\"a\"b\""));
  EXPECT_EQ(info.QuoteName("\"a\"b\""), "\"\"\"a\"\"b\"\"\"");
  EXPECT_TRUE(info.QuotesNeeded("1abc"));
  EXPECT_FALSE(info.QuotesNeeded("abc$1_"));
  EXPECT_FALSE(info.QuotesNeeded(""));
  EXPECT_TRUE(info.QuotesNeeded("\xC3\xA9t\xC3\xA9"));

  struct TUpper : TSQLInfo {
    using TSQLInfo::TSQLInfo;
    TIdentCase IdentCase() const override { return identUpper; }
  } upper(SQLParserClass<TSQLParser>);
  EXPECT_EQ(upper.NormalizeName("a.b"), "A.B");
  EXPECT_EQ(upper.NormalizeName("abc", true), "\"abc\"");

  TSQLObjectName n = info.SplitObjectName("w.x.\"y.z\".t");
  EXPECT_EQ(n.Name, "t");
  EXPECT_EQ(n.Schema, "\"y.z\"");
  EXPECT_EQ(n.Catalog, "x");

  std::vector<std::string> list;
  info.NamesFromList("  a , b;;c ,, ", list, false);
  EXPECT_EQ(list, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(info.NamesToList({"a", "my b"}, true, ";"), "a;\"my b\"");

  size_t pos = 1;
  EXPECT_EQ(ExtractFieldName(" ID ;\tNAME", pos), "ID");
  EXPECT_EQ(ExtractFieldName(" ID ;\tNAME", pos), "NAME");
  EXPECT_GT(pos, std::string(" ID ;\tNAME").size());
}

TEST(CRAccessSQLInfo, TablesAndColumns) {
  TSQLInfo info(SQLParserClass<TSQLParser>);
  TCRTablesInfo tables;
  info.ParseTablesInfo(
      "SELECT * FROM t1 a, t2 AS b JOIN t3 ON (t3.x = b.x) LEFT JOIN (SELECT 1 FROM q) s ON 1=1 "
      "WHERE a.x = 1",
      tables);
  ASSERT_EQ(tables.Count(), 3);
  EXPECT_EQ(tables[0]->TableName(), "t1");
  EXPECT_EQ(tables[0]->TableAlias(), "a");
  EXPECT_EQ(tables[1]->TableName(), "t2");
  EXPECT_EQ(tables[1]->TableAlias(), "b");
  EXPECT_EQ(tables[2]->TableName(), "t3");
  EXPECT_EQ(tables[2]->TableAlias(), "");
  EXPECT_EQ(tables.IndexByName("T2"), 1);
  EXPECT_EQ(tables.IndexByAlias("B"), 1);
  tables.SetCaseSensitive(true);
  EXPECT_EQ(tables.IndexByName("T2"), -1);
  EXPECT_THROW(tables.GetItem(3), Exception);
  try {
    tables.GetItem(3);
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message, "List index (3) out of bounds");
  }
  const std::pair<const char*, const char*> lists[] = {
      {"SELECT * FROM (t1 JOIN t2 ON t1.a = t2.a) LEFT OUTER JOIN t3 ON t3.b = t1.b ORDER BY 1",
       "t1 t2 t3 "},
      {"SELECT * FROM f(1) x, t4", "t4 "},
      {"WITH q AS (SELECT * FROM hidden) SELECT * FROM q WHERE 1 = 1", "q "},
      {"SELECT (SELECT 1 FROM inner1) FROM t5 GROUP BY a", "t5 "},
      {"SELECT 1", ""},
      {"UPDATE t SET a = 1", ""},
  };
  for (const auto& [sql, expected] : lists) {
    TCRTablesInfo found;
    info.ParseTablesInfo(sql, found);
    std::string names;
    for (int i = 0; i < found.Count(); ++i) names += found[i]->TableName() + " ";
    EXPECT_EQ(names, expected) << sql;
  }
  TCRTablesInfo q;
  info.ParseTablesInfo("SELECT * FROM s.\"my t\" x", q);
  ASSERT_EQ(q.Count(), 1);
  EXPECT_EQ(q[0]->TableName(), "s.\"my t\"");

  TCRColumnsInfo cols;
  info.ParseColumnsInfo("SELECT DISTINCT a.x, y AS yy, count(*) n, NULL FROM t", cols);
  ASSERT_EQ(cols.Count(), 4);
  EXPECT_EQ(cols[0]->Name, "x");
  EXPECT_EQ(cols[0]->Table, "a");
  EXPECT_EQ(cols[1]->Name, "y");
  EXPECT_EQ(cols[1]->Alias, "yy");
  EXPECT_EQ(cols[2]->Expression, "count(*)");
  EXPECT_EQ(cols[2]->Alias, "n");
  EXPECT_EQ(cols[3]->Expression, "NULL");
  TCRColumnsInfo more;
  info.ParseColumnsInfo("SELECT a + b AS s, t.*, x y, \"q r\" FROM t", more);
  ASSERT_EQ(more.Count(), 4);
  EXPECT_EQ(more[0]->Expression, "a+b");
  EXPECT_EQ(more[0]->Alias, "s");
  EXPECT_EQ(more[1]->Name, "*");
  EXPECT_EQ(more[1]->Table, "t");
  EXPECT_EQ(more[2]->Name, "x");
  EXPECT_EQ(more[2]->Alias, "y");
  EXPECT_EQ(more[3]->Name, "q r");  // unquoted
  EXPECT_EQ(more[3]->Expression, "");
  EXPECT_THROW(DefaultSQLInfo().ParseTablesInfo("SELECT 1", tables), EAssertionFailed);
}

// ---------------------------------------------------------------------------------------------
// Transactions

TEST(CRAccessTransaction, ContractAndSavepoints) {
  auto db = PeopleDb(2);
  auto c = Connected(db);
  TCRTransaction* t = c->GetInternalTransaction();
  EXPECT_FALSE(t->AddConnection(c.get()));
  EXPECT_EQ(t->ConnectionCount(), 1);
  EXPECT_THROW(t->CheckActive(), Exception);
  t->StartTransaction();
  EXPECT_THROW(t->CheckInactive(), Exception);
  c->ExecSQL("DELETE FROM people WHERE ID = 1");
  t->Savepoint("s1");
  c->ExecSQL("DELETE FROM people WHERE ID = 2");
  EXPECT_EQ(db->Find("people")->Rows.size(), 0u);
  t->RollbackToSavepoint("s1");
  EXPECT_EQ(db->Find("people")->Rows.size(), 1u);
  t->Rollback();
  EXPECT_EQ(db->Find("people")->Rows.size(), 2u);
  EXPECT_FALSE(t->GetInTransaction());

  TTestTransaction other;
  other.InTransaction = true;
  TTestTransaction shared;
  shared.AssignConnect(&other);
  EXPECT_TRUE(shared.InTransaction);
  EXPECT_FALSE(shared.NativeTransaction);

  struct TBare : TCRTransaction {} bare;
  EXPECT_THROW(bare.StartTransaction(), EAssertionFailed);
  EXPECT_THROW(bare.Savepoint("x"), Exception);
}

// ---------------------------------------------------------------------------------------------
// Parameters

// The typed setters leave a slot as SetItemValue of the same Variant does, whatever the slot held;
// a text buffer reused in place never shows through a copy taken earlier or the caller's array.
TEST(CRAccessParams, TypedSettersMatchSetItemValue) {
  const std::vector<Variant> before = {Variant(), Variant::Null(), Variant(int32_t{7}),
                                       Variant(std::string(40, 'o')), Variant("short"),
                                       Variant(2.5)};
  const std::vector<Variant> after = {Variant(""), Variant("ab"), Variant(std::string(300, 'x')),
                                      Variant("Gr\xC3\xBC\xC3\x9F\x65"), Variant(int64_t{-5}),
                                      Variant(int64_t{1} << 40), Variant(-0.0), Variant(1.005)};
  for (int count : {1, 3}) {
    for (const Variant& old : before) {
      for (const Variant& value : after) {
        TParamDesc general, typed;
        general.SetValueCount(count);
        typed.SetValueCount(count);
        const int row = count - 1;
        general.SetItemValue(row, old);
        typed.SetItemValue(row, old);
        const Variant held = typed.GetItemValue(row);  // shares the old payload
        general.SetItemValue(row, value);
        if (value.VType() == varString)
          typed.SetItemText(row, value.StrRef());
        else if (value.VType() == varInt64)
          typed.SetItemInt64(row, value.RawInt64());
        else
          typed.SetItemDouble(row, value.RawDouble());
        const Variant a = general.GetItemValue(row), b = typed.GetItemValue(row);
        EXPECT_EQ(a.VType(), b.VType()) << VarToStr(old) << " -> " << VarToStr(value);
        EXPECT_TRUE(a == b) << VarToStr(old) << " -> " << VarToStr(value);
        EXPECT_EQ(general.GetNull(), typed.GetNull());
        EXPECT_TRUE(held == old) << VarToStr(old);
        // Text written over text of its own slot twice: still exactly the new text.
        if (value.VType() == varString) {
          typed.SetItemText(row, "zz");
          typed.SetItemText(row, value.StrRef());
          EXPECT_EQ(typed.GetItemValue(row).StrRef(), value.StrRef());
        }
      }
    }
  }
  // A handed-over array stays the caller's when its text slot is written in place.
  auto rows = std::make_shared<TParamValues>(TParamValues{Variant(std::string(30, 'c')), Variant()});
  TParamDesc p;
  p.SetValueArray(rows);
  p.SetItemText(0, "new");
  EXPECT_EQ((*rows)[0].StrRef(), std::string(30, 'c'));
  EXPECT_EQ(p.GetItemValue(0).StrRef(), "new");
}

TEST(CRAccessParams, ValuesAndRows) {
  TParamDesc p;
  EXPECT_EQ(p.GetValueCount(), 1);
  EXPECT_TRUE(p.GetNull());
  EXPECT_EQ(p.GetDataType(), 0);
  p.SetValue(Variant::Null());
  EXPECT_TRUE(p.GetNull());
  p.SetValue("");
  EXPECT_FALSE(p.GetNull());
  p.SetValueCount(3);
  p.SetItemValue(2, int32_t{5});
  EXPECT_THROW(p.SetItemValue(3, int32_t{5}), ERangeError);
  EXPECT_THROW(p.SetItemValue(-1, int32_t{5}), ERangeError);
  EXPECT_EQ(p.GetItemValue(2).AsInteger(), 5);
  EXPECT_TRUE(p.GetItemNull(0));
  p.SetItemNull(2, true);
  EXPECT_TRUE(p.GetItemNull(2));
  // A size change wipes the per-row values.
  p.SetItemValue(1, int32_t{9});
  p.SetSize(10);
  EXPECT_TRUE(p.GetItemNull(1));

  // A handed-over array stays the caller's: the parameter only shares it.
  auto values = std::make_shared<TParamValues>(TParamValues{Variant(1), Variant(2)});
  std::weak_ptr<TParamValues> watch = values;
  p.SetValueArray(values);
  EXPECT_EQ(p.GetValueCount(), 2);
  p.SetValueCount(1);
  EXPECT_FALSE(watch.expired());
  EXPECT_EQ((*values)[1].AsInteger(), 2);
  values.reset();
  EXPECT_TRUE(watch.expired());

  // Objects in a handed-over array stay the caller's; writing through the parameter copies.
  {
    TRefPtr<TBlob> mine = TBlob::Create();
    Variant ref;
    mine->ToVariant(ref);
    auto rows = std::make_shared<TParamValues>(TParamValues{ref, Variant::Null()});
    TParamDesc q;
    q.SetDataType(dkBlob);
    q.SetValueArray(rows);
    EXPECT_EQ(q.GetItemObject(0), mine.get());
    q.FreeBlobs();
    EXPECT_EQ(mine->RefCount(), 1);
    q.SetItemValue(1, int32_t{5});
    EXPECT_TRUE(VarIsNull((*rows)[1]));  // the caller's array is unchanged
    EXPECT_EQ(mine->RefCount(), 2);      // the parameter's copy holds its own reference
  }

  TParamDesc b;
  b.SetDataType(dkText);
  b.AllocBlobs();
  ASSERT_NE(b.GetObject(), nullptr);
  b.SetValueCount(2);
  b.AllocBlobs();
  EXPECT_NE(b.GetItemObject(0), nullptr);
  EXPECT_TRUE(b.GetItemNull(1));  // an empty blob reads as null
  TRefPtr<TBlob> blob = TBlob::Create();
  blob->SetAsString("x");
  b.SetItemObject(1, blob.get());
  EXPECT_EQ(blob->RefCount(), 2);
  EXPECT_FALSE(b.GetItemNull(1));
  b.FreeBlobs();
  EXPECT_EQ(blob->RefCount(), 1);

  TParamDescs list;
  list.Add(std::make_unique<TParamDesc>());
  list[0]->SetName("Alpha");
  EXPECT_EQ(list.FindParam("ALPHA"), list[0]);
  EXPECT_EQ(list.FindParamIndex("beta"), -1);
}

// ---------------------------------------------------------------------------------------------
// Commands

struct TParseCase {
  const char* sql;
  const char* native;
  std::vector<std::string> names;
};

TEST(CRAccessCommand, ParseSQL) {
  auto c = Connected(PeopleDb(0));
  const TParseCase cases[] = {
      {"INSERT INTO t VALUES (?, ?)", "INSERT INTO t VALUES (?, ?)", {"p0", "p1"}},
      {"SELECT * FROM t WHERE a = :a AND b = ?", "SELECT * FROM t WHERE a = ? AND b = ?",
       {"a", "p1"}},
      {"SELECT ':x', \"?y\" FROM t -- :z\n WHERE a = :a /* ? */",
       "SELECT ':x', \"?y\" FROM t -- :z\n WHERE a = ? /* ? */", {"a"}},
      {"SELECT a::int, :b FROM t", "SELECT a::int, ? FROM t", {"b"}},
      // The cast still counts for the numbering of later unnamed markers.
      {"SELECT a::int, ? FROM t", "SELECT a::int, ? FROM t", {"p1"}},
      {"SELECT * FROM t WHERE a = :x OR b = :x", "SELECT * FROM t WHERE a = ? OR b = ?",
       {"x", "x"}},
      {"SELECT * FROM t WHERE a = :@v AND b = :\"q r\"", "SELECT * FROM t WHERE a = ? AND b = ?",
       {"@v", "q r"}},
      {"SELECT * FROM t WHERE a = :1a", "SELECT * FROM t WHERE a = ?", {"1a"}},
      // A bare '?' before ';' or an operator is a parameter too.
      {"SELECT * FROM t WHERE a = ?;", "SELECT * FROM t WHERE a = ?;", {"p0"}},
      {"SELECT ?+1 FROM t", "SELECT ?+1 FROM t", {"p0"}},
      {"SELECT a:=1 FROM t", "SELECT a:=1 FROM t", {}},
  };
  for (const auto& tc : cases) {
    TTestCommand cmd;
    cmd.SetConnection(c.get());
    cmd.SetSQL(tc.sql);
    EXPECT_EQ(cmd.NativeSQL, tc.native) << tc.sql;
    std::vector<std::string> names;
    for (int i = 0; i < cmd.Params.Count(); ++i) names.push_back(cmd.Params[i]->Name);
    EXPECT_EQ(names, tc.names) << tc.sql;
    ASSERT_EQ(cmd.ParamsInfo.Count(), static_cast<int>(tc.names.size()));
    for (int i = 0; i < cmd.ParamsInfo.Count(); ++i) {
      const auto& info = cmd.ParamsInfo.Items(i);
      EXPECT_EQ(cmd.NativeSQL[static_cast<size_t>(info.StartPosition - 1)], '?') << tc.sql;
      EXPECT_EQ(info.ParamRef, cmd.Params[i]);
    }
  }
}

TEST(CRAccessCommand, StatementTypesAndScanParams) {
  auto c = Connected(PeopleDb(0));
  TTestCommand cmd;
  cmd.SetConnection(c.get());
  cmd.SetSQL("DELETE FROM t");
  EXPECT_EQ(cmd.StatementType, stNotDetected);
  EXPECT_TRUE(cmd.IsDMLStatement());
  EXPECT_EQ(cmd.StatementType, stDelete);
  const std::pair<const char*, TSQLStatementType> types[] = {
      {"SELECT 1", stSelectNoFrom},
      {"SELECT a INTO b FROM t", stSelectInto},
      {"SELECT a FROM t WHERE x IN (SELECT y INTO z FROM q)", stSelectInto},
      {"SELECT a FROM (SELECT 1) q", stSelect},
      {"WITH q AS (SELECT 1) SELECT * FROM q", stSelect},
      {"INSERT INTO t VALUES (:a)", stInsert},
      {"UPDATE t SET a = :a", stUpdate},
      {"CREATE TABLE t2 AS SELECT * FROM t WHERE a = :x", stUnknown},
  };
  for (const auto& [sql, type] : types) {
    cmd.SetSQL(sql);
    cmd.DetectSQLType();
    EXPECT_EQ(cmd.StatementType, type) << sql;
  }
  // With ScanParams off markers bind by position to the parameters already there.
  cmd.SetSQL("SELECT * FROM t WHERE a = :a AND b = :b");
  TParamDesc* a = cmd.Params[0];
  cmd.SetProp(pkScanParams, false);
  cmd.SetSQL("SELECT * FROM t WHERE x = :x AND y = :y AND z = :z");
  EXPECT_EQ(cmd.Params.Count(), 2);
  EXPECT_EQ(cmd.ParamsInfo.Items(0).ParamRef, a);
  EXPECT_EQ(cmd.ParamsInfo.Items(2).ParamRef, nullptr);
  // Switching scanning on re-parses the text at once.
  cmd.SetProp(pkScanParams, true);
  EXPECT_EQ(cmd.Params.Count(), 3);
  EXPECT_EQ(cmd.Params[2]->Name, "z");
  // Without a parameter list the markers are renamed.
  EXPECT_EQ(cmd.ParseSQL("SELECT :a, ? FROM t WHERE b = ':c'", nullptr, "__"),
            "SELECT __a, __p1 FROM t WHERE b = ':c'");
  cmd.SetProp(pkVerbatimSQL, true);
  cmd.SetSQL("SELECT :q");
  EXPECT_EQ(cmd.NativeSQL, "SELECT :q");
}

TEST(CRAccessCommand, UnboundMarkerIsAnError) {
  auto db = PeopleDb(2);
  auto c = Connected(db);
  TTestCommand cmd;
  cmd.SetConnection(c.get());
  cmd.SetSQL("DELETE FROM people WHERE ID = :a");
  cmd.SetProp(pkScanParams, false);
  cmd.Params.Clear();
  cmd.SetSQL("DELETE FROM people WHERE ID = :a");
  EXPECT_THROW(cmd.Execute(), Exception);
  EXPECT_EQ(db->Find("people")->Rows.size(), 2u);
}

TEST(CRAccessCommand, BatchWithPerRowValues) {
  auto db = PeopleDb(0);
  auto c = Connected(db);
  TTestCommand cmd;
  cmd.SetConnection(c.get());
  cmd.SetSQL("INSERT INTO people (ID, NAME) VALUES (:id, :name)");
  auto ids = std::make_shared<TParamValues>(TParamValues{Variant(10), Variant(11), Variant(12)});
  cmd.Params[0]->SetValueArray(ids);
  cmd.Params[1]->SetValueCount(3);
  for (int i = 0; i < 3; ++i) cmd.Params[1]->SetItemValue(i, "n" + std::to_string(i));
  std::vector<bool> after;
  cmd.OnAfterExecute = [&](bool ok) { after.push_back(ok); };
  cmd.ExecuteBatch(2, 1);
  const auto& rows = db->Find("people")->Rows;
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][0].AsInteger(), 11);
  EXPECT_EQ(rows[1][1].AsString(), "n2");
  Variant v;
  cmd.GetProp(pkBatchProcessedRows, v);
  EXPECT_EQ(v.AsInteger(), 2);
  EXPECT_EQ(after, std::vector<bool>{true});
  EXPECT_THROW(cmd.ExecuteBatch(3, 1), Exception);  // beyond the values held
  TTestCommand sel;
  sel.SetConnection(c.get());
  sel.SetSQL("SELECT * FROM people");
  EXPECT_THROW(sel.ExecuteBatch(1, 0), Exception);
  EXPECT_EQ(db->Log.back(), "INSERT INTO people (ID, NAME) VALUES (?, ?)");
}

TEST(CRAccessCommand, FailedBatchTransactions) {
  auto db = PeopleDb(0);
  auto c = Connected(db);
  TCRTransaction* t = c->GetInternalTransaction();
  TTestCommand cmd;
  cmd.SetConnection(c.get());
  cmd.SetSQL("INSERT INTO people (ID, NAME) VALUES (:id, :name)");
  auto ids = std::make_shared<TParamValues>(TParamValues{Variant(1), Variant::Null(), Variant(3)});
  cmd.Params[0]->SetValueArray(ids);  // row 1 violates the required ID... after autoincrement
  cmd.Params[1]->SetValueCount(3);
  db->Find("people")->Columns[0].AutoIncrement = false;

  // A batch split into several executions runs in a transaction it opens and rolls back.
  cmd.RowsPerExecution = 1;
  EXPECT_THROW(cmd.ExecuteBatch(3, 0), Exception);
  EXPECT_FALSE(t->GetInTransaction());
  EXPECT_TRUE(db->Find("people")->Rows.empty());
  EXPECT_EQ(db->Log.back(), "ROLLBACK");

  // Inside a running transaction it makes a savepoint, rolls back to it and leaves the
  // transaction open.
  t->StartTransaction();
  c->ExecSQL("INSERT INTO people (ID) VALUES (99)");
  cmd.RowsPerExecution = 0;
  cmd.SavepointForBatch = true;
  EXPECT_THROW(cmd.ExecuteBatch(3, 0), Exception);
  EXPECT_TRUE(t->GetInTransaction());
  ASSERT_EQ(db->Find("people")->Rows.size(), 1u);
  const std::string sp = cmd.BatchSavepointName();
  EXPECT_EQ(sp.size(), 13u + 16u);
  EXPECT_EQ(sp.rfind("SAVEPOINT_BU_", 0), 0u);
  EXPECT_EQ(db->Log.back(), "ROLLBACK TO " + sp);
  // On success the savepoint stays and the transaction stays open.
  (*ids)[1] = 2;
  cmd.ExecuteBatch(3, 0);
  EXPECT_TRUE(t->GetInTransaction());
  EXPECT_EQ(db->Find("people")->Rows.size(), 4u);
  // The lock is free again: another thread could take it.
  std::thread other([&] {
    EXPECT_TRUE(t->GetLock().try_lock());
    t->GetLock().unlock();
  });
  other.join();
  t->Commit();
}

// ---------------------------------------------------------------------------------------------
// Record sets: open, fetch, close

std::unique_ptr<TTestRecordSet> OpenPeople(TTestConnection& c,
                                           std::function<void(TCRRecordSet&)> setup,
                                           const std::string& sql = "SELECT * FROM people") {
  auto rs = std::unique_ptr<TTestRecordSet>(
      static_cast<TTestRecordSet*>(CreateRecordSetFor(c).release()));
  if (setup) setup(*rs);
  rs->SetSQL(sql);
  rs->Open();
  return rs;
}

std::vector<int32_t> ReadIds(TCRRecordSet& rs) {
  std::vector<int32_t> ids;
  std::vector<uint8_t> rec(static_cast<size_t>(rs.RecordSize));
  TFieldDesc* id = rs.FieldDescs->Items(0);
  for (;;) {
    rs.GetNextRecord(rec.data());
    if (rs.GetEof()) break;
    Variant v;
    rs.GetFieldAsVariant(*id, rec.data(), v);
    ids.push_back(v.AsInteger());
  }
  return ids;
}

TEST(CRAccessRecordSet, BlocksFetchAllAndEmpty) {
  auto c = Connected(PeopleDb(60));
  auto rs = OpenPeople(*c, [](TCRRecordSet& r) { r.SetProp(pkFetchRows, int32_t{25}); });
  EXPECT_EQ(rs->RecordCount, 25);  // the first block
  EXPECT_EQ(rs->BlocksFetched, 1);
  auto ids = ReadIds(*rs);
  ASSERT_EQ(ids.size(), 60u);
  EXPECT_EQ(ids.front(), 1);
  EXPECT_EQ(ids.back(), 60);
  EXPECT_EQ(rs->RecordCount, 60);
  EXPECT_TRUE(rs->LastBlockShort);
  rs->GetPriorRecord(nullptr);
  EXPECT_EQ(rs->GetRecNo(), 60);

  auto all = OpenPeople(*c, [](TCRRecordSet& r) { r.SetProp(pkFetchAll, true); });
  EXPECT_EQ(all->RecordCount, 60);
  EXPECT_EQ(all->TestCommand()->GetCursorState(), cuFetched);

  auto exact = OpenPeople(*c, [](TCRRecordSet& r) { r.SetProp(pkFetchRows, int32_t{60}); });
  EXPECT_EQ(exact->RecordCount, 60);
  EXPECT_EQ(ReadIds(*exact).size(), 60u);

  auto none = OpenPeople(*c, nullptr, "SELECT * FROM people WHERE ID = 0");
  EXPECT_EQ(none->RecordCount, 0);
  EXPECT_EQ(none->BlockManager->FirstBlock, nullptr);
  none->GetNextRecord(nullptr);
  EXPECT_TRUE(none->GetEof());

  auto ins = OpenPeople(*c, nullptr, "INSERT INTO people (ID) VALUES (1000)");
  EXPECT_FALSE(ins->HasResultSet());
  EXPECT_EQ(ins->BlocksFetched, 0);
}

TEST(CRAccessRecordSet, ForwardOnlyReusesOneBlock) {
  auto c = Connected(PeopleDb(60));
  auto rs = OpenPeople(*c, [](TCRRecordSet& r) {
    r.SetProp(pkUniDirectional, true);
    r.SetProp(pkFetchRows, int32_t{25});
  });
  TBlockHeader* block = rs->BlockManager->FirstBlock;
  std::vector<int32_t> recNos;
  std::vector<uint8_t> rec(static_cast<size_t>(rs->RecordSize));
  for (;;) {
    rs->GetNextRecord(rec.data());
    if (rs->GetEof()) break;
    recNos.push_back(rs->GetRecNo());
    if (rs->BlockManager->FirstBlock != nullptr) {
      EXPECT_EQ(rs->BlockManager->FirstBlock, block);
      EXPECT_EQ(rs->BlockManager->FirstBlock->Next, nullptr);
    }
  }
  ASSERT_EQ(recNos.size(), 60u);
  EXPECT_EQ(recNos.front(), 1);
  EXPECT_EQ(recNos.back(), 60);
  EXPECT_EQ(rs->BlocksFetched, 3);
  EXPECT_EQ(rs->RecordCount, 60);
  rs->GetPriorRecord(nullptr);
  EXPECT_TRUE(rs->GetBof());
  EXPECT_THROW(rs->SetIndexFieldNames("NAME"), Exception);

  // Deleting in forward-only reading: inside a block, and the last row a block holds.
  auto del = OpenPeople(*c, [](TCRRecordSet& r) {
    r.SetProp(pkUniDirectional, true);
    r.SetProp(pkFetchRows, int32_t{25});
  });
  std::vector<int32_t> seen;
  int deletes = 0;
  del->OnApplyDelete = [&] { ++deletes; };
  TFieldDesc* id = del->FieldDescs->Items(0);
  for (;;) {
    del->GetNextRecord(rec.data());
    if (del->GetEof()) break;
    Variant v;
    del->GetFieldAsVariant(*id, rec.data(), v);
    seen.push_back(v.AsInteger());
    if (v.AsInteger() == 10 || v.AsInteger() == 25) {
      del->DeleteRecord();
      // The row after the deleted one is current now.
      del->GetRecord(rec.data());
      del->GetFieldAsVariant(*id, rec.data(), v);
      seen.push_back(v.AsInteger());
    }
  }
  EXPECT_EQ(deletes, 2);
  EXPECT_EQ(seen[9], 10);
  EXPECT_EQ(seen[10], 11);
  EXPECT_EQ(seen[11], 12);
  EXPECT_EQ(seen.back(), 60);
}

TEST(CRAccessRecordSet, ComplexValuesAcrossBlocks) {
  auto db = std::make_shared<TMemDatabase>();
  TMemTable& t =
      db->AddTable("notes", {{"ID", dkInteger}, {"TXT", dkExtVarChar, 40}, {"MEMO", dkText}});
  for (int i = 1; i <= 60; ++i)
    t.Rows.push_back({Variant(int32_t{i}), Variant("text " + std::to_string(i)),
                      i % 7 == 0 ? Variant::Null() : Variant(std::string(200 + i, 'm'))});
  auto c = Connected(db);
  for (bool forwardOnly : {true, false}) {
    db->FailFetchAtRow = forwardOnly ? -1 : 55;  // a failing block releases what it holds
    auto rs = OpenPeople(*c, [&](TCRRecordSet& r) {
      r.SetProp(pkFetchRows, int32_t{25});
      r.SetProp(pkUniDirectional, forwardOnly);
    }, "SELECT * FROM notes");
    std::vector<uint8_t> rec(static_cast<size_t>(rs->RecordSize));
    int n = 0;
    try {
      for (;;) {
        rs->GetNextRecord(rec.data());
        if (rs->GetEof()) break;
        ++n;
        Variant v;
        rs->GetFieldAsVariant(*rs->FieldDescs->Items(1), rec.data(), v);
        EXPECT_EQ(v.AsString(), "text " + std::to_string(n));
        rs->GetFieldAsVariant(*rs->FieldDescs->Items(2), rec.data(), v);
        if (n % 7 == 0)
          EXPECT_TRUE(VarIsNull(v)) << n;
        else
          EXPECT_EQ(VarToStr(v).size(), static_cast<size_t>(200 + n)) << n;
      }
    } catch (const Exception& e) {
      EXPECT_FALSE(forwardOnly) << e.Message;
    }
    EXPECT_EQ(n, forwardOnly ? 60 : 50);
  }
  db->FailFetchAtRow = -1;
}

TEST(CRAccessRecordSet, ReopenSortCancelAndFetchErrors) {
  auto db = PeopleDb(30);
  auto c = Connected(db);
  auto rs = OpenPeople(*c, [](TCRRecordSet& r) { r.SetProp(pkFetchRows, int32_t{10}); });
  EXPECT_EQ(rs->RecordCount, 10);
  rs->Reopen();
  EXPECT_EQ(ReadIds(*rs).size(), 30u);
  // Sorting a partly fetched set fetches the rest first.
  auto sorted = OpenPeople(*c, [](TCRRecordSet& r) { r.SetProp(pkFetchRows, int32_t{10}); });
  sorted->SetIndexFieldNames("ID DESC");
  sorted->SetToBegin();
  auto ids = ReadIds(*sorted);
  ASSERT_EQ(ids.size(), 30u);
  EXPECT_EQ(ids.front(), 30);

  auto canceled = OpenPeople(*c, [](TCRRecordSet& r) { r.SetProp(pkFetchRows, int32_t{10}); });
  canceled->CancelOpen();
  canceled->SetToEnd();
  try {
    canceled->FetchMore(false);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message, "Query opening was canceled during data fetching");
  }

  // A failing block leaves the list as it was and sets Eof.
  db->FailFetchAtRow = 15;
  auto failing = OpenPeople(*c, [](TCRRecordSet& r) { r.SetProp(pkFetchRows, int32_t{10}); });
  EXPECT_THROW(failing->FetchMore(false), Exception);
  EXPECT_EQ(failing->RecordCount, 10);
  EXPECT_TRUE(failing->Eof);
  EXPECT_EQ(failing->LastItem->Order, 10);
  EXPECT_EQ(failing->LastItem->Next, nullptr);
  db->FailFetchAtRow = -1;
}

TEST(CRAccessRecordSet, ProviderHooks) {
  auto db = PeopleDb(12);
  auto c = Connected(db);
  // A provider that releases its statement once the last row is read.
  struct TReleasing : TTestRecordSet {
    bool UnprepareAfterFetch() override { return true; }
  };
  auto rs = CreateData<TReleasing>();
  rs->SetConnection(c.get());
  rs->SetSQL("SELECT * FROM people");
  rs->SetProp(pkFetchAll, true);
  rs->Open();
  EXPECT_EQ(rs->RecordCount, 12);
  EXPECT_FALSE(rs->Prepared);
  EXPECT_FALSE(rs->TestCommand()->GetPrepared());
  EXPECT_EQ(rs->GetCommand()->CommandResultKind, rkResultSet);  // kept for the caller

  // A provider that swallows a failed block.
  struct TSwallowing : TTestRecordSet {
    bool HandleFetchError(const std::exception&) override { return true; }
  };
  db->FailFetchAtRow = 5;
  auto sw = CreateData<TSwallowing>();
  sw->SetConnection(c.get());
  sw->SetSQL("SELECT * FROM people");
  sw->SetProp(pkFetchRows, int32_t{5});
  sw->Open();
  EXPECT_EQ(sw->RecordCount, 5);
  EXPECT_FALSE(sw->FetchMore(false));
  EXPECT_EQ(sw->RecordCount, 5);
  EXPECT_EQ(sw->LastItem->Order, 5);
  db->FailFetchAtRow = -1;
}

TEST(CRAccessRecordSet, PrepareKeepsFieldsAndBatchOpen) {
  auto db = PeopleDb(5);
  auto c = Connected(db);
  auto rs = CreateRecordSetFor(*c);
  rs->SetSQL("SELECT * FROM people WHERE ID = :id");
  rs->Prepare();
  EXPECT_TRUE(rs->Prepared);
  ASSERT_EQ(rs->FieldDescs->Count(), 4);
  TFieldDesc* first = rs->FieldDescs->Items(0);
  rs->GetCommand()->Params[0]->SetValue(int32_t{3});
  rs->Open();
  EXPECT_EQ(rs->FieldDescs->Items(0), first);
  EXPECT_EQ(ReadIds(*rs), std::vector<int32_t>{3});
  rs->Close();
  EXPECT_EQ(rs->FieldDescs->Count(), 4);  // kept while prepared
  rs->UnPrepare();
  EXPECT_EQ(rs->FieldDescs->Count(), 0);
  EXPECT_EQ(rs->TablesInfo->Count(), 0);

  // Several rows of parameter values run as a batch.
  auto ins = CreateRecordSetFor(*c);
  ins->SetSQL("INSERT INTO people (ID, NAME) VALUES (:id, :n)");
  ins->GetCommand()->Params[0]->SetValueArray(
      std::make_shared<TParamValues>(TParamValues{Variant(100), Variant(101)}));
  ins->GetCommand()->Params[1]->SetValueCount(2);
  ins->ExecuteCommand(2, 0);
  EXPECT_EQ(db->Find("people")->Rows.size(), 7u);
}

// ---------------------------------------------------------------------------------------------
// Field descriptors, type mapping and key fields

TEST(CRAccessFields, MappingRules) {
  auto db = PeopleDb(3);
  db->Find("people")->Rows[2][1] = "notanumber";
  db->Find("people")->Rows[1][1] = "42";
  auto c = Connected(db);
  // A rule by field name on the record set: NAME read as an integer.
  auto rs = OpenPeople(*c, [](TCRRecordSet& r) {
    r.MapRules->AddRule("NAME", 0, -1, -1, -1, -1, dkInteger, -1, -1, false, "");
    r.SetProp(pkFetchAll, true);
  });
  auto* name = rs->CRField(1);
  ASSERT_NE(name->Converter, nullptr);
  EXPECT_EQ(name->GetDataType(), dkInteger);
  EXPECT_EQ(name->DataType, dkVarChar);
  std::vector<uint8_t> rec(static_cast<size_t>(rs->RecordSize));
  rs->SetToBegin();
  rs->GetNextRecord(rec.data());
  rs->GetNextRecord(rec.data());
  Variant v;
  rs->GetMappedFieldAsVariant(*name, rec.data(), v);
  EXPECT_EQ(v.AsInteger(), 42);
  rs->GetNextRecord(rec.data());
  try {
    rs->GetMappedFieldAsVariant(*name, rec.data(), v);
    FAIL();
  } catch (const EDataMappingError& e) {
    EXPECT_EQ(e.Message.rfind("Field: NAME. ", 0), 0u) << e.Message;
    EXPECT_NE(e.Message.find("notanumber"), std::string::npos) << e.Message;
  }
  // Writing through the mapping converts back into the stored text.
  int32_t n = 77;
  rs->PutField(*name, rec.data(), &n, 0, true, false);
  rs->GetFieldAsVariant(*name, rec.data(), v);
  EXPECT_EQ(v.AsString(), "77");

  // An integer column cast to text without a length gets the converter's length, else 32.
  auto cast = OpenPeople(*c, [](TCRRecordSet& r) {
    r.MapRules->AddRule("ID", 0, -1, -1, -1, -1, dkVarChar, -1, -1, false, "");
  });
  TCRFieldDesc* id = cast->CRField(0);
  EXPECT_EQ(id->GetDataType(), dkVarChar);
  EXPECT_EQ(id->GetLength(),
            id->Converter->LengthProc ? id->Converter->LengthProc(id->Length) : 32);

  // Dates go through their external form: read as text, written back from text.
  auto dates = OpenPeople(*c, [](TCRRecordSet& r) {
    r.MapRules->AddRule("BORN", 0, -1, -1, -1, -1, dkVarChar, -1, -1, false, "");
  });
  std::vector<uint8_t> row1(static_cast<size_t>(dates->RecordSize));
  dates->GetNextRecord(row1.data());
  TCRFieldDesc* born = dates->CRField(3);
  dates->GetMappedFieldAsVariant(*born, row1.data(), v);
  EXPECT_EQ(v.AsString(), "1/2/2000");  // the en-US short date of 2000-01-02
  char text[] = "5/6/2010";
  dates->PutField(*born, row1.data(), text, 8, true, false);
  dates->GetFieldAsVariant(*born, row1.data(), v);
  EXPECT_EQ(v.AsDateTime(), EncodeDate(2010, 5, 6));
  char bad[] = "2010-05-06";
  try {
    dates->PutField(*born, row1.data(), bad, 10, true, false);
    FAIL();
  } catch (const EDataMappingError& e) {
    EXPECT_EQ(e.Message, "Field: BORN. 2010-05-06 is an invalid date or time value");
  }
  dates->GetFieldAsVariant(*born, row1.data(), v);
  EXPECT_EQ(v.AsDateTime(), EncodeDate(2010, 5, 6));  // unchanged by the failed write

  // A rule that ignores errors hands out what the conversion produced, without an exception.
  auto lenient = OpenPeople(*c, [](TCRRecordSet& r) {
    r.MapRules->AddRule("NAME", 0, -1, -1, -1, -1, dkInteger, -1, -1, true, "");
    r.SetProp(pkFetchAll, true);
  });
  std::vector<uint8_t> row3(static_cast<size_t>(lenient->RecordSize));
  for (int i = 0; i < 3; ++i) lenient->GetNextRecord(row3.data());
  EXPECT_NO_THROW(lenient->GetMappedFieldAsVariant(*lenient->CRField(1), row3.data(), v));

  // A rule the column already satisfies maps nothing; disabled own rules map nothing even with
  // connection rules.
  c->MapRules->AddRule("NAME", 0, -1, -1, -1, -1, dkVarChar, 20, -1, false, "");
  auto same = OpenPeople(*c, nullptr);
  EXPECT_EQ(same->CRField(1)->Converter, nullptr);
  c->MapRules->Clear();
  c->MapRules->AddRule("ID", 0, -1, -1, -1, -1, dkFloat, -1, -1, false, "");
  auto off = OpenPeople(*c, [](TCRRecordSet& r) { r.MapRules->Enabled = false; });
  EXPECT_EQ(off->CRField(0)->Converter, nullptr);
  auto on = OpenPeople(*c, nullptr);
  EXPECT_EQ(on->CRField(0)->GetDataType(), dkFloat);
}

TEST(CRAccessFields, ChangedBitsKeyFieldsAndUpdatingTable) {
  auto db = PeopleDb(2);
  db->AddTable("t9", {{"A", dkInteger}, {"B", dkInteger}, {"C", dkInteger}, {"D", dkInteger},
                      {"E", dkInteger}, {"F", dkInteger}, {"G", dkInteger}, {"H", dkInteger},
                      {"I", dkInteger}});
  db->Find("t9")->Rows.push_back(std::vector<Variant>(9, Variant(1)));
  auto c = Connected(db);
  auto rs = OpenPeople(*c, [](TCRRecordSet& r) { r.SetProp(pkTrackChangedFields, true); },
                       "SELECT * FROM t9");
  // Two bitmap bytes for nine fields, the record made even.
  EXPECT_EQ(rs->ChangedFieldsOffset, rs->DataSize + 9);
  EXPECT_EQ(rs->RecordSize, rs->ChangedFieldsOffset + 2 + ((rs->ChangedFieldsOffset + 2) & 1));
  std::vector<uint8_t> rec(static_cast<size_t>(rs->RecordSize));
  rs->InitRecord(rec.data());
  rs->SetFieldChanged(*rs->FieldDescs->Items(8), rec.data(), true);
  EXPECT_EQ(rec[static_cast<size_t>(rs->ChangedFieldsOffset + 1)], 1);
  EXPECT_TRUE(rs->GetFieldChanged(*rs->FieldDescs->Items(8), rec.data()));
  EXPECT_FALSE(rs->GetFieldChanged(*rs->FieldDescs->Items(0), rec.data()));

  auto people = OpenPeople(*c, nullptr, "SELECT * FROM people p, t9 q");
  // The identity field of the updating table is the key without pkKeyFields.
  TFieldDescList keys;
  people->GetKeyFields(keys, false);
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0]->Name, "ID");
  people->SetProp(pkKeyFields, " NAME ; SCORE ");
  people->GetKeyFields(keys, false);
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[1]->Name, "SCORE");
  people->SetProp(pkKeyFields, "NAME;NOPE");
  try {
    people->GetKeyFields(keys, false);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message, "Field NOPE not found");
  }
  TFieldDescList data;
  people->GetDataFields(data, false);
  EXPECT_EQ(data.size(), 3u);  // the identity field is not updatable
  people->SetProp(pkUpdatingTable, "q");
  EXPECT_EQ(people->GetUpdatingTableIndex(), 1);
  EXPECT_EQ(people->GetIdentityField(), nullptr);
  try {
    people->SetProp(pkUpdatingTable, "zz");
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message, "Wrong UpdatingTable value - table zz is unknown");
  }
}

TEST(CRAccessFields, QuotedNamesAndAssign) {
  TSQLInfo info(SQLParserClass<TSQLParser>);
  TCRFieldDesc f(TDataClass::Base());
  f.ActualName = "my col";
  EXPECT_EQ(f.GetQuotedName(info, false), "\"my col\"");
  TCRFieldDesc g(TDataClass::Base());
  g.ActualName = "plain";
  EXPECT_EQ(g.GetQuotedName(info, false), "plain");
  EXPECT_EQ(g.GetQuotedName(info, true), "\"plain\"");
  g.DBType = 601;
  g.Length = 5;
  TCRFieldDesc h(TDataClass::Base());
  h.Assign(g);
  EXPECT_EQ(h.DBType, 601);
  EXPECT_EQ(h.MapLength, 5);
  TFieldDesc plain(TDataClass::Base());
  EXPECT_THROW(h.Assign(plain), EAssertionFailed);
}

// ---------------------------------------------------------------------------------------------
// Metadata record sets

std::vector<std::string> Column(TData& data, int index) {
  std::vector<std::string> values;
  std::vector<uint8_t> rec(static_cast<size_t>(data.RecordSize));
  data.SetToBegin();
  for (;;) {
    data.GetNextRecord(rec.data());
    if (data.GetEof()) break;
    Variant v;
    data.GetFieldAsVariant(*data.FieldDescs->Items(index), rec.data(), v);
    values.push_back(VarToStr(v));
  }
  return values;
}

std::string Layout(TData& data) {
  std::string s;
  for (int i = 0; i < data.FieldDescs->Count(); ++i) {
    const TFieldDesc* fd = data.FieldDescs->Items(i);
    s += fd->Name + ":" + std::to_string(fd->DataType) + ":" + std::to_string(fd->Length) + " ";
  }
  return s;
}

TEST(CRAccessMetaData, KindsRestrictionsAndLayouts) {
  auto c = Connected(PeopleDb(1));
  auto md = c->NewMetaData();
  TData* kinds = md->OpenMetaData(c.get(), nullptr, "", {});
  EXPECT_EQ(Column(*kinds, 0),
            (std::vector<std::string>{"MetaDataKinds", "Restrictions", "Tables", "Columns",
                                      "Procedures", "ProcedureParameters", "Indexes",
                                      "IndexColumns", "Constraints", "ConstraintColumns"}));
  EXPECT_EQ(Layout(*kinds), "METADATA_NAME:1:50 ");

  TData* r = md->OpenMetaData(c.get(), nullptr, "Restrictions", {"METAINFO_NAME= Tables "});
  EXPECT_EQ(Column(*r, 1),
            (std::vector<std::string>{"TABLE_CATALOG", "TABLE_SCHEMA", "TABLE_NAME",
                                      "TABLE_TYPE"}));
  r = md->OpenMetaData(c.get(), nullptr, "restrictions", {"METADATA_NAME=indexes"});
  EXPECT_EQ(Column(*r, 1).back(), "INDEX_NAME");
  r = md->OpenMetaData(c.get(), nullptr, "restrictions", {});
  auto kindsOfAll = Column(*r, 0);
  EXPECT_EQ(kindsOfAll.size(), 1u + 4 + 4 + 4 + 4 + 4 + 4 + 5 + 5);
  EXPECT_EQ(kindsOfAll.front(), "restrictions");

  TData* t = md->OpenMetaData(c.get(), nullptr, "  Tables ", {});
  EXPECT_EQ(Layout(*t), "TABLE_CATALOG:1:100 TABLE_SCHEMA:1:100 TABLE_NAME:1:100 TABLE_TYPE:1:50 ");
  EXPECT_EQ(Column(*t, 2), std::vector<std::string>{"people"});
  TData* cols = md->OpenMetaData(c.get(), nullptr, "columns", {"TABLE_NAME=people"});
  EXPECT_EQ(Layout(*cols),
            "TABLE_CATALOG:1:100 TABLE_SCHEMA:1:100 TABLE_NAME:1:100 COLUMN_NAME:1:100 "
            "POSITION:9:0 DATA_TYPE:1:50 DATA_LENGTH:9:0 DATA_PRECISION:9:0 DATA_SCALE:9:0 "
            "NULLABLE:9:0 DEFAULT_VALUE:32:0 ");
  EXPECT_EQ(Column(*cols, 3), (std::vector<std::string>{"ID", "NAME", "SCORE", "BORN"}));
  EXPECT_EQ(Column(*cols, 10), (std::vector<std::string>{"0", "0", "0", "0"}));
  const std::pair<const char*, const char*> layouts[] = {
      {"procedures",
       "PROCEDURE_CATALOG:1:100 PROCEDURE_SCHEMA:1:100 PROCEDURE_NAME:1:100 "
       "PROCEDURE_TYPE:1:50 "},
      {"procedureparameters", "PROCEDURE_CATALOG:1:100 PROCEDURE_SCHEMA:1:100 PROCEDURE_NAME:1:100 "
                              "PARAMETER_NAME:1:100 POSITION:9:0 DIRECTION:1:10 DATA_TYPE:1:50 "
                              "DATA_LENGTH:9:0 DATA_PRECISION:9:0 DATA_SCALE:9:0 "},
      {"indexes", "TABLE_CATALOG:1:100 TABLE_SCHEMA:1:100 TABLE_NAME:1:100 INDEX_CATALOG:1:100 "
                  "INDEX_SCHEMA:1:100 INDEX_NAME:1:100 UNIQUE:9:0 "},
      {"indexcolumns", "TABLE_CATALOG:1:100 TABLE_SCHEMA:1:100 TABLE_NAME:1:100 "
                       "INDEX_CATALOG:1:100 INDEX_SCHEMA:1:100 INDEX_NAME:1:100 "
                       "COLUMN_NAME:1:100 COLUMN_POSITION:9:0 SORT_ORDER:1:4 "},
      {"constraints", "TABLE_CATALOG:1:100 TABLE_SCHEMA:1:100 TABLE_NAME:1:100 "
                      "CONSTRAINT_NAME:1:100 CONSTRAINT_TYPE:1:100 INDEX_CATALOG:1:100 "
                      "INDEX_SCHEMA:1:100 INDEX_NAME:1:100 "},
  };
  for (const auto& [kind, layout] : layouts) {
    TData* d = md->OpenMetaData(c.get(), nullptr, kind, {});
    EXPECT_EQ(Layout(*d), layout) << kind;
    EXPECT_EQ(d->RecordCount, 0) << kind;
  }
  for (const char* kind : {"constraintcolumns", "databases", "users", "packages", "bogus"}) {
    try {
      md->OpenMetaData(c.get(), nullptr, kind, {});
      FAIL() << kind;
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message, "Unsupported metadata kind");
    }
  }
  // A table name of exactly 100 characters fits.
  std::string longName(100, 'x');
  c->Db->AddTable(longName, {{"A", dkInteger}});
  TData* lt = md->OpenMetaData(c.get(), nullptr, "tables", {"TABLE_NAME=" + longName});
  EXPECT_EQ(Column(*lt, 2), std::vector<std::string>{longName});
}

TEST(CRAccessMetaData, HelpersForProviders) {
  auto c = Connected(PeopleDb(2));
  auto md = c->NewMetaData();
  md->Connection = c.get();
  std::string where;
  md->AddWhere(where, "TABLE_NAME", "", false);
  EXPECT_EQ(where, "");
  md->AddWhere(where, "TABLE_NAME", "o'neil", false);
  md->AddWhere(where, "SCHEMA", "", true);
  md->AddWhere(where, "T", "\"my table\"", false);
  EXPECT_EQ(where, "TABLE_NAME = 'o''neil' AND SCHEMA IS NULL AND T = 'my table'");
  std::vector<bool> flags;
  md->ParseRestrictions(flags, " table , view", {"TABLE", "VIEW", "SYSTEM"});
  EXPECT_EQ(flags, (std::vector<bool>{true, true, false}));
  md->ParseRestrictions(flags, "", {"TABLE", "VIEW"});
  EXPECT_EQ(flags, (std::vector<bool>{true, true}));

  // Copying values from the provider's record set into the result.
  md->OpenMetaData(c.get(), nullptr, "tables", {});
  md->RecordSet->SetSQL("SELECT * FROM people");
  md->RecordSet->Open();
  EXPECT_EQ(md->RecordSet->RecordCount, 2);  // opened with FetchAll
  md->RecordSetHelper->AllocBuffer();
  ASSERT_TRUE(md->RecordSetHelper->NextRecord());
  md->DataHelper->InitRecord();
  md->CopyRecordValues({2}, {3});
  md->DataHelper->AppendRecord();
  EXPECT_EQ(Column(*md->Data, 2).back(), "name1");
}

// ---------------------------------------------------------------------------------------------
// Loaders

TEST(CRAccessLoader, RowsColumnsAndFlushing) {
  auto db = PeopleDb(0);
  db->Find("people")->Columns[0].AutoIncrement = false;
  auto c = Connected(db);
  auto loader = c->NewLoader();
  loader->SetConnection(c.get());
  loader->TableName = "people";
  loader->AddColumn()->Name = "ID";
  loader->AddColumn()->Name = "NAME";
  // Before Prepare nothing can be put.
  try {
    loader->PutColumnData(0, 1, int32_t{1});
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message, SPutDataOnlyInEvent);
  }
  loader->Prepare();
  auto* simple = static_cast<TCRSimpleLoader*>(loader.get());
  EXPECT_EQ(simple->Command->NativeSQL, "INSERT INTO people(ID,NAME) VALUES (?,?)");
  // Row 1 in any column order; it is written when row 2 starts.
  loader->PutColumnData(1, 1, "one");
  loader->PutColumnData(0, 1, int32_t{1});
  EXPECT_TRUE(db->Find("people")->Rows.empty());
  EXPECT_THROW(loader->PutColumnData(0, 3, int32_t{3}), Exception);  // row 2 comes next
  EXPECT_TRUE(db->Find("people")->Rows.empty());                   // nothing written by it
  EXPECT_THROW(loader->PutColumnData(2, 2, int32_t{3}), Exception);
  loader->PutColumnData(0, 2, int32_t{2});
  ASSERT_EQ(db->Find("people")->Rows.size(), 1u);
  EXPECT_THROW(loader->PutColumnData(0, 1, int32_t{9}), Exception);  // row 1 is done
  loader->Finish();
  ASSERT_EQ(db->Find("people")->Rows.size(), 2u);
  EXPECT_TRUE(VarIsNull(db->Find("people")->Rows[1][1]));  // values cleared after each row
  loader->Finish();  // nothing pending
  EXPECT_EQ(db->Find("people")->Rows.size(), 2u);

  // Without clearing, a column not put keeps the previous row's value; quoted names.
  loader->SetProp(pkClearParamValues, false);
  loader->SetProp(pkQuoteNames, true);
  loader->Prepare();
  EXPECT_EQ(simple->Command->NativeSQL, "INSERT INTO people(\"ID\",\"NAME\") VALUES (?,?)");
  loader->PutColumnData(0, 1, int32_t{3});
  loader->PutColumnData(1, 1, "kept");
  loader->PutColumnData(0, 2, int32_t{4});
  loader->Finish();
  EXPECT_EQ(db->Find("people")->Rows.back()[1].AsString(), "kept");
  Variant v;
  EXPECT_TRUE(loader->GetProp(pkClearParamValues, v));
  EXPECT_FALSE(v.AsBoolean());
  ExpectUnknownCode([&] { loader->SetProp(pkFetchAll, true); }, pkFetchAll);

  // A failing INSERT keeps its row pending.
  loader->Prepare();
  loader->PutColumnData(0, 1, Variant::Null());
  EXPECT_THROW(loader->Finish(), Exception);
  EXPECT_EQ(loader->FirstPendingRow, 0);

  loader->TableName = "  ";
  try {
    loader->Prepare();
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message, "TableName must be defined");
  }
  TCRLoaderColumn col;
  TFieldDesc fd(TDataClass::Base());
  fd.Name = "P";
  fd.SetDataType(dkFloat);
  fd.Length = 10;
  fd.Scale = 2;
  loader->SetColumnFromField(col, fd);
  EXPECT_EQ(col.Precision, 10);
  EXPECT_EQ(col.Scale, 2);
  EXPECT_EQ(col.Size, 0);
}

}  // namespace
}  // namespace travo

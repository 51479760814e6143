#include "provider/DBFConnection.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "foundation/MemData.h"
#include "platform/FileSystem.h"
#include "platform/Locale.h"
#include "platform/SysUtils.h"
#include "tests/dbf/CityIndexFixture.h"
#include "tests/dbf/DBFDBaseTestPeer.h"
#include "tests/dbf/DbfBuilder.h"
#include "tests/dbf/DbfTestFiles.h"
#include "tests/dbf/IndexTagReader.h"
#include "tests/virtual/VirtualTestSql.h"
#include "tests/provider/DBFTestQuery.h"

namespace travo {
namespace {

using testing::Snapshot;
using testing::ErrorOf;
using testing::Query;

using testing::DbfBuilder;
using testing::ReadFileBytes;
using testing::TempFolder;
using testing::WriteFileBytes;
using testing::TParam;
using testing::TResult;

std::unique_ptr<TDBFConnection> NewConnection(const std::string& folder,
                                              bool ignoreBroken = false) {
  auto c = CreateConnection<TDBFConnection>();
  c->SetProp(pkDBFDirect, true);
  // The connection-string key's default: each file's format is read from its header.
  c->SetProp(pkDBFFormat, static_cast<int32_t>(dfAuto));
  c->SetProp(pkDatabase, Variant(folder));
  c->SetProp(pkIgnoreBrokenTables, ignoreBroken);
  return c;
}

std::unique_ptr<TDBFConnection> Open(const std::string& folder, bool ignoreBroken = false) {
  auto c = NewConnection(folder, ignoreBroken);
  c->Connect("");
  return c;
}

// A statement straight on the connection's SQLite handle.
TResult Raw(TDBFConnection& c, const std::string& sql, const std::vector<TParam>& params = {}) {
  return testing::Run(c.GetVirtualConnection()->GetAPI().DatabaseHandle, sql, params);
}

void SetParams(TCRCommand& command, const std::vector<TParam>& params) {
  for (size_t i = 0; i < params.size() && i < static_cast<size_t>(command.Params.Count()); ++i) {
    TParamDesc* p = command.Params.GetItem(static_cast<int>(i));
    p->SetDataType(dkUnknown);
    const TParam& v = params[i];
    if (std::holds_alternative<std::nullptr_t>(v)) {
      p->SetValue(Variant::Null());
    } else if (auto* n = std::get_if<long long>(&v)) {
      p->SetValue(Variant(*n));
    } else if (auto* d = std::get_if<double>(&v)) {
      p->SetValue(Variant(*d));
    } else {
      p->SetValue(Variant(std::get<std::string>(v)));
    }
  }
}

// Runs a statement through the connection's own command; the rows affected.
int32_t Exec(TDBFConnection& c, const std::string& sql, const std::vector<TParam>& params = {}) {
  auto command = c.GetCommandClass().NewCommand();
  command->SetConnection(&c);
  command->SetSQL(sql);
  SetParams(*command, params);
  command->Execute();
  Variant n;
  command->GetProp(pkRowsAffected, n);
  return n.AsInteger();
}

std::unique_ptr<TDBFDBase> OpenTable(const std::string& folder, const std::string& name,
                                     TDBFFormat format) {
  auto t = TDBFDBase::GetDBFClass(format)(folder, name, format);
  t->Open();
  t->OpenFile(true, false);
  return t;
}

void CreateTable(const std::string& folder, const std::string& name, TDBFFormat format,
                 TTableMembers members, const std::vector<std::string>& indexed = {}) {
  auto t = TDBFDBase::GetDBFClass(format)(folder, name, format);
  t->CreateTable(folder, name, members);
  for (const std::string& column : indexed) {
    TConstraintInfo tag;
    tag.Kind = ctUnique;
    tag.Name = column;
    auto index = testing::Members({testing::Column(column, "")}, {tag});
    t->CreateIndex(index);
  }
}

// The value SQLite gets for a field, rendered as the statement helpers render columns.
std::string RenderEngineValue(TVirtualTableHost& host, const TVirtualFieldDesc& f, TDBFDBase& t,
                              int i) {
  if (t.IsFieldNull(i)) return "null";
  Variant v;
  t.ReadFieldValue(v, i);
  struct Release {
    Variant& v;
    ~Release() {
      if (v.IsByRef()) TDBFDBase::ReleaseBlobValue(v);
    }
  } release{v};
  if (v.IsNull() || v.IsEmpty()) return "null";
  char buffer[40];
  switch (f.DataType) {
    case dkTinyInt: case dkSmallInt: case dkInteger: case dkBigInt: case dkByte: case dkWord:
    case dkLongWord: case dkUBigInt:
      return "i:" + std::to_string(v.AsInt64());
    case dkBoolean:
      return std::string("i:") + (v.AsBoolean() ? "1" : "0");
    case dkReal: case dkFloat: case dkExtended: case dkMoney: case dkBCD: case dkFMTBCD:
      std::snprintf(buffer, sizeof buffer, "r:%.17g", v.AsDouble());
      return buffer;
    case dkDate: case dkTime: case dkDateTime: case dkTimeStamp: case dkTimeStampOffset:
      return "t:" + host.DateTimeToText(f.DataType, v, f.Scale);
    case dkBytes: case dkVarBytes: case dkExtVarBytes: case dkBlob: {
      std::string out = "b:";
      for (uint8_t c : host.VariantToBytes(v)) {
        std::snprintf(buffer, sizeof buffer, "%02x", c);
        out += buffer;
      }
      return out;
    }
    case dkText: case dkWText:
      return "t:" + host.VariantToText(v);
    default:
      return "t:" + v.AsString();
  }
}

std::string Quoted(const std::string& name) {
  std::string out = "\"";
  for (char ch : name) out += ch == '"' ? std::string("\"\"") : std::string(1, ch);
  return out + "\"";
}

// ---------------------------------------------------------------------------------------------
// The folder as one database

// Every real fixture table, with its memo and index files (and the database containers that
// name them), copied into one folder; a table whose name another fixture folder also uses is
// copied under a name that carries its fixture folder.
TEST(DBFConnection, EveryFixtureTableInOneFolderAgreesWithTheEngine) {
  TempFolder dir;
  std::vector<std::filesystem::path> tables;
  std::map<std::string, int> uses;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(testing::Fixture(""))) {
    if (!entry.is_regular_file()) continue;
    const std::string ext = entry.path().extension().string();
    if (SameText(ext, ".dbf")) {
      tables.push_back(entry.path());
      ++uses[UpperCaseUTF8(entry.path().stem().string())];
    } else if (SameText(ext, ".dbc") || SameText(ext, ".dct") || SameText(ext, ".dcx")) {
      dir.Copy(entry.path().string());
    }
  }
  std::vector<std::string> stems;
  for (const auto& path : tables) {
    const std::string stem = path.stem().string();
    const std::string prefix =
        uses[UpperCaseUTF8(stem)] > 1 ? path.parent_path().filename().string() + "_" : "";
    for (const auto& sibling : std::filesystem::directory_iterator(path.parent_path())) {
      if (sibling.is_regular_file() && SameText(sibling.path().stem().string(), stem))
        std::filesystem::copy_file(sibling.path(),
                                   dir.File(prefix + sibling.path().filename().string()));
    }
    stems.push_back(prefix + stem);
  }
  ASSERT_GE(stems.size(), 60u);

  auto c = Open(dir.Path(), true);
  TDBFDatabase* database = c->GetDatabase();
  ASSERT_NE(database, nullptr);
  TVirtualTableHost& host = *c->GetVirtualConnection()->GetModule();
  int compared = 0;
  for (const std::string& stem : stems) {
    SCOPED_TRACE(stem);
    TDBFTable* table = database->Tables.Find(Quoted(UpperCaseUTF8(stem)));
    if (table == nullptr) table = database->Tables.Find(UpperCaseUTF8(stem));
    // The engine's own reading of the file, or the reason it was left out.
    std::unique_ptr<TDBFData> probe;
    std::unique_ptr<TDBFDBase> engine;
    std::string probeError;
    try {
      probe = std::make_unique<TDBFData>(dir.Path(), stem, dfAuto);
      probe->SetOption(pkIgnoreBrokenTables, true);
      engine = OpenTable(dir.Path(), stem, probe->Table->GetFormat());
      TDBFDBaseTestPeer::HeaderFormat(*engine) = probe->Table->GetHeaderFormat();
      engine->IgnoreBrokenTables = true;
    } catch (const Exception& e) {
      probeError = e.Message;
    }
    if (table == nullptr) {
      // Left out: the engine cannot read it, or SQLite cannot declare it.
      bool declarable = engine != nullptr && engine->GetFieldCount() > 0;
      if (declarable) {
        std::set<std::string> names;
        for (int i = 0; i < engine->GetFieldCount(); ++i)
          names.insert(UpperCaseUTF8(engine->GetFieldName(i)));
        declarable = names.size() == static_cast<size_t>(engine->GetFieldCount());
      }
      EXPECT_FALSE(declarable) << "a readable table was left out";
      continue;
    }
    ASSERT_NE(engine, nullptr) << probeError;
    TDBFData* data = TDBFDatabase::DataOf(*table);
    ASSERT_NE(data, nullptr);
    std::vector<std::string> expected;
    bool readable = true;
    try {
      for (int64_t r = 0; r < engine->GetRecordCount(); ++r) {
        engine->SetRecNo(r);
        if (!engine->ReadRecord()) break;
        if (engine->IsDeleted()) continue;
        std::string row;
        bool first = true;
        for (int i = 0; i < engine->GetFieldCount(); ++i) {
          const TVirtualFieldDesc& f = data->Fields[static_cast<size_t>(i)];
          if (f.Hidden) continue;
          row += (first ? "" : "|") + RenderEngineValue(host, f, *engine, i);
          first = false;
        }
        expected.push_back(row);
      }
    } catch (const Exception&) {
      readable = false;  // damaged data: the statement must fail too
    }
    TResult r = Raw(*c, "SELECT * FROM " + Quoted(stem));
    if (!readable) {
      EXPECT_NE(r.Code, SQLITE_OK);
      continue;
    }
    ASSERT_EQ(r.Code, SQLITE_OK) << r.Error;
    EXPECT_EQ(r.Rows, expected);
    ++compared;
  }
  EXPECT_GE(compared, 40);
  // The folder's tables are one database: a dBase III table and a Visual FoxPro table in one
  // query, and their counts as the engine reads them.
  TResult both = Raw(*c, "SELECT (SELECT COUNT(*) FROM dBaseIII), (SELECT COUNT(*) FROM vfp), "
                         "(SELECT COUNT(*) FROM dBaseIII a CROSS JOIN vfp b)");
  ASSERT_EQ(both.Code, SQLITE_OK) << both.Error;
  ASSERT_EQ(both.Rows.size(), 1u);
  EXPECT_NE(both.Rows[0], "i:0|i:0|i:0");
}

// A table that cannot be declared (no fields) stops the connect with its error, unless broken
// tables are ignored; then the others work.
TEST(DBFConnection, BrokenTableFailsTheConnectUnlessIgnored) {
  TempFolder dir;
  DbfBuilder(0x03).Field("NAME", 'C', 5).Record({"alpha"}).Write(dir.File("good.dbf"));
  DbfBuilder(0x03).Write(dir.File("bare.dbf"));
  auto strict = NewConnection(dir.Path());
  const std::string error = ErrorOf([&] { strict->Connect(""); });
  const std::string wayOn =
      ". Connect with IgnoreBrokenTables=True to leave it out; where its index is at fault, "
      "IgnoreIndexErrors=True opens it without the index";
  EXPECT_EQ(error, "Table BARE (" + dir.File("bare.dbf") +
                       ") cannot be opened: Table BARE cannot be used in SQL: it has no fields" +
                       wayOn);
  EXPECT_FALSE(strict->Connected);
  EXPECT_EQ(strict->GetDatabase(), nullptr);

  auto lenient = Open(dir.Path(), true);
  EXPECT_EQ(Raw(*lenient, "SELECT NAME FROM good").Rows, std::vector<std::string>{"t:alpha"});
  EXPECT_EQ(lenient->GetDatabase()->Tables.Find("BARE"), nullptr);
  EXPECT_EQ(lenient->GetDatabase()->Tables.Count(), 1);

  // A file that is not a table at all, likewise.
  WriteFileBytes(dir.File("junk.dbf"), {0x03, 0x01});
  std::filesystem::remove(dir.File("bare.dbf"));
  auto strict2 = NewConnection(dir.Path());
  EXPECT_EQ(ErrorOf([&] { strict2->Connect(""); }),
            "Table JUNK (" + dir.File("junk.dbf") + ") cannot be opened: Invalid header size (2): " +
                dir.File("junk.dbf") + wayOn);
  auto lenient2 = Open(dir.Path(), true);
  EXPECT_EQ(Raw(*lenient2, "SELECT COUNT(*) FROM GOOD").Rows, std::vector<std::string>{"i:1"});
}

// A folder whose tables are all valid connects, whatever order another program built their
// index tags in. A table that is really damaged still fails the connect: the error names the
// table and its file, what is wrong, and the options that go on (leaving the table out, or
// opening it without its index); with IgnoreBrokenTables the others work.
TEST(DBFConnection, ADamagedTableNamesItselfAndTheWayOn) {
  TempFolder dir;
  DbfBuilder(0x03).Field("NAME", 'C', 5).Record({"alpha"}).Write(dir.File("good.dbf"));
  testing::CityTable().Write(dir.File("cities.dbf"));
  auto cdx = testing::CdxWithKeys(
      {testing::CityNameTag(testing::CollatedCityKeys(), 2), testing::CityIdTag()});
  WriteFileBytes(dir.File("cities.cdx"), cdx);
  {
    auto c = Open(dir.Path());
    EXPECT_EQ(Raw(*c, "SELECT COUNT(*) FROM cities").Rows, std::vector<std::string>{"i:6"});
  }
  // A child pointer of the NAME tag's root leads past the end of the file.
  const uint32_t root = testing::ReadCdxTags(cdx)[1].Root;
  cdx[root + 12 + 10 + 4] = 0x7F;
  WriteFileBytes(dir.File("cities.cdx"), cdx);
  auto strict = NewConnection(dir.Path());
  const std::string error = ErrorOf([&] { strict->Connect(""); });
  EXPECT_EQ(error.rfind("Table CITIES (" + dir.File("cities.dbf") + ") cannot be opened: Index file " +
                            dir.File("cities.cdx") + " is damaged: ",
                        0),
            0u)
      << error;
  EXPECT_NE(error.find("IgnoreBrokenTables"), std::string::npos) << error;
  EXPECT_NE(error.find("IgnoreIndexErrors"), std::string::npos) << error;
  EXPECT_FALSE(strict->Connected);
  auto lenient = Open(dir.Path(), true);
  EXPECT_EQ(Raw(*lenient, "SELECT NAME FROM good").Rows, std::vector<std::string>{"t:alpha"});
}

TEST(DBFConnection, OptionsPathAndDirectMode) {
  TempFolder dir;
  DbfBuilder(0x03).Field("N", 'N', 3).Record({"1"}).Write(dir.File("a.DBF"));
  DbfBuilder(0x03).Field("N", 'N', 3).Record({"2"}).Write(dir.File("B.dbf"));
  WriteFileBytes(dir.File("c.txt"), {1, 2, 3});
  auto c = NewConnection(dir.Path() + "/");
  Variant v;
  ASSERT_TRUE(c->GetProp(pkDatabase, v));
  EXPECT_EQ(v.AsString(), dir.Path());
  c->Connect("");
  std::vector<std::string> names;
  for (const auto& t : c->GetDatabase()->Tables.Items) names.push_back(t->TableName);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(Raw(*c, "SELECT a.N + b.N FROM a, b").Rows, std::vector<std::string>{"i:3"});
  // The same IndexOnReading keeps the connection; another closes it.
  c->SetProp(pkIndexOnReading, static_cast<int32_t>(ikNative));
  EXPECT_TRUE(c->Connected);
  c->SetProp(pkIndexOnReading, static_cast<int32_t>(ikLocal));
  EXPECT_FALSE(c->Connected);
  c->Connect("");
  EXPECT_EQ(Raw(*c, "SELECT N FROM a WHERE N = 1").Rows, std::vector<std::string>{"i:1"});
  EXPECT_EQ(c->GetServerVersion(), "Direct access");
  EXPECT_EQ(ErrorOf([&] { c->SetProp(pkDBFDirect, false); }), "Non-Direct Mode is not supported");
  ASSERT_TRUE(c->GetProp(pkMaxStringSize, v));
  EXPECT_EQ(v.AsInteger(), 254);

  // Two files whose names differ only in case are one table; connecting still succeeds.
  DbfBuilder(0x03).Field("N", 'N', 3).Record({"10"}).Write(dir.File("DUP.DBF"));
  DbfBuilder(0x03).Field("N", 'N', 3).Record({"20"}).Write(dir.File("dup.dbf"));
  auto dup = Open(dir.Path());
  EXPECT_EQ(dup->GetDatabase()->Tables.Count(), 3);
  EXPECT_EQ(Raw(*dup, "SELECT N FROM Dup").Rows, std::vector<std::string>{"i:10"});
  dup.reset();

  auto missing = NewConnection(dir.File("nowhere"));
  EXPECT_EQ(ErrorOf([&] { missing->Connect(""); }),
            "\"" + dir.File("nowhere") + "\" is not a valid path");
  auto indirect = CreateConnection<TDBFConnection>();
  EXPECT_EQ(ErrorOf([&] { indirect->NewRecordSet(); }), "Non-Direct Mode is not supported");
  // IgnoreIndexErrors is one process-wide option.
  auto other = NewConnection(dir.Path());
  c->SetProp(pkIgnoreIndexErrors, true);
  ASSERT_TRUE(other->GetProp(pkIgnoreIndexErrors, v));
  EXPECT_TRUE(v.AsBoolean());
  other->SetProp(pkIgnoreIndexErrors, false);
}

// A dBase III table joined with a Visual FoxPro table, both written through the connection.
TEST(DBFConnection, JoinAcrossVariantsAndWritesWithParameters) {
  TempFolder dir;
  CreateTable(dir.Path(), "regions", dfdBaseIII,
              testing::Members({testing::Column("CODE", "NUMERIC", 3, 0),
                                testing::Column("REGION", "CHAR", 8)}));
  CreateTable(dir.Path(), "items", dfVisualFoxPro,
              testing::Members({testing::Column("ID", "INTEGER"),
                                testing::Column("NAME", "CHAR", 10),
                                testing::Column("CODE", "NUMERIC", 3, 0),
                                testing::Column("NOTE", "MEMO")}),
              {"ID"});
  auto c = Open(dir.Path());
  EXPECT_EQ(Exec(*c, "INSERT INTO regions VALUES (:c, :r)", {1LL, std::string("north")}), 1);
  EXPECT_EQ(Exec(*c, "INSERT INTO regions VALUES (:c, :r)", {2LL, std::string("south")}), 1);
  for (long long i = 1; i <= 4; ++i)
    Exec(*c, "INSERT INTO items (ID, NAME, CODE, NOTE) VALUES (:i, :n, :c, :m)",
         {i, "item" + std::to_string(i), (i % 2) + 1, std::string(300, char('a' + i))});
  EXPECT_EQ(Exec(*c, "UPDATE items SET NAME = :n WHERE ID = :i", {std::string("renamed"), 3LL}),
            1);
  EXPECT_EQ(Exec(*c, "DELETE FROM items WHERE ID = :i", {4LL}), 1);
  EXPECT_EQ(Query(*c, "SELECT i.ID, i.NAME, r.REGION, LENGTH(i.NOTE) FROM items i "
                      "JOIN regions r ON r.CODE = i.CODE ORDER BY i.ID"),
            (std::vector<std::string>{"1|item1|south|300", "2|item2|north|300",
                                      "3|renamed|south|300"}));
  c->Disconnect();
  // The files say the same to the engine.
  auto items = OpenTable(dir.Path(), "items", dfVisualFoxPro);
  int live = 0;
  for (int64_t r = 0; r < items->GetRecordCount(); ++r) {
    items->SetRecNo(r);
    ASSERT_TRUE(items->ReadRecord());
    if (!items->IsDeleted()) ++live;
  }
  EXPECT_EQ(live, 3);
  EXPECT_EQ(items->GetRecordCount(), 4);
}

// ---------------------------------------------------------------------------------------------
// Names

TEST(DBFConnection, QuotesKeywordsAndCaseInNames) {
  TempFolder dir;
  for (const std::string name : {"it's \"q\"", "select", "Mixed Case", "a.b"})
    DbfBuilder(0x03).Field("V", 'C', 6).Record({name.substr(0, 6)}).Write(dir.File(name + ".dbf"));
  auto c = Open(dir.Path());
  EXPECT_EQ(Raw(*c, "SELECT V FROM \"IT'S \"\"Q\"\"\"").Rows, std::vector<std::string>{"t:it's \""});
  EXPECT_EQ(Raw(*c, "SELECT V FROM \"select\"").Rows, std::vector<std::string>{"t:select"});
  EXPECT_EQ(Raw(*c, "SELECT V FROM [mixed case]").Rows, std::vector<std::string>{"t:Mixed"});
  EXPECT_EQ(Raw(*c, "SELECT V FROM \"A.B\"").Rows, std::vector<std::string>{"t:a.b"});
  // Found later by a name in another case, through the command's retry.
  DbfBuilder(0x03).Field("V", 'C', 6).Record({"late"}).Write(dir.File("Late's.DBF"));
  EXPECT_EQ(Query(*c, "SELECT V FROM \"LATE'S\""), std::vector<std::string>{"late"});
  // The folder-qualified name SQLite reports resolves to the folder's table.
  TDBFTable* t = c->GetDatabase()->FindOrAddTable(dir.Path() + ".\"select\"");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->TableName, "SELECT");
}

TEST(DBFConnection, DialectQuotesKeywordsOfTheStatementsAndDottedNames) {
  TempFolder dir;
  auto c = NewConnection(dir.Path());
  auto info = c->GetCommandClass().NewSQLInfo();
  ASSERT_NE(dynamic_cast<TDBFSQLInfo*>(info.get()), nullptr);
  EXPECT_FALSE(info->QuotesNeeded("people"));
  EXPECT_TRUE(info->QuotesNeeded("zap"));     // a table-maintenance keyword
  EXPECT_TRUE(info->QuotesNeeded("reindex"));
  EXPECT_TRUE(info->QuotesNeeded("select"));  // an SQL keyword
  EXPECT_TRUE(info->QuotesNeeded("a.b"));
  EXPECT_TRUE(info->QuotesNeeded("two words"));
  const TSQLObjectName parts = info->SplitObjectName("\"/data/f\".t");
  EXPECT_EQ(parts.Catalog, "\"/data/f\"");
  EXPECT_EQ(parts.Schema, "");
  EXPECT_EQ(parts.Name, "t");
}

TEST(DBFConnection, NamesReachingOutsideTheFolderAreRefused) {
  TempFolder root;
  std::filesystem::create_directory(root.File("db"));
  std::filesystem::create_directory(root.File("other"));
  DbfBuilder(0x03).Field("V", 'C', 6).Record({"inside"}).Write(root.File("db/t.dbf"));
  DbfBuilder(0x03).Field("V", 'C', 6).Record({"secret"}).Write(root.File("other/s.dbf"));
  DbfBuilder(0x03).Field("V", 'C', 6).Record({"up"}).Write(root.File("up.dbf"));
  auto c = Open(root.File("db"));
  for (const std::string name : {"../other/s", "../up", "..", "/etc/passwd", "a\\b"}) {
    SCOPED_TRACE(name);
    const std::string error = ErrorOf([&] { Query(*c, "SELECT * FROM " + Quoted(name)); });
    EXPECT_NE(error.find("Invalid table name"), std::string::npos) << error;
    EXPECT_EQ(c->GetDatabase()->Tables.Count(), 1);
  }
  EXPECT_EQ(ErrorOf([&] { c->GetDatabase()->FindOrAddTable("../up"); }).find("Invalid table"),
            0u);
  EXPECT_EQ(Query(*c, "SELECT V FROM t"), std::vector<std::string>{"inside"});
}

// ---------------------------------------------------------------------------------------------
// Registration on first use

TEST(DBFConnection, NoSuchTableRetryRegistersAFileCreatedAfterConnecting) {
  TempFolder dir;
  DbfBuilder(0x03).Field("N", 'N', 3).Record({"1"}).Write(dir.File("first.dbf"));
  auto c = Open(dir.Path());
  DbfBuilder(0x03).Field("N", 'N', 3).Record({"7"}).Record({"8"}).Write(dir.File("later.dbf"));
  DbfBuilder(0x03).Field("M", 'N', 3).Record({"9"}).Write(dir.File("later2.dbf"));
  // Two unregistered tables in one statement: one retry each.
  EXPECT_EQ(Query(*c, "SELECT SUM(N) + (SELECT M FROM later2) FROM later"),
            std::vector<std::string>{"24"});
  EXPECT_EQ(c->GetDatabase()->Tables.Count(), 3);
  // Through a plain command, with a parameter.
  EXPECT_EQ(Exec(*c, "UPDATE later SET N = :n WHERE N = 7", {70LL}), 1);
  EXPECT_EQ(Raw(*c, "SELECT N FROM later ORDER BY N").Rows,
            (std::vector<std::string>{"i:8", "i:70"}));
  // A table with no file stays an error, with SQLite's text.
  EXPECT_NE(ErrorOf([&] { Query(*c, "SELECT * FROM absent"); }).find("no such table: absent"),
            std::string::npos);
  EXPECT_EQ(c->GetDatabase()->Tables.Count(), 3);
  // A file that appears but cannot be opened: the error, and no table left behind.
  WriteFileBytes(dir.File("bad.dbf"), {0x03});
  EXPECT_EQ(ErrorOf([&] { Query(*c, "SELECT * FROM bad"); }).find("no such table"),
            std::string::npos);
  EXPECT_EQ(c->GetDatabase()->Tables.Count(), 3);
  // The record set answers property 89 with 0 and accepts any value for it.
  auto rs = c->NewRecordSet();
  rs->SetConnection(c.get());
  EXPECT_EQ(ErrorOf([&] { rs->SetProp(pkDBFRecordSet89, 5); }), "<none>");
  Variant v;
  ASSERT_TRUE(rs->GetProp(pkDBFRecordSet89, v));
  EXPECT_EQ(v.AsInteger(), 0);
}

// A file whose name is what SQLite reports for a qualified name it still cannot see after the
// table is registered: the retry ends with SQLite's error instead of going round again.
TEST(DBFConnection, NoSuchTableRetryIsBounded) {
  TempFolder dir;
  DbfBuilder(0x03).Field("N", 'N', 3).Record({"1"}).Write(dir.File("first.dbf"));
  auto c = Open(dir.Path());
  DbfBuilder(0x03).Field("N", 'N', 3).Record({"5"}).Write(dir.File("main.late.dbf"));
  const std::string error = ErrorOf([&] { Query(*c, "SELECT * FROM main.late"); });
  EXPECT_NE(error.find("no such table: main.late"), std::string::npos) << error;
  // The file was registered once, under its own name, and is usable by that name.
  EXPECT_EQ(Query(*c, "SELECT N FROM \"main.late\""), std::vector<std::string>{"5"});
  EXPECT_EQ(c->GetDatabase()->Tables.Count(), 2);
}

// A query run again on a shared connection reads the table file afresh: records another program
// appended in between are seen.
TEST(DBFConnection, RecordSetReopenReadsTheFilesAgain) {
  TempFolder dir;
  CreateTable(dir.Path(), "log", dfdBaseIII, testing::Members({testing::Column("N", "NUMERIC", 3, 0)}));
  auto c = Open(dir.Path());
  EXPECT_EQ(Exec(*c, "INSERT INTO log VALUES (1)"), 1);
  auto rs = c->NewRecordSet();
  rs->SetConnection(c.get());
  rs->SetProp(pkFetchAll, true);
  rs->SetSQL("SELECT COUNT(*) FROM log");
  rs->Open();
  auto count = [&] {
    TDataHelper helper(rs.get());
    helper.AllocBuffer();
    rs->SetToBegin();
    EXPECT_TRUE(helper.NextRecord());
    return VarToStr(helper.GetFieldValue(1));
  };
  EXPECT_EQ(count(), "1");
  {
    auto other = Open(dir.Path());
    EXPECT_EQ(Exec(*other, "INSERT INTO log VALUES (2)"), 1);
  }
  rs->Reopen();
  EXPECT_EQ(count(), "2");
  rs->Close();
}

// ---------------------------------------------------------------------------------------------
// Transactions

class DBFTransactionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CreateTable(dir.Path(), "people", dfVisualFoxPro,
                testing::Members({testing::Column("ID", "INTEGER"),
                                  testing::Column("NAME", "CHAR", 10),
                                  testing::Column("NOTE", "MEMO")}),
                {"ID", "NAME"});
    CreateTable(dir.Path(), "plain", dfdBaseIII,
                testing::Members({testing::Column("K", "NUMERIC", 4, 0),
                                  testing::Column("MEMO", "MEMO")}));
    c = Open(dir.Path());
    for (long long i = 1; i <= 5; ++i) {
      Exec(*c, "INSERT INTO people VALUES (:i, :n, :m)",
           {i, "p" + std::to_string(i), std::string(100 * i, 'x')});
      Exec(*c, "INSERT INTO plain VALUES (:k, :m)", {i, std::string(600, 'm')});
    }
  }

  // Updates, deletes and inserts on both tables, growing memos.
  void Change() {
    EXPECT_EQ(Exec(*c, "UPDATE people SET NAME = :n, NOTE = :m WHERE ID <= 2",
                   {std::string("changed"), std::string(2000, 'y')}), 2);
    EXPECT_EQ(Exec(*c, "DELETE FROM people WHERE ID = 4"), 1);
    Exec(*c, "INSERT INTO people VALUES (9, 'new', :m)", {std::string(900, 'z')});
    Exec(*c, "UPDATE plain SET K = K + 100, MEMO = :m", {std::string(1500, 'q')});
    Exec(*c, "DELETE FROM plain WHERE K = 103");
    Exec(*c, "INSERT INTO plain VALUES (77, 'added')");
  }

  TempFolder dir;
  std::unique_ptr<TDBFConnection> c;
};


TEST_F(DBFTransactionTest, CommitKeepsAndRollbackRestoresEveryFileByteForByte) {
  TCRTransaction* tr = c->GetInternalTransaction();
  ASSERT_NE(dynamic_cast<TDBFDirectTransaction*>(tr), nullptr);
  const auto before = Snapshot(dir.Path());
  ASSERT_GE(before.size(), 4u);  // tables, memo files and the index file
  tr->StartTransaction();
  EXPECT_TRUE(tr->GetInTransaction());
  Change();
  EXPECT_NE(Snapshot(dir.Path()), before);
  tr->Rollback();
  EXPECT_FALSE(tr->GetInTransaction());
  EXPECT_EQ(Snapshot(dir.Path()), before);
  EXPECT_EQ(Raw(*c, "SELECT ID, NAME, LENGTH(NOTE) FROM people WHERE ID IN (2, 4) ORDER BY ID")
                .Rows,
            (std::vector<std::string>{"i:2|t:p2|i:200", "i:4|t:p4|i:400"}));
  EXPECT_EQ(Raw(*c, "SELECT COUNT(*) FROM people WHERE NAME = 'new'").Rows,
            std::vector<std::string>{"i:0"});

  // Commit keeps the changes; a later rollback has nothing to undo.
  tr->StartTransaction();
  Change();
  tr->Commit();
  const auto committed = Snapshot(dir.Path());
  EXPECT_NE(committed, before);
  tr->StartTransaction();
  tr->Rollback();
  EXPECT_EQ(Snapshot(dir.Path()), committed);
  EXPECT_EQ(Raw(*c, "SELECT K FROM plain ORDER BY K").Rows,
            (std::vector<std::string>{"i:77", "i:101", "i:102", "i:104", "i:105"}));
  c->Disconnect();
  EXPECT_EQ(Snapshot(dir.Path()), committed);
}

// A table file that appears after connecting and is first used inside the transaction is
// registered then, and rolls back with the others.
TEST_F(DBFTransactionTest, TableFirstUsedInsideTheTransactionRollsBack) {
  // Written in a folder of its own, then copied in (this connection holds the others' files).
  TempFolder elsewhere;
  CreateTable(elsewhere.Path(), "late", dfVisualFoxPro,
              testing::Members({testing::Column("ID", "INTEGER"),
                                testing::Column("NOTE", "MEMO")}),
              {"ID"});
  {
    auto writer = Open(elsewhere.Path());
    for (long long i = 1; i <= 3; ++i)
      Exec(*writer, "INSERT INTO late VALUES (:i, :m)", {i, std::string(70 * i, 'l')});
  }
  for (const auto& e : std::filesystem::directory_iterator(elsewhere.Path()))
    dir.Copy(e.path().string());
  TCRTransaction* tr = c->GetInternalTransaction();
  const auto before = Snapshot(dir.Path());
  tr->StartTransaction();
  EXPECT_EQ(c->GetDatabase()->Tables.Find("late"), nullptr);
  EXPECT_EQ(Exec(*c, "UPDATE late SET NOTE = :m WHERE ID = 2", {std::string(3000, 'u')}), 1);
  EXPECT_EQ(Exec(*c, "DELETE FROM late WHERE ID = 1"), 1);
  Exec(*c, "INSERT INTO late VALUES (10, 'ten')");
  Exec(*c, "UPDATE people SET NAME = 'x'");
  EXPECT_NE(Snapshot(dir.Path()), before);
  tr->Rollback();
  EXPECT_EQ(Snapshot(dir.Path()), before);
  // Through the connection: SQLite's own table went with the rollback that undid its making.
  EXPECT_EQ(Query(*c, "SELECT ID, LENGTH(NOTE) FROM late ORDER BY ID"),
            (std::vector<std::string>{"1|70", "2|140", "3|210"}));
}

// Tables with a production index (an .mdx and a .cdx) first used inside the transaction: inserts
// that split index pages, a statement that fails part-way (undone on its own inside the
// transaction), and the rollback gives every file back byte for byte, the index files included.
TEST_F(DBFTransactionTest, RollbackGivesIndexFilesBackByteForByte) {
  TempFolder elsewhere;
  TConstraintInfo pk;
  pk.Kind = ctPrimaryKey;
  pk.Name = "pk";
  pk.Columns = {TIndexColumnInfo{0, 0}};
  CreateTable(elsewhere.Path(), "mdxlate", dfdBaseIV,
              testing::Members({testing::Column("ID", "NUMERIC", 8, 0),
                                testing::Column("NAME", "CHAR", 20)},
                               {pk}),
              {"NAME"});
  CreateTable(elsewhere.Path(), "cdxlate", dfVisualFoxPro,
              testing::Members({testing::Column("ID", "INTEGER"),
                                testing::Column("NAME", "CHAR", 20)},
                               {pk}),
              {"NAME"});
  const std::vector<std::string> tables = {"mdxlate", "cdxlate"};
  {
    auto writer = Open(elsewhere.Path());
    for (const std::string& table : tables)
      for (long long i = 1; i <= 40; ++i)
        Exec(*writer, "INSERT INTO " + table + " VALUES (:i, :n)", {i, "n" + std::to_string(i)});
  }
  for (const auto& e : std::filesystem::directory_iterator(elsewhere.Path()))
    dir.Copy(e.path().string());
  const auto before = Snapshot(dir.Path());
  TCRTransaction* tr = c->GetInternalTransaction();
  tr->StartTransaction();
  for (const std::string& table : tables) {
    SCOPED_TRACE(table);
    // Distinct IDs in scattered order, so that pages split inside the trees.
    for (long long i = 0; i < 300; ++i) {
      const long long id = 100 + (i * 7919) % 100003;
      Exec(*c, "INSERT INTO " + table + " VALUES (:i, :n)", {id, "m" + std::to_string(id)});
    }
    // The first row takes the new ID, the second is refused by the unique tag.
    EXPECT_EQ(ErrorOf([&] { Exec(*c, "UPDATE " + table + " SET ID = 50000000 WHERE ID > 3"); }),
              "Attemp to insert duplicate values to a unique index: table \"" + table +
                  "\", tag \"PK\", value 50000000");
    EXPECT_EQ(Query(*c, "SELECT COUNT(*) FROM " + table + " WHERE ID = 50000000"),
              std::vector<std::string>{"0"});
    Exec(*c, "DELETE FROM " + table + " WHERE ID < 20");
  }
  Exec(*c, "UPDATE people SET NAME = 'x'");
  const auto changed = Snapshot(dir.Path());
  EXPECT_GT(changed.at("mdxlate.mdx").size(), before.at("mdxlate.mdx").size());
  EXPECT_GT(changed.at("cdxlate.cdx").size(), before.at("cdxlate.cdx").size());
  tr->Rollback();
  EXPECT_EQ(Snapshot(dir.Path()), before);
  for (const std::string& table : tables) {
    EXPECT_EQ(Query(*c, "SELECT COUNT(*), MAX(ID) FROM " + table),
              std::vector<std::string>{"40|40"});
    // The tags answer searches from the restored files.
    EXPECT_EQ(Query(*c, "SELECT NAME FROM " + table + " WHERE ID = 17"),
              std::vector<std::string>{"n17"});
    Exec(*c, "INSERT INTO " + table + " VALUES (41, 'n41')");
    EXPECT_EQ(Query(*c, "SELECT ID FROM " + table + " WHERE NAME = 'n41'"),
              std::vector<std::string>{"41"});
  }
}

// The connection's transaction is SQLite's: a table joins it when a statement writes it, and
// its end lets every table go; a closed connection's transaction touches nothing.
TEST_F(DBFTransactionTest, TablesJoinTheTransactionTheyAreWrittenIn) {
  TDBFDatabase* database = c->GetDatabase();
  auto joined = [&](const char* name) {
    return TDBFDatabase::DataOf(*database->Tables.Find(name))->InTransaction();
  };
  TCRTransaction* tr = c->GetInternalTransaction();
  tr->StartTransaction();
  EXPECT_TRUE(tr->GetInTransaction());
  EXPECT_FALSE(joined("people"));
  Exec(*c, "UPDATE people SET NAME = 'x' WHERE ID = 1");
  EXPECT_EQ(Query(*c, "SELECT COUNT(*) FROM plain"), std::vector<std::string>{"5"});
  EXPECT_TRUE(joined("people"));
  EXPECT_FALSE(joined("plain"));
  tr->Commit();
  EXPECT_FALSE(tr->GetInTransaction());
  EXPECT_FALSE(joined("people"));
  // A BEGIN statement opens the same transaction, which the connection's commit ends.
  Exec(*c, "BEGIN");
  EXPECT_TRUE(tr->GetInTransaction());
  Exec(*c, "DELETE FROM plain WHERE K = 1");
  EXPECT_TRUE(joined("plain"));
  tr->Rollback();
  EXPECT_FALSE(joined("plain"));
  EXPECT_EQ(Query(*c, "SELECT COUNT(*) FROM plain"), std::vector<std::string>{"5"});
  c->Disconnect();
  EXPECT_FALSE(tr->GetInTransaction());
}

}  // namespace
}  // namespace travo

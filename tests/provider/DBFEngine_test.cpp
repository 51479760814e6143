#include "provider/DBFEngine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "dbf/DBFIndexes.h"
#include "platform/Locale.h"
#include "provider/DBFConnectionString.h"
#include "tests/dbf/CdxBuilder.h"
#include "tests/dbf/DBFDBaseTestPeer.h"
#include "tests/dbf/DbfBuilder.h"
#include "tests/dbf/DbfTestFiles.h"
#include "tests/dbf/MdxBuilder.h"
#include "tests/virtual/MemVirtualData.h"
#include "tests/virtual/VirtualTestSql.h"

namespace travo {
namespace {

using testing::DbfBuilder;
using testing::MessageOf;
using testing::ReadFileBytes;
using testing::TempFolder;
using testing::TParam;
using testing::TResult;
using testing::TTestVirtualHost;

// A connection side with DBF table sources registered on it.
class TDBFHost {
 public:
  TDBFHost() { db = host.Open(); }

  // Creates the source with the options, registers it and declares its virtual table.
  TDBFData* Register(const std::string& folder, const std::string& name, TDBFIndexKind kind,
                     TDBFFormat format = dfAuto) {
    auto data = std::make_unique<TDBFData>(folder, name, format);
    data->SetOption(pkIndexOnReading, Variant(static_cast<int32_t>(kind)));
    TDBFData* raw = data.get();
    host.Register(name, std::move(data));
    TResult r = testing::Run(db, "CREATE VIRTUAL TABLE \"" + name + "\" USING LiteModule");
    EXPECT_EQ(r.Code, SQLITE_OK) << r.Error;
    return raw;
  }

  TResult Sql(const std::string& sql, const std::vector<TParam>& params = {}) {
    return testing::Run(db, sql, params);
  }

  TTestVirtualHost host;
  sqlite3* db = nullptr;
};

TColumnInfo Col(const std::string& name, const std::string& type, int32_t length = -1,
                int32_t scale = -1) {
  return testing::Column(name, type, length, scale);
}

// An index tag over one column, named like it.
TConstraintInfo Tag(const std::string& name, int32_t column) {
  TConstraintInfo c;
  c.Kind = ctPrimaryKey;
  c.Name = name;
  c.Columns = {TIndexColumnInfo{column, 0}};
  return c;
}

// Creates a table file through the engine, with a plain (not unique) tag named like each
// column of `indexed`, and closes it.
void CreateTable(const std::string& folder, const std::string& name, TDBFFormat format,
                 TTableMembers members, const std::vector<std::string>& indexed = {}) {
  auto t = TDBFDBase::GetDBFClass(format)(folder, name, format);
  t->CreateTable(folder, name, members);
  for (const std::string& column : indexed) {
    TConstraintInfo c;
    c.Kind = ctUnique;
    c.Name = column;
    auto index = testing::Members({Col(column, "")}, {c});
    t->CreateIndex(index);
  }
}

std::unique_ptr<TDBFDBase> OpenTable(const std::string& folder, const std::string& name,
                                     TDBFFormat format) {
  auto t = TDBFDBase::GetDBFClass(format)(folder, name, format);
  t->Open();
  t->OpenFile(true, false);
  return t;
}

// Every tag of a table is current: its entries in key order, each entry's key the key its
// record gives, and every live record once in every tag. A deleted record may keep its key.
void ExpectTagsCurrent(TDBFDBase& table) {
  ASSERT_NE(table.GetIndexFile(), nullptr);
  TDBFIndexFile& index = *table.GetIndexFile();
  for (int32_t tag = 0; tag < index.GetTagCount(); ++tag) {
    SCOPED_TRACE("tag " + index.GetTagName(tag));
    const char type = index.GetTagKeyType(tag);
    const int32_t length = index.GetTagKeyLength(tag);
    std::map<int32_t, int> seen;
    TBytes previous, key;
    int32_t recNo = 0;
    TIndexPath path = index.FirstEntry(tag);
    if (path) {
      TIndexPathNode* leaf = path.Leaf();
      do {
        if (!index.GetEntry(leaf, tag, key, recNo)) continue;
        if (!previous.empty()) {
          EXPECT_LE(index.CompareKeys(previous.data(), key.data(), type, length), 0);
        }
        previous = key;
        ASSERT_GE(recNo, 1);
        ASSERT_LE(recNo, table.GetRecordCount());
        table.SetRecNo(recNo - 1);
        ASSERT_TRUE(table.ReadRecord());
        TBytes expected;
        table.BuildIndexKey(expected, TVirtualValue(), -1, tag);
        EXPECT_EQ(index.CompareKeys(expected.data(), key.data(), type, length), 0)
            << "record " << recNo;
        ++seen[recNo];
      } while (index.NextEntry(leaf, tag));
    }
    for (int64_t r = 0; r < table.GetRecordCount(); ++r) {
      table.SetRecNo(r);
      ASSERT_TRUE(table.ReadRecord());
      int32_t n = seen[static_cast<int32_t>(r + 1)];
      if (table.IsDeleted()) {
        EXPECT_LE(n, 1);
      } else {
        EXPECT_EQ(n, 1) << "record " << r + 1;
      }
    }
  }
}

// The same through the searches every index format has: each live record's key found by a seek
// with the record among the equal entries, and each record at most once in the tag.
void ExpectTagsFindEveryRecord(TDBFDBase& table) {
  ASSERT_NE(table.GetIndexFile(), nullptr);
  TDBFIndexFile& index = *table.GetIndexFile();
  for (int32_t tag = 0; tag < index.GetTagCount(); ++tag) {
    SCOPED_TRACE("tag " + index.GetTagName(tag));
    std::vector<int32_t> all;
    TIndexPath first = index.FirstEntry(tag), last = index.LastEntry(tag);
    if (first && last) index.CollectRecNos(first.Leaf(), last.Leaf(), tag, all);
    std::map<int32_t, int> seen;
    for (int32_t r : all) ++seen[r];
    for (int64_t r = 0; r < table.GetRecordCount(); ++r) {
      table.SetRecNo(r);
      ASSERT_TRUE(table.ReadRecord());
      const int32_t recNo = static_cast<int32_t>(r + 1);
      EXPECT_LE(seen[recNo], 1) << "record " << recNo;
      if (table.IsDeleted()) continue;
      EXPECT_EQ(seen[recNo], 1) << "record " << recNo;
      TBytes key;
      table.BuildIndexKey(key, TVirtualValue(), -1, tag);
      bool found = false;
      TIndexPath at = index.SeekKey(tag, key, found);
      ASSERT_TRUE(found) << "record " << recNo;
      TIndexPath end = index.SkipEqualKeys(at.Leaf(), tag, key, found);
      std::vector<int32_t> equal;
      index.CollectRecNos(at.Leaf(), end.Leaf(), tag, equal);
      EXPECT_NE(std::find(equal.begin(), equal.end(), recNo), equal.end()) << "record " << recNo;
    }
  }
}

std::vector<std::string> Sorted(std::vector<std::string> rows) {
  std::sort(rows.begin(), rows.end());
  return rows;
}

// ---------------------------------------------------------------------------------------------
// Format detection

std::string HeaderFile(const TempFolder& dir, const std::string& name, uint8_t first,
                       char letter) {
  DbfBuilder b(first);
  b.Field("A", letter, letter == 'I' ? 4 : 8);
  testing::WriteFileBytes(dir.File(name + ".dbf"), b.Bytes());
  return name;
}

TEST(DBFData, DetectsTheFormatFromTheHeaderAndTheFieldLetters) {
  TempFolder dir;
  struct Case {
    uint8_t first;
    char letter;
    TDBFFormat format;
  };
  const Case cases[] = {{0x03, 'I', dfVisualFoxPro}, {0x04, 'I', dfdBaseVII},
                        {0xF5, 'C', dfFoxPro2},      {0x8B, 'C', dfdBaseV},
                        {0x83, 'C', dfdBaseIII},     {0x03, 'C', dfdBaseIII},
                        {0x03, '+', dfdBaseVII},     {0x30, 'C', dfVisualFoxPro}};
  int n = 0;
  for (const Case& c : cases) {
    std::string name = HeaderFile(dir, "t" + std::to_string(n++), c.first, c.letter);
    SCOPED_TRACE(name);
    TDBFData data(dir.Path(), name, dfAuto);
    EXPECT_EQ(data.Table->GetFormat(), c.format);
    EXPECT_EQ(data.Table->GetHeaderFormat(), c.format);
  }
  HeaderFile(dir, "bad", 0x02, 'C');
  EXPECT_EQ(MessageOf([&] { TDBFData data(dir.Path(), "bad", dfAuto); }), "Invalid table header");
  // A file shorter than a header fails also when the connection fixes the format.
  testing::WriteFileBytes(dir.File("short.dbf"), {0x03, 0, 0, 0, 0});
  const std::string message = "Invalid header size (5): " + TDBFDBase::MakeFileName(dir.Path(), "short");
  EXPECT_EQ(MessageOf([&] { TDBFData data(dir.Path(), "short", dfAuto); }), message);
  EXPECT_EQ(MessageOf([&] { TDBFData data(dir.Path(), "short", dfdBaseIII); }), message);
  // Options reach the table object when the source opens it.
  {
    TDBFData data(dir.Path(), "t0", dfAuto);
    data.SetOption(pkIgnoreIndexErrors, Variant(true));
    data.SetOption(pkIdentifierCase, Variant(static_cast<int32_t>(icLower)));
    data.SetOption(pkConnectMode, Variant(static_cast<int32_t>(cmUnsafe)));
    data.SetOption(9999, Variant(true));  // not an option of a table: ignored
    data.PrepareFields();
    EXPECT_TRUE(data.Table->IgnoreIndexErrors);
    EXPECT_EQ(data.Table->ConnectMode, cmUnsafe);
    EXPECT_TRUE(data.Unsafe);
    EXPECT_TRUE(data.CloseWhenUnused);
    EXPECT_EQ(data.Fields.at(0).Name, "a");
  }
  // A missing file keeps the format given (a table about to be created).
  TDBFData missing(dir.Path(), "nosuch", dfFoxPro2);
  EXPECT_EQ(missing.Table->GetFormat(), dfFoxPro2);
  // A name that reaches outside the folder is refused.
  EXPECT_EQ(MessageOf([&] { TDBFData data(dir.Path(), "../t0", dfAuto); }),
            "Invalid table name \"../t0\": a table name must be a file name inside the database "
            "folder");
}

// A Codebase table carries FoxPro 2's version byte; its records have no deletion byte, so they
// are as long as their fields. Found as FoxPro 2 its fields would run a byte past the record:
// it is found as Codebase and read and written in its own layout.
TEST(DBFData, DetectsCodebaseTablesByTheirRecords) {
  TempFolder dir;
  DbfBuilder(0x75)
      .NoDeletionByte()
      .Field("NAME", 'C', 6)
      .Field("N", 'N', 3)
      .Record({"ann", "  1"})
      .Record({"bob", "  2"})
      .Write(dir.File("cb.dbf"));
  TDBFHost h;
  TDBFData* data = h.Register(dir.Path(), "cb", ikNative);
  EXPECT_EQ(data->Table->GetHeaderFormat(), dfCodebase);
  EXPECT_FALSE(data->Table->DeletedFlagByte);
  EXPECT_EQ(h.Sql("SELECT NAME, N FROM cb").Rows,
            (std::vector<std::string>{"t:ann|i:1", "t:bob|i:2"}));
  EXPECT_EQ(h.Sql("INSERT INTO cb VALUES ('cy', 3)").Code, SQLITE_OK);
  EXPECT_EQ(h.Sql("UPDATE cb SET N = 7 WHERE NAME = 'ann'").Code, SQLITE_OK);
  EXPECT_EQ(h.Sql("SELECT NAME, N FROM cb").Rows,
            (std::vector<std::string>{"t:ann|i:7", "t:bob|i:2", "t:cy|i:3"}));
  const std::vector<uint8_t> bytes = ReadFileBytes(dir.File("cb.dbf"));
  const size_t header = 32 + 2 * 32 + 1;
  ASSERT_EQ(bytes.size(), header + 3 * 9 + 1);
  EXPECT_EQ(std::string(bytes.begin() + header, bytes.end()),
            std::string("ann     7bob     2cy      3\x1A"));
}

TEST(DBFData, DeclaresColumnsWithTheirSQLTypes) {
  TempFolder dir;
  CreateTable(dir.Path(), "t", dfVisualFoxPro,
              testing::Members({Col("NAME", "CHAR", 10), Col("AMOUNT", "NUMERIC", 10, 2),
                                Col("COUNT", "NUMERIC", 6, 0), Col("D", "DATE"),
                                Col("DBL", "DOUBLE"), Col("I", "INTEGER"), Col("L", "LOGICAL"),
                                Col("M", "MEMO"), Col("Y", "CURRENCY")}));
  TDBFHost h;
  TDBFData* data = h.Register(dir.Path(), "t", ikNative);
  // Fields that hold reals are declared with REAL affinity: SQLite keeps them reals where it
  // stores them itself.
  EXPECT_EQ(data->BuildTableSchema(),
            "CREATE TABLE VT(NAME VARCHAR(10), AMOUNT NUMERIC REAL(10, 2), COUNT BIGINT, D DATE, "
            "DBL DOUBLE, I INTEGER, L BOOLEAN, M TEXT, Y MONEY REAL, \"_NullFlags\" HIDDEN "
            "VARBYTES(0) NOT NULL)");
  TempFolder three;
  CreateTable(three.Path(), "t4", dfdBaseIV,
              testing::Members({Col("NAME", "CHAR", 10), Col("AMOUNT", "NUMERIC", 10, 2),
                                Col("F", "FLOAT", 12, 3), Col("D", "DATE")}));
  data = h.Register(three.Path(), "t4", ikNative);
  EXPECT_EQ(data->BuildTableSchema(),
            "CREATE TABLE VT(NAME VARCHAR(10), AMOUNT NUMERIC REAL(10, 2), F NUMERIC REAL(12, 3), "
            "D DATE)");
}

// Field names that are keywords or hold quotes reach SQLite quoted; a table name finds its file
// whatever the case of either; text is read in the code page the header names.
TEST(DBFData, NamesAreQuotedAndTextReadInTheTablesCodePage) {
  TempFolder dir;
  DbfBuilder b(0x03);
  b.Driver(0xC9)  // Russian Windows: code page 1251
      .Field("ORDER", 'C', 6)
      .Field("A\"B", 'C', 3)
      .Field("X Y", 'N', 3)
      .Record({"\xCF\xF0\xE8", "q", "  7"})
      .Record({"abc", "r", " 12"});
  testing::WriteFileBytes(dir.File("People.DBF"), b.Bytes());
  TDBFHost h;
  TDBFData* data = h.Register(dir.Path(), "people", ikLocal);
  EXPECT_EQ(data->BuildTableSchema(),
            "CREATE TABLE VT(\"ORDER\" VARCHAR(6), \"A\"\"B\" VARCHAR(3), \"X Y\" BIGINT)");
  EXPECT_EQ(h.Sql("SELECT \"ORDER\", \"A\"\"B\", [X Y] FROM people ORDER BY 3").Rows,
            (std::vector<std::string>{"t:\xD0\x9F\xD1\x80\xD0\xB8|t:q|i:7", "t:abc|t:r|i:12"}));
  // A term on Cyrillic text is answered through the local index in code-point order.
  EXPECT_EQ(h.Sql("SELECT [X Y] FROM people WHERE \"ORDER\" > 'xyz'").Rows,
            std::vector<std::string>{"i:7"});
}

// A table may name several fields alike (ignoring case). SQL gets one name per column, made as
// a record set makes its field names: the first field of a name keeps it, each other takes the
// name plus "_1", "_2"... past the names in use (A, A, A_1 give A, A_2, A_1). Every column
// reads and writes its own field, and a search on a column uses no tag over the other field of
// its name.
TEST(DBFData, FieldsOfOneNameGetColumnsOfTheirOwn) {
  TempFolder dir;
  DbfBuilder(0x75)
      .Field("A", 'C', 3)
      .Field("A", 'C', 3)
      .Field("A_1", 'C', 2)
      .Field("b", 'C', 1)
      .Field("B", 'N', 1)
      .Flags(0x01)
      .Write(dir.File("t.dbf"));
  testing::WriteFileBytes(
      dir.File("t.cdx"),
      testing::EmptyCdx({testing::CdxTagDefinition{"A", "A", 3, 0x60, false, ""}}));
  {
    TDBFHost h;
    TDBFData* data = h.Register(dir.Path(), "t", ikNative);
    EXPECT_EQ(data->BuildTableSchema(),
              "CREATE TABLE VT(A VARCHAR(3), A_2 VARCHAR(3), A_1 VARCHAR(2), b VARCHAR(1), "
              "B_1 BIGINT)");
    // The tag's expression reads the first field of the name: searches on that one use it.
    EXPECT_TRUE(data->Fields[0].Indexed);
    EXPECT_FALSE(data->Fields[1].Indexed);
    EXPECT_EQ(h.Sql("INSERT INTO t VALUES ('abc', 'zzz', 'xy', 'p', 1)").Code, SQLITE_OK);
    EXPECT_EQ(h.Sql("INSERT INTO t (B_1, b, A_1, A_2, A) VALUES (2, 'q', 'xz', 'abc', 'zzz')").Code,
              SQLITE_OK);
    EXPECT_EQ(h.Sql("UPDATE t SET A_2 = 'yyy', B_1 = 3 WHERE A_1 = 'xy'").Code, SQLITE_OK);
    EXPECT_EQ(h.Sql("UPDATE t SET A = 'aaa', A_1 = 'x2' WHERE A_2 = 'abc'").Code, SQLITE_OK);
    EXPECT_EQ(h.Sql("SELECT * FROM t").Rows,
              (std::vector<std::string>{"t:abc|t:yyy|t:xy|t:p|i:3", "t:aaa|t:abc|t:x2|t:q|i:2"}));
    // A search on each of the two columns finds its own field's value.
    EXPECT_EQ(h.Sql("SELECT A_1 FROM t WHERE A = 'abc'").Rows, std::vector<std::string>{"t:xy"});
    EXPECT_EQ(h.Sql("SELECT A_1 FROM t WHERE A_2 = 'abc'").Rows, std::vector<std::string>{"t:x2"});
    EXPECT_EQ(h.Sql("SELECT A_1 FROM t WHERE A_2 = 'aaa'").Rows, std::vector<std::string>{});
  }
  const std::vector<uint8_t> bytes = ReadFileBytes(dir.File("t.dbf"));
  const size_t header = 32 + 5 * 32 + 1;
  ASSERT_EQ(bytes.size(), header + 2 * 11 + 1);
  EXPECT_EQ(std::string(bytes.begin() + static_cast<long>(header), bytes.end()),
            std::string(" abcyyyxyp3 aaaabcx2q2\x1A"));
  auto t = OpenTable(dir.Path(), "t", dfFoxPro2);
  ExpectTagsCurrent(*t);
}

// ---------------------------------------------------------------------------------------------
// Real tables

// The value SQLite gets for a field, rendered as the statement helpers render columns.
std::string RenderEngineValue(TTestVirtualHost& host, const TVirtualFieldDesc& f, TDBFDBase& t,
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

TEST(DBFData, SelectOverEveryFixtureAgreesWithTheEngine) {
  int compared = 0;
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(testing::Fixture(""))) {
    if (!entry.is_regular_file() || !SameText(entry.path().extension().string(), ".dbf"))
      continue;
    SCOPED_TRACE(entry.path().string());
    // The table with its companion files, in a folder of its own.
    TempFolder dir;
    const std::string stem = entry.path().stem().string();
    for (const auto& sibling : std::filesystem::directory_iterator(entry.path().parent_path())) {
      std::string s = sibling.path().stem().string();
      if (sibling.is_regular_file() && SameText(s, stem)) dir.Copy(sibling.path().string());
    }
    std::unique_ptr<TDBFData> probe;
    std::unique_ptr<TDBFDBase> engine;
    try {
      probe = std::make_unique<TDBFData>(dir.Path(), stem, dfAuto);
      engine = OpenTable(dir.Path(), stem, probe->Table->GetFormat());
      TDBFDBaseTestPeer::HeaderFormat(*engine) = probe->Table->GetHeaderFormat();
    } catch (const Exception&) {
      continue;  // a table the engine does not read
    }
    // A table without fields, or with two fields of one name, cannot be declared to SQLite.
    std::set<std::string> names;
    for (int i = 0; i < engine->GetFieldCount(); ++i)
      names.insert(UpperCaseUTF8(engine->GetFieldName(i)));
    if (engine->GetFieldCount() == 0 || names.size() != static_cast<size_t>(engine->GetFieldCount()))
      continue;
    TDBFHost h;
    TDBFData* data = nullptr;
    try {
      data = h.Register(dir.Path(), stem, ikNative);
    } catch (const Exception& e) {
      ADD_FAILURE() << e.Message;
      continue;
    }
    if (::testing::Test::HasFailure()) return;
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
          row += (first ? "" : "|") + RenderEngineValue(h.host, f, *engine, i);
          first = false;
        }
        expected.push_back(row);
      }
    } catch (const Exception&) {
      readable = false;  // damaged data: the statement must fail too
    }
    TResult r = h.Sql("SELECT * FROM \"" + stem + "\"");
    if (!readable) {
      EXPECT_NE(r.Code, SQLITE_OK);
      continue;
    }
    ASSERT_EQ(r.Code, SQLITE_OK) << r.Error;
    EXPECT_EQ(r.Rows, expected);
    ++compared;
  }
  EXPECT_GE(compared, 40);
}

// Every record of a table as the engine reads it, rendered as the statement helpers render
// columns (visible fields only, deleted records left out).
std::vector<std::string> EngineRows(TTestVirtualHost& host, TDBFData& data,
                                    const std::string& folder, const std::string& stem) {
  auto engine = OpenTable(folder, stem, data.Table->GetFormat());
  TDBFDBaseTestPeer::HeaderFormat(*engine) = data.Table->GetHeaderFormat();
  std::vector<std::string> rows;
  for (int64_t r = 0; r < engine->GetRecordCount(); ++r) {
    engine->SetRecNo(r);
    if (!engine->ReadRecord()) break;
    if (engine->IsDeleted()) continue;
    std::string row;
    bool first = true;
    for (int i = 0; i < engine->GetFieldCount(); ++i) {
      const TVirtualFieldDesc& f = data.Fields[static_cast<size_t>(i)];
      if (f.Hidden) continue;
      row += (first ? "" : "|") + RenderEngineValue(host, f, *engine, i);
      first = false;
    }
    rows.push_back(row);
  }
  return rows;
}

// C fields reach SQLite straight from the record where their text is ASCII; every other text
// takes the decoding path. Both give the engine's text: trailing blanks, control characters and
// zero bytes cut, inner ones kept, bytes above 0x7F decoded in the table's code page (or as UTF-8,
// 1252 where that fails, without one), a blank field NULL outside Visual FoxPro.
TEST(DBFData, TextFieldsAreTheEnginesText) {
  const std::vector<std::string> values = {
      "abc",      std::string("abc\0\0", 5), "a\x01" "b\t", std::string("a\0b", 3),
      "",         "\t\t",                  "caf\xC3\xA9",  "caf\xE9",
      "  lead",   "~!{}\x7F",               std::string("\0\0\0", 3), "\x82\xA0\x82\xA2",
      "\x81",    "\xFF\xFE\x80"};
  for (const uint8_t driver : {uint8_t{0x00}, uint8_t{0x03}, uint8_t{0xC9}, uint8_t{0x64},
                               uint8_t{0x7B}, uint8_t{0x69}, uint8_t{0x4D}}) {
    SCOPED_TRACE(static_cast<int>(driver));
    TempFolder dir;
    DbfBuilder b(0x03);
    b.Driver(driver).Field("T", 'C', 8).Field("N", 'N', 3);
    for (size_t i = 0; i < values.size(); ++i) b.Record({values[i], std::to_string(i)});
    testing::WriteFileBytes(dir.File("t.dbf"), b.Bytes());
    TDBFHost h;
    TDBFData* data = h.Register(dir.Path(), "t", ikNative);
    TResult r = h.Sql("SELECT * FROM t");
    ASSERT_EQ(r.Code, SQLITE_OK) << r.Error;
    EXPECT_EQ(r.Rows, EngineRows(h.host, *data, dir.Path(), "t"));
    // The texts themselves, byte for byte (hex keeps the zero bytes SQLite's text may hold).
    r = h.Sql("SELECT hex(T), typeof(T) FROM t WHERE N < 6");
    ASSERT_EQ(r.Code, SQLITE_OK) << r.Error;
    EXPECT_EQ(r.Rows, (std::vector<std::string>{"t:616263|t:text", "t:616263|t:text",
                                                "t:610162|t:text", "t:610062|t:text",
                                                "t:|t:null", "t:|t:text"}));
  }
  // Visual FoxPro: a blank C field is an empty text; NULL is the null flag's.
  TempFolder dir;
  CreateTable(dir.Path(), "v", dfVisualFoxPro, testing::Members({Col("NAME", "CHAR", 6)}));
  TDBFHost h;
  TDBFData* data = h.Register(dir.Path(), "v", ikNative);
  ASSERT_EQ(h.Sql("INSERT INTO v VALUES (NULL), (''), ('ab'), ('\xC3\xA9t\xC3\xA9')").Code,
            SQLITE_OK);
  TResult r = h.Sql("SELECT NAME, typeof(NAME) FROM v");
  EXPECT_EQ(r.Rows, (std::vector<std::string>{"null|t:null", "t:|t:text", "t:ab|t:text",
                                              "t:\xC3\xA9t\xC3\xA9|t:text"}));
  const std::vector<std::string> rows = h.Sql("SELECT * FROM v").Rows;
  data->Close();
  EXPECT_EQ(rows, EngineRows(h.host, *data, dir.Path(), "v"));
}

// D fields of eight digits of a valid date reach SQLite from their digits; every other form takes
// the general reading: blanks and zeros are NULL, blank-padded parts are read, a date that does
// not exist is an error (or the day 0 with IgnoreDataErrors), a leading blank makes a NULL.
TEST(DBFData, DateFieldsAreTheEnginesDates) {
  const std::vector<std::string> dates = {"20240229", "00010101", "99991231", "19000228",
                                          "        ", "00000000", "2024 1 5", " 2024010"};
  TempFolder dir;
  DbfBuilder b(0x03);
  b.Field("D", 'D', 8).Field("N", 'N', 2);
  for (size_t i = 0; i < dates.size(); ++i) b.Record({dates[i], std::to_string(i)});
  testing::WriteFileBytes(dir.File("t.dbf"), b.Bytes());
  DbfBuilder bad(0x03);
  bad.Field("D", 'D', 8).Record({"20230229"}).Record({"20241301"}).Record({"2024X101"});
  testing::WriteFileBytes(dir.File("bad.dbf"), bad.Bytes());
  TDBFHost h;
  TDBFData* data = h.Register(dir.Path(), "t", ikNative);
  TResult r = h.Sql("SELECT * FROM t");
  ASSERT_EQ(r.Code, SQLITE_OK) << r.Error;
  EXPECT_EQ(r.Rows, EngineRows(h.host, *data, dir.Path(), "t"));
  EXPECT_EQ(h.Sql("SELECT D FROM t WHERE N < 6").Rows,
            (std::vector<std::string>{"t:2024-02-29", "t:0001-01-01", "t:9999-12-31",
                                      "t:1900-02-28", "null", "null"}));
  h.Register(dir.Path(), "bad", ikNative);
  for (const char* n : {"1", "2", "3"})
    EXPECT_NE(h.Sql(std::string("SELECT D FROM bad LIMIT 1 OFFSET ") + n + " - 1").Code,
              SQLITE_OK) << n;
  TDBFHost lenient;
  auto source = std::make_unique<TDBFData>(dir.Path(), "bad", dfAuto);
  source->SetOption(pkIgnoreDataErrors, true);
  lenient.host.Register("bad", std::move(source));
  ASSERT_EQ(testing::Run(lenient.db, "CREATE VIRTUAL TABLE bad USING LiteModule").Code, SQLITE_OK);
  EXPECT_EQ(lenient.Sql("SELECT D FROM bad").Rows,
            (std::vector<std::string>{"t:1899-12-30", "t:1899-12-30", "t:1899-12-30"}));
}

// N and F fields of plain decimal text reach SQLite from their digits; every other form takes the
// general reading: integers of fields without decimals, the sign of -0, a '+', exponents, points
// at either end, more than 15 digits, overflow marks.
TEST(DBFData, NumberFieldsAreTheEnginesNumbers) {
  const std::vector<std::string> texts = {
      "12",     "-0",     "-12.50",    "1.",          ".5",     "+5",         "1e5",
      "007",    "12.345", "  3.25  ",  "-0.000",      "999999999999999",  "1234567890123456",
      "0.1",    "-7",     "****************",   "",     "1.5e-3", "123456789012.345"};
  TempFolder dir;
  DbfBuilder b(0x03);
  b.Field("I", 'N', 16).Field("R", 'N', 16, 2).Field("F", 'F', 16, 3).Field("K", 'N', 2);
  for (size_t i = 0; i < texts.size(); ++i)
    b.Record({texts[i], texts[i], texts[i], std::to_string(i)});
  testing::WriteFileBytes(dir.File("t.dbf"), b.Bytes());
  TDBFHost h;
  TDBFData* data = h.Register(dir.Path(), "t", ikNative);
  TResult r = h.Sql("SELECT * FROM t");
  ASSERT_EQ(r.Code, SQLITE_OK) << r.Error;
  EXPECT_EQ(r.Rows, EngineRows(h.host, *data, dir.Path(), "t"));
  EXPECT_EQ(h.Sql("SELECT I, R, typeof(I), typeof(R) FROM t WHERE K < 3").Rows,
            (std::vector<std::string>{"i:12|r:12|t:integer|t:real", "i:0|r:-0|t:integer|t:real",
                                      "i:-12|r:-12.5|t:integer|t:real"}));
  // Text no reading takes is an error, as before.
  for (const char* text : {"1 2", "-", " ***", "1..2", "--5", "0x10"}) {
    TempFolder bad;
    DbfBuilder one(0x03);
    one.Field("I", 'N', 6).Record({text});
    testing::WriteFileBytes(bad.File("b.dbf"), one.Bytes());
    TDBFHost other;
    other.Register(bad.Path(), "b", ikNative);
    EXPECT_NE(other.Sql("SELECT I FROM b").Code, SQLITE_OK) << text;
  }
}

// L fields reach SQLite as 1, 0 or NULL from their letter; a letter no writer uses is an error
// (NULL with IgnoreDataErrors).
TEST(DBFData, LogicalFieldsAreTheEnginesLogicals) {
  TempFolder dir;
  DbfBuilder b(0x03);
  b.Field("L", 'L', 1).Field("K", 'N', 2);
  const std::string letters = "TFYNtfyn? ";
  for (size_t i = 0; i < letters.size(); ++i)
    b.Record({std::string(1, letters[i]), std::to_string(i)});
  testing::WriteFileBytes(dir.File("t.dbf"), b.Bytes());
  DbfBuilder bad(0x03);
  bad.Field("L", 'L', 1).Record({"x"});
  testing::WriteFileBytes(dir.File("bad.dbf"), bad.Bytes());
  TDBFHost h;
  TDBFData* data = h.Register(dir.Path(), "t", ikNative);
  TResult r = h.Sql("SELECT L FROM t");
  ASSERT_EQ(r.Code, SQLITE_OK) << r.Error;
  EXPECT_EQ(r.Rows, (std::vector<std::string>{"i:1", "i:0", "i:1", "i:0", "i:1", "i:0", "i:1",
                                              "i:0", "null", "null"}));
  EXPECT_EQ(h.Sql("SELECT * FROM t").Rows, EngineRows(h.host, *data, dir.Path(), "t"));
  h.Register(dir.Path(), "bad", ikNative);
  EXPECT_NE(h.Sql("SELECT L FROM bad").Code, SQLITE_OK);
  TDBFHost lenient;
  auto source = std::make_unique<TDBFData>(dir.Path(), "bad", dfAuto);
  source->SetOption(pkIgnoreDataErrors, true);
  lenient.host.Register("bad", std::move(source));
  ASSERT_EQ(testing::Run(lenient.db, "CREATE VIRTUAL TABLE bad USING LiteModule").Code, SQLITE_OK);
  EXPECT_EQ(lenient.Sql("SELECT L FROM bad").Rows, std::vector<std::string>{"null"});
}

// COUNT(*) reads no field: records whose values cannot be read are counted all the same (live
// ones only), while a statement that reads those values fails.
TEST(DBFData, CountReadsNoField) {
  TempFolder dir;
  DbfBuilder b(0x03);
  b.Field("N", 'N', 4).Field("D", 'D', 8).Field("L", 'L', 1);
  b.Record({"   1", "20240102", "T"})
      .Record({" abc", "20241399", "x"})
      .Record({"   3", "2024XX01", "?"}, true)
      .Record({"   4", "        ", "F"});
  testing::WriteFileBytes(dir.File("t.dbf"), b.Bytes());
  TDBFHost h;
  h.Register(dir.Path(), "t", ikNative);
  EXPECT_EQ(h.Sql("SELECT COUNT(*) FROM t").Rows, std::vector<std::string>{"i:3"});
  EXPECT_NE(h.Sql("SELECT * FROM t").Code, SQLITE_OK);
  EXPECT_NE(h.Sql("SELECT SUM(N) FROM t").Code, SQLITE_OK);
}

// ---------------------------------------------------------------------------------------------
// Differential: the same rows in a table file and in a native SQLite table

struct TDiffParam {
  TDBFIndexKind Kind;
  bool Indexed;
};

class DBFDifferential : public ::testing::TestWithParam<TDiffParam> {
 protected:
  void SetUp() override {
    const TDiffParam p = GetParam();
    std::vector<std::string> tags;
    if (p.Indexed) tags = {"ID", "NAME", "AMOUNT", "QTY", "D", "DBL"};
    CreateTable(dir.Path(), "items", dfVisualFoxPro,
                testing::Members({Col("ID", "INTEGER"), Col("NAME", "CHAR", 12),
                                  Col("AMOUNT", "NUMERIC", 10, 2), Col("QTY", "NUMERIC", 6, 0),
                                  Col("D", "DATE"), Col("FLAG", "LOGICAL"), Col("DBL", "DOUBLE"),
                                  Col("NOTE", "MEMO")}),
                tags);
    std::vector<std::string> ownerTags;
    if (p.Indexed) ownerTags = {"CODE"};
    CreateTable(dir.Path(), "owners", dfdBaseIV,
                testing::Members({Col("CODE", "NUMERIC", 5, 0), Col("OWNER", "CHAR", 10)}),
                ownerTags);
    // A dBase III table (no index file) joins the others.
    CreateTable(dir.Path(), "regions", dfdBaseIII,
                testing::Members({Col("CODE", "NUMERIC", 3, 0), Col("REGION", "CHAR", 8)}));
    items = h.Register(dir.Path(), "items", p.Kind);
    owners = h.Register(dir.Path(), "owners", p.Kind);
    regions = h.Register(dir.Path(), "regions", p.Kind);
    // The native tables declare the visible columns as the table files do.
    for (TDBFData* d : {items, owners, regions}) {
      std::string sql = std::string("CREATE TABLE n_") +
                        (d == items ? "items" : d == owners ? "owners" : "regions") + "(";
      bool first = true;
      for (const TVirtualFieldDesc& f : d->Fields) {
        if (f.Hidden) continue;
        sql += (first ? "" : ", ") + f.Name + " " + d->GetFieldTypeDecl(f);
        first = false;
      }
      TResult r = h.Sql(sql + ")");
      ASSERT_EQ(r.Code, SQLITE_OK) << r.Error;
    }
  }

  static std::string Date(int day) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "2024-%02d-%02d", 1 + day % 12, 1 + day % 28);
    return buffer;
  }

  std::vector<TParam> Row(long long id) {
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    static const char* names[] = {"apple", "Apple", "APPLE", "pear", "Pear", "plum",
                                  "", "kiwi", "fig", "Zebra", "zebra", "b"};
    std::vector<TParam> row;
    row.push_back(id);
    row.push_back(std::string(names[pick(12)]));
    if (pick(8) == 0) row.push_back(nullptr); else row.push_back((pick(20000) - 5000) / 100.0);
    if (pick(8) == 0) row.push_back(nullptr); else row.push_back(static_cast<long long>(pick(50)));
    if (pick(8) == 0) row.push_back(nullptr); else row.push_back(Date(pick(60)));
    if (pick(6) == 0) row.push_back(nullptr); else row.push_back(static_cast<long long>(pick(2)));
    row.push_back((pick(1000) - 500) / 8.0);
    row.push_back(std::string("note ") + names[pick(12)]);
    return row;
  }

  void Fill(int rows) {
    for (long long id = 1; id <= rows; ++id) {
      auto row = Row(id);
      for (const char* t : {"items", "n_items"}) {
        TResult r = h.Sql(std::string("INSERT INTO ") + t + " VALUES (?, ?, ?, ?, ?, ?, ?, ?)", row);
        ASSERT_EQ(r.Code, SQLITE_OK) << r.Error;
      }
    }
    for (long long code = 0; code < 7; ++code) {
      std::vector<TParam> row{code, std::string("region") + std::to_string(code % 3)};
      for (const char* t : {"regions", "n_regions"}) {
        TResult r = h.Sql(std::string("INSERT INTO ") + t + " VALUES (?, ?)", row);
        ASSERT_EQ(r.Code, SQLITE_OK) << r.Error;
      }
    }
    for (long long code = 0; code < 50; code += 3) {
      std::vector<TParam> row{code, std::string("owner") + std::to_string(code % 7)};
      for (const char* t : {"owners", "n_owners"}) {
        TResult r = h.Sql(std::string("INSERT INTO ") + t + " VALUES (?, ?)", row);
        ASSERT_EQ(r.Code, SQLITE_OK) << r.Error;
      }
    }
  }

  static std::string On(std::string sql, bool native) {
    for (const char* name : {"items", "owners", "regions"}) {
      std::string from = std::string("{") + name + "}";
      std::string to = native ? std::string("n_") + name : name;
      for (size_t at; (at = sql.find(from)) != std::string::npos;) sql.replace(at, from.size(), to);
    }
    return sql;
  }

  static std::string FirstDifference(const std::vector<std::string>& a,
                                     const std::vector<std::string>& b) {
    for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
      std::string x = i < a.size() ? a[i] : "-", y = i < b.size() ? b[i] : "-";
      if (x != y) return "\n first difference at " + std::to_string(i) + ":\n " + x + "\n " + y;
    }
    return {};
  }

  bool Same(const std::string& sql, const std::vector<TParam>& params, bool ordered) {
    TResult a = h.Sql(On(sql, false), params);
    TResult b = h.Sql(On(sql, true), params);
    if (!ordered) {
      a.Rows = Sorted(a.Rows);
      b.Rows = Sorted(b.Rows);
    }
    bool same = (a.Code == SQLITE_OK) == (b.Code == SQLITE_OK) && a.Rows == b.Rows;
    EXPECT_TRUE(same) << On(sql, false) << "\n dbf: " << a.Code << " " << a.Error << " rows "
                      << a.Rows.size() << "\n native: " << b.Code << " " << b.Error << " rows "
                      << b.Rows.size() << FirstDifference(a.Rows, b.Rows);
    return same;
  }

  // A WHERE term on one of the columns with a value of its kind.
  std::string Term(std::vector<TParam>& params) {
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    static const char* ops[] = {"=", "<", "<=", ">", ">=", "<>"};
    std::string op = ops[pick(6)];
    auto sample = Row(1 + pick(200));
    switch (pick(11)) {
      case 0: params.push_back(sample[0]); return "ID " + op + " ?";
      case 1: params.push_back(sample[1]); return "NAME " + op + " ?";
      case 2: params.push_back(sample[1]); return "NAME " + op + " ? COLLATE NOCASE";
      case 3: params.push_back(sample[2]); return "AMOUNT " + op + " ?";
      case 4: params.push_back(sample[3]); return "QTY " + op + " ?";
      case 5: params.push_back(sample[4]); return "D " + op + " ?";
      case 6: params.push_back(sample[5]); return "FLAG " + op + " ?";
      case 7: params.push_back(sample[6]); return "DBL " + op + " ?";
      case 8: return std::string(pick(2) ? "AMOUNT" : "D") + (pick(2) ? " IS NULL" : " IS NOT NULL");
      case 9: params.push_back(static_cast<long long>(pick(60))); return "ID BETWEEN ? AND ID + 20";
      default: params.push_back(sample[7]); return "NOTE " + op + " ?";
    }
  }

  TempFolder dir;
  TDBFHost h;
  TDBFData* items = nullptr;
  TDBFData* owners = nullptr;
  TDBFData* regions = nullptr;
  std::mt19937 rng{12345};
};

TEST_P(DBFDifferential, GeneratedQueriesAnswerAsOverANativeTable) {
  Fill(200);
  ASSERT_TRUE(Same("SELECT * FROM {items} ORDER BY ID", {}, true));
  ASSERT_TRUE(Same("SELECT * FROM {owners} ORDER BY CODE", {}, true));
  int failures = 0;
  for (int q = 0; q < 300 && failures < 5; ++q) {
    std::vector<TParam> params;
    std::string where = Term(params);
    if (rng() % 3 == 0) where += (rng() % 2 ? " AND " : " OR ") + Term(params);
    std::string sql;
    bool ordered = false;
    switch (q % 7) {
      case 0: sql = "SELECT * FROM {items} WHERE " + where; break;
      case 1:
        sql = "SELECT ID, NAME FROM {items} WHERE " + where + " ORDER BY NAME, ID LIMIT 7 OFFSET 2";
        ordered = true;
        break;
      case 2:
        sql = "SELECT NAME, count(*), round(sum(AMOUNT), 2), max(D) FROM {items} WHERE " + where +
              " GROUP BY NAME";
        break;
      case 3:
        sql = "SELECT i.ID, o.OWNER, r.REGION FROM {items} i JOIN {owners} o ON o.CODE = i.QTY "
              "LEFT JOIN {regions} r ON r.CODE = i.ID % 9 WHERE " +
              where;
        break;
      case 4:
        sql = "SELECT ID FROM {items} WHERE ID IN (SELECT ID FROM {items} WHERE " + where +
              ") AND QTY IN (SELECT CODE FROM {owners})";
        break;
      case 5:
        sql = "SELECT count(*) FROM {items} a WHERE " + where +
              " AND EXISTS (SELECT 1 FROM {items} b WHERE b.ID = a.ID + 1 AND b.NAME = a.NAME)";
        break;
      default:
        sql = "SELECT DBL, FLAG, D FROM {items} WHERE " + where + " ORDER BY DBL DESC, ID";
        ordered = true;
        break;
    }
    if (!Same(sql, params, ordered)) ++failures;
  }
  // The paths under test were taken: local indexes under Local, tags under Native.
  if (GetParam().Kind == ikLocal) {
    EXPECT_FALSE(items->LocalIndexes.empty());
  } else {
    EXPECT_EQ(items->UseLocalIndexes, GetParam().Indexed);
    items->RecordsRead = 0;
    Same("SELECT * FROM {items} WHERE ID = 5", {}, false);
    if (GetParam().Indexed) {
      EXPECT_EQ(items->RecordsRead, 1);
    } else {
      EXPECT_EQ(items->RecordsRead, 200);
    }
  }
  // Key lookups through the join's inner table with a bound value each time.
  for (long long code = 0; code < 50; ++code)
    Same("SELECT OWNER FROM {owners} WHERE CODE = ?", {code}, false);
}

TEST_P(DBFDifferential, WritesKeepTheTagsAndReadBackAlike) {
  Fill(120);
  int failures = 0;
  for (int q = 0; q < 60 && failures < 5; ++q) {
    std::vector<TParam> params;
    std::string where = Term(params);
    std::string sql;
    switch (q % 4) {
      case 0:
        sql = "UPDATE {items} SET NAME = upper(NAME), AMOUNT = round(AMOUNT + 1, 2) WHERE " + where;
        break;
      case 1: sql = "DELETE FROM {items} WHERE " + where; break;
      case 2: {
        params.clear();
        params = Row(1000 + q);
        sql = "INSERT INTO {items} VALUES (?, ?, ?, ?, ?, ?, ?, ?)";
        break;
      }
      default:
        sql = "UPDATE {items} SET QTY = QTY + 1, D = '2023-12-31' WHERE " + where;
        break;
    }
    for (bool native : {false, true}) {
      TResult r = h.Sql(On(sql, native), params);
      ASSERT_EQ(r.Code, SQLITE_OK) << On(sql, native) << ": " << r.Error;
    }
    if (!Same("SELECT * FROM {items} ORDER BY ID", {}, true)) ++failures;
    std::vector<TParam> p2;
    std::string w2 = Term(p2);
    if (!Same("SELECT ID FROM {items} WHERE " + w2, p2, false)) ++failures;
  }
  if (GetParam().Indexed) {
    items->Close();
    auto table = OpenTable(dir.Path(), "items", dfVisualFoxPro);
    ExpectTagsCurrent(*table);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, DBFDifferential,
                         ::testing::Values(TDiffParam{ikNative, false}, TDiffParam{ikNative, true},
                                           TDiffParam{ikLocal, false}, TDiffParam{ikLocal, true}),
                         [](const auto& info) {
                           return std::string(info.param.Kind == ikLocal ? "Local" : "Native") +
                                  (info.param.Indexed ? "Indexed" : "Plain");
                         });

// Writes through SQL on every table variant with a memo field (and a production index where the
// variant has one) read back as a native table holding the same rows does.
TEST(DBFData, WritesOnEveryVariantReadBackAlike) {
  struct Case {
    TDBFFormat format;
    bool indexed;
  };
  for (const Case& c : {Case{dfdBaseIII, false}, Case{dfdBaseIV, true}, Case{dfdBaseVII, true},
                        Case{dfFoxPro2, true}, Case{dfVisualFoxPro, true}}) {
    SCOPED_TRACE(static_cast<int>(c.format));
    for (TDBFIndexKind kind : {ikNative, ikLocal}) {
      TempFolder dir;
      std::vector<std::string> tags;
      if (c.indexed) tags = {"ID", "NAME"};
      CreateTable(dir.Path(), "t", c.format,
                  testing::Members({Col("ID", "NUMERIC", 6, 0), Col("NAME", "CHAR", 10),
                                    Col("NOTE", "MEMO"), Col("D", "DATE")}),
                  tags);
      TDBFHost h;
      TDBFData* data = h.Register(dir.Path(), "t", kind);
      ASSERT_EQ(h.Sql("CREATE TABLE n(ID INTEGER, NAME VARCHAR(10), NOTE TEXT, D DATE)").Code,
                SQLITE_OK);
      auto both = [&](const std::string& sql) {
        for (const char* table : {"t", "n"}) {
          std::string text = sql;
          text.replace(text.find("{t}"), 3, table);
          TResult r = h.Sql(text);
          ASSERT_EQ(r.Code, SQLITE_OK) << text << ": " << r.Error;
        }
      };
      for (int i = 1; i <= 40; ++i)
        both("INSERT INTO {t} VALUES (" + std::to_string(i % 13) + ", 'name" +
             std::to_string(i % 5) + "', 'memo text " + std::string(static_cast<size_t>(i * 7), 'x') +
             "', '2024-01-" + std::to_string(10 + i % 18) + "')");
      both("UPDATE {t} SET NAME = 'changed', NOTE = NOTE || ' more' WHERE ID = 3");
      both("UPDATE {t} SET ID = ID + 100 WHERE NAME = 'name2'");
      both("DELETE FROM {t} WHERE ID < 4");
      both("INSERT INTO {t} VALUES (500, 'late', NULL, NULL)");
      // An empty memo may read as NULL or as empty text, depending on the variant.
      const char* select = "SELECT ID, NAME, coalesce(NOTE, ''), D FROM {} ORDER BY ID, NAME, 3";
      TResult a = h.Sql(std::string(select).replace(std::string(select).find("{}"), 2, "t"));
      TResult b = h.Sql(std::string(select).replace(std::string(select).find("{}"), 2, "n"));
      ASSERT_EQ(a.Code, SQLITE_OK) << a.Error;
      EXPECT_TRUE(a.Rows == b.Rows) << a.Rows.size() << " rows against " << b.Rows.size();
      EXPECT_EQ(h.Sql("SELECT count(*) FROM t WHERE ID = 103").Rows,
                h.Sql("SELECT count(*) FROM n WHERE ID = 103").Rows);
      if (c.indexed) {
        data->Close();
        auto table = OpenTable(dir.Path(), "t", c.format);
        ExpectTagsFindEveryRecord(*table);
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Searches through tags and local indexes

class DBFKeyLookup : public ::testing::Test {
 protected:
  void Make(const TempFolder& dir, TDBFFormat format, int rows) {
    CreateTable(dir.Path(), "big", format,
                testing::Members({Col("ID", "NUMERIC", 8, 0), Col("NAME", "CHAR", 10)}),
                {"ID", "NAME"});
    auto t = TDBFDBase::GetDBFClass(format)(dir.Path(), "big", format);
    t->Open();
    t->OpenFile(false, false);
    for (int i = 1; i <= rows; ++i) {
      TVirtualValues v(2);
      v[0] = testing::Int(i * 7919 % rows + 1);
      v[1] = testing::Text("n" + std::to_string(i % 100));
      t->AppendRecord(v);
    }
  }
  TempFolder dir;
};

TEST_F(DBFKeyLookup, AKeyTermIsAnsweredThroughTheTag) {
  for (TDBFFormat format : {dfVisualFoxPro, dfdBaseIV}) {
    SCOPED_TRACE(static_cast<int>(format));
    TempFolder dir;
    Make(dir, format, 3000);
    TDBFHost h;
    TDBFData* data = h.Register(dir.Path(), "big", ikNative);
    data->RecordsRead = 0;
    TResult r = h.Sql("SELECT ID, NAME FROM big WHERE ID = ?", {1234LL});
    ASSERT_EQ(r.Code, SQLITE_OK) << r.Error;
    ASSERT_EQ(r.Rows.size(), 1u);
    EXPECT_LE(data->RecordsRead, 2);
    // A text key too, and a range of numbers.
    data->RecordsRead = 0;
    r = h.Sql("SELECT count(*) FROM big WHERE NAME = 'n42'");
    EXPECT_EQ(r.Rows, std::vector<std::string>{"i:30"});
    EXPECT_LE(data->RecordsRead, 31);
    data->RecordsRead = 0;
    r = h.Sql("SELECT count(*) FROM big WHERE ID > 2990");
    EXPECT_EQ(r.Rows, std::vector<std::string>{"i:10"});
    EXPECT_LE(data->RecordsRead, 12);
    // A range closed on both sides reads its own records, of numbers and of text, and nothing
    // where its bounds leave no key between them.
    struct RangeCase {
      const char* sql;
      const char* count;
      int64_t most;
    };
    for (const RangeCase& c : {RangeCase{"ID BETWEEN 1500 AND 1519", "i:20", 22},
                               RangeCase{"ID > 1500 AND ID <= 1510 AND ID >= 1505", "i:6", 8},
                               RangeCase{"NAME >= 'n42' AND NAME < 'n44'", "i:60", 92},
                               RangeCase{"NAME > 'n42' AND NAME <= 'n43'", "i:30", 62},
                               RangeCase{"NAME BETWEEN 'n5' AND 'n51'", "i:90", 92},
                               RangeCase{"ID > 20 AND ID < 10", "i:0", 0}}) {
      SCOPED_TRACE(c.sql);
      data->RecordsRead = 0;
      r = h.Sql(std::string("SELECT count(*) FROM big WHERE ") + c.sql);
      EXPECT_EQ(r.Rows, std::vector<std::string>{c.count});
      EXPECT_LE(data->RecordsRead, c.most);
    }
    // A deleted record keeps no place in the answer, whatever its key.
    ASSERT_EQ(h.Sql("DELETE FROM big WHERE ID = 1234").Code, SQLITE_OK);
    EXPECT_TRUE(h.Sql("SELECT * FROM big WHERE ID = 1234").Rows.empty());
    // A term the tag cannot answer alone reads the file.
    data->RecordsRead = 0;
    r = h.Sql("SELECT count(*) FROM big WHERE NAME = 'N42' COLLATE NOCASE");
    EXPECT_EQ(r.Rows, std::vector<std::string>{"i:30"});
    EXPECT_GE(data->RecordsRead, 2999);
  }
}

// A statement over files nobody changed since this connection left them takes its header as
// it knows it, and a join's inner table reads it for its first search, not for each outer row;
// another writer's change is read by the next statement.
TEST_F(DBFKeyLookup, TheHeaderIsReadOnlyWhereTheFilesMayHaveChanged) {
  for (TDBFFormat format : {dfVisualFoxPro, dfdBaseIV}) {
    SCOPED_TRACE(static_cast<int>(format));
    TempFolder dir;
    Make(dir, format, 3000);
    TDBFHost h;
    TDBFData* data = h.Register(dir.Path(), "big", ikNative);
    data->CloseWhenUnused = true;  // as a shared connection's table: idle, its files parked
    // This connection's write seals the stamps of the files it wrote: they tell any later change.
    ASSERT_EQ(h.Sql("INSERT INTO big VALUES (5000, 'own')").Code, SQLITE_OK);
    const uint64_t before = data->Table->HeaderReads();
    for (int64_t id : {1234LL, 5000LL, 17LL})
      EXPECT_EQ(h.Sql("SELECT count(*) FROM big WHERE ID = ?", {id}).Rows,
                std::vector<std::string>{"i:1"});
    const char* join =
        "WITH RECURSIVE o(r) AS (SELECT 1 UNION ALL SELECT r + 1 FROM o WHERE r < 200) "
        "SELECT count(*) FROM o JOIN big ON big.ID = o.r";
    EXPECT_EQ(h.Sql(join).Rows, std::vector<std::string>{"i:200"});
    EXPECT_EQ(data->Table->HeaderReads(), before);
    // Another writer appends: the next statement sees the record, the join's probes too.
    {
      auto other = TDBFDBase::GetDBFClass(format)(dir.Path(), "big", format);
      other->Open();
      other->OpenFile(false, false);
      TVirtualValues v(2);
      v[0] = testing::Int(150);
      v[1] = testing::Text("other");
      other->AppendRecord(v);
    }
    EXPECT_EQ(h.Sql("SELECT count(*) FROM big WHERE NAME = 'other'").Rows,
              std::vector<std::string>{"i:1"});
    EXPECT_EQ(h.Sql(join).Rows, std::vector<std::string>{"i:201"});
    EXPECT_GT(data->Table->HeaderReads(), before);
  }
}

// ORDER BY a tagged character column walks the tag: LIMIT reads about as many records as it
// gives, up or down. Changes made between two rows of the walk through the same table (keys
// added, removed and moved behind its place) leave it going on from where it was: every other
// record once, in order.
TEST_F(DBFKeyLookup, OrderByATaggedTextColumnWalksTheTag) {
  for (TDBFFormat format : {dfVisualFoxPro, dfdBaseIV}) {
    SCOPED_TRACE(static_cast<int>(format));
    TempFolder dir;
    Make(dir, format, 3000);
    TDBFHost h;
    TDBFData* data = h.Register(dir.Path(), "big", ikNative);
    for (const char* order : {"", " DESC"}) {
      data->RecordsRead = 0;
      TResult r = h.Sql(std::string("SELECT NAME FROM big ORDER BY NAME") + order + " LIMIT 5");
      ASSERT_EQ(r.Code, SQLITE_OK) << r.Error;
      EXPECT_EQ(r.Rows, std::vector<std::string>(5, *order ? "t:n99" : "t:n0"));
      EXPECT_LE(data->RecordsRead, 6);
    }
    sqlite3_stmt* walk = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(h.db, "SELECT rowid, NAME FROM big ORDER BY NAME", -1, &walk,
                                 nullptr),
              SQLITE_OK);
    std::set<int64_t> seen;
    std::vector<int64_t> given;
    std::string last;
    int rows = 0;
    while (sqlite3_step(walk) == SQLITE_ROW) {
      const int64_t rowid = sqlite3_column_int64(walk, 0);
      const std::string name = reinterpret_cast<const char*>(sqlite3_column_text(walk, 1));
      EXPECT_TRUE(seen.insert(rowid).second) << "record " << rowid << " twice";
      EXPECT_LE(last, name) << "record " << rowid;
      last = name;
      given.push_back(rowid);
      if (++rows % 97 == 0) {
        ASSERT_EQ(h.Sql("INSERT INTO big VALUES (-1, 'n0')").Code, SQLITE_OK);
        ASSERT_EQ(h.Sql("DELETE FROM big WHERE rowid = " + std::to_string(rowid)).Code,
                  SQLITE_OK);
        ASSERT_EQ(h.Sql("UPDATE big SET NAME = 'n0' WHERE rowid = " +
                        std::to_string(given[given.size() - 10]))
                      .Code,
                  SQLITE_OK);
      }
    }
    sqlite3_finalize(walk);
    EXPECT_EQ(rows, 3000);
    EXPECT_EQ(*seen.rbegin(), 3000);
  }
}

TEST_F(DBFKeyLookup, WithoutATagOrUnderLocalTheFileIsReadOnce) {
  Make(dir, dfVisualFoxPro, 2000);
  TDBFHost h;
  TDBFData* data = h.Register(dir.Path(), "big", ikLocal);
  TResult r = h.Sql("SELECT ID FROM big WHERE ID = ?", {77LL});
  ASSERT_EQ(r.Rows, std::vector<std::string>{"i:77"});
  // Later lookups search the local index and read one record.
  for (long long id : {5LL, 1999LL, 1000LL}) {
    data->RecordsRead = 0;
    r = h.Sql("SELECT ID FROM big WHERE ID = ?", {id});
    ASSERT_EQ(r.Rows, std::vector<std::string>{"i:" + std::to_string(id)});
    EXPECT_LE(data->RecordsRead, 1);
  }
  // NOCASE terms match every case under the local index.
  ASSERT_EQ(h.Sql("UPDATE big SET NAME = 'N7' WHERE ID = 10").Code, SQLITE_OK);
  r = h.Sql("SELECT count(*) FROM big WHERE NAME = 'n7' COLLATE NOCASE");
  EXPECT_EQ(r.Rows, std::vector<std::string>{"i:21"});
  r = h.Sql("SELECT count(*) FROM big WHERE NAME = 'n7'");
  EXPECT_EQ(r.Rows, std::vector<std::string>{"i:20"});
  // An updated key is found under its new value and no longer under its old one.
  ASSERT_EQ(h.Sql("UPDATE big SET ID = 5000 WHERE ID = 77").Code, SQLITE_OK);
  EXPECT_TRUE(h.Sql("SELECT ID FROM big WHERE ID = 77").Rows.empty());
  EXPECT_EQ(h.Sql("SELECT ID FROM big WHERE ID = 5000").Rows, std::vector<std::string>{"i:5000"});
  // An inserted record is found by a new statement, and by a statement prepared before the
  // insert (its plan's index is built again).
  sqlite3_stmt* prepared = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(h.db, "SELECT count(*) FROM big WHERE ID >= ?", -1, &prepared,
                               nullptr),
            SQLITE_OK);
  sqlite3_bind_int64(prepared, 1, 1990);
  // 1990 .. 2000 and the 5000 above.
  EXPECT_EQ(testing::StepAll(h.db, prepared).Rows, std::vector<std::string>{"i:12"});
  ASSERT_EQ(h.Sql("INSERT INTO big VALUES (6000, 'new')").Code, SQLITE_OK);
  EXPECT_EQ(testing::StepAll(h.db, prepared).Rows, std::vector<std::string>{"i:13"});
  sqlite3_finalize(prepared);
  EXPECT_EQ(h.Sql("SELECT NAME FROM big WHERE ID = 6000").Rows, std::vector<std::string>{"t:new"});
}

// rowid is the record number: its terms read only the records they name (none past the last),
// with or without tags and local indexes, deleted records still left out.
TEST_F(DBFKeyLookup, RowidTermsReadOnlyTheRecordsTheyName) {
  struct TCase {
    const char* sql;
    std::vector<TParam> params;
    std::vector<std::string> rows;
    int64_t maxRead;
  };
  // Record r holds ID r * 7919 % 2000 + 1 and NAME "n" + r % 100; record 10 is deleted.
  const std::vector<TCase> cases = {
      {"SELECT rowid, ID FROM big WHERE rowid = 8", {}, {"i:8|i:1353"}, 1},
      {"SELECT rowid FROM big WHERE rowid = ?", {1999LL}, {"i:1999"}, 1},
      {"SELECT rowid FROM big WHERE rowid = ?", {2001LL}, {}, 0},
      {"SELECT rowid FROM big WHERE rowid = ?", {0LL}, {}, 0},
      {"SELECT rowid FROM big WHERE rowid = 10", {}, {}, 1},
      {"SELECT rowid FROM big WHERE rowid = 7.5", {}, {}, 0},
      {"SELECT rowid FROM big WHERE rowid = 7.0", {}, {"i:7"}, 1},
      {"SELECT rowid FROM big WHERE rowid = NULL", {}, {}, 0},
      {"SELECT count(*) FROM big WHERE rowid > 1995", {}, {"i:5"}, 5},
      {"SELECT count(*) FROM big WHERE rowid >= 9 AND rowid <= 11", {}, {"i:2"}, 3},
      {"SELECT count(*) FROM big WHERE rowid > 20.5 AND rowid < 23", {}, {"i:2"}, 2},
      {"SELECT count(*) FROM big WHERE rowid > 5 AND rowid < 5", {}, {"i:0"}, 0},
      {"SELECT count(*) FROM big WHERE rowid > 9223372036854775807", {}, {"i:0"}, 0},
      {"SELECT rowid FROM big WHERE rowid IN (3, 1500, 2001, 3) ORDER BY rowid DESC", {},
       {"i:1500", "i:3"}, 2},
      {"SELECT rowid FROM big WHERE rowid = 8 AND ID = 1353", {}, {"i:8"}, 1},
      {"SELECT rowid FROM big WHERE rowid = 8 AND NAME = 'n9'", {}, {}, 1},
      {"SELECT rowid FROM big WHERE rowid BETWEEN 1990 AND 2000 AND NAME = 'n95'", {},
       {"i:1995"}, 11},
      {"SELECT b.rowid FROM big a JOIN big b ON b.rowid = a.rowid + 1 WHERE a.rowid IN (4, 2000)",
       {}, {"i:5"}, 3},
  };
  for (TDBFIndexKind kind : {ikNative, ikLocal}) {
    SCOPED_TRACE(static_cast<int>(kind));
    TempFolder folder;
    Make(folder, dfVisualFoxPro, 2000);
    TDBFHost h;
    TDBFData* data = h.Register(folder.Path(), "big", kind);
    ASSERT_EQ(h.Sql("DELETE FROM big WHERE rowid = 10").Code, SQLITE_OK);
    for (const TCase& c : cases) {
      SCOPED_TRACE(c.sql);
      data->RecordsRead = 0;
      TResult r = h.Sql(c.sql, c.params);
      ASSERT_EQ(r.Code, SQLITE_OK) << r.Error;
      EXPECT_EQ(r.Rows, c.rows);
      EXPECT_LE(data->RecordsRead, c.maxRead);
    }
    // A write by record number reads only its record too.
    data->RecordsRead = 0;
    ASSERT_EQ(h.Sql("UPDATE big SET NAME = 'x' WHERE rowid = ?", {600LL}).Code, SQLITE_OK);
    EXPECT_LE(data->RecordsRead, 2);
    EXPECT_EQ(h.Sql("SELECT rowid FROM big WHERE NAME = 'x'").Rows,
              std::vector<std::string>{"i:600"});
  }
}

// The big-endian bytes of a dBase VII integer as its field and its key hold them: the sign bit
// set for 0 and above.
std::string SortableInt32(int32_t v) {
  const uint32_t u = static_cast<uint32_t>(v) ^ 0x80000000u;
  return {static_cast<char>(u >> 24), static_cast<char>(u >> 16), static_cast<char>(u >> 8),
          static_cast<char>(u)};
}

// Every comparison of a dBase VII INTEGER column with a number around 0, answered through its
// tag, gives the rows a full scan gives (ID + 0 is compared by SQLite itself): on a table another
// program wrote, whose tag keys 0 as it keys every other number, and on one written through SQL.
TEST(DBFKeyLookupDBaseVII, IntegerComparisonsThroughTheTagAsAFullScan) {
  const std::vector<int32_t> values = {-7, 0, -5, 3, -1, 0, 1, 2147483647, 5, -2147483647, 2, 0};
  TempFolder theirs, ours;
  {
    testing::DbfBuilder b(0x04);
    b.Level7().Field("ID", 'I', 4).IndexFlag(1).Flags(0x01);
    std::vector<std::pair<std::string, uint32_t>> keys;
    for (size_t i = 0; i < values.size(); ++i) {
      b.Record({SortableInt32(values[i])});
      keys.emplace_back(SortableInt32(values[i]), static_cast<uint32_t>(i + 1));
    }
    std::stable_sort(keys.begin(), keys.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    b.Write(theirs.File("t.dbf"));
    testing::WriteFileBytes(theirs.File("t.mdx"),
                            testing::BuildMdx("t", {{"ID", "ID", 'I', 4, 0, 0x10, 0, keys}}, true));
  }
  CreateTable(ours.Path(), "t", dfdBaseVII, testing::Members({Col("ID", "INTEGER")}), {"ID"});
  for (const TempFolder* dir : {&theirs, &ours}) {
    SCOPED_TRACE(dir == &theirs ? "their table" : "our table");
    TDBFHost h;
    TDBFData* data = h.Register(dir->Path(), "t", ikNative, dfdBaseVII);
    if (dir == &ours) {
      for (int32_t v : values)
        ASSERT_EQ(h.Sql("INSERT INTO t VALUES (?)", {static_cast<long long>(v)}).Code, SQLITE_OK);
    }
    for (const char* op : {"=", "<", "<=", ">", ">=", "<>"}) {
      for (int c : {-5, -1, 0, 1, 2}) {
        const std::string term = std::string(op) + " " + std::to_string(c);
        const TResult scan = h.Sql("SELECT ID FROM t WHERE ID + 0 " + term + " ORDER BY ID");
        EXPECT_EQ(h.Sql("SELECT ID FROM t WHERE ID " + term + " ORDER BY ID").Rows, scan.Rows)
            << "ID " << term;
      }
    }
    EXPECT_EQ(h.Sql("SELECT ID FROM t WHERE ID BETWEEN -5 AND 1 ORDER BY ID").Rows,
              h.Sql("SELECT ID FROM t WHERE ID + 0 BETWEEN -5 AND 1 ORDER BY ID").Rows);
    // The tag answers: an equality reads its records only.
    data->RecordsRead = 0;
    EXPECT_EQ(h.Sql("SELECT count(*) FROM t WHERE ID = 0").Rows, std::vector<std::string>{"i:3"});
    EXPECT_LE(data->RecordsRead, 3);
    data->Close();
  }
  // What travo wrote: 0 in the record and in its key as every other number, 80 00 00 00.
  const auto dbf = testing::ReadFileBytes(ours.File("t.dbf"));
  const size_t header = dbf[8] | (dbf[9] << 8);
  // The second record (records of 5 bytes: the deletion flag and ID).
  EXPECT_EQ(std::string(dbf.begin() + header + 5 + 1, dbf.begin() + header + 5 + 5),
            SortableInt32(0));
  auto table = OpenTable(ours.Path(), "t", dfdBaseVII);
  TBytes key;
  table->BuildIndexKey(key, testing::Int(0), 0, 0);
  EXPECT_EQ(std::string(key.begin(), key.end()), SortableInt32(0));
  // The tag lists the records in the order of their numbers.
  std::vector<int32_t> recNos, expected;
  TIndexPath first = table->GetIndexFile()->FirstEntry(0);
  TIndexPath last = table->GetIndexFile()->LastEntry(0);
  table->GetIndexFile()->CollectRecNos(first.Leaf(), last.Leaf(), 0, recNos);
  for (size_t i = 0; i < values.size(); ++i) expected.push_back(static_cast<int32_t>(i + 1));
  std::stable_sort(expected.begin(), expected.end(),
                   [&](int32_t a, int32_t b) { return values[a - 1] < values[b - 1]; });
  EXPECT_EQ(recNos, expected);
}

TEST(DBFLocalIndex, KeysWithoutAKeyReadingAreLeftToRowMatching) {
  TempFolder dir;
  CreateTable(dir.Path(), "t", dfVisualFoxPro,
              testing::Members({Col("ID", "INTEGER"), Col("OK", "LOGICAL"), Col("C", "CURRENCY")}));
  TDBFHost h;
  h.Register(dir.Path(), "t", ikLocal);
  for (int i = 1; i <= 6; ++i)
    ASSERT_EQ(h.Sql("INSERT INTO t VALUES (?, ?, ?)", {static_cast<long long>(i),
                                                       static_cast<long long>(i % 2), i * 1.5})
                  .Code,
              SQLITE_OK);
  EXPECT_EQ(h.Sql("SELECT count(*) FROM t WHERE OK = 1").Rows, std::vector<std::string>{"i:3"});
  EXPECT_EQ(h.Sql("SELECT ID FROM t WHERE C >= 7.5 ORDER BY ID").Rows,
            (std::vector<std::string>{"i:5", "i:6"}));
  // A blank key sorts first; once filled, the record is found.
  ASSERT_EQ(h.Sql("INSERT INTO t VALUES (NULL, 0, 0)").Code, SQLITE_OK);
  EXPECT_EQ(h.Sql("SELECT count(*) FROM t WHERE ID > 0").Rows, std::vector<std::string>{"i:6"});
}

// ---------------------------------------------------------------------------------------------
// Statements that fail leave the files as they were

TEST(DBFData, AFailedStatementLeavesNoChangeOnTheFiles) {
  TempFolder dir;
  CreateTable(dir.Path(), "t", dfVisualFoxPro,
              testing::Members({Col("ID", "INTEGER"), Col("NAME", "CHAR", 8), Col("M", "MEMO")},
                               {Tag("ID", 0)}));
  TDBFHost h;
  TDBFData* data = h.Register(dir.Path(), "t", ikNative);
  ASSERT_EQ(h.Sql("CREATE TABLE src(id, name)").Code, SQLITE_OK);
  for (int i = 1; i <= 5; ++i)
    ASSERT_EQ(h.Sql("INSERT INTO t VALUES (?, 'x', 'memo text')", {static_cast<long long>(i)}).Code,
              SQLITE_OK);
  const std::string dbf = TDBFDBase::MakeFileName(dir.Path(), "t");
  auto files = [&] {
    std::vector<std::vector<uint8_t>> all;
    for (const auto& e : std::filesystem::directory_iterator(dir.Path()))
      all.push_back(ReadFileBytes(e.path().string()));
    return all;
  };
  const auto before = files();
  // The third row breaks the unique tag: the first two must not stay.
  ASSERT_EQ(h.Sql("INSERT INTO src VALUES (10, 'a'), (11, 'b'), (3, 'c')").Code, SQLITE_OK);
  TResult r = h.Sql("INSERT INTO t SELECT id, name, 'new memo' FROM src");
  EXPECT_NE(r.Code, SQLITE_OK);
  EXPECT_EQ(files(), before);
  // An update that fails part-way (the fourth record takes the key the fifth still holds).
  r = h.Sql("UPDATE t SET NAME = 'y', ID = CASE WHEN ID = 4 THEN 5 ELSE ID + 100 END");
  EXPECT_NE(r.Code, SQLITE_OK);
  EXPECT_EQ(files(), before);
  EXPECT_EQ(h.Sql("SELECT count(*) FROM t WHERE NAME = 'x'").Rows, std::vector<std::string>{"i:5"});
  // SQLite's own transaction rolls back on the files too; a statement rolled back inside it
  // keeps the earlier statements.
  ASSERT_EQ(h.Sql("BEGIN").Code, SQLITE_OK);
  ASSERT_EQ(h.Sql("DELETE FROM t WHERE ID = 1").Code, SQLITE_OK);
  EXPECT_NE(h.Sql("INSERT INTO t SELECT id, name, 'm' FROM src").Code, SQLITE_OK);
  EXPECT_EQ(h.Sql("SELECT count(*) FROM t").Rows, std::vector<std::string>{"i:4"});
  ASSERT_EQ(h.Sql("ROLLBACK").Code, SQLITE_OK);
  EXPECT_EQ(h.Sql("SELECT count(*) FROM t").Rows, std::vector<std::string>{"i:5"});
  EXPECT_EQ(files(), before);
  data->Close();
  auto table = OpenTable(dir.Path(), "t", dfVisualFoxPro);
  ExpectTagsCurrent(*table);
}

// A transaction that spans statements: a refused statement, and a savepoint rolled back to,
// give the file back as it was before them (an undone append leaves no deleted record); the
// rollback gives back the rest.
TEST(DBFData, TransactionSpanningStatementsUndoesToEachPoint) {
  TempFolder dir;
  CreateTable(dir.Path(), "t", dfdBaseIII,
              testing::Members({Col("ID", "NUMERIC", 5, 0), Col("NAME", "CHAR", 8)}));
  TDBFHost h;
  TDBFData* data = h.Register(dir.Path(), "t", ikNative);
  ASSERT_EQ(h.Sql("INSERT INTO t VALUES (1, 'a')").Code, SQLITE_OK);
  const std::string file = TDBFDBase::MakeFileName(dir.Path(), "t");
  const auto before = ReadFileBytes(file);
  ASSERT_EQ(h.Sql("BEGIN").Code, SQLITE_OK);
  // Refused as the transaction's first change: nothing of it is left to count.
  EXPECT_NE(h.Sql("INSERT INTO t VALUES (1234567, 'w')").Code, SQLITE_OK);
  EXPECT_TRUE(data->InTransaction());
  ASSERT_EQ(h.Sql("INSERT INTO t VALUES (2, 'b')").Code, SQLITE_OK);
  ASSERT_EQ(h.Sql("UPDATE t SET NAME = 'z'").Code, SQLITE_OK);
  const auto changed = ReadFileBytes(file);
  ASSERT_EQ(h.Sql("SAVEPOINT s").Code, SQLITE_OK);
  ASSERT_EQ(h.Sql("INSERT INTO t VALUES (3, 'c'), (4, 'd')").Code, SQLITE_OK);
  ASSERT_EQ(h.Sql("DELETE FROM t WHERE ID = 1").Code, SQLITE_OK);
  ASSERT_EQ(h.Sql("ROLLBACK TO s").Code, SQLITE_OK);
  EXPECT_EQ(ReadFileBytes(file), changed);
  // A failing statement inside the transaction takes back only its own change.
  EXPECT_NE(h.Sql("UPDATE t SET ID = CASE WHEN ID = 2 THEN 1234567 ELSE 9 END").Code, SQLITE_OK);
  EXPECT_EQ(h.Sql("SELECT rowid, ID, NAME FROM t ORDER BY ID").Rows,
            (std::vector<std::string>{"i:1|i:1|t:z", "i:2|i:2|t:z"}));
  ASSERT_EQ(h.Sql("ROLLBACK").Code, SQLITE_OK);
  EXPECT_FALSE(data->InTransaction());
  EXPECT_EQ(ReadFileBytes(file), before);
  EXPECT_EQ(h.Sql("SELECT ID, NAME FROM t").Rows, std::vector<std::string>{"i:1|t:a"});
}

// An unreadable value fails the statement, or under IgnoreDataErrors reads as the table engine
// reads it (an unreadable number as 0); a record marked deleted in the file is never returned.
TEST(DBFData, UnreadableValuesAndDeletedRecords) {
  TempFolder dir;
  DbfBuilder b(0x03);
  b.Field("N", 'N', 4).Field("C", 'C', 2)
      .Record({"   1", "a"})
      .Record({"  x!", "b"})
      .Record({"   3", "c"}, true)
      .Record({"   4", "d"});
  testing::WriteFileBytes(dir.File("t.dbf"), b.Bytes());
  {
    TDBFHost h;
    h.Register(dir.Path(), "t", ikNative);
    TResult r = h.Sql("SELECT N FROM t");
    EXPECT_NE(r.Code, SQLITE_OK);
    EXPECT_NE(r.Error.find("Invalid data for the field"), std::string::npos) << r.Error;
    EXPECT_EQ(h.Sql("SELECT C FROM t").Rows,
              (std::vector<std::string>{"t:a", "t:b", "t:d"}));
  }
  for (TDBFIndexKind kind : {ikNative, ikLocal}) {
    TDBFHost h;
    auto data = std::make_unique<TDBFData>(dir.Path(), "t", dfAuto);
    data->SetOption(pkIgnoreDataErrors, Variant(true));
    data->SetOption(pkIndexOnReading, Variant(static_cast<int32_t>(kind)));
    h.host.Register("t", std::move(data));
    ASSERT_EQ(h.Sql("CREATE VIRTUAL TABLE t USING LiteModule").Code, SQLITE_OK);
    EXPECT_EQ(h.Sql("SELECT N, C FROM t").Rows,
              (std::vector<std::string>{"i:1|t:a", "i:0|t:b", "i:4|t:d"}));
    EXPECT_EQ(h.Sql("SELECT C FROM t WHERE N >= 1").Rows,
              (std::vector<std::string>{"t:a", "t:d"}));
    EXPECT_EQ(h.Sql("SELECT C FROM t WHERE C > 'a'").Rows,
              (std::vector<std::string>{"t:b", "t:d"}));
  }
}

// The DBF connection's value converter: memo blobs give their text; another shared object in a
// value is refused.
TEST(DBFVirtualTypes, TextOfBlobsAndOtherValues) {
  TTestVirtualHost host;
  host.Open();
  TSQLiteHandleConnection link(host.GetAPI());
  TDBFVirtualTypes types(&link);
  TRefPtr<TBlob> blob = TBlob::Create();
  blob->SetAsString("memo \xC3\xA9");
  Variant v;
  blob->ToVariant(v);
  for (bool unicode : {false, true}) {
    link.UseUnicode = unicode;
    std::string text;
    types.VariantToText(text, v);
    EXPECT_EQ(text, "memo \xC3\xA9");
    types.VariantToText(text, Variant(std::string("plain")));
    EXPECT_EQ(text, "plain");
  }
  struct TOther : TSharedObject {};
  TRefPtr<TOther> other = MakeShared<TOther>();
  Variant o;
  other->ToVariant(o);
  std::string text;
  EXPECT_EQ(MessageOf([&] { types.VariantToText(text, o); }), "Cannot convert type");
}

}  // namespace
}  // namespace travo

namespace travo {
namespace {

// ---------------------------------------------------------------------------------------------
// Scans that read records in place against scans that copy each record into the record buffer

// A source on the folder's table, reading in place or not.
TDBFData* RegisterReading(TDBFHost& h, const std::string& folder, const std::string& name,
                          bool inPlace, TDBFConnectMode mode = cmShared, bool mayFail = false,
                          bool ignoreDataErrors = false) {
  auto data = std::make_unique<TDBFData>(folder, name, dfAuto);
  data->SetOption(pkConnectMode, Variant(static_cast<int32_t>(mode)));
  if (ignoreDataErrors) data->SetOption(pkIgnoreDataErrors, Variant(true));
  data->ReadInPlace = inPlace;
  TDBFData* raw = data.get();
  h.host.Register(name, std::move(data));
  TResult r = testing::Run(h.db, "CREATE VIRTUAL TABLE \"" + name + "\" USING LiteModule");
  if (mayFail && r.Code != SQLITE_OK) return nullptr;
  EXPECT_EQ(r.Code, SQLITE_OK) << r.Error;
  return raw;
}

// A dBase III table of `count` records over several read-ahead blocks whose fields hold the odd
// texts of every reading in turn: blanks, signs, overflow marks, leading and trailing blanks,
// decimals, the widest numbers, bad digits, zero bytes and non-ASCII text; every seventh record
// deleted. Fields K and W are plain numbers for the aggregates.
void WriteOddTable(const std::string& file, int count, uint8_t driver = 0x03,
                   bool readable = false) {
  std::vector<std::string> numbers = {
      "12",     "-0",       "-12.50",   "1.",        ".5",       "+5",   "1e5",  "007",
      "12.345", "  3.25  ", "-0.000",   "999999999999999",     "1234567890123456",
      "123456789012345678", "-123456789012345678", "9223372036854775807",
      "0.1",   "-7",       "********************", "",  " 42 ",
      "1.5e-3", "123456789012.345", "12.3456789012345678",
      "99999999999999999999", "1 2", "--5", " ***", std::string("4\0", 2),
      "-.5", "-", "5.-", "1..2", "-1234567.12345", "12\x01", "\xB9", "0.0000000000001",
      "-999999999999.99", "1234567890123.5"};
  const size_t readableNumbers = 24;
  const std::vector<std::string> texts = {
      "abc", std::string("ab\0", 3), "a\x01" "b\t", std::string("a\0b", 3), "", "\t\t",
      "caf\xE9", "  lead", std::string("\0\0", 2), "\x82\xA0", "~!{}\x7F", "          "};
  std::vector<std::string> dates = {"20240229", "00000000", "        ", "2024 1 5",
                                    "19991231", "20230229", "2024X101", " 2024010"};
  std::string letters = "TFYNtfyn? x";
  if (readable) {
    // Only what every reading takes.
    numbers.resize(readableNumbers);
    dates.resize(dates.size() - 3);
    letters.pop_back();
  }
  DbfBuilder b(0x03);
  b.Driver(driver)
      .Field("K", 'N', 8)
      .Field("W", 'N', 20)
      .Field("R", 'N', 20, 4)
      .Field("F", 'F', 12, 3)
      .Field("T", 'C', 10)
      .Field("D", 'D', 8)
      .Field("L", 'L', 1)
      .Field("V", 'N', 16, 2)
      .Field("J", 'N', 10)
      .Field("H", 'N', 5, 1);
  // The same texts ending their field, as numbers are usually stored (cut to the width, or
  // left blank when only what every reading takes is wanted).
  auto right = [&](const std::string& text, size_t width) {
    if (text.size() > width) return readable ? std::string() : text;
    return std::string(width - text.size(), ' ') + text;
  };
  for (int i = 0; i < count; ++i) {
    const size_t k = static_cast<size_t>(i);
    b.Record({std::to_string(i), numbers[k % numbers.size()], numbers[(k / 3) % numbers.size()],
              numbers[(k / 7) % numbers.size()], texts[k % texts.size()],
              dates[(k / 5) % dates.size()], std::string(1, letters[k % letters.size()]),
              right(numbers[k % numbers.size()], 16), right(numbers[(k / 3) % numbers.size()], 10),
              right(numbers[(k / 11) % numbers.size()], 5)},
             i % 7 == 3);
  }
  testing::WriteFileBytes(file, b.Bytes());
}

// Each statement's outcome, rows or error, with reading in place and without.
void ExpectSameAnswers(TDBFHost& inPlace, TDBFHost& copied, const std::vector<std::string>& sqls) {
  for (const std::string& sql : sqls) {
    TResult a = inPlace.Sql(sql), b = copied.Sql(sql);
    EXPECT_EQ(a.Code, b.Code) << sql << "\n" << a.Error << "\n" << b.Error;
    EXPECT_EQ(a.Error, b.Error) << sql;
    EXPECT_EQ(a.Rows, b.Rows) << sql;
  }
}

std::vector<std::string> OddTableQueries() {
  std::vector<std::string> sqls = {
      "SELECT COUNT(*), SUM(K), total(K) FROM t",
      "SELECT K, T, hex(T), typeof(T) FROM t",
      "SELECT K, D FROM t WHERE K % 8 < 3",
      "SELECT COUNT(L), SUM(L) FROM t WHERE K % 11 <> 10",
      // Two cursors on one table: the inner scan moves the table's current record.
      "SELECT a.K, b.K, a.T, b.T FROM t a JOIN t b ON b.K = a.K + 1 WHERE a.K < 40",
      "SELECT a.K, (SELECT COUNT(*) FROM t b WHERE b.K < a.K) FROM t a WHERE a.K < 30"};
  // Every number field, each row on its own and with its kind: a text the readings refuse makes
  // the statement fail at the same row in both.
  for (const char* f : {"W", "R", "F", "V", "J", "H"}) {
    sqls.push_back(std::string("SELECT K, ") + f + ", typeof(" + f + ") FROM t");
    sqls.push_back(std::string("SELECT K, ") + f + " FROM t WHERE K % 29 < 25 AND K % 29 <> 19");
    sqls.push_back(std::string("SELECT SUM(") + f + "), COUNT(" + f + ") FROM t WHERE K % 29 < 25");
  }
  return sqls;
}

TEST(DBFDataInPlace, ScansAnswerAsScansThroughTheRecordBuffer) {
  for (const uint8_t driver : {uint8_t{0x03}, uint8_t{0x00}, uint8_t{0x7B}}) {
    SCOPED_TRACE(static_cast<int>(driver));
    TempFolder dir;
    WriteOddTable(dir.File("t.dbf"), 2500, driver);
    TDBFHost a, b;
    TDBFData* data = RegisterReading(a, dir.Path(), "t", true);
    RegisterReading(b, dir.Path(), "t", false);
    ExpectSameAnswers(a, b, OddTableQueries());
    ExpectSameAnswers(a, b, {"SELECT * FROM t WHERE K % 29 < 25 AND K % 29 <> 19 AND K % 11 <> 10"
                             " AND K % 12 <> 10"});
    // Both against the engine's own reading of every field.
    TempFolder plain;
    WriteOddTable(plain.File("p.dbf"), 700, driver, true);
    TDBFHost c;
    TDBFData* p = RegisterReading(c, plain.Path(), "p", true);
    const TResult all = c.Sql("SELECT * FROM p");
    ASSERT_EQ(all.Code, SQLITE_OK) << all.Error;
    EXPECT_EQ(all.Rows, EngineRows(c.host, *p, plain.Path(), "p"));
    // The records did come from the block: a plain scan reads each record once.
    data->RecordsRead = 0;
    EXPECT_EQ(a.Sql("SELECT COUNT(*) FROM t").Rows, std::vector<std::string>{"i:2143"});
    EXPECT_EQ(data->RecordsRead, 2500);
  }
}

// Runs of deleted records: across read-ahead blocks, at the start and at the end of the file,
// and a file with no record left. Each record is read once either way.
TEST(DBFDataInPlace, RunsOfDeletedRecordsAsThroughTheRecordBuffer) {
  struct TCase {
    const char* Name;
    bool (*Deleted)(int);
  };
  const TCase cases[] = {
      {"long runs", [](int i) { return (i / 700) % 2 == 1; }},
      {"head and tail", [](int i) { return i < 900 || i >= 2100; }},
      {"every other", [](int i) { return i % 2 == 0; }},
      {"all", [](int) { return true; }},
      {"none", [](int) { return false; }}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TempFolder dir;
    DbfBuilder b(0x03);
    b.Field("K", 'N', 8).Field("T", 'C', 30).Field("N", 'N', 12, 2);
    int live = 0;
    for (int i = 0; i < 3000; ++i) {
      live += c.Deleted(i) ? 0 : 1;
      b.Record({std::to_string(i), "row " + std::to_string(i), std::to_string(i % 89) + ".75"},
               c.Deleted(i));
    }
    testing::WriteFileBytes(dir.File("t.dbf"), b.Bytes());
    TDBFHost a, d;
    TDBFData* data = RegisterReading(a, dir.Path(), "t", true);
    RegisterReading(d, dir.Path(), "t", false);
    ExpectSameAnswers(a, d, {"SELECT COUNT(*), SUM(N), MIN(K), MAX(K) FROM t",
                             "SELECT rowid, K, N FROM t",
                             "SELECT x.K, y.K FROM t x JOIN t y ON y.K = x.K + 1"
                             " WHERE x.K % 97 = 0"});
    data->RecordsRead = 0;
    EXPECT_EQ(a.Sql("SELECT COUNT(*) FROM t").Rows,
              std::vector<std::string>{"i:" + std::to_string(live)});
    EXPECT_EQ(data->RecordsRead, 3000);
  }
}

TEST(DBFDataInPlace, FixturesAnswerAsThroughTheRecordBuffer) {
  int compared = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(testing::Fixture(""))) {
    if (!entry.is_regular_file() || !SameText(entry.path().extension().string(), ".dbf")) continue;
    SCOPED_TRACE(entry.path().string());
    TempFolder dir;
    const std::string stem = entry.path().stem().string();
    for (const auto& sibling : std::filesystem::directory_iterator(entry.path().parent_path())) {
      if (sibling.is_regular_file() && SameText(sibling.path().stem().string(), stem))
        dir.Copy(sibling.path().string());
    }
    TDBFHost a, b;
    try {
      // A table the engine does not open is left out.
      if (!RegisterReading(a, dir.Path(), stem, true, cmShared, true) ||
          !RegisterReading(b, dir.Path(), stem, false, cmShared, true))
        continue;
    } catch (const Exception&) {
      continue;
    }
    const std::string t = "\"" + stem + "\"";
    ExpectSameAnswers(a, b, {"SELECT * FROM " + t, "SELECT COUNT(*) FROM " + t,
                             "SELECT x.rowid, y.rowid FROM " + t + " x JOIN " + t +
                                 " y ON y.rowid = x.rowid + 1 WHERE x.rowid < 12"});
    ++compared;
  }
  EXPECT_GE(compared, 40);
}

// Changes made while a scan runs, by the statement itself and by another statement between two
// of its rows, reach the file and the rows alike.
TEST(DBFDataInPlace, ChangesDuringAScanAsThroughTheRecordBuffer) {
  std::vector<std::vector<std::string>> answers;
  std::vector<std::vector<uint8_t>> files;
  for (const bool inPlace : {true, false}) {
    SCOPED_TRACE(inPlace);
    TempFolder dir;
    DbfBuilder b(0x03);
    b.Field("K", 'N', 8).Field("T", 'C', 12).Field("N", 'N', 10, 2);
    for (int i = 0; i < 3000; ++i)
      b.Record({std::to_string(i), "t" + std::to_string(i), std::to_string(i % 97) + ".25"});
    testing::WriteFileBytes(dir.File("t.dbf"), b.Bytes());
    TDBFHost h;
    RegisterReading(h, dir.Path(), "t", inPlace);
    std::vector<std::string> answer;
    auto run = [&](const std::string& sql) {
      TResult r = h.Sql(sql);
      EXPECT_EQ(r.Code, SQLITE_OK) << sql << ": " << r.Error;
      answer.push_back(sql);
      answer.insert(answer.end(), r.Rows.begin(), r.Rows.end());
    };
    run("UPDATE t SET T = 'u' || K, N = N + 1 WHERE K % 3 = 0");
    run("DELETE FROM t WHERE K % 5 = 0");
    run("UPDATE t SET N = (SELECT COUNT(*) FROM t b WHERE b.K < t.K AND b.K > t.K - 4)"
        " WHERE K < 50");
    run("INSERT INTO t SELECT K + 10000, T, N FROM t WHERE K % 100 = 1");
    // Another statement changes records between the rows of a running scan.
    sqlite3_stmt* scan = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(h.db, "SELECT K, T, N FROM t", -1, &scan, nullptr), SQLITE_OK);
    int rows = 0;
    while (sqlite3_step(scan) == SQLITE_ROW) {
      answer.push_back(testing::RenderColumn(scan, 0) + "|" + testing::RenderColumn(scan, 1) + "|" +
                       testing::RenderColumn(scan, 2));
      if (++rows % 400 == 0) {
        const std::string k = std::to_string(sqlite3_column_int64(scan, 0));
        run("UPDATE t SET T = 'x' WHERE K = " + k + " + 1");
        run("DELETE FROM t WHERE K = " + k + " + 2");
        run("UPDATE t SET T = 'back' WHERE K = " + k + " - 1");
      }
    }
    sqlite3_finalize(scan);
    run("SELECT COUNT(*), SUM(N), SUM(K) FROM t");
    answers.push_back(answer);
    files.push_back(ReadFileBytes(dir.File("t.dbf")));
  }
  EXPECT_EQ(answers[0], answers[1]);
  EXPECT_TRUE(files[0] == files[1]);
}

// Another process appending while a scan runs: refused while a shared reader holds the file,
// taken without sharing rules; the scan under way ends at the count it read, the next one sees
// the new records. Reading in place changes none of it.
TEST(DBFDataInPlace, AnotherProcessAppendingDuringAScan) {
  std::vector<std::string> outcomes;
  for (const TDBFConnectMode mode : {cmShared, cmUnsafe}) {
    for (const bool inPlace : {true, false}) {
      SCOPED_TRACE(std::to_string(mode) + (inPlace ? " in place" : " copied"));
      TempFolder dir;
      DbfBuilder b(0x03);
      b.Field("K", 'N', 8).Field("T", 'C', 20);
      for (int i = 0; i < 2000; ++i) b.Record({std::to_string(i), "row " + std::to_string(i)});
      testing::WriteFileBytes(dir.File("t.dbf"), b.Bytes());
      TDBFHost h;
      RegisterReading(h, dir.Path(), "t", inPlace, mode);
      sqlite3_stmt* scan = nullptr;
      ASSERT_EQ(sqlite3_prepare_v2(h.db, "SELECT K, T FROM t", -1, &scan, nullptr), SQLITE_OK);
      int rows = 0;
      std::string outcome;
      int rc;
      while ((rc = sqlite3_step(scan)) == SQLITE_ROW) {
        ++rows;
        if (rows != 700) continue;
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
          int code = 0;
          try {
            auto w = TDBFDBase::GetDBFClass(dfdBaseIII)(dir.Path(), "t", dfdBaseIII);
            w->ConnectMode = cmUnsafe;
            w->Open();
            w->OpenFile(false, false);
            for (int i = 0; i < 25; ++i) {
              TVirtualValues row(2);
              row[0].SetInt64(5000 + i);
              row[1].SetText("appended");
              w->AppendRecord(row);
            }
            w->CloseFiles();
          } catch (...) {
            code = 3;
          }
          std::_Exit(code);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        outcome += "writer " + std::to_string(WEXITSTATUS(status)) + ";";
      }
      EXPECT_EQ(rc, SQLITE_DONE);
      sqlite3_finalize(scan);
      outcome += "scan " + std::to_string(rows) + ";";
      const TResult next = h.Sql("SELECT COUNT(*), MAX(K) FROM t");
      outcome += next.Rows.empty() ? next.Error : next.Rows[0];
      outcomes.push_back(outcome);
    }
    EXPECT_EQ(outcomes[outcomes.size() - 2], outcomes.back());
  }
  // Both modes took the records in the end; the scan under way never saw them.
  for (const std::string& o : outcomes) EXPECT_NE(o.find("scan 2000;"), std::string::npos) << o;
  EXPECT_NE(outcomes.back().find("i:2025|i:5024"), std::string::npos) << outcomes.back();
}

}  // namespace
}  // namespace travo

namespace travo {
namespace {

// Visual FoxPro: null bits decide NULL before the bytes do, blank text is no NULL.
TEST(DBFDataInPlace, VisualFoxProNullBitsAsThroughTheGeneralReading) {
  TempFolder dir;
  CreateTable(dir.Path(), "v", dfVisualFoxPro,
              testing::Members({Col("NAME", "CHAR", 6), Col("AMOUNT", "NUMERIC", 10, 2),
                                Col("QTY", "NUMERIC", 6, 0), Col("D", "DATE"),
                                Col("FLAG", "LOGICAL"), Col("F", "FLOAT", 12, 3),
                                Col("B", "DOUBLE")}));
  {
    TDBFHost w;
    w.Register(dir.Path(), "v", ikNative);
    for (int i = 0; i < 1500; ++i) {
      const std::string k = std::to_string(i);
      const std::string sql =
          "INSERT INTO v VALUES (" +
          std::string(i % 4 == 0 ? "NULL" : i % 4 == 1 ? "''" : "'n" + k + "'") +
          ", " + (i % 5 == 0 ? "NULL" : k + ".25") + ", " + (i % 6 == 0 ? "NULL" : "-" + k) + ", " +
          (i % 7 == 0 ? "NULL" : "'2024-01-" + std::to_string(10 + i % 18) + "'") + ", " +
          (i % 3 == 0 ? "NULL" : i % 3 == 1 ? "1" : "0") + ", " + (i % 9 == 0 ? "NULL" : k + ".5") +
          ", " +
          (i % 8 == 0   ? "NULL"
           : i % 8 == 1 ? "-1e999"
           : i % 8 == 2 ? "-0.0"
                        : "-" + k + ".125") +
          ")";
      ASSERT_EQ(w.Sql(sql).Code, SQLITE_OK) << sql;
    }
    ASSERT_EQ(w.Sql("DELETE FROM v WHERE QTY % 13 = -1").Code, SQLITE_OK);
  }
  TDBFHost a, b;
  RegisterReading(a, dir.Path(), "v", true);
  RegisterReading(b, dir.Path(), "v", false);
  ExpectSameAnswers(a, b, {"SELECT * FROM v",
                           "SELECT COUNT(*), COUNT(NAME), COUNT(AMOUNT), SUM(AMOUNT), SUM(QTY),"
                           " COUNT(D), SUM(FLAG), SUM(F), COUNT(B), SUM(B), total(B) FROM v",
                           "SELECT SUM(B), MIN(B), MAX(B) FROM v WHERE B > -1e300",
                           "SELECT typeof(NAME), typeof(AMOUNT), typeof(QTY), typeof(D),"
                           " typeof(FLAG), typeof(F), typeof(B), B FROM v"});
}

// Memo text read from the record in place against the general reading: every code page, text
// with zero bytes and bytes that are not UTF-8, NULL and empty memos, references outside the
// file or to a damaged block (an error, or with IgnoreDataErrors what the general reading gives),
// and a value rewritten in the file between two statements.
TEST(DBFDataInPlace, VisualFoxProMemoTextAsThroughTheGeneralReading) {
  const std::vector<std::string> values = {
      "plain text", "", "caf\xE9 \x80\x9F\xFF", std::string("a\0b\0", 4),
      std::string(300, '\xE9') + "z", "\xC3\xA9t\xC3\xA9", "\x1A\x1A end"};
  // Blocks as WriteFpt lays them out, from block 8 on in 64-byte blocks.
  std::vector<int32_t> blocks;
  int32_t next = 8;
  for (const std::string& v : values) {
    blocks.push_back(next);
    next += static_cast<int32_t>((8 + v.size() + 63) / 64);
  }
  const int32_t damaged = next;  // a block header whose length runs past the file
  for (const uint8_t driver : {uint8_t{0x03}, uint8_t{0x02}, uint8_t{0x65}, uint8_t{0xC8},
                               uint8_t{0x00}}) {
    SCOPED_TRACE(static_cast<int>(driver));
    TempFolder dir;
    DbfBuilder b(0x30);
    b.Backlink(263)
        .Driver(driver)
        .Flags(0x02)
        .Field("K", 'I', 4)
        .Field("NOTE", 'M', 4, 0, 0x02)
        .Field("_NullFlags", '0', 1, 0, 0x05);
    auto rec = [&](int32_t k, int32_t block, bool nullFlag = false) {
      b.Record({DbfBuilder::LE32(k), DbfBuilder::LE32(block), std::string(1, nullFlag ? '\1' : '\0')});
    };
    for (size_t i = 0; i < values.size(); ++i) rec(static_cast<int32_t>(i), blocks[i]);
    rec(20, 0);                  // no value
    rec(21, 0, true);            // null
    rec(22, blocks[2]);          // a value read again
    rec(100, 9999);              // past the end of the file
    rec(101, damaged);           // a length past the end
    rec(102, blocks[4] + 2);     // inside a value: its bytes read as a block header
    rec(103, blocks[0]);
    b.Write(dir.File("t.dbf"));
    testing::WriteFpt(dir.File("t.fpt"), values);
    {
      std::vector<uint8_t> fpt = ReadFileBytes(dir.File("t.fpt"));
      const uint8_t header[8] = {0, 0, 0, 1, 0, 1, 0, 0};
      fpt.insert(fpt.end(), header, header + 8);
      fpt.resize(fpt.size() + 56, 'x');
      testing::WriteFileBytes(dir.File("t.fpt"), fpt);
    }
    const std::vector<std::string> sqls = {
        "SELECT K, NOTE, hex(NOTE), typeof(NOTE), length(NOTE) FROM t WHERE K < 100",
        "SELECT a.K, a.NOTE, b.NOTE, a.NOTE || b.NOTE FROM t a JOIN t b ON b.K = a.K + 1"
        " WHERE a.K < 100",
        "SELECT K, NOTE FROM t WHERE K = 100", "SELECT K, NOTE FROM t WHERE K = 101",
        "SELECT K, hex(NOTE) FROM t WHERE K = 102", "SELECT K, hex(NOTE) FROM t"};
    for (const bool ignore : {false, true}) {
      SCOPED_TRACE(ignore);
      TDBFHost a, g;
      // Text handed over as it is, where the connection's types allow it.
      a.host.KeepText = g.host.KeepText = driver != 0x02;
      RegisterReading(a, dir.Path(), "t", true, cmShared, false, ignore);
      RegisterReading(g, dir.Path(), "t", false, cmShared, false, ignore);
      ExpectSameAnswers(a, g, sqls);
      const TResult good = a.Sql("SELECT NOTE FROM t WHERE K = 0 OR K = 1 OR K = 20 OR K = 21");
      // (The second pass reads the value the first one rewrote.)
      EXPECT_EQ(good.Rows, (std::vector<std::string>{ignore ? "t:ABCDEFGHIJ" : "t:plain text",
                                                     "t:", "null", "null"}));
      EXPECT_EQ(a.Sql("SELECT K FROM t WHERE K >= 100").Code, SQLITE_OK);
      EXPECT_EQ(a.Sql("SELECT NOTE FROM t WHERE K = 100").Code == SQLITE_OK, ignore);
      // Another writer rewrites a value in place between two statements.
      std::vector<uint8_t> fpt = ReadFileBytes(dir.File("t.fpt"));
      const size_t at = static_cast<size_t>(blocks[0]) * 64 + 8;
      for (size_t i = 0; i < values[0].size(); ++i)
        fpt[at + i] = static_cast<uint8_t>(ignore ? 'a' + i : 'A' + i);
      testing::WriteFileBytes(dir.File("t.fpt"), fpt);
      ExpectSameAnswers(a, g, sqls);
      EXPECT_EQ(a.Sql("SELECT NOTE FROM t WHERE K = 103").Rows,
                std::vector<std::string>{ignore ? "t:abcdefghij" : "t:ABCDEFGHIJ"});
    }
  }
}

}  // namespace
}  // namespace travo

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "dbf/DBFIndexes.h"
#include "foundation/MemData.h"
#include "platform/Locale.h"
#include "platform/SysUtils.h"
#include "provider/DBFConnection.h"
#include "tests/access/DataRows.h"
#include "tests/dbf/CdxBuilder.h"
#include "tests/dbf/DbfBuilder.h"
#include "tests/dbf/DbfTestFiles.h"
#include "tests/provider/DBFTestQuery.h"
#include "tests/provider/DBFTestReaders.h"

namespace travo {
namespace {

using testing::ErrorOf;

using testing::CdxTagDefinition;
using testing::DbfBuilder;
using testing::TempFolder;

std::unique_ptr<TDBFConnection> Open(const std::string& folder,
                                     TDBFIdentifierCase identifierCase = icOriginal) {
  auto c = CreateConnection<TDBFConnection>();
  c->SetProp(pkDBFDirect, true);
  c->SetProp(pkDBFFormat, static_cast<int32_t>(dfAuto));
  c->SetProp(pkIdentifierCase, static_cast<int32_t>(identifierCase));
  c->SetProp(pkDatabase, Variant(folder));
  c->Connect("");
  return c;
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

// A result as rows of cells, "<null>" for null; the first row holds the column names.
std::vector<std::vector<std::string>> Rows(TData* data) {
  std::vector<std::vector<std::string>> rows(1);
  for (int i = 0; i < data->FieldDescs->Count(); ++i)
    rows[0].push_back(data->FieldDescs->Items(i)->Name);
  for (const auto& values : testing::RowValues(*data)) {
    std::vector<std::string> row;
    for (const Variant& v : values) row.push_back(testing::CellText(v));
    rows.push_back(std::move(row));
  }
  return rows;
}

// Cells of some columns of every row (not the names).
std::vector<std::string> Cells(TData* data, const std::vector<std::string>& columns) {
  auto rows = Rows(data);
  std::vector<int> at;
  for (const std::string& c : columns) {
    auto it = std::find(rows[0].begin(), rows[0].end(), c);
    EXPECT_NE(it, rows[0].end()) << c;
    at.push_back(static_cast<int>(it - rows[0].begin()));
  }
  std::vector<std::string> out;
  for (size_t r = 1; r < rows.size(); ++r) {
    std::string line;
    for (size_t k = 0; k < at.size(); ++k)
      line += (k ? "|" : "") + (at[k] < static_cast<int>(rows[r].size()) ? rows[r][at[k]] : "?");
    out.push_back(line);
  }
  return out;
}

struct Meta {
  explicit Meta(TDBFConnection& c) : connection(c), metaData(c.NewMetaData()) {}
  TData* Get(const std::string& kind, const TMetaDataRestrictions& r = {}) {
    return metaData->OpenMetaData(&connection, nullptr, kind, r);
  }
  TDBFConnection& connection;
  std::unique_ptr<TCRMetaData> metaData;
};

// A folder with a Visual FoxPro table holding a memo, a nullable field and tags on two fields, a
// dBase III table without an index, and a dBase IV table with an MDX tag.
class DBFMetaDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto notNull = [](TColumnInfo column) {
      column.NotNull = 1;
      return column;
    };
    CreateTable(dir.Path(), "people", dfVisualFoxPro,
                testing::Members({notNull(testing::Column("ID", "INTEGER")),
                                  notNull(testing::Column("NAME", "CHAR", 10)),
                                  notNull(testing::Column("AMOUNT", "NUMERIC", 8, 2)),
                                  notNull(testing::Column("NOTE", "MEMO")),
                                  testing::Column("CITY", "CHAR", 8)}),
                {"ID", "NAME"});
    CreateTable(dir.Path(), "plain", dfdBaseIII,
                testing::Members({testing::Column("K", "NUMERIC", 4, 0),
                                  testing::Column("WHEN", "DATE")}));
    CreateTable(dir.Path(), "dbiv", dfdBaseIV,
                testing::Members({testing::Column("CODE", "CHAR", 6),
                                  testing::Column("QTY", "NUMERIC", 5, 0)}),
                {"QTY"});
  }
  TempFolder dir;
};

TEST_F(DBFMetaDataTest, KindsRestrictionsAndRefusedKinds) {
  auto c = Open(dir.Path());
  Meta m(*c);
  EXPECT_EQ(Cells(m.Get("  "), {"METADATA_NAME"}),
            (std::vector<std::string>{"MetaDataKinds", "Restrictions", "Tables", "Columns",
                                      "Indexes", "IndexColumns", "Constraints",
                                      "ConstraintColumns"}));
  EXPECT_EQ(Cells(m.Get("Restrictions", {"METAINFO_NAME= Columns "}),
                  {"METADATA_NAME", "RESTRICTION_NAME"}),
            (std::vector<std::string>{"columns|TABLE_NAME", "columns|COLUMN_NAME"}));
  // Without a kind: the restrictions of every kind, kinds in lower case.
  EXPECT_EQ(Cells(m.Get("restrictions"), {"METADATA_NAME", "RESTRICTION_NAME"}),
            (std::vector<std::string>{
                "restrictions|METADATA_NAME", "tables|TABLE_NAME", "columns|TABLE_NAME",
                "columns|COLUMN_NAME", "indexes|TABLE_NAME", "indexes|INDEX_NAME",
                "indexcolumns|TABLE_NAME", "indexcolumns|INDEX_NAME", "constraints|TABLE_NAME",
                "constraints|CONSTRAINT_NAME", "constraints|CONSTRAINT_TYPE",
                "constraintcolumns|TABLE_NAME", "constraintcolumns|CONSTRAINT_NAME",
                "constraintcolumns|COLUMN_NAME"}));
  for (const char* kind : {"procedures", "ProcedureParameters", "databases", "datatypes", "users",
                           "roles", "userdefinedtypes", "packages", "views"})
    EXPECT_EQ(ErrorOf([&] { m.Get(kind); }), "Unsupported metadata kind") << kind;
  // Table files carry no constraints: empty lists, but only for a named table.
  for (const char* kind : {"constraints", "constraintcolumns"}) {
    SCOPED_TRACE(kind);
    EXPECT_EQ(ErrorOf([&] { m.Get(kind); }), "TABLE_NAME restriction must be set");
    EXPECT_EQ(ErrorOf([&] { m.Get(kind, {"TABLE_NAME=  "}); }),
              "TABLE_NAME restriction must be set");
    auto rows = Rows(m.Get(kind, {"TABLE_NAME=people"}));
    EXPECT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][3], "CONSTRAINT_NAME");
  }
}

TEST_F(DBFMetaDataTest, TablesInEveryIdentifierCase) {
  struct Case {
    TDBFIdentifierCase identifierCase;
    std::vector<std::string> names;
  };
  // Table names are the file names without the extension, upper-cased by the folder database.
  for (const Case& k : {Case{icOriginal, {"DBIV", "PEOPLE", "PLAIN"}},
                        Case{icLower, {"dbiv", "people", "plain"}},
                        Case{icUpper, {"DBIV", "PEOPLE", "PLAIN"}}}) {
    SCOPED_TRACE(static_cast<int>(k.identifierCase));
    auto c = Open(dir.Path(), k.identifierCase);
    Meta m(*c);
    auto names = Cells(m.Get(" Tables "), {"TABLE_NAME"});
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, k.names);
    const std::string catalog = c->GetDatabase()->Tables.Items[0]->SchemaName;
    for (const std::string& row : Cells(m.Get("tables"), {"TABLE_CATALOG", "TABLE_SCHEMA",
                                                          "TABLE_TYPE"}))
      EXPECT_EQ(row, catalog + "|<null>|TABLE");
    // The restriction matches the cased name ignoring case.
    EXPECT_EQ(Cells(m.Get("tables", {"TABLE_NAME=People"}), {"TABLE_NAME"}),
              std::vector<std::string>{k.names[1]});
    EXPECT_TRUE(Cells(m.Get("tables", {"TABLE_NAME=nothing"}), {"TABLE_NAME"}).empty());
  }
}

TEST_F(DBFMetaDataTest, ColumnsAgreeWithTheDeclaredTable) {
  auto c = Open(dir.Path());
  Meta m(*c);
  EXPECT_EQ(Cells(m.Get("columns", {"TABLE_NAME=people"}),
                  {"TABLE_NAME", "COLUMN_NAME", "POSITION", "DATA_TYPE", "DATA_LENGTH",
                   "DATA_PRECISION", "DATA_SCALE", "NULLABLE", "DEFAULT_VALUE"}),
            (std::vector<std::string>{
                "PEOPLE|ID|1|INTEGER|<null>|<null>|<null>|0|<null>",
                "PEOPLE|NAME|2|VARCHAR|10|<null>|<null>|0|<null>",
                "PEOPLE|AMOUNT|3|NUMERIC|<null>|8|2|1|<null>",
                "PEOPLE|NOTE|4|TEXT|<null>|<null>|<null>|1|<null>",
                "PEOPLE|CITY|5|VARCHAR|8|<null>|<null>|1|<null>"}));
  // A numeric field without decimals gives a length; kinds of a fixed size give none.
  EXPECT_EQ(Cells(m.Get("columns", {"TABLE_NAME=PLAIN"}),
                  {"COLUMN_NAME", "POSITION", "DATA_TYPE", "DATA_LENGTH", "DATA_PRECISION"}),
            (std::vector<std::string>{"K|1|BIGINT|4|<null>", "WHEN|2|DATE|<null>|<null>"}));
  EXPECT_EQ(Cells(m.Get("columns", {"TABLE_NAME=plain", "COLUMN_NAME= when "}), {"COLUMN_NAME"}),
            std::vector<std::string>{"WHEN"});

  // Every visible field once, named and ordered as the table SQLite declares.
  std::vector<std::string> listed;
  for (const std::string& row :
       Cells(m.Get("columns"), {"TABLE_NAME", "COLUMN_NAME", "POSITION"}))
    listed.push_back(row);
  std::vector<std::string> declared;
  for (const auto& t : c->GetDatabase()->Tables.Items) {
    TDBFData* data = TDBFDatabase::DataOf(*t);
    ASSERT_NE(data, nullptr);
    int position = 0;
    for (const TVirtualFieldDesc& f : data->Fields) {
      ++position;
      if (!f.Hidden) declared.push_back(t->TableName + "|" + f.Name + "|" +
                                        std::to_string(position));
    }
  }
  EXPECT_EQ(listed, declared);
}

// The listing describes the fields as another reader of the files does: names, and the length
// (or precision and scale) of every character and numeric field.
TEST(DBFMetaData, ColumnsAgreeWithAnIndependentReader) {
  TRAVO_REQUIRE_TOOL(testing::PythonReaders());
  TempFolder dir;
  for (const char* file :
       {"dbffile/dbase_83.dbf", "dbffile/dbase_83.dbt",
        "ruby-dbf/dbase_30.dbf", "ruby-dbf/dbase_30.fpt", "ruby-dbf/foxprodb/calls.dbf",
        "ruby-dbf/foxprodb/calls.FPT", "ruby-dbf/foxprodb/calls.CDX"})
    dir.Copy(testing::Fixture(file));
  auto c = Open(dir.Path());
  Meta m(*c);
  size_t compared = 0;
  for (const char* table : {"dbase_83", "dbase_30", "calls"}) {
    SCOPED_TRACE(table);
    // Name, then the size of the character and numeric letters: the length, or the precision
    // and scale of a field with decimals.
    std::vector<std::string> ours, theirs;
    for (const std::string& row :
         Cells(m.Get("columns", {std::string("TABLE_NAME=") + table}),
               {"COLUMN_NAME", "DATA_LENGTH", "DATA_PRECISION", "DATA_SCALE"})) {
      std::vector<std::string> cell;
      size_t start = 0;
      for (size_t i = 0; i <= row.size(); ++i)
        if (i == row.size() || row[i] == '|') {
          cell.push_back(row.substr(start, i - start));
          start = i + 1;
        }
      ours.push_back(cell[0] + " " +
                     (cell[3] != "<null>" ? cell[2] + "," + cell[3] : cell[1] + ",0"));
    }
    const std::vector<testing::ReaderField> fields =
        testing::ReaderFields(dir.File(std::string(table) + ".dbf"));
    ASSERT_EQ(ours.size(), fields.size());
    for (size_t i = 0; i < fields.size(); ++i) {
      const testing::ReaderField& f = fields[i];
      if (f.Type == 'C' || f.Type == 'N' || f.Type == 'F')
        theirs.push_back(f.Name + " " + std::to_string(f.Length) + "," +
                         std::to_string(f.Decimals));
      else  // a size the letter fixes (a date, a memo reference ...) is not compared
        theirs.push_back(f.Name + " " + ours[i].substr(ours[i].find(' ') + 1));
    }
    EXPECT_EQ(ours, theirs);
    compared += fields.size();
  }
  std::printf("[          ] %zu fields compared with dbfread's\n", compared);
}

// A VFP table whose compound index has a plain tag, a unique descending tag and a tag over an
// expression, written by an independent builder.
void WriteTaggedTable(const TempFolder& dir) {
  DbfBuilder(0x30)
      .Field("ID", 'I', 4)
      .Field("NAME", 'C', 12)
      .Field("AMOUNT", 'N', 10, 2)
      .Flags(0x01)
      .Backlink(263)
      .Write(dir.File("tagged.dbf"));
  testing::WriteFileBytes(
      dir.File("tagged.cdx"),
      testing::EmptyCdx({CdxTagDefinition{"ID", "ID", 4, 0x60, false, ""},
                         CdxTagDefinition{"NAMEDOWN", "NAME", 12, 0x61, true, ""},
                         CdxTagDefinition{"UPNAME", "UPPER(NAME)", 12, 0x60, false, ""}}));
}

TEST_F(DBFMetaDataTest, IndexesAndIndexColumns) {
  WriteTaggedTable(dir);
  for (TDBFIdentifierCase identifierCase : {icOriginal, icLower}) {
    SCOPED_TRACE(static_cast<int>(identifierCase));
    auto c = Open(dir.Path(), identifierCase);
    Meta m(*c);
    const bool lower = identifierCase == icLower;
    auto cased = [&](std::string s) { return lower ? AsciiLowerCase(s) : s; };
    const std::string catalog = c->GetDatabase()->Tables.Items[0]->SchemaName;
    std::vector<std::string> indexes =
        Cells(m.Get("indexes"), {"TABLE_NAME", "INDEX_NAME", "UNIQUE"});
    std::sort(indexes.begin(), indexes.end());
    EXPECT_EQ(indexes, (std::vector<std::string>{
                           cased("DBIV|QTY") + "|0", cased("PEOPLE|ID") + "|0",
                           cased("PEOPLE|NAME") + "|0", cased("TAGGED|ID") + "|0",
                           cased("TAGGED|NAMEDOWN") + "|1", cased("TAGGED|UPNAME") + "|0"}));
    for (const std::string& row : Cells(m.Get("indexes"), {"TABLE_CATALOG", "TABLE_SCHEMA",
                                                           "INDEX_CATALOG", "INDEX_SCHEMA"}))
      EXPECT_EQ(row, catalog + "|<null>|" + catalog + "|<null>");

    // The index columns: the field of a single-field key and its 0-based place in the table
    // (POSITION in the columns listing counts from 1); a key expression names no field.
    EXPECT_EQ(Cells(m.Get("indexcolumns", {"TABLE_NAME=tagged"}),
                    {"INDEX_NAME", "COLUMN_NAME", "COLUMN_POSITION", "SORT_ORDER"}),
              (std::vector<std::string>{cased("ID|ID") + "|0|ASC",
                                        cased("NAMEDOWN|NAME") + "|1|DESC",
                                        cased("UPNAME") + "||<null>|ASC"}));
    EXPECT_EQ(Cells(m.Get("columns", {"TABLE_NAME=tagged", "COLUMN_NAME=id"}), {"POSITION"}),
              std::vector<std::string>{"1"});

    // A tag named in any case, in both listings.
    for (const char* wanted : {"namedown", "NAMEDOWN", " NameDown "}) {
      EXPECT_EQ(Cells(m.Get("indexes", {std::string("INDEX_NAME=") + wanted}), {"INDEX_NAME"}),
                std::vector<std::string>{cased("NAMEDOWN")});
      EXPECT_EQ(
          Cells(m.Get("IndexColumns", {std::string("INDEX_NAME=") + wanted}), {"COLUMN_NAME"}),
          std::vector<std::string>{cased("NAME")});
    }
    // A table without an index file has no rows.
    EXPECT_TRUE(Cells(m.Get("indexes", {"TABLE_NAME=plain"}), {"INDEX_NAME"}).empty());
    EXPECT_TRUE(Cells(m.Get("indexcolumns", {"TABLE_NAME=plain"}), {"INDEX_NAME"}).empty());
  }
}

// The tags listed are those another reader of the index files finds.
TEST(DBFMetaData, IndexesAgreeWithXBaseIndex) {
  TRAVO_REQUIRE_TOOL(testing::XBaseIndex());
  TempFolder dir;
  for (const auto& e :
       std::filesystem::directory_iterator(testing::Fixture("ruby-dbf/foxprodb")))
    dir.Copy(e.path().string());
  auto c = Open(dir.Path());
  Meta m(*c);
  std::set<std::string> ours;
  for (const std::string& row : Cells(m.Get("indexes"), {"TABLE_NAME", "INDEX_NAME"}))
    ours.insert(row);
  std::set<std::string> theirs;
  for (const char* table : {"calls", "contacts", "setup", "types"})
    for (const std::string& tag : testing::XBaseTags(dir.File(std::string(table) + ".CDX")))
      theirs.insert(AsciiUpperCase(table) + "|" + tag);
  EXPECT_EQ(ours, theirs);
  EXPECT_FALSE(ours.empty());
}

// A table file closed before a listing is opened for it and closed again; one open already
// stays open, also when the listing fails part-way.
TEST_F(DBFMetaDataTest, FilesOpenedForAListingAreClosedAgain) {
  auto c = Open(dir.Path());
  Meta m(*c);
  TDBFData* people = TDBFDatabase::DataOf(*c->GetDatabase()->Tables.Find("PEOPLE"));
  TDBFData* dbiv = TDBFDatabase::DataOf(*c->GetDatabase()->Tables.Find("DBIV"));
  ASSERT_NE(people, nullptr);
  ASSERT_NE(dbiv, nullptr);
  people->Table->CloseFiles();
  dbiv->Table->OpenFile(true, false);
  for (const char* kind : {"columns", "indexes", "indexcolumns"}) {
    SCOPED_TRACE(kind);
    EXPECT_FALSE(Cells(m.Get(kind), {"TABLE_NAME"}).empty());
    EXPECT_FALSE(people->IsActive());
    EXPECT_TRUE(dbiv->IsActive());
  }
  // A table file that cannot be read any more: the engine's error, and the files it opened
  // before are closed.
  std::filesystem::resize_file(dir.File("plain.dbf"), 10);
  TDBFData* plain = TDBFDatabase::DataOf(*c->GetDatabase()->Tables.Find("PLAIN"));
  plain->Table->CloseFiles();
  EXPECT_EQ(ErrorOf([&] { m.Get("indexes"); }),
            "Error reading file header: " + dir.File("plain.dbf") +
                " (file size 10, read 10)");
  EXPECT_FALSE(plain->IsActive());
  EXPECT_FALSE(people->IsActive());
  EXPECT_TRUE(dbiv->IsActive());
}

// A dBase VII properties block (head, 15-byte standard records, their data): field number, kind
// (1 required, 4 default), value type, "standard" flag and the value's bytes.
std::vector<uint8_t> PropertiesBlock(
    const std::vector<std::tuple<uint16_t, uint8_t, uint8_t, uint8_t, std::string>>& props) {
  std::vector<uint8_t> b(16, 0);
  b[0] = static_cast<uint8_t>(props.size());
  b[2] = 16;
  const size_t dataAt = 16 + 15 * props.size();
  std::vector<uint8_t> data;
  for (const auto& [field, kind, type, standard, bytes] : props) {
    std::vector<uint8_t> r(15, 0);
    r[2] = static_cast<uint8_t>(field);
    r[4] = kind;
    r[5] = type;
    r[6] = standard;
    r[11] = static_cast<uint8_t>((dataAt + data.size()) & 0xFF);
    r[12] = static_cast<uint8_t>((dataAt + data.size()) >> 8);
    r[13] = static_cast<uint8_t>(bytes.size());
    b.insert(b.end(), r.begin(), r.end());
    data.insert(data.end(), bytes.begin(), bytes.end());
  }
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

// Default values and required fields of a dBase VII table's field properties.
TEST(DBFMetaData, DefaultsAndRequiredFieldsOfFieldProperties) {
  TempFolder dir;
  DbfBuilder(0x04)
      .Level7("DBWINUS0")
      .Field("NAME", 'C', 8)
      .Field("QTY", 'N', 5)
      .Field("D", 'D', 8)
      .AfterTerminator(PropertiesBlock({{1, 1, 1, 2, "x"},
                                        {1, 4, 1, 2, "dflt  "},
                                        {2, 4, 2, 2, " 12.50 "},
                                        {3, 4, 5, 2, "20240229"}}))
      .Write(dir.File("p.dbf"));
  auto c = Open(dir.Path());
  Meta m(*c);
  // A date default is written in the process's short date format (the binding sets ISO dates).
  struct Iso {
    std::string saved = DefaultFormatSettings().ShortDateFormat;
    Iso() { DefaultFormatSettings().ShortDateFormat = "yyyy-mm-dd"; }
    ~Iso() { DefaultFormatSettings().ShortDateFormat = saved; }
  } iso;
  EXPECT_EQ(Cells(m.Get("columns"), {"COLUMN_NAME", "NULLABLE", "DEFAULT_VALUE"}),
            (std::vector<std::string>{"NAME|1|dflt", "QTY|1|12.50", "D|1|2024-02-29"}));
}

TEST_F(DBFMetaDataTest, LongTableNamesAndClosedConnections) {
  const std::string longName(100, 'l');
  CreateTable(dir.Path(), longName, dfdBaseIII,
              testing::Members({testing::Column("A", "CHAR", 3)}));
  auto c = Open(dir.Path(), icLower);
  Meta m(*c);
  EXPECT_EQ(Cells(m.Get("tables", {"TABLE_NAME=" + longName}), {"TABLE_NAME"}),
            std::vector<std::string>{longName});
  EXPECT_EQ(Cells(m.Get("columns", {"TABLE_NAME=" + longName}), {"TABLE_NAME", "COLUMN_NAME"}),
            std::vector<std::string>{longName + "|a"});
  c->Disconnect();
  EXPECT_EQ(ErrorOf([&] { m.Get("tables"); }), "Connection is not defined");
  // The kinds list needs no folder.
  EXPECT_EQ(Cells(m.Get(""), {"METADATA_NAME"}).size(), 8u);

  auto indirect = CreateConnection<TDBFConnection>();
  EXPECT_EQ(ErrorOf([&] { indirect->NewMetaData(); }), "Non-Direct Mode is not supported");
}

}  // namespace
}  // namespace travo

// INSERT, UPDATE and DELETE through a DBF connection's command on every table variant with a
// memo field and a production index: afterwards the files read as the statements say with the
// independent readers (dbfread and dbf for the records, XBase::Index for every tag), and a
// rollback gives back every file byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "dbf/DBFIndexes.h"
#include "foundation/MemData.h"
#include "platform/SysUtils.h"
#include "provider/DBFConnection.h"
#include "tests/dbf/CdxBuilder.h"
#include "tests/dbf/CityIndexFixture.h"
#include "tests/dbf/CompoundKeyTable.h"
#include "tests/dbf/DbfBuilder.h"
#include "tests/dbf/DbfTestFiles.h"
#include "tests/dbf/MdxBuilder.h"
#include "tests/dbf/NullableKeyTable.h"
#include "tests/provider/DBFTestQuery.h"
#include "tests/provider/DBFTestReaders.h"

namespace travo {
namespace {

using testing::Snapshot;
using testing::Exec;
using testing::Query;

using testing::TempFolder;

std::unique_ptr<TDBFConnection> Open(const std::string& folder) {
  auto c = CreateConnection<TDBFConnection>();
  c->SetProp(pkDBFDirect, true);
  c->SetProp(pkDBFFormat, static_cast<int32_t>(dfAuto));
  c->SetProp(pkDatabase, Variant(folder));
  c->Connect("");
  return c;
}

std::string Hex(const std::string& text) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string Unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// One row of the table as the statements left it.
struct Row {
  int Id = 0;
  std::optional<std::string> Name;
  std::optional<int> Cents;
  std::optional<std::string> Date;
  std::optional<bool> Ok;
  std::optional<std::string> Note;
};

// A row in the cells of tests/tools/dbf_rows.py (without the record number).
std::string Cells(const Row& r) {
  auto text = [](const std::optional<std::string>& s) {
    return s && !s->empty() ? "s:" + Hex(*s) : std::string("N");
  };
  std::string amount = "N";
  if (r.Cents) {
    const int v = *r.Cents, a = v < 0 ? -v : v;
    amount = "n:" + std::string(v < 0 ? "-" : "") + std::to_string(a / 100);
    if (a % 100 != 0) {
      std::string frac = (a % 100 < 10 ? "0" : "") + std::to_string(a % 100);
      if (frac.back() == '0') frac.pop_back();
      amount += "." + frac;
    }
  }
  return "n:" + std::to_string(r.Id) + "\t" + text(r.Name) + "\t" + amount + "\t" +
         (r.Date ? "d:" + *r.Date : "N") + "\t" + (r.Ok ? (*r.Ok ? "b:1" : "b:0") : "N") +
         "\t" + text(r.Note);
}

Variant Opt(const std::optional<std::string>& v) { return v ? Variant(*v) : Variant::Null(); }

// Statements of every kind, with a model of the rows they leave.
class Workload {
 public:
  Workload(TDBFConnection& c, unsigned seed) : c_(c), rng_(seed) {}

  void Run(int steps) {
    for (int i = 0; i < 12; ++i) Insert();
    for (int step = 0; step < steps; ++step) {
      switch (Pick(9)) {
        case 0: case 1: Insert(); break;
        case 2: UpdateText(); break;
        case 3: UpdateValues(); break;
        case 4: ChangeKey(); break;
        case 5: Delete(); break;
        case 6: GrowMemos(); break;
        case 7: DeleteByName(); break;
        default: UpdateText(); break;
      }
    }
  }

  // The rows in the reader's cells, in id order; without memo values when asked.
  std::vector<std::string> Expected(bool memos = true) const {
    std::vector<std::string> rows;
    for (const auto& [id, r] : rows_) {
      Row copy = r;
      if (!memos) copy.Note.reset();
      rows.push_back(Cells(copy));
    }
    return rows;
  }
  const std::map<int, Row>& Rows() const { return rows_; }

 private:
  int Pick(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }

  std::optional<std::string> Name() {
    if (Pick(8) == 0) return std::nullopt;
    static const char* names[] = {"alpha", "beta", "Gamma", "delta", "eps ilon", "zeta"};
    return std::string(names[Pick(6)]) + (Pick(2) ? std::to_string(Pick(10)) : "");
  }
  // Memo lengths around the block sizes of the memo formats (512, 64, 1024 bytes).
  std::optional<std::string> Note() {
    static const int sizes[] = {0, 1, 56, 63, 64, 65, 504, 510, 512, 513, 1016, 1024, 2500};
    if (Pick(7) == 0) return std::nullopt;
    const int n = sizes[Pick(13)];
    std::string s;
    for (int i = 0; i < n; ++i) s += static_cast<char>('a' + (i + n) % 26);
    return s;
  }
  std::optional<int> Cents() {
    if (Pick(9) == 0) return std::nullopt;
    return Pick(2000000) - 1000000;
  }
  std::optional<std::string> Date() {
    if (Pick(6) == 0) return std::nullopt;
    auto two = [](int n) { return (n < 10 ? "0" : "") + std::to_string(n); };
    const int year = 1990 + Pick(40), month = 1 + Pick(12), day = 1 + Pick(28);
    return std::to_string(year) + "-" + two(month) + "-" + two(day);
  }
  std::optional<bool> Ok() {
    const int v = Pick(3);
    return v == 2 ? std::nullopt : std::optional<bool>(v == 1);
  }
  Variant Amount(const std::optional<int>& cents) {
    return cents ? Variant(*cents / 100.0) : Variant::Null();
  }
  Variant Logical(const std::optional<bool>& v) {
    return v ? Variant(int32_t{*v ? 1 : 0}) : Variant::Null();
  }
  // An existing id, or 0 when the table is empty.
  int AnyId() {
    if (rows_.empty()) return 0;
    auto it = rows_.begin();
    std::advance(it, Pick(static_cast<int>(rows_.size())));
    return it->first;
  }
  int FreeId() {
    int id;
    do id = 1 + Pick(9999);
    while (rows_.count(id));
    return id;
  }

  void Insert() {
    Row r;
    r.Id = FreeId();
    r.Name = Name();
    r.Cents = Cents();
    r.Date = Date();
    r.Ok = Ok();
    r.Note = Note();
    EXPECT_EQ(Exec(c_, "INSERT INTO t (ID, NAME, AMOUNT, D, OK, NOTE) VALUES (?, ?, ?, ?, ?, ?)",
                   {int32_t{r.Id}, Opt(r.Name), Amount(r.Cents), Opt(r.Date), Logical(r.Ok),
                    Opt(r.Note)}),
              1);
    rows_[r.Id] = r;
  }
  void UpdateText() {
    const int id = AnyId();
    if (id == 0) return;
    Row& r = rows_[id];
    r.Name = Name();
    r.Note = Note();
    EXPECT_EQ(Exec(c_, "UPDATE t SET NAME = ?, NOTE = ? WHERE ID = ?",
                   {Opt(r.Name), Opt(r.Note), int32_t{id}}),
              1);
  }
  void UpdateValues() {
    const int id = AnyId();
    if (id == 0) return;
    Row& r = rows_[id];
    r.Cents = Cents();
    r.Ok = Ok();
    r.Date = Date();
    EXPECT_EQ(Exec(c_, "UPDATE t SET AMOUNT = ?, OK = ?, D = ? WHERE ID = ?",
                   {Amount(r.Cents), Logical(r.Ok), Opt(r.Date), int32_t{id}}),
              1);
  }
  void ChangeKey() {
    const int id = AnyId();
    if (id == 0) return;
    const int to = FreeId();
    EXPECT_EQ(Exec(c_, "UPDATE t SET ID = ? WHERE ID = ?", {int32_t{to}, int32_t{id}}), 1);
    Row r = rows_[id];
    rows_.erase(id);
    r.Id = to;
    rows_[to] = r;
  }
  void Delete() {
    const int id = AnyId();
    if (id == 0) return;
    EXPECT_EQ(Exec(c_, "DELETE FROM t WHERE ID = ?", {int32_t{id}}), 1);
    rows_.erase(id);
  }
  // Several rows at once: their memos grow by a block's worth.
  void GrowMemos() {
    const int low = Pick(10000), high = low + 1500;
    int n = 0;
    for (auto& [id, r] : rows_)
      if (id >= low && id <= high) {
        r.Note = r.Note.value_or("") + std::string(300, 'g');
        ++n;
      }
    EXPECT_EQ(Exec(c_, "UPDATE t SET NOTE = coalesce(NOTE, '') || ? WHERE ID BETWEEN ? AND ?",
                   {std::string(300, 'g'), int32_t{low}, int32_t{high}}),
              n);
  }
  void DeleteByName() {
    const std::optional<std::string> name = Name();
    if (!name) return;
    int n = 0;
    for (auto it = rows_.begin(); it != rows_.end();) {
      if (it->second.Name == name) {
        it = rows_.erase(it);
        ++n;
      } else {
        ++it;
      }
    }
    EXPECT_EQ(Exec(c_, "DELETE FROM t WHERE NAME = ?", {*name}), n);
  }

  TDBFConnection& c_;
  std::mt19937 rng_;
  std::map<int, Row> rows_;
};

// The record number, ID, NAME and deletion flag of every record, read by the engine from a
// fresh open of the file.
struct RecordKeys {
  int Id = 0;
  std::string Name;
  bool Deleted = false;
};

std::map<int32_t, RecordKeys> ReadRecordKeys(const std::string& folder, TDBFFormat format) {
  auto t = TDBFDBase::GetDBFClass(format)(folder, "t", format);
  t->Open();
  t->OpenFile(true, false);
  std::map<int32_t, RecordKeys> records;
  for (int64_t r = 0; r < t->GetRecordCount(); ++r) {
    t->SetRecNo(r);
    EXPECT_TRUE(t->ReadRecord());
    RecordKeys k;
    k.Deleted = t->IsDeleted();
    Variant id, name;
    t->ReadFieldValue(id, t->IndexOfField("ID"));
    if (!t->IsFieldNull(t->IndexOfField("NAME"))) t->ReadFieldValue(name, t->IndexOfField("NAME"));
    k.Id = id.AsInteger();
    k.Name = VarToStrDef(name, "");
    while (!k.Name.empty() && k.Name.back() == ' ') k.Name.pop_back();
    records[static_cast<int32_t>(r + 1)] = k;
  }
  return records;
}

// XBase::Index reads the MDX files of the dBase IV layout and CDX files, not the MDX files of
// dBase VII tables.
bool XBaseReadsTags(TDBFFormat format) {
  return format != dfdBaseIII && format != dfdBaseVII &&
         testing::ToolRuns(testing::XBaseIndex(), "tags not compared");
}

// Every entry of both tags as XBase::Index lists them: tag, record number, key bytes in hex.
std::map<std::string, std::vector<std::pair<int32_t, std::string>>> XBaseTagEntries(
    const std::string& folder, TDBFFormat format) {
  std::map<std::string, std::vector<std::pair<int32_t, std::string>>> tags;
  if (format == dfdBaseIV) {
    for (const std::string& line : testing::XBaseMdxKeys(folder + "/t.mdx")) {
      const auto cell = testing::SplitTabs(line);
      EXPECT_EQ(cell.size(), 3u) << line;
      if (cell.size() != 3) continue;
      std::string hex = cell[2];
      for (char& ch : hex) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      tags[cell[0]].emplace_back(std::stoi(cell[1]), hex);
    }
  } else {
    for (const char* tag : {"ID", "NAME"})
      for (const std::string& line : testing::XBaseCdxKeys(folder + "/t.cdx", tag)) {
        const size_t blank = line.find(' ');
        EXPECT_NE(blank, std::string::npos) << line;
        if (blank == std::string::npos) continue;
        tags[tag].emplace_back(std::stoi(line.substr(0, blank)), line.substr(blank + 1));
      }
  }
  return tags;
}

// Every tag as XBase::Index reads it is current: each live record once, a deleted record at
// most once; the NAME tag's keys are the records' names in ascending order, the ID tag lists the
// records in ascending order of their ids.
void ExpectTagsCurrent(const std::string& folder, TDBFFormat format) {
  const auto records = ReadRecordKeys(folder, format);
  const auto tags = XBaseTagEntries(folder, format);
  ASSERT_EQ(tags.size(), 2u);
  for (const auto& [tag, entries] : tags) {
    SCOPED_TRACE("tag " + tag);
    std::map<int32_t, int> seen;
    int previousId = -1;
    std::string previousName;
    for (const auto& [recNo, hex] : entries) {
      ASSERT_TRUE(records.count(recNo)) << "record " << recNo;
      ++seen[recNo];
      const RecordKeys& k = records.at(recNo);
      if (k.Deleted) continue;
      if (tag == "ID") {
        EXPECT_LE(previousId, k.Id) << "record " << recNo;
        previousId = k.Id;
        continue;
      }
      // The stored key bytes: a nullable Visual FoxPro field's key leads with its null flag;
      // the trailing blanks of text keys are not stored (CDX) or are (MDX).
      std::string key = Unhex(hex);
      if (format == dfVisualFoxPro && !key.empty()) key.erase(0, 1);
      while (!key.empty() && (key.back() == ' ' || key.back() == '\0')) key.pop_back();
      EXPECT_EQ(key, k.Name) << "record " << recNo;
      EXPECT_LE(previousName, key) << "record " << recNo;
      previousName = key;
    }
    for (const auto& [recNo, k] : records) {
      if (k.Deleted)
        EXPECT_LE(seen[recNo], 1) << "record " << recNo;
      else
        EXPECT_EQ(seen[recNo], 1) << "record " << recNo;
    }
  }
}

// Searches on both indexed columns (answered through the tags) find exactly the model's rows.
void ExpectSearchesFindTheRows(TDBFConnection& c, const Workload& work) {
  std::map<std::string, int> names;
  for (const auto& [id, r] : work.Rows()) {
    EXPECT_EQ(Query(c, "SELECT count(*) FROM t WHERE ID = " + std::to_string(id)),
              std::vector<std::string>{"1"})
        << id;
    if (r.Name) ++names[*r.Name];
  }
  for (const auto& [name, n] : names)
    EXPECT_EQ(Query(c, "SELECT count(*) FROM t WHERE NAME = '" + name + "'"),
              std::vector<std::string>{std::to_string(n)})
        << name;
}

struct Variant_ {
  TDBFFormat Format;
  std::vector<std::string> Readers;  // the independent readers that read the variant whole
  bool MemoReadable = true;          // the readers read the memo file
};

void PrintTo(const Variant_& v, std::ostream* os) { *os << GetEnumName(v.Format); }

class DBFWrites : public ::testing::TestWithParam<Variant_> {
 protected:
  void SetUp() override {
    const TDBFFormat format = GetParam().Format;
    auto t = TDBFDBase::GetDBFClass(format)(dir.Path(), "t", format);
    auto members = testing::Members(
        {testing::Column("ID", "NUMERIC", 6, 0), testing::Column("NAME", "CHAR", 12),
         testing::Column("AMOUNT", "NUMERIC", 10, 2), testing::Column("D", "DATE"),
         testing::Column("OK", "LOGICAL"), testing::Column("NOTE", "MEMO")});
    t->CreateTable(dir.Path(), "t", members);
    // dBase III tables have no production index.
    if (format == dfdBaseIII) return;
    for (const char* column : {"ID", "NAME"}) {
      TConstraintInfo tag;
      tag.Kind = ctUnique;
      tag.Name = column;
      auto index = testing::Members({testing::Column(column, "")}, {tag});
      t->CreateIndex(index);
    }
  }

  std::string IndexFile() const {
    const TDBFFormat format = GetParam().Format;
    return format == dfdBaseIV || format == dfdBaseVII ? "t.mdx" : "t.cdx";
  }

  TempFolder dir;
};

// The variants with a production index (every one but dBase III).
class DBFIndexedWrites : public DBFWrites {};

TEST_P(DBFWrites, FilesReadAsTheStatementsSayAndEveryTagStaysCurrent) {
  const Variant_& v = GetParam();
  auto c = Open(dir.Path());
  Workload work(*c, 20240 + static_cast<unsigned>(v.Format));
  work.Run(150);
  std::vector<std::string> ids;
  for (const auto& [id, r] : work.Rows()) ids.push_back(std::to_string(id));
  EXPECT_EQ(Query(*c, "SELECT ID FROM t ORDER BY ID"), ids);
  ExpectSearchesFindTheRows(*c, work);
  c->Disconnect();

  // The independent readers see the same live rows.
  if (!v.Readers.empty() && testing::ToolRuns(testing::PythonReaders(), "records not compared")) {
    for (const std::string& reader : v.Readers) {
      SCOPED_TRACE(reader);
      std::vector<std::string> theirs;
      for (const std::string& line : testing::ReaderRows(reader, dir.File("t.dbf")))
        theirs.push_back(line.substr(line.find('\t') + 1));
      std::sort(theirs.begin(), theirs.end(), [](const std::string& a, const std::string& b) {
        return std::stoi(a.substr(2)) < std::stoi(b.substr(2));
      });
      const std::vector<std::string> expected = work.Expected(v.MemoReadable);
      ASSERT_EQ(theirs.size(), expected.size());
      for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(theirs[i], expected[i]);
      std::printf("[          ] %s: %zu rows compared\n", reader.c_str(), theirs.size());
    }
  }
  if (XBaseReadsTags(v.Format)) ExpectTagsCurrent(dir.Path(), v.Format);
}

// Statements inside the connection's transaction, enough of them to split index pages, then a
// rollback: the table and memo files are as they were byte for byte, and every tag holds the
// same entries in the same order as before.
TEST_P(DBFWrites, RollbackRestoresTheFilesAndEveryTag) {
  const Variant_& v = GetParam();
  auto c = Open(dir.Path());
  Workload work(*c, 99 + static_cast<unsigned>(v.Format));
  work.Run(60);
  std::vector<std::string> ids;
  for (const auto& [id, r] : work.Rows()) ids.push_back(std::to_string(id));
  const auto before = Snapshot(dir.Path());
  c->Disconnect();
  const auto tagsBefore = XBaseReadsTags(v.Format) ? XBaseTagEntries(dir.Path(), v.Format)
                                                   : decltype(XBaseTagEntries("", v.Format)){};
  c->Connect("");
  TCRTransaction* tr = c->GetInternalTransaction();
  tr->StartTransaction();
  Workload more = work;
  more.Run(300);
  EXPECT_NE(Snapshot(dir.Path()), before);
  tr->Rollback();
  const auto after = Snapshot(dir.Path());
  for (const char* file : {"t.dbf", v.Format == dfFoxPro2 || v.Format == dfVisualFoxPro
                                        ? "t.fpt" : "t.dbt"}) {
    SCOPED_TRACE(file);
    ASSERT_TRUE(before.count(file) && after.count(file));
    EXPECT_TRUE(after.at(file) == before.at(file));
  }
  EXPECT_EQ(Query(*c, "SELECT ID FROM t ORDER BY ID"), ids);
  ExpectSearchesFindTheRows(*c, work);
  c->Disconnect();
  if (XBaseReadsTags(v.Format)) {
    EXPECT_EQ(XBaseTagEntries(dir.Path(), v.Format), tagsBefore);
    ExpectTagsCurrent(dir.Path(), v.Format);
  }
}

// The index file itself is given back byte for byte, not only its keys: pages that splits added
// go again and every page holds its keys as it did (taking the keys out again would leave the
// pages added and the keys arranged otherwise).
TEST_P(DBFIndexedWrites, RollbackRestoresTheIndexFileByteForByte) {
  const Variant_& v = GetParam();
  auto c = Open(dir.Path());
  Workload work(*c, 99 + static_cast<unsigned>(v.Format));
  work.Run(60);
  const auto before = Snapshot(dir.Path());
  TCRTransaction* tr = c->GetInternalTransaction();
  tr->StartTransaction();
  Workload more = work;
  more.Run(300);
  tr->Rollback();
  EXPECT_TRUE(Snapshot(dir.Path()).at(IndexFile()) == before.at(IndexFile()));
}

// Indexes this system cannot keep, through SQL: a tag another program built in its collation
// order (with and without a FOR !DELETED() condition, which a DELETE changes), tags naming the
// long field names of a database container that is not beside the table, a dBase production
// index that is missing. The table connects and answers: a WHERE on the field of such a tag
// finds what a full scan finds. A statement that would leave the index stale is refused naming
// the index file and the tag (or the missing file), every file as it was; one that does not
// touch the tag goes through; with IgnoreIndexErrors the refused ones go through too.
TEST(DBFWritesUnkeptIndexes, TablesAnswerAndRefuseStatementsThatWouldLeaveTheIndexStale) {
  using testing::DbfBuilder;
  struct Case {
    const char* what;
    std::function<void(TempFolder&)> write;
    std::string field;                // of the WHERE
    std::vector<std::string> values;  // searched
    std::vector<std::string> refused;
    std::string message;              // part of every refusal; "@" stands for the folder
    std::vector<std::string> allowed = {};
  };
  auto cities = [](std::string forExpression) {
    return [forExpression](TempFolder& dir) {
      testing::CityTable().Write(dir.File("t.dbf"));
      auto name = testing::CityNameTag(testing::CollatedCityKeys(), 2);
      name.For = forExpression;
      testing::WriteFileBytes(dir.File("t.cdx"),
                              testing::CdxWithKeys({name, testing::CityIdTag()}));
    };
  };
  const std::vector<std::string> cityNames = {"MacLeod", "Macedon", "BARCELONA", "berlin", "x"};
  const Case cases[] = {
      {"collated tag", cities(""), "NAME", cityNames,
       {"INSERT INTO t (NAME, ID) VALUES ('Aalborg', 7)",
        "UPDATE t SET NAME = 'Bern' WHERE ID = 5"},
       "Tag NAME of index file @/t.cdx cannot be kept current",
       // A deleted record keeps its key in a tag without a condition.
       {"UPDATE t SET ID = 70 WHERE ID = 1", "DELETE FROM t WHERE ID = 2"}},
      {"collated tag of live records", cities("!DELETED()"), "NAME", cityNames,
       {"DELETE FROM t WHERE ID = 2"}, "Tag NAME of index file @/t.cdx cannot be kept current",
       {"UPDATE t SET ID = 70 WHERE ID = 1"}},
      {"long names of a missing container",
       [](TempFolder& dir) {
         std::vector<uint8_t> link(263, 0);
         const std::string container = "sales.dbc";
         std::copy(container.begin(), container.end(), link.begin());
         DbfBuilder b(0x30);
         b.Field("CUSTOMER_N", 'C', 10).Field("ID", 'I', 4).Flags(0x01).AfterTerminator(link);
         b.Record({"alpha", DbfBuilder::LE32(1)}).Record({"beta", DbfBuilder::LE32(2)});
         b.Write(dir.File("t.dbf"));
         testing::CdxTagDefinition name{"CUSTNAME", "UPPER(CUSTOMER_NAME)", 10, 0x60, false, ""};
         name.Keys = {{"ALPHA", 1}, {"BETA", 2}};
         testing::WriteFileBytes(dir.File("t.cdx"), testing::CdxWithKeys({name}));
       },
       "CUSTOMER_N",
       {"alpha", "beta"},
       {"INSERT INTO t (CUSTOMER_N, ID) VALUES ('gamma', 3)",
        "UPDATE t SET ID = 9 WHERE ID = 1", "DELETE FROM t WHERE ID = 2"},
       "Tag CUSTNAME of index file @/t.cdx cannot be kept current: its key expression names "
       "CUSTOMER_NAME, a long field name of the database container @/sales.dbc, which is not "
       "found"},
      {"missing production index",
       [](TempFolder& dir) {
         DbfBuilder b(0x04);
         b.Level7().Field("NAME", 'C', 8).Field("ID", 'N', 4).Flags(0x01);
         b.Record({"alpha", "   1"}).Record({"beta", "   2"}).Write(dir.File("t.dbf"));
       },
       "NAME",
       {"alpha", "beta"},
       {"INSERT INTO t (NAME, ID) VALUES ('gamma', 3)", "UPDATE t SET ID = 9 WHERE ID = 1",
        "DELETE FROM t WHERE ID = 2"},
       "The index file @/t.mdx of the table @/t.dbf is missing"},
  };
  // The option is process-wide: it is put back whatever happens.
  struct IgnoreIndexErrorsOff {
    ~IgnoreIndexErrorsOff() {
      CreateConnection<TDBFConnection>()->SetProp(pkIgnoreIndexErrors, false);
    }
  } reset;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder dir;
    c.write(dir);
    auto strict = Open(dir.Path());
    for (const std::string& value : c.values) {
      SCOPED_TRACE(value);
      const std::string where = " FROM t WHERE " + c.field;
      EXPECT_EQ(Query(*strict, "SELECT ID" + where + " = '" + value + "'"),
                Query(*strict, "SELECT ID" + where + " || '' = '" + value + "'"));
    }
    EXPECT_EQ(Query(*strict, "SELECT COUNT(*) FROM t WHERE " + c.field + " = '" + c.values[0] +
                                 "'"),
              std::vector<std::string>{"1"});
    for (const std::string& sql : c.refused) {
      SCOPED_TRACE(sql);
      const auto before = Snapshot(dir.Path());
      const std::string error = testing::ErrorOf([&] { Exec(*strict, sql); });
      std::string expected = c.message;
      for (size_t at; (at = expected.find('@')) != std::string::npos;)
        expected.replace(at, 1, dir.Path());
      EXPECT_NE(error.find(expected), std::string::npos) << error;
      EXPECT_NE(error.find("IgnoreIndexErrors"), std::string::npos) << error;
      EXPECT_TRUE(Snapshot(dir.Path()) == before);
    }
    for (const std::string& sql : c.allowed) EXPECT_EQ(Exec(*strict, sql), 1) << sql;
    strict.reset();
    auto lenient = CreateConnection<TDBFConnection>();
    lenient->SetProp(pkDBFDirect, true);
    lenient->SetProp(pkDBFFormat, static_cast<int32_t>(dfAuto));
    lenient->SetProp(pkDatabase, Variant(dir.Path()));
    lenient->SetProp(pkIgnoreIndexErrors, true);
    lenient->Connect("");
    for (const std::string& sql : c.refused) EXPECT_EQ(Exec(*lenient, sql), 1) << sql;
    lenient->SetProp(pkIgnoreIndexErrors, false);
  }
}

// Readers of each variant: dbf reads no dBase IV memo file and no dBase VII table, dbfread no
// dBase VII table and no Visual FoxPro null flags, and dbfread reads dBase IV memo blocks as 512
// bytes while the engine writes (and names in the .dbt header) blocks of 1024: its dBase IV
// reading is compared without the memo values.
const Variant_ kVariants[] = {
    {dfdBaseIII, {"dbfread", "dbf"}},   {dfdBaseIV, {"dbfread-nomemo"}, false},
    {dfdBaseVII, {}},                   {dfFoxPro2, {"dbfread", "dbf"}},
    {dfVisualFoxPro, {"dbf"}},
};

std::vector<Variant_> IndexedVariants() {
  std::vector<Variant_> indexed;
  for (const Variant_& v : kVariants)
    if (v.Format != dfdBaseIII) indexed.push_back(v);
  return indexed;
}

std::string VariantName(const ::testing::TestParamInfo<Variant_>& info) {
  return GetEnumName(info.param.Format).substr(2);
}

INSTANTIATE_TEST_SUITE_P(Variants, DBFWrites, ::testing::ValuesIn(kVariants), VariantName);
INSTANTIATE_TEST_SUITE_P(Variants, DBFIndexedWrites, ::testing::ValuesIn(IndexedVariants()),
                         VariantName);

// ---------------------------------------------------------------------------------------------
// The xBase UNIQUE tags of other programs: one entry per distinct key, the first record with it.

// Sixteen people, twelve of them named Fred.
const std::vector<std::string> kNames = {"Ann",  "Fred", "Fred", "Bob",  "Fred", "Fred",
                                         "Fred", "Cy",   "Fred", "Fred", "Fred", "Fred",
                                         "Bob",  "Fred", "Fred", "Fred"};

// The sortable 8-byte key of a FoxPro numeric: the double big-endian, its sign bit set when not
// negative, every bit inverted when negative.
std::string FoxNumericKey(double d) {
  uint64_t u;
  std::memcpy(&u, &d, 8);
  u = (u >> 63) != 0 ? ~u : (u | (uint64_t{1} << 63));
  std::string key(8, '\0');
  for (int i = 0; i < 8; ++i) key[i] = static_cast<char>(u >> (8 * (7 - i)));
  return key;
}

// The UNIQUE tag's entries as its writer keeps them: for each distinct name, in name order,
// the first record (deleted or not) that has it.
std::vector<std::pair<int32_t, std::string>> FirstOfEachName(
    const std::vector<std::pair<std::string, bool>>& records) {
  std::map<std::string, int32_t> first;
  for (size_t i = 0; i < records.size(); ++i)
    first.emplace(records[i].first, static_cast<int32_t>(i + 1));
  std::vector<std::pair<int32_t, std::string>> entries;
  for (const auto& [name, recNo] : first) entries.emplace_back(recNo, name);
  return entries;
}

// The NAME tag as XBase::Index reads it: record number and key without its trailing blanks.
std::vector<std::pair<int32_t, std::string>> XBaseNameTag(const std::string& folder,
                                                          TDBFFormat format) {
  std::vector<std::pair<int32_t, std::string>> entries;
  auto add = [&](const std::string& recNo, const std::string& hex) {
    std::string key = Unhex(hex);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\0')) key.pop_back();
    entries.emplace_back(std::stoi(recNo), key);
  };
  if (format == dfdBaseIV) {
    for (const std::string& line : testing::XBaseMdxKeys(folder + "/p.mdx")) {
      const auto cell = testing::SplitTabs(line);
      if (cell.size() == 3 && cell[0] == "NAME") add(cell[1], cell[2]);
    }
  } else {
    for (const std::string& line : testing::XBaseCdxKeys(folder + "/p.cdx", "NAME")) {
      const size_t blank = line.find(' ');
      if (blank != std::string::npos) add(line.substr(0, blank), line.substr(blank + 1));
    }
  }
  return entries;
}

class DBFUniqueTags : public ::testing::TestWithParam<TDBFFormat> {};

// A table whose NAME tag another program wrote as an xBase UNIQUE tag (CDX option 0x01, MDX key
// format 0x40 with the unique byte set) holds Fred's first record only. Searches read the table
// instead, every statement touches every row it names, a duplicate name is no error, and the tag
// keeps the first record of each name through updates, deletes, REINDEX and PACK. The CDX's
// candidate tag over ID (option 0x04) still refuses a duplicate.
TEST_P(DBFUniqueTags, AnswerNoSearchRefuseNothingAndKeepTheFirstRecordOfEachKey) {
  const TDBFFormat format = GetParam();
  const bool cdx = format == dfFoxPro2;
  TempFolder dir;
  testing::DbfBuilder table(0x03);
  table.Field("ID", 'N', 4).Field("NAME", 'C', 10).Flags(0x01);
  std::vector<std::pair<std::string, bool>> model;  // name, deleted
  for (size_t i = 0; i < kNames.size(); ++i) {
    table.Record({std::string(4 - std::to_string(i + 1).size(), ' ') + std::to_string(i + 1),
                  kNames[i]});
    model.emplace_back(kNames[i], false);
  }
  table.Write(dir.File("p.dbf"));
  std::vector<std::pair<std::string, uint32_t>> nameKeys;
  for (const auto& [recNo, name] : FirstOfEachName(model))
    nameKeys.emplace_back(name, static_cast<uint32_t>(recNo));
  if (cdx) {
    std::vector<std::pair<std::string, uint32_t>> idKeys;
    for (uint32_t id = 1; id <= kNames.size(); ++id) idKeys.emplace_back(FoxNumericKey(id), id);
    testing::WriteFileBytes(
        dir.File("p.cdx"),
        testing::CdxWithKeys({{"ID", "ID", 8, 0x64, false, "", idKeys, false},
                              {"NAME", "NAME", 10, 0x61, false, "", nameKeys}}));
  } else {
    testing::WriteFileBytes(
        dir.File("p.mdx"),
        testing::BuildMdx("p", {testing::MdxTagDefinition{"NAME", "NAME", 'C', 10, 0, 0x50, 1,
                                                          nameKeys}}));
  }
  auto c = CreateConnection<TDBFConnection>();
  c->SetProp(pkDBFDirect, true);
  c->SetProp(pkDBFFormat, static_cast<int32_t>(format));
  c->SetProp(pkDatabase, Variant(dir.Path()));
  c->Connect("");
  auto count = [&](const std::string& where) {
    const auto rows = Query(*c, "SELECT count(*) FROM p WHERE " + where);
    return rows.empty() ? std::string() : rows[0];
  };
  auto tagIsCurrent = [&](const char* step) {
    SCOPED_TRACE(step);
    if (!testing::ToolRuns(testing::XBaseIndex(), "tag not compared")) return;
    c->Disconnect();
    EXPECT_EQ(XBaseNameTag(dir.Path(), format), FirstOfEachName(model));
    c->Connect("");
  };
  tagIsCurrent("as written");
  EXPECT_EQ(count("NAME = 'Fred'"), "12");
  EXPECT_EQ(Query(*c, "SELECT ID FROM p WHERE NAME = 'Bob' ORDER BY ID"),
            (std::vector<std::string>{"4", "13"}));

  EXPECT_EQ(Exec(*c, "UPDATE p SET ID = ID + 100 WHERE NAME = 'Fred'"), 12);
  EXPECT_EQ(count("ID > 100"), "12");
  tagIsCurrent("ids changed");
  // A name the tag holds already: the new record is left out of it.
  EXPECT_EQ(testing::ErrorOf([&] { Exec(*c, "INSERT INTO p VALUES (17, 'Fred')"); }), "<none>");
  model.emplace_back("Fred", false);
  EXPECT_EQ(testing::ErrorOf([&] { Exec(*c, "INSERT INTO p VALUES (18, 'Al')"); }), "<none>");
  model.emplace_back("Al", false);
  EXPECT_EQ(count("NAME = 'Fred'"), "13");
  tagIsCurrent("inserted");
  // Fred's first record changes its name: the next Fred takes its place. Cy's only record
  // becomes another Ann, and Ann's first record an Al that comes before the Al the tag holds.
  EXPECT_EQ(Exec(*c, "UPDATE p SET NAME = 'Zed' WHERE ID = 102"), 1);
  model[1].first = "Zed";
  EXPECT_EQ(Exec(*c, "UPDATE p SET NAME = 'Ann' WHERE ID = 8"), 1);
  model[7].first = "Ann";
  EXPECT_EQ(Exec(*c, "UPDATE p SET NAME = 'Al' WHERE ID = 1"), 1);
  model[0].first = "Al";
  tagIsCurrent("renamed");
  EXPECT_EQ(count("NAME = 'Al'"), "2");
  EXPECT_EQ(count("NAME = 'Ann'"), "1");
  // Deleted records keep their keys until PACK.
  EXPECT_EQ(Exec(*c, "DELETE FROM p WHERE NAME = 'Fred'"), 12);
  EXPECT_EQ(Exec(*c, "DELETE FROM p WHERE NAME = 'Bob'"), 2);
  for (auto& [name, deleted] : model) deleted = deleted || name == "Fred" || name == "Bob";
  EXPECT_EQ(count("NAME = 'Fred'"), "0");
  tagIsCurrent("deleted");
  EXPECT_EQ(testing::ErrorOf([&] { Exec(*c, "REINDEX p"); }), "<none>");
  tagIsCurrent("reindexed");
  if (cdx) {
    EXPECT_EQ(testing::ErrorOf([&] { Exec(*c, "INSERT INTO p VALUES (18, 'Eve')"); }),
              "Attemp to insert duplicate values to a unique index: table \"p\", tag \"ID\", "
              "value 18");
  }
  EXPECT_EQ(testing::ErrorOf([&] { Exec(*c, "INSERT INTO p VALUES (19, 'Fred')"); }), "<none>");
  model.emplace_back("Fred", false);
  EXPECT_EQ(testing::ErrorOf([&] { Exec(*c, "PACK p"); }), "<none>");
  std::vector<std::pair<std::string, bool>> packed;
  for (const auto& record : model)
    if (!record.second) packed.push_back(record);
  model = packed;
  tagIsCurrent("packed");
  EXPECT_EQ(count("NAME = 'Fred'"), "1");
  EXPECT_EQ(Query(*c, "SELECT ID FROM p WHERE NAME = 'Al' ORDER BY ID"),
            (std::vector<std::string>{"1", "18"}));
}

INSTANTIATE_TEST_SUITE_P(Formats, DBFUniqueTags, ::testing::Values(dfFoxPro2, dfdBaseIV),
                         [](const auto& info) { return GetEnumName(info.param).substr(2); });


// Five ordinary statements through SQL on a FoxPro 2 table whose CDX, as another program wrote
// it, has compound tags over fields left blank or NULL: every tag holds the keys other programs
// build (CompoundKeyTable.h), in their order, as XBase::Index reads them; the table connects
// again, and inside a transaction a DELETE and the rollback work and give back every byte.
TEST(DBFWritesCompoundKeys, BlankAndNullPartsThroughSql) {
  TempFolder dir;
  testing::WriteCompoundTable(dir.File("people.dbf"));
  testing::WriteFileBytes(dir.File("people.cdx"), testing::CompoundCdx(dir.File("people.dbf")));
  auto open = [&] {
    auto c = CreateConnection<TDBFConnection>();
    c->SetProp(pkDBFDirect, true);
    c->SetProp(pkDBFFormat, static_cast<int32_t>(dfFoxPro2));
    c->SetProp(pkDatabase, Variant(dir.Path()));
    c->Connect("");
    return c;
  };
  auto c = open();
  const std::string insert = "INSERT INTO people (L_NAME, F_NAME, QTY, BORN) VALUES (?, ?, ?, ?)";
  EXPECT_EQ(Exec(*c, insert, {Variant("JONES"), Variant(""), Variant(3), Variant::Null()}), 1);
  EXPECT_EQ(Exec(*c, insert, {Variant::Null(), Variant("ANN"), Variant::Null(),
                              Variant("2024-01-31")}),
            1);
  EXPECT_EQ(Exec(*c, insert, {Variant("LEE"), Variant::Null(), Variant(12),
                              Variant("1999-12-31")}),
            1);
  EXPECT_EQ(Exec(*c, "DELETE FROM people WHERE L_NAME = 'ADAMS'"), 1);
  EXPECT_EQ(Exec(*c, "UPDATE people SET F_NAME = 'JOHN' WHERE L_NAME = 'SMITH'"), 1);
  c->Disconnect();

  auto expectTagsCurrent = [&](const std::string& when) {
    SCOPED_TRACE(when);
    if (!testing::ToolRuns(testing::XBaseIndex(), "tags not compared")) return;
    const auto expected = testing::ExpectedCompoundEntries(dir.File("people.dbf"), false);
    for (const auto& tag : testing::CompoundTags())
      EXPECT_EQ(testing::XBaseCdxKeys(dir.File("people.cdx"), tag.Name), expected.at(tag.Name))
          << tag.Name;
  };
  expectTagsCurrent("after the statements");

  c = open();
  EXPECT_EQ(Query(*c, "SELECT L_NAME, F_NAME FROM people ORDER BY L_NAME"),
            (std::vector<std::string>{"<null>|ANN", "JONES|<null>", "LEE|<null>", "SMITH|JOHN"}));
  const auto before = Snapshot(dir.Path());
  TCRTransaction* tr = c->GetInternalTransaction();
  tr->StartTransaction();
  EXPECT_EQ(Exec(*c, "DELETE FROM people WHERE L_NAME = 'JONES'"), 1);
  tr->Rollback();
  EXPECT_EQ(Snapshot(dir.Path()), before);
  c->Disconnect();
  expectTagsCurrent("rolled back");
}

// Through SQL on a Visual FoxPro table whose tags are over nullable fields, as Visual FoxPro wrote
// them (NullableKeyTable.h): searches on the primary key find their rows, and INSERT and UPDATE
// store the keys Visual FoxPro stores, as XBase::Index reads them.
TEST(DBFWritesNullableKeys, SearchesFindTheRowsAndWritesStoreTheirKeys) {
  TempFolder dir;
  std::vector<testing::NullableRow> rows = {
      {1, "ab12", "v1.2"}, {2, std::nullopt, "x"}, {3, "zz9", std::nullopt}};
  testing::WriteNullableTable(dir.File("t.dbf"), dir.File("t.cdx"), rows);
  auto c = Open(dir.Path());
  auto expectFound = [&](const std::string& when) {
    SCOPED_TRACE(when);
    for (const auto& r : rows)
      EXPECT_EQ(Query(*c, "SELECT POSTAL FROM t WHERE ID = " + std::to_string(r.Id)),
                std::vector<std::string>{r.Postal.value_or("<null>")})
          << r.Id;
  };
  expectFound("as Visual FoxPro wrote it");
  EXPECT_EQ(Exec(*c, "INSERT INTO t (ID, POSTAL, TEXVER) VALUES (4, 'qq', NULL)"), 1);
  rows.push_back({4, "qq", std::nullopt});
  EXPECT_EQ(Exec(*c, "UPDATE t SET POSTAL = NULL, TEXVER = 'y' WHERE ID = 1"), 1);
  rows[0] = {1, std::nullopt, "y"};
  expectFound("after the writes");
  c->Disconnect();

  if (!testing::ToolRuns(testing::XBaseIndex(), "keys not compared")) return;
  const auto expected = testing::NullableKeys(rows);
  const auto tags = testing::NullableTags();
  for (size_t k = 0; k < tags.size(); ++k) {
    // XBase::Index lists the bytes a leaf stores: without the blanks a text key ends with.
    std::vector<std::string> listed;
    for (auto [key, recNo] : expected[k]) {
      while (k > 0 && !key.empty() && key.back() == ' ') key.pop_back();
      listed.push_back(std::to_string(recNo) + " " + Hex(key));
    }
    EXPECT_EQ(testing::XBaseCdxKeys(dir.File("t.cdx"), tags[k].Name), listed) << tags[k].Name;
  }
}

}  // namespace
}  // namespace travo

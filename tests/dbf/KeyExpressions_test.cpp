// The key expressions of real index files, parsed and evaluated over real records: every tag of
// every CDX and MDX file among the fixtures is read with an independent reader
// (IndexTagReader.h), its expression parsed, its field names resolved against the table,
// normalised, and evaluated for every record of the table (deleted ones too). Bad expressions
// must fail with a message naming what is wrong, and no text may crash or read outside a buffer
// (the sanitizer build checks that).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dbf/DBFDBase.h"
#include "dbf/DBFIndexes.h"
#include "dbf/DBFParser.h"
#include "foundation/MemBlob.h"
#include "platform/Exceptions.h"
#include "platform/Format.h"
#include "tests/dbf/CompoundKeyTable.h"
#include "tests/dbf/DbfBuilder.h"
#include "tests/dbf/DbfTestFiles.h"
#include "tests/dbf/IndexTagReader.h"
#include "tests/provider/DBFTestReaders.h"

namespace travo {
namespace {

namespace fs = std::filesystem;
using testing::DbfBuilder;
using testing::Fixture;
using testing::IndexTagInfo;
using testing::MessageOf;
using testing::OpenedTable;
using testing::ReadCdxTags;
using testing::ReadCdxTreeKeys;
using testing::ReadFileBytes;
using testing::ReadMdxTags;
using testing::TempFolder;
using testing::WriteFileBytes;

std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return s;
}

// Database containers ----------------------------------------------------------------------------

// Tables bound to a Visual FoxPro database container (.DBC) name their fields in index
// expressions by the long names the container keeps; the table file holds them cut to 10
// characters (and made unique). The container is itself a table: one "Field" record per field,
// in field order, under its table's "Table" record. Read here with a few independent lines.
using TContainerTables = std::vector<std::vector<std::string>>;

TContainerTables ReadContainerFieldNames(const std::string& fileName) {
  const std::vector<uint8_t> f = ReadFileBytes(fileName);
  auto le = [&](size_t at, size_t n) {
    if (at + n > f.size()) throw std::runtime_error("container truncated: " + fileName);
    uint32_t v = 0;
    for (size_t i = n; i-- > 0;) v = (v << 8) | f[at + i];
    return v;
  };
  const uint32_t count = le(4, 4), headerLength = le(8, 2), recordLength = le(10, 2);
  struct Column {
    size_t Offset, Length;
  };
  std::map<std::string, Column> columns;
  for (size_t at = 32; at + 32 <= headerLength && at < f.size() && f[at] != 0x0D; at += 32) {
    std::string name(reinterpret_cast<const char*>(&f[at]), 11);
    name.resize(name.find('\0') == std::string::npos ? 11 : name.find('\0'));
    columns[name] = {le(at + 12, 4), f[at + 16]};
  }
  for (const char* need : {"OBJECTID", "PARENTID", "OBJECTTYPE", "OBJECTNAME"})
    if (!columns.count(need)) throw std::runtime_error("container lacks " + std::string(need));
  auto text = [&](size_t record, const char* column) {
    const Column c = columns[column];
    size_t at = headerLength + record * recordLength + c.Offset;
    if (c.Offset + c.Length > recordLength || at + c.Length > f.size())
      throw std::runtime_error("container record out of range");
    std::string s(reinterpret_cast<const char*>(&f[at]), c.Length);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
    return s;
  };
  auto integer = [&](size_t record, const char* column) {
    return le(headerLength + record * recordLength + columns[column].Offset, 4);
  };
  std::map<uint32_t, size_t> tableOf;  // OBJECTID of a "Table" record -> index in the result
  TContainerTables tables;
  for (size_t r = 0; r < count; ++r) {
    if (f.size() > headerLength + r * recordLength && f[headerLength + r * recordLength] == '*')
      continue;
    const std::string type = text(r, "OBJECTTYPE");
    if (type == "Table") {
      tableOf[integer(r, "OBJECTID")] = tables.size();
      tables.emplace_back();
    } else if (type == "Field") {
      auto it = tableOf.find(integer(r, "PARENTID"));
      if (it != tableOf.end()) tables[it->second].push_back(text(r, "OBJECTNAME"));
    }
  }
  return tables;
}

// The long names of the table's fields, in field order, from the container in its folder whose
// table has the same number of fields with the same first nine characters (the tenth may be a
// digit that made the short name unique); empty when the table is in no container.
std::vector<std::string> LongFieldNames(TDBFDBase& table, const std::string& folder) {
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (Upper(entry.path().extension().string()) != ".DBC") continue;
    for (const auto& names : ReadContainerFieldNames(entry.path().string())) {
      if (static_cast<int>(names.size()) != table.GetFieldCount()) continue;
      bool same = true;
      for (int i = 0; i < table.GetFieldCount() && same; ++i)
        same = Upper(names[i]).substr(0, 9) == Upper(table.GetFieldName(i)).substr(0, 9);
      if (same) return names;
    }
  }
  return {};
}

// Evaluation over a table -------------------------------------------------------------------------

// Field names of an expression as the table resolves them: the table's own names first, then
// the container's long names.
struct TFieldNames {
  TDBFDBase* Table = nullptr;
  std::vector<std::string> LongNames;

  // The table's own names and, where it is in a database container, the container's long names.
  static TFieldNames Of(TDBFDBase& table, const std::string& folder) {
    return {&table, LongFieldNames(table, folder)};
  }

  int IndexOf(std::string_view name) const {
    int index = Table->IndexOfField(name);
    if (index >= 0) return index;
    for (size_t i = 0; i < LongNames.size(); ++i)
      if (Upper(LongNames[i]) == Upper(std::string(name))) return static_cast<int>(i);
    return -1;
  }
  TDBFFieldLookup Lookup() const {
    return [this](std::string_view name) { return IndexOf(name); };
  }
  // The calculator's field reader: the field of the current record; a memo's text in place of
  // the blob the table hands out for it.
  TDBFFieldReader Reader() const {
    return [this](Variant& result, const TVirtualValue*, int32_t, std::string_view name) {
      int index = IndexOf(name);
      if (index < 0) throw Exception(Format("Field %s not found", {std::string(name)}));
      Variant value;
      Table->ReadFieldValue(value, index);
      if (value.IsByRef()) {
        TBlob* blob = dynamic_cast<TBlob*>(TSharedObject::FromVariant(value));
        std::string text = blob != nullptr ? blob->GetAsString() : std::string();
        TDBFDBase::ReleaseBlobValue(value);
        value = Variant(text);
      }
      result = std::move(value);
    };
  }
};

// Parses, resolves and normalises a key expression as a table's index does.
std::unique_ptr<TDBFExpression> Compile(const std::string& text, const TFieldNames& names,
                                        std::string_view alias = {}) {
  auto tree = TDBFExpressionParserExt::Parse(text);
  if (!tree) throw Exception("Index expression is empty");
  TDBFExpressionParserExt::ResolveFields(*tree, names.Lookup(), alias);
  if (tree->Kind != ekField) {
    TDBFExpressionNormalizer normalizer;
    tree = normalizer.Visit(std::move(tree));
  }
  tree->UpdateFieldNames();
  return tree;
}

// The kind letter (TDBFExpressionCalculator::TypeLetterOf) a field's values have.
uint8_t KindOfField(TDBFDBase& table, int field) {
  switch (table.GetFieldType(field)) {
    case 'C':
    case 'V':
    case 'M':
      return 'C';
    default:
      return 'N';
  }
}

// The kind of an MDX key type letter.
uint8_t KindOfKeyType(char keyType) {
  return keyType == 'C' ? 'C' : 'N';
}

struct TEvaluation {
  int64_t Records = 0;
  int64_t Deleted = 0;
  int64_t Nulls = 0;
  std::map<int64_t, Variant> Keys;  // by 1-based record number
};

// Evaluates the expression for every record of the table, asserting that each value has the
// expected kind; a null is accepted only where a field the expression names is null.
TEvaluation EvaluateOverTable(TDBFDBase& table, const TFieldNames& names, const std::string& text,
                              uint8_t expectedKind, const std::string& where,
                              std::string_view alias = {}) {
  TEvaluation out;
  std::unique_ptr<TDBFExpression> tree;
  try {
    tree = Compile(text, names, alias);
  } catch (const Exception& e) {
    ADD_FAILURE() << where << ": " << text << ": " << e.Message;
    return out;
  }
  TDBFExpressionCalculator calculator;
  for (table.First(); !table.Eof(); table.Next()) {
    if (!table.ReadRecord()) break;
    ++out.Records;
    if (table.IsDeleted()) ++out.Deleted;
    const int64_t recNo = table.GetRecNo() + 1;
    try {
      TDBFExpression& root = calculator.Calculate(&table, *tree, nullptr, -1, names.Reader());
      if (root.Result.IsNull()) {
        bool someNull = false;
        for (const std::string& field : root.FieldNames) {
          const int index = names.IndexOf(field);
          someNull = someNull || (index >= 0 && table.IsFieldNull(index));
        }
        EXPECT_TRUE(someNull) << where << ": " << text << " is null for record " << recNo
                              << " though no field it names is";
        ++out.Nulls;
      } else {
        EXPECT_EQ(root.TypeLetter, expectedKind) << where << ": " << text << " for record " << recNo
                                                 << " gave " << VarToStr(root.Result);
      }
      out.Keys[recNo] = root.Result;
    } catch (const Exception& e) {
      ADD_FAILURE() << where << ": " << text << " fails for record " << recNo << ": " << e.Message;
    }
  }
  EXPECT_EQ(out.Records, table.GetRecordCount()) << where << ": not every record was read";
  return out;
}

// Fixture index files --------------------------------------------------------------------------

struct TIndexFixture {
  std::string IndexFile;
  std::string Folder;
  std::string TableName;  // the index file's base name; the table file is found ignoring case
};

std::vector<TIndexFixture> FixtureIndexFiles() {
  std::vector<TIndexFixture> out;
  for (const auto& entry : fs::recursive_directory_iterator(TRAVO_FIXTURES_DIR)) {
    const std::string ext = Upper(entry.path().extension().string());
    if (!entry.is_regular_file() || (ext != ".CDX" && ext != ".MDX")) continue;
    out.push_back(
        {entry.path().string(), entry.path().parent_path().string(), entry.path().stem().string()});
  }
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.IndexFile < b.IndexFile; });
  return out;
}

std::vector<IndexTagInfo> ReadTags(const std::string& fileName) {
  const std::vector<uint8_t> bytes = ReadFileBytes(fileName);
  return Upper(fs::path(fileName).extension().string()) == ".MDX" ? ReadMdxTags(bytes)
                                                                  : ReadCdxTags(bytes);
}

// Opens a table read-only with the class of its format; the message when the class is missing.
std::unique_ptr<TDBFDBase> OpenTable(const std::string& folder, const std::string& name,
                                     std::string& unavailable) {
  const std::string file = TDBFDBase::MakeFileName(folder, name);
  const TDBFFormat format = DetectFormat(file, dfAuto);
  TDBFClass cls = nullptr;
  try {
    cls = TDBFDBase::GetDBFClass(format);
  } catch (const Exception& e) {
    unavailable = e.Message;
    return nullptr;
  }
  return OpenedTable(cls(folder, name, format));
}

// The reader itself, pinned to what the fixture files are known to hold (their bytes were
// inspected by hand): names, expressions in the case they were written, FOR expressions and key
// lengths.
TEST(KeyExpressionsReader, ReadsTheTagsOfTheFixtureCdxFiles) {
  auto tags = ReadTags(Fixture("php-xbase/foxpro/issue115.cdx"));
  ASSERT_EQ(tags.size(), 2u);
  EXPECT_EQ(tags[0].Name, "COD");
  EXPECT_EQ(tags[0].KeyExpression, "cod");
  EXPECT_EQ(tags[0].ForExpression, ".NOT.DELETED()");
  EXPECT_EQ(tags[0].KeyLength, 4);
  EXPECT_EQ(tags[1].Name, "DENUMIRE");
  EXPECT_EQ(tags[1].KeyExpression, "denumire");
  EXPECT_EQ(tags[1].ForExpression, "");
  EXPECT_EQ(tags[1].KeyLength, 36);

  tags = ReadTags(Fixture("go-dbase/database/employees.CDX"));
  std::vector<std::string> got;
  for (const auto& t : tags) got.push_back(t.Name + "=" + t.KeyExpression);
  EXPECT_EQ(got, (std::vector<std::string>{"DEPARTMENT=departmentname", "EMAILNAME=emailname",
                                           "LASTNAME=lastname", "POSTALCODE=postalcode",
                                           "PRIMARYKEY=employeeid"}));

  // Every fixture file reads, and so does each tag's own tree.
  for (const auto& fx : FixtureIndexFiles()) {
    SCOPED_TRACE(fx.IndexFile);
    const auto bytes = ReadFileBytes(fx.IndexFile);
    std::vector<IndexTagInfo> fileTags;
    ASSERT_NO_THROW(fileTags = ReadTags(fx.IndexFile));
    EXPECT_FALSE(fileTags.empty());
    for (const auto& t : fileTags) {
      EXPECT_FALSE(t.KeyExpression.empty()) << t.Name;
      if (Upper(fs::path(fx.IndexFile).extension().string()) == ".CDX") {
        EXPECT_NO_THROW(ReadCdxTreeKeys(bytes, t.Root, t.KeyLength)) << t.Name;
      }
    }
  }
}

// A damaged index file never makes the reader read outside the file: every truncation and a
// set of single-byte corruptions either read or raise runtime_error.
TEST(KeyExpressionsReader, DamagedIndexFilesAreRefusedNotOverread) {
  for (const auto& fx : FixtureIndexFiles()) {
    const auto good = ReadFileBytes(fx.IndexFile);
    auto exercise = [&](const std::vector<uint8_t>& bytes) {
      try {
        for (const auto& tag : ReadCdxTags(bytes)) {
          try {
            ReadCdxTreeKeys(bytes, tag.Root, tag.KeyLength);
          } catch (const std::runtime_error&) {
          }
        }
      } catch (const std::runtime_error&) {
      }
      try {
        ReadMdxTags(bytes);
      } catch (const std::runtime_error&) {
      }
    };
    for (size_t n = 0; n < good.size(); n += 61)
      exercise(std::vector<uint8_t>(good.begin(), good.begin() + static_cast<long>(n)));
    std::vector<size_t> spots;
    for (size_t i = 0; i < 32; ++i) spots.push_back(i);            // file header
    for (size_t i = 500; i < 512; ++i) spots.push_back(i);         // expression lengths
    for (size_t i = 1024; i < 1024 + 40; ++i) spots.push_back(i);  // directory root
    for (size_t i = 1536 - 24; i < 1536; ++i) spots.push_back(i);  // its packed keys
    for (const auto& tag : ReadCdxTags(good)) {  // the tags' headers and root nodes
      for (size_t i = 0; i < 16; ++i) spots.push_back(tag.Header + i);
      for (size_t i = 500; i < 512; ++i) spots.push_back(tag.Header + i);
      for (size_t i = 0; i < 16; ++i) spots.push_back(tag.Root + i);
      for (size_t i = 0; i < 40; ++i) spots.push_back(tag.Root + 512 - 40 + i);
    }
    for (size_t at : spots) {
      if (at >= good.size()) continue;
      for (uint8_t value : {uint8_t(0x00), uint8_t(0xFF), uint8_t(0x7F), uint8_t(0x20)}) {
        std::vector<uint8_t> bad = good;
        bad[at] = value;
        exercise(bad);
      }
    }
  }
  EXPECT_THROW(ReadCdxTags(std::vector<uint8_t>(100, 0)), std::runtime_error);
  EXPECT_THROW(ReadMdxTags(std::vector<uint8_t>(100, 0)), std::runtime_error);
}

// For each CDX and MDX file among the fixtures, every tag's key expression
// (and FOR expression) parses, resolves against its table and evaluates without error over
// every record of the table, giving a value of the key's kind; for character and integer keys
// the value is also the key the file holds for that record.
TEST(KeyExpressionsFixtures, EveryTagEvaluatesOverEveryRecord) {
  std::vector<std::string> unavailable;
  int tagsSeen = 0, tagsEvaluated = 0, keysCompared = 0, tablesOwnParse = 0;
  for (const auto& fx : FixtureIndexFiles()) {
    SCOPED_TRACE(fx.IndexFile);
    const auto bytes = ReadFileBytes(fx.IndexFile);
    const auto tags = ReadTags(fx.IndexFile);
    tagsSeen += static_cast<int>(tags.size());
    std::string missing;
    std::unique_ptr<TDBFDBase> table;
    try {
      table = OpenTable(fx.Folder, fx.TableName, missing);
    } catch (const Exception& e) {
      ADD_FAILURE() << "the table does not open: " << e.Message;
      continue;
    }
    if (!table) {
      unavailable.push_back(fx.TableName + ": " + missing);
      continue;
    }
    const TFieldNames names = TFieldNames::Of(*table, fx.Folder);
    for (const auto& tag : tags) {
      const std::string where = fx.TableName + " tag " + tag.Name;
      auto tree = Compile(tag.KeyExpression, names, fx.TableName);
      // The table's own parse knows only the names its file holds: it refuses a container's
      // long name by name.
      bool ownNames = true;
      for (const std::string& field : tree->FieldNames)
        ownNames = ownNames && table->IndexOfField(field) >= 0;
      try {
        EXPECT_TRUE(table->ParseKeyExpression(tag.KeyExpression)) << where;
        EXPECT_TRUE(ownNames) << where;
        ++tablesOwnParse;
      } catch (const Exception& e) {
        EXPECT_FALSE(ownNames) << where << ": " << e.Message;
        EXPECT_TRUE(e.Message.starts_with("Field ") && e.Message.ends_with(" not found"))
            << where << ": " << e.Message;
      }
      uint8_t kind = tag.KeyType != 0 ? KindOfKeyType(tag.KeyType) : 0;
      if (tree->Kind == ekField) kind = KindOfField(*table, tree->FieldIndex);
      ASSERT_NE(kind, 0) << where << ": no known kind for " << tag.KeyExpression;
      TEvaluation ev =
          EvaluateOverTable(*table, names, tag.KeyExpression, kind, where, fx.TableName);
      ++tagsEvaluated;
      if (!tag.ForExpression.empty())
        EvaluateOverTable(*table, names, tag.ForExpression, 'N', where + " FOR", fx.TableName);

      // The keys the file holds for character and 4-byte integer fields, compared with the
      // evaluated values of their records (ASCII text only: the key holds code-page bytes).
      if (Upper(fs::path(fx.IndexFile).extension().string()) != ".CDX" || tree->Kind != ekField)
        continue;
      const char type = table->GetFieldType(tree->FieldIndex);
      if (type != 'C' && type != 'I') continue;
      for (const auto& [key, recNo] : ReadCdxTreeKeys(bytes, tag.Root, tag.KeyLength)) {
        auto it = ev.Keys.find(recNo);
        ASSERT_NE(it, ev.Keys.end()) << where << ": index names record " << recNo;
        if (it->second.IsNull()) continue;
        std::string expected;
        if (type == 'C') {
          expected = VarToStr(it->second);
          if (std::any_of(expected.begin(), expected.end(),
                          [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
            continue;
          expected.resize(tag.KeyLength, ' ');
        } else {
          const uint32_t v = static_cast<uint32_t>(it->second.AsInteger()) ^ 0x80000000u;
          expected = {static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                      static_cast<char>(v >> 8), static_cast<char>(v)};
        }
        EXPECT_EQ(key, expected) << where << " record " << recNo;
        ++keysCompared;
      }
    }
  }
  std::string all;
  for (const auto& u : unavailable) all += "\n  " + u;
  ASSERT_TRUE(unavailable.empty()) << unavailable.size() << " tables did not open:" << all;
  EXPECT_EQ(tagsEvaluated, tagsSeen);
  EXPECT_GT(keysCompared, 40);
  std::cout << "[          ] " << tagsEvaluated << " tags evaluated, " << keysCompared
            << " index keys matched, " << tablesOwnParse << " tags parsed by the table itself\n";
}

// Tables of a database container name their fields by long names. The table learns them from
// the container its header names; a copy without the container does not know them: it reads,
// its tags over them are not used, and parsing such a name fails naming the field.
TEST(KeyExpressionsFixtures, LongFieldNamesNeedTheContainer) {
  const std::string folder = Fixture("ruby-dbf/foxprodb");
  std::string missing;
  auto table = OpenTable(folder, "types", missing);
  ASSERT_TRUE(table) << missing;
  EXPECT_EQ(table->GetLongFieldNames(),
            (std::vector<std::string>{"contact_type_id", "contact_type"}));
  EXPECT_EQ(table->ParseKeyExpression("contact_type_id")->FieldIndex, 0);
  EXPECT_EQ(table->ParseKeyExpression("CONTACT_TYPE")->FieldIndex, 1);

  TempFolder alone;
  alone.Copy(Fixture("ruby-dbf/foxprodb/types.dbf"));
  alone.Copy(Fixture("ruby-dbf/foxprodb/types.CDX"));
  auto copy = TDBFDBase::GetDBFClass(dfVisualFoxPro)(alone.Path(), "types", dfVisualFoxPro);
  copy->Open();
  EXPECT_EQ(MessageOf([&] { copy->OpenFile(true, false); }), "");
  ASSERT_NE(copy->GetIndexFile(), nullptr);
  EXPECT_FALSE(copy->GetIndexFile()->IsTagUsable(0));
  copy->IgnoreIndexErrors = true;
  copy->OpenFile(true, false);
  EXPECT_TRUE(copy->GetLongFieldNames().empty());
  TFieldNames plain;
  plain.Table = copy.get();
  for (auto parse :
       std::vector<std::function<void()>>{[&] { Compile("contact_type_id", plain); },
                                          [&] { copy->ParseKeyExpression("contact_type_id"); }}) {
    try {
      parse();
      ADD_FAILURE() << "no error";
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message, "Field contact_type_id not found");
    }
  }
  TFieldNames withContainer = plain;
  withContainer.LongNames = LongFieldNames(*table, folder);
  EXPECT_EQ(withContainer.LongNames, (std::vector<std::string>{"contact_type_id", "contact_type"}));
  EXPECT_EQ(Compile("contact_type_id", withContainer)->FieldIndex, 0);
  EXPECT_EQ(Compile("CONTACT_TYPE", withContainer)->FieldIndex, 1);
}

// Compound key expressions of the kinds FoxPro applications index on, over the real Visual
// FoxPro tables and their integer, currency, date-time, logical and memo fields, by their long
// names where the table is in a database container.
TEST(KeyExpressionsFixtures, CompoundExpressionsOverVisualFoxProRecords) {
  struct Case {
    const char* folder;
    const char* table;
    const char* text;
    uint8_t kind;
    const char* first;  // the value for record 1, when pinned
  };
  const std::vector<Case> cases = {
      {"go-dbase/database", "employees", "UPPER(lastname)+UPPER(firstname)", 'C', "DAVOLIONANCY"},
      {"go-dbase/database", "employees", "STR(employeeid,10)+departmentname", 'C',
       "         1Sales"},
      {"go-dbase/database", "employees", "LEFT(notes, 20)", 'C', nullptr},
      {"go-dbase/database", "expense reports", "TTOC(datesubmitted, 1)+STR(employeeid,5)", 'C',
       nullptr},
      {"go-dbase/database", "expense reports", "IIF(paid, 'Y', 'N')+STR(advanceamount,12,2)", 'C',
       "N        0.00"},
      {"go-dbase/database", "expense reports", "YEAR(datesubmitted)*100+employeeid", 'N', nullptr},
      {"go-dbase/database", "expense details", "expenseitemamount*2 + expensecategoryid", 'N',
       "864"},
      {"ruby-dbf/foxprodb", "contacts", "DTOS(birthdate)+PADR(LOWER(last_name),20)", 'C',
       "19630408davolio             "},
      {"ruby-dbf/foxprodb", "calls", "STR(contact_id,8)+TTOC(call_date)", 'C', nullptr},
      {"php-xbase/foxpro", "issue115", "PADL(ALLTRIM(cod),6,'0')+SUBSTR(denumire,1,10)", 'C',
       nullptr},
      {"php-xbase/foxpro", "issue115", "blocat + LEN(TRIM(denumire))", 'N', nullptr},
  };
  for (const auto& c : cases) {
    const std::string folder = Fixture(c.folder);
    std::string missing;
    auto table = OpenTable(folder, c.table, missing);
    ASSERT_TRUE(table) << missing;
    const TFieldNames names = TFieldNames::Of(*table, folder);
    TEvaluation ev =
        EvaluateOverTable(*table, names, c.text, c.kind, std::string(c.table) + " " + c.text);
    EXPECT_EQ(ev.Records, table->GetRecordCount()) << c.table;
    EXPECT_GT(ev.Records, 0) << c.table;
    if (c.first != nullptr && ev.Keys.count(1)) {
      EXPECT_EQ(VarToStr(ev.Keys.at(1)), c.first) << c.table << " " << c.text;
    }
  }
}

// SQL hands a date-time value to the table as text (SQLite keeps dates and times as text), and
// the key of a record about to be written is built from that value. TTOC of such text keeps the
// time, so the key of a value being written equals the key of the same value read from the file,
// as this table's tag STR(contact_id,8)+TTOC(call_date) needs. Read with the date alone, every
// key written through SQL would end in 000000 and fall out of the tag's order.
TEST(KeyExpressionsFixtures, TtocOfADateTimeGivenAsTextKeepsTheTime) {
  std::string missing;
  auto table = OpenTable(Fixture("ruby-dbf/foxprodb"), "calls", missing);
  ASSERT_TRUE(table) << missing;
  const int when = table->IndexOfField("call_date");
  const int contact = table->IndexOfField("contact_id");
  ASSERT_GE(when, 0);
  ASSERT_GE(contact, 0);
  auto tree = table->ParseKeyExpression("STR(contact_id,8)+TTOC(call_date)");
  ASSERT_NE(tree, nullptr);
  int records = 0, withTime = 0;
  for (table->First(); !table->Eof(); table->Next()) {
    if (!table->ReadRecord()) break;
    Variant stamp, id;
    table->ReadFieldValue(stamp, when);
    table->ReadFieldValue(id, contact);
    if (stamp.IsNull()) continue;
    ++records;
    const std::string text = FormatDateTime("yyyy-mm-dd hh:nn:ss", stamp.AsDouble());
    if (text.substr(11) != "00:00:00") ++withTime;
    TVirtualValue keyedId;
    keyedId.SetInt64(id.AsInt64());
    const Variant stored = table->CalculateKey(*tree, &keyedId, contact);
    TVirtualValue keyedStamp;
    keyedStamp.SetText(text);
    EXPECT_EQ(table->CalculateKey(*tree, &keyedStamp, when), stored) << text;
    EXPECT_EQ(VarToStr(stored).substr(8, 8),
              text.substr(0, 4) + text.substr(5, 2) + text.substr(8, 2));
  }
  EXPECT_GT(records, 0);
  EXPECT_GT(withTime, 0) << "the fixture's calls have times of day";
}

// FoxPro indexes a date-time field by its day with DTOS(TTOD(t)): the key of every record is the
// field's date, as an independent reader of the files (dbfread) reads it, whatever the time of
// day (several calls are at hh:mm:59.999).
TEST(KeyExpressionsFixtures, DtosOfTtodKeysADateTimeFieldByItsDay) {
  struct Case {
    const char* folder;
    const char* table;
    const char* text;
    std::vector<std::string> days;  // by record, from record 1
  };
  const std::vector<Case> cases = {
      {"go-dbase/database", "expense reports", "DTOS(TTOD(datesubmitted))",
       {"19950301", "19950131", "19950405"}},
      {"ruby-dbf/foxprodb", "calls", "DTOS(TTOD(call_date))",
       {"19941121", "19941219", "19941225", "19940113", "19950122", "19941121", "19941213",
        "19950110", "19950129", "19950201", "19950201", "19941201", "19950129", "19950201",
        "19941213", "19950101"}},
      {"ruby-dbf/foxprodb", "calls", "DTOS(TTOD(call_date))+STR(contact_id,8)", {}},
  };
  for (const auto& c : cases) {
    const std::string folder = Fixture(c.folder);
    std::string missing;
    auto table = OpenTable(folder, c.table, missing);
    ASSERT_TRUE(table) << missing;
    const TFieldNames names = TFieldNames::Of(*table, folder);
    TEvaluation ev = EvaluateOverTable(*table, names, c.text, 'C', c.table);
    EXPECT_EQ(ev.Records, table->GetRecordCount()) << c.table;
    EXPECT_EQ(ev.Nulls, 0) << c.table;
    if (c.days.empty()) continue;
    ASSERT_EQ(ev.Keys.size(), c.days.size()) << c.table;
    for (size_t k = 0; k < c.days.size(); ++k)
      EXPECT_EQ(VarToStr(ev.Keys.at(static_cast<int64_t>(k) + 1)), c.days[k])
          << c.table << " record " << k + 1;
  }
}

// A dBase table with a production MDX written by hand ---------------------------------------------

// Writes a version 2 (dBase IV) multiple index holding the given tags: the header page, the tag
// table, then for each tag a header block (with the key geometry and the tag's pages) and a root
// block, a leaf holding keys[i] (keys of the tag's length, with their record numbers, in tag
// order; few enough for one page) or empty.
std::vector<uint8_t> MakeMdx(const std::vector<IndexTagInfo>& tags,
                             const std::vector<testing::CdxTagKeys>& keys = {}) {
  const size_t blocks = 4 + 4 * tags.size();
  std::vector<uint8_t> f(blocks * 512, 0);
  auto put16 = [&](size_t at, uint32_t v) {
    f[at] = uint8_t(v);
    f[at + 1] = uint8_t(v >> 8);
  };
  auto put32 = [&](size_t at, uint32_t v) {
    put16(at, v & 0xFFFF);
    put16(at + 2, v >> 16);
  };
  f[0] = 2;
  f[1] = 126;
  f[2] = 1;
  f[3] = 2;
  std::memcpy(&f[4], "PEOPLE", 6);
  put16(20, 2);
  put16(22, 1024);
  f[24] = 1;
  f[25] = 48;
  f[26] = 32;
  put16(28, static_cast<uint32_t>(tags.size()));
  put32(32, static_cast<uint32_t>(blocks));
  f[512 + 17] = 1;
  for (size_t i = 0; i < tags.size(); ++i) {
    const size_t entry = 512 + 32 * (i + 1);
    const uint32_t headerPage = static_cast<uint32_t>(4 + 4 * i);
    put32(entry, headerPage);
    std::memcpy(&f[entry + 4], tags[i].Name.data(), std::min<size_t>(tags[i].Name.size(), 11));
    f[entry + 15] = 0x10;
    f[entry + 19] = 2;
    f[entry + 20] = static_cast<uint8_t>(tags[i].KeyType);
    const size_t header = size_t{headerPage} * 512;
    put32(header, headerPage + 2);
    put32(header + 4, 2);
    f[header + 8] = 0x10;
    f[header + 9] = static_cast<uint8_t>(tags[i].KeyType);
    put16(header + 12, tags[i].KeyLength);
    put16(header + 14, (1024u - 12u) / (tags[i].KeyLength + 4u));
    put16(header + 18, tags[i].KeyLength + 4u);
    f[header + 20] = 1;
    put32(header + 248, headerPage + 2);
    put32(header + 252, headerPage + 2);
    std::memcpy(&f[header + 24], tags[i].KeyExpression.data(),
                std::min<size_t>(tags[i].KeyExpression.size(), 219));
    if (i >= keys.size() || keys[i].empty()) continue;
    // The tag has held keys; the leaf: the count, then (record number, key) entries.
    f[header + 20] = 2;
    f[header + 246] = 1;
    const size_t root = header + 1024;
    put32(root, static_cast<uint32_t>(keys[i].size()));
    for (size_t k = 0; k < keys[i].size(); ++k) {
      const size_t entry = root + 8 + k * (tags[i].KeyLength + 4u);
      put32(entry, keys[i][k].second);
      std::memcpy(&f[entry + 4], keys[i][k].first.data(), tags[i].KeyLength);
    }
  }
  return f;
}

IndexTagInfo Tag(std::string name, std::string expression, char type, uint16_t length) {
  IndexTagInfo t;
  t.Name = std::move(name);
  t.KeyExpression = std::move(expression);
  t.KeyType = type;
  t.KeyLength = length;
  return t;
}

// A dBase III table of people: a blank date, a blank number, a deleted record and text with
// blanks; and its MDX with compound key expressions.
class KeyExpressionsPeople : public ::testing::Test {
 protected:
  void SetUp() override {
    DbfBuilder b(0x03);
    b.Field("NAME", 'C', 12)
        .Field("BIRTH", 'D', 8)
        .Field("QTY", 'N', 8, 2)
        .Field("ACTIVE", 'L', 1)
        .Field("CITY", 'C', 10);
    b.Record({"Ann", "19900517", "   12.50", "T", "Oslo"});
    b.Record({"bob smith", "        ", "        ", "F", ""});
    b.Record({"Cy", "20240229", "   -7.00", "?", "Rome"}, true);
    b.Record({"", "19991231", "    0.00", "Y", "Linz"});
    b.Write(dir.File("PEOPLE.DBF"));
    WriteFileBytes(dir.File("PEOPLE.MDX"), MakeMdx(Tags()));
    table = OpenedTable(TDBFDBase::Create(dir.Path(), "PEOPLE", dfdBaseIII));
    names.Table = table.get();
  }

  static std::vector<IndexTagInfo> Tags() {
    return {Tag("NAMEBIRTH", "UPPER(NAME)+DTOS(BIRTH)", 'C', 20),
            Tag("QTYTEXT", "STR(QTY,10,2)", 'C', 10),
            Tag("ACTIVENAME", "IIF(ACTIVE, LEFT(NAME,3), SPACE(3))", 'C', 3),
            Tag("BIRTH", "BIRTH", 'D', 8),
            Tag("QTYNUM", "QTY*100+LEN(TRIM(CITY))", 'N', 12),
            Tag("CITYNAME", "PADR(LOWER(CITY),10)+SUBSTR(NAME,1,5)", 'C', 15),
            Tag("QUALIFIED", "people->NAME + \"|\" + People.CITY", 'C', 23)};
  }

  TempFolder dir;
  std::unique_ptr<TDBFDBase> table;
  TFieldNames names;
};

TEST_F(KeyExpressionsPeople, EveryMdxTagEvaluatesOverEveryRecord) {
  const auto tags = ReadTags(dir.File("PEOPLE.MDX"));
  ASSERT_EQ(tags.size(), Tags().size());
  for (size_t i = 0; i < tags.size(); ++i) {
    EXPECT_EQ(tags[i].Name, Tags()[i].Name);
    EXPECT_EQ(tags[i].KeyExpression, Tags()[i].KeyExpression);
    EXPECT_EQ(tags[i].KeyType, Tags()[i].KeyType);
  }
  std::map<std::string, TEvaluation> byTag;
  for (const auto& tag : tags) {
    byTag[tag.Name] = EvaluateOverTable(*table, names, tag.KeyExpression,
                                        KindOfKeyType(tag.KeyType), "PEOPLE " + tag.Name, "PEOPLE");
  }
  const TEvaluation& nb = byTag["NAMEBIRTH"];
  EXPECT_EQ(nb.Records, 4);
  EXPECT_EQ(nb.Deleted, 1);
  ASSERT_EQ(nb.Keys.size(), 4u);
  // Field text reaches the calculator without its trailing blanks, so the parts of a
  // concatenated key are not padded to their field widths.
  EXPECT_EQ(VarToStr(nb.Keys.at(1)).substr(0, 3), "ANN");
  EXPECT_TRUE(VarToStr(nb.Keys.at(1)).ends_with("19900517"));
  EXPECT_TRUE(VarToStr(nb.Keys.at(3)).ends_with("20240229"));  // the deleted record too
  EXPECT_TRUE(nb.Keys.at(2).IsNull() || VarToStr(nb.Keys.at(2)).starts_with("BOB SMITH"));
  EXPECT_EQ(VarToStr(byTag["QTYTEXT"].Keys.at(1)), "     12.50");
  EXPECT_EQ(VarToStr(byTag["ACTIVENAME"].Keys.at(1)), "Ann");
  EXPECT_EQ(VarToStr(byTag["ACTIVENAME"].Keys.at(2)), "   ");
  EXPECT_EQ(byTag["QTYNUM"].Keys.at(1).AsDouble(), 1254.0);
  EXPECT_EQ(VarToStr(byTag["CITYNAME"].Keys.at(4)), "linz      ");
  EXPECT_EQ(VarToStr(byTag["QUALIFIED"].Keys.at(1)), "Ann|Oslo");
}

// The MDX reader refuses damaged files by name and never reads outside them.
TEST_F(KeyExpressionsPeople, DamagedMdxIsRefusedNotOverread) {
  const std::vector<uint8_t> good = MakeMdx(Tags());
  for (size_t n = 0; n < good.size(); n += 37) {
    try {
      ReadMdxTags(std::vector<uint8_t>(good.begin(), good.begin() + static_cast<long>(n)));
    } catch (const std::runtime_error&) {
    }
  }
  for (size_t at : {size_t{25}, size_t{26}, size_t{28}, size_t{29}, size_t{544}, size_t{547},
                    size_t{576}, size_t{579}, size_t{2048 + 24}}) {
    for (uint8_t value : {uint8_t(0x00), uint8_t(0xFF), uint8_t(0x2B)}) {
      std::vector<uint8_t> bad = good;
      bad[at] = value;
      try {
        ReadMdxTags(bad);
      } catch (const std::runtime_error&) {
      }
    }
  }
  std::vector<uint8_t> bad = good;
  bad[544 + 1] = 0x40;  // the first tag's header page far beyond the end
  try {
    ReadMdxTags(bad);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("MDX tag header of NAMEBIRTH"), std::string::npos)
        << e.what();
  }
  bad = good;
  bad[26] = 40;
  EXPECT_THROW(ReadMdxTags(bad), std::runtime_error);
  bad = good;
  bad[28] = 49;
  EXPECT_THROW(ReadMdxTags(bad), std::runtime_error);
}

// Bad expressions fail with a message that names what is wrong, at parse, resolve or
// evaluation time, over a real record.
TEST_F(KeyExpressionsPeople, BadExpressionsNameTheFault) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::string deep = std::string(200, '(') + "NAME" + std::string(200, ')');
  const std::string deepCalls = [] {
    std::string s;
    for (int i = 0; i < 200; ++i) s += "UPPER(";
    s += "NAME";
    for (int i = 0; i < 200; ++i) s += ")";
    return s;
  }();
  std::string notChain;
  for (int i = 0; i < 3000; ++i) notChain += ".NOT. ";
  notChain += "ACTIVE";
  std::string longChain = "QTY";
  for (int i = 0; i < 5000; ++i) longChain += "+QTY";
  const std::vector<Case> cases = {
      {"FOO(NAME)", "Unknown function FOO"},
      {"UPPER(NAME, 2)", "Invalid arguments for function UPPER"},
      {"SUBSTR()", "Invalid arguments for function SUBSTR"},
      {"UPPER(QTY)", "Invalid arguments for function UPPER"},
      {"IIF(ACTIVE, NAME)", "Invalid arguments for function IIF"},
      {"UPPER(NAME))", "Unexpected token )"},
      {"NAME)", "Unexpected token )"},
      {"NAME + )", "Unexpected token )"},
      {"UPPER(NAME)(", "Unexpected token ("},
      {"NAME CITY", "Unexpected token CITY"},
      {"NAME,CITY", "Unexpected token ,"},
      {"'abc", "Unexpected end of expression"},
      {"NAME \x01 CITY", "unknown symbol"},
      {"\xff\xfe", "Field \xff\xfe not found"},
      {"", "Index expression is empty"},
      {"NOSUCH", "Field NOSUCH not found"},
      {"UPPER(NAME) + DTOS(BIRTHDAY)", "Field BIRTHDAY not found"},
      {"OTHER->NAME", "Field OTHER->NAME not found"},
      {"{^2024-13-45}", "Invalid date constant"},
      {"NAME * 2", "Invalid arguments for multiplication"},
      {"REPLICATE('x', 2000000000)", "Result of function REPLICATE is too long"},
      {deep, "Expression is too complex"},
      {deepCalls, "Expression is too complex"},
      {longChain, "Expression is too complex"},
      {std::string(3000, '-') + "QTY", "Expression is too complex"},
      {notChain, "Expression is too complex"},
  };
  TDBFExpressionCalculator calculator;
  for (const auto& c : cases) {
    std::string message;
    try {
      auto tree = Compile(c.text, names);
      table->First();
      ASSERT_TRUE(table->ReadRecord());
      calculator.Calculate(table.get(), *tree, nullptr, -1, names.Reader());
    } catch (const Exception& e) {
      message = e.Message;
    }
    EXPECT_NE(message.find(c.message), std::string::npos)
        << c.text.substr(0, 60) << " gave \"" << message << "\"";
  }
}

// A missing ')' is closed by the end of the text: the expression evaluates as if it were there.
TEST_F(KeyExpressionsPeople, MissingClosingBracketEndsAtTheEndOfTheText) {
  TDBFExpressionCalculator calculator;
  table->First();
  ASSERT_TRUE(table->ReadRecord());
  for (const auto& [text, expected] : std::vector<std::pair<std::string, std::string>>{
           {"UPPER(NAME", "ANN"}, {"(NAME + CITY", "AnnOslo"}, {"LEFT(UPPER(CITY), 2", "OS"}}) {
    auto tree = Compile(text, names);
    EXPECT_EQ(
        VarToStr(calculator.Calculate(table.get(), *tree, nullptr, -1, names.Reader()).Result),
        expected)
        << text;
  }
}

// Garbage never crashes: every prefix of the tags' expressions and every single-character
// replacement by a troublesome byte either evaluates or raises the library's exception.
TEST_F(KeyExpressionsPeople, GarbageEitherEvaluatesOrRaises) {
  static constexpr char kTroublesome[] = "()\"'.,+-*/<>=#!{^}[]\0\xff\x01 ;:";
  const std::string troublesome(kTroublesome, sizeof kTroublesome - 1);
  TDBFExpressionCalculator calculator;
  table->First();
  ASSERT_TRUE(table->ReadRecord());
  auto exercise = [&](const std::string& text) {
    try {
      auto tree = TDBFExpressionParserExt::Parse(text);
      if (!tree) return;
      TDBFExpressionParserExt::ResolveFields(*tree, names.Lookup(), "PEOPLE");
      TDBFExpressionNormalizer normalizer;
      tree = normalizer.Visit(std::move(tree));
      calculator.Calculate(table.get(), *tree, nullptr, -1, names.Reader());
    } catch (const Exception& e) {
      EXPECT_FALSE(e.Message.empty()) << text;
    }
  };
  for (const auto& tag : Tags()) {
    const std::string& text = tag.KeyExpression;
    for (size_t n = 0; n <= text.size(); ++n) exercise(text.substr(0, n));
    for (size_t at = 0; at < text.size(); ++at) {
      for (char ch : troublesome) {
        std::string bad = text;
        bad[at] = ch;
        exercise(bad);
      }
    }
  }
  for (const char* raw : {"\xff\xfe\xfd", "\"unterminated", "'", "{^", "{", ".AND.", ".NOT.",
                          "1e999999", "99999999999999999999999999999999", "--------NAME"})
    exercise(raw);
}

// Compound keys with a blank or NULL part --------------------------------------------------------

struct TCompoundIndex {
  const char* Name;
  TDBFFormat Format;
  const char* IndexFile;
};

// The tags as the independent readers list them (CompoundEntry lines in tag order) and as the
// engine walks them (the record numbers alone, under "<tag> (travo)").
std::map<std::string, std::vector<std::string>> ListedCompoundEntries(const TCompoundIndex& c,
                                                                    TDBFDBase& table,
                                                                    const std::string& indexFile,
                                                                    bool xbase) {
  std::map<std::string, std::vector<std::string>> out;
  TDBFIndexFile& index = *table.GetIndexFile();
  for (int32_t tag = 0; tag < index.GetTagCount(); ++tag) {
    std::vector<int32_t> records;
    TIndexPath first = index.FirstEntry(tag);
    TIndexPath last = index.LastEntry(tag);
    index.CollectRecNos(first.Leaf(), last.Leaf(), tag, records);
    for (int32_t r : records) out[index.GetTagName(tag) + " (travo)"].push_back(std::to_string(r));
  }
  if (c.Format != dfdBaseIV) {
    const std::vector<uint8_t> bytes = ReadFileBytes(indexFile);
    for (const IndexTagInfo& tag : ReadCdxTags(bytes))
      for (const auto& [key, recNo] : ReadCdxTreeKeys(bytes, tag.Root, tag.KeyLength))
        out[tag.Name + " (tree reader)"].push_back(testing::CompoundEntry(recNo, key, false));
  }
  if (!xbase) return out;
  if (c.Format == dfdBaseIV) {
    for (const std::string& line : testing::XBaseMdxKeys(indexFile)) {
      const auto cell = testing::SplitTabs(line);
      if (cell.size() != 3) {
        ADD_FAILURE() << line;
        continue;
      }
      std::string hex = cell[2];
      for (char& ch : hex) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      out[cell[0] + " (XBase::Index)"].push_back(cell[1] + " " + hex);
    }
  } else {
    for (const auto& tag : testing::CompoundTags())
      out[tag.Name + " (XBase::Index)"] = testing::XBaseCdxKeys(indexFile, tag.Name);
  }
  return out;
}

// Five ordinary statements (inserts with one part blank or NULL, a delete, an update of the other
// part) on a FoxPro 2 table with a CDX and a dBase IV table with an MDX, both as another program
// wrote them: every tag holds the keys other programs build, in their order, as the engine, the
// tree reader and XBase::Index read it; the files open again, REINDEX builds the same keys, and
// inside a transaction a delete and its rollback work and give back every byte.
TEST(KeyExpressionsCompound, BlankAndNullPartsKeepTheirWidthThroughEveryWrite) {
  const bool xbase = testing::ToolRuns(testing::XBaseIndex(), "its listings not compared");
  for (const TCompoundIndex& c : {TCompoundIndex{"FoxPro 2 CDX", dfFoxPro2, "PEOPLE.CDX"},
                                  TCompoundIndex{"dBase IV MDX", dfdBaseIV, "PEOPLE.MDX"}}) {
    SCOPED_TRACE(c.Name);
    TempFolder dir;
    testing::WriteCompoundTable(dir.File("PEOPLE.DBF"));
    std::vector<IndexTagInfo> mdxTags;
    for (const auto& tag : testing::CompoundTags())
      mdxTags.push_back(Tag(tag.Name, tag.Expression, 'C', tag.KeyLength));
    WriteFileBytes(dir.File(c.IndexFile),
                   c.Format == dfdBaseIV
                       ? MakeMdx(mdxTags, testing::CompoundKeys(dir.File("PEOPLE.DBF")))
                       : testing::CompoundCdx(dir.File("PEOPLE.DBF")));
    auto open = [&] {
      return OpenedTable(TDBFDBase::GetDBFClass(c.Format)(dir.Path(), "PEOPLE", c.Format), false);
    };
    auto t = open();
    auto row = [](TVirtualValue last, TVirtualValue first, TVirtualValue qty, TVirtualValue born) {
      TVirtualValues v(4);
      v[0] = std::move(last);
      v[1] = std::move(first);
      v[2] = std::move(qty);
      v[3] = std::move(born);
      return v;
    };
    using testing::Int;
    using testing::Null;
    using testing::Text;
    // The files as the other program left them are in order.
    auto check = [&](const std::string& when) {
      SCOPED_TRACE(when);
      const auto expected =
          testing::ExpectedCompoundEntries(dir.File("PEOPLE.DBF"), c.Format == dfdBaseIV);
      for (const auto& [tag, lines] : ListedCompoundEntries(c, *t, dir.File(c.IndexFile), xbase)) {
        std::vector<std::string> want = expected.at(tag.substr(0, tag.find(' ')));
        if (tag.ends_with("(travo)"))
          for (std::string& line : want) line.resize(line.find(' '));
        EXPECT_EQ(lines, want) << tag;
      }
    };
    check("as written by the other program");
    // Five ordinary statements: inserts with one part blank or NULL, a delete, an update of the
    // other part of a record whose first name is blank.
    TVirtualValues v = row(Text("JONES"), Text(""), Int(3), Null());
    t->AppendRecord(v);
    v = row(Null(), Text("ANN"), Null(), Text("2024-01-31"));
    t->AppendRecord(v);
    v = row(Text("LEE"), Null(), Int(12), Text("1999-12-31"));
    t->AppendRecord(v);
    t->SetRecNo(1);
    t->SetDeleted(true);
    t->SetRecNo(0);
    v = row(Text("SMITH"), Text("JOHN"), Null(), Null());
    t->UpdateRecord(v);

    check("after the statements");
    // The files open again (the open-time check finds every tag in order) and REINDEX builds the
    // same keys.
    t.reset();
    t = open();
    check("reopened");
    t->Reindex();
    check("reindexed");

    // Inside a transaction a delete (of JONES, whose first name is blank) and its rollback work
    // and give every byte back.
    const auto table = ReadFileBytes(dir.File("PEOPLE.DBF"));
    const auto index = ReadFileBytes(dir.File(c.IndexFile));
    t->ClearUndoLog();
    t->SetInTransaction(true);
    t->SetRecNo(2);
    ASSERT_EQ(MessageOf([&] { t->SetDeleted(true); }), "");
    ASSERT_EQ(MessageOf([&] { t->RollbackUndoLog(); }), "");
    t->ClearUndoLog();
    t->SetInTransaction(false);
    EXPECT_TRUE(ReadFileBytes(dir.File("PEOPLE.DBF")) == table);
    EXPECT_TRUE(ReadFileBytes(dir.File(c.IndexFile)) == index);
    check("rolled back");
  }
}

}  // namespace
}  // namespace travo

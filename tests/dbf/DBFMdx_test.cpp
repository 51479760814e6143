// The MDX production index: file layout, numeric keys, tree operations, the table's upkeep of
// its tags through appends, updates, deletes and rollbacks, damaged files, and a second reader
// (Perl's XBase::Index) that must list the same keys in the same order.
#include "dbf/DBFMdx.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "dbf/DBFConsts.h"
#include "dbf/DBFDBase.h"
#include "dbf/DBFDBaseIV.h"
#include "dbf/DBFParser.h"
#include "platform/Endian.h"
#include "platform/Exceptions.h"
#include "platform/SysUtils.h"
#include "tests/ExternalTools.h"
#include "tests/dbf/DbfBuilder.h"
#include "tests/dbf/DbfTestFiles.h"
#include "tests/dbf/IndexTagReader.h"
#include "tests/dbf/MdxBuilder.h"

namespace travo {
namespace {

namespace fs = std::filesystem;
using testing::Column;
using testing::DbfBuilder;
using testing::Dbl;
using testing::Int;
using testing::Members;
using testing::MessageOf;
using testing::Null;
using testing::ReadFileBytes;
using testing::TempFolder;
using testing::Text;
using testing::WriteFileBytes;

// The refusal of a unique tag: its fixed text, then the table, the tag and the value taken.
std::string Duplicate(const std::string& table, const std::string& tag, const std::string& value) {
  return "Attemp to insert duplicate values to a unique index: table \"" + table + "\", tag \"" +
         tag + "\", value " + value;
}

std::string Hex(const uint8_t* p, size_t n) {
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s.push_back(digits[p[i] >> 4]);
    s.push_back(digits[p[i] & 15]);
  }
  return s;
}
std::string Hex(const TBytes& b) { return Hex(b.data(), b.size()); }

std::unique_ptr<TDBFDBase> NewTable(TDBFFormat format, const std::string& folder,
                                    const std::string& name) {
  return TDBFDBase::GetDBFClass(format)(folder, name, format);
}

TMDXFile& Mdx(TDBFDBase& t) {
  auto* mdx = dynamic_cast<TMDXFile*>(t.GetIndexFile());
  if (mdx == nullptr) throw std::runtime_error("the table has no MDX file open");
  return *mdx;
}

// A dBase IV (or VII) table PEOPLE with ID N(8) as its primary key (a unique tag named PK) and
// plain tags on NAME C(nameLength) and BORN D; in `codePage` where one is given.
std::unique_ptr<TDBFDBase> PeopleTable(const std::string& folder, TDBFFormat format,
                                       int nameLength = 40,
                                       std::optional<TDBFCodePage> codePage = std::nullopt) {
  auto t = NewTable(format, folder, "people");
  if (codePage) t->CodePage = *codePage;
  TConstraintInfo pk;
  pk.Kind = ctPrimaryKey;
  pk.Name = "pk";
  pk.Columns = {TIndexColumnInfo{0, 0}};
  auto m = Members({Column("ID", "NUMERIC", 8), Column("NAME", "CHAR", nameLength),
                    Column("BORN", "DATE")},
                   {pk});
  t->CreateTable(folder, "people", m);
  Mdx(*t).AddTag(1, "NAME", "NAME");
  Mdx(*t).AddTag(2, "BORN", "BORN");
  return t;
}

TVirtualValues Person(int64_t id, const std::string& name, const std::string& born) {
  TVirtualValues row(3);
  row[0] = Int(id);
  row[1] = Text(name);
  row[2] = born.empty() ? Null() : Text(born);
  return row;
}

Variant ReadValueOf(TDBFDBase& t, int field) {
  Variant v;
  t.ReadFieldValue(v, field);
  return v;
}

void Append(TDBFDBase& t, TVirtualValues row) {
  t.AppendRecord(row);
}

// The key a tag holds for the current record, built by the table from the field's own value.
TBytes RecordKey(TDBFDBase& t, int tag) {
  TBytes key;
  t.BuildIndexKey(key, TVirtualValue(), -1, tag);
  return key;
}

// The key of a value standing for a field, as a search builds it.
TBytes ValueKey(TDBFDBase& t, int tag, int field, const TVirtualValue& value) {
  TBytes key;
  t.BuildIndexKey(key, value, field, tag);
  return key;
}

// The record numbers of a tag in tag order.
std::vector<int32_t> TagRecords(TDBFIndexFile& index, int tag) {
  std::vector<int32_t> list;
  TIndexPath first = index.FirstEntry(tag);
  TIndexPath last = index.LastEntry(tag);
  index.CollectRecNos(first.Leaf(), last.Leaf(), tag, list);
  return list;
}

// Every tag holds exactly one key per record (deleted records keep theirs until PACK), in tag
// order, each the key rebuilt from its record, and a seek on that key finds the record. Returns, per tag, the (record, key) pairs in
// tag order for the second reader.
std::vector<std::vector<std::pair<int32_t, std::string>>> CheckTags(TDBFDBase& t) {
  std::vector<std::vector<std::pair<int32_t, std::string>>> all;
  TMDXFile& mdx = Mdx(t);
  std::map<int32_t, std::vector<TBytes>> keys;  // record -> key per tag
  for (t.First(); !t.Eof(); t.Next()) {
    if (!t.ReadRecord()) break;
    for (int tag = 0; tag < mdx.GetTagCount(); ++tag)
      keys[static_cast<int32_t>(t.GetRecNo() + 1)].push_back(RecordKey(t, tag));
  }
  for (int tag = 0; tag < mdx.GetTagCount(); ++tag) {
    SCOPED_TRACE("tag " + mdx.GetTagName(tag));
    std::vector<int32_t> records = TagRecords(mdx, tag);
    std::vector<int32_t> sorted = records;
    std::sort(sorted.begin(), sorted.end());
    std::vector<int32_t> present;
    for (const auto& [rec, k] : keys) present.push_back(rec);
    EXPECT_EQ(sorted, present);
    const int32_t length = mdx.GetTagKeyLength(tag);
    const char type = static_cast<char>(mdx.TagHeaders[tag].Bytes[9]);
    std::vector<std::pair<int32_t, std::string>> listed;
    for (size_t i = 0; i < records.size(); ++i) {
      auto it = keys.find(records[i]);
      if (it == keys.end()) continue;
      const TBytes& key = it->second[tag];
      listed.emplace_back(records[i], Hex(key));
      if (i > 0 && keys.count(records[i - 1])) {
        const TBytes& before = keys[records[i - 1]][tag];
        int c = mdx.CompareKeys(before.data(), key.data(), type, length);
        if (mdx.IsTagDescending(tag)) c = -c;
        EXPECT_LE(c, 0) << "records " << records[i - 1] << " and " << records[i];
      }
    }
    // Each record is found by a seek on its own key.
    for (const auto& [rec, k] : keys) {
      bool found = false;
      TIndexPath seek = mdx.SeekKey(tag, k[tag], found);
      EXPECT_TRUE(found) << "record " << rec << " key " << Hex(k[tag]);
      if (!found) continue;
      TIndexPath end = mdx.SkipEqualKeys(seek.Leaf(), tag, k[tag], found);
      std::vector<int32_t> holders;
      mdx.CollectRecNos(seek.Leaf(), end.Leaf(), tag, holders);
      EXPECT_NE(std::find(holders.begin(), holders.end(), rec), holders.end()) << "record " << rec;
    }
    all.push_back(std::move(listed));
  }
  return all;
}

// The second reader: Perl's XBase::Index lists the tags of an MDX file. Whether it runs: see
// tests/ExternalTools.h (under CI one that cannot fails the test).
std::string XBaseScript() {
  return std::string(TRAVO_FIXTURES_DIR) + "/../tools/xbase_mdx_keys.pl";
}

bool XBaseAvailable() { return testing::ToolRuns(testing::XBaseIndex(), "keys not compared"); }

// Per tag name: (record, hex key) in the order the reader walks the tag.
std::map<std::string, std::vector<std::pair<int32_t, std::string>>> XBaseWalk(
    const std::string& mdxFile) {
  std::map<std::string, std::vector<std::pair<int32_t, std::string>>> tags;
  const std::string command = "perl '" + XBaseScript() + "' '" + mdxFile + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot run perl");
  char line[4096];
  std::string output;
  while (fgets(line, sizeof line, pipe) != nullptr) {
    std::string s(line);
    output += s;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    // TAG <tab> RECNO <tab> HEXKEY
    const size_t a = s.find('\t'), b = s.find('\t', a + 1);
    if (a == std::string::npos || b == std::string::npos) continue;
    tags[s.substr(0, a)].emplace_back(std::stoi(s.substr(a + 1, b - a - 1)), s.substr(b + 1));
  }
  const int status = pclose(pipe);
  if (status != 0) throw std::runtime_error("xbase_mdx_keys.pl failed: " + output);
  return tags;
}

// The second reader agrees with travo's own walk, tag by tag.
void CheckWithXBase(TDBFDBase& t, const std::string& mdxFile) {
  if (!XBaseAvailable()) return;
  const auto ours = CheckTags(t);
  const auto theirs = XBaseWalk(mdxFile);
  TMDXFile& mdx = Mdx(t);
  ASSERT_EQ(theirs.size(), static_cast<size_t>(mdx.GetTagCount()));
  for (int tag = 0; tag < mdx.GetTagCount(); ++tag) {
    SCOPED_TRACE("tag " + mdx.GetTagName(tag));
    auto it = theirs.find(mdx.GetTagName(tag));
    ASSERT_NE(it, theirs.end());
    EXPECT_EQ(it->second, ours[tag]);
  }
}

// ------------------------------------------------------------------------------------------------

TEST(DBFMdxFile, NewFileLayoutOfBothVersions) {
  struct Case {
    TDBFFormat format;
    uint8_t version, entryLength;
    size_t entryAt;
    uint32_t headerPage, rootPage;
    size_t fileLength;
  } cases[] = {{dfdBaseIV, 2, 32, 544, 4, 6, 4096}, {dfdBaseVII, 3, 43, 555, 6, 8, 5120}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.version));
    TempFolder dir;
    auto t = NewTable(c.format, dir.Path(), "named");
    TConstraintInfo pk;
    pk.Kind = ctPrimaryKey;
    pk.Name = "name";
    pk.Columns = {TIndexColumnInfo{0, 0}};
    auto members = Members({Column("NAME", "CHAR", 10)}, {pk});
    t->CreateTable(dir.Path(), "named", members);
    t.reset();
    const auto f = ReadFileBytes(dir.File("named.mdx"));
    ASSERT_EQ(f.size(), c.fileLength);
    EXPECT_EQ(f[0], c.version);
    EXPECT_EQ(LoadLE16(f.data() + 20), 2);
    EXPECT_EQ(LoadLE16(f.data() + 22), 1024);
    EXPECT_EQ(f[24], 1);
    EXPECT_EQ(f[25], 48);
    EXPECT_EQ(f[26], c.entryLength);
    EXPECT_EQ(LoadLE16(f.data() + 28), 1);
    EXPECT_EQ(LoadLE32(f.data() + 32), c.rootPage + 2);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(f.data() + 4)), "named");
    EXPECT_EQ(f[512 + (c.version == 3 ? 39 : 17)], 1);
    EXPECT_EQ(LoadLE32(f.data() + c.entryAt), c.headerPage);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(f.data() + c.entryAt + 4)), "NAME");
    EXPECT_EQ(f[c.entryAt + (c.version == 3 ? 42 : 20)], 'C');
    const uint8_t* h = f.data() + c.headerPage * 512;
    EXPECT_EQ(LoadLE32(h), c.rootPage);
    EXPECT_EQ(LoadLE32(h + 4), 2u);
    EXPECT_EQ(h[8], 0x50);  // a field key, unique: the primary key
    EXPECT_EQ(h[9], 'C');
    EXPECT_EQ(LoadLE16(h + 12), 10);
    EXPECT_EQ(LoadLE16(h + 14), (1024 - 12) / 14);
    EXPECT_EQ(LoadLE16(h + 18), 14);
    EXPECT_EQ(h[20], 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(h + 24)), "NAME");
    EXPECT_EQ(LoadLE32(h + 248), c.rootPage);
    EXPECT_EQ(LoadLE32(h + 252), c.rootPage);
    int year = 0, month = 0, day = 0;
    DecodeDate(Date(), year, month, day);
    EXPECT_EQ(h[257], year - 1900);
    EXPECT_TRUE(
        std::all_of(f.begin() + c.rootPage * 512, f.end(), [](uint8_t b) { return b == 0; }));
  }
}

TEST(DBFMdxFile, NumericKeysAreDecimalDigitsComparedAsNumbers) {
  struct Case {
    const char* text;
    const char* hex;  // the first four bytes
  } cases[] = {{"123", "370D1230"}, {"-5", "35855000"},  {"0.5", "34055000"},
               {"12.5", "360D1250"}, {"-7", "35857000"}, {"00120.50", "37111205"},
               {"0", "34010000"},    {"-0.0", "34010000"}, {"1.25e2", "370D1250"}};
  uint8_t key[12];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TMDXFile::NumberTextToKey(c.text, key);
    EXPECT_EQ(Hex(key, 4), c.hex);
    EXPECT_TRUE(std::all_of(key + 6, key + 12, [](uint8_t b) { return b == 0; }));
  }
  TMDXFile::IntegerToKey(123, key);
  EXPECT_EQ(Hex(key, 4), "370D1230");
  // A whole number gives the key of its digits, to the last of nineteen and both extremes.
  for (const int64_t value :
       {int64_t{0}, int64_t{1}, int64_t{-1}, int64_t{10}, int64_t{-500}, int64_t{1000000},
        int64_t{99999}, int64_t{123456789012345678}, int64_t{-123456789012345678},
        std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()}) {
    SCOPED_TRACE(value);
    uint8_t fromText[12];
    TMDXFile::NumberTextToKey(std::to_string(value), fromText);
    TMDXFile::IntegerToKey(value, key);
    EXPECT_EQ(Hex(key, 12), Hex(fromText, 12));
  }
  // Doubles take their shortest digits: 0.1 is one digit, as other writers store it.
  TMDXFile::DoubleToKey(0.1, key);
  EXPECT_EQ(Hex(key, 4), "34051000");
  TMDXFile::DoubleToKey(-0.0, key);
  EXPECT_EQ(Hex(key, 2), "3401");
  EXPECT_THROW(TMDXFile::NumberTextToKey("12x", key), EConvertError);
  EXPECT_THROW(TMDXFile::NumberTextToKey("", key), EConvertError);

  // The decimal record and back.
  TMDXFile::NumberTextToKey("-12.5", key);
  TBcd bcd = TMDXFile::KeyToBCD(key);
  EXPECT_EQ(bcd.Precision, 3);
  EXPECT_EQ(bcd.Places(), 1);
  EXPECT_TRUE(bcd.IsNegative());
  uint8_t back[12];
  TMDXFile::BCDToKey(bcd, back);
  EXPECT_EQ(Hex(back, 12), Hex(key, 12));

  // Order: as numbers, whatever the digit counts.
  TempFolder dir;
  auto t = PeopleTable(dir.Path(), dfdBaseIV);
  const char* ordered[] = {"-1000", "-12.5", "-0.05", "0", "0.005", "0.05", "0.5",
                           "12.25", "12.5",  "13",    "120", "1e3"};
  for (size_t i = 0; i + 1 < std::size(ordered); ++i) {
    uint8_t a[12], b[12];
    TMDXFile::NumberTextToKey(ordered[i], a);
    TMDXFile::NumberTextToKey(ordered[i + 1], b);
    EXPECT_EQ(Mdx(*t).CompareKeys(a, b, 'N', 12), -1) << ordered[i] << " < " << ordered[i + 1];
    EXPECT_EQ(Mdx(*t).CompareKeys(b, a, 'N', 12), 1);
    EXPECT_EQ(Mdx(*t).CompareKeys(a, a, 'N', 12), 0);
  }
  // 120 with fewer digits stored is still 120.
  uint8_t x[12] = {0x37, 0x09, 0x12}, y[12];
  TMDXFile::NumberTextToKey("120", y);
  EXPECT_EQ(Mdx(*t).CompareKeys(x, y, 'N', 12), 0);
}

// A rebuild takes the key of a tag on a field alone from the field (BuildFieldIndexKey): the
// same bytes as the tag's expression gives, for text cut or padded, ASCII or not, in the
// table's code page or in UTF-8, and for the number and date tags beside it.
TEST(DBFMdxFile, FieldKeysOfARebuildAreTheExpressionKeys) {
  for (const bool ansi : {false, true}) {
    for (const int nameLength : {4, 8}) {
      SCOPED_TRACE(std::string(ansi ? "1252 " : "UTF-8 ") + std::to_string(nameLength));
      TempFolder dir;
      auto t = PeopleTable(dir.Path(), dfdBaseIV, nameLength,
                           ansi ? std::optional(dpWindowsANSILatin1) : std::nullopt);
      const char* names[] = {"Ann", "", "Müller", "Abcdefgh", "a b", "ü"};
      for (size_t i = 0; i < std::size(names); ++i)
        Append(*t, Person(static_cast<int64_t>(i) * 37 - 50, names[i], i % 2 ? "" : "1999-12-31"));
      auto& iv = dynamic_cast<TDBFDBaseIV&>(*t);
      const int fields[] = {0, 1, 2};
      for (int64_t r = 0; r < static_cast<int64_t>(std::size(names)); ++r) {
        t->SetRecNo(r);
        ASSERT_TRUE(t->ReadRecord());
        for (const int tag : {0, 1, 2}) {
          SCOPED_TRACE(std::string(names[r]) + " tag " + std::to_string(tag));
          TBytes key;
          Variant value;
          iv.BuildFieldIndexKey(key, value, fields[tag], tag);
          EXPECT_EQ(Hex(key), Hex(RecordKey(*t, tag)));
        }
      }
    }
  }
}

TEST(DBFMdxFile, KeyBuildersOfTheTables) {
  TempFolder dir;
  auto t = PeopleTable(dir.Path(), dfdBaseIV, 6);
  Append(*t, Person(-5, "Müller", "2000-01-01"));
  t->SetRecNo(0);
  ASSERT_TRUE(t->ReadRecord());
  EXPECT_EQ(Hex(RecordKey(*t, 0)), "358550000000000000000000");
  // A date is its Julian day as a little-endian double.
  const double julian = 2451545.0;
  uint8_t expected[8];
  std::memcpy(expected, &julian, 8);
  EXPECT_EQ(Hex(RecordKey(*t, 2)), Hex(expected, 8));
  // Text is blank-padded, cut at the key length; a value standing for the field gives the
  // record's key, as the provider's searches build it.
  EXPECT_EQ(RecordKey(*t, 1).size(), 6u);
  EXPECT_EQ(ValueKey(*t, 1, 1, Text("Müller")), RecordKey(*t, 1));
  EXPECT_EQ(ValueKey(*t, 0, 0, Int(-5)), RecordKey(*t, 0));
  EXPECT_EQ(ValueKey(*t, 0, 0, Dbl(-5.0)), RecordKey(*t, 0));
  EXPECT_EQ(ValueKey(*t, 0, 0, Text(" -5 ")), RecordKey(*t, 0));
  EXPECT_EQ(ValueKey(*t, 2, 2, Text("20000101")), RecordKey(*t, 2));
  // A null date leaves zeros; a null number is the zero record.
  Append(*t, Person(0, "", ""));
  t->SetRecNo(1);
  ASSERT_TRUE(t->ReadRecord());
  EXPECT_EQ(Hex(RecordKey(*t, 2)), "0000000000000000");
  EXPECT_EQ(Hex(RecordKey(*t, 1)), "202020202020");

  // In the table's code page: Müller is 6 bytes in 1252 and is found by its key.
  TempFolder dir2;
  auto w = NewTable(dfdBaseIV, dir2.Path(), "cp");
  w->CodePage = dpWindowsANSILatin1;
  TConstraintInfo pk;
  pk.Kind = ctPrimaryKey;
  pk.Name = "name";
  pk.Columns = {TIndexColumnInfo{0, 0}};
  auto members = Members({Column("NAME", "CHAR", 8)}, {pk});
  w->CreateTable(dir2.Path(), "cp", members);
  TVirtualValues row(1);
  row[0] = Text("Müller");
  w->AppendRecord(row);
  w->SetRecNo(0);
  ASSERT_TRUE(w->ReadRecord());
  EXPECT_EQ(Hex(RecordKey(*w, 0)), Hex(reinterpret_cast<const uint8_t*>("M\xFCller  "), 8));
  EXPECT_EQ(TagRecords(Mdx(*w), 0), std::vector<int32_t>{1});

  // dBase VII keys: the autoincrement and integer fields as sortable integers, doubles.
  TempFolder dir3;
  auto s = NewTable(dfdBaseVII, dir3.Path(), "seven");
  TConstraintInfo pk7;
  pk7.Kind = ctPrimaryKey;
  pk7.Name = "id";
  pk7.Columns = {TIndexColumnInfo{0, 0}};
  auto members7 = Members({Column("ID", "AUTOINC", -1, -1, true), Column("X", "DOUBLE"),
                           Column("TS", "TIMESTAMP")},
                          {pk7});
  s->CreateTable(dir3.Path(), "seven", members7);
  Mdx(*s).AddTag(1, "X", "X");
  Mdx(*s).AddTag(2, "TS", "TS");
  EXPECT_EQ(Mdx(*s).GetTagKeyType(0), '+');
  EXPECT_EQ(Mdx(*s).GetTagKeyType(1), 'O');
  EXPECT_EQ(Mdx(*s).GetTagKeyType(2), '@');
  const double xs[] = {2.5, -1.0, 0.0, 1e10, -3.25};
  for (double x : xs) {
    TVirtualValues r(3);
    r[1] = Dbl(x);
    r[2] = Text("2020-02-20 20:20:20");
    s->AppendRecord(r);
  }
  CheckTags(*s);
  EXPECT_EQ(TagRecords(Mdx(*s), 1), (std::vector<int32_t>{5, 2, 3, 1, 4}));
  EXPECT_EQ(TagRecords(Mdx(*s), 0), (std::vector<int32_t>{1, 2, 3, 4, 5}));
}

TEST(DBFMdxFile, TagTableOperations) {
  TempFolder dir;
  auto t = PeopleTable(dir.Path(), dfdBaseIV);
  TMDXFile& mdx = Mdx(*t);
  ASSERT_EQ(mdx.GetTagCount(), 3);
  EXPECT_EQ(mdx.IndexOfTag("name"), 1);
  EXPECT_TRUE(mdx.IsTagUnique(0));
  // A tag added later is not unique because some other tag covers its field.
  EXPECT_FALSE(mdx.IsTagUnique(1));
  EXPECT_EQ(MessageOf([&] { mdx.AddTag(1, "NAME", "NAME"); }), "Index NAME already exists");
  // Names are kept as long as they are read back.
  mdx.AddTag(1, "ABCDEFGHIJK", "UPPER(NAME)");
  EXPECT_EQ(mdx.GetTagName(3), "ABCDEFGHIJ");
  std::vector<std::string> expressions;
  mdx.GetTagExpressions(expressions);
  EXPECT_EQ(expressions, (std::vector<std::string>{"BORN", "ID", "NAME", "UPPER(NAME)"}));
  mdx.DropTag("abcdefghijk");
  EXPECT_EQ(mdx.GetTagCount(), 3);
  EXPECT_EQ(MessageOf([&] { mdx.DropTag("nothing"); }), "Index nothing not found");
  // The tag table of a dBase IV file has room for 47 entries before the first header block;
  // the refused tag leaves the count as it was.
  for (int i = mdx.GetTagCount(); i < 47; ++i) mdx.AddTag(1, "T" + std::to_string(i), "NAME");
  EXPECT_EQ(MessageOf([&] { mdx.AddTag(1, "ONEMORE", "NAME"); }), "Too much indexes");
  EXPECT_EQ(mdx.GetTagCount(), 47);
  t.reset();
  EXPECT_EQ(LoadLE16(ReadFileBytes(dir.File("people.mdx")).data() + 28), 47);
  // The file reopens with every tag.
  auto r = NewTable(dfdBaseIV, dir.Path(), "people");
  r->Open();
  r->OpenFile(false, false);
  EXPECT_EQ(Mdx(*r).GetTagCount(), 47);
  EXPECT_TRUE(r->IsKeyField(0));
  // Emptying keeps the definitions and lays the tags out afresh.
  for (int i = 46; i >= 3; --i) Mdx(*r).DropTag("T" + std::to_string(i));
  Append(*r, Person(1, "Ann", "2001-02-03"));
  Mdx(*r).CreateFile();
  r.reset();
  const auto f = ReadFileBytes(dir.File("people.mdx"));
  EXPECT_EQ(f.size(), 8192u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(LoadLE32(f.data() + 512 + 32 * (i + 1)), 4u + 2 * i);
    EXPECT_EQ(LoadLE32(f.data() + (4 + 2 * i) * 512), 10u + 2 * i);
  }
  EXPECT_EQ(LoadLE32(f.data() + 32), 16u);
}

// An MDX built byte by byte, as another program would: one C tag over NAME, a root with two
// leaves, one of them emptied by deletes and its interior key left behind.
std::vector<uint8_t> HandMadeMdx(const std::vector<std::pair<std::string, uint32_t>>& left,
                                 const std::vector<std::pair<std::string, uint32_t>>& right,
                                 const std::string& separator) {
  const int keyLength = 10, r = keyLength + 4;
  std::vector<uint8_t> f(512 * 12, 0);
  f[0] = 2;
  f[1] = 120;
  std::memcpy(f.data() + 4, "HAND", 4);
  StoreLE16(f.data() + 20, 2);
  StoreLE16(f.data() + 22, 1024);
  f[24] = 1;
  f[25] = 48;
  f[26] = 32;
  StoreLE16(f.data() + 28, 1);
  StoreLE32(f.data() + 32, 12);
  uint8_t* e = f.data() + 544;
  StoreLE32(e, 4);
  std::memcpy(e + 4, "NAME", 4);
  e[15] = 0x10;
  e[19] = 2;
  e[20] = 'C';
  uint8_t* h = f.data() + 4 * 512;
  StoreLE32(h, 6);
  StoreLE32(h + 4, 6);
  h[8] = 0x10;
  h[9] = 'C';
  StoreLE16(h + 12, keyLength);
  StoreLE16(h + 14, (1024 - 12) / r);
  StoreLE16(h + 18, r);
  h[20] = 2;
  std::memcpy(h + 24, "NAME", 4);
  h[246] = 1;
  auto key = [&](uint8_t* at, const std::string& k) {
    std::memset(at, ' ', keyLength);
    std::memcpy(at, k.data(), std::min<size_t>(k.size(), keyLength));
  };
  // Root (page 6): (page 8, separator), final pointer page 10.
  uint8_t* root = f.data() + 6 * 512;
  StoreLE32(root, 1);
  StoreLE32(root + 8, 8);
  key(root + 12, separator);
  StoreLE32(root + 8 + r, 10);
  auto leaf = [&](int page, const std::vector<std::pair<std::string, uint32_t>>& entries) {
    uint8_t* p = f.data() + page * 512;
    StoreLE32(p, static_cast<uint32_t>(entries.size()));
    for (size_t i = 0; i < entries.size(); ++i) {
      StoreLE32(p + 8 + r * i, entries[i].second);
      key(p + 12 + r * i, entries[i].first);
    }
  };
  leaf(8, left);
  leaf(10, right);
  return f;
}

void WriteNameTable(const std::string& file, const std::vector<std::string>& names) {
  DbfBuilder b(0x03);
  b.Field("NAME", 'C', 10).Flags(0x01);
  for (const std::string& n : names) b.Record({n});
  b.Write(file);
}

TEST(DBFMdxFile, ReadsAnIndexBuiltByteByByte) {
  TempFolder dir;
  WriteNameTable(dir.File("hand.dbf"), {"Carl", "Ann", "Dora", "Bob", "Eve"});
  // The left leaf lost its keys; its interior key ("Bz") still bounds it.
  WriteFileBytes(dir.File("hand.mdx"),
                 HandMadeMdx({}, {{"Ann", 2}, {"Bob", 4}, {"Carl", 1}, {"Dora", 3}, {"Eve", 5}},
                             "Bz"));
  auto t = NewTable(dfdBaseIV, dir.Path(), "hand");
  t->Open();
  t->OpenFile(false, false);
  TMDXFile& mdx = Mdx(*t);
  ASSERT_EQ(mdx.GetTagCount(), 1);
  EXPECT_EQ(mdx.GetTagName(0), "NAME");
  EXPECT_TRUE(t->IsKeyField(0));
  EXPECT_EQ(TagRecords(mdx, 0), (std::vector<int32_t>{2, 4, 1, 3, 5}));
  // A seek that ends behind an emptied leaf goes on to the next one.
  TBytes ann = {'A', 'n', 'n', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
  bool found = false;
  TIndexPath p = mdx.SeekKey(0, ann, found);
  EXPECT_TRUE(found);
  EXPECT_EQ(p->Page, 10);
  EXPECT_EQ(p->Entry, 0);
  // Walking back from the first entry stops there, the path unchanged.
  EXPECT_FALSE(mdx.PriorEntry(p.Leaf(), 0));
  EXPECT_EQ(p->Page, 10);
  EXPECT_EQ(p->Entry, 0);
  TIndexPath last = mdx.LastEntry(0);
  EXPECT_FALSE(mdx.NextEntry(last.Leaf(), 0));
  EXPECT_EQ(last->Entry, 4);
  // A nil key stands for every entry.
  TIndexPath any = mdx.SeekKey(0, {}, found);
  EXPECT_TRUE(found);
  TIndexPath end = mdx.SkipEqualKeys(any.Leaf(), 0, {}, found);
  EXPECT_EQ(end->Entry, 4);
  CheckTags(*t);
  // Keeping it current: every record is found after changes.
  Append(*t, TVirtualValues{Text("Abe")});
  t->SetRecNo(0);
  TVirtualValues renamed = {Text("Zed")};
  t->UpdateRecord(renamed);
  t->SetRecNo(1);
  t->SetDeleted(true);
  CheckTags(*t);
  // The deleted record 2 keeps its key.
  EXPECT_EQ(TagRecords(mdx, 0), (std::vector<int32_t>{6, 2, 4, 3, 5, 1}));
}

TEST(DBFMdxTree, SplitsFillPagesAndKeepOrder) {
  TempFolder dir;
  auto t = PeopleTable(dir.Path(), dfdBaseIV, 10);
  TMDXFile& mdx = Mdx(*t);
  // NAME keys of 10 bytes: 72 a page. Ascending appends fill the root leaf, the 73rd starts a
  // page of its own under a new root.
  for (int i = 0; i < 73; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "N%04d", i);
    Append(*t, Person(i + 1, name, ""));
  }
  const int32_t root = mdx.GetTagRootPage(1);
  TBytes page;
  mdx.ReadPage(root, page);
  EXPECT_EQ(LoadLE32(page.data()), 1u);           // one key
  const int32_t left = static_cast<int32_t>(LoadLE32(page.data() + 8));
  const int32_t right = static_cast<int32_t>(LoadLE32(page.data() + 8 + 14));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(page.data() + 12), 5), "N0071");
  mdx.ReadPage(left, page);
  EXPECT_EQ(LoadLE32(page.data()), 72u);
  mdx.ReadPage(right, page);
  EXPECT_EQ(LoadLE32(page.data()), 1u);
  // The first key of a tag set bytes 20 and 246 of its header.
  EXPECT_EQ(mdx.TagHeaders[1].Bytes[20], 2);
  EXPECT_EQ(mdx.TagHeaders[1].Bytes[246], 1);
  // An insert into the middle of a full leaf keeps 37 entries on the old page.
  for (int i = 73; i < 72 + 71; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "N%04d", i);
    Append(*t, Person(i + 1, name, ""));
  }
  Append(*t, Person(1000, "N0000A", ""));
  mdx.ReadPage(left, page);
  EXPECT_EQ(LoadLE32(page.data()), 38u);  // 37 and the new key
  CheckTags(*t);
}

// The (key, record) pairs a tag's tree leads to from its root page, read from the file's bytes.
void MdxTreeKeys(const std::vector<uint8_t>& f, uint32_t page, uint32_t keyLength,
                 uint32_t recordLength, int depth, std::vector<std::pair<std::string, uint32_t>>& out) {
  ASSERT_LT(depth, 16);
  const size_t at = size_t{page} * 512;
  ASSERT_LE(at + 1024, f.size());
  const uint32_t n = LoadLE32(&f[at]);
  ASSERT_LE(12 + size_t{recordLength} * n, 1024u);
  auto pointer = [&](uint32_t i) { return LoadLE32(&f[at + 8 + size_t{recordLength} * i]); };
  if (pointer(n) == 0) {
    for (uint32_t i = 0; i < n; ++i)
      out.emplace_back(std::string(reinterpret_cast<const char*>(&f[at + 12 + size_t{recordLength} * i]),
                                   keyLength),
                       pointer(i));
    return;
  }
  for (uint32_t i = 0; i <= n; ++i) MdxTreeKeys(f, pointer(i), keyLength, recordLength, depth + 1, out);
}

// A stream that stops taking writes after a number of them, as a program killed part-way
// through a change leaves its file.
class TStopAfterWrites : public TStream {
 public:
  TStopAfterWrites(std::unique_ptr<TStream> inner, int writes)
      : Inner_(std::move(inner)), Left_(writes) {}
  int64_t Read(void* buffer, int64_t count) override { return Inner_->Read(buffer, count); }
  int64_t Write(const void* buffer, int64_t count) override {
    if (Left_-- <= 0) throw Exception("stopped");
    return Inner_->Write(buffer, count);
  }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override { return Inner_->Seek(offset, origin); }
  void SetSize(int64_t newSize) override { Inner_->SetSize(newSize); }
  int64_t Size() override { return Inner_->Size(); }
  bool Stopped() const { return Left_ < 0; }

 private:
  std::unique_ptr<TStream> Inner_;
  int Left_;
};

// A split writes the new page (after the headers that hand it out), the level above and only
// then the shortened page: whichever write a change stops before, every key the tag held is
// still reached from its root.
// Tags far larger than the block cache (blocks let go and their room taken by others all the
// time) are read and written exactly as with every block cached: the same file, the same keys.
TEST(DBFMdxTree, TagsLargerThanTheCacheStayTheSame) {
  TempFolder small, full;
  auto a = PeopleTable(small.Path(), dfdBaseIV, 10);
  auto b = PeopleTable(full.Path(), dfdBaseIV, 10);
  std::mt19937 rng(11);
  int64_t id = 0;
  for (size_t limit : {size_t{1}, size_t{2}, size_t{9}}) {
    SCOPED_TRACE(limit);
    Mdx(*a).SetBlockCacheLimit(limit);
    for (int i = 0; i < 500; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "N%06u", static_cast<unsigned>(rng() % 400000));
      const bool update = id > 20 && rng() % 4 == 0;
      const int64_t recNo = update ? static_cast<int64_t>(rng() % static_cast<uint32_t>(id)) : 0;
      for (TDBFDBase* t : {a.get(), b.get()}) {
        if (update) {
          t->SetRecNo(recNo);
          ASSERT_TRUE(t->ReadRecord());
          TVirtualValues row = Person(ReadValueOf(*t, 0).AsInt64(), name, "2001-02-03");
          t->UpdateRecord(row);
        } else {
          Append(*t, Person(id + 1, name, ""));
        }
      }
      if (!update) ++id;
    }
    const auto bytes = ReadFileBytes(small.File("people.mdx"));
    ASSERT_GT(bytes.size(), 30u * 1024);
    ASSERT_TRUE(bytes == ReadFileBytes(full.File("people.mdx")));
    CheckTags(*a);
    if (HasFatalFailure()) return;
  }
}

TEST(DBFMdxTree, SplitStoppedPartWayKeepsEveryKeyInReach) {
  TempFolder dir;
  const std::string mdxFile = dir.File("people.mdx");
  auto key = [](int i) {
    char text[32];
    std::snprintf(text, sizeof text, "K%05d    ", (i * 7919) % 100000);
    return TBytes(text, text + 10);
  };
  std::vector<uint8_t> before;
  int splitting = 0;
  {
    auto t = PeopleTable(dir.Path(), dfdBaseIV, 10);
    TMDXFile& mdx = Mdx(*t);
    ASSERT_EQ(mdx.GetTagName(1), "NAME");
    for (int i = 1; i <= 3000 && splitting == 0; ++i) {
      auto current = ReadFileBytes(mdxFile);
      mdx.InsertKey(1, i, key(i));
      // One new page: a split below the root.
      if (i > 200 && ReadFileBytes(mdxFile).size() == current.size() + 1024) {
        splitting = i;
        before = std::move(current);
      }
    }
  }
  ASSERT_GT(splitting, 0);
  auto reach = [&](const std::vector<uint8_t>& f) {
    const auto tags = testing::ReadMdxTags(f);
    const uint32_t recordLength = LoadLE16(&f[size_t{tags[1].Header} * 512 + 18]);
    std::vector<std::pair<std::string, uint32_t>> keys;
    MdxTreeKeys(f, tags[1].Root, 10, recordLength, 0, keys);
    return keys;
  };
  const auto held = reach(before);
  ASSERT_EQ(held.size(), static_cast<size_t>(splitting - 1));
  bool completed = false;
  for (int writes = 0; writes < 12 && !completed; ++writes) {
    SCOPED_TRACE("writes " + std::to_string(writes));
    WriteFileBytes(mdxFile, before);
    auto t = NewTable(dfdBaseIV, dir.Path(), "people");
    t->Open();
    t->OpenFile(false, false);
    TMDXFile& mdx = Mdx(*t);
    auto stopping = std::make_unique<TStopAfterWrites>(std::move(mdx.Stream), writes);
    TStopAfterWrites* stop = stopping.get();
    mdx.Stream = std::move(stopping);
    try {
      mdx.InsertKey(1, splitting, key(splitting));
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message, "stopped");
    }
    completed = !stop->Stopped();
    t.reset();
    const auto reached = reach(ReadFileBytes(mdxFile));
    for (const auto& entry : held)
      EXPECT_NE(std::find(reached.begin(), reached.end(), entry), reached.end())
          << "key " << entry.first << " of record " << entry.second << " out of reach";
  }
  EXPECT_TRUE(completed);
  EXPECT_EQ(reach(ReadFileBytes(mdxFile)).size(), static_cast<size_t>(splitting));
}

TEST(DBFMdxTree, EqualAndDescendingKeys) {
  TempFolder dir;
  auto t = PeopleTable(dir.Path(), dfdBaseIV, 10);
  TMDXFile& mdx = Mdx(*t);
  for (int i = 0; i < 200; ++i) Append(*t, Person(i + 1, i % 2 ? "Same" : "Other", ""));
  // Equal keys keep the order they came in.
  std::vector<int32_t> names = TagRecords(mdx, 1);
  std::vector<int32_t> expected;
  for (int i = 1; i <= 200; i += 2) expected.push_back(i);  // "Other"
  for (int i = 2; i <= 200; i += 2) expected.push_back(i);  // "Same"
  EXPECT_EQ(names, expected);
  TBytes same = {'S', 'a', 'm', 'e', ' ', ' ', ' ', ' ', ' ', ' '};
  bool found = false;
  TIndexPath first = mdx.SeekKey(1, same, found);
  ASSERT_TRUE(found);
  TIndexPath lastSame = mdx.SeekLastKey(1, same, found);
  ASSERT_TRUE(found);
  std::vector<int32_t> run;
  mdx.CollectRecNos(first.Leaf(), lastSame.Leaf(), 1, run);
  EXPECT_EQ(run.size(), 100u);
  EXPECT_EQ(run.front(), 2);
  EXPECT_EQ(run.back(), 200);

  // A descending tag (bit 0x08 of its key format): 9 7 5 3, then 6, 1 and 9.
  TempFolder dir2;
  auto d = PeopleTable(dir2.Path(), dfdBaseIV, 10);
  TMDXFile& dm = Mdx(*d);
  dm.TagHeaders[0].Bytes[8] |= 0x08;
  dm.TagHeaders[0].Bytes[8] &= static_cast<uint8_t>(~0x40);
  dm.WriteTagHeader(0);
  int rec = 0;
  for (int id : {9, 7, 5, 3, 6, 1, 9}) {
    Append(*d, Person(id, "x", ""));
    ++rec;
  }
  EXPECT_EQ(TagRecords(dm, 0), (std::vector<int32_t>{7, 1, 2, 5, 3, 4, 6}));
  CheckTags(*d);
}

// Runs of equal keys many pages long: a new key goes among its equal keys by record number
// (appended records at the run's end, records moved into the run at their place), so that an
// entry is found by key and record number without walking the run; also where a run's pages were
// emptied by keys moved out, and the second reader agrees.
TEST(DBFMdxTree, LongRunsOfEqualKeysTakeNewKeysInRecordOrder) {
  TempFolder dir;
  auto t = PeopleTable(dir.Path(), dfdBaseIV, 10);
  TMDXFile& mdx = Mdx(*t);
  const std::vector<std::string> values = {"A", "B", "C"};
  std::map<std::string, std::vector<int32_t>> runs;  // per name, the records
  auto remove = [&](int32_t record) {
    for (auto& [name, run] : runs) run.erase(std::remove(run.begin(), run.end(), record), run.end());
  };
  int64_t id = 0;
  for (int i = 0; i < 1800; ++i) {
    const std::string& name = values[static_cast<size_t>(i) % 3];
    Append(*t, Person(++id, name, ""));
    runs[name].push_back(i + 1);
  }
  // Records moved from run to run, and every "A" of a stretch moved out (its pages empty).
  for (int i = 0; i < 900; i += 3) {
    t->SetRecNo(i);
    auto row = Person(++id, i < 600 ? "C" : "B", "");
    t->UpdateRecord(row);
    remove(i + 1);
    runs[i < 600 ? "C" : "B"].push_back(i + 1);
  }
  for (int i = 1800; i < 2400; ++i) {
    const std::string& name = values[static_cast<size_t>(i) % 3];
    Append(*t, Person(++id, name, ""));
    runs[name].push_back(i + 1);
  }
  std::vector<int32_t> expected;
  for (const std::string& name : values) {
    std::sort(runs[name].begin(), runs[name].end());
    expected.insert(expected.end(), runs[name].begin(), runs[name].end());
  }
  EXPECT_EQ(TagRecords(mdx, 1), expected);
  CheckTags(*t);
  if (XBaseAvailable()) {
    t->CloseFiles();
    t->OpenFile(true, false);
    CheckWithXBase(*t, dir.File("people.mdx"));
  }
}

// The record numbers the provider reads for a condition on a tag, in its calling order.
std::vector<int32_t> RangeRecords(TDBFIndexFile& index, int tag, const std::string& op,
                                  const TBytes& key) {
  const bool descending = index.IsTagDescending(tag);
  std::vector<int32_t> list;
  bool found = false;
  auto equal = [&] {
    TIndexPath seek = index.SeekKey(tag, key, found);
    if (!found) return;
    TIndexPath skip = index.SkipEqualKeys(seek.Leaf(), tag, key, found);
    index.CollectRecNos(seek.Leaf(), skip.Leaf(), tag, list);
  };
  auto after = [&] {  // the entries behind the key in tag order
    TIndexPath seek = index.SeekLastKey(tag, key, found);
    if (found) index.NextEntry(seek.Leaf(), tag);
    TIndexPath last = index.LastEntry(tag);
    index.CollectRecNos(seek.Leaf(), last.Leaf(), tag, list);
  };
  auto before = [&] {  // the entries ahead of the key in tag order
    TIndexPath first = index.FirstEntry(tag);
    TIndexPath seek = index.SeekKey(tag, key, found);
    if (found) index.PriorEntry(seek.Leaf(), tag);
    index.CollectRecNos(first.Leaf(), seek.Leaf(), tag, list);
  };
  if (op == "=") equal();
  if (op == ">" || op == ">=") descending ? before() : after();
  if (op == "<" || op == "<=") descending ? after() : before();
  if (op == ">=" || op == "<=") equal();
  return list;
}

TEST(DBFMdxTree, RangesTheProviderReadsMissNoRecord) {
  for (bool descending : {false, true}) {
    SCOPED_TRACE(descending ? "descending" : "ascending");
    TempFolder dir;
    auto t = PeopleTable(dir.Path(), dfdBaseIV, 10);
    TMDXFile& mdx = Mdx(*t);
    if (descending) {
      mdx.TagHeaders[0].Bytes[8] = static_cast<uint8_t>(mdx.TagHeaders[0].Bytes[8] | 0x08);
      mdx.WriteTagHeader(0);
    }
    std::map<int32_t, int64_t> live;  // record -> ID
    for (int i = 0; i < 600; ++i) {
      Append(*t, Person(2 * i + 1, "x", ""));
      live[i + 1] = 2 * i + 1;
    }
    // Whole leaves emptied in the middle, and both ends thinned: the keys move far past every
    // value searched for (a deleted record keeps its key, so moving is what empties a leaf).
    auto move = [&](int i) {
      t->SetRecNo(i);
      auto row = Person(100000 + i, "x", "");
      t->UpdateRecord(row);
      live[i + 1] = 100000 + i;
    };
    for (int i = 200; i < 400; ++i) move(i);
    for (int i : {0, 1, 599}) move(i);
    CheckTags(*t);
    for (int64_t value : {-1, 1, 3, 4, 5, 401, 500, 799, 800, 801, 1197, 1199, 1200}) {
      uint8_t number[12];
      TMDXFile::IntegerToKey(value, number);
      const TBytes key(number, number + 12);
      for (const char* op : {"=", ">", "<", ">=", "<="}) {
        SCOPED_TRACE(std::string(op) + " " + std::to_string(value));
        std::vector<int32_t> got = RangeRecords(mdx, 0, op, key);
        std::set<int32_t> gotSet(got.begin(), got.end());
        for (const auto& [rec, id] : live) {
          const std::string o = op;
          const bool wanted = o == "=" ? id == value : o == ">" ? id > value
                              : o == "<" ? id < value : o == ">=" ? id >= value : id <= value;
          if (wanted) {
            EXPECT_TRUE(gotSet.count(rec)) << "missed record " << rec;
          }
        }
        for (int32_t rec : got) EXPECT_TRUE(live.count(rec)) << "record " << rec;
      }
    }
  }
}

TEST(DBFMdxUpkeep, UniqueTagsRefuseDuplicatesAndLeaveEverythingAsItWas) {
  TempFolder dir;
  auto t = PeopleTable(dir.Path(), dfdBaseIV);
  for (int i = 1; i <= 300; ++i) Append(*t, Person(i, "P" + std::to_string(i), "1990-01-01"));
  const auto tableBefore = ReadFileBytes(dir.File("people.dbf"));
  const auto indexBefore = ReadFileBytes(dir.File("people.mdx"));
  // The duplicate ID is found after the NAME and BORN keys could already have gone in.
  auto dup = Person(150, "Fresh", "2000-01-01");
  EXPECT_EQ(MessageOf([&] { t->AppendRecord(dup); }), Duplicate("people", "PK", "150"));
  t->SetRecNo(9);
  auto clash = Person(20, "Renamed", "2000-01-01");
  EXPECT_EQ(MessageOf([&] { t->UpdateRecord(clash); }), Duplicate("people", "PK", "20"));
  EXPECT_EQ(ReadFileBytes(dir.File("people.dbf")), tableBefore);
  EXPECT_EQ(ReadFileBytes(dir.File("people.mdx")), indexBefore);
  EXPECT_EQ(t->GetRecordCount(), 300);
  // The record's own key is no duplicate; a deleted record's key stays taken (it keeps it until
  // PACK), and its recall changes no key.
  t->SetRecNo(9);
  auto keep = Person(10, "Renamed", "2000-01-01");
  t->UpdateRecord(keep);
  t->SetRecNo(19);
  t->SetDeleted(true);
  const auto indexDeleted = ReadFileBytes(dir.File("people.mdx"));
  auto again = Person(20, "Again", "");
  EXPECT_EQ(MessageOf([&] { t->AppendRecord(again); }), Duplicate("people", "PK", "20"));
  EXPECT_EQ(t->GetRecordCount(), 300);
  CheckTags(*t);
  t->SetRecNo(19);
  t->SetDeleted(false);
  t->SetRecNo(19);
  ASSERT_TRUE(t->ReadRecord());
  EXPECT_FALSE(t->IsDeleted());
  EXPECT_EQ(ReadFileBytes(dir.File("people.mdx")), indexDeleted);
  CheckTags(*t);
  // A refused append gives back the autoincrement number it took.
  TempFolder dir7;
  auto s = NewTable(dfdBaseVII, dir7.Path(), "auto");
  TConstraintInfo pk;
  pk.Kind = ctPrimaryKey;
  pk.Name = "code";
  pk.Columns = {TIndexColumnInfo{1, 0}};
  auto members = Members({Column("ID", "AUTOINC", -1, -1, true), Column("CODE", "CHAR", 4)}, {pk});
  s->CreateTable(dir7.Path(), "auto", members);
  TVirtualValues a(2), b(2);
  a[1] = Text("A");
  b[1] = Text("B");
  s->AppendRecord(a);
  a[0] = Null();  // the number the append took came back in the row
  EXPECT_EQ(MessageOf([&] { s->AppendRecord(a); }), Duplicate("auto", "CODE", "\"A\""));
  s->AppendRecord(b);
  EXPECT_EQ(b[0].Value.AsInt64(), 2);
  CheckTags(*s);
}

// A delete and a recall change the deletion byte only, which no tag's key looks at: the index
// file is not written, the deleted record is still found by its keys, and a rolled-back delete
// leaves the file as it was.
TEST(DBFMdxUpkeep, DeleteAndRecallLeaveTheTagsAsTheyAre) {
  for (TDBFFormat format : {dfdBaseIV, dfdBaseVII}) {
    SCOPED_TRACE(static_cast<int>(format));
    TempFolder dir;
    auto t = PeopleTable(dir.Path(), format);
    for (int i = 1; i <= 500; ++i)
      Append(*t, Person(i, "N" + std::to_string(i % 37), "2001-02-" + std::to_string(10 + i % 9)));
    const auto original = ReadFileBytes(dir.File("people.mdx"));
    for (int i : {0, 1, 250, 499}) {
      t->SetRecNo(i);
      t->SetDeleted(true);
      EXPECT_EQ(ReadFileBytes(dir.File("people.mdx")), original);
    }
    CheckTags(*t);
    for (int i : {1, 499}) {
      t->SetRecNo(i);
      t->SetDeleted(false);
      EXPECT_EQ(ReadFileBytes(dir.File("people.mdx")), original);
    }
    t->ClearUndoLog();
    t->SetInTransaction(true);
    t->SetRecNo(100);
    t->SetDeleted(true);
    t->RollbackUndoLog();
    t->ClearUndoLog();
    t->SetInTransaction(false);
    EXPECT_EQ(ReadFileBytes(dir.File("people.mdx")), original);
    // REINDEX gives the records still deleted their keys again, in the same places.
    t->Reindex();
    CheckTags(*t);
  }
}

TEST(DBFMdxUpkeep, TagsOverSeveralFieldsFollowEachOfThem) {
  TempFolder dir;
  auto t = PeopleTable(dir.Path(), dfdBaseIV);
  Mdx(*t).AddTag(1, "BORNNAME", "DTOS(BORN)+NAME");
  for (int i = 1; i <= 100; ++i)
    Append(*t, Person(i, "N" + std::to_string(i % 7), "2001-01-" + std::to_string(10 + i % 9)));
  // Only BORN changes: the compound key changes with it.
  for (int i = 0; i < 100; i += 3) {
    t->SetRecNo(i);
    ASSERT_TRUE(t->ReadRecord());
    auto row = Person(i + 1, "N" + std::to_string((i + 1) % 7),
                      "1999-12-" + std::to_string(10 + i % 20));
    t->UpdateRecord(row);
  }
  CheckTags(*t);
  // The keys list the earlier dates first.
  EXPECT_EQ(TagRecords(Mdx(*t), 3).front() % 3, 1);
}

// Thousands of appends, updates, deletes, recalls and rollbacks on tables of both versions;
// every tag is checked against the records after each round, and the second reader against
// travo's walk.
TEST(DBFMdxUpkeep, ThousandsOfChangesAndRollbacks) {
  for (TDBFFormat format : {dfdBaseIV, dfdBaseVII}) {
    SCOPED_TRACE(static_cast<int>(format));
    TempFolder dir;
    auto t = PeopleTable(dir.Path(), format);
    std::mt19937 random(format == dfdBaseIV ? 7 : 11);
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    std::set<int64_t> ids;
    int64_t nextId = 1;
    auto name = [&] { return "Name" + std::to_string(pick(40)) + std::string(pick(20), 'x'); };
    auto born = [&] {
      if (pick(10) == 0) return std::string();
      char s[48];
      std::snprintf(s, sizeof s, "%04d-%02d-%02d", 1950 + pick(60), 1 + pick(12), 1 + pick(28));
      return std::string(s);
    };
    for (int round = 0; round < 6; ++round) {
      const bool rollback = round % 2 == 1;
      t->SetInTransaction(rollback);
      for (int op = 0; op < 700; ++op) {
        const int64_t count = t->GetRecordCount();
        const int kind = count < 50 ? 0 : pick(10);
        if (kind < 5) {
          const int64_t id = pick(20) == 0 && !ids.empty() ? *ids.begin() : nextId++;
          auto row = Person(id, name(), born());
          const std::string m = MessageOf([&] { t->AppendRecord(row); });
          if (ids.count(id)) {
            EXPECT_EQ(m, Duplicate("people", "PK", std::to_string(id)));
          } else {
            EXPECT_EQ(m, "");
          }
          if (!rollback) ids.insert(id);
        } else if (kind < 8) {
          t->SetRecNo(pick(static_cast<int>(count)));
          if (!t->ReadRecord() || t->IsDeleted()) continue;
          Variant idValue;
          t->ReadFieldValue(idValue, 0);
          const int64_t id = pick(4) == 0 ? nextId++ : idValue.AsInt64();
          auto row = Person(id, pick(3) == 0 ? name() : VarToStr(ReadValueOf(*t, 1)), born());
          EXPECT_EQ(MessageOf([&] { t->UpdateRecord(row); }), "");
          if (!rollback) {
            ids.erase(idValue.AsInt64());
            ids.insert(id);
          }
        } else {
          t->SetRecNo(pick(static_cast<int>(count)));
          if (!t->ReadRecord()) continue;
          const bool deleted = t->IsDeleted();
          Variant idValue;
          t->ReadFieldValue(idValue, 0);
          if (deleted && ids.count(idValue.AsInt64())) continue;  // its ID was given again
          t->SetDeleted(!deleted);
          if (!rollback) {
            if (deleted)
              ids.insert(idValue.AsInt64());
            else
              ids.erase(idValue.AsInt64());
          }
        }
      }
      if (rollback) {
        t->RollbackUndoLog();
        t->ClearUndoLog();
        t->SetInTransaction(false);
      }
      CheckTags(*t);
      if (::testing::Test::HasFatalFailure()) return;
    }
    if (format == dfdBaseIV) {
      t->CloseFiles();
      t->OpenFile(true, false);
      CheckWithXBase(*t, dir.File("people.mdx"));
    }
  }
}

// The second reader on files travo wrote (pages split, leaves emptied by deletes, equal keys
// across pages) and on the file built byte by byte above.
TEST(DBFMdxXBase, SecondReaderListsTheSameKeysInTheSameOrder) {
  TRAVO_REQUIRE_TOOL(testing::XBaseIndex());
  TempFolder dir;
  auto t = PeopleTable(dir.Path(), dfdBaseIV, 20);
  for (int i = 1; i <= 1500; ++i)
    Append(*t, Person(i, "Name" + std::to_string(i % 97),
                      i % 5 ? "1999-05-0" + std::to_string(1 + i % 9) : ""));
  // Whole leaves emptied: every record in the middle third goes.
  for (int i = 500; i < 1000; ++i) {
    t->SetRecNo(i);
    t->SetDeleted(true);
  }
  t->CloseFiles();
  t->OpenFile(true, false);
  CheckWithXBase(*t, dir.File("people.mdx"));

  TempFolder hand;
  WriteNameTable(hand.File("hand.dbf"), {"Carl", "Ann", "Dora", "Bob", "Eve"});
  WriteFileBytes(hand.File("hand.mdx"),
                 HandMadeMdx({{"Ann", 2}, {"Bob", 4}},
                             {{"Carl", 1}, {"Dora", 3}, {"Eve", 5}}, "Bob"));
  auto h = NewTable(dfdBaseIV, hand.Path(), "hand");
  h->Open();
  h->OpenFile(true, false);
  CheckWithXBase(*h, hand.File("hand.mdx"));
}

// Another dBase IV writer pads each key record to a multiple of 4 bytes: keys of 50 bytes in
// records of 56, 18 a page. Such a tag is read and searched, and keeps that layout through
// inserts that split its pages, updates and deletes: every entry padded with zeros, nothing
// used after the last entry; the second reader lists the same keys.
TEST(DBFMdxTree, KeyRecordsPaddedToAMultipleOfFour) {
  TempFolder dir;
  auto name = [](int i) { return "Name " + std::to_string(i * 7 % 101) + " of a long field"; };
  DbfBuilder b(0x03);
  b.Field("NAME", 'C', 50).Flags(0x01);
  std::vector<std::pair<std::string, uint32_t>> keys;
  for (int i = 1; i <= 12; ++i) {
    b.Record({name(i)});
    std::string key = name(i);
    key.resize(50, ' ');
    keys.emplace_back(key, i);
  }
  std::sort(keys.begin(), keys.end());
  b.Write(dir.File("pad.dbf"));
  WriteFileBytes(dir.File("pad.mdx"),
                 testing::BuildMdx("pad", {{"NAME", "NAME", 'C', 50, 56, 0x10, 0, keys}}));
  auto t = NewTable(dfdBaseIV, dir.Path(), "pad");
  t->Open();
  t->OpenFile(false, false);
  TMDXFile& mdx = Mdx(*t);
  std::vector<int32_t> order;
  for (const auto& [key, recNo] : keys) order.push_back(static_cast<int32_t>(recNo));
  EXPECT_EQ(TagRecords(mdx, 0), order);
  CheckTags(*t);
  for (int i = 13; i <= 400; ++i) Append(*t, TVirtualValues{Text(name(i))});
  for (int i = 0; i < 400; i += 9) {
    t->SetRecNo(i);
    TVirtualValues renamed = {Text("Renamed " + std::to_string(i))};
    t->UpdateRecord(renamed);
  }
  for (int i = 5; i < 400; i += 11) {
    t->SetRecNo(i);
    t->SetDeleted(true);
  }
  t->CloseFiles();
  t->OpenFile(false, false);
  CheckWithXBase(*t, dir.File("pad.mdx"));
  t.reset();
  const auto f = ReadFileBytes(dir.File("pad.mdx"));
  const uint8_t* h = f.data() + 4 * 512;
  EXPECT_EQ(LoadLE16(h + 12), 50);
  EXPECT_EQ(LoadLE16(h + 14), 18);
  EXPECT_EQ(LoadLE16(h + 18), 56);
  // Every key page (all blocks after the tag header): at most 18 entries, each padded with
  // zeros, zeros after the last one (an interior page's final pointer aside).
  ASSERT_GT(f.size(), 40u * 1024);
  for (size_t page = 6; page * 512 + 1024 <= f.size(); page += 2) {
    SCOPED_TRACE("page " + std::to_string(page));
    const uint8_t* p = f.data() + page * 512;
    const uint32_t n = LoadLE32(p);
    ASSERT_LE(n, 18u);
    const bool leaf = LoadLE32(p + 8 + 56 * n) == 0;
    for (uint32_t i = 0; i < n; ++i)
      EXPECT_EQ(LoadLE16(p + 8 + 56 * i + 54), 0) << "entry " << i;
    const size_t used = 8 + 56 * n + (leaf ? 0 : 4);
    EXPECT_TRUE(std::all_of(p + used, p + 1024, [](uint8_t c) { return c == 0; }));
  }
}

TEST(DBFMdxDamage, DamagedFilesRaiseOrAreDroppedButNeverWritten) {
  // A table with a two-level NAME tree, then three kinds of damage to its pages.
  TempFolder base;
  {
    auto t = PeopleTable(base.Path(), dfdBaseIV);
    for (int i = 1; i <= 120; ++i) Append(*t, Person(i, "P" + std::to_string(i * 7919 % 1000), ""));
  }
  const auto table = ReadFileBytes(base.File("people.dbf"));
  const auto index = ReadFileBytes(base.File("people.mdx"));
  const uint32_t nameHeader = LoadLE32(index.data() + 512 + 64);
  const uint32_t root = LoadLE32(index.data() + nameHeader * 512);
  const uint8_t* rootPage = index.data() + root * 512;
  ASSERT_NE(LoadLE32(rootPage + 8 + 44 * LoadLE32(rootPage)), 0u) << "the root is interior";
  const uint32_t firstLeaf = LoadLE32(rootPage + 8);
  struct Damage {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> apply;
  } damages[] = {
      {"a child page past the end",
       [&](std::vector<uint8_t>& f) { StoreLE32(f.data() + root * 512 + 8, 99999); }},
      {"a key count past the page",
       [&](std::vector<uint8_t>& f) { StoreLE32(f.data() + firstLeaf * 512, 500); }},
      {"a cycle back to the root",
       [&](std::vector<uint8_t>& f) {
         // The first leaf becomes an interior page whose every pointer leads to the root.
         uint8_t* p = f.data() + firstLeaf * 512;
         const uint32_t n = LoadLE32(p);
         for (uint32_t i = 0; i <= n; ++i) StoreLE32(p + 8 + 44 * i, root);
       }},
      {"a tag header page past the end",
       [&](std::vector<uint8_t>& f) { StoreLE32(f.data() + 512 + 64, 70000); }},
      {"a next free page inside the file",
       [&](std::vector<uint8_t>& f) { StoreLE32(f.data() + 32, 6); }},
      {"more tags than the file has room for",
       [&](std::vector<uint8_t>& f) { StoreLE16(f.data() + 28, 200); }},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.what);
    for (bool ignore : {false, true}) {
      SCOPED_TRACE(ignore ? "IgnoreIndexErrors" : "strict");
      TempFolder dir;
      WriteFileBytes(dir.File("people.dbf"), table);
      std::vector<uint8_t> damaged = index;
      d.apply(damaged);
      WriteFileBytes(dir.File("people.mdx"), damaged);
      auto t = NewTable(dfdBaseIV, dir.Path(), "people");
      t->IgnoreIndexErrors = ignore;
      t->Open();
      std::string message = MessageOf([&] {
        t->OpenFile(false, false);
        Append(*t, Person(500, "P1", ""));
        t->SetRecNo(3);
        t->SetDeleted(true);
      });
      if (ignore) {
        EXPECT_EQ(message, "");
        EXPECT_EQ(t->GetIndexFile(), nullptr);
        EXPECT_EQ(t->GetRecordCount(), 121);
        int live = 0;
        for (t->First(); !t->Eof(); t->Next())
          if (t->ReadRecord() && !t->IsDeleted()) ++live;
        EXPECT_EQ(live, 120);
      } else {
        EXPECT_NE(message.find("is damaged"), std::string::npos) << message;
        EXPECT_LE(t->GetRecordCount(), 120);
      }
      t.reset();
      EXPECT_EQ(ReadFileBytes(dir.File("people.mdx")), damaged);
    }
  }
}

TEST(DBFMdxDamage, AnEmptyKeyExpression) {
  TempFolder dir;
  {
    auto t = PeopleTable(dir.Path(), dfdBaseIV);
    for (int i = 1; i <= 10; ++i) Append(*t, Person(i, "P", ""));
  }
  auto f = ReadFileBytes(dir.File("people.mdx"));
  const uint32_t nameHeader = LoadLE32(f.data() + 512 + 64);
  std::fill(f.begin() + nameHeader * 512 + 24, f.begin() + nameHeader * 512 + 244, 0);
  WriteFileBytes(dir.File("people.mdx"), f);
  auto strict = NewTable(dfdBaseIV, dir.Path(), "people");
  strict->Open();
  EXPECT_EQ(MessageOf([&] { strict->OpenFile(true, false); }), "Index expression is empty");
  strict.reset();
  // Ignored: the tags are still counted, the later ones keep no expression, and a write goes
  // on without the index it cannot keep.
  auto t = NewTable(dfdBaseIV, dir.Path(), "people");
  t->IgnoreIndexErrors = true;
  t->Open();
  t->OpenFile(false, false);
  ASSERT_NE(t->GetIndexFile(), nullptr);
  EXPECT_EQ(t->GetIndexFile()->GetTagCount(), 3);
  EXPECT_EQ(t->GetIndexFile()->Expressions.size(), 1u);
  Append(*t, Person(11, "Q", ""));
  EXPECT_EQ(t->GetIndexFile(), nullptr);
  EXPECT_EQ(t->GetRecordCount(), 11);
  t.reset();
  EXPECT_EQ(ReadFileBytes(dir.File("people.mdx")), f);
}

}  // namespace
}  // namespace travo

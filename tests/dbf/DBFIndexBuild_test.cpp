// Tags built at once (REINDEX, CREATE INDEX) against the same tags built key by key, in both
// index formats and for every kind of tag the files hold; and entries of a key many records
// share found by key and record number.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "dbf/DBFCdx.h"
#include "dbf/DBFDBase.h"
#include "dbf/DBFIndexes.h"
#include "dbf/DBFMdx.h"
#include "platform/Exceptions.h"
#include "tests/ExternalTools.h"
#include "tests/dbf/CdxBuilder.h"
#include "tests/dbf/DBFDBaseTestPeer.h"
#include "tests/dbf/DbfBuilder.h"
#include "tests/dbf/DbfTestFiles.h"
#include "tests/dbf/IndexTagWalk.h"
#include "tests/dbf/MdxBuilder.h"
#include "tests/provider/DBFTestReaders.h"

namespace travo {
namespace {

using testing::CdxTagDefinition;
using testing::DbfBuilder;
using testing::Hex;
using testing::MdxTagDefinition;
using testing::OpenWithIndex;
using testing::TempFolder;
using testing::WriteFileBytes;

using TEntry = testing::TagEntry;
using TTagWalks = std::map<std::string, std::vector<TEntry>>;
constexpr auto Walk = testing::WalkTag;

TTagWalks WalkAll(TDBFIndexFile& index) {
  TTagWalks walks;
  for (int32_t tag = 0; tag < index.GetTagCount(); ++tag)
    walks[index.GetTagName(tag)] = Walk(index, tag);
  return walks;
}

// Counts what goes through to the file.
class TCountingStream : public TStream {
 public:
  explicit TCountingStream(std::unique_ptr<TStream> inner) : Inner_(std::move(inner)) {}
  int64_t Read(void* buffer, int64_t count) override {
    ++Reads;
    return Inner_->Read(buffer, count);
  }
  int64_t Write(const void* buffer, int64_t count) override {
    BytesWritten += count;
    return Inner_->Write(buffer, count);
  }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override { return Inner_->Seek(offset, origin); }
  void SetSize(int64_t newSize) override { Inner_->SetSize(newSize); }
  int64_t Size() override { return Inner_->Size(); }
  int64_t Reads = 0;
  int64_t BytesWritten = 0;

 private:
  std::unique_ptr<TStream> Inner_;
};

TCountingStream& CountStream(TDBFIndexFile& index) {
  auto counting = std::make_unique<TCountingStream>(std::move(index.Stream));
  TCountingStream& ref = *counting;
  index.Stream = std::move(counting);
  return ref;
}

// The lines the independent reader prints, run through `script` with `args`.
std::vector<std::string> RunReader(const std::string& script, const std::string& args) {
  return testing::CommandLines("perl " + testing::ShellQuoted(testing::ToolPath(script)) + " " +
                               args);
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The independent reader walks every tag to the same entries: for a compound index the keys as
// its leaves store them (trailing blanks of a text key, trailing zeros of another, left off),
// for a production index whole keys.
void ExpectReaderAgrees(TDBFIndexFile& index, const TTagWalks& walks, bool cdx) {
  if (!testing::ToolRuns(testing::XBaseIndex(), "keys not compared")) return;
  std::map<std::string, std::vector<std::string>> theirs;
  if (cdx) {
    for (const auto& [name, walk] : walks)
      theirs[name] = RunReader("xbase_keys.pl", testing::ShellQuoted(index.FileName) + " " +
                                                    testing::ShellQuoted(name));
  } else {
    for (const std::string& line :
         RunReader("xbase_mdx_keys.pl", testing::ShellQuoted(index.FileName))) {
      const size_t tab = line.find('\t');
      theirs[line.substr(0, tab)].push_back(line.substr(tab + 1));
    }
  }
  for (int32_t tag = 0; tag < index.GetTagCount(); ++tag) {
    const std::string name = index.GetTagName(tag);
    SCOPED_TRACE("tag " + name);
    const uint8_t pad = index.GetTagKeyType(tag) == 'C' ? ' ' : 0;
    // The reader does not know the type of an expression's keys: the bytes a key shares with
    // the one before it come back as zeros where that one's trailing blanks were left off. Its
    // record numbers are compared there.
    const bool keysCompared = !cdx || index.IsTagTypeKnown(tag);
    std::vector<std::string> ours;
    for (const TEntry& e : walks.at(name)) {
      TBytes key = e.Key;
      if (cdx) {
        while (!key.empty() && key.back() == pad) key.pop_back();
        ours.push_back(std::to_string(e.RecNo) + (keysCompared ? " " + Lower(Hex(key)) : ""));
      } else {
        ours.push_back(std::to_string(e.RecNo) + "\t" + Hex(key));
      }
    }
    if (!keysCompared)
      for (std::string& line : theirs[name]) line = line.substr(0, line.find(' '));
    ASSERT_EQ(theirs[name].size(), ours.size());
    for (size_t i = 0; i < ours.size(); ++i) ASSERT_EQ(theirs[name][i], ours[i]) << "entry " << i;
  }
}

void VerifyFile(TDBFIndexFile& index) {
  if (auto* cdx = dynamic_cast<TCDXFile*>(&index)) cdx->Verify();
  if (auto* mdx = dynamic_cast<TMDXFile*>(&index)) mdx->Verify();
}

// Names with trailing blanks, an accented letter of the table's code page, blank ones; amounts
// below, at and above zero; dates, blank ones too; logicals; IDs each once. Some records are
// deleted (their keys stay).
struct TRow {
  std::string Name, Born;
  double Amount = 0;
  int32_t Id = 0;
  bool Ok = false;
};
std::vector<TRow> gRows;  // the rows the last table was written with
bool gRepeatFirstId = false;  // the last record takes the first one's ID

void AddRecords(DbfBuilder& b, int count, bool withLogical) {
  gRows.clear();
  static const char* names[] = {"ann", "Bob", "carl von", "\xE9lise", "", "dora", "Eve", "z"};
  std::mt19937 rng(5);
  for (int i = 0; i < count; ++i) {
    char amount[16], born[16], id[16];
    std::snprintf(amount, sizeof amount, "%8.2f", static_cast<int>(rng() % 4000) / 10.0 - 100.0);
    std::snprintf(id, sizeof id, "%8d", gRepeatFirstId && i + 1 == count ? 1 : i + 1);
    if (rng() % 9 == 0)
      std::snprintf(born, sizeof born, "        ");
    else
      std::snprintf(born, sizeof born, "%04d%02d%02d", 1950 + static_cast<int>(rng() % 60),
                    1 + static_cast<int>(rng() % 12), 1 + static_cast<int>(rng() % 28));
    std::vector<std::string> values = {std::string(names[rng() % 8]) +
                                           (rng() % 3 == 0 ? std::to_string(rng() % 40) : ""),
                                       amount, born, id};
    if (withLogical) values.push_back(rng() % 2 ? "T" : "F");
    b.Record(values, rng() % 11 == 0);
    TRow row{values[0], values[2], std::stod(amount), i + 1, withLogical && values[4] == "T"};
    gRows.push_back(row);
  }
}

// A Visual FoxPro table with a compound index of every kind of tag: text, descending, numeric,
// date, logical, an expression, a FOR condition, the first record of each key, a candidate.
void WriteCdxTable(TempFolder& dir, int records) {
  DbfBuilder b(0x30);
  b.Field("NAME", 'C', 10).Field("AMT", 'N', 8, 2).Field("BORN", 'D', 8).Field("ID", 'N', 8);
  b.Field("OK", 'L', 1).Flags(0x01).Backlink(263);
  AddRecords(b, records, true);
  b.Write(dir.File("t.dbf"));
  WriteFileBytes(dir.File("t.cdx"),
                 testing::EmptyCdx({CdxTagDefinition{"NAME", "NAME", 10, 0x60, false, ""},
                                    CdxTagDefinition{"NAMEDESC", "NAME", 10, 0x60, true, ""},
                                    CdxTagDefinition{"AMT", "AMT", 8, 0x60, false, ""},
                                    CdxTagDefinition{"BORN", "BORN", 8, 0x60, false, ""},
                                    CdxTagDefinition{"OK", "OK", 1, 0x60, false, ""},
                                    CdxTagDefinition{"UPBORN", "UPPER(NAME)+DTOS(BORN)", 18,
                                                     0x60, false, ""},
                                    CdxTagDefinition{"PLUS", "NAME", 10, 0x68, false, "AMT > 0"},
                                    CdxTagDefinition{"FIRST", "NAME", 10, 0x61, false, ""},
                                    CdxTagDefinition{"ID", "ID", 8, 0x64, false, ""}}));
}

// A dBase IV table with a production index: text, descending text, numeric, date, the first
// record of each key, and a unique tag.
void WriteMdxTable(TempFolder& dir, int records) {
  DbfBuilder b(0x03);
  b.Field("NAME", 'C', 10).Field("AMT", 'N', 8, 2).Field("BORN", 'D', 8).Field("ID", 'N', 8);
  b.Flags(0x01);
  AddRecords(b, records, false);
  b.Write(dir.File("t.dbf"));
  WriteFileBytes(dir.File("t.mdx"),
                 testing::BuildMdx("t", {MdxTagDefinition{"NAME", "NAME", 'C', 10},
                                         MdxTagDefinition{"NAMEDESC", "NAME", 'C', 10, 0, 0x18},
                                         MdxTagDefinition{"AMT", "AMT", 'N', 12},
                                         MdxTagDefinition{"BORN", "BORN", 'D', 8},
                                         MdxTagDefinition{"FIRST", "NAME", 'C', 10, 0, 0x50, 1},
                                         MdxTagDefinition{"ID", "ID", 'N', 12, 0, 0x50, 2}}));
}

struct TFormatCase {
  const char* Name;
  TDBFFormat Format;
  bool Cdx;
  void (*Write)(TempFolder&, int);
};
const TFormatCase kFormats[] = {{"cdx", dfVisualFoxPro, true, WriteCdxTable},
                                {"mdx", dfdBaseIV, false, WriteMdxTable}};

// The case's table of `records` records, opened with its index.
std::unique_ptr<TDBFDBase> OpenCase(const TFormatCase& c, TempFolder& dir, int records) {
  c.Write(dir, records);
  auto t = OpenWithIndex(dir.Path(), "t", c.Format, false);
  if (t->GetIndexFile() == nullptr) throw std::runtime_error("the table has no index open");
  return t;
}

// REINDEX key by key and REINDEX at once give every tag the same entries in the same order; both
// files pass their own check and the independent reader; the tags built at once take further
// changes as the others do.
TEST(DBFIndexBuild, BulkBuildListsWhatKeyByKeyLists) {
  for (const TFormatCase& c : kFormats) {
    SCOPED_TRACE(c.Name);
    TempFolder dir;
    auto t = OpenCase(c, dir, 9000);
    TDBFDBaseTestPeer::BuildTagsInBulk(*t) = false;
    t->Reindex();
    const TTagWalks byKeys = WalkAll(*t->GetIndexFile());
    VerifyFile(*t->GetIndexFile());
    ExpectReaderAgrees(*t->GetIndexFile(), byKeys, c.Cdx);
    TDBFDBaseTestPeer::BuildTagsInBulk(*t) = true;
    t->Reindex();
    const TTagWalks atOnce = WalkAll(*t->GetIndexFile());
    VerifyFile(*t->GetIndexFile());
    ASSERT_EQ(atOnce.size(), byKeys.size());
    for (const auto& [name, walk] : byKeys) {
      SCOPED_TRACE("tag " + name);
      EXPECT_GT(walk.size(), 0u);
      EXPECT_TRUE(atOnce.at(name) == walk);
    }
    ExpectReaderAgrees(*t->GetIndexFile(), atOnce, c.Cdx);
    // The full pages split as further keys come.
    std::mt19937 rng(9);
    for (int i = 0; i < 1500; ++i) {
      t->SetRecNo(static_cast<int64_t>(rng() % 9000));
      ASSERT_TRUE(t->ReadRecord());
      TRow& row = gRows[static_cast<size_t>(t->GetRecNo())];
      row.Name = "new" + std::to_string(rng() % 300);
      row.Amount = static_cast<double>(rng() % 1000) - 300;
      TVirtualValues v(c.Cdx ? 5 : 4);
      v[0] = testing::Text(row.Name);
      v[1] = testing::Dbl(row.Amount);
      v[2] = row.Born.find_first_not_of(' ') == std::string::npos
                 ? testing::Null()
                 : testing::Text(row.Born.substr(0, 4) + "-" + row.Born.substr(4, 2) + "-" +
                                 row.Born.substr(6, 2));
      v[3] = testing::Int(row.Id);
      if (c.Cdx) v[4] = testing::Int(row.Ok ? 1 : 0);
      t->UpdateRecord(v);
    }
    const TTagWalks changed = WalkAll(*t->GetIndexFile());
    VerifyFile(*t->GetIndexFile());
    TDBFDBaseTestPeer::BuildTagsInBulk(*t) = false;
    t->Reindex();
    const TTagWalks rebuilt = WalkAll(*t->GetIndexFile());
    for (const auto& [name, walk] : rebuilt) {
      SCOPED_TRACE("tag " + name);
      auto sorted = [](std::vector<TEntry> w) {
        std::sort(w.begin(), w.end(), [](const TEntry& a, const TEntry& b) {
          return a.RecNo != b.RecNo ? a.RecNo < b.RecNo : a.Key < b.Key;
        });
        return w;
      };
      EXPECT_TRUE(sorted(changed.at(name)) == sorted(walk));
    }
  }
}

// A Visual FoxPro table with a field of every type a tag takes, two of them nullable, and a
// compound index with a tag on each field alone; NULLs, blanks and values of both signs.
void WriteVfpTypesTable(TempFolder& dir, int records) {
  DbfBuilder b(0x30);
  b.Field("NAME", 'C', 10, 0, 0x02).Field("AMT", 'N', 8, 2, 0x02).Field("BORN", 'D', 8);
  b.Field("ID", 'I', 4).Field("PRICE", 'Y', 8, 4).Field("RATE", 'B', 8, 2).Field("AT", 'T', 8);
  b.Field("OK", 'L', 1).Field("RAW", 'C', 6, 0, 0x04).Field("F", 'F', 10, 3);
  b.Field("_NullFlags", '0', 1, 0, 0x05).Flags(0x01).Backlink(263);
  auto le = [](uint64_t v, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return s;
  };
  std::mt19937 rng(3);
  for (int i = 0; i < records; ++i) {
    const int kind = i % 7;  // 0: NULLs and blanks, 1: zeros
    const int64_t n = static_cast<int64_t>(rng() % 200000) - 100000;
    double rate = static_cast<double>(n) / 7.0;
    uint64_t rateBits;
    std::memcpy(&rateBits, &rate, 8);
    char amount[16], f[16], born[16];
    std::snprintf(amount, sizeof amount, "%8.2f", static_cast<double>(n % 99999) / 100.0);
    std::snprintf(f, sizeof f, "%10.3f", static_cast<double>(n) / 1000.0);
    std::snprintf(born, sizeof born, "%04d%02d%02d", 1900 + static_cast<int>(rng() % 150),
                  1 + static_cast<int>(rng() % 12), 1 + static_cast<int>(rng() % 28));
    const uint32_t day = 2415021 + static_cast<uint32_t>(rng() % 60000);
    const uint32_t ms = static_cast<uint32_t>(rng() % 86400000);
    if (kind == 0) {
      b.Record({"", "", "", le(0, 4), le(0, 8), le(0, 8), le(0, 8), " ", "", "", "\x03"});
    } else {
      std::string raw = {static_cast<char>(rng() % 256), 0, static_cast<char>(0xE9), 'a'};
      b.Record({kind == 1 ? "" : "n\xE9" + std::to_string(n % 500), kind == 1 ? "    0.00" : amount,
                born, le(static_cast<uint64_t>(kind == 1 ? 0 : n), 4),
                le(static_cast<uint64_t>(n * 12345), 8), le(kind == 1 ? 0 : rateBits, 8),
                le(day, 4) + le(ms, 4), n % 2 ? "T" : "F", raw, kind == 1 ? "" : f,
                std::string(1, '\0')},
               i % 13 == 0);
    }
  }
  b.Write(dir.File("t.dbf"));
  WriteFileBytes(dir.File("t.cdx"),
                 testing::EmptyCdx({CdxTagDefinition{"NAME", "NAME", 11, 0x60, false, ""},
                                    CdxTagDefinition{"AMT", "AMT", 9, 0x60, false, ""},
                                    CdxTagDefinition{"BORN", "BORN", 8, 0x60, false, ""},
                                    CdxTagDefinition{"ID", "ID", 4, 0x60, false, ""},
                                    CdxTagDefinition{"PRICE", "PRICE", 8, 0x60, false, ""},
                                    CdxTagDefinition{"RATE", "RATE", 8, 0x60, true, ""},
                                    CdxTagDefinition{"AT", "AT", 8, 0x60, false, ""},
                                    CdxTagDefinition{"OK", "OK", 1, 0x60, false, ""},
                                    CdxTagDefinition{"RAW", "RAW", 6, 0x60, false, ""},
                                    CdxTagDefinition{"F", "F", 8, 0x68, false, "ID > 0"},
                                    CdxTagDefinition{"EXPR", "UPPER(NAME)", 10, 0x60, false,
                                                     ""}}));
}

// The key a build takes straight from a field alone is the one the expression gives, byte for
// byte, for every field type, NULL and blank values too; an expression is not taken for a field.
TEST(DBFIndexBuild, FieldKeysAreTheExpressionKeys) {
  const TFormatCase vfp{"vfp types", dfVisualFoxPro, true, WriteVfpTypesTable};
  for (const TFormatCase& c : {kFormats[0], kFormats[1], vfp}) {
    SCOPED_TRACE(c.Name);
    TempFolder dir;
    auto t = OpenCase(c, dir, 400);
    TDBFIndexFile& index = *t->GetIndexFile();
    int fields = 0;
    for (int32_t tag = 0; tag < index.GetTagCount(); ++tag) {
      const int field = TDBFDBaseTestPeer::KeyFieldOfTag(*t, tag);
      const std::string name = index.GetTagName(tag);
      const bool expression = name == "UPBORN" || name == "EXPR";
      EXPECT_EQ(field < 0, expression) << name;
      if (field >= 0) ++fields;
    }
    EXPECT_GE(fields, 4);
    TBytes direct, evaluated;
    Variant value;
    for (int64_t r = 0; r < 400; ++r) {
      t->SetRecNo(r);
      ASSERT_TRUE(t->ReadRecord());
      for (int32_t tag = 0; tag < index.GetTagCount(); ++tag) {
        const int field = TDBFDBaseTestPeer::KeyFieldOfTag(*t, tag);
        if (field < 0) continue;
        TDBFDBaseTestPeer::BuildRecordIndexKey(*t, evaluated, tag);
        TDBFDBaseTestPeer::BuildFieldIndexKey(*t, direct, value, field, tag);
        ASSERT_EQ(Hex(direct), Hex(evaluated)) << index.GetTagName(tag) << " record " << r;
      }
    }
  }
}

// The key of a numeric tag on a field alone, taken from the field's digits where they are a
// plain decimal, is the one the expression gives, for every form a field may hold: blanks,
// signs, zeros either side, left alignment, overflow marks, a comma, more digits than a double
// keeps. The tags built from them list what tags built key by key list.
TEST(DBFIndexBuild, NumberKeysFromTheDigitsAreTheExpressionKeys) {
  struct TValue {
    const char* Text;
    bool RightAligned;
  };
  const TValue values[] = {
      {"", true},         {"0", true},           {"-0", true},
      {"-0.00", true},    {"-1.50", true},       {"1.5", true},
      {"00012", true},    {"-007.250", true},    {"12.", true},
      {".5", true},       {"-.5", true},         {"+5", true},
      {"1,5", true},      {"*****", true},       {"*", false},
      {"5", false},       {" 5", false},         {"120", true},
      {"-120.000", true}, {"0.000001", true},    {"-0.000010", true},
      {"99999999", true}, {"123456789012345", true}, {"1234567890123456", true},
      {"-12345678.1234567", true}, {"-1234567.1234567", true}, {"100000000000000000", true},
      {"18446744073709551616", true}};
  TempFolder dir;
  DbfBuilder b(0x03);
  b.Field("I", 'N', 20).Field("D", 'N', 20, 4).Field("F", 'F', 20, 7).Field("S", 'N', 6, 2);
  b.Flags(0x01);
  for (const TValue& v : values) {
    std::string text = v.Text;
    auto field = [&](size_t width) {
      return v.RightAligned && text.size() < width ? std::string(width - text.size(), ' ') + text
                                                   : text;
    };
    b.Record({field(20), field(20), field(20), field(6)});
  }
  b.Write(dir.File("t.dbf"));
  WriteFileBytes(dir.File("t.mdx"), testing::BuildMdx("t", {MdxTagDefinition{"I", "I", 'N', 12},
                                                            MdxTagDefinition{"D", "D", 'N', 12},
                                                            MdxTagDefinition{"F", "F", 'N', 12},
                                                            MdxTagDefinition{"S", "S", 'N', 12}}));
  auto t = OpenWithIndex(dir.Path(), "t", dfdBaseIV, false);
  ASSERT_NE(t->GetIndexFile(), nullptr);
  TDBFIndexFile& index = *t->GetIndexFile();
  auto keyOrError = [&](auto build) {
    TBytes key;
    try {
      build(key);
    } catch (const Exception& e) {
      return "error: " + e.Message;
    }
    return Hex(key);
  };
  Variant value;
  for (int64_t r = 0; r < static_cast<int64_t>(std::size(values)); ++r) {
    t->SetRecNo(r);
    ASSERT_TRUE(t->ReadRecord());
    for (int32_t tag = 0; tag < index.GetTagCount(); ++tag) {
      SCOPED_TRACE(std::string("'") + values[r].Text + "' tag " + index.GetTagName(tag));
      const std::string evaluated =
          keyOrError([&](TBytes& key) { TDBFDBaseTestPeer::BuildRecordIndexKey(*t, key, tag); });
      const std::string direct = keyOrError([&](TBytes& key) {
        TDBFDBaseTestPeer::BuildFieldIndexKey(*t, key, value, tag, tag);
      });
      EXPECT_EQ(direct, evaluated);
    }
  }
  TDBFDBaseTestPeer::BuildTagsInBulk(*t) = false;
  t->Reindex();
  const TTagWalks byKeys = WalkAll(*t->GetIndexFile());
  TDBFDBaseTestPeer::BuildTagsInBulk(*t) = true;
  t->Reindex();
  const TTagWalks atOnce = WalkAll(*t->GetIndexFile());
  VerifyFile(*t->GetIndexFile());
  for (const auto& [name, walk] : byKeys) {
    SCOPED_TRACE("tag " + name);
    EXPECT_EQ(walk.size(), std::size(values));
    EXPECT_TRUE(atOnce.at(name) == walk);
  }
  ExpectReaderAgrees(*t->GetIndexFile(), atOnce, false);
}

// The bytes this process has read from files so far.
int64_t BytesRead() {
  std::FILE* f = std::fopen("/proc/self/io", "r");
  if (f == nullptr) return -1;
  char line[128];
  int64_t bytes = -1;
  while (std::fgets(line, sizeof line, f) != nullptr)
    if (std::sscanf(line, "rchar: %lld", reinterpret_cast<long long*>(&bytes)) == 1) break;
  std::fclose(f);
  return bytes;
}

// CREATE INDEX wrote the new index whole: the openings after it take it as walked and read a
// few pages of it. Another program's change of the file (its bytes written again) is walked.
TEST(DBFIndexBuild, AnIndexJustCreatedIsNotWalkedAgain) {
  if (BytesRead() < 0) GTEST_SKIP() << "no /proc/self/io";
  for (const TFormatCase& c : kFormats) {
    SCOPED_TRACE(c.Name);
    TempFolder dir;
    DbfBuilder b(c.Cdx ? 0x30 : 0x03);
    b.Field("NAME", 'C', 10).Field("AMT", 'N', 8, 2).Field("BORN", 'D', 8).Field("ID", 'N', 8);
    if (c.Cdx) b.Field("OK", 'L', 1).Backlink(263);
    AddRecords(b, 20000, c.Cdx);
    b.Write(dir.File("t.dbf"));
    std::string index;
    {
      auto t = OpenWithIndex(dir.Path(), "t", c.Format, false);
      ASSERT_EQ(t->GetIndexFile(), nullptr);
      TConstraintInfo tag;
      tag.Name = "byname";
      auto members = testing::Members({testing::Column("NAME", "")}, {tag});
      t->CreateIndex(members);
      ASSERT_NE(t->GetIndexFile(), nullptr);
      index = t->GetIndexFile()->FileName;
    }
    const int64_t size = static_cast<int64_t>(testing::ReadFileBytes(index).size());
    ASSERT_GT(size, 50 * 1024);
    int64_t before = BytesRead();
    auto u = OpenWithIndex(dir.Path(), "t", c.Format, false);
    ASSERT_NE(u->GetIndexFile(), nullptr);
    EXPECT_LT(BytesRead() - before, size / 4);
    EXPECT_EQ(Walk(*u->GetIndexFile(), 0).size(), gRows.size());
    u.reset();
    WriteFileBytes(index, testing::ReadFileBytes(index));
    before = BytesRead();
    auto w = OpenWithIndex(dir.Path(), "t", c.Format, false);
    ASSERT_NE(w->GetIndexFile(), nullptr);
    EXPECT_GE(BytesRead() - before, size / 2);  // the tags' pages, every one
  }
}

// A rebuild writes each page of the file once: the bytes it writes are the file's, not a page
// per key. A unique tag refuses a key two records hold, as key by key.
TEST(DBFIndexBuild, RebuildWritesEachPageOnce) {
  for (const TFormatCase& c : kFormats) {
    SCOPED_TRACE(c.Name);
    TempFolder dir;
    auto t = OpenCase(c, dir, 9000);
    TDBFIndexFile& index = *t->GetIndexFile();
    TCountingStream& counted = CountStream(index);
    TDBFDBaseTestPeer::RebuildIndex(*t);
    const int64_t size = index.Stream->Size();
    EXPECT_GT(size, 100 * 1024);
    EXPECT_LE(counted.BytesWritten, size + 8 * 1024);
    VerifyFile(index);
    for (bool bulk : {false, true}) {
      TempFolder twice;
      gRepeatFirstId = true;
      auto u = OpenCase(c, twice, 300);
      gRepeatFirstId = false;
      TDBFDBaseTestPeer::BuildTagsInBulk(*u) = bulk;
      const std::string file = u->GetIndexFile()->FileName;
      const auto before = testing::ReadFileBytes(file);
      // The value found twice is named, key by key as at once.
      EXPECT_EQ(testing::MessageOf([&] { u->Reindex(); }),
                "Attemp to insert duplicate values to a unique index: table \"t\", tag \"ID\", "
                "value 1");
      EXPECT_TRUE(testing::ReadFileBytes(file) == before);
    }
  }
}

// Updates and deletes of records in the middle of a run of thousands of equal keys take out
// exactly their entry, found by key and record number: a delete reads a handful of pages, not
// the run; after random changes each tag holds what the records say.
TEST(DBFIndexBuild, EntriesOfARepeatedKeyAreFoundByRecordNumber) {
  for (const TFormatCase& c : kFormats) {
    SCOPED_TRACE(c.Name);
    TempFolder dir;
    const int records = 40000;
    DbfBuilder b(c.Cdx ? 0x30 : 0x03);
    b.Field("K", 'C', 4).Field("N", 'N', 6).Flags(0x01);
    if (c.Cdx) b.Backlink(263);
    for (int i = 0; i < records; ++i) b.Record({i % 1000 == 7 ? "BBBB" : "AAAA", "1"});
    b.Write(dir.File("t.dbf"));
    if (c.Cdx)
      WriteFileBytes(dir.File("t.cdx"),
                     testing::EmptyCdx({CdxTagDefinition{"K", "K", 4, 0x60, false, ""}}));
    else
      WriteFileBytes(dir.File("t.mdx"),
                     testing::BuildMdx("t", {MdxTagDefinition{"K", "K", 'C', 4}}));
    auto t = OpenWithIndex(dir.Path(), "t", c.Format, false);
    t->Reindex();
    TDBFIndexFile& index = *t->GetIndexFile();
    if (auto* cdx = dynamic_cast<TCDXFile*>(&index)) cdx->SetPageCacheLimit(1);
    if (auto* mdx = dynamic_cast<TMDXFile*>(&index)) mdx->SetBlockCacheLimit(1);
    const TBytes run = {'A', 'A', 'A', 'A'};
    TCountingStream& counted = CountStream(index);
    for (int32_t recNo : {records / 2, records / 3 + 1, records - 5}) {
      counted.Reads = 0;
      EXPECT_TRUE(index.DeleteKey(0, recNo, run));
      EXPECT_LT(counted.Reads, 40) << "record " << recNo;
      index.InsertKey(0, recNo, run);
    }
    std::mt19937 rng(12);
    std::vector<std::string> keys(static_cast<size_t>(records));
    for (int i = 0; i < records; ++i) keys[i] = i % 1000 == 7 ? "BBBB" : "AAAA";
    for (int i = 0; i < 600; ++i) {
      const int at = records / 4 + static_cast<int>(rng() % (records / 2));
      t->SetRecNo(at);
      ASSERT_TRUE(t->ReadRecord());
      if (rng() % 5 == 0) {
        t->SetDeleted(!t->IsDeleted());
        continue;
      }
      keys[at] = rng() % 3 == 0 ? "BBBB" : (rng() % 2 ? "AAAA" : "CCCC");
      TVirtualValues v(2);
      v[0] = testing::Text(keys[at]);
      v[1] = testing::Int(1);
      t->UpdateRecord(v);
    }
    std::vector<TEntry> expected;
    for (int i = 0; i < records; ++i)
      expected.push_back({TBytes(keys[i].begin(), keys[i].end()), i + 1});
    std::sort(expected.begin(), expected.end(), [](const TEntry& a, const TEntry& b) {
      return a.Key != b.Key ? a.Key < b.Key : a.RecNo < b.RecNo;
    });
    const std::vector<TEntry> walk = Walk(index, 0);
    ASSERT_EQ(walk.size(), expected.size());
    for (size_t i = 0; i < walk.size(); ++i) {
      ASSERT_EQ(Hex(walk[i].Key), Hex(expected[i].Key)) << "entry " << i;
      ASSERT_EQ(walk[i].RecNo, expected[i].RecNo) << "entry " << i;
    }
    VerifyFile(index);
  }
}

}  // namespace
}  // namespace travo

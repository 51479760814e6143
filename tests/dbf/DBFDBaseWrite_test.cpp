// The write path of the table: the bytes appends and updates leave in the table and memo files,
// whichever way the changes are grouped (one change per statement, many in one statement, none
// logged), and what other table objects on the same file see of them.
#include "dbf/DBFDBase.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "dbf/DBFFoxPro.h"
#include "platform/Endian.h"
#include "platform/Exceptions.h"
#include "platform/Streams.h"
#include "platform/SysUtils.h"
#include "tests/dbf/DbfTestFiles.h"

namespace travo {
namespace {

using testing::Column;
using testing::Dbl;
using testing::Int;
using testing::Members;
using testing::MessageOf;
using testing::Null;
using testing::ReadFileBytes;
using testing::TempFolder;
using testing::Text;

namespace fs = std::filesystem;

std::unique_ptr<TDBFDBase> NewTable(TDBFFormat format, const std::string& folder,
                                    const std::string& name) {
  return TDBFDBase::GetDBFClass(format)(folder, name, format);
}

TVirtualValue Bool(bool b) {
  TVirtualValue v;
  v.SetBoolean(b);
  return v;
}

TVirtualValue Date(int y, int m, int d) {
  TVirtualValue v;
  v.ValueType = vtFloat;
  v.DoubleValue = EncodeDate(y, m, d);
  v.Value = Variant::FromDate(v.DoubleValue);
  return v;
}

TVirtualValue DateTime(int y, int m, int d, int h, int n, int s) {
  TVirtualValue v;
  v.ValueType = vtFloat;
  v.DoubleValue = EncodeDate(y, m, d) + EncodeTime(h, n, s, 0);
  v.Value = Variant::FromDate(v.DoubleValue);
  return v;
}

// 64-bit FNV-1a of a byte range: a short fingerprint of a file part to compare with the one the
// same appends gave before the write path changed.
uint64_t Fingerprint(const std::vector<uint8_t>& bytes, size_t from) {
  uint64_t h = 14695981039346656037ull;
  for (size_t i = from; i < bytes.size(); ++i) {
    h ^= bytes[i];
    h *= 1099511628211ull;
  }
  return h;
}

// The formats and the columns each adds to the common ones.
struct Variety {
  TDBFFormat Format;
  const char* MemoExt;
  std::vector<TColumnInfo> Extra;
};

std::vector<Variety> Varieties() {
  return {
      {dfdBaseIII, "dbt", {}},
      {dfdBaseIV, "dbt", {}},
      {dfdBaseV, "dbt", {Column("RATE", "FLOAT", 12, 3)}},
      {dfdBaseVII,
       "dbt",
       {Column("ID", "AUTOINC", -1, -1, true), Column("TS", "TIMESTAMP"),
        Column("X", "DOUBLE"), Column("I4", "INTEGER")}},
      {dfClipper, "dbt", {}},
      {dfHiPerSix, "smt", {}},
      {dfFoxPro2, "fpt", {Column("RATE", "FLOAT", 12, 3)}},
      {dfVisualFoxPro,
       "fpt",
       {Column("ID", "INTEGER", -1, -1, true), Column("WHEN", "DATETIME"),
        Column("CASH", "CURRENCY"), Column("X", "DOUBLE"), Column("I4", "INTEGER")}},
      {dfCodebase, "fpt", {}},
  };
}

constexpr int kCommonColumns = 7;

TTableMembers TableMembers(const Variety& v) {
  std::vector<TColumnInfo> columns = {Column("NAME", "CHAR", 12),     Column("QTY", "NUMERIC", 8, 0),
                                      Column("PRICE", "NUMERIC", 12, 2), Column("BORN", "DATE"),
                                      Column("OK", "LOGICAL"),         Column("NOTE", "MEMO"),
                                      Column("SMALL", "NUMERIC", 5, 3)};
  columns.insert(columns.end(), v.Extra.begin(), v.Extra.end());
  return Members(columns);
}

// Row i: values of every kind each column takes, the null among them, so that every encoder of
// the record layer is exercised.
TVirtualValues Row(const Variety& v, int i) {
  TVirtualValues row(kCommonColumns + v.Extra.size());
  switch (i % 4) {
    case 0: row[0] = Text("Row " + std::to_string(i)); break;
    case 1: row[0] = Text("a name that is far too long"); break;
    case 2: row[0] = Null(); break;
    default: {
      TVirtualValue w;
      w.SetWideText(u"wide " + std::u16string(1, static_cast<char16_t>(u'0' + i % 10)));
      row[0] = w;
    }
  }
  switch (i % 6) {
    case 0: row[1] = Int(i * 37 - 500); break;
    case 1: row[1] = Dbl(12.0 + i); break;
    case 2: row[1] = Text(" 42 "); break;
    case 3: row[1] = Null(); break;
    case 4: row[1] = Bool(true); break;
    default: row[1] = Text("-0"); break;
  }
  switch (i % 7) {
    case 0: row[2] = Dbl(i * 1.25); break;
    case 1: row[2] = Dbl(-0.005 * i); break;
    case 2: row[2] = Text("3.14159"); break;
    case 3: row[2] = Int(-7 * i); break;
    case 4: row[2] = Dbl(1e-7); break;
    case 5: row[2] = Null(); break;
    default: row[2] = Dbl(123456789.125); break;
  }
  switch (i % 6) {
    case 0: row[3] = Date(1900 + i % 200, 1 + i % 12, 1 + i % 28); break;
    case 1: row[3] = Text("1999-12-31"); break;
    case 2: row[3] = Text("20240229"); break;
    case 3: row[3] = Text("2024-02-29T10:00:00"); break;
    case 4: row[3] = Null(); break;
    default: row[3] = Date(1, 1, 1); break;
  }
  switch (i % 7) {
    case 0: row[4] = Bool(true); break;
    case 1: row[4] = Bool(false); break;
    case 2: row[4] = Int(1); break;
    case 3: row[4] = Text("yes"); break;
    case 4: row[4] = Text(".F."); break;
    case 5: row[4] = Null(); break;
    default: row[4] = Int(0); break;
  }
  if (i % 3 == 0) row[5] = Text("memo of row " + std::to_string(i) + std::string(i % 90, 'x'));
  switch (i % 5) {
    case 0: row[6] = Dbl(0.125); break;
    case 1: row[6] = Dbl(-1.5); break;
    case 2: row[6] = Dbl(9.9999); break;
    case 3: row[6] = Int(3); break;
    default: row[6] = Null(); break;
  }
  for (size_t k = 0; k < v.Extra.size(); ++k) {
    TVirtualValue& x = row[kCommonColumns + k];
    const std::string& type = v.Extra[k].DataType;
    if (v.Extra[k].AutoIncrement) continue;  // numbered by the table
    if (type == "FLOAT" || type == "DOUBLE")
      x = i % 4 == 3 ? Null() : Dbl((i - 20) * 0.37);
    else if (type == "TIMESTAMP" || type == "DATETIME")
      x = i % 4 == 3 ? Null() : DateTime(2000 + i % 30, 1 + i % 12, 1 + i % 27, i % 24, i % 60, 7);
    else if (type == "CURRENCY")
      x = i % 4 == 3 ? Null() : Dbl(i * 10.0001);
    else if (type == "INTEGER")
      x = i % 4 == 3 ? Null() : Int(i * 1000 - 20000);
  }
  return row;
}

constexpr int kRows = 60;

enum class Grouping { Unlogged, StatementPerRow, OneStatement };

// Creates the table of a variety, appends kRows rows and updates every fourth, grouped as told;
// the table object is gone at the end.
void WriteTable(const Variety& v, const std::string& folder, Grouping grouping) {
  auto t = NewTable(v.Format, folder, "w");
  auto m = TableMembers(v);
  t->CreateTable(folder, "w", m);
  if (grouping == Grouping::OneStatement) {
    t->ClearUndoLog();
    t->InTransaction = true;
  }
  for (int i = 0; i < kRows; ++i) {
    TVirtualValues row = Row(v, i);
    if (grouping == Grouping::StatementPerRow) {
      t->ClearUndoLog();
      t->InTransaction = true;
    }
    t->AppendRecord(row);
    if (grouping == Grouping::StatementPerRow) {
      t->ClearUndoLog();
      t->InTransaction = false;
    }
  }
  // Then some records changed to the values of other rows.
  for (int i = 0; i < kRows; i += 4) {
    TVirtualValues row = Row(v, i + 101);
    if (grouping == Grouping::StatementPerRow) {
      t->ClearUndoLog();
      t->InTransaction = true;
    }
    t->SetRecNo(i);
    t->UpdateRecord(row);
    if (grouping == Grouping::StatementPerRow) {
      t->ClearUndoLog();
      t->InTransaction = false;
    }
  }
  if (grouping == Grouping::OneStatement) {
    t->ClearUndoLog();
    t->InTransaction = false;
  }
}

// What each variety's appends wrote before the write path was made fast: fingerprints of the
// table file after its header and of the whole memo file.
struct Expected {
  TDBFFormat Format;
  uint64_t Records;
  uint64_t Memo;
};

const Expected kExpected[] = {
    {dfdBaseIII, 0x76bde31dc89ddc62ull, 0x542f526fbd3499e2ull},
    {dfdBaseIV, 0x76bde31dc89ddc62ull, 0x20ea15233ac23decull},
    {dfdBaseV, 0x1d63b63262e61969ull, 0x20ea15233ac23decull},
    {dfdBaseVII, 0xddac92d1c7e257e4ull, 0x20ea15233ac23decull},
    {dfClipper, 0x76bde31dc89ddc62ull, 0xb2b4e25f303b200eull},
    {dfHiPerSix, 0x2788f6eb8b31d414ull, 0x64b6ca339e15111cull},
    {dfFoxPro2, 0xc6b018ffe2503552ull, 0xae543b06c3198fd5ull},
    {dfVisualFoxPro, 0x210004e5c4297ee3ull, 0xae543b06c3198fd5ull},
    {dfCodebase, 0x77236d1e87d5b4fbull, 0xae543b06c3198fd5ull},
};

TEST(DBFDBaseWrite, AppendsWriteTheSameBytesHoweverTheyAreGrouped) {
  for (const Variety& v : Varieties()) {
    SCOPED_TRACE(GetEnumName(v.Format));
    std::vector<std::vector<uint8_t>> tables, memos;
    for (Grouping g : {Grouping::Unlogged, Grouping::StatementPerRow, Grouping::OneStatement}) {
      TempFolder dir;
      WriteTable(v, dir.Path(), g);
      tables.push_back(ReadFileBytes(dir.File("w.dbf")));
      memos.push_back(ReadFileBytes(dir.File(std::string("w.") + v.MemoExt)));
    }
    EXPECT_TRUE(tables[0] == tables[1]);
    EXPECT_TRUE(tables[0] == tables[2]);
    EXPECT_TRUE(memos[0] == memos[1]);
    EXPECT_TRUE(memos[0] == memos[2]);
    ASSERT_GE(tables[0].size(), 12u);
    EXPECT_EQ(LoadLE32(tables[0].data() + 4), static_cast<uint32_t>(kRows));
    const size_t headerSize = LoadLE16(tables[0].data() + 8);
    const Expected* expected = nullptr;
    for (const Expected& e : kExpected)
      if (e.Format == v.Format) expected = &e;
    ASSERT_NE(expected, nullptr);
    EXPECT_EQ(Fingerprint(tables[0], headerSize), expected->Records);
    EXPECT_EQ(Fingerprint(memos[0], 0), expected->Memo);
  }
}

}  // namespace
}  // namespace travo

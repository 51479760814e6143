// ReadFieldValues (the whole record in one call, C N F D L decoded straight from the record and
// text buffers reused) against the field-by-field readers (IsNullFlagsField, IsFieldNull,
// ReadFieldValue) value for value: every table format, every field letter, blank, overflow and
// invalid values with and without IgnoreDataErrors, single- and multi-byte code pages, Visual
// FoxPro null flags, and every fixture table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "dbf/DBFConsts.h"
#include "dbf/DBFDBase.h"
#include "foundation/CLRClasses.h"
#include "foundation/MemBlob.h"
#include "platform/Endian.h"
#include "platform/Exceptions.h"
#include "tests/dbf/DBFDBaseTestPeer.h"
#include "tests/dbf/DbfBuilder.h"
#include "tests/dbf/DbfTestFiles.h"

namespace travo::testing {
namespace {

// A value with its exact type and bits (doubles by their bit pattern, blobs by their bytes).
std::string Describe(Variant& v) {
  std::ostringstream out;
  out << v.VType() << ':';
  if (v.VType() == varByRef) {
    if (auto* blob = dynamic_cast<TBlob*>(TSharedObject::FromVariant(v))) {
      std::string bytes(blob->GetSize(), '\0');
      if (!bytes.empty()) blob->Read(0, static_cast<uint32_t>(bytes.size()), bytes.data());
      out << "blob:" << bytes;
    }
    TDBFDBase::ReleaseBlobValue(v);
  } else if (v.VType() == varDouble || v.VType() == varDate) {
    uint64_t bits = 0;
    const double d = v.RawDouble();
    std::memcpy(&bits, &d, 8);
    out << std::hex << bits;
  } else if (v.VType() == varString) {
    out << v.StrRef();
  } else if (!v.IsEmpty() && !v.IsNull()) {
    out << v;
  }
  return out.str();
}

// Every record read both ways by two table objects on the same file: the same values (or the
// same error at the same field) and the same layouts learned from them.
struct Options {
  TDBFFormat Format = dfAuto;
  bool IgnoreDataErrors = false;
  bool IgnoreMetadataErrors = false;
};

std::unique_ptr<TDBFDBase> OpenTable(const std::string& folder, const std::string& name,
                                     const Options& o) {
  const std::string file = TDBFDBase::MakeFileName(folder, name);
  const TDBFFormat format = DetectFormat(file, o.Format);
  std::unique_ptr<TDBFDBase> t = TDBFDBase::GetDBFClass(format)(folder, name, format);
  t->IgnoreDataErrors = o.IgnoreDataErrors;
  t->IgnoreMetadataErrors = o.IgnoreMetadataErrors;
  t->Open();
  t->OpenFile(true, false);
  return t;
}

// Returns the number of records compared.
int64_t CompareReaders(const std::string& folder, const std::string& name, const Options& o,
                       const std::string& label) {
  std::unique_ptr<TDBFDBase> byField = OpenTable(folder, name, o);
  std::unique_ptr<TDBFDBase> whole = OpenTable(folder, name, o);
  const int count = byField->GetFieldCount();
  // The same Variants for every record, as a scan passes them.
  std::vector<Variant> values(static_cast<size_t>(count));
  Variant one;
  int64_t records = 0;
  for (int64_t r = 0; r < byField->GetRecordCount(); ++r) {
    byField->SetRecNo(r);
    whole->SetRecNo(r);
    const bool read = byField->ReadRecord();
    EXPECT_EQ(read, whole->ReadRecord()) << label << " record " << r;
    if (!read) break;
    ++records;
    std::vector<std::string> expected;
    std::string expectedError;
    for (int i = 0; i < count && expectedError.empty(); ++i) {
      try {
        if (byField->IsNullFlagsField(i) || byField->IsFieldNull(i)) {
          expected.push_back("1:");  // Null, as Describe writes it
          continue;
        }
        byField->ReadFieldValue(one, i);
        expected.push_back(Describe(one));
      } catch (const Exception& e) {
        expectedError = e.Message;
      }
    }
    std::string error;
    try {
      whole->ReadFieldValues(values);
    } catch (const Exception& e) {
      error = e.Message;
    }
    EXPECT_EQ(error, expectedError) << label << " record " << r;
    if (!error.empty() || !expectedError.empty()) {
      // Values after an error are unspecified; the memo blobs read before it are the caller's.
      for (Variant& v : values)
        if (v.VType() == varByRef) TDBFDBase::ReleaseBlobValue(v);
      continue;
    }
    for (int i = 0; i < count; ++i) {
      Variant& v = values[static_cast<size_t>(i)];
      const std::string got = Describe(v);
      EXPECT_EQ(got, expected[static_cast<size_t>(i)]) << label << " record " << r << " field " << i;
    }
    // The text read through the reused buffers is GetFieldText's.
    for (int i = 0; i < count; ++i) {
      if (values[static_cast<size_t>(i)].VType() != varString || whole->GetFieldType(i) != 'C')
        continue;
      EXPECT_EQ(values[static_cast<size_t>(i)].StrRef(), whole->GetFieldText(i))
          << label << " record " << r << " field " << i;
    }
  }
  EXPECT_EQ(TDBFDBaseTestPeer::NumericAlignments(*whole),
            TDBFDBaseTestPeer::NumericAlignments(*byField))
      << label;
  EXPECT_EQ(TDBFDBaseTestPeer::LogicalFormats(*whole), TDBFDBaseTestPeer::LogicalFormats(*byField))
      << label;
  return records;
}

// Records with every form the decoders meet, per field: C(8) N(20,0) N(10,2) F(20,4) D L.
const std::vector<std::vector<std::string>> kRecords = {
    {"Lisboa", "      42", "    -12.50", "      3.1416", "20240517", "T"},
    {"", "", "", "", "", ""},                                               // all blank
    {"  lead", "********", "**********", "   *********", "00000000", "?"},  // overflow, empty
    {"tab\t\x01", "42      ", "1.5       ", "-0          ", "19991231", "f"},  // left-aligned
    {"caf\xe9", "      -0", "     -0.00", "     -0.0000", "2000 1 5", "y"},   // 1252 high byte
    {std::string("zero\0in", 7), "12345678901234567", "  1,5     ", "  1e5       ", "20240230",
     "N"},  // 17 digits
    {"x", "99999999999999999999", "1234567.89", "123456789012345678", "20240101", "t"},
    {"ok", "    abc ", "      +5.5", "   .5       ", "abcdefgh", "X"},  // invalid values
    {"\x82\xa0\x82\xa2", "  999999", "  12345.67", "     -0.0001", "2024-1-1", "n"},
};

// RATE is an F field where the format has the letter, else N.
void WriteTable(const std::string& fileName, uint8_t version, uint8_t driver, bool level7,
                TDBFFormat format) {
  DbfBuilder b(version);
  b.Driver(driver);
  if (level7) b.Level7();
  b.Field("NAME", 'C', 8)
      .Field("QTY", 'N', 20)
      .Field("PRICE", 'N', 10, 2)
      .Field("RATE", DBFIsTypeAllowed(format, 'F') ? 'F' : 'N', 20, 4)
      .Field("BORN", 'D', 8)
      .Field("OK", 'L', 1);
  for (const auto& r : kRecords) b.Record(r);
  b.Record({"gone", "1", "", "", "", "T"}, true);  // a deleted record is read too
  b.Write(fileName);
}

TEST(DBFReadValues, MatchesFieldByFieldInEveryFormat) {
  struct Case {
    const char* Label;
    uint8_t Version;
    TDBFFormat Format;
    bool Level7;
  };
  const Case cases[] = {
      {"dBase III", 0x03, dfdBaseIII, false}, {"dBase IV", 0x04, dfdBaseIV, false},
      {"dBase V", 0x05, dfdBaseV, false},     {"dBase VII", 0x04, dfdBaseVII, true},
      {"FoxPro 2", 0x03, dfFoxPro2, false},   {"HiPer-Six", 0x65, dfHiPerSix, false},
      {"Clipper", 0x03, dfClipper, false},    {"Codebase", 0x03, dfCodebase, false},
  };
  // 0x03: code page 1252; 0x13: 932 (double-byte); 0x00: none (UTF-8, else 1252).
  const uint8_t drivers[] = {0x03, 0x13, 0x00};
  for (const Case& c : cases) {
    for (const uint8_t driver : drivers) {
      for (const bool ignore : {false, true}) {
        TempFolder dir;
        WriteTable(dir.File("t.dbf"), c.Version, driver, c.Level7, c.Format);
        Options o;
        o.Format = c.Format;
        o.IgnoreDataErrors = ignore;
        std::ostringstream label;
        label << c.Label << " driver " << int(driver) << (ignore ? " ignoring errors" : "");
        EXPECT_EQ(CompareReaders(dir.Path(), "t", o, label.str()),
                  static_cast<int64_t>(kRecords.size() + 1))
            << label.str();
      }
    }
  }
}

TEST(DBFReadValues, VisualFoxProNullFlagsAndBinaryLetters) {
  TempFolder dir;
  DbfBuilder b(0x30);
  b.Backlink(263)
      .Driver(0x03)
      .Field("NAME", 'C', 6, 0, 0x02)
      .Field("QTY", 'N', 5, 0, 0x02)
      .Field("BORN", 'D', 8)
      .Field("OK", 'L', 1, 0, 0x02)
      .Field("ID", 'I', 4)
      .Field("AMT", 'B', 8, 2)
      .Field("WHEN", 'T', 8)
      .Field("CASH", 'Y', 8)
      .Field("_NullFlags", '0', 1, 0, 0x05);
  auto rec = [](std::string name, std::string qty, std::string born, std::string ok, int32_t id,
                double amount, uint32_t day, uint32_t ms, int64_t cash, uint8_t flags) {
    return std::vector<std::string>{name,
                                    qty,
                                    born,
                                    ok,
                                    DbfBuilder::LE32(id),
                                    DbfBuilder::Double(amount),
                                    DbfBuilder::LE32(static_cast<int32_t>(day)) +
                                        DbfBuilder::LE32(static_cast<int32_t>(ms)),
                                    DbfBuilder::LE64(static_cast<uint64_t>(cash)),
                                    std::string(1, static_cast<char>(flags))};
  };
  b.Record(rec("Rome", "   12", "20240517", "T", 7, 1.5, 2460448, 3600000, 12345, 0x00));
  b.Record(rec("Rome", "   12", "20240517", "T", -1, -0.25, 0, 0, -1, 0x07));  // all null
  b.Record(rec("", "", "", "", 0, 0, 0, 1000, 0, 0x00));                       // blanks
  b.Record(rec("Oslo", "**", "00000000", "?", 3, 2, 1, 86400000, 0, 0x02));    // bad time
  b.Write(dir.File("v.dbf"));
  for (const bool ignore : {false, true}) {
    Options o;
    o.Format = dfVisualFoxPro;
    o.IgnoreDataErrors = ignore;
    EXPECT_EQ(CompareReaders(dir.Path(), "v", o, ignore ? "VFP ignoring errors" : "VFP"), 4);
  }
}

TEST(DBFReadValues, ReusedTextBuffersLeaveCopiesAlone) {
  TempFolder dir;
  WriteTable(dir.File("t.dbf"), 0x03, 0x03, false, dfdBaseIII);
  auto t = OpenTable(dir.Path(), "t", Options{});
  std::vector<Variant> values(6);
  t->SetRecNo(0);
  ASSERT_TRUE(t->ReadRecord());
  t->ReadFieldValues(values);
  ASSERT_EQ(values[0].VType(), varString);
  const Variant kept = values[0];  // shares the text: the next read must not write into it
  const std::string* buffer = &values[0].StrRef();
  t->SetRecNo(3);
  ASSERT_TRUE(t->ReadRecord());
  t->ReadFieldValues(values);
  EXPECT_EQ(kept.StrRef(), "Lisboa");
  EXPECT_EQ(values[0].StrRef(), "tab");
  // Held alone now: the next text goes into the same string.
  buffer = &values[0].StrRef();
  t->SetRecNo(4);
  ASSERT_TRUE(t->ReadRecord());
  t->ReadFieldValues(values);
  EXPECT_EQ(&values[0].StrRef(), buffer);
  EXPECT_EQ(values[0].StrRef(), "caf\xc3\xa9");
  // A Variant that held another kind of value takes the text as well.
  Variant v = Variant(int64_t{5});
  t->ReadFieldValue(v, 0);
  EXPECT_EQ(v.StrRef(), "caf\xc3\xa9");

  // The listed form reads the fields asked for, in their order.
  std::vector<Variant> some(2);
  const int fields[] = {4, 0};
  t->ReadFieldValues(fields, some);
  EXPECT_EQ(some[1].StrRef(), "caf\xc3\xa9");
  EXPECT_EQ(some[0].VType(), varDate);  // "2000 1 5": the general reader's date
  const int wrong[] = {0};
  EXPECT_THROW(t->ReadFieldValues(wrong, some), Exception);
  const int outside[] = {0, 6};
  EXPECT_THROW(t->ReadFieldValues(outside, some), Exception);
}

// Number and text forms the decoders meet, shared by the tests below.
const std::vector<std::string> kOddNumbers = {
    "", " ", "0", "-0", "5", "-5", "12", "1.5", "-1.5", ".5", "5.", "-", "--1", "1-", "1.2.3",
    "1 2", "+5", "1e5", "1,5", "*", "***", "123456789012345", "1234567890123456",
    "12345678901234.5", "-12345678901234.5", "0.000000000000001", "9999999999999999", "\t7",
    "7\t", "00012", "-0.50", "\xd9\xa1", "12a", "a12", "-.5", "1..2", "99999999999999999999",
    "4294967296", "-9223372036854775808", "0.1", "123.456789", "-123456789012345",
    "1234567890.12345", "-0.000000000000001", "0.5-", "1.-5", "- 5", "-\t5", ".", "-.",
    "  12  34", "\xff" "12", "12\xb3"};
const std::vector<std::string> kOddTexts = {
    "", "a", "Lisboa", "exactly8", "abcdefghijklmnopqrstuvwx", "trailing      ", "tab\t\t",
    std::string("nul\0\0\0", 6), std::string(4, '\0'), "        ", "caf\xe9 ", "abcdefgh ",
    "abcdefghi", "abcdefghijklmnop", "abcdefghijklmnop\x01", "\x01", " lead",
    "\xe9\xe9\xe9\xe9\xe9\xe9\xe9\xe9\xe9",
    "abcdefghijklmnopq", "abcdefghijklmnopqrstuvwxyz0123456789", std::string(40, 'x') + "\xe9",
    "\x7f\x80", "\x20\x21", "x" + std::string(30, ' ') + "y"};

// `value` in a field of `width` bytes: cut to the width, else padded on the left (right-aligned)
// or on the right.
std::string Place(const std::string& value, size_t width, bool left) {
  if (value.size() >= width) return value.substr(0, width);
  return left ? value : std::string(width - value.size(), ' ') + value;
}

// The decoders' odd inputs field by field: numbers of every width (the short ones decoded
// sixteen bytes at once, some of them at the record's end), dates, logicals and text whose
// trailing bytes are trimmed eight at a time. Values are cycled over the records so that every
// number meets every width, right- and left-aligned.
TEST(DBFReadValues, OddValuesOfEveryWidthMatchTheGeneralReaders) {
  const std::vector<std::string>& numbers = kOddNumbers;
  const std::vector<std::string> dates = {
      "20240517", "00010101", "99991231", "20000229", "19000229", "20240230", "20241301",
      "20240100", "00000101", "2024011 ", "2024 1 5", "        ", "00000000", "abcdefgh",
      "2024-1-1", "1999123a", "20240431", "19700101", std::string(8, '\0'), " 2024051"};
  const std::vector<std::string> logicals = {"y", " ", "?", "T", "t", "F", "f", "Y",
                                             "N", "n", "X", "1", std::string(1, '\0')};
  const std::vector<std::string>& texts = kOddTexts;
  struct Width {
    const char* Name;
    uint8_t Length, Decimals;
  };
  const Width widths[] = {{"N1", 1, 0},   {"N2", 2, 0},   {"N7", 7, 0},  {"N8", 8, 2},
                          {"N15", 15, 0}, {"N16", 16, 0}, {"N16D", 16, 3}, {"N17", 17, 0},
                          {"N20", 20, 4}};
  const uint8_t drivers[] = {0x03, 0x13, 0x00};
  for (const uint8_t driver : drivers) {
    TempFolder dir;
    DbfBuilder b(0x03);
    b.Driver(driver);
    b.Field("NAME", 'C', 24).Field("BORN", 'D', 8).Field("OK", 'L', 1);
    for (const Width& w : widths) b.Field(w.Name, 'N', w.Length, w.Decimals);
    b.Field("LAST", 'N', 5);  // ends the record: its sixteen bytes are not all there
    size_t records = 0;
    for (size_t n = 0; n < numbers.size() * 2; ++n) {
      const std::string& number = numbers[n % numbers.size()];
      const bool left = n >= numbers.size();
      std::vector<std::string> row = {texts[n % texts.size()], dates[n % dates.size()],
                                      logicals[n % logicals.size()]};
      auto place = [&](size_t width) { return Place(number, width, left); };
      for (const Width& w : widths) row.push_back(place(w.Length));
      row.push_back(place(5));
      b.Record(row, n % 7 == 3);
      ++records;
    }
    b.Write(dir.File("odd.dbf"));
    for (const bool ignore : {false, true}) {
      Options o;
      o.Format = dfdBaseIII;
      o.IgnoreDataErrors = ignore;
      std::ostringstream label;
      label << "odd values, driver " << int(driver) << (ignore ? " ignoring errors" : "");
      EXPECT_EQ(CompareReaders(dir.Path(), "odd", o, label.str()), static_cast<int64_t>(records))
          << label.str();
    }
  }
}

// The same numbers and texts where the record holds other bytes around them, or none: fields
// at its start, a record shorter than sixteen bytes, a field that is the whole record, and
// texts longer than sixteen bytes. Every value meets every field, right- and left-aligned.
TEST(DBFReadValues, OddValuesInEveryPlaceOfTheRecordMatchTheGeneralReaders) {
  struct Layout {
    const char* Label;
    std::vector<DbfField> Fields;
  };
  const Layout layouts[] = {
      {"fields at the start",
       {{"N4", 'N', 4}, {"C3", 'C', 3}, {"N6", 'N', 6, 2}, {"C17", 'C', 17}, {"N16", 'N', 16, 3},
        {"C33", 'C', 33}, {"C254", 'C', 254}, {"N1", 'N', 1}}},
      {"short record", {{"N3", 'N', 3}, {"C4", 'C', 4}, {"N5", 'N', 5, 1}}},
      {"one number", {{"N15", 'N', 15, 2}}},
      {"one text", {{"C15", 'C', 15}}},
      {"a wide one", {{"C16", 'C', 16}, {"N16", 'N', 16}}},
  };
  const uint8_t drivers[] = {0x03, 0x13, 0x00};
  for (const Layout& layout : layouts) {
    for (const uint8_t driver : drivers) {
      TempFolder dir;
      DbfBuilder b(0x03);
      b.Driver(driver);
      for (const DbfField& f : layout.Fields) b.Field(f.Name, f.Type, f.Length, f.Decimals);
      const size_t rows = std::max(kOddNumbers.size(), kOddTexts.size()) * 2;
      for (size_t n = 0; n < rows; ++n) {
        const bool left = n >= rows / 2;
        std::vector<std::string> row;
        for (size_t i = 0; i < layout.Fields.size(); ++i) {
          const DbfField& f = layout.Fields[i];
          const std::string& value = f.Type == 'N' ? kOddNumbers[(n + i) % kOddNumbers.size()]
                                                   : kOddTexts[(n + i) % kOddTexts.size()];
          row.push_back(Place(value, f.Length, left));
        }
        b.Record(row, n % 5 == 2);
      }
      b.Write(dir.File("w.dbf"));
      for (const bool ignore : {false, true}) {
        Options o;
        o.Format = dfdBaseIII;
        o.IgnoreDataErrors = ignore;
        std::ostringstream label;
        label << layout.Label << ", driver " << int(driver) << (ignore ? " ignoring errors" : "");
        EXPECT_EQ(CompareReaders(dir.Path(), "w", o, label.str()), static_cast<int64_t>(rows))
            << label.str();
      }
    }
  }
}

// Dates decoded from their eight digits against the general reader: the first days of March
// and the leap days of every year from 1 to 2500 and of the last years, with days that do not
// exist around them.
TEST(DBFReadValues, DatesOfEveryYearMatchTheGeneralReader) {
  TempFolder dir;
  DbfBuilder b(0x03);
  b.Driver(0x03).Field("A", 'D', 8).Field("B", 'D', 8).Field("C", 'D', 8);
  char text[3][16];
  size_t records = 0;
  auto add = [&](int year) {
    std::snprintf(text[0], sizeof text[0], "%04d0228", year);
    std::snprintf(text[1], sizeof text[1], "%04d0229", year);
    std::snprintf(text[2], sizeof text[2], "%04d0301", year);
    b.Record({text[0], text[1], text[2]});
    std::snprintf(text[0], sizeof text[0], "%04d0131", year);
    std::snprintf(text[1], sizeof text[1], "%04d1231", year);
    std::snprintf(text[2], sizeof text[2], "%04d0431", year);
    b.Record({text[0], text[1], text[2]});
    records += 2;
  };
  for (int year = 0; year <= 2500; ++year) add(year);
  for (int year = 2600; year <= 9999; year += year >= 9900 ? 1 : 100) add(year);
  b.Write(dir.File("d.dbf"));
  Options o;
  o.Format = dfdBaseIII;
  EXPECT_EQ(CompareReaders(dir.Path(), "d", o, "dates"), static_cast<int64_t>(records));
}

namespace {
// A Visual FoxPro table with memo, blob and date-time fields, null flags, and its memo file.
void WriteVfpMemoTable(const TempFolder& dir, uint8_t driver) {
  DbfBuilder b(0x30);
  b.Backlink(263)
      .Driver(driver)
      .Flags(0x02)
      .Field("NOTE", 'M', 4, 0, 0x02)
      .Field("DATA", 'W', 4, 0, 0x06)
      .Field("NAME", 'C', 10, 0, 0x02)
      .Field("WHEN", 'T', 8, 0, 0x02)
      .Field("SEQ", 'I', 4, 0, 0x0C)
      .Field("_NullFlags", '0', 1, 0, 0x05);
  // Blocks 8 "first note", 9 "", 10 "caf\xe9 au lait", 11 200 bytes of text, 15 "\x01\x02 bytes".
  auto rec = [](int32_t note, int32_t data, std::string name, int32_t day, int32_t ms, uint8_t flags) {
    return std::vector<std::string>{DbfBuilder::LE32(note), DbfBuilder::LE32(data), name,
                                    DbfBuilder::LE32(day) + DbfBuilder::LE32(ms),
                                    DbfBuilder::LE32(day), std::string(1, static_cast<char>(flags))};
  };
  constexpr int32_t kFirst = 1721426, kLast = 5373484;  // 0001-01-01, 9999-12-31
  b.Record(rec(8, 15, "Ann", 2460448, 3600000, 0));
  b.Record(rec(9, 0, "", 0, 1000, 0));                        // empty value, no blob, time alone
  b.Record(rec(10, 8, "Bob", kFirst, 86399500, 0));           // rounds into the next day
  b.Record(rec(11, -1, "", kLast, 86399499, 0));              // the last day
  b.Record(rec(0, 9, "Cy", kLast, 86399500, 0));              // rounds past the last day
  b.Record(rec(8, 10, "Dee", kFirst - 1, 0, 0), true);        // before the first day
  b.Record(rec(9999, 8, "Eve", -5, 0, 0));                    // block outside the file
  b.Record(rec(8, 12, "Fay", 2460448, 86400000, 0));          // inside a value; bad time
  b.Record(rec(10, 11, "Gus", 2460448, 0, 0x0F));             // NAME and WHEN null
  b.Write(dir.File("m.dbf"));
  WriteFpt(dir.File("m.fpt"), {"first note", "", "caf\xe9 au lait", std::string(200, 'x'),
                               std::string("\x01\x02 bytes", 8)});
}
}  // namespace

TEST(DBFReadValues, VisualFoxProMemosAndDateTimesMatchTheGeneralReaders) {
  for (const uint8_t driver : {uint8_t{0x03}, uint8_t{0x13}, uint8_t{0x00}}) {
    TempFolder dir;
    WriteVfpMemoTable(dir, driver);
    for (const bool ignore : {false, true}) {
      Options o;
      o.Format = dfVisualFoxPro;
      o.IgnoreDataErrors = ignore;
      std::ostringstream label;
      label << "VFP memos, driver " << int(driver) << (ignore ? " ignoring errors" : "");
      // Twice over, so that the second pass reads into blobs handed out before.
      for (int pass = 0; pass < 2; ++pass)
        EXPECT_EQ(CompareReaders(dir.Path(), "m", o, label.str()), 9) << label.str();
    }
  }
}

TEST(DBFReadValues, MemoBlobsAreRefilledOnlyOnceReleased) {
  TempFolder dir;
  WriteVfpMemoTable(dir, 0x03);
  Options o;
  o.Format = dfVisualFoxPro;
  auto t = OpenTable(dir.Path(), "m", o);
  std::vector<Variant> values(static_cast<size_t>(t->GetFieldCount()));
  auto read = [&](int64_t record) {
    t->SetRecNo(record);
    ASSERT_TRUE(t->ReadRecord());
    t->ReadFieldValues(values);
  };
  auto blobOf = [](const Variant& v) { return dynamic_cast<TBlob*>(TSharedObject::FromVariant(v)); };
  read(0);
  TBlob* held = blobOf(values[0]);
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->GetAsString(), "first note");
  // Still held: the next value comes in another blob, and the held one keeps its text.
  Variant kept = values[0];
  values[0].Clear();
  TDBFDBase::ReleaseBlobValue(values[1]);
  read(2);
  TBlob* next = blobOf(values[0]);
  ASSERT_NE(next, nullptr);
  EXPECT_NE(next, held);
  EXPECT_EQ(held->GetAsString(), "first note");
  EXPECT_EQ(next->GetAsString(), "caf\xc3\xa9 au lait");
  TDBFDBase::ReleaseBlobValue(kept);
  // Released: the blob is filled again, and reads as a new one would.
  TDBFDBase::ReleaseBlobValue(values[0]);
  TDBFDBase::ReleaseBlobValue(values[1]);
  read(3);
  TBlob* again = blobOf(values[0]);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again, next);
  EXPECT_EQ(again->GetAsString(), std::string(200, 'x'));
  EXPECT_TRUE(again->Cached());
  EXPECT_FALSE(again->CanRollback());
  TDBFDBase::ReleaseBlobValue(values[0]);
  read(1);  // the empty value: an empty blob, null as a new one is
  TBlob* empty = blobOf(values[0]);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->GetSize(), 0u);
  EXPECT_TRUE(empty->IsNull());
  TDBFDBase::ReleaseBlobValue(values[0]);
  // A blob its reader changed (a rollback copy kept) is left alone.
  read(0);
  TBlob* changed = blobOf(values[0]);
  ASSERT_NE(changed, nullptr);
  changed->Write(0, 3, "abc");
  EXPECT_TRUE(changed->CanRollback());
  Variant changedRef = values[0];
  values[0].Clear();
  TDBFDBase::ReleaseBlobValue(values[1]);
  changed->AddRef();
  TDBFDBase::ReleaseBlobValue(changedRef);  // our own reference stays
  read(0);
  EXPECT_NE(blobOf(values[0]), changed);
  EXPECT_EQ(blobOf(values[0])->GetAsString(), "first note");
  changed->Release();
  for (Variant& v : values) TDBFDBase::ReleaseBlobValue(v);
}

TEST(DBFReadValues, MemoReadIntoACachedBlobKeepsItsRollbackCopy) {
  TempFolder dir;
  WriteFpt(dir.File("m.fpt"), {"first note", "", "caf\xe9 au lait"});
  TDBFMemoSettings settings;
  settings.TextEncoding = Encoding::GetEncoding(1252);
  settings.OpenMode = fmOpenRead | fmShareDenyNone;
  auto memo = TDBFMemoFile::Create(mfFoxPro, settings, dir.File("m.fpt"), false);
  memo->OpenFile();
  // A new blob: the value, and cached mode afterwards.
  TRefPtr<TBlob> fresh = TBlob::Create(false);
  memo->ReadValue(*fresh, 10, 0, false);
  EXPECT_EQ(fresh->GetAsString(), "caf\xc3\xa9 au lait");
  EXPECT_TRUE(fresh->Cached());
  EXPECT_FALSE(fresh->CanRollback());
  // A blob already in cached mode: the value is appended as a change, which Cancel undoes.
  TRefPtr<TBlob> cached = TBlob::Create(false);
  cached->Write(0, 3, "ab|");
  cached->EnableCache();
  memo->ReadValue(*cached, 8, 0, true);
  EXPECT_EQ(cached->GetAsString(), "ab|first note");
  EXPECT_TRUE(cached->CanRollback());
  cached->Cancel();
  EXPECT_EQ(cached->GetAsString(), "ab|");
  // The contents alone: appended as they are.
  memo->ReadValueInto(*cached->GetData(), 8, 0, false);
  EXPECT_EQ(cached->GetAsString(), "ab|first note");
}

TEST(DBFReadValues, EveryFixtureTableReadsTheSameBothWays) {
  // On a copy: opening a table may correct what its header says.
  TempFolder dir;
  std::filesystem::copy(Fixture(""), dir.Path(), std::filesystem::copy_options::recursive);
  int tables = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.Path())) {
    if (!entry.is_regular_file()) continue;
    std::string ext = entry.path().extension().string();
    for (char& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (ext != ".dbf") continue;
    for (const bool ignore : {false, true}) {
      Options o;
      o.IgnoreDataErrors = ignore;
      o.IgnoreMetadataErrors = ignore;
      const std::string folder = entry.path().parent_path().string();
      const std::string name = entry.path().filename().string();
      try {
        OpenTable(folder, name, o);
      } catch (const Exception&) {
        continue;  // a table these options do not open
      }
      CompareReaders(folder, name, o, entry.path().string() + (ignore ? " (ignoring)" : ""));
      ++tables;
    }
  }
  EXPECT_GT(tables, 20);
}

}  // namespace
}  // namespace travo::testing

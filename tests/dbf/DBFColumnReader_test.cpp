// The column reader's decoders on their own: every number text read through the 16-byte SIMD
// window that ends with the field, the 16 bytes from its start, and the text path of a field
// the record holds no 16 bytes around, each against the value the text stands for; and the
// digit dates against TryEncodeDate, leap and century years included.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "dbf/DBFColumnReader.h"
#include "platform/SysUtils.h"

namespace travo::testing {
namespace {

// The bytes of a literal, zero bytes inside included.
template <size_t N>
std::string Bytes(const char (&s)[N]) {
  return std::string(s, N - 1);
}

struct TNumberCase {
  std::string Text;  // the field's bytes (its width)
  bool Whole;        // the field has no decimals
  TDBFRead Read;
  bool IsReal;
  int64_t Integer;
  double Real;
  bool LeftAligned;  // the read teaches the field the left alignment
};

std::vector<TNumberCase> NumberCases() {
  return {
      // Blanks, control characters and zero bytes: no number.
      {Bytes("     "), true, drNull, false, 0, 0, false},
      {Bytes(" \t\x01 \0"), false, drNull, false, 0, 0, false},
      {Bytes("                "), true, drNull, false, 0, 0, false},
      {Bytes("                    "), false, drNull, false, 0, 0, false},
      // The overflow mark, whole or after blanks (the latter only the general reading knows).
      {Bytes("*****"), true, drNull, false, 0, 0, false},
      {Bytes("**** "), true, drNull, false, 0, 0, false},
      {Bytes("******************"), false, drNull, false, 0, 0, false},
      {Bytes("  ***"), true, drGeneral, false, 0, 0, false},
      {Bytes("*12 "), true, drGeneral, false, 0, 0, true},
      // Right-aligned whole numbers and signs.
      {Bytes("   42"), true, drValue, false, 42, 0, false},
      {Bytes("  -42"), true, drValue, false, -42, 0, false},
      {Bytes("    0"), true, drValue, false, 0, 0, false},
      {Bytes("   -0"), true, drValue, false, 0, 0, false},
      {Bytes("  +42"), true, drGeneral, false, 0, 0, false},
      {Bytes("  - 4"), true, drGeneral, false, 0, 0, false},
      {Bytes("   4-"), true, drGeneral, false, 0, 0, false},
      {Bytes("    -"), true, drGeneral, false, 0, 0, false},
      {Bytes("  1 2"), true, drGeneral, false, 0, 0, false},
      {Bytes(" 0042"), true, drValue, false, 42, 0, false},
      // Leading and trailing blanks: a left-aligned number teaches the alignment.
      {Bytes("42   "), true, drValue, false, 42, 0, true},
      {Bytes(" 42  "), true, drValue, false, 42, 0, false},
      {Bytes("-7\t  "), true, drValue, false, -7, 0, true},
      {Bytes("1.5       "), false, drValue, true, 0, 1.5, true},
      // Decimals: in a field with decimals a whole number is a double too.
      {Bytes("   42"), false, drValue, true, 0, 42.0, false},
      {Bytes(" 3.25"), false, drValue, true, 0, 3.25, false},
      {Bytes("-3.25"), false, drValue, true, 0, -3.25, false},
      {Bytes(" 3.25"), true, drValue, true, 0, 3.25, false},
      {Bytes("  0.1"), false, drValue, true, 0, 0.1, false},
      {Bytes("   .5"), false, drGeneral, false, 0, 0, false},
      {Bytes("   5."), false, drGeneral, false, 0, 0, false},
      {Bytes(" 1.2.3"), false, drGeneral, false, 0, 0, false},
      {Bytes("  1,5"), false, drGeneral, false, 0, 0, false},
      {Bytes("  1e5"), false, drGeneral, false, 0, 0, false},
      {Bytes("-123456.78901234"), false, drValue, true, 0, -123456.78901234, false},
      {Bytes("       123456789.12"), false, drValue, true, 0, 123456789.12, false},
      // 15 digits and more: whole numbers keep up to 18 exactly, doubles up to 15.
      {Bytes(" 123456789012345"), true, drValue, false, 123456789012345, 0, false},
      {Bytes("1234567890123456"), true, drValue, false, 1234567890123456, 0, false},
      {Bytes("-1234567890123456"), true, drValue, false, -1234567890123456, 0, false},
      {Bytes("   123456789012345678"), true, drValue, false, 123456789012345678, 0, false},
      {Bytes("  -123456789012345678"), true, drValue, false, -123456789012345678, 0, false},
      {Bytes(" 1234567890123456789"), true, drGeneral, false, 0, 0, false},
      {Bytes(" 123456789012345"), false, drValue, true, 0, 123456789012345.0, false},
      {Bytes("1234567890123456"), false, drGeneral, false, 0, 0, false},
      {Bytes("1234567890.123456"), false, drGeneral, false, 0, 0, false},
      {Bytes("12345678901.2345"), false, drValue, true, 0, 12345678901.2345, false},
      {Bytes("0.00000000000001"), false, drValue, true, 0, 0.00000000000001, false},
  };
}

// Where a field of `size` bytes sits in the record and how much record there is around it.
struct TPlacement {
  const char* Name;
  int32_t Offset;
  size_t RecordSize;  // 0: the field's own size
};

// The column of an N field at `offset` in a record of `recordSize` bytes, as the table plans it.
TDBFColumn NumberColumn(int32_t offset, int32_t size, size_t recordSize, bool whole) {
  TDBFColumn c;
  c.Kind = rkNumber;
  c.Whole = whole;
  c.Offset = offset;
  c.Size = size;
  c.Loadable16 = static_cast<size_t>(offset) + 16 <= recordSize;
  c.Window = size <= 16 && offset + size >= 16 ? 2 : c.Loadable16 ? 1 : 0;
  return c;
}

TEST(DBFColumnReader, NumberTextsReadAlikeWhereverTheFieldSits) {
  for (const TNumberCase& k : NumberCases()) {
    const int32_t size = static_cast<int32_t>(k.Text.size());
    const TPlacement placements[] = {
        {"window that ends with the field", 16, 40},  // Window 2 for up to 16 bytes
        {"16 bytes from its start", 0, 40},           // Window 1 for up to 15 bytes
        {"no 16 bytes around it", 0, 0},              // Window 0: the field alone
    };
    for (const TPlacement& at : placements) {
      SCOPED_TRACE("'" + k.Text + "' whole=" + std::to_string(k.Whole) + ", " + at.Name);
      const size_t recordSize =
          at.RecordSize == 0 ? static_cast<size_t>(size)
                             : std::max<size_t>(at.RecordSize, static_cast<size_t>(at.Offset + size));
      // Record bytes around the field that a reader must not take for its own.
      std::vector<uint8_t> record(recordSize, '7');
      std::memcpy(record.data() + at.Offset, k.Text.data(), k.Text.size());
      const TDBFColumn c = NumberColumn(at.Offset, size, recordSize, k.Whole);
      TNumericAlignment alignment = naRight;
      int64_t integer = -1;
      double real = -1;
      bool isReal = !k.IsReal;
      const TDBFRead read =
          ReadDBFNumber(c, record.data() + at.Offset, alignment, integer, real, isReal);
      ASSERT_EQ(read, k.Read);
      EXPECT_EQ(alignment, k.LeftAligned ? naLeft : naRight);
      if (read != drValue) continue;
      ASSERT_EQ(isReal, k.IsReal);
      if (k.IsReal)
        EXPECT_EQ(real, k.Real);  // the correctly rounded double, bit for bit
      else
        EXPECT_EQ(integer, k.Integer);
    }
  }
}

TEST(DBFColumnReader, DigitDatesReadAsTryEncodeDateEncodesThem) {
  auto field = [](int y, int m, int d) {
    char text[16];
    std::snprintf(text, sizeof text, "%04d%02d%02d", y, m, d);
    return std::string(text, 8);
  };
  TDBFColumn c;
  c.Kind = rkDate;
  c.Size = 8;
  for (int y : {1, 4, 99, 100, 200, 400, 1600, 1700, 1900, 1999, 2000, 2023, 2024, 2100, 9999}) {
    for (int m = 0; m <= 13; ++m) {
      for (int d = 0; d <= 32; ++d) {
        const std::string text = field(y, m, d);
        SCOPED_TRACE(text);
        TDateTime expected = 0;
        const bool valid = TryEncodeDate(y, m, d, expected);
        TDateTime date = -1;
        const TDBFRead read =
            ReadDBFDate(c, reinterpret_cast<const uint8_t*>(text.data()), date);
        ASSERT_EQ(read, valid ? drValue : drGeneral);
        if (valid) {
          EXPECT_EQ(date, expected);
        }
      }
    }
  }
  const std::pair<std::string, TDBFRead> others[] = {
      {"        ", drNull}, {"00000000", drNull}, {" 2024010", drNull},
      {"2024-1-1", drGeneral}, {"2024 101", drGeneral}, {"0000/1/1", drGeneral},
  };
  for (const auto& [text, expected] : others) {
    TDateTime date = 0;
    EXPECT_EQ(ReadDBFDate(c, reinterpret_cast<const uint8_t*>(text.data()), date), expected)
        << text;
  }
}

}  // namespace
}  // namespace travo::testing

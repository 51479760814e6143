// The column reader of DBF records: per field of a table, how its value is decoded straight from
// the record bytes (TDBFColumn, planned once per layout by the table), and the decoders of those
// bytes: text of C fields through the table's code page, N and F numbers (a 16-byte SIMD window
// for the usual right-aligned text, a text path for the rest), logicals, dates, Visual FoxPro's
// date-times, integers, doubles, currency and memo references. The table's own reading and the
// SQL data source both decode through it, so that they give the same values.
//
// Every decoder answers drValue, drNull, or drGeneral where only the table's general field
// reading can tell the value (or its error). The hot decoders are inline: a scan calls them once
// per field of every record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "dbf/DBFDigits.h"
#include "platform/Endian.h"
#include "platform/Types.h"

namespace travo {

class Encoding;
class CodePageConverter;

// Per-field learned layouts (learned from the first value read; writes follow them).
enum TNumericAlignment : uint8_t { naRight, naLeft };
enum TLogicalFieldFormat : uint8_t { lfUnknown, lfTrueFalse, lfYesNo };

// How a field is decoded from the record.
enum TDBFReadKind : uint8_t {
  rkGeneral,     // through the table's general field reading
  rkNull,        // always NULL (the null-flags field)
  rkText,        // C
  rkNumber,      // N F as text
  rkDate,        // D as text
  rkLogical,     // L
  rkInteger,     // 4-byte little-endian integer
  rkDouble,      // 8-byte little-endian double
  rkCurrency,    // 8-byte ten-thousandths
  rkDateTime,    // Julian day and milliseconds
  rkMemoBlock,   // 4-byte little-endian memo block
};

// One field of the plan: its kind and place in the record.
struct TDBFColumn {
  TDBFReadKind Kind = rkGeneral;
  bool BlankIsNull = true;  // rkText: a field of blanks reads as NULL
  bool Whole = false;       // rkNumber: no decimals (whole numbers keep every digit)
  bool Binary = false;      // rkMemoBlock: bytes, not text
  bool Loadable16 = false;  // the record holds 16 bytes from the field's start
  // A field of up to 16 bytes: 2 where the record holds the 16 bytes that end with it, else
  // 1 where it holds those from its start (Loadable16), else 0.
  uint8_t Window = 0;
  uint8_t NullMask = 0;     // a set bit at record byte NullByte reads as NULL (0: none)
  int32_t NullByte = 0;
  int32_t Offset = 0;
  int32_t Size = 0;
};

enum TDBFRead : uint8_t { drValue, drNull, drGeneral };

// The field's null bit is set in the record.
[[gnu::always_inline]] inline bool DBFNullBitSet(const TDBFColumn& c, const uint8_t* record) {
  return c.NullMask != 0 && (record[c.NullByte] & c.NullMask) != 0;
}

// Text ------------------------------------------------------------------------------------------

// The length of a C field's text at p (trailing blanks, control characters and zero bytes cut)
// and whether it is all ASCII.
[[gnu::always_inline]] inline size_t ScanDBFText(const TDBFColumn& c, const uint8_t* p,
                                                 bool& ascii) {
  return ScanText(p, static_cast<size_t>(c.Size), c.Window, ascii);
}

// A C field whose text length is `n` reads as NULL: every byte a blank (a zero byte is none).
[[gnu::always_inline]] inline bool IsDBFBlankText(const TDBFColumn& c, const uint8_t* p,
                                                  size_t n) {
  if (n != 0 || !c.BlankIsNull) return false;
  for (int32_t i = 0; i < c.Size; ++i)
    if (p[i] != ' ') return false;
  return true;
}

// Decodes field text as the table's encoding does (DecodeText), through the code-page converter
// of the encoding straight into a buffer. Checked once per encoding object.
class TDBFTextDecoder {
 public:
  // Makes the decoder the one of `encoding` (nullptr: UTF-8, invalid bytes read as 1252).
  void Use(const travo::Encoding* encoding) {
    if (encoding != FEncoding || !FChecked) Check(encoding);
  }
  // Whether ASCII bytes decode as themselves (the encoding last given to Use).
  bool KeepsAscii() const { return FKeepsAscii; }
  // The code-page converter of that encoding, if it has one.
  const CodePageConverter* Converter() const { return FConverter; }
  // The text of the bytes into `out`; false (out undefined) where only the encoding itself
  // (DecodeText) can decode them.
  bool DecodeInto(std::span<const uint8_t> bytes, std::string& out) const;

 private:
  void Check(const travo::Encoding* encoding);
  const travo::Encoding* FEncoding = nullptr;
  bool FChecked = false;
  bool FKeepsAscii = false;
  const CodePageConverter* FConverter = nullptr;
};

// Numbers ---------------------------------------------------------------------------------------

// The value of a number text's digits, sign and point.
[[gnu::always_inline]] inline void SetDBFNumber(bool whole, bool negative, bool point,
                                                int64_t digits, int scale, int64_t& integer,
                                                double& real, bool& isReal) {
  if (!point && whole) {
    isReal = false;
    integer = negative ? -digits : digits;
    return;
  }
  isReal = true;
  real = static_cast<double>(digits) / kDecimalScales[scale];
  if (negative) real = -real;
}

// ReadDBFNumber for every text but the usual right-aligned one of a windowed field.
TDBFRead ReadDBFNumberText(const TDBFColumn& c, const uint8_t* p, TNumericAlignment& alignment,
                           int64_t& integer, double& real, bool& isReal);

// An N or F field at p: NULL for blanks or the overflow mark ('*'); a whole number (isReal
// false) for digits without a '.' in a field without decimals, up to 18 of them; else the
// correctly rounded double of an optional '-', at most 15 digits and at most one '.' between
// two of them. Any other text is drGeneral. A number that ends before the field's last byte
// teaches `alignment` the left alignment.
[[gnu::always_inline]] inline TDBFRead ReadDBFNumber(const TDBFColumn& c, const uint8_t* p,
                                                     TNumericAlignment& alignment,
                                                     int64_t& integer, double& real,
                                                     bool& isReal) {
#if defined(__SSE2__)
  if (c.Window == 2) {
    bool negative = false, point = false;
    int64_t digits = 0;
    int scale = 0;
    const int parsed =
        ParseRightAlignedNumber(p + c.Size - 16, c.Size, negative, point, digits, scale);
    if (parsed == 0) return drNull;
    if (parsed > 0) {
      SetDBFNumber(c.Whole, negative, point, digits, scale, integer, real, isReal);
      return drValue;
    }
  }
#endif
  return ReadDBFNumberText(c, p, alignment, integer, real, isReal);
}

// Dates, logicals and binary fields -------------------------------------------------------------

// A D field at p: a valid date of eight digits; NULL when blank or "00000000".
[[gnu::always_inline]] inline TDBFRead ReadDBFDateParts(const TDBFColumn& c, const uint8_t* p,
                                                        uint32_t& year, uint32_t& month,
                                                        uint32_t& day) {
  if (c.Size >= 8 && ParseDigitDate(p, year, month, day)) return drValue;
  if (p[0] == ' ' || (c.Size >= 8 && std::memcmp(p, "00000000", 8) == 0)) return drNull;
  return drGeneral;
}

[[gnu::always_inline]] inline TDBFRead ReadDBFDate(const TDBFColumn& c, const uint8_t* p,
                                                   TDateTime& date) {
  uint32_t year, month, day;
  const TDBFRead read = ReadDBFDateParts(c, p, year, month, day);
  if (read == drValue) date = DigitDateSerial(year, month, day);
  return read;
}

// An L field at p: T F Y N in either case, NULL for ' ' and '?'. The first letter read teaches
// `learned` the field's style.
[[gnu::always_inline]] inline TDBFRead ReadDBFLogical(const uint8_t* p, bool& value,
                                                      TLogicalFieldFormat& learned) {
  const uint8_t code = kLogicalBytes[p[0]];
  if (code >= kLogicalFalse) {
    if (learned == lfUnknown) learned = code >= kLogicalNo ? lfYesNo : lfTrueFalse;
    value = (code & 1) != 0;
    return drValue;
  }
  return code == kLogicalNull ? drNull : drGeneral;
}

// A Visual FoxPro T field at p (Julian day, milliseconds, rounded to whole seconds): NULL when
// both are zero; anything out of the usual is drGeneral.
TDBFRead ReadDBFDateTime(const uint8_t* p, TDateTime& value);

inline int32_t ReadDBFInteger(const uint8_t* p) { return static_cast<int32_t>(LoadLE32(p)); }
inline double ReadDBFDouble(const uint8_t* p) { return LoadLEDouble(p); }
// Currency in ten-thousandths.
inline int64_t ReadDBFCurrency(const uint8_t* p) { return static_cast<int64_t>(LoadLE64(p)); }
// A 4-byte memo reference: its first block (0 or less: no value).
inline int32_t ReadDBFMemoBlock(const uint8_t* p) { return static_cast<int32_t>(LoadLE32(p)); }

}  // namespace travo

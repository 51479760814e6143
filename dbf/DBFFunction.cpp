#include "dbf/DBFFunction.h"

#include <unicode/uchar.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "dbf/DBFCodecs.h"
#include "foundation/MemData.h"
#include "foundation/VirtualValues.h"
#include "platform/Format.h"
#include "platform/Locale.h"
#include "platform/SysUtils.h"
#include "platform/TextUtils.h"
#include "platform/Unicode.h"

namespace travo {

namespace {

// Argument and value classes ------------------------------------------------------------------

// The type word of a value with a by-reference Variant followed; other by-reference scalars
// count as their base type.
TVarType BaseType(const Variant& v) noexcept {
  const Variant& d = v.Deref();
  TVarType t = d.VType();
  if ((t & varArray) == 0) t &= static_cast<TVarType>(~varByRef);
  return t;
}

bool IsMissing(const Variant& v) noexcept { return VarIsNull(v) || VarIsEmpty(v); }

bool IsTextType(TVarType t) noexcept {
  return t == varString || t == varOleStr || t == varUString;
}

bool IsIntegerType(TVarType t) noexcept {
  switch (t) {
    case varSmallint:
    case varInteger:
    case varInt64:
    case varShortInt:
    case varByte:
    case varWord:
    case varLongWord:
    case varUInt64:
      return true;
    default:
      return false;
  }
}

bool IsOrdinalType(TVarType t) noexcept { return IsIntegerType(t) || t == varBoolean; }

bool IsNumericType(TVarType t) noexcept {
  return IsOrdinalType(t) || t == varSingle || t == varDouble || t == varCurrency ||
         t == varDecimal;
}

bool FitsType(const Variant& v, TDBFArgumentType type) {
  if (IsMissing(v)) return true;
  TVarType t = BaseType(v);
  switch (type) {
    case atString:
      return IsTextType(t);
    case atOrdinal:
      return IsOrdinalType(t);
    case atNumeric:
      return IsNumericType(t);
    case atDate:
      return t == varDate || IsNumericType(t) || IsTextType(t);
    case atAny:
      return IsTextType(t) || IsNumericType(t) || t == varNull || t == varDate;
    case atBoolean:
      return true;
  }
  return false;
}

// Errors --------------------------------------------------------------------------------------

[[noreturn]] void RaiseInvalidArgs(const TDBFFunctionInfo& info) {
  throw Exception(Format(SDBFInvalidFunctionArgs, {info.Name}));
}

[[noreturn]] void RaiseOutOfRange(const TDBFFunctionInfo& info) {
  throw EConvertError(Format(SDBFNumberOutOfRange, {info.Name}));
}

void CheckLength(const TDBFFunctionInfo& info, int64_t bytes) {
  if (bytes > DBFMaxTextLength) throw Exception(Format(SDBFResultTooLong, {info.Name}));
}

// Number conversions --------------------------------------------------------------------------

constexpr double kTwo63 = 9223372036854775808.0;  // 2^63, exact

// A whole-valued double as Int64; NaN, infinities and values outside the 64-bit range fail.
int64_t WholeToInt64(const TDBFFunctionInfo& info, double whole) {
  if (!(whole >= -kTwo63 && whole < kTwo63)) RaiseOutOfRange(info);
  return static_cast<int64_t>(whole);
}

// A whole-valued double as the narrowest of Int32 and Int64 that holds it.
Variant WholeToVariant(const TDBFFunctionInfo& info, double whole) {
  int64_t n = WholeToInt64(info, whole);
  if (n >= std::numeric_limits<int32_t>::min() && n <= std::numeric_limits<int32_t>::max())
    return Variant(static_cast<int32_t>(n));
  return Variant(n);
}

double AsNumber(const Variant& v) { return v.AsDouble(); }

int64_t AsInteger64(const Variant& v) { return v.AsInt64(); }

// A count or position argument: the platform's conversion (64-bit) clamped into the range the
// text functions work in, so that huge values neither overflow nor allocate.
int64_t AsCount(const Variant& v) {
  int64_t n = v.AsInt64();
  constexpr int64_t kLimit = int64_t{1} << 40;
  if (n > kLimit) return kLimit;
  if (n < -kLimit) return -kLimit;
  return n;
}

std::string AsText(const Variant& v) { return IsMissing(v) ? std::string() : v.AsString(); }

// Strict decimal integer text: blanks around an optional sign and decimal digits (no hex forms,
// no fraction, no exponent).
bool ReadInteger(std::string_view text, int64_t& value) {
  size_t b = 0, e = text.size();
  while (b < e && (text[b] == ' ' || text[b] == '\t')) ++b;
  while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t')) --e;
  text = text.substr(b, e - b);
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  uint64_t m;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), m, 10);
  if (ec != std::errc() || ptr != text.data() + text.size()) return false;
  if (negative) {
    if (m > uint64_t{1} << 63) return false;
    value = static_cast<int64_t>(uint64_t{0} - m);
  } else {
    if (m > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    value = static_cast<int64_t>(m);
  }
  return true;
}

bool ReadInt32(std::string_view text, int32_t& value) {
  int64_t v;
  if (!ReadInteger(text, v) || v < std::numeric_limits<int32_t>::min() ||
      v > std::numeric_limits<int32_t>::max())
    return false;
  value = static_cast<int32_t>(v);
  return true;
}

// The date-time serials DecodeDate accepts: 0001-01-01 00:00 to 9999-12-31 23:59:59.999, after
// rounding to whole milliseconds as DecodeDate does. A negative serial holds its time of day in
// the fraction, so the times of 0001-01-01 lie between -693593 and -693594.
constexpr double kMinDateTimeMs = -693594.0 * MSecsPerDay;  // exclusive
constexpr double kMaxDateTimeMs = 2958466.0 * MSecsPerDay;  // exclusive

bool ValidDateTime(double d) noexcept {
  const double ms = std::round(d * static_cast<double>(MSecsPerDay));
  return ms > kMinDateTimeMs && ms < kMaxDateTimeMs;
}

// Text of a 64-bit integer Variant (signed or unsigned) or a Boolean as the platform gives it.
std::string IntegerText(const Variant& v, TVarType t) {
  if (t == varUInt64 || t == varLongWord) return UIntToStr(v.AsUInt64());
  return IntToStr(v.AsInt64());
}

// UTF-8 character helpers ---------------------------------------------------------------------

// The byte offset of the character with 0-based index `index` (the text's size when the text
// has fewer characters).
size_t ByteOfChar(std::string_view s, int64_t index) {
  size_t pos = 0;
  for (int64_t k = 0; k < index && pos < s.size(); ++k) NextUTF8(s, pos);
  return pos;
}

int64_t CharCount(std::string_view s) { return static_cast<int64_t>(UTF8CharCount(s)); }

// The 0-based character index of a byte offset that starts a character.
int64_t CharOfByte(std::string_view s, size_t byteOffset) {
  return CharCount(s.substr(0, byteOffset));
}

// The first character of s (empty for empty text).
std::string FirstChar(std::string_view s) {
  size_t pos = 0;
  if (!s.empty()) NextUTF8(s, pos);
  return std::string(s.substr(0, pos));
}

char32_t FirstCodePoint(std::string_view s) {
  size_t pos = 0;
  return NextUTF8(s, pos);
}

std::string Repeat(std::string_view s, int64_t count) {
  std::string out;
  if (count <= 0 || s.empty()) return out;
  out.reserve(s.size() * static_cast<size_t>(count));
  for (int64_t k = 0; k < count; ++k) out.append(s);
  return out;
}

// Simple (one code point to one code point) case mapping keeps character counts, as the
// code-page case mapping of the table files does.
std::string MapCase(std::string_view s, bool upper) {
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  while (pos < s.size()) {
    size_t start = pos;
    char32_t c = NextUTF8(s, pos);
    if (c < 0x80) {
      char ch = static_cast<char>(c);
      if (upper && ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 32);
      if (!upper && ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
      out += ch;
    } else if (c == 0xFFFD || c == 0xB5) {
      // Ill-formed bytes stay as they are. So does the micro sign: its upper case is the Greek
      // capital mu, which the Western code pages lack, so a key would get '?' in its place.
      out.append(s.substr(start, pos - start));
    } else {
      UChar32 m = upper ? u_toupper(static_cast<UChar32>(c)) : u_tolower(static_cast<UChar32>(c));
      AppendUTF8(out, static_cast<char32_t>(m));
    }
  }
  return out;
}

// Code page 1252's characters 0x80-0x9F; the five unassigned positions keep the C1 control of
// the same number, as the converters' best-fit tables do.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

char32_t Cp1252ToCodePoint(uint8_t b) {
  if (b >= 0x80 && b <= 0x9F) return kCp1252High[b - 0x80];
  return b;
}

// The code 1252 byte of a code point, -1 when the code page has none.
int CodePointToCp1252(char32_t c) {
  if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) return static_cast<int>(c);
  for (int k = 0; k < 32; ++k)
    if (kCp1252High[k] == c) return 0x80 + k;
  return -1;
}

// STR -----------------------------------------------------------------------------------------

// Fixed-point text of x with d decimals, rounded halves away from zero on its 15 significant digits
// and zeros after them, or the exact binary expansion of an integer part beyond 15 digits.
std::string FixedText(double x, int d) {
  const char sep = DefaultFormatSettings().DecimalSeparator;
  std::string digits;
  if (!RoundDecimalDigits(x, d, digits, true)) {
    char buf[400];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, d);
    if (ec != std::errc()) return std::string(400, '*');
    std::string text(buf, end);
    size_t dot = text.find('.');
    if (dot != std::string::npos) text[dot] = sep;
    return text;
  }
  const bool negative = x < 0 && digits != "0";
  if (digits.size() <= static_cast<size_t>(d))
    digits.insert(0, static_cast<size_t>(d) + 1 - digits.size(), '0');
  std::string text = negative ? "-" : "";
  text.append(digits, 0, digits.size() - static_cast<size_t>(d));
  if (d > 0) {
    text += sep;
    text.append(digits, digits.size() - static_cast<size_t>(d));
  }
  return text;
}

std::string StrFunction(std::span<const Variant> args) {
  int64_t width = 10;
  if (args.size() > 1) {
    width = AsCount(args[1]);
    if (width < 1 || width > 20) width = 10;
  }
  int64_t decimals = 0;
  if (args.size() > 2) decimals = std::max<int64_t>(0, AsCount(args[2]));
  std::string pad = " ";
  if (args.size() > 3) {
    std::string p = FirstChar(AsText(args[3]));
    if (!p.empty()) pad = p;
  }
  const std::string stars(static_cast<size_t>(width), '*');
  std::string text;
  TVarType t = BaseType(args[0]);
  const bool integer = IsOrdinalType(t);
  double x = 0;
  if (!integer) {
    x = AsNumber(args[0]);
    if (!std::isfinite(x)) return stars;
  }
  // An integer's digits are exact; its decimals are zeros.
  const std::string integerText = integer ? IntegerText(args[0], t) : std::string();
  const char sep = DefaultFormatSettings().DecimalSeparator;
  auto formatted = [&](int d) {
    if (!integer) return FixedText(x, d);
    return d == 0 ? integerText : integerText + sep + std::string(static_cast<size_t>(d), '0');
  };
  // The value rounded to the asked decimals; when that does not fit the width, fewer decimals
  // (down to none), and asterisks when even the integer part does not fit.
  int d = static_cast<int>(std::min<int64_t>(decimals, 18));
  for (;;) {
    text = formatted(d);
    if (static_cast<int64_t>(text.size()) <= width || d == 0) break;
    size_t sp = text.find(sep);
    int64_t intLen =
        sp == std::string::npos ? static_cast<int64_t>(text.size()) : static_cast<int64_t>(sp);
    int64_t next = std::max<int64_t>(0, width - intLen - 1);
    d = static_cast<int>(std::min<int64_t>(next, d - 1));
  }
  int64_t len = static_cast<int64_t>(text.size());  // digits, sign and separator: ASCII
  if (len > width) return stars;
  if (len < width) text = Repeat(pad, width - len) + text;
  return text;
}

// Date helpers --------------------------------------------------------------------------------

bool ToDate(const Variant& v, TDateTime& date) {
  if (IsMissing(v)) return false;
  Variant c;
  if (!ConvertVariant(v, varDate, c)) return false;
  date = c.RawDouble();
  return true;
}

// A date-time argument of TTOC/TTOD: text is read as a date and time, anything else converted
// by the platform. Text keeps its time of day: SQL hands date-time values over as text, and a key
// built from such a value must equal the key of the same value read from the file.
TDateTime ToDateTime(const TDBFFunctionInfo& info, const Variant& v) {
  TDateTime dt = IsTextType(BaseType(v)) ? VirtualStrToDateTime(dkDateTime, v.AsString())
                                         : v.AsDateTime();
  if (!ValidDateTime(dt)) RaiseOutOfRange(info);
  return dt;
}

// Whether the characters are all ASCII digits.
bool AllDigits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return !s.empty();
}

int DigitsValue(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

// Text read as a Boolean for NOT: the words true and false in any letter case, or a number.
bool ReadBoolean(std::string_view s, bool& value) {
  if (SameText(s, "true")) {
    value = true;
    return true;
  }
  if (SameText(s, "false")) {
    value = false;
    return true;
  }
  double d;
  if (TryStrToFloat(s, d, DefaultFormatSettings())) {
    value = d != 0;
    return true;
  }
  return false;
}

// FSIZE(column, table) through the connection's metadata.
int32_t ColumnSize(TDBFFunctionConnection& connection, std::string_view column,
                   std::string_view table) {
  Variant typeName, dataLength;
  // A column the table does not have is mostly a column given by its value (FSIZE(name, 't')
  // in place of FSIZE('name', 't')): a size of 0 would pass for an answer.
  if (!connection.GetColumnInfo(table, column, typeName, dataLength))
    throw Exception(Format(SDBFFSizeNoColumn, {std::string(table), std::string(column)}));
  if (!IsMissing(dataLength)) return dataLength.AsInteger();
  return DBFTypeNameSize(AsText(typeName));
}

// Text results ----------------------------------------------------------------------------------

int64_t FindFrom(std::string_view needle, std::string_view hay, int64_t startChar) {
  if (needle.empty()) return 0;
  if (startChar < 1) startChar = 1;
  size_t from = ByteOfChar(hay, startChar - 1);
  if (from >= hay.size()) return 0;
  size_t at = hay.find(needle, from);
  if (at == std::string_view::npos) return 0;
  return CharOfByte(hay, at) + 1;
}

std::string Substr(std::string_view s, int64_t start, int64_t count) {
  if (start < 1) start = 1;
  if (count <= 0) return std::string();
  size_t b = ByteOfChar(s, start - 1);
  if (b >= s.size()) return std::string();
  std::string_view rest = s.substr(b);
  size_t e = ByteOfChar(rest, count);
  return std::string(rest.substr(0, e));
}

std::string_view TrimLeft(std::string_view s) {
  size_t b = 0;
  while (b < s.size() && IsBlankByte(s[b])) ++b;
  return s.substr(b);
}

std::string PadChar(std::span<const Variant> args, size_t index) {
  if (args.size() > index) {
    std::string p = FirstChar(AsText(args[index]));
    if (!p.empty()) return p;
  }
  return " ";
}

}  // namespace

// TDBFFunctionInfo ------------------------------------------------------------------------------

TDBFFunctionInfo::TDBFFunctionInfo(std::string name, int32_t id, int32_t argCount,
                                   std::vector<TDBFArgumentType> argTypes, uint8_t nullHandling,
                                   TDBFFunctionBody body)
    : Name(std::move(name)),
      Id(id),
      ArgCount(argCount),
      ArgTypes(std::move(argTypes)),
      NullHandling(nullHandling),
      Body(body) {}

int32_t DBFTypeNameSize(std::string_view typeName) {
  // The declared name up to a parenthesis, blanks around removed ("VARCHAR(20)" -> VARCHAR).
  size_t paren = typeName.find('(');
  std::string_view base = TrimBlanks(typeName.substr(0, paren));
  std::string upper = AsciiUpperCase(base);
  // Inner runs of blanks count as one ("UNSIGNED  BIGINT").
  std::string name;
  for (char c : upper) {
    if (c == ' ' || c == '\t') {
      if (!name.empty() && name.back() != ' ') name += ' ';
    } else {
      name += c;
    }
  }
  static constexpr std::string_view k8[] = {"REAL",    "FLOAT",  "DOUBLE", "NUMERIC", "DECIMAL",
                                            "NUMBER",  "MONEY",  "DATE",   "DATETIME",
                                            "DOUBLE PRECISION"};
  static constexpr std::string_view k4[] = {"INTEGER",  "BLOB",   "TINYINT",
                                            "SMALLINT", "INT",    "MEDIUMINT",
                                            "BIGINT",   "UNSIGNED BIGINT", "BINARY"};
  static constexpr std::string_view k1[] = {"BOOL", "BOOLEAN", "BIT"};
  for (auto n : k8)
    if (name == n) return 8;
  for (auto n : k4)
    if (name == n) return 4;
  for (auto n : k1)
    if (name == n) return 1;
  return 0;
}

namespace {
TDBFFunctionBody BodyOf(int32_t id);
}  // namespace

// TDBFFunctions -------------------------------------------------------------------------------

void TDBFFunctions::Add(std::string_view name, int32_t id, int32_t argCount,
                        const Variant& argTypes, uint8_t nullHandling) {
  std::vector<TDBFArgumentType> types;
  if (!VarIsEmpty(argTypes) && !VarIsNull(argTypes)) {
    TRAVO_ASSERT(VarIsArray(argTypes) && VarArrayDimCount(argTypes) == 1);
    int32_t lo = VarArrayLowBound(argTypes, 1), hi = VarArrayHighBound(argTypes, 1);
    for (int32_t k = lo; k <= hi; ++k) {
      int32_t t = VarArrayGet(argTypes, {k}).AsInteger();
      TRAVO_ASSERT(t >= atString && t <= atAny);
      types.push_back(static_cast<TDBFArgumentType>(t));
    }
  }
  TRAVO_ASSERT(static_cast<int32_t>(types.size()) == argCount);
  FItems.push_back(std::make_unique<TDBFFunctionInfo>(AsciiUpperCase(name), id, argCount,
                                                      std::move(types), nullHandling, BodyOf(id)));
}

void TDBFFunctions::Add(std::string_view name, int32_t id,
                        std::initializer_list<TDBFArgumentType> argTypes, uint8_t nullHandling) {
  FItems.push_back(std::make_unique<TDBFFunctionInfo>(
      AsciiUpperCase(name), id, static_cast<int32_t>(argTypes.size()),
      std::vector<TDBFArgumentType>(argTypes), nullHandling, BodyOf(id)));
}

void TDBFFunctions::Add(std::string_view name, int32_t id,
                        std::span<const TDBFArgumentType> argTypes, uint8_t nullHandling,
                        TDBFFunctionBody body) {
  FItems.push_back(std::make_unique<TDBFFunctionInfo>(
      AsciiUpperCase(name), id, static_cast<int32_t>(argTypes.size()),
      std::vector<TDBFArgumentType>(argTypes.begin(), argTypes.end()), nullHandling, body));
}

const TDBFFunctionInfo& TDBFFunctions::Items(int32_t index) const {
  if (index < 0 || index >= Count()) RaiseListIndexError(index);
  return *FItems[static_cast<size_t>(index)];
}

const TDBFFunctionInfo* TDBFFunctions::Find(std::string_view name,
                                            std::span<const Variant> args) const {
  for (const auto& info : FItems) {
    if (static_cast<size_t>(info->ArgCount) != args.size()) continue;
    if (!SameText(info->Name, name)) continue;
    if (ArgsMatch(*info, args)) return info.get();
  }
  return nullptr;
}

bool TDBFFunctions::ArgsMatch(const TDBFFunctionInfo& info, std::span<const Variant> args) {
  if (args.size() != info.ArgTypes.size()) return false;
  if (args.empty()) return true;
  if (info.Id == fnMIN || info.Id == fnMAX) {
    // Two values of one kind: numbers, texts, or a date with a date or what reads as one.
    if (IsMissing(args[0]) || IsMissing(args[1])) return true;
    const TVarType a = BaseType(args[0]), b = BaseType(args[1]);
    switch (info.ArgTypes.back()) {
      case atNumeric:
        return IsNumericType(a) && IsNumericType(b);
      case atString:
        return IsTextType(a) && IsTextType(b);
      case atDate:
        return (a == varDate && FitsType(args[1], atDate)) ||
               (b == varDate && FitsType(args[0], atDate));
      default:
        return false;
    }
  }
  // Only the last argument's type decides; the functions convert the others themselves.
  return FitsType(args.back(), info.ArgTypes.back());
}

void TDBFFunctions::Evaluate(TDBFFunctionConnection* connection, const TDBFFunctionInfo& info,
                             std::span<const Variant> args, Variant& result) const {
  switch (info.NullHandling) {
    case nhFirstArgument:
      if (!args.empty() && IsMissing(args[0])) return;
      break;
    case nhAnyArgument:
      for (const Variant& a : args)
        if (IsMissing(a)) return;
      break;
    default:
      break;
  }
  if (!ArgsMatch(info, args)) RaiseInvalidArgs(info);
  TRAVO_ASSERT_MSG(info.Body != nullptr, "Unknown DBF function");
  info.Body(connection, info, args, result);
}

// The functions ------------------------------------------------------------------------------
// One body per DBF function; the signatures below name them. A body that gives no value leaves
// result untouched.

namespace {

using TArgs = std::span<const Variant>;

// Numeric functions

void FnAbs(TDBFFunctionConnection*, const TDBFFunctionInfo& info, TArgs args, Variant& result) {
  if (IsIntegerType(BaseType(args[0]))) {
    // Integers stay exact: a double would lose the digits beyond 2^53.
    int64_t i = AsInteger64(args[0]);
    if (i == std::numeric_limits<int64_t>::min()) RaiseOutOfRange(info);
    result = i < 0 ? -i : i;
  } else {
    result = std::fabs(AsNumber(args[0]));
  }
}

void FnInt(TDBFFunctionConnection*, const TDBFFunctionInfo& info, TArgs args, Variant& result) {
  result = WholeToInt64(info, std::trunc(AsNumber(args[0])));
}

void FnFloor(TDBFFunctionConnection*, const TDBFFunctionInfo& info, TArgs args,
             Variant& result) {
  result = WholeToVariant(info, std::floor(AsNumber(args[0])));
}

void FnCeil(TDBFFunctionConnection*, const TDBFFunctionInfo& info, TArgs args, Variant& result) {
  result = WholeToVariant(info, std::ceil(AsNumber(args[0])));
}

void FnRound(TDBFFunctionConnection*, const TDBFFunctionInfo& info, TArgs args,
             Variant& result) {
  // As the xBase programs round, and as numbers are stored: on the decimal value, halves
  // away from zero (2.5 gives 3, 2.45 to one place 2.5).
  const size_t n = args.size();
  if (n == 1 && IsIntegerType(BaseType(args[0]))) {
    result = AsInteger64(args[0]);
    return;
  }
  double x = AsNumber(args[0]);
  if (n > 1 && IsMissing(args[1])) return;
  int64_t places = n == 1 ? 0 : AsCount(args[1]);
  std::string digits;
  if (!RoundDecimalDigits(x, places, digits)) {
    // Beyond the 15 significant digits (or not finite): nothing to round.
    if (n == 1)
      result = WholeToInt64(info, x);
    else
      result = x;
    return;
  }
  const std::string decimal = digits + "e" + std::to_string(-places);
  double rounded = 0;
  if (std::from_chars(decimal.data(), decimal.data() + decimal.size(), rounded).ec != std::errc())
    rounded = std::fabs(x);  // rounds past the largest double: keep the value
  if (x < 0) rounded = -rounded;
  if (n == 1)
    result = WholeToInt64(info, rounded);
  else
    result = rounded;
}

void FnSqrt(TDBFFunctionConnection*, const TDBFFunctionInfo&, TArgs args, Variant& result) {
  result = std::sqrt(AsNumber(args[0]));
}

void FnLog(TDBFFunctionConnection*, const TDBFFunctionInfo&, TArgs args, Variant& result) {
  result = std::log(AsNumber(args[0]));
}

void FnLog10(TDBFFunctionConnection*, const TDBFFunctionInfo&, TArgs args, Variant& result) {
  result = std::log10(AsNumber(args[0]));
}

// Numbers, texts or dates, both of one kind (ArgsMatch): the smaller or larger one.
void MinOrMax(const TDBFFunctionInfo& info, TArgs args, Variant& result, bool wantMax) {
  const TVarType ta = BaseType(args[0]), tb = BaseType(args[1]);
  if (IsTextType(ta) && IsTextType(tb)) {
    std::string a = args[0].AsString(), b = args[1].AsString();
    result = (wantMax ? a.compare(b) >= 0 : a.compare(b) <= 0) ? args[0] : args[1];
  } else if (ta == varDate || tb == varDate) {
    TDateTime a, b;
    if (!ToDate(args[0], a) || !ToDate(args[1], b)) RaiseInvalidArgs(info);
    result = Variant::FromDate(wantMax ? (a > b ? a : b) : (a < b ? a : b));
  } else if (IsIntegerType(ta) && IsIntegerType(tb) && ta != varUInt64 && tb != varUInt64) {
    int64_t a = AsInteger64(args[0]), b = AsInteger64(args[1]);
    result = wantMax ? (a > b ? a : b) : (a < b ? a : b);
  } else {
    double a = AsNumber(args[0]), b = AsNumber(args[1]);
    result = wantMax ? (a > b ? a : b) : (a < b ? a : b);
  }
}

void FnMin(TDBFFunctionConnection*, const TDBFFunctionInfo& info, TArgs args, Variant& result) {
  MinOrMax(info, args, result, false);
}

void FnMax(TDBFFunctionConnection*, const TDBFFunctionInfo& info, TArgs args, Variant& result) {
  MinOrMax(info, args, result, true);
}

void FnMod(TDBFFunctionConnection*, const TDBFFunctionInfo&, TArgs args, Variant& result) {
  int64_t a = AsInteger64(args[0]), b = AsInteger64(args[1]);
  if (b == 0) throw EZeroDivide(SDivByZero);
  result = b == -1 ? int64_t{0} : a % b;  // INT64_MIN % -1 overflows in C++
}

void FnVal(TDBFFunctionConnection*, const TDBFFunctionInfo&, TArgs args, Variant& result) {
  std::string s = AsText(args[0]);
  int64_t i;
  double d;
  if (ReadInteger(s, i)) {
    if (i >= std::numeric_limits<int32_t>::min() && i <= std::numeric_limits<int32_t>::max())
      result = static_cast<int32_t>(i);
    else
      result = i;
  } else if (TryStrToFloat(s, d, DefaultFormatSettings())) {
    result = d;
  }
}

void FnStr(TDBFFunctionConnection*, const TDBFFunctionInfo&, TArgs args, Variant& result) {
  result = StrFunction(args);
}

// String functions

void FnChr(TDBFFunctionConnection*, const TDBFFunctionInfo&, TArgs args, Variant& result) {
  int64_t code = AsInteger64(args[0]) % 256;
  if (code < 0) code += 256;
  std::string s;
  AppendUTF8(s, Cp1252ToCodePoint(static_cast<uint8_t>(code)));
  result = std::move(s);
}

void FnAsc(TDBFFunctionConnection*, const TDBFFunctionInfo&, TArgs args, Variant& result) {
  std::string s = AsText(args[0]);
  if (s.empty()) {
    result = int8_t{0};
    return;
  }
  char32_t c = FirstCodePoint(s);
  int b = CodePointToCp1252(c);
  if (b >= 0)
    result = static_cast<uint8_t>(b);
  else
    result = static_cast<int32_t>(c);
}

void FnLen(TDBFFunctionConnection*, const TDBFFunctionInfo&, TArgs args, Variant& result) {
  result = CharCount(AsText(args[0]));
}

void FnLTrim(TDBFFunctionConnection*, const TDBFFunctionInfo&, TArgs args, Variant& result) {
  result = std::string(TrimLeft(AsText(args[0])));
}

// TRIM and ALLTRIM: blanks off both ends.
void FnTrim(TDBFFunctionConnection*, const TDBFFunctionInfo&, TArgs args, Variant& result) {
  result = std::string(TrimBlanks(AsText(args[0])));
}

void FnLower(TDBFFunctionConnection*, const TDBFFunctionInfo&, TArgs args, Variant& result) {
  result = MapCase(AsText(args[0]), false);
}

void FnUpper(TDBFFunctionConnection*, const TDBFFunctionInfo&, TArgs args, Variant& result) {
  result = MapCase(AsText(args[0]), true);
}

void FnProper(TDBFFunctionConnection*, const TDBFFunctionInfo&, TArgs args, Variant& result) {
  std::string s = MapCase(AsText(args[0]), false);
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  bool up = true;
  while (pos < s.size()) {
    size_t start = pos;
    char32_t c = NextUTF8(s, pos);
    std::string_view ch(s.data() + start, pos - start);
    out += up ? MapCase(ch, true) : std::string(ch);
    up = c == U' ';
  }
  result = std::move(out);
}

// ISUPPER, ISLOWER, ISDIGIT and ISALPHA test the first character (false for empty text).
void FnIsUpper(TDBFFunctionConnection*, const TDBFFunctionInfo&, TArgs args, Variant& result) {
  std::string s = AsText(args[0]);
  if (s.empty()) {
    result = false;
    return;
  }
  std::string first = FirstChar(s);
  result = MapCase(first, true) == first;
}

void FnIsLower(TDBFFunctionConnection*, const TDBFFunctionInfo&, TArgs args, Variant& result) {
  std::string s = AsText(args[0]);
  if (s.empty()) {
    result = false;
    return;
  }
  std::string first = FirstChar(s);
  result = MapCase(first, false) == first;
}

void FnIsDigit(TDBFFunctionConnection*, const TDBFFunctionInfo&, TArgs args, Variant& result) {
  std::string s = AsText(args[0]);
  if (s.empty()) {
    result = false;
    return;
  }
  char32_t c = FirstCodePoint(s);
  result = c >= U'0' && c <= U'9';
}

void FnIsAlpha(TDBFFunctionConnection*, const TDBFFunctionInfo&, TArgs args, Variant& result) {
  std::string s = AsText(args[0]);
  if (s.empty()) {
    result = false;
    return;
  }
  char32_t c = FirstCodePoint(s);
  result = c < 0x80 ? ((c | 0x20) >= U'a' && (c | 0x20) <= U'z')
                    : (c != 0xFFFD && u_isalpha(static_cast<UChar32>(c)) != 0);
}

void FnLeft(TDBFFunctionConnection*, const TDBFFunctionInfo&, TArgs args, Variant& result) {
  std::string s = AsText(args[0]);
  int64_t count = AsCount(args[1]);
  result = count <= 0 ? std::string() : s.substr(0, ByteOfChar(s, count));
}

void FnRight(TDBFFunctionConnection*, const TDBFFunctionInfo&, TArgs args, Variant& result) {
  std::string s = AsText(args[0]);
  int64_t count = AsCount(args[1]);
  int64_t len = CharCount(s);
  if (count <= 0)
    result = std::string();
  else if (count >= len)
    result = s;
  else
    result = s.substr(ByteOfChar(s, len - count));
}

void FnSubstr(TDBFFunctionConnection*, const TDBFFunctionInfo&, TArgs args, Variant& result) {
  std::string s = AsText(args[0]);
  int64_t start = AsCount(args[1]);
  int64_t count = args.size() > 2 ? AsCount(args[2]) : CharCount(s) - start + 1;
  result = Substr(s, start, count);
}

enum class TPadSide { Left, Right, Both };

// PADL, PADR and PADC: the text widened to a number of characters with the pad character.
void Pad(const TDBFFunctionInfo& info, TArgs args, Variant& result, TPadSide side) {
  std::string s = AsText(args[0]);
  int64_t width = AsCount(args[1]);
  std::string pad = PadChar(args, 2);
  int64_t missing = width - CharCount(s);
  if (missing <= 0) {
    result = std::move(s);
    return;
  }
  CheckLength(info,
              static_cast<int64_t>(s.size()) + missing * static_cast<int64_t>(pad.size()));
  if (side == TPadSide::Left)
    result = Repeat(pad, missing) + s;
  else if (side == TPadSide::Right)
    result = s + Repeat(pad, missing);
  else
    result = Repeat(pad, missing / 2) + s + Repeat(pad, missing - missing / 2);
}

void FnPadL(TDBFFunctionConnection*, const TDBFFunctionInfo& info, TArgs args, Variant& result) {
  Pad(info, args, result, TPadSide::Left);
}

void FnPadR(TDBFFunctionConnection*, const TDBFFunctionInfo& info, TArgs args, Variant& result) {
  Pad(info, args, result, TPadSide::Right);
}

void FnPadC(TDBFFunctionConnection*, const TDBFFunctionInfo& info, TArgs args, Variant& result) {
  Pad(info, args, result, TPadSide::Both);
}

void FnReplicate(TDBFFunctionConnection*, const TDBFFunctionInfo& info, TArgs args,
                 Variant& result) {
  std::string s = AsText(args[0]);
  int64_t count = AsCount(args[1]);
  if (count > 0 && !s.empty()) {
    if (count > DBFMaxTextLength / static_cast<int64_t>(s.size()))
      CheckLength(info, DBFMaxTextLength + 1);
  }
  result = Repeat(s, count);
}

void FnSpace(TDBFFunctionConnection*, const TDBFFunctionInfo& info, TArgs args,
             Variant& result) {
  int64_t count = AsCount(args[0]);
  CheckLength(info, count);
  result = count <= 0 ? std::string() : std::string(static_cast<size_t>(count), ' ');
}

void FnAt(TDBFFunctionConnection*, const TDBFFunctionInfo&, TArgs args, Variant& result) {
  result = FindFrom(AsText(args[0]), AsText(args[1]), AsCount(args[2]));
}

void FnPos(TDBFFunctionConnection*, const TDBFFunctionInfo&, TArgs args, Variant& result) {
  std::string a = AsText(args[0]), b = AsText(args[1]);
  if (args.size() == 2) {
    result = FindFrom(a, b, 1);
    return;
  }
  int64_t start = AsCount(args[2]);
  if (start <= 0)
    result = FindFrom(a, b, 1);
  else
    result = static_cast<int32_t>(
        std::min<int64_t>(FindFrom(a, b, start), std::numeric_limits<int32_t>::max()));
}

void FnStrTran(TDBFFunctionConnection*, const TDBFFunctionInfo& info, TArgs args,
               Variant& result) {
  std::string s = AsText(args[0]);
  std::string find = AsText(args[1]);
  std::string repl = args.size() > 2 ? AsText(args[2]) : std::string();
  if (find.empty()) {  // nothing to find: an empty pattern would never advance
    result = std::move(s);
    return;
  }
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t at = s.find(find, pos);
    if (at == std::string::npos) break;
    out.append(s, pos, at - pos);
    out += repl;
    CheckLength(info, static_cast<int64_t>(out.size()));
    pos = at + find.size();
  }
  out.append(s, pos, std::string::npos);
  result = std::move(out);
}

void FnChrTran(TDBFFunctionConnection*, const TDBFFunctionInfo&, TArgs args, Variant& result) {
  std::string s = AsText(args[0]), from = AsText(args[1]), to = AsText(args[2]);
  // Characters of `to` by position.
  std::vector<std::string_view> toChars;
  for (size_t pos = 0; pos < to.size();) {
    size_t start = pos;
    NextUTF8(to, pos);
    toChars.push_back(std::string_view(to).substr(start, pos - start));
  }
  std::string out;
  out.reserve(s.size());
  for (size_t pos = 0; pos < s.size();) {
    size_t start = pos;
    NextUTF8(s, pos);
    std::string_view ch = std::string_view(s).substr(start, pos - start);
    // The character's first position in `from`, counted in characters.
    int64_t index = -1, k = 0;
    for (size_t fp = 0; fp < from.size(); ++k) {
      size_t fs = fp;
      NextUTF8(from, fp);
      if (std::string_view(from).substr(fs, fp - fs) == ch) {
        index = k;
        break;
      }
    }
    if (index < 0)
      out += ch;
    else if (index < static_cast<int64_t>(toChars.size()))
      out += toChars[static_cast<size_t>(index)];
  }
  result = std::move(out);
}

void FnTransform(TDBFFunctionConnection*, const TDBFFunctionInfo& info, TArgs args,
                 Variant& result) {
  if (args.size() != 1) RaiseInvalidArgs(info);
  result = AsText(args[0]);
}

// Date functions

void FnDToC(TDBFFunctionConnection*, const TDBFFunctionInfo&, TArgs args, Variant& result) {
  TDateTime d;
  if (!ToDate(args[0], d)) {
    result = std::string("    -  -  ");
    return;
  }
  int64_t mode = args.size() > 1 && !IsMissing(args[1]) ? AsInteger64(args[1]) : 0;
  if (mode == 0)
    result = FormatDateTime("yyyy-mm-dd", d);
  else if (mode == 1)
    result = FormatDateTime("yyyymmdd", d);
}

void FnDToS(TDBFFunctionConnection*, const TDBFFunctionInfo&, TArgs args, Variant& result) {
  TDateTime d;
  result = ToDate(args[0], d) ? FormatDateTime("yyyymmdd", d) : std::string(8, ' ');
}

void FnCToD(TDBFFunctionConnection*, const TDBFFunctionInfo&, TArgs args, Variant& result) {
  std::string s = AsText(args[0]);
  std::string_view v(s);
  // No value, and blank text (an empty date field), give no date rather than an error.
  if (IsMissing(args[0]) || TrimBlanks(v).empty()) {
    result = int8_t{0};
    return;
  }
  if (v.size() >= 8 && AllDigits(v.substr(0, 8))) {
    result = Variant::FromDate(EncodeDate(DigitsValue(v.substr(0, 4)),
                                          DigitsValue(v.substr(4, 2)),
                                          DigitsValue(v.substr(6, 2))));
  } else {
    result = Variant::FromDate(VirtualStrToDateTime(dkDate, s));
  }
}

void FnTToC(TDBFFunctionConnection*, const TDBFFunctionInfo& info, TArgs args, Variant& result) {
  TDateTime dt = ToDateTime(info, args[0]);
  int64_t mode = args.size() > 1 ? AsInteger64(args[1]) : 1;
  if (mode == 1)
    result = FormatDateTime("yyyymmddhhnnss", dt);
  else if (mode == 2)
    result = FormatDateTime("hh:nn:ss", dt);
  else if (mode == 3)
    result = FormatDateTime("yyyy-mm-dd'T'hh:nn:ss", dt);
}

void FnTToD(TDBFFunctionConnection*, const TDBFFunctionInfo& info, TArgs args, Variant& result) {
  result = WholeToInt64(info, std::trunc(ToDateTime(info, args[0])));
}

enum class TDatePart { Year, Month, Day };

// YEAR, MONTH and DAY of a date; 0 when the argument is no date.
void DatePart(TArgs args, Variant& result, TDatePart part) {
  TDateTime d;
  if (!ToDate(args[0], d)) {
    result = int8_t{0};
    return;
  }
  int y, m, day;
  DecodeDate(d, y, m, day);
  result = static_cast<uint16_t>(part == TDatePart::Year    ? y
                                 : part == TDatePart::Month ? m
                                                            : day);
}

void FnYear(TDBFFunctionConnection*, const TDBFFunctionInfo&, TArgs args, Variant& result) {
  DatePart(args, result, TDatePart::Year);
}

void FnMonth(TDBFFunctionConnection*, const TDBFFunctionInfo&, TArgs args, Variant& result) {
  DatePart(args, result, TDatePart::Month);
}

void FnDay(TDBFFunctionConnection*, const TDBFFunctionInfo&, TArgs args, Variant& result) {
  DatePart(args, result, TDatePart::Day);
}

// Logical and other functions

void FnIif(TDBFFunctionConnection*, const TDBFFunctionInfo&, TArgs args, Variant& result) {
  // A Null condition is not true: the third argument.
  result = !IsMissing(args[0]) && args[0].AsBoolean() ? args[1] : args[2];
}

void FnNot(TDBFFunctionConnection*, const TDBFFunctionInfo& info, TArgs args, Variant& result) {
  // NOT of no value is no value, as for the operators: logical fields that other programs
  // left blank read as NULL, and a key or filter over them must not fail.
  if (IsMissing(args[0])) return;
  bool b;
  if (!ReadBoolean(AsText(args[0]), b)) RaiseInvalidArgs(info);
  result = !b;
}

void FnEmpty(TDBFFunctionConnection*, const TDBFFunctionInfo&, TArgs args, Variant& result) {
  const Variant& v = args[0].Deref();
  TVarType t = BaseType(v);
  if (t == varNull)
    result = true;
  else if (IsTextType(t))
    result = v.AsString().empty();
  else if (IsNumericType(t))
    result = v.AsDouble() == 0;
  else
    result = false;
}

void FnDeleted(TDBFFunctionConnection*, const TDBFFunctionInfo&, TArgs, Variant& result) {
  result = false;
}

// RECNO and STRIPF give no value.
void FnNoValue(TDBFFunctionConnection*, const TDBFFunctionInfo&, TArgs, Variant&) {}

void FnFSize(TDBFFunctionConnection* connection, const TDBFFunctionInfo&, TArgs args,
             Variant& result) {
  if (args.size() == 2 && connection != nullptr)
    result = ColumnSize(*connection, AsText(args[0]), AsText(args[1]));
  else
    result = int8_t{0};
}

}  // namespace

// The library's signatures ---------------------------------------------------------------------

namespace {

// One row of the library: the name, the arity with the argument types, the null handling and
// the body. Rows are registered in this order; Find takes the first that matches, so a row never
// moves (later forms go at the end).
struct TBuiltinFunction {
  const char* Name;
  TDBFFunctionId Id;
  uint8_t ArgCount;
  TDBFArgumentType ArgTypes[5];
  uint8_t NullHandling;
  TDBFFunctionBody Body;
};

constexpr TBuiltinFunction kBuiltinFunctions[] = {
    {"VAL", fnVAL, 1, {atAny}, nhFirstArgument, FnVal},
    {"ABS", fnABS, 1, {atNumeric}, nhFirstArgument, FnAbs},
    {"FLOOR", fnFLOOR, 1, {atNumeric}, nhFirstArgument, FnFloor},
    {"CEIL", fnCEIL, 1, {atNumeric}, nhFirstArgument, FnCeil},
    {"ROUND", fnROUND, 1, {atNumeric}, nhFirstArgument, FnRound},
    {"ROUND", fnROUND, 2, {atNumeric, atOrdinal}, nhFirstArgument, FnRound},
    {"INT", fnINT, 1, {atNumeric}, nhFirstArgument, FnInt},
    {"SQRT", fnSQRT, 1, {atNumeric}, nhFirstArgument, FnSqrt},
    {"LOG", fnLOG, 1, {atNumeric}, nhFirstArgument, FnLog},
    {"LOG10", fnLOG10, 1, {atNumeric}, nhFirstArgument, FnLog10},
    {"STR", fnSTR, 1, {atNumeric}, nhFirstArgument, FnStr},
    {"STR", fnSTR, 2, {atNumeric, atOrdinal}, nhAnyArgument, FnStr},
    {"STR", fnSTR, 3, {atNumeric, atOrdinal, atOrdinal}, nhAnyArgument, FnStr},
    {"STR", fnSTR, 4, {atNumeric, atOrdinal, atOrdinal, atString}, nhAnyArgument, FnStr},
    {"CHR", fnCHR, 1, {atOrdinal}, nhFirstArgument, FnChr},
    {"ASC", fnASC, 1, {atString}, nhFirstArgument, FnAsc},
    {"LTRIM", fnLTRIM, 1, {atString}, nhFirstArgument, FnLTrim},
    {"TRIM", fnTRIM, 1, {atString}, nhFirstArgument, FnTrim},
    {"ALLTRIM", fnALLTRIM, 1, {atString}, nhFirstArgument, FnTrim},
    {"LEN", fnLEN, 1, {atString}, nhFirstArgument, FnLen},
    {"LOWER", fnLOWER, 1, {atString}, nhFirstArgument, FnLower},
    {"UPPER", fnUPPER, 1, {atString}, nhFirstArgument, FnUpper},
    {"PROPER", fnPROPER, 1, {atString}, nhFirstArgument, FnProper},
    {"ISUPPER", fnISUPPER, 1, {atString}, nhFirstArgument, FnIsUpper},
    {"ISLOWER", fnISLOWER, 1, {atString}, nhFirstArgument, FnIsLower},
    {"ISDIGIT", fnISDIGIT, 1, {atString}, nhFirstArgument, FnIsDigit},
    {"ISALPHA", fnISALPHA, 1, {atString}, nhFirstArgument, FnIsAlpha},
    {"LEFT", fnLEFT, 2, {atString, atOrdinal}, nhAnyArgument, FnLeft},
    {"RIGHT", fnRIGHT, 2, {atString, atOrdinal}, nhAnyArgument, FnRight},
    {"SUBSTR", fnSUBSTR, 2, {atString, atOrdinal}, nhAnyArgument, FnSubstr},
    {"SUBSTR", fnSUBSTR, 3, {atString, atOrdinal, atOrdinal}, nhAnyArgument, FnSubstr},
    {"PADL", fnPADL, 2, {atString, atOrdinal}, nhAnyArgument, FnPadL},
    {"PADL", fnPADL, 3, {atString, atOrdinal, atString}, nhAnyArgument, FnPadL},
    {"PADR", fnPADR, 2, {atString, atOrdinal}, nhAnyArgument, FnPadR},
    {"PADR", fnPADR, 3, {atString, atOrdinal, atString}, nhAnyArgument, FnPadR},
    {"PADC", fnPADC, 2, {atString, atOrdinal}, nhAnyArgument, FnPadC},
    {"PADC", fnPADC, 3, {atString, atOrdinal, atString}, nhAnyArgument, FnPadC},
    {"AT", fnAT, 3, {atString, atString, atOrdinal}, nhAnyArgument, FnAt},
    // Evaluated with a Null condition too: IIF(NULL, a, b) gives b.
    {"IIF", fnIIF, 3, {atBoolean, atAny, atAny}, nhNever, FnIif},
    {"MIN", fnMIN, 2, {atNumeric, atNumeric}, nhAnyArgument, FnMin},
    {"MAX", fnMAX, 2, {atNumeric, atNumeric}, nhAnyArgument, FnMax},
    {"MOD", fnMOD, 2, {atOrdinal, atOrdinal}, nhAnyArgument, FnMod},
    {"RECNO", fnRECNO, 0, {}, nhAnyArgument, FnNoValue},
    {"REPLICATE", fnREPLICATE, 2, {atString, atOrdinal}, nhAnyArgument, FnReplicate},
    {"SPACE", fnSPACE, 1, {atOrdinal}, nhFirstArgument, FnSpace},
    {"DTOC", fnDTOC, 1, {atDate}, nhNever, FnDToC},
    {"DTOC", fnDTOC, 2, {atDate, atOrdinal}, nhNever, FnDToC},
    {"CTOD", fnCTOD, 1, {atString}, nhNever, FnCToD},
    {"DTOS", fnDTOS, 1, {atDate}, nhNever, FnDToS},
    {"DTOS", fnDTOS, 1, {atString}, nhNever, FnDToS},
    {"TTOC", fnTTOC, 1, {atNumeric}, nhFirstArgument, FnTToC},
    {"TTOC", fnTTOC, 1, {atDate}, nhFirstArgument, FnTToC},
    {"TTOC", fnTTOC, 2, {atNumeric, atOrdinal}, nhAnyArgument, FnTToC},
    {"TTOC", fnTTOC, 2, {atString, atOrdinal}, nhAnyArgument, FnTToC},
    {"TTOC", fnTTOC, 2, {atDate, atOrdinal}, nhAnyArgument, FnTToC},
    {"TTOD", fnTTOD, 1, {atNumeric}, nhFirstArgument, FnTToD},
    {"EMPTY", fnEMPTY, 1, {atAny}, nhNever, FnEmpty},
    {"STRTRAN", fnSTRTRAN, 2, {atString, atString}, nhAnyArgument, FnStrTran},
    {"STRTRAN", fnSTRTRAN, 3, {atString, atString, atString}, nhAnyArgument, FnStrTran},
    {"STRTRAN", fnSTRTRAN, 4, {atString, atString, atString, atOrdinal}, nhAnyArgument, FnStrTran},
    {"STRTRAN", fnSTRTRAN, 5, {atString, atString, atString, atOrdinal, atOrdinal}, nhAnyArgument,
     FnStrTran},
    {"CHRTRAN", fnCHRTRAN, 3, {atString, atString, atString}, nhAnyArgument, FnChrTran},
    {"DELETED", fnDELETED, 0, {}, nhAnyArgument, FnDeleted},
    {"STRIPF", fnSTRIPF, 0, {}, nhAnyArgument, FnNoValue},
    {"TRANSFORM", fnTRANSFORM, 1, {atString}, nhFirstArgument, FnTransform},
    {"TRANSFORM", fnTRANSFORM, 2, {atString, atString}, nhAnyArgument, FnTransform},
    {"FSIZE", fnFSIZE, 1, {atString}, nhFirstArgument, FnFSize},
    {"YEAR", fnYEAR, 1, {atDate}, nhNever, FnYear},
    {"MONTH", fnMONTH, 1, {atDate}, nhNever, FnMonth},
    {"DAY", fnDAY, 1, {atDate}, nhNever, FnDay},
    {"NOT", fnNOT, 1, {atAny}, nhNever, FnNot},
    {"POS", fnPOS, 2, {atString, atString}, nhAnyArgument, FnPos},
    {"POS", fnPOS, 3, {atString, atString, atOrdinal}, nhAnyArgument, FnPos},
    // The column-size form, answered through the SQL connection (0 without one).
    {"FSIZE", fnFSIZE, 2, {atString, atString}, nhAnyArgument, FnFSize},
    // TTOD of a date-time field, as FoxPro key expressions write it (DTOS(TTOD(t))): a date
    // Variant is not atNumeric, so the number form above refuses it.
    {"TTOD", fnTTOD, 1, {atDate}, nhFirstArgument, FnTToD},
    // MIN and MAX of texts and of dates, as xBase compares them.
    {"MIN", fnMIN, 2, {atString, atString}, nhAnyArgument, FnMin},
    {"MAX", fnMAX, 2, {atString, atString}, nhAnyArgument, FnMax},
    {"MIN", fnMIN, 2, {atDate, atDate}, nhAnyArgument, FnMin},
    {"MAX", fnMAX, 2, {atDate, atDate}, nhAnyArgument, FnMax},
};

// The body of the library's function with the id; nullptr for an id it has no function for.
TDBFFunctionBody BodyOf(int32_t id) {
  for (const TBuiltinFunction& row : kBuiltinFunctions)
    if (row.Id == id) return row.Body;
  return nullptr;
}

}  // namespace

// The process-wide table ------------------------------------------------------------------------

namespace {

void Register(TDBFFunctions& f) {
  for (const TBuiltinFunction& row : kBuiltinFunctions)
    f.Add(row.Name, row.Id, std::span(row.ArgTypes, row.ArgCount), row.NullHandling, row.Body);
}

}  // namespace

const TDBFFunctions& DBFFunctions() {
  static const TDBFFunctions* const table = [] {
    static TDBFFunctions f;
    Register(f);
    return &f;
  }();
  return *table;
}

// ConvertVariant ------------------------------------------------------------------------------

bool ConvertVariant(const Variant& value, TVarType target, Variant& converted) {
  const Variant& v = value.Deref();
  TVarType t = BaseType(v);
  try {
    switch (target) {
      case varInteger: {
        if (IsIntegerType(t) || t == varBoolean) {
          if (t == varUInt64 || t == varLongWord) {
            uint64_t u = v.AsUInt64();
            if (u > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return false;
            converted = static_cast<int32_t>(u);
            return true;
          }
          int64_t i = v.AsInt64();
          if (i < std::numeric_limits<int32_t>::min() || i > std::numeric_limits<int32_t>::max())
            return false;
          converted = static_cast<int32_t>(i);
          return true;
        }
        if (IsTextType(t)) {
          int32_t i;
          if (!ReadInt32(v.AsString(), i)) return false;
          converted = i;
          return true;
        }
        return false;
      }
      case varDouble: {
        if (IsNumericType(t)) {
          converted = v.AsDouble();
          return true;
        }
        if (IsTextType(t)) {
          double d;
          if (!TryStrToFloat(v.AsString(), d, DefaultFormatSettings())) return false;
          converted = d;
          return true;
        }
        return false;
      }
      case varDate: {
        double d;
        if (t == varDate) {
          d = v.RawDouble();
        } else if (IsNumericType(t)) {
          d = v.AsDouble();
        } else if (IsTextType(t)) {
          d = VirtualStrToDateTime(dkDate, v.AsString());
        } else {
          return false;
        }
        if (!ValidDateTime(d)) return false;
        converted = Variant::FromDate(d);
        return true;
      }
      case varString: {
        if (t == varString) {
          converted = v;
        } else if (IsTextType(t)) {
          converted = v.AsString();
        } else if (IsOrdinalType(t)) {
          converted = IntegerText(v, t);
        } else if (t == varSingle || t == varDouble || t == varCurrency || t == varDecimal) {
          converted = FloatToStr(v.AsDouble(), DefaultFormatSettings());
        } else if (t == varDate) {
          if (!ValidDateTime(v.RawDouble())) return false;
          converted = FormatDateTime("yyyymmdd", v.RawDouble());
        } else {
          converted = VarToStr(v);
        }
        return true;
      }
      default:
        return false;
    }
  } catch (const EConvertError&) {
    return false;
  } catch (const EVariantError&) {
    return false;
  }
}

}  // namespace travo

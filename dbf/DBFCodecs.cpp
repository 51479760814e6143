#include "dbf/DBFCodecs.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "foundation/CLRClasses.h"
#include "foundation/MemBlob.h"
#include "platform/Endian.h"
#include "platform/Exceptions.h"
#include "platform/Format.h"
#include "platform/Unicode.h"
#include "platform/Variant.h"

namespace travo {

namespace {

constexpr int64_t kMsPerDay = 86400000;
// Days from 0001-01-01 (day 1) to 1899-12-30 (serial 0), less one.
constexpr int64_t kSerialZeroDay = 693594;

constexpr char kDateRangeMessage[] = "Invalid argument to date encode";

bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

char FoldAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (FoldAscii(text[i]) != prefix[i]) return false;
  return true;
}

// A signed decimal integer, the whole text; false when it is not one or does not fit 32 bits.
bool ParseDecimal(std::string_view text, int32_t& value) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || !IsAsciiDigit(text[0])) return false;
  int64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  int64_t signedValue = negative ? -magnitude : magnitude;
  if (signedValue < std::numeric_limits<int32_t>::min() ||
      signedValue > std::numeric_limits<int32_t>::max())
    return false;
  value = static_cast<int32_t>(signedValue);
  return true;
}

// A code page read from a name: negative numbers name none.
uint32_t CodePageFromText(std::string_view text) {
  int32_t value = 0;
  if (!ParseDecimal(text, value) || value < 0) return 0;
  return static_cast<uint32_t>(value);
}

bool IsWindowsAnsi(uint32_t codePage) { return codePage >= 1250 && codePage <= 1257; }

bool InDateRange(TDateTime value) {
  // The date of a serial is its integer part, for negative serials too.
  return value > DBFMinDateTime - 1.0 && value < DBFMaxDateTimeLimit;
}

std::string ReadFixedName(std::span<const uint8_t> data, size_t offset, size_t width) {
  if (offset >= data.size()) return {};
  size_t count = std::min(width, data.size() - offset);
  const auto* start = reinterpret_cast<const char*>(data.data() + offset);
  const void* zero = std::memchr(start, 0, count);
  if (zero != nullptr) count = static_cast<size_t>(static_cast<const char*>(zero) - start);
  return std::string(start, count);
}

// The blob a ValueType 6 value refers to; nullptr for a null reference. Raises for a Variant
// that is neither a blob reference nor a byte array (byteArray tells the latter).
const TBlob* BlobOf(const TVirtualValue& value, bool& byteArray) {
  const TVarType type = value.Value.VType();
  byteArray = false;
  if (type == (varArray | varByte)) {
    byteArray = true;
    return nullptr;
  }
  if (type == varByRef) {
    TSharedObject* object = TSharedObject::FromVariant(value.Value);
    if (object == nullptr) return nullptr;
    if (const auto* blob = dynamic_cast<const TBlob*>(object)) return blob;
  }
  throw Exception(Format("Unknown v_type %d", {static_cast<int>(type)}));
}

[[noreturn]] void RaiseUnknownValueType(uint8_t valueType) {
  throw Exception(Format("Unknown ValueType %d", {static_cast<int>(valueType)}));
}

}  // namespace

// Code pages and language drivers -----------------------------------------------------------------

TDBFCodePage DriverIdToCodePage(uint8_t driverId) {
  static const std::array<TDBFCodePage, 256> table = [] {
    std::array<TDBFCodePage, 256> t{};  // dpDefault everywhere
    for (int cp = DBFCodePageCount - 1; cp > 0; --cp)
      t[DBFDriverIds[static_cast<size_t>(cp)]] = static_cast<TDBFCodePage>(cp);
    // Two bytes each that stand for one driver.
    t[0x03] = dpWesternEuropeanANSI;
    t[0x6A] = dpGreekDOS;
    t[0x00] = dpDefault;
    return t;
  }();
  return table[driverId];
}

std::string CodePageToDriverName(TDBFCodePage codePage, TDBFFormat format) {
  std::string name;
  if (codePage != dpDefault && codePage < DBFCodePageCount) {
    const uint32_t windows = DBFWindowsCodePages[codePage];
    const std::string page = IsWindowsAnsi(windows) ? "WIN" : std::to_string(windows);
    const std::string_view suffix = DBFDriverSuffixes[codePage];
    if (format == dfFoxPro2 || format == dfVisualFoxPro)
      name = "FOX" + std::string(suffix) + page;
    else
      name = "DB" + page + std::string(suffix);
  }
  if (name.empty()) name = "DBWINUS0";
  return name;
}

uint32_t DriverNameToCodePage(std::string_view driverName) {
  if (driverName.size() < 3 || !StartsWithNoCase(driverName, "DB")) return 0;
  std::string_view rest = driverName.substr(2);
  if (StartsWithNoCase(rest, "WIN")) return CodePageFromText(rest.substr(3));
  size_t digits = 0;
  while (digits < rest.size() && IsAsciiDigit(rest[digits])) ++digits;
  return CodePageFromText(rest.substr(0, digits));
}

uint32_t DBFHeaderCodePage(TDBFFormat headerFormat, std::span<const uint8_t> header) {
  if (headerFormat == dfdBaseVII) {
    if (header.size() < 63) return 0;
    return DriverNameToCodePage(ReadFixedName(header, 32, 31));
  }
  if (header.size() <= 29) return 0;
  return DBFWindowsCodePages[DriverIdToCodePage(header[29])];
}

// Byte order and sortable forms ------------------------------------------------------------------

uint16_t Swap16(uint16_t value) { return ByteSwap(value); }
uint32_t Swap32(uint32_t value) { return ByteSwap(value); }
uint64_t Swap64(uint64_t value) { return ByteSwap(value); }

// 0 is stored like every other number, 80 00 00 00 (what dBase itself stores), so that its key
// sorts between -1 and 1. Four zero bytes are a field never written (new records and added fields
// are zero-filled), read as 0: the number whose form they are, -2147483648, cannot be stored.
void EncodeSortableInt32(int32_t value, void* dest) {
  if (value == std::numeric_limits<int32_t>::min())
    throw Exception("Integer value $80000000 not allowed");
  EncodeSortableInt32Raw(value, dest);
}

void EncodeSortableInt32Raw(int32_t value, void* dest) {
  StoreBE32(dest, static_cast<uint32_t>(value) ^ 0x80000000u);
}

int32_t DecodeSortableInt32(const void* src) {
  const uint32_t stored = LoadBE32(src);
  if (stored == 0) return 0;
  return static_cast<int32_t>(stored ^ 0x80000000u);
}

void EncodeSortableInt64(int64_t value, void* dest) {
  StoreBE64(dest, static_cast<uint64_t>(value) ^ 0x8000000000000000ull);
}

int64_t DecodeSortableInt64(const void* src) {
  return static_cast<int64_t>(LoadBE64(src) ^ 0x8000000000000000ull);
}

void EncodeSortableDouble(double value, void* dest) {
  constexpr uint64_t kSign = 0x8000000000000000ull;
  uint64_t bits;
  if (std::isnan(value)) {
    // One negative quiet NaN for all: sorts below -infinity and reads back as NaN.
    bits = ~0xFFF8000000000000ull;
  } else if (value >= 0.0) {
    // -0.0 compares equal to 0.0 and is stored as +0.0, so that both share one key.
    bits = std::bit_cast<uint64_t>(value == 0.0 ? 0.0 : value) ^ kSign;
  } else {
    bits = ~std::bit_cast<uint64_t>(value);
  }
  StoreBE64(dest, bits);
}

double DecodeSortableDouble(const void* src) {
  constexpr uint64_t kSign = 0x8000000000000000ull;
  uint64_t bits = LoadBE64(src);
  if (bits == 0) return 0.0;
  bits = (bits & kSign) ? (bits & ~kSign) : ~bits;
  return std::bit_cast<double>(bits);
}

void EncodeSortableTimeStamp(TDateTime value, void* dest) {
  // 0.0 (1899-12-30 00:00) is encoded like any date-time: only eight zero bytes mean "no
  // value", and no date-time encodes to them.
  if (!InDateRange(value)) throw EConvertError(kDateRangeMessage);
  // The date is the integer part, the time of day the fraction's magnitude (negative serials
  // included); a time that rounds up to a whole day carries into the next date.
  const double datePart = std::trunc(value);
  int64_t day = static_cast<int64_t>(datePart) + kSerialZeroDay;
  int64_t time = std::llround(std::fabs(value - datePart) * static_cast<double>(kMsPerDay));
  if (time >= kMsPerDay) {
    time -= kMsPerDay;
    ++day;
  }
  const double ms = static_cast<double>(day * kMsPerDay + time);
  StoreBE64(dest, std::bit_cast<uint64_t>(ms));
}

TDateTime DecodeSortableTimeStamp(const void* src) {
  const uint64_t bits = LoadBE64(src);
  if (bits == 0) return 0.0;
  const double stored = std::bit_cast<double>(bits);
  // Day 1 (0001-01-01) up to the end of 9999-12-31.
  constexpr double kFirst = static_cast<double>(kMsPerDay);
  constexpr double kLimit = (2958466.0 + static_cast<double>(kSerialZeroDay)) * kFirst;
  if (!(stored >= kFirst && stored < kLimit)) throw EConvertError(kDateRangeMessage);
  const auto ms = static_cast<int64_t>(stored);
  const int64_t day = ms / kMsPerDay;
  const int64_t time = ms - day * kMsPerDay;
  const auto date = static_cast<double>(day - kSerialZeroDay);
  const double fraction = static_cast<double>(time) / static_cast<double>(kMsPerDay);
  return date < 0 ? date - fraction : date + fraction;
}

// Julian days -------------------------------------------------------------------------------------

int64_t RoundDateTimeSeconds(int64_t& julianDay, uint32_t msecs) {
  constexpr int64_t kLastDay =
      JulianDayOfSerialZero + static_cast<int64_t>(DBFMaxDateTimeLimit) - 1;
  int64_t seconds = (static_cast<int64_t>(msecs) + 500) / 1000;
  if (seconds >= SecsPerDay) {
    if (julianDay == kLastDay) return SecsPerDay - 1;
    seconds -= SecsPerDay;
    ++julianDay;
  }
  return seconds;
}

int32_t DateToJulianDay(int year, int month, int day) {
  const int a = (14 - month) / 12;
  const int y = year + 4800 - a;
  const int m = month + 12 * a - 3;
  return day + (153 * m + 2) / 5 + 365 * y + y / 4 - y / 100 + y / 400 - 32045;
}

bool TryJulianDayToDate(int64_t julianDay, int& year, int& month, int& day) {
  constexpr int64_t kFirst = JulianDayOfSerialZero + static_cast<int64_t>(DBFMinDateTime);
  constexpr int64_t kLast = JulianDayOfSerialZero + static_cast<int64_t>(DBFMaxDateTimeLimit) - 1;
  if (julianDay < kFirst || julianDay > kLast) return false;
  const int64_t a = julianDay + 32044;
  const int64_t b = (4 * a + 3) / 146097;
  const int64_t c = a - 146097 * b / 4;
  const int64_t d = (4 * c + 3) / 1461;
  const int64_t e = c - 1461 * d / 4;
  const int64_t m = (5 * e + 2) / 153;
  day = static_cast<int>(e - (153 * m + 2) / 5 + 1);
  month = static_cast<int>(m + 3 - 12 * (m / 10));
  year = static_cast<int>(100 * b + d - 4800 + m / 10);
  return true;
}

double DateTimeToJulian(TDateTime value) {
  if (!InDateRange(value)) throw EConvertError(kDateRangeMessage);
  const double datePart = std::trunc(value);
  return (datePart + JulianDayOfSerialZero) + std::fabs(value - datePart);
}

TDateTime JulianDayToDateTime(int64_t julianDay) {
  int year, month, day;
  if (!TryJulianDayToDate(julianDay, year, month, day)) throw EConvertError(kDateRangeMessage);
  return static_cast<double>(julianDay - JulianDayOfSerialZero);
}

// Cell values as field bytes ----------------------------------------------------------------------

TBytes ValueToBytes(const TVirtualValue& value, const Encoding* encoding) {
  switch (value.ValueType) {
    case vtText: {
      const std::string text = VarToStr(value.Value);
      return TBytes(text.begin(), text.end());
    }
    case vtAnsiText:
      return TBytes(value.AnsiValue.begin(), value.AnsiValue.end());
    case vtWideText: {
      if (encoding != nullptr) return encoding->GetBytes(std::u16string_view(value.WideValue));
      const std::string text = UTF16ToUTF8(value.WideValue);
      return TBytes(text.begin(), text.end());
    }
    case vtBytes: {
      bool byteArray = false;
      const TBlob* blob = BlobOf(value, byteArray);
      if (byteArray) return VarArrayToBytes(value.Value);
      if (blob == nullptr) return {};
      TBytes bytes(blob->GetSize());
      const uint32_t read = blob->Read(0, static_cast<uint32_t>(bytes.size()), bytes.data());
      bytes.resize(read);
      return bytes;
    }
    default:
      RaiseUnknownValueType(value.ValueType);
  }
}

int64_t GetValueSize(const TVirtualValue& value, const Encoding* encoding) {
  switch (value.ValueType) {
    case vtText:
      if (value.Value.VType() == varString)
        return static_cast<int64_t>(value.Value.StrRef().size());
      return static_cast<int64_t>(VarToStr(value.Value).size());
    case vtAnsiText:
      return static_cast<int64_t>(value.AnsiValue.size());
    case vtWideText:
      if (encoding != nullptr)
        return static_cast<int64_t>(
            encoding->GetBytes(std::u16string_view(value.WideValue)).size());
      return static_cast<int64_t>(UTF16ToUTF8(value.WideValue).size());
    case vtBytes: {
      bool byteArray = false;
      const TBlob* blob = BlobOf(value, byteArray);
      if (byteArray) return static_cast<int64_t>(VarArrayBytes(value.Value).size());
      return blob == nullptr ? 0 : static_cast<int64_t>(blob->GetSize());
    }
    default:
      RaiseUnknownValueType(value.ValueType);
  }
}

// The xBase programs round numbers as decimals, halves away from zero: 2.5 gives 3, and 2.345
// or 1.005 (stored a little below their halves) round up. This works on x's 15 significant
// decimal digits. When the position lies beyond those digits there is nothing to round: with
// `pad` the digits are extended with zeros (for a value below 10^15, whose integer digits are
// all among them), otherwise the result is false. `digits` is the magnitude in units of
// 10^-places, "0" for zero.
bool RoundDecimalDigits(double x, int64_t places, std::string& digits, bool pad) {
  char buf[64];
  auto [end, ec] =
      std::to_chars(buf, buf + sizeof buf, std::fabs(x), std::chars_format::scientific, 14);
  if (ec != std::errc()) return false;
  const std::string_view text(buf, static_cast<size_t>(end - buf));  // d.ddddddddddddddde+xx
  const size_t e = text.find('e');
  if (e != 16) return false;
  size_t p = e + 1;
  if (text[p] == '+') ++p;
  int exponent = 0;
  if (std::from_chars(text.data() + p, text.data() + text.size(), exponent).ec != std::errc())
    return false;
  const std::string mantissa = std::string(text.substr(0, 1)) + std::string(text.substr(2, 14));
  // mantissa x 10^(exponent - 14); `cut` low digits go below the rounding position.
  const int64_t cut = -places - (static_cast<int64_t>(exponent) - 14);
  if (cut <= 0) {
    if (!pad || exponent >= 15 || -cut > 400) return false;
    digits = mantissa + std::string(static_cast<size_t>(-cut), '0');
    const size_t first = digits.find_first_not_of('0');
    digits = first == std::string::npos ? std::string("0") : digits.substr(first);
    return true;
  }
  if (cut > 15) {
    digits = "0";
    return true;
  }
  const size_t keep = static_cast<size_t>(15 - cut);
  digits = keep > 0 ? mantissa.substr(0, keep) : std::string("0");
  if (mantissa[keep] >= '5') {
    size_t k = digits.size();
    while (k > 0 && digits[k - 1] == '9') digits[--k] = '0';
    if (k == 0)
      digits.insert(digits.begin(), '1');
    else
      ++digits[k - 1];
  }
  const size_t first = digits.find_first_not_of('0');
  digits = first == std::string::npos ? std::string("0") : digits.substr(first);
  return true;
}

std::string DBFFixedText(double x, int decimals) {
  decimals = std::max(decimals, 0);
  std::string digits;
  if (!std::isfinite(x) || !RoundDecimalDigits(x, decimals, digits)) {
    char buf[512];
    auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, decimals);
    return r.ec == std::errc() ? std::string(buf, r.ptr) : std::string();
  }
  const bool negative = x < 0 && digits != "0";
  const size_t d = static_cast<size_t>(decimals);
  if (digits.size() <= d) digits.insert(0, d + 1 - digits.size(), '0');
  std::string text = negative ? "-" : "";
  text.append(digits, 0, digits.size() - d);
  if (d > 0) {
    text += '.';
    text.append(digits, digits.size() - d);
  }
  return text;
}

bool DBFEncodingKeepsAscii(const Encoding* encoding) {
  if (encoding == nullptr) return true;
  if (!encoding->IsSingleByte()) return false;
  uint8_t bytes[128];
  std::string text(128, '\0');
  for (int i = 0; i < 128; ++i) {
    bytes[i] = static_cast<uint8_t>(i);
    text[static_cast<size_t>(i)] = static_cast<char>(i);
  }
  try {
    const TBytes encoded = encoding->GetBytes(text);
    return encoded.size() == 128 && std::equal(encoded.begin(), encoded.end(), bytes) &&
           encoding->GetString(std::span<const uint8_t>(bytes, 128)) == text;
  } catch (const Exception&) {
    return false;
  }
}

bool DBFIsAsciiText(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

size_t DBFCutLength(std::span<const uint8_t> bytes, size_t maxBytes, const Encoding* encoding) {
  if (encoding != nullptr) return encoding->CutLength(bytes, maxBytes);
  return UTF8CutLength(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), maxBytes);
}

// Fixed-width names -------------------------------------------------------------------------------

std::string ReadName10(std::span<const uint8_t> field) { return ReadFixedName(field, 0, 10); }
std::string ReadName31(std::span<const uint8_t> field) { return ReadFixedName(field, 0, 31); }
std::string ReadTagName10(std::span<const uint8_t> record) { return ReadFixedName(record, 4, 10); }
std::string ReadTagName32(std::span<const uint8_t> record) { return ReadFixedName(record, 4, 32); }

}  // namespace travo

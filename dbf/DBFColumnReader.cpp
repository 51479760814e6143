#include "dbf/DBFColumnReader.h"

#include <typeinfo>

#include "dbf/DBFCodecs.h"
#include "foundation/CLRClasses.h"
#include "platform/CodePages.h"
#include "platform/Exceptions.h"
#include "platform/SysUtils.h"
#include "platform/Unicode.h"

namespace travo {

void TDBFTextDecoder::Check(const travo::Encoding* encoding) {
  // The converter the encoding itself decodes with: the ANSI encodings (the system's, and
  // ASCII's by name) use the system code page's, a code-page encoding its own number's.
  FEncoding = encoding;
  FChecked = true;
  FConverter = nullptr;
  if (encoding != nullptr) {
    const std::type_info& type = typeid(*encoding);
    if (type == typeid(CodePageEncoding))
      FConverter = FindCodePage(static_cast<const CodePageEncoding*>(encoding)->CodePage());
    else if (type == typeid(ANSIEncoding) || type == typeid(ASCIIEncoding))
      FConverter = FindCodePage(GetACP());
  }
  // Whether ASCII comes back as it is (single-byte pages nearly always do; without an encoding
  // text is UTF-8, in which ASCII is itself).
  uint8_t ascii[128];
  for (int b = 0; b < 128; ++b) ascii[b] = static_cast<uint8_t>(b);
  std::string decoded;
  if (FConverter != nullptr) {
    FConverter->AppendUTF8(std::span<const uint8_t>(ascii, 128), decoded);
    FKeepsAscii = decoded.size() == 128 && std::memcmp(decoded.data(), ascii, 128) == 0;
  } else if (encoding == nullptr) {
    FKeepsAscii = true;
  } else {
    try {
      decoded = encoding->GetString(std::span<const uint8_t>(ascii, 128));
      FKeepsAscii = decoded.size() == 128 && std::memcmp(decoded.data(), ascii, 128) == 0;
    } catch (const Exception&) {
      FKeepsAscii = false;  // an encoding that cannot convert: the general reading reports it
    }
  }
}

bool TDBFTextDecoder::DecodeInto(std::span<const uint8_t> bytes, std::string& out) const {
  out.clear();
  if (FKeepsAscii && (FConverter != nullptr || FEncoding == nullptr)) {
    uint8_t high = 0;
    for (const uint8_t b : bytes) high |= b;
    if (high < 0x80) {
      out.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      return true;
    }
  }
  if (FConverter != nullptr) {
    FConverter->AppendUTF8(bytes, out);
    return true;
  }
  if (FEncoding != nullptr) return false;
  // No encoding: well-formed UTF-8 as it is; anything else takes DecodeText's code page 1252.
  const std::string_view plain(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!IsValidUTF8(plain)) return false;
  out.assign(plain);
  return true;
}

[[gnu::noinline]] TDBFRead ReadDBFNumberText(const TDBFColumn& c, const uint8_t* p,
                                             TNumericAlignment& alignment, int64_t& integer,
                                             double& real, bool& isReal) {
  const int32_t size = c.Size;
#if defined(__SSE2__)
  if (size <= 16) {
    uint8_t copy[16];
    const uint8_t* at = p;
    if (!c.Loadable16) {
      std::memcpy(copy, p, static_cast<size_t>(size));
      at = copy;
    }
    bool negative = false, point = false;
    int64_t digits = 0;
    int scale = 0;
    const int parsed = ParseShortNumber(at, size, negative, point, digits, scale);
    if (parsed == 0) return drNull;
    if (parsed > 0) {
      if (p[size - 1] == ' ' && p[0] != ' ') alignment = naLeft;
      SetDBFNumber(c.Whole, negative, point, digits, scale, integer, real, isReal);
      return drValue;
    }
  }
#endif
  // The text between the trim bytes at either end.
  size_t b = 0, e = static_cast<size_t>(size);
  while (b < e && IsFieldTrimByte(p[b])) ++b;
  if (b == e) return drNull;
  while (IsFieldTrimByte(p[e - 1])) --e;
  if (p[0] == '*') {
    // The overflow mark: asterisks from the first byte to the end of the text.
    size_t k = 0;
    while (k < e && p[k] == '*') ++k;
    if (k == e) return drNull;
  }
  // A number ending before the field's last byte teaches the field the left alignment.
  if (p[size - 1] == ' ' && p[0] != ' ') alignment = naLeft;
  // The usual text in one pass: up to 18 digits without a '.' in a field without decimals are
  // the integer the general reading gives; an optional '-', at most 15 digits and a '.' between
  // two of them are the exact quotient of the digits and a power of ten, the correctly rounded
  // value. Any other text takes the general reading.
  const bool negative = p[b] == '-';
  if (negative) ++b;
  int64_t digits = 0;
  int count = 0, scale = 0;
  bool point = false;
  for (size_t i = b; i < e; ++i) {
    const unsigned d = static_cast<unsigned>(p[i]) - '0';
    if (d <= 9) {
      if (++count > 18) return drGeneral;
      digits = digits * 10 + d;
      scale += point ? 1 : 0;
    } else if (p[i] == '.' && !point && count > 0 && i + 1 < e) {
      point = true;
    } else {
      return drGeneral;
    }
  }
  if (count == 0) return drGeneral;
  if ((point || !c.Whole) && count > 15) return drGeneral;
  SetDBFNumber(c.Whole, negative, point, digits, scale, integer, real, isReal);
  return drValue;
}

TDBFRead ReadDBFDateTime(const uint8_t* p, TDateTime& value) {
  const int32_t day = static_cast<int32_t>(LoadLE32(p));
  const uint32_t msecs = LoadLE32(p + 4);
  if (day == 0 && msecs == 0) return drNull;
  constexpr int64_t kFirst = JulianDayOfSerialZero + static_cast<int64_t>(DBFMinDateTime);
  constexpr int64_t kLast = JulianDayOfSerialZero + static_cast<int64_t>(DBFMaxDateTimeLimit) - 1;
  if (msecs < static_cast<uint32_t>(MSecsPerDay)) {
    int64_t julian = day;
    const int64_t seconds = RoundDateTimeSeconds(julian, msecs);
    if (julian == 0 || (julian >= kFirst && julian <= kLast)) {
      const TDateTime date =
          julian == 0 ? 0.0 : static_cast<TDateTime>(julian - JulianDayOfSerialZero);
      const TDateTime time = static_cast<double>(seconds) / SecsPerDay;
      value = ComposeDateTime(date, time);
      return drValue;
    }
  }
  return drGeneral;
}

}  // namespace travo

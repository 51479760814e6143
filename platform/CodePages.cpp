/*
 * Converts text between legacy one- and two-byte code pages and Unicode by table lookup. The
 * constructor fills the decode tables, from built-in letters or by probing ICU, and then derives a
 * per-byte UTF-8 table and the missing reverse mappings, so corrections must be applied before
 * those last steps. After that, conversions are const and only read the tables. FindCodePage and
 * GetCodePage build each converter on first request under a mutex and keep it in a cache, so
 * callers share one instance per code page number.
 */
#include "platform/CodePages.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/uset.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "platform/Exceptions.h"
#include "platform/Format.h"
#include "platform/Unicode.h"

namespace travo {

namespace {

// Besides being output for undecodable bytes, this value marks table entries without a character,
// which the constructor skips when it fills the reverse mappings.
constexpr char16_t kReplacement = 0xFFFD;

// Bytes 0x80-0xAF of the two DOS code pages ICU has no converter for; bytes below 0x80 are
// ASCII, and both keep the block graphics and symbols of code page 437 from 0xB0 on.
constexpr char16_t kMazoviaLetters[48] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x0105, 0x00E7,  // 80
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x0107, 0x00C4, 0x0104,  // 88
    0x0118, 0x0119, 0x0142, 0x00F4, 0x00F6, 0x0106, 0x00FB, 0x00F9,  // 90
    0x015A, 0x00D6, 0x00DC, 0x00A2, 0x0141, 0x00A5, 0x015B, 0x0192,  // 98
    0x0179, 0x017B, 0x00F3, 0x00D3, 0x0144, 0x0143, 0x017A, 0x017C,  // A0
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,  // A8
};

constexpr char16_t kKamenickyLetters[48] = {
    0x010C, 0x00FC, 0x00E9, 0x010F, 0x00E4, 0x010E, 0x0164, 0x010D,  // 80
    0x011B, 0x011A, 0x0139, 0x00CD, 0x013E, 0x013A, 0x00C4, 0x00C1,  // 88
    0x00C9, 0x017E, 0x017D, 0x00F4, 0x00F6, 0x00D3, 0x016F, 0x00DA,  // 90
    0x00FD, 0x00D6, 0x00DC, 0x0160, 0x013D, 0x00DD, 0x0158, 0x0165,  // 98
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x0148, 0x0147, 0x016E, 0x00D4,  // A0
    0x0161, 0x0159, 0x0155, 0x0154, 0x00BC, 0x00A7, 0x00AB, 0x00BB,  // A8
};

// Indexed by byte minus 0xB0. Entry 0x36, byte 0xE6, is already U+00B5 here, so the built-in pages
// need no correction for it.
constexpr char16_t kDosGraphics[80] = {
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,  // B0
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,  // B8
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,  // C0
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,  // C8
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,  // D0
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,  // D8
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,  // E0
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,  // E8
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,  // F0
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,  // F8
};

// Decode table entries hold a single UTF-16 unit, so half of a surrogate pair can never be a valid
// entry.
bool IsSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// FindCodePage catches this exception and turns it into nullptr; GetCodePage raises it to its
// caller.
[[noreturn]] void RaiseUnsupported(uint32_t codePage) {
  throw EEncodingError(Format("Code page %d is not supported", {codePage}));
}

// Owns an ICU converter for the time the tables are built.
struct IcuConverter {
  UConverter* cnv = nullptr;
  // Closes the converter also when BuildFromICU leaves by an exception.
  ~IcuConverter() {
    if (cnv) ucnv_close(cnv);
  }
};

// Undecodable input becomes U+FFFD (ICU would write U+001A for some IBM tables).
void ToUnicodeReplace(const void*, UConverterToUnicodeArgs* args, const char*, int32_t,
                      UConverterCallbackReason reason, UErrorCode* err) {
  if (reason > UCNV_IRREGULAR) return;  // reset, close, clone
  *err = U_ZERO_ERROR;
  // The error must be cleared first, or ICU would stop at the bad input instead of going on behind
  // the replacement character.
  ucnv_cbToUWriteUChars(args, &kReplacement, 1, 0, err);
}

// The ICU name of a Windows code page number; several spellings are tried in turn.
bool OpenIcu(uint32_t codePage, IcuConverter& out) {
  // Three slots are enough: at most one ISO or ASCII name, then the two general spellings.
  std::string names[3];
  int count = 0;
  if (codePage >= 28591 && codePage <= 28599) {
    // 28592 - 28590 = 2 gives "ISO-8859-2".
    names[count++] = "ISO-8859-" + std::to_string(codePage - 28590);
  } else if (codePage == 28603 || codePage == 28605) {
    // The same offset gives parts 13 and 15; the numbers between them are not given an ISO name.
    names[count++] = "ISO-8859-" + std::to_string(codePage - 28590);
  } else if (codePage == CodePageASCII) {
    names[count++] = "US-ASCII";
  }
  names[count++] = "windows-" + std::to_string(codePage);
  names[count++] = "ibm-" + std::to_string(codePage);
  for (int i = 0; i < count; ++i) {
    UErrorCode err = U_ZERO_ERROR;
    UConverter* cnv = ucnv_open(names[i].c_str(), &err);
    // The first name that opens wins, and ownership passes to `out`. If none opens, `out` stays
    // empty and the caller raises.
    if (U_SUCCESS(err) && cnv) {
      out.cnv = cnv;
      return true;
    }
    if (cnv) ucnv_close(cnv);
  }
  return false;
}

}  // namespace

CodePageConverter::CodePageConverter(uint32_t codePage) : codePage_(codePage) {
  if (codePage == CodePageMazovia) {
    BuildFromTable(kMazoviaLetters);
  } else if (codePage == CodePageKamenicky) {
    BuildFromTable(kKamenickyLetters);
  } else {
    BuildFromICU();
    PatchWindowsDifferences();
  }
  // Evaluated after the corrections, because SetDecode can turn a lead byte into a single one. The
  // UTF-8 table is usable only if every byte decodes on its own.
  utf8Table_ = maxCharSize_ == 1 && std::none_of(lead_.begin(), lead_.end(), [](bool l) { return l; });
  if (utf8Table_) {
    for (int b = 0; b < 256; ++b) {
      std::string bytes;
      const char16_t c = single_[b];
      if (c < 0x80) {
        bytes += static_cast<char>(c);
      } else {
        ::travo::AppendUTF8(bytes, c);
      }
      // A single UTF-16 unit needs at most three UTF-8 bytes. Byte 0x86 of the Mazovia table is
      // U+0105, stored as C4 85 with length 2.
      utf8Length_[b] = static_cast<uint8_t>(std::min<size_t>(bytes.size(), 4));
      std::memcpy(utf8_[b].data(), bytes.data(), utf8Length_[b]);
    }
  }
  // Every byte sequence that decodes to a character encodes back to one that decodes to it.
  for (int b = 0; b < 256; ++b) {
    // Nothing is overwritten here, so mappings from ICU and the corrections take precedence. For
    // the built-in tables this loop is the only source of reverse mappings, and if two bytes
    // decode to one character the lower byte is kept.
    if (lead_[b]) {
      for (int t = 0; t < 256; ++t) {
        char16_t c = (*pairs_[b])[t];
        // Neither marker is a character; entering them would make U+FFFD encode to some arbitrary
        // undecodable pair.
        if (c != kInvalidTrail && c != kReplacement) {
          SetEncode(c, static_cast<uint16_t>((b << 8) | t), false);
        }
      }
    } else if (single_[b] != kReplacement) {
      SetEncode(single_[b], static_cast<uint16_t>(b), false);
    }
  }
}

CodePageConverter::~CodePageConverter() = default;

// Makes `b` a single byte. The lead flag and the pair row are cleared together because Decode
// dereferences the row whenever the flag is set.
void CodePageConverter::SetDecode(uint8_t b, char16_t c) {
  single_[b] = c;
  lead_[b] = false;
  pairs_[b].reset();
}

void CodePageConverter::SetEncode(char16_t c, uint16_t bytes, bool overwrite) {
  // The table has two levels, and a page of 256 slots is allocated only when a character in it is
  // mapped. U+0105 goes to page 0x01, slot 0x05. A slot holds one byte as a value below 0x100, or
  // a pair with its lead byte in the high half.
  auto& page = encode_[c >> 8];
  if (!page) {
    page = std::make_unique<EncodePage>();
    page->fill(kUnmapped);
  }
  uint16_t& slot = (*page)[c & 0xFF];
  if (overwrite || slot == kUnmapped) slot = bytes;
}

// letters: bytes 0x80-0xAF; the rest of the upper half is the shared DOS graphics.
void CodePageConverter::BuildFromTable(const char16_t* letters) {
  for (int b = 0; b < 0x80; ++b) single_[b] = static_cast<char16_t>(b);
  // Byte 0x86 reads letters[6], which is U+0105 for Mazovia.
  for (int b = 0x80; b < 0xB0; ++b) single_[b] = letters[b - 0x80];
  for (int b = 0xB0; b < 0x100; ++b) single_[b] = kDosGraphics[b - 0xB0];
  maxCharSize_ = 1;
}

void CodePageConverter::BuildFromICU() {
  IcuConverter icu;
  if (!OpenIcu(codePage_, icu)) RaiseUnsupported(codePage_);
  UConverter* cnv = icu.cnv;
  UErrorCode err = U_ZERO_ERROR;
  // Only stateless single- and double-byte converters fit the tables below.
  UConverterType type = ucnv_getType(cnv);
  bool tableType = type == UCNV_SBCS || type == UCNV_DBCS || type == UCNV_MBCS ||
                   type == UCNV_LATIN_1 || type == UCNV_US_ASCII;
  // Each reverse slot has 16 bits, so longer sequences cannot be stored. Stateful encodings are
  // refused because a byte's meaning would depend on what came before it.
  if (!tableType || ucnv_getMaxCharSize(cnv) > 2) RaiseUnsupported(codePage_);
  // Allows one-way mappings too, in line with the round-trip and fallback set enumerated below.
  ucnv_setFallback(cnv, true);
  ucnv_setToUCallBack(cnv, ToUnicodeReplace, nullptr, nullptr, nullptr, &err);
  // With the stop callback an unmappable character is an error. A substitution byte would
  // otherwise be stored below as if it were a real mapping.
  ucnv_setFromUCallBack(cnv, UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &err);
  // One check covers both calls, since ICU functions do nothing when the error code already holds
  // a failure.
  if (U_FAILURE(err)) {
    throw EEncodingError(
        Format("Code page %d: converter setup failed (%s)", {codePage_, u_errorName(err)}));
  }

  // Single bytes; a byte that leaves the converter waiting for more is a lead byte.
  maxCharSize_ = 1;
  for (int b = 0; b < 256; ++b) {
    char in = static_cast<char>(b);
    const char* src = &in;
    UChar buf[4];
    UChar* dst = buf;
    err = U_ZERO_ERROR;
    // A preceding lead byte would still be pending in the converter and would pair up with this
    // byte.
    ucnv_resetToUnicode(cnv);
    // Flush is false so that a lone lead byte stays pending, with no output and no error, which is
    // what the test below recognises.
    ucnv_toUnicode(cnv, &dst, buf + 4, &src, &in + 1, nullptr, false, &err);
    size_t n = static_cast<size_t>(dst - buf);
    if (U_SUCCESS(err) && n == 0 && ucnv_getMaxCharSize(cnv) == 2) {
      lead_[b] = true;
      maxCharSize_ = 2;
    } else {
      // A byte that yields several units or a surrogate cannot be held in one entry and counts as
      // undecodable.
      single_[b] = (U_SUCCESS(err) && n == 1 && !IsSurrogate(buf[0])) ? buf[0] : kReplacement;
    }
  }

  // Byte pairs behind every lead byte.
  for (int b = 0; b < 256; ++b) {
    if (!lead_[b]) continue;
    pairs_[b] = std::make_unique<PairRow>();
    PairRow& row = *pairs_[b];
    for (int t = 0; t < 256; ++t) {
      char in[2] = {static_cast<char>(b), static_cast<char>(t)};
      UChar buf[8];
      err = U_ZERO_ERROR;
      ucnv_resetToUnicode(cnv);
      int32_t n = ucnv_toUChars(cnv, buf, 8, in, 2, &err);
      if (U_FAILURE(err) || n < 1) {
        row[t] = kReplacement;
      } else if (n == 1) {
        row[t] = IsSurrogate(buf[0]) ? kReplacement : buf[0];
      } else if (buf[0] == kReplacement) {
        // Two units beginning with U+FFFD mean that ICU rejected the lead byte and decoded the
        // trail separately. The marker makes Decode consume one byte instead of two, so the trail
        // is not lost.
        row[t] = kInvalidTrail;  // the lead byte alone was rejected; the trail stands alone
      } else {
        row[t] = kReplacement;  // a pair mapped to more than one unit is not kept
      }
    }
  }

  // Characters to bytes: every round-trip and fallback mapping ICU knows in the BMP.
  USet* set = uset_openEmpty();
  err = U_ZERO_ERROR;
  // If this fails, the set is skipped and the constructor still derives the reverse mappings from
  // the decode tables.
  ucnv_getUnicodeSet(cnv, set, UCNV_ROUNDTRIP_AND_FALLBACK_SET, &err);
  if (U_SUCCESS(err)) {
    int32_t items = uset_getItemCount(set);
    for (int32_t i = 0; i < items; ++i) {
      UChar32 start, end;
      UErrorCode itemErr = U_ZERO_ERROR;
      if (uset_getItem(set, i, &start, &end, nullptr, 0, &itemErr) != 0) continue;  // strings
      // A range may run past the BMP; only its part up to U+FFFF is used.
      for (UChar32 cp = start; cp <= end && cp <= 0xFFFF; ++cp) {
        if (IsSurrogate(static_cast<char32_t>(cp))) continue;
        UChar u = static_cast<UChar>(cp);
        char out[4];
        UErrorCode convErr = U_ZERO_ERROR;
        ucnv_resetFromUnicode(cnv);
        int32_t len = ucnv_fromUChars(cnv, out, 4, &u, 1, &convErr);
        if (U_FAILURE(convErr) || len < 1 || len > 2) continue;
        uint16_t bytes = static_cast<uint8_t>(out[0]);
        // Output bytes 81 91 are packed as 0x8191.
        if (len == 2) bytes = static_cast<uint16_t>((bytes << 8) | static_cast<uint8_t>(out[1]));
        SetEncode(static_cast<char16_t>(cp), bytes, false);
      }
    }
  }
  uset_close(set);
}

// Where ICU's tables (from IBM's definitions) differ from the Windows code pages of the same
// number, the Windows mapping wins: files were written by Windows programs.
void CodePageConverter::PatchWindowsDifferences() {
  // Corrects both directions, overwriting what ICU gave for `c`. The character that `b` decoded to
  // before keeps its own reverse slot, so it can still be written as `b`.
  auto patch = [this](uint8_t b, char16_t c) {
    SetDecode(b, c);
    SetEncode(c, b, true);
  };
  // IBM's DOS tables rotate three control codes (0x1A, 0x1C, 0x7F); Windows maps them to
  // themselves.
  if (single_[0x1A] == 0x1C && single_[0x1C] == 0x7F && single_[0x7F] == 0x1A) {
    patch(0x1A, 0x1A);
    patch(0x1C, 0x1C);
    patch(0x7F, 0x7F);
  }
  switch (codePage_) {
    case 437:
    case 860:
    case 861:
    case 863:
    case 865:
      patch(0xE6, 0x00B5);  // MICRO SIGN, where IBM has GREEK SMALL LETTER MU
      break;
    case 852:
      patch(0xAA, 0x00AC);  // NOT SIGN
      break;
    case 932:
      // These five are forced to be single bytes, even if ICU took one for a lead byte.
      patch(0x80, 0x0080);
      patch(0xA0, 0xF8F0);
      patch(0xFD, 0xF8F1);
      patch(0xFE, 0xF8F2);
      patch(0xFF, 0xF8F3);
      // Best-fit forms the platform writes for three Latin-1 signs.
      SetEncode(0x00A2, 0x8191, false);
      // Only encoding changes, and only where ICU had no mapping: U+00A3 is written as 81 92 but
      // reads back as whatever that pair decodes to.
      SetEncode(0x00A3, 0x8192, false);
      SetEncode(0x00AC, 0x81CA, false);
      break;
    default:
      break;
  }
}

uint16_t CodePageConverter::EncodeCodePoint(char32_t cp) const {
  // Characters outside the BMP and lone surrogates have no slot in the table, and the check also
  // keeps the page index below 0x100.
  if (cp > 0xFFFF || IsSurrogate(cp)) return DefaultChar;
  const auto& page = encode_[cp >> 8];
  if (!page) return DefaultChar;
  uint16_t v = (*page)[cp & 0xFF];
  return v == kUnmapped ? DefaultChar : v;
}

template <class Sink>
void CodePageConverter::Decode(std::span<const uint8_t> bytes, Sink&& sink) const {
  // Calls the sink once per decoded unit. Each round consumes one or two bytes, so malformed input
  // cannot stall the loop.
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    uint8_t b = bytes[i];
    if (!lead_[b]) {
      sink(single_[b]);
      ++i;
      continue;
    }
    if (i + 1 >= n) {  // a lead byte cut off at the end
      sink(kReplacement);
      ++i;
      continue;
    }
    char16_t c = (*pairs_[b])[bytes[i + 1]];
    if (c == kInvalidTrail) {
      // Only the lead byte is replaced; the next round decodes the trail as a byte of its own.
      sink(kReplacement);
      ++i;
      continue;
    }
    sink(c);
    i += 2;
  }
}

void CodePageConverter::AppendUTF16(std::span<const uint8_t> bytes, std::u16string& out) const {
  // Each byte yields at most one UTF-16 unit, so this is an upper bound.
  out.reserve(out.size() + bytes.size());
  Decode(bytes, [&out](char16_t c) { out += c; });
}

void CodePageConverter::AppendUTF8(std::span<const uint8_t> bytes, std::string& out) const {
  if (utf8Table_) {
    // Sized exactly first, so that short text stays in the string's own buffer.
    size_t length = 0;
    for (const uint8_t b : bytes) length += utf8Length_[b];
    const size_t start = out.size();
    out.resize(start + length);
    char* p = out.data() + start;
    // Every byte has a length of at least 1, so equal totals mean that each byte became exactly
    // one and copying the first is enough. Mazovia bytes 41 86 total 3 rather than 2 and take the
    // loop below, giving 41 C4 85.
    if (length == bytes.size()) {
      for (const uint8_t b : bytes) *p++ = utf8_[b][0];
      return;
    }
    for (const uint8_t b : bytes) {
      const uint8_t n = utf8Length_[b];
      for (uint8_t i = 0; i < n; ++i) p[i] = utf8_[b][i];
      p += n;
    }
    return;
  }
  // Only a first guess here: one unit can need three UTF-8 bytes, and the string then grows.
  out.reserve(out.size() + bytes.size());
  Decode(bytes, [&out](char16_t c) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      ::travo::AppendUTF8(out, c);
    }
  });
}

std::u16string CodePageConverter::ToUTF16(std::span<const uint8_t> bytes) const {
  std::u16string out;
  AppendUTF16(bytes, out);
  return out;
}

std::string CodePageConverter::ToUTF8(std::span<const uint8_t> bytes) const {
  std::string out;
  AppendUTF8(bytes, out);
  return out;
}

namespace {
// Reads one code point of UTF-16 text at `pos`; a lone surrogate reads as itself (unmappable).
char32_t NextUTF16(std::u16string_view text, size_t& pos) {
  // `pos` must be inside the text, and it advances by one or two units. D83D DE00 gives 0x10000 +
  // (0x3D << 10) + 0x200 = 0x1F600.
  char32_t u = text[pos++];
  if (u >= 0xD800 && u <= 0xDBFF && pos < text.size() && text[pos] >= 0xDC00 &&
      text[pos] <= 0xDFFF) {
    u = 0x10000 + ((u - 0xD800) << 10) + (text[pos] - 0xDC00);
    ++pos;
  }
  return u;
}

void PutBytes(uint16_t v, TBytes& out) {
  // 0x8191 is written as 81 91, while a value below 0x100 is a single byte. ByteCount and both
  // EncodeInto methods use the same limit, so their sizes agree with this one.
  if (v >= 0x100) out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
}  // namespace

void CodePageConverter::AppendBytes(std::u16string_view text, TBytes& out) const {
  out.reserve(out.size() + text.size());
  size_t pos = 0;
  while (pos < text.size()) PutBytes(EncodeCodePoint(NextUTF16(text, pos)), out);
}

void CodePageConverter::AppendBytes(std::string_view utf8, TBytes& out) const {
  out.reserve(out.size() + utf8.size());
  size_t pos = 0;
  while (pos < utf8.size()) {
    uint8_t b = static_cast<uint8_t>(utf8[pos]);
    char32_t cp = b;
    // ASCII skips the UTF-8 decoder but still goes through the reverse table, because the code
    // page decides which byte it becomes.
    if (b < 0x80) {
      ++pos;
    } else {
      cp = NextUTF8(utf8, pos);
    }
    PutBytes(EncodeCodePoint(cp), out);
  }
}

TBytes CodePageConverter::FromUTF16(std::u16string_view text) const {
  TBytes out;
  AppendBytes(text, out);
  return out;
}

TBytes CodePageConverter::FromUTF8(std::string_view utf8) const {
  TBytes out;
  AppendBytes(utf8, out);
  return out;
}

size_t CodePageConverter::ByteCount(std::u16string_view text) const {
  // No table lookup is needed when each code point takes one byte. A surrogate pair counts once,
  // as it is encoded as one default character.
  if (IsSingleByte()) {
    size_t count = 0, pos = 0;
    while (pos < text.size()) {
      NextUTF16(text, pos);
      ++count;
    }
    return count;
  }
  size_t count = 0, pos = 0;
  while (pos < text.size()) count += EncodeCodePoint(NextUTF16(text, pos)) >= 0x100 ? 2 : 1;
  return count;
}

size_t CodePageConverter::EncodeInto(std::u16string_view text, uint8_t* dest, size_t capacity,
                                     size_t* unitsRead) const {
  size_t written = 0, pos = 0;
  while (pos < text.size()) {
    // `pos` moves only after the character has been written, so a character that does not fit is
    // not reported as read.
    size_t next = pos;
    uint16_t v = EncodeCodePoint(NextUTF16(text, next));
    size_t size = v >= 0x100 ? 2 : 1;
    // Stops before a character that does not fit, never writing half a pair. With capacity 3 and
    // two double-byte characters, the result is 2 bytes and 1 unit read.
    if (written + size > capacity) break;
    if (size == 2) dest[written++] = static_cast<uint8_t>(v >> 8);
    dest[written++] = static_cast<uint8_t>(v);
    pos = next;
  }
  if (unitsRead) *unitsRead = pos;
  return written;
}

size_t CodePageConverter::EncodeInto(std::string_view utf8, uint8_t* dest,
                                     size_t capacity) const {
  size_t written = 0, pos = 0;
  while (pos < utf8.size()) {
    size_t next = pos;
    uint16_t v = EncodeCodePoint(NextUTF8(utf8, next));
    size_t size = v >= 0x100 ? 2 : 1;
    // Truncates like the UTF-16 overload, but the caller is not told how much text was consumed.
    if (written + size > capacity) break;
    if (size == 2) dest[written++] = static_cast<uint8_t>(v >> 8);
    dest[written++] = static_cast<uint8_t>(v);
    pos = next;
  }
  return written;
}

size_t CodePageConverter::CutLength(std::span<const uint8_t> bytes, size_t maxBytes) const {
  if (maxBytes >= bytes.size()) return bytes.size();
  if (IsSingleByte()) return maxBytes;
  // The scan must start at the beginning, because a byte's value alone does not tell whether it is
  // a lead or a trail. For 81 91 81 92 in code page 932 and maxBytes 3, the second pair would end
  // at 4, so the cut is at 2.
  size_t i = 0;
  while (i < bytes.size()) {
    uint8_t b = bytes[i];
    size_t step = 1;
    // The same pairing rule as in Decode, so a cut never splits what Decode reads as one
    // character.
    if (lead_[b] && i + 1 < bytes.size() && (*pairs_[b])[bytes[i + 1]] != kInvalidTrail) {
      step = 2;
    }
    if (i + step > maxBytes) break;
    i += step;
  }
  return i;
}

namespace {
// Entries are never removed and converters are held by pointer, so the addresses handed out stay
// valid as the map grows. Failed numbers are remembered to avoid asking ICU again.
struct CodePageCache {
  std::mutex lock;
  std::map<uint32_t, std::unique_ptr<CodePageConverter>> converters;
  std::set<uint32_t> unsupported;
};

CodePageCache& Cache() {
  static CodePageCache cache;
  return cache;
}
}  // namespace

const CodePageConverter* FindCodePage(uint32_t codePage) {
  CodePageCache& cache = Cache();
  // Held during construction too, so threads asking for the same new page do not build it twice,
  // though requests for other pages wait as well.
  std::lock_guard<std::mutex> guard(cache.lock);
  auto it = cache.converters.find(codePage);
  if (it != cache.converters.end()) return it->second.get();
  if (cache.unsupported.count(codePage)) return nullptr;
  try {
    auto converter = std::make_unique<CodePageConverter>(codePage);
    const CodePageConverter* result = converter.get();
    cache.converters.emplace(codePage, std::move(converter));
    return result;
  } catch (const EEncodingError&) {
    // Only an encoding error marks the page as unsupported; other exceptions pass through and a
    // later call tries again.
    cache.unsupported.insert(codePage);
    return nullptr;
  }
}

const CodePageConverter& GetCodePage(uint32_t codePage) {
  const CodePageConverter* converter = FindCodePage(codePage);
  if (!converter) RaiseUnsupported(codePage);
  return *converter;
}

std::string UTF8WithCodePageFallback(std::span<const uint8_t> bytes, uint32_t fallbackCodePage) {
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  size_t valid = ValidUTF8PrefixLength(text);
  // Text that is valid UTF-8 throughout, including empty text, is returned unchanged and no code
  // page is looked up.
  if (valid == text.size()) return std::string(text);
  const CodePageConverter* fallback = FindCodePage(fallbackCodePage);
  // Ill-formed runs are converted piece by piece, which could separate a lead byte from its trail,
  // so a multi-byte fallback is replaced by the system page. GetCodePage raises if that one is
  // unavailable.
  if (!fallback || !fallback->IsSingleByte()) fallback = &GetCodePage(SystemAnsiCodePage);
  std::string out(text.substr(0, valid));
  size_t pos = valid;
  while (pos < text.size()) {
    size_t start = pos;
    char32_t cp = NextUTF8(text, pos);
    // NextUTF8 returns U+FFFD for bad input, but the text may also contain a genuine U+FFFD,
    // recognised by its three bytes EF BF BD and kept. With fallback 1252, an ill-formed run of
    // the single byte E9 becomes U+00E9, written as C3 A9.
    if (cp == 0xFFFD && !(pos - start == 3 && text.compare(start, 3, "\xEF\xBF\xBD") == 0)) {
      // An ill-formed run: each of its bytes through the single-byte code page.
      fallback->AppendUTF8(bytes.subspan(start, pos - start), out);
    } else {
      ::travo::AppendUTF8(out, cp);
    }
  }
  return out;
}

}  // namespace travo

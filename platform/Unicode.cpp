#include "platform/Unicode.h"

#include <cstdint>
#include <cstring>

namespace travo {

namespace {
constexpr char32_t kReplacement = 0xFFFD;

// Length of the well-formed sequence starting at `pos` (1..4), or 0 when ill-formed; on 0,
// `badLength` is the maximal subpart to skip (at least 1), as Unicode's "best practice" says.
int SequenceLength(std::string_view s, size_t pos, char32_t& cp, size_t& badLength) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  uint8_t b0 = byte(pos);
  badLength = 1;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  int need;
  uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  for (int k = 1; k <= need; ++k) {
    if (pos + k >= s.size()) {
      badLength = k;
      return 0;
    }
    uint8_t b = byte(pos + k);
    uint8_t low = k == 1 ? lo : 0x80, high = k == 1 ? hi : 0xBF;
    if (b < low || b > high) {
      badLength = k;
      return 0;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  return need + 1;
}
}  // namespace

char32_t NextUTF8(std::string_view text, size_t& pos) {
  char32_t cp;
  size_t bad;
  int n = SequenceLength(text, pos, cp, bad);
  if (n == 0) {
    pos += bad;
    return kReplacement;
  }
  pos += n;
  return cp;
}

void AppendUTF8(std::string& out, char32_t cp) {
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = kReplacement;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string UTF16ToUTF8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size() * 3 / 2 + 1);
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t u = text[i];
    if (u < 0x80) {
      out += static_cast<char>(u);
      continue;
    }
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      u = 0x10000 + ((u - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    }
    AppendUTF8(out, u);  // a lone surrogate becomes U+FFFD there
  }
  return out;
}

std::u16string UTF8ToUTF16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    uint8_t b = static_cast<uint8_t>(text[pos]);
    if (b < 0x80) {
      out += static_cast<char16_t>(b);
      ++pos;
      continue;
    }
    char32_t cp = NextUTF8(text, pos);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

size_t ValidUTF8PrefixLength(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    // ASCII eight bytes at a time.
    uint64_t word;
    if (pos + 8 <= text.size() &&
        (std::memcpy(&word, text.data() + pos, sizeof word), (word & 0x8080808080808080ull) == 0)) {
      pos += 8;
      continue;
    }
    if (static_cast<uint8_t>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    char32_t cp;
    size_t bad;
    int n = SequenceLength(text, pos, cp, bad);
    if (n == 0) return pos;
    pos += n;
  }
  return pos;
}

bool IsValidUTF8(std::string_view text) { return ValidUTF8PrefixLength(text) == text.size(); }

std::string SanitizeUTF8(std::string_view text) {
  size_t valid = ValidUTF8PrefixLength(text);
  if (valid == text.size()) return std::string(text);
  std::string out(text.substr(0, valid));
  size_t pos = valid;
  while (pos < text.size()) AppendUTF8(out, NextUTF8(text, pos));
  return out;
}

size_t UTF8CutLength(std::string_view text, size_t maxBytes) {
  if (maxBytes >= text.size()) return text.size();
  size_t cut = maxBytes;
  // Step back over continuation bytes to the start of the character the cut falls in.
  size_t back = 0;
  while (cut > 0 && back < 4 && (static_cast<uint8_t>(text[cut]) & 0xC0) == 0x80) {
    --cut;
    ++back;
  }
  if (back == 0) return maxBytes;  // the cut falls on a character boundary
  // Cut before the character only when maxBytes falls inside it. A character that ends at or
  // before maxBytes is followed by stray continuation bytes, and ill-formed bytes are kept as
  // they stand: both cut at maxBytes.
  char32_t cp;
  size_t bad;
  int n = SequenceLength(text, cut, cp, bad);
  if (n == 0 || cut + static_cast<size_t>(n) <= maxBytes) return maxBytes;
  return cut;
}

size_t UTF16CutLength(std::u16string_view text, size_t maxUnits) {
  if (maxUnits >= text.size()) return text.size();
  if (maxUnits > 0 && text[maxUnits - 1] >= 0xD800 && text[maxUnits - 1] <= 0xDBFF &&
      text[maxUnits] >= 0xDC00 && text[maxUnits] <= 0xDFFF)
    return maxUnits - 1;
  return maxUnits;
}

size_t UTF8CharCount(std::string_view text) {
  size_t count = 0, pos = 0;
  while (pos < text.size()) {
    if (static_cast<uint8_t>(text[pos]) < 0x80)
      ++pos;
    else
      NextUTF8(text, pos);
    ++count;
  }
  return count;
}

}  // namespace travo

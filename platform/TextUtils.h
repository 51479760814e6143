// Byte-level text helpers every layer uses: trimming what pads a value or a name, and comparing
// names without regard to ASCII case. They look at single bytes, so UTF-8 sequences and code-page
// bytes above 127 are never trimmed and compare only to themselves.
#pragma once

#include <cstddef>
#include <string_view>

namespace travo {

// Blanks, tabs, line ends, NUL and the other control characters: codes 0 to 32.
inline constexpr bool IsBlankByte(char c) noexcept { return static_cast<unsigned char>(c) <= ' '; }

// The text without codes 0 to 32 at either end; a view into the argument.
inline constexpr std::string_view TrimBlanks(std::string_view s) noexcept {
  size_t b = 0, e = s.size();
  while (b < e && IsBlankByte(s[b])) ++b;
  while (e > b && IsBlankByte(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// The text without codes 0 to 32 at its end (a field's padding); a view into the argument.
inline constexpr std::string_view TrimRightBlanks(std::string_view s) noexcept {
  size_t e = s.size();
  while (e > 0 && IsBlankByte(s[e - 1])) --e;
  return s.substr(0, e);
}

// The text without spaces and tabs at either end; other control characters stay, for texts where
// they mean something.
inline constexpr std::string_view TrimSpacesAndTabs(std::string_view s) noexcept {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return s.substr(b, e - b);
}

inline constexpr char AsciiUpperChar(char c) noexcept {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// Equal after upper-casing 'a'..'z'; every other byte must match exactly.
inline constexpr bool SameTextAscii(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (AsciiUpperChar(a[i]) != AsciiUpperChar(b[i])) return false;
  return true;
}

}  // namespace travo

// Text helpers the data-access framework's units share.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace travo {

inline bool IsTrimChar(char ch) { return static_cast<unsigned char>(ch) <= ' '; }

inline bool IsBlankText(std::string_view s) {
  return std::all_of(s.begin(), s.end(), IsTrimChar);
}

inline std::string TrimText(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && IsTrimChar(s[b])) ++b;
  while (e > b && IsTrimChar(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

}  // namespace travo

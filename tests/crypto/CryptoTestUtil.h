// Hex helpers for the crypto tests: vectors are typed as the standards print them.
#pragma once

#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/Types.h"

namespace travo::testing {

// Hex digits to bytes; blanks between digits are ignored.
inline TBytes Hex(std::string_view text) {
  TBytes out;
  int hi = -1;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    const int v =
        std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10);
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

inline std::string ToHex(const uint8_t* data, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < size; ++i) {
    s += kDigits[data[i] >> 4];
    s += kDigits[data[i] & 15];
  }
  return s;
}
inline std::string ToHex(const TBytes& b) {
  return ToHex(b.data(), b.size());
}

inline TBytes Bytes(std::string_view text) {
  return TBytes(text.begin(), text.end());
}

}  // namespace travo::testing

// Printf-style message formatting in the runtime's manner: "%" [index ":"] ["-"] [width]
// ["." precision] type, with the types d, u, x, e, f, g, n, m, s, p and "%%".
// Messages of every unit are filled through it, so a message table holds the texts as written.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace travo {

class FormatArg {
 public:
  enum Kind : uint8_t { kInt, kUInt, kFloat, kText, kPointer };

  FormatArg(int v) : kind_(kInt), int_(v) {}
  FormatArg(long v) : kind_(kInt), int_(v) {}
  FormatArg(long long v) : kind_(kInt), int_(v) {}
  FormatArg(unsigned v) : kind_(kUInt), uint_(v) {}
  FormatArg(unsigned long v) : kind_(kUInt), uint_(v) {}
  FormatArg(unsigned long long v) : kind_(kUInt), uint_(v) {}
  FormatArg(short v) : kind_(kInt), int_(v) {}
  FormatArg(unsigned short v) : kind_(kUInt), uint_(v) {}
  FormatArg(signed char v) : kind_(kInt), int_(v) {}
  FormatArg(unsigned char v) : kind_(kUInt), uint_(v) {}
  FormatArg(char v) : kind_(kText), ownsChar_(v) { text_ = std::string_view(&ownsChar_, 1); }
  FormatArg(double v) : kind_(kFloat), float_(v) {}
  FormatArg(float v) : kind_(kFloat), float_(v) {}
  FormatArg(long double v) : kind_(kFloat), float_(static_cast<double>(v)) {}
  FormatArg(const char* v) : kind_(kText), text_(v ? v : "") {}
  FormatArg(const std::string& v) : kind_(kText), text_(v) {}
  FormatArg(std::string_view v) : kind_(kText), text_(v) {}
  FormatArg(const void* v) : kind_(kPointer), uint_(reinterpret_cast<uintptr_t>(v)) {}
  FormatArg(bool) = delete;  // the runtime has no Boolean format type

  FormatArg(const FormatArg& other) { *this = other; }
  FormatArg& operator=(const FormatArg& other) {
    kind_ = other.kind_;
    int_ = other.int_;
    uint_ = other.uint_;
    float_ = other.float_;
    ownsChar_ = other.ownsChar_;
    text_ = (other.text_.data() == &other.ownsChar_) ? std::string_view(&ownsChar_, 1) : other.text_;
    return *this;
  }

  Kind kind() const { return kind_; }
  int64_t AsInt() const { return int_; }
  uint64_t AsUInt() const { return uint_; }
  double AsFloat() const { return float_; }
  std::string_view AsText() const { return text_; }

 private:
  Kind kind_;
  int64_t int_ = 0;
  uint64_t uint_ = 0;
  double float_ = 0;
  std::string_view text_;
  char ownsChar_ = 0;
};

// Fills the format with the arguments. A directive whose type does not fit its argument, or that
// names a missing argument, raises EConvertError "Format '%s' invalid or incompatible with argument".
std::string Format(std::string_view format, std::initializer_list<FormatArg> args);

// The format with no arguments ("%%" still becomes "%").
inline std::string Format(std::string_view format) { return Format(format, {}); }

}  // namespace travo

#include "platform/Format.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "platform/Exceptions.h"
#include "platform/Unicode.h"

namespace travo {

namespace {

[[noreturn]] void RaiseInvalidFormat(std::string_view format) {
  std::string message = "Format '";
  message.append(format);
  message += "' invalid or incompatible with argument";
  throw EConvertError(message);
}

// Digits of a signed or unsigned value, at least `precision` of them (zero-padded).
std::string IntegerText(bool negative, uint64_t magnitude, int precision, int base) {
  char digits[32];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, magnitude, base);
  (void)ec;
  std::string text(digits, end);
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (precision > static_cast<int>(text.size())) text.insert(0, precision - text.size(), '0');
  if (negative) text.insert(0, 1, '-');
  return text;
}

// Inserts thousands separators into the integer part of a fixed-point text.
std::string WithThousands(const std::string& fixed) {
  size_t start = (!fixed.empty() && fixed[0] == '-') ? 1 : 0;
  size_t dot = fixed.find('.');
  size_t intEnd = dot == std::string::npos ? fixed.size() : dot;
  std::string out = fixed.substr(0, start);
  size_t digits = intEnd - start;
  for (size_t i = 0; i < digits; ++i) {
    out += fixed[start + i];
    size_t remaining = digits - i - 1;
    if (remaining > 0 && remaining % 3 == 0) out += ',';
  }
  out.append(fixed, intEnd, std::string::npos);
  return out;
}

std::string FloatText(char type, double value, int precision) {
  char buffer[512];
  if (std::isnan(value)) return "NAN";
  if (std::isinf(value)) return value > 0 ? "INF" : "-INF";
  switch (type) {
    case 'e': {
      // The runtime writes at least three exponent digits: 1.00000000000000E+003.
      int digits = precision < 0 ? 15 : std::max(1, std::min(precision, 18));
      std::snprintf(buffer, sizeof buffer, "%.*E", digits - 1, value);
      std::string text(buffer);
      size_t e = text.find('E');
      std::string mantissa = text.substr(0, e);
      char sign = text[e + 1];
      std::string exponent = text.substr(e + 2);
      while (exponent.size() < 3) exponent.insert(0, 1, '0');
      return mantissa + 'E' + sign + exponent;
    }
    case 'f':
    case 'm':
    case 'n': {
      int digits = precision < 0 ? 2 : std::min(precision, 18);
      std::snprintf(buffer, sizeof buffer, "%.*f", digits, value);
      std::string text(buffer);
      if (text == "-0" || text.rfind("-0.", 0) == 0) {
        bool allZero = text.find_first_not_of("-0.") == std::string::npos;
        if (allZero) text.erase(0, 1);
      }
      return type == 'f' ? text : WithThousands(text);
    }
    default: {  // 'g': shortest general form with up to `precision` significant digits
      int digits = precision < 0 ? 15 : std::max(1, std::min(precision, 18));
      std::snprintf(buffer, sizeof buffer, "%.*G", digits, value);
      std::string text(buffer);
      size_t e = text.find('E');
      if (e != std::string::npos) {
        // The runtime writes E+NN without a leading zero padding beyond two digits.
        std::string mantissa = text.substr(0, e);
        char sign = text[e + 1];
        std::string exponent = text.substr(e + 2);
        while (exponent.size() > 2 && exponent[0] == '0') exponent.erase(0, 1);
        text = mantissa + 'E' + sign + exponent;
      }
      return text;
    }
  }
}

}  // namespace

std::string Format(std::string_view format, std::initializer_list<FormatArg> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  const FormatArg* argv = args.begin();
  const size_t argc = args.size();
  size_t next = 0;
  size_t i = 0;
  while (i < format.size()) {
    char c = format[i];
    if (c != '%') {
      out += c;
      ++i;
      continue;
    }
    ++i;
    if (i >= format.size()) RaiseInvalidFormat(format);
    if (format[i] == '%') {
      out += '%';
      ++i;
      continue;
    }
    // [index ":"] ["-"] [width] ["." precision] type; "*" takes a number from the arguments.
    auto readNumber = [&](int& value) -> bool {
      if (i < format.size() && format[i] == '*') {
        if (next >= argc || argv[next].kind() != FormatArg::kInt) RaiseInvalidFormat(format);
        // The same limit as a written number: no 64-bit value cut to int, no giant padding.
        const int64_t given = argv[next++].AsInt();
        if (given < -100000 || given > 100000) RaiseInvalidFormat(format);
        value = static_cast<int>(given);
        ++i;
        return true;
      }
      size_t start = i;
      int v = 0;
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
        v = v * 10 + (format[i] - '0');
        if (v > 100000) RaiseInvalidFormat(format);
        ++i;
      }
      if (i == start) return false;
      value = v;
      return true;
    };
    int number = -1;
    bool haveNumber = readNumber(number);
    if (haveNumber && i < format.size() && format[i] == ':') {
      next = static_cast<size_t>(number);
      ++i;
      haveNumber = false;
      number = -1;
    }
    bool left = false;
    if (!haveNumber && i < format.size() && format[i] == '-') {
      left = true;
      ++i;
    }
    int width = -1;
    if (haveNumber)
      width = number;
    else
      readNumber(width);
    int precision = -1;
    if (i < format.size() && format[i] == '.') {
      ++i;
      precision = 0;
      readNumber(precision);
    }
    if (i >= format.size()) RaiseInvalidFormat(format);
    char type = static_cast<char>(std::tolower(static_cast<unsigned char>(format[i])));
    ++i;
    if (next >= argc) RaiseInvalidFormat(format);
    const FormatArg& arg = argv[next++];
    std::string text;
    switch (type) {
      case 'd':
        if (arg.kind() == FormatArg::kInt) {
          int64_t v = arg.AsInt();
          uint64_t magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
          text = IntegerText(v < 0, magnitude, precision, 10);
        } else if (arg.kind() == FormatArg::kUInt) {
          text = IntegerText(false, arg.AsUInt(), precision, 10);
        } else {
          RaiseInvalidFormat(format);
        }
        break;
      case 'u':
        if (arg.kind() == FormatArg::kInt) {
          // The runtime shows the 32-bit pattern of a negative Integer.
          int64_t v = arg.AsInt();
          uint64_t bits = v < 0 && v >= INT32_MIN ? static_cast<uint32_t>(v) : static_cast<uint64_t>(v);
          text = IntegerText(false, bits, precision, 10);
        } else if (arg.kind() == FormatArg::kUInt) {
          text = IntegerText(false, arg.AsUInt(), precision, 10);
        } else {
          RaiseInvalidFormat(format);
        }
        break;
      case 'x':
        if (arg.kind() == FormatArg::kInt) {
          int64_t v = arg.AsInt();
          uint64_t bits = v < 0 && v >= INT32_MIN ? static_cast<uint32_t>(v) : static_cast<uint64_t>(v);
          text = IntegerText(false, bits, precision, 16);
        } else if (arg.kind() == FormatArg::kUInt) {
          text = IntegerText(false, arg.AsUInt(), precision, 16);
        } else {
          RaiseInvalidFormat(format);
        }
        break;
      case 'e':
      case 'f':
      case 'g':
      case 'n':
      case 'm':
        if (arg.kind() != FormatArg::kFloat) RaiseInvalidFormat(format);
        text = FloatText(type, arg.AsFloat(), precision);
        break;
      case 's':
        if (arg.kind() != FormatArg::kText) RaiseInvalidFormat(format);
        text = arg.AsText();
        // Precision counts characters: a cut never splits a UTF-8 sequence.
        if (precision >= 0 && static_cast<size_t>(precision) < text.size()) {
          size_t pos = 0;
          for (int n = 0; n < precision && pos < text.size(); ++n) NextUTF8(text, pos);
          text.resize(pos);
        }
        break;
      case 'p':
        if (arg.kind() != FormatArg::kPointer) RaiseInvalidFormat(format);
        text = IntegerText(false, arg.AsUInt(), 16, 16);
        break;
      default:
        RaiseInvalidFormat(format);
    }
    // Width counts characters (every text but a %s argument is ASCII).
    const size_t length = type == 's' ? UTF8CharCount(text) : text.size();
    if (width > 0 && static_cast<size_t>(width) > length) {
      size_t pad = width - length;
      if (left)
        text.append(pad, ' ');
      else
        text.insert(0, pad, ' ');
    }
    out += text;
  }
  return out;
}

}  // namespace travo

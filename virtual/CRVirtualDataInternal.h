// Helpers the units of the virtual-table module share: the text and bytes a term's value holds,
// and the numbers text reads as.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/MemBlob.h"
#include "foundation/VirtualValues.h"
#include "platform/Unicode.h"
#include "platform/Variant.h"

namespace travo::virtual_internal {

inline bool TryParseInt64(std::string_view text, int64_t& value) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

inline bool TryParseDouble(std::string_view text, double& value) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() && std::isfinite(value);
}

// The 8-bit text of a value of ValueType 3-5.
inline std::string TextOf(const TVirtualValue& v) {
  if (v.ValueType == vtAnsiText) return v.AnsiValue;
  if (v.ValueType == vtWideText) return UTF16ToUTF8(v.WideValue);
  return v.Value.AsString();
}

inline bool IsTextKind(uint16_t kind) {
  return (kind >= dkVarChar && kind <= dkWChar) || kind == dkText || kind == dkWText ||
         kind == dkGuid;
}

inline bool IsTextType(uint8_t valueType) {
  return valueType == vtText || valueType == vtAnsiText || valueType == vtWideText;
}

// The bytes of a blob value (a TBlob by reference or a byte array).
inline std::string BytesOf(const Variant& value) {
  if (value.IsArray()) {
    auto bytes = value.Array()->Bytes();
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  if (value.IsByRef()) {
    if (auto* blob = dynamic_cast<TBlob*>(TSharedObject::FromVariant(value))) {
      std::string bytes(blob->GetSize(), '\0');
      if (!bytes.empty()) blob->Read(0, static_cast<uint32_t>(bytes.size()), bytes.data());
      return bytes;
    }
  }
  return value.AsString();
}

}  // namespace travo::virtual_internal

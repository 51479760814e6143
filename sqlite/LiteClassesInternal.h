// Helpers the SQLite client's units share: the blob a Variant carries, zone texts, blank
// trimming and busy answers.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "foundation/MemBlob.h"
#include "platform/TextUtils.h"
#include "platform/Variant.h"

namespace travo {

inline constexpr const char* SCannotConvertType = "Cannot convert type";

// The TBlob a by-reference Variant (0x4000) carries; raises for another object, nullptr for
// every other Variant.
inline TBlob* BlobOf(const Variant& value) {
  if (value.VType() != varByRef) return nullptr;
  TSharedObject* object = TSharedObject::FromVariant(value);
  auto* blob = dynamic_cast<TBlob*>(object);
  if (!blob) throw Exception(SCannotConvertType);
  return blob;
}

// "+05:30" for an offset in minutes; "" for 0.
inline std::string ZoneText(int32_t minutes, char separator = ':') {
  if (minutes == 0) return std::string();
  int32_t magnitude = std::abs(minutes);
  std::string text = minutes < 0 ? "-" : "+";
  auto two = [&text](int32_t v) {
    text += static_cast<char>('0' + v / 10 % 10);
    text += static_cast<char>('0' + v % 10);
  };
  two(magnitude / 60);
  text += separator;
  two(magnitude % 60);
  return text;
}

inline std::string Trimmed(std::string_view s) { return std::string(TrimBlanks(s)); }

// Busy and locked answers (extended forms included) are the ones worth waiting for.
inline bool IsBusyOrLocked(int rc) {
  const int primary = rc & 0xFF;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

}  // namespace travo

// Helpers shared by the source files of TDBFDBase and its dBase and Clipper classes: message
// texts and the parsing and value conversions they have in common. Only those files include it.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "dbf/DBFCodecs.h"
#include "dbf/DBFDBase.h"
#include "dbf/DBFDescriptor.h"
#include "foundation/CLRClasses.h"
#include "foundation/MemBlob.h"
#include "foundation/VirtualValues.h"
#include "platform/Format.h"
#include "platform/TextUtils.h"
#include "platform/Unicode.h"
#include "platform/Variant.h"

namespace travo::dbf_internal {

// The record count the file's header holds now, which another writer may have changed since
// the header was read; false where it cannot be read.
inline bool ReadRecordCountOnDisk(TStream& file, uint8_t (&count)[4]) {
  constexpr auto at = static_cast<int64_t>(DBFHeaderRecordCount);
  return file.Seek(at, soBeginning) == at &&
         file.Read(count, sizeof count) == static_cast<int64_t>(sizeof count);
}

// Messages.
constexpr const char* SInvalidHeaderSize = "Invalid header size (%d): %s";
constexpr const char* SInvalidRecordSize = "Invalid record size (%d): %s";
constexpr const char* SErrorReaded = "error: readed %d";
// Follows a short read's message: what was expected where.
constexpr const char* SReadExpected = " (%d bytes expected at offset %d of %s)";
constexpr const char* SWrongSize = "Field \"%s\" of type \"%s\" has a wrong size %d (%s).";
constexpr const char* SUnknownType = "Unknown type %s";
constexpr const char* SSeekError = "DBFData seek error";
constexpr const char* SWritten = "Written %d bytes instead of %d";
constexpr const char* SCannotDelete = "Cannot delete file, error \"%s\"";
constexpr const char* SDataTypeMismatch = "Data type mismatch in field %s";
constexpr const char* SFieldNotFound = "Field %s not found";
constexpr const char* SNotSupported = "Operation is not supported by the database";
constexpr const char* SNoMemoFile = "The table has no memo file for the field \"%s\" in file %s";
constexpr const char* SInvalidNumber = "Invalid number \"%s\" for the field \"%s\"";
constexpr const char* SAutoincGiven =
    "The autoincrement field \"%s\" is numbered by the table: leave it out or give NULL";
constexpr const char* SInvalidDate = "Invalid date \"%s\" for the field \"%s\"";
constexpr const char* STooManyRecords = "Too many records in the table %s";
constexpr const char* SNewTypeNotAllowed =
    "Type \"%s\" of the field \"%s\" is not allowed for a table of type %s in file %s";
constexpr const char* SDuplicateFieldName = "Duplicate field name \"%s\" (%s)";

// Messages are filled with the runtime's Format (the class has a field named Format).
inline std::string Msg(std::string_view format, std::initializer_list<FormatArg> args) {
  return travo::Format(format, args);
}

// Trimming of field bytes: blanks, control characters and zero bytes at either end.
inline bool IsTrimByte(uint8_t b) { return IsBlankByte(static_cast<char>(b)); }

inline std::string AsciiCase(std::string s, bool upper) {
  for (char& c : s) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return s;
}

// An integer text: optional sign, then digits only.
inline bool ParseInt64(std::string_view s, int64_t& value) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), value);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// A decimal number with '.' (never the locale); a finite value only.
inline bool ParseDouble(std::string_view s, double& value) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return false;
  // from_chars also accepts "inf", "nan" and hexadecimal-free forms; only digits are wanted.
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == 'e' || c == 'E' || c == '+'))
      return false;
  }
  auto r = std::from_chars(s.data(), s.data() + s.size(), value);
  return r.ec == std::errc() && r.ptr == s.data() + s.size() && std::isfinite(value);
}

// An integer, or a floating-point number without fraction, within [lo, hi].
inline bool ParseWholeNumber(std::string_view s, int64_t lo, int64_t hi, int64_t& value) {
  if (ParseInt64(s, value)) return value >= lo && value <= hi;
  double d;
  if (!ParseDouble(s, d) || d != std::trunc(d)) return false;
  if (d < static_cast<double>(lo) || d > static_cast<double>(hi)) return false;
  value = static_cast<int64_t>(d);
  return true;
}

// The Variant of a cell value, also when only the typed field was filled.
inline Variant ValueVariant(const TVirtualValue& v) {
  if (!v.Value.IsEmpty()) return v.Value;
  switch (v.ValueType) {
    case vtInteger:
      return Variant(static_cast<int64_t>(v.Int64Value));
    case vtFloat:
      return Variant(v.DoubleValue);
    case vtAnsiText:
      return Variant(v.AnsiValue);
    case vtWideText:
      return Variant(v.WideValue);
    default:
      return v.Value;
  }
}

inline bool IsTextKind(uint8_t valueType) {
  return valueType >= vtText && valueType <= vtWideText;
}

// The UTF-8 text of a text value (ValueType 3-5).
inline std::string ValueText(const TVirtualValue& v) {
  if (v.ValueType == vtAnsiText && v.Value.IsEmpty()) return v.AnsiValue;
  if (v.ValueType == vtWideText && v.Value.IsEmpty()) return UTF16ToUTF8(v.WideValue);
  return VarToStr(v.Value);
}

inline TBlob* BlobOf(const Variant& value) {
  if (value.VType() != varByRef) return nullptr;
  return dynamic_cast<TBlob*>(TSharedObject::FromVariant(value));
}

// Releases the blob a memo read left in a Variant when the scope ends.
class BlobValueGuard {
 public:
  explicit BlobValueGuard(Variant& v) : v_(v) {}
  ~BlobValueGuard() { TDBFDBase::ReleaseBlobValue(v_); }
  BlobValueGuard(const BlobValueGuard&) = delete;
  BlobValueGuard& operator=(const BlobValueGuard&) = delete;

 private:
  Variant& v_;
};

// Text of raw field bytes: the table's encoding, or UTF-8 with bytes that are not valid UTF-8
// read as code page 1252.
inline std::string DecodeText(const travo::Encoding* encoding, std::span<const uint8_t> bytes) {
  if (encoding != nullptr) return encoding->GetString(bytes);
  std::string_view s(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (IsValidUTF8(s)) return std::string(s);
  return travo::Encoding::GetEncoding(1252)->GetString(bytes);
}

}  // namespace travo::dbf_internal

// The SQLite client's classes: what a user function, a collation or the value converter needs of
// its connection, and the per-connection value converter between Variants and SQLite's storage
// classes.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/MemData.h"
#include "platform/Types.h"
#include "platform/Variant.h"

namespace travo {

class TSQLite3API;
class TSQLiteTypes;

// What the value converter, the function manager and the collation manager use of their
// connection: its entry-point table with the database handle, its text mode, its value
// converter and its result-code check. The SQLite connection implements it;
// TSQLiteHandleConnection implements it over a database handle opened by other code.
class TSQLiteConnectionLink {
 public:
  virtual ~TSQLiteConnectionLink() = default;

  virtual TSQLite3API& GetAPI() const = 0;
  // A database is open (the table holds its handle).
  virtual bool GetConnected() const;
  virtual bool GetUseUnicode() const = 0;  // pkUseUnicode
  virtual bool GetAnsiText() const = 0;    // pkAnsiText
  // Unicode text mode: pkUseUnicode set or pkAnsiText clear. Text crosses to SQLite as UTF-8.
  bool IsUnicodeTextMode() const { return GetUseUnicode() || !GetAnsiText(); }
  virtual TSQLiteTypes& GetTypes() = 0;
  // Raises ESQLiteError for a failing result code (nothing for SQLITE_OK).
  virtual void Check(int resultCode);

  // Program text as SQLite gets it. Program strings are UTF-8: Unicode mode gives well-formed
  // UTF-8 (ill-formed bytes become U+FFFD), the other mode the bytes unchanged.
  static std::string EncodeStringEx(std::string_view s, bool unicode);
  std::string EncodeString(std::string_view s) const {
    return EncodeStringEx(s, IsUnicodeTextMode());
  }
  // UTF-16 text as UTF-8 (the process's 8-bit code page is UTF-8 in both modes).
  static std::string EncodeWideStringEx(std::u16string_view w, bool unicode);
  std::string EncodeWideString(std::u16string_view w) const {
    return EncodeWideStringEx(w, IsUnicodeTextMode());
  }
};

// A connection link over a database handle that other code opened and closes: the table is the
// caller's, the value converter is owned.
class TSQLiteHandleConnection : public TSQLiteConnectionLink {
 public:
  explicit TSQLiteHandleConnection(TSQLite3API& api);
  ~TSQLiteHandleConnection() override;

  TSQLite3API& GetAPI() const override { return FAPI; }
  bool GetUseUnicode() const override { return UseUnicode; }
  bool GetAnsiText() const override { return AnsiText; }
  TSQLiteTypes& GetTypes() override;

  bool UseUnicode = false;
  bool AnsiText = false;

 private:
  TSQLite3API& FAPI;
  std::unique_ptr<TSQLiteTypes> FTypes;
};

// SQLite's storage classes.
constexpr int scInteger = 1;
constexpr int scFloat = 2;
constexpr int scText = 3;
constexpr int scBlob = 4;
constexpr int scNull = 5;

// Converts Variants (parameter values, function arguments and results, virtual-table cells) to
// what SQLite stores.
class TSQLiteTypes {
 public:
  explicit TSQLiteTypes(TSQLiteConnectionLink* connection) : FConnection(connection) {}
  virtual ~TSQLiteTypes() = default;
  TSQLiteTypes(const TSQLiteTypes&) = delete;
  TSQLiteTypes& operator=(const TSQLiteTypes&) = delete;

  // The storage class for a value of a record-buffer kind handed to SQLite as a result;
  // isDateTime tells the date and time kinds, which go as text.
  int GetStorageClass(TDataKind dataType, bool& isDateTime) const;
  // The record-buffer kind of a Variant type (0 when none).
  TDataKind VarTypeToDataType(TVarType varType) const;
  // The text SQLite stores for a date or time value: "yyyy-mm-dd", "hh:nn:ss" and
  // "yyyy-mm-dd hh:nn:ss" with `fractionDigits` digits of milliseconds when not 0, timestamps
  // with their microseconds and the offset behind a blank; other kinds their text.
  void DateTimeToText(std::string& text, const Variant& value, TDataKind dataType,
                      uint16_t fractionDigits) const;
  // The bytes of a blob value: a byte array or a TBlob's content; any other value its UTF-8
  // text. destructor is what SQLite is to be told when the bytes go to it as they are.
  void VariantToBytes(TBytes& bytes, const Variant& value,
                      sqlite3_destructor_type& destructor) const;
  // The text of a value as SQLite gets it (UTF-8); a TBlob reference gives its content.
  virtual void VariantToText(std::string& text, const Variant& value) const;

 protected:
  TSQLiteConnectionLink* FConnection;  // not owned
};

}  // namespace travo

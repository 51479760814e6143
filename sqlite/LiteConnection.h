// The SQLite client's connection: what a user function, a collation or the value converter needs
// of its connection, the per-connection value converter between Variants and SQLite's storage
// classes, the property codes and messages of the client's classes, the connection and its
// transaction.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "access/CRAccess.h"
#include "foundation/MemData.h"
#include "platform/Types.h"
#include "platform/Variant.h"

namespace travo {

class TSQLite3API;
class TSQLiteTypes;
class TSQLiteCollationManager;
class TSQLiteFunctionManager;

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
  // "yyyy-mm-dd" of a valid date given by its parts: DateTimeToText's text of that date.
  void DateToText(std::string& text, int year, int month, int day) const;
  // The bytes of a blob value: a byte array or a TBlob's content; any other value its UTF-8
  // text. destructor is what SQLite is to be told when the bytes go to it as they are.
  void VariantToBytes(TBytes& bytes, const Variant& value,
                      sqlite3_destructor_type& destructor) const;
  // The text of a value as SQLite gets it (UTF-8); a TBlob reference gives its content.
  virtual void VariantToText(std::string& text, const Variant& value) const;
  // Whether VariantToText gives a blob of 8-bit text holding `bytes` as those very bytes.
  virtual bool KeepsBlobText(std::string_view bytes) const;

 protected:
  TSQLiteConnectionLink* FConnection;  // not owned
};

// ---------------------------------------------------------------------------------------------
// The provider over SQLite

// Property codes of the SQLite client's classes.
constexpr int pkClientLibrary = 1002;
constexpr int pkFetchAsSQLText = 1003;
constexpr int pkEncryptionKey = 1004;
constexpr int pkAnsiText = 1005;
constexpr int pkEnableSharedCache = 1006;
constexpr int pkBusyTimeout = 1007;
constexpr int pkReadUncommitted = 1008;
constexpr int pkDefaultCollations = 1010;
constexpr int pkDateFormat = 1011;
constexpr int pkTimeFormat = 1012;
constexpr int pkForeignKeys = 1013;
constexpr int pkDirect = 1014;
constexpr int pkCreateDatabase = 1015;
constexpr int pkEncryptionAlgorithm = 1016;
constexpr int pkRowsPerCommit = 1017;
constexpr int pkUnixJulianDates = 1018;
constexpr int pkEnableLoadExtension = 1019;
constexpr int pkOpenMode = 1020;
constexpr int pkUnknownLengthAsString = 1022;
constexpr int pkDetectTypesFromData = 1023;
constexpr int pkLockingMode = 1025;
constexpr int pkSynchronous = 1026;
constexpr int pkJournalMode = 1027;
constexpr int pkIntegerAsBigInt = 1028;
// A record set described before it runs detects the types of its undeclared columns from the
// rows of its execution rather than from a run of its own.
constexpr int pkDetectTypesOnExecute = 1029;
// Values of expression columns, of compound statements and of tables whose columns have only an
// affinity reach the record as SQLite holds them (a variant per value: 64-bit integer, double,
// whole text, blob), never coerced to a kind chosen before the rows are seen.
constexpr int pkValuesAsStored = 1030;

// The cipher of an encrypted database; leDefault: none chosen.
enum TLiteEncryptionAlgorithm : uint8_t {
  leTripleDES = 0,
  leBlowfish = 1,
  leAES128 = 2,
  leAES192 = 3,
  leAES256 = 4,
  leCast128 = 5,
  leRC4 = 6,
  leDefault = 7
};
// The name "PRAGMA encryption=" takes for an algorithm ("TripleDES" ... "Default").
const char* LiteEncryptionAlgorithmName(uint8_t algorithm);

inline constexpr const char* SEncryptionKeyWithoutAlgorithm =
    "The EncryptionKey property must be empty when no encryption algorithm specified";
inline constexpr const char* SNoConnectionsInTransaction =
    "There are no connections in the transaction";
inline constexpr const char* SConnectionInTransactionNotActive =
    "One of the connections in the transaction is not active";
inline constexpr const char* SUnsupportedIsolationLevel = "Unsupported transaction isolation level";
inline constexpr const char* SParamsCannotBeNil = "Params cannot be nil";
inline constexpr const char* SConnectionNotDefined = "Connection is not defined";
inline constexpr const char* SEmptySQLStatement = "No SQL statement provided";
inline constexpr const char* SIncorrectParameter = "Incorrect parameter.";
inline constexpr const char* SStoredProcNotSupported = "SQLite does not support stored procedures";
inline constexpr const char* SNotRows = "SQL statement doesn't return rows";
inline constexpr const char* SUnknownFieldDataType = "The %s field has unknown data type %d";
inline constexpr const char* SRestrictionMustBeSet = "%s restriction must be set";
inline constexpr const char* SInvalidDateTimeText = "Invalid date or time value '%s' in field %s";

// The silent exception: the operation stops, and no error is reported (the error hook decided
// the failure is not one).
class EAbort : public Exception {
 public:
  EAbort() : Exception("Operation aborted") {}
};

class TSQLiteCommand;
class TSQLiteRecordSet;

// The connection: one entry-point table and the database it opened (or shares).
class TSQLiteConnection : public TCRConnection, public TSQLiteConnectionLink {
 public:
  TSQLiteConnection();
  ~TSQLiteConnection() override;

  // ---- framework contract ----
  const TCRCommandClass& GetCommandClass() const override;
  std::unique_ptr<TCRRecordSet> NewRecordSet() override;
  std::unique_ptr<TCRTransaction> NewTransaction() override;
  std::unique_ptr<TCRLoader> NewLoader() override;
  std::unique_ptr<TCRMetaData> NewMetaData() override;
  std::unique_ptr<TCRMapRules> GetMapRulesClass() override;
  void Connect(const std::string& connectString) override;
  void Disconnect() override;
  void Ping() override;
  bool CheckIsValid() override { return true; }
  void Assign(const TCRConnection& source) override;
  void AssignConnect(TCRConnection* source) override;
  std::string GetServerVersion() override;
  std::string GetServerVersionFull() override;
  std::string GetClientVersion() override;
  bool SetProp(int code, const Variant& value) override;
  bool GetProp(int code, Variant& value) override;

  // ---- connection link ----
  TSQLite3API& GetAPI() const override { return *FAPI; }
  bool GetConnected() const override { return Connected; }
  bool GetUseUnicode() const override { return UseUnicode; }
  bool GetAnsiText() const override { return AnsiText; }
  TSQLiteTypes& GetTypes() override;
  // Nothing for SQLITE_OK; otherwise GetErrorInfo and ProcessError (which raises).
  void Check(int resultCode) override;

  // ---- own operations ----
  virtual std::unique_ptr<TSQLiteTypes> NewTypes();
  virtual std::unique_ptr<TSQLiteFunctionManager> NewFunctionManager();
  // Raises ESQLiteError through the framework's error hook, or EAbort when the hook cleared the
  // failure.
  [[noreturn]] virtual void ProcessError(int errorCode, const std::string& message);
  // The error code (extended when it belongs to this failure) and SQLite's message.
  int GetErrorInfo(int code, std::string& message) const;
  TSQLiteCollationManager& GetCollationManager();
  TSQLiteFunctionManager& GetFunctionManager();
  void RegisterDefaultFunctions();
  void BreakExecution();
  void SetLimit(int id, int value);
  // The name as SQL may use it: unquoted unless it needs quotes, quoted when it is a keyword or
  // holds a dot.
  std::string QuoteNameIfNeeded(const std::string& name);
  // The flags Connect hands to sqlite3_open_v2.
  int OpenFlags() const;
  // Zero-terminated SQLite text as a program string, and as UTF-16.
  static std::string DecodeString(const char* text) { return text ? std::string(text) : ""; }
  static std::u16string DecodeWideStringEx(const char* text, bool unicode);

  // ---- settings (property codes in the comments) ----
  std::string Database;             // 24
  std::string ClientLibrary;        // 1002
  bool UseUnicode = false;          // 90
  bool AnsiText = false;            // 1005
  int32_t CharWidthFactor = 0;      // set at connect
  std::string EncryptionKey;        // 1004
  std::string DateFormat;           // 1011
  std::string TimeFormat;           // 1012
  bool UnixJulianDates = true;      // 1018
  bool EnableSharedCache = false;   // 1006
  bool EnableLoadExtension = false; // 1019
  int32_t BusyTimeout = 0;          // 1007
  bool ReadUncommitted = false;     // 1008
  bool DefaultCollations = true;    // 1010
  int64_t LastInsertId = 0;         // 35
  bool ForeignKeys = true;          // 1013
  bool Direct = true;               // 1014
  bool CreateDatabase = false;      // 1015
  uint8_t EncryptionAlgorithm = leTripleDES;  // 1016
  uint8_t OpenMode = 0;             // 1020
  uint8_t LockingMode = 0;          // 1025
  uint8_t Synchronous = 1;          // 1026
  uint8_t JournalMode = 6;          // 1027
  bool IntegerAsBigInt = false;     // 1028
  // The algorithm "PRAGMA encryption=" named for a main database that cannot hold a codec (in
  // memory): attached databases with a key take it.
  uint8_t CodecMainAlgorithm = leDefault;

 private:
  void ApplyLockingMode();
  void ApplySynchronous();
  void ApplyJournalMode();
  void ApplyBusyTimeout();
  void ApplyReadUncommitted();
  void ApplyForeignKeys();
  void ApplyDefaultCollations();
  void ApplyLoadExtension();

  std::unique_ptr<TSQLite3API> FAPI;
  std::unique_ptr<TSQLiteTypes> FTypes;
  std::unique_ptr<TSQLiteCollationManager> FCollationManager;
  std::unique_ptr<TSQLiteFunctionManager> FFunctionManager;
};

// Transactions and savepoints as SQL statements on the first connection of the list.
class TSQLiteTransaction : public TCRTransaction {
 public:
  void StartTransaction() override;
  void Commit() override;
  void Rollback() override;
  void Savepoint(const std::string& name) override;
  void ReleaseSavepoint(const std::string& name) override;
  void RollbackToSavepoint(const std::string& name) override;
  void AssignConnect(TCRTransaction* source) override;

  bool OwnBegin = true;  // this transaction issued its BEGIN
  bool OwnSavepoint = false;  // it began inside SQLite's own transaction, as a savepoint

 private:
  TCRConnection& FirstConnection() const;
};

}  // namespace travo

// The table of SQLite entry points through which the SQLite client and the virtual query engine
// make every call into the engine, bound either to the engine linked into the module (direct mode)
// or to an SQLite library loaded by name at run time; and the built-in texts of SQLite's result
// codes.
//
// Entries the bound engine lacks hold placeholders of the entry's own C signature that raise a
// clear error when called, so a missing function never becomes a call through a null pointer.
#pragma once

#include <sqlite3.h>

#include <string>

#include "platform/Exceptions.h"

namespace travo {

// The key entries: declared by sqlite3.h only in engines built with a page codec.
using TSQLite3KeyProc = int (*)(sqlite3* db, const void* key, int keyLength);
using TSQLite3KeyV2Proc = int (*)(sqlite3* db, const char* schema, const void* key, int keyLength);

// The entries in table order: X(name, pointer type). The member of each entry is named after the
// engine function it is bound to.
#define TRAVO_SQLITE3_ENTRIES(X)                                        \
  X(sqlite3_malloc, decltype(&::sqlite3_malloc))                        \
  X(sqlite3_open, decltype(&::sqlite3_open))                            \
  X(sqlite3_open16, decltype(&::sqlite3_open16))                        \
  X(sqlite3_open_v2, decltype(&::sqlite3_open_v2))                      \
  X(sqlite3_close, decltype(&::sqlite3_close))                          \
  X(sqlite3_errcode, decltype(&::sqlite3_errcode))                      \
  X(sqlite3_extended_errcode, decltype(&::sqlite3_extended_errcode))    \
  X(sqlite3_extended_result_codes, decltype(&::sqlite3_extended_result_codes)) \
  X(sqlite3_errmsg, decltype(&::sqlite3_errmsg))                        \
  X(sqlite3_last_insert_rowid, decltype(&::sqlite3_last_insert_rowid)) \
  X(sqlite3_changes, decltype(&::sqlite3_changes))                      \
  X(sqlite3_prepare_v2, decltype(&::sqlite3_prepare_v2))                \
  X(sqlite3_step, decltype(&::sqlite3_step))                            \
  X(sqlite3_reset, decltype(&::sqlite3_reset))                          \
  X(sqlite3_finalize, decltype(&::sqlite3_finalize))                    \
  X(sqlite3_column_count, decltype(&::sqlite3_column_count))            \
  X(sqlite3_column_type, decltype(&::sqlite3_column_type))              \
  X(sqlite3_column_name, decltype(&::sqlite3_column_name))              \
  X(sqlite3_column_origin_name, decltype(&::sqlite3_column_origin_name)) \
  X(sqlite3_column_table_name, decltype(&::sqlite3_column_table_name))  \
  X(sqlite3_column_database_name, decltype(&::sqlite3_column_database_name)) \
  X(sqlite3_column_decltype, decltype(&::sqlite3_column_decltype))      \
  X(sqlite3_table_column_metadata, decltype(&::sqlite3_table_column_metadata)) \
  X(sqlite3_column_blob, decltype(&::sqlite3_column_blob))              \
  X(sqlite3_column_bytes, decltype(&::sqlite3_column_bytes))            \
  X(sqlite3_column_double, decltype(&::sqlite3_column_double))          \
  X(sqlite3_column_int, decltype(&::sqlite3_column_int))                \
  X(sqlite3_column_int64, decltype(&::sqlite3_column_int64))            \
  X(sqlite3_column_text, decltype(&::sqlite3_column_text))              \
  X(sqlite3_bind_parameter_count, decltype(&::sqlite3_bind_parameter_count)) \
  X(sqlite3_bind_parameter_name, decltype(&::sqlite3_bind_parameter_name)) \
  X(sqlite3_bind_blob, decltype(&::sqlite3_bind_blob))                  \
  X(sqlite3_bind_zeroblob, decltype(&::sqlite3_bind_zeroblob))          \
  X(sqlite3_bind_double, decltype(&::sqlite3_bind_double))              \
  X(sqlite3_bind_int, decltype(&::sqlite3_bind_int))                    \
  X(sqlite3_bind_int64, decltype(&::sqlite3_bind_int64))                \
  X(sqlite3_bind_null, decltype(&::sqlite3_bind_null))                  \
  X(sqlite3_bind_text, decltype(&::sqlite3_bind_text))                  \
  X(sqlite3_result_blob, decltype(&::sqlite3_result_blob))              \
  X(sqlite3_result_double, decltype(&::sqlite3_result_double))          \
  X(sqlite3_result_error, decltype(&::sqlite3_result_error))            \
  X(sqlite3_result_error16, decltype(&::sqlite3_result_error16))        \
  X(sqlite3_result_error_toobig, decltype(&::sqlite3_result_error_toobig)) \
  X(sqlite3_result_error_nomem, decltype(&::sqlite3_result_error_nomem)) \
  X(sqlite3_result_error_code, decltype(&::sqlite3_result_error_code))  \
  X(sqlite3_result_int, decltype(&::sqlite3_result_int))                \
  X(sqlite3_result_int64, decltype(&::sqlite3_result_int64))            \
  X(sqlite3_result_null, decltype(&::sqlite3_result_null))              \
  X(sqlite3_result_text, decltype(&::sqlite3_result_text))              \
  X(sqlite3_result_text16, decltype(&::sqlite3_result_text16))          \
  X(sqlite3_result_text16le, decltype(&::sqlite3_result_text16le))      \
  X(sqlite3_result_text16be, decltype(&::sqlite3_result_text16be))      \
  X(sqlite3_result_value, decltype(&::sqlite3_result_value))            \
  X(sqlite3_result_zeroblob, decltype(&::sqlite3_result_zeroblob))      \
  X(sqlite3_value_blob, decltype(&::sqlite3_value_blob))                \
  X(sqlite3_value_bytes, decltype(&::sqlite3_value_bytes))              \
  X(sqlite3_value_bytes16, decltype(&::sqlite3_value_bytes16))          \
  X(sqlite3_value_double, decltype(&::sqlite3_value_double))            \
  X(sqlite3_value_int, decltype(&::sqlite3_value_int))                  \
  X(sqlite3_value_int64, decltype(&::sqlite3_value_int64))              \
  X(sqlite3_value_text, decltype(&::sqlite3_value_text))                \
  X(sqlite3_value_text16, decltype(&::sqlite3_value_text16))            \
  X(sqlite3_value_type, decltype(&::sqlite3_value_type))                \
  X(sqlite3_user_data, decltype(&::sqlite3_user_data))                  \
  X(sqlite3_libversion, decltype(&::sqlite3_libversion))                \
  X(sqlite3_libversion_number, decltype(&::sqlite3_libversion_number)) \
  X(sqlite3_create_collation, decltype(&::sqlite3_create_collation))    \
  X(sqlite3_create_collation16, decltype(&::sqlite3_create_collation16)) \
  X(sqlite3_create_function, decltype(&::sqlite3_create_function))      \
  X(sqlite3_create_function16, decltype(&::sqlite3_create_function16))  \
  X(sqlite3_overload_function, decltype(&::sqlite3_overload_function))  \
  X(sqlite3_create_module, decltype(&::sqlite3_create_module))          \
  X(sqlite3_create_module_v2, decltype(&::sqlite3_create_module_v2))    \
  X(sqlite3_declare_vtab, decltype(&::sqlite3_declare_vtab))            \
  X(sqlite3_vtab_config, decltype(&::sqlite3_vtab_config))              \
  X(sqlite3_vtab_collation, decltype(&::sqlite3_vtab_collation))        \
  X(sqlite3_enable_shared_cache, decltype(&::sqlite3_enable_shared_cache)) \
  X(sqlite3_enable_load_extension, decltype(&::sqlite3_enable_load_extension)) \
  X(sqlite3_busy_timeout, decltype(&::sqlite3_busy_timeout))            \
  X(sqlite3_busy_handler, decltype(&::sqlite3_busy_handler))            \
  X(sqlite3_key, TSQLite3KeyProc)                                       \
  X(sqlite3_key_v2, TSQLite3KeyV2Proc)                                  \
  X(sqlite3_rekey, TSQLite3KeyProc)                                     \
  X(sqlite3_rekey_v2, TSQLite3KeyV2Proc)                                \
  X(sqlite3_backup_init, decltype(&::sqlite3_backup_init))              \
  X(sqlite3_backup_step, decltype(&::sqlite3_backup_step))              \
  X(sqlite3_backup_finish, decltype(&::sqlite3_backup_finish))          \
  X(sqlite3_backup_remaining, decltype(&::sqlite3_backup_remaining))    \
  X(sqlite3_backup_pagecount, decltype(&::sqlite3_backup_pagecount))    \
  X(sqlite3_db_release_memory, decltype(&::sqlite3_db_release_memory)) \
  X(sqlite3_db_readonly, decltype(&::sqlite3_db_readonly))              \
  X(sqlite3_limit, decltype(&::sqlite3_limit))                          \
  X(sqlite3_uri_parameter, decltype(&::sqlite3_uri_parameter))          \
  X(sqlite3_interrupt, decltype(&::sqlite3_interrupt))                  \
  X(sqlite3_free, decltype(&::sqlite3_free))                            \
  X(sqlite3_keyword_check, decltype(&::sqlite3_keyword_check))        \
  X(sqlite3_close_v2, decltype(&::sqlite3_close_v2))                    \
  X(sqlite3_column_value, decltype(&::sqlite3_column_value))          \
  X(sqlite3_vtab_on_conflict, decltype(&::sqlite3_vtab_on_conflict))    \
  X(sqlite3_value_numeric_type, decltype(&::sqlite3_value_numeric_type)) \
  X(sqlite3_value_dup, decltype(&::sqlite3_value_dup))                  \
  X(sqlite3_value_free, decltype(&::sqlite3_value_free))                \
  X(sqlite3_vtab_nochange, decltype(&::sqlite3_vtab_nochange))          \
  X(sqlite3_value_nochange, decltype(&::sqlite3_value_nochange))

// Messages of the unit.
inline constexpr const char* SSQLiteNotLinked = "SQLite function is not linked";
inline constexpr const char* SEncryptionNotSupported =
    "SQLite DLL that you are using does not support SQLite database encryption. \r"
    "Please download a new DLL or recompile the existing one with encryption support. ";
inline constexpr const char* SDirectModeDisabled = "Direct Mode is disabled";
inline constexpr const char* SCannotLoadClientLibrary = "Cannot load client library: ";
inline constexpr const char* SUnknownError = "Unknown error";

// The library a table in library mode loads when no name is given.
inline constexpr const char* DefaultSQLiteLibraryName = "libsqlite3.so.0";

// The placeholders: one function per entry signature that raises instead of returning.
// SQLiteNotLinkedStub raises Exception(SSQLiteNotLinked), EncryptionNotSupportedStub
// Exception(SEncryptionNotSupported).
template <class F>
struct TSQLiteStub;
template <class R, class... A>
struct TSQLiteStub<R (*)(A...)> {
  [[noreturn]] static R SQLiteNotLinkedStub(A...) { throw Exception(SSQLiteNotLinked); }
  [[noreturn]] static R EncryptionNotSupportedStub(A...) {
    throw Exception(SEncryptionNotSupported);
  }
};
template <class R, class... A>
struct TSQLiteStub<R (*)(A..., ...)> {
  [[noreturn]] static R SQLiteNotLinkedStub(A..., ...) { throw Exception(SSQLiteNotLinked); }
  [[noreturn]] static R EncryptionNotSupportedStub(A..., ...) {
    throw Exception(SEncryptionNotSupported);
  }
};

// The table of entry points. Copying is by Assign only.
class TCustomSQLite3API {
 public:
  // The engine's 94 entries, then sqlite3_free and sqlite3_keyword_check for quoting names, and
  // sqlite3_close_v2 so that a handle whose statements outlive Disconnect is still released when
  // the last of them ends, and sqlite3_column_value, through which a record set reads a column
  // with one call that takes the connection's mutex; then sqlite3_vtab_on_conflict, through
  // which a virtual table's row change learns the statement's conflict clause; then
  // sqlite3_value_numeric_type, sqlite3_value_dup and sqlite3_value_free, with which a cursor
  // finds how SQLite's numeric affinity reads a value it compares itself; then
  // sqlite3_vtab_nochange and sqlite3_value_nochange, through which an UPDATE leaves the columns
  // it does not set unread.
  static constexpr int EntryCount = 104;

  // Every entry at its placeholder; no library; not direct; not loaded.
  TCustomSQLite3API();
  TCustomSQLite3API(const TCustomSQLite3API&) = delete;
  TCustomSQLite3API& operator=(const TCustomSQLite3API&) = delete;
  // Unloads when loaded.
  virtual ~TCustomSQLite3API();

  // Binds the table (direct mode: to the linked engine; library mode: to the library named by
  // LibraryName, loaded now). Nothing happens when already loaded. Raises Exception with
  // SDirectModeDisabled or SCannotLoadClientLibrary + name.
  void Load();
  // Releases the binding; nothing happens when not loaded. In library mode the library is freed
  // and every entry goes back to its placeholder, so no entry points into a freed library.
  void Unload();
  // Looks every entry up by name in the loaded library; entries not found keep their placeholder.
  void LoadEntryPoints();
  // Copies the entry pointers of source (nothing else).
  virtual void Assign(const TCustomSQLite3API& source);

  // Entries 19-21 (column origin, table and database names) are all linked.
  bool HasColumnMetadata() const;
  // sqlite3_vtab_nochange and sqlite3_value_nochange are both linked.
  bool HasUnchangedColumns() const;
  // The entry at 0-based position `index` in table order is linked (not SQLiteNotLinkedStub).
  bool IsEntryLinked(int index) const;
  // The entry at 0-based position `index` holds a placeholder of either kind.
  bool IsEntryPlaceholder(int index) const;
  // The engine function name of the entry at `index` ("sqlite3_open", ...).
  static const char* EntryName(int index);

  // The built-in text of a result code ("Unknown error" for codes without one).
  static void GetErrorText(int code, std::string& text);
  static std::string GetErrorText(int code);

  bool Loaded() const { return FLoaded; }
  void* LibraryHandle() const { return FLibraryHandle; }

  // Set before the first Load.
  std::string LibraryName;
  bool Direct = false;

#define TRAVO_SQLITE3_DECLARE_ENTRY(name, type) type name;
  TRAVO_SQLITE3_ENTRIES(TRAVO_SQLITE3_DECLARE_ENTRY)
#undef TRAVO_SQLITE3_DECLARE_ENTRY

 private:
  void ResetEntries();

  void* FLibraryHandle = nullptr;
  bool FLoaded = false;
};

// The table with the handle of the open database, which the connection sets when it opens,
// closes or shares a database.
class TSQLite3API : public TCustomSQLite3API {
 public:
  // From a TSQLite3API the database handle is copied too.
  void Assign(const TCustomSQLite3API& source) override;

  // The database's extended result code; 0 with no database or when the entry is not linked.
  void GetExtendedErrorCode(int& code) const;
  int GetExtendedErrorCode() const;
  // The database's last error message (UTF-8).
  void GetErrorMessage(std::string& text) const;
  std::string GetErrorMessage() const;

  sqlite3* DatabaseHandle = nullptr;
};

}  // namespace travo

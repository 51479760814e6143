// Shared helpers of the SQLite client tests: an entry-point table bound directly to the linked
// engine with an open in-memory database, and one-value queries.
#pragma once

#include <sqlite3.h>

#include <memory>
#include <optional>
#include <string>

#include "sqlite/LiteCallVirtual.h"
#include "sqlite/LiteClassesVirtual.h"

namespace travo::testing {

// A directly bound table with its own in-memory database; closed when the fixture ends.
class TMemoryDatabase {
 public:
  TMemoryDatabase() {
    API.Direct = true;
    API.Load();
    sqlite3* db = nullptr;
    int rc = API.sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                                 nullptr);
    if (rc != SQLITE_OK) {
      API.sqlite3_close(db);
      throw Exception("cannot open an in-memory database");
    }
    API.DatabaseHandle = db;
  }
  ~TMemoryDatabase() {
    if (API.DatabaseHandle) API.sqlite3_close(API.DatabaseHandle);
  }
  TMemoryDatabase(const TMemoryDatabase&) = delete;
  TMemoryDatabase& operator=(const TMemoryDatabase&) = delete;

  sqlite3* Db() const { return API.DatabaseHandle; }

  // Runs a statement text; returns the result code of the first failure (SQLITE_OK when none)
  // and its message in `error`.
  int Exec(const std::string& sql, std::string* error = nullptr) {
    char* message = nullptr;
    int rc = sqlite3_exec(Db(), sql.c_str(), nullptr, nullptr, &message);
    if (error) *error = message ? message : "";
    sqlite3_free(message);
    return rc;
  }

  // The first column of the first row as text with its storage class; nullopt for no row.
  // Failing statements give storage class -1 and the error message as text.
  struct TValue {
    int Type = SQLITE_NULL;
    std::string Text;
    double Double = 0;
    sqlite3_int64 Int = 0;
  };
  std::optional<TValue> Query(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(Db(), sql.c_str(), -1, &stmt, nullptr);
    if (rc != SQLITE_OK) return TValue{-1, sqlite3_errmsg(Db()), 0, 0};
    std::optional<TValue> result;
    rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
      TValue v;
      v.Type = sqlite3_column_type(stmt, 0);
      v.Double = sqlite3_column_double(stmt, 0);
      v.Int = sqlite3_column_int64(stmt, 0);
      const unsigned char* text = sqlite3_column_text(stmt, 0);
      if (text) v.Text.assign(reinterpret_cast<const char*>(text), sqlite3_column_bytes(stmt, 0));
      result = v;
    } else if (rc != SQLITE_DONE) {
      result = TValue{-1, sqlite3_errmsg(Db()), 0, 0};
    }
    sqlite3_finalize(stmt);
    return result;
  }

  TSQLite3API API;
  // The connection the function and collation managers of a test use.
  TSQLiteHandleConnection Link{API};
};

}  // namespace travo::testing

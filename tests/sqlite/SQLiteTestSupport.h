// Shared helpers of the SQLite client tests: an entry-point table bound directly to the linked
// engine with an open in-memory database, and one-value queries; connections, commands and
// record sets of the provider over SQLite.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sqlite/LiteCallVirtual.h"
#include "sqlite/LiteClassesVirtual.h"
#include "tests/access/DataRows.h"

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

inline std::unique_ptr<TSQLiteConnection> OpenMemory(
    std::function<void(TSQLiteConnection&)> setup = {}) {
  auto c = CreateConnection<TSQLiteConnection>();
  c->SetProp(pkDatabase, std::string(":memory:"));
  if (setup) setup(*c);
  c->Connect("");
  return c;
}

// A record set over a query, opened; setup runs before SetSQL.
inline std::unique_ptr<TCRRecordSet> Query(TSQLiteConnection& c, const std::string& sql,
                                           std::function<void(TCRRecordSet&)> setup = {}) {
  auto rs = c.NewRecordSet();
  rs->SetConnection(&c);
  if (setup) setup(*rs);
  rs->SetSQL(sql);
  return rs;
}

// Every row of an open record set as Variants.
inline std::vector<std::vector<Variant>> Rows(TCRRecordSet& rs) { return RowValues(rs); }

// Every row of an open record set as one line each: each value's Variant type and text.
inline std::vector<std::string> RenderedRows(TCRRecordSet& rs) {
  auto render = [](const Variant& v) {
    return v.IsNull() ? std::string("NULL|") : std::to_string(v.VType()) + ":" + v.AsString() + "|";
  };
  return RenderRows(rs, render, "");
}

inline std::vector<std::vector<Variant>> Select(TSQLiteConnection& c, const std::string& sql) {
  auto rs = Query(c, sql, [](TCRRecordSet& r) { r.SetProp(pkFetchAll, true); });
  rs->Open();
  return Rows(*rs);
}

// One value straight from SQLite on the connection's own handle (the reference answer).
inline std::string Raw(TSQLiteConnection& c, const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  sqlite3* db = c.GetAPI().DatabaseHandle;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
    return std::string("error: ") + sqlite3_errmsg(db);
  std::string out = "<none>";
  if (sqlite3_step(stmt) == SQLITE_ROW) {
    const unsigned char* t = sqlite3_column_text(stmt, 0);
    out = t ? reinterpret_cast<const char*>(t) : "NULL";
  }
  sqlite3_finalize(stmt);
  return out;
}

inline std::unique_ptr<TCRCommand> Command(TSQLiteConnection& c, const std::string& sql) {
  auto cmd = c.GetCommandClass().NewCommand();
  cmd->SetConnection(&c);
  cmd->SetSQL(sql);
  return cmd;
}

inline std::string TempDbPath(const std::string& name) {
  const std::string dir = ::testing::TempDir();
  const std::string path = dir + (dir.empty() || dir.back() == '/' ? "" : "/") + "travo_" +
                           std::to_string(::getpid()) + "_" + name + ".db";
  std::remove(path.c_str());
  return path;
}

}  // namespace travo::testing

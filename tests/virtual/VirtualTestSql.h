// Statement helpers of the virtual engine's tests: run SQL with bound parameters and render every
// result value with its storage class, so that two engines' answers compare as text.
#pragma once

#include <sqlite3.h>

#include <cstdio>
#include <string>
#include <variant>
#include <vector>

namespace travo::testing {

// A type of its own keeps bytes apart from text: a TParam holding a plain std::string is bound as
// TEXT, while the same bytes wrapped here are bound as BLOB.
struct TBlobParam {
  std::string Bytes;
};
using TParam = std::variant<std::nullptr_t, long long, double, std::string, TBlobParam>;

// Parameters are numbered from 1 in SQLite, so params[0] goes to number 1. SQLITE_TRANSIENT makes
// SQLite copy text and bytes, so params need not outlive the call. Parameters beyond the list stay
// unbound and read as NULL.
inline void BindParams(sqlite3_stmt* stmt, const std::vector<TParam>& params) {
  for (size_t i = 0; i < params.size(); ++i) {
    int n = static_cast<int>(i + 1);
    const TParam& p = params[i];
    if (std::holds_alternative<std::nullptr_t>(p)) sqlite3_bind_null(stmt, n);
    else if (auto* v = std::get_if<long long>(&p)) sqlite3_bind_int64(stmt, n, *v);
    else if (auto* d = std::get_if<double>(&p)) sqlite3_bind_double(stmt, n, *d);
    else if (auto* s = std::get_if<std::string>(&p))
      sqlite3_bind_text(stmt, n, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
    else {
      const std::string& b = std::get<TBlobParam>(p).Bytes;
      // A null data pointer would bind NULL, so an empty value goes through zeroblob and stays a
      // BLOB of length 0.
      if (b.empty()) sqlite3_bind_zeroblob(stmt, n, 0);
      else sqlite3_bind_blob(stmt, n, b.data(), static_cast<int>(b.size()), SQLITE_TRANSIENT);
    }
  }
}

// The prefix keeps equal-looking values apart: integer 1 gives "i:1", real 1.0 gives "r:1" and
// text 1 gives "t:1".
inline std::string RenderColumn(sqlite3_stmt* stmt, int c) {
  switch (sqlite3_column_type(stmt, c)) {
    case SQLITE_INTEGER: return "i:" + std::to_string(sqlite3_column_int64(stmt, c));
    case SQLITE_FLOAT: {
      char buffer[40];
      // Seventeen significant digits tell any two different doubles apart; 0.1 shows as
      // r:0.10000000000000001.
      std::snprintf(buffer, sizeof buffer, "r:%.17g", sqlite3_column_double(stmt, c));
      return buffer;
    }
    case SQLITE_TEXT:
      // The length comes from SQLite, so text with an embedded NUL is kept whole.
      return "t:" + std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, c)),
                                static_cast<size_t>(sqlite3_column_bytes(stmt, c)));
    case SQLITE_BLOB: {
      std::string out = "b:";
      const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(stmt, c));
      for (int i = 0; i < sqlite3_column_bytes(stmt, c); ++i) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%02x", p[i]);
        out += hex;
      }
      return out;
    }
    default: return "null";
  }
}

// The outcome of one statement: its rows (columns joined by '|'), or its error.
struct TResult {
  int Code = SQLITE_OK;
  std::string Error;
  std::vector<std::string> Rows;
};

// Steps a prepared statement to its end (it is reset, not finalized).
inline TResult StepAll(sqlite3* db, sqlite3_stmt* stmt) {
  TResult result;
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    std::string row;
    for (int c = 0; c < sqlite3_column_count(stmt); ++c)
      row += (c ? "|" : "") + RenderColumn(stmt, c);
    result.Rows.push_back(std::move(row));
  }
  if (rc != SQLITE_DONE) {
    result.Code = rc;
    // The message is read before the reset below, since later calls on the connection may replace
    // it. Rows gathered before the error are dropped.
    result.Error = sqlite3_errmsg(db);
    result.Rows.clear();
  }
  sqlite3_reset(stmt);
  return result;
}

// Only the first statement in sql is compiled, as no tail pointer is passed. When preparing fails,
// stmt stays null and there is nothing to finalize.
inline TResult Run(sqlite3* db, const std::string& sql, const std::vector<TParam>& params = {}) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    TResult r;
    r.Code = sqlite3_errcode(db);
    r.Error = sqlite3_errmsg(db);
    return r;
  }
  BindParams(stmt, params);
  TResult result = StepAll(db, stmt);
  sqlite3_finalize(stmt);
  return result;
}

}  // namespace travo::testing

// Virtual-table throughput: a full scan and indexed equality lookups over the memory test source
// registered as a virtual table, against the same queries on a native SQLite table holding the
// same rows (with an index on the looked-up column), in one run, printed with their ratios. Also
// counts heap allocations (operator new) per row of the full scan, whose columns are all of
// fixed size. The same full scan and lookups then run through the framework: a virtual
// connection's record set over its own copy of the source, against a native table on that
// connection, also printed against the raw module's figures.
// Usage: bench_virtual [rows] [lookups]
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <random>
#include <string>

#include "bench/BenchAllocations.h"
#include "tests/virtual/MemVirtualData.h"
#include "virtual/CRVirtualQuery.h"

namespace {

using namespace travo;
using namespace travo::testing;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void Exec(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    std::fprintf(stderr, "%s: %s\n", sql.c_str(), error ? error : "?");
    std::exit(1);
  }
}

sqlite3_stmt* Prepare(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "%s: %s\n", sql.c_str(), sqlite3_errmsg(db));
    std::exit(1);
  }
  return stmt;
}

// The key of row i: a permutation of 0 .. rows-1, so that every lookup finds one row.
int64_t KeyOf(int64_t i, int64_t rows) { return (i * 7919) % rows; }

// Full scan: sum of two fixed-size columns over every row; returns seconds per run (best of 3).
double FullScan(sqlite3* db, const char* table, double& check, double& allocationsPerRow,
                int64_t rows) {
  sqlite3_stmt* stmt = Prepare(db, std::string("SELECT sum(k), sum(f) FROM ") + table);
  double best = 1e9;
  for (int run = 0; run < 3; ++run) {
    int64_t before = travo::bench::AllocationCount();
    auto start = Clock::now();
    if (sqlite3_step(stmt) != SQLITE_ROW) std::exit(1);
    check = sqlite3_column_double(stmt, 0) + sqlite3_column_double(stmt, 1);
    sqlite3_reset(stmt);
    best = std::min(best, Seconds(start));
    allocationsPerRow = static_cast<double>(travo::bench::AllocationCount() - before) / rows;
  }
  sqlite3_finalize(stmt);
  return best;
}

// Indexed equality: `lookups` prepared lookups by random keys; returns seconds for all.
double Lookups(sqlite3* db, const char* table, int lookups, int64_t rows, int64_t& found) {
  sqlite3_stmt* stmt = Prepare(db, std::string("SELECT id, f FROM ") + table + " WHERE k = ?");
  std::mt19937_64 random(12345);
  found = 0;
  auto start = Clock::now();
  for (int i = 0; i < lookups; ++i) {
    sqlite3_bind_int64(stmt, 1, static_cast<sqlite3_int64>(random() % rows));
    while (sqlite3_step(stmt) == SQLITE_ROW) found += sqlite3_column_int64(stmt, 0) >= 0;
    sqlite3_reset(stmt);
  }
  double seconds = Seconds(start);
  sqlite3_finalize(stmt);
  return seconds;
}

// ---- through the framework ----

std::unique_ptr<TCRRecordSet> Query(TCRVirtualConnection& c, const std::string& sql) {
  auto rs = c.NewRecordSet();
  rs->SetConnection(&c);
  rs->SetProp(pkFetchAll, true);
  rs->SetSQL(sql);
  return rs;
}

// The full scan's sum through a record set: open, read the row, close (best of 3).
double FrameworkScan(TCRVirtualConnection& c, const char* table, double& check) {
  auto rs = Query(c, std::string("SELECT sum(k), sum(f) FROM ") + table);
  double best = 1e9;
  for (int run = 0; run < 3; ++run) {
    auto start = Clock::now();
    rs->Open();
    TDataHelper helper(rs.get());
    helper.AllocBuffer();
    if (helper.NextRecord())
      check = helper.GetFieldValue(1).AsDouble() + helper.GetFieldValue(2).AsDouble();
    helper.FreeBuffer();
    rs->Close();
    best = std::min(best, Seconds(start));
  }
  return best;
}

// Every row of two columns fetched into the record set's buffers (best of 3).
double FrameworkFetch(TCRVirtualConnection& c, const char* table, int64_t& count) {
  auto rs = Query(c, std::string("SELECT id, f FROM ") + table);
  double best = 1e9;
  for (int run = 0; run < 3; ++run) {
    auto start = Clock::now();
    rs->Open();
    count = rs->GetRecordCount();
    rs->Close();
    best = std::min(best, Seconds(start));
  }
  return best;
}

// Lookups through one prepared record set, a new parameter value each time.
double FrameworkLookups(TCRVirtualConnection& c, const char* table, int lookups, int64_t rows,
                        int64_t& found) {
  auto rs = Query(c, std::string("SELECT id, f FROM ") + table + " WHERE k = :k");
  rs->Prepare();
  TParamDesc* key = rs->GetCommand()->Params[0];
  std::mt19937_64 random(12345);
  found = 0;
  TDataHelper helper(rs.get());
  helper.AllocBuffer();
  auto start = Clock::now();
  for (int i = 0; i < lookups; ++i) {
    key->SetValue(Variant(static_cast<long long>(random() % rows)));
    rs->Open();
    while (helper.NextRecord()) found += helper.GetFieldValue(1).AsInt64() >= 0;
    rs->Close();
  }
  double seconds = Seconds(start);
  helper.FreeBuffer();
  rs->UnPrepare();
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  int64_t rows = argc > 1 ? std::atoll(argv[1]) : 1000000;
  int lookups = argc > 2 ? std::atoi(argv[2]) : 20000;

  TTestVirtualHost host;
  sqlite3* db = host.Open();
  auto data = std::make_unique<TMemVirtualData>(std::vector<TMemVirtualData::TColumnDef>{
      {"id", TMemVirtualData::mkInteger, true},
      {"k", TMemVirtualData::mkInteger},
      {"f", TMemVirtualData::mkFloat},
      {"s", TMemVirtualData::mkText}});
  TMemVirtualData* source = data.get();
  source->UseLocalIndexes = true;
  host.Register("v", std::move(data));
  Exec(db, "CREATE VIRTUAL TABLE v USING LiteModule");
  Exec(db, "CREATE TABLE n(id BIGINT NOT NULL, k BIGINT, f FLOAT, s VARCHAR(40))");

  // The same rows in both tables.
  auto start = Clock::now();
  sqlite3_stmt* insert = Prepare(db, "INSERT INTO n VALUES (?, ?, ?, ?)");
  Exec(db, "BEGIN");
  for (int64_t i = 0; i < rows; ++i) {
    std::string s = "S" + std::to_string(i % 1000);
    source->AppendRow({{false, i, 0, {}}, {false, KeyOf(i, rows), 0, {}},
                       {false, 0, (i % 1000) * 0.25, {}}, {false, 0, 0, s}});
    sqlite3_bind_int64(insert, 1, i);
    sqlite3_bind_int64(insert, 2, KeyOf(i, rows));
    sqlite3_bind_double(insert, 3, (i % 1000) * 0.25);
    sqlite3_bind_text(insert, 4, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  Exec(db, "COMMIT");
  sqlite3_finalize(insert);
  std::printf("rows: %lld (loaded in %.2f s)\n", static_cast<long long>(rows), Seconds(start));

  double checkV = 0, checkN = 0, allocV = 0, allocN = 0;
  double scanV = FullScan(db, "v", checkV, allocV, rows);
  double scanN = FullScan(db, "n", checkN, allocN, rows);
  if (checkV != checkN) std::printf("full scan results differ: %.17g / %.17g\n", checkV, checkN);
  std::printf("full scan (sum of 2 columns): virtual %.3f s, native %.3f s, ratio %.2f; "
              "allocations per row: virtual %.3f, native %.3f\n",
              scanV, scanN, scanV / scanN, allocV, allocN);

  // The local index is built by the first lookup's plan; the native index by CREATE INDEX.
  start = Clock::now();
  int64_t found = 0;
  Lookups(db, "v", 1, rows, found);
  double buildV = Seconds(start);
  start = Clock::now();
  Exec(db, "CREATE INDEX n_k ON n(k)");
  double buildN = Seconds(start);
  std::printf("index build: virtual (local index) %.3f s, native (CREATE INDEX) %.3f s, "
              "ratio %.2f\n", buildV, buildN, buildV / buildN);

  int64_t foundV = 0, foundN = 0;
  double lookV = Lookups(db, "v", lookups, rows, foundV);
  double lookN = Lookups(db, "n", lookups, rows, foundN);
  if (foundV != foundN) std::printf("lookups found %lld / %lld rows\n",
                                    static_cast<long long>(foundV),
                                    static_cast<long long>(foundN));
  std::printf("indexed equality (%d prepared lookups): virtual %.3f s (%.2f us each), "
              "native %.3f s (%.2f us each), ratio %.2f\n",
              lookups, lookV, lookV * 1e6 / lookups, lookN, lookN * 1e6 / lookups,
              lookV / lookN);

  // The same through the framework, on a virtual connection with its own copy of the rows.
  auto connection = CreateConnection<TCRVirtualConnection>();
  connection->Connect("");
  auto copy = std::make_unique<TMemVirtualData>(std::vector<TMemVirtualData::TColumnDef>{
      {"id", TMemVirtualData::mkInteger, true},
      {"k", TMemVirtualData::mkInteger},
      {"f", TMemVirtualData::mkFloat},
      {"s", TMemVirtualData::mkText}});
  copy->UseLocalIndexes = true;
  connection->ExecSQL("CREATE TABLE n(id BIGINT NOT NULL, k BIGINT, f FLOAT, s VARCHAR(40))");
  sqlite3* cdb = connection->GetAPI().DatabaseHandle;
  insert = Prepare(cdb, "INSERT INTO n VALUES (?, ?, ?, ?)");
  Exec(cdb, "BEGIN");
  for (int64_t i = 0; i < rows; ++i) {
    std::string s = "S" + std::to_string(i % 1000);
    copy->AppendRow({{false, i, 0, {}}, {false, KeyOf(i, rows), 0, {}},
                     {false, 0, (i % 1000) * 0.25, {}}, {false, 0, 0, s}});
    sqlite3_bind_int64(insert, 1, i);
    sqlite3_bind_int64(insert, 2, KeyOf(i, rows));
    sqlite3_bind_double(insert, 3, (i % 1000) * 0.25);
    sqlite3_bind_text(insert, 4, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  Exec(cdb, "COMMIT");
  sqlite3_finalize(insert);
  connection->RegisterTable("", "v", std::move(copy));

  double fcheckV = 0, fcheckN = 0;
  double fscanV = FrameworkScan(*connection, "v", fcheckV);
  double fscanN = FrameworkScan(*connection, "n", fcheckN);
  if (fcheckV != fcheckN || fcheckV != checkV)
    std::printf("framework full scan results differ: %.17g / %.17g\n", fcheckV, fcheckN);
  std::printf("record set, full scan (sum of 2 columns): virtual %.3f s, native %.3f s, "
              "ratio %.2f; against the raw module: %.2f\n",
              fscanV, fscanN, fscanV / fscanN, fscanV / scanV);
  int64_t countV = 0, countN = 0;
  double fetchV = FrameworkFetch(*connection, "v", countV);
  double fetchN = FrameworkFetch(*connection, "n", countN);
  if (countV != countN || countV != rows)
    std::printf("fetched %lld / %lld rows\n", static_cast<long long>(countV),
                static_cast<long long>(countN));
  std::printf("record set, every row of 2 columns fetched: virtual %.3f s (%.0f ns/row), "
              "native %.3f s (%.0f ns/row), ratio %.2f\n",
              fetchV, fetchV * 1e9 / rows, fetchN, fetchN * 1e9 / rows, fetchV / fetchN);

  FrameworkLookups(*connection, "v", 1, rows, found);  // builds the local index
  connection->ExecSQL("CREATE INDEX n_k ON n(k)");
  int64_t ffoundV = 0, ffoundN = 0;
  double flookV = FrameworkLookups(*connection, "v", lookups, rows, ffoundV);
  double flookN = FrameworkLookups(*connection, "n", lookups, rows, ffoundN);
  if (ffoundV != ffoundN || ffoundV != foundV)
    std::printf("framework lookups found %lld / %lld rows\n", static_cast<long long>(ffoundV),
                static_cast<long long>(ffoundN));
  std::printf("record set, indexed equality (%d lookups, one prepared record set): virtual "
              "%.3f s (%.2f us each), native %.3f s (%.2f us each), ratio %.2f; against the "
              "raw module: %.2f\n",
              lookups, flookV, flookV * 1e6 / lookups, flookN, flookN * 1e6 / lookups,
              flookV / flookN, flookV / lookV);
  return 0;
}

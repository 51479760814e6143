// Key lookups over a DBF table file served as a virtual table: WHERE ID = ? answered through the
// table's CDX tag (IndexOnReading=Native) and through a local index (IndexOnReading=Local, the
// index built by the first lookup and searched by the later ones), each against a full scan of
// the same file for a term no index answers, in one run, printed with their ratios.
// Usage: bench_dbf_provider [rows] [lookups]
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "dbf/DBFDBase.h"
#include "provider/DBFConnectionString.h"
#include "provider/DBFEngine.h"
#include "tests/virtual/MemVirtualData.h"

namespace {

using namespace travo;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

sqlite3_stmt* Prepare(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "%s: %s\n", sql.c_str(), sqlite3_errmsg(db));
    std::exit(1);
  }
  return stmt;
}

int64_t KeyOf(int64_t i, int64_t rows) { return (i * 7919) % rows + 1; }

// A fresh folder removed with its contents at the end.
struct TFolder {
  TFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "travo-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::exit(1);
    Path = pattern;
  }
  ~TFolder() {
    std::error_code ec;
    std::filesystem::remove_all(Path, ec);
  }
  std::string Path;
};

TColumnInfo Column(const std::string& name, const std::string& type, int32_t length = -1) {
  TColumnInfo c;
  c.Name = name;
  c.DataType = type;
  c.Length = length;
  return c;
}

TVirtualValue IntValue(int64_t i) {
  TVirtualValue v;
  v.SetInt64(i);
  return v;
}

TVirtualValue TextValue(std::string s) {
  TVirtualValue v;
  v.SetText(std::move(s));
  return v;
}

// A Visual FoxPro table of `rows` records (ID, NAME) with a CDX tag on ID.
void MakeTable(const std::string& folder, int64_t rows) {
  TTableMembers members;
  members.Columns = {Column("ID", "INTEGER"), Column("NAME", "CHAR", 10)};
  auto t = TDBFDBase::GetDBFClass(dfVisualFoxPro)(folder, "big", dfVisualFoxPro);
  t->CreateTable(folder, "big", members);
  TVirtualValues v(2);
  for (int64_t i = 0; i < rows; ++i) {
    v[0] = IntValue(KeyOf(i, rows));
    v[1] = TextValue("n" + std::to_string(i % 1000));
    t->AppendRecord(v);
  }
  TConstraintInfo tag;
  tag.Kind = ctUnique;
  tag.Name = "ID";
  TTableMembers index;
  index.Columns = {Column("ID", "")};
  index.Constraints = {tag};
  t->CreateIndex(index);
}

// Seconds per statement over `count` lookups of distinct keys (one statement, rebound).
double Lookups(sqlite3* db, const char* sql, int64_t rows, int64_t count) {
  sqlite3_stmt* stmt = Prepare(db, sql);
  auto start = Clock::now();
  for (int64_t i = 0; i < count; ++i) {
    sqlite3_bind_int64(stmt, 1, KeyOf(i * 31 + 7, rows));
    if (sqlite3_step(stmt) != SQLITE_ROW) {
      std::fprintf(stderr, "%s: no row (%s)\n", sql, sqlite3_errmsg(db));
      std::exit(1);
    }
    sqlite3_reset(stmt);
  }
  double s = Seconds(start) / static_cast<double>(count);
  sqlite3_finalize(stmt);
  return s;
}

// Seconds of one full scan: a term no index answers (best of 3).
double FullScan(sqlite3* db, int64_t rows) {
  sqlite3_stmt* stmt = Prepare(db, "SELECT count(*) FROM big WHERE ID + 0 = ?");
  double best = 1e9;
  for (int run = 0; run < 3; ++run) {
    sqlite3_bind_int64(stmt, 1, KeyOf(run, rows));
    auto start = Clock::now();
    if (sqlite3_step(stmt) != SQLITE_ROW || sqlite3_column_int64(stmt, 0) != 1) std::exit(1);
    best = std::min(best, Seconds(start));
    sqlite3_reset(stmt);
  }
  sqlite3_finalize(stmt);
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t rows = argc > 1 ? std::atoll(argv[1]) : 1000000;
  const int64_t lookups = argc > 2 ? std::atoll(argv[2]) : 2000;
  TFolder dir;
  auto start = Clock::now();
  MakeTable(dir.Path, rows);
  std::printf("table of %lld records with a CDX tag written in %.2f s\n",
              static_cast<long long>(rows), Seconds(start));

  for (TDBFIndexKind kind : {ikNative, ikLocal}) {
    testing::TTestVirtualHost host;
    sqlite3* db = host.Open();
    auto data = std::make_unique<TDBFData>(dir.Path, "big", dfAuto);
    data->SetOption(pkIndexOnReading, Variant(static_cast<int32_t>(kind)));
    TDBFData* source = data.get();
    host.Register("big", std::move(data));
    sqlite3_stmt* create = Prepare(db, "CREATE VIRTUAL TABLE big USING LiteModule");
    if (sqlite3_step(create) != SQLITE_DONE) std::exit(1);
    sqlite3_finalize(create);

    const double scan = FullScan(db, rows);
    double first = 0;
    if (kind == ikLocal) {
      // The first lookup builds the local index.
      auto s = Clock::now();
      Lookups(db, "SELECT NAME FROM big WHERE ID = ?", rows, 1);
      first = Seconds(s);
    }
    source->RecordsRead = 0;
    const double lookup = Lookups(db, "SELECT NAME FROM big WHERE ID = ?", rows, lookups);
    const double read = static_cast<double>(source->RecordsRead) / static_cast<double>(lookups);
    if (kind == ikNative) {
      std::printf("Native: full scan %.3f s, tag lookup %.1f us (%.1f records read each), "
                  "ratio %.0fx\n",
                  scan, lookup * 1e6, read, scan / lookup);
    } else {
      std::printf("Local:  full scan %.3f s, first lookup (builds the index) %.3f s, repeated "
                  "lookup %.1f us (%.1f records read each), ratio %.0fx\n",
                  scan, first, lookup * 1e6, read, scan / lookup);
    }
  }
  return 0;
}

// Read speed of an encrypted SQLite database against the same database unencrypted: a full scan
// of every row from a fresh connection (SQLite's page cache empty, the file in the OS cache), per
// cipher, printed as a ratio to the plain database in the same run. The plain database is read
// both through SQLite's own VFS and through the codec's VFS without a key (its pass-through cost).
// Usage: bench_page_codec [rows] [runs]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sqlite/LiteCallVirtual.h"
#include "sqlite/LiteClassesVirtual.h"
#include "sqlite/LitePageCodec.h"

namespace {

using namespace travo;

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::unique_ptr<TSQLiteConnection> Open(const std::string& path, uint8_t algorithm,
                                        const std::string& key, bool create) {
  auto c = CreateConnection<TSQLiteConnection>();
  c->SetProp(pkDatabase, path);
  c->SetProp(pkCreateDatabase, create);
  c->SetProp(pkEncryptionAlgorithm, static_cast<int32_t>(algorithm));
  c->SetProp(pkEncryptionKey, key);
  c->Connect("");
  return c;
}

void Fill(TSQLiteConnection& c, int rows) {
  c.ExecSQL("CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, amount REAL, qty INTEGER)");
  c.ExecSQL("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
            std::to_string(rows) +
            ") INSERT INTO t SELECT i, printf('customer %08d of the table', i), i * 1.25, "
            "i % 97 FROM n");
}

// Every row and column read once.
int64_t Scan(sqlite3* db) {
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "SELECT id, name, amount, qty FROM t", -1, &stmt, nullptr);
  int64_t sum = 0;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    sum += sqlite3_column_int64(stmt, 0) + sqlite3_column_bytes(stmt, 1) +
           static_cast<int64_t>(sqlite3_column_double(stmt, 2)) + sqlite3_column_int(stmt, 3);
  }
  sqlite3_finalize(stmt);
  return sum;
}

// Best of `runs` scans, each on a fresh connection (open included, as a reader pays it).
template <class OpenFn>
double BestScan(int runs, OpenFn open, int64_t& check) {
  double best = 1e30;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    check = open();
    best = std::min(best, Seconds(start));
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const int rows = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 7;
  const std::string dir = "/tmp/travo_bench_codec_" + std::to_string(::getpid());
  const std::string plain = dir + "_plain.db";
  std::remove(plain.c_str());
  {
    auto c = Open(plain, leTripleDES, "", true);
    Fill(*c, rows);
  }
  int64_t expected = 0;
  const double sqliteVfs = BestScan(runs, [&] {
    sqlite3* db = nullptr;
    sqlite3_open_v2(plain.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    const int64_t sum = Scan(db);
    sqlite3_close(db);
    return sum;
  }, expected);
  int64_t check = 0;
  const double shimPlain = BestScan(runs, [&] {
    auto c = Open(plain, leTripleDES, "", false);
    return Scan(c->GetAPI().DatabaseHandle);
  }, check);
  int64_t bytes = 0;
  if (FILE* f = std::fopen(plain.c_str(), "rb")) {
    std::fseek(f, 0, SEEK_END);
    bytes = std::ftell(f);
    std::fclose(f);
  }
  std::printf("full scan of %d rows (%.1f MB file), best of %d runs, fresh connection each run\n",
              rows, static_cast<double>(bytes) / 1e6, runs);
  std::printf("%-28s %9.2f ms\n", "plain, SQLite's VFS", sqliteVfs * 1e3);
  std::printf("%-28s %9.2f ms  ratio %.2f\n", "plain, codec VFS, no key", shimPlain * 1e3,
              shimPlain / sqliteVfs);
  if (check != expected) std::printf("  MISMATCH\n");
  for (uint8_t algorithm = leTripleDES; algorithm <= leRC4; ++algorithm) {
    const std::string path = dir + "_" + LiteEncryptionAlgorithmName(algorithm) + ".db";
    std::remove(path.c_str());
    {
      auto c = Open(path, algorithm, "bench key", true);
      Fill(*c, rows);
    }
    const double encrypted = BestScan(runs, [&] {
      auto c = Open(path, algorithm, "bench key", false);
      return Scan(c->GetAPI().DatabaseHandle);
    }, check);
    std::printf("%-28s %9.2f ms  ratio %.2f to plain (SQLite's VFS)%s\n",
                (std::string("encrypted, ") + LiteEncryptionAlgorithmName(algorithm)).c_str(),
                encrypted * 1e3, encrypted / sqliteVfs, check == expected ? "" : "  MISMATCH");
    std::remove(path.c_str());
  }
  std::remove(plain.c_str());
  return 0;
}

// SQL read path over DBF tables: SELECT *, COUNT(*) and SUM(column) through the DBF connection
// (the SQLite virtual table over the table engine, fetched forward-only into the connection's
// record set as the Python cursor fetches: every field read from the record buffer), each beside
// the same query over a native SQLite table holding the same rows, read through the system
// SQLite C API (sqlite3_step and sqlite3_column_* for every column). Two tables of `records` records: a
// ten-field dBase III table (C, N, D, L) and a Visual FoxPro table with a memo per record.
//
// Each query runs `runs` times; the lines give the fastest and slowest run, the ratio of the
// fastest runs (DBF time / native time), the peak resident memory a run added (VmHWM, reset
// before each run), and for SELECT * the heap allocations per row of the DBF fetch.
// Usage: bench_sql_path [records] [runs] [table]   (default 1,000,000 records, 3 runs)
// With a table name (dbase3 or vfp) only the DBF SELECT * of that table runs, `runs` times, and
// nothing else: the form to run under a profiler.
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "access/CRAccess.h"
#include "bench/BenchAllocations.h"
#include "bench/BenchTables.h"
#include "foundation/MemBlob.h"
#include "platform/Endian.h"
#include "platform/Exceptions.h"
#include "provider/DBFConnection.h"

namespace {

using namespace travo;
using namespace travo::bench;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// ---------------------------------------------------------------------------------------------
// Memory: the peak resident set of one run, from the kernel's high-water mark reset before it.

int64_t StatusKB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(key);
  while (std::getline(in, line))
    if (line.compare(0, n, key) == 0) return std::atoll(line.c_str() + n + 1);
  return -1;
}

// Resets VmHWM to the current resident set (Linux 4.0 and later); false where refused.
bool ResetPeak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

// ---------------------------------------------------------------------------------------------
// The table files, written byte by byte from the file format.

struct TFolder {
  TFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "travo-sql-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::exit(1);
    Path = pattern;
  }
  ~TFolder() {
    std::error_code ec;
    std::filesystem::remove_all(Path, ec);
  }
  std::string Path;
};

// ---------------------------------------------------------------------------------------------
// The DBF connection

std::unique_ptr<TDBFConnection> OpenFolder(const std::string& folder) {
  auto c = CreateConnection<TDBFConnection>();
  c->SetProp(pkDBFDirect, true);
  c->SetProp(pkDBFFormat, static_cast<int32_t>(dfAuto));
  c->SetProp(pkDatabase, Variant(folder));
  c->Connect("");
  return c;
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

// Copies the rows SQL reads from the DBF table into a native table of the same name, columns
// declared with the virtual table's types.
void CopyTable(sqlite3* from, sqlite3* to, const std::string& table) {
  sqlite3_stmt* read = Prepare(from, "SELECT * FROM " + table);
  const int columns = sqlite3_column_count(read);
  std::string create = "CREATE TABLE " + table + " (";
  std::string insert = "INSERT INTO " + table + " VALUES (";
  for (int i = 0; i < columns; ++i) {
    const char* type = sqlite3_column_decltype(read, i);
    create += std::string(i ? ", " : "") + "\"" + sqlite3_column_name(read, i) + "\" " +
              (type ? type : "");
    insert += i ? ", ?" : "?";
  }
  Exec(to, create + ")");
  Exec(to, "BEGIN");
  sqlite3_stmt* write = Prepare(to, insert + ")");
  while (sqlite3_step(read) == SQLITE_ROW) {
    for (int i = 0; i < columns; ++i)
      sqlite3_bind_value(write, i + 1, sqlite3_column_value(read, i));
    if (sqlite3_step(write) != SQLITE_DONE) {
      std::fprintf(stderr, "copy of %s: %s\n", table.c_str(), sqlite3_errmsg(to));
      std::exit(1);
    }
    sqlite3_reset(write);
  }
  sqlite3_finalize(write);
  sqlite3_finalize(read);
  Exec(to, "COMMIT");
}

struct TRun {
  int64_t Rows = 0;
  double Checksum = 0;  // of every value read (SELECT *), or the one value (aggregates)
  int64_t Allocations = 0;
};

// Reads every field of the fetched record as the Python cursor does: the null test, then dates
// and mapped values through GetField into a value buffer, memo values from their blobs, every
// other kind straight from the record buffer.
double ReadRecord(TCRRecordSet& rs, uint8_t* record, std::vector<uint8_t>& buffer) {
  double sum = 0;
  const int count = rs.FieldDescs->Count();
  for (int i = 0; i < count; ++i) {
    const TCRFieldDesc& f = *rs.CRField(i);
    if (rs.GetNull(f, record)) {
      sum += 1;
      continue;
    }
    const uint8_t* p = record + f.DataOffset;
    switch (f.DataType) {
      case dkDate: case dkTime: case dkDateTime: case dkTimeStamp: {
        uint16_t length = 0;
        bool isNull = false;
        rs.GetField(f, record, buffer.data(), length, false, isNull);
        sum += buffer[0] + buffer[3];
        break;
      }
      case dkText: case dkBlob: case dkWText: {
        TBlob* blob = rs.GetBlob(f, record);
        const uint32_t size = blob ? blob->GetSize() : 0;
        if (size > buffer.size()) buffer.resize(size);
        if (size > 0) blob->Read(0, size, buffer.data());
        sum += size;
        break;
      }
      case dkInteger: sum += static_cast<int32_t>(LoadLE32(p)); break;
      case dkBigInt: sum += static_cast<double>(static_cast<int64_t>(LoadLE64(p))); break;
      case dkFloat: case dkMoney: case dkExtended: sum += LoadLEDouble(p); break;
      case dkBoolean: sum += LoadLE16(p) != 0; break;
      default:
        sum += f.HasValueLen ? LoadLE16(record + f.Offset) : p[0];
        break;
    }
  }
  return sum;
}

TRun DBFQuery(TDBFConnection& c, const std::string& sql, bool everyField) {
  auto rs = c.NewRecordSet();
  rs->SetConnection(&c);
  rs->SetProp(pkUniDirectional, true);
  rs->SetSQL(sql);
  const uint64_t allocationsBefore = travo::bench::AllocationCount();
  rs->Open();
  TRun run;
  uint8_t* raw = rs->AllocRecBuf();
  std::memset(raw, 0, static_cast<size_t>(rs->RecordSize));
  std::vector<uint8_t> buffer(1024);
  for (;;) {
    rs->GetNextRecord(raw);
    if (rs->GetEof()) break;
    ++run.Rows;
    if (everyField) {
      run.Checksum += ReadRecord(*rs, raw, buffer);
    } else {
      Variant v;
      rs->GetFieldAsVariant(*rs->CRField(0), raw, v);
      run.Checksum = v.AsDouble();
    }
  }
  run.Allocations = static_cast<int64_t>(travo::bench::AllocationCount() - allocationsBefore);
  rs->Close();
  TData::FreeRecBuf(raw);
  return run;
}

// ---------------------------------------------------------------------------------------------
// The native table through the C API

TRun NativeQuery(sqlite3* db, const std::string& sql, bool everyField) {
  sqlite3_stmt* stmt = Prepare(db, sql);
  TRun run;
  const int columns = sqlite3_column_count(stmt);
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    ++run.Rows;
    if (!everyField) {
      run.Checksum = sqlite3_column_double(stmt, 0);
      continue;
    }
    for (int i = 0; i < columns; ++i) {
      switch (sqlite3_column_type(stmt, i)) {
        case SQLITE_INTEGER:
          run.Checksum += static_cast<double>(sqlite3_column_int64(stmt, i));
          break;
        case SQLITE_FLOAT: run.Checksum += sqlite3_column_double(stmt, i); break;
        case SQLITE_TEXT: {
          const unsigned char* t = sqlite3_column_text(stmt, i);
          run.Checksum += sqlite3_column_bytes(stmt, i) + (t ? t[0] : 0);
          break;
        }
        case SQLITE_BLOB: {
          const void* b = sqlite3_column_blob(stmt, i);
          run.Checksum += sqlite3_column_bytes(stmt, i) + (b ? 1 : 0);
          break;
        }
        default: run.Checksum += 1; break;
      }
    }
  }
  if (rc != SQLITE_DONE) {
    std::fprintf(stderr, "%s: %s\n", sql.c_str(), sqlite3_errmsg(db));
    std::exit(1);
  }
  sqlite3_finalize(stmt);
  return run;
}

// ---------------------------------------------------------------------------------------------

struct TTiming {
  double Best = 1e300;
  double Worst = 0;
  int64_t PeakKB = 0;  // the largest rise of the resident set over a run
  TRun Last;
};

TTiming Time(int runs, const std::function<TRun()>& body) {
  TTiming t;
  for (int i = 0; i < runs; ++i) {
    const bool reset = ResetPeak();
    const int64_t before = StatusKB("VmRSS:");
    const auto start = Clock::now();
    t.Last = body();
    const double s = Seconds(start);
    const int64_t peak = StatusKB("VmHWM:");
    if (reset && before >= 0 && peak >= 0) t.PeakKB = std::max(t.PeakKB, peak - before);
    t.Best = std::min(t.Best, s);
    t.Worst = std::max(t.Worst, s);
  }
  return t;
}

bool gMismatch = false;

void Report(const char* table, const char* query, const TTiming& dbf, const TTiming& native,
            bool compareChecksums) {
  const double rows = static_cast<double>(std::max<int64_t>(dbf.Last.Rows, 1));
  std::printf("%-9s %-10s DBF %7.3f-%7.3f s  native %7.3f-%7.3f s  ratio %5.2fx  "
              "peak +%lld / +%lld KB",
              table, query, dbf.Best, dbf.Worst, native.Best, native.Worst,
              native.Best > 0 ? dbf.Best / native.Best : 0.0,
              static_cast<long long>(dbf.PeakKB), static_cast<long long>(native.PeakKB));
  if (std::strcmp(query, "SELECT *") == 0)
    std::printf("  %.2f M rows/s, %.3f allocations/row",
                static_cast<double>(dbf.Last.Rows) / dbf.Best / 1e6,
                static_cast<double>(dbf.Last.Allocations) / rows);
  std::printf("\n");
  std::fflush(stdout);
  if (dbf.Last.Rows != native.Last.Rows ||
      (compareChecksums && dbf.Last.Checksum != native.Last.Checksum)) {
    std::printf("  MISMATCH: DBF %lld rows (%.6f), native %lld rows (%.6f)\n",
                static_cast<long long>(dbf.Last.Rows), dbf.Last.Checksum,
                static_cast<long long>(native.Last.Rows), native.Last.Checksum);
    gMismatch = true;
  }
}

void Bench(TDBFConnection& c, sqlite3* native, const char* table, const char* sumColumn, int runs) {
  const std::string t = table;
  struct TQuery {
    const char* Label;
    std::string SQL;
    bool EveryField;
  };
  const TQuery queries[] = {{"SELECT *", "SELECT * FROM " + t, true},
                            {"COUNT(*)", "SELECT COUNT(*) FROM " + t, false},
                            {"SUM", "SELECT SUM(" + std::string(sumColumn) + ") FROM " + t, false}};
  for (const TQuery& q : queries) {
    const TTiming dbf = Time(runs, [&] { return DBFQuery(c, q.SQL, q.EveryField); });
    const TTiming nat = Time(runs, [&] { return NativeQuery(native, q.SQL, q.EveryField); });
    Report(table, q.Label, dbf, nat, !q.EveryField);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t records = argc > 1 ? std::atoll(argv[1]) : 1000000;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  if (records < 1 || records > 100000000) {
    std::fprintf(stderr, "records must be between 1 and 100000000\n");
    return 2;
  }
  try {
    TFolder dir;
    const std::string folder = dir.Path + "/tables";
    std::filesystem::create_directory(folder);
    const auto start = Clock::now();
    WriteDBaseIII(folder + "/dbase3.dbf", records);
    WriteVfp(folder + "/vfp.dbf", folder + "/vfp.fpt", records);
    auto c = OpenFolder(folder);
    if (argc > 3) {
      const std::string sql = std::string("SELECT * FROM ") + argv[3];
      const TTiming t = Time(runs, [&] { return DBFQuery(*c, sql, true); });
      std::printf("%s SELECT * %.3f-%.3f s\n", argv[3], t.Best, t.Worst);
      return 0;
    }
    // The native tables: the rows the DBF connection returns, copied into a database file.
    const std::string nativePath = dir.Path + "/native.db";
    sqlite3* handle = c->GetVirtualConnection()->GetAPI().DatabaseHandle;
    {
      sqlite3* writer = nullptr;
      if (sqlite3_open(nativePath.c_str(), &writer) != SQLITE_OK) {
        std::fprintf(stderr, "cannot create %s\n", nativePath.c_str());
        return 1;
      }
      CopyTable(handle, writer, "dbase3");
      CopyTable(handle, writer, "vfp");
      sqlite3_close(writer);
    }
    sqlite3* native = nullptr;
    if (sqlite3_open_v2(nativePath.c_str(), &native, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      std::fprintf(stderr, "cannot open %s\n", nativePath.c_str());
      return 1;
    }
    std::printf("%lld records per table, %d runs per query; tables written in %.1f s\n",
                static_cast<long long>(records), runs, Seconds(start));
    std::printf("ratio: the fastest DBF run over the fastest native run (lower is faster)\n");
    Bench(*c, native, "dbase3", "PRICE", runs);
    Bench(*c, native, "vfp", "AMOUNT", runs);
    sqlite3_close(native);
    c->Disconnect();
  } catch (const Exception& e) {
    std::fprintf(stderr, "%s\n", e.Message.c_str());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return gMismatch ? 1 : 0;
}

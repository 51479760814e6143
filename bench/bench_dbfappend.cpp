// Table append throughput: creates a dBase III table of ten fields (C, N, D, L) and a Visual
// FoxPro table with a memo field, then appends records through the table engine as the data
// layer does for a bulk INSERT (one statement: the undo log on, the values of each row handed as
// the SQL layer hands them) and prints records per second. A second figure appends a tenth of the
// records one statement each, as autocommit INSERTs do.
//
// Beside each engine figure it times a plain C loop that writes the same records to a copy of the
// same empty table: every field formatted into a record buffer, the records written through a
// stdio stream, memo values appended to the memo file, the counts patched at the end. The record
// areas and memo files the two write are compared byte for byte, so both loops write the same
// thing.
//
// The machine is shared and the C loop's own time varies most, so the loops run alternately
// kRounds times, each round on fresh empty tables and the order swapped every round: the best
// round of each gives the figures and their ratio; the worst round of each and the median of the
// rounds' own ratios are printed beside them (the first round's files are the ones compared).
// The statement-per-record figure is the better of two runs.
//
// Usage: bench_dbfappend <folder> [records] [dbase3|vfp]
//   (default 1,000,000 records per table, both tables)
// Output, one line per table:
//   table=<name> records=<n> seconds=<s> records_per_second=<r> c_seconds=<s>
//     c_records_per_second=<r> engine_vs_c=<ratio> worst_seconds=<s> c_worst_seconds=<s>
//     median_round_engine_vs_c=<ratio> statement_per_record_per_second=<r>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "dbf/DBFDBase.h"
#include "platform/Endian.h"
#include "platform/Exceptions.h"
#include "platform/SysUtils.h"

namespace {

using namespace travo;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

TColumnInfo Column(const char* name, const char* type, int32_t length = -1, int32_t scale = -1) {
  TColumnInfo c;
  c.Name = name;
  c.DataType = type;
  c.Length = length;
  c.Scale = scale;
  return c;
}

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Creates an empty table through the engine (so that both loops start from the same file).
void CreateEmpty(TDBFFormat format, const std::string& folder, const std::string& name,
                 std::vector<TColumnInfo> columns) {
  auto t = TDBFDBase::GetDBFClass(format)(folder, name, format);
  TTableMembers members;
  members.Columns = std::move(columns);
  t->CreateTable(folder, name, members);
}

// ---------------------------------------------------------------------------------------------
// The rows: the same values for both loops.

const char* const kCities[] = {"Lisboa", "Porto", "Braga", "Faro", "Coimbra"};

struct Row3 {
  char Name[32];
  const char* City;
  char Code[16];
  int64_t Qty;
  double Price, Rate;
  int BornY, BornM, BornD, SeenY, SeenM, SeenD;
  bool HasSeen;
  bool Ok;
  int Done;  // -1 none, 0 false, 1 true
};

inline void MakeRow3(int64_t n, Row3& r) {
  std::snprintf(r.Name, sizeof r.Name, "Customer %lld", static_cast<long long>(n));
  r.City = kCities[n % 5];
  std::snprintf(r.Code, sizeof r.Code, "C%lld", static_cast<long long>(n % 100000));
  r.Qty = n % 100000;
  r.Price = static_cast<double>(n % 1000000) / 100.0;
  r.Rate = static_cast<double>(n % 10000) / 10000.0;
  r.BornY = static_cast<int>(1950 + n % 70), r.BornM = static_cast<int>(1 + n % 12),
  r.BornD = static_cast<int>(1 + n % 28);
  r.HasSeen = n % 10 != 0;
  r.SeenY = static_cast<int>(1950 + (n + 7) % 70), r.SeenM = static_cast<int>(1 + (n + 7) % 12),
  r.SeenD = static_cast<int>(1 + (n + 7) % 28);
  r.Ok = n % 2 != 0;
  r.Done = n % 3 == 0 ? -1 : 1;
}

struct RowVfp {
  int32_t Id;
  char Name[32];
  double Amount;
  int WhenY, WhenM, WhenD, WhenH, WhenN, WhenS;
  char Note[64];
  size_t NoteLength;
};

inline void MakeRowVfp(int64_t n, RowVfp& r) {
  r.Id = static_cast<int32_t>(n + 1);
  std::snprintf(r.Name, sizeof r.Name, "Item %lld", static_cast<long long>(n));
  r.Amount = static_cast<double>(n) * 0.25;
  r.WhenY = static_cast<int>(2000 + n % 25), r.WhenM = static_cast<int>(1 + n % 12),
  r.WhenD = static_cast<int>(1 + n % 28);
  r.WhenH = static_cast<int>(n % 24), r.WhenN = static_cast<int>(n % 60),
  r.WhenS = static_cast<int>(n % 59);
  const int length = std::snprintf(r.Note, sizeof r.Note, "Note for record %lld: lorem ipsum",
                                   static_cast<long long>(n));
  r.NoteLength = static_cast<size_t>(std::min<int>(length, sizeof r.Note - 1));
}

// ---------------------------------------------------------------------------------------------
// The engine: the values as the SQL layer hands them (text, numbers, date values).

TVirtualValue DateValue(TDateTime d) {
  TVirtualValue v;
  v.ValueType = vtFloat;
  v.DoubleValue = d;
  v.Value = Variant::FromDate(d);
  return v;
}

std::unique_ptr<TDBFDBase> OpenForAppends(TDBFFormat format, const std::string& folder,
                                          const std::string& name) {
  auto t = TDBFDBase::GetDBFClass(format)(folder, name, format);
  t->ConnectMode = cmShared;
  t->Open();
  t->OpenFile(false, false);
  return t;
}

void BeginStatement(TDBFDBase& t) {
  t.ClearUndoLog();
  t.SetInTransaction(true);
}

void EndStatement(TDBFDBase& t) {
  t.ClearUndoLog();
  t.SetInTransaction(false);
}

void FillValues3(int64_t n, TVirtualValues& v) {
  Row3 r;
  MakeRow3(n, r);
  v[0].SetText(r.Name);
  v[1].SetText(r.City);
  v[2].SetText(r.Code);
  v[3].SetInt64(r.Qty);
  v[4].SetDouble(r.Price);
  v[5].SetDouble(r.Rate);
  v[6] = DateValue(EncodeDate(r.BornY, r.BornM, r.BornD));
  if (r.HasSeen)
    v[7] = DateValue(EncodeDate(r.SeenY, r.SeenM, r.SeenD));
  else
    v[7].SetNull();
  v[8].SetBoolean(r.Ok);
  if (r.Done < 0)
    v[9].SetNull();
  else
    v[9].SetBoolean(r.Done == 1);
}

void FillValuesVfp(int64_t n, TVirtualValues& v) {
  RowVfp r;
  MakeRowVfp(n, r);
  v[0].SetInt64(r.Id);
  v[1].SetText(r.Name);
  v[2].SetDouble(r.Amount);
  v[3] = DateValue(EncodeDate(r.WhenY, r.WhenM, r.WhenD) +
                   EncodeTime(r.WhenH, r.WhenN, r.WhenS, 0));
  v[4].SetText(std::string(r.Note, r.NoteLength));
}

template <class Fill>
double EngineAppends(TDBFFormat format, const std::string& folder, const std::string& name,
                     int fields, int64_t first, int64_t count, bool statementPerRecord,
                     Fill fill) {
  const auto start = Clock::now();
  auto t = OpenForAppends(format, folder, name);
  TVirtualValues values(static_cast<size_t>(fields));
  if (!statementPerRecord) BeginStatement(*t);
  for (int64_t n = first; n < first + count; ++n) {
    fill(n, values);
    if (statementPerRecord) BeginStatement(*t);
    t->AppendRecord(values);
    if (statementPerRecord) EndStatement(*t);
  }
  if (!statementPerRecord) EndStatement(*t);
  t->CloseFiles();
  return Seconds(start);
}

// ---------------------------------------------------------------------------------------------
// The reference: plain C over stdio.

// Fixed-point text as the table stores numbers: at most `decimals` places, trailing fraction
// zeros and a bare point left out, right-aligned in the field.
inline void CNumber(uint8_t* p, int width, double value, int decimals) {
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  if (decimals > 0) {
    while (n > 0 && buf[n - 1] == '0') --n;
    if (n > 0 && buf[n - 1] == '.') --n;
  }
  std::memcpy(p + width - n, buf, static_cast<size_t>(n));
}

inline void CDate(uint8_t* p, int y, int m, int d) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d", y, m, d);
  std::memcpy(p, buf, 8);
}

inline void CText(uint8_t* p, const char* text, size_t width) {
  std::memcpy(p, text, std::min(std::strlen(text), width));
}

struct CTable {
  FILE* File;
  uint32_t HeaderSize, RecordSize;
  explicit CTable(const std::string& path) : File(std::fopen(path.c_str(), "r+b")) {
    if (File == nullptr) throw std::runtime_error("cannot open " + path);
    uint8_t head[12];
    if (std::fread(head, 1, 12, File) != 12) throw std::runtime_error("short header");
    HeaderSize = LoadLE<uint16_t>(head + 8);
    RecordSize = LoadLE<uint16_t>(head + 10);
    std::fseek(File, HeaderSize, SEEK_SET);
  }
  // The end byte, then the record count in the header.
  void Finish(int64_t records) {
    std::fputc(0x1A, File);
    uint8_t count[4];
    StoreLE<uint32_t>(count, static_cast<uint32_t>(records));
    std::fseek(File, 4, SEEK_SET);
    std::fwrite(count, 1, 4, File);
    if (std::fclose(File) != 0) throw std::runtime_error("write failed");
  }
};

double CAppends3(const std::string& path, int64_t count) {
  const auto start = Clock::now();
  CTable table(path);
  std::vector<uint8_t> record(table.RecordSize);
  Row3 r;
  for (int64_t n = 0; n < count; ++n) {
    MakeRow3(n, r);
    uint8_t* p = record.data();
    std::memset(p, ' ', record.size());
    ++p;
    CText(p, r.Name, 20);
    CText(p + 20, r.City, 15);
    CText(p + 35, r.Code, 8);
    CNumber(p + 43, 8, static_cast<double>(r.Qty), 0);
    CNumber(p + 51, 12, r.Price, 2);
    CNumber(p + 63, 10, r.Rate, 4);
    CDate(p + 73, r.BornY, r.BornM, r.BornD);
    if (r.HasSeen) CDate(p + 81, r.SeenY, r.SeenM, r.SeenD);
    p[89] = r.Ok ? 'T' : 'F';
    if (r.Done >= 0) p[90] = r.Done ? 'T' : 'F';
    std::fwrite(record.data(), 1, record.size(), table.File);
  }
  table.Finish(count);
  return Seconds(start);
}

// The Julian day number of a civil date.
inline int32_t JulianDay(int y, int m, int d) {
  const int a = (14 - m) / 12, yy = y + 4800 - a, mm = m + 12 * a - 3;
  return d + (153 * mm + 2) / 5 + 365 * yy + yy / 4 - yy / 100 + yy / 400 - 32045;
}

double CAppendsVfp(const std::string& path, const std::string& memoPath, int64_t count) {
  const auto start = Clock::now();
  CTable table(path);
  FILE* memo = std::fopen(memoPath.c_str(), "r+b");
  if (memo == nullptr) throw std::runtime_error("cannot open " + memoPath);
  uint8_t memoHead[8];
  if (std::fread(memoHead, 1, 8, memo) != 8) throw std::runtime_error("short memo header");
  const uint32_t blockSize = LoadBE<uint16_t>(memoHead + 6);
  uint32_t next = LoadBE<uint32_t>(memoHead);
  std::fseek(memo, static_cast<long>(next) * blockSize, SEEK_SET);
  if (table.RecordSize < 45) throw std::runtime_error("unexpected record size");
  std::vector<uint8_t> record(table.RecordSize), block;
  RowVfp r;
  for (int64_t n = 0; n < count; ++n) {
    MakeRowVfp(n, r);
    uint8_t* p = record.data();
    std::memset(p, ' ', record.size());
    // The null flags the table adds after the fields: none set.
    std::memset(p + 45, 0, record.size() - 45);
    ++p;
    StoreLE<int32_t>(p, r.Id);
    CText(p + 4, r.Name, 20);
    uint64_t bits;
    std::memcpy(&bits, &r.Amount, 8);
    StoreLE<uint64_t>(p + 24, bits);
    StoreLE<uint32_t>(p + 32, static_cast<uint32_t>(JulianDay(r.WhenY, r.WhenM, r.WhenD)));
    StoreLE<uint32_t>(p + 36, static_cast<uint32_t>(((r.WhenH * 60 + r.WhenN) * 60 + r.WhenS) * 1000));
    // The note: an 8-byte block header (type 1, length), the text, zeros to the block's end.
    const size_t used = 8 + r.NoteLength;
    const size_t blocks = (used + blockSize - 1) / blockSize;
    block.assign(blocks * blockSize, 0);
    StoreBE<uint32_t>(block.data(), 1);
    StoreBE<uint32_t>(block.data() + 4, static_cast<uint32_t>(r.NoteLength));
    std::memcpy(block.data() + 8, r.Note, r.NoteLength);
    std::fwrite(block.data(), 1, block.size(), memo);
    StoreLE<uint32_t>(p + 40, next);
    next += static_cast<uint32_t>(blocks);
    std::fwrite(record.data(), 1, record.size(), table.File);
  }
  uint8_t head[4];
  StoreBE<uint32_t>(head, next);
  std::fseek(memo, 0, SEEK_SET);
  std::fwrite(head, 1, 4, memo);
  if (std::fclose(memo) != 0) throw std::runtime_error("memo write failed");
  table.Finish(count);
  return Seconds(start);
}

// ---------------------------------------------------------------------------------------------

// The bytes after the header of two table files (and two memo files) must agree.
void CheckSame(const std::string& engine, const std::string& c) {
  const std::vector<uint8_t> a = ReadFile(engine), b = ReadFile(c);
  if (a.size() < 12 || b.size() < 12) throw std::runtime_error("short file " + engine);
  const size_t from = LoadLE<uint16_t>(a.data() + 8);
  if (a.size() != b.size() || !std::equal(a.begin() + static_cast<std::ptrdiff_t>(from), a.end(),
                                          b.begin() + static_cast<std::ptrdiff_t>(from))) {
    size_t at = from;
    while (at < std::min(a.size(), b.size()) && a[at] == b[at]) ++at;
    throw std::runtime_error("the engine and the C loop wrote other bytes: " + engine + " and " +
                             c + " differ at byte " + std::to_string(at));
  }
}

// Best and worst of the rounds.
struct Timing {
  double Best = 0, Worst = 0;
  void Add(double seconds) {
    Best = Best == 0 ? seconds : std::min(Best, seconds);
    Worst = std::max(Worst, seconds);
  }
};

constexpr int kRounds = 5;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The engine and the C loop alternately, each round on fresh copies of the empty table made by
// `create` (the engine's file, the C loop's file), then the statement-per-record figure.
template <class Create, class Engine, class C, class Check, class Statements>
void Measure(const char* label, int64_t records, Create create, Engine engine, C c, Check check,
             Statements statements) {
  Timing e, p, s;
  std::vector<double> ratios;
  for (int round = 0; round < kRounds; ++round) {
    create();
    double es = 0, cs = 0;
    if (round % 2 == 0) {
      es = engine();
      cs = c();
    } else {
      cs = c();
      es = engine();
    }
    if (round == 0) check();
    e.Add(es);
    p.Add(cs);
    ratios.push_back(es / cs);
  }
  const int64_t few = std::max<int64_t>(1, records / 10);
  for (int round = 0; round < 2; ++round) s.Add(statements(few));
  const double n = static_cast<double>(records);
  std::printf("table=%s records=%lld seconds=%.3f records_per_second=%.0f c_seconds=%.3f "
              "c_records_per_second=%.0f engine_vs_c=%.2f worst_seconds=%.3f "
              "c_worst_seconds=%.3f median_round_engine_vs_c=%.2f "
              "statement_per_record_per_second=%.0f\n",
              label, static_cast<long long>(records), e.Best, n / e.Best, p.Best, n / p.Best,
              e.Best / p.Best, e.Worst, p.Worst, Median(ratios),
              static_cast<double>(few) / s.Best);
  std::fflush(stdout);
}

void Run3(const std::string& folder, int64_t records) {
  const std::vector<TColumnInfo> columns = {
      Column("NAME", "CHAR", 20),         Column("CITY", "CHAR", 15),
      Column("CODE", "CHAR", 8),          Column("QTY", "NUMERIC", 8, 0),
      Column("PRICE", "NUMERIC", 12, 2),  Column("RATE", "NUMERIC", 10, 4),
      Column("BORN", "DATE"),             Column("SEEN", "DATE"),
      Column("OK", "LOGICAL"),            Column("DONE", "LOGICAL")};
  Measure(
      "dbase3", records,
      [&] {
        CreateEmpty(dfdBaseIII, folder, "app3", columns);
        CreateEmpty(dfdBaseIII, folder, "app3c", columns);
      },
      [&] { return EngineAppends(dfdBaseIII, folder, "app3", 10, 0, records, false, FillValues3); },
      [&] { return CAppends3(folder + "/app3c.dbf", records); },
      [&] { CheckSame(folder + "/app3.dbf", folder + "/app3c.dbf"); },
      [&](int64_t few) {
        CreateEmpty(dfdBaseIII, folder, "app3s", columns);
        return EngineAppends(dfdBaseIII, folder, "app3s", 10, 0, few, true, FillValues3);
      });
}

void RunVfp(const std::string& folder, int64_t records) {
  const std::vector<TColumnInfo> columns = {Column("ID", "INTEGER"), Column("NAME", "CHAR", 20),
                                            Column("AMOUNT", "DOUBLE"), Column("WHEN", "DATETIME"),
                                            Column("NOTES", "MEMO")};
  Measure(
      "vfp_memo", records,
      [&] {
        CreateEmpty(dfVisualFoxPro, folder, "appv", columns);
        CreateEmpty(dfVisualFoxPro, folder, "appvc", columns);
      },
      [&] {
        return EngineAppends(dfVisualFoxPro, folder, "appv", 5, 0, records, false, FillValuesVfp);
      },
      [&] { return CAppendsVfp(folder + "/appvc.dbf", folder + "/appvc.fpt", records); },
      [&] {
        CheckSame(folder + "/appv.dbf", folder + "/appvc.dbf");
        CheckSame(folder + "/appv.fpt", folder + "/appvc.fpt");
      },
      [&](int64_t few) {
        CreateEmpty(dfVisualFoxPro, folder, "appvs", columns);
        return EngineAppends(dfVisualFoxPro, folder, "appvs", 5, 0, few, true, FillValuesVfp);
      });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_dbfappend <folder> [records] [dbase3|vfp]\n");
    return 2;
  }
  const std::string folder = argv[1];
  const int64_t records = argc > 2 ? std::atoll(argv[2]) : 1000000;
  if (records < 1 || records > 100000000) {
    std::fprintf(stderr, "records must be between 1 and 100000000\n");
    return 2;
  }
  const std::string only = argc > 3 ? argv[3] : "";
  if (!only.empty() && only != "dbase3" && only != "vfp") {
    std::fprintf(stderr, "the table is dbase3 or vfp\n");
    return 2;
  }
  try {
    if (only != "vfp") Run3(folder, records);
    if (only != "dbase3") RunVfp(folder, records);
  } catch (const Exception& e) {
    std::fprintf(stderr, "%s\n", e.Message.c_str());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}

// Table read throughput: writes a dBase III table of ten fields (C, N, D, L) and a Visual FoxPro
// table with a memo field, byte by byte from the file format (so that the figures do not depend
// on the writer), then reads every field of every record through the table engine, the whole
// record in one call (ReadFieldValues) and field by field as the data layer asks (null test,
// then the value), and prints records per second.
//
// Beside each engine figure it times a plain C loop over the same file as the machine's reference:
// the file read in large blocks, every number, date and logical parsed from its bytes, every text
// copied, memo text copied from the memo file read whole.
//
// Usage: bench_dbfread <folder> [records]     (default 1,000,000 records per table)
// Output, one line per table, read by bench/run_dbfread.py:
//   table=<name> file=<path> records=<n> seconds=<s> records_per_second=<r>
//     worst_records_per_second=<r> checksum=<c> per_field_records_per_second=<r>
//     per_field_worst_records_per_second=<r> c_seconds=<s> c_records_per_second=<r>
//     engine_vs_c=<ratio> allocations_per_record=<a> c_checksum=<c>
// Each reader runs five times, alternately; the best run gives the figure, the worst is shown.
// Allocations are those of the first whole-record run.
#include <algorithm>
#include <atomic>
#include <new>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "bench/BenchAllocations.h"
#include "bench/BenchTables.h"
#include "dbf/DBFDBase.h"
#include "foundation/MemBlob.h"
#include "platform/Endian.h"
#include "platform/Exceptions.h"

namespace {

using namespace travo;
using namespace travo::bench;

void CountValue(Variant& v, uint64_t& checksum) {
  if (v.VType() == varByRef) {
    if (auto* blob = dynamic_cast<TBlob*>(TSharedObject::FromVariant(v))) checksum += blob->GetSize();
    TDBFDBase::ReleaseBlobValue(v);
  } else {
    checksum += static_cast<uint64_t>(v.VType());
  }
}

// Reads every field of every record; returns the records read and a checksum of the values so
// that the work cannot be optimised away. Every reader sums into a local, added to `checksum`
// at the end: a sum kept in memory through the calls would chain each record's additions
// through the store buffer and time that instead of the reading. perField: field by field as
// the data layer asks (null test, then the value, into one Variant); otherwise the whole record
// in one call into a Variant per field (ReadFieldValues).
int64_t ReadAll(const std::string& folder, const std::string& name, TDBFFormat format,
                bool perField, uint64_t& checksum) {
  std::unique_ptr<TDBFDBase> table = TDBFDBase::GetDBFClass(format)(folder, name, format);
  table->Open();
  table->OpenFile(true, false);
  const int count = table->GetFieldCount();
  int64_t records = 0;
  uint64_t sum = 0;
  Variant v;
  std::vector<Variant> values(static_cast<size_t>(count));
  for (table->First(); !table->Eof(); table->Next()) {
    if (!table->ReadRecord()) break;
    ++records;
    if (!perField) {
      table->ReadFieldValues(values);
      for (Variant& value : values) CountValue(value, sum);
      continue;
    }
    for (int i = 0; i < count; ++i) {
      if (table->IsNullFlagsField(i) || table->IsFieldNull(i)) {
        sum += varNull;
        continue;
      }
      table->ReadFieldValue(v, i);
      CountValue(v, sum);
    }
  }
  table->CloseFiles();
  checksum += sum;
  return records;
}


// ---------------------------------------------------------------------------------------------
// The reference: a plain loop that knows the two layouts above.

struct CFile {
  int fd;
  explicit CFile(const std::string& path) : fd(::open(path.c_str(), O_RDONLY)) {
    if (fd < 0) throw std::runtime_error("cannot open " + path);
  }
  ~CFile() { ::close(fd); }
  size_t Read(uint8_t* p, size_t n) {
    size_t done = 0;
    while (done < n) {
      ssize_t r = ::read(fd, p + done, n - done);
      if (r <= 0) break;
      done += static_cast<size_t>(r);
    }
    return done;
  }
};

// Decimal text with an optional sign and point: the value scaled to an integer and its scale.
inline double CNumber(const uint8_t* p, int n) {
  int i = 0;
  while (i < n && p[i] == ' ') ++i;
  bool negative = false;
  if (i < n && p[i] == '-') negative = true, ++i;
  int64_t mantissa = 0;
  int scale = 0;
  bool point = false;
  for (; i < n && p[i] != ' '; ++i) {
    if (p[i] == '.') {
      point = true;
      continue;
    }
    mantissa = mantissa * 10 + (p[i] - '0');
    if (point) ++scale;
  }
  static const double kPowers[] = {1, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10};
  double value = static_cast<double>(mantissa) / kPowers[scale > 10 ? 10 : scale];
  return negative ? -value : value;
}

inline int32_t CDate(const uint8_t* p) {
  if (p[0] == ' ') return -1;
  auto d = [p](int i, int n) {
    int v = 0;
    for (int k = 0; k < n; ++k) v = v * 10 + (p[i + k] - '0');
    return v;
  };
  return d(0, 4) * 416 + d(4, 2) * 32 + d(6, 2);  // ordered, not a day count: enough here
}

inline size_t CText(const uint8_t* p, size_t n, char* out) {
  while (n > 0 && p[n - 1] == ' ') --n;
  std::memcpy(out, p, n);
  return n;
}

template <class Record>
int64_t CScan(const std::string& path, Record record) {
  CFile file(path);
  uint8_t head[32];
  if (file.Read(head, 32) != 32) throw std::runtime_error("short header");
  const int64_t count = LoadLE<uint32_t>(head + 4);
  const size_t headerSize = LoadLE<uint16_t>(head + 8), recordSize = LoadLE<uint16_t>(head + 10);
  if (::lseek(file.fd, static_cast<off_t>(headerSize), SEEK_SET) < 0) throw std::runtime_error("seek");
  const size_t perBlock = (1 << 20) / recordSize;
  std::vector<uint8_t> block(perBlock * recordSize);
  int64_t done = 0;
  while (done < count) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(count - done, static_cast<int64_t>(perBlock)));
    const size_t got = file.Read(block.data(), want * recordSize) / recordSize;
    for (size_t r = 0; r < got; ++r) record(block.data() + r * recordSize);
    done += static_cast<int64_t>(got);
    if (got < want) break;
  }
  return done;
}

int64_t CReadDBaseIII(const std::string& path, uint64_t& checksum) {
  char text[32];
  uint64_t sum = 0;
  const int64_t records = CScan(path, [&](const uint8_t* r) {
    if (r[0] == '*') return;
    ++r;
    sum += CText(r, 20, text) + CText(r + 20, 15, text) + CText(r + 35, 8, text);
    sum += static_cast<uint64_t>(CNumber(r + 43, 8) + CNumber(r + 51, 12) + CNumber(r + 63, 10));
    sum += static_cast<uint64_t>(CDate(r + 73) + CDate(r + 81));
    sum += (r[89] == 'T' || r[89] == 'Y') + (r[90] == 'T' || r[90] == 'Y');
  });
  checksum += sum;
  return records;
}

int64_t CReadVfp(const std::string& path, const std::string& memoPath, uint64_t& checksum) {
  std::vector<uint8_t> memo;
  {
    CFile file(memoPath);
    memo.resize(static_cast<size_t>(::lseek(file.fd, 0, SEEK_END)));
    ::lseek(file.fd, 0, SEEK_SET);
    memo.resize(file.Read(memo.data(), memo.size()));
  }
  if (memo.size() < 8) throw std::runtime_error("short memo file");
  const size_t blockSize = LoadBE<uint16_t>(&memo[6]);
  char text[64];
  std::string note;
  uint64_t sum = 0;
  const int64_t records = CScan(path, [&](const uint8_t* r) {
    if (r[0] == '*') return;
    ++r;
    sum += static_cast<uint32_t>(LoadLE<int32_t>(r));
    sum += CText(r + 4, 20, text);
    double amount;
    std::memcpy(&amount, r + 24, 8);
    sum += static_cast<uint64_t>(amount);
    sum += LoadLE<uint32_t>(r + 32) + LoadLE<uint32_t>(r + 36);
    const size_t at = static_cast<size_t>(LoadLE<uint32_t>(r + 40)) * blockSize;
    if (at != 0 && at + 8 <= memo.size()) {
      const size_t length = std::min<size_t>(LoadBE<uint32_t>(&memo[at + 4]), memo.size() - at - 8);
      note.assign(reinterpret_cast<const char*>(&memo[at + 8]), length);
      sum += note.size();
    }
  });
  checksum += sum;
  return records;
}

struct Timing {
  double Best = 0, Worst = 0;
  void Add(double seconds) {
    Best = Best == 0 ? seconds : std::min(Best, seconds);
    Worst = std::max(Worst, seconds);
  }
};

template <class F>
double Seconds(F f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The three readers run alternately kRounds times (the machine is shared: the best round is
// the figure, the worst is printed beside it); every round must read the same records and
// values. The reference's checksum is checked and printed as well: a sum nobody reads would let
// the compiler drop the parsing it stands for, and time the file reads alone.
template <class Reference>
void Measure(const char* label, const std::string& folder, const std::string& name,
             TDBFFormat format, Reference reference) {
  constexpr int kRounds = 5;
  Timing engine, perField, plain;
  int64_t records = -1;
  uint64_t checksum = 0, cChecksum = 0, allocations = 0;
  for (int round = 0; round < kRounds; ++round) {
    uint64_t sum = 0, fieldSum = 0, cSum = 0;
    int64_t n = 0, fieldN = 0, cN = 0;
    const uint64_t before = travo::bench::AllocationCount();
    engine.Add(Seconds([&] { n = ReadAll(folder, name, format, false, sum); }));
    if (round == 0) allocations = travo::bench::AllocationCount() - before;
    perField.Add(Seconds([&] { fieldN = ReadAll(folder, name, format, true, fieldSum); }));
    plain.Add(Seconds([&] { cN = reference(cSum); }));
    if (n != fieldN || sum != fieldSum) throw std::runtime_error("the two engine paths differ");
    if (cN != n) throw std::runtime_error("the reference loop read another record count");
    if (records >= 0 && (n != records || sum != checksum || cSum != cChecksum))
      throw std::runtime_error("a round read other values");
    records = n;
    checksum = sum;
    cChecksum = cSum;
  }
  auto rate = [records](double seconds) {
    return seconds > 0 ? static_cast<double>(records) / seconds : 0.0;
  };
  std::printf("table=%s file=%s/%s records=%lld seconds=%.3f records_per_second=%.0f "
              "worst_records_per_second=%.0f checksum=%llu per_field_records_per_second=%.0f "
              "per_field_worst_records_per_second=%.0f c_seconds=%.3f c_records_per_second=%.0f "
              "engine_vs_c=%.2f allocations_per_record=%.2f c_checksum=%llu\n",
              label, folder.c_str(), name.c_str(), static_cast<long long>(records), engine.Best,
              rate(engine.Best), rate(engine.Worst), static_cast<unsigned long long>(checksum),
              rate(perField.Best), rate(perField.Worst), plain.Best, rate(plain.Best),
              rate(engine.Best) > 0 ? rate(plain.Best) / rate(engine.Best) : 0.0,
              records > 0 ? static_cast<double>(allocations) / static_cast<double>(records) : 0.0,
              static_cast<unsigned long long>(cChecksum));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_dbfread <folder> [records]\n");
    return 2;
  }
  const std::string folder = argv[1];
  int64_t records = argc > 2 ? std::atoll(argv[2]) : 1000000;
  if (records < 1 || records > 100000000) {
    std::fprintf(stderr, "records must be between 1 and 100000000\n");
    return 2;
  }
  try {
    WriteDBaseIII(folder + "/bench3.dbf", records);
    Measure("dbase3", folder, "bench3.dbf", dfdBaseIII, [&](uint64_t& c) {
      return CReadDBaseIII(folder + "/bench3.dbf", c);
    });
    bool vfp = true;
    try {
      TDBFDBase::GetDBFClass(dfVisualFoxPro);
    } catch (const Exception&) {
      vfp = false;  // the Visual FoxPro class is not in this build
    }
    if (vfp) {
      WriteVfp(folder + "/benchvfp.dbf", folder + "/benchvfp.fpt", records);
      Measure("vfp_memo", folder, "benchvfp.dbf", dfVisualFoxPro, [&](uint64_t& c) {
        return CReadVfp(folder + "/benchvfp.dbf", folder + "/benchvfp.fpt", c);
      });
    }
  } catch (const Exception& e) {
    std::fprintf(stderr, "%s\n", e.Message.c_str());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}

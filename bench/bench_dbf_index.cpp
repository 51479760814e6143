// Production index costs, for both formats: a Visual FoxPro table with a compound index (CDX)
// and a dBase IV table with a multiple index (MDX), each of ID and NAME C(20) written byte by
// byte. For each: the build of one tag on NAME by CREATE INDEX, appends with the tag kept
// current against the same appends to an identical table without index, and seeks on the tag
// against full scans. Appends are measured twice: on their own, and each in a statement of its
// own as SQL runs them; the second once more after the files were read anew from the disk.
// Prints the times and the two ratios an index is judged by: the cost of an append with upkeep
// over a plain append, and how many times faster a seek is than a scan. Beside them, the peer of
// the upkeep's one page write, a C loop writing pages at scattered places of a file as large,
// and what a plain append and that one write cost together: the least an append that keeps the
// tag on disk can cost.
//
// Usage: bench_dbf_index <folder> [records] [appends] [rounds] [plain|statement|both]
//        (default 1,000,000, 100,000 per mode, 5 rounds and both modes)
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "dbf/DBFDBase.h"
#include "dbf/DBFIndexes.h"
#include "foundation/TableMembers.h"
#include "platform/Exceptions.h"

namespace {

using namespace travo;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point from) {
  return std::chrono::duration<double>(Clock::now() - from).count();
}

// The processor time of the process (user and system), which other programs on a busy machine
// disturb less than the elapsed time.
double CpuNow() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

struct TTimes {
  double Wall = 0;
  double Cpu = 0;
};

std::string Name(int64_t i) {
  char buffer[32];
  // A scattered order of names, so that appends land all over the tag.
  std::snprintf(buffer, sizeof buffer, "name%09lld",
                static_cast<long long>((i * 2654435761LL) % 1000000007LL));
  return buffer;
}

// Visual FoxPro: ID I (binary), NAME C(20), the 263-byte backlink. dBase IV: ID N(10) (digits),
// NAME C(20).
void WriteTable(const std::string& path, TDBFFormat format, int64_t records) {
  const bool fox = format == dfVisualFoxPro;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path);
  const uint8_t idSize = fox ? 4 : 10;
  const size_t headerSize = 32 + 32 * 2 + 1 + (fox ? 263 : 0);
  const size_t recordSize = 1 + idSize + 20;
  std::vector<uint8_t> header(headerSize, 0);
  header[0] = fox ? 0x30 : 0x03;
  const uint32_t count = static_cast<uint32_t>(records);
  std::memcpy(&header[4], &count, 4);
  header[8] = static_cast<uint8_t>(headerSize);
  header[9] = static_cast<uint8_t>(headerSize >> 8);
  header[10] = static_cast<uint8_t>(recordSize);
  auto field = [&](size_t at, const char* name, char type, uint8_t length, uint8_t offset) {
    std::memcpy(&header[at], name, std::strlen(name));
    header[at + 11] = static_cast<uint8_t>(type);
    if (fox) header[at + 12] = offset;
    header[at + 16] = length;
  };
  field(32, "ID", fox ? 'I' : 'N', idSize, 1);
  field(64, "NAME", 'C', 20, static_cast<uint8_t>(1 + idSize));
  header[96] = 0x0D;
  out.write(reinterpret_cast<const char*>(header.data()),
            static_cast<std::streamsize>(header.size()));
  std::vector<char> record(recordSize);
  for (int64_t i = 0; i < records; ++i) {
    record[0] = ' ';
    const int32_t id = static_cast<int32_t>(i + 1);
    if (fox) {
      std::memcpy(&record[1], &id, 4);
    } else {
      char digits[16];
      std::snprintf(digits, sizeof digits, "%10d", id);
      std::memcpy(&record[1], digits, 10);
    }
    std::string name = Name(i);
    name.resize(20, ' ');
    std::memcpy(&record[1 + idSize], name.data(), 20);
    out.write(record.data(), static_cast<std::streamsize>(record.size()));
  }
  out.put(0x1A);
}

// Lets the system's cached copy of a file go (written out first), so that it is read from the
// disk again.
void Uncache(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) throw std::runtime_error("cannot open " + path);
  fdatasync(fd);
  posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  close(fd);
}

std::unique_ptr<TDBFDBase> OpenTable(const std::string& folder, const char* name,
                                     TDBFFormat format) {
  auto t = TDBFDBase::GetDBFClass(format)(folder, name, format);
  t->ConnectMode = cmExclusive;
  t->Open();
  t->OpenFile(false, false);
  return t;
}

// How the appends are framed: each on its own (no undo log), or each in a statement of its own
// as SQL runs an INSERT in autocommit mode (the undo log started before and cleared after).
enum TMode { mdPlain, mdStatement };

TTimes Appends(TDBFDBase& table, int64_t first, int64_t count, TMode mode) {
  TVirtualValues values(2);
  std::vector<std::string> names;
  names.reserve(static_cast<size_t>(count));
  for (int64_t i = first; i < first + count; ++i) names.push_back(Name(i));
  const auto start = Clock::now();
  const double cpu = CpuNow();
  for (int64_t i = first; i < first + count; ++i) {
    values[0].SetInt64(i + 1);
    values[1].SetText(names[static_cast<size_t>(i - first)]);
    if (mode == mdStatement) {
      table.ClearUndoLog();
      table.SetInTransaction(true);
      table.AppendRecord(values);
      table.ClearUndoLog();
      table.SetInTransaction(false);
    } else {
      table.AppendRecord(values);
    }
  }
  return {Seconds(start), CpuNow() - cpu};
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The appends of one mode in `rounds` rounds, the plain and the indexed table taking turns (the
// one going first alternating too), so that a busy machine disturbs both alike. The ratio is the
// median of the rounds' ratios of processor time.
// Returns the processor time of a plain append.
double CompareAppends(TDBFDBase& plain, TDBFDBase& indexed, int64_t& next, int64_t appends,
                      int rounds, TMode mode) {
  const int64_t perRound = std::max<int64_t>(1, appends / rounds);
  std::vector<double> ratios, wallRatios;
  TTimes plainTotal, indexedTotal;
  for (int r = 0; r < rounds; ++r) {
    TTimes p, x;
    if (r % 2 == 0) {
      p = Appends(plain, next, perRound, mode);
      x = Appends(indexed, next, perRound, mode);
    } else {
      x = Appends(indexed, next, perRound, mode);
      p = Appends(plain, next, perRound, mode);
    }
    next += perRound;
    plainTotal.Wall += p.Wall;
    plainTotal.Cpu += p.Cpu;
    indexedTotal.Wall += x.Wall;
    indexedTotal.Cpu += x.Cpu;
    ratios.push_back(x.Cpu / p.Cpu);
    wallRatios.push_back(x.Wall / p.Wall);
  }
  const double n = static_cast<double>(perRound * rounds);
  std::printf("  %s, %lld appends in %d rounds: without index %.2f us, with the tag kept %.2f us"
              " per append (processor time); wall %.3f s and %.3f s\n",
              mode == mdStatement ? "each append its own statement" : "appends outside a statement",
              static_cast<long long>(perRound * rounds), rounds, plainTotal.Cpu / n * 1e6,
              indexedTotal.Cpu / n * 1e6, plainTotal.Wall, indexedTotal.Wall);
  std::printf("    upkeep ratio (goal <= 2.00): %.2f median of rounds (wall %.2f); the upkeep's own"
              " cost over a plain append: %.2f\n",
              Median(ratios), Median(wallRatios), Median(ratios) - 1);
  return plainTotal.Cpu / n;
}

// The peer of the upkeep's write: a plain C loop writing one page of the index's page size at a
// scattered place of a file of the index's size (written in small pieces, as the index is), in
// processor time per write. Every index kept on disk as its table changes writes at least one
// such page per append.
double ScatteredPageWrite(const std::string& folder, int64_t fileBytes, int pageBytes) {
  const std::string path = folder + "/scattered.bin";
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + path);
  std::vector<uint8_t> piece(4096, 0);
  const int64_t pages = std::max<int64_t>(1, fileBytes / pageBytes);
  for (int64_t at = 0; at < pages * pageBytes; at += 4096)
    if (pwrite(fd, piece.data(), piece.size(), at) != static_cast<ssize_t>(piece.size()))
      throw std::runtime_error("cannot write " + path);
  std::vector<uint8_t> page(static_cast<size_t>(pageBytes), 'x');
  const int writes = 100000;
  uint64_t x = 88172645463325252ull;
  const double cpu = CpuNow();
  for (int i = 0; i < writes; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    const auto at =
        static_cast<off_t>(static_cast<int64_t>(x % static_cast<uint64_t>(pages)) * pageBytes);
    if (pwrite(fd, page.data(), page.size(), at) != static_cast<ssize_t>(page.size()))
      throw std::runtime_error("cannot write " + path);
  }
  const double seconds = CpuNow() - cpu;
  close(fd);
  std::remove(path.c_str());
  return seconds / writes;
}

void Run(const std::string& folder, TDBFFormat format, int64_t records, int64_t appends,
         int rounds, const std::string& modes) {
  const bool fox = format == dfVisualFoxPro;
  const char* label = fox ? "CDX (Visual FoxPro)" : "MDX (dBase IV)";
  const std::string prefix = fox ? "fox" : "db4";
  const std::string indexedName = prefix + "_indexed", plainName = prefix + "_plain";
  WriteTable(folder + "/" + indexedName + ".dbf", format, records);
  WriteTable(folder + "/" + plainName + ".dbf", format, records);
  std::remove((folder + "/" + indexedName + (fox ? ".cdx" : ".mdx")).c_str());

  auto indexed = OpenTable(folder, indexedName.c_str(), format);
  TConstraintInfo tag;
  tag.Name = "NAME";
  TTableMembers members;
  members.Columns.resize(1);
  members.Columns[0].Name = "NAME";
  members.Constraints.push_back(tag);
  auto start = Clock::now();
  indexed->CreateIndex(members);
  const double build = Seconds(start);

  auto plain = OpenTable(folder, plainName.c_str(), format);
  std::printf("%s, records=%lld appends=%lld\n", label, static_cast<long long>(records),
              static_cast<long long>(appends));
  std::printf("  index build (CREATE INDEX): %.3f s\n", build);
  int64_t next = records;
  double plainOutside = 0, plainStatement = 0;
  if (modes != "statement")
    plainOutside = CompareAppends(*plain, *indexed, next, appends, rounds, mdPlain);
  if (modes != "plain")
    plainStatement = CompareAppends(*plain, *indexed, next, appends, rounds, mdStatement);
  {
    const std::string indexPath = folder + "/" + indexedName + (fox ? ".cdx" : ".mdx");
    const int64_t indexBytes = static_cast<int64_t>(std::filesystem::file_size(indexPath));
    const int pageBytes = fox ? 512 : 1024;
    const double pageWrite = ScatteredPageWrite(folder, indexBytes, pageBytes);
    std::printf("  peer: a C loop writing one %d-byte page at a scattered place of a file of the"
                " index's size (%.1f MB): %.2f us a write\n",
                pageBytes, static_cast<double>(indexBytes) / 1e6, pageWrite * 1e6);
    // No append that writes the changed page of the tag when it changes can cost less than a
    // plain append and that one write.
    for (const auto& [label, plainAppend] : {std::pair{"outside a statement", plainOutside},
                                             std::pair{"in a statement", plainStatement}}) {
      if (plainAppend <= 0) continue;
      std::printf("    a plain append %s and that one write: %.2f us, %.2f x a plain append\n",
                  label, (plainAppend + pageWrite) * 1e6, (plainAppend + pageWrite) / plainAppend);
    }
  }

  // Seeks for names spread over the table, against scans comparing every record's name.
  TDBFIndexFile& index = *indexed->GetIndexFile();
  const int seeks = 1000;
  std::mt19937_64 rng(42);
  int64_t found = 0;
  start = Clock::now();
  for (int s = 0; s < seeks; ++s) {
    TVirtualValue value;
    value.SetText(Name(static_cast<int64_t>(rng() % static_cast<uint64_t>(records))));
    TBytes key;
    indexed->BuildIndexKey(key, value, 1, 0);
    bool hit = false;
    TIndexPath path = index.SeekKey(0, key, hit);
    found += hit ? 1 : 0;
  }
  const double seekSeconds = Seconds(start) / seeks;
  const std::string wanted = Name(records / 2);
  start = Clock::now();
  int64_t scanned = 0;
  for (indexed->First(); !indexed->Eof(); indexed->Next()) {
    if (!indexed->ReadRecord()) break;
    if (indexed->GetFieldText(1) == wanted) ++scanned;
  }
  const double scanSeconds = Seconds(start);

  std::printf("  seek: %.1f us (%lld of %d found), scan: %.3f s (%lld found), ratio %.0f\n",
              seekSeconds * 1e6, static_cast<long long>(found), seeks, scanSeconds,
              static_cast<long long>(scanned), scanSeconds / seekSeconds);
  std::fflush(stdout);

  // The same appends on files the system reads anew from the disk, as after a restart: the
  // tables are closed, the system's copies of their files let go, and the tables opened again
  // (the index read and checked throughout).
  if (modes == "plain") return;
  indexed.reset();
  start = Clock::now();
  indexed = OpenTable(folder, indexedName.c_str(), format);
  const double reopenCached = Seconds(start);
  indexed.reset();
  plain.reset();
  for (const std::string& name : {indexedName + ".dbf", plainName + ".dbf",
                                  indexedName + (fox ? ".cdx" : ".mdx")})
    Uncache(folder + "/" + name);
  start = Clock::now();
  indexed = OpenTable(folder, indexedName.c_str(), format);
  const double reopen = Seconds(start);
  plain = OpenTable(folder, plainName.c_str(), format);
  std::printf("  open with the index read and checked: %.3f s from the system's cache, %.3f s from"
              " disk\n",
              reopenCached, reopen);
  std::printf("  from disk:\n");
  CompareAppends(*plain, *indexed, next, appends, rounds, mdStatement);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: %s <folder> [records] [appends] [rounds] [plain|statement|both]\n",
                 argv[0]);
    return 2;
  }
  const std::string folder = argv[1];
  const int64_t records = argc > 2 ? std::atoll(argv[2]) : 1000000;
  const int64_t appends = argc > 3 ? std::atoll(argv[3]) : 100000;
  const int rounds = argc > 4 ? std::max(1, std::atoi(argv[4])) : 5;
  const std::string modes = argc > 5 ? argv[5] : "both";
  try {
    Run(folder, dfVisualFoxPro, records, appends, rounds, modes);
    Run(folder, dfdBaseIV, records, appends, rounds, modes);
  } catch (const Exception& e) {
    std::fprintf(stderr, "error: %s\n", e.Message.c_str());
    return 1;
  }
  return 0;
}

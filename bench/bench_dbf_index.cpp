// Compound index (CDX) costs: writes a Visual FoxPro table of ID I and NAME C(20) byte by byte,
// builds a tag on NAME with CREATE INDEX (the index build), appends records to that table with
// the tag kept current and to an identical table without index, and compares seeks on the tag
// with full scans. Prints the times and the two ratios the index is judged by: the cost of an
// append with upkeep over a plain append, and how many times faster a seek is than a scan.
//
// Usage: bench_dbf_index <folder> [records] [appends]   (default 1,000,000 and 100,000)
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "dbf/DBFDBase.h"
#include "dbf/DBFIndexes.h"
#include "platform/Exceptions.h"
#include "sqlite/LiteParserVirtual.h"

namespace {

using namespace travo;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point from) {
  return std::chrono::duration<double>(Clock::now() - from).count();
}

std::string Name(int64_t i) {
  char buffer[32];
  // A scattered order of names, so that appends land all over the tag.
  std::snprintf(buffer, sizeof buffer, "name%09lld",
                static_cast<long long>((i * 2654435761LL) % 1000000007LL));
  return buffer;
}

void WriteTable(const std::string& path, int64_t records) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path);
  const size_t headerSize = 32 + 32 * 2 + 1 + 263;
  std::vector<uint8_t> header(headerSize, 0);
  header[0] = 0x30;
  std::memcpy(&header[4], &records, 4);
  header[8] = static_cast<uint8_t>(headerSize);
  header[9] = static_cast<uint8_t>(headerSize >> 8);
  header[10] = 1 + 4 + 20;
  auto field = [&](size_t at, const char* name, char type, uint8_t length, uint8_t offset) {
    std::memcpy(&header[at], name, std::strlen(name));
    header[at + 11] = static_cast<uint8_t>(type);
    header[at + 12] = offset;
    header[at + 16] = length;
  };
  field(32, "ID", 'I', 4, 1);
  field(64, "NAME", 'C', 20, 5);
  header[96] = 0x0D;
  out.write(reinterpret_cast<const char*>(header.data()),
            static_cast<std::streamsize>(header.size()));
  std::vector<char> record(25);
  for (int64_t i = 0; i < records; ++i) {
    record[0] = ' ';
    const int32_t id = static_cast<int32_t>(i + 1);
    std::memcpy(&record[1], &id, 4);
    std::string name = Name(i);
    name.resize(20, ' ');
    std::memcpy(&record[5], name.data(), 20);
    out.write(record.data(), static_cast<std::streamsize>(record.size()));
  }
  out.put(0x1A);
}

std::unique_ptr<TDBFDBase> OpenTable(const std::string& folder, const char* name) {
  auto t = TDBFDBase::GetDBFClass(dfVisualFoxPro)(folder, name, dfVisualFoxPro);
  t->ConnectMode = cmExclusive;
  t->Open();
  t->OpenFile(false, false);
  return t;
}

double Appends(TDBFDBase& table, int64_t first, int64_t count) {
  TVirtualValues values(2);
  const auto start = Clock::now();
  for (int64_t i = first; i < first + count; ++i) {
    values[0].SetInt64(i + 1);
    values[1].SetText(Name(i));
    table.AppendRecord(values);
  }
  return Seconds(start);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <folder> [records] [appends]\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[1];
  const int64_t records = argc > 2 ? std::atoll(argv[2]) : 1000000;
  const int64_t appends = argc > 3 ? std::atoll(argv[3]) : 100000;
  try {
    WriteTable(folder + "/indexed.dbf", records);
    WriteTable(folder + "/plain.dbf", records);
    std::remove((folder + "/indexed.cdx").c_str());

    auto indexed = OpenTable(folder, "indexed");
    TConstraintInfo tag;
    tag.Name = "NAME";
    TTableMembers members;
    members.Columns.resize(1);
    members.Columns[0].Name = "NAME";
    members.Constraints.push_back(tag);
    auto start = Clock::now();
    indexed->CreateIndex(members);
    const double build = Seconds(start);

    auto plain = OpenTable(folder, "plain");
    const double plainAppends = Appends(*plain, records, appends);
    const double indexedAppends = Appends(*indexed, records, appends);

    // Seeks for names spread over the table, against scans comparing every record's name.
    TDBFIndexFile& index = *indexed->IndexFile;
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

    std::printf("records=%lld appends=%lld\n", static_cast<long long>(records),
                static_cast<long long>(appends));
    std::printf("index build (CREATE INDEX + REINDEX): %.3f s\n", build);
    std::printf("appends without index: %.3f s, with the tag kept: %.3f s, ratio %.2f\n",
                plainAppends, indexedAppends, indexedAppends / plainAppends);
    std::printf("seek: %.1f us (%lld of %d found), scan: %.3f s (%lld found), ratio %.0f\n",
                seekSeconds * 1e6, static_cast<long long>(found), seeks, scanSeconds,
                static_cast<long long>(scanned), scanSeconds / seekSeconds);
  } catch (const Exception& e) {
    std::fprintf(stderr, "error: %s\n", e.Message.c_str());
    return 1;
  }
  return 0;
}

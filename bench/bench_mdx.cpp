// The MDX production index: over a generated dBase IV table of 1,000,000 records (ID N(10), NAME
// C(20)), the time to build one tag on ID, 100,000 appends that keep the tag current against the
// same appends to a copy of the table without index, and a seek for one ID against a full scan
// of the table; also the time to open the table, which checks every page of its index. Prints
// each figure and the ratios. Usage: bench_mdx [rows] [appends] [folder]
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "dbf/DBFDBase.h"
#include "dbf/DBFIndexes.h"
#include "dbf/DBFMdx.h"
#include "platform/Endian.h"
#include "sqlite/LiteParserVirtual.h"
#include "virtual/VirtualValues.h"

namespace {

using namespace travo;
namespace fs = std::filesystem;

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::unique_ptr<TDBFDBase> OpenWritable(const std::string& folder, const std::string& name) {
  auto t = TDBFDBase::GetDBFClass(dfdBaseIV)(folder, name, dfdBaseIV);
  t->Open();
  t->OpenFile(false, false);
  return t;
}

TVirtualValues Row(int64_t id) {
  TVirtualValues row(2);
  row[0].SetInt64(id);
  row[1].SetText("Name " + std::to_string(id % 9973));
  return row;
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t rows = argc > 1 ? std::atoll(argv[1]) : 1000000;
  const int64_t appends = argc > 2 ? std::atoll(argv[2]) : 100000;
  const std::string folder =
      argc > 3 ? argv[3] : (fs::temp_directory_path() / "travo-bench-mdx").string();
  fs::remove_all(folder);
  fs::create_directories(folder);

  // The table without index.
  {
    auto t = TDBFDBase::GetDBFClass(dfdBaseIV)(folder, "plain", dfdBaseIV);
    TColumnInfo id, name;
    id.Name = "ID";
    id.DataType = "NUMERIC";
    id.Length = 10;
    name.Name = "NAME";
    name.DataType = "CHAR";
    name.Length = 20;
    TTableMembers members;
    members.Columns = {id, name};
    t->CreateTable(folder, "plain", members);
    auto start = std::chrono::steady_clock::now();
    for (int64_t i = 1; i <= rows; ++i) {
      TVirtualValues row = Row(i);
      t->AppendRecord(row);
    }
    std::printf("generate %lld records        %9.3f s\n", static_cast<long long>(rows),
                Seconds(start));
  }
  fs::copy_file(folder + "/plain.dbf", folder + "/indexed.dbf");

  // One tag on ID, built over every record.
  double build = 0;
  {
    auto t = OpenWritable(folder, "indexed");
    auto start = std::chrono::steady_clock::now();
    t->KeyFields.assign(static_cast<size_t>(t->GetFieldCount()), false);
    t->NewTags = {{0, "ID"}};
    t->IndexFile = TMDXFile::CreateIndex(*t, folder + "/indexed.mdx", true);
    TBytes key;
    for (t->First(); !t->Eof(); t->Next()) {
      if (!t->ReadRecord()) break;
      t->BuildIndexKey(key, TVirtualValue(), -1, 0);
      t->IndexFile->InsertKey(0, static_cast<int32_t>(t->RecIndex + 1), key);
    }
    build = Seconds(start);
    t->Header[28] = static_cast<uint8_t>(t->Header[28] | 0x01);
    t->WriteHeader();
    std::printf("build the ID tag              %9.3f s  %12.0f keys/s\n", build,
                static_cast<double>(rows) / build);
  }

  // Appends with and without upkeep.
  double plain = 0, kept = 0;
  {
    auto t = OpenWritable(folder, "plain");
    auto start = std::chrono::steady_clock::now();
    for (int64_t i = 1; i <= appends; ++i) {
      TVirtualValues row = Row(rows + i);
      t->AppendRecord(row);
    }
    plain = Seconds(start);
  }
  {
    auto t = OpenWritable(folder, "indexed");
    if (t->IndexFile == nullptr) {
      std::printf("the index did not open\n");
      return 1;
    }
    auto start = std::chrono::steady_clock::now();
    for (int64_t i = 1; i <= appends; ++i) {
      TVirtualValues row = Row(rows + i);
      t->AppendRecord(row);
    }
    kept = Seconds(start);
  }
  std::printf("%lld appends, no index        %9.3f s  %12.0f rows/s\n",
              static_cast<long long>(appends), plain, static_cast<double>(appends) / plain);
  std::printf("%lld appends, MDX tag kept    %9.3f s  %12.0f rows/s\n",
              static_cast<long long>(appends), kept, static_cast<double>(appends) / kept);
  std::printf("upkeep cost                   %9.2fx a plain append\n", kept / plain);

  // A seek against a full scan.
  {
    auto opening = std::chrono::steady_clock::now();
    auto t = OpenWritable(folder, "indexed");
    std::printf("open the table and check its index %9.3f s\n", Seconds(opening));
    const int64_t total = t->GetRecordCount();
    std::mt19937_64 random(42);
    const int seeks = 10000;
    int64_t hits = 0;
    auto start = std::chrono::steady_clock::now();
    for (int s = 0; s < seeks; ++s) {
      const int64_t id = 1 + static_cast<int64_t>(random() % static_cast<uint64_t>(total));
      TVirtualValue value;
      value.SetInt64(id);
      TBytes key;
      t->BuildIndexKey(key, value, 0, 0);
      bool found = false;
      TIndexPath path = t->IndexFile->SeekKey(0, key, found);
      if (!found) continue;
      TIndexPath end = t->IndexFile->SkipEqualKeys(path.Leaf(), 0, key, found);
      std::vector<int32_t> records;
      t->IndexFile->CollectRecNos(path.Leaf(), end.Leaf(), 0, records);
      for (int32_t r : records) {
        t->SetRecNo(r - 1);
        if (t->ReadRecord()) ++hits;
      }
    }
    const double seek = Seconds(start) / seeks;
    start = std::chrono::steady_clock::now();
    const int64_t wanted = total / 2;
    int64_t scanned = 0;
    for (t->First(); !t->Eof(); t->Next()) {
      if (!t->ReadRecord()) break;
      Variant v;
      t->ReadFieldValue(v, 0);
      if (v.AsInt64() == wanted) ++scanned;
    }
    const double scan = Seconds(start);
    std::printf("seek (%lld found of %d)        %9.6f ms\n", static_cast<long long>(hits), seeks,
                seek * 1000);
    std::printf("full scan of %lld records     %9.3f s\n", static_cast<long long>(total), scan);
    std::printf("a seek is                     %9.0fx faster than the scan\n", scan / seek);
  }
  fs::remove_all(folder);
  return 0;
}

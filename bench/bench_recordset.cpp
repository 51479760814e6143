// Record-set fetch throughput: reads 1,000,000 rows of ten fields (nine fixed-size kinds and one
// inline text) from the test provider through a record set: forward-only taking each row into a
// record buffer, the same reading every field in its external form, and with FetchAll. The peer
// is a plain loop that copies the same rows into one record buffer field by field. Also counts
// heap allocations (operator new) per row during the forward-only read.
// Usage: bench_recordset [rows]
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "access/CRAccess.h"
#include "bench/BenchAllocations.h"
#include "tests/access/TestProvider.h"

namespace {

using namespace travo;
using namespace travo::testprov;

constexpr int kPhysicalRows = 1000;

std::shared_ptr<TMemDatabase> MakeDb(int64_t rows) {
  auto db = std::make_shared<TMemDatabase>();
  TMemTable& t = db->AddTable("bench", {{"ID", dkInteger},
                                        {"BIG", dkBigInt},
                                        {"PRICE", dkFloat},
                                        {"D", dkDate},
                                        {"TS", dkDateTime},
                                        {"FLAG", dkBoolean},
                                        {"QTY", dkInteger},
                                        {"RATE", dkFloat},
                                        {"SERIAL", dkBigInt},
                                        {"CODE", dkVarChar, 16}});
  for (int i = 0; i < kPhysicalRows; ++i)
    t.Rows.push_back({Variant(int32_t{i}), Variant(int64_t{i} * 1000003),
                      Variant(i * 0.25), Variant::FromDate(40000.0 + i),
                      Variant::FromDate(40000.5 + i), Variant(i % 2 == 0), Variant(int32_t{i % 17}),
                      Variant(1.0 / (i + 1)), Variant(int64_t{i} << 20),
                      Variant("C" + std::to_string(100000 + i))});
  db->RepeatResult = rows / kPhysicalRows;
  return db;
}

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Reads every field of the current record in its external form; returns a checksum.
int64_t ReadFields(TData& data, uint8_t* record, uint8_t* scratch) {
  int64_t sum = 0;
  for (int i = 0; i < data.FieldDescs->Count(); ++i) {
    TFieldDesc* fd = data.FieldDescs->Items(i);
    uint16_t length = 0;
    bool isNull = false;
    data.GetField(*fd, record, scratch, length, false, isNull);
    sum += scratch[0] + length;
  }
  return sum;
}

struct TResult {
  int64_t Rows = 0;
  double Seconds = 0;
  int64_t Allocations = 0;
  int64_t Checksum = 0;
};

TResult FetchThroughRecordSet(TTestConnection& c, bool forwardOnly, bool readFields) {
  auto rs = CreateRecordSetFor(c);
  if (forwardOnly)
    rs->SetProp(pkUniDirectional, true);
  else
    rs->SetProp(pkFetchAll, true);
  rs->SetSQL("SELECT * FROM bench");
  TResult r;
  const auto start = std::chrono::steady_clock::now();
  rs->Open();
  std::vector<uint8_t> record(static_cast<size_t>(rs->RecordSize));
  std::vector<uint8_t> scratch(64);
  const int64_t allocationsBefore = travo::bench::AllocationCount();
  for (;;) {
    rs->GetNextRecord(record.data());
    if (rs->GetEof()) break;
    if (readFields) r.Checksum += ReadFields(*rs, record.data(), scratch.data());
    ++r.Rows;
  }
  r.Allocations = travo::bench::AllocationCount() - allocationsBefore;
  r.Seconds = Seconds(start);
  return r;
}

// The peer: the same rows copied by a plain loop into one record buffer of the same layout.
TResult PlainCopy(TTestConnection& c, int64_t rows) {
  auto rs = CreateRecordSetFor(c);
  rs->SetSQL("SELECT * FROM bench");
  rs->SetProp(pkUniDirectional, true);
  rs->Open();  // only for the field layout
  TMemTable& t = *c.Db->Find("bench");
  std::vector<uint8_t> record(static_cast<size_t>(rs->RecordSize));
  TResult r;
  const auto start = std::chrono::steady_clock::now();
  for (int64_t n = 0; n < rows; ++n) {
    const auto& row = t.Rows[static_cast<size_t>(n % kPhysicalRows)];
    uint8_t* rec = record.data();
    for (int i = 0; i < rs->FieldDescs->Count(); ++i) {
      const TFieldDesc& fd = *rs->FieldDescs->Items(i);
      const Variant& v = row[static_cast<size_t>(i)];
      uint8_t* p = rec + fd.DataOffset;
      switch (fd.DataType) {
        case dkInteger: StoreLE32(p, static_cast<uint32_t>(v.AsInteger())); break;
        case dkBigInt: StoreLE64(p, static_cast<uint64_t>(v.AsInt64())); break;
        case dkFloat: StoreLEDouble(p, v.AsDouble()); break;
        case dkDate:
        case dkDateTime: StoreLEDouble(p, v.AsDateTime()); break;
        case dkBoolean: StoreLE16(p, v.AsBoolean() ? 0xFFFF : 0); break;
        default: {
          const std::string& s = v.StrRef();
          StoreLE16(rec + fd.Offset, static_cast<uint16_t>(s.size()));
          std::memcpy(p, s.data(), s.size());
          p[s.size()] = 0;
        }
      }
      r.Checksum += p[0];
    }
    ++r.Rows;
  }
  r.Seconds = Seconds(start);
  return r;
}

void Report(const char* step, const TResult& r, const TResult* peer) {
  const double rate = r.Seconds > 0 ? static_cast<double>(r.Rows) / r.Seconds : 0.0;
  std::printf("%-34s %9lld rows %8.3f s %13.0f rows/s", step, static_cast<long long>(r.Rows),
              r.Seconds, rate);
  if (peer != nullptr && peer->Seconds > 0 && r.Seconds > 0)
    std::printf("   %.2fx the peer's time", r.Seconds / peer->Seconds);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  int64_t rows = argc > 1 ? std::atoll(argv[1]) : 1000000;
  if (rows < kPhysicalRows) rows = kPhysicalRows;
  rows -= rows % kPhysicalRows;
  auto db = MakeDb(rows);
  auto c = CreateConnection<TTestConnection>(db);
  c->Connect("");
  const TResult peer = PlainCopy(*c, rows);
  const TResult fetchOnly = FetchThroughRecordSet(*c, true, false);
  const TResult forward = FetchThroughRecordSet(*c, true, true);
  const TResult all = FetchThroughRecordSet(*c, false, true);
  Report("peer: plain copy loop", peer, nullptr);
  Report("record set, forward-only, rows", fetchOnly, &peer);
  Report("  ... and every field read", forward, &peer);
  Report("record set, FetchAll, fields read", all, &peer);
  std::printf("heap allocations while reading forward-only: %lld (%.4f per row)\n",
              static_cast<long long>(forward.Allocations),
              static_cast<double>(forward.Allocations) / static_cast<double>(forward.Rows));
  if (forward.Checksum != all.Checksum) {
    std::printf("checksums differ\n");
    return 1;
  }
  return 0;
}

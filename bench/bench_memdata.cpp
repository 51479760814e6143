// Record list throughput: appends 1,000,000 records of ten mixed fields to a TMemData, reads every
// field of every record walking forward, and sorts the list on an integer and on a text field.
// Prints rows per second for each step. Usage: bench_memdata [rows]
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/MemRecordList.h"

namespace {

using namespace travo;

struct FieldSpec {
  const char* Name;
  TDataKind Kind;
  uint16_t Length;
};

constexpr FieldSpec kFields[] = {{"ID", dkInteger, 0},      {"NAME", dkVarChar, 24},
                                 {"WNAME", dkWVarChar, 12}, {"TXT", dkExtVarChar, 40},
                                 {"PRICE", dkFloat, 0},     {"BIG", dkBigInt, 0},
                                 {"D", dkDateTime, 0},      {"FLAG", dkBoolean, 0},
                                 {"SMALL", dkSmallInt, 0},  {"KEY", dkInteger, 0}};

class TBenchList : public TMemData {
 public:
  void InternalInitFieldDescs() override {
    uint16_t no = 0;
    for (const auto& spec : kFields) {
      std::unique_ptr<TFieldDesc> fd = CreateFieldDesc();
      fd->Name = spec.Name;
      fd->ActualName = spec.Name;
      fd->SetDataType(spec.Kind);
      fd->Length = spec.Length;
      fd->Size = GetBufferSize(spec.Kind, spec.Length);
      fd->FieldNo = ++no;
      FieldDescs->Add(std::move(fd));
    }
  }
  void InternalOpen(bool disableInitFields) override {
    if (!disableInitFields) InitFields();
  }
  ~TBenchList() override { Close(); }
};

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void Report(const char* step, int64_t rows, double seconds) {
  std::printf("%-28s %9.3f s  %12.0f rows/s\n", step, seconds,
              seconds > 0 ? static_cast<double>(rows) / seconds : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  const int32_t rows = argc > 1 ? std::atoi(argv[1]) : 1000000;
  auto data = CreateData<TBenchList>();
  data->Open();
  std::vector<const TFieldDesc*> fields;
  for (const auto& spec : kFields) fields.push_back(data->FindField(spec.Name));

  // Append.
  uint8_t* record = data->AllocRecBuf();
  char name[32];
  const char16_t wname[] = u"wide name";
  const std::string text = "a heap-held text value";
  auto start = std::chrono::steady_clock::now();
  uint32_t seed = 7;
  for (int32_t i = 0; i < rows; ++i) {
    seed = seed * 1103515245u + 12345u;
    data->InitRecord(record);
    const int32_t id = i;
    const int len = std::snprintf(name, sizeof name, "name %08u", seed >> 4);
    const double price = i * 0.25;
    const int64_t big = static_cast<int64_t>(i) * 1000003;
    const double when = 63800000000000.0 + i * 1000.0;  // ms since 0001-01-01
    const uint16_t flag = i & 1;
    const int16_t small = static_cast<int16_t>(i % 30000);
    const int32_t key = static_cast<int32_t>(seed >> 8);
    data->PutField(*fields[0], record, &id, 0, false, false);
    data->PutField(*fields[1], record, name, static_cast<uint16_t>(len), false, false);
    data->PutField(*fields[2], record, wname, 9, false, false);
    data->PutField(*fields[3], record, text.data(), static_cast<uint16_t>(text.size()), false,
                   false);
    data->PutField(*fields[4], record, &price, 0, false, true);
    data->PutField(*fields[5], record, &big, 0, false, false);
    data->PutField(*fields[6], record, &when, 0, false, false);
    data->PutField(*fields[7], record, &flag, 0, false, false);
    data->PutField(*fields[8], record, &small, 0, false, false);
    data->PutField(*fields[9], record, &key, 0, false, false);
    data->AppendRecord(record);  // the item takes over the record's heap value
  }
  Report("append (PutField x10)", rows, Seconds(start));

  // Sequential read of every field.
  uint8_t value[512];
  int64_t checksum = 0;
  start = std::chrono::steady_clock::now();
  data->SetToBegin();
  for (data->GetNextRecord(record); !data->GetEof(); data->GetNextRecord(record)) {
    for (const TFieldDesc* fd : fields) {
      uint16_t length = 0;
      bool isNull = false;
      data->GetField(*fd, record, value, length, false, isNull);
      checksum += length + value[0];
    }
  }
  Report("read every field", data->GetRecordCount(), Seconds(start));

  start = std::chrono::steady_clock::now();
  data->SetIndexFieldNames("KEY");
  Report("sort KEY (integer)", rows, Seconds(start));

  start = std::chrono::steady_clock::now();
  data->SetIndexFieldNames("NAME DESC");
  Report("sort NAME DESC (text, ICU)", rows, Seconds(start));

  start = std::chrono::steady_clock::now();
  data->SetIndexFieldNames("NAME BIN");
  Report("sort NAME BIN (bytes)", rows, Seconds(start));

  start = std::chrono::steady_clock::now();
  data->SetIndexFieldNames("");
  Report("restore insertion order", rows, Seconds(start));

  start = std::chrono::steady_clock::now();
  data->Close();
  Report("close (free every record)", rows, Seconds(start));
  TData::FreeRecBuf(record);
  std::printf("rows %d, checksum %lld\n", rows, static_cast<long long>(checksum));
  return 0;
}

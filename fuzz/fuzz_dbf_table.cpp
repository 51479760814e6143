// Fuzz target: a damaged table file (and optionally its memo file) opened and read the way the DBF
// provider does it. Every damage must end in a travo::Exception or, with the Ignore options, in
// the readable part of the table; any other exception, a crash or an out-of-bounds access is a
// finding.
//
// Input: the table file's bytes, optionally followed by kMemoMarker and the memo file's bytes
// (written under the memo extension of the class that opens the table). Each input is read three
// times: format detected with the Ignore options off, detected with them on, and with a format and
// options chosen by a hash of the table bytes (Clipper and Codebase are only reached that way).

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dbf/DBFConsts.h"
#include "dbf/DBFDBase.h"
#include "foundation/VirtualValues.h"
#include "fuzz/ScratchFolder.h"
#include "platform/Exceptions.h"
#include "platform/Variant.h"

namespace {

using travo::TDBFDBase;
using travo::TDBFFormat;

constexpr std::string_view kMemoMarker{"\0TRAVO-MEMO\0", 12};
constexpr std::string_view kTableName = "T.DBF";
constexpr const char* kMemoExts[] = {".DBT", ".FPT", ".SMT"};
// Records read per pass: the file size bounds them already, this only keeps a pass short.
constexpr int64_t kMaxRecords = 4096;

[[noreturn]] void Finding(const char* what, const travo::Exception& e) {
  std::fprintf(stderr, "%s: %s\n", what, e.Message.c_str());
  std::abort();
}

// TRAVO_FUZZ_VERBOSE=1 prints how each pass ended (to check that the seeds open as intended).
bool Verbose() {
  static const bool verbose = std::getenv("TRAVO_FUZZ_VERBOSE") != nullptr;
  return verbose;
}

travo::fuzz::ScratchFolder& Scratch() {
  static travo::fuzz::ScratchFolder folder("table");
  return folder;
}

// A fresh file each time: truncating a file that holds data makes ext4 flush it on close
// (its replace-via-truncate heuristic), which would slow every run down to disk speed.
void WriteFile(const std::string& name, const uint8_t* data, size_t size) {
  std::remove(name.c_str());
  std::FILE* f = std::fopen(name.c_str(), "wb");
  if (f == nullptr || (size > 0 && std::fwrite(data, 1, size, f) != size) || std::fclose(f) != 0) {
    std::perror(name.c_str());
    std::abort();
  }
}

// The provider's calling order over the table file, then every field of every record.
void ReadTable(TDBFFormat requested, bool ignore, const uint8_t* memo, size_t memoSize,
               bool hasMemo) {
  travo::fuzz::ScratchFolder& scratch = Scratch();
  const std::string fileName = scratch.File(kTableName);
  int64_t records = 0;
  int fields = -1;
  int valueErrors = 0;
  std::string outcome = "read";
  try {
    TDBFFormat format = travo::DetectFormat(fileName, requested);
    travo::TDBFClass cls = TDBFDBase::GetDBFClass(format);
    std::unique_ptr<TDBFDBase> table = cls(scratch.Path(), std::string(kTableName), format);
    table->IgnoreDataErrors = ignore;
    table->IgnoreMetadataErrors = ignore;
    table->IgnoreBrokenTables = ignore;
    table->IgnoreIndexErrors = ignore;

    // The memo file under the extension this class looks for; none when the input has none.
    const std::string memoName = scratch.File("T" + table->GetMemoFileExt());
    for (const char* ext : kMemoExts) std::remove(scratch.File(std::string("T") + ext).c_str());
    if (hasMemo) WriteFile(memoName, memo, memoSize);

    table->Open();
    table->OpenFile(true, false);

    int32_t counter = 1;
    for (int field = 0; field < table->GetFieldCount(); ++field) {
      travo::TVirtualFieldDesc desc;
      table->GetFieldDesc(field, counter, desc);
    }
    fields = table->GetFieldCount();
    std::vector<travo::Variant> values;
    for (table->First(); !table->Eof() && records < kMaxRecords; table->Next(), ++records) {
      bool read = false;
      try {
        read = table->ReadRecord();
      } catch (const travo::Exception& e) {
        // With IgnoreDataErrors a table cut off anywhere ends at its last complete record.
        if (ignore) Finding("ReadRecord raised with IgnoreDataErrors", e);
        throw;
      }
      if (!read) break;
      for (int field = 0; field < table->GetFieldCount(); ++field) {
        try {
          if (table->IsFieldNull(field)) continue;
          travo::Variant value;
          struct Release {
            travo::Variant& v;
            ~Release() { TDBFDBase::ReleaseBlobValue(v); }
          } release{value};
          table->ReadFieldValue(value, field);
        } catch (const travo::Exception& e) {
          // A letter that only IgnoreMetadataErrors let through reads as NULL.
          if (ignore && e.Message.rfind("Unknown type", 0) == 0)
            Finding("a value of an admitted letter raised with IgnoreDataErrors", e);
          // A damaged value: the provider reports it and the row stops, the table stays usable.
          if (Verbose() && valueErrors++ == 0) outcome += " (first value error: " + e.Message + ")";
          break;
        }
      }
      // The whole record in one call decodes the same bytes its own way; the same Variants are
      // used for every record, as a scan uses them.
      values.resize(static_cast<size_t>(table->GetFieldCount()));
      try {
        table->ReadFieldValues(values);
      } catch (const travo::Exception&) {
        // The same damaged values as above.
      }
      for (travo::Variant& value : values) {
        if (value.IsByRef()) TDBFDBase::ReleaseBlobValue(value);
      }
    }
    table->CloseFiles();
  } catch (const travo::Exception& e) {
    // A clear error for a damaged file: the expected outcome.
    outcome = "error: " + e.Message;
  }
  if (Verbose())
    std::fprintf(stderr, "  format %d ignore %d: %d fields, %lld records, %s\n",
                 static_cast<int>(requested), ignore ? 1 : 0, fields,
                 static_cast<long long>(records), outcome.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t split = input.find(kMemoMarker);
  const bool hasMemo = split != std::string_view::npos;
  const size_t tableSize = hasMemo ? split : size;
  const uint8_t* memo = hasMemo ? data + split + kMemoMarker.size() : nullptr;
  const size_t memoSize = hasMemo ? size - split - kMemoMarker.size() : 0;

  WriteFile(Scratch().File(kTableName), data, tableSize);
  ReadTable(travo::dfAuto, false, memo, memoSize, hasMemo);
  ReadTable(travo::dfAuto, true, memo, memoSize, hasMemo);
  // The explicit format and its options come from a hash of the table bytes, so that every
  // mutation of a seed meets another class.
  uint32_t hash = 2166136261u;
  for (size_t i = 0; i < tableSize; ++i) hash = (hash ^ data[i]) * 16777619u;
  auto format = static_cast<TDBFFormat>(1 + hash % (travo::DBFFormatCount - 1));
  ReadTable(format, (hash & 0x10000) != 0, memo, memoSize, hasMemo);
  return 0;
}

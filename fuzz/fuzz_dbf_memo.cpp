// Fuzz target: a damaged memo file opened and read at block numbers taken from the input. Every
// damage must end in a travo::Exception or, with IgnoreDataErrors, in an empty value; anything
// else (another exception, a crash, an out-of-bounds access, a value written and not read back)
// is a finding.
//
// Input: byte 0 chooses the memo format (low 3 bits, modulo the five formats) and the settings
// (0x08 IgnoreDataErrors, 0x10 values read as bytes, 0x20 a code page 1252 table, 0x40 a Shift-JIS
// table, 0x80 append a value after reading and read it back); the rest is the memo file.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "dbf/DBFMemos.h"
#include "foundation/CLRClasses.h"
#include "foundation/MemBlob.h"
#include "foundation/VirtualValues.h"
#include "platform/Endian.h"
#include "platform/Exceptions.h"
#include "platform/Streams.h"
#include "platform/Variant.h"

namespace {

using travo::TBlob;
using travo::TDBFMemoFile;

constexpr int kMemoFormats = 5;
constexpr size_t kMaxReads = 64;

// Block numbers (and HiPer-Six lengths) worth trying: every block up to the next free one (where
// the values of an undamaged file are), the extremes, and the 32-bit words of the file's first
// bytes read both ways round (what the references of a table damaged the same way would hold).
std::vector<std::pair<int32_t, int32_t>> Probes(const uint8_t* file, size_t size,
                                                int32_t nextFree) {
  std::vector<std::pair<int32_t, int32_t>> probes;
  const int32_t last = std::clamp(nextFree, 0, 31);
  for (int32_t block = 0; block <= last; ++block) {
    const size_t at = static_cast<size_t>(block) * 4;
    const int32_t length = at + 4 <= size ? static_cast<int32_t>(travo::LoadLE32(file + at) % 4096) : 64;
    probes.emplace_back(block, length);
  }
  probes.emplace_back(nextFree, 16);
  probes.emplace_back(-1, 1);
  probes.emplace_back(INT32_MAX, INT32_MAX);
  probes.emplace_back(1, -1);
  for (size_t at = 0; at + 8 <= size && probes.size() < kMaxReads; at += 8) {
    probes.emplace_back(static_cast<int32_t>(travo::LoadLE32(file + at)),
                        static_cast<int32_t>(travo::LoadLE32(file + at + 4)));
    probes.emplace_back(static_cast<int32_t>(travo::LoadBE32(file + at)),
                        static_cast<int32_t>(size));
  }
  return probes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t control = data[0];
  const uint8_t* file = data + 1;
  const size_t fileSize = size - 1;

  auto format = static_cast<travo::TDBFMemoFormat>(control % 8 % kMemoFormats);
  travo::TDBFMemoSettings settings;
  settings.IgnoreDataErrors = (control & 0x08) != 0;
  const bool asBinary = (control & 0x10) != 0;
  if ((control & 0x20) != 0) settings.TextEncoding = travo::Encoding::GetEncoding(1252);
  if ((control & 0x40) != 0) settings.TextEncoding = travo::Encoding::GetEncoding(932);
  const bool appendValue = (control & 0x80) != 0;
  // TRAVO_FUZZ_VERBOSE=1 prints how the input was read (to check the seeds).
  static const bool verbose = std::getenv("TRAVO_FUZZ_VERBOSE") != nullptr;

  auto stream = std::make_unique<travo::TBytesStream>(travo::TBytes(file, file + fileSize));
  std::unique_ptr<TDBFMemoFile> memo;
  try {
    memo = TDBFMemoFile::CreateOnStream(format, settings, std::move(stream), "T.MEMO", false);
    memo->OpenFile();
  } catch (const travo::Exception& e) {
    if (verbose) std::fprintf(stderr, "  format %d: open error: %s\n", format, e.Message.c_str());
    return 0;  // a header the format refuses
  }

  int reads = 0;
  int nonEmpty = 0;
  int errors = 0;
  for (const auto& [block, length] : Probes(file, fileSize, memo->NextFreeBlock())) {
    auto blob = TBlob::Create();
    ++reads;
    try {
      memo->ReadValue(*blob, block, length, asBinary);
      if (blob->GetSize() > 0) ++nonEmpty;
    } catch (const travo::Exception&) {
      ++errors;
      // Stored bytes never raise once data errors are ignored; text may still fail to convert.
      if (settings.IgnoreDataErrors && asBinary) {
        std::fprintf(stderr, "ReadValue raised with IgnoreDataErrors (block %d)\n", block);
        std::abort();
      }
    }
  }

  if (appendValue) {
    // The file is append-only: a value written to a damaged file either fails cleanly or reads
    // back as written.
    const std::string text = "fuzz value";
    travo::TVirtualValue value;
    value.SetText(text);
    int32_t block = 0;
    try {
      int32_t written = memo->WriteValue(value, block);
      auto blob = TBlob::Create();
      memo->ReadValue(*blob, block, written, false);
      if (blob->GetAsString() != text) {
        std::fprintf(stderr, "value written at block %d read back as \"%s\"\n", block,
                     blob->GetAsString().c_str());
        std::abort();
      }
    } catch (const travo::Exception&) {
    }
  }
  if (verbose)
    std::fprintf(stderr, "  format %d: block size %u, next free %d, %d reads: %d values, %d errors\n",
                 format, memo->BlockSize(), memo->NextFreeBlock(), reads, nonEmpty, errors);
  memo->CloseFile();
  return 0;
}

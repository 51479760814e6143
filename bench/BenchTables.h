// The tables the read benchmarks share, written byte by byte from the file format so that the
// figures do not depend on any writer: a dBase III table of ten C, N, D and L fields and a Visual
// FoxPro table with an integer, a text, a double, a date-time and a memo per record.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Endian.h"

namespace travo::bench {

// Streams fixed-layout table files to disk with content that depends only on the record number, so
// repeated runs read the same data. WriteTable derives the header and record sizes from a list of
// TField entries, then calls a fill callback once per record in ascending order; the two Write
// functions supply the list and the callback. Callbacks store values at literal offsets, which
// must agree with the running sum of the lengths in the list.
struct TField {
  const char* Name;
  char Type;
  uint8_t Length;
  uint8_t Decimals;
};

// Writes a table file: header, descriptors, records from `fill`, end byte. `backlink` is the
// Visual FoxPro area after the descriptors.
template <class Fill>
void WriteTable(const std::string& path, uint8_t version, uint8_t tableFlags,
                const std::vector<TField>& fields, size_t backlink, int64_t records, Fill fill) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path);
  // Starts at 1 for the deletion flag ahead of the fields: the dBase III fields add up to 91
  // bytes, so its records take 92.
  size_t recordSize = 1;
  for (const TField& f : fields) recordSize += f.Length;
  const size_t headerSize = 32 + 32 * fields.size() + 1 + backlink;
  std::vector<uint8_t> header(headerSize, 0);
  header[0] = version;
  header[1] = 124;  // 2024 (1900-based)
  header[2] = 1;
  header[3] = 1;
  StoreLE<uint32_t>(&header[4], static_cast<uint32_t>(records));
  StoreLE<uint16_t>(&header[8], static_cast<uint16_t>(headerSize));
  StoreLE<uint16_t>(&header[10], static_cast<uint16_t>(recordSize));
  header[28] = tableFlags;
  header[29] = 0x03;  // code page 1252
  size_t offset = 1;
  for (size_t i = 0; i < fields.size(); ++i) {
    uint8_t* d = &header[32 + 32 * i];
    // Copies no terminator; the zeroed header supplies it, so a name can have at most 10 bytes
    // before the type at byte 11.
    std::memcpy(d, fields[i].Name, std::strlen(fields[i].Name));
    d[11] = static_cast<uint8_t>(fields[i].Type);
    StoreLE<uint32_t>(d + 12, static_cast<uint32_t>(offset));
    d[16] = fields[i].Length;
    d[17] = fields[i].Decimals;
    offset += fields[i].Length;
  }
  header[32 + 32 * fields.size()] = 0x0D;
  out.write(reinterpret_cast<const char*>(header.data()),
            static_cast<std::streamsize>(header.size()));
  std::vector<uint8_t> batch;
  std::vector<uint8_t> record(recordSize);
  for (int64_t n = 0; n < records; ++n) {
    // Spaces mark the record as not deleted and pad whatever `fill` leaves unwritten. Without this
    // reset, "Lisboa" in record 5 would keep the last letter of "Coimbra" from record 4.
    std::memset(record.data(), ' ', recordSize);
    // `fill` gets a pointer past the deletion flag, so its offsets are one less than those in the
    // descriptors: CITY is at 20 here and 21 there.
    fill(n, record.data() + 1);
    batch.insert(batch.end(), record.begin(), record.end());
    if (batch.size() >= recordSize * 4096) {
      out.write(reinterpret_cast<const char*>(batch.data()),
                static_cast<std::streamsize>(batch.size()));
      batch.clear();
    }
  }
  // The end byte goes out with the last partial batch, or alone when the record count is a
  // multiple of 4096.
  batch.push_back(0x1A);
  out.write(reinterpret_cast<const char*>(batch.data()),
            static_cast<std::streamsize>(batch.size()));
  if (!out) throw std::runtime_error("write failed: " + path);
}

// Right-aligned decimal text of `value` with `decimals` places in `width` bytes.
inline void PutNumber(uint8_t* p, int width, double value, int decimals) {
  char buf[64];
  // Pads to at least `width`, so the copy below reads only written bytes. The value must fit: a
  // longer text would lose its last digits.
  std::snprintf(buf, sizeof buf, "%*.*f", width, decimals, value);
  std::memcpy(p, buf, static_cast<size_t>(width));
}

// Adds neither padding nor terminator: it relies on the blanked record, and the text must fit its
// field.
inline void PutText(uint8_t* p, std::string_view text) { std::memcpy(p, text.data(), text.size()); }

inline void PutDate(uint8_t* p, int64_t n) {
  char buf[16];
  // Days stop at 28 so that every month is valid. For n = 100 this gives 19800517; the dates
  // repeat after 420 records.
  std::snprintf(buf, sizeof buf, "%04d%02d%02d", static_cast<int>(1950 + n % 70),
                static_cast<int>(1 + n % 12), static_cast<int>(1 + n % 28));
  std::memcpy(p, buf, 8);
}

inline void WriteDBaseIII(const std::string& path, int64_t records) {
  static const std::vector<TField> fields = {
      {"NAME", 'C', 20, 0},  {"CITY", 'C', 15, 0}, {"CODE", 'C', 8, 0}, {"QTY", 'N', 8, 0},
      {"PRICE", 'N', 12, 2}, {"RATE", 'N', 10, 4}, {"BORN", 'D', 8, 0}, {"SEEN", 'D', 8, 0},
      {"OK", 'L', 1, 0},     {"DONE", 'L', 1, 0}};
  static const char* cities[] = {"Lisboa", "Porto", "Braga", "Faro", "Coimbra"};
  WriteTable(path, 0x03, 0, fields, 0, records, [](int64_t n, uint8_t* r) {
    char text[32];
    std::snprintf(text, sizeof text, "Customer %lld", static_cast<long long>(n));
    PutText(r, text);
    PutText(r + 20, cities[n % 5]);
    std::snprintf(text, sizeof text, "C%lld", static_cast<long long>(n % 100000));
    PutText(r + 35, text);
    PutNumber(r + 43, 8, static_cast<double>(n % 100000), 0);
    // Record 1234567 gives 234567 / 100, stored as 2345.67 behind five spaces.
    PutNumber(r + 51, 12, static_cast<double>(n % 1000000) / 100.0, 2);
    PutNumber(r + 63, 10, static_cast<double>(n % 10000) / 10000.0, 4);
    PutDate(r + 73, n);
    if (n % 10 != 0) PutDate(r + 81, n + 7);  // every tenth date blank (null)
    r[89] = n % 2 ? 'T' : 'F';
    r[90] = n % 3 == 0 ? ' ' : 'Y';  // every third logical unknown (null)
  });
}

// Visual FoxPro: ID I, NAME C(20), AMOUNT B, WHEN T, NOTES M (64-byte memo blocks).
inline void WriteVfp(const std::string& path, const std::string& memoPath, int64_t records) {
  static const std::vector<TField> fields = {{"ID", 'I', 4, 0},
                                             {"NAME", 'C', 20, 0},
                                             {"AMOUNT", 'B', 8, 2},
                                             {"WHEN", 'T', 8, 0},
                                             {"NOTES", 'M', 4, 0}};
  constexpr uint32_t kBlock = 64;
  std::ofstream memo(memoPath, std::ios::binary | std::ios::trunc);
  if (!memo) throw std::runtime_error("cannot write " + memoPath);
  std::vector<uint8_t> memoHeader(512, 0);
  // The 512-byte memo header fills blocks 0 to 7, so the memo of record n is block 8 + n.
  const uint32_t firstBlock = 512 / kBlock;
  // The next free block, known in advance because each record takes exactly one: 1008 for 1000
  // records. Memo file numbers are big-endian, unlike those of the table.
  StoreBE<uint32_t>(&memoHeader[0], static_cast<uint32_t>(firstBlock + records));
  StoreBE<uint16_t>(&memoHeader[6], static_cast<uint16_t>(kBlock));
  memo.write(reinterpret_cast<const char*>(memoHeader.data()), 512);
  std::vector<uint8_t> memoBatch;
  WriteTable(path, 0x30, 0x02, fields, 263, records, [&](int64_t n, uint8_t* r) {
    StoreLE<int32_t>(r, static_cast<int32_t>(n + 1));
    char name[32];
    std::snprintf(name, sizeof name, "Item %lld", static_cast<long long>(n));
    PutText(r + 4, name);
    const double amount = static_cast<double>(n) * 0.25;
    uint64_t bits;
    // Takes the double's bit pattern as an integer so that it can be stored little-endian whatever
    // the host's byte order.
    std::memcpy(&bits, &amount, 8);
    StoreLE<uint64_t>(r + 24, bits);
    StoreLE<uint32_t>(r + 32, static_cast<uint32_t>(2451545 + n % 9000));  // Julian day
    StoreLE<uint32_t>(r + 36, static_cast<uint32_t>((n % 86400) * 1000));   // milliseconds
    StoreLE<uint32_t>(r + 40, static_cast<uint32_t>(firstBlock + n));
    char text[56];
    const int length = std::snprintf(text, sizeof text, "Note for record %lld: lorem ipsum dolor",
                                     static_cast<long long>(n));
    // snprintf returns the untruncated length, so it is capped at the 55 characters `text` can
    // hold; with the 8-byte block header they still fit in 64.
    const std::string_view note(text, static_cast<size_t>(std::min<int>(length, sizeof text - 1)));
    uint8_t block[kBlock] = {};
    StoreBE<uint32_t>(block, 1);
    StoreBE<uint32_t>(block + 4, static_cast<uint32_t>(note.size()));
    std::memcpy(block + 8, note.data(), note.size());
    // Blocks must be added in record order, one each, to match the block number stored in the
    // record.
    memoBatch.insert(memoBatch.end(), block, block + kBlock);
    if (memoBatch.size() >= kBlock * 4096) {
      memo.write(reinterpret_cast<const char*>(memoBatch.data()),
                 static_cast<std::streamsize>(memoBatch.size()));
      memoBatch.clear();
    }
  });
  // Writes the blocks left over since the last full batch, once WriteTable has run the callback
  // for the last record.
  memo.write(reinterpret_cast<const char*>(memoBatch.data()),
             static_cast<std::streamsize>(memoBatch.size()));
  if (!memo) throw std::runtime_error("write failed: " + memoPath);
}

}  // namespace travo::bench

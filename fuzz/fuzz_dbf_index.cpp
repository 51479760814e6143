// Fuzz target: a damaged compound index (CDX) opened for a small Visual FoxPro table, its tags
// walked and searched, and, when it opened, keys inserted and deleted. Every damage must end in
// a travo::Exception from Open; a file that opens must walk its usable tags in key order without
// error (a tag in another program's order is not used), and after the engine's own inserts and
// deletes its structure must still pass the open-time check.
// Anything else (another exception, a crash, an out-of-bounds access, a hang) is a finding.
//
// Input: byte 0 is a control byte (0x01 IgnoreIndexErrors, 0x02 insert and delete keys after
// opening); the rest is the index file. The table has the fields NAME C(10), ID I, AMOUNT N(8,2)
// and a nullable CITY C(10), and the fields the real files among the seeds index (by the long
// names of their database containers), so that the tags' expressions parse.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "dbf/DBFCdx.h"
#include "dbf/DBFDBase.h"
#include "dbf/DBFIndexes.h"
#include "fuzz/ScratchFolder.h"
#include "platform/Exceptions.h"
#include "platform/Streams.h"
#include "tests/dbf/DBFDBaseTestPeer.h"

namespace {

constexpr size_t kMaxWalk = 20000;

// Writes the fixed table once, in a folder of its own removed at exit, and returns that folder.
const std::string& TableFolder() {
  static const travo::fuzz::ScratchFolder scratch("index");
  static const std::string folder = [] {
    const std::string dir = scratch.Path();
    std::vector<uint8_t> f(32, 0);
    auto field = [&](const char* name, char type, uint8_t length, uint8_t decimals, uint8_t flags) {
      std::vector<uint8_t> d(32, 0);
      for (size_t i = 0; name[i] != 0 && i < 10; ++i) d[i] = static_cast<uint8_t>(name[i]);
      d[11] = static_cast<uint8_t>(type);
      d[16] = length;
      d[17] = decimals;
      d[18] = flags;
      f.insert(f.end(), d.begin(), d.end());
    };
    field("NAME", 'C', 10, 0, 0);
    field("ID", 'I', 4, 0, 0);
    field("AMOUNT", 'N', 8, 2, 0);
    field("CITY", 'C', 10, 0, 0x02);
    // The fields the seeds' tags (real files) name, by their container long names.
    field("EMPLOYEEID", 'I', 4, 0, 0);
    field("DEPARTMENT", 'C', 50, 0, 0);
    field("EMAILNAME", 'C', 50, 0, 0);
    field("LASTNAME", 'C', 50, 0, 0);
    field("POSTALCODE", 'C', 20, 0, 0);
    field("CONTACT_ID", 'I', 4, 0, 0);
    field("CONTACT_TY", 'I', 4, 0, 0);
    field("KEY_NAME", 'C', 50, 0, 0);
    field("_NullFlags", '0', 1, 0, 0x05);
    f.push_back(0x0D);
    f.resize(f.size() + 263, 0);
    const uint16_t headerSize = static_cast<uint16_t>(f.size());
    f[0] = 0x30;
    f[8] = static_cast<uint8_t>(headerSize);
    f[9] = static_cast<uint8_t>(headerSize >> 8);
    const uint16_t recordSize = 1 + 10 + 4 + 8 + 10 + 4 + 50 + 50 + 50 + 20 + 4 + 4 + 50 + 1;
    f[10] = static_cast<uint8_t>(recordSize);
    f[11] = static_cast<uint8_t>(recordSize >> 8);
    f.push_back(0x1A);
    std::FILE* out = std::fopen((dir + "t.dbf").c_str(), "wb");
    if (out == nullptr || std::fwrite(f.data(), 1, f.size(), out) != f.size()) std::abort();
    std::fclose(out);
    return dir;
  }();
  return folder;
}

void Finding(const char* what) {
  std::fprintf(stderr, "finding: %s\n", what);
  std::abort();
}

// Walks a tag from its first entry: keys never go backwards, and the walk ends.
void WalkInOrder(travo::TDBFIndexFile& index, int32_t tag) {
  travo::TIndexPath path = index.FirstEntry(tag);
  travo::TBytes previous, key;
  int32_t recNo = 0;
  size_t steps = 0;
  const char type = index.GetTagKeyType(tag);
  const int32_t length = index.GetTagKeyLength(tag);
  do {
    if (++steps > kMaxWalk) return;  // a big file: enough of it
    if (!index.GetEntry(path.Leaf(), tag, key, recNo)) continue;
    if (!previous.empty() && index.CompareKeys(previous.data(), key.data(), type, length) > 0)
      Finding("a checked file walks out of order");
    previous = key;
  } while (index.NextEntry(path.Leaf(), tag));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t control = data[0];
  static std::unique_ptr<travo::TDBFDBase> table = [] {
    auto t = travo::TDBFDBase::GetDBFClass(travo::dfVisualFoxPro)(TableFolder(), "t",
                                                                 travo::dfVisualFoxPro);
    t->Open();
    t->OpenFile(true, false);
    travo::TDBFDBaseTestPeer::LongFieldNames(*t) = {
        "name",       "id",         "amount",          "city",
        "employeeid", "departmentname", "emailname",   "lastname",
        "postalcode", "contact_id", "contact_type_id", "key_name"};
    return t;
  }();
  table->IgnoreIndexErrors = (control & 0x01) != 0;

  auto index = std::make_unique<travo::TCDXFile>(*table, "T.CDX", true);
  index->Stream = std::make_unique<travo::TBytesStream>(travo::TBytes(data + 1, data + size));
  try {
    index->Open();
  } catch (const travo::Exception& e) {
    // TRAVO_FUZZ_VERBOSE=1 prints why an input was refused (to check the seeds).
    static const bool verbose = std::getenv("TRAVO_FUZZ_VERBOSE") != nullptr;
    if (verbose) std::fprintf(stderr, "  refused: %s\n", e.Message.c_str());
    return 0;  // refused: the expected end of a damaged file
  }
  try {
    for (int32_t tag = 0; tag < index->GetTagCount(); ++tag) {
      if (tag >= static_cast<int32_t>(index->Expressions.size())) break;
      if (!index->IsTagUsable(tag)) continue;
      WalkInOrder(*index, tag);
      bool found = false;
      const travo::TBytes probe(static_cast<size_t>(index->GetTagKeyLength(tag)), 0x41);
      index->SeekKey(tag, probe, found);
      index->LastEntry(tag);
    }
  } catch (const travo::Exception&) {
    Finding("a file that passed the open-time check failed to walk");
  }
  if ((control & 0x02) == 0) return 0;
  // The engine's own changes: keys inserted and deleted, then the structure checked again.
  for (int32_t tag = 0; tag < index->GetTagCount(); ++tag) {
    if (tag >= static_cast<int32_t>(index->Expressions.size())) break;
    if (!index->IsTagUsable(tag)) continue;
    const int32_t length = index->GetTagKeyLength(tag);
    try {
      // Each record's key, so that a delete names the key its record was inserted with.
      auto keyOf = [&](int32_t i) {
        return travo::TBytes(static_cast<size_t>(length), static_cast<uint8_t>(0x30 + (i * 7) % 40));
      };
      for (int32_t i = 1; i <= 64; ++i) {
        index->InsertKey(tag, 100000 + i, keyOf(i));
        if (i % 3 == 0 && !index->DeleteKey(tag, 100000 + i - 1, keyOf(i - 1)))
          Finding("a key just inserted was not found to delete");
      }
    } catch (const travo::Exception&) {
      // Refused (a unique tag, an unknown key type): nothing more to check for this tag.
    }
  }
  try {
    index->Verify();
  } catch (const travo::Exception& e) {
    std::fprintf(stderr, "%s\n", e.Message.c_str());
    Finding("the engine's own writes left a structure its check refuses");
  }
  return 0;
}

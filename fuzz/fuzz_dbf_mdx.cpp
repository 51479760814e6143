// Fuzz target: a damaged MDX production index beside a sound dBase IV table. The table is opened
// the way the provider opens it, every tag is walked and searched, and records are appended,
// updated, deleted and rolled back so that the tags are kept. Every damage must end in a
// travo::Exception, or with IgnoreIndexErrors in a table that reads and writes without its
// index; any other exception, a crash, an out-of-bounds access or a walk that does not end is a
// finding.
//
// Input: the MDX file's bytes. The table (ID N(8), NAME C(10), BORN D, header flag 0x01) is the
// one the seeds were made for: 200 records, IDs 1..200. The seeds in corpus/mdx are made by this
// program itself: TRAVO_FUZZ_MDX_SEEDS=<folder> fuzz_dbf_mdx writes them (dBase IV and VII files
// with a unique ID tag and NAME and BORN tags over the table, the NAME tree two levels deep, and
// a file with only empty tags).
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dbf/DBFDBase.h"
#include "dbf/DBFIndexes.h"
#include "dbf/DBFMdx.h"
#include "foundation/VirtualValues.h"
#include "fuzz/ScratchFolder.h"
#include "platform/Endian.h"
#include "platform/Exceptions.h"
#include "platform/Variant.h"
#include "tests/dbf/DBFDBaseTestPeer.h"

namespace {

using travo::TDBFDBase;

constexpr int kRecords = 200;
constexpr int kRecordSize = 1 + 8 + 10 + 8;
// Steps of one walk: more entries than the file can hold would mean a walk in a circle.
constexpr int kMaxSteps = 100000;

[[noreturn]] void Finding(const char* what, const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", what, message.c_str());
  std::abort();
}

bool Verbose() {
  static const bool verbose = std::getenv("TRAVO_FUZZ_VERBOSE") != nullptr;
  return verbose;
}

travo::fuzz::ScratchFolder& Scratch() {
  static travo::fuzz::ScratchFolder folder("mdx");
  return folder;
}

void WriteFile(const std::string& name, const uint8_t* data, size_t size) {
  std::remove(name.c_str());
  std::FILE* f = std::fopen(name.c_str(), "wb");
  if (f == nullptr || (size > 0 && std::fwrite(data, 1, size, f) != size) || std::fclose(f) != 0) {
    std::perror(name.c_str());
    std::abort();
  }
}

// The table the seeds index: record i (1-based) holds ID i, NAME "P<i*37 mod 101>", BORN
// 2000-01-01 plus i days (as text yyyymmdd).
const std::vector<uint8_t>& TableImage() {
  static const std::vector<uint8_t> image = [] {
    std::vector<uint8_t> t(32 + 3 * 32 + 1, 0);
    t[0] = 0x03;
    t[1] = 126;
    t[2] = 1;
    t[3] = 1;
    travo::StoreLE32(t.data() + 4, kRecords);
    travo::StoreLE16(t.data() + 8, static_cast<uint16_t>(t.size()));
    travo::StoreLE16(t.data() + 10, kRecordSize);
    t[28] = 0x01;  // a production index
    const struct {
      const char* name;
      char letter;
      uint8_t length;
    } fields[] = {{"ID", 'N', 8}, {"NAME", 'C', 10}, {"BORN", 'D', 8}};
    for (int i = 0; i < 3; ++i) {
      uint8_t* d = t.data() + 32 + 32 * i;
      std::memcpy(d, fields[i].name, std::strlen(fields[i].name));
      d[11] = static_cast<uint8_t>(fields[i].letter);
      d[16] = fields[i].length;
    }
    t.back() = 0x0D;
    for (int i = 1; i <= kRecords; ++i) {
      char record[kRecordSize + 1];
      const int day = 1 + (i - 1) % 28, month = 1 + ((i - 1) / 28) % 12;
      std::snprintf(record, sizeof record, " %8d%-10s2000%02d%02d", i,
                    ("P" + std::to_string(i * 37 % 101)).c_str(), month, day);
      t.insert(t.end(), record, record + kRecordSize);
    }
    t.push_back(0x1A);
    return t;
  }();
  return image;
}

travo::TVirtualValues Row(int64_t id, const char* name) {
  travo::TVirtualValues row(3);
  row[0].SetInt64(id);
  row[1].SetText(name);
  row[2].SetText("2001-02-03");
  return row;
}

// Walks every tag forward and back, and seeks the key of the first record in each.
void WalkTags(TDBFDBase& table) {
  travo::TDBFIndexFile* index = table.GetIndexFile();
  if (index == nullptr) return;
  for (int tag = 0; tag < index->GetTagCount(); ++tag) {
    travo::TIndexPath first = index->FirstEntry(tag);
    int steps = 0;
    while (index->NextEntry(first.Leaf(), tag))
      if (++steps > kMaxSteps) Finding("a walk did not end", index->GetTagName(tag));
    steps = 0;
    travo::TIndexPath last = index->LastEntry(tag);
    while (index->PriorEntry(last.Leaf(), tag))
      if (++steps > kMaxSteps) Finding("a walk back did not end", index->GetTagName(tag));
    std::vector<int32_t> list;
    travo::TIndexPath a = index->FirstEntry(tag), b = index->LastEntry(tag);
    index->CollectRecNos(a.Leaf(), b.Leaf(), tag, list);
    table.SetRecNo(0);
    if (!table.ReadRecord()) continue;
    travo::TVirtualValue value;
    table.ReadFieldValue(value.Value, 0);
    value.ValueType = TDBFDBase::GetValueKind(value.Value);
    travo::TBytes key;
    table.BuildIndexKey(key, value, 0, tag);
    bool found = false;
    travo::TIndexPath seek = index->SeekLastKey(tag, key, found);
  }
}

void Run(bool ignore) {
  travo::fuzz::ScratchFolder& scratch = Scratch();
  std::string outcome = "kept";
  try {
    auto table =
        TDBFDBase::GetDBFClass(travo::dfdBaseIV)(scratch.Path(), "T.DBF", travo::dfdBaseIV);
    table->IgnoreIndexErrors = ignore;
    table->Open();
    table->OpenFile(true, false);
    try {
      WalkTags(*table);
    } catch (const travo::Exception& e) {
      outcome = "walk: " + e.Message;
    }
    table->OpenFile(false, false);
    table->SetInTransaction(true);
    try {
      travo::TVirtualValues added = Row(1000, "ADDED");
      table->AppendRecord(added);
      travo::TVirtualValues changed = Row(3, "CHANGED");
      table->SetRecNo(2);
      table->UpdateRecord(changed);
      table->SetRecNo(5);
      table->SetDeleted(true);
      table->RollbackUndoLog();
    } catch (const travo::Exception& e) {
      // Without IgnoreIndexErrors a damaged index refuses the change; with it only a unique
      // tag's duplicate may.
      if (ignore && e.Message.find("is damaged") != std::string::npos)
        Finding("a damaged index stopped a write under IgnoreIndexErrors", e.Message);
      outcome += "; write: " + e.Message;
    }
    table->ClearUndoLog();
    table->SetInTransaction(false);
    // The table itself always reads.
    int64_t records = 0;
    for (table->First(); !table->Eof() && records < 4 * kRecords; table->Next(), ++records)
      if (!table->ReadRecord()) break;
    if (records < kRecords) Finding("the table lost records", std::to_string(records));
    table->CloseFiles();
  } catch (const travo::Exception& e) {
    if (ignore) Finding("opening raised under IgnoreIndexErrors", e.Message);
    outcome = "error: " + e.Message;
  }
  if (Verbose()) std::fprintf(stderr, "  ignore %d: %s\n", ignore ? 1 : 0, outcome.c_str());
}

// Writes the seed files: the table's tags built by travo's own index code.
void MakeSeeds(const std::string& folder) {
  travo::fuzz::ScratchFolder& scratch = Scratch();
  const struct {
    const char* name;
    travo::TDBFFormat format;
    int records;
  } seeds[] = {{"dbase4_three_tags.mdx", travo::dfdBaseIV, kRecords},
               {"dbase7_three_tags.mdx", travo::dfdBaseVII, kRecords},
               {"dbase4_empty_tags.mdx", travo::dfdBaseIV, 0}};
  for (const auto& seed : seeds) {
    const std::vector<uint8_t>& image = TableImage();
    WriteFile(scratch.File("T.DBF"), image.data(), image.size());
    std::remove(scratch.File("T.MDX").c_str());
    auto table =
        TDBFDBase::GetDBFClass(travo::dfdBaseIV)(scratch.Path(), "T.DBF", travo::dfdBaseIV);
    table->IgnoreIndexErrors = true;  // the file is made below
    table->Open();
    table->OpenFile(false, false);
    // A dBase VII index file of the same tags (the table layout stays the short one).
    travo::TDBFDBaseTestPeer::HeaderFormat(*table) = seed.format;
    travo::TDBFDBaseTestPeer::KeyFields(*table).assign(3, false);
    travo::TDBFDBaseTestPeer::KeyFields(*table)[0] = true;
    travo::TDBFDBaseTestPeer::NewTags(*table) = {{0, "ID"}, {1, "NAME"}, {2, "BORN"}};
    travo::TDBFDBaseTestPeer::IndexFile(*table) =
        travo::TMDXFile::CreateIndex(*table, scratch.File("T.MDX"), true);
    for (int i = 0; i < seed.records; ++i) {
      table->SetRecNo(i);
      if (!table->ReadRecord()) break;
      for (int tag = 0; tag < 3; ++tag) {
        travo::TVirtualValue value;
        table->ReadFieldValue(value.Value, tag);
        value.ValueType = TDBFDBase::GetValueKind(value.Value);
        travo::TBytes key;
        table->BuildIndexKey(key, value, tag, tag);
        table->GetIndexFile()->InsertKey(tag, i + 1, key);
      }
    }
    table->CloseFiles();
    std::FILE* in = std::fopen(scratch.File("T.MDX").c_str(), "rb");
    std::FILE* out = std::fopen((folder + "/" + seed.name).c_str(), "wb");
    if (in == nullptr || out == nullptr) std::abort();
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0) std::fwrite(buffer, 1, n, out);
    std::fclose(in);
    std::fclose(out);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool seeded = [] {
    if (const char* folder = std::getenv("TRAVO_FUZZ_MDX_SEEDS")) {
      MakeSeeds(folder);
      std::exit(0);
    }
    return true;
  }();
  (void)seeded;
  const std::vector<uint8_t>& table = TableImage();
  for (bool ignore : {false, true}) {
    WriteFile(Scratch().File("T.DBF"), table.data(), table.size());
    WriteFile(Scratch().File("T.MDX"), data, size);
    Run(ignore);
  }
  return 0;
}

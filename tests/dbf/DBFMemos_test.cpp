#include "dbf/DBFMemos.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "foundation/CLRClasses.h"
#include "foundation/MemBlob.h"
#include "foundation/VirtualValues.h"
#include "platform/Endian.h"
#include "platform/Exceptions.h"
#include "platform/FileSystem.h"
#include "platform/Streams.h"
#include "platform/Unicode.h"
#include "platform/Variant.h"
#include "tests/dbf/DbfTestFiles.h"

namespace travo {
namespace {

namespace fs = std::filesystem;
using testing::Fixture;
using testing::MessageOf;
using testing::ReadFileBytes;
using testing::TempFolder;
using testing::Text;
using testing::WriteFileBytes;

// ---------------------------------------------------------------------------------------------
// Helpers

TBytes Bytes(std::string_view s) { return TBytes(s.begin(), s.end()); }

std::string AsText(const TBytes& b) { return std::string(b.begin(), b.end()); }

// The blob's contents as bytes.
TBytes BlobBytes(const TBlob& blob) { return blob.GetAsBytes(); }

TVirtualValue ByteArray(const TBytes& b) {
  TVirtualValue v;
  v.SetBytes(b);
  return v;
}

TBytes Pattern(size_t n, uint32_t seed = 7) {
  // Bytes without 0x1A so that dBase III values keep their length.
  TBytes b(n);
  std::mt19937 rng(seed);
  for (auto& x : b) {
    x = static_cast<uint8_t>(rng());
    if (x == 0x1A) x = 0x1B;
  }
  return b;
}

// Reads a value: a fresh blob filled from the block.
TBytes Read(TDBFMemoFile& memo, int32_t block, bool asBinary = true, int32_t size = 0) {
  auto blob = TBlob::Create();
  memo.ReadValue(*blob, block, size, asBinary);
  return BlobBytes(*blob);
}

std::unique_ptr<TDBFMemoFile> OpenExisting(TDBFMemoFormat format, const std::string& path,
                                           TDBFMemoSettings settings = {}) {
  auto memo = TDBFMemoFile::Create(format, settings, path, false);
  memo->OpenFile();
  return memo;
}

std::unique_ptr<TDBFMemoFile> NewInMemory(TDBFMemoFormat format,
                                          TDBFMemoSettings settings = {}) {
  return TDBFMemoFile::CreateOnStream(format, settings, std::make_unique<TMemoryStream>(),
                                      "MEM.DBT", true);
}

// A memo over given bytes in memory (opened, header read).
std::unique_ptr<TDBFMemoFile> OverBytes(TDBFMemoFormat format, const TBytes& bytes,
                                        TDBFMemoSettings settings = {}) {
  auto stream = std::make_unique<TBytesStream>(bytes);
  auto memo = TDBFMemoFile::CreateOnStream(format, settings, std::move(stream), "MEM", false);
  memo->OpenFile();
  return memo;
}

TBytes StreamBytes(TDBFMemoFile& memo) {
  TStream& s = *memo.Stream();
  TBytes b(static_cast<size_t>(s.Size()));
  s.Seek(0, soBeginning);
  s.ReadBuffer(b.data(), static_cast<int64_t>(b.size()));
  return b;
}

const char* FormatName(TDBFMemoFormat f) {
  switch (f) {
    case mfdBaseIII: return "dBaseIII";
    case mfClipper: return "Clipper";
    case mfdBaseIV: return "dBaseIV";
    case mfFoxPro: return "FoxPro";
    case mfHiPerSix: return "HiPerSix";
  }
  return "?";
}

// ---------------------------------------------------------------------------------------------
// New files

TEST(DBFMemos, NewFilesHaveTheFormatsHeaders) {
  TempFolder dir;
  {
    auto memo = TDBFMemoFile::Create(mfdBaseIII, {}, dir.File("T3.DBT"), true);
    EXPECT_EQ(memo->BlockSize(), 512);
  }
  TBytes b = ReadFileBytes(dir.File("T3.DBT"));
  ASSERT_EQ(b.size(), 512u);
  EXPECT_EQ(LoadLE32(b.data()), 1u);
  EXPECT_TRUE(std::all_of(b.begin() + 4, b.end(), [](uint8_t x) { return x == 0; }));

  { auto memo = TDBFMemoFile::Create(mfdBaseIV, {}, dir.File("ORDERS.DBT"), true); }
  b = ReadFileBytes(dir.File("ORDERS.DBT"));
  ASSERT_EQ(b.size(), 1024u);
  EXPECT_EQ(LoadLE32(b.data()), 1u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data() + 8), 8),
            std::string("ORDERS\0\0", 8));
  EXPECT_EQ(b[16], 0x00);
  EXPECT_EQ(b[17], 0x00);
  EXPECT_EQ(b[18], 0x02);
  EXPECT_EQ(b[19], 0x01);
  EXPECT_EQ(b[20], 0x00);
  EXPECT_EQ(b[21], 0x04);

  { auto memo = TDBFMemoFile::Create(mfdBaseIV, {}, dir.File("LONGTABLENAME.dbt"), true); }
  b = ReadFileBytes(dir.File("LONGTABLENAME.dbt"));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data() + 8), 8), "LONGTABL");

  { auto memo = TDBFMemoFile::Create(mfFoxPro, {}, dir.File("T.FPT"), true); }
  b = ReadFileBytes(dir.File("T.FPT"));
  ASSERT_EQ(b.size(), 512u);
  EXPECT_EQ(LoadBE32(b.data()), 8u);
  EXPECT_EQ(LoadBE16(b.data() + 6), 64u);

  { auto memo = TDBFMemoFile::Create(mfHiPerSix, {}, dir.File("T.SMT"), true); }
  b = ReadFileBytes(dir.File("T.SMT"));
  ASSERT_EQ(b.size(), 512u);
  EXPECT_EQ(LoadLE32(b.data()), 8u);
  EXPECT_EQ(LoadLE32(b.data() + 4), 64u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data() + 8), 8),
            std::string("SIxMemo\0", 8));

  // Opening reads the header back.
  auto iv = OpenExisting(mfdBaseIV, dir.File("ORDERS.DBT"));
  EXPECT_EQ(iv->BlockSize(), 1024);
  EXPECT_EQ(iv->BufferSize(), 64u * 1024);
  EXPECT_EQ(iv->NextFreeBlock(), 1);
  auto fox = OpenExisting(mfFoxPro, dir.File("T.FPT"));
  EXPECT_EQ(fox->BlockSize(), 64);
  EXPECT_EQ(fox->BufferSize(), 1024u * 64);
  EXPECT_EQ(fox->NextFreeBlock(), 8);
}

// ---------------------------------------------------------------------------------------------
// Values written and read back

struct FormatGeometry {
  TDBFMemoFormat Format;
  int32_t FirstBlock;   // of a new file
  int BlockSize;        // of a new file
  size_t Overhead;      // block header + end marker
};

const FormatGeometry kGeometries[] = {
    {mfdBaseIII, 1, 512, 2},
    {mfClipper, 1, 512, 8},
    {mfdBaseIV, 1, 1024, 8},
    {mfFoxPro, 8, 64, 8},
    {mfHiPerSix, 8, 64, 0},
};

TEST(DBFMemos, ValuesOfEverySizeRoundTripInEveryFormat) {
  for (const auto& g : kGeometries) {
    SCOPED_TRACE(FormatName(g.Format));
    TempFolder dir;
    std::string path = dir.File("T.MEM");
    const size_t oneBlock = g.BlockSize - g.Overhead;
    const std::vector<size_t> sizes = {0, 1, oneBlock, oneBlock + 1,
                                       static_cast<size_t>(5 * g.BlockSize + 3)};
    struct Written {
      int32_t Block;
      int32_t Length;
      TBytes Bytes;
    };
    std::vector<Written> written;
    {
      auto memo = TDBFMemoFile::Create(g.Format, {}, path, true);
      int32_t expectedBlock = g.FirstBlock;
      for (size_t size : sizes) {
        TBytes value = Pattern(size, static_cast<uint32_t>(size));
        int32_t block = -1;
        int32_t length = memo->WriteValue(ByteArray(value), block);
        EXPECT_EQ(length, static_cast<int32_t>(size));
        EXPECT_EQ(block, expectedBlock) << "size " << size;
        int64_t used = static_cast<int64_t>(size + g.Overhead);
        int64_t blocks = (used + g.BlockSize - 1) / g.BlockSize;
        if (g.Format != mfHiPerSix) {
          EXPECT_EQ(memo->HeaderNextFreeBlock(), block + blocks) << "size " << size;
          EXPECT_EQ(memo->Stream()->Size(), (block + blocks) * g.BlockSize);
        }
        if (size == oneBlock) {
          EXPECT_EQ(blocks, 1);
        }
        expectedBlock = static_cast<int32_t>(block + blocks);
        written.push_back({block, length, value});
      }
    }
    auto memo = OpenExisting(g.Format, path);
    for (const auto& w : written) {
      if (g.Format == mfHiPerSix && w.Length == 0) continue;  // no reference is stored
      EXPECT_EQ(Read(*memo, w.Block, true, w.Length), w.Bytes) << "block " << w.Block;
    }
  }
}

// Held writes (a statement holding the file) collect values and write the header once at the
// end; the file must come out byte for byte as writing each value at once leaves it, in every
// format and for every kind of value: the ones stored as they are (ASCII or UTF-8 text, byte
// arrays) and the ones converted (text of a code page, wide text), values filling a block
// exactly, empty ones, and one larger than what is held back at a time.
TEST(DBFMemos, HeldWritesLeaveTheSameFileAsValuesWrittenAtOnce) {
  struct Value {
    uint8_t Kind;  // 0 text, 1 wide text, 2 byte array
    std::string Text;
    TBytes Bytes;
  };
  auto text = [](std::string s) { return Value{0, std::move(s), {}}; };
  const std::vector<Value> values = {
      text(""),
      text("Note for record 1: lorem ipsum"),
      text(std::string(56, 'a')),  // with its block header one 64-byte block
      text(std::string(510, 'b')),  // with the dBase III end marker one 512-byte block
      text("caf\xC3\xA9 \xE2\x82\xAC"),  // UTF-8 beyond ASCII
      Value{1, "wide \xC3\xA9", {}},
      Value{2, {}, Pattern(1)},
      Value{2, {}, Pattern(64 * 1024 + 5)},  // more than is held back at a time
      Value{2, {}, {}},
      text(std::string(3000, 'c')),
  };
  auto toVirtual = [](const Value& v) {
    if (v.Kind == 2) return ByteArray(v.Bytes);
    TVirtualValue x;
    if (v.Kind == 1)
      x.SetWideText(UTF8ToUTF16(v.Text));
    else
      x.SetText(v.Text);
    return x;
  };
  const Encoding* encodings[] = {nullptr, Encoding::GetEncoding(1252)};
  for (const auto& g : kGeometries) {
    for (const Encoding* encoding : encodings) {
      SCOPED_TRACE(std::string(FormatName(g.Format)) + (encoding ? " cp1252" : " UTF-8"));
      TDBFMemoSettings settings;
      settings.TextEncoding = encoding;
      struct Result {
        TBytes File;
        std::vector<std::pair<int32_t, int32_t>> Written;  // block, length
      };
      auto write = [&](bool held) {
        auto memo = NewInMemory(g.Format, settings);
        const TBytes header = StreamBytes(*memo);
        Result r;
        if (held) memo->BeginHeldWrites();
        for (size_t round = 0; round < 3; ++round) {
          for (const Value& v : values) {
            int32_t block = -1;
            const int32_t length = memo->WriteValue(toVirtual(v), block);
            r.Written.emplace_back(block, length);
          }
        }
        if (held) {
          // Nothing names the new blocks before the statement ends: the header is the old one.
          EXPECT_TRUE(memo->HeaderPending());
          memo->FlushTail();
          const TBytes before = StreamBytes(*memo);
          EXPECT_TRUE(std::equal(header.begin(), header.begin() + 4, before.begin()));
          memo->EndHeldWrites();
          EXPECT_FALSE(memo->HeaderPending());
        }
        r.File = StreamBytes(*memo);
        // Every value reads back.
        for (size_t i = 0; i < r.Written.size(); ++i) {
          const Value& v = values[i % values.size()];
          const auto [block, length] = r.Written[i];
          if (g.Format == mfHiPerSix && length == 0) continue;
          if (v.Kind == 2) {
            EXPECT_EQ(Read(*memo, block, true, length), v.Bytes) << i;
          } else {
            EXPECT_EQ(AsText(Read(*memo, block, false, length)), v.Text) << i;
          }
        }
        return r;
      };
      const Result once = write(false), held = write(true);
      EXPECT_EQ(held.Written, once.Written);
      EXPECT_EQ(held.File, once.File);
    }
  }
}

// A read between held writes sees the values held back; a later value goes after them.
TEST(DBFMemos, HeldValuesAreReadBackBeforeTheStatementEnds) {
  auto memo = NewInMemory(mfFoxPro);
  memo->BeginHeldWrites();
  int32_t first = 0, second = 0, third = 0;
  memo->WriteValue(Text("first"), first);
  memo->WriteValue(Text(std::string(100, 's')), second);
  EXPECT_EQ(AsText(Read(*memo, first, false)), "first");
  EXPECT_EQ(AsText(Read(*memo, second, false)), std::string(100, 's'));
  memo->WriteValue(Text("third"), third);
  EXPECT_EQ(second, first + 1);
  EXPECT_EQ(third, second + 2);
  EXPECT_EQ(AsText(Read(*memo, third, false)), "third");
  memo->EndHeldWrites();
  EXPECT_EQ(memo->HeaderNextFreeBlock(), third + 1);
  EXPECT_EQ(memo->Stream()->Size(), (third + 1) * 64);
}

TEST(DBFMemos, DBaseIIIValuesEndAtTheFirst1ABytes) {
  auto memo = NewInMemory(mfdBaseIII);
  int32_t b510 = 0, b511 = 0, bCut = 0, bEmpty = 0;
  memo->WriteValue(Text(std::string(510, 'a')), b510);
  memo->WriteValue(Text(std::string(511, 'b')), b511);
  EXPECT_EQ(b510, 1);
  EXPECT_EQ(b511, 2);  // 510 + 2 end bytes fill one block
  memo->WriteValue(Text("before\x1a" "after"), bCut);
  EXPECT_EQ(bCut, 4);  // 511 + 2 take two blocks
  memo->WriteValue(Text(""), bEmpty);
  EXPECT_EQ(bEmpty, 5);
  EXPECT_EQ(memo->HeaderNextFreeBlock(), 6);
  EXPECT_EQ(AsText(Read(*memo, bCut, false)), "before");
  EXPECT_EQ(AsText(Read(*memo, b511, false)), std::string(511, 'b'));
  EXPECT_EQ(Read(*memo, bEmpty, false), TBytes{});
  TBytes file = StreamBytes(*memo);
  EXPECT_EQ(file[5 * 512], 0x1A);
  EXPECT_EQ(file[5 * 512 + 1], 0x1A);
  EXPECT_EQ(file.size(), 6u * 512);
}

TEST(DBFMemos, BlockHeadersAreLaidOutPerFormat) {
  auto iv = NewInMemory(mfdBaseIV);
  int32_t block = 0;
  EXPECT_EQ(iv->WriteValue(Text(""), block), 0);
  TBytes f = StreamBytes(*iv);
  ASSERT_EQ(f.size(), 2048u);
  EXPECT_EQ(LoadLE32(f.data() + 1024), 0x0008FFFFu);
  EXPECT_EQ(LoadLE32(f.data() + 1028), 8u);  // empty value: the header's own 8 bytes

  auto clip = NewInMemory(mfClipper);
  clip->WriteValue(Text("abc"), block);
  f = StreamBytes(*clip);
  EXPECT_EQ(f[512], 0xFF);
  EXPECT_EQ(f[513], 0xFF);
  EXPECT_EQ(f[514], 0x80);
  EXPECT_EQ(f[515], 0x00);
  EXPECT_EQ(LoadLE32(f.data() + 516), 11u);

  auto fox = NewInMemory(mfFoxPro);
  fox->WriteValue(Text("hello"), block);
  EXPECT_EQ(block, 8);
  f = StreamBytes(*fox);
  EXPECT_EQ(LoadBE32(f.data() + 512), 1u);  // type word
  EXPECT_EQ(LoadBE32(f.data() + 516), 5u);  // the value's length alone
  EXPECT_EQ(AsText(TBytes(f.begin() + 520, f.begin() + 525)), "hello");
  EXPECT_EQ(LoadBE32(f.data()), 9u);
  // A copy can keep the stored type word; it returns to 1 afterwards.
  static_cast<TDBFFoxProMemo&>(*fox).SetNextTypeWord(2);
  fox->WriteValue(ByteArray(Bytes("x")), block);
  fox->WriteValue(ByteArray(Bytes("y")), block);
  f = StreamBytes(*fox);
  EXPECT_EQ(LoadBE32(f.data() + 9 * 64), 2u);
  EXPECT_EQ(LoadBE32(f.data() + 10 * 64), 1u);
  auto blob = TBlob::Create();
  fox->ReadValue(*blob, 9, 0, true);
  EXPECT_EQ(static_cast<TDBFFoxProMemo&>(*fox).LastTypeWord(), 2u);
}

TEST(DBFMemos, ClipperAcceptsABlockWithOnlyItsFirstByteFF) {
  auto memo = NewInMemory(mfClipper);
  int32_t block = 0;
  memo->WriteValue(Text("clipper"), block);
  TBytes f = StreamBytes(*memo);
  f[513] = 0x00;  // FF 00 80 00
  auto reread = OverBytes(mfClipper, f);
  EXPECT_EQ(AsText(Read(*reread, block, false)), "clipper");
  f[512] = 0x00;
  f[513] = 0x12;
  auto bad = OverBytes(mfClipper, f);
  EXPECT_EQ(MessageOf([&] { Read(*bad, block, false); }), "Invalid DBT format");
}

TEST(DBFMemos, DBaseIVReaderTakesClipperBlocks) {
  // A Clipper table is detected as dBase IV/V by its version byte.
  auto clip = NewInMemory(mfClipper);
  int32_t block = 0;
  clip->WriteValue(Text(std::string(700, 'c')), block);
  auto iv = OverBytes(mfdBaseIV, StreamBytes(*clip));
  EXPECT_EQ(iv->BlockSize(), 512);  // no block size in a Clipper header
  EXPECT_EQ(AsText(Read(*iv, block, false)), std::string(700, 'c'));
}

TEST(DBFMemos, HiPerSixValuesFollowTheFileEnd) {
  TempFolder dir;
  std::string path = dir.File("H.SMT");
  int32_t b1 = 0, b2 = 0;
  {
    auto memo = TDBFMemoFile::Create(mfHiPerSix, {}, path, true);
    EXPECT_EQ(memo->WriteValue(Text("0123456789"), b1), 10);
    EXPECT_EQ(memo->WriteValue(Text("abcdefghij"), b2), 10);
  }
  EXPECT_EQ(b1, 8);
  EXPECT_EQ(b2, 9);
  EXPECT_EQ(FileSize(path), 586);  // the last value's tail is not padded
  auto memo = OpenExisting(mfHiPerSix, path);
  EXPECT_EQ(memo->NextFreeBlock(), 10);
  EXPECT_EQ(AsText(Read(*memo, b1, false, 10)), "0123456789");
  EXPECT_EQ(AsText(Read(*memo, b2, false, 10)), "abcdefghij");
  EXPECT_EQ(AsText(Read(*memo, b2, false, 3)), "abc");
}

TEST(DBFMemos, RewrittenValuesAreAppendedNeverReused) {
  for (const auto& g : kGeometries) {
    SCOPED_TRACE(FormatName(g.Format));
    auto memo = NewInMemory(g.Format);
    int32_t first = 0, second = 0;
    memo->WriteValue(Text("old value"), first);
    int64_t sizeAfterFirst = memo->Stream()->Size();
    memo->WriteValue(Text("new"), second);
    EXPECT_GT(second, first);
    EXPECT_GT(memo->Stream()->Size(), sizeAfterFirst);
    // The replaced value stays readable where it was.
    EXPECT_EQ(AsText(Read(*memo, first, false, 9)), "old value");
    EXPECT_EQ(AsText(Read(*memo, second, false, 3)), "new");
  }
}

TEST(DBFMemos, AStaleHeaderNeverMakesAValueOverwriteAnother) {
  // The header claims block 1 (or 0) is free although values follow: the next value still goes
  // after the data, and never into the header.
  for (TDBFMemoFormat format : {mfdBaseIII, mfdBaseIV, mfFoxPro}) {
    SCOPED_TRACE(FormatName(format));
    auto memo = NewInMemory(format);
    int32_t a = 0, b = 0;
    memo->WriteValue(Text("first value"), a);
    TBytes f = StreamBytes(*memo);
    std::memset(f.data(), 0, 4);  // next free block 0
    auto stale = OverBytes(format, f);
    stale->WriteValue(Text("second"), b);
    EXPECT_GT(b, a);
    EXPECT_EQ(AsText(Read(*stale, a, false)), "first value");
    EXPECT_EQ(AsText(Read(*stale, b, false)), "second");
  }
}

TEST(DBFMemos, ANextFreeBlockPastTheEndIsDamageAndValuesFollowTheFile) {
  // Fuzz findings (now seeds of the memo corpus; a control byte, then the file): one short value
  // once grew the file to the header's next free block, 1 GiB for the FoxPro one.
  struct Case {
    const char* seed;
    TDBFMemoFormat format;
    int32_t headerNextFree;
  };
  for (const Case& c : {Case{"foxpro_next_free_past_end_write.fpt", mfFoxPro, 0x01000000},
                        Case{"dbase4_next_free_past_end_1252_write.dbt", mfdBaseIV, 16387}}) {
    SCOPED_TRACE(c.seed);
    TBytes seed = ReadFileBytes(Fixture(std::string("../../fuzz/corpus/memo/") + c.seed));
    ASSERT_GT(seed.size(), 1u);
    const TBytes file(seed.begin() + 1, seed.end());
    auto memo = OverBytes(c.format, file);
    ASSERT_EQ(memo->HeaderNextFreeBlock(), c.headerNextFree);
    const int64_t bs = memo->BlockSize();
    const int64_t endBlock = (static_cast<int64_t>(file.size()) + bs - 1) / bs;
    int32_t a = 0, b = 0;
    memo->WriteValue(Text("after the damage"), a);
    EXPECT_EQ(a, endBlock);
    EXPECT_EQ(memo->Stream()->Size(), (endBlock + 1) * bs);
    // The header now names the block after the value, on disk as in memory.
    EXPECT_EQ(memo->HeaderNextFreeBlock(), endBlock + 1);
    EXPECT_EQ(memo->NextFreeBlock(), endBlock + 1);
    memo->WriteValue(Text("next"), b);
    EXPECT_EQ(b, endBlock + 1);
    TBytes now = StreamBytes(*memo);
    // The bytes that were there stay as they were, past the header's next free field.
    EXPECT_TRUE(std::equal(file.begin() + 4, file.end(), now.begin() + 4));
    auto reopened = OverBytes(c.format, now);
    EXPECT_EQ(reopened->HeaderNextFreeBlock(), endBlock + 2);
    EXPECT_EQ(AsText(Read(*reopened, a, false)), "after the damage");
    EXPECT_EQ(AsText(Read(*reopened, b, false)), "next");
  }
}

// ---------------------------------------------------------------------------------------------
// Value kinds and text conversion

TEST(DBFMemos, ValueKindsBecomeBytesAsStored) {
  auto memo = NewInMemory(mfFoxPro);
  int32_t block = 0;
  // Text of the table's encoding (none: UTF-8).
  EXPECT_EQ(memo->WriteValue(Text("Zürich"), block), 7);
  EXPECT_EQ(AsText(Read(*memo, block, true)), "Zürich");
  // Wide text.
  TVirtualValue wide;
  wide.SetWideText(u"Grüße");
  EXPECT_EQ(memo->WriteValue(wide, block), 7);
  EXPECT_EQ(AsText(Read(*memo, block, false)), "Grüße");
  // Read as binary, the text is its UTF-8 bytes: one encoding for every field of a table.
  EXPECT_EQ(Read(*memo, block, true), Bytes("Grüße"));
  // A table with a code page keeps its text in it, read as binary or as text.
  TDBFMemoSettings latin;
  latin.TextEncoding = Encoding::GetEncoding(1252);
  auto paged = NewInMemory(mfFoxPro, latin);
  EXPECT_EQ(paged->WriteValue(Text("Zürich"), block), 6);
  TBytes ansi = Read(*paged, block, true);
  ASSERT_EQ(ansi.size(), 6u);
  EXPECT_EQ(ansi[1], 0xFC);
  EXPECT_EQ(AsText(Read(*paged, block, false)), "Zürich");
  // Bytes stored as a TBlob larger than one piece of the writer.
  TBytes big = Pattern(200000, 3);
  auto blob = TBlob::Create();
  blob->SetAsBytes(big);
  TVirtualValue blobValue;
  blobValue.SetBlob(blob);
  EXPECT_EQ(memo->WriteValue(blobValue, block), 200000);
  EXPECT_EQ(Read(*memo, block, true), big);
  // Byte arrays.
  EXPECT_EQ(memo->WriteValue(ByteArray({0, 1, 2, 0x1A}), block), 4);
  EXPECT_EQ(Read(*memo, block, true), (TBytes{0, 1, 2, 0x1A}));
}

TEST(DBFMemos, UnknownValueKindsFailAndLeaveTheFileAsItWas) {
  for (const auto& g : kGeometries) {
    SCOPED_TRACE(FormatName(g.Format));
    auto memo = NewInMemory(g.Format);
    int32_t block = 0;
    memo->WriteValue(Text("kept"), block);
    TBytes before = StreamBytes(*memo);
    TVirtualValue number;
    number.SetInt64(42);
    int32_t failed = -1;
    EXPECT_EQ(MessageOf([&] { memo->WriteValue(number, failed); }),
              "Unknown ValueType 1");
    TVirtualValue odd;
    odd.ValueType = vtBytes;
    odd.Value = Variant(std::string("not bytes"));
    EXPECT_EQ(MessageOf([&] { memo->WriteValue(odd, failed); }),
              "Unknown v_type " + std::to_string(varString));
    EXPECT_EQ(StreamBytes(*memo), before);
    int32_t next = 0;
    memo->WriteValue(Text("next"), next);
    EXPECT_EQ(next, block + 1);
  }
}

TEST(DBFMemos, MultibyteTextIsConvertedWholeAcrossBlocks) {
  // Shift-JIS characters take two bytes; with odd padding the characters straddle every block
  // boundary of the file, and 1-byte blocks split each of them.
  const Encoding* sjis = Encoding::GetEncoding(932);
  TDBFMemoSettings settings;
  settings.TextEncoding = sjis;
  std::string text = "x";
  for (int i = 0; i < 700; ++i) text += "日本語";
  for (const auto& g : kGeometries) {
    SCOPED_TRACE(FormatName(g.Format));
    auto memo = NewInMemory(g.Format, settings);
    int32_t block = 0;
    int32_t length = memo->WriteValue(Text(text), block);
    EXPECT_EQ(length, 1 + 700 * 6);
    EXPECT_EQ(AsText(Read(*memo, block, false, length)), text);
    // As binary the stored bytes come back untouched.
    TBytes raw = Read(*memo, block, true, length);
    EXPECT_EQ(raw, sjis->GetBytes(text));
  }
  // Block size 1 (Visual FoxPro's smallest).
  TempFolder dir;
  std::string path = dir.Copy(Fixture("dbffile/vfp9_memo_bs1.fpt"));
  auto memo = OpenExisting(mfFoxPro, path, settings);
  ASSERT_EQ(memo->BlockSize(), 1);
  int32_t start = memo->HeaderNextFreeBlock();
  int32_t block = 0;
  int32_t length = memo->WriteValue(Text(text), block);
  EXPECT_EQ(block, start);
  EXPECT_EQ(memo->HeaderNextFreeBlock(), start + 8 + length);
  EXPECT_EQ(AsText(Read(*memo, block, false)), text);
}

TEST(DBFMemos, TextWithoutEncodingNeverReadsAsInvalidUTF8) {
  TBytes f;
  {
    auto memo = NewInMemory(mfdBaseIV);
    int32_t block = 0;
    memo->WriteValue(ByteArray({'c', 'a', 'f', 0xE9}), block);  // 8-bit, not UTF-8
    f = StreamBytes(*memo);
  }
  auto memo = OverBytes(mfdBaseIV, f);
  EXPECT_EQ(AsText(Read(*memo, 1, false)), "café");
  EXPECT_EQ(Read(*memo, 1, true), (TBytes{'c', 'a', 'f', 0xE9}));
}

TEST(DBFMemos, ReadingLeavesTheBlobCachedWithoutARollbackCopy) {
  auto memo = NewInMemory(mfdBaseIII);
  int32_t block = 0;
  memo->WriteValue(Text("value"), block);
  auto blob = TBlob::Create();
  memo->ReadValue(*blob, block, 0, false);
  EXPECT_TRUE(blob->Cached());
  EXPECT_FALSE(blob->CanRollback());
  auto failing = TBlob::Create();
  EXPECT_THROW(memo->ReadValue(*failing, 99, 0, false), Exception);
  EXPECT_TRUE(failing->Cached());
}

// ---------------------------------------------------------------------------------------------
// Clear

TEST(DBFMemos, ClearEmptiesTheFileToItsHeader) {
  for (const auto& g : kGeometries) {
    SCOPED_TRACE(FormatName(g.Format));
    auto memo = NewInMemory(g.Format);
    int32_t block = 0;
    memo->WriteValue(Text(std::string(3000, 'z')), block);
    memo->Clear();
    int64_t headerBytes = g.Format == mfFoxPro || g.Format == mfHiPerSix ? 512 : g.BlockSize;
    EXPECT_EQ(memo->Stream()->Size(), headerBytes);
    EXPECT_EQ(memo->NextFreeBlock(), g.FirstBlock);
    memo->WriteValue(Text("again"), block);
    EXPECT_EQ(block, g.FirstBlock);
    EXPECT_EQ(AsText(Read(*memo, block, false, 5)), "again");
  }
  // 1-byte blocks: the first free block after Clear is the first one after the 512-byte header.
  TempFolder dir;
  auto memo = OpenExisting(mfFoxPro, dir.Copy(Fixture("dbffile/vfp9_memo_bs1.fpt")));
  memo->Clear();
  EXPECT_EQ(memo->HeaderNextFreeBlock(), 512);
  EXPECT_EQ(memo->Stream()->Size(), 512);
  int32_t block = 0;
  memo->WriteValue(Text("after clear"), block);
  EXPECT_EQ(block, 512);
  TBytes f = StreamBytes(*memo);
  EXPECT_EQ(LoadBE16(f.data() + 6), 1u);  // the header stays whole
  EXPECT_EQ(AsText(Read(*memo, block, false)), "after clear");
}

// ---------------------------------------------------------------------------------------------
// Damaged files

TEST(DBFMemos, DamagedFilesGiveClearErrorsOrEmptyValues) {
  struct Case {
    const char* Name;
    TDBFMemoFormat Format;
    int32_t Block;
    int32_t Size;  // HiPer-Six length
    std::function<void(TBytes&)> Damage;
    std::string Message;  // prefix
  };
  const std::vector<Case> cases = {
      {"III block past end", mfdBaseIII, 40, 0, [](TBytes&) {}, "Invalid memo block 40"},
      {"III block 0", mfdBaseIII, 0, 0, [](TBytes&) {}, "Invalid memo block 0"},
      {"III negative block", mfdBaseIII, -5, 0, [](TBytes&) {}, "Invalid memo block -5"},
      {"III no end marker", mfdBaseIII, 1, 0,
       [](TBytes& f) { std::replace(f.begin() + 512, f.end(), uint8_t{0x1A}, uint8_t{'x'}); },
       "Error when reading BLOB data"},
      {"Clipper length past end", mfClipper, 1, 0,
       [](TBytes& f) { StoreLE32(f.data() + 516, 0x7FFFFFF0); }, "Invalid memo value at block 1"},
      {"Clipper length below 8", mfClipper, 1, 0,
       [](TBytes& f) { StoreLE32(f.data() + 516, 3); }, "Invalid memo value at block 1"},
      {"IV wrong sign", mfdBaseIV, 1, 0, [](TBytes& f) { StoreLE32(f.data() + 1024, 0x12345678); },
       "Wrong DBT BlockHeader Sign 12345678"},
      {"IV length below 8", mfdBaseIV, 1, 0, [](TBytes& f) { StoreLE32(f.data() + 1028, 4); },
       "Wrong DBT BlockHeader Size 00000004"},
      {"IV length past end", mfdBaseIV, 1, 0,
       [](TBytes& f) { StoreLE32(f.data() + 1028, 0xFFFFFFFF); }, "Invalid memo value at block 1"},
      {"IV block huge", mfdBaseIV, 0x7FFFFFFF, 0, [](TBytes&) {},
       "Invalid memo block 2147483647"},
      {"FoxPro length past end", mfFoxPro, 8, 0,
       [](TBytes& f) { StoreBE32(f.data() + 516, 0x80000000); }, "Invalid memo value at block 8"},
      {"FoxPro block header cut", mfFoxPro, 8, 0, [](TBytes& f) { f.resize(515); },
       "BLOB read error, 3 bytes instead of 8"},
      {"HiPer-Six length past end", mfHiPerSix, 8, 100000, [](TBytes&) {},
       "Invalid memo value at block 8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TBytes f;
    {
      auto memo = NewInMemory(c.Format);
      int32_t block = 0;
      memo->WriteValue(Text("some memo text"), block);
      f = StreamBytes(*memo);
    }
    c.Damage(f);
    auto memo = OverBytes(c.Format, f);
    std::string message = MessageOf([&] { Read(*memo, c.Block, false, c.Size); });
    EXPECT_EQ(message.rfind(c.Message, 0), 0u) << message;
    // The object stays usable, and with IgnoreDataErrors the value reads as empty.
    TDBFMemoSettings ignore;
    ignore.IgnoreDataErrors = true;
    memo->SetSettings(ignore);
    auto blob = TBlob::Create();
    EXPECT_NO_THROW(memo->ReadValue(*blob, c.Block, c.Size, false));
    EXPECT_EQ(blob->GetSize(), 0u);
  }
}

TEST(DBFMemos, TruncatedHeadersAndBadBlockSizesFailToOpen) {
  const struct {
    TDBFMemoFormat Format;
    size_t Keep;
  } cases[] = {{mfdBaseIII, 3}, {mfClipper, 0}, {mfdBaseIV, 21}, {mfFoxPro, 511}, {mfHiPerSix, 15}};
  for (const auto& c : cases) {
    SCOPED_TRACE(FormatName(c.Format));
    TempFolder dir;
    std::string path = dir.File("CUT.MEM");
    { auto memo = TDBFMemoFile::Create(c.Format, {}, path, true); }
    TBytes f = ReadFileBytes(path);
    f.resize(c.Keep);
    WriteFileBytes(path, f);
    auto memo = TDBFMemoFile::Create(c.Format, {}, path, false);
    EXPECT_EQ(MessageOf([&] { memo->OpenFile(); }), "Error opening memo file " + path);
  }
  // Block size 0: dBase IV files in the dBase III manner use 512; FoxPro and HiPer-Six refuse.
  auto iv = NewInMemory(mfdBaseIV);
  TBytes f = StreamBytes(*iv);
  StoreLE16(f.data() + 20, 0);
  EXPECT_EQ(OverBytes(mfdBaseIV, f)->BlockSize(), 512);
  auto fox = NewInMemory(mfFoxPro);
  f = StreamBytes(*fox);
  StoreBE16(f.data() + 6, 0);
  EXPECT_EQ(MessageOf([&] { OverBytes(mfFoxPro, f); }),
            "Invalid memo block size 0 in the memo file MEM");
}

TEST(DBFMemos, BlocksInsideTheFoxProHeaderReadWhatIsThere) {
  // Some writers leave general fields pointing at blocks 1-3 of a file with 64-byte blocks:
  // the zero bytes there read as an empty value, as other readers give it.
  auto memo = NewInMemory(mfFoxPro);
  EXPECT_EQ(Read(*memo, 1, true), TBytes{});
}

TEST(DBFMemos, AMissingFileFailsInTheFileLayer) {
  TempFolder dir;
  EXPECT_THROW(TDBFMemoFile::Create(mfFoxPro, {}, dir.File("NONE.FPT"), false), EFOpenError);
  // A closed memo file refuses work instead of touching a stream it no longer has.
  auto memo = NewInMemory(mfFoxPro);
  memo->CloseFile();
  int32_t block = 0;
  EXPECT_EQ(MessageOf([&] { memo->WriteValue(Text("x"), block); }),
            "The memo file MEM.DBT is not open");
  EXPECT_THROW(Read(*memo, 8), Exception);
  EXPECT_THROW(memo->Clear(), Exception);
  EXPECT_THROW(memo->OpenFile(), Exception);
}

// ---------------------------------------------------------------------------------------------
// Memo files written by other programs

// The memo references of a table: (block, record) for every memo field with a value.
struct MemoRef {
  uint32_t Record;
  int32_t Block;
};

std::vector<MemoRef> TableMemoRefs(const std::string& table) {
  TBytes d = ReadFileBytes(table);
  uint8_t version = d.at(0);
  bool level7 = (version & 7) == 4;
  bool fox = version == 0x30 || version == 0x31 || version == 0x32 || version == 0xF5;
  uint32_t count = LoadLE32(d.data() + 4);
  uint16_t headerSize = LoadLE16(d.data() + 8);
  uint16_t recordSize = LoadLE16(d.data() + 10);
  struct Field {
    char Type;
    size_t Offset;
    size_t Length;
  };
  std::vector<Field> fields;
  size_t pos = level7 ? 68 : 32, offset = 1;
  while (d.at(pos) != 0x0D) {
    char type = static_cast<char>(level7 ? d.at(pos + 32) : d.at(pos + 11));
    size_t length = level7 ? d.at(pos + 33) : d.at(pos + 16);
    fields.push_back({type, offset, length});
    offset += length;
    pos += level7 ? 48 : 32;
  }
  std::vector<MemoRef> refs;
  const std::string letters = fox ? "MGW" : "MGB";
  for (uint32_t r = 0; r < count; ++r) {
    const uint8_t* rec = d.data() + headerSize + static_cast<size_t>(r) * recordSize;
    for (const auto& f : fields) {
      if (letters.find(f.Type) == std::string::npos) continue;
      int64_t block = 0;
      if (f.Length == 4) {
        block = LoadLE32(rec + f.Offset);
      } else {
        std::string text(reinterpret_cast<const char*>(rec + f.Offset), f.Length);
        text.erase(std::remove_if(text.begin(), text.end(),
                                  [](char c) { return c == ' ' || c == '\0'; }),
                   text.end());
        block = text.empty() ? 0 : std::stoll(text);
      }
      if (block > 0) refs.push_back({r, static_cast<int32_t>(block)});
    }
  }
  return refs;
}

uint64_t Fnv1a(uint64_t h, const TBytes& bytes) {
  for (uint8_t b : bytes) {
    h ^= b;
    h *= 0x100000001b3ULL;
  }
  return h;
}

TEST(DBFMemos, ReadsTheMemoFilesOfOtherWriters) {
  // Count, total bytes and FNV-1a hash of every referenced value, as an independent reader
  // (Python's dbfread) gives them.
  const struct {
    const char* Table;
    TDBFMemoFormat Format;
    size_t Count;
    size_t Total;
    uint64_t Hash;
    uint16_t BlockSize;
  } cases[] = {
      {"ruby-dbf/dbase_83.dbf", mfdBaseIII, 67, 24754, 0x0c99e174474514c3ULL, 512},
      {"php-xbase/dBase/dBaseIII.dbf", mfdBaseIII, 6, 3691, 0xca16da645c07c552ULL, 512},
      // dbfread reads 8 bytes past a dBase IV value and cuts it at 0x1F; these figures take
      // the length of the block headers (the images among them end in their own end markers,
      // checked below).
      {"ruby-dbf/dbase_8b.dbf", mfdBaseIV, 9, 98, 0xa020eef078891725ULL, 512},
      {"php-xbase/dBase/dBaseIV.dbf", mfdBaseIV, 6, 314449, 0xa89d6c65f5551e8eULL, 512},
      {"php-xbase/dBase/dBaseVII.dbf", mfdBaseIV, 9, 298700, 0x2559397ca6a970e5ULL, 512},
      {"ruby-dbf/dbase_30.dbf", mfFoxPro, 303, 33909, 0xc69e0373e1c94115ULL, 64},
      {"ruby-dbf/dbase_f5.dbf", mfFoxPro, 211, 27470, 0xa1b719cadd954a08ULL, 64},
      {"dbfread-cases/memotest.dbf", mfFoxPro, 3, 34, 0xbaf5c76cbfbf5d80ULL, 512},
      {"dbffile/vfp9_memo_bs1.dbf", mfFoxPro, 4, 2308, 0x72536de61ef8767aULL, 1},
      {"dbffile/vfp9_30_memo.dbf", mfFoxPro, 3, 127, 0xd68b47b2e385cc2fULL, 64},
      {"php-xbase/foxpro/Foxpro2.dbf", mfFoxPro, 9, 314454, 0x2eb901ebd342c1edULL, 64},
      {"php-xbase/foxpro/vfp.dbf", mfFoxPro, 13, 325235, 0xd5be48971479bbf8ULL, 64},
      {"ruby-dbf/foxprodb/calls.dbf", mfFoxPro, 16, 627, 0x1d7575cbc5e1dedcULL, 64},
      {"ruby-dbf/foxprodb/contacts.dbf", mfFoxPro, 2, 402, 0x753ae94dce9691ddULL, 64},
      {"go-dbase/table/TEST.DBF", mfFoxPro, 2, 38, 0x6ad19cdf575055b0ULL, 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Table);
    std::string table = Fixture(c.Table);
    std::string ext = c.Format == mfFoxPro ? ".fpt" : ".dbt";
    std::string memoPath = CompanionFileName(table, ext);
    ASSERT_TRUE(FileExists(memoPath)) << memoPath;
    TDBFMemoSettings settings;
    settings.OpenMode = fmOpenRead | fmShareDenyWrite;
    auto memo = OpenExisting(c.Format, memoPath, settings);
    EXPECT_EQ(memo->BlockSize(), c.BlockSize);
    auto refs = TableMemoRefs(table);
    ASSERT_EQ(refs.size(), c.Count);
    uint64_t hash = 0xcbf29ce484222325ULL;
    size_t total = 0;
    for (const auto& ref : refs) {
      TBytes value = Read(*memo, ref.Block, true);
      total += value.size();
      hash = Fnv1a(hash, value);
    }
    EXPECT_EQ(total, c.Total);
    EXPECT_EQ(hash, c.Hash);
  }
}

TEST(DBFMemos, ReadsWholeBinaryValuesOfDBaseIV) {
  // Records 0-2 of the table hold a JPEG and two PNG images in IMAGE (blocks 4, 60, 250).
  TDBFMemoSettings settings;
  settings.OpenMode = fmOpenRead | fmShareDenyWrite;
  auto memo = OpenExisting(mfdBaseIV, Fixture("php-xbase/dBase/dBaseIV.dbt"), settings);
  TBytes jpeg = Read(*memo, 4, true);
  ASSERT_EQ(jpeg.size(), 27297u);
  EXPECT_EQ(jpeg[0], 0xFF);
  EXPECT_EQ(jpeg[1], 0xD8);
  EXPECT_EQ(jpeg[jpeg.size() - 2], 0xFF);
  EXPECT_EQ(jpeg[jpeg.size() - 1], 0xD9);
  for (int32_t block : {60, 250}) {
    TBytes png = Read(*memo, block, true);
    ASSERT_GT(png.size(), 12u);
    EXPECT_EQ(AsText(TBytes(png.begin() + 1, png.begin() + 4)), "PNG");
    EXPECT_EQ(AsText(TBytes(png.end() - 8, png.end() - 4)), "IEND");
  }
}

TEST(DBFMemos, ReadsTheExpectedTextOfDBaseIIIMemos) {
  std::string table = Fixture("ruby-dbf/dbase_83.dbf");
  auto refs = TableMemoRefs(table);
  TDBFMemoSettings settings;
  settings.TextEncoding = Encoding::GetEncoding(1252);
  settings.OpenMode = fmOpenRead | fmShareDenyWrite;
  auto memo = OpenExisting(mfdBaseIII, Fixture("ruby-dbf/dbase_83.dbt"), settings);
  ASSERT_EQ(refs.at(0).Record, 0u);
  EXPECT_EQ(AsText(Read(*memo, refs[0].Block, false)),
            "Our Original assortment...a little taste of heaven for everyone.  Let us\r\n"
            "select a special assortment of our chocolate and pastel favorites for you.\r\n"
            "Each petit four is its own special hand decorated creation. Multi-layers of\r\n"
            "moist cake with combinations of specialty fillings create memorable cake\r\n"
            "confections. Varietes include; Luscious Lemon, Strawberry Hearts, White\r\n"
            "Chocolate, Mocha Bean, Roasted Almond, Triple Chocolate, Chocolate Hazelnut,\r\n"
            "Grand Orange, Plum Squares, Milk chocolate squares, and Raspberry Blanc.");
  // Record 1 holds 0x85 (an ellipsis in code page 1252), converted to UTF-8.
  std::string second = AsText(Read(*memo, refs.at(1).Block, false));
  EXPECT_EQ(second.rfind("Gift wrap you don't have to do\xE2\x80\xA6Petits fours", 0), 0u);
}

TEST(DBFMemos, AppendsToACopyOfAnotherWritersFile) {
  for (const auto& [file, format] : {std::pair{"ruby-dbf/dbase_83.dbt", mfdBaseIII},
                                    std::pair{"ruby-dbf/dbase_8b.dbt", mfdBaseIV},
                                    std::pair{"ruby-dbf/dbase_30.fpt", mfFoxPro}}) {
    SCOPED_TRACE(file);
    TempFolder dir;
    std::string path = dir.Copy(Fixture(file));
    TBytes original = ReadFileBytes(path);
    int32_t block = 0;
    {
      auto memo = OpenExisting(format, path);
      int32_t nextFree = memo->HeaderNextFreeBlock();
      memo->WriteValue(Text("appended value"), block);
      EXPECT_GE(block, nextFree);
    }
    TBytes now = ReadFileBytes(path);
    // Everything after the header is as it was up to the old end.
    ASSERT_GE(now.size(), original.size());
    EXPECT_TRUE(std::equal(original.begin() + 4, original.end(), now.begin() + 4));
    auto memo = OpenExisting(format, path);
    EXPECT_EQ(AsText(Read(*memo, block, false)), "appended value");
  }
}

// ---------------------------------------------------------------------------------------------
// Random and damaged input never crashes the reader

TEST(DBFMemosFuzz, RandomAndTruncatedFilesNeverCrash) {
  std::mt19937 rng(12345);
  auto randomBytes = [&](size_t n) {
    TBytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
  };
  const TDBFMemoFormat formats[] = {mfdBaseIII, mfClipper, mfdBaseIV, mfFoxPro, mfHiPerSix};
  int opened = 0, readOk = 0;
  for (int round = 0; round < 1500; ++round) {
    TDBFMemoFormat format = formats[round % 5];
    TBytes file;
    if (round % 3 == 0) {
      file = randomBytes(rng() % 4096);
    } else {
      // A valid file with a few values, then cut and bytes flipped.
      auto memo = NewInMemory(format);
      int32_t block = 0;
      for (int i = 0, n = 1 + rng() % 4; i < n; ++i)
        memo->WriteValue(ByteArray(randomBytes(rng() % 300)), block);
      file = StreamBytes(*memo);
      if (rng() % 2) file.resize(rng() % (file.size() + 1));
      for (int i = 0, n = rng() % 8; i < n && !file.empty(); ++i)
        file[rng() % file.size()] = static_cast<uint8_t>(rng());
      // Large block sizes and next-free numbers now and then.
      if (rng() % 4 == 0 && file.size() >= 8) StoreBE32(file.data() + 4, rng());
    }
    TDBFMemoSettings settings;
    settings.IgnoreDataErrors = rng() % 2;
    settings.TextEncoding = rng() % 2 ? Encoding::GetEncoding(932) : nullptr;
    std::unique_ptr<TDBFMemoFile> memo;
    try {
      memo = OverBytes(format, file, settings);
    } catch (const Exception&) {
      continue;
    }
    ++opened;
    for (int i = 0; i < 20; ++i) {
      int32_t block = static_cast<int32_t>(i < 10 ? rng() % 80 : rng());
      int32_t size = static_cast<int32_t>(rng() % 2 ? rng() % 1000 : rng());
      bool asBinary = rng() % 2;
      auto blob = TBlob::Create();
      try {
        memo->ReadValue(*blob, block, size, asBinary);
        ++readOk;
        EXPECT_LE(static_cast<int64_t>(blob->GetSize()), 3 * static_cast<int64_t>(file.size()));
      } catch (const Exception& e) {
        // Ignored data errors never raise for stored bytes.
        EXPECT_FALSE(settings.IgnoreDataErrors && asBinary) << e.Message;
      }
    }
    // Writing to a damaged file either appends or fails cleanly.
    try {
      int32_t block = 0;
      memo->WriteValue(Text("x"), block);
      auto blob = TBlob::Create();
      memo->ReadValue(*blob, block, 1, false);
      EXPECT_EQ(blob->GetAsString(), "x");
    } catch (const Exception&) {
    }
  }
  EXPECT_GT(opened, 500);
  EXPECT_GT(readOk, 1000);
}

// A memory stream that counts the calls a reader makes: each Read and Size of a file stream is
// one system call (pread, fstat).
class CountingStream : public TMemoryStream {
 public:
  int64_t Read(void* buffer, int64_t count) override {
    ++Reads;
    inRead_ = true;  // the memory stream's own use of Size is no call of the reader
    const int64_t n = TMemoryStream::Read(buffer, count);
    inRead_ = false;
    return n;
  }
  int64_t Size() override {
    if (!inRead_) ++Sizes;
    return TMemoryStream::Size();
  }
  int Reads = 0;
  int Sizes = 0;

 private:
  bool inRead_ = false;
};

// Values are read with as few calls as their layout allows and without asking the file's
// size per value.
TEST(DBFMemosSpeed, ValuesAreReadInOneCallWhereTheLayoutAllows) {
  struct Case {
    TDBFMemoFormat format;
    int longReads;  // calls for the 10,000-byte value
  } cases[] = {{mfdBaseIII, 3}, {mfClipper, 2}, {mfdBaseIV, 2}, {mfFoxPro, 2}, {mfHiPerSix, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(FormatName(c.format));
    auto owned = std::make_unique<CountingStream>();
    CountingStream* stream = owned.get();
    auto memo = TDBFMemoFile::CreateOnStream(c.format, {}, std::move(owned), "MEM", true);
    const TBytes shortValue = Pattern(10, 1), mid = Pattern(3000, 2), longValue = Pattern(10000, 3);
    struct Stored {
      TBytes bytes;
      int32_t block = 0;
      int32_t length = 0;
    } values[] = {{shortValue}, {mid}, {longValue}};
    for (Stored& v : values) v.length = memo->WriteValue(ByteArray(v.bytes), v.block);
    for (int round = 0; round < 2; ++round) {
      for (size_t i = 0; i < 3; ++i) {
        stream->Reads = 0;
        stream->Sizes = 0;
        EXPECT_EQ(Read(*memo, values[i].block, true, values[i].length), values[i].bytes) << i;
        EXPECT_EQ(stream->Sizes, 0) << i;
        EXPECT_EQ(stream->Reads, i < 2 ? 1 : c.longReads) << i;
      }
    }
  }
}

// The kept file size never hides a value another writer appended, nor lets a read pass the end.
TEST(DBFMemosSpeed, ValuesAppendedByAnotherWriterAreFound) {
  for (TDBFMemoFormat format : {mfdBaseIII, mfdBaseIV, mfFoxPro, mfHiPerSix}) {
    SCOPED_TRACE(FormatName(format));
    TempFolder dir;
    const std::string path = dir.File("shared.memo");
    TDBFMemoFile::Create(format, {}, path, true).reset();
    TDBFMemoSettings settings;
    settings.OpenMode = fmOpenReadWrite | fmShareDenyNone;
    auto reader = OpenExisting(format, path, settings);
    auto writer = OpenExisting(format, path, settings);
    int32_t first = 0, second = 0;
    const TBytes a = Pattern(100, 4), b = Pattern(5000, 5);
    const int32_t la = writer->WriteValue(ByteArray(a), first);
    EXPECT_EQ(Read(*reader, first, true, la), a);
    const int32_t lb = writer->WriteValue(ByteArray(b), second);
    EXPECT_EQ(Read(*reader, second, true, lb), b);
    // A block past the end is still refused.
    EXPECT_NE(MessageOf([&] { Read(*reader, second + 1000, true, 10); }).find("outside"),
              std::string::npos);
    // A value cut short by a truncation reads no byte past the file's end.
    fs::resize_file(path, static_cast<uintmax_t>(second) * reader->BlockSize() + 100);
    TBytes cut;
    std::string message = MessageOf([&] { cut = Read(*reader, second, true, lb); });
    EXPECT_TRUE(!message.empty() || cut.size() < b.size()) << message;
  }
}

// Shared reading: values a scan reads one after another come from blocks read ahead, but only
// for records read before those blocks. Values appended during the scan, a block cut back and
// filled again by another writer (a rollback), and references past the end read as the file
// holds them now.
TEST(DBFMemosSpeed, SharedScansReadOtherWritersValuesAsTheFileHoldsThem) {
  for (TDBFMemoFormat format : {mfdBaseIII, mfClipper, mfdBaseIV, mfFoxPro, mfHiPerSix}) {
    SCOPED_TRACE(FormatName(format));
    TempFolder dir;
    const std::string path = dir.File("shared.memo");
    TDBFMemoFile::Create(format, {}, path, true).reset();
    // The table's stream: a read of it stamps the records the next values belong to.
    WriteFileBytes(dir.File("table.dbf"), Bytes("records"));
    TFileStream table(dir.File("table.dbf"), fmOpenRead | fmShareDenyNone);
    auto readRecords = [&] {
      uint8_t byte = 0;
      table.Seek(0, soBeginning);
      table.Read(&byte, 1);
      return table.ReadStamp();
    };
    TDBFMemoSettings readMode;
    readMode.OpenMode = fmOpenRead | fmShareDenyNone;
    TDBFMemoSettings writeMode;
    writeMode.OpenMode = fmOpenReadWrite | fmShareDenyNone;
    auto writer = OpenExisting(format, path, writeMode);
    struct Stored {
      TBytes bytes;
      int32_t block = 0;
      int32_t length = 0;
    };
    auto write = [&](TDBFMemoFile& memo, TBytes bytes) {
      Stored v{std::move(bytes)};
      v.length = memo.WriteValue(ByteArray(v.bytes), v.block);
      return v;
    };
    // Values over several blocks read ahead in every format.
    std::vector<Stored> values;
    for (uint32_t i = 0; i < 300; ++i) values.push_back(write(*writer, Pattern(20 + i % 200, i)));
    auto reader = OpenExisting(format, path, readMode);
    auto readAs = [&](uint64_t stamp, const Stored& v) {
      reader->SetRecordStamp(stamp);
      return Read(*reader, v.block, true, v.length);
    };
    const uint64_t scan = readRecords();
    for (size_t i = 0; i < values.size(); ++i) {
      ASSERT_EQ(readAs(scan, values[i]), values[i].bytes) << i;
      // Appended in the middle of the scan: read after the values the file held before.
      if (i == 150) values.push_back(write(*writer, Pattern(5000, 1000)));
    }
    // Another writer's value lands in blocks the reader has read ahead, is cut back and the
    // blocks are filled again: a record read after that reads the new value.
    const Stored before = write(*writer, Pattern(100, 2000));
    const Stored rolledBack = write(*writer, Pattern(150, 2001));
    const Stored after = write(*writer, Pattern(10, 2002));
    const uint64_t second = readRecords();
    EXPECT_EQ(readAs(second, before), before.bytes);
    EXPECT_EQ(readAs(second, rolledBack), rolledBack.bytes);  // from the block read ahead
    writer.reset();
    fs::resize_file(path, static_cast<uintmax_t>(rolledBack.block) * reader->BlockSize());
    auto again = OpenExisting(format, path, writeMode);
    const Stored refilled = write(*again, Pattern(150, 3000));
    ASSERT_EQ(refilled.block, rolledBack.block);
    const uint64_t third = readRecords();
    EXPECT_EQ(readAs(third, refilled), refilled.bytes);
    // The value cut off is gone: its block now lies past the end of the file.
    TBytes cutOff;
    const std::string cutMessage = MessageOf([&] { cutOff = readAs(third, after); });
    EXPECT_TRUE(!cutMessage.empty() || cutOff.empty()) << cutMessage;
    // A reference past the end, and a value whose length runs past the end, give their errors,
    // or with IgnoreDataErrors empty values.
    const Stored last = write(*again, Pattern(300, 3001));
    EXPECT_NE(MessageOf([&] { readAs(third, Stored{{}, last.block + 1000, 10}); }).find("outside"),
              std::string::npos);
    if (format == mfFoxPro || format == mfdBaseIV || format == mfClipper) {
      TFileStream raw(path, fmOpenReadWrite | fmShareDenyNone);
      uint8_t length[4];
      if (format == mfFoxPro) StoreBE32(length, 0x7FFFFFF0); else StoreLE32(length, 0x7FFFFFF0);
      raw.Seek(static_cast<int64_t>(last.block) * reader->BlockSize() + 4, soBeginning);
      raw.WriteBuffer(length, 4);
      const uint64_t fourth = readRecords();
      EXPECT_NE(MessageOf([&] { readAs(fourth, last); }).find("runs past the end"),
                std::string::npos);
    }
    TDBFMemoSettings ignore = readMode;
    ignore.IgnoreDataErrors = true;
    reader->SetSettings(ignore);
    EXPECT_TRUE(readAs(readRecords(), Stored{{}, last.block + 1000, 10}).empty());
    EXPECT_EQ(readAs(readRecords(), values[3]), values[3].bytes);
  }
}

}  // namespace
}  // namespace travo

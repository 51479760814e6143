#include "foundation/MemBlob.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/Exceptions.h"
#include "platform/Streams.h"

namespace travo {
namespace {

// ---------------------------------------------------------------------------------------------
// Shared objects

int gLiveProbes = 0;

class TProbe : public TSharedObject {
 public:
  TProbe() { ++gLiveProbes; }
  const char* ClassName() const override { return "TProbe"; }

 protected:
  ~TProbe() override { --gLiveProbes; }
};

TEST(MemBlobSharedObject, ReferencesAcrossCopiesAndHandles) {
  gLiveProbes = 0;
  {
    TRefPtr<TProbe> a = MakeShared<TProbe>();
    EXPECT_EQ(a->RefCount(), 1);
    {
      TRefPtr<TProbe> b = a;  // copy adds a reference
      TRefPtr<TSharedObject> base = b;
      EXPECT_EQ(a->RefCount(), 3);
      TRefPtr<TProbe> moved = std::move(b);  // a move does not
      EXPECT_EQ(a->RefCount(), 3);
      EXPECT_FALSE(b);
    }
    EXPECT_EQ(a->RefCount(), 1);

    // A record buffer keeps a handle that owns one reference.
    void* handle = TRefPtr<TProbe>(a).Detach()->GetHandle();
    EXPECT_EQ(a->RefCount(), 2);
    TRefPtr<TProbe> back = TRefPtr<TProbe>::Adopt(static_cast<TProbe*>(handle));
    EXPECT_EQ(a->RefCount(), 2);
    back.Reset();
    EXPECT_EQ(a->RefCount(), 1);

    // Free on a count of 2 leaves the object alive with 1; the next one destroys it.
    TProbe* raw = TRefPtr<TProbe>(a).Detach();
    raw->Free();
    EXPECT_EQ(gLiveProbes, 1);
    EXPECT_EQ(raw->RefCount(), 1);
  }
  EXPECT_EQ(gLiveProbes, 0);
}

TEST(MemBlobSharedObject, VariantRoundTrip) {
  TRefPtr<TProbe> probe = MakeShared<TProbe>();
  Variant v;
  probe->ToVariant(v);
  EXPECT_EQ(v.VType(), varByRef);
  EXPECT_EQ(probe->RefCount(), 1);  // no reference added
  EXPECT_EQ(TSharedObject::FromVariant(v), probe.get());
  EXPECT_EQ(TSharedObject::FromVariant(Variant()), nullptr);
  EXPECT_EQ(TSharedObject::FromVariant(Variant::Null()), nullptr);
  EXPECT_EQ(TSharedObject::FromVariant(Variant::FromRef(varEmpty, nullptr)), nullptr);
  EXPECT_THROW(TSharedObject::FromVariant(Variant(int32_t{5})), EAssertionFailed);

  TRefPtr<TVariantObject> holder = MakeShared<TVariantObject>(Variant(std::string("abc")));
  EXPECT_EQ(holder->Value.AsString(), "abc");
}

// ---------------------------------------------------------------------------------------------
// Blob contents

// The value of a blob data object, read piece by piece (independent of Read).
std::string PiecesValue(const TCRBlobData& data) {
  std::string value;
  for (PBlobPiece p = data.FirstPiece; p; p = p->Next) {
    EXPECT_EQ(p->Owner, &data);
    if (p->Next) {
      EXPECT_EQ(p->Next->Prior, p);
    }
    EXPECT_LE(p->Used, p->Size);
    value.append(reinterpret_cast<const char*>(BlobPieceData(p)), static_cast<size_t>(p->Used));
  }
  return value;
}

std::vector<int32_t> UsedList(const TCRBlobData& data) {
  std::vector<int32_t> used;
  for (PBlobPiece p = data.FirstPiece; p; p = p->Next) used.push_back(p->Used);
  return used;
}

// Appends a full piece holding `bytes`, as a reader of a memo file does.
void AppendFull(TBlob& blob, std::string_view bytes, int32_t spare = 0) {
  PBlobPiece piece = TBlob::AllocPiece(static_cast<int32_t>(bytes.size()) + spare);
  std::memcpy(BlobPieceData(piece), bytes.data(), bytes.size());
  piece->Used = static_cast<int32_t>(bytes.size());
  blob.AppendPiece(piece);
}

std::string ReadAll(const TBlob& blob, uint32_t pos = 0, uint32_t count = 0) {
  std::string out(blob.GetSize() + 16, '#');
  out.resize(blob.Read(pos, count, out.data()));
  return out;
}

TEST(MemBlobData, EdgeCasesOfWriteReadAndSize) {
  TRefPtr<TBlob> blob = TBlob::Create();
  EXPECT_EQ(blob->GetSize(), 0u);
  EXPECT_TRUE(blob->IsNull());
  EXPECT_TRUE(blob->IsEmpty());
  blob->Write(0, 0, nullptr);
  EXPECT_FALSE(blob->IsNull());
  EXPECT_EQ(blob->GetSize(), 0u);

  blob->Write(0, 5, "abcde");
  blob->Write(10, 3, "xyz");  // beyond the end: appended at 5
  EXPECT_EQ(blob->GetAsString(), "abcdexyz");
  blob->Write(8, 2, "01");
  EXPECT_EQ(ReadAll(*blob, 2), "cdexyz01");   // count 0: up to the end
  EXPECT_EQ(ReadAll(*blob, 11, 1), "");       // beyond the end
  EXPECT_EQ(ReadAll(*blob, 10, 0), "");       // at the end
  EXPECT_EQ(ReadAll(*blob, 8, 50), "01");     // cut to the size

  TRefPtr<TBlob> sized = TBlob::Create();
  sized->SetSize(100);
  ASSERT_EQ(UsedList(*sized->GetData()), std::vector<int32_t>{100});
  EXPECT_EQ(sized->GetAsString(), std::string(100, '\0'));
  EXPECT_TRUE(sized->GetData()->IsNull) << "SetSize does not change IsNull";
  sized->SetSize(40);
  EXPECT_EQ(sized->GetSize(), 40u);
  EXPECT_EQ(sized->FirstPiece()->Size, 100);
  sized->Truncate(0);
  EXPECT_EQ(sized->FirstPiece(), nullptr);
}

TEST(MemBlobData, TruncateKeepsEmptyPiecesUntilPack) {
  TRefPtr<TBlob> blob = TBlob::Create();
  AppendFull(*blob, "abc");
  AppendFull(*blob, "defg");
  AppendFull(*blob, "hi");
  blob->Truncate(5);
  EXPECT_EQ(UsedList(*blob->GetData()), (std::vector<int32_t>{3, 2, 0}));
  EXPECT_EQ(blob->GetAsString(), "abcde");
  // Writing on continues in the truncated piece's spare room, then in the empty piece.
  blob->Write(5, 4, "WXYZ");
  EXPECT_EQ(blob->GetAsString(), "abcdeWXYZ");
  EXPECT_EQ(UsedList(*blob->GetData()), (std::vector<int32_t>{3, 4, 2}));
  blob->Truncate(3);
  blob->Pack(-1);
  EXPECT_EQ(UsedList(*blob->GetData()), std::vector<int32_t>{3});
}

TEST(MemBlobData, PackMergesPieces) {
  struct Case {
    std::vector<std::string> pieces;
    int32_t pieceSize;
    std::vector<int32_t> used;
  };
  const std::vector<Case> cases = {
      {{"abc", "", "defg", "hijkl"}, 0, {12}},
      {{"abc", "def", "ghi"}, 4, {4, 4, 1}},
      {{"abcdef", "gh", "ijklmn"}, 4, {6, 4, 4}},  // a large first piece stays
      {{"ab", "", "cd", "", "ef"}, -1, {2, 2, 2}},
      {{"a", "bcdefghij"}, 100, {10}},             // cut to the size
      {{"abc", "defghij", "k"}, 3, {3, 7, 1}},     // already packed
      {{"", ""}, 0, {}},
  };
  for (const Case& c : cases) {
    TRefPtr<TBlob> blob = TBlob::Create();
    std::string value;
    for (const std::string& p : c.pieces) {
      if (p.empty()) {
        blob->AppendPiece(TBlob::AllocPiece(4));
      } else {
        AppendFull(*blob, p);
      }
      value += p;
    }
    blob->Pack(c.pieceSize);
    EXPECT_EQ(UsedList(*blob->GetData()), c.used) << value << " / " << c.pieceSize;
    EXPECT_EQ(PiecesValue(*blob->GetData()), value);
  }
}

// Random operations on blobs with tiny pieces, against a plain string.
TEST(MemBlobData, RandomOperationsMatchAStringModel) {
  std::mt19937 rng(2024);
  auto randomText = [&](size_t n) {
    std::string s(n, '\0');
    for (char& ch : s) ch = static_cast<char>('a' + rng() % 26);
    return s;
  };
  for (int round = 0; round < 200; ++round) {
    TRefPtr<TBlob> blob = TBlob::Create();
    blob->GetData()->PieceSize = 1 + static_cast<int32_t>(rng() % 7);
    blob->GetData()->LargePieceSize = 1 + static_cast<int32_t>(rng() % 7);
    std::string model;
    for (int step = 0; step < 40; ++step) {
      const uint32_t size = static_cast<uint32_t>(model.size());
      switch (rng() % 7) {
        case 0:
        case 1: {
          const uint32_t pos = static_cast<uint32_t>(rng() % (size + 4));
          const std::string text = randomText(rng() % 20);
          blob->Write(pos, static_cast<uint32_t>(text.size()), text.data());
          const size_t at = std::min<size_t>(pos, model.size());
          if (model.size() < at + text.size()) model.resize(at + text.size());
          model.replace(at, text.size(), text);
          break;
        }
        case 2: {  // a reader's piece with spare room, appended at the end
          const std::string text = randomText(1 + rng() % 5);
          AppendFull(*blob, text, static_cast<int32_t>(rng() % 4));
          model += text;
          break;
        }
        case 3: {
          const uint32_t n = static_cast<uint32_t>(rng() % (size + 2));
          blob->Truncate(n);
          if (n < model.size()) model.resize(n);
          break;
        }
        case 4: {
          const uint32_t n = static_cast<uint32_t>(rng() % (size + 10));
          blob->SetSize(n);
          model.resize(n, '\0');
          break;
        }
        case 5:
          blob->Pack(static_cast<int32_t>(rng() % 9) - 1);
          break;
        case 6: {
          const uint32_t pos = static_cast<uint32_t>(rng() % (size + 2));
          const uint32_t count = static_cast<uint32_t>(rng() % 12);
          const std::string expected =
              pos > model.size() ? "" : model.substr(pos, count == 0 ? std::string::npos : count);
          ASSERT_EQ(ReadAll(*blob, pos, count), expected);
          break;
        }
      }
      ASSERT_EQ(PiecesValue(*blob->GetData()), model) << "round " << round << " step " << step;
      ASSERT_EQ(blob->GetSize(), model.size());
    }
  }
}

TEST(MemBlobData, OverwritingInsideAPartlyFilledPieceDoesNotInsert) {
  TRefPtr<TBlob> blob = TBlob::Create();
  AppendFull(*blob, "abc", 10);  // spare room, but data follows it
  AppendFull(*blob, "defg");
  blob->Write(2, 3, "XYZ");
  EXPECT_EQ(blob->GetAsString(), "abXYZfg");
  EXPECT_EQ(blob->GetSize(), 7u);
}

TEST(MemBlobData, SizesAbove2GiBAreRefused) {
  TRefPtr<TBlob> blob = TBlob::Create();
  blob->Write(0, 4, "abcd");
  EXPECT_THROW(blob->Write(2, 0x7FFFFFFEu, "x"), Exception);
  EXPECT_THROW(blob->SetSize(0x80000000u), Exception);
  EXPECT_EQ(blob->GetAsString(), "abcd");
}

TEST(MemBlobData, PieceOperations) {
  TRefPtr<TBlob> owner = TBlob::Create();
  TRefPtr<TBlob> other = TBlob::Create();
  EXPECT_THROW(TBlob::AllocPiece(0), EAssertionFailed);
  AppendFull(*owner, "abc");
  AppendFull(*owner, "def");
  AppendFull(*owner, "ghi");
  TCRBlobData& data = *owner->GetData();
  PBlobPiece middle = data.FirstPiece->Next;
  EXPECT_THROW(other->GetData()->DeletePiece(middle), EAssertionFailed);

  data.ReallocPiece(middle, 64);  // may move: the neighbours follow
  EXPECT_EQ(middle->Size, 64);
  EXPECT_EQ(data.FirstPiece->Next, middle);
  EXPECT_EQ(middle->Next->Prior, middle);
  PBlobPiece first = data.FirstPiece;
  data.ReallocPiece(first, 2);  // shrinking cuts Used
  EXPECT_EQ(data.FirstPiece, first);
  EXPECT_EQ(PiecesValue(data), "abdefghi");
  data.ReallocPiece(first, 0);
  EXPECT_EQ(first, nullptr);
  EXPECT_EQ(PiecesValue(data), "defghi");
  EXPECT_EQ(data.FirstPiece->Prior, nullptr);

  TBlobPiecePtr loose(TBlob::AllocPiece(8));  // never appended: freed by its holder
  EXPECT_EQ(BlobPieceData(nullptr), nullptr);
}

TEST(MemBlobData, PiecesGrowAndShrinkAcrossTheSmallBlockLimit) {
  // Short pieces come from the small-block slabs, long ones from the system heap: a piece that
  // changes between them keeps its bytes and its place in the list.
  TRefPtr<TBlob> owner = TBlob::Create();
  AppendFull(*owner, "abc");
  AppendFull(*owner, "defgh");
  AppendFull(*owner, "ij");
  TCRBlobData& data = *owner->GetData();
  PBlobPiece middle = data.FirstPiece->Next;
  for (const int32_t size : {1000, 300, 200, 20000, 8, 5}) {
    data.ReallocPiece(middle, size);
    EXPECT_EQ(middle->Size, size);
    EXPECT_EQ(data.FirstPiece->Next, middle);
    EXPECT_EQ(middle->Prior, data.FirstPiece);
    EXPECT_EQ(middle->Next->Prior, middle);
    EXPECT_EQ(middle->Owner, &data);
    EXPECT_EQ(PiecesValue(data), "abcdefghij") << size;
  }
  data.ReallocPiece(middle, 3);
  EXPECT_EQ(PiecesValue(data), "abcdefij");
}

// ---------------------------------------------------------------------------------------------
// Text

std::string Bytes(std::initializer_list<uint8_t> b) { return std::string(b.begin(), b.end()); }

TEST(MemBlobText, SwitchingBetweenUTF8AndUTF16) {
  TRefPtr<TBlob> blob = TBlob::Create(false);
  blob->SetAsString(Bytes({0xC3, 0xA9}));
  blob->SetIsUnicode(true);
  EXPECT_EQ(blob->GetAsBytes(), (TBytes{0xE9, 0x00}));
  EXPECT_EQ(blob->GetAsAnsiString(), Bytes({0xC3, 0xA9}));
  EXPECT_EQ(blob->GetAsWideString(), u"\u00e9");
  blob->SetIsUnicode(false);
  EXPECT_EQ(blob->GetAsBytes(), (TBytes{0xC3, 0xA9}));

  TRefPtr<TBlob> narrow = TBlob::Create(false);
  narrow->SetAsWideString(u"\u20ac\U0001F600");  // stored as UTF-8
  EXPECT_EQ(narrow->GetAsString(), "\xE2\x82\xAC\xF0\x9F\x98\x80");
  EXPECT_EQ(narrow->GetAsWideString(), u"\u20ac\U0001F600");
  EXPECT_EQ(narrow->GetWideSize(), 6u);
  EXPECT_THROW(narrow->GetAnsiSize(), EAssertionFailed);

  TRefPtr<TBlob> wide = TBlob::Create(true);
  wide->SetAsString("\xE2\x82\xAC");
  EXPECT_EQ(wide->GetSize(), 2u);
  EXPECT_EQ(wide->GetAnsiSize(), 3u);
  EXPECT_THROW(wide->GetWideSize(), EAssertionFailed);

  TRefPtr<TBlob> emptied = TBlob::Create(false);
  emptied->SetIsUnicode(true);  // size 0: only the flag changes
  EXPECT_TRUE(emptied->IsUnicode());
  EXPECT_TRUE(emptied->IsNull());
}

// Characters split between pieces (as a memo reader may deliver them) are converted whole.
TEST(MemBlobText, CharactersSplitAcrossPieces) {
  const std::string utf8 = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";
  TRefPtr<TBlob> narrow = TBlob::Create(false);
  for (char ch : utf8) AppendFull(*narrow, std::string(1, ch));
  EXPECT_EQ(narrow->GetWideSize(), 2u * 6u);
  EXPECT_EQ(narrow->GetAsWideString(), u"a\u00e9\u20ac\U0001F600z");

  const std::u16string text = u"a\u00e9\u20ac\U0001F600z";
  std::string bytes(reinterpret_cast<const char*>(text.data()), text.size() * 2);
  TRefPtr<TBlob> wide = TBlob::Create(true);
  for (size_t i = 0; i < bytes.size(); i += 3) AppendFull(*wide, bytes.substr(i, 3));
  EXPECT_EQ(wide->GetAsWideString(), text);
  EXPECT_EQ(wide->GetAsAnsiString(), utf8);
  EXPECT_EQ(wide->GetAnsiSize(), utf8.size());

  // Ill-formed contents convert to U+FFFD, and the sizes agree with the conversions.
  TRefPtr<TBlob> bad = TBlob::Create(false);
  AppendFull(*bad, "x\xE2\x82");
  AppendFull(*bad, "\xFF");
  EXPECT_EQ(bad->GetWideSize(), 2 * bad->GetAsWideString().size());
  TRefPtr<TBlob> lone = TBlob::Create(true);
  lone->SetAsWideString(std::u16string(1, char16_t{0xD800}) + u"b");
  EXPECT_EQ(lone->GetAnsiSize(), lone->GetAsAnsiString().size());
  EXPECT_EQ(lone->GetAsAnsiString(), "\xEF\xBF\xBD" "b");
}

TEST(MemBlobText, AnOddUTF16SizeReadsAZeroHighByte) {
  TRefPtr<TBlob> wide = TBlob::Create(true);
  wide->Write(0, 3, "A\0B");
  EXPECT_EQ(wide->GetAsWideString(), u"AB");
  EXPECT_EQ(wide->GetAnsiSize(), 2u);
  EXPECT_EQ(wide->GetAsAnsiString(), "AB");
}

// ---------------------------------------------------------------------------------------------
// Rollback copies

int gLiveData = 0;

class TCountedData : public TCRBlobData {
 public:
  TCountedData() { ++gLiveData; }

 protected:
  ~TCountedData() override { --gLiveData; }
};

class TCountedBlob : public TBlob {
 public:
  using TBlob::TBlob;
  TRefPtr<TCRBlobData> CreateBlobData() const override { return MakeShared<TCountedData>(); }
};

TEST(MemBlobRollback, EditCommitCancel) {
  gLiveData = 0;
  {
    TRefPtr<TBlob> blob = MakeShared<TCountedBlob>(false);
    blob->SetAsString("abc");
    EXPECT_FALSE(blob->CanRollback());  // not cached: no copy
    EXPECT_THROW(blob->EnableRollback(), Exception);
    blob->EnableCache();

    blob->SetAsString("xyz");
    EXPECT_TRUE(blob->CanRollback());
    EXPECT_EQ(gLiveData, 2);
    blob->UseRollback(true);
    EXPECT_EQ(blob->GetAsString(), "abc");  // readers see the value as it was
    TRefPtr<TCRBlobData> other = MakeShared<TCRBlobData>();
    EXPECT_THROW(blob->SetData(other.get()), EAssertionFailed);  // not while showing the copy
    blob->UseRollback(false);
    EXPECT_EQ(blob->GetAsString(), "xyz");

    blob->Write(3, 1, "!");  // a second change keeps the first copy
    blob->Cancel();
    EXPECT_EQ(blob->GetAsString(), "abc");
    EXPECT_FALSE(blob->CanRollback());
    EXPECT_EQ(gLiveData, 1);

    blob->Truncate(1);  // after Cancel, the next change keeps a new copy
    EXPECT_TRUE(blob->CanRollback());
    blob->Commit();
    EXPECT_FALSE(blob->CanRollback());
    EXPECT_EQ(blob->GetAsString(), "a");
    blob->Cancel();  // nothing to restore
    EXPECT_EQ(blob->GetAsString(), "a");
    EXPECT_EQ(gLiveData, 1);

    // Clearing a null blob keeps no copy; clearing a value does.
    TRefPtr<TBlob> null = MakeShared<TCountedBlob>(false);
    null->EnableCache();
    null->Clear();
    EXPECT_FALSE(null->CanRollback());
    blob->Clear();
    EXPECT_TRUE(blob->CanRollback());
    EXPECT_TRUE(blob->IsNull());
    blob->Cancel();
    EXPECT_EQ(blob->GetAsString(), "a");
  }
  EXPECT_EQ(gLiveData, 0);
}

TEST(MemBlobRollback, ClonesShareDataOrTheRollbackCopy) {
  gLiveData = 0;
  {
    TRefPtr<TBlob> blob = MakeShared<TCountedBlob>(true);
    blob->SetAsString("old");
    blob->EnableCache();
    blob->SetAsString("new");

    TRefPtr<TBlob> before = blob->Clone(true, false);
    EXPECT_EQ(before->ClassName(), std::string("TBlob"));  // CreateSimilar is always a TBlob
    EXPECT_TRUE(before->IsUnicode());
    EXPECT_EQ(before->GetAsString(), "old");
    EXPECT_EQ(before->GetData(), blob->GetRollbackData());
    EXPECT_EQ(blob->GetAsString(), "new");  // UseRollback is back off

    TRefPtr<TBlob> shared = blob->Clone(false, true);
    shared->Write(0, 2, u"N");
    EXPECT_EQ(blob->GetAsString(), "New");  // a change through one is seen through the other

    TRefPtr<TBlob> own = blob->Clone(false, false);
    EXPECT_TRUE(own->IsNull());
    EXPECT_THROW(own->SetData(nullptr), EAssertionFailed);

    blob.Reset();  // the clones keep the shared data alive
    EXPECT_EQ(shared->GetAsString(), "New");
    EXPECT_EQ(before->GetAsString(), "old");
  }
  EXPECT_EQ(gLiveData, 0);
}

// ---------------------------------------------------------------------------------------------
// Streams

// A stream that claims more bytes than it delivers, or a size past 2 GiB.
class TLyingStream : public TStream {
 public:
  TLyingStream(int64_t claimed, std::string data) : FClaimed(claimed), FData(std::move(data)) {}
  int64_t Read(void* buffer, int64_t count) override {
    const int64_t n = std::clamp<int64_t>(static_cast<int64_t>(FData.size()) - FPos, 0, count);
    if (n > 0) std::memcpy(buffer, FData.data() + FPos, static_cast<size_t>(n));
    FPos += n;
    return n;
  }
  int64_t Write(const void*, int64_t) override { return 0; }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override {
    FPos = (origin == soBeginning ? 0 : origin == soCurrent ? FPos : FClaimed) + offset;
    return FPos;
  }
  void SetSize(int64_t) override {}
  int64_t Size() override { return FClaimed; }

 private:
  int64_t FClaimed;
  std::string FData;
  int64_t FPos = 0;
};

TEST(MemBlobStream, SaveAndLoad) {
  std::string value(200000, '\0');
  for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<char>(i * 7 + i / 300);

  TRefPtr<TBlob> blob = TBlob::Create();
  TMemoryStream empty;
  blob->SaveToStream(empty);
  EXPECT_EQ(empty.Size(), 0);
  blob->LoadFromStream(empty);
  EXPECT_TRUE(blob->IsNull());

  TMemoryStream in;
  in.WriteBuffer(value.data(), static_cast<int64_t>(value.size()));  // position at the end
  blob->LoadFromStream(in);
  EXPECT_EQ(blob->GetAsString(), value);
  EXPECT_EQ(UsedList(*blob->GetData()), (std::vector<int32_t>{65502, 65502, 65502, 3494}));

  TMemoryStream out;
  out.WriteBuffer("stale contents", 14);
  blob->SaveToStream(out);
  ASSERT_EQ(out.Size(), static_cast<int64_t>(value.size()));
  EXPECT_EQ(std::memcmp(out.Memory(), value.data(), value.size()), 0);
}

// A load that fails leaves the blob as it was: the stream is read whole before the value is
// replaced, so neither a partial value nor an emptied one is left behind.
TEST(MemBlobStream, ShortAndOversizedStreamsRaiseAndLeaveTheBlobUnchanged) {
  TRefPtr<TBlob> blob = TBlob::Create();
  blob->SetAsString("keep");

  TLyingStream shortStream(100000, std::string(70000, 'q'));
  EXPECT_THROW(blob->LoadFromStream(shortStream), EReadError);
  EXPECT_EQ(blob->GetAsString(), "keep");
  EXPECT_FALSE(blob->IsNull());

  TLyingStream huge(int64_t{3} << 30, "abc");
  EXPECT_THROW(blob->LoadFromStream(huge), Exception);
  EXPECT_EQ(blob->GetAsString(), "keep");

  // A null blob stays null.
  TRefPtr<TBlob> null = TBlob::Create();
  EXPECT_THROW(null->LoadFromStream(shortStream), EReadError);
  EXPECT_TRUE(null->IsNull());

  // In cached mode a failed load keeps no rollback copy: it changed nothing.
  TRefPtr<TBlob> cached = TBlob::Create();
  cached->SetAsString("before");
  cached->EnableCache();
  EXPECT_THROW(cached->LoadFromStream(shortStream), EReadError);
  EXPECT_EQ(cached->GetAsString(), "before");
  EXPECT_FALSE(cached->CanRollback());
  // A load that succeeds can be cancelled.
  TMemoryStream in;
  in.WriteBuffer("after", 5);
  cached->LoadFromStream(in);
  EXPECT_EQ(cached->GetAsString(), "after");
  cached->Cancel();
  EXPECT_EQ(cached->GetAsString(), "before");
}

}  // namespace
}  // namespace travo

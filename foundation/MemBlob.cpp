/*
 * Keeps byte and text values as linked lists of heap pieces and lets several holders share them by
 * reference count. TBlob handles text form, null state and rollback, and passes storage work to a
 * TCRBlobData, which walks its pieces and treats their Used bytes as one continuous value. Setters
 * clear the value first and then write it, and in cached mode the first change hands the old
 * pieces to a rollback copy before anything is altered. Commit drops that copy, while Cancel puts
 * it back as the current data.
 */
#include "foundation/MemBlob.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "foundation/MemHeap.h"
#include "platform/Exceptions.h"
#include "platform/Format.h"
#include "platform/Streams.h"
#include "platform/Unicode.h"

namespace travo {

static_assert(std::endian::native == std::endian::little,
              "UTF-16 blob contents are little-endian and copied as host words");

namespace {

constexpr const char* SInvalidSharedObject = "Invalid SharedObject";
constexpr const char* SInvalidBlob = "Invalid BLOB";
constexpr const char* SBlobMustBeCached = "Blob must be in cached mode";
constexpr const char* SBlobTooLarge = "Blob size %s exceeds the limit of 2147483647 bytes";

[[noreturn]] void RaiseBlobTooLarge(uint64_t size) {
  throw Exception(Format(SBlobTooLarge, {std::to_string(size)}));
}

// Tests the full size_t before narrowing it; a count of 4294967301 would otherwise turn into 5 and
// pass as a tiny value.
uint32_t CheckedBlobCount(size_t count) {
  if (count > MaxBlobSize) RaiseBlobTooLarge(count);
  return static_cast<uint32_t>(count);
}

// UTF-16 unit `index` of little-endian bytes; an odd last byte reads as a unit with a zero high
// byte (as GetAsWideString gives it).
char16_t UnitAt(std::string_view bytes, size_t index) {
  // For three bytes, index 1 gives at = 2: byte 2 is the low half, and as there is no byte 3 the
  // high half is 0.
  const size_t at = 2 * index;
  uint8_t lo = static_cast<uint8_t>(bytes[at]);
  uint8_t hi = at + 1 < bytes.size() ? static_cast<uint8_t>(bytes[at + 1]) : 0;
  return static_cast<char16_t>(lo | (hi << 8));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TSharedObject

TSharedObject::~TSharedObject() {
  FRefCount = 0;
  FSignature = 0;
}

void TSharedObject::Release() {
  if (FRefCount < 1) {
    const std::string message =
        std::string(ClassName()) + ".Free RefCount = " + std::to_string(FRefCount);
    RaiseAssertion(message.c_str(), __FILE__, __LINE__);
  }
  // The count is still 1 when the destructor starts, and the destructor sets it to 0. After the
  // delete no member may be touched, hence the immediate return.
  if (FRefCount == 1) {
    delete this;  // the last holder destroys the object
    return;
  }
  --FRefCount;
}

// The pointer goes in as TSharedObject*, the very type FromVariant casts back to, so the round
// trip holds for derived classes too. The variant does not keep the object alive; someone else
// must hold a reference as long as it is used.
void TSharedObject::ToVariant(Variant& v) {
  v = Variant::FromRef(varEmpty, static_cast<void*>(this));
}

TSharedObject* TSharedObject::FromVariant(const Variant& v) {
  if (v.IsEmpty() || v.IsNull()) return nullptr;
  TRAVO_ASSERT(v.VType() == varByRef);
  void* ptr = v.RefPointer();
  if (!ptr) return nullptr;
  // By-reference objects of type 0x4000 are shared objects stored by ToVariant; the signature
  // catches a destroyed object or a pointer of another kind before it is used as one.
  auto* object = static_cast<TSharedObject*>(ptr);
  if (object->FSignature != kLiveSignature) throw Exception(SInvalidSharedObject);
  return object;
}

// ---------------------------------------------------------------------------------------------
// TCRBlobData: pieces

namespace {
// Bytes of a piece of `size` data bytes: short pieces come from the small-block slabs.
size_t PieceBytes(int32_t size) { return sizeof(TBlobPiece) + static_cast<size_t>(size); }
}  // namespace

TCRBlobData::~TCRBlobData() { FreeAllPieces(); }

// Header and data share one block, so a single free releases both. The data area is not filled
// here: whoever allocates the piece writes the bytes and then sets Used.
void TCRBlobData::AllocPiece(PBlobPiece& piece, int32_t size) {
  TRAVO_ASSERT(size >= 1);
  void* raw = AllocSmallBlock(PieceBytes(size));
  piece = new (raw) TBlobPiece{nullptr, size, 0, nullptr, nullptr};
}

// The block is given back with the byte count computed from Size, so Size must always match what
// was allocated. Changing it anywhere but in ReallocPiece would return the block under the wrong
// size.
void TCRBlobData::FreeUnlistedPiece(PBlobPiece piece) noexcept {
  if (piece) FreeSmallBlock(piece, PieceBytes(piece->Size));
}

PBlobPiece TCRBlobData::LastPiece() const {
  PBlobPiece piece = FirstPiece;
  while (piece && piece->Next) piece = piece->Next;
  return piece;
}

// A null `last` makes the piece the head of the list, so it may be passed only when the list is
// empty; pieces already there would be lost. Callers that append in a loop pass the end along and
// avoid walking the list each time.
void TCRBlobData::AppendPieceAfter(PBlobPiece last, PBlobPiece piece) {
  piece->Owner = this;
  piece->Next = nullptr;
  piece->Prior = last;
  if (last)
    last->Next = piece;
  else
    FirstPiece = piece;
}

void TCRBlobData::AppendPiece(PBlobPiece piece) { AppendPieceAfter(LastPiece(), piece); }

// Only unlinks the piece. Its memory stays allocated and belongs to the caller again, ready for
// FreePiece or another list.
void TCRBlobData::DeletePiece(PBlobPiece piece) {
  TRAVO_ASSERT(piece->Owner == this);
  if (piece->Prior)
    piece->Prior->Next = piece->Next;
  else
    FirstPiece = piece->Next;
  if (piece->Next) piece->Next->Prior = piece->Prior;
  piece->Owner = nullptr;
  piece->Prior = nullptr;
  piece->Next = nullptr;
}

// Accepts a listed piece of this object or one in no list. The caller's pointer is passed by value
// and dangles afterwards.
void TCRBlobData::FreePiece(PBlobPiece piece) {
  if (!piece) return;
  if (piece->Owner) DeletePiece(piece);
  FreeUnlistedPiece(piece);
}

void TCRBlobData::ReallocPiece(PBlobPiece& piece, int32_t newSize) {
  TRAVO_ASSERT(newSize >= 0);
  if (newSize == 0) {
    FreePiece(piece);
    piece = nullptr;
    return;
  }
  if (newSize == piece->Size) return;
  TRAVO_ASSERT(!piece->Owner || piece->Owner == this);
  PBlobPiece moved;
  // Both sizes must lie above the small-block limit to resize in place through the heap; if either
  // is small, the block has to change allocator class and is copied instead.
  if (PieceBytes(piece->Size) > SmallBlockMax && PieceBytes(newSize) > SmallBlockMax) {
    moved = static_cast<PBlobPiece>(ReallocMemDataBuffer(piece, PieceBytes(newSize)));
  } else {
    // A small piece moves between size classes by a copy.
    moved = static_cast<PBlobPiece>(AllocSmallBlock(PieceBytes(newSize)));
    // The copy includes the header, so Owner, Prior, Next and Used travel with the data. Taking
    // the smaller size keeps the copy inside both blocks.
    std::memcpy(moved, piece, PieceBytes(std::min(piece->Size, newSize)));
    FreeSmallBlock(piece, PieceBytes(piece->Size));
  }
  moved->Size = newSize;
  if (moved->Used > newSize) moved->Used = newSize;
  // The piece may have a new address, so the neighbours, or FirstPiece for the head, must be
  // pointed at it; otherwise the list would still lead to the released block.
  if (moved->Owner) {
    if (moved->Prior)
      moved->Prior->Next = moved;
    else
      FirstPiece = moved;
    if (moved->Next) moved->Next->Prior = moved;
  }
  piece = moved;
}

// Leaves IsNull alone, so callers that want a null value set it themselves. Each Next is read
// before its piece is released.
void TCRBlobData::FreeAllPieces() noexcept {
  PBlobPiece piece = FirstPiece;
  FirstPiece = nullptr;
  while (piece) {
    PBlobPiece next = piece->Next;
    FreeUnlistedPiece(piece);
    piece = next;
  }
}

// ---------------------------------------------------------------------------------------------
// TCRBlobData: contents

uint32_t TCRBlobData::GetSize() const {
  // No total is stored: every call walks the list, so the cost grows with the number of pieces.
  uint64_t size = 0;
  for (PBlobPiece piece = FirstPiece; piece; piece = piece->Next)
    size += static_cast<uint64_t>(piece->Used);
  return static_cast<uint32_t>(size);
}

void TCRBlobData::SetSize(uint32_t newSize) {
  const uint32_t size = GetSize();
  if (newSize < size) {
    Truncate(newSize);
  } else if (newSize > size) {
    // Checked before the subtraction is narrowed to int32_t, so the missing byte count always fits
    // a piece size.
    if (newSize > MaxBlobSize) RaiseBlobTooLarge(newSize);
    const int32_t missing = static_cast<int32_t>(newSize - size);
    PBlobPiece piece = AllocPiece(missing);
    std::memset(BlobPieceData(piece), 0, static_cast<size_t>(missing));
    piece->Used = missing;
    AppendPiece(piece);
  }
}

void TCRBlobData::Clear() {
  Truncate(0);
  IsNull = true;
}

void TCRBlobData::Truncate(uint32_t newSize) {
  if (newSize == 0) {
    FreeAllPieces();
    return;
  }
  // `total` adds up the old Used values, so it gives each piece's original offset even after cuts.
  // With three pieces of 10 bytes and newSize 15, the first stays at 10, the second drops to 5 and
  // the third to 0.
  uint64_t total = 0;
  for (PBlobPiece piece = FirstPiece; piece; piece = piece->Next) {
    const uint64_t used = static_cast<uint64_t>(piece->Used);
    if (total >= newSize)
      piece->Used = 0;
    else if (total + used > newSize)
      piece->Used = static_cast<int32_t>(newSize - total);
    total += used;
  }
}

uint32_t TCRBlobData::Read(uint32_t position, uint32_t count, void* dest) const {
  if (!FirstPiece) return 0;
  const uint64_t size = GetSize();
  if (position > size) return 0;
  // The sum is formed in 64 bits because position plus count can pass the 32-bit range. At
  // position == size, n becomes 0 and nothing is copied.
  uint64_t n = count;
  if (n == 0 || position + n > size) n = size - position;
  const uint64_t end = position + n;
  auto* out = static_cast<uint8_t*>(dest);
  uint64_t offset = 0;
  uint64_t copied = 0;
  for (PBlobPiece piece = FirstPiece; piece && offset < end; piece = piece->Next) {
    const uint64_t pieceEnd = offset + static_cast<uint64_t>(piece->Used);
    // Copies the overlap of this piece with the request. Reading 5 bytes from position 8 over two
    // pieces of 10 takes bytes 8-9 from the first and the first 3 bytes of the second, placed at
    // out + 2.
    if (pieceEnd > position) {
      const uint64_t from = std::max<uint64_t>(position, offset);
      const uint64_t to = std::min(pieceEnd, end);
      if (to > from) {
        std::memcpy(out + (from - position), BlobPieceData(piece) + (from - offset), to - from);
        copied += to - from;
      }
    }
    offset = pieceEnd;
  }
  return static_cast<uint32_t>(copied);
}

// A count of 0 still clears IsNull, which is how a setter given an empty string produces an empty
// value rather than a null one.
void TCRBlobData::Write(uint32_t position, uint32_t count, const void* source) {
  IsNull = false;
  uint64_t size = GetSize();
  const uint64_t pos = std::min<uint64_t>(position, size);  // a write never leaves a gap
  const uint64_t end = pos + count;
  if (end > MaxBlobSize) RaiseBlobTooLarge(end);
  const auto* src = static_cast<const uint8_t*>(source);

  uint64_t offset = 0;  // offset of the current piece's first byte
  PBlobPiece last = nullptr;
  PBlobPiece piece = FirstPiece;
  while (end > offset) {
    if (!piece) {
      // Pieces run out only at the end of the value, so the rest of the request goes into new
      // ones. With the default sizes, 3000000 bytes written to an empty value make pieces of
      // 1114078, 1114078 and 771844. The 1 keeps the size positive if both settings are zero or
      // negative.
      const uint64_t wanted = std::min<uint64_t>(
          static_cast<uint64_t>(std::max({PieceSize, LargePieceSize, 1})), end - offset);
      piece = AllocPiece(static_cast<int32_t>(wanted));
      AppendPieceAfter(last, piece);
    }
    const uint64_t used = static_cast<uint64_t>(piece->Used);
    // Spare capacity of a piece that has data behind it is not at the end of the value: such a
    // piece is only overwritten, never grown (growing it would insert bytes, not overwrite).
    const uint64_t capacity = offset + used < size ? used : static_cast<uint64_t>(piece->Size);
    // Take pieces with Used 6 and 4, both of Size 10, and write 5 bytes at position 8. The first
    // has data behind it, so its capacity counts as 6 and it is skipped. The second starts at
    // offset 6: start = 2, n = 5, and its Used grows from 4 to 7, making the value 13 bytes long.
    if (offset + capacity > pos) {
      const uint64_t start = offset < pos ? pos - offset : 0;
      TRAVO_ASSERT(start <= used);
      const uint64_t taken = offset + start - pos;  // request bytes already written
      const uint64_t n = std::min(capacity - start, count - taken);
      if (n > 0) std::memcpy(BlobPieceData(piece) + start, src + taken, n);
      if (start + n > used) {
        size += start + n - used;
        piece->Used = static_cast<int32_t>(start + n);
      }
    }
    offset += static_cast<uint64_t>(piece->Used);
    last = piece;
    piece = piece->Next;
  }
}

// Works in three stages: settle the target size, skip leading pieces that already satisfy it, then
// slide the remaining bytes forward through the existing pieces. The bytes and their order stay
// the same; pointers to pieces held by a caller may not survive.
void TCRBlobData::Pack(int32_t pieceSize) {
  if (!FirstPiece) return;
  const int64_t total = GetSize();
  int64_t target = pieceSize;
  if (target == 0 || target > total) target = total;

  if (target < 0) {  // drop empty pieces only
    for (PBlobPiece piece = FirstPiece; piece;) {
      PBlobPiece next = piece->Next;
      if (piece->Used == 0) FreePiece(piece);
      piece = next;
    }
    return;
  }

  // Keep the leading pieces that are already large enough.
  int64_t remaining = total;
  PBlobPiece start = FirstPiece;
  while (start) {
    PBlobPiece next = start->Next;
    if (start->Used == 0) {
      FreePiece(start);
    } else if (start->Used >= target || start->Used == remaining) {
      remaining -= start->Used;
    } else {
      break;
    }
    start = next;
  }
  if (!start) return;

  // Merge: fill target pieces in list order from the bytes of the pieces that follow them.
  PBlobPiece dest = start;
  // Cannot lose data: the loop stopped here because Used is below target. The call may move the
  // piece, so `src` is taken from dest->Next only afterwards.
  ReallocPiece(dest, static_cast<int32_t>(target));
  PBlobPiece src = dest->Next;
  int64_t srcOffset = 0;
  // With target 10 and pieces holding 4, 8 and 3 bytes, the first takes 6 from the second and is
  // full. The second moves its last 2 bytes to its front, becomes the target and takes the 3 from
  // the third, which is then freed. The result is 10 and 5.
  for (;;) {
    while (dest->Used < dest->Size) {
      while (src && srcOffset >= src->Used) {
        src = src->Next;
        srcOffset = 0;
      }
      if (!src) break;
      const int64_t n = std::min<int64_t>(dest->Size - dest->Used, src->Used - srcOffset);
      std::memmove(BlobPieceData(dest) + dest->Used, BlobPieceData(src) + srcOffset,
                   static_cast<size_t>(n));
      dest->Used += static_cast<int32_t>(n);
      srcOffset += n;
    }
    // Any source bytes left?
    while (src && srcOffset >= src->Used) {
      src = src->Next;
      srcOffset = 0;
    }
    if (!src) break;
    PBlobPiece next = dest->Next;
    TRAVO_ASSERT(next != nullptr);
    if (next == src) {
      // The piece being read becomes the target: its remaining bytes move to its front.
      const int64_t rest = src->Used - srcOffset;
      std::memmove(BlobPieceData(next), BlobPieceData(next) + srcOffset, static_cast<size_t>(rest));
      next->Used = static_cast<int32_t>(rest);
      if (next->Size < target) ReallocPiece(next, static_cast<int32_t>(target));
      // Read after the resize, which may have replaced the block; the old `src` could point to
      // released memory.
      src = next->Next;
      srcOffset = 0;
    } else {
      // A piece whose bytes were all taken already.
      next->Used = 0;
      if (next->Size < target) ReallocPiece(next, static_cast<int32_t>(target));
    }
    dest = next;
  }
  // Everything behind the last target is spent.
  while (dest->Next) FreePiece(dest->Next);
}

// The original pieces go to dest without copying their bytes, and this object keeps a single new
// piece with the same contents. Afterwards either side can change without affecting the other.
void TCRBlobData::MovePiecesTo(TCRBlobData& dest) {
  dest.Truncate(0);
  dest.IsNull = IsNull;
  if (!FirstPiece) return;
  const uint32_t size = GetSize();
  PBlobPiece copy = nullptr;
  if (size > 0) {
    // The copy is made before any piece changes hands, so a failed allocation or read leaves this
    // object's pieces in place, and the holder frees the new one.
    TBlobPiecePtr holder(AllocPiece(static_cast<int32_t>(size)));
    Read(0, size, BlobPieceData(holder.get()));
    holder->Used = static_cast<int32_t>(size);
    copy = holder.release();
  }
  dest.FreeAllPieces();
  dest.FirstPiece = FirstPiece;
  // Each piece names its list, and DeletePiece and ReallocPiece assert on it, so the owner must
  // follow the move.
  for (PBlobPiece piece = FirstPiece; piece; piece = piece->Next) piece->Owner = &dest;
  FirstPiece = nullptr;
  if (copy) AppendPieceAfter(nullptr, copy);
}

// With one non-empty piece the view points straight into it and nothing is copied. The view is
// therefore valid only while the pieces stay unchanged and `scratch` lives.
std::string_view TCRBlobData::Contents(std::string& scratch) const {
  PBlobPiece only = nullptr;
  int withData = 0;
  for (PBlobPiece piece = FirstPiece; piece; piece = piece->Next) {
    if (piece->Used > 0) {
      only = piece;
      ++withData;
    }
  }
  if (withData == 0) return {};
  if (withData == 1)
    return {reinterpret_cast<const char*>(BlobPieceData(only)), static_cast<size_t>(only->Used)};
  scratch.resize(GetSize());
  Read(0, 0, scratch.data());
  return scratch;
}

// Counts without building the text. The units for "A", U+00E9 and U+20AC give 1 + 2 + 3 = 6 bytes;
// a surrogate pair counts 4 once, and the extra step skips its low half.
uint32_t TCRBlobData::GetAnsiSize() const {
  std::string scratch;
  const std::string_view bytes = Contents(scratch);
  const size_t units = (bytes.size() + 1) / 2;
  uint64_t n = 0;
  for (size_t i = 0; i < units; ++i) {
    const char16_t u = UnitAt(bytes, i);
    if (u < 0x80) {
      n += 1;
    } else if (u < 0x800) {
      n += 2;
    } else if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units && UnitAt(bytes, i + 1) >= 0xDC00 &&
               UnitAt(bytes, i + 1) <= 0xDFFF) {
      n += 4;
      ++i;
    } else {
      n += 3;  // also a lone surrogate, written as U+FFFD
    }
  }
  return static_cast<uint32_t>(std::min<uint64_t>(n, UINT32_MAX));
}

uint32_t TCRBlobData::GetWideSize() const {
  std::string scratch;
  const std::string_view text = Contents(scratch);
  uint64_t n = 0;
  // NextUTF8 moves `pos` forward. Code points from 0x10000 need a surrogate pair, 4 bytes in
  // UTF-16; others take 2.
  for (size_t pos = 0; pos < text.size();) n += NextUTF8(text, pos) >= 0x10000 ? 4 : 2;
  return static_cast<uint32_t>(std::min<uint64_t>(n, UINT32_MAX));
}

// ---------------------------------------------------------------------------------------------
// TBlob

void TBlob::Init() { FData = CreateBlobData(); }

TBlob::~TBlob() { FMarker = 0; }

// Cached mode and rollback state are not carried over. TCompressedBlob does not override this, so
// it also yields a plain TBlob.
TRefPtr<TBlob> TBlob::CreateSimilar() const { return TBlob::Create(FIsUnicode); }

TRefPtr<TCRBlobData> TBlob::CreateBlobData() const { return MakeShared<TCRBlobData>(); }

void TBlob::CheckValid() const {
  if (FMarker != 0xDD) throw Exception(SInvalidBlob);
}

void TBlob::CheckCached() const {
  if (!FCached) throw Exception(SBlobMustBeCached);
}

void TBlob::SetData(TCRBlobData* value) {
  if (value == FData.get()) return;
  TRAVO_ASSERT(!FSavedData);
  TRAVO_ASSERT(value != nullptr);
  FData = TRefPtr<TCRBlobData>::Retain(value);
}

TRefPtr<TBlob> TBlob::Clone(bool fromRollback, bool copyData) {
  TRefPtr<TBlob> result = CreateSimilar();
  if (fromRollback) {
    // Remembers whether the rollback view was already on, so the call leaves this blob showing the
    // same contents as before.
    const bool wasOn = static_cast<bool>(FSavedData);
    UseRollback(true);
    result->SetData(FData.get());
    if (!wasOn) UseRollback(false);
  } else if (copyData) {
    result->SetData(FData.get());
  }
  return result;
}

uint32_t TBlob::GetSize() const { return FData->GetSize(); }

void TBlob::SetSize(uint32_t newSize) { FData->SetSize(newSize); }

// Does nothing once a copy exists, so the copy holds the state before the first change, not before
// the latest one.
void TBlob::KeepRollbackCopy() {
  if (FCached && !FRollbackData) EnableRollback();
}

void TBlob::EnableRollback() {
  CheckCached();
  TRefPtr<TCRBlobData> copy = CreateBlobData();
  // FData remains the same object and only its pieces are replaced, so blobs sharing it stay
  // attached and see later changes.
  FData->MovePiecesTo(*copy);
  FRollbackData = std::move(copy);
}

void TBlob::UseRollback(bool on) {
  if (on) {
    // The current data is parked in FSavedData, which also marks the view as on: a second call
    // with true changes nothing, and false without a parked value has no effect.
    if (FRollbackData && !FSavedData) {
      FSavedData = std::move(FData);
      FData = FRollbackData;
    }
  } else if (FSavedData) {
    FData = std::move(FSavedData);
  }
}

void TBlob::Commit() { FRollbackData.Reset(); }

void TBlob::Cancel() {
  if (FRollbackData) FData = std::move(FRollbackData);
}

uint32_t TBlob::Read(uint32_t position, uint32_t count, void* dest) const {
  CheckValid();
  return FData->Read(position, count, dest);
}

void TBlob::Write(uint32_t position, uint32_t count, const void* source) {
  CheckValid();
  KeepRollbackCopy();
  FData->Write(position, count, source);
}

void TBlob::Truncate(uint32_t newSize) {
  KeepRollbackCopy();
  FData->Truncate(newSize);
}

void TBlob::Clear() {
  // A value that is already null needs no rollback copy; at most, leftover pieces are released.
  // Callers that fill the value next must therefore take the copy themselves, as Write and
  // LoadFromStream do.
  if (IsNull()) {
    if (FData->FirstPiece) FData->Clear();
    return;
  }
  KeepRollbackCopy();
  FData->Clear();
}

// Only the division into pieces changes, not the value, so no rollback copy is taken.
void TBlob::Pack(int32_t pieceSize) { FData->Pack(pieceSize); }

bool TBlob::IsEmpty() const {
  return !FData->FirstPiece || FData->FirstPiece->Used == 0;
}

bool TBlob::IsNull() const { return FData->IsNull && IsEmpty(); }

void TBlob::SetIsUnicode(bool value) {
  if (value == FIsUnicode) return;
  if (GetSize() > 0) {
    // The accessors convert according to FIsUnicode, so the text must be read under the old flag
    // and stored under the new one.
    const std::string text = GetAsString();
    FIsUnicode = value;
    SetAsString(text);
  } else {
    FIsUnicode = value;
  }
}

uint32_t TBlob::GetAnsiSize() const {
  TRAVO_ASSERT(FIsUnicode);
  return FData->GetAnsiSize();
}

uint32_t TBlob::GetWideSize() const {
  TRAVO_ASSERT(!FIsUnicode);
  return FData->GetWideSize();
}

std::string TBlob::GetAsAnsiString() const {
  if (FIsUnicode) return UTF16ToUTF8(GetAsWideString());
  std::string text(GetSize(), '\0');
  text.resize(Read(0, static_cast<uint32_t>(text.size()), text.data()));
  return text;
}

void TBlob::SetAsAnsiString(std::string_view s) {
  if (FIsUnicode) {
    SetAsWideString(UTF8ToUTF16(s));
    return;
  }
  SetAsBytes(s.data(), s.size());
}

std::u16string TBlob::GetAsWideString() const {
  if (!FIsUnicode) return UTF8ToUTF16(GetAsAnsiString());
  const uint32_t size = GetSize();
  // An odd last byte becomes a character with a zero high byte, never an uninitialised one.
  std::u16string text((static_cast<size_t>(size) + 1) / 2, u'\0');
  Read(0, size, text.data());
  return text;
}

void TBlob::SetAsWideString(std::u16string_view w) {
  if (!FIsUnicode) {
    const std::string utf8 = UTF16ToUTF8(w);
    SetAsBytes(utf8.data(), utf8.size());
    return;
  }
  // Two bytes per unit, so the longest text that passes is 1073741823 units. The check comes
  // before Clear, so text that is too long leaves the old value intact.
  const uint32_t count = CheckedBlobCount(w.size() * 2);
  Clear();
  Write(0, count, w.data());
}

TBytes TBlob::GetAsBytes() const {
  TBytes bytes(GetSize());
  bytes.resize(Read(0, static_cast<uint32_t>(bytes.size()), bytes.data()));
  return bytes;
}

// The source must not lie in this blob's own pieces, because Clear can free them before Write
// copies.
void TBlob::SetAsBytes(const void* bytes, size_t length) {
  const uint32_t count = CheckedBlobCount(length);
  Clear();
  Write(0, count, bytes);
}

void TBlob::LoadFromStream(TStream& stream) {
  const int64_t n = stream.Size();
  if (n < 0 || n > static_cast<int64_t>(MaxBlobSize)) RaiseBlobTooLarge(static_cast<uint64_t>(n));
  CheckValid();
  // The whole stream is read into pieces of its own first, each chunk straight into its piece;
  // only then is the value replaced, so a short read leaves the blob as it was.
  std::vector<TBlobPiecePtr> pieces;
  if (n > 0) {
    stream.Seek(0, soBeginning);
    const int64_t chunk = FData->PieceSize > 0 ? FData->PieceSize : DefaultPieceSize;
    // Rounds up: 100000 bytes in chunks of 65502 need two pieces, of 65502 and 34498 bytes.
    pieces.reserve(static_cast<size_t>((n + chunk - 1) / chunk));
    for (int64_t remaining = n; remaining > 0;) {
      const int64_t count = std::min(chunk, remaining);
      TBlobPiecePtr piece(TCRBlobData::AllocPiece(static_cast<int32_t>(count)));
      stream.ReadBuffer(BlobPieceData(piece.get()), count);
      piece->Used = static_cast<int32_t>(count);
      pieces.push_back(std::move(piece));
      remaining -= count;
    }
  }
  Clear();
  // An empty stream therefore leaves the blob null, unlike SetAsBytes with length 0, which leaves
  // it empty but not null.
  if (pieces.empty()) return;
  // Clear takes no copy when the value was null, so it is taken here, before IsNull changes;
  // Cancel then brings back the null state.
  KeepRollbackCopy();
  TCRBlobData& data = *FData;
  data.IsNull = false;
  PBlobPiece last = data.LastPiece();
  for (TBlobPiecePtr& piece : pieces) {
    // Ownership passes from the smart pointer to the list: the piece is linked first and then
    // released, and it becomes the end for the next one.
    data.AppendPieceAfter(last, piece.get());
    last = piece.release();
  }
}

void TBlob::SaveToStream(TStream& stream) {
  // Cuts the stream to zero first, so no old bytes remain behind a shorter value.
  stream.SetSize(0);
  stream.Seek(0, soBeginning);
  for (PBlobPiece piece = FData->FirstPiece; piece; piece = piece->Next)
    if (piece->Used > 0) stream.WriteBuffer(BlobPieceData(piece), piece->Used);
}

}  // namespace travo

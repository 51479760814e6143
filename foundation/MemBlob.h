// Reference-counted values that do not fit into a record buffer: the shared-object base with its
// intrusive smart pointer, variant holders, and blobs (byte or text values kept as a list of
// pieces, with UTF-8/UTF-16 conversion and a rollback copy in cached mode).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "foundation/MemHeap.h"
#include "platform/Types.h"
#include "platform/Variant.h"

namespace travo {

class TStream;

// ---------------------------------------------------------------------------------------------
// Shared objects

// Base of every reference-counted value. The creator holds the first reference; the holder that
// drops the last one destroys the object. Objects live on the heap only: create them with
// MakeShared and hold them in TRefPtr (or, in record buffers, as a handle that owns one reference).
class TSharedObject {
 public:
  TSharedObject() = default;
  TSharedObject(const TSharedObject&) = delete;
  TSharedObject& operator=(const TSharedObject&) = delete;

  int32_t RefCount() const { return FRefCount; }
  void AddRef() { ++FRefCount; }
  // Drops one reference; the last one destroys the object. A count below 1 is an assertion
  // failure "<ClassName>.Free RefCount = <n>".
  void Release();
  void Free() { Release(); }

  // The value record buffers store for the object: the object itself.
  void* GetHandle() { return this; }

  // Stores the object in v as a by-reference Variant (type 0x4000); no reference is added.
  void ToVariant(Variant& v);
  // The object a by-reference Variant made by ToVariant carries; nullptr for Empty, Null and a
  // null pointer. Another type code is an assertion failure; a pointer that is not a live shared
  // object raises "Invalid SharedObject".
  static TSharedObject* FromVariant(const Variant& v);

  virtual const char* ClassName() const { return "TSharedObject"; }
  // Shared objects come and go by the value (a blob per memo of every fetched row): small ones
  // are cut from the record store's small-block slabs.
  static void* operator new(size_t size) { return AllocSmallBlock(size); }
  static void operator delete(void* object, size_t size) noexcept { FreeSmallBlock(object, size); }
  // Second phase of construction, run by MakeShared after the constructor, where virtual
  // operations dispatch to the final class.
  virtual void Init() {}

 protected:
  virtual ~TSharedObject();

 private:
  static constexpr uint32_t kLiveSignature = 0x53484F42;  // tells a live shared object
  int32_t FRefCount = 1;
  uint32_t FSignature = kLiveSignature;
};

// Holds one reference to a shared object and releases it when dropped.
template <class T>
class TRefPtr {
 public:
  TRefPtr() noexcept = default;
  TRefPtr(std::nullptr_t) noexcept {}
  TRefPtr(const TRefPtr& other) noexcept : FPtr(other.FPtr) {
    if (FPtr) FPtr->AddRef();
  }
  template <class U>
  TRefPtr(const TRefPtr<U>& other) noexcept : FPtr(other.get()) {
    if (FPtr) FPtr->AddRef();
  }
  TRefPtr(TRefPtr&& other) noexcept : FPtr(other.Detach()) {}
  template <class U>
  TRefPtr(TRefPtr<U>&& other) noexcept : FPtr(other.Detach()) {}
  ~TRefPtr() { Reset(); }

  TRefPtr& operator=(TRefPtr other) noexcept {
    std::swap(FPtr, other.FPtr);
    return *this;
  }

  // Takes over a reference the caller already holds (a handle read from a record buffer, or a
  // reference given up with Detach).
  static TRefPtr Adopt(T* ptr) noexcept {
    TRefPtr result;
    result.FPtr = ptr;
    return result;
  }
  // Adds a reference of its own.
  static TRefPtr Retain(T* ptr) noexcept {
    if (ptr) ptr->AddRef();
    return Adopt(ptr);
  }

  T* get() const noexcept { return FPtr; }
  T* operator->() const noexcept { return FPtr; }
  T& operator*() const noexcept { return *FPtr; }
  explicit operator bool() const noexcept { return FPtr != nullptr; }

  // Gives the reference up to the caller (who stores it, e.g. as a record-buffer handle).
  T* Detach() noexcept { return std::exchange(FPtr, nullptr); }
  void Reset() noexcept {
    if (T* ptr = std::exchange(FPtr, nullptr)) ptr->Release();
  }

  friend bool operator==(const TRefPtr& a, const TRefPtr& b) noexcept { return a.FPtr == b.FPtr; }
  friend bool operator==(const TRefPtr& a, std::nullptr_t) noexcept { return a.FPtr == nullptr; }

 private:
  T* FPtr = nullptr;
};

// Creates a shared object (reference count 1, held by the result) and runs its Init.
template <class T, class... Args>
TRefPtr<T> MakeShared(Args&&... args) {
  TRefPtr<T> result = TRefPtr<T>::Adopt(new T(std::forward<Args>(args)...));
  result->Init();
  return result;
}

// A Variant value held by a record buffer (one per value of a variant field).
class TVariantObject : public TSharedObject {
 public:
  TVariantObject() = default;
  explicit TVariantObject(Variant value) : Value(std::move(value)) {}
  const char* ClassName() const override { return "TVariantObject"; }

  Variant Value;

 protected:
  ~TVariantObject() override = default;
};

// ---------------------------------------------------------------------------------------------
// Blob pieces

constexpr int32_t DefaultPieceSize = 65502;        // 64 KB less the piece header
constexpr int32_t DefaultLargePieceSize = 1114078;  // 17 x 64 KB less the piece header
// Largest value a blob holds.
constexpr uint32_t MaxBlobSize = 0x7FFFFFFF;

class TCRBlobData;

// The header of one piece; the data area follows it directly (BlobPieceData).
struct TBlobPiece {
  TCRBlobData* Owner;  // list holding the piece, nullptr while in none
  int32_t Size;        // capacity of the data area
  int32_t Used;        // bytes in use from the start of the data area
  TBlobPiece* Prior;
  TBlobPiece* Next;
};
using PBlobPiece = TBlobPiece*;

inline uint8_t* BlobPieceData(PBlobPiece piece) {
  return piece ? reinterpret_cast<uint8_t*>(piece) + sizeof(TBlobPiece) : nullptr;
}

// ---------------------------------------------------------------------------------------------
// Blob contents

// The bytes of one blob value: the concatenation of the Used bytes of its pieces in list order.
// Several blobs may share one (TBlob::SetData, TBlob::Clone).
class TCRBlobData : public TSharedObject {
 public:
  TCRBlobData() = default;
  const char* ClassName() const override { return "TCRBlobData"; }

  virtual uint32_t GetSize() const;
  // Truncates, or appends one zero-filled piece of the missing bytes; IsNull is not changed.
  virtual void SetSize(uint32_t newSize);
  virtual void Clear();  // Truncate(0), then IsNull true
  // 0 frees every piece; otherwise keeps the first newSize bytes (emptied pieces stay listed).
  virtual void Truncate(uint32_t newSize);
  // Copies up to count bytes from position (count 0: up to the end); returns the bytes copied.
  virtual uint32_t Read(uint32_t position, uint32_t count, void* dest) const;
  // Overwrites or extends the value at position (beyond the end: at the end); IsNull false.
  // A value above MaxBlobSize raises.
  virtual void Write(uint32_t position, uint32_t count, const void* source);

  // Rearranges the pieces: empty ones dropped, every piece but the last holding at least
  // pieceSize bytes (0: one piece; negative: only empty pieces dropped).
  void Pack(int32_t pieceSize);
  // Dest takes over the pieces (and IsNull); this object continues with one compacted copy.
  void MovePiecesTo(TCRBlobData& dest);

  // Bytes of the UTF-8 text the UTF-16 contents convert to / of the UTF-16 text the UTF-8
  // contents convert to. Characters split between pieces are converted whole.
  uint32_t GetAnsiSize() const;
  uint32_t GetWideSize() const;

  // Pieces. A piece from AllocPiece belongs to the caller until AppendPiece.
  static void AllocPiece(PBlobPiece& piece, int32_t size);
  static PBlobPiece AllocPiece(int32_t size) {
    PBlobPiece piece;
    AllocPiece(piece, size);
    return piece;
  }
  void AppendPiece(PBlobPiece piece);
  void DeletePiece(PBlobPiece piece);
  void FreePiece(PBlobPiece piece);
  // 0 frees the piece (piece becomes nullptr); otherwise resizes it (its address may change).
  void ReallocPiece(PBlobPiece& piece, int32_t newSize);
  // Frees a piece that is in no list (one from AllocPiece that was not appended).
  static void FreeUnlistedPiece(PBlobPiece piece) noexcept;

  PBlobPiece FirstPiece = nullptr;
  int32_t PieceSize = DefaultPieceSize;
  int32_t LargePieceSize = DefaultLargePieceSize;
  bool IsNull = true;

 protected:
  ~TCRBlobData() override;

 private:
  friend class TBlob;
  PBlobPiece LastPiece() const;
  void AppendPieceAfter(PBlobPiece last, PBlobPiece piece);  // `last` is the list's end
  void FreeAllPieces() noexcept;
  // The whole value as one contiguous view; `scratch` holds the copy when there are several
  // pieces.
  std::string_view Contents(std::string& scratch) const;
};

// Owns a piece that is in no list yet (AllocPiece); frees it unless released to a list.
struct TBlobPieceDeleter {
  void operator()(PBlobPiece piece) const noexcept { TCRBlobData::FreeUnlistedPiece(piece); }
};
using TBlobPiecePtr = std::unique_ptr<TBlobPiece, TBlobPieceDeleter>;

// ---------------------------------------------------------------------------------------------
// Blobs

// A blob or memo value: 8-bit contents (UTF-8 text or plain bytes) or UTF-16 text (IsUnicode,
// little-endian). In cached mode the first change keeps the contents as they were (the rollback
// copy) until Commit or Cancel.
class TBlob : public TSharedObject {
 public:
  explicit TBlob(bool isUnicode = false) : FIsUnicode(isUnicode) {}
  void Init() override;  // Data := CreateBlobData
  const char* ClassName() const override { return "TBlob"; }

  static TRefPtr<TBlob> Create(bool isUnicode = false) { return MakeShared<TBlob>(isUnicode); }

  // A new TBlob with the same IsUnicode.
  virtual TRefPtr<TBlob> CreateSimilar() const;
  virtual TRefPtr<TCRBlobData> CreateBlobData() const;

  TCRBlobData* GetData() const { return FData.get(); }
  // Shares value (one reference added); not while UseRollback is on, never nullptr.
  void SetData(TCRBlobData* value);
  // A similar blob sharing the rollback copy (fromRollback, when there is one) or the current
  // data (copyData), or with its own empty data.
  TRefPtr<TBlob> Clone(bool fromRollback = false, bool copyData = true);

  virtual uint32_t GetSize() const;
  virtual void SetSize(uint32_t newSize);  // keeps no rollback copy
  virtual void SetIsUnicode(bool value);   // converts the contents to the new form
  virtual uint32_t GetAnsiSize() const;    // IsUnicode only
  virtual uint32_t GetWideSize() const;    // 8-bit only
  virtual uint32_t Read(uint32_t position, uint32_t count, void* dest) const;
  virtual void Write(uint32_t position, uint32_t count, const void* source);
  virtual void Clear();
  virtual void Truncate(uint32_t newSize);
  virtual void Pack(int32_t pieceSize);
  // Replaces the contents with the whole stream (read from its start). A stream above
  // MaxBlobSize, or one that delivers fewer bytes than its size, raises and leaves the blob as
  // it was.
  virtual void LoadFromStream(TStream& stream);
  // Replaces the stream's contents with the blob's.
  virtual void SaveToStream(TStream& stream);
  virtual void Commit();  // drops the rollback copy
  virtual void Cancel();  // restores the rollback copy

  bool IsEmpty() const;  // no piece, or the first piece empty
  bool IsNull() const;   // Data.IsNull and IsEmpty
  bool IsUnicode() const { return FIsUnicode; }
  bool Cached() const { return FCached; }

  void EnableCache() { FCached = true; }
  void CheckCached() const;  // "Blob must be in cached mode"
  virtual void EnableRollback();
  bool CanRollback() const { return static_cast<bool>(FRollbackData); }
  TCRBlobData* GetRollbackData() const { return FRollbackData.get(); }
  // Shows the rollback copy as the contents (true) and back (false); the two come in pairs.
  void UseRollback(bool on);

  void CheckValid() const;  // "Invalid BLOB"

  // Text and bytes. The 8-bit form is UTF-8; GetAsString/SetAsString are the 8-bit accessors.
  std::string GetAsString() const { return GetAsAnsiString(); }
  void SetAsString(std::string_view s) { SetAsAnsiString(s); }
  std::string GetAsAnsiString() const;
  void SetAsAnsiString(std::string_view s);
  std::u16string GetAsWideString() const;
  void SetAsWideString(std::u16string_view w);
  TBytes GetAsBytes() const;
  void SetAsBytes(const void* bytes, size_t length);
  void SetAsBytes(const TBytes& bytes) { SetAsBytes(bytes.data(), bytes.size()); }

  // Piece access for readers: allocate, fill the data area, set Used, append.
  static PBlobPiece AllocPiece(int32_t size) { return TCRBlobData::AllocPiece(size); }
  void AppendPiece(PBlobPiece piece) { FData->AppendPiece(piece); }
  PBlobPiece FirstPiece() const { return FData->FirstPiece; }

 protected:
  ~TBlob() override;

 private:
  void KeepRollbackCopy();  // in cached mode with no copy yet: EnableRollback

  TRefPtr<TCRBlobData> FData;
  bool FIsUnicode;
  bool FCached = false;
  TRefPtr<TCRBlobData> FRollbackData;
  TRefPtr<TCRBlobData> FSavedData;
  uint8_t FMarker = 0xDD;
};

// The class of the blobs that record buffers create for blob and memo fields; behaves as TBlob.
class TCompressedBlob : public TBlob {
 public:
  using TBlob::TBlob;
  const char* ClassName() const override { return "TCompressedBlob"; }

 protected:
  ~TCompressedBlob() override = default;
};

}  // namespace travo

// The base of every cipher: key sizes, the IV and chaining registers, and the four modes (ECB,
// CBC, CTR, GCM) that turn a cipher's single-block transform into the enciphering of buffers of
// any length. A concrete cipher supplies its sizes, its key schedule and its block transform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/Types.h"

namespace travo {

// Legal key sizes in bits: MinSize + k * SkipSize up to MaxSize; SkipSize 0 allows MinSize only.
class TKeySizes {
 public:
  int32_t MaxSize = 0;
  int32_t MinSize = 0;
  int32_t SkipSize = 0;

  bool IsLegal(int64_t bits) const;
};

enum TCipherMode : uint8_t { bmECB = 0, bmCBC = 1, bmCTR = 2, bmGCM = 3 };

// What a cipher class tells its base when it is created.
struct TCipherInfo {
  int32_t BlockSize = 0;
  int32_t KeyScheduleSize = 0;
  TKeySizes KeySizes;
};

class TSymmetricAlgorithm {
 public:
  virtual ~TSymmetricAlgorithm();
  TSymmetricAlgorithm(const TSymmetricAlgorithm&) = delete;
  TSymmetricAlgorithm& operator=(const TSymmetricAlgorithm&) = delete;

  virtual const char* ClassName() const { return "TSymmetricAlgorithm"; }

  // Restarts the chain from the IV.
  virtual void Reset();
  // Transform one block in place at buffer + 4 * wordOffset; count is the length of a short final
  // piece (0 for a whole block) and matters to the stream cipher only.
  virtual void EncryptBlock(uint8_t* buffer, size_t wordOffset, size_t count);
  virtual void DecryptBlock(uint8_t* buffer, size_t wordOffset, size_t count);
  // CheckKeySize, build the key schedule, then InitIV(iv). Empty in the base.
  virtual void InitKey(const uint8_t* key, size_t keyLength, const uint8_t* iv);
  // Unkeyed; every register and the key schedule zeroed.
  virtual void Clear();
  virtual int32_t GetBlockSize() const { return BlockSize; }

  // A key (resp. IV) of KeySize (BlockSize) bytes from the operating system's random source.
  void GenerateIV();
  void GenerateKey();

  void SetKey(const TBytes& key) { SetKey(key.data(), key.size()); }
  void SetKey(const uint8_t* key, size_t keyLength);
  // Clears the cipher, then raises unless keyLength bytes is a legal key size.
  void CheckKeySize(size_t keyLength);
  // nullptr: FIV := E(FIV); another buffer: copied into FIV. Then FFeedback := FIV, keyed, and in
  // GCM mode the hash key is prepared.
  void InitIV(const uint8_t* iv);
  // count bytes to the start of FIV (the rest keeps its content) and FFeedback := FIV; in GCM
  // mode the pre-counter block derived from them.
  void SetIV(const uint8_t* buffer, size_t offset, size_t count);
  void SetIV(const TBytes& iv) { SetIV(iv.data(), 0, iv.size()); }
  void SetMode(TCipherMode mode);
  TCipherMode GetMode() const { return FMode; }
  // FIV, FFeedback and the GCM registers zeroed.
  void ClearIV();
  bool Keyed() const { return FKeyed; }

  void Encrypt(const void* source, void* dest, size_t count);
  void Encrypt(const void* source, size_t sourceOffset, size_t count, void* dest,
               size_t destOffset);
  void Decrypt(const void* source, void* dest, size_t count);
  void Decrypt(const void* source, size_t sourceOffset, size_t count, void* dest,
               size_t destOffset);
  // Encrypt in place, then Reset: every call is enciphered from the same IV.
  void EncryptAndReset(void* buffer, size_t count);

  void EncryptBuffer(uint8_t* data, size_t count);
  void DecryptBuffer(uint8_t* data, size_t count);

  // GCM: associated data for the next messages, the tag a message to be deciphered must carry,
  // and the tag of the last message enciphered.
  void SetAAD(const TBytes& aad) { FAAD = aad; }
  void SetTag(const TBytes& tag) { FTag = tag; }
  TBytes GetTag() const;

  // The registers, for tests and for callers that keep a chain across calls.
  const uint8_t* IV() const { return FIV.data(); }
  const uint8_t* Feedback() const { return FFeedback.data(); }

  int32_t KeyScheduleSize = 0;
  int32_t KeySize = 0;
  int32_t BlockSize = 0;

 protected:
  explicit TSymmetricAlgorithm(const TCipherInfo& info);

  // blockCount whole blocks in place; one block at a time unless a cipher can do better.
  virtual void EncryptBlocks(uint8_t* data, size_t blockCount);
  virtual void DecryptBlocks(uint8_t* data, size_t blockCount);

  [[noreturn]] void RaiseNotInitialized() const;

  TKeySizes FKeySizes;
  TBytes FScratch;
  TBytes FFeedback;
  TBytes FIV;
  TBytes FGCMTagMask;
  TBytes FGHash;
  TBytes FAAD;
  TBytes FTag;
  bool FKeyed = false;

 private:
  void CheckKeyed() const;
  void EncryptCBC(uint8_t* data, size_t count);
  void DecryptCBC(uint8_t* data, size_t count);
  void CBCTail(uint8_t* piece, size_t count);
  void RunECB(uint8_t* data, size_t count, bool encrypt);
  void RunCTR(uint8_t* data, size_t count);
  void RunGCM(uint8_t* data, size_t count, bool encrypt);
  void InitGCM();
  void GHashBlock(const uint8_t* block, size_t count);
  void GHashMultiply();

  TCipherMode FMode = bmCBC;
  // GCM: the multiplication table of H, entry i at ReverseNibble-ordered position (hi, lo halves).
  uint64_t FGCMTable[16][2] = {};
  // GCM: an IV was set since the last message enciphered (a counter is never used twice).
  bool FGCMFreshIV = false;
};

}  // namespace travo

/*
 * Applies a cipher's single-block operations to whole buffers, in place, in ECB, CBC, CTR or GCM
 * mode. A key comes first: the cipher's InitKey leads to InitIV, which marks the object as keyed,
 * and EncryptBuffer and DecryptBuffer refuse to run before that. The modes share the block-sized
 * registers: CBC chains through FFeedback, CTR counts in FIV itself, and GCM starts its counter
 * from FIV and leaves the tag in FGCMTagMask. GCM also needs a new IV before each encryption, and
 * the expected tag and additional data in place before a decryption.
 */
#include "crypto/CRSymmetricAlgorithm.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "crypto/CRCryptoUtils.h"
#include "platform/Endian.h"
#include "platform/Exceptions.h"
#include "platform/Format.h"

namespace travo {

namespace {

constexpr const char* SNotInitialized = "%s is not initialized. Set Key first";
constexpr const char* SInvalidKeySize =
    "Length from Encryption key is invalid. Keysize for %s must be %d-%d bytes";
constexpr const char* SInvalidIV = "Invalid Initialization Vector";
constexpr const char* SGCMBlockSize =
    "GCM supports only symmetric block ciphers whose block size is 128 bits";
constexpr const char* SDataCorrupt = "Encrypted data is corrupt";
// A block cipher cannot decipher a short final piece enciphered on its own in ECB mode, so such a
// piece is refused instead of being turned into bytes nobody can read back.
constexpr const char* SECBWholeBlocks = "%s in ECB mode enciphers whole blocks of %d bytes only";

constexpr size_t kGCMBlock = 16;

// GCM's multiplication by x: a right shift of the 128-bit value, reduced by x^128 + x^7 + x^2 +
// x + 1 (0xE1 in the top byte) when a bit leaves.
constexpr void MulX(uint64_t& hi, uint64_t& lo) {
  // GCM stores the coefficient of x^0 in the top bit of hi and that of x^127 in the lowest bit of
  // lo, which is why multiplying by x shifts right. The departing bit must be read before lo is
  // shifted.
  const bool carry = (lo & 1) != 0;
  lo = (lo >> 1) | (hi << 63);
  hi >>= 1;
  if (carry) hi ^= 0xE100000000000000ULL;
}

// The reduction of the four bits that leave when a value is multiplied by x^4.
constexpr std::array<uint64_t, 16> MakeReduce4() {
  std::array<uint64_t, 16> table{};
  for (uint64_t r = 0; r < 16; ++r) {
    // For r = 1 the first step shifts the bit out and sets hi to 0xE1 in the top byte; three more
    // shifts leave 0x1C20000000000000. After four steps lo is always 0, so hi alone is stored.
    uint64_t hi = 0, lo = r;
    for (int i = 0; i < 4; ++i) MulX(hi, lo);
    table[r] = hi;
  }
  return table;
}
constexpr std::array<uint64_t, 16> kReduce4 = MakeReduce4();

// Counts in the last four bytes and wraps from 0xFFFFFFFF to 0 without a carry into the first
// twelve, as GCM prescribes.
void Increment32(uint8_t* counter) {
  StoreBE32(counter + 12, LoadBE32(counter + 12) + 1);
}

}  // namespace

// With sizes 128 to 256 in steps of 64, 192 is legal and 160 is not, as 32 % 64 is not 0. A step
// of 0 allows the minimum alone and must be handled before the modulo, which would divide by zero.
bool TKeySizes::IsLegal(int64_t bits) const {
  if (bits < MinSize || bits > MaxSize) return false;
  if (SkipSize == 0) return bits == MinSize;
  return (bits - MinSize) % SkipSize == 0;
}

TSymmetricAlgorithm::TSymmetricAlgorithm(const TCipherInfo& info)
    : KeyScheduleSize(info.KeyScheduleSize),
      KeySize(info.KeySizes.MaxSize / 8),
      BlockSize(info.BlockSize),
      FKeySizes(info.KeySizes) {
  // Each register is exactly one block long; later code copies and XORs whole blocks on the
  // strength of that.
  const size_t b = static_cast<size_t>(std::max(BlockSize, 0));
  FScratch.assign(b, 0);
  FFeedback.assign(b, 0);
  FIV.assign(b, 0);
  FGCMTagMask.assign(b, 0);
  FGHash.assign(b, 0);
}

TSymmetricAlgorithm::~TSymmetricAlgorithm() {
  // The registers hold key-derived bytes; a cipher's own destructor wipes its schedule.
  SecureZero(FScratch.data(), FScratch.size());
  SecureZero(FFeedback.data(), FFeedback.size());
  SecureZero(FIV.data(), FIV.size());
  SecureZero(FGCMTagMask.data(), FGCMTagMask.size());
  SecureZero(FGHash.data(), FGHash.size());
  SecureZero(FGCMTable, sizeof FGCMTable);
}

// Puts the chain back to the IV, so that the next CBC run starts as the first one did. It does not
// rewind CTR, whose counter is FIV itself.
void TSymmetricAlgorithm::Reset() {
  if (FFeedback != FIV) {
    FScratch = FFeedback;
    FFeedback = FIV;
  }
}

// Empty defaults for a cipher to replace. InitIV is what sets FKeyed, so a cipher's InitKey has to
// reach it before CheckKeyed will pass.
void TSymmetricAlgorithm::EncryptBlock(uint8_t*, size_t, size_t) {}
void TSymmetricAlgorithm::DecryptBlock(uint8_t*, size_t, size_t) {}
void TSymmetricAlgorithm::InitKey(const uint8_t*, size_t, const uint8_t*) {}

void TSymmetricAlgorithm::EncryptBlocks(uint8_t* data, size_t blockCount) {
  const size_t b = static_cast<size_t>(BlockSize);
  // A last argument of 0 asks for a whole block; the paths for short pieces pass a byte count
  // instead.
  for (size_t i = 0; i < blockCount; ++i) EncryptBlock(data + i * b, 0, 0);
}

void TSymmetricAlgorithm::DecryptBlocks(uint8_t* data, size_t blockCount) {
  const size_t b = static_cast<size_t>(BlockSize);
  for (size_t i = 0; i < blockCount; ++i) DecryptBlock(data + i * b, 0, 0);
}

// Leaves the object unkeyed but keeps the mode, the additional data and the size of each register.
void TSymmetricAlgorithm::Clear() {
  FKeyed = false;
  FGCMFreshIV = false;
  SecureZero(FIV.data(), FIV.size());
  SecureZero(FFeedback.data(), FFeedback.size());
  SecureZero(FScratch.data(), FScratch.size());
  SecureZero(FGCMTagMask.data(), FGCMTagMask.size());
  SecureZero(FGHash.data(), FGHash.size());
  SecureZero(FGCMTable, sizeof FGCMTable);
}

// Unlike Clear this keeps the key, and with it the GCM table, which depends on the key and not on
// the IV.
void TSymmetricAlgorithm::ClearIV() {
  std::fill(FIV.begin(), FIV.end(), 0);
  std::fill(FFeedback.begin(), FFeedback.end(), 0);
  std::fill(FGCMTagMask.begin(), FGCMTagMask.end(), 0);
  std::fill(FGHash.begin(), FGHash.end(), 0);
  FGCMFreshIV = false;
}

// Makes a full block of IV. In GCM mode that is 16 bytes, not 12, so SetIV takes its hashing path
// and needs the key to be set already.
void TSymmetricAlgorithm::GenerateIV() {
  TBytes iv(static_cast<size_t>(BlockSize));
  OSRandomBytes(iv.data(), iv.size());
  SetIV(iv);
  SecureZero(iv.data(), iv.size());
}

// Uses the current KeySize: the largest legal size at first, later the length of the last key
// accepted.
void TSymmetricAlgorithm::GenerateKey() {
  TBytes key(static_cast<size_t>(KeySize));
  OSRandomBytes(key.data(), key.size());
  SetKey(key);
  SecureZero(key.data(), key.size());
}

void TSymmetricAlgorithm::SetKey(const uint8_t* key, size_t keyLength) {
  // InitKey checks the length first; KeySize changes only once the key is accepted.
  InitKey(key, keyLength, FIV.data());
  KeySize = static_cast<int32_t>(keyLength);
}

// Clears before testing, so a refused length also leaves the object without its former key. The
// first bound keeps the multiplication by 8 and the later cast to int32_t in range.
void TSymmetricAlgorithm::CheckKeySize(size_t keyLength) {
  Clear();
  if (keyLength > static_cast<size_t>(INT32_MAX / 8) ||
      !FKeySizes.IsLegal(static_cast<int64_t>(keyLength) * 8))
    throw Exception(
        Format(SInvalidKeySize, {ClassName(), FKeySizes.MinSize / 8, FKeySizes.MaxSize / 8}));
}

// A null iv makes the cipher encipher the present FIV into a new one, so the key schedule must be
// ready by then. SetKey hands in FIV's own storage, in which case nothing is copied.
void TSymmetricAlgorithm::InitIV(const uint8_t* iv) {
  if (iv == nullptr) {
    EncryptBlock(FIV.data(), 0, 0);
  } else if (iv != FIV.data()) {
    std::memcpy(FIV.data(), iv, FIV.size());
  }
  FFeedback = FIV;
  // Must precede InitGCM, which refuses to work on an object that is not keyed.
  FKeyed = true;
  if (FMode == bmGCM) InitGCM();
}

void TSymmetricAlgorithm::SetIV(const uint8_t* buffer, size_t offset, size_t count) {
  if (GetBlockSize() == 1 && count == 0) return;
  // The limit of one block holds in GCM mode too, before either way of forming the pre-counter
  // block.
  if (count == 0 || count > static_cast<size_t>(BlockSize)) throw Exception(SInvalidIV);
  const uint8_t* iv = buffer + offset;
  if (FMode == bmGCM) {
    // The pre-counter block J0: IV || 0^31 || 1 for 96-bit IVs, else GHASH(IV, 0^64 || [len]64).
    if (count == 12) {
      std::memcpy(FIV.data(), iv, 12);
      StoreBE32(FIV.data() + 12, 1);
    } else {
      // Hashing the IV needs the table of multiples of H, which exists only once there is a key; a
      // 12-byte IV can be set without one.
      if (!FKeyed) RaiseNotInitialized();
      std::fill(FGHash.begin(), FGHash.end(), 0);
      GHashBlock(iv, count);
      uint8_t lengths[kGCMBlock] = {};
      // The length is counted in bits: a 16-byte IV gives 128.
      StoreBE64(lengths + 8, static_cast<uint64_t>(count) * 8);
      GHashBlock(lengths, kGCMBlock);
      FIV = FGHash;
    }
    FFeedback = FIV;
    FGCMFreshIV = true;
    return;
  }
  // A shorter IV replaces the first count bytes, and the rest of FIV stays as it was, zeros after
  // Clear or ClearIV.
  std::memcpy(FIV.data(), iv, count);
  FFeedback = FIV;
}

// GCM has to be chosen before SetIV, because only in that mode does SetIV form the pre-counter
// block and mark it as fresh.
void TSymmetricAlgorithm::SetMode(TCipherMode mode) {
  if (mode == FMode) return;
  if (mode == bmGCM && BlockSize != 16) throw Exception(SGCMBlockSize);
  FMode = mode;
  // With a key already set the table is built now; otherwise InitIV builds it when the key
  // arrives.
  if (mode == bmGCM && FKeyed) InitGCM();
}

// Holds a tag once RunGCM has XORed the hash into the mask; SetIV alone does not produce one.
TBytes TSymmetricAlgorithm::GetTag() const {
  return FGCMTagMask;
}

void TSymmetricAlgorithm::RaiseNotInitialized() const {
  throw Exception(Format(SNotInitialized, {ClassName()}));
}

void TSymmetricAlgorithm::CheckKeyed() const {
  if (!FKeyed) RaiseNotInitialized();
}

void TSymmetricAlgorithm::Encrypt(const void* source, void* dest, size_t count) {
  // The source may overlap the destination, so memmove is needed; the cipher then works on the
  // copy in place.
  if (source != dest && count > 0) std::memmove(dest, source, count);
  EncryptBuffer(static_cast<uint8_t*>(dest), count);
}

void TSymmetricAlgorithm::Encrypt(const void* source, size_t sourceOffset, size_t count, void* dest,
                                  size_t destOffset) {
  Encrypt(static_cast<const uint8_t*>(source) + sourceOffset,
          static_cast<uint8_t*>(dest) + destOffset, count);
}

void TSymmetricAlgorithm::Decrypt(const void* source, void* dest, size_t count) {
  if (source != dest && count > 0) std::memmove(dest, source, count);
  DecryptBuffer(static_cast<uint8_t*>(dest), count);
}

void TSymmetricAlgorithm::Decrypt(const void* source, size_t sourceOffset, size_t count, void* dest,
                                  size_t destOffset) {
  Decrypt(static_cast<const uint8_t*>(source) + sourceOffset,
          static_cast<uint8_t*>(dest) + destOffset, count);
}

void TSymmetricAlgorithm::EncryptAndReset(void* buffer, size_t count) {
  Encrypt(buffer, buffer, count);
  Reset();
}

void TSymmetricAlgorithm::EncryptBuffer(uint8_t* data, size_t count) {
  CheckKeyed();
  switch (FMode) {
    case bmECB:
      RunECB(data, count, true);
      break;
    case bmCBC:
      EncryptCBC(data, count);
      break;
    case bmCTR:
      RunCTR(data, count);
      break;
    case bmGCM:
      RunGCM(data, count, true);
      break;
  }
}

void TSymmetricAlgorithm::DecryptBuffer(uint8_t* data, size_t count) {
  CheckKeyed();
  switch (FMode) {
    case bmECB:
      RunECB(data, count, false);
      break;
    case bmCBC:
      DecryptCBC(data, count);
      break;
    case bmCTR:
      RunCTR(data, count);
      break;
    case bmGCM:
      RunGCM(data, count, false);
      break;
  }
}

// The test for a short piece comes before any block is touched, so a refusal leaves the buffer
// unchanged. With 8-byte blocks, 20 bytes are 2 whole blocks and a piece of 4, which only a cipher
// that reports a block size of 1 accepts.
void TSymmetricAlgorithm::RunECB(uint8_t* data, size_t count, bool encrypt) {
  const size_t b = static_cast<size_t>(BlockSize);
  const size_t whole = count / b;
  const size_t tail = count % b;
  if (tail != 0 && GetBlockSize() != 1)
    throw Exception(Format(SECBWholeBlocks, {ClassName(), BlockSize}));
  if (encrypt)
    EncryptBlocks(data, whole);
  else
    DecryptBlocks(data, whole);
  if (tail != 0) {
    // The stream cipher: its key stream over the short piece, the same in both directions.
    uint8_t* piece = data + whole * b;
    // The piece is worked on in the scratch block, so the cipher has a full block of memory behind
    // the pointer it gets.
    std::memcpy(FScratch.data(), piece, tail);
    EncryptBlock(FScratch.data(), 0, tail);
    std::memcpy(piece, FScratch.data(), tail);
  }
}

// A short final piece of c bytes: XORed with the first c bytes of E(feedback), the same in both
// directions, so that a run of any length deciphers back and the chain can continue.
void TSymmetricAlgorithm::CBCTail(uint8_t* piece, size_t count) {
  FScratch = FFeedback;
  EncryptBlock(FScratch.data(), 0, count);
  XorBuffers(piece, 0, FScratch.data(), count);
  // The next feedback is built from the old feedback and its encipherment, not from the piece, so
  // both directions arrive at the same value.
  XorBuffers(FFeedback.data(), 0, FScratch.data(), FFeedback.size());
}

void TSymmetricAlgorithm::EncryptCBC(uint8_t* data, size_t count) {
  const size_t b = static_cast<size_t>(BlockSize);
  const size_t whole = count / b;
  // Each block is chained to the ciphertext just written in the buffer itself, so nothing is
  // copied until the last block is saved for the next call.
  const uint8_t* previous = FFeedback.data();
  for (size_t i = 0; i < whole; ++i) {
    uint8_t* block = data + i * b;
    XorBuffers(block, 0, previous, b);
    EncryptBlock(block, 0, 0);
    previous = block;
  }
  if (whole > 0) std::memcpy(FFeedback.data(), data + (whole - 1) * b, b);
  if (count % b != 0) CBCTail(data + whole * b, count % b);
}

void TSymmetricAlgorithm::DecryptCBC(uint8_t* data, size_t count) {
  const size_t b = static_cast<size_t>(BlockSize);
  const size_t whole = count / b;
  // Whole blocks go to the cipher in runs; each run's ciphertext is kept to undo the chaining.
  constexpr size_t kRunBytes = 4096;
  // With 16-byte blocks a run is 256 blocks, so 10000 bytes, or 625 blocks, go in runs of 256, 256
  // and 113.
  const size_t runBlocks = std::max<size_t>(1, kRunBytes / b);
  uint8_t saved[kRunBytes + 32];
  for (size_t done = 0; done < whole;) {
    const size_t n = std::min(runBlocks, whole - done);
    uint8_t* run = data + done * b;
    // Deciphering in place destroys the ciphertext that the following blocks still need, so it is
    // saved first.
    std::memcpy(saved, run, n * b);
    DecryptBlocks(run, n);
    // The first block of a run is unchained with the feedback carried over from before, and block
    // i after it with saved block i - 1. The last saved block then becomes the feedback for the
    // next run or call.
    XorBuffers(run, 0, FFeedback.data(), b);
    if (n > 1) XorBuffers(run + b, 0, saved, (n - 1) * b);
    std::memcpy(FFeedback.data(), saved + (n - 1) * b, b);
    done += n;
  }
  SecureZero(saved, std::min(sizeof saved, whole * b));
  if (count % b != 0) CBCTail(data + whole * b, count % b);
}

// The counter lives on in FIV, so the next call carries on from there. A short piece uses up a
// whole counter value: with 16-byte blocks, calls of 5 and 11 bytes take two values where one call
// of 16 takes one, so both sides must split the data alike.
void TSymmetricAlgorithm::RunCTR(uint8_t* data, size_t count) {
  const size_t b = static_cast<size_t>(BlockSize);
  for (size_t at = 0; at < count; at += b) {
    const size_t n = std::min(b, count - at);
    FScratch = FIV;
    EncryptBlock(FScratch.data(), 0, n == b ? 0 : n);
    XorBuffers(data + at, 0, FScratch.data(), n);
    // Big-endian increment over bytes b-1 down to 1; byte 0 never changes.
    for (size_t k = b - 1; k >= 1; --k)
      if (++FIV[k] != 0) break;
  }
}

void TSymmetricAlgorithm::InitGCM() {
  if (!FKeyed) RaiseNotInitialized();
  // The hash key H is the encipherment of a zero block.
  uint8_t h[kGCMBlock] = {};
  EncryptBlock(h, 0, 0);
  uint64_t hHi = LoadBE64(h), hLo = LoadBE64(h + 8);
  SecureZero(h, sizeof h);
  // Entry j = H times the polynomial whose coefficient of x^k is bit k of j.
  FGCMTable[0][0] = FGCMTable[0][1] = 0;
  FGCMTable[1][0] = hHi;
  FGCMTable[1][1] = hLo;
  for (int j = 2; j < 16; ++j) {
    // An even entry is x times the entry at half its index, and an odd one adds H to the entry
    // before it: entry 6 is x times entry 3, which is entry 2 XOR H.
    if (j % 2 == 0) {
      FGCMTable[j][0] = FGCMTable[j / 2][0];
      FGCMTable[j][1] = FGCMTable[j / 2][1];
      MulX(FGCMTable[j][0], FGCMTable[j][1]);
    } else {
      FGCMTable[j][0] = FGCMTable[j - 1][0] ^ hHi;
      FGCMTable[j][1] = FGCMTable[j - 1][1] ^ hLo;
    }
  }
}

// FGHash := FGHash * H, nibble by nibble from the highest degree down (Horner's rule).
void TSymmetricAlgorithm::GHashMultiply() {
  uint64_t zHi = 0, zLo = 0;
  // The last byte holds the highest powers of x and, within a byte, the low nibble does, hence
  // this order.
  for (int i = 15; i >= 0; --i) {
    const uint8_t byte = FGHash[static_cast<size_t>(i)];
    for (const uint8_t nibble :
         {static_cast<uint8_t>(byte & 15), static_cast<uint8_t>(byte >> 4)}) {
      // Shifting right by 4 multiplies by x^4, and the four bits that drop out come back reduced
      // through kReduce4.
      const uint64_t r = zLo & 15;
      zLo = (zLo >> 4) | (zHi << 60);
      zHi = (zHi >> 4) ^ kReduce4[r];
      // The top bit of a nibble is its lowest power of x, while the table index counts from bit 0,
      // so nibble 8 becomes index 1, which is H itself.
      const uint8_t j = ReverseNibble(nibble);
      zHi ^= FGCMTable[j][0];
      zLo ^= FGCMTable[j][1];
    }
  }
  StoreBE64(FGHash.data(), zHi);
  StoreBE64(FGHash.data() + 8, zLo);
}

// Folds count bytes into FGHash, 16 at a time, the last block zero-padded.
void TSymmetricAlgorithm::GHashBlock(const uint8_t* block, size_t count) {
  // Each call pads its own last block, so data given in several calls must be cut at multiples of
  // 16: 16 + 4 bytes hash like 20 at once, 4 + 16 do not.
  for (size_t at = 0; at < count; at += kGCMBlock) {
    XorBuffers(FGHash.data(), 0, block + at, std::min(kGCMBlock, count - at));
    GHashMultiply();
  }
}

// One call is one complete message, as the hash starts from zero and the lengths are folded in at
// the end. Deciphering neither needs a fresh IV nor uses one up.
void TSymmetricAlgorithm::RunGCM(uint8_t* data, size_t count, bool encrypt) {
  // A counter block must never encipher two messages: each message needs an IV of its own.
  if (encrypt && !FGCMFreshIV) throw Exception(SInvalidIV);
  if (encrypt) FGCMFreshIV = false;
  uint8_t counter[kGCMBlock];
  uint8_t stream[kGCMBlock];
  std::memcpy(counter, FIV.data(), kGCMBlock);
  // The pre-counter block itself is reserved for masking the tag; the data starts with the next
  // counter value.
  FGCMTagMask = FIV;
  EncryptBlock(FGCMTagMask.data(), 0, 0);
  std::fill(FGHash.begin(), FGHash.end(), 0);
  // The hash takes the additional data, then the ciphertext, then the lengths; any other order
  // gives a different tag.
  GHashBlock(FAAD.data(), FAAD.size());
  // Deciphering authenticates the whole ciphertext before a byte of plain text is produced.
  if (!encrypt) GHashBlock(data, count);
  if (encrypt) {
    for (size_t at = 0; at < count; at += kGCMBlock) {
      const size_t n = std::min(kGCMBlock, count - at);
      Increment32(counter);
      std::memcpy(stream, counter, kGCMBlock);
      EncryptBlock(stream, 0, 0);
      XorBuffers(data + at, 0, stream, n);
      // Hashed after the XOR, because the tag covers the ciphertext and not the plain text.
      GHashBlock(data + at, n);
    }
  }
  uint8_t lengths[kGCMBlock];
  // Both lengths are in bits, so 20 bytes of additional data count as 160.
  StoreBE64(lengths, static_cast<uint64_t>(FAAD.size()) * 8);
  StoreBE64(lengths + 8, static_cast<uint64_t>(count) * 8);
  GHashBlock(lengths, kGCMBlock);
  XorBuffers(FGCMTagMask.data(), 0, FGHash.data(), kGCMBlock);
  if (!encrypt) {
    // The expected tag must have all 16 bytes; a shortened one is refused. On a mismatch the
    // buffer still holds the ciphertext.
    if (FTag.size() != kGCMBlock || !ConstantTimeEqual(FTag.data(), FGCMTagMask.data(), kGCMBlock))
      throw Exception(SDataCorrupt);
    std::memcpy(counter, FIV.data(), kGCMBlock);
    for (size_t at = 0; at < count; at += kGCMBlock) {
      // Stepping before use gives the first block the same counter value as in encryption.
      Increment32(counter);
      std::memcpy(stream, counter, kGCMBlock);
      EncryptBlock(stream, 0, 0);
      XorBuffers(data + at, 0, stream, std::min(kGCMBlock, count - at));
    }
  }
  SecureZero(stream, sizeof stream);
}

}  // namespace travo

/*
 * Produces random bytes in two steps: a cheap generator fills the buffer, then a keyed Blowfish
 * cipher enciphers it in place. Create builds the object and calls Init, which makes the cipher
 * first because Initialize and Seed may already use it. The base class derives its bytes from a
 * 32-bit seed, the derived class from a 16-byte shift register. Seed and Random hold the same
 * lock, since both change the generator's state and the cipher's feedback.
 */
#include "crypto/CRRNG.h"

#include <cstring>

#include "crypto/CRCryptoUtils.h"
#include "platform/Endian.h"

namespace travo {

// ---------------------------------------------------------------------------------------------
// TScRandom

std::unique_ptr<TScRandom> TScRandom::Create() {
  return Create({}, {});
}

std::unique_ptr<TScRandom> TScRandom::Create(const TBytes& whiteningKey,
                                             const TBytes& whiteningIV) {
  std::unique_ptr<TScRandom> result(new TScRandom());
  result->Init(whiteningKey, whiteningIV);
  return result;
}

// Runs after construction so that the virtual calls to Initialize and Seed reach the derived
// class; made from the base constructor they would stop at the base versions. With an empty key
// the given IV is ignored and both are generated.
void TScRandom::Init(const TBytes& whiteningKey, const TBytes& whiteningIV) {
  FCipher = std::make_unique<TCipher_Blowfish>();
  // The whitening key is what keeps the IVs of sealed values unpredictable: it comes from the
  // operating system's random source, never from a clock.
  if (whiteningKey.empty()) {
    FCipher->GenerateKey();
    FCipher->GenerateIV();
  } else {
    FCipher->SetKey(whiteningKey);
    FCipher->SetIV(whiteningIV);
  }
  Initialize();
  Seed(nullptr, 0, -1);
}

TScRandom::~TScRandom() {
  FSeed = 0;
  SecureZero(&FSeed, sizeof FSeed);
}

void TScRandom::Initialize() {
  FStateBits = 32;
}

// Adds the bytes up as little-endian 32-bit words, modulo 2^32: the bytes 1, 2, 3, 4, 5 give
// 0x04030201 + 5 = 0x04030206. A positive count with a null buffer ends in the default seed, like
// a count of 0.
void TScRandom::Seed(const void* buffer, size_t offset, int64_t count) {
  std::lock_guard<std::mutex> lock(FLock);
  if (count > 0 && buffer != nullptr) {
    const auto* p = static_cast<const uint8_t*>(buffer) + offset;
    uint32_t sum = 0;
    for (int64_t k = 0; k < count; ++k) sum += static_cast<uint32_t>(p[k]) << (8 * (k % 4));
    FSeed = sum;
  } else if (count < 0) {
    OSRandomBytes(&FSeed, sizeof FSeed);
  } else {
    FSeed = FDefaultSeed;
  }
  // Going through little-endian bytes makes the enciphered seed the same on machines of either
  // byte order.
  uint8_t bytes[4];
  StoreLE32(bytes, FSeed);
  FCipher->EncryptAndReset(bytes, sizeof bytes);
  FSeed = LoadLE32(bytes);
}

void TScRandom::Random(void* buffer, int64_t count) {
  if (count < 1 || buffer == nullptr) return;
  std::lock_guard<std::mutex> lock(FLock);
  // Clearing first keeps the caller's old buffer content out of the mixing.
  std::memset(buffer, 0, static_cast<size_t>(count));
  FSeed = MixBytes(FSeed, buffer, static_cast<size_t>(count));
  FOutputCount += static_cast<uint32_t>(count);
  FCipher->EncryptAndReset(buffer, static_cast<size_t>(count));
}

// ---------------------------------------------------------------------------------------------
// TScRandomLFSR

const std::array<TScRandomLFSR::TRegisterSize, 34> TScRandomLFSR::RegisterSizes = {{
    {32, 0xF5},  {40, 0x9C},  {48, 0xED},  {56, 0xA9},   {64, 0xD8},   {72, 0xFA},   {80, 0xF5},
    {96, 0xBB},  {120, 0xE7}, {128, 0xE1}, {144, 0xA9},  {152, 0xB2},  {160, 0xB4},  {176, 0xBD},
    {200, 0xB4}, {216, 0xD1}, {304, 0xFC}, {320, 0xD8},  {336, 0xC9},  {352, 0xBD},  {400, 0xB4},
    {408, 0xFA}, {440, 0xD8}, {480, 0xBB}, {488, 0xD8},  {504, 0xFA},  {536, 0x95},  {672, 0xF6},
    {712, 0x9C}, {728, 0xB8}, {824, 0xFC}, {1128, 0xD1}, {1232, 0xF3}, {2032, 0xA3},
}};

std::unique_ptr<TScRandomLFSR> TScRandomLFSR::Create() {
  return Create({}, {});
}

std::unique_ptr<TScRandomLFSR> TScRandomLFSR::Create(const TBytes& whiteningKey,
                                                     const TBytes& whiteningIV) {
  std::unique_ptr<TScRandomLFSR> result(new TScRandomLFSR());
  result->Init(whiteningKey, whiteningIV);
  return result;
}

TScRandomLFSR::~TScRandomLFSR() {
  SecureZero(FRegister.data(), FRegister.size());
  FPosition = 0;
}

// Does its work once; a later call finds 128 state bits and leaves the register alone. It must not
// be called with FLock held, because the Seed at its end takes that lock and a std::mutex is not
// recursive.
void TScRandomLFSR::Initialize() {
  if (FStateBits == 128) return;
  TRegisterSize size = RegisterSizes[0];
  // The sizes ascend, so the last one that fits wins: {128, 0xE1}, which makes the mask 15.
  for (const TRegisterSize& entry : RegisterSizes)
    if (entry.Bits <= 128) size = entry;
  FStateBits = size.Bits;
  FSizeMask = static_cast<uint32_t>(size.Bits / 8 - 1);
  // Reversing the bits of 0xE1 (11100001) gives 0x87 (10000111).
  uint8_t reversed = 0;
  for (int bit = 0; bit < 8; ++bit)
    if (size.Feedback & (1u << bit)) reversed |= static_cast<uint8_t>(0x80u >> bit);
  for (uint32_t j = 0; j < 256; ++j) {
    // Shift-and-XOR multiplication without carries, from the top bit of j down. For j = 3 the
    // entry is (0x87 << 1) ^ 0x87 = 0x189. Two 8-bit factors give at most 15 bits, so 16 are
    // enough.
    uint16_t entry = 0;
    for (int bit = 7; bit >= 0; --bit) {
      entry = static_cast<uint16_t>(entry << 1);
      if (j & (1u << bit)) entry ^= reversed;
    }
    FTable[j] = entry;
  }
  Seed(nullptr, 0, 0);
}

// The caller holds FLock. Each step outputs the byte at p, replaces it by the low byte of its
// table entry and XORs the high byte into the cell before it, as p + 15 masked with 15 is p - 1
// modulo 16. An output byte of 3 at p = 0 leaves 0x89 in cell 0 and XORs 0x01 into cell 15.
void TScRandomLFSR::Step(uint8_t* buffer, size_t count) {
  uint32_t p = FPosition;
  for (size_t k = count; k-- > 0;) {
    const uint8_t c = FRegister[p];
    buffer[k] = c;
    const uint16_t t = FTable[c];
    FRegister[p] = static_cast<uint8_t>(t);
    FRegister[(p + FSizeMask) & FSizeMask] ^= static_cast<uint8_t>(t >> 8);
    p = (p + 1) & FSizeMask;
  }
  FPosition = p;
}

void TScRandomLFSR::Seed(const void* buffer, size_t offset, int64_t count) {
  std::lock_guard<std::mutex> lock(FLock);
  FPosition = 0;
  if (count > 0 && buffer != nullptr) {
    const auto* p = static_cast<const uint8_t*>(buffer) + offset;
    FRegister.fill(0);
    // Input longer than 16 bytes wraps round and is added modulo 256, so bytes 0, 16 and 32 all
    // land in cell 0.
    for (int64_t k = 0; k < count; ++k) FRegister[static_cast<size_t>(k % 16)] += p[k];
  } else if (count < 0) {
    // Fresh state from the operating system, mixed into what the register held.
    uint8_t fresh[256 + 4];
    OSRandomBytes(fresh, sizeof fresh);
    XorBuffers(FRegister.data(), 0, fresh, FRegister.size());
    const uint32_t state = LoadLE32(fresh + 256) + FOutputCount + 1;
    SecureZero(fresh, sizeof fresh);
    MixBytes(state, FRegister.data(), FRegister.size());
  } else {
    FRegister.fill(0);
  }
  // A register of zeros would step to zeros for ever, since FTable[0] is 0, so the branch that
  // just clears it depends on the mixing and enciphering here. Both cover all 256 bytes, although
  // Step uses the first 16.
  MixBytes(FDefaultSeed, FRegister.data(), FRegister.size());
  FCipher->EncryptAndReset(FRegister.data(), FRegister.size());
}

void TScRandomLFSR::Random(void* buffer, int64_t count) {
  if (count < 1 || buffer == nullptr) return;
  std::lock_guard<std::mutex> lock(FLock);
  auto* out = static_cast<uint8_t*>(buffer);
  Step(out, static_cast<size_t>(count));
  // The register's output is linear in its state, so it is enciphered before the caller gets it.
  FCipher->EncryptAndReset(out, static_cast<size_t>(count));
  FOutputCount += static_cast<uint32_t>(count);
}

}  // namespace travo

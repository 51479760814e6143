// The random generator behind the IVs and fill of sealed values: a 128-bit byte-wise linear
// feedback shift register whose every output is whitened with a Blowfish cipher keyed from the
// operating system's random source. Seeding and output of one generator are serialised.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "crypto/CRCipher.h"
#include "platform/Types.h"

namespace travo {

class TScRandom {
 public:
  // A generator whose whitening cipher is keyed (key and IV) from the operating system's random
  // source, initialised and seeded from it.
  static std::unique_ptr<TScRandom> Create();
  // The same with a given whitening key and IV (reproducible output, for tests).
  static std::unique_ptr<TScRandom> Create(const TBytes& whiteningKey, const TBytes& whiteningIV);

  virtual ~TScRandom();
  TScRandom(const TScRandom&) = delete;
  TScRandom& operator=(const TScRandom&) = delete;

  virtual void Initialize();
  // count > 0: seeded from those bytes; count < 0: from the operating system's random source;
  // count 0: from the fixed default seed.
  virtual void Seed(const void* buffer, size_t offset, int64_t count);
  // Fills count bytes; nothing for count < 1.
  virtual void Random(void* buffer, int64_t count);

  void Seed(const TBytes& data) { Seed(data.data(), 0, static_cast<int64_t>(data.size())); }
  void Random(void* buffer, size_t offset, int64_t count) {
    Random(static_cast<uint8_t*>(buffer) + offset, count);
  }

  int32_t StateBits() const { return FStateBits; }
  // The fixed default seed.
  static constexpr uint32_t DefaultSeed = 0x6C078965;

 protected:
  TScRandom() = default;
  // Keys the whitening cipher (from the OS when key is empty), then Initialize and Seed(-1).
  void Init(const TBytes& whiteningKey, const TBytes& whiteningIV);

  uint32_t FSeed = 0;
  std::unique_ptr<TCipher_Blowfish> FCipher;
  uint32_t FOutputCount = 0;
  int32_t FStateBits = 0;
  uint32_t FDefaultSeed = DefaultSeed;
  std::mutex FLock;
};

class TScRandomLFSR : public TScRandom {
 public:
  static std::unique_ptr<TScRandomLFSR> Create();
  static std::unique_ptr<TScRandomLFSR> Create(const TBytes& whiteningKey,
                                               const TBytes& whiteningIV);
  ~TScRandomLFSR() override;

  void Initialize() override;
  void Seed(const void* buffer, size_t offset, int64_t count) override;
  void Random(void* buffer, int64_t count) override;
  using TScRandom::Random;
  using TScRandom::Seed;

  // The register sizes the class knows: (bits, feedback byte).
  struct TRegisterSize {
    uint16_t Bits;
    uint8_t Feedback;
  };
  static const std::array<TRegisterSize, 34> RegisterSizes;
  // Entry j: the carry-less product of j and the bit-reversed feedback byte.
  const std::array<uint16_t, 256>& StepTable() const { return FTable; }

 protected:
  TScRandomLFSR() = default;

 private:
  // Fills count bytes from the register, from the buffer's end backwards.
  void Step(uint8_t* buffer, size_t count);

  uint32_t FPosition = 0;
  uint32_t FSizeMask = 0;
  std::array<uint16_t, 256> FTable{};
  std::array<uint8_t, 256> FRegister{};
};

}  // namespace travo

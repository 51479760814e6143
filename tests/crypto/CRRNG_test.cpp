/*
 * Checks the seeded random generators by fixing what is normally random. With a given key and IV,
 * equal seeds must give equal bytes, so a small model can recompute the shift register's stream
 * and its encryption and compare them call by call. Generators created without a key must differ
 * even when seeded alike.
 */
#include "crypto/CRRNG.h"

#include <gtest/gtest.h>

#include <array>
#include <thread>
#include <vector>

#include "crypto/CRCipher.h"
#include "crypto/CRCryptoUtils.h"
#include "tests/crypto/CryptoTestUtil.h"

namespace travo {
namespace {

using testing::Hex;

const TBytes kKey = Hex("00112233445566778899aabbccddeeff0123456789abcdef");
const TBytes kIV = Hex("0f1e2d3c4b5a6978");

// Each entry is the carry-less product of its index and 0x87, which is 0xE1 with its bits in
// reverse order. Index 2 gives 0x87 shifted once, 0x010E; index 128 gives it shifted seven times,
// 0x4380.
TEST(CRRNG, StepTableForFeedbackE1) {
  auto rng = TScRandomLFSR::Create(kKey, kIV);
  EXPECT_EQ(rng->StateBits(), 128);
  EXPECT_EQ(rng->StepTable()[0], 0x0000);
  EXPECT_EQ(rng->StepTable()[1], 0x0087);
  EXPECT_EQ(rng->StepTable()[2], 0x010E);
  EXPECT_EQ(rng->StepTable()[128], 0x4380);
  EXPECT_EQ(TScRandomLFSR::RegisterSizes[9].Bits, 128);
  EXPECT_EQ(TScRandomLFSR::RegisterSizes[9].Feedback, 0xE1);
}

TEST(CRRNG, NothingForCountsBelowOne) {
  auto rng = TScRandomLFSR::Create();
  std::array<uint8_t, 8> buffer;
  buffer.fill(0xAB);
  rng->Random(buffer.data(), 0);
  rng->Random(buffer.data(), -5);
  EXPECT_EQ(buffer, (std::array<uint8_t, 8>{0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB}));
}

// A model of the generator written from its description: the seeded register, the step routine
// (bytes written from the end backwards) and the Blowfish whitening, each call from the same IV.
class Model {
 public:
  // Seed bytes are added modulo 256 around the first 16 bytes, so a 32-byte seed puts two on each.
  // Mixing and encryption then cover all 256 bytes, though Generate uses just those 16.
  explicit Model(const TBytes& seed) {
    cipher.SetKey(kKey);
    cipher.SetIV(kIV);
    for (size_t k = 0; k < seed.size(); ++k)
      area[k % 16] = static_cast<uint8_t>(area[k % 16] + seed[k]);
    MixBytes(TScRandom::DefaultSeed, area.data(), area.size());
    cipher.EncryptAndReset(area.data(), area.size());
  }
  // The register's bytes in the order they are generated.
  TBytes Generate(size_t count) {
    // The register and p carry over between calls, so successive counts continue one stream, while
    // Whiten restarts its chain each time.
    TBytes out;
    for (size_t i = 0; i < count; ++i) {
      const uint8_t c = area[p];
      out.push_back(c);
      uint16_t t = 0;
      // Works out one step table entry bit by bit, from the top bit down.
      for (int bit = 7; bit >= 0; --bit) {
        t = static_cast<uint16_t>(t << 1);
        if (c & (1 << bit)) t ^= 0x87;
      }
      // The low byte replaces the one just emitted and the high byte is XORed into its predecessor
      // in the ring; p + 15 is p - 1 modulo 16. For c = 0x80 at p = 0, area[0] becomes 0x80 and
      // area[15] is XORed with 0x43.
      area[p] = static_cast<uint8_t>(t);
      area[(p + 15) % 16] ^= static_cast<uint8_t>(t >> 8);
      p = (p + 1) % 16;
    }
    return out;
  }
  TBytes Whiten(TBytes bytes) {
    cipher.EncryptAndReset(bytes.data(), bytes.size());
    return bytes;
  }

  TCipher_Blowfish cipher;
  std::array<uint8_t, 256> area{};
  size_t p = 0;
};

TEST(CRRNG, OutputFollowsTheRegisterAndTheWhitening) {
  const TBytes seed = testing::Bytes("a seed longer than sixteen bytes");
  auto a = TScRandomLFSR::Create(kKey, kIV);
  auto b = TScRandomLFSR::Create(kKey, kIV);
  a->Seed(seed);
  b->Seed(seed);
  Model model(seed);
  // Both generators and the model must draw the same counts in the same order to stay in step.
  // Counts 1, 7 and 20 also end in a partial 8-byte cipher block.
  for (size_t count : {1u, 7u, 8u, 20u, 64u}) {
    TBytes x(count), y(count);
    a->Random(x.data(), static_cast<int64_t>(count));
    b->Random(y.data(), 0, static_cast<int64_t>(count));
    EXPECT_EQ(x, y) << count;
    TBytes generated = model.Generate(count);
    TBytes reversed(generated.rbegin(), generated.rend());  // written from the end backwards
    EXPECT_EQ(x, model.Whiten(reversed)) << count;
  }
  // Another seed, another stream.
  auto c = TScRandomLFSR::Create(kKey, kIV);
  c->Seed(testing::Bytes("another seed"));
  TBytes x(32), z(32);
  a->Seed(seed);
  a->Random(x.data(), 32);
  c->Random(z.data(), 32);
  EXPECT_NE(x, z);
}

TEST(CRRNG, GeneratorsKeyedByTheSystemDiffer) {
  auto a = TScRandomLFSR::Create();
  auto b = TScRandomLFSR::Create();
  TBytes x(32), y(32);
  a->Random(x.data(), 32);
  b->Random(y.data(), 32);
  EXPECT_NE(x, y);
  // Even seeded alike, the whitening keys differ.
  a->Seed(TBytes(4, 1));
  b->Seed(TBytes(4, 1));
  a->Random(x.data(), 32);
  b->Random(y.data(), 32);
  EXPECT_NE(x, y);
}

TEST(CRRNG, BaseGeneratorMixesItsSeed) {
  auto a = TScRandom::Create(kKey, kIV);
  auto b = TScRandom::Create(kKey, kIV);
  EXPECT_EQ(a->StateBits(), 32);
  a->Seed(TBytes{1, 2, 3, 4, 5});
  b->Seed(TBytes{1, 2, 3, 4, 5});
  TBytes x(24), y(24);
  a->Random(x.data(), 24);
  b->Random(y.data(), 24);
  EXPECT_EQ(x, y);
  // The buffer began as zeros, so this fails if nothing was written.
  EXPECT_NE(x, TBytes(24, 0));
}

TEST(CRRNG, OneGeneratorServesSeveralThreads) {
  auto rng = TScRandomLFSR::Create();
  std::vector<std::thread> threads;
  // Sized before any thread starts, so no vector moves; each thread fills its own, leaving rng as
  // the shared object.
  std::vector<TBytes> outputs(4, TBytes(4096));
  for (size_t t = 0; t < outputs.size(); ++t)
    threads.emplace_back([&, t] {
      for (size_t at = 0; at < 4096; at += 64) rng->Random(outputs[t].data() + at, 64);
    });
  for (auto& thread : threads) thread.join();
  EXPECT_NE(outputs[0], outputs[1]);
}

}  // namespace
}  // namespace travo

#include "crypto/CRCryptoUtils.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/Endian.h"
#include "platform/Exceptions.h"

namespace travo {
namespace {

TEST(CRCryptoUtils, RotateAndSwap) {
  EXPECT_EQ(RotateLeft32(0x80000001u, 0), 0x80000001u);
  EXPECT_EQ(RotateLeft32(0x80000001u, 32), 0x80000001u);
  EXPECT_EQ(RotateLeft32(0x80000001u, 33), 0x00000003u);
  EXPECT_EQ(RotateLeft32(0x12345678u, 8), 0x34567812u);
  EXPECT_EQ(ByteSwap32(0x11223344u), 0x44332211u);
  EXPECT_EQ(ByteSwap64(0x1122334455667788ull), 0x8877665544332211ull);
  const uint8_t words[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  uint8_t out[8];
  ByteSwap32Array(words, out, 2);
  EXPECT_EQ(0, std::memcmp(out, "\x04\x03\x02\x01\x08\x07\x06\x05", 8));
  ByteSwap64Array(words, out, 1);
  EXPECT_EQ(0, std::memcmp(out, "\x08\x07\x06\x05\x04\x03\x02\x01", 8));
  // In place.
  uint8_t same[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  ByteSwap32Array(same, same, 2);
  EXPECT_EQ(0, std::memcmp(same, "\x04\x03\x02\x01\x08\x07\x06\x05", 8));
  EXPECT_EQ(ReverseNibble(0x1), 0x8);
  EXPECT_EQ(ReverseNibble(0x3), 0xC);
  EXPECT_EQ(ReverseNibble(0xE), 0x7);
  EXPECT_EQ(ReverseNibble(0xF1), 0x8);  // the low 4 bits only
}

TEST(CRCryptoUtils, XorBuffersWordsAndTail) {
  for (size_t count : {0u, 1u, 3u, 4u, 7u, 8u, 13u, 21u}) {
    std::array<uint8_t, 32> dest{}, source{};
    for (size_t i = 0; i < 32; ++i) {
      dest[i] = static_cast<uint8_t>(i * 7);
      source[i] = static_cast<uint8_t>(0xA5 ^ i);
    }
    auto expected = dest;
    for (size_t i = 0; i < count; ++i) expected[8 + i] ^= source[i];
    XorBuffers(dest.data(), 2, source.data(), count);  // from word 2 = byte 8
    EXPECT_EQ(dest, expected) << count;
  }
  std::array<uint8_t, 4> source{1, 2, 3, 4};
  XorBuffers(nullptr, 0, source.data(), 4);  // nothing, no crash
}

TEST(CRCryptoUtils, MixBytes) {
  uint8_t b = 0;
  EXPECT_EQ(MixBytes(0, &b, 1), 1u);
  EXPECT_EQ(b, 0);
  uint8_t two[2] = {0, 0};
  const uint32_t s1 = 1u * 134775813u + 1u;  // (1 ^ 0) * 134775813 + 1
  EXPECT_EQ(MixBytes(0, two, 2), s1);
  EXPECT_EQ(two[1], static_cast<uint8_t>(s1 >> 24));
  EXPECT_EQ(MixBytes(77, nullptr, 5), 77u);
}

TEST(CRCryptoUtils, CompareBytes) {
  const uint8_t a[3] = {1, 0xFF, 3};
  const uint8_t b[3] = {1, 0x01, 3};
  EXPECT_EQ(CompareBytes(a, a, 3), 0);
  EXPECT_EQ(CompareBytes(a, b, 3), -254);
  EXPECT_EQ(CompareBytes(b, a, 3), 254);
  EXPECT_TRUE(ConstantTimeEqual(a, a, 3));
  EXPECT_FALSE(ConstantTimeEqual(a, b, 3));
  uint8_t out[8] = {};
  WriteUInt32BE(0x01020304, out, 3);
  EXPECT_EQ(0, std::memcmp(out, "\0\0\0\x01\x02\x03\x04\0", 8));
}

TEST(CRCryptoUtils, OSRandomBytesFillsEveryByte) {
  std::array<uint8_t, 64> a{}, b{};
  OSRandomBytes(a.data(), a.size());
  OSRandomBytes(b.data(), b.size());
  EXPECT_NE(a, b);
}

// The old ciphers come from a library context of our own: OpenSSL's default context, which a
// host process (Python's hashlib and ssl) shares, still lacks them.
TEST(CRCryptoUtils, PrivateContextLeavesTheDefaultContextAlone) {
  ASSERT_NE(CryptoLibraryContext(), nullptr);
  EXPECT_NE(FetchCipher("BF-ECB"), nullptr);
  EXPECT_NE(FetchCipher("RC4"), nullptr);
  EXPECT_NE(FetchDigest("MD4"), nullptr);
  EVP_CIPHER* global = EVP_CIPHER_fetch(nullptr, "BF-ECB", nullptr);
  EXPECT_EQ(global, nullptr) << "the legacy provider leaked into OpenSSL's default context";
  EVP_CIPHER_free(global);
  EVP_MD* md4 = EVP_MD_fetch(nullptr, "MD4", nullptr);
  EXPECT_EQ(md4, nullptr);
  EVP_MD_free(md4);
  EXPECT_THROW(FetchCipher("NO-SUCH-CIPHER"), Exception);
}

// Without the legacy provider's module the modern algorithms still work and the old ones fail
// with a message that says why. Run in a fresh process, before the library context exists.
TEST(CRCryptoUtilsDeathTest, MissingLegacyProviderFailsOnlyTheOldAlgorithms) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("OPENSSL_MODULES", "/nonexistent-travo-modules", 1);
        int failures = 0;
        try {
          FetchCipher("AES-128-ECB");
          FetchDigest("SHA256");
        } catch (const Exception&) {
          failures += 1;
        }
        try {
          FetchCipher("BF-ECB");
          failures += 10;
        } catch (const Exception& e) {
          if (std::string(e.Message).find("legacy provider cannot be loaded") == std::string::npos)
            failures += 100;
        }
        std::exit(failures);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace travo

// Single-block known answers of every cipher, typed from the published test vectors.
#include "crypto/CRCipher.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "platform/Exceptions.h"
#include "tests/crypto/CryptoTestUtil.h"

namespace travo {
namespace {

using testing::Hex;
using testing::ToHex;

struct BlockVector {
  const char* source;
  std::function<std::unique_ptr<TSymmetricAlgorithm>()> make;
  const char* key;
  const char* plain;
  const char* cipher;
};

template <class T>
std::function<std::unique_ptr<TSymmetricAlgorithm>()> Make() {
  return [] { return std::make_unique<T>(); };
}

const BlockVector kBlockVectors[] = {
    // FIPS 197, appendices B and C.
    {"FIPS 197 B", Make<TCipher_Rijndael>(), "2b7e151628aed2a6abf7158809cf4f3c",
     "3243f6a8885a308d313198a2e0370734", "3925841d02dc09fbdc118597196a0b32"},
    {"FIPS 197 C.1", Make<TCipher_Rijndael>(), "000102030405060708090a0b0c0d0e0f",
     "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"FIPS 197 C.2", Make<TCipher_Rijndael>(), "000102030405060708090a0b0c0d0e0f1011121314151617",
     "00112233445566778899aabbccddeeff", "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {"FIPS 197 C.3", Make<TCipher_Rijndael>(),
     "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
     "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
    // NIST SP 800-20: variable plaintext and variable key known-answer tests; FIPS 81's example.
    {"SP 800-20 VPT 1", Make<TCipher_1DES>(), "0101010101010101", "8000000000000000",
     "95f8a5e5dd31d900"},
    {"SP 800-20 VPT 2", Make<TCipher_1DES>(), "0101010101010101", "4000000000000000",
     "dd7f121ca5015619"},
    {"SP 800-20 VPT 3", Make<TCipher_1DES>(), "0101010101010101", "2000000000000000",
     "2e8653104f3834ea"},
    {"SP 800-20 VK 1", Make<TCipher_1DES>(), "8001010101010101", "0000000000000000",
     "95a8d72813daa94d"},
    {"SP 800-20 VK 2", Make<TCipher_1DES>(), "4001010101010101", "0000000000000000",
     "0eec1487dd8c26d5"},
    {"FIPS 81", Make<TCipher_1DES>(), "0123456789abcdef", "4e6f772069732074", "3fa40e8a984d4815"},
    // Triple DES: SP 800-67's example (three keys), and SP 800-20's tests with K1 = K2 = K3.
    {"SP 800-67", Make<TCipher_3DES>(), "0123456789abcdef 23456789abcdef01 456789abcdef0123",
     "5468652071756663", "a826fd8ce53b855f"},
    {"SP 800-20 TDEA", Make<TCipher_3DES>(), "0101010101010101 0101010101010101 0101010101010101",
     "8000000000000000", "95f8a5e5dd31d900"},
    {"SP 800-20 TDEA 16", Make<TCipher_3DES>(), "8001010101010101 8001010101010101",
     "0000000000000000", "95a8d72813daa94d"},
    // Blowfish: the published test vectors (Schneier / Eric Young).
    {"Blowfish 1", Make<TCipher_Blowfish>(), "0000000000000000", "0000000000000000",
     "4ef997456198dd78"},
    {"Blowfish 2", Make<TCipher_Blowfish>(), "ffffffffffffffff", "ffffffffffffffff",
     "51866fd5b85ecb8a"},
    {"Blowfish 3", Make<TCipher_Blowfish>(), "3000000000000000", "1000000000000001",
     "7d856f9a613063f2"},
    {"Blowfish 5", Make<TCipher_Blowfish>(), "0123456789abcdef", "1111111111111111",
     "61f9c3802281b096"},
    {"Blowfish 34", Make<TCipher_Blowfish>(), "fedcba9876543210", "0123456789abcdef",
     "0aceab0fc6a0a28d"},
    // CAST-128: RFC 2144 appendix B.1, 128-, 80- and 40-bit keys.
    {"RFC 2144 128", Make<TCipher_Cast128>(), "0123456712345678234567893456789a",
     "0123456789abcdef", "238b4fe5847e44b2"},
    {"RFC 2144 80", Make<TCipher_Cast128>(), "01234567123456782345", "0123456789abcdef",
     "eb6a711a2c02271b"},
    {"RFC 2144 40", Make<TCipher_Cast128>(), "0123456712", "0123456789abcdef", "7ac816d16e9b302e"},
};

TEST(CRCipher, KnownAnswersForSingleBlocks) {
  for (const BlockVector& v : kBlockVectors) {
    SCOPED_TRACE(v.source);
    auto cipher = v.make();
    cipher->SetKey(Hex(v.key));
    TBytes block = Hex(v.plain);
    ASSERT_EQ(block.size(), static_cast<size_t>(cipher->BlockSize));
    cipher->EncryptBlock(block.data(), 0, 0);
    EXPECT_EQ(ToHex(block), v.cipher);
    cipher->DecryptBlock(block.data(), 0, 0);
    EXPECT_EQ(ToHex(block), v.plain);
    // The same through the ECB mode, at a word offset inside a larger buffer.
    cipher->SetMode(bmECB);
    TBytes buffer(4 + block.size(), 0xEE);
    std::copy(block.begin(), block.end(), buffer.begin() + 4);
    cipher->EncryptBlock(buffer.data(), 1, 0);
    EXPECT_EQ(ToHex(buffer.data() + 4, block.size()), v.cipher);
    EXPECT_EQ(buffer[0], 0xEE);
  }
}

// SP 800-67's three-block example: "The qufck brown fox jump" (sic).
TEST(CRCipher, TripleDESExampleInECB) {
  TCipher_3DES cipher;
  cipher.SetMode(bmECB);
  cipher.SetKey(Hex("0123456789abcdef 23456789abcdef01 456789abcdef0123"));
  TBytes data = Hex("5468652071756663 6b2062726f776e20 666f78206a756d70");
  cipher.EncryptBuffer(data.data(), data.size());
  EXPECT_EQ(ToHex(data), "a826fd8ce53b855fcce21c8112256fe668d5c05dd9b6b900");
  cipher.DecryptBuffer(data.data(), data.size());
  EXPECT_EQ(ToHex(data), "54686520717566636b2062726f776e20666f78206a756d70");
}

TEST(CRCipher, TripleDESSixteenByteKeyIsK1K2K1) {
  const TBytes k1k2 = Hex("0123456789abcdef fedcba9876543210");
  const TBytes k1k2k1 = Hex("0123456789abcdef fedcba9876543210 0123456789abcdef");
  TCipher_3DES a, b;
  a.SetKey(k1k2);
  b.SetKey(k1k2k1);
  TBytes x = Hex("0011223344556677 8899aabbccddeeff"), y = x;
  a.Encrypt(x.data(), x.data(), x.size());
  b.Encrypt(y.data(), y.data(), y.size());
  EXPECT_EQ(x, y);
  EXPECT_EQ(a.KeySize, 16);
}

TEST(CRCipher, Cast128RoundsFollowTheKeyLength) {
  TCipher_Cast128 cast;
  cast.SetKey(Hex("01234567123456782345"));
  EXPECT_EQ(cast.Rounds(), 12);
  cast.SetKey(Hex("0123456712345678234567"));
  EXPECT_EQ(cast.Rounds(), 16);
  TCipher_Rijndael aes;
  for (auto [bytes, rounds] : {std::pair{16, 10}, {24, 12}, {32, 14}}) {
    aes.SetKey(TBytes(static_cast<size_t>(bytes), 1));
    EXPECT_EQ(aes.Rounds(), rounds);
  }
}

// RFC 6229: the key stream of RC4 at offsets 0 and 16.
TEST(CRCipher, RC4KeyStreamAndReset) {
  struct {
    const char* key;
    const char* stream;
  } vectors[] = {
      {"0102030405", "b2396305f03dc027ccc3524a0a1118a8 6982944f18fc82d589c403a47a0d0919"},
      {"0102030405060708090a0b0c0d0e0f10",
       "9ac7cc9a609d1ef7b2932899cde41b97 5248c4959014126a6e8a84f11d1a9e1c"},
  };
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.key);
    TCipher_RC4 rc4;
    EXPECT_EQ(rc4.GetBlockSize(), 1);
    EXPECT_EQ(rc4.BlockSize, 32);
    rc4.SetKey(Hex(v.key));
    TBytes stream(32, 0);
    rc4.EncryptBlock(stream.data(), 0, 0);  // Count 0: a whole 32-byte chunk
    EXPECT_EQ(ToHex(stream), ToHex(Hex(v.stream)));
    // After Reset the key stream starts again, here in pieces of 5 and 27 bytes.
    rc4.Reset();
    TBytes again(32, 0);
    rc4.EncryptBlock(again.data(), 0, 5);
    rc4.DecryptBlock(again.data() + 5, 0, 27);
    EXPECT_EQ(again, stream);
  }
}

TEST(CRCipher, KeySizesAreChecked) {
  TCipher_Rijndael aes;
  EXPECT_EQ(aes.KeySize, 32);  // the largest legal key until one is set
  try {
    aes.SetKey(TBytes(20, 1));
    FAIL() << "a 20-byte AES key was accepted";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message,
              "Length from Encryption key is invalid. Keysize for TCipher_Rijndael must be "
              "16-32 bytes");
  }
  EXPECT_FALSE(aes.Keyed());
  EXPECT_EQ(aes.KeySize, 32);  // a refused key leaves the size as it was
  struct {
    std::function<std::unique_ptr<TSymmetricAlgorithm>()> make;
    std::vector<size_t> good, bad;
    int32_t defaultKey;
  } table[] = {
      {Make<TCipher_Blowfish>(), {4, 5, 16, 56}, {3, 57}, 56},
      {Make<TCipher_1DES>(), {8}, {7, 9, 16}, 8},
      {Make<TCipher_3DES>(), {16, 24}, {8, 20, 32}, 24},
      {Make<TCipher_Cast128>(), {5, 10, 16}, {4, 17}, 16},
      {Make<TCipher_RC4>(), {5, 32, 256}, {4, 257}, 256},
      {Make<TCipher_Rijndael>(), {16, 24, 32}, {8, 20, 33}, 32},
  };
  for (auto& row : table) {
    auto cipher = row.make();
    SCOPED_TRACE(cipher->ClassName());
    EXPECT_EQ(cipher->KeySize, row.defaultKey);
    for (size_t n : row.good) EXPECT_NO_THROW(cipher->SetKey(TBytes(n, 0x5A))) << n;
    for (size_t n : row.bad) EXPECT_THROW(cipher->SetKey(TBytes(n, 0x5A)), Exception) << n;
    EXPECT_FALSE(cipher->Keyed());
    uint8_t block[32] = {};
    try {
      cipher->Encrypt(block, block, 8);
      FAIL() << "an unkeyed cipher enciphered";
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message, std::string(cipher->ClassName()) + " is not initialized. Set Key first");
    }
  }
}

}  // namespace
}  // namespace travo

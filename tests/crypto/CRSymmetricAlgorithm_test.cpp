// The modes: NIST SP 800-38A's vectors and those of McGrew and Viega's GCM paper, the CBC tail
// rule, chains that continue across calls, and libcrypto's own CBC and GCM as a second engine.
#include "crypto/CRSymmetricAlgorithm.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <random>
#include <string>

#include "crypto/CRCipher.h"
#include "crypto/CRCryptoUtils.h"
#include "platform/Exceptions.h"
#include "tests/crypto/CryptoTestUtil.h"

namespace travo {
namespace {

using testing::Hex;
using testing::ToHex;

// SP 800-38A, appendix F: the four plaintext blocks shared by every example.
const char* const kPlain38A =
    "6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710";
const char* const kKey128 = "2b7e151628aed2a6abf7158809cf4f3c";

struct ModeVector {
  const char* source;
  TCipherMode mode;
  const char* key;
  const char* iv;
  const char* cipher;
};

const ModeVector kModeVectors[] = {
    {"F.1.1 ECB-AES128", bmECB, kKey128, "",
     "3ad77bb40d7a3660a89ecaf32466ef97 f5d3d58503b9699de785895a96fdbaaf"
     "43b1cd7f598ece23881b00e3ed030688 7b0c785e27e8ad3f8223207104725dd4"},
    {"F.2.1 CBC-AES128", bmCBC, kKey128, "000102030405060708090a0b0c0d0e0f",
     "7649abac8119b246cee98e9b12e9197d 5086cb9b507219ee95db113a917678b2"
     "73bed6b8e3c1743b7116e69e22229516 3ff1caa1681fac09120eca307586e1a7"},
    {"F.2.5 CBC-AES256", bmCBC, "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
     "000102030405060708090a0b0c0d0e0f",
     "f58c4c04d6e5f1ba779eabfb5f7bfbd6 9cfc4e967edb808d679f777bc6702c7d"
     "39f23369a9d9bacfa530e26304231461 b2eb05e2c39be9fcda6c19078c6a9d1b"},
    // The counter f0f1...feff: its increments never reach byte 0, so the mode's rule and the
    // standard's agree here.
    {"F.5.1 CTR-AES128", bmCTR, kKey128, "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
     "874d6191b620e3261bef6864990db6ce 9806f66b7970fdff8617187bb9fffdff"
     "5ae4df3edbd5d35e5b4f09020db03eab 1e031dda2fbe03d1792170a0f3009cee"},
};

TEST(CRSymmetricAlgorithm, SP800_38AVectors) {
  for (const ModeVector& v : kModeVectors) {
    SCOPED_TRACE(v.source);
    TCipher_Rijndael aes;
    aes.SetMode(v.mode);
    aes.SetKey(Hex(v.key));
    if (*v.iv) aes.SetIV(Hex(v.iv));
    TBytes data = Hex(kPlain38A);
    aes.EncryptBuffer(data.data(), data.size());
    EXPECT_EQ(ToHex(data), ToHex(Hex(v.cipher)));
    // Deciphering from the same IV, in two calls: the chain (or counter) continues.
    aes.SetKey(Hex(v.key));
    if (*v.iv) aes.SetIV(Hex(v.iv));
    aes.DecryptBuffer(data.data(), 16);
    aes.DecryptBuffer(data.data() + 16, 48);
    EXPECT_EQ(ToHex(data), ToHex(Hex(kPlain38A)));
  }
}

// Test cases 1-4 (AES-128) of McGrew and Viega's paper that defines GCM.
TEST(CRSymmetricAlgorithm, GCMVectors) {
  struct {
    const char* name;
    const char* key;
    const char* iv;
    const char* plain;
    const char* aad;
    const char* cipher;
    const char* tag;
  } cases[] = {
      {"1", "00000000000000000000000000000000", "000000000000000000000000", "", "", "",
       "58e2fccefa7e3061367f1d57a4e7455a"},
      {"2", "00000000000000000000000000000000", "000000000000000000000000",
       "00000000000000000000000000000000", "", "0388dace60b6a392f328c2b971b2fe78",
       "ab6e47d42cec13bdf53a67b21257bddf"},
      {"3", "feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
       "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255",
       "",
       "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
       "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091473f5985",
       "4d5c2af327cd64a62cf35abd2ba6fab4"},
      {"4", "feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
       "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39",
       "feedfacedeadbeeffeedfacedeadbeefabaddad2",
       "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
       "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091",
       "5bc94fbc3221a5db94fae95ae7121a47"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TCipher_Rijndael aes;
    aes.SetMode(bmGCM);
    aes.SetKey(Hex(c.key));
    aes.SetIV(Hex(c.iv));
    aes.SetAAD(Hex(c.aad));
    TBytes data = Hex(c.plain);
    aes.EncryptBuffer(data.data(), data.size());
    EXPECT_EQ(ToHex(data), c.cipher);
    EXPECT_EQ(ToHex(aes.GetTag()), c.tag);
    aes.SetIV(Hex(c.iv));
    aes.SetTag(Hex(c.tag));
    aes.DecryptBuffer(data.data(), data.size());
    EXPECT_EQ(ToHex(data), c.plain);
  }
}

// libcrypto's AES-GCM as the second engine, for IVs of every length (J0 through GHASH), data
// that ends in a partial block, and associated data.
TEST(CRSymmetricAlgorithm, GCMAgreesWithLibcrypto) {
  std::mt19937 rng(7);
  auto random = [&](size_t n) {
    TBytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
  };
  const EVP_CIPHER* gcm = FetchCipher("AES-128-GCM");
  for (size_t ivLength : {1u, 8u, 12u, 13u, 16u}) {
    for (size_t length : {0u, 1u, 15u, 16u, 17u, 100u}) {
      SCOPED_TRACE(std::to_string(ivLength) + "/" + std::to_string(length));
      const TBytes key = random(16), iv = random(ivLength), aad = random(length % 7 * 3);
      const TBytes plain = random(length);
      TCipher_Rijndael aes;
      aes.SetMode(bmGCM);
      aes.SetKey(key);
      aes.SetIV(iv);
      aes.SetAAD(aad);
      TBytes ours = plain;
      aes.EncryptBuffer(ours.data(), ours.size());

      EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
      ASSERT_EQ(EVP_EncryptInit_ex2(ctx, gcm, nullptr, nullptr, nullptr), 1);
      ASSERT_EQ(
          EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(ivLength), nullptr), 1);
      ASSERT_EQ(EVP_EncryptInit_ex2(ctx, nullptr, key.data(), iv.data(), nullptr), 1);
      int n = 0;
      if (!aad.empty())
        EVP_EncryptUpdate(ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size()));
      TBytes theirs(length + 16);
      int out = 0;
      EVP_EncryptUpdate(ctx, theirs.data(), &out, plain.data(), static_cast<int>(length));
      EVP_EncryptFinal_ex(ctx, theirs.data() + out, &n);
      TBytes tag(16);
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag.data());
      EVP_CIPHER_CTX_free(ctx);
      theirs.resize(length);
      EXPECT_EQ(ToHex(ours), ToHex(theirs));
      EXPECT_EQ(ToHex(aes.GetTag()), ToHex(tag));
    }
  }
}

TEST(CRSymmetricAlgorithm, GCMRefusesDamageAndReusedCounters) {
  TCipher_Rijndael aes;
  aes.SetMode(bmGCM);
  aes.SetKey(TBytes(16, 3));
  aes.SetIV(TBytes(12, 9));
  TBytes data = testing::Bytes("a message of some length");
  aes.EncryptBuffer(data.data(), data.size());
  const TBytes sealed = data;
  const TBytes tag = aes.GetTag();
  // A second message under the same IV would reuse the key stream.
  TBytes more(8, 0);
  EXPECT_THROW(aes.EncryptBuffer(more.data(), more.size()), Exception);
  // A damaged ciphertext: refused, and no plain text reaches the buffer.
  data[3] ^= 1;
  aes.SetIV(TBytes(12, 9));
  aes.SetTag(tag);
  try {
    aes.DecryptBuffer(data.data(), data.size());
    FAIL() << "a damaged GCM message was accepted";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message, "Encrypted data is corrupt");
  }
  data[3] ^= 1;
  EXPECT_EQ(data, sealed);
  // A short tag is no tag.
  aes.SetTag(TBytes(tag.begin(), tag.begin() + 12));
  EXPECT_THROW(aes.DecryptBuffer(data.data(), data.size()), Exception);
  EXPECT_EQ(data, sealed);

  TCipher_Blowfish blowfish;
  try {
    blowfish.SetMode(bmGCM);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message, "GCM supports only symmetric block ciphers whose block size is 128 bits");
  }
  EXPECT_EQ(blowfish.GetMode(), bmCBC);
}

// E(block) of one block through the cipher's ECB mode, to check chaining by hand.
TBytes EncipherBlock(TSymmetricAlgorithm& cipher, const TBytes& key, TBytes block) {
  cipher.SetMode(bmECB);
  cipher.SetKey(key);
  cipher.EncryptBuffer(block.data(), block.size());
  cipher.SetMode(bmCBC);
  return block;
}

TEST(CRSymmetricAlgorithm, CBCTailDecipheresAndFollowsTheRule) {
  const TBytes key = Hex("0123456789abcdef0123456789abcdef");
  const TBytes iv = Hex("1122334455667788");
  const TBytes plain = testing::Bytes("thirteen byte");
  ASSERT_EQ(plain.size(), 13u);
  TCipher_Blowfish bf;
  bf.SetKey(key);
  bf.SetIV(iv);
  TBytes data = plain;
  bf.EncryptBuffer(data.data(), data.size());
  // The first block is plain CBC; the tail is XORed with E(the last ciphertext block).
  TBytes first(plain.begin(), plain.begin() + 8);
  for (size_t i = 0; i < 8; ++i) first[i] ^= iv[i];
  const TBytes c1 = EncipherBlock(bf, key, first);
  EXPECT_EQ(ToHex(data.data(), 8), ToHex(c1));
  const TBytes stream = EncipherBlock(bf, key, c1);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(data[8 + i], plain[8 + i] ^ stream[i]) << i;
  // Deciphered from the same IV it reads back.
  bf.SetKey(key);
  bf.SetIV(iv);
  bf.DecryptBuffer(data.data(), data.size());
  EXPECT_EQ(data, plain);
  // A run shorter than one block: the tail rule alone.
  TBytes tiny = testing::Bytes("abc");
  bf.SetIV(iv);
  bf.EncryptBuffer(tiny.data(), tiny.size());
  bf.SetIV(iv);
  bf.DecryptBuffer(tiny.data(), tiny.size());
  EXPECT_EQ(tiny, testing::Bytes("abc"));
}

TEST(CRSymmetricAlgorithm, ChainsContinueAcrossCallsUntilReset) {
  TCipher_Cast128 cast;
  cast.SetKey(TBytes(16, 0x42));
  cast.SetIV(Hex("0001020304050607"));
  TBytes whole(16, 0x61), parts = whole;
  cast.Encrypt(whole.data(), whole.data(), 16);
  cast.Reset();
  cast.Encrypt(parts.data(), parts.data(), 8);
  cast.Encrypt(parts.data() + 8, parts.data() + 8, 8);
  EXPECT_EQ(whole, parts);
  cast.Reset();
  TBytes again(16, 0x61);
  cast.EncryptAndReset(again.data(), again.size());
  EXPECT_EQ(again, whole);
  TBytes third(16, 0x61);
  cast.EncryptAndReset(third.data(), third.size());
  EXPECT_EQ(third, whole);  // every call from the same IV
  // Source and destination apart, with offsets.
  TBytes source(20, 0x61), dest(20, 0);
  cast.Encrypt(source.data(), 2, 16, dest.data(), 4);
  cast.Reset();
  EXPECT_EQ(ToHex(dest.data() + 4, 16), ToHex(whole));
  cast.Decrypt(dest.data(), 4, 16, source.data(), 0);
  EXPECT_EQ(TBytes(source.begin(), source.begin() + 16), TBytes(16, 0x61));
}

TEST(CRSymmetricAlgorithm, IVRegisterRules) {
  TCipher_Rijndael aes;
  aes.SetKey(TBytes(16, 1));
  EXPECT_EQ(ToHex(aes.IV(), 16), std::string(32, '0'));  // a fresh key: zero IV and feedback
  aes.SetIV(Hex("ffffffffffffffffffffffffffffffff"));
  aes.SetIV(Hex("0102030405060708"));  // 8 bytes change the first 8 only
  EXPECT_EQ(ToHex(aes.IV(), 16), "0102030405060708ffffffffffffffff");
  EXPECT_EQ(ToHex(aes.Feedback(), 16), ToHex(aes.IV(), 16));
  for (size_t bad : {0u, 17u}) {
    try {
      aes.SetIV(TBytes(bad, 1));
      FAIL() << bad;
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message, "Invalid Initialization Vector");
    }
  }
  // nullptr: the IV enciphers itself.
  TBytes before(aes.IV(), aes.IV() + 16);
  aes.InitIV(nullptr);
  TCipher_Rijndael check;
  check.SetMode(bmECB);
  check.SetKey(TBytes(16, 1));
  check.EncryptBuffer(before.data(), 16);
  EXPECT_EQ(ToHex(aes.IV(), 16), ToHex(before));
  aes.ClearIV();
  EXPECT_EQ(ToHex(aes.IV(), 16), std::string(32, '0'));
  // The stream cipher ignores an empty IV.
  TCipher_RC4 rc4;
  rc4.SetKey(TBytes(16, 2));
  EXPECT_NO_THROW(rc4.SetIV(TBytes()));
  EXPECT_THROW(rc4.SetIV(TBytes(33, 1)), Exception);
}

TEST(CRSymmetricAlgorithm, CTRCounterLeavesByteZero) {
  TCipher_Rijndael aes;
  aes.SetMode(bmCTR);
  aes.SetKey(TBytes(16, 7));
  TBytes iv(16, 0xFF);
  iv[0] = 0x00;
  aes.SetIV(iv);
  TBytes data(16, 0);
  aes.EncryptBuffer(data.data(), data.size());
  EXPECT_EQ(ToHex(aes.IV(), 16), std::string(32, '0'));
  // A short final block takes the first bytes of its key stream.
  TBytes a(21, 0x33), b = a;
  aes.SetIV(iv);
  aes.EncryptBuffer(a.data(), a.size());
  aes.SetIV(iv);
  aes.EncryptBuffer(b.data(), 16);
  aes.EncryptBuffer(b.data() + 16, 5);
  EXPECT_EQ(a, b);
}

// ECB enciphers each block on its own; a short final piece of a block cipher could never be
// deciphered, so it is refused before a byte changes. The stream cipher keeps its rule.
TEST(CRSymmetricAlgorithm, ECBRefusesAPartialBlockOfABlockCipher) {
  TCipher_Blowfish bf;
  bf.SetMode(bmECB);
  bf.SetKey(TBytes(16, 9));
  TBytes data(13, 0x55);
  try {
    bf.EncryptBuffer(data.data(), data.size());
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message, "TCipher_Blowfish in ECB mode enciphers whole blocks of 8 bytes only");
  }
  EXPECT_EQ(data, TBytes(13, 0x55));
  EXPECT_THROW(bf.DecryptBuffer(data.data(), data.size()), Exception);

  TCipher_RC4 rc4;
  rc4.SetMode(bmECB);
  rc4.SetKey(TBytes(16, 9));
  TBytes text(45, 0x55);
  rc4.EncryptBuffer(text.data(), text.size());
  rc4.Reset();
  rc4.DecryptBuffer(text.data(), text.size());
  EXPECT_EQ(text, TBytes(45, 0x55));
}

// CBC over whole blocks against libcrypto's own CBC, for every cipher and lengths that cross the
// runs in which deciphering hands blocks to the cipher.
TEST(CRSymmetricAlgorithm, CBCAgreesWithLibcrypto) {
  struct {
    std::unique_ptr<TSymmetricAlgorithm> cipher;
    const char* evpName;
    size_t keyLength;
  } table[] = {
      {std::make_unique<TCipher_Rijndael>(), "AES-256-CBC", 32},
      {std::make_unique<TCipher_Blowfish>(), "BF-CBC", 32},
      {std::make_unique<TCipher_3DES>(), "DES-EDE3-CBC", 24},
      {std::make_unique<TCipher_1DES>(), "DES-CBC", 8},
      {std::make_unique<TCipher_Cast128>(), "CAST5-CBC", 16},
  };
  std::mt19937 rng(11);
  for (auto& row : table) {
    SCOPED_TRACE(row.evpName);
    const size_t b = static_cast<size_t>(row.cipher->BlockSize);
    for (size_t blocks : {1u, 2u, 511u, 512u, 513u, 1500u}) {
      TBytes key(row.keyLength), iv(b), plain(blocks * b);
      for (auto* v : {&key, &iv, &plain})
        for (auto& x : *v) x = static_cast<uint8_t>(rng());
      TBytes ours = plain;
      row.cipher->SetKey(key);
      row.cipher->SetIV(iv);
      row.cipher->EncryptBuffer(ours.data(), ours.size());

      EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
      ASSERT_EQ(EVP_EncryptInit_ex2(ctx, FetchCipher(row.evpName), nullptr, nullptr, nullptr), 1);
      EVP_CIPHER_CTX_set_key_length(ctx, static_cast<int>(key.size()));
      EVP_CIPHER_CTX_set_padding(ctx, 0);
      ASSERT_EQ(EVP_EncryptInit_ex2(ctx, nullptr, key.data(), iv.data(), nullptr), 1);
      TBytes theirs(plain.size());
      int n = 0;
      EVP_EncryptUpdate(ctx, theirs.data(), &n, plain.data(), static_cast<int>(plain.size()));
      EVP_CIPHER_CTX_free(ctx);
      EXPECT_EQ(ours, theirs) << blocks;

      row.cipher->SetIV(iv);
      row.cipher->DecryptBuffer(ours.data(), ours.size());
      EXPECT_EQ(ours, plain) << blocks;
    }
  }
}

TEST(CRSymmetricAlgorithm, GeneratedKeysAndIVsComeFromTheSystem) {
  TCipher_Blowfish a, b;
  a.GenerateKey();
  a.GenerateIV();
  b.GenerateKey();
  b.GenerateIV();
  EXPECT_TRUE(a.Keyed());
  EXPECT_EQ(a.KeySize, 56);
  EXPECT_NE(ToHex(a.IV(), 8), ToHex(b.IV(), 8));
  TBytes x(8, 0), y(8, 0);
  a.EncryptBuffer(x.data(), 8);
  b.EncryptBuffer(y.data(), 8);
  EXPECT_NE(x, y);
}

}  // namespace
}  // namespace travo

// Digests against RFC 1320, RFC 1321 and FIPS 180-4's examples, fed whole and in pieces.
#include "crypto/CRHash.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "platform/Exceptions.h"
#include "tests/crypto/CryptoTestUtil.h"

namespace travo {
namespace {

using testing::Bytes;
using testing::ToHex;

// A name outside the first four yields SHA-512 instead of an error, so a misspelt name in a table
// shows up as a digest mismatch, not as a failed lookup.
std::unique_ptr<THashAlgorithm> MakeHash(const std::string& name) {
  if (name == "MD4") return std::make_unique<THash_MD4>();
  if (name == "MD5") return std::make_unique<THash_MD5>();
  if (name == "SHA-1") return std::make_unique<THash_SHA1>();
  if (name == "SHA-256") return std::make_unique<THash_SHA2_256>();
  return std::make_unique<THash_SHA2_512>();
}

// 56 bytes, one more than fits in a 64-byte block beside the 0x80 marker and the 8-byte length, so
// SHA-1 and SHA-256 must pad into a second block.
const std::string k448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
// 112 bytes, the same step for SHA-512: its blocks hold 128 bytes and its length field takes 16,
// so 111 is the longest message that pads within one block.
const std::string k896 =
    "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopq"
    "rs"
    "mnopqrstnopqrstu";

// The digest is lower-case hex because it is compared as text with what ToHex returns.
struct DigestVector {
  const char* hash;
  std::string message;
  const char* digest;
};

// The table copies k448 and k896 during start-up. Globals of one file are initialised in order of
// definition, so both strings must stay above it.
const DigestVector kVectors[] = {
    // RFC 1320, appendix A.5.
    {"MD4", "", "31d6cfe0d16ae931b73c59d7e0c089c0"},
    {"MD4", "a", "bde52cb31de33e46245e05fbdbd6fb24"},
    {"MD4", "abc", "a448017aaf21d8525fc10ae87aa6729d"},
    {"MD4", "message digest", "d9130a8164549fe818874806e1c7014b"},
    {"MD4", "abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"},
    // RFC 1321, appendix A.5.
    {"MD5", "", "d41d8cd98f00b204e9800998ecf8427e"},
    {"MD5", "a", "0cc175b9c0f1b6a831c399e269772661"},
    {"MD5", "abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"MD5", "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"MD5", "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"MD5", "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
    // FIPS 180-4's examples (the NIST example files): "abc", the 448-bit and 896-bit messages.
    {"SHA-1", "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {"SHA-1", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"SHA-1", k448, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {"SHA-1", std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    {"SHA-256", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"SHA-256", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"SHA-256", k448, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"SHA-256", std::string(1000000, 'a'),
     "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    {"SHA-512", "",
     "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
     "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
    {"SHA-512", "abc",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
     "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
    {"SHA-512", k896,
     "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018"
     "501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545e96e55b874be909"},
    {"SHA-512", std::string(1000000, 'a'),
     "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973eb"
     "de0ff244877ea60a4cb0432ce577c31beb009c5c2c49aa2e4eadb217ad8cc09b"},
};

TEST(CRHash, PublishedDigests) {
  for (const DigestVector& v : kVectors) {
    SCOPED_TRACE(std::string(v.hash) + " of " + std::to_string(v.message.size()) + " bytes");
    auto hash = MakeHash(v.hash);
    const TBytes message = Bytes(v.message);
    EXPECT_EQ(ToHex(hash->ComputeHash(message)), v.digest);
    // ComputeHash starts again by itself.
    EXPECT_EQ(ToHex(hash->ComputeHash(message)), v.digest);
    // GetHashSize counts bytes and the digest has two hex digits for each: 20 against 40 for
    // SHA-1.
    EXPECT_EQ(hash->GetHashSize() * 2, static_cast<int32_t>(std::string(v.digest).size()));
    // Fed in pieces of 1, 63, 64 and 65 bytes through TransformBlock.
    hash->Initialize();
    size_t at = 0;
    // With 64-byte blocks, the 1 leaves a byte pending, the 63 completes that block, the 64 is
    // exactly one block and the 65 runs one byte into the next. A round takes 193 bytes, so the
    // next starts one byte further into a block. An 80-byte message goes in as 1, 63 and 16; an
    // empty one skips the loop.
    for (size_t piece = 0; at < message.size(); piece = (piece + 1) % 4) {
      const size_t n = std::min<size_t>(message.size() - at, piece == 0   ? 1
                                                             : piece == 1 ? 63
                                                             : piece == 2 ? 64
                                                                          : 65);
      // A null output asks for no copy; the return value is still the number of bytes taken.
      EXPECT_EQ(hash->TransformBlock(message.data(), at, static_cast<int32_t>(n), nullptr, 0),
                static_cast<int32_t>(n));
      EXPECT_TRUE(hash->FInProgress);
      at += n;
    }
    // All data is already in, so the final call only pads and leaves the digest in Hash.
    hash->TransformFinalBlock(message.data(), 0, 0);
    EXPECT_FALSE(hash->FInProgress);
    EXPECT_EQ(ToHex(hash->Hash), v.digest);
  }
}

// Lengths next to the padding boundary (an extra block for the length field) agree between one
// call and byte-by-byte feeding, and with TransformBlock's copy to an output.
TEST(CRHash, PaddingBoundaries) {
  for (const char* name : {"MD4", "MD5", "SHA-1", "SHA-256", "SHA-512"}) {
    auto one = MakeHash(name), bytewise = MakeHash(name);
    // 55/56 and 111/112 straddle the last length that pads within one block, for 64-byte and
    // 128-byte blocks; 63/64 and 127/128 straddle the block end itself.
    for (size_t length : {55u, 56u, 63u, 64u, 111u, 112u, 127u, 128u}) {
      const TBytes message(length, 0x5C);
      const TBytes whole = one->ComputeHash(message);
      // Starts as zeros, unlike the 0x5C message, so a byte that TransformBlock fails to copy
      // shows in the comparison.
      TBytes copy(length, 0);
      for (size_t i = 0; i < length; ++i)
        bytewise->TransformBlock(message.data(), i, 1, copy.data(), i);
      bytewise->TransformFinalBlock(nullptr, 0, 0);
      // Readies the object for the next length. Hash is read only afterwards, so the check also
      // requires Initialize to leave the finished digest in place.
      bytewise->Initialize();
      EXPECT_EQ(bytewise->Hash, whole) << name << " " << length;
      EXPECT_EQ(copy, message);
    }
  }
  THash_SHA1 sha;
  sha.HashCore(nullptr, 0, 10);  // nothing for a null buffer or a count below 1
  // A real pointer, so that the negative count alone must stop the second call.
  const uint8_t x = 1;
  sha.HashCore(&x, 0, -1);
  // The digest of the empty message: neither call may have changed the state.
  EXPECT_EQ(ToHex(sha.HashFinal()), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

}  // namespace
}  // namespace travo

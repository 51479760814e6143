/*
 * Passes the digest classes' incremental calls on to the libcrypto context that each object owns:
 * HashCore adds bytes, HashFinal ends the message, and Initialize drops whatever was fed so far.
 */
#include "crypto/CRHash.h"

namespace travo {

namespace {

// The test on count has to come before the cast to size_t, where a negative count would turn into
// a huge length.
void Feed(TEVPDigest& digest, const void* buffer, size_t offset, int64_t count) {
  if (buffer == nullptr || count <= 0) return;
  digest.Update(static_cast<const uint8_t*>(buffer) + offset, static_cast<size_t>(count));
}

}  // namespace

void THash_MD4::HashCore(const void* buffer, size_t offset, int64_t count) {
  Feed(FDigest, buffer, offset, count);
}
TBytes THash_MD4::HashFinal() {
  return FDigest.Final();
}
void THash_MD4::Initialize() {
  FDigest.Init();
}

void THash_SHA2_512::HashCore(const void* buffer, size_t offset, int64_t count) {
  Feed(FDigest, buffer, offset, count);
}
TBytes THash_SHA2_512::HashFinal() {
  return FDigest.Final();
}
void THash_SHA2_512::Initialize() {
  FDigest.Init();
}

}  // namespace travo

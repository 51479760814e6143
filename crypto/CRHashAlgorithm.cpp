/*
 * Runs a digest piece by piece or in one call on top of three operations that a derived class
 * supplies, and wraps a libcrypto context that such a class can use for them. TransformBlock may
 * be repeated before TransformFinalBlock, which stores the digest in Hash; ComputeHash does it all
 * at once.
 */
#include "crypto/CRHashAlgorithm.h"

#include <openssl/evp.h>

#include <cstring>

#include "crypto/CRCryptoUtils.h"
#include "platform/Exceptions.h"

namespace travo {

void THashAlgorithm::HashCore(const void*, size_t, int64_t) {
  RaiseAbstractError();
}
TBytes THashAlgorithm::HashFinal() {
  RaiseAbstractError();
}
void THashAlgorithm::Initialize() {
  RaiseAbstractError();
}

int32_t THashAlgorithm::TransformBlock(const void* input, size_t inputOffset, int32_t inputCount,
                                       void* output, size_t outputOffset) {
  FInProgress = true;
  HashCore(input, inputOffset, inputCount);
  if (output != nullptr && inputCount > 0) {
    const auto* from = static_cast<const uint8_t*>(input) + inputOffset;
    auto* to = static_cast<uint8_t*>(output) + outputOffset;
    // The two ranges may overlap, which memmove allows and memcpy does not.
    if (from != to) std::memmove(to, from, static_cast<size_t>(inputCount));
  }
  return inputCount;
}

void THashAlgorithm::TransformFinalBlock(const void* input, size_t inputOffset,
                                         int32_t inputCount) {
  HashCore(input, inputOffset, inputCount);
  Hash = HashFinal();
  FInProgress = false;
}

// Nothing is reset first, so bytes fed earlier through HashCore or TransformBlock count as the
// start of this message.
TBytes THashAlgorithm::ComputeHash(const void* buffer, size_t offset, size_t count) {
  HashCore(buffer, offset, static_cast<int64_t>(count));
  Hash = HashFinal();
  Initialize();
  return Hash;
}

// Keeps the name's pointer, not a copy, for Init and for error messages, so the string has to
// outlive the object.
TEVPDigest::TEVPDigest(const char* digestName) : FName(digestName), FContext(EVP_MD_CTX_new()) {
  if (FContext == nullptr) RaiseCryptoError("Cannot create a digest context");
  try {
    Init();
  } catch (...) {
    // A constructor that throws never gets its destructor run, so the context is freed here.
    EVP_MD_CTX_free(FContext);
    throw;
  }
}

TEVPDigest::~TEVPDigest() {
  EVP_MD_CTX_free(FContext);
}

void TEVPDigest::Init() {
  if (EVP_DigestInit_ex2(FContext, FetchDigest(FName), nullptr) != 1) RaiseCryptoError(FName);
}

void TEVPDigest::Update(const uint8_t* data, size_t count) {
  if (count > 0 && EVP_DigestUpdate(FContext, data, count) != 1) RaiseCryptoError(FName);
}

TBytes TEVPDigest::Final() {
  TBytes digest(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(FContext, digest.data(), &length) != 1) RaiseCryptoError(FName);
  // The buffer starts at libcrypto's largest digest size and is cut to the length reported, for
  // example 32 bytes for SHA-256.
  digest.resize(length);
  // A finalised context takes no more data until it is initialised again.
  Init();
  return digest;
}

}  // namespace travo

// The base of the hash functions: incremental or one-call digests over byte buffers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/Types.h"

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace travo {

class THashAlgorithm {
 public:
  virtual ~THashAlgorithm() = default;
  THashAlgorithm(const THashAlgorithm&) = delete;
  THashAlgorithm& operator=(const THashAlgorithm&) = delete;

  virtual const char* ClassName() const { return "THashAlgorithm"; }

  // Feeds count bytes from buffer + offset; nothing for a null buffer or count <= 0.
  virtual void HashCore(const void* buffer, size_t offset, int64_t count);
  // Pads, processes the last block(s) and returns the digest.
  virtual TBytes HashFinal();
  // The class's digest size (0 in the base).
  virtual int32_t GetHashSize() const { return 0; }
  // Starts a new message.
  virtual void Initialize();

  // HashCore of the input, copied to output when the two places differ; answers inputCount.
  int32_t TransformBlock(const void* input, size_t inputOffset, int32_t inputCount, void* output,
                         size_t outputOffset);
  // HashCore of the last input, then Hash := HashFinal. The caller initialises the next message.
  void TransformFinalBlock(const void* input, size_t inputOffset, int32_t inputCount);
  // The digest of the whole input; the object is ready for the next message afterwards.
  TBytes ComputeHash(const TBytes& data) { return ComputeHash(data.data(), 0, data.size()); }
  TBytes ComputeHash(const void* buffer, size_t offset, size_t count);

  TBytes Hash;  // the last digest produced
  bool FInProgress = false;

 protected:
  THashAlgorithm() = default;
};

// A libcrypto digest in this library's context; after Final it is ready for a new message.
class TEVPDigest {
 public:
  explicit TEVPDigest(const char* digestName);
  ~TEVPDigest();
  TEVPDigest(const TEVPDigest&) = delete;
  TEVPDigest& operator=(const TEVPDigest&) = delete;

  void Init();
  void Update(const uint8_t* data, size_t count);
  TBytes Final();

 private:
  const char* FName;
  EVP_MD_CTX* FContext;
};

}  // namespace travo

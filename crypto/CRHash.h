// The message digests MD4, MD5, SHA-1, SHA-256 and SHA-512 (libcrypto's, in this library's own
// context; byte counts are 64-bit, so messages of 4 GiB and more hash correctly).
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/CRHashAlgorithm.h"

namespace travo {

// The 64-byte-block family; MD5, SHA-1 and SHA-256 derive from it.
class THash_MD4 : public THashAlgorithm {
 public:
  THash_MD4() : THash_MD4("MD4") {}
  const char* ClassName() const override { return "THash_MD4"; }
  static constexpr int32_t DigestSize = 16;
  int32_t GetHashSize() const override { return DigestSize; }

  void HashCore(const void* buffer, size_t offset, int64_t count) override;
  TBytes HashFinal() override;
  void Initialize() override;

 protected:
  explicit THash_MD4(const char* digestName) : FDigest(digestName) {}

 private:
  TEVPDigest FDigest;
};

class THash_MD5 : public THash_MD4 {
 public:
  THash_MD5() : THash_MD4("MD5") {}
  const char* ClassName() const override { return "THash_MD5"; }
  static constexpr int32_t DigestSize = 16;
  int32_t GetHashSize() const override { return DigestSize; }
};

// The common base of SHA-1 and SHA-256 (big-endian length and digest); never used by itself.
class THash_SHA : public THash_MD4 {
 public:
  const char* ClassName() const override { return "THash_SHA"; }

 protected:
  using THash_MD4::THash_MD4;
};

class THash_SHA1 : public THash_SHA {
 public:
  THash_SHA1() : THash_SHA("SHA1") {}
  const char* ClassName() const override { return "THash_SHA1"; }
  static constexpr int32_t DigestSize = 20;
  int32_t GetHashSize() const override { return DigestSize; }
};

class THash_SHA2_256 : public THash_SHA {
 public:
  THash_SHA2_256() : THash_SHA("SHA256") {}
  const char* ClassName() const override { return "THash_SHA2_256"; }
  static constexpr int32_t DigestSize = 32;
  int32_t GetHashSize() const override { return DigestSize; }
};

// The 128-byte-block SHA-512.
class THash_SHA2_512 : public THashAlgorithm {
 public:
  THash_SHA2_512() : FDigest("SHA512") {}
  const char* ClassName() const override { return "THash_SHA2_512"; }
  static constexpr int32_t DigestSize = 64;
  int32_t GetHashSize() const override { return DigestSize; }

  void HashCore(const void* buffer, size_t offset, int64_t count) override;
  TBytes HashFinal() override;
  void Initialize() override;

 private:
  TEVPDigest FDigest;
};

}  // namespace travo

// The concrete ciphers: Blowfish, AES, DES, Triple DES, CAST-128 and RC4. Each supplies its sizes,
// its key schedule and its single-block transform; the primitives are libcrypto's (in this
// library's own context), the chaining and IV handling the base class's.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/CRSymmetricAlgorithm.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace travo {

// One direction of a raw block transform through libcrypto (ECB, no padding), or a stream
// cipher's key stream. Owns its context; resetting it wipes the expanded key.
class TEVPTransform {
 public:
  TEVPTransform();
  ~TEVPTransform();
  TEVPTransform(const TEVPTransform&) = delete;
  TEVPTransform& operator=(const TEVPTransform&) = delete;

  // Keys the transform: the EVP cipher by name, the key length set before the key (Blowfish,
  // CAST-128 and RC4 take variable lengths).
  void Init(const char* cipherName, const uint8_t* key, size_t keyLength, bool encrypt);
  // count bytes in place.
  void Run(uint8_t* data, size_t count);
  // This transform becomes a copy of source (the keyed state of a stream cipher).
  void CopyFrom(const TEVPTransform& source);
  void Reset();
  bool Ready() const { return FReady; }

 private:
  EVP_CIPHER_CTX* FContext;
  bool FReady = false;
};

// A block cipher whose key schedule is a pair of libcrypto transforms.
class TEVPBlockCipher : public TSymmetricAlgorithm {
 public:
  ~TEVPBlockCipher() override = default;
  void EncryptBlock(uint8_t* buffer, size_t wordOffset, size_t count) override;
  void DecryptBlock(uint8_t* buffer, size_t wordOffset, size_t count) override;
  void Clear() override;

 protected:
  using TSymmetricAlgorithm::TSymmetricAlgorithm;
  void EncryptBlocks(uint8_t* data, size_t blockCount) override;
  void DecryptBlocks(uint8_t* data, size_t blockCount) override;
  // Both directions keyed with the EVP cipher of that name.
  void KeyTransforms(const char* cipherName, const uint8_t* key, size_t keyLength);

  TEVPTransform FEncrypt;
  TEVPTransform FDecrypt;
};

class TCipher_Blowfish : public TEVPBlockCipher {
 public:
  TCipher_Blowfish();
  const char* ClassName() const override { return "TCipher_Blowfish"; }
  static TCipherInfo GetCipherInfo();
  void InitKey(const uint8_t* key, size_t keyLength, const uint8_t* iv) override;
};

class TCipher_Rijndael : public TEVPBlockCipher {
 public:
  TCipher_Rijndael();
  const char* ClassName() const override { return "TCipher_Rijndael"; }
  static TCipherInfo GetCipherInfo();
  void InitKey(const uint8_t* key, size_t keyLength, const uint8_t* iv) override;
  // 10, 12 or 14 for 16-, 24- and 32-byte keys.
  int32_t Rounds() const { return FRounds; }

 private:
  int32_t FRounds = 0;
};

class TCipher_1DES : public TEVPBlockCipher {
 public:
  TCipher_1DES();
  const char* ClassName() const override { return "TCipher_1DES"; }
  static TCipherInfo GetCipherInfo();
  void InitKey(const uint8_t* key, size_t keyLength, const uint8_t* iv) override;

 protected:
  explicit TCipher_1DES(const TCipherInfo& info) : TEVPBlockCipher(info) {}
};

// Enciphers with K1, deciphers with K2, enciphers with K3; a 16-byte key uses K3 = K1.
class TCipher_3DES : public TCipher_1DES {
 public:
  TCipher_3DES();
  const char* ClassName() const override { return "TCipher_3DES"; }
  static TCipherInfo GetCipherInfo();
  void InitKey(const uint8_t* key, size_t keyLength, const uint8_t* iv) override;
};

// RFC 2144: the key zero-padded to 16 bytes; 12 rounds for keys of up to 10 bytes, else 16.
class TCipher_Cast128 : public TEVPBlockCipher {
 public:
  TCipher_Cast128();
  const char* ClassName() const override { return "TCipher_Cast128"; }
  static TCipherInfo GetCipherInfo();
  void InitKey(const uint8_t* key, size_t keyLength, const uint8_t* iv) override;
  int32_t Rounds() const { return FRounds; }

 private:
  int32_t FRounds = 0;
};

// The RC4 stream cipher: its "blocks" are 32-byte chunks of key stream (Count bytes of a short
// piece); GetBlockSize answers 1. Reset starts the key stream again from the keyed state.
class TCipher_RC4 : public TSymmetricAlgorithm {
 public:
  TCipher_RC4();
  const char* ClassName() const override { return "TCipher_RC4"; }
  static TCipherInfo GetCipherInfo();
  void InitKey(const uint8_t* key, size_t keyLength, const uint8_t* iv) override;
  void EncryptBlock(uint8_t* buffer, size_t wordOffset, size_t count) override;
  void DecryptBlock(uint8_t* buffer, size_t wordOffset, size_t count) override;
  void Reset() override;
  void Clear() override;
  int32_t GetBlockSize() const override { return 1; }

 protected:
  void EncryptBlocks(uint8_t* data, size_t blockCount) override;
  void DecryptBlocks(uint8_t* data, size_t blockCount) override;

 private:
  TEVPTransform FStream;
  TEVPTransform FInitial;  // the state right after keying
};

}  // namespace travo

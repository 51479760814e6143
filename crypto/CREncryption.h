// The value encryptor: turns a password into a cipher key and seals single values (field values,
// database pages) with it, or opens them again. A sealed value carries a 16-byte tag, so that a
// reader can tell sealed values from plain ones, an 8-byte random IV, the enciphered value with
// its length and random fill, and optionally the digest of the plain value:
//
//   0   16  the tag (SealedValueTag)
//   16   8  IV: random bytes; the cipher's IV register holds them in its first 8 bytes, zeros after
//   24   4  enciphered: 0xBAADF00D, little-endian
//   28   4  enciphered: n, the plain value's length, little-endian
//   32   n  enciphered: the plain value
//   ..      enciphered: 1 to b random bytes, so that the body d is a multiple of the block size b
//   24+d-h  h bytes of the plain value's digest, not enciphered (with ehTagAndHash only)
//
// The enciphered part is one CBC run, its short last piece (when h is not a multiple of b)
// enciphered by the CBC tail rule. The header-less form (ehNone) enciphers the bytes alone, in
// CBC from a zero IV, keeping their length.
//
// Weaknesses the format fixes and stored values depend on: the key is derived from the password
// by four plain digests (no salt, no iterations); the digest of the plain value is stored in
// clear; IVs have 64 random bits even for 16- and 32-byte blocks; ehNone uses a zero IV for every
// value, and RC4 is keyed afresh (the same key stream) for every value.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "crypto/CRHash.h"
#include "crypto/CRRNG.h"
#include "crypto/CRSymmetricAlgorithm.h"
#include "foundation/MemData.h"
#include "platform/Exceptions.h"
#include "platform/Types.h"
#include "platform/Variant.h"

namespace travo {

class TBlob;

enum TCREncryptionAlgorithm : uint8_t {
  eaTripleDES = 0,
  eaBlowfish = 1,
  eaAES128 = 2,
  eaAES192 = 3,
  eaAES256 = 4,
  eaCast128 = 5,
  eaRC4 = 6
};
enum TCRHashAlgorithm : uint8_t { haSHA1 = 0, haMD5 = 1, haSHA2_256 = 2, haSHA2_512 = 3 };
enum TCREncDataHeader : uint8_t { ehTagAndHash = 0, ehTag = 1, ehNone = 2 };
enum TCRInvalidHashAction : uint8_t { ihFail = 0, ihSkipData = 1, ihIgnoreError = 2 };

// A sealed value whose stored length or marker does not fit its deciphered body.
class EInvalidEncData : public Exception {
  using Exception::Exception;
};
// A sealed value whose stored digest does not match the opened value.
class EInvalidHash : public Exception {
  using Exception::Exception;
};

inline constexpr std::array<uint8_t, 16> SealedValueTag = {
    0xC5, 0x44, 0xE5, 0x29, 0x2C, 0x9C, 0x42, 0xA5, 0xB9, 0x4F, 0xE2, 0x79, 0x12, 0x70, 0x29, 0x01};
inline constexpr uint32_t SealedValueMarker = 0xBAADF00D;

// The process-wide generator of IVs and fill, created once on first use (safe from any thread).
TScRandomLFSR& RandomGenerator();

class TCREncryptor {
 public:
  TCREncryptor();
  virtual ~TCREncryptor();
  TCREncryptor(const TCREncryptor&) = delete;
  TCREncryptor& operator=(const TCREncryptor&) = delete;

  TCREncDataHeader DataHeader = ehTagAndHash;
  TCRHashAlgorithm HashAlgorithm = haSHA1;
  TCRInvalidHashAction InvalidHashAction = ihFail;

  TCREncryptionAlgorithm GetEncryptionAlgorithm() const { return FEncryptionAlgorithm; }
  // A change drops the cipher; the next use creates the new one.
  void SetEncryptionAlgorithm(TCREncryptionAlgorithm value);
  const std::string& GetPassword() const { return FPassword; }
  // A new password derives the key material and keys the cipher at once. An empty password clears
  // the key; sealing or opening then fails until a password is set.
  void SetPassword(const std::string& value);

  // Seals size bytes into dest; size becomes the sealed length (unchanged for ehNone).
  void EncryptData(TBytes& dest, const void* source, uint32_t& size);
  // EncryptData, then the text form of dataType (hex text for dkVarChar, dkWVarChar, dkText,
  // dkWText; the bytes for dkBytes); size becomes the length of that form as the kind counts it.
  void EncryptValue(Variant& value, const void* source, TDataKind dataType, uint32_t& size);
  // Opens a value in place. status 0: opened (the plain value starts at data, size is its
  // length); 1: not a sealed value (left unchanged); 2: dropped for a wrong digest (ihSkipData).
  // dkVarChar and dkWVarChar: data is a zero-terminated text (size is measured); dkBlob: data is
  // the TBlob; other kinds: size bytes at data. Damaged sealed values raise.
  void DecryptValue(void* data, TDataKind dataType, uint32_t& size, uint8_t& status);

  // The scrambling of a persisted password: every byte complemented.
  virtual TBytes EncryptPassword(const TBytes& bytes);
  virtual TBytes DecryptPassword(const TBytes& bytes);

  // The 132 bytes derived from the password (empty without one).
  const TBytes& KeyMaterial() const { return FKeyMaterial; }
  // The cipher in use (nullptr until the first use after a change).
  TSymmetricAlgorithm* Cipher() const { return FCipher.get(); }

 private:
  void DeriveKey();
  void PrepareCipher();
  int32_t DigestLength() const;
  // Opens the sealed bytes at data[0, size) in place (steps after the tag check).
  void OpenSealed(uint8_t* data, uint32_t& size, bool bytesField, uint8_t& status);
  void DecryptBlob(TBlob& blob, uint32_t& size, uint8_t& status);

  TCREncryptionAlgorithm FEncryptionAlgorithm = eaBlowfish;
  std::unique_ptr<TSymmetricAlgorithm> FCipher;
  THash_SHA1 FSHA1;
  THash_MD5 FMD5;
  THash_SHA2_256 FSHA256;
  THash_SHA2_512 FSHA512;
  THashAlgorithm* FHash = &FSHA1;
  std::string FPassword;
  TBytes FKeyMaterial;
  std::array<uint8_t, 64> FWorkBuffer{};
};

// The encryptor's operations as callables bound to one encryptor (which must outlive them).
class TCREncryptorUtils {
 public:
  using TEncryptDataMethod = std::function<void(TBytes&, const void*, uint32_t&)>;
  using TEncryptValueMethod = std::function<void(Variant&, const void*, TDataKind, uint32_t&)>;
  using TDecryptValueMethod = std::function<void(void*, TDataKind, uint32_t&, uint8_t&)>;

  static void GetEncryptDataMethod(TEncryptDataMethod& method, TCREncryptor& encryptor);
  static void GetEncryptValueMethod(TEncryptValueMethod& method, TCREncryptor& encryptor);
  static void GetDecryptValueMethod(TDecryptValueMethod& method, TCREncryptor& encryptor);
};

}  // namespace travo

/*
 * Keys libcrypto's EVP ciphers and runs them in place behind the common symmetric-cipher
 * interface. Each InitKey checks the key size, keys its transforms under an EVP cipher name and
 * then hands the IV to the base class. Block ciphers hold two contexts under the same key, one per
 * direction, so either can run without rekeying. RC4 instead holds a working stream and an
 * untouched copy of its keyed state. Processing data before InitKey, or after Clear, raises an
 * error.
 */
#include "crypto/CRCipher.h"

#include <openssl/evp.h>

#include <climits>
#include <cstring>

#include "crypto/CRCryptoUtils.h"

namespace travo {

// ---------------------------------------------------------------------------------------------
// TEVPTransform

TEVPTransform::TEVPTransform() : FContext(EVP_CIPHER_CTX_new()) {
  if (FContext == nullptr) RaiseCryptoError("Cannot create a cipher context");
}

TEVPTransform::~TEVPTransform() {
  EVP_CIPHER_CTX_free(FContext);
}

void TEVPTransform::Init(const char* cipherName, const uint8_t* key, size_t keyLength,
                         bool encrypt) {
  // Stays false until the last step succeeds, so a failed rekeying leaves the transform unusable
  // rather than half keyed.
  FReady = false;
  const EVP_CIPHER* cipher = FetchCipher(cipherName);
  const int enc = encrypt ? 1 : 0;
  if (EVP_CipherInit_ex2(FContext, cipher, nullptr, nullptr, enc, nullptr) != 1)
    RaiseCryptoError(cipherName);
  // The context starts with the cipher's default length, 16 bytes for Blowfish: a 56-byte key
  // needs the set call, a 16-byte one skips it. This must precede the key, because keying reads as
  // many bytes as the context's length says.
  if (static_cast<size_t>(EVP_CIPHER_CTX_get_key_length(FContext)) != keyLength &&
      EVP_CIPHER_CTX_set_key_length(FContext, static_cast<int>(keyLength)) != 1)
    RaiseCryptoError(cipherName);
  // With padding on, decryption would hold back the last block and Run would see too few bytes
  // produced.
  EVP_CIPHER_CTX_set_padding(FContext, 0);
  if (EVP_CipherInit_ex2(FContext, nullptr, key, nullptr, enc, nullptr) != 1)
    RaiseCryptoError(cipherName);
  FReady = true;
}

void TEVPTransform::Run(uint8_t* data, size_t count) {
  while (count > 0) {
    const int chunk =
        count > static_cast<size_t>(INT_MAX / 2) ? INT_MAX / 2 : static_cast<int>(count);
    int produced = 0;
    // Output must match input in length: 12 bytes given to an 8-byte block cipher yield only 8,
    // which raises.
    if (!FReady || EVP_CipherUpdate(FContext, data, &produced, data, chunk) != 1 ||
        produced != chunk)
      RaiseCryptoError("Cipher operation failed");
    data += chunk;
    count -= static_cast<size_t>(chunk);
  }
}

void TEVPTransform::CopyFrom(const TEVPTransform& source) {
  FReady = false;
  if (EVP_CIPHER_CTX_copy(FContext, source.FContext) != 1)
    RaiseCryptoError("Cannot copy a cipher state");
  FReady = source.FReady;
}

// The context itself stays allocated, so Init can key it again.
void TEVPTransform::Reset() {
  EVP_CIPHER_CTX_reset(FContext);  // wipes the expanded key
  FReady = false;
}

// ---------------------------------------------------------------------------------------------
// TEVPBlockCipher

void TEVPBlockCipher::EncryptBlock(uint8_t* buffer, size_t wordOffset, size_t) {
  if (!FEncrypt.Ready()) RaiseNotInitialized();
  // The offset counts 4-byte words: wordOffset 2 starts at byte 8.
  FEncrypt.Run(buffer + 4 * wordOffset, static_cast<size_t>(BlockSize));
}

void TEVPBlockCipher::DecryptBlock(uint8_t* buffer, size_t wordOffset, size_t) {
  if (!FDecrypt.Ready()) RaiseNotInitialized();
  FDecrypt.Run(buffer + 4 * wordOffset, static_cast<size_t>(BlockSize));
}

void TEVPBlockCipher::EncryptBlocks(uint8_t* data, size_t blockCount) {
  // An empty run returns before the key check, so it succeeds even on an unkeyed cipher.
  if (blockCount == 0) return;
  if (!FEncrypt.Ready()) RaiseNotInitialized();
  FEncrypt.Run(data, blockCount * static_cast<size_t>(BlockSize));
}

void TEVPBlockCipher::DecryptBlocks(uint8_t* data, size_t blockCount) {
  if (blockCount == 0) return;
  if (!FDecrypt.Ready()) RaiseNotInitialized();
  FDecrypt.Run(data, blockCount * static_cast<size_t>(BlockSize));
}

void TEVPBlockCipher::Clear() {
  FEncrypt.Reset();
  FDecrypt.Reset();
  TSymmetricAlgorithm::Clear();
}

void TEVPBlockCipher::KeyTransforms(const char* cipherName, const uint8_t* key, size_t keyLength) {
  FEncrypt.Init(cipherName, key, keyLength, true);
  FDecrypt.Init(cipherName, key, keyLength, false);
}

// ---------------------------------------------------------------------------------------------
// The ciphers

TCipher_Blowfish::TCipher_Blowfish() : TEVPBlockCipher(GetCipherInfo()) {}

TCipherInfo TCipher_Blowfish::GetCipherInfo() {
  return {8, 4168, {448, 32, 8}};
}

void TCipher_Blowfish::InitKey(const uint8_t* key, size_t keyLength, const uint8_t* iv) {
  CheckKeySize(keyLength);
  KeyTransforms("BF-ECB", key, keyLength);
  InitIV(iv);
}

TCipher_Rijndael::TCipher_Rijndael() : TEVPBlockCipher(GetCipherInfo()) {}

TCipherInfo TCipher_Rijndael::GetCipherInfo() {
  return {16, 480, {256, 128, 64}};
}

void TCipher_Rijndael::InitKey(const uint8_t* key, size_t keyLength, const uint8_t* iv) {
  CheckKeySize(keyLength);
  // A 24-byte key is not above 24 but is above 16, giving 12 rounds and AES-192. Init still
  // requires the exact length of the chosen cipher.
  FRounds = keyLength > 24 ? 14 : keyLength > 16 ? 12 : 10;
  KeyTransforms(FRounds == 14   ? "AES-256-ECB"
                : FRounds == 12 ? "AES-192-ECB"
                                : "AES-128-ECB",
                key, keyLength);
  InitIV(iv);
}

TCipher_1DES::TCipher_1DES() : TEVPBlockCipher(GetCipherInfo()) {}

TCipherInfo TCipher_1DES::GetCipherInfo() {
  return {8, 256, {64, 64, 0}};
}

void TCipher_1DES::InitKey(const uint8_t* key, size_t keyLength, const uint8_t* iv) {
  CheckKeySize(keyLength);
  KeyTransforms("DES-ECB", key, keyLength);
  InitIV(iv);
}

// Hands its own sizes to the parent's protected constructor, replacing those of single DES.
TCipher_3DES::TCipher_3DES() : TCipher_1DES(GetCipherInfo()) {}

TCipherInfo TCipher_3DES::GetCipherInfo() {
  return {8, 768, {192, 128, 64}};
}

void TCipher_3DES::InitKey(const uint8_t* key, size_t keyLength, const uint8_t* iv) {
  CheckKeySize(keyLength);
  // Always expanded to 24 bytes: a 16-byte key supplies bytes 0-15, then its bytes 0-7 again. The
  // first copy reads 16 bytes whatever keyLength says.
  uint8_t keys[24];
  std::memcpy(keys, key, 16);
  std::memcpy(keys + 16, keyLength == 24 ? key + 16 : key, 8);  // K3 = K1 for a 16-byte key
  KeyTransforms("DES-EDE3-ECB", keys, sizeof keys);
  // The contexts now hold their own key schedules, so the stack copy can be wiped.
  SecureZero(keys, sizeof keys);
  InitIV(iv);
}

TCipher_Cast128::TCipher_Cast128() : TEVPBlockCipher(GetCipherInfo()) {}

TCipherInfo TCipher_Cast128::GetCipherInfo() {
  return {8, 128, {128, 40, 8}};
}

void TCipher_Cast128::InitKey(const uint8_t* key, size_t keyLength, const uint8_t* iv) {
  CheckKeySize(keyLength);
  // libcrypto pads the key with zeros to 16 bytes and runs 12 rounds up to 80 key bits itself.
  FRounds = keyLength <= 10 ? 12 : 16;
  // FRounds is not passed on; libcrypto works from the key length alone.
  KeyTransforms("CAST5-ECB", key, keyLength);
  InitIV(iv);
}

TCipher_RC4::TCipher_RC4() : TSymmetricAlgorithm(GetCipherInfo()) {}

TCipherInfo TCipher_RC4::GetCipherInfo() {
  return {32, 512, {2048, 40, 8}};
}

void TCipher_RC4::InitKey(const uint8_t* key, size_t keyLength, const uint8_t* iv) {
  CheckKeySize(keyLength);
  FInitial.Init("RC4", key, keyLength, true);
  // Only FStream advances with data; FInitial stays at the start of the key stream for Reset.
  FStream.CopyFrom(FInitial);
  InitIV(iv);
}

void TCipher_RC4::EncryptBlock(uint8_t* buffer, size_t wordOffset, size_t count) {
  if (!FStream.Ready()) RaiseNotInitialized();
  // A count of 0 means a whole chunk of BlockSize bytes.
  FStream.Run(buffer + 4 * wordOffset, count == 0 ? static_cast<size_t>(BlockSize) : count);
}

void TCipher_RC4::DecryptBlock(uint8_t* buffer, size_t wordOffset, size_t count) {
  // XOR with the key stream undoes itself, so both directions share one operation and one stream
  // position. Decrypting what was just encrypted needs a Reset in between.
  EncryptBlock(buffer, wordOffset, count);
}

void TCipher_RC4::EncryptBlocks(uint8_t* data, size_t blockCount) {
  if (blockCount == 0) return;
  if (!FStream.Ready()) RaiseNotInitialized();
  FStream.Run(data, blockCount * static_cast<size_t>(BlockSize));
}

void TCipher_RC4::DecryptBlocks(uint8_t* data, size_t blockCount) {
  EncryptBlocks(data, blockCount);
}

void TCipher_RC4::Reset() {
  TSymmetricAlgorithm::Reset();
  // Before InitKey there is no keyed state to copy, so only the base class is reset.
  if (FInitial.Ready()) FStream.CopyFrom(FInitial);
}

void TCipher_RC4::Clear() {
  FStream.Reset();
  // Were FInitial kept, a later Reset would bring the cleared key back into use.
  FInitial.Reset();
  TSymmetricAlgorithm::Clear();
}

}  // namespace travo

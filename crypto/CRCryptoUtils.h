// Bit and buffer routines shared by the ciphers, the hash functions and the random generator, plus
// the three services they take from outside: libcrypto's primitives in a library context of our
// own, the operating system's random source, and a comparison that takes the same time whatever
// the bytes.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

// libcrypto's handles, declared here so that headers need not include OpenSSL's.
typedef struct ossl_lib_ctx_st OSSL_LIB_CTX;
typedef struct evp_cipher_st EVP_CIPHER;
typedef struct evp_md_st EVP_MD;

namespace travo {

inline uint32_t RotateLeft32(uint32_t value, uint32_t shift) {
  return std::rotl(value, static_cast<int>(shift & 31));
}

// The 4 low bits in reversed order (bit 0 becomes bit 3): the index of a GHASH table entry.
uint8_t ReverseNibble(uint8_t value);

inline uint32_t ByteSwap32(uint32_t value) {
  return __builtin_bswap32(value);
}
inline uint64_t ByteSwap64(uint64_t value) {
  return __builtin_bswap64(value);
}

// ByteSwap32 (ByteSwap64) of count words from source to dest; the two may be the same place.
// Buffers are bytes, read and written with memcpy, so no alignment is needed.
void ByteSwap32Array(const void* source, void* dest, size_t count);
void ByteSwap64Array(const void* source, void* dest, size_t count);

// dest from 32-bit word destWordIndex on ^= the first count bytes of source; nothing when dest is
// null.
void XorBuffers(void* dest, size_t destWordIndex, const void* source, size_t count);

// The mixer: for each byte b in order, state := (state xor b) * 134775813 + 1 (32-bit), and b :=
// state >> 24. Returns the final state; a null buffer changes nothing.
uint32_t MixBytes(uint32_t state, void* buffer, size_t count);

// 0 when the count bytes are equal, else b[i] - a[i] (unsigned bytes) at the first difference.
// Stops at the first difference: not for secrets (see ConstantTimeEqual).
int CompareBytes(const void* a, const void* b, size_t count);

// Equal bytes, in a time that depends on count only: for digests and tags an attacker may probe.
bool ConstantTimeEqual(const void* a, const void* b, size_t count);

// Stores value big-endian at buffer + offset.
void WriteUInt32BE(uint32_t value, void* buffer, size_t offset);

// Fills count bytes from the operating system's random source (getrandom); raises EOSError when
// the source fails.
void OSRandomBytes(void* buffer, size_t count);

// Overwrites count bytes with zeros in a way the compiler does not drop (key material).
void SecureZero(void* buffer, size_t count);

// libcrypto's library context of this library, created on first use with the default provider
// and the legacy one (Blowfish, CAST-128, DES, RC4, MD4). OpenSSL's own default context, which the
// host process shares, is never touched. Raises when the context or the default provider cannot be
// loaded; without the legacy provider only fetching one of its algorithms raises.
OSSL_LIB_CTX* CryptoLibraryContext();

// A cipher (EVP name, e.g. "AES-128-ECB") or digest ("SHA256") fetched once from that context and
// kept for the process; raises naming the algorithm when the providers lack it.
const EVP_CIPHER* FetchCipher(const char* name);
const EVP_MD* FetchDigest(const char* name);

// Raises the general exception with "<what>: <libcrypto's last error>" (and clears its queue).
[[noreturn]] void RaiseCryptoError(const char* what);

}  // namespace travo

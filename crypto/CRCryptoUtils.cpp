/*
 * Supplies stateless byte-buffer routines, wrappers for random bytes and wiping, and the single
 * gateway to libcrypto's ciphers and digests. The Fetch functions and CryptoLibraryContext go
 * through Library(), which builds one TCryptoLibrary on first use and shares it for the rest of
 * the process. A fetch checks the context, takes the lock, looks in a map by name and asks
 * libcrypto only on a miss. Load failures are kept as text and raised when somebody needs the
 * missing part.
 */
#include "crypto/CRCryptoUtils.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>

#include "platform/Endian.h"
#include "platform/Exceptions.h"

namespace travo {

uint8_t ReverseNibble(uint8_t value) {
  // Entry i is i with its four bits mirrored: 3 (0011) gives 12 (1100). The mask below discards
  // the high nibble, which keeps the index within the table.
  static constexpr uint8_t kReversed[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
  return kReversed[value & 15];
}

void ByteSwap32Array(const void* source, void* dest, size_t count) {
  const auto* s = static_cast<const uint8_t*>(source);
  auto* d = static_cast<uint8_t*>(dest);
  // Loading in one byte order and storing in the other reverses the bytes on any host: 01 02 03 04
  // becomes 04 03 02 01. Each word is read whole before it is written, so source may equal dest,
  // but buffers that overlap by part of a word would corrupt later words.
  for (size_t i = 0; i < count; ++i) StoreBE32(d + 4 * i, LoadLE32(s + 4 * i));
}

void ByteSwap64Array(const void* source, void* dest, size_t count) {
  const auto* s = static_cast<const uint8_t*>(source);
  auto* d = static_cast<uint8_t*>(dest);
  for (size_t i = 0; i < count; ++i) StoreBE64(d + 8 * i, LoadLE64(s + 8 * i));
}

void XorBuffers(void* dest, size_t destWordIndex, const void* source, size_t count) {
  if (dest == nullptr) return;
  // The index counts 4-byte words while count is in bytes: index 3 starts at byte 12.
  auto* d = static_cast<uint8_t*>(dest) + 4 * destWordIndex;
  const auto* s = static_cast<const uint8_t*>(source);
  size_t i = 0;
  // Widths shrink from 8 to 4 to 1, so 15 bytes go as 8 + 4 + 3. XOR carries nothing between
  // bytes, so neither width nor host byte order affects the result.
  for (; i + 8 <= count; i += 8) {
    uint64_t a, b;
    std::memcpy(&a, d + i, 8);
    std::memcpy(&b, s + i, 8);
    a ^= b;
    std::memcpy(d + i, &a, 8);
  }
  for (; i + 4 <= count; i += 4) {
    uint32_t a, b;
    std::memcpy(&a, d + i, 4);
    std::memcpy(&b, s + i, 4);
    a ^= b;
    std::memcpy(d + i, &a, 4);
  }
  for (; i < count; ++i) d[i] ^= s[i];
}

uint32_t MixBytes(uint32_t state, void* buffer, size_t count) {
  if (buffer == nullptr) return state;
  auto* p = static_cast<uint8_t*>(buffer);
  for (size_t i = 0; i < count; ++i) {
    // Unsigned arithmetic wraps modulo 2^32. From state 0, byte 1 gives 134775814 (0x08088406),
    // and the byte becomes 0x08. Passing the returned state to the next call continues the
    // sequence across buffers.
    state = (state ^ p[i]) * 134775813u + 1u;
    p[i] = static_cast<uint8_t>(state >> 24);
  }
  return state;
}

// The sign is the reverse of memcmp's: a = 01 and b = 03 give 2, so a positive result means that a
// sorts first.
int CompareBytes(const void* a, const void* b, size_t count) {
  const auto* x = static_cast<const uint8_t*>(a);
  const auto* y = static_cast<const uint8_t*>(b);
  for (size_t i = 0; i < count; ++i)
    if (x[i] != y[i]) return static_cast<int>(y[i]) - static_cast<int>(x[i]);
  return 0;
}

bool ConstantTimeEqual(const void* a, const void* b, size_t count) {
  return CRYPTO_memcmp(a, b, count) == 0;
}

void WriteUInt32BE(uint32_t value, void* buffer, size_t offset) {
  StoreBE32(static_cast<uint8_t*>(buffer) + offset, value);
}

void OSRandomBytes(void* buffer, size_t count) {
  auto* p = static_cast<uint8_t*>(buffer);
  while (count > 0) {
    // getrandom may deliver fewer bytes than asked, hence the loop; a call interrupted by a signal
    // is simply repeated.
    ssize_t got = getrandom(p, count, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      // Saved first, because building the message may change errno.
      int code = errno;
      throw EOSError(std::string("The system random source failed: ") + std::strerror(code), code);
    }
    p += got;
    count -= static_cast<size_t>(got);
  }
}

void SecureZero(void* buffer, size_t count) {
  if (buffer != nullptr && count > 0) OPENSSL_cleanse(buffer, count);
}

void RaiseCryptoError(const char* what) {
  char text[256] = "unknown error";
  // The queue belongs to the calling thread. The text is taken before the clearing, and clearing
  // keeps this error from being reported for a later failure.
  unsigned long code = ERR_peek_last_error();
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  throw Exception(std::string(what) + ": " + text);
}

namespace {

// The library context with its two providers and the algorithms fetched from it. Never destroyed:
// cipher contexts held by statics of other units, or by a host process until its own exit, may
// still be freed into it after this unit's statics are gone.
class TCryptoLibrary {
 public:
  TCryptoLibrary() {
    FContext = OSSL_LIB_CTX_new();
    if (FContext == nullptr) return;
    // Loaded explicitly because loading any provider by hand turns off libcrypto's automatic
    // loading of the default one.
    FDefault = OSSL_PROVIDER_load(FContext, "default");
    if (FDefault == nullptr) FLoadError = ProviderError("default");
    // Without the legacy provider (a build of libcrypto without its module) AES, Triple DES and
    // the digests still work; the old ciphers and MD4 fail when they are fetched.
    FLegacy = OSSL_PROVIDER_load(FContext, "legacy");
    if (FLegacy == nullptr) FLegacyError = ProviderError("legacy");
  }

  TCryptoLibrary(const TCryptoLibrary&) = delete;
  TCryptoLibrary& operator=(const TCryptoLibrary&) = delete;

  OSSL_LIB_CTX* Context() {
    // This test comes first: without a context the constructor returns early and leaves both error
    // texts empty.
    if (FContext == nullptr) throw Exception("OpenSSL's library context cannot be created");
    if (!FLoadError.empty()) throw Exception(FLoadError);
    return FContext;
  }

  static std::string ProviderError(const char* provider) {
    char text[256] = "";
    if (unsigned long code = ERR_peek_last_error()) ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    return std::string("OpenSSL's ") + provider + " provider cannot be loaded" +
           (text[0] ? std::string(": ") + text : std::string());
  }

  [[noreturn]] void RaiseUnavailable(const char* kind, const char* name) {
    // If the legacy provider did not load, its load error is given as the reason for any failed
    // fetch; otherwise libcrypto's own last error is.
    if (FLegacy == nullptr) {
      ERR_clear_error();
      throw Exception(std::string(kind) + " " + name + " is not available: " + FLegacyError);
    }
    RaiseCryptoError((std::string(kind) + " " + name + " is not available").c_str());
  }

  const EVP_CIPHER* Cipher(const char* name) {
    OSSL_LIB_CTX* ctx = Context();
    // Held from lookup to insertion, so two threads cannot fetch the same name twice. A failed
    // fetch throws before the insertion, so the next request for that name tries again. The map
    // keeps the reference, and callers must not free the result.
    std::lock_guard<std::mutex> lock(FLock);
    auto it = FCiphers.find(name);
    if (it != FCiphers.end()) return it->second;
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(ctx, name, nullptr);
    if (cipher == nullptr) RaiseUnavailable("Cipher", name);
    FCiphers.emplace(name, cipher);
    return cipher;
  }

  const EVP_MD* Digest(const char* name) {
    OSSL_LIB_CTX* ctx = Context();
    std::lock_guard<std::mutex> lock(FLock);
    auto it = FDigests.find(name);
    if (it != FDigests.end()) return it->second;
    EVP_MD* md = EVP_MD_fetch(ctx, name, nullptr);
    if (md == nullptr) RaiseUnavailable("Digest", name);
    FDigests.emplace(name, md);
    return md;
  }

 private:
  OSSL_LIB_CTX* FContext = nullptr;
  OSSL_PROVIDER* FDefault = nullptr;
  OSSL_PROVIDER* FLegacy = nullptr;
  std::string FLoadError;
  std::string FLegacyError;
  std::mutex FLock;
  // The transparent comparator lets find take a const char* without building a string; the stored
  // key is a copy of the name.
  std::map<std::string, EVP_CIPHER*, std::less<>> FCiphers;
  std::map<std::string, EVP_MD*, std::less<>> FDigests;
};

TCryptoLibrary& Library() {
  // Storage whose destructor does not run the library's.
  union Storage {
    // A union does not construct such a member by itself, so placement new does; the static below
    // runs this once, even with concurrent first callers.
    Storage() { new (&library) TCryptoLibrary(); }
    ~Storage() {}
    TCryptoLibrary library;
  };
  static Storage storage;
  return storage.library;
}

}  // namespace

OSSL_LIB_CTX* CryptoLibraryContext() {
  return Library().Context();
}
const EVP_CIPHER* FetchCipher(const char* name) {
  return Library().Cipher(name);
}
const EVP_MD* FetchDigest(const char* name) {
  return Library().Digest(name);
}

}  // namespace travo

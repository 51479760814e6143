// Fuzz target: a damaged sealed value opened by the value encryptor. Every damage must end in a
// travo::Exception or in one of the three statuses (opened, not sealed, dropped); anything else
// (another exception, a crash, an out-of-bounds access) is a finding. So is an opened value
// longer than its input, a value reported as not sealed (or a text refused) that was changed
// anyway, or a value sealed with the same settings that does not open to itself.
//
// Input: byte 0 chooses the cipher (low 3 bits, modulo the seven), the digest (bits 3-4) and the
// form (bits 5-6: tag and digest, tag only, header-less, tag and digest); byte 1 the kind the
// value is stored as (low 5 bits modulo 5: bytes, 8-bit hex text, UTF-16 hex text, 8-bit hex
// buffer, blob) and the action on a wrong digest (bits 5-6: fail, skip, ignore); the rest is the
// stored value. Every value is opened with the password "fuzz".

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "crypto/CREncryption.h"
#include "foundation/MemBlob.h"
#include "foundation/MemData.h"
#include "platform/Exceptions.h"

namespace {

using travo::TBytes;
using travo::TCREncryptor;

constexpr travo::TDataKind kKinds[] = {travo::dkBytes, travo::dkVarChar, travo::dkWVarChar,
                                       travo::dkText, travo::dkBlob};

TCREncryptor& Encryptor(int algorithm) {
  static std::unique_ptr<TCREncryptor> encryptors[7];
  auto& e = encryptors[algorithm];
  if (!e) {
    e = std::make_unique<TCREncryptor>();
    e->SetEncryptionAlgorithm(static_cast<travo::TCREncryptionAlgorithm>(algorithm));
    e->SetPassword("fuzz");
  }
  return *e;
}

[[noreturn]] void Finding(const char* what) {
  std::fprintf(stderr, "fuzz_crypto_sealed: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t control = data[0];
  const uint8_t kindByte = data[1];
  const uint8_t* value = data + 2;
  const size_t valueSize = size - 2;

  TCREncryptor& e = Encryptor(control % 8 % 7);
  e.HashAlgorithm = static_cast<travo::TCRHashAlgorithm>((control >> 3) & 3);
  const int form = (control >> 5) & 3;
  e.DataHeader = form == 1 ? travo::ehTag : form == 2 ? travo::ehNone : travo::ehTagAndHash;
  e.InvalidHashAction = static_cast<travo::TCRInvalidHashAction>(((kindByte >> 5) & 3) % 3);
  const travo::TDataKind kind = kKinds[(kindByte & 0x1F) % 5];
  // TRAVO_FUZZ_VERBOSE=1 prints how each input was read (to check the seeds).
  static const bool verbose = std::getenv("TRAVO_FUZZ_VERBOSE") != nullptr;

  // The stored value with the zero terminator of the text kinds: a whole zero UTF-16 unit, so an
  // odd length gets one more zero byte first.
  std::vector<uint8_t> buffer(value, value + valueSize);
  buffer.resize(valueSize + (valueSize & 1) + 2, 0);
  const std::vector<uint8_t> before = buffer;
  uint32_t length = static_cast<uint32_t>(valueSize);
  uint8_t status = 0xFF;
  try {
    if (kind == travo::dkBlob) {
      auto blob = travo::TBlob::Create();
      blob->SetAsBytes(value, valueSize);
      e.DecryptValue(blob.get(), kind, length, status);
      if (status == 0 && blob->GetSize() != length)
        Finding("blob size differs from the opened size");
    } else {
      e.DecryptValue(buffer.data(), kind, length, status);
    }
    if (status > 2) Finding("status outside 0..2");
    if (status == 0 && length > valueSize) Finding("opened value longer than its input");
    if (status == 1 && buffer != before) Finding("a value reported as not sealed was changed");
    if (verbose) std::fprintf(stderr, "  kind %d: status %d, %u bytes\n", kind, status, length);
  } catch (const travo::Exception& ex) {
    if (verbose) std::fprintf(stderr, "  kind %d: %s\n", kind, ex.Message.c_str());
    // Text values are opened in a copy: a refused one is left as it was.
    if (kind != travo::dkBytes && kind != travo::dkBlob && buffer != before)
      Finding("a refused text value was changed");
  }

  // Whatever the input, a value sealed with these settings opens to itself.
  const size_t plainSize = valueSize < 512 ? valueSize : 512;
  TBytes sealed;
  uint32_t sealedSize = static_cast<uint32_t>(plainSize);
  e.EncryptData(sealed, value, sealedSize);
  uint8_t reopened = 0xFF;
  e.DecryptValue(sealed.data(), travo::dkBytes, sealedSize, reopened);
  if (reopened != 0 || sealedSize != plainSize ||
      (plainSize > 0 && std::memcmp(sealed.data(), value, plainSize) != 0))
    Finding("a sealed value did not open to itself");
  return 0;
}

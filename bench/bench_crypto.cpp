// Sealing and opening throughput of the value encryptor per cipher, against libcrypto's own EVP
// CBC (RC4: its stream) for the same cipher and key length as the peer, in the same run.
// A sealed value here is the default form: tag, IV, enciphered body and SHA-1 digest of the plain
// value; the header-less form (a page enciphered in place) is measured too.
// Prints MB/s of plain data and the ratio to the peer. Usage: bench_crypto [value bytes] [MB]
#include <openssl/evp.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/CRCryptoUtils.h"
#include "crypto/CREncryption.h"

namespace {

using namespace travo;

struct CipherRow {
  TCREncryptionAlgorithm Algorithm;
  const char* Name;
  const char* Peer;  // EVP cipher of the same algorithm and key length
  int KeyLength;
};

constexpr CipherRow kRows[] = {
    {eaTripleDES, "Triple DES", "DES-EDE3-CBC", 24},
    {eaBlowfish, "Blowfish", "BF-CBC", 32},
    {eaAES128, "AES-128", "AES-128-CBC", 16},
    {eaAES192, "AES-192", "AES-192-CBC", 24},
    {eaAES256, "AES-256", "AES-256-CBC", 32},
    {eaCast128, "CAST-128", "CAST5-CBC", 16},
    {eaRC4, "RC4", "RC4", 32},
};

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double MBps(size_t bytes, double seconds) {
  return seconds > 0 ? static_cast<double>(bytes) / seconds / 1e6 : 0.0;
}

// libcrypto enciphering (or deciphering) `count` values of `size` bytes, each from its own IV
// (whole blocks only: the peer has no tail rule).
double PeerMBps(const CipherRow& row, bool encrypt, size_t size, size_t count) {
  const EVP_CIPHER* cipher = FetchCipher(row.Peer);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::vector<uint8_t> key(static_cast<size_t>(row.KeyLength), 0x42), iv(16, 0x24);
  std::vector<uint8_t> data(size, 0x61), out(size + 64);
  EVP_CipherInit_ex2(ctx, cipher, nullptr, nullptr, encrypt ? 1 : 0, nullptr);
  EVP_CIPHER_CTX_set_key_length(ctx, row.KeyLength);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_CipherInit_ex2(ctx, nullptr, key.data(), iv.data(), encrypt ? 1 : 0, nullptr);
  const size_t block = static_cast<size_t>(EVP_CIPHER_CTX_get_block_size(ctx));
  const int length = static_cast<int>(size / block * block);
  const auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < count; ++i) {
    iv[0] = static_cast<uint8_t>(i);
    EVP_CipherInit_ex2(ctx, nullptr, nullptr, iv.data(), encrypt ? 1 : 0, nullptr);
    int n = 0;
    EVP_CipherUpdate(ctx, out.data(), &n, data.data(), length);
  }
  const double seconds = Seconds(start);
  EVP_CIPHER_CTX_free(ctx);
  return MBps(static_cast<size_t>(length) * count, seconds);
}

struct Measured {
  double Seal;
  double Open;
};

Measured Measure(const CipherRow& row, TCREncDataHeader header, size_t size, size_t count) {
  TCREncryptor e;
  e.SetEncryptionAlgorithm(row.Algorithm);
  e.DataHeader = header;
  e.SetPassword("benchmark password");
  std::vector<uint8_t> plain(size);
  for (size_t i = 0; i < size; ++i) plain[i] = static_cast<uint8_t>(i * 13);
  TBytes sealed;
  std::vector<TBytes> values(16);
  auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < count; ++i) {
    uint32_t n = static_cast<uint32_t>(size);
    e.EncryptData(values[i % values.size()], plain.data(), n);
  }
  const double sealSeconds = Seconds(start);
  TBytes work;
  start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < count; ++i) {
    const TBytes& value = values[i % values.size()];
    work.assign(value.begin(), value.end());
    uint32_t n = static_cast<uint32_t>(work.size());
    uint8_t status = 0;
    e.DecryptValue(work.data(), dkBytes, n, status);
    if (status != 0 || n != size) {
      std::fprintf(stderr, "%s: a value did not open\n", row.Name);
      std::exit(1);
    }
  }
  const double openSeconds = Seconds(start);
  return {MBps(size * count, sealSeconds), MBps(size * count, openSeconds)};
}

}  // namespace

int main(int argc, char** argv) {
  const size_t size = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 4096;
  const size_t megabytes = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 32;
  const size_t count = std::max<size_t>(1, megabytes * 1000000 / std::max<size_t>(size, 1));
  std::printf(
      "%zu values of %zu bytes per measurement; MB/s of plain data; ratio = ours / libcrypto\n",
      count, size);
  std::printf("%-11s %-18s %9s %9s %9s %9s %7s %7s\n", "cipher", "form", "seal", "open", "EVP enc",
              "EVP dec", "seal/x", "open/x");
  for (const CipherRow& row : kRows) {
    // The slow ciphers get fewer values, so that each line takes about the same time.
    const size_t n = row.Algorithm == eaTripleDES ? count / 4 + 1 : count;
    const double peerEnc = PeerMBps(row, true, size, n);
    const double peerDec = PeerMBps(row, false, size, n);
    for (TCREncDataHeader header : {ehTagAndHash, ehNone}) {
      const Measured m = Measure(row, header, size, n);
      std::printf("%-11s %-18s %9.1f %9.1f %9.1f %9.1f %7.2f %7.2f\n", row.Name,
                  header == ehNone ? "header-less" : "sealed, SHA-1", m.Seal, m.Open, peerEnc,
                  peerDec, peerEnc > 0 ? m.Seal / peerEnc : 0.0,
                  peerDec > 0 ? m.Open / peerDec : 0.0);
    }
  }
  return 0;
}

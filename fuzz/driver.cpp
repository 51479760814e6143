// A standalone replacement for the libFuzzer engine, so that the fuzz targets build and run with
// any compiler: it replays every file given (files, or every regular file of a folder), then runs
// a number of deterministic mutations of each of them through LLVMFuzzerTestOneInput.
//
//   fuzz_xxx [-n MUTATIONS_PER_FILE] [-seed N] [-crashes DIR] PATH...
//
// Mutations (one to four stacked per run): bit flips, byte overwrites, truncations, insertions
// and removals, and "interesting" values (0, 1, 0x7F, 0x80, 0xFF, 0xFFFF, 0x7FFFFFFF, ...) written
// little- or big-endian at the offsets where table and memo headers keep their counts and sizes.
// Runs are reproducible from the seed and the file order (files are sorted by name).
//
// When a run fails (a sanitizer report, a signal, an exception that escapes the target) the input
// of that run is written to DIR/crash-<fnv1a hash> (default: the current folder) before the
// process ends, so that it can be replayed alone.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
// Provided by the sanitizer runtimes; absent (null) in a plain build.
extern "C" void __sanitizer_set_death_callback(void (*callback)(void)) __attribute__((weak));

namespace {

namespace fs = std::filesystem;

// The input of the run in progress, kept where a signal handler can reach it.
std::vector<uint8_t> g_current;
char g_crashPath[4096];

uint64_t Fnv1a(const std::vector<uint8_t>& bytes) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (uint8_t b : bytes) h = (h ^ b) * 0x100000001b3ULL;
  return h;
}

// Async-signal-safe: only open/write/close on a path prepared before the run.
void SaveCurrentInput() {
  int fd = open(g_crashPath, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  size_t done = 0;
  while (done < g_current.size()) {
    ssize_t n = write(fd, g_current.data() + done, g_current.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
  const char note[] = "\nfuzz driver: failing input saved as ";
  (void)!write(2, note, sizeof note - 1);
  (void)!write(2, g_crashPath, strlen(g_crashPath));
  (void)!write(2, "\n", 1);
}

void OnDeath() { SaveCurrentInput(); }

void OnSignal(int sig) {
  SaveCurrentInput();
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

// splitmix64: small, fast, and the same sequence on every platform.
class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}
  uint64_t Next() {
    uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  size_t Below(size_t n) { return n == 0 ? 0 : static_cast<size_t>(Next() % n); }

 private:
  uint64_t state_;
};

// Offsets where the formats keep header fields: the table header (version, record count, header
// and record size, flags, language driver), the first descriptors (type, length, decimals, offset
// in the record) of the 32- and 48-byte layouts, and the memo headers (next free block, block
// size at 4, 6 and 20).
constexpr std::array<size_t, 30> kHeaderOffsets = {
    0,  1,  4,  6,  8,  9,  10, 11, 12, 14, 20, 21, 28, 29, 30,
    43, 44, 48, 49, 75, 76, 80, 81, 96, 97, 100, 101, 512, 513, 1024};

constexpr std::array<uint32_t, 16> kInteresting = {
    0, 1, 2, 0x0D, 0x1A, 0x20, 0x7F, 0x80, 0xFF, 0x100, 0x7FFF, 0x8000, 0xFFFF, 0x7FFFFFFF,
    0x80000000, 0xFFFFFFFF};

void PutInteresting(std::vector<uint8_t>& data, Rng& rng, size_t at) {
  if (data.empty()) return;
  at = std::min(at, data.size() - 1);
  uint32_t v = kInteresting[rng.Below(kInteresting.size())];
  size_t width = size_t{1} << rng.Below(3);  // 1, 2 or 4 bytes
  bool bigEndian = rng.Below(2) == 1;
  for (size_t i = 0; i < width && at + i < data.size(); ++i) {
    size_t shift = 8 * (bigEndian ? width - 1 - i : i);
    data[at + i] = static_cast<uint8_t>(v >> shift);
  }
}

void Mutate(std::vector<uint8_t>& data, Rng& rng) {
  switch (rng.Below(8)) {
    case 0:  // bit flip
      if (!data.empty()) data[rng.Below(data.size())] ^= static_cast<uint8_t>(1u << rng.Below(8));
      break;
    case 1:  // byte overwrite
      if (!data.empty()) data[rng.Below(data.size())] = static_cast<uint8_t>(rng.Next());
      break;
    case 2:  // truncation
      data.resize(rng.Below(data.size() + 1));
      break;
    case 3: {  // insertion of 1-16 bytes (random or a repeated byte)
      size_t at = rng.Below(data.size() + 1);
      size_t count = 1 + rng.Below(16);
      std::vector<uint8_t> bytes(count, static_cast<uint8_t>(rng.Next()));
      if (rng.Below(2) == 0)
        for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng.Next());
      data.insert(data.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin(), bytes.end());
      break;
    }
    case 4: {  // removal of 1-16 bytes
      if (data.empty()) break;
      size_t at = rng.Below(data.size());
      size_t count = std::min(data.size() - at, 1 + rng.Below(16));
      data.erase(data.begin() + static_cast<std::ptrdiff_t>(at),
                 data.begin() + static_cast<std::ptrdiff_t>(at + count));
      break;
    }
    case 5:
    case 6:  // interesting value at a header offset
      PutInteresting(data, rng, kHeaderOffsets[rng.Below(kHeaderOffsets.size())]);
      break;
    default:  // interesting value anywhere
      if (!data.empty()) PutInteresting(data, rng, rng.Below(data.size()));
      break;
  }
}

void Run(const std::vector<uint8_t>& input, const std::string& crashDir) {
  g_current = input;
  std::snprintf(g_crashPath, sizeof g_crashPath, "%s/crash-%016llx", crashDir.c_str(),
                static_cast<unsigned long long>(Fnv1a(input)));
  try {
    LLVMFuzzerTestOneInput(g_current.data(), g_current.size());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fuzz driver: exception escaped the target: %s\n", e.what());
    SaveCurrentInput();
    std::abort();
  } catch (...) {
    std::fprintf(stderr, "fuzz driver: unknown exception escaped the target\n");
    SaveCurrentInput();
    std::abort();
  }
}

std::vector<uint8_t> ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int Usage() {
  std::fprintf(stderr, "usage: fuzz_xxx [-n MUTATIONS_PER_FILE] [-seed N] [-crashes DIR] PATH...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t mutations = 0;
  uint64_t seed = 1;
  std::string crashDir = ".";
  std::vector<fs::path> files;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if ((a == "-n" || a == "-seed" || a == "-crashes") && i + 1 < argc) {
      std::string v = argv[++i];
      if (a == "-crashes") {
        crashDir = v;
        continue;
      }
      char* end = nullptr;
      unsigned long long n = std::strtoull(v.c_str(), &end, 10);
      if (end == v.c_str() || *end != '\0') return Usage();
      (a == "-n" ? mutations : seed) = n;
    } else if (!a.empty() && a[0] == '-') {
      return Usage();
    } else if (fs::is_directory(a)) {
      for (const auto& entry : fs::directory_iterator(a))
        if (entry.is_regular_file()) files.push_back(entry.path());
    } else if (fs::is_regular_file(a)) {
      files.emplace_back(a);
    } else {
      std::fprintf(stderr, "fuzz driver: no such file or folder: %s\n", a.c_str());
      return 2;
    }
  }
  if (files.empty()) return Usage();
  std::sort(files.begin(), files.end());

  // Under a sanitizer its own report comes first (its handlers stay in place); abort() is not
  // one of the signals it handles.
  if (__sanitizer_set_death_callback != nullptr) {
    __sanitizer_set_death_callback(OnDeath);
  } else {
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) std::signal(sig, OnSignal);
  }
  std::signal(SIGABRT, OnSignal);

  std::vector<std::vector<uint8_t>> seeds;
  for (const auto& f : files) seeds.push_back(ReadFile(f));
  for (const auto& s : seeds) Run(s, crashDir);

  uint64_t runs = seeds.size();
  for (size_t i = 0; i < seeds.size(); ++i) {
    Rng rng(seed * 0x9e3779b97f4a7c15ULL + i);
    for (uint64_t m = 0; m < mutations; ++m) {
      std::vector<uint8_t> data = seeds[i];
      // Now and then a splice: the head of this seed and the tail of another.
      if (seeds.size() > 1 && rng.Below(16) == 0) {
        const auto& other = seeds[rng.Below(seeds.size())];
        data.resize(rng.Below(data.size() + 1));
        size_t from = rng.Below(other.size() + 1);
        data.insert(data.end(), other.begin() + static_cast<std::ptrdiff_t>(from), other.end());
      }
      for (size_t k = 1 + rng.Below(4); k > 0; --k) Mutate(data, rng);
      Run(data, crashDir);
      ++runs;
    }
  }
  std::printf("fuzz driver: %llu runs over %zu files, no failure\n",
              static_cast<unsigned long long>(runs), files.size());
  return 0;
}

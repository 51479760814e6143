// An entry of the shared record of walked indexes whose bytes were changed under its check sum
// (another program, or memory gone bad) is not taken: the index is walked again instead. The
// bytes are changed in the shared memory object itself, found by what the entry holds, so that
// nothing here depends on how the entries are laid out.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "dbf/DBFSharedIndexWalks.h"
#include "tests/dbf/DbfTestFiles.h"

namespace travo {
namespace {

using testing::TempFolder;

// The user's shared memory objects of walked indexes (of any layout).
std::vector<std::filesystem::path> SharedObjects() {
  std::vector<std::filesystem::path> objects;
  const std::string suffix = "-" + std::to_string(geteuid());
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", error)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("travo-index-walks-") && name.ends_with(suffix))
      objects.push_back(entry.path());
  }
  return objects;
}

// Changes the first byte of the one place in the user's objects that holds `bytes`; false
// when no object holds them exactly once.
bool ChangeFirstByteOf(const std::string& bytes) {
  int places = 0;
  for (const auto& object : SharedObjects()) {
    const int fd = open(object.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    void* map = fstat(fd, &st) == 0 && st.st_size > 0
                    ? mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ | PROT_WRITE,
                           MAP_SHARED, fd, 0)
                    : MAP_FAILED;
    close(fd);
    if (map == MAP_FAILED) continue;
    const std::string_view region(static_cast<const char*>(map), static_cast<size_t>(st.st_size));
    size_t at = region.find(bytes);
    if (at != std::string_view::npos && region.find(bytes, at + 1) == std::string_view::npos) {
      static_cast<uint8_t*>(map)[at] ^= 0x01;
      ++places;
    } else if (at != std::string_view::npos) {
      places += 2;
    }
    munmap(map, static_cast<size_t>(st.st_size));
  }
  return places == 1;
}

std::string BytesOf(const void* data, size_t size) {
  return std::string(static_cast<const char*>(data), size);
}

TEST(DBFSharedIndexWalkSums, AnEntryChangedUnderItsSumIsNotTaken) {
  if (!std::filesystem::is_directory("/dev/shm")) GTEST_SKIP() << "no shared memory here";
  TempFolder dir;
  std::mt19937_64 random(std::random_device{}());
  enum TWhat { wTagName, wKeyCount, wUnorderedTag };
  const std::pair<TWhat, const char*> cases[] = {
      {wTagName, "a tag's name"}, {wKeyCount, "a tag's key count"}, {wUnorderedTag, "an unordered tag"}};
  for (const auto& [what, name] : cases) {
    SCOPED_TRACE(name);
    // Values no other entry of the user's holds (other tests', other programs', or the bytes
    // an entry taken back leaves in its slot).
    const int64_t count = static_cast<int64_t>(random() >> 2) | (int64_t{1} << 40);
    const int32_t unordered = static_cast<int32_t>(random() >> 34) | (1 << 20);
    const std::string marker = "T" + std::to_string(random());
    TDBFBuiltIndex known;
    known.Name = dir.File(std::string(name) + ".cdx");
    known.Stamp = {4096, 1700000000123456789, 1700000000123456790, 4242, 77};
    known.Tags = std::string("ID\0N9AN\0", 8) + marker + std::string("\0C20AN\0", 7);
    known.KeyCounts = {count, -1};
    known.UnorderedTags = {unordered};
    const std::string bytes = what == wTagName    ? marker
                              : what == wKeyCount ? BytesOf(&count, sizeof count)
                                                  : BytesOf(&unordered, sizeof unordered);
    TDBFBuiltIndex found;
    // Other processes of the user may take the entry's slot meanwhile: tried again then.
    bool changed = false;
    for (int attempt = 0; attempt < 20 && !changed; ++attempt) {
      OfferIndexWalk(known);
      ASSERT_TRUE(FindOfferedIndexWalk(known.Name, known.Stamp, found));
      ASSERT_EQ(found.KeyCounts, known.KeyCounts);
      changed = ChangeFirstByteOf(bytes);
    }
    ASSERT_TRUE(changed) << "the entry's bytes are not in the shared memory object";
    EXPECT_FALSE(FindOfferedIndexWalk(known.Name, known.Stamp, found))
        << "taken: " << found.Tags.size() << " bytes of tags, key count " << found.KeyCounts[0];
    WithdrawIndexWalks(known.Name);
  }
}

}  // namespace
}  // namespace travo

// The private folder a fuzz target writes its files to: made once under $TMPDIR (or /tmp) and
// removed, with whatever the engine left in it, when the process ends normally.

#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace travo::fuzz {

class ScratchFolder {
 public:
  // prefix names the target: the folder is $TMPDIR/travo-fuzz-<prefix>-XXXXXX.
  explicit ScratchFolder(std::string_view prefix) {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                       "/travo-fuzz-" + std::string(prefix) + "-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    path_ = tmpl + "/";
  }
  ~ScratchFolder() {
    std::error_code ignored;  // nothing to do about a folder that cannot be removed at exit
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::string& Path() const { return path_; }
  std::string File(std::string_view name) const { return path_ + std::string(name); }

 private:
  std::string path_;
};

}  // namespace travo::fuzz

// A private directory under /tmp for one test, removed with everything in
// it; with it the shared helpers that write and read a file whole.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "tests/appliance/test_text.h"

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/libtarn_test.XXXXXX";
    if (mkdtemp(pattern) != nullptr) {
      path_ = pattern;
    }
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) {
      std::filesystem::remove_all(path_, ignored);
    }
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A chain of depth directories "d" below a new directory path, a file at
// the bottom; made level by level, so deeper than any path may be long.
inline bool MakeDeepTree(const std::string& path, int depth) {
  if (mkdir(path.c_str(), 0755) != 0) {
    return false;
  }
  int dir = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int level = 0; level < depth && dir >= 0; ++level) {
    const int next =
        mkdirat(dir, "d", 0755) == 0 ? openat(dir, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    close(dir);
    dir = next;
  }
  if (dir < 0) {
    return false;
  }
  const int file = openat(dir, "file", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  close(dir);
  return file >= 0 && close(file) == 0;
}

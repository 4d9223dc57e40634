// A private directory under /tmp for one test, removed with everything in
// it, and writing and reading a file whole.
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

// The whole content of a file ("" when it cannot be read).
inline std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// Writes a whole file in one go.
inline bool WriteTestFile(const std::string& path, std::string_view content) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    return false;
  }
  bool ok = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  return close(fd) == 0 && ok;
}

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

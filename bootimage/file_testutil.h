// Test helper: writes a whole file in one go.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <string_view>

inline bool WriteTestFile(const std::string& path, std::string_view content) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    return false;
  }
  bool ok = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  return close(fd) == 0 && ok;
}

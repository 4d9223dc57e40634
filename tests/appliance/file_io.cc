/*
 * Whole-file helpers on top of WriteAll and ReadAll, where each file is opened close-on-exec and
 * closed before returning.
 */
#include "tests/appliance/file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "libtarn/file/read_write_all.h"

namespace appliance {

bool write_all(int fd, std::string_view text) { return WriteAll(fd, text.data(), text.size()); }

std::optional<std::string> read_all(int fd) {
  std::string content;
  char buffer[65536];
  while (true) {
    const ssize_t n = ReadAll(fd, buffer, sizeof buffer);
    // A read error discards whatever was already gathered, and a zero count marks the end.
    if (n < 0) return std::nullopt;
    if (n == 0) return content;
    content.append(buffer, static_cast<size_t>(n));
  }
}

std::optional<std::string> read_whole_file(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> content = read_all(fd);
  close(fd);
  return content;
}

bool write_whole_file(const std::string& path, std::string_view text, mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  bool written = write_all(fd, text);
  // close runs even after a failed write, and the result is true only when both the write and the
  // close succeeded.
  return close(fd) == 0 && written;
}

}  // namespace appliance

/*
 * Keeps the progress content in memory and, after each successful change, rewrites
 * STATE_DIR/progress with all of it, while each accepted write's bytes also go to progress.history
 * as one line. Open creates both files; Write and Truncate change memory first, then the files.
 * Read serves only from memory.
 */
#include "tests/appliance/flashsim/progress_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace flashsim {

std::unique_ptr<ProgressFile> ProgressFile::Open(const std::string& state_dir, std::string* error) {
  std::unique_ptr<ProgressFile> file(new ProgressFile);
  const std::string mirror = state_dir + "/progress";
  const std::string history = state_dir + "/progress.history";
  // O_TRUNC starts the mirror empty, matching the empty content_.
  file->mirror_fd_ = open(mirror.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (file->mirror_fd_ < 0) {
    *error = mirror + ": " + std::strerror(errno);
    return nullptr;
  }
  file->history_fd_ = open(history.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (file->history_fd_ < 0) {
    *error = history + ": " + std::strerror(errno);
    // Returning drops file, whose destructor closes the mirror descriptor opened above.
    return nullptr;
  }
  return file;
}

ProgressFile::~ProgressFile() {
  if (mirror_fd_ >= 0) close(mirror_fd_);
  if (history_fd_ >= 0) close(history_fd_);
}

ssize_t ProgressFile::Read(char* buffer, size_t length, uint64_t offset) const {
  if (offset >= content_.size()) return 0;
  const size_t count = std::min<size_t>(length, content_.size() - offset);
  std::memcpy(buffer, content_.data() + offset, count);
  return static_cast<ssize_t>(count);
}

ssize_t ProgressFile::Write(const char* buffer, size_t length, uint64_t offset) {
  // The subtraction keeps offset + length from overflowing: offset 4000, length 200 gives -EFBIG,
  // since 200 > 96.
  if (offset > kMaxSize || length > kMaxSize - offset) return -EFBIG;
  // Writing past the end fills the gap with zero bytes.
  if (content_.size() < offset + length) content_.resize(offset + length, '\0');
  content_.replace(offset, length, buffer, length);
  std::string line(buffer, length);
  line += '\n';
  // On -EIO the memory copy is already changed.
  if (write(history_fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size()) ||
      !Mirror()) {
    return -EIO;
  }
  return static_cast<ssize_t>(length);
}

int ProgressFile::Truncate(uint64_t size) {
  if (size > kMaxSize) return -EFBIG;
  content_.resize(size, '\0');
  return Mirror() ? 0 : -EIO;
}

// Emptying first means a shrunk content leaves no stale tail.
bool ProgressFile::Mirror() {
  return ftruncate(mirror_fd_, 0) == 0 && pwrite(mirror_fd_, content_.data(), content_.size(), 0) ==
                                              static_cast<ssize_t>(content_.size());
}

}  // namespace flashsim

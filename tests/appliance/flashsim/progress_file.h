// The `progress` file served beside the mtd files: a small read/write file whose
// every write is also appended as one line to STATE_DIR/progress.history, and
// whose current content is mirrored to STATE_DIR/progress.
//
// Operations return a count or 0 on success and a negative errno on failure.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

namespace flashsim {

class ProgressFile {
 public:
  static constexpr size_t kMaxSize = 4096;

  // Starts empty. On failure returns nothing and the reason in error.
  static std::unique_ptr<ProgressFile> Open(const std::string& state_dir, std::string* error);

  ProgressFile(const ProgressFile&) = delete;
  ProgressFile& operator=(const ProgressFile&) = delete;
  ~ProgressFile();

  size_t Size() const { return content_.size(); }
  ssize_t Read(char* buffer, size_t length, uint64_t offset) const;
  ssize_t Write(const char* buffer, size_t length, uint64_t offset);
  int Truncate(uint64_t size);

 private:
  ProgressFile() = default;
  bool Mirror();

  std::string content_;
  int mirror_fd_ = -1;
  int history_fd_ = -1;
};

}  // namespace flashsim

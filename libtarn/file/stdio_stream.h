// Owner of a stdio stream, and a reader of its lines.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

struct FileCloser {
  void operator()(FILE* file) const { (void)std::fclose(file); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// Hands out whole lines, line feed included, however long they are.
class LineReader {
 public:
  explicit LineReader(FILE* file) : file_(file) {}
  ~LineReader() { std::free(buffer_); }
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // False at end of file or on a read error; failed() tells which. The line
  // stays valid until the next call.
  [[nodiscard]] bool next(std::string_view* line) {
    ssize_t length = getline(&buffer_, &capacity_, file_);
    if (length < 0) {
      return false;
    }
    *line = std::string_view(buffer_, static_cast<size_t>(length));
    return true;
  }
  [[nodiscard]] bool failed() const { return std::ferror(file_) != 0; }

 private:
  FILE* file_;
  char* buffer_ = nullptr;
  size_t capacity_ = 0;
};

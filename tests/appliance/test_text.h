// Small text and file helpers that tests of every layer share: a file read
// or written whole, lines split, prefixes compared.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

// The whole content of a file ("" when it cannot be read).
[[nodiscard]] inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// Writes a whole file in one go.
[[nodiscard]] inline bool WriteTestFile(const std::string& path, std::string_view content) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    return false;
  }
  bool ok = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  return close(fd) == 0 && ok;
}

// Lines of text, without their line feeds; the last needs none.
[[nodiscard]] inline std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Whether text is there and begins with prefix.
[[nodiscard]] inline bool StartsWith(const std::optional<std::string>& text,
                                     std::string_view prefix) {
  return text && std::string_view(*text).substr(0, prefix.size()) == prefix;
}

// Whole-file reads and writes of the appliance tooling, retrying on EINTR.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace appliance {

// Writes all of text to fd.
bool write_all(int fd, std::string_view text);

// Everything fd yields up to its end, or nothing on a read error.
std::optional<std::string> read_all(int fd);

// Whole content of a file, or nothing when it cannot be read.
std::optional<std::string> read_whole_file(const std::string& path);

// Creates or truncates path and writes text; mode applies to a new file.
bool write_whole_file(const std::string& path, std::string_view text, mode_t mode = 0644);

}  // namespace appliance

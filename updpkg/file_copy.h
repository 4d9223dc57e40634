// Copying a part into a package being made.
#pragma once

#include <sys/types.h>

#include <string>

// Copies the regular file source to target (created anew with mode, which
// must not exist). False with why naming the path and the errno text.
[[nodiscard]] bool CopyFileTo(const std::string& source, const std::string& target, mode_t mode,
                              std::string* why);

// Opening a directory by its path without following a symbolic link on the
// way: each component is opened from the one before it with O_NOFOLLOW, so
// a link anywhere on the path (ELOOP), or a component that is no directory,
// makes the open fail instead of leading somewhere else.
#pragma once

#include <string_view>

#include "libtarn/file/unique_fd.h"

// The directory at path, absolute (from "/") or relative to the current
// directory; "." and ".." are walked as the real directories they are.
// Invalid, with errno set, when it cannot be reached so.
[[nodiscard]] UniqueFd OpenDirectoryNoFollow(std::string_view path);

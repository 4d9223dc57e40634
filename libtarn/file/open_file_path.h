// A path by which a child process, or a call that takes a path, reaches the
// file open at fd in this process: "/proc/<pid>/fd/<fd>". It names the open
// file itself, whatever happens to its name afterwards, for as long as this
// process keeps fd open.
#pragma once

#include <unistd.h>

#include <string>

[[nodiscard]] inline std::string OpenFilePath(int fd) {
  return "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd);
}

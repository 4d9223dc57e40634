// Making the path a file is bound over, for the test tooling's private roots.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace bind_target {

// Makes path ready to have a file bound over it without opening what is
// already there: a root's on-disk /dev may hold real device nodes below the
// devtmpfs mount (/dev/full fails any write), and a program there would be
// copied up by an overlay opened for writing. A missing path becomes an empty
// file; an existing file or node stays, for the mount covers it; a symbolic
// link is replaced by an empty file, since a mount would land on its target.
inline bool Make(const std::string& path) {
  struct stat status {};
  if (lstat(path.c_str(), &status) == 0) {
    if (!S_ISLNK(status.st_mode)) {
      if (S_ISDIR(status.st_mode)) {
        errno = EISDIR;
        return false;
      }
      return true;
    }
    if (unlink(path.c_str()) != 0) {
      return false;
    }
  } else if (errno != ENOENT) {
    return false;
  }
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  return fd >= 0 && close(fd) == 0;
}

}  // namespace bind_target

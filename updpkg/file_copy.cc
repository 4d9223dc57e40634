/*
 * Copies a source file into a new target file and syncs it before reporting success. It refuses
 * anything already present at the target path.
 */
#include "updpkg/file_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "libtarn/file/read_write_all.h"
#include "libtarn/file/unique_fd.h"
#include "updpkg/output.h"

bool CopyFileTo(const std::string& source, const std::string& target, mode_t mode,
                std::string* why) {
  UniqueFd in(open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) {
    *why = ErrnoText("cannot read " + source);
    return false;
  }
  // O_CREAT with O_EXCL fails when anything, a symbolic link included, already has the target's
  // name, so no existing file is written through.
  UniqueFd out(open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  // fchmod sets mode exactly, since the mode given to open is reduced by the umask.
  if (!out.valid() || fchmod(out.get(), mode) != 0) {
    *why = ErrnoText("cannot create " + target);
    return false;
  }
  std::vector<char> buffer(1 << 16);
  for (;;) {
    const ssize_t got = ReadAll(in.get(), buffer.data(), buffer.size());
    if (got < 0) {
      *why = ErrnoText("cannot read " + source);
      return false;
    }
    if (got == 0) {
      break;
    }
    if (!WriteAll(out.get(), buffer.data(), static_cast<size_t>(got))) {
      *why = ErrnoText("cannot write " + target);
      return false;
    }
  }
  // Syncs so that a write error that only appears at writeback is still reported as a failure.
  if (fsync(out.get()) != 0) {
    *why = ErrnoText("cannot write " + target);
    return false;
  }
  return true;
}

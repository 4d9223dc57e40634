#include "bootimage/emmc/boot_file_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "libtarn/error/log.h"
#include "libtarn/file/unique_fd.h"

namespace {

constexpr const char kModule[] = "boot_file_replace";

// What a kernel or ramdisk has always had on the boot partition.
constexpr mode_t kBootFileMode = 0644;

bool CopyAll(int from, int to) {
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t got = read(from, buffer, sizeof buffer);
    if (got == 0) {
      return true;
    }
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    for (ssize_t put = 0; put < got;) {
      const ssize_t wrote = write(to, buffer + put, static_cast<size_t>(got - put));
      if (wrote < 0 && errno == EINTR) {
        continue;
      }
      if (wrote <= 0) {
        if (wrote == 0) {
          errno = EIO;
        }
        return false;
      }
      put += wrote;
    }
  }
}

bool SyncDirectory(const std::string& directory) {
  UniqueFd fd(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd.valid() && fsync(fd.get()) == 0;
}

}  // namespace

std::string BootFileNewName(const std::string& name) { return "." + name + ".new"; }

int BootFileReplaceFrom(int source_fd, const std::string& directory, const std::string& name) {
  const std::string target = directory + "/" + name;
  const std::string fresh = directory + "/" + BootFileNewName(name);
  // What a cut left at the new name is only a part of some earlier copy.
  if (unlink(fresh.c_str()) != 0 && errno != ENOENT) {
    return -1;
  }
  UniqueFd out(
      open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kBootFileMode));
  if (!out.valid()) {
    return -1;
  }
  // The file was made by root; only the mode can differ, by the umask.
  bool done = CopyAll(source_fd, out.get()) && fchmod(out.get(), kBootFileMode) == 0 &&
              fsync(out.get()) == 0;
  if (done) {
    done = close(out.release()) == 0 && rename(fresh.c_str(), target.c_str()) == 0;
  }
  if (!done) {
    const int error = errno;
    out.reset();
    (void)unlink(fresh.c_str());
    errno = error;
    return -1;
  }
  // The rename itself lasts only once the directory is on the disk.
  return SyncDirectory(directory) ? 0 : -1;
}

void BootFileRemoveLeftovers(const std::string& directory, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    const std::string leftover = directory + "/" + BootFileNewName(name);
    if (unlink(leftover.c_str()) == 0) {
      TLOG(LOG_ERR, kModule, "removed %s, left by a run that did not end", leftover.c_str());
    } else if (errno != ENOENT) {
      TLOG(LOG_ERR, kModule, "fail to remove %s [%m]", leftover.c_str());
    }
  }
}

int BootFileReplace(const char* source, const std::string& directory, const std::string& name) {
  UniqueFd in(open(source, O_RDONLY | O_CLOEXEC));
  if (!in.valid()) {
    return -1;
  }
  return BootFileReplaceFrom(in.get(), directory, name);
}

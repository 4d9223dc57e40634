#include "bootimage/stage_mark.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "libtarn/error/log.h"
#include "libtarn/file/dir_ptr.h"
#include "libtarn/file/unique_fd.h"

namespace {

constexpr const char kModule[] = "stage_mark";
constexpr const char kMarkName[] = "begun";
constexpr char kMarkText[] = "being written; the copies beside hold what was there before\n";

// A power cut must never leave the mark without the copies it speaks of.
bool SyncFiles(const BackupDir& dir) {
  UniqueFd listing(openat(dir.fd(), ".", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  DirPtr entries(listing.valid() ? fdopendir(listing.get()) : nullptr);
  if (!entries) {
    return false;
  }
  (void)listing.release();  // the stream owns it now
  while (const struct dirent* entry = readdir(entries.get())) {
    UniqueFd fd(openat(dir.fd(), entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (fd.valid() && fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && fsync(fd.get()) != 0) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool StageMarked(const BackupDir& dir) {
  struct stat st;
  return dir.valid() && fstatat(dir.fd(), kMarkName, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(st.st_mode) && st.st_uid == 0 && st.st_nlink == 1;
}

int MarkStage(const BackupDir& dir) {
  if (!dir.valid() || !SyncFiles(dir)) {
    TLOG(LOG_ERR, kModule, "fail to sync the copies in %s: %s", dir.path().c_str(),
         std::strerror(errno));
    return -1;
  }
  UniqueFd fd(
      openat(dir.fd(), kMarkName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid() || fchmod(fd.get(), 0600) != 0 ||
      write(fd.get(), kMarkText, sizeof kMarkText - 1) !=
          static_cast<ssize_t>(sizeof kMarkText - 1) ||
      fsync(fd.get()) != 0 || fsync(dir.fd()) != 0) {
    TLOG(LOG_ERR, kModule, "fail to mark %s/%s: %s", dir.path().c_str(), kMarkName,
         std::strerror(errno));
    return -1;
  }
  return 0;
}

void UnmarkStage(const BackupDir& dir) {
  if (dir.valid() && unlinkat(dir.fd(), kMarkName, 0) != 0 && errno != ENOENT) {
    TLOG(LOG_ERR, kModule, "fail to remove %s/%s: %s", dir.path().c_str(), kMarkName,
         std::strerror(errno));
  }
}

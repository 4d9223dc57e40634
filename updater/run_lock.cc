/*
 * Takes the single-run lock. The fixed lock file is opened without following a link or blocking,
 * the opened file itself is checked, and then flock asks for an exclusive lock without waiting.
 */
#include "updater/run_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

#include "libtarn/error/log.h"

namespace {

constexpr const char kModule[] = "run_lock";

}  // namespace

UniqueFd UPDTTakeRunLock(bool* held) {
  *held = false;
  // Never through a link, never blocking on whatever else is at the name.
  UniqueFd fd(
      open(kRunLockPath, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
  // fstat judges the descriptor that will hold the lock, not whatever sits at the name afterwards.
  struct stat st;
  if (!fd.valid() || fstat(fd.get(), &st) != 0) {
    TLOG(LOG_ERR, kModule, "fail to open the run lock %s [%m]", kRunLockPath);
    return UniqueFd();
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != 0 || st.st_nlink != 1 ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    TLOG(LOG_ERR, kModule, "the run lock %s is not root's own file", kRunLockPath);
    return UniqueFd();
  }
  if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    *held = errno == EWOULDBLOCK;
    // Only EWOULDBLOCK means another run holds the lock; any other flock failure leaves *held
    // false.
    if (*held) {
      TLOG(LOG_ERR, kModule, "another update run holds %s: this run is refused", kRunLockPath);
    } else {
      TLOG(LOG_ERR, kModule, "fail to lock %s [%m]", kRunLockPath);
    }
    return UniqueFd();
  }
  return fd;
}

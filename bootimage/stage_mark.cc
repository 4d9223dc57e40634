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

std::string MarkPath(const std::string& dir) { return dir + "/" + kMarkName; }

// A power cut must never leave the mark without the copies it speaks of.
bool SyncFiles(const std::string& dir) {
  UniqueFd dir_fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir_fd.valid()) {
    return false;
  }
  DirPtr entries(opendir(dir.c_str()));
  if (!entries) {
    return false;
  }
  while (const struct dirent* entry = readdir(entries.get())) {
    UniqueFd fd(openat(dir_fd.get(), entry->d_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (fd.valid() && fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && fsync(fd.get()) != 0) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool StageMarked(const std::string& dir) {
  struct stat st;
  return lstat(MarkPath(dir).c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0;
}

int MarkStage(const std::string& dir) {
  const std::string mark = MarkPath(dir);
  if (!SyncFiles(dir)) {
    TLOG(LOG_ERR, kModule, "fail to sync the copies in %s: %s", dir.c_str(), std::strerror(errno));
    return -1;
  }
  UniqueFd fd(open(mark.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  UniqueFd dir_fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid() ||
      write(fd.get(), kMarkText, sizeof kMarkText - 1) !=
          static_cast<ssize_t>(sizeof kMarkText - 1) ||
      fsync(fd.get()) != 0 || !dir_fd.valid() || fsync(dir_fd.get()) != 0) {
    TLOG(LOG_ERR, kModule, "fail to mark %s: %s", mark.c_str(), std::strerror(errno));
    return -1;
  }
  return 0;
}

void UnmarkStage(const std::string& dir) {
  const std::string mark = MarkPath(dir);
  if (unlink(mark.c_str()) != 0 && errno != ENOENT) {
    TLOG(LOG_ERR, kModule, "fail to remove %s: %s", mark.c_str(), std::strerror(errno));
  }
}

#include "run/update_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "libtarn/file/open_dir.h"
#include "libtarn/file/open_file_path.h"
#include "libtarn/memory/malloc_ptr.h"

namespace {

[[nodiscard]] std::string Words(const char* format, std::string_view path, const char* detail) {
  char text[512];
  std::snprintf(text, sizeof text, format, static_cast<int>(path.size()), path.data(), detail);
  return text;
}

}  // namespace

bool UpdateDir::Walk(std::string_view path, UpdateDir* out, std::string* why) {
  // A relative path starts at the current directory, as the program was
  // started from it; every component after that is a real directory.
  UniqueFd dir = OpenDirectoryNoFollow(path);
  if (!dir.valid()) {
    const int error = errno;
    *why = Words(error == ELOOP ? "the update directory %.*s is reached through a symbolic link"
                                : "the update directory %.*s could not be entered: %s",
                 path, std::strerror(error));
    errno = error;
    return false;
  }
  UpdateDir taken;
  taken.dir_ = std::move(dir);
  taken.path_ = std::string(path);
  *out = std::move(taken);
  return true;
}

bool UpdateDir::Take(std::string_view path, UpdateDir* out, std::string* why) {
  UpdateDir taken;
  if (!Walk(path, &taken, why)) {
    return false;
  }
  struct stat st;
  if (fstat(taken.fd(), &st) != 0) {
    const int error = errno;
    *why = Words("the update directory %.*s cannot be examined: %s", path, std::strerror(error));
    errno = error;
    return false;
  }
  // Whoever else may write it could swap the programs and images the run
  // takes from it.
  if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char detail[64];
    std::snprintf(detail, sizeof detail, "owner %u, mode %03o", static_cast<unsigned>(st.st_uid),
                  static_cast<unsigned>(st.st_mode & 07777));
    *why = Words("the update directory %.*s is not root's own (%s)", path, detail);
    errno = EPERM;
    return false;
  }
  if (taken.Enter() != 0) {
    const int error = errno;
    *why = Words("the update directory %.*s could not be entered: %s", path, std::strerror(error));
    errno = error;
    return false;
  }
  // The path as the system names the directory now, for the log lines.
  MallocPtr<char> cwd(getcwd(nullptr, 0));
  if (cwd) {
    taken.path_ = cwd.get();
  }
  *out = std::move(taken);
  return true;
}

bool UpdateDir::Open(std::string_view path, UpdateDir* out, std::string* why) {
  return Walk(path, out, why);
}

int UpdateDir::Enter() const { return fchdir(dir_.get()); }

bool UpdateDir::Has(const char* name) const {
  struct stat st;
  return fstatat(dir_.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

UniqueFd UpdateDir::OpenRegular(const char* name, int flags) const {
  UniqueFd fd(openat(dir_.get(), name, flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) {
    // O_NOFOLLOW reports a link as ELOOP.
    return fd;
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return UniqueFd();
  }
  // Readers of a regular file never wait; a blocking descriptor is what
  // the callers expect.
  const int status = fcntl(fd.get(), F_GETFL);
  if (status < 0 || fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) {
    return UniqueFd();
  }
  return fd;
}

std::string UpdateDir::Reach(std::string_view name) const {
  std::string path = OpenFilePath(dir_.get());
  if (!name.empty()) {
    path += '/';
    path += name;
  }
  return path;
}

std::string UpdateDir::FilePath(const char* name) const {
  auto found = files_.find(std::string_view(name));
  if (found == files_.end()) {
    UniqueFd fd = OpenRegular(name);
    if (!fd.valid()) {
      return errno == ENOENT ? Reach(name) : std::string();
    }
    found = files_.emplace(name, std::move(fd)).first;
  }
  return OpenFilePath(found->second.get());
}

#include "libtarn/file/tmp_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "libtarn/file/move_aside.h"
#include "libtarn/file/unique_fd.h"

namespace {

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Someone may plant the name again between our removal and our creation.
constexpr int kAttempts = 3;

[[nodiscard]] bool TrustedOwner(uid_t uid) { return uid == 0 || uid == geteuid(); }

// A directory whose entries no other account can rename or remove.
[[nodiscard]] bool SafeDirectory(const struct stat& st) {
  return S_ISDIR(st.st_mode) && TrustedOwner(st.st_uid) &&
         ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0);
}

[[nodiscard]] bool OwnDirectory(const struct stat& st) {
  const mode_t permissions = st.st_mode & 07777;
  return S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
         (permissions == 0700 || permissions == 0755);
}

[[nodiscard]] bool OwnFile(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1 &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The directory holding path's last component, reached from "/" without
// following a symbolic link and only through safe directories; *name gets
// the last component. Invalid on failure, with errno set.
[[nodiscard]] UniqueFd OpenParent(const char* path, std::string* name) {
  if (path == nullptr || path[0] != '/') {
    errno = EINVAL;
    return UniqueFd();
  }
  std::vector<std::string_view> parts;
  for (std::string_view rest(path); !rest.empty();) {
    const size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    if (!part.empty()) {
      parts.push_back(part);
    }
    rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash + 1);
  }
  if (parts.empty() || parts.back() == "." || parts.back() == ".." ||
      std::string_view(path).back() == '/') {
    errno = EINVAL;
    return UniqueFd();
  }
  UniqueFd dir(open("/", kDirectoryFlags));
  for (size_t i = 0;; ++i) {
    struct stat st;
    if (!dir.valid() || fstat(dir.get(), &st) != 0) {
      return UniqueFd();
    }
    if (!SafeDirectory(st)) {
      errno = EPERM;
      return UniqueFd();
    }
    if (i + 1 == parts.size()) {
      break;
    }
    if (parts[i] == "..") {
      errno = EINVAL;
      return UniqueFd();
    }
    dir.reset(openat(dir.get(), std::string(parts[i]).c_str(), kDirectoryFlags));
    // A link or a file where a directory belongs.
    if (!dir.valid() && (errno == ELOOP || errno == ENOTDIR)) {
      errno = EPERM;
      return UniqueFd();
    }
  }
  *name = parts.back();
  return dir;
}

// Frees the entry name of the directory parent: a file, link or FIFO is
// unlinked, a directory moved aside and then removed as far as it goes.
[[nodiscard]] bool RemoveInParent(int parent, const std::string& name) {
  struct stat parent_st;
  if (fstat(parent, &parent_st) != 0) {
    return false;
  }
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    struct stat st;
    if (fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return errno == ENOENT;
    }
    if (!S_ISDIR(st.st_mode)) {
      if (unlinkat(parent, name.c_str(), 0) == 0 || errno == ENOENT) {
        return true;
      }
      continue;
    }
    // Whatever is mounted there belongs to someone who may mount: not ours
    // to empty.
    if (st.st_dev != parent_st.st_dev) {
      errno = EBUSY;
      return false;
    }
    std::string aside;
    if (MoveAside(parent, name, &aside)) {
      // The name is free; what stays of the tree is no longer in its way.
      (void)RemoveMovedAside(parent, aside);
      return true;
    }
    if (errno != ENOENT) {
      return false;
    }
  }
  return false;
}

}  // namespace

int TLIBCTmpPathRemove(const char* path) {
  std::string name;
  UniqueFd parent = OpenParent(path, &name);
  return parent.valid() && RemoveInParent(parent.get(), name) ? 0 : -1;
}

int TLIBCTmpFileCreate(const char* path, int flags, mode_t mode) {
  std::string name;
  UniqueFd parent = OpenParent(path, &name);
  if (!parent.valid()) {
    return -1;
  }
  flags &= ~(O_CREAT | O_TRUNC);
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (!RemoveInParent(parent.get(), name)) {
      return -1;
    }
    UniqueFd fd(openat(parent.get(), name.c_str(),
                       flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd.valid()) {
      // The mode asked for, whatever the umask.
      return fchmod(fd.get(), mode) == 0 ? fd.release() : -1;
    }
    if (errno != EEXIST) {
      return -1;
    }
  }
  return -1;
}

int TLIBCTmpFileOpenOwn(const char* path, int flags) {
  std::string name;
  UniqueFd parent = OpenParent(path, &name);
  if (!parent.valid()) {
    return -1;
  }
  // Non-blocking, so that a planted FIFO cannot hold the open.
  flags &= ~(O_CREAT | O_TRUNC | O_EXCL);
  UniqueFd fd(openat(parent.get(), name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    // A link, a directory or a socket where the file belongs.
    if (errno == ELOOP || errno == EISDIR || errno == ENXIO) {
      errno = EPERM;
    }
    return -1;
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0) {
    return -1;
  }
  if (!OwnFile(st)) {
    errno = EPERM;
    return -1;
  }
  if ((flags & O_NONBLOCK) == 0 && fcntl(fd.get(), F_SETFL, flags & ~O_ACCMODE) != 0) {
    return -1;
  }
  return fd.release();
}

int TLIBCTmpFileIsOwn(const char* path) {
  UniqueFd fd(TLIBCTmpFileOpenOwn(path, O_RDONLY));
  return fd.valid() ? 1 : 0;
}

int TLIBCTmpDirTake(const char* path, mode_t mode) {
  std::string name;
  UniqueFd parent = OpenParent(path, &name);
  if (!parent.valid()) {
    return -1;
  }
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    struct stat st;
    if (fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && OwnDirectory(st)) {
      return 0;
    }
    if (!RemoveInParent(parent.get(), name)) {
      return -1;
    }
    if (mkdirat(parent.get(), name.c_str(), mode) != 0) {
      if (errno == EEXIST) {
        continue;
      }
      return -1;
    }
    UniqueFd made(openat(parent.get(), name.c_str(), kDirectoryFlags));
    if (made.valid() && fchmod(made.get(), mode) == 0 && fstat(made.get(), &st) == 0 &&
        OwnDirectory(st)) {
      return 0;
    }
  }
  errno = EPERM;
  return -1;
}

int TLIBCTmpDirIsOwn(const char* path) {
  std::string name;
  UniqueFd parent = OpenParent(path, &name);
  struct stat st;
  return parent.valid() && fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                 OwnDirectory(st)
             ? 1
             : 0;
}

int TLIBCTmpMarkerIsRoot(const char* path, int regular_only) {
  std::string name;
  UniqueFd parent = OpenParent(path, &name);
  struct stat st;
  if (!parent.valid() || fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return 0;
  }
  if (st.st_uid != 0 || (regular_only && !S_ISREG(st.st_mode))) {
    return 0;
  }
  return S_ISREG(st.st_mode) && st.st_nlink != 1 ? 0 : 1;
}

#include "libtarn/file/move_aside.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "libtarn/file/dir_ptr.h"
#include "libtarn/file/unique_fd.h"

namespace {

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Someone may take the new name between its choice and the rename.
constexpr int kAttempts = 3;
// Steps spent on removing a tree moved aside from a fixed name; someone
// else's tree may be far larger than anything this program makes.
constexpr long kAsideBudget = 100000;

// A name beside name in the same directory that nobody else chose: root's
// own, and taken only if it was free (RENAME_NOREPLACE).
[[nodiscard]] std::string AsideName(const std::string& name) {
  uint64_t tag = 0;
  if (getrandom(&tag, sizeof tag, 0) != sizeof tag) {
    tag = static_cast<uint64_t>(getpid()) << 32 ^ static_cast<uint64_t>(time(nullptr));
  }
  char suffix[24];
  std::snprintf(suffix, sizeof suffix, ".%016llx", static_cast<unsigned long long>(tag));
  return "." + name.substr(0, NAME_MAX - sizeof suffix) + suffix;
}

[[nodiscard]] std::vector<std::string> EntriesOf(int dir) {
  std::vector<std::string> names;
  DirPtr stream(fdopendir(openat(dir, ".", kDirectoryFlags)));
  while (stream) {
    const dirent* entry = readdir(stream.get());
    if (entry == nullptr) {
      break;
    }
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      names.emplace_back(entry->d_name);
    }
  }
  return names;
}

// Moves every entry of the directory sub up into top under a new name;
// true when at least one moved.
[[nodiscard]] bool MoveEntriesUp(int sub, int top, uint64_t* serial, long* budget) {
  bool moved = false;
  for (const std::string& entry : EntriesOf(sub)) {
    while (--*budget >= 0) {
      const std::string target = "m" + std::to_string((*serial)++);
      if (renameat2(sub, entry.c_str(), top, target.c_str(), RENAME_NOREPLACE) == 0) {
        moved = true;
        break;
      }
      if (errno != EEXIST) {
        break;
      }
    }
  }
  return moved;
}

}  // namespace

bool MoveAside(int parent, const std::string& name, std::string* aside) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::string candidate = AsideName(name);
    if (renameat2(parent, name.c_str(), parent, candidate.c_str(), RENAME_NOREPLACE) == 0) {
      *aside = std::move(candidate);
      return true;
    }
    if (errno != EEXIST) {
      return false;
    }
  }
  return false;
}

bool RemoveMovedAside(int parent, const std::string& name) {
  struct stat at_name;
  if (fstatat(parent, name.c_str(), &at_name, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT;
  }
  if (!S_ISDIR(at_name.st_mode)) {
    return unlinkat(parent, name.c_str(), 0) == 0 || errno == ENOENT;
  }
  UniqueFd top(openat(parent, name.c_str(), kDirectoryFlags));
  struct stat top_st;
  if (!top.valid() || fstat(top.get(), &top_st) != 0) {
    return false;
  }
  long budget = kAsideBudget;
  uint64_t serial = 0;
  for (bool progress = true; progress && budget > 0;) {
    progress = false;
    for (const std::string& entry : EntriesOf(top.get())) {
      if (--budget < 0) {
        break;
      }
      struct stat st;
      if (fstatat(top.get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        continue;
      }
      if (!S_ISDIR(st.st_mode)) {
        progress = unlinkat(top.get(), entry.c_str(), 0) == 0 || progress;
        continue;
      }
      if (st.st_dev != top_st.st_dev) {
        continue;
      }
      if (unlinkat(top.get(), entry.c_str(), AT_REMOVEDIR) == 0) {
        progress = true;
        continue;
      }
      UniqueFd sub(openat(top.get(), entry.c_str(), kDirectoryFlags));
      struct stat opened;
      if (sub.valid() && fstat(sub.get(), &opened) == 0 && opened.st_dev == st.st_dev &&
          opened.st_ino == st.st_ino) {
        progress = MoveEntriesUp(sub.get(), top.get(), &serial, &budget) || progress;
      }
    }
  }
  return unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0;
}

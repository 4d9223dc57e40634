/*
 * Creates a directory and each missing parent by walking a writable copy of the path one component
 * at a time. Each prefix is cut off with a temporary terminator, checked with stat and, when
 * missing, made with mkdir; the slash is then put back before the next prefix. A UmaskScope clears
 * the process umask for the whole walk when an exact mode is asked for. The fail lambda gives
 * every failure the same shape: error code, end pointer and errno.
 */
#include "libtarn/file/mkdir_p.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "libtarn/error/error.h"
#include "libtarn/error/log.h"
#include "libtarn/memory/malloc_ptr.h"

namespace {

constexpr const char kModuleMkdir[] = "fs_mkdir_p";

// Restores the process umask when the call ends.
class UmaskScope {
 public:
  // umask(0) returns the mask it replaced, and the destructor puts that mask back; with clear
  // false the umask is never touched.
  explicit UmaskScope(bool clear) : active_(clear), saved_(clear ? umask(0) : 0) {}
  ~UmaskScope() {
    if (active_) {
      umask(saved_);
    }
  }
  UmaskScope(const UmaskScope&) = delete;
  UmaskScope& operator=(const UmaskScope&) = delete;

 private:
  bool active_;
  mode_t saved_;
};

[[nodiscard]] bool is_directory(const char* path) {
  struct stat status {};
  return stat(path, &status) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace

int TARNFSMkdirP(const char* path, const char** end, int replace, uid_t owner, gid_t group,
                 int mode) {
  if (path == nullptr || *path == '\0') {
    TLOG(LOG_ERR, kModuleMkdir, "Invaild Argument (%s)=[%d]\n", "!path || !*path", 1);
    ERROR_SET(ERR_BAD_PARAMETER, kModuleMkdir);
    return -1;
  }
  MallocPtr<char> copy(strdup(path));
  if (copy == nullptr) {
    ERROR_SET(ERR_OUT_OF_MEMORY, kModuleMkdir);
    return -1;
  }
  const bool set_owner = owner != static_cast<uid_t>(-1) || group != static_cast<gid_t>(-1);
  const uid_t uid = owner != static_cast<uid_t>(-1) ? owner : geteuid();
  const gid_t gid = group != static_cast<gid_t>(-1) ? group : getegid();
  const mode_t create_mode = mode == -1 ? 0777 : static_cast<mode_t>(mode);
  UmaskScope umask_scope(mode != -1);

  char* text = copy.get();
  const size_t length = std::strlen(text);
  size_t pos = text[0] == '/' ? 1 : 0;
  auto fail = [&](size_t at, int error_number, uint32_t code, int line) {
    error_set(code, kModuleMkdir, line);
    if (end != nullptr) {
      *end = path + at;
    }
    errno = error_number;
    return -1;
  };
  while (pos < length) {
    size_t stop = pos;
    while (stop < length && text[stop] != '/') {
      ++stop;
    }
    // A component followed only by slashes is the last one. For "a/b//c/" (length 7), the stop
    // after c leaves "/", whose strspn of 1 equals 7 minus stop 6, so no empty component follows.
    const bool last = text[stop] == '\0' || std::strspn(text + stop, "/") == length - stop;
    text[stop] = '\0';
    struct stat status {};
    bool exists = stat(text, &status) == 0;
    if (exists && !S_ISDIR(status.st_mode)) {
      if (!replace) {
        return last ? fail(stop, EEXIST, ERR_NOT_A_DIRECTORY, __LINE__)
                    : fail(stop, ENOTDIR, ERR_PATH_COMPONENT, __LINE__);
      }
      (void)unlink(text);  // what stays makes the mkdir below fail
      exists = false;
    }
    if (!exists) {
      if (mkdir(text, create_mode) != 0) {
        int saved = errno;
        // EEXIST on a directory means the directory appeared between the stat and the mkdir, and
        // the walk accepts it; a directory reached this way is not chowned.
        if (saved != EEXIST || !is_directory(text)) {
          return fail(stop, saved, ERR_MKDIR, __LINE__);
        }
      } else if (set_owner && chown(text, uid, gid) != 0) {
        return fail(stop, errno, ERR_MKDIR, __LINE__);
      }
    }
    if (last) {
      break;
    }
    text[stop] = '/';
    pos = stop + 1;
  }
  if (end != nullptr) {
    *end = path + length;
  }
  return 0;
}

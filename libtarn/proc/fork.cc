#include "libtarn/proc/fork.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "libtarn/error/error.h"
#include "libtarn/error/log.h"

namespace {

constexpr const char kModuleFork[] = "proc_fork";

void keep_only_path_in_environment() {
  const char* path = getenv("PATH");
  std::string saved = path != nullptr ? path : "";
  // In a child about to exec: a step that fails has no one to report to.
  (void)clearenv();
  if (path != nullptr) {
    (void)setenv("PATH", saved.c_str(), 1);
  }
}

void set_up_child(int flags) {
  if (flags & PROC_FORK_RESET_PRIORITY) {
    (void)setpriority(PRIO_PROCESS, 0, 0);
  }
  if (flags & PROC_FORK_ONLY_PATH_ENV) {
    keep_only_path_in_environment();
  }
  // PROC_FORK_RELEASE_LOCKS: this program takes no library lock files, so
  // the child holds none to let go of.
  if (flags & PROC_FORK_NULL_STDIO) {
    proc_stdio_to_dev_null({STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO});
  }
  if (flags & PROC_FORK_NEW_SESSION) {
    (void)setsid();
  }
  if ((flags & PROC_FORK_CHDIR_ROOT) && chdir("/") != 0) {
    TLOG(LOG_ERR, kModuleFork, "chdir / failed, %m");
  }
}

}  // namespace

// Runs in a child just before exec, so the descriptor is opened
// inheritable: it may itself become a standard stream.
void proc_stdio_to_dev_null(std::initializer_list<int> targets) {
  int null_fd = open("/dev/null", O_RDWR);
  if (null_fd < 0) {
    return;
  }
  for (int target : targets) {
    if (target != null_fd) {
      (void)dup2(null_fd, target);
    }
  }
  if (null_fd > 2) {
    (void)close(null_fd);
  }
}

pid_t proc_fork(int flags) {
  (void)std::fflush(nullptr);  // a stream that cannot flush fails at its own next write
  pid_t pid = fork();
  if (pid < 0) {
    ERROR_SET(ERR_FORK, kModuleFork);
    return -1;
  }
  if (pid == 0) {
    set_up_child(flags);
  }
  return pid;
}

pid_t proc_fork_close_io(void) {
  pid_t pid = fork();
  if (pid < 0) {
    TLOG(LOG_ERR, kModuleFork, "fork error, errno=%m");
    return -1;
  }
  if (pid == 0) {
    proc_stdio_to_dev_null({STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO});
  }
  return pid;
}

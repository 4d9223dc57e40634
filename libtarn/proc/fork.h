// Starting a child process: fork with the child set up as flags say. The
// runners of child.h and proc.h start every child through here.
#pragma once

#include <sys/types.h>

#include <initializer_list>

// Child set-up flags of proc_fork, applied in the child in the order listed.
enum : int {
  PROC_FORK_RESET_PRIORITY = 0x80,  // scheduling priority back to 0
  PROC_FORK_ONLY_PATH_ENV = 0x08,   // environment cleared except PATH
  PROC_FORK_RELEASE_LOCKS = 0x02,   // let go of the library's lock files
  PROC_FORK_NULL_STDIO = 0x01,      // stdin, stdout and stderr on /dev/null
  PROC_FORK_NEW_SESSION = 0x20,     // setsid
  PROC_FORK_CHDIR_ROOT = 0x10,      // working directory "/"
};
// The two combinations the updater uses: detached, quiet, only PATH set;
// the second also leaves the caller's working directory.
constexpr int PROC_EXEC_DETACHED = 0xAB;
constexpr int PROC_EXEC_DETACHED_ROOT = 0xBB;

// fork after flushing stdio: the child's id in the parent, 0 in the child
// (set up as flags say), -1 when fork fails.
[[nodiscard]] pid_t proc_fork(int flags);
// fork with the child's standard streams on /dev/null.
[[nodiscard]] pid_t proc_fork_close_io(void);

// In a child about to exec: points the given standard descriptors at
// /dev/null; they stay as they are when it cannot be opened.
void proc_stdio_to_dev_null(std::initializer_list<int> targets);

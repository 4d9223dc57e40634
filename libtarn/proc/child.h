// Running a child process and judging how it ended: the one place that takes
// a wait status apart.
//
// Every child of the program is run here: a command line through the shell
// (proc_run_shell), a program with an argument vector (proc_run_argv), or a
// child of proc_fork/proc_fork_close_io waited for (proc_wait) or polled
// (proc_poll). The result tells whether the child ran, its exit status, or
// the signal that ended it. What counts as success is the caller's policy,
// named by the predicate it asks: succeeded() (exited with status 0; the
// normal policy), exited() (any exit status, but not a signal) or started()
// (however it ended).
#pragma once

#include <sys/types.h>

class [[nodiscard]] ChildEnd {
 public:
  // From a wait status as system(3) or waitpid give it; -1 is a child that
  // could not be started or waited for.
  static ChildEnd FromWaitStatus(int wait_status);
  static ChildEnd NotRun() { return ChildEnd(Kind::kNotRun, -1); }
  // Waiting found no such child (ECHILD): something else collected it.
  static ChildEnd ReapedElsewhere() { return ChildEnd(Kind::kReapedElsewhere, 0); }

  [[nodiscard]] bool started() const { return kind_ != Kind::kNotRun; }
  [[nodiscard]] bool reaped_elsewhere() const { return kind_ == Kind::kReapedElsewhere; }
  [[nodiscard]] bool exited() const { return kind_ == Kind::kExited; }
  [[nodiscard]] bool signaled() const { return kind_ == Kind::kSignaled; }
  [[nodiscard]] bool succeeded() const { return exited() && exit_status() == 0; }

  // 0-255 when exited(), else -1.
  [[nodiscard]] int exit_status() const;
  // The signal that ended the child when signaled(), else 0.
  [[nodiscard]] int signal() const;
  // The raw wait status, for messages that show it: -1 when not run, 0 when
  // reaped elsewhere.
  [[nodiscard]] int wait_status() const { return wait_status_; }
  // Bits 8 to 15 of the raw wait status (what WEXITSTATUS gives for any
  // status), for messages that show that number.
  [[nodiscard]] int status_byte() const { return (wait_status_ >> 8) & 0xFF; }

 private:
  enum class Kind { kNotRun, kReapedElsewhere, kExited, kSignaled };
  ChildEnd(Kind kind, int wait_status) : kind_(kind), wait_status_(wait_status) {}

  Kind kind_;
  int wait_status_;
};

// Runs command through /bin/sh (system(3)) and waits for it.
ChildEnd proc_run_shell(const char* command);

// Runs path (no search in PATH) with argv (argv[0] first, null-terminated)
// in a child set up as the proc_fork flags say, and waits for it. A child
// that cannot execute path exits with status 255. While it waits, an
// SA_NOCLDWAIT flag on SIGCHLD is lifted so that the status can be collected.
ChildEnd proc_run_argv(const char* path, int flags, char* const argv[]);

// Waits for child, again when interrupted.
ChildEnd proc_wait(pid_t child);

// Looks whether child has ended, without blocking: false while it runs;
// true with *end set once it ended or can no longer be waited for.
[[nodiscard]] bool proc_poll(pid_t child, ChildEnd* end);

#include "libtarn/proc/child.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "libtarn/proc/fork.h"

namespace {

constexpr int kExecFailedStatus = 255;

// Waits for child as options say: false while it still runs (WNOHANG only),
// else true with its end.
[[nodiscard]] bool collect(pid_t child, int options, ChildEnd* end) {
  for (;;) {
    int status = 0;
    pid_t done = waitpid(child, &status, options);
    if (done == child) {
      *end = ChildEnd::FromWaitStatus(status);
      return true;
    }
    if (done == 0) {
      return false;
    }
    if (errno == EINTR) {
      continue;
    }
    *end = errno == ECHILD ? ChildEnd::ReapedElsewhere() : ChildEnd::NotRun();
    return true;
  }
}

}  // namespace

ChildEnd ChildEnd::FromWaitStatus(int wait_status) {
  if (wait_status == -1) {
    return NotRun();
  }
  if (WIFSIGNALED(wait_status)) {
    return ChildEnd(Kind::kSignaled, wait_status);
  }
  return ChildEnd(Kind::kExited, wait_status);
}

int ChildEnd::exit_status() const { return exited() ? WEXITSTATUS(wait_status_) : -1; }

int ChildEnd::signal() const { return signaled() ? WTERMSIG(wait_status_) : 0; }

ChildEnd proc_run_shell(const char* command) {
  return ChildEnd::FromWaitStatus(std::system(command));
}

ChildEnd proc_run_argv(const char* path, int flags, char* const argv[]) {
  // With SA_NOCLDWAIT the kernel reaps the child itself and its status is
  // lost; lift the flag while this call waits.
  struct sigaction previous {};
  bool restore = false;
  if (sigaction(SIGCHLD, nullptr, &previous) == 0 && (previous.sa_flags & SA_NOCLDWAIT) != 0) {
    struct sigaction waiting = previous;
    waiting.sa_flags &= ~SA_NOCLDWAIT;
    restore = sigaction(SIGCHLD, &waiting, nullptr) == 0;
  }
  pid_t pid = proc_fork(flags);
  if (pid == 0) {
    execv(path, argv);
    _exit(kExecFailedStatus);
  }
  ChildEnd end = pid > 0 ? proc_wait(pid) : ChildEnd::NotRun();
  if (restore) {
    (void)sigaction(SIGCHLD, &previous, nullptr);
  }
  return end;
}

ChildEnd proc_wait(pid_t child) {
  ChildEnd end = ChildEnd::NotRun();
  (void)collect(child, 0, &end);  // a failed wait leaves end as NotRun
  return end;
}

bool proc_poll(pid_t child, ChildEnd* end) { return collect(child, WNOHANG, end); }

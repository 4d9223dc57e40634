// Cuts a piece of work at each of its steps: the work runs in a child
// process that is killed just before its n-th system call, for n = 1, 2, ...
// until it runs through. Everything it did before that call is done, nothing
// after it: each cut shows a moment a power cut or a kill could leave.
#pragma once

#include <errno.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace cut_test {

// Whether this system has no process tracing at all (ptrace answers ENOSYS,
// as under qemu-user): the cut tests cannot run there.
inline bool TracingMissing() {
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    _exit(ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0 && errno == ENOSYS ? 1 : 0);
  }
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

// What became of one run of the work.
enum class Cut { kCut, kRanThrough, kBroken };

// Runs work in a traced child and kills it on entry to its n-th system call
// (from 1). kRanThrough when it ended before (its result is then in *result);
// kBroken when the child could not be traced.
inline Cut RunCutAt(const std::function<int()>& work, int n, int* result) {
  const pid_t pid = fork();
  if (pid < 0) return Cut::kBroken;
  if (pid == 0) {
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(126);
    raise(SIGSTOP);
    _exit(work());
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status) ||
      ptrace(PTRACE_SETOPTIONS, pid, nullptr,
             reinterpret_cast<void*>(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL)) != 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return Cut::kBroken;
  }
  int entries = 0;
  bool at_entry = true;
  int pass_signal = 0;
  for (;;) {
    if (ptrace(PTRACE_SYSCALL, pid, nullptr, reinterpret_cast<void*>(pass_signal)) != 0 ||
        waitpid(pid, &status, 0) != pid) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return Cut::kBroken;
    }
    pass_signal = 0;
    if (WIFEXITED(status)) {
      *result = WEXITSTATUS(status);
      return Cut::kRanThrough;
    }
    if (WIFSIGNALED(status)) return Cut::kBroken;
    if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
      pass_signal = WSTOPSIG(status);
      continue;
    }
    if (at_entry && ++entries == n) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return Cut::kCut;
    }
    at_entry = !at_entry;
  }
}

// Cuts work at every step in turn, calling before() ahead of each run and
// check() after each cut; stops at the first check that fails. The number
// of cuts made, or -1 when a run could not be traced, a check failed or the
// work failed when it ran through.
inline int CutAtEveryStep(const std::function<int()>& work, const std::function<bool()>& before,
                          const std::function<bool()>& check) {
  for (int n = 1;; ++n) {
    if (!before()) return -1;
    int result = -1;
    switch (RunCutAt(work, n, &result)) {
      case Cut::kCut:
        if (!check()) return -1;
        break;
      case Cut::kRanThrough:
        return result == 0 && check() ? n - 1 : -1;
      case Cut::kBroken:
        return -1;
    }
  }
}

}  // namespace cut_test

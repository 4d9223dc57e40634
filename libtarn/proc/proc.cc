/*
 * Starts child programs from an argument vector and reports how they ended, and gives out pipe
 * streams of a child's standard output. proc_run_list, proc_execl and proc_exec turn a
 * null-terminated argument list into a calloc'd vector for proc_run_argv. proc_popen forks with
 * the write end of a pipe on the child's stdout and records stream and pid in a linked registry;
 * proc_close_popen later finds the pid there, closes the stream and waits. The registry is guarded
 * by a spin lock that fork handling leaves unlocked in the child. proc_fgets and proc_read retry
 * calls interrupted by a signal.
 */
#include "libtarn/proc/proc.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "libtarn/error/error.h"
#include "libtarn/error/log.h"
#include "libtarn/memory/malloc_ptr.h"
#include "libtarn/proc/child.h"

namespace {

// Module names passed to ERROR_SET, so that an error code can be traced to the call that set it.
constexpr const char kModuleExecl[] = "proc_execl";
constexpr const char kModulePopen[] = "proc_popen";
constexpr const char kModulePclose[] = "proc_pclose";
constexpr const char kModuleFgets[] = "proc_fgets";
constexpr const char kModuleRead[] = "proc_read";

// Exit status of a proc_popen child that could not move its output onto stdout or could not exec,
// the number a shell uses for a command it cannot run.
constexpr int kPopenExecFailedStatus = 127;
constexpr int kReadAttempts = 3;

// Registry of open proc_popen streams, newest first.
struct PopenNode {
  FILE* stream = nullptr;
  pid_t pid = -1;
  PopenNode* next = nullptr;
};
PopenNode* registry_head = nullptr;
// 0 when free, 1 when held.
std::atomic<int> registry_lock{0};

void lock_registry() {
  for (;;) {
    // Spins up to 65536 exchanges before yielding the CPU, then starts over; the acquire order
    // pairs with the release store in unlock_registry.
    for (int attempt = 0; attempt < 65536; ++attempt) {
      if (registry_lock.exchange(1, std::memory_order_acquire) == 0) {
        return;
      }
    }
    sched_yield();
  }
}

void unlock_registry() { registry_lock.store(0, std::memory_order_release); }

// A child forked while another thread held the lock must not inherit it held.
[[maybe_unused]] const int fork_handler_registered =
    pthread_atfork(nullptr, nullptr, unlock_registry);

// A zero-filled vector of path and the arguments up to the null, or null
// when out of memory. Freed with free.
[[nodiscard]] char** vector_from_list(const char* path, va_list args) {
  va_list counting;
  // The counting pass uses a copy, so args still points at the first argument when the vector is
  // filled below.
  va_copy(counting, args);
  size_t count = 0;
  while (va_arg(counting, const char*) != nullptr) {
    ++count;
  }
  va_end(counting);
  // count + 2 slots: path, the count arguments, and a null end that calloc has already zeroed; for
  // path "/bin/echo" and the list "first", null, that gives {"/bin/echo", "first", null}.
  auto** vector = static_cast<char**>(std::calloc(count + 2, sizeof(char*)));
  if (vector != nullptr) {
    // The strings are not copied: the vector points into the caller's arguments and is only valid
    // while they are.
    vector[0] = const_cast<char*>(path);
    for (size_t i = 1; i <= count; ++i) {
      vector[i] = const_cast<char*>(va_arg(args, const char*));
    }
  }
  return vector;
}

// Accepts one or more 'r' and nothing else: "r" and "rr" pass, while "", "rx" and "w" fail.
[[nodiscard]] bool known_mode(const char* mode) {
  if (*mode == '\0') {
    return false;
  }
  for (const char* letter = mode; *letter != '\0'; ++letter) {
    if (*letter != 'r') {
      return false;
    }
  }
  return true;
}

}  // namespace

namespace {

ChildEnd run_list(const char* path, int flags, va_list args) {
  // MallocPtr frees the vector once proc_run_argv returns; when calloc fails, no child is started
  // and the end is NotRun.
  MallocPtr<char*> vector(vector_from_list(path, args));
  return vector != nullptr ? proc_run_argv(path, flags, vector.get()) : ChildEnd::NotRun();
}

}  // namespace

ChildEnd proc_run_list(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  ChildEnd end = run_list(path, flags, args);
  va_end(args);
  return end;
}

// Same list handling as proc_run_list; the ChildEnd is then folded into a single number.
int proc_execl(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  ChildEnd end = run_list(path, flags, args);
  va_end(args);
  // A child reaped elsewhere (ECHILD) has told nobody how it ended: a
  // failure, like one that could not run or was killed.
  if (!end.exited()) {
    ERROR_SET(ERR_EXEC, kModuleExecl);
    return -1;
  }
  // A program that itself exits with 255 cannot be told apart here from a path that could not be
  // executed.
  return end.exit_status();
}

int proc_exec(const char* path, const char* arg1, const char* arg2, const char* arg3,
              const char* arg4) {
  // The first null among arg1 to arg4 ends the list, so later arguments are ignored. The end
  // marker is cast because run_list reads each argument with va_arg as const char*.
  return proc_execl(path, PROC_EXEC_DETACHED_ROOT, arg1, arg2, arg3, arg4,
                    static_cast<const char*>(nullptr));
}

FILE* proc_popen(const char* path, const char* mode, char* const argv[]) {
  if (path == nullptr || mode == nullptr || argv == nullptr || !known_mode(mode)) {
    ERROR_SET(ERR_BAD_PARAMETER, kModulePopen);
    return nullptr;
  }
  int ends[2];
  // Both ends are close-on-exec, so no other program started later inherits them; the child's copy
  // of the write end loses the flag when it is dup2'd onto stdout.
  if (pipe2(ends, O_CLOEXEC) != 0) {
    ERROR_SET(ERR_SYSCALL, kModulePopen);
    return nullptr;
  }
  const int read_end = ends[0];
  const int write_end = ends[1];
  // The node is allocated before any child exists, so running out of memory never leaves a started
  // program behind.
  std::unique_ptr<PopenNode> node(new (std::nothrow) PopenNode);
  if (node == nullptr) {
    ERROR_SET(ERR_OUT_OF_MEMORY, kModulePopen);
    (void)close(read_end);
    (void)close(write_end);
    return nullptr;
  }
  // Holding the lock across fork gives the child a registry that no other thread is changing in
  // the middle; the atfork handler then unlocks it in the child.
  lock_registry();
  pid_t pid = fork();
  node->pid = pid;
  unlock_registry();
  if (pid == 0) {
    // A program whose output would not reach the stream must not run.
    if (write_end != STDOUT_FILENO) {
      // dup2 gives descriptor 1 without close-on-exec. When the write end already is 1 (the
      // caller's stdout was closed), dup2 would change nothing, so the else branch clears the flag
      // with fcntl instead, and execv keeps it open.
      if (dup2(write_end, STDOUT_FILENO) < 0) {
        _exit(kPopenExecFailedStatus);
      }
    } else if (fcntl(STDOUT_FILENO, F_SETFD, 0) != 0) {
      TLOG(LOG_ERR, kModulePopen, "fcntl failed, %m");
    }
    // Only stdout stays connected; stdin and stderr are pointed at /dev/null.
    proc_stdio_to_dev_null({STDIN_FILENO, STDERR_FILENO});
    // The program must not hold the other children's output pipes open.
    for (PopenNode* open_node = registry_head; open_node != nullptr; open_node = open_node->next) {
      // The child owns its copy of the list, frozen at fork, so it walks it without the lock.
      // Descriptors 0-2 are skipped so that the stdout just set up is never closed.
      int fd = fileno(open_node->stream);
      if (fd > STDERR_FILENO) {
        (void)close(fd);
      }
    }
    // execv does no PATH search: a path without a slash, such as "true", is looked up in the
    // working directory.
    execv(path, argv);
    _exit(kPopenExecFailedStatus);
  }
  (void)close(write_end);
  // The write end was closed above on this path as well, so only the read end is left to release.
  if (pid < 0) {
    ERROR_SET(ERR_FORK, kModulePopen);
    (void)close(read_end);
    return nullptr;
  }
  // The read end stays close-on-exec: no other program needs it.
  node->stream = fdopen(read_end, "r");
  // node is still owned by the unique_ptr here and is freed on return.
  if (node->stream == nullptr) {
    ERROR_SET(ERR_OPEN, kModulePopen);
    (void)close(read_end);
    return nullptr;
  }
  FILE* stream = node->stream;
  lock_registry();
  // Newest streams go first; release hands the node to the list, and proc_close_popen takes it
  // back.
  node->next = registry_head;
  registry_head = node.release();
  unlock_registry();
  return stream;
}

FILE* proc_popenl(const char* path, const char* mode, ...) {
  // path is checked here because vector_from_list puts it into slot 0 unchecked; mode and the
  // vector are checked by proc_popen.
  if (path == nullptr || mode == nullptr) {
    ERROR_SET(ERR_BAD_PARAMETER, kModulePopen);
    return nullptr;
  }
  va_list args;
  va_start(args, mode);
  MallocPtr<char*> vector(vector_from_list(path, args));
  va_end(args);
  if (vector == nullptr) {
    ERROR_SET(ERR_OUT_OF_MEMORY, kModulePopen);
    return nullptr;
  }
  return proc_popen(path, mode, vector.get());
}

ChildEnd proc_close_popen(FILE* stream) {
  if (stream == nullptr) {
    ERROR_SET(ERR_BAD_PARAMETER, kModulePclose);
    return ChildEnd::NotRun();
  }
  std::unique_ptr<PopenNode> node;
  lock_registry();
  // Walking the links by address unlinks the node without keeping track of the one before it.
  for (PopenNode** link = &registry_head; *link != nullptr; link = &(*link)->next) {
    if ((*link)->stream == stream) {
      node.reset(*link);
      *link = node->next;
      (void)std::fclose(stream);
      break;
    }
  }
  unlock_registry();
  // A stream that is not in the registry is neither closed nor waited for.
  if (node == nullptr) {
    ERROR_SET(ERR_NOT_OUR_STREAM, kModulePclose);
    return ChildEnd::NotRun();
  }
  ChildEnd end = proc_wait(node->pid);
  // A child that neither exited nor was signaled, for example one already reaped while SIGCHLD is
  // ignored, gets the same error code as a stream that is not in the registry.
  if (!end.exited() && !end.signaled()) {
    ERROR_SET(ERR_NOT_OUR_STREAM, kModulePclose);
    return ChildEnd::NotRun();
  }
  return end;
}

int proc_pclose(FILE* stream) {
  ChildEnd end = proc_close_popen(stream);
  // The raw wait status, to be decoded with WIFEXITED and WEXITSTATUS; -1 for every case that is
  // not run.
  return end.started() ? end.wait_status() : -1;
}

char* proc_fgets(char* buffer, int size, FILE* stream) {
  if (buffer == nullptr || stream == nullptr || size <= 0) {
    ERROR_SET(ERR_BAD_PARAMETER, kModuleFgets);
    return nullptr;
  }
  const int saved = errno;
  char* result = nullptr;
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    // errno is cleared before each try, so an EINTR left from earlier cannot cause a retry; end of
    // file returns null with errno 0 and stops the loop. Three interruptions in a row give null.
    errno = 0;
    result = std::fgets(buffer, size, stream);
    if (result != nullptr || errno != EINTR) {
      break;
    }
  }
  // The caller's errno comes back even after a failure, so the cause of a null result is not kept
  // in errno.
  errno = saved;
  return result;
}

ssize_t proc_read(int fd, void* buffer, size_t count) {
  // A count of 0 is rejected instead of being passed to read.
  if (buffer == nullptr || count == 0 || fd < 0) {
    ERROR_SET(ERR_BAD_PARAMETER, kModuleRead);
    return -1;
  }
  const int saved = errno;
  ssize_t result = -1;
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    errno = 0;
    result = read(fd, buffer, count);
    // Only EINTR is retried; any other error and end of file (0) are returned at once, and three
    // EINTR in a row end with -1.
    if (result >= 0 || errno != EINTR) {
      break;
    }
  }
  errno = saved;
  return result;
}

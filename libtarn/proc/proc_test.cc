/*
 * Tests the child runners and pipe streams against real programs: exit statuses and signals, and
 * the child's set-up under different flags. Also covered: SIGCHLD set to no-wait or ignored, which
 * standard descriptors a popen child sees, several streams open at once, bad arguments, and
 * retries after an interrupted read. Tests that change process-wide state, such as the
 * environment, scheduling priority, standard descriptors, SIGCHLD or SIGALRM handling, save it
 * first and put it back at the end. The helper classes StdioSwap and AlarmInterrupts do this for
 * descriptors and the interval timer.
 */
#include "libtarn/proc/proc.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "libtarn/error/error.h"
#include "tests/appliance/temp_dir.h"

namespace {

// Reads in 64-byte pieces, so a longer line arrives in parts and is joined here; it stops at end
// of file or at the first error.
std::string read_all(FILE* stream) {
  std::string text;
  char line[64];
  while (proc_fgets(line, sizeof line, stream) != nullptr) {
    text += line;
  }
  return text;
}

TEST(ProcExecl, ReturnsTheExitStatus) {
  const struct {
    const char* path;
    const char* script;  // for /bin/sh -c, or null
    int result;
  } cases[] = {
      {.path = "/bin/true", .script = nullptr, .result = 0},
      {.path = "/bin/false", .script = nullptr, .result = 1},
      {.path = "/no/such/program", .script = nullptr, .result = 255},
      {.path = "true", .script = nullptr, .result = 255},  // no PATH search
      {.path = "/bin/sh", .script = "exit 7", .result = 7},
      {.path = "/bin/sh", .script = "exit 255", .result = 255},
  };
  for (const auto& c : cases) {
    int result = c.script != nullptr ? proc_execl(c.path, 0, "-c", c.script, nullptr)
                                     : proc_execl(c.path, 0, nullptr);
    EXPECT_EQ(result, c.result) << c.path << " " << (c.script ? c.script : "");
  }
}

// The ChildEnd form tells what the number of proc_execl folds into -1; the
// number is the same child's end.
TEST(ProcRunList, TellsHowTheChildEndedAndProcExeclAgrees) {
  const struct {
    const char* script;
    bool exited;
    int exit_status;
    int signal;
    int execl;
  } cases[] = {
      {"exit 0", true, 0, 0, 0},
      {"exit 3", true, 3, 0, 3},
      {"kill -TERM $$", false, -1, SIGTERM, -1},
      {"kill -KILL $$", false, -1, SIGKILL, -1},
  };
  for (const auto& c : cases) {
    // exit_status is -1 and signal is 0 where they do not apply, as the table expects: a signaled
    // shell has no exit status, and an exited one has no signal.
    const ChildEnd end = proc_run_list("/bin/sh", 0, "-c", c.script, nullptr);
    EXPECT_TRUE(end.started()) << c.script;
    EXPECT_EQ(end.exited(), c.exited) << c.script;
    EXPECT_EQ(end.exit_status(), c.exit_status) << c.script;
    EXPECT_EQ(end.signal(), c.signal) << c.script;
    EXPECT_EQ(proc_execl("/bin/sh", 0, "-c", c.script, nullptr), c.execl) << c.script;
  }
}

TEST(ProcClosePopen, AStreamNotFromPopenIsLeftOpenAndNotRun) {
  // A stream opened with fopen was never registered, so proc_close_popen must not touch it.
  FILE* foreign = std::fopen("/dev/null", "re");
  ASSERT_NE(foreign, nullptr);
  // Clears the error code so that the check below sees only the code set by proc_close_popen.
  error_set(0, nullptr, 0);
  const ChildEnd end = proc_close_popen(foreign);
  EXPECT_FALSE(end.started());
  EXPECT_EQ(error_code_get(), ERR_NOT_OUR_STREAM);
  // fclose succeeding shows that the stream was still open after proc_close_popen.
  EXPECT_EQ(std::fclose(foreign), 0) << "the stream was closed";
  EXPECT_FALSE(proc_close_popen(nullptr).started());
}

TEST(ProcExecl, AChildEndedByASignalIsAnError) {
  error_set(0, nullptr, 0);
  // The detached flags make no difference here: a signal still gives -1 and sets ERR_EXEC.
  EXPECT_EQ(proc_execl("/bin/sh", PROC_EXEC_DETACHED, "-c", "kill -KILL $$", nullptr), -1);
  EXPECT_EQ(error_code_get(), ERR_EXEC);
}

TEST(ProcExecl, CollectsTheStatusUnderNoChildWaitAndRestoresIt) {
  struct sigaction original {};
  ASSERT_EQ(sigaction(SIGCHLD, nullptr, &original), 0);
  struct sigaction no_wait {};
  no_wait.sa_handler = SIG_DFL;
  // With SA_NOCLDWAIT, exited children are not meant to become zombies; the test expects
  // proc_execl to get status 5 anyway.
  no_wait.sa_flags = SA_NOCLDWAIT;
  sigemptyset(&no_wait.sa_mask);
  ASSERT_EQ(sigaction(SIGCHLD, &no_wait, nullptr), 0);

  int result = proc_execl("/bin/sh", 0, "-c", "exit 5", nullptr);
  struct sigaction after {};
  // The disposition is read back before the original is restored, to check that it still has
  // SIG_DFL with SA_NOCLDWAIT after the call.
  sigaction(SIGCHLD, nullptr, &after);
  sigaction(SIGCHLD, &original, nullptr);

  EXPECT_EQ(result, 5);
  EXPECT_NE(after.sa_flags & SA_NOCLDWAIT, 0);
  EXPECT_EQ(after.sa_handler, SIG_DFL);
}

// A child the kernel reaped itself (SIGCHLD ignored) has told nobody how it
// ended: that is a failure, never a status of 0.
TEST(ProcExecl, ChildReapedElsewhereIsAFailure) {
  struct sigaction original {};
  ASSERT_EQ(sigaction(SIGCHLD, nullptr, &original), 0);
  // With SIGCHLD ignored the kernel reaps every child itself, so no exit status can be collected.
  signal(SIGCHLD, SIG_IGN);
  error_set(0, nullptr, 0);
  int is_false = proc_execl("/bin/false", 0, nullptr);
  // Read at once, before later calls can overwrite the error code.
  uint32_t code = error_code_get();
  int missing = proc_execl("/no/such/program", 0, nullptr);
  int succeeded = proc_execl("/bin/true", 0, nullptr);
  // The pipe still carries the output; only the status at close is lost.
  FILE* stream = proc_popenl("/bin/sh", "r", "-c", "echo out; exit 7", nullptr);
  std::string output = stream != nullptr ? read_all(stream) : "";
  // proc_pclose gives -1 here and sets ERR_NOT_OUR_STREAM, the code also used for a stream that is
  // not in the registry.
  int closed = stream != nullptr ? proc_pclose(stream) : 0;
  uint32_t pclose_code = error_code_get();
  sigaction(SIGCHLD, &original, nullptr);

  EXPECT_EQ(is_false, -1);
  EXPECT_EQ(code, ERR_EXEC);
  EXPECT_EQ(missing, -1);
  EXPECT_EQ(succeeded, -1) << "nobody can tell that it succeeded";
  EXPECT_EQ(output, "out\n");
  EXPECT_EQ(closed, -1);
  EXPECT_EQ(pclose_code, ERR_NOT_OUR_STREAM);
}

// What a program started by proc_exec finds: "/" as working directory, only
// PATH in its environment, standard streams on /dev/null, its own session
// and the normal priority.
TEST(ProcExec, ChildIsDetachedAndClean) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string report = dir.file("report");
  const std::string environ_copy = dir.file("environ");
  setenv("PROC_TEST_MARKER", "visible", 1);
  // Nice 5 and the marker variable are set before the call, so the child must undo both to pass.
  ASSERT_EQ(setpriority(PRIO_PROCESS, 0, 5), 0);
  // sh -c receives report.c_str() and environ_copy.c_str() as $0 and $1. fd 3 is opened on the
  // report because the child's stdout is /dev/null. Field 6 of /proc/PID/stat is the session id
  // and field 19 the nice value.
  int result = proc_exec("/bin/sh", "-c",
                         "fds=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2);"
                         "exec 3> \"$0\"; pwd >&3; echo \"$fds\" >&3;"
                         "cut -d' ' -f6 /proc/$$/stat >&3; echo $$ >&3;"
                         "cut -d' ' -f19 /proc/$$/stat >&3; cat /proc/$$/environ > \"$1\"",
                         report.c_str(), environ_copy.c_str());
  setpriority(PRIO_PROCESS, 0, 0);
  unsetenv("PROC_TEST_MARKER");
  ASSERT_EQ(result, 0);

  std::istringstream lines(read_file(report));
  std::string cwd, in, out, err, session, pid, nice;
  // The report holds, one item after another: working directory, the three fd targets, session id,
  // pid and nice value.
  lines >> cwd >> in >> out >> err >> session >> pid >> nice;
  EXPECT_EQ(cwd, "/");
  EXPECT_EQ(in, "/dev/null");
  EXPECT_EQ(out, "/dev/null");
  EXPECT_EQ(err, "/dev/null");
  EXPECT_EQ(session, pid) << "leads its own session";
  EXPECT_EQ(nice, "0");

  const char* path = getenv("PATH");
  // /proc/PID/environ separates entries with NUL, so the only entry the child may have is "PATH="
  // with the caller's value and a trailing NUL, or nothing when PATH is unset.
  std::string expected = path != nullptr ? std::string("PATH=") + path + '\0' : "";
  EXPECT_EQ(read_file(environ_copy), expected);
}

TEST(ProcExecl, FlagsZeroKeepTheCallersSetUp) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  setenv("PROC_TEST_MARKER", "visible", 1);
  // Flags 0 keep the caller's environment, so the marker variable reaches the shell.
  int result = proc_execl("/bin/sh", 0, "-c", "test \"$PROC_TEST_MARKER\" = visible", nullptr);
  unsetenv("PROC_TEST_MARKER");
  EXPECT_EQ(result, 0);
}

TEST(ProcForkCloseIo, ChildStreamsAreDevNull) {
  pid_t pid = proc_fork_close_io();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int wrong = 0;
    for (int fd = 0; fd <= 2; ++fd) {
      char target[64] = {};
      std::string link = "/proc/self/fd/" + std::to_string(fd);
      if (readlink(link.c_str(), target, sizeof target - 1) < 0 ||
          std::string(target) != "/dev/null") {
        wrong |= 1 << fd;
      }
    }
    // Exit status as a bit mask: 5 would mean that fds 0 and 2 were not on /dev/null.
    _exit(wrong);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "bit n set: fd n not on /dev/null";
}

// Replaces a standard descriptor for the length of a test.
class StdioSwap {
 public:
  // dup keeps the original so the destructor can put it back on target; copying is deleted so that
  // the saved descriptor is restored and closed only once.
  StdioSwap(int target, int replacement) : target_(target), saved_(dup(target)) {
    dup2(replacement, target);
  }
  ~StdioSwap() {
    dup2(saved_, target_);
    close(saved_);
  }
  StdioSwap(const StdioSwap&) = delete;
  StdioSwap& operator=(const StdioSwap&) = delete;

 private:
  int target_;
  int saved_;
};

TEST(ProcPopen, ReadsOutputWhileStderrAndStdinStayApart) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  // The caller's stdin holds data the child must not see; the caller's
  // stderr must get nothing from the child.
  int input[2];
  ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
  // The write end is closed at once, so a reader of this pipe would see "secret\n" and then end of
  // file; the child must see none of it.
  ASSERT_EQ(write(input[1], "secret\n", 7), 7);
  close(input[1]);
  int caller_err = open(dir.file("stderr").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(caller_err, 0);
  std::string output;
  int status = -1;
  {
    StdioSwap in(STDIN_FILENO, input[0]);
    StdioSwap err(STDERR_FILENO, caller_err);
    char* const argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"),
                          const_cast<char*>("echo one; echo noise >&2; cat; echo two; exit 3"),
                          nullptr};
    FILE* stream = proc_popen("/bin/sh", "r", argv);
    ASSERT_NE(stream, nullptr);
    output = read_all(stream);
    status = proc_pclose(stream);
  }
  close(input[0]);
  close(caller_err);
  EXPECT_EQ(output, "one\ntwo\n");
  ASSERT_TRUE(WIFEXITED(status));
  // proc_pclose gives the raw wait status, which is decoded here.
  EXPECT_EQ(WEXITSTATUS(status), 3);
  // "noise" went to the child's /dev/null, never to the caller's stderr file.
  EXPECT_EQ(read_file(dir.file("stderr")), "");
}

TEST(ProcPopenl, VectorStartsWithThePath) {
  // /proc/PID/cmdline ends every argument with NUL, and tr turns each into '|', which is why the
  // expected text ends in '|'.
  const char* script = "tr '\\000' '|' < /proc/$$/cmdline";
  FILE* stream = proc_popenl("/bin/sh", "r", "-c", script, "arg one", nullptr);
  ASSERT_NE(stream, nullptr);
  // The first argument is the full path given to proc_popenl, not a short program name.
  EXPECT_EQ(read_all(stream), std::string("/bin/sh|-c|") + script + "|arg one|");
  EXPECT_EQ(proc_pclose(stream), 0);
}

TEST(ProcPopen, MissingProgramGives127) {
  // fork and the stream still succeed; only the child fails, at execv.
  FILE* stream = proc_popenl("/no/such/program", "r", nullptr);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(read_all(stream), "");
  int status = proc_pclose(stream);
  ASSERT_TRUE(WIFEXITED(status));
  // 127 is the exit status of a popen child whose execv failed.
  EXPECT_EQ(WEXITSTATUS(status), 127);
}

TEST(ProcPopen, SeveralStreamsAtOnce) {
  FILE* first = proc_popenl("/bin/echo", "r", "first", nullptr);
  FILE* second = proc_popenl("/bin/echo", "r", "second", nullptr);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  // Reading the streams in the other order and closing them in yet another order checks that each
  // registry entry is found by its own stream.
  EXPECT_EQ(read_all(second), "second\n");
  EXPECT_EQ(read_all(first), "first\n");
  EXPECT_EQ(proc_pclose(first), 0);
  EXPECT_EQ(proc_pclose(second), 0);
}

TEST(ProcPopen, OtherProgramsDoNotInheritTheStream) {
  FILE* stream = proc_popenl("/bin/echo", "r", "data", nullptr);
  ASSERT_NE(stream, nullptr);
  const std::string fd = std::to_string(fileno(stream));
  // The shell started by proc_execl checks that the stream's descriptor number is absent from its
  // own fd table, which holds because the read end is close-on-exec.
  EXPECT_EQ(proc_execl("/bin/sh", 0, "-c", ("test ! -e /proc/$$/fd/" + fd).c_str(), nullptr), 0);
  // The stream is still readable afterwards, so the other child did not take its data.
  EXPECT_EQ(read_all(stream), "data\n");
  EXPECT_EQ(proc_pclose(stream), 0);
}

TEST(ProcPopen, BadArgumentsAndModes) {
  char* const argv[] = {const_cast<char*>("true"), nullptr};
  const struct {
    const char* name;
    const char* path;
    const char* mode;
    char* const* argv;
  } cases[] = {
      {.name = "no path", .path = nullptr, .mode = "r", .argv = argv},
      {.name = "no mode", .path = "/bin/true", .mode = nullptr, .argv = argv},
      {.name = "no vector", .path = "/bin/true", .mode = "r", .argv = nullptr},
      {.name = "empty mode", .path = "/bin/true", .mode = "", .argv = argv},
      {.name = "unknown letter", .path = "/bin/true", .mode = "rx", .argv = argv},
      {.name = "write mode", .path = "/bin/true", .mode = "w", .argv = argv},
  };
  for (const auto& c : cases) {
    error_set(0, nullptr, 0);
    EXPECT_EQ(proc_popen(c.path, c.mode, c.argv), nullptr) << c.name;
    EXPECT_EQ(error_code_get(), ERR_BAD_PARAMETER) << c.name;
  }
  error_set(0, nullptr, 0);
  // proc_popenl checks path and mode itself, before building a vector.
  EXPECT_EQ(proc_popenl(nullptr, "r", nullptr), nullptr);
  EXPECT_EQ(error_code_get(), ERR_BAD_PARAMETER);
  error_set(0, nullptr, 0);
  EXPECT_EQ(proc_popenl("/bin/true", nullptr, nullptr), nullptr);
  EXPECT_EQ(error_code_get(), ERR_BAD_PARAMETER);
}

TEST(ProcPclose, ForeignStreamIsLeftOpen) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  FILE* foreign = std::fopen(dir.file("plain").c_str(), "we");
  ASSERT_NE(foreign, nullptr);
  EXPECT_EQ(proc_pclose(foreign), -1);
  EXPECT_EQ(error_code_get(), ERR_NOT_OUR_STREAM);
  // fputs working shows that proc_pclose left the foreign stream open.
  EXPECT_GE(std::fputs("still open\n", foreign), 0);
  EXPECT_EQ(std::fclose(foreign), 0);
  EXPECT_EQ(read_file(dir.file("plain")), "still open\n");
  error_set(0, nullptr, 0);
  EXPECT_EQ(proc_pclose(nullptr), -1);
  EXPECT_EQ(error_code_get(), ERR_BAD_PARAMETER);
}

TEST(ProcIo, BadParameters) {
  char buffer[8];
  FILE* stream = std::fopen("/dev/null", "re");
  ASSERT_NE(stream, nullptr);
  const struct {
    const char* name;
    char* buffer;
    int size;
    FILE* stream;
  } fgets_cases[] = {
      {.name = "no buffer", .buffer = nullptr, .size = 8, .stream = stream},
      {.name = "no stream", .buffer = buffer, .size = 8, .stream = nullptr},
      {.name = "zero size", .buffer = buffer, .size = 0, .stream = stream},
      {.name = "negative size", .buffer = buffer, .size = -1, .stream = stream},
  };
  for (const auto& c : fgets_cases) {
    error_set(0, nullptr, 0);
    EXPECT_EQ(proc_fgets(c.buffer, c.size, c.stream), nullptr) << c.name;
    EXPECT_EQ(error_code_get(), ERR_BAD_PARAMETER) << c.name;
  }
  std::fclose(stream);
  const struct {
    const char* name;
    int fd;
    char* buffer;
    size_t count;
  } read_cases[] = {{.name = "negative fd", .fd = -1, .buffer = buffer, .count = 8},
                    {.name = "no buffer", .fd = 0, .buffer = nullptr, .count = 8},
                    {.name = "zero count", .fd = 0, .buffer = buffer, .count = 0}};
  for (const auto& c : read_cases) {
    error_set(0, nullptr, 0);
    EXPECT_EQ(proc_read(c.fd, c.buffer, c.count), -1) << c.name;
    EXPECT_EQ(error_code_get(), ERR_BAD_PARAMETER) << c.name;
  }
}

// Counted from the SIGALRM handler, so it is volatile sig_atomic_t.
volatile sig_atomic_t alarms = 0;
void count_alarm(int) { alarms = alarms + 1; }

// Interrupts blocking reads with SIGALRM (no SA_RESTART) for one test.
class AlarmInterrupts {
 public:
  // The handler is installed without SA_RESTART, so a blocking read returns EINTR. The timer fires
  // first after first_usec and then every interval_usec; an interval of 0 means it fires once.
  AlarmInterrupts(long first_usec, long interval_usec) {
    alarms = 0;
    struct sigaction action {};
    action.sa_handler = count_alarm;
    sigemptyset(&action.sa_mask);
    sigaction(SIGALRM, &action, &saved_);
    itimerval timer{{0, interval_usec}, {0, first_usec}};
    setitimer(ITIMER_REAL, &timer, nullptr);
  }
  // Stops the timer before the old action comes back, so no alarm can reach the restored handler.
  ~AlarmInterrupts() {
    itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &saved_, nullptr);
  }
  AlarmInterrupts(const AlarmInterrupts&) = delete;
  AlarmInterrupts& operator=(const AlarmInterrupts&) = delete;

 private:
  struct sigaction saved_ {};
};

TEST(ProcRead, GivesUpAfterThreeInterruptionsAndKeepsErrno) {
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  char buffer[4];
  ssize_t result;
  {
    // The write end stays open with nothing written, so read blocks and each 20 ms alarm
    // interrupts it; after three EINTR, proc_read gives up with -1.
    AlarmInterrupts interrupts(20000, 20000);
    errno = 1234;
    result = proc_read(ends[0], buffer, sizeof buffer);
    // proc_read must put back the caller's errno even after a failure.
    EXPECT_EQ(errno, 1234);
  }
  EXPECT_EQ(result, -1);
  EXPECT_GE(alarms, 3);
  ASSERT_EQ(write(ends[1], "abc", 3), 3);
  // The same descriptor still works once data is there: the 3 bytes of "abc" come back in one
  // read.
  EXPECT_EQ(proc_read(ends[0], buffer, sizeof buffer), 3);
  close(ends[0]);
  close(ends[1]);
}

TEST(ProcFgets, RetriesAnInterruptedRead) {
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    // The writer waits 400 ms, well after the single alarm at 100 ms, so the first try is
    // interrupted and a retry gets the line.
    usleep(400000);
    (void)!write(ends[1], "late\n", 5);
    _exit(0);
  }
  close(ends[1]);
  FILE* stream = fdopen(ends[0], "r");
  ASSERT_NE(stream, nullptr);
  char line[16] = {};
  char* got;
  {
    AlarmInterrupts interrupts(100000, 0);
    got = proc_fgets(line, sizeof line, stream);
  }
  EXPECT_EQ(got, line);
  EXPECT_STREQ(line, "late\n");
  EXPECT_GE(alarms, 1);
  std::fclose(stream);
  // Reaps the writer child, so that no zombie is left after the test.
  waitpid(writer, nullptr, 0);
}

}  // namespace

#include "bootimage/redboot_step.h"

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <fstream>
#include <sstream>
#include <string>

#include "bootimage/file_testutil.h"
#include "libtarn/testing/temp_dir.h"

namespace {

// Runs fn with dir as working directory in a child process and returns what
// fn returned, or INT_MIN when the child did not return normally.
template <typename Fn>
int InChild(const std::string& dir, Fn fn) {
  pid_t child = fork();
  if (child == 0) {
    if (chdir(dir.c_str()) != 0) {
      _exit(255);
    }
    _exit(fn() & 0xFF);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
    return INT_MIN;
  }
  return static_cast<signed char>(WEXITSTATUS(status));
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    return "<missing>";
  }
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A script that records its arguments and then fails.
constexpr char kRecordingScript[] = "echo \"args:$*\" > ran\nexit 1\n";

TEST(BootloaderStep, RunsTheUpdatesScriptAndIgnoresItsExitStatus) {
  struct Case {
    const char* what;
    int group_update;
    const char* recorded;
  };
  const Case cases[] = {
      {"normal update", 0, "args:\n"},
      {"group update passes -g", 1, "args:-g\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    ASSERT_TRUE(WriteTestFile(dir.file(kBootloaderScript), kRecordingScript));
    const int group = c.group_update;
    EXPECT_EQ(InChild(dir.path(), [group] { return TARNRedBootUpdCheckAndApply(group); }), 0)
        << c.what;
    EXPECT_EQ(ReadAll(dir.file("ran")), c.recorded) << c.what;
  }
}

TEST(BootloaderStep, NoScriptNoUpdate) {
  TempDir dir;
  EXPECT_EQ(InChild(dir.path(), [] { return TARNRedBootUpdCheckAndApply(0); }), 0);
  EXPECT_EQ(ReadAll(dir.file("ran")), "<missing>");
}

// Makes every new process fail with EAGAIN, as when the process table is full.
bool ForbidNewProcesses() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone, 3, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone3, 2, 0),
#ifdef SYS_fork
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_fork, 1, 0),
#else
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone, 1, 0),
#endif
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAGAIN),
  };
  sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

TEST(BootloaderStep, AScriptThatCannotBeStartedFailsTheStep) {
  TempDir dir;
  ASSERT_TRUE(WriteTestFile(dir.file(kBootloaderScript), kRecordingScript));
  int result = InChild(dir.path(), [] {
    if (!ForbidNewProcesses()) {
      return 100;
    }
    return TARNRedBootUpdCheckAndApply(0);
  });
  if (result == 100) {
    GTEST_SKIP() << "no seccomp filter here";
  }
  EXPECT_EQ(result, -1);
  EXPECT_EQ(ReadAll(dir.file("ran")), "<missing>");
}

}  // namespace

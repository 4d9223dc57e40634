#include "bootimage/redboot_step.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/appliance/temp_dir.h"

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
      {.what = "normal update", .group_update = 0, .recorded = "args:\n"},
      {.what = "group update passes -g", .group_update = 1, .recorded = "args:-g\n"},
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

TEST(BootloaderStep, AScriptRunWithoutAnOutcomeFailsTheStep) {
  TempDir dir;
  ASSERT_TRUE(WriteTestFile(dir.file(kBootloaderScript), kRecordingScript));
  // With SIGCHLD ignored the shell is reaped by the kernel, and the step
  // cannot learn how the script ended.
  EXPECT_EQ(InChild(dir.path(),
                    [] {
                      signal(SIGCHLD, SIG_IGN);
                      return TARNRedBootUpdCheckAndApply(0);
                    }),
            -1);
}

}  // namespace

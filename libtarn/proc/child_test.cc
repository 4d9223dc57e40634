/*
 * Runs real children through the shell, through argument vectors and through proc_fork_close_io,
 * and checks how ChildEnd classifies each ending. ExpectEnd compares all the predicates and both
 * numbers at once against an Expected row. Further cases build statuses directly, read back the
 * raw numbers that messages show, and make a child be reaped by the kernel.
 */
#include "libtarn/proc/child.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "libtarn/proc/proc.h"

namespace {

struct Expected {
  bool started;
  bool exited;
  bool signaled;
  bool succeeded;
  int exit_status;
  int signal;
};

void ExpectEnd(const ChildEnd& end, const Expected& e, const std::string& what) {
  EXPECT_EQ(end.started(), e.started) << what;
  EXPECT_EQ(end.exited(), e.exited) << what;
  EXPECT_EQ(end.signaled(), e.signaled) << what;
  EXPECT_EQ(end.succeeded(), e.succeeded) << what;
  EXPECT_EQ(end.exit_status(), e.exit_status) << what;
  EXPECT_EQ(end.signal(), e.signal) << what;
}

// kill $$ signals the shell itself, so the result is signaled, with exit_status -1. The shell
// reports a missing program as exit 127.
TEST(ChildEnd, CommandLinesThroughTheShell) {
  const struct {
    const char* command;
    Expected end;
  } cases[] = {
      {"exit 0", {true, true, false, true, 0, 0}},
      {"exit 3", {true, true, false, false, 3, 0}},
      {"exit 255", {true, true, false, false, 255, 0}},
      {"/no/such/program", {true, true, false, false, 127, 0}},
      {"kill -TERM $$", {true, false, true, false, -1, SIGTERM}},
      {"kill -KILL $$", {true, false, true, false, -1, SIGKILL}},
  };
  for (const auto& c : cases) {
    ExpectEnd(proc_run_shell(c.command), c.end, c.command);
  }
}

// A failed execv exits with 255, whether the path does not exist or is a bare name that is never
// looked up in PATH.
TEST(ChildEnd, ArgumentVectors) {
  const struct {
    std::vector<const char*> argv;
    Expected end;
  } cases[] = {
      {{"/bin/true"}, {true, true, false, true, 0, 0}},
      {{"/bin/false"}, {true, true, false, false, 1, 0}},
      {{"/no/such/program"}, {true, true, false, false, 255, 0}},
      {{"true"}, {true, true, false, false, 255, 0}},  // no search in PATH
      {{"/bin/sh", "-c", "kill -KILL $$"}, {true, false, true, false, -1, SIGKILL}},
  };
  for (const auto& c : cases) {
    std::vector<char*> argv;
    for (const char* arg : c.argv) argv.push_back(const_cast<char*>(arg));
    argv.push_back(nullptr);
    ExpectEnd(proc_run_argv(c.argv[0], 0, argv.data()), c.end, c.argv.back());
  }
}

TEST(ChildEnd, WaitStatusesAsMessagesShowThem) {
  const ChildEnd not_run = ChildEnd::FromWaitStatus(-1);
  ExpectEnd(not_run, {false, false, false, false, -1, 0}, "not run");
  EXPECT_EQ(not_run.wait_status(), -1);
  // (-1 >> 8) & 0xFF is 255, so a child that was not run shows a status byte of 255.
  EXPECT_EQ(not_run.status_byte(), 255);

  const ChildEnd exited = proc_run_shell("exit 2");
  // exit 2 puts 2 in bits 8 to 15: 2 << 8 = 512.
  EXPECT_EQ(exited.wait_status(), 2 << 8);
  EXPECT_EQ(exited.status_byte(), 2);

  const ChildEnd killed = proc_run_shell("kill -TERM $$");
  // For a killed child the raw status holds the signal number in its low bits, so the status byte
  // is 0.
  EXPECT_EQ(killed.wait_status(), SIGTERM);
  EXPECT_EQ(killed.status_byte(), 0);

  const ChildEnd reaped = ChildEnd::ReapedElsewhere();
  EXPECT_TRUE(reaped.started());
  EXPECT_TRUE(reaped.reaped_elsewhere());
  EXPECT_FALSE(reaped.exited());
  EXPECT_FALSE(reaped.succeeded());
}

TEST(ChildEnd, WaitAndPollAForkedChild) {
  pid_t child = proc_fork_close_io();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child sleeps 100 ms, long enough for the first poll to find it still running. Later
    // polls come every 10 ms until it exits with 4.
    usleep(100 * 1000);
    _exit(4);
  }
  ChildEnd end = ChildEnd::NotRun();
  EXPECT_FALSE(proc_poll(child, &end)) << "still running";
  while (!proc_poll(child, &end)) usleep(10 * 1000);
  ExpectEnd(end, {true, true, false, false, 4, 0}, "polled");

  child = proc_fork_close_io();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // SIGKILL ends the child at once, so _exit(0) is never reached.
    raise(SIGKILL);
    _exit(0);
  }
  ExpectEnd(proc_wait(child), {true, false, true, false, -1, SIGKILL}, "waited");
}

// With SIGCHLD ignored the kernel reaps children itself.
TEST(ChildEnd, AChildReapedElsewhere) {
  struct sigaction original {};
  ASSERT_EQ(sigaction(SIGCHLD, nullptr, &original), 0);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ASSERT_EQ(sigaction(SIGCHLD, &ignore, nullptr), 0);
  pid_t child = proc_fork_close_io();
  if (child == 0) _exit(0);
  ChildEnd end = proc_wait(child);
  // The handler is restored before any assertion, so a failed check cannot leave SIGCHLD ignored
  // for the tests that follow.
  sigaction(SIGCHLD, &original, nullptr);
  ASSERT_GT(child, 0);
  EXPECT_TRUE(end.reaped_elsewhere());
  EXPECT_FALSE(end.succeeded());
}

}  // namespace

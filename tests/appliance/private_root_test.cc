/*
 * Forks a child that enters a private root whose base lies above the kept directory. It checks
 * that a file written there before the tmpfs covered base can still be read at its own path. The
 * child sends back either the marker's contents or its set-up error over a pipe; a "SKIP:" prefix
 * means mount namespaces are not permitted here.
 */
#include "tests/appliance/private_root.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "tests/appliance/temp_dir.h"

namespace {

// A checkout under /tmp: the fuzz targets cover the whole of /tmp with the
// private root's tmpfs and keep their source tree visible below it.
TEST(PrivateRoot, KeepsADirectoryThatLiesBelowItsBase) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string base = dir.file("base"), keep = base + "/checkout";
  ASSERT_EQ(mkdir(base.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(keep.c_str(), 0755), 0);
  ASSERT_TRUE(WriteTestFile(keep + "/marker", "kept"));

  int channel[2];
  ASSERT_EQ(pipe2(channel, O_CLOEXEC), 0);
  // Flushing before the fork stops buffered output from being written twice, once by each process.
  std::fflush(nullptr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(channel[0]);
    std::string setup = private_root::detail::EnterPrivateRoot(base, keep);
    std::string answer = setup.empty() ? "marker <" + read_file(keep + "/marker") + ">" : setup;
    ssize_t put = write(channel[1], answer.data(), answer.size());
    // The exit status only tells whether the whole answer went through in one write; the test
    // judges mainly by the answer text.
    _exit(put == static_cast<ssize_t>(answer.size()) ? 0 : 1);
  }
  close(channel[1]);
  std::string answer;
  char buffer[512];
  for (ssize_t got; (got = read(channel[0], buffer, sizeof buffer)) > 0;) {
    answer.append(buffer, static_cast<size_t>(got));
  }
  close(channel[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  if (answer.rfind("SKIP:", 0) == 0) {
    GTEST_SKIP() << answer;
  }
  EXPECT_EQ(answer, "marker <kept>");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace

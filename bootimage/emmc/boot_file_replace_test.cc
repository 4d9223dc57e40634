/*
 * Tests BootFileReplace in a temporary directory whose source file holds the new bytes, with an
 * old target named zImage where a test needs one. After a success it checks the content, mode,
 * owner and that no new name is left. It also covers a symlink in the way, a failed replacement
 * and a cut at each system call. SetUp must pass before any test body runs, since every
 * replacement reads the source it writes.
 */
#include "bootimage/emmc/boot_file_replace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "bootimage/emmc/cut_testutil.h"
#include "tests/appliance/temp_dir.h"

namespace {

// The two contents differ in both length and letter, so a partial or mixed file can match neither
// of them.
const std::string kOld(70000, 'o');
const std::string kNew(150000, 'n');

// lstat rather than stat, so a symlink left at the name counts as present even when its target is
// gone.
bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

class BootFileReplaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    ASSERT_TRUE(WriteTestFile(dir_.file("source"), kNew));
  }
  std::string Target() const { return dir_.file("zImage"); }
  int Replace() { return BootFileReplace(dir_.file("source").c_str(), dir_.path(), "zImage"); }

  TempDir dir_;
};

TEST_F(BootFileReplaceTest, ReplacesTheFileWholeWithModeAndNoNameLeft) {
  ASSERT_TRUE(WriteTestFile(Target(), kOld));
  // The expected 0644 below shows the new file's mode is neither copied from this 0600 file nor
  // narrowed by the umask 077 set next.
  ASSERT_EQ(chmod(Target().c_str(), 0600), 0);
  const mode_t mask = umask(077);
  const int result = Replace();
  // The umask is put back before any assertion can end the test, so later tests do not run under
  // 077.
  umask(mask);
  ASSERT_EQ(result, 0);
  EXPECT_EQ(read_file(Target()), kNew);
  struct stat st;
  ASSERT_EQ(stat(Target().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_uid, geteuid());
  EXPECT_FALSE(Exists(dir_.file(BootFileNewName("zImage"))));
}

// A link at the file's name is replaced, not written through; what a cut
// left at the new name is cleared first.
TEST_F(BootFileReplaceTest, ReplacesALinkAndClearsALeftOver) {
  ASSERT_TRUE(WriteTestFile(dir_.file("elsewhere"), kOld));
  ASSERT_EQ(symlink(dir_.file("elsewhere").c_str(), Target().c_str()), 0);
  // A link at the leftover name points at the same outside file; had the replacement written
  // through it, elsewhere would hold the new bytes, which the check below rules out.
  ASSERT_EQ(symlink(dir_.file("elsewhere").c_str(), dir_.file(".zImage.new").c_str()), 0);
  ASSERT_EQ(Replace(), 0);
  EXPECT_EQ(read_file(dir_.file("elsewhere")), kOld);
  struct stat st;
  ASSERT_EQ(lstat(Target().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(read_file(Target()), kNew);
}

TEST_F(BootFileReplaceTest, FailureLeavesTheFileAsItWas) {
  ASSERT_TRUE(WriteTestFile(Target(), kOld));
  // A source that cannot be read fails before the target is touched.
  EXPECT_EQ(BootFileReplace(dir_.file("missing").c_str(), dir_.path(), "zImage"), -1);
  EXPECT_EQ(read_file(Target()), kOld);
  // A directory at the name: the rename fails after the copy.
  ASSERT_EQ(mkdir(dir_.file("rd.gz").c_str(), 0755), 0);
  // Gives the directory content whose survival shows that the failed rename left it as it was.
  ASSERT_TRUE(WriteTestFile(dir_.file("rd.gz/keep"), "x"));
  EXPECT_EQ(BootFileReplace(dir_.file("source").c_str(), dir_.path(), "rd.gz"), -1);
  EXPECT_EQ(read_file(dir_.file("rd.gz/keep")), "x");
  // The new name was written before the rename failed, so its absence shows the failure path
  // removes it.
  EXPECT_FALSE(Exists(dir_.file(BootFileNewName("rd.gz"))));
}

// Killed before any of its system calls, the replacement leaves the file
// whole: the old bytes until the rename, the new ones after it.
TEST_F(BootFileReplaceTest, ACutAtAnyStepLeavesTheOldFileOrTheNew) {
  if (cut_test::TracingMissing()) GTEST_SKIP() << "no process tracing here (ptrace: ENOSYS)";
  bool saw_new = false;
  // The second lambda puts the old bytes back before each run, and the third accepts only whole
  // old or whole new content at the target.
  const int cuts = cut_test::CutAtEveryStep([this] { return Replace(); },
                                            [this] { return WriteTestFile(Target(), kOld); },
                                            [this, &saw_new] {
                                              const std::string now = read_file(Target());
                                              // Set once any cut leaves the new bytes, that is,
                                              // once a cut fell after the rename.
                                              saw_new = saw_new || now == kNew;
                                              return now == kOld || now == kNew;
                                            });
  // More than five cuts shows the replacement was interrupted at several of its system calls, not
  // just once.
  EXPECT_GT(cuts, 5) << "the replacement was not cut at its steps";
  EXPECT_TRUE(saw_new) << "no cut came after the rename";
}

}  // namespace

/*
 * Exercises TARNFSMkdirP inside a fresh temporary directory: parent creation through odd slashes,
 * a regular file in the way with and without replace, an exact mode against the umask-reduced
 * default, ownership of created directories only, and rejected or failing input together with the
 * end pointer it leaves.
 */
#include "libtarn/file/mkdir_p.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "libtarn/error/error.h"
#include "tests/appliance/temp_dir.h"

namespace {

namespace fs = std::filesystem;

class MkdirP : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.ok()); }
  TempDir dir_;
};

TEST_F(MkdirP, CreatesParentsAndAcceptsExistingDirectories) {
  // The doubled and trailing slashes must neither create empty components nor stop the walk early,
  // and on success end points just past the last character.
  const std::string path = dir_.file("a/b//c/");
  const char* end = nullptr;
  ASSERT_EQ(TARNFSMkdirP(path.c_str(), &end, 0, -1, -1, -1), 0);
  EXPECT_TRUE(fs::is_directory(dir_.file("a/b/c")));
  EXPECT_EQ(end, path.c_str() + path.size());
  ASSERT_EQ(TARNFSMkdirP(path.c_str(), nullptr, 0, -1, -1, -1), 0);
}

// Without replace, each case fails at the file, the prefix in stop gives the expected end offset,
// and the file is kept. With replace, the file is unlinked and a directory takes its place.
TEST_F(MkdirP, NonDirectoryInTheWay) {
  const struct {
    const char* file;  // a regular file made first
    const char* path;
    const char* stop;  // where *end must point: the end of this prefix
    int error_number;
    uint32_t code;
  } cases[] = {
      {"a/b", "a/b/c", "a/b", ENOTDIR, ERR_PATH_COMPONENT},
      {"x", "x", "x", EEXIST, ERR_NOT_A_DIRECTORY},
      {"y/z", "y/z/", "y/z", EEXIST, ERR_NOT_A_DIRECTORY},
  };
  for (const auto& c : cases) {
    for (int replace : {0, 1}) {
      TempDir dir;
      fs::create_directories(fs::path(dir.file(c.file)).parent_path());
      std::ofstream(dir.file(c.file)) << "data";
      const std::string path = dir.file(c.path);
      const char* end = nullptr;
      int result = TARNFSMkdirP(path.c_str(), &end, replace, -1, -1, -1);
      if (replace) {
        EXPECT_EQ(result, 0) << c.path;
        EXPECT_TRUE(fs::is_directory(path)) << c.path;
        continue;
      }
      EXPECT_EQ(result, -1) << c.path;
      EXPECT_EQ(errno, c.error_number) << c.path;
      EXPECT_EQ(error_code_get(), c.code) << c.path;
      EXPECT_EQ(end, path.c_str() + dir.file(c.stop).size()) << c.path;
      EXPECT_TRUE(fs::is_regular_file(dir.file(c.file))) << c.path;
    }
  }
}

TEST_F(MkdirP, ModeIsExactUnlessMinusOne) {
  // Under umask 022, mode 0770 reaches both created directories unchanged, while -1 gives 0777
  // less 022, that is 0755; umask returning 022 afterwards shows the call put the mask back.
  mode_t old_mask = umask(022);
  ASSERT_EQ(TARNFSMkdirP(dir_.file("exact/inner").c_str(), nullptr, 0, -1, -1, 0770), 0);
  ASSERT_EQ(TARNFSMkdirP(dir_.file("masked").c_str(), nullptr, 0, -1, -1, -1), 0);
  EXPECT_EQ(umask(old_mask), 022) << "umask restored";
  struct stat status {};
  ASSERT_EQ(stat(dir_.file("exact/inner").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0770u);
  ASSERT_EQ(stat(dir_.file("exact").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0770u);
  ASSERT_EQ(stat(dir_.file("masked").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0755u);
}

TEST_F(MkdirP, OwnerGoesToCreatedDirectoriesOnly) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "changing owners needs root";
  }
  fs::create_directories(dir_.file("old"));
  // Owner 4321 with group -1 makes the group fall back to the effective group id, and the existing
  // old keeps its owner because only created directories are chowned.
  ASSERT_EQ(TARNFSMkdirP(dir_.file("old/new/newer").c_str(), nullptr, 0, 4321, -1, -1), 0);
  struct stat status {};
  ASSERT_EQ(stat(dir_.file("old").c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, geteuid());
  for (const char* created : {"old/new", "old/new/newer"}) {
    ASSERT_EQ(stat(dir_.file(created).c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, 4321u) << created;
    EXPECT_EQ(status.st_gid, getegid()) << created;
  }
}

TEST_F(MkdirP, BadParametersAndFailedCreation) {
  EXPECT_EQ(TARNFSMkdirP(nullptr, nullptr, 0, -1, -1, -1), -1);
  EXPECT_EQ(error_code_get(), ERR_BAD_PARAMETER);
  EXPECT_EQ(TARNFSMkdirP("", nullptr, 0, -1, -1, -1), -1);
  EXPECT_EQ(error_code_get(), ERR_BAD_PARAMETER);
  // mkdir below /proc fails, so the walk stops at the first missing component and end points just
  // past it.
  const std::string path = "/proc/no_such_entry/below";
  const char* end = nullptr;
  EXPECT_EQ(TARNFSMkdirP(path.c_str(), &end, 0, -1, -1, -1), -1);
  EXPECT_EQ(error_code_get(), ERR_MKDIR);
  EXPECT_EQ(end, path.c_str() + std::string("/proc/no_such_entry").size());
}

}  // namespace

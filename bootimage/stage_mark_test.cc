// The mark beside the backup copies: what counts as a mark, and that making
// it leaves the copies as they are.
#include "bootimage/stage_mark.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "tests/appliance/temp_dir.h"

namespace {

TEST(StageMark, OnlyARegularFileOfRootsCounts) {
  if (geteuid() != 0) GTEST_SKIP() << "marks are root's; needs root";
  struct Case {
    const char* what;
    std::function<bool(const TempDir&)> make;  // what lies at dir/begun
    bool marked;
  } cases[] = {
      {"nothing", [](const TempDir&) { return true; }, false},
      {"the mark", [](const TempDir& dir) { return MarkStage(dir.path()) == 0; }, true},
      {"a link to a file of root's",
       [](const TempDir& dir) {
         return WriteTestFile(dir.file("elsewhere"), "x") &&
                symlink("elsewhere", dir.file("begun").c_str()) == 0;
       },
       false},
      {"a directory",
       [](const TempDir& dir) { return mkdir(dir.file("begun").c_str(), 0700) == 0; }, false},
      {"a file of another account",
       [](const TempDir& dir) {
         return WriteTestFile(dir.file("begun"), "x") &&
                chown(dir.file("begun").c_str(), 1000, 1000) == 0;
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    ASSERT_TRUE(c.make(dir));
    EXPECT_EQ(StageMarked(dir.path()), c.marked);
  }
}

TEST(StageMark, MarkingKeepsTheCopiesAndUnmarkingRemovesOnlyTheMark) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  ASSERT_TRUE(WriteTestFile(dir.file("mtd_zImage"), "old kernel"));
  ASSERT_EQ(MarkStage(dir.path()), 0);
  EXPECT_EQ(read_file(dir.file("mtd_zImage")), "old kernel");
  EXPECT_NE(read_file(dir.file("begun")), "");
  UnmarkStage(dir.path());
  EXPECT_FALSE(StageMarked(dir.path()));
  EXPECT_NE(access(dir.file("begun").c_str(), F_OK), 0);
  EXPECT_EQ(read_file(dir.file("mtd_zImage")), "old kernel");
  UnmarkStage(dir.path());  // a missing mark is fine
  EXPECT_EQ(MarkStage(dir.file("missing")), -1) << "no directory, no mark";
}

}  // namespace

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

TEST(StageMark, OnlyARegularFileOfRootsWithOneLinkCounts) {
  if (geteuid() != 0) GTEST_SKIP() << "marks are root's; needs root";
  struct Case {
    const char* what;
    std::function<bool(const BackupDir&)> make;  // what lies at begun
    bool marked;
  } cases[] = {
      {"nothing", [](const BackupDir&) { return true; }, false},
      {"the mark", [](const BackupDir& dir) { return MarkStage(dir) == 0; }, true},
      {"a link to a file of root's",
       [](const BackupDir& dir) {
         return WriteTestFile(dir.path() + "/elsewhere", "x") &&
                symlink("elsewhere", (dir.path() + "/begun").c_str()) == 0;
       },
       false},
      {"a second name of a file of root's",
       [](const BackupDir& dir) {
         return WriteTestFile(dir.path() + "/../elsewhere", "x") &&
                link((dir.path() + "/../elsewhere").c_str(), (dir.path() + "/begun").c_str()) == 0;
       },
       false},
      {"a directory",
       [](const BackupDir& dir) { return mkdir((dir.path() + "/begun").c_str(), 0700) == 0; },
       false},
      {"a file of another account",
       [](const BackupDir& dir) {
         return WriteTestFile(dir.path() + "/begun", "x") &&
                chown((dir.path() + "/begun").c_str(), 1000, 1000) == 0;
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir top;
    ASSERT_TRUE(top.ok());
    BackupDir dir;
    ASSERT_TRUE(BackupDir::TakeFresh(top.file("b@ckup"), &dir));
    ASSERT_TRUE(c.make(dir));
    EXPECT_EQ(StageMarked(dir), c.marked);
  }
  EXPECT_FALSE(StageMarked(BackupDir())) << "no directory taken, no mark";
}

TEST(StageMark, MarkingKeepsTheCopiesAndUnmarkingRemovesOnlyTheMark) {
  if (geteuid() != 0) GTEST_SKIP() << "marks are root's; needs root";
  TempDir top;
  ASSERT_TRUE(top.ok());
  BackupDir dir;
  ASSERT_TRUE(BackupDir::TakeFresh(top.file("b@ckup"), &dir));
  ASSERT_TRUE(WriteTestFile(top.file("b@ckup/mtd_zImage"), "old kernel"));
  ASSERT_EQ(MarkStage(dir), 0);
  EXPECT_EQ(read_file(top.file("b@ckup/mtd_zImage")), "old kernel");
  EXPECT_NE(read_file(top.file("b@ckup/begun")), "");
  // Renamed away, the directory still loses its mark.
  ASSERT_EQ(rename(top.file("b@ckup").c_str(), top.file("moved").c_str()), 0);
  UnmarkStage(dir);
  EXPECT_FALSE(StageMarked(dir));
  EXPECT_NE(access(top.file("moved/begun").c_str(), F_OK), 0);
  EXPECT_EQ(read_file(top.file("moved/mtd_zImage")), "old kernel");
  UnmarkStage(dir);  // a missing mark is fine
  EXPECT_EQ(MarkStage(BackupDir()), -1) << "no directory, no mark";
}

}  // namespace

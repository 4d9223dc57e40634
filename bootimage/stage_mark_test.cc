// The mark beside the backup copies: what counts as a mark, and that making
// it leaves the copies as they are.
#include "bootimage/stage_mark.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "libtarn/file/unique_fd.h"
#include "tests/appliance/private_root.h"
#include "tests/appliance/temp_dir.h"

namespace {

// Each case makes one kind of entry at "begun" in a freshly taken backup directory and checks
// whether StageMarked accepts it.
TEST(StageMark, OnlyARegularFileOfRootsWithOneLinkCounts) {
  // The files made must be root's for the accepted case, and chown to another account needs root.
  if (geteuid() != 0) GTEST_SKIP() << "marks are root's; needs root";
  struct Case {
    const char* what;
    std::function<bool(const BackupDir&)> make;  // what lies at begun
    bool marked;
  } cases[] = {
      {"nothing", [](const BackupDir&) { return true; }, false},
      {"root's regular file",
       [](const BackupDir& dir) { return WriteTestFile(dir.path() + "/begun", "run=1\n"); }, true},
      {"a link to a file of root's",
       [](const BackupDir& dir) {
         // StageMarked stats with AT_SYMLINK_NOFOLLOW, so it sees the link itself, not root's
         // regular file behind it.
         return WriteTestFile(dir.path() + "/elsewhere", "x") &&
                symlink("elsewhere", (dir.path() + "/begun").c_str()) == 0;
       },
       false},
      {"a second name of a file of root's",
       [](const BackupDir& dir) {
         // "elsewhere" lies outside the backup directory; the hard link gives "begun" a link count
         // of 2, which is refused.
         return WriteTestFile(dir.path() + "/../elsewhere", "x") &&
                link((dir.path() + "/../elsewhere").c_str(), (dir.path() + "/begun").c_str()) == 0;
       },
       false},
      {"a directory",
       [](const BackupDir& dir) { return mkdir((dir.path() + "/begun").c_str(), 0700) == 0; },
       false},
      {"a file of another account",
       [](const BackupDir& dir) {
         // After chown the owner is uid 1000, not 0.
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
    // A new TempDir and backup directory per case, so no case sees an earlier case's "begun".
    ASSERT_TRUE(BackupDir::TakeFresh(top.file("b@ckup"), &dir));
    ASSERT_TRUE(c.make(dir));
    EXPECT_EQ(StageMarked(dir), c.marked);
  }
  // A default BackupDir is not valid, so StageMarked returns false before any stat.
  EXPECT_FALSE(StageMarked(BackupDir())) << "no directory taken, no mark";
}

// MarkStage and the pending run's record write the appliance's fixed paths:
// these run in a private root.
TEST(StageMark, MarkingKeepsTheCopiesAndUnmarkingRemovesOnlyTheMark) {
  if (geteuid() != 0) GTEST_SKIP() << "marks are root's; needs root";
  // MarkStage writes "/var/lib/updater/pending-run"; the private root keeps that write off the
  // host.
  EXPECT_IN_PRIVATE_ROOT([] {
    private_root::CheckFailures failures;
    TempDir top;
    BackupDir dir;
    if (!top.ok() || !BackupDir::TakeFresh(top.file("b@ckup"), &dir) ||
        !WriteTestFile(top.file("b@ckup/mtd_zImage"), "old kernel")) {
      return std::string("set-up failed");
    }
    failures.expect(MarkStage(dir, StageMedium::kFlash, "update") == 0, "marked");
    failures.expect_eq(read_file(top.file("b@ckup/mtd_zImage")), "old kernel", "the copy");
    failures.expect(read_file(top.file("b@ckup/begun")) != "", "the mark is there");
    // Renamed away, the directory still loses its mark.
    failures.expect(rename(top.file("b@ckup").c_str(), top.file("moved").c_str()) == 0, "moved");
    UnmarkStage(dir);
    failures.expect(!StageMarked(dir), "unmarked");
    failures.expect(access(top.file("moved/begun").c_str(), F_OK) != 0, "no mark left");
    failures.expect_eq(read_file(top.file("moved/mtd_zImage")), "old kernel", "the copy kept");
    // The second unlink fails with ENOENT, which UnmarkStage neither logs nor reports.
    UnmarkStage(dir);  // a missing mark is fine
    // An invalid directory fails before any sync or record write.
    failures.expect(MarkStage(BackupDir(), StageMedium::kFlash, "update") == -1,
                    "no directory, no mark");
    return failures.text();
  });
}

// Marked copies count only for the pending run that made them: not copies
// whose record is not the one the run noted (another run's, moved in), not
// a mark of another run, not once the run's record is cleared.
TEST(StageMark, OnlyThePendingRunsCopiesCount) {
  if (geteuid() != 0) GTEST_SKIP() << "marks are root's; needs root";
  EXPECT_IN_PRIVATE_ROOT([] {
    private_root::CheckFailures failures;
    TempDir top;
    // Each directory gets one copy, "mtd_zImage", and its own record, which MarkStage and
    // StageOfPendingRun compare through RecordHash.
    auto copies = [&top](const std::string& name, const std::string& content, BackupDir* dir) {
      UniqueFd source;
      return BackupDir::TakeFresh(top.file(name), dir) &&
             WriteTestFile(top.file("source"), content) &&
             (source = UniqueFd(open(top.file("source").c_str(), O_RDONLY | O_CLOEXEC))).valid() &&
             dir->Copy(source.get(), "mtd_zImage", 4096) && dir->WriteRecord();
    };
    BackupDir ours;
    BackupDir older;
    BackupDir other_run;
    // Only ours is marked through MarkStage, so the pending record names this run and ours' record
    // under "flash".
    if (!top.ok() || !copies("b@ckup", "kernel before this run", &ours) ||
        !copies("older", "kernel before an older run", &older) ||
        !copies("other", "kernel before this run", &other_run) ||
        MarkStage(ours, StageMedium::kFlash, "update") != 0) {
      return std::string("set-up failed");
    }
    const std::string mark = read_file(top.file("b@ckup/begun"));
    // A copy of ours' mark gives older the right run, but its copies' record is not the one the
    // pending record noted.
    failures.expect(WriteTestFile(top.file("older/begun"), mark), "older marked");
    // The copies equal ours, but the mark's run differs from the record's, which fails first.
    failures.expect(WriteTestFile(top.file("other/begun"), "run=0123456789abcdef\n"),
                    "other marked");
    failures.expect(StageOfPendingRun(ours, StageMedium::kFlash, "update"), "this run's copies");
    // An update other than the record's is only logged: the copies still count.
    failures.expect(StageOfPendingRun(ours, StageMedium::kFlash, "another update"),
                    "this run's copies, applying another update");
    // The record holds no "boot" field, so its empty value never matches the copies' hash.
    failures.expect(!StageOfPendingRun(ours, StageMedium::kBootPartition, "update"),
                    "not the boot partition's copies");
    failures.expect(!StageOfPendingRun(older, StageMedium::kFlash, "update"),
                    "copies of another state under this run's mark");
    failures.expect(!StageOfPendingRun(other_run, StageMedium::kFlash, "update"),
                    "another run's mark");
    // The record names this process's run, so it is removed, and every later check fails for want
    // of it.
    ClearPendingRun();
    failures.expect(!StageOfPendingRun(ours, StageMedium::kFlash, "update"),
                    "the run's record cleared");
    return failures.text();
  });
}

}  // namespace

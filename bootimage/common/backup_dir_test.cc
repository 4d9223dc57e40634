// The backup directory: what is taken or kept as root's own, and the record
// that vouches for the copies in it.
#include "bootimage/common/backup_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "tests/appliance/temp_dir.h"

namespace {

// A directory taken at dir/copies holding two copies and their record.
bool MakeCopies(const TempDir& dir, BackupDir* backup) {
  // The two sources are 16 and 17 bytes; copied in chunks of 4, the kernel takes four full reads
  // and the ramdisk ends on a one-byte read.
  if (!WriteTestFile(dir.file("kernel"), "old kernel bytes") ||
      !WriteTestFile(dir.file("ramdisk"), "old ramdisk bytes") ||
      !BackupDir::TakeFresh(dir.file("copies"), backup)) {
    return false;
  }
  for (const char* name : {"kernel", "ramdisk"}) {
    UniqueFd source(open(dir.file(name).c_str(), O_RDONLY | O_CLOEXEC));
    if (!source.valid() || !backup->Copy(source.get(), name, 4)) return false;
  }
  return backup->WriteRecord();
}

// Each case reopens the directory through OpenKept after one change made by name. A missing
// ramdisk or an extra file spoils the match of the whole directory, yet the kernel stays readable,
// since OpenCopy checks only the named copy against the record.
TEST(BackupDir, RecordVouchesForTheCopiesExactly) {
  if (geteuid() != 0) GTEST_SKIP() << "copies are root's; needs root";
  struct Case {
    const char* what;
    std::function<bool(const std::string&)> change;  // given the directory's path
    bool matches;
    bool kernel_usable;
  } cases[] = {
      {"as made", [](const std::string&) { return true; }, true, true},
      {"a copy grew",
       [](const std::string& at) {
         // Appending one byte makes the kernel 17 bytes against the 16 in the record.
         int fd = open((at + "/kernel").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
         bool ok = fd >= 0 && write(fd, "x", 1) == 1;
         close(fd);
         return ok;
       },
       false, false},
      {"a byte changed, same size",
       [](const std::string& at) { return WriteTestFile(at + "/kernel", "old kernel bytez"); },
       false, false},
      {"a copy missing",
       [](const std::string& at) { return unlink((at + "/ramdisk").c_str()) == 0; }, false, true},
      {"an extra file", [](const std::string& at) { return WriteTestFile(at + "/vendor", "v"); },
       false, true},
      {"the record replaced by a link",
       [](const std::string& at) {
         // The record moves one level up, out of the directory, and a link back to it takes its
         // place: the bytes read through it are the same, so only the rule that the record be a
         // regular file refuses it.
         return rename((at + "/record").c_str(), (at + "/../elsewhere").c_str()) == 0 &&
                symlink("../elsewhere", (at + "/record").c_str()) == 0;
       },
       false, false},
      {"the record of another account",
       [](const std::string& at) { return chown((at + "/record").c_str(), 65534, 65534) == 0; },
       false, false},
  };
  // Every case gets its own temporary directory, so no change carries into the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    BackupDir made;
    ASSERT_TRUE(MakeCopies(dir, &made));
    ASSERT_TRUE(c.change(dir.file("copies")));
    BackupDir kept;
    // Every change is inside the directory, which stays root's with mode 0700, so OpenKept must
    // still succeed for the checks below to mean anything.
    ASSERT_TRUE(BackupDir::OpenKept(dir.file("copies"), &kept));
    EXPECT_EQ(kept.RecordMatches(), c.matches);
    UniqueFd kernel = kept.OpenCopy("kernel");
    EXPECT_EQ(kernel.valid(), c.kernel_usable);
    if (kernel.valid()) {
      // Zeroed so the string below ends after the bytes read.
      char bytes[64] = {};
      // "old kernel bytes" is 16 bytes; reading them whole shows that the descriptor handed back
      // sits at offset 0.
      EXPECT_EQ(read(kernel.get(), bytes, sizeof bytes), 16);
      EXPECT_EQ(std::string(bytes), "old kernel bytes") << "read from the start";
    }
  }
}

// A directory is kept only when root owns it, neither group nor others can write it, and no link
// lies at its name or on the way there; absence counts as not kept.
TEST(BackupDir, OnlyRootsOwnDirectoryIsKept) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  struct Case {
    const char* what;
    std::function<bool(const TempDir&)> make;  // what lies at dir/copies
    bool kept;
  } cases[] = {
      {"root's directory, 0700",
       [](const TempDir& dir) { return mkdir(dir.file("copies").c_str(), 0700) == 0; }, true},
      {"root's directory writable by others",
       [](const TempDir& dir) {
         // chmod follows mkdir because the mode given to mkdir is reduced by the umask, and this
         // case needs the write bits for others.
         return mkdir(dir.file("copies").c_str(), 0700) == 0 &&
                chmod(dir.file("copies").c_str(), 0777) == 0;
       },
       false},
      {"another account's directory",
       [](const TempDir& dir) {
         return mkdir(dir.file("copies").c_str(), 0700) == 0 &&
                chown(dir.file("copies").c_str(), 65534, 65534) == 0;
       },
       false},
      {"a link to root's directory",
       [](const TempDir& dir) {
         // The link's target would itself qualify; the link at the name is what must refuse it.
         return mkdir(dir.file("real").c_str(), 0700) == 0 &&
                symlink("real", dir.file("copies").c_str()) == 0;
       },
       false},
      {"nothing", [](const TempDir&) { return true; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    ASSERT_TRUE(c.make(dir));
    BackupDir kept;
    EXPECT_EQ(BackupDir::OpenKept(dir.file("copies"), &kept), c.kept);
  }
  // No link on the way either.
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  // Here the link is not the last component but the one before it: link/copies reaches
  // real/copies.
  ASSERT_EQ(mkdir(dir.file("real").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(dir.file("real/copies").c_str(), 0700), 0);
  ASSERT_EQ(symlink("real", dir.file("link").c_str()), 0);
  BackupDir kept;
  EXPECT_FALSE(BackupDir::OpenKept(dir.file("link/copies"), &kept));
  // TakeFresh must refuse the same path rather than make or replace anything beneath the link.
  EXPECT_FALSE(BackupDir::TakeFresh(dir.file("link/copies"), &kept));
}

// Whatever lies at the name beforehand, TakeFresh must leave a new directory of root's there and
// the first Copy must land in it, with nothing written or left anywhere else under the temporary
// directory.
TEST(BackupDir, TakingAfreshNeverWritesThroughWhatWasThere) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  struct Case {
    const char* what;
    std::function<bool(const TempDir&)> plant;  // at dir/copies
  } cases[] = {
      {"a link to a directory of root's",
       [](const TempDir& dir) {
         // Were the link followed, the copy named kernel would appear as victim/kernel.
         return mkdir(dir.file("victim").c_str(), 0700) == 0 &&
                symlink("victim", dir.file("copies").c_str()) == 0;
       }},
      {"another account's directory with a link in it",
       [](const TempDir& dir) {
         // The old directory holds a link named kernel pointing into victim; reusing that
         // directory instead of replacing it would send the copy through the link.
         return mkdir(dir.file("victim").c_str(), 0700) == 0 &&
                mkdir(dir.file("copies").c_str(), 0777) == 0 &&
                symlink("../victim/kernel", dir.file("copies/kernel").c_str()) == 0 &&
                chown(dir.file("copies").c_str(), 65534, 65534) == 0;
       }},
      {"a file", [](const TempDir& dir) { return WriteTestFile(dir.file("copies"), "x"); }},
      {"another account's tree deeper than any descent goes",
       [](const TempDir& dir) {
         // A tree 200 levels deep; the listing at the end allows no leftover name, so whatever
         // TakeFresh renames it to must be gone as well.
         return MakeDeepTree(dir.file("copies"), 200) &&
                chown(dir.file("copies").c_str(), 65534, 65534) == 0;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    ASSERT_TRUE(c.plant(dir));
    ASSERT_TRUE(WriteTestFile(dir.file("source"), "old kernel bytes"));
    BackupDir taken;
    ASSERT_TRUE(BackupDir::TakeFresh(dir.file("copies"), &taken));
    UniqueFd source(open(dir.file("source").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(taken.Copy(source.get(), "kernel", 4096));
    struct stat st;
    // lstat, so a link left at the name would show as a link and fail S_ISDIR.
    ASSERT_EQ(lstat(dir.file("copies").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(lstat(dir.file("copies/kernel").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(read_file(dir.file("copies/kernel")), "old kernel bytes");
    // victim/kernel is where a followed link would have written the copy.
    EXPECT_NE(access(dir.file("victim/kernel").c_str(), F_OK), 0) << "nothing written elsewhere";
    // Only the three names the test made may remain: anything renamed aside must have been
    // removed.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      const std::string name = entry.path().filename();
      EXPECT_TRUE(name == "copies" || name == "source" || name == "victim") << name << " left";
    }
  }
}

// Remove works through the descriptors it holds; the name itself is cleared only in the second
// step, once it leads to the taken directory again.
TEST(BackupDir, RemovingGoesOnlyThroughTheDirectoryTaken) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  BackupDir made;
  ASSERT_TRUE(MakeCopies(dir, &made));
  // Renamed away and something else put at its name: neither is removed
  // by name, the directory taken is emptied.
  ASSERT_EQ(rename(dir.file("copies").c_str(), dir.file("moved").c_str()), 0);
  // A new directory with a file of its own now holds the name the taken directory had.
  ASSERT_EQ(mkdir(dir.file("copies").c_str(), 0700), 0);
  ASSERT_TRUE(WriteTestFile(dir.file("copies/keep"), "k"));
  // The held directory is emptied through its descriptor, so moved/kernel goes, while the
  // directory now at the name keeps its file; Remove reports false since the taken directory
  // stays.
  EXPECT_FALSE(made.Remove());
  EXPECT_EQ(read_file(dir.file("copies/keep")), "k");
  EXPECT_NE(access(dir.file("moved/kernel").c_str(), F_OK), 0);
  // Back at its name, it goes entirely.
  ASSERT_EQ(rename(dir.file("copies").c_str(), dir.file("other").c_str()), 0);
  // After the swap the name leads again to the taken directory, which Remove can now empty and
  // remove.
  ASSERT_EQ(rename(dir.file("moved").c_str(), dir.file("copies").c_str()), 0);
  EXPECT_TRUE(made.Remove());
  EXPECT_NE(access(dir.file("copies").c_str(), F_OK), 0);
}

}  // namespace

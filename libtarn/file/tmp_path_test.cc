/*
 * Tests the tmp_path helpers against things another account may have left at a fixed name. Each
 * case runs in a fresh TempDir. Plants() gives the shared set of planted objects, and
 * PrepareVictims puts root's files beside them. ExpectVictimsIntact then shows that no planted
 * link or second name let an operation read, write, remove or create through it. The cases cover
 * work-file creation, opening an own file, taking a directory, the walk to the parent, removal
 * across mounts and at depth, root markers and refused paths.
 */
#include "libtarn/file/tmp_path.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "libtarn/file/unique_fd.h"
#include "tests/appliance/private_root.h"
#include "tests/appliance/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// The account that plants things: nobody.
constexpr uid_t kOther = 65534;

// Something another account left at a fixed name; victim files and
// directories outside it must come through untouched.
struct Planted {
  // Shown by SCOPED_TRACE, so a failure names the plant it happened under.
  const char* name;
  // Builds the object at the full path at; dir gives the paths of the victims it may point at.
  std::function<void(const TempDir& dir, const std::string& at)> plant;
};

// Default owner 0 and mode 0644 make a file that OwnFile accepts only when the test runs with
// effective uid 0, since the owner must equal geteuid().
void Write(const std::string& path, const std::string& content, uid_t owner = 0,
           mode_t mode = 0644) {
  std::ofstream(path) << content;
  ASSERT_EQ(chmod(path.c_str(), mode), 0);
  // lchown changes the named entry itself, so the same helper sets the owner without ever going
  // through a link.
  ASSERT_EQ(lchown(path.c_str(), owner, owner), 0);
}

// The zero-initialised result makes a missing path read as mode 0 and link count 0, so the
// expectations fail plainly instead of comparing garbage.
struct stat Lstat(const std::string& path) {
  struct stat st {};
  lstat(path.c_str(), &st);
  return st;
}

// Plants, each by the other account; "victim" and "victim_dir/file" are
// root's and must survive whatever is done at the planted name.
const std::vector<Planted>& Plants() {
  // Built once and shared by every test that loops over it.
  static const std::vector<Planted> plants = {
      {"nothing", [](const TempDir&, const std::string&) {}},
      {"file of another account",
       [](const TempDir&, const std::string& at) { Write(at, "R:0:      ", kOther, 0666); }},
      {"link to a root file",
       [](const TempDir& dir, const std::string& at) {
         // The link, not its target, is given to the other account, so only the link's own owner
         // says whose it is.
         ASSERT_EQ(symlink(dir.file("victim").c_str(), at.c_str()), 0);
         ASSERT_EQ(lchown(at.c_str(), kOther, kOther), 0);
       }},
      {"link to a missing file",
       [](const TempDir& dir, const std::string& at) {
         // A dangling link: any create that followed it would make made_by_link, which
         // ExpectVictimsIntact checks for.
         ASSERT_EQ(symlink(dir.file("made_by_link").c_str(), at.c_str()), 0);
         ASSERT_EQ(lchown(at.c_str(), kOther, kOther), 0);
       }},
      {"directory tree with a link out",
       [](const TempDir& dir, const std::string& at) {
         // A nested tree whose inner link leads out to victim_dir, so removing the tree must not
         // follow that link or victim_dir/file goes with it.
         fs::create_directories(at + "/a/b");
         Write(at + "/a/b/zImage", "planted kernel", kOther);
         ASSERT_EQ(symlink(dir.file("victim_dir").c_str(), (at + "/a/out").c_str()), 0);
         // Every level, the link included, belongs to the other account.
         for (const std::string& path : {at, at + "/a", at + "/a/b", at + "/a/out"}) {
           ASSERT_EQ(lchown(path.c_str(), kOther, kOther), 0);
         }
       }},
      {"FIFO",
       [](const TempDir&, const std::string& at) {
         // A FIFO at the name would block an open without O_NONBLOCK until a writer came.
         ASSERT_EQ(mkfifo(at.c_str(), 0666), 0);
         ASSERT_EQ(lchown(at.c_str(), kOther, kOther), 0);
       }},
      {"second name of a root file",
       [](const TempDir& dir, const std::string& at) {
         // A hard link shares the victim's inode and so its owner and mode; only the link count of
         // 2 tells it apart from a file of our own.
         ASSERT_EQ(link(dir.file("victim").c_str(), at.c_str()), 0);
       }},
  };
  return plants;
}

// A test directory with the two victims in place.
void PrepareVictims(const TempDir& dir) {
  // Owned by root with mode 0644, the Write defaults.
  Write(dir.file("victim"), "root's own");
  fs::create_directories(dir.file("victim_dir"));
  Write(dir.file("victim_dir/file"), "root's own too");
}

void ExpectVictimsIntact(const TempDir& dir) {
  EXPECT_EQ(read_file(dir.file("victim")), "root's own");
  EXPECT_EQ(read_file(dir.file("victim_dir/file")), "root's own too");
  // Set when a create went through the planted dangling link.
  EXPECT_FALSE(fs::exists(dir.file("made_by_link")));
}

// For each plant, TLIBCTmpFileCreate must remove what is there without following it and leave a
// new regular file of ours at the name.
TEST(TmpPath, WorkFileIsAlwaysANewFileOfOurOwn) {
  for (const Planted& planted : Plants()) {
    SCOPED_TRACE(planted.name);
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    PrepareVictims(dir);
    // The name is created afresh inside each new TempDir, so plants never carry over between
    // iterations.
    const std::string at = dir.file("checksum.tarn.tmp");
    planted.plant(dir, at);

    // O_APPEND passes through to the new descriptor; O_CREAT, O_EXCL and O_NOFOLLOW are added
    // inside.
    UniqueFd fd(TLIBCTmpFileCreate(at.c_str(), O_WRONLY | O_APPEND, 0600));
    ASSERT_TRUE(fd.valid()) << std::strerror(errno);
    ASSERT_EQ(write(fd.get(), "line\n", 5), 5);

    struct stat st;
    ASSERT_EQ(fstat(fd.get(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, geteuid());
    // Exactly 0600 because the helper calls fchmod after creating the file, whatever the umask.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_nlink, 1u);
    struct stat named = Lstat(at);
    // The inode behind the name is the one behind the descriptor, so nothing replaced the name
    // between creation and use.
    EXPECT_EQ(named.st_ino, st.st_ino) << "the name is the new file";
    EXPECT_EQ(read_file(at), "line\n");
    EXPECT_EQ(TLIBCTmpFileIsOwn(at.c_str()), 1);
    // Unlinking the planted second name drops the victim's link count back from 2 to 1.
    EXPECT_EQ(Lstat(dir.file("victim")).st_nlink, 1u) << "a second name of the victim is gone";
    ExpectVictimsIntact(dir);
  }
}

// With umask 0077, mode 0644 would come out as 0600 from openat alone; only the later fchmod
// restores 0644.
TEST(TmpPath, WorkFileModeIsExactWhateverTheUmask) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  mode_t saved = umask(0077);
  UniqueFd fd(TLIBCTmpFileCreate(dir.file("script").c_str(), O_WRONLY, 0700));
  UniqueFd report(TLIBCTmpFileCreate(dir.file("report").c_str(), O_RDWR, 0644));
  // Restored before any assertion, so a failed assertion cannot leave the umask changed for later
  // tests.
  umask(saved);
  ASSERT_TRUE(fd.valid() && report.valid());
  EXPECT_EQ(Lstat(dir.file("script")).st_mode & 07777, 0700u);
  EXPECT_EQ(Lstat(dir.file("report")).st_mode & 07777, 0644u);
}

// TLIBCTmpFileOpenOwn may open only a regular file owned by geteuid() with one link and no group
// or other write bit; each case is an object that fails exactly one of these checks, or none.
TEST(TmpPath, OnlyOurOwnFileIsOpened) {
  struct Case {
    const char* name;
    std::function<void(const TempDir& dir, const std::string& at)> make;
    // The errno expected after a refusal; ENOENT passes through unchanged, while a link (ELOOP), a
    // directory (EISDIR) or a failed ownership check becomes EPERM.
    int error;  // 0: opened
  } cases[] = {
      {"own file", [](const TempDir&, const std::string& at) { Write(at, "A:10:      "); }, 0},
      {"own file, read-only for others",
       [](const TempDir&, const std::string& at) { Write(at, "x", 0, 0444); }, 0},
      {"missing", [](const TempDir&, const std::string&) {}, ENOENT},
      {"file of another account",
       [](const TempDir&, const std::string& at) { Write(at, "R:0:", kOther); }, EPERM},
      {"own file writable by others",
       [](const TempDir&, const std::string& at) { Write(at, "x", 0, 0666); }, EPERM},
      {"own file writable by the group",
       [](const TempDir&, const std::string& at) { Write(at, "x", 0, 0664); }, EPERM},
      {"link to an own file",
       [](const TempDir& dir, const std::string& at) {
         ASSERT_EQ(symlink(dir.file("victim").c_str(), at.c_str()), 0);
       },
       EPERM},
      {"second name of an own file",
       [](const TempDir& dir, const std::string& at) {
         ASSERT_EQ(link(dir.file("victim").c_str(), at.c_str()), 0);
       },
       EPERM},
      {"FIFO, which must not hold the open",
       [](const TempDir&, const std::string& at) { ASSERT_EQ(mkfifo(at.c_str(), 0600), 0); },
       EPERM},
      {"own directory", [](const TempDir&, const std::string& at) { fs::create_directory(at); },
       EPERM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    PrepareVictims(dir);
    const std::string at = dir.file("update.progress");
    c.make(dir, at);
    // Cleared first, so a value left by earlier calls cannot satisfy the errno expectation.
    errno = 0;
    UniqueFd fd(TLIBCTmpFileOpenOwn(at.c_str(), O_RDWR));
    if (c.error == 0) {
      ASSERT_TRUE(fd.valid()) << std::strerror(errno);
      // The helper opens with O_NONBLOCK so that a FIFO cannot stall it, then clears the flag with
      // F_SETFL once the file has passed its checks.
      EXPECT_EQ(fcntl(fd.get(), F_GETFL) & O_NONBLOCK, 0) << "blocking again once checked";
      EXPECT_EQ(TLIBCTmpFileIsOwn(at.c_str()), 1);
    } else {
      EXPECT_FALSE(fd.valid());
      EXPECT_EQ(errno, c.error) << std::strerror(errno);
      EXPECT_EQ(TLIBCTmpFileIsOwn(at.c_str()), 0);
    }
    ExpectVictimsIntact(dir);
  }
}

// An own directory is kept only at mode 0755 or 0700 exactly; mode 0777 and mode 01755 both fail
// that comparison, so those directories are removed and made anew without their zImage.
TEST(TmpPath, DirectoryIsKeptOnlyWhenItIsOurs) {
  struct Case {
    const char* name;
    std::function<void(const TempDir& dir, const std::string& at)> make;
    bool kept;  // its content survives
  } cases[] = {
      {"own 0755 directory",
       [](const TempDir&, const std::string& at) {
         fs::create_directory(at);
         chmod(at.c_str(), 0755);
         Write(at + "/zImage", "kept");
       },
       true},
      {"own 0700 directory",
       [](const TempDir&, const std::string& at) {
         fs::create_directory(at);
         chmod(at.c_str(), 0700);
         Write(at + "/zImage", "kept");
       },
       true},
      {"own directory open to everyone",
       [](const TempDir&, const std::string& at) {
         fs::create_directory(at);
         chmod(at.c_str(), 0777);
         Write(at + "/zImage", "anyone's");
       },
       false},
      {"own sticky directory",
       [](const TempDir&, const std::string& at) {
         fs::create_directory(at);
         chmod(at.c_str(), 01755);
         Write(at + "/zImage", "odd");
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string at = dir.file("bootmnt");
    c.make(dir, at);
    ASSERT_EQ(TLIBCTmpDirTake(at.c_str(), 0755), 0) << std::strerror(errno);
    EXPECT_EQ(fs::exists(at + "/zImage"), c.kept);
    EXPECT_EQ(TLIBCTmpDirIsOwn(at.c_str()), 1);
  }
  for (const Planted& planted : Plants()) {
    SCOPED_TRACE(planted.name);
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    PrepareVictims(dir);
    // A name unlike the others, so the path walk and removal are exercised with a character
    // outside letters and dots.
    const std::string at = dir.file("tarnb@ckup");
    planted.plant(dir, at);
    // Even the "nothing" plant gives 0 here, since a missing path is no directory of ours.
    EXPECT_EQ(TLIBCTmpDirIsOwn(at.c_str()), 0) << "nothing planted passes as ours";

    ASSERT_EQ(TLIBCTmpDirTake(at.c_str(), 0700), 0) << std::strerror(errno);
    struct stat st = Lstat(at);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // The directory was made new, so nothing the plant put there, the tree with its outward link
    // included, survives inside it.
    EXPECT_TRUE(fs::is_empty(at)) << "nothing planted is left inside";
    ExpectVictimsIntact(dir);
  }
}

// OpenParent checks every directory on the way with SafeDirectory and opens each with O_NOFOLLOW;
// a parent that others may write and that is not sticky, or a symbolic link on the path, makes
// both helpers fail with EPERM before anything is made.
TEST(TmpPath, NothingIsTakenBelowALinkOrADirectoryOthersMayRearrange) {
  struct Case {
    const char* name;
    mode_t parent_mode;
    bool parent_link;
    bool taken;
  } cases[] = {
      {.name = "sticky and open to everyone",
       .parent_mode = 01777,
       .parent_link = false,
       .taken = true},
      {.name = "only the owner writes", .parent_mode = 0755, .parent_link = false, .taken = true},
      {.name = "open to everyone, not sticky",
       .parent_mode = 0777,
       .parent_link = false,
       .taken = false},
      {.name = "group may write, not sticky",
       .parent_mode = 0775,
       .parent_link = false,
       .taken = false},
      {.name = "a link on the way", .parent_mode = 0755, .parent_link = true, .taken = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string real = dir.file("real");
    fs::create_directory(real);
    ASSERT_EQ(chmod(real.c_str(), c.parent_mode), 0);
    std::string parent = real;
    if (c.parent_link) {
      parent = dir.file("link");
      // The link itself is a path component, so opening it with O_NOFOLLOW gives ELOOP, which
      // OpenParent turns into EPERM.
      ASSERT_EQ(symlink(real.c_str(), parent.c_str()), 0);
    }
    const std::string file = parent + "/work.tmp";
    const std::string sub = parent + "/mnt";
    UniqueFd fd(TLIBCTmpFileCreate(file.c_str(), O_WRONLY, 0600));
    EXPECT_EQ(fd.valid(), c.taken);
    EXPECT_EQ(TLIBCTmpDirTake(sub.c_str(), 0755) == 0, c.taken);
    if (!c.taken) {
      // errno here comes from the last call, TLIBCTmpDirTake.
      EXPECT_EQ(errno, EPERM) << std::strerror(errno);
      // Checked on the real directory, so a link case also proves nothing was made through the
      // link.
      EXPECT_TRUE(fs::is_empty(real)) << "nothing made there";
      EXPECT_EQ(TLIBCTmpFileOpenOwn(file.c_str(), O_RDONLY), -1);
    }
  }
}

// Runs inside EXPECT_IN_PRIVATE_ROOT, so mounts and the real /tmp are used.
TEST(TmpPath, RemovalStopsAtAnotherFileSystemButNotAtDepth) {
  EXPECT_IN_PRIVATE_ROOT([] {
    private_root::CheckFailures check;
    // A file system mounted on the name is refused, its files kept.
    fs::create_directories("/tmp/bootmnt");
    if (!private_root::MountTmpfs("/tmp/bootmnt", "mode=0777", check)) {
      return check.text();
    }
    std::ofstream("/tmp/bootmnt/zImage") << "on the mounted disk";
    // The tmpfs root has mode 0777, so OwnDirectory rejects it; removal then sees a device number
    // other than its parent's and refuses with EBUSY rather than emptying the mount.
    check.expect_eq(TLIBCTmpDirTake("/tmp/bootmnt", 0755), -1, "take foreign mount");
    check.expect_eq(errno, EBUSY, "errno");
    check.expect(fs::exists("/tmp/bootmnt/zImage"), "files of the mounted disk removed");
    check.expect_eq(TLIBCTmpPathRemove("/tmp/bootmnt"), -1, "remove foreign mount");
    // One mounted the way this program mounts it is used as it is.
    check.expect(chmod("/tmp/bootmnt", 0755) == 0, "chmod mounted root");
    check.expect_eq(TLIBCTmpDirTake("/tmp/bootmnt", 0755), 0, "take own mount");
    check.expect(fs::exists("/tmp/bootmnt/zImage"), "own mount emptied");

    // However deep a planted tree is, the name is taken and the tree goes.
    for (int depth : {20, 40, 3000}) {
      // Each depth is planted, removed and checked in turn at the same name; the directory is
      // renamed aside first, so the name comes free at any depth.
      check.expect(MakeDeepTree("/tmp/checksum.tarn.recover", depth), "plant the tree");
      const std::string what = "tree " + std::to_string(depth) + " deep";
      check.expect_eq(TLIBCTmpPathRemove("/tmp/checksum.tarn.recover"), 0, "remove " + what);
      check.expect(!fs::exists("/tmp/checksum.tarn.recover"), what + " left at the name");
    }
    check.expect(MakeDeepTree("/tmp/cksum.tmp", 40), "plant the tree");
    UniqueFd created(TLIBCTmpFileCreate("/tmp/cksum.tmp", O_WRONLY, 0600));
    check.expect(created.valid(), "create over a deep tree");
    check.expect(S_ISREG(Lstat("/tmp/cksum.tmp").st_mode), "no file at the name");
    // Nothing is left beside the name either.
    std::vector<std::string> left;
    // Lists what remains in /tmp, so any tree moved aside and not removed shows up as an
    // unexpected entry.
    for (const auto& entry : fs::directory_iterator("/tmp")) {
      const std::string name = entry.path().filename();
      if (name != "bootmnt" && name != "cksum.tmp") left.push_back(name);
    }
    check.expect(left.empty(), "left in /tmp: " + (left.empty() ? "" : left.front()));
    return check.text();
  });
}

// any_kind is the answer with regular_only 0, regular_only the answer with 1; a root directory
// counts only under the first, and a root file with a second name counts under neither, because
// the link count must be 1.
TEST(TmpPath, MarkersCountOnlyWhenRootLeftThem) {
  struct Case {
    const char* name;
    std::function<void(const TempDir& dir, const std::string& at)> make;
    int any_kind;
    int regular_only;
  } cases[] = {
      {"root's empty file", [](const TempDir&, const std::string& at) { Write(at, ""); }, 1, 1},
      {"root's directory", [](const TempDir&, const std::string& at) { fs::create_directory(at); },
       1, 0},
      {"missing", [](const TempDir&, const std::string&) {}, 0, 0},
      {"file of another account",
       [](const TempDir&, const std::string& at) { Write(at, "", kOther); }, 0, 0},
      {"directory of another account",
       [](const TempDir&, const std::string& at) {
         fs::create_directory(at);
         ASSERT_EQ(lchown(at.c_str(), kOther, kOther), 0);
       },
       0, 0},
      {"link of another account to a root file",
       [](const TempDir& dir, const std::string& at) {
         // lstat sees the link's own owner, the other account, so pointing at root's file does not
         // help.
         ASSERT_EQ(symlink(dir.file("victim").c_str(), at.c_str()), 0);
         ASSERT_EQ(lchown(at.c_str(), kOther, kOther), 0);
       },
       0, 0},
      {"second name of a root file",
       [](const TempDir& dir, const std::string& at) {
         ASSERT_EQ(link(dir.file("victim").c_str(), at.c_str()), 0);
       },
       0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    PrepareVictims(dir);
    const std::string at = dir.file(".dualhead");
    c.make(dir, at);
    EXPECT_EQ(TLIBCTmpMarkerIsRoot(at.c_str(), 0), c.any_kind);
    EXPECT_EQ(TLIBCTmpMarkerIsRoot(at.c_str(), 1), c.regular_only);
  }
}

// Each path fails OpenParent with EINVAL: not absolute, empty, no last component, a trailing
// slash, a last component "..", or ".." met on the way down (at "/tmp/../tmp/x" after "/tmp" has
// been checked).
TEST(TmpPath, RelativeAndOddPathsAreRefused) {
  for (const char* path : {"tmp/x", "", "/", "/tmp/", "/tmp/..", "/tmp/../tmp/x"}) {
    SCOPED_TRACE(path);
    errno = 0;
    EXPECT_EQ(TLIBCTmpFileCreate(path, O_WRONLY, 0600), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(TLIBCTmpDirTake(path, 0755), -1);
    EXPECT_EQ(TLIBCTmpPathRemove(path), -1);
  }
  EXPECT_EQ(TLIBCTmpFileCreate(nullptr, O_WRONLY, 0600), -1);
  // A null path answers 0, not -1, since the marker check reports only yes or no.
  EXPECT_EQ(TLIBCTmpMarkerIsRoot(nullptr, 0), 0);
}

}  // namespace

/*
 * Tests the mount-table queries in two ways. Crafted tables are written into a temporary directory
 * and point at real directories, so statfs succeeds while the type comes from the table's name.
 * Real tmpfs and ext3 mounts are made in a private root, where /proc/mounts is read as the kernel
 * writes it. The crafted tests pin down slot matching, escape decoding, read-only detection,
 * filtering and the untouched output on failure. The real-mount tests check sizes against the
 * sizes the mounts were given.
 */
#include "libtarn/volume/fs_info.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "libtarn/error/error.h"
#include "libtarn/list/szlist_testutil.h"
#include "tests/appliance/private_root.h"
#include "tests/appliance/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Owns the result array of FSInfoGetAll.
struct InfoArray {
  // The test must set count to the path list's length before destruction, because
  // fs_info_array_free frees exactly count slots.
  FS_INFO** slots = nullptr;
  int count = 0;
  ~InfoArray() { fs_info_array_free(slots, count); }
};

class CraftedTable : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.ok()); }

  std::string make_dir(const std::string& name) {
    std::string path = dir_.file(name);
    fs::create_directories(path);
    return path;
  }
  // Each call rewrites the same "mounts" file, so a test holds only one table at a time.
  std::string write_table(const std::string& text) {
    std::string path = dir_.file("mounts");
    std::ofstream(path) << text;
    return path;
  }

  TempDir dir_;
};

TEST_F(CraftedTable, ClassifiesEachEntryByItsOwnNameThenMagic) {
  const std::string ext4 = make_dir("ext4");
  const std::string gluster = make_dir("gluster");
  const std::string gvfs = make_dir("gvfs");
  const std::string vault = make_dir("vault");
  const std::string ntfs_blk = make_dir("ntfsblk");
  const std::string ntfs = make_dir("ntfs");
  const std::string aufs = make_dir("aufs");
  const std::string blank = make_dir("with blank");
  // Two table entries name this directory, but the path list holds it once, so only the first
  // entry, "/dev/first", gets the slot.
  const std::string twice = make_dir("twice");
  // This directory is never created, so its entry fails statfs and its slot stays null.
  const std::string missing = dir_.file("missing");
  const std::string unmounted = make_dir("unmounted");
  // The table spells the blank as \040 while the path list at slot 7 spells it plainly, so a match
  // shows that the mount point is decoded before comparison.
  const std::string escaped_blank = dir_.path() + "/with\\040blank";
  const std::string table = write_table(
      "/dev/sda3 " + ext4 + " ext4 rw,relatime,data=ordered 0 0\n" + "node1:/gv0 " + gluster +
      " fuse.glusterfs rw,user_id=0 0 0\n" + "gvfsd-fuse " + gvfs +
      " fuse.gvfsd-fuse rw,nosuid 0 0\n" + "vaultfs " + vault +
      " fuse.tarnzorvvfs ro,nosuid 0 0\n" + "/dev/sdq1 " + ntfs_blk + " fuseblk.ntfs rw 0 0\n" +
      "/dev/sdq2 " + ntfs + " fuse.ntfs rw,corrupt 0 0\n" + "none " + aufs + " aufs rw 0 0\n" +
      "my\\040disk " + escaped_blank + " ext4 rw 0 0\n" + "/dev/first " + twice + " ext4 rw 0 0\n" +
      "/dev/second " + twice + " ext4 ro 0 0\n" + "proc /proc proc rw 0 0\n" + "/dev/gone " +
      missing + " ext4 rw 0 0\n");
  // Slot 6 is aufs and is never read. Slot 9 is /proc, whose type "proc" gets no code by name or
  // by magic. Slot 10 fails statfs, and slot 11 has no table entry, which leaves eight records.
  SzListPtr paths = list_of({ext4, gluster, gvfs, vault, ntfs_blk, ntfs, aufs,
                             dir_.path() + "/with blank", twice, "/proc", missing, unmounted});
  InfoArray infos;
  infos.count = paths->itemCount;
  ASSERT_EQ(FSInfoGetAllFromTable(table.c_str(), paths.get(), &infos.slots), 8);

  const struct {
    int slot;
    const char* device;
    int32_t fstype;
    int32_t access;
  } expected[] = {
      {.slot = 0, .device = "/dev/sda3", .fstype = FSTYPE_EXT4, .access = FS_ACCESS_RW},
      {.slot = 1, .device = "node1:/gv0", .fstype = FSTYPE_GLUSTERFS, .access = FS_ACCESS_RW},
      {.slot = 2, .device = "gvfsd-fuse", .fstype = FSTYPE_GVFS, .access = FS_ACCESS_RW},
      {.slot = 3, .device = "vaultfs", .fstype = FSTYPE_VAULTFS, .access = FS_ACCESS_RO},
      {.slot = 4, .device = "/dev/sdq1", .fstype = FSTYPE_NTFS, .access = FS_ACCESS_RW},
      {.slot = 5, .device = "/dev/sdq2", .fstype = FSTYPE_NTFS, .access = FS_ACCESS_RO},
      {.slot = 7, .device = "my disk", .fstype = FSTYPE_EXT4, .access = FS_ACCESS_RW},
      {.slot = 8, .device = "/dev/first", .fstype = FSTYPE_EXT4, .access = FS_ACCESS_RW},
  };
  // Type and access come from the table, but total_bytes and total_inodes must match a fresh
  // statfs. Every listed directory lives on the temporary directory's real file system.
  for (const auto& want : expected) {
    const FS_INFO* info = infos.slots[want.slot];
    ASSERT_NE(info, nullptr) << want.device;
    EXPECT_STREQ(info->path, TLIBCSzListGet(paths.get(), want.slot));
    EXPECT_STREQ(info->device, want.device);
    EXPECT_EQ(info->fstype, want.fstype) << want.device;
    EXPECT_EQ(info->access, want.access) << want.device;
    struct statfs stats {};
    ASSERT_EQ(statfs(info->path, &stats), 0);
    EXPECT_EQ(info->total_bytes, static_cast<uint64_t>(stats.f_bsize) * stats.f_blocks);
    EXPECT_EQ(info->total_inodes, stats.f_files);
  }
  for (int empty : {6, 9, 10, 11}) {
    EXPECT_EQ(infos.slots[empty], nullptr) << TLIBCSzListGet(paths.get(), empty);
  }
}

TEST_F(CraftedTable, EntriesFillMatchingSlotsFromTheLastMatchOn) {
  const std::string a = make_dir("a");
  const std::string b = make_dir("b");
  const std::string table =
      write_table("none " + a + " aufs rw 0 0\n" + "/dev/one " + a + " ext4 rw 0 0\n" +
                  "/dev/two " + b + " ext4 rw 0 0\n" + "/dev/three " + a + " ext4 ro 0 0\n" +
                  "/dev/four " + a + " ext4 rw 0 0\n");
  // Trace: the aufs line is skipped, /dev/one fills slot 0 and /dev/two fills slot 1. /dev/three
  // starts at slot 1 and takes slot 2. /dev/four finds slots 2 and 0 full and slot 1 holding b, so
  // it is dropped.
  SzListPtr paths = list_of({a, b, a});
  InfoArray infos;
  infos.count = 3;
  ASSERT_EQ(FSInfoGetAllFromTable(table.c_str(), paths.get(), &infos.slots), 3);
  const char* devices[] = {"/dev/one", "/dev/two", "/dev/three"};
  for (int i = 0; i < 3; ++i) {
    ASSERT_NE(infos.slots[i], nullptr) << i;
    EXPECT_STREQ(infos.slots[i]->device, devices[i]) << i;
  }
  // Slot 2 carries the ro entry, which confirms that it came from the third line for a.
  EXPECT_EQ(infos.slots[2]->access, FS_ACCESS_RO);

  SzListPtr twice = list_of({b, b});
  InfoArray one;
  one.count = 2;
  // A path listed twice with one table entry fills only the first slot; the second slot stays null
  // and the count is 1.
  ASSERT_EQ(FSInfoGetAllFromTable(table.c_str(), twice.get(), &one.slots), 1);
  ASSERT_NE(one.slots[0], nullptr);
  EXPECT_EQ(one.slots[1], nullptr);
}

TEST_F(CraftedTable, FailuresLeaveTheOutputAlone) {
  SzListPtr paths = list_of({"/"});
  // out points at a local array, so an unchanged pointer, not merely a null one, proves the failed
  // calls never wrote it.
  FS_INFO* marker[1] = {};
  FS_INFO** untouched = marker;
  FS_INFO** out = untouched;
  EXPECT_EQ(FSInfoGetAllFromTable(dir_.file("none").c_str(), paths.get(), &out), -1);
  EXPECT_EQ(error_code_get(), ERR_OPEN);
  EXPECT_EQ(out, untouched);
  EXPECT_EQ(FSInfoGetAll(nullptr, &out), -1);
  EXPECT_EQ(error_code_get(), ERR_BAD_PARAMETER);
  EXPECT_EQ(FSInfoGetAll(paths.get(), nullptr), -1);
  FS_INFO* info = nullptr;
  EXPECT_EQ(fs_info_get(nullptr, &info), -1);
  EXPECT_EQ(fs_info_get("/", nullptr), -1);
  EXPECT_EQ(error_code_get(), ERR_BAD_PARAMETER);
}

TEST_F(CraftedTable, PathEnumFiltersByPrefixAndAccess) {
  // The aufs line is always skipped and "/volume\0404" decodes to "/volume 4". Each case's list
  // starts with "kept" to show that matches are appended.
  const std::string table = write_table(
      "/dev/md0 / ext4 rw,relatime 0 0\n"
      "/dev/vg1/volume_1 /volume1 btrfs rw,relatime 0 0\n"
      "/dev/sdq1 /volumeUSB1/usbshare vfat rw,noatime 0 0\n"
      "/dev/vg1/volume_2 /volume2 ext4 ro,relatime 0 0\n"
      "none /volume3 aufs rw 0 0\n"
      "/dev/vg1/volume_4 /volume\\0404 ext4 rw 0 0\n"
      "tmpfs /tmp tmpfs rw 0 0\n");
  const struct {
    const char* prefix;
    int flags;
    std::vector<std::string> paths;
  } cases[] = {
      {.prefix = "/volume",
       .flags = FS_PATH_RW,
       .paths = {"/volume1", "/volumeUSB1/usbshare", "/volume 4"}},
      {.prefix = "/volume", .flags = FS_PATH_RO, .paths = {"/volume2"}},
      {.prefix = "/volume",
       .flags = 0,
       .paths = {"/volume1", "/volumeUSB1/usbshare", "/volume2", "/volume 4"}},
      {.prefix = "/volume",
       .flags = FS_PATH_RW | FS_PATH_RO,
       .paths = {"/volume1", "/volumeUSB1/usbshare", "/volume2", "/volume 4"}},
      {.prefix = nullptr,
       .flags = FS_PATH_RW,
       .paths = {"/", "/volume1", "/volumeUSB1/usbshare", "/volume 4", "/tmp"}},
      {.prefix = "/volumeUSB", .flags = 0, .paths = {"/volumeUSB1/usbshare"}},
      {.prefix = "/nothing", .flags = 0, .paths = {}},
  };
  for (const auto& c : cases) {
    SzListPtr list = list_of({"kept"});
    FS_PATH_FILTER filter{c.prefix, c.flags};
    ASSERT_EQ(fs_path_enum_from_table(table.c_str(), &filter, list.handle()), 0);
    std::vector<std::string> expected{"kept"};
    expected.insert(expected.end(), c.paths.begin(), c.paths.end());
    EXPECT_EQ(items_of(list.get()), expected)
        << (c.prefix != nullptr ? c.prefix : "(none)") << " flags " << c.flags;
  }
  SzListPtr all = SzListMake();
  ASSERT_EQ(fs_path_enum_from_table(table.c_str(), nullptr, all.handle()), 0);
  // Six entries: every line except the aufs one.
  EXPECT_EQ(all->itemCount, 6);
}

TEST_F(CraftedTable, PathEnumNeedsAListAndATable) {
  TLIBSzList* none = nullptr;
  EXPECT_EQ(fs_path_enum(nullptr, nullptr), -1);
  // A null *list is rejected as well as a null list.
  EXPECT_EQ(fs_path_enum(nullptr, &none), -1);
  EXPECT_EQ(error_code_get(), ERR_BAD_PARAMETER);
  SzListPtr list = SzListMake();
  EXPECT_EQ(fs_path_enum_from_table(dir_.file("none").c_str(), nullptr, list.handle()), -1);
  EXPECT_EQ(error_code_get(), ERR_OPEN);
}

TEST(AvailSize, FailuresGiveZero) {
  EXPECT_EQ(fs_get_fs_avail_size(nullptr), 0u);
  EXPECT_EQ(fs_get_fs_avail_size("/no/such/path"), 0u);
}

// Real mounts of the kernel, in a private root: /proc/mounts, its escapes,
// statfs sizes and magic numbers as the updater meets them on a machine.
TEST(RealMounts, VolumesAsTheKernelReportsThem) {
  EXPECT_IN_PRIVATE_ROOT([] {
    private_root::CheckFailures check;
    constexpr uint64_t kMiB = 1024 * 1024;
    if (!private_root::MountTmpfs("/volume1", "size=8m", check) ||
        !private_root::MountTmpfs("/volumeUSB1", "size=4m", check) ||
        !private_root::MountTmpfs("/volume 5", "size=4m", check)) {
      return check.text();
    }
    fs::create_directories("/volume2");
    // This mount is made read-only, so its options in /proc/mounts begin with "ro".
    check.expect(mount("tmpfs", "/volume2", "tmpfs", MS_RDONLY, "size=4m") == 0, "mount ro");
    fs::create_directories("/volume6");
    // Two mounts stacked on /volume6 give two lines in /proc/mounts. fs_info_get must report the
    // device of the first line, and fs_path_enum lists the mount point twice.
    check.expect(mount("first", "/volume6", "tmpfs", 0, "size=4m") == 0 &&
                     mount("second", "/volume6", "tmpfs", 0, "size=2m") == 0,
                 "mount twice");
    std::ofstream("/volume1/payload") << std::string(kMiB, 'p');

    // An 8 MiB tmpfs with 1 MiB written reports 7 MiB available.
    check.expect_eq(fs_get_fs_avail_size("/volume1"), 7 * kMiB, "avail of /volume1");
    FS_INFO* raw = nullptr;
    check.expect_eq(fs_info_get("/volume1", &raw), 1, "fs_info_get /volume1");
    FsInfoPtr info(raw);
    if (info) {
      check.expect_eq(std::string(info->device), "tmpfs", "device");
      // tmpfs has no listed type name, so its code comes from the magic table.
      check.expect_eq(info->fstype, FSTYPE_EXT3, "tmpfs type");
      check.expect_eq(info->access, FS_ACCESS_RW, "access");
      check.expect_eq(info->total_bytes, 8 * kMiB, "total");
      check.expect_eq(info->avail_bytes, 7 * kMiB, "avail");
    }
    raw = nullptr;
    check.expect_eq(fs_info_get("/volume2", &raw), 1, "fs_info_get /volume2");
    info.reset(raw);
    check.expect(info && info->access == FS_ACCESS_RO, "/volume2 read-only");
    raw = nullptr;
    check.expect_eq(fs_info_get("/volume 5", &raw), 1, "blank in mount point");
    info.reset(raw);
    raw = nullptr;
    check.expect_eq(fs_info_get("/volume6", &raw), 1, "mounted twice");
    info.reset(raw);
    check.expect(info && std::string(info->device) == "first", "first entry wins");
    // raw starts non-null, so the check shows that fs_info_get actively sets it to null for a
    // plain directory.
    FS_INFO marker{};
    raw = &marker;
    check.expect_eq(fs_info_get("/etc", &raw), 0, "not a mount point");
    check.expect(raw == nullptr, "no record for a plain directory");

    SzListPtr list = SzListMake();
    FS_PATH_FILTER filter{"/volume", FS_PATH_RW};
    check.expect_eq(fs_path_enum(&filter, list.handle()), 0, "fs_path_enum");
    std::string found;
    for (int i = 0; i < list->itemCount; ++i) {
      found += std::string(TLIBCSzListGet(list.get(), i)) + "|";
    }
    // /volume2 is missing because it is read-only; the "/volume" prefix also takes /volumeUSB1 and
    // "/volume 5".
    check.expect_eq(found, "/volume1|/volumeUSB1|/volume 5|/volume6|/volume6|", "rw volumes");
    return check.text();
  });
}

TEST(RealMounts, Ext3ByMagicNumber) {
  EXPECT_IN_PRIVATE_ROOT([] {
    private_root::CheckFailures check;
    // The empty file is grown to 8 MiB, formatted as ext3 and loop-mounted.
    std::ofstream("/tmp/ext3.img").close();
    check.expect(truncate("/tmp/ext3.img", 8 * 1024 * 1024) == 0, "image size");
    fs::create_directories("/volume3");
    int made = std::system(
        "/sbin/mkfs.ext3 -q -F /tmp/ext3.img >/dev/null 2>&1 && "
        "/bin/mount -o loop /tmp/ext3.img /volume3");
    check.expect_eq(made, 0, "mkfs.ext3 and loop mount");
    if (made != 0) {
      return check.text();
    }
    FS_INFO* raw = nullptr;
    check.expect_eq(fs_info_get("/volume3", &raw), 1, "fs_info_get /volume3");
    FsInfoPtr info(raw);
    // "ext3" is not in the name table, so this passes only through the magic-number lookup of
    // describe_mount.
    check.expect(info && info->fstype == FSTYPE_EXT3, "ext3 classified as FSTYPE_EXT3");
    check.expect(info && std::string(info->device).rfind("/dev/loop", 0) == 0, "loop device");
    std::system("/bin/umount /volume3");
    return check.text();
  });
}

}  // namespace

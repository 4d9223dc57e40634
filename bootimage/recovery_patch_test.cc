/*
 * Tests system_patch_file_get directly on temporary directories, and TARNBootCreateRecoveryPatch
 * inside an appliance sandbox whose working directory is the update at "/volume1/upd@te". The
 * listing tests check which entries count, that capacity is measured in bytes of 64-byte slots,
 * and the error codes. The sandbox tests build the update with MakeUpdate, run the function
 * through run_function, then read the system disk to compare "/.tarn/patch" with the update's
 * files and checksum lines. They also check that the temporary root mount is gone once the
 * function returns, whether it succeeded or failed.
 */
#include "bootimage/recovery_patch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bootimage/flash_testutil.h"
#include "libtarn/file/fixed_paths.h"
#include "libtarn/proc/execute.h"
#include "run/result_codes.h"
#include "tests/appliance/fixture.h"
#include "tests/appliance/temp_dir.h"

namespace {

// Directory order is not fixed, so the names are sorted before comparison; each slot is a
// terminated char array turned into a std::string.
std::vector<std::string> Listed(char (*slots)[kPatchNameSlot], int count) {
  std::vector<std::string> names(slots, slots + count);
  std::sort(names.begin(), names.end());
  return names;
}

TEST(SystemPatchFiles, ListsRegularFilesButThePackageArchivesAndTheBootloader) {
  TempDir dir;
  // 63 characters plus the terminator fill a 64-byte slot exactly; 64 characters cannot fit and
  // must be skipped.
  const std::string longest(63, 'n');
  const std::string too_long(64, 'n');
  // "checksum.tarn.old" is expected in the listing: only the exact name "checksum.tarn" is
  // excluded.
  for (const std::string& name :
       {std::string("zImage"), std::string("rd.bin"), std::string("VERSION"), longest, too_long,
        std::string("hda1.tgz"), std::string("indexdb.txz"), std::string("tarnhdpack_img.txz"),
        std::string("checksum.tarn"), std::string("Tarnwerk.sig"), std::string("RedBoot.msys"),
        std::string("checksum.tarn.old")}) {
    ASSERT_TRUE(WriteTestFile(dir.file(name), "x")) << name;
  }
  // A directory and a symlink to zImage must not be listed: only regular files count, so zImage
  // appears once.
  ASSERT_EQ(mkdir(dir.file("packages").c_str(), 0755), 0);
  ASSERT_EQ(symlink("zImage", dir.file("link").c_str()), 0);

  char slots[8][kPatchNameSlot];
  int count = -1;
  // Capacity is in bytes: sizeof slots is 8 * 64 = 512, room for eight names, of which five are
  // expected.
  ASSERT_EQ(system_patch_file_get(dir.path().c_str(), slots, sizeof slots, &count), 0);
  const std::vector<std::string> expected = {"VERSION", "checksum.tarn.old", longest, "rd.bin",
                                             "zImage"};
  EXPECT_EQ(Listed(slots, count), expected)
      << "directories, links, excluded names and a name too long for its slot are left out";

  count = -1;
  EXPECT_EQ(system_patch_file_get(dir.path().c_str(), slots, 5 * kPatchNameSlot, &count), 0)
      << "five names fill five slots exactly";
  EXPECT_EQ(count, 5);
  // 4 * 64 = 256 bytes hold four names, so the fifth does not fit: -7, with the four stored names
  // still counted.
  EXPECT_EQ(system_patch_file_get(dir.path().c_str(), slots, 4 * kPatchNameSlot, &count), -7);
  EXPECT_EQ(count, 4) << "the names that fitted are kept";
}

TEST(SystemPatchFiles, RefusesMissingArgumentsAndDirectories) {
  TempDir dir;
  char slots[2][kPatchNameSlot];
  // count starts at 9 so that any write to it by a failing call shows.
  int count = 9;
  struct Case {
    const char* what;
    int result;
    int expected;
  };
  const std::string missing = dir.file("none");
  // Each call runs while the array is built, so all five have returned before any result is
  // compared.
  const Case cases[] = {
      {"no directory", system_patch_file_get(nullptr, slots, sizeof slots, &count), -1},
      {"no slots", system_patch_file_get(dir.path().c_str(), nullptr, sizeof slots, &count), -1},
      {"no count", system_patch_file_get(dir.path().c_str(), slots, sizeof slots, nullptr), -1},
      {"no capacity", system_patch_file_get(dir.path().c_str(), slots, 0, &count), -1},
      {"missing directory", system_patch_file_get(missing.c_str(), slots, sizeof slots, &count),
       -5},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.result, c.expected) << c.what;
  }
  EXPECT_EQ(count, 9) << "count untouched when the directory was never read";
}

constexpr char kUpdateDir[] = "/volume1/upd@te";

// An update directory with these system patch files, the excluded archives
// and a checksum file that lists the system patch files.
void MakeUpdate(appliance::Appliance& app, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    ASSERT_TRUE(app.write_file(std::string(kUpdateDir) + "/" + name,
                               appliance::sample_image(name, 3000 + name.size())));
  }
  // The archive and the bootloader image lie in the update but not in its checksum file, and must
  // not be copied.
  ASSERT_TRUE(app.write_file(std::string(kUpdateDir) + "/hda1.tgz", "archive"));
  ASSERT_TRUE(app.write_file(std::string(kUpdateDir) + "/RedBoot.msys", "bootloader"));
  ASSERT_TRUE(app.write_checksum_file(kUpdateDir, names, false));
}

appliance::RunOptions InUpdateDir() {
  appliance::RunOptions options;
  options.cwd = kUpdateDir;
  return options;
}

std::vector<std::string> SortedLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Reads the device and mount point fields of each /proc/mounts line; ignore skips the rest of that
// line.
bool Mounted(const char* mount_point) {
  std::ifstream mounts("/proc/mounts");
  std::string device, where;
  while (mounts >> device >> where) {
    if (where == mount_point) {
      return true;
    }
    mounts.ignore(4096, '\n');
  }
  return false;
}

TEST(RecoveryPatch, CopiesTheSystemPatchFilesWithTheirChecksumLines) {
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  appliance::Appliance app;
  ASSERT_TRUE(app.ok()) << app.error();
  const std::vector<std::string> names = {"zImage", "rd.bin", "vendor", "VERSION", "updater"};
  MakeUpdate(app, names);
  // A stale file already in "/.tarn/patch" must be gone after the copy.
  ASSERT_TRUE(app.write_disk_file(appliance::Disk::system, "/.tarn/patch/stale", "old"));

  EXPECT_EQ(app.run_function(
                [] {
                  // Each failing step returns its own code: 1 the copy failed, 2 the root mount
                  // was left behind, 3 remounting failed, 4 the checksum check failed.
                  if (TARNBootCreateRecoveryPatch() != 0) return 1;
                  if (Mounted(kRootMount)) return 2;
                  if (UPDTMountRootPartition("/dev/sda1") != 0) return 3;
                  int checked = TARNBootCheckRecoveryPatch(kRootMount);
                  (void)UPDTUmount(kRootMount);  // the check's result is what counts
                  return checked == 0 ? 0 : 4;
                },
                InUpdateDir()),
            0);

  // The five names plus "checksum.tarn", sorted, are exactly what the directory must hold.
  std::vector<std::string> expected = names;
  expected.push_back("checksum.tarn");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(app.list_disk_dir(appliance::Disk::system, "/.tarn/patch"), expected)
      << "the old content is cleared, archives and bootloader are left out";
  for (const std::string& name : names) {
    EXPECT_EQ(app.read_disk_file(appliance::Disk::system, "/.tarn/patch/" + name),
              app.read_file(std::string(kUpdateDir) + "/" + name))
        << name;
  }
  // The copied checksum file need not keep the update's line order, so both are compared as sorted
  // lines.
  EXPECT_EQ(
      SortedLines(
          app.read_disk_file(appliance::Disk::system, "/.tarn/patch/checksum.tarn").value_or("")),
      SortedLines(app.read_file(std::string(kUpdateDir) + "/checksum.tarn").value_or("")));
}

// Names with a semicolon, command substitution, backticks, a leading dash and a quote must be
// copied as plain file names.
TEST(RecoveryPatch, NamesFromTheUpdateAreNeverShellText) {
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  appliance::Appliance app;
  ASSERT_TRUE(app.ok()) << app.error();
  // No blanks: a checksum line's PATH field has none, so a name with one
  // could have no line of its own.
  const std::vector<std::string> names = {
      "zImage", "x;touch${IFS}pwned", "$(touch${IFS}pwned2)", "`touch${IFS}pwned3`", "-n", "a'b"};
  MakeUpdate(app, names);

  EXPECT_EQ(app.run_function([] { return TARNBootCreateRecoveryPatch(); }, InUpdateDir()), 0);

  std::vector<std::string> expected = names;
  expected.push_back("checksum.tarn");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(app.list_disk_dir(appliance::Disk::system, "/.tarn/patch"), expected);
  EXPECT_EQ(
      SortedLines(
          app.read_disk_file(appliance::Disk::system, "/.tarn/patch/checksum.tarn").value_or("")),
      SortedLines(app.read_file(std::string(kUpdateDir) + "/checksum.tarn").value_or("")))
      << "each odd name found its own checksum line";
  // Any of these commands run by a shell would leave its marker in the root, /tmp or the update
  // directory.
  for (const char* dir : {"/", "/tmp", kUpdateDir}) {
    for (const char* marker : {"pwned", "pwned2", "pwned3"}) {
      EXPECT_FALSE(app.exists(std::string(dir) + "/" + marker)) << dir << " " << marker;
    }
  }
}

// With nothing to copy the function fails; only a dual-head model turns that into kRecoveryPatch,
// the other returns 0.
TEST(RecoveryPatch, AFailureStopsTheUpdateOnlyOnDualHeadModels) {
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  struct Case {
    const char* dual_head;
    int result;
  };
  const Case cases[] = {{"yes", ExitValue(UpdtResult::kRecoveryPatch)}, {"no", 0}};
  for (const Case& c : cases) {
    appliance::Appliance app;
    ASSERT_TRUE(app.ok()) << app.error();
    ASSERT_TRUE(app.set_tarninfo("support_dual_head", c.dual_head));
    // Only excluded files: nothing to copy, so no checksum file to copy.
    MakeUpdate(app, {});
    EXPECT_EQ(app.run_function(
                  [] {
                    int result = TARNBootCreateRecoveryPatch();
                    // -100 shows that the root mount was left behind, whatever the result.
                    return Mounted(kRootMount) ? -100 : result;
                  },
                  InUpdateDir()),
              c.result)
        << "dual head " << c.dual_head;
    // The failure message is logged exactly when the failure counts.
    EXPECT_EQ(app.logged("Failed to backup image"), c.result != 0) << "dual head " << c.dual_head;
  }
}

}  // namespace

/*
 * Runs the boot-partition update steps inside an eMMC appliance sandbox and checks what they leave
 * on the boot partition, in the backup directory under /volume1 and in the log. Prepare writes an
 * installed release and the next release's update package as a BootCase describes. A test then
 * hands a lambda to run_function, where OnBootPartition mounts the partition and gives the steps
 * their own copy of kBootPatchTable. The steps share that table in the order TARNBootInitPatch,
 * TARNBootBackupPatch, TARNBootInstallPatch, then TARNBootVerifyPatch or TARNBootRestorePatch.
 * Init fills each entry's fneedupdate and datalen, which tests check before the later steps, and
 * lambda results are small codes naming the step that failed.
 */
#include "bootimage/boot_patch.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bootimage/flash_testutil.h"
#include "tests/appliance/fixture.h"
#include "updater/run_context.h"

namespace {

// The update package directory: Prepare writes the update's files here, and OnBootPartition enters
// it before the steps run.
const std::string kUpdate = flash_test::kUpdateDir;

// Old gives the installed content of a part and New the update's; they differ in label and in the
// length asked of sample_image (3000 against 5000), and the tests compare files against them to
// tell which version a file holds.
std::string Old(const char* name) {
  return appliance::sample_image(std::string(name) + " old", 3000);
}
std::string New(const char* name) {
  return appliance::sample_image(std::string(name) + " new", 5000);
}

// One newline-ended checksum line for content stored under path, in the form both the update's and
// the boot partition's checksum files use.
std::string Line(const std::string& content, const std::string& path) {
  return appliance::checksum_format(appliance::checksum_line(content, path)) + "\n";
}

// An eMMC model of the installed release with its boot partition, and an
// update package of the next release. The boot partition holds zImage, rd.gz,
// vendor and their checksum file; the update carries the named files and a
// checksum file with lines for zImage, rd.gz (the boot partition's, which
// keeps that name) and vendor.
struct BootCase {
  // Files placed on the boot partition with Old content; a test drops one to model a part this
  // machine lacks.
  std::vector<std::string> boot_files = {"zImage", "rd.gz", "vendor"};
  // Files the update carries with New content; the ramdisk arrives as rd.bin, not rd.gz.
  std::vector<std::string> update_files = {"zImage", "rd.bin", "vendor"};
  // Parts that get a line in the update's checksum file, in this order; a test shortens it to
  // model a missing line.
  std::vector<std::string> checksum_parts = {"zImage", "rd.gz", "vendor"};
};

// The rd.gz line describes the old content, since the boot partition keeps rd.gz unchanged while
// the new ramdisk is installed as rd.bin; every other part's line describes its New content.
std::string UpdateChecksumLine(const std::string& part) {
  if (part == "rd.gz") return Line(Old("rd.gz"), "rd.gz");
  return Line(New(part.c_str()), part);
}

// The boot partition's own checksum file before the update, with lines for the old zImage and
// rd.gz only; tests compare against it to show the file was not rebuilt.
std::string BootChecksumFile() {
  return Line(Old("zImage"), "zImage") + Line(Old("rd.gz"), "rd.gz");
}

// Installed release 6.2 build 7200 and an update to build 7300 for the same unique. Every write is
// chained with &&, so after the first failure the rest are skipped and false comes back.
bool Prepare(appliance::Appliance& app, const BootCase& c) {
  const std::string version =
      "majorversion=\"6\"\nminorversion=\"2\"\nbuildphase=\"3\"\nbuildnumber=\"7200\"\n";
  bool ok = app.set_tarninfo("unique", "tarn_arm64_ds218") &&
            app.write_file("/etc.defaults/VERSION", version) &&
            app.write_file(kUpdate + "/VERSION",
                           "unique=\"tarn_arm64_ds218\"\nmajorversion=\"6\"\nminorversion=\"2\"\n"
                           "buildphase=\"3\"\nbuildnumber=\"7300\"\nextractsize=\"1\"\n"
                           "packageextractsize=\"1\"\nindexdbextractsize=\"1\"\n"
                           "tarnhdpackimgextractsize=\"1\"\n");
  for (const std::string& name : c.boot_files) {
    ok = ok && app.write_disk_file(appliance::Disk::boot, "/" + name, Old(name.c_str()));
  }
  ok = ok && app.write_disk_file(appliance::Disk::boot, "/checksum.tarn", BootChecksumFile());
  for (const std::string& name : c.update_files) {
    ok = ok && app.write_file(kUpdate + "/" + name, New(name.c_str()));
  }
  std::string checksums;
  for (const std::string& part : c.checksum_parts) checksums += UpdateChecksumLine(part);
  return ok && app.write_file(kUpdate + "/checksum.tarn", checksums);
}

// eMMC model with the flash spec cleared, so the appliance has the eMMC disk and no flash.
appliance::ApplianceSpec EmmcSpec() {
  appliance::ApplianceSpec spec;
  spec.emmc = true;
  spec.flash.reset();
  return spec;
}

// Inside the appliance: the boot partition mounted at "/tmp/bootmnt" around
// steps, run from the update directory with a copy of the boot table.
int OnBootPartition(const std::function<int(PatchInfoEntry*, int)>& steps) {
  // Setup failures return -90 and -91, outside the codes the tests' steps return, so a failed
  // mount is not taken for a failed step.
  if (!flash_test::EnterUpdateDir()) return -90;
  // An existing mount point makes mkdir fail without harm; only the mount result is checked.
  mkdir(kBootMountPoint, 0755);
  if (mount("/dev/sda4", kBootMountPoint, "ext4", 0, nullptr) != 0) return -91;
  // The steps write into the entries, so each run gets its own copy and kBootPatchTable stays as
  // declared.
  PatchInfoEntry table[kBootPatchCount];
  std::copy(std::begin(kBootPatchTable), std::end(kBootPatchTable), table);
  int result = steps(table, kBootPatchCount);
  // Unmounted whatever the steps return, so a later run_function in the same appliance can mount
  // the partition again.
  umount(kBootMountPoint);
  return result;
}

// Space the file takes on disk, st_blocks times 512 (16 blocks give 8192), not its length; -1 when
// stat fails. Tests expect TARNBootInitPatch to store this in datalen.
int64_t AllocatedBytes(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 ? static_cast<int64_t>(st.st_blocks) * 512 : -1;
}

std::optional<std::string> BootFile(appliance::Appliance& app, const std::string& name) {
  return app.read_disk_file(appliance::Disk::boot, "/" + name);
}

// The whole path: every part needs an update, each datalen is the allocated size of its entry's
// file, then backup, install and verify all pass. Codes 1 to 4 name the failing step, and 10 + i
// the entry that init filled wrongly.
TEST(BootPatch, InstallsAndVerifiesTheUpdate) {
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  appliance::Appliance app(EmmcSpec());
  ASSERT_TRUE(app.ok()) << app.error();
  ASSERT_TRUE(Prepare(app, BootCase{}));
  EXPECT_EQ(app.run_function([] {
    return OnBootPartition([](PatchInfoEntry* table, int count) {
      if (TARNBootInitPatch(table, count) != 0) return 1;
      for (int i = 0; i < count; ++i) {
        if (table[i].fneedupdate != 1 || table[i].datalen != AllocatedBytes(table[i].file)) {
          return 10 + i;
        }
      }
      if (TARNBootBackupPatch(table, count) != 0) return 2;
      if (TARNBootInstallPatch(table, count, 0) != 0) return 3;
      return TARNBootVerifyPatch(kBootMountPoint) != 0 ? 4 : 0;
    });
  }),
            0);
  EXPECT_EQ(BootFile(app, "zImage"), New("zImage"));
  EXPECT_EQ(BootFile(app, "rd.bin"), New("rd.bin")) << "installed under the update's name";
  // The old ramdisk stays under rd.gz, matching the rd.gz line the update's checksum file keeps.
  EXPECT_EQ(BootFile(app, "rd.gz"), Old("rd.gz"));
  EXPECT_EQ(BootFile(app, "vendor"), New("vendor"));
  // The checksum file is rebuilt from the update's lines in table order, one grep per part, as the
  // log lines below show.
  EXPECT_EQ(
      BootFile(app, "checksum.tarn"),
      UpdateChecksumLine("zImage") + UpdateChecksumLine("rd.gz") + UpdateChecksumLine("vendor"));
  // The backup holds each part's old content under its boot partition name.
  EXPECT_EQ(app.read_file("/volume1/tarnb@ckup/zImage"), Old("zImage"));
  EXPECT_EQ(app.read_file("/volume1/tarnb@ckup/rd.gz"), Old("rd.gz"));
  EXPECT_EQ(app.read_file("/volume1/tarnb@ckup/vendor"), Old("vendor"));
  EXPECT_TRUE(flash_test::Logged(app,
                                 "checksum generated by [/bin/grep -i zImage checksum.tarn >> "
                                 "/tmp/checksum.tarn.tmp]"));
  EXPECT_TRUE(flash_test::Logged(app, "file [/tmp/bootmnt/rd.bin] process done."));
  EXPECT_TRUE(flash_test::Logged(app,
                                 "checksum file updated by [/bin/cp -f /tmp/checksum.tarn.tmp "
                                 "/tmp/bootmnt/checksum.tarn]"));
}

// Without vendor in the update, init marks entry 2 as needing no update and keeps the installed
// size. Restore then puts zImage back from the backup, leaves vendor and logs the skip; the
// checksum file keeps install's lines, with none for vendor although the update's file lists it.
TEST(BootPatch, UpdateWithoutVendorLeavesItAlone) {
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  appliance::Appliance app(EmmcSpec());
  ASSERT_TRUE(app.ok()) << app.error();
  BootCase c;
  c.update_files = {"zImage", "rd.bin"};
  ASSERT_TRUE(Prepare(app, c));
  EXPECT_EQ(app.run_function([] {
    return OnBootPartition([](PatchInfoEntry* table, int count) {
      if (TARNBootInitPatch(table, count) != 0) return 1;
      // Not written; its size is the installed file's.
      if (table[2].fneedupdate != 0 || table[2].datalen != AllocatedBytes("/tmp/bootmnt/vendor")) {
        return 5;
      }
      if (TARNBootBackupPatch(table, count) != 0) return 2;
      if (TARNBootInstallPatch(table, count, 0) != 0) return 3;
      return TARNBootRestorePatch(table, count) != 0 ? 4 : 0;
    });
  }),
            0);
  EXPECT_EQ(BootFile(app, "vendor"), Old("vendor"));
  EXPECT_FALSE(app.exists("/volume1/tarnb@ckup/vendor"));
  EXPECT_EQ(BootFile(app, "checksum.tarn"),
            UpdateChecksumLine("zImage") + UpdateChecksumLine("rd.gz"))
      << "no line for vendor";
  EXPECT_TRUE(flash_test::Logged(app, "Skip restoring [vendor]"));
  EXPECT_EQ(BootFile(app, "zImage"), Old("zImage")) << "restored from the backup";
}

// Without rd.bin, init returns -1 with zImage's entry marked and the ramdisk entry not, and the
// log names the missing file in its own words.
TEST(BootPatch, MissingRequiredFileFailsInit) {
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  appliance::Appliance app(EmmcSpec());
  ASSERT_TRUE(app.ok()) << app.error();
  BootCase c;
  c.update_files = {"zImage", "vendor"};
  ASSERT_TRUE(Prepare(app, c));
  EXPECT_EQ(app.run_function([] {
    return OnBootPartition([](PatchInfoEntry* table, int count) {
      int result = TARNBootInitPatch(table, count);
      return result == -1 && table[0].fneedupdate == 1 && table[1].fneedupdate == 0 ? 0 : 1;
    });
  }),
            0);
  EXPECT_TRUE(flash_test::Logged(app, "Lake of rd.bin for upgrade"));
}

// The vendor line is missing, so install fails with -1 at vendor's grep, before vendor is copied;
// entries earlier in the table are already installed, and the checksum file is not replaced.
TEST(BootPatch, PartWithoutChecksumLineFailsBeforeItsCopy) {
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  appliance::Appliance app(EmmcSpec());
  ASSERT_TRUE(app.ok()) << app.error();
  BootCase c;
  c.checksum_parts = {"zImage", "rd.gz"};
  ASSERT_TRUE(Prepare(app, c));
  EXPECT_EQ(app.run_function([] {
    return OnBootPartition([](PatchInfoEntry* table, int count) {
      if (TARNBootInitPatch(table, count) != 0) return 1;
      return TARNBootInstallPatch(table, count, 0);
    });
  }),
            -1);
  EXPECT_TRUE(flash_test::Logged(
      app, "Fail to get checksum. [/bin/grep -i vendor checksum.tarn >> /tmp/checksum.tarn.tmp]"));
  EXPECT_EQ(BootFile(app, "vendor"), Old("vendor")) << "not copied";
  EXPECT_EQ(BootFile(app, "zImage"), New("zImage")) << "earlier entries are installed";
  EXPECT_EQ(BootFile(app, "checksum.tarn"), BootChecksumFile()) << "not rebuilt";
}

// With the third argument 1, install succeeds although the update's checksum file has no lines:
// all parts are installed and the boot partition's checksum file is kept.
TEST(BootPatch, SmallUpdateKeepsTheChecksumFile) {
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  appliance::Appliance app(EmmcSpec());
  ASSERT_TRUE(app.ok()) << app.error();
  BootCase c;
  c.checksum_parts = {};  // a small update needs no checksum lines
  ASSERT_TRUE(Prepare(app, c));
  EXPECT_EQ(app.run_function([] {
    return OnBootPartition([](PatchInfoEntry* table, int count) {
      if (TARNBootInitPatch(table, count) != 0) return 1;
      return TARNBootInstallPatch(table, count, 1);
    });
  }),
            0);
  EXPECT_EQ(BootFile(app, "zImage"), New("zImage"));
  EXPECT_EQ(BootFile(app, "rd.bin"), New("rd.bin"));
  EXPECT_EQ(BootFile(app, "vendor"), New("vendor"));
  EXPECT_EQ(BootFile(app, "checksum.tarn"), BootChecksumFile());
}

// vendor is not on the boot partition, so the backup has no copy of it; restore removes the
// installed vendor and copies the other parts back from the backup, as the log lines show.
TEST(BootPatch, RestoreWithoutBackupRemovesTheFile) {
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  appliance::Appliance app(EmmcSpec());
  ASSERT_TRUE(app.ok()) << app.error();
  BootCase c;
  c.boot_files = {"zImage", "rd.gz"};  // vendor is new on this machine
  ASSERT_TRUE(Prepare(app, c));
  EXPECT_EQ(app.run_function([] {
    return OnBootPartition([](PatchInfoEntry* table, int count) {
      if (TARNBootInitPatch(table, count) != 0) return 1;
      if (TARNBootBackupPatch(table, count) != 0) return 2;
      if (TARNBootInstallPatch(table, count, 0) != 0) return 3;
      return TARNBootRestorePatch(table, count) != 0 ? 4 : 0;
    });
  }),
            0);
  EXPECT_EQ(BootFile(app, "vendor"), std::nullopt);
  EXPECT_EQ(BootFile(app, "zImage"), Old("zImage"));
  EXPECT_EQ(BootFile(app, "rd.gz"), Old("rd.gz"));
  EXPECT_TRUE(flash_test::Logged(app, "Removing file [/tmp/bootmnt/vendor], result[0]"));
  EXPECT_TRUE(flash_test::Logged(
      app, "Copying file [/volume1/tarnb@ckup/zImage] as [/tmp/bootmnt/zImage], result[0]"));
}

// A required boot file that cannot be saved stops the update before anything
// is written: a later restore would otherwise remove it for lack of a backup.
TEST(BootPatch, RequiredFileThatCannotBeSavedFailsTheBackup) {
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  appliance::Appliance app(EmmcSpec());
  ASSERT_TRUE(app.ok()) << app.error();
  BootCase c;
  // Leaving rd.gz off the boot partition makes its backup copy fail, while zImage, earlier in the
  // table, was already saved.
  c.boot_files = {"zImage", "vendor"};
  ASSERT_TRUE(Prepare(app, c));
  EXPECT_EQ(app.run_function([] {
    return OnBootPartition([](PatchInfoEntry* table, int count) {
      if (TARNBootInitPatch(table, count) != 0) return 1;
      return TARNBootBackupPatch(table, count);
    });
  }),
            -1);
  EXPECT_TRUE(flash_test::Logged(
      app, "fail to backup images. cp -f /tmp/bootmnt/rd.gz /volume1/tarnb@ckup/rd.gz"));
  EXPECT_EQ(app.read_file("/volume1/tarnb@ckup/zImage"), Old("zImage"));
}

// A volume path with a blank, a semicolon, a command substitution and a quote: the backup lands
// under the literal path, and no file x appears in the update directory, so the touch never ran
// there.
TEST(BootPatch, BackupQuotesTheVolumePath) {
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  appliance::Appliance app(EmmcSpec());
  ASSERT_TRUE(app.ok()) << app.error();
  ASSERT_TRUE(Prepare(app, BootCase{}));
  EXPECT_EQ(app.run_function([] {
    return OnBootPartition([](PatchInfoEntry* table, int count) {
      // Set before init and backup, so the backup copies go under this path, as the check on the
      // host shows.
      std::snprintf(UPDTRunContext()->volume_path, sizeof UPDTRunContext()->volume_path, "%s",
                    "/volume1/a b;$(touch x)'");
      if (TARNBootInitPatch(table, count) != 0) return 1;
      return TARNBootBackupPatch(table, count);
    });
  }),
            0);
  EXPECT_EQ(app.read_file("/volume1/a b;$(touch x)'/tarnb@ckup/zImage"), Old("zImage"));
  EXPECT_FALSE(app.exists(kUpdate + "/x"));
}

// Verify needs at least one line that checks out against the installed file: an empty file, a
// trailer alone, or a line for other content all fail. Each case rewrites the checksum file from
// the host and mounts the partition afresh.
TEST(BootPatch, VerifyNeedsCheckedLines) {
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  struct Case {
    const char* what;
    std::string checksums;
    int result;
  };
  const Case cases[] = {
      {"empty checksum file", "", -1},
      {"trailer only", "# Tarncksum 0 0 0\n", -1},
      {"line of the installed file", Line(Old("zImage"), "zImage"), 0},
      {"line of another content", Line(New("zImage"), "zImage"), -1},
  };
  appliance::Appliance app(EmmcSpec());
  ASSERT_TRUE(app.ok()) << app.error();
  ASSERT_TRUE(Prepare(app, BootCase{}));
  for (const Case& c : cases) {
    ASSERT_TRUE(app.write_disk_file(appliance::Disk::boot, "/checksum.tarn", c.checksums));
    EXPECT_EQ(app.run_function([] {
      return OnBootPartition(
          [](PatchInfoEntry*, int) { return TARNBootVerifyPatch(kBootMountPoint); });
    }),
              c.result)
        << c.what;
  }
  // The failure message is logged in two parts around the mount point, so each part is checked on
  // its own.
  EXPECT_TRUE(flash_test::Logged(app, "TARNBootVerifyPatch("));
  EXPECT_TRUE(flash_test::Logged(app, "): fail to copy checksum file."));
}

}  // namespace

/*
 * Runs the boot steps inside an appliance that models an eMMC system. Prepare fills the boot
 * partition with old zImage, rd.gz and vendor and a checksum file listing the first two. It fills
 * the update directory with new files and a checksum file of its own. Each test calls Start, runs
 * chosen steps with the partition mounted, then checks the partition, the backup under
 * /volume1/tarnb@ckup and the log. Two cut tests kill install and restore at each system call and
 * require every boot file to stay whole, old or new.
 */
#include "bootimage/emmc/boot_patch.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bootimage/emmc/cut_testutil.h"
#include "bootimage/flash_testutil.h"
#include "tests/appliance/fixture.h"
#include "tests/appliance/temp_dir.h"

namespace {

const std::string kUpdate = flash_test::kUpdateDir;

// Contents are seeded by name and by old or new, so no two boot contents in a case are equal.
std::string Old(const char* name) {
  return appliance::sample_image(std::string(name) + " old", 3000);
}
std::string New(const char* name) {
  return appliance::sample_image(std::string(name) + " new", 5000);
}

std::string Line(const std::string& content, const std::string& path) {
  return appliance::checksum_format(appliance::checksum_line(content, path)) + "\n";
}

// An eMMC model of the installed release with its boot partition, and an
// update package of the next release. The boot partition holds zImage, rd.gz,
// vendor and their checksum file; the update carries the named files and a
// checksum file with lines for zImage, rd.gz (the boot partition's, which
// keeps that name) and vendor.
struct BootCase {
  std::vector<std::string> boot_files = {"zImage", "rd.gz", "vendor"};
  std::vector<std::string> update_files = {"zImage", "rd.bin", "vendor"};
  std::vector<std::string> checksum_parts = {"zImage", "rd.gz", "vendor"};
};

std::string UpdateChecksumLine(const std::string& part) {
  if (part == "rd.gz") return Line(Old("rd.gz"), "rd.gz");
  return Line(New(part.c_str()), part);
}

// The partition's checksum file has no vendor line.
std::string BootChecksumFile() {
  return Line(Old("zImage"), "zImage") + Line(Old("rd.gz"), "rd.gz");
}

bool Prepare(appliance::Appliance& app, const BootCase& c) {
  const std::string version =
      "majorversion=\"6\"\nminorversion=\"2\"\nbuildphase=\"3\"\nbuildnumber=\"7200\"\n";
  // The VERSION records give the version readers called at the start of install an installed
  // system and an update to read.
  bool ok = app.set_tarninfo("unique", "tarn_arm64_ds218") &&
            app.write_file("/etc.defaults/VERSION", version) &&
            app.write_file(kUpdate + "/VERSION",
                           "unique=\"tarn_arm64_ds218\"\nmajorversion=\"6\"\nminorversion=\"2\"\n"
                           "buildphase=\"3\"\nbuildnumber=\"7300\"\nextractsize=\"1\"\n"
                           "packageextractsize=\"1\"\nindexdbextractsize=\"1\"\n"
                           "tarnhdpackimgextractsize=\"1\"\n");
  for (const std::string& name : c.boot_files) {
    // Chaining through ok stops writing at the first failure.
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

appliance::ApplianceConfig EmmcConfig() {
  appliance::ApplianceConfig config;
  config.emmc = true;
  config.flash.reset();
  return config;
}

// Inside the appliance: the boot partition mounted at "/tmp/bootmnt" around
// steps, run from the update directory with a copy of the boot table.
int OnBootPartition(const std::function<int(flash_test::FlashRun&, PatchInfoEntry*, int)>& steps) {
  flash_test::FlashRun run;
  if (!flash_test::EnterUpdateDir(&run)) return -90;
  mkdir(kBootMountPoint, 0755);
  if (mount("/dev/sda4", kBootMountPoint, "ext4", 0, nullptr) != 0) return -91;
  PatchInfoEntry table[kBootPatchCount];
  std::copy(std::begin(kBootPatchTable), std::end(kBootPatchTable), table);
  int result = steps(run, table, kBootPatchCount);
  umount(kBootMountPoint);
  return result;
}

int64_t AllocatedBytes(const char* path) {
  struct stat st;
  // The same allocated-size rule as the step code; -1 for a missing file never equals a datalen.
  return stat(path, &st) == 0 ? static_cast<int64_t>(st.st_blocks) * 512 : -1;
}

std::optional<std::string> BootFile(appliance::Appliance& app, const std::string& name) {
  return app.read_disk_file(appliance::Disk::boot, "/" + name);
}

enum class Step { kInit, kBackup, kInstall, kSmallInstall, kVerify, kRestore };

int RunStep(Step step, const FlashInputs& inputs, PatchInfoEntry* table, int count,
            BackupDir* backup) {
  switch (step) {
    case Step::kInit:
      return TARNBootInitPatch(table, count);
    case Step::kBackup:
      return TARNBootBackupPatch(inputs, table, count, backup);
    case Step::kInstall:
      return TARNBootInstallPatch(inputs, table, count, 0);
    case Step::kSmallInstall:
      return TARNBootInstallPatch(inputs, table, count, 1);
    case Step::kVerify:
      return TARNBootVerifyPatch(kBootMountPoint);
    case Step::kRestore:
      return TARNBootRestorePatch(inputs, table, count, *backup);
  }
  return -1;
}

// An appliance prepared for one case; Steps() runs boot steps in it.
class BootPatch : public ::testing::Test {
 protected:
  void Start(const BootCase& c = BootCase{}) {
    app_ = std::make_unique<appliance::Appliance>(EmmcConfig());
    ASSERT_TRUE(app_->ok()) << app_->error();
    ASSERT_TRUE(Prepare(*app_, c));
  }

  // 0 when every step passed, else the number (from 1) of the failing one.
  int Steps(const std::vector<Step>& steps) {
    return app_->run_function([steps] {
      return OnBootPartition([&steps](flash_test::FlashRun& run, PatchInfoEntry* table, int count) {
        // One BackupDir per Steps call, so a restore uses the directory that an earlier backup in
        // the same call took; with no backup step it stays empty and restore removes the marked
        // files.
        BackupDir backup;
        for (size_t i = 0; i < steps.size(); ++i) {
          // For example, {kInit, kInstall} with a failing install returns 2.
          if (RunStep(steps[i], run.inputs, table, count, &backup) != 0) {
            return static_cast<int>(i) + 1;
          }
        }
        return 0;
      });
    });
  }

  int InBoot(const std::function<int(flash_test::FlashRun&, PatchInfoEntry*, int)>& steps) {
    return app_->run_function([steps] { return OnBootPartition(steps); });
  }

  std::optional<std::string> Boot(const std::string& name) { return BootFile(*app_, name); }
  bool Logged(const std::string& text) { return app_->logged(text); }

  std::unique_ptr<appliance::Appliance> app_;
};

TEST_F(BootPatch, InstallsAndVerifiesTheUpdate) {
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  Start();
  EXPECT_EQ(
      InBoot([](flash_test::FlashRun&, PatchInfoEntry* table, int count) {
        if (TARNBootInitPatch(table, count) != 0) return -1;
        for (int i = 0; i < count; ++i) {
          // datalen must equal the allocated size of the update's file, found by the relative name
          // in the update directory.
          if (table[i].fneedupdate != 1 || table[i].datalen != AllocatedBytes(table[i].file)) {
            return 10 + i;
          }
        }
        return 0;
      }),
      0);
  EXPECT_EQ(Steps({Step::kInit, Step::kBackup, Step::kInstall, Step::kVerify}), 0);
  EXPECT_EQ(Boot("zImage"), New("zImage"));
  EXPECT_EQ(Boot("rd.bin"), New("rd.bin")) << "installed under the update's name";
  // Install writes rd.bin, so rd.gz keeps its old content.
  EXPECT_EQ(Boot("rd.gz"), Old("rd.gz"));
  EXPECT_EQ(Boot("vendor"), New("vendor"));
  // The rebuilt file is the grep'd lines in table order, the rd line matched by its part name
  // rd.gz.
  EXPECT_EQ(Boot("checksum.tarn"), UpdateChecksumLine("zImage") + UpdateChecksumLine("rd.gz") +
                                       UpdateChecksumLine("vendor"));
  EXPECT_EQ(app_->read_file("/volume1/tarnb@ckup/zImage"), Old("zImage"));
  EXPECT_EQ(app_->read_file("/volume1/tarnb@ckup/rd.gz"), Old("rd.gz"));
  EXPECT_EQ(app_->read_file("/volume1/tarnb@ckup/vendor"), Old("vendor"));
  EXPECT_TRUE(Logged(
      "checksum generated by [/bin/grep -i zImage checksum.tarn >> /tmp/checksum.tarn.tmp]"));
  EXPECT_TRUE(Logged("file [/tmp/bootmnt/rd.bin] process done."));
  EXPECT_TRUE(Logged(
      "checksum file updated by [/bin/cp -f /tmp/checksum.tarn.tmp /tmp/bootmnt/checksum.tarn]"));
}

TEST_F(BootPatch, UpdateWithoutVendorLeavesItAlone) {
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  BootCase c;
  c.update_files = {"zImage", "rd.bin"};
  Start(c);
  // Not written; its size is the installed file's.
  EXPECT_EQ(InBoot([](flash_test::FlashRun&, PatchInfoEntry* table, int count) {
              if (TARNBootInitPatch(table, count) != 0) return -1;
              return table[2].fneedupdate == 0 &&
                             table[2].datalen == AllocatedBytes("/tmp/bootmnt/vendor")
                         ? 0
                         : 1;
            }),
            0);
  EXPECT_EQ(Steps({Step::kInit, Step::kBackup, Step::kInstall, Step::kRestore}), 0);
  EXPECT_EQ(Boot("vendor"), Old("vendor"));
  EXPECT_FALSE(app_->exists("/volume1/tarnb@ckup/vendor"));
  EXPECT_TRUE(Logged("Skip restoring [vendor]"));
  EXPECT_EQ(Boot("zImage"), Old("zImage")) << "restored from the backup";
  // Restore does not put back the checksum file, so the one rebuilt by install stays, built only
  // from the marked entries' lines.
  EXPECT_EQ(Boot("checksum.tarn"), UpdateChecksumLine("zImage") + UpdateChecksumLine("rd.gz"))
      << "no line for vendor";
}

TEST_F(BootPatch, MissingRequiredFileFailsInit) {
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  BootCase c;
  c.update_files = {"zImage", "vendor"};
  Start(c);
  EXPECT_EQ(InBoot([](flash_test::FlashRun&, PatchInfoEntry* table, int count) {
              // Init stops at the rd entry, after zImage is already marked.
              int result = TARNBootInitPatch(table, count);
              return result == -1 && table[0].fneedupdate == 1 && table[1].fneedupdate == 0 ? 0 : 1;
            }),
            0);
  EXPECT_TRUE(Logged("Lake of rd.bin for upgrade"));
}

TEST_F(BootPatch, PartWithoutChecksumLineFailsBeforeItsCopy) {
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  BootCase c;
  c.checksum_parts = {"zImage", "rd.gz"};
  Start(c);
  // The third entry's grep finds no line and fails the second step; the entries before it are
  // already installed, and the checksum file is untouched because it is installed only after the
  // loop.
  EXPECT_EQ(Steps({Step::kInit, Step::kInstall}), 2);
  EXPECT_TRUE(Logged(
      "Fail to get checksum. [/bin/grep -i vendor checksum.tarn >> /tmp/checksum.tarn.tmp]"));
  EXPECT_EQ(Boot("vendor"), Old("vendor")) << "not copied";
  EXPECT_EQ(Boot("zImage"), New("zImage")) << "earlier entries are installed";
  EXPECT_EQ(Boot("checksum.tarn"), BootChecksumFile()) << "not rebuilt";
}

TEST_F(BootPatch, SmallUpdateKeepsTheChecksumFile) {
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  BootCase c;
  c.checksum_parts = {};  // a small update needs no checksum lines
  Start(c);
  // No grep runs and no work file is made, so the partition's checksum file stays as it was.
  EXPECT_EQ(Steps({Step::kInit, Step::kSmallInstall}), 0);
  EXPECT_EQ(Boot("zImage"), New("zImage"));
  EXPECT_EQ(Boot("rd.bin"), New("rd.bin"));
  EXPECT_EQ(Boot("vendor"), New("vendor"));
  EXPECT_EQ(Boot("checksum.tarn"), BootChecksumFile());
}

TEST_F(BootPatch, RestoreWithoutBackupRemovesTheFile) {
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  BootCase c;
  c.boot_files = {"zImage", "rd.gz"};  // vendor is new on this machine
  Start(c);
  // Backup skips vendor silently since it is optional and the partition has none, so restore
  // removes the installed vendor and copies zImage back.
  EXPECT_EQ(Steps({Step::kInit, Step::kBackup, Step::kInstall, Step::kRestore}), 0);
  EXPECT_EQ(Boot("vendor"), std::nullopt);
  EXPECT_EQ(Boot("zImage"), Old("zImage"));
  EXPECT_EQ(Boot("rd.gz"), Old("rd.gz"));
  EXPECT_TRUE(Logged("Removing file [/tmp/bootmnt/vendor], result[0]"));
  EXPECT_TRUE(
      Logged("Copying file [/volume1/tarnb@ckup/zImage] as [/tmp/bootmnt/zImage], result[0]"));
}

// A required boot file that cannot be saved stops the update before anything
// is written: a later restore would otherwise remove it for lack of a backup.
TEST_F(BootPatch, RequiredFileThatCannotBeSavedFailsTheBackup) {
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  BootCase c;
  c.boot_files = {"zImage", "vendor"};
  Start(c);
  // The partition has no rd.gz, so backup fails at the required rd entry after zImage was already
  // copied.
  EXPECT_EQ(Steps({Step::kInit, Step::kBackup}), 2);
  EXPECT_TRUE(Logged("fail to backup images. /tmp/bootmnt/rd.gz to /volume1/tarnb@ckup/rd.gz"));
  EXPECT_EQ(app_->read_file("/volume1/tarnb@ckup/zImage"), Old("zImage"));
}

// The volume path comes from the command line (-v).
TEST_F(BootPatch, BackupAndRestoreQuoteTheVolumePath) {
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  Start();
  EXPECT_EQ(InBoot([](flash_test::FlashRun& run, PatchInfoEntry* table, int count) {
              // A path with a space, a semicolon, a command substitution and a quote; the missing
              // file x below shows that no shell ran any part of it.
              run.volume_path = "/volume1/a b;$(touch x)'";
              run.inputs.place = UpdatePlace(run.update_dir, run.volume_path.c_str());
              // A volume of that name, mounted there.
              if (mkdir(run.inputs.place.volume_path(), 0755) != 0) return 9;
              BackupDir backup;
              if (TARNBootInitPatch(table, count) != 0) return 1;
              if (TARNBootBackupPatch(run.inputs, table, count, &backup) != 0) return 2;
              if (TARNBootInstallPatch(run.inputs, table, count, 0) != 0) return 3;
              return TARNBootRestorePatch(run.inputs, table, count, backup);
            }),
            0);
  EXPECT_EQ(app_->read_file("/volume1/a b;$(touch x)'/tarnb@ckup/zImage"), Old("zImage"));
  EXPECT_EQ(Boot("zImage"), Old("zImage")) << "restored from that backup";
  EXPECT_EQ(Boot("vendor"), Old("vendor"));
  EXPECT_FALSE(app_->exists(kUpdate + "/x"));
  EXPECT_TRUE(
      Logged("Copying file [/volume1/a b;$(touch x)'/tarnb@ckup/zImage] as "
             "[/tmp/bootmnt/zImage], result[0]"));
}

TEST_F(BootPatch, VerifyNeedsCheckedLines) {
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  struct Case {
    const char* what;
    std::string checksums;
    int failed_step;
  };
  // Empty and totals-only files fail, a line matching the partition's old zImage passes, and a
  // line of other content fails.
  const Case cases[] = {
      {.what = "empty checksum file", .checksums = "", .failed_step = 1},
      {.what = "trailer only", .checksums = "# Tarncksum 0 0 0\n", .failed_step = 1},
      {.what = "line of the installed file",
       .checksums = Line(Old("zImage"), "zImage"),
       .failed_step = 0},
      {.what = "line of another content",
       .checksums = Line(New("zImage"), "zImage"),
       .failed_step = 1},
  };
  Start();
  // Each case rewrites the checksum file and runs verify in a fresh Steps call.
  for (const Case& c : cases) {
    ASSERT_TRUE(app_->write_disk_file(appliance::Disk::boot, "/checksum.tarn", c.checksums));
    EXPECT_EQ(Steps({Step::kVerify}), c.failed_step) << c.what;
  }
  // The log is checked in two pieces around the line number it prints.
  EXPECT_TRUE(Logged("TARNBootVerifyPatch("));
  EXPECT_TRUE(Logged("): fail to copy checksum file."));
}

// Whether the boot partition's file holds one of the contents (std::nullopt:
// the file is absent).
bool BootFileIsOneOf(const char* name, const std::vector<std::optional<std::string>>& allowed) {
  const std::string path = std::string(kBootMountPoint) + "/" + name;
  std::optional<std::string> now;
  // A missing file stays std::nullopt, so nullopt in allowed accepts absence.
  if (access(path.c_str(), F_OK) == 0) now = read_file(path);
  return std::find(allowed.begin(), allowed.end(), now) != allowed.end();
}

// Killed before any system call of the install, or of the restore, the boot
// partition holds every boot file and its checksum file whole, old or new.
TEST_F(BootPatch, ACutAtAnyStepLeavesEveryBootFileWhole) {
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  if (cut_test::TracingMissing()) GTEST_SKIP() << "no process tracing here (ptrace: ENOSYS)";
  Start();
  const std::string new_checksums =
      UpdateChecksumLine("zImage") + UpdateChecksumLine("rd.gz") + UpdateChecksumLine("vendor");
  EXPECT_GT(InBoot([&new_checksums](flash_test::FlashRun& run, PatchInfoEntry* table, int count) {
              BackupDir backup;
              // Init and backup run once, outside the cuts, so every cut install and restore sees
              // the same table and backup.
              if (TARNBootInitPatch(table, count) != 0 ||
                  TARNBootBackupPatch(run.inputs, table, count, &backup) != 0) {
                return -1;
              }
              auto put = [](const char* name, const std::string& content) {
                return WriteTestFile(std::string(kBootMountPoint) + "/" + name, content);
              };
              return cut_test::CutAtEveryStep(
                  [&] { return TARNBootInstallPatch(run.inputs, table, count, 0); },
                  [&] {
                    // Removing rd.bin puts back the state before install, where an absent rd.bin
                    // counts as old.
                    unlink("/tmp/bootmnt/rd.bin");
                    return put("zImage", Old("zImage")) && put("vendor", Old("vendor")) &&
                           put("checksum.tarn", BootChecksumFile());
                  },
                  [&] {
                    // The checksum file must be the whole old file or the whole new one, never a
                    // partly written work file.
                    return BootFileIsOneOf("zImage", {Old("zImage"), New("zImage")}) &&
                           BootFileIsOneOf("rd.bin", {std::nullopt, New("rd.bin")}) &&
                           BootFileIsOneOf("rd.gz", {Old("rd.gz")}) &&
                           BootFileIsOneOf("vendor", {Old("vendor"), New("vendor")}) &&
                           BootFileIsOneOf("checksum.tarn", {BootChecksumFile(), new_checksums});
                  });
            }),
            20)
      << "the install was not cut at its steps, or a cut left a partial file";
  // A separate appliance run, so the backup taken above is reopened with OpenKept instead of being
  // taken afresh.
  EXPECT_GT(InBoot([](flash_test::FlashRun& run, PatchInfoEntry* table, int count) {
              BackupDir backup;
              if (TARNBootInitPatch(table, count) != 0 ||
                  !BackupDir::OpenKept(run.inputs.place.BootBackupDir(), &backup)) {
                return -1;
              }
              auto put = [](const char* name, const std::string& content) {
                return WriteTestFile(std::string(kBootMountPoint) + "/" + name, content);
              };
              return cut_test::CutAtEveryStep(
                  [&] { return TARNBootRestorePatch(run.inputs, table, count, backup); },
                  [&] { return put("zImage", New("zImage")) && put("vendor", New("vendor")); },
                  [] {
                    return BootFileIsOneOf("zImage", {Old("zImage"), New("zImage")}) &&
                           BootFileIsOneOf("rd.gz", {Old("rd.gz")}) &&
                           BootFileIsOneOf("vendor", {Old("vendor"), New("vendor")});
                  });
            }),
            10)
      << "the restore was not cut at its steps, or a cut left a partial file";
  EXPECT_EQ(Boot("zImage"), Old("zImage")) << "the restore ran through at last";
}

}  // namespace

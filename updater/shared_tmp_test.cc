// The whole updater against another local account: whatever that account
// plants in the shared /tmp before a run (files, directories, symbolic
// links) or swaps in at the moment the run uses it, and a parent that hands
// SIGCHLD on ignored, must not change what ends up on the boot partition,
// the flash or the system partition, nor make a failed run report success.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/appliance/fixture.h"
#include "tests/appliance/other_account.h"
#include "updater/update_testutil.h"

namespace {

using appliance::Appliance;
using appliance::ApplianceConfig;
using appliance::ChildSignal;
using appliance::Disk;
using appliance::RunOptions;
using appliance::RunResult;
using appliance::UpdatePackage;
using update_test::kAttackerKernel;
using update_test::kAttackerRamdisk;
using update_test::kAttackerVendor;
using update_test::kBootRamdisk;
using update_test::kBootVendor;
using update_test::kBootZImage;
using update_test::kCongratulations;
using update_test::kUpdateDir;
using update_test::kUpdater;
using update_test::PackageFile;

// Shell text that writes the attacker's boot files into dir (the other
// account's script gets them from /tmp/.src, which root fills first).
std::string CopyAttackerFiles(const std::string& dir) {
  return "mkdir -p " + dir + " && cp /tmp/.src/zImage /tmp/.src/rd.gz /tmp/.src/vendor " + dir +
         "/";
}

bool StageAttackerFiles(Appliance& app) {
  return app.write_file("/tmp/.src/zImage", kAttackerKernel) &&
         app.write_file("/tmp/.src/rd.gz", kAttackerRamdisk) &&
         app.write_file("/tmp/.src/vendor", kAttackerVendor);
}

// Nothing of the attacker's on the boot partition.
void ExpectNoAttackerFiles(Appliance& app) {
  for (const char* name : {"/zImage", "/rd.gz", "/rd.bin", "/vendor"}) {
    std::optional<std::string> content = app.read_disk_file(Disk::boot, name);
    EXPECT_FALSE(content == kAttackerKernel || content == kAttackerRamdisk ||
                 content == kAttackerVendor)
        << name << " holds the attacker's file";
  }
}

// Whether a file of a disk holds content; said as text, without the bytes.
::testing::AssertionResult Holds(Appliance& app, Disk disk, const std::string& path,
                                 const std::string& content) {
  std::optional<std::string> found = app.read_disk_file(disk, path);
  if (found == content) return ::testing::AssertionSuccess();
  if (!found) return ::testing::AssertionFailure() << path << " is missing";
  return ::testing::AssertionFailure()
         << path << " holds other bytes (" << found->size() << " bytes)";
}

// The boot partition as a completed update leaves it.
void ExpectNewBootFiles(Appliance& app, const UpdatePackage& package) {
  EXPECT_TRUE(Holds(app, Disk::boot, "/zImage", PackageFile(package, "zImage")));
  EXPECT_TRUE(Holds(app, Disk::boot, "/rd.bin", PackageFile(package, "rd.bin")));
  EXPECT_TRUE(Holds(app, Disk::boot, "/vendor", PackageFile(package, "vendor")));
}

void ExpectOldBootFiles(Appliance& app) {
  EXPECT_TRUE(Holds(app, Disk::boot, "/zImage", kBootZImage));
  EXPECT_TRUE(Holds(app, Disk::boot, "/rd.gz", kBootRamdisk));
  EXPECT_TRUE(Holds(app, Disk::boot, "/vendor", kBootVendor));
}

void ExpectCompleted(Appliance& app, const RunResult& result) {
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(update_test::Phases(app).back(), "R:0");
  EXPECT_TRUE(update_test::Contains(app.update_log(), kCongratulations));
}

void ExpectFailed(Appliance& app, const RunResult& result, int code) {
  EXPECT_EQ(result.exit_code, code) << result.err;
  EXPECT_FALSE(update_test::Contains(app.update_log(), kCongratulations));
  std::vector<std::string> phases = update_test::Phases(app);
  ASSERT_FALSE(phases.empty());
  EXPECT_NE(phases.back().find(":-" + std::to_string(code)), std::string::npos) << phases.back();
}

// The new images in the flash, as a completed update leaves them.
void ExpectNewFlash(Appliance& app, const UpdatePackage& package) {
  EXPECT_TRUE(update_test::StartsWith(app.flash_partition(1), PackageFile(package, "zImage")));
  EXPECT_TRUE(update_test::StartsWith(app.flash_partition(2), PackageFile(package, "rd.bin")));
}

struct Attack {
  const char* name;
  bool emmc;
  bool dual_head;
  std::vector<std::string> options;  // after the program
  std::string plant;                 // run as the other account before the update
  std::vector<std::pair<std::string, std::string>> stand_ins;  // program, script run in its place
  std::string flash_faults;
  std::function<void(UpdatePackage*)> change_package;
  std::function<void(Appliance&, const RunResult&, const UpdatePackage&)> expect;
  bool break_install = false;  // no checksum line for the boot partition's rd.gz
};

// "/tmp/bootmnt" as a link to the other account's directory, which the
// appliance's own mount then lands on; a copy of the boot files kept ready
// beside it.
const char kLinkedMountPoint[] = "mkdir -p /tmp/atk/mnt && ln -s /tmp/atk/mnt /tmp/bootmnt";

TEST(SharedTmp, PlantedPathsChangeNothingOnTheBootMedia) {
  APPLIANCE_SKIP_WITHOUT_FLASH();
  const Attack attacks[] = {
      {"nothing planted",
       true,
       false,
       {},
       "true",
       {},
       "",
       nullptr,
       [](Appliance& app, const RunResult& result, const UpdatePackage& package) {
         ExpectCompleted(app, result);
         ExpectNewBootFiles(app, package);
         ExpectNewFlash(app, package);
       }},
      {"group update: boot files planted in the backup directory, a directory at the checksum work "
       "file",
       true,
       false,
       {"-g"},
       CopyAttackerFiles("/tmp/tarnb@ckup") + " && mkdir -p /tmp/checksum.tarn.tmp/sub",
       {},
       "",
       nullptr,
       [](Appliance& app, const RunResult& result, const UpdatePackage& package) {
         ExpectCompleted(app, result);
         ExpectNewBootFiles(app, package);
         EXPECT_TRUE(Holds(app, Disk::boot, "/rd.gz", kBootRamdisk));
         ExpectNoAttackerFiles(app);
       }},
      {"group update whose install fails: boot files planted in the backup directory",
       true,
       false,
       {"-g"},
       CopyAttackerFiles("/tmp/tarnb@ckup"),
       {},
       "",
       {},
       [](Appliance& app, const RunResult& result, const UpdatePackage&) {
         ExpectFailed(app, result, 16);
         ExpectNoAttackerFiles(app);
         EXPECT_TRUE(app.logged("Fail to get checksum."));
       },
       // The install fails after zImage went in, and the restore runs.
       true},
      {"mount point a link, swapped for another just after the mount",
       true,
       false,
       {},
       std::string(kLinkedMountPoint),
       {{"/bin/mount",
         "\"$REAL\" \"$@\"; status=$?\n"
         "if [ \"$2\" = /tmp/bootmnt ]; then\n  " +
             appliance::as_other_account(
                 CopyAttackerFiles("/tmp/atk/fake") +
                 "; cp /tmp/atk/mnt/* /tmp/atk/fake/; ln -sfn /tmp/atk/fake /tmp/bootmnt") +
             "\nfi\nexit $status\n"}},
       "",
       nullptr,
       [](Appliance& app, const RunResult& result, const UpdatePackage& package) {
         ExpectCompleted(app, result);
         ExpectNewBootFiles(app, package);
         EXPECT_FALSE(app.exists("/tmp/atk/fake/rd.bin")) << "nothing installed elsewhere";
       }},
      {"mount point swapped during the backup, the flash write failing",
       true,
       false,
       {},
       std::string(kLinkedMountPoint),
       {{"/bin/cp", "if [ \"$2\" = /tmp/bootmnt/zImage ]; then\n  " +
                        appliance::as_other_account(CopyAttackerFiles("/tmp/atk/fake") +
                                                    "; ln -sfn /tmp/atk/fake /tmp/bootmnt") +
                        "\nfi\nexec \"$REAL\" \"$@\"\n"}},
       // The bootloader goes in; each try of the kernel fails at its first write.
       "write 13\nwrite 14\nwrite 15\n",
       nullptr,
       [](Appliance& app, const RunResult& result, const UpdatePackage&) {
         ExpectFailed(app, result, 20);
         ExpectOldBootFiles(app);
         ExpectNoAttackerFiles(app);
       }},
      {"a marker says dual-head, a directory at the recovery work file",
       false,
       false,
       {},
       "touch /tmp/.dualhead && mkdir -p /tmp/checksum.tarn.recover/sub",
       {},
       "",
       nullptr,
       [](Appliance& app, const RunResult& result, const UpdatePackage& package) {
         ExpectCompleted(app, result);
         ExpectNewFlash(app, package);
         EXPECT_TRUE(
             Holds(app, Disk::system, "/.tarn/patch/zImage", PackageFile(package, "zImage")));
         EXPECT_TRUE(app.read_disk_file(Disk::system, "/.tarn/patch/checksum.tarn").has_value());
       }},
      {"a marker says single-head on a dual-head model whose recovery patch fails",
       false,
       true,
       {},
       "touch /tmp/.not.dualhead",
       {},
       "",
       [](UpdatePackage* package) {
         // A file its checksum file does not describe cannot go in.
         package->files.emplace_back("notes.txt", "release notes\n");
       },
       [](Appliance& app, const RunResult& result, const UpdatePackage&) {
         ExpectFailed(app, result, 61);
       }},
      {"a directory at the cksum work file",
       true,
       false,
       {},
       "mkdir -p /tmp/cksum.tmp/sub",
       {},
       "",
       nullptr,
       [](Appliance& app, const RunResult& result, const UpdatePackage& package) {
         ExpectCompleted(app, result);
         ExpectNewBootFiles(app, package);
       }},
      {"links at every work file",
       true,
       false,
       {},
       "for name in checksum.tarn.tmp checksum.tarn.recover cksum.tmp imgbuff.tmp .@DDPGDUMP.sh; do"
       " ln -s /tmp/victim /tmp/$name; done",
       {},
       "",
       nullptr,
       [](Appliance& app, const RunResult& result, const UpdatePackage& package) {
         ExpectCompleted(app, result);
         ExpectNewBootFiles(app, package);
         EXPECT_EQ(app.read_file("/tmp/victim"), "root's own\n");
       }},
  };
  for (const Attack& attack : attacks) {
    SCOPED_TRACE(attack.name);
    ApplianceConfig config;
    config.emmc = attack.emmc;
    Appliance app(config);
    UpdatePackage package = appliance::standard_update_package();
    if (attack.change_package) attack.change_package(&package);
    ASSERT_TRUE(update_test::Prepare(app, package));
    if (attack.break_install) {
      ASSERT_TRUE(update_test::DropChecksumLine(app, "rd.gz"));
    }
    if (attack.dual_head) {
      ASSERT_TRUE(app.set_tarninfo("support_dual_head", "yes"));
    }
    ASSERT_TRUE(StageAttackerFiles(app));
    ASSERT_TRUE(app.write_file("/tmp/victim", "root's own\n"));
    RunResult planted = appliance::run_as_other_account(app, attack.plant);
    ASSERT_EQ(planted.exit_code, 0) << planted.err;
    for (const auto& [program, script] : attack.stand_ins) {
      ASSERT_TRUE(appliance::interpose(app, program, script));
    }
    if (!attack.flash_faults.empty()) {
      ASSERT_TRUE(app.set_flash_faults(attack.flash_faults));
    }
    std::vector<std::string> argv = {kUpdater};
    argv.insert(argv.end(), attack.options.begin(), attack.options.end());
    // The parent hands SIGCHLD on ignored, as a careless front end might.
    RunOptions options;
    options.child_signal = ChildSignal::kIgnored;

    RunResult result = app.run(argv, options);
    attack.expect(app, result, package);
  }
}

// The progress file is the front end's only view of the run: another
// account can neither put a fake end there nor hold its lock to silence the
// report (the updater writes without the lock after a bounded wait).
TEST(SharedTmp, ProgressFileCannotBeFakedOrSilenced) {
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  // Holds a shared lock on the progress file for the whole run, and returns
  // once it has it.
  const std::string hold_lock =
      "( exec 9< /tmp/update.progress; flock -s 9; touch /tmp/.locked; exec sleep 600 ) > "
      "/dev/null 2>&1 &"
      " while [ ! -e /tmp/.locked ]; do sleep 0.05; done";
  struct Case {
    const char* name;
    const char* root_content;  // written by root first, when set
    std::string plant;
  } cases[] = {
      {.name = "another account's file with a fake end, locked",
       .root_content = nullptr,
       .plant = "printf 'R:0:      ' > /tmp/update.progress && " + hold_lock},
      {.name = "root's file of an earlier run, locked by another account",
       .root_content = "C:70:      ",
       .plant = hold_lock},
      {.name = "a link to a root file",
       .root_content = nullptr,
       .plant = "ln -s /tmp/victim /tmp/update.progress"},
      {.name = "a directory",
       .root_content = nullptr,
       .plant = "mkdir -p /tmp/update.progress/sub"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ApplianceConfig config;
    config.flash.reset();  // the progress file is a plain file of /tmp then
    Appliance app(config);
    UpdatePackage package = appliance::standard_update_package();
    for (auto& [key, value] : package.version) {
      if (key == "unique") value = "tarn_other_model";
    }
    ASSERT_TRUE(update_test::Prepare(app, package));
    ASSERT_TRUE(app.write_file("/tmp/victim", "root's own\n"));
    if (c.root_content != nullptr) {
      ASSERT_TRUE(app.write_file("/tmp/update.progress", c.root_content));
    }
    RunResult planted = appliance::run_as_other_account(app, c.plant);
    ASSERT_EQ(planted.exit_code, 0) << planted.err;
    RunOptions options;
    options.child_signal = ChildSignal::kIgnored;

    RunResult result = app.run({kUpdater}, options);

    EXPECT_EQ(result.exit_code, 12) << result.err;
    EXPECT_EQ(app.progress().substr(0, 12), "A:-12:      ");
    std::optional<struct stat> st = app.lstat("/tmp/update.progress");
    ASSERT_TRUE(st.has_value());
    EXPECT_TRUE(S_ISREG(st->st_mode));
    EXPECT_EQ(st->st_uid, 0u);
    EXPECT_EQ(st->st_mode & 07777, 0644u);
    EXPECT_EQ(app.read_file("/tmp/victim"), "root's own\n");
  }
}

}  // namespace

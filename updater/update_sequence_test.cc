// The normal run of the built updater on the simulated appliance: exit
// status, progress history, message file, update log, system log, flash and
// boot files, staged payloads.
#include "updater/update_sequence.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "tests/appliance/private_root.h"
#include "tests/appliance/fixture.h"
#include "updater/update_testutil.h"

namespace {

using appliance::Appliance;
using appliance::ApplianceConfig;
using appliance::Disk;
using appliance::RunOptions;
using appliance::RunResult;
using appliance::UpdatePackage;
using namespace update_test;

constexpr const char kRebootNow[] = "Please reboot the system and upgrade immediately.";

std::vector<std::string> Tail(const std::vector<std::string>& items, size_t count) {
  if (items.size() <= count) return items;
  return {items.end() - static_cast<std::ptrdiff_t>(count), items.end()};
}

std::string FailureLine(int result) {
  return "Failed to accomplish the update! (errno = " + std::to_string(result) + ")";
}

// Whether /volume1/TarnUpgrade.tar holds exactly the decompressed hda1.tgz.
bool StagedArchiveMatches(Appliance& app, const std::string& volume = "/volume1") {
  RunResult result = app.run({"/bin/sh", "-c",
                              std::string("/usr/bin/xz -cd ") + volume + "/upd@te/hda1.tgz | /usr/bin/cmp - " +
                                  volume + "/TarnUpgrade.tar"});
  return result.exit_code == 0;
}

// Everything the failure tail and a refused or failed run promise, for a run
// that ended with result under letter.
void ExpectFailureReported(Appliance& app, const RunResult& result, int code, char letter) {
  EXPECT_EQ(result.exit_code, code) << result.err;
  std::vector<std::string> phases = Phases(app);
  ASSERT_FALSE(phases.empty());
  EXPECT_EQ(phases.back(), std::string(1, letter) + ":" + std::to_string(-code));
  std::vector<std::string> log = app.update_log();
  ASSERT_FALSE(log.empty());
  EXPECT_NE(log.back().find(FailureLine(code)), std::string::npos) << log.back();
  EXPECT_TRUE(app.logged(FailureLine(code)));
  EXPECT_TRUE(app.logged("No need to reset reason for v.7321 "));
}

TEST(UpdateSequence, SuccessfulUpdateWritesTheBootMediaAndStagesTheSystem) {
  APPLIANCE_SKIP_WITHOUT_FLASH();
  APPLIANCE_SKIP_FLASH_WRITE_WHEN_EMULATED();
  for (bool emmc : {false, true}) {
    SCOPED_TRACE(emmc ? "eMMC model" : "MTD-only model");
    Appliance app(emmc ? EmmcModel() : ApplianceConfig{});
    ASSERT_TRUE(Prepare(app));
    const UpdatePackage package = appliance::standard_update_package();

    RunResult result = app.run({kUpdater});
    EXPECT_EQ(result.exit_code, 0) << result.err;

    std::vector<std::string> phases = Phases(app);
    ASSERT_GE(phases.size(), 6u);
    EXPECT_EQ(phases[0], "A:10");
    EXPECT_EQ(phases[1], "P:0");
    EXPECT_EQ(Tail(phases, 5), (std::vector<std::string>{"P:100", "C:0", "C:70", "C:100", "R:0"}));
    for (const std::string& phase : phases) EXPECT_EQ(phase.find('-'), std::string::npos) << phase;
    EXPECT_EQ(Phases(app).back(), "R:0");
    EXPECT_EQ(app.extramsg(), std::nullopt);

    std::vector<std::string> log = app.update_log();
    EXPECT_TRUE(Contains(log, "Upgrade from version 6.2.7321 to version 6.2.7393"));
    ASSERT_FALSE(log.empty());
    EXPECT_NE(log.back().find(kCongratulations), std::string::npos);
    EXPECT_FALSE(Contains(log, "Failed to accomplish"));
    EXPECT_TRUE(app.logged("==== Finish flash update ===="));
    EXPECT_TRUE(app.logged("==== Finish updater post-action ===="));
    EXPECT_TRUE(app.logged(kCongratulations));
    EXPECT_FALSE(app.logged("UPDTRollBack"));

    // The new boot images in the flash, the old ones' copies gone.
    EXPECT_TRUE(StartsWith(app.flash_partition(0), PackageFile(package, "RedBoot.msys")));
    EXPECT_TRUE(StartsWith(app.flash_partition(1), PackageFile(package, "zImage")));
    EXPECT_TRUE(StartsWith(app.flash_partition(2), PackageFile(package, "rd.bin")));
    EXPECT_TRUE(StartsWith(app.flash_partition(3), PackageFile(package, "vendor")));
    EXPECT_FALSE(app.exists(std::string(kUpdateDir) + "/b@ckup"));
    if (emmc) {
      EXPECT_EQ(app.read_disk_file(Disk::boot, "/zImage"), PackageFile(package, "zImage"));
      EXPECT_EQ(app.read_disk_file(Disk::boot, "/rd.bin"), PackageFile(package, "rd.bin"));
      EXPECT_EQ(app.read_disk_file(Disk::boot, "/vendor"), PackageFile(package, "vendor"));
    }

    // The recovery patch on the system partition, the system staged.
    EXPECT_EQ(app.read_disk_file(Disk::system, "/.tarn/patch/zImage"), PackageFile(package, "zImage"));
    EXPECT_TRUE(StagedArchiveMatches(app));
    std::optional<std::string> checksum = app.read_file("/volume1/checksum.tarn");
    ASSERT_TRUE(checksum.has_value());
    EXPECT_NE(checksum->find(" TarnUpgrade.tar "), std::string::npos) << *checksum;
  }
}

TEST(UpdateSequence, NoFlashUpdateSkipsTheFlashAndNeverRollsBack) {
  APPLIANCE_SKIP_WITHOUT_FLASH();
  struct Case {
    const char* name;
    bool spoiled_archive;  // hda1.tgz is no xz data, so staging fails
    int code;
  } cases[] = {{"staging succeeds", false, 0}, {"staging fails", true, 26}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Appliance app;
    ASSERT_TRUE(Prepare(app));
    ASSERT_TRUE(app.write_file(std::string(kUpdateDir) + "/noflashupdate", ""));
    if (c.spoiled_archive) {
      ASSERT_TRUE(app.write_file(std::string(kUpdateDir) + "/hda1.tgz", "not xz data"));
    }
    const std::vector<std::string> flash = FlashSnapshot(app);

    RunResult result = app.run({kUpdater, "-x"});

    EXPECT_TRUE(app.logged("==== Skip flash update ===="));
    EXPECT_FALSE(app.logged("==== Start flash update ===="));
    EXPECT_FALSE(app.logged("UPDTRollBack"));
    EXPECT_TRUE(FlashSnapshot(app) == flash) << "the flash is untouched";
    EXPECT_FALSE(app.exists(std::string(kUpdateDir) + "/b@ckup"));
    std::vector<std::string> phases = Phases(app);
    for (const std::string& phase : phases) EXPECT_NE(phase[0], 'P') << phase;
    if (c.code == 0) {
      EXPECT_EQ(result.exit_code, 0) << result.err;
      EXPECT_EQ(phases, (std::vector<std::string>{"C:0", "C:70", "C:100", "R:0"}));
      EXPECT_TRUE(StagedArchiveMatches(app));
    } else {
      ExpectFailureReported(app, result, c.code, 'C');
      EXPECT_EQ(phases, (std::vector<std::string>{"C:0", "C:-26"}));
      EXPECT_FALSE(app.exists("/volume1/TarnUpgrade.tar")) << "the partial archive is removed";
      EXPECT_TRUE(app.logged("Fail to move/extract hda1 and packages!!"));
    }
  }
}

TEST(UpdateSequence, GroupUpdateOnlyWritesTheBootImages) {
  APPLIANCE_SKIP_WITHOUT_FLASH();
  APPLIANCE_SKIP_FLASH_WRITE_WHEN_EMULATED();
  Appliance app;
  // Without its sizes the package would be refused by the space check,
  // which a group update does not run.
  UpdatePackage package = appliance::standard_update_package();
  std::erase_if(package.version, [](const auto& key) { return key.first.find("extractsize") != std::string::npos; });
  ASSERT_TRUE(Prepare(app, package));

  RunResult result = app.run({kUpdater, "-g"});
  EXPECT_EQ(result.exit_code, 0) << result.err;

  EXPECT_EQ(Tail(Phases(app), 4), (std::vector<std::string>{"P:100", "C:0", "C:100", "R:0"}));
  EXPECT_TRUE(StartsWith(app.flash_partition(1), PackageFile(package, "zImage")));
  EXPECT_EQ(app.list_disk_dir(Disk::system, "/.tarn/patch"), std::vector<std::string>{}) << "no recovery patch";
  EXPECT_FALSE(app.exists("/volume1/TarnUpgrade.tar"));
  EXPECT_FALSE(app.exists("/volume1/TarnUpgrade.tar.gz"));
  EXPECT_TRUE(app.exists(std::string(kUpdateDir) + "/hda1.tgz"));
  EXPECT_TRUE(Contains(app.update_log(), kCongratulations));
}

TEST(UpdateSequence, SmallUpdateStagesNothingAndMakesTheRecoveryPatchOnlyWithI) {
  APPLIANCE_SKIP_WITHOUT_FLASH();
  APPLIANCE_SKIP_FLASH_WRITE_WHEN_EMULATED();
  for (bool recovery : {false, true}) {
    SCOPED_TRACE(recovery ? "-r -i" : "-r");
    Appliance app;
    ASSERT_TRUE(Prepare(app));
    std::vector<std::string> argv = {kUpdater, "-r", "/volume1"};
    if (recovery) argv.push_back("-i");

    RunResult result = app.run(argv);
    EXPECT_EQ(result.exit_code, 0) << result.err;

    EXPECT_EQ(Tail(Phases(app), 4), (std::vector<std::string>{"P:100", "C:0", "C:100", "R:0"}));
    EXPECT_FALSE(app.exists("/volume1/TarnUpgrade.tar"));
    EXPECT_TRUE(app.exists(std::string(kUpdateDir) + "/hda1.tgz"));
    EXPECT_EQ(app.read_disk_file(Disk::system, "/.tarn/patch/zImage").has_value(), recovery);
    EXPECT_TRUE(Contains(app.update_log(), kCongratulations));
  }
}

TEST(UpdateSequence, RunsThatEndBeforeTheFlashLeaveEverythingAsItWas) {
  APPLIANCE_SKIP_WITHOUT_FLASH();
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::string package_model;
    int code;
    const char* logged;
  } cases[] = {
      {"small update for another model", {kUpdater, "-r", "/volume1"}, "tarn_other_model", 12,
       "fail to analyze smallupdate Unique"},
      {"full update for another model", {kUpdater}, "tarn_other_model", 12,
       "fail to analyze, error = 12"},
      {"update directory gone", {"/volume1/gone/updater"}, "tarn_test_model", 3, "fail to chdir, errno = 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Appliance app;
    UpdatePackage package = appliance::standard_update_package();
    for (auto& [key, value] : package.version) {
      if (key == "unique") value = c.package_model;
    }
    ASSERT_TRUE(Prepare(app, package));
    const std::vector<std::string> flash = FlashSnapshot(app);
    RunOptions options;
    options.exec_path = kUpdater;

    RunResult result = app.run(c.argv, options);

    ExpectFailureReported(app, result, c.code, 'A');
    EXPECT_EQ(Phases(app), std::vector<std::string>{"A:-" + std::to_string(c.code)});
    EXPECT_TRUE(app.logged(c.logged));
    EXPECT_TRUE(FlashSnapshot(app) == flash) << "the flash is untouched";
    EXPECT_FALSE(app.exists(std::string(kUpdateDir) + "/b@ckup"));
    EXPECT_FALSE(app.exists("/volume1/TarnUpgrade.tar"));
    EXPECT_EQ(app.list_disk_dir(Disk::system, "/.tarn/patch"), std::vector<std::string>{});
    EXPECT_EQ(app.extramsg(), std::nullopt);
  }
}

TEST(UpdateSequence, FailedFlashWriteRollsEverythingBack) {
  APPLIANCE_SKIP_WITHOUT_FLASH();
  APPLIANCE_SKIP_FLASH_WRITE_WHEN_EMULATED();
  Appliance app(EmmcModel());
  ASSERT_TRUE(Prepare(app));
  ASSERT_TRUE(app.write_file("/volume1/TarnUpgrade.tar.gz", "staged by an earlier run"));
  const std::vector<std::string> flash = FlashSnapshot(app);
  // The bootloader (12 writes) goes in; each of the three tries of the
  // kernel fails at its first write.
  ASSERT_TRUE(app.set_flash_faults("write 13\nwrite 14\nwrite 15\n"));

  RunResult result = app.run({kUpdater});

  ExpectFailureReported(app, result, 20, 'P');
  EXPECT_TRUE(app.logged("Finish updating [RedBoot]")) << "the bootloader was written before the failure";
  const std::vector<std::string> after = FlashSnapshot(app);
  ASSERT_EQ(after.size(), flash.size());
  for (size_t mtd = 0; mtd < after.size(); ++mtd) EXPECT_TRUE(after[mtd] == flash[mtd]) << "mtd" << mtd << " differs";
  EXPECT_EQ(app.read_disk_file(Disk::boot, "/zImage"), kBootZImage);
  EXPECT_EQ(app.read_disk_file(Disk::boot, "/rd.gz"), kBootRamdisk);
  EXPECT_EQ(app.read_disk_file(Disk::boot, "/vendor"), kBootVendor);
  EXPECT_FALSE(app.exists("/volume1/TarnUpgrade.tar.gz")) << "staged files are removed";
  EXPECT_FALSE(app.exists(std::string(kUpdateDir) + "/b@ckup"));
  EXPECT_FALSE(app.logged("UPDTRollBack() fail"));
  EXPECT_FALSE(Contains(app.update_log(), kCongratulations));
  EXPECT_EQ(app.extramsg(), std::nullopt);
  for (const std::string& phase : Phases(app)) EXPECT_NE(phase[0], 'C') << phase;
}

// On an eMMC model the boot files are backed up, installed and verified
// before the flash is touched. A flash that answers no information request
// ends the stage with 19 before any flash write: nothing is rolled back, so
// the flash is as it was and the verified new boot files stay in place.
// (Under qemu-user every MTD request fails so, which lets the 64-bit ARM
// build carry the eMMC steps.)
TEST(UpdateSequence, EmmcBootFilesStayWhenTheFlashCannotBeAsked) {
  APPLIANCE_SKIP_WITHOUT_FLASH();
  Appliance app(EmmcModel());
  ASSERT_TRUE(Prepare(app));
  const UpdatePackage package = appliance::standard_update_package();
  const std::vector<std::string> flash = FlashSnapshot(app);
  ASSERT_TRUE(app.set_flash_faults("getinfo always\n"));

  RunResult result = app.run({kUpdater});

  ExpectFailureReported(app, result, 19, 'P');
  EXPECT_TRUE(app.logged("fail to initialize patch info"));
  EXPECT_FALSE(app.logged("UPDTRollBack"));
  std::vector<std::string> phases = Phases(app);
  for (const char* step : {"P:10", "P:20", "P:30", "P:40", "P:50"}) {
    EXPECT_NE(std::find(phases.begin(), phases.end(), step), phases.end()) << step << " missing";
  }
  for (const std::string& phase : phases) EXPECT_NE(phase[0], 'C') << phase;
  EXPECT_EQ(app.read_disk_file(Disk::boot, "/zImage"), PackageFile(package, "zImage"));
  EXPECT_EQ(app.read_disk_file(Disk::boot, "/rd.bin"), PackageFile(package, "rd.bin"));
  EXPECT_EQ(app.read_disk_file(Disk::boot, "/vendor"), PackageFile(package, "vendor"));
  EXPECT_TRUE(FlashSnapshot(app) == flash) << "the flash is untouched";
}

TEST(UpdateSequence, FailedRecoveryPatchOnDualHeadModelRollsTheFlashBack) {
  APPLIANCE_SKIP_WITHOUT_FLASH();
  APPLIANCE_SKIP_FLASH_WRITE_WHEN_EMULATED();
  Appliance app;
  ASSERT_TRUE(Prepare(app));
  ASSERT_TRUE(app.set_tarninfo("support_dual_head", "yes"));
  // A file the update's checksum file does not describe cannot go into the
  // recovery patch.
  ASSERT_TRUE(app.write_file(std::string(kUpdateDir) + "/notes.txt", "release notes\n"));
  const std::vector<std::string> flash = FlashSnapshot(app);

  RunResult result = app.run({kUpdater});

  ExpectFailureReported(app, result, 61, 'C');
  EXPECT_EQ(Tail(Phases(app), 3), (std::vector<std::string>{"P:100", "C:0", "C:-61"}));
  EXPECT_TRUE(app.logged("==== Finish flash update ===="));
  EXPECT_TRUE(FlashSnapshot(app) == flash) << "the written flash is rolled back";
  EXPECT_EQ(app.extramsg(), std::nullopt);
  EXPECT_FALSE(app.exists("/volume1/TarnUpgrade.tar"));
  EXPECT_FALSE(app.exists(std::string(kUpdateDir) + "/b@ckup"));
}

TEST(UpdateSequence, ProgramStartedThroughTheSearchPathUsesTheVolumesUpdateDirectory) {
  APPLIANCE_SKIP_WITHOUT_FLASH();
  APPLIANCE_SKIP_FLASH_WRITE_WHEN_EMULATED();
  struct Case {
    const char* volume;
    std::vector<std::string> options;
  } cases[] = {{"/volume1", {}}, {"/volume2", {"-v", "/volume2"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.volume);
    ApplianceConfig config;
    config.volumes = {{"/volume1"}, {"/volume2"}};
    Appliance app(config);
    UpdatePackage package = appliance::standard_update_package();
    package.dir = std::string(c.volume) + "/upd@te";
    ASSERT_TRUE(Prepare(app, package));
    std::vector<std::string> argv = {"updater"};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    RunOptions options;
    options.exec_path = package.dir + "/updater";
    options.cwd = "/tmp";

    RunResult result = app.run(argv, options);

    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_TRUE(StagedArchiveMatches(app, c.volume));
    EXPECT_EQ(Phases(app).back(), "R:0");
  }
}

TEST(UpdateSequence, DriverBufferReleaseDecidesTheEnd) {
  APPLIANCE_SKIP_WITHOUT_FLASH();
  APPLIANCE_SKIP_FLASH_WRITE_WHEN_EMULATED();
  struct Case {
    const char* name;
    int release;  // errno the release answers, or the kernel's own (ENOSYS here)
    int code;
  } cases[] = {{"kernel without the call", appliance::kKernel, 0}, {"release fails", EIO, 23}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Appliance app;
    ASSERT_TRUE(Prepare(app));
    RunOptions options;
    options.driver_buffer = appliance::DriverBufferAnswer{appliance::kKernel, c.release};

    RunResult result = app.run({kUpdater}, options);

    EXPECT_TRUE(app.logged("fail to malloc mtd driver buffer, error = "));
    EXPECT_TRUE(Contains(app.update_log(), kCongratulations)) << "the update itself completed";
    if (c.code == 0) {
      EXPECT_EQ(result.exit_code, 0) << result.err;
      EXPECT_EQ(Phases(app).back(), "R:0");
      EXPECT_EQ(app.extramsg(), std::nullopt);
    } else {
      ExpectFailureReported(app, result, c.code, 'R');
      EXPECT_EQ(app.extramsg(), kRebootNow);
      EXPECT_TRUE(StagedArchiveMatches(app)) << "the staged system stays for the reboot";
    }
  }
}

TEST(UpdateSequence, FailedRunOnBuild7135ResetsTheUpgradeReasonOfPackages) {
  APPLIANCE_SKIP_WITHOUT_FLASH();
  const std::string base_package =
      R"({"auto_start": "yes", "init_job_map": {"upstart": ["pkg-a"]}, "is_package": "yes"})";
  const std::string base_system = R"({"auto_start": "yes", "init_job_map": {"upstart": ["sys-b"]}})";
  struct Case {
    const char* build;
    bool reset;
  } cases[] = {{"7135", true}, {"7321", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.build);
    Appliance app;
    UpdatePackage package = appliance::standard_update_package();
    for (auto& [key, value] : package.version) {
      if (key == "unique") value = "tarn_other_model";
    }
    ASSERT_TRUE(Prepare(app, package));
    ASSERT_TRUE(app.set_key("/etc.defaults/VERSION", "buildnumber", c.build));
    ASSERT_TRUE(app.write_service(0, "pkg-a", base_package));
    ASSERT_TRUE(app.write_service(2, "pkg-a", R"({"custom": ["osprey-upgrade", "disk-full"]})"));
    ASSERT_TRUE(app.write_service(0, "sys-b", base_system));
    ASSERT_TRUE(app.write_service(2, "sys-b", R"({"custom": ["osprey-upgrade"]})"));

    RunResult result = app.run({kUpdater, "-r", "/volume1"});

    EXPECT_EQ(result.exit_code, 12) << result.err;
    EXPECT_EQ(Phases(app).back(), "A:-12");
    std::optional<std::string> package_reasons = app.read_file("/run/tarnservice/service/pkg-a.cfg");
    ASSERT_TRUE(package_reasons.has_value());
    EXPECT_EQ(package_reasons->find("osprey-upgrade") == std::string::npos, c.reset) << *package_reasons;
    EXPECT_NE(package_reasons->find("disk-full"), std::string::npos) << *package_reasons;
    std::optional<std::string> system_reasons = app.read_file("/run/tarnservice/service/sys-b.cfg");
    ASSERT_TRUE(system_reasons.has_value());
    EXPECT_NE(system_reasons->find("osprey-upgrade"), std::string::npos) << "not a package: " << *system_reasons;
    if (c.reset) {
      EXPECT_TRUE(app.logged("Start reset reason for v.7135 "));
    } else {
      EXPECT_TRUE(app.logged("No need to reset reason for v.7321 "));
    }
  }
}

TEST(UpdateSequence, MaintenanceProgramRunsWithItsTwoArgumentsAndCannotStopTheRun) {
  APPLIANCE_SKIP_WITHOUT_FLASH();
  Appliance app;
  ASSERT_TRUE(Prepare(app));
  ASSERT_TRUE(app.write_file(std::string(kUpdateDir) + "/noflashupdate", ""));
  ASSERT_TRUE(app.write_file(std::string(kUpdateDir) + "/updater_manutil",
                             "#!/bin/sh\necho \"$1|$2\" > /tmp/manutil.args\nexit 3\n", 0755));

  RunResult result = app.run({kUpdater});

  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(app.read_file("/tmp/manutil.args"), "/volume1/upd@te|/volume1\n");
  EXPECT_TRUE(app.logged("/volume1/upd@te/updater_manutil exist, execute /volume1/upd@te/updater_manutil"));
  EXPECT_TRUE(app.logged("Fail to execute /volume1/upd@te/updater_manutil"));
  EXPECT_EQ(Phases(app).back(), "R:0");
}

// The recovery patch takes each file's checksum lines by their path field,
// never by a pattern made of the name: a name with regular-expression
// characters, one that a pattern would also find in other lines (the
// trailer's "Tarncksum", another file's line) gets exactly its own line, and
// the patch verifies.
TEST(UpdateSequence, RecoveryPatchTakesChecksumLinesByTheirExactPath) {
  APPLIANCE_SKIP_WITHOUT_FLASH();
  Appliance app;
  UpdatePackage package = appliance::standard_update_package();
  for (const char* name : {"notes[1].txt", "tarn", "v1.2", "v1x2"}) {
    package.files.emplace_back(name, std::string("content of ") + name + "\n");
    package.checksummed.push_back(name);
  }
  ASSERT_TRUE(Prepare(app, package));

  RunResult result = app.run({kUpdater});
  EXPECT_EQ(result.exit_code, 0) << result.err;

  // Every line of the update's checksum file but the bootloader's (no
  // system patch file) and the trailer, each once.
  std::vector<std::string> expected;
  for (const std::string& line : private_root::SplitLines(app.read_file(std::string(kUpdateDir) + "/checksum.tarn").value_or(""))) {
    if (line[0] != '#' && line.find(" RedBoot.msys ") == std::string::npos) expected.push_back(line);
  }
  std::optional<std::string> patch = app.read_disk_file(Disk::system, "/.tarn/patch/checksum.tarn");
  ASSERT_TRUE(patch.has_value()) << "no recovery patch";
  std::vector<std::string> lines = private_root::SplitLines(*patch);
  std::sort(expected.begin(), expected.end());
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(app.read_disk_file(Disk::system, "/.tarn/patch/notes[1].txt"), "content of notes[1].txt\n");

  RunResult mounted = app.run({"/bin/sh", "-c", "mkdir -p /tmpRoot && mount /dev/sda1 /tmpRoot"});
  ASSERT_EQ(mounted.exit_code, 0) << mounted.err;
  EXPECT_EQ(app.run({kUpdater, "-a", "/tmpRoot"}).exit_code, 0) << "the recovery patch verifies";
}

// A volume too full for the archive's checksum file fails the staging with
// 26 and removes what was staged, instead of leaving an empty checksum file
// beside the archive and reporting success.
TEST(UpdateSequence, FullVolumeFailsTheStaging) {
  APPLIANCE_SKIP_WITHOUT_FLASH();
  ApplianceConfig config;
  config.volumes[0].free_bytes = 0;  // moving the archive takes no room, its checksum file does
  Appliance app(config);
  ASSERT_TRUE(Prepare(app));
  ASSERT_TRUE(app.write_file(std::string(kUpdateDir) + "/noflashupdate", ""));

  RunResult result = app.run({kUpdater});

  ExpectFailureReported(app, result, 26, 'C');
  EXPECT_EQ(Phases(app), (std::vector<std::string>{"C:0", "C:-26"}));
  EXPECT_TRUE(app.logged("Move hda1.tgz to TarnUpgrade.tar.gz"));
  EXPECT_FALSE(app.exists("/volume1/TarnUpgrade.tar.gz")) << "the staged archive is removed";
  EXPECT_TRUE(app.logged("Fail to move/extract hda1 and packages!!"));
  EXPECT_FALSE(Contains(app.update_log(), kCongratulations));
}

}  // namespace

// The normal run of the built updater on the simulated appliance: exit
// status, progress history, message file, update log, system log, flash and
// boot files, staged payloads.
#include "updater/update_sequence.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "tests/appliance/fixture.h"
#include "tests/appliance/flash_life.h"
#include "tests/appliance/other_account.h"
#include "tests/appliance/private_root.h"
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
  RunResult result =
      app.run({"/bin/sh", "-c",
               std::string("/usr/bin/xz -cd ") + volume + "/upd@te/hda1.tgz | /usr/bin/cmp - " +
                   volume + "/TarnUpgrade.tar"});
  return result.exit_code == 0;
}

// Everything the failure tail and a refused or failed run promise, for a run
// that ended with result under letter: among them one line on standard error
// saying what failed (says, when given).
void ExpectFailureReported(Appliance& app, const RunResult& result, int code, char letter,
                           const std::string& says = {}, const std::string& build = "7321") {
  EXPECT_EQ(result.exit_code, code) << result.err;
  const std::string exit = " (exit " + std::to_string(code) + ")";
  const std::vector<std::string> said = UpdaterSays(result.err);
  EXPECT_EQ(said.size(), 1u) << result.err;
  if (!said.empty() && !says.empty()) {
    EXPECT_EQ(said.back(), "updater: " + says + exit);
  } else if (!said.empty()) {
    EXPECT_TRUE(said.back().ends_with(exit)) << said.back();
  }
  std::vector<std::string> phases = Phases(app);
  ASSERT_FALSE(phases.empty());
  EXPECT_EQ(phases.back(), std::string(1, letter) + ":" + std::to_string(-code));
  std::vector<std::string> log = app.update_log();
  ASSERT_FALSE(log.empty());
  EXPECT_NE(log.back().find(FailureLine(code)), std::string::npos) << log.back();
  EXPECT_TRUE(app.logged(FailureLine(code)));
  EXPECT_TRUE(app.logged("No need to reset reason for v." + build + " "));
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
    EXPECT_EQ(app.read_disk_file(Disk::system, "/.tarn/patch/zImage"),
              PackageFile(package, "zImage"));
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
  } cases[] = {{.name = "staging succeeds", .spoiled_archive = false, .code = 0},
               {.name = "staging fails", .spoiled_archive = true, .code = 26}};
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
      ExpectFailureReported(
          app, result, c.code, 'C',
          "/volume1/upd@te/hda1.tgz could not be decompressed to /volume1/TarnUpgrade.tar");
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
  std::erase_if(package.version,
                [](const auto& key) { return key.first.find("extractsize") != std::string::npos; });
  ASSERT_TRUE(Prepare(app, package));

  RunResult result = app.run({kUpdater, "-g"});
  EXPECT_EQ(result.exit_code, 0) << result.err;

  EXPECT_EQ(Tail(Phases(app), 4), (std::vector<std::string>{"P:100", "C:0", "C:100", "R:0"}));
  EXPECT_TRUE(StartsWith(app.flash_partition(1), PackageFile(package, "zImage")));
  EXPECT_EQ(app.list_disk_dir(Disk::system, "/.tarn/patch"), std::vector<std::string>{})
      << "no recovery patch";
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
    const char* says;
    const char* cwd = nullptr;  // where the program is started from
    bool stage_begun = false;   // the flash stage logged its start first
  } cases[] = {
      {.name = "small update for another model",
       .argv = {kUpdater, "-r", "/volume1"},
       .package_model = "tarn_other_model",
       .code = 12,
       .logged = "fail to analyze smallupdate Unique",
       .says = "the package is built for the model \"tarn_other_model\", this machine is "
               "\"tarn_test_model\""},
      {.name = "full update for another model",
       .argv = {kUpdater},
       .package_model = "tarn_other_model",
       .code = 12,
       .logged = "fail to analyze, error = 12",
       .says = "the package is built for the model \"tarn_other_model\", this machine is "
               "\"tarn_test_model\""},
      {.name = "update directory gone",
       .argv = {"/volume1/gone/updater"},
       .package_model = "tarn_test_model",
       .code = 3,
       .logged = "fail to chdir, errno = 2",
       .says =
           "the update directory /volume1/gone could not be entered: No such file or directory"},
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
    if (c.cwd != nullptr) options.cwd = c.cwd;

    RunResult result = app.run(c.argv, options);

    ExpectFailureReported(app, result, c.code, 'A', c.says);
    EXPECT_EQ(Phases(app), std::vector<std::string>{"A:-" + std::to_string(c.code)});
    EXPECT_TRUE(app.logged(c.logged));
    const std::vector<std::string> messages = app.syslog_messages();
    const auto started = std::find_if(messages.begin(), messages.end(), [](const std::string& m) {
      return m.find("==== Start flash update ====") != std::string::npos;
    });
    const auto failed = std::find_if(messages.begin(), messages.end(), [&c](const std::string& m) {
      return m.find(c.logged) != std::string::npos;
    });
    EXPECT_EQ(started != messages.end(), c.stage_begun);
    if (c.stage_begun) {
      EXPECT_LT(started - messages.begin(), failed - messages.begin()) << "the start comes first";
    }
    EXPECT_TRUE(FlashSnapshot(app) == flash) << "the flash is untouched";
    EXPECT_FALSE(app.exists(std::string(kUpdateDir) + "/b@ckup"));
    EXPECT_FALSE(app.exists("/volume1/TarnUpgrade.tar"));
    EXPECT_EQ(app.list_disk_dir(Disk::system, "/.tarn/patch"), std::vector<std::string>{});
    EXPECT_EQ(app.extramsg(), std::nullopt);
  }
}

// Every refusal of the package checks says on standard error what was
// wrong: the key, the values compared, the file. Nothing is written.
TEST(UpdateSequence, EveryRefusalOfThePackageChecksNamesItsCause) {
  APPLIANCE_SKIP_WITHOUT_FLASH();
  using Keys = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    Keys package = {};         // keys of the package's VERSION changed ("" drops one)
    Keys system = {};          // keys of the installed VERSION changed ("" drops one)
    bool drop_unique = false;  // the platform defaults name no model
    bool installing = false;   // no "/initrd": the installation environment
    int code = 0;
    const char* says = nullptr;
  } cases[] = {
      {.name = "another model",
       .package = {{"unique", "tarn_other_model"}},
       .code = 12,
       .says = "the package is built for the model \"tarn_other_model\", this machine is "
               "\"tarn_test_model\""},
      {.name = "the installed build",
       .package = {{"buildnumber", "7321"}},
       .code = 10,
       .says = "the package's build 7321 is not newer than the system's build 7321"},
      {.name = "an older build, installing",
       .package = {{"buildnumber", "7300"}},
       .installing = true,
       .code = 10,
       .says = "the package's build 7300 is older than the system's build 7321"},
      {.name = "no extract size",
       .package = {{"extractsize", ""}},
       .code = 7,
       .says = "the package's VERSION has no usable extractsize"},
      {.name = "a negative package size",
       .package = {{"packageextractsize", "-5"}},
       .code = 7,
       .says = "the package's VERSION gives packageextractsize as \"-5\", not a size in KiB"},
      {.name = "no build number in the package",
       .package = {{"buildnumber", "0"}},
       .code = 7,
       .says = "the package's VERSION gives buildnumber \"0\", majorversion \"6\" and "
               "minorversion \"2\": no release (a build above 0, a version of 1.0 or later)"},
      {.name = "no model in the package",
       .package = {{"unique", ""}},
       .code = 9,
       .says = "the package's VERSION names no model (no key unique)"},
      {.name = "no model installed",
       .drop_unique = true,
       .code = 8,
       .says = "the system's /etc.defaults/tarninfo.conf names no model (no key unique)"},
      {.name = "no installed build number",
       .system = {{"buildnumber", ""}},
       .code = 6,
       .says = "the system's /etc.defaults/VERSION has no usable buildnumber"},
      {.name = "no installed minor version",
       .system = {{"minorversion", ""}},
       .code = 6,
       .says = "the system's /etc.defaults/VERSION has no usable minorversion"},
      {.name = "a system of major version 1",
       .system = {{"majorversion", "1"}},
       .code = 13,
       .says = "the system's major version is 1, below 2 (system: 1, package: 6): no direct "
               "update"},
      {.name = "a system that needs an intermediate release",
       .system = {{"buildnumber", "5000"}},
       .code = 20,
       .says = "the installed build 5000 is too old for this update: install Osprey 5.2-5565 "
               "first"},
  };
  auto edit = [](Keys keys, const Keys& changes) {
    for (const auto& [key, value] : changes) {
      std::erase_if(keys, [&key](const auto& pair) { return pair.first == key; });
      if (!value.empty()) keys.emplace_back(key, value);
    }
    return keys;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Appliance app;
    UpdatePackage package = appliance::standard_update_package();
    package.version = edit(package.version, c.package);
    ASSERT_TRUE(Prepare(app, package));
    if (!c.system.empty()) {
      std::string text;
      for (const auto& [key, value] : edit(appliance::standard_system_version(), c.system))
        text += key + "=\"" + value + "\"\n";
      ASSERT_TRUE(app.write_file("/etc.defaults/VERSION", text));
    }
    if (c.drop_unique) {
      const std::string conf = "/etc.defaults/tarninfo.conf";
      std::string kept;
      for (const std::string& line : private_root::SplitLines(app.read_file(conf).value_or(""))) {
        if (!line.starts_with("unique=")) kept += line + "\n";
      }
      ASSERT_TRUE(app.write_file(conf, kept));
    }
    if (!c.installing) {
      ASSERT_TRUE(app.make_dirs("/initrd")) << "a running system";
    }
    const std::vector<std::string> flash = FlashSnapshot(app);

    RunResult result = app.run({kUpdater});

    std::string build = "7321";
    for (const auto& [key, value] : c.system) {
      if (key == "buildnumber") build = value;
    }
    ExpectFailureReported(app, result, c.code, 'A', c.says, build);
    EXPECT_TRUE(FlashSnapshot(app) == flash) << "the flash is untouched";
    EXPECT_FALSE(app.exists("/volume1/TarnUpgrade.tar.gz"));
  }
}

// A failure of the flash stage names the partition or boot file and what
// happened to it: the errno text, the checksum line that is missing or does
// not match.
TEST(UpdateSequence, FlashStageFailuresNameTheFileAndTheCause) {
  APPLIANCE_SKIP_WITHOUT_FLASH();
  APPLIANCE_SKIP_FLASH_WRITE_WHEN_EMULATED();
  struct Case {
    const char* name;
    bool emmc;
    std::function<bool(Appliance&)> set_up;
    int code;
    std::vector<std::string> says;  // parts of the line, in order
  } cases[] = {
      {.name = "the update's volume fills up before the flash is saved",
       .emmc = false,
       .set_up =
           [](Appliance& app) {
             return app.write_file(std::string(kUpdateDir) + "/updater_manutil",
                                   "#!/bin/sh\ncat /dev/zero > \"$2/filler\" 2>/dev/null\nexit 0\n",
                                   0755);
           },
       .code = 15,
       .says = {"could not be ", "/volume1/upd@te/b@ckup", ": No space left on device"}},
      {.name = "no checksum line for the boot partition's ramdisk",
       .emmc = true,
       .set_up = [](Appliance& app) { return DropChecksumLine(app, "rd.gz"); },
       .code = 16,
       .says = {"no line of the update's checksum.tarn names rd.gz, the boot partition's file for "
                "rd.bin"}},
      {.name = "a boot file that does not match its line",
       .emmc = true,
       .set_up =
           [](Appliance& app) {
             std::string other = kBootRamdisk;
             other[other.size() / 2] ^= 0x01;
             return app.write_disk_file(Disk::boot, "/rd.gz", other);
           },
       .code = 21,
       .says = {"the boot file rd.gz on /tmp/bootmnt does not match its line in checksum.tarn ("}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Appliance app(c.emmc ? EmmcModel() : ApplianceConfig{});
    ASSERT_TRUE(Prepare(app));
    ASSERT_TRUE(c.set_up(app));

    RunResult result = app.run({kUpdater});

    ExpectFailureReported(app, result, c.code, 'P');
    const std::vector<std::string> said = UpdaterSays(result.err);
    ASSERT_EQ(said.size(), 1u) << result.err;
    size_t at = 0;
    for (const std::string& part : c.says) {
      at = said[0].find(part, at);
      EXPECT_NE(at, std::string::npos) << part << " missing in " << said[0];
      if (at == std::string::npos) break;
    }
  }
}

// An image changed after its checksum line was made (a damaged unpack) or
// that no line lists is refused before anything is written, on every model.
TEST(UpdateSequence, ImagesThatDoNotMatchTheirChecksumLinesAreNeverWritten) {
  APPLIANCE_SKIP_WITHOUT_FLASH();
  struct Case {
    const char* name;
    const char* file;
    bool listed;
    const char* says;
  } cases[] = {
      {.name = "kernel changed by one byte",
       .file = "zImage",
       .listed = true,
       .says = "the update's zImage cannot be written: its crc does not match its line in "
               "checksum.tarn; nothing was written"},
      {.name = "ramdisk one byte longer",
       .file = "rd.bin",
       .listed = true,
       .says = "the update's rd.bin cannot be written: its size does not match its line in "
               "checksum.tarn; nothing was written"},
      {.name = "vendor blob listed by no line",
       .file = "vendor",
       .listed = false,
       .says = "the update's vendor cannot be written: no line of checksum.tarn lists it; "
               "nothing was written"},
  };
  for (bool emmc : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(emmc ? "eMMC model, " : "MTD-only model, ") + c.name);
      Appliance app(emmc ? EmmcModel() : appliance::ApplianceConfig{});
      UpdatePackage package = appliance::standard_update_package();
      if (!c.listed) {
        std::erase(package.checksummed, c.file);
      }
      ASSERT_TRUE(Prepare(app, package));
      if (c.listed) {
        std::string content = PackageFile(package, c.file);
        if (std::string(c.file) == "zImage") {
          content[content.size() / 2] ^= 0x01;
        } else {
          content += '\0';
        }
        ASSERT_TRUE(app.write_file(std::string(kUpdateDir) + "/" + c.file, content));
      }
      const std::vector<std::string> flash = FlashSnapshot(app);

      RunResult result = app.run({kUpdater});

      ExpectFailureReported(app, result, 19, 'P', c.says);
      EXPECT_FALSE(app.logged("==== Start flash update ===="));
      EXPECT_TRUE(FlashSnapshot(app) == flash) << "the flash is untouched";
      if (emmc) {
        EXPECT_EQ(app.read_disk_file(Disk::boot, "/zImage"), kBootZImage);
        EXPECT_EQ(app.read_disk_file(Disk::boot, "/rd.bin"), std::nullopt);
        EXPECT_EQ(app.read_disk_file(Disk::boot, "/vendor"), kBootVendor);
      }
      EXPECT_FALSE(app.exists("/volume1/TarnUpgrade.tar"));
      EXPECT_FALSE(app.exists("/volume1/TarnUpgrade.tar.gz"));
      EXPECT_EQ(app.list_disk_dir(Disk::system, "/.tarn/patch"), std::vector<std::string>{});
    }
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

  ExpectFailureReported(app, result, 20, 'P',
                        "writing zImage to /dev/mtd1 failed after 3 of 3 tries; the flash was put "
                        "back as it was");
  EXPECT_TRUE(app.logged("Finish updating [RedBoot]"))
      << "the bootloader was written before the failure";
  const std::vector<std::string> after = FlashSnapshot(app);
  ASSERT_EQ(after.size(), flash.size());
  for (size_t mtd = 0; mtd < after.size(); ++mtd)
    EXPECT_TRUE(after[mtd] == flash[mtd]) << "mtd" << mtd << " differs";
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

// A stock MTD driver (as Linux's own, for example block2mtd) has no locks and
// neither of the platform's requests; here its FIS-entry request is still
// served, as a kernel that has only that one would.
constexpr char kStockDriver[] = "stock lock unlock resize\n";

// With nothing to unlock and no window to move, an update completes; a write
// that fails in every try is put back by the rollback, which moves no window
// either.
TEST(UpdateSequence, StockDriverWithoutLocksOrWindowRequestWritesAndRollsBack) {
  APPLIANCE_SKIP_WITHOUT_FLASH();
  APPLIANCE_SKIP_FLASH_WRITE_WHEN_EMULATED();
  for (bool writes_fail : {false, true}) {
    SCOPED_TRACE(writes_fail ? "every try of the kernel fails" : "writes succeed");
    Appliance app;
    ASSERT_TRUE(Prepare(app));
    const UpdatePackage package = appliance::standard_update_package();
    const std::vector<std::string> flash = FlashSnapshot(app);
    // The bootloader takes 12 writes; then each try of the kernel fails at
    // its first write.
    ASSERT_TRUE(app.set_flash_faults(std::string(kStockDriver) +
                                     (writes_fail ? "write 13\nwrite 14\nwrite 15\n" : "")));

    RunResult result = app.run({kUpdater});

    const std::vector<std::string> ops = app.flash_ops();
    EXPECT_NE(std::find(ops.begin(), ops.end(), "unlock mtd1 0x0 0x300000 -> EOPNOTSUPP"),
              ops.end());
    EXPECT_NE(std::find(ops.begin(), ops.end(), "ioctl 0x40084D16 mtd1 -> ENOTTY"), ops.end());
    EXPECT_FALSE(app.logged("unlock [/dev/mtd1] fail"));
    EXPECT_FALSE(app.logged("TARNMTDModifyPartitionSize() fail"));
    EXPECT_FALSE(app.exists(std::string(kUpdateDir) + "/b@ckup"));
    if (!writes_fail) {
      EXPECT_EQ(result.exit_code, 0) << result.err;
      EXPECT_EQ(Phases(app).back(), "R:0");
      EXPECT_TRUE(StartsWith(app.flash_partition(0), PackageFile(package, "RedBoot.msys")));
      EXPECT_TRUE(StartsWith(app.flash_partition(1), PackageFile(package, "zImage")));
      EXPECT_TRUE(StartsWith(app.flash_partition(2), PackageFile(package, "rd.bin")));
      EXPECT_TRUE(StartsWith(app.flash_partition(3), PackageFile(package, "vendor")));
      const std::vector<appliance::FisRecord> fis = app.fis_directory();
      ASSERT_GE(fis.size(), 3u);
      EXPECT_EQ(fis[1].data_length, PackageFile(package, "zImage").size());
      EXPECT_EQ(fis[2].data_length, PackageFile(package, "rd.bin").size());
    } else {
      ExpectFailureReported(app, result, 20, 'P');
      EXPECT_TRUE(app.logged("Finish updating [RedBoot]"));
      EXPECT_FALSE(app.logged("UPDTRollBack() fail"));
      EXPECT_TRUE(FlashSnapshot(app) == flash) << "the flash is as before the run";
    }
  }
}

// A plan that moves a partition border cannot be carried out by a driver
// without the window request: it is refused before anything is saved or
// erased, with the step's code, and the flash stays as it was.
TEST(UpdateSequence, StockDriverRefusesAPlanThatMovesBordersBeforeErasing) {
  APPLIANCE_SKIP_WITHOUT_FLASH();
  APPLIANCE_SKIP_FLASH_WRITE_WHEN_EMULATED();
  Appliance app;
  UpdatePackage package = appliance::standard_update_package();
  for (auto& [name, content] : package.files) {
    if (name == "zImage") content = appliance::sample_image("zImage outgrown", 0x320000);
  }
  ASSERT_TRUE(Prepare(app, package));
  const std::vector<std::string> flash = FlashSnapshot(app);
  ASSERT_TRUE(app.set_flash_faults("stock lock unlock resize fisentry\n"));

  RunResult result = app.run({kUpdater});

  ExpectFailureReported(app, result, 19, 'P');
  EXPECT_TRUE(
      app.logged("[zImage] needs 2 more erase blocks, but the kernel cannot move partition "
                 "borders (no window request): the flash stays as it is"));
  EXPECT_TRUE(app.logged("fail to initialize patch info "));
  EXPECT_TRUE(FlashSnapshot(app) == flash) << "the flash is untouched";
  for (const std::string& op : app.flash_ops()) {
    EXPECT_TRUE(op.rfind("erase ", 0) != 0 && op.rfind("write ", 0) != 0) << op;
  }
  EXPECT_FALSE(app.exists(std::string(kUpdateDir) + "/b@ckup"));
  EXPECT_FALSE(app.logged("UPDTRollBack"));
}

// On an eMMC model the boot files are backed up, installed and verified
// before the flash is touched. When the flash steps then fail before any
// flash write (an inconsistent FIS directory, 18; a flash that answers no
// information request, 19), the flash is as it was and the boot files are
// put back from their copies: the boot partition holds the old system's.
// (Under qemu-user every MTD request fails so, which lets the 64-bit ARM
// build carry the eMMC steps.)
TEST(UpdateSequence, EmmcBootFilesArePutBackWhenTheFlashStepsFail) {
  APPLIANCE_SKIP_WITHOUT_FLASH();
  APPLIANCE_SKIP_FLASH_WRITE_WHEN_EMULATED();
  struct Case {
    const char* name;
    bool overlapping_fis;
    const char* faults;
    int code;
    const char* says;
  } cases[] = {
      {"inconsistent FIS directory", true, "", 18,
       "the FIS directory on /dev/mtd4 is inconsistent: its entries overlap (the system log names "
       "them); the flash stays as it is"},
      {"flash without device information", false, "getinfo always\n", 19,
       "the flash's erase block could not be learnt from /dev/mtd4: Input/output error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ApplianceConfig config = EmmcModel();
    if (c.overlapping_fis) {
      std::vector<appliance::FisRecord> fis = appliance::fis_records_of(*config.flash);
      fis[1].size += 2 * config.flash->erasesize;  // zImage reaches into rd.gz
      config.flash->partitions[4].data =
          appliance::fis_encode(fis, config.flash->partitions[4].size);
    }
    Appliance app(config);
    ASSERT_TRUE(Prepare(app));
    const std::vector<std::string> flash = FlashSnapshot(app);
    ASSERT_TRUE(app.set_flash_faults(c.faults));

    RunResult result = app.run({kUpdater});

    ExpectFailureReported(app, result, c.code, 'P', c.says);
    std::vector<std::string> phases = Phases(app);
    for (const char* step : {"P:10", "P:20", "P:30", "P:40", "P:50"}) {
      EXPECT_NE(std::find(phases.begin(), phases.end(), step), phases.end()) << step << " missing";
    }
    for (const std::string& phase : phases) EXPECT_NE(phase[0], 'C') << phase;
    EXPECT_TRUE(app.logged("file [/tmp/bootmnt/zImage] process done.")) << "installed first";
    EXPECT_TRUE(app.logged("Restoring [zImage]"));
    EXPECT_FALSE(app.logged("UPDTRollBack"));
    EXPECT_EQ(app.read_disk_file(Disk::boot, "/zImage"), kBootZImage);
    EXPECT_EQ(app.read_disk_file(Disk::boot, "/rd.gz"), kBootRamdisk);
    EXPECT_EQ(app.read_disk_file(Disk::boot, "/vendor"), kBootVendor);
    EXPECT_FALSE(app.exists("/volume1/tarnb@ckup/begun")) << "the step ended";
    EXPECT_TRUE(FlashSnapshot(app) == flash) << "the flash is untouched";
  }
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

  ExpectFailureReported(app, result, 61, 'C',
                        "the recovery patch could not be made on the system partition of this "
                        "dual-head model; the flash was put back as it was");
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
  } cases[] = {{.name = "kernel without the call", .release = appliance::kKernel, .code = 0},
               {.name = "release fails", .release = EIO, .code = 23}};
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
      ExpectFailureReported(app, result, c.code, 'R',
                            "the flash driver buffer could not be released: Input/output error "
                            "(reboot, then update again)");
      EXPECT_EQ(app.extramsg(), kRebootNow);
      EXPECT_TRUE(StagedArchiveMatches(app)) << "the staged system stays for the reboot";
    }
  }
}

TEST(UpdateSequence, FailedRunOnBuild7135ResetsTheUpgradeReasonOfPackages) {
  APPLIANCE_SKIP_WITHOUT_FLASH();
  const std::string base_package =
      R"({"auto_start": "yes", "init_job_map": {"upstart": ["pkg-a"]}, "is_package": "yes"})";
  const std::string base_system =
      R"({"auto_start": "yes", "init_job_map": {"upstart": ["sys-b"]}})";
  struct Case {
    const char* build;
    bool reset;
  } cases[] = {{.build = "7135", .reset = true}, {.build = "7321", .reset = false}};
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
    std::optional<std::string> package_reasons =
        app.read_file("/run/tarnservice/service/pkg-a.cfg");
    ASSERT_TRUE(package_reasons.has_value());
    EXPECT_EQ(package_reasons->find("osprey-upgrade") == std::string::npos, c.reset)
        << *package_reasons;
    EXPECT_NE(package_reasons->find("disk-full"), std::string::npos) << *package_reasons;
    std::optional<std::string> system_reasons = app.read_file("/run/tarnservice/service/sys-b.cfg");
    ASSERT_TRUE(system_reasons.has_value());
    EXPECT_NE(system_reasons->find("osprey-upgrade"), std::string::npos)
        << "not a package: " << *system_reasons;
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
  EXPECT_TRUE(
      app.logged("/volume1/upd@te/updater_manutil exist, execute /volume1/upd@te/updater_manutil"));
  EXPECT_TRUE(app.logged("Fail to execute /volume1/upd@te/updater_manutil"));
  EXPECT_EQ(Phases(app).back(), "R:0");
}

// A flash small enough for a fault at every one of its requests: 1 MiB of
// 64 KiB erase blocks. The update keeps the bootloader, grows the kernel by
// one block (the ramdisk gives it), and writes ramdisk and vendor blob.
appliance::FlashConfig SmallFlash() {
  appliance::FlashConfig flash;
  flash.size = 0x100000;
  flash.partitions = {
      {"RedBoot", 0x000000, 0x20000, appliance::sample_image("RedBoot installed", 0x20000)},
      {"zImage", 0x020000, 0x80000, appliance::sample_image("zImage installed", 0x60000)},
      {"rd.gz", 0x0A0000, 0x40000, appliance::sample_image("rd.gz installed", 0x20000)},
      {"vendor", 0x0E0000, 0x10000, appliance::sample_image("vendor installed", 0x2000)},
      {"FIS Directory", 0x0F0000, 0x10000, {}},
  };
  return flash;
}

ApplianceConfig SmallFlashModel() {
  ApplianceConfig config;
  config.flash = SmallFlash();
  return config;
}

// How an update of the small flash writes its kernel and ramdisk: in place,
// the kernel growing by a block that the ramdisk gives (borders move); or
// each beside its image and switched to, on the first update of the
// machine (the ramdisk first, whose old blocks the kernel then takes), on
// the second (the images of the first lie at the far end of the flash
// between the bootloader and vendor: the kernel goes first, to the start)
// or on the third (back to the far end).
enum class Writing { kInPlace, kSwitched, kSwitchedSecond, kSwitchedThird };

std::string WritingName(Writing writing) {
  switch (writing) {
    case Writing::kInPlace:
      return "in place";
    case Writing::kSwitched:
      return "switched";
    case Writing::kSwitchedSecond:
      return "switched on the second update";
    case Writing::kSwitchedThird:
      return "switched on the third update";
  }
  return "";
}

// The same as a part of a test's name.
std::string WritingTestName(Writing writing) {
  switch (writing) {
    case Writing::kInPlace:
      return "InPlace";
    case Writing::kSwitched:
      return "Switched";
    case Writing::kSwitchedSecond:
      return "SwitchedSecond";
    case Writing::kSwitchedThird:
      return "SwitchedThird";
  }
  return "";
}

// The updates the machine had before the one a test looks at.
int EarlierUpdates(Writing writing) {
  return writing == Writing::kSwitchedSecond ? 1 : writing == Writing::kSwitchedThird ? 2 : 0;
}

// The package of the update a test looks at, or with earlier > 0 that of
// the machine's update that many before it (same sizes, other bytes).
UpdatePackage SmallFlashPackage(Writing writing = Writing::kInPlace, int earlier = 0) {
  const bool in_place = writing == Writing::kInPlace;
  const std::string label = earlier == 0 ? " new" : " earlier " + std::to_string(earlier);
  UpdatePackage package = appliance::standard_update_package();
  for (auto& [name, content] : package.files) {
    if (name == "RedBoot.msys") content = appliance::sample_image("RedBoot installed", 0x20000);
    if (name == "zImage")
      content = appliance::sample_image("zImage" + label, in_place ? 0x88000 : 0x2F000);
    if (name == "rd.bin")
      content = appliance::sample_image("rd.gz" + label, in_place ? 0x28000 : 0x18000);
    if (name == "vendor") content = appliance::sample_image("vendor new", 0x2000);
  }
  return package;
}

// One request of the simulator's operation log.
struct FlashRequest {
  std::string kind;  // as the faults file names it
  unsigned mtd = 0;
  uint64_t start = 0;
  uint64_t length = 0;
};

// The requests logged after the first `from` lines (opens and reloads left out).
std::vector<FlashRequest> FlashRequests(Appliance& app, size_t from) {
  std::vector<FlashRequest> requests;
  const std::vector<std::string> ops = app.flash_ops();
  for (size_t i = from; i < ops.size(); ++i) {
    std::istringstream line(ops[i]);
    std::string word;
    std::string device;
    FlashRequest request;
    line >> word;
    if (word == "open" || word == "reload") continue;
    if (word == "request") {
      std::string code;
      line >> code;
      word = code == "0x40084D16" ? "resize" : "fisentry";
    }
    line >> device >> std::hex >> request.start;
    if (word == "read" || word == "write") {
      line >> std::dec >> request.length;
    } else {
      line >> request.length;
    }
    request.kind = word;
    request.mtd = static_cast<unsigned>(std::stoul(device.substr(3)));
    requests.push_back(request);
  }
  return requests;
}

// The number of each request of its kind, 1-based as the faults file counts.
std::vector<uint64_t> KindNumbers(const std::vector<FlashRequest>& requests) {
  std::map<std::string, uint64_t> seen;
  std::vector<uint64_t> numbers;
  for (const FlashRequest& request : requests) numbers.push_back(++seen[request.kind]);
  return numbers;
}

// How a run ends when request `at` of the clean run fails (in all three
// tries of its partition when `repeated`): the result the design gives the
// failure, 0 where a retry, the plan or a later step makes up for it. Reads tell their
// reader by their length: 256 the FIS directory, 16384 the backup copies,
// 8192 the verify, others the bootloader's checksum and the look at what
// the blocks hold before they are written.
int DesignedResult(const std::vector<FlashRequest>& clean, size_t at, bool repeated) {
  const FlashRequest& request = clean[at];
  const bool before_backup =
      std::none_of(clean.begin(), clean.begin() + static_cast<std::ptrdiff_t>(at),
                   [](const FlashRequest& r) { return r.kind == "read" && r.length == 16384; });
  if (request.kind == "read") {
    if (request.length == 256) return 18;
    if (request.length == 16384) return 15;
    return 0;  // a verify tries again; a bootloader of unknown checksum is written, with the same
               // bytes
  }
  if (request.kind == "getinfo") {
    // Before the FIS directory is read the run only asks the partitions'
    // sizes, for the room of their copies; without them the backup finds out.
    const bool before_directory =
        std::none_of(clean.begin(), clean.begin() + static_cast<std::ptrdiff_t>(at),
                     [](const FlashRequest& r) { return r.kind == "read" && r.length == 256; });
    if (before_directory) return 0;
    if (before_backup) return 19;
    // The device information of an unlock or an erase (asked right before
    // it) costs one try; that of the try itself ends the tries at once.
    const std::string next = at + 1 < clean.size() ? clean[at + 1].kind : "";
    return next == "unlock" || next == "erase" ? 0 : 20;
  }
  // Only blocks that hold other bytes are erased: one left so spoils the
  // verify of its try.
  if (request.kind == "write" || request.kind == "erase") return repeated ? 20 : 0;
  if (request.kind == "unlock") return 0;
  // A plan that moves borders first asks, before the backup, whether the
  // kernel can move them at all.
  if (request.kind == "resize" && before_backup) return 19;
  return 20;  // resize and FIS entry rewrite
}

struct FaultCase {
  std::string kind;
  uint64_t number = 0;  // of the request of kind that fails, counted from the run's start
  std::string name;
  int result = 0;
  const char* again = "";  // " 3": the next two of its kind on the same flash fail too
};

// The faults file that fails (or with verb "kill ", kills) those requests of
// a run, the simulator counting from its own start.
std::string FaultsFile(Appliance& app, const std::string& kind,
                       const std::vector<uint64_t>& numbers, const char* verb = "",
                       const char* again = "") {
  std::optional<appliance::FlashCounters> counters = app.flash_counters_since_start();
  const auto names = flashsim::kRequestNames;
  const auto found = std::find(names.begin(), names.end(), kind);
  if (!counters || found == names.end()) return "unknown request kind\n";
  const uint64_t before = counters->Total().requests[static_cast<size_t>(found - names.begin())];
  std::string faults;
  for (uint64_t number : numbers)
    faults += verb + kind + " " + std::to_string(before + number) + again + "\n";
  return faults;
}

// Every request of the clean run failing alone, and every write and erase
// failing in all three tries of its partition (the same flash failing again).
std::vector<FaultCase> FaultMatrix(const std::vector<FlashRequest>& clean) {
  const std::vector<uint64_t> numbers = KindNumbers(clean);
  std::vector<FaultCase> cases;
  for (size_t at = 0; at < clean.size(); ++at) {
    const FlashRequest& request = clean[at];
    const std::string name = request.kind + " " + std::to_string(numbers[at]);
    cases.push_back({request.kind, numbers[at], name, DesignedResult(clean, at, false)});
    if (request.kind == "write" || request.kind == "erase") {
      cases.push_back({request.kind, numbers[at], name + " in every try",
                       DesignedResult(clean, at, true), " 3"});
    }
  }
  return cases;
}

// The cases a run of the plain test suite takes: the first and last of
// each kind and an even spread between. UPDATER_FAULT_MATRIX=full takes all.
std::vector<FaultCase> Spread(const std::vector<FaultCase>& all) {
  const char* full = std::getenv("UPDATER_FAULT_MATRIX");
  if (full != nullptr && std::string(full) == "full") return all;
  std::map<std::string, std::vector<const FaultCase*>> by_kind;
  for (const FaultCase& c : all) {
    const bool repeated = c.name.find("every try") != std::string::npos;
    by_kind[c.name.substr(0, c.name.find(' ')) + (repeated ? "*3" : "")].push_back(&c);
  }
  constexpr size_t kPerKind = 6;
  std::vector<FaultCase> chosen;
  for (const auto& [kind, cases] : by_kind) {
    if (cases.size() <= kPerKind) {
      for (const FaultCase* c : cases) chosen.push_back(*c);
      continue;
    }
    for (size_t i = 0; i < kPerKind; ++i)
      chosen.push_back(*cases[i * (cases.size() - 1) / (kPerKind - 1)]);
  }
  return chosen;
}

// Puts the appliance back as it was before the update: flash, update
// directory, nothing staged.
::testing::AssertionResult Reset(Appliance& app, const appliance::FlashState& flash,
                                 const UpdatePackage& package) {
  bool ok = app.restore_flash(flash) && app.set_flash_faults("") &&
            appliance::install_update_package(app, package);
  for (const char* staged : {"/volume1/TarnUpgrade.tar", "/volume1/TarnUpgrade.tar.gz",
                             "/volume1/checksum.tarn", "/volume1/upd@te/b@ckup"}) {
    ok = ok && app.remove(staged);
  }
  if (!ok)
    return ::testing::AssertionFailure() << "resetting the appliance failed: " << app.error();
  return ::testing::AssertionSuccess();
}

// Every flash request of a whole update failing, one at a time: the run ends
// with the designed result and its progress value, and the flash, windows
// included, is as before the run or fully new, nothing in between.
// Prepares the appliance for the package and runs one clean update of the
// small flash: the flash before and after, and the requests the update
// made. The appliance is left fully updated.
struct CleanUpdate {
  appliance::FlashState old_flash;
  appliance::FlashState new_flash;
  std::vector<FlashRequest> requests;
};

size_t CountLogged(Appliance& app, const std::string& text) {
  const std::vector<std::string> messages = app.syslog_messages();
  return static_cast<size_t>(std::count_if(
      messages.begin(), messages.end(),
      [&](const std::string& message) { return message.find(text) != std::string::npos; }));
}

::testing::AssertionResult RunCleanUpdate(Appliance& app, const UpdatePackage& package,
                                          CleanUpdate* clean, Writing writing = Writing::kInPlace) {
  ::testing::AssertionResult prepared = Prepare(app, package);
  if (!prepared) return prepared;
  // The machine's earlier updates, oldest first.
  for (int earlier = EarlierUpdates(writing); earlier > 0; --earlier) {
    if (!appliance::install_update_package(app, SmallFlashPackage(writing, earlier)) ||
        app.run({kUpdater}).exit_code != 0 || !app.remove("/volume1/TarnUpgrade.tar.gz") ||
        !app.remove("/volume1/TarnUpgrade.tar") || !app.remove("/volume1/checksum.tarn") ||
        !appliance::install_update_package(app, package)) {
      return ::testing::AssertionFailure() << "an earlier update failed: " << app.error();
    }
  }
  std::optional<appliance::FlashState> before = app.flash_state();
  const size_t logged = app.flash_ops().size();
  const size_t resizes = CountLogged(app, "NEED RESIZE THE PARTITION");
  const size_t kernels = CountLogged(app, "[zImage] is written at");
  const size_t ramdisks = CountLogged(app, "[rd.gz] is written at");
  const size_t skipped = CountLogged(app, "Skipping RedBoot.msys");
  RunResult result = app.run({kUpdater});
  std::optional<appliance::FlashState> after = app.flash_state();
  if (!before || !after || result.exit_code != 0) {
    return ::testing::AssertionFailure()
           << "the clean update failed: " << result.err << app.error();
  }
  const bool resized = CountLogged(app, "NEED RESIZE THE PARTITION") > resizes;
  const bool switched = CountLogged(app, "[zImage] is written at") > kernels &&
                        CountLogged(app, "[rd.gz] is written at") > ramdisks;
  if (resized != (writing == Writing::kInPlace) || switched != (writing != Writing::kInPlace) ||
      CountLogged(app, "Skipping RedBoot.msys") == skipped || *before == *after) {
    return ::testing::AssertionFailure()
           << "the clean update did not write " << WritingName(writing)
           << " as planned, or wrote the bootloader, or nothing";
  }
  clean->old_flash = std::move(*before);
  clean->new_flash = std::move(*after);
  clean->requests = FlashRequests(app, logged);
  return ::testing::AssertionSuccess();
}

// The FIS records of a flash as the state holds it, and its layout.
std::vector<appliance::FisRecord> FisOf(const appliance::FlashState& state,
                                        flashsim::Layout* layout) {
  std::string error;
  if (!flashsim::ParseLayout(state.layout, layout, &error)) return {};
  for (const flashsim::Window& window : layout->windows) {
    if (window.name == "FIS Directory" && window.offset + window.size <= state.image.size())
      return appliance::fis_decode(
          std::string_view(state.image).substr(window.offset, window.size));
  }
  return {};
}

// Whether a flash holds what expected holds for the bootloader: the same
// bytes in every erase block that a FIS entry of
// expected covers. Blocks in no entry (freed by an earlier switch, before an
// image at the far end) may hold what a run wrote there: no copy of them is
// kept, and nothing reads them. SameFlash: and the same windows, for the
// kernel.
bool SameBytes(const appliance::FlashState& flash, const appliance::FlashState& expected) {
  if (flash.image.size() != expected.image.size()) return false;
  std::string masked = flash.image;
  std::vector<bool> covered(flash.image.size(), false);
  flashsim::Layout layout;
  for (const appliance::FisRecord& record : FisOf(expected, &layout)) {
    const uint64_t start = record.flash_base - layout.flash_base;
    for (uint64_t at = start; at < start + record.size && at < covered.size(); ++at)
      covered[at] = true;
  }
  for (size_t at = 0; at < masked.size(); ++at) {
    if (!covered[at]) masked[at] = expected.image[at];
  }
  return masked == expected.image;
}

bool SameFlash(const appliance::FlashState& flash, const appliance::FlashState& expected) {
  return flash.layout == expected.layout && SameBytes(flash, expected);
}

// The cases are dealt out to a few parts, each its own test: ctest runs
// them side by side, and none holds a whole matrix of updates.
constexpr int kFaultMatrixParts = 4;

class UpdateSequenceFaults : public ::testing::TestWithParam<std::tuple<Writing, int>> {};

TEST_P(UpdateSequenceFaults, FaultAtAnyFlashRequestLeavesTheFlashOldOrNew) {
  APPLIANCE_SKIP_WITHOUT_FLASH();
  APPLIANCE_SKIP_FLASH_WRITE_WHEN_EMULATED();
  const auto [writing, part] = GetParam();
  Appliance app(SmallFlashModel());
  const UpdatePackage package = SmallFlashPackage(writing);
  CleanUpdate clean;
  ASSERT_TRUE(RunCleanUpdate(app, package, &clean, writing));
  const std::vector<FlashRequest>& requests = clean.requests;
  const appliance::FlashState* old_flash = &clean.old_flash;
  const appliance::FlashState* new_flash = &clean.new_flash;

  std::map<std::string, size_t> kinds;
  for (const FlashRequest& request : requests) ++kinds[request.kind];
  std::ostringstream counted;
  for (const auto& [kind, count] : kinds) counted << " " << kind << " " << count;
  const std::vector<FaultCase> all = FaultMatrix(requests);
  const std::vector<FaultCase> chosen = Spread(all);
  std::vector<FaultCase> cases;
  for (size_t i = static_cast<size_t>(part); i < chosen.size(); i += kFaultMatrixParts)
    cases.push_back(chosen[i]);
  std::cout << "flash requests of the update written " << WritingName(writing) << ":"
            << counted.str() << "\n"
            << "fault cases: " << cases.size() << " (part " << part + 1 << " of "
            << kFaultMatrixParts << ") of " << chosen.size() << " chosen of " << all.size() << "\n";
  ASSERT_FALSE(cases.empty());

  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Reset(app, *old_flash, package));
    ASSERT_TRUE(app.set_flash_faults(FaultsFile(app, c.kind, {c.number}, "", c.again)));
    const size_t logged = app.flash_ops().size();

    RunResult result = app.run({kUpdater});

    EXPECT_EQ(result.exit_code, c.result) << result.err;
    const std::vector<std::string> phases = Phases(app);
    ASSERT_FALSE(phases.empty());
    EXPECT_EQ(phases.back(), c.result == 0 ? "R:0" : "P:-" + std::to_string(c.result));
    const std::optional<appliance::FlashState> flash = app.flash_state();
    ASSERT_TRUE(flash.has_value());
    if (c.result == 0) {
      EXPECT_TRUE(SameFlash(*flash, *new_flash)) << "the flash is not fully new";
    } else {
      EXPECT_TRUE(SameFlash(*flash, *old_flash)) << "the flash is not as before";
    }
    // Also after a failure before the flash was written: the copies were
    // of no use.
    EXPECT_FALSE(app.exists(std::string(kUpdateDir) + "/b@ckup"))
        << "the run's end removes the backups";
    if (::testing::Test::HasFailure()) {
      const std::vector<std::string> ops = app.flash_ops();
      for (size_t i = logged; i < ops.size(); ++i) std::cout << "  " << ops[i] << "\n";
      break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(, UpdateSequenceFaults,
                         ::testing::Combine(::testing::Values(Writing::kInPlace, Writing::kSwitched,
                                                              Writing::kSwitchedSecond,
                                                              Writing::kSwitchedThird),
                                            ::testing::Range(0, kFaultMatrixParts)),
                         [](const ::testing::TestParamInfo<std::tuple<Writing, int>>& info) {
                           return WritingTestName(std::get<0>(info.param)) + "_" +
                                  std::to_string(std::get<1>(info.param));
                         });

constexpr const char kDirectoryPutBack[] =
    "the FIS directory on the flash differs from its copy: putting it back";
constexpr const char kKeepingBackup[] =
    "the flash stage of an earlier run did not end: keeping its backup";

// A run killed dead in its flash stage, at a request of the clean update:
// the next run on the same machine ends fully new; a next run that fails
// itself puts back the flash as it was before the killed run, byte for byte,
// windows included.
class UpdateSequenceKills : public ::testing::TestWithParam<Writing> {};

TEST_P(UpdateSequenceKills, RunKilledInItsFlashStageIsMadeGoodByTheNextRun) {
  APPLIANCE_SKIP_WITHOUT_FLASH();
  APPLIANCE_SKIP_FLASH_WRITE_WHEN_EMULATED();
  const Writing writing = GetParam();
  Appliance app(SmallFlashModel());
  const UpdatePackage package = SmallFlashPackage(writing);
  CleanUpdate clean;
  ASSERT_TRUE(RunCleanUpdate(app, package, &clean, writing));
  const std::vector<uint64_t> numbers = KindNumbers(clean.requests);
  // The n-th request of kind that matches, counted in the clean update.
  auto nth = [&](const std::string& kind, size_t n,
                 const std::function<bool(const FlashRequest&)>& match) {
    for (size_t at = 0; at < clean.requests.size(); ++at) {
      if (clean.requests[at].kind == kind && match(clean.requests[at]) && --n == 0)
        return numbers[at];
    }
    return uint64_t{0};
  };
  auto any = [](const FlashRequest&) { return true; };
  // The window of rd.gz moved after the backup (before it, the kernel is
  // only asked whether it can move windows).
  const auto backup = std::find_if(clean.requests.begin(), clean.requests.end(),
                                   [](const FlashRequest& r) { return r.length == 16384; });
  const auto moved = std::find_if(backup, clean.requests.end(), [](const FlashRequest& r) {
    return r.kind == "resize" && r.mtd == 2;
  });
  ASSERT_NE(moved, clean.requests.end());
  const uint64_t window_of_ramdisk = numbers[static_cast<size_t>(moved - clean.requests.begin())];
  const bool ramdisk_window_after_a_change = std::any_of(backup, moved, [](const FlashRequest& r) {
    return r.kind == "erase" || r.kind == "write" || r.kind == "fisentry" ||
           (r.kind == "resize" && r.mtd != 2);
  });
  const size_t zimage_writes = static_cast<size_t>(
      std::count_if(clean.requests.begin(), clean.requests.end(),
                    [](const FlashRequest& r) { return r.kind == "write" && r.mtd == 1; }));
  struct Case {
    const char* point;
    std::string kind;
    uint64_t number;
    bool begun;  // the killed run had saved the flash and begun writing it
    bool directory_erased = false;
    bool changed = true;  // it had changed the flash, windows included
  } cases[] = {
      {.point = "inside the backup",
       .kind = "read",
       .number = nth("read", 20, [](const FlashRequest& r) { return r.length == 16384; }),
       .begun = false},
      {.point = "first erase", .kind = "erase", .number = nth("erase", 1, any), .begun = true},
      {.point = "middle of zImage",
       .kind = "write",
       .number = nth("write", zimage_writes / 2, any),
       .begun = true},
      // When the ramdisk switches first, the first change of the flash.
      {.point = "window move of rd.gz",
       .kind = "resize",
       .number = window_of_ramdisk,
       .begun = true,
       .changed = ramdisk_window_after_a_change},
      // rd.gz's in place, zImage's when switched.
      {.point = "second FIS rewrite",
       .kind = "fisentry",
       .number = nth("fisentry", 2, any),
       .begun = true},
      // On NOR flash a FIS entry's rewrite erases the directory's block
      // before programming it again: a run can die in between.
      {.point = "second FIS rewrite, the directory left erased",
       .kind = "fisentry",
       .number = nth("fisentry", 2, any),
       .begun = true,
       .directory_erased = true},
  };
  // The second run's own failure: every try of the kernel's first write.
  const uint64_t first_write = nth("write", 1, any);
  for (const Case& c : cases) {
    for (bool second_fails : {false, true}) {
      SCOPED_TRACE(std::string(c.point) + (second_fails ? ", failing second run" : ", second run"));
      ASSERT_NE(c.number, 0u);
      ASSERT_TRUE(Reset(app, clean.old_flash, package));
      ASSERT_TRUE(app.set_flash_faults(FaultsFile(app, c.kind, {c.number}, "kill ")));

      RunResult killed = app.run({kUpdater});

      ASSERT_EQ(killed.signal, SIGKILL) << killed.err;
      if (c.directory_erased) {
        std::optional<appliance::FlashState> state = app.flash_state();
        std::optional<appliance::Layout> layout = app.flash_layout();
        ASSERT_TRUE(state.has_value() && layout.has_value() && layout->windows.size() == 5u);
        const appliance::Window& directory = layout->windows[4];
        state->image.replace(directory.offset, directory.size, std::string(directory.size, '\xFF'));
        ASSERT_TRUE(app.restore_flash(*state));
        ASSERT_TRUE(app.fis_directory().empty());
      }
      std::optional<appliance::FlashState> dead = app.flash_state();
      ASSERT_TRUE(dead.has_value());
      EXPECT_EQ(app.exists(std::string(kUpdateDir) + "/b@ckup/begun"), c.begun);
      if (c.changed && c.begun) {
        EXPECT_FALSE(*dead == clean.old_flash) << "the killed run had written something";
      }
      // A directory that is not as its copy is put back first, with one
      // write, before the kernel's; when switching, only one that is not as
      // the steps leave it (erased here): the others point at verified
      // images.
      std::optional<appliance::Layout> layout = app.flash_layout();
      ASSERT_TRUE(layout.has_value() && layout->windows.size() == 5u);
      const appliance::Window& directory = layout->windows[4];
      const bool directory_changed =
          dead->image.compare(directory.offset, directory.size, clean.old_flash.image,
                              directory.offset, directory.size) != 0;
      const bool put_back = writing == Writing::kInPlace ? directory_changed : c.directory_erased;
      ASSERT_TRUE(app.set_flash_faults(
          second_fails ? FaultsFile(app, "write", {first_write + (put_back ? 1 : 0)}, "", " 3")
                       : ""));
      const size_t kept_before = CountLogged(app, kKeepingBackup);
      const size_t put_back_before = CountLogged(app, kDirectoryPutBack);

      const size_t logged = app.flash_ops().size();

      RunResult second = app.run({kUpdater});

      std::optional<appliance::FlashState> flash = app.flash_state();
      ASSERT_TRUE(flash.has_value());
      // A run killed after the images were written and verified leaves the
      // next nothing to write but the FIS entries: its failure never comes.
      const std::vector<FlashRequest> made = FlashRequests(app, logged);
      const uint64_t writes = static_cast<uint64_t>(std::count_if(
          made.begin(), made.end(), [](const FlashRequest& r) { return r.kind == "write"; }));
      const bool fails = second_fails && writes >= first_write + (put_back ? 1 : 0);
      EXPECT_EQ(CountLogged(app, kKeepingBackup) - kept_before, c.begun ? 1u : 0u);
      EXPECT_EQ(CountLogged(app, kDirectoryPutBack) - put_back_before, put_back ? 1u : 0u);
      if (c.directory_erased) {
        EXPECT_TRUE(directory_changed);
      }
      if (fails) {
        EXPECT_EQ(second.exit_code, 20) << second.err;
        EXPECT_EQ(Phases(app).back(), "P:-20");
        EXPECT_TRUE(SameFlash(*flash, clean.old_flash)) << "not the flash of before the killed run";
      } else {
        EXPECT_EQ(second.exit_code, 0) << second.err;
        EXPECT_EQ(Phases(app).back(), "R:0");
        EXPECT_TRUE(SameFlash(*flash, clean.new_flash)) << "the flash is not fully new";
      }
      EXPECT_FALSE(app.exists(std::string(kUpdateDir) + "/b@ckup"))
          << "the run's end removes the backups";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(, UpdateSequenceKills,
                         ::testing::Values(Writing::kInPlace, Writing::kSwitched,
                                           Writing::kSwitchedSecond, Writing::kSwitchedThird),
                         [](const ::testing::TestParamInfo<Writing>& info) {
                           return WritingTestName(info.param);
                         });

// What the bootloader would load from the FIS entries of the kernel and
// the ramdisk now: "old", "new" or "none" (no whole image of either) for
// each, as "kernel K, ramdisk R".
std::string BootablePair(Appliance& app, const UpdatePackage& package, Writing writing) {
  const appliance::FlashConfig installed = SmallFlash();
  const UpdatePackage previous = SmallFlashPackage(writing, 1);
  const bool first = EarlierUpdates(writing) == 0;
  const std::optional<appliance::FlashState> flash = app.flash_state();
  const std::optional<appliance::Layout> layout = app.flash_layout();
  if (!flash || !layout) return "no flash";
  const std::vector<appliance::FisRecord> fis = app.fis_directory();
  auto loaded = [&](const std::string& entry, const std::string& old_image,
                    const std::string& new_image) {
    return appliance::loaded_image(flash->image, layout->flash_base, fis, entry,
                                   {{"old", old_image}, {"new", new_image}});
  };
  return "kernel " +
         loaded("zImage", first ? installed.partitions[1].data : PackageFile(previous, "zImage"),
                PackageFile(package, "zImage")) +
         ", ramdisk " +
         loaded("rd.gz", first ? installed.partitions[2].data : PackageFile(previous, "rd.bin"),
                PackageFile(package, "rd.bin"));
}

// The small flash after a clean update that switches both images (on the
// first, second or third update of the machine), then put back: for the
// tests that cut or kill such an update.
class SwitchingUpdate : public ::testing::TestWithParam<Writing> {
 protected:
  void SetUp() override {
    APPLIANCE_SKIP_WITHOUT_FLASH();
    APPLIANCE_SKIP_FLASH_WRITE_WHEN_EMULATED();
    appliance_.emplace(SmallFlashModel());
    ASSERT_TRUE(RunCleanUpdate(*appliance_, package, &clean, GetParam()));
    numbers = KindNumbers(clean.requests);
  }

  std::string Pair() { return BootablePair(*appliance_, package, GetParam()); }

  std::optional<Appliance> appliance_;
  const UpdatePackage package = SmallFlashPackage(GetParam());
  CleanUpdate clean;
  std::vector<uint64_t> numbers;  // of each request of the clean update, by its kind
};

// A power cut before each request of an update that switches, in turn: at
// every moment the bootloader finds a whole kernel and a whole ramdisk, the
// old pair until the first of them is switched to, then one new and one
// old until the other is, then the new pair. (A cut inside the FIS
// directory's own rewrite, which leaves it half written, is the one moment
// that can hurt; the benchmark measures it.)
TEST_P(SwitchingUpdate, PowerCutAtAnyRequestLeavesAWholePair) {
  Appliance& app = *appliance_;
  // The cases of the fault matrix, whose spread the plain suite takes.
  std::vector<FaultCase> cuts = Spread(FaultMatrix(clean.requests));
  auto position = [&](const FaultCase& cut) {
    for (size_t at = 0; at < clean.requests.size(); ++at) {
      if (clean.requests[at].kind == cut.kind && numbers[at] == cut.number) return at;
    }
    return clean.requests.size();
  };
  std::sort(cuts.begin(), cuts.end(),
            [&](const FaultCase& a, const FaultCase& b) { return position(a) < position(b); });
  // The ramdisk switches first but on the second update, where the kernel
  // goes first to the start of the flash its images share.
  const std::vector<std::string> order = {"kernel old, ramdisk old",
                                          GetParam() == Writing::kSwitchedSecond
                                              ? "kernel new, ramdisk old"
                                              : "kernel old, ramdisk new",
                                          "kernel new, ramdisk new"};
  std::vector<std::string> seen;
  size_t rank = 0;
  for (const FaultCase& cut : cuts) {
    if (cut.again[0] != '\0') continue;  // one cut per request
    SCOPED_TRACE("cut before " + cut.name);
    ASSERT_TRUE(Reset(app, clean.old_flash, package));
    ASSERT_TRUE(app.set_flash_faults(FaultsFile(app, cut.kind, {cut.number}, "kill ")));

    RunResult result = app.run({kUpdater});

    ASSERT_EQ(result.signal, SIGKILL) << result.err;
    const std::string pair = Pair();
    const auto found = std::find(order.begin(), order.end(), pair);
    ASSERT_NE(found, order.end()) << pair;
    EXPECT_GE(static_cast<size_t>(found - order.begin()), rank) << pair << " after " << seen.back();
    rank = static_cast<size_t>(found - order.begin());
    if (seen.empty() || seen.back() != pair) seen.push_back(pair);
  }
  EXPECT_EQ(seen, order) << "cuts at " << cuts.size() << " requests";
}

// A run dies in its flash stage; the front end unpacks the update afresh
// (the kept copies and the mark go with the old directory) and starts it
// again, and that run fails in every try of its first write. Its rollback
// puts back the flash the dead run left, which still boots: a whole kernel
// and a whole ramdisk.
TEST_P(SwitchingUpdate, FailingRunInAFreshUpdateDirectoryAfterADeathLeavesAWholePair) {
  Appliance& app = *appliance_;
  // Deaths spread over the writing: in the ramdisk's writes, at its switch,
  // in the kernel's writes, at its switch, in the vendor blob's writes.
  std::vector<size_t> deaths;
  std::vector<size_t> writes;
  for (size_t at = 0; at < clean.requests.size(); ++at) {
    if (clean.requests[at].kind == "write") writes.push_back(at);
    if (clean.requests[at].kind == "fisentry") deaths.push_back(at);
  }
  ASSERT_GE(writes.size(), 3u);
  for (size_t part : {size_t{1}, writes.size() / 2, writes.size() - 1})
    deaths.push_back(writes[part]);
  for (size_t at : deaths) {
    const FlashRequest& request = clean.requests[at];
    SCOPED_TRACE("death before " + request.kind + " " + std::to_string(numbers[at]));
    ASSERT_TRUE(Reset(app, clean.old_flash, package));
    ASSERT_TRUE(app.set_flash_faults(FaultsFile(app, request.kind, {numbers[at]}, "kill ")));
    ASSERT_EQ(app.run({kUpdater}).signal, SIGKILL);
    const std::string dead_pair = Pair();
    EXPECT_EQ(dead_pair.find("none"), std::string::npos) << dead_pair;
    const std::optional<appliance::FlashState> dead = app.flash_state();
    ASSERT_TRUE(dead.has_value());
    ASSERT_TRUE(app.remove(std::string(kUpdateDir)));
    ASSERT_TRUE(appliance::install_update_package(app, package));
    ASSERT_FALSE(app.exists(std::string(kUpdateDir) + "/b@ckup"));
    ASSERT_TRUE(app.set_flash_faults(FaultsFile(app, "write", {1}, "", " 3")));

    RunResult again = app.run({kUpdater});

    EXPECT_FALSE(app.logged("UPDTRollBack() fail"));
    const std::optional<appliance::FlashState> flash = app.flash_state();
    ASSERT_TRUE(flash.has_value());
    if (again.exit_code == 20) {
      // Every partition byte for byte; the windows the dead run left moved are where the
      // FIS directory says, as after a reboot.
      EXPECT_TRUE(SameBytes(*flash, *dead)) << "not the flash the dead run left";
    } else {
      // Nothing left to write but what was on the flash already.
      EXPECT_EQ(again.exit_code, 0) << again.err;
    }
    const std::string pair = Pair();
    EXPECT_EQ(pair.find("none"), std::string::npos) << pair;
    const std::optional<appliance::Layout> layout = app.flash_layout();
    ASSERT_TRUE(layout.has_value());
    for (const appliance::FisRecord& record : app.fis_directory()) {
      const auto window =
          std::find_if(layout->windows.begin(), layout->windows.end(),
                       [&](const appliance::Window& w) { return w.name == record.name; });
      ASSERT_NE(window, layout->windows.end()) << record.name;
      EXPECT_EQ(window->offset + layout->flash_base, record.flash_base) << record.name;
      EXPECT_EQ(window->size, record.size) << record.name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(, SwitchingUpdate,
                         ::testing::Values(Writing::kSwitched, Writing::kSwitchedSecond,
                                           Writing::kSwitchedThird),
                         [](const ::testing::TestParamInfo<Writing>& info) {
                           return WritingTestName(info.param);
                         });

// A FIS directory whose entries overlap, as a run killed between the entry
// rewrites of a resize leaves it, is refused before anything is erased
// when no mark of that run is there to plan from (its backup was removed).
TEST(UpdateSequence, OverlappingFisEntriesAreRefusedBeforeAnyErase) {
  APPLIANCE_SKIP_WITHOUT_FLASH();
  APPLIANCE_SKIP_FLASH_WRITE_WHEN_EMULATED();
  Appliance app(SmallFlashModel());
  const UpdatePackage package = SmallFlashPackage();
  ASSERT_TRUE(Prepare(app, package));
  // The kernel's entry is rewritten first; the run dies at the ramdisk's.
  ASSERT_TRUE(app.set_flash_faults(FaultsFile(app, "fisentry", {2}, "kill ")));
  ASSERT_EQ(app.run({kUpdater}).signal, SIGKILL);
  ASSERT_TRUE(app.set_flash_faults(""));
  ASSERT_TRUE(app.remove(std::string(kUpdateDir) + "/b@ckup"));
  const std::vector<appliance::FisRecord> fis = app.fis_directory();
  ASSERT_GE(fis.size(), 3u);
  ASSERT_GT(fis[1].flash_base + fis[1].size, fis[2].flash_base) << "zImage reaches into rd.gz";
  const std::optional<appliance::FlashState> before = app.flash_state();
  const size_t logged = app.flash_ops().size();

  RunResult result = app.run({kUpdater});

  ExpectFailureReported(app, result, 18, 'P',
                        "the FIS directory on /dev/mtd4 is inconsistent: its entries overlap (the "
                        "system log names them); the flash stays as it is");
  EXPECT_TRUE(app.logged(
      "the FIS directory is inconsistent: [zImage] 0x00020000-0x000B0000 overlaps [rd.gz] "
      "0x000A0000-0x000E0000"));
  for (const FlashRequest& request : FlashRequests(app, logged)) {
    EXPECT_TRUE(request.kind == "read" || request.kind == "getinfo")
        << request.kind << " mtd" << request.mtd;
  }
  EXPECT_TRUE(app.flash_state() == before) << "the flash is left as it is";
}

// On an eMMC model a run killed after it installed the new boot files and
// before the flash: the next run keeps the copies of the old boot files
// rather than copying the new ones over them, so that its own failure puts
// back the boot partition as well as the flash.
TEST(UpdateSequence, RunKilledInTheBootPartitionStepIsMadeGoodByTheNextRun) {
  APPLIANCE_SKIP_WITHOUT_FLASH();
  APPLIANCE_SKIP_FLASH_WRITE_WHEN_EMULATED();
  for (bool second_fails : {false, true}) {
    SCOPED_TRACE(second_fails ? "failing second run" : "second run");
    ApplianceConfig config = EmmcModel();
    config.flash = SmallFlash();
    Appliance app(config);
    UpdatePackage package = SmallFlashPackage();
    ASSERT_TRUE(Prepare(app, package));
    const std::optional<appliance::FlashState> old_flash = app.flash_state();
    ASSERT_TRUE(old_flash.has_value());
    ASSERT_TRUE(app.set_flash_faults("kill progress P:40:\n"));

    ASSERT_EQ(app.run({kUpdater}).signal, SIGKILL);

    // The killed run left the boot partition mounted where it works on it.
    ASSERT_TRUE(app.read_file("/tmp/bootmnt/zImage") == PackageFile(package, "zImage"))
        << "killed once installed";
    EXPECT_TRUE(app.flash_state() == old_flash) << "and before the flash";
    // The second run's own failure: every try of the kernel's first write.
    ASSERT_TRUE(app.set_flash_faults(second_fails ? FaultsFile(app, "write", {1}, "", " 3") : ""));

    RunResult second = app.run({kUpdater});

    EXPECT_TRUE(
        app.logged("the boot partition step of an earlier run did not end: keeping its backup in "
                   "/volume1/tarnb@ckup"));
    if (second_fails) {
      ExpectFailureReported(app, second, 20, 'P',
                            "writing zImage to /dev/mtd1 failed after 3 of 3 tries; the flash was "
                            "put back as it was");
      EXPECT_TRUE(app.flash_state() == old_flash) << "the flash is as before the killed run";
      EXPECT_TRUE(app.read_disk_file(Disk::boot, "/zImage") == kBootZImage);
      EXPECT_TRUE(app.read_disk_file(Disk::boot, "/rd.gz") == kBootRamdisk);
      EXPECT_TRUE(app.read_disk_file(Disk::boot, "/vendor") == kBootVendor);
    } else {
      EXPECT_EQ(second.exit_code, 0) << second.err;
      EXPECT_EQ(Phases(app).back(), "R:0");
      EXPECT_TRUE(app.read_disk_file(Disk::boot, "/zImage") == PackageFile(package, "zImage"));
      EXPECT_TRUE(app.read_disk_file(Disk::boot, "/vendor") == PackageFile(package, "vendor"));
      EXPECT_TRUE(StartsWith(app.flash_partition(1), PackageFile(package, "zImage")));
      EXPECT_TRUE(StartsWith(app.flash_partition(2), PackageFile(package, "rd.bin")));
    }
    EXPECT_FALSE(app.exists("/volume1/tarnb@ckup/begun")) << "the step ended";
  }
}

// The recovery patch takes each file's checksum lines by their path field,
// never by a pattern made of the name: a name with regular-expression
// characters, one that a pattern would also find in other lines (the
// trailer's "Tarncksum", another file's line) gets exactly its own line, and
// the patch verifies.
TEST(UpdateSequence, RecoveryPatchTakesChecksumLinesByTheirExactPath) {
  APPLIANCE_SKIP_WITHOUT_FLASH();
  APPLIANCE_SKIP_FLASH_WRITE_WHEN_EMULATED();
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
  for (const std::string& line : private_root::SplitLines(
           app.read_file(std::string(kUpdateDir) + "/checksum.tarn").value_or(""))) {
    if (line[0] != '#' && line.find(" RedBoot.msys ") == std::string::npos)
      expected.push_back(line);
  }
  std::optional<std::string> patch = app.read_disk_file(Disk::system, "/.tarn/patch/checksum.tarn");
  ASSERT_TRUE(patch.has_value()) << "no recovery patch";
  std::vector<std::string> lines = private_root::SplitLines(*patch);
  std::sort(expected.begin(), expected.end());
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(app.read_disk_file(Disk::system, "/.tarn/patch/notes[1].txt"),
            "content of notes[1].txt\n");

  RunResult mounted = app.run({"/bin/sh", "-c", "mkdir -p /tmpRoot && mount /dev/sda1 /tmpRoot"});
  ASSERT_EQ(mounted.exit_code, 0) << mounted.err;
  EXPECT_EQ(app.run({kUpdater, "-a", "/tmpRoot"}).exit_code, 0) << "the recovery patch verifies";
}

// A volume that fills up after the checks, too full for the archive's
// checksum file, fails the staging with 26 and removes what was staged,
// instead of leaving an empty checksum file beside the archive and
// reporting success. (The update's maintenance program, which runs after
// the checks, fills it here.)
TEST(UpdateSequence, FullVolumeFailsTheStaging) {
  APPLIANCE_SKIP_WITHOUT_FLASH();
  ApplianceConfig config;
  config.volumes[0].free_bytes = appliance::kMiB;
  Appliance app(config);
  ASSERT_TRUE(Prepare(app));
  ASSERT_TRUE(app.write_file(std::string(kUpdateDir) + "/noflashupdate", ""));
  // Moving the archive takes no room, its checksum file does.
  ASSERT_TRUE(app.write_file(std::string(kUpdateDir) + "/updater_manutil",
                             "#!/bin/sh\ncat /dev/zero > \"$2/filler\" 2>/dev/null\nexit 0\n",
                             0755));

  RunResult result = app.run({kUpdater});

  ExpectFailureReported(
      app, result, 26, 'C',
      "the checksum file of /volume1/TarnUpgrade.tar.gz could not be written under /volume1");
  EXPECT_TRUE(app.exists("/volume1/filler"));
  EXPECT_TRUE(app.logged("Failed to write checksum of /volume1/TarnUpgrade.tar.gz under /volume1"));
  EXPECT_EQ(Phases(app), (std::vector<std::string>{"C:0", "C:-26"}));
  EXPECT_TRUE(app.logged("Move hda1.tgz to TarnUpgrade.tar.gz"));
  EXPECT_FALSE(app.exists("/volume1/TarnUpgrade.tar.gz")) << "the staged archive is removed";
  EXPECT_TRUE(app.logged("Fail to move/extract hda1 and packages!!"));
  EXPECT_FALSE(Contains(app.update_log(), kCongratulations));
}

// What can be known before the first flash request is checked before it. A
// staging volume that cannot take the system archive is refused with the
// staging's code (26), or with 16 where room is what it lacks, counted as
// the staging counts it: the payloads' size and its spare to decompress,
// the archive's blocks to move it to another file system, a block for the
// checksum file. The run ends under letter A, the flash not even asked,
// nothing staged or backed up, the update's maintenance program not run.
TEST(UpdateSequence, AStagingVolumeThatCannotTakeTheArchiveIsRefusedBeforeTheFlash) {
  APPLIANCE_SKIP_WITHOUT_FLASH();
  const uint64_t archive_bytes =
      PackageFile(appliance::standard_update_package(), "hda1.tgz").size();
  const uint64_t move_kib = ((archive_bytes + 4095) / 4096 + 1) * 4;
  struct Case {
    const char* name;
    std::vector<std::string> options;
    int code;
    std::string says;
    bool emmc = false;
    uint64_t update_volume_free = appliance::kGiB;
  } cases[] = {
      {.name = "missing volume",
       .options = {"-v", "/nonexistent"},
       .code = 26,
       .says = "the staging volume /nonexistent does not exist"},
      {.name = "missing volume on an eMMC model",
       .options = {"-v", "/nonexistent"},
       .code = 26,
       .says = "the staging volume /nonexistent does not exist",
       .emmc = true},
      {.name = "a file for a volume",
       .options = {"-v", "/volume1/notes.txt"},
       .code = 26,
       .says = "the staging volume /volume1/notes.txt is not a directory"},
      {.name = "read-only volume",
       .options = {"-v", "/volume2"},
       .code = 26,
       .says = "the staging volume /volume2 is on a file system mounted read-only"},
      {.name = "another volume without room for the archive",
       .options = {"-v", "/volume4"},
       .code = 16,
       .says =
           "the staging volume /volume4 has 4 KiB free, moving the system archive there needs " +
           std::to_string(move_kib) + " KiB"},
      {.name = "the update's own volume full",
       .options = {},
       .code = 16,
       .says = "the staging volume /volume1 has 0 KiB free, moving the system archive there needs "
               "4 KiB",
       .emmc = false,
       .update_volume_free = 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ApplianceConfig config = c.emmc ? EmmcModel() : ApplianceConfig{};
    config.volumes = {{"/volume1", c.update_volume_free},
                      {"/volume2", appliance::kGiB, true},
                      {"/volume3", 16 * appliance::kMiB},
                      {"/volume4", 4096}};
    Appliance app(config);
    ASSERT_TRUE(Prepare(app));
    ASSERT_TRUE(app.make_dirs("/initrd")) << "a running system";
    ASSERT_TRUE(app.write_file("/volume1/notes.txt", "not a volume\n"));
    ASSERT_TRUE(app.write_file(std::string(kUpdateDir) + "/updater_manutil",
                               "#!/bin/sh\ntouch /tmp/manutil.ran\n", 0755));
    const std::vector<std::string> dirs = {"/",        "/volume1", kUpdateDir,
                                           "/volume2", "/volume3", "/volume4"};
    std::vector<std::vector<std::string>> listed;
    for (const std::string& dir : dirs) listed.push_back(app.list_dir(dir));
    const std::optional<appliance::FlashState> flash = app.flash_state();
    ASSERT_TRUE(app.reset_flash_counters());
    std::vector<std::string> argv = {kUpdater};
    argv.insert(argv.end(), c.options.begin(), c.options.end());

    RunResult result = app.run(argv);

    ExpectFailureReported(app, result, c.code, 'A', c.says);
    EXPECT_TRUE(app.logged(c.says));
    EXPECT_EQ(Phases(app), std::vector<std::string>{"A:-" + std::to_string(c.code)});
    std::optional<appliance::FlashCounters> counters = app.flash_counters();
    ASSERT_TRUE(counters.has_value());
    EXPECT_TRUE(counters->Total() == flashsim::PartitionCounters{})
        << "the flash was asked: " << flashsim::FormatCounters(*counters);
    EXPECT_TRUE(app.flash_state() == flash);
    for (size_t i = 0; i < dirs.size(); ++i)
      EXPECT_EQ(app.list_dir(dirs[i]), listed[i]) << dirs[i] << " changed";
    EXPECT_FALSE(app.exists("/tmp/manutil.ran")) << "the maintenance program ran";
    EXPECT_EQ(app.list_disk_dir(Disk::system, "/.tarn/patch"), std::vector<std::string>{});
    if (c.emmc) {
      EXPECT_EQ(app.read_disk_file(Disk::boot, "/zImage"), kBootZImage);
      EXPECT_EQ(app.read_disk_file(Disk::boot, "/rd.gz"), kBootRamdisk);
      EXPECT_EQ(app.read_disk_file(Disk::boot, "/vendor"), kBootVendor);
    }
  }
}

// The room asked is the room the staging uses, not a block more: a volume
// on another file system with just the archive's blocks and one for its
// checksum file, too little to decompress it, takes the archive moved.
// Under -x the archive is decompressed whatever room the volume seems to
// lack for the sizes the package declares: the decompression itself tells.
TEST(UpdateSequence, DecompressingIsTriedWhateverTheRoomUnderX) {
  APPLIANCE_SKIP_WITHOUT_FLASH();
  APPLIANCE_SKIP_FLASH_WRITE_WHEN_EMULATED();
  ApplianceConfig config;
  config.volumes = {{"/volume1", appliance::kGiB}, {"/volume3", 16 * appliance::kMiB}};
  Appliance app(config);
  ASSERT_TRUE(Prepare(app));
  ASSERT_TRUE(app.make_dirs("/initrd")) << "a running system";

  RunResult result = app.run({kUpdater, "-x", "-v", "/volume3"});

  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_TRUE(app.exists("/volume3/TarnUpgrade.tar"));
  EXPECT_FALSE(app.exists("/volume3/TarnUpgrade.tar.gz"));
}

// The copies of the flash partitions ("b@ckup", about the flash's size) go
// below the update directory: a volume without that room is refused with
// the other space checks, before anything is written, and nothing is left
// in "b@ckup".
TEST(UpdateSequence, AnUpdateVolumeWithoutRoomForTheFlashCopiesIsRefusedBeforeTheFlash) {
  APPLIANCE_SKIP_WITHOUT_FLASH();
  APPLIANCE_SKIP_FLASH_WRITE_WHEN_EMULATED();
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::string says;
  } cases[] = {
      {.name = "staging on another volume",
       .options = {"-v", "/volume3"},
       .says = "KiB free, the copies of the flash need 8000 KiB"},
      {.name = "staging on the same volume",
       .options = {},
       .says = "KiB free, the copies of the flash need 8000 KiB and the staging 4 KiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ApplianceConfig config;
    config.volumes = {{"/volume1", 3 * appliance::kMiB}, {"/volume3", appliance::kGiB}};
    Appliance app(config);
    ASSERT_TRUE(Prepare(app));
    ASSERT_TRUE(app.make_dirs("/initrd")) << "a running system";
    const std::optional<appliance::FlashState> flash = app.flash_state();
    ASSERT_TRUE(app.reset_flash_counters());
    std::vector<std::string> argv = {kUpdater};
    argv.insert(argv.end(), c.options.begin(), c.options.end());

    RunResult result = app.run(argv);

    EXPECT_EQ(result.exit_code, 16) << result.err;
    EXPECT_EQ(Phases(app), std::vector<std::string>{"A:-16"});
    const std::vector<std::string> said = UpdaterSays(result.err);
    ASSERT_EQ(said.size(), 1u) << result.err;
    EXPECT_TRUE(said[0].starts_with("updater: the update directory /volume1/upd@te has 3072 "))
        << said[0];
    EXPECT_NE(said[0].find(c.says), std::string::npos) << said[0];
    EXPECT_TRUE(app.flash_state() == flash);
    std::optional<appliance::FlashCounters> counters = app.flash_counters();
    ASSERT_TRUE(counters.has_value());
    flashsim::PartitionCounters asked = counters->Total();
    asked.requests[static_cast<size_t>(flashsim::Request::kGetInfo)] = 0;
    EXPECT_TRUE(asked == flashsim::PartitionCounters{})
        << "the flash was asked more than its sizes: " << flashsim::FormatCounters(*counters);
    EXPECT_FALSE(app.exists(std::string(kUpdateDir) + "/b@ckup"));
  }
}

// What a run that died on the boot partition left at the new names of the
// boot files goes with the next run that touches the boot partition,
// whether or not it writes those files.
TEST(UpdateSequence, LeftoversOnTheBootPartitionGoWithTheNextRun) {
  APPLIANCE_SKIP_WITHOUT_FLASH();
  APPLIANCE_SKIP_FLASH_WRITE_WHEN_EMULATED();
  Appliance app(EmmcModel());
  ASSERT_TRUE(Prepare(app));
  const std::vector<std::string> leftovers = {"/.zImage.new", "/.rd.gz.new", "/.rd.bin.new",
                                              "/.vendor.new", "/.checksum.tarn.new"};
  for (const std::string& name : leftovers) {
    ASSERT_TRUE(app.write_disk_file(Disk::boot, name, std::string(98304, 'x')));
  }
  ASSERT_TRUE(app.write_disk_file(Disk::boot, "/.notes.new", "not a boot file\n"));

  RunResult result = app.run({kUpdater});

  EXPECT_EQ(result.exit_code, 0) << result.err;
  const std::vector<std::string> left = app.list_disk_dir(Disk::boot, "/");
  for (const std::string& name : leftovers) {
    EXPECT_EQ(std::count(left.begin(), left.end(), name.substr(1)), 0) << name;
  }
  EXPECT_EQ(std::count(left.begin(), left.end(), ".notes.new"), 1)
      << "only the boot files' new names are removed";
}

TEST(UpdateSequence, AVolumeWithJustTheRoomToMoveTheArchiveTakesIt) {
  APPLIANCE_SKIP_WITHOUT_FLASH();
  APPLIANCE_SKIP_FLASH_WRITE_WHEN_EMULATED();
  const std::string archive = PackageFile(appliance::standard_update_package(), "hda1.tgz");
  ApplianceConfig config;
  config.volumes = {{"/volume1"}, {"/volume2", ((archive.size() + 4095) / 4096 + 1) * 4096}};
  Appliance app(config);
  ASSERT_TRUE(Prepare(app));

  RunResult result = app.run({kUpdater, "-v", "/volume2"});

  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(UpdaterSays(result.err), std::vector<std::string>{});
  EXPECT_TRUE(app.logged("Require 34816 KB > free space"));
  EXPECT_EQ(app.read_file("/volume2/TarnUpgrade.tar.gz"), archive);
  EXPECT_TRUE(app.exists("/volume2/checksum.tarn"));
  EXPECT_EQ(Phases(app).back(), "R:0");
}

// Another account gets nowhere with an update (the flash, the system
// partition and the update directory are root's), but used to find that out
// only in the flash stage, with codes that said nothing of the cause. It is
// refused at once with 255 and writes nothing: no progress, no update log
// line, nothing on the flash or the volumes.
TEST(UpdateSequence, AnotherAccountIsRefusedBeforeAnythingIsLookedAt) {
  APPLIANCE_SKIP_WITHOUT_FLASH();
  Appliance app;
  ASSERT_TRUE(Prepare(app));
  const std::vector<std::string> update_dir = app.list_dir(kUpdateDir);
  const std::vector<std::string> volume = app.list_dir("/volume1");
  const std::vector<std::string> update_log = app.update_log();
  const std::optional<appliance::FlashState> flash = app.flash_state();
  ASSERT_TRUE(app.reset_flash_counters());

  // A 64-bit ARM updater goes through the emulator, which the shell would
  // not start by itself.
  std::string command = kUpdater;
  if (program_under_test::UpdaterNeedsEmulator()) {
    command =
        std::string(program_under_test::kAarch64Emulator) + " -0 " + kUpdater + " " + kUpdater;
  }

  RunResult result = appliance::run_as_other_account(app, command);

  EXPECT_EQ(result.exit_code, 255) << result.err;
  EXPECT_EQ(UpdaterSays(result.err),
            std::vector<std::string>{"updater: the update must be run as root (exit 255)"})
      << result.err;
  EXPECT_TRUE(app.logged("the update must be run as root, not as uid 65534"));
  EXPECT_EQ(app.progress_history(), std::vector<std::string>{});
  EXPECT_EQ(app.update_log(), update_log);
  std::optional<appliance::FlashCounters> counters = app.flash_counters();
  ASSERT_TRUE(counters.has_value());
  EXPECT_TRUE(counters->Total() == flashsim::PartitionCounters{})
      << "the flash was asked: " << flashsim::FormatCounters(*counters);
  EXPECT_TRUE(app.flash_state() == flash);
  EXPECT_EQ(app.list_dir(kUpdateDir), update_dir);
  EXPECT_EQ(app.list_dir("/volume1"), volume);
}

}  // namespace

// The disk version check (-d) and the recovery-patch check (-a), run through
// the built updater inside the simulated appliance.
#include "updater/check_modes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "checks/release_testutil.h"
#include "tests/appliance/checksum_tarn.h"
#include "tests/appliance/fixture.h"
#include "tests/appliance/other_account.h"
#include "updater/update_testutil.h"

namespace {

constexpr char kProgramDir[] = "/opt/update-tools";
constexpr char kPackageDir[] = "/volume1/upd@te";

std::string Updater() { return std::string(kProgramDir) + "/updater"; }

int MountsOf(appliance::Appliance& app, const std::string& mount_point) {
  std::string out = app.run({"/bin/grep", "-c", " " + mount_point + " ", "/proc/mounts"}).out;
  return out.empty() ? -1 : std::stoi(out);
}

// Lines of the update log without their time stamps.
std::vector<std::string> LogEvents(appliance::Appliance& app) {
  std::vector<std::string> events;
  for (const std::string& line : app.update_log()) {
    events.push_back(line.substr(line.find('\t') + 1));
  }
  return events;
}

struct DiskCase {
  const char* what;  // also what the updater says on standard error when it refuses
  std::optional<release_test::Release> disk;  // none: no version record on the disk
  release_test::Release package;
  bool package_unique = true;
  bool raid_without_array = false;  // the system partition cannot be mounted
  int exit_status;
  const char* upgrade_line = nullptr;  // the update log's upgrade line, or none
  bool empty_package_version = false;  // the package's VERSION is an empty file
};

const release_test::Release kDiskRelease{7, 1, 42218, "7.1", "1"};
const release_test::Release kOlderRelease{7, 0, 41890, "7.0", "1"};
const release_test::Release kNewerRelease{7, 2, 64551, "7.2", "1"};
const release_test::Release kMajorZeroRelease{0, 2, 64551, "0.2", "1"};
const release_test::Release kMajorOneRelease{1, 9, 900, "1.9", "1"};
const release_test::Release kOldDiskRelease{6, 1, 7000, "", "2"};

const DiskCase kDiskCases[] = {
    {.what = "no version record on the disk",
     .disk = std::nullopt,
     .package = kNewerRelease,
     .package_unique = true,
     .raid_without_array = false,
     .exit_status = 0},
    {.what = "same build",
     .disk = kDiskRelease,
     .package = kDiskRelease,
     .package_unique = true,
     .raid_without_array = false,
     .exit_status = 0,
     .upgrade_line = "Upgrade from version 7.1.42218 to version 7.1.42218"},
    {.what = "newer package",
     .disk = kDiskRelease,
     .package = kNewerRelease,
     .package_unique = true,
     .raid_without_array = false,
     .exit_status = 0,
     .upgrade_line = "Upgrade from version 7.1.42218 to version 7.2.64551"},
    {.what = "older package",
     .disk = kDiskRelease,
     .package = kOlderRelease,
     .package_unique = true,
     .raid_without_array = false,
     .exit_status = 10},
    {.what = "package without unique",
     .disk = kDiskRelease,
     .package = kNewerRelease,
     .package_unique = false,
     .raid_without_array = false,
     .exit_status = 9},
    {.what = "package of major version 0",
     .disk = kDiskRelease,
     .package = kMajorZeroRelease,
     .package_unique = true,
     .raid_without_array = false,
     .exit_status = 7},
    {.what = "empty package VERSION",
     .disk = kDiskRelease,
     .package = kNewerRelease,
     .package_unique = true,
     .raid_without_array = false,
     .exit_status = 7,
     .upgrade_line = nullptr,
     .empty_package_version = true},
    {.what = "disk system of major version 1",
     .disk = kMajorOneRelease,
     .package = kNewerRelease,
     .package_unique = true,
     .raid_without_array = false,
     .exit_status = 13},
    {.what = "old disk system without productversion needs no intermediate release",
     .disk = kOldDiskRelease,
     .package = kNewerRelease,
     .package_unique = true,
     .raid_without_array = false,
     .exit_status = 0,
     .upgrade_line = "Upgrade from version 6.1.2.7000 to version 7.2.64551"},
    {.what = "system partition cannot be mounted",
     .disk = kDiskRelease,
     .package = kNewerRelease,
     .package_unique = true,
     .raid_without_array = true,
     .exit_status = 5},
};

// What the updater says of each refusal on standard error, by case: the
// cause the check found, with the values it compared.
const std::map<std::string, const char*> kDiskRefusals = {
    {"older package", "the package's build 41890 is older than the system's build 42218"},
    {"package without unique", "the package's VERSION names no model (no key unique)"},
    {"package of major version 0",
     "the package's VERSION gives buildnumber \"64551\", majorversion \"0\" and minorversion "
     "\"2\": no release (a build above 0, a version of 1.0 or later)"},
    {"empty package VERSION", "the package's VERSION is missing, empty or not readable"},
    {"disk system of major version 1",
     "the system's major version is 1, below 2 (system: 1, package: 7): no direct update"},
    {"system partition cannot be mounted",
     "the system partition of the disk (/dev/md0) could not be mounted at /tmpRoot"},
};

TEST(DiskVersionCheck, InTheInstallationEnvironment) {
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  for (const DiskCase& c : kDiskCases) {
    SCOPED_TRACE(c.what);
    appliance::Appliance app;
    ASSERT_TRUE(app.ok()) << app.error();
    ASSERT_TRUE(appliance::install_updater(app, kProgramDir));
    if (c.disk) {
      ASSERT_TRUE(release_test::InstallDiskSystem(app, *c.disk));
    }
    release_test::Package package;
    package.release = c.package;
    ASSERT_TRUE(release_test::InstallPackage(app, kPackageDir, package));
    if (!c.package_unique) {
      ASSERT_TRUE(app.write_keys(std::string(kPackageDir) + "/VERSION",
                                 release_test::VersionKeys(c.package)));
    }
    if (c.empty_package_version) {
      ASSERT_TRUE(app.write_file(std::string(kPackageDir) + "/VERSION", ""));
    }
    if (c.raid_without_array) {
      ASSERT_TRUE(app.set_tarninfo("supportraid", "yes"));
    }
    appliance::RunResult result = app.run({Updater(), "-d", kPackageDir});
    EXPECT_EQ(result.exit_code, c.exit_status);
    std::vector<std::string> says;
    if (c.exit_status != 0) {
      says.push_back("updater: " + std::string(kDiskRefusals.at(c.what)) + " (exit " +
                     std::to_string(c.exit_status) + ")");
    }
    EXPECT_EQ(update_test::UpdaterSays(result.err), says) << result.err;
    std::vector<std::string> events = {"Start of the update..."};
    if (c.upgrade_line != nullptr) {
      events.emplace_back(c.upgrade_line);
    }
    EXPECT_EQ(LogEvents(app), events);
    EXPECT_EQ(app.logged("fail to mount root partition at /tmpRoot"), c.raid_without_array);
    EXPECT_EQ(MountsOf(app, "/tmpRoot"), 0) << "the system partition is unmounted again";
    EXPECT_EQ(app.read_file("/tmp/update.progress").value_or(""), "")
        << "the check writes no progress";
    EXPECT_EQ(app.extramsg(), std::nullopt);
  }
}

TEST(DiskVersionCheck, RefusedOnARunningSystem) {
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  appliance::Appliance app;
  ASSERT_TRUE(app.ok()) << app.error();
  ASSERT_TRUE(appliance::install_updater(app, kProgramDir));
  ASSERT_TRUE(app.make_dirs("/initrd"));
  ASSERT_TRUE(release_test::InstallDiskSystem(app, kDiskRelease));
  ASSERT_TRUE(release_test::InstallPackage(app, kPackageDir, {}));
  // Any mount or unmount would leave a note.
  const char kRecorder[] = "#!/bin/sh\necho \"$0 $*\" >> /tmp/disk.calls\nexit 1\n";
  ASSERT_TRUE(app.write_file("/bin/mount", kRecorder, 0755));
  ASSERT_TRUE(app.write_file("/bin/umount", kRecorder, 0755));
  appliance::RunResult result = app.run({Updater(), "-d", kPackageDir});
  EXPECT_EQ(result.exit_code, 255);
  EXPECT_EQ(
      update_test::UpdaterSays(result.err),
      std::vector<std::string>{
          "updater: -d is only for the installation environment (/initrd exists) (exit 255)"});
  EXPECT_TRUE(app.logged("Bad parameters: is network install: 0"));
  EXPECT_EQ(app.read_file("/tmp/disk.calls"), std::nullopt);
}

TEST(RecoveryPatchCheck, IntactAndChangedPatch) {
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  struct Case {
    const char* what;
    bool running_system;
    const char* changed;  // file rewritten after its checksum line was made
    int exit_status;
    const char* root = "/recovery";  // given with -a
  };
  const Case cases[] = {
      {.what = "intact, installation environment",
       .running_system = false,
       .changed = nullptr,
       .exit_status = 0},
      {.what = "intact, running system",
       .running_system = true,
       .changed = nullptr,
       .exit_status = 0},
      {.what = "changed file", .running_system = true, .changed = "zImage", .exit_status = 255},
      {.what = "changed file, installation environment",
       .running_system = false,
       .changed = "rd.bin",
       .exit_status = 255},
      {.what = "no recovery patch below the root",
       .running_system = true,
       .changed = nullptr,
       .exit_status = 255,
       .root = "/nonexistent"},
  };
  const std::string patch = "/recovery/.tarn/patch";
  const std::vector<std::string> names = {"zImage", "rd.bin", "VERSION"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    appliance::Appliance app;
    ASSERT_TRUE(app.ok()) << app.error();
    ASSERT_TRUE(appliance::install_updater(app, kProgramDir));
    if (c.running_system) {
      ASSERT_TRUE(app.make_dirs("/initrd"));
    }
    for (const std::string& name : names) {
      ASSERT_TRUE(app.write_file(patch + "/" + name, appliance::sample_image(name, 4096)));
    }
    ASSERT_TRUE(app.write_checksum_file(patch, names));
    if (c.changed != nullptr) {
      ASSERT_TRUE(app.write_file(patch + "/" + c.changed, appliance::sample_image("other", 4096)));
    }
    appliance::RunResult result = app.run({Updater(), "-a", c.root});
    EXPECT_EQ(result.exit_code, c.exit_status);
    const std::string checked = std::string(c.root) + "/.tarn/patch";
    EXPECT_EQ(app.logged("fail to verify recover patch at " + checked), c.exit_status != 0);
    std::vector<std::string> says;
    if (c.exit_status != 0) {
      says.push_back("updater: the recovery patch " + checked +
                     " is missing or does not match its checksum file (exit 255)");
    }
    EXPECT_EQ(update_test::UpdaterSays(result.err), says) << result.err;
  }
}

// What another account puts at the cksum work file "/tmp/cksum.tmp" changes
// no verdict: a directory there used to fail every check; a file of theirs
// used to be reused, so that they could rewrite it between the cksum run and
// the comparison and pass a changed file. A parent that hands SIGCHLD on
// ignored does not turn a failed cksum run into a pass either.
TEST(RecoveryPatchCheck, NothingInTmpOrInheritedChangesTheVerdict) {
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  const std::string patch = "/recovery/.tarn/patch";
  const std::string original = appliance::sample_image("zImage", 4096);
  const appliance::ChecksumLine line = appliance::checksum_line(original, "zImage");
  // Changed away from the four sampled bytes: only the CRC tells.
  std::string changed = original;
  const size_t sampled = line.key - line.size;
  changed[(sampled + 2048) % changed.size()] ^= 0x5A;
  // The cksum line the changed file would need, written by the other account
  // once the updater has put the real one into the work file.
  const std::string forge =
      "\"$REAL\" \"$@\"; status=$?\n" +
      appliance::as_other_account(
          "i=0; while [ ! -s /tmp/cksum.tmp ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done;"
          " echo '" +
          std::to_string(line.crc) + " " + std::to_string(line.size) + " x' > /tmp/cksum.tmp") +
      "\nexit $status\n";
  struct Case {
    const char* what;
    bool changed;
    std::string plant;  // by the other account
    std::string cksum;  // run in place of cksum, when set
    int cksum_status;   // what cksum exits with, its output being right
    int exit_status;
  };
  const Case cases[] = {
      {.what = "a directory at the work file, intact patch",
       .changed = false,
       .plant = "mkdir -p /tmp/cksum.tmp/sub",
       .cksum = "",
       .cksum_status = 0,
       .exit_status = 0},
      {.what = "a link at the work file, intact patch",
       .changed = false,
       .plant = "ln -s /recovery/victim /tmp/cksum.tmp",
       .cksum = "",
       .cksum_status = 0,
       .exit_status = 0},
      {.what = "the other account's work file rewritten before the comparison, changed patch",
       .changed = true,
       .plant = "touch /tmp/cksum.tmp && chmod 666 /tmp/cksum.tmp",
       .cksum = forge,
       .cksum_status = 0,
       .exit_status = 255},
      {.what = "cksum exits 1 with the right output",
       .changed = false,
       .plant = "true",
       .cksum = "",
       .cksum_status = 1,
       .exit_status = 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    appliance::Appliance app;
    ASSERT_TRUE(app.ok()) << app.error();
    ASSERT_TRUE(appliance::install_updater(app, kProgramDir));
    ASSERT_TRUE(app.make_dirs("/initrd"));
    ASSERT_TRUE(app.write_file("/recovery/victim", "root's own\n"));
    ASSERT_TRUE(app.write_file(patch + "/zImage", c.changed ? changed : original));
    ASSERT_TRUE(app.write_file(patch + "/checksum.tarn", appliance::checksum_file({line}, true)));
    appliance::RunResult planted = appliance::run_as_other_account(app, c.plant);
    ASSERT_EQ(planted.exit_code, 0) << planted.err;
    if (!c.cksum.empty()) {
      ASSERT_TRUE(appliance::interpose(app, "/usr/bin/cksum", c.cksum));
    }
    if (c.cksum_status != 0) {
      ASSERT_TRUE(app.answer_any(
          "cksum",
          std::to_string(line.crc) + " " + std::to_string(line.size) + " " + patch + "/zImage\n",
          c.cksum_status));
    }
    appliance::RunOptions options;
    options.child_signal = appliance::ChildSignal::kIgnored;

    appliance::RunResult result = app.run({Updater(), "-a", "/recovery"}, options);

    EXPECT_EQ(result.exit_code, c.exit_status) << result.err;
    EXPECT_EQ(app.read_file("/recovery/victim"), "root's own\n");
  }
}

// The totals of a checksum file are kept without overflow: 18447 lines of a
// symbolic link with 15-digit keys add up beyond the range of long, to
// totals that, wrapped round, are the trailer's. No trailer can hold such
// totals; the check fails (and the sanitizer build does not abort).
TEST(RecoveryPatchCheck, TotalsBeyondTheRangeOfLongMatchNoTrailer) {
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  appliance::Appliance app;
  ASSERT_TRUE(app.ok()) << app.error();
  ASSERT_TRUE(appliance::install_updater(app, kProgramDir));
  ASSERT_TRUE(app.make_symlink("t", "/recovery/.tarn/patch/l"));
  // For a link SIZE is the length of its text (1) and SUM is KEY - SIZE.
  std::string file;
  for (int i = 0; i < 18447; ++i) file += "0 1 l 999999999999999 999999999999998\n";
  // 18447 x 999999999999999 = 2^64 + 255926290429937, and for the sums
  // 2^64 + 255926290411490.
  file += "# Tarncksum 18447 255926290429937 255926290411490\n";
  ASSERT_TRUE(app.write_file("/recovery/.tarn/patch/checksum.tarn", file));
  appliance::RunOptions options;
  options.timeout = std::chrono::minutes(3);

  appliance::RunResult result = app.run({Updater(), "-a", "/recovery"}, options);

  EXPECT_EQ(result.exit_code, 255) << result.err;
  EXPECT_EQ(result.signal, 0);
  EXPECT_TRUE(app.logged("fail to verify recover patch at /recovery/.tarn/patch"));
}

}  // namespace

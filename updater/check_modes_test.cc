// The disk version check (-d) and the recovery-patch check (-a), run through
// the built updater inside the simulated appliance.
#include "updater/check_modes.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "checks/release_testutil.h"
#include "tests/appliance/fixture.h"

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
  const char* what;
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
    {"no version record on the disk", std::nullopt, kNewerRelease, true, false, 0},
    {"same build", kDiskRelease, kDiskRelease, true, false, 0,
     "Upgrade from version 7.1.42218 to version 7.1.42218"},
    {"newer package", kDiskRelease, kNewerRelease, true, false, 0,
     "Upgrade from version 7.1.42218 to version 7.2.64551"},
    {"older package", kDiskRelease, kOlderRelease, true, false, 10},
    {"package without unique", kDiskRelease, kNewerRelease, false, false, 9},
    {"package of major version 0", kDiskRelease, kMajorZeroRelease, true, false, 7},
    {"empty package VERSION", kDiskRelease, kNewerRelease, true, false, 7, nullptr, true},
    {"disk system of major version 1", kMajorOneRelease, kNewerRelease, true, false, 13},
    {"old disk system without productversion needs no intermediate release", kOldDiskRelease,
     kNewerRelease, true, false, 0, "Upgrade from version 6.1.2.7000 to version 7.2.64551"},
    {"system partition cannot be mounted", kDiskRelease, kNewerRelease, true, true, 5},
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
  };
  const Case cases[] = {
      {"intact, installation environment", false, nullptr, 0},
      {"intact, running system", true, nullptr, 0},
      {"changed file", true, "zImage", 255},
      {"changed file, installation environment", false, "rd.bin", 255},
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
    appliance::RunResult result = app.run({Updater(), "-a", "/recovery"});
    EXPECT_EQ(result.exit_code, c.exit_status);
    EXPECT_EQ(app.logged("fail to verify recover patch at /recovery/.tarn/patch"),
              c.exit_status != 0);
  }
}

}  // namespace

#include "checks/space_check.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "checks/release_testutil.h"
#include "libtarn/proc/execute.h"
#include "run/run_context.h"
#include "tests/appliance/fixture.h"

namespace {

using appliance::ConfigWithoutFlash;
using appliance::kGiB;
using appliance::kMiB;
using release_test::InstallDiskSystem;
using release_test::InstallPackage;
using release_test::InstallSystem;
using release_test::Package;
using release_test::Release;

constexpr const char kPackageDir[] = "/tmp/upd@te";
constexpr const char kMessageFile[] = "/tmp/update.message";
constexpr const char kUntouched[] = "extramsg=\"earlier advice\"\n";
constexpr const char kSystemAdvice[] =
    "System volume is insufficient to extract upgrade patch, please backup all files and "
    "restore to factory default.";
constexpr int kTmpRootStillMounted = 1000;

// Whether anything is mounted at /tmpRoot (inside the appliance).
bool TmpRootMounted() {
  std::ifstream mounts("/proc/mounts");
  std::string line;
  while (std::getline(mounts, line)) {
    std::istringstream fields(line);
    std::string device;
    std::string point;
    fields >> device >> point;
    if (point == "/tmpRoot") {
      return true;
    }
  }
  return false;
}

// Inside the appliance: CheckPackageSize as the normal run calls it, with the
// package in kPackageDir. Adds kTmpRootStillMounted when "/tmpRoot" is left
// mounted.
int RunCheck(int networkInstall) {
  RunContext context;
  UPDTRunContextInit(&context, 0);
  std::snprintf(context.work_dir, sizeof context.work_dir, "%s", kPackageDir);
  context.network_install = networkInstall;
  UPDTSetNetworkInstall(networkInstall);
  PatchInfo patch;
  std::memset(&patch, 0xA5, sizeof patch);
  const int result = CheckPackageSize(context, &patch);
  return result + (TmpRootMounted() ? kTmpRootStillMounted : 0);
}

std::string CapacityAdvice(const char* megabytes) {
  return std::string(
             "Insufficient capacity for update. Please make sure the volume has at "
             "least ") +
         megabytes + " MB available.";
}

bool Contains(const std::vector<std::string>& messages, const std::string& text) {
  for (const std::string& m : messages) {
    if (m.find(text) != std::string::npos) {
      return true;
    }
  }
  return false;
}

struct VolumeCase {
  const char* name;
  std::vector<appliance::VolumeConfig> volumes;
  int installedBuild;
  int64_t packageextractsize;
  int result;
  std::optional<std::string> advice;  // none: the message file stays untouched
  const char* findLine;               // expected "Find" log text, or null for none
};

const VolumeCase kVolumeCases[] = {
    {"exactly need KiB free",
     {{"/volume1", 512 * kMiB}},
     7200,
     262144,
     16,
     CapacityAdvice("513.00"),
     "[CheckPackageSize] Find [1] internal volume, external volume count= [0]"},
    {"one page more than need",
     {{"/volume1", 512 * kMiB + 4096}},
     7200,
     262144,
     0,
     std::nullopt,
     "[CheckPackageSize] Find [1] internal volume, external volume count= [0]"},
    {"two KiB more than need",
     {{"/volume1", 512 * kMiB}},
     7200,
     262143,
     0,
     std::nullopt,
     "[CheckPackageSize] Find [1] internal volume, external volume count= [0]"},
    {"only USB volumes",
     {{"/volumeUSB1", 4 * kMiB}, {"/volumeUSB2", 4 * kMiB}},
     7200,
     262144,
     0,
     std::nullopt,
     nullptr},
    {"no volume at all", {}, 7200, 262144, 0, std::nullopt, nullptr},
    {"internal volume mounted read-only",
     {{"/volume1", 4 * kMiB, true}},
     7200,
     262144,
     0,
     std::nullopt,
     nullptr},
    {"internal volume too small",
     {{"/volume1", 4 * kMiB}},
     7200,
     262144,
     16,
     CapacityAdvice("513.00"),
     "[CheckPackageSize] Find [1] internal volume, external volume count= [0]"},
    {"a roomy USB volume does not count",
     {{"/volumeUSB1", 2 * kGiB}, {"/volume1", 4 * kMiB}},
     7200,
     262144,
     16,
     CapacityAdvice("513.00"),
     "[CheckPackageSize] Find [2] internal volume, external volume count= [1]"},
    {"the second internal volume has room",
     {{"/volumeUSB1", 4 * kMiB}, {"/volume1", 4 * kMiB}, {"/volume2", kGiB}},
     7200,
     262144,
     0,
     std::nullopt,
     "[CheckPackageSize] Find [3] internal volume, external volume count= [1]"},
    {"advice rounds the MiB down and adds one",
     {{"/volume1", kMiB}},
     7200,
     1000,
     16,
     CapacityAdvice("2.00"),
     "[CheckPackageSize] Find [1] internal volume, external volume count= [0]"},
    {"a payload size too large to double",
     {{"/volume1", kGiB}},
     7200,
     INT64_MAX,
     16,
     CapacityAdvice("9007199254740992.00"),
     "[CheckPackageSize] Find [1] internal volume, external volume count= [0]"},
    {"installed build 7277 is examined",
     {{"/volume1", 4 * kMiB}},
     7277,
     262144,
     16,
     CapacityAdvice("513.00"),
     "[CheckPackageSize] Find [1] internal volume, external volume count= [0]"},
    {"installed build 7278 skips the walk",
     {{"/volume1", 4 * kMiB}},
     7278,
     262144,
     0,
     std::nullopt,
     nullptr},
};

// The data-volume walk is reached only when the gate lets an old installed
// build through, that is in the installation environment.
TEST(CheckPackageSize, DataVolumeWalk) {
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  for (const VolumeCase& c : kVolumeCases) {
    appliance::Appliance app(ConfigWithoutFlash(c.volumes));
    ASSERT_TRUE(app.ok()) << c.name << ": " << app.error();
    Package package;
    package.packageextractsize = c.packageextractsize;
    ASSERT_TRUE(InstallSystem(app, Release{6, 2, c.installedBuild, "6.2", "3"}));
    ASSERT_TRUE(InstallPackage(app, kPackageDir, package));
    ASSERT_TRUE(app.write_file(kMessageFile, kUntouched));

    EXPECT_EQ(app.run_function([] { return RunCheck(1); }), c.result) << c.name;
    if (c.advice) {
      EXPECT_EQ(app.extramsg(), c.advice) << c.name;
    } else {
      EXPECT_EQ(app.read_file(kMessageFile), std::optional<std::string>(kUntouched)) << c.name;
    }
    const std::vector<std::string> log = app.syslog_messages();
    if (c.findLine != nullptr) {
      EXPECT_TRUE(Contains(log, c.findLine)) << c.name;
    } else {
      EXPECT_FALSE(Contains(log, "] Find [")) << c.name;
    }
    const bool walked = c.installedBuild <= 7277;
    EXPECT_EQ(Contains(log, c.result == 0 ? "CheckPackageSize, err=0" : "CheckPackageSize, err=-1"),
              walked)
        << c.name;
  }
}

struct PartitionCase {
  const char* name;
  int64_t extractsize;
  int result;
};

// Runs the cases against one appliance whose system partition is set up by config.
void ExpectSystemPartition(const appliance::ApplianceConfig& config,
                           const std::vector<PartitionCase>& cases) {
  appliance::Appliance app(config);
  ASSERT_TRUE(app.ok()) << app.error();
  ASSERT_TRUE(InstallSystem(app, Release{6, 2, 8000, "6.2", "3"}));
  for (const PartitionCase& c : cases) {
    Package package;
    package.extractsize = c.extractsize;
    ASSERT_TRUE(InstallPackage(app, kPackageDir, package));
    ASSERT_TRUE(app.write_file(kMessageFile, kUntouched));
    EXPECT_EQ(app.run_function([] { return RunCheck(0); }), c.result) << c.name;
    if (c.result == 16) {
      EXPECT_EQ(app.extramsg(), std::optional<std::string>(kSystemAdvice)) << c.name;
    } else {
      EXPECT_EQ(app.read_file(kMessageFile), std::optional<std::string>(kUntouched)) << c.name;
    }
  }
}

TEST(CheckPackageSize, SystemPartitionOfAPlainDisk) {
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  appliance::ApplianceConfig config = ConfigWithoutFlash();
  config.system_partition_bytes = 64 * kMiB;  // 131072 sectors: 65536 KiB
  ExpectSystemPartition(config, {{"fits with the reserve", 65536 - 10240, 0},
                                 {"one KiB too much", 65536 - 10240 + 1, 16},
                                 {"too large to add the reserve", INT64_MAX, 16},
                                 {"negative", -20000, 16}});
}

TEST(CheckPackageSize, SystemPartitionOfTheLegacyLayout) {
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  struct Layout {
    const char* name;
    uint64_t sectors1;
    uint64_t start3;
    int64_t available;
  };
  const Layout layouts[] = {
      {"resizable, 530082 sectors", 530082, 1333332, 361431},
      {"resizable, 273042 sectors", 273042, 1333332, 361431},
      {"partition 3 too early", 530082, 1333331, 265041},
      {"other size", 530080, 1333332, 265040},
  };
  for (const Layout& l : layouts) {
    SCOPED_TRACE(l.name);
    appliance::ApplianceConfig config = ConfigWithoutFlash();
    config.partitions = std::vector<appliance::PartitionRow>{
        {"/dev/sda", 1, 2048, l.sectors1, 0xfd, "Linux raid autodetect"},
        {"/dev/sda", 2, 2048 + l.sectors1, 4096, 0xfd, "Linux raid autodetect"},
        {"/dev/sda", 3, l.start3, 100000, 0xfd, "Linux raid autodetect"}};
    ExpectSystemPartition(config, {{"fits", l.available - 10240, 0},
                                   {"one KiB too much", l.available - 10240 + 1, 16}});
  }
}

TEST(CheckPackageSize, PartitionToolCallsAndTheirFailures) {
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  using Call = std::vector<std::string>;
  const Call part1 = {"/sbin/sfdisk", "-l", "-uS", "-N1", "/dev/sda"};
  const Call part3 = {"/sbin/sfdisk", "-l", "-uS", "-N3", "/dev/sda"};
  struct Case {
    const char* name;
    std::vector<appliance::PartitionRow> table;
    int result;
    std::vector<Call> calls;
    const char* logged;
  };
  const Case cases[] = {
      {"no partition 1", {}, 16, {part1}, "RCPartitionConfigs(/dev/sda1) failed"},
      {"no partition 3",
       {{"/dev/sda", 1, 2048, 131072, 0xfd, "Linux raid autodetect"}},
       0,
       {part1, part3},
       "RCPartitionConfigs(/dev/sda3) failed"},
      {"partition 3 at 1333331",
       {{"/dev/sda", 1, 2048, 530082, 0xfd, "Linux raid autodetect"},
        {"/dev/sda", 3, 1333331, 100000, 0xfd, "Linux raid autodetect"}},
       0,
       {part1, part3},
       "System Partition is not resizeable. (1333331)"},
  };
  for (const Case& c : cases) {
    appliance::ApplianceConfig config = ConfigWithoutFlash();
    config.partitions = c.table;
    appliance::Appliance app(config);
    ASSERT_TRUE(app.ok()) << c.name << ": " << app.error();
    ASSERT_TRUE(InstallSystem(app, Release{6, 2, 8000, "6.2", "3"}));
    ASSERT_TRUE(InstallPackage(app, kPackageDir, Package{}));
    EXPECT_EQ(app.run_function([] { return RunCheck(0); }), c.result) << c.name;
    EXPECT_EQ(app.calls("sfdisk"), c.calls) << c.name;
    EXPECT_TRUE(Contains(app.syslog_messages(), c.logged)) << c.name;
  }
}

TEST(CheckPackageSize, SystemPartitionOfARaidPlatform) {
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  appliance::ApplianceConfig config = ConfigWithoutFlash();
  config.raid = true;
  config.system_partition_bytes = 2 * kGiB;  // 2097152 KiB
  ExpectSystemPartition(
      config, {{"2087000 KiB do not fit", 2087000, 16}, {"2086912 KiB fit", 2097152 - 10240, 0}});
}

struct DiskCase {
  const char* name;
  std::optional<Release> disk;  // the system on the disk; none: an empty disk
  int result;
  std::vector<std::string> updateLog;  // events after the run
};

TEST(CheckPackageSize, DiskCheckInTheInstallationEnvironment) {
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  const std::string running = "Upgrade from version 6.2.7200 to version 7.1.42218";
  const DiskCase cases[] = {
      {"empty disk", std::nullopt, 0, {running}},
      {"older build on the disk",
       Release{7, 0, 40000, "7.0", "1"},
       0,
       {running, "Upgrade from version 7.0.40000 to version 7.1.42218"}},
      {"same build on the disk",
       Release{7, 1, 42218, "7.1", "1"},
       0,
       {running, "Upgrade from version 7.1.42218 to version 7.1.42218"}},
      {"newer build on the disk", Release{7, 1, 42219, "7.1", "1"}, 10, {running}},
      {"disk build not above 7320 is no intermediate case",
       Release{6, 1, 7000, "", "2"},
       0,
       {running, "Upgrade from version 6.1.2.7000 to version 7.1.42218"}},
      {"disk major 1", Release{1, 9, 1000, "1.9", "1"}, 13, {running}},
  };
  for (const DiskCase& c : cases) {
    appliance::Appliance app(ConfigWithoutFlash());
    ASSERT_TRUE(app.ok()) << c.name << ": " << app.error();
    ASSERT_TRUE(InstallSystem(app, Release{6, 2, 7200, "6.2", "3"}));
    ASSERT_TRUE(InstallPackage(app, kPackageDir, Package{}));
    if (c.disk) {
      ASSERT_TRUE(InstallDiskSystem(app, *c.disk));
    }
    EXPECT_EQ(app.run_function([] { return RunCheck(1); }), c.result) << c.name;
    std::vector<std::string> events;
    for (const std::string& line : app.update_log()) {
      events.push_back(line.substr(line.find('\t') + 1));
    }
    EXPECT_EQ(events, c.updateLog) << c.name;
  }
}

TEST(CheckPackageSize, DiskCheckOfARaidPlatform) {
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  appliance::ApplianceConfig config = ConfigWithoutFlash();
  config.raid = true;
  appliance::Appliance app(config);
  ASSERT_TRUE(app.ok()) << app.error();
  ASSERT_TRUE(InstallSystem(app, Release{6, 2, 7200, "6.2", "3"}));
  ASSERT_TRUE(InstallPackage(app, kPackageDir, Package{}));
  ASSERT_TRUE(InstallDiskSystem(app, Release{7, 1, 42219, "7.1", "1"}));
  EXPECT_EQ(app.run_function([] { return RunCheck(1); }), 10);
  EXPECT_TRUE(Contains(app.syslog_messages(), "orgBuildNumber = 42219, newBuildNumber=42218"));
}

TEST(CheckPackageSize, SystemPartitionThatCannotBeMounted) {
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  appliance::Appliance app(ConfigWithoutFlash());
  ASSERT_TRUE(app.ok()) << app.error();
  ASSERT_TRUE(InstallSystem(app, Release{6, 2, 7200, "6.2", "3"}));
  ASSERT_TRUE(InstallPackage(app, kPackageDir, Package{}));
  ASSERT_TRUE(app.remove("/dev/sda1"));
  EXPECT_EQ(app.run_function([] { return RunCheck(1); }), 5);
  EXPECT_TRUE(Contains(app.syslog_messages(), "fail to mount root partition at /tmpRoot"));
}

TEST(CheckPackageSize, RecordFailuresAndRefusalsPassTheirCodeOn) {
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  appliance::Appliance app(ConfigWithoutFlash());
  ASSERT_TRUE(app.ok()) << app.error();
  struct Case {
    const char* name;
    Release installed;
    std::string installedUnique;
    Package package;
    int networkInstall;
    int result;
  };
  Package otherModel;
  otherModel.unique = "tarn_arm64_ds418";
  Package noBuild;
  noBuild.release.buildnumber = 0;
  Package noUnique;
  noUnique.unique = std::string(129, 'u');
  const Case cases[] = {
      {"accepted", Release{6, 2, 8000, "6.2", "3"}, release_test::kModel, Package{}, 0, 0},
      {"package record invalid", Release{6, 2, 8000, "6.2", "3"}, release_test::kModel, noBuild, 0,
       7},
      {"package unique unreadable", Release{6, 2, 8000, "6.2", "3"}, release_test::kModel, noUnique,
       1, 9},
      {"installed record invalid", Release{6, 2, 0, "6.2", "3"}, release_test::kModel, Package{}, 0,
       6},
      {"installed unique unreadable", Release{6, 2, 8000, "6.2", "3"}, std::string(129, 'u'),
       Package{}, 1, 8},
      {"intermediate release needed", Release{6, 1, 7300, "6.1", "3"}, release_test::kModel,
       Package{}, 0, 20},
      {"package not newer", Release{7, 1, 42218, "7.1", "1"}, release_test::kModel, Package{}, 0,
       10},
      {"installed major 1", Release{1, 2, 8000, "1.2", "3"}, release_test::kModel, Package{}, 0,
       13},
      {"other model", Release{6, 2, 8000, "6.2", "3"}, release_test::kModel, otherModel, 1, 12},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(InstallSystem(app, c.installed, c.installedUnique));
    ASSERT_TRUE(InstallPackage(app, kPackageDir, c.package));
    const int networkInstall = c.networkInstall;
    EXPECT_EQ(app.run_function([networkInstall] { return RunCheck(networkInstall); }), c.result)
        << c.name;
  }
}

}  // namespace

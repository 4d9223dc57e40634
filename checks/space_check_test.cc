/*
 * Runs CheckPackageSize inside a sandboxed appliance and checks its result code together with what
 * it leaves behind. Each test builds an appliance from a config (data volumes, partition rows,
 * raid flag, system partition size), installs a system release and a package, then calls the check
 * through RunCheck. It then compares the result, the message file, syslog lines, the sfdisk calls
 * or the update-log events against the case. RunCheck adds kTmpRootStillMounted when "/tmpRoot" is
 * still mounted, so every expected code also shows that the check unmounted what it mounted. Every
 * sandboxed test is skipped where the sandbox is unavailable.
 */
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

// RunCheck and the installs share this constant, so the lambdas handed to run_function need no
// captures to find the package.
constexpr const char kPackageDir[] = "/tmp/upd@te";
constexpr const char kMessageFile[] = "/tmp/update.message";
// Seeded into the message file before a run; a case that expects no advice must read back exactly
// this text, proving the check wrote nothing there.
constexpr const char kUntouched[] = "extramsg=\"earlier advice\"\n";
// Expected through app.extramsg() whenever a system-partition case ends with result 16.
constexpr const char kSystemAdvice[] =
    "System volume is insufficient to extract upgrade patch, please backup all files and "
    "restore to factory default.";
// Far above every code the check returns (at most 20), so a leftover mount shows as result + 1000
// rather than as another code.
constexpr int kTmpRootStillMounted = 1000;

// Whether anything is mounted at /tmpRoot (inside the appliance).
bool TmpRootMounted() {
  // Each "/proc/mounts" line starts with the device and the mount point; only the second field is
  // compared.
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
  // The context starts from UPDTRunContextInit, and the network-install flag is then set both on
  // the context and through UPDTSetNetworkInstall, keeping the two in step.
  UPDTRunContextInit(&context, 0);
  context.network_install = networkInstall;
  UPDTSetNetworkInstall(networkInstall);
  PatchInfo patch;
  // The 0xA5 fill means a field the check reads before filling holds a non-zero pattern, so no
  // case can pass on a zeroed record.
  std::memset(&patch, 0xA5, sizeof patch);
  const int result = CheckPackageSize(context, kPackageDir, &patch);
  // A leftover "/tmpRoot" mount adds 1000 to the code, so a case expecting 0 fails with 1000.
  return result + (TmpRootMounted() ? kTmpRootStillMounted : 0);
}

// megabytes is the figure exactly as the advice prints it, with two decimals, e.g. "513.00".
std::string CapacityAdvice(const char* megabytes) {
  return std::string(
             "Insufficient capacity for update. Please make sure the volume has at "
             "least ") +
         megabytes + " MB available.";
}

// Substring search, so a case can match a log line by any part of its text.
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
  // Compared against app.extramsg(); when empty the whole message file must still equal
  // kUntouched.
  std::optional<std::string> advice;  // none: the message file stays untouched
  // When null, no syslog line may contain "] Find [", meaning the walk never counted volumes.
  const char* findLine;               // expected "Find" log text, or null for none
};

// With packageextractsize 262144 KiB the need is more than 2 * 262144 = 524288 KiB, exactly 512
// MiB. So a volume of 512 MiB fails (16), 4 KiB more passes, and 262143 KiB needs only more than
// 524286 KiB, which 512 MiB gives. The advice figure is need / 1024 rounded down plus one: 524288
// / 1024 + 1 = 513, and 2000 / 1024 = 1 gives 2. For INT64_MAX the printed 9007199254740992 is
// INT64_MAX / 1024 rounded down plus one. Only USB volumes, no volume or a read-only internal
// volume pass without a Find line. Installed builds up to 7277 are walked; 7278 is not.
const VolumeCase kVolumeCases[] = {
    {.name = "exactly need KiB free",
     .volumes = {{"/volume1", 512 * kMiB}},
     .installedBuild = 7200,
     .packageextractsize = 262144,
     .result = 16,
     .advice = CapacityAdvice("513.00"),
     .findLine = "[CheckPackageSize] Find [1] internal volume, external volume count= [0]"},
    {.name = "one page more than need",
     .volumes = {{"/volume1", 512 * kMiB + 4096}},
     .installedBuild = 7200,
     .packageextractsize = 262144,
     .result = 0,
     .advice = std::nullopt,
     .findLine = "[CheckPackageSize] Find [1] internal volume, external volume count= [0]"},
    {.name = "two KiB more than need",
     .volumes = {{"/volume1", 512 * kMiB}},
     .installedBuild = 7200,
     .packageextractsize = 262143,
     .result = 0,
     .advice = std::nullopt,
     .findLine = "[CheckPackageSize] Find [1] internal volume, external volume count= [0]"},
    {.name = "only USB volumes",
     .volumes = {{"/volumeUSB1", 4 * kMiB}, {"/volumeUSB2", 4 * kMiB}},
     .installedBuild = 7200,
     .packageextractsize = 262144,
     .result = 0,
     .advice = std::nullopt,
     .findLine = nullptr},
    {.name = "no volume at all",
     .volumes = {},
     .installedBuild = 7200,
     .packageextractsize = 262144,
     .result = 0,
     .advice = std::nullopt,
     .findLine = nullptr},
    {.name = "internal volume mounted read-only",
     .volumes = {{"/volume1", 4 * kMiB, true}},
     .installedBuild = 7200,
     .packageextractsize = 262144,
     .result = 0,
     .advice = std::nullopt,
     .findLine = nullptr},
    {.name = "internal volume too small",
     .volumes = {{"/volume1", 4 * kMiB}},
     .installedBuild = 7200,
     .packageextractsize = 262144,
     .result = 16,
     .advice = CapacityAdvice("513.00"),
     .findLine = "[CheckPackageSize] Find [1] internal volume, external volume count= [0]"},
    {.name = "a roomy USB volume does not count",
     .volumes = {{"/volumeUSB1", 2 * kGiB}, {"/volume1", 4 * kMiB}},
     .installedBuild = 7200,
     .packageextractsize = 262144,
     .result = 16,
     .advice = CapacityAdvice("513.00"),
     .findLine = "[CheckPackageSize] Find [2] internal volume, external volume count= [1]"},
    {.name = "the second internal volume has room",
     .volumes = {{"/volumeUSB1", 4 * kMiB}, {"/volume1", 4 * kMiB}, {"/volume2", kGiB}},
     .installedBuild = 7200,
     .packageextractsize = 262144,
     .result = 0,
     .advice = std::nullopt,
     .findLine = "[CheckPackageSize] Find [3] internal volume, external volume count= [1]"},
    {.name = "advice rounds the MiB down and adds one",
     .volumes = {{"/volume1", kMiB}},
     .installedBuild = 7200,
     .packageextractsize = 1000,
     .result = 16,
     .advice = CapacityAdvice("2.00"),
     .findLine = "[CheckPackageSize] Find [1] internal volume, external volume count= [0]"},
    {.name = "a payload size too large to double",
     .volumes = {{"/volume1", kGiB}},
     .installedBuild = 7200,
     .packageextractsize = INT64_MAX,
     .result = 16,
     .advice = CapacityAdvice("9007199254740992.00"),
     .findLine = "[CheckPackageSize] Find [1] internal volume, external volume count= [0]"},
    {.name = "installed build 7277 is examined",
     .volumes = {{"/volume1", 4 * kMiB}},
     .installedBuild = 7277,
     .packageextractsize = 262144,
     .result = 16,
     .advice = CapacityAdvice("513.00"),
     .findLine = "[CheckPackageSize] Find [1] internal volume, external volume count= [0]"},
    {.name = "installed build 7278 skips the walk",
     .volumes = {{"/volume1", 4 * kMiB}},
     .installedBuild = 7278,
     .packageextractsize = 262144,
     .result = 0,
     .advice = std::nullopt,
     .findLine = nullptr},
};

// The data-volume walk is reached only when the gate lets an old installed
// build through, that is in the installation environment.
TEST(CheckPackageSize, DataVolumeWalk) {
  // The appliance cases need the sandbox; without it the test is skipped rather than failed.
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  for (const VolumeCase& c : kVolumeCases) {
    // A fresh appliance per case, so no volume, file or log entry carries over from an earlier
    // case.
    appliance::Appliance app(ConfigWithoutFlash(c.volumes));
    ASSERT_TRUE(app.ok()) << c.name << ": " << app.error();
    Package package;
    package.packageextractsize = c.packageextractsize;
    ASSERT_TRUE(InstallSystem(app, Release{6, 2, c.installedBuild, "6.2", "3"}));
    ASSERT_TRUE(InstallPackage(app, kPackageDir, package));
    ASSERT_TRUE(app.write_file(kMessageFile, kUntouched));

    // Network install 1 is the installation environment; only there does an installed build of at
    // most 7277 reach the walk.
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
    // Mirrors the 7277/7278 border of the cases: exactly the walked cases log "CheckPackageSize,
    // err=0" on success or "err=-1" on refusal, and a case that skips the walk logs neither.
    const bool walked = c.installedBuild <= 7277;
    EXPECT_EQ(Contains(log, c.result == 0 ? "CheckPackageSize, err=0" : "CheckPackageSize, err=-1"),
              walked)
        << c.name;
  }
}

// extractsize is the package's figure in KiB; result is the code RunCheck must return for it.
struct PartitionCase {
  const char* name;
  int64_t extractsize;
  int result;
};

// Runs the cases against one appliance whose system partition is set up by config.
void ExpectSystemPartition(const appliance::ApplianceConfig& config,
                           const std::vector<PartitionCase>& cases) {
  // One appliance serves all cases of a config; each case reinstalls only the package and reseeds
  // the message file.
  appliance::Appliance app(config);
  ASSERT_TRUE(app.ok()) << app.error();
  // Build 8000 is above the 7320 ladder border and the package's build is larger, so in a normal
  // run (RunCheck(0)) only the system-partition check decides.
  ASSERT_TRUE(InstallSystem(app, Release{6, 2, 8000, "6.2", "3"}));
  for (const PartitionCase& c : cases) {
    Package package;
    package.extractsize = c.extractsize;
    ASSERT_TRUE(InstallPackage(app, kPackageDir, package));
    ASSERT_TRUE(app.write_file(kMessageFile, kUntouched));
    EXPECT_EQ(app.run_function([] { return RunCheck(0); }), c.result) << c.name;
    // Only a refusal (16) may write the system advice; any other result must leave kUntouched in
    // place.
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
  // 64 MiB = 131072 sectors of 512 bytes = 65536 KiB; with the 10240 KiB reserve, 55296 KiB is the
  // largest extractsize that fits. INT64_MAX cannot have the reserve added and is refused, and a
  // negative size makes the package record unusable (7).
  config.system_partition_bytes = 64 * kMiB;  // 131072 sectors: 65536 KiB
  ExpectSystemPartition(config, {{"fits with the reserve", 65536 - 10240, 0},
                                 {"one KiB too much", 65536 - 10240 + 1, 16},
                                 {"too large to add the reserve", INT64_MAX, 16},
                                 // No size that can be read: the package record is unusable.
                                 {"negative", -20000, 7}});
}

TEST(CheckPackageSize, SystemPartitionOfTheLegacyLayout) {
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  struct Layout {
    const char* name;
    uint64_t sectors1;
    uint64_t start3;
    int64_t available;
  };
  // Partition 1 of 530082 or 273042 sectors with partition 3 starting at 1333332 makes the
  // partition count as 361431 KiB. Otherwise it counts as its own size, sectors / 2 KiB: 530082 /
  // 2 = 265041 when partition 3 starts one sector earlier, and 530080 / 2 = 265040. Each layout is
  // probed at its figure minus the 10240 KiB reserve and one KiB beyond.
  const Layout layouts[] = {
      {.name = "resizable, 530082 sectors",
       .sectors1 = 530082,
       .start3 = 1333332,
       .available = 361431},
      {.name = "resizable, 273042 sectors",
       .sectors1 = 273042,
       .start3 = 1333332,
       .available = 361431},
      {.name = "partition 3 too early", .sectors1 = 530082, .start3 = 1333331, .available = 265041},
      {.name = "other size", .sectors1 = 530080, .start3 = 1333332, .available = 265040},
  };
  for (const Layout& l : layouts) {
    SCOPED_TRACE(l.name);
    appliance::ApplianceConfig config = ConfigWithoutFlash();
    config.partitions = std::vector<appliance::PartitionRow>{
        {"/dev/sda", 1, 2048, l.sectors1, 0xfd, "Linux raid autodetect"},
        {"/dev/sda", 2, 2048 + l.sectors1, 4096, 0xfd, "Linux raid autodetect"},
        {"/dev/sda", 3, l.start3, 100000, 0xfd, "Linux raid autodetect"}};
    // Each layout gets its own appliance through ExpectSystemPartition, since the partition rows
    // are part of its config.
    ExpectSystemPartition(config, {{"fits", l.available - 10240, 0},
                                   {"one KiB too much", l.available - 10240 + 1, 16}});
  }
}

TEST(CheckPackageSize, PartitionToolCallsAndTheirFailures) {
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  using Call = std::vector<std::string>;
  // The exact argument vectors app.calls("sfdisk") must record: partition 1 is always queried,
  // partition 3 only after partition 1 was read.
  const Call part1 = {"/sbin/sfdisk", "-l", "-uS", "-N1", "/dev/sda"};
  const Call part3 = {"/sbin/sfdisk", "-l", "-uS", "-N3", "/dev/sda"};
  struct Case {
    const char* name;
    std::vector<appliance::PartitionRow> table;
    int result;
    std::vector<Call> calls;
    const char* logged;
  };
  // A missing partition 1 refuses (16) after a single query. A missing partition 3, or one
  // starting at 1333331, only logs why the legacy layout does not apply; the check then goes on
  // with partition 1's own size and passes (0).
  const Case cases[] = {
      {.name = "no partition 1",
       .table = {},
       .result = 16,
       .calls = {part1},
       .logged = "RCPartitionConfigs(/dev/sda1) failed"},
      {.name = "no partition 3",
       .table = {{"/dev/sda", 1, 2048, 131072, 0xfd, "Linux raid autodetect"}},
       .result = 0,
       .calls = {part1, part3},
       .logged = "RCPartitionConfigs(/dev/sda3) failed"},
      {.name = "partition 3 at 1333331",
       .table = {{"/dev/sda", 1, 2048, 530082, 0xfd, "Linux raid autodetect"},
                 {"/dev/sda", 3, 1333331, 100000, 0xfd, "Linux raid autodetect"}},
       .result = 0,
       .calls = {part1, part3},
       .logged = "System Partition is not resizeable. (1333331)"},
  };
  for (const Case& c : cases) {
    appliance::ApplianceConfig config = ConfigWithoutFlash();
    config.partitions = c.table;
    appliance::Appliance app(config);
    ASSERT_TRUE(app.ok()) << c.name << ": " << app.error();
    ASSERT_TRUE(InstallSystem(app, Release{6, 2, 8000, "6.2", "3"}));
    // Package{} carries the default sizes, which fit partition 1 of 131072 sectors in the "no
    // partition 3" case.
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
  // 2 GiB = 2097152 KiB; 2097152 - 10240 = 2086912 KiB fits exactly, while 2087000 KiB is 88 KiB
  // over.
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
  // Logged by the check of the installed system (6.2.7200, network install) before the disk is
  // examined, so every case starts with this line.
  const std::string running = "Upgrade from version 6.2.7200 to version 7.1.42218";
  // The disk system is compared with the package as a disk check: the same build is accepted, a
  // newer one refused (10), and major 1 refused (13). A disk build of 7000 is accepted too,
  // because in the installation environment the intermediate-release ladder is skipped. With an
  // empty productversion the line takes the numeric form major.minor.buildphase.build, here
  // "6.1.2.7000".
  const DiskCase cases[] = {
      {.name = "empty disk", .disk = std::nullopt, .result = 0, .updateLog = {running}},
      {.name = "older build on the disk",
       .disk = Release{7, 0, 40000, "7.0", "1"},
       .result = 0,
       .updateLog = {running, "Upgrade from version 7.0.40000 to version 7.1.42218"}},
      {.name = "same build on the disk",
       .disk = Release{7, 1, 42218, "7.1", "1"},
       .result = 0,
       .updateLog = {running, "Upgrade from version 7.1.42218 to version 7.1.42218"}},
      {.name = "newer build on the disk",
       .disk = Release{7, 1, 42219, "7.1", "1"},
       .result = 10,
       .updateLog = {running}},
      {.name = "disk build not above 7320 is no intermediate case",
       .disk = Release{6, 1, 7000, "", "2"},
       .result = 0,
       .updateLog = {running, "Upgrade from version 6.1.2.7000 to version 7.1.42218"}},
      {.name = "disk major 1",
       .disk = Release{1, 9, 1000, "1.9", "1"},
       .result = 13,
       .updateLog = {running}},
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
      // Drops the time stamp up to the tab; without a tab find returns npos and npos + 1 is 0, so
      // the whole line is kept.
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
  // The disk carries build 42219 against the package's 42218, so the disk check refuses with 10
  // and logs both builds.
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
  // With "/dev/sda1" gone the disk system cannot be mounted at "/tmpRoot": result 5, and since
  // nothing stays mounted no 1000 is added.
  ASSERT_TRUE(app.remove("/dev/sda1"));
  EXPECT_EQ(app.run_function([] { return RunCheck(1); }), 5);
  EXPECT_TRUE(Contains(app.syslog_messages(), "fail to mount root partition at /tmpRoot"));
}

TEST(CheckPackageSize, RecordFailuresAndRefusalsPassTheirCodeOn) {
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  // A single appliance serves every case; each iteration reinstalls the system record and the
  // package, so nothing from the previous case remains.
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
  // 129 characters do not fit a unique field of 129 bytes with its terminator, so the value cannot
  // be read: 9 for the package, 8 for the installed system.
  noUnique.unique = std::string(129, 'u');
  // Each case isolates one reason and its code: 7 and 6 for unusable records (build 0), 20 for
  // build 7300 in a normal run, 10 for the same build, 13 for major 1 and 12 for another model.
  const Case cases[] = {
      {.name = "accepted",
       .installed = Release{6, 2, 8000, "6.2", "3"},
       .installedUnique = release_test::kModel,
       .package = Package{},
       .networkInstall = 0,
       .result = 0},
      {.name = "package record invalid",
       .installed = Release{6, 2, 8000, "6.2", "3"},
       .installedUnique = release_test::kModel,
       .package = noBuild,
       .networkInstall = 0,
       .result = 7},
      {.name = "package unique unreadable",
       .installed = Release{6, 2, 8000, "6.2", "3"},
       .installedUnique = release_test::kModel,
       .package = noUnique,
       .networkInstall = 1,
       .result = 9},
      {.name = "installed record invalid",
       .installed = Release{6, 2, 0, "6.2", "3"},
       .installedUnique = release_test::kModel,
       .package = Package{},
       .networkInstall = 0,
       .result = 6},
      {.name = "installed unique unreadable",
       .installed = Release{6, 2, 8000, "6.2", "3"},
       .installedUnique = std::string(129, 'u'),
       .package = Package{},
       .networkInstall = 1,
       .result = 8},
      {.name = "intermediate release needed",
       .installed = Release{6, 1, 7300, "6.1", "3"},
       .installedUnique = release_test::kModel,
       .package = Package{},
       .networkInstall = 0,
       .result = 20},
      {.name = "package not newer",
       .installed = Release{7, 1, 42218, "7.1", "1"},
       .installedUnique = release_test::kModel,
       .package = Package{},
       .networkInstall = 0,
       .result = 10},
      {.name = "installed major 1",
       .installed = Release{1, 2, 8000, "1.2", "3"},
       .installedUnique = release_test::kModel,
       .package = Package{},
       .networkInstall = 0,
       .result = 13},
      {.name = "other model",
       .installed = Release{6, 2, 8000, "6.2", "3"},
       .installedUnique = release_test::kModel,
       .package = otherModel,
       .networkInstall = 1,
       .result = 12},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(InstallSystem(app, c.installed, c.installedUnique));
    ASSERT_TRUE(InstallPackage(app, kPackageDir, c.package));
    // Copied into a local so the lambda can capture a plain int by value.
    const int networkInstall = c.networkInstall;
    EXPECT_EQ(app.run_function([networkInstall] { return RunCheck(networkInstall); }), c.result)
        << c.name;
  }
}

}  // namespace

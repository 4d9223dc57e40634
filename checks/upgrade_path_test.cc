/*
 * Tests the upgrade-path gate and the model comparison. The gate cases build in-memory records
 * with MakeSys and MakePatch and run inside an appliance, so the message file and the update log
 * can be read back after each run. LogLineFormsFromVersionFiles takes the records from installed
 * VERSION files instead. CheckUnique is tested without the sandbox. CheckPatchUnique runs against
 * rewritten system and package files.
 */
#include "checks/upgrade_path.h"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "checks/release_testutil.h"
#include "tests/appliance/fixture.h"

namespace {

using appliance::ConfigWithoutFlash;
using release_test::InstallPackage;
using release_test::InstallSystem;
using release_test::Package;
using release_test::Release;

constexpr const char kMessageFile[] = "/tmp/update.message";
constexpr const char kUpdateLog[] = "/var/log/tarnupdate.log";
// Seeded before each case; a run that gives no advice must leave the message file byte for byte
// like this.
constexpr const char kUntouched[] = "extramsg=\"earlier advice\"\n";

SysInfo MakeSys(int major, int minor, int buildnumber, const char* productversion,
                int buildphase = 3) {
  SysInfo sys;
  std::memset(&sys, 0, sizeof sys);
  sys.major = major;
  sys.minor = minor;
  // Same encoding RequiredRelease compares: 4.99 gives 499, 6.1 gives 601.
  sys.version = major * 100 + minor % 100;
  sys.buildnumber = buildnumber;
  sys.buildphase = buildphase;
  // strcpy needs productversion to fit the field; every case passes a short literal.
  std::strcpy(sys.productversion, productversion);
  std::strcpy(sys.unique, release_test::kModel);
  std::strcpy(sys.os_name, "Osprey");
  return sys;
}

PatchInfo MakePatch(int major, int buildnumber) {
  PatchInfo patch;
  std::memset(&patch, 0, sizeof patch);
  patch.major = major;
  patch.minor = 1;
  // Minor 1 and productversion "7.1" are fixed, so every accepted line ends in "to version
  // 7.1.<build>".
  patch.version = major * 100 + 1;
  patch.buildnumber = buildnumber;
  std::strcpy(patch.productversion, "7.1");
  std::strcpy(patch.unique, release_test::kModel);
  return patch;
}

// Lines of the update log without their time stamps.
std::vector<std::string> LogEvents(appliance::Appliance& app) {
  std::vector<std::string> events;
  for (const std::string& line : app.update_log()) {
    const size_t tab = line.find('\t');
    // A line without a tab is kept whole rather than cut at npos + 1.
    events.push_back(tab == std::string::npos ? line : line.substr(tab + 1));
  }
  return events;
}

struct GateCase {
  const char* name;
  SysInfo sys;
  PatchInfo patch;
  int networkInstall;
  int diskCheck;
  // The code CheckUpgradePath leaves in *err on refusal; 0 means it must accept and leave *err
  // untouched.
  int err;             // 0: accepted
  const char* advice;  // the intermediate release named, or null
};

const char* const k21 = "Please upgrade to Osprey 2.1 first.";
const char* const k43 = "Please upgrade to Osprey 4.3 first.";
const char* const k50 = "Please upgrade to Osprey 5.0 first.";
const char* const k52 = "Please upgrade to Osprey 5.2-5565 first.";
const char* const k60 = "Please upgrade to Osprey 6.0-7321 first.";

// The ladder cases sit on the borders of RequiredRelease: 200/201, 402/403, 499/500 by version,
// then builds 5564/5565. 7320 is the last build that still needs an intermediate release.
const GateCase kGateCases[] = {
    // The intermediate-release ladder of a normal run.
    {.name = "2.0 (200)",
     .sys = MakeSys(2, 0, 3000, "2.0"),
     .patch = MakePatch(7, 42218),
     .networkInstall = 0,
     .diskCheck = 0,
     .err = 20,
     .advice = k21},
    {.name = "2.1 (201)",
     .sys = MakeSys(2, 1, 3000, "2.1"),
     .patch = MakePatch(7, 42218),
     .networkInstall = 0,
     .diskCheck = 0,
     .err = 20,
     .advice = k43},
    {.name = "4.2 (402)",
     .sys = MakeSys(4, 2, 3000, "4.2"),
     .patch = MakePatch(7, 42218),
     .networkInstall = 0,
     .diskCheck = 0,
     .err = 20,
     .advice = k43},
    {.name = "4.3 (403)",
     .sys = MakeSys(4, 3, 3000, "4.3"),
     .patch = MakePatch(7, 42218),
     .networkInstall = 0,
     .diskCheck = 0,
     .err = 20,
     .advice = k50},
    {.name = "4.99 (499)",
     .sys = MakeSys(4, 99, 3000, "4.99"),
     .patch = MakePatch(7, 42218),
     .networkInstall = 0,
     .diskCheck = 0,
     .err = 20,
     .advice = k50},
    {.name = "5.0 (500) build 5564",
     .sys = MakeSys(5, 0, 5564, "5.0"),
     .patch = MakePatch(7, 42218),
     .networkInstall = 0,
     .diskCheck = 0,
     .err = 20,
     .advice = k52},
    {.name = "5.0 (500) build 5565",
     .sys = MakeSys(5, 0, 5565, "5.0"),
     .patch = MakePatch(7, 42218),
     .networkInstall = 0,
     .diskCheck = 0,
     .err = 20,
     .advice = k60},
    {.name = "5.2 build 5564",
     .sys = MakeSys(5, 2, 5564, "5.2"),
     .patch = MakePatch(7, 42218),
     .networkInstall = 0,
     .diskCheck = 0,
     .err = 20,
     .advice = k52},
    {.name = "5.2 build 5565",
     .sys = MakeSys(5, 2, 5565, "5.2"),
     .patch = MakePatch(7, 42218),
     .networkInstall = 0,
     .diskCheck = 0,
     .err = 20,
     .advice = k60},
    {.name = "6.1 build 7320",
     .sys = MakeSys(6, 1, 7320, "6.1"),
     .patch = MakePatch(7, 9000),
     .networkInstall = 0,
     .diskCheck = 0,
     .err = 20,
     .advice = k60},
    {.name = "disk check alone keeps the ladder",
     .sys = MakeSys(6, 1, 7320, "6.1"),
     .patch = MakePatch(7, 9000),
     .networkInstall = 0,
     .diskCheck = 1,
     .err = 20,
     .advice = k60},
    // From build 7321 on, the build comparison decides.
    {.name = "7321 to 7321, normal run",
     .sys = MakeSys(6, 2, 7321, "6.2"),
     .patch = MakePatch(7, 7321),
     .networkInstall = 0,
     .diskCheck = 0,
     .err = 10,
     .advice = nullptr},
    {.name = "7321 to 7321, network install",
     .sys = MakeSys(6, 2, 7321, "6.2"),
     .patch = MakePatch(7, 7321),
     .networkInstall = 1,
     .diskCheck = 0,
     .err = 0,
     .advice = nullptr},
    {.name = "7321 to 7321, disk check",
     .sys = MakeSys(6, 2, 7321, "6.2"),
     .patch = MakePatch(7, 7321),
     .networkInstall = 0,
     .diskCheck = 1,
     .err = 0,
     .advice = nullptr},
    {.name = "7321 to 7322, normal run",
     .sys = MakeSys(6, 2, 7321, "6.2"),
     .patch = MakePatch(7, 7322),
     .networkInstall = 0,
     .diskCheck = 0,
     .err = 0,
     .advice = nullptr},
    {.name = "7322 to 7321, network install",
     .sys = MakeSys(6, 2, 7322, "6.2"),
     .patch = MakePatch(7, 7321),
     .networkInstall = 1,
     .diskCheck = 0,
     .err = 10,
     .advice = nullptr},
    {.name = "7322 to 7321, disk check",
     .sys = MakeSys(6, 2, 7322, "6.2"),
     .patch = MakePatch(7, 7321),
     .networkInstall = 0,
     .diskCheck = 1,
     .err = 10,
     .advice = nullptr},
    {.name = "network install skips the ladder",
     .sys = MakeSys(5, 0, 4000, "5.0"),
     .patch = MakePatch(7, 9000),
     .networkInstall = 1,
     .diskCheck = 0,
     .err = 0,
     .advice = nullptr},
    // Major versions below 2 on either side.
    {.name = "installed major 1",
     .sys = MakeSys(1, 9, 8000, "1.9"),
     .patch = MakePatch(7, 9000),
     .networkInstall = 0,
     .diskCheck = 0,
     .err = 13,
     .advice = nullptr},
    {.name = "installed major 1, network install",
     .sys = MakeSys(1, 9, 1000, "1.9"),
     .patch = MakePatch(7, 9000),
     .networkInstall = 1,
     .diskCheck = 0,
     .err = 13,
     .advice = nullptr},
    {.name = "package major 1",
     .sys = MakeSys(6, 2, 8000, "6.2"),
     .patch = MakePatch(1, 9000),
     .networkInstall = 0,
     .diskCheck = 0,
     .err = 13,
     .advice = nullptr},
    {.name = "package major 0",
     .sys = MakeSys(6, 2, 8000, "6.2"),
     .patch = MakePatch(0, 9000),
     .networkInstall = 1,
     .diskCheck = 1,
     .err = 13,
     .advice = nullptr},
};

TEST(CheckUpgradePath, LadderBordersAndBuildComparison) {
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  appliance::Appliance app(ConfigWithoutFlash());
  ASSERT_TRUE(app.ok()) << app.error();
  for (const GateCase& c : kGateCases) {
    ASSERT_TRUE(app.write_file(kMessageFile, kUntouched));
    ASSERT_TRUE(app.remove(kUpdateLog));
    const int outcome = app.run_function([&c] {
      // err starts at -5 so an acceptance that writes *err shows as 1000 + err. A refusal returns
      // the err it set, and any return other than 0 or -1 shows as 2000.
      int err = -5;
      const int result = CheckUpgradePath(&c.sys, &c.patch, c.networkInstall, c.diskCheck, &err);
      if (result == 0) {
        return err == -5 ? 0 : 1000 + err;  // err must stay as it was
      }
      return result == -1 ? err : 2000;
    });
    EXPECT_EQ(outcome, c.err) << c.name;
    const std::vector<std::string> events = LogEvents(app);
    if (c.advice != nullptr) {
      // Advice replaces the whole message file: it must read back as exactly one extramsg line,
      // with the earlier advice gone.
      EXPECT_EQ(app.extramsg(), std::optional<std::string>(c.advice)) << c.name;
      EXPECT_EQ(app.read_file(kMessageFile),
                std::optional<std::string>(std::string("extramsg=\"") + c.advice + "\"\n"))
          << c.name;
    } else {
      EXPECT_EQ(app.read_file(kMessageFile), std::optional<std::string>(kUntouched)) << c.name;
    }
    if (c.err == 0) {
      // Every MakeSys record has a productversion, so accepted lines take the
      // "productversion.build" form.
      const std::string expected = "Upgrade from version " + std::string(c.sys.productversion) +
                                   "." + std::to_string(c.sys.buildnumber) + " to version 7.1." +
                                   std::to_string(c.patch.buildnumber);
      EXPECT_EQ(events, std::vector<std::string>{expected}) << c.name;
    } else {
      // A refusal must append nothing to the update log, which was removed before the case.
      EXPECT_TRUE(events.empty()) << c.name;
    }
  }
}

TEST(CheckUpgradePath, AdviceThatCannotBeWrittenIsLoggedAndTheRefusalStands) {
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  appliance::Appliance app(ConfigWithoutFlash());
  ASSERT_TRUE(app.ok()) << app.error();
  // A file system mounted at the name: nothing can take its place.
  ASSERT_TRUE(app.make_dirs(kMessageFile));
  EXPECT_EQ(app.run_function([] {
    // A mount failure returns -1, which fails the expectation of 20 rather than passing unnoticed.
    if (mount("none", kMessageFile, "tmpfs", 0, nullptr) != 0) return -1;
    const SysInfo sys = MakeSys(6, 1, 7320, "6.1");
    const PatchInfo patch = MakePatch(7, 9000);
    int err = 0;
    return CheckUpgradePath(&sys, &patch, 0, 0, &err) == -1 ? err : 0;
  }),
            20);
  bool logged = false;
  for (const std::string& m : app.syslog_messages()) {
    logged = logged || m.find("Failed to TLIBCFileSetKeyValue[0x0900 ") != std::string::npos;
  }
  EXPECT_TRUE(logged);
}

// Needs no sandbox: the null checks return before any file is touched, and err stays -5.
TEST(CheckUpgradePath, AbsentArgumentsSetNothing) {
  const SysInfo sys = MakeSys(6, 2, 8000, "6.2");
  const PatchInfo patch = MakePatch(7, 9000);
  int err = -5;
  EXPECT_EQ(CheckUpgradePath(nullptr, &patch, 0, 0, &err), -1);
  EXPECT_EQ(CheckUpgradePath(&sys, nullptr, 0, 0, &err), -1);
  EXPECT_EQ(err, -5);
  EXPECT_EQ(CheckUpgradePath(&sys, &patch, 0, 0, nullptr), -1);
}

// The whole path from the VERSION files: an installed system without
// productversion is logged in the numeric form with its build phase.
TEST(CheckUpgradePath, LogLineFormsFromVersionFiles) {
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  appliance::Appliance app(ConfigWithoutFlash());
  ASSERT_TRUE(app.ok()) << app.error();
  struct Case {
    const char* name;
    Release installed;
    const char* line;
  };
  // The build phase in the numeric form is read from the installed record: "3" prints as 3 and
  // "beta" as 0, as the expected lines show.
  const Case cases[] = {
      {"with productversion", Release{6, 2, 23739, "6.2", "3"},
       "Upgrade from version 6.2.23739 to version 7.1.42218"},
      {"without productversion", Release{6, 2, 23739, "", "3"},
       "Upgrade from version 6.2.3.23739 to version 7.1.42218"},
      {"without productversion, phase beta", Release{6, 12, 23739, "", "beta"},
       "Upgrade from version 6.12.0.23739 to version 7.1.42218"},
  };
  // The package is installed once; each case replaces only the installed system and removes the
  // update log.
  ASSERT_TRUE(InstallPackage(app, "/volume1/upd@te", Package{}));
  for (const Case& c : cases) {
    ASSERT_TRUE(InstallSystem(app, c.installed));
    ASSERT_TRUE(app.remove(kUpdateLog));
    const int outcome = app.run_function([] {
      SysInfo sys;
      PatchInfo patch;
      std::memset(&sys, 0, sizeof sys);
      std::memset(&patch, 0, sizeof patch);
      int err = 0;
      if (GetSysInfo("/", &sys, &err) != 0 || GetPatchInfo("/volume1/upd@te", &patch, &err) != 0) {
        // Adding 100 keeps a failed record read apart from a refusal's own err.
        return 100 + err;
      }
      return CheckUpgradePath(&sys, &patch, 0, 0, &err) == 0 ? 0 : err;
    });
    EXPECT_EQ(outcome, 0) << c.name;
    EXPECT_EQ(LogEvents(app), std::vector<std::string>{c.line}) << c.name;
  }
}

TEST(CheckUnique, ComparesAtMost128Characters) {
  struct Case {
    const char* name;
    std::string installed;
    std::string package;
    int expected;
  };
  // The last two cases fill all 129 bytes without a terminator: differing only at byte 129 still
  // counts as the same model, while differing at character 128 is refused.
  const Case cases[] = {
      {.name = "same model",
       .installed = "tarn_arm64_ds218",
       .package = "tarn_arm64_ds218",
       .expected = 0},
      {.name = "other model",
       .installed = "tarn_arm64_ds218",
       .package = "tarn_arm64_ds418",
       .expected = 12},
      {.name = "prefix only",
       .installed = "tarn_arm64_ds218",
       .package = "tarn_arm64_ds2189",
       .expected = 12},
      {.name = "case differs",
       .installed = "tarn_arm64_ds218",
       .package = "TARN_arm64_ds218",
       .expected = 12},
      // Neither field terminated inside its 129 bytes: only 128 count.
      {.name = "differ after 128",
       .installed = std::string(128, 'm') + "a",
       .package = std::string(128, 'm') + "b",
       .expected = 0},
      {.name = "differ at 128",
       .installed = std::string(127, 'm') + "a",
       .package = std::string(127, 'm') + "b",
       .expected = 12},
  };
  for (const Case& c : cases) {
    SysInfo sys;
    PatchInfo patch;
    std::memset(&sys, 0, sizeof sys);
    std::memset(&patch, 0, sizeof patch);
    // No terminator is copied; the memset leaves one after short values, but not after values of
    // 129 characters.
    std::memcpy(sys.unique, c.installed.data(), c.installed.size());
    std::memcpy(patch.unique, c.package.data(), c.package.size());
    EXPECT_EQ(CheckUnique(&sys, &patch), c.expected) << c.name;
  }
}

TEST(CheckPatchUnique, ReadsOnlyThePackageUnique) {
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  appliance::Appliance app(ConfigWithoutFlash());
  ASSERT_TRUE(app.ok()) << app.error();
  constexpr const char kDir[] = "/volume1/upd@te";
  struct Case {
    const char* name;
    std::string installedUnique;  // empty: key left out
    Release installed;
    std::optional<std::string> version;  // the package's VERSION; none: no file
    int expected;
  };
  // buildZero makes the installed record unusable, so GetSysInfo fails and the package is never
  // compared.
  const Release good{};
  const Release buildZero{6, 2, 0, "6.2", "3"};
  // A VERSION holding only the unique key is enough, since CheckPatchUnique reads no other key of
  // it.
  const std::string uniqueOnly = "unique=\"tarn_arm64_ds218\"\n";
  const Case cases[] = {
      {.name = "same model, nothing else in VERSION",
       .installedUnique = "tarn_arm64_ds218",
       .installed = good,
       .version = uniqueOnly,
       .expected = 0},
      {.name = "other model",
       .installedUnique = "tarn_arm64_ds218",
       .installed = good,
       .version = "unique=\"tarn_arm64_ds418\"\n",
       .expected = -1},
      {.name = "package unique missing",
       .installedUnique = "tarn_arm64_ds218",
       .installed = good,
       .version = "majorversion=\"7\"\n",
       .expected = -1},
      {.name = "package unique of 129 characters",
       .installedUnique = std::string(128, 'u'),
       .installed = good,
       .version = "unique=\"" + std::string(129, 'u') + "\"\n",
       .expected = -1},
      {.name = "empty VERSION",
       .installedUnique = "tarn_arm64_ds218",
       .installed = good,
       .version = "",
       .expected = -1},
      {.name = "no VERSION",
       .installedUnique = "tarn_arm64_ds218",
       .installed = good,
       .version = std::nullopt,
       .expected = -1},
      {.name = "installed unique missing",
       .installedUnique = "",
       .installed = good,
       .version = uniqueOnly,
       .expected = -1},
      {.name = "installed record invalid",
       .installedUnique = "tarn_arm64_ds218",
       .installed = buildZero,
       .version = uniqueOnly,
       .expected = -1},
  };
  for (const Case& c : cases) {
    // The installed unique lives in tarninfo.conf; for an empty installedUnique only os_name is
    // written, so the key is absent.
    ASSERT_TRUE(app.write_file("/etc.defaults/tarninfo.conf",
                               c.installedUnique.empty()
                                   ? std::string("os_name=\"Osprey\"\n")
                                   : "unique=\"" + c.installedUnique + "\"\n"));
    ASSERT_TRUE(app.write_file("/etc.defaults/VERSION",
                               release_test::KeyText(release_test::VersionKeys(c.installed))));
    // Removed before every case so the "no VERSION" case cannot see a file left by the case before
    // it.
    ASSERT_TRUE(app.remove(std::string(kDir) + "/VERSION"));
    if (c.version) {
      ASSERT_TRUE(app.write_file(std::string(kDir) + "/VERSION", *c.version));
    }
    EXPECT_EQ(app.run_function([&] { return CheckPatchUnique(kDir); }), c.expected) << c.name;
  }
}

}  // namespace

#include "checks/upgrade_path.h"

#include <gtest/gtest.h>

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
constexpr const char kUntouched[] = "extramsg=\"earlier advice\"\n";

SysInfo MakeSys(int major, int minor, int buildnumber, const char* productversion,
                int buildphase = 3) {
  SysInfo sys;
  std::memset(&sys, 0, sizeof sys);
  sys.major = major;
  sys.minor = minor;
  sys.version = major * 100 + minor % 100;
  sys.buildnumber = buildnumber;
  sys.buildphase = buildphase;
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
  int err;             // 0: accepted
  const char* advice;  // the intermediate release named, or null
};

const char* const k21 = "Please upgrade to Osprey 2.1 first.";
const char* const k43 = "Please upgrade to Osprey 4.3 first.";
const char* const k50 = "Please upgrade to Osprey 5.0 first.";
const char* const k52 = "Please upgrade to Osprey 5.2-5565 first.";
const char* const k60 = "Please upgrade to Osprey 6.0-7321 first.";

const GateCase kGateCases[] = {
    // The intermediate-release ladder of a normal run.
    {"2.0 (200)", MakeSys(2, 0, 3000, "2.0"), MakePatch(7, 42218), 0, 0, 20, k21},
    {"2.1 (201)", MakeSys(2, 1, 3000, "2.1"), MakePatch(7, 42218), 0, 0, 20, k43},
    {"4.2 (402)", MakeSys(4, 2, 3000, "4.2"), MakePatch(7, 42218), 0, 0, 20, k43},
    {"4.3 (403)", MakeSys(4, 3, 3000, "4.3"), MakePatch(7, 42218), 0, 0, 20, k50},
    {"4.99 (499)", MakeSys(4, 99, 3000, "4.99"), MakePatch(7, 42218), 0, 0, 20, k50},
    {"5.0 (500) build 5564", MakeSys(5, 0, 5564, "5.0"), MakePatch(7, 42218), 0, 0, 20, k52},
    {"5.0 (500) build 5565", MakeSys(5, 0, 5565, "5.0"), MakePatch(7, 42218), 0, 0, 20, k60},
    {"5.2 build 5564", MakeSys(5, 2, 5564, "5.2"), MakePatch(7, 42218), 0, 0, 20, k52},
    {"5.2 build 5565", MakeSys(5, 2, 5565, "5.2"), MakePatch(7, 42218), 0, 0, 20, k60},
    {"6.1 build 7320", MakeSys(6, 1, 7320, "6.1"), MakePatch(7, 9000), 0, 0, 20, k60},
    {"disk check alone keeps the ladder", MakeSys(6, 1, 7320, "6.1"), MakePatch(7, 9000), 0, 1, 20,
     k60},
    // From build 7321 on, the build comparison decides.
    {"7321 to 7321, normal run", MakeSys(6, 2, 7321, "6.2"), MakePatch(7, 7321), 0, 0, 10, nullptr},
    {"7321 to 7321, network install", MakeSys(6, 2, 7321, "6.2"), MakePatch(7, 7321), 1, 0, 0,
     nullptr},
    {"7321 to 7321, disk check", MakeSys(6, 2, 7321, "6.2"), MakePatch(7, 7321), 0, 1, 0, nullptr},
    {"7321 to 7322, normal run", MakeSys(6, 2, 7321, "6.2"), MakePatch(7, 7322), 0, 0, 0, nullptr},
    {"7322 to 7321, network install", MakeSys(6, 2, 7322, "6.2"), MakePatch(7, 7321), 1, 0, 10,
     nullptr},
    {"7322 to 7321, disk check", MakeSys(6, 2, 7322, "6.2"), MakePatch(7, 7321), 0, 1, 10, nullptr},
    {"network install skips the ladder", MakeSys(5, 0, 4000, "5.0"), MakePatch(7, 9000), 1, 0, 0,
     nullptr},
    // Major versions below 2 on either side.
    {"installed major 1", MakeSys(1, 9, 8000, "1.9"), MakePatch(7, 9000), 0, 0, 13, nullptr},
    {"installed major 1, network install", MakeSys(1, 9, 1000, "1.9"), MakePatch(7, 9000), 1, 0, 13,
     nullptr},
    {"package major 1", MakeSys(6, 2, 8000, "6.2"), MakePatch(1, 9000), 0, 0, 13, nullptr},
    {"package major 0", MakeSys(6, 2, 8000, "6.2"), MakePatch(0, 9000), 1, 1, 13, nullptr},
};

TEST(CheckUpgradePath, LadderBordersAndBuildComparison) {
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  appliance::Appliance app(ConfigWithoutFlash());
  ASSERT_TRUE(app.ok()) << app.error();
  for (const GateCase& c : kGateCases) {
    ASSERT_TRUE(app.write_file(kMessageFile, kUntouched));
    ASSERT_TRUE(app.remove(kUpdateLog));
    const int outcome = app.run_function([&c] {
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
      EXPECT_EQ(app.extramsg(), std::optional<std::string>(c.advice)) << c.name;
      EXPECT_EQ(app.read_file(kMessageFile),
                std::optional<std::string>(std::string("extramsg=\"") + c.advice + "\"\n"))
          << c.name;
    } else {
      EXPECT_EQ(app.read_file(kMessageFile), std::optional<std::string>(kUntouched)) << c.name;
    }
    if (c.err == 0) {
      const std::string expected = "Upgrade from version " + std::string(c.sys.productversion) +
                                   "." + std::to_string(c.sys.buildnumber) + " to version 7.1." +
                                   std::to_string(c.patch.buildnumber);
      EXPECT_EQ(events, std::vector<std::string>{expected}) << c.name;
    } else {
      EXPECT_TRUE(events.empty()) << c.name;
    }
  }
}

TEST(CheckUpgradePath, AdviceThatCannotBeWrittenIsLoggedAndTheRefusalStands) {
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  appliance::Appliance app(ConfigWithoutFlash());
  ASSERT_TRUE(app.ok()) << app.error();
  ASSERT_TRUE(app.make_dirs(kMessageFile));
  EXPECT_EQ(app.run_function([] {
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
  const Case cases[] = {
      {"with productversion", Release{6, 2, 23739, "6.2", "3"},
       "Upgrade from version 6.2.23739 to version 7.1.42218"},
      {"without productversion", Release{6, 2, 23739, "", "3"},
       "Upgrade from version 6.2.3.23739 to version 7.1.42218"},
      {"without productversion, phase beta", Release{6, 12, 23739, "", "beta"},
       "Upgrade from version 6.12.0.23739 to version 7.1.42218"},
  };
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
  const Case cases[] = {
      {"same model", "tarn_arm64_ds218", "tarn_arm64_ds218", 0},
      {"other model", "tarn_arm64_ds218", "tarn_arm64_ds418", 12},
      {"prefix only", "tarn_arm64_ds218", "tarn_arm64_ds2189", 12},
      {"case differs", "tarn_arm64_ds218", "TARN_arm64_ds218", 12},
      // Neither field terminated inside its 129 bytes: only 128 count.
      {"differ after 128", std::string(128, 'm') + "a", std::string(128, 'm') + "b", 0},
      {"differ at 128", std::string(127, 'm') + "a", std::string(127, 'm') + "b", 12},
  };
  for (const Case& c : cases) {
    SysInfo sys;
    PatchInfo patch;
    std::memset(&sys, 0, sizeof sys);
    std::memset(&patch, 0, sizeof patch);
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
  const Release good{};
  const Release buildZero{6, 2, 0, "6.2", "3"};
  const std::string uniqueOnly = "unique=\"tarn_arm64_ds218\"\n";
  const Case cases[] = {
      {"same model, nothing else in VERSION", "tarn_arm64_ds218", good, uniqueOnly, 0},
      {"other model", "tarn_arm64_ds218", good, "unique=\"tarn_arm64_ds418\"\n", -1},
      {"package unique missing", "tarn_arm64_ds218", good, "majorversion=\"7\"\n", -1},
      {"package unique of 129 characters", std::string(128, 'u'), good,
       "unique=\"" + std::string(129, 'u') + "\"\n", -1},
      {"empty VERSION", "tarn_arm64_ds218", good, "", -1},
      {"no VERSION", "tarn_arm64_ds218", good, std::nullopt, -1},
      {"installed unique missing", "", good, uniqueOnly, -1},
      {"installed record invalid", "tarn_arm64_ds218", buildZero, uniqueOnly, -1},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(app.write_file("/etc.defaults/tarninfo.conf",
                               c.installedUnique.empty()
                                   ? std::string("os_name=\"Osprey\"\n")
                                   : "unique=\"" + c.installedUnique + "\"\n"));
    ASSERT_TRUE(app.write_file("/etc.defaults/VERSION",
                               release_test::KeyText(release_test::VersionKeys(c.installed))));
    ASSERT_TRUE(app.remove(std::string(kDir) + "/VERSION"));
    if (c.version) {
      ASSERT_TRUE(app.write_file(std::string(kDir) + "/VERSION", *c.version));
    }
    EXPECT_EQ(app.run_function([&] { return CheckPatchUnique(kDir); }), c.expected) << c.name;
  }
}

}  // namespace

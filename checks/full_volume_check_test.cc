// The compatibility check as the user interface runs it: `updater -p -l enu`
// in a simulated appliance, answered by the exit status and the reason file.
#include "checks/full_volume_check.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "checks/release_testutil.h"
#include "tests/appliance/fixture.h"
#include "tests/appliance/other_account.h"

namespace {

using appliance::kGiB;
using appliance::kMiB;
using release_test::InstallPackage;
using release_test::InstallSystem;
using release_test::Package;
using release_test::Release;

constexpr const char kUpdateDir[] = "/volume1/upd@te";
constexpr const char kStrings[] = "/volume1/upd@te/texts/enu/strings";
constexpr const char kReasonFile[] = "/tmp/customized_reason";
constexpr const char kPackageTool[] = "tarnpkg";  // the stand-in answering for the package tool
constexpr int kLookAtReason = 62;

// The package's texts for the interface language "enu".
const std::vector<std::pair<std::string, std::string>> kTexts = {
    {"not_enough_version", "Install %s first."},
    {"full_volume_desc", "Volume nearly full."},
    {"ldap_with_pwx_desc", "Stop the LDAP server."},
    {"not_supported_pkg_for_pwx", "Remove %s from the cluster."},
    {"block_new_osprey_dr_desc", "Disaster recovery is running."},
    {"incompatible_desc", "Incompatible:"},
    {"never_support_desc", "No longer supported:"},
    {"update_to_quill3", "Update Quillpad to 3."},
    {"update_to_quill3_and_replace_cloud", "Update Quillpad to 3 and replace Driftbay."},
};

std::string Item(const std::string& name) {
  return "<li style=\"list-style-position: inside;\">" + name + "</li>";
}

std::string ReasonFile(const std::string& canContinue, const std::string& reason) {
  return "can_continue=" + canContinue + "\nreason=" + reason + "\n";
}

using Setup = std::function<bool(appliance::Appliance&)>;

struct Case {
  const char* name;
  Setup setup;
  int exit_code;
  std::optional<std::string> reason_file;  // nullopt: no reason file
  uint64_t volume_free = kGiB;
};

// A running machine with no finding: a current system, the package and its
// texts.
bool PrepareMachine(appliance::Appliance& app) {
  return app.ok() && app.make_dirs("/initrd") && appliance::install_updater(app, kUpdateDir) &&
         app.set_tarninfo("os_name", "Osprey") &&
         InstallSystem(app, Release{7, 0, 41890, "7.0", "1"}) &&
         InstallPackage(app, kUpdateDir, Package{}) && app.write_keys(kStrings, kTexts) &&
         app.add_volume_row("/dev/vg1/volume_1", "/volume1");
}

bool RunningCluster(appliance::Appliance& app, bool active) {
  return app.write_file("/tmp/.ha.running", "") &&
         (!active || app.write_file("/tmp/ha_role_active", ""));
}

bool EnablePackage(appliance::Appliance& app, const std::string& id) {
  return app.write_file("/var/packages/" + id + "/enabled", "");
}

bool InstallQuill(appliance::Appliance& app, const std::string& version) {
  return app.write_keys("/var/packages/Quillpad/INFO", {{"version", version}});
}

bool WriteLunConf(appliance::Appliance& app, const std::string& content) {
  return app.write_file("/volume1/@iSCSI/LUN/iscsi_lun.conf", content);
}

constexpr const char kOneLun[] = "[lun1]\npath=/volume1/@iSCSI/LUN/lun1\n";

const Case kCases[] = {
    {"no finding", [](appliance::Appliance&) { return true; }, 0, ReasonFile("yes", "")},
    {"installed 6.0 build 7000",
     [](appliance::Appliance& app) {
       return InstallSystem(app, Release{6, 0, 7000, "6.0", "3"});
     },
     kLookAtReason, ReasonFile("no", "Install Osprey 6.0-7321 first.")},
    {"installed 5.2 build 5000",
     [](appliance::Appliance& app) {
       return InstallSystem(app, Release{5, 2, 5000, "5.2", "3"});
     },
     kLookAtReason, ReasonFile("no", "Install Osprey 5.2-5565 first.")},
    {"installed 4.3",
     [](appliance::Appliance& app) {
       return InstallSystem(app, Release{4, 3, 3800, "4.3", "3"});
     },
     kLookAtReason, ReasonFile("no", "Install Osprey 5.0 first.")},
    {"installed 6.2 build 7320",
     [](appliance::Appliance& app) {
       return InstallSystem(app, Release{6, 2, 7320, "6.2", "3"});
     },
     kLookAtReason, ReasonFile("no", "Install Osprey 6.0-7321 first.")},
    {"installed 6.2 build 7321",
     [](appliance::Appliance& app) {
       return InstallSystem(app, Release{6, 2, 7321, "6.2", "3"});
     },
     0, ReasonFile("yes", "")},
    {"text with printf conversions",
     [](appliance::Appliance& app) {
       return InstallSystem(app, Release{6, 0, 7000, "6.0", "3"}) &&
              app.set_key(kStrings, "not_enough_version", "%n%s%x 100%% %s");
     },
     kLookAtReason, ReasonFile("no", "%nOsprey 6.0-7321%x 100% %s")},
    {"old system and no version text",
     [](appliance::Appliance& app) {
       return InstallSystem(app, Release{6, 0, 7000, "6.0", "3"}) &&
              app.write_keys(kStrings, {{"full_volume_desc", "Volume nearly full."}});
     },
     0, ReasonFile("yes", "")},
    {"Vantlet and Vastmoor in a running cluster",
     [](appliance::Appliance& app) {
       return RunningCluster(app, true) &&
              app.answer(kPackageTool, {"version", "Vantlet"}, "1.0\n", 0) &&
              app.answer(kPackageTool, {"version", "Vastmoor"}, "2.0\n", 0);
     },
     kLookAtReason, ReasonFile("no", "Remove Vantlet, Vastmoor from the cluster.")},
    {"Vantlet installed without a cluster",
     [](appliance::Appliance& app) {
       return app.answer(kPackageTool, {"version", "Vantlet"}, "1.0\n", 0);
     },
     0, ReasonFile("yes", "")},
    {"passive node of a running cluster",
     [](appliance::Appliance& app) {
       return RunningCluster(app, false) && app.write_file(kReasonFile, "earlier\n") &&
              InstallSystem(app, Release{6, 0, 7000, "6.0", "3"});
     },
     0, "earlier\n"},
    {"LUN on a volume with 100 MiB free",
     [](appliance::Appliance& app) { return WriteLunConf(app, kOneLun); }, kLookAtReason,
     ReasonFile("no", "Volume nearly full.<br>[/volume1]"), 100 * kMiB},
    {"LUN on a volume with one page more free",
     [](appliance::Appliance& app) { return WriteLunConf(app, kOneLun); }, 0, ReasonFile("yes", ""),
     100 * kMiB + 4096},
    {"LUN configuration without a section",
     [](appliance::Appliance& app) { return WriteLunConf(app, "path=/nowhere\n"); }, 0,
     ReasonFile("yes", ""), 100 * kMiB},
    {"disaster recovery running",
     [](appliance::Appliance& app) { return app.write_file("/tmp/.systemdr.running", ""); },
     kLookAtReason, ReasonFile("no", "Disaster recovery is running.<br>")},
    {"disaster recovery running, check skipped",
     [](appliance::Appliance& app) {
       return app.write_file("/tmp/.systemdr.running", "") &&
              app.write_file("/tmp/.skip_dr_upgrade_check", "");
     },
     0, ReasonFile("yes", "")},
    {"disaster recovery running, skip marker of another account",
     [](appliance::Appliance& app) {
       return app.write_file("/tmp/.systemdr.running", "") &&
              appliance::run_as_other_account(app, "touch /tmp/.skip_dr_upgrade_check").exit_code ==
                  0;
     },
     kLookAtReason, ReasonFile("no", "Disaster recovery is running.<br>")},
    {"disaster recovery marker of another account",
     [](appliance::Appliance& app) {
       return appliance::run_as_other_account(app, "touch /tmp/.systemdr.running").exit_code == 0;
     },
     0, ReasonFile("yes", "")},
    {"another account's directory at the reason file",
     [](appliance::Appliance& app) {
       return appliance::run_as_other_account(app, "mkdir -p /tmp/customized_reason/sub")
                  .exit_code == 0;
     },
     0, ReasonFile("yes", "")},
    {"both package tables",
     [](appliance::Appliance& app) {
       return EnablePackage(app, "Oxbend") && EnablePackage(app, "Glintcase") &&
              EnablePackage(app, "ZephyrLog");
     },
     kLookAtReason,
     ReasonFile("yes", "Incompatible:" + Item("Glintcase") + Item("Oxbend") +
                           "<br>No longer supported:" + Item("Zephyr Log") + "<br>")},
    {"only never-supported packages",
     [](appliance::Appliance& app) {
       return EnablePackage(app, "MoatGuard") && EnablePackage(app, "KelpStow");
     },
     kLookAtReason,
     ReasonFile("yes", "No longer supported:" + Item("Kelp Stow") + Item("Moat Guard") + "<br>")},
    {"Quillpad 2.4.1", [](appliance::Appliance& app) { return InstallQuill(app, "2.4.1"); },
     kLookAtReason, ReasonFile("yes", "Update Quillpad to 3.<br>")},
    {"Quillpad 2.4.1 with Driftbay",
     [](appliance::Appliance& app) {
       return InstallQuill(app, "2.4.1") &&
              app.write_file("/var/packages/Driftbay/INFO", "version=\"1.0\"\n");
     },
     kLookAtReason, ReasonFile("yes", "Update Quillpad to 3 and replace Driftbay.<br>")},
    {"Quillpad 3.0", [](appliance::Appliance& app) { return InstallQuill(app, "3.0"); }, 0,
     ReasonFile("yes", "")},
    {"Quillpad 0.9", [](appliance::Appliance& app) { return InstallQuill(app, "0.9"); }, 0,
     ReasonFile("yes", "")},
    {"package needs more than the volume offers",
     [](appliance::Appliance& app) {
       Package big;
       big.packageextractsize = 2 * 1024 * 1024;
       return InstallPackage(app, kUpdateDir, big);
     },
     kLookAtReason, ReasonFile("yes", "Volume nearly full.<br>")},
    {"soft findings joined",
     [](appliance::Appliance& app) {
       Package big;
       big.packageextractsize = 2 * 1024 * 1024;
       return InstallPackage(app, kUpdateDir, big) && EnablePackage(app, "Bellvane") &&
              InstallQuill(app, "1.2");
     },
     kLookAtReason,
     ReasonFile("yes", "No longer supported:" + Item("Bellvane") +
                           "<br>Volume nearly full.<br>Update Quillpad to 3.<br>")},
    {"installed system unreadable",
     [](appliance::Appliance& app) {
       return app.write_file(kReasonFile, "earlier\n") &&
              InstallSystem(app, Release{7, 0, 41890, "7.0", "1"}, std::string(129, 'u'));
     },
     kLookAtReason, std::nullopt},
    {"package record unreadable",
     [](appliance::Appliance& app) {
       Package noUnique;
       noUnique.unique = std::string(129, 'u');
       return app.write_file(kReasonFile, "earlier\n") && InstallPackage(app, kUpdateDir, noUnique);
     },
     kLookAtReason, std::nullopt},
    {"old system, no version text, package record unreadable",
     [](appliance::Appliance& app) {
       Package noUnique;
       noUnique.unique = std::string(129, 'u');
       return InstallSystem(app, Release{6, 0, 7000, "6.0", "3"}) &&
              app.write_keys(kStrings, {{"full_volume_desc", "Volume nearly full."}}) &&
              InstallPackage(app, kUpdateDir, noUnique);
     },
     kLookAtReason, ReasonFile("no", "")},
    {"no text file",
     [](appliance::Appliance& app) {
       return app.write_file(kReasonFile, "earlier\n") && app.remove(kStrings);
     },
     kLookAtReason, std::nullopt},
};

TEST(FullVolumeCheck, AnswersInTheReasonFileAndTheExitStatus) {
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    appliance::Appliance app(appliance::ConfigWithoutFlash({{"/volume1", c.volume_free}}));
    ASSERT_TRUE(PrepareMachine(app)) << app.error();
    ASSERT_TRUE(c.setup(app)) << app.error();
    const appliance::RunResult result =
        app.run({std::string(kUpdateDir) + "/updater", "-p", "-l", "enu"});
    EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
    EXPECT_EQ(app.read_file(kReasonFile), c.reason_file);
    // The interface believes the answer: it is root's, written by nobody else.
    std::optional<struct stat> st = app.lstat(kReasonFile);
    if (c.reason_file.has_value() && st.has_value()) {
      EXPECT_EQ(st->st_uid, 0u);
      EXPECT_EQ(st->st_mode & 07022, 0u);
    }
  }
}

appliance::RunResult RunCheck(appliance::Appliance& app) {
  return app.run({std::string(kUpdateDir) + "/updater", "-p", "-l", "enu"});
}

constexpr const char kLdapService[] = "ldap-server";
const std::string kLdapEnabled =
    "{\"auto_start\":\"yes\",\"init_job_map\":{\"upstart\":[\"ldap-server\"]}}";
const std::string kLdapDisabled =
    "{\"auto_start\":\"no\",\"init_job_map\":{\"upstart\":[\"ldap-server\"]}}";
const std::string kLdapPaused =
    "{\"auto_start\":\"pause\",\"init_job_map\":{\"upstart\":[\"ldap-server\"]}}";

struct LdapCase {
  const char* name;
  bool cluster;  // a running cluster, this node active
  int installedBuild;
  std::optional<std::string> service;  // base description of ldap-server; none: absent
  std::optional<std::string> runtime;  // its run-time layer; none: absent
  bool vantlet;                        // a package not supported in a cluster is installed
  int exit_code;
  std::string reason_file;
};

const LdapCase kLdapCases[] = {
    {"enabled, build 15016", true, 15016, kLdapEnabled, std::nullopt, false, kLookAtReason,
     ReasonFile("no", "Stop the LDAP server.<br>")},
    {"paused, build 15016", true, 15016, kLdapPaused, std::nullopt, false, kLookAtReason,
     ReasonFile("no", "Stop the LDAP server.<br>")},
    {"enabled and paused at run time", true, 9000, kLdapEnabled, "{\"pause\":\"yes\"}", false,
     kLookAtReason, ReasonFile("no", "Stop the LDAP server.<br>")},
    {"disabled at run time", true, 15016, kLdapEnabled, "{\"auto_start\":\"no\"}", false, 0,
     ReasonFile("yes", "")},
    {"disabled", true, 15016, kLdapDisabled, std::nullopt, false, 0, ReasonFile("yes", "")},
    {"enabled, build 15017", true, 15017, kLdapEnabled, std::nullopt, false, 0,
     ReasonFile("yes", "")},
    {"no LDAP server service", true, 15016, std::nullopt, std::nullopt, false, 0,
     ReasonFile("yes", "")},
    {"enabled, cluster not running", false, 15016, kLdapEnabled, std::nullopt, false, 0,
     ReasonFile("yes", "")},
    {"enabled, before the cluster packages", true, 15016, kLdapEnabled, std::nullopt, true,
     kLookAtReason, ReasonFile("no", "Stop the LDAP server.<br>")},
    {"disabled, the cluster packages decide", true, 15016, kLdapDisabled, std::nullopt, true,
     kLookAtReason, ReasonFile("no", "Remove Vantlet from the cluster.")},
};

TEST(FullVolumeCheck, LdapServerInARunningCluster) {
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  for (const LdapCase& c : kLdapCases) {
    SCOPED_TRACE(c.name);
    appliance::Appliance app(appliance::ConfigWithoutFlash());
    ASSERT_TRUE(PrepareMachine(app)) << app.error();
    ASSERT_TRUE(InstallSystem(app, Release{7, 0, c.installedBuild, "7.0", "1"}));
    ASSERT_TRUE(!c.cluster || RunningCluster(app, true));
    ASSERT_TRUE(!c.service || app.write_service(0, kLdapService, *c.service));
    ASSERT_TRUE(!c.runtime || app.write_service(2, kLdapService, *c.runtime));
    ASSERT_TRUE(!c.vantlet || app.answer(kPackageTool, {"version", "Vantlet"}, "1.0\n", 0));
    const appliance::RunResult result = RunCheck(app);
    EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
    EXPECT_EQ(app.read_file(kReasonFile), std::optional<std::string>(c.reason_file));
    const bool ldapRefused = c.reason_file.find("LDAP") != std::string::npos;
    EXPECT_EQ(app.logged("Failed to check ldap server enable state."), ldapRefused);
    if (ldapRefused) {
      EXPECT_TRUE(app.calls(kPackageTool).empty()) << "the run ends before the package check";
    }
  }
}

struct IscsiCase {
  const char* name;
  std::vector<appliance::VolumeConfig> volumes;  // besides /volume1, which holds the package
  std::vector<std::vector<std::string>> rows;    // volume table rows besides /volume1
  std::vector<std::pair<std::string, std::string>> files;
  bool storageNode;  // the node serves GlusterFS bricks
  int exit_code;
  std::string reason_file;
};

const IscsiCase kIscsiCases[] = {
    {"LUN configuration of the target folder",
     {{"/volume2", 100 * kMiB}},
     {{"/dev/vg2", "/volume2", "loc-internal"}},
     {{"/volume2/@iSCSITrg/iscsi_lun.conf", kOneLun}},
     false,
     kLookAtReason,
     ReasonFile("no", "Volume nearly full.<br>[/volume2]")},
    {"target folder without a section, LUN folder with one",
     {{"/volume2", 100 * kMiB}},
     {{"/dev/vg2", "/volume2", "loc-internal"}},
     {{"/volume2/@iSCSITrg/iscsi_lun.conf", "path=/nowhere\n"},
      {"/volume2/@iSCSI/LUN/iscsi_lun.conf", kOneLun}},
     false,
     kLookAtReason,
     ReasonFile("no", "Volume nearly full.<br>[/volume2]")},
    {"expansion-unit volume",
     {{"/volume2", 64 * kMiB}},
     {{"/dev/vg2", "/volume2", "loc-eunit"}},
     {{"/volume2/@iSCSI/LUN/iscsi_lun.conf", kOneLun}},
     false,
     kLookAtReason,
     ReasonFile("no", "Volume nearly full.<br>[/volume2]")},
    {"USB volume is not examined",
     {{"/volumeUSB1", 64 * kMiB}},
     {{"/dev/sdq1", "/volumeUSB1", "loc-usb"}},
     {{"/volumeUSB1/@iSCSI/LUN/iscsi_lun.conf", kOneLun}},
     false,
     0,
     ReasonFile("yes", "")},
    {"volume missing from the volume table is not examined",
     {{"/volume2", 64 * kMiB}},
     {},
     {{"/volume2/@iSCSI/LUN/iscsi_lun.conf", kOneLun}},
     false,
     0,
     ReasonFile("yes", "")},
    {"GlusterFS brick volume is not examined",
     {{"/volume2", 64 * kMiB}},
     {{"/dev/vg2", "/volume2", "loc-internal"}},
     {{"/volume2/@iSCSI/LUN/iscsi_lun.conf", kOneLun}, {"/volume2/@brick/id", "1"}},
     true,
     0,
     ReasonFile("yes", "")},
    {"the first full volume by number is named",
     {{"/volume3", 64 * kMiB}, {"/volume2", 64 * kMiB}},
     {{"/dev/vg3", "/volume3", "loc-internal"}, {"/dev/vg2", "/volume2", "loc-internal"}},
     {{"/volume3/@iSCSI/LUN/iscsi_lun.conf", kOneLun},
      {"/volume2/@iSCSI/LUN/iscsi_lun.conf", kOneLun}},
     false,
     kLookAtReason,
     ReasonFile("no", "Volume nearly full.<br>[/volume2]")},
};

TEST(FullVolumeCheck, IscsiLunsOnNearlyFullVolumes) {
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  for (const IscsiCase& c : kIscsiCases) {
    SCOPED_TRACE(c.name);
    std::vector<appliance::VolumeConfig> volumes = {{"/volume1", kGiB}};
    volumes.insert(volumes.end(), c.volumes.begin(), c.volumes.end());
    appliance::Appliance app(appliance::ConfigWithoutFlash(volumes));
    ASSERT_TRUE(PrepareMachine(app)) << app.error();
    for (const std::vector<std::string>& row : c.rows) {
      ASSERT_TRUE(app.add_volume_row(row[0], row[1], row[2]));
    }
    for (const auto& [path, content] : c.files) {
      ASSERT_TRUE(app.write_file(path, content));
    }
    if (c.storageNode) {
      ASSERT_TRUE(app.write_file("/etc/tarninfo.conf", "join_osprey_cms=\"yes\"\n"));
      ASSERT_TRUE(app.write_keys("/var/packages/Fernholt/etc/tarngluster.conf",
                                 {{"gluster_id", "g1"}, {"role", "1"}}));
    }
    const appliance::RunResult result = RunCheck(app);
    EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
    EXPECT_EQ(app.read_file(kReasonFile), std::optional<std::string>(c.reason_file));
    EXPECT_EQ(app.logged("Failed to pass free volume space hard check for iSCSI LUN updater."),
              c.exit_code != 0);
  }
}

struct SpaceCase {
  const char* name;
  std::vector<appliance::VolumeConfig> volumes;
  int exit_code;
  std::string reason_file;
  const char* findLine;  // the walk's "Find" log text, or null for none
};

const SpaceCase kSpaceCases[] = {
    {"exactly need KiB free",
     {{"/volume1", 512 * kMiB}},
     kLookAtReason,
     ReasonFile("yes", "Volume nearly full.<br>"),
     "[CheckPackageSizeFullVolume] Find [1] internal volume, external volume count= [0]"},
    {"one page more than need",
     {{"/volume1", 512 * kMiB + 4096}},
     0,
     ReasonFile("yes", ""),
     "[CheckPackageSizeFullVolume] Find [1] internal volume, external volume count= [0]"},
    {"only USB volumes", {{"/volumeUSB1", 4 * kMiB}}, 0, ReasonFile("yes", ""), nullptr},
    {"internal volume mounted read-only",
     {{"/volume1", 4 * kMiB, true}},
     0,
     ReasonFile("yes", ""),
     nullptr},
    {"a roomy USB volume does not count",
     {{"/volumeUSB1", 2 * kGiB}, {"/volume1", 4 * kMiB}},
     kLookAtReason,
     ReasonFile("yes", "Volume nearly full.<br>"),
     "[CheckPackageSizeFullVolume] Find [2] internal volume, external volume count= [1]"},
    {"the second internal volume has room",
     {{"/volumeUSB1", 4 * kMiB}, {"/volume1", 4 * kMiB}, {"/volume2", kGiB}},
     0,
     ReasonFile("yes", ""),
     "[CheckPackageSizeFullVolume] Find [3] internal volume, external volume count= [1]"},
};

// Soft part S2 walks the data volumes as the space check of a normal run does.
TEST(FullVolumeCheck, FreeSpaceForThePackagePayload) {
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  for (const SpaceCase& c : kSpaceCases) {
    SCOPED_TRACE(c.name);
    appliance::Appliance app(appliance::ConfigWithoutFlash(c.volumes));
    ASSERT_TRUE(PrepareMachine(app)) << app.error();
    Package package;
    package.packageextractsize = 262144;  // twice that is 512 MiB
    ASSERT_TRUE(InstallPackage(app, kUpdateDir, package));
    const appliance::RunResult result = RunCheck(app);
    EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
    EXPECT_EQ(app.read_file(kReasonFile), std::optional<std::string>(c.reason_file));
    if (c.findLine != nullptr) {
      EXPECT_TRUE(app.logged(c.findLine));
    } else {
      EXPECT_FALSE(app.logged("] Find ["));
    }
    EXPECT_TRUE(app.logged(c.exit_code == 0 ? "CheckPackageSizeFullVolume, err=0"
                                            : "CheckPackageSizeFullVolume, err=-1"));
  }
}

TEST(FullVolumeCheck, PackageToolIsAskedOnlyInARunningCluster) {
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  for (const bool cluster : {false, true}) {
    SCOPED_TRACE(cluster ? "running cluster" : "no cluster");
    appliance::Appliance app(appliance::ConfigWithoutFlash());
    ASSERT_TRUE(PrepareMachine(app)) << app.error();
    ASSERT_TRUE(!cluster || RunningCluster(app, true));
    const appliance::RunResult result =
        app.run({std::string(kUpdateDir) + "/updater", "-p", "-l", "enu"});
    EXPECT_EQ(result.exit_code, 0);
    std::vector<std::vector<std::string>> expected;
    if (cluster) {
      for (const char* id : {"Vantlet", "Afterlight", "Postmere-Server", "Vastmoor"}) {
        expected.push_back({"/usr/tarn/bin/tarnpkg", "version", id});
      }
    }
    EXPECT_EQ(app.calls(kPackageTool), expected);
  }
}

TEST(FullVolumeCheck, LanguageChoosesTheTextFile) {
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  appliance::Appliance app(appliance::ConfigWithoutFlash());
  ASSERT_TRUE(PrepareMachine(app)) << app.error();
  ASSERT_TRUE(InstallSystem(app, Release{6, 0, 7000, "6.0", "3"}));
  ASSERT_TRUE(app.write_keys("/volume1/upd@te/texts/ger/strings",
                             {{"not_enough_version", "Zuerst %s installieren."}}));
  const appliance::RunResult result =
      app.run({std::string(kUpdateDir) + "/updater", "-p", "-l", "ger"});
  EXPECT_EQ(result.exit_code, kLookAtReason);
  EXPECT_EQ(app.read_file(kReasonFile), ReasonFile("no", "Zuerst Osprey 6.0-7321 installieren."));
}

TEST(FillPackageText, TakesOneValueAndNeverReadsMore) {
  struct FillCase {
    const char* text;
    size_t size;
    const char* expected;
  } cases[] = {
      {"Install %s first.", 64, "Install v first."},
      {"%n%s%x", 64, "%nv%x"},
      {"100%% of %s, not %s", 64, "100% of v, not %s"},
      {"no placeholder", 64, "no placeholder"},
      {"ends in %", 64, "ends in %"},
      {"Install %s first.", 8, "Install"},
      {"", 64, ""},
  };
  for (const FillCase& c : cases) {
    char out[64];
    const size_t length = FillPackageText(c.text, "v", out, c.size);
    EXPECT_STREQ(out, c.expected) << c.text;
    EXPECT_EQ(length, std::string(c.expected).size()) << c.text;
  }
}

}  // namespace

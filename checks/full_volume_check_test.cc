// The compatibility check as the user interface runs it: `updater -p -l enu`
// in a simulated appliance, answered by the exit status and the reason file.
#include "checks/full_volume_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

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

// kUpdateDir holds the installed updater and its package; kStrings is that package's text file for
// "enu".
constexpr const char kUpdateDir[] = "/volume1/upd@te";
constexpr const char kStrings[] = "/volume1/upd@te/texts/enu/strings";
constexpr const char kReasonFile[] = "/tmp/customized_reason";
constexpr const char kPackageTool[] = "tarnpkg";  // the stand-in answering for the package tool
// The look-at-reason exit value the header promises.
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

// Mirrors the list item markup of list_present, so expected reasons can be built from display
// names.
std::string Item(const std::string& name) {
  return "<li style=\"list-style-position: inside;\">" + name + "</li>";
}

// The exact bytes expected in the reason file: the can_continue line, then the reason line, each
// ending in a newline.
std::string ReasonFile(const std::string& canContinue, const std::string& reason) {
  return "can_continue=" + canContinue + "\nreason=" + reason + "\n";
}

using Setup = std::function<bool(appliance::Appliance&)>;

// One scenario of the main test. setup runs after PrepareMachine, and volume_free sets the free
// space of /volume1, 1 GiB unless given.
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
  // The baseline machine leads to "can_continue=yes" with an empty reason. Build 41890 passes the
  // release check, and the volume row puts /volume1 in the volume table.
  return app.ok() && app.make_dirs("/initrd") && appliance::install_updater(app, kUpdateDir) &&
         app.set_tarninfo("os_name", "Osprey") &&
         InstallSystem(app, Release{7, 0, 41890, "7.0", "1"}) &&
         InstallPackage(app, kUpdateDir, Package{}) && app.write_keys(kStrings, kTexts) &&
         app.add_volume_row("/dev/vg1/volume_1", "/volume1");
}

bool RunningCluster(appliance::Appliance& app, bool active) {
  // The marker files of a running cluster; without the active-role file the node is passive.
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

// Each case runs on a fresh appliance, so no state carries from one case to the next.
const Case kCases[] = {
    {.name = "no finding",
     .setup = [](appliance::Appliance&) { return true; },
     .exit_code = 0,
     .reason_file = ReasonFile("yes", "")},
    {.name = "installed 6.0 build 7000",
     .setup =
         [](appliance::Appliance& app) {
           // The release named in the reason comes from RequiredRelease for the installed version
           // and build.
           return InstallSystem(app, Release{6, 0, 7000, "6.0", "3"});
         },
     .exit_code = kLookAtReason,
     .reason_file = ReasonFile("no", "Install Osprey 6.0-7321 first.")},
    {.name = "installed 5.2 build 5000",
     .setup =
         [](appliance::Appliance& app) {
           return InstallSystem(app, Release{5, 2, 5000, "5.2", "3"});
         },
     .exit_code = kLookAtReason,
     .reason_file = ReasonFile("no", "Install Osprey 5.2-5565 first.")},
    {.name = "installed 4.3",
     .setup =
         [](appliance::Appliance& app) {
           // For 4.3 the release check names "5.0" with no build.
           return InstallSystem(app, Release{4, 3, 3800, "4.3", "3"});
         },
     .exit_code = kLookAtReason,
     .reason_file = ReasonFile("no", "Install Osprey 5.0 first.")},
    {.name = "installed 6.2 build 7320",
     .setup =
         [](appliance::Appliance& app) {
           // Builds 7320 and 7321 sit on either side of the release check's boundary.
           return InstallSystem(app, Release{6, 2, 7320, "6.2", "3"});
         },
     .exit_code = kLookAtReason,
     .reason_file = ReasonFile("no", "Install Osprey 6.0-7321 first.")},
    {.name = "installed 6.2 build 7321",
     .setup =
         [](appliance::Appliance& app) {
           // Build 7321 passes the release check, and with no other finding the answer is "yes"
           // with an empty reason.
           return InstallSystem(app, Release{6, 2, 7321, "6.2", "3"});
         },
     .exit_code = 0,
     .reason_file = ReasonFile("yes", "")},
    {.name = "text with printf conversions",
     .setup =
         [](appliance::Appliance& app) {
           // The text is handled by FillPackageText, not used as a printf format. %n and %x stay,
           // %% becomes %, and only the first %s takes the release.
           return InstallSystem(app, Release{6, 0, 7000, "6.0", "3"}) &&
                  app.set_key(kStrings, "not_enough_version", "%n%s%x 100%% %s");
         },
     .exit_code = kLookAtReason,
     .reason_file = ReasonFile("no", "%nOsprey 6.0-7321%x 100% %s")},
    {.name = "old system and no version text",
     .setup =
         [](appliance::Appliance& app) {
           // Without not_enough_version the release check goes on, and soft_checks rewrites
           // can_continue to yes.
           return InstallSystem(app, Release{6, 0, 7000, "6.0", "3"}) &&
                  app.write_keys(kStrings, {{"full_volume_desc", "Volume nearly full."}});
         },
     .exit_code = 0,
     .reason_file = ReasonFile("yes", "")},
    {.name = "Vantlet and Vastmoor in a running cluster",
     .setup =
         [](appliance::Appliance& app) {
           // Afterlight and Postmere-Server get no answer and do not count, leaving "Vantlet,
           // Vastmoor".
           return RunningCluster(app, true) &&
                  app.answer(kPackageTool, {"version", "Vantlet"}, "1.0\n", 0) &&
                  app.answer(kPackageTool, {"version", "Vastmoor"}, "2.0\n", 0);
         },
     .exit_code = kLookAtReason,
     .reason_file = ReasonFile("no", "Remove Vantlet, Vastmoor from the cluster.")},
    {.name = "Vantlet installed without a cluster",
     .setup =
         [](appliance::Appliance& app) {
           // Outside a running cluster the package tool is never asked, so an installed Vantlet
           // changes nothing.
           return app.answer(kPackageTool, {"version", "Vantlet"}, "1.0\n", 0);
         },
     .exit_code = 0,
     .reason_file = ReasonFile("yes", "")},
    {.name = "passive node of a running cluster",
     .setup =
         [](appliance::Appliance& app) {
           // The passive node returns before removing anything, so "earlier" survives even with a
           // system the release check would refuse.
           return RunningCluster(app, false) && app.write_file(kReasonFile, "earlier\n") &&
                  InstallSystem(app, Release{6, 0, 7000, "6.0", "3"});
         },
     .exit_code = 0,
     .reason_file = "earlier\n"},
    {.name = "LUN on a volume with 100 MiB free",
     .setup = [](appliance::Appliance& app) { return WriteLunConf(app, kOneLun); },
     .exit_code = kLookAtReason,
     .reason_file = ReasonFile("no", "Volume nearly full.<br>[/volume1]"),
     .volume_free = 100 * kMiB},
    {.name = "LUN on a volume with one page more free",
     .setup = [](appliance::Appliance& app) { return WriteLunConf(app, kOneLun); },
     .exit_code = 0,
     .reason_file = ReasonFile("yes", ""),
     .volume_free = 100 * kMiB + 4096},
    {.name = "LUN configuration without a section",
     .setup = [](appliance::Appliance& app) { return WriteLunConf(app, "path=/nowhere\n"); },
     .exit_code = 0,
     .reason_file = ReasonFile("yes", ""),
     .volume_free = 100 * kMiB},
    {.name = "disaster recovery running",
     .setup =
         [](appliance::Appliance& app) { return app.write_file("/tmp/.systemdr.running", ""); },
     .exit_code = kLookAtReason,
     .reason_file = ReasonFile("no", "Disaster recovery is running.<br>")},
    {.name = "disaster recovery running, check skipped",
     .setup =
         [](appliance::Appliance& app) {
           // A skip marker made by the run's own account lets the run go on.
           return app.write_file("/tmp/.systemdr.running", "") &&
                  app.write_file("/tmp/.skip_dr_upgrade_check", "");
         },
     .exit_code = 0,
     .reason_file = ReasonFile("yes", "")},
    {.name = "disaster recovery running, skip marker of another account",
     .setup =
         [](appliance::Appliance& app) {
           // A skip marker made by another account is not honoured.
           return app.write_file("/tmp/.systemdr.running", "") &&
                  appliance::run_as_other_account(app, "touch /tmp/.skip_dr_upgrade_check")
                          .exit_code == 0;
         },
     .exit_code = kLookAtReason,
     .reason_file = ReasonFile("no", "Disaster recovery is running.<br>")},
    {.name = "disaster recovery marker of another account",
     .setup =
         [](appliance::Appliance& app) {
           // The test expects a running marker made by another account to leave the run going on.
           return appliance::run_as_other_account(app, "touch /tmp/.systemdr.running").exit_code ==
                  0;
         },
     .exit_code = 0,
     .reason_file = ReasonFile("yes", "")},
    {.name = "another account's directory at the reason file",
     .setup =
         [](appliance::Appliance& app) {
           // Even with another account's directory tree at the reason path, the run must end with
           // a reason file the ownership checks below accept.
           return appliance::run_as_other_account(app, "mkdir -p /tmp/customized_reason/sub")
                      .exit_code == 0;
         },
     .exit_code = 0,
     .reason_file = ReasonFile("yes", "")},
    {.name = "both package tables",
     .setup =
         [](appliance::Appliance& app) {
           // Enabled as Oxbend, Glintcase, ZephyrLog, but listed in table order with display
           // names.
           return EnablePackage(app, "Oxbend") && EnablePackage(app, "Glintcase") &&
                  EnablePackage(app, "ZephyrLog");
         },
     .exit_code = kLookAtReason,
     .reason_file =
         ReasonFile("yes", "Incompatible:" + Item("Glintcase") + Item("Oxbend") +
                               "<br>No longer supported:" + Item("Zephyr Log") + "<br>")},
    {.name = "only never-supported packages",
     .setup =
         [](appliance::Appliance& app) {
           // MoatGuard is enabled before KelpStow, yet Kelp Stow is listed first.
           return EnablePackage(app, "MoatGuard") && EnablePackage(app, "KelpStow");
         },
     .exit_code = kLookAtReason,
     .reason_file = ReasonFile(
         "yes", "No longer supported:" + Item("Kelp Stow") + Item("Moat Guard") + "<br>")},
    {.name = "Quillpad 2.4.1",
     .setup = [](appliance::Appliance& app) { return InstallQuill(app, "2.4.1"); },
     .exit_code = kLookAtReason,
     .reason_file = ReasonFile("yes", "Update Quillpad to 3.<br>")},
    {.name = "Quillpad 2.4.1 with Driftbay",
     .setup =
         [](appliance::Appliance& app) {
           // Any regular Driftbay INFO file switches the suite text.
           return InstallQuill(app, "2.4.1") &&
                  app.write_file("/var/packages/Driftbay/INFO", "version=\"1.0\"\n");
         },
     .exit_code = kLookAtReason,
     .reason_file = ReasonFile("yes", "Update Quillpad to 3 and replace Driftbay.<br>")},
    {.name = "Quillpad 3.0",
     .setup = [](appliance::Appliance& app) { return InstallQuill(app, "3.0"); },
     .exit_code = 0,
     .reason_file = ReasonFile("yes", "")},
    {.name = "Quillpad 0.9",
     .setup = [](appliance::Appliance& app) { return InstallQuill(app, "0.9"); },
     .exit_code = 0,
     .reason_file = ReasonFile("yes", "")},
    {.name = "package needs more than the volume offers",
     .setup =
         [](appliance::Appliance& app) {
           // Twice 2097152 KiB is 4 GiB, more than the 1 GiB free on /volume1.
           Package big;
           big.packageextractsize = 2 * 1024 * 1024;
           return InstallPackage(app, kUpdateDir, big);
         },
     .exit_code = kLookAtReason,
     .reason_file = ReasonFile("yes", "Volume nearly full.<br>")},
    {.name = "soft findings joined",
     .setup =
         [](appliance::Appliance& app) {
           Package big;
           big.packageextractsize = 2 * 1024 * 1024;
           // All three soft parts fire, and are expected in the order packages, space, suite.
           // Quillpad major 1 is within the moved range.
           return InstallPackage(app, kUpdateDir, big) && EnablePackage(app, "Bellvane") &&
                  InstallQuill(app, "1.2");
         },
     .exit_code = kLookAtReason,
     .reason_file = ReasonFile("yes", "No longer supported:" + Item("Bellvane") +
                                          "<br>Volume nearly full.<br>Update Quillpad to 3.<br>")},
    {.name = "installed system unreadable",
     .setup =
         [](appliance::Appliance& app) {
           // The earlier file is removed, and an unreadable system record ends the run with no
           // reason file.
           return app.write_file(kReasonFile, "earlier\n") &&
                  InstallSystem(app, Release{7, 0, 41890, "7.0", "1"}, std::string(129, 'u'));
         },
     .exit_code = kLookAtReason,
     .reason_file = std::nullopt},
    {.name = "package record unreadable",
     .setup =
         [](appliance::Appliance& app) {
           Package noUnique;
           noUnique.unique = std::string(129, 'u');
           // The package lists are built, but GetPatchInfo fails before anything is written, so
           // the earlier file stays removed.
           return app.write_file(kReasonFile, "earlier\n") &&
                  InstallPackage(app, kUpdateDir, noUnique);
         },
     .exit_code = kLookAtReason,
     .reason_file = std::nullopt},
    {.name = "old system, no version text, package record unreadable",
     .setup =
         [](appliance::Appliance& app) {
           Package noUnique;
           noUnique.unique = std::string(129, 'u');
           // The release check writes can_continue=no with an empty reason and goes on;
           // soft_checks then ends unjudged, so that file remains.
           return InstallSystem(app, Release{6, 0, 7000, "6.0", "3"}) &&
                  app.write_keys(kStrings, {{"full_volume_desc", "Volume nearly full."}}) &&
                  InstallPackage(app, kUpdateDir, noUnique);
         },
     .exit_code = kLookAtReason,
     .reason_file = ReasonFile("no", "")},
    {.name = "no text file",
     .setup =
         [](appliance::Appliance& app) {
           // The reason file is removed before the missing text file is found, so none remains.
           return app.write_file(kReasonFile, "earlier\n") && app.remove(kStrings);
         },
     .exit_code = kLookAtReason,
     .reason_file = std::nullopt},
};

// Each run uses `updater -p -l enu` and is judged three ways: the exit status, the reason file,
// and the last "updater: " line on standard error.
TEST(FullVolumeCheck, AnswersInTheReasonFileAndTheExitStatus) {
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Only /volume1 exists here, with the case's free space.
    appliance::Appliance app(appliance::ConfigWithoutFlash({{"/volume1", c.volume_free}}));
    ASSERT_TRUE(PrepareMachine(app)) << app.error();
    ASSERT_TRUE(c.setup(app)) << app.error();
    const appliance::RunResult result =
        app.run({std::string(kUpdateDir) + "/updater", "-p", "-l", "enu"});
    EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
    EXPECT_EQ(app.read_file(kReasonFile), c.reason_file);
    // The line on standard error sends the reader to the reason file only
    // when this run wrote it.
    const size_t said = result.err.rfind("updater: ");
    if (c.exit_code == kLookAtReason) {
      ASSERT_NE(said, std::string::npos) << result.err;
      const std::string line = result.err.substr(said);
      // Every non-zero answer leaves a terminal line ending in the exit value.
      EXPECT_TRUE(line.ends_with(" (exit 62)\n")) << line;
      if (!c.reason_file.has_value()) {
        // When no reason file was written, the line must not send the reader to it.
        EXPECT_EQ(line.find("/tmp/customized_reason"), std::string::npos) << line;
      }
      // Conversely, a line that points at the file implies the file exists.
      if (line.find("text is in /tmp/customized_reason") != std::string::npos) {
        EXPECT_TRUE(c.reason_file.has_value()) << line;
      }
    } else {
      // A zero answer leaves no "updater: " line at all.
      EXPECT_EQ(said, std::string::npos) << result.err;
    }
    // The interface believes the answer: it is root's, written by nobody else.
    std::optional<struct stat> st = app.lstat(kReasonFile);
    if (c.reason_file.has_value() && st.has_value()) {
      EXPECT_EQ(st->st_uid, 0u);
      // The mask 07022 covers setuid, setgid, sticky, group write and other write; all must be
      // clear.
      EXPECT_EQ(st->st_mode & 07022, 0u);
    }
  }
}

// The same command line as the main test, shared by the later tests.
appliance::RunResult RunCheck(appliance::Appliance& app) {
  return app.run({std::string(kUpdateDir) + "/updater", "-p", "-l", "enu"});
}

constexpr const char kLdapService[] = "ldap-server";
// Service descriptions for the base layer, differing only in auto_start: "yes", "no" and "pause".
const std::string kLdapEnabled =
    "{\"auto_start\":\"yes\",\"init_job_map\":{\"upstart\":[\"ldap-server\"]}}";
const std::string kLdapDisabled =
    "{\"auto_start\":\"no\",\"init_job_map\":{\"upstart\":[\"ldap-server\"]}}";
const std::string kLdapPaused =
    "{\"auto_start\":\"pause\",\"init_job_map\":{\"upstart\":[\"ldap-server\"]}}";

// Each case installs release 7.0 with installedBuild on the prepared machine before the run.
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

// Build 15016 is the last refused and 15017 passes. The run-time layer can disable the service,
// while a run-time pause still counts as enabled.
const LdapCase kLdapCases[] = {
    {.name = "enabled, build 15016",
     .cluster = true,
     .installedBuild = 15016,
     .service = kLdapEnabled,
     .runtime = std::nullopt,
     .vantlet = false,
     .exit_code = kLookAtReason,
     .reason_file = ReasonFile("no", "Stop the LDAP server.<br>")},
    {.name = "paused, build 15016",
     .cluster = true,
     .installedBuild = 15016,
     .service = kLdapPaused,
     .runtime = std::nullopt,
     .vantlet = false,
     .exit_code = kLookAtReason,
     .reason_file = ReasonFile("no", "Stop the LDAP server.<br>")},
    {.name = "enabled and paused at run time",
     .cluster = true,
     .installedBuild = 9000,
     .service = kLdapEnabled,
     .runtime = "{\"pause\":\"yes\"}",
     .vantlet = false,
     .exit_code = kLookAtReason,
     .reason_file = ReasonFile("no", "Stop the LDAP server.<br>")},
    {.name = "disabled at run time",
     .cluster = true,
     .installedBuild = 15016,
     .service = kLdapEnabled,
     .runtime = "{\"auto_start\":\"no\"}",
     .vantlet = false,
     .exit_code = 0,
     .reason_file = ReasonFile("yes", "")},
    {.name = "disabled",
     .cluster = true,
     .installedBuild = 15016,
     .service = kLdapDisabled,
     .runtime = std::nullopt,
     .vantlet = false,
     .exit_code = 0,
     .reason_file = ReasonFile("yes", "")},
    {.name = "enabled, build 15017",
     .cluster = true,
     .installedBuild = 15017,
     .service = kLdapEnabled,
     .runtime = std::nullopt,
     .vantlet = false,
     .exit_code = 0,
     .reason_file = ReasonFile("yes", "")},
    {.name = "no LDAP server service",
     .cluster = true,
     .installedBuild = 15016,
     .service = std::nullopt,
     .runtime = std::nullopt,
     .vantlet = false,
     .exit_code = 0,
     .reason_file = ReasonFile("yes", "")},
    {.name = "enabled, cluster not running",
     .cluster = false,
     .installedBuild = 15016,
     .service = kLdapEnabled,
     .runtime = std::nullopt,
     .vantlet = false,
     .exit_code = 0,
     .reason_file = ReasonFile("yes", "")},
    {.name = "enabled, before the cluster packages",
     .cluster = true,
     .installedBuild = 15016,
     .service = kLdapEnabled,
     .runtime = std::nullopt,
     .vantlet = true,
     .exit_code = kLookAtReason,
     .reason_file = ReasonFile("no", "Stop the LDAP server.<br>")},
    {.name = "disabled, the cluster packages decide",
     .cluster = true,
     .installedBuild = 15016,
     .service = kLdapDisabled,
     .runtime = std::nullopt,
     .vantlet = true,
     .exit_code = kLookAtReason,
     .reason_file = ReasonFile("no", "Remove Vantlet from the cluster.")},
};

TEST(FullVolumeCheck, LdapServerInARunningCluster) {
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  for (const LdapCase& c : kLdapCases) {
    SCOPED_TRACE(c.name);
    appliance::Appliance app(appliance::ConfigWithoutFlash());
    ASSERT_TRUE(PrepareMachine(app)) << app.error();
    ASSERT_TRUE(InstallSystem(app, Release{7, 0, c.installedBuild, "7.0", "1"}));
    // The cluster case always makes this node active, so the cluster checks run.
    ASSERT_TRUE(!c.cluster || RunningCluster(app, true));
    // Layer 0 holds the base description, and layer 2 the run-time overlay.
    ASSERT_TRUE(!c.service || app.write_service(0, kLdapService, *c.service));
    ASSERT_TRUE(!c.runtime || app.write_service(2, kLdapService, *c.runtime));
    ASSERT_TRUE(!c.vantlet || app.answer(kPackageTool, {"version", "Vantlet"}, "1.0\n", 0));
    const appliance::RunResult result = RunCheck(app);
    EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
    EXPECT_EQ(app.read_file(kReasonFile), std::optional<std::string>(c.reason_file));
    // The LDAP refusal is recognised by its reason text, and only then must the closing log line
    // appear.
    const bool ldapRefused = c.reason_file.find("LDAP") != std::string::npos;
    EXPECT_EQ(app.logged("Failed to check ldap server enable state."), ldapRefused);
    if (ldapRefused) {
      // LDAP is checked before the cluster packages, so a refusal leaves the package tool unasked.
      EXPECT_TRUE(app.calls(kPackageTool).empty()) << "the run ends before the package check";
    }
  }
}

// Each case adds volumes beside /volume1, registers them in the volume table, writes root's files,
// and may plant files as another account.
struct IscsiCase {
  const char* name;
  std::vector<appliance::VolumeConfig> volumes;  // besides /volume1, which holds the package
  std::vector<std::vector<std::string>> rows;    // volume table rows besides /volume1
  std::vector<std::pair<std::string, std::string>> files = {};
  bool storageNode;  // the node serves GlusterFS bricks
  int exit_code;
  std::string reason_file;
  // Run as another account once the volume's top is open to every account
  // (mode 1777), after the files above.
  std::string plant = {};
};

// The first three cases put untrusted or oversized files at the LUN paths and expect the run to go
// on; the rest expect a refusal naming a volume, or no examination.
const IscsiCase kIscsiCases[] = {
    {.name = "a section planted by another account counts as no configuration",
     .volumes = {{"/volume2", 100 * kMiB}},
     .rows = {{"/dev/vg2", "/volume2", "loc-internal"}},
     .storageNode = false,
     .exit_code = 0,
     .reason_file = ReasonFile("yes", ""),
     .plant =
         "mkdir -p /volume2/@iSCSITrg && printf '[lun]\\n' > /volume2/@iSCSITrg/iscsi_lun.conf"},
    {.name = "a link to a root-only file with a section is not followed",
     .volumes = {{"/volume2", 100 * kMiB}},
     .rows = {{"/dev/vg2", "/volume2", "loc-internal"}},
     .files = {{"/etc/lun.secret", kOneLun}},
     .storageNode = false,
     .exit_code = 0,
     .reason_file = ReasonFile("yes", ""),
     .plant = "mkdir -p /volume2/@iSCSI/LUN && ln -s /etc/lun.secret "
              "/volume2/@iSCSI/LUN/iscsi_lun.conf"},
    {.name = "root's configuration past its size bound counts as absent",
     .volumes = {{"/volume2", 100 * kMiB}},
     .rows = {{"/dev/vg2", "/volume2", "loc-internal"}},
     .files = {{"/volume2/@iSCSI/LUN/iscsi_lun.conf", kOneLun + std::string(2 * kMiB, 'x')}},
     .storageNode = false,
     .exit_code = 0,
     .reason_file = ReasonFile("yes", "")},
    {.name = "LUN configuration of the target folder",
     .volumes = {{"/volume2", 100 * kMiB}},
     .rows = {{"/dev/vg2", "/volume2", "loc-internal"}},
     .files = {{"/volume2/@iSCSITrg/iscsi_lun.conf", kOneLun}},
     .storageNode = false,
     .exit_code = kLookAtReason,
     .reason_file = ReasonFile("no", "Volume nearly full.<br>[/volume2]")},
    {.name = "target folder without a section, LUN folder with one",
     .volumes = {{"/volume2", 100 * kMiB}},
     .rows = {{"/dev/vg2", "/volume2", "loc-internal"}},
     .files = {{"/volume2/@iSCSITrg/iscsi_lun.conf", "path=/nowhere\n"},
               {"/volume2/@iSCSI/LUN/iscsi_lun.conf", kOneLun}},
     .storageNode = false,
     .exit_code = kLookAtReason,
     .reason_file = ReasonFile("no", "Volume nearly full.<br>[/volume2]")},
    {.name = "expansion-unit volume",
     .volumes = {{"/volume2", 64 * kMiB}},
     .rows = {{"/dev/vg2", "/volume2", "loc-eunit"}},
     .files = {{"/volume2/@iSCSI/LUN/iscsi_lun.conf", kOneLun}},
     .storageNode = false,
     .exit_code = kLookAtReason,
     .reason_file = ReasonFile("no", "Volume nearly full.<br>[/volume2]")},
    {.name = "USB volume is not examined",
     .volumes = {{"/volumeUSB1", 64 * kMiB}},
     .rows = {{"/dev/sdq1", "/volumeUSB1", "loc-usb"}},
     .files = {{"/volumeUSB1/@iSCSI/LUN/iscsi_lun.conf", kOneLun}},
     .storageNode = false,
     .exit_code = 0,
     .reason_file = ReasonFile("yes", "")},
    {.name = "volume missing from the volume table is not examined",
     .volumes = {{"/volume2", 64 * kMiB}},
     .rows = {},
     .files = {{"/volume2/@iSCSI/LUN/iscsi_lun.conf", kOneLun}},
     .storageNode = false,
     .exit_code = 0,
     .reason_file = ReasonFile("yes", "")},
    {.name = "GlusterFS brick volume is not examined",
     .volumes = {{"/volume2", 64 * kMiB}},
     .rows = {{"/dev/vg2", "/volume2", "loc-internal"}},
     .files = {{"/volume2/@iSCSI/LUN/iscsi_lun.conf", kOneLun}, {"/volume2/@brick/id", "1"}},
     .storageNode = true,
     .exit_code = 0,
     .reason_file = ReasonFile("yes", "")},
    {.name = "the first full volume by number is named",
     .volumes = {{"/volume3", 64 * kMiB}, {"/volume2", 64 * kMiB}},
     .rows = {{"/dev/vg3", "/volume3", "loc-internal"}, {"/dev/vg2", "/volume2", "loc-internal"}},
     .files = {{"/volume3/@iSCSI/LUN/iscsi_lun.conf", kOneLun},
               {"/volume2/@iSCSI/LUN/iscsi_lun.conf", kOneLun}},
     .storageNode = false,
     .exit_code = kLookAtReason,
     .reason_file = ReasonFile("no", "Volume nearly full.<br>[/volume2]")},
};

TEST(FullVolumeCheck, IscsiLunsOnNearlyFullVolumes) {
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  for (const IscsiCase& c : kIscsiCases) {
    SCOPED_TRACE(c.name);
    std::vector<appliance::VolumeConfig> volumes = {{"/volume1", kGiB}};
    // /volume1 always comes first with 1 GiB, leaving the package's own volume clear of the iSCSI
    // check.
    volumes.insert(volumes.end(), c.volumes.begin(), c.volumes.end());
    appliance::Appliance app(appliance::ConfigWithoutFlash(volumes));
    ASSERT_TRUE(PrepareMachine(app)) << app.error();
    for (const std::vector<std::string>& row : c.rows) {
      ASSERT_TRUE(app.add_volume_row(row[0], row[1], row[2]));
    }
    for (const auto& [path, content] : c.files) {
      ASSERT_TRUE(app.write_file(path, content));
    }
    if (!c.plant.empty()) {
      for (const appliance::VolumeConfig& volume : c.volumes) {
        const std::string top = volume.mountpoint;
        // Run inside the appliance as root: each added volume top becomes open to every account,
        // sticky, so the other account can create files there.
        ASSERT_EQ(app.run_function([top] { return chmod(top.c_str(), 01777); }), 0);
      }
      appliance::RunResult planted = appliance::run_as_other_account(app, c.plant);
      // The planting must succeed, or the case would test nothing.
      ASSERT_EQ(planted.exit_code, 0) << planted.err;
    }
    if (c.storageNode) {
      // These two files make the node a GlusterFS storage node, whose brick volume the tests see
      // left unexamined.
      ASSERT_TRUE(app.write_file("/etc/tarninfo.conf", "join_osprey_cms=\"yes\"\n"));
      ASSERT_TRUE(app.write_keys("/var/packages/Fernholt/etc/tarngluster.conf",
                                 {{"gluster_id", "g1"}, {"role", "1"}}));
    }
    const appliance::RunResult result = RunCheck(app);
    EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
    EXPECT_EQ(app.read_file(kReasonFile), std::optional<std::string>(c.reason_file));
    // The closing log line appears exactly when the iSCSI check refused.
    EXPECT_EQ(app.logged("Failed to pass free volume space hard check for iSCSI LUN updater."),
              c.exit_code != 0);
  }
}

// Cases for the free-space part. findLine is the volume count logged by the space walk, or null
// when no "Find" line may appear.
struct SpaceCase {
  const char* name;
  std::vector<appliance::VolumeConfig> volumes;
  int exit_code;
  std::string reason_file;
  const char* findLine;  // the walk's "Find" log text, or null for none
};

// Exactly the needed 512 MiB is refused, and one page more passes. USB volumes and read-only
// internal volumes neither count nor refuse.
const SpaceCase kSpaceCases[] = {
    {.name = "exactly need KiB free",
     .volumes = {{"/volume1", 512 * kMiB}},
     .exit_code = kLookAtReason,
     .reason_file = ReasonFile("yes", "Volume nearly full.<br>"),
     .findLine =
         "[CheckPackageSizeFullVolume] Find [1] internal volume, external volume count= [0]"},
    {.name = "one page more than need",
     .volumes = {{"/volume1", 512 * kMiB + 4096}},
     .exit_code = 0,
     .reason_file = ReasonFile("yes", ""),
     .findLine =
         "[CheckPackageSizeFullVolume] Find [1] internal volume, external volume count= [0]"},
    {.name = "only USB volumes",
     .volumes = {{"/volumeUSB1", 4 * kMiB}},
     .exit_code = 0,
     .reason_file = ReasonFile("yes", ""),
     .findLine = nullptr},
    {.name = "internal volume mounted read-only",
     .volumes = {{"/volume1", 4 * kMiB, true}},
     .exit_code = 0,
     .reason_file = ReasonFile("yes", ""),
     .findLine = nullptr},
    {.name = "a roomy USB volume does not count",
     .volumes = {{"/volumeUSB1", 2 * kGiB}, {"/volume1", 4 * kMiB}},
     .exit_code = kLookAtReason,
     .reason_file = ReasonFile("yes", "Volume nearly full.<br>"),
     .findLine =
         "[CheckPackageSizeFullVolume] Find [2] internal volume, external volume count= [1]"},
    {.name = "the second internal volume has room",
     .volumes = {{"/volumeUSB1", 4 * kMiB}, {"/volume1", 4 * kMiB}, {"/volume2", kGiB}},
     .exit_code = 0,
     .reason_file = ReasonFile("yes", ""),
     .findLine =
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
      // Without a writable internal volume no "Find" line is logged, and the run still passes.
      EXPECT_FALSE(app.logged("] Find ["));
    }
    // The space check logs its outcome under kFunction: err=0 when there is room, err=-1 when
    // there is not.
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
      // Expected in kClusterConflicts order, each with the tool's full path and "version".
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
  // Only the "ger" text file holds the version text, so the reason must come from it.
  ASSERT_TRUE(app.write_keys("/volume1/upd@te/texts/ger/strings",
                             {{"not_enough_version", "Zuerst %s installieren."}}));
  const appliance::RunResult result =
      app.run({std::string(kUpdateDir) + "/updater", "-p", "-l", "ger"});
  EXPECT_EQ(result.exit_code, kLookAtReason);
  EXPECT_EQ(app.read_file(kReasonFile), ReasonFile("no", "Zuerst Osprey 6.0-7321 installieren."));
}

// One value is taken at most: a second "%s", "%n" and "%x" stay literal. Size 8 cuts to 7
// characters, and an empty text gives length 0.
TEST(FillPackageText, TakesOneValueAndNeverReadsMore) {
  struct FillCase {
    const char* text;
    size_t size;
    const char* expected;
  } cases[] = {
      {.text = "Install %s first.", .size = 64, .expected = "Install v first."},
      {.text = "%n%s%x", .size = 64, .expected = "%nv%x"},
      {.text = "100%% of %s, not %s", .size = 64, .expected = "100% of v, not %s"},
      {.text = "no placeholder", .size = 64, .expected = "no placeholder"},
      {.text = "ends in %", .size = 64, .expected = "ends in %"},
      {.text = "Install %s first.", .size = 8, .expected = "Install"},
      {.text = "", .size = 64, .expected = ""},
  };
  for (const FillCase& c : cases) {
    // Each case's size is at most 64, so writes stay within out.
    char out[64];
    const size_t length = FillPackageText(c.text, "v", out, c.size);
    EXPECT_STREQ(out, c.expected) << c.text;
    EXPECT_EQ(length, std::string(c.expected).size()) << c.text;
  }
}

}  // namespace

// The check command through the real updpkg in the simulated appliance: the
// updater's checks of a package against a system below a root, with
// nothing written.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "updpkg/updpkg_testutil.h"

namespace {

using updpkg_test::kPackageDir;
using Keys = std::vector<std::pair<std::string, std::string>>;

// The --root every case passes. The installed version record and the model are written below it,
// at etc.defaults/VERSION and etc.defaults/tarninfo.conf, which are the paths the check's messages
// name.
constexpr char kRoot[] = "/volume1/installed";

// Keys of an installed VERSION record, with buildphase fixed at 2 and productversion joined from
// the other two: Installed("7320", "6", "1") gives majorversion 6, minorversion 1, buildnumber
// 7320 and productversion 6.1.
Keys Installed(const std::string& build, const std::string& major = "6",
               const std::string& minor = "2") {
  return {{"majorversion", major},
          {"minorversion", minor},
          {"buildphase", "2"},
          {"buildnumber", build},
          {"productversion", major + "." + minor}};
}

TEST(UpdpkgCheck, ChecksWithTheUpdatersCodesAndWritesNothing) {
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  // status is the expected exit status. The cases pair 0 with "passed", 1 with "refused" and 3
  // with "not judged"; 3 is for an unusable installed record, after which the upgrade path is not
  // run.
  struct Case {
    const char* what;
    Keys installed;
    std::string installed_model;
    std::vector<std::string> extra;
    int status;
    std::vector<std::string> lines;  // expected in the output
  };
  // The package from CheckablePackage is 6.2-7393 for tarn_test_model, as the first case's lines
  // show. An installed 7321 is older and passes; 6.1-7320 needs an intermediate release (result
  // 20); 7393 is not newer (result 10) unless --network-install allows the reinstall; another
  // model is refused with result 12.
  const Case cases[] = {
      {.what = "newer build for the same model",
       .installed = Installed("7321"),
       .installed_model = "tarn_test_model",
       .extra = {},
       .status = 0,
       .lines = {"package version record: result 0: 6.2-7393 for tarn_test_model",
                 "installed version record: result 0: 6.2-7321 on tarn_test_model",
                 "upgrade path: result 0: Upgrade from version 6.2.7321 to version 6.2.7393",
                 "model: result 0: same model", "passed"}},
      {.what = "intermediate release needed",
       .installed = Installed("7320", "6", "1"),
       .installed_model = "tarn_test_model",
       .extra = {},
       .status = 1,
       .lines = {"upgrade path: result 20: Please upgrade to Osprey 6.0-7321 first.", "refused"}},
      {.what = "same build",
       .installed = Installed("7393"),
       .installed_model = "tarn_test_model",
       .extra = {},
       .status = 1,
       .lines = {"upgrade path: result 10: build 7393 is not newer than the installed 7393"}},
      {.what = "same build in the installation environment",
       .installed = Installed("7393"),
       .installed_model = "tarn_test_model",
       .extra = {"--network-install"},
       .status = 0,
       .lines = {"passed"}},
      {.what = "other model",
       .installed = Installed("7321"),
       .installed_model = "other_model",
       .extra = {},
       .status = 1,
       .lines = {"model: result 12: package for [tarn_test_model], installed [other_model]"}},
      {.what = "installed record without build number",
       .installed = {{"majorversion", "6"}, {"minorversion", "2"}, {"buildphase", "2"}},
       .installed_model = "tarn_test_model",
       .extra = {},
       .status = 3,
       .lines =
           {"installed version record: result 6: unusable: /volume1/installed/etc.defaults/VERSION "
            "has no buildnumber",
            "upgrade path: not run", "not judged"}},
  };
  for (const Case& c : cases) {
    appliance::Appliance app;
    ASSERT_TRUE(app.ok()) << app.error();
    appliance::UpdatePackage package = updpkg_test::CheckablePackage();
    ASSERT_TRUE(app.write_update_package(package));
    ASSERT_TRUE(updpkg_test::InstallTool(app));
    ASSERT_TRUE(app.write_keys(std::string(kRoot) + "/etc.defaults/VERSION", c.installed));
    ASSERT_TRUE(app.write_keys(std::string(kRoot) + "/etc.defaults/tarninfo.conf",
                               {{"unique", c.installed_model}}));
    // Taken before the run, so the comparison afterwards shows the check appended nothing to the
    // update log.
    const std::vector<std::string> log_before = app.update_log();
    std::vector<std::string> arguments = {"check", kPackageDir, "--root", kRoot};
    // Extra options such as --network-install come after --root ROOT, and the passing reinstall
    // case shows they are accepted there.
    arguments.insert(arguments.end(), c.extra.begin(), c.extra.end());
    appliance::RunResult result = updpkg_test::Run(app, arguments);
    EXPECT_EQ(result.exit_code, c.status) << c.what << "\n" << result.out << result.err;
    for (const std::string& line : c.lines) {
      // A substring search: each expected line only has to appear somewhere in the output, in any
      // order and among other lines, so a case names just the checks it is about.
      EXPECT_NE(result.out.find(line), std::string::npos) << c.what << ": " << line << " in\n"
                                                          << result.out;
    }
    EXPECT_FALSE(app.exists("/tmp/update.message")) << c.what;
    EXPECT_EQ(app.update_log(), log_before) << c.what;
  }
}

// The JSON report lists all seven checks even when one fails. With the package record unusable
// (code 9), the installed record still gives code 0 and the upgrade path is reported with run
// false. The exit status is 1 (refused), where an unusable installed record gives 3.
TEST(UpdpkgCheck, JsonListsEveryCheck) {
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  appliance::Appliance app;
  ASSERT_TRUE(app.ok()) << app.error();
  appliance::UpdatePackage package = updpkg_test::CheckablePackage();
  package.version.erase(package.version.begin());  // no unique: code 9
  ASSERT_TRUE(app.write_update_package(package));
  ASSERT_TRUE(updpkg_test::InstallTool(app));
  ASSERT_TRUE(app.write_keys(std::string(kRoot) + "/etc.defaults/VERSION", Installed("7321")));
  ASSERT_TRUE(app.write_keys(std::string(kRoot) + "/etc.defaults/tarninfo.conf",
                             {{"unique", "tarn_test_model"}}));
  appliance::RunResult result =
      updpkg_test::Run(app, {"--json", "check", kPackageDir, "--root", kRoot});
  EXPECT_EQ(result.exit_code, 1) << result.err;
  JsonPtr object = updpkg_test::Parse(result.out);
  json_object* checks = updpkg_test::Member(object.get(), "checks");
  ASSERT_NE(checks, nullptr) << result.out;
  // Seven entries, one per check the header lists; indices 0 to 2 are the package record, the
  // installed record and the upgrade path.
  ASSERT_EQ(json_object_array_length(checks), 7u);
  EXPECT_EQ(updpkg_test::Number(json_object_array_get_idx(checks, 0), "code"), 9);
  EXPECT_EQ(updpkg_test::Number(json_object_array_get_idx(checks, 1), "code"), 0);
  EXPECT_FALSE(
      json_object_get_boolean(updpkg_test::Member(json_object_array_get_idx(checks, 2), "run")));
}

// What the updater would refuse of the package itself, on any machine.
TEST(UpdpkgCheck, WhatTheBootFileStepsAndTheCompatibilityCheckWouldRefuse) {
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  // change edits the package before it is written, and line is the one output line expected; the
  // exit status is derived from line below.
  struct Case {
    const char* what;
    std::function<void(appliance::UpdatePackage&)> change;
    std::string line;
  };
  // Starting from a package that passes, each case removes or alters one thing: rd.gz's checksum
  // line (result 16, reported for rd.bin), the vendor blob's line (19), or the English strings
  // file or the %s in its not_enough_version text (both 62).
  const Case cases[] = {
      {"a package every model takes", [](appliance::UpdatePackage&) {},
       "compatibility texts: result 0: every key for enu"},
      {"no line for the ramdisk the boot partition keeps",
       [](appliance::UpdatePackage& package) { std::erase(package.checksummed, "rd.gz"); },
       "eMMC boot files: result 16: no line of checksum.tarn names rd.gz (for rd.bin)"},
      {"no line for the vendor blob",
       [](appliance::UpdatePackage& package) { std::erase(package.checksummed, "vendor"); },
       "boot images: result 19: vendor: no line of checksum.tarn lists it"},
      {"no texts",
       [](appliance::UpdatePackage& package) {
         // Drops the file from the package itself, not just from the checksummed list, so the
         // check finds no texts/enu/strings to read.
         std::erase_if(package.files,
                       [](const auto& file) { return file.first == "texts/enu/strings"; });
       },
       "compatibility texts: result 62: no texts/enu/strings: the check cannot judge the package"},
      {"a text without its placeholder",
       [](appliance::UpdatePackage& package) {
         // Replaces the first %s of the English strings with "it". This relies on the file holding
         // a %s: if it did not, find would return npos and replace would throw std::out_of_range.
         for (auto& [name, content] : package.files) {
           if (name == "texts/enu/strings") content.replace(content.find("%s"), 2, "it");
         }
       },
       "compatibility texts: result 62: texts/enu/strings: not_enough_version: no %s for the "
       "release it needs"},
  };
  for (const Case& c : cases) {
    appliance::Appliance app;
    ASSERT_TRUE(app.ok()) << app.error();
    appliance::UpdatePackage package = updpkg_test::CheckablePackage();
    c.change(package);
    ASSERT_TRUE(app.write_update_package(package));
    ASSERT_TRUE(updpkg_test::InstallTool(app));
    ASSERT_TRUE(app.write_keys(std::string(kRoot) + "/etc.defaults/VERSION", Installed("7321")));
    ASSERT_TRUE(app.write_keys(std::string(kRoot) + "/etc.defaults/tarninfo.conf",
                               {{"unique", "tarn_test_model"}}));
    appliance::RunResult result = updpkg_test::Run(app, {"check", kPackageDir, "--root", kRoot});
    // Only the first case's line says "result 0", so it alone expects exit 0; every other case
    // expects 1, refused.
    const bool passes = c.line.find("result 0") != std::string::npos;
    EXPECT_EQ(result.exit_code, passes ? 0 : 1) << c.what << "\n" << result.out << result.err;
    EXPECT_NE(result.out.find(c.line), std::string::npos) << c.what << "\n" << result.out;
  }
}

// A missing, non-directory or unusable path gives 3, with the path in the message. A check without
// --root, or with --root lacking a value, gives 2.
TEST(UpdpkgCheck, MissingDirectoriesAreBadInput) {
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  appliance::Appliance app;
  ASSERT_TRUE(app.ok()) << app.error();
  ASSERT_TRUE(updpkg_test::InstallTool(app));
  ASSERT_TRUE(app.make_dirs(kPackageDir));
  // The package directory exists and holds only a VERSION, so the cases naming it get past the
  // package-directory test and fail on the root instead.
  ASSERT_TRUE(app.write_file(std::string(kPackageDir) + "/VERSION", "unique=\"x\"\n"));
  // An existing but empty root passes the directory test and then fails on tarninfo.conf, reported
  // with the errno text as unusable.
  ASSERT_TRUE(app.make_dirs("/volume1/empty"));
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {.arguments = {"check", "/volume1/missing", "--root", "/"},
       .status = 3,
       .message = "not a package directory: /volume1/missing"},
      {.arguments = {"check", kPackageDir, "--root", "/volume1/missing"},
       .status = 3,
       .message = "not a root directory: /volume1/missing"},
      {.arguments = {"check", std::string(kPackageDir) + "/VERSION", "--root", "/"},
       .status = 3,
       .message = "not a package directory: /volume1/upd@te/VERSION: Not a directory"},
      {.arguments = {"check", kPackageDir, "--root", "/volume1/empty"},
       .status = 3,
       .message = "unusable: /volume1/empty/etc.defaults/tarninfo.conf: No such file or directory"},
      {.arguments = {"check", kPackageDir}, .status = 2, .message = "check needs --root ROOT"},
      {.arguments = {"check", kPackageDir, "--root"},
       .status = 2,
       .message = "--root needs a value"},
  };
  for (const Case& c : cases) {
    appliance::RunResult result = updpkg_test::Run(app, c.arguments);
    EXPECT_EQ(result.exit_code, c.status) << result.err;
    // Both streams are searched, joined, since the cases do not fix which one carries the message.
    EXPECT_NE((result.err + result.out).find(c.message), std::string::npos)
        << result.out << result.err;
  }
}

}  // namespace

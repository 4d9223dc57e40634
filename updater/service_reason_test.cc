#include "updater/service_reason.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "libtarn/servicecfg/servicecfg_testutil.h"

namespace {

using namespace servicecfg_test;

std::string BasePath(const std::string& name) {
  return "/usr/tarn/etc/tarnservice.d/" + name + ".cfg";
}

std::string RuntimePath(const std::string& name) {
  return "/run/tarnservice/service/" + name + ".cfg";
}

void PutService(const std::string& name, bool package) {
  Put(BasePath(name), R"({"auto_start": "yes", "init_job_map": {"upstart": [")" + name + "\"]}" +
                          (package ? R"(, "is_package": "yes")" : "") + "}");
}

TEST(ResetServiceReason, RemovesTheUpgradeReasonOfPackageServicesOnly) {
  const std::string keep_custom = R"({"custom":["disk-full"]})";
  const std::string upgrade_only = R"({"custom":["osprey-upgrade"]})";
  const std::string broken = R"({"auto_start": "yes", "is_package": "yes"})";
  SERVICECFG_RUN(outcome, [&](Report& report) {
    // A package whose reason sits among others in the run-time layer.
    PutService("pkg-a", true);
    Put(RuntimePath("pkg-a"),
        R"({"pause": "yes", "custom": ["osprey-upgrade", "disk-full", "osprey-upgrade"]})");
    // A package held only by the upgrade.
    PutService("pkg-b", true);
    Put(RuntimePath("pkg-b"), upgrade_only);
    // A package without the reason, and one without a run-time file.
    PutService("pkg-c", true);
    Put(RuntimePath("pkg-c"), keep_custom);
    PutService("pkg-d", true);
    // A system service keeps the reason.
    PutService("sys", false);
    Put(RuntimePath("sys"), upgrade_only);
    // A package whose base file is invalid is no service at all.
    Put(BasePath("broken"), broken);
    Put(RuntimePath("broken"), upgrade_only);

    UPDTResetServiceReason();

    for (const char* name : {"pkg-a", "pkg-b", "pkg-d"}) {
      report[name] = FileJson(RuntimePath(name));
    }
    for (const char* name : {"pkg-c", "sys", "broken"}) {
      report[name] = private_root::ReadFile(RuntimePath(name));
    }
    report["error folder"] = private_root::ReadFile("/usr/tarn/etc/tarnservice.d/error/broken.cfg");
  });
  EXPECT_EQ(outcome.report["pkg-a"], R"({"pause":"yes","custom":["disk-full"]})");
  EXPECT_EQ(outcome.report["pkg-b"], "{}");
  EXPECT_EQ(outcome.report["pkg-c"], keep_custom);
  EXPECT_EQ(outcome.report["pkg-d"], "(none)");
  EXPECT_EQ(outcome.report["sys"], upgrade_only);
  EXPECT_EQ(outcome.report["broken"], upgrade_only);
  EXPECT_EQ(outcome.report["error folder"], broken);
  EXPECT_EQ(outcome.report["log"].find("service_reason:"), std::string::npos)
      << outcome.report["log"];
}

TEST(ResetServiceReason, LogsAServiceItCannotResetAndGoesOn) {
  SERVICECFG_RUN(outcome, [](Report& report) {
    // The reason of pkg-a comes from its base file, and a directory stands
    // where its run-time file would be written.
    Put(BasePath("pkg-a"), R"({"auto_start": "yes", "init_job_map": {"upstart": ["pkg-a"]},
                               "is_package": "yes", "custom": ["osprey-upgrade", "x"]})");
    std::filesystem::create_directories(RuntimePath("pkg-a"));
    PutService("pkg-b", true);
    Put(RuntimePath("pkg-b"), R"({"custom": ["osprey-upgrade", "y"]})");

    UPDTResetServiceReason();

    report["pkg-b"] = FileJson(RuntimePath("pkg-b"));
  });
  EXPECT_TRUE(LogMatches(outcome.report["log"],
                         "Failed to reset pkg-a [0x2800 servicecfg_root_object_write:"));
  EXPECT_EQ(outcome.report["pkg-b"], R"({"custom":["y"]})");
}

TEST(ResetServiceReason, ReportsWhatItCannotRead) {
  SERVICECFG_RUN(outcome, [](Report&) { UPDTResetServiceReason(); });
  EXPECT_TRUE(LogMatches(outcome.report["log"], "Failed to enum service [0x"));
}

}  // namespace

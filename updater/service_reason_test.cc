#include "updater/service_reason.h"

#include <gtest/gtest.h>

#include <string>

#include "libtarn/servicecfg/servicecfg_common.h"
#include "libtarn/servicecfg/servicecfg_test_root.h"

namespace {

std::string base(const std::string& name, bool package) {
  return R"({"auto_start": "yes", "init_job_map": {"upstart": [")" + name + "\"]}" +
         (package ? R"(, "is_package": "yes")" : "") + "}";
}

std::string base_path(const std::string& name) {
  return "/usr/tarn/etc/tarnservice.d/" + name + ".cfg";
}

std::string runtime_path(const std::string& name) {
  return "/run/tarnservice/service/" + name + ".cfg";
}

// The run-time file's members as compact JSON, or "(none)".
std::string runtime_json(const ServiceRoot& root, const std::string& name) {
  if (!root.exists(runtime_path(name))) {
    return "(none)";
  }
  JsonPtr object(json_tokener_parse(root.read(runtime_path(name)).c_str()));
  return object ? json_object_to_json_string_ext(object.get(), JSON_C_TO_STRING_PLAIN)
                : "(unparsable)";
}

TEST(ResetServiceReason, RemovesTheUpgradeReasonOfPackageServicesOnly) {
  ServiceRoot root;
  // Package whose reason sits among others in the run-time layer.
  root.write(base_path("pkg-a"), base("pkg-a", true));
  root.write(runtime_path("pkg-a"),
             R"({"pause": "yes", "custom": ["osprey-upgrade", "disk-full", "osprey-upgrade"]})");
  // Package held only by the upgrade.
  root.write(base_path("pkg-b"), base("pkg-b", true));
  root.write(runtime_path("pkg-b"), R"({"custom": ["osprey-upgrade"]})");
  // Package without the reason: its file is not rewritten.
  const std::string untouched = R"({"custom":["disk-full"]})";
  root.write(base_path("pkg-c"), base("pkg-c", true));
  root.write(runtime_path("pkg-c"), untouched);
  // Package without a run-time file.
  root.write(base_path("pkg-d"), base("pkg-d", true));
  // A system service keeps the reason.
  const std::string system_service = R"({"custom":["osprey-upgrade"]})";
  root.write(base_path("sys"), base("sys", false));
  root.write(runtime_path("sys"), system_service);
  // A package whose base file is invalid is not a service at all.
  const std::string broken = R"({"auto_start": "yes", "is_package": "yes"})";
  root.write(base_path("broken"), broken);
  root.write(runtime_path("broken"), system_service);

  EXPECT_EQ(root.run([] {
    UPDTResetServiceReason();
    return std::string("done");
  }),
            "done");

  EXPECT_EQ(runtime_json(root, "pkg-a"), R"({"pause":"yes","custom":["disk-full"]})");
  EXPECT_EQ(runtime_json(root, "pkg-b"), "{}");
  EXPECT_EQ(root.read(runtime_path("pkg-c")), untouched);
  EXPECT_FALSE(root.exists(runtime_path("pkg-d")));
  EXPECT_EQ(root.read(runtime_path("sys")), system_service);
  EXPECT_EQ(root.read(runtime_path("broken")), system_service);
  EXPECT_EQ(root.read("/usr/tarn/etc/tarnservice.d/error/broken.cfg"), broken);
  EXPECT_EQ(root.log().find("Failed to"), std::string::npos) << root.log();
}

TEST(ResetServiceReason, LogsAServiceItCannotResetAndGoesOn) {
  ServiceRoot root;
  // The reason of pkg-a comes from its base file, and a directory stands
  // where its run-time file would be written.
  root.write(base_path("pkg-a"),
             R"({"auto_start": "yes", "init_job_map": {"upstart": ["pkg-a"]},
                 "is_package": "yes", "custom": ["osprey-upgrade", "x"]})");
  std::filesystem::create_directories(root.host(runtime_path("pkg-a")));
  root.write(base_path("pkg-b"), base("pkg-b", true));
  root.write(runtime_path("pkg-b"), R"({"custom": ["osprey-upgrade", "y"]})");

  EXPECT_EQ(root.run([] {
    UPDTResetServiceReason();
    return std::string("done");
  }),
            "done");

  EXPECT_NE(root.log().find("Failed to reset pkg-a [0x2800 servicecfg_root_object_write:"),
            std::string::npos)
      << root.log();
  EXPECT_EQ(runtime_json(root, "pkg-b"), R"({"custom":["y"]})");
}

TEST(ResetServiceReason, NoServiceFolderIsLogged) {
  ServiceRoot root;
  std::filesystem::remove_all(root.host("/usr/tarn/etc/tarnservice.d"));
  EXPECT_EQ(root.run([] {
    UPDTResetServiceReason();
    return std::string("done");
  }),
            "done");
  EXPECT_NE(root.log().find("Failed to enum service [0x"), std::string::npos) << root.log();
}

}  // namespace

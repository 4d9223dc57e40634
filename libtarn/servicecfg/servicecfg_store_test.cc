#include "libtarn/servicecfg/servicecfg_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "libtarn/error/error.h"
#include "libtarn/servicecfg/servicecfg_common.h"
#include "libtarn/servicecfg/servicecfg_test_root.h"

namespace {

constexpr const char kBase[] = "/usr/tarn/etc/tarnservice.d/svc.cfg";
constexpr const char kOverride[] = "/usr/tarn/etc/tarnservice.override/svc.cfg";
constexpr const char kRuntime[] = "/run/tarnservice/service/svc.cfg";
constexpr const char kMinimal[] = R"({"auto_start": "yes", "init_job_map": {"upstart": ["svc"]}})";

// The object as compact JSON text, or "(none)".
std::string json_text(json_object* object) {
  if (object == nullptr) {
    return "(none)";
  }
  JsonPtr owner(object);
  return json_object_to_json_string_ext(object, JSON_C_TO_STRING_PLAIN);
}

std::string error_text() {
  char text[64];
  std::snprintf(text, sizeof text, "0x%04X %s", error_code_get(), error_file_get());
  return text;
}

TEST(ServicecfgPath, FormatsEachLayerAndRejectsBadArguments) {
  struct Case {
    int layer;
    const char* service;
    int size;
    int result;
    const char* path;
  };
  static const Case cases[] = {
      {0, "svc", 4095, 0, "/usr/tarn/etc/tarnservice.d/svc.cfg"},
      {1, "svc", 4095, 0, "/usr/tarn/etc/tarnservice.override/svc.cfg"},
      {2, "svc", 4095, 0, "/run/tarnservice/service/svc.cfg"},
      {2, "svc", 10, 0, "/run/tarn"},
      {3, "svc", 4095, -1, ""},
      {-1, "svc", 4095, -1, ""},
      {0, nullptr, 4095, -1, ""},
      {0, "svc", 0, -1, ""},
  };
  ServiceRoot root;
  for (const Case& c : cases) {
    std::string got = root.run([&] {
      char buffer[4095] = "";
      int result = servicecfg_config_path_get(c.layer, c.service, buffer, c.size);
      return std::to_string(result) + " " + buffer +
             (result != 0 ? " " + error_text() : std::string());
    });
    std::string want = std::to_string(c.result) + " " + c.path +
                       (c.result != 0 ? " 0x0D00 servicecfg_config_path_get" : "");
    EXPECT_EQ(got, want) << "layer " << c.layer << " size " << c.size;
  }
  EXPECT_NE(root.log().find("Invaild Argument (layer < 0 || layer >= kLayerCount)=[1]"),
            std::string::npos)
      << root.log();
}

TEST(ServicecfgLayer, ReadsEachLayerAndHandlesBrokenFiles) {
  struct Case {
    const char* name;
    const char* base;      // null: no base file
    const char* runtime;   // null: no run-time file
    int layer;
    const char* result;
    bool runtime_kept;
    const char* log;
  };
  static const Case cases[] = {
      {"valid base", kMinimal, nullptr, 0,
       R"({"auto_start":"yes","init_job_map":{"upstart":["svc"]}})", false, ""},
      {"missing base", nullptr, nullptr, 0, "(none)", false,
       "service config for service [svc] is not exist"},
      {"base failing the schema", R"({"auto_start": "yes"})", nullptr, 0, "(none)", false,
       "Failed to validate service file [/usr/tarn/etc/tarnservice.d/svc.cfg]"},
      {"base not parsing", "{", nullptr, 0, "(none)", false, "Failed to validate service file"},
      {"base holding an array", "[1]", nullptr, 0, "(none)", false,
       "Incorrect object format on service [svc]"},
      {"missing run-time file", kMinimal, nullptr, 2, "{}", false, ""},
      {"run-time object", kMinimal, R"({"custom": ["a"]})", 2, R"({"custom":["a"]})", true, ""},
      {"run-time not parsing", kMinimal, "{\"custom\": [", 2, "{}", true, ""},
      {"run-time array", kMinimal, "[\"custom\"]", 2, "(none)", false,
       "Incorrect object format on service [svc] type [2] config, remove file "
       "[/run/tarnservice/service/svc.cfg]"},
  };
  for (const Case& c : cases) {
    ServiceRoot root;
    if (c.base != nullptr) {
      root.write(kBase, c.base);
    }
    if (c.runtime != nullptr) {
      root.write(kRuntime, c.runtime);
    }
    std::string got =
        root.run([&] { return json_text(servicecfg_root_object_get_by_layer("svc", c.layer)); });
    EXPECT_EQ(got, c.result) << c.name;
    EXPECT_EQ(root.exists(kRuntime), c.runtime_kept) << c.name;
    EXPECT_NE(root.log().find(c.log), std::string::npos) << c.name << "\n" << root.log();
  }
}

TEST(ServicecfgMerge, UpperLayersReplaceTopLevelMembersWhole) {
  ServiceRoot root;
  root.write(kBase, R"({"auto_start": "yes", "init_job_map": {"upstart": ["svc"], "sysv": ["s"]},
                        "display_name": "Base", "custom": ["base"]})");
  root.write(kOverride, R"({"auto_start": "no", "init_job_map": {"upstart": ["other"]},
                            "extra": 1})");
  root.write(kRuntime, R"({"auto_start": "pause", "custom": ["run"]})");
  std::string got = root.run([] { return json_text(servicecfg_root_object_get("svc")); });
  EXPECT_EQ(got,
            R"({"display_name":"Base","init_job_map":{"upstart":["other"]},"extra":1,)"
            R"("auto_start":"pause","custom":["run"]})");
}

TEST(ServicecfgMerge, NoBaseGivesNothingEvenWithUpperLayers) {
  ServiceRoot root;
  root.write(kOverride, kMinimal);
  root.write(kRuntime, kMinimal);
  EXPECT_EQ(root.run([] { return json_text(servicecfg_root_object_get("svc")); }), "(none)");
}

TEST(ServicecfgWrite, CreatesDirectoriesAndReplacesTheFile) {
  ServiceRoot root;
  std::string got = root.run([] {
    JsonPtr object(json_tokener_parse(R"({"custom": ["a", "b"], "n": 1})"));
    int first = servicecfg_root_object_write(kRuntime, object.get());
    JsonPtr second(json_tokener_parse(R"({"custom": ["c"]})"));
    int again = servicecfg_root_object_write(kRuntime, second.get());
    return std::to_string(first) + " " + std::to_string(again);
  });
  EXPECT_EQ(got, "0 0");
  EXPECT_EQ(root.read(kRuntime), "{\n  \"custom\":[\n    \"c\"\n  ]\n}");
  struct stat status {};
  ASSERT_EQ(stat(root.host(kRuntime).c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0644u);
  int files = 0;
  for (const auto& entry :
       std::filesystem::directory_iterator(root.host("/run/tarnservice/service"))) {
    ++files;
    EXPECT_EQ(entry.path().filename(), "svc.cfg");
  }
  EXPECT_EQ(files, 1);
}

TEST(ServicecfgWrite, FailuresLeaveNoTemporaryFile) {
  struct Case {
    const char* name;
    const char* path;
    bool object;
    const char* result;
  };
  static const Case cases[] = {
      {"no path", nullptr, true, "-1 0x0D00 servicecfg_root_object_write"},
      {"no object", kRuntime, false, "-1 0x0D00 servicecfg_root_object_write"},
      {"target is a directory", "/run/tarnservice/service/dir.cfg", true,
       "-1 0x2800 servicecfg_root_object_write"},
  };
  for (const Case& c : cases) {
    ServiceRoot root;
    std::filesystem::create_directories(root.host("/run/tarnservice/service/dir.cfg"));
    std::string got = root.run([&] {
      JsonPtr object(json_object_new_object());
      int result = servicecfg_root_object_write(c.path, c.object ? object.get() : nullptr);
      return std::to_string(result) + " " + error_text();
    });
    EXPECT_EQ(got, c.result) << c.name;
    int files = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator(root.host("/run/tarnservice/service"))) {
      ++files;
    }
    EXPECT_EQ(files, 1) << c.name;
  }
}

TEST(ServicecfgSet, WritesTheLayerFileOfTheService) {
  ServiceRoot root;
  std::string got = root.run([] {
    JsonPtr object(json_tokener_parse(R"({"volume": ["/volume1"]})"));
    std::string text = std::to_string(servicecfg_root_object_set("svc", object.get(), 1));
    text += " " + std::to_string(servicecfg_root_object_set("svc", object.get(), 5));
    text += " " + std::to_string(servicecfg_root_object_set(nullptr, object.get(), 1));
    return text + " " + error_text();
  });
  EXPECT_EQ(got, "0 -1 -1 0x0D00 servicecfg_root_object_set");
  // json-c escapes the slash; readers get "/volume1" back.
  EXPECT_EQ(root.read(kOverride), "{\n  \"volume\":[\n    \"\\/volume1\"\n  ]\n}");
}

}  // namespace

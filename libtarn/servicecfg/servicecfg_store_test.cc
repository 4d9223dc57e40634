/*
 * Checks the layer store against its fixed absolute paths: path formatting and argument checks,
 * per-layer reads including broken files, the shallow merge, writes that replace the file and
 * leave no temporaries, and per-layer set. Each scenario runs its body through SERVICECFG_RUN,
 * which records named Report entries and a log entry. Each test then compares outcome.report
 * entries with expected text, using LogMatches for the log.
 */
#include "libtarn/servicecfg/servicecfg_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "libtarn/servicecfg/servicecfg_common.h"
#include "libtarn/servicecfg/servicecfg_testutil.h"

namespace {

using namespace servicecfg_test;

constexpr const char kBase[] = "/usr/tarn/etc/tarnservice.d/svc.cfg";
constexpr const char kOverride[] = "/usr/tarn/etc/tarnservice.override/svc.cfg";
constexpr const char kRuntimeDir[] = "/run/tarnservice/service";
constexpr const char kRuntime[] = "/run/tarnservice/service/svc.cfg";
// Passes servicecfg_validate, unlike {"auto_start": "yes"} alone in the schema case below, so it
// serves wherever a case needs a valid base.
constexpr const char kMinimal[] = R"({"auto_start": "yes", "init_job_map": {"upstart": ["svc"]}})";

// Names in a directory, joined with ",".
std::string DirectoryText(const std::string& path) {
  std::string text;
  for (const auto& entry : std::filesystem::directory_iterator(path)) {
    text += (text.empty() ? "" : ",") + entry.path().filename().string();
  }
  return text;
}

TEST(ServicecfgPath, FormatsEachLayerAndRejectsBadArguments) {
  struct Case {
    int layer;
    const char* service;
    int size;
    const char* result;
    const char* log;
  };
  // The size 10 case shows truncation still returning 0; the other cases show that each check
  // reports its own condition text, the layer range failing for both 3 and -1.
  static const Case cases[] = {
      {.layer = 0,
       .service = "svc",
       .size = 4095,
       .result = "0 /usr/tarn/etc/tarnservice.d/svc.cfg",
       .log = ""},
      {.layer = 1,
       .service = "svc",
       .size = 4095,
       .result = "0 /usr/tarn/etc/tarnservice.override/svc.cfg",
       .log = ""},
      {.layer = 2,
       .service = "svc",
       .size = 4095,
       .result = "0 /run/tarnservice/service/svc.cfg",
       .log = ""},
      {.layer = 2, .service = "svc", .size = 10, .result = "0 /run/tarn", .log = ""},
      {.layer = 3,
       .service = "svc",
       .size = 4095,
       .result = "-1 0x0D00 servicecfg_config_path_get",
       .log = "Invaild Argument (layer < 0 || layer >= kLayerCount)=[1]"},
      {.layer = -1,
       .service = "svc",
       .size = 4095,
       .result = "-1 0x0D00 servicecfg_config_path_get",
       .log = "Invaild Argument (layer < 0 || layer >= kLayerCount)=[1]"},
      {.layer = 0,
       .service = nullptr,
       .size = 4095,
       .result = "-1 0x0D00 servicecfg_config_path_get",
       .log = "Invaild Argument (service == nullptr || buffer == nullptr || size <= 0)=[1]"},
      {.layer = 0,
       .service = "svc",
       .size = 0,
       .result = "-1 0x0D00 servicecfg_config_path_get",
       .log = "Invaild Argument (service == nullptr || buffer == nullptr || size <= 0)=[1]"},
  };
  for (const Case& c : cases) {
    SERVICECFG_RUN(outcome, [&](Report& report) {
      char buffer[4095] = "";
      int result = servicecfg_config_path_get(c.layer, c.service, buffer, c.size);
      // On success the buffer is reported, on failure the error text, so one string checks both
      // the return value and its effect.
      report["result"] = std::to_string(result) + " " + (result == 0 ? buffer : ErrorText());
    });
    EXPECT_EQ(outcome.report["result"], c.result) << "layer " << c.layer << " size " << c.size;
    EXPECT_TRUE(LogMatches(outcome.report["log"], c.log)) << "layer " << c.layer;
  }
}

TEST(ServicecfgLayer, ReadsEachLayerAndHandlesBrokenFiles) {
  struct Case {
    const char* name;
    const char* base;     // null: no base file
    const char* runtime;  // null: no run-time file
    int layer;
    const char* result;
    bool runtime_kept;
    const char* log;
  };
  // "base not parsing" fails validation rather than the type check, because an unparsable base
  // becomes an empty object before validation reads the file again; the run-time cases show a
  // parse failure keeping the file while an array is deleted.
  static const Case cases[] = {
      {.name = "valid base",
       .base = kMinimal,
       .runtime = nullptr,
       .layer = 0,
       .result = R"({"auto_start":"yes","init_job_map":{"upstart":["svc"]}})",
       .runtime_kept = false,
       .log = ""},
      {.name = "missing base",
       .base = nullptr,
       .runtime = nullptr,
       .layer = 0,
       .result = "(none)",
       .runtime_kept = false,
       .log = "service config for service [svc] is not exist"},
      {.name = "base failing the schema",
       .base = R"({"auto_start": "yes"})",
       .runtime = nullptr,
       .layer = 0,
       .result = "(none)",
       .runtime_kept = false,
       .log = "Failed to validate service file [/usr/tarn/etc/tarnservice.d/svc.cfg]"},
      {.name = "base not parsing",
       .base = "{",
       .runtime = nullptr,
       .layer = 0,
       .result = "(none)",
       .runtime_kept = false,
       .log = "Failed to validate service file"},
      {.name = "base holding an array",
       .base = "[1]",
       .runtime = nullptr,
       .layer = 0,
       .result = "(none)",
       .runtime_kept = false,
       .log = "Incorrect object format on service [svc]"},
      {.name = "missing run-time file",
       .base = kMinimal,
       .runtime = nullptr,
       .layer = 2,
       .result = "{}",
       .runtime_kept = false,
       .log = ""},
      {.name = "run-time object",
       .base = kMinimal,
       .runtime = R"({"custom": ["a"]})",
       .layer = 2,
       .result = R"({"custom":["a"]})",
       .runtime_kept = true,
       .log = ""},
      {.name = "run-time not parsing",
       .base = kMinimal,
       .runtime = "{\"custom\": [",
       .layer = 2,
       .result = "{}",
       .runtime_kept = true,
       .log = ""},
      {.name = "run-time array",
       .base = kMinimal,
       .runtime = "[\"custom\"]",
       .layer = 2,
       .result = "(none)",
       .runtime_kept = false,
       .log = "Incorrect object format on service [svc] type [2] config, remove file "
              "[/run/tarnservice/service/svc.cfg]"},
  };
  // Cases such as "missing base" after "valid base" expect no leftover files, so each run must
  // start without the files that earlier cases put.
  for (const Case& c : cases) {
    SERVICECFG_RUN(outcome, [&](Report& report) {
      if (c.base != nullptr) {
        Put(kBase, c.base);
      }
      if (c.runtime != nullptr) {
        Put(kRuntime, c.runtime);
      }
      report["result"] = JsonText(servicecfg_root_object_get_by_layer("svc", c.layer));
      // Checked even when no run-time file was put, where it must stay absent; in the array case
      // it shows the unlink.
      report["runtime kept"] = Exists(kRuntime) ? "yes" : "no";
    });
    EXPECT_EQ(outcome.report["result"], c.result) << c.name;
    EXPECT_EQ(outcome.report["runtime kept"], c.runtime_kept ? "yes" : "no") << c.name;
    EXPECT_TRUE(LogMatches(outcome.report["log"], c.log)) << c.name;
  }
}

// Trace: base keys auto_start, init_job_map, display_name, custom; the override deletes and
// re-adds auto_start and init_job_map and adds extra, giving display_name, custom, auto_start,
// init_job_map, extra; the run-time layer then moves auto_start and custom to the end, the order
// expected below. init_job_map loses its sysv list because members are replaced whole.
TEST(ServicecfgMerge, UpperLayersReplaceTopLevelMembersWhole) {
  SERVICECFG_RUN(outcome, [](Report& report) {
    Put(kBase, R"({"auto_start": "yes", "init_job_map": {"upstart": ["svc"], "sysv": ["s"]},
                   "display_name": "Base", "custom": ["base"]})");
    Put(kOverride, R"({"auto_start": "no", "init_job_map": {"upstart": ["other"]}, "extra": 1})");
    Put(kRuntime, R"({"auto_start": "pause", "custom": ["run"]})");
    report["merged"] = JsonText(servicecfg_root_object_get("svc"));
  });
  EXPECT_EQ(outcome.report["merged"],
            R"({"display_name":"Base","init_job_map":{"upstart":["other"]},"extra":1,)"
            R"("auto_start":"pause","custom":["run"]})");
}

// Upper layers are never read here, because servicecfg_root_object_get returns on the failed base
// before its loop.
TEST(ServicecfgMerge, NoBaseGivesNothingEvenWithUpperLayers) {
  SERVICECFG_RUN(outcome, [](Report& report) {
    Put(kOverride, kMinimal);
    Put(kRuntime, kMinimal);
    report["merged"] = JsonText(servicecfg_root_object_get("svc"));
  });
  EXPECT_EQ(outcome.report["merged"], "(none)");
}

TEST(ServicecfgWrite, CreatesDirectoriesAndReplacesTheFile) {
  SERVICECFG_RUN(outcome, [](Report& report) {
    JsonPtr first(json_tokener_parse(R"({"custom": ["a", "b"], "n": 1})"));
    JsonPtr second(json_tokener_parse(R"({"custom": ["c"]})"));
    // The second write replaces the first wholly, so the n member does not survive.
    report["results"] = std::to_string(servicecfg_root_object_write(kRuntime, first.get()));
    report["results"] += " " + std::to_string(servicecfg_root_object_write(kRuntime, second.get()));
    report["file"] = private_root::ReadFile(kRuntime);
    report["mode"] = ModeText(kRuntime);
    report["directory mode"] = ModeText(kRuntimeDir);
    // The single name svc.cfg shows both temporaries were renamed away rather than left beside it.
    report["directory"] = DirectoryText(kRuntimeDir);
  });
  EXPECT_EQ(outcome.report["results"], "0 0");
  // json-c's pretty format: two-space indent and no space after the colon.
  EXPECT_EQ(outcome.report["file"], "{\n  \"custom\":[\n    \"c\"\n  ]\n}");
  EXPECT_EQ(outcome.report["mode"], "0644");
  EXPECT_EQ(outcome.report["directory mode"], "0755");
  EXPECT_EQ(outcome.report["directory"], "svc.cfg");
}

// Each case must leave only dir.cfg in the directory, showing that no temporary survives a
// failure.
TEST(ServicecfgWrite, FailuresLeaveNoTemporaryFile) {
  struct Case {
    const char* name;
    const char* path;
    bool object;
    const char* result;
  };
  // The empty path passes the null checks but fails in directory_of, yet reports the same error
  // text as they do; the directory target makes rename fail after the file was written.
  static const Case cases[] = {
      {.name = "no path",
       .path = nullptr,
       .object = true,
       .result = "-1 0x0D00 servicecfg_root_object_write"},
      {.name = "no object",
       .path = kRuntime,
       .object = false,
       .result = "-1 0x0D00 servicecfg_root_object_write"},
      {.name = "empty path",
       .path = "",
       .object = true,
       .result = "-1 0x0D00 servicecfg_root_object_write"},
      {.name = "target is a directory",
       .path = "/run/tarnservice/service/dir.cfg",
       .object = true,
       .result = "-1 0x2800 servicecfg_root_object_write"},
  };
  for (const Case& c : cases) {
    SERVICECFG_RUN(outcome, [&](Report& report) {
      // Created inside each run, so the directory target and the expected listing do not depend on
      // earlier runs.
      std::filesystem::create_directories("/run/tarnservice/service/dir.cfg");
      JsonPtr object(json_object_new_object());
      int result = servicecfg_root_object_write(c.path, c.object ? object.get() : nullptr);
      report["result"] = std::to_string(result) + " " + ErrorText();
      report["directory"] = DirectoryText(kRuntimeDir);
    });
    EXPECT_EQ(outcome.report["result"], c.result) << c.name;
    EXPECT_EQ(outcome.report["directory"], "dir.cfg") << c.name;
  }
}

TEST(ServicecfgSet, WritesTheLayerFileOfTheService) {
  SERVICECFG_RUN(outcome, [](Report& report) {
    JsonPtr object(json_tokener_parse(R"({"volume": ["/volume1"]})"));
    std::string text = std::to_string(servicecfg_root_object_set("svc", object.get(), 1));
    // Layer 5 fails inside servicecfg_config_path_get and the null service fails in
    // servicecfg_root_object_set itself; the error text names servicecfg_root_object_set, the
    // later failure.
    text += " " + std::to_string(servicecfg_root_object_set("svc", object.get(), 5));
    text += " " + std::to_string(servicecfg_root_object_set(nullptr, object.get(), 1));
    report["results"] = text + " " + ErrorText();
    // Only the first call wrote, so the override file holds its object.
    report["file"] = private_root::ReadFile(kOverride);
  });
  EXPECT_EQ(outcome.report["results"], "0 -1 -1 0x0D00 servicecfg_root_object_set");
  // json-c escapes the slash; readers get "/volume1" back.
  EXPECT_EQ(outcome.report["file"], "{\n  \"volume\":[\n    \"\\/volume1\"\n  ]\n}");
}

}  // namespace

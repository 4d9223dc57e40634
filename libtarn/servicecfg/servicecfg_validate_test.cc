/*
 * Exercises the schema check and both listings inside a private root, where the base folder can be
 * filled freely. Each test body writes files with Put, calls the library and stores its results as
 * text in the report; the assertions outside compare that text and the captured system log.
 * ResultText renders a failure as the return value plus the error record, so one comparison checks
 * the code and the module that set it together.
 */
#include "libtarn/servicecfg/servicecfg_validate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "libtarn/servicecfg/servicecfg_testutil.h"

namespace {

using namespace servicecfg_test;

constexpr const char kDir[] = "/usr/tarn/etc/tarnservice.d/";
constexpr const char kPath[] = "/usr/tarn/etc/tarnservice.d/svc.cfg";
// The smallest file that passes: the two required top-level keys, with upstart holding one item.
constexpr const char kMinimal[] = R"({"auto_start": "yes", "init_job_map": {"upstart": ["svc"]}})";
// Differs from kMinimal only by the empty sysv array, which fails validation.
constexpr const char kEmptySysv[] =
    R"({"auto_start": "yes", "init_job_map": {"upstart": ["svc"], "sysv": []}})";

// Success prints just "0"; a failure appends the error code and module taken from ErrorText.
std::string ResultText(int result) {
  return result == 0 ? "0" : std::to_string(result) + " " + ErrorText();
}

// kDir ends with "/", so names are joined directly.
std::string In(const std::string& name) { return kDir + name; }

TEST(ServicecfgValidate, SchemaCases) {
  struct Case {
    const char* name;
    const char* text;
    const char* log;  // empty for a valid file
  };
  // "every member" fills each schema row with a valid value plus an unknown key, showing that
  // unlisted keys are ignored; "top level an array" is reported by the file's path, since
  // top-level rows name the file when the parent is not an object.
  static const Case cases[] = {
      {"minimal", kMinimal, ""},
      {"every member", R"({"service_name": "s", "user_controllable": "yes",
         "support_one_click_enable": "no", "auto_start": "no",
         "required_resource": {"volume": ["v"], "share": ["s"], "custom": ["c"]},
         "init_job_map": {"upstart": ["u"], "sysv": ["s"]}, "required_tarnservice": ["r"],
         "conflict_tarnservice": ["c"], "firewall_section_map": ["f"], "status_hook": "h",
         "start_hook": "h", "stop_hook": "h", "restart_hook": "h", "reload_hook": "h",
         "display_name": "d", "skip_bootup_check": "yes", "request_service": ["q"],
         "set_start_on_bootup": "yes", "set_stop_on_bootup": "no", "unknown": 5})",
       ""},
      {"empty sysv", kEmptySysv, "[sysv] json array is empty"},
      {"empty optional top-level array",
       R"({"auto_start": "yes", "init_job_map": {"upstart": ["u"]}, "request_service": []})",
       "[request_service] json array is empty"},
      {"empty required array", R"({"auto_start": "yes", "init_job_map": {"upstart": []}})",
       "[upstart] json array is empty"},
      {"no auto_start", R"({"init_job_map": {"upstart": ["u"]}})",
       "required key [auto_start] not exist"},
      {"auto_start a number", R"({"auto_start": 1, "init_job_map": {"upstart": ["u"]}})",
       "[auto_start] json type is not correct"},
      {"no init_job_map", R"({"auto_start": "yes"})", "required key [init_job_map] not exist"},
      {"init_job_map a string", R"({"auto_start": "yes", "init_job_map": "u"})",
       "[init_job_map] json type is not correct"},
      {"no upstart", R"({"auto_start": "yes", "init_job_map": {"sysv": ["s"]}})",
       "required key [upstart] not exist"},
      {"upstart a string", R"({"auto_start": "yes", "init_job_map": {"upstart": "u"}})",
       "[upstart] json type is not correct"},
      {"required_resource an array",
       R"({"auto_start": "yes", "init_job_map": {"upstart": ["u"]}, "required_resource": []})",
       "[required_resource] is not a json type object"},
      {"volume an object",
       R"({"auto_start": "yes", "init_job_map": {"upstart": ["u"]},
           "required_resource": {"volume": {}}})",
       "[volume] json type is not correct"},
      {"hook null",
       R"({"auto_start": "yes", "init_job_map": {"upstart": ["u"]}, "stop_hook": null})",
       "[stop_hook] json type is not correct"},
      {"top level an array", R"(["auto_start"])",
       "[/usr/tarn/etc/tarnservice.d/svc.cfg] is not a json type object"},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh root, so files and log text never carry over between cases.
    SERVICECFG_RUN(outcome, [&](Report& report) {
      Put(kPath, c.text);
      report["result"] = ResultText(servicecfg_validate(kPath));
    });
    // An empty expected log marks a valid file, and LogMatches then also demands that nothing was
    // logged.
    bool valid = c.log[0] == '\0';
    // Every schema failure yields the same code and module; only the log tells which row failed.
    EXPECT_EQ(outcome.report["result"], valid ? "0" : "-1 0x4000 servicecfg_validate") << c.name;
    EXPECT_TRUE(LogMatches(outcome.report["log"], c.log)) << c.name;
    // After the row's own message, servicecfg_validate logs its generic failure line.
    if (!valid) {
      EXPECT_TRUE(LogMatches(outcome.report["log"],
                             "[/usr/tarn/etc/tarnservice.d/svc.cfg] CheckFromat failed"))
          << c.name;
    }
  }
}

// Access failures log nothing, so those cases expect an empty log, while parse failures name the
// file.
TEST(ServicecfgValidate, UnreadableOrMissingFiles) {
  struct Case {
    const char* name;
    const char* path;
    const char* result;
    const char* log;
  };
  static const Case cases[] = {
      {.name = "no path",
       .path = nullptr,
       .result = "-1 0x0D00 servicecfg_validate",
       .log = "Bad Parameters."},
      {.name = "missing file",
       .path = "/usr/tarn/etc/tarnservice.d/none.cfg",
       .result = "-1 0x0700 servicecfg_validate",
       .log = ""},
      {.name = "path through a file",
       .path = "/usr/tarn/etc/tarnservice.d/bad.cfg/x",
       .result = "-1 0x8100 servicecfg_validate",
       .log = ""},
      {.name = "not JSON",
       .path = "/usr/tarn/etc/tarnservice.d/bad.cfg",
       .result = "-1 0x4000 servicecfg_validate",
       .log = "[/usr/tarn/etc/tarnservice.d/bad.cfg] is not a json format file."},
      {.name = "empty file",
       .path = "/usr/tarn/etc/tarnservice.d/empty.cfg",
       .result = "-1 0x4000 servicecfg_validate",
       .log = "[/usr/tarn/etc/tarnservice.d/empty.cfg] is not a json format file."},
  };
  for (const Case& c : cases) {
    SERVICECFG_RUN(outcome, [&](Report& report) {
      // Both files are written in every run so that all cases' paths resolve; bad.cfg/x has a
      // regular file as its parent and so fails access with ENOTDIR rather than ENOENT.
      Put(In("bad.cfg"), "{\"auto_start\": ");
      Put(In("empty.cfg"), "");
      report["result"] = ResultText(servicecfg_validate(c.path));
    });
    EXPECT_EQ(outcome.report["result"], c.result) << c.name;
    EXPECT_TRUE(LogMatches(outcome.report["log"], c.log)) << c.name;
  }
}

// Directory order is not fixed, so items are sorted before joining; in byte order "/" sorts before
// letters, so "earlier" lands after the paths.
std::string SortedListText(const TLIBSzList* list) {
  std::vector<std::string> items;
  for (int i = 0; i < list->itemCount; ++i) {
    items.emplace_back(TLIBCSzListGet(list, i));
  }
  std::sort(items.begin(), items.end());
  std::string text;
  for (const std::string& item : items) {
    text += (text.empty() ? "" : ",") + item;
  }
  return text;
}

// a.cfg and c.cfg valid, b.cfg invalid, and names that are no base files.
void PutFolder() {
  Put(In("a.cfg"), kMinimal);
  Put(In("b.cfg"), kEmptySysv);
  Put(In("c.cfg"), kMinimal);
  Put(In("abc.conf"), "not JSON at all");
  Put(In("cfg"), "not JSON at all");
  std::filesystem::create_directories(In("dir.cfg"));
}

TEST(ServicecfgEnum, ListsValidBaseFilesAndMovesInvalidOnesAside) {
  SERVICECFG_RUN(outcome, [](Report& report) {
    PutFolder();
    SzListPtr list(TLIBCSzListAlloc(0));
    (void)TLIBCSzListAppend(list.handle(), "earlier");  // the listed items show it
    int result = servicecfg_enum(list.handle());
    report["result"] = ResultText(result) + " " + SortedListText(list.get());
    // The invalid file must be gone from the base folder and sit unchanged in the error folder.
    report["b.cfg left"] = Exists(In("b.cfg")) ? "yes" : "no";
    report["error/b.cfg"] = private_root::ReadFile(In("error/b.cfg"));
    report["others kept"] =
        Exists(In("abc.conf")) && Exists(In("cfg")) && Exists(In("dir.cfg")) ? "yes" : "no";
  });
  EXPECT_EQ(outcome.report["result"],
            "0 /usr/tarn/etc/tarnservice.d/a.cfg,/usr/tarn/etc/tarnservice.d/c.cfg,earlier");
  EXPECT_EQ(outcome.report["b.cfg left"], "no");
  EXPECT_EQ(outcome.report["error/b.cfg"], kEmptySysv);
  EXPECT_EQ(outcome.report["others kept"], "yes");
  EXPECT_TRUE(LogMatches(outcome.report["log"], "[sysv] json array is empty"));
  // abc.conf never appearing in the log shows it was never validated.
  EXPECT_EQ(outcome.report["log"].find("abc.conf"), std::string::npos) << outcome.report["log"];
}

// service_enum returns only the bare names of valid files and still moves b.cfg aside through
// servicecfg_enum.
TEST(ServicecfgEnum, ServiceNamesOfValidFilesOnly) {
  SERVICECFG_RUN(outcome, [](Report& report) {
    PutFolder();
    SzListPtr list(TLIBCSzListAlloc(0));
    int result = service_enum(list.handle());
    report["result"] = ResultText(result) + " " + SortedListText(list.get());
    report["error/b.cfg"] = Exists(In("error/b.cfg")) ? "yes" : "no";
  });
  EXPECT_EQ(outcome.report["result"], "0 a,c");
  EXPECT_EQ(outcome.report["error/b.cfg"], "yes");
}

TEST(ServicecfgEnum, ExistingErrorFolderTakesFurtherFiles) {
  SERVICECFG_RUN(outcome, [](Report& report) {
    PutFolder();
    SzListPtr list(TLIBCSzListAlloc(0));
    (void)service_enum(list.handle());  // makes the error folder; judged in the test above
    // "{}" lacks the required auto_start, so the second listing moves c.cfg into the folder the
    // first run made.
    Put(In("c.cfg"), "{}");
    // Emptied so the result shows only the second listing.
    TLIBCSzListReset(list.get());
    int result = service_enum(list.handle());
    report["result"] = ResultText(result) + " " + SortedListText(list.get());
    report["error"] =
        private_root::ReadFile(In("error/b.cfg")) + " " + private_root::ReadFile(In("error/c.cfg"));
  });
  EXPECT_EQ(outcome.report["result"], "0 a");
  EXPECT_EQ(outcome.report["error"], std::string(kEmptySysv) + " {}");
  // mkdir failing with EEXIST must not be logged.
  EXPECT_EQ(outcome.report["log"].find("Failed to mkdir"), std::string::npos)
      << outcome.report["log"];
}

TEST(ServicecfgEnum, NoListOrNoFolder) {
  SERVICECFG_RUN(outcome, [](Report& report) {
    SzListPtr list(TLIBCSzListAlloc(0));
    TLIBSzList* none = nullptr;
    // A null list and a list pointing at null both record a bad-parameter error under the calling
    // function's module.
    std::string text = ResultText(servicecfg_enum(nullptr));
    text += " / " + ResultText(servicecfg_enum(&none));
    text += " / " + ResultText(service_enum(nullptr));
    // A fresh root has no base folder, so the directory listing fails and both calls return -1;
    // only the return value is compared.
    text += " / " + std::to_string(servicecfg_enum(list.handle()));
    text += " / " + std::to_string(service_enum(list.handle()));
    report["results"] = text;
  });
  EXPECT_EQ(outcome.report["results"],
            "-1 0x0D00 servicecfg_enum / -1 0x0D00 servicecfg_enum / -1 0x0D00 service_enum / "
            "-1 / -1");
}

}  // namespace

#include "libtarn/servicecfg/servicecfg_validate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "libtarn/error/error.h"
#include "libtarn/servicecfg/servicecfg_test_root.h"

namespace {

constexpr const char kDir[] = "/usr/tarn/etc/tarnservice.d/";
constexpr const char kMinimal[] = R"({"auto_start": "yes", "init_job_map": {"upstart": ["svc"]}})";
constexpr const char kEmptySysv[] =
    R"({"auto_start": "yes", "init_job_map": {"upstart": ["svc"], "sysv": []}})";

std::string result_text(int result) {
  char text[80];
  std::snprintf(text, sizeof text, "%d", result);
  if (result != 0) {
    std::snprintf(text, sizeof text, "%d 0x%04X %s", result, error_code_get(), error_file_get());
  }
  return text;
}

TEST(ServicecfgValidate, SchemaCases) {
  struct Case {
    const char* name;
    const char* text;
    const char* log;  // empty for a valid file
  };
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
      {"hook null", R"({"auto_start": "yes", "init_job_map": {"upstart": ["u"]},
                        "stop_hook": null})",
       "[stop_hook] json type is not correct"},
      {"top level an array", R"(["auto_start"])",
       "[/usr/tarn/etc/tarnservice.d/svc.cfg] is not a json type object"},
  };
  for (const Case& c : cases) {
    ServiceRoot root;
    root.write(std::string(kDir) + "svc.cfg", c.text);
    std::string got =
        root.run([] { return result_text(servicecfg_validate("/usr/tarn/etc/tarnservice.d/svc.cfg")); });
    bool valid = c.log[0] == '\0';
    EXPECT_EQ(got, valid ? "0" : "-1 0x4000 servicecfg_validate") << c.name;
    const std::string& log = root.log();
    if (valid) {
      EXPECT_EQ(log, "") << c.name;
    } else {
      EXPECT_NE(log.find(c.log), std::string::npos) << c.name << "\n" << log;
      EXPECT_NE(log.find("[/usr/tarn/etc/tarnservice.d/svc.cfg] CheckFromat failed"),
                std::string::npos)
          << c.name << "\n" << log;
    }
  }
}

TEST(ServicecfgValidate, UnreadableOrMissingFiles) {
  struct Case {
    const char* name;
    const char* path;
    const char* result;
    const char* log;
  };
  static const Case cases[] = {
      {"no path", nullptr, "-1 0x0D00 servicecfg_validate", "Bad Parameters."},
      {"missing file", "/usr/tarn/etc/tarnservice.d/none.cfg", "-1 0x0700 servicecfg_validate",
       ""},
      {"path through a file", "/usr/tarn/etc/tarnservice.d/bad.cfg/x",
       "-1 0x8100 servicecfg_validate", ""},
      {"not JSON", "/usr/tarn/etc/tarnservice.d/bad.cfg", "-1 0x4000 servicecfg_validate",
       "[/usr/tarn/etc/tarnservice.d/bad.cfg] is not a json format file."},
      {"empty file", "/usr/tarn/etc/tarnservice.d/empty.cfg", "-1 0x4000 servicecfg_validate",
       "[/usr/tarn/etc/tarnservice.d/empty.cfg] is not a json format file."},
  };
  for (const Case& c : cases) {
    ServiceRoot root;
    root.write(std::string(kDir) + "bad.cfg", "{\"auto_start\": ");
    root.write(std::string(kDir) + "empty.cfg", "");
    EXPECT_EQ(root.run([&] { return result_text(servicecfg_validate(c.path)); }), c.result)
        << c.name;
    EXPECT_NE(root.log().find(c.log), std::string::npos) << c.name << "\n" << root.log();
  }
}

std::string sorted_list_text(TLIBSzList* list) {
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

class ServicecfgEnum : public ::testing::Test {
 protected:
  void SetUp() override {
    root.write(std::string(kDir) + "a.cfg", kMinimal);
    root.write(std::string(kDir) + "b.cfg", kEmptySysv);
    root.write(std::string(kDir) + "c.cfg", kMinimal);
    root.write(std::string(kDir) + "abc.conf", "not JSON at all");
    root.write(std::string(kDir) + "cfg", "not JSON at all");
    std::filesystem::create_directories(root.host(std::string(kDir) + "dir.cfg"));
  }
  ServiceRoot root;
};

TEST_F(ServicecfgEnum, ListsValidBaseFilesAndMovesInvalidOnesAside) {
  std::string got = root.run([] {
    SzListPtr list(TLIBCSzListAlloc(0));
    TLIBCSzListAppend(list.handle(), "earlier");
    int result = servicecfg_enum(list.handle());
    return result_text(result) + " " + sorted_list_text(list.get());
  });
  EXPECT_EQ(got,
            "0 /usr/tarn/etc/tarnservice.d/a.cfg,/usr/tarn/etc/tarnservice.d/c.cfg,earlier");
  EXPECT_FALSE(root.exists(std::string(kDir) + "b.cfg"));
  EXPECT_EQ(root.read(std::string(kDir) + "error/b.cfg"), kEmptySysv);
  EXPECT_TRUE(root.exists(std::string(kDir) + "abc.conf"));
  EXPECT_TRUE(root.exists(std::string(kDir) + "cfg"));
  EXPECT_TRUE(root.exists(std::string(kDir) + "dir.cfg"));
  EXPECT_NE(root.log().find("[sysv] json array is empty"), std::string::npos) << root.log();
  EXPECT_EQ(root.log().find("abc.conf"), std::string::npos) << root.log();
}

TEST_F(ServicecfgEnum, ServiceNamesOfValidFilesOnly) {
  std::string got = root.run([] {
    SzListPtr list(TLIBCSzListAlloc(0));
    int result = service_enum(list.handle());
    return result_text(result) + " " + sorted_list_text(list.get());
  });
  EXPECT_EQ(got, "0 a,c");
  EXPECT_TRUE(root.exists(std::string(kDir) + "error/b.cfg"));
}

TEST_F(ServicecfgEnum, ExistingErrorFolderTakesFurtherFiles) {
  root.run([] {
    SzListPtr list(TLIBCSzListAlloc(0));
    return result_text(service_enum(list.handle()));
  });
  root.write(std::string(kDir) + "c.cfg", "{}");
  std::string got = root.run([] {
    SzListPtr list(TLIBCSzListAlloc(0));
    int result = service_enum(list.handle());
    return result_text(result) + " " + sorted_list_text(list.get());
  });
  EXPECT_EQ(got, "0 a");
  EXPECT_TRUE(root.exists(std::string(kDir) + "error/b.cfg"));
  EXPECT_EQ(root.read(std::string(kDir) + "error/c.cfg"), "{}");
  EXPECT_EQ(root.log().find("Failed to mkdir"), std::string::npos) << root.log();
}

TEST(ServicecfgEnumErrors, NoListOrNoFolder) {
  ServiceRoot root;
  std::filesystem::remove_all(root.host("/usr/tarn/etc/tarnservice.d"));
  std::string got = root.run([] {
    SzListPtr list(TLIBCSzListAlloc(0));
    TLIBSzList* none = nullptr;
    std::string text = result_text(servicecfg_enum(nullptr));
    text += " / " + result_text(servicecfg_enum(&none));
    text += " / " + result_text(service_enum(nullptr));
    text += " / " + std::to_string(servicecfg_enum(list.handle()));
    text += " / " + std::to_string(service_enum(list.handle()));
    return text;
  });
  EXPECT_EQ(got,
            "-1 0x0D00 servicecfg_enum / -1 0x0D00 servicecfg_enum / -1 0x0D00 service_enum / "
            "-1 / -1");
}

}  // namespace

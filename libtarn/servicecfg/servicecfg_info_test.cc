#include "libtarn/servicecfg/servicecfg_info.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "libtarn/error/error.h"
#include "libtarn/servicecfg/servicecfg_common.h"
#include "libtarn/servicecfg/servicecfg_test_root.h"

namespace {

constexpr const char kBase[] = "/usr/tarn/etc/tarnservice.d/svc.cfg";
constexpr const char kOverride[] = "/usr/tarn/etc/tarnservice.override/svc.cfg";
constexpr const char kRuntime[] = "/run/tarnservice/service/svc.cfg";

// A valid base file with extra top-level members.
std::string base_with(const std::string& members) {
  return R"({"auto_start": "yes", "init_job_map": {"upstart": ["svc"]})" +
         (members.empty() ? "" : ", " + members) + "}";
}

std::string error_text() {
  char text[80];
  std::snprintf(text, sizeof text, "0x%04X %s", error_code_get(), error_file_get());
  return text;
}

TEST(ServicecfgStringValue, ReadsTopLevelStringsOfTheMergedView) {
  struct Case {
    const char* key;
    int size;
    const char* result;
  };
  static const Case cases[] = {
      {"display_name", 64, "1 Runtime"},
      {"display_name", 4, "1 Run"},
      {"display_name", 1, "1 "},
      {"absent", 64, "0 "},
      {"number", 64, "-1 0x4000 servicecfg_string_value_get"},
      {"display_name", 0, "-1 0x0D00 servicecfg_string_value_get"},
      {nullptr, 64, "-1 0x0D00 servicecfg_string_value_get"},
  };
  ServiceRoot root;
  root.write(kBase, base_with(R"("display_name": "Base", "number": 1)"));
  root.write(kRuntime, R"({"display_name": "Runtime"})");
  for (const Case& c : cases) {
    std::string got = root.run([&] {
      char buffer[64] = "";
      int result = servicecfg_string_value_get("svc", c.key, buffer, c.size);
      return std::to_string(result) + " " + (result < 0 ? error_text() : std::string(buffer));
    });
    EXPECT_EQ(got, c.result) << (c.key ? c.key : "(null)") << " size " << c.size;
  }
  EXPECT_EQ(root.run([] {
    char buffer[8];
    return std::to_string(servicecfg_string_value_get("none", "auto_start", buffer, 8));
  }),
            "-1");
}

TEST(ServicecfgRunkey, StartModeFromAutoStartAndPause) {
  struct Case {
    const char* members;  // of the override file
    const char* mode;
    int enabled;
  };
  static const Case cases[] = {
      {R"("auto_start": "yes")", "0 1", 1},
      {R"("auto_start": "yes", "pause": "yes")", "0 3", 1},
      {R"("auto_start": "yes", "pause": "no")", "0 1", 1},
      {R"("auto_start": "no")", "0 2", 0},
      {R"("auto_start": "no", "pause": "yes")", "0 2", 0},
      {R"("auto_start": "pause")", "0 3", 1},
      {R"("auto_start": "maybe")", "-1 0x4000 servicecfg_service_runkey_get", 0},
      {R"("auto_start": "pauses")", "-1 0x4000 servicecfg_service_runkey_get", 0},
      {R"("auto_start": "yes", "pause": 1)", "-1 0x4000 servicecfg_string_value_get", 0},
      {R"("auto_start": ["yes"])", "-1 0x4000 servicecfg_string_value_get", 0},
  };
  for (const Case& c : cases) {
    ServiceRoot root;
    root.write(kBase, base_with(""));
    root.write(kOverride, std::string("{") + c.members + "}");
    std::string got = root.run([] {
      int mode = 0;
      int result = servicecfg_service_runkey_get("svc", &mode);
      return std::to_string(result) + " " + (result == 0 ? std::to_string(mode) : error_text());
    });
    EXPECT_EQ(got, c.mode) << c.members;
    EXPECT_EQ(root.run([] { return std::to_string(service_is_enabled("svc")); }),
              std::to_string(c.enabled))
        << c.members;
  }
}

TEST(ServicecfgRunkey, OverrideDisablesAndBadArgumentsAnswerNo) {
  ServiceRoot root;
  root.write(kBase, base_with(""));
  EXPECT_EQ(root.run([] { return std::to_string(service_is_enabled("svc")); }), "1");
  root.write(kOverride, R"({"auto_start": "no"})");
  EXPECT_EQ(root.run([] { return std::to_string(service_is_enabled("svc")); }), "0");
  std::string got = root.run([] {
    std::string text = std::to_string(service_is_enabled(nullptr));
    text += " " + std::to_string(service_is_enabled("missing"));
    text += " " + std::to_string(servicecfg_service_runkey_get("svc", nullptr));
    return text + " " + error_text();
  });
  EXPECT_EQ(got, "0 0 -1 0x0D00 servicecfg_service_runkey_get");
  EXPECT_NE(root.log().find("Invaild Argument (service == nullptr)=[1]"), std::string::npos)
      << root.log();
}

TEST(ServicecfgRunkey, RuntimeFileHoldingAnArrayIsDeletedByAReader) {
  ServiceRoot root;
  root.write(kBase, base_with(""));
  root.write(kRuntime, R"(["auto_start", "no"])");
  EXPECT_EQ(root.run([] { return std::to_string(service_is_enabled("svc")); }), "1");
  EXPECT_FALSE(root.exists(kRuntime));
}

TEST(ServicecfgPackage, OnlyExactlyYes) {
  struct Case {
    const char* members;  // of the base file
    int result;
  };
  static const Case cases[] = {
      {R"("is_package": "yes")", 1},
      {R"("is_package": "Yes")", 0},
      {R"("is_package": "yes ")", 0},
      {R"("is_package": "no")", 0},
      {R"("is_package": true)", 0},
      {"", 0},
  };
  for (const Case& c : cases) {
    ServiceRoot root;
    root.write(kBase, base_with(c.members));
    EXPECT_EQ(root.run([] { return std::to_string(service_is_package("svc")); }),
              std::to_string(c.result))
        << c.members;
  }
  ServiceRoot root;
  std::string got = root.run([] {
    int result = service_is_package(nullptr);
    return std::to_string(result) + " " + error_text();
  });
  EXPECT_EQ(got, "0 0x0D00 service_is_package");
  EXPECT_NE(root.log().find("Invaild Argument (service == nullptr)=[1]"), std::string::npos);
}

TEST(ServicecfgListFromArray, AppendsNewStringsInOrder) {
  struct Case {
    const char* json;
    const char* result;
  };
  static const Case cases[] = {
      {R"({"list": ["b", "a", "b", 3, null, "c", "old"]})", "4 old,b,a,c"},
      {R"({"list": []})", "1 old"},
      {R"({"list": "a"})", "0 old"},
      {R"({"other": ["a"]})", "0 old"},
  };
  for (const Case& c : cases) {
    JsonPtr object(json_tokener_parse(c.json));
    SzListPtr list(TLIBCSzListAlloc(0));
    TLIBCSzListAppend(list.handle(), "old");
    int result = servicecfg_list_get_from_array(object.get(), "list", list.handle());
    EXPECT_EQ(std::to_string(result) + " " + list_text(list.get()), c.result) << c.json;
  }
}

TEST(ServicecfgListFromArray, GrowsTheCallersList) {
  JsonPtr object(json_object_new_object());
  JsonPtr array(json_object_new_array());
  for (int i = 0; i < 200; ++i) {
    json_object_array_add(array.get(), json_object_new_string(("item-" + std::to_string(i)).c_str()));
  }
  json_object_object_add(object.get(), "list", array.release());
  SzListPtr list(TLIBCSzListAlloc(0));
  ASSERT_EQ(servicecfg_list_get_from_array(object.get(), "list", list.handle()), 200);
  EXPECT_STREQ(TLIBCSzListGet(list.get(), 199), "item-199");
}

TEST(ServicecfgListFromArray, BadArguments) {
  JsonPtr object(json_object_new_object());
  SzListPtr list(TLIBCSzListAlloc(0));
  TLIBSzList* none = nullptr;
  EXPECT_EQ(servicecfg_list_get_from_array(nullptr, "list", list.handle()), -1);
  EXPECT_EQ(servicecfg_list_get_from_array(object.get(), nullptr, list.handle()), -1);
  EXPECT_EQ(servicecfg_list_get_from_array(object.get(), "list", nullptr), -1);
  EXPECT_EQ(servicecfg_list_get_from_array(object.get(), "list", &none), -1);
  EXPECT_EQ(error_code_get(), ERR_BAD_PARAMETER);
}

TEST(ServicecfgInfoGet, SelectorsReadTheMergedView) {
  struct Case {
    unsigned selector;
    const char* result;
  };
  static const Case cases[] = {
      {SERVICECFG_INFO_CUSTOM, "0 run,dup,other"},
      {SERVICECFG_INFO_VOLUME, "0 v1,v2"},
      {SERVICECFG_INFO_SHARE, "0 "},
      {SERVICECFG_INFO_UPSTART, "0 svc"},
      {SERVICECFG_INFO_SYSV, "0 s1"},
      {SERVICECFG_INFO_REQUIRED_SERVICE, "0 req"},
      {SERVICECFG_INFO_CONFLICT_SERVICE, "0 con"},
      {SERVICECFG_INFO_FIREWALL_SECTION, "0 fw"},
      {SERVICECFG_INFO_REQUEST_SERVICE, "0 rq"},
      {3, "-1 0x0D00 servicecfg_config_info_get"},
      {0, "-1 0x0D00 servicecfg_config_info_get"},
  };
  ServiceRoot root;
  root.write(kBase, R"({"auto_start": "yes", "init_job_map": {"upstart": ["svc"], "sysv": ["s1"]},
                        "required_resource": {"volume": ["v1", "v2", "v1"]},
                        "required_tarnservice": ["req"], "conflict_tarnservice": ["con"],
                        "firewall_section_map": ["fw"], "request_service": ["rq"],
                        "custom": ["base"]})");
  root.write(kOverride, R"({"custom": ["override"]})");
  root.write(kRuntime, R"({"custom": ["run", "dup", "dup", "other", "run"]})");
  for (const Case& c : cases) {
    std::string got = root.run([&] {
      SzListPtr list(TLIBCSzListAlloc(0));
      int result = servicecfg_config_info_get("svc", c.selector, list.handle());
      return std::to_string(result) + " " + (result == 0 ? list_text(list.get()) : error_text());
    });
    EXPECT_EQ(got, c.result) << "selector " << c.selector;
  }
}

TEST(ServicecfgInfoGet, EnclosingMemberNotAnObjectAndMissingService) {
  ServiceRoot root;
  root.write(kBase, R"({"auto_start": "yes", "init_job_map": {"upstart": ["svc"]}})");
  root.write(kOverride, R"({"required_resource": ["volume"]})");
  std::string got = root.run([] {
    SzListPtr list(TLIBCSzListAlloc(0));
    TLIBSzList* none = nullptr;
    std::string text = std::to_string(
        servicecfg_config_info_get("svc", SERVICECFG_INFO_VOLUME, list.handle()));
    text += " " + error_text();
    text += " / " + std::to_string(
                        servicecfg_config_info_get("none", SERVICECFG_INFO_CUSTOM, list.handle()));
    text += " / " + std::to_string(servicecfg_config_info_get("svc", SERVICECFG_INFO_CUSTOM, &none));
    text += " / " + std::to_string(servicecfg_config_info_get(nullptr, SERVICECFG_INFO_CUSTOM,
                                                               list.handle()));
    return text;
  });
  EXPECT_EQ(got, "-1 0x4000 servicecfg_config_info_get / -1 / -1 / -1");
}

TEST(ServicecfgInfoSet, WritesTheSelectorsLayer) {
  struct Case {
    const char* name;
    unsigned selector;
    const char* before;  // the layer file, null for none
    const char* file;    // the file checked afterwards
    const char* after;   // its content, compact
  };
  static const Case cases[] = {
      {"custom into a new run-time file", SERVICECFG_INFO_CUSTOM, nullptr, kRuntime,
       R"({"custom":["x","y"]})"},
      {"custom replaced, other members kept", SERVICECFG_INFO_CUSTOM,
       R"({"pause": "yes", "custom": ["old"], "n": 2})", kRuntime,
       R"({"pause":"yes","n":2,"custom":["x","y"]})"},
      {"run-time file not parsing", SERVICECFG_INFO_CUSTOM, "{\"custom\"", kRuntime,
       R"({"custom":["x","y"]})"},
      {"volume into a new override", SERVICECFG_INFO_VOLUME, nullptr, kOverride,
       R"({"required_resource":{"volume":["x","y"]}})"},
      {"volume beside share", SERVICECFG_INFO_VOLUME,
       R"({"required_resource": {"share": ["s"], "volume": ["old"]}})", kOverride,
       R"({"required_resource":{"share":["s"],"volume":["x","y"]}})"},
      {"enclosing member not an object", SERVICECFG_INFO_SYSV, R"({"init_job_map": "u", "a": 1})",
       kOverride, R"({"init_job_map":{"sysv":["x","y"]},"a":1})"},
      {"top-level list into the override", SERVICECFG_INFO_REQUEST_SERVICE, nullptr, kOverride,
       R"({"request_service":["x","y"]})"},
  };
  for (const Case& c : cases) {
    ServiceRoot root;
    root.write(kBase, base_with(""));
    if (c.before != nullptr) {
      root.write(c.file, c.before);
    }
    std::string got = root.run([&] {
      SzListPtr list(TLIBCSzListAlloc(0));
      TLIBCSzListAppend(list.handle(), "x");
      TLIBCSzListAppend(list.handle(), "y");
      return std::to_string(servicecfg_config_info_set("svc", c.selector, list.get()));
    });
    EXPECT_EQ(got, "0") << c.name;
    JsonPtr written(json_tokener_parse(root.read(c.file).c_str()));
    ASSERT_TRUE(written) << c.name;
    EXPECT_EQ(json_object_to_json_string_ext(written.get(), JSON_C_TO_STRING_PLAIN),
              std::string(c.after))
        << c.name;
    struct stat status {};
    ASSERT_EQ(stat(root.host(c.file).c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0644u) << c.name;
  }
}

TEST(ServicecfgInfoSet, EmptyOrAbsentListRemovesTheMemberOnly) {
  for (bool absent : {false, true}) {
    ServiceRoot root;
    root.write(kBase, base_with(R"("custom": ["base"])"));
    root.write(kRuntime, R"({"pause": "yes", "custom": ["a", "b"], "n": {"k": 1}})");
    std::string got = root.run([&] {
      SzListPtr list(TLIBCSzListAlloc(0));
      int result = servicecfg_config_info_set("svc", SERVICECFG_INFO_CUSTOM,
                                              absent ? nullptr : list.get());
      return std::to_string(result);
    });
    EXPECT_EQ(got, "0") << (absent ? "absent" : "empty");
    JsonPtr written(json_tokener_parse(root.read(kRuntime).c_str()));
    ASSERT_TRUE(written);
    EXPECT_EQ(json_object_to_json_string_ext(written.get(), JSON_C_TO_STRING_PLAIN),
              std::string(R"({"pause":"yes","n":{"k":1}})"));
  }
}

TEST(ServicecfgInfoSet, ReadBackAfterSetting) {
  ServiceRoot root;
  root.write(kBase, base_with(R"("custom": ["base"])"));
  std::string got = root.run([] {
    SzListPtr list(TLIBCSzListAlloc(0));
    TLIBCSzListAppend(list.handle(), "one");
    TLIBCSzListAppend(list.handle(), "two");
    servicecfg_config_info_set("svc", SERVICECFG_INFO_CUSTOM, list.get());
    TLIBCSzListReset(list.get());
    servicecfg_config_info_get("svc", SERVICECFG_INFO_CUSTOM, list.handle());
    return list_text(list.get());
  });
  EXPECT_EQ(got, "one,two");
}

TEST(ServicecfgInfoSet, BadArguments) {
  ServiceRoot root;
  root.write(kBase, base_with(""));
  std::string got = root.run([] {
    std::string text = std::to_string(servicecfg_config_info_set(nullptr, 128, nullptr));
    text += " " + error_text();
    text += " / " + std::to_string(servicecfg_config_info_set("svc", 129, nullptr));
    return text + " " + error_text();
  });
  EXPECT_EQ(got,
            "-1 0x0D00 servicecfg_config_info_set / -1 0x0D00 servicecfg_config_info_set");
  EXPECT_FALSE(root.exists(kRuntime));
}

}  // namespace

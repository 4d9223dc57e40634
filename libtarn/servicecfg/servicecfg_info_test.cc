/*
 * Tests the info functions against real layer files. Each SERVICECFG_RUN block writes the base,
 * override and run-time files of service svc with Put, calls the functions and stores text in the
 * report under a key. The outcome's report is compared afterwards, and its "log" entry holds what
 * was logged. Each result is encoded as one string: the return value followed by the copied value,
 * the list or ErrorText. A single comparison therefore covers the return value, the output and the
 * recorded error.
 */
#include "libtarn/servicecfg/servicecfg_info.h"

#include <gtest/gtest.h>

#include <string>

#include "libtarn/error/error.h"
#include "libtarn/servicecfg/servicecfg_common.h"
#include "libtarn/servicecfg/servicecfg_testutil.h"

namespace {

using namespace servicecfg_test;

// The three layer files of service svc: base, override and run-time.
constexpr const char kBase[] = "/usr/tarn/etc/tarnservice.d/svc.cfg";
constexpr const char kOverride[] = "/usr/tarn/etc/tarnservice.override/svc.cfg";
constexpr const char kRuntime[] = "/run/tarnservice/service/svc.cfg";

// A valid base file with extra top-level members.
std::string BaseWith(const std::string& members) {
  // auto_start is always present because servicecfg_service_runkey_get fails without it;
  // BaseWith("") gives just the two fixed members, and any other text is added after a comma.
  return R"({"auto_start": "yes", "init_job_map": {"upstart": ["svc"]})" +
         (members.empty() ? "" : ", " + members) + "}";
}

TEST(ServicecfgStringValue, ReadsTopLevelStringsOfTheMergedView) {
  struct Case {
    const char* service;
    const char* key;
    int size;
    const char* result;
  };
  // display_name comes from the run-time file, which wins over the base. Size 4 keeps three
  // characters, "Run", and size 1 keeps an empty string, both still returning 1. An absent key
  // gives 0 and the untouched buffer. The integer "number" fails, as do size 0 and null arguments.
  // Service "none" has no files, so the error names the layer lookup.
  static const Case cases[] = {
      {.service = "svc", .key = "display_name", .size = 64, .result = "1 Runtime"},
      {.service = "svc", .key = "display_name", .size = 4, .result = "1 Run"},
      {.service = "svc", .key = "display_name", .size = 1, .result = "1 "},
      {.service = "svc", .key = "absent", .size = 64, .result = "0 "},
      {.service = "svc",
       .key = "number",
       .size = 64,
       .result = "-1 0x4000 servicecfg_string_value_get"},
      {.service = "svc",
       .key = "display_name",
       .size = 0,
       .result = "-1 0x0D00 servicecfg_string_value_get"},
      {.service = "svc",
       .key = nullptr,
       .size = 64,
       .result = "-1 0x0D00 servicecfg_string_value_get"},
      {.service = nullptr,
       .key = "display_name",
       .size = 64,
       .result = "-1 0x0D00 servicecfg_string_value_get"},
      {.service = "none",
       .key = "display_name",
       .size = 64,
       .result = "-1 0x0700 servicecfg_root_object_get_by_layer"},
  };
  for (const Case& c : cases) {
    SERVICECFG_RUN(outcome, [&](Report& report) {
      Put(kBase, BaseWith(R"("display_name": "Base", "number": 1)"));
      Put(kRuntime, R"({"display_name": "Runtime"})");
      char buffer[64] = "";
      int result = servicecfg_string_value_get(c.service, c.key, buffer, c.size);
      // On failure the recorded error is reported in place of the buffer.
      report["result"] = std::to_string(result) + " " + (result < 0 ? ErrorText() : buffer);
    });
    EXPECT_EQ(outcome.report["result"], c.result) << (c.key ? c.key : "(null)") << " " << c.size;
  }
}

TEST(ServicecfgRunkey, StartModeFromAutoStartAndPause) {
  struct Case {
    const char* members;  // of the override file
    const char* mode;
    const char* enabled;
  };
  // The override's members replace the base's "yes". pause matters only with auto_start "yes", and
  // auto_start "pause" is paused by itself; a paused service counts as enabled. "pauses" fits the
  // seven-byte buffer whole and is rejected. A non-string pause or auto_start fails inside
  // servicecfg_string_value_get, whose module the error names.
  static const Case cases[] = {
      {R"("auto_start": "yes")", "0 1", "1"},
      {R"("auto_start": "yes", "pause": "yes")", "0 3", "1"},
      {R"("auto_start": "yes", "pause": "no")", "0 1", "1"},
      {R"("auto_start": "no")", "0 2", "0"},
      {R"("auto_start": "no", "pause": "yes")", "0 2", "0"},
      {R"("auto_start": "pause")", "0 3", "1"},
      {R"("auto_start": "maybe")", "-1 0x4000 servicecfg_service_runkey_get", "0"},
      {R"("auto_start": "pauses")", "-1 0x4000 servicecfg_service_runkey_get", "0"},
      {R"("auto_start": "yes", "pause": 1)", "-1 0x4000 servicecfg_string_value_get", "0"},
      {R"("auto_start": ["yes"])", "-1 0x4000 servicecfg_string_value_get", "0"},
  };
  for (const Case& c : cases) {
    SERVICECFG_RUN(outcome, [&](Report& report) {
      Put(kBase, BaseWith(""));
      Put(kOverride, std::string("{") + c.members + "}");
      int mode = 0;
      int result = servicecfg_service_runkey_get("svc", &mode);
      report["mode"] =
          std::to_string(result) + " " + (result == 0 ? std::to_string(mode) : ErrorText());
      report["enabled"] = std::to_string(service_is_enabled("svc"));
    });
    EXPECT_EQ(outcome.report["mode"], c.mode) << c.members;
    EXPECT_EQ(outcome.report["enabled"], c.enabled) << c.members;
  }
}

TEST(ServicecfgRunkey, OverrideDisablesAndBadArgumentsAnswerNo) {
  // The same service answers 1 from the base, then 0 once the override sets "no". A null service,
  // a missing service and a null mode all fail, and the error text left is that of the last call.
  SERVICECFG_RUN(outcome, [](Report& report) {
    Put(kBase, BaseWith(""));
    std::string text = std::to_string(service_is_enabled("svc"));
    Put(kOverride, R"({"auto_start": "no"})");
    text += " " + std::to_string(service_is_enabled("svc"));
    text += " " + std::to_string(service_is_enabled(nullptr));
    text += " " + std::to_string(service_is_enabled("missing"));
    text += " " + std::to_string(servicecfg_service_runkey_get("svc", nullptr));
    report["results"] = text + " " + ErrorText();
  });
  EXPECT_EQ(outcome.report["results"], "1 0 0 0 -1 0x0D00 servicecfg_service_runkey_get");
  // service_is_enabled logs the failed condition's text through SERVICECFG_ARG_INVALID.
  EXPECT_TRUE(LogMatches(outcome.report["log"], "Invaild Argument (service == nullptr)=[1]"));
}

TEST(ServicecfgRunkey, RuntimeFileHoldingAnArrayIsDeletedByAReader) {
  // A run-time file holding an array is not an object: the answer comes from the base, and the
  // file is gone after the read.
  SERVICECFG_RUN(outcome, [](Report& report) {
    Put(kBase, BaseWith(""));
    Put(kRuntime, R"(["auto_start", "no"])");
    report["enabled"] = std::to_string(service_is_enabled("svc"));
    report["runtime left"] = Exists(kRuntime) ? "yes" : "no";
  });
  EXPECT_EQ(outcome.report["enabled"], "1");
  EXPECT_EQ(outcome.report["runtime left"], "no");
}

TEST(ServicecfgPackage, OnlyExactlyYes) {
  struct Case {
    const char* members;  // of the base file
    const char* result;
  };
  // Only the exact string "yes" counts; a different case, a trailing space, a boolean or an absent
  // member all give 0.
  static const Case cases[] = {
      {R"("is_package": "yes")", "1"},  {R"("is_package": "Yes")", "0"},
      {R"("is_package": "yes ")", "0"}, {R"("is_package": "no")", "0"},
      {R"("is_package": true)", "0"},   {"", "0"},
  };
  for (const Case& c : cases) {
    SERVICECFG_RUN(outcome, [&](Report& report) {
      Put(kBase, BaseWith(c.members));
      report["result"] = std::to_string(service_is_package("svc"));
    });
    EXPECT_EQ(outcome.report["result"], c.result) << c.members;
  }
  // A null service answers 0 and records the macro's error under service_is_package.
  SERVICECFG_RUN(outcome, [](Report& report) {
    int result = service_is_package(nullptr);
    report["result"] = std::to_string(result) + " " + ErrorText();
  });
  EXPECT_EQ(outcome.report["result"], "0 0x0D00 service_is_package");
  EXPECT_TRUE(LogMatches(outcome.report["log"], "Invaild Argument (service == nullptr)=[1]"));
}

TEST(ServicecfgListFromArray, AppendsNewStringsInOrder) {
  struct Case {
    const char* json;
    const char* result;
  };
  // Each list starts as [old]. Duplicates, non-strings and the existing "old" are skipped, giving
  // count 4. An empty array returns 1, the count of [old]. A string or a missing member returns 0
  // and adds nothing.
  static const Case cases[] = {
      {R"({"list": ["b", "a", "b", 3, null, "c", "old"]})", "4 old,b,a,c"},
      {R"({"list": []})", "1 old"},
      {R"({"list": "a"})", "0 old"},
      {R"({"other": ["a"]})", "0 old"},
  };
  for (const Case& c : cases) {
    JsonPtr object(json_tokener_parse(c.json));
    SzListPtr list(TLIBCSzListAlloc(0));
    ASSERT_EQ(TLIBCSzListAppend(list.handle(), "old"), 0);
    int result = servicecfg_list_get_from_array(object.get(), "list", list.handle());
    EXPECT_EQ(std::to_string(result) + " " + ListText(list.get()), c.result) << c.json;
  }
}

TEST(ServicecfgListFromArray, GrowsTheCallersList) {
  JsonPtr object(json_object_new_object());
  JsonPtr array(json_object_new_array());
  // Two hundred items make the list, allocated with size 0, grow through the handle; the first and
  // last items are checked to show order and completeness.
  for (int i = 0; i < 200; ++i) {
    std::string item = "item-" + std::to_string(i);
    json_object_array_add(array.get(), json_object_new_string(item.c_str()));
  }
  json_object_object_add(object.get(), "list", array.release());
  SzListPtr list(TLIBCSzListAlloc(0));
  ASSERT_EQ(servicecfg_list_get_from_array(object.get(), "list", list.handle()), 200);
  EXPECT_STREQ(TLIBCSzListGet(list.get(), 0), "item-0");
  EXPECT_STREQ(TLIBCSzListGet(list.get(), 199), "item-199");
}

TEST(ServicecfgListFromArray, BadArguments) {
  JsonPtr object(json_object_new_object());
  SzListPtr list(TLIBCSzListAlloc(0));
  TLIBSzList* none = nullptr;
  // Each argument is checked, including a handle whose list pointer is null; only the last error
  // is compared.
  EXPECT_EQ(servicecfg_list_get_from_array(nullptr, "list", list.handle()), -1);
  EXPECT_EQ(servicecfg_list_get_from_array(object.get(), nullptr, list.handle()), -1);
  EXPECT_EQ(servicecfg_list_get_from_array(object.get(), "list", nullptr), -1);
  EXPECT_EQ(servicecfg_list_get_from_array(object.get(), "list", &none), -1);
  EXPECT_EQ(ErrorText(), "0x0D00 servicecfg_list_get_from_array");
}

TEST(ServicecfgInfoGet, SelectorsReadTheMergedView) {
  struct Case {
    unsigned selector;
    const char* result;
  };
  // custom comes only from the run-time file, whose array replaces the override's and base's
  // whole, with its repeated entries dropped. volume's repeated v1 is dropped too. share is absent
  // under required_resource and gives 0 with an empty list. Selector 3, the bits of volume and
  // share together, and selector 0 match no row.
  static const Case cases[] = {
      {.selector = SERVICECFG_INFO_CUSTOM, .result = "0 run,dup,other"},
      {.selector = SERVICECFG_INFO_VOLUME, .result = "0 v1,v2"},
      {.selector = SERVICECFG_INFO_SHARE, .result = "0 "},
      {.selector = SERVICECFG_INFO_UPSTART, .result = "0 svc"},
      {.selector = SERVICECFG_INFO_SYSV, .result = "0 s1"},
      {.selector = SERVICECFG_INFO_REQUIRED_SERVICE, .result = "0 req"},
      {.selector = SERVICECFG_INFO_CONFLICT_SERVICE, .result = "0 con"},
      {.selector = SERVICECFG_INFO_FIREWALL_SECTION, .result = "0 fw"},
      {.selector = SERVICECFG_INFO_REQUEST_SERVICE, .result = "0 rq"},
      {.selector = 3, .result = "-1 0x0D00 servicecfg_config_info_get"},
      {.selector = 0, .result = "-1 0x0D00 servicecfg_config_info_get"},
  };
  for (const Case& c : cases) {
    SERVICECFG_RUN(outcome, [&](Report& report) {
      Put(kBase, R"({"auto_start": "yes", "init_job_map": {"upstart": ["svc"], "sysv": ["s1"]},
                     "required_resource": {"volume": ["v1", "v2", "v1"]},
                     "required_tarnservice": ["req"], "conflict_tarnservice": ["con"],
                     "firewall_section_map": ["fw"], "request_service": ["rq"],
                     "custom": ["base"]})");
      Put(kOverride, R"({"custom": ["override"]})");
      Put(kRuntime, R"({"custom": ["run", "dup", "dup", "other", "run"]})");
      SzListPtr list(TLIBCSzListAlloc(0));
      int result = servicecfg_config_info_get("svc", c.selector, list.handle());
      report["result"] =
          std::to_string(result) + " " + (result == 0 ? ListText(list.get()) : ErrorText());
    });
    EXPECT_EQ(outcome.report["result"], c.result) << "selector " << c.selector;
  }
}

TEST(ServicecfgInfoGet, EnclosingMemberNotAnObjectAndMissingArguments) {
  SERVICECFG_RUN(outcome, [](Report& report) {
    Put(kBase, BaseWith(""));
    // The override's required_resource is an array, so the volume lookup fails instead of
    // answering 0.
    Put(kOverride, R"({"required_resource": ["volume"]})");
    SzListPtr list(TLIBCSzListAlloc(0));
    TLIBSzList* none = nullptr;
    std::string text =
        std::to_string(servicecfg_config_info_get("svc", SERVICECFG_INFO_VOLUME, list.handle()));
    text += " " + ErrorText();
    // The later calls show the layer lookup's error for an unknown service, then the argument
    // errors for a null list pointer and a null service.
    int result = servicecfg_config_info_get("none", SERVICECFG_INFO_CUSTOM, list.handle());
    text += " / " + std::to_string(result) + " " + ErrorText();
    result = servicecfg_config_info_get("svc", SERVICECFG_INFO_CUSTOM, &none);
    text += " / " + std::to_string(result) + " " + ErrorText();
    result = servicecfg_config_info_get(nullptr, SERVICECFG_INFO_CUSTOM, list.handle());
    text += " / " + std::to_string(result) + " " + ErrorText();
    report["results"] = text;
  });
  EXPECT_EQ(
      outcome.report["results"],
      "-1 0x4000 servicecfg_config_info_get / -1 0x0700 servicecfg_root_object_get_by_layer / "
      "-1 0x0D00 servicecfg_config_info_get / -1 0x0D00 servicecfg_config_info_get");
}

TEST(ServicecfgInfoSet, WritesTheSelectorsLayer) {
  struct Case {
    const char* name;
    unsigned selector;
    const char* before;  // the layer file, null for none
    const char* file;    // the file checked afterwards
    const char* after;   // its content, compact
  };
  // Each case starts from the base file plus an optional layer file and writes the list x, y.
  // Other members of the layer are kept, and a rewritten custom moves to the end. A run-time file
  // that doesn't parse is replaced whole. Lists with an enclosing object go under it in the
  // override, creating it, keeping a sibling, or replacing a non-object in its place. Nothing from
  // the base is copied in.
  static const Case cases[] = {
      {.name = "custom into a new run-time file",
       .selector = SERVICECFG_INFO_CUSTOM,
       .before = nullptr,
       .file = kRuntime,
       .after = R"({"custom":["x","y"]})"},
      {.name = "custom replaced, other members kept",
       .selector = SERVICECFG_INFO_CUSTOM,
       .before = R"({"pause": "yes", "custom": ["old"], "n": 2})",
       .file = kRuntime,
       .after = R"({"pause":"yes","n":2,"custom":["x","y"]})"},
      {.name = "run-time file not parsing",
       .selector = SERVICECFG_INFO_CUSTOM,
       .before = "{\"custom\"",
       .file = kRuntime,
       .after = R"({"custom":["x","y"]})"},
      {.name = "volume into a new override",
       .selector = SERVICECFG_INFO_VOLUME,
       .before = nullptr,
       .file = kOverride,
       .after = R"({"required_resource":{"volume":["x","y"]}})"},
      {.name = "volume beside share",
       .selector = SERVICECFG_INFO_VOLUME,
       .before = R"({"required_resource": {"share": ["s"], "volume": ["old"]}})",
       .file = kOverride,
       .after = R"({"required_resource":{"share":["s"],"volume":["x","y"]}})"},
      {.name = "enclosing member not an object",
       .selector = SERVICECFG_INFO_SYSV,
       .before = R"({"init_job_map": "u", "a": 1})",
       .file = kOverride,
       .after = R"({"init_job_map":{"sysv":["x","y"]},"a":1})"},
      {.name = "top-level list into the override",
       .selector = SERVICECFG_INFO_REQUEST_SERVICE,
       .before = nullptr,
       .file = kOverride,
       .after = R"({"request_service":["x","y"]})"},
  };
  for (const Case& c : cases) {
    SERVICECFG_RUN(outcome, [&](Report& report) {
      Put(kBase, BaseWith(""));
      if (c.before != nullptr) {
        Put(c.file, c.before);
      }
      SzListPtr list(TLIBCSzListAlloc(0));
      // The file written shows the list as it was stored.
      (void)TLIBCSzListAppend(list.handle(), "x");
      (void)TLIBCSzListAppend(list.handle(), "y");
      report["result"] = std::to_string(servicecfg_config_info_set("svc", c.selector, list.get()));
      // FileJson gives the file's content compactly and ModeText its permission bits, expected to
      // be 0644 for each layer file written.
      report["file"] = FileJson(c.file);
      report["mode"] = ModeText(c.file);
    });
    EXPECT_EQ(outcome.report["result"], "0") << c.name;
    EXPECT_EQ(outcome.report["file"], c.after) << c.name;
    EXPECT_EQ(outcome.report["mode"], "0644") << c.name;
  }
}

TEST(ServicecfgInfoSet, EmptyOrAbsentListRemovesTheMemberOnly) {
  // An empty list and a null list both remove custom from the run-time file, leaving the other
  // members, including a nested object, as they were.
  for (bool absent : {false, true}) {
    SERVICECFG_RUN(outcome, [&](Report& report) {
      Put(kBase, BaseWith(R"("custom": ["base"])"));
      Put(kRuntime, R"({"pause": "yes", "custom": ["a", "b"], "n": {"k": 1}})");
      SzListPtr list(TLIBCSzListAlloc(0));
      int result =
          servicecfg_config_info_set("svc", SERVICECFG_INFO_CUSTOM, absent ? nullptr : list.get());
      report["result"] = std::to_string(result);
      report["file"] = FileJson(kRuntime);
    });
    EXPECT_EQ(outcome.report["result"], "0") << (absent ? "absent" : "empty");
    EXPECT_EQ(outcome.report["file"], R"({"pause":"yes","n":{"k":1}})")
        << (absent ? "absent" : "empty");
  }
}

TEST(ServicecfgInfoSet, ReadBackAfterSetting) {
  SERVICECFG_RUN(outcome, [](Report& report) {
    // In the merged view, the base's custom is replaced by the run-time list just written.
    Put(kBase, BaseWith(R"("custom": ["base"])"));
    SzListPtr list(TLIBCSzListAlloc(0));
    // The list read back shows whether each step did its part.
    (void)TLIBCSzListAppend(list.handle(), "one");
    (void)TLIBCSzListAppend(list.handle(), "two");
    (void)servicecfg_config_info_set("svc", SERVICECFG_INFO_CUSTOM, list.get());
    // Reset empties the list, since servicecfg_config_info_get appends to it.
    TLIBCSzListReset(list.get());
    (void)servicecfg_config_info_get("svc", SERVICECFG_INFO_CUSTOM, list.handle());
    report["list"] = ListText(list.get());
  });
  EXPECT_EQ(outcome.report["list"], "one,two");
}

TEST(ServicecfgInfoSet, BadArguments) {
  SERVICECFG_RUN(outcome, [](Report& report) {
    Put(kBase, BaseWith(""));
    // 128 is a valid selector here, so only the null service is wrong; 129, custom plus volume,
    // matches no row. Neither call writes a run-time file.
    std::string text = std::to_string(servicecfg_config_info_set(nullptr, 128, nullptr));
    text += " " + ErrorText();
    text += " / " + std::to_string(servicecfg_config_info_set("svc", 129, nullptr));
    report["results"] = text + " " + ErrorText();
    report["runtime written"] = Exists(kRuntime) ? "yes" : "no";
  });
  EXPECT_EQ(outcome.report["results"],
            "-1 0x0D00 servicecfg_config_info_set / -1 0x0D00 servicecfg_config_info_set");
  EXPECT_EQ(outcome.report["runtime written"], "no");
}

}  // namespace

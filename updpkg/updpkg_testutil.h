// Test helper for the package tool: the real updpkg installed in a
// simulated appliance, run there, and its JSON output read back.
#pragma once

#include <json-c/json.h>

#include <string>
#include <vector>

#include "libtarn/servicecfg/servicecfg_common.h"
#include "tests/appliance/fixture.h"

namespace updpkg_test {

inline constexpr char kTool[] = "/usr/local/bin/updpkg";
inline constexpr char kPackageDir[] = "/volume1/upd@te";

inline bool InstallTool(appliance::Appliance& app) {
  return app.install_program(UPDPKG_BINARY, kTool);
}

// Runs updpkg with arguments inside the appliance.
inline appliance::RunResult Run(appliance::Appliance& app, std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), kTool);
  return app.run(arguments);
}

inline JsonPtr Parse(const std::string& text) { return JsonPtr(json_tokener_parse(text.c_str())); }

// The member key of object (null when absent).
inline json_object* Member(json_object* object, const char* key) {
  json_object* value = nullptr;
  return object != nullptr && json_object_object_get_ex(object, key, &value) ? value : nullptr;
}

inline std::string Text(json_object* object, const char* key) {
  json_object* value = Member(object, key);
  return value != nullptr ? json_object_get_string(value) : "";
}

inline int64_t Number(json_object* object, const char* key) {
  return json_object_get_int64(Member(object, key));
}

}  // namespace updpkg_test

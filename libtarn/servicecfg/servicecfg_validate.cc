/*
 * Checks service base files against a fixed schema and lists the valid ones. servicecfg_validate
 * reads a file, parses it as JSON and tests the kSchema rows in order through row_holds, stopping
 * at the first row that fails. servicecfg_enum takes the .cfg regular files of the base folder,
 * validates each one and moves failures into the error folder. service_enum runs servicecfg_enum
 * into a scratch list and cuts each path down to a bare service name. Both listings append to the
 * caller's list, so items already in it stay.
 */
#include "libtarn/servicecfg/servicecfg_validate.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>

#include "libtarn/file/file_helpers.h"
#include "libtarn/servicecfg/servicecfg_common.h"

namespace {

constexpr const char kModuleValidate[] = "servicecfg_validate";
constexpr const char kModuleEnum[] = "servicecfg_enum";
constexpr const char kModuleServiceEnum[] = "service_enum";

// One rule of the base-file schema; parent null means the top-level object.
struct SchemaRow {
  const char* key;
  // Name of a top-level member that must be an object holding key; the lookup goes only one level
  // deep.
  const char* parent;
  json_type type;
  // A missing optional key passes, but once present it must have the type, and an array must also
  // be non-empty.
  bool required;
};

// Rows are checked in this order and the first failure ends validation, so a missing init_job_map
// is reported before upstart. Keys not listed here are never looked at, so unknown members are
// allowed.
constexpr SchemaRow kSchema[] = {
    {"service_name", nullptr, json_type_string, false},
    {"user_controllable", nullptr, json_type_string, false},
    {"support_one_click_enable", nullptr, json_type_string, false},
    {"auto_start", nullptr, json_type_string, true},
    {"volume", "required_resource", json_type_array, false},
    {"share", "required_resource", json_type_array, false},
    {"custom", "required_resource", json_type_array, false},
    {"init_job_map", nullptr, json_type_object, true},
    {"upstart", "init_job_map", json_type_array, true},
    {"sysv", "init_job_map", json_type_array, false},
    {"required_tarnservice", nullptr, json_type_array, false},
    {"conflict_tarnservice", nullptr, json_type_array, false},
    {"firewall_section_map", nullptr, json_type_array, false},
    {"status_hook", nullptr, json_type_string, false},
    {"start_hook", nullptr, json_type_string, false},
    {"stop_hook", nullptr, json_type_string, false},
    {"restart_hook", nullptr, json_type_string, false},
    {"reload_hook", nullptr, json_type_string, false},
    {"display_name", nullptr, json_type_string, false},
    {"skip_bootup_check", nullptr, json_type_string, false},
    {"request_service", nullptr, json_type_array, false},
    {"set_start_on_bootup", nullptr, json_type_string, false},
    {"set_stop_on_bootup", nullptr, json_type_string, false},
};

// Only names ending in this are taken; a bare "cfg" is too short to match.
constexpr std::string_view kSuffix = ".cfg";
// Paths of base files are formed in buffers of this size; a name that would
// not fit is left alone rather than cut to the name of another file.
constexpr size_t kBasePathSize = 255;
constexpr int kListSize = 1024;

// True when root meets one row. A missing parent passes for an optional row, so an absent
// required_resource lets volume, share and custom through. For a non-object parent the row's
// parent is logged, or path for top-level rows, so a file whose top level is an array is reported
// by its path.
[[nodiscard]] bool row_holds(json_object* root, const char* path, const SchemaRow& row) {
  json_object* parent = root;
  const char* parent_name = path;
  if (row.parent != nullptr) {
    parent_name = row.parent;
    if (!json_object_object_get_ex(root, row.parent, &parent)) {
      if (!row.required) {
        return true;
      }
      TLOG(LOG_ERR, kModuleValidate, "required object [%s] is not exist", row.parent);
      return false;
    }
  }
  if (!json_object_is_type(parent, json_type_object)) {
    TLOG(LOG_ERR, kModuleValidate, "[%s] is not a json type object", parent_name);
    return false;
  }
  json_object* value = nullptr;
  if (!json_object_object_get_ex(parent, row.key, &value)) {
    if (!row.required) {
      return true;
    }
    TLOG(LOG_ERR, kModuleValidate, "required key [%s] not exist", row.key);
    return false;
  }
  // A key present with a JSON null counts as found here and then fails this type test.
  if (!json_object_is_type(value, row.type)) {
    TLOG(LOG_ERR, kModuleValidate, "[%s] json type is not correct", row.key);
    return false;
  }
  // Any array that is present must hold at least one item, optional or not: "sysv": [] fails even
  // though sysv may be left out.
  if (row.type == json_type_array && json_object_array_length(value) == 0) {
    TLOG(LOG_ERR, kModuleValidate, "[%s] json array is empty", row.key);
    return false;
  }
  return true;
}

// Failures here are only logged and the caller carries on either way. An existing folder (EEXIST)
// is expected after the first move and is not logged. rename replaces a file of the same name
// already in the folder.
void move_to_error_folder(const std::string& path, const char* name) {
  if (mkdir(SERVICECFG_ERROR_DIR, 0755) != 0 && errno != EEXIST) {
    TLOG(LOG_ERR, kModuleEnum, "Failed to mkdir [%s] errno=%d/%m", SERVICECFG_ERROR_DIR, errno);
  }
  std::string target = std::string(SERVICECFG_ERROR_DIR "/") + name;
  if (rename(path.c_str(), target.c_str()) != 0) {
    TLOG(LOG_ERR, kModuleEnum, "Failed to move file [%s] to [%s] errno=%d/%m", path.c_str(),
         target.c_str(), errno);
  }
}

}  // namespace

int servicecfg_validate(const char* path) {
  if (path == nullptr) {
    TLOG(LOG_ERR, kModuleValidate, "Bad Parameters.");
    ERROR_SET(ERR_BAD_PARAMETER, kModuleValidate);
    return -1;
  }
  // A missing file (ENOENT) gets its own error code, while any other failure, such as a path
  // through a regular file, gets the system-call code; neither case is logged.
  if (access(path, R_OK) != 0) {
    if (errno == ENOENT) {
      ERROR_SET(ERR_NOT_FOUND, kModuleValidate);
    } else {
      ERROR_SET(ERR_SYSCALL, kModuleValidate);
    }
    return -1;
  }
  // A null result covers text that does not parse, including an empty file.
  JsonPtr root = servicecfg_json_read(path);
  if (!root) {
    TLOG(LOG_ERR, kModuleValidate, "[%s] is not a json format file.", path);
    ERROR_SET(ERR_BAD_JSON, kModuleValidate);
    return -1;
  }
  for (const SchemaRow& row : kSchema) {
    if (!row_holds(root.get(), path, row)) {
      TLOG(LOG_ERR, kModuleValidate, "[%s] CheckFromat failed", path);
      ERROR_SET(ERR_BAD_JSON, kModuleValidate);
      return -1;
    }
  }
  return 0;
}

// list must point at an allocated list. Names are gathered in a scratch list that SzListPtr
// releases on every return; if the folder cannot be listed, -1 comes back with no error recorded
// by this function.
int servicecfg_enum(TLIBSzList** list) {
  if (list == nullptr || *list == nullptr) {
    ERROR_SET(ERR_BAD_PARAMETER, kModuleEnum);
    return -1;
  }
  SzListPtr names(TLIBCSzListAlloc(kListSize));
  if (!names ||
      TLIBCFileEnumDir(SERVICECFG_BASE_DIR, nullptr, names.handle(), FILE_ENUM_REGULAR_FILES) < 0) {
    return -1;
  }
  for (int i = 0; i < names->itemCount; ++i) {
    const char* name = TLIBCSzListGet(names.get(), i);
    if (name == nullptr || !std::string_view(name).ends_with(kSuffix)) {
      continue;
    }
    std::string path = std::string(SERVICECFG_BASE_DIR "/") + name;
    // The base folder plus "/" is 28 characters, so a name of 227 or more characters gives a path
    // of at least 255 and is skipped, neither validated nor moved.
    if (path.size() >= kBasePathSize) {
      TLOG(LOG_ERR, kModuleEnum, "Skip service file with too long a name [%s]", name);
      continue;
    }
    if (servicecfg_validate(path.c_str()) != 0) {
      move_to_error_folder(path, name);
      continue;
    }
    // A failed append returns -1 with the earlier paths already left in the caller's list.
    if (TLIBCSzListAppend(list, path.c_str()) < 0) {
      return -1;
    }
  }
  return 0;
}

int service_enum(TLIBSzList** list) {
  if (list == nullptr || *list == nullptr) {
    ERROR_SET(ERR_BAD_PARAMETER, kModuleServiceEnum);
    return -1;
  }
  SzListPtr paths(TLIBCSzListAlloc(kListSize));
  if (!paths || servicecfg_enum(paths.handle()) != 0) {
    return -1;
  }
  for (int i = 0; i < paths->itemCount; ++i) {
    std::string_view path = TLIBCSzListGet(paths.get(), i);
    // Each path comes from servicecfg_enum, so it holds a "/" and ends in ".cfg":
    // "/usr/tarn/etc/tarnservice.d/a.cfg" becomes "a".
    std::string_view name = path.substr(path.rfind('/') + 1);
    name.remove_suffix(kSuffix.size());
    // The view points into the scratch list's path, where ".cfg" still follows the name, so it is
    // copied to get a terminated string.
    if (TLIBCSzListAppend(list, std::string(name).c_str()) < 0) {
      return -1;
    }
  }
  return 0;
}

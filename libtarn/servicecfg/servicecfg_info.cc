/*
 * Reads string values and string lists from a service's merged description, and writes one list at
 * a time back to a single layer. Readers take the merged root from servicecfg_root_object_get and
 * drop it on return. servicecfg_config_info_set instead loads only the layer its selector belongs
 * to, edits it in memory and passes it to servicecfg_root_object_set. kInfoRows ties each list
 * selector to its array name, enclosing object and layer, and both list functions look it up
 * first. The start mode and package checks are built on servicecfg_string_value_get.
 */
#include "libtarn/servicecfg/servicecfg_info.h"

#include <cstring>

#include "libtarn/servicecfg/servicecfg_common.h"
#include "libtarn/servicecfg/servicecfg_store.h"

namespace {

constexpr const char kModuleStringValueGet[] = "servicecfg_string_value_get";
constexpr const char kModuleRunkeyGet[] = "servicecfg_service_runkey_get";
constexpr const char kModuleIsEnabled[] = "service_is_enabled";
constexpr const char kModuleIsPackage[] = "service_is_package";
constexpr const char kModuleListGet[] = "servicecfg_list_get_from_array";
constexpr const char kModuleInfoGet[] = "servicecfg_config_info_get";
constexpr const char kModuleInfoSet[] = "servicecfg_config_info_set";

// Where a selector's list lies: the array name, its enclosing object (null
// for the top level) and the layer the list is written to.
struct InfoRow {
  unsigned selector;
  const char* name;
  const char* parent;
  int layer;
};

// Selectors match exactly, so a combination of bits such as 3 finds no row and is rejected as a
// bad parameter; only custom is written to the run-time layer.
constexpr InfoRow kInfoRows[] = {
    {SERVICECFG_INFO_VOLUME, "volume", "required_resource", SERVICECFG_LAYER_OVERRIDE},
    {SERVICECFG_INFO_SHARE, "share", "required_resource", SERVICECFG_LAYER_OVERRIDE},
    {SERVICECFG_INFO_CUSTOM, "custom", nullptr, SERVICECFG_LAYER_RUNTIME},
    {SERVICECFG_INFO_UPSTART, "upstart", "init_job_map", SERVICECFG_LAYER_OVERRIDE},
    {SERVICECFG_INFO_SYSV, "sysv", "init_job_map", SERVICECFG_LAYER_OVERRIDE},
    {SERVICECFG_INFO_REQUIRED_SERVICE, "required_tarnservice", nullptr, SERVICECFG_LAYER_OVERRIDE},
    {SERVICECFG_INFO_CONFLICT_SERVICE, "conflict_tarnservice", nullptr, SERVICECFG_LAYER_OVERRIDE},
    {SERVICECFG_INFO_FIREWALL_SECTION, "firewall_section_map", nullptr, SERVICECFG_LAYER_OVERRIDE},
    {SERVICECFG_INFO_REQUEST_SERVICE, "request_service", nullptr, SERVICECFG_LAYER_OVERRIDE},
};

[[nodiscard]] const InfoRow* info_row_find(unsigned selector) {
  for (const InfoRow& row : kInfoRows) {
    if (row.selector == selector) {
      return &row;
    }
  }
  return nullptr;
}

// Holds every valid start value and, being one byte longer than the longest,
// never lets a longer value be cut down to a valid one.
constexpr int kStartValueSize = 7;

}  // namespace

int servicecfg_string_value_get(const char* service, const char* key, char* buffer, int size) {
  if (service == nullptr || key == nullptr || buffer == nullptr || size <= 0) {
    ERROR_SET(ERR_BAD_PARAMETER, kModuleStringValueGet);
    return -1;
  }
  JsonPtr root(servicecfg_root_object_get(service));
  if (!root) {
    return -1;
  }
  json_object* value = nullptr;
  if (!json_object_object_get_ex(root.get(), key, &value)) {
    // An absent key is not an error and leaves buffer untouched.
    return 0;
  }
  if (!json_object_is_type(value, json_type_string)) {
    ERROR_SET(ERR_BAD_JSON, kModuleStringValueGet);
    return -1;
  }
  // strncpy does not terminate a value cut at size - 1 bytes, hence the explicit NUL: size 4 turns
  // "Runtime" into "Run", and size 1 yields an empty string that is still reported as found.
  std::strncpy(buffer, json_object_get_string(value), static_cast<size_t>(size) - 1);
  buffer[size - 1] = '\0';
  return 1;
}

int servicecfg_service_runkey_get(const char* service, int* mode) {
  if (service == nullptr || mode == nullptr) {
    ERROR_SET(ERR_BAD_PARAMETER, kModuleRunkeyGet);
    return -1;
  }
  char auto_start[kStartValueSize] = "";
  char pause[kStartValueSize] = "";
  // The base file always holds auto_start, and upper layers can only replace it.
  if (servicecfg_string_value_get(service, "auto_start", auto_start, sizeof auto_start) != 1 ||
      servicecfg_string_value_get(service, "pause", pause, sizeof pause) < 0) {
    // An absent auto_start (0) fails, while an absent pause stays empty and reads as not paused.
    return -1;
  }
  // pause is consulted only when auto_start is "yes"; with "no" it is ignored.
  if (std::strcmp(auto_start, "yes") == 0) {
    *mode = std::strcmp(pause, "yes") == 0 ? SERVICE_START_PAUSED : SERVICE_START_ENABLED;
  } else if (std::strcmp(auto_start, "no") == 0) {
    *mode = SERVICE_START_DISABLED;
  } else if (std::strcmp(auto_start, "pause") == 0) {
    *mode = SERVICE_START_PAUSED;
  } else {
    ERROR_SET(ERR_BAD_JSON, kModuleRunkeyGet);
    return -1;
  }
  return 0;
}

int service_is_enabled(const char* service) {
  if (SERVICECFG_ARG_INVALID(kModuleIsEnabled, service == nullptr)) {
    return 0;
  }
  int mode = 0;
  // Any failure, a missing service or a bad auto_start included, reads as not enabled, and a
  // paused service counts as enabled.
  if (servicecfg_service_runkey_get(service, &mode) != 0) {
    return 0;
  }
  return mode == SERVICE_START_ENABLED || mode == SERVICE_START_PAUSED ? 1 : 0;
}

int service_is_package(const char* service) {
  if (SERVICECFG_ARG_INVALID(kModuleIsPackage, service == nullptr)) {
    return 0;
  }
  char value[32] = "";
  // Exact comparison, so "Yes", "yes " or a non-string value gives 0.
  return servicecfg_string_value_get(service, "is_package", value, sizeof value) == 1 &&
                 std::strcmp(value, "yes") == 0
             ? 1
             : 0;
}

int servicecfg_list_get_from_array(json_object* object, const char* name, TLIBSzList** list) {
  // *list must already be allocated; its address is passed on to TLIBCSzListAppend.
  if (object == nullptr || name == nullptr || list == nullptr || *list == nullptr) {
    ERROR_SET(ERR_BAD_PARAMETER, kModuleListGet);
    return -1;
  }
  json_object* array = nullptr;
  // A missing member or a non-array is no error and leaves the list unchanged.
  if (!json_object_object_get_ex(object, name, &array) ||
      !json_object_is_type(array, json_type_array)) {
    return 0;
  }
  size_t length = json_object_array_length(array);
  for (size_t i = 0; i < length; ++i) {
    json_object* item = json_object_array_get_idx(array, i);
    if (!json_object_is_type(item, json_type_string)) {
      continue;
    }
    const char* text = json_object_get_string(item);
    // Strings already in the list, whether from the caller or from earlier in this array, are
    // skipped, so order is first appearance: ["b","a","b",3,null,"c","old"] over [old] gives
    // old,b,a,c.
    if (TLIBCSzListFind(*list, text) < 0 && TLIBCSzListAppend(list, text) < 0) {
      return -1;
    }
  }
  // The whole list's count, not the number added: an empty array over [old] returns 1.
  return (*list)->itemCount;
}

int servicecfg_config_info_get(const char* service, unsigned selector, TLIBSzList** list) {
  const InfoRow* row = info_row_find(selector);
  if (service == nullptr || list == nullptr || *list == nullptr || row == nullptr) {
    ERROR_SET(ERR_BAD_PARAMETER, kModuleInfoGet);
    return -1;
  }
  JsonPtr root(servicecfg_root_object_get(service));
  if (!root) {
    return -1;
  }
  json_object* parent = root.get();
  if (row->parent != nullptr) {
    // No enclosing object means no list: 0 with the list unchanged.
    if (!json_object_object_get_ex(root.get(), row->parent, &parent)) {
      return 0;
    }
    if (!json_object_is_type(parent, json_type_object)) {
      ERROR_SET(ERR_BAD_JSON, kModuleInfoGet);
      return -1;
    }
  }
  return servicecfg_list_get_from_array(parent, row->name, list) < 0 ? -1 : 0;
}

int servicecfg_config_info_set(const char* service, unsigned selector, const TLIBSzList* list) {
  const InfoRow* row = info_row_find(selector);
  if (service == nullptr || row == nullptr) {
    ERROR_SET(ERR_BAD_PARAMETER, kModuleInfoSet);
    return -1;
  }
  // The selector's own layer is loaded rather than the merged view, so the file written back holds
  // that layer's members plus this list.
  JsonPtr root(servicecfg_root_object_get_by_layer(service, row->layer));
  if (!root) {
    TLOG(LOG_ERR, kModuleInfoSet, "Failed to get json object for set service config info");
    return -1;
  }
  json_object* parent = root.get();
  if (row->parent != nullptr) {
    if (!json_object_object_get_ex(root.get(), row->parent, &parent) ||
        !json_object_is_type(parent, json_type_object)) {
      // A missing or non-object enclosing member is replaced by a new empty object, so a string
      // held there is dropped.
      JsonPtr fresh(json_object_new_object());
      // parent is read before the move empties fresh; once added, root keeps the object alive.
      parent = fresh.get();
      if (!fresh || !servicecfg_json_add(root.get(), row->parent, std::move(fresh))) {
        ERROR_SET(ERR_OUT_OF_MEMORY, kModuleInfoSet);
        return -1;
      }
    }
  }
  // Deleting first lets an empty or null list simply remove the member, and puts a rewritten
  // member after the others: {"custom":["old"],"n":2} becomes {"n":2,"custom":[...]}.
  json_object_object_del(parent, row->name);
  if (list != nullptr && list->itemCount > 0) {
    JsonPtr array(json_object_new_array());
    if (!array) {
      ERROR_SET(ERR_OUT_OF_MEMORY, kModuleInfoSet);
      return -1;
    }
    for (int i = 0; i < list->itemCount; ++i) {
      JsonPtr text(json_object_new_string(TLIBCSzListGet(list, i)));
      if (!text || json_object_array_add(array.get(), text.get()) != 0) {
        ERROR_SET(ERR_OUT_OF_MEMORY, kModuleInfoSet);
        return -1;
      }
      // The string belongs to the array only once added; on a failure the array is freed together
      // with the strings it already holds.
      text.release();
    }
    if (!servicecfg_json_add(parent, row->name, std::move(array))) {
      ERROR_SET(ERR_OUT_OF_MEMORY, kModuleInfoSet);
      return -1;
    }
  }
  // Everything above changed only the in-memory root, so an earlier failure writes nothing.
  return servicecfg_root_object_set(service, root.get(), row->layer);
}

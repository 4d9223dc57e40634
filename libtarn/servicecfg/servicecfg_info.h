// Values and string lists read from a service's merged description, and the
// lists written back to their layer.
#pragma once

#include <json-c/json.h>

#include "libtarn/list/szlist.h"

// Start modes of servicecfg_service_runkey_get.
enum {
  SERVICE_START_ENABLED = 1,
  SERVICE_START_DISABLED = 2,
  SERVICE_START_PAUSED = 3,
};

// Selectors of servicecfg_config_info_get and _set: one string list each.
enum : unsigned {
  SERVICECFG_INFO_VOLUME = 1,
  SERVICECFG_INFO_SHARE = 2,
  SERVICECFG_INFO_UPSTART = 4,
  SERVICECFG_INFO_SYSV = 8,
  SERVICECFG_INFO_REQUIRED_SERVICE = 16,
  SERVICECFG_INFO_CONFLICT_SERVICE = 32,
  SERVICECFG_INFO_FIREWALL_SECTION = 64,
  SERVICECFG_INFO_CUSTOM = 128,
  SERVICECFG_INFO_REQUEST_SERVICE = 256,
};

// 1 copied (truncated to size - 1 characters), 0 absent, -1 not a string or error.
[[nodiscard]] int servicecfg_string_value_get(const char* service, const char* key, char* buffer,
                                              int size);
[[nodiscard]] int servicecfg_service_runkey_get(const char* service, int* mode);
// 1 when the service starts (enabled or paused), else 0.
[[nodiscard]] int service_is_enabled(const char* service);
// 1 when the service's "is_package" is "yes", else 0.
[[nodiscard]] int service_is_package(const char* service);
// Appends the strings of the array member name that the list lacks; returns
// the list's count, 0 when there is no such array, -1 on error.
[[nodiscard]] int servicecfg_list_get_from_array(json_object* object, const char* name,
                                                 TLIBSzList** list);
// Appends the selected list of the merged view (the list is not cleared).
[[nodiscard]] int servicecfg_config_info_get(const char* service, unsigned selector,
                                             TLIBSzList** list);
// Writes the selected list to its layer; an empty or absent list removes it.
[[nodiscard]] int servicecfg_config_info_set(const char* service, unsigned selector,
                                             const TLIBSzList* list);

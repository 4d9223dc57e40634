// Layer files of a service description: paths, reading, merging and writing.
#pragma once

#include <json-c/json.h>

enum {
  SERVICECFG_LAYER_BASE = 0,      // "/usr/tarn/etc/tarnservice.d/<name>.cfg", validated
  SERVICECFG_LAYER_OVERRIDE = 1,  // "/usr/tarn/etc/tarnservice.override/<name>.cfg"
  SERVICECFG_LAYER_RUNTIME = 2,   // "/run/tarnservice/service/<name>.cfg"
};

// Formats the layer's file path of service into buffer (truncated to size).
[[nodiscard]] int servicecfg_config_path_get(int layer, const char* service, char* buffer,
                                             int size);
// One layer alone. A broken override or run-time file reads as empty; one
// holding something other than an object is deleted. The base must validate.
[[nodiscard]] json_object* servicecfg_root_object_get_by_layer(const char* service, int layer);
// The merged view: the base, then every top-level member of the override,
// then of the run-time layer.
[[nodiscard]] json_object* servicecfg_root_object_get(const char* service);
// Replaces path atomically with the pretty-printed object, mode 0644,
// creating its directory as needed.
[[nodiscard]] int servicecfg_root_object_write(const char* path, json_object* object);
[[nodiscard]] int servicecfg_root_object_set(const char* service, json_object* object, int layer);

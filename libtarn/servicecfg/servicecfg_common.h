// Pieces shared by the service configuration sources.
#pragma once

#include <json-c/json.h>

#include <memory>

#include "libtarn/error/error.h"
#include "libtarn/error/log.h"

struct JsonPut {
  void operator()(json_object* object) const { json_object_put(object); }
};
// Owns one reference of a json-c object.
using JsonPtr = std::unique_ptr<json_object, JsonPut>;

// The JSON value in the file at path, or null when it cannot be read or parsed.
[[nodiscard]] JsonPtr servicecfg_json_read(const char* path);

// Hands value over to the object under key (replacing a member of that name).
// False when out of memory; value is released then.
[[nodiscard]] bool servicecfg_json_add(json_object* object, const char* key, JsonPtr value);

// True when condition holds; then the argument check has been logged with the
// condition's text and bad parameter recorded for module.
#define SERVICECFG_ARG_INVALID(module, condition)                                                \
  ((condition)                                                                                   \
       ? (log_write(LOG_ERR, (module), __LINE__, "Invaild Argument (%s)=[%d]\n", #condition, 1), \
          error_set(ERR_BAD_PARAMETER, (module), __LINE__), true)                                \
       : false)

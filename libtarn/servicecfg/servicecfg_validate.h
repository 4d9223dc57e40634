// Base files of the service descriptions: the schema check and the listing.
#pragma once

#include "libtarn/list/szlist.h"

#define SERVICECFG_BASE_DIR "/usr/tarn/etc/tarnservice.d"
#define SERVICECFG_ERROR_DIR SERVICECFG_BASE_DIR "/error"

// 0 when the base file at path follows the schema, else -1.
[[nodiscard]] int servicecfg_validate(const char* path);
// Appends the full paths of the valid base files to the list; invalid ones
// are moved to SERVICECFG_ERROR_DIR.
[[nodiscard]] int servicecfg_enum(TLIBSzList** list);
// Appends the names of the services with a valid base file.
[[nodiscard]] int service_enum(TLIBSzList** list);

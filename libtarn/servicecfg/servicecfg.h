// The service configuration store: one JSON description per service, in up
// to three layers (base, override, run-time), merged member by member.
//
// Every JSON object handed out is owned by the caller (json_object_put); every
// string list is owned by the caller (TLIBCSzListFree).
#pragma once

#include "libtarn/servicecfg/servicecfg_info.h"
#include "libtarn/servicecfg/servicecfg_store.h"
#include "libtarn/servicecfg/servicecfg_validate.h"

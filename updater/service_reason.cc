/*
 * Clears the upgrade reason from package services. service_enum lists the names,
 * service_is_package filters them, and each package's custom info is read into one reused list,
 * stripped of the reason and written back. Each service's failure is logged and the loop goes on.
 */
#include "updater/service_reason.h"

#include "libtarn/error/log.h"
#include "libtarn/list/szlist.h"
#include "libtarn/servicecfg/servicecfg.h"

namespace {
constexpr const char kModule[] = "service_reason";
constexpr const char kUpgradeReason[] = "osprey-upgrade";
constexpr int kListSize = 1024;
}  // namespace

void UPDTResetServiceReason() {
  SzListPtr names(TLIBCSzListAlloc(kListSize));
  SzListPtr reasons(TLIBCSzListAlloc(kListSize));
  if (!names || !reasons) {
    TLOG_ERROR_RECORD(LOG_ERR, kModule, "Failed to alloc list");
    return;
  }
  // Without the service names nothing can be handled, so the whole reset stops here.
  if (service_enum(names.handle()) != 0) {
    TLOG_ERROR_RECORD(LOG_ERR, kModule, "Failed to enum service");
    return;
  }
  for (int i = 0; i < names->itemCount; ++i) {
    const char* name = TLIBCSzListGet(names.get(), i);
    if (name == nullptr || service_is_package(name) == 0) {
      continue;
    }
    // The reasons list is shared by all services, so it is emptied before each read; otherwise one
    // service's entries would be written into the next.
    TLIBCSzListReset(reasons.get());
    if (servicecfg_config_info_get(name, SERVICECFG_INFO_CUSTOM, reasons.handle()) != 0) {
      TLOG_ERROR_RECORD(LOG_ERR, kModule, "Failed to get info of %s", name);
      continue;
    }
    int index = TLIBCSzListFind(reasons.get(), kUpgradeReason);
    // A service without the reason is never written, so its run-time file stays exactly as it was.
    if (index < 0) {
      continue;
    }
    if (TLIBCSzListRemove(reasons.get(), index) == nullptr ||
        servicecfg_config_info_set(name, SERVICECFG_INFO_CUSTOM, reasons.get()) != 0) {
      TLOG_ERROR_RECORD(LOG_ERR, kModule, "Failed to reset %s", name);
    }
  }
}

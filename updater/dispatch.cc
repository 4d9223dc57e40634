#include "updater/dispatch.h"

#include "checks/full_volume_check.h"
#include "hooks/hook_runner.h"
#include "libtarn/error/log.h"
#include "run/result_codes.h"
#include "updater/check_modes.h"
#include "updater/update_sequence.h"

namespace {

constexpr const char kModule[] = "dispatch";

int refuse_disk_check(const RunContext& context) {
  TLOG(LOG_ERR, kModule, "Bad parameters: is network install: %d", context.network_install);
  return UPDT_RESULT_REFUSED;
}

}  // namespace

UpdtMode UPDTSelectMode(const RunContext& context) {
  if (context.network_install != 0) {
    if (context.disk_check != 0) {
      return UPDT_MODE_DISK_CHECK;
    }
    if (context.recovery_check != 0) {
      return UPDT_MODE_RECOVERY_CHECK;
    }
    return UPDT_MODE_NORMAL_RUN;
  }
  if (context.disk_check != 0) {
    return UPDT_MODE_DISK_CHECK_REFUSED;
  }
  if (context.recovery_check != 0) {
    return UPDT_MODE_RECOVERY_CHECK;
  }
  if (context.full_volume_check != 0) {
    return UPDT_MODE_FULL_VOLUME_CHECK;
  }
  if (context.hooks_pre != 0) {
    return UPDT_MODE_HOOKS_PRE;
  }
  if (context.hooks_post != 0) {
    return UPDT_MODE_HOOKS_POST;
  }
  return UPDT_MODE_NORMAL_RUN;
}

int UPDTDispatch(RunContext* context) {
  switch (UPDTSelectMode(*context)) {
    case UPDT_MODE_DISK_CHECK:
      return UPDTCheckDiskVersion(*context);
    case UPDT_MODE_DISK_CHECK_REFUSED:
      return refuse_disk_check(*context);
    case UPDT_MODE_RECOVERY_CHECK:
      return UPDTCheckRecoveryPatch(*context);
    case UPDT_MODE_FULL_VOLUME_CHECK:
      return CheckPackageSizeFullVolume(*context);
    case UPDT_MODE_HOOKS_PRE:
      return UPDTRunHooks(1);
    case UPDT_MODE_HOOKS_POST:
      return UPDTRunHooks(0);
    case UPDT_MODE_NORMAL_RUN:
      break;
  }
  return UPDTRunUpdate(context);
}

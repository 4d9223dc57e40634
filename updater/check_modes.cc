/*
 * Runs the updater's two checks. The disk version check finds the system partition, mounts it at
 * kRootMount, compares the disk's system record with the package's patch record through the
 * upgrade-path gate, and then unmounts. The recovery-patch check passes the recovery root to the
 * boot image's patch checker.
 */
#include "updater/check_modes.h"

#include "bootimage/recovery_patch.h"
#include "checks/upgrade_path.h"
#include "checks/version_info.h"
#include "libtarn/error/log.h"
#include "libtarn/file/fixed_paths.h"
#include "libtarn/proc/execute.h"
#include "libtarn/volume/disk_path.h"
#include "run/failure_note.h"
#include "run/result_codes.h"

namespace {

constexpr const char kModule[] = "check_modes";

// The check itself, with the system partition mounted at "/tmpRoot".
[[nodiscard]] int CompareWithDisk(const RunContext& context) {
  SysInfo sys{};
  int error = 0;
  // A system record that cannot be read counts as a pass (0), not as an error.
  if (GetSysInfo(kRootMount, &sys, &error) != 0) {
    // No system on the disk to compare with.
    return 0;
  }
  PatchInfo patch{};
  if (GetPatchInfo(context.volume_path, &patch, &error) != 0) {
    return error;
  }
  if (CheckUpgradePath(&sys, &patch, context.network_install, 1, &error) != 0) {
    return error;
  }
  return 0;
}

}  // namespace

int UPDTCheckDiskVersion(const RunContext& context) {
  char device[32] = {};
  // Starts as the mount-failure code, so only a successful mount replaces it with the comparison's
  // result.
  int result = ExitValue(UpdtResult::kCheckMountFailed);
  if (disk_sys_device_path_get(device, sizeof device) != 0 || UPDTMountRootPartition(device) != 0) {
    TLOG(LOG_ERR, kModule, "fail to mount root partition at %s", kRootMount);
    // device stays empty when the path lookup fails, hence "not found".
    UPDTNoteFailure(result, "the system partition of the disk (%s) could not be mounted at %s",
                    device[0] != '\0' ? device : "not found", kRootMount);
  } else {
    result = CompareWithDisk(context);
  }
  (void)UPDTUmount(kRootMount);  // the result stands either way
  return result;
}

int UPDTCheckRecoveryPatch(const RunContext& context) {
  return TARNBootCheckRecoveryPatch(context.recovery_root);
}

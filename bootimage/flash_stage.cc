#include "bootimage/flash_stage.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>

#include "bootimage/boot_patch.h"
#include "bootimage/mtd_device.h"
#include "bootimage/mtd_patch.h"
#include "bootimage/redboot_step.h"
#include "libtarn/error/log.h"
#include "libtarn/file/tmp_path.h"
#include "libtarn/proc/execute.h"
#include "libtarn/volume/fs_info.h"
#include "updater/progress.h"
#include "updater/run_context.h"
#include "updater/staging.h"

namespace {

constexpr const char kModule[] = "flash_stage";
constexpr const char kRebootAdvice[] = "Please reboot the system and upgrade immediately.";

struct FreeDeleter {
  void operator()(void* memory) const { std::free(memory); }
};

// What the rollback needs after the stage returned.
struct StageState {
  PatchInfoEntry boot_table[kBootPatchCount];
  int boot_count = 0;  // 0 on machines without the eMMC boot partition
  std::unique_ptr<FisEntry, FreeDeleter> fis;
  int fis_count = 0;
};

StageState g_stage;

void PrepareTables(int emmc) {
  g_stage.boot_count = 0;
  if (emmc) {
    std::copy(std::begin(kBootPatchTable), std::end(kBootPatchTable), g_stage.boot_table);
    g_stage.boot_count = kBootPatchCount;
    TLOG(LOG_ERR, kModule, "The Emmc exist.");
  }
  UPDTPrepareMtdTables();
  TLOG(LOG_ERR, kModule, "This is junior, gszDevMtdPartition=[%s]", gszDevMtdPartition);
}

// Reserves (1) or releases (0) the MTD driver buffer. Kernels without the
// call (ENOSYS) need no buffer; any other failure asks the user to reboot.
bool DriverBuffer(int reserve) {
  if (TARNMTDDriverBuffer(reserve) == 0) {
    return true;
  }
  int error = errno;
  TLOG(LOG_ERR, kModule, "fail to malloc mtd driver buffer, error = %d, %s", error,
       std::strerror(error));
  if (error == ENOSYS) {
    return true;
  }
  UPDTSetExtraMessage(kRebootAdvice);
  return false;
}

// The eMMC steps on the mounted boot partition. 0 or a result code; the
// partition is unmounted in every case.
int UpdateBootPartition(const RunContext* context) {
  const bool mounted = UPDTMountBootPartition() == 0;
  PatchInfoEntry* table = g_stage.boot_table;
  const int count = g_stage.boot_count;
  int result = 0;
  UPDTSetProgress('P', 10);
  if (!mounted || TARNBootInitPatch(table, count) != 0) {
    TLOG(LOG_ERR, kModule, "Fail to initialize patch info");
    result = FLASH_STAGE_INIT_FAILED;
  }
  if (result == 0) {
    UPDTSetProgress('P', 20);
    if (!context->group_update && TARNBootBackupPatch(table, count) != 0) {
      TLOG(LOG_ERR, kModule, "failed to backup images");
      result = FLASH_STAGE_BACKUP_FAILED;
    }
  }
  if (result == 0) {
    UPDTSetProgress('P', 30);
    if (TARNBootInstallPatch(table, count, context->small_update) != 0) {
      TLOG(LOG_ERR, kModule, "failed to install images");
      TARNBootRestorePatch(table, count);
      result = FLASH_STAGE_INSTALL_FAILED;
    }
  }
  if (result == 0) {
    UPDTSetProgress('P', 40);
    if (TARNBootVerifyPatch(kBootMountPoint) != 0) {
      TLOG(LOG_ERR, kModule, "failed to verify images");
      TARNBootRestorePatch(table, count);
      result = FLASH_STAGE_VERIFY_FAILED;
    }
  }
  if (result == 0) {
    UPDTSetProgress('P', 50);
  }
  UPDTUmountBootPartition();
  return result;
}

// Reads the FIS directory into the stage state: once to learn its size, once
// into a buffer of that size. 0 or a result code.
int ReadFisDirectory() {
  size_t bytes = 0;
  if (TARNMTDGetPartitionInfo(gszDevMtdPartition, nullptr, 0, &bytes) < 0) {
    TLOG(LOG_ERR, kModule, "fail to get partition info");
    return FLASH_STAGE_FIS_READ_FAILED;
  }
  std::unique_ptr<FisEntry, FreeDeleter> fis(static_cast<FisEntry*>(std::malloc(bytes)));
  if (!fis && bytes != 0) {
    int error = errno;
    TLOG(LOG_ERR, kModule, "malloc fail, errno = %d, %s", error, std::strerror(error));
    return FLASH_STAGE_VERIFY_FAILED;
  }
  size_t used = 0;
  // An empty directory leaves nothing to read into: that is a failed read.
  int count = TARNMTDGetPartitionInfo(gszDevMtdPartition, fis.get(), bytes, &used);
  if (count <= 0) {
    TLOG(LOG_ERR, kModule, "fail to get partition info");
    return FLASH_STAGE_FIS_READ_FAILED;
  }
  TLOG(LOG_ERR, kModule, "number of partitions = [%d]", count);
  for (int i = 0; i < count; ++i) {
    const FisEntry& entry = fis.get()[i];
    char name[sizeof entry.name + 1] = {};
    std::memcpy(name, entry.name, sizeof entry.name);
    TLOG(LOG_ERR, kModule, "[%s]  0x%08X  0x%08X  0x%08X\n", name, entry.flash_base, entry.size,
         entry.data_length);
  }
  g_stage.fis = std::move(fis);
  g_stage.fis_count = count;
  return 0;
}

int UpdateFlash(const RunContext* context) {
  int result = ReadFisDirectory();
  if (result != 0) {
    return result;
  }
  const FisEntry* fis = g_stage.fis.get();
  const int count = g_stage.fis_count;
  const bool emmc = context->emmc != 0;
  UPDTSetProgress('P', emmc ? 60 : 10);
  if (UPDTInitPatchInfo(fis, count) != 0) {
    TLOG(LOG_ERR, kModule, "fail to initialize patch info ");
    return FLASH_STAGE_INIT_FAILED;
  }
  UPDTSetProgress('P', emmc ? 70 : 20);
  if (!context->group_update && UPDTBackupOldPartition(fis, count) != 0) {
    TLOG(LOG_ERR, kModule, "fail to backup old patch info ");
    return FLASH_STAGE_BACKUP_FAILED;
  }
  UPDTSetProgress('P', emmc ? 80 : 60);
  if (UPDTDoPatch(fis, count) != 0) {
    TLOG(LOG_ERR, kModule, "fail to patch new binaries!!");
    return FLASH_STAGE_WRITE_FAILED;
  }
  UPDTSetProgress('P', 100);
  TLOG(LOG_ERR, kModule, "==== Finish flash update ====");
  return 0;
}

}  // namespace

int UPDTFlashStageRun(FlashStageDirSetup setup, void* argument, char* letter) {
  const RunContext* context = UPDTRunContext();
  TLOG(LOG_ERR, kModule, "==== Start flash update ====");
  PrepareTables(context->emmc);
  if (setup != nullptr) {
    int result = setup(argument);
    if (result != 0) {
      *letter = 'A';
      return result;
    }
  }
  UPDTSetProgress('A', 10);
  if (!DriverBuffer(1)) {
    *letter = 'A';
    return FLASH_STAGE_DRIVER_BUFFER;
  }
  *letter = 'P';
  UPDTSetProgress('P', 0);
  if (TARNRedBootUpdCheckAndApply(context->group_update) != 0) {
    TLOG(LOG_ERR, kModule, "fail to check if the uboot update is needed");
    return FLASH_STAGE_INIT_FAILED;
  }
  if (context->emmc) {
    int result = UpdateBootPartition(context);
    if (result != 0) {
      return result;
    }
  }
  return UpdateFlash(context);
}

void UPDTFlashStageRollBack() {
  if (g_stage.boot_count > 0) {
    // The stage unmounted the boot partition when its eMMC steps were done.
    if (UPDTMountBootPartition() == 0) {
      TARNBootRestorePatch(g_stage.boot_table, g_stage.boot_count);
    }
    UPDTUmountBootPartition();
  }
  if (UPDTRollBack(g_stage.fis.get(), g_stage.fis_count) != 0) {
    TLOG(LOG_ERR, kModule, "UPDTRollBack() fail");
  }
  UPDTRemoveStagedFiles();
}

int UPDTReleaseDriverBuffer() { return DriverBuffer(0) ? 0 : FLASH_STAGE_DRIVER_BUFFER; }

void UPDTFlashStageFree() {
  g_stage.fis.reset();
  g_stage.fis_count = 0;
}

int UPDTMountBootPartition() {
  // Anyone may have made "/tmp/bootmnt" first, as a link or a directory of
  // their own that they could swap after the mount.
  if (TLIBCTmpDirTake(kBootMountPoint, 0755) != 0) {
    TLOG(LOG_ERR, kModule, "Fail to make directory [%s]", kBootMountPoint);
    return -1;
  }
  FS_INFO* raw = nullptr;
  int mounted = fs_info_get(kBootMountPoint, &raw);
  FsInfoPtr info(raw);
  if (mounted == 1 && info && std::strcmp(info->device, kBootPartitionDevice) == 0) {
    TLOG(LOG_ERR, kModule, "root [%s] is already mounted on [%s]", kBootPartitionDevice,
         kBootMountPoint);
  } else {
    char command[4096];
    std::snprintf(command, sizeof command, "/bin/mount %s %s %s", "", kBootPartitionDevice,
                  kBootMountPoint);
    if (std::system(command) != 0) {
      TLOG(LOG_ERR, kModule, "Fail to mount volume [%s] on [%s]", kBootPartitionDevice,
           kBootMountPoint);
    }
  }
  // The steps go by the path: it must still be a directory of root's.
  if (TLIBCTmpDirIsOwn(kBootMountPoint) != 1) {
    TLOG(LOG_ERR, kModule, "%s is not this program's own", kBootMountPoint);
    return -1;
  }
  return 0;
}

void UPDTUmountBootPartition() { UPDTUmount(kBootMountPoint); }

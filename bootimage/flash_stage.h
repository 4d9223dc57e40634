// The flash update stage: writes the new kernel, ramdisk, vendor blob and
// bootloader to the machine's boot media (the eMMC boot partition first, on
// models that have one, then the MTD flash) and rolls them back when the
// update fails later.
//
// One FlashStage per run, owned by the run: it reads the run context (eMMC,
// group-update and small-update flags, volume path, update directory), runs
// with the update directory as working directory, and keeps its working
// tables and the FIS image until Free(), because the rollback needs them
// after later steps. The UPDT* functions are the stage's C-style boundary.
#pragma once

#include <functional>

#include "bootimage/boot_patch.h"
#include "bootimage/mtd_device.h"
#include "bootimage/mtd_patch.h"
#include "libtarn/file/malloc_ptr.h"
#include "run/progress.h"
#include "run/result_codes.h"
#include "run/run_context.h"

constexpr const char kBootPartitionDevice[] = "/dev/sda4";

// Called once by the stage, after its tables are prepared and before it
// writes progress A 10, to set up the run's directories again. 0 to go on;
// any other value ends the stage with that result under letter A.
using FlashStageDirSetup = std::function<int()>;

class FlashStage {
 public:
  explicit FlashStage(const RunContext& context) : context_(context) {}
  FlashStage(const FlashStage&) = delete;
  FlashStage& operator=(const FlashStage&) = delete;

  // Runs the stage. 0, or a result code (FLASH_STAGE_*, or what setup
  // returned) with *phase set to the phase under which the caller reports
  // it (analysis or flash).
  int Run(const FlashStageDirSetup& setup, Phase* phase);

  // Puts the boot media back as they were before the stage: the eMMC boot
  // files from their backup (eMMC models), the flash partitions and FIS
  // entries from the copies in "b@ckup". For after a write failure (20) or
  // a later failure of the update.
  void RollBack();

  // Frees the FIS image, if the stage read one.
  void Free();

  // Whether the flash may be half written with no way back taken: a flash
  // stage (this run's or an earlier one's) began and neither ended nor was
  // rolled back. Its copies in "b@ckup" must then stay.
  bool Unfinished() const;

  // Removes "b@ckup" unless Unfinished(): the directory this run took,
  // through its descriptor, or else whatever lies at the name. 0 or -1.
  int RemoveBackups();

 private:
  void PrepareTables();
  int UpdateBootPartition();
  void RestoreBootFiles();
  int ReadFisDirectory(const char* source);
  int UpdateFlash();

  const RunContext& context_;
  PatchInfoEntry boot_table_[kBootPatchCount] = {};
  int boot_count_ = 0;  // 0 on machines without the eMMC boot partition
  MtdPatch mtd_;
  BackupDir boot_backup_;  // "tarnb@ckup", once this run took or kept it
  MallocPtr<FisEntry> fis_;
  int fis_count_ = 0;
};

int UPDTFlashStageRun(FlashStage* stage, const FlashStageDirSetup& setup, Phase* phase);
void UPDTFlashStageRollBack(FlashStage* stage);
void UPDTFlashStageFree(FlashStage* stage);
int UPDTFlashStageUnfinished(const FlashStage* stage);
int UPDTFlashStageRemoveBackups(FlashStage* stage);

// Releases the MTD driver buffer at the end of a run. 0, also on kernels
// without the call; 23 when the release failed (logged, and the message file
// asks the user to reboot).
int UPDTReleaseDriverBuffer();

// Mounts "/dev/sda4" at "/tmp/bootmnt" unless it is mounted there already.
// The mount point is taken as root's own directory first (whatever else is
// at that name is removed); -1 when that fails or the mount point is not
// root's afterwards, and then no step may use it. A failing mount is only
// logged: the steps after it then work on the plain directory.
int UPDTMountBootPartition();
// Unmounts "/tmp/bootmnt".
void UPDTUmountBootPartition();

// The flash update stage: writes the new kernel, ramdisk, vendor blob and
// bootloader to the machine's boot media (the eMMC boot partition first, on
// models that have one, then the MTD flash) and rolls them back when the
// update fails later.
//
// The stage reads the run context (eMMC, group-update and small-update
// flags, volume path, update directory) and runs with the update directory
// as working directory. Its working tables and the FIS image live until
// UPDTFlashStageFree(), because the rollback needs them after later steps.
#pragma once

constexpr const char kBootPartitionDevice[] = "/dev/sda4";

// Result codes of the stage.
enum : int {
  FLASH_STAGE_BACKUP_FAILED = 15,
  FLASH_STAGE_INSTALL_FAILED = 16,
  FLASH_STAGE_FIS_READ_FAILED = 18,
  FLASH_STAGE_INIT_FAILED = 19,      // also: the bootloader script could not run
  FLASH_STAGE_WRITE_FAILED = 20,     // the caller rolls back
  FLASH_STAGE_VERIFY_FAILED = 21,    // also: no memory for the FIS image
  FLASH_STAGE_DRIVER_BUFFER = 23,
};

// Called once by the stage, after its tables are prepared and before it
// writes progress A 10, to set up the run's directories again. 0 to go on;
// any other value ends the stage with that result under letter A.
using FlashStageDirSetup = int (*)(void* argument);

// Runs the stage. 0, or a result code with *letter set to the progress
// letter under which the caller reports it ('A' or 'P').
int UPDTFlashStageRun(FlashStageDirSetup setup, void* argument, char* letter);

// Puts the boot media back as they were before the stage: the eMMC boot
// files from their backup (eMMC models), the flash partitions and FIS
// entries from the copies in "b@ckup", then removes the staged payloads.
// For after a write failure (20) or a later failure of the update.
void UPDTFlashStageRollBack();

// Releases the MTD driver buffer at the end of a run. 0, also on kernels
// without the call; 23 when the release failed (logged, and the message file
// asks the user to reboot).
int UPDTReleaseDriverBuffer();

// Frees the FIS image of the stage, if it read one.
void UPDTFlashStageFree();

// Mounts "/dev/sda4" at "/tmp/bootmnt" unless it is mounted there already.
// The mount point is taken as root's own directory first (whatever else is
// at that name is removed); -1 when that fails or the mount point is not
// root's afterwards, and then no step may use it. A failing mount is only
// logged: the steps after it then work on the plain directory.
int UPDTMountBootPartition();
// Unmounts "/tmp/bootmnt".
void UPDTUmountBootPartition();

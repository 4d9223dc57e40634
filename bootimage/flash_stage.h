// The flash update stage: writes the new kernel, ramdisk, vendor blob and
// bootloader to the machine's boot media (the eMMC boot partition first, on
// models that have one, then the MTD flash) and rolls them back when the
// update fails later.
//
// One FlashStage per run, owned by the run: it is given its inputs (eMMC,
// group-update and small-update flags, volume path, update directory), runs
// with the update directory as working directory, and keeps its MTD plan,
// the copies it took and the FIS image until End(), because the rollback
// needs them after later steps. It holds the MTD driver buffer from Run()
// to End(); a stage that goes without End() gives back what it reserved.
#pragma once

#include <cstdint>
#include <string>

#include "bootimage/common/backup_dir.h"
#include "bootimage/common/flash_inputs.h"
#include "bootimage/emmc/boot_patch.h"
#include "bootimage/mtd/device.h"
#include "bootimage/mtd/patch.h"
#include "libtarn/memory/malloc_ptr.h"
#include "run/progress.h"
#include "run/result_codes.h"

constexpr const char kBootPartitionDevice[] = "/dev/sda4";

class FlashStage {
 public:
  explicit FlashStage(const FlashInputs& inputs) : inputs_(inputs) {}
  FlashStage(const FlashStage&) = delete;
  FlashStage& operator=(const FlashStage&) = delete;
  ~FlashStage();

  // Starts the stage: logs its start and prepares its working tables. It
  // writes no progress, so the caller may set up its directories after it
  // and before Run().
  void Begin();

  // Runs the rest of the stage, after Begin(): reserves the MTD driver
  // buffer, then writes the boot media. 0, or a result code (FLASH_STAGE_*)
  // with *phase set to the phase under which the caller reports it
  // (analysis or flash). A failure leaves the boot media as they were
  // except after a failed write (20), which the caller rolls back: the eMMC
  // boot files, once installed, are put back on any other failure of the
  // flash steps (not under a group update, which keeps no copies).
  [[nodiscard]] int Run(Phase* phase);

  // Puts the boot media back as they were before the stage: the eMMC boot
  // files from their backup (eMMC models), the flash partitions and FIS
  // entries from the copies in "b@ckup". For after a write failure (20) or
  // a later failure of the update.
  void RollBack();

  // Ends the stage's part of the run: releases the MTD driver buffer and
  // frees the FIS image. Every run that got past its start calls it, whether
  // or not its stage ran, and the release is asked for in either case. 0,
  // also on kernels without the call; 23 when the release failed (logged,
  // and the message file asks the user to reboot).
  [[nodiscard]] int End();

  // Whether the flash may be half written with no way back taken: a flash
  // stage (this run's or an earlier one's) began and neither ended nor was
  // rolled back. Its copies in "b@ckup" must then stay.
  [[nodiscard]] bool Unfinished() const;

  // Whether the eMMC boot files this run began to install were neither
  // installed through nor put back: their copies in "tarnb@ckup" stay.
  [[nodiscard]] bool BootFilesUnfinished() const;

  // Removes "b@ckup" unless Unfinished(): the directory this run took,
  // through its descriptor, or else whatever lies at the name. 0 or -1.
  [[nodiscard]] int RemoveBackups();

 private:
  void PrepareTables();
  [[nodiscard]] int UpdateBootPartition();
  void RestoreBootFiles();
  void RestoreBootPartition();
  [[nodiscard]] int ReadFisDirectory(const char* source);
  [[nodiscard]] int UpdateFlash();

  FlashInputs inputs_;
  PatchInfoEntry boot_table_[kBootPatchCount] = {};
  int boot_count_ = 0;    // 0 on machines without the eMMC boot partition
  MtdPlan mtd_plan_;      // made by the MTD planning, read by every later step
  BackupDir mtd_backup_;  // "b@ckup", once this run took or kept it
  // An earlier run's flash stage did not end: its copies in "b@ckup" stand
  // for the flash as it was, the bootloader's included.
  bool resumed_ = false;
  BackupDir boot_backup_;  // "tarnb@ckup", once this run took or kept it
  MallocPtr<FisEntry> fis_;
  int fis_count_ = 0;
  bool buffer_reserved_ = false;  // by Run(), and not yet given back
  std::string update_;            // what the pending run's record says of the update
};

// The bytes the flash stage's copies of the flash partitions take in
// "b@ckup" below the update directory, as the partitions' devices tell their
// sizes: 0 under a group update (no copies), when an earlier run's copies
// are kept instead, or when the devices cannot tell.
[[nodiscard]] uint64_t UPDTFlashBackupRoom(const FlashInputs& inputs);

// Mounts "/dev/sda4" at "/tmp/bootmnt" unless it is mounted there already.
// The mount point is taken as root's own directory first (whatever else is
// at that name is removed); -1 when that fails or the mount point is not
// root's afterwards, and then no step may use it. A failing mount is only
// logged: the steps after it then work on the plain directory.
[[nodiscard]] int UPDTMountBootPartition();
// Unmounts "/tmp/bootmnt".
void UPDTUmountBootPartition();

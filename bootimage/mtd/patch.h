// MTD flash patching: the working state the flash stage's MTD steps share.
//
// MtdPatch holds the working MTD table, the working device table, the FIS
// directory's device and erase-block size, the progress counters and the
// flash stage's inputs (for the update directory). The steps, in the order
// the flash stage runs them:
//   UPDTInitPatchInfo      plan which partitions are written, and which of
//                          them beside their images (mtd/init.h)
//   UPDTBackupOldPartition save every partition to "b@ckup" (mtd/backup.h)
//   UPDTDoPatch            resize, erase, write, verify (mtd/write.h)
//   UPDTRollBack           put the saved partitions back (mtd/backup.h)
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bootimage/common/backup_dir.h"
#include "bootimage/common/flash_inputs.h"
#include "bootimage/common/patch_entry.h"
#include "bootimage/mtd/device.h"
#include "bootimage/mtd/plan.h"
#include "bootimage/mtd/switch.h"

// A partition name and the character device that reaches it.
struct MtdDeviceRow {
  const char* name;
  const char* device;
};

constexpr int kMtdDeviceRows = 6;  // five partitions and the empty row
constexpr const char kMtdBackupDir[] = "b@ckup";

// The built-in device table; the working copy starts as a copy of it.
extern const MtdDeviceRow kMtdDeviceTable[kMtdDeviceRows];

// Progress of UPDTDoPatch: erasing (5 per byte), writing and verifying (1
// per byte each) advance the position against the total weight (7.7 per
// byte to write); written as progress P from 60 to 100.
struct MtdProgress {
  uint64_t total_weight = 0;
  int64_t position = 0;
  int64_t erase_credit = 0;  // the erases of the tries already finished

  // Writes progress P 60 + 40 x position / total weight (60 without weight).
  void Write() const;
  // Moves the position on by count and writes the progress.
  void Advance(int64_t count);
};

struct MtdPatch {
  const FlashInputs* inputs = nullptr;
  // The working MTD table, followed by all-zero entries.
  PatchInfoEntry table[kMtdTableCapacity] = {};
  int count = 0;
  MtdDeviceRow devices[kMtdDeviceRows] = {};
  char fis_device[32] = {};  // the partition holding the FIS directory
  uint32_t erase_block = 0;  // of the FIS directory device
  MtdProgress progress;
  // The kernels and ramdisks written beside their images and switched to,
  // in the order they are written; the table holds their new places.
  std::vector<MtdSwitchStep> switches;
  // The directory of the copies ("b@ckup"), as this run took it.
  BackupDir backup;
  // An earlier run's flash stage did not end: its copies in "b@ckup" stand
  // for the flash as it was, the bootloader's included.
  bool resumed = false;
};

// Copies the built-in MTD and device tables into patch's working ones, sets
// the FIS device to "/dev/mtd4" and clears the rest; inputs give the update
// directory and must outlive patch.
void UPDTPrepareMtdTables(MtdPatch* patch, const FlashInputs& inputs);

// Device of a partition name in the working device table, or null.
const char* SzUPDTGetDeviceByName(const MtdPatch& patch, const char* name);

// The update's image file of that name, in the update directory: a path of
// the regular file opened there without following a link, or one at which
// nothing is found when there is no such file (UpdateDir::FilePath).
std::string MtdImagePath(const MtdPatch& patch, const char* file);

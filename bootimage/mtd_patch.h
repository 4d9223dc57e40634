// MTD flash patching: the working state of the flash stage's MTD steps and
// the steps that read the machine to fill it.
//
// MtdPatch holds what the steps share: the working MTD table, the working
// device table, the FIS directory's device and erase-block size, the
// progress counters and the run context (whose working directory is the
// update directory). The steps, in the order the flash stage runs them:
//   UPDTInitPatchInfo      plan which partitions are written (mtd_plan.h)
//   UPDTBackupOldPartition save every partition to "b@ckup" (mtd_backup.h)
//   UPDTDoPatch            resize, erase, write, verify (mtd_write.h)
//   UPDTRollBack           put the saved partitions back (mtd_backup.h)
#pragma once

#include <cstdint>
#include <cstdio>

#include "bootimage/backup_dir.h"
#include "bootimage/boot_patch.h"
#include "bootimage/mtd_device.h"
#include "bootimage/mtd_plan.h"
#include "bootimage/mtd_write.h"
#include "run/run_context.h"

// A partition name and the character device that reaches it.
struct MtdDeviceRow {
  const char* name;
  const char* device;
};

constexpr int kMtdDeviceRows = 6;  // five partitions and the empty row
constexpr const char kMtdBackupDir[] = "b@ckup";

// The built-in device table; the working copy starts as a copy of it.
extern const MtdDeviceRow kMtdDeviceTable[kMtdDeviceRows];

struct MtdPatch {
  const RunContext* context = nullptr;
  // The working MTD table, followed by all-zero entries.
  PatchInfoEntry table[kMtdTableCapacity] = {};
  int count = 0;
  MtdDeviceRow devices[kMtdDeviceRows] = {};
  char fis_device[32] = {};  // the partition holding the FIS directory
  uint32_t erase_block = 0;  // of the FIS directory device
  MtdProgress progress;
  // The directory of the copies ("b@ckup"), as this run took it.
  BackupDir backup;
  // An earlier run's flash stage did not end: its copies in "b@ckup" stand
  // for the flash as it was, the bootloader's included.
  bool resumed = false;
};

// Copies the built-in MTD and device tables into patch's working ones, sets
// the FIS device to "/dev/mtd4" and clears the rest; context gives the
// update directory.
void UPDTPrepareMtdTables(MtdPatch* patch, const RunContext& context);

// Device of a partition name in the working device table, or null.
const char* SzUPDTGetDeviceByName(const MtdPatch& patch, const char* name);

// The update's image file of that name, in the update directory.
std::string MtdImagePath(const MtdPatch& patch, const char* file);

// CRC and size words of "/usr/bin/cksum path" into crc and size (16 bytes
// each). -1 when cksum cannot be started.
int UPDTGetCksum(const char* path, char* crc, char* size);
// The CRC and size words of cksum output into crc and size (16 bytes each);
// a missing word is logged and leaves its buffer as it was.
void UPDTReadCksum(FILE* output, char* crc, char* size);

// Reads the erase-block size of the FIS directory's device and plans the
// working MTD table from the FIS image and the update's files (the
// bootloader image is written only when it differs from the installed one).
int UPDTInitPatchInfo(MtdPatch* patch, const FisEntry* fis, int count);

// The answers UPDTInitPatchInfo plans with: image sizes from the update
// directory; the bootloader image is written only when it differs from the
// installed "/dev/mtd0". They refer to patch, which must outlive them.
MtdImages UPDTUpdateImages(const MtdPatch& patch);

// UPDTInitPatchInfo with the answers given (a package tool wraps the
// updater's own to tell why a partition is kept) and, when outcome is
// given, why a plan was refused.
int UPDTInitPatchInfoWith(MtdPatch* patch, const FisEntry* fis, int count, const MtdImages& images,
                          MtdPlanOutcome* outcome);

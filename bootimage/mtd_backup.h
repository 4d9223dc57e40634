// The saved copies of the MTD partitions: made before the flash is written,
// written back when the update fails. They lie in "b@ckup" below the update
// directory, one file "mtd_<FIS name>" per partition.
#pragma once

#include "bootimage/mtd_device.h"

struct MtdPatch;

// Saves every partition of the FIS image to "b@ckup" (made afresh), writing
// progress P 30 and 5 more per partition. -1 when a partition has no device
// or a copy fails.
int UPDTBackupOldPartition(MtdPatch* patch, const FisEntry* fis, int count);

// Puts every entry of the working MTD table that was to be written back
// from "b@ckup": its old place and size, its bytes, its FIS entry. 0 or -1.
int UPDTRollBack(const MtdPatch& patch, const FisEntry* fis, int count);

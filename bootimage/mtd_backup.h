// The saved copies of the MTD partitions: made before the flash is written,
// written back when the update fails. They lie in "b@ckup" below the update
// directory, one file "mtd_<FIS name>" per partition.
#pragma once

#include <string>

#include "bootimage/mtd_device.h"

struct MtdPatch;

// The saved copy of the partition with this FIS name, below update_dir.
std::string MtdBackupPath(const char* update_dir, const std::string& name);

// The mark that a run's flash stage has begun writing: made in "b@ckup" once
// every partition is saved and before the first erase, removed when the
// stage ends (written through, or rolled back). A run that finds it knows
// the flash may be half written and the copies in "b@ckup" hold it as it was
// before that run; they must be kept, not taken again. It lies beside the
// copies, so it lives as long as they do, reboots included.
bool UPDTFlashBegun(const char* update_dir);
// Makes the mark once the copies are on disk. 0 or -1.
int UPDTMarkFlashBegun(const MtdPatch& patch, const FisEntry* fis, int count);
void UPDTClearFlashBegun(const char* update_dir);

// Saves every partition of the FIS image to "b@ckup" (made afresh), writing
// progress P 30 and 5 more per partition. -1 when a partition has no device
// or a copy fails.
int UPDTBackupOldPartition(MtdPatch* patch, const FisEntry* fis, int count);

// Puts every entry of the working MTD table that was to be written back
// from "b@ckup": its old place and size, its bytes, its FIS entry. 0 or -1.
int UPDTRollBack(const MtdPatch& patch, const FisEntry* fis, int count);

// The saved copies of the MTD partitions: made before the flash is written,
// written back when the update fails. They lie in "b@ckup" below the update
// directory, one file "mtd_<FIS name>" per partition.
#pragma once

#include <string>

#include "bootimage/mtd_device.h"

struct MtdPatch;

// The saved copy of the partition with this FIS name, below update_dir.
std::string MtdBackupPath(const char* update_dir, const std::string& name);

// The directory of the copies, "b@ckup" below update_dir, where the flash
// stage marks that it began writing the flash (stage_mark.h).
std::string MtdBackupDir(const char* update_dir);

// Saves every partition of the FIS image to "b@ckup" (made afresh), writing
// progress P 30 and 5 more per partition. -1 when a partition has no device
// or a copy fails.
int UPDTBackupOldPartition(MtdPatch* patch, const FisEntry* fis, int count);

// For a run that takes over the flash stage of one that died: that run may
// have died inside a FIS entry's rewrite, which on NOR flash erases the
// directory's block before programming it again. Where the FIS directory on
// the flash differs from its copy, it is put back from the copy, which the
// plan starts from. 0 or -1.
int UPDTRestoreFisDirectory(const MtdPatch& patch, const FisEntry* fis, int count);

// Puts every entry of the working MTD table that was to be written back
// from "b@ckup": its old place and size, its bytes, its FIS entry. 0 or -1.
int UPDTRollBack(const MtdPatch& patch, const FisEntry* fis, int count);

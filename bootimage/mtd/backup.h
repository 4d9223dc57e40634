// The saved copies of the MTD partitions: made before the flash is written,
// written back when the update fails. They lie in "b@ckup" below the update
// directory, one file "mtd_<FIS name>" per partition.
#pragma once

#include <string>

#include "bootimage/mtd/device.h"

struct MtdPlan;
class BackupDir;
class UpdatePlace;

// "b@ckup" taken afresh, or opened as an earlier run kept it, or removed, in
// the update directory the run holds (backup_dir.h): never by its path.
[[nodiscard]] bool TakeMtdBackupDir(const UpdatePlace& place, BackupDir* out);
[[nodiscard]] bool OpenKeptMtdBackupDir(const UpdatePlace& place, BackupDir* out);
[[nodiscard]] int RemoveMtdBackupDir(const UpdatePlace& place);

// Saves every partition of the FIS image to "b@ckup" below the update directory of place,
// taken afresh into *backup (backup_dir.h) and read back from the device in
// 16 KiB reads, with the record of the copies; writes progress P 30 and 5
// more per partition. -1 when the directory cannot be made, a partition has
// no device or a copy fails.
[[nodiscard]] int UPDTBackupOldPartition(const MtdPlan& plan, const UpdatePlace& place,
                                         const FisEntry* fis, int count, BackupDir* backup);

// For a run that takes over the flash stage of one that died: that run may
// have died inside a FIS entry's rewrite, which on NOR flash erases the
// directory's block before programming it again. Where the FIS directory on
// the flash differs from its copy in backup (as the record has it), it is
// put back from the copy, which the plan starts from. 0 or -1.
[[nodiscard]] int UPDTRestoreFisDirectory(const MtdPlan& plan, const UpdatePlace& place,
                                          const BackupDir& backup, const FisEntry* fis, int count);

// Puts every entry of the plan that was to be written back from backup,
// "b@ckup" below the update directory as this run took or kept it: its old place and
// size, its bytes (written in 128 KiB writes), its FIS entry. Nothing is
// written unless every copy matches the record. 0 or -1.
[[nodiscard]] int UPDTRollBack(const MtdPlan& plan, const UpdatePlace& place,
                               const BackupDir& backup, const FisEntry* fis, int count);

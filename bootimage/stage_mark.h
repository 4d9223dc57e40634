// The mark that a flash-stage step has begun changing a boot medium, kept in
// the directory of that medium's backup copies ("b@ckup" of the update
// directory for the MTD flash, "tarnb@ckup" of the volume for the eMMC boot
// partition). It is made once the copies and their record are complete and
// on disk, before the first change, and removed when the medium is written
// through or put back. A run that finds it knows the medium may be half
// written and the copies hold it as it was before the run that made the
// mark: they are kept, never taken again. Lying beside the copies, the mark
// lives as long as they do, reboots included.
#pragma once

#include "bootimage/backup_dir.h"

// Whether dir holds the mark: root's regular file with one link. A directory
// not taken or opened as root's own (backup_dir.h) holds none.
[[nodiscard]] bool StageMarked(const BackupDir& dir);

// Puts every copy of dir and their record on disk, then the mark. 0, or -1
// (logged).
[[nodiscard]] int MarkStage(const BackupDir& dir);

// Removes the mark of dir, through the directory's descriptor; a missing
// mark, or no directory, is fine.
void UnmarkStage(const BackupDir& dir);

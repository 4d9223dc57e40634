// The mark that a flash-stage step has begun changing a boot medium, kept in
// the directory of that medium's backup copies ("b@ckup" of the update
// directory for the MTD flash, "tarnb@ckup" of the volume for the eMMC boot
// partition), and the record of the run it belongs to.
//
// The mark is made once the copies and their record are complete and on
// disk, before the first change, and removed when the medium is written
// through or put back. A run that finds it knows the medium may be half
// written and the copies hold it as it was before the run that made the
// mark: they are kept, never taken again.
//
// The copies may lie where other accounts can move directories about (the
// top of a data volume): a marked directory proves only that root made it,
// not for which run. So beside the marks, where only root may write, lies
// the record of the pending run ("/var/lib/updater/pending-run"): it names
// the run (a random identity, also written in its marks), the update (its
// directory and the hash of its checksum file) and, per medium, the hash of
// the copies' record, that is the state of the medium before the run. Marked
// copies count only when that record names their mark's run, this update
// and their own record; any others (an earlier run's, moved back) are never
// restored or resumed from. The record is cleared when the run's work is
// done, and outlives a reboot otherwise.
#pragma once

#include <string>

#include "bootimage/common/backup_dir.h"

enum class StageMedium { kFlash, kBootPartition };

// Whether dir holds the mark: root's regular file with one link. A directory
// not taken or opened as root's own (backup_dir.h) holds none.
[[nodiscard]] bool StageMarked(const BackupDir& dir);

// Puts every copy of dir and their record on disk, notes in the pending
// run's record that this run works on update and that dir holds medium as
// it was, then makes the mark naming this run. 0, or -1 (logged).
[[nodiscard]] int MarkStage(const BackupDir& dir, StageMedium medium, const std::string& update);

// Whether dir holds the mark of the pending run, as its record states it:
// the same run and the same copies (an update other than the record's is
// logged: the copies still hold the medium as it was). On true this process goes on with that
// run (its later marks and the clearing of the record are that run's).
// A mismatch is logged.
[[nodiscard]] bool StageOfPendingRun(const BackupDir& dir, StageMedium medium,
                                     const std::string& update);

// Removes the mark of dir, through the directory's descriptor; a missing
// mark, or no directory, is fine.
void UnmarkStage(const BackupDir& dir);

// Clears the pending run's record when it names this process's run.
void ClearPendingRun();

// The mark that a flash-stage step has begun changing a boot medium, kept in
// the directory of that medium's backup copies ("b@ckup" of the update
// directory for the MTD flash, "tarnb@ckup" of the volume for the eMMC boot
// partition). It is made once the copies are complete and on disk, before
// the first change, and removed when the medium is written through or put
// back. A run that finds it knows the medium may be half written and the
// copies hold it as it was before the run that made the mark: they are kept,
// never taken again. Lying beside the copies, the mark lives as long as they
// do, reboots included.
#pragma once

#include <string>

// Whether dir holds the mark (a regular file of root's, not a link).
bool StageMarked(const std::string& dir);

// Puts every file of dir on disk, then the mark. 0, or -1 (logged).
int MarkStage(const std::string& dir);

// Removes the mark; a missing one is fine.
void UnmarkStage(const std::string& dir);

// The two check modes of the updater. Neither changes the machine, writes
// the progress file or the message file.
#pragma once

#include "run/run_context.h"

// Disk version check (-d, installation environment): may the update unpacked
// in context.volume_path be installed over the system on the machine's
// system partition? 0 (also when the disk holds no readable system), 5 when
// the partition cannot be mounted, or the code of the version-record reader
// or of the upgrade-path gate (7, 9, 10, 13).
[[nodiscard]] int UPDTCheckDiskVersion(const RunContext& context);

// Recovery-patch check (-a): 0 when context.recovery_root + "/.tarn/patch"
// matches its checksum file, else -1.
[[nodiscard]] int UPDTCheckRecoveryPatch(const RunContext& context);

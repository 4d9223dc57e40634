// Staging of the update's payloads on the data volume for the next boot, and
// their removal when the update fails.
//
// The volume is the volume path of the run context, the sources lie in its
// working directory. Staged names below the volume:
//   hda1.tgz            -> TarnUpgrade.tar.gz (moved) or TarnUpgrade.tar
//                          (decompressed), with checksum.tarn beside it
//   packages            -> TarnUpgradePackages
//   indexdb.txz         -> TarnUpgradeIndexdb.txz
//   tarnhdpack_img.txz  -> TarnUpgradeTarnhdpackImg.txz
//   sas_fw_upgrade_tool -> sas_fw_upgrade_tool (replacing an older one)
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "bootimage/common/update_place.h"
#include "checks/version_info.h"
#include "run/result_codes.h"
#include "run/run_context.h"
#include "run/update_dir.h"

// Stages the payloads of the update directory on the context's volume; the
// four sizes of info decide whether the system archive is decompressed
// (option -x always decompresses). Writes progress
// C while decompressing and C 70 once the archive is staged. 0, or
// UpdtResult::kStageFailed after removing what was staged. Failures of the
// other payloads are only logged.
[[nodiscard]] int UPDTStagePayloads(const RunContext& context, const UpdatePlace& place,
                                    const PatchInfo* info);

// Whether the volume can take the system archive, asked before anything of
// the machine changes: it must be a directory on a file system mounted
// read-write, with the room the staging will ask of it there: when it will
// decompress, the payloads' size and the spare it keeps; when it will move
// the archive, the archive's bytes if the volume is another file system, and
// a block for the checksum file either way. Under -x the archive is
// decompressed whatever the room (the decompression fails if it is short),
// so room is not asked. 0, also when the update has no system archive;
// UpdtResult::kStageFailed when the volume cannot take it, or
// UpdtResult::kCheckNoSpace when room is what it lacks, with *why saying
// which (logged too). *staging, when given, gets the room asked (KiB) and
// the file system's device.
struct StagingRoom {
  unsigned long long need_kib = 0;
  dev_t device = 0;
  bool known = false;  // the volume was looked at
};
[[nodiscard]] int UPDTCheckStagingVolume(const RunContext& context, const UpdatePlace& place,
                                         const PatchInfo& info, std::string* why,
                                         StagingRoom* staging = nullptr);

// Whether the update directory's file system has the room for the copies of
// the flash partitions the flash stage saves in "b@ckup" (backup_bytes),
// besides what the staging asks of it when the volume is the same file
// system. 0 or UpdtResult::kCheckNoSpace with *why (logged too).
[[nodiscard]] int UPDTCheckBackupRoom(const UpdatePlace& place, uint64_t backup_bytes,
                                      const StagingRoom& staging, std::string* why);

// Writes "checksum.tarn" beside archive: one checksum line for it, its path
// given as the bare file name. True when written.
[[nodiscard]] bool UPDTWriteArchiveChecksum(const char* archive);

// Removes every staged payload below the context's volume path (the
// checksum file stays). Failures are logged.
void UPDTRemoveStagedFiles(const RunContext& context);

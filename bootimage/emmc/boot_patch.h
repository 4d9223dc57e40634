// Boot files on the mounted eMMC boot partition: the built-in boot table and
// the five steps that update the boot files (init, backup, install, verify,
// restore).
//
// The steps run with the update directory as the working directory and the
// boot partition mounted at "/tmp/bootmnt".
#pragma once

#include <cstdint>
#include <string>

#include "bootimage/common/backup_dir.h"
#include "bootimage/common/flash_inputs.h"
#include "bootimage/common/patch_entry.h"

constexpr const char kBootMountPoint[] = "/tmp/bootmnt";
constexpr int kBootPatchCount = 3;

// The built-in boot table; the flash stage works on a copy.
extern const PatchInfoEntry kBootPatchTable[kBootPatchCount];

// Sets fneedupdate and datalen of every entry. -1 when a required file is
// missing from the update.
[[nodiscard]] int TARNBootInitPatch(PatchInfoEntry* table, int count);

// Copies the boot partition's files of the entries to be written into
// "tarnb@ckup" below the inputs' volume path, taken afresh into *backup
// (backup_dir.h). -1 when the directory cannot be made or a required file
// cannot be copied.
[[nodiscard]] int TARNBootBackupPatch(const FlashInputs& inputs, PatchInfoEntry* table, int count,
                                      BackupDir* backup);

// Copies the update's files onto the boot partition and, unless small_update,
// rebuilds its checksum file from the update's lines. 0, -1, or the result
// code of the version-record reader that failed (the package record is read
// from the update directory).
[[nodiscard]] int TARNBootInstallPatch(const FlashInputs& inputs, PatchInfoEntry* table, int count,
                                       int small_update);

// Verifies the checksum file of directory.
[[nodiscard]] int TARNBootVerifyPatch(const char* directory);

// Puts the backed-up files back from backup, the "tarnb@ckup" that this run
// took or kept, as far as its record vouches for them: a file without a
// copy is removed (so is every file when backup is not valid, as under a
// group update), and with a record that does not match nothing is put back
// or removed. -1 when any entry failed.
[[nodiscard]] int TARNBootRestorePatch(const FlashInputs& inputs, PatchInfoEntry* table, int count,
                                       const BackupDir& backup);

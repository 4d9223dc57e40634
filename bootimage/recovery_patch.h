// The recovery patch: a copy of the update's system patch files with their
// checksum lines, kept in "/.tarn/patch" on the system partition so that a
// later system migration or recovery can use them.
#pragma once

#include <cstddef>

constexpr const char kRecoveryPatchDir[] = "/.tarn/patch";
constexpr size_t kPatchNameSlot = 64;       // bytes per name, terminator included
constexpr size_t kRecoveryPatchNames = 32;  // names the recovery patch takes

// Lists the regular files of directory that are system patch files (every
// name but the package archives, the checksum file, the signature and the
// bootloader image) into slots of 64 bytes, capacity bytes in all, in
// directory order. 0; -1 for a missing argument or a capacity of 0; -5 when
// the directory cannot be opened; -7 when the names do not fit. *count holds
// the names stored. A name too long for its slot is left out (logged).
[[nodiscard]] int system_patch_file_get(const char* directory, char (*slots)[kPatchNameSlot],
                                        size_t capacity, int* count);

// Copies the system patch files of the current directory (the update) with
// their lines of its "checksum.tarn" to "/.tarn/patch" on the system
// partition, mounted for the while at "/tmpRoot". 0, also when it failed on
// a model that can go on without it; UpdtResult::kRecoveryPatch (61) when it
// failed on a dual-head model.
[[nodiscard]] int TARNBootCreateRecoveryPatch();

// Verifies root + "/.tarn/patch" against its checksum file. 0 or -1.
[[nodiscard]] int TARNBootCheckRecoveryPatch(const char* root);

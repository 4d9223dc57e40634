// MTD flash patching: which partitions an update rewrites, whether the new
// images fit, moving partition borders by whole erase blocks, saving the old
// partitions, erase/write/verify with retries, the FIS directory entries of
// the new layout, and the rollback from the saved copies.
//
// The table-level operations work on the working MTD table and the working
// device table below, which the flash stage prepares with
// UPDTPrepareMtdTables(), and take the FIS image read from the FIS directory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "bootimage/boot_patch.h"
#include "bootimage/mtd_device.h"

// A partition name and the character device that reaches it.
struct MtdDeviceRow {
  const char* name;
  const char* device;
};

constexpr int kMtdPatchCount = 5;
constexpr int kMtdTableCapacity = 32;
constexpr int kMtdDeviceRows = 6;  // five partitions and the empty row
constexpr const char kMtdBackupDir[] = "b@ckup";

// The built-in tables; the working copies below start as copies of them.
extern const PatchInfoEntry kMtdPatchTable[kMtdPatchCount];
extern const MtdDeviceRow kMtdDeviceTable[kMtdDeviceRows];

// Working state of the run. The MTD table is followed by all-zero entries.
extern PatchInfoEntry gMtdPatchTable[kMtdTableCapacity];
extern int gMtdPatchCount;
extern MtdDeviceRow gMtdDeviceTable[kMtdDeviceRows];
extern char gszDevMtdPartition[32];  // the partition holding the FIS directory
extern uint32_t gEraseBlockSize;     // of the FIS directory device

// Copies the built-in MTD and device tables into the working ones, sets
// gszDevMtdPartition to "/dev/mtd4" and clears the rest of the module state.
void UPDTPrepareMtdTables();

// Device of a partition name in the working device table, or null.
const char* SzUPDTGetDeviceByName(const char* name);

// Index of the first FIS entry named name (case ignored), or -1.
int GetIdxByName(const char* name, const FisEntry* fis, int count);

// 1 for the partitions that never give away erase blocks, else 0.
int UPDTIsFixedPartition(const char* name);

// CRC and size words of "/usr/bin/cksum path" into crc and size (16 bytes
// each). -1 when cksum cannot be started.
int UPDTGetCksum(const char* path, char* crc, char* size);
// The CRC and size words of cksum output into crc and size (16 bytes each);
// a missing word is logged and leaves its buffer as it was.
void UPDTReadCksum(FILE* output, char* crc, char* size);

// Decides for each entry of the working MTD table whether it is written and
// checks that all images fit the flash.
int UPDTInitPatchInfo(const FisEntry* fis, int count);

// The part of UPDTInitPatchInfo after the erase-block size of the FIS device
// is known: fills the working table from the FIS image and the update's files.
int UPDTPlanPatch(const FisEntry* fis, int count, uint32_t erase_block);

// Saves every partition of the FIS image to "b@ckup" in the update directory.
int UPDTBackupOldPartition(const FisEntry* fis, int count);

// Moves erase blocks from partitions with spare blocks to those that lack
// them, then shifts the borders of the partitions that follow.
int ErrUPDTAdjustPartitionSize(PatchInfoEntry* table, int count);

// Erases, writes and verifies every partition to be written and rewrites its
// FIS entry.
int UPDTDoPatch(const FisEntry* fis, int count);

// Copies source to target (an existing file or device) in chunks of
// buffer_size bytes.
int UPDTCopyFile(const char* source, const char* target, int64_t expected, size_t buffer_size);

// Compares target with source in chunks of buffer_size bytes.
int UPDTVerifyFile(const char* source, const char* target, int64_t expected, size_t buffer_size);

// Puts every written partition and its FIS entry back from "b@ckup".
int UPDTRollBack(const FisEntry* fis, int count);

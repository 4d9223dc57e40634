// Planning of the MTD flash update: which partitions an update rewrites,
// whether the new images fit the flash, and how partition borders move by
// whole erase blocks when an image outgrows its partition.
//
// Pure arithmetic over the tables: nothing here opens a device or a file.
// What planning needs to know of the update's images it asks through
// MtdImages; the flash stage answers from the update directory, a package
// tool can answer from the sizes it knows. Decisions are logged.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "bootimage/common/patch_entry.h"
#include "bootimage/mtd/device.h"

constexpr int kMtdPatchCount = 5;
// The partition that holds the FIS directory.
constexpr const char kFisPartition[] = "FIS Directory";
// The bootloader's image in the update: written only when it changed, and
// its partition never gives blocks away or moves.
constexpr const char kBootImage[] = "RedBoot.msys";
constexpr int kMtdTableCapacity = 32;

// The built-in MTD table: partition name in the FIS directory and image name
// in the update. Planning fills a working copy of it.
extern const PatchInfoEntry kMtdPatchTable[kMtdPatchCount];

// The answers about the update's images, asked one table entry at a time in
// table order.
struct MtdImages {
  // The size in bytes of the update's file; false when the update does not
  // carry it.
  std::function<bool(const char* file, int64_t* size)> size;
  // For the bootloader image "RedBoot.msys" of that size: true when it is to
  // be written, false when the installed bootloader already holds it.
  std::function<bool(const char* file, int64_t size)> bootloader_changed;
};

// What planning found, for a caller that tells a person (the flash stage
// only logs): why a plan was refused, and the erase blocks counted.
struct MtdPlanOutcome {
  enum Refusal {
    kNone,
    kPartitionMissing,  // part has no entry in the FIS directory
    kFlashSizeUnknown,  // no "FIS Directory" entry above "RedBoot"
    kNoEraseBlock,      // the erase-block size is 0
    kFlashSizeLimit,    // the images need more erase blocks than the flash has
    kNegativeBalance,   // part lacks blocks and no partition can give one
  };
  Refusal refusal = kNone;
  std::string part;
  int64_t blocks_needed = 0;  // by the images to be written
  int64_t flash_blocks = 0;   // of the whole flash
  // kNegativeBalance: the erase blocks part's image needs, and those it can
  // have (its partition's and those the others gave before none could).
  int64_t part_needs = 0;
  int64_t part_has = 0;
};

// The name of a FIS entry, which fills all 16 bytes without a terminator
// when it is that long.
[[nodiscard]] std::string FisEntryName(const FisEntry& entry);

// Index of the first FIS entry named name (case ignored), or -1.
[[nodiscard]] int GetIdxByName(const char* name, const FisEntry* fis, int count);

// 0 when no two FIS entries share flash; otherwise logs the first pair that
// does and returns -1. Overlapping entries are what a run stopped between
// the entry rewrites of a resize leaves; planning from them would write one
// partition over another.
[[nodiscard]] int UPDTCheckFisLayout(const FisEntry* fis, int count);

// 1 for the partitions that never give away erase blocks, else 0.
[[nodiscard]] int UPDTIsFixedPartition(const char* name);

// Whether a table entry is a kernel or ramdisk: neither a fixed partition
// nor the bootloader. Only these are written beside their images, and only
// these reach over the free blocks of their territory.
[[nodiscard]] bool MtdIsMovable(const PatchInfoEntry& entry);

// Fills every entry of table (count entries, from kMtdPatchTable) from the
// FIS image and the images: start and size of its partition, the data
// length, whether it is written, and its balance of spare erase blocks.
// -1 when the FIS image lacks a partition of the table, the flash size
// cannot be told, erase_block is 0, or the images need more erase blocks
// than the flash has.
[[nodiscard]] int UPDTPlanPatch(PatchInfoEntry* table, int table_count, const FisEntry* fis,
                                int count, uint32_t erase_block, const MtdImages& images,
                                MtdPlanOutcome* outcome = nullptr);

// True when some entry lacks erase blocks (negative balance).
[[nodiscard]] bool MtdPlanNeedsResize(const PatchInfoEntry* table, int count);

// Moves erase blocks from partitions with spare blocks to those that lack
// them, then shifts the borders of the partitions that follow; every entry
// that moves or changes size is marked to be written. -1 when no partition
// can give a block.
[[nodiscard]] int ErrUPDTAdjustPartitionSize(PatchInfoEntry* table, int count, uint32_t erase_block,
                                             MtdPlanOutcome* outcome = nullptr);

// ErrUPDTAdjustPartitionSize without its log line, for planning ahead of
// the step that reports a refusal: the same table changes and outcome.
[[nodiscard]] int MtdResizePartitions(PatchInfoEntry* table, int count, uint32_t erase_block,
                                      MtdPlanOutcome* outcome = nullptr);

// The line ErrUPDTAdjustPartitionSize logs when no partition can give a
// block.
void MtdLogNegativeBalance();

// For a plan that writes in place while an entry lacks erase blocks: every
// kernel and ramdisk to be written reaches over its whole territory, from
// the end of the partition before it (as planned) to the start of the one
// after it, taking back the free blocks an earlier switch left before its
// image. Balances follow; the resize then moves what is still short.
void MtdSpreadOverTerritories(PatchInfoEntry* table, int table_count, const FisEntry* fis,
                              int count, uint32_t erase_block);

// The whole plan as the flash stage makes it: UPDTPlanPatch, then the
// resize when an entry lacks blocks. 0 or -1.
[[nodiscard]] int MtdPlanLayout(PatchInfoEntry* table, int table_count, const FisEntry* fis,
                                int count, uint32_t erase_block, const MtdImages& images,
                                MtdPlanOutcome* outcome = nullptr);

// Writing the planned MTD partitions: erase, write and verify each one with
// up to three tries, rewrite its FIS entry, and report the progress weighted
// by the work each step does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "bootimage/common/patch_entry.h"
#include "bootimage/mtd/device.h"

struct BlockPlan;
struct MtdPlan;
class UpdatePlace;

// Progress of UPDTDoPatch, its own: erasing (5 per byte), writing and
// verifying (1 per byte each) advance the position against the total weight
// (7.7 per byte to write); written as progress P from 60 to 100.
struct MtdProgress {
  uint64_t total_weight = 0;
  int64_t position = 0;
  int64_t erase_credit = 0;  // the erases of the tries already finished

  // Writes progress P 60 + 40 x position / total weight (60 without weight).
  void Write() const;
  // Moves the position on by count and writes the progress.
  void Advance(int64_t count);
};

// The FIS-entry request for a partition (the name cut to 15 characters).
[[nodiscard]] FisEntryUpdate MakeFisEntryUpdate(const std::string& name, uint32_t base,
                                                uint32_t size, uint32_t data_length);

// Erases, writes and verifies every entry of the plan that is to be
// written, from its image in the update directory of place, and rewrites its FIS entry, in
// table order but for the switched ones, which are all written at the place
// of the first of them, in the order planned. A plan whose entries lacked
// erase blocks is first reported as resized (or refused, when no partition
// could give one). Erase blocks that hold their target already (the image,
// then erased bytes to the partition's end) are neither erased nor
// programmed. 0 or -1.
[[nodiscard]] int UPDTDoPatch(const MtdPlan& plan, const UpdatePlace& place, const FisEntry* fis,
                              int count);

// Writes the blocks of device that plan says need it from the same range of
// source (erasing those that need it first; bytes past source's end are
// erased ones) and reads them back to compare. 0 or -1.
[[nodiscard]] int UPDTWriteBlocks(const char* source, const char* device, const BlockPlan& plan);

// Copies source to target (an existing file or device) in chunks of
// buffer_size bytes, to the end of source; a source shorter than expected
// is only logged. Each chunk advances progress, when given. 0 or -1.
[[nodiscard]] int UPDTCopyFile(const char* source, const char* target, int64_t expected,
                               size_t buffer_size, MtdProgress* progress = nullptr);

// Compares target with source in chunks of buffer_size bytes, as the copy
// walks them. 0 or -1.
[[nodiscard]] int UPDTVerifyFile(const char* source, const char* target, int64_t expected,
                                 size_t buffer_size, MtdProgress* progress = nullptr);

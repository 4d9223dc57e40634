// Copy then switch: where the flash has room, a new kernel or ramdisk is not
// written over the image the bootloader loads. It is written and verified in
// erase blocks the bootloader does not read, and only then is its FIS entry
// pointed there; the blocks of the old image become free. A power cut can
// then hurt only while the FIS directory itself is rewritten.
//
// Room is looked for where planning cannot break the next update: each
// partition stays between the same neighbours (the FIS directory keeps its
// order of partitions on the flash, which is also the order a kernel numbers
// them in), and only blocks that some FIS entry covers before the update are
// written, so that the saved copies can put every written block back. The
// new image goes right after the partition's current image; the partition
// then reaches from there to its next neighbour.
//
// Pure arithmetic over the tables, like mtd_plan.h.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "bootimage/boot_patch.h"
#include "bootimage/mtd_device.h"

// One partition written elsewhere and switched to: the new place and size of
// its FIS entry (and window). The image's length is the table entry's.
struct MtdSwitchStep {
  int entry = -1;  // index in the working MTD table
  uint32_t base = 0;
  uint32_t size = 0;

  bool operator==(const MtdSwitchStep&) const = default;
};

// Whether the partition of a table entry holds its new image already (so
// that writing it changes nothing the bootloader reads).
using MtdImageInPlace = std::function<bool(int entry)>;

// Plans the switches for the table as UPDTPlanPatch filled it (borders not
// moved), in the order they run: a partition that moves first can make room
// for the next. Only kernels and ramdisks are switched: entries to be
// written that are neither fixed partitions nor the bootloader, whose image
// is not in place already and whose partition holds an image now. Such an
// entry that finds no room is written in place. The steps are empty (all in
// place, borders moved as the design plans) when an entry that finds no
// room lacks erase blocks in its partition.
[[nodiscard]] std::vector<MtdSwitchStep> MtdPlanSwitches(const PatchInfoEntry* table,
                                                         int table_count, const FisEntry* fis,
                                                         int count, uint32_t erase_block,
                                                         const MtdImageInPlace& in_place);

// Puts the new place and size of every step into its table entry, with the
// balance of spare erase blocks there.
void MtdApplySwitches(PatchInfoEntry* table, const std::vector<MtdSwitchStep>& steps,
                      uint32_t erase_block);

// The step of table entry index, or null.
[[nodiscard]] const MtdSwitchStep* MtdSwitchOf(const std::vector<MtdSwitchStep>& steps, int index);

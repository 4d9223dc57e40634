// Copy then switch: where the flash has room, a new kernel or ramdisk is not
// written over the image the bootloader loads. It is written and verified in
// erase blocks the bootloader does not read, and only then is its FIS entry
// pointed there; the blocks of the old image become free. A power cut can
// then hurt only while the FIS directory itself is rewritten.
//
// The kernels and ramdisks between two other partitions (on the standard
// flash: zImage and rd.gz, between RedBoot and vendor) share that stretch of
// flash, their zone, update after update. Each partition's territory is the
// flash from the end of the partition before it to the start of the one
// after it: the blocks before its image that an earlier switch freed are
// its own, in no FIS entry until an update writes there again. So no block
// of the zone is lost, whatever the number of updates.
//
// Planning looks at every place in the zone for each new image and keeps
// what the bootloader reads whole at every moment: a new image never lies
// on an image that is loaded while it is written, partitions keep their
// order on the flash (the order a kernel numbers them in) and no two FIS
// entries ever share a block. Of the plans that switch the most images it
// takes the one that leaves the longest run of free blocks, so that the
// next update, whatever its sizes, finds room beside the images again: the
// images end up side by side at one end of the zone, then at the other.
//
// Pure arithmetic over the tables, like mtd/plan.h.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "bootimage/common/patch_entry.h"
#include "bootimage/mtd/device.h"

// One partition written elsewhere and switched to: the new place and size of
// its FIS entry (and window). The image lies at the start; the write covers
// its erase blocks only, the rest of the partition keeps what it holds.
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
// moved), in the order they run. Only kernels and ramdisks are switched:
// entries to be written that are neither fixed partitions nor the
// bootloader, whose image is not in place already and whose partition holds
// an image now. One that finds no room is written in place, within its
// partition. The steps are empty (all in place, borders moved as the design
// plans) when such an entry does not fit its partition.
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

// The bytes of the partition of a switched entry that its write covers: the
// erase blocks of its image.
[[nodiscard]] uint32_t MtdSwitchWriteSize(const PatchInfoEntry& entry, uint32_t erase_block);

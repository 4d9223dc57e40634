// MTD flash patching: the plan, one value. Planning reads the FIS directory
// and what it is told of the update's images and of the kernel, and returns
// the plan whole: which partitions are written and where (the layout, the
// kernels and ramdisks written beside their images and switched to, the
// borders the resize moves) and which are left alone. Every later step
// reads it and changes nothing of it; each keeps its own state:
//   UPDTInitPatchInfo      the updater's planning, asking the machine
//                          (mtd/init.h); MtdPlanFlash, the plan from answers
//   UPDTBackupOldPartition save every partition to "b@ckup" (mtd/backup.h)
//   UPDTDoPatch            erase, write, verify, with its progress
//                          (mtd/write.h)
//   UPDTRollBack           put the saved partitions back (mtd/backup.h)
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "bootimage/common/patch_entry.h"
#include "bootimage/mtd/device.h"
#include "bootimage/mtd/plan.h"
#include "bootimage/mtd/switch.h"

// A partition name and the character device that reaches it.
struct MtdDeviceRow {
  const char* name;
  const char* device;
};

constexpr int kMtdDeviceRows = 6;  // five partitions and the empty row

// The built-in device table; a plan carries a copy of it.
extern const MtdDeviceRow kMtdDeviceTable[kMtdDeviceRows];

struct MtdPlan {
  // The working MTD table where the write puts each partition (after the
  // switches and the resize), followed by all-zero entries.
  PatchInfoEntry table[kMtdTableCapacity] = {};
  // The same table as UPDTPlanPatch filled it, before switches and resize.
  PatchInfoEntry planned[kMtdTableCapacity] = {};
  int count = 0;
  MtdDeviceRow devices[kMtdDeviceRows] = {};
  char fis_device[32] = {};  // the partition holding the FIS directory
  uint32_t erase_block = 0;  // of the FIS directory device
  // The kernels and ramdisks written beside their images and switched to,
  // in the order they are written; the table holds their new places.
  std::vector<MtdSwitchStep> switches;
  // Some entry lacked erase blocks: the table holds the borders the resize
  // moved, or, when no partition could give a block (resize_refused), the
  // places as planned; UPDTDoPatch reports either when it comes to them.
  bool resize = false;
  bool resize_refused = false;
};

// What planning is told besides the FIS directory.
struct MtdPlanAnswers {
  MtdImages images;
  // Whether the partition of an entry as planned (where its FIS entry is
  // now) holds the entry's new image already.
  std::function<bool(const PatchInfoEntry& entry)> in_place;
  // Whether the kernel can move partition windows, asked (once, of the
  // entry that lacks blocks, else of the first to switch) only when a plan
  // would move borders or switch: 1 yes, 0 no, -1 it cannot be told.
  std::function<int(const PatchInfoEntry& asked)> can_move;
};

// A plan with the built-in tables and nothing planned: the FIS device
// "/dev/mtd4", every entry left alone.
[[nodiscard]] MtdPlan MtdUnplanned();

// Plans the flash from the FIS image and the answers, with the erase-block
// size of the FIS directory device. Kernels and ramdisks with room beside
// their images go there on a kernel that can move windows; otherwise they
// are written in place, and when an entry then lacks blocks the ones to be
// written reach over their territories and the resize moves what is still
// short (refused up front on a kernel that cannot move borders). 0, or -1
// when the plan is refused (outcome, when given, says why); a resize that
// finds no blocks is not refused here but by UPDTDoPatch, which reports it.
[[nodiscard]] int MtdPlanFlash(const FisEntry* fis, int count, uint32_t erase_block,
                               const MtdPlanAnswers& answers, MtdPlan* plan,
                               MtdPlanOutcome* outcome = nullptr);

// Device of a partition name in the plan's device table, or null.
[[nodiscard]] const char* SzUPDTGetDeviceByName(const MtdPlan& plan, const char* name);

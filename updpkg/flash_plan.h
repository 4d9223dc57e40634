// The plan the updater would make for a flash, and what its write would do
// there: which partitions it rewrites, skips or resizes, which kernels and
// ramdisks it writes beside their images and switches to, where borders
// move, and, comparing block by block as the flash stage does before it
// erases, how many erase blocks of each partition it erases and programs;
// or why it refuses. The flash stage's own planning decides (mtd_plan,
// mtd_switch, block_plan), as the updater plans on a kernel that moves
// partition windows (the appliance's: updpkg cannot ask the kernel of a
// flash image file, nor, for the device, the kernel that will run the
// update); the flash is only read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bootimage/common/patch_entry.h"
#include "updpkg/flash_read.h"

struct PartitionPlan {
  PatchInfoEntry planned{};  // before the switch or resize
  PatchInfoEntry final{};    // after it
  std::string plan;          // "write", "unchanged" or "skip"
  // Why a partition is skipped: "bootloader unchanged" or "file not in the
  // package"; empty otherwise.
  std::string reason;
  // How a partition is written: "in place", or "switched" (written at its
  // new place in final, then its FIS entry pointed there); empty when not.
  std::string placement;
  int64_t erased = 0;              // erase blocks the write erases
  int64_t programmed = 0;          // erase blocks it programs
  bool fis_entry_changes = false;  // its FIS entry gets other values
};

struct FlashPlan {
  std::vector<PartitionPlan> partitions;  // empty when refused before planning
  int64_t blocks_needed = 0;              // by the images to be written
  int64_t flash_blocks = 0;               // of the whole flash
  bool borders_move = false;
  // Empty, or why the updater refuses: "overlapping FIS entries",
  // "negative balance", "flash size limit", "partition not in the FIS
  // directory", "flash size unknown", "erase block size 0"; with its detail.
  std::string refusal;
  std::string refusal_detail;
  int64_t erased = 0;
  int64_t programmed = 0;
  int64_t fis_entries_changed = 0;
  bool no_image = false;  // the package carries none of the flash's images
};

// Plans the update in dir for the flash that flash reads. False with why
// when an image of the package cannot be read.
[[nodiscard]] bool PlanFlash(const std::string& dir, const FlashReader& flash, FlashPlan* plan,
                             std::string* why);

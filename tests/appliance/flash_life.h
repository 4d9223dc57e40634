// What must hold of a machine's flash whenever no update is under way, after
// any number of updates, completed, failed or cut short: the bootloader finds
// a whole kernel and a whole ramdisk where the FIS directory points, every
// partition window follows the FIS directory, and no erase block is lost.
//
// A block in no FIS entry is not lost while it lies in the territory of a
// kernel or ramdisk: before its entry, back to the end of the entry before
// it, where the next update writes its new image again. Pure functions of
// the flash's bytes, its windows and its FIS directory.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tests/appliance/flash_image.h"

namespace appliance {

// The FIS entries the bootloader loads from.
inline const std::vector<std::string> kBootEntries = {"zImage", "rd.gz"};

struct FlashBlocks {
  uint64_t total = 0;        // erase blocks of the flash
  uint64_t in_no_entry = 0;  // in no FIS entry
  uint64_t lost = 0;         // in no FIS entry and in no kernel's or ramdisk's territory
};

// Counts the erase blocks of a flash of flash_size bytes at flash_base.
FlashBlocks count_flash_blocks(const std::vector<FisRecord>& fis, uint64_t flash_base,
                               uint64_t flash_size, uint64_t erase_block);

// What the bootloader loads from entry: the name of the image of images it
// finds there whole ("old", "new", ...), or "none".
std::string loaded_image(const std::string& flash, uint64_t flash_base,
                         const std::vector<FisRecord>& fis, const std::string& entry,
                         const std::map<std::string, std::string>& images);

struct FlashLifeExpect {
  // For each entry of kBootEntries, the images it may hold whole, by name.
  std::map<std::string, std::map<std::string, std::string>> images;
  // Blocks the installed flash had in no partition and no territory.
  uint64_t lost_before = 0;
};

// One update of a machine's life: the sizes of its kernel and ramdisk.
struct LifeUpdate {
  const char* what;
  uint32_t kernel;
  uint32_t ramdisk;
};

// Ten updates in a row on the standard flash (zImage partition of 3 MiB,
// rd.gz of 4 MiB): kernels of about 1.25 to 1.40 MiB and ramdisks of 1.55
// to 1.70 MiB moving up and down by up to a tenth, one kernel that fills
// the partition the machine was built with (3 MiB less 32 KiB), one update
// where both shrink.
inline const std::vector<LifeUpdate> kStandardFlashLife = {
    {"first", 0x140000, 0x18C000},
    {"both grow", 0x150000, 0x1A0000},
    {"both grow again", 0x158000, 0x1B0000},
    {"the kernel fills its original partition", 0x2F8000, 0x1A8000},
    {"a usual kernel again", 0x160000, 0x1B4000},
    {"both shrink", 0x13C000, 0x188000},
    {"both grow", 0x148000, 0x198000},
    {"kernel grows, ramdisk grows", 0x164000, 0x1A4000},
    {"kernel shrinks, ramdisk grows", 0x150000, 0x1B0000},
    {"kernel grows, ramdisk shrinks", 0x15C000, 0x190000},
};

// Why the flash does not hold what must hold between updates; empty when it
// does.
std::vector<std::string> flash_life_problems(const std::string& flash, const Layout& layout,
                                             const std::vector<FisRecord>& fis,
                                             const FlashLifeExpect& expect);

}  // namespace appliance

// FIS layouts for planning tests: partitions given in erase blocks of
// 64 KiB, and the standard flash of 128 blocks.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "bootimage/mtd/device.h"

namespace fis_layout {

inline constexpr uint32_t kBlock = 0x10000;

// A FIS entry; start and size in erase blocks.
struct Partition {
  const char* name;
  uint32_t start;
  uint32_t size;
  uint32_t data_length;
};

inline FisEntry MakeFisEntry(const Partition& p) {
  FisEntry entry;
  std::memset(&entry, 0, sizeof entry);
  std::memcpy(entry.name, p.name, std::min(std::strlen(p.name), sizeof entry.name));
  entry.flash_base = p.start * kBlock;
  entry.size = p.size * kBlock;
  entry.data_length = p.data_length;
  return entry;
}

// The standard flash of 128 blocks: RedBoot 8, zImage 48 (24 of them
// holding the installed kernel), rd.gz 64 (32 holding the ramdisk), vendor
// 4, three blocks no entry covers, the FIS directory in the last block.
inline std::vector<Partition> StandardFlash(uint32_t redboot_data = 0x30000) {
  return {{.name = "RedBoot", .start = 0, .size = 8, .data_length = redboot_data},
          {.name = "zImage", .start = 8, .size = 48, .data_length = 0x180000},
          {.name = "rd.gz", .start = 56, .size = 64, .data_length = 0x200000},
          {.name = "vendor", .start = 120, .size = 4, .data_length = 0x8000},
          {.name = "FIS Directory", .start = 127, .size = 1, .data_length = 0}};
}

}  // namespace fis_layout

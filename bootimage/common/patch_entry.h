// One boot file or flash partition to be written: the entry the eMMC boot
// steps and the MTD steps both plan with.
#pragma once

#include <cstdint>

struct PatchInfoEntry {
  const char* part;     // name on the boot partition, or the FIS partition name
  const char* file;     // name in the update directory
  uint32_t start;       // MTD: flash base of the partition
  int64_t datalen;      // bytes of data
  uint32_t size;        // MTD: partition size in bytes
  int32_t balance;      // MTD: spare erase blocks (negative: blocks missing)
  int32_t resize;       // MTD: erase blocks gained (positive) or given away
  int32_t fneedupdate;  // 1: written in this run
  int32_t required;     // boot files: the update must carry `file`
};

// Test helper for the boot image steps in the simulated appliance: the set-up
// that the flash stage makes before it calls them (run inside the appliance)
// and a look into the system log.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bootimage/mtd_device.h"
#include "bootimage/mtd_patch.h"
#include "run/run_context.h"
#include "tests/appliance/fixture.h"

namespace flash_test {

inline constexpr char kUpdateDir[] = "/volume1/upd@te";

// What the flash stage holds for its MTD steps.
struct FlashRun {
  FlashRun() = default;
  FlashRun(const FlashRun&) = delete;
  FlashRun& operator=(const FlashRun&) = delete;

  RunContext context;
  MtdPatch patch;
  std::vector<FisEntry> fis;
};

// Inside the appliance: the run context of a normal run started from the
// update directory, that directory as working directory, and fresh working
// tables. False when the directory cannot be entered.
inline bool EnterUpdateDir(FlashRun* run, const std::string& dir = kUpdateDir) {
  UPDTRunContextInit(&run->context, 0);
  std::snprintf(run->context.work_dir, sizeof run->context.work_dir, "%s", dir.c_str());
  UPDTPrepareMtdTables(&run->patch, run->context);
  return chdir(dir.c_str()) == 0;
}

// Inside the appliance: the FIS directory as the flash stage reads it, into
// run->fis. False when it cannot be read.
inline bool ReadFis(FlashRun* run) {
  const char* device = run->patch.fis_device;
  run->fis.clear();
  size_t bytes = 0;
  if (TARNMTDGetPartitionInfo(device, nullptr, 0, &bytes) <= 0) {
    return false;
  }
  std::vector<FisEntry> entries(bytes / sizeof(FisEntry));
  size_t used = 0;
  if (TARNMTDGetPartitionInfo(device, entries.data(), bytes, &used) !=
      static_cast<int>(entries.size())) {
    return false;
  }
  run->fis = std::move(entries);
  return true;
}

inline int FisCount(const FlashRun& run) { return static_cast<int>(run.fis.size()); }

}  // namespace flash_test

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
#include "tests/appliance/fixture.h"
#include "updater/run_context.h"

namespace flash_test {

inline constexpr char kUpdateDir[] = "/volume1/upd@te";

// Inside the appliance: the run context of a normal run started from the
// update directory, that directory as working directory, and fresh working
// tables. False when the directory cannot be entered.
inline bool EnterUpdateDir(const std::string& dir = kUpdateDir) {
  RunContext* context = UPDTRunContext();
  UPDTRunContextInit(context, 0);
  std::snprintf(context->work_dir, sizeof context->work_dir, "%s", dir.c_str());
  UPDTPrepareMtdTables();
  return chdir(dir.c_str()) == 0;
}

// Inside the appliance: the FIS directory as the flash stage reads it.
inline std::vector<FisEntry> ReadFis() {
  size_t bytes = 0;
  if (TARNMTDGetPartitionInfo(gszDevMtdPartition, nullptr, 0, &bytes) <= 0) {
    return {};
  }
  std::vector<FisEntry> entries(bytes / sizeof(FisEntry));
  size_t used = 0;
  if (TARNMTDGetPartitionInfo(gszDevMtdPartition, entries.data(), bytes, &used) !=
      static_cast<int>(entries.size())) {
    return {};
  }
  return entries;
}

}  // namespace flash_test

// The plan the updater would make for the MTD flash of a machine: which
// partitions it rewrites, skips or resizes, and where borders move, or why
// it refuses. The flash is read from a flash image file or from the MTD
// device holding the FIS directory, never written.
#pragma once

#include <cstdint>
#include <string>

#include "updpkg/output.h"

struct PlanSource {
  std::string image;               // a whole-flash image file, or
  std::string device;              // the MTD device of the FIS directory
  uint32_t erase_block = 0x10000;  // of the flash in the image
};

// Plans the update in dir against the flash of source. An exit status.
int PackageFlashPlan(const Output& output, const std::string& dir, const PlanSource& source);

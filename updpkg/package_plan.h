// The plan command: the flash plan of a package for a flash image file or
// the machine's MTD devices, and what the write would erase and program.
#pragma once

#include <string>

#include "updpkg/flash_read.h"
#include "updpkg/output.h"

// An exit status: 0 the updater would go ahead; 1 it would refuse, or the
// package carries no image for the flash (a warning says so); 3 the flash
// or an image cannot be read.
[[nodiscard]] int PackageFlashPlan(const Output& output, const std::string& dir,
                                   const FlashSource& source);

// The flash plan shown: a table for a person, one JSON object for scripts,
// in the same words.
#pragma once

#include <string>

#include "updpkg/flash_plan.h"
#include "updpkg/flash_read.h"
#include "updpkg/output.h"

// Prints the plan of the package in dir for the flash, with warning (empty
// for none).
void PrintFlashPlan(const Output& output, const std::string& dir, const FlashReader& flash,
                    const FlashPlan& plan, const std::string& warning);

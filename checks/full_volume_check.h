// The compatibility check that the user interface runs (updater -p) before
// the user confirms an update: can this package be applied to the machine in
// its present setup, and if not, why.
#pragma once

#include <cstddef>

#include "run/run_context.h"

// Runs the check for the package beside the program path of context, in
// its language. Answers in "/tmp/customized_reason"
// (can_continue and reason). 0 when there is nothing to say, 62 when the
// reason file is to be read or the package cannot be judged.
[[nodiscard]] int CheckPackageSizeFullVolume(const RunContext& context);

// Fills a package text that holds one "%s" placeholder: the first "%s" takes
// value, "%%" reads as "%", and any other '%' stays as it stands. The result
// (cut to size - 1 bytes) goes to out. Returns its length.
[[nodiscard]] size_t FillPackageText(const char* text, const char* value, char* out, size_t size);

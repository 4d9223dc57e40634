// The normal run of the updater: check the package, write the boot images,
// make the recovery patch, stage the payloads, then report completion or roll
// back and report the failure.
#pragma once

#include "run/run_context.h"

// Runs the whole update with the filled run context, of which it sets the
// working directory. The result is the process exit status (0 on success,
// else one of run/result_codes.h); the progress file holds the phase letter
// with the negated result on failure.
[[nodiscard]] int UPDTRunUpdate(RunContext* context);

// The normal run of the updater: check the package, write the boot images,
// make the recovery patch, stage the payloads, then report completion or roll
// back and report the failure.
#pragma once

#include "updater/run_context.h"

// Result codes of the run that belong to the sequence itself.
enum : int {
  UPDT_RESULT_NO_CURRENT_DIR = 1,
  UPDT_RESULT_RETURN_FAILED = 2,
  UPDT_RESULT_CHDIR_FAILED = 3,
  UPDT_RESULT_SMALL_UPDATE_MODEL = 12,
  UPDT_RESULT_RECOVERY_PATCH = 61,
};

// Runs the whole update with the filled run context. The result is the
// process exit status (0 on success); the progress file holds the phase
// letter with the negated result on failure.
int UPDTRunUpdate(RunContext* context);

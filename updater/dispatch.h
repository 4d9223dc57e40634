// Chooses the one job of a run from the run context and runs it.
#pragma once

#include "run/run_context.h"

enum UpdtMode {
  UPDT_MODE_NORMAL_RUN,
  UPDT_MODE_DISK_CHECK,
  UPDT_MODE_DISK_CHECK_REFUSED,  // -d on a running system
  UPDT_MODE_RECOVERY_CHECK,
  UPDT_MODE_FULL_VOLUME_CHECK,
  UPDT_MODE_HOOKS_PRE,
  UPDT_MODE_HOOKS_POST,
};

// The mode the context asks for. In the installation environment only -d
// and -a count; on a running system -d is refused.
[[nodiscard]] UpdtMode UPDTSelectMode(const RunContext& context);

// Runs the selected mode; its result ends the process.
[[nodiscard]] int UPDTDispatch(RunContext* context);

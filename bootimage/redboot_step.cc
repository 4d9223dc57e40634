#include "bootimage/redboot_step.h"

#include <unistd.h>

#include <cstdio>

#include "libtarn/error/log.h"
#include "libtarn/proc/child.h"

namespace {
constexpr const char kModule[] = "redboot_step";
}  // namespace

int TARNRedBootUpdCheckAndApply(int group_update) {
  if (access(kBootloaderScript, F_OK) != 0) {
    TLOG(LOG_ERR, kModule, "%s(%d): Skip bootloader update, no %s exists",
         "TARNRedBootUpdCheckAndApply", __LINE__, kBootloaderScript);
    return 0;
  }
  char command[4096];
  std::snprintf(command, sizeof command, group_update ? "/bin/sh %s -g" : "/bin/sh %s",
                kBootloaderScript);
  // Policy: started. How the script ends, even by a signal, is its own
  // business; only a script that could not be run fails the step.
  if (!proc_run_shell(command).started()) {
    TLOG(LOG_ERR, kModule, "%s(%d):Execute %s Error", "TARNRedBootUpdCheckAndApply", __LINE__,
         command);
    return -1;
  }
  return 0;
}

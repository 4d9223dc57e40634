/*
 * Runs a constant table of update hooks, each in a forked child, after reading the installed build
 * number once. A row with build number 0 always runs; a row with a non-zero build number runs only
 * when the installed build is at most that number. In the pre run, the first failing hard row ends
 * the run with its result and soft failures are only logged. The post run logs each failure and
 * goes on.
 */
#include "hooks/hook_runner.h"

#include <syslog.h>
#include <unistd.h>

#include <cstdlib>

#include "hooks/ha_pre_hook.h"
#include "hooks/vault_hook.h"
#include "libtarn/error/log.h"
#include "libtarn/file/fixed_paths.h"
#include "libtarn/file/installed_build.h"
#include "libtarn/proc/child.h"
#include "libtarn/proc/proc.h"

namespace {

constexpr const char kModule[] = "updater_hook";

}  // namespace

// 0 makes every row run.
unsigned UPDTInstalledBuild(const char* version_path) {
  const InstalledBuild build = ReadInstalledBuild(version_path);
  if (build.found < 0) {
    TLOG(LOG_ERR, kModule, "Failed to get buildnum from %s", version_path);
  }
  return static_cast<unsigned>(build.number());
}

// Example: the vault row runs for an installed build of 23722 or lower and is skipped on 23723;
// because it is soft, its failure does not stop the pre run.
const UPDTHookEntry kUPDTPreHooks[] = {
    {0, UPDTHookNone, UPDT_HOOK_HARD},
    {0, UPDTHAUpdatePreHook, UPDT_HOOK_HARD},
    {23722, UpdateTarnPKIVaultKey, UPDT_HOOK_SOFT},
    {0, nullptr, 0},
};

const UPDTHookEntry kUPDTPostHooks[] = {
    {0, UPDTHookNone, UPDT_HOOK_HARD},
    {0, nullptr, 0},
};

int UPDTHookNone(void) { return 0; }

int UPDTForkHook(int (*hook)(void)) {
  pid_t child = proc_fork_close_io();
  if (child < 0) {
    TLOG(LOG_ERR, kModule, "fork failed");
    return -1;
  }
  // _exit skips atexit handlers and the child's copies of stdio buffers. The result is cut to 8
  // bits, so a hook returning -1 reaches the parent as 255.
  if (child == 0) _exit(hook());

  ChildEnd end = proc_wait(child);
  // A hook reaped elsewhere (ECHILD) has told nobody how it ended.
  if (!end.exited() && !end.signaled()) {
    TLOG(LOG_ERR, kModule, "cannot wait for the hook [%m]");
    return -1;
  }
  // A hook that crashed or was killed did not finish its work.
  if (end.signaled()) {
    TLOG(LOG_ERR, kModule, "hook ended by signal %d", end.signal());
    return -1;
  }
  return end.exit_status();
}

int UPDTRunHook(const UPDTHookEntry* row, unsigned current_build) {
  if (row == nullptr) {
    TLOG(LOG_ERR, kModule, "bad parameter");
    return -1;
  }
  if (row->build_number != 0) {
    // A skipped row counts as success.
    if (row->build_number < current_build) return 0;
    TLOG(LOG_ERR, kModule, "execute hook action for version: %d",
         static_cast<int>(row->build_number));
  }
  int result = UPDTForkHook(row->hook);
  if (result != 0) {
    TLOG(LOG_ERR, kModule, "failed to execute action: %d", static_cast<int>(row->build_number));
  }
  return result;
}

int UPDTRunPreHooks(const UPDTHookEntry* table, unsigned current_build) {
  // The table must end with a row whose hook is null; nothing else stops the loop.
  for (const UPDTHookEntry* row = table; row->hook != nullptr; ++row) {
    int result = UPDTRunHook(row, current_build);
    if (result != 0 && row->type == UPDT_HOOK_HARD) {
      TLOG(LOG_ERR, kModule, "upgrade flow is interruptted by hard type pre-hook, err=%d", result);
      return result;
    }
  }
  return 0;
}

int UPDTRunPostHooks(const UPDTHookEntry* table, unsigned current_build) {
  for (const UPDTHookEntry* row = table; row->hook != nullptr; ++row) {
    int result = UPDTRunHook(row, current_build);
    if (result != 0) {
      TLOG(LOG_ERR, kModule, "post-hook of version %d failed, err=%d",
           static_cast<int>(row->build_number), result);
    }
  }
  // Failures never change the result.
  return 0;
}

int UPDTRunHooks(int mode) {
  unsigned build = UPDTInstalledBuild(kVersionFile);
  if (mode == 1) return UPDTRunPreHooks(kUPDTPreHooks, build);
  return UPDTRunPostHooks(kUPDTPostHooks, build);
}

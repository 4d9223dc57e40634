/*
 * Picks one mode from the run context's flags, runs it, and leaves words for the closing terminal
 * line. UPDTDispatch selects the mode and takes the run lock, but only for modes that change the
 * machine and only when running as root. It then calls run_mode and then explain_failure. That
 * last step notes a summary on success. On failure it notes words only when no step has noted any
 * for that exact result, so the report line written afterwards finds one waiting.
 */
#include "updater/dispatch.h"

#include <unistd.h>

#include "checks/full_volume_check.h"
#include "hooks/hook_runner.h"
#include "libtarn/error/log.h"
#include "run/result_codes.h"
#include "run/terminal_view.h"
#include "updater/check_modes.h"
#include "updater/failure_line.h"
#include "updater/run_lock.h"
#include "updater/update_sequence.h"

namespace {

constexpr const char kModule[] = "dispatch";

// Ends a -d request outside the installation environment. It logs the flag, which is 0 on this
// path, and returns the refusal status without noting any words; explain_failure supplies those.
[[nodiscard]] int refuse_disk_check(const RunContext& context) {
  TLOG(LOG_ERR, kModule, "Bad parameters: is network install: %d", context.network_install);
  return ExitValue(UpdtResult::kRefused);
}

// The normal run leaves the switch, so UPDTRunUpdate also runs for any value the switch does not
// list. The hook call takes 1 for pre and 0 for post.
[[nodiscard]] int run_mode(UpdtMode mode, RunContext* context) {
  switch (mode) {
    case UPDT_MODE_DISK_CHECK:
      return UPDTCheckDiskVersion(*context);
    case UPDT_MODE_DISK_CHECK_REFUSED:
      return refuse_disk_check(*context);
    case UPDT_MODE_RECOVERY_CHECK:
      return UPDTCheckRecoveryPatch(*context);
    case UPDT_MODE_FULL_VOLUME_CHECK:
      return CheckPackageSizeFullVolume(*context);
    case UPDT_MODE_HOOKS_PRE:
      return UPDTRunHooks(1);
    case UPDT_MODE_HOOKS_POST:
      return UPDTRunHooks(0);
    case UPDT_MODE_NORMAL_RUN:
      break;
  }
  return UPDTRunUpdate(context);
}

// The modes that write the machine: one run of them at a time.
[[nodiscard]] bool changes_machine(UpdtMode mode) {
  return mode == UPDT_MODE_NORMAL_RUN || mode == UPDT_MODE_HOOKS_PRE ||
         mode == UPDT_MODE_HOOKS_POST;
}

// The last line on a terminal for a check or hook mode that succeeded; the
// normal run notes its own.
void summarise(UpdtMode mode, const RunContext& context) {
  switch (mode) {
    case UPDT_MODE_DISK_CHECK:
      UPDTTerminalSummary("the update in %s may be installed over the system on the disk",
                          context.volume_path);
      break;
    case UPDT_MODE_RECOVERY_CHECK:
      UPDTTerminalSummary("the recovery patch %s/.tarn/patch matches its checksum file",
                          context.recovery_root);
      break;
    case UPDT_MODE_FULL_VOLUME_CHECK:
      UPDTTerminalSummary("the package check raised nothing against the update");
      break;
    case UPDT_MODE_HOOKS_PRE:
    case UPDT_MODE_HOOKS_POST:
      UPDTTerminalSummary("the %s-update hooks ran", mode == UPDT_MODE_HOOKS_PRE ? "pre" : "post");
      break;
    case UPDT_MODE_DISK_CHECK_REFUSED:
    case UPDT_MODE_NORMAL_RUN:
      break;
  }
}

// Words for the terminal when a mode fails without having said why itself.
void explain_failure(UpdtMode mode, const RunContext& context, int result) {
  // Success passes through here too: a result of 0 goes to summarise, and both returns of
  // UPDTDispatch call this function.
  if (result == 0) {
    summarise(mode, context);
    return;
  }
  // Notes are matched by result. Words a step already noted for this result stay, while a note
  // made for another result does not stop the words below.
  if (UPDTNotedFailure(result) != nullptr) {
    return;
  }
  switch (mode) {
    case UPDT_MODE_DISK_CHECK:
      UPDTNoteFailure(result, "disk version check: %s", UPDTResultText(result, Phase::kAnalysis));
      break;
    case UPDT_MODE_DISK_CHECK_REFUSED:
      UPDTNoteFailure(result, "-d is only for the installation environment (/initrd exists)");
      break;
    case UPDT_MODE_RECOVERY_CHECK:
      UPDTNoteFailure(result,
                      "the recovery patch %s/.tarn/patch is missing or does not match its "
                      "checksum file",
                      context.recovery_root);
      break;
    case UPDT_MODE_HOOKS_PRE:
    case UPDT_MODE_HOOKS_POST:
      UPDTNoteFailure(result, "a %s-update hook failed",
                      mode == UPDT_MODE_HOOKS_PRE ? "pre" : "post");
      break;
    case UPDT_MODE_FULL_VOLUME_CHECK:
    case UPDT_MODE_NORMAL_RUN:
      UPDTNoteFailure(result, "%s", UPDTResultText(result, Phase::kAnalysis));
      break;
  }
}

}  // namespace

// Priority order decides when several flags are set. With network_install nonzero only disk_check
// and recovery_check are looked at, so -k post there becomes a normal run. Otherwise disk_check
// wins and is refused, followed in turn by recovery, full-volume, pre-hook and post-hook. For
// example, recovery_check and hooks_pre together give UPDT_MODE_RECOVERY_CHECK.
UpdtMode UPDTSelectMode(const RunContext& context) {
  if (context.network_install != 0) {
    if (context.disk_check != 0) {
      return UPDT_MODE_DISK_CHECK;
    }
    if (context.recovery_check != 0) {
      return UPDT_MODE_RECOVERY_CHECK;
    }
    return UPDT_MODE_NORMAL_RUN;
  }
  if (context.disk_check != 0) {
    return UPDT_MODE_DISK_CHECK_REFUSED;
  }
  if (context.recovery_check != 0) {
    return UPDT_MODE_RECOVERY_CHECK;
  }
  if (context.full_volume_check != 0) {
    return UPDT_MODE_FULL_VOLUME_CHECK;
  }
  if (context.hooks_pre != 0) {
    return UPDT_MODE_HOOKS_PRE;
  }
  if (context.hooks_post != 0) {
    return UPDT_MODE_HOOKS_POST;
  }
  return UPDT_MODE_NORMAL_RUN;
}

int UPDTDispatch(RunContext* context) {
  const UpdtMode mode = UPDTSelectMode(*context);
  // Held until the process ends.
  UniqueFd lock;
  // Checks, and runs without root, skip the lock and go straight to run_mode.
  if (changes_machine(mode) && geteuid() == 0) {
    bool held = false;
    lock = UPDTTakeRunLock(&held);
    if (!lock.valid()) {
      const int result = ExitValue(UpdtResult::kAnotherRun);
      // When UPDTTakeRunLock sets held, explain_failure adds the generic kAnotherRun words.
      // Otherwise the note made here names the lock path, and explain_failure leaves it in place.
      if (!held) {
        UPDTNoteFailure(result, "the run lock %s cannot be taken; this run changed nothing",
                        kRunLockPath);
      }
      explain_failure(mode, *context, result);
      return result;
    }
  }
  const int result = run_mode(mode, context);
  explain_failure(mode, *context, result);
  return result;
}

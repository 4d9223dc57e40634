/*
 * Turns an update result into words and writes the single closing line on standard error.
 * UPDTReportExit prefers a note made for that exact result by the failing step. Otherwise it falls
 * back to UPDTResultText read in the analysis phase. A success prints only its noted summary, and
 * only on a terminal; neither function keeps state of its own.
 */
#include "updater/failure_line.h"

#include <cstdio>

#include "run/result_codes.h"
#include "run/terminal_view.h"

const char* UPDTResultText(int result, Phase phase) {
  // Two values each carry a check meaning and a flash-stage meaning, and checking picks between
  // them. For example, the kCheckNoSpace value reads as the boot-partition install failure under
  // Phase::kFlash.
  const bool checking = phase == Phase::kAnalysis;
  // Any int that matches no listed enumerator, such as 99, ends at the default text.
  switch (static_cast<UpdtResult>(result)) {
    case UpdtResult::kRefused:
      return "the run was refused";
    case UpdtResult::kNoCurrentDir:
      return "the current directory could not be opened";
    case UpdtResult::kReturnFailed:
      return "the directory the run started in could not be entered again";
    case UpdtResult::kChdirFailed:
      return "the update directory could not be entered";
    case UpdtResult::kCheckMountFailed:
      return "the system partition could not be mounted at /tmpRoot";
    case UpdtResult::kCheckSystemRecord:
      return "the installed system's version record is unusable";
    case UpdtResult::kCheckPackageRecord:
      return "the package's version record (VERSION) is unusable";
    case UpdtResult::kCheckSystemModelMissing:
      return "the installed system's version record names no model";
    case UpdtResult::kCheckPackageModelMissing:
      return "the package's version record names no model";
    case UpdtResult::kCheckBuildNotNewer:
      return "the package is not newer than the installed system";
    case UpdtResult::kCheckOtherModel:
      return "the package is built for another model";
    case UpdtResult::kCheckMajorTooOld:
      return "the installed system is too old for this update";
    case UpdtResult::kFlashStageBackupFailed:
      return "the old boot images could not be backed up";
    case UpdtResult::kCheckNoSpace:  // also UpdtResult::kFlashStageInstallFailed
      return checking ? "not enough room for the update (the message file says where)"
                      : "the new boot files could not be installed on the boot partition";
    case UpdtResult::kFlashStageFisReadFailed:
      return "the flash's FIS directory could not be read or is inconsistent";
    case UpdtResult::kFlashStageInitFailed:
      return "the boot images could not be planned, or the bootloader script failed";
    case UpdtResult::kCheckIntermediateRelease:  // also UpdtResult::kFlashStageWriteFailed
      return checking ? "an intermediate release must be installed first (the message file says "
                        "which)"
                      : "writing the flash failed";
    case UpdtResult::kFlashStageVerifyFailed:
      return "the new boot files did not verify, or the FIS directory did not fit in memory";
    case UpdtResult::kFlashStageDriverBuffer:
      return "the flash driver buffer could not be reserved or released (reboot, then update "
             "again)";
    case UpdtResult::kStageFailed:
      return "the system archive could not be staged";
    case UpdtResult::kRecoveryPatch:
      return "the recovery patch failed on this dual-head model";
    case UpdtResult::kAnotherRun:
      return "another update run is under way; this one changed nothing";
    case UpdtResult::kCheckLookAtReason:
      return "the package cannot be applied as the machine is set up, or could not be judged "
             "(the system log says why)";
    default:
      return "the run failed";
  }
}

int UPDTReportExit(int result) {
  // A success writes nothing unless standard error is a terminal and some step noted a summary.
  // The result is returned unchanged, so main can return the call directly.
  if (result == 0) {
    const char* summary = UPDTTerminalSummaryText();
    if (UPDTTerminalShown() && summary != nullptr) {
      std::fprintf(stderr, "updater: %s (exit 0)\n", summary);
      (void)std::fflush(stderr);
    }
    return result;
  }
  // The failing step's own note wins over the generic text. The status shown is the low 8 bits,
  // the value a parent process sees: kRefused prints exit 255 and kStageFailed prints exit 26.
  const char* noted = UPDTNotedFailure(result);
  std::fprintf(stderr, "updater: %s (exit %d)\n",
               noted != nullptr ? noted : UPDTResultText(result, Phase::kAnalysis), result & 0xff);
  (void)std::fflush(stderr);
  return result;
}

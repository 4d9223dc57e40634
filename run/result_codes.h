// Every result of a run, in one place. A mode's result ends the process; the
// exit status is its low 8 bits (-1 gives 255). A failed normal run also
// writes the negated result with its phase letter to the progress file.
#pragma once

// clang-format 14 misreads an attribute on an enumeration.
// clang-format off
enum class [[nodiscard]] UpdtResult : int {
  kOk = 0,
  // Invalid option or -k value, -d on a running system, a failed
  // recovery-patch check.
  kRefused = -1,

  // The normal run's own steps.
  kNoCurrentDir = 1,  // the current directory could not be opened
  kReturnFailed = 2,  // returning to it at the end failed
  kChdirFailed = 3,   // the working directory could not be entered

  // The package checks (and the disk version check of -d).
  kCheckMountFailed = 5,           // the system partition could not be mounted
  kCheckSystemRecord = 6,          // the system's version record is unusable
  kCheckPackageRecord = 7,         // the package's version record is unusable
  kCheckSystemModelMissing = 8,    // the system names no model
  kCheckPackageModelMissing = 9,   // the package names no model
  kCheckBuildNotNewer = 10,        // the package is not newer than the system
  kCheckOtherModel = 12,           // the package is built for another model
  kCheckMajorTooOld = 13,          // the system's major version is below 2
  kCheckNoSpace = 16,              // the system partition or no data volume has room
  kCheckIntermediateRelease = 20,  // an intermediate release must come first
  kCheckLookAtReason = 62,         // -p: the reason file has something to say

  // The flash stage.
  kFlashStageBackupFailed = 15,
  kFlashStageInstallFailed = 16,
  kFlashStageFisReadFailed = 18,
  kFlashStageInitFailed = 19,    // also: the bootloader script could not run
  kFlashStageWriteFailed = 20,   // the caller rolls back
  kFlashStageVerifyFailed = 21,  // also: no memory for the FIS image
  kFlashStageDriverBuffer = 23,  // also at the end of a run: the release failed

  // After the flash stage.
  kStageFailed = 26,    // the system archive could not be staged
  kRecoveryPatch = 61,  // the recovery patch failed on a dual-head model

  // Before any mode that changes the machine: another such run is under
  // way (or the run lock cannot be taken). Nothing was read or written.
  kAnotherRun = 75,
};
// clang-format on

// The number a result stands for: the process result, and (negated) the
// value written to the progress file.
[[nodiscard]] constexpr int ExitValue(UpdtResult result) { return static_cast<int>(result); }

// The value written with progress letter A for an invalid option.
constexpr int kProgressInvalidOption = -21;

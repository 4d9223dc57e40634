// Every result of a run, in one place. A mode's result ends the process; the
// exit status is its low 8 bits (-1 gives 255). A failed normal run also
// writes the negated result with its phase letter to the progress file.
#pragma once

enum : int {
  UPDT_RESULT_OK = 0,
  // Invalid option or -k value, -d on a running system, a failed
  // recovery-patch check.
  UPDT_RESULT_REFUSED = -1,

  // The normal run's own steps.
  UPDT_RESULT_NO_CURRENT_DIR = 1,  // the current directory could not be opened
  UPDT_RESULT_RETURN_FAILED = 2,   // returning to it at the end failed
  UPDT_RESULT_CHDIR_FAILED = 3,    // the working directory could not be entered

  // The package checks (and the disk version check of -d).
  CHECK_MOUNT_FAILED = 5,           // the system partition could not be mounted
  CHECK_SYSTEM_RECORD = 6,          // the system's version record is unusable
  CHECK_PACKAGE_RECORD = 7,         // the package's version record is unusable
  CHECK_SYSTEM_MODEL_MISSING = 8,   // the system names no model
  CHECK_PACKAGE_MODEL_MISSING = 9,  // the package names no model
  CHECK_BUILD_NOT_NEWER = 10,       // the package is not newer than the system
  CHECK_OTHER_MODEL = 12,           // the package is built for another model
  CHECK_MAJOR_TOO_OLD = 13,         // the system's major version is below 2
  CHECK_NO_SPACE = 16,              // the system partition or no data volume has room
  CHECK_INTERMEDIATE_RELEASE = 20,  // an intermediate release must come first
  CHECK_LOOK_AT_REASON = 62,        // -p: the reason file has something to say

  // The flash stage.
  FLASH_STAGE_BACKUP_FAILED = 15,
  FLASH_STAGE_INSTALL_FAILED = 16,
  FLASH_STAGE_FIS_READ_FAILED = 18,
  FLASH_STAGE_INIT_FAILED = 19,    // also: the bootloader script could not run
  FLASH_STAGE_WRITE_FAILED = 20,   // the caller rolls back
  FLASH_STAGE_VERIFY_FAILED = 21,  // also: no memory for the FIS image
  FLASH_STAGE_DRIVER_BUFFER = 23,  // also at the end of a run: the release failed

  // After the flash stage.
  UPDT_RESULT_STAGE_FAILED = 26,    // the system archive could not be staged
  UPDT_RESULT_RECOVERY_PATCH = 61,  // the recovery patch failed on a dual-head model
};

// The value written with progress letter A for an invalid option.
constexpr int UPDT_PROGRESS_INVALID_OPTION = -21;

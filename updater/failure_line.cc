#include "updater/failure_line.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "run/result_codes.h"

namespace {

// The last note of this process. The updater is single-threaded.
struct Note {
  bool made = false;
  int result = 0;
  std::string text;
};

Note& LastNote() {
  static Note note;
  return note;
}

}  // namespace

void UPDTNoteFailure(int result, const char* format, ...) {
  char text[512];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  Note& note = LastNote();
  note.made = true;
  note.result = result;
  note.text = text;
}

const char* UPDTNotedFailure(int result) {
  const Note& note = LastNote();
  return note.made && note.result == result ? note.text.c_str() : nullptr;
}

const char* UPDTResultText(int result, Phase phase) {
  const bool checking = phase == Phase::kAnalysis;
  switch (result) {
    case UPDT_RESULT_REFUSED:
      return "the run was refused";
    case UPDT_RESULT_NO_CURRENT_DIR:
      return "the current directory could not be opened";
    case UPDT_RESULT_RETURN_FAILED:
      return "the directory the run started in could not be entered again";
    case UPDT_RESULT_CHDIR_FAILED:
      return "the update directory could not be entered";
    case CHECK_MOUNT_FAILED:
      return "the system partition could not be mounted at /tmpRoot";
    case CHECK_SYSTEM_RECORD:
      return "the installed system's version record is unusable";
    case CHECK_PACKAGE_RECORD:
      return "the package's version record (VERSION) is unusable";
    case CHECK_SYSTEM_MODEL_MISSING:
      return "the installed system's version record names no model";
    case CHECK_PACKAGE_MODEL_MISSING:
      return "the package's version record names no model";
    case CHECK_BUILD_NOT_NEWER:
      return "the package is not newer than the installed system";
    case CHECK_OTHER_MODEL:
      return "the package is built for another model";
    case CHECK_MAJOR_TOO_OLD:
      return "the installed system is too old for this update";
    case FLASH_STAGE_BACKUP_FAILED:
      return "the old boot images could not be backed up";
    case CHECK_NO_SPACE:  // also FLASH_STAGE_INSTALL_FAILED
      return checking ? "not enough room for the update (the message file says where)"
                      : "the new boot files could not be installed on the boot partition";
    case FLASH_STAGE_FIS_READ_FAILED:
      return "the flash's FIS directory could not be read or is inconsistent";
    case FLASH_STAGE_INIT_FAILED:
      return "the boot images could not be planned, or the bootloader script failed";
    case CHECK_INTERMEDIATE_RELEASE:  // also FLASH_STAGE_WRITE_FAILED
      return checking ? "an intermediate release must be installed first (the message file says "
                        "which)"
                      : "writing the flash failed";
    case FLASH_STAGE_VERIFY_FAILED:
      return "the new boot files did not verify, or the FIS directory did not fit in memory";
    case FLASH_STAGE_DRIVER_BUFFER:
      return "the flash driver buffer could not be reserved or released (reboot, then update "
             "again)";
    case UPDT_RESULT_STAGE_FAILED:
      return "the system archive could not be staged";
    case UPDT_RESULT_RECOVERY_PATCH:
      return "the recovery patch failed on this dual-head model";
    case CHECK_LOOK_AT_REASON:
      return "the package cannot be applied as the machine is set up (see "
             "/tmp/customized_reason)";
    default:
      return "the run failed";
  }
}

int UPDTReportExit(int result) {
  if (result == 0) {
    return result;
  }
  const char* noted = UPDTNotedFailure(result);
  std::fprintf(stderr, "updater: %s (exit %d)\n",
               noted != nullptr ? noted : UPDTResultText(result, Phase::kAnalysis), result & 0xff);
  std::fflush(stderr);
  return result;
}

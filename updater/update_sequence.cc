#include "updater/update_sequence.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "bootimage/flash_stage.h"
#include "bootimage/image_check.h"
#include "bootimage/mtd/patch.h"
#include "bootimage/mtd/plan.h"
#include "bootimage/recovery_patch.h"
#include "checks/space_check.h"
#include "checks/upgrade_path.h"
#include "checks/version_info.h"
#include "libtarn/error/log.h"
#include "libtarn/file/fixed_paths.h"
#include "libtarn/file/installed_build.h"
#include "libtarn/file/platform_flags.h"
#include "libtarn/file/unique_fd.h"
#include "libtarn/proc/proc.h"
#include "run/progress.h"
#include "run/result_codes.h"
#include "run/terminal_view.h"
#include "run/update_dir.h"
#include "updater/failure_line.h"
#include "updater/pgdump.h"
#include "updater/service_reason.h"
#include "updater/staging.h"

namespace {

constexpr const char kModule[] = "updater";
// A failed update from this installed build leaves the reason
// "osprey-upgrade" in the run-time custom list of the package services;
// the failure tail takes it out again. Compared as the text the version
// file holds.
constexpr const char kBuildLeavingUpgradeReason[] = "7135";

// What the flash stage is told of the run. The update directory is the
// run's, which it takes before the stage runs.
[[nodiscard]] FlashInputs FlashInputsOf(const RunContext& context, const UpdatePlace& place) {
  FlashInputs inputs;
  inputs.place = place;
  inputs.emmc = context.emmc != 0;
  inputs.group_update = context.group_update != 0;
  inputs.small_update = context.small_update != 0;
  return inputs;
}

// State of one run beyond the run context.
struct Run {
  explicit Run(RunContext* run_context)
      : context(run_context),
        place(update_dir, run_context->volume_path),
        flash(FlashInputsOf(*run_context, place)) {}

  RunContext* context;
  UpdateDir update_dir;  // taken once; the working directory from then on
  UpdatePlace place;     // the paths made from it and the volume path
  FlashStage flash;      // its tables and FIS image serve the rollback
  UniqueFd dir_fd;       // the directory the run returns to at the end
  int result = 0;
  Phase phase = Phase::kAnalysis;
  bool flash_skipped = false;
  bool rolled_back = false;
};

[[nodiscard]] int OpenCurrentDirectory(Run* run) {
  int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    int saved = errno;
    TLOG(LOG_ERR, kModule, "fail to open current directory. errno=%d, %s", saved,
         std::strerror(saved));
    UPDTNoteFailure(ExitValue(UpdtResult::kNoCurrentDir),
                    "the current directory could not be opened: %s", std::strerror(saved));
    return -1;
  }
  run->dir_fd.reset(fd);
  return 0;
}

// The update lies where the program was started from; started through the
// search path, it is the volume's "upd@te". It is taken once, as root's own,
// and entered.
[[nodiscard]] int EnterWorkDirectory(Run* run) {
  const RunContext* context = run->context;
  const std::string_view program = context->argv0 != nullptr ? context->argv0 : "";
  const size_t slash = program.rfind('/');
  std::string dir;
  if (slash == 0) {
    dir = "/";  // a program started as "/updater" lives in the root directory
  } else if (slash != std::string_view::npos) {
    dir.assign(program.data(), slash);
  } else {
    dir.append(context->volume_path).append("/upd@te");
  }
  std::string why;
  if (!UpdateDir::Take(dir, &run->update_dir, &why)) {
    int saved = errno;
    if (saved == EPERM || saved == ELOOP) {
      TLOG(LOG_ERR, kModule, "%s", why.c_str());
    }
    TLOG(LOG_ERR, kModule, "fail to chdir, errno = %d, %s", saved, std::strerror(saved));
    UPDTNoteFailure(ExitValue(UpdtResult::kChdirFailed), "%s", why.c_str());
    return -1;
  }
  return 0;
}

// Between the start of the flash stage and its first progress the run takes
// its directories again: the directory it returns to at the end becomes the
// current one, and the update directory taken at the start is entered
// again (never found anew by its path).
[[nodiscard]] int SetUpDirectoriesAgain(Run* run) {
  if (OpenCurrentDirectory(run) != 0) {
    return ExitValue(UpdtResult::kNoCurrentDir);
  }
  if (run->update_dir.Enter() != 0) {
    int saved = errno;
    TLOG(LOG_ERR, kModule, "fail to chdir, errno = %d, %s", saved, std::strerror(saved));
    UPDTNoteFailure(ExitValue(UpdtResult::kChdirFailed),
                    "the update directory %s could not be entered again: %s",
                    run->update_dir.path().c_str(), std::strerror(saved));
    return ExitValue(UpdtResult::kChdirFailed);
  }
  return 0;
}

[[nodiscard]] int CheckPackage(Run* run, PatchInfo* patch) {
  RunContext* context = run->context;
  if (context->small_update == 0 && context->group_update == 0) {
    int result = CheckPackageSize(*context, run->update_dir.Reach("").c_str(), patch);
    if (result != 0) {
      int saved = errno;
      TLOG(LOG_ERR, kModule, "fail to analyze, error = %d, %s", result, std::strerror(saved));
      return result;
    }
  } else if (context->small_update != 0) {
    if (CheckPatchUnique(run->update_dir.Reach("").c_str()) != 0) {
      TLOG(LOG_ERR, kModule, "fail to analyze smallupdate Unique");
      return ExitValue(UpdtResult::kCheckOtherModel);
    }
  }
  return 0;
}

// The update's own maintenance program runs from the file in the taken
// directory, never from what its name leads to later.
void RunMaintenanceProgram(const Run& run) {
  constexpr const char kProgram[] = "updater_manutil";
  if (!run.update_dir.Has(kProgram)) {
    return;
  }
  const std::string path = run.place.Shown(kProgram);
  TLOG(LOG_ERR, kModule, "%s exist, execute %s", path.c_str(), path.c_str());
  const std::string program = run.update_dir.FilePath(kProgram);
  if (program.empty() || proc_exec(program.c_str(), run.update_dir.path().c_str(),
                                   run.context->volume_path, nullptr, nullptr) != 0) {
    TLOG(LOG_ERR, kModule, "Fail to execute %s", path.c_str());
  }
}

// Every file of the update that the run reads, runs or moves must be of
// its kind, "packages" a directory and the others regular files: a link
// would lead root's reads elsewhere, a FIFO or device would hold the run
// after the flash was written. Refused before anything is written.
[[nodiscard]] int CheckPackageFiles(const Run& run) {
  struct PackageFile {
    const char* name;
    bool directory;
  };
  static constexpr PackageFile kPackageFiles[] = {
      {kPackageVersionFile, false},
      {kChecksumFile, false},
      {"zImage", false},
      {"rd.bin", false},
      {"rd.gz", false},
      {"vendor", false},
      {kBootImage, false},
      {kSystemArchive, false},
      {kPackagesPayload, true},
      {kIndexDbPayload, false},
      {kHdPackPayload, false},
      {"sas_fw_upgrade_tool", false},
      {"updater_manutil", false},
      {"uboot_do_upd.sh", false},
  };
  for (const PackageFile& file : kPackageFiles) {
    struct stat st;
    if (fstatat(run.update_dir.fd(), file.name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      continue;
    }
    if (file.directory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
      TLOG(LOG_ERR, kModule, "the package's %s is not a %s", file.name,
           file.directory ? "directory" : "regular file");
      UPDTNoteFailure(ExitValue(UpdtResult::kCheckPackageRecord), "the package's %s is not a %s",
                      file.name, file.directory ? "directory" : "regular file");
      return ExitValue(UpdtResult::kCheckPackageRecord);
    }
  }
  return 0;
}

void RollBack(Run* run) {
  if (!run->flash_skipped && run->context->group_update == 0) {
    run->flash.RollBack();
    UPDTRemoveStagedFiles(*run->context);
    run->rolled_back = true;
  }
}

void RemoveFlashBackups(Run* run) {
  const std::string path = run->place.MtdBackupDir();
  if (run->flash.Unfinished()) {
    // The flash was neither written through nor put back: the copies are
    // the only flash known good, for the next run to roll back to.
    TLOG(LOG_ERR, kModule, "keeping %s: the flash could not be put back as it was", path.c_str());
    return;
  }
  int result = run->flash.RemoveBackups();
  if (result != 0) {
    TLOG(LOG_ERR, kModule, "fail to remove %s [%d]", path.c_str(), result);
  }
}

// The words for the terminal: what the failing step noted, or what the
// result means, and whether a rollback left the flash as it was.
void ExplainFailure(const Run& run) {
  const char* noted = UPDTNotedFailure(run.result);
  std::string text = noted != nullptr ? noted : UPDTResultText(run.result, run.phase);
  if (run.rolled_back) {
    // Put back only when every medium is: on eMMC models the boot files too.
    const bool flash = !run.flash.Unfinished();
    const bool boot_files = !run.flash.BootFilesUnfinished();
    if (flash && boot_files) {
      text += "; the flash was put back as it was";
    }
    if (!flash) {
      text += "; the flash could not be put back, b@ckup keeps its old images for the next run";
    }
    if (!boot_files) {
      text +=
          "; the boot files on /dev/sda4 could not be put back, tarnb@ckup keeps them for "
          "the next run";
    }
  }
  UPDTNoteFailure(run.result, "%s", text.c_str());
}

[[nodiscard]] int FailureTail(const Run& run) {
  const InstalledBuild build = ReadInstalledBuild();
  if (build.found < 0) {
    TLOG_ERROR_RECORD(LOG_ERR, kModule, "Failed to get build number");
  }
  if (build.text == kBuildLeavingUpgradeReason) {
    TLOG(LOG_ERR, kModule, "Start reset reason for v.%s ", build.text.c_str());
    UPDTResetServiceReason();
  } else {
    TLOG(LOG_ERR, kModule, "No need to reset reason for v.%s ", build.text.c_str());
  }
  char text[128];
  std::snprintf(text, sizeof text, "Failed to accomplish the update! (errno = %d)", run.result);
  TLOG(LOG_ERR, kModule, "%s", text);
  UPDTWriteLog(text);
  (void)UPDTSetProgress(run.phase, -run.result);
  ExplainFailure(run);
  return run.result;
}

// What a completed run did, for the last line on a terminal.
void NoteSummary(const Run& run, const PatchInfo& patch) {
  const RunContext& context = *run.context;
  std::string what = run.flash_skipped ? "the boot media were left as they are (noflashupdate)"
                                       : "the boot images are written";
  if (context.group_update == 0 && context.small_update == 0) {
    what.append(", the system is staged on ").append(context.volume_path);
  }
  std::string release;
  if (patch.buildnumber != 0) {
    release = std::string(" to ") +
              (patch.productversion[0] != '\0' ? patch.productversion : "build") + "." +
              std::to_string(patch.buildnumber);
  }
  UPDTTerminalSummary("the update%s is complete: %s; run configupdate at the next boot",
                      release.c_str(), what.c_str());
}

// Steps 3 to 11 of the run; false when it must go straight to the failure
// tail without the end-of-run steps.
[[nodiscard]] bool RunSteps(Run* run, PatchInfo* patch) {
  RunContext* context = run->context;
  bool roll_back = false;

  int result = CheckPackageFiles(*run);
  if (result == 0) {
    result = CheckPackage(run, patch);
  }
  if (result != 0) {
    run->result = result;
    run->phase = Phase::kAnalysis;
    return true;
  }
  // The staging volume is known now: a volume that cannot take the archive
  // is refused before anything of the machine changes, not after the boot
  // images were written.
  const bool flash_update = !run->update_dir.Has("noflashupdate");
  StagingRoom staging;
  if (context->group_update == 0 && context->small_update == 0) {
    std::string why;
    result = UPDTCheckStagingVolume(*context, run->place, *patch, &why, &staging);
    if (result != 0) {
      UPDTNoteFailure(result, "%s", why.c_str());
      run->result = result;
      run->phase = Phase::kAnalysis;
      return true;
    }
  }
  // The copies of the flash go below the update directory: a volume that
  // cannot take them is refused now, not after the boot files were written.
  if (flash_update) {
    std::string why;
    const uint64_t backup_bytes = UPDTFlashBackupRoom(FlashInputsOf(*context, run->place));
    result = UPDTCheckBackupRoom(run->place, backup_bytes, staging, &why);
    if (result != 0) {
      UPDTNoteFailure(result, "%s", why.c_str());
      run->result = result;
      run->phase = Phase::kAnalysis;
      return true;
    }
  }
  RunMaintenanceProgram(*run);

  if (!flash_update) {
    TLOG(LOG_ERR, kModule, "==== Skip flash update ====");
    run->flash_skipped = true;
  } else {
    // What goes to the boot media must be what the package vouches for.
    std::string image;
    std::string why;
    if (TARNBootCheckImages(FlashInputsOf(*context, run->place), &image, &why) != 0) {
      run->result = ExitValue(UpdtResult::kFlashStageInitFailed);
      run->phase = Phase::kFlash;
      UPDTNoteFailure(run->result, "the update's %s cannot be written: %s; nothing was written",
                      image.c_str(), why.c_str());
      return true;
    }
    run->flash.Begin();
    result = SetUpDirectoriesAgain(run);
    if (result != 0) {
      run->result = result;
      run->phase = Phase::kAnalysis;
      return result != ExitValue(UpdtResult::kNoCurrentDir);
    }
    Phase phase = Phase::kFlash;
    result = run->flash.Run(&phase);
    if (result != 0) {
      run->result = result;
      run->phase = phase;
      if (result != ExitValue(UpdtResult::kFlashStageWriteFailed)) {
        // Nothing was written to the flash: what the stage saved of it is
        // of no use (kept only when it belongs to a run that did not end).
        RemoveFlashBackups(run);
        return true;
      }
      run->phase = Phase::kFlash;
      roll_back = true;
    }
  }

  if (!roll_back) {
    run->phase = Phase::kPostActions;
    const bool recovery_patch = context->group_update == 0 &&
                                (context->recovery_patch != 0 || context->small_update == 0) &&
                                TLIBCConfUsbStation() == 0;
    if (recovery_patch) {
      UPDTTerminalDoing("making the recovery patch on the system partition");
    }
    (void)UPDTSetProgress(Phase::kPostActions, 0);
    if (recovery_patch) {
      if (TARNBootCreateRecoveryPatch() == ExitValue(UpdtResult::kRecoveryPatch)) {
        run->result = ExitValue(UpdtResult::kRecoveryPatch);
        UPDTNoteFailure(run->result,
                        "the recovery patch could not be made on the system partition of this "
                        "dual-head model");
        roll_back = true;
      }
    }
  }
  if (!roll_back && context->group_update == 0 && context->small_update == 0) {
    UPDTTerminalDoing("staging the update on %s", context->volume_path);
    if (UPDTStagePayloads(*context, run->place, patch) != 0) {
      if (UPDTNotedFailure(ExitValue(UpdtResult::kStageFailed)) == nullptr) {
        UPDTNoteFailure(ExitValue(UpdtResult::kStageFailed),
                        "the system archive could not be staged on %s", context->volume_path);
      }
      run->result = ExitValue(UpdtResult::kStageFailed);
      roll_back = true;
    }
  }
  if (!roll_back) {
    UPDTTerminalDoing("the update is in place");
    (void)UPDTSetProgress(Phase::kPostActions, 100);
    TLOG(LOG_ERR, kModule, "==== Finish updater post-action ====");
    UPDTDumpPgsqlDatabase();
    run->phase = context->final_letter_s != 0 ? Phase::kFinishedS : Phase::kFinished;
    (void)UPDTSetProgress(run->phase, 0);
    const char* done =
        "Congratulations!! The update has been completed!! Do configupdate when next bootup.";
    TLOG(LOG_ERR, kModule, "%s", done);
    UPDTWriteLog(done);
    NoteSummary(*run, *patch);
  } else {
    RollBack(run);
  }
  RemoveFlashBackups(run);
  return true;
}

}  // namespace

int UPDTRunUpdate(RunContext* context) {
  // Another account can write neither the flash nor the system partition
  // nor b@ckup, and would learn so only in the flash stage, from codes that
  // name other causes: it is refused before anything is looked at or
  // written.
  const uid_t uid = geteuid();
  if (uid != 0) {
    TLOG(LOG_ERR, kModule, "the update must be run as root, not as uid %u", uid);
    UPDTNoteFailure(ExitValue(UpdtResult::kRefused), "the update must be run as root");
    return ExitValue(UpdtResult::kRefused);
  }
  Run run(context);
  if (OpenCurrentDirectory(&run) != 0) {
    run.result = ExitValue(UpdtResult::kNoCurrentDir);
    return FailureTail(run);
  }
  PatchInfo patch{};
  bool end_of_run = true;
  if (EnterWorkDirectory(&run) != 0) {
    run.result = ExitValue(UpdtResult::kChdirFailed);
  } else {
    end_of_run = RunSteps(&run, &patch);
  }
  if (!end_of_run) {
    return FailureTail(run);
  }

  int released = run.flash.End();
  if (released != 0) {
    run.result = released;
  }

  const bool returned = fchdir(run.dir_fd.get()) == 0;
  const int return_error = errno;
  run.dir_fd.reset();
  if (!returned) {
    run.result = ExitValue(UpdtResult::kReturnFailed);
    UPDTNoteFailure(run.result, "the directory the run started in could not be entered again: %s",
                    std::strerror(return_error));
    return FailureTail(run);
  }
  if (run.result == 0) {
    (void)UPDTSetProgress(run.phase, 0);
    return 0;
  }
  return FailureTail(run);
}

/*
 * Carries out the boot-partition steps over a table of PatchInfoEntry. Init marks in fneedupdate
 * which entries the update carries, so it must run first on the same table that every later step
 * reads. Backup copies the partition's current files for those entries into a freshly taken
 * BackupDir. Install appends each marked entry's checksum line to a work file in /tmp, replaces
 * the boot file, and finally installs the work file as the checksum file. Verify checks the
 * partition against that file, and restore puts back or removes each marked entry. Every write
 * onto the partition goes through BootFileReplace or BootFileReplaceFrom.
 */
#include "bootimage/emmc/boot_patch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bootimage/common/checksum.h"
#include "bootimage/common/shell_words.h"
#include "bootimage/emmc/boot_file_replace.h"
#include "checks/version_info.h"
#include "libtarn/error/log.h"
#include "libtarn/file/fixed_paths.h"
#include "libtarn/file/tmp_path.h"
#include "libtarn/file/unique_fd.h"
#include "libtarn/proc/child.h"
#include "run/failure_note.h"
#include "run/result_codes.h"
#include "run/update_dir.h"

// As the tests show, the rd entry pairs the partition's rd.gz with the update's rd.bin, and zImage
// and the rd entry are required while vendor may be absent from the update.
const PatchInfoEntry kBootPatchTable[kBootPatchCount] = {
    {"zImage", "zImage", 0, 0, 0, 0, 0, 0, 1},
    {"rd.gz", "rd.bin", 0, 0, 0, 0, 0, 0, 1},
    {"vendor", "vendor", 0, 0, 0, 0, 0, 0, 0},
};

namespace {

constexpr const char kModule[] = "boot_patch";
// Collects the grep'd checksum lines during install and becomes the partition's checksum file at
// its end.
constexpr const char kChecksumWorkFile[] = "/tmp/checksum.tarn.tmp";

// For example, BootPath("zImage") gives "/tmp/bootmnt/zImage".
std::string BootPath(const char* name) { return std::string(kBootMountPoint) + "/" + name; }

// Boot files are copied into the backup in chunks of this size.
constexpr size_t kBootCopyChunk = 65536;

// The install and restore writes onto the boot partition: each file is
// replaced whole (written beside it, synced, renamed over it), so a cut
// leaves every boot file old or new, never partial.
int InstallBootFile(const char* file) { return BootFileReplace(file, kBootMountPoint, file); }

// The work file as grep left it, read only while it is still this run's own.
int InstallChecksumFile() {
  // A failed open returns -1 before the partition is touched.
  UniqueFd work(TLIBCTmpFileOpenOwn(kChecksumWorkFile, O_RDONLY));
  return work.valid() ? BootFileReplaceFrom(work.get(), kBootMountPoint, kChecksumFile) : -1;
}

// st_blocks counts 512-byte units, so 10 blocks give 5120 bytes; this space on disk can differ
// from st_size.
int64_t AllocatedBytes(const struct stat& st) { return static_cast<int64_t>(st.st_blocks) * 512; }

}  // namespace

// Entries are handled in order, and a required file missing from the update returns -1 at once, so
// later entries keep whatever the caller's copy held. The names are relative, resolved in the
// update directory that is the working directory.
int TARNBootInitPatch(PatchInfoEntry* table, int count) {
  for (int i = 0; i < count; ++i) {
    PatchInfoEntry& entry = table[i];
    struct stat st;
    if (access(entry.file, F_OK) != 0) {
      entry.fneedupdate = 0;
      if (entry.required == 1) {
        TLOG(LOG_ERR, kModule, "Lake of %s for upgrade", entry.file);
        UPDTNoteFailure(ExitValue(UpdtResult::kFlashStageInitFailed),
                        "the update has no %s, which the boot partition needs", entry.file);
        return -1;
      }
      // For an entry the update lacks, datalen is the space taken by the installed file under the
      // same name on the partition.
      std::string installed = BootPath(entry.file);
      if (stat(installed.c_str(), &st) == 0) {
        entry.datalen = AllocatedBytes(st);
      } else if (errno == ENOENT) {
        entry.datalen = 0;
      } else {
        TLOG(LOG_ERR, kModule, "Failed to stat file %s", installed.c_str());
        return -1;
      }
      continue;
    }
    if (stat(entry.file, &st) != 0) {
      TLOG(LOG_ERR, kModule, "%s(%d): failed to stat file %s", "TARNBootInitPatch", __LINE__,
           entry.file);
      return -1;
    }
    // stat follows links, so datalen is the size of what the update's name points to.
    entry.fneedupdate = 1;
    entry.datalen = AllocatedBytes(st);
  }
  return 0;
}

int TARNBootBackupPatch(const FlashInputs& inputs, PatchInfoEntry* table, int count,
                        BackupDir* backup) {
  if (!BackupDir::TakeFresh(inputs.place.BootBackupDir(), backup)) {
    // errno is saved before TLOG, which may change it.
    const int error = errno;
    TLOG(LOG_ERR, kModule, "fail to create %s.", kBootBackupDir);
    UPDTNoteFailure(ExitValue(UpdtResult::kFlashStageBackupFailed),
                    "the directory %s for the copies of the boot files could not be made: %s",
                    inputs.place.BootBackupDir().c_str(), std::strerror(error));
    return -1;
  }
  for (int i = 0; i < count; ++i) {
    const PatchInfoEntry& entry = table[i];
    if (entry.fneedupdate != 1) {
      continue;
    }
    const std::string source = BootPath(entry.part);
    // O_NOFOLLOW makes a symlink at the name fail the open, O_NONBLOCK keeps a FIFO there from
    // blocking it, and the S_ISREG test below rejects anything that is not a regular file.
    UniqueFd fd(open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    const bool copied = fd.valid() && fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) &&
                        backup->Copy(fd.get(), entry.part, kBootCopyChunk);
    // An optional entry that cannot be copied is skipped without a note, so restore later finds no
    // copy for it and removes the installed file.
    if (!copied && entry.required == 1) {
      // Without this copy a failed install would find no backup and remove
      // the boot file, so the update must not go on.
      const int error = errno;
      TLOG(LOG_ERR, kModule, "fail to backup images. %s to %s/%s [%m]", source.c_str(),
           backup->path().c_str(), entry.part);
      UPDTNoteFailure(ExitValue(UpdtResult::kFlashStageBackupFailed),
                      "the boot file %s could not be saved to %s: %s", source.c_str(),
                      backup->path().c_str(), std::strerror(error));
      return -1;
    }
  }
  // The record is written only after every copy, and restore puts files back only when the
  // directory still matches it.
  return backup->WriteRecord() ? 0 : -1;
}

int TARNBootInstallPatch(const FlashInputs& inputs, PatchInfoEntry* table, int count,
                         int small_update) {
  const std::string update_dir = inputs.place.dir().Reach("");
  SysInfo sys_info{};
  PatchInfo patch_info{};
  int error = 0;
  // The reader's result code becomes the step's result, and the partition is not yet touched.
  if (GetSysInfo("/", &sys_info, &error) != 0) {
    TLOG(LOG_ERR, kModule, "Failed to get sys (/) info");
    return error;
  }
  if (GetPatchInfo(update_dir.c_str(), &patch_info, &error) != 0) {
    TLOG(LOG_ERR, kModule, "Failed to get patch (%s) info", inputs.place.dir().path().c_str());
    return error;
  }
  constexpr int kFailed = ExitValue(UpdtResult::kFlashStageInstallFailed);
  // The shell appends to the work file below; it must be this run's own
  // file, whatever someone left at its name in /tmp.
  UniqueFd work;
  // The removal result is ignored, since a leftover file is never read by a small update.
  if (small_update) {
    (void)TLIBCTmpPathRemove(kChecksumWorkFile);  // a small update does not use it
  } else {
    // The descriptor stays open for the whole install, while the shell appends to the file by name
    // and InstallChecksumFile reopens it by name.
    work.reset(TLIBCTmpFileCreate(kChecksumWorkFile, O_WRONLY, 0600));
    if (!work.valid()) {
      TLOG(LOG_ERR, kModule, "fail to create %s [%m]", kChecksumWorkFile);
      return -1;
    }
  }
  for (int i = 0; i < count; ++i) {
    const PatchInfoEntry& entry = table[i];
    // The checksum file is never copied from the update itself; it is written only from the work
    // file after the loop.
    if (entry.fneedupdate != 1 || std::strcmp(entry.part, kChecksumFile) == 0) {
      continue;
    }
    if (!small_update) {
      // The part name is shell-quoted, and checksum.tarn is resolved in the update directory. The
      // match ignores case and takes every line that contains the name, so for the first entry
      // this runs "grep -i zImage checksum.tarn >> /tmp/checksum.tarn.tmp", and lines accumulate
      // in table order.
      std::string command = std::string("/bin/grep -i ") + shell_quote(entry.part) + " " +
                            kChecksumFile + " >> " + kChecksumWorkFile;
      const ChildEnd grep = proc_run_shell(command.c_str());
      if (!grep.succeeded()) {
        TLOG(LOG_ERR, kModule, "Fail to get checksum. [%s]", command.c_str());
        // grep exits with 1 when nothing matches and above 1 on an error, which gives the two
        // notes.
        if (grep.exit_status() == 1) {  // grep's answer for "no line matches"
          UPDTNoteFailure(kFailed,
                          "no line of the update's %s names %s, the boot partition's file for "
                          "%s",
                          kChecksumFile, entry.part, entry.file);
        } else {
          UPDTNoteFailure(kFailed, "the line of %s could not be taken from the update's %s",
                          entry.part, kChecksumFile);
        }
        return -1;
      }
      TLOG(LOG_ERR, kModule, "checksum generated by [%s]", command.c_str());
    }
    TLOG(LOG_ERR, kModule, "file [%s] is being copied to [%s]", entry.file, kBootMountPoint);
    // The file goes onto the partition under the update's name, for example rd.bin for the rd
    // entry, while rd.gz stays as it was.
    if (InstallBootFile(entry.file) != 0) {
      const int error = errno;
      TLOG(LOG_ERR, kModule, "fail to install patch.");
      UPDTNoteFailure(kFailed, "the boot file %s could not be installed on %s: %s", entry.file,
                      kBootMountPoint, std::strerror(error));
      return -1;
    }
    TLOG(LOG_ERR, kModule, "file [%s/%s] process done.", kBootMountPoint, entry.file);
  }
  if (!small_update) {
    // The checksum file goes in as the boot files do; the log names the
    // copy as it always has.
    std::string command =
        std::string("/bin/cp -f ") + kChecksumWorkFile + " " + BootPath(kChecksumFile);
    if (InstallChecksumFile() != 0) {
      const int error = errno;
      TLOG(LOG_ERR, kModule, "Cmd [%s] fail, ret = %d [%m]", command.c_str(), -1);
      UPDTNoteFailure(kFailed, "the boot partition's %s could not be installed on %s: %s",
                      kChecksumFile, kBootMountPoint, std::strerror(error));
      return -1;
    }
    TLOG(LOG_ERR, kModule, "checksum file updated by [%s]", command.c_str());
  }
  // The sync flushes every filesystem after all replacements; its failure returns -1 without a
  // failure note.
  ChildEnd sync = proc_run_shell("/bin/sync");
  if (!sync.succeeded()) {
    TLOG(LOG_ERR, kModule, "Cmd [%s] fail, ret = %d", "/bin/sync", sync.wait_status());
    return -1;
  }
  return 0;
}

int TARNBootVerifyPatch(const char* directory) {
  // The first line that fails names the file for the terminal.
  std::string failed;
  const char* what = nullptr;
  // Only the first failing line is kept, with a failing totals line named as such, and later
  // failures are ignored.
  auto first_failure = [&failed, &what](const CksumLineVerdict& verdict) {
    if (verdict.result != 0 && failed.empty()) {
      failed = verdict.trailer ? std::string("its totals line") : std::string(verdict.path);
      what = verdict.mismatch;
    }
  };
  const int result = CksumFileVerifyLines(directory, false, first_failure);
  if (result != 0) {
    TLOG(LOG_ERR, kModule, "%s(%d): fail to copy checksum file.", "TARNBootVerifyPatch", __LINE__);
    constexpr int kFailed = ExitValue(UpdtResult::kFlashStageVerifyFailed);
    // Each branch checks a different outcome. With no failing line, the file could not be read or
    // listed nothing. With a mismatch text, the content differs. With CKSUM_ERR_LSTAT, the file is
    // missing. Otherwise the raw code is printed, for example 0x12 as 0x0012.
    if (failed.empty()) {
      UPDTNoteFailure(kFailed, "the boot partition's %s/%s could not be read or lists no file",
                      directory, kChecksumFile);
    } else if (what != nullptr) {
      UPDTNoteFailure(kFailed, "the boot file %s on %s does not match its line in %s (%s)",
                      failed.c_str(), directory, kChecksumFile, what);
    } else if (result == CKSUM_ERR_LSTAT) {
      UPDTNoteFailure(kFailed, "the boot file %s that %s lists is missing on %s", failed.c_str(),
                      kChecksumFile, directory);
    } else {
      UPDTNoteFailure(kFailed, "the boot file %s on %s could not be checked (error 0x%04X)",
                      failed.c_str(), directory, static_cast<unsigned>(result));
    }
    return -1;
  }
  return 0;
}

int TARNBootRestorePatch(const FlashInputs& inputs, PatchInfoEntry* table, int count,
                         const BackupDir& backup) {
  bool failed = false;
  // Copies count only from the directory this run took or kept, and only
  // as their record has them; without such a directory (a group update
  // makes none) every backup is missing.
  const bool backups_usable = backup.valid() && backup.RecordMatches();
  if (backup.valid() && !backups_usable) {
    TLOG(LOG_ERR, kModule, "%s does not match its record: no boot file is put back",
         backup.path().c_str());
  }
  for (int i = 0; i < count; ++i) {
    const PatchInfoEntry& entry = table[i];
    // Unmarked entries were never backed up or written, so they are left as they are.
    if (entry.fneedupdate != 1) {
      TLOG(LOG_ERR, kModule, "Skip restoring [%s]", entry.part);
      continue;
    }
    TLOG(LOG_ERR, kModule, "Restoring [%s]", entry.part);
    // This path appears only in the log line; the copy is opened through backup.
    const std::string copy = inputs.place.BootBackupCopy(entry.part);
    const std::string target = BootPath(entry.part);
    int result = 0;
    if (backup.valid() && !backups_usable) {
      result = -1;
    } else if (backups_usable && backup.Lists(entry.part)) {
      UniqueFd source = backup.OpenCopy(entry.part);
      // The copy replaces the file under the partition's name (rd.gz for the rd entry), not the
      // update's name.
      result = source.valid() ? BootFileReplaceFrom(source.get(), kBootMountPoint, entry.part) : -1;
      TLOG(LOG_ERR, kModule, "Copying file [%s] as [%s], result[%d]", copy.c_str(), target.c_str(),
           result);
    } else {
      // The entry has no usable copy, so the written file is removed; a target that is already
      // gone makes unlink return -1, which counts as a failure.
      result = unlink(target.c_str());
      TLOG(LOG_ERR, kModule, "Removing file [%s], result[%d]", target.c_str(), result);
    }
    if (result != 0) {
      TLOG(LOG_ERR, kModule, "Restore [%s] fail, remove it from tarnboot", entry.part);
      // The loop goes on after a failure, so every other entry is still restored before -1 is
      // returned.
      failed = true;
    }
  }
  return failed ? -1 : 0;
}

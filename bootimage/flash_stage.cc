#include "bootimage/flash_stage.h"

#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "bootimage/emmc/boot_file_replace.h"
#include "bootimage/mtd/backup.h"
#include "bootimage/mtd/init.h"
#include "bootimage/mtd/write.h"
#include "bootimage/redboot_step.h"
#include "bootimage/stage_mark.h"
#include "checks/advice.h"
#include "libtarn/error/log.h"
#include "libtarn/file/fixed_paths.h"
#include "libtarn/file/tmp_path.h"
#include "libtarn/proc/child.h"
#include "libtarn/proc/execute.h"
#include "libtarn/volume/fs_info.h"
#include "run/failure_note.h"
#include "run/terminal_view.h"
#include "run/update_dir.h"

namespace {

constexpr const char kModule[] = "flash_stage";
constexpr const char kRebootAdvice[] = "Please reboot the system and upgrade immediately.";

// Reserves (1) or releases (0) the MTD driver buffer. Kernels without the
// call (ENOSYS) need no buffer; any other failure asks the user to reboot.
// *done, when given, tells whether the call itself succeeded.
bool DriverBuffer(int reserve, bool* done = nullptr) {
  const bool succeeded = TARNMTDDriverBuffer(reserve) == 0;
  if (done != nullptr) {
    *done = succeeded;
  }
  if (succeeded) {
    return true;
  }
  int error = errno;
  TLOG(LOG_ERR, kModule, "fail to malloc mtd driver buffer, error = %d, %s", error,
       std::strerror(error));
  if (error == ENOSYS) {
    return true;
  }
  UPDTNoteFailure(ExitValue(UpdtResult::kFlashStageDriverBuffer),
                  "the flash driver buffer could not be %s: %s (reboot, then update again)",
                  reserve != 0 ? "reserved" : "released", std::strerror(error));
  WriteUserAdvice(kRebootAdvice);
  return false;
}

// Takes the backup directory an earlier run left opened in kept, when that
// run's step did not end: root's own directory holding the mark.
bool KeptBackup(bool opened, BackupDir* kept, BackupDir* backup, StageMedium medium,
                const std::string& update) {
  if (!opened || !StageOfPendingRun(*kept, medium, update)) {
    return false;
  }
  *backup = std::move(*kept);
  return true;
}

// What the pending run's record says of the update: its directory and the
// hash of its checksum file, which lists every image.
std::string UpdateIdentity(const UpdateDir& update_dir) {
  std::string identity = update_dir.path();
  UniqueFd checksum = update_dir.OpenRegular(kChecksumFile);
  crypto_generichash_state state;
  unsigned char hash[crypto_generichash_BYTES];
  if (!checksum.valid() || crypto_generichash_init(&state, nullptr, 0, sizeof hash) != 0) {
    return identity;
  }
  unsigned char buffer[16384];
  ssize_t got = 0;
  while ((got = read(checksum.get(), buffer, sizeof buffer)) > 0) {
    (void)crypto_generichash_update(&state, buffer, static_cast<size_t>(got));  // cannot fail
  }
  (void)crypto_generichash_final(&state, hash, sizeof hash);  // cannot fail
  char hex[2 * sizeof hash + 1];
  sodium_bin2hex(hex, sizeof hex, hash, sizeof hash);
  return identity + " " + hex;
}

}  // namespace

void FlashStage::PrepareTables() {
  boot_count_ = 0;
  if (inputs_.emmc) {
    std::copy(std::begin(kBootPatchTable), std::end(kBootPatchTable), boot_table_);
    boot_count_ = kBootPatchCount;
    TLOG(LOG_ERR, kModule, "The Emmc exist.");
  }
  mtd_plan_ = MtdUnplanned();
  mtd_backup_ = BackupDir();
  resumed_ = false;
  TLOG(LOG_ERR, kModule, "This is junior, gszDevMtdPartition=[%s]", mtd_plan_.fis_device);
}

// Puts the boot files back from their copies on the mounted boot partition;
// once they are, the copies need no longer be kept.
void FlashStage::RestoreBootFiles() {
  if (TARNBootRestorePatch(inputs_, boot_table_, boot_count_, boot_backup_) == 0) {
    UnmarkStage(boot_backup_);
  }
}

// The eMMC steps on the mounted boot partition. 0 or a result code; the
// partition is unmounted in every case.
int FlashStage::UpdateBootPartition() {
  const bool mounted = UPDTMountBootPartition() == 0;
  PatchInfoEntry* table = boot_table_;
  const int count = boot_count_;
  if (mounted) {
    std::vector<std::string> names = {kChecksumFile};
    for (int i = 0; i < count; ++i) {
      names.insert(names.end(), {table[i].part, table[i].file});
    }
    BootFileRemoveLeftovers(kBootMountPoint, names);
  }
  int result = 0;
  UPDTTerminalDoing("looking at the boot files on %s", kBootMountPoint);
  (void)UPDTSetProgress(Phase::kFlash, 10);
  if (!mounted) {
    UPDTNoteFailure(ExitValue(UpdtResult::kFlashStageInitFailed),
                    "the boot partition could not be mounted at %s", kBootMountPoint);
  }
  if (!mounted || TARNBootInitPatch(table, count) != 0) {
    TLOG(LOG_ERR, kModule, "Fail to initialize patch info");
    result = ExitValue(UpdtResult::kFlashStageInitFailed);
  }
  // As on the flash: the copies of a run that stopped dead after it began
  // installing hold the boot files known good, so they are kept.
  const std::string backup_dir = inputs_.place.BootBackupDir();
  if (result == 0) {
    UPDTTerminalDoing("saving the boot files to %s", backup_dir.c_str());
    (void)UPDTSetProgress(Phase::kFlash, 20);
    BackupDir found;
    const bool kept =
        !inputs_.group_update && KeptBackup(BackupDir::OpenKept(backup_dir, &found), &found,
                                            &boot_backup_, StageMedium::kBootPartition, update_);
    if (kept && !boot_backup_.RecordMatches()) {
      // The boot files known good are gone; the partition stays as it is.
      TLOG(LOG_ERR, kModule, "the backup in %s does not match its record", backup_dir.c_str());
      TLOG(LOG_ERR, kModule, "failed to backup images");
      result = ExitValue(UpdtResult::kFlashStageBackupFailed);
      UPDTNoteFailure(result,
                      "the copies of the boot files an earlier run left in %s do not match their "
                      "record",
                      backup_dir.c_str());
    } else if (kept) {
      TLOG(LOG_ERR, kModule,
           "the boot partition step of an earlier run did not end: keeping its backup in %s",
           backup_dir.c_str());
    } else if (!inputs_.group_update &&
               (TARNBootBackupPatch(inputs_, table, count, &boot_backup_) != 0 ||
                MarkStage(boot_backup_, StageMedium::kBootPartition, update_) != 0)) {
      TLOG(LOG_ERR, kModule, "failed to backup images");
      result = ExitValue(UpdtResult::kFlashStageBackupFailed);
    }
  }
  if (result == 0) {
    UPDTTerminalDoing("installing the new boot files on %s", kBootMountPoint);
    (void)UPDTSetProgress(Phase::kFlash, 30);
    if (TARNBootInstallPatch(inputs_, table, count, inputs_.small_update) != 0) {
      TLOG(LOG_ERR, kModule, "failed to install images");
      RestoreBootFiles();
      result = ExitValue(UpdtResult::kFlashStageInstallFailed);
    }
  }
  if (result == 0) {
    UPDTTerminalDoing("verifying the boot files on %s", kBootMountPoint);
    (void)UPDTSetProgress(Phase::kFlash, 40);
    if (TARNBootVerifyPatch(kBootMountPoint) != 0) {
      TLOG(LOG_ERR, kModule, "failed to verify images");
      RestoreBootFiles();
      result = ExitValue(UpdtResult::kFlashStageVerifyFailed);
    }
  }
  if (result == 0) {
    UPDTTerminalDoing("the boot files on %s are written and verified", kBootMountPoint);
    (void)UPDTSetProgress(Phase::kFlash, 50);
  }
  UPDTUmountBootPartition();
  return result;
}

// Reads the FIS directory into the stage from source, its partition or a
// saved copy of it: once to learn its size, once into a buffer of that size.
// A directory whose entries overlap is refused. 0 or a result code.
int FlashStage::ReadFisDirectory(const char* source) {
  size_t bytes = 0;
  if (TARNMTDGetPartitionInfo(source, nullptr, 0, &bytes) < 0) {
    const int error = errno;
    TLOG(LOG_ERR, kModule, "fail to get partition info");
    UPDTNoteFailure(ExitValue(UpdtResult::kFlashStageFisReadFailed),
                    "the FIS directory could not be read from %s: %s", source,
                    std::strerror(error));
    return ExitValue(UpdtResult::kFlashStageFisReadFailed);
  }
  MallocPtr<FisEntry> fis(static_cast<FisEntry*>(std::malloc(bytes)));
  if (!fis && bytes != 0) {
    int error = errno;
    TLOG(LOG_ERR, kModule, "malloc fail, errno = %d, %s", error, std::strerror(error));
    UPDTNoteFailure(ExitValue(UpdtResult::kFlashStageVerifyFailed),
                    "no memory for the FIS directory of %s (%zu bytes): %s", mtd_plan_.fis_device,
                    bytes, std::strerror(error));
    return ExitValue(UpdtResult::kFlashStageVerifyFailed);
  }
  size_t used = 0;
  // An empty directory leaves nothing to read into: that is a failed read.
  int count = TARNMTDGetPartitionInfo(source, fis.get(), bytes, &used);
  if (count <= 0) {
    const int error = errno;
    TLOG(LOG_ERR, kModule, "fail to get partition info");
    if (count == 0) {
      UPDTNoteFailure(ExitValue(UpdtResult::kFlashStageFisReadFailed),
                      "the FIS directory on %s holds no partition", source);
    } else {
      UPDTNoteFailure(ExitValue(UpdtResult::kFlashStageFisReadFailed),
                      "the FIS directory could not be read from %s: %s", source,
                      std::strerror(error));
    }
    return ExitValue(UpdtResult::kFlashStageFisReadFailed);
  }
  TLOG(LOG_ERR, kModule, "number of partitions = [%d]", count);
  for (int i = 0; i < count; ++i) {
    const FisEntry& entry = fis.get()[i];
    TLOG(LOG_ERR, kModule, "[%s]  0x%08X  0x%08X  0x%08X\n", FisEntryName(entry).c_str(),
         entry.flash_base, entry.size, entry.data_length);
  }
  if (UPDTCheckFisLayout(fis.get(), count) != 0) {
    UPDTNoteFailure(ExitValue(UpdtResult::kFlashStageFisReadFailed),
                    "the FIS directory on %s is inconsistent: its entries overlap (the system "
                    "log names them); the flash stays as it is",
                    mtd_plan_.fis_device);
    return ExitValue(UpdtResult::kFlashStageFisReadFailed);
  }
  fis_ = std::move(fis);
  fis_count_ = count;
  return 0;
}

int FlashStage::UpdateFlash() {
  const UpdatePlace& place = inputs_.place;
  // A run that stopped dead in its flash stage left the flash half written:
  // its copies are the flash known good, and their FIS directory the layout
  // to plan from and to roll back to (borders may have moved already).
  const std::string backup_dir = place.MtdBackupDir();
  BackupDir found;
  resumed_ = KeptBackup(OpenKeptMtdBackupDir(place, &found), &found, &mtd_backup_,
                        StageMedium::kFlash, update_);
  std::string source = mtd_plan_.fis_device;
  UniqueFd fis_copy;
  if (resumed_) {
    // Copies that are not as root's record has them are no flash known
    // good: nothing is written.
    fis_copy =
        mtd_backup_.RecordMatches() ? mtd_backup_.OpenCopy(MtdCopyName(kFisPartition)) : UniqueFd();
    if (!fis_copy.valid()) {
      TLOG(LOG_ERR, kModule, "the backup in %s does not match its record", backup_dir.c_str());
      TLOG(LOG_ERR, kModule, "fail to backup old patch info ");
      UPDTNoteFailure(ExitValue(UpdtResult::kFlashStageBackupFailed),
                      "the copies of the flash an earlier run left in %s do not match their "
                      "record",
                      backup_dir.c_str());
      return ExitValue(UpdtResult::kFlashStageBackupFailed);
    }
    source = OpenFilePath(fis_copy.get());
    TLOG(LOG_ERR, kModule,
         "the flash stage of an earlier run did not end: keeping its backup in %s and "
         "planning from its copy of the FIS directory",
         backup_dir.c_str());
  }
  int result = ReadFisDirectory(source.c_str());
  if (result != 0) {
    return result;
  }
  const FisEntry* fis = fis_.get();
  const int count = fis_count_;
  const bool emmc = inputs_.emmc;
  UPDTTerminalDoing("planning the new images in the %d partitions of %s", count,
                    mtd_plan_.fis_device);
  (void)UPDTSetProgress(Phase::kFlash, emmc ? 60 : 10);
  if (UPDTInitPatchInfo(place, resumed_ ? &mtd_backup_ : nullptr, fis, count, &mtd_plan_) != 0) {
    TLOG(LOG_ERR, kModule, "fail to initialize patch info ");
    if (UPDTNotedFailure(ExitValue(UpdtResult::kFlashStageInitFailed)) == nullptr) {
      UPDTNoteFailure(ExitValue(UpdtResult::kFlashStageInitFailed),
                      "the new images could not be planned in the flash's partitions (the system "
                      "log says why)");
    }
    return ExitValue(UpdtResult::kFlashStageInitFailed);
  }
  UPDTTerminalDoing("saving the flash partitions to %s", backup_dir.c_str());
  (void)UPDTSetProgress(Phase::kFlash, emmc ? 70 : 20);
  if (!inputs_.group_update && !resumed_ &&
      (UPDTBackupOldPartition(mtd_plan_, place, fis, count, &mtd_backup_) != 0 ||
       MarkStage(mtd_backup_, StageMedium::kFlash, update_) != 0)) {
    TLOG(LOG_ERR, kModule, "fail to backup old patch info ");
    if (UPDTNotedFailure(ExitValue(UpdtResult::kFlashStageBackupFailed)) == nullptr) {
      UPDTNoteFailure(ExitValue(UpdtResult::kFlashStageBackupFailed),
                      "the flash partitions could not be saved to %s", backup_dir.c_str());
    }
    return ExitValue(UpdtResult::kFlashStageBackupFailed);
  }
  UPDTTerminalDoing("writing the new images");
  (void)UPDTSetProgress(Phase::kFlash, emmc ? 80 : 60);
  if (resumed_ && UPDTRestoreFisDirectory(mtd_plan_, place, mtd_backup_, fis, count) != 0) {
    TLOG(LOG_ERR, kModule, "fail to put back the FIS directory");
    UPDTNoteFailure(ExitValue(UpdtResult::kFlashStageWriteFailed),
                    "the FIS directory on %s could not be put back from its copy in %s",
                    mtd_plan_.fis_device, backup_dir.c_str());
    return ExitValue(UpdtResult::kFlashStageWriteFailed);
  }
  if (UPDTDoPatch(mtd_plan_, place, fis, count) != 0) {
    TLOG(LOG_ERR, kModule, "fail to patch new binaries!!");
    return ExitValue(UpdtResult::kFlashStageWriteFailed);
  }
  // Only marks of directories this run took or kept: under a group update
  // it has none, whatever lies at the backup names.
  UnmarkStage(mtd_backup_);
  UnmarkStage(boot_backup_);
  UPDTTerminalDoing("the flash is written and verified");
  (void)UPDTSetProgress(Phase::kFlash, 100);
  TLOG(LOG_ERR, kModule, "==== Finish flash update ====");
  return 0;
}

FlashStage::~FlashStage() {
  if (buffer_reserved_) {
    DriverBuffer(0);
  }
}

void FlashStage::Begin() {
  TLOG(LOG_ERR, kModule, "==== Start flash update ====");
  PrepareTables();
  update_ = UpdateIdentity(inputs_.place.dir());
}

int FlashStage::Run(Phase* phase) {
  UPDTTerminalDoing("reserving the flash driver buffer");
  (void)UPDTSetProgress(Phase::kAnalysis, 10);
  bool reserved = false;
  if (!DriverBuffer(1, &reserved)) {
    *phase = Phase::kAnalysis;
    return ExitValue(UpdtResult::kFlashStageDriverBuffer);
  }
  buffer_reserved_ = reserved;
  *phase = Phase::kFlash;
  UPDTTerminalDoing("running the bootloader step");
  (void)UPDTSetProgress(Phase::kFlash, 0);
  if (TARNRedBootUpdCheckAndApply(inputs_.group_update) != 0) {
    TLOG(LOG_ERR, kModule, "fail to check if the uboot update is needed");
    UPDTNoteFailure(ExitValue(UpdtResult::kFlashStageInitFailed),
                    "the bootloader step failed (the update's uboot_do_upd.sh, or the check "
                    "whether it is needed)");
    return ExitValue(UpdtResult::kFlashStageInitFailed);
  }
  if (inputs_.emmc) {
    int result = UpdateBootPartition();
    if (result != 0) {
      return result;
    }
  }
  const int result = UpdateFlash();
  // A failed write is put back whole by the caller's rollback. Any other
  // failure leaves the flash as it was: the new boot files must not stay
  // over the old system either. Under a group update there are no copies to
  // put back.
  if (result != 0 && result != ExitValue(UpdtResult::kFlashStageWriteFailed) &&
      !inputs_.group_update) {
    RestoreBootPartition();
  }
  return result;
}

// After the eMMC steps ended (and unmounted the boot partition): mounts it
// again and puts the boot files back from their copies.
void FlashStage::RestoreBootPartition() {
  if (boot_count_ == 0) {
    return;
  }
  if (UPDTMountBootPartition() == 0) {
    RestoreBootFiles();
  }
  UPDTUmountBootPartition();
}

void FlashStage::RollBack() {
  RestoreBootPartition();
  if (UPDTRollBack(mtd_plan_, inputs_.place, mtd_backup_, fis_.get(), fis_count_) != 0) {
    TLOG(LOG_ERR, kModule, "UPDTRollBack() fail");
    return;
  }
  UnmarkStage(mtd_backup_);
}

bool FlashStage::Unfinished() const {
  if (mtd_backup_.valid()) {
    return StageMarked(mtd_backup_);
  }
  BackupDir kept;
  return OpenKeptMtdBackupDir(inputs_.place, &kept) && StageMarked(kept);
}

bool FlashStage::BootFilesUnfinished() const {
  return boot_backup_.valid() && StageMarked(boot_backup_);
}

int FlashStage::RemoveBackups() {
  if (Unfinished()) {
    return 0;
  }
  if (mtd_backup_.valid()) {
    return mtd_backup_.Remove() ? 0 : -1;
  }
  return RemoveMtdBackupDir(inputs_.place);
}

int FlashStage::End() {
  // This run's work on the boot media is done unless a marked medium is
  // left to put back.
  if (!(mtd_backup_.valid() && StageMarked(mtd_backup_)) &&
      !(boot_backup_.valid() && StageMarked(boot_backup_))) {
    ClearPendingRun();
  }
  buffer_reserved_ = false;
  const bool released = DriverBuffer(0);
  fis_.reset();
  fis_count_ = 0;
  return released ? 0 : ExitValue(UpdtResult::kFlashStageDriverBuffer);
}

uint64_t UPDTFlashBackupRoom(const FlashInputs& inputs) {
  // Marked copies of an earlier run are kept rather than taken again
  // (whether they are the pending run's is the stage's to decide, later).
  BackupDir kept;
  if (inputs.group_update || (OpenKeptMtdBackupDir(inputs.place, &kept) && StageMarked(kept))) {
    return 0;
  }
  uint64_t bytes = 0;
  for (const MtdDeviceRow& row : kMtdDeviceTable) {
    MtdInfoUser info;
    if (row.device == nullptr) {
      continue;
    }
    if (TARNMTDGetDeviceInfo(row.device, &info, sizeof info) != 0) {
      return 0;
    }
    bytes += info.size;
  }
  return bytes;
}

int UPDTMountBootPartition() {
  // Anyone may have made "/tmp/bootmnt" first, as a link or a directory of
  // their own that they could swap after the mount.
  if (TLIBCTmpDirTake(kBootMountPoint, 0755) != 0) {
    TLOG(LOG_ERR, kModule, "Fail to make directory [%s]", kBootMountPoint);
    return -1;
  }
  FS_INFO* raw = nullptr;
  int mounted = fs_info_get(kBootMountPoint, &raw);
  FsInfoPtr info(raw);
  if (mounted == 1 && info && std::strcmp(info->device, kBootPartitionDevice) == 0) {
    TLOG(LOG_ERR, kModule, "root [%s] is already mounted on [%s]", kBootPartitionDevice,
         kBootMountPoint);
  } else {
    char command[4096];
    std::snprintf(command, sizeof command, "/bin/mount %s %s %s", "", kBootPartitionDevice,
                  kBootMountPoint);
    if (!proc_run_shell(command).succeeded()) {
      TLOG(LOG_ERR, kModule, "Fail to mount volume [%s] on [%s]", kBootPartitionDevice,
           kBootMountPoint);
    }
  }
  // The steps go by the path: it must still be a directory of root's.
  if (TLIBCTmpDirIsOwn(kBootMountPoint) != 1) {
    TLOG(LOG_ERR, kModule, "%s is not this program's own", kBootMountPoint);
    return -1;
  }
  return 0;
}

void UPDTUmountBootPartition() { (void)UPDTUmount(kBootMountPoint); }

/*
 * Saves each partition of the FIS table to its own file with dd, and puts partitions back from
 * those files. A partition is put back by moving its window to its old borders, erasing it,
 * copying its saved file onto it and rewriting its old FIS entry. UPDTBackupOldPartition has to
 * run before any partition is written, or there are no copies to restore from. UPDTRollBack
 * restores every entry marked for update. UPDTRestoreFisDirectory restores only the FIS directory,
 * and only when the flash differs from its copy.
 */
#include "bootimage/mtd_backup.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "bootimage/mtd_patch.h"
#include "bootimage/mtd_write.h"
#include "bootimage/shell_words.h"
#include "libtarn/error/log.h"
#include "libtarn/file/unique_fd.h"
#include "libtarn/proc/execute.h"
#include "run/progress.h"

namespace {

constexpr const char kModule[] = "mtd_backup";

// The copy of partition name. For update_dir "/u" and name "kernel" it is MtdBackupDir("/u") +
// "/mtd_kernel".
std::string BackupPath(const MtdPatch& patch, const std::string& name) {
  return MtdBackupPath(patch.inputs->update_dir, name);
}

bool BadTableArguments(const char* function, int line, const FisEntry* fis, int count) {
  if (fis == nullptr || count < 1) {
    TLOG(LOG_ERR, kModule, "%s(%d): parameter error ", function, line);
    return true;
  }
  return false;
}

}  // namespace

std::string MtdBackupPath(const char* update_dir, const std::string& name) {
  return MtdBackupDir(update_dir) + "/mtd_" + name;
}

std::string MtdBackupDir(const char* update_dir) {
  return std::string(update_dir) + "/" + kMtdBackupDir;
}

int UPDTBackupOldPartition(MtdPatch* patch, const FisEntry* fis, int count) {
  if (BadTableArguments(__func__, __LINE__, fis, count)) {
    return -1;
  }
  // The directory is removed and made again, so no copy from an earlier run is left behind. If the
  // command fails, nothing is backed up.
  std::string backup_dir = shell_quote(MtdBackupDir(patch->inputs->update_dir));
  std::string command = "/bin/rm -rf " + backup_dir + "; /bin/mkdir -p " + backup_dir;
  TLOG(LOG_ERR, kModule, "szCmd=[%s]", command.c_str());
  if (UPDTExecute(command.c_str()) != 0) {
    return -1;
  }
  // Every record of the FIS table is saved, not only those marked for update, so any entry can
  // later be restored.
  for (int i = 0; i < count; ++i) {
    std::string name = FisEntryName(fis[i]);
    const char* device = SzUPDTGetDeviceByName(*patch, name.c_str());
    if (device == nullptr) {
      TLOG(LOG_ERR, kModule, "%s(%d): fail to get device path", __func__, __LINE__);
      return -1;
    }
    command = "/bin/dd if=" + ShellArgument(device) +
              " of=" + ShellArgument(BackupPath(*patch, name)) + " bs=16384";
    TLOG(LOG_ERR, kModule, "%s(%d): command=[%s]", __func__, __LINE__, command.c_str());
    if (UPDTExecute(command.c_str()) != 0) {
      return -1;
    }
    // The progress moves by 5 per partition from 30. For example, the third record (i = 2) sets
    // 40.
    UPDTSetProgress(Phase::kFlash, 30 + 5 * i);
  }
  return 0;
}

namespace {

// Puts one partition back as the FIS image had it: its old borders, its
// saved contents and its old FIS entry. False when any of that failed.
bool RollBackPartition(const MtdPatch& patch, const PatchInfoEntry& entry, int number,
                       const FisEntry* fis, int count) {
  // The old borders come from the FIS record with the entry's name, not from the table entry.
  int idx = GetIdxByName(entry.part, fis, count);
  if (idx < 0) {
    TLOG(LOG_ERR, kModule, "%s(%d): get idx of partition %d [%s] fail", "UPDTRollBack", __LINE__,
         number, entry.part);
    return false;
  }
  const char* device = SzUPDTGetDeviceByName(patch, entry.part);
  if (device == nullptr) {
    TLOG(LOG_ERR, kModule, "%s(%d): fail to get device path", "UPDTRollBack", __LINE__);
    return false;
  }
  const FisEntry& old = fis[idx];
  // The arguments mirror those of the write's window call, swapped: the window moves from the
  // planned start and size back to the record's flash_base and size.
  if (TARNMTDSetPartitionWindow(device, entry.start, entry.size, old.flash_base, old.size) != 0) {
    TLOG(LOG_ERR, kModule, "%s: TARNMTDModifyPartitionSize() fail", "UPDTRollBack");
    return false;
  }
  if (TARNMTDUnlock(device) != 0) {
    TLOG(LOG_ERR, kModule, "%s: unlock [%s] fail", "UPDTRollBack", device);
    return false;
  }
  TLOG(LOG_ERR, kModule, "(%s) TARNMTDErasePartition(%s)...", "UPDTRollBack", device);
  // Flash can only be programmed where it was erased, so the whole partition is erased before dd
  // writes the copy over it.
  if (TARNMTDErasePartition(device) != 0) {
    TLOG(LOG_ERR, kModule, "%s: TARNMTDErasePartition() fail", "UPDTRollBack");
    return false;
  }
  std::string name = FisEntryName(old);
  std::string command = "/bin/dd if=" + ShellArgument(BackupPath(patch, name)) +
                        " of=" + ShellArgument(device) + " bs=131072";
  TLOG(LOG_ERR, kModule, "%s(%d): command=[%s]", "UPDTRollBack", __LINE__, command.c_str());
  if (UPDTExecute(command.c_str()) != 0) {
    return false;
  }
  // Brings back the record's old data_length as well as its borders.
  FisEntryUpdate update = MakeFisEntryUpdate(name, old.flash_base, old.size, old.data_length);
  if (TARNMTDModifyFISEntry(patch.fis_device, &update) != 0) {
    TLOG(LOG_ERR, kModule, "%s: TARNMTDModifyFISEntry() fail", "UPDTRollBack");
    return false;
  }
  return true;
}

// The whole content of a file or device.
bool ReadWhole(const char* path, std::string* content) {
  UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    return false;
  }
  // The content is cleared only once the open has succeeded; a failed open leaves it as it was.
  content->clear();
  char buffer[16384];
  ssize_t count = 0;
  while ((count = read(fd.get(), buffer, sizeof buffer)) > 0) {
    content->append(buffer, static_cast<size_t>(count));
  }
  // The loop stops at the end of the file (0) or on an error (-1). Only the end of the file counts
  // as success, so a failed read is never taken for a complete one.
  return count == 0;
}

}  // namespace

int UPDTRestoreFisDirectory(const MtdPatch& patch, const FisEntry* fis, int count) {
  // The FIS directory is found by a case-insensitive name match. Entries without a name are
  // skipped.
  const PatchInfoEntry* entry =
      std::find_if(patch.table, patch.table + patch.count, [](const PatchInfoEntry& e) {
        return e.part != nullptr && strcasecmp(e.part, kFisPartition) == 0;
      });
  const int idx = GetIdxByName(kFisPartition, fis, count);
  if (entry == patch.table + patch.count || idx < 0) {
    TLOG(LOG_ERR, kModule, "%s(%d): no FIS directory to put back", __func__, __LINE__);
    return -1;
  }
  const std::string copy = BackupPath(patch, FisEntryName(fis[idx]));
  std::string saved;
  std::string on_flash;
  if (!ReadWhole(copy.c_str(), &saved) || !ReadWhole(patch.fis_device, &on_flash)) {
    TLOG(LOG_ERR, kModule, "%s(%d): fail to read the FIS directory and its copy %s", __func__,
         __LINE__, copy.c_str());
    return -1;
  }
  // If the contents are the same, nothing is written and the result is 0.
  if (saved == on_flash) {
    return 0;
  }
  TLOG(LOG_ERR, kModule,
       "%s: the FIS directory on the flash differs from its copy: putting it back", __func__);
  // The entry's index in the table is used only in the log messages.
  return RollBackPartition(patch, *entry, static_cast<int>(entry - patch.table), fis, count) ? 0
                                                                                             : -1;
}

int UPDTRollBack(const MtdPatch& patch, const FisEntry* fis, int count) {
  if (BadTableArguments(__func__, __LINE__, fis, count)) {
    return -1;
  }
  // A partition that cannot be put back must not leave the ones after it
  // half-written: each is restored, and the failure is reported at the end.
  bool failed = false;
  for (int i = 0; i < patch.count; ++i) {
    const PatchInfoEntry& entry = patch.table[i];
    // Entries that were not to be updated were never written, so they keep their contents and need
    // no restore.
    if (entry.fneedupdate == 0) {
      TLOG(LOG_ERR, kModule, "%s: skip recoverying [%s]", __func__, entry.part);
      continue;
    }
    if (!RollBackPartition(patch, entry, i, fis, count)) {
      failed = true;
    }
  }
  return failed ? -1 : 0;
}

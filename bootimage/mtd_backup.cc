#include "bootimage/mtd_backup.h"

#include <string>

#include "bootimage/mtd_patch.h"
#include "bootimage/shell_words.h"
#include "libtarn/error/log.h"
#include "libtarn/proc/execute.h"
#include "run/progress.h"

namespace {

constexpr const char kModule[] = "mtd_backup";

std::string BackupPath(const MtdPatch& patch, const std::string& name) {
  return MtdBackupPath(patch.context->work_dir, name);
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
  std::string backup_dir = shell_quote(MtdBackupDir(patch->context->work_dir));
  std::string command = "/bin/rm -rf " + backup_dir + "; /bin/mkdir -p " + backup_dir;
  TLOG(LOG_ERR, kModule, "szCmd=[%s]", command.c_str());
  if (UPDTExecute(command.c_str()) != 0) {
    return -1;
  }
  for (int i = 0; i < count; ++i) {
    std::string name = FisEntryName(fis[i]);
    const char* device = SzUPDTGetDeviceByName(*patch, name.c_str());
    if (device == nullptr) {
      TLOG(LOG_ERR, kModule, "%s(%d): fail to get device path", __func__, __LINE__);
      return -1;
    }
    command = "/bin/dd if=" + ShellArgument(device) + " of=" +
              ShellArgument(BackupPath(*patch, name)) + " bs=16384";
    TLOG(LOG_ERR, kModule, "%s(%d): command=[%s]", __func__, __LINE__, command.c_str());
    if (UPDTExecute(command.c_str()) != 0) {
      return -1;
    }
    UPDTSetProgress(Phase::kFlash, 30 + 5 * i);
  }
  return 0;
}

int UPDTRollBack(const MtdPatch& patch, const FisEntry* fis, int count) {
  if (BadTableArguments(__func__, __LINE__, fis, count)) {
    return -1;
  }
  for (int i = 0; i < patch.count; ++i) {
    const PatchInfoEntry& entry = patch.table[i];
    if (entry.fneedupdate == 0) {
      TLOG(LOG_ERR, kModule, "%s: skip recoverying [%s]", __func__, entry.part);
      continue;
    }
    int idx = GetIdxByName(entry.part, fis, count);
    if (idx < 0) {
      TLOG(LOG_ERR, kModule, "%s(%d): get idx of partition %d [%s] fail", __func__, __LINE__, i,
           entry.part);
      return -1;
    }
    const char* device = SzUPDTGetDeviceByName(patch, entry.part);
    if (device == nullptr) {
      TLOG(LOG_ERR, kModule, "%s(%d): fail to get device path", __func__, __LINE__);
      return -1;
    }
    const FisEntry& old = fis[idx];
    if (TARNMTDModifyPartitionSize(device, old.flash_base, old.size) != 0) {
      TLOG(LOG_ERR, kModule, "%s: TARNMTDModifyPartitionSize() fail", __func__);
      return -1;
    }
    if (TARNMTDUnlock(device) != 0) {
      TLOG(LOG_ERR, kModule, "%s: unlock [%s] fail", __func__, device);
      return -1;
    }
    TLOG(LOG_ERR, kModule, "(%s) TARNMTDErasePartition(%s)...", __func__, device);
    if (TARNMTDErasePartition(device) != 0) {
      TLOG(LOG_ERR, kModule, "%s: TARNMTDErasePartition() fail", __func__);
      return -1;
    }
    std::string name = FisEntryName(old);
    std::string command = "/bin/dd if=" + ShellArgument(BackupPath(patch, name)) +
                          " of=" + ShellArgument(device) + " bs=131072";
    TLOG(LOG_ERR, kModule, "%s(%d): command=[%s]", __func__, __LINE__, command.c_str());
    if (UPDTExecute(command.c_str()) != 0) {
      return -1;
    }
    FisEntryUpdate update = MakeFisEntryUpdate(name, old.flash_base, old.size, old.data_length);
    if (TARNMTDModifyFISEntry(patch.fis_device, &update) != 0) {
      TLOG(LOG_ERR, kModule, "%s: TARNMTDModifyFISEntry() fail", __func__);
      return -1;
    }
  }
  return 0;
}

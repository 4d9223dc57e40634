#include "bootimage/mtd_backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "bootimage/mtd_patch.h"
#include "bootimage/shell_words.h"
#include "libtarn/error/log.h"
#include "libtarn/file/unique_fd.h"
#include "libtarn/proc/execute.h"
#include "run/progress.h"

namespace {

constexpr const char kModule[] = "mtd_backup";
constexpr const char kBegunMark[] = "begun";

std::string BackupPath(const MtdPatch& patch, const std::string& name) {
  return MtdBackupPath(patch.context->work_dir, name);
}

std::string MarkPath(const char* update_dir) {
  return std::string(update_dir) + "/" + kMtdBackupDir + "/" + kBegunMark;
}

// Puts a file or directory on disk, so that a mark never outlives what it
// speaks of across a power cut.
bool SyncPath(const std::string& path, int flags) {
  UniqueFd fd(open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
  return fd.valid() && fsync(fd.get()) == 0;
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
  return std::string(update_dir) + "/" + kMtdBackupDir + "/mtd_" + name;
}

bool UPDTFlashBegun(const char* update_dir) {
  struct stat st;
  return lstat(MarkPath(update_dir).c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0;
}

int UPDTMarkFlashBegun(const MtdPatch& patch, const FisEntry* fis, int count) {
  const std::string dir = std::string(patch.context->work_dir) + "/" + kMtdBackupDir;
  for (int i = 0; i < count; ++i) {
    if (!SyncPath(BackupPath(patch, FisEntryName(fis[i])), O_RDONLY)) {
      TLOG(LOG_ERR, kModule, "fail to sync the copy of [%s]: %s", FisEntryName(fis[i]).c_str(),
           std::strerror(errno));
      return -1;
    }
  }
  const std::string mark = MarkPath(patch.context->work_dir);
  static constexpr char kText[] = "the flash is being written; the copies beside hold it as it was\n";
  UniqueFd fd(open(mark.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid() || write(fd.get(), kText, sizeof kText - 1) != sizeof kText - 1 ||
      fsync(fd.get()) != 0 || !SyncPath(dir, O_RDONLY | O_DIRECTORY)) {
    TLOG(LOG_ERR, kModule, "fail to mark %s: %s", mark.c_str(), std::strerror(errno));
    return -1;
  }
  return 0;
}

void UPDTClearFlashBegun(const char* update_dir) {
  const std::string mark = MarkPath(update_dir);
  if (unlink(mark.c_str()) != 0 && errno != ENOENT) {
    TLOG(LOG_ERR, kModule, "fail to remove %s: %s", mark.c_str(), std::strerror(errno));
  }
}

int UPDTBackupOldPartition(MtdPatch* patch, const FisEntry* fis, int count) {
  if (BadTableArguments(__func__, __LINE__, fis, count)) {
    return -1;
  }
  std::string backup_dir =
      shell_quote(std::string(patch->context->work_dir) + "/" + kMtdBackupDir);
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

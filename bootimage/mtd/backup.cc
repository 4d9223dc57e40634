#include "bootimage/mtd/backup.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "bootimage/common/backup_dir.h"
#include "bootimage/common/update_place.h"
#include "bootimage/mtd/block_plan.h"
#include "bootimage/mtd/patch.h"
#include "bootimage/mtd/write.h"
#include "libtarn/error/log.h"
#include "libtarn/file/unique_fd.h"
#include "run/failure_note.h"
#include "run/progress.h"
#include "run/result_codes.h"
#include "run/terminal_view.h"
#include "run/update_dir.h"

namespace {

constexpr const char kModule[] = "mtd_backup";

// Partitions are saved in reads of this size, and written back in writes
// of the larger one.
constexpr size_t kBackupChunk = 16384;
constexpr size_t kRestoreChunk = 131072;

bool BadTableArguments(const char* function, int line, const FisEntry* fis, int count) {
  if (fis == nullptr || count < 1) {
    TLOG(LOG_ERR, kModule, "%s(%d): parameter error ", function, line);
    return true;
  }
  return false;
}

}  // namespace

bool TakeMtdBackupDir(const UpdatePlace& place, BackupDir* out) {
  return BackupDir::TakeFreshAt(place.dir().fd(), kMtdBackupDir, place.MtdBackupDir(), out);
}

bool OpenKeptMtdBackupDir(const UpdatePlace& place, BackupDir* out) {
  return BackupDir::OpenKeptAt(place.dir().fd(), kMtdBackupDir, place.MtdBackupDir(), out);
}

int RemoveMtdBackupDir(const UpdatePlace& place) {
  return BackupDir::RemoveAt(place.dir().fd(), kMtdBackupDir, place.MtdBackupDir());
}

int UPDTBackupOldPartition(const MtdPlan& plan, const UpdatePlace& place, const FisEntry* fis,
                           int count, BackupDir* backup) {
  if (BadTableArguments(__func__, __LINE__, fis, count)) {
    return -1;
  }
  const std::string backup_dir = place.MtdBackupDir();
  constexpr int kFailed = ExitValue(UpdtResult::kFlashStageBackupFailed);
  if (!TakeMtdBackupDir(place, backup)) {
    const int error = errno;
    TLOG(LOG_ERR, kModule, "%s(%d): fail to make %s [%m]", __func__, __LINE__, backup_dir.c_str());
    UPDTNoteFailure(kFailed, "the directory %s for the copies of the flash could not be made: %s",
                    backup_dir.c_str(), std::strerror(error));
    return -1;
  }
  for (int i = 0; i < count; ++i) {
    std::string name = FisEntryName(fis[i]);
    const char* device = SzUPDTGetDeviceByName(plan, name.c_str());
    if (device == nullptr) {
      TLOG(LOG_ERR, kModule, "%s(%d): fail to get device path", __func__, __LINE__);
      return -1;
    }
    TLOG(LOG_ERR, kModule, "%s(%d): saving %s as %s", __func__, __LINE__, device,
         place.MtdBackupCopy(name).c_str());
    UniqueFd source(open(device, O_RDONLY | O_CLOEXEC));
    if (!source.valid()) {
      const int error = errno;
      TLOG(LOG_ERR, kModule, "%s(%d): fail to open %s [%m]", __func__, __LINE__, device);
      UPDTNoteFailure(kFailed, "the partition %s (%s) could not be opened to save it: %s",
                      name.c_str(), device, std::strerror(error));
      return -1;
    }
    if (!backup->Copy(source.get(), MtdCopyName(name), kBackupChunk)) {
      UPDTNoteFailure(kFailed, "the partition %s (%s) could not be saved as %s: %s", name.c_str(),
                      device, place.MtdBackupCopy(name).c_str(), std::strerror(errno));
      return -1;
    }
    UPDTTerminalDoing("saved %s (%s) to %s", name.c_str(), device, backup_dir.c_str());
    (void)UPDTSetProgress(Phase::kFlash, 30 + 5 * i);
  }
  return backup->WriteRecord() ? 0 : -1;
}

namespace {

// Writes everything of copy to device, in writes of the restore size.
bool WriteBack(int copy, const char* device) {
  UniqueFd target(open(device, O_WRONLY | O_CLOEXEC));
  if (!target.valid()) {
    TLOG(LOG_ERR, kModule, "%s(%d): fail to open %s [%m]", "UPDTRollBack", __LINE__, device);
    return false;
  }
  std::vector<char> buffer(kRestoreChunk);
  for (;;) {
    size_t filled = 0;
    ssize_t count = 0;
    while (filled < buffer.size() &&
           (count = read(copy, buffer.data() + filled, buffer.size() - filled)) > 0) {
      filled += static_cast<size_t>(count);
    }
    if (count < 0) {
      TLOG(LOG_ERR, kModule, "%s(%d): fail to read the copy [%m]", "UPDTRollBack", __LINE__);
      return false;
    }
    if (filled == 0) {
      return true;
    }
    if (write(target.get(), buffer.data(), filled) != static_cast<ssize_t>(filled)) {
      TLOG(LOG_ERR, kModule, "%s(%d): fail to write %s [%m]", "UPDTRollBack", __LINE__, device);
      return false;
    }
    if (filled < buffer.size()) {
      return true;
    }
  }
}

// What putting partitions back reads: the plan, the copies and, for log
// lines, where they lie.
struct Restore {
  const MtdPlan& plan;
  const UpdatePlace& place;
  const BackupDir& backup;
};

// The whole content of an open file or device.
bool ReadWhole(int fd, std::string* content) {
  content->clear();
  char buffer[16384];
  ssize_t count = 0;
  while ((count = read(fd, buffer, sizeof buffer)) > 0) {
    content->append(buffer, static_cast<size_t>(count));
  }
  return count == 0;
}

// The old FIS entry of a table entry, with its device's window moved back
// there and unlocked, for the rollback to write. False when any of that
// failed.
bool OpenOldWindow(const MtdPlan& plan, const PatchInfoEntry& entry, int number,
                   const FisEntry* fis, int count, const FisEntry** old, const char** device) {
  const int idx = GetIdxByName(entry.part, fis, count);
  if (idx < 0) {
    TLOG(LOG_ERR, kModule, "%s(%d): get idx of partition %d [%s] fail", "UPDTRollBack", __LINE__,
         number, entry.part);
    return false;
  }
  const char* found = SzUPDTGetDeviceByName(plan, entry.part);
  if (found == nullptr) {
    TLOG(LOG_ERR, kModule, "%s(%d): fail to get device path", "UPDTRollBack", __LINE__);
    return false;
  }
  const FisEntry& was = fis[idx];
  if (TARNMTDSetPartitionWindow(found, entry.start, entry.size, was.flash_base, was.size) != 0) {
    TLOG(LOG_ERR, kModule, "%s: TARNMTDModifyPartitionSize() fail", "UPDTRollBack");
    return false;
  }
  if (TARNMTDUnlock(found) != 0) {
    TLOG(LOG_ERR, kModule, "%s: unlock [%s] fail", "UPDTRollBack", found);
    return false;
  }
  *old = &was;
  *device = found;
  return true;
}

// Puts one partition back as the FIS image had it: its old borders, its
// saved contents and its old FIS entry. False when any of that failed.
bool RollBackPartition(const Restore& restore, const PatchInfoEntry& entry, int number,
                       const FisEntry* fis, int count) {
  const FisEntry* found = nullptr;
  const char* device = nullptr;
  if (!OpenOldWindow(restore.plan, entry, number, fis, count, &found, &device)) {
    return false;
  }
  const FisEntry& old = *found;
  TLOG(LOG_ERR, kModule, "(%s) TARNMTDErasePartition(%s)...", "UPDTRollBack", device);
  if (TARNMTDErasePartition(device) != 0) {
    TLOG(LOG_ERR, kModule, "%s: TARNMTDErasePartition() fail", "UPDTRollBack");
    return false;
  }
  std::string name = FisEntryName(old);
  TLOG(LOG_ERR, kModule, "%s(%d): writing %s back to %s", "UPDTRollBack", __LINE__,
       restore.place.MtdBackupCopy(name).c_str(), device);
  UniqueFd copy = restore.backup.OpenCopy(MtdCopyName(name));
  if (!copy.valid() || !WriteBack(copy.get(), device)) {
    return false;
  }
  FisEntryUpdate update = MakeFisEntryUpdate(name, old.flash_base, old.size, old.data_length);
  if (TARNMTDModifyFISEntry(restore.plan.fis_device, &update) != 0) {
    TLOG(LOG_ERR, kModule, "%s: TARNMTDModifyFISEntry() fail", "UPDTRollBack");
    return false;
  }
  return true;
}

// Puts a partition that was written beside its image and switched to back
// without ever leaving its FIS entry pointing at bytes that are not a whole
// image: first the blocks of its old window that its new image does not
// occupy (which hold the old image), then its old FIS entry, then the rest.
bool RollBackSwitched(const Restore& restore, const PatchInfoEntry& entry, int number,
                      const FisEntry* fis, int count) {
  const MtdPlan& plan = restore.plan;
  const FisEntry* found = nullptr;
  const char* device = nullptr;
  if (plan.erase_block == 0 || !OpenOldWindow(plan, entry, number, fis, count, &found, &device)) {
    return false;
  }
  const FisEntry& old = *found;
  const std::string name = FisEntryName(old);
  UniqueFd copy = restore.backup.OpenCopy(MtdCopyName(name));
  if (!copy.valid()) {
    return false;
  }
  const std::string source = OpenFilePath(copy.get());
  TLOG(LOG_ERR, kModule, "%s(%d): writing %s back to %s", "UPDTRollBack", __LINE__,
       restore.place.MtdBackupCopy(name).c_str(), device);
  const BlockPlan blocks = UPDTPlanBlocks(source.c_str(), device, old.size, plan.erase_block);
  // The blocks of the old window that the new image occupies.
  const uint64_t block = plan.erase_block;
  const uint64_t new_end =
      entry.start + (static_cast<uint64_t>(entry.datalen) + block - 1) / block * block;
  auto in_new_image = [&](size_t i) {
    const uint64_t at = old.flash_base + i * block;
    return at < new_end && entry.start < at + block;
  };
  BlockPlan before_switch = blocks;
  BlockPlan after_switch = blocks;
  for (size_t i = 0; i < blocks.blocks.size(); ++i) {
    (in_new_image(i) ? before_switch : after_switch).blocks[i] = BlockNeed::kNothing;
  }
  if (UPDTWriteBlocks(source.c_str(), device, before_switch) != 0) {
    return false;
  }
  FisEntryUpdate update = MakeFisEntryUpdate(name, old.flash_base, old.size, old.data_length);
  if (TARNMTDModifyFISEntry(plan.fis_device, &update) != 0) {
    TLOG(LOG_ERR, kModule, "%s: TARNMTDModifyFISEntry() fail", "UPDTRollBack");
    return false;
  }
  return UPDTWriteBlocks(source.c_str(), device, after_switch) == 0;
}

// Whether the FIS directory on the flash is one that a switching run leaves
// between its steps: as the copy has it, but for switched partitions that
// point at their new place already.
bool DirectoryBetweenSwitches(const MtdPlan& plan, const FisEntry* fis, int count) {
  size_t bytes = 0;
  if (TARNMTDGetPartitionInfo(plan.fis_device, nullptr, 0, &bytes) != count) {
    return false;
  }
  std::vector<FisEntry> now(static_cast<size_t>(count));
  size_t used = 0;
  if (TARNMTDGetPartitionInfo(plan.fis_device, now.data(), now.size() * sizeof(FisEntry), &used) !=
      count) {
    return false;
  }
  for (int i = 0; i < count; ++i) {
    const FisEntry& was = fis[i];
    const FisEntry& is = now[static_cast<size_t>(i)];
    if (std::memcmp(&was, &is, sizeof was) == 0) {
      continue;
    }
    const std::string name = FisEntryName(was);
    const auto step =
        std::find_if(plan.switches.begin(), plan.switches.end(), [&](const MtdSwitchStep& s) {
          return strcasecmp(plan.table[s.entry].part, name.c_str()) == 0;
        });
    if (step == plan.switches.end() || FisEntryName(is) != name || is.flash_base != step->base ||
        is.size != step->size ||
        is.data_length != static_cast<uint32_t>(plan.table[step->entry].datalen)) {
      return false;
    }
  }
  return UPDTCheckFisLayout(now.data(), count) == 0;
}

}  // namespace

int UPDTRestoreFisDirectory(const MtdPlan& plan, const UpdatePlace& place, const BackupDir& backup,
                            const FisEntry* fis, int count) {
  const PatchInfoEntry* entry =
      std::find_if(plan.table, plan.table + plan.count, [](const PatchInfoEntry& e) {
        return e.part != nullptr && strcasecmp(e.part, kFisPartition) == 0;
      });
  const int idx = GetIdxByName(kFisPartition, fis, count);
  if (entry == plan.table + plan.count || idx < 0) {
    TLOG(LOG_ERR, kModule, "%s(%d): no FIS directory to put back", __func__, __LINE__);
    return -1;
  }
  const std::string copy = place.MtdBackupCopy(FisEntryName(fis[idx]));
  UniqueFd copy_fd = backup.OpenCopy(MtdCopyName(FisEntryName(fis[idx])));
  UniqueFd flash_fd(open(plan.fis_device, O_RDONLY | O_CLOEXEC));
  std::string saved;
  std::string on_flash;
  if (!copy_fd.valid() || !flash_fd.valid() || !ReadWhole(copy_fd.get(), &saved) ||
      !ReadWhole(flash_fd.get(), &on_flash)) {
    TLOG(LOG_ERR, kModule, "%s(%d): fail to read the FIS directory and its copy %s", __func__,
         __LINE__, copy.c_str());
    return -1;
  }
  // A switching run's directory points switched partitions at their new,
  // verified images: putting the copy back would point them at blocks the
  // later steps may have written over.
  if (saved == on_flash || (!plan.switches.empty() && DirectoryBetweenSwitches(plan, fis, count))) {
    return 0;
  }
  TLOG(LOG_ERR, kModule,
       "%s: the FIS directory on the flash differs from its copy: putting it back", __func__);
  const Restore restore{plan, place, backup};
  return RollBackPartition(restore, *entry, static_cast<int>(entry - plan.table), fis, count) ? 0
                                                                                              : -1;
}

int UPDTRollBack(const MtdPlan& plan, const UpdatePlace& place, const BackupDir& backup,
                 const FisEntry* fis, int count) {
  if (BadTableArguments(__func__, __LINE__, fis, count)) {
    return -1;
  }
  // Only copies this program made go onto the flash: with any of them not
  // as its record says, nothing is written.
  if (!backup.RecordMatches()) {
    TLOG(LOG_ERR, kModule, "%s: the copies in %s are not put back", __func__,
         place.MtdBackupDir().c_str());
    return -1;
  }
  const Restore restore{plan, place, backup};
  // A partition that cannot be put back must not leave the ones after it
  // half-written: each is restored, and the failure is reported at the end.
  bool failed = false;
  for (int i = 0; i < plan.count; ++i) {
    const PatchInfoEntry& entry = plan.table[i];
    if (MtdSwitchOf(plan.switches, i) != nullptr) {
      continue;
    }
    if (entry.fneedupdate == 0) {
      TLOG(LOG_ERR, kModule, "%s: skip recoverying [%s]", __func__, entry.part);
      continue;
    }
    if (!RollBackPartition(restore, entry, i, fis, count)) {
      failed = true;
    }
  }
  // The switched ones last to first: each gets back blocks that only
  // partitions switched after it may have taken.
  for (auto step = plan.switches.rbegin(); step != plan.switches.rend(); ++step) {
    if (!RollBackSwitched(restore, plan.table[step->entry], step->entry, fis, count)) {
      failed = true;
    }
  }
  return failed ? -1 : 0;
}

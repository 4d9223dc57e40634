#include "bootimage/mtd_init.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bootimage/block_plan.h"
#include "bootimage/mtd_backup.h"
#include "bootimage/mtd_switch.h"
#include "bootimage/shell_words.h"
#include "libtarn/error/log.h"
#include "libtarn/file/fixed_paths.h"
#include "libtarn/file/tmp_path.h"
#include "libtarn/file/unique_fd.h"
#include "libtarn/proc/child.h"
#include "libtarn/proc/pipe_stream.h"
#include "libtarn/proc/proc.h"
#include "run/failure_note.h"
#include "run/result_codes.h"

namespace {

constexpr const char kModule[] = "mtd_init";
constexpr const char kImageWorkFile[] = "/tmp/imgbuff.tmp";

// Makes the work file anew as an empty file of this process, whatever
// someone left at its name, so that the copy below writes only there.
bool CreateWorkFile(const char* path) {
  UniqueFd fd(TLIBCTmpFileCreate(path, O_WRONLY, 0600));
  return fd.valid();
}

// Whether the bootloader image, padded with 0xFF to the size of the current
// bootloader partition, differs from it. Also true when no comparison can
// be made because the image cannot be copied.
bool BootImageChanged(const MtdPatch& patch, const char* file, int64_t datalen) {
  char device[32];
  std::snprintf(device, sizeof device, "%s%d", "/dev/mtd", 0);
  // After an unfinished run the partition may hold what that run wrote; the
  // comparison is with the bootloader its rollback would put back.
  // The copy is read through this process's descriptor of it, which the
  // record has vouched for, whatever lies at its name by now.
  UniqueFd saved;
  if (patch.resumed) {
    saved = patch.backup.OpenCopy("mtd_RedBoot");
    if (!saved.valid()) {
      return true;
    }
  }
  const std::string installed = patch.resumed ? OpenFilePath(saved.get()) : std::string(device);
  char crc0[16] = "";
  char size0[16] = "";
  if (UPDTGetCksum(installed.c_str(), crc0, size0) != 0) {
    return false;
  }
  std::string command = "/bin/cp " + shell_quote(MtdImagePath(patch, file)) + " " + kImageWorkFile;
  ChildEnd copy =
      CreateWorkFile(kImageWorkFile) ? proc_run_shell(command.c_str()) : ChildEnd::NotRun();
  if (!copy.succeeded()) {
    TLOG(LOG_ERR, kModule, "fail to copy Image (%s) to a temp file. WEXITSTATUS()=%d", file,
         copy.started() ? copy.status_byte() : -1);
    (void)unlink(kImageWorkFile);
    return true;
  }
  {
    UniqueFd work(TLIBCTmpFileOpenOwn(kImageWorkFile, O_WRONLY | O_APPEND));
    if (!work.valid()) {
      TLOG(LOG_ERR, kModule, "fail to open %s", kImageWorkFile);
      return false;
    }
    int64_t padding = static_cast<int64_t>(static_cast<int32_t>(std::atol(size0))) - datalen;
    char ones[4096];
    std::memset(ones, 0xFF, sizeof ones);
    while (padding > 0) {
      size_t chunk =
          padding < static_cast<int64_t>(sizeof ones) ? static_cast<size_t>(padding) : sizeof ones;
      ssize_t written = write(work.get(), ones, chunk);
      if (written <= 0) {
        break;
      }
      padding -= written;
    }
  }
  char crc1[16] = "";
  char size1[16] = "";
  if (UPDTGetCksum(kImageWorkFile, crc1, size1) == 0 && std::strcmp(crc1, crc0) != 0) {
    (void)unlink(kImageWorkFile);
    return true;
  }
  (void)unlink(kImageWorkFile);
  TLOG(LOG_ERR, kModule,
       "Skipping %s due to the checksum matches the given MTD or one of white list checksums",
       file);
  return false;
}

// Whether the partition of table entry i holds its new image and erased
// bytes after it already, as read from the saved copy when there is one
// (a run that takes over from one that died plans as that run did).
bool ImageInPlace(const MtdPatch& patch, const FisEntry* fis, int count, int i) {
  const PatchInfoEntry& entry = patch.table[i];
  const int idx = GetIdxByName(entry.part, fis, count);
  const char* device = SzUPDTGetDeviceByName(patch, entry.part);
  if (idx < 0 || device == nullptr) {
    return false;
  }
  UniqueFd copy;
  if (patch.backup.valid()) {
    copy = patch.backup.OpenCopy(std::string("mtd_") + entry.part);
    if (!copy.valid()) {
      return false;
    }
  }
  const std::string source = copy.valid() ? OpenFilePath(copy.get()) : std::string(device);
  return UPDTBlocksHoldImage(MtdImagePath(patch, entry.file).c_str(), source.c_str(), fis[idx].size,
                             patch.erase_block);
}

// A run that died after moving windows (a process killed, not a machine
// that rebooted) leaves them where it moved them, not where the FIS
// directory says. Everything this run reads and saves of a partition goes
// through its window, so each partition that ever moves is put where its
// FIS entry says first. A run that takes over from the dead one's copies
// reads those instead and moves every window it writes through. 0 or -1.
int AlignWindows(const MtdPatch& patch, const FisEntry* fis, int count) {
  for (int i = 0; i < patch.count && patch.table[i].part != nullptr; ++i) {
    const char* part = patch.table[i].part;
    const int idx = UPDTIsFixedPartition(part) ? -1 : GetIdxByName(part, fis, count);
    const char* device = idx < 0 ? nullptr : SzUPDTGetDeviceByName(patch, part);
    if (device != nullptr && TARNMTDSetPartitionWindow(device, fis[idx].flash_base, fis[idx].size,
                                                       fis[idx].flash_base, fis[idx].size) != 0) {
      TLOG(LOG_ERR, kModule, "%s: TARNMTDModifyPartitionSize() fail", "UPDTInitPatchInfo");
      return -1;
    }
  }
  return 0;
}

// Moving partition borders and switching to images written elsewhere both
// need the kernel's window request. On a kernel without it (a stock MTD
// driver) a plan that moves borders is refused here, before anything is
// saved or erased, and switched partitions are written in place instead.
// The kernel is asked once, to keep the window of the first partition that
// lacks blocks (else of the first to switch) where it is, which moves
// nothing on any kernel. When nothing switches and a partition lacks
// blocks, the kernels and ramdisks written reach over their territories
// first (the resize of UPDTDoPatch moves what is still short). 0 or -1.
int PlanWindows(MtdPatch* patch, const FisEntry* fis, int count) {
  patch->switches.clear();
  std::vector<MtdSwitchStep> steps =
      MtdPlanSwitches(patch->table, patch->count, fis, count, patch->erase_block,
                      [&](int i) { return ImageInPlace(*patch, fis, count, i); });
  const PatchInfoEntry* short_entry =
      std::find_if(patch->table, patch->table + patch->count,
                   [](const PatchInfoEntry& entry) { return entry.balance < 0; });
  const bool borders_move = short_entry != patch->table + patch->count;
  if (!borders_move && steps.empty()) {
    return 0;
  }
  const PatchInfoEntry& asked = borders_move ? *short_entry : patch->table[steps.front().entry];
  const int idx = GetIdxByName(asked.part, fis, count);
  const char* device = SzUPDTGetDeviceByName(*patch, asked.part);
  if (idx < 0 || device == nullptr) {
    return -1;
  }
  const int can_move = TARNMTDCanMoveWindows(device, fis[idx].flash_base, fis[idx].size);
  if (can_move == 0 && borders_move) {
    TLOG(LOG_ERR, kModule,
         "%s(%d): [%s] needs %d more erase blocks, but the kernel cannot move partition borders "
         "(no window request): the flash stays as it is",
         "UPDTInitPatchInfo", __LINE__, short_entry->part, -short_entry->balance);
    UPDTNoteFailure(ExitValue(UpdtResult::kFlashStageInitFailed),
                    "[%s] needs %d more erase blocks, but the kernel cannot move partition borders "
                    "(no window request): the flash stays as it is",
                    short_entry->part, -short_entry->balance);
    return -1;
  }
  if (can_move == 0) {
    TLOG(LOG_ERR, kModule, "%s: the kernel cannot move partition windows: writing in place",
         "UPDTInitPatchInfo");
    return 0;
  }
  if (can_move != 1) {
    return -1;
  }
  if (steps.empty()) {
    MtdSpreadOverTerritories(patch->table, patch->count, fis, count, patch->erase_block);
    return 0;
  }
  MtdApplySwitches(patch->table, steps, patch->erase_block);
  patch->switches = std::move(steps);
  return 0;
}

}  // namespace

int UPDTGetCksum(const char* path, char* crc, char* size) {
  PipePtr pipe(proc_popenl(kCksumProgram, "r", path, static_cast<char*>(nullptr)));
  if (pipe == nullptr) {
    TLOG(LOG_ERR, kModule, "Fail to get checksum of %s\n", path);
    return -1;
  }
  UPDTReadCksum(pipe.get(), crc, size);
  return 0;
}

void UPDTReadCksum(FILE* output, char* crc, char* size) {
  if (std::fscanf(output, "%15s", crc) != 1) {
    TLOG(LOG_ERR, kModule, "Fail to get checksum, err=%m");
  } else if (std::fscanf(output, "%15s", size) != 1) {
    TLOG(LOG_ERR, kModule, "Fail to get file size, err=%m");
  }
}

MtdImages UPDTUpdateImages(const MtdPatch& patch) {
  MtdImages images;
  images.size = [&patch](const char* file, int64_t* size) {
    struct stat st;
    if (stat(MtdImagePath(patch, file).c_str(), &st) != 0) {
      return false;
    }
    *size = st.st_size;
    return true;
  };
  images.bootloader_changed = [&patch](const char* file, int64_t size) {
    return BootImageChanged(patch, file, size);
  };
  return images;
}

int UPDTInitPatchInfo(MtdPatch* patch, const FisEntry* fis, int count) {
  if (!patch->resumed && AlignWindows(*patch, fis, count) != 0) {
    return -1;
  }
  if (UPDTInitPatchInfoWith(patch, fis, count, UPDTUpdateImages(*patch), nullptr) != 0) {
    return -1;
  }
  return PlanWindows(patch, fis, count);
}

int UPDTInitPatchInfoWith(MtdPatch* patch, const FisEntry* fis, int count, const MtdImages& images,
                          MtdPlanOutcome* outcome) {
  if (fis == nullptr || count < 1) {
    TLOG(LOG_ERR, kModule, "%s(%d): parameter error ", "UPDTInitPatchInfo", __LINE__);
    return -1;
  }
  const char* device = SzUPDTGetDeviceByName(*patch, kFisPartition);
  MtdInfoUser info;
  if (device == nullptr || TARNMTDGetDeviceInfo(device, &info, sizeof info) != 0) {
    const int error = errno;
    TLOG(LOG_ERR, kModule, "%s(%d): fail to get device info", "UPDTInitPatchInfo", __LINE__);
    UPDTNoteFailure(ExitValue(UpdtResult::kFlashStageInitFailed),
                    "the flash's erase block could not be learnt from %s: %s",
                    device != nullptr ? device : "the FIS directory's partition",
                    device != nullptr ? std::strerror(error) : "no such partition");
    return -1;
  }
  patch->erase_block = info.erasesize;
  return UPDTPlanPatch(patch->table, patch->count, fis, count, patch->erase_block, images, outcome);
}

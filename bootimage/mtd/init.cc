#include "bootimage/mtd/init.h"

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

#include "bootimage/common/shell_words.h"
#include "bootimage/common/update_place.h"
#include "bootimage/mtd/block_plan.h"
#include "bootimage/mtd/switch.h"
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
bool BootImageChanged(const UpdatePlace& place, const BackupDir* kept, const char* file,
                      int64_t datalen) {
  char device[32];
  std::snprintf(device, sizeof device, "%s%d", "/dev/mtd", 0);
  // After an unfinished run the partition may hold what that run wrote; the
  // comparison is with the bootloader its rollback would put back.
  // The copy is read through this process's descriptor of it, which the
  // record has vouched for, whatever lies at its name by now.
  UniqueFd saved;
  if (kept != nullptr) {
    saved = kept->OpenCopy(MtdCopyName("RedBoot"));
    if (!saved.valid()) {
      return true;
    }
  }
  const std::string installed = kept != nullptr ? OpenFilePath(saved.get()) : std::string(device);
  char crc0[16] = "";
  char size0[16] = "";
  if (UPDTGetCksum(installed.c_str(), crc0, size0) != 0) {
    return false;
  }
  std::string command = "/bin/cp " + shell_quote(place.ImagePath(file)) + " " + kImageWorkFile;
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

// Whether the partition of a table entry holds its new image and erased
// bytes after it already, as read from the saved copy when there is one
// (a run that takes over from one that died plans as that run did).
bool ImageInPlace(const UpdatePlace& place, const BackupDir* kept, const FisEntry* fis, int count,
                  uint32_t erase_block, const PatchInfoEntry& entry) {
  const int idx = GetIdxByName(entry.part, fis, count);
  const char* device = SzUPDTGetDeviceByName(MtdUnplanned(), entry.part);
  if (idx < 0 || device == nullptr) {
    return false;
  }
  UniqueFd copy;
  if (kept != nullptr) {
    copy = kept->OpenCopy(MtdCopyName(entry.part));
    if (!copy.valid()) {
      return false;
    }
  }
  const std::string source = copy.valid() ? OpenFilePath(copy.get()) : std::string(device);
  return UPDTBlocksHoldImage(place.ImagePath(entry.file).c_str(), source.c_str(), fis[idx].size,
                             erase_block);
}

// A run that died after moving windows (a process killed, not a machine
// that rebooted) leaves them where it moved them, not where the FIS
// directory says. Everything this run reads and saves of a partition goes
// through its window, so each partition that ever moves is put where its
// FIS entry says first. A run that takes over from the dead one's copies
// reads those instead and moves every window it writes through. 0 or -1.
int AlignWindows(const MtdPlan& plan, const FisEntry* fis, int count) {
  for (int i = 0; i < plan.count && plan.table[i].part != nullptr; ++i) {
    const char* part = plan.table[i].part;
    const int idx = UPDTIsFixedPartition(part) ? -1 : GetIdxByName(part, fis, count);
    const char* device = idx < 0 ? nullptr : SzUPDTGetDeviceByName(plan, part);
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
// driver) a plan that moves borders is refused before anything is saved or
// erased, and switched partitions are written in place instead. The kernel
// is asked to keep the window of the partition asked about where it is,
// which moves nothing on any kernel. 1, 0, or -1 when it cannot be told.
int KernelMovesWindows(const FisEntry* fis, int count, const PatchInfoEntry& asked) {
  const int idx = GetIdxByName(asked.part, fis, count);
  const char* device = SzUPDTGetDeviceByName(MtdUnplanned(), asked.part);
  if (idx < 0 || device == nullptr) {
    return -1;
  }
  const int can_move = TARNMTDCanMoveWindows(device, fis[idx].flash_base, fis[idx].size);
  if (can_move == 0 && asked.balance < 0) {
    TLOG(LOG_ERR, kModule,
         "%s(%d): [%s] needs %d more erase blocks, but the kernel cannot move partition borders "
         "(no window request): the flash stays as it is",
         "UPDTInitPatchInfo", __LINE__, asked.part, -asked.balance);
    UPDTNoteFailure(ExitValue(UpdtResult::kFlashStageInitFailed),
                    "[%s] needs %d more erase blocks, but the kernel cannot move partition borders "
                    "(no window request): the flash stays as it is",
                    asked.part, -asked.balance);
  } else if (can_move == 0) {
    TLOG(LOG_ERR, kModule, "%s: the kernel cannot move partition windows: writing in place",
         "UPDTInitPatchInfo");
  }
  return can_move;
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

MtdImages UPDTUpdateImages(const UpdatePlace& place, const BackupDir* kept) {
  MtdImages images;
  images.size = [&place](const char* file, int64_t* size) {
    struct stat st;
    if (stat(place.ImagePath(file).c_str(), &st) != 0) {
      return false;
    }
    *size = st.st_size;
    return true;
  };
  images.bootloader_changed = [&place, kept](const char* file, int64_t size) {
    return BootImageChanged(place, kept, file, size);
  };
  return images;
}

MtdPlanAnswers UPDTUpdateAnswers(const UpdatePlace& place, const BackupDir* kept,
                                 const FisEntry* fis, int count, uint32_t erase_block) {
  MtdPlanAnswers answers;
  answers.images = UPDTUpdateImages(place, kept);
  // An entry as planned is the partition where its FIS entry is now.
  answers.in_place = [&place, kept, fis, count, erase_block](const PatchInfoEntry& entry) {
    return ImageInPlace(place, kept, fis, count, erase_block, entry);
  };
  answers.can_move = [fis, count](const PatchInfoEntry& asked) {
    return KernelMovesWindows(fis, count, asked);
  };
  return answers;
}

int UPDTInitPatchInfo(const UpdatePlace& place, const BackupDir* kept, const FisEntry* fis,
                      int count, MtdPlan* plan) {
  *plan = MtdUnplanned();
  if (kept == nullptr && AlignWindows(*plan, fis, count) != 0) {
    return -1;
  }
  if (fis == nullptr || count < 1) {
    TLOG(LOG_ERR, kModule, "%s(%d): parameter error ", "UPDTInitPatchInfo", __LINE__);
    return -1;
  }
  const char* device = SzUPDTGetDeviceByName(*plan, kFisPartition);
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
  return MtdPlanFlash(fis, count, info.erasesize,
                      UPDTUpdateAnswers(place, kept, fis, count, info.erasesize), plan);
}

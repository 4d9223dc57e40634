#include "bootimage/mtd_init.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bootimage/mtd_backup.h"
#include "bootimage/shell_words.h"
#include "libtarn/error/log.h"
#include "libtarn/file/fixed_paths.h"
#include "libtarn/file/tmp_path.h"
#include "libtarn/file/unique_fd.h"
#include "libtarn/proc/child.h"
#include "libtarn/proc/pipe_stream.h"
#include "libtarn/proc/proc.h"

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
    unlink(kImageWorkFile);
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
    unlink(kImageWorkFile);
    return true;
  }
  unlink(kImageWorkFile);
  TLOG(LOG_ERR, kModule,
       "Skipping %s due to the checksum matches the given MTD or one of white list checksums",
       file);
  return false;
}

// A plan that moves partition borders needs the kernel's window request; on
// a kernel without it (a stock MTD driver) the plan is refused here, before
// anything is saved or erased. The first partition that lacks blocks is
// asked to keep its window, which moves nothing on any kernel. 0 or -1.
int RefuseBordersTheKernelCannotMove(const MtdPatch& patch, const FisEntry* fis, int count) {
  const PatchInfoEntry* short_entry =
      std::find_if(patch.table, patch.table + patch.count,
                   [](const PatchInfoEntry& entry) { return entry.balance < 0; });
  if (short_entry == patch.table + patch.count) {
    return 0;
  }
  const int idx = GetIdxByName(short_entry->part, fis, count);
  const char* device = SzUPDTGetDeviceByName(patch, short_entry->part);
  if (idx < 0 || device == nullptr) {
    return -1;
  }
  const int can_move = TARNMTDCanMoveWindows(device, fis[idx].flash_base, fis[idx].size);
  if (can_move == 0) {
    TLOG(LOG_ERR, kModule,
         "%s(%d): [%s] needs %d more erase blocks, but the kernel cannot move partition borders "
         "(no window request): the flash stays as it is",
         "UPDTInitPatchInfo", __LINE__, short_entry->part, -short_entry->balance);
  }
  return can_move == 1 ? 0 : -1;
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
  if (UPDTInitPatchInfoWith(patch, fis, count, UPDTUpdateImages(*patch), nullptr) != 0) {
    return -1;
  }
  return RefuseBordersTheKernelCannotMove(*patch, fis, count);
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
    TLOG(LOG_ERR, kModule, "%s(%d): fail to get device info", "UPDTInitPatchInfo", __LINE__);
    return -1;
  }
  patch->erase_block = info.erasesize;
  return UPDTPlanPatch(patch->table, patch->count, fis, count, patch->erase_block, images, outcome);
}

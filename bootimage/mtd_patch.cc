/*
 * Plans and carries out the rewrite of the MTD partitions from image files in the run's work
 * directory, and can undo it. UPDTPrepareMtdTables copies the constant tables into the globals.
 * UPDTInitPatchInfo learns the erase block size from the FIS directory's device, and UPDTPlanPatch
 * then fills each table entry with its FIS place, image length, spare blocks (balance) and whether
 * it is written. UPDTBackupOldPartition copies every FIS partition to the backup directory.
 * UPDTDoPatch moves borders when blocks are short, then erases, writes, verifies and re-records
 * each partition. UPDTRollBack writes the saved copies back. All of them share the global tables,
 * gEraseBlockSize and the progress counters, so they must be called in that order.
 */
#include "bootimage/mtd_patch.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "bootimage/shell_words.h"
#include "libtarn/error/log.h"
#include "libtarn/file/unique_fd.h"
#include "libtarn/proc/execute.h"
#include "libtarn/proc/pipe_stream.h"
#include "libtarn/proc/proc.h"
#include "updater/progress.h"
#include "updater/run_context.h"

// Each row pairs a FIS partition name with its image file in the work directory; UPDTPlanPatch
// sets the numeric fields of the working copy, gMtdPatchTable.
const PatchInfoEntry kMtdPatchTable[kMtdPatchCount] = {
    {"RedBoot", "RedBoot.msys", 0, 0, 0, 0, 0, 0, 1},
    {"zImage", "zImage", 0, 0, 0, 0, 0, 0, 1},
    {"rd.gz", "rd.bin", 0, 0, 0, 0, 0, 0, 1},
    {"vendor", "vendor", 0, 0, 0, 0, 0, 0, 1},
    {"FIS Directory", "FIS Directory", 0, 0, 0, 0, 0, 0, 1},
};

// Maps partition names to device nodes; the null row ends the lookup in SzUPDTGetDeviceByName.
const MtdDeviceRow kMtdDeviceTable[kMtdDeviceRows] = {
    {"RedBoot", "/dev/mtd0"}, {"zImage", "/dev/mtd1"},        {"rd.gz", "/dev/mtd2"},
    {"vendor", "/dev/mtd3"},  {"FIS Directory", "/dev/mtd4"}, {nullptr, nullptr},
};

PatchInfoEntry gMtdPatchTable[kMtdTableCapacity];
int gMtdPatchCount;
MtdDeviceRow gMtdDeviceTable[kMtdDeviceRows];
// The device whose FIS entries TARNMTDModifyFISEntry rewrites; it is set to the node of the "FIS
// Directory" row.
char gszDevMtdPartition[32];
// Stays zero until UPDTInitPatchInfo runs; ErrUPDTAdjustPartitionSize converts block counts into
// bytes with it.
uint32_t gEraseBlockSize;

namespace {

constexpr const char kModule[] = "mtd_patch";
constexpr const char kFisPartition[] = "FIS Directory";
constexpr const char kBootPartition[] = "RedBoot";
constexpr const char kBootImage[] = "RedBoot.msys";
constexpr const char kImageWorkFile[] = "/tmp/imgbuff.tmp";
constexpr const char kCksumProgram[] = "/usr/bin/cksum";
// Erasing proceeds in ranges of this many bytes, and a device whose erase block is larger than
// this is refused.
constexpr uint32_t kEraseCycle = 0x80000;
constexpr int kTries = 3;
constexpr size_t kWriteBuffer = 16384;
constexpr size_t kVerifyBuffer = 8192;

// Progress of UPDTDoPatch: erase, write and verify advance position against
// the total weight.
uint64_t total_weight;
// Weighted units done so far: 5 per byte erased, plus 1 per byte written and 1 per byte verified.
int64_t position;
// Five times the size of every partition erased so far, failed tries included; each try's progress
// starts from it.
int64_t erase_credit;

// Maps position onto 60..100; e.g. total_weight 7,700,000 and position 3,850,000 give 60 + 20 =
// 80.
void WriteProgress() {
  int value = 60;
  if (total_weight != 0) {
    value = 60 + static_cast<int>(static_cast<uint64_t>(position) * 40 / total_weight);
  }
  UPDTSetProgress('P', value);
}

// The name field may fill its array with no terminator, so strnlen bounds the copy.
std::string FisName(const FisEntry& entry) {
  return std::string(entry.name, strnlen(entry.name, sizeof entry.name));
}

// The record is zeroed and the name is cut to leave at least one zero byte at its end.
FisEntryUpdate MakeUpdate(const std::string& name, uint32_t base, uint32_t size,
                          uint32_t data_length) {
  FisEntryUpdate update;
  std::memset(&update, 0, sizeof update);
  std::memcpy(update.name, name.data(), std::min(name.size(), sizeof update.name - 1));
  update.flash_base = base;
  update.size = size;
  update.data_length = data_length;
  return update;
}

std::string UpdateDirectory() { return UPDTRunContext()->work_dir; }

std::string ImagePath(const char* file) { return UpdateDirectory() + "/" + file; }

// e.g. the name "zImage" gives "<work_dir>/<kMtdBackupDir>/mtd_zImage".
std::string BackupPath(const std::string& name) {
  return UpdateDirectory() + "/" + kMtdBackupDir + "/mtd_" + name;
}

// Rounds up: with a 0x10000 block, 0x1F0000 bytes need 31 blocks, 0x1F0001 bytes need 32, and 0
// bytes need 0.
int64_t BlocksFor(int64_t bytes, uint32_t erase_block) {
  return (bytes + erase_block - 1) / erase_block;
}

struct FreeDeleter {
  void operator()(void* memory) const { std::free(memory); }
};

// Makes the work file anew as an empty file of this process, so that a
// command writing to it cannot be sent elsewhere by a planted link.
bool CreateWorkFile(const char* path) {
  unlink(path);
  // O_EXCL fails if anything reappears at the name after the unlink, and O_NOFOLLOW refuses a
  // link.
  UniqueFd fd(open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  return fd.valid();
}

// Whether the bootloader image, padded with 0xFF to the size of the current
// bootloader partition, differs from it. Also true when no comparison can
// be made because the image cannot be copied.
enum class BootImageChoice { kUpdate, kKeep };

// Checksums /dev/mtd0 with cksum, copies the image into the work file, pads it with 0xFF to the
// size cksum reported, and compares the two checksums. A failing device checksum, an unopenable
// work file or a failing second checksum each give kKeep; a failed copy gives kUpdate.
BootImageChoice CompareBootImage(const char* file, int64_t datalen) {
  char device[32];
  std::snprintf(device, sizeof device, "%s%d", "/dev/mtd", 0);
  char crc0[16] = "";
  char size0[16] = "";
  if (UPDTGetCksum(device, crc0, size0) != 0) {
    return BootImageChoice::kKeep;
  }
  std::string command = "/bin/cp " + shell_quote(ImagePath(file)) + " " + kImageWorkFile;
  // -1 here stands for a work file that could not be made, and is logged without WEXITSTATUS.
  int status = CreateWorkFile(kImageWorkFile) ? std::system(command.c_str()) : -1;
  if (status != 0) {
    TLOG(LOG_ERR, kModule, "fail to copy Image (%s) to a temp file. WEXITSTATUS()=%d", file,
         status == -1 ? -1 : WEXITSTATUS(status));
    unlink(kImageWorkFile);
    return BootImageChoice::kUpdate;
  }
  {
    UniqueFd work(open(kImageWorkFile, O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
    if (!work.valid()) {
      TLOG(LOG_ERR, kModule, "fail to open %s", kImageWorkFile);
      return BootImageChoice::kKeep;
    }
    // e.g. a partition of 262144 bytes and an image of 196608 bytes give 65536 bytes of padding,
    // written in 4096-byte pieces; a larger image gets none.
    int64_t padding = static_cast<int64_t>(static_cast<int32_t>(std::atol(size0))) - datalen;
    char ones[4096];
    std::memset(ones, 0xFF, sizeof ones);
    while (padding > 0) {
      size_t chunk =
          padding < static_cast<int64_t>(sizeof ones) ? static_cast<size_t>(padding) : sizeof ones;
      ssize_t written = write(work.get(), ones, chunk);
      // A failed write only stops the padding; the checksum of the shorter file then decides.
      if (written <= 0) {
        break;
      }
      padding -= written;
    }
  }
  char crc1[16] = "";
  char size1[16] = "";
  // The checksums are compared as text, so a first checksum that was never read (an empty string)
  // differs from any second one that was.
  if (UPDTGetCksum(kImageWorkFile, crc1, size1) == 0 && std::strcmp(crc1, crc0) != 0) {
    unlink(kImageWorkFile);
    return BootImageChoice::kUpdate;
  }
  unlink(kImageWorkFile);
  TLOG(LOG_ERR, kModule,
       "Skipping %s due to the checksum matches the given MTD or one of white list checksums",
       file);
  return BootImageChoice::kKeep;
}

bool BadTableArguments(const char* function, int line, const FisEntry* fis, int count) {
  if (fis == nullptr || count < 1) {
    TLOG(LOG_ERR, kModule, "%s(%d): parameter error ", function, line);
    return true;
  }
  return false;
}

// One try of erasing, writing and verifying a partition. The device
// information decides whether further tries make sense.
enum class TryResult { kDone, kFailed, kGiveUp };

// Unlocks, erases the whole device in kEraseCycle ranges, then writes and verifies the image.
// kGiveUp is returned for faults that another try cannot change: unreadable device information or
// an erase block above kEraseCycle. attempt is 0-based, so the logs show [0/3] to [2/3].
TryResult TryWrite(const PatchInfoEntry& entry, const char* device, const std::string& image,
                   int attempt) {
  if (TARNMTDUnlock(device) != 0) {
    TLOG(LOG_ERR, kModule, "%s: unlock [%s] fail", "UPDTDoPatch", device);
    return TryResult::kFailed;
  }
  TLOG(LOG_ERR, kModule, "(%s) Try to Erase MTD Partition(%s), [%d/%d]...", "UPDTDoPatch", device,
       attempt, kTries);
  MtdInfoUser info;
  if (TARNMTDGetDeviceInfo(device, &info, sizeof info) != 0) {
    TLOG(LOG_ERR, kModule, "Failed to get information of the device [%s]!!\n", device);
    return TryResult::kGiveUp;
  }
  if (info.erasesize > kEraseCycle) {
    TLOG(LOG_ERR, kModule,
         "(%s) ERROR!! Erase Size Per Cycle Smaller Than Flash Minimal Erase Size!!",
         "UPDTDoPatch");
    return TryResult::kGiveUp;
  }
  const uint32_t size = info.size;
  const uint32_t rest = size % kEraseCycle;
  // The tail beyond the last full cycle is erased one erase block at a time, so it must be a whole
  // number of blocks. e.g. size 0x210000 with block 0x10000 leaves 0x10000 and is erased as four
  // 0x80000 ranges and one 0x10000 range. A zero erase block is accepted only when there is no
  // tail.
  if (info.erasesize == 0 ? rest != 0 : rest % info.erasesize != 0) {
    TLOG(LOG_ERR, kModule, "%s: TARNMTDErasePartition() fail, Erase MTD rest of size fail !!",
         "UPDTDoPatch");
    return TryResult::kFailed;
  }
  uint32_t offset = 0;
  while (offset < size) {
    uint32_t length = size - offset >= kEraseCycle ? kEraseCycle : info.erasesize;
    // A failed range is only logged; erasing goes on with the next range.
    if (TARNMTDErasePartitionRange(device, offset, length) != 0) {
      TLOG(LOG_ERR, kModule, "%s: TARNMTDErasePartitionRange() %d - %d fail", "UPDTDoPatch",
           static_cast<int>(offset), static_cast<int>(offset + length));
    }
    position += 5 * static_cast<int64_t>(length);
    WriteProgress();
    offset += length;
  }
  // Adds the table entry's size, which may differ from the device size just erased.
  erase_credit += 5 * static_cast<int64_t>(entry.size);
  TLOG(LOG_ERR, kModule, "(%s) Try to Write MTD Partition(%s), [%d/%d]...", "UPDTDoPatch", device,
       attempt, kTries);
  if (UPDTCopyFile(image.c_str(), device, entry.datalen, kWriteBuffer) != 0) {
    return TryResult::kFailed;
  }
  TLOG(LOG_ERR, kModule, "(%s) Try to Verify MTD Partition(%s), [%d/%d]...", "UPDTDoPatch", device,
       attempt, kTries);
  if (UPDTVerifyFile(image.c_str(), device, entry.datalen, kVerifyBuffer) != 0) {
    return TryResult::kFailed;
  }
  return TryResult::kDone;
}

// Opens a file of UPDTCopyFile or UPDTVerifyFile, logging a failure.
UniqueFd OpenChecked(const char* function, const char* path, int flags) {
  // On failure it logs errno and returns an empty UniqueFd.
  UniqueFd fd(open(path, flags | O_CLOEXEC));
  if (fd.get() <= 0) {
    int saved = errno;
    TLOG(LOG_ERR, kModule, "(%s) open [%s] error: (%d) %s.", function, path, saved,
         std::strerror(saved));
    return UniqueFd();
  }
  return fd;
}

// The buffer is released with free, and it is null when malloc failed.
std::unique_ptr<char, FreeDeleter> Allocate(const char* function, size_t size) {
  std::unique_ptr<char, FreeDeleter> memory(static_cast<char*>(std::malloc(size)));
  if (memory == nullptr) {
    int saved = errno;
    TLOG(LOG_ERR, kModule, "(%s) malloc [%zd] fail: (%d) %s.", function, static_cast<ssize_t>(size),
         saved, std::strerror(saved));
  }
  return memory;
}

void LogFileError(const char* function, const char* action, const char* path) {
  // errno is saved first, so that the logging call cannot change what is reported.
  int saved = errno;
  TLOG(LOG_ERR, kModule, "(%s) %s file [%s] error: (%d) %s.", function, action, path, saved,
       std::strerror(saved));
}

// The walk of UPDTCopyFile (each chunk of source is written to target) and
// of UPDTVerifyFile (each chunk is compared with as many bytes of target).
// It runs to the end of source; a source shorter than expected is only logged.
int WalkImage(const char* function, const char* source, const char* target, int64_t expected,
              size_t buffer_size, bool verify) {
  // An expected length of 0 is refused, as are missing paths and a zero buffer.
  if (source == nullptr || target == nullptr || expected == 0 || buffer_size == 0) {
    return -1;
  }
  UniqueFd in = OpenChecked(function, source, O_RDONLY);
  if (!in.valid()) {
    return -1;
  }
  // The target is opened without O_CREAT or O_TRUNC, so it must exist already, as a device node
  // does.
  UniqueFd out = OpenChecked(function, target, verify ? O_RDONLY : O_WRONLY);
  if (!out.valid()) {
    return -1;
  }
  auto wanted = Allocate(function, buffer_size);
  if (wanted == nullptr) {
    return -1;
  }
  std::unique_ptr<char, FreeDeleter> found;
  if (verify && (found = Allocate(function, buffer_size)) == nullptr) {
    return -1;
  }
  int64_t done = 0;
  for (;;) {
    // errno is cleared so that a read which returns bytes but sets errno is still taken as a
    // failure.
    errno = 0;
    ssize_t count = read(in.get(), wanted.get(), buffer_size);
    if (count == 0) {
      break;
    }
    if (count < 0 || errno != 0) {
      LogFileError(function, "read", source);
      return -1;
    }
    const size_t length = static_cast<size_t>(count);
    if (!verify && write(out.get(), wanted.get(), length) != count) {
      LogFileError(function, "write", target);
      return -1;
    }
    if (verify) {
      // The target must yield as many bytes as the chunk just read; a short read fails the walk.
      if (read(out.get(), found.get(), length) != count) {
        LogFileError(function, "read", target);
        return -1;
      }
      if (std::memcmp(wanted.get(), found.get(), length) != 0) {
        // The offset reported is the start of the chunk that differs, not the exact byte.
        TLOG(LOG_ERR, kModule, "(%s) compare file [%s] vs [%s] error at offset 0x%ld", function,
             source, target, static_cast<long>(done));
        return -1;
      }
    }
    done += count;
    // Both the copy pass and the verify pass add each byte once, which is the 2 per byte that
    // UPDTDoPatch credits for a finished entry.
    position += count;
    WriteProgress();
  }
  // A source longer than expected is also written or compared in full, and the result is still 0.
  if (done != expected) {
    int saved = errno;
    TLOG(LOG_ERR, kModule, "(%s) read file [%s] only %ld bytes, %ld bytes needed: (%d) %s.",
         function, source, static_cast<long>(done), static_cast<long>(expected), saved,
         std::strerror(saved));
  }
  return 0;
}

}  // namespace

void UPDTPrepareMtdTables() {
  // Rows past kMtdPatchCount are zeroed, so walks that stop at a null part name end there.
  std::memset(gMtdPatchTable, 0, sizeof gMtdPatchTable);
  std::copy(std::begin(kMtdPatchTable), std::end(kMtdPatchTable), gMtdPatchTable);
  gMtdPatchCount = kMtdPatchCount;
  std::copy(std::begin(kMtdDeviceTable), std::end(kMtdDeviceTable), gMtdDeviceTable);
  std::snprintf(gszDevMtdPartition, sizeof gszDevMtdPartition, "%s", "/dev/mtd4");
  // The progress counters and the erase block are reset as well, so this must run before any other
  // call of this file.
  gEraseBlockSize = 0;
  total_weight = 0;
  position = 0;
  erase_credit = 0;
}

// Matches the name case-insensitively and stops at the end of the array or at the first row
// without a name. The result points into gMtdDeviceTable; an unknown name is logged and gives
// null.
const char* SzUPDTGetDeviceByName(const char* name) {
  if (name == nullptr) {
    TLOG(LOG_ERR, kModule, "%s(%d): parameter error", __func__, __LINE__);
    return nullptr;
  }
  for (const MtdDeviceRow* row = gMtdDeviceTable;
       row < std::end(gMtdDeviceTable) && row->name != nullptr; ++row) {
    if (strcasecmp(row->name, name) == 0) {
      return row->device;
    }
  }
  TLOG(LOG_ERR, kModule, "%s(%d): unknown partition name [%s]", __func__, __LINE__, name);
  return nullptr;
}

// Returns the first FIS entry whose name matches case-insensitively, and -1 if none does.
int GetIdxByName(const char* name, const FisEntry* fis, int count) {
  if (name == nullptr || fis == nullptr) {
    TLOG(LOG_ERR, kModule, "%s(%d): parameter error", __func__, __LINE__);
    return -1;
  }
  for (int i = 0; i < count; ++i) {
    if (strcasecmp(FisName(fis[i]).c_str(), name) == 0) {
      return i;
    }
  }
  TLOG(LOG_ERR, kModule, "%s(%d): unknown partition name [%s]", __func__, __LINE__, name);
  return -1;
}

// These partitions never give blocks away and are never moved by ErrUPDTAdjustPartitionSize.
int UPDTIsFixedPartition(const char* name) {
  if (name == nullptr) {
    return 0;
  }
  for (const char* fixed : {"vendor", "RedBoot Config", kFisPartition}) {
    if (strcasecmp(name, fixed) == 0) {
      return 1;
    }
  }
  return 0;
}

// Runs cksum on path and reads its first two words. The result is 0 once the pipe opens, even when
// nothing could be parsed, and crc and size then keep what they held; each must hold 16 bytes.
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
  // %15s leaves room for the terminator in 16-byte buffers; the size is read only after a checksum
  // was read.
  if (std::fscanf(output, "%15s", crc) != 1) {
    TLOG(LOG_ERR, kModule, "Fail to get checksum, err=%m");
  } else if (std::fscanf(output, "%15s", size) != 1) {
    TLOG(LOG_ERR, kModule, "Fail to get file size, err=%m");
  }
}

// The erase block comes from the FIS directory's device and is kept in gEraseBlockSize for the
// resize done later.
int UPDTInitPatchInfo(const FisEntry* fis, int count) {
  if (BadTableArguments(__func__, __LINE__, fis, count)) {
    return -1;
  }
  const char* device = SzUPDTGetDeviceByName(kFisPartition);
  MtdInfoUser info;
  if (device == nullptr || TARNMTDGetDeviceInfo(device, &info, sizeof info) != 0) {
    TLOG(LOG_ERR, kModule, "%s(%d): fail to get device info", __func__, __LINE__);
    return -1;
  }
  gEraseBlockSize = info.erasesize;
  return UPDTPlanPatch(fis, count, gEraseBlockSize);
}

// Fills every table entry from the FIS directory and the package, and checks that the images fit
// in the flash. The span is measured from the RedBoot base to the end of the FIS directory; e.g.
// RedBoot at 0 and the directory at 0xFE0000 with size 0x10000 give 0xFF0000, which is 255 blocks
// of 0x10000.
int UPDTPlanPatch(const FisEntry* fis, int count, uint32_t erase_block) {
  if (BadTableArguments(__func__, __LINE__, fis, count)) {
    return -1;
  }
  if (erase_block == 0) {
    TLOG(LOG_ERR, kModule, "%s(%d): gEraseBlockSize == 0", __func__, __LINE__);
    return -1;
  }
  uint32_t fis_base = 0;
  uint32_t fis_size = 0;
  uint32_t boot_base = 0;
  for (int i = 0; i < count; ++i) {
    std::string name = FisName(fis[i]);
    // Exact comparisons here, unlike GetIdxByName; a missing RedBoot entry leaves its base at 0.
    if (name == kFisPartition) {
      fis_base = fis[i].flash_base;
      fis_size = fis[i].size;
    } else if (name == kBootPartition) {
      boot_base = fis[i].flash_base;
    }
  }
  // The FIS directory must be present and must lie above the RedBoot base.
  if (fis_size == 0 || fis_base <= boot_base) {
    TLOG(LOG_ERR, kModule, "%s(%d): ulAddrMtd7 = %lx, ulAddrMtd0 = %lx, ulSizeMtd7 = %lx", __func__,
         __LINE__, static_cast<unsigned long>(fis_base), static_cast<unsigned long>(boot_base),
         static_cast<unsigned long>(fis_size));
    TLOG(LOG_ERR, kModule, "%s(%d): flashsize == 0", __func__, __LINE__);
    return -1;
  }
  const uint32_t flash_size = fis_base + fis_size - boot_base;
  if (flash_size == 0) {
    TLOG(LOG_ERR, kModule, "%s(%d): flashsize == 0", __func__, __LINE__);
    return -1;
  }
  TLOG(LOG_ERR, kModule, "flashsize = 0x%08X, eraseblock = 0x%08X", flash_size, erase_block);

  int64_t total = 0;
  for (int i = 0; i < gMtdPatchCount; ++i) {
    PatchInfoEntry& entry = gMtdPatchTable[i];
    int idx = GetIdxByName(entry.part, fis, count);
    // Every table entry must have a FIS entry, or the whole plan fails.
    if (idx < 0) {
      TLOG(LOG_ERR, kModule, "%s(%d): get idx of partition %d [%s] fail", __func__, __LINE__, i,
           entry.part);
      return -1;
    }
    const FisEntry& current = fis[idx];
    bool update = false;
    struct stat st;
    // A missing image is only logged; that partition keeps its contents and its recorded data
    // length.
    if (stat(ImagePath(entry.file).c_str(), &st) != 0) {
      TLOG(LOG_ERR, kModule, "%s(%d): file [%s] not included in the patch package ", __func__,
           __LINE__, entry.file);
    } else {
      entry.datalen = st.st_size;
      // Images other than the bootloader are always written; the bootloader only when its padded
      // image differs from the partition.
      update = std::strcmp(entry.file, kBootImage) != 0 ||
               CompareBootImage(entry.file, entry.datalen) == BootImageChoice::kUpdate;
    }
    int64_t needed = 0;
    entry.start = current.flash_base;
    entry.size = current.size;
    entry.resize = 0;
    if (update) {
      entry.fneedupdate = 1;
      needed = BlocksFor(entry.datalen, erase_block);
      // Spare blocks: e.g. a 0x200000 partition with 0x10000 blocks holds 32; a 0x210000-byte
      // image needs 33, so the balance is -1 and the partition must grow.
      entry.balance = static_cast<int32_t>(entry.size / erase_block - needed);
    } else {
      entry.datalen = current.data_length;
      entry.fneedupdate = 0;
      entry.balance = static_cast<int32_t>(entry.size / erase_block -
                                           BlocksFor(current.data_length, erase_block));
    }
    TLOG(LOG_ERR, kModule,
         "PATCHINFO: part[%s] file[%s] start = [0x%08X] size[0x%d] datalen=[0x%08lX] nblock[%d] "
         "balance[%d] fneedupdate[%d]",
         entry.part, entry.file, entry.start, static_cast<int>(entry.size),
         static_cast<unsigned long>(entry.datalen), static_cast<int>(needed), entry.balance,
         entry.fneedupdate);
    total += needed;
  }
  // Only the blocks of images to be written are summed, and they are checked against the whole
  // span.
  if (flash_size / erase_block < total) {
    TLOG(LOG_ERR, kModule, "%s(%d): the binary size exceeds flash size limit(total = %d)", __func__,
         __LINE__, static_cast<int>(total));
    return -1;
  }
  return 0;
}

// Empties and recreates the backup directory, then copies every FIS entry (not only the table's
// entries) with dd. An entry without a device row fails the call. Progress is set to 30 + 5·i
// after each copy, e.g. 30 to 50 for five entries.
int UPDTBackupOldPartition(const FisEntry* fis, int count) {
  if (BadTableArguments(__func__, __LINE__, fis, count)) {
    return -1;
  }
  std::string backup_dir = shell_quote(UpdateDirectory() + "/" + kMtdBackupDir);
  std::string command = "/bin/rm -rf " + backup_dir + "; /bin/mkdir -p " + backup_dir;
  TLOG(LOG_ERR, kModule, "szCmd=[%s]", command.c_str());
  if (UPDTExecute(command.c_str()) != 0) {
    return -1;
  }
  for (int i = 0; i < count; ++i) {
    std::string name = FisName(fis[i]);
    const char* device = SzUPDTGetDeviceByName(name.c_str());
    if (device == nullptr) {
      TLOG(LOG_ERR, kModule, "%s(%d): fail to get device path", __func__, __LINE__);
      return -1;
    }
    command = "/bin/dd if=" + ShellArgument(device) + " of=" + ShellArgument(BackupPath(name)) +
              " bs=16384";
    TLOG(LOG_ERR, kModule, "%s(%d): command=[%s]", __func__, __LINE__, command.c_str());
    if (UPDTExecute(command.c_str()) != 0) {
      return -1;
    }
    UPDTSetProgress('P', 30 + 5 * i);
  }
  return 0;
}

// Evens out negative balances between partitions, then turns block counts into new starts and
// sizes using gEraseBlockSize.
int ErrUPDTAdjustPartitionSize(PatchInfoEntry* table, int count) {
  if (table == nullptr || count < 1) {
    TLOG(LOG_ERR, kModule, "%s(%d): parameter error ", __func__, __LINE__);
    return -1;
  }
  // Pass 1: every partition that lacks blocks takes them one by one from
  // the partition with the most spare blocks.
  for (int i = 0; i < count;) {
    if (table[i].balance >= 0) {
      ++i;
      continue;
    }
    int donor = 0;
    int32_t best = table[0].balance;
    for (int j = 0; j < count; ++j) {
      if (j == i || UPDTIsFixedPartition(table[j].part) ||
          strcasecmp(table[j].part, kBootImage) == 0) {
        continue;
      }
      if (table[j].balance > best) {
        donor = j;
        best = table[j].balance;
      }
    }
    // No candidate has a spare block, so the shortage cannot be met.
    if (best <= 0) {
      TLOG(LOG_ERR, kModule, "%s(%d): negative balance", __func__, __LINE__);
      return -1;
    }
    --table[donor].resize;
    --table[donor].balance;
    ++table[i].resize;
    ++table[i].balance;
  }
  // Pass 2: move the borders; a partition that only moved is rewritten too.
  int32_t shift = 0;
  // shift is the sum of the resizes of earlier moved entries in table order. e.g. zImage at +1
  // keeps its start and grows by one block, making shift 1; rd.gz at -1 then starts one block
  // later and shrinks by one, making shift 0 again. Fixed partitions keep their place.
  for (int i = 0; i < count && table[i].part != nullptr; ++i) {
    PatchInfoEntry& entry = table[i];
    if (UPDTIsFixedPartition(entry.part) || (shift == 0 && entry.resize == 0)) {
      continue;
    }
    entry.fneedupdate = 1;
    entry.start += static_cast<uint32_t>(shift) * gEraseBlockSize;
    entry.size += static_cast<uint32_t>(entry.resize) * gEraseBlockSize;
    shift += entry.resize;
  }
  return 0;
}

// Moves borders once if any balance is negative, then handles each entry marked for update in
// table order. Each gets its partition window set to the planned start and size, up to kTries
// erase/write/verify passes, and finally its FIS entry rewritten. Failure at any entry returns -1
// with earlier entries already written, which is what UPDTRollBack undoes.
int UPDTDoPatch(const FisEntry* fis, int count) {
  if (BadTableArguments(__func__, __LINE__, fis, count)) {
    return -1;
  }
  for (int i = 0; i < gMtdPatchCount; ++i) {
    if (gMtdPatchTable[i].balance < 0) {
      TLOG(LOG_ERR, kModule, "%s(%d): NEED RESIZE THE PARTITION", __func__, __LINE__);
      if (ErrUPDTAdjustPartitionSize(gMtdPatchTable, gMtdPatchCount) != 0) {
        TLOG(LOG_ERR, kModule, "%s(%d): fail to resize", __func__, __LINE__);
        return -1;
      }
      break;
    }
  }
  int64_t to_write = 0;
  for (int i = 0; i < gMtdPatchCount; ++i) {
    if (gMtdPatchTable[i].fneedupdate == 1) {
      to_write += gMtdPatchTable[i].datalen;
    }
  }
  // The weight is 7.7 units per byte to write; WriteProgress divides by it.
  total_weight = static_cast<uint64_t>(static_cast<double>(to_write) * 7.7);
  position = 0;
  erase_credit = 0;

  int64_t written_before = 0;
  for (int i = 0; i < gMtdPatchCount; ++i) {
    const PatchInfoEntry& entry = gMtdPatchTable[i];
    if (entry.fneedupdate == 0) {
      TLOG(LOG_ERR, kModule, "%s: skip updating [%s]", __func__, entry.part);
      continue;
    }
    const char* device = SzUPDTGetDeviceByName(entry.part);
    if (device == nullptr) {
      TLOG(LOG_ERR, kModule, "%s(%d): fail to get device path", __func__, __LINE__);
      return -1;
    }
    // The window is set before erasing, so the erase and the write cover the planned range.
    if (TARNMTDModifyPartitionSize(device, entry.start, entry.size) != 0) {
      TLOG(LOG_ERR, kModule, "%s: TARNMTDModifyPartitionSize() fail", __func__);
      return -1;
    }
    const std::string image = ImagePath(entry.file);
    int finished = 0;
    TryResult result = TryResult::kFailed;
    for (; finished < kTries; ++finished) {
      // Each try restarts from 2 units per byte of the finished entries plus all erase credit so
      // far, failed tries included.
      position = 2 * written_before + erase_credit;
      WriteProgress();
      result = TryWrite(entry, device, image, finished);
      // kGiveUp ends the tries at once, just as kDone does.
      if (result != TryResult::kFailed) {
        break;
      }
    }
    if (result != TryResult::kDone) {
      TLOG(LOG_ERR, kModule, "(%s) Try to Update [%s] %d counts failed ...", __func__, device,
           finished);
      return -1;
    }
    FisEntryUpdate update =
        MakeUpdate(entry.part, entry.start, entry.size, static_cast<uint32_t>(entry.datalen));
    // The FIS entry is rewritten only after the image has been verified.
    if (TARNMTDModifyFISEntry(gszDevMtdPartition, &update) != 0) {
      TLOG(LOG_ERR, kModule, "%s: TARNMTDModifyFISEntry() fail", __func__);
      return -1;
    }
    TLOG(LOG_ERR, kModule, "%s: Finish updating [%s]", __func__, entry.part);
    written_before += entry.datalen;
  }
  return 0;
}

int UPDTCopyFile(const char* source, const char* target, int64_t expected, size_t buffer_size) {
  return WalkImage(__func__, source, target, expected, buffer_size, false);
}

int UPDTVerifyFile(const char* source, const char* target, int64_t expected, size_t buffer_size) {
  return WalkImage(__func__, source, target, expected, buffer_size, true);
}

// For every entry marked for update, including those only moved by the resize, this restores the
// window from the old FIS entry, unlocks, erases, writes back the saved copy with dd and restores
// the FIS entry. fis must be the directory as it was before UPDTDoPatch, and the first failure
// stops the loop.
int UPDTRollBack(const FisEntry* fis, int count) {
  if (BadTableArguments(__func__, __LINE__, fis, count)) {
    return -1;
  }
  for (int i = 0; i < gMtdPatchCount; ++i) {
    const PatchInfoEntry& entry = gMtdPatchTable[i];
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
    const char* device = SzUPDTGetDeviceByName(entry.part);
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
    // The name comes from the FIS entry, so the backup file and the rewritten record use the
    // directory's own spelling of it.
    std::string name = FisName(old);
    std::string command = "/bin/dd if=" + ShellArgument(BackupPath(name)) +
                          " of=" + ShellArgument(device) + " bs=131072";
    TLOG(LOG_ERR, kModule, "%s(%d): command=[%s]", __func__, __LINE__, command.c_str());
    if (UPDTExecute(command.c_str()) != 0) {
      return -1;
    }
    FisEntryUpdate update = MakeUpdate(name, old.flash_base, old.size, old.data_length);
    if (TARNMTDModifyFISEntry(gszDevMtdPartition, &update) != 0) {
      TLOG(LOG_ERR, kModule, "%s: TARNMTDModifyFISEntry() fail", __func__);
      return -1;
    }
  }
  return 0;
}

#include "bootimage/mtd/write.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "bootimage/common/update_place.h"
#include "bootimage/mtd/block_plan.h"
#include "bootimage/mtd/patch.h"
#include "bootimage/mtd/switch.h"
#include "libtarn/error/log.h"
#include "libtarn/file/unique_fd.h"
#include "libtarn/memory/malloc_ptr.h"
#include "run/failure_note.h"
#include "run/progress.h"
#include "run/result_codes.h"
#include "run/terminal_view.h"

namespace {

constexpr const char kModule[] = "mtd_write";
constexpr uint32_t kEraseCycle = 0x80000;
constexpr int kTries = 3;
constexpr size_t kWriteBuffer = 16384;
constexpr size_t kVerifyBuffer = 8192;
// Weights of the progress: every byte of a partition is erased once, and
// every byte of its image written and verified once.
constexpr int64_t kEraseWeight = 5;
constexpr double kWeightPerImageByte = 7.7;

int WalkImage(const char* function, const char* source, const char* target, int64_t expected,
              size_t buffer_size, bool verify, MtdProgress* progress, const BlockPlan* plan);

// Erases, in the cycles of 512 KiB (then single blocks) that a whole erase
// takes, only the blocks of plan that hold other bytes than their target.
// A cycle that needs no erase still counts as done.
void EraseWhereNeeded(MtdProgress* progress, const char* device, uint32_t size,
                      uint32_t erase_block, const BlockPlan& plan) {
  uint32_t offset = 0;
  while (offset < size) {
    const uint32_t length = size - offset >= kEraseCycle ? kEraseCycle : erase_block;
    for (uint32_t at = offset; at < offset + length;) {
      if (plan.At(at) != BlockNeed::kErase) {
        at += plan.block_size;
        continue;
      }
      uint32_t end = at + plan.block_size;
      while (end < offset + length && plan.At(end) == BlockNeed::kErase) {
        end += plan.block_size;
      }
      if (TARNMTDErasePartitionRange(device, at, end - at) != 0) {
        TLOG(LOG_ERR, kModule, "%s: TARNMTDErasePartitionRange() %d - %d fail", "UPDTDoPatch",
             static_cast<int>(at), static_cast<int>(end));
      }
      at = end;
    }
    progress->Advance(kEraseWeight * static_cast<int64_t>(length));
    offset += length;
  }
}

// For the terminal: which try it is, once there was more than one.
std::string TryNote(int attempt) {
  return attempt == 0 ? std::string()
                      : ", try " + std::to_string(attempt + 1) + " of " + std::to_string(kTries);
}

// One try of erasing, writing and verifying a partition. The device
// information decides whether further tries make sense. Blocks that hold
// their target already are neither erased nor programmed; the verify then
// also reads the erased bytes after the image.
enum class TryResult { kDone, kFailed, kGiveUp };

TryResult TryWrite(MtdProgress* progress, const PatchInfoEntry& entry, const char* device,
                   const std::string& image, uint32_t write_size, int attempt) {
  if (TARNMTDUnlock(device) != 0) {
    TLOG(LOG_ERR, kModule, "%s: unlock [%s] fail", "UPDTDoPatch", device);
    return TryResult::kFailed;
  }
  TLOG(LOG_ERR, kModule, "(%s) Try to Erase MTD Partition(%s), [%d/%d]...", "UPDTDoPatch", device,
       attempt, kTries);
  UPDTTerminalDoing("erasing %s (%s)%s", entry.part, device, TryNote(attempt).c_str());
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
  if (info.erasesize == 0 ? rest != 0 : rest % info.erasesize != 0) {
    TLOG(LOG_ERR, kModule, "%s: TARNMTDErasePartition() fail, Erase MTD rest of size fail !!",
         "UPDTDoPatch");
    return TryResult::kFailed;
  }
  // Without a reported erase block the partition is whole cycles (checked
  // above), which then serve as the blocks.
  const uint32_t block = info.erasesize != 0 ? info.erasesize : kEraseCycle;
  // A switched partition's write covers its image's blocks: the rest may
  // hold the image it replaces, which the bootloader loads until the switch.
  // The erase passes over the whole partition all the same (weighing in the
  // progress as designed), erasing only what the plan says.
  const BlockPlan plan = UPDTPlanBlocks(image.c_str(), device, std::min(size, write_size), block);
  EraseWhereNeeded(progress, device, size, info.erasesize, plan);
  progress->erase_credit += kEraseWeight * static_cast<int64_t>(entry.size);
  TLOG(LOG_ERR, kModule, "(%s) Try to Write MTD Partition(%s), [%d/%d]...", "UPDTDoPatch", device,
       attempt, kTries);
  UPDTTerminalDoing("writing %s to %s%s", entry.part, device, TryNote(attempt).c_str());
  if (WalkImage("UPDTCopyFile", image.c_str(), device, entry.datalen, kWriteBuffer, false, progress,
                &plan) != 0) {
    return TryResult::kFailed;
  }
  TLOG(LOG_ERR, kModule, "(%s) Try to Verify MTD Partition(%s), [%d/%d]...", "UPDTDoPatch", device,
       attempt, kTries);
  UPDTTerminalDoing("verifying %s on %s%s", entry.part, device, TryNote(attempt).c_str());
  if (WalkImage("UPDTVerifyFile", image.c_str(), device, entry.datalen, kVerifyBuffer, true,
                progress, &plan) != 0) {
    return TryResult::kFailed;
  }
  return TryResult::kDone;
}

// Opens a file of UPDTCopyFile or UPDTVerifyFile, logging a failure.
UniqueFd OpenChecked(const char* function, const char* path, int flags) {
  UniqueFd fd(open(path, flags | O_CLOEXEC));
  if (fd.get() <= 0) {
    int saved = errno;
    TLOG(LOG_ERR, kModule, "(%s) open [%s] error: (%d) %s.", function, path, saved,
         std::strerror(saved));
    return UniqueFd();
  }
  return fd;
}

MallocPtr<char> Allocate(const char* function, size_t size) {
  MallocPtr<char> memory(static_cast<char*>(std::malloc(size)));
  if (memory == nullptr) {
    int saved = errno;
    TLOG(LOG_ERR, kModule, "(%s) malloc [%zd] fail: (%d) %s.", function, static_cast<ssize_t>(size),
         saved, std::strerror(saved));
  }
  return memory;
}

void LogFileError(const char* function, const char* action, const char* path) {
  int saved = errno;
  TLOG(LOG_ERR, kModule, "(%s) %s file [%s] error: (%d) %s.", function, action, path, saved,
       std::strerror(saved));
}

// Reads target from offset (where the source ended; the descriptor is there)
// to its end, which must be erased. A byte that is not is reported as a
// difference from the source at its chunk. Moves no progress: that counts
// the source's bytes.
int VerifyErasedTail(const char* function, const char* source, const char* target, int fd,
                     int64_t offset, uint64_t size, char* buffer, size_t buffer_size) {
  while (static_cast<uint64_t>(offset) < size) {
    const size_t length =
        static_cast<size_t>(std::min<uint64_t>(buffer_size, size - static_cast<uint64_t>(offset)));
    if (read(fd, buffer, length) != static_cast<ssize_t>(length)) {
      LogFileError(function, "read", target);
      return -1;
    }
    if (std::any_of(buffer, buffer + length,
                    [](char byte) { return static_cast<unsigned char>(byte) != 0xFF; })) {
      TLOG(LOG_ERR, kModule, "(%s) compare file [%s] vs [%s] error at offset 0x%ld", function,
           source, target, static_cast<long>(offset));
      return -1;
    }
    offset += static_cast<int64_t>(length);
  }
  return 0;
}

// The walk of UPDTCopyFile (each chunk of source is written to target) and
// of UPDTVerifyFile (each chunk is compared with as many bytes of target).
// It runs to the end of source; a source shorter than expected is only logged.
// With a plan of the target's blocks, the copy programs only what the plan
// says and the verify goes on to the end of the target, whose bytes after the
// source must be erased.
int WalkImage(const char* function, const char* source, const char* target, int64_t expected,
              size_t buffer_size, bool verify, MtdProgress* progress, const BlockPlan* plan) {
  if (source == nullptr || target == nullptr || expected == 0 || buffer_size == 0) {
    return -1;
  }
  UniqueFd in = OpenChecked(function, source, O_RDONLY);
  if (!in.valid()) {
    return -1;
  }
  UniqueFd out = OpenChecked(function, target, verify ? O_RDONLY : O_WRONLY);
  if (!out.valid()) {
    return -1;
  }
  MallocPtr<char> wanted = Allocate(function, buffer_size);
  if (wanted == nullptr) {
    return -1;
  }
  MallocPtr<char> found;
  if (verify && (found = Allocate(function, buffer_size)) == nullptr) {
    return -1;
  }
  int64_t done = 0;
  for (;;) {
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
    const bool written =
        verify || (plan != nullptr ? UPDTProgramPlanned(out.get(), wanted.get(), length,
                                                        static_cast<uint64_t>(done), *plan)
                                   : write(out.get(), wanted.get(), length) == count);
    if (!written) {
      LogFileError(function, "write", target);
      return -1;
    }
    if (verify) {
      if (read(out.get(), found.get(), length) != count) {
        LogFileError(function, "read", target);
        return -1;
      }
      if (std::memcmp(wanted.get(), found.get(), length) != 0) {
        TLOG(LOG_ERR, kModule, "(%s) compare file [%s] vs [%s] error at offset 0x%ld", function,
             source, target, static_cast<long>(done));
        return -1;
      }
    }
    done += count;
    if (progress != nullptr) {
      progress->Advance(count);
    }
  }
  if (done != expected) {
    int saved = errno;
    TLOG(LOG_ERR, kModule, "(%s) read file [%s] only %ld bytes, %ld bytes needed: (%d) %s.",
         function, source, static_cast<long>(done), static_cast<long>(expected), saved,
         std::strerror(saved));
  }
  if (verify && plan != nullptr) {
    return VerifyErasedTail(function, source, target, out.get(), done, plan->size, found.get(),
                            buffer_size);
  }
  return 0;
}

// Erases, writes and verifies table entry i where the table puts it, with up
// to three tries, and points its FIS entry there. written_before counts the
// image bytes of the entries written before it, for the progress. 0 or -1.
int WriteEntry(const MtdPlan& plan, const UpdatePlace& place, const FisEntry* fis, int count, int i,
               MtdProgress* progress, int64_t* written_before) {
  const PatchInfoEntry& entry = plan.table[i];
  const char* device = SzUPDTGetDeviceByName(plan, entry.part);
  if (device == nullptr) {
    TLOG(LOG_ERR, kModule, "%s(%d): fail to get device path", "UPDTDoPatch", __LINE__);
    return -1;
  }
  // Planned from the FIS image, so every entry has its record there.
  const int idx = GetIdxByName(entry.part, fis, count);
  if (idx < 0) {
    TLOG(LOG_ERR, kModule, "%s(%d): get idx of partition %d [%s] fail", "UPDTDoPatch", __LINE__, i,
         entry.part);
    return -1;
  }
  constexpr int kFailed = ExitValue(UpdtResult::kFlashStageWriteFailed);
  if (TARNMTDSetPartitionWindow(device, fis[idx].flash_base, fis[idx].size, entry.start,
                                entry.size) != 0) {
    const int error = errno;
    TLOG(LOG_ERR, kModule, "%s: TARNMTDModifyPartitionSize() fail", "UPDTDoPatch");
    UPDTNoteFailure(kFailed, "the window of %s (%s) could not be moved to 0x%08X: %s", entry.part,
                    device, entry.start, std::strerror(error));
    return -1;
  }
  const std::string image = place.ImagePath(entry.file);
  const uint32_t write_size = MtdSwitchOf(plan.switches, i) != nullptr
                                  ? MtdSwitchWriteSize(entry, plan.erase_block)
                                  : entry.size;
  int finished = 0;
  TryResult result = TryResult::kFailed;
  for (; finished < kTries; ++finished) {
    progress->position = 2 * *written_before + progress->erase_credit;
    progress->Write();
    result = TryWrite(progress, entry, device, image, write_size, finished);
    if (result != TryResult::kFailed) {
      break;
    }
  }
  if (result != TryResult::kDone) {
    TLOG(LOG_ERR, kModule, "(%s) Try to Update [%s] %d counts failed ...", "UPDTDoPatch", device,
         finished);
    UPDTNoteFailure(kFailed, "writing %s to %s failed after %d of %d tries", entry.part, device,
                    result == TryResult::kGiveUp ? finished + 1 : finished, kTries);
    return -1;
  }
  FisEntryUpdate update =
      MakeFisEntryUpdate(entry.part, entry.start, entry.size, static_cast<uint32_t>(entry.datalen));
  if (TARNMTDModifyFISEntry(plan.fis_device, &update) != 0) {
    const int error = errno;
    TLOG(LOG_ERR, kModule, "%s: TARNMTDModifyFISEntry() fail", "UPDTDoPatch");
    UPDTNoteFailure(kFailed, "the FIS entry of %s on %s could not be rewritten: %s", entry.part,
                    plan.fis_device, std::strerror(error));
    return -1;
  }
  TLOG(LOG_ERR, kModule, "%s: Finish updating [%s]", "UPDTDoPatch", entry.part);
  *written_before += entry.datalen;
  return 0;
}

}  // namespace

void MtdProgress::Write() const {
  int value = 60;
  if (total_weight != 0) {
    value = 60 + static_cast<int>(static_cast<uint64_t>(position) * 40 / total_weight);
  }
  // Written only when the value changes: erase, write and verify advance the
  // position far more often than the percentage moves.
  (void)UPDTSetProgressOnChange(Phase::kFlash, value);
}

void MtdProgress::Advance(int64_t count) {
  position += count;
  Write();
}

FisEntryUpdate MakeFisEntryUpdate(const std::string& name, uint32_t base, uint32_t size,
                                  uint32_t data_length) {
  FisEntryUpdate update;
  std::memset(&update, 0, sizeof update);
  std::memcpy(update.name, name.data(), std::min(name.size(), sizeof update.name - 1));
  update.flash_base = base;
  update.size = size;
  update.data_length = data_length;
  return update;
}

int UPDTDoPatch(const MtdPlan& plan, const UpdatePlace& place, const FisEntry* fis, int count) {
  if (fis == nullptr || count < 1) {
    TLOG(LOG_ERR, kModule, "%s(%d): parameter error ", __func__, __LINE__);
    return -1;
  }
  const PatchInfoEntry* table = plan.table;
  if (plan.resize) {
    TLOG(LOG_ERR, kModule, "%s(%d): NEED RESIZE THE PARTITION", __func__, __LINE__);
    if (plan.resize_refused) {
      MtdLogNegativeBalance();
      TLOG(LOG_ERR, kModule, "%s(%d): fail to resize", __func__, __LINE__);
      return -1;
    }
  }
  int64_t to_write = 0;
  for (int i = 0; i < plan.count; ++i) {
    if (table[i].fneedupdate == 1) {
      to_write += table[i].datalen;
    }
  }
  MtdProgress progress;
  progress.total_weight =
      static_cast<uint64_t>(static_cast<double>(to_write) * kWeightPerImageByte);

  // In table order; the switched partitions all at the place of the first of
  // them, in the order planned (one may have to make room for another).
  int64_t written_before = 0;
  bool switched = false;
  for (int i = 0; i < plan.count; ++i) {
    if (MtdSwitchOf(plan.switches, i) != nullptr) {
      for (size_t step = 0; !switched && step < plan.switches.size(); ++step) {
        if (WriteEntry(plan, place, fis, count, plan.switches[step].entry, &progress,
                       &written_before) != 0) {
          return -1;
        }
      }
      switched = true;
      continue;
    }
    if (table[i].fneedupdate == 0) {
      TLOG(LOG_ERR, kModule, "%s: skip updating [%s]", __func__, table[i].part);
      continue;
    }
    if (WriteEntry(plan, place, fis, count, i, &progress, &written_before) != 0) {
      return -1;
    }
  }
  return 0;
}

int UPDTWriteBlocks(const char* source, const char* device, const BlockPlan& plan) {
  UniqueFd in = OpenChecked(__func__, source, O_RDONLY);
  UniqueFd out = in.valid() ? OpenChecked(__func__, device, O_RDWR) : UniqueFd();
  if (!out.valid() || plan.block_size == 0) {
    return -1;
  }
  for (size_t block = 0; block < plan.blocks.size();) {
    if (plan.blocks[block] != BlockNeed::kErase) {
      ++block;
      continue;
    }
    size_t end = block + 1;
    while (end < plan.blocks.size() && plan.blocks[end] == BlockNeed::kErase) {
      ++end;
    }
    if (TARNMTDErasePartitionRange(device, static_cast<uint32_t>(block * plan.block_size),
                                   static_cast<uint32_t>((end - block) * plan.block_size)) != 0) {
      return -1;
    }
    block = end;
  }
  std::vector<char> wanted(plan.block_size);
  std::vector<char> found(plan.block_size);
  for (size_t block = 0; block < plan.blocks.size(); ++block) {
    if (plan.blocks[block] == BlockNeed::kNothing) {
      continue;
    }
    const off_t at = static_cast<off_t>(block * plan.block_size);
    const ssize_t length = pread(in.get(), wanted.data(), wanted.size(), at);
    if (length < 0) {
      LogFileError(__func__, "read", source);
      return -1;
    }
    std::fill(wanted.begin() + length, wanted.end(), static_cast<char>(0xFF));
    if (!UPDTProgramPlanned(out.get(), wanted.data(), wanted.size(), static_cast<uint64_t>(at),
                            plan)) {
      LogFileError(__func__, "write", device);
      return -1;
    }
    if (pread(out.get(), found.data(), found.size(), at) != static_cast<ssize_t>(found.size()) ||
        found != wanted) {
      TLOG(LOG_ERR, kModule, "(%s) compare file [%s] vs [%s] error at offset 0x%ld", __func__,
           source, device, static_cast<long>(at));
      return -1;
    }
  }
  return 0;
}

int UPDTCopyFile(const char* source, const char* target, int64_t expected, size_t buffer_size,
                 MtdProgress* progress) {
  return WalkImage(__func__, source, target, expected, buffer_size, false, progress, nullptr);
}

int UPDTVerifyFile(const char* source, const char* target, int64_t expected, size_t buffer_size,
                   MtdProgress* progress) {
  return WalkImage(__func__, source, target, expected, buffer_size, true, progress, nullptr);
}

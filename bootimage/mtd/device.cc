/*
 * Gives the flash steps one call per MTD job. Each public call opens its device through
 * OpenChecked, which checks the arguments and opens the device read-only or read-write. For erase
 * and lock, OpenChecked also reads the device information, because the range used is the partition
 * size. The call then sends one ioctl, runs one read loop or makes one system call, and UniqueFd
 * closes the descriptor on every return. The window calls share SendWindowRequest, which reports
 * whether the kernel lacked the request, so each caller decides whether ENOTTY means failure. No
 * state is kept between calls.
 */
#include "bootimage/mtd/device.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "libtarn/error/log.h"
#include "libtarn/file/unique_fd.h"
#include "libtarn/proc/proc.h"

// These asserts tie the request numbers written out in the header to the _IOR/_IOW encoding of
// their argument structures, so a change in a structure's size breaks the build instead of sending
// a mismatched request.
static_assert(kMtdRequestGetInfo == _IOR('M', 1, MtdInfoUser));
static_assert(kMtdRequestErase == _IOW('M', 2, EraseInfoUser));
static_assert(kMtdRequestLock == _IOW('M', 5, EraseInfoUser));
static_assert(kMtdRequestUnlock == _IOW('M', 6, EraseInfoUser));
static_assert(kMtdRequestSetWindow == _IOW('M', 22, MtdPartitionWindow));
static_assert(kMtdRequestSetFisEntry == _IOW('M', 23, FisEntryUpdate));

namespace {

// Tag passed to every TLOG in this file.
constexpr const char kModule[] = "mtd_device";

// How an operation opens its device. Read-only operations do not name the
// path when the open fails; kWriteWithInfo also reads the device information.
enum class Access { kRead, kWrite, kWriteWithInfo };

// The opening every operation shares: the argument check (a device path, and
// whatever arguments_ok says of the others), then the device opened as access
// asks, with its information read into *info for kWriteWithInfo. Each failure
// is logged under function and line and leaves the descriptor invalid.
UniqueFd OpenChecked(const char* function, int line, const char* device, bool arguments_ok,
                     Access access, MtdInfoUser* info = nullptr) {
  if (device == nullptr || !arguments_ok) {
    TLOG(LOG_ERR, kModule, "%s(%d): parameter error", function, line);
    return UniqueFd();
  }
  // O_CLOEXEC keeps the descriptor from passing to programs started by exec while it is open.
  const bool read_only = access == Access::kRead;
  UniqueFd fd(open(device, (read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC));
  if (!fd.valid()) {
    // errno is saved before TLOG runs, since logging may change it.
    int saved = errno;
    if (read_only) {
      TLOG(LOG_ERR, kModule, "%s(%d): fail to open mtd device, errno = %d", function, line, saved);
    } else {
      TLOG(LOG_ERR, kModule, "%s(%d): fail to open mtd device %s, errno = %d", function, line,
           device, saved);
    }
    return fd;
  }
  if (access == Access::kWriteWithInfo) {
    // The buffer is zeroed first, so bytes the driver leaves unwritten read as zero rather than as
    // stack contents.
    std::memset(info, 0, sizeof *info);
    if (ioctl(fd.get(), kMtdRequestGetInfo, info) != 0) {
      int saved = errno;
      TLOG(LOG_ERR, kModule, "%s(%d): Could not get MTD device info for %s, errno = %d", function,
           line, device, saved);
      // Returning a new, empty UniqueFd lets fd close the opened device on scope exit, and the
      // caller sees only an invalid descriptor.
      return UniqueFd();
    }
  }
  return fd;
}

// Sends one erase request for the byte range as given; TARNMTDErasePartitionRange has already
// checked the range against the partition size before calling.
int EraseRange(int fd, const char* device, uint32_t start, uint32_t length) {
  EraseInfoUser erase{start, length};
  if (ioctl(fd, kMtdRequestErase, &erase) != 0) {
    int saved = errno;
    TLOG(LOG_ERR, kModule, "Could not erase MTD device: %s, errno = %d\n", device, saved);
    return -1;
  }
  return 0;
}

// The platform's window request. A kernel without it answers ENOTTY, which
// is not logged as a failure where the caller expects it (quiet_unknown).
// 0, or -1; *unknown tells whether the kernel did not know the request.
int SendWindowRequest(const char* function, int line, const char* device, uint32_t flash_base,
                      uint32_t size, bool quiet_unknown, bool* unknown) {
  *unknown = false;
  // The device pointer is the only argument OpenChecked has to check here, so arguments_ok is
  // true.
  UniqueFd fd = OpenChecked(function, line, device, true, Access::kWrite);
  if (!fd.valid()) {
    return -1;
  }
  MtdPartitionWindow window{flash_base, size};
  if (ioctl(fd.get(), kMtdRequestSetWindow, &window) != 0) {
    int saved = errno;
    *unknown = saved == ENOTTY;
    // The message is skipped only when the kernel lacked the request and the caller asked for
    // quiet; any other errno is always logged.
    if (!*unknown || !quiet_unknown) {
      TLOG(LOG_ERR, kModule, "Failed to set the mtd info of %s by ioctl, errno = %d\n", device,
           saved);
    }
    return -1;
  }
  return 0;
}

}  // namespace

// The information goes into a local first, so buffer stays untouched on any failure. On success
// all size bytes are cleared and the 32-byte structure is copied over the front: with size 40,
// bytes 32 to 39 end up zero.
int TARNMTDGetDeviceInfo(const char* device, void* buffer, size_t size) {
  UniqueFd fd = OpenChecked(__func__, __LINE__, device,
                            buffer != nullptr && size >= sizeof(MtdInfoUser), Access::kRead);
  if (!fd.valid()) {
    return -1;
  }
  MtdInfoUser info{};
  if (ioctl(fd.get(), kMtdRequestGetInfo, &info) != 0) {
    int saved = errno;
    TLOG(LOG_ERR, kModule, "%s(%d): fail to get mtd size, errno = %d", __func__, __LINE__, saved);
    return -1;
  }
  std::memset(buffer, 0, size);
  std::memcpy(buffer, &info, sizeof info);
  return 0;
}

int TARNMTDErasePartition(const char* device) {
  MtdInfoUser info;
  UniqueFd fd = OpenChecked(__func__, __LINE__, device, true, Access::kWriteWithInfo, &info);
  if (!fd.valid()) {
    return -1;
  }
  // The whole partition is erased as the range from 0 to the size that OpenChecked read.
  return EraseRange(fd.get(), device, 0, info.size);
}

int TARNMTDErasePartitionRange(const char* device, uint32_t start, uint32_t length) {
  MtdInfoUser info;
  UniqueFd fd = OpenChecked(__func__, __LINE__, device, length != 0, Access::kWriteWithInfo, &info);
  if (!fd.valid()) {
    return -1;
  }
  // The cast keeps the sum in 32 bits. With size 0x300000, start 0x10000 and length 0xFFFFFFFF,
  // the sum wraps to 0xFFFF and would pass the third test, so the length test rejects it. A start
  // equal to the size is rejected even when the length fits.
  if (start >= info.size || length > info.size ||
      static_cast<uint32_t>(start + length) > info.size) {
    TLOG(LOG_ERR, kModule, "%s(%d): parameter error", __func__, __LINE__);
    return -1;
  }
  return EraseRange(fd.get(), device, start, length);
}

int TARNMTDILock(const char* device, int lock) {
  MtdInfoUser info;
  UniqueFd fd = OpenChecked(__func__, __LINE__, device, true, Access::kWriteWithInfo, &info);
  if (!fd.valid()) {
    return -1;
  }
  EraseInfoUser range{0, info.size};
  // Only 1 locks; 0, 2, -1 or any other value unlocks. The range is always the whole partition.
  if (ioctl(fd.get(), lock == 1 ? kMtdRequestLock : kMtdRequestUnlock, &range) != 0) {
    int saved = errno;
    // EOPNOTSUPP returns success without logging.
    if (saved == EOPNOTSUPP) {
      return 0;
    }
    TLOG(LOG_ERR, kModule, "Could not lock/unlock MTD device: %s, errno = %d\n", device, saved);
    return -1;
  }
  return 0;
}

int TARNMTDUnlock(const char* device) { return TARNMTDILock(device, 0); }

int TARNMTDModifyPartitionSize(const char* device, uint32_t flash_base, uint32_t size) {
  bool unknown = false;
  // The request is not quiet, so on a kernel without it ENOTTY is logged and the result is -1.
  return SendWindowRequest(__func__, __LINE__, device, flash_base, size, false, &unknown);
}

int TARNMTDSetPartitionWindow(const char* device, uint32_t now_base, uint32_t now_size,
                              uint32_t flash_base, uint32_t size) {
  // Only a request that keeps the window exactly as it is may go unlogged on ENOTTY. For example,
  // 0x380000/0x400000 to the same values gives 0 on a stock kernel, while a move to 0x3A0000 logs
  // errno 25 and gives -1.
  const bool stays = now_base == flash_base && now_size == size;
  bool unknown = false;
  if (SendWindowRequest(__func__, __LINE__, device, flash_base, size, stays, &unknown) == 0) {
    return 0;
  }
  if (stays && unknown) {
    TLOG(LOG_ERR, kModule, "%s: the kernel has no window request; [%s] stays at 0x%08X 0x%08X",
         __func__, device, flash_base, size);
    return 0;
  }
  return -1;
}

int TARNMTDCanMoveWindows(const char* device, uint32_t flash_base, uint32_t size) {
  bool unknown = false;
  // Probes the kernel by asking it to keep the window where it is, quietly. A platform kernel
  // accepts this (1), ENOTTY gives 0, and any other error gives -1.
  if (SendWindowRequest(__func__, __LINE__, device, flash_base, size, true, &unknown) == 0) {
    return 1;
  }
  return unknown ? 0 : -1;
}

int TARNMTDModifyFISEntry(const char* device, const FisEntryUpdate* entry) {
  UniqueFd fd = OpenChecked(__func__, __LINE__, device, entry != nullptr, Access::kWrite);
  if (!fd.valid()) {
    return -1;
  }
  // The request goes to the driver as a local copy, so the ioctl gets a writable argument and the
  // caller's entry is not written.
  FisEntryUpdate request = *entry;
  if (ioctl(fd.get(), kMtdRequestSetFisEntry, &request) != 0) {
    int saved = errno;
    TLOG(LOG_ERR, kModule, "%s: Failed to set the mtd info of %s by ioctl, errno = %d\n", __func__,
         device, saved);
    return -1;
  }
  return 0;
}

int TARNMTDGetPartitionInfo(const char* device, FisEntry* entries, size_t capacity, size_t* used) {
  // capacity counts bytes, not records. A null entries needs capacity 0, and a non-null one needs
  // at least 1.
  const bool buffer_ok = entries != nullptr ? capacity >= 1 : capacity == 0;
  UniqueFd fd =
      OpenChecked(__func__, __LINE__, device, used != nullptr && buffer_ok, Access::kRead);
  if (!fd.valid()) {
    return -1;
  }
  size_t bytes = 0;
  int count = 0;
  for (;;) {
    FisEntry record;
    std::memset(&record, 0, sizeof record);
    // Cleared so that a short read which sets no errno, such as one at the end of the device, logs
    // 0 rather than a stale value.
    errno = 0;
    if (proc_read(fd.get(), &record, sizeof record) != static_cast<ssize_t>(sizeof record)) {
      int saved = errno;
      TLOG(LOG_ERR, kModule, "%s(%d): failed to read from %s(errno = %d)", __func__, __LINE__,
           device, saved);
      return -1;
    }
    // *used is written only here, so every failing path leaves it as the caller set it. The loop
    // ends only at an erased record or a failed read.
    if (static_cast<unsigned char>(record.name[0]) == 0xFF) {
      *used = bytes;
      return count;
    }
    bytes += sizeof record;
    ++count;
    if (entries != nullptr) {
      // The check uses bytes after this record is counted. With capacity 512, the third record
      // makes bytes 768, so the call fails and the first two copied records stay in entries.
      if (capacity < bytes) {
        TLOG(LOG_ERR, kModule, "%s(%d): not enough memory", __func__, __LINE__);
        return -1;
      }
      entries[count - 1] = record;
    }
  }
}

int TARNMTDDriverBuffer(int reserve) {
  // Nothing is logged, and errno is left as the system call set it.
  return syscall(kMtdDriverBufferSyscall, reserve) == 0 ? 0 : -1;
}

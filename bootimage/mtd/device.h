// The thin layer between the flash steps and the MTD character devices.
//
// Every operation opens the device itself, does one job, closes it again and
// returns 0 (or a count) on success, -1 on failure after logging why.
#pragma once

#include <cstddef>
#include <cstdint>

// Device information as the MTD driver reports it (little-endian, 32 bytes).
struct MtdInfoUser {
  uint8_t type;
  uint32_t flags;
  uint32_t size;       // bytes of the partition
  uint32_t erasesize;  // bytes of one erase block
  uint32_t writesize;
  uint32_t oobsize;
  uint64_t padding;
};

// A byte range of a partition for erase, lock and unlock.
struct EraseInfoUser {
  uint32_t start;
  uint32_t length;
};

// Argument of the partition move/resize request.
struct MtdPartitionWindow {
  uint32_t flash_base;
  uint32_t size;
};

// One 256-byte record of the RedBoot FIS directory. A record whose first byte
// is 0xFF (erased flash) ends the directory.
struct FisEntry {
  char name[16];  // NUL-terminated unless all 16 bytes are used
  uint32_t flash_base;
  uint32_t mem_base;
  uint32_t size;
  uint32_t entry_point;
  uint32_t data_length;
  uint8_t reserved[212];
  uint32_t desc_cksum;
  uint32_t file_cksum;
};

// Argument of the FIS-entry request: the entry with this name gets the values.
struct FisEntryUpdate {
  char name[16];  // at most 15 characters, the rest zero
  uint32_t flash_base;
  uint32_t size;
  uint32_t data_length;
};

static_assert(sizeof(MtdInfoUser) == 32);
static_assert(offsetof(MtdInfoUser, size) == 8 && offsetof(MtdInfoUser, erasesize) == 12);
static_assert(offsetof(MtdInfoUser, padding) == 24);
static_assert(sizeof(EraseInfoUser) == 8);
static_assert(sizeof(MtdPartitionWindow) == 8);
static_assert(sizeof(FisEntry) == 256);
static_assert(offsetof(FisEntry, flash_base) == 16 && offsetof(FisEntry, mem_base) == 20);
static_assert(offsetof(FisEntry, size) == 24 && offsetof(FisEntry, entry_point) == 28);
static_assert(offsetof(FisEntry, data_length) == 32 && offsetof(FisEntry, reserved) == 36);
static_assert(offsetof(FisEntry, desc_cksum) == 248 && offsetof(FisEntry, file_cksum) == 252);
static_assert(sizeof(FisEntryUpdate) == 28);
static_assert(offsetof(FisEntryUpdate, flash_base) == 16 && offsetof(FisEntryUpdate, size) == 20);
static_assert(offsetof(FisEntryUpdate, data_length) == 24);

// Request numbers: direction, argument size, type 'M' and number.
constexpr unsigned long kMtdRequestGetInfo = 0x80204D01;  // read, MtdInfoUser
constexpr unsigned long kMtdRequestErase = 0x40084D02;    // write, EraseInfoUser
constexpr unsigned long kMtdRequestLock = 0x40084D05;     // write, EraseInfoUser
constexpr unsigned long kMtdRequestUnlock = 0x40084D06;   // write, EraseInfoUser
// The platform kernel's own requests.
constexpr unsigned long kMtdRequestSetWindow = 0x40084D16;    // write, MtdPartitionWindow
constexpr unsigned long kMtdRequestSetFisEntry = 0x401C4D17;  // write, FisEntryUpdate

// The platform system call that reserves (1) or releases (0) the MTD
// driver's buffer.
constexpr long kMtdDriverBufferSyscall = 405;

// Zeroes size bytes of buffer and reads the device information into it.
// size must be at least sizeof(MtdInfoUser). 0, or -1 (buffer untouched).
[[nodiscard]] int TARNMTDGetDeviceInfo(const char* device, void* buffer, size_t size);

// Erases the whole partition. 0, or -1.
[[nodiscard]] int TARNMTDErasePartition(const char* device);

// Erases length bytes from start; the range must lie inside the partition.
// 0, or -1 (also for a range that does not).
[[nodiscard]] int TARNMTDErasePartitionRange(const char* device, uint32_t start, uint32_t length);

// Locks the whole partition when lock is 1, unlocks it for any other value.
// 0, or -1. A driver without locking (a stock one answers EOPNOTSUPP) has no
// lock to undo or set: that is success.
[[nodiscard]] int TARNMTDILock(const char* device, int lock);
// TARNMTDILock with lock 0: 0, or -1.
[[nodiscard]] int TARNMTDUnlock(const char* device);

// Moves and resizes the partition's window on the flash. Afterwards the device
// reports and addresses the new range. 0, or -1 (also on a kernel without the
// request).
[[nodiscard]] int TARNMTDModifyPartitionSize(const char* device, uint32_t flash_base,
                                             uint32_t size);

// What the kernel supports of the window request. The platform kernel moves
// windows; a stock MTD driver answers the request with ENOTTY and keeps every
// partition where it was made.
//
// TARNMTDModifyPartitionSize for a partition whose window is at now_base and
// now_size: where the kernel lacks the request, a window that stays needs
// none and succeeds. 0, or -1.
[[nodiscard]] int TARNMTDSetPartitionWindow(const char* device, uint32_t now_base,
                                            uint32_t now_size, uint32_t flash_base, uint32_t size);
// Whether the kernel can move windows: asks it to keep device's window at
// flash_base and size, where it is. 1 yes, 0 no (the request is unknown),
// -1 when the request failed otherwise.
[[nodiscard]] int TARNMTDCanMoveWindows(const char* device, uint32_t flash_base, uint32_t size);

// Rewrites the FIS directory entry named in entry; device is the partition
// that holds the FIS directory. 0, or -1.
[[nodiscard]] int TARNMTDModifyFISEntry(const char* device, const FisEntryUpdate* entry);

// Reads the FIS directory on device up to its first erased record. With
// entries null (and capacity 0) it only counts; otherwise the records are
// copied into entries, which holds capacity bytes. Stores the bytes the
// records take in *used and returns their number; -1 (with *used untouched)
// when an argument is bad, the device cannot be read to an erased record, or
// the records do not fit.
[[nodiscard]] int TARNMTDGetPartitionInfo(const char* device, FisEntry* entries, size_t capacity,
                                          size_t* used);

// Reserves (reserve 1) or releases (0) the MTD driver's buffer. 0, or -1 with
// errno; a kernel without the call fails with ENOSYS. Nothing is logged.
[[nodiscard]] int TARNMTDDriverBuffer(int reserve);

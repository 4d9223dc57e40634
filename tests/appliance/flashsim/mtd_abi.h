// The MTD user interface of the simulated platform kernel: argument layouts and
// request numbers, little-endian as on the appliance.
#pragma once

#include <cstddef>
#include <cstdint>

namespace flashsim {

// Request numbers carry direction, argument size, type and number, so the
// kernel knows how many bytes to copy in and out for a FUSE server.
constexpr uint32_t kRequestWrite = 1;
constexpr uint32_t kRequestRead = 2;

constexpr uint32_t EncodeRequest(uint32_t direction, uint32_t type, uint32_t number,
                                 uint32_t size) {
  return (direction << 30) | (size << 16) | (type << 8) | number;
}

constexpr uint32_t RequestSize(uint32_t request) { return (request >> 16) & 0x3FFF; }

struct MtdInfoUser {
  uint8_t type;
  uint32_t flags;
  uint32_t size;       // bytes of the partition window
  uint32_t erasesize;  // bytes of one erase block
  uint32_t writesize;
  uint32_t oobsize;
  uint64_t padding;
};
static_assert(sizeof(MtdInfoUser) == 32);
static_assert(offsetof(MtdInfoUser, flags) == 4 && offsetof(MtdInfoUser, padding) == 24);

// MEMERASE, MEMLOCK and MEMUNLOCK: a byte range from the start of the partition.
struct EraseInfoUser {
  uint32_t start;
  uint32_t length;
};
static_assert(sizeof(EraseInfoUser) == 8);

// Platform request that moves or resizes the partition window of the device it
// is sent to: flash address of the new start, then the new size in bytes.
struct PartitionWindow {
  uint32_t flash_base;
  uint32_t size;
};
static_assert(sizeof(PartitionWindow) == 8);

// Platform request that rewrites the FIS directory record of that name.
struct FisEntryUpdate {
  char name[16];  // at most 15 characters, the rest zero
  uint32_t flash_base;
  uint32_t size;
  uint32_t data_length;
};
static_assert(sizeof(FisEntryUpdate) == 28);

constexpr uint32_t kMemGetInfo = EncodeRequest(kRequestRead, 'M', 1, sizeof(MtdInfoUser));
constexpr uint32_t kMemErase = EncodeRequest(kRequestWrite, 'M', 2, sizeof(EraseInfoUser));
constexpr uint32_t kMemLock = EncodeRequest(kRequestWrite, 'M', 5, sizeof(EraseInfoUser));
constexpr uint32_t kMemUnlock = EncodeRequest(kRequestWrite, 'M', 6, sizeof(EraseInfoUser));
constexpr uint32_t kMemGetRegionCount = EncodeRequest(kRequestRead, 'M', 7, sizeof(int32_t));
constexpr uint32_t kSetPartitionWindow =
    EncodeRequest(kRequestWrite, 'M', 22, sizeof(PartitionWindow));
constexpr uint32_t kUpdateFisEntry = EncodeRequest(kRequestWrite, 'M', 23, sizeof(FisEntryUpdate));
static_assert(kMemGetInfo == 0x80204D01 && kMemErase == 0x40084D02);
static_assert(kMemLock == 0x40084D05 && kMemUnlock == 0x40084D06);
static_assert(kSetPartitionWindow == 0x40084D16 && kUpdateFisEntry == 0x401C4D17);

// What a NOR flash reports: bits can be cleared one by one, set only by erasing.
constexpr uint8_t kMtdNorFlash = 3;
constexpr uint32_t kMtdCapNorFlash = 0x400 | 0x800;  // writeable, bit-writeable

}  // namespace flashsim

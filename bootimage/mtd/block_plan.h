// Which erase blocks of a partition already hold what writing an image puts
// there (the image's bytes, then erased bytes up to the partition's end), so
// that the write erases and programs only the others.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

enum class BlockNeed : uint8_t {
  kNothing,  // holds its target already
  kProgram,  // erased: the image's bytes can be programmed as they are
  kErase,    // holds other bytes, or could not be read: erase, then program
};

struct BlockPlan {
  uint32_t block_size = 0;
  uint64_t size = 0;              // bytes of the partition
  std::vector<BlockNeed> blocks;  // one per erase block of the partition

  // The need of the block holding offset; past the partition's end a write
  // goes to the device as it is (and fails there).
  [[nodiscard]] BlockNeed At(uint64_t offset) const {
    const uint64_t block = offset / block_size;
    return block < blocks.size() ? blocks[block] : BlockNeed::kProgram;
  }
};

// Reads each erase block of device (size bytes, a whole number of blocks of
// block_size) and the same range of image, and tells what each block needs.
[[nodiscard]] BlockPlan UPDTPlanBlocks(const char* image, const char* device, uint32_t size,
                                       uint32_t block_size);

// Reads up to length bytes at offset into buffer: the count read (short only
// at the end), or -1 with errno set.
using BlockReader = std::function<ssize_t(unsigned char* buffer, size_t length, uint64_t offset)>;

// Whether every erase block of device (size bytes) holds its target
// already, so that UPDTPlanBlocks would find nothing to do: read block by
// block up to the first that differs. False also when a read fails.
[[nodiscard]] bool UPDTBlocksHoldImage(const char* image, const char* device, uint32_t size,
                                       uint32_t block_size);
// UPDTBlocksHoldImage on readers of the image and of the partition's bytes.
[[nodiscard]] bool UPDTBlocksHoldImageFrom(const BlockReader& image, const BlockReader& device,
                                           uint32_t size, uint32_t block_size);

// UPDTPlanBlocks on readers of the image and of the partition's bytes (a
// package tool reads a flash image file or a partition at its new place);
// the names are for the log.
[[nodiscard]] BlockPlan UPDTPlanBlocksFrom(const BlockReader& image, const BlockReader& device,
                                           uint32_t size, uint32_t block_size,
                                           const char* image_name, const char* device_name);

// Programs bytes (read from the image at offset) where plan says the blocks
// need it, leaving out blocks that hold their target and the erased bytes at
// either end of each piece. Returns false when a write failed, errno set.
[[nodiscard]] bool UPDTProgramPlanned(int device_fd, const char* bytes, size_t length,
                                      uint64_t offset, const BlockPlan& plan);

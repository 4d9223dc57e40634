/*
 * Decides, erase block by erase block, whether writing an image needs nothing, only programming,
 * or an erase first. It compares the partition's bytes with the image padded with 0xFF to the
 * partition's end. The path-taking forms open both files, wrap each descriptor in a BlockReader
 * over ReadFileAt, and hand them to the ...From forms, which accept any reader. UPDTProgramPlanned
 * then writes only what such a plan asks for.
 */
#include "bootimage/mtd/block_plan.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "libtarn/error/log.h"
#include "libtarn/file/read_at.h"
#include "libtarn/file/unique_fd.h"

namespace {

constexpr const char kModule[] = "block_plan";
constexpr unsigned char kErased = 0xFF;

bool AllErased(const unsigned char* bytes, size_t length) {
  return std::all_of(bytes, bytes + length, [](unsigned char byte) { return byte == kErased; });
}

}  // namespace

// When either file cannot be opened, every block is marked kErase. A zero block size gives an
// empty plan. A size that is not a whole number of blocks loses its partial tail block, which At
// then reports as kProgram.
BlockPlan UPDTPlanBlocks(const char* image, const char* device, uint32_t size,
                         uint32_t block_size) {
  UniqueFd source(open(image, O_RDONLY | O_CLOEXEC));
  UniqueFd target(open(device, O_RDONLY | O_CLOEXEC));
  if (!source.valid() || !target.valid()) {
    TLOG(LOG_ERR, kModule, "%s: cannot read [%s] and [%s] before erasing, errno = %d", __func__,
         image, device, errno);
    BlockPlan plan;
    plan.block_size = block_size;
    plan.size = size;
    plan.blocks.assign(block_size == 0 ? 0 : size / block_size, BlockNeed::kErase);
    return plan;
  }
  auto reader = [](int fd) {
    return [fd](unsigned char* buffer, size_t length, uint64_t offset) {
      return ReadFileAt(fd, buffer, length, offset);
    };
  };
  return UPDTPlanBlocksFrom(reader(source.get()), reader(target.get()), size, block_size, image,
                            device);
}

bool UPDTBlocksHoldImage(const char* image, const char* device, uint32_t size,
                         uint32_t block_size) {
  UniqueFd source(open(image, O_RDONLY | O_CLOEXEC));
  UniqueFd target(open(device, O_RDONLY | O_CLOEXEC));
  if (!source.valid() || !target.valid()) {
    return false;
  }
  auto reader = [](int fd) {
    return [fd](unsigned char* buffer, size_t length, uint64_t offset) {
      return ReadFileAt(fd, buffer, length, offset);
    };
  };
  return UPDTBlocksHoldImageFrom(reader(source.get()), reader(target.get()), size, block_size);
}

bool UPDTBlocksHoldImageFrom(const BlockReader& image, const BlockReader& device, uint32_t size,
                             uint32_t block_size) {
  // Zero or partial blocks are refused: 0x300000 over 0x10000 is 48 whole blocks, but 0x300100
  // gives false.
  if (block_size == 0 || size % block_size != 0) {
    return false;
  }
  std::vector<unsigned char> wanted(block_size);
  std::vector<unsigned char> found(block_size);
  for (uint64_t offset = 0; offset < size; offset += block_size) {
    const ssize_t image_bytes = image(wanted.data(), block_size, offset);
    if (image_bytes < 0 ||
        device(found.data(), block_size, offset) != static_cast<ssize_t>(block_size)) {
      return false;
    }
    // Past the image's end image_bytes is short or 0, and the rest of wanted becomes 0xFF.
    std::fill(wanted.begin() + image_bytes, wanted.end(), kErased);
    if (wanted != found) {
      return false;
    }
  }
  // An image longer than the partition is not in it.
  unsigned char beyond = 0;
  // A one-byte read at size must return 0, meaning the image ends within the partition; a byte
  // read or an error gives false.
  return image(&beyond, 1, size) == 0;
}

BlockPlan UPDTPlanBlocksFrom(const BlockReader& image, const BlockReader& device, uint32_t size,
                             uint32_t block_size, const char* image_name, const char* device_name) {
  BlockPlan plan;
  plan.block_size = block_size;
  plan.size = size;
  // Every block starts as kErase, so a block whose read fails keeps that need after the log line.
  plan.blocks.assign(block_size == 0 ? 0 : size / block_size, BlockNeed::kErase);
  std::vector<unsigned char> wanted(block_size);
  std::vector<unsigned char> found(block_size);
  for (size_t block = 0; block < plan.blocks.size(); ++block) {
    const uint64_t offset = uint64_t{block} * block_size;
    const ssize_t image_bytes = image(wanted.data(), block_size, offset);
    const ssize_t device_bytes = device(found.data(), block_size, offset);
    if (image_bytes < 0 || device_bytes != static_cast<ssize_t>(block_size)) {
      TLOG(LOG_ERR, kModule, "%s: cannot read [%s] and [%s] at offset %llu, errno = %d",
           "UPDTPlanBlocks", image_name, device_name, static_cast<unsigned long long>(offset),
           errno);
      continue;
    }
    std::fill(wanted.begin() + image_bytes, wanted.end(), kErased);
    // With 16-byte blocks and image a×16 b×16 c: a partition block of a×16 gives kNothing, and an
    // all-0xFF block where the b's go gives kProgram. c followed by fifteen 0xFF gives kNothing,
    // and any other bytes give kErase.
    if (wanted == found) {
      plan.blocks[block] = BlockNeed::kNothing;
    } else if (AllErased(found.data(), found.size())) {
      plan.blocks[block] = BlockNeed::kProgram;
    }
  }
  return plan;
}

bool UPDTProgramPlanned(int device_fd, const char* bytes, size_t length, uint64_t offset,
                        const BlockPlan& plan) {
  auto erased = [](char byte) { return static_cast<unsigned char>(byte) == kErased; };
  for (size_t done = 0; done < length;) {
    const uint64_t at = offset + done;
    // Inside the partition, pieces stop at block borders so each piece has one need. At 0x1C000
    // with 0x10000 blocks, 0x4000 bytes go before the border at 0x20000. Past the end, the rest is
    // one piece.
    const size_t piece =
        at < plan.size ? std::min<size_t>(length - done, plan.block_size - at % plan.block_size)
                       : length - done;
    const char* first = bytes + done;
    const char* last = first + piece;
    done += piece;
    if (plan.At(at) == BlockNeed::kNothing) {
      continue;
    }
    // Leading and trailing 0xFF bytes are not written, so the block must already read 0xFF there.
    if (at < plan.size) {
      while (first < last && erased(*first)) {
        ++first;
      }
      while (last > first && erased(last[-1])) {
        --last;
      }
    }
    const auto count = static_cast<ssize_t>(last - first);
    // Writes at the trimmed start's own device offset. An all-0xFF piece writes nothing, and a
    // short write fails the call.
    if (count > 0 &&
        pwrite(device_fd, first, static_cast<size_t>(count),
               static_cast<off_t>(offset + static_cast<uint64_t>(first - bytes))) != count) {
      return false;
    }
  }
  return true;
}

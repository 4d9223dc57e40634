/*
 * Decides whether a package's images fit a flash, answering kExitYes, kExitNo or kExitBadInput
 * with why set on the latter two. Without a layout file it counts erase blocks by size alone. With
 * one, it reads the layout's FIS directory through FlashReader and runs MtdPlanLayout over a copy
 * of the patch table, turning the planner's refusal into text. ParseByteSize reads the byte counts
 * given as text.
 */
#include "updpkg/flash_fit.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "bootimage/mtd/plan.h"
#include "updpkg/flash_read.h"
#include "updpkg/output.h"

namespace {

// Rounds up to whole blocks: 0x21000 bytes in 0x10000-byte blocks need 3; 0 bytes need 0.
[[nodiscard]] uint64_t BlocksFor(uint64_t bytes, uint32_t erase_block) {
  return (bytes + erase_block - 1) / erase_block;
}

[[nodiscard]] const PackageImage* Find(const std::vector<PackageImage>& images, const char* file) {
  auto found = std::find_if(images.begin(), images.end(),
                            [file](const PackageImage& image) { return image.file == file; });
  return found != images.end() ? &*found : nullptr;
}

// By size alone: every image of the package in whole erase blocks, and the
// FIS directory's block.
[[nodiscard]] int FitBySize(const FlashFit& flash, const std::vector<PackageImage>& images,
                            std::string* why) {
  // Integer division drops a partial last block: 0x1F8000 bytes of 0x10000-byte blocks give 31.
  const uint64_t flash_blocks = flash.size / flash.erase_block;
  // Starts at 1 for the FIS directory's own block.
  uint64_t needed = 1;
  std::string parts;
  for (const PackageImage& image : images) {
    const uint64_t blocks = BlocksFor(image.size, flash.erase_block);
    needed += blocks;
    parts += image.file + " " + std::to_string(blocks) + ", ";
  }
  if (needed <= flash_blocks) {
    return kExitYes;
  }
  *why = "the images need " + std::to_string(needed) + " erase blocks of " +
         Hex(flash.erase_block) + " bytes (" + parts + "the FIS directory 1), the flash of " +
         Hex(flash.size) + " bytes has " + std::to_string(flash_blocks);
  return kExitNo;
}

[[nodiscard]] int FitByLayout(const FlashFit& flash, const std::vector<PackageImage>& images,
                              std::string* why) {
  FlashSource source;
  source.image = flash.layout;
  source.erase_block = flash.erase_block;
  FlashReader reader;
  if (!reader.Open(source, why)) {
    *why = "--flash " + flash.layout + ": " + *why;
    return kExitBadInput;
  }
  // The planner writes into its table (the balance read below), so it gets a copy and
  // kMtdPatchTable keeps its declared values.
  PatchInfoEntry table[kMtdTableCapacity] = {};
  std::copy(std::begin(kMtdPatchTable), std::end(kMtdPatchTable), table);
  MtdImages answers;
  // Answers false for a file the package does not carry, leaving size unset.
  answers.size = [&images](const char* file, int64_t* size) {
    const PackageImage* image = Find(images, file);
    if (image != nullptr) {
      *size = static_cast<int64_t>(image->size);
    }
    return image != nullptr;
  };
  // Whether the bootloader changed is not asked of the layout: a package's
  // bootloader counts as written.
  answers.bootloader_changed = [](const char*, int64_t) { return true; };
  MtdPlanOutcome outcome;
  const std::vector<FisEntry>& fis = reader.fis();
  if (MtdPlanLayout(table, kMtdPatchCount, fis.data(), static_cast<int>(fis.size()),
                    reader.erase_block(), answers, &outcome) == 0) {
    return kExitYes;
  }
  const std::string blocks = " erase blocks of " + Hex(reader.erase_block()) + " bytes";
  switch (outcome.refusal) {
    case MtdPlanOutcome::kFlashSizeLimit:
      *why = "the images need " + std::to_string(outcome.blocks_needed) + blocks +
             ", the flash of " + flash.layout + " has " + std::to_string(outcome.flash_blocks);
      return kExitNo;
    case MtdPlanOutcome::kNegativeBalance: {
      int64_t missing = 0;
      for (int i = 0; i < kMtdPatchCount; ++i) {
        // Takes the negated balance of the partition the planner refused: a balance of -2 reads as
        // "needs 2 more erase blocks". With no match it stays 0.
        if (outcome.part == table[i].part) {
          missing = -static_cast<int64_t>(table[i].balance);
        }
      }
      *why = outcome.part + " needs " + std::to_string(missing) + " more" + blocks +
             " than its partition in " + flash.layout +
             " has, and no other partition has that many to give";
      return kExitNo;
    }
    case MtdPlanOutcome::kPartitionMissing:
      *why = "--flash " + flash.layout + ": its FIS directory has no partition " + outcome.part;
      return kExitBadInput;
    // Any other refusal is taken as a layout whose flash size its directory does not give.
    default:
      *why = "--flash " + flash.layout + ": the flash's size cannot be told from its FIS directory";
      return kExitBadInput;
  }
}

}  // namespace

int ImagesFitFlash(const FlashFit& flash, const std::vector<PackageImage>& images,
                   std::string* why) {
  // An empty layout selects the size-only check.
  return flash.layout.empty() ? FitBySize(flash, images, why) : FitByLayout(flash, images, why);
}

bool ParseByteSize(const std::string& text, uint64_t* bytes) {
  char* end = nullptr;
  errno = 0;
  // Base 0 accepts "0x200000" as hex, a leading 0 as octal, and other digits as decimal.
  const unsigned long long number = std::strtoull(text.c_str(), &end, 0);
  // strtoull would negate a leading minus, so it is refused outright; no digits at all, including
  // empty text, fail through end.
  if (errno != 0 || end == text.c_str() || text[0] == '-') {
    return false;
  }
  const std::string unit = end;
  uint64_t factor = 1;
  // The unit must follow the digits directly: "4M" gives 4194304, while "4 M" leaves " M" and is
  // refused.
  if (unit == "K" || unit == "KiB") {
    factor = 1024;
  } else if (unit == "M" || unit == "MiB") {
    factor = 1024 * 1024;
  } else if (!unit.empty()) {
    return false;
  }
  // Zero is refused, and so is any number whose product with factor would pass UINT64_MAX.
  if (number == 0 || number > UINT64_MAX / factor) {
    return false;
  }
  *bytes = number * factor;
  return true;
}

#include "updpkg/flash_plan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "bootimage/common/update_place.h"
#include "bootimage/mtd/block_plan.h"
#include "bootimage/mtd/init.h"
#include "bootimage/mtd/patch.h"
#include "bootimage/mtd/plan.h"
#include "bootimage/mtd/switch.h"
#include "bootimage/mtd/write.h"
#include "libtarn/file/unique_fd.h"
#include "run/update_dir.h"
#include "updpkg/flash_read.h"
#include "updpkg/output.h"

namespace {

constexpr unsigned char kErased = 0xFF;

// Whether the bootloader image, padded with 0xFF to the size of the
// installed bootloader partition, differs from that partition: the answer
// the flash stage's comparison of checksums gives, read block by block.
[[nodiscard]] bool BootImageDiffers(const std::string& image, const FlashReader& flash,
                                    const FisEntry& boot) {
  UniqueFd fd(open(image.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    return true;
  }
  const size_t block = flash.erase_block() != 0 ? flash.erase_block() : 0x10000;
  std::vector<unsigned char> wanted(block);
  std::vector<unsigned char> found(block);
  for (uint64_t offset = 0; offset < boot.size; offset += block) {
    const size_t length = static_cast<size_t>(std::min<uint64_t>(block, boot.size - offset));
    const ssize_t image_bytes = ReadFileAt(fd.get(), wanted.data(), length, offset);
    if (image_bytes < 0 || flash.Read(found.data(), length, boot.flash_base + offset) !=
                               static_cast<ssize_t>(length)) {
      return true;
    }
    std::fill(wanted.begin() + image_bytes, wanted.begin() + static_cast<ptrdiff_t>(length),
              kErased);
    if (std::memcmp(wanted.data(), found.data(), length) != 0) {
      return true;
    }
  }
  // An image longer than the partition differs from it.
  unsigned char beyond = 0;
  return ReadFileAt(fd.get(), &beyond, 1, boot.size) != 0;
}

[[nodiscard]] std::string RefusalText(MtdPlanOutcome::Refusal refusal) {
  switch (refusal) {
    case MtdPlanOutcome::kPartitionMissing:
      return "partition not in the FIS directory";
    case MtdPlanOutcome::kFlashSizeUnknown:
      return "flash size unknown";
    case MtdPlanOutcome::kNoEraseBlock:
      return "erase block size 0";
    case MtdPlanOutcome::kFlashSizeLimit:
      return "flash size limit";
    case MtdPlanOutcome::kNegativeBalance:
      return "negative balance";
    case MtdPlanOutcome::kNone:
      break;
  }
  return "refused";
}

[[nodiscard]] std::string RefusalDetail(const MtdPlanOutcome& outcome) {
  switch (outcome.refusal) {
    case MtdPlanOutcome::kPartitionMissing:
      return "the FIS directory has no partition [" + outcome.part + "]";
    case MtdPlanOutcome::kFlashSizeUnknown:
      return "the FIS directory has no \"FIS Directory\" entry above \"RedBoot\"";
    case MtdPlanOutcome::kNoEraseBlock:
      return "the flash reports an erase block of 0 bytes";
    case MtdPlanOutcome::kFlashSizeLimit:
      return "the binary size exceeds flash size limit: the images need " +
             std::to_string(outcome.blocks_needed) + " erase blocks, the flash has " +
             std::to_string(outcome.flash_blocks);
    case MtdPlanOutcome::kNegativeBalance:
      return "negative balance: " + outcome.part + " needs " + std::to_string(outcome.part_needs) +
             " erase blocks and can have " + std::to_string(outcome.part_has) + ", " +
             std::to_string(outcome.part_needs - outcome.part_has) +
             " short: no other partition has one to give";
    case MtdPlanOutcome::kNone:
      break;
  }
  return "the updater refuses this flash (its system log says why)";
}

// Readers of the image open at image_fd and of the flash from start.
[[nodiscard]] BlockReader ImageReader(int image_fd) {
  return [image_fd](unsigned char* buffer, size_t length, uint64_t offset) {
    return ReadFileAt(image_fd, buffer, length, offset);
  };
}
[[nodiscard]] BlockReader FlashReaderAt(const FlashReader& flash, uint64_t start) {
  return [&flash, start](unsigned char* buffer, size_t length, uint64_t offset) {
    return flash.Read(buffer, length, start + offset);
  };
}

// The updater's answer whether a partition holds its new image already: the
// image, then erased bytes, fill the whole partition where the FIS
// directory puts it now.
[[nodiscard]] bool ImageInPlace(const std::string& image, const FisEntry& now,
                                const FlashReader& flash) {
  UniqueFd fd(open(image.c_str(), O_RDONLY | O_CLOEXEC));
  return fd.valid() &&
         UPDTBlocksHoldImageFrom(ImageReader(fd.get()), FlashReaderAt(flash, now.flash_base),
                                 now.size, flash.erase_block());
}

// What writing the partition of entry would do, block by block: the flash
// stage's block plan of the image against the partition's bytes at its new
// place, its erases, and its programming of every block that is not left
// alone and holds image bytes other than erased ones.
[[nodiscard]] bool PlanBlocks(const std::string& image, const PatchInfoEntry& entry,
                              uint32_t write_size, const FlashReader& flash,
                              PartitionPlan* partition, std::string* why) {
  UniqueFd fd(open(image.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    *why = ErrnoText("cannot read " + image);
    return false;
  }
  const uint32_t block = flash.erase_block();
  const BlockPlan blocks =
      UPDTPlanBlocksFrom(ImageReader(fd.get()), FlashReaderAt(flash, entry.start), write_size,
                         block, image.c_str(), flash.name().c_str());
  std::vector<unsigned char> wanted(block);
  for (size_t i = 0; i < blocks.blocks.size(); ++i) {
    if (blocks.blocks[i] == BlockNeed::kNothing) {
      continue;
    }
    if (blocks.blocks[i] == BlockNeed::kErase) {
      ++partition->erased;
    }
    const ssize_t got = ReadFileAt(fd.get(), wanted.data(), block, uint64_t{i} * block);
    if (got < 0) {
      *why = ErrnoText("cannot read " + image);
      return false;
    }
    if (std::any_of(wanted.begin(), wanted.begin() + got,
                    [](unsigned char byte) { return byte != kErased; })) {
      ++partition->programmed;
    }
  }
  return true;
}

}  // namespace

bool PlanFlash(const std::string& dir, const FlashReader& flash, FlashPlan* plan,
               std::string* why) {
  FlashPlan made;
  const std::vector<FisEntry>& fis = flash.fis();
  const int count = static_cast<int>(fis.size());
  // The updater refuses such a directory before it erases anything.
  if (UPDTCheckFisLayout(fis.data(), count) != 0) {
    made.refusal = "overlapping FIS entries";
    made.refusal_detail = "overlapping FIS entries: the updater stops before erasing (result 18)";
    *plan = std::move(made);
    return true;
  }
  UpdateDir package;
  if (!UpdateDir::Open(dir, &package, why)) {
    return false;
  }

  // The updater's own answers, watched to tell why a partition is kept,
  // and as on a kernel that moves partition windows: kernels and ramdisks
  // with room beside their images go there, and then no border has to move.
  struct Asked {
    bool absent = false;
    bool bootloader_unchanged = false;
  };
  std::map<std::string, Asked> asked;
  const UpdatePlace place(package, "");
  const MtdImages updater = UPDTUpdateImages(place, nullptr);
  MtdPlanAnswers answers;
  bool any_image = false;
  answers.images.size = [&](const char* file, int64_t* size) {
    const bool present = updater.size(file, size);
    asked[file].absent = !present;
    any_image = any_image || (present && std::strcmp(file, kFisPartition) != 0);
    return present;
  };
  answers.images.bootloader_changed = [&](const char* file, int64_t size) {
    bool changed = true;
    if (flash.on_device()) {
      changed = updater.bootloader_changed(file, size);
    } else if (int idx = GetIdxByName(kBootPartition, fis.data(), count); idx >= 0) {
      changed = BootImageDiffers(place.ImagePath(file), flash, fis[idx]);
    }
    asked[file].bootloader_unchanged = !changed;
    return changed;
  };
  answers.in_place = [&](const PatchInfoEntry& entry) {
    const int idx = GetIdxByName(entry.part, fis.data(), count);
    return idx >= 0 && ImageInPlace(place.ImagePath(entry.file), fis[idx], flash);
  };
  answers.can_move = [](const PatchInfoEntry&) { return 1; };

  MtdPlanOutcome outcome;
  MtdPlan patch;
  int result = MtdPlanFlash(fis.data(), count, flash.erase_block(), answers, &patch, &outcome);
  made.borders_move = result == 0 && patch.resize;
  if (result == 0 && patch.resize_refused) {
    // Where the updater, coming to the resize, tells of it.
    MtdLogNegativeBalance();
    result = -1;
  }
  const std::vector<MtdSwitchStep>& switches = patch.switches;
  const PatchInfoEntry* planned = patch.planned;
  made.blocks_needed = outcome.blocks_needed;
  made.flash_blocks = outcome.flash_blocks;
  made.no_image = !any_image;
  if (result != 0) {
    made.refusal = RefusalText(outcome.refusal);
    made.refusal_detail = RefusalDetail(outcome);
    made.borders_move = false;
  }
  // After these refusals every partition was planned, and the rows show it.
  const bool planned_all = result == 0 || outcome.refusal == MtdPlanOutcome::kNegativeBalance ||
                           outcome.refusal == MtdPlanOutcome::kFlashSizeLimit;
  for (int i = 0; planned_all && i < patch.count; ++i) {
    PartitionPlan partition;
    partition.planned = planned[i];
    partition.final = result == 0 ? patch.table[i] : planned[i];
    const PatchInfoEntry& entry = partition.final;
    const Asked& why_kept = asked[entry.file];
    if (entry.fneedupdate == 0) {
      partition.plan = "skip";
      partition.reason =
          why_kept.bootloader_unchanged ? "bootloader unchanged" : "file not in the package";
    } else {
      partition.plan = "write";
      partition.placement = MtdSwitchOf(switches, i) != nullptr ? "switched" : "in place";
    }
    if (result == 0 && entry.fneedupdate != 0) {
      // A switched partition's write covers its image's blocks only.
      const uint32_t write_size = MtdSwitchOf(switches, i) != nullptr
                                      ? MtdSwitchWriteSize(entry, patch.erase_block)
                                      : entry.size;
      if (!PlanBlocks(place.ImagePath(entry.file), entry, write_size, flash, &partition, why)) {
        return false;
      }
      if (partition.erased == 0 && partition.programmed == 0) {
        partition.plan = "unchanged";
      }
      const int idx = GetIdxByName(entry.part, fis.data(), count);
      partition.fis_entry_changes = idx < 0 || fis[idx].flash_base != entry.start ||
                                    fis[idx].size != entry.size ||
                                    fis[idx].data_length != static_cast<uint32_t>(entry.datalen);
    }
    made.erased += partition.erased;
    made.programmed += partition.programmed;
    made.fis_entries_changed += partition.fis_entry_changes ? 1 : 0;
    made.partitions.push_back(partition);
  }
  *plan = std::move(made);
  return true;
}

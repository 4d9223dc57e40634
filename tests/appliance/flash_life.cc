/*
 * Checks a flash against what must hold between updates. count_flash_blocks walks each erase block
 * against the FIS records. loaded_image compares the bytes an entry points at with named candidate
 * images. flash_life_problems combines both with a comparison of each FIS record against its
 * layout window and turns each breach into a sentence.
 */
#include "tests/appliance/flash_life.h"

#include <algorithm>

namespace appliance {

namespace {

bool IsBootEntry(const std::string& name) {
  return std::find(kBootEntries.begin(), kBootEntries.end(), name) != kBootEntries.end();
}

}  // namespace

FlashBlocks count_flash_blocks(const std::vector<FisRecord>& fis, uint64_t flash_base,
                               uint64_t flash_size, uint64_t erase_block) {
  FlashBlocks blocks;
  // A zero erase block size would divide by zero below, so all counts stay zero instead.
  if (erase_block == 0) return blocks;
  // Zero-size records cover no byte, so they are dropped; sorting by address lets previous_end
  // follow the flash in order.
  std::vector<FisRecord> sorted;
  for (const FisRecord& record : fis) {
    if (record.size != 0) sorted.push_back(record);
  }
  std::sort(sorted.begin(), sorted.end(),
            [](const FisRecord& a, const FisRecord& b) { return a.flash_base < b.flash_base; });
  // A tail shorter than one erase block is not counted, and each block is judged by its first
  // address only.
  blocks.total = flash_size / erase_block;
  for (uint64_t block = 0; block < blocks.total; ++block) {
    const uint64_t at = flash_base + block * erase_block;
    bool in_entry = false;
    bool in_territory = false;
    uint64_t previous_end = flash_base;
    for (const FisRecord& record : sorted) {
      const uint64_t end = uint64_t{record.flash_base} + record.size;
      in_entry = in_entry || (record.flash_base <= at && at < end);
      // A block is in a boot entry's territory when it lies between the furthest end of the
      // records before that entry and the entry's start. Example: RedBoot covers 0 to 0x40000,
      // zImage starts at 0x60000, and blocks are 0x10000. The block at 0x40000 is in no entry but
      // is in zImage's territory, so it is not lost.
      in_territory = in_territory ||
                     (IsBootEntry(record.name) && previous_end <= at && at < record.flash_base);
      previous_end = std::max(previous_end, end);
    }
    if (!in_entry) {
      ++blocks.in_no_entry;
      if (!in_territory) ++blocks.lost;
    }
  }
  return blocks;
}

std::string loaded_image(const std::string& flash, uint64_t flash_base,
                         const std::vector<FisRecord>& fis, const std::string& entry,
                         const std::map<std::string, std::string>& images) {
  for (const FisRecord& record : fis) {
    // The first record named entry at or above flash_base decides; later records of the same name
    // are not looked at.
    if (record.name != entry || record.flash_base < flash_base) continue;
    const uint64_t at = record.flash_base - flash_base;
    if (at + record.data_length > flash.size()) return "none";
    const std::string_view bytes = std::string_view(flash).substr(at, record.data_length);
    for (const auto& [name, image] : images) {
      if (bytes == image) return name;
    }
    return "none";
  }
  return "none";
}

std::vector<std::string> flash_life_problems(const std::string& flash, const Layout& layout,
                                             const std::vector<FisRecord>& fis,
                                             const FlashLifeExpect& expect) {
  std::vector<std::string> problems;
  for (const auto& [entry, images] : expect.images) {
    if (loaded_image(flash, layout.flash_base, fis, entry, images) == "none") {
      problems.push_back("the bootloader finds no whole image at [" + entry + "]");
    }
  }
  for (const FisRecord& record : fis) {
    const auto window = std::find_if(layout.windows.begin(), layout.windows.end(),
                                     [&](const Window& w) { return w.name == record.name; });
    if (window == layout.windows.end()) {
      problems.push_back("no window for [" + record.name + "]");
    } else if (window->offset + layout.flash_base != record.flash_base ||
               window->size != record.size) {
      problems.push_back("the window of [" + record.name + "] is not where its FIS entry says");
    }
  }
  const FlashBlocks blocks =
      count_flash_blocks(fis, layout.flash_base, flash.size(), layout.erasesize);
  // Only blocks lost beyond those the installed flash already had are a problem.
  if (blocks.lost > expect.lost_before) {
    problems.push_back(std::to_string(blocks.lost - expect.lost_before) +
                       " erase blocks are in no partition and no territory");
  }
  return problems;
}

}  // namespace appliance

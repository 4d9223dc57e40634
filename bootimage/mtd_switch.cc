/*
 * Plans moving a kernel or ramdisk's new image to erased flash just past its current image, so its
 * FIS entry is switched only after the write, and copies those plans into the patch table.
 * MtdPlanSwitches turns the FIS entries into extents and collects the table entries eligible to
 * move. It then places pending entries one at a time through FindRoom, updating each moved extent
 * so later searches see the new window as a neighbour. MtdApplySwitches and MtdSwitchOf consume
 * the resulting steps.
 */
#include "bootimage/mtd_switch.h"

#include <strings.h>

#include <algorithm>
#include <string>

#include "bootimage/mtd_plan.h"
#include "libtarn/error/log.h"

namespace {

constexpr const char kModule[] = "mtd_switch";

// A FIS entry's window and the bytes of image the bootloader loads from it.
struct Extent {
  uint64_t base;
  uint64_t size;
  uint64_t length;
};

uint64_t RoundUp(uint64_t bytes, uint32_t erase_block) {
  // With an erase_block of 0x20000, 0x30001 bytes round up to 0x40000.
  return (bytes + erase_block - 1) / erase_block * erase_block;
}

// The end of the run of flash from at that the windows cover without a gap.
uint64_t CoveredUntil(const std::vector<Extent>& windows, uint64_t at) {
  uint64_t reach = at;
  // Windows are unsorted, so passes repeat until none extends reach; one starting exactly at reach
  // still counts. Windows [0x0,0x100) and [0x100,0x200) from 0x80 reach 0x200.
  for (bool grew = true; grew;) {
    grew = false;
    for (const Extent& window : windows) {
      if (window.size != 0 && window.base <= reach && reach < window.base + window.size) {
        reach = window.base + window.size;
        grew = true;
      }
    }
  }
  return reach;
}

// Where the partition of extent number self can take need bytes now: right
// after its image, up to its next neighbour on the flash and within the
// flash that the windows before the update cover. False when it cannot.
bool FindRoom(const std::vector<Extent>& now, const std::vector<Extent>& before, size_t self,
              uint64_t need, uint32_t erase_block, MtdSwitchStep* step) {
  const Extent& extent = now[self];
  // Stays UINT64_MAX when nothing lies above, leaving only the coverage limit; zero-size entries
  // never count as neighbours.
  uint64_t next = UINT64_MAX;
  for (size_t j = 0; j < now.size(); ++j) {
    if (j != self && now[j].size != 0 && now[j].base > extent.base) {
      next = std::min(next, now[j].base);
    }
  }
  // Starting on the next erase-block boundary keeps erasing the new area off the old image's last
  // block.
  const uint64_t at = RoundUp(extent.base + extent.length, erase_block);
  const uint64_t end = std::min(next, CoveredUntil(before, at));
  // The end must fit in 32 bits because the step's fields are uint32_t.
  if (at >= end || end - at < need || end > uint64_t{UINT32_MAX} + 1) {
    return false;
  }
  step->base = static_cast<uint32_t>(at);
  // The partition takes the whole gap up to end, not just need.
  step->size = static_cast<uint32_t>(end - at);
  return true;
}

}  // namespace

std::vector<MtdSwitchStep> MtdPlanSwitches(const PatchInfoEntry* table, int table_count,
                                           const FisEntry* fis, int count, uint32_t erase_block,
                                           const MtdImageInPlace& in_place) {
  if (table == nullptr || fis == nullptr || count < 1 || erase_block == 0) {
    return {};
  }
  std::vector<Extent> now;
  for (int i = 0; i < count; ++i) {
    now.push_back({fis[i].flash_base, fis[i].size, fis[i].data_length});
  }
  // Coverage is always judged against the windows before any move, while neighbours come from the
  // moved windows in now.
  const std::vector<Extent> before = now;
  // Table entries to switch, each with its FIS entry.
  std::vector<std::pair<int, int>> pending;
  for (int i = 0; i < table_count && table[i].part != nullptr; ++i) {
    const PatchInfoEntry& entry = table[i];
    // An entry not flagged with fneedupdate == 1 gets -1 and is skipped.
    const int idx = entry.fneedupdate == 1 ? GetIdxByName(entry.part, fis, count) : -1;
    if (idx < 0 || UPDTIsFixedPartition(entry.part) ||
        (entry.file != nullptr && strcasecmp(entry.file, kBootImage) == 0) ||
        fis[idx].data_length == 0 || in_place(i)) {
      continue;
    }
    pending.emplace_back(i, idx);
  }
  std::vector<MtdSwitchStep> steps;
  // Stops when a full pass places nothing.
  for (bool placed = true; placed && !pending.empty();) {
    placed = false;
    for (auto it = pending.begin(); it != pending.end(); ++it) {
      const auto [i, idx] = *it;
      const uint64_t need = RoundUp(static_cast<uint64_t>(table[i].datalen), erase_block);
      MtdSwitchStep step;
      step.entry = i;
      if (!FindRoom(now, before, static_cast<size_t>(idx), need, erase_block, &step)) {
        continue;
      }
      // The moved window now bounds the searches of entries placed after it.
      now[idx] = {step.base, step.size, static_cast<uint64_t>(table[i].datalen)};
      steps.push_back(step);
      pending.erase(it);
      placed = true;
      // Erasing invalidated the iterator, and the move may open room for an entry skipped earlier,
      // so the scan restarts.
      break;
    }
  }
  for (int i = 0; i < table_count && table[i].part != nullptr; ++i) {
    // An unplaced entry with a negative balance cancels every switch, so every entry is then
    // written in place.
    if (table[i].fneedupdate == 1 && table[i].balance < 0 && MtdSwitchOf(steps, i) == nullptr) {
      TLOG(LOG_ERR, kModule,
           "[%s] lacks erase blocks and finds no room to be written beside its image: every "
           "partition is written in place",
           table[i].part);
      return {};
    }
  }
  // Entries still pending are written in place.
  for (const auto& [i, idx] : pending) {
    TLOG(LOG_ERR, kModule, "no room beside the image of [%s]: it is written in place",
         table[i].part);
  }
  for (const MtdSwitchStep& step : steps) {
    TLOG(LOG_ERR, kModule,
         "[%s] is written at 0x%08X (partition of 0x%08X bytes), then its FIS entry points there",
         table[step.entry].part, step.base, step.size);
  }
  return steps;
}

void MtdApplySwitches(PatchInfoEntry* table, const std::vector<MtdSwitchStep>& steps,
                      uint32_t erase_block) {
  for (const MtdSwitchStep& step : steps) {
    PatchInfoEntry& entry = table[step.entry];
    entry.start = step.base;
    entry.size = step.size;
    // With a size of 0x60000, a datalen of 0x30001 and an erase_block of 0x20000, the balance is 3
    // - 2 = 1 spare block.
    entry.balance = static_cast<int32_t>(
        step.size / erase_block -
        RoundUp(static_cast<uint64_t>(entry.datalen), erase_block) / erase_block);
  }
}

const MtdSwitchStep* MtdSwitchOf(const std::vector<MtdSwitchStep>& steps, int index) {
  auto it = std::find_if(steps.begin(), steps.end(),
                         [index](const MtdSwitchStep& step) { return step.entry == index; });
  // The pointer stays valid only while steps is unchanged.
  return it == steps.end() ? nullptr : &*it;
}

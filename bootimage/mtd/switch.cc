#include "bootimage/mtd/switch.h"

#include <strings.h>

#include <algorithm>
#include <optional>
#include <string>

#include "bootimage/mtd/plan.h"
#include "libtarn/error/log.h"

namespace {

constexpr const char kModule[] = "mtd_switch";

uint64_t BlocksOf(uint64_t bytes, uint32_t erase_block) {
  return (bytes + erase_block - 1) / erase_block;
}

// A kernel or ramdisk of a zone; places in erase blocks.
struct Mover {
  int entry = -1;          // in the table
  uint64_t start = 0;      // of its FIS entry now
  uint64_t end = 0;        // of its FIS entry now
  uint64_t image = 0;      // blocks its image holds now, from start
  uint64_t need = 0;       // blocks of its new image, when written
  bool written = false;    // the update writes it
  bool candidate = false;  // it may be written elsewhere and switched to
};

// Kernels and ramdisks side by side in flash order, and the flash they
// share: from the end of the partition before the first to the start of the
// one after the last.
struct Zone {
  uint64_t start = 0;
  uint64_t end = 0;
  std::vector<Mover> movers;
};

struct Span {
  uint64_t start;
  uint64_t end;
};

bool Meet(const Span& a, const Span& b) {
  return a.start < a.end && b.start < b.end && a.start < b.end && b.start < a.end;
}

// A plan being searched: where each switched mover's new image goes, and in
// which order they switch.
struct Search {
  const Zone* zone = nullptr;
  std::vector<std::optional<uint64_t>> at;
  std::vector<size_t> order;

  Span Image(size_t m) const {
    const Mover& mover = zone->movers[m];
    return at[m] ? Span{*at[m], *at[m] + mover.need} : Span{mover.start, mover.start + mover.image};
  }

  // The FIS entry a switched mover gets: from its image to where the next
  // partition starts when it switches (or afterwards, when that one moves
  // down to a place still below it).
  Span Entry(size_t m) const {
    const Mover& mover = zone->movers[m];
    if (!at[m]) {
      return {mover.start, mover.end};
    }
    if (m + 1 == zone->movers.size()) {
      return {*at[m], zone->end};
    }
    const Mover& next = zone->movers[m + 1];
    uint64_t end = next.start;
    if (at[m + 1]) {
      const auto self = std::find(order.begin(), order.end(), m);
      const auto other = std::find(order.begin(), order.end(), m + 1);
      end = other < self ? *at[m + 1] : std::min(next.start, *at[m + 1]);
    }
    return {*at[m], end};
  }

  // Whether mover m may switch to a new image at place now: it lies in the
  // zone on no image loaded now, after the partition before it and before
  // the one after it as they are at that moment.
  bool Fits(size_t m, uint64_t place) const {
    const Mover& mover = zone->movers[m];
    const Span image{place, place + mover.need};
    if (image.start < zone->start || image.end > zone->end) {
      return false;
    }
    for (size_t j = 0; j < zone->movers.size(); ++j) {
      if (Meet(image, Image(j))) {
        return false;
      }
    }
    if (m > 0) {
      const size_t before = m - 1;
      const uint64_t end = at[before] ? Image(before).end : zone->movers[before].end;
      if (end > image.start) {
        return false;
      }
    }
    if (m + 1 < zone->movers.size()) {
      const size_t after = m + 1;
      const uint64_t start = at[after] ? *at[after] : zone->movers[after].start;
      if (image.end > start) {
        return false;
      }
    }
    return true;
  }
};

// How good a finished search is: more images switched, then a longer run of
// free blocks for the next update, then fewer blocks in no FIS entry.
struct Score {
  size_t switched = 0;
  uint64_t free_run = 0;
  uint64_t covered = 0;

  bool operator>(const Score& other) const {
    if (switched != other.switched) return switched > other.switched;
    if (free_run != other.free_run) return free_run > other.free_run;
    return covered > other.covered;
  }
};

struct Best {
  std::optional<Score> score;
  std::vector<std::optional<uint64_t>> at;
  std::vector<size_t> order;
};

// Scores a search as it stands, when every mover it writes in place fits
// its partition and lies clear of the new images.
void Consider(const Search& search, Best* best) {
  const Zone& zone = *search.zone;
  Score score;
  std::vector<Span> images;
  for (size_t m = 0; m < zone.movers.size(); ++m) {
    const Mover& mover = zone.movers[m];
    if (search.at[m]) {
      ++score.switched;
      images.push_back(search.Image(m));
      score.covered += search.Entry(m).end - search.Entry(m).start;
      continue;
    }
    score.covered += mover.end - mover.start;
    if (!mover.written) {
      images.push_back(search.Image(m));
      continue;
    }
    if (mover.need > mover.end - mover.start) {
      return;
    }
    for (size_t j = 0; j < zone.movers.size(); ++j) {
      if (search.at[j] && Meet(search.Image(j), Span{mover.start, mover.end})) {
        return;
      }
    }
    images.push_back({mover.start, mover.start + mover.need});
  }
  std::sort(images.begin(), images.end(),
            [](const Span& a, const Span& b) { return a.start < b.start; });
  uint64_t from = zone.start;
  for (const Span& image : images) {
    if (image.start > from) {
      score.free_run = std::max(score.free_run, image.start - from);
    }
    from = std::max(from, image.end);
  }
  if (zone.end > from) {
    score.free_run = std::max(score.free_run, zone.end - from);
  }
  if (!best->score || score > *best->score) {
    best->score = score;
    best->at = search.at;
    best->order = search.order;
  }
}

void Explore(Search* search, Best* best) {
  Consider(*search, best);
  const Zone& zone = *search->zone;
  for (size_t m = 0; m < zone.movers.size(); ++m) {
    const Mover& mover = zone.movers[m];
    if (!mover.candidate || search->at[m] || mover.need > zone.end - zone.start) {
      continue;
    }
    for (uint64_t place = zone.start; place + mover.need <= zone.end; ++place) {
      if (!search->Fits(m, place)) {
        continue;
      }
      search->at[m] = place;
      search->order.push_back(m);
      Explore(search, best);
      search->order.pop_back();
      search->at[m].reset();
    }
  }
}

bool IsMover(const PatchInfoEntry* table, int table_count, const std::string& name, int* entry) {
  for (int i = 0; i < table_count && table[i].part != nullptr; ++i) {
    if (MtdIsMovable(table[i]) && strcasecmp(name.c_str(), table[i].part) == 0) {
      *entry = i;
      return true;
    }
  }
  return false;
}

// The zones of the flash: runs of kernels and ramdisks in flash order
// between other partitions. in_place tells which written movers hold their
// image already (they stay where they are).
std::vector<Zone> Zones(const PatchInfoEntry* table, int table_count, const FisEntry* fis,
                        int count, uint32_t erase_block, const MtdImageInPlace& in_place) {
  std::vector<int> sorted;
  for (int i = 0; i < count; ++i) {
    if (fis[i].size != 0) {
      sorted.push_back(i);
    }
  }
  std::sort(sorted.begin(), sorted.end(),
            [fis](int a, int b) { return fis[a].flash_base < fis[b].flash_base; });
  std::vector<Zone> zones;
  std::optional<uint64_t> previous_end;
  Zone* open = nullptr;
  for (int idx : sorted) {
    const FisEntry& entry = fis[idx];
    int at = -1;
    if (!IsMover(table, table_count, FisEntryName(entry), &at)) {
      if (open != nullptr) {
        open->end = entry.flash_base / erase_block;
        open = nullptr;
      }
      previous_end = BlocksOf(uint64_t{entry.flash_base} + entry.size, erase_block);
      continue;
    }
    if (open == nullptr) {
      zones.emplace_back();
      open = &zones.back();
      open->start = previous_end.value_or(entry.flash_base / erase_block);
    }
    const PatchInfoEntry& row = table[at];
    Mover mover;
    mover.entry = at;
    mover.start = entry.flash_base / erase_block;
    mover.end = (uint64_t{entry.flash_base} + entry.size) / erase_block;
    mover.image = BlocksOf(entry.data_length, erase_block);
    mover.written = row.fneedupdate == 1;
    mover.need = mover.written ? BlocksOf(static_cast<uint64_t>(row.datalen), erase_block) : 0;
    mover.candidate = mover.written && entry.data_length != 0 && !in_place(at);
    if (mover.written && !mover.candidate) {
      // What stays is what the flash holds after the write: its image.
      mover.image = std::max(mover.image, mover.need);
      mover.written = entry.data_length == 0;
    }
    open->movers.push_back(mover);
    previous_end = mover.end;
  }
  if (open != nullptr) {
    open->end = open->movers.back().end;
  }
  return zones;
}

}  // namespace

std::vector<MtdSwitchStep> MtdPlanSwitches(const PatchInfoEntry* table, int table_count,
                                           const FisEntry* fis, int count, uint32_t erase_block,
                                           const MtdImageInPlace& in_place) {
  if (table == nullptr || fis == nullptr || count < 1 || erase_block == 0) {
    return {};
  }
  std::vector<MtdSwitchStep> steps;
  for (const Zone& zone : Zones(table, table_count, fis, count, erase_block, in_place)) {
    if (zone.end <= zone.start) {
      continue;
    }
    Search search;
    search.zone = &zone;
    search.at.assign(zone.movers.size(), std::nullopt);
    Best best;
    Explore(&search, &best);
    if (!best.score) {
      for (const Mover& mover : zone.movers) {
        if (mover.written && mover.need > mover.end - mover.start) {
          TLOG(LOG_ERR, kModule,
               "[%s] lacks erase blocks and finds no room to be written beside its image: every "
               "partition is written in place",
               table[mover.entry].part);
        }
      }
      return {};
    }
    search.at = best.at;
    search.order = best.order;
    for (size_t m : best.order) {
      const Span entry = search.Entry(m);
      const uint64_t base = entry.start * erase_block;
      const uint64_t size = (entry.end - entry.start) * erase_block;
      if (base + size > uint64_t{UINT32_MAX} + 1) {
        return {};
      }
      steps.push_back(
          {zone.movers[m].entry, static_cast<uint32_t>(base), static_cast<uint32_t>(size)});
    }
    for (size_t m = 0; m < zone.movers.size(); ++m) {
      if (zone.movers[m].candidate && !best.at[m]) {
        TLOG(LOG_ERR, kModule, "no room beside the image of [%s]: it is written in place",
             table[zone.movers[m].entry].part);
      }
    }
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
    entry.balance = static_cast<int32_t>(
        step.size / erase_block - BlocksOf(static_cast<uint64_t>(entry.datalen), erase_block));
  }
}

const MtdSwitchStep* MtdSwitchOf(const std::vector<MtdSwitchStep>& steps, int index) {
  auto it = std::find_if(steps.begin(), steps.end(),
                         [index](const MtdSwitchStep& step) { return step.entry == index; });
  return it == steps.end() ? nullptr : &*it;
}

uint32_t MtdSwitchWriteSize(const PatchInfoEntry& entry, uint32_t erase_block) {
  if (erase_block == 0) {
    return entry.size;
  }
  const uint64_t bytes =
      BlocksOf(static_cast<uint64_t>(entry.datalen), erase_block) * uint64_t{erase_block};
  return static_cast<uint32_t>(std::min<uint64_t>(bytes, entry.size));
}

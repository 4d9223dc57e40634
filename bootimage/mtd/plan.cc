/*
 * Plans an MTD flash update from a FIS directory image and a partition table, by arithmetic only.
 * UPDTPlanPatch fills each table entry from its FIS entry and the update's images, asking
 * MtdImages once per entry in table order. It also sets each entry's balance, the erase blocks
 * spare after its data. When a balance is negative, MtdPlanLayout follows with
 * MtdResizePartitions, which moves blocks one at a time from the richest donor and then shifts the
 * borders of the entries after a change. UPDTCheckFisLayout and MtdSpreadOverTerritories are
 * separate steps over the same tables; failures return -1, with the reason in an optional
 * MtdPlanOutcome.
 */
#include "bootimage/mtd/plan.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "libtarn/error/log.h"

// Pairs each FIS partition name with the image file the update carries for it; the rd.gz partition
// is fed from rd.bin. Callers copy it into a zeroed table of kMtdTableCapacity entries, and that
// zeroed tail ends the loops that stop at a null part.
const PatchInfoEntry kMtdPatchTable[kMtdPatchCount] = {
    {"RedBoot", "RedBoot.msys", 0, 0, 0, 0, 0, 0, 1},
    {"zImage", "zImage", 0, 0, 0, 0, 0, 0, 1},
    {"rd.gz", "rd.bin", 0, 0, 0, 0, 0, 0, 1},
    {"vendor", "vendor", 0, 0, 0, 0, 0, 0, 1},
    {"FIS Directory", "FIS Directory", 0, 0, 0, 0, 0, 0, 1},
};

namespace {

constexpr const char kModule[] = "mtd_plan";
constexpr const char kBootPartition[] = "RedBoot";

// Rounds up to whole erase blocks: with 64 KiB blocks, 0x300001 bytes need 49 and 0 bytes need
// none. erase_block must not be 0.
int64_t BlocksFor(int64_t bytes, uint32_t erase_block) {
  return (bytes + erase_block - 1) / erase_block;
}

// Always returns -1, so a failing step can return the call directly. outcome is written only when
// given, and part stays empty when no single partition is to blame.
int Refuse(MtdPlanOutcome* outcome, MtdPlanOutcome::Refusal refusal, const char* part = "") {
  if (outcome != nullptr) {
    outcome->refusal = refusal;
    outcome->part = part;
  }
  return -1;
}

}  // namespace

// strnlen stops at the field's end, so a 16-byte name without a terminator is read whole and no
// further.
std::string FisEntryName(const FisEntry& entry) {
  return std::string(entry.name, strnlen(entry.name, sizeof entry.name));
}

int GetIdxByName(const char* name, const FisEntry* fis, int count) {
  if (name == nullptr || fis == nullptr) {
    TLOG(LOG_ERR, kModule, "%s(%d): parameter error", __func__, __LINE__);
    return -1;
  }
  for (int i = 0; i < count; ++i) {
    if (strcasecmp(FisEntryName(fis[i]).c_str(), name) == 0) {
      return i;
    }
  }
  TLOG(LOG_ERR, kModule, "%s(%d): unknown partition name [%s]", __func__, __LINE__, name);
  return -1;
}

// Each pair is checked once over half-open ranges. Entries that only touch do not overlap, and an
// entry of size 0 never overlaps. Ends are summed in 64 bits, so an entry reaching past 4 GiB does
// not wrap.
int UPDTCheckFisLayout(const FisEntry* fis, int count) {
  for (int i = 0; i < count; ++i) {
    const uint64_t start = fis[i].flash_base;
    const uint64_t end = start + fis[i].size;
    for (int j = i + 1; j < count; ++j) {
      const uint64_t other_start = fis[j].flash_base;
      const uint64_t other_end = other_start + fis[j].size;
      if (fis[i].size != 0 && fis[j].size != 0 && start < other_end && other_start < end) {
        TLOG(LOG_ERR, kModule,
             "the FIS directory is inconsistent: [%s] 0x%08X-0x%08X overlaps [%s] 0x%08X-0x%08X; "
             "the flash is left as it is",
             FisEntryName(fis[i]).c_str(), static_cast<unsigned>(start), static_cast<unsigned>(end),
             FisEntryName(fis[j]).c_str(), static_cast<unsigned>(other_start),
             static_cast<unsigned>(other_end));
        return -1;
      }
    }
  }
  return 0;
}

int UPDTIsFixedPartition(const char* name) {
  if (name == nullptr) {
    return 0;
  }
  for (const char* fixed : {"vendor", "RedBoot Config", kFisPartition}) {
    if (strcasecmp(name, fixed) == 0) {
      return 1;
    }
  }
  return 0;
}

// Of the built-in table only zImage and rd.gz qualify: vendor and FIS Directory are fixed, and
// RedBoot's file is the bootloader image.
bool MtdIsMovable(const PatchInfoEntry& entry) {
  return entry.part != nullptr && UPDTIsFixedPartition(entry.part) == 0 &&
         (entry.file == nullptr || strcasecmp(entry.file, kBootImage) != 0);
}

// Does nothing unless some balance is negative. FIS entries of size 0 are dropped and the rest are
// walked in address order, so each knows where its neighbours end and begin.
void MtdSpreadOverTerritories(PatchInfoEntry* table, int table_count, const FisEntry* fis,
                              int count, uint32_t erase_block) {
  if (erase_block == 0 || !MtdPlanNeedsResize(table, table_count)) {
    return;
  }
  std::vector<int> sorted;
  for (int i = 0; i < count; ++i) {
    if (fis[i].size != 0) {
      sorted.push_back(i);
    }
  }
  std::sort(sorted.begin(), sorted.end(),
            [fis](int a, int b) { return fis[a].flash_base < fis[b].flash_base; });
  uint64_t previous_end = sorted.empty() ? 0 : fis[sorted.front()].flash_base;
  for (size_t at = 0; at < sorted.size(); ++at) {
    const FisEntry& now = fis[sorted[at]];
    const uint64_t end = uint64_t{now.flash_base} + now.size;
    PatchInfoEntry* entry = nullptr;
    for (int i = 0; i < table_count && table[i].part != nullptr; ++i) {
      if (strcasecmp(table[i].part, FisEntryName(now).c_str()) == 0) {
        entry = &table[i];
        break;
      }
    }
    if (entry == nullptr || entry->fneedupdate != 1 || !MtdIsMovable(*entry)) {
      previous_end = end;
      continue;
    }
    // In erase blocks: take zImage at 8..56, with RedBoot ending at 8 and rd.gz starting at 60. It
    // gets start min(8, 8) = 8, stop max(56, 60) = 60 and size 52, and its balance grows by the 4
    // blocks. The last partition keeps its end, and an overlapping neighbour leaves a border where
    // it was.
    const uint64_t next_start = at + 1 < sorted.size() ? fis[sorted[at + 1]].flash_base : end;
    const uint64_t start = std::min<uint64_t>(now.flash_base, previous_end);
    const uint64_t stop = std::max(end, next_start);
    if (start != entry->start || stop - start != entry->size) {
      entry->start = static_cast<uint32_t>(start);
      entry->size = static_cast<uint32_t>(stop - start);
      entry->balance =
          static_cast<int32_t>(entry->size / erase_block - BlocksFor(entry->datalen, erase_block));
      TLOG(LOG_ERR, kModule,
           "[%s] reaches over its territory: start 0x%08X, size 0x%08X, balance %d", entry->part,
           entry->start, entry->size, entry->balance);
    }
    previous_end = stop;
  }
}

int UPDTPlanPatch(PatchInfoEntry* table, int table_count, const FisEntry* fis, int count,
                  uint32_t erase_block, const MtdImages& images, MtdPlanOutcome* outcome) {
  if (fis == nullptr || count < 1) {
    TLOG(LOG_ERR, kModule, "%s(%d): parameter error ", __func__, __LINE__);
    return -1;
  }
  if (erase_block == 0) {
    TLOG(LOG_ERR, kModule, "%s(%d): gEraseBlockSize == 0", __func__, __LINE__);
    return Refuse(outcome, MtdPlanOutcome::kNoEraseBlock);
  }
  uint32_t fis_base = 0;
  uint32_t fis_size = 0;
  uint32_t boot_base = 0;
  for (int i = 0; i < count; ++i) {
    std::string name = FisEntryName(fis[i]);
    if (name == kFisPartition) {
      fis_base = fis[i].flash_base;
      fis_size = fis[i].size;
    } else if (name == kBootPartition) {
      boot_base = fis[i].flash_base;
    }
  }
  // The flash is taken to run from RedBoot's base to the end of FIS Directory, using the last
  // exact-case match of each name. So FIS Directory needs a size and must lie above RedBoot.
  if (fis_size == 0 || fis_base <= boot_base) {
    TLOG(LOG_ERR, kModule, "%s(%d): ulAddrMtd7 = %lx, ulAddrMtd0 = %lx, ulSizeMtd7 = %lx", __func__,
         __LINE__, static_cast<unsigned long>(fis_base), static_cast<unsigned long>(boot_base),
         static_cast<unsigned long>(fis_size));
    TLOG(LOG_ERR, kModule, "%s(%d): flashsize == 0", __func__, __LINE__);
    return Refuse(outcome, MtdPlanOutcome::kFlashSizeUnknown);
  }
  // Computed wide: a FIS directory said to end beyond the 32-bit flash
  // address space must not wrap round to a size that looks plausible.
  const uint64_t flash_end = uint64_t{fis_base} + fis_size;
  if (flash_end > uint64_t{UINT32_MAX} + 1) {
    TLOG(LOG_ERR, kModule, "%s(%d): ulAddrMtd7 = %lx, ulAddrMtd0 = %lx, ulSizeMtd7 = %lx", __func__,
         __LINE__, static_cast<unsigned long>(fis_base), static_cast<unsigned long>(boot_base),
         static_cast<unsigned long>(fis_size));
    TLOG(LOG_ERR, kModule, "%s(%d): flashsize == 0", __func__, __LINE__);
    return Refuse(outcome, MtdPlanOutcome::kFlashSizeUnknown);
  }
  const uint64_t flash_size = flash_end - boot_base;
  if (flash_size == 0) {
    TLOG(LOG_ERR, kModule, "%s(%d): flashsize == 0", __func__, __LINE__);
    return Refuse(outcome, MtdPlanOutcome::kFlashSizeUnknown);
  }
  TLOG(LOG_ERR, kModule, "flashsize = 0x%08llX, eraseblock = 0x%08X",
       static_cast<unsigned long long>(flash_size), erase_block);

  int64_t total = 0;
  for (int i = 0; i < table_count; ++i) {
    PatchInfoEntry& entry = table[i];
    int idx = GetIdxByName(entry.part, fis, count);
    if (idx < 0) {
      TLOG(LOG_ERR, kModule, "%s(%d): get idx of partition %d [%s] fail", __func__, __LINE__, i,
           entry.part);
      return Refuse(outcome, MtdPlanOutcome::kPartitionMissing, entry.part);
    }
    const FisEntry& current = fis[idx];
    bool update = false;
    int64_t size = 0;
    // Any image the update carries is written except the bootloader image. Because of the
    // short-circuit, bootloader_changed is asked only for the exact name RedBoot.msys.
    if (!images.size(entry.file, &size)) {
      TLOG(LOG_ERR, kModule, "%s(%d): file [%s] not included in the patch package ", __func__,
           __LINE__, entry.file);
    } else {
      entry.datalen = size;
      update = std::strcmp(entry.file, kBootImage) != 0 ||
               images.bootloader_changed(entry.file, entry.datalen);
    }
    int64_t needed = 0;
    entry.start = current.flash_base;
    entry.size = current.size;
    entry.resize = 0;
    if (update) {
      entry.fneedupdate = 1;
      // Example: 0x300001 bytes need 49 blocks, so a 64-block partition keeps a balance of 15.
      needed = BlocksFor(entry.datalen, erase_block);
      entry.balance = static_cast<int32_t>(entry.size / erase_block - needed);
    } else {
      // A kept entry takes the installed data length and adds nothing to total. This includes a
      // carried bootloader that matches the installed one.
      entry.datalen = current.data_length;
      entry.fneedupdate = 0;
      entry.balance = static_cast<int32_t>(entry.size / erase_block -
                                           BlocksFor(current.data_length, erase_block));
    }
    TLOG(LOG_ERR, kModule,
         "PATCHINFO: part[%s] file[%s] start = [0x%08X] size[0x%d] datalen=[0x%08lX] nblock[%d] "
         "balance[%d] fneedupdate[%d]",
         entry.part, entry.file, entry.start, static_cast<int>(entry.size),
         static_cast<unsigned long>(entry.datalen), static_cast<int>(needed), entry.balance,
         entry.fneedupdate);
    total += needed;
  }
  // Set before the limit check, so a refused plan still reports both counts.
  if (outcome != nullptr) {
    outcome->blocks_needed = total;
    outcome->flash_blocks = static_cast<int64_t>(flash_size / erase_block);
  }
  // Example: 60 + 70 blocks of images against a 128-block flash are refused.
  if (flash_size / erase_block < static_cast<uint64_t>(total)) {
    TLOG(LOG_ERR, kModule, "%s(%d): the binary size exceeds flash size limit(total = %d)", __func__,
         __LINE__, static_cast<int>(total));
    return Refuse(outcome, MtdPlanOutcome::kFlashSizeLimit);
  }
  return 0;
}

bool MtdPlanNeedsResize(const PatchInfoEntry* table, int count) {
  for (int i = 0; i < count; ++i) {
    if (table[i].balance < 0) {
      return true;
    }
  }
  return false;
}

int ErrUPDTAdjustPartitionSize(PatchInfoEntry* table, int count, uint32_t erase_block,
                               MtdPlanOutcome* outcome) {
  if (table == nullptr || count < 1) {
    TLOG(LOG_ERR, kModule, "%s(%d): parameter error ", __func__, __LINE__);
    return -1;
  }
  if (MtdResizePartitions(table, count, erase_block, outcome) != 0) {
    MtdLogNegativeBalance();
    return -1;
  }
  return 0;
}

void MtdLogNegativeBalance() {
  TLOG(LOG_ERR, kModule, "%s(%d): negative balance", "ErrUPDTAdjustPartitionSize", __LINE__);
}

// On refusal, blocks already moved stay in resize and balance. Start and size are untouched, since
// only pass 2 changes them.
int MtdResizePartitions(PatchInfoEntry* table, int count, uint32_t erase_block,
                        MtdPlanOutcome* outcome) {
  if (table == nullptr || count < 1) {
    return Refuse(outcome, MtdPlanOutcome::kNegativeBalance);
  }
  // Pass 1: every partition that lacks blocks takes them one by one from
  // the partition with the most spare blocks.
  for (int i = 0; i < count;) {
    if (table[i].balance >= 0) {
      ++i;
      continue;
    }
    // Only a partition that may donate is a candidate, the first of equal
    // balances winning. Fixed partitions and the bootloader (the entry whose
    // file is "RedBoot.msys") never give blocks away.
    int donor = -1;
    int32_t best = 0;
    for (int j = 0; j < count; ++j) {
      if (j == i || UPDTIsFixedPartition(table[j].part) ||
          (table[j].file != nullptr && strcasecmp(table[j].file, kBootImage) == 0)) {
        continue;
      }
      // Strict > keeps the first of equal balances. The first eligible entry is taken whatever its
      // balance, so the best <= 0 check below also refuses donors with nothing spare. A donor
      // therefore never drops below 0, which ends the loop.
      if (donor < 0 || table[j].balance > best) {
        donor = j;
        best = table[j].balance;
      }
    }
    if (donor < 0 || best <= 0) {
      if (outcome != nullptr) {
        // part_has is the partition's own blocks plus those it received before the refusal.
        outcome->part_needs = BlocksFor(table[i].datalen, erase_block);
        outcome->part_has = outcome->part_needs + table[i].balance;
      }
      return Refuse(outcome, MtdPlanOutcome::kNegativeBalance, table[i].part);
    }
    --table[donor].resize;
    --table[donor].balance;
    ++table[i].resize;
    ++table[i].balance;
  }
  // Pass 2: move the borders; a partition that only moved is rewritten too.
  int32_t shift = 0;
  for (int i = 0; i < count && table[i].part != nullptr; ++i) {
    PatchInfoEntry& entry = table[i];
    // Fixed partitions never move. Before the first change nothing moves; after it, an entry with
    // resize 0 still shifts and is marked to be written.
    if (UPDTIsFixedPartition(entry.part) || (shift == 0 && entry.resize == 0)) {
      continue;
    }
    entry.fneedupdate = 1;
    // A negative count cast to unsigned wraps, so the multiply and add subtract: shift -1 moves a
    // start at block 24 to 23.
    entry.start += static_cast<uint32_t>(shift) * erase_block;
    entry.size += static_cast<uint32_t>(entry.resize) * erase_block;
    // Example: zImage +2 at block 4 with 16 blocks grows to 18, and shift becomes 2. rd.gz -2 at
    // block 20 with 20 blocks moves to 22 with 18. Shift is then back at 0, so later entries stay
    // put.
    shift += entry.resize;
  }
  return 0;
}

int MtdPlanLayout(PatchInfoEntry* table, int table_count, const FisEntry* fis, int count,
                  uint32_t erase_block, const MtdImages& images, MtdPlanOutcome* outcome) {
  if (UPDTPlanPatch(table, table_count, fis, count, erase_block, images, outcome) != 0) {
    return -1;
  }
  if (MtdPlanNeedsResize(table, table_count)) {
    return ErrUPDTAdjustPartitionSize(table, table_count, erase_block, outcome);
  }
  return 0;
}

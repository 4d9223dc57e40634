// Planning the switches without a flash: FIS layouts and image sizes in, the
// steps out. Starts and sizes in erase blocks of 64 KiB.
#include "bootimage/mtd/switch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "bootimage/mtd/fis_layout_testutil.h"
#include "bootimage/mtd/plan.h"

namespace {

using fis_layout::kBlock;
using fis_layout::MakeFisEntry;
using fis_layout::Partition;
using fis_layout::StandardFlash;

// A step with start and size in erase blocks, and the blocks its partition
// then has to spare; entry 1 is zImage, 2 rd.gz.
struct Step {
  // Index into the working MTD table, compared with MtdSwitchStep::entry.
  int entry;
  // Start of the new FIS entry in erase blocks; multiplied by kBlock before it is compared with
  // MtdSwitchStep::base.
  uint32_t start;
  // Length of the new FIS entry in erase blocks; also converted with kBlock.
  uint32_t size;
  // Expected switched[entry].balance: the entry's blocks minus the blocks of its new image, e.g.
  // 85 - 21 = 64 for the lone kernel moved to the start of AtTheFarEnd.
  int32_t balance;
};

struct Case {
  // Printed with every failed expectation, so a failure names its case.
  const char* what;
  std::vector<Partition> fis;
  std::map<std::string, int64_t> images;  // file name and size in bytes
  std::set<std::string> in_place;         // files the flash holds already
  // In the order MtdPlanSwitches must return them; an empty list means every entry is written in
  // place.
  std::vector<Step> steps;
};

// The standard flash as the updates of a machine's life leave it: the
// images side by side at the far end of the zone (the blocks before them in
// no FIS entry, the kernel's territory), or at its start.
std::vector<Partition> AtTheFarEnd() {
  // Zone 8..120 with blocks 8..70 in no FIS entry; the kernel's 0x158000 bytes round up to 22
  // blocks and fill 71..93, the ramdisk's 0x1B0000 fill 93..120.
  return {{.name = "RedBoot", .start = 0, .size = 8, .data_length = 0x30000},
          {.name = "zImage", .start = 71, .size = 22, .data_length = 0x158000},
          {.name = "rd.gz", .start = 93, .size = 27, .data_length = 0x1B0000},
          {.name = "vendor", .start = 120, .size = 4, .data_length = 0x8000},
          {.name = "FIS Directory", .start = 127, .size = 1, .data_length = 0}};
}
std::vector<Partition> AtTheStart() {
  return {{.name = "RedBoot", .start = 0, .size = 8, .data_length = 0x30000},
          {.name = "zImage", .start = 8, .size = 21, .data_length = 0x150000},
          {.name = "rd.gz", .start = 29, .size = 91, .data_length = 0x1A0000},
          {.name = "vendor", .start = 120, .size = 4, .data_length = 0x8000},
          {.name = "FIS Directory", .start = 127, .size = 1, .data_length = 0}};
}

// Worked case "both come back to the start": the kernel (21 blocks) switches first to 8, and its
// entry ends at min(93, 29) = 29 because the ramdisk later moves below 93; the ramdisk (26 blocks)
// then gets 29..120, size 91 and balance 91 - 26 = 65.
const Case kCases[] = {
    {.what = "the realistic update: the ramdisk makes room for the longer kernel; both go to "
             "the far end, leaving the free blocks in one run",
     .fis = StandardFlash(),
     .images = {{"zImage", 0x1A0000}, {"rd.bin", 0x1E8000}, {"vendor", 0x8000}},
     .in_place = {"vendor"},
     .steps = {{.entry = 2, .start = 89, .size = 31, .balance = 0},
               {.entry = 1, .start = 63, .size = 26, .balance = 0}}},
    {.what = "short images go side by side to the far end",
     .fis = StandardFlash(),
     .images = {{"zImage", 0x20000}, {"rd.bin", 0x20000}},
     .in_place = {},
     .steps = {{.entry = 2, .start = 118, .size = 2, .balance = 0},
               {.entry = 1, .start = 116, .size = 2, .balance = 0}}},
    {.what = "an image the flash holds already stays where it is",
     .fis = StandardFlash(),
     .images = {{"zImage", 0x180000}, {"rd.bin", 0x1E8000}},
     .in_place = {"zImage"},
     .steps = {{.entry = 2, .start = 89, .size = 31, .balance = 0}}},
    {.what = "a kernel that outgrew its partition takes the room the ramdisk leaves",
     .fis = StandardFlash(),
     .images = {{"zImage", 0x320000}, {"rd.bin", 0x100000}},
     .in_place = {},
     .steps = {{.entry = 2, .start = 104, .size = 16, .balance = 0},
               {.entry = 1, .start = 54, .size = 50, .balance = 0}}},
    {.what = "full partitions: no room, both written in place",
     .fis = {{.name = "RedBoot", .start = 0, .size = 8, .data_length = 0x30000},
             {.name = "zImage", .start = 8, .size = 48, .data_length = 0x2F0000},
             {.name = "rd.gz", .start = 56, .size = 64, .data_length = 0x3F0000},
             {.name = "vendor", .start = 120, .size = 4, .data_length = 0x8000},
             {.name = "FIS Directory", .start = 127, .size = 1, .data_length = 0}},
     .images = {{"zImage", 0x100000}, {"rd.bin", 0x100000}},
     .in_place = {},
     .steps = {}},
    {.what = "the kernel finds no room and lacks blocks: all in place, borders moved as designed",
     .fis = {{.name = "RedBoot", .start = 0, .size = 8, .data_length = 0x30000},
             {.name = "zImage", .start = 8, .size = 48, .data_length = 0x2F0000},
             {.name = "rd.gz", .start = 56, .size = 64, .data_length = 0x100000},
             {.name = "vendor", .start = 120, .size = 4, .data_length = 0x8000},
             {.name = "FIS Directory", .start = 127, .size = 1, .data_length = 0}},
     .images = {{"zImage", 0x320000}, {"rd.bin", 0x100000}},
     .in_place = {},
     .steps = {}},
    {.what = "a full kernel partition: the ramdisk moves up first, the kernel goes where the "
             "old ramdisk was",
     .fis = {{.name = "RedBoot", .start = 0, .size = 8, .data_length = 0x30000},
             {.name = "zImage", .start = 8, .size = 48, .data_length = 0x2F0000},
             {.name = "rd.gz", .start = 56, .size = 64, .data_length = 0x100000},
             {.name = "vendor", .start = 120, .size = 4, .data_length = 0x8000},
             {.name = "FIS Directory", .start = 127, .size = 1, .data_length = 0}},
     .images = {{"zImage", 0x200000}, {"rd.bin", 0x100000}},
     .in_place = {},
     .steps = {{.entry = 2, .start = 104, .size = 16, .balance = 0},
               {.entry = 1, .start = 72, .size = 32, .balance = 0}}},
    {.what = "a partition that holds no image is written in place",
     .fis = {{.name = "RedBoot", .start = 0, .size = 8, .data_length = 0x30000},
             {.name = "zImage", .start = 8, .size = 48, .data_length = 0},
             {.name = "rd.gz", .start = 56, .size = 64, .data_length = 0x200000},
             {.name = "vendor", .start = 120, .size = 4, .data_length = 0x8000},
             {.name = "FIS Directory", .start = 127, .size = 1, .data_length = 0}},
     .images = {{"zImage", 0x100000}, {"rd.bin", 0x100000}},
     .in_place = {},
     .steps = {{.entry = 2, .start = 104, .size = 16, .balance = 0}}},
    {.what = "images at the far end: both come back to the start of the zone, the kernel first",
     .fis = AtTheFarEnd(),
     .images = {{"zImage", 0x150000}, {"rd.bin", 0x1A0000}},
     .in_place = {},
     .steps = {{.entry = 1, .start = 8, .size = 21, .balance = 0},
               {.entry = 2, .start = 29, .size = 91, .balance = 65}}},
    {.what = "images at the far end: the kernel that fills the partition the machine was built "
             "with is switched to, and the layout is the installed one again",
     .fis = AtTheFarEnd(),
     .images = {{"zImage", 0x2F8000}, {"rd.bin", 0x1A8000}},
     .in_place = {},
     .steps = {{.entry = 1, .start = 8, .size = 48, .balance = 0},
               {.entry = 2, .start = 56, .size = 64, .balance = 37}}},
    {.what = "images at the start: the kernel that fills the original partition goes where "
             "the old ramdisk was",
     .fis = AtTheStart(),
     .images = {{"zImage", 0x2F8000}, {"rd.bin", 0x1A8000}},
     .in_place = {},
     .steps = {{.entry = 2, .start = 93, .size = 27, .balance = 0},
               {.entry = 1, .start = 45, .size = 48, .balance = 0}}},
    {.what = "images at the far end, only a new kernel: it takes the free blocks before it",
     .fis = AtTheFarEnd(),
     .images = {{"zImage", 0x150000}},
     .in_place = {},
     .steps = {{.entry = 1, .start = 8, .size = 85, .balance = 64}}},
    {.what = "images at the far end, only a new ramdisk: its territory holds no second image, "
             "it is written in place",
     .fis = AtTheFarEnd(),
     .images = {{"rd.bin", 0x1B0000}},
     .in_place = {},
     .steps = {}},
    {.what = "images at the far end, the sizes the machine was built with: no room beside, all "
             "in place over the territories",
     .fis = AtTheFarEnd(),
     .images = {{"zImage", 0x300000}, {"rd.bin", 0x400000}},
     .in_place = {},
     .steps = {}},
    {.what = "the bootloader and vendor are never switched",
     .fis = StandardFlash(),
     .images = {{"RedBoot.msys", 0x40000}, {"vendor", 0x10000}},
     .in_place = {},
     .steps = {}},
};

class MtdSwitchPlanning : public testing::TestWithParam<Case> {};

// Each case runs the real planning, then checks the steps three ways: against the expected list,
// through MtdApplySwitches in a copy of the table, and one by one against the FIS as the steps
// before them left it.
TEST_P(MtdSwitchPlanning, KeepsEveryImageTheBootloaderReadsAndTheOrderOfPartitions) {
  const Case& c = GetParam();
  std::vector<FisEntry> fis;
  for (const Partition& p : c.fis) fis.push_back(MakeFisEntry(p));
  // Entries past the copied patch table stay zeroed.
  PatchInfoEntry table[kMtdTableCapacity] = {};
  std::copy(std::begin(kMtdPatchTable), std::end(kMtdPatchTable), table);
  MtdImages images;
  // A file missing from the case reports no size, so its entry is not written; in the "only a new
  // kernel" cases rd.bin is absent and the ramdisk yields no step.
  images.size = [&c](const char* file, int64_t* size) {
    auto it = c.images.find(file);
    if (it == c.images.end()) return false;
    *size = it->second;
    return true;
  };
  // Reports every bootloader image as changed, so the last case shows that even a bootloader to be
  // written gets no step.
  images.bootloader_changed = [](const char*, int64_t) { return true; };
  // MtdPlanSwitches expects the table as UPDTPlanPatch fills it, so that must succeed first.
  ASSERT_EQ(UPDTPlanPatch(table, kMtdPatchCount, fis.data(), static_cast<int>(fis.size()), kBlock,
                          images),
            0)
      << c.what;
  // An entry counts as in place when its file name is in the case's set; with {"zImage"} the
  // kernel stays and only the ramdisk is switched.
  std::vector<MtdSwitchStep> steps =
      MtdPlanSwitches(table, kMtdPatchCount, fis.data(), static_cast<int>(fis.size()), kBlock,
                      [&](int i) { return c.in_place.count(table[i].file) != 0; });

  std::vector<MtdSwitchStep> expected;
  for (const Step& s : c.steps) {
    // Converts the block counts of the case to bytes; balance is left out because MtdSwitchStep
    // has none.
    expected.push_back({.entry = s.entry, .base = s.start * kBlock, .size = s.size * kBlock});
  }
  // Vector equality compares order as well, so a plan with the right places but the wrong order
  // fails here.
  EXPECT_EQ(steps, expected) << c.what;

  // In the table, the steps leave no entry short of erase blocks: the
  // borders need not move.
  PatchInfoEntry switched[kMtdTableCapacity];
  // Works on a copy so that table keeps the planned sizes and names the checks below read.
  std::copy(std::begin(table), std::end(table), switched);
  MtdApplySwitches(switched, steps, kBlock);
  // Only with steps: an empty plan means all is written in place, where borders may still have to
  // move.
  if (!steps.empty()) {
    EXPECT_FALSE(MtdPlanNeedsResize(switched, kMtdPatchCount)) << c.what;
  }
  for (const Step& s : c.steps) {
    EXPECT_EQ(switched[s.entry].start, s.start * kBlock) << c.what;
    EXPECT_EQ(switched[s.entry].size, s.size * kBlock) << c.what;
    EXPECT_EQ(switched[s.entry].balance, s.balance) << c.what;
  }

  // Whatever the plan, each step writes only blocks between the bootloader
  // and vendor, where no image the bootloader loads at that moment lies,
  // the image fits, and the partitions keep their order on the flash.
  std::vector<FisEntry> now = fis;
  // Each step is checked against the FIS the earlier steps left. In the "full kernel partition"
  // case the kernel's old image covers 8..54, so its 32 blocks fit nowhere until the ramdisk has
  // moved to 104..120; then 72..104 is clear and leaves 8..71 as one free run.
  for (const MtdSwitchStep& step : steps) {
    const PatchInfoEntry& entry = table[step.entry];
    // The written span is the image's erase blocks only, capped at the entry's size, not the whole
    // new partition.
    const uint64_t end = uint64_t{step.base} + MtdSwitchWriteSize(entry, kBlock);
    EXPECT_GE(step.size, static_cast<uint64_t>(entry.datalen)) << c.what;
    // 8 and 120 are where RedBoot ends and vendor starts in these layouts, in erase blocks.
    EXPECT_GE(step.base, 8 * kBlock) << c.what;
    EXPECT_LE(uint64_t{step.base} + step.size, 120 * kBlock) << c.what;
    // Walks the written span block by block; no block may lie inside any image the FIS points to
    // at that moment.
    for (uint64_t at = step.base; at < end; at += kBlock) {
      for (const FisEntry& loaded : now) {
        const uint64_t image_end =
            loaded.flash_base + (uint64_t{loaded.data_length} + kBlock - 1) / kBlock * kBlock;
        EXPECT_FALSE(loaded.flash_base <= at && at < image_end)
            << c.what << ": block " << at / kBlock << " holds " << FisEntryName(loaded);
      }
    }
    // Looks the partition up by its table name, so now follows the switch before the next step is
    // checked.
    const int idx = GetIdxByName(entry.part, now.data(), static_cast<int>(now.size()));
    ASSERT_GE(idx, 0);
    now[idx].flash_base = step.base;
    now[idx].size = step.size;
    // After the switch the entry describes the new image, so the next step must avoid it too.
    now[idx].data_length = static_cast<uint32_t>(entry.datalen);
    EXPECT_EQ(UPDTCheckFisLayout(now.data(), static_cast<int>(now.size())), 0) << c.what;
    // The layouts list partitions in flash order, so strictly rising bases show that no switch
    // swapped two partitions.
    for (size_t j = 1; j < now.size(); ++j) {
      EXPECT_LT(now[j - 1].flash_base, now[j].flash_base) << c.what;
    }
  }
}

// One test instance per entry of kCases.
INSTANTIATE_TEST_SUITE_P(Layouts, MtdSwitchPlanning, testing::ValuesIn(kCases));

}  // namespace

// Planning without a flash: FIS layouts and image sizes in, the working table
// out. Sizes are given in erase blocks of 64 KiB.
#include "bootimage/mtd_plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace {

// One erase block of 64 KiB, the unit of every start and size below.
constexpr uint32_t kBlock = 0x10000;

// A FIS entry with start and size in erase blocks; data_length is in bytes, like the FIS field it
// fills.
struct Partition {
  const char* name;
  uint32_t start_blocks;
  uint32_t size_blocks;
  uint32_t data_length;
};

// Copies at most the name field's size, so a name that long fills the field without a terminator.
// The zeroed entry terminates shorter names.
FisEntry MakeFisEntry(const Partition& p) {
  FisEntry entry;
  std::memset(&entry, 0, sizeof entry);
  std::memcpy(entry.name, p.name, std::min(std::strlen(p.name), sizeof entry.name));
  entry.flash_base = p.start_blocks * kBlock;
  entry.size = p.size_blocks * kBlock;
  entry.data_length = p.data_length;
  return entry;
}

// The standard flash of 128 blocks: RedBoot 8, zImage 48, rd.gz 64, vendor 4
// and the FIS directory in the last block.
std::vector<Partition> StandardFlash(uint32_t redboot_data = 0x30000) {
  // The default RedBoot data of 0x30000 bytes takes three of its eight blocks, leaving five spare.
  // 0x80000 fills all eight, leaving none.
  return {{"RedBoot", 0, 8, redboot_data},
          {"zImage", 8, 48, 0x180000},
          {"rd.gz", 56, 64, 0x200000},
          {"vendor", 120, 4, 0x8000},
          {"FIS Directory", 127, 1, 0}};
}

// What the table holds for one partition after planning.
struct Row {
  uint32_t start_blocks;
  uint32_t size_blocks;
  // In bytes, unlike the block counts around it.
  int64_t datalen;
  int32_t balance;
  // Blocks the partition gained (positive) or gave up (negative) in the resize.
  int32_t resize;
  int32_t fneedupdate;
};

struct Case {
  const char* what;
  std::vector<Partition> fis;
  std::map<std::string, int64_t> images;  // file name and size in bytes
  // The answer of the bootloader comparison, which the planner asks only when the bootloader image
  // exists.
  bool bootloader_changed;
  int result;
  // Empty for the cases whose plan is refused.
  std::vector<Row> rows;  // RedBoot, zImage, rd.gz, vendor, FIS Directory
};

// Balance is the partition's blocks less the blocks its data needs, rounded up. In the first case
// rd.bin of 0x300001 bytes needs 49 blocks, one more than 0x300000 would, so rd.gz keeps 64 - 49 =
// 15 spare; vendor's 0x20000 takes 2 of 4. The FIS directory's 0 bytes leave its one block spare.
// A missing image keeps the installed length (rd.gz 0x200000, 32 spare) and is not marked for
// writing. In the fifth case zImage needs 50 blocks against 48 and rd.gz 61 against 64.
const Case kCases[] = {
    {"images that fit their partitions are written in place",
     StandardFlash(),
     {{"zImage", 0x200000}, {"rd.bin", 0x300000 + 1}, {"vendor", 0x20000}},
     false,
     0,
     {{0, 8, 0x30000, 5, 0, 0},
      {8, 48, 0x200000, 16, 0, 1},
      {56, 64, 0x300001, 15, 0, 1},
      {120, 4, 0x20000, 2, 0, 1},
      {127, 1, 0, 1, 0, 0}}},
    {"a missing image keeps its partition and the installed data length",
     StandardFlash(),
     {{"zImage", 0x200000}},
     false,
     0,
     {{0, 8, 0x30000, 5, 0, 0},
      {8, 48, 0x200000, 16, 0, 1},
      {56, 64, 0x200000, 32, 0, 0},
      {120, 4, 0x8000, 3, 0, 0},
      {127, 1, 0, 1, 0, 0}}},
    {"a bootloader that differs from the installed one is written",
     StandardFlash(),
     {{"RedBoot.msys", 0x40000}},
     true,
     0,
     {{0, 8, 0x40000, 4, 0, 1},
      {8, 48, 0x180000, 24, 0, 0},
      {56, 64, 0x200000, 32, 0, 0},
      {120, 4, 0x8000, 3, 0, 0},
      {127, 1, 0, 1, 0, 0}}},
    {"a bootloader like the installed one is kept",
     StandardFlash(),
     {{"RedBoot.msys", 0x40000}},
     false,
     0,
     {{0, 8, 0x30000, 5, 0, 0},
      {8, 48, 0x180000, 24, 0, 0},
      {56, 64, 0x200000, 32, 0, 0},
      {120, 4, 0x8000, 3, 0, 0},
      {127, 1, 0, 1, 0, 0}}},
    // zImage needs two blocks more than its partition holds, RedBoot has no
    // spare block and rd.gz three: zImage grows by two blocks, rd.gz shrinks
    // by two and its start moves up by two, and both are rewritten.
    {"zImage takes two blocks from rd.gz",
     StandardFlash(0x80000),
     {{"zImage", 50 * kBlock - 0x100}, {"rd.bin", 61 * kBlock - 5}},
     false,
     0,
     {{0, 8, 0x80000, 0, 0, 0},
      {8, 50, 50 * kBlock - 0x100, 0, 2, 1},
      {58, 62, 61 * kBlock - 5, 1, -2, 1},
      {120, 4, 0x8000, 3, 0, 0},
      {127, 1, 0, 1, 0, 0}}},
    {"a donor before the taker moves the taker's start down",
     StandardFlash(0x80000),
     {{"zImage", 40 * kBlock}, {"rd.bin", 65 * kBlock}},
     false,
     0,
     {{0, 8, 0x80000, 0, 0, 0},
      {8, 47, 40 * kBlock, 7, -1, 1},
      {55, 65, 65 * kBlock, 0, 1, 1},
      {120, 4, 0x8000, 3, 0, 0},
      {127, 1, 0, 1, 0, 0}}},
    {"only the fixed vendor partition has spare blocks",
     {{"RedBoot", 0, 8, 0x80000},
      {"zImage", 8, 48, 0},
      {"rd.gz", 56, 64, 64 * kBlock},
      {"vendor", 120, 7, 0},
      {"FIS Directory", 127, 1, 0x10000}},
     {{"zImage", 49 * kBlock}},
     false,
     -1,
     {}},
    {"images larger than the flash",
     StandardFlash(),
     {{"zImage", 60 * kBlock}, {"rd.bin", 70 * kBlock}},
     false,
     -1,
     {}},
    {"a partition of the table missing from the FIS directory",
     {{"RedBoot", 0, 8, 0}, {"zImage", 8, 48, 0}, {"FIS Directory", 127, 1, 0}},
     {},
     false,
     -1,
     {}},
    {"no FIS directory entry to tell the flash size",
     {{"RedBoot", 0, 8, 0}, {"zImage", 8, 48, 0}, {"rd.gz", 56, 64, 0}, {"vendor", 120, 4, 0}},
     {},
     false,
     -1,
     {}},
};

TEST(MtdPlan, LayoutsAndImages) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    std::vector<FisEntry> fis;
    for (const Partition& p : c.fis) fis.push_back(MakeFisEntry(p));
    // Capacity-sized and zero past the built-in entries, so the check after the loop can see
    // whether planning wrote beyond the count.
    PatchInfoEntry table[kMtdTableCapacity] = {};
    std::copy(std::begin(kMtdPatchTable), std::end(kMtdPatchTable), table);
    std::vector<std::string> asked;
    MtdImages images;
    // Records every size query so their order and number can be checked; a file the case does not
    // list counts as missing.
    images.size = [&](const char* file, int64_t* size) {
      asked.push_back(file);
      auto found = c.images.find(file);
      if (found == c.images.end()) return false;
      *size = found->second;
      return true;
    };
    // The "compare " prefix tells this query apart from the size queries in the same record.
    images.bootloader_changed = [&](const char* file, int64_t) {
      asked.push_back(std::string("compare ") + file);
      return c.bootloader_changed;
    };
    const int result = MtdPlanLayout(table, kMtdPatchCount, fis.data(),
                                     static_cast<int>(fis.size()), kBlock, images);
    // The refused cases: vendor's seven spare blocks are fixed and RedBoot's data fills its eight,
    // so zImage's one missing block has no donor. Images of 60 and 70 blocks exceed the 128-block
    // flash. Two table partitions are absent from the FIS directory. There is no FIS Directory
    // entry.
    ASSERT_EQ(result, c.result);
    if (result != 0) continue;
    // Every entry is asked for its size once, in table order. The bootloader comparison comes
    // right after the bootloader's size, and only when that image exists.
    std::vector<std::string> expected_asks = {"RedBoot.msys", "zImage", "rd.bin", "vendor",
                                              "FIS Directory"};
    if (c.images.count("RedBoot.msys") != 0) {
      expected_asks.insert(expected_asks.begin() + 1, "compare RedBoot.msys");
    }
    EXPECT_EQ(asked, expected_asks) << "asked once per entry, in table order";
    ASSERT_EQ(c.rows.size(), static_cast<size_t>(kMtdPatchCount));
    for (int i = 0; i < kMtdPatchCount; ++i) {
      const PatchInfoEntry& entry = table[i];
      const Row& row = c.rows[i];
      EXPECT_EQ(entry.start, row.start_blocks * kBlock) << entry.part;
      EXPECT_EQ(entry.size, row.size_blocks * kBlock) << entry.part;
      EXPECT_EQ(entry.datalen, row.datalen) << entry.part;
      EXPECT_EQ(entry.balance, row.balance) << entry.part;
      EXPECT_EQ(entry.resize, row.resize) << entry.part;
      EXPECT_EQ(entry.fneedupdate, row.fneedupdate) << entry.part;
    }
    EXPECT_EQ(table[kMtdPatchCount].part, nullptr) << "the entries after the table stay zero";
  }
}

// A zero erase block, a null FIS array and a zero count are each refused. With valid arguments and
// no images at all the plan succeeds.
TEST(MtdPlan, RefusesAZeroEraseBlockAndAMissingImage) {
  PatchInfoEntry table[kMtdTableCapacity] = {};
  std::copy(std::begin(kMtdPatchTable), std::end(kMtdPatchTable), table);
  std::vector<FisEntry> fis;
  for (const Partition& p : StandardFlash()) fis.push_back(MakeFisEntry(p));
  MtdImages images;
  images.size = [](const char*, int64_t*) { return false; };
  images.bootloader_changed = [](const char*, int64_t) { return true; };
  EXPECT_EQ(UPDTPlanPatch(table, kMtdPatchCount, fis.data(), 5, 0, images), -1);
  EXPECT_EQ(UPDTPlanPatch(table, kMtdPatchCount, nullptr, 5, kBlock, images), -1);
  EXPECT_EQ(UPDTPlanPatch(table, kMtdPatchCount, fis.data(), 0, kBlock, images), -1);
  EXPECT_EQ(UPDTPlanPatch(table, kMtdPatchCount, fis.data(), 5, kBlock, images), 0);
}

// FisEntryName returns all 16 characters of an unterminated name.
TEST(MtdPlan, IndexLookupIgnoresCase) {
  FisEntry fis[3];
  std::memset(fis, 0, sizeof fis);
  std::strcpy(fis[0].name, "RedBoot");
  std::memcpy(fis[1].name, "ABCDEFGHIJKLMNOP", 16);  // all 16 bytes used, no terminator
  std::strcpy(fis[2].name, "zImage");
  EXPECT_EQ(GetIdxByName("zimage", fis, 3), 2);
  EXPECT_EQ(GetIdxByName("abcdefghijklmnop", fis, 3), 1);
  EXPECT_EQ(GetIdxByName("rd.gz", fis, 3), -1);
  EXPECT_EQ(GetIdxByName("zImage", fis, 2), -1) << "only the first count entries count";
  EXPECT_EQ(GetIdxByName(nullptr, fis, 3), -1);
  EXPECT_EQ(FisEntryName(fis[1]), "ABCDEFGHIJKLMNOP");
}

// Two entries overlap when one starts before the other ends. zImage at block 8 with 48 blocks ends
// at 56, exactly where rd.gz begins, and that is allowed, while 50 blocks end at 58 and overlap.
// An entry of size 0 overlaps nothing. In the last case zImage starts at 0xFFFF0000 and ends
// 0x20000 later, past 4 GiB. The expected 0 shows that such an entry is accepted and is not
// counted as overlapping rd.gz at block 0.
TEST(MtdPlan, OverlappingFisEntriesAreRefused) {
  struct Case {
    const char* what;
    std::vector<Partition> fis;
    int result;
  } cases[] = {
      {"the standard flash", StandardFlash(), 0},
      {"partitions that only touch", {{"zImage", 8, 48, 0}, {"rd.gz", 56, 64, 0}}, 0},
      {"an empty entry inside another", {{"zImage", 8, 48, 0}, {"RedBoot Config", 20, 0, 0}}, 0},
      {"zImage grown, rd.gz not yet moved", {{"zImage", 8, 50, 0}, {"rd.gz", 56, 64, 0}}, -1},
      {"one entry inside another", {{"rd.gz", 56, 64, 0}, {"vendor", 60, 4, 0}}, -1},
      {"the same place twice", {{"zImage", 8, 48, 0}, {"zImage", 8, 48, 0}}, -1},
      {"reaching past 4 GiB", {{"zImage", 0xFFFF, 2, 0}, {"rd.gz", 0, 1, 0}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<FisEntry> fis;
    for (const Partition& p : c.fis) fis.push_back(MakeFisEntry(p));
    EXPECT_EQ(UPDTCheckFisLayout(fis.data(), static_cast<int>(fis.size())), c.result);
  }
}

// vendor, RedBoot Config and the FIS directory are fixed whatever their case; RedBoot, zImage,
// rd.gz and null are not.
TEST(MtdPlan, FixedPartitions) {
  struct Case {
    const char* name;
    int fixed;
  };
  const Case cases[] = {{"vendor", 1},  {"VENDOR", 1}, {"RedBoot Config", 1}, {"fis directory", 1},
                        {"RedBoot", 0}, {"zImage", 0}, {"rd.gz", 0},          {nullptr, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(UPDTIsFixedPartition(c.name), c.fixed) << (c.name ? c.name : "(null)");
  }
}

// One row in erase blocks, with balance as the spare blocks, negative when the image needs more.
struct Layout {
  const char* part;
  uint32_t start_blocks;
  uint32_t size_blocks;
  int32_t balance;
};

// The working MTD table as the init leaves it.
std::vector<PatchInfoEntry> FillTable(const std::vector<Layout>& rows) {
  std::vector<PatchInfoEntry> table(kMtdTableCapacity);
  std::copy(std::begin(kMtdPatchTable), std::end(kMtdPatchTable), table.begin());
  for (size_t i = 0; i < rows.size(); ++i) {
    PatchInfoEntry& entry = table[i];
    EXPECT_STREQ(entry.part, rows[i].part);
    entry.start = rows[i].start_blocks * kBlock;
    entry.size = rows[i].size_blocks * kBlock;
    entry.balance = rows[i].balance;
    // Only rows short of blocks start marked for writing.
    entry.fneedupdate = rows[i].balance < 0 ? 1 : 0;
  }
  return table;
}

// zImage lacks two blocks, RedBoot has none to spare and rd.gz three: zImage
// grows by two, rd.gz gives two away and its start moves up by two.
TEST(MtdPlanResize, ZImageTakesTwoBlocksFromRdGz) {
  std::vector<PatchInfoEntry> table = FillTable({{"RedBoot", 0, 4, 0},
                                                 {"zImage", 4, 16, -2},
                                                 {"rd.gz", 20, 20, 3},
                                                 {"vendor", 40, 8, 6},
                                                 {"FIS Directory", 48, 1, 0}});
  ASSERT_EQ(ErrUPDTAdjustPartitionSize(table.data(), kMtdPatchCount, kBlock), 0);
  struct Expect {
    uint32_t start_blocks;
    uint32_t size_blocks;
    int32_t balance;
    int32_t resize;
    int32_t fneedupdate;
  };
  // rd.gz's start moves from block 20 to 22 and it gives 2 of its 3 spare blocks, so it is
  // rewritten with 1 left. vendor keeps 6 spare because it is fixed.
  const Expect expected[] = {
      {0, 4, 0, 0, 0}, {4, 18, 0, 2, 1}, {22, 18, 1, -2, 1}, {40, 8, 6, 0, 0}, {48, 1, 0, 0, 0}};
  for (int i = 0; i < kMtdPatchCount; ++i) {
    const PatchInfoEntry& entry = table[i];
    EXPECT_EQ(entry.start, expected[i].start_blocks * kBlock) << entry.part;
    EXPECT_EQ(entry.size, expected[i].size_blocks * kBlock) << entry.part;
    EXPECT_EQ(entry.balance, expected[i].balance) << entry.part;
    EXPECT_EQ(entry.resize, expected[i].resize) << entry.part;
    EXPECT_EQ(entry.fneedupdate, expected[i].fneedupdate) << entry.part;
  }
}

TEST(MtdPlanResize, NegativeBalanceWhenNoPartitionCanGive) {
  struct Case {
    const char* what;
    std::vector<Layout> rows;
  };
  // In the first layout vendor alone has spare blocks and it is fixed. In the second, zImage lacks
  // three blocks and rd.gz can give only two.
  const Case cases[] = {
      {"only the fixed vendor has spare blocks",
       {{"RedBoot", 0, 4, 0},
        {"zImage", 4, 16, -1},
        {"rd.gz", 20, 20, 0},
        {"vendor", 40, 8, 6},
        {"FIS Directory", 48, 1, 0}}},
      {"spare blocks run out",
       {{"RedBoot", 0, 4, 0},
        {"zImage", 4, 16, -3},
        {"rd.gz", 20, 20, 2},
        {"vendor", 40, 8, 0},
        {"FIS Directory", 48, 1, 0}}},
  };
  for (const Case& c : cases) {
    std::vector<PatchInfoEntry> table = FillTable(c.rows);
    EXPECT_EQ(ErrUPDTAdjustPartitionSize(table.data(), kMtdPatchCount, kBlock), -1) << c.what;
  }
  // The unchanged built-in table, for the null-table and zero-count checks.
  std::vector<PatchInfoEntry> table = FillTable({});
  EXPECT_EQ(ErrUPDTAdjustPartitionSize(nullptr, 5, kBlock), -1);
  EXPECT_EQ(ErrUPDTAdjustPartitionSize(table.data(), 0, kBlock), -1);
}

TEST(MtdPlanResize, DonorBeforeTheTakerMovesItsStartDown) {
  // zImage (blocks 8 to 24, four spare) gives rd.gz its one missing block. zImage shrinks to 15
  // blocks with 3 spare, and rd.gz's start moves down from 24 to 23, so it grows to 17. Only the
  // two of them are rewritten.
  std::vector<PatchInfoEntry> table = FillTable({{"RedBoot", 0, 8, 0},
                                                 {"zImage", 8, 16, 4},
                                                 {"rd.gz", 24, 16, -1},
                                                 {"vendor", 40, 8, 0},
                                                 {"FIS Directory", 48, 1, 0}});
  ASSERT_EQ(ErrUPDTAdjustPartitionSize(table.data(), kMtdPatchCount, kBlock), 0);
  EXPECT_EQ(table[0].fneedupdate, 0);
  EXPECT_EQ(table[0].size, 8 * kBlock);
  EXPECT_EQ(table[1].start, 8 * kBlock);
  EXPECT_EQ(table[1].size, 15 * kBlock);
  EXPECT_EQ(table[1].balance, 3);
  EXPECT_EQ(table[1].fneedupdate, 1);
  EXPECT_EQ(table[2].start, 23 * kBlock);
  EXPECT_EQ(table[2].size, 17 * kBlock);
  EXPECT_EQ(table[2].balance, 0);
  EXPECT_EQ(table[3].start, 40 * kBlock);
  EXPECT_EQ(table[3].fneedupdate, 0);
}

// The bootloader (the entry whose file is "RedBoot.msys") never gives blocks
// away, not even as the first entry of the table with the most to spare.
TEST(MtdPlanResize, BootloaderNeverDonates) {
  struct Case {
    const char* what;
    std::vector<Layout> rows;
    int result;
  };
  // RedBoot has five spare blocks, more than rd.gz's three, yet zImage's two come from rd.gz.
  // zImage grows from 16 to 18 blocks, and rd.gz's start moves from 24 to 26, leaving it one
  // spare. When RedBoot alone has spare blocks, the resize is refused.
  const Case cases[] = {
      {"the bootloader has the most spare blocks",
       {{"RedBoot", 0, 8, 5},
        {"zImage", 8, 16, -2},
        {"rd.gz", 24, 16, 3},
        {"vendor", 40, 8, 0},
        {"FIS Directory", 48, 1, 0}},
       0},
      {"only the bootloader has spare blocks",
       {{"RedBoot", 0, 8, 5},
        {"zImage", 8, 16, -1},
        {"rd.gz", 24, 16, 0},
        {"vendor", 40, 8, 0},
        {"FIS Directory", 48, 1, 0}},
       -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<PatchInfoEntry> table = FillTable(c.rows);
    EXPECT_EQ(ErrUPDTAdjustPartitionSize(table.data(), kMtdPatchCount, kBlock), c.result);
    // RedBoot is checked even when the resize is refused, so a refused resize must leave it as it
    // was.
    EXPECT_EQ(table[0].start, 0u);
    EXPECT_EQ(table[0].size, 8 * kBlock);
    EXPECT_EQ(table[0].resize, 0);
    EXPECT_EQ(table[0].balance, 5);
    EXPECT_EQ(table[0].fneedupdate, 0);
    if (c.result == 0) {
      EXPECT_EQ(table[1].start, 8 * kBlock);
      EXPECT_EQ(table[1].size, 18 * kBlock);
      EXPECT_EQ(table[2].start, 26 * kBlock);
      EXPECT_EQ(table[2].size, 14 * kBlock);
      EXPECT_EQ(table[2].balance, 1);
    }
  }
}

// The flash size is what the FIS directory spans, computed wide: one whose
// FIS directory reaches beyond the 32-bit flash address space (an erased
// size field, say) is refused instead of wrapping round to a plausible size.
TEST(MtdPlan, FlashSizeIsComputedWide) {
  struct Case {
    const char* what;
    uint32_t boot_base;
    uint32_t fis_base;
    uint32_t fis_size;
    int result;
  };
  // In the first case the FIS directory ends at 0xFFFF0000 + 0x10000, exactly 4 GiB, and is
  // accepted. In the third, 0x7F0000 + 0xFF820000 is 0x100010000, 0x10000 past 4 GiB. Cut to 32
  // bits that end would be 0x10000, which must not pass for a flash size.
  const Case cases[] = {
      {"flash mapped at the top of the address space", 0xFF800000, 0xFFFF0000, 0x10000, 0},
      {"FIS directory with an erased size field", 0, 0x7F0000, 0xFFFFFFFF, -1},
      {"FIS directory said to end just past 4 GiB", 0x100000, 0x7F0000, 0xFF820000, -1},
  };
  MtdImages images;  // an update without images: every partition is kept
  images.size = [](const char*, int64_t*) { return false; };
  images.bootloader_changed = [](const char*, int64_t) { return false; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Five one-block entries in table order, each half full, at consecutive blocks from boot_base.
    // The FIS directory entry is then moved and sized by the case.
    std::vector<FisEntry> fis(5);
    const char* names[] = {"RedBoot", "zImage", "rd.gz", "vendor", "FIS Directory"};
    for (size_t i = 0; i < fis.size(); ++i) {
      std::memset(&fis[i], 0, sizeof fis[i]);
      std::strcpy(fis[i].name, names[i]);
      fis[i].flash_base = c.boot_base + static_cast<uint32_t>(i) * kBlock;
      fis[i].size = kBlock;
      fis[i].data_length = kBlock / 2;
    }
    fis[4].flash_base = c.fis_base;
    fis[4].size = c.fis_size;
    PatchInfoEntry table[kMtdTableCapacity] = {};
    std::copy(std::begin(kMtdPatchTable), std::end(kMtdPatchTable), table);
    EXPECT_EQ(UPDTPlanPatch(table, kMtdPatchCount, fis.data(), static_cast<int>(fis.size()), kBlock,
                            images),
              c.result);
  }
}

}  // namespace

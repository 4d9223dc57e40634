/*
 * Tests the global working tables: name lookups in the device table and among FIS entries, the
 * fixed-partition rule, and the resize step that moves erase blocks between neighbouring
 * partitions. Each resize test calls FillTable first. FillTable resets the globals through
 * UPDTPrepareMtdTables and then lays out start, size and balance in erase blocks. So no test
 * depends on what an earlier one left in the shared table.
 */
#include "bootimage/mtd_patch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// One erase block of 64 KiB; every layout below is counted in these, so 4 blocks stand for 0x40000
// bytes.
constexpr uint32_t kBlock = 0x10000;

// One row of the working table in erase blocks. balance is the blocks the partition has to spare,
// and it is negative when its image needs that many more.
struct Layout {
  const char* part;
  uint32_t start_blocks;
  uint32_t size_blocks;
  int32_t balance;
};

// Fills the working MTD table as the init would leave it.
void FillTable(const std::vector<Layout>& rows) {
  // Resets the working tables, so every layout starts from the built-in table whatever an earlier
  // test changed; the erase-block size is set after it.
  UPDTPrepareMtdTables();
  gEraseBlockSize = kBlock;
  for (size_t i = 0; i < rows.size(); ++i) {
    PatchInfoEntry& entry = gMtdPatchTable[i];
    // Rows must follow the built-in table's order. A mismatch fails the assertion and returns from
    // FillTable, leaving the later rows unfilled.
    ASSERT_STREQ(entry.part, rows[i].part);
    entry.start = rows[i].start_blocks * kBlock;
    entry.size = rows[i].size_blocks * kBlock;
    entry.balance = rows[i].balance;
    // Only a partition short of blocks starts marked for writing; the resize step marks the others
    // it moves.
    entry.fneedupdate = rows[i].balance < 0 ? 1 : 0;
  }
}

// Names match whatever their case. A name the table lacks and a null name both give null.
TEST(MtdPatchTables, DeviceAndIndexLookupIgnoreCase) {
  UPDTPrepareMtdTables();
  EXPECT_STREQ(SzUPDTGetDeviceByName("redboot"), "/dev/mtd0");
  EXPECT_STREQ(SzUPDTGetDeviceByName("ZIMAGE"), "/dev/mtd1");
  EXPECT_STREQ(SzUPDTGetDeviceByName("rd.gz"), "/dev/mtd2");
  EXPECT_STREQ(SzUPDTGetDeviceByName("vendor"), "/dev/mtd3");
  EXPECT_STREQ(SzUPDTGetDeviceByName("fis directory"), "/dev/mtd4");
  EXPECT_EQ(SzUPDTGetDeviceByName("RedBoot Config"), nullptr);
  EXPECT_EQ(SzUPDTGetDeviceByName(nullptr), nullptr);
  // Preparing the tables also sets the FIS directory's device.
  EXPECT_STREQ(gszDevMtdPartition, "/dev/mtd4");

  FisEntry fis[3];
  std::memset(fis, 0, sizeof fis);
  std::strcpy(fis[0].name, "RedBoot");
  std::memcpy(fis[1].name, "ABCDEFGHIJKLMNOP", 16);  // all 16 bytes used, no terminator
  std::strcpy(fis[2].name, "zImage");
  EXPECT_EQ(GetIdxByName("zimage", fis, 3), 2);
  // A name using all 16 bytes still matches, so the comparison stops at the field's size and does
  // not need a terminator.
  EXPECT_EQ(GetIdxByName("abcdefghijklmnop", fis, 3), 1);
  EXPECT_EQ(GetIdxByName("rd.gz", fis, 3), -1);
  EXPECT_EQ(GetIdxByName("zImage", fis, 2), -1) << "only the first count entries count";
  EXPECT_EQ(GetIdxByName(nullptr, fis, 3), -1);
}

// vendor, RedBoot Config and the FIS directory are fixed whatever their case; RedBoot, zImage,
// rd.gz and null are not.
TEST(MtdPatchTables, FixedPartitions) {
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

// zImage lacks two blocks, RedBoot has none to spare and rd.gz three: zImage
// grows by two, rd.gz gives two away and its start moves up by two.
TEST(MtdPatchResize, ZImageTakesTwoBlocksFromRdGz) {
  FillTable({{"RedBoot", 0, 4, 0},
             {"zImage", 4, 16, -2},
             {"rd.gz", 20, 20, 3},
             {"vendor", 40, 8, 6},
             {"FIS Directory", 48, 1, 0}});
  ASSERT_EQ(ErrUPDTAdjustPartitionSize(gMtdPatchTable, gMtdPatchCount), 0);
  struct Expect {
    uint32_t start_blocks;
    uint32_t size_blocks;
    int32_t balance;
    int32_t resize;
    int32_t fneedupdate;
  };
  // rd.gz is rewritten because its start moved from block 20 to 22, and it keeps 1 of its 3 spare
  // blocks. vendor keeps its six spare blocks because it is fixed.
  const Expect expected[] = {
      {0, 4, 0, 0, 0}, {4, 18, 0, 2, 1}, {22, 18, 1, -2, 1}, {40, 8, 6, 0, 0}, {48, 1, 0, 0, 0}};
  for (int i = 0; i < gMtdPatchCount; ++i) {
    const PatchInfoEntry& entry = gMtdPatchTable[i];
    EXPECT_EQ(entry.start, expected[i].start_blocks * kBlock) << entry.part;
    EXPECT_EQ(entry.size, expected[i].size_blocks * kBlock) << entry.part;
    EXPECT_EQ(entry.balance, expected[i].balance) << entry.part;
    EXPECT_EQ(entry.resize, expected[i].resize) << entry.part;
    EXPECT_EQ(entry.fneedupdate, expected[i].fneedupdate) << entry.part;
  }
}

TEST(MtdPatchResize, NegativeBalanceWhenNoPartitionCanGive) {
  struct Case {
    const char* what;
    std::vector<Layout> rows;
  };
  // In the first layout only the fixed vendor has spare blocks. In the second, zImage lacks three
  // blocks but rd.gz can give only two.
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
    FillTable(c.rows);
    EXPECT_EQ(ErrUPDTAdjustPartitionSize(gMtdPatchTable, gMtdPatchCount), -1) << c.what;
  }
  // A null table and an empty one are refused as well.
  EXPECT_EQ(ErrUPDTAdjustPartitionSize(nullptr, 5), -1);
  EXPECT_EQ(ErrUPDTAdjustPartitionSize(gMtdPatchTable, 0), -1);
}

// zImage (blocks 8 to 24, four spare) gives rd.gz the one block it lacks. zImage shrinks to 15
// blocks and rd.gz's start moves down from 24 to 23, growing it to 17; vendor, after both, stays
// at block 40.
TEST(MtdPatchResize, DonorBeforeTheTakerMovesItsStartDown) {
  FillTable({{"RedBoot", 0, 8, 0},
             {"zImage", 8, 16, 4},
             {"rd.gz", 24, 16, -1},
             {"vendor", 40, 8, 0},
             {"FIS Directory", 48, 1, 0}});
  ASSERT_EQ(ErrUPDTAdjustPartitionSize(gMtdPatchTable, gMtdPatchCount), 0);
  // RedBoot neither gives nor takes blocks, so it is not marked for writing.
  EXPECT_EQ(gMtdPatchTable[0].fneedupdate, 0);
  EXPECT_EQ(gMtdPatchTable[0].size, 8 * kBlock);
  EXPECT_EQ(gMtdPatchTable[1].start, 8 * kBlock);
  EXPECT_EQ(gMtdPatchTable[1].size, 15 * kBlock);
  EXPECT_EQ(gMtdPatchTable[1].balance, 3);
  EXPECT_EQ(gMtdPatchTable[1].fneedupdate, 1);
  EXPECT_EQ(gMtdPatchTable[2].start, 23 * kBlock);
  EXPECT_EQ(gMtdPatchTable[2].size, 17 * kBlock);
  EXPECT_EQ(gMtdPatchTable[2].balance, 0);
  EXPECT_EQ(gMtdPatchTable[3].start, 40 * kBlock);
  EXPECT_EQ(gMtdPatchTable[3].fneedupdate, 0);
}

}  // namespace

// Planning without a flash: FIS layouts and image sizes in, the working table
// out. Sizes are given in erase blocks of 64 KiB.
#include "bootimage/mtd/plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "bootimage/mtd/fis_layout_testutil.h"

namespace {

using fis_layout::kBlock;
using fis_layout::MakeFisEntry;
using fis_layout::Partition;
using fis_layout::StandardFlash;

// What the table holds for one partition after planning; start and size in
// erase blocks, update for fneedupdate. Left out, resize and update are 0.
struct Row {
  uint32_t start;
  uint32_t size;
  int64_t datalen;
  // Checked after any resize, by which point the planner has already moved blocks to a short
  // entry.
  int32_t balance;
  int32_t resize = 0;
  int32_t update = 0;
};

struct Case {
  // Passed to SCOPED_TRACE, so a failing check names its case.
  const char* what;
  std::vector<Partition> fis;
  std::map<std::string, int64_t> images;  // file name and size in bytes
  // The one answer the bootloader_changed callback gives in this case.
  bool bootloader_changed;
  // The expected return of MtdPlanLayout; rows are checked only when it is 0.
  int result;
  std::vector<Row> rows;  // RedBoot, zImage, rd.gz, vendor, FIS Directory
};

// Worked numbers for the first case, with 64 KiB blocks. zImage's 0x200000 bytes are 32 blocks,
// leaving 48 - 32 = 16. rd.bin is one byte over 48 blocks, so it rounds up to 49, leaving 64 - 49
// = 15. vendor's 0x20000 bytes are 2 of its 4 blocks. RedBoot is absent from the images, so it
// keeps its installed 0x30000 bytes, 3 of 8 blocks, for a balance of 5. The written images total
// 83 of the 128 blocks the flash spans, so the plan is not refused.
const Case kCases[] = {
    {.what = "images that fit their partitions are written in place",
     .fis = StandardFlash(),
     .images = {{"zImage", 0x200000}, {"rd.bin", 0x300000 + 1}, {"vendor", 0x20000}},
     .bootloader_changed = false,
     .result = 0,
     .rows = {{.start = 0, .size = 8, .datalen = 0x30000, .balance = 5},
              {.start = 8, .size = 48, .datalen = 0x200000, .balance = 16, .update = 1},
              {.start = 56, .size = 64, .datalen = 0x300001, .balance = 15, .update = 1},
              {.start = 120, .size = 4, .datalen = 0x20000, .balance = 2, .update = 1},
              {.start = 127, .size = 1, .datalen = 0, .balance = 1}}},
    {.what = "a missing image keeps its partition and the installed data length",
     .fis = StandardFlash(),
     .images = {{"zImage", 0x200000}},
     .bootloader_changed = false,
     .result = 0,
     .rows = {{.start = 0, .size = 8, .datalen = 0x30000, .balance = 5},
              {.start = 8, .size = 48, .datalen = 0x200000, .balance = 16, .update = 1},
              {.start = 56, .size = 64, .datalen = 0x200000, .balance = 32},
              {.start = 120, .size = 4, .datalen = 0x8000, .balance = 3},
              {.start = 127, .size = 1, .datalen = 0, .balance = 1}}},
    {.what = "a bootloader that differs from the installed one is written",
     .fis = StandardFlash(),
     .images = {{"RedBoot.msys", 0x40000}},
     .bootloader_changed = true,
     .result = 0,
     .rows = {{.start = 0, .size = 8, .datalen = 0x40000, .balance = 4, .update = 1},
              {.start = 8, .size = 48, .datalen = 0x180000, .balance = 24},
              {.start = 56, .size = 64, .datalen = 0x200000, .balance = 32},
              {.start = 120, .size = 4, .datalen = 0x8000, .balance = 3},
              {.start = 127, .size = 1, .datalen = 0, .balance = 1}}},
    {.what = "a bootloader like the installed one is kept",
     .fis = StandardFlash(),
     .images = {{"RedBoot.msys", 0x40000}},
     .bootloader_changed = false,
     .result = 0,
     .rows = {{.start = 0, .size = 8, .datalen = 0x30000, .balance = 5},
              {.start = 8, .size = 48, .datalen = 0x180000, .balance = 24},
              {.start = 56, .size = 64, .datalen = 0x200000, .balance = 32},
              {.start = 120, .size = 4, .datalen = 0x8000, .balance = 3},
              {.start = 127, .size = 1, .datalen = 0, .balance = 1}}},
    // zImage needs two blocks more than its partition holds, RedBoot has no
    // spare block and rd.gz three: zImage grows by two blocks, rd.gz shrinks
    // by two and its start moves up by two, and both are rewritten.
    {.what = "zImage takes two blocks from rd.gz",
     .fis = StandardFlash(0x80000),
     .images = {{"zImage", 50 * kBlock - 0x100}, {"rd.bin", 61 * kBlock - 5}},
     .bootloader_changed = false,
     .result = 0,
     .rows = {{.start = 0, .size = 8, .datalen = 0x80000, .balance = 0},
              {.start = 8,
               .size = 50,
               .datalen = 50 * kBlock - 0x100,
               .balance = 0,
               .resize = 2,
               .update = 1},
              {.start = 58,
               .size = 62,
               .datalen = 61 * kBlock - 5,
               .balance = 1,
               .resize = -2,
               .update = 1},
              {.start = 120, .size = 4, .datalen = 0x8000, .balance = 3},
              {.start = 127, .size = 1, .datalen = 0, .balance = 1}}},
    {.what = "a donor before the taker moves the taker's start down",
     .fis = StandardFlash(0x80000),
     .images = {{"zImage", 40 * kBlock}, {"rd.bin", 65 * kBlock}},
     .bootloader_changed = false,
     .result = 0,
     .rows =
         {{.start = 0, .size = 8, .datalen = 0x80000, .balance = 0},
          {.start = 8, .size = 47, .datalen = 40 * kBlock, .balance = 7, .resize = -1, .update = 1},
          {.start = 55, .size = 65, .datalen = 65 * kBlock, .balance = 0, .resize = 1, .update = 1},
          {.start = 120, .size = 4, .datalen = 0x8000, .balance = 3},
          {.start = 127, .size = 1, .datalen = 0, .balance = 1}}},
    {.what = "only the fixed vendor partition has spare blocks",
     .fis = {{.name = "RedBoot", .start = 0, .size = 8, .data_length = 0x80000},
             {.name = "zImage", .start = 8, .size = 48, .data_length = 0},
             {.name = "rd.gz", .start = 56, .size = 64, .data_length = 64 * kBlock},
             {.name = "vendor", .start = 120, .size = 7, .data_length = 0},
             {.name = "FIS Directory", .start = 127, .size = 1, .data_length = 0x10000}},
     .images = {{"zImage", 49 * kBlock}},
     .bootloader_changed = false,
     .result = -1,
     .rows = {}},
    {.what = "images larger than the flash",
     .fis = StandardFlash(),
     .images = {{"zImage", 60 * kBlock}, {"rd.bin", 70 * kBlock}},
     .bootloader_changed = false,
     .result = -1,
     .rows = {}},
    {.what = "a partition of the table missing from the FIS directory",
     .fis = {{.name = "RedBoot", .start = 0, .size = 8, .data_length = 0},
             {.name = "zImage", .start = 8, .size = 48, .data_length = 0},
             {.name = "FIS Directory", .start = 127, .size = 1, .data_length = 0}},
     .images = {},
     .bootloader_changed = false,
     .result = -1,
     .rows = {}},
    {.what = "no FIS directory entry to tell the flash size",
     .fis = {{.name = "RedBoot", .start = 0, .size = 8, .data_length = 0},
             {.name = "zImage", .start = 8, .size = 48, .data_length = 0},
             {.name = "rd.gz", .start = 56, .size = 64, .data_length = 0},
             {.name = "vendor", .start = 120, .size = 4, .data_length = 0}},
     .images = {},
     .bootloader_changed = false,
     .result = -1,
     .rows = {}},
};

// Runs every case of kCases through MtdPlanLayout with 64 KiB erase blocks, recording the
// callbacks' questions; refused cases check only the result.
TEST(MtdPlan, LayoutsAndImages) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    std::vector<FisEntry> fis;
    for (const Partition& p : c.fis) fis.push_back(MakeFisEntry(p));
    // A working copy of the built-in rows in a zeroed table of full capacity, so the entries
    // beyond them start null.
    PatchInfoEntry table[kMtdTableCapacity] = {};
    std::copy(std::begin(kMtdPatchTable), std::end(kMtdPatchTable), table);
    std::vector<std::string> asked;
    MtdImages images;
    // An image missing from the case's map answers false, so planning keeps that partition's
    // installed data.
    images.size = [&](const char* file, int64_t* size) {
      asked.push_back(file);
      auto found = c.images.find(file);
      if (found == c.images.end()) return false;
      *size = found->second;
      return true;
    };
    // Prefixed so the test can tell the comparison apart from a size question about the same file.
    images.bootloader_changed = [&](const char* file, int64_t) {
      asked.push_back(std::string("compare ") + file);
      return c.bootloader_changed;
    };
    // Resize cases, in blocks. An image of 50 blocks less 0x100 bytes still needs 50 of zImage's
    // 48, a balance of -2, while rd.bin's 61 leave rd.gz 3 spare. In the donor-before case,
    // zImage's 40 leave 8 spare and rd.bin's 65 lack one, so zImage gives one block and rd.gz
    // moves down to 55. With only vendor having spare blocks, the resize finds no donor and the
    // plan fails.
    const int result = MtdPlanLayout(table, kMtdPatchCount, fis.data(),
                                     static_cast<int>(fis.size()), kBlock, images);
    ASSERT_EQ(result, c.result);
    // A refused plan may have changed part of the table, so its rows are not compared.
    if (result != 0) continue;
    std::vector<std::string> expected_asks = {"RedBoot.msys", "zImage", "rd.bin", "vendor",
                                              "FIS Directory"};
    // The comparison question comes right after the size question for RedBoot.msys, and only when
    // the update carries it, since planning asks bootloader_changed only once a size was found.
    if (c.images.count("RedBoot.msys") != 0) {
      expected_asks.insert(expected_asks.begin() + 1, "compare RedBoot.msys");
    }
    EXPECT_EQ(asked, expected_asks) << "asked once per entry, in table order";
    ASSERT_EQ(c.rows.size(), static_cast<size_t>(kMtdPatchCount));
    for (int i = 0; i < kMtdPatchCount; ++i) {
      const PatchInfoEntry& entry = table[i];
      const Row& row = c.rows[i];
      // The rows count in blocks, while the table holds bytes.
      EXPECT_EQ(entry.start, row.start * kBlock) << entry.part;
      EXPECT_EQ(entry.size, row.size * kBlock) << entry.part;
      EXPECT_EQ(entry.datalen, row.datalen) << entry.part;
      EXPECT_EQ(entry.balance, row.balance) << entry.part;
      EXPECT_EQ(entry.resize, row.resize) << entry.part;
      EXPECT_EQ(entry.fneedupdate, row.update) << entry.part;
    }
    // Planning got kMtdPatchCount entries, so the sixth entry of the zeroed table must stay
    // untouched.
    EXPECT_EQ(table[kMtdPatchCount].part, nullptr) << "the entries after the table stay zero";
  }
}

// With every image missing, only the arguments decide. A zero erase block, a null FIS image and an
// empty one are refused, while the standard flash with nothing to write is planned.
TEST(MtdPlan, RefusesAZeroEraseBlockAndAMissingImage) {
  PatchInfoEntry table[kMtdTableCapacity] = {};
  std::copy(std::begin(kMtdPatchTable), std::end(kMtdPatchTable), table);
  std::vector<FisEntry> fis;
  for (const Partition& p : StandardFlash()) fis.push_back(MakeFisEntry(p));
  MtdImages images;
  images.size = [](const char*, int64_t*) { return false; };
  images.bootloader_changed = [](const char*, int64_t) { return true; };
  // The FIS arguments are valid, so this call fails on the zero erase block.
  EXPECT_EQ(UPDTPlanPatch(table, kMtdPatchCount, fis.data(), 5, 0, images), -1);
  EXPECT_EQ(UPDTPlanPatch(table, kMtdPatchCount, nullptr, 5, kBlock, images), -1);
  EXPECT_EQ(UPDTPlanPatch(table, kMtdPatchCount, fis.data(), 0, kBlock, images), -1);
  // Every partition is kept with its installed data, so balances come out 5, 24, 32, 3 and 1 and
  // no blocks are needed against the flash's 128. bootloader_changed is never asked.
  EXPECT_EQ(UPDTPlanPatch(table, kMtdPatchCount, fis.data(), 5, kBlock, images), 0);
}

// Entries are zeroed first, so strcpy leaves padded names while the middle entry fills all 16
// bytes.
TEST(MtdPlan, IndexLookupIgnoresCase) {
  FisEntry fis[3];
  std::memset(fis, 0, sizeof fis);
  std::strcpy(fis[0].name, "RedBoot");
  std::memcpy(fis[1].name, "ABCDEFGHIJKLMNOP", 16);  // all 16 bytes used, no terminator
  std::strcpy(fis[2].name, "zImage");
  EXPECT_EQ(GetIdxByName("zimage", fis, 3), 2);
  // A match on the unterminated name shows the lookup reads all 16 bytes and stops there.
  EXPECT_EQ(GetIdxByName("abcdefghijklmnop", fis, 3), 1);
  EXPECT_EQ(GetIdxByName("rd.gz", fis, 3), -1);
  EXPECT_EQ(GetIdxByName("zImage", fis, 2), -1) << "only the first count entries count";
  EXPECT_EQ(GetIdxByName(nullptr, fis, 3), -1);
  EXPECT_EQ(FisEntryName(fis[1]), "ABCDEFGHIJKLMNOP");
}

// Each case builds its FIS entries from partitions given in erase blocks and checks whether any
// two of them share flash.
TEST(MtdPlan, OverlappingFisEntriesAreRefused) {
  struct Case {
    const char* what;
    std::vector<Partition> fis;
    int result;
  } cases[] = {
      {.what = "the standard flash", .fis = StandardFlash(), .result = 0},
      {.what = "partitions that only touch",
       .fis = {{.name = "zImage", .start = 8, .size = 48, .data_length = 0},
               {.name = "rd.gz", .start = 56, .size = 64, .data_length = 0}},
       .result = 0},
      {.what = "an empty entry inside another",
       .fis = {{.name = "zImage", .start = 8, .size = 48, .data_length = 0},
               {.name = "RedBoot Config", .start = 20, .size = 0, .data_length = 0}},
       .result = 0},
      {.what = "zImage grown, rd.gz not yet moved",
       .fis = {{.name = "zImage", .start = 8, .size = 50, .data_length = 0},
               {.name = "rd.gz", .start = 56, .size = 64, .data_length = 0}},
       .result = -1},
      {.what = "one entry inside another",
       .fis = {{.name = "rd.gz", .start = 56, .size = 64, .data_length = 0},
               {.name = "vendor", .start = 60, .size = 4, .data_length = 0}},
       .result = -1},
      {.what = "the same place twice",
       .fis = {{.name = "zImage", .start = 8, .size = 48, .data_length = 0},
               {.name = "zImage", .start = 8, .size = 48, .data_length = 0}},
       .result = -1},
      {.what = "reaching past 4 GiB",
       .fis = {{.name = "zImage", .start = 0xFFFF, .size = 2, .data_length = 0},
               {.name = "rd.gz", .start = 0, .size = 1, .data_length = 0}},
       .result = 0},
  };
  // Examples: zImage 8..56 and rd.gz 56..120 only touch, since a range excludes its end. Grown to
  // 8..58, zImage covers blocks 56 and 57 of rd.gz. The size-0 entry at 20 inside zImage is
  // ignored. zImage at block 0xFFFF with 2 blocks ends beyond 4 GiB in the 64-bit sum, and it
  // shares nothing with rd.gz at block 0.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<FisEntry> fis;
    for (const Partition& p : c.fis) fis.push_back(MakeFisEntry(p));
    EXPECT_EQ(UPDTCheckFisLayout(fis.data(), static_cast<int>(fis.size())), c.result);
  }
}

// Names match case-insensitively. RedBoot is not fixed by name, since the resize excludes it by
// its image file instead. A null name is not fixed.
TEST(MtdPlan, FixedPartitions) {
  struct Case {
    const char* name;
    int fixed;
  };
  const Case cases[] = {
      {.name = "vendor", .fixed = 1},         {.name = "VENDOR", .fixed = 1},
      {.name = "RedBoot Config", .fixed = 1}, {.name = "fis directory", .fixed = 1},
      {.name = "RedBoot", .fixed = 0},        {.name = "zImage", .fixed = 0},
      {.name = "rd.gz", .fixed = 0},          {.name = nullptr, .fixed = 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(UPDTIsFixedPartition(c.name), c.fixed) << (c.name ? c.name : "(null)");
  }
}

// A table entry as the init leaves it; start and size in erase blocks.
struct Layout {
  const char* part;
  uint32_t start;
  uint32_t size;
  // Taken as planning's balance; FillTable marks a negative one to be written.
  int32_t balance;
};

// The working MTD table as the init leaves it.
std::vector<PatchInfoEntry> FillTable(const std::vector<Layout>& rows) {
  // Full capacity, so the entries after the five stay zeroed as in a planning table.
  std::vector<PatchInfoEntry> table(kMtdTableCapacity);
  std::copy(std::begin(kMtdPatchTable), std::end(kMtdPatchTable), table.begin());
  for (size_t i = 0; i < rows.size(); ++i) {
    PatchInfoEntry& entry = table[i];
    // Rows must be listed in kMtdPatchTable's order, since they are written by position.
    EXPECT_STREQ(entry.part, rows[i].part);
    entry.start = rows[i].start * kBlock;
    entry.size = rows[i].size * kBlock;
    entry.balance = rows[i].balance;
    // Entries short of blocks start marked to be written and the rest start unmarked, so a test
    // can see which entries the resize marks.
    entry.fneedupdate = rows[i].balance < 0 ? 1 : 0;
  }
  return table;
}

// zImage lacks two blocks, RedBoot has none to spare and rd.gz three: zImage
// grows by two, rd.gz gives two away and its start moves up by two.
TEST(MtdPlanResize, ZImageTakesTwoBlocksFromRdGz) {
  // zImage lacks 2 blocks. The only donor is rd.gz with 3, since RedBoot holds the bootloader and
  // vendor is fixed, so two one-block moves leave rd.gz 1 spare. Borders: zImage stays at 4 and
  // grows to 18, and shift 2 moves rd.gz from 20 to 22 and shrinks it to 18. Shift is then back at
  // 0, which leaves vendor at 40 unmarked.
  std::vector<PatchInfoEntry> table =
      FillTable({{.part = "RedBoot", .start = 0, .size = 4, .balance = 0},
                 {.part = "zImage", .start = 4, .size = 16, .balance = -2},
                 {.part = "rd.gz", .start = 20, .size = 20, .balance = 3},
                 {.part = "vendor", .start = 40, .size = 8, .balance = 6},
                 {.part = "FIS Directory", .start = 48, .size = 1, .balance = 0}});
  // Only the five filled rows are passed; kBlock is the erase block the starts and sizes were
  // multiplied by.
  ASSERT_EQ(ErrUPDTAdjustPartitionSize(table.data(), kMtdPatchCount, kBlock), 0);
  // Start and size in erase blocks; left out, resize and update are 0.
  struct Expect {
    uint32_t start;
    uint32_t size;
    int32_t balance;
    int32_t resize = 0;
    int32_t update = 0;
  };
  const Expect expected[] = {{.start = 0, .size = 4, .balance = 0},
                             {.start = 4, .size = 18, .balance = 0, .resize = 2, .update = 1},
                             {.start = 22, .size = 18, .balance = 1, .resize = -2, .update = 1},
                             {.start = 40, .size = 8, .balance = 6},
                             {.start = 48, .size = 1, .balance = 0}};
  for (int i = 0; i < kMtdPatchCount; ++i) {
    const PatchInfoEntry& entry = table[i];
    EXPECT_EQ(entry.start, expected[i].start * kBlock) << entry.part;
    EXPECT_EQ(entry.size, expected[i].size * kBlock) << entry.part;
    EXPECT_EQ(entry.balance, expected[i].balance) << entry.part;
    EXPECT_EQ(entry.resize, expected[i].resize) << entry.part;
    EXPECT_EQ(entry.fneedupdate, expected[i].update) << entry.part;
  }
}

TEST(MtdPlanResize, NegativeBalanceWhenNoPartitionCanGive) {
  struct Case {
    const char* what;
    std::vector<Layout> rows;
  };
  // First case: vendor holds the only spare blocks but is fixed, so the first eligible donor has 0
  // and zImage's missing block cannot be found. Second case: rd.gz gives both its spare blocks,
  // but zImage still lacks one and none is left.
  const Case cases[] = {
      {.what = "only the fixed vendor has spare blocks",
       .rows = {{.part = "RedBoot", .start = 0, .size = 4, .balance = 0},
                {.part = "zImage", .start = 4, .size = 16, .balance = -1},
                {.part = "rd.gz", .start = 20, .size = 20, .balance = 0},
                {.part = "vendor", .start = 40, .size = 8, .balance = 6},
                {.part = "FIS Directory", .start = 48, .size = 1, .balance = 0}}},
      {.what = "spare blocks run out",
       .rows = {{.part = "RedBoot", .start = 0, .size = 4, .balance = 0},
                {.part = "zImage", .start = 4, .size = 16, .balance = -3},
                {.part = "rd.gz", .start = 20, .size = 20, .balance = 2},
                {.part = "vendor", .start = 40, .size = 8, .balance = 0},
                {.part = "FIS Directory", .start = 48, .size = 1, .balance = 0}}},
  };
  for (const Case& c : cases) {
    std::vector<PatchInfoEntry> table = FillTable(c.rows);
    EXPECT_EQ(ErrUPDTAdjustPartitionSize(table.data(), kMtdPatchCount, kBlock), -1) << c.what;
  }
  std::vector<PatchInfoEntry> table = FillTable({});
  // Both argument errors, a null table and a count of 0, return -1 before the resize runs.
  EXPECT_EQ(ErrUPDTAdjustPartitionSize(nullptr, 5, kBlock), -1);
  EXPECT_EQ(ErrUPDTAdjustPartitionSize(table.data(), 0, kBlock), -1);
}

// rd.gz lacks one block. zImage, before it with 4 spare, is the only donor, since vendor is fixed
// and RedBoot holds the bootloader.
TEST(MtdPlanResize, DonorBeforeTheTakerMovesItsStartDown) {
  std::vector<PatchInfoEntry> table =
      FillTable({{.part = "RedBoot", .start = 0, .size = 8, .balance = 0},
                 {.part = "zImage", .start = 8, .size = 16, .balance = 4},
                 {.part = "rd.gz", .start = 24, .size = 16, .balance = -1},
                 {.part = "vendor", .start = 40, .size = 8, .balance = 0},
                 {.part = "FIS Directory", .start = 48, .size = 1, .balance = 0}});
  ASSERT_EQ(ErrUPDTAdjustPartitionSize(table.data(), kMtdPatchCount, kBlock), 0);
  EXPECT_EQ(table[0].fneedupdate, 0);
  EXPECT_EQ(table[0].size, 8 * kBlock);
  // zImage keeps its start and gives up its last block, so shift becomes -1.
  EXPECT_EQ(table[1].start, 8 * kBlock);
  EXPECT_EQ(table[1].size, 15 * kBlock);
  EXPECT_EQ(table[1].balance, 3);
  EXPECT_EQ(table[1].fneedupdate, 1);
  // The negative shift moves rd.gz down one block to 23 and its size grows to 17, so it still ends
  // at block 40.
  EXPECT_EQ(table[2].start, 23 * kBlock);
  EXPECT_EQ(table[2].size, 17 * kBlock);
  EXPECT_EQ(table[2].balance, 0);
  // With shift back at 0 and vendor fixed, vendor keeps its place and stays unmarked.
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
  // First case: RedBoot's 5 is the largest balance but it is passed over, so rd.gz gives 2 and
  // keeps 1; zImage then spans 8..26 and rd.gz 26..40. Second case: the only eligible donor,
  // rd.gz, has 0 spare, so the resize refuses.
  const Case cases[] = {
      {.what = "the bootloader has the most spare blocks",
       .rows = {{.part = "RedBoot", .start = 0, .size = 8, .balance = 5},
                {.part = "zImage", .start = 8, .size = 16, .balance = -2},
                {.part = "rd.gz", .start = 24, .size = 16, .balance = 3},
                {.part = "vendor", .start = 40, .size = 8, .balance = 0},
                {.part = "FIS Directory", .start = 48, .size = 1, .balance = 0}},
       .result = 0},
      {.what = "only the bootloader has spare blocks",
       .rows = {{.part = "RedBoot", .start = 0, .size = 8, .balance = 5},
                {.part = "zImage", .start = 8, .size = 16, .balance = -1},
                {.part = "rd.gz", .start = 24, .size = 16, .balance = 0},
                {.part = "vendor", .start = 40, .size = 8, .balance = 0},
                {.part = "FIS Directory", .start = 48, .size = 1, .balance = 0}},
       .result = -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<PatchInfoEntry> table = FillTable(c.rows);
    EXPECT_EQ(ErrUPDTAdjustPartitionSize(table.data(), kMtdPatchCount, kBlock), c.result);
    // RedBoot's row is left exactly as filled in both cases, the refusal included.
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
  // Addresses and sizes here are in bytes, not erase blocks.
  struct Case {
    const char* what;
    uint32_t boot_base;
    uint32_t fis_base;
    uint32_t fis_size;
    int result;
  };
  // First case: 0xFFFF0000 + 0x10000 is exactly 2^32, the largest end allowed, for a flash of
  // 0x800000 bytes. Second case: 0x7F0000 + 0xFFFFFFFF ends past 2^32 and would wrap to 0x7EFFFF
  // in 32 bits. Third case: 0x7F0000 + 0xFF820000 ends 0x10000 past 2^32.
  const Case cases[] = {
      {.what = "flash mapped at the top of the address space",
       .boot_base = 0xFF800000,
       .fis_base = 0xFFFF0000,
       .fis_size = 0x10000,
       .result = 0},
      {.what = "FIS directory with an erased size field",
       .boot_base = 0,
       .fis_base = 0x7F0000,
       .fis_size = 0xFFFFFFFF,
       .result = -1},
      {.what = "FIS directory said to end just past 4 GiB",
       .boot_base = 0x100000,
       .fis_base = 0x7F0000,
       .fis_size = 0xFF820000,
       .result = -1},
  };
  MtdImages images;  // an update without images: every partition is kept
  images.size = [](const char*, int64_t*) { return false; };
  images.bootloader_changed = [](const char*, int64_t) { return false; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<FisEntry> fis(5);
    const char* names[] = {"RedBoot", "zImage", "rd.gz", "vendor", "FIS Directory"};
    // The first four entries sit one block each from boot_base up, each half full, so each needs
    // the one block it holds and has a balance of 0. With no images, nothing counts against the
    // flash, so only the FIS Directory entry decides.
    for (size_t i = 0; i < fis.size(); ++i) {
      std::memset(&fis[i], 0, sizeof fis[i]);
      std::strcpy(fis[i].name, names[i]);
      fis[i].flash_base = c.boot_base + static_cast<uint32_t>(i) * kBlock;
      fis[i].size = kBlock;
      fis[i].data_length = kBlock / 2;
    }
    // The fifth entry, FIS Directory, is the one the flash size is read from.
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

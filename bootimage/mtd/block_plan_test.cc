// Writing a partition erases and programs only the blocks that do not hold
// their target yet (the image, then erased bytes to the partition's end), and
// still ends with the designed bytes and the designed progress.
#include "bootimage/mtd/block_plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "bootimage/flash_testutil.h"
#include "tests/appliance/file_io.h"

namespace {

constexpr uint32_t kBlock = 0x10000;
constexpr uint32_t kZImagePartition = 0x300000;  // /dev/mtd1 of the standard flash
constexpr char kZImage[] = "/volume1/upd@te/zImage";

std::string InstalledZImage() { return appliance::standard_flash().partitions[1].data; }

// What /dev/mtd1 must hold after writing image.
std::string Designed(const std::string& image) {
  return image + std::string(kZImagePartition - image.size(), '\xFF');
}

int RunSteps() {
  flash_test::FlashRun run;
  return flash_test::RunMtdSteps(&run);
}

// The operations of the simulator's ops.log that start with prefix, from the
// first one that starts with from (all when from is empty).
std::vector<std::string> Ops(appliance::Appliance& app, const std::string& prefix,
                             const std::string& from = "") {
  std::vector<std::string> found;
  bool started = from.empty();
  for (const std::string& op : app.flash_ops()) {
    started = started || op.rfind(from, 0) == 0;
    if (started && op.rfind(prefix, 0) == 0) found.push_back(op);
  }
  return found;
}

// The whole flash as the simulator keeps it.
std::string FlashImage(appliance::Appliance& app) {
  return appliance::read_whole_file(app.paths().flash + "/flash.img").value_or("");
}

// The plan from readers, as a package tool reads a flash image: each block
// by what the partition holds against the image padded with erased bytes,
// and a block that cannot be read whole is erased.
TEST(BlockPlan, FromReaders) {
  constexpr uint32_t kSmall = 16;
  const std::string image = std::string(kSmall, 'a') + std::string(kSmall, 'b') + "c";
  std::string partition = std::string(kSmall, 'a') + std::string(kSmall, '\xFF') + "c" +
                          std::string(kSmall - 1, '\xFF') + std::string(kSmall, 'x') +
                          std::string(kSmall, '\xFF');
  auto reader = [](const std::string& bytes, size_t unreadable_from) {
    return
        [bytes, unreadable_from](unsigned char* buffer, size_t length, uint64_t offset) -> ssize_t {
          if (offset >= unreadable_from) return -1;
          const size_t count = offset < bytes.size() ? std::min(length, bytes.size() - offset) : 0;
          std::copy_n(bytes.begin() + static_cast<long>(offset), count, buffer);
          return static_cast<ssize_t>(count);
        };
  };
  const BlockPlan plan =
      UPDTPlanBlocksFrom(reader(image, SIZE_MAX), reader(partition, 4 * kSmall),
                         static_cast<uint32_t>(partition.size()), kSmall, "image", "partition");
  EXPECT_EQ(plan.blocks,
            (std::vector<BlockNeed>{BlockNeed::kNothing, BlockNeed::kProgram, BlockNeed::kNothing,
                                    BlockNeed::kErase, BlockNeed::kErase}));
}

TEST(BlockPlanFlash, BlocksHoldingTheirTargetAreLeftAlone) {
  APPLIANCE_SKIP_WITHOUT_FLASH();
  std::string one_block_changed = InstalledZImage();
  for (size_t at = 0x50010; at < 0x50020; ++at) one_block_changed[at] ^= 0x5A;
  struct Case {
    const char* what;
    std::string image;
    uint64_t erased_blocks;
    uint64_t programmed_at_most;
    uint64_t programmed_at_least;
    std::vector<std::string> erases;
  };
  const Case cases[] = {
      {.what = "the installed kernel again",
       .image = InstalledZImage(),
       .erased_blocks = 0,
       .programmed_at_most = 0,
       .programmed_at_least = 0,
       .erases = {}},
      {.what = "one block changed",
       .image = one_block_changed,
       .erased_blocks = 1,
       .programmed_at_most = kBlock,
       .programmed_at_least = 1,
       .erases = {"erase mtd1 0x50000 0x10000"}},
      // The two blocks after the old kernel are erased already: programmed only.
      {.what = "grown into erased blocks",
       .image = InstalledZImage() + appliance::sample_image("more", 0x18000),
       .erased_blocks = 0,
       .programmed_at_most = 0x18000,
       .programmed_at_least = 0x18000 - 64,
       .erases = {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    appliance::Appliance app;
    ASSERT_TRUE(app.ok()) << app.error();
    ASSERT_TRUE(app.write_file(kZImage, c.image));
    // Written in place: the flash has room to write the kernel beside the
    // old one, which a kernel without the window request cannot use.
    ASSERT_TRUE(app.set_flash_faults(flash_test::kStockDriver));
    ASSERT_EQ(app.run_function(RunSteps), 0);
    EXPECT_TRUE(app.flash_partition(1) == Designed(c.image));
    EXPECT_EQ(app.fis_directory()[1].data_length, c.image.size());
    EXPECT_TRUE(app.logged("UPDTDoPatch: Finish updating [zImage]"));
    std::optional<appliance::FlashCounters> counters = app.flash_counters();
    ASSERT_TRUE(counters.has_value());
    EXPECT_EQ(counters->Of(1).erased_blocks, c.erased_blocks);
    EXPECT_LE(counters->Of(1).programmed_bytes, c.programmed_at_most);
    EXPECT_GE(counters->Of(1).programmed_bytes, c.programmed_at_least);
    EXPECT_EQ(Ops(app, "erase mtd1 "), c.erases);
  }
}

TEST(BlockPlanFlash, AnUpdateAlreadyOnTheFlashErasesAndProgramsNothing) {
  APPLIANCE_SKIP_WITHOUT_FLASH();
  appliance::Appliance app;
  ASSERT_TRUE(app.ok()) << app.error();
  const appliance::FlashConfig flash = appliance::standard_flash();
  const char* files[] = {"RedBoot.msys", "zImage", "rd.bin", "vendor"};
  for (unsigned mtd = 0; mtd < 4; ++mtd) {
    ASSERT_TRUE(app.write_file(std::string(flash_test::kUpdateDir) + "/" + files[mtd],
                               flash.partitions[mtd].data));
  }
  const std::string before = FlashImage(app);
  ASSERT_EQ(app.run_function(RunSteps), 0);
  EXPECT_TRUE(app.logged("Skipping RedBoot.msys due to the checksum matches"));
  for (const char* part : {"zImage", "rd.gz", "vendor"}) {
    EXPECT_TRUE(app.logged(std::string("UPDTDoPatch: Finish updating [") + part + "]")) << part;
  }
  std::optional<appliance::FlashCounters> counters = app.flash_counters();
  ASSERT_TRUE(counters.has_value());
  EXPECT_EQ(counters->Total().erased_blocks, 0u);
  EXPECT_EQ(counters->Total().programmed_bytes, 0u);
  EXPECT_TRUE(FlashImage(app) == before);
}

// The new kernel is the old one cut short: only the two blocks after it,
// which hold the old kernel's end, are erased. The first erase fails
// unnoticed; the verify, which reads on to the partition's end, finds the old
// bytes and the second try erases them.
TEST(BlockPlanFlash, TailBlockHoldingOldBytesIsErasedAndVerified) {
  APPLIANCE_SKIP_WITHOUT_FLASH();
  appliance::Appliance app;
  ASSERT_TRUE(app.ok()) << app.error();
  const std::string image = InstalledZImage().substr(0, 0x160000);
  ASSERT_TRUE(app.write_file(kZImage, image));
  ASSERT_TRUE(app.set_flash_faults(std::string(flash_test::kStockDriver) + "erase 1\n"));
  ASSERT_EQ(app.run_function(RunSteps), 0);
  EXPECT_TRUE(app.flash_partition(1) == Designed(image));
  // The image is named by the file the run opened in the update directory.
  EXPECT_TRUE(app.logged("(UPDTVerifyFile) compare file [/proc/"));
  EXPECT_TRUE(app.logged("] vs [/dev/mtd1] error at offset 0x1441792"));
  EXPECT_EQ(Ops(app, "erase mtd1 "), (std::vector<std::string>{"erase mtd1 0x160000 0x20000 -> EIO",
                                                               "erase mtd1 0x160000 0x20000"}));
  EXPECT_EQ(Ops(app, "write mtd1 "), std::vector<std::string>{});
  const std::vector<std::string> reads = Ops(app, "read mtd1 ");
  ASSERT_FALSE(reads.empty());
  EXPECT_EQ(reads.back(), "read mtd1 0x2fe000 8192") << "the verify reads the erased tail";
}

// A write fails in the middle of block 25 (its third chunk). The second try
// erases only that block and programs from its start on; the flash ends as
// designed and the progress shows the designed values in the designed order.
TEST(BlockPlanFlash, WriteFaultMidPartitionIsRetried) {
  APPLIANCE_SKIP_WITHOUT_FLASH();
  appliance::Appliance app;
  ASSERT_TRUE(app.ok()) << app.error();
  constexpr uint32_t kImageSize = 0x2E0000;
  const std::string image = appliance::sample_image("zImage new", kImageSize);
  ASSERT_TRUE(app.write_file(kZImage, image));
  ASSERT_TRUE(app.set_flash_faults("write 103\n"));
  ASSERT_EQ(app.run_function(RunSteps), 0);
  EXPECT_TRUE(app.flash_partition(1) == Designed(image));
  EXPECT_TRUE(app.logged("(UPDTCopyFile) write file [/dev/mtd1] error"));
  EXPECT_TRUE(app.logged("(UPDTDoPatch) Try to Erase MTD Partition(/dev/mtd1), [1/3]..."));
  const std::string failed = "write mtd1 0x198000 16384 -> EIO";
  EXPECT_EQ(Ops(app, "erase mtd1 ", failed),
            std::vector<std::string>{"erase mtd1 0x190000 0x10000"});
  const std::vector<std::string> writes = Ops(app, "write mtd1 ", failed);
  ASSERT_EQ(writes.size(), 1u + (kImageSize - 0x190000) / 16384);
  EXPECT_EQ(writes[1], "write mtd1 0x190000 16384");

  std::vector<int> expected = {30, 35, 40, 45, 50};
  for (int value : flash_test::DesignedPatchProgress({{kZImagePartition, kImageSize, 102}}, 50)) {
    expected.push_back(value);
  }
  EXPECT_EQ(flash_test::ProgressValues(app, 'P'), expected);
}

}  // namespace

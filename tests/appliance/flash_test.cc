// The flash simulator inside the appliance: the devices at their designed
// names, the progress file's history, and the fixture's view of the flash
// and of the simulator's counters.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/appliance/file_io.h"
#include "tests/appliance/fixture.h"
#include "tests/appliance/flashsim/mtd_abi.h"

namespace appliance {
namespace {

// The progress writer as the updater does it: "r+" (else "w"), exclusive
// non-blocking flock, fputs at offset 0.
int write_progress(const char* text) {
  // Opening with "r+" does not truncate, so a shorter text overwrites only the start of a longer
  // one; "w" creates the file when it is missing.
  FILE* file = std::fopen("/tmp/update.progress", "r+");
  if (file == nullptr) file = std::fopen("/tmp/update.progress", "w");
  // A failed open, or a lock held elsewhere, returns errno; LOCK_NB makes a held lock fail at once
  // instead of waiting.
  if (file == nullptr || flock(fileno(file), LOCK_EX | LOCK_NB) != 0) return errno;
  int result = std::fputs(text, file) < 0 ? EIO : 0;
  // fputs may only buffer the text, and fclose flushes it after the lock is already released.
  flock(fileno(file), LOCK_UN);
  std::fclose(file);
  return result;
}

TEST(FlashTest, ProgressHistoryHoldsEveryWrite) {
  APPLIANCE_SKIP_WITHOUT_FLASH();
  Appliance app;
  ASSERT_TRUE(app.ok());
  ASSERT_TRUE(app.progress_tracked());
  for (const char* text : {"A:10:      ", "P:100:      ", "C:0:      ", "R:0:      "}) {
    EXPECT_EQ(app.run_function([text] { return write_progress(text); }), 0) << text;
  }
  // Every write is kept in the history. The file itself ends as the 10-byte "R:0:" text laid over
  // the 12-byte "P:100:" text, so the older text's last two spaces remain.
  EXPECT_EQ(app.progress_history(),
            (std::vector<std::string>{"A:10:      ", "P:100:      ", "C:0:      ", "R:0:      "}));
  // Written in place without truncation: the longer text's tail stays.
  EXPECT_EQ(app.progress(), "R:0:        ");
}

TEST(FlashTest, DevicesServeThePartitionsOfTheLayout) {
  APPLIANCE_SKIP_WITHOUT_FLASH();
  ApplianceConfig config;
  Appliance app(config);
  ASSERT_TRUE(app.ok());
  const FlashConfig& flash = *config.flash;
  for (unsigned n = 0; n < flash.partitions.size(); ++n) {
    std::string device = "/dev/mtd" + std::to_string(n);
    uint32_t size = flash.partitions[n].size;
    // Each /dev/mtdN must report the size of partitions[N] and an erase block of 0x10000. The
    // lambda returns -errno when the open or MEMGETINFO fails, and 1 on a mismatch.
    int info = app.run_function([device, size] {
      int fd = open(device.c_str(), O_RDONLY | O_CLOEXEC);
      flashsim::MtdInfoUser mtd{};
      if (fd < 0 || ioctl(fd, flashsim::kMemGetInfo, &mtd) != 0) return -errno;
      close(fd);
      return mtd.size == size && mtd.erasesize == 0x10000 ? 0 : 1;
    });
    EXPECT_EQ(info, 0) << device;
  }
  // dd reads the first 64 KiB of mtd1 through the device, and these must equal the start of that
  // partition's configured data.
  RunResult zimage = app.run({"/bin/dd", "if=/dev/mtd1", "bs=65536", "count=1", "status=none"});
  EXPECT_EQ(zimage.out, flash.partitions[1].data.substr(0, 65536));
  EXPECT_EQ(app.flash_partition(1)->substr(0, flash.partitions[1].data.size()),
            flash.partitions[1].data);
  std::vector<FisRecord> fis = app.fis_directory();
  // The directory has five records, with RedBoot first and FIS Directory last; the vendor record's
  // data_length is its configured data length.
  ASSERT_EQ(fis.size(), 5u);
  EXPECT_EQ(fis[0].name, "RedBoot");
  EXPECT_EQ(fis[4].name, "FIS Directory");
  EXPECT_EQ(fis[3].data_length, flash.partitions[3].data.size());
}

TEST(FlashTest, WritesOpsAndFaultsReachTheSimulator) {
  APPLIANCE_SKIP_WITHOUT_FLASH();
  Appliance app;
  ASSERT_TRUE(app.ok());
  auto erase_and_write = [](const std::string& text) {
    return [text] {
      int fd = open("/dev/mtd3", O_RDWR | O_CLOEXEC);
      // Erases the first 0x10000 bytes of mtd3, then writes text from offset 0.
      flashsim::EraseInfoUser erase{0, 0x10000};
      if (fd < 0 || ioctl(fd, flashsim::kMemErase, &erase) != 0) return errno;
      int result =
          write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : errno;
      close(fd);
      return result;
    };
  };
  EXPECT_EQ(app.run_function(erase_and_write("new vendor")), 0);
  std::optional<std::string> vendor = app.flash_partition(3);
  ASSERT_TRUE(vendor.has_value());
  // The byte after the ten written ones is still 0xFF from the erase.
  EXPECT_EQ(vendor->substr(0, 11), std::string("new vendor") + '\xFF');
  std::vector<std::string> ops = app.flash_ops();
  EXPECT_NE(std::find(ops.begin(), ops.end(), "erase mtd3 0x0 0x10000"), ops.end()) << ops.size();
  // Faults count writes over all windows since the simulator started. After the one write of the
  // first run, "write 2" fails the next write, which must come back as EIO.
  ASSERT_TRUE(app.set_flash_faults("write 2\n"));
  EXPECT_EQ(app.run_function(erase_and_write("again")), EIO);
}

TEST(FlashTest, ProgressOnTmpfsWhenNotTracked) {
  APPLIANCE_SKIP_WITHOUT_FLASH();
  ApplianceConfig config;
  config.track_progress = false;
  Appliance app(config);
  ASSERT_TRUE(app.ok());
  EXPECT_TRUE(app.flash_tracked());
  EXPECT_FALSE(app.progress_tracked());
  // With progress untracked, the file lives on tmpfs, which stat -f reports by type, and the same
  // writer still works.
  EXPECT_EQ(app.run_function([] { return write_progress("P:60:      "); }), 0);
  EXPECT_EQ(app.progress(), "P:60:      ");
  EXPECT_EQ(app.run({"/usr/bin/stat", "-f", "-c", "%T", "/tmp/update.progress"}).out, "tmpfs\n");
}

// What a run asked of each device since the last reset, and a timing model
// that reaches the simulator.
TEST(FlashTest, CountersSinceTheLastReset) {
  APPLIANCE_SKIP_WITHOUT_FLASH();
  ApplianceConfig config;
  // A scale of 0.001 keeps the charged chip time small. The timing file in the state directory
  // must hold the model's formatted text.
  config.flash->timing = flashsim::TimingModel{};
  config.flash->timing->scale = 0.001;
  Appliance app(config);
  ASSERT_TRUE(app.ok());
  EXPECT_EQ(read_whole_file(app.paths().flash + "/timing"),
            flashsim::FormatTiming(*config.flash->timing));
  auto erase_and_write = [] {
    int fd = open("/dev/mtd3", O_RDWR | O_CLOEXEC);
    // 0x20000 is two erase blocks of 0x10000, which gives erased_blocks 2 below; the six bytes of
    // "vendor" give programmed_bytes 6.
    flashsim::EraseInfoUser erase{0, 0x20000};
    if (fd < 0 || ioctl(fd, flashsim::kMemErase, &erase) != 0) return errno;
    int result = write(fd, "vendor", 6) == 6 ? 0 : errno;
    close(fd);
    return result;
  };
  ASSERT_EQ(app.run_function(erase_and_write), 0);
  ASSERT_TRUE(app.reset_flash_counters());
  std::optional<FlashCounters> counters = app.flash_counters();
  ASSERT_TRUE(counters.has_value());
  EXPECT_EQ(counters->Total(), flashsim::PartitionCounters{});
  ASSERT_EQ(app.run_function(erase_and_write), 0);

  counters = app.flash_counters();
  ASSERT_TRUE(counters.has_value());
  flashsim::PartitionCounters vendor;
  vendor[flashsim::Request::kErase] = 1;
  vendor[flashsim::Request::kWrite] = 1;
  vendor.erased_blocks = 2;
  vendor.programmed_bytes = 6;
  EXPECT_EQ(counters->Of(3), vendor);
  // Total equals mtd3's counters, so no other window saw any request during the second run.
  EXPECT_EQ(counters->Total(), vendor);
  std::optional<FlashCounters> since_start = app.flash_counters_since_start();
  ASSERT_TRUE(since_start.has_value());
  // Counts since start include both runs, hence two erases.
  EXPECT_EQ(since_start->Of(3)[flashsim::Request::kErase], 2u);
}

TEST(FlashTest, NoFlashMeansNoDevicesAndNoHistory) {
  APPLIANCE_SKIP_WITHOUT_FLASH();
  ApplianceConfig config;
  // Without a flash config no mtd device appears and progress is untracked, yet the progress file
  // can still be written.
  config.flash.reset();
  Appliance app(config);
  ASSERT_TRUE(app.ok());
  EXPECT_FALSE(app.exists("/dev/mtd0"));
  EXPECT_FALSE(app.progress_tracked());
  EXPECT_EQ(app.run_function([] { return write_progress("A:-21:      "); }), 0);
  EXPECT_EQ(app.progress(), "A:-21:      ");
}

}  // namespace
}  // namespace appliance

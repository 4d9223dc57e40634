/*
 * Tests the MTD layer in two groups. The MtdDevice tests use ordinary files on the build machine,
 * which is enough for argument checks and for reading a FIS directory image. The MtdDeviceFlash
 * tests run each call inside a simulated appliance and then inspect its partitions, window layout,
 * operation log and messages. Each MtdDeviceFlash test starts with APPLIANCE_SKIP_WITHOUT_FLASH.
 * Record and DirectoryImage build the 256-byte records and directory images used by both groups.
 */
#include "bootimage/mtd/device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "bootimage/flash_testutil.h"
#include "tests/appliance/temp_dir.h"

namespace {

// The whole record is zeroed first, so the reserved and checksum fields match under memcmp.
// strncpy copies at most 16 bytes, so a 16-character name has no terminating NUL.
FisEntry Record(const char* name, uint32_t base, uint32_t size, uint32_t data_length) {
  FisEntry entry;
  std::memset(&entry, 0, sizeof entry);
  std::strncpy(entry.name, name, sizeof entry.name);
  entry.flash_base = base;
  entry.size = size;
  entry.data_length = data_length;
  return entry;
}

// A FIS directory partition image: the records, then erased flash up to size.
std::string DirectoryImage(const std::vector<FisEntry>& records, size_t size) {
  // The image starts all 0xFF, so the bytes after the last record form an erased record. If the
  // records fill size exactly, no erased record remains.
  std::string image(size, '\xFF');
  for (size_t i = 0; i < records.size(); ++i) {
    std::memcpy(image.data() + i * sizeof(FisEntry), &records[i], sizeof(FisEntry));
  }
  return image;
}

TEST(MtdDevice, RejectsBadParameters) {
  TempDir dir;
  const std::string any = dir.file("device");
  // The device is a regular file of 4096 erased bytes, so open succeeds and failures come only
  // from the argument checks or the ioctl.
  ASSERT_TRUE(WriteTestFile(dir.file("device"), std::string(4096, '\xFF')));
  MtdInfoUser info;
  FisEntry entries[2];
  size_t used = 7;
  FisEntryUpdate update{};
  struct Case {
    const char* what;
    int result;
  };
  // Each call runs while the array is built, and the results are compared afterwards. "not a
  // device" fails at the information ioctl on a regular file. The two capacity cases hit the rule
  // that a null buffer needs capacity 0 and a buffer needs capacity 1 or more.
  const Case cases[] = {
      {"info without device", TARNMTDGetDeviceInfo(nullptr, &info, sizeof info)},
      {"info without buffer", TARNMTDGetDeviceInfo(any.c_str(), nullptr, sizeof info)},
      {"info buffer of 31 bytes", TARNMTDGetDeviceInfo(any.c_str(), &info, 31)},
      {"erase without device", TARNMTDErasePartition(nullptr)},
      {"range without device", TARNMTDErasePartitionRange(nullptr, 0, 4096)},
      {"range of length 0", TARNMTDErasePartitionRange(any.c_str(), 0, 0)},
      {"lock without device", TARNMTDILock(nullptr, 1)},
      {"unlock without device", TARNMTDUnlock(nullptr)},
      {"resize without device", TARNMTDModifyPartitionSize(nullptr, 0, 4096)},
      {"FIS entry without device", TARNMTDModifyFISEntry(nullptr, &update)},
      {"FIS entry without record", TARNMTDModifyFISEntry(any.c_str(), nullptr)},
      {"directory without device", TARNMTDGetPartitionInfo(nullptr, nullptr, 0, &used)},
      {"directory without out-argument", TARNMTDGetPartitionInfo(any.c_str(), nullptr, 0, nullptr)},
      {"directory buffer of no capacity", TARNMTDGetPartitionInfo(any.c_str(), entries, 0, &used)},
      {"directory capacity without buffer",
       TARNMTDGetPartitionInfo(any.c_str(), nullptr, sizeof entries, &used)},
      {"missing device", TARNMTDGetPartitionInfo(dir.file("none").c_str(), nullptr, 0, &used)},
      {"not a device", TARNMTDGetDeviceInfo(any.c_str(), &info, sizeof info)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.result, -1) << c.what;
  }
  // used still being 7 shows that no failing TARNMTDGetPartitionInfo call wrote through it.
  EXPECT_EQ(used, 7u) << "out-argument untouched on failure";
}

TEST(MtdDevice, ReadsTheFisDirectory) {
  TempDir dir;
  const std::vector<FisEntry> three = {Record("RedBoot", 0, 0x40000, 0x30000),
                                       Record("zImage", 0x40000, 0x200000, 0x1F0000),
                                       Record("FIS Directory", 0xFE0000, 0x10000, 0x1000)};
  ASSERT_TRUE(WriteTestFile(dir.file("normal"), DirectoryImage(three, 0x10000)));
  ASSERT_TRUE(WriteTestFile(dir.file("empty"), DirectoryImage({}, 0x10000)));
  std::vector<FisEntry> sixteen(16, Record("part", 0, 0x1000, 0));
  // Sixteen records of 256 bytes fill the 4096-byte file with no erased record after them.
  ASSERT_TRUE(WriteTestFile(dir.file("full"), DirectoryImage(sixteen, 16 * sizeof(FisEntry))));

  size_t used = 1;
  // The first record of "empty" is erased, so the count is 0 and used becomes 0.
  EXPECT_EQ(TARNMTDGetPartitionInfo(dir.file("empty").c_str(), nullptr, 0, &used), 0);
  EXPECT_EQ(used, 0u);

  used = 0;
  // In counting mode, three records give 3 and 768 bytes.
  EXPECT_EQ(TARNMTDGetPartitionInfo(dir.file("normal").c_str(), nullptr, 0, &used), 3);
  EXPECT_EQ(used, 3 * sizeof(FisEntry));
  std::vector<FisEntry> got(3);
  size_t again = 0;
  // A second pass with capacity exactly equal to the counted bytes copies the records unchanged.
  ASSERT_EQ(TARNMTDGetPartitionInfo(dir.file("normal").c_str(), got.data(), used, &again), 3);
  EXPECT_EQ(again, used);
  for (size_t i = 0; i < three.size(); ++i) {
    EXPECT_EQ(std::memcmp(&got[i], &three[i], sizeof(FisEntry)), 0) << "record " << i;
  }
  EXPECT_STREQ(got[1].name, "zImage");
  EXPECT_EQ(got[1].flash_base, 0x40000u);
  EXPECT_EQ(got[1].size, 0x200000u);
  EXPECT_EQ(got[1].data_length, 0x1F0000u);

  used = 5;
  // Capacity 512 holds two records. The third makes 768 bytes, so the call fails and used keeps 5.
  EXPECT_EQ(
      TARNMTDGetPartitionInfo(dir.file("normal").c_str(), got.data(), 2 * sizeof(FisEntry), &used),
      -1)
      << "a buffer too small for the directory";
  EXPECT_EQ(used, 5u);

  // After sixteen records the next read comes back short at the end of the file.
  EXPECT_EQ(TARNMTDGetPartitionInfo(dir.file("full").c_str(), nullptr, 0, &used), -1)
      << "a directory without erased record fails at the read past its end";
}

TEST(MtdDevice, DriverBufferCallIsMissingOnThisKernel) {
  // The build machine's kernel has no such call; the flash stage accepts ENOSYS.
  errno = 0;
  // A kernel that has the call makes this test skip.
  int result = TARNMTDDriverBuffer(1);
  if (result == 0) {
    GTEST_SKIP() << "this kernel has the driver buffer call";
  }
  EXPECT_EQ(result, -1);
  EXPECT_EQ(errno, ENOSYS);
  // Releasing fails in the same way as reserving on such a kernel.
  EXPECT_EQ(TARNMTDDriverBuffer(0), -1);
}

// The devices of the simulated appliance: mtd1 is zImage, 0x300000 bytes
// with erase blocks of 0x10000; mtd4 holds the FIS directory.
TEST(MtdDeviceFlash, DeviceInformation) {
  APPLIANCE_SKIP_WITHOUT_FLASH();
  appliance::Appliance app;
  ASSERT_TRUE(app.ok()) << app.error();
  EXPECT_EQ(app.run_function([] {
    // The buffer is 8 bytes larger than MtdInfoUser and filled with 0xAA, so a zero at byte 39
    // shows the function cleared all 40 bytes, not only the structure.
    unsigned char buffer[40];
    std::memset(buffer, 0xAA, sizeof buffer);
    if (TARNMTDGetDeviceInfo("/dev/mtd1", buffer, sizeof buffer) != 0) return 1;
    MtdInfoUser info;
    std::memcpy(&info, buffer, sizeof info);
    if (info.size != 0x300000 || info.erasesize != 0x10000) return 2;
    return buffer[39] == 0 ? 0 : 3;  // the whole buffer was cleared
  }),
            0);
  // With this fault the information ioctl fails. The log is checked in two pieces because the line
  // number sits between them.
  ASSERT_TRUE(app.set_flash_faults("getinfo always\n"));
  EXPECT_EQ(app.run_function([] {
    MtdInfoUser info;
    return TARNMTDGetDeviceInfo("/dev/mtd1", &info, sizeof info);
  }),
            -1);
  EXPECT_TRUE(app.logged("TARNMTDGetDeviceInfo("));
  EXPECT_TRUE(app.logged("): fail to get mtd size, errno = 5"));
}

TEST(MtdDeviceFlash, EraseRangeBorders) {
  APPLIANCE_SKIP_WITHOUT_FLASH();
  appliance::Appliance app;
  ASSERT_TRUE(app.ok()) << app.error();
  // mtd1's contents before any erase, to compare against afterwards.
  const std::string before = app.flash_partition(1).value_or("");
  ASSERT_EQ(before.size(), 0x300000u);
  struct Case {
    const char* what;
    uint32_t start;
    uint32_t length;
    int result;
  };
  // Traced against size 0x300000: 0x2F0000+0x10000 ends exactly at the size and passes.
  // 0x2F0000+0x10001 is 0x300001, which is too far. A start of 0x300000 equals the size. Length
  // 0x300001 exceeds it. 0x10000+0xFFFFFFFF wraps to 0xFFFF but fails on the length test.
  const Case cases[] = {
      {.what = "last block, ending at the size", .start = 0x2F0000, .length = 0x10000, .result = 0},
      {.what = "one byte past the size", .start = 0x2F0000, .length = 0x10001, .result = -1},
      {.what = "start at the size", .start = 0x300000, .length = 0x10000, .result = -1},
      {.what = "length above the size", .start = 0, .length = 0x300001, .result = -1},
      {.what = "sum wrapping past 32 bits", .start = 0x10000, .length = 0xFFFFFFFF, .result = -1},
      {.what = "first block", .start = 0, .length = 0x10000, .result = 0},
  };
  for (const Case& c : cases) {
    const uint32_t start = c.start;
    const uint32_t length = c.length;
    EXPECT_EQ(
        app.run_function([=] { return TARNMTDErasePartitionRange("/dev/mtd1", start, length); }),
        c.result)
        << c.what;
  }
  const std::string after = app.flash_partition(1).value_or("");
  ASSERT_EQ(after.size(), before.size());
  // Only the first and last 0x10000-byte blocks are erased, and the 0x2E0000 bytes between them
  // are unchanged.
  EXPECT_EQ(after.substr(0, 0x10000), std::string(0x10000, '\xFF'));
  EXPECT_EQ(after.substr(0x10000, 0x2E0000), before.substr(0x10000, 0x2E0000));
  EXPECT_EQ(after.substr(0x2F0000), std::string(0x10000, '\xFF'));
  int erases = 0;
  // Counts the operations that begin with "erase mtd1", meaning requests that reached the driver.
  for (const std::string& op : app.flash_ops()) {
    erases += op.rfind("erase mtd1", 0) == 0 ? 1 : 0;
  }
  EXPECT_EQ(erases, 2) << "only the two valid ranges reach the driver";
  EXPECT_TRUE(app.logged("TARNMTDErasePartitionRange("));
  EXPECT_TRUE(app.logged("): parameter error"));
}

TEST(MtdDeviceFlash, EraseWholePartition) {
  APPLIANCE_SKIP_WITHOUT_FLASH();
  appliance::Appliance app;
  ASSERT_TRUE(app.ok()) << app.error();
  // mtd3 is 0x40000 bytes and reads back as all 0xFF after the erase.
  EXPECT_EQ(app.run_function([] { return TARNMTDErasePartition("/dev/mtd3"); }), 0);
  EXPECT_EQ(app.flash_partition(3).value_or(""), std::string(0x40000, '\xFF'));
  // With this fault the erase request fails, and the log names the device and errno 5.
  ASSERT_TRUE(app.set_flash_faults("erase 2\n"));
  EXPECT_EQ(app.run_function([] { return TARNMTDErasePartition("/dev/mtd3"); }), -1);
  EXPECT_TRUE(app.logged("Could not erase MTD device: /dev/mtd3, errno = 5"));
}

TEST(MtdDeviceFlash, LockFlagOneLocksAnyOtherUnlocks) {
  APPLIANCE_SKIP_WITHOUT_FLASH();
  appliance::Appliance app;
  ASSERT_TRUE(app.ok()) << app.error();
  struct Case {
    int flag;
    const char* op;
  };
  // Flag 1 locks, while 0, 2 and -1 all unlock. The final 1 checks that locking works again after
  // unlocks.
  const Case cases[] = {{.flag = 1, .op = "lock mtd2 "},
                        {.flag = 0, .op = "unlock mtd2 "},
                        {.flag = 2, .op = "unlock mtd2 "},
                        {.flag = -1, .op = "unlock mtd2 "},
                        {.flag = 1, .op = "lock mtd2 "}};
  for (const Case& c : cases) {
    const int flag = c.flag;
    EXPECT_EQ(app.run_function([flag] { return TARNMTDILock("/dev/mtd2", flag); }), 0)
        << "flag " << c.flag;
    std::vector<std::string> ops = app.flash_ops();
    std::string last;
    for (const std::string& op : ops) {
      // "lock mtd2" also matches "unlock mtd2", so last holds the most recent lock or unlock
      // operation.
      if (op.find("lock mtd2") != std::string::npos) last = op;
    }
    EXPECT_EQ(last.rfind(c.op, 0), 0u) << "flag " << c.flag << ": " << last;
    // 0x400000 is mtd2's size, so each request covers the whole partition.
    EXPECT_NE(last.find("0x400000"), std::string::npos) << "whole partition: " << last;
  }
  EXPECT_EQ(app.run_function([] { return TARNMTDUnlock("/dev/mtd2"); }), 0);
  std::string last = app.flash_ops().back();
  EXPECT_EQ(last.rfind("unlock mtd2 ", 0), 0u) << last;
  // With this fault the lock request fails with errno 5, which is neither EOPNOTSUPP nor success.
  ASSERT_TRUE(app.set_flash_faults("lock 3\n"));
  EXPECT_EQ(app.run_function([] { return TARNMTDILock("/dev/mtd2", 1); }), -1);
  EXPECT_TRUE(app.logged("Could not lock/unlock MTD device: /dev/mtd2, errno = 5"));
}

// A stock MTD driver has no locks (EOPNOTSUPP) and none of the platform's
// requests (ENOTTY). No lock is then nothing to undo; a window that stays
// where it is needs no request, one that moves cannot be had.
TEST(MtdDeviceFlash, StockDriverAnswers) {
  APPLIANCE_SKIP_WITHOUT_FLASH();
  appliance::Appliance app;
  ASSERT_TRUE(app.ok()) << app.error();
  struct Case {
    const char* what;
    const char* faults;
    int (*call)();
    int result;
    uint64_t offset;  // of mtd2's window afterwards
    uint64_t size;
  };
  // The cases run in order on one appliance, so window changes carry over. "window that moves
  // back" returns mtd2 to 0x380000/0x400000 for the cases after it. The offset and size fields
  // give mtd2's window after each call.
  const Case cases[] = {
      {.what = "unlock without locks",
       .faults = "stock lock unlock\n",
       .call = [] { return TARNMTDUnlock("/dev/mtd2"); },
       .result = 0,
       .offset = 0x380000,
       .size = 0x400000},
      {.what = "lock without locks",
       .faults = "stock lock unlock\n",
       .call = [] { return TARNMTDILock("/dev/mtd2", 1); },
       .result = 0,
       .offset = 0x380000,
       .size = 0x400000},
      {.what = "unlock failing otherwise",
       .faults = "unlock 1\n",
       .call = [] { return TARNMTDUnlock("/dev/mtd2"); },
       .result = -1,
       .offset = 0x380000,
       .size = 0x400000},
      {.what = "window that stays, stock",
       .faults = "stock resize\n",
       .call =
           [] {
             return TARNMTDSetPartitionWindow("/dev/mtd2", 0x380000, 0x400000, 0x380000, 0x400000);
           },
       .result = 0,
       .offset = 0x380000,
       .size = 0x400000},
      {.what = "window that moves, stock",
       .faults = "stock resize\n",
       .call =
           [] {
             return TARNMTDSetPartitionWindow("/dev/mtd2", 0x380000, 0x400000, 0x3A0000, 0x3E0000);
           },
       .result = -1,
       .offset = 0x380000,
       .size = 0x400000},
      {.what = "window that stays, request failing otherwise",
       .faults = "resize 1\n",
       .call =
           [] {
             return TARNMTDSetPartitionWindow("/dev/mtd2", 0x380000, 0x400000, 0x380000, 0x400000);
           },
       .result = -1,
       .offset = 0x380000,
       .size = 0x400000},
      {.what = "window that moves, platform kernel",
       .faults = "",
       .call =
           [] {
             return TARNMTDSetPartitionWindow("/dev/mtd2", 0x380000, 0x400000, 0x3A0000, 0x3E0000);
           },
       .result = 0,
       .offset = 0x3A0000,
       .size = 0x3E0000},
      {.what = "window that moves back, platform kernel",
       .faults = "",
       .call =
           [] {
             return TARNMTDSetPartitionWindow("/dev/mtd2", 0x3A0000, 0x3E0000, 0x380000, 0x400000);
           },
       .result = 0,
       .offset = 0x380000,
       .size = 0x400000},
      {.what = "can move, stock",
       .faults = "stock resize fisentry\n",
       .call = [] { return TARNMTDCanMoveWindows("/dev/mtd2", 0x380000, 0x400000); },
       .result = 0,
       .offset = 0x380000,
       .size = 0x400000},
      {.what = "can move, platform kernel",
       .faults = "",
       .call = [] { return TARNMTDCanMoveWindows("/dev/mtd2", 0x380000, 0x400000); },
       .result = 1,
       .offset = 0x380000,
       .size = 0x400000},
      {.what = "can move, request failing otherwise",
       .faults = "resize 5\n",
       .call = [] { return TARNMTDCanMoveWindows("/dev/mtd2", 0x380000, 0x400000); },
       .result = -1,
       .offset = 0x380000,
       .size = 0x400000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case installs its own fault setting before its call.
    ASSERT_TRUE(app.set_flash_faults(c.faults));
    EXPECT_EQ(app.run_function(c.call), c.result);
    std::optional<appliance::Layout> layout = app.flash_layout();
    ASSERT_TRUE(layout.has_value());
    EXPECT_EQ(layout->windows[2].offset, c.offset);
    EXPECT_EQ(layout->windows[2].size, c.size);
  }
  const std::vector<std::string> ops = app.flash_ops();
  // The operation log shows the unlock rejected with EOPNOTSUPP and kMtdRequestSetWindow answered
  // with ENOTTY.
  EXPECT_NE(std::find(ops.begin(), ops.end(), "unlock mtd2 0x0 0x400000 -> EOPNOTSUPP"), ops.end());
  EXPECT_NE(std::find(ops.begin(), ops.end(), "ioctl 0x40084D16 mtd2 -> ENOTTY"), ops.end());
  // This note comes from the stock case whose window stays; %08X pads the base to 0x00380000.
  EXPECT_TRUE(app.logged("the kernel has no window request; [/dev/mtd2] stays at 0x00380000"));
  // errno 25 is ENOTTY, which is logged here because the window had to move.
  EXPECT_TRUE(app.logged("Failed to set the mtd info of /dev/mtd2 by ioctl, errno = 25"))
      << "a window that cannot move is a failure";
}

TEST(MtdDeviceFlash, PartitionWindowAndFisEntry) {
  APPLIANCE_SKIP_WITHOUT_FLASH();
  appliance::Appliance app;
  ASSERT_TRUE(app.ok()) << app.error();
  EXPECT_EQ(app.run_function([] {
    // Moves mtd2's window first, then checks that the device information already reports the new
    // size 0x3E0000.
    if (TARNMTDModifyPartitionSize("/dev/mtd2", 0x3A0000, 0x3E0000) != 0) return 1;
    MtdInfoUser info;
    if (TARNMTDGetDeviceInfo("/dev/mtd2", &info, sizeof info) != 0) return 2;
    if (info.size != 0x3E0000) return 3;
    FisEntryUpdate update{};
    std::strcpy(update.name, "rd.gz");
    update.flash_base = 0x3A0000;
    update.size = 0x3E0000;
    update.data_length = 0x123456;
    // The FIS-entry request goes to mtd4, the partition that holds the directory, and names the
    // entry to change.
    return TARNMTDModifyFISEntry("/dev/mtd4", &update) == 0 ? 0 : 4;
  }),
            0);
  std::optional<appliance::Layout> layout = app.flash_layout();
  ASSERT_TRUE(layout.has_value());
  EXPECT_EQ(layout->windows[2].offset, 0x3A0000u);
  EXPECT_EQ(layout->windows[2].size, 0x3E0000u);
  std::vector<appliance::FisRecord> fis = app.fis_directory();
  // The standard directory has five records; rd.gz is the third.
  ASSERT_EQ(fis.size(), 5u);
  EXPECT_EQ(fis[2].name, "rd.gz");
  EXPECT_EQ(fis[2].flash_base, 0x3A0000u);
  EXPECT_EQ(fis[2].size, 0x3E0000u);
  EXPECT_EQ(fis[2].data_length, 0x123456u);
  EXPECT_EQ(fis[1].flash_base, 0x80000u) << "other entries stay";

  // With these faults both the window request and the FIS-entry request fail with errno 5.
  ASSERT_TRUE(app.set_flash_faults("request 3\nrequest 4\n"));
  EXPECT_EQ(
      app.run_function([] { return TARNMTDModifyPartitionSize("/dev/mtd2", 0x380000, 0x400000); }),
      -1);
  EXPECT_EQ(app.run_function([] {
    FisEntryUpdate update{};
    std::strcpy(update.name, "rd.gz");
    return TARNMTDModifyFISEntry("/dev/mtd4", &update);
  }),
            -1);
  // Only the FIS-entry message starts with the function name, because the two log formats differ.
  EXPECT_TRUE(app.logged("Failed to set the mtd info of /dev/mtd2 by ioctl, errno = 5"));
  EXPECT_TRUE(app.logged(
      "TARNMTDModifyFISEntry: Failed to set the mtd info of /dev/mtd4 by ioctl, errno = 5"));
}

TEST(MtdDeviceFlash, FisDirectoryOnTheDevice) {
  APPLIANCE_SKIP_WITHOUT_FLASH();
  struct Case {
    const char* what;
    std::optional<std::string>
        directory;  // bytes of the FIS partition; none: the standard directory
    int count;
  };
  // 0x10000 / 256 is 256 records, which fill mtd4 with no erased record.
  std::vector<FisEntry> full(0x10000 / sizeof(FisEntry), Record("part", 0, 0x10000, 0));
  const Case cases[] = {
      {.what = "normal", .directory = std::nullopt, .count = 5},
      {.what = "first record erased", .directory = std::string(0x10000, '\xFF'), .count = -1},
      {.what = "full without erased record",
       .directory = DirectoryImage(full, 0x10000),
       .count = -1},
  };
  for (const Case& c : cases) {
    // Each case gets a new appliance, so a replaced mtd4 image applies only to that case.
    appliance::ApplianceConfig config;
    if (c.directory) config.flash->partitions[4].data = *c.directory;
    appliance::Appliance app(config);
    ASSERT_TRUE(app.ok()) << app.error();
    // The flash stage's two reads: count, then copy.
    EXPECT_EQ(app.run_function([] {
      size_t bytes = 99;
      int count = TARNMTDGetPartitionInfo("/dev/mtd4", nullptr, 0, &bytes);
      if (count < 0) return -1;
      if (bytes != static_cast<size_t>(count) * sizeof(FisEntry)) return -2;
      // As malloc(0), an empty directory still gets a buffer.
      std::vector<FisEntry> entries(static_cast<size_t>(count) + 1);
      size_t used = 0;
      int again = TARNMTDGetPartitionInfo("/dev/mtd4", entries.data(), bytes, &used);
      if (again != count) return -1;
      // The fifth record of the standard directory is named "FIS Directory", which shows the copy
      // matched the device.
      return std::strcmp(entries[4].name, "FIS Directory") == 0 ? count : -3;
    }),
              c.count)
        << c.what;
  }
}

}  // namespace

/*
 * Exercises the MTD device calls on ordinary files in a temporary directory. Bad arguments, a
 * missing path and a regular file each make a call return -1 and leave its out-argument alone. The
 * FIS directory reader counts records up to the first erased one, reports the bytes it needs when
 * given no buffer, and fills a buffer only when that buffer holds the whole directory. The driver
 * buffer call is expected to fail with ENOSYS where the kernel lacks it. Record and DirectoryImage
 * build the directory images the reader parses.
 */
#include "bootimage/mtd_device.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "bootimage/file_testutil.h"
#include "libtarn/testing/temp_dir.h"

namespace {

// Zeroes the whole entry first, so unused name bytes and untouched fields are equal in the
// byte-wise memcmp checks below; a name as long as the field gets no terminator from strncpy.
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
  // Fills with 0xFF, the value of erased flash; the reader stops at such a record, so an image
  // with no records reads as an empty directory.
  std::string image(size, '\xFF');
  for (size_t i = 0; i < records.size(); ++i) {
    // Records are packed back to back with no gap, record i at byte i * sizeof(FisEntry).
    std::memcpy(image.data() + i * sizeof(FisEntry), &records[i], sizeof(FisEntry));
  }
  return image;
}

TEST(MtdDevice, RejectsBadParameters) {
  TempDir dir;
  const std::string any = dir.file("device");
  // The device file must exist, so that only the fault named in each case's label is left to
  // reject.
  ASSERT_TRUE(WriteTestFile(dir.file("device"), std::string(4096, '\xFF')));
  MtdInfoUser info;
  FisEntry entries[2];
  // Preset to 7 so that the final check can show that no failing call wrote it.
  size_t used = 7;
  FisEntryUpdate update{};
  struct Case {
    const char* what;
    int result;
  };
  // Every call runs while the array is built, before any check; each must return -1.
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
  ASSERT_TRUE(WriteTestFile(dir.file("full"), DirectoryImage(sixteen, 16 * sizeof(FisEntry))));

  // Starts at 1, so reading 0 afterwards proves that the call wrote it.
  size_t used = 1;
  EXPECT_EQ(TARNMTDGetPartitionInfo(dir.file("empty").c_str(), nullptr, 0, &used), 0);
  EXPECT_EQ(used, 0u);

  used = 0;
  // A null buffer with capacity 0 is a size query: it returns the record count, 3, and sets used
  // to the bytes needed, 3 * sizeof(FisEntry).
  EXPECT_EQ(TARNMTDGetPartitionInfo(dir.file("normal").c_str(), nullptr, 0, &used), 3);
  EXPECT_EQ(used, 3 * sizeof(FisEntry));
  std::vector<FisEntry> got(3);
  size_t again = 0;
  // A buffer of exactly the queried size succeeds, and the byte count comes back unchanged.
  ASSERT_EQ(TARNMTDGetPartitionInfo(dir.file("normal").c_str(), got.data(), used, &again), 3);
  EXPECT_EQ(again, used);
  for (size_t i = 0; i < three.size(); ++i) {
    EXPECT_EQ(std::memcmp(&got[i], &three[i], sizeof(FisEntry)), 0) << "record " << i;
  }
  EXPECT_STREQ(got[1].name, "zImage");
  EXPECT_EQ(got[1].flash_base, 0x40000u);
  EXPECT_EQ(got[1].size, 0x200000u);
  EXPECT_EQ(got[1].data_length, 0x1F0000u);

  // Room for 2 of the 3 records must fail; 5 is preset to show that used keeps its value.
  used = 5;
  EXPECT_EQ(
      TARNMTDGetPartitionInfo(dir.file("normal").c_str(), got.data(), 2 * sizeof(FisEntry), &used),
      -1)
      << "a buffer too small for the directory";
  EXPECT_EQ(used, 5u);

  // Sixteen records fill the file exactly, so no erased record ends the walk before the file does.
  EXPECT_EQ(TARNMTDGetPartitionInfo(dir.file("full").c_str(), nullptr, 0, &used), -1)
      << "a directory without erased record fails at the read past its end";
}

TEST(MtdDevice, DriverBufferCallIsMissingOnThisKernel) {
  // The build machine's kernel has no such call; the flash stage accepts ENOSYS.
  errno = 0;
  // A result of 0 means this kernel has the call, and the test is skipped.
  int result = TARNMTDDriverBuffer(1);
  if (result == 0) {
    GTEST_SKIP() << "this kernel has the driver buffer call";
  }
  EXPECT_EQ(result, -1);
  EXPECT_EQ(errno, ENOSYS);
  // An argument of 0 must fail in the same way.
  EXPECT_EQ(TARNMTDDriverBuffer(0), -1);
}

}  // namespace

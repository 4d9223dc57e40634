/*
 * Tests of flashsim, run through the harness against a real FUSE mount. Each FlashsimTest starts
 * from a fresh temporary state directory holding a 1 MiB erased flash and five windows, with a FIS
 * directory of one record per window. It then starts the simulator and uses the mtd files through
 * pread, pwrite and MTD ioctls. The results are checked in flash.img, layout, locks, counters,
 * ops.log and the boot window file, read straight from the state directory. The faults file is
 * rewritten between requests, so its 1-based counts always refer to calls over all windows since
 * the simulator started. Some tests stop the simulator, change its files and start it again.
 * MtdUtilsTest repeats key checks with the installed mtd-utils tools.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/appliance/flashsim/flashsim_harness.h"
#include "tests/appliance/flashsim/mtd_abi.h"
#include "tests/appliance/flashsim/timing_file.h"
#include "tests/appliance/flashsim/window_file.h"

namespace flashsim {
namespace {

// Every window offset and size of ApplianceLayout is a multiple of this 64 KiB block, so the 1 MiB
// flash holds exactly 16 blocks.
constexpr uint64_t kEraseSize = 0x10000;
// The five windows fill it with no gap: 0x20000 + 0x80000 + 0x40000 + 0x10000 + 0x10000 =
// 0x100000.
constexpr uint64_t kFlashSize = 0x100000;
// The flash offset of mtd1 (zImage). A window offset of mtd1 becomes a flash offset by adding this
// value, e.g. 0x100 lands at 0x20100.
constexpr uint64_t kZImageOffset = 0x20000;

// Windows follow one another, each ending where the next starts. The FIS Directory is the last 64
// KiB block at 0xf0000, which is where the tests look for records.
Layout ApplianceLayout() {
  Layout layout;
  layout.erasesize = kEraseSize;
  // Entries are number, flash offset, size and name; the number is what Mtd() turns into the
  // served file name mtd0 ... mtd4.
  layout.windows = {{0, 0x0, 0x20000, "RedBoot"},
                    {1, kZImageOffset, 0x80000, "zImage"},
                    {2, 0xa0000, 0x40000, "rd.gz"},
                    {3, 0xe0000, 0x10000, "vendor"},
                    {4, 0xf0000, 0x10000, "FIS Directory"}};
  return layout;
}

// Bytes that differ from their neighbours and from the erased state.
std::string Pattern(size_t length, unsigned seed) {
  // Byte i is (i*131 + seed*7 + 1) % 251, so every value stays at or below 250 and no byte reads
  // as erased 0xFF. Neighbours differ because 131 is not a multiple of 251. For seed 1 the pattern
  // starts 8, 139, 19: the last is 270 % 251.
  std::string bytes(length, '\0');
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>((i * 131 + seed * 7 + 1) % 251);
  return bytes;
}

// Models NOR programming, which can only clear bits: writing b over cells holding a leaves a & b.
// b must be at least as long as a.
std::string AndBytes(const std::string& a, const std::string& b) {
  std::string result = a;
  for (size_t i = 0; i < result.size(); ++i) result[i] = static_cast<char>(a[i] & b[i]);
  return result;
}

// What an erased range reads as, both through the mtd files and in flash.img.
std::string Erased(size_t length) { return std::string(length, '\xFF'); }

// Closes its descriptor when it leaves scope. A failed open (negative value) is kept but never
// closed, so tests can wrap open() directly and assert on get() afterwards.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// 0 or the errno of a failed request.
int Request(int fd, uint32_t request, void* argument) {
  // Returning the errno instead of -1 lets tests compare directly with EINVAL, EIO, ENOENT and so
  // on.
  return ioctl(fd, request, argument) == 0 ? 0 : errno;
}

// start and length are window offsets, as MEMERASE takes them. The simulator maps them onto the
// flash.
int EraseRange(int fd, uint32_t start, uint32_t length) {
  EraseInfoUser range{start, length};
  return Request(fd, kMemErase, &range);
}

int WriteAt(int fd, const std::string& bytes, off_t offset) {
  // A short write counts as EIO here. The test that expects a write cut short at the window end
  // calls pwrite itself to see the count.
  const ssize_t put = pwrite(fd, bytes.data(), bytes.size(), offset);
  if (put < 0) return errno;
  return put == static_cast<ssize_t>(bytes.size()) ? 0 : EIO;
}

std::string ReadAt(int fd, size_t length, off_t offset) {
  std::string bytes(length, '\0');
  // On error or at end of file the result is empty, and a short read shrinks it. For example, 8192
  // bytes at 0x7F000 of the 0x80000 zImage window give 4096.
  const ssize_t got = pread(fd, bytes.data(), length, offset);
  bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return bytes;
}

FisEntryUpdate MakeFisUpdate(const std::string& name, uint32_t base, uint32_t size,
                             uint32_t data_length) {
  FisEntryUpdate update{};
  // Copies at most the field's size and adds no terminator beyond the zeroed struct. A name as
  // long as the field is therefore sent without one, which the malformed-name case relies on.
  std::memcpy(update.name, name.data(), std::min(name.size(), sizeof update.name));
  update.flash_base = base;
  update.size = size;
  update.data_length = data_length;
  return update;
}

class FlashsimTest : public ::testing::Test {
 public:
  void SetUp() override {
    // Skips instead of failing when not root or when /dev/fuse cannot be opened. root_ then stays
    // empty, which tells TearDown that nothing was set up.
    const std::string reason = FuseUnavailableReason();
    if (!reason.empty()) GTEST_SKIP() << reason;
    char dir[] = "/tmp/flashsim_test.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    root_ = dir;
    state_ = root_ + "/state";
    mount_ = root_ + "/mnt";
    ASSERT_EQ(mkdir(state_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(mount_.c_str(), 0755), 0);
    layout_ = ApplianceLayout();
    // WriteState first removes faults, locks, counters, ops.log and the other leftovers of a run.
    // The flash is therefore not all erased at the start: mtd4 begins with the five records
    // written here.
    ASSERT_EQ(WriteState(state_, kFlashSize, layout_), "");
    ASSERT_EQ(WriteFisDirectory(state_, layout_, FisRecordsOf(layout_)), "");
    // Start returns only once the mount point is a FUSE mount, so the tests can use the files at
    // once.
    ASSERT_EQ(simulator_.Start(state_, mount_), "");
  }

  void TearDown() override {
    // Returns early for a skipped SetUp. Stop also reports a non-zero exit status or a mount left
    // behind.
    if (root_.empty()) return;
    EXPECT_EQ(simulator_.Stop(), "");
    // A lingering mount is detached before the tree is removed, so remove_all does not descend
    // into the served files.
    if (harness_detail::IsListedFuseMount(mount_)) umount2(mount_.c_str(), MNT_DETACH);
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  std::string Mtd(unsigned number) const { return mount_ + "/mtd" + std::to_string(number); }

  int OpenMtd(unsigned number, int flags = O_RDWR) const {
    return open(Mtd(number).c_str(), flags | O_CLOEXEC);
  }

  void SetFaults(const std::string& text) const {
    const std::string path = state_ + "/faults";
    // O_TRUNC replaces every earlier fault. The simulator re-reads the file at each operation, so
    // the next request already obeys the new text. Counts in it stay absolute since start, not
    // since this write.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
  }

  std::string Flash(uint64_t offset, size_t length) const {
    // Reads flash.img directly, bypassing the simulator, so checks see what is stored and not what
    // a read request would answer.
    return ReadFlash(state_, offset, length);
  }

  std::string root_;
  std::string state_;
  std::string mount_;
  Layout layout_;
  Simulator simulator_;
};

TEST_F(FlashsimTest, GetInfoReportsEachWindowAsNorFlash) {
  for (const Window& window : layout_.windows) {
    SCOPED_TRACE("mtd" + std::to_string(window.number));
    Fd fd(OpenMtd(window.number, O_RDONLY));
    ASSERT_GE(fd.get(), 0);
    MtdInfoUser info;
    // Filling with 0xAA makes any field the simulator leaves unset show up, e.g. padding must come
    // back as 0.
    std::memset(&info, 0xAA, sizeof info);
    ASSERT_EQ(Request(fd.get(), kMemGetInfo, &info), 0);
    EXPECT_EQ(info.type, kMtdNorFlash);
    EXPECT_EQ(info.flags, kMtdCapNorFlash);
    EXPECT_EQ(info.size, window.size);
    EXPECT_EQ(info.erasesize, kEraseSize);
    EXPECT_EQ(info.writesize, 1u);
    EXPECT_EQ(info.oobsize, 0u);
    EXPECT_EQ(info.padding, 0u);
    struct stat st {};
    ASSERT_EQ(fstat(fd.get(), &st), 0);
    // GetAttr reports the window size as the file size, so tools that stat the device see its
    // capacity.
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), window.size);
  }
}

TEST_F(FlashsimTest, WritesOnlyClearBitsUntilErased) {
  Fd fd(OpenMtd(1));
  ASSERT_GE(fd.get(), 0);
  // 5000 bytes at 0x100 end at 0x1488, inside the first erase block of the window.
  const std::string first = Pattern(5000, 1);
  const std::string second = Pattern(5000, 2);
  ASSERT_EQ(WriteAt(fd.get(), first, 0x100), 0);
  EXPECT_EQ(ReadAt(fd.get(), first.size(), 0x100), first);
  EXPECT_EQ(Flash(kZImageOffset + 0x100, first.size()), first);

  ASSERT_EQ(WriteAt(fd.get(), second, 0x100), 0);
  const std::string mixed = AndBytes(first, second);
  // Guards the test itself: if the two patterns were equal, the AND check below would prove
  // nothing.
  EXPECT_NE(mixed, second);
  EXPECT_EQ(ReadAt(fd.get(), second.size(), 0x100), mixed);

  // Block 0 of the window covers 0x100..0x1488, so the erase brings all 5000 bytes back to 0xFF
  // and the next write stores second unchanged.
  ASSERT_EQ(EraseRange(fd.get(), 0, kEraseSize), 0);
  EXPECT_EQ(ReadAt(fd.get(), second.size(), 0x100), Erased(second.size()));
  ASSERT_EQ(WriteAt(fd.get(), second, 0x100), 0);
  EXPECT_EQ(ReadAt(fd.get(), second.size(), 0x100), second);
}

TEST_F(FlashsimTest, EraseSetsWholeBlocksOfTheWindow) {
  Fd fd(OpenMtd(1));
  ASSERT_GE(fd.get(), 0);
  // Three blocks of zeros, then only the middle one is erased. Its neighbours must keep their
  // zeros, showing that the erase covered exactly its range.
  const std::string zeros(3 * kEraseSize, '\0');
  ASSERT_EQ(WriteAt(fd.get(), zeros, 0), 0);
  ASSERT_EQ(EraseRange(fd.get(), kEraseSize, kEraseSize), 0);
  EXPECT_EQ(Flash(kZImageOffset, kEraseSize), zeros.substr(0, kEraseSize));
  EXPECT_EQ(Flash(kZImageOffset + kEraseSize, kEraseSize), Erased(kEraseSize));
  EXPECT_EQ(Flash(kZImageOffset + 2 * kEraseSize, kEraseSize), zeros.substr(0, kEraseSize));
  // The window ends where the next partition starts; the whole window erases.
  ASSERT_EQ(EraseRange(fd.get(), 0, 0x80000), 0);
  // 0x80000 bytes from zImage's flash offset 0x20000 end at 0xa0000, exactly where rd.gz begins.
  EXPECT_EQ(Flash(kZImageOffset, 0x80000), Erased(0x80000));
}

TEST_F(FlashsimTest, EraseRefusesRangesOutsideWholeUnlockedBlocks) {
  Fd fd(OpenMtd(1));
  ASSERT_GE(fd.get(), 0);
  const std::string zeros(0x80000, '\0');
  ASSERT_EQ(WriteAt(fd.get(), zeros, 0), 0);
  // Window offset 0x30000 of mtd1 is flash block 0x50000. Only that block is locked.
  EraseInfoUser locked_block{0x30000, kEraseSize};
  ASSERT_EQ(Request(fd.get(), kMemLock, &locked_block), 0);
  struct Case {
    const char* what;
    uint32_t start;
    uint32_t length;
  };
  // Each case must be refused. 0x70000 + 0x20000 ends at 0x90000, past the 0x80000 window.
  // 0x20000..0x40000 covers the locked 0x30000 block. 0x10000 + 0xFFFF0000 is 0x100000000, which
  // wraps to 0 in 32 bits, so an end check done in 32 bits alone would pass it.
  static constexpr Case kCases[] = {
      {"start inside a block", 0x8000, 0x10000},
      {"length not whole blocks", 0x0, 0x18000},
      {"beyond the window end", 0x70000, 0x20000},
      {"start at the window end", 0x80000, 0x10000},
      {"range with a locked block", 0x20000, 0x20000},
      {"length wrapping 32 bits", 0x10000, 0xFFFF0000},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(EraseRange(fd.get(), c.start, c.length), EINVAL) << c.what;
    // Checked after every case, so an erase that did part of its work before refusing would show
    // up here.
    EXPECT_EQ(Flash(kZImageOffset, zeros.size()), zeros) << c.what;
  }
}

TEST_F(FlashsimTest, LockedBlocksRefuseWritesAndErasesUntilUnlocked) {
  Fd fd(OpenMtd(2));
  ASSERT_GE(fd.get(), 0);
  // A range lock covers every block it touches.
  EraseInfoUser range{0x18000, 0x10000};
  // 0x18000..0x28000 touches blocks 0x10000 and 0x20000, so both lock whole. In flash terms (mtd2
  // starts at 0xa0000) that is 0xb0000 for 0x20000 bytes, as the locks file shows.
  ASSERT_EQ(Request(fd.get(), kMemLock, &range), 0);
  EXPECT_EQ(ReadStateFile(state_, "locks"), "0xb0000 0x20000\n");
  EXPECT_EQ(WriteAt(fd.get(), "abc", 0x10000), EROFS);
  // Three bytes at 0x2FFFF start in the last locked byte and run into the unlocked block; touching
  // a locked block is enough for EROFS.
  EXPECT_EQ(WriteAt(fd.get(), "abc", 0x2FFFF), EROFS);
  // An erase into a locked block answers EINVAL, not EROFS as a write does.
  EXPECT_EQ(EraseRange(fd.get(), 0x20000, kEraseSize), EINVAL);
  EXPECT_EQ(WriteAt(fd.get(), "abc", 0x0), 0);

  EraseInfoUser outside{0x30000, 0x20000};
  // 0x30000 + 0x20000 = 0x50000 passes the 0x40000 end of mtd2, so both requests fail before any
  // lock state changes.
  EXPECT_EQ(Request(fd.get(), kMemUnlock, &outside), EINVAL);
  EXPECT_EQ(Request(fd.get(), kMemLock, &outside), EINVAL);

  EraseInfoUser whole{0, 0x40000};
  // Unlocking the whole window clears every flag, and the locks file is rewritten empty rather
  // than removed.
  ASSERT_EQ(Request(fd.get(), kMemUnlock, &whole), 0);
  EXPECT_EQ(ReadStateFile(state_, "locks"), "");
  EXPECT_EQ(WriteAt(fd.get(), "abc", 0x10000), 0);
  EXPECT_EQ(EraseRange(fd.get(), 0x10000, 0x20000), 0);
}

TEST_F(FlashsimTest, ReadsAndWritesStopAtTheWindowEnd) {
  Fd fd(OpenMtd(3));
  ASSERT_GE(fd.get(), 0);
  const std::string data = Pattern(100, 3);
  // 100 bytes at 0x10000 - 40 of the 0x10000 vendor window are cut to the 40 that fit. The write
  // answers 40, not an error.
  EXPECT_EQ(pwrite(fd.get(), data.data(), data.size(), 0x10000 - 40), 40);
  EXPECT_EQ(Flash(0xe0000 + 0x10000 - 40, 40), data.substr(0, 40));
  // The next partition (the FIS directory) kept its first record.
  EXPECT_EQ(Flash(0xf0000, 16), "RedBoot" + std::string(9, '\0'));
  // A write starting exactly at the window end has no room at all and fails with ENOSPC, while a
  // read there just returns nothing.
  EXPECT_EQ(pwrite(fd.get(), data.data(), data.size(), 0x10000), -1);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(ReadAt(fd.get(), 100, 0x10000 - 40), data.substr(0, 40));
  EXPECT_EQ(ReadAt(fd.get(), 100, 0x10000), "");
}

TEST_F(FlashsimTest, TruncatingAnMtdFileChangesNothing) {
  const std::string data = Pattern(64, 4);
  {
    Fd fd(OpenMtd(3));
    ASSERT_EQ(WriteAt(fd.get(), data, 0), 0);
  }
  // As `dd of=/dev/mtd3` opens its output.
  Fd fd(OpenMtd(3, O_WRONLY | O_TRUNC));
  ASSERT_GE(fd.get(), 0);
  struct stat st {};
  ASSERT_EQ(fstat(fd.get(), &st), 0);
  EXPECT_EQ(st.st_size, 0x10000);
  EXPECT_EQ(Flash(0xe0000, data.size()), data);
}

TEST_F(FlashsimTest, PartitionWindowRequestMovesAndResizesTheDevice) {
  Fd fd(OpenMtd(2));
  ASSERT_GE(fd.get(), 0);
  const std::string marker = Pattern(32, 5);
  // The marker goes straight into flash.img at 0xc0000, so finding it at window offset 0 proves
  // the window moved there.
  ASSERT_EQ(WriteFlash(state_, 0xc0000, marker), "");

  // Moves mtd2 from 0xa0000/0x40000 to 0xc0000/0x20000 on the same open descriptor; later requests
  // on it use the new place.
  PartitionWindow place{0xc0000, 0x20000};
  ASSERT_EQ(Request(fd.get(), kSetPartitionWindow, &place), 0);
  MtdInfoUser info{};
  ASSERT_EQ(Request(fd.get(), kMemGetInfo, &info), 0);
  EXPECT_EQ(info.size, 0x20000u);
  struct stat st {};
  // stat by path rather than fstat: with attribute caching off, the new size must show at once.
  ASSERT_EQ(stat(Mtd(2).c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0x20000);
  EXPECT_EQ(ReadAt(fd.get(), marker.size(), 0), marker);
  // 4 bytes at the last window offset 0x1FFFC land at 0xc0000 + 0x1FFFC = 0xdfffc in the flash.
  ASSERT_EQ(WriteAt(fd.get(), std::string(4, '\0'), 0x1FFFC), 0);
  EXPECT_EQ(Flash(0xdfffc, 4), std::string(4, '\0'));
  ASSERT_EQ(EraseRange(fd.get(), 0, 0x20000), 0);
  EXPECT_EQ(Flash(0xc0000, 0x20000), Erased(0x20000));

  // The move is saved in the layout file with the window's name kept. The other windows, including
  // the FIS Directory at index 4, stay listed.
  Layout layout;
  ASSERT_EQ(ReadLayout(state_, &layout), "");
  ASSERT_EQ(layout.windows.size(), 5u);
  EXPECT_EQ(layout.windows[2].offset, 0xc0000u);
  EXPECT_EQ(layout.windows[2].size, 0x20000u);
  EXPECT_EQ(layout.windows[2].name, "rd.gz");
  EXPECT_EQ(layout.windows[4].name, "FIS Directory");

  // Growing over the neighbour is allowed: the updater moves one border at a time.
  PartitionWindow grown{0x20000, 0xa0000};
  Fd zimage(OpenMtd(1));
  // 0x20000 + 0xa0000 ends at 0xc0000, where mtd2 now starts, covering the old rd.gz range. The
  // simulator accepts the overlap-free growth even though it spans a former window.
  ASSERT_EQ(Request(zimage.get(), kSetPartitionWindow, &grown), 0);
  ASSERT_EQ(stat(Mtd(1).c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0xa0000);
}

TEST_F(FlashsimTest, PartitionWindowRequestRefusesBadPlaces) {
  struct Case {
    const char* what;
    PartitionWindow place;
  };
  // 0xa8000 is not a multiple of 0x10000, and neither is 0x38000. 0xe0000 + 0x30000 = 0x110000
  // passes the 1 MiB flash. 0x100000 starts at its very end. 0xa0000 + 0xFFFF0000 wraps to 0x90000
  // in 32 bits, which would look in range.
  static constexpr Case kCases[] = {
      {"base inside a block", {0xa8000, 0x40000}},
      {"size not whole blocks", {0xa0000, 0x38000}},
      {"size zero", {0xa0000, 0}},
      {"end beyond the flash", {0xe0000, 0x30000}},
      {"base beyond the flash", {0x100000, 0x10000}},
      {"size wrapping 32 bits", {0xa0000, 0xFFFF0000}},
  };
  // Captured so that, after all the cases, any rewrite of the layout file by a refused request
  // would show.
  const std::string layout_before = ReadStateFile(state_, "layout");
  Fd fd(OpenMtd(2));
  ASSERT_GE(fd.get(), 0);
  for (const Case& c : kCases) {
    PartitionWindow place = c.place;
    EXPECT_EQ(Request(fd.get(), kSetPartitionWindow, &place), EINVAL) << c.what;
    MtdInfoUser info{};
    ASSERT_EQ(Request(fd.get(), kMemGetInfo, &info), 0);
    // After each refusal the window still reports its original 0x40000, so no case changed it even
    // partly.
    EXPECT_EQ(info.size, 0x40000u) << c.what;
  }
  EXPECT_EQ(ReadStateFile(state_, "layout"), layout_before);
}

TEST_F(FlashsimTest, PartitionWindowAddressesCountFromTheFlashBase) {
  // Stopped first because WriteState rewrites flash.img and layout and removes the other state
  // files, which the running simulator holds.
  ASSERT_EQ(simulator_.Stop(), "");
  layout_.flash_base = 0xF8000000;
  ASSERT_EQ(WriteState(state_, kFlashSize, layout_), "");
  ASSERT_EQ(simulator_.Start(state_, mount_), "");
  Fd fd(OpenMtd(2));
  ASSERT_GE(fd.get(), 0);
  // With a flash base of 0xF8000000, a request address is absolute. 0xa0000 lies below the base
  // and is refused. 0xF80C0000 minus the base is flash offset 0xc0000.
  PartitionWindow below{0xa0000, 0x40000};
  EXPECT_EQ(Request(fd.get(), kSetPartitionWindow, &below), EINVAL);
  PartitionWindow place{0xF80C0000, 0x20000};
  ASSERT_EQ(Request(fd.get(), kSetPartitionWindow, &place), 0);
  ASSERT_EQ(WriteAt(fd.get(), "xyz", 0), 0);
  EXPECT_EQ(Flash(0xc0000, 3), "xyz");
  // The layout file keeps the base on its own line and the window offset relative to it.
  EXPECT_NE(ReadStateFile(state_, "layout").find("flashbase 0xf8000000\n"), std::string::npos);
  EXPECT_NE(ReadStateFile(state_, "layout").find("mtd2 0xc0000 0x20000 rd.gz\n"),
            std::string::npos);
}

TEST_F(FlashsimTest, FisEntryRequestRewritesTheNamedRecord) {
  const std::string directory_before = Flash(0xf0000, 0x10000);
  Fd fd(OpenMtd(4));
  ASSERT_GE(fd.get(), 0);
  // The name is given as RD.GZ while the record says rd.gz, so a match must ignore case. The
  // record is the third one, index 2.
  FisEntryUpdate update = MakeFisUpdate("RD.GZ", 0xc0000, 0x20000, 0x1234);
  ASSERT_EQ(Request(fd.get(), kUpdateFisEntry, &update), 0);

  const std::vector<FisRecord> records = ReadFisDirectory(state_);
  ASSERT_EQ(records.size(), 5u);
  const std::vector<FisRecord> expected = FisRecordsOf(layout_);
  for (size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(records[i].name, expected[i].name);
    EXPECT_EQ(records[i].flash_base, i == 2 ? 0xc0000u : expected[i].flash_base);
    EXPECT_EQ(records[i].size, i == 2 ? 0x20000u : expected[i].size);
    EXPECT_EQ(records[i].data_length, i == 2 ? 0x1234u : expected[i].data_length);
  }
  // Only the three fields changed.
  std::string directory_after = Flash(0xf0000, 0x10000);
  // The bytes before the request are copied back over record 2's bytes 16..19 and 24..35, where
  // the changed fields lie. Any difference left elsewhere in the 64 KiB block fails the
  // comparison. Records are 256 bytes apart here.
  directory_after.replace(2 * 256 + 16, 4, directory_before, 2 * 256 + 16, 4);
  directory_after.replace(2 * 256 + 24, 12, directory_before, 2 * 256 + 24, 12);
  EXPECT_EQ(directory_after, directory_before);

  // The directory is found by its partition name, whatever device carries the request.
  Fd other(OpenMtd(1));
  // Sent through mtd1, yet it changes the vendor record (index 3) in mtd4's block.
  FisEntryUpdate vendor = MakeFisUpdate("vendor", 0xe0000, 0x10000, 0x10);
  ASSERT_EQ(Request(other.get(), kUpdateFisEntry, &vendor), 0);
  EXPECT_EQ(ReadFisDirectory(state_)[3].data_length, 0x10u);
}

TEST_F(FlashsimTest, FisEntryRequestRefusesUnknownAndMalformedNames) {
  struct Case {
    const char* what;
    std::string name;
    int error;
  };
  // An unknown name gives ENOENT. An empty name, or 16 bytes with no terminator, are malformed and
  // give EINVAL.
  const Case kCases[] = {
      {"name not in the directory", "kernel", ENOENT},
      {"empty name", "", EINVAL},
      {"name without terminator", std::string(16, 'z'), EINVAL},
  };
  const std::string directory_before = Flash(0xf0000, 0x10000);
  Fd fd(OpenMtd(4));
  ASSERT_GE(fd.get(), 0);
  for (const Case& c : kCases) {
    FisEntryUpdate update = MakeFisUpdate(c.name, 0, 0x10000, 0);
    EXPECT_EQ(Request(fd.get(), kUpdateFisEntry, &update), c.error) << c.what;
  }
  // No case may have changed a byte of the directory block.
  EXPECT_EQ(Flash(0xf0000, 0x10000), directory_before);
}

TEST_F(FlashsimTest, FaultsFailExactlyTheChosenCallOverAllDevices) {
  struct Case {
    const char* kind;
    // Each entry issues one request of its kind on window n and returns 0 or its errno.
    std::function<int(const FlashsimTest&, unsigned)> call;
  };
  const Case kCases[] = {
      {"erase",
       [](const FlashsimTest& t, unsigned n) {
         Fd fd(t.OpenMtd(n));
         return EraseRange(fd.get(), 0, kEraseSize);
       }},
      {"write",
       [](const FlashsimTest& t, unsigned n) {
         Fd fd(t.OpenMtd(n));
         return WriteAt(fd.get(), std::string(16, '\0'), 0);
       }},
      {"read",
       [](const FlashsimTest& t, unsigned n) {
         Fd fd(t.OpenMtd(n));
         char byte = 0;
         return pread(fd.get(), &byte, 1, 0) == 1 ? 0 : errno;
       }},
      {"request",
       [](const FlashsimTest& t, unsigned n) {
         Fd fd(t.OpenMtd(n));
         const Window& window = t.layout_.windows[n];
         // Asks for the window's present place, so a success leaves the layout as it was. It is
         // counted under the combined kind request.
         PartitionWindow place{static_cast<uint32_t>(window.offset),
                               static_cast<uint32_t>(window.size)};
         return Request(fd.get(), kSetPartitionWindow, &place);
       }},
      {"getinfo",
       [](const FlashsimTest& t, unsigned n) {
         Fd fd(t.OpenMtd(n, O_RDONLY));
         MtdInfoUser info{};
         return Request(fd.get(), kMemGetInfo, &info);
       }},
      {"lock",
       [](const FlashsimTest& t, unsigned n) {
         Fd fd(t.OpenMtd(n));
         EraseInfoUser range{0, kEraseSize};
         return Request(fd.get(), kMemLock, &range);
       }},
      {"unlock",
       [](const FlashsimTest& t, unsigned n) {
         Fd fd(t.OpenMtd(n));
         EraseInfoUser range{0, kEraseSize};
         return Request(fd.get(), kMemUnlock, &range);
       }},
  };
  for (const Case& c : kCases) {
    // Each kind is counted on its own, from the simulator's start.
    SetFaults(std::string(c.kind) + " 2\n");
    EXPECT_EQ(c.call(*this, 3), 0) << c.kind << " call 1";
    EXPECT_EQ(c.call(*this, 1), EIO) << c.kind << " call 2";
    EXPECT_EQ(c.call(*this, 3), 0) << c.kind << " call 3";
  }
  // The refused erase and write left the flash as it was.
  EXPECT_EQ(Flash(kZImageOffset, kEraseSize), Erased(kEraseSize));
  const std::string log = ReadStateFile(state_, "ops.log");
  EXPECT_NE(log.find("erase mtd1 0x0 0x10000 -> EIO\n"), std::string::npos) << log;
  EXPECT_NE(log.find("write mtd1 0x0 16 -> EIO\n"), std::string::npos) << log;
}

TEST_F(FlashsimTest, CorruptFaultStoresWrongBytesForThatWriteOnly) {
  // Write calls are numbered from the start and this test makes no other writes first, so the
  // second write here, at 0x100, is the corrupted one.
  SetFaults("corrupt 2\n");
  Fd fd(OpenMtd(1));
  ASSERT_GE(fd.get(), 0);
  const std::string data = Pattern(256, 6);
  ASSERT_EQ(WriteAt(fd.get(), data, 0x0), 0);
  ASSERT_EQ(WriteAt(fd.get(), data, 0x100), 0);
  ASSERT_EQ(WriteAt(fd.get(), data, 0x200), 0);
  EXPECT_EQ(ReadAt(fd.get(), 256, 0x0), data);
  const std::string stored = ReadAt(fd.get(), 256, 0x100);
  ASSERT_EQ(stored.size(), data.size());
  for (size_t i = 0; i < data.size(); ++i) {
    // The range was erased, so the AND of 0xFF with the inverted bytes leaves them as stored: each
    // byte reads back as ~data.
    ASSERT_EQ(static_cast<unsigned char>(stored[i]), static_cast<unsigned char>(~data[i])) << i;
  }
  EXPECT_EQ(ReadAt(fd.get(), 256, 0x200), data);
  EXPECT_NE(ReadStateFile(state_, "ops.log").find("write mtd1 0x100 256 -> corrupted\n"),
            std::string::npos);
}

TEST_F(FlashsimTest, GetInfoFaultsChangeTheReportOnly) {
  Fd fd(OpenMtd(1));
  ASSERT_GE(fd.get(), 0);
  MtdInfoUser info{};
  // The fault changes only what MEMGETINFO reports. The real geometry stays at 0x10000, so a
  // single-block erase still succeeds.
  SetFaults("erasesize 0x100000\n");
  ASSERT_EQ(Request(fd.get(), kMemGetInfo, &info), 0);
  EXPECT_EQ(info.erasesize, 0x100000u);
  EXPECT_EQ(EraseRange(fd.get(), 0, kEraseSize), 0);

  SetFaults("getinfo always\n");
  // always ignores counts: every call fails, not just one.
  for (int call = 0; call < 3; ++call) EXPECT_EQ(Request(fd.get(), kMemGetInfo, &info), EIO);

  // Removing the file ends all faults, and the report returns to the real erase size.
  ASSERT_EQ(unlink((state_ + "/faults").c_str()), 0);
  ASSERT_EQ(Request(fd.get(), kMemGetInfo, &info), 0);
  EXPECT_EQ(info.erasesize, kEraseSize);
}

TEST_F(FlashsimTest, OpsLogRecordsEachOperationInOrder) {
  {
    Fd fd(OpenMtd(1));
    ASSERT_GE(fd.get(), 0);
    MtdInfoUser info{};
    ASSERT_EQ(Request(fd.get(), kMemGetInfo, &info), 0);
    ASSERT_EQ(EraseRange(fd.get(), 0, kEraseSize), 0);
    ASSERT_EQ(WriteAt(fd.get(), std::string(16384, 'a'), 0), 0);
    ASSERT_EQ(ReadAt(fd.get(), 8192, 0).size(), 8192u);
    EraseInfoUser whole{0, 0x80000};
    ASSERT_EQ(Request(fd.get(), kMemLock, &whole), 0);
    ASSERT_EQ(Request(fd.get(), kMemUnlock, &whole), 0);
    PartitionWindow place{0x20000, 0x80000};
    ASSERT_EQ(Request(fd.get(), kSetPartitionWindow, &place), 0);
    // 0x8000 is not on a block border. The refusal is still logged, with -> EINVAL.
    EXPECT_EQ(EraseRange(fd.get(), 0x8000, kEraseSize), EINVAL);
  }
  Fd fis(OpenMtd(4));
  FisEntryUpdate update = MakeFisUpdate("zImage", 0x20000, 0x80000, 0x4000);
  ASSERT_EQ(Request(fis.get(), kUpdateFisEntry, &update), 0);
  EXPECT_EQ(ReadStateFile(state_, "ops.log"),
            "open mtd1\n"
            "getinfo mtd1\n"
            "erase mtd1 0x0 0x10000\n"
            "write mtd1 0x0 16384\n"
            "read mtd1 0x0 8192\n"
            "lock mtd1 0x0 0x80000\n"
            "unlock mtd1 0x0 0x80000\n"
            "request 0x40084D16 mtd1 0x20000 0x80000\n"
            "erase mtd1 0x8000 0x10000 -> EINVAL\n"
            "open mtd4\n"
            "request 0x401C4D17 mtd4 0x20000 0x80000 0x4000 zImage\n");
}

FlashCounters ReadCounters(const std::string& state_dir) {
  FlashCounters counters;
  std::string error;
  // EXPECT rather than ASSERT, as an ASSERT cannot return from a function with a value. A parse
  // failure is reported and empty counters come back.
  EXPECT_TRUE(ParseCounters(ReadStateFile(state_dir, "counters"), &counters, &error)) << error;
  return counters;
}

TEST_F(FlashsimTest, CountersCountRequestsAndWorkPerWindow) {
  // The counters file lists all five windows at zero before any request.
  EXPECT_EQ(ReadCounters(state_).partitions.size(), 5u) << "every window, from the start";
  EXPECT_EQ(ReadCounters(state_).Total(), PartitionCounters{});
  // Makes the third erase over all windows fail. Here that is the third erase sent to mtd1.
  SetFaults("erase 3\n");
  {
    Fd fd(OpenMtd(1));
    ASSERT_GE(fd.get(), 0);
    MtdInfoUser info{};
    int32_t regions = -1;
    ASSERT_EQ(Request(fd.get(), kMemGetInfo, &info), 0);
    ASSERT_EQ(Request(fd.get(), kMemGetRegionCount, &regions), 0);
    // Erase 1 clears two blocks. Erase 2 is refused as misaligned: counted, no work. Erase 3 hits
    // the fault. That gives 3 erase requests but 2 erased blocks.
    ASSERT_EQ(EraseRange(fd.get(), 0, 2 * kEraseSize), 0);
    ASSERT_EQ(EraseRange(fd.get(), 0x8000, kEraseSize), EINVAL) << "refused: counted, no work";
    ASSERT_EQ(EraseRange(fd.get(), 0, kEraseSize), EIO) << "the third erase fails";
    ASSERT_EQ(WriteAt(fd.get(), Pattern(16384, 1), 0), 0);
    // The ENOSPC write is counted as a request but programs nothing, so programmed bytes stay at
    // the first write's 16384.
    ASSERT_EQ(WriteAt(fd.get(), Pattern(100, 2), 0x80000), ENOSPC);
    ASSERT_EQ(ReadAt(fd.get(), 8192, 0).size(), 8192u);
    ASSERT_EQ(ReadAt(fd.get(), 8192, 0x7F000).size(), 4096u) << "stops at the window end";
    EraseInfoUser whole{0, 0x80000};
    ASSERT_EQ(Request(fd.get(), kMemLock, &whole), 0);
    ASSERT_EQ(Request(fd.get(), kMemUnlock, &whole), 0);
    PartitionWindow place{0x20000, 0x80000};
    ASSERT_EQ(Request(fd.get(), kSetPartitionWindow, &place), 0);
  }
  Fd fis(OpenMtd(4));
  FisEntryUpdate update = MakeFisUpdate("zImage", 0x20000, 0x80000, 0x4000);
  ASSERT_EQ(Request(fis.get(), kUpdateFisEntry, &update), 0);

  const FlashCounters counters = ReadCounters(state_);
  // Opens are not counted, and the FIS update is booked to mtd4, the window whose file carried it,
  // not to mtd1.
  PartitionCounters mtd1;
  mtd1[Request::kGetInfo] = 1;
  mtd1[Request::kRegionCount] = 1;
  mtd1[Request::kErase] = 3;
  mtd1[Request::kWrite] = 2;
  mtd1[Request::kRead] = 2;
  mtd1[Request::kLock] = 1;
  mtd1[Request::kUnlock] = 1;
  mtd1[Request::kResize] = 1;
  mtd1.erased_blocks = 2;
  mtd1.programmed_bytes = 16384;
  mtd1.read_bytes = 8192 + 4096;
  EXPECT_EQ(counters.Of(1), mtd1);
  const PartitionCounters mtd4 = counters.Of(4);
  EXPECT_EQ(mtd4[Request::kFisEntry], 1u);
  // Rewriting the zImage record with data length 0x4000 instead of 0x80000 changes bits, so mtd4
  // gets programmed bytes.
  EXPECT_GT(mtd4.programmed_bytes, 0u) << "the record changed";
  for (unsigned untouched : {0u, 2u, 3u}) {
    EXPECT_EQ(counters.Of(untouched), PartitionCounters{}) << "mtd" << untouched;
  }

  // The counters number the calls as the faults file does: the next erase is
  // the fourth.
  SetFaults("erase 4\n");
  Fd again(OpenMtd(2));
  // The totals say three erases so far, so this erase, on another window, is the fourth and fails
  // with EIO. The total then reads 4.
  EXPECT_EQ(EraseRange(again.get(), 0, kEraseSize), EIO);
  EXPECT_EQ(ReadCounters(state_).Total()[Request::kErase], 4u);
}

// A killing request does half its work and ends the caller's whole process
// group (a run and the helper it started), never the simulator.
TEST_F(FlashsimTest, KillLeavesHalfTheWorkAndEndsTheCallersGroup) {
  const std::string zeros(kEraseSize, '\0');
  const std::string data = Pattern(16384, 3);
  struct Case {
    size_t kind;                      // of Request
    std::function<int(int)> request;  // on an open mtd1
    std::string flash;                // the first block of mtd1 afterwards
  } cases[] = {
      {static_cast<size_t>(Request::kWrite), [&](int fd) { return WriteAt(fd, data, 0); },
       AndBytes(zeros, data.substr(0, 8192) + Erased(kEraseSize - 8192))},
      {static_cast<size_t>(Request::kErase), [](int fd) { return EraseRange(fd, 0, kEraseSize); },
       Erased(kEraseSize / 2) + zeros.substr(kEraseSize / 2)},
      {static_cast<size_t>(Request::kGetInfo),
       [](int fd) {
         MtdInfoUser info{};
         return Request(fd, kMemGetInfo, &info);
       },
       zeros},
  };
  for (const Case& c : cases) {
    const std::string name = kRequestNames[c.kind];
    SCOPED_TRACE(name);
    // Zeros are written straight into the first block of mtd1, so half of an erase shows as 0xFF
    // against them.
    ASSERT_EQ(WriteFlash(state_, kZImageOffset, zeros), "");
    // The faults file counts from the simulator's start.
    SetFaults("kill " + name + " " +
              std::to_string(ReadCounters(state_).Total().requests[c.kind] + 1) + "\n");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t run = fork();
    ASSERT_GE(run, 0);
    if (run == 0) {
      // The run becomes its own group leader, so the simulator's group kill reaches the run and
      // its helper but not the test process.
      setpgid(0, 0);
      // Forked after setpgid, the helper shares the run's group. It also keeps its inherited
      // copies of both pipe ends.
      if (fork() == 0) {  // a helper of the run, waiting for nothing
        pause();
        _exit(0);
      }
      Fd fd(OpenMtd(1));
      close(ready[0]);
      close(ready[1]);
      c.request(fd.get());
      // Reached only if the request returned. The run would then end by SIGTERM, so a SIGKILL
      // status proves the simulator killed it.
      kill(0, SIGTERM);  // not killed: the run ends itself, helper included
      _exit(0);
    }
    close(ready[1]);
    char ignored;
    // read returns 0 only once every write end is closed. The helper holds one until it dies, so
    // EOF means the whole group is gone.
    ASSERT_EQ(read(ready[0], &ignored, 1), 0) << "both processes of the run are gone";
    close(ready[0]);
    int status = 0;
    ASSERT_EQ(waitpid(run, &status, 0), run);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "wait status " << status;
    // The write case programs the first 8192 of its 16384 bytes over zeros, which stay zero. The
    // erase case clears the first 0x8000 bytes. GetInfo does no flash work.
    EXPECT_TRUE(Flash(kZImageOffset, kEraseSize) == c.flash);
    EXPECT_NE(ReadStateFile(state_, "ops.log").find(" -> killed\n"), std::string::npos);
    // Killing the caller must not stop the FUSE server.
    EXPECT_TRUE(simulator_.Running());
  }
}

// A write or erase that fails "N T" times fails again for the next requests
// of its kind that touch the same flash, as a bad spot would, and for no other.
TEST_F(FlashsimTest, RepeatedFaultFailsTheSameFlashAgain) {
  Fd fd(OpenMtd(1));
  ASSERT_GE(fd.get(), 0);
  const uint64_t erases = ReadCounters(state_).Total()[Request::kErase];
  // Erase call N fails, and so do the next two erases that touch its range: window
  // 0x10000..0x20000, flash 0x30000..0x40000.
  SetFaults("erase " + std::to_string(erases + 1) + " 3\n");
  EXPECT_EQ(EraseRange(fd.get(), kEraseSize, kEraseSize), EIO) << "its own failure";
  // Misses the bad range, so it succeeds and does not use up one of the repeats.
  EXPECT_EQ(EraseRange(fd.get(), 2 * kEraseSize, kEraseSize), 0) << "other flash";
  // 0..0x20000 overlaps the bad block and is the second failure. The same block alone is the
  // third. After that the spot is spent.
  EXPECT_EQ(EraseRange(fd.get(), 0, 2 * kEraseSize), EIO) << "a range over it";
  EXPECT_EQ(EraseRange(fd.get(), kEraseSize, kEraseSize), EIO) << "the third time";
  EXPECT_EQ(EraseRange(fd.get(), kEraseSize, kEraseSize), 0) << "then no more";

  const uint64_t writes = ReadCounters(state_).Total()[Request::kWrite];
  SetFaults("write " + std::to_string(writes + 1) + " 2\n");
  // Fails 0x100..0x164 once more for the next write touching it. A write at 0x200 misses it. A
  // write at 0x140..0x1A4 overlaps and fails. The write after that succeeds.
  EXPECT_EQ(WriteAt(fd.get(), Pattern(100, 1), 0x100), EIO);
  EXPECT_EQ(WriteAt(fd.get(), Pattern(100, 1), 0x200), 0) << "other flash";
  EXPECT_EQ(WriteAt(fd.get(), Pattern(100, 1), 0x140), EIO) << "touching it";
  EXPECT_EQ(WriteAt(fd.get(), Pattern(100, 1), 0x100), 0);
}

// A test puts the flash back by rewriting its files and asking for a reload:
// moved windows and locks return to what the files say.
TEST_F(FlashsimTest, ReloadTakesBackLayoutAndLocks) {
  const std::string layout = ReadStateFile(state_, "layout");
  {
    Fd fd(OpenMtd(1));
    PartitionWindow place{0x20000, 0x40000};
    // Shrinks mtd1 to 0x40000 and locks all of it; both are saved in layout and locks.
    ASSERT_EQ(Request(fd.get(), kSetPartitionWindow, &place), 0);
    EraseInfoUser whole{0, 0x40000};
    ASSERT_EQ(Request(fd.get(), kMemLock, &whole), 0);
  }
  // The original layout text is put back and the locks emptied by hand, as a test would between
  // runs.
  const int fd = open((state_ + "/layout").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, layout.data(), layout.size()), static_cast<ssize_t>(layout.size()));
  close(fd);
  ASSERT_EQ(truncate((state_ + "/locks").c_str(), 0), 0);
  ASSERT_EQ(WriteFlash(state_, 0, ""), "");
  // Only the presence of reload matters. The next request sees it, takes in layout and locks
  // again, and removes it.
  const int trigger = open((state_ + "/reload").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(trigger, 0);
  close(trigger);

  Fd mtd1(OpenMtd(1));
  MtdInfoUser info{};
  ASSERT_EQ(Request(mtd1.get(), kMemGetInfo, &info), 0);
  // The window is back at 0x80000 from the restored layout, and the erase below succeeds because
  // the lock is gone.
  EXPECT_EQ(info.size, layout_.windows[1].size);
  EXPECT_EQ(EraseRange(mtd1.get(), 0, kEraseSize), 0) << "unlocked again";
  EXPECT_NE(access((state_ + "/reload").c_str(), F_OK), 0) << "taken in once";
}

// The directory's block is erased only when the new record sets bits the old
// one had cleared; a record that already holds the values costs nothing.
TEST_F(FlashsimTest, FisEntryRewriteWorkFollowsTheBitsItChanges) {
  struct Case {
    const char* what;
    uint32_t data_length;
    uint64_t erased_blocks;
    bool programmed;
  };
  // zImage's record holds data length 0x80000.
  const Case kCases[] = {
      {"same values", 0x80000, 0, false},
      {"only bits cleared", 0x0, 0, true},
      {"bits set again", 0x7FFFF, 1, true},
  };
  Fd fd(OpenMtd(4));
  ASSERT_GE(fd.get(), 0);
  for (const Case& c : kCases) {
    const PartitionCounters before = ReadCounters(state_).Of(4);
    FisEntryUpdate update = MakeFisUpdate("zImage", 0x20000, 0x80000, c.data_length);
    ASSERT_EQ(Request(fd.get(), kUpdateFisEntry, &update), 0) << c.what;
    EXPECT_EQ(ReadFisDirectory(state_)[1].data_length, c.data_length) << c.what;
    // Subtracting the counters taken before leaves this request's work alone.
    PartitionCounters work = ReadCounters(state_).Of(4);
    work -= before;
    EXPECT_EQ(work[Request::kFisEntry], 1u) << c.what;
    EXPECT_EQ(work.erased_blocks, c.erased_blocks) << c.what;
    EXPECT_EQ(work.programmed_bytes > 0, c.programmed) << c.what;
  }
}

// The model holds each request for its work times the scale; with 4 blocks of
// 50 ms at half speed an erase takes at least 100 ms.
TEST_F(FlashsimTest, TimingModelHoldsRequestsForTheirWork) {
  ASSERT_EQ(simulator_.Stop(), "");
  TimingModel model;
  // 4 blocks at 50 ms is 200 ms of modelled work. At scale 0.5 the erase is held for at least 100
  // ms.
  model.erase_block_ns = 50'000'000;
  model.scale = 0.5;
  {
    Fd timing(open((state_ + "/timing").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    const std::string text = FormatTiming(model);
    ASSERT_EQ(WriteAt(timing.get(), text, 0), 0);
  }
  // The timing file is read at start only, so the simulator is restarted to take it.
  ASSERT_EQ(simulator_.Start(state_, mount_), "");
  Fd fd(OpenMtd(1));
  ASSERT_GE(fd.get(), 0);
  struct timespec start {};
  struct timespec end {};
  clock_gettime(CLOCK_MONOTONIC, &start);
  ASSERT_EQ(EraseRange(fd.get(), 0, 4 * kEraseSize), 0);
  clock_gettime(CLOCK_MONOTONIC, &end);
  const int64_t elapsed_ms =
      (end.tv_sec - start.tv_sec) * 1000 + (end.tv_nsec - start.tv_nsec) / 1000000;
  EXPECT_GE(elapsed_ms, 100);
  // The counters hold the unscaled work. Their modelled time is 4 × 50 ms with no scale applied.
  EXPECT_EQ(ModelledNanoseconds(ReadCounters(state_).Of(1), model), 4 * model.erase_block_ns);

  // A model the simulator cannot read stops it from starting.
  ASSERT_EQ(simulator_.Stop(), "");
  {
    Fd timing(open((state_ + "/timing").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    // An unreadable scale makes flashsim exit before mounting, so Start returns an error.
    ASSERT_EQ(WriteAt(timing.get(), "scale fast\n", 0), 0);
  }
  EXPECT_NE(simulator_.Start(state_, mount_), "");
}

BootWindowTally ReadWindow(const std::string& state_dir) {
  BootWindowTally tally;
  std::string error;
  // As with ReadCounters, EXPECT lets this return a value while still reporting a parse failure.
  EXPECT_TRUE(ParseBootWindow(ReadStateFile(state_dir, "window"), &tally, &error)) << error;
  return tally;
}

// The kernel written in place as a flash stage writes it (erase, write, FIS
// record), then a block of the ramdisk erased: two runs of requests during
// which the bootloader would find no complete image, timed by the datasheet
// model; bytes it does not read change nothing.
TEST_F(FlashsimTest, BootWindowTimesTheRequestsThatLeaveNoCompleteImage) {
  ASSERT_EQ(simulator_.Stop(), "");
  const std::string old_kernel = Pattern(0x30000, 1);
  const std::string new_kernel = Pattern(0x38000, 3);
  std::vector<FisRecord> fis = FisRecordsOf(layout_);
  // The old records say zImage holds 0x30000 bytes and rd.gz 0x20000. These data lengths decide
  // which bytes count toward a bootable image.
  fis[1].data_length = old_kernel.size();
  fis[2].data_length = 0x20000;
  ASSERT_EQ(WriteFisDirectory(state_, layout_, fis), "");
  ASSERT_EQ(WriteFlash(state_, kZImageOffset, old_kernel), "");
  ASSERT_EQ(WriteFlash(state_, 0xa0000, Pattern(0x20000, 2)), "");
  {
    Fd file(
        open((state_ + "/boot.zImage").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_EQ(WriteAt(file.get(), new_kernel, 0), 0);
    Fd ramdisk(
        open((state_ + "/boot.rd.gz").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_EQ(WriteAt(ramdisk.get(), Pattern(0x18000, 4), 0), 0);
    Fd boot(open((state_ + "/boot").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    // The boot file names, per partition, the file with its new image. Flash contents are then
    // compared with the old bytes and the new file to call each image old, new or none.
    ASSERT_EQ(WriteAt(boot.get(), "zImage boot.zImage\nrd.gz boot.rd.gz\n", 0), 0);
  }
  ASSERT_EQ(simulator_.Start(state_, mount_), "");
  const TimingModel model;
  using Entries = std::vector<std::pair<std::string, std::string>>;
  // At start both images match their old bytes, and nothing has been timed yet.
  EXPECT_EQ(ReadWindow(state_), (BootWindowTally{0, 0, 0, {{"zImage", "old"}, {"rd.gz", "old"}}}));

  Fd kernel(OpenMtd(1));
  Fd ramdisk(OpenMtd(2));
  Fd directory(OpenMtd(4));
  ASSERT_GE(kernel.get(), 0);
  ASSERT_GE(ramdisk.get(), 0);
  ASSERT_GE(directory.get(), 0);
  EXPECT_EQ(ReadAt(kernel.get(), 0x2000, 0), old_kernel.substr(0, 0x2000));
  EXPECT_EQ(ReadWindow(state_).unbootable_ns, 0u) << "a read changes nothing";

  // Erasing four blocks destroys the old kernel, so zImage becomes none and the first unbootable
  // run begins.
  ASSERT_EQ(EraseRange(kernel.get(), 0, 4 * kEraseSize), 0);
  EXPECT_EQ(ReadWindow(state_).entries, (Entries{{"zImage", "none"}, {"rd.gz", "old"}}));
  ASSERT_EQ(WriteAt(kernel.get(), new_kernel, 0), 0);
  // The new kernel is in the flash, but the record still says 0x30000 bytes, so the image does not
  // count as complete.
  EXPECT_EQ(ReadWindow(state_).entries, (Entries{{"zImage", "none"}, {"rd.gz", "old"}}))
      << "the record still holds the old data length";
  const PartitionCounters directory_before = ReadCounters(state_).Of(4);
  FisEntryUpdate update = MakeFisUpdate("zImage", kZImageOffset, 0x80000, new_kernel.size());
  ASSERT_EQ(Request(directory.get(), kUpdateFisEntry, &update), 0);
  PartitionCounters record_work = ReadCounters(state_).Of(4);
  record_work -= directory_before;
  // 0x30000 becomes 0x38000, setting bit 15, so the directory block has to be erased and
  // rewritten.
  ASSERT_EQ(record_work.erased_blocks, 1u) << "the new length sets a bit: the block is erased";
  // The first run is 4 erased blocks plus 0x38000 programmed bytes plus the record rewrite, all at
  // the default model. It closes when zImage turns new.
  const uint64_t first = 4 * model.erase_block_ns + new_kernel.size() * model.program_byte_ns +
                         ModelledNanoseconds(record_work, model);
  EXPECT_EQ(ReadWindow(state_),
            (BootWindowTally{first, 1, first, {{"zImage", "new"}, {"rd.gz", "old"}}}));

  // Past the ramdisk's data length the bootloader reads nothing.
  ASSERT_EQ(WriteAt(ramdisk.get(), std::string(0x100, '\0'), 0x30000), 0);
  EXPECT_EQ(ReadWindow(state_).unbootable_ns, first);
  // Block 0x10000 is inside the first 0x20000 bytes of rd.gz. rd.gz turns none, and a second run
  // starts costing one block erase.
  ASSERT_EQ(EraseRange(ramdisk.get(), kEraseSize, kEraseSize), 0);
  EXPECT_EQ(ReadWindow(state_),
            (BootWindowTally{
                first + model.erase_block_ns, 2, first, {{"zImage", "new"}, {"rd.gz", "none"}}}));

  // The flash put back: its images count as old, the tally starts again.
  ASSERT_EQ(WriteFlash(state_, 0xa0000 + kEraseSize, Pattern(0x20000, 2).substr(kEraseSize)), "");
  Fd reload(open((state_ + "/reload").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  EXPECT_EQ(ReadAt(kernel.get(), 16, 0), new_kernel.substr(0, 16));
  EXPECT_EQ(ReadWindow(state_), (BootWindowTally{0, 0, 0, {{"zImage", "old"}, {"rd.gz", "old"}}}));
}

TEST_F(FlashsimTest, ProgressFileRecordsEveryWriteAndHonoursFlock) {
  const std::string path = mount_ + "/progress";
  for (const char* text : {"A 5", "P 30", "P 60"}) {
    // Each open with O_TRUNC empties the file before its write, so its content ends as the last
    // text while the history keeps every write.
    Fd fd(open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    ASSERT_GE(fd.get(), 0);
    ASSERT_EQ(write(fd.get(), text, std::strlen(text)), static_cast<ssize_t>(std::strlen(text)));
  }
  Fd reader(open(path.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_GE(reader.get(), 0);
  EXPECT_EQ(ReadAt(reader.get(), 100, 0), "P 60");
  EXPECT_EQ(ReadStateFile(state_, "progress.history"), "A 5\nP 30\nP 60\n");
  EXPECT_EQ(ReadStateFile(state_, "progress"), "P 60");
  // An offset of 4096 is past what the progress file accepts, so the write fails with EFBIG.
  EXPECT_EQ(pwrite(reader.get(), "x", 1, 4096), -1);
  EXPECT_EQ(errno, EFBIG);

  // The simulator registers no lock callback, so flock works as the kernel's own lock between two
  // opens of the file.
  ASSERT_EQ(flock(reader.get(), LOCK_EX), 0);
  Fd other(open(path.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_GE(other.get(), 0);
  EXPECT_EQ(flock(other.get(), LOCK_EX | LOCK_NB), -1);
  EXPECT_EQ(errno, EWOULDBLOCK);
  ASSERT_EQ(flock(reader.get(), LOCK_UN), 0);
  EXPECT_EQ(flock(other.get(), LOCK_EX | LOCK_NB), 0);
}

TEST_F(FlashsimTest, StatePersistsAfterUnmountAndIsServedAgain) {
  const std::string data = Pattern(4096, 7);
  {
    Fd rd(OpenMtd(2));
    ASSERT_EQ(EraseRange(rd.get(), 0, kEraseSize), 0);
    // Zeros are written between two erases, so the final data is stored over erased cells and
    // reads back exactly.
    ASSERT_EQ(WriteAt(rd.get(), std::string(4096, '\0'), 0), 0);
    ASSERT_EQ(EraseRange(rd.get(), 0, kEraseSize), 0);
    ASSERT_EQ(WriteAt(rd.get(), data, 0), 0);
    PartitionWindow place{0xa0000, 0x20000};
    ASSERT_EQ(Request(rd.get(), kSetPartitionWindow, &place), 0);
    Fd vendor(OpenMtd(3));
    EraseInfoUser whole{0, kEraseSize};
    ASSERT_EQ(Request(vendor.get(), kMemLock, &whole), 0);
    FisEntryUpdate update = MakeFisUpdate("rd.gz", 0xa0000, 0x20000, 4096);
    // The update goes through the locked vendor window. The directory lives in mtd4, which is not
    // locked, and is found by its name.
    ASSERT_EQ(Request(vendor.get(), kUpdateFisEntry, &update), 0);
  }
  ASSERT_EQ(simulator_.Stop(), "");

  // With the simulator stopped, the files alone must hold the data, the resized window, the lock
  // and the record.
  EXPECT_EQ(Flash(0xa0000, data.size()), data);
  Layout layout;
  ASSERT_EQ(ReadLayout(state_, &layout), "");
  EXPECT_EQ(layout.windows[2].size, 0x20000u);
  EXPECT_EQ(ReadStateFile(state_, "locks"), "0xe0000 0x10000\n");
  EXPECT_EQ(ReadFisDirectory(state_)[2].data_length, 4096u);

  ASSERT_EQ(simulator_.Start(state_, mount_), "");
  Fd rd(OpenMtd(2));
  EXPECT_EQ(ReadAt(rd.get(), data.size(), 0), data);
  struct stat st {};
  ASSERT_EQ(fstat(rd.get(), &st), 0);
  EXPECT_EQ(st.st_size, 0x20000);
  Fd vendor(OpenMtd(3));
  // The lock taken in from the locks file at start still refuses the erase with EINVAL.
  EXPECT_EQ(EraseRange(vendor.get(), 0, kEraseSize), EINVAL);
}

TEST_F(FlashsimTest, StartFailsOnBrokenState) {
  ASSERT_EQ(simulator_.Stop(), "");
  struct Case {
    const char* what;
    const char* layout;
  };
  // 0xf0000 + 0x20000 = 0x110000 passes the 1 MiB flash. 0x100000 is not a multiple of 0x30000.
  // Each case makes flashsim exit before mounting.
  static constexpr Case kCases[] = {
      {"no erasesize", "mtd0 0x0 0x10000 RedBoot\n"},
      {"window beyond the flash", "erasesize 0x10000\nmtd0 0xf0000 0x20000 RedBoot\n"},
      {"window without name", "erasesize 0x10000\nmtd0 0x0 0x10000\n"},
      {"unknown line", "erasesize 0x10000\nblocks 4\n"},
      {"flash not whole blocks", "erasesize 0x30000\nmtd0 0x0 0x30000 RedBoot\n"},
  };
  for (const Case& c : kCases) {
    const int fd = open((state_ + "/layout").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, c.layout, std::strlen(c.layout)),
              static_cast<ssize_t>(std::strlen(c.layout)));
    close(fd);
    EXPECT_NE(simulator_.Start(state_, mount_), "") << c.what;
    // Start clears its pid when the process ends before serving, so Running is false.
    EXPECT_FALSE(simulator_.Running()) << c.what;
  }
}

// Steps of the chrooted client below; the exit status names the one that failed.
enum ChrootStep {
  kChrootDone,
  kNoNamespace,
  kSimulatorStart,
  kBindMount,
  kChroot,
  kOpenDevice,
  kGetInfo,
  kErase,
  kWrite,
  kProgress,
  kChrootStepCount
};

int RunChrootedClient(const std::string& new_root) {
  // Runs in a forked child. After chroot, /dev/mtd1 and /tmp/update.progress are the bind-mounted
  // simulator files.
  if (chroot(new_root.c_str()) != 0 || chdir("/") != 0) return kChroot;
  Fd fd(open("/dev/mtd1", O_RDWR | O_CLOEXEC));
  if (fd.get() < 0) return kOpenDevice;
  MtdInfoUser info{};
  // A size of 0x80000 shows the simulator's mtd1 answered, not the empty placeholder file beneath
  // the bind mount.
  if (Request(fd.get(), kMemGetInfo, &info) != 0 || info.size != 0x80000) return kGetInfo;
  if (EraseRange(fd.get(), 0, kEraseSize) != 0) return kErase;
  if (WriteAt(fd.get(), "chroot", 0) != 0) return kWrite;
  Fd progress(open("/tmp/update.progress", O_WRONLY | O_TRUNC | O_CLOEXEC));
  if (progress.get() < 0 || flock(progress.get(), LOCK_EX) != 0 ||
      write(progress.get(), "P 45", 4) != 4) {
    return kProgress;
  }
  return kChrootDone;
}

// As the appliance sandbox does: a private mount namespace runs the simulator,
// binds its files over the root's /dev/mtd1 and /tmp/update.progress, and a
// chrooted process uses them.
int RunInPrivateNamespace(const std::string& state, const std::string& mount_dir,
                          const std::string& new_root) {
  // Making / recursively private keeps the FUSE mount and the bind mounts below from propagating
  // out of this namespace.
  if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return kNoNamespace;
  }
  Simulator simulator;
  // Started inside the namespace, so its mount exists only here. The harness sends SIGTERM to
  // flashsim if this process dies.
  if (!simulator.Start(state, mount_dir).empty()) return kSimulatorStart;
  const std::string device = new_root + "/dev/mtd1";
  const std::string progress = new_root + "/tmp/update.progress";
  // Bind targets must already exist as files, which the test creates under new_root.
  if (mount((mount_dir + "/mtd1").c_str(), device.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
      mount((mount_dir + "/progress").c_str(), progress.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    return kBindMount;
  }
  const pid_t client = fork();
  if (client == 0) _exit(RunChrootedClient(new_root));
  int status = 0;
  waitpid(client, &status, 0);
  // The binds are detached before Stop, so the simulator's own unmount is not held up by them.
  umount2(device.c_str(), MNT_DETACH);
  umount2(progress.c_str(), MNT_DETACH);
  if (!simulator.Stop().empty()) return kSimulatorStart;
  // A client killed by a signal gives kChrootStepCount, which names it in the failure message.
  return WIFEXITED(status) ? WEXITSTATUS(status) : kChrootStepCount;
}

TEST_F(FlashsimTest, ServesAChrootThroughBindMountsInAPrivateNamespace) {
  // The fixture's simulator uses mount_. It is stopped so the namespace child can mount its own
  // there.
  ASSERT_EQ(simulator_.Stop(), "");
  const std::string new_root = root_ + "/root";
  for (const char* dir : {"", "/dev", "/tmp"}) {
    ASSERT_EQ(mkdir((new_root + dir).c_str(), 0755), 0);
  }
  for (const char* file : {"/dev/mtd1", "/tmp/update.progress"}) {
    Fd fd(open((new_root + file).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_GE(fd.get(), 0);
  }
  // Forked so that unshare changes only the child's namespace, never the test runner's.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(RunInPrivateNamespace(state_, mount_, new_root));
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (WEXITSTATUS(status) == kNoNamespace) GTEST_SKIP() << "no private mount namespace here";
  static const char* const kStepNames[] = {"done",
                                           "namespace",
                                           "simulator start/stop",
                                           "bind mount",
                                           "chroot",
                                           "open /dev/mtd1",
                                           "MEMGETINFO",
                                           "MEMERASE",
                                           "write",
                                           "progress file with flock",
                                           "client killed"};
  ASSERT_EQ(WEXITSTATUS(status), kChrootDone)
      << "failed at: " << kStepNames[std::min<int>(WEXITSTATUS(status), kChrootStepCount)];
  // The client wrote at offset 0 of mtd1, which is flash 0x20000.
  EXPECT_EQ(Flash(kZImageOffset, 6), "chroot");
  EXPECT_EQ(ReadStateFile(state_, "progress.history"), "P 45\n");
  // The mount lived in the child's namespace and was stopped there, so none is listed here.
  EXPECT_FALSE(harness_detail::IsListedFuseMount(mount_));
}

// Runs a program with an argument vector; its standard output and error go to
// output. Returns the exit status, or -1 when it did not exit normally.
int RunProgram(const std::vector<std::string>& argv, std::string* output) {
  int pipe_fds[2];
  // The pipe ends close on exec, but the dup2 copies on stdout and stderr do not. The parent reads
  // until the program and anything it started have closed them.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipe_fds[1], STDOUT_FILENO);
    dup2(pipe_fds[1], STDERR_FILENO);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(pipe_fds[1]);
  output->clear();
  char buffer[4096];
  ssize_t got = 0;
  while ((got = read(pipe_fds[0], buffer, sizeof buffer)) > 0) output->append(buffer, got);
  close(pipe_fds[0]);
  int status = 0;
  // If fork failed, the read above hits EOF at once and this returns -1.
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The simulator checked against a client it did not write: mtd-utils as shipped
// by the distribution, on the FUSE files as they would be used on /dev/mtdN.
class MtdUtilsTest : public FlashsimTest {
 public:
  void SetUp() override {
    // Checked before FlashsimTest::SetUp, so no simulator starts when a tool is missing. root_
    // stays empty and TearDown does nothing.
    for (const char* tool : {"mtd_debug", "flashcp", "flash_lock", "flash_unlock"}) {
      if (access(Tool(tool).c_str(), X_OK) != 0)
        GTEST_SKIP() << Tool(tool) << " missing (mtd-utils)";
    }
    FlashsimTest::SetUp();
  }

  static std::string Tool(const char* name) { return std::string("/usr/sbin/") + name; }

  // Runs the tool; expects exit status 0 unless told otherwise.
  std::string Run(const std::vector<std::string>& argv, int expected_status = 0) {
    std::string output;
    const int status = RunProgram(argv, &output);
    std::string command;
    for (const std::string& arg : argv) command += arg + " ";
    // Failures show the command and its output, and the output is returned either way for callers
    // that search it.
    EXPECT_EQ(status, expected_status) << command << "\n" << output;
    return output;
  }

  std::string WriteInput(const std::string& name, const std::string& bytes) {
    // Input files go under root_, outside both the state directory and the mount.
    const std::string path = root_ + "/" + name;
    Fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    EXPECT_EQ(WriteAt(fd.get(), bytes, 0), 0);
    return path;
  }

  std::string ReadOutput(const std::string& path) {
    Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    // Up to 1 MiB, more than the 100000-byte readbacks these tests make.
    return ReadAt(fd.get(), 1 << 20, 0);
  }
};

TEST_F(MtdUtilsTest, MtdDebugInfoReportsTheNorGeometry) {
  const std::string output = Run({Tool("mtd_debug"), "info", Mtd(1)});
  for (const char* line :
       {"mtd.type = MTD_NORFLASH\n", "mtd.flags = MTD_CAP_NORFLASH\n", "mtd.size = 524288 (512K)\n",
        "mtd.erasesize = 65536 (64K)\n", "regions = 0\n"}) {
    EXPECT_NE(output.find(line), std::string::npos) << line << " in\n" << output;
  }
}

TEST_F(MtdUtilsTest, MtdDebugEraseWriteReadBehaveAsOnNor) {
  const std::string first = Pattern(100000, 8);
  const std::string second = Pattern(100000, 9);
  const std::string first_file = WriteInput("first", first);
  const std::string second_file = WriteInput("second", second);
  const std::string back = root_ + "/back";
  const std::string length = std::to_string(first.size());

  // 0x10000..0x30000 holds the 100000 bytes (0x186A0) written from 0x10000, which end at 0x266A0.
  Run({Tool("mtd_debug"), "erase", Mtd(1), "0x10000", "0x20000"});
  Run({Tool("mtd_debug"), "write", Mtd(1), "0x10000", length, first_file});
  Run({Tool("mtd_debug"), "read", Mtd(1), "0x10000", length, back});
  EXPECT_EQ(ReadOutput(back), first);
  EXPECT_EQ(Flash(kZImageOffset + 0x10000, first.size()), first);

  // Written again without an erase: the cells keep only bits both have cleared.
  Run({Tool("mtd_debug"), "write", Mtd(1), "0x10000", length, second_file});
  Run({Tool("mtd_debug"), "read", Mtd(1), "0x10000", length, back});
  EXPECT_NE(ReadOutput(back), second);
  EXPECT_EQ(ReadOutput(back), AndBytes(first, second));

  Run({Tool("mtd_debug"), "erase", Mtd(1), "0x10000", "0x20000"});
  Run({Tool("mtd_debug"), "write", Mtd(1), "0x10000", length, second_file});
  Run({Tool("mtd_debug"), "read", Mtd(1), "0x10000", length, back});
  EXPECT_EQ(ReadOutput(back), second);

  // A misaligned erase is refused and changes nothing.
  Run({Tool("mtd_debug"), "erase", Mtd(1), "0x18000", "0x10000"}, 1);
  EXPECT_EQ(Flash(kZImageOffset + 0x10000, second.size()), second);
}

TEST_F(MtdUtilsTest, FlashcpErasesWritesAndVerifies) {
  Fd fd(OpenMtd(2));
  // mtd2 is filled with zeros first, so only blocks flashcp erases read back 0xFF.
  ASSERT_EQ(WriteAt(fd.get(), std::string(0x40000, '\0'), 0), 0);
  const std::string image = Pattern(200000, 10);
  Run({Tool("flashcp"), "-v", WriteInput("image", image), Mtd(2)});
  EXPECT_EQ(Flash(0xa0000, image.size()), image);
  // flashcp erases only the blocks the image needs.
  EXPECT_EQ(Flash(0xa0000 + image.size(), 0x40000 - image.size()), Erased(0x40000 - image.size()));
}

TEST_F(MtdUtilsTest, FlashcpVerifyCatchesACorruptedWrite) {
  // The third write request since start, one of flashcp's writes, stores inverted bytes. flashcp's
  // own read-back spots it and exits 1.
  SetFaults("corrupt 3\n");
  const std::string image = Pattern(100000, 11);
  Run({Tool("flashcp"), WriteInput("image", image), Mtd(2)}, 1);
  EXPECT_NE(Flash(0xa0000, image.size()), image);
}

TEST_F(MtdUtilsTest, FlashLockAndUnlockGuardErases) {
  // Locking all of mtd3 records its single block, flash 0xe0000, in the locks file.
  Run({Tool("flash_lock"), Mtd(3)});
  EXPECT_EQ(ReadStateFile(state_, "locks"), "0xe0000 0x10000\n");
  // The locked block refuses the erase, so mtd_debug exits 1. After flash_unlock the same erase
  // succeeds.
  Run({Tool("mtd_debug"), "erase", Mtd(3), "0", "0x10000"}, 1);
  Run({Tool("flash_unlock"), Mtd(3)});
  EXPECT_EQ(ReadStateFile(state_, "locks"), "");
  Run({Tool("mtd_debug"), "erase", Mtd(3), "0", "0x10000"});
}

}  // namespace
}  // namespace flashsim

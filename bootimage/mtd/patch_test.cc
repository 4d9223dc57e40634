#include "bootimage/mtd/patch.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bootimage/flash_testutil.h"
#include "bootimage/mtd/backup.h"
#include "bootimage/mtd/init.h"
#include "bootimage/mtd/write.h"
#include "run/update_dir.h"

namespace {

TEST(MtdPatchTables, DeviceLookupIgnoresCase) {
  const MtdPlan patch = MtdUnplanned();
  EXPECT_STREQ(SzUPDTGetDeviceByName(patch, "redboot"), "/dev/mtd0");
  EXPECT_STREQ(SzUPDTGetDeviceByName(patch, "ZIMAGE"), "/dev/mtd1");
  EXPECT_STREQ(SzUPDTGetDeviceByName(patch, "rd.gz"), "/dev/mtd2");
  EXPECT_STREQ(SzUPDTGetDeviceByName(patch, "vendor"), "/dev/mtd3");
  EXPECT_STREQ(SzUPDTGetDeviceByName(patch, "fis directory"), "/dev/mtd4");
  EXPECT_EQ(SzUPDTGetDeviceByName(patch, "RedBoot Config"), nullptr);
  EXPECT_EQ(SzUPDTGetDeviceByName(patch, nullptr), nullptr);
  EXPECT_STREQ(patch.fis_device, "/dev/mtd4");
}

TEST(MtdPatchTables, OperationsRejectMissingArguments) {
  MtdPlan patch = MtdUnplanned();
  UpdateDir dir;
  const UpdatePlace update_dir(dir, "");
  BackupDir backup;
  FisEntry fis[1];
  std::memset(fis, 0, sizeof fis);
  struct Case {
    const char* what;
    int result;
  };
  const Case cases[] = {
      {"init without FIS image", UPDTInitPatchInfo(update_dir, &backup, nullptr, 5, &patch)},
      {"init with no entries", UPDTInitPatchInfo(update_dir, &backup, fis, 0, &patch)},
      {"backup without FIS image", UPDTBackupOldPartition(patch, update_dir, nullptr, 5, &backup)},
      {"backup with a negative count", UPDTBackupOldPartition(patch, update_dir, fis, -1, &backup)},
      {"patch without FIS image", UPDTDoPatch(patch, update_dir, nullptr, 5)},
      {"patch with no entries", UPDTDoPatch(patch, update_dir, fis, 0)},
      {"rollback without FIS image", UPDTRollBack(patch, update_dir, backup, nullptr, 5)},
      {"rollback with no entries", UPDTRollBack(patch, update_dir, backup, fis, 0)},
      {"copy without source", UPDTCopyFile(nullptr, "/dev/null", 1, 16384)},
      {"copy without target", UPDTCopyFile("/dev/null", nullptr, 1, 16384)},
      {"copy expecting no bytes", UPDTCopyFile("/dev/null", "/dev/null", 0, 16384)},
      {"copy without buffer", UPDTCopyFile("/dev/null", "/dev/null", 1, 0)},
      {"verify without source", UPDTVerifyFile(nullptr, "/dev/null", 1, 8192)},
      {"verify without target", UPDTVerifyFile("/dev/null", nullptr, 1, 8192)},
      {"verify expecting no bytes", UPDTVerifyFile("/dev/null", "/dev/null", 0, 8192)},
      {"verify without buffer", UPDTVerifyFile("/dev/null", "/dev/null", 1, 0)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.result, -1) << c.what;
  }
}

// The flash of these tests: the standard one, with a full bootloader
// partition so that RedBoot has no spare block.
appliance::ApplianceConfig FullBootloaderConfig() {
  appliance::ApplianceConfig config;
  config.flash->partitions[0].data = appliance::sample_image("RedBoot installed", 0x80000);
  return config;
}

// zImage needs two blocks more than its partition holds (50 of 48), rd.bin
// leaves three of rd.gz's 64 blocks spare.
constexpr size_t kBigZImage = 0x320000 - 0x100;
constexpr size_t kSmallRamdisk = 0x3D0000 - 5;

struct UpdateFiles {
  std::string zimage = appliance::sample_image("zImage new", kBigZImage);
  std::string ramdisk = appliance::sample_image("rd.bin new", kSmallRamdisk);
};

bool PutUpdate(appliance::Appliance& app, const UpdateFiles& files) {
  return app.write_file(std::string(flash_test::kUpdateDir) + "/zImage", files.zimage) &&
         app.write_file(std::string(flash_test::kUpdateDir) + "/rd.bin", files.ramdisk);
}

using flash_test::CountOps;
using flash_test::ProgressValues;

// The MTD steps of the flash stage: 0 when all passed, else the number of
// the step that failed (1 FIS read, 2 init, 3 backup, 4 patch). The state
// stays in run for a rollback.
int FlashSteps(flash_test::FlashRun* run, const std::string& dir = flash_test::kUpdateDir) {
  return flash_test::RunMtdSteps(run, dir);
}

int RunFlashSteps() {
  flash_test::FlashRun run;
  return FlashSteps(&run);
}

int RollBack(const flash_test::FlashRun& run) {
  return UPDTRollBack(run.plan, run.inputs.place, run.backup, run.fis.data(),
                      flash_test::FisCount(run));
}

std::string HostFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

void CheckResizeMovesRdGz(const appliance::ApplianceConfig& config) {
  appliance::Appliance app(config);
  ASSERT_TRUE(app.ok()) << app.error();
  UpdateFiles files;
  ASSERT_TRUE(PutUpdate(app, files));
  const std::string old_redboot = app.flash_partition(0).value_or("");
  const std::string old_zimage = app.flash_partition(1).value_or("");
  const std::string old_vendor = app.flash_partition(3).value_or("");
  const std::vector<appliance::FisRecord> old_fis = app.fis_directory();
  ASSERT_EQ(old_fis.size(), 5u);

  ASSERT_EQ(app.run_function(RunFlashSteps), 0);

  std::optional<appliance::Layout> layout = app.flash_layout();
  ASSERT_TRUE(layout.has_value());
  EXPECT_EQ(layout->windows[1].offset, 0x80000u);
  EXPECT_EQ(layout->windows[1].size, 0x320000u);
  EXPECT_EQ(layout->windows[2].offset, 0x3A0000u);
  EXPECT_EQ(layout->windows[2].size, 0x3E0000u);
  const std::string zimage = app.flash_partition(1).value_or("");
  const std::string ramdisk = app.flash_partition(2).value_or("");
  EXPECT_TRUE(zimage.substr(0, kBigZImage) == files.zimage);
  EXPECT_EQ(zimage.substr(kBigZImage), std::string(0x100, '\xFF'));
  EXPECT_TRUE(ramdisk.substr(0, kSmallRamdisk) == files.ramdisk);
  EXPECT_EQ(ramdisk.substr(kSmallRamdisk), std::string(0x10000 + 5, '\xFF'));
  EXPECT_TRUE(app.flash_partition(0) == old_redboot) << "RedBoot left alone";
  EXPECT_TRUE(app.flash_partition(3) == old_vendor) << "vendor left alone";

  std::vector<appliance::FisRecord> fis = app.fis_directory();
  ASSERT_EQ(fis.size(), 5u);
  EXPECT_EQ(fis[1].flash_base, 0x80000u);
  EXPECT_EQ(fis[1].size, 0x320000u);
  EXPECT_EQ(fis[1].data_length, kBigZImage);
  EXPECT_EQ(fis[2].flash_base, 0x3A0000u);
  EXPECT_EQ(fis[2].size, 0x3E0000u);
  EXPECT_EQ(fis[2].data_length, kSmallRamdisk);
  for (int i : {0, 3, 4}) {
    EXPECT_EQ(fis[i].flash_base, old_fis[i].flash_base) << fis[i].name;
    EXPECT_EQ(fis[i].size, old_fis[i].size) << fis[i].name;
    EXPECT_EQ(fis[i].data_length, old_fis[i].data_length) << fis[i].name;
  }

  // The backup holds every partition as it was.
  EXPECT_TRUE(app.read_file("/volume1/upd@te/b@ckup/mtd_zImage") == old_zimage);
  EXPECT_TRUE(app.read_file("/volume1/upd@te/b@ckup/mtd_RedBoot") == old_redboot);
  EXPECT_TRUE(app.exists("/volume1/upd@te/b@ckup/mtd_FIS Directory"));

  // Erased are only the blocks that held other bytes, within the 512 KiB
  // cycles (then single blocks) of a whole erase of zImage's 0x320000: the
  // old kernel's 24 blocks in three cycles, and the two blocks taken from
  // rd.gz, which hold its old bytes. The erased blocks between are left.
  std::vector<std::string> erases;
  for (const std::string& op : app.flash_ops()) {
    if (op.rfind("erase mtd1 ", 0) == 0) erases.push_back(op);
  }
  EXPECT_EQ(erases,
            (std::vector<std::string>{"erase mtd1 0x0 0x80000", "erase mtd1 0x80000 0x80000",
                                      "erase mtd1 0x100000 0x80000", "erase mtd1 0x300000 0x10000",
                                      "erase mtd1 0x310000 0x10000"}));

  EXPECT_TRUE(app.logged("UPDTDoPatch("));
  EXPECT_TRUE(app.logged("NEED RESIZE THE PARTITION"));
  EXPECT_TRUE(app.logged("UPDTDoPatch: skip updating [RedBoot]"));
  EXPECT_TRUE(app.logged("UPDTDoPatch: Finish updating [zImage]"));
  EXPECT_TRUE(app.logged("UPDTDoPatch: Finish updating [rd.gz]"));
  EXPECT_TRUE(app.logged("file [vendor] not included in the patch package "));
  EXPECT_TRUE(app.logged("flashsize = 0x00800000, eraseblock = 0x00010000"));

  // Progress: the backup counts 30 to 50 by partition, the patch runs from
  // 60 by weight (7.7 per byte to write) to its final position.
  std::vector<int> progress = ProgressValues(app, 'P');
  ASSERT_GE(progress.size(), 7u);
  EXPECT_EQ(std::vector<int>(progress.begin(), progress.begin() + 5),
            (std::vector<int>{30, 35, 40, 45, 50}));
  EXPECT_EQ(progress[5], 60);
  for (size_t i = 6; i < progress.size(); ++i) {
    EXPECT_GE(progress[i], progress[i - 1]) << "write " << i;
  }
  const uint64_t written = kBigZImage + kSmallRamdisk;
  const uint64_t weight = static_cast<uint64_t>(static_cast<double>(written) * 7.7);
  const uint64_t position = 5 * (0x320000 + 0x3E0000) + 2 * written;
  EXPECT_EQ(progress.back(), static_cast<int>(60 + position * 40 / weight));
}

// Whether the bootloader partition is full or has blocks to spare, the
// blocks zImage needs come from rd.gz: the bootloader never donates.
TEST(MtdPatchFlash, ResizeMovesRdGzAndRewritesBoth) {
  APPLIANCE_SKIP_WITHOUT_FLASH();
  for (bool full_bootloader : {true, false}) {
    SCOPED_TRACE(full_bootloader ? "full bootloader partition"
                                 : "bootloader with five spare blocks");
    CheckResizeMovesRdGz(full_bootloader ? FullBootloaderConfig() : appliance::ApplianceConfig{});
  }
}

TEST(MtdPatchFlash, RefusedPlansWriteNothing) {
  APPLIANCE_SKIP_WITHOUT_FLASH();
  // Before planning, the partitions that can move are put where the FIS
  // directory says, which moves nothing here.
  const std::vector<std::string> aligned = {"request 0x40084D16 mtd0 0x0 0x80000",
                                            "request 0x40084D16 mtd1 0x80000 0x300000",
                                            "request 0x40084D16 mtd2 0x380000 0x400000"};
  std::vector<std::string> asked = aligned;
  // A plan that moves borders then asks the kernel whether it can: the
  // partition that lacks blocks is asked to keep its window.
  asked.push_back("request 0x40084D16 mtd1 0x80000 0x300000");
  struct Case {
    const char* what;
    size_t ramdisk;
    int failed_step;
    const char* message;
    std::vector<std::string> requests;
  };
  const Case cases[] = {
      {.what = "no spare block left",
       .ramdisk = 0x400000,
       .failed_step = 4,
       .message = "negative balance",
       .requests = asked},
      {.what = "images larger than the flash",
       .ramdisk = 0x700000,
       .failed_step = 2,
       .message = "the binary size exceeds flash size limit(total = 162)",
       .requests = aligned},
  };
  for (const Case& c : cases) {
    appliance::Appliance app(FullBootloaderConfig());
    ASSERT_TRUE(app.ok()) << app.error();
    UpdateFiles files;
    files.ramdisk = appliance::sample_image("rd.bin new", c.ramdisk);
    ASSERT_TRUE(PutUpdate(app, files));
    EXPECT_EQ(app.run_function(RunFlashSteps), c.failed_step) << c.what;
    EXPECT_TRUE(app.logged(c.message)) << c.what;
    const std::vector<std::string> ops = app.flash_ops();
    EXPECT_EQ(CountOps(ops, "erase "), 0) << c.what;
    EXPECT_EQ(CountOps(ops, "write "), 0) << c.what;
    EXPECT_EQ(CountOps(ops, "request 0x401C4D17 "), 0) << c.what;
    std::vector<std::string> requests;
    std::copy_if(ops.begin(), ops.end(), std::back_inserter(requests),
                 [](const std::string& op) { return op.rfind("request ", 0) == 0; });
    EXPECT_EQ(requests, c.requests) << c.what;
  }
}

TEST(MtdPatchFlash, PartitionMissingFromTheDeviceTableFailsTheBackup) {
  APPLIANCE_SKIP_WITHOUT_FLASH();
  appliance::ApplianceConfig config;
  config.flash->partitions.push_back(
      {"RedBoot Config", 0x7C0000, 0x10000, std::string(0x100, 'c')});
  appliance::Appliance app(config);
  ASSERT_TRUE(app.ok()) << app.error();
  ASSERT_TRUE(PutUpdate(app, UpdateFiles{}));
  EXPECT_EQ(app.run_function(RunFlashSteps), 3);
  EXPECT_TRUE(app.logged("unknown partition name [RedBoot Config]"));
  EXPECT_TRUE(app.logged("): fail to get device path"));
  EXPECT_EQ(CountOps(app.flash_ops(), "erase "), 0);
}

TEST(MtdPatchFlash, RestOfPartitionNotInEraseBlocksFailsThreeTries) {
  APPLIANCE_SKIP_WITHOUT_FLASH();
  // The driver reports erase blocks of 0x30000: vendor's 0x40000 bytes are
  // no whole number of them. (The FIS directory claims no data, so that its
  // own partition still fits such blocks.)
  appliance::ApplianceConfig config;
  std::vector<appliance::FisRecord> records = appliance::fis_records_of(config.flash.value());
  records[4].data_length = 0;
  config.flash->partitions[4].data = appliance::fis_encode(records, 0x10000);
  appliance::Appliance app(config);
  ASSERT_TRUE(app.ok()) << app.error();
  ASSERT_TRUE(app.set_flash_faults("erasesize 0x30000\n"));
  ASSERT_TRUE(
      app.write_file("/volume1/upd@te/vendor", appliance::sample_image("vendor new", 0x9000)));
  EXPECT_EQ(app.run_function(RunFlashSteps), 4);
  int rest_failures = 0;
  for (const std::string& message : app.syslog_messages()) {
    if (message.find("UPDTDoPatch: TARNMTDErasePartition() fail, Erase MTD rest of size fail !!") !=
        std::string::npos) {
      ++rest_failures;
    }
  }
  EXPECT_EQ(rest_failures, 3);
  EXPECT_TRUE(app.logged("(UPDTDoPatch) Try to Update [/dev/mtd3] 3 counts failed ..."));
  EXPECT_EQ(CountOps(app.flash_ops(), "erase "), 0);
  EXPECT_EQ(CountOps(app.flash_ops(), "write "), 0);
}

TEST(MtdPatchFlash, BootloaderImageComparedPaddedWithErasedBytes) {
  APPLIANCE_SKIP_WITHOUT_FLASH();
  struct Case {
    const char* what;
    std::string image;
    int fneedupdate;
  };
  // The installed bootloader is 0x30000 bytes in a 0x80000 partition.
  const Case cases[] = {
      {.what = "same image",
       .image = appliance::sample_image("RedBoot installed", 0x30000),
       .fneedupdate = 0},
      {.what = "new image",
       .image = appliance::sample_image("RedBoot new", 0x30000),
       .fneedupdate = 1},
      {.what = "same image cut short",
       .image = appliance::sample_image("RedBoot installed", 0x2FFFF),
       .fneedupdate = 1},
  };
  for (const Case& c : cases) {
    appliance::Appliance app;
    ASSERT_TRUE(app.ok()) << app.error();
    ASSERT_TRUE(app.write_file("/volume1/upd@te/RedBoot.msys", c.image));
    EXPECT_EQ(app.run_function([] {
      flash_test::FlashRun run;
      if (!flash_test::EnterUpdateDir(&run)) return -9;
      flash_test::ReadFis(&run);
      if (UPDTInitPatchInfo(run.inputs.place, nullptr, run.fis.data(), flash_test::FisCount(run),
                            &run.plan) != 0)
        return -1;
      return run.plan.table[0].fneedupdate;
    }),
              c.fneedupdate)
        << c.what;
    EXPECT_EQ(app.logged("Skipping RedBoot.msys due to the checksum matches the given MTD "
                         "or one of white list checksums"),
              c.fneedupdate == 0)
        << c.what;
    EXPECT_FALSE(app.exists("/tmp/imgbuff.tmp")) << c.what;
  }
}

// Copy and verify on plain files: they run to the end of the source, a short
// source is only logged, and a difference names the offset of its chunk.
TEST(MtdPatchFlash, CopyAndVerifyFiles) {
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  appliance::ApplianceConfig config;
  config.flash.reset();
  appliance::Appliance app(config);
  ASSERT_TRUE(app.ok()) << app.error();
  const std::string image = appliance::sample_image("image", 40000);
  std::string changed = image;
  changed[20000] = static_cast<char>(changed[20000] ^ 0x01);
  struct Case {
    const char* what;
    bool verify;
    std::string target;  // content of the target before; none when empty
    int64_t expected;
    int result;
    std::string target_after;
    const char* logged;  // null: nothing in particular
  };
  const Case cases[] = {
      {.what = "copy",
       .verify = false,
       .target = std::string(40000, '\xFF'),
       .expected = 40000,
       .result = 0,
       .target_after = image,
       .logged = nullptr},
      {.what = "copy of a source shorter than expected",
       .verify = false,
       .target = std::string(50000, '\xFF'),
       .expected = 50000,
       .result = 0,
       .target_after = image + std::string(10000, '\xFF'),
       .logged =
           "(UPDTCopyFile) read file [/volume1/img/source] only 40000 bytes, 50000 bytes needed"},
      {.what = "copy runs to the end of the source",
       .verify = false,
       .target = std::string(40000, '\xFF'),
       .expected = 100,
       .result = 0,
       .target_after = image,
       .logged = "only 40000 bytes, 100 bytes needed"},
      {.what = "copy into a missing target",
       .verify = false,
       .target = "",
       .expected = 40000,
       .result = -1,
       .target_after = "",
       .logged = "(UPDTCopyFile) open [/volume1/img/target] error: (2)"},
      {.what = "verify of equal bytes",
       .verify = true,
       .target = image,
       .expected = 40000,
       .result = 0,
       .target_after = image,
       .logged = nullptr},
      {.what = "verify of a longer target",
       .verify = true,
       .target = image + "tail",
       .expected = 40000,
       .result = 0,
       .target_after = image + "tail",
       .logged = nullptr},
      {.what = "verify finds a changed byte",
       .verify = true,
       .target = changed,
       .expected = 40000,
       .result = -1,
       .target_after = changed,
       .logged =
           "(UPDTVerifyFile) compare file [/volume1/img/source] vs [/volume1/img/target] error at "
           "offset 0x16384"},
      {.what = "verify of a shorter target",
       .verify = true,
       .target = image.substr(0, 30000),
       .expected = 40000,
       .result = -1,
       .target_after = image.substr(0, 30000),
       .logged = "(UPDTVerifyFile) read file [/volume1/img/target] error"},
  };
  ASSERT_TRUE(app.write_file("/volume1/img/source", image));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(app.remove("/volume1/img/target"));
    if (!c.target.empty()) {
      ASSERT_TRUE(app.write_file("/volume1/img/target", c.target));
    }
    const bool verify = c.verify;
    const int64_t expected = c.expected;
    EXPECT_EQ(app.run_function([verify, expected] {
      return verify ? UPDTVerifyFile("/volume1/img/source", "/volume1/img/target", expected, 8192)
                    : UPDTCopyFile("/volume1/img/source", "/volume1/img/target", expected, 16384);
    }),
              c.result);
    EXPECT_TRUE(app.read_file("/volume1/img/target").value_or("") == c.target_after);
    if (c.logged != nullptr) {
      EXPECT_TRUE(app.logged(c.logged)) << c.logged;
    }
  }
}

// The update directory comes from the program's path. The commands that
// carry it (the copy for the bootloader comparison, the backup, the
// rollback) keep it one word whatever it holds.
TEST(MtdPatchFlash, UpdateDirectoryStaysOneWordInEveryCommand) {
  APPLIANCE_SKIP_WITHOUT_FLASH();
  appliance::Appliance app;
  ASSERT_TRUE(app.ok()) << app.error();
  const std::string dir = "/volume1/up d@te;$(touch pwned)'q'\"`touch pwned`\"";
  ASSERT_TRUE(
      app.write_file(dir + "/RedBoot.msys", appliance::sample_image("RedBoot new", 0x30000)));
  ASSERT_TRUE(app.write_file(dir + "/zImage", appliance::sample_image("zImage new", 0x100000)));
  ASSERT_TRUE(app.write_file(dir + "/rd.bin", appliance::sample_image("rd.bin new", 0x100000)));
  const std::string image_path = app.paths().flash + "/flash.img";
  const std::string before = HostFile(image_path);
  const std::string old_redboot = app.flash_partition(0).value_or("");
  // RedBoot, zImage and rd.gz are written (the kernel and the ramdisk beside
  // their images); the FIS entry of rd.gz, the last, is refused.
  ASSERT_TRUE(app.set_flash_faults("fisentry 3\n"));
  EXPECT_EQ(app.run_function([dir] {
    flash_test::FlashRun run;
    int patched = FlashSteps(&run, dir);
    if (patched != 4) return 100 + patched;
    return RollBack(run);
  }),
            0);
  EXPECT_TRUE(app.logged("UPDTDoPatch: Finish updating [RedBoot]"))
      << "the bootloader image was compared and found new";
  EXPECT_FALSE(app.logged("fail to copy Image"));
  EXPECT_TRUE(app.logged("UPDTDoPatch: TARNMTDModifyFISEntry() fail"));
  EXPECT_TRUE(app.read_file(dir + "/b@ckup/mtd_RedBoot") == old_redboot);
  EXPECT_TRUE(app.exists(dir + "/b@ckup/mtd_FIS Directory"));
  EXPECT_TRUE(HostFile(image_path) == before) << "the rollback restored every byte";
  for (const std::string& where : {dir, std::string("/volume1"), std::string("")}) {
    EXPECT_FALSE(app.exists(where + "/pwned")) << where;
  }
}

// Faults of one kind at the given calls (counted from 1 by the simulator).
std::string FaultLines(const char* kind, const std::vector<int>& calls) {
  std::string text;
  for (int call : calls) {
    text += std::string(kind) + " " + std::to_string(call) + "\n";
  }
  return text;
}

std::vector<int> CallRange(int first, int count) {
  std::vector<int> calls;
  for (int i = 0; i < count; ++i) calls.push_back(first + i);
  return calls;
}

// The number of the simulator's read call that starts the verify of window
// mtd: its first read after its first write.
int FirstVerifyRead(const std::vector<std::string>& ops, const std::string& mtd) {
  int reads = 0;
  bool written = false;
  for (const std::string& op : ops) {
    written = written || op.rfind("write " + mtd + " ", 0) == 0;
    if (op.rfind("read ", 0) == 0) {
      ++reads;
      if (written && op.rfind("read " + mtd + " ", 0) == 0) return reads;
    }
  }
  return -1;
}

// Rollback after UPDTDoPatch failed at each point where the flash can refuse
// (unlock, erase, write, verify, the partition and FIS requests) in each of
// its tries, while
// zImage, the first partition written, was being moved and written (its
// growth has already cut into rd.gz), or while rd.gz was, zImage being done
// and entered in the FIS directory; and after a run that wrote both. The
// flash, the FIS directory on it and the partition layout are as before the
// run, byte for byte.
TEST(MtdPatchFlash, RollBackRestoresEveryByte) {
  APPLIANCE_SKIP_WITHOUT_FLASH();
  // The platform requests that put the windows of RedBoot, zImage and rd.gz
  // where the FIS directory says come before the patch's own.
  constexpr int kAligned = 3;
  // Operation counts of a run without faults. A try after a failed one finds
  // some blocks in their target state and does less, so the faults below
  // cover a first try's count three times over.
  int zimage_erases = 0;
  int zimage_writes = 0;
  int zimage_reads = 0;
  int ramdisk_erases = 0;
  int ramdisk_writes = 0;
  int ramdisk_reads = 0;
  int zimage_verify_read = 0;
  int ramdisk_verify_read = 0;
  {
    appliance::Appliance app(FullBootloaderConfig());
    ASSERT_TRUE(app.ok()) << app.error();
    ASSERT_TRUE(PutUpdate(app, UpdateFiles{}));
    ASSERT_EQ(app.run_function(RunFlashSteps), 0);
    const std::vector<std::string> ops = app.flash_ops();
    zimage_erases = CountOps(ops, "erase mtd1 ");
    zimage_writes = CountOps(ops, "write mtd1 ");
    ramdisk_erases = CountOps(ops, "erase mtd2 ");
    ramdisk_writes = CountOps(ops, "write mtd2 ");
    zimage_verify_read = FirstVerifyRead(ops, "mtd1");
    ramdisk_verify_read = FirstVerifyRead(ops, "mtd2");
    zimage_reads = CountOps(ops, "read mtd1 ");
    ramdisk_reads = CountOps(ops, "read mtd2 ");
    ASSERT_EQ(zimage_erases, 5) << "the old kernel in three cycles, two blocks of rd.gz";
    ASSERT_EQ(ramdisk_erases, 4) << "its old bytes: three cycles and six blocks of the fourth";
    ASSERT_GT(zimage_writes, 0);
    ASSERT_GT(ramdisk_writes, 0);
    ASSERT_GT(zimage_verify_read, 0);
    ASSERT_GT(ramdisk_verify_read, zimage_verify_read);
  }
  constexpr char kZImageTriesFailed[] = "Try to Update [/dev/mtd1] 3 counts failed ...";
  constexpr char kRamdiskTriesFailed[] = "Try to Update [/dev/mtd2] 3 counts failed ...";
  struct Case {
    const char* what;
    std::string faults;
    int patch_step;        // what the flash steps end with: 4 the patch failed, 0 it passed
    bool zimage_finished;  // zImage was written and entered before the failure
    const char* logged;    // proves the fault hit where the case says
  };
  const Case cases[] = {
      {.what = "unlocking zImage fails in each try",
       .faults = FaultLines("unlock", {1, 2, 3}),
       .patch_step = 4,
       .zimage_finished = false,
       .logged = "UPDTDoPatch: unlock [/dev/mtd1] fail"},
      {.what = "every erase of zImage fails",
       .faults = FaultLines("erase", CallRange(1, 3 * zimage_erases)),
       .patch_step = 4,
       .zimage_finished = false,
       .logged = kZImageTriesFailed},
      {.what = "first write of each zImage try fails",
       .faults = FaultLines("write", {1, 2, 3}),
       .patch_step = 4,
       .zimage_finished = false,
       .logged = kZImageTriesFailed},
      {.what = "verify of zImage finds wrong bytes in each try",
       .faults = FaultLines("corrupt", CallRange(1, 3 * zimage_writes)),
       .patch_step = 4,
       .zimage_finished = false,
       .logged = "] vs [/dev/mtd1] error at offset"},
      {.what = "verify of zImage cannot read the device",
       .faults = FaultLines("read", CallRange(zimage_verify_read, 3 * zimage_reads)),
       .patch_step = 4,
       .zimage_finished = false,
       .logged = "(UPDTVerifyFile) read file [/dev/mtd1] error"},
      {.what = "moving zImage is refused",
       .faults = "request " + std::to_string(kAligned + 2) + "\n",
       .patch_step = 4,
       .zimage_finished = false,
       .logged = "UPDTDoPatch: TARNMTDModifyPartitionSize() fail"},
      {.what = "FIS entry of zImage is refused",
       .faults = "request " + std::to_string(kAligned + 3) + "\n",
       .patch_step = 4,
       .zimage_finished = false,
       .logged = "UPDTDoPatch: TARNMTDModifyFISEntry() fail"},
      {.what = "every erase of rd.gz fails",
       .faults = FaultLines("erase", CallRange(zimage_erases + 1, 3 * ramdisk_erases)),
       .patch_step = 4,
       .zimage_finished = true,
       .logged = kRamdiskTriesFailed},
      {.what = "first write of each try fails",
       .faults = FaultLines("write", CallRange(zimage_writes + 1, 3)),
       .patch_step = 4,
       .zimage_finished = true,
       .logged = kRamdiskTriesFailed},
      {.what = "verify finds wrong bytes in each try",
       .faults = FaultLines("corrupt", CallRange(zimage_writes + 1, 3 * ramdisk_writes)),
       .patch_step = 4,
       .zimage_finished = true,
       .logged = "] vs [/dev/mtd2] error"},
      {.what = "verify of rd.gz cannot read the device",
       .faults = FaultLines("read", CallRange(ramdisk_verify_read, 3 * ramdisk_reads)),
       .patch_step = 4,
       .zimage_finished = true,
       .logged = "(UPDTVerifyFile) read file [/dev/mtd2] error"},
      {.what = "moving rd.gz is refused",
       .faults = "request " + std::to_string(kAligned + 4) + "\n",
       .patch_step = 4,
       .zimage_finished = true,
       .logged = "UPDTDoPatch: TARNMTDModifyPartitionSize() fail"},
      {.what = "FIS entry of rd.gz is refused",
       .faults = "request " + std::to_string(kAligned + 5) + "\n",
       .patch_step = 4,
       .zimage_finished = true,
       .logged = "UPDTDoPatch: TARNMTDModifyFISEntry() fail"},
      {.what = "the patch passed and a later step of the update failed",
       .faults = "",
       .patch_step = 0,
       .zimage_finished = true,
       .logged = "UPDTDoPatch: Finish updating [rd.gz]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    appliance::Appliance app(FullBootloaderConfig());
    ASSERT_TRUE(app.ok()) << app.error();
    ASSERT_TRUE(PutUpdate(app, UpdateFiles{}));
    const std::string image_path = app.paths().flash + "/flash.img";
    const std::string before = HostFile(image_path);
    const std::vector<appliance::FisRecord> fis_before = app.fis_directory();
    const std::optional<appliance::Layout> layout_before = app.flash_layout();
    ASSERT_TRUE(layout_before.has_value());
    ASSERT_EQ(fis_before.size(), 5u);
    ASSERT_TRUE(app.set_flash_faults(c.faults));
    const int patch_step = c.patch_step;
    EXPECT_EQ(app.run_function([patch_step] {
      flash_test::FlashRun run;
      int patched = FlashSteps(&run);
      if (patched != patch_step) return 100 + patched;
      return RollBack(run);
    }),
              0);
    EXPECT_TRUE(app.logged(c.logged)) << c.logged;
    EXPECT_EQ(app.logged("UPDTDoPatch: Finish updating [zImage]"), c.zimage_finished);
    const std::string after = HostFile(image_path);
    ASSERT_EQ(after.size(), before.size());
    size_t first_difference = 0;
    while (first_difference < after.size() && after[first_difference] == before[first_difference]) {
      ++first_difference;
    }
    EXPECT_EQ(first_difference, after.size()) << "first changed byte of the flash";
    const std::vector<appliance::FisRecord> fis_after = app.fis_directory();
    ASSERT_EQ(fis_after.size(), fis_before.size());
    for (size_t i = 0; i < fis_before.size(); ++i) {
      EXPECT_EQ(fis_after[i].name, fis_before[i].name);
      EXPECT_EQ(fis_after[i].flash_base, fis_before[i].flash_base) << fis_before[i].name;
      EXPECT_EQ(fis_after[i].size, fis_before[i].size) << fis_before[i].name;
      EXPECT_EQ(fis_after[i].data_length, fis_before[i].data_length) << fis_before[i].name;
    }
    const std::optional<appliance::Layout> layout_after = app.flash_layout();
    ASSERT_TRUE(layout_after.has_value());
    ASSERT_EQ(layout_after->windows.size(), layout_before->windows.size());
    for (size_t i = 0; i < layout_before->windows.size(); ++i) {
      EXPECT_EQ(layout_after->windows[i].offset, layout_before->windows[i].offset) << "mtd" << i;
      EXPECT_EQ(layout_after->windows[i].size, layout_before->windows[i].size) << "mtd" << i;
    }
  }
}

// A partition the rollback cannot erase does not stop it: the partitions
// after it are put back all the same, and the rollback reports the failure.
TEST(MtdPatchFlash, RollBackGoesOnPastAPartitionItCannotErase) {
  APPLIANCE_SKIP_WITHOUT_FLASH();
  appliance::Appliance app(FullBootloaderConfig());
  ASSERT_TRUE(app.ok()) << app.error();
  ASSERT_TRUE(PutUpdate(app, UpdateFiles{}));
  const std::string old_ramdisk = app.flash_partition(2).value_or("");
  const std::vector<appliance::FisRecord> fis_before = app.fis_directory();
  ASSERT_EQ(fis_before.size(), 5u);
  // The erase requests of each partition, from a clean run on a twin.
  uint64_t zimage_erases = 0;
  uint64_t ramdisk_erases = 0;
  {
    appliance::Appliance twin(FullBootloaderConfig());
    ASSERT_TRUE(twin.ok()) << twin.error();
    ASSERT_TRUE(PutUpdate(twin, UpdateFiles{}));
    ASSERT_TRUE(twin.reset_flash_counters());
    ASSERT_EQ(twin.run_function(RunFlashSteps), 0);
    const std::optional<appliance::FlashCounters> counters = twin.flash_counters();
    ASSERT_TRUE(counters.has_value());
    zimage_erases = counters->Of(1)[flashsim::Request::kErase];
    ramdisk_erases = counters->Of(2)[flashsim::Request::kErase];
    ASSERT_GT(zimage_erases, 0u);
    ASSERT_GT(ramdisk_erases, 0u);
  }
  // zImage goes in; every erase of rd.gz fails in its three tries (each try
  // asks for the same blocks again); the next erase, the rollback's of
  // zImage, fails.
  const int z = static_cast<int>(zimage_erases);
  const int r = static_cast<int>(ramdisk_erases);
  std::vector<int> failing = CallRange(z + 1, 3 * r);
  failing.push_back(z + 3 * r + 1);
  ASSERT_TRUE(app.set_flash_faults(FaultLines("erase", failing)));

  EXPECT_EQ(app.run_function([] {
    flash_test::FlashRun run;
    if (FlashSteps(&run) != 4) return 100;
    return RollBack(run);
  }),
            -1);

  EXPECT_TRUE(app.logged("UPDTDoPatch: Finish updating [zImage]"));
  EXPECT_TRUE(app.logged("UPDTRollBack: TARNMTDErasePartition() fail"));
  EXPECT_TRUE(app.flash_partition(2) == old_ramdisk) << "rd.gz is put back after zImage failed";
  const std::vector<appliance::FisRecord> fis_after = app.fis_directory();
  ASSERT_EQ(fis_after.size(), 5u);
  EXPECT_EQ(fis_after[2].flash_base, fis_before[2].flash_base);
  EXPECT_EQ(fis_after[2].size, fis_before[2].size);
  EXPECT_EQ(fis_after[2].data_length, fis_before[2].data_length);
}

}  // namespace

namespace {

bool StartsWith(const std::optional<std::string>& text, const std::string& prefix) {
  return text && text->compare(0, prefix.size(), prefix) == 0;
}

// Copies in "b@ckup" that are not as their record has them are no flash
// known good: the rollback writes nothing at all, and says why.
TEST(MtdPatchFlash, RollBackWritesNothingFromCopiesNotAsRecorded) {
  APPLIANCE_SKIP_WITHOUT_FLASH();
  const UpdateFiles files;
  struct Case {
    const char* what;
    const char* change;  // shell text run in "b@ckup" between the patch and the rollback
    const char* logged;
  } cases[] = {
      {"a byte of the kernel's copy changed",
       "printf X | dd of=mtd_zImage bs=1 seek=100 conv=notrunc",
       "the copy /volume1/upd@te/b@ckup/mtd_zImage does not match its record"},
      {"the ramdisk's copy cut short", "truncate -s 4096 mtd_rd.gz",
       "the copy /volume1/upd@te/b@ckup/mtd_rd.gz does not match its record"},
      {"a copy more than the record names", "cp mtd_zImage mtd_extra",
       "/volume1/upd@te/b@ckup/mtd_extra is in no record"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    appliance::Appliance app(FullBootloaderConfig());
    ASSERT_TRUE(app.ok()) << app.error();
    ASSERT_TRUE(PutUpdate(app, files));
    const std::string change = std::string("cd b@ckup && ") + c.change;

    EXPECT_EQ(app.run_function([&change] {
      flash_test::FlashRun run;
      if (FlashSteps(&run) != 0) return 100;
      if (std::system(change.c_str()) != 0) return 101;
      return RollBack(run);
    }),
              -1);

    EXPECT_TRUE(app.logged(c.logged));
    EXPECT_TRUE(app.logged("UPDTRollBack: the copies in /volume1/upd@te/b@ckup are not put back"));
    EXPECT_TRUE(StartsWith(app.flash_partition(1), files.zimage)) << "the kernel was rewritten";
    EXPECT_TRUE(StartsWith(app.flash_partition(2), files.ramdisk)) << "the ramdisk was rewritten";
  }
}

}  // namespace

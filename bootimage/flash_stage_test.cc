/*
 * Tests of the flash stage that run inside a simulated appliance and check its exit value, phase
 * letter, progress history, flash windows, boot partition files and log lines. RunStage builds the
 * inputs of a normal run from the update directory and calls Begin, then Run, and then RollBack
 * when asked. It packs the outcome into the single int that run_function carries back, and Decode
 * unpacks it. MakeUpdate and MakeEmmcUpdate lay out the update files, plus the old boot files and
 * checksum lines on eMMC models. Expected patch progress comes from
 * flash_test::DesignedPatchProgress, fed with FIS entry sizes read after the run.
 */
#include "bootimage/flash_stage.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bootimage/flash_testutil.h"
#include "checks/release_testutil.h"
#include "libtarn/file/keyvalue.h"
#include "run/update_dir.h"
#include "tests/appliance/fixture.h"

namespace {

// RunStage uses this directory as its working directory and as the directory UpdateDir::Take
// takes, and UpdateFile builds every update file path from it.
constexpr char kUpdateDir[] = "/volume1/upd@te";

std::string Progress(char letter, int value) {
  // The text must match a progress history entry exactly, since the tests compare whole strings:
  // Progress('P', 35) gives "P:35:" followed by six spaces.
  return std::string(1, letter) + ":" + std::to_string(value) + ":      ";
}

// One Progress text for each value, in the order given.
std::vector<std::string> Progresses(char letter, const std::vector<int>& values) {
  std::vector<std::string> texts;
  for (int value : values) {
    texts.push_back(Progress(letter, value));
  }
  return texts;
}

// Appends more at the end of to, in order, so expected histories are built phase by phase.
void Append(std::vector<std::string>& to, const std::vector<std::string>& more) {
  to.insert(to.end(), more.begin(), more.end());
}

// What a stage run inside the appliance reports back.
struct StageOutcome {
  int result = -1;
  char letter = '?';
  bool begun_quietly = false;  // Begin() wrote no progress: the run may set up its directories
  bool rolled_back = false;
};

// Packs an outcome into one int: result in bits 0-7, letter in bits 8-15, begun_quietly in bit 20,
// rolled_back in bit 21. For example, result 0 with letter 'P' (0x50) begun quietly gives 0x5000 |
// 0x100000 = 0x105000. The letter goes through unsigned char so that a negative char cannot spread
// into the flag bits.
int Encode(int result, char letter, bool begun_quietly, bool rolled_back) {
  return (result & 0xFF) | (static_cast<unsigned char>(letter) << 8) |
         (begun_quietly ? 1 << 20 : 0) | (rolled_back ? 1 << 21 : 0);
}

StageOutcome Decode(int value) {
  StageOutcome outcome;
  // The signed char cast brings back negative results, so any result from -128 to 127 survives the
  // round trip.
  outcome.result = static_cast<signed char>(value & 0xFF);
  outcome.letter = static_cast<char>((value >> 8) & 0xFF);
  outcome.begun_quietly = (value & (1 << 20)) != 0;
  outcome.rolled_back = (value & (1 << 21)) != 0;
  return outcome;
}

// A missing or empty progress file leaves content empty, and both count as no progress written.
bool NoProgressWritten() {
  std::ifstream progress("/tmp/update.progress");
  std::string content;
  std::getline(progress, content);
  return content.empty();
}

// group_update sets the inputs as option -g does; roll_back_on_write_failure makes RunStage call
// RollBack after a write failure.
struct StageRun {
  bool group_update = false;
  bool roll_back_on_write_failure = false;
};

// Runs the stage as the update sequence does: from the update directory, with
// the inputs of a normal run on this model. The stage goes without End(), as
// a run that is cut short does.
StageOutcome RunStage(appliance::Appliance& app, const StageRun& run,
                      std::optional<appliance::DriverBufferAnswer> driver_buffer = {}) {
  appliance::RunOptions options;
  options.cwd = kUpdateDir;
  options.driver_buffer = driver_buffer;
  // The lambda runs inside the appliance, and only its int return comes back, which is why the
  // outcome is encoded.
  int value = app.run_function(
      [run] {
        UpdateDir update_dir;
        std::string why;
        if (!UpdateDir::Take(kUpdateDir, &update_dir, &why)) return -100;
        FlashInputs inputs;
        // The stage's place is the update directory under /volume1 unless a group update on eMMC
        // moves it.
        inputs.place = UpdatePlace(update_dir, "/volume1");
        // The model counts as eMMC when the config key support_emmc_boot is yes, as in a normal
        // run.
        inputs.emmc = TLIBCConfIsYes("support_emmc_boot") != 0;
        if (run.group_update) {
          // As option -g sets them.
          inputs.group_update = true;
          if (inputs.emmc) {
            // On eMMC models a group update puts the place under /tmp instead of /volume1.
            inputs.place = UpdatePlace(update_dir, "/tmp");
          }
        }
        FlashStage stage(inputs);
        stage.Begin();
        // The file is read right after Begin and before Run, so begun_quietly tells only whether
        // Begin itself wrote progress.
        const bool begun_quietly = NoProgressWritten();
        // Starting at '?' shows a Run that never set its phase.
        Phase phase = static_cast<Phase>('?');
        int result = stage.Run(&phase);
        bool rolled_back = false;
        // RollBack is called only for a write failure, and only when the run asks for it.
        if (result == ExitValue(UpdtResult::kFlashStageWriteFailed) &&
            run.roll_back_on_write_failure) {
          stage.RollBack();
          rolled_back = true;
        }
        return Encode(result, static_cast<char>(phase), begun_quietly, rolled_back);
      },
      options);
  return Decode(value);
}

// Each new kernel and ramdisk holds 0x20000 bytes, the data lengths the patch progress pairs below
// use. kNewVendor's 0x8000 matches the eMMC vendor pair.
const std::string kNewZImage = appliance::sample_image("zImage new", 0x20000);
const std::string kNewRamdisk = appliance::sample_image("rd new", 0x20000);
const std::string kNewVendor = appliance::sample_image("vendor new", 0x8000);
// The old images have other sizes and texts than the new ones, so a restored file can be told from
// an installed one.
const std::string kOldZImage = appliance::sample_image("boot zImage old", 0x9000);
const std::string kOldRamdisk = appliance::sample_image("boot rd.gz old", 0xA000);
const std::string kOldVendor = appliance::sample_image("boot vendor old", 0x3000);

std::string UpdateFile(const std::string& name) { return std::string(kUpdateDir) + "/" + name; }

// An update carrying a new kernel and ramdisk (and vendor blob when asked);
// the bootloader image is not part of it.
void MakeUpdate(appliance::Appliance& app, bool vendor) {
  // A fatal assertion here returns only from MakeUpdate, so the calling test goes on after a
  // failed write.
  ASSERT_TRUE(app.write_file(UpdateFile("zImage"), kNewZImage));
  ASSERT_TRUE(app.write_file(UpdateFile("rd.bin"), kNewRamdisk));
  if (vendor) {
    ASSERT_TRUE(app.write_file(UpdateFile("vendor"), kNewVendor));
  }
}

// eMMC models: the installed boot files on the boot partition, the package
// record and the checksum lines the install copies. The update's ramdisk is
// installed as rd.bin while the partition's rd.gz stays, so the update's
// checksum file describes that rd.gz.
void MakeEmmcUpdate(appliance::Appliance& app) {
  MakeUpdate(app, true);
  ASSERT_TRUE(app.write_disk_file(appliance::Disk::boot, "/zImage", kOldZImage));
  ASSERT_TRUE(app.write_disk_file(appliance::Disk::boot, "/rd.gz", kOldRamdisk));
  ASSERT_TRUE(app.write_disk_file(appliance::Disk::boot, "/vendor", kOldVendor));
  ASSERT_TRUE(app.write_disk_file(appliance::Disk::boot, "/checksum.tarn", "old\n"));
  // The partition's rd.gz is copied into the update so that the checksum file written next lists
  // it too.
  ASSERT_TRUE(app.write_file(UpdateFile("rd.gz"), kOldRamdisk));
  ASSERT_TRUE(app.write_checksum_file(kUpdateDir, {"zImage", "rd.bin", "vendor", "rd.gz"}));
  ASSERT_TRUE(release_test::InstallSystem(app, release_test::Release{}));
  ASSERT_TRUE(release_test::InstallPackage(app, kUpdateDir, release_test::Package{}));
}

appliance::ApplianceConfig EmmcModel() {
  appliance::ApplianceConfig config;
  config.emmc = true;
  return config;
}

// The bytes of every partition window, the FIS directory (mtd4) included.
std::vector<std::string> Snapshot(appliance::Appliance& app) {
  std::vector<std::string> windows;
  // mtd0 to mtd4. A window that cannot be read is recorded as "<missing>", so the before and after
  // comparison still lines up.
  for (unsigned mtd = 0; mtd < 5; ++mtd) {
    windows.push_back(app.flash_partition(mtd).value_or("<missing>"));
  }
  return windows;
}

// The image byte count of the named FIS record, or 0 when no record has that name.
uint32_t DataLength(appliance::Appliance& app, const std::string& name) {
  for (const appliance::FisRecord& record : app.fis_directory()) {
    if (record.name == name) {
      return record.data_length;
    }
  }
  return 0;
}

// The size of a partition's FIS entry after the run: a switched partition
// is erased (and weighs in the progress) as big as its new entry.
uint32_t EntrySize(appliance::Appliance& app, const std::string& name) {
  // This is read after the run because the new entry size sets the erase work that the expected
  // progress weighs.
  for (const appliance::FisRecord& record : app.fis_directory()) {
    if (record.name == name) {
      return record.size;
    }
  }
  return 0;
}

bool StartsWith(const std::optional<std::string>& text, const std::string& prefix) {
  // False for an absent window. Windows are larger than images, so only the prefix is compared.
  return text && text->compare(0, prefix.size(), prefix) == 0;
}

TEST(FlashStage, MtdOnlyModelWritesTheFlash) {
  APPLIANCE_SKIP_WITHOUT_FLASH();
  appliance::Appliance app;
  ASSERT_TRUE(app.ok()) << app.error();
  MakeUpdate(app, false);

  // A default StageRun: no group update and no rollback.
  StageOutcome outcome = RunStage(app, {});
  EXPECT_EQ(outcome.result, 0);
  EXPECT_TRUE(outcome.begun_quietly);

  std::vector<std::string> expected = {Progress('A', 10)};
  // The steps before the patch, ending at 60, the value DesignedPatchProgress starts from.
  Append(expected, Progresses('P', {0, 10, 20, 30, 35, 40, 45, 50, 60}));
  // Both switched, the ramdisk first.
  Append(expected,
         Progresses('P', flash_test::DesignedPatchProgress({{EntrySize(app, "rd.gz"), 0x20000},
                                                            {EntrySize(app, "zImage"), 0x20000}},
                                                           60)));
  // The stage ends at 100 whatever the last patch value was.
  expected.push_back(Progress('P', 100));
  EXPECT_EQ(app.progress_history(), expected);

  EXPECT_TRUE(StartsWith(app.flash_partition(1), kNewZImage));
  EXPECT_TRUE(StartsWith(app.flash_partition(2), kNewRamdisk));
  EXPECT_EQ(DataLength(app, "zImage"), kNewZImage.size());
  EXPECT_EQ(DataLength(app, "rd.gz"), kNewRamdisk.size());
  const appliance::FlashConfig installed = appliance::standard_flash();
  // The standard flash contents tell whether the vendor window was left as installed.
  EXPECT_TRUE(StartsWith(app.flash_partition(3), installed.partitions[3].data))
      << "the vendor partition is not part of this update";
  // The MTD backup saves every partition window plus a record, though only the kernel and ramdisk
  // are switched.
  EXPECT_EQ(app.list_dir(std::string(kUpdateDir) + "/b@ckup"),
            (std::vector<std::string>{"mtd_FIS Directory", "mtd_RedBoot", "mtd_rd.gz", "mtd_vendor",
                                      "mtd_zImage", "record"}));
  EXPECT_TRUE(app.logged("==== Start flash update ===="));
  EXPECT_TRUE(app.logged("This is junior, gszDevMtdPartition=[/dev/mtd4]"));
  EXPECT_TRUE(app.logged("number of partitions = [5]"));
  EXPECT_TRUE(app.logged("[zImage]  0x00080000  0x00300000  0x00180000"));
  EXPECT_TRUE(app.logged("==== Finish flash update ===="));
  // This message appears only on eMMC models.
  EXPECT_FALSE(app.logged("The Emmc exist."));
}

TEST(FlashStage, EmmcModelWritesTheBootPartitionThenTheFlash) {
  APPLIANCE_SKIP_WITHOUT_FLASH();
  appliance::Appliance app(EmmcModel());
  ASSERT_TRUE(app.ok()) << app.error();
  MakeEmmcUpdate(app);

  StageOutcome outcome = RunStage(app, {});
  EXPECT_EQ(outcome.result, 0);
  EXPECT_TRUE(outcome.begun_quietly);

  std::vector<std::string> expected = {Progress('A', 10)};
  // The boot partition steps go up to 70. The flash steps then start again from 30 and reach 80.
  Append(expected, Progresses('P', {0, 10, 20, 30, 40, 50, 60, 70, 30, 35, 40, 45, 50, 80}));
  // The third pair is the vendor partition: entry size 0x40000, and 0x8000 bytes as kNewVendor.
  Append(expected,
         Progresses('P', flash_test::DesignedPatchProgress({{EntrySize(app, "rd.gz"), 0x20000},
                                                            {EntrySize(app, "zImage"), 0x20000},
                                                            {0x40000, 0x8000}},
                                                           80)));
  expected.push_back(Progress('P', 100));
  EXPECT_EQ(app.progress_history(), expected);

  EXPECT_EQ(app.read_disk_file(appliance::Disk::boot, "/zImage"), kNewZImage);
  // The new ramdisk is installed as rd.bin, next to the partition's rd.gz.
  EXPECT_EQ(app.read_disk_file(appliance::Disk::boot, "/rd.bin"), kNewRamdisk);
  EXPECT_EQ(app.read_disk_file(appliance::Disk::boot, "/vendor"), kNewVendor);
  // The old boot files are copied under tarnb@ckup before being replaced.
  EXPECT_EQ(app.read_file("/volume1/tarnb@ckup/zImage"), kOldZImage);
  EXPECT_EQ(app.read_file("/volume1/tarnb@ckup/rd.gz"), kOldRamdisk);
  EXPECT_EQ(app.read_file("/volume1/tarnb@ckup/vendor"), kOldVendor);
  EXPECT_TRUE(StartsWith(app.flash_partition(1), kNewZImage));
  EXPECT_TRUE(StartsWith(app.flash_partition(2), kNewRamdisk));
  EXPECT_TRUE(StartsWith(app.flash_partition(3), kNewVendor));
  EXPECT_TRUE(app.logged("The Emmc exist."));
  // grep -c prints the number of /proc/mounts lines naming /tmp/bootmnt, so "0\n" means unmounted.
  EXPECT_EQ(app.run({"/bin/grep", "-c", " /tmp/bootmnt ", "/proc/mounts"}).out, "0\n")
      << "the boot partition is unmounted after its steps";
}

TEST(FlashStage, DriverBufferAnswers) {
  APPLIANCE_SKIP_WITHOUT_FLASH();
  struct Case {
    const char* what;
    // The reserve answer the simulated driver gives. appliance::kKernel stands for a kernel
    // without the call, logged as error 38.
    int answer;
    int result;
    char letter;
    const char* logged;  // nullptr: no driver-buffer message
    std::vector<std::string> progress;
  };
  // Reservation refused stops the stage in phase A before P:0. The other two cases go on and fail
  // at the empty FIS directory.
  const Case cases[] = {
      {.what = "kernel without the call",
       .answer = appliance::kKernel,
       .result = ExitValue(UpdtResult::kFlashStageFisReadFailed),
       .letter = 'P',
       .logged = "fail to malloc mtd driver buffer, error = 38, Function not implemented",
       .progress = {Progress('A', 10), Progress('P', 0)}},
      {.what = "buffer reserved",
       .answer = 0,
       .result = ExitValue(UpdtResult::kFlashStageFisReadFailed),
       .letter = 'P',
       .logged = nullptr,
       .progress = {Progress('A', 10), Progress('P', 0)}},
      {.what = "reservation refused",
       .answer = EIO,
       .result = ExitValue(UpdtResult::kFlashStageDriverBuffer),
       .letter = 'A',
       .logged = "fail to malloc mtd driver buffer, error = 5, Input/output error",
       .progress = {Progress('A', 10)}},
  };
  for (const Case& c : cases) {
    // The FIS directory is empty, so a stage that gets past the buffer stops
    // at its first flash step.
    appliance::ApplianceConfig config;
    // Filling the FIS window with 0xFF bytes is what makes its directory read as empty.
    config.flash->partitions[4].data = std::string(config.flash->partitions[4].size, '\xFF');
    appliance::Appliance app(config);
    ASSERT_TRUE(app.ok()) << app.error();
    MakeUpdate(app, false);
    appliance::DriverBufferAnswer answer;
    // Only the reservation answer changes between cases; the release always succeeds.
    answer.reserve = c.answer;
    answer.release = 0;  // what the stage reserved it gives back when it goes
    StageOutcome outcome = RunStage(app, {}, answer);
    EXPECT_EQ(outcome.result, c.result) << c.what;
    EXPECT_EQ(outcome.letter, c.letter) << c.what;
    EXPECT_EQ(app.progress_history(), c.progress) << c.what;
    if (c.logged != nullptr) {
      EXPECT_TRUE(app.logged(c.logged)) << c.what;
    } else {
      EXPECT_FALSE(app.logged("fail to malloc mtd driver buffer")) << c.what;
    }
    // The reboot advice is set only for a driver-buffer failure. Every other case reached the FIS
    // read and logged its failure there.
    if (c.result == ExitValue(UpdtResult::kFlashStageDriverBuffer)) {
      EXPECT_EQ(app.extramsg(), "Please reboot the system and upgrade immediately.") << c.what;
    } else {
      EXPECT_EQ(app.extramsg(), std::nullopt) << c.what;
      EXPECT_TRUE(app.logged("fail to get partition info")) << c.what;
    }
  }
}

TEST(FlashStage, DriverBufferReleaseAtTheEndOfARun) {
  APPLIANCE_SKIP_WITHOUT_FLASH();
  // One appliance serves all three cases, so its log collects the lines of every case.
  appliance::Appliance app;
  ASSERT_TRUE(app.ok()) << app.error();
  struct Case {
    const char* what;
    int answer;
    int result;
    bool advice;
  };
  const Case cases[] = {
      {.what = "kernel without the call",
       .answer = appliance::kKernel,
       .result = 0,
       .advice = false},
      {.what = "released", .answer = 0, .result = 0, .advice = false},
      {.what = "release refused",
       .answer = EBUSY,
       .result = ExitValue(UpdtResult::kFlashStageDriverBuffer),
       .advice = true},
  };
  for (const Case& c : cases) {
    appliance::RunOptions options;
    // The reserve answer stays at its default; only the release answer changes between cases.
    options.driver_buffer = appliance::DriverBufferAnswer{};
    options.driver_buffer->release = c.answer;
    EXPECT_EQ(app.run_function(
                  [] {
                    // The end of a run whose stage did not run.
                    FlashStage stage(FlashInputs{});
                    // End on a stage whose Run was never called, so only the release at the end is
                    // tested.
                    return stage.End();
                  },
                  options),
              c.result)
        << c.what;
    // Advice is left only when the release is refused.
    EXPECT_EQ(app.extramsg().has_value(), c.advice) << c.what;
  }
  // The refused release logs errno 16 with its text. This is checked once, after the loop, because
  // the log is shared.
  EXPECT_TRUE(app.logged("fail to malloc mtd driver buffer, error = 16, Device or resource busy"));
}

// A stage cut short, without End(), gives back the buffer it reserved, and
// only that: a stage that reserved nothing asks for no release.
TEST(FlashStage, DriverBufferReservedIsReleasedWhenTheStageGoes) {
  APPLIANCE_SKIP_WITHOUT_FLASH();
  struct Case {
    const char* what;
    int reserve;
    bool released;
  };
  const Case cases[] = {
      {.what = "buffer reserved", .reserve = 0, .released = true},
      {.what = "kernel without the call", .reserve = appliance::kKernel, .released = false},
      {.what = "reservation refused", .reserve = EIO, .released = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // An empty FIS directory ends a stage that got past the buffer at once.
    appliance::ApplianceConfig config;
    // With an empty FIS directory, a stage that got past the buffer stops right away.
    config.flash->partitions[4].data = std::string(config.flash->partitions[4].size, '\xFF');
    appliance::Appliance app(config);
    ASSERT_TRUE(app.ok()) << app.error();
    MakeUpdate(app, false);
    // A refused release is what shows that it was asked for.
    RunStage(app, {}, appliance::DriverBufferAnswer{.reserve = c.reserve, .release = EBUSY});
    // The line is expected exactly when the case reserved a buffer.
    EXPECT_EQ(app.logged("fail to malloc mtd driver buffer, error = 16"), c.released);
  }
}

TEST(FlashStage, FailedWriteRollsBothBootMediaBack) {
  APPLIANCE_SKIP_WITHOUT_FLASH();
  appliance::Appliance app(EmmcModel());
  ASSERT_TRUE(app.ok()) << app.error();
  MakeEmmcUpdate(app);
  // A staged archive that must still exist after the rollback.
  ASSERT_TRUE(app.write_file("/volume1/TarnUpgrade.tar.gz", "staged archive"));
  // Taken before the faults are set, so the comparison covers every window the patch or the
  // rollback could touch.
  const std::vector<std::string> before = Snapshot(app);
  // Each of the three tries of the first partition fails at its first write.
  ASSERT_TRUE(app.set_flash_faults("write 1\nwrite 2\nwrite 3\n"));

  StageRun run;
  run.roll_back_on_write_failure = true;
  StageOutcome outcome = RunStage(app, run);
  // All three tries of the first partition fail, so Run gives up with a write failure in phase P.
  EXPECT_EQ(outcome.result, ExitValue(UpdtResult::kFlashStageWriteFailed));
  EXPECT_EQ(outcome.letter, 'P');
  EXPECT_TRUE(outcome.rolled_back);
  EXPECT_TRUE(app.logged("fail to patch new binaries!!"));

  const std::vector<std::string> after = Snapshot(app);
  ASSERT_EQ(after.size(), before.size());
  for (size_t mtd = 0; mtd < after.size(); ++mtd) {
    // EXPECT_TRUE on == prints only the window number, not the window bytes.
    EXPECT_TRUE(after[mtd] == before[mtd]) << "mtd" << mtd << " differs";
  }
  // The rollback also restores the eMMC boot files that were installed before the flash step.
  EXPECT_EQ(app.read_disk_file(appliance::Disk::boot, "/zImage"), kOldZImage);
  EXPECT_EQ(app.read_disk_file(appliance::Disk::boot, "/rd.gz"), kOldRamdisk);
  EXPECT_EQ(app.read_disk_file(appliance::Disk::boot, "/vendor"), kOldVendor);
  EXPECT_TRUE(app.exists("/volume1/TarnUpgrade.tar.gz"))
      << "staged files are the update sequence's to remove";
  EXPECT_FALSE(app.logged("UPDTRollBack() fail"));
  EXPECT_EQ(app.run({"/bin/grep", "-c", " /tmp/bootmnt ", "/proc/mounts"}).out, "0\n");
}

TEST(FlashStage, FailedBootFileStepsLeaveTheFlashAlone) {
  APPLIANCE_SKIP_WITHOUT_FLASH();
  struct Case {
    const char* what;
    bool group_update;
    // nullptr: no file is changed.
    const char* spoiled;  // update file changed after its checksum line was made
    bool vendor_line;     // the update's checksum file lists the vendor blob
    int result;
    std::vector<int> progress;
    // Compared with read_disk_file, which gives nullopt for a missing file.
    std::optional<std::string> zimage_after;  // none: the file is gone
  };
  const Case cases[] = {
      {.what = "install fails in a group update: no backup, the marked files are removed",
       .group_update = true,
       .spoiled = nullptr,
       .vendor_line = false,
       .result = ExitValue(UpdtResult::kFlashStageInstallFailed),
       .progress = {0, 10, 20, 30},
       .zimage_after = std::nullopt},
      {.what = "verify fails: the old files come back",
       .group_update = false,
       .spoiled = "zImage",
       .vendor_line = true,
       .result = ExitValue(UpdtResult::kFlashStageVerifyFailed),
       .progress = {0, 10, 20, 30, 40},
       .zimage_after = kOldZImage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    appliance::Appliance app(EmmcModel());
    ASSERT_TRUE(app.ok()) << app.error();
    MakeEmmcUpdate(app);
    // The checksum file is rewritten without a vendor line. The vendor line case keeps the one
    // MakeEmmcUpdate wrote.
    if (!c.vendor_line) {
      ASSERT_TRUE(app.write_checksum_file(kUpdateDir, {"zImage", "rd.bin", "rd.gz"}));
    }
    // A file changed after its checksum line was made fails verification.
    if (c.spoiled != nullptr) {
      ASSERT_TRUE(
          app.write_file(UpdateFile(c.spoiled), appliance::sample_image("spoiled", 0x20000)));
    }
    const std::vector<std::string> before = Snapshot(app);
    StageRun run;
    run.group_update = c.group_update;
    StageOutcome outcome = RunStage(app, run);
    EXPECT_EQ(outcome.result, c.result);
    EXPECT_EQ(outcome.letter, 'P');
    std::vector<std::string> expected = {Progress('A', 10)};
    Append(expected, Progresses('P', c.progress));
    EXPECT_EQ(app.progress_history(), expected);
    EXPECT_EQ(app.read_disk_file(appliance::Disk::boot, "/zImage"), c.zimage_after);
    // A group update makes no tarnb@ckup backup; a normal run does.
    EXPECT_EQ(app.exists("/volume1/tarnb@ckup"), !c.group_update);
    EXPECT_TRUE(Snapshot(app) == before) << "the flash is untouched";
    EXPECT_EQ(app.run({"/bin/grep", "-c", " /tmp/bootmnt ", "/proc/mounts"}).out, "0\n");
  }
}

// A boot partition that lost its ramdisk: the backup cannot save it, and the
// stage ends with 15 before it writes anything, since a failed install would
// find no copy to restore and remove the file.
TEST(FlashStage, RequiredBootFileThatCannotBeSavedEndsWith15) {
  APPLIANCE_SKIP_WITHOUT_FLASH();
  appliance::Appliance app(EmmcModel());
  ASSERT_TRUE(app.ok()) << app.error();
  MakeEmmcUpdate(app);
  ASSERT_EQ(app.run_function([] {
    // Runs inside the appliance. It returns 1 when the mount fails, and 2 when the unlink or the
    // unmount fails.
    mkdir("/mnt/boot", 0755);
    if (mount(kBootPartitionDevice, "/mnt/boot", "ext4", 0, nullptr) != 0) return 1;
    int removed = unlink("/mnt/boot/rd.gz");
    return umount("/mnt/boot") == 0 && removed == 0 ? 0 : 2;
  }),
            0);
  const std::vector<std::string> before = Snapshot(app);
  StageOutcome outcome = RunStage(app, {});
  EXPECT_EQ(outcome.result, ExitValue(UpdtResult::kFlashStageBackupFailed));
  EXPECT_EQ(outcome.letter, 'P');
  std::vector<std::string> expected = {Progress('A', 10)};
  // The stage stops at 20, before the install step that would follow the backup.
  Append(expected, Progresses('P', {0, 10, 20}));
  EXPECT_EQ(app.progress_history(), expected);
  EXPECT_TRUE(app.logged("failed to backup images"));
  EXPECT_EQ(app.read_disk_file(appliance::Disk::boot, "/zImage"), kOldZImage);
  EXPECT_EQ(app.read_disk_file(appliance::Disk::boot, "/vendor"), kOldVendor);
  // The new ramdisk was never installed.
  EXPECT_EQ(app.read_disk_file(appliance::Disk::boot, "/rd.bin"), std::nullopt);
  // The old checksum file stays, since nothing was installed.
  EXPECT_EQ(app.read_disk_file(appliance::Disk::boot, "/checksum.tarn"), "old\n");
  EXPECT_TRUE(Snapshot(app) == before) << "the flash is untouched";
  // The simulator's operations log must show no erase, write or window request.
  for (const std::string& op : app.flash_ops()) {
    EXPECT_TRUE(op.rfind("erase ", 0) != 0 && op.rfind("write ", 0) != 0 &&
                op.rfind("request ", 0) != 0)
        << op;
  }
}

TEST(FlashStage, EmptyFisDirectoryEndsWith18) {
  APPLIANCE_SKIP_WITHOUT_FLASH();
  appliance::ApplianceConfig config = EmmcModel();
  // An empty FIS directory on an eMMC model: the boot partition steps run first.
  config.flash->partitions[4].data = std::string(config.flash->partitions[4].size, '\xFF');
  appliance::Appliance app(config);
  ASSERT_TRUE(app.ok()) << app.error();
  MakeEmmcUpdate(app);
  StageOutcome outcome = RunStage(app, {});
  EXPECT_EQ(outcome.result, ExitValue(UpdtResult::kFlashStageFisReadFailed));
  EXPECT_EQ(outcome.letter, 'P');
  std::vector<std::string> expected = {Progress('A', 10)};
  // Progress reaches 50, the value before the FIS read fails.
  Append(expected, Progresses('P', {0, 10, 20, 30, 40, 50}));
  EXPECT_EQ(app.progress_history(), expected);
  EXPECT_TRUE(app.logged("fail to get partition info"));
  EXPECT_TRUE(app.logged("Restoring [zImage]"));
  EXPECT_EQ(app.read_disk_file(appliance::Disk::boot, "/zImage"), kOldZImage)
      << "the boot files installed before the flash are put back";
  EXPECT_EQ(app.read_disk_file(appliance::Disk::boot, "/vendor"), kOldVendor);
  // The begun marker is removed once the boot partition step is undone.
  EXPECT_FALSE(app.exists("/volume1/tarnb@ckup/begun")) << "the step ended";
}

TEST(BootPartitionMount, MountsOnceAndUnmounts) {
  APPLIANCE_SKIP_WITHOUT_FLASH();
  appliance::Appliance app(EmmcModel());
  ASSERT_TRUE(app.ok()) << app.error();
  // Counts /proc/mounts lines for /dev/sda4 on /tmp/bootmnt; the trailing space keeps longer mount
  // points from matching.
  auto mounts_of_bootmnt = [] {
    std::ifstream mounts("/proc/mounts");
    int count = 0;
    for (std::string line; std::getline(mounts, line);) {
      count += line.find("/dev/sda4 /tmp/bootmnt ") == 0 ? 1 : 0;
    }
    return count;
  };
  struct Case {
    const char* what;
    bool mounted_before;
  };
  const Case cases[] = {{"not mounted", false}, {"already mounted", true}};
  for (const Case& c : cases) {
    // A copy of the case flag for the lambda to capture.
    const bool mounted_before = c.mounted_before;
    EXPECT_EQ(app.run_function([&] {
      // The already-mounted case mounts the partition first through the shell.
      if (mounted_before &&
          std::system("/bin/mkdir -p /tmp/bootmnt && /bin/mount /dev/sda4 /tmp/bootmnt") != 0) {
        return 1;
      }
      (void)UPDTMountBootPartition();  // the count of mounts below tells
      // After UPDTMountBootPartition there must be exactly one mount, whether or not one was there
      // before.
      if (mounts_of_bootmnt() != 1) return 2;
      UPDTUmountBootPartition();
      return mounts_of_bootmnt() == 0 ? 0 : 3;
    }),
              0)
        << c.what;
  }
  // Written by the already-mounted case.
  EXPECT_TRUE(app.logged("root [/dev/sda4] is already mounted on [/tmp/bootmnt]"));
}

}  // namespace

#include "tests/appliance/machine_invariants.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace appliance {
namespace {

bool Says(const std::vector<std::string>& problems, const std::string& text) {
  for (const std::string& problem : problems) {
    if (problem.find(text) != std::string::npos) return true;
  }
  return false;
}

// The machine's judge finds each thing that must not be: a completed run
// that left the old images, its backups, its pending-run record or a boot
// file under its new name; a failed run that changed what boots; a flash
// whose kernel is spoilt, whose window left its FIS entry or that lost
// blocks; a run that hung. And it finds nothing on an installed machine.
TEST(MachineInvariants, FindEachBrokenInvariant) {
  APPLIANCE_SKIP_WITHOUT_FLASH();
  ApplianceConfig config;
  config.emmc = true;
  Appliance app(config);
  ASSERT_TRUE(app.ok()) << app.error();
  const FlashConfig installed = standard_flash();
  MachineExpect expect;
  expect.images["zImage"] = {{"installed", installed.partitions[1].data},
                             {"update", sample_image("zImage update", 0x100000)}};
  expect.images["rd.gz"] = {{"installed", installed.partitions[2].data},
                            {"update", sample_image("rd.gz update", 0x100000)}};
  expect.update_kernel = expect.update_ramdisk = "update";
  expect.lost_before = 3;
  const MachineState before = machine_state(app, expect);
  ASSERT_EQ(before.kernel, "installed");
  ASSERT_EQ(before.ramdisk, "installed");
  MachineState after;

  EXPECT_EQ(machine_problems(app, expect, RunEnd::kFailed, before, &after),
            std::vector<std::string>{});
  EXPECT_EQ(machine_problems(app, expect, RunEnd::kDied, before, &after),
            std::vector<std::string>{});
  EXPECT_TRUE(Says(machine_problems(app, expect, RunEnd::kHung, before, &after), "hung"));
  EXPECT_TRUE(Says(machine_problems(app, expect, RunEnd::kCompleted, before, &after),
                   "exit 0, but the bootloader loads kernel installed, ramdisk installed"));

  // A failed run may not change what boots.
  MachineState other = before;
  other.kernel = "update";
  EXPECT_TRUE(Says(machine_problems(app, expect, RunEnd::kFailed, other, &after),
                   "changed what the bootloader loads"));
  // A dead run leaves the machine's images or the update's, no others.
  EXPECT_TRUE(Says(machine_problems(app, expect, RunEnd::kDied, other, &after),
                   "a dead run left a kernel of neither the machine (update) nor the update"));

  // What a completed run must not leave.
  ASSERT_TRUE(app.write_disk_file(Disk::boot, "/.zImage.new", "half"));
  ASSERT_TRUE(app.write_file("/var/lib/updater/pending-run", "run\n", 0600));
  ASSERT_TRUE(app.make_dirs("/volume1/upd@te/b@ckup"));
  PackageCopy package;
  package.dir = "/volume1/upd@te";
  expect.package = &package;
  const std::vector<std::string> left =
      machine_problems(app, expect, RunEnd::kCompleted, before, &after);
  EXPECT_TRUE(Says(left, "left on the boot partition: .zImage.new"));
  EXPECT_TRUE(Says(left, "left behind by a completed run: /volume1/upd@te/b@ckup"));
  EXPECT_TRUE(Says(left, "left behind by a completed run: /var/lib/updater/pending-run"));
  expect.package = nullptr;

  // A spoilt kernel, a window away from its entry, blocks lost.
  std::optional<FlashState> flash = app.flash_state();
  ASSERT_TRUE(flash.has_value());
  FlashState spoilt = *flash;
  spoilt.image[installed.partitions[1].offset + 0x1000] ^= 0x55;
  ASSERT_TRUE(app.restore_flash(spoilt));
  EXPECT_TRUE(Says(machine_problems(app, expect, RunEnd::kDied, before, &after),
                   "no whole pair: kernel none, ramdisk installed"));
  std::optional<Layout> layout = app.flash_layout();
  ASSERT_TRUE(layout.has_value());
  layout->windows[2].offset += layout->erasesize;
  layout->windows[2].size -= layout->erasesize;
  FlashState moved = *flash;
  moved.layout = flashsim::FormatLayout(*layout);
  ASSERT_TRUE(app.restore_flash(moved));
  EXPECT_TRUE(Says(machine_problems(app, expect, RunEnd::kFailed, before, &after),
                   "the window of [rd.gz] is not where its FIS entry says"));
  EXPECT_EQ(machine_problems(app, expect, RunEnd::kDied, before, &after),
            std::vector<std::string>{})
      << "a dead run's windows are the next run's to make good";
  // After a power cut the windows follow the FIS directory again.
  ASSERT_TRUE(windows_from_fis(app));
  EXPECT_EQ(machine_problems(app, expect, RunEnd::kPowerCut, before, &after),
            std::vector<std::string>{});
  expect.lost_before = 2;
  EXPECT_TRUE(Says(machine_problems(app, expect, RunEnd::kFailed, before, &after),
                   "1 erase blocks are in no partition and no territory"));
}

}  // namespace
}  // namespace appliance

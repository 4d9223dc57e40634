// A machine's life of updates on the standard flash, through the built
// updater: ten updates in a row, each writing its kernel and ramdisk beside
// the images the bootloader loads and switching to them, whatever the
// earlier updates left; no erase block lost; the kernel that fills the
// partition the machine was built with fits; every medium holds the update
// and nothing of a run is left behind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/appliance/fixture.h"
#include "tests/appliance/flash_life.h"
#include "tests/appliance/machine_invariants.h"
#include "tests/appliance/media_verdict.h"
#include "updater/update_testutil.h"

namespace {

using appliance::Appliance;
using appliance::RunResult;
using appliance::UpdatePackage;
using namespace update_test;

UpdatePackage LifePackage(const appliance::LifeUpdate& update, size_t number) {
  UpdatePackage package = appliance::standard_update_package();
  const std::string label = " life " + std::to_string(number);
  for (auto& [name, content] : package.files) {
    if (name == "zImage") content = appliance::sample_image("zImage" + label, update.kernel);
    if (name == "rd.bin") content = appliance::sample_image("rd.gz" + label, update.ramdisk);
  }
  return package;
}

size_t CountLogged(Appliance& app, const std::string& text) {
  size_t count = 0;
  for (const std::string& message : app.syslog_messages()) {
    count += message.find(text) != std::string::npos ? 1 : 0;
  }
  return count;
}

TEST(UpdateLife, EveryUpdateOfASequenceSwitchesBothImagesAndLosesNoBlock) {
  APPLIANCE_SKIP_WITHOUT_FLASH();
  APPLIANCE_SKIP_FLASH_WRITE_WHEN_EMULATED();
  Appliance app;
  ASSERT_TRUE(Prepare(app));
  const std::optional<appliance::Layout> installed_layout = app.flash_layout();
  ASSERT_TRUE(installed_layout.has_value());
  const appliance::FlashBlocks installed =
      appliance::count_flash_blocks(app.fis_directory(), installed_layout->flash_base,
                                    app.config().flash->size, installed_layout->erasesize);
  // The standard flash has three blocks between vendor and the FIS
  // directory that no partition ever covered.
  EXPECT_EQ(installed.lost, 3u);

  for (size_t i = 0; i < appliance::kStandardFlashLife.size(); ++i) {
    const appliance::LifeUpdate& update = appliance::kStandardFlashLife[i];
    SCOPED_TRACE("update " + std::to_string(i + 1) + ": " + update.what);
    const UpdatePackage package = LifePackage(update, i + 1);
    for (const char* staged : {"/volume1/TarnUpgrade.tar", "/volume1/TarnUpgrade.tar.gz",
                               "/volume1/checksum.tarn", "/volume1/upd@te"}) {
      ASSERT_TRUE(app.remove(staged));
    }
    ASSERT_TRUE(appliance::install_update_package(app, package));
    const size_t kernels_switched = CountLogged(app, "[zImage] is written at");
    const size_t ramdisks_switched = CountLogged(app, "[rd.gz] is written at");
    const appliance::PackageCopy copy = appliance::copy_package(app, kUpdateDir);
    appliance::MachineExpect expect;
    expect.images["zImage"] = {{"new", PackageFile(package, "zImage")}};
    expect.images["rd.gz"] = {{"new", PackageFile(package, "rd.bin")}};
    expect.update_kernel = expect.update_ramdisk = "new";
    expect.package = &copy;
    expect.lost_before = installed.lost;
    const appliance::MachineState before = appliance::machine_state(app, expect);

    RunResult result = app.run({kUpdater});

    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(CountLogged(app, "[zImage] is written at"), kernels_switched + 1);
    EXPECT_EQ(CountLogged(app, "[rd.gz] is written at"), ramdisks_switched + 1);
    EXPECT_EQ(CountLogged(app, "is written in place"), 0u);
    appliance::MachineState after;
    const std::vector<std::string> problems =
        appliance::machine_problems(app, expect, appliance::run_end(result, false), before, &after);
    EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
  }
}

}  // namespace

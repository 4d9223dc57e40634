/*
 * Checks media_verdict on an emulated eMMC appliance at three points: with only the installed boot
 * files present, after the updater has run, and after one staged file is overwritten. The verdicts
 * helper keys each row by medium and item, so a whole set of rows compares in one expectation. The
 * PackageCopy taken from the installed package is passed to every verdict call, so all three
 * checks compare the media against the same package contents.
 */
#include "tests/appliance/media_verdict.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace appliance {
namespace {

// "medium holds" -> verdict.
std::map<std::string, std::string> verdicts(const std::vector<VerdictRow>& rows) {
  std::map<std::string, std::string> by_row;
  // Joining with a space gives keys such as "flash /dev/mtd1 zImage". A later row with the same
  // medium and item overwrites an earlier one, so duplicate rows shrink the map instead of
  // failing.
  for (const VerdictRow& row : rows) by_row[row.medium + " " + row.holds] = row.verdict;
  return by_row;
}

// The verdict finds, itself, which medium does not hold the package: before
// the update every one of them, after it none, and after a staged file is
// spoilt that file and the checksum file that lists it.
TEST(MediaVerdict, TellsWhichMediumDoesNotHoldThePackage) {
  APPLIANCE_SKIP_WITHOUT_FLASH();
  APPLIANCE_SKIP_FLASH_WRITE_WHEN_EMULATED();
  ApplianceConfig config;
  config.emmc = true;
  Appliance app(config);
  ASSERT_TRUE(app.ok()) << app.error();
  // The same text goes onto the boot partition and into the package. That is why the rd.gz row
  // reads ok before the update while the other boot files differ.
  const std::string installed_ramdisk = sample_image("boot rd.gz installed", 0xA000);
  ASSERT_TRUE(app.write_keys("/etc.defaults/VERSION", standard_system_version()));
  ASSERT_TRUE(app.set_tarninfo("unique", "tarn_test_model"));
  ASSERT_TRUE(app.set_tarninfo("support_emmc_boot", "yes"));
  ASSERT_TRUE(app.write_disk_file(Disk::boot, "/zImage", sample_image("boot zImage", 0x9000)));
  ASSERT_TRUE(app.write_disk_file(Disk::boot, "/rd.gz", installed_ramdisk));
  ASSERT_TRUE(app.write_disk_file(Disk::boot, "/vendor", sample_image("boot vendor", 0x3000)));
  // This checksum text is not the package's, so before the update the verdict reports it as
  // differs.
  ASSERT_TRUE(app.write_disk_file(Disk::boot, "/checksum.tarn", "installed\n"));
  UpdatePackage package = standard_update_package();
  // The boot partition keeps its ramdisk as rd.gz, which the package describes.
  package.files.emplace_back("rd.gz", installed_ramdisk);
  package.checksummed.push_back("rd.gz");
  ASSERT_TRUE(install_update_package(app, package));
  // The copy is taken once, before the updater runs, and is reused for all three verdicts below.
  const PackageCopy copy = copy_package(app, package.dir);
  ASSERT_TRUE(copy.system_archive.has_value());

  std::map<std::string, std::string> before = verdicts(media_verdict(app, copy, "/volume1"));
  EXPECT_EQ(before, (std::map<std::string, std::string>{
                        {"flash /dev/mtd0 RedBoot", "differs"},
                        {"flash /dev/mtd1 zImage", "differs"},
                        {"flash /dev/mtd2 rd.gz", "differs"},
                        {"flash /dev/mtd3 vendor", "differs"},
                        {"boot partition /dev/sda4 zImage", "differs"},
                        {"boot partition /dev/sda4 rd.bin", "missing"},
                        {"boot partition /dev/sda4 vendor", "differs"},
                        {"boot partition /dev/sda4 rd.gz", "ok"},
                        {"boot partition /dev/sda4 checksum.tarn", "differs"},
                        {"recovery patch /dev/sda1 /.tarn/patch", "missing"},
                        {"staged on /volume1 TarnUpgrade.tar.gz", "missing"},
                        {"staged on /volume1 checksum.tarn", "missing"},
                    }));

  RunResult result = app.run({package.dir + "/updater"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  std::vector<VerdictRow> after = media_verdict(app, copy, "/volume1");
  // Only a lower bound on the row count is checked here. The loop then requires every row, however
  // many there are, to read ok, and names the failing row.
  EXPECT_GE(after.size(), 16u) << "flash, boot files, recovery patch and staged files";
  for (const VerdictRow& row : after)
    EXPECT_EQ(row.verdict, "ok") << row.medium << " " << row.holds;

  // Only the two row names below may turn to differs. Every other row, including the flash and
  // recovery patch rows, must still read ok.
  ASSERT_TRUE(app.write_file("/volume1/TarnUpgrade.tar", "spoilt"));
  for (const auto& [row, verdict] : verdicts(media_verdict(app, copy, "/volume1"))) {
    const bool spoilt =
        row == "staged on /volume1 TarnUpgrade.tar" || row == "staged on /volume1 checksum.tarn";
    EXPECT_EQ(verdict, spoilt ? "differs" : "ok") << row;
  }
}

}  // namespace
}  // namespace appliance

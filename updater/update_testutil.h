// Test helper for runs of the whole updater in the simulated appliance: the
// release 6.2-7321 with the sample package unpacked in its update directory,
// and reading back what a run left.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "tests/appliance/fixture.h"
#include "tests/appliance/test_text.h"

namespace update_test {

inline constexpr char kUpdateDir[] = "/volume1/upd@te";
inline constexpr char kUpdater[] = "/volume1/upd@te/updater";
inline constexpr char kCongratulations[] =
    "Congratulations!! The update has been completed!! Do configupdate when next bootup.";

// eMMC models keep the installed kernel, ramdisk and vendor blob on the boot
// partition as well.
inline const std::string kBootZImage = appliance::sample_image("boot zImage installed", 0x9000);
inline const std::string kBootRamdisk = appliance::sample_image("boot rd.gz installed", 0xA000);
inline const std::string kBootVendor = appliance::sample_image("boot vendor installed", 0x3000);
// Boot files another account tries to get onto the boot media.
inline const std::string kAttackerKernel = appliance::sample_image("attacker kernel", 0x9000);
inline const std::string kAttackerRamdisk = appliance::sample_image("attacker ramdisk", 0xA000);
inline const std::string kAttackerVendor = appliance::sample_image("attacker vendor", 0x3000);

inline std::string PackageFile(const appliance::UpdatePackage& package, const std::string& name) {
  for (const auto& [file, content] : package.files) {
    if (file == name) return content;
  }
  return {};
}

// The previous release with the package unpacked in its update directory.
// On eMMC models the boot partition holds the installed boot files; the
// update carries the partition's rd.gz too, as its checksum file describes it.
inline ::testing::AssertionResult Prepare(
    appliance::Appliance& app,
    appliance::UpdatePackage package = appliance::standard_update_package()) {
  if (!app.ok()) return ::testing::AssertionFailure() << app.error();
  bool ok = app.write_keys("/etc.defaults/VERSION", appliance::standard_system_version());
  ok = ok && app.set_tarninfo("unique", "tarn_test_model");
  if (ok && app.config().emmc) {
    ok = app.set_tarninfo("support_emmc_boot", "yes") &&
         app.write_disk_file(appliance::Disk::boot, "/zImage", kBootZImage) &&
         app.write_disk_file(appliance::Disk::boot, "/rd.gz", kBootRamdisk) &&
         app.write_disk_file(appliance::Disk::boot, "/vendor", kBootVendor) &&
         app.write_disk_file(appliance::Disk::boot, "/checksum.tarn", "installed\n");
    package.files.emplace_back("rd.gz", kBootRamdisk);
    package.checksummed.push_back("rd.gz");
  }
  ok = ok && appliance::install_update_package(app, package);
  if (!ok)
    return ::testing::AssertionFailure() << "preparing the appliance failed: " << app.error();
  return ::testing::AssertionSuccess();
}

// Removes the line of the update's checksum.tarn that lists name. Without
// the line for the boot partition's "rd.gz" (no image: nothing checks it
// before the flash stage) the eMMC install fails after the kernel went in.
inline bool DropChecksumLine(appliance::Appliance& app, const std::string& name) {
  const std::string path = std::string(kUpdateDir) + "/checksum.tarn";
  std::optional<std::string> text = app.read_file(path);
  if (!text) return false;
  std::string kept;
  for (size_t start = 0; start < text->size();) {
    size_t end = std::min(text->find('\n', start), text->size() - 1) + 1;
    std::string line = text->substr(start, end - start);
    if (line.find(" " + name + " ") == std::string::npos) kept += line;
    start = end;
  }
  return app.write_file(path, kept);
}

inline appliance::ApplianceConfig EmmcModel() {
  appliance::ApplianceConfig config;
  config.emmc = true;
  return config;
}

// The progress history as "letter:value", repeated writes of the same value
// folded into one.
inline std::vector<std::string> Phases(appliance::Appliance& app) {
  std::vector<std::string> phases;
  for (const std::string& text : app.progress_history()) {
    std::string phase = text.substr(0, text.find(':', 2));
    if (phases.empty() || phases.back() != phase) phases.push_back(phase);
  }
  return phases;
}

inline bool Contains(const std::vector<std::string>& lines, const std::string& text) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

// The bytes of every flash partition window, the FIS directory included.
inline std::vector<std::string> FlashSnapshot(appliance::Appliance& app) {
  std::vector<std::string> windows;
  for (unsigned mtd = 0; mtd < 5; ++mtd)
    windows.push_back(app.flash_partition(mtd).value_or("<missing>"));
  return windows;
}

// The updater's own lines in what a run wrote to standard error, where the
// tools it ran (mount, dd, ...) write too. A run that does not succeed
// leaves exactly one.
inline std::vector<std::string> UpdaterSays(const std::string& err) {
  std::vector<std::string> said;
  for (size_t start = 0; start < err.size();) {
    size_t end = std::min(err.find('\n', start), err.size());
    if (err.compare(start, 9, "updater: ") == 0) said.push_back(err.substr(start, end - start));
    start = end + 1;
  }
  return said;
}

using ::StartsWith;

}  // namespace update_test

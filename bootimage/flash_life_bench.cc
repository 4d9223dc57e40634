// A machine's life of updates: the flash stage of ten updates in a row on
// one simulated appliance with the standard 8 MiB flash, each starting from
// the flash the one before left (kernels of about 1.25 to 1.40 MiB and
// ramdisks of 1.55 to 1.70 MiB moving up and down, one kernel that fills
// the partition the machine was built with, one update where both shrink;
// tests/appliance/flash_life.h). The flash takes a NOR chip's time (the
// simulator's timing model). Prints per update the modelled time of the
// chip, the erased blocks, the unbootable window (the modelled time during
// which "zImage" or "rd.gz" pointed at no complete image, old or new), its
// intervals and the longest, where the kernel and the ramdisk went, and the
// erase blocks in no FIS entry and in no territory (lost).
//
//   build/plain/flash_life_bench [scale]
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "bootimage/flash_bench_testutil.h"
#include "tests/appliance/file_io.h"
#include "tests/appliance/flash_life.h"

namespace {

using flashsim::PartitionCounters;
using flashsim::TimingModel;

std::string Place(const std::vector<appliance::FisRecord>& fis, const std::string& name,
                  uint64_t erase_block) {
  for (const appliance::FisRecord& record : fis) {
    if (record.name != name) continue;
    char text[64];
    std::snprintf(text, sizeof text, "%" PRIu64 "+%" PRIu64, record.flash_base / erase_block,
                  (uint64_t{record.data_length} + erase_block - 1) / erase_block);
    return text;
  }
  return "-";
}

}  // namespace

int main(int argc, char** argv) {
  TimingModel model;
  model.scale = argc > 1 ? std::atof(argv[1]) : 0.05;
  std::string why;
  if (!appliance::flash_available(&why)) {
    std::fprintf(stderr, "flash_life_bench: no simulated flash here: %s\n", why.c_str());
    return 1;
  }
  appliance::ApplianceConfig config;
  config.track_progress = false;
  config.flash->timing = model;
  appliance::Appliance app(config);
  if (!app.ok()) {
    std::fprintf(stderr, "flash_life_bench: %s\n", app.error().c_str());
    return 1;
  }
  const appliance::FlashConfig& flash = *config.flash;
  const uint64_t erase_block = flash.erasesize;
  std::printf("timing model: erase %" PRIu64 " ns per block, program %" PRIu64
              " ns per byte, read %" PRIu64 " ns per byte; delays at scale %g\n",
              model.erase_block_ns, model.program_byte_ns, model.read_byte_ns, model.scale);
  std::printf("places in erase blocks of 0x%" PRIx64
              " bytes: first block + blocks of the image\n\n",
              erase_block);
  std::printf(
      "| update | kernel, ramdisk bytes | modelled s | erased blocks | unbootable s | "
      "intervals | longest s | zImage at | rd.gz at | blocks in no entry | lost |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|---|\n");
  const appliance::FlashBlocks installed =
      appliance::count_flash_blocks(app.fis_directory(), 0, flash.size, erase_block);
  std::printf("| installed | 0x%zX, 0x%zX | | | | | | %s | %s | %" PRIu64 " | %" PRIu64 " |\n",
              flash.partitions[1].data.size(), flash.partitions[2].data.size(),
              Place(app.fis_directory(), "zImage", erase_block).c_str(),
              Place(app.fis_directory(), "rd.gz", erase_block).c_str(), installed.in_no_entry,
              installed.lost);
  for (size_t i = 0; i < appliance::kStandardFlashLife.size(); ++i) {
    const appliance::LifeUpdate& update = appliance::kStandardFlashLife[i];
    const std::string label = " life " + std::to_string(i + 1);
    const std::map<std::string, std::string> files = {
        {"RedBoot.msys", flash.partitions[0].data},
        {"zImage", appliance::sample_image("zImage" + label, update.kernel)},
        {"rd.bin", appliance::sample_image("rd.gz" + label, update.ramdisk)},
        {"vendor", flash.partitions[3].data}};
    // The simulator takes the images to judge the window by, and what the
    // flash holds now as the old ones, when its flash is put in place.
    const std::optional<appliance::FlashState> now = app.flash_state();
    bool ready = now && app.remove(std::string(flash_test::kUpdateDir) + "/b@ckup") &&
                 flash_bench::WatchBootEntries(app, files) && app.restore_flash(*now) &&
                 app.reset_flash_counters();
    for (const auto& [name, bytes] : files) {
      ready = ready && app.write_file(std::string(flash_test::kUpdateDir) + "/" + name, bytes);
    }
    if (!ready) {
      std::fprintf(stderr, "flash_life_bench: cannot prepare update %zu: %s\n", i + 1,
                   app.error().c_str());
      return 1;
    }
    const int micros = app.run_function([] { return flash_bench::RunFlashStage(false, false); });
    const std::optional<appliance::FlashCounters> counters = app.flash_counters();
    const std::optional<flashsim::BootWindowTally> window = flash_bench::ReadWindow(app);
    if (micros < 0 || !counters || !window) {
      std::fprintf(stderr, "flash_life_bench: update %zu failed\n", i + 1);
      return 1;
    }
    const PartitionCounters work = counters->Total();
    const std::vector<appliance::FisRecord> fis = app.fis_directory();
    const appliance::FlashBlocks blocks =
        appliance::count_flash_blocks(fis, 0, flash.size, erase_block);
    std::printf("| %zu: %s | 0x%X, 0x%X | %.2f | %" PRIu64 " | %.2f | %" PRIu64
                " | %.2f | %s | %s | %" PRIu64 " | %" PRIu64 " |\n",
                i + 1, update.what, update.kernel, update.ramdisk,
                static_cast<double>(ModelledNanoseconds(work, model)) / 1e9, work.erased_blocks,
                static_cast<double>(window->unbootable_ns) / 1e9, window->intervals,
                static_cast<double>(window->longest_ns) / 1e9,
                Place(fis, "zImage", erase_block).c_str(), Place(fis, "rd.gz", erase_block).c_str(),
                blocks.in_no_entry, blocks.lost);
  }
  return 0;
}

// The whole flash stage of an update (partition table read, bootloader
// comparison, backup of every partition, erase/write/verify, FIS entries)
// against mtd-utils "flashcp -v" writing the same four images to the same
// partitions, in turns on one simulated appliance whose flash takes a NOR
// chip's time (the simulator's timing model, scaled down so a round stays
// short). The progress file lies on /tmp's tmpfs, as on the appliance.
//
// Updates of the standard 8 MiB flash: a realistic one (RedBoot.msys and
// vendor as installed, a new zImage longer and a new rd.bin shorter than the
// installed ones, all shorter than their partitions), one whose images are
// all on the flash already, one whose zImage outgrew its partition (the
// stage moves the border to rd.gz; flashcp cannot write it) and the
// realistic one on an eMMC model (the boot files first). Prints per round
// the wall times, then for both tools the modelled time of the chip, the
// wall time (median and spread over the rounds), the erased blocks,
// programmed and read bytes, with ratios, and the unbootable window: the
// modelled time during which the FIS entries "zImage" or "rd.gz" pointed at
// no complete image, old or new, and in how many runs of requests.
//
//   build/plain/flash_stage_bench [rounds [scale]]
#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bootimage/flash_bench_testutil.h"
#include "bootimage/flash_testutil.h"
#include "bootimage/image_check.h"
#include "tests/appliance/file_io.h"

namespace {

using flashsim::PartitionCounters;
using flashsim::TimingModel;

constexpr uint64_t kEraseBlock = 0x10000;

// Update file and the partition flashcp writes it to.
struct Image {
  const char* file;
  const char* device;
  unsigned mtd;
  std::string bytes;
};

struct Scenario {
  const char* name;
  std::vector<Image> images;
  bool flashcp = true;  // flashcp can write the images (they fit their partitions)
  bool emmc = false;    // an eMMC model: the boot files are installed first
};

struct Outcome {
  std::vector<double> wall_ms;
  std::vector<double> check_ms;  // the image check alone, part of wall_ms
  PartitionCounters work;        // of the first round
  bool same_work = true;         // every round did the same work
  uint64_t changed_blocks = 0;
  flashsim::BootWindowTally window;  // of the first round
};

std::vector<Scenario> Scenarios(const appliance::FlashConfig& flash) {
  auto installed = [&flash](unsigned mtd) { return flash.partitions[mtd].data; };
  const std::vector<Image> realistic = {
      {"RedBoot.msys", "/dev/mtd0", 0, installed(0)},
      {"zImage", "/dev/mtd1", 1, appliance::sample_image("zImage new", 0x1A0000)},
      {"rd.bin", "/dev/mtd2", 2, appliance::sample_image("rd.gz new", 0x1E8000)},
      {"vendor", "/dev/mtd3", 3, installed(3)}};
  return {
      {"realistic update: RedBoot.msys and vendor as installed; zImage new, 0x180000 -> "
       "0x1A0000 bytes; rd.bin new, 0x200000 -> 0x1E8000 bytes",
       realistic},
      {"update whose four images are all on the flash already",
       {{"RedBoot.msys", "/dev/mtd0", 0, installed(0)},
        {"zImage", "/dev/mtd1", 1, installed(1)},
        {"rd.bin", "/dev/mtd2", 2, installed(2)},
        {"vendor", "/dev/mtd3", 3, installed(3)}}},
      {"resize update: zImage new, 0x180000 -> 0x320000 bytes, two erase blocks more than its "
       "partition; rd.bin new, 0x200000 -> 0x1E8000 bytes (flashcp cannot write it)",
       {{"RedBoot.msys", "/dev/mtd0", 0, installed(0)},
        {"zImage", "/dev/mtd1", 1, appliance::sample_image("zImage new", 0x320000)},
        {"rd.bin", "/dev/mtd2", 2, appliance::sample_image("rd.gz new", 0x1E8000)},
        {"vendor", "/dev/mtd3", 3, installed(3)}},
       false},
      {"eMMC update: the realistic update on an eMMC model, its boot files installed first",
       realistic, true, true},
  };
}

// An eMMC model of the installed release: its boot partition holds the
// installed kernel, ramdisk and vendor blob, and the update the version
// records and checksum lines its boot file steps read.
bool PrepareEmmc(appliance::Appliance& app, const Scenario& scenario) {
  const std::string update = flash_test::kUpdateDir;
  const std::string ramdisk = appliance::sample_image("boot rd.gz installed", 0x200000);
  bool ok = app.set_tarninfo("unique", "tarn_test_model") &&
            app.set_tarninfo("support_emmc_boot", "yes") &&
            app.write_file("/etc.defaults/VERSION",
                           "majorversion=\"6\"\nminorversion=\"2\"\nbuildphase=\"3\"\n"
                           "buildnumber=\"7321\"\n") &&
            app.write_file(update + "/VERSION",
                           "unique=\"tarn_test_model\"\nmajorversion=\"6\"\nminorversion=\"2\"\n"
                           "buildphase=\"3\"\nbuildnumber=\"7393\"\nextractsize=\"1\"\n"
                           "packageextractsize=\"1\"\nindexdbextractsize=\"1\"\n"
                           "tarnhdpackimgextractsize=\"1\"\n") &&
            app.write_disk_file(appliance::Disk::boot, "/zImage",
                                appliance::sample_image("boot zImage installed", 0x180000)) &&
            app.write_disk_file(appliance::Disk::boot, "/rd.gz", ramdisk) &&
            app.write_disk_file(appliance::Disk::boot, "/vendor",
                                appliance::sample_image("boot vendor installed", 0x8000)) &&
            app.write_disk_file(appliance::Disk::boot, "/checksum.tarn", "installed\n") &&
            app.write_file(update + "/rd.gz", ramdisk);
  std::vector<std::string> names = {"rd.gz"};
  for (const Image& image : scenario.images) {
    ok = ok && app.write_file(update + "/" + image.file, image.bytes);
    names.push_back(image.file);
  }
  return ok && app.write_checksum_file(update, names);
}

// Inside the appliance: the check of the images alone, timed. Microseconds,
// or -1 when it refused them.
int RunImageCheck(bool emmc) {
  flash_test::FlashRun run;
  if (!flash_test::EnterUpdateDir(&run)) return -1;
  run.inputs.emmc = emmc;
  const timespec start = flash_bench::Now();
  std::string file;
  std::string why;
  if (TARNBootCheckImages(run.inputs, &file, &why) != 0) return -1;
  return static_cast<int>(flash_bench::MicrosecondsSince(start));
}

// Inside the appliance: flashcp -v of every image, timed. Microseconds or -1.
int RunFlashcp(const Scenario& scenario) {
  const timespec start = flash_bench::Now();
  for (const Image& image : scenario.images) {
    if (!flash_bench::Flashcp(std::string(flash_test::kUpdateDir) + "/" + image.file,
                              image.device)) {
      return -1;
    }
  }
  return static_cast<int>(flash_bench::MicrosecondsSince(start));
}

// The update's files and their bytes.
std::map<std::string, std::string> Files(const Scenario& scenario) {
  std::map<std::string, std::string> files;
  for (const Image& image : scenario.images) files[image.file] = image.bytes;
  return files;
}

// What the tool must have left: the flash stage the image and erased bytes
// to the partition's end, flashcp the image at the partition's start.
bool Written(appliance::Appliance& app, const Scenario& scenario, bool whole_partition) {
  for (const Image& image : scenario.images) {
    const std::string partition = app.flash_partition(image.mtd).value_or("");
    if (partition.compare(0, image.bytes.size(), image.bytes) != 0) return false;
    if (whole_partition &&
        partition.find_first_not_of('\xFF', image.bytes.size()) != std::string::npos) {
      return false;
    }
  }
  return true;
}

// One timed run of a tool from the installed flash; false when it failed.
bool Measure(appliance::Appliance& app, const Scenario& scenario,
             const appliance::FlashState& installed, bool stage, Outcome* outcome) {
  if (!flash_bench::WatchBootEntries(app, Files(scenario)) || !app.restore_flash(installed) ||
      !app.reset_flash_counters()) {
    return false;
  }
  const int micros =
      stage ? app.run_function([&scenario] { return flash_bench::RunFlashStage(scenario.emmc); })
            : app.run_function([&scenario] { return RunFlashcp(scenario); });
  const std::optional<appliance::FlashCounters> counters = app.flash_counters();
  const std::optional<flashsim::BootWindowTally> window = flash_bench::ReadWindow(app);
  if (micros < 0 || !counters || !window || !Written(app, scenario, stage)) return false;
  const PartitionCounters work = counters->Total();
  if (outcome->wall_ms.empty()) {
    outcome->work = work;
    outcome->window = *window;
    outcome->changed_blocks =
        flash_bench::ChangedBlocks(installed.image, flash_bench::FlashImage(app), kEraseBlock);
  } else if (!(work == outcome->work)) {
    outcome->same_work = false;
  }
  outcome->wall_ms.push_back(micros / 1000.0);
  if (stage) {
    const int check = app.run_function([&scenario] { return RunImageCheck(scenario.emmc); });
    if (check < 0) return false;
    outcome->check_ms.push_back(check / 1000.0);
  }
  return !stage || app.remove(std::string(flash_test::kUpdateDir) + "/b@ckup");
}

void ReportWindow(const Outcome& ours, const Outcome& theirs) {
  using flash_bench::PrintRow;
  PrintRow("unbootable window, s", static_cast<double>(ours.window.unbootable_ns) / 1e9,
           static_cast<double>(theirs.window.unbootable_ns) / 1e9, "%.2f");
  PrintRow("unbootable intervals", static_cast<double>(ours.window.intervals),
           static_cast<double>(theirs.window.intervals), "%.0f");
  PrintRow("longest interval, s", static_cast<double>(ours.window.longest_ns) / 1e9,
           static_cast<double>(theirs.window.longest_ns) / 1e9, "%.2f");
}

void Report(const TimingModel& model, const Outcome& ours, const Outcome& theirs) {
  using flash_bench::PrintRow;
  std::printf("\n");
  flash_bench::PrintHeader("flash stage", "flashcp -v");
  const double ours_s = static_cast<double>(ModelledNanoseconds(ours.work, model)) / 1e9;
  const double theirs_s = static_cast<double>(ModelledNanoseconds(theirs.work, model)) / 1e9;
  PrintRow("modelled time, s", ours_s, theirs_s, "%.2f");
  PrintRow("wall time, ms (median)", flash_bench::Median(ours.wall_ms),
           flash_bench::Median(theirs.wall_ms), "%.0f");
  PrintRow("erased blocks", static_cast<double>(ours.work.erased_blocks),
           static_cast<double>(theirs.work.erased_blocks), "%.0f");
  PrintRow("programmed bytes", static_cast<double>(ours.work.programmed_bytes),
           static_cast<double>(theirs.work.programmed_bytes), "%.0f");
  PrintRow("read bytes", static_cast<double>(ours.work.read_bytes),
           static_cast<double>(theirs.work.read_bytes), "%.0f");
  PrintRow("blocks whose bytes changed", static_cast<double>(ours.changed_blocks),
           static_cast<double>(theirs.changed_blocks), "%.0f");
  ReportWindow(ours, theirs);

  std::vector<double> ratios;
  for (size_t i = 0; i < ours.wall_ms.size(); ++i) {
    ratios.push_back(ours.wall_ms[i] / theirs.wall_ms[i]);
  }
  std::printf("\nwall time ratio per round: median %s\n",
              flash_bench::Spread(ratios, "%.3f").c_str());
  std::printf("wall time, ms: flash stage %s, flashcp -v %s\n",
              flash_bench::Spread(ours.wall_ms, "%.0f").c_str(),
              flash_bench::Spread(theirs.wall_ms, "%.0f").c_str());
  std::printf("of it the check of the images against checksum.tarn, ms: %s\n",
              flash_bench::Spread(ours.check_ms, "%.0f").c_str());
  if (!ours.same_work || !theirs.same_work) {
    std::printf("note: the work differed between rounds; the first round is shown\n");
  }
  // The flash stage reads more than flashcp (backup, the blocks before
  // erasing, the erased tail); how slow may reads be before it loses?
  const double ours_fixed = static_cast<double>(ours.work.erased_blocks * model.erase_block_ns +
                                                ours.work.programmed_bytes * model.program_byte_ns);
  const double theirs_fixed =
      static_cast<double>(theirs.work.erased_blocks * model.erase_block_ns +
                          theirs.work.programmed_bytes * model.program_byte_ns);
  const double extra_reads =
      static_cast<double>(ours.work.read_bytes) - static_cast<double>(theirs.work.read_bytes);
  if (extra_reads > 0 && theirs_fixed > ours_fixed) {
    const double break_even = (theirs_fixed - ours_fixed) / extra_reads;
    std::printf(
        "modelled time stays at or below flashcp -v while a byte reads in up to %.0f ns "
        "(%.1f MB/s)\n",
        break_even, 1e3 / break_even);
  }
}

// The stage alone, for an update flashcp cannot write.
void ReportStage(const TimingModel& model, const Outcome& ours) {
  std::printf("\n| %-26s | %14s |\n|%s|%s|\n", "", "flash stage", std::string(28, '-').c_str(),
              std::string(16, '-').c_str());
  auto row = [](const char* what, double value, const char* format) {
    char text[32];
    std::snprintf(text, sizeof text, format, value);
    std::printf("| %-26s | %14s |\n", what, text);
  };
  row("modelled time, s", static_cast<double>(ModelledNanoseconds(ours.work, model)) / 1e9, "%.2f");
  row("wall time, ms (median)", flash_bench::Median(ours.wall_ms), "%.0f");
  row("erased blocks", static_cast<double>(ours.work.erased_blocks), "%.0f");
  row("programmed bytes", static_cast<double>(ours.work.programmed_bytes), "%.0f");
  row("read bytes", static_cast<double>(ours.work.read_bytes), "%.0f");
  row("blocks whose bytes changed", static_cast<double>(ours.changed_blocks), "%.0f");
  row("unbootable window, s", static_cast<double>(ours.window.unbootable_ns) / 1e9, "%.2f");
  row("unbootable intervals", static_cast<double>(ours.window.intervals), "%.0f");
  row("longest interval, s", static_cast<double>(ours.window.longest_ns) / 1e9, "%.2f");
  if (!ours.same_work)
    std::printf("note: the work differed between rounds; the first round is shown\n");
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  TimingModel model;
  model.scale = argc > 2 ? std::atof(argv[2]) : 0.5;
  std::string why;
  if (!appliance::flash_available(&why)) {
    std::fprintf(stderr, "flash_stage_bench: no simulated flash here: %s\n", why.c_str());
    return 1;
  }
  std::printf("timing model: erase %" PRIu64 " ns per block, program %" PRIu64
              " ns per byte, read %" PRIu64 " ns per byte; delays at scale %g\n",
              model.erase_block_ns, model.program_byte_ns, model.read_byte_ns, model.scale);
  appliance::ApplianceConfig config;
  config.track_progress = false;
  config.flash->timing = model;
  for (const Scenario& scenario : Scenarios(*config.flash)) {
    config.emmc = scenario.emmc;
    appliance::Appliance app(config);
    if (!app.ok()) {
      std::fprintf(stderr, "flash_stage_bench: %s\n", app.error().c_str());
      return 1;
    }
    const std::optional<appliance::FlashState> installed = app.flash_state();
    if (!installed) return 1;
    // The update vouches for its images with their checksum lines.
    std::vector<std::string> listed;
    for (const Image& image : scenario.images) {
      if (!app.write_file(std::string(flash_test::kUpdateDir) + "/" + image.file, image.bytes)) {
        return 1;
      }
      listed.push_back(image.file);
    }
    if (!app.write_checksum_file(flash_test::kUpdateDir, listed)) return 1;
    if (scenario.emmc && !PrepareEmmc(app, scenario)) {
      std::fprintf(stderr, "flash_stage_bench: cannot prepare the eMMC model: %s\n",
                   app.error().c_str());
      return 1;
    }
    Outcome ours;
    Outcome theirs;
    std::printf("\n%s\nround  flash stage ms  flashcp -v ms\n", scenario.name);
    for (int round = 0; round < rounds; ++round) {
      // Taking turns, each first in every other round.
      const bool stage_first = round % 2 == 0;
      for (bool stage : {stage_first, !stage_first}) {
        if (!stage && !scenario.flashcp) continue;
        if (!Measure(app, scenario, *installed, stage, stage ? &ours : &theirs)) {
          std::fprintf(stderr, "flash_stage_bench: %s failed or wrote wrong bytes in round %d\n",
                       stage ? "the flash stage" : "flashcp -v", round + 1);
          return 1;
        }
      }
      std::printf("%5d  %14.0f  %13.0f\n", round + 1, ours.wall_ms.back(),
                  theirs.wall_ms.empty() ? 0.0 : theirs.wall_ms.back());
    }
    if (scenario.flashcp) {
      Report(model, ours, theirs);
    } else {
      ReportStage(model, ours);
    }
  }
  return 0;
}

// The whole flash stage of an update (partition table read, bootloader
// comparison, backup of every partition, erase/write/verify, FIS entries)
// against mtd-utils "flashcp -v" writing the same four images to the same
// partitions, in turns on one simulated appliance whose flash takes a NOR
// chip's time (the simulator's timing model, scaled down so a round stays
// short). The progress file lies on /tmp's tmpfs, as on the appliance.
//
// Two updates of the standard 8 MiB flash: a realistic one (RedBoot.msys and
// vendor as installed, a new zImage longer and a new rd.bin shorter than the
// installed ones, all shorter than their partitions) and one whose images are
// all on the flash already. Prints per round the wall times, then for both
// tools the modelled time of the chip, the wall time (median and spread over
// the rounds), the erased blocks, programmed and read bytes, with ratios.
//
//   build/plain/flash_stage_bench [rounds [scale]]
#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bootimage/flash_bench_testutil.h"
#include "bootimage/flash_stage.h"
#include "bootimage/flash_testutil.h"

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
};

struct Outcome {
  std::vector<double> wall_ms;
  PartitionCounters work;  // of the first round
  bool same_work = true;   // every round did the same work
  uint64_t changed_blocks = 0;
};

std::vector<Scenario> Scenarios(const appliance::FlashConfig& flash) {
  auto installed = [&flash](unsigned mtd) { return flash.partitions[mtd].data; };
  return {
      {"realistic update: RedBoot.msys and vendor as installed; zImage new, 0x180000 -> "
       "0x1A0000 bytes; rd.bin new, 0x200000 -> 0x1E8000 bytes",
       {{"RedBoot.msys", "/dev/mtd0", 0, installed(0)},
        {"zImage", "/dev/mtd1", 1, appliance::sample_image("zImage new", 0x1A0000)},
        {"rd.bin", "/dev/mtd2", 2, appliance::sample_image("rd.gz new", 0x1E8000)},
        {"vendor", "/dev/mtd3", 3, installed(3)}}},
      {"update whose four images are all on the flash already",
       {{"RedBoot.msys", "/dev/mtd0", 0, installed(0)},
        {"zImage", "/dev/mtd1", 1, installed(1)},
        {"rd.bin", "/dev/mtd2", 2, installed(2)},
        {"vendor", "/dev/mtd3", 3, installed(3)}}},
  };
}

// Inside the appliance: the flash stage as a normal run makes it, timed.
// Microseconds, or -1 when it failed.
int RunFlashStage() {
  flash_test::FlashRun run;
  if (!flash_test::EnterUpdateDir(&run)) return -1;
  // The backup's dd reports on stderr; nobody reads it here.
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0 || dup2(null, STDOUT_FILENO) < 0 || dup2(null, STDERR_FILENO) < 0) return -1;
  const timespec start = flash_bench::Now();
  FlashStage stage(run.inputs);
  Phase phase = static_cast<Phase>('?');
  UPDTFlashStageBegin(&stage);
  const int result = UPDTFlashStageRun(&stage, &phase);
  const long elapsed = flash_bench::MicrosecondsSince(start);
  return result == 0 ? static_cast<int>(elapsed) : -1;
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
bool Measure(appliance::Appliance& app, const Scenario& scenario, const std::string& installed,
             bool stage, Outcome* outcome) {
  if (!flash_bench::SetFlashImage(app, installed) || !app.reset_flash_counters()) return false;
  const int micros = stage ? app.run_function(RunFlashStage)
                           : app.run_function([&scenario] { return RunFlashcp(scenario); });
  const std::optional<appliance::FlashCounters> counters = app.flash_counters();
  if (micros < 0 || !counters || !Written(app, scenario, stage)) return false;
  const PartitionCounters work = counters->Total();
  if (outcome->wall_ms.empty()) {
    outcome->work = work;
    outcome->changed_blocks =
        flash_bench::ChangedBlocks(installed, flash_bench::FlashImage(app), kEraseBlock);
  } else if (!(work == outcome->work)) {
    outcome->same_work = false;
  }
  outcome->wall_ms.push_back(micros / 1000.0);
  return !stage || app.remove(std::string(flash_test::kUpdateDir) + "/b@ckup");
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

  std::vector<double> ratios;
  for (size_t i = 0; i < ours.wall_ms.size(); ++i) {
    ratios.push_back(ours.wall_ms[i] / theirs.wall_ms[i]);
  }
  std::printf("\nwall time ratio per round: median %s\n",
              flash_bench::Spread(ratios, "%.3f").c_str());
  std::printf("wall time, ms: flash stage %s, flashcp -v %s\n",
              flash_bench::Spread(ours.wall_ms, "%.0f").c_str(),
              flash_bench::Spread(theirs.wall_ms, "%.0f").c_str());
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
  appliance::ApplianceConfig config;
  config.track_progress = false;
  config.flash->timing = model;
  appliance::Appliance app(config);
  if (!app.ok()) {
    std::fprintf(stderr, "flash_stage_bench: %s\n", app.error().c_str());
    return 1;
  }
  const std::string installed = flash_bench::FlashImage(app);
  std::printf("timing model: erase %" PRIu64 " ns per block, program %" PRIu64
              " ns per byte, read %" PRIu64 " ns per byte; delays at scale %g\n",
              model.erase_block_ns, model.program_byte_ns, model.read_byte_ns, model.scale);
  for (const Scenario& scenario : Scenarios(*config.flash)) {
    for (const Image& image : scenario.images) {
      if (!app.write_file(std::string(flash_test::kUpdateDir) + "/" + image.file, image.bytes)) {
        return 1;
      }
    }
    Outcome ours;
    Outcome theirs;
    std::printf("\n%s\nround  flash stage ms  flashcp -v ms\n", scenario.name);
    for (int round = 0; round < rounds; ++round) {
      // Taking turns, each first in every other round.
      const bool stage_first = round % 2 == 0;
      for (bool stage : {stage_first, !stage_first}) {
        if (!Measure(app, scenario, installed, stage, stage ? &ours : &theirs)) {
          std::fprintf(stderr, "flash_stage_bench: %s failed or wrote wrong bytes in round %d\n",
                       stage ? "the flash stage" : "flashcp -v", round + 1);
          return 1;
        }
      }
      std::printf("%5d  %14.0f  %13.0f\n", round + 1, ours.wall_ms.back(), theirs.wall_ms.back());
    }
    Report(model, ours, theirs);
  }
  return 0;
}

// Writing and verifying one 8 MiB partition whose every block changes, the
// image filling it: UPDTDoPatch (each block read before erasing, 512 KiB
// erase cycles, 16 KiB writes, 8 KiB verify) against mtd-utils "flashcp -v",
// alternately on the same simulated flash device, which answers at once (no
// timing model): what the software costs around the flash work. The progress
// file lies on /tmp's tmpfs, as on the appliance. Prints the time of every
// round, the medians, the spread of the per-round ratio and the flash work
// of both.
//
//   build/plain/mtd_patch_bench [rounds]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bootimage/flash_bench_testutil.h"
#include "bootimage/flash_testutil.h"
#include "bootimage/mtd/patch.h"

namespace {

constexpr uint32_t kPartitionBase = 0x80000;
constexpr uint32_t kPartitionSize = 0x800000;
constexpr char kImage[] = "/volume1/upd@te/zImage";

// A 16 MiB flash whose zImage partition (/dev/mtd1) holds 8 MiB.
appliance::ApplianceConfig BenchConfig() {
  appliance::ApplianceConfig config;
  config.track_progress = false;
  config.flash->size = 0x1000000;
  config.flash->partitions = {
      {"RedBoot", 0x000000, 0x080000, appliance::sample_image("RedBoot installed", 0x30000)},
      {"zImage", kPartitionBase, kPartitionSize,
       appliance::sample_image("zImage installed", 0x100000)},
      {"rd.gz", 0x880000, 0x400000, appliance::sample_image("rd.gz installed", 0x200000)},
      {"vendor", 0xC80000, 0x040000, appliance::sample_image("vendor installed", 0x8000)},
      {"FIS Directory", 0xFF0000, 0x010000, {}},
  };
  return config;
}

// Inside the appliance: the table as the init leaves it when only zImage is
// written, then the patch. Microseconds, or -1.
int RunDoPatch() {
  flash_test::FlashRun run;
  if (!flash_test::EnterUpdateDir(&run) || !flash_test::ReadFis(&run)) return -1;
  const std::vector<FisEntry>& fis = run.fis;
  run.plan.erase_block = 0x10000;
  for (int i = 0; i < run.plan.count; ++i) {
    PatchInfoEntry& entry = run.plan.table[i];
    const int idx = GetIdxByName(entry.part, fis.data(), static_cast<int>(fis.size()));
    if (idx < 0) return -1;
    entry.start = fis[idx].flash_base;
    entry.size = fis[idx].size;
    entry.datalen = i == 1 ? kPartitionSize : fis[idx].data_length;
    entry.fneedupdate = i == 1 ? 1 : 0;
  }
  const timespec start = flash_bench::Now();
  const int result = UPDTDoPatch(run.plan, run.inputs.place, fis.data(), flash_test::FisCount(run));
  return result == 0 ? static_cast<int>(flash_bench::MicrosecondsSince(start)) : -1;
}

int RunFlashcp() {
  const timespec start = flash_bench::Now();
  const bool done = flash_bench::Flashcp(kImage, "/dev/mtd1");
  return done ? static_cast<int>(flash_bench::MicrosecondsSince(start)) : -1;
}

// A timed run of one tool writing new bytes; its flash work goes to work.
double Measure(appliance::Appliance& app, int round, bool ours, flashsim::PartitionCounters* work) {
  const std::string image = appliance::sample_image(
      std::string(ours ? "zImage round " : "zImage again ") + std::to_string(round),
      kPartitionSize);
  if (!app.write_file(kImage, image) || !app.reset_flash_counters()) return -1;
  const int micros = app.run_function(ours ? RunDoPatch : RunFlashcp);
  const std::optional<appliance::FlashCounters> counters = app.flash_counters();
  if (micros < 0 || !counters || app.flash_partition(1) != image) return -1;
  *work = counters->Total();
  return micros / 1000.0;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::string why;
  if (!appliance::flash_available(&why)) {
    std::fprintf(stderr, "mtd_patch_bench: no simulated flash here: %s\n", why.c_str());
    return 1;
  }
  appliance::Appliance app(BenchConfig());
  if (!app.ok()) {
    std::fprintf(stderr, "mtd_patch_bench: %s\n", app.error().c_str());
    return 1;
  }
  std::vector<double> ours;
  std::vector<double> flashcp;
  std::vector<double> ratios;
  flashsim::PartitionCounters ours_work;
  flashsim::PartitionCounters flashcp_work;
  std::printf("round  UPDTDoPatch ms  flashcp -v ms\n");
  for (int round = 0; round < rounds; ++round) {
    // Taking turns, each first in every other round.
    double a = -1;
    double b = -1;
    if (round % 2 == 0) {
      a = Measure(app, round, true, &ours_work);
      b = a < 0 ? -1 : Measure(app, round, false, &flashcp_work);
    } else {
      b = Measure(app, round, false, &flashcp_work);
      a = b < 0 ? -1 : Measure(app, round, true, &ours_work);
    }
    if (a < 0 || b < 0) {
      std::fprintf(stderr, "mtd_patch_bench: round %d failed or wrote wrong bytes (%s)\n",
                   round + 1, a < 0 ? "UPDTDoPatch" : "flashcp");
      return 1;
    }
    ours.push_back(a);
    flashcp.push_back(b);
    ratios.push_back(a / b);
    std::printf("%5d  %14.1f  %13.1f\n", round + 1, a, b);
  }
  std::printf("\n");
  flash_bench::PrintHeader("UPDTDoPatch", "flashcp -v");
  flash_bench::PrintRow("wall time, ms (median)", flash_bench::Median(ours),
                        flash_bench::Median(flashcp), "%.1f");
  flash_bench::PrintRow("erased blocks", static_cast<double>(ours_work.erased_blocks),
                        static_cast<double>(flashcp_work.erased_blocks), "%.0f");
  flash_bench::PrintRow("programmed bytes", static_cast<double>(ours_work.programmed_bytes),
                        static_cast<double>(flashcp_work.programmed_bytes), "%.0f");
  flash_bench::PrintRow("read bytes", static_cast<double>(ours_work.read_bytes),
                        static_cast<double>(flashcp_work.read_bytes), "%.0f");
  std::printf("\nratio UPDTDoPatch / flashcp -v per round: median %s\n",
              flash_bench::Spread(ratios, "%.2f").c_str());
  return 0;
}

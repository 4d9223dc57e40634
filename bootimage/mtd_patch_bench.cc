// Writing and verifying one 8 MiB partition: UPDTDoPatch (512 KiB erase
// cycles, 16 KiB writes, 8 KiB verify, progress after every chunk) against
// mtd-utils "flashcp -v", alternately on the same simulated flash device.
// Prints the time of every round, the medians and their ratio. The progress
// file, which UPDTDoPatch rewrites after every chunk, lies on the simulator's
// FUSE file system in the sandbox, where a write costs far more than on the
// appliance's tmpfs; the same number of progress writes is therefore timed
// on its own and shown beside.
//
//   build/plain/mtd_patch_bench [rounds]
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bootimage/flash_testutil.h"
#include "bootimage/mtd_patch.h"
#include "libtarn/proc/child.h"
#include "run/progress.h"
#include "tests/appliance/fixture.h"

namespace {

constexpr uint32_t kPartitionBase = 0x80000;
constexpr uint32_t kPartitionSize = 0x800000;
constexpr char kImage[] = "/volume1/upd@te/zImage";

// A 16 MiB flash whose zImage partition (/dev/mtd1) holds 8 MiB.
appliance::ApplianceConfig BenchConfig() {
  appliance::ApplianceConfig config;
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

long Microseconds(const timespec& from, const timespec& to) {
  return (to.tv_sec - from.tv_sec) * 1000000L + (to.tv_nsec - from.tv_nsec) / 1000L;
}

// Inside the appliance: the table as the init leaves it when only zImage is
// written, then the patch. Microseconds, or -1.
int RunDoPatch() {
  flash_test::FlashRun run;
  if (!flash_test::EnterUpdateDir(&run) || !flash_test::ReadFis(&run)) return -1;
  const std::vector<FisEntry>& fis = run.fis;
  run.patch.erase_block = 0x10000;
  for (int i = 0; i < run.patch.count; ++i) {
    PatchInfoEntry& entry = run.patch.table[i];
    const int idx = GetIdxByName(entry.part, fis.data(), static_cast<int>(fis.size()));
    if (idx < 0) return -1;
    entry.start = fis[idx].flash_base;
    entry.size = fis[idx].size;
    entry.datalen = i == 1 ? kPartitionSize : fis[idx].data_length;
    entry.fneedupdate = i == 1 ? 1 : 0;
  }
  timespec start;
  timespec end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  int result = UPDTDoPatch(&run.patch, fis.data(), flash_test::FisCount(run));
  clock_gettime(CLOCK_MONOTONIC, &end);
  return result == 0 ? static_cast<int>(Microseconds(start, end)) : -1;
}

// Inside the appliance: count progress writes as UPDTDoPatch makes them.
int RunProgressWrites(int count) {
  timespec start;
  timespec end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (int i = 0; i < count; ++i) {
    UPDTSetProgress(Phase::kFlash, 60 + i * 40 / count);
  }
  clock_gettime(CLOCK_MONOTONIC, &end);
  return static_cast<int>(Microseconds(start, end));
}

int RunFlashcp() {
  timespec start;
  timespec end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  ChildEnd flashcp = proc_run_shell("/usr/sbin/flashcp -v /volume1/upd@te/zImage /dev/mtd1 >/dev/null");
  clock_gettime(CLOCK_MONOTONIC, &end);
  return flashcp.succeeded() ? static_cast<int>(Microseconds(start, end)) : -1;
}

double Median(std::vector<int> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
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
  std::vector<int> ours;
  std::vector<int> progress;
  std::vector<int> flashcp;
  std::printf("round  UPDTDoPatch ms  (progress writes   ms)  flashcp -v ms\n");
  for (int round = 0; round < rounds; ++round) {
    // Each round writes new bytes, so that nothing is left from the last one.
    const std::string image =
        appliance::sample_image("zImage round " + std::to_string(round), kPartitionSize);
    if (!app.write_file(kImage, image)) return 1;
    const size_t writes_before = app.progress_history().size();
    const int a = app.run_function(RunDoPatch);
    const bool a_ok = a >= 0 && app.flash_partition(1) == image;
    const int writes = static_cast<int>(app.progress_history().size() - writes_before);
    const int p = app.run_function([writes] { return RunProgressWrites(writes); });
    const std::string again =
        appliance::sample_image("zImage again " + std::to_string(round), kPartitionSize);
    if (!app.write_file(kImage, again)) return 1;
    const int b = app.run_function(RunFlashcp);
    const bool b_ok = b >= 0 && app.flash_partition(1) == again;
    if (!a_ok || !b_ok) {
      std::fprintf(stderr, "mtd_patch_bench: round %d wrote wrong bytes (%s)\n", round,
                   a_ok ? "flashcp" : "UPDTDoPatch");
      return 1;
    }
    ours.push_back(a);
    progress.push_back(p);
    flashcp.push_back(b);
    std::printf("%5d  %14.1f  (%15d %6.1f)  %13.1f\n", round + 1, a / 1000.0, writes, p / 1000.0,
                b / 1000.0);
  }
  const double ours_median = Median(ours) / 1000.0;
  const double progress_median = Median(progress) / 1000.0;
  const double flashcp_median = Median(flashcp) / 1000.0;
  std::printf("median %13.1f  (%15s %6.1f)  %13.1f\n", ours_median, "", progress_median,
              flashcp_median);
  std::printf("ratio UPDTDoPatch / flashcp -v: %.2f\n", ours_median / flashcp_median);
  std::printf("ratio without the progress writes: %.2f\n",
              (ours_median - progress_median) / flashcp_median);
  return 0;
}

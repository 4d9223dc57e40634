// Test helper for the boot image steps in the simulated appliance: the set-up
// that the flash stage makes before it calls them and its MTD steps (run
// inside the appliance), and a look at the flash operations and the progress.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bootimage/common/backup_dir.h"
#include "bootimage/common/flash_inputs.h"
#include "bootimage/mtd/backup.h"
#include "bootimage/mtd/device.h"
#include "bootimage/mtd/init.h"
#include "bootimage/mtd/patch.h"
#include "bootimage/mtd/write.h"
#include "run/update_dir.h"
#include "tests/appliance/fixture.h"

namespace flash_test {

inline constexpr char kUpdateDir[] = "/volume1/upd@te";
// The faults file's line that makes the simulator answer as a stock MTD
// driver: no locks and no window request, so that every partition is
// written in place, whatever room the flash has.
inline constexpr char kStockDriver[] = "stock lock unlock resize\n";

// What the flash stage holds for its MTD steps.
struct FlashRun {
  FlashRun() = default;
  FlashRun(const FlashRun&) = delete;
  FlashRun& operator=(const FlashRun&) = delete;

  UpdateDir update_dir;
  std::string volume_path = "/volume1";
  FlashInputs inputs;  // points at the two above
  MtdPlan plan;
  BackupDir backup;  // "b@ckup", once the backup took it
  std::vector<FisEntry> fis;
};

// Inside the appliance: the inputs of a normal run on a model without eMMC
// started from the update directory, that directory as working directory,
// and fresh working tables. False when the directory cannot be entered.
inline bool EnterUpdateDir(FlashRun* run, const std::string& dir = kUpdateDir) {
  std::string why;
  run->inputs = FlashInputs{};
  run->inputs.place = UpdatePlace(run->update_dir, run->volume_path.c_str());
  run->plan = MtdUnplanned();
  run->backup = BackupDir();
  return UpdateDir::Open(dir, &run->update_dir, &why) && run->update_dir.Enter() == 0;
}

// Inside the appliance: the FIS directory as the flash stage reads it, into
// run->fis. False when it cannot be read.
inline bool ReadFis(FlashRun* run) {
  const char* device = run->plan.fis_device;
  run->fis.clear();
  size_t bytes = 0;
  if (TARNMTDGetPartitionInfo(device, nullptr, 0, &bytes) <= 0) {
    return false;
  }
  std::vector<FisEntry> entries(bytes / sizeof(FisEntry));
  size_t used = 0;
  if (TARNMTDGetPartitionInfo(device, entries.data(), bytes, &used) !=
      static_cast<int>(entries.size())) {
    return false;
  }
  run->fis = std::move(entries);
  return true;
}

inline int FisCount(const FlashRun& run) { return static_cast<int>(run.fis.size()); }

// Inside the appliance: the MTD steps of the flash stage (FIS read, init,
// backup, patch) from dir. 0 when all passed, else the number of the step
// that failed (1 FIS read, 2 init, 3 backup, 4 patch; 9: dir cannot be
// entered). The state stays in run for a rollback.
inline int RunMtdSteps(FlashRun* run, const std::string& dir = kUpdateDir) {
  if (!EnterUpdateDir(run, dir)) return 9;
  if (!ReadFis(run)) return 1;
  const int count = FisCount(*run);
  const UpdatePlace& update_dir = run->inputs.place;
  if (UPDTInitPatchInfo(update_dir, nullptr, run->fis.data(), count, &run->plan) != 0) return 2;
  if (UPDTBackupOldPartition(run->plan, update_dir, run->fis.data(), count, &run->backup) != 0)
    return 3;
  if (UPDTDoPatch(run->plan, update_dir, run->fis.data(), count) != 0) return 4;
  return 0;
}

// Operations of the simulator's ops.log that start with prefix and did not fail.
inline int CountOps(const std::vector<std::string>& ops, const std::string& prefix) {
  int count = 0;
  for (const std::string& op : ops) {
    count += op.rfind(prefix, 0) == 0 && op.find(" -> ") == std::string::npos ? 1 : 0;
  }
  return count;
}

// The numbers of the progress history written with letter, in order.
inline std::vector<int> ProgressValues(appliance::Appliance& app, char letter) {
  std::vector<int> values;
  for (const std::string& text : app.progress_history()) {
    if (text.size() > 2 && text[0] == letter && text[1] == ':') {
      values.push_back(std::atoi(text.c_str() + 2));
    }
  }
  return values;
}

// A partition UPDTDoPatch writes: its size, the image's bytes, and the copy
// chunk at whose write its first try fails (-1: none).
struct PatchedPartition {
  uint32_t size;
  int64_t datalen;
  int failing_chunk = -1;
};

// The progress values UPDTDoPatch shows as designed when it writes these
// partitions of erase blocks of 64 KiB: 60 + 40 x work done / (7.7 x bytes
// to write), the work being five times the bytes of each erase cycle, then
// the bytes copied and the bytes compared. Each value is written only when it
// differs from the one shown before (last: the value shown before the patch).
inline std::vector<int> DesignedPatchProgress(const std::vector<PatchedPartition>& partitions,
                                              int last) {
  constexpr uint32_t kEraseBlock = 0x10000;
  constexpr uint32_t kEraseCycle = 0x80000;
  int64_t bytes = 0;
  for (const PatchedPartition& p : partitions) {
    bytes += p.datalen;
  }
  const uint64_t weight = static_cast<uint64_t>(static_cast<double>(bytes) * 7.7);
  std::vector<int> values;
  int64_t position = 0;
  auto show = [&] {
    int value =
        weight == 0 ? 60 : 60 + static_cast<int>(static_cast<uint64_t>(position) * 40 / weight);
    value = value > 100 ? 100 : value;
    if (value != (values.empty() ? last : values.back())) {
      values.push_back(value);
    }
  };
  int64_t before = 0;
  int64_t credit = 0;
  for (const PatchedPartition& p : partitions) {
    for (int attempt = 0;; ++attempt) {
      position = 2 * before + credit;
      show();
      for (uint32_t offset = 0; offset < p.size;) {
        const uint32_t length = p.size - offset >= kEraseCycle ? kEraseCycle : kEraseBlock;
        position += 5 * static_cast<int64_t>(length);
        show();
        offset += length;
      }
      credit += 5 * static_cast<int64_t>(p.size);
      bool failed = false;
      int chunk = 0;
      for (int64_t done = 0; done < p.datalen && !failed; done += 16384, ++chunk) {
        failed = attempt == 0 && chunk == p.failing_chunk;
        if (!failed) {
          position += std::min<int64_t>(16384, p.datalen - done);
          show();
        }
      }
      if (failed) {
        continue;
      }
      for (int64_t done = 0; done < p.datalen; done += 8192) {
        position += std::min<int64_t>(8192, p.datalen - done);
        show();
      }
      break;
    }
    before += p.datalen;
  }
  return values;
}

}  // namespace flash_test

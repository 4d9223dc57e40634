#include "bootimage/mtd/patch.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "libtarn/error/log.h"

const MtdDeviceRow kMtdDeviceTable[kMtdDeviceRows] = {
    {"RedBoot", "/dev/mtd0"}, {"zImage", "/dev/mtd1"},        {"rd.gz", "/dev/mtd2"},
    {"vendor", "/dev/mtd3"},  {"FIS Directory", "/dev/mtd4"}, {nullptr, nullptr},
};

namespace {

constexpr const char kModule[] = "mtd_patch";

// Where the kernels and ramdisks go: switched beside their images, or in
// place (on a kernel that cannot move windows). When nothing switches and a
// partition lacks blocks, the ones written reach over their territories
// first. -1 when the kernel must be able to move borders and cannot, or
// cannot tell; whoever answers for the kernel says why.
int PlanWindows(const FisEntry* fis, int count, const MtdPlanAnswers& answers, MtdPlan* plan) {
  std::vector<MtdSwitchStep> steps =
      MtdPlanSwitches(plan->table, plan->count, fis, count, plan->erase_block,
                      [&](int i) { return answers.in_place(plan->table[i]); });
  const PatchInfoEntry* short_entry =
      std::find_if(plan->table, plan->table + plan->count,
                   [](const PatchInfoEntry& entry) { return entry.balance < 0; });
  const bool borders_move = short_entry != plan->table + plan->count;
  if (!borders_move && steps.empty()) {
    return 0;
  }
  const PatchInfoEntry& asked = borders_move ? *short_entry : plan->table[steps.front().entry];
  const int can_move = answers.can_move(asked);
  if (can_move == 0 && !borders_move) {
    return 0;
  }
  if (can_move != 1) {
    return -1;
  }
  if (steps.empty()) {
    MtdSpreadOverTerritories(plan->table, plan->count, fis, count, plan->erase_block);
    return 0;
  }
  MtdApplySwitches(plan->table, steps, plan->erase_block);
  plan->switches = std::move(steps);
  return 0;
}

}  // namespace

MtdPlan MtdUnplanned() {
  MtdPlan plan;
  std::copy(std::begin(kMtdPatchTable), std::end(kMtdPatchTable), plan.table);
  std::copy(std::begin(kMtdPatchTable), std::end(kMtdPatchTable), plan.planned);
  plan.count = kMtdPatchCount;
  std::copy(std::begin(kMtdDeviceTable), std::end(kMtdDeviceTable), plan.devices);
  std::snprintf(plan.fis_device, sizeof plan.fis_device, "%s", "/dev/mtd4");
  return plan;
}

int MtdPlanFlash(const FisEntry* fis, int count, uint32_t erase_block,
                 const MtdPlanAnswers& answers, MtdPlan* plan, MtdPlanOutcome* outcome) {
  MtdPlan made = MtdUnplanned();
  made.erase_block = erase_block;
  const int planned =
      UPDTPlanPatch(made.table, made.count, fis, count, made.erase_block, answers.images, outcome);
  std::copy(std::begin(made.table), std::end(made.table), made.planned);
  if (planned != 0 || PlanWindows(fis, count, answers, &made) != 0) {
    *plan = std::move(made);
    return -1;
  }
  made.resize = MtdPlanNeedsResize(made.table, made.count);
  if (made.resize) {
    // On a refusal the table keeps the places as planned: only the blocks
    // each entry would give or take were counted.
    PatchInfoEntry resized[kMtdTableCapacity];
    std::copy(std::begin(made.table), std::end(made.table), resized);
    made.resize_refused = MtdResizePartitions(resized, made.count, made.erase_block, outcome) != 0;
    if (!made.resize_refused) {
      std::copy(std::begin(resized), std::end(resized), made.table);
    }
  }
  *plan = std::move(made);
  return 0;
}

const char* SzUPDTGetDeviceByName(const MtdPlan& plan, const char* name) {
  if (name == nullptr) {
    TLOG(LOG_ERR, kModule, "%s(%d): parameter error", __func__, __LINE__);
    return nullptr;
  }
  for (const MtdDeviceRow* row = plan.devices; row < std::end(plan.devices) && row->name != nullptr;
       ++row) {
    if (strcasecmp(row->name, name) == 0) {
      return row->device;
    }
  }
  TLOG(LOG_ERR, kModule, "%s(%d): unknown partition name [%s]", __func__, __LINE__, name);
  return nullptr;
}

/*
 * Shows a flash plan in one of two forms. PrintFlashPlan passes any warning to Warn first, then
 * either builds one JSON object (PrintJson) or prints a table and totals (PrintText). Both forms
 * take a partition's block count from Blocks and its border text from BorderChange, so the two
 * outputs agree. BorderChange calls ResizedNames to name the partitions on the other side of a
 * resize, and kKernel appears in both outputs.
 */
#include "updpkg/plan_print.h"

#include <cstdio>

#include "bootimage/mtd/plan.h"

namespace {

// The assumption the plan rests on, said in the text and the JSON alike.
constexpr const char kKernel[] = "a kernel that moves partition windows (the appliance's)";

// The partitions whose resize has the sign given (+1 takers, -1 donors),
// by name.
[[nodiscard]] std::string ResizedNames(const FlashPlan& plan, int sign) {
  // Joins the names with ", ". With sign -1, a partition whose resize is -2 matches because
  // (-2)*(-1) = 2 > 0.
  std::string names;
  for (const PartitionPlan& other : plan.partitions) {
    if (other.final.resize * sign > 0) {
      names += std::string(names.empty() ? "" : ", ") + other.final.part;
    }
  }
  // Returns "-" when no partition matches, so the text never ends in a bare "from ".
  return names.empty() ? "-" : names;
}

// Why a written partition goes where it goes, and where its borders move:
// "switched to ..." (written at its new place, then its FIS entry pointed
// there), "in place: no room beside its image", "resized by n blocks taken
// from ..." or "moved: ..."; empty when unchanged.
[[nodiscard]] std::string BorderChange(const FlashPlan& plan, const PartitionPlan& partition) {
  // planned is the layout before the write and final the one after; every comparison below runs
  // from planned to final.
  const PatchInfoEntry& before = partition.planned;
  const PatchInfoEntry& after = partition.final;
  // A switched partition returns here, so the resize and in-place wording below never apply to it.
  if (partition.placement == "switched") {
    return "switched to " + Hex(after.start) + " (start " + Hex(before.start) + " -> " +
           Hex(after.start) + ", size " + Hex(before.size) + " -> " + Hex(after.size) + ")";
  }
  std::string change;
  // A taker names every partition with a negative resize, and a donor names every one with a
  // positive resize, not only its own counterpart.
  if (after.resize > 0) {
    change = "resized by " + std::to_string(after.resize) + " blocks taken from " +
             ResizedNames(plan, -1) + ":";
  } else if (after.resize < 0) {
    change = "gives " + std::to_string(-after.resize) + " blocks to " + ResizedNames(plan, 1) + ":";
  } else if (after.start != before.start || after.size != before.size) {
    // With no resize, a size change reads "over its territory:" and a start change alone reads
    // "moved:".
    change = after.size != before.size ? "over its territory:" : "moved:";
  }
  // These details follow whichever lead was chosen, so a resize that also moves the start reads
  // "resized by ... : start A -> B, size C -> D".
  if (after.start != before.start) {
    change += " start " + Hex(before.start) + " -> " + Hex(after.start);
  }
  if (after.size != before.size) {
    // The comma is added only when the start also changed, which keeps a size-only change as "
    // size C -> D".
    change += std::string(after.start != before.start ? "," : "") + " size " + Hex(before.size) +
              " -> " + Hex(after.size);
  }
  // A written in-place partition puts its reason first and any border detail after "; ".
  // MtdIsMovable picks which of the two reasons is given.
  if (partition.placement == "in place" && partition.plan == "write") {
    const char* why = MtdIsMovable(after) ? "in place: no room beside its image"
                                          : "in place: never written elsewhere";
    change = why + (change.empty() ? "" : "; " + change);
  }
  return change;
}

// Gives the partition's planned size in erase blocks minus its balance. For example, size 0x40000
// with erase block 0x20000 and balance 1 gives 2 - 1 = 1.
[[nodiscard]] int64_t Blocks(const PartitionPlan& partition, uint32_t erase_block) {
  // An erase block of zero gives 0 instead of dividing by zero.
  if (erase_block == 0) {
    return 0;
  }
  return static_cast<int64_t>(partition.planned.size / erase_block) - partition.planned.balance;
}

void PrintJson(const Output& output, const std::string& dir, const FlashReader& flash,
               const FlashPlan& plan, const std::string& warning) {
  // Absent texts are passed as null pointers rather than empty strings, so scripts can tell them
  // apart from text.
  JsonPtr object = JsonResult(output);
  JsonSet(object.get(), "directory", dir);
  JsonSet(object.get(), "flash", flash.name());
  JsonSet(object.get(), "source", std::string(flash.on_device() ? "device" : "image"));
  JsonSet(object.get(), "fis_offset", static_cast<int64_t>(flash.fis_offset()));
  JsonSet(object.get(), "fis_entries", static_cast<int64_t>(flash.fis().size()));
  JsonSet(object.get(), "erase_block", static_cast<int64_t>(flash.erase_block()));
  JsonSet(object.get(), "planned_for", std::string(kKernel));
  JsonSet(object.get(), "flash_blocks", plan.flash_blocks);
  JsonSet(object.get(), "blocks_needed", plan.blocks_needed);
  JsonSetBool(object.get(), "borders_move", plan.borders_move);
  // refusal_detail is only given when a refusal is present.
  const bool refused = !plan.refusal.empty();
  JsonSetText(object.get(), "refusal", refused ? &plan.refusal : nullptr);
  JsonSetText(object.get(), "refusal_detail", refused ? &plan.refusal_detail : nullptr);
  JsonSetText(object.get(), "warning", warning.empty() ? nullptr : &warning);
  JsonSet(object.get(), "erased", plan.erased);
  JsonSet(object.get(), "programmed", plan.programmed);
  JsonSet(object.get(), "fis_entries_changed", plan.fis_entries_changed);
  // json_object_array_add and json_object_object_add take over the entries and the array, so
  // nothing here frees them.
  json_object* partitions = json_object_new_array();
  for (const PartitionPlan& partition : plan.partitions) {
    json_object* entry = json_object_new_object();
    const PatchInfoEntry& planned = partition.planned;
    const PatchInfoEntry& final = partition.final;
    JsonSet(entry, "partition", std::string(final.part));
    JsonSet(entry, "file", std::string(final.file));
    // start and size are the planned values; new_start and new_size, below, are the final ones.
    JsonSet(entry, "start", static_cast<int64_t>(planned.start));
    JsonSet(entry, "size", static_cast<int64_t>(planned.size));
    JsonSet(entry, "data_length", planned.datalen);
    JsonSet(entry, "blocks", Blocks(partition, flash.erase_block()));
    JsonSet(entry, "balance", static_cast<int64_t>(planned.balance));
    JsonSet(entry, "plan", partition.plan);
    JsonSetText(entry, "reason", partition.reason.empty() ? nullptr : &partition.reason);
    JsonSetText(entry, "placement", partition.placement.empty() ? nullptr : &partition.placement);
    JsonSet(entry, "new_start", static_cast<int64_t>(final.start));
    JsonSet(entry, "new_size", static_cast<int64_t>(final.size));
    JsonSet(entry, "resize_blocks", static_cast<int64_t>(final.resize));
    // change is kept in a local because JsonSetText receives its address. Border text is only
    // computed when the final entry is flagged for update.
    const std::string change = final.fneedupdate != 0 ? BorderChange(plan, partition) : "";
    JsonSetText(entry, "border_change", change.empty() ? nullptr : &change);
    JsonSet(entry, "erased", partition.erased);
    JsonSet(entry, "programmed", partition.programmed);
    JsonSetBool(entry, "fis_entry_changes", partition.fis_entry_changes);
    json_object_array_add(partitions, entry);
  }
  json_object_object_add(object.get(), "partitions", partitions);
  JsonPrint(object);
}

// Prints the header line only when there are partitions, then one row per partition. Column widths
// match the header's format.
void PrintText(const FlashReader& flash, const FlashPlan& plan) {
  const int entries = static_cast<int>(flash.fis().size());
  const uint32_t eb = flash.erase_block();
  if (flash.on_device()) {
    std::printf("flash device %s: FIS directory with %d entries, erase block %s\n",
                flash.name().c_str(), entries, Hex(eb).c_str());
  } else {
    std::printf("flash image %s: FIS directory at %s, %d entries, erase block %s\n",
                flash.name().c_str(), Hex(flash.fis_offset()).c_str(), entries, Hex(eb).c_str());
  }
  std::printf("planned for %s\n", kKernel);
  if (!plan.partitions.empty()) {
    std::printf("%-14s %-13s %-10s %-10s %-10s %6s %7s %6s %7s  %-9s %s\n", "partition", "file",
                "start", "size", "data", "blocks", "balance", "erase", "program", "placement",
                "plan");
  }
  for (const PartitionPlan& partition : plan.partitions) {
    const PatchInfoEntry& planned = partition.planned;
    std::string what = partition.plan;
    // The plan column reads "plan: reason, border change", and each part appears only when it is
    // non-empty.
    if (!partition.reason.empty()) {
      what += ": " + partition.reason;
    }
    const std::string change =
        partition.final.fneedupdate != 0 ? BorderChange(plan, partition) : "";
    if (!change.empty()) {
      what += ", " + change;
    }
    std::printf("%-14s %-13s %-10s %-10s %-10s %6lld %7d %6lld %7lld  %-9s %s\n",
                partition.final.part, partition.final.file, Hex(planned.start).c_str(),
                Hex(planned.size).c_str(), Hex(static_cast<uint64_t>(planned.datalen)).c_str(),
                static_cast<long long>(Blocks(partition, eb)), planned.balance,
                static_cast<long long>(partition.erased),
                static_cast<long long>(partition.programmed),
                partition.placement.empty() ? "-" : partition.placement.c_str(), what.c_str());
  }
  // When the plan is refused, only the detail is printed, and the block and write totals are left
  // out.
  if (!plan.refusal.empty()) {
    std::printf("refused: %s\n", plan.refusal_detail.c_str());
    return;
  }
  std::printf("the images need %lld of the flash's %lld erase blocks%s\n",
              static_cast<long long>(plan.blocks_needed), static_cast<long long>(plan.flash_blocks),
              plan.borders_move ? "; partition borders move" : "");
  // The wording follows the count: 1 gives "entry gets", any other number gives "entries get".
  std::printf("the write erases %lld erase blocks and programs %lld; %lld FIS %s other values\n",
              static_cast<long long>(plan.erased), static_cast<long long>(plan.programmed),
              static_cast<long long>(plan.fis_entries_changed),
              plan.fis_entries_changed == 1 ? "entry gets" : "entries get");
}

}  // namespace

void PrintFlashPlan(const Output& output, const std::string& dir, const FlashReader& flash,
                    const FlashPlan& plan, const std::string& warning) {
  // The warning goes to Warn in both modes, and the JSON object carries it as well.
  if (!warning.empty()) {
    Warn(warning);
  }
  if (output.json) {
    PrintJson(output, dir, flash, plan, warning);
  } else {
    PrintText(flash, plan);
  }
}

/*
 * Checks that the package directory exists and opens the flash source, refusing one whose FIS
 * directory is empty, then builds the flash plan, prints it and turns the plan's refusal or its
 * lack of images into the exit status.
 */
#include "updpkg/package_plan.h"

#include "updpkg/flash_plan.h"
#include "updpkg/plan_print.h"

int PackageFlashPlan(const Output& output, const std::string& dir, const FlashSource& source) {
  std::string why;
  if (!IsDirectory(dir, "not a package directory", &why)) {
    return Fail(output, kExitBadInput, why);
  }
  FlashReader flash;
  if (!flash.Open(source, &why)) {
    return Fail(output, kExitBadInput, why);
  }
  if (flash.fis().empty()) {
    return Fail(output, kExitBadInput, flash.name() + ": the FIS directory is empty");
  }
  FlashPlan plan;
  if (!PlanFlash(dir, flash, &plan, &why)) {
    return Fail(output, kExitBadInput, why);
  }
  std::string warning;
  if (plan.no_image) {
    warning =
        "the package holds no image for the flash (RedBoot.msys, zImage, rd.bin, vendor): "
        "the updater would write nothing there";
  }
  PrintFlashPlan(output, dir, flash, plan, warning);
  // A plan with no refusal but with no_image set is still printed, yet it returns kExitNo because
  // the warning is not empty.
  return plan.refusal.empty() && warning.empty() ? kExitYes : kExitNo;
}

/*
 * Resets every field to zero or null, then sets the default volume, the language and the eMMC
 * flag.
 */
#include "run/run_context.h"

#include <cstdio>

void UPDTRunContextInit(RunContext* context, int emmc) {
  *context = RunContext{};
  std::snprintf(context->volume_path, sizeof context->volume_path, "%s", "/volume1");
  std::snprintf(context->language, sizeof context->language, "%s", "enu");
  context->emmc = emmc;
}

/*
 * Hands text to UPDTSetExtraMessage as user advice; a negative result is only logged, never
 * returned.
 */
#include "checks/advice.h"

#include "libtarn/error/log.h"
#include "run/progress.h"

namespace {
constexpr const char kModule[] = "advice";
}  // namespace

void WriteUserAdvice(const char* text) {
  if (UPDTSetExtraMessage(text) < 0) {
    char record[64];
    TLOG(LOG_ERR, kModule, "Failed to TLIBCFileSetKeyValue%s", error_suffix(record, sizeof record));
  }
}

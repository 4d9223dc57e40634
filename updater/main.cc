// Entry point of the updater: start-up, options, environment, one mode.
#include <signal.h>

#include "libtarn/error/log.h"
#include "libtarn/file/keyvalue.h"
#include "updater/dispatch.h"
#include "updater/progress.h"
#include "updater/run_context.h"

namespace {
constexpr const char kModule[] = "updater";

// A parent may start us with SIGCHLD ignored or with SA_NOCLDWAIT; the
// kernel would then reap every child itself and no exit status would reach
// the waits that judge each step.
void ResetChildSignal() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(SIGCHLD, &action, nullptr);
}
}  // namespace

int main(int argc, char** argv) {
  ResetChildSignal();
  int emmc = TLIBCConfIsYes("support_emmc_boot");
  TLOG(LOG_ERR, kModule, "Start of the updater...");
  UPDTWriteLog("Start of the update...");

  RunContext* context = UPDTRunContext();
  UPDTRunContextInit(context, emmc);
  switch (UPDTParseOptions(context, argc, argv)) {
    case UPDT_PARSE_HELP:
      UPDTPrintHelp();
      return 0;
    case UPDT_PARSE_INVALID:
      return -1;
    case UPDT_PARSE_RUN:
      break;
  }
  UPDTDetectEnvironment(context);
  return UPDTDispatch(context);
}

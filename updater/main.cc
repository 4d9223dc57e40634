// Entry point of the updater: start-up, options, environment, one mode.
#include <signal.h>

#include "libtarn/error/log.h"
#include "libtarn/file/keyvalue.h"
#include "run/progress.h"
#include "run/result_codes.h"
#include "run/run_context.h"
#include "updater/dispatch.h"
#include "updater/failure_line.h"
#include "updater/options.h"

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

  // The run context of this process: filled here, then handed to the mode.
  RunContext context;
  UPDTRunContextInit(&context, emmc);
  switch (UPDTParseOptions(&context, argc, argv)) {
    case UPDT_PARSE_HELP:
      UPDTPrintHelp();
      return UPDT_RESULT_OK;
    case UPDT_PARSE_INVALID:
      return UPDTReportExit(UPDT_RESULT_REFUSED);
    case UPDT_PARSE_RUN:
      break;
  }
  UPDTDetectEnvironment(&context);
  return UPDTReportExit(UPDTDispatch(&context));
}

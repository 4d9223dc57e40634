// Entry point of the updater: start-up, options, environment, one mode.
#include "libtarn/error/log.h"
#include "libtarn/file/keyvalue.h"
#include "run/progress.h"
#include "run/result_codes.h"
#include "run/run_context.h"
#include "updater/dispatch.h"
#include "updater/failure_line.h"
#include "updater/options.h"
#include "updater/run_environment.h"

namespace {
constexpr const char kModule[] = "updater";
}  // namespace

int main(int argc, char** argv) {
  UPDTPrepareRunEnvironment();
  int emmc = TLIBCConfIsYes("support_emmc_boot");
  TLOG(LOG_ERR, kModule, "Start of the updater...");
  UPDTWriteLog("Start of the update...");

  // The run context of this process: filled here, then handed to the mode.
  RunContext context;
  UPDTRunContextInit(&context, emmc);
  switch (UPDTParseOptions(&context, argc, argv)) {
    case UPDT_PARSE_HELP:
      UPDTPrintHelp();
      return ExitValue(UpdtResult::kOk);
    case UPDT_PARSE_INVALID:
      return UPDTReportExit(ExitValue(UpdtResult::kRefused));
    case UPDT_PARSE_RUN:
      break;
  }
  UPDTDetectEnvironment(&context);
  return UPDTReportExit(UPDTDispatch(&context));
}

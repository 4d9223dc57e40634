#include "updater/options.h"

#include <getopt.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "libtarn/error/log.h"
#include "libtarn/file/keyvalue.h"
#include "libtarn/proc/child.h"
#include "libtarn/proc/execute.h"
#include "run/progress.h"
#include "run/result_codes.h"
#include "updater/failure_line.h"

namespace {

constexpr const char kModule[] = "options";
// The leading "+" makes the C library's getopt stop at the first word that is
// not an option, as POSIX getopt does, instead of moving later options
// forward: "updater stray -z" has no options.
constexpr const char kOptions[] = "+hgxspv:ir:d:a:f:b:k:l:";
constexpr const char kInitrd[] = "/initrd";
constexpr const char kDisableNcqScript[] = "/usr/tarn/etc/rc.d/J30DisableNCQ.sh";

template <size_t N>
void copy_cut(char (&field)[N], const char* text) {
  std::snprintf(field, N, "%s", text);
}

// What the line on the terminal offers after a refused option.
constexpr const char kUsage[] =
    "usage: updater [-h] [-g] [-x] [-s] [-i] [-p] [-v vol] [-r vol] [-d dir] [-a root] "
    "[-k pre|post] [-l code]";

// The system log names what getopt returned, "?" for an unknown option or a
// missing argument alike; the line on the terminal names the letter typed
// and the options there are.
void NoteInvalidOption(int option) {
  constexpr int kRefused = ExitValue(UpdtResult::kRefused);
  if (option != '?') {
    UPDTNoteFailure(kRefused, "invalid option -%c; %s", option, kUsage);
    return;
  }
  const char* known = optopt != 0 ? std::strchr(kOptions + 1, optopt) : nullptr;
  if (optopt == '-') {
    UPDTNoteFailure(kRefused, "there are no long options (such as --help): -h prints the help; %s",
                    kUsage);
  } else if (known != nullptr && known[1] == ':') {
    UPDTNoteFailure(kRefused, "option -%c needs an argument; %s", optopt, kUsage);
  } else {
    UPDTNoteFailure(kRefused, "invalid option -%c; %s", optopt, kUsage);
  }
}

}  // namespace

UpdtParseResult UPDTParseOptions(RunContext* context, int argc, char** argv) {
  context->argv0 = argc > 0 ? argv[0] : "";
  // Start getopt afresh, so that a second parse in one process works too.
  optind = 0;
  int option;
  while ((option = getopt(argc, argv, kOptions)) != -1) {
    switch (option) {
      case 'h':
        return UPDT_PARSE_HELP;
      case 'g':
        context->group_update = 1;
        if (context->emmc != 0) {
          copy_cut(context->volume_path, "/tmp");
        }
        break;
      case 'x':
        context->decompress = 1;
        break;
      case 's':
        context->final_letter_s = 1;
        break;
      case 'p':
        context->full_volume_check = 1;
        copy_cut(context->program_path, argv[0]);
        break;
      case 'v':
        copy_cut(context->volume_path, optarg);
        break;
      case 'i':
        context->recovery_patch = 1;
        break;
      case 'r':
        context->small_update = 1;
        copy_cut(context->volume_path, optarg);
        break;
      case 'd':
        context->disk_check = 1;
        copy_cut(context->volume_path, optarg);
        break;
      case 'a':
        context->recovery_check = 1;
        copy_cut(context->recovery_root, optarg);
        break;
      case 'k':
        if (std::strcmp(optarg, "pre") == 0) {
          context->hooks_pre = 1;
        } else if (std::strcmp(optarg, "post") == 0) {
          context->hooks_post = 1;
        } else {
          TLOG(LOG_ERR, kModule, "updater: invalid option for -k [pre/post]");
          UPDTNoteFailure(ExitValue(UpdtResult::kRefused),
                          "invalid argument \"%s\" for -k (pre or post)", optarg);
          (void)UPDTSetProgress(Phase::kAnalysis, kProgressInvalidOption);
          return UPDT_PARSE_INVALID;
        }
        break;
      case 'l':
        if (optarg[0] != '\0') {
          copy_cut(context->language, optarg);
        }
        break;
      default:
        // Unknown options, missing arguments, and -f and -b, which take an
        // argument but mean nothing.
        TLOG(LOG_ERR, kModule, "updater: invalid option [%c]", option);
        NoteInvalidOption(option);
        (void)UPDTSetProgress(Phase::kAnalysis, kProgressInvalidOption);
        return UPDT_PARSE_INVALID;
    }
  }
  return UPDT_PARSE_RUN;
}

void UPDTPrintHelp() {
  TLIBCPrintBanner();
  std::puts("updater [-h] [[-g][-v vol][-x]] [-d vol] [-a] [-k type]");
  std::puts(" -g: for group update");
  std::puts(" -v: specify an avaible volume for upgrade task.");
  std::puts(
      " -x: decompress hda1.tgz to TarnUpgrade.tar, default to mv hda1.tgz to TarnUpgrade.tar.gz");
  std::puts(" -d: specify an upd@ter path and check version of system on disk.");
  std::puts(" -a: check the recover patch is available or not.");
  std::puts(" -k: execute pre/post hook");
}

void UPDTDetectEnvironment(RunContext* context) {
  if (access(kInitrd, F_OK) == 0) {
    return;
  }
  context->network_install = 1;
  UPDTSetNetworkInstall(1);
  if (access(kDisableNcqScript, F_OK) == 0 && proc_run_shell(kDisableNcqScript).succeeded()) {
    TLOG(LOG_ERR, kModule, "Disable NCQ done");
  }
}

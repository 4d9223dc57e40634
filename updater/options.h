// The command line of the updater: its options, its help, and the probe of
// the installation environment, all filling the run context.
#pragma once

#include "run/run_context.h"

enum UpdtParseResult {
  UPDT_PARSE_RUN,      // options taken, go on
  UPDT_PARSE_HELP,     // -h: print the help and end with 0
  UPDT_PARSE_INVALID,  // logged, progress A -21 written: end with -1
};

// Parses the options into context as POSIX getopt does with
// "hgxspv:ir:d:a:f:b:k:l:": they end at "--" or at the first word that is not
// an option.
// Arguments too long for their field are cut.
[[nodiscard]] UpdtParseResult UPDTParseOptions(RunContext* context, int argc, char** argv);

// The banner and the usage lines, on standard output.
void UPDTPrintHelp();

// Sets the network-install flag when "/initrd" is missing and then runs the
// script that disables NCQ, if the system has it.
void UPDTDetectEnvironment(RunContext* context);

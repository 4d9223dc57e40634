// The run context: what the command line and the start-up probes decided,
// filled once before a mode runs and read by every later step. Only the
// normal run changes it afterwards (the working directory).
#pragma once

struct RunContext {
  char volume_path[32];     // staging volume; -d keeps its directory here
  char language[8];         // language of the compatibility check's texts
  char program_path[1024];  // argv[0], with -p
  char recovery_root[32];   // root given with -a
  char work_dir[256];       // the unpacked update, set by the normal run
  const char* argv0;        // how the program was started; the normal run finds the update by it
  int network_install;      // 1 in the installation environment (no "/initrd")
  int emmc;                 // the model also boots from an eMMC partition
  int group_update;         // -g
  int decompress;           // -x
  int small_update;         // -r
  int recovery_patch;       // -i
  int final_letter_s;       // -s: finish with progress letter S
  int disk_check;           // -d
  int recovery_check;       // -a
  int full_volume_check;    // -p
  int hooks_pre;            // -k pre
  int hooks_post;           // -k post
};

// The process-wide context.
RunContext* UPDTRunContext();

// Defaults: volume "/volume1", language "enu", every flag 0 but emmc.
void UPDTRunContextInit(RunContext* context, int emmc);

enum UpdtParseResult {
  UPDT_PARSE_RUN,      // options taken, go on
  UPDT_PARSE_HELP,     // -h: print the help and end with 0
  UPDT_PARSE_INVALID,  // logged, progress A -21 written: end with -1
};

// Parses the options into context as POSIX getopt does with
// "hgxspv:ir:d:a:f:b:k:l:": they end at "--" or at the first word that is not
// an option.
// Arguments too long for their field are cut.
UpdtParseResult UPDTParseOptions(RunContext* context, int argc, char** argv);

// The banner and the usage lines, on standard output.
void UPDTPrintHelp();

// Sets the network-install flag when "/initrd" is missing and then runs the
// script that disables NCQ, if the system has it.
void UPDTDetectEnvironment(RunContext* context);

// The run context: what the command line and the start-up probes decided,
// filled once by the entry point before a mode runs. Later steps get it as a
// parameter (const RunContext&) and never change it.
#pragma once

struct RunContext {
  char volume_path[32];     // staging volume; -d keeps its directory here
  char language[8];         // language of the compatibility check's texts
  char program_path[1024];  // argv[0], with -p
  char recovery_root[32];   // root given with -a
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

// Defaults: volume "/volume1", language "enu", every flag 0 but emmc.
void UPDTRunContextInit(RunContext* context, int emmc);

// What must hold of a machine after any run of the updater, whatever the run
// met: the bootloader finds a whole kernel and a whole ramdisk where the FIS
// directory points (and which ones), every partition window follows the FIS
// directory and no erase block is lost once no update is under way, a run
// that exited 0 left the whole update on every medium (the recovery patch
// may be the whole one of before: a run goes on without a new one, unless
// the model has two heads) and nothing of its own behind, a run that failed left the boot media as
// they were, and no run hung. One function, for the hand-picked tests and the soak alike.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tests/appliance/fixture.h"
#include "tests/appliance/media_verdict.h"

namespace appliance {

// What the machine held for the bootloader and on its boot partition.
struct MachineState {
  std::string kernel = "none";   // name of the image the bootloader loads from [zImage]
  std::string ramdisk = "none";  // and from [rd.gz]
  std::map<std::string, std::string> boot_files;  // eMMC models: the boot partition's files
  std::vector<std::string> staged;                // staged files on the volume
  std::string recovery_patch;  // the recovery patch's checksum file, which names its files
};

// How a run ended, as the machine's judge needs it.
enum class RunEnd {
  kCompleted,  // exit status 0
  kFailed,     // another exit status: the run ended on its own
  kRefused,    // 75: another run held the machine; it touched nothing
  kDied,       // killed; the machine runs on, the run's mounts and work files still there
  kPowerCut,   // killed and the machine started again: windows as the FIS directory says
  kHung,       // did not end in time
};

RunEnd run_end(const RunResult& result, bool power_cut);
const char* run_end_name(RunEnd end);

struct MachineExpect {
  // For each FIS entry the bootloader loads ("zImage", "rd.gz"), every image
  // the machine may hold there, by name.
  std::map<std::string, std::map<std::string, std::string>> images;
  std::string update_kernel;             // the names, in images, of the run's own kernel
  std::string update_ramdisk;            // and ramdisk
  const PackageCopy* package = nullptr;  // the run's package, as it was before the run
  std::string volume = "/volume1";       // where the run stages
  uint64_t lost_before = 0;  // erase blocks the installed flash had in no partition or territory
  // The state after the last run that ended on its own: a run that fails
  // after a dead one may put back the copies taken before the dead run.
  const MachineState* settled = nullptr;
};

// The state now; kernel and ramdisk named from expect.images.
MachineState machine_state(Appliance& app, const MachineExpect& expect);

// Why the machine does not hold what must hold after a run that ended so,
// from the state before it; empty when it does. *after receives the state now.
std::vector<std::string> machine_problems(Appliance& app, const MachineExpect& expect, RunEnd end,
                                          const MachineState& before, MachineState* after);

// Puts the windows where the FIS directory says, as the kernel does when the
// machine starts: after a power cut.
bool windows_from_fis(Appliance& app);

}  // namespace appliance

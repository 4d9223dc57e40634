// Builds the appliance's root inside the sandbox's private mount namespace:
// the host's programs under a writable overlay, tmpfs for everything the
// appliance writes, the disks on loop devices, the volumes, /proc with the
// machine's identity files, /dev/log, the stand-in programs and the flash.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/appliance/appliance_config.h"
#include "tests/appliance/loop_device.h"

namespace appliance {

// Where a sandbox keeps its things. The directory lives on the host; the
// mounts below it exist only in the sandbox's namespace.
struct StatePaths {
  explicit StatePaths(std::string dir);
  std::string dir;
  std::string root;          // the appliance's "/"
  std::string layers;        // upper layers of the overlays
  std::string images;        // disk images
  std::string flash;         // the flash simulator's state directory
  std::string flash_mount;   // where the flash simulator serves its files
  std::string proc;          // files laid over /proc entries
  std::string run;           // output of the last run
  std::string syslog;        // captured system log
  std::string loops;         // "<loop number> <image>" per line, for clean-up
  std::string flashsim_log;  // the simulator's own output
};

struct Standin {
  const char* tool;  // file name of the built stand-in
  const char* path;  // where the appliance runs it from
};

// The stand-ins and the paths they replace.
extern const std::vector<Standin> kStandins;

// Built flash simulator, or empty when this tree has none.
std::string flashsim_binary();

struct RootHandles {
  std::vector<LoopDevice> loops;
  std::vector<std::string> loop_images;
  int log_socket = -1;
  int log_file = -1;
  pid_t flashsim = -1;
};

// Runs in the sandbox's init process after it unshared its mount namespace.
bool build_root(const ApplianceConfig& config, const StatePaths& paths, RootHandles* handles,
                std::string* error);

// Stops the flash simulator, so that it leaves its state complete.
void stop_flashsim(RootHandles* handles);

// Host path, inside the namespace, of an appliance path, following symbolic
// links as the appliance would (absolute targets stay inside the root).
std::string resolve_in_root(const std::string& root, const std::string& path);

}  // namespace appliance

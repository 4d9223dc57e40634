// The updater's pre-update checks of a package against an installed system
// below a root directory: the two version records, the upgrade path and
// the model; then what the updater would refuse of the package on any
// machine: boot images that do not match their checksum lines, boot files
// the eMMC steps find no line for, compatibility texts the -p check cannot
// use. Nothing is written: no message file, no update log.
#pragma once

#include <string>

#include "updpkg/output.h"

// network_install: judge as the installation environment does (reinstall
// of the same build allowed, no intermediate release needed). An exit
// status.
[[nodiscard]] int PackageCheck(const Output& output, const std::string& dir,
                               const std::string& root, bool network_install);

// Does every medium of the simulated appliance hold the update package?
// After a run, each flash partition, boot-partition file, recovery-patch file
// and staged file is compared byte for byte with the package file it must
// hold, and each checksum file on them with the files it lists: the demo's
// closing table, so that nobody has to compare checksums by hand.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/appliance/fixture.h"

namespace appliance {

// The package's files as they were before the run, which moves some of them.
struct PackageCopy {
  std::string dir;                            // inside the appliance
  std::map<std::string, std::string> files;   // regular files, by name
  std::optional<std::string> system_archive;  // hda1.tgz decompressed, when it is xz data
};

// Reads the package in dir (inside the appliance).
PackageCopy copy_package(Appliance& app, const std::string& dir);

struct VerdictRow {
  std::string medium;   // "flash /dev/mtd1", "boot partition /dev/sda4", ...
  std::string holds;    // what is compared there
  std::string against;  // the package file it is compared with, or what a checksum file lists
  std::string verdict;  // "ok", "differs" or "missing"
};

// The rows for the appliance as it is now: the flash partitions that hold a
// package file, the boot images on the boot partition (eMMC models), the
// recovery patch on the system partition, and what a run stages on volume.
std::vector<VerdictRow> media_verdict(Appliance& app, const PackageCopy& package,
                                      const std::string& volume);

// Prints the rows as a table with a closing line; true when every row is ok.
bool print_verdict(const std::vector<VerdictRow>& rows);

}  // namespace appliance

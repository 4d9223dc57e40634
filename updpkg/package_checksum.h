// Writing and verifying the checksum file "checksum.tarn" of an update
// package with the updater's own checksum tools.
#pragma once

#include <string>
#include <vector>

#include "updpkg/output.h"

// Writes dir/checksum.tarn for names (paths relative to dir; every regular
// file of dir but the checksum file itself when empty), with the "#"
// trailer of totals when trailer is set. An exit status.
int PackageChecksumWrite(const Output& output, const std::string& dir,
                         std::vector<std::string> names, bool trailer);

// Verifies dir against its checksum.tarn as the updater does, telling for
// every line what matched and what did not. An exit status.
int PackageChecksumVerify(const Output& output, const std::string& dir);

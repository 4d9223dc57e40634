// What an update package holds, as a release engineer checks it before it
// ships: its release, model and build (read by the updater's own reader of
// "VERSION"), its files with sizes and CRCs, the sizes "VERSION" gives the
// checks beside those computed from the parts and what the checks then
// need, and whether "checksum.tarn" verifies.
#pragma once

#include <string>

#include "updpkg/output.h"

// An exit status: 0 the package is whole; 1 the updater would refuse its
// "VERSION", or its checksum file does not verify; 3 dir or a file of it
// cannot be read.
[[nodiscard]] int PackageShow(const Output& output, const std::string& dir);

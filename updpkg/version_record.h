// The version records as the updater reads them: the keys of a package's
// "VERSION" and of an installed system's "etc.defaults", with the longest
// value each may hold (a longer one reads as missing), and why a record the
// updater's readers refuse is unusable.
#pragma once

#include <string>
#include <vector>

struct VersionKey {
  const char* key;
  int width;  // characters the value may have
};

// The keys of a package's "VERSION", in the order the updater reads them
// (productversion is optional, the others required).
[[nodiscard]] const std::vector<VersionKey>& PackageVersionKeys();

// Why the package record of dir/VERSION is unusable: the file's errno text
// or state, the first required key that is missing or too long, or the
// build number and version. Empty when none of these is found.
[[nodiscard]] std::string PackageRecordProblem(const std::string& dir);

// Why the installed record below root is unusable, as above, for
// root/etc.defaults/tarninfo.conf and root/etc.defaults/VERSION.
[[nodiscard]] std::string SystemRecordProblem(const std::string& root);

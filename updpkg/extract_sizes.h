// The four sizes a package's "VERSION" gives the updater, computed from the
// package's parts as the updater uses them, each in KiB rounded up, 0 for a
// part the package does not carry:
//   extractsize               the tar archive "hda1.tgz" unpacks to: the
//                             staging's "TarnUpgrade.tar", and what the
//                             space check wants room for (with 10240 KiB)
//                             on the system partition
//   packageextractsize        the files below "packages", which the volume
//                             check wants twice free on an internal volume
//   indexdbextractsize        what "indexdb.txz" unpacks to
//   tarnhdpackimgextractsize  what "tarnhdpack_img.txz" unpacks to
// The staging unpacks the system archive only when the volume holds their
// sum and 10240 KiB more.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct ExtractSize {
  const char* key;   // in "VERSION"
  const char* part;  // in the package
  bool present = false;
  int64_t kib = 0;
};

// The bytes of the regular files below dir, links not followed. False
// with why.
[[nodiscard]] bool PackageTreeBytes(const std::string& dir, uint64_t* bytes, std::string* why);

// The sizes of the package in dir, in the order of "VERSION". False with
// why when a part cannot be measured.
[[nodiscard]] bool ComputeExtractSizes(const std::string& dir, std::vector<ExtractSize>* sizes,
                                       std::string* why);

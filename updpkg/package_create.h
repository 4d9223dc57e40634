// Making an unpacked update package from its parts, as the updater expects
// it: the boot images under their package names (the ramdisk also as the
// eMMC boot partition names it, "rd.gz"), the updater program, the system
// archive "hda1.tgz" (xz), the optional payloads, the compatibility texts,
// a "VERSION" with every field and size the updater reads (the sizes
// computed from the parts) and "checksum.tarn" over every file the updater
// reads. Parts the updater or the appliance would refuse are refused here.
#pragma once

#include <cstdint>
#include <string>

#include "updpkg/output.h"

struct PackageParts {
  // Version fields.
  std::string model;            // unique
  std::string version;          // MAJOR.MINOR
  std::string build;            // build number
  std::string phase = "0";      // build phase
  std::string product_version;  // default MAJOR.MINOR
  // Files; the optional ones may stay empty.
  std::string system;  // directory or tar archive (plain, gzip, xz)
  std::string updater;
  std::string zimage;
  std::string ramdisk;
  std::string redboot;
  std::string vendor;
  std::string packages;      // directory
  std::string indexdb;       // xz file
  std::string hdpack_image;  // xz file
  // The ramdisk an eMMC model's boot partition keeps as "rd.gz"; the
  // ramdisk when empty.
  std::string boot_ramdisk;
  std::string texts;         // directory of <language>/strings; defaults when empty
  bool test_build = false;   // take an updater that is no static aarch64 executable
  std::string flash_layout;  // whole-flash image of the model, or
  std::string flash_size;    // the size of its flash
  uint32_t erase_block = 0x10000;
  bool random = false;  // random sample positions in checksum.tarn
};

// Makes the package in outdir, which must not exist or be an empty
// directory, then shows it. An exit status: 2 for version fields the
// updater would refuse, 3 for parts that cannot be read or that it would
// refuse.
[[nodiscard]] int PackageCreate(const Output& output, const std::string& outdir,
                                const PackageParts& parts);

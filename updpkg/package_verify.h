// Verifying an update package against its checksum file "checksum.tarn"
// with the updater's verifier, the CRCs computed here instead of by the
// appliance's cksum, telling for every line what matched and what did not
// (with the value the line gives and the one the file has), and which files
// no line covers.
#pragma once

#include <string>
#include <vector>

#include "updpkg/output.h"

struct VerifiedLine {
  int number = 0;
  std::string entry;    // the PATH, "# Tarncksum trailer" or "(no path)"
  int code = 0;         // 0, or the verifier's code for the line
  std::string problem;  // what failed, empty when the line verified
};

struct VerifyReport {
  int code = 0;  // the verifier's result
  // "verified", "does not verify", "checksum.tarn lists no file",
  // "no checksum.tarn" or "cannot be read".
  std::string summary;
  std::string cause;  // for "cannot be read": the path and the errno text
  std::vector<VerifiedLine> lines;
  int status = kExitYes;  // the exit status the summary stands for
  // Files of the package the updater reads that no line lists; an image
  // among them (one it writes to the boot media) fails the verify.
  struct Uncovered {
    std::string file;
    bool image = false;
  };
  std::vector<Uncovered> uncovered;
  std::vector<std::string> unlisted;  // other files of the package no line lists
};

// The files of a package the updater reads, relative to dir, that dir holds.
[[nodiscard]] std::vector<std::string> UpdaterReadFiles(const std::string& dir);

// Whether the updater writes file (relative to its package) to the boot media.
[[nodiscard]] bool IsBootImage(const std::string& file);

// Verifies dir (a directory) as the updater does, judging every line.
[[nodiscard]] VerifyReport VerifyPackage(const std::string& dir);

// The verify command. An exit status.
[[nodiscard]] int PackageChecksumVerify(const Output& output, const std::string& dir);

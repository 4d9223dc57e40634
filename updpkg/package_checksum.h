// Writing the checksum file "checksum.tarn" of an update package in the
// format the updater verifies, with the CRCs computed here.
//
// Each line's sample position is derived from the entry's bytes (their CRC
// modulo the size, moved back near the end as the verifier's rule does), so
// the same files give the same checksum file; on request it is random, as
// the appliance's own writers choose it.
#pragma once

#include <string>
#include <vector>

#include "updpkg/output.h"

struct ChecksumOptions {
  bool trailer = true;  // end with the "# Tarncksum" totals
  bool random = false;  // random sample positions
};

struct PackageChecksumLine {
  std::string path;
  uint32_t crc = 0;
  long size = 0;
  long key = 0;  // sample position + size
  long sum = 0;  // of the sampled bytes
};

struct ChecksumWritten {
  std::string file;  // dir/checksum.tarn
  std::vector<PackageChecksumLine> lines;
  long size_total = 0;
  long key_total = 0;
  long sum_total = 0;
  std::string text;  // as written
};

// Every regular file of dir but the checksum file, and the compatibility
// texts "texts/<language>/strings", sorted by name. False
// with why when dir cannot be listed.
[[nodiscard]] bool PackageRegularFiles(const std::string& dir, std::vector<std::string>* names,
                                       std::string* why);

// Writes dir/checksum.tarn for names (paths relative to dir) by way of a new
// file and a rename. An exit status; why names the cause of a failure.
[[nodiscard]] int WriteChecksumFile(const std::string& dir, const std::vector<std::string>& names,
                                    const ChecksumOptions& options, ChecksumWritten* written,
                                    std::string* why);

// The checksum command: names empty means every regular file of dir. An
// exit status.
[[nodiscard]] int PackageChecksumWrite(const Output& output, const std::string& dir,
                                       std::vector<std::string> names,
                                       const ChecksumOptions& options);

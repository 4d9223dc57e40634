// Writer of "checksum.tarn" lines for the files of a test's update package:
// "CRC SIZE PATH KEY SUM" with the CRC of "cksum -o 3" and the sampled sum
// at a chosen position, and the "# Tarncksum" trailer with the totals.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace appliance {

struct ChecksumLine {
  uint32_t crc = 0;
  uint64_t size = 0;
  std::string path;
  uint64_t key = 0;  // sample position + size
  uint64_t sum = 0;  // sum of the (at most) four sampled bytes
};

// The line of a regular file with this content. The sample position is
// derived from offset as the appliance's writers do with their random
// choice (taken modulo the size).
ChecksumLine checksum_line(std::string_view content, const std::string& path, uint64_t offset);

// The same with a position derived from the path, so reruns agree.
ChecksumLine checksum_line(std::string_view content, const std::string& path);

std::string checksum_format(const ChecksumLine& line);

// "# Tarncksum <size total> <key total> <sum total>".
std::string checksum_trailer(const std::vector<ChecksumLine>& lines);

// All lines, each ended by a line feed, and the trailer when asked.
std::string checksum_file(const std::vector<ChecksumLine>& lines, bool trailer);

}  // namespace appliance

/*
 * Builds the lines of a checksum.tarn file: each holds a file's CRC, its size, its path, a key and
 * the sum of four bytes taken from a position that depends on the path. The optional trailer adds
 * up the sizes, keys and sums of all lines.
 */
#include "tests/appliance/checksum_tarn.h"

#include "tests/appliance/cksum_crc.h"

namespace appliance {

ChecksumLine checksum_line(std::string_view content, const std::string& path, uint64_t offset) {
  ChecksumLine line;
  line.path = path;
  line.size = content.size();
  Crc32 crc;
  crc.update(content.data(), content.size());
  line.crc = crc.value();
  if (content.empty()) {
    line.key = 0;
    line.sum = 2767;
    return line;
  }
  uint64_t size = content.size();
  uint64_t position = offset % size;
  // Keeps the four-byte window inside the content: size 10 and position 7 give 7+3 >= 10, so the
  // window moves back to 3 (bytes 3 to 6, key 13). Content under four bytes starts at 0 and sums
  // all its bytes.
  if (position + 3 >= size) position = position < 4 ? (size < 4 ? 0 : size - 4) : position - 4;
  for (uint64_t i = position; i < position + 4 && i < size; ++i)
    line.sum += static_cast<uint8_t>(content[i]);
  line.key = position + size;
  return line;
}

ChecksumLine checksum_line(std::string_view content, const std::string& path) {
  uint64_t seed = 1469598103934665603ull;
  // Hashes the path FNV-1a style, so the same path always picks the same window.
  for (char c : path) seed = (seed ^ static_cast<uint8_t>(c)) * 1099511628211ull;
  return checksum_line(content, path, seed >> 16);
}

std::string checksum_format(const ChecksumLine& line) {
  return std::to_string(line.crc) + ' ' + std::to_string(line.size) + ' ' + line.path + ' ' +
         std::to_string(line.key) + ' ' + std::to_string(line.sum);
}

std::string checksum_trailer(const std::vector<ChecksumLine>& lines) {
  uint64_t size = 0, key = 0, sum = 0;
  for (const ChecksumLine& line : lines) {
    size += line.size;
    key += line.key;
    sum += line.sum;
  }
  return "# Tarncksum " + std::to_string(size) + ' ' + std::to_string(key) + ' ' +
         std::to_string(sum);
}

std::string checksum_file(const std::vector<ChecksumLine>& lines, bool trailer) {
  std::string out;
  for (const ChecksumLine& line : lines) out += checksum_format(line) + '\n';
  if (trailer) out += checksum_trailer(lines) + '\n';
  return out;
}

}  // namespace appliance

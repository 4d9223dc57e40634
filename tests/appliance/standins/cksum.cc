// Stand-in for the appliance's /usr/bin/cksum. "-o 3" prints the ISO 3309
// CRC-32 of each file, without an option the POSIX CRC; either way "CRC SIZE
// NAME" per file (no name for standard input). A rule of the test replaces
// the computed answer.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "libtarn/file/read_write_all.h"
#include "tests/appliance/cksum_crc.h"
#include "tests/appliance/standin_record.h"

namespace {

constexpr const char kTool[] = "cksum";

struct Sum {
  uint32_t crc = 0;
  uint64_t size = 0;
};

// Reads fd to its end and feeds each chunk to both CRCs in one pass, then keeps the one iso
// selects. The size comes from the POSIX sum's length either way. Returns false when a read fails,
// and *sum is then not set.
bool sum_fd(int fd, bool iso, Sum* sum) {
  appliance::Crc32 crc32;
  appliance::PosixCksum posix;
  char buffer[65536];
  while (true) {
    const ssize_t n = ReadAll(fd, buffer, sizeof buffer);
    if (n < 0) return false;
    if (n == 0) break;
    crc32.update(buffer, static_cast<size_t>(n));
    posix.update(buffer, static_cast<size_t>(n));
  }
  sum->crc = iso ? crc32.value() : posix.value();
  sum->size = posix.length();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // A matching rule answers before any argument is examined, so a rule can replace even an
  // unsupported option.
  if (std::optional<int> answered = appliance::standin_begin(kTool, argc, argv)) return *answered;

  bool iso = false;
  std::vector<const char*> files;
  for (int i = 1; i < argc; ++i) {
    // When "-o" is the last argument it has no value, so it falls through and is taken as a file
    // name.
    if (std::strcmp(argv[i], "-o") == 0 && i + 1 < argc) {
      // Only algorithm 3 is accepted; any other value exits 1 before any input is read.
      if (std::strcmp(argv[++i], "3") != 0) {
        std::fprintf(stderr, "cksum: unsupported algorithm: %s\n", argv[i]);
        return 1;
      }
      iso = true;
    } else if (std::strcmp(argv[i], "-o3") == 0) {
      iso = true;
    } else {
      files.push_back(argv[i]);
    }
  }

  int status = 0;
  if (files.empty()) {
    Sum sum;
    if (!sum_fd(STDIN_FILENO, iso, &sum)) {
      std::fprintf(stderr, "cksum: stdin: %s\n", std::strerror(errno));
      return 1;
    }
    std::printf("%" PRIu32 " %" PRIu64 "\n", sum.crc, sum.size);
    return 0;
  }
  for (const char* file : files) {
    int fd = open(file, O_RDONLY | O_CLOEXEC);
    Sum sum;
    // A file that cannot be opened or read is reported on standard error with its errno and sets
    // status 1, but the remaining files are still summed.
    if (fd < 0 || !sum_fd(fd, iso, &sum)) {
      std::fprintf(stderr, "cksum: %s: %s\n", file, std::strerror(errno));
      if (fd >= 0) close(fd);
      status = 1;
      continue;
    }
    close(fd);
    std::printf("%" PRIu32 " %" PRIu64 " %s\n", sum.crc, sum.size, file);
  }
  return status;
}

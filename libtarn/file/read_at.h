// Reading a file or device at an offset, whole: pread again after a signal
// or a short count.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

// Reads up to length bytes of fd at offset: the count read (short only at
// the end of the file), or -1 with errno set.
[[nodiscard]] inline ssize_t ReadFileAt(int fd, unsigned char* buffer, size_t length,
                                        uint64_t offset) {
  size_t done = 0;
  while (done < length) {
    const ssize_t got = pread(fd, buffer + done, length - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      return -1;
    }
    if (got == 0) {
      break;
    }
    done += static_cast<size_t>(got);
  }
  return static_cast<ssize_t>(done);
}

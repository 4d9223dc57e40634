// What the appliance's "/usr/bin/cksum -o 3" prints for an entry of a
// package, computed here: its CRC is the 32-bit CRC of ISO 3309 (zlib's
// crc32), so the package tool needs no appliance tool and runs on any host.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

struct FileCksum {
  // The CRC and size a checksum line lists, as the verifier tells them:
  // 0 and 0 for devices and FIFOs, 0 and the text's length for a symbolic
  // link, else the file's CRC and size.
  uint32_t crc = 0;
  uint64_t size = 0;
  // The CRC of the entry's bytes (of a link, its text), from which the
  // writer derives a sample position.
  uint32_t bytes_crc = 0;
};

// The values of the entry at path, which lstat gave st. False with why set
// to the path and the errno text when it cannot be read.
[[nodiscard]] bool FileCksumOf(const std::string& path, const struct stat& st, FileCksum* sum,
                               std::string* why);

// "CRC SIZE", the first two words cksum prints.
[[nodiscard]] std::string FileCksumWords(const FileCksum& sum);

// The CRC of bytes, as cksum -o 3 computes it.
[[nodiscard]] uint32_t Crc32Of(const void* bytes, size_t length, uint32_t crc = 0);

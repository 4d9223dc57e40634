// The two CRCs the appliance's cksum program prints.
#pragma once

#include <cstddef>
#include <cstdint>

namespace appliance {

// The 32-bit CRC of "cksum -o 3": ISO 3309 / Ethernet (reflected polynomial
// 0xEDB88320, initial value and final complement all ones).
class Crc32 {
 public:
  void update(const void* data, size_t size);
  uint32_t value() const { return ~state_; }

 private:
  uint32_t state_ = 0xFFFFFFFFu;
};

// The CRC of plain POSIX cksum: polynomial 0x04C11DB7, most significant bit
// first, with the byte count folded in at the end.
class PosixCksum {
 public:
  void update(const void* data, size_t size);
  uint32_t value() const;
  uint64_t length() const { return length_; }

 private:
  uint32_t state_ = 0;
  uint64_t length_ = 0;
};

}  // namespace appliance

/*
 * Byte-at-a-time CRCs over tables built at compile time: Crc32 shifts right through the reflected
 * table, while PosixCksum shifts left through the other one and counts its bytes for value().
 */
#include "tests/appliance/cksum_crc.h"

#include <array>

namespace appliance {
namespace {

constexpr std::array<uint32_t, 256> reflected_table() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    // Eight right shifts per entry, xoring in the polynomial whenever the bit shifted out was one.
    for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    table[i] = c;
  }
  return table;
}

constexpr std::array<uint32_t, 256> msb_first_table() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    // The index starts in the top byte, so the eight left shifts see its bits most significant
    // first.
    uint32_t c = i << 24;
    for (int bit = 0; bit < 8; ++bit) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
    table[i] = c;
  }
  return table;
}

constexpr auto kReflected = reflected_table();
constexpr auto kMsbFirst = msb_first_table();

uint32_t posix_step(uint32_t crc, uint8_t byte) {
  return (crc << 8) ^ kMsbFirst[((crc >> 24) ^ byte) & 0xFF];
}

}  // namespace

void Crc32::update(const void* data, size_t size) {
  auto bytes = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < size; ++i) state_ = (state_ >> 8) ^ kReflected[(state_ ^ bytes[i]) & 0xFF];
}

void PosixCksum::update(const void* data, size_t size) {
  auto bytes = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < size; ++i) state_ = posix_step(state_, bytes[i]);
  length_ += size;
}

uint32_t PosixCksum::value() const {
  uint32_t crc = state_;
  // The length goes in low byte first, and only its nonzero bytes count: a length of 0 adds none,
  // while 300 (0x12C) adds 0x2C and then 0x01.
  for (uint64_t n = length_; n != 0; n >>= 8) crc = posix_step(crc, static_cast<uint8_t>(n & 0xFF));
  return ~crc;
}

}  // namespace appliance

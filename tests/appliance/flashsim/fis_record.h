// Records of the RedBoot FIS directory as they lie in flash: 256 bytes each,
// numbers 32-bit little-endian; a record starting with 0xFF ends the directory.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace flashsim {

constexpr size_t kFisRecordSize = 256;
constexpr size_t kFisNameSize = 16;
constexpr size_t kFisFlashBase = 16;
constexpr size_t kFisSize = 24;
constexpr size_t kFisDataLength = 32;
constexpr char kFisDirectoryName[] = "FIS Directory";

struct FisRecord {
  std::string name;
  uint32_t flash_base = 0;
  uint32_t size = 0;
  uint32_t data_length = 0;
};

inline void StoreLittle32(unsigned char* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}

inline uint32_t LoadLittle32(const unsigned char* at) {
  return at[0] | (at[1] << 8) | (at[2] << 16) | (static_cast<uint32_t>(at[3]) << 24);
}

inline bool FisRecordEndsDirectory(const unsigned char* record) { return record[0] == 0xFF; }

// The record's name: up to the first NUL, at most 16 bytes.
inline std::string FisRecordName(const unsigned char* record) {
  const char* name = reinterpret_cast<const char*>(record);
  return std::string(name, strnlen(name, kFisNameSize));
}

// Sets the fields this system uses; the other bytes of the record stay as they are.
inline void SetFisRecordFields(unsigned char* record, uint32_t flash_base, uint32_t size,
                               uint32_t data_length) {
  StoreLittle32(record + kFisFlashBase, flash_base);
  StoreLittle32(record + kFisSize, size);
  StoreLittle32(record + kFisDataLength, data_length);
}

// A whole new record: name (cut to 15 characters), fields, everything else zero.
inline void EncodeFisRecord(const FisRecord& fis, unsigned char* record) {
  std::memset(record, 0, kFisRecordSize);
  std::memcpy(record, fis.name.data(), std::min(fis.name.size(), kFisNameSize - 1));
  SetFisRecordFields(record, fis.flash_base, fis.size, fis.data_length);
}

inline FisRecord DecodeFisRecord(const unsigned char* record) {
  return {FisRecordName(record), LoadLittle32(record + kFisFlashBase),
          LoadLittle32(record + kFisSize), LoadLittle32(record + kFisDataLength)};
}

}  // namespace flashsim

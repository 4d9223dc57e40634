/*
 * Builds the simulated flash for tests: sample_image makes repeatable pseudo-random contents,
 * standard_flash places five partitions, and the FIS helpers encode and decode the directory
 * through the flashsim record functions. fis_records_of and layout_of turn a FlashConfig into
 * directory records and mtd windows, both numbered in partition order. flash_state_write combines
 * them into an erased image, fills an empty FIS directory partition with the records of all
 * partitions, and writes flash.img, layout and an optional timing file.
 */
#include "tests/appliance/flash_image.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "tests/appliance/file_io.h"

namespace appliance {

namespace {

constexpr const char* kFisName = flashsim::kFisDirectoryName;

}  // namespace

std::string sample_image(std::string_view label, size_t size) {
  // xorshift64 seeded by an FNV-1a hash of the label.
  uint64_t state = 0xcbf29ce484222325ull;
  // Each byte of the label goes into the hash as unsigned, so labels with high bytes give the same
  // seed everywhere.
  for (char c : label) state = (state ^ static_cast<uint8_t>(c)) * 0x100000001b3ull;
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    // Each output byte is bits 24 to 31 of the new state.
    data[i] = static_cast<char>(state >> 24);
  }
  return data;
}

FlashConfig standard_flash() {
  FlashConfig config;
  // Partitions run end to end up to 0x7C0000, and the FIS directory takes the last 64 KiB block
  // ending at 0x800000; each data size stays below its partition size.
  config.partitions = {
      {"RedBoot", 0x000000, 0x080000, sample_image("RedBoot installed", 0x30000)},
      {"zImage", 0x080000, 0x300000, sample_image("zImage installed", 0x180000)},
      {"rd.gz", 0x380000, 0x400000, sample_image("rd.gz installed", 0x200000)},
      {"vendor", 0x780000, 0x040000, sample_image("vendor installed", 0x8000)},
      {kFisName, 0x7F0000, 0x010000, {}},
  };
  return config;
}

std::string fis_encode(const std::vector<FisRecord>& records, size_t size) {
  // The buffer never shrinks below the records, and the 0xFF fill makes every unused record read
  // as the end.
  std::string out(std::max(size, records.size() * flashsim::kFisRecordSize), '\xFF');
  for (size_t i = 0; i < records.size(); ++i) {
    flashsim::EncodeFisRecord(
        records[i], reinterpret_cast<unsigned char*>(out.data()) + i * flashsim::kFisRecordSize);
  }
  return out;
}

std::vector<FisRecord> fis_decode(std::string_view directory) {
  std::vector<FisRecord> records;
  // A partial record left at the end is ignored; decoding stops at the first end marker.
  for (size_t at = 0; at + flashsim::kFisRecordSize <= directory.size();
       at += flashsim::kFisRecordSize) {
    auto record = reinterpret_cast<const unsigned char*>(directory.data()) + at;
    if (flashsim::FisRecordEndsDirectory(record)) break;
    records.push_back(flashsim::DecodeFisRecord(record));
  }
  return records;
}

std::vector<FisRecord> fis_records_of(const FlashConfig& config) {
  std::vector<FisRecord> records;
  for (const FlashPartition& p : config.partitions) {
    // An FIS directory without data of its own reports its whole partition as data length, since
    // it is filled to that size.
    uint32_t length =
        p.name == kFisName && p.data.empty() ? p.size : static_cast<uint32_t>(p.data.size());
    records.push_back({p.name, p.offset, p.size, length});
  }
  return records;
}

Layout layout_of(const FlashConfig& config) {
  Layout layout;
  layout.erasesize = config.erasesize;
  for (size_t i = 0; i < config.partitions.size(); ++i) {
    const FlashPartition& p = config.partitions[i];
    // The window number is the partition's index, so partition order decides each mtdN.
    layout.windows.push_back({static_cast<unsigned>(i), p.offset, p.size, p.name});
  }
  return layout;
}

bool flash_state_write(const FlashConfig& config, const std::string& state_dir,
                       std::string* error) {
  // Starts fully erased, so gaps between partitions and bytes after each partition's data read
  // 0xFF.
  std::string image(config.size, '\xFF');
  for (const FlashPartition& p : config.partitions) {
    std::string data = p.data;
    if (p.name == kFisName && data.empty()) data = fis_encode(fis_records_of(config), p.size);
    // The 64-bit sum keeps offset + size from wrapping; nothing is written to disk when a
    // partition does not fit.
    if (uint64_t{p.offset} + p.size > config.size || data.size() > p.size) {
      *error = "flash partition " + p.name + " does not fit";
      return false;
    }
    std::memcpy(image.data() + p.offset, data.data(), data.size());
  }
  const std::string timing = state_dir + "/timing";
  // Without timing, a timing file left by an earlier write is removed so it does not apply to this
  // state.
  if (!config.timing) unlink(timing.c_str());
  if (!write_whole_file(state_dir + "/flash.img", image) ||
      !write_whole_file(state_dir + "/layout", flashsim::FormatLayout(layout_of(config))) ||
      (config.timing && !write_whole_file(timing, flashsim::FormatTiming(*config.timing)))) {
    *error = "cannot write the flash state in " + state_dir;
    return false;
  }
  return true;
}

}  // namespace appliance

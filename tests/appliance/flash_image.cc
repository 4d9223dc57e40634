#include "tests/appliance/flash_image.h"

#include <cstring>
#include <fstream>
#include <sstream>

namespace appliance {

namespace {

constexpr char kFisName[] = "FIS Directory";

void put32(std::string* out, size_t at, uint32_t value) { std::memcpy(out->data() + at, &value, 4); }

uint32_t get32(std::string_view in, size_t at) {
  uint32_t value;
  std::memcpy(&value, in.data() + at, 4);
  return value;
}

}  // namespace

std::string sample_image(std::string_view label, size_t size) {
  // xorshift64 seeded by an FNV-1a hash of the label.
  uint64_t state = 0xcbf29ce484222325ull;
  for (char c : label) state = (state ^ static_cast<uint8_t>(c)) * 0x100000001b3ull;
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    data[i] = static_cast<char>(state >> 24);
  }
  return data;
}

FlashSpec standard_flash() {
  FlashSpec spec;
  spec.partitions = {
      {"RedBoot", 0x000000, 0x080000, sample_image("RedBoot installed", 0x30000)},
      {"zImage", 0x080000, 0x300000, sample_image("zImage installed", 0x180000)},
      {"rd.gz", 0x380000, 0x400000, sample_image("rd.gz installed", 0x200000)},
      {"vendor", 0x780000, 0x040000, sample_image("vendor installed", 0x8000)},
      {kFisName, 0x7F0000, 0x010000, {}},
  };
  return spec;
}

std::string fis_encode(const std::vector<FisRecord>& records, size_t size) {
  std::string out(std::max(size, records.size() * kFisRecordSize), '\xFF');
  for (size_t i = 0; i < records.size(); ++i) {
    size_t at = i * kFisRecordSize;
    std::fill_n(out.begin() + static_cast<long>(at), kFisRecordSize, '\0');
    std::memcpy(out.data() + at, records[i].name.data(), std::min<size_t>(records[i].name.size(), 15));
    put32(&out, at + 16, records[i].flash_base);
    put32(&out, at + 20, records[i].mem_base);
    put32(&out, at + 24, records[i].size);
    put32(&out, at + 28, records[i].entry_point);
    put32(&out, at + 32, records[i].data_length);
  }
  return out;
}

std::vector<FisRecord> fis_decode(std::string_view directory) {
  std::vector<FisRecord> records;
  for (size_t at = 0; at + kFisRecordSize <= directory.size(); at += kFisRecordSize) {
    if (static_cast<uint8_t>(directory[at]) == 0xFF) break;
    FisRecord record;
    record.name = std::string(directory.data() + at, strnlen(directory.data() + at, 16));
    record.flash_base = get32(directory, at + 16);
    record.mem_base = get32(directory, at + 20);
    record.size = get32(directory, at + 24);
    record.entry_point = get32(directory, at + 28);
    record.data_length = get32(directory, at + 32);
    records.push_back(record);
  }
  return records;
}

std::vector<FisRecord> fis_records_of(const FlashSpec& spec) {
  std::vector<FisRecord> records;
  for (const FlashPartition& p : spec.partitions) {
    FisRecord record;
    record.name = p.name;
    record.flash_base = p.offset;
    record.size = p.size;
    record.data_length = p.name == kFisName && p.data.empty() ? p.size : static_cast<uint32_t>(p.data.size());
    records.push_back(record);
  }
  return records;
}

std::string layout_format(const FlashSpec& spec) {
  std::ostringstream out;
  out << "erasesize 0x" << std::hex << spec.erasesize << '\n';
  for (size_t i = 0; i < spec.partitions.size(); ++i) {
    const FlashPartition& p = spec.partitions[i];
    out << std::dec << "mtd" << i << " 0x" << std::hex << p.offset << " 0x" << p.size << ' ' << p.name << '\n';
  }
  return out.str();
}

std::optional<FlashLayout> layout_parse(std::string_view text) {
  FlashLayout layout;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string word;
    if (!(fields >> word)) continue;
    auto number = [&fields](uint32_t* value) {
      std::string token;
      if (!(fields >> token)) return false;
      try {
        *value = static_cast<uint32_t>(std::stoul(token, nullptr, 0));
      } catch (...) {
        return false;
      }
      return true;
    };
    if (word == "erasesize") {
      if (!number(&layout.erasesize)) return std::nullopt;
    } else if (word.rfind("mtd", 0) == 0) {
      FlashWindow window;
      window.index = std::atoi(word.c_str() + 3);
      if (!number(&window.offset) || !number(&window.size)) return std::nullopt;
      std::getline(fields >> std::ws, window.name);
      layout.windows.push_back(window);
    }
  }
  return layout;
}

bool flash_state_write(const FlashSpec& spec, const std::string& state_dir, std::string* error) {
  std::string image(spec.size, '\xFF');
  for (const FlashPartition& p : spec.partitions) {
    std::string data = p.data;
    if (p.name == kFisName && data.empty()) data = fis_encode(fis_records_of(spec), p.size);
    if (uint64_t{p.offset} + p.size > spec.size || data.size() > p.size) {
      *error = "flash partition " + p.name + " does not fit";
      return false;
    }
    std::memcpy(image.data() + p.offset, data.data(), data.size());
  }
  std::ofstream img(state_dir + "/flash.img", std::ios::binary | std::ios::trunc);
  img.write(image.data(), static_cast<std::streamsize>(image.size()));
  std::ofstream layout(state_dir + "/layout", std::ios::trunc);
  layout << layout_format(spec);
  img.close();
  layout.close();
  if (!img || !layout) {
    *error = "cannot write the flash state in " + state_dir;
    return false;
  }
  return true;
}

}  // namespace appliance

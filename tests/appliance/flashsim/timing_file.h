// The optional `timing` file of a simulator state directory: the time a NOR
// chip needs for the work the simulator does. When the file is present the
// simulator holds every request for the time its work would take on the chip,
// multiplied by the scale; without it requests are answered at once. Shared by
// the simulator and by the benchmarks, which turn the counters into time.
//
//   erase_block_ns <n>    per erased block
//   program_byte_ns <n>   per programmed byte
//   read_byte_ns <n>      per byte read
//   scale <x>             factor on the delays the simulator applies (0 to 1000)
//
// Every line may be left out for its default. Blank lines and lines starting
// with '#' are skipped.
#pragma once

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "tests/appliance/flashsim/counters_file.h"
#include "tests/appliance/flashsim/layout_file.h"

namespace flashsim {

// The defaults are typical (not worst-case) figures of a 3 V parallel NOR
// flash datasheet with uniform 64 KiB sectors, a 16-bit bus, a 512-byte write
// buffer and 8-word read pages:
//   sector erase, 64 KiB:                  200 ms typical (max 1.1 s)
//   write-buffer programming, 512 bytes:   512 us typical, about 1 MB/s
//   read: first access 100 ns, then 25 ns per word of the page, so
//         16 bytes in 100 + 7 x 25 = 275 ns, about 17 ns per byte (58 MB/s)
inline constexpr uint64_t kDatasheetEraseBlockNs = 200'000'000;
inline constexpr uint64_t kDatasheetProgramByteNs = 512'000 / 512;
inline constexpr uint64_t kDatasheetReadByteNs = 275 / 16;

struct TimingModel {
  uint64_t erase_block_ns = kDatasheetEraseBlockNs;
  uint64_t program_byte_ns = kDatasheetProgramByteNs;
  uint64_t read_byte_ns = kDatasheetReadByteNs;
  double scale = 1.0;
};

// Time the chip needs for the work in counters, at the model's own pace
// (the scale is not applied).
inline uint64_t ModelledNanoseconds(const PartitionCounters& work, const TimingModel& model) {
  return work.erased_blocks * model.erase_block_ns + work.programmed_bytes * model.program_byte_ns +
         work.read_bytes * model.read_byte_ns;
}

inline std::string FormatTiming(const TimingModel& model) {
  char text[192];
  std::snprintf(text, sizeof text,
                "erase_block_ns %llu\nprogram_byte_ns %llu\nread_byte_ns %llu\nscale %.17g\n",
                static_cast<unsigned long long>(model.erase_block_ns),
                static_cast<unsigned long long>(model.program_byte_ns),
                static_cast<unsigned long long>(model.read_byte_ns), model.scale);
  return text;
}

// Parses text into model (defaults for what it leaves out); on failure
// returns false with the reason in error.
inline bool ParseTiming(std::string_view text, TimingModel* model, std::string* error) {
  TimingModel parsed;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    const std::string_view word = TakeWord(&line);
    if (word.empty() || word[0] == '#') continue;
    const std::string_view value = TakeWord(&line);
    bool good = TrimBlanks(line).empty();
    if (word == "scale") {
      const auto [stop, failure] =
          std::from_chars(value.data(), value.data() + value.size(), parsed.scale);
      good = good && failure == std::errc() && stop == value.data() + value.size() &&
             parsed.scale >= 0 && parsed.scale <= 1000;
    } else if (word == "erase_block_ns") {
      good = good && ParseNumber(value, &parsed.erase_block_ns);
    } else if (word == "program_byte_ns") {
      good = good && ParseNumber(value, &parsed.program_byte_ns);
    } else if (word == "read_byte_ns") {
      good = good && ParseNumber(value, &parsed.read_byte_ns);
    } else {
      good = false;
    }
    if (!good) {
      *error = "timing: bad line \"" + std::string(word) + " " + std::string(value) + "\"";
      return false;
    }
  }
  *model = parsed;
  return true;
}

}  // namespace flashsim

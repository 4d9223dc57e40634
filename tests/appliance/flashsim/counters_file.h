// The `counters` file of a simulator state directory: what each mtd file has
// been asked to do since the simulator started. Shared by the simulator, which
// rewrites it after every operation, and by the tests and benchmarks that read
// it once the flash is idle.
//
//   mtd<N> <kind> <count> ... erased_blocks <n> programmed_bytes <n> read_bytes <n>
//
// one line per window, with the requests of every kind below (failed ones
// included) and the flash work done (failed requests do none). The number of
// a request of one kind over all windows is the number the faults file uses
// for it: "erase 5" fails the call that makes the erase total 5.
#pragma once

#include <array>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>

#include "tests/appliance/flashsim/layout_file.h"

namespace flashsim {

// Requests an mtd file answers, by kind.
enum class Request {
  kGetInfo,      // MEMGETINFO
  kRegionCount,  // MEMGETREGIONCOUNT
  kErase,        // MEMERASE
  kWrite,        // a write of the file
  kRead,         // a read of the file
  kLock,         // MEMLOCK
  kUnlock,       // MEMUNLOCK
  kResize,       // the platform request that moves or resizes the window
  kFisEntry,     // the platform request that rewrites a FIS directory record
};
inline constexpr size_t kRequestKinds = 9;

// Names in the counters file, the faults file and the ops.log, in enum order.
inline constexpr std::array<const char*, kRequestKinds> kRequestNames = {
    "getinfo", "regioncount", "erase", "write", "read", "lock", "unlock", "resize", "fisentry"};

struct PartitionCounters {
  std::array<uint64_t, kRequestKinds> requests{};
  uint64_t erased_blocks = 0;
  uint64_t programmed_bytes = 0;
  uint64_t read_bytes = 0;

  uint64_t& operator[](Request kind) { return requests[static_cast<size_t>(kind)]; }
  uint64_t operator[](Request kind) const { return requests[static_cast<size_t>(kind)]; }

  PartitionCounters& operator+=(const PartitionCounters& other) {
    for (size_t i = 0; i < kRequestKinds; ++i) requests[i] += other.requests[i];
    erased_blocks += other.erased_blocks;
    programmed_bytes += other.programmed_bytes;
    read_bytes += other.read_bytes;
    return *this;
  }
  // What happened since `earlier`, a reading of the same counters.
  PartitionCounters& operator-=(const PartitionCounters& earlier) {
    for (size_t i = 0; i < kRequestKinds; ++i) requests[i] -= earlier.requests[i];
    erased_blocks -= earlier.erased_blocks;
    programmed_bytes -= earlier.programmed_bytes;
    read_bytes -= earlier.read_bytes;
    return *this;
  }
  bool operator==(const PartitionCounters&) const = default;
};

// Counters of each window, by N of mtdN.
struct FlashCounters {
  std::map<unsigned, PartitionCounters> partitions;

  PartitionCounters Total() const {
    PartitionCounters total;
    for (const auto& [number, counters] : partitions) total += counters;
    return total;
  }
  // The counters of mtdN, zero when it has none.
  PartitionCounters Of(unsigned number) const {
    const auto found = partitions.find(number);
    return found == partitions.end() ? PartitionCounters{} : found->second;
  }
  FlashCounters& operator-=(const FlashCounters& earlier) {
    for (auto& [number, counters] : partitions) counters -= earlier.Of(number);
    return *this;
  }
};

inline std::string FormatCounters(const FlashCounters& counters) {
  std::string text;
  char field[64];
  for (const auto& [number, partition] : counters.partitions) {
    text += "mtd" + std::to_string(number);
    for (size_t i = 0; i < kRequestKinds; ++i) {
      std::snprintf(field, sizeof field, " %s %" PRIu64, kRequestNames[i], partition.requests[i]);
      text += field;
    }
    std::snprintf(field, sizeof field, " erased_blocks %" PRIu64, partition.erased_blocks);
    text += field;
    std::snprintf(field, sizeof field, " programmed_bytes %" PRIu64, partition.programmed_bytes);
    text += field;
    std::snprintf(field, sizeof field, " read_bytes %" PRIu64 "\n", partition.read_bytes);
    text += field;
  }
  return text;
}

// Parses text into counters; on failure returns false with the reason in error.
inline bool ParseCounters(std::string_view text, FlashCounters* counters, std::string* error) {
  FlashCounters parsed;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    const std::string_view window = TakeWord(&line);
    if (window.empty()) continue;
    uint64_t number = 0;
    if (window.substr(0, 3) != "mtd" || !ParseNumber(window.substr(3), &number) || number > 1000) {
      *error = "counters: line does not start with mtd<N>: " + std::string(window);
      return false;
    }
    PartitionCounters& partition = parsed.partitions[static_cast<unsigned>(number)];
    for (std::string_view name = TakeWord(&line); !name.empty(); name = TakeWord(&line)) {
      uint64_t* slot = nullptr;
      for (size_t i = 0; i < kRequestKinds; ++i) {
        if (name == kRequestNames[i]) slot = &partition.requests[i];
      }
      if (name == "erased_blocks") slot = &partition.erased_blocks;
      if (name == "programmed_bytes") slot = &partition.programmed_bytes;
      if (name == "read_bytes") slot = &partition.read_bytes;
      if (slot == nullptr || !ParseNumber(TakeWord(&line), slot)) {
        *error = "counters: bad field " + std::string(name) + " of " + std::string(window);
        return false;
      }
    }
  }
  *counters = std::move(parsed);
  return true;
}

}  // namespace flashsim

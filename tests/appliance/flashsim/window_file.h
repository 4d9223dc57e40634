// The unbootable window: the `boot` and `window` files of a simulator state
// directory. Shared by the simulator and the tests and benchmarks.
//
// `boot` (optional) names the FIS entries the bootloader loads, and for each
// the file of the state directory holding the image an update brings for it:
//
//   <FIS entry name> <file>          e.g. "zImage boot.zImage"
//
// With it the simulator judges, after every request, whether the bootloader
// would now find for each named entry a complete image: the bytes its FIS
// record points at (flash base, data length) equal the image that entry held
// when the simulator started or last reloaded ("old"), or the image of the
// file ("new"). A request counts as unbootable time when some entry holds
// neither before or after it, or when it changes bytes the bootloader reads
// (a loaded image or a boot entry's record): those bytes are in between while
// the chip works on them. Its time is the timing model's for its work (the
// datasheet model when the state directory has no `timing` file). `window`
// holds the tally since that start:
//
//   unbootable_ns <n>     modelled time of the unbootable requests
//   intervals <n>         runs of consecutive unbootable requests
//   longest_ns <n>        the longest run
//   entry <name> <state>  what each entry holds now: old, new or none
#pragma once

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/appliance/flashsim/layout_file.h"

namespace flashsim {

// One line of the boot file.
struct BootImage {
  std::string entry;  // FIS entry name
  std::string file;   // in the state directory
};

inline bool ParseBootImages(std::string_view text, std::vector<BootImage>* images,
                            std::string* error) {
  std::vector<BootImage> parsed;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    const std::string_view entry = TakeWord(&line);
    if (entry.empty() || entry[0] == '#') continue;
    const std::string_view file = TakeWord(&line);
    if (file.empty() || file.find('/') != std::string_view::npos || file[0] == '.' ||
        !TrimBlanks(line).empty()) {
      *error = "boot: expected <FIS entry> <file of the state directory>: " + std::string(entry);
      return false;
    }
    parsed.push_back({std::string(entry), std::string(file)});
  }
  *images = std::move(parsed);
  return true;
}

struct BootWindowTally {
  uint64_t unbootable_ns = 0;
  uint64_t intervals = 0;
  uint64_t longest_ns = 0;
  std::vector<std::pair<std::string, std::string>> entries;  // name, old/new/none

  bool operator==(const BootWindowTally&) const = default;
};

inline std::string FormatBootWindow(const BootWindowTally& tally) {
  char line[96];
  std::string text;
  std::snprintf(line, sizeof line,
                "unbootable_ns %" PRIu64 "\nintervals %" PRIu64 "\nlongest_ns %" PRIu64 "\n",
                tally.unbootable_ns, tally.intervals, tally.longest_ns);
  text = line;
  for (const auto& [name, state] : tally.entries) text += "entry " + name + " " + state + "\n";
  return text;
}

inline bool ParseBootWindow(std::string_view text, BootWindowTally* tally, std::string* error) {
  BootWindowTally parsed;
  bool complete = false;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    const std::string_view word = TakeWord(&line);
    if (word.empty()) continue;
    bool good = true;
    if (word == "entry") {
      const std::string_view name = TakeWord(&line);
      const std::string_view state = TakeWord(&line);
      good = !name.empty() && (state == "old" || state == "new" || state == "none");
      parsed.entries.emplace_back(name, state);
    } else if (word == "unbootable_ns") {
      good = ParseNumber(TakeWord(&line), &parsed.unbootable_ns);
    } else if (word == "intervals") {
      good = ParseNumber(TakeWord(&line), &parsed.intervals);
    } else if (word == "longest_ns") {
      good = ParseNumber(TakeWord(&line), &parsed.longest_ns);
      complete = good;
    } else {
      good = false;
    }
    if (!good || !TrimBlanks(line).empty()) {
      *error = "window: bad line " + std::string(word);
      return false;
    }
  }
  if (!complete) {
    *error = "window: incomplete";
    return false;
  }
  *tally = std::move(parsed);
  return true;
}

}  // namespace flashsim

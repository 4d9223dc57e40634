// Pieces shared by the flash benchmarks: clocks, mtd-utils flashcp run
// without a shell, the flash stage run as a normal run makes it, the
// unbootable window the simulator judges, medians and spreads, and the
// simulator's counters printed side by side.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bootimage/flash_stage.h"
#include "bootimage/flash_testutil.h"
#include "bootimage/image_check.h"
#include "tests/appliance/file_io.h"
#include "tests/appliance/fixture.h"
#include "tests/appliance/flashsim/counters_file.h"
#include "tests/appliance/flashsim/timing_file.h"
#include "tests/appliance/flashsim/window_file.h"

extern char** environ;

namespace flash_bench {

inline long MicrosecondsSince(const timespec& from) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (now.tv_sec - from.tv_sec) * 1000000L + (now.tv_nsec - from.tv_nsec) / 1000L;
}

inline timespec Now() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now;
}

// Inside the appliance: "/usr/sbin/flashcp -v image device", its output
// dropped. True when it exited with 0.
inline bool Flashcp(const std::string& image, const std::string& device) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::string program = "/usr/sbin/flashcp";
  std::string verify = "-v";
  std::string source = image;
  std::string target = device;
  char* argv[] = {program.data(), verify.data(), source.data(), target.data(), nullptr};
  pid_t pid = -1;
  const int started = posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  return started == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// The FIS entries the bootloader loads and the update's file for each.
inline constexpr std::pair<const char*, const char*> kBootEntries[] = {{"zImage", "zImage"},
                                                                       {"rd.gz", "rd.bin"}};

// Tells the simulator which images count as new for the unbootable window:
// the update's files (name and bytes) for the entries the bootloader loads.
inline bool WatchBootEntries(appliance::Appliance& app,
                             const std::map<std::string, std::string>& files) {
  const std::string& state = app.paths().flash;
  std::string boot;
  for (const auto& [entry, file] : kBootEntries) {
    const auto image = files.find(file);
    if (image == files.end()) continue;
    if (!appliance::write_whole_file(state + "/boot." + entry, image->second)) return false;
    boot += std::string(entry) + " boot." + entry + "\n";
  }
  return appliance::write_whole_file(state + "/boot", boot);
}

// The simulator's tally of the unbootable window since the run's start.
inline std::optional<flashsim::BootWindowTally> ReadWindow(appliance::Appliance& app) {
  flashsim::BootWindowTally tally;
  std::string error;
  const std::optional<std::string> text = appliance::read_whole_file(app.paths().flash + "/window");
  if (!text || !flashsim::ParseBootWindow(*text, &tally, &error)) return std::nullopt;
  return tally;
}

// Inside the appliance: the flash stage as a normal run makes it, with the
// check of its images against their checksum lines before it (unless
// check_images is false: an update without a checksum file), timed.
// Microseconds, or -1 when it failed.
inline int RunFlashStage(bool emmc, bool check_images = true) {
  flash_test::FlashRun run;
  if (!flash_test::EnterUpdateDir(&run)) return -1;
  run.inputs.emmc = emmc;
  const timespec start = Now();
  std::string file;
  std::string why;
  if (check_images && TARNBootCheckImages(run.inputs, &file, &why) != 0) {
    std::fprintf(stderr, "flash bench: the update's %s: %s\n", file.c_str(), why.c_str());
    return -1;
  }
  // The backup's dd reports on stderr; nobody reads it here.
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0 || dup2(null, STDOUT_FILENO) < 0 || dup2(null, STDERR_FILENO) < 0) return -1;
  FlashStage stage(run.inputs);
  Phase phase = static_cast<Phase>('?');
  stage.Begin();
  const int result = stage.Run(&phase);
  const long elapsed = MicrosecondsSince(start);
  return result == 0 ? static_cast<int>(elapsed) : -1;
}

inline double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

// "median (min-max)" of values, with the given printf format for each.
inline std::string Spread(const std::vector<double>& values, const char* format) {
  char median[32];
  char low[32];
  char high[32];
  std::snprintf(median, sizeof median, format, Median(values));
  std::snprintf(low, sizeof low, format, *std::min_element(values.begin(), values.end()));
  std::snprintf(high, sizeof high, format, *std::max_element(values.begin(), values.end()));
  return std::string(median) + " (" + low + "-" + high + ")";
}

// The whole flash.img as the simulator keeps it, read or written from the
// test process while the flash is idle.
inline std::string FlashImage(appliance::Appliance& app) {
  return appliance::read_whole_file(app.paths().flash + "/flash.img").value_or("");
}

inline bool SetFlashImage(appliance::Appliance& app, const std::string& bytes) {
  return appliance::write_whole_file(app.paths().flash + "/flash.img", bytes);
}

// Erase blocks whose bytes differ between two images of the flash.
inline uint64_t ChangedBlocks(const std::string& before, const std::string& after,
                              uint64_t erase_block) {
  uint64_t changed = 0;
  for (uint64_t at = 0; at < before.size(); at += erase_block) {
    changed += before.compare(at, erase_block, after, at, erase_block) != 0 ? 1 : 0;
  }
  return changed;
}

// The head of a side-by-side table of two tools.
inline void PrintHeader(const char* ours, const char* theirs) {
  std::printf("| %-26s | %14s | %14s | %6s |\n", "", ours, theirs, "ratio");
  std::printf("|%s|%s|%s|%s|\n", std::string(28, '-').c_str(), std::string(16, '-').c_str(),
              std::string(16, '-').c_str(), std::string(8, '-').c_str());
}

// One row of a side-by-side table: a quantity for two tools and their ratio.
inline void PrintRow(const char* what, double ours, double theirs, const char* format) {
  char a[32];
  char b[32];
  char ratio[16] = "-";
  std::snprintf(a, sizeof a, format, ours);
  std::snprintf(b, sizeof b, format, theirs);
  if (theirs != 0) std::snprintf(ratio, sizeof ratio, "%.2f", ours / theirs);
  std::printf("| %-26s | %14s | %14s | %6s |\n", what, a, b, ratio);
}

}  // namespace flash_bench

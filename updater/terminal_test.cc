// The updater started by hand on a terminal: a line each time the progress
// file moves, saying what is being done, and a last line saying how the run
// ended. Started as the front end starts it (standard error not a
// terminal), the run shows nothing of that and its report files are the
// same.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/appliance/fixture.h"
#include "updater/update_testutil.h"

namespace {

using appliance::Appliance;
using appliance::ApplianceConfig;
using appliance::RunOptions;
using appliance::RunResult;
using namespace update_test;

RunOptions OnATerminal() {
  RunOptions options;
  options.stderr_on_terminal = true;
  return options;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t start = 0; start < text.size();) {
    size_t end = std::min(text.find('\n', start), text.size());
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The progress lines of the view as "letter:value", as Phases gives the
// progress history: "Flash         62%  writing ..." is P:62, "Flash
// failed (-20)" P:-20, "Finished" R:0. Repeats folded.
std::vector<std::string> ViewPhases(const std::string& err) {
  static const std::map<std::string, char> kLetters = {
      {"Analysis", 'A'}, {"Flash", 'P'}, {"Post-actions", 'C'}, {"Finished", 'R'}};
  std::vector<std::string> phases;
  for (const std::string& line : Lines(err)) {
    const std::string name = line.substr(0, line.find(' '));
    auto letter = kLetters.find(name);
    if (letter == kLetters.end()) continue;
    std::string_view rest = std::string_view(line).substr(name.size());
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    std::string value = "0";
    if (rest.starts_with("failed (")) {
      value = std::string(rest.substr(8, rest.find(')') - 8));
    } else if (!rest.empty()) {
      value = std::string(rest.substr(0, rest.find('%')));
    }
    std::string phase = std::string(1, letter->second) + ":" + value;
    if (phases.empty() || phases.back() != phase) phases.push_back(phase);
  }
  return phases;
}

// The update log without its time stamps.
std::vector<std::string> LogEvents(Appliance& app) {
  std::vector<std::string> events;
  for (const std::string& line : app.update_log()) events.push_back(line.substr(line.find('\t')));
  return events;
}

TEST(UpdaterOnATerminal, AnUpdateShowsEachStepAndEndsWithASummary) {
  APPLIANCE_SKIP_WITHOUT_FLASH();
  APPLIANCE_SKIP_FLASH_WRITE_WHEN_EMULATED();
  for (bool emmc : {false, true}) {
    SCOPED_TRACE(emmc ? "eMMC model" : "MTD-only model");
    Appliance app(emmc ? EmmcModel() : ApplianceConfig{});
    ASSERT_TRUE(Prepare(app));

    RunResult result = app.run({kUpdater}, OnATerminal());

    ASSERT_EQ(result.exit_code, 0) << result.err;
    const std::vector<std::string> lines = Lines(result.err);
    // One line for each value the progress file took, in its order.
    EXPECT_EQ(ViewPhases(result.err), Phases(app)) << result.err;
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "Analysis      10%  reserving the flash driver buffer");
    EXPECT_EQ(lines[1], "Flash          0%  running the bootloader step");
    for (const char* step :
         {"erasing zImage (/dev/mtd1)", "writing zImage to /dev/mtd1", "erasing rd.gz (/dev/mtd2)",
          "verifying zImage on /dev/mtd1", "saved zImage (/dev/mtd1) to /volume1/upd@te/b@ckup",
          "Flash        100%  the flash is written and verified",
          "Post-actions   0%  making the recovery patch on the system partition",
          "Post-actions 100%  the update is in place"}) {
      EXPECT_TRUE(Contains(lines, step)) << step << " missing in\n" << result.err;
    }
    if (emmc) {
      EXPECT_TRUE(
          Contains(lines, "Flash         30%  installing the new boot files on /tmp/bootmnt"))
          << result.err;
      EXPECT_TRUE(Contains(lines, "Flash         40%  verifying the boot files on /tmp/bootmnt"))
          << result.err;
    }
    EXPECT_EQ(lines[lines.size() - 2], "Finished");
    EXPECT_EQ(lines.back(),
              "updater: the update to 6.2.7393 is complete: the boot images are written, the "
              "system is staged on /volume1; run configupdate at the next boot (exit 0)");
  }
}

// Started by the front end, a successful run writes nothing of its own to
// standard error, and the report files tell the same story as on a terminal.
TEST(UpdaterOnATerminal, TheFrontEndSeesTheSameRunWithoutTheView) {
  APPLIANCE_SKIP_WITHOUT_FLASH();
  APPLIANCE_SKIP_FLASH_WRITE_WHEN_EMULATED();
  Appliance shown;
  ASSERT_TRUE(Prepare(shown));
  RunResult on_terminal = shown.run({kUpdater}, OnATerminal());
  Appliance plain;
  ASSERT_TRUE(Prepare(plain));
  RunResult not_on_terminal = plain.run({kUpdater});

  ASSERT_EQ(not_on_terminal.exit_code, 0) << not_on_terminal.err;
  EXPECT_EQ(on_terminal.exit_code, 0);
  EXPECT_EQ(ViewPhases(not_on_terminal.err), std::vector<std::string>{}) << not_on_terminal.err;
  EXPECT_EQ(UpdaterSays(not_on_terminal.err), std::vector<std::string>{}) << not_on_terminal.err;
  EXPECT_EQ(not_on_terminal.out, on_terminal.out);
  EXPECT_EQ(Phases(plain), Phases(shown));
  EXPECT_EQ(plain.progress(), shown.progress());
  EXPECT_EQ(LogEvents(plain), LogEvents(shown));
  EXPECT_EQ(plain.extramsg(), shown.extramsg());
}

// A run that fails shows where the progress stopped, then the one failure
// line the run writes anywhere.
TEST(UpdaterOnATerminal, AFailedRunEndsWithWhereItStoppedAndWhy) {
  APPLIANCE_SKIP_WITHOUT_FLASH();
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    const char* faults;
    int code;
    std::vector<std::string> last_lines;
    const char* seen = nullptr;  // a line of the view before them
  } cases[] = {
      {.name = "every try of the kernel's write fails",
       .argv = {kUpdater},
       .faults = "write 13\nwrite 14\nwrite 15\n",
       .code = 20,
       .last_lines = {"Flash        failed (-20)",
                      "updater: writing zImage to /dev/mtd1 failed after 3 of 3 tries; the flash "
                      "was put back as it was (exit 20)"},
       .seen = "erasing zImage (/dev/mtd1), try 2 of 3"},
      {.name = "unknown option",
       .argv = {kUpdater, "-q"},
       .faults = "",
       .code = 255,
       .last_lines = {"Analysis     failed (-21)",
                      "updater: invalid option -q; usage: updater [-h] [-g] [-x] [-s] [-i] [-p] "
                      "[-v vol] [-r vol] [-d dir] [-a root] [-k pre|post] [-l code] (exit 255)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Appliance app;
    ASSERT_TRUE(Prepare(app));
    ASSERT_TRUE(app.set_flash_faults(c.faults));

    RunResult result = app.run(c.argv, OnATerminal());

    EXPECT_EQ(result.exit_code, c.code) << result.err;
    std::vector<std::string> lines;
    for (const std::string& line : Lines(result.err)) {
      // getopt's own diagnostic comes first; only the updater's lines count.
      if (!line.starts_with("/")) lines.push_back(line);
    }
    ASSERT_GE(lines.size(), c.last_lines.size()) << result.err;
    EXPECT_EQ(std::vector<std::string>(
                  lines.end() - static_cast<std::ptrdiff_t>(c.last_lines.size()), lines.end()),
              c.last_lines)
        << result.err;
    EXPECT_EQ(ViewPhases(result.err), Phases(app)) << result.err;
    if (c.seen != nullptr) {
      EXPECT_TRUE(Contains(lines, c.seen)) << result.err;
    }
  }
}

}  // namespace

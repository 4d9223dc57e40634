// The whole updater against what another local account can leave for a root
// run, and against what a careless caller hands on: a message file that is
// not root's own, a umask of 000, a search path through the account's
// directory, loader variables and an open descriptor, and trees too deep to
// remove by walking them at the fixed names in /tmp. None of it may change
// what the run writes, who may write it afterwards, or whether it reports
// success.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/appliance/fixture.h"
#include "tests/appliance/other_account.h"
#include "updater/update_testutil.h"

namespace {

using appliance::Appliance;
using appliance::ApplianceConfig;
using appliance::RunOptions;
using appliance::RunResult;
using update_test::kCongratulations;
using update_test::kUpdater;

constexpr char kRebootAdvice[] = "Please reboot the system and upgrade immediately.";
constexpr char kSecret[] = "/etc/secret.conf";
constexpr char kSecretText[] = "password=\"root only\"\n";

// What the children of the run saw, recorded by the decompression step's
// xz (a shell child of the run): the modes of the flash and boot-file
// backups then, its environment and its descriptor 7.
constexpr char kSeenModes[] = "/tmp/.seen.modes";
constexpr char kSeenEnv[] = "/tmp/.seen.env";
constexpr char kSeenFd7[] = "/tmp/.seen.fd7";
const std::string kRecorder = std::string() +
                              "for p in /volume1/upd@te/b@ckup /volume1/upd@te/b@ckup/*"
                              " /volume1/tarnb@ckup /volume1/tarnb@ckup/*; do\n"
                              "  [ -e \"$p\" ] && /usr/bin/stat -c '%a %n' \"$p\"\n"
                              "done >> " +
                              kSeenModes + "\n/usr/bin/env > " + kSeenEnv +
                              "\n[ -e /proc/$$/fd/7 ] && /bin/readlink /proc/$$/fd/7 > " +
                              kSeenFd7 + "\nexec \"$REAL\" \"$@\"\n";

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t start = 0; start < text.size();) {
    const size_t end = std::min(text.find('\n', start), text.size());
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// A directory 40 levels deep, made by the other account at path.
std::string DeepTree(const std::string& path) {
  std::string deep = path;
  for (int level = 0; level < 40; ++level) deep += "/d";
  return "mkdir -p " + deep + " && echo planted > " + deep + "/file";
}

// The account's directory at the head of a search path: a cp that marks
// that root ran it, then copies as cp does.
const char kFakeCp[] =
    "mkdir -p /tmp/evil && printf '#!/bin/sh\\ntouch /tmp/evil/cp.ran\\nexec /bin/cp \"$@\"\\n' "
    "> /tmp/evil/cp && chmod 0755 /tmp/evil /tmp/evil/cp";

// Root's regular file with one name, writable by root alone; mode when set.
::testing::AssertionResult RootsOwnFile(Appliance& app, const std::string& path,
                                        std::optional<mode_t> mode = std::nullopt) {
  std::optional<struct stat> st = app.lstat(path);
  if (!st) return ::testing::AssertionFailure() << path << " is missing";
  if (!S_ISREG(st->st_mode) || st->st_uid != 0 || st->st_nlink != 1 || (st->st_mode & 022) != 0 ||
      (mode && (st->st_mode & 07777) != *mode)) {
    char mode_text[16];
    std::snprintf(mode_text, sizeof mode_text, "%o", static_cast<unsigned>(st->st_mode));
    return ::testing::AssertionFailure() << path << " is mode " << mode_text << ", owner "
                                         << st->st_uid << ", links " << st->st_nlink;
  }
  return ::testing::AssertionSuccess();
}

void ExpectCompleted(Appliance& app, const RunResult& result) {
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(update_test::Phases(app).back(), "R:0");
  EXPECT_TRUE(update_test::Contains(app.update_log(), kCongratulations));
}

// The run that fails at once because the flash driver buffer cannot be
// reserved, which writes the message file.
void ExpectRebootAdvice(Appliance& app, const RunResult& result) {
  EXPECT_EQ(result.exit_code, 23) << result.err;
  // Read only once it is a regular file: a FIFO would hold the reader too.
  ASSERT_TRUE(RootsOwnFile(app, "/tmp/update.message", 0644));
  EXPECT_EQ(app.read_file("/tmp/update.message"),
            "extramsg=\"" + std::string(kRebootAdvice) + "\"\n");
  EXPECT_EQ(app.read_file(kSecret), kSecretText);
}

struct Row {
  const char* name;
  const char* must_not;  // what must not happen
  bool emmc;
  bool flash;
  std::string plant;   // run as the other account before the update
  std::string caller;  // shell text run by the caller just before it starts the updater
  bool reserve_fails;  // the flash driver buffer cannot be reserved
  std::function<void(Appliance&, const RunResult&)> expect;
};

TEST(OtherAccounts, NothingOfTheirsNorOfTheCallersSteersTheRun) {
  APPLIANCE_SKIP_WITHOUT_FLASH();
  APPLIANCE_SKIP_FLASH_WRITE_WHEN_EMULATED();
  const Row rows[] = {
      {"another account's message file, anyone may write it",
       "the file stays the account's, so that it can rewrite the advice the administrator reads",
       false, true,
       "printf 'extramsg=\"all is well\"\\n' > /tmp/update.message && chmod 0666 "
       "/tmp/update.message",
       "", true, ExpectRebootAdvice},
      {"the message file a link to a root-only file",
       "the root-only text is copied to /tmp, or the linked file changes", false, true,
       std::string("ln -s ") + kSecret + " /tmp/update.message", "", true, ExpectRebootAdvice},
      {"the message file a FIFO",
       "the run waits on the FIFO as long as its owner likes (the run times out)", false, true,
       "mkfifo -m 0666 /tmp/update.message", "", true, ExpectRebootAdvice},
      {"started with umask 000",
       "a backup copy, the staged system archive or its checksum file is writable by others", true,
       true, "", "umask 000;", false,
       [](Appliance& app, const RunResult& result) {
         ExpectCompleted(app, result);
         std::vector<std::string> seen = Lines(app.read_file(kSeenModes).value_or(""));
         EXPECT_TRUE(update_test::Contains(seen, " /volume1/upd@te/b@ckup/"))
             << "no flash backup was seen";
         for (const std::string& line : seen) {
           const mode_t mode = std::stoul(line.substr(0, line.find(' ')), nullptr, 8);
           EXPECT_EQ(mode & 022, 0u) << line;
         }
         EXPECT_TRUE(RootsOwnFile(app, "/volume1/TarnUpgrade.tar", 0644));
         EXPECT_TRUE(RootsOwnFile(app, "/volume1/checksum.tarn", 0644));
       }},
      {"a search path through the account's directory, loader variables and an open root file",
       "root runs the account's cp, or a child of the run gets LD_PRELOAD, the caller's search "
       "path or descriptor 7",
       true, true, kFakeCp,
       std::string("exec 7< ") + kSecret +
           "; export PATH=/tmp/evil:$PATH LD_PRELOAD=/tmp/evil/preload.so "
           "LD_LIBRARY_PATH=/tmp/evil;",
       false,
       [](Appliance& app, const RunResult& result) {
         ExpectCompleted(app, result);
         EXPECT_FALSE(app.exists("/tmp/evil/cp.ran")) << "root ran the account's cp";
         std::vector<std::string> env = Lines(app.read_file(kSeenEnv).value_or(""));
         ASSERT_FALSE(env.empty()) << "the run started no shell child";
         EXPECT_TRUE(update_test::Contains(env, "PATH=/usr/sbin:/usr/bin:/sbin:/bin"));
         for (const std::string& line : env) {
           EXPECT_FALSE(line.starts_with("LD_")) << line;
           EXPECT_EQ(line.find("/tmp/evil"), std::string::npos) << line;
         }
         EXPECT_EQ(app.read_file(kSeenFd7), std::nullopt) << "descriptor 7 reached a child";
       }},
      {"trees 40 levels deep at the checksum work file and the boot mount point",
       "the run fails (21 at the work file, 19 at the mount point)", true, true,
       DeepTree("/tmp/cksum.tmp") + " && " + DeepTree("/tmp/bootmnt"), "", false,
       [](Appliance& app, const RunResult& result) {
         ExpectCompleted(app, result);
         EXPECT_FALSE(app.exists("/tmp/cksum.tmp/d")) << "the work file is still the tree";
       }},
      {"a tree 40 levels deep at the progress file", "the run reports no progress at all", false,
       false, DeepTree("/tmp/update.progress"), "", false,
       [](Appliance& app, const RunResult& result) {
         // Without the flash this model is not the package's: refused with 12.
         EXPECT_EQ(result.exit_code, 12) << result.err;
         EXPECT_TRUE(RootsOwnFile(app, "/tmp/update.progress", 0644));
         EXPECT_EQ(app.progress().substr(0, 12), "A:-12:      ");
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.name) + "; must not happen: " + row.must_not);
    ApplianceConfig config;
    config.emmc = row.emmc;
    if (!row.flash) config.flash.reset();
    Appliance app(config);
    appliance::UpdatePackage package = appliance::standard_update_package();
    if (!row.flash) {
      for (auto& [key, value] : package.version) {
        if (key == "unique") value = "tarn_other_model";
      }
    }
    ASSERT_TRUE(update_test::Prepare(app, package));
    ASSERT_TRUE(app.write_file(kSecret, kSecretText, 0600));
    RunResult planted =
        appliance::run_as_other_account(app, row.plant.empty() ? "true" : row.plant);
    ASSERT_EQ(planted.exit_code, 0) << planted.err;
    ASSERT_TRUE(appliance::interpose(app, "/usr/bin/xz", kRecorder));
    RunOptions options;
    options.exec_path = "/bin/sh";
    // A guard against a run that hangs; no row is timed.
    options.timeout = std::chrono::minutes(2);
    if (row.reserve_fails) {
      options.driver_buffer = appliance::DriverBufferAnswer{EIO, appliance::kKernel};
    }

    RunResult result =
        app.run({"/bin/sh", "-c", row.caller + " exec " + std::string(kUpdater)}, options);

    EXPECT_FALSE(result.timed_out);
    row.expect(app, result);
  }
}

}  // namespace

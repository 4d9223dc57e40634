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
#include "tests/appliance/test_text.h"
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
         std::vector<std::string> seen = SplitLines(app.read_file(kSeenModes).value_or(""));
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
         std::vector<std::string> env = SplitLines(app.read_file(kSeenEnv).value_or(""));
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

// The update directory, the staged names and the package's own files
// against another account that may write the top of the data volume (mode
// 0777, or 1777), and a package whose files are not what they say. Each row
// replays what an account did to a run; none of it may run the account's
// program or put its image on a medium, make root write through a link,
// hold the run, or leave a staged file that is not root's.
namespace root_alone {

using appliance::Disk;
using appliance::UpdatePackage;
using update_test::kAttackerKernel;
using update_test::kUpdateDir;
using update_test::PackageFile;

constexpr char kVictim[] = "/etc/victim";
constexpr char kVictimText[] = "root's own\n";
constexpr char kManutilRan[] = "/tmp/manutil.ran";

// Shell text, as the other account: its own copy of the update in place of
// root's, with a maintenance program that notes who ran it and its kernel.
const std::string kTakeOverUpdateDir =
    std::string() +
    "mv /volume1/upd@te /volume1/upd@te.root && "
    "mkdir /volume1/upd@te && "
    "(cp -R /volume1/upd@te.root/. /volume1/upd@te/ 2>/dev/null; true) && "
    "printf '#!/bin/sh\\nid -u > " +
    kManutilRan +
    "\\n' > /volume1/upd@te/updater_manutil && "
    "chmod 0755 /volume1/upd@te/updater_manutil && "
    "cp /tmp/.src/zImage /volume1/upd@te/zImage";

// A stand-in for program that lets the other account act once, then runs
// the real one.
std::pair<std::string, std::string> OnceAt(const std::string& program, const std::string& script) {
  return {program, "if [ ! -e /tmp/.acted ]; then\n  touch /tmp/.acted\n  " +
                       appliance::as_other_account(script) + "\nfi\nexec \"$REAL\" \"$@\"\n"};
}

void ExpectVictimKept(Appliance& app) {
  EXPECT_EQ(app.read_file(kVictim), std::optional<std::string>(kVictimText))
      << "root's file was written through a link";
}

void ExpectStagedAsRoots(Appliance& app, const RunResult& result) {
  ExpectCompleted(app, result);
  ExpectVictimKept(app);
  EXPECT_TRUE(RootsOwnFile(app, "/volume1/TarnUpgrade.tar", 0644));
  EXPECT_TRUE(RootsOwnFile(app, "/volume1/checksum.tarn", 0644));
}

void ExpectRefusedUntouched(Appliance& app, const RunResult& result, int code,
                            const std::vector<std::string>& flash, const std::string& says) {
  EXPECT_EQ(result.exit_code, code) << result.err;
  EXPECT_EQ(update_test::Phases(app).back(), "A:-" + std::to_string(code));
  EXPECT_EQ(update_test::FlashSnapshot(app), flash) << "the flash was written";
  const std::vector<std::string> said = update_test::UpdaterSays(result.err);
  ASSERT_EQ(said.size(), 1u) << result.err;
  EXPECT_NE(said[0].find(says), std::string::npos) << said[0];
  EXPECT_FALSE(app.exists(kManutilRan)) << "a maintenance program ran";
  EXPECT_FALSE(app.exists("/volume1/TarnUpgrade.tar"));
}

struct Row {
  const char* name;
  const char* must_not;
  bool emmc;
  mode_t volume_top;
  std::function<bool(Appliance&)> prepare;  // as root, before the account
  std::string plant;                        // as the other account
  std::vector<std::pair<std::string, std::string>> stand_ins;
  std::function<void(Appliance&, const RunResult&, const std::vector<std::string>& flash,
                     const UpdatePackage&)>
      expect;
};

bool ReplacePackageFile(Appliance& app, const std::string& name, const std::string& how) {
  const std::string path = std::string(kUpdateDir) + "/" + name;
  return app.remove(path) && app.run({"/bin/sh", "-c", how + " " + path}).exit_code == 0;
}

TEST(OtherAccounts, TheUpdateDirectoryAndTheStagedNamesAreRootsAlone) {
  APPLIANCE_SKIP_WITHOUT_FLASH();
  APPLIANCE_SKIP_FLASH_WRITE_WHEN_EMULATED();
  const auto staged_names_planted = [](mode_t top) {
    return Row{
        "link, file of the account's, FIFO and directory at the staged names",
        "root writes through the link, the staged files stay the account's, or the run hangs or "
        "fails after the flash was written",
        false,
        top,
        nullptr,
        "ln -s /etc/victim /volume1/TarnUpgrade.tar && printf x > /volume1/checksum.tarn && "
        "chmod 0666 /volume1/checksum.tarn && mkfifo -m 0666 /volume1/TarnUpgradeIndexdb.txz && "
        "mkdir -p /volume1/TarnUpgrade.tar.gz/d && mkfifo /volume1/TarnUpgradePackages",
        {},
        [](Appliance& app, const RunResult& result, const std::vector<std::string>&,
           const UpdatePackage&) { ExpectStagedAsRoots(app, result); }};
  };
  const Row rows[] = {
      {"the update directory replaced before the start by the account's copy",
       "root runs the account's maintenance program or writes its kernel",
       false,
       0777,
       nullptr,
       kTakeOverUpdateDir,
       {},
       [](Appliance& app, const RunResult& result, const std::vector<std::string>& flash,
          const UpdatePackage&) {
         ExpectRefusedUntouched(app, result, 3, flash, "is not root's own");
       }},
      {"the update directory replaced by the account's copy during the run",
       "the account's kernel reaches the flash or the boot partition",
       true,
       0777,
       nullptr,
       "",
       {OnceAt("/bin/mount", kTakeOverUpdateDir)},
       [](Appliance& app, const RunResult& result, const std::vector<std::string>&,
          const UpdatePackage& package) {
         ExpectCompleted(app, result);
         EXPECT_TRUE(app.exists("/tmp/.acted")) << "the account did not act";
         const std::string kernel = PackageFile(package, "zImage");
         EXPECT_EQ(app.flash_partition(1).value_or("").substr(0, kernel.size()), kernel);
         EXPECT_EQ(app.read_disk_file(Disk::boot, "/zImage"), std::optional<std::string>(kernel));
         EXPECT_FALSE(app.exists(kManutilRan));
       }},
      staged_names_planted(0777),
      staged_names_planted(01777),
      {"the package's zImage a FIFO",
       "the run waits on it",
       false,
       0755,
       [](Appliance& app) { return ReplacePackageFile(app, "zImage", "mkfifo"); },
       "",
       {},
       [](Appliance& app, const RunResult& result, const std::vector<std::string>& flash,
          const UpdatePackage&) {
         ExpectRefusedUntouched(app, result, 7, flash, "zImage is not a regular file");
       }},
      {"the package's zImage a link to a root-only file",
       "the root-only file's bytes go to the kernel partition",
       false,
       0755,
       [](Appliance& app) { return ReplacePackageFile(app, "zImage", "ln -s /etc/victim"); },
       "",
       {},
       [](Appliance& app, const RunResult& result, const std::vector<std::string>& flash,
          const UpdatePackage&) {
         ExpectRefusedUntouched(app, result, 7, flash, "zImage is not a regular file");
       }},
      {"a full /tmp while the recovery patch is made",
       "the old recovery patch is lost and the new one is left without its checksum file",
       false,
       0777,
       [](Appliance& app) {
         return app.write_disk_file(Disk::system, "/.tarn/patch/zImage", "old patch kernel") &&
                app.write_disk_file(Disk::system, "/.tarn/patch/checksum.tarn", "old lines\n");
       },
       "",
       // Once the flash is written: the mount of the system partition for
       // the recovery patch, in the post-actions (progress C).
       {{"/bin/mount",
         "if [ ! -e /tmp/.acted ] && /bin/grep -q '^C' /tmp/update.progress; then\n"
         "  touch /tmp/.acted\n  " +
             appliance::as_other_account(
                 "dd if=/dev/zero of=/tmp/fill bs=65536 2>/dev/null; true") +
             "\nfi\nexec \"$REAL\" \"$@\"\n"}},
       [](Appliance& app, const RunResult& result, const std::vector<std::string>&,
          const UpdatePackage& package) {
         // The design lets the update go on without a recovery patch here.
         EXPECT_EQ(result.exit_code, 0) << result.err;
         EXPECT_TRUE(app.exists("/tmp/.acted")) << "the account did not act";
         const std::optional<std::string> checksum =
             app.read_disk_file(Disk::system, "/.tarn/patch/checksum.tarn");
         // Either the old patch whole or the new one complete, never less.
         const bool old_whole = checksum == std::optional<std::string>("old lines\n") &&
                                app.read_disk_file(Disk::system, "/.tarn/patch/zImage") ==
                                    std::optional<std::string>("old patch kernel");
         const bool new_whole = checksum.has_value() && *checksum != "old lines\n" &&
                                app.read_disk_file(Disk::system, "/.tarn/patch/zImage") ==
                                    std::optional<std::string>(PackageFile(package, "zImage"));
         EXPECT_TRUE(old_whole || new_whole) << "the recovery patch is worse than before";
         EXPECT_FALSE(
             update_test::Contains(app.list_disk_dir(Disk::system, "/.tarn"), "patch.new"));
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.name) + "; must not happen: " + row.must_not);
    ApplianceConfig config;
    config.emmc = row.emmc;
    config.tmp_free_bytes = 64ull << 20;
    Appliance app(config);
    UpdatePackage package = appliance::standard_update_package();
    ASSERT_TRUE(update_test::Prepare(app, package));
    ASSERT_TRUE(app.write_file(kVictim, kVictimText, 0600));
    ASSERT_TRUE(app.write_file("/tmp/.src/zImage", kAttackerKernel));
    const mode_t top = row.volume_top;
    ASSERT_EQ(app.run_function([top] { return chmod("/volume1", top); }), 0);
    if (row.prepare) {
      ASSERT_TRUE(row.prepare(app));
    }
    RunResult planted =
        appliance::run_as_other_account(app, row.plant.empty() ? "true" : row.plant);
    ASSERT_EQ(planted.exit_code, 0) << planted.err;
    for (const auto& [program, script] : row.stand_ins) {
      ASSERT_TRUE(appliance::interpose(app, program, script));
    }
    const std::vector<std::string> flash = update_test::FlashSnapshot(app);
    RunOptions options;
    options.timeout = std::chrono::minutes(2);  // a guard against a run that hangs

    RunResult result = app.run({kUpdater}, options);

    EXPECT_FALSE(result.timed_out);
    row.expect(app, result, flash, package);
  }
}

// Two runs started 50 ms apart, again and again: one completes, the other
// is refused at once with its own status and line, and nothing is left
// half done (the recovery patch is there).
TEST(OtherAccounts, TwoRunsStartedTogetherNeverBothClaimSuccess) {
  APPLIANCE_SKIP_WITHOUT_FLASH();
  APPLIANCE_SKIP_FLASH_WRITE_WHEN_EMULATED();
  for (int attempt = 0; attempt < 3; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    Appliance app;
    ASSERT_TRUE(update_test::Prepare(app));
    RunOptions options;
    options.timeout = std::chrono::minutes(3);
    const std::string updater = kUpdater;
    RunResult both = app.run({"/bin/sh", "-c",
                              updater + " >/tmp/first.out 2>&1 & first=$!; sleep 0.05; " + updater +
                                  " >/tmp/second.out 2>&1; echo $? > /tmp/second.rc; wait $first; "
                                  "echo $? > /tmp/first.rc"},
                             options);
    ASSERT_EQ(both.exit_code, 0) << both.err;
    const std::string first = app.read_file("/tmp/first.rc").value_or("?");
    const std::string second = app.read_file("/tmp/second.rc").value_or("?");
    const std::string results =
        first.substr(0, first.find('\n')) + "," + second.substr(0, second.find('\n'));
    EXPECT_TRUE(results == "0,75" || results == "75,0") << results;
    const std::string refused_out =
        app.read_file(results == "0,75" ? "/tmp/second.out" : "/tmp/first.out").value_or("");
    EXPECT_NE(refused_out.find("updater: another update run is under way; this one changed "
                               "nothing (exit 75)"),
              std::string::npos)
        << refused_out;
    EXPECT_EQ(update_test::Phases(app).back(), "R:0");
    EXPECT_TRUE(app.read_disk_file(Disk::system, "/.tarn/patch/checksum.tarn").has_value())
        << "the recovery patch is missing";
  }
}

}  // namespace root_alone

}  // namespace

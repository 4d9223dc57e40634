/*
 * Tests the hook runner at two levels. In process, small hook functions fork, leave a marker file,
 * then return a status or die by a signal; the runner's result and the markers present show which
 * rows ran. End to end, the updater binary runs its -k pre or post mode inside a simulated
 * appliance, and each test checks its exit status, standard error, system log, vault bytes and
 * leftover library copies. Each fixture's SetUp sets the global marker path before any hook forks.
 * Pre tables stop at a failing hard row, while post tables run every row and report success.
 */
#include "hooks/hook_runner.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "hooks/ha_pre_hook.h"
#include "hooks/hook_testutil.h"
#include "hooks/vault_hook.h"
#include "tests/appliance/program_under_test.h"
#include "tests/appliance/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Hooks take no arguments: they find their marker directory here, set
// before the child is forked.
std::string g_marks;

// The marker is written by the forked child, so it outlives the child and the parent can see it;
// Ran checks only that the file exists, not what it holds.
void Mark(const char* name) { std::ofstream(g_marks + "/" + name) << "ran"; }

// The marker hooks return 0 so the runner counts them as success; the letter shows which row ran.
int MarkA() {
  Mark("a");
  return 0;
}
int MarkB() {
  Mark("b");
  return 0;
}
int MarkC() {
  Mark("c");
  return 0;
}
// The test expects 255 for this hook because an exit status keeps only its low eight bits, so -1
// reads as 255.
int FailMinusOne() {
  Mark("fail");
  return -1;
}
// Leaves no marker, so a test can see this hook only through its status.
int FailThree() { return 3; }
// Writes its marker before raising SIGTERM, so a test can tell that the hook started even though
// it never returns normally.
int KilledByTerm() {
  Mark("killed");
  raise(SIGTERM);
  return 0;
}
// SIGKILL cannot be caught or ignored, so this exercises the runner's signal path with no handler
// in the way; it leaves no marker.
int KilledByKill() {
  kill(getpid(), SIGKILL);
  return 0;
}
// Returns 1 if either the write or the flush fails, so a broken standard output shows up as a
// non-zero status.
int WritesToStdout() {
  // The child's standard output is /dev/null: writing must not fail.
  return std::fputs("hook output\n", stdout) >= 0 && std::fflush(stdout) == 0 ? 0 : 1;
}

// Each test gets a fresh temporary directory, so markers from one test never show up in another.
class HookRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Asserting here ends the test before g_marks can point at an unusable path.
    ASSERT_TRUE(dir_.ok());
    g_marks = dir_.path();
  }
  static bool Ran(const char* name) { return fs::exists(g_marks + "/" + name); }
  TempDir dir_;
};

// Each case runs its hook in its own child through UPDTForkHook. A normal return gives its exit
// code (0, 3, or -1 read as 255), and death by any signal gives -1.
TEST_F(HookRunnerTest, ForkHookGivesTheExitStatus) {
  const struct {
    const char* name;
    int (*hook)(void);
    int expected;
  } cases[] = {
      {.name = "success", .hook = MarkA, .expected = 0},
      {.name = "exit 3", .hook = FailThree, .expected = 3},
      {.name = "-1 seen as 255", .hook = FailMinusOne, .expected = 255},
      {.name = "killed by SIGTERM", .hook = KilledByTerm, .expected = -1},
      {.name = "killed by SIGKILL", .hook = KilledByKill, .expected = -1},
      {.name = "writes to standard output", .hook = WritesToStdout, .expected = 0},
      {.name = "does nothing", .hook = UPDTHookNone, .expected = 0},
  };
  for (const auto& c : cases) EXPECT_EQ(c.expected, UPDTForkHook(c.hook)) << c.name;
  // Checked after the loop: these markers prove that the success hook and the SIGTERM hook really
  // ran in their children.
  EXPECT_TRUE(Ran("a"));
  EXPECT_TRUE(Ran("killed"));
}

// A row with build 0 runs on every build. Any other row runs when the installed build is at most
// the row's build, and an installed build of 0 runs every row. For example, row 23722 runs on
// 23722, but on 23723 UPDTRunHook returns 0 without running it.
TEST_F(HookRunnerTest, RowRunsUpToItsBuildNumber) {
  const struct {
    uint32_t row_build;
    unsigned current_build;
    bool runs;
  } cases[] = {
      {.row_build = 0, .current_build = 0, .runs = true},
      {.row_build = 0, .current_build = 99999, .runs = true},
      {.row_build = 23722, .current_build = 0, .runs = true},
      {.row_build = 23722, .current_build = 23721, .runs = true},
      {.row_build = 23722, .current_build = 23722, .runs = true},
      {.row_build = 23722, .current_build = 23723, .runs = false},
  };
  for (const auto& c : cases) {
    // Every case reuses the same marker, so it is removed first; otherwise a skipped row would
    // still look as if it had run.
    fs::remove(g_marks + "/fail");
    const UPDTHookEntry row = {c.row_build, FailMinusOne, UPDT_HOOK_SOFT};
    EXPECT_EQ(c.runs ? 255 : 0, UPDTRunHook(&row, c.current_build))
        << "row " << c.row_build << ", installed " << c.current_build;
    EXPECT_EQ(c.runs, Ran("fail")) << "row " << c.row_build << ", installed " << c.current_build;
  }
  // A null row gives -1.
  EXPECT_EQ(-1, UPDTRunHook(nullptr, 0));
}

// The second hard row fails with 255, which UPDTRunPreHooks returns at once. The soft row after it
// never runs, even though its build matches. The row with a null hook ends the table.
TEST_F(HookRunnerTest, FailedHardPreRowStopsTheRun) {
  const UPDTHookEntry table[] = {
      {0, MarkA, UPDT_HOOK_HARD},
      {0, FailMinusOne, UPDT_HOOK_HARD},
      {23722, MarkB, UPDT_HOOK_SOFT},
      {0, nullptr, 0},
  };
  EXPECT_EQ(255, UPDTRunPreHooks(table, 23722));
  EXPECT_TRUE(Ran("a"));
  EXPECT_FALSE(Ran("b"));
}

// A hard row killed by a signal counts as a failure: its -1 is returned and later rows are
// skipped.
TEST_F(HookRunnerTest, KilledHardPreRowStopsTheRun) {
  const UPDTHookEntry table[] = {
      {0, KilledByTerm, UPDT_HOOK_HARD},
      {0, MarkB, UPDT_HOOK_SOFT},
      {0, nullptr, 0},
  };
  EXPECT_EQ(-1, UPDTRunPreHooks(table, 0));
  EXPECT_TRUE(Ran("killed"));
  EXPECT_FALSE(Ran("b"));
}

// Soft rows that fail, whether by status or by SIGKILL, do not stop the run. With build 23722
// installed, the 23721 row is skipped while the 23722 and 0 rows run, and the result is 0.
TEST_F(HookRunnerTest, FailedSoftPreRowLetsTheRunGoOn) {
  const UPDTHookEntry table[] = {
      {0, FailThree, UPDT_HOOK_SOFT}, {0, KilledByKill, UPDT_HOOK_SOFT},
      {23722, MarkA, UPDT_HOOK_HARD}, {23721, MarkB, UPDT_HOOK_HARD},
      {0, MarkC, UPDT_HOOK_HARD},     {0, nullptr, 0},
  };
  EXPECT_EQ(0, UPDTRunPreHooks(table, 23722));
  EXPECT_TRUE(Ran("a"));
  EXPECT_FALSE(Ran("b"));
  EXPECT_TRUE(Ran("c"));
}

// Post runs ignore the row type: a failing hard row and a killed hard row both run, the row after
// them still runs, and the result is 0.
TEST_F(HookRunnerTest, PostRunRunsEveryRowAndSucceeds) {
  const UPDTHookEntry table[] = {
      {0, FailMinusOne, UPDT_HOOK_HARD},
      {0, KilledByTerm, UPDT_HOOK_HARD},
      {0, MarkA, UPDT_HOOK_HARD},
      {0, nullptr, 0},
  };
  EXPECT_EQ(0, UPDTRunPostHooks(table, 0));
  EXPECT_TRUE(Ran("fail"));
  EXPECT_TRUE(Ran("killed"));
  EXPECT_TRUE(Ran("a"));
}

// Pins the tables that ship. The pre table holds a no-op hard row, the UPDTHAUpdatePreHook hard
// row, and the vault re-key as a soft row for builds up to 23722, then the terminator. The post
// table holds only the no-op row.
TEST(HookTables, HoldTheDesignedRows) {
  const UPDTHookEntry* pre = kUPDTPreHooks;
  EXPECT_EQ(0u, pre[0].build_number);
  EXPECT_EQ(&UPDTHookNone, pre[0].hook);
  EXPECT_EQ(UPDT_HOOK_HARD, pre[0].type);
  EXPECT_EQ(0u, pre[1].build_number);
  EXPECT_EQ(&UPDTHAUpdatePreHook, pre[1].hook);
  EXPECT_EQ(UPDT_HOOK_HARD, pre[1].type);
  EXPECT_EQ(23722u, pre[2].build_number);
  // The cast picks the overload of UpdateTarnPKIVaultKey that takes no arguments; the name also
  // has an overload taking a VaultMachine.
  EXPECT_EQ(static_cast<int (*)(void)>(&UpdateTarnPKIVaultKey), pre[2].hook);
  EXPECT_EQ(UPDT_HOOK_SOFT, pre[2].type);
  EXPECT_EQ(nullptr, pre[3].hook);

  EXPECT_EQ(0u, kUPDTPostHooks[0].build_number);
  EXPECT_EQ(&UPDTHookNone, kUPDTPostHooks[0].hook);
  EXPECT_EQ(UPDT_HOOK_HARD, kUPDTPostHooks[0].type);
  EXPECT_EQ(nullptr, kUPDTPostHooks[1].hook);
}

// The -k modes of the updater, run in the simulated appliance.
namespace runs {

using hook_appliance::Log;
using vault_identity::Bytes;

// A path inside the appliance, not on the host.
const char kUpdater[] = "/volume1/upd@te/updater";
// The updater's log line for running the vault row; the leading 3 is the syslog error severity as
// formatted by Log.
const char kRunsVaultRow[] = "3 updater_hook: execute hook action for version: 23722";

// Each test starts from an appliance with the updater installed, /initrd present, high
// availability supported but switched off, identity files written, and a vault sealed with the
// legacy key. legacy_ keeps those bytes so tests can check whether the vault was left untouched.
class UpdaterHookRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    APPLIANCE_SKIP_WITHOUT_SANDBOX();
    // The appliance is built here, after the skip check, which is why app_ is optional.
    app_.emplace(hook_appliance::Config());
    ASSERT_TRUE(app_->ok()) << app_->error();
    ASSERT_TRUE(appliance::install_updater(*app_));
    ASSERT_TRUE(app_->make_dirs("/initrd"));
    ASSERT_TRUE(hook_appliance::WriteConfiguration(*app_));
    ASSERT_TRUE(hook_appliance::WriteIdentity(*app_));
    legacy_ = vault_identity::Seal(vault_identity::Plaintext(), vault_identity::LegacyKey());
    ASSERT_TRUE(hook_appliance::WriteVault(*app_, legacy_));
  }

  // The updater reads buildnumber from this file to decide which rows run.
  void SetBuild(const std::string& build) {
    ASSERT_TRUE(
        app_->write_keys("/etc.defaults/VERSION", {{"majorversion", "7"}, {"buildnumber", build}}));
  }

  // Runs updater -k mode; its exit status. Nothing is written to standard
  // output, and to standard error only the line of a failed run.
  int Run(const char* mode, const std::vector<std::string>& prefix = {}) {
    // prefix is a wrapper command. When the updater needs the emulator, the emulator is named
    // explicitly after the wrapper so that the wrapper starts it, and its -0 option gives the
    // updater its own path as its name.
    std::vector<std::string> argv = prefix;
    if (!prefix.empty() && program_under_test::UpdaterNeedsEmulator()) {
      argv.insert(argv.end(), {program_under_test::kAarch64Emulator, "-0", kUpdater});
    }
    argv.insert(argv.end(), {kUpdater, "-k", mode});
    appliance::RunResult result = app_->run(argv);
    // Standard output must stay empty. For standard error, a pre run exiting 255 must print
    // exactly "updater: a pre-update hook failed (exit 255)", and a run exiting 0 must print
    // nothing.
    EXPECT_EQ("", result.out);
    // A failed run says so in one line.
    EXPECT_EQ(result.exit_code == 0
                  ? std::string()
                  : "updater: a " + std::string(mode) + "-update hook failed (exit " +
                        std::to_string(result.exit_code) + ")\n",
              result.err);
    return result.exit_code;
  }

  // A healthy pair on which the peer's name cannot be read.
  void BreakClusterHook() {
    // The flag files and the healthy status make the cluster row see a running pair; the empty
    // --remote-name answer then makes that row fail.
    ASSERT_TRUE(app_->write_file("/tmp/.ha.running", ""));
    ASSERT_TRUE(app_->write_file("/tmp/ha_role_active", ""));
    ASSERT_TRUE(app_->answer("tarnha", {"--status"}, "healthy\n"));
    ASSERT_TRUE(app_->answer("tarnha", {"--remote-name"}, ""));
  }

  std::optional<appliance::Appliance> app_;
  Bytes legacy_;
};

// Build 23722 runs the vault row: the vault is re-keyed in place.
TEST_F(UpdaterHookRunTest, Build23722RekeysTheVault) {
  // 23722 is the vault row's own build, so the row runs.
  SetBuild("23722");
  EXPECT_EQ(0, Run("pre"));
  std::vector<std::string> log = Log(*app_);
  EXPECT_EQ((std::vector<std::string>{"3 updater: Start of the updater...", kRunsVaultRow}), log);

  Bytes vault = hook_appliance::ReadVault(*app_);
  // Re-keying keeps the sealed size.
  ASSERT_EQ(512u, vault.size());
  EXPECT_EQ(vault_identity::Plaintext(),
            vault_identity::Open(vault, hook_appliance::UpdaterNewKey()));
  std::optional<struct stat> st = app_->lstat(hook_appliance::kVaultPath);
  ASSERT_TRUE(st);
  EXPECT_EQ(0u, st->st_uid);
  EXPECT_EQ(0u, st->st_gid);
  // 0100400 is a regular file with mode 0400, as WriteNewVault creates it and VaultFixOwner sets
  // it.
  EXPECT_EQ(0100400u, st->st_mode);
  // A successful re-key removes every package library copy and leaves no .new file behind.
  EXPECT_EQ(0, hook_appliance::LibrariesLeft(*app_));
  EXPECT_FALSE(app_->exists("/.system_info/Sone.9.new"));
}

// With 23723 installed, the vault row is skipped without a log line; the vault bytes and the 8
// library copies written in SetUp all stay.
TEST_F(UpdaterHookRunTest, Build23723SkipsTheVaultRowSilently) {
  SetBuild("23723");
  EXPECT_EQ(0, Run("pre"));
  std::vector<std::string> log = Log(*app_);
  EXPECT_EQ((std::vector<std::string>{"3 updater: Start of the updater..."}), log);
  EXPECT_EQ(legacy_, hook_appliance::ReadVault(*app_));
  EXPECT_EQ(8, hook_appliance::LibrariesLeft(*app_));
}

// Without a version file every row runs: the cluster row asks for the
// high-availability state (and leaves its marker), the vault row re-keys.
TEST_F(UpdaterHookRunTest, MissingVersionFileRunsEveryRow) {
  // Without the version file the updater logs the failure and runs every row, as with build 0.
  ASSERT_TRUE(app_->remove("/etc.defaults/VERSION"));
  EXPECT_EQ(0, Run("pre"));
  std::vector<std::string> log = Log(*app_);
  EXPECT_EQ(
      (std::vector<std::string>{"3 updater: Start of the updater...",
                                "3 updater_hook: Failed to get buildnum from /etc.defaults/VERSION",
                                kRunsVaultRow}),
      log);
  // With high availability off, the cluster row leaves this marker.
  EXPECT_TRUE(app_->exists("/tmp/.ha.not.running"));
  EXPECT_EQ(vault_identity::Plaintext(), vault_identity::Open(hook_appliance::ReadVault(*app_),
                                                              hook_appliance::UpdaterNewKey()));
}

// The hard cluster row fails with 255, so the run stops before the vault row. The vault and the
// library copies stay unchanged, and the log ends with the interruption line.
TEST_F(UpdaterHookRunTest, FailingClusterHookStopsThePreRun) {
  SetBuild("23722");
  BreakClusterHook();
  EXPECT_EQ(255, Run("pre"));
  std::vector<std::string> log = Log(*app_);
  EXPECT_EQ((std::vector<std::string>{
                "3 updater: Start of the updater...",
                "3 updater_hook_pre_lib: Failed to get remote host name",
                "3 updater_hook: failed to execute action: 0",
                "3 updater_hook: upgrade flow is interruptted by hard type pre-hook, err=255",
            }),
            log);
  EXPECT_EQ(legacy_, hook_appliance::ReadVault(*app_));
  EXPECT_EQ(8, hook_appliance::LibrariesLeft(*app_));
}

// With the vault removed, the soft vault row fails at load and logs it, yet the pre run exits 0
// and no library copy is removed.
TEST_F(UpdaterHookRunTest, FailingVaultHookStillSucceeds) {
  SetBuild("23722");
  ASSERT_TRUE(app_->remove(hook_appliance::kVaultPath));
  EXPECT_EQ(0, Run("pre"));
  std::vector<std::string> log = Log(*app_);
  EXPECT_EQ((std::vector<std::string>{
                "3 updater: Start of the updater...",
                kRunsVaultRow,
                "2 unable to load the Vault (open), No such file or directory",
                "3 updater_hook_pre_lib: UpdateTarnPKIVaultKey fail (load)",
                "3 updater_hook: failed to execute action: 23722",
            }),
            log);
  EXPECT_EQ(8, hook_appliance::LibrariesLeft(*app_));
}

// The vault hook's child dies of SIGXFSZ while it writes the new vault: the
// row fails with the signal named, and the old vault is whole.
TEST_F(UpdaterHookRunTest, HookKilledBySignalIsAFailure) {
  SetBuild("23722");
  EXPECT_EQ(0, Run("pre", {"/usr/bin/prlimit", "--fsize=100"}));
  std::vector<std::string> log = Log(*app_);
  EXPECT_EQ((std::vector<std::string>{
                "3 updater: Start of the updater...",
                kRunsVaultRow,
                "3 updater_hook: hook ended by signal " + std::to_string(SIGXFSZ),
                "3 updater_hook: failed to execute action: 23722",
            }),
            log);
  EXPECT_EQ(legacy_, hook_appliance::ReadVault(*app_));
  EXPECT_EQ(8, hook_appliance::LibrariesLeft(*app_));
}

// A parent that hands SIGCHLD on ignored, or with SA_NOCLDWAIT, does not make
// a failed child count as success: the cluster hook's copy to the peer
// (rsync exits 7) fails and stops the pre run, and the peer is not told.
TEST_F(UpdaterHookRunTest, FailedChildStopsThePreRunWhateverSigchldWasInherited) {
  SetBuild("23723");
  ASSERT_TRUE(app_->write_file("/tmp/.ha.running", ""));
  ASSERT_TRUE(app_->write_file("/tmp/ha_role_active", ""));
  ASSERT_TRUE(app_->answer("tarnha", {"--status"}, "healthy\n"));
  ASSERT_TRUE(app_->answer("tarnha", {"--remote-name"}, "nas-b\n"));
  ASSERT_TRUE(app_->answer("tarnha", {"--remote-drbdip"}, "169.254.1.2\n"));
  std::ifstream sample(SOURCE_DIR "/hooks/testdata/handle_ais.sh");
  ASSERT_TRUE(app_->write_file(
      "/tmp/ha/handle_ais.sh",
      std::string(std::istreambuf_iterator<char>(sample), std::istreambuf_iterator<char>()), 0755));
  ASSERT_TRUE(app_->answer_any("rsync", "", 7));
  for (appliance::ChildSignal signal :
       {appliance::ChildSignal::kDefault, appliance::ChildSignal::kIgnored,
        appliance::ChildSignal::kNoChildWait}) {
    appliance::RunOptions options;
    options.child_signal = signal;
    appliance::RunResult result = app_->run({kUpdater, "-k", "pre"}, options);
    EXPECT_EQ(255, result.exit_code) << static_cast<int>(signal);
    EXPECT_TRUE(app_->calls("crm_node").empty()) << static_cast<int>(signal);
  }
  EXPECT_EQ(3u, app_->calls("rsync").size());
}

// The cases run in order on one appliance: the third writes the version file back after the second
// removed it. Every post run must exit 0 without touching the vault or calling tarnha.
TEST_F(UpdaterHookRunTest, PostRunSucceeds) {
  const struct {
    const char* name;
    bool version_file;
    bool cluster_broken;
  } cases[] = {
      {.name = "installed build 23722", .version_file = true, .cluster_broken = false},
      {.name = "no version file", .version_file = false, .cluster_broken = false},
      {.name = "broken cluster tools", .version_file = true, .cluster_broken = true},
  };
  for (const auto& c : cases) {
    if (c.version_file) {
      SetBuild("23722");
    } else {
      ASSERT_TRUE(app_->remove("/etc.defaults/VERSION"));
    }
    if (c.cluster_broken) BreakClusterHook();
    EXPECT_EQ(0, Run("post")) << c.name;
    // The post table holds no vault or cluster work.
    EXPECT_EQ(legacy_, hook_appliance::ReadVault(*app_)) << c.name;
    EXPECT_TRUE(app_->calls("tarnha").empty()) << c.name;
  }
}

}  // namespace runs

}  // namespace

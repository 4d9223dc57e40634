#include "hooks/hook_runner.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "hooks/ha_pre_hook.h"
#include "hooks/vault_hook.h"
#include "libtarn/testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Hooks take no arguments: they find their marker directory here, set
// before the child is forked.
std::string g_marks;

void Mark(const char* name) { std::ofstream(g_marks + "/" + name) << "ran"; }

int MarkA() { Mark("a"); return 0; }
int MarkB() { Mark("b"); return 0; }
int MarkC() { Mark("c"); return 0; }
int FailMinusOne() { Mark("fail"); return -1; }
int FailThree() { return 3; }
int KilledByTerm() {
  Mark("killed");
  raise(SIGTERM);
  return 0;
}
int KilledByKill() {
  kill(getpid(), SIGKILL);
  return 0;
}
int WritesToStdout() {
  // The child's standard output is /dev/null: writing must not fail.
  return std::fputs("hook output\n", stdout) >= 0 && std::fflush(stdout) == 0 ? 0 : 1;
}

class HookRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    g_marks = dir_.path();
  }
  static bool Ran(const char* name) { return fs::exists(g_marks + "/" + name); }
  TempDir dir_;
};

TEST_F(HookRunnerTest, ForkHookGivesTheExitStatus) {
  const struct {
    const char* name;
    int (*hook)(void);
    int expected;
  } cases[] = {
      {"success", MarkA, 0},
      {"exit 3", FailThree, 3},
      {"-1 seen as 255", FailMinusOne, 255},
      {"killed by SIGTERM", KilledByTerm, -1},
      {"killed by SIGKILL", KilledByKill, -1},
      {"writes to standard output", WritesToStdout, 0},
      {"does nothing", UPDTHookNone, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(c.expected, UPDTForkHook(c.hook)) << c.name;
  EXPECT_TRUE(Ran("a"));
  EXPECT_TRUE(Ran("killed"));
}

TEST_F(HookRunnerTest, RowRunsUpToItsBuildNumber) {
  const struct {
    uint32_t row_build;
    unsigned current_build;
    bool runs;
  } cases[] = {
      {0, 0, true},         {0, 99999, true},     {23722, 0, true},
      {23722, 23721, true}, {23722, 23722, true}, {23722, 23723, false},
  };
  for (const auto& c : cases) {
    fs::remove(g_marks + "/fail");
    const UPDTHookEntry row = {c.row_build, FailMinusOne, UPDT_HOOK_SOFT};
    EXPECT_EQ(c.runs ? 255 : 0, UPDTRunHook(&row, c.current_build))
        << "row " << c.row_build << ", installed " << c.current_build;
    EXPECT_EQ(c.runs, Ran("fail")) << "row " << c.row_build << ", installed " << c.current_build;
  }
  EXPECT_EQ(-1, UPDTRunHook(nullptr, 0));
}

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

TEST_F(HookRunnerTest, FailedSoftPreRowLetsTheRunGoOn) {
  const UPDTHookEntry table[] = {
      {0, FailThree, UPDT_HOOK_SOFT},
      {0, KilledByKill, UPDT_HOOK_SOFT},
      {23722, MarkA, UPDT_HOOK_HARD},
      {23721, MarkB, UPDT_HOOK_HARD},
      {0, MarkC, UPDT_HOOK_HARD},
      {0, nullptr, 0},
  };
  EXPECT_EQ(0, UPDTRunPreHooks(table, 23722));
  EXPECT_TRUE(Ran("a"));
  EXPECT_FALSE(Ran("b"));
  EXPECT_TRUE(Ran("c"));
}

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

TEST(HookTables, HoldTheDesignedRows) {
  const UPDTHookEntry* pre = kUPDTPreHooks;
  EXPECT_EQ(0u, pre[0].build_number);
  EXPECT_EQ(&UPDTHookNone, pre[0].hook);
  EXPECT_EQ(UPDT_HOOK_HARD, pre[0].type);
  EXPECT_EQ(0u, pre[1].build_number);
  EXPECT_EQ(&UPDTHAUpdatePreHook, pre[1].hook);
  EXPECT_EQ(UPDT_HOOK_HARD, pre[1].type);
  EXPECT_EQ(23722u, pre[2].build_number);
  EXPECT_EQ(static_cast<int (*)(void)>(&UpdateTarnPKIVaultKey), pre[2].hook);
  EXPECT_EQ(UPDT_HOOK_SOFT, pre[2].type);
  EXPECT_EQ(nullptr, pre[3].hook);

  EXPECT_EQ(0u, kUPDTPostHooks[0].build_number);
  EXPECT_EQ(&UPDTHookNone, kUPDTPostHooks[0].hook);
  EXPECT_EQ(UPDT_HOOK_HARD, kUPDTPostHooks[0].type);
  EXPECT_EQ(nullptr, kUPDTPostHooks[1].hook);
}

}  // namespace

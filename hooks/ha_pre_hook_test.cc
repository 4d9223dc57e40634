/*
 * Tests the pre-update high-availability hook in two ways. The first runs only the sed expression,
 * with the real sed, over a copy of a sample handler in a temporary directory. The second runs the
 * whole hook inside a simulated appliance, whose tools record each call's arguments and give
 * preset answers. Each appliance test sets up markers and answers, runs the hook, then checks its
 * result, the logged lines, the recorded calls and whether the handler script changed. Tests that
 * loop over cases call SetUp again on each pass, so every case starts from a fresh appliance and a
 * fresh handler.
 */
#include "hooks/ha_pre_hook.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "hooks/hook_testutil.h"
#include "tests/appliance/other_account.h"
#include "tests/appliance/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// An unreadable or missing file gives an empty vector; getline drops each line break, so a final
// newline adds no empty last line.
std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Runs argv[0] with argv; its exit status, or -1.
int RunProgram(const std::vector<std::string>& args) {
  // The child exits with 127 when execv fails; a failed wait or a child ended by a signal gives
  // -1, so callers can tell a crash from a normal non-zero exit.
  pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

class SedExpressionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    script_ = dir_.file("handle_ais.sh");
    // sed edits this copy in place, so the sample under testdata stays as it was.
    fs::copy_file(SOURCE_DIR "/hooks/testdata/handle_ais.sh", script_);
  }

  // The expression reaches sed as one argv element and never passes through a shell.
  int Sed() { return RunProgram({"/bin/sed", "-i", UPDTHAPreBranchSedExpression(), script_}); }

  TempDir dir_;
  std::string script_;
};

// The branch lands once, whole, right before the "STRUCT  " branch, and the
// handler stays valid shell.
TEST_F(SedExpressionTest, InsertsTheBranchBeforeStruct) {
  const std::vector<std::string> branch =
      ReadLines(SOURCE_DIR "/hooks/testdata/updt_pre_branch.txt");
  // 26 matches the number of lines in the hook's own branch table, so the file and that table must
  // change together.
  ASSERT_EQ(26u, branch.size());
  const std::vector<std::string> before = ReadLines(script_);

  ASSERT_EQ(0, Sed());

  const std::vector<std::string> after = ReadLines(script_);
  // The count grows by exactly the branch's length only when a single line of the sample carries
  // the "STRUCT  " label; sed's address matches every such line and would insert the branch before
  // each one.
  ASSERT_EQ(before.size() + branch.size(), after.size());
  auto label = std::find(after.begin(), after.end(), "\"UPDT_PRE\")");
  ASSERT_NE(after.end(), label);
  EXPECT_EQ(1, std::count(after.begin(), after.end(), "\"UPDT_PRE\")"));
  const size_t at = static_cast<size_t>(label - after.begin());
  for (size_t i = 0; i < branch.size(); ++i)
    EXPECT_EQ(branch[i], after[at + i]) << "line " << i + 1;
  EXPECT_EQ("\"STRUCT  \")", after[at + branch.size()]);
  // Cutting the branch back out must give the original lines, which shows sed changed nothing
  // else.
  std::vector<std::string> rest(after.begin(), after.begin() + static_cast<long>(at));
  rest.insert(rest.end(), after.begin() + static_cast<long>(at + branch.size()), after.end());
  EXPECT_EQ(before, rest);

  // sh -n only parses the script; none of it runs.
  EXPECT_EQ(0, RunProgram({"/bin/sh", "-n", script_}));
}

TEST_F(SedExpressionTest, ScriptWithoutStructBranchIsLeftAlone) {
  // This case statement has no "STRUCT  " line, so the address never matches and the insert never
  // fires.
  std::ofstream(script_, std::ios::trunc) << "#!/bin/sh\ncase \"$1\" in\n*) ;;\nesac\n";
  const std::vector<std::string> before = ReadLines(script_);
  // sed still exits 0 when its address matched nothing.
  EXPECT_EQ(0, Sed());
  EXPECT_EQ(before, ReadLines(script_));
}

TEST(SedExpression, HoldsEachBackslashOfTheBranchTwice) {
  const std::string expression = UPDTHAPreBranchSedExpression();
  // The expression opens with the address and the insert command, followed by the first lines
  // joined by the two characters backslash and n rather than by line breaks.
  EXPECT_EQ(0u, expression.find("/\"STRUCT  \")/ i \"UPDT_PRE\")\\nlog \"[UPDT_PRE]\"\\n{\\n"));
  // The branch's single backslashes before < and > appear doubled here, so that sed's insert turns
  // each pair back into one.
  EXPECT_NE(std::string::npos,
            expression.find("grep \"\\\\<$($HA_PREFIX/sbin/tarnha --local-name)\\\\>\")"));
  // A real line break inside the argument would end sed's insert text early.
  EXPECT_EQ(std::string::npos, expression.find('\n'));
  // The last branch line closes the expression, with no separator after it.
  EXPECT_EQ(";;", expression.substr(expression.size() - 2));
}

// The hook itself, run inside the simulated appliance with stand-ins for the
// high-availability tool, rsync and crm_node, and the real sed.
namespace appliance_runs {

using Argv = std::vector<std::string>;

// Both constants must match the hook's own, because the tests compare the recorded argv against
// them word for word.
const char kScript[] = "/tmp/ha/handle_ais.sh";
const char kPasswordFile[] = "--password-file=/sjv/ihtt/hoogud/fcm/jqsxdofm/lvwbn.xm";

// app_ is optional so that SetUp can emplace a fresh appliance over the old one when a looping
// test resets between cases.
class HaPreHookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    APPLIANCE_SKIP_WITHOUT_SANDBOX();
    app_.emplace(hook_appliance::Config());
    ASSERT_TRUE(app_->ok()) << app_->error();
    ASSERT_TRUE(hook_appliance::WriteConfiguration(*app_));
    // sample_ is the handler before any edit; tests compare the script against it to show the hook
    // left it alone.
    sample_ = read_file(SOURCE_DIR "/hooks/testdata/handle_ais.sh");
    ASSERT_FALSE(sample_.empty());
    ASSERT_TRUE(app_->write_file(kScript, sample_, 0755));
  }

  // This node runs the pair in the active role.
  void ActivePair() {
    // The tests create these two marker files to make this node a running member of the pair in
    // the active role.
    ASSERT_TRUE(app_->write_file("/tmp/.ha.running", ""));
    ASSERT_TRUE(app_->write_file("/tmp/ha_role_active", ""));
  }

  // The tool's answers of a healthy pair whose peer is peer_name.
  void HealthyPeer(const std::string& peer_name = "nas-b") {
    ASSERT_TRUE(app_->answer("tarnha", {"--status"}, "healthy\n"));
    ASSERT_TRUE(app_->answer("tarnha", {"--remote-name"}, peer_name + "\n"));
    // The second line checks that only the first line of the answer becomes the peer's address.
    ASSERT_TRUE(app_->answer("tarnha", {"--remote-drbdip"}, "169.254.1.2\nsecond line\n"));
  }

  int RunHook() {
    // The hook runs inside the appliance, so its tool calls reach that appliance's recording
    // tools.
    return app_->run_function([] { return UPDTHAUpdatePreHook(); });
  }

  std::vector<std::string> Log() { return hook_appliance::Log(*app_); }

  std::vector<Argv> Calls(const char* tool) { return app_->calls(tool); }

  // True only when none of the three tools was called and the handler script is byte for byte the
  // sample.
  bool NoProgramStarted() {
    return Calls("tarnha").empty() && Calls("rsync").empty() && Calls("crm_node").empty() &&
           app_->read_file(kScript) == sample_;
  }

  std::optional<appliance::Appliance> app_;
  std::string sample_;
};

TEST_F(HaPreHookTest, NothingToDoStartsNoProgram) {
  const struct {
    const char* name;
    bool running;
    bool active;
    bool pairwatch;
  } cases[] = {
      {.name = "high availability not running",
       .running = false,
       .active = true,
       .pairwatch = false},
      {.name = "not the active node", .running = true, .active = false, .pairwatch = false},
      {.name = "Pairwatch installed", .running = true, .active = true, .pairwatch = true},
  };
  // Every case also gets a healthy peer's answers, so a hook that went past its early checks would
  // call the tool and NoProgramStarted would fail.
  for (const auto& c : cases) {
    SetUp();
    if (c.running) {
      ASSERT_TRUE(app_->write_file("/tmp/.ha.running", ""));
    }
    if (c.active) {
      ASSERT_TRUE(app_->write_file("/tmp/ha_role_active", ""));
    }
    if (c.pairwatch) {
      ASSERT_TRUE(app_->write_file("/var/packages/Pairwatch/INFO", "package=\"Pairwatch\"\n"));
    }
    HealthyPeer();
    EXPECT_EQ(0, RunHook()) << c.name;
    EXPECT_TRUE(NoProgramStarted()) << c.name;
    // These early returns log nothing.
    EXPECT_TRUE(Log().empty()) << c.name;
  }
}

TEST_F(HaPreHookTest, UnhealthyPairIsSkipped) {
  ActivePair();
  // fscanf with %63s reads only the first word, so the log names "degraded" and the hook returns 0
  // after a single tool call.
  ASSERT_TRUE(app_->answer("tarnha", {"--status"}, "degraded since 10:00\n"));
  EXPECT_EQ(0, RunHook());
  // The leading 3 is the level LOG_ERR.
  EXPECT_EQ((std::vector<std::string>{
                "3 updater_hook_pre_lib: HA is not healthy(degraded), skip run pre hook"}),
            Log());
  EXPECT_EQ((std::vector<Argv>{{"/usr/tarn/tarnha/sbin/tarnha", "--status"}}), Calls("tarnha"));
  EXPECT_TRUE(Calls("rsync").empty());
  EXPECT_EQ(sample_, app_->read_file(kScript));
}

// A tool answer that cannot be used stops the hook before the script is
// touched.
TEST_F(HaPreHookTest, UnreadableAnswersFail) {
  // A null field registers no answer for that option. An empty status makes fscanf reach end of
  // input instead of returning 1, and a blank name leaves %s no word to read. For the address,
  // only the first line is read, and here it is empty once stripped, so the address on the second
  // line is never used.
  const struct {
    const char* name;
    const char* status;
    const char* peer_name;
    const char* peer_address;
    const char* message;
  } cases[] = {
      {.name = "no status",
       .status = nullptr,
       .peer_name = "nas-b\n",
       .peer_address = "169.254.1.2\n",
       .message = "Failed to get HA status"},
      {.name = "empty status",
       .status = "",
       .peer_name = "nas-b\n",
       .peer_address = "169.254.1.2\n",
       .message = "Failed to get HA status"},
      {.name = "no peer name",
       .status = "healthy\n",
       .peer_name = nullptr,
       .peer_address = "169.254.1.2\n",
       .message = "Failed to get remote host name"},
      {.name = "empty peer name",
       .status = "healthy\n",
       .peer_name = "",
       .peer_address = "169.254.1.2\n",
       .message = "Failed to get remote host name"},
      {.name = "blank peer name",
       .status = "healthy\n",
       .peer_name = " \n",
       .peer_address = "169.254.1.2\n",
       .message = "Failed to get remote host name"},
      {.name = "no peer address",
       .status = "healthy\n",
       .peer_name = "nas-b\n",
       .peer_address = nullptr,
       .message = "Failed to get remote drbd ip"},
      {.name = "empty peer address line",
       .status = "healthy\n",
       .peer_name = "nas-b\n",
       .peer_address = "\n169.254.1.2\n",
       .message = "Failed to get remote drbd ip"},
  };
  for (const auto& c : cases) {
    SetUp();
    ActivePair();
    if (c.status) {
      ASSERT_TRUE(app_->answer("tarnha", {"--status"}, c.status));
    }
    if (c.peer_name) {
      ASSERT_TRUE(app_->answer("tarnha", {"--remote-name"}, c.peer_name));
    }
    if (c.peer_address) {
      ASSERT_TRUE(app_->answer("tarnha", {"--remote-drbdip"}, c.peer_address));
    }
    EXPECT_EQ(-1, RunHook()) << c.name;
    EXPECT_EQ((std::vector<std::string>{std::string("3 updater_hook_pre_lib: ") + c.message}),
              Log())
        << c.name;
    // The script stays untouched because the hook reads all three answers before its ownership
    // check and the sed edit.
    EXPECT_EQ(sample_, app_->read_file(kScript)) << c.name;
    EXPECT_TRUE(Calls("rsync").empty()) << c.name;
    EXPECT_TRUE(Calls("crm_node").empty()) << c.name;
  }
}

// The whole way: the branch is added once before "STRUCT  ", the script is
// sent to the peer's module and the peer is told.
TEST_F(HaPreHookTest, PreparesThePeer) {
  ActivePair();
  HealthyPeer();
  EXPECT_EQ(0, RunHook());
  EXPECT_TRUE(Log().empty());

  // Calls appear in order: three questions to the tool, then one copy to the peer's module and one
  // message naming the peer.
  EXPECT_EQ((std::vector<Argv>{{"/usr/tarn/tarnha/sbin/tarnha", "--status"},
                               {"/usr/tarn/tarnha/sbin/tarnha", "--remote-name"},
                               {"/usr/tarn/tarnha/sbin/tarnha", "--remote-drbdip"}}),
            Calls("tarnha"));
  EXPECT_EQ((std::vector<Argv>{{"/usr/bin/rsync", "--port=874", "-ltsRcp", kPasswordFile, kScript,
                                "root@169.254.1.2::tarnha_root"}}),
            Calls("rsync"));
  EXPECT_EQ((std::vector<Argv>{{"/bin/crm_node", "--node=nas-b", "--mesg=UPDT_PRE"}}),
            Calls("crm_node"));

  std::optional<std::string> edited = app_->read_file(kScript);
  ASSERT_TRUE(edited);
  const std::string branch = read_file(SOURCE_DIR "/hooks/testdata/updt_pre_branch.txt");
  // The branch must appear once, end exactly where the "STRUCT  " label begins, and leave the
  // sample unchanged when cut out.
  size_t at = edited->find(branch);
  ASSERT_NE(std::string::npos, at) << *edited;
  // Searching from at + 1 finds any later copy of the label.
  EXPECT_EQ(std::string::npos, edited->find("\"UPDT_PRE\")", at + 1));
  // Example: a 1000-byte branch at offset 5000 puts the label at 6000.
  EXPECT_EQ(at, edited->find("\"STRUCT  \")") - branch.size());
  EXPECT_EQ(sample_, edited->substr(0, at) + edited->substr(at + branch.size()));
  // The syntax check runs inside the appliance, on the edited file there.
  appliance::RunResult check = app_->run({"/bin/sh", "-n", kScript});
  EXPECT_EQ(0, check.exit_code) << check.err;
}

// Outside text reaches the programs as single arguments, never as shell text.
TEST_F(HaPreHookTest, PeerNameIsOneArgument) {
  ActivePair();
  // ${IFS} stands in for spaces, so the word read with %s keeps all the shell characters; " extra
  // words" after the first space is dropped by that read.
  HealthyPeer("nas-b;touch${IFS}/tmp/owned$(touch${IFS}/tmp/owned)'\"` extra words");
  EXPECT_EQ(0, RunHook());
  // The name arrives in one argument, shell characters and all; /tmp/owned never appearing shows
  // that no shell expanded it.
  EXPECT_EQ((std::vector<Argv>{{"/bin/crm_node",
                                "--node=nas-b;touch${IFS}/tmp/owned$(touch${IFS}/tmp/owned)'\"`",
                                "--mesg=UPDT_PRE"}}),
            Calls("crm_node"));
  EXPECT_FALSE(app_->exists("/tmp/owned"));
}

// sed failing to edit (status 1) does not stop the hook; rsync failing does,
// before the peer is told.
TEST_F(HaPreHookTest, SedFailureGoesOnRsyncFailureStops) {
  ActivePair();
  HealthyPeer();
  // The sed written here records its arguments and exits 1, a normal exit that the hook's exited
  // policy lets through.
  ASSERT_TRUE(
      app_->write_file("/bin/sed", "#!/bin/sh\necho \"$@\" > /tmp/sed.args\nexit 1\n", 0755));
  // rsync called with the hook's arguments answers with exit status 1.
  ASSERT_TRUE(app_->answer(
      "rsync", {"--port=874", "-ltsRcp", kPasswordFile, kScript, "root@169.254.1.2::tarnha_root"},
      "", 1));
  EXPECT_EQ(-1, RunHook());
  EXPECT_EQ((std::vector<std::string>{
                "3 updater_hook_pre_lib: Failed to sync the updated handle ais file to remote"}),
            Log());
  // The file shows that the replacement sed really ran before rsync.
  EXPECT_TRUE(app_->exists("/tmp/sed.args"));
  EXPECT_EQ(1u, Calls("rsync").size());
  EXPECT_TRUE(Calls("crm_node").empty());
}

// Only a sed that could not be started or did not end normally stops the
// hook.
TEST_F(HaPreHookTest, KilledSedFails) {
  ActivePair();
  HealthyPeer();
  // This sed kills itself with SIGKILL, so it never exits normally and the hook stops at the sed
  // step.
  ASSERT_TRUE(app_->write_file("/bin/sed", "#!/bin/sh\nkill -KILL $$\n", 0755));
  EXPECT_EQ(-1, RunHook());
  EXPECT_EQ((std::vector<std::string>{
                "3 updater_hook_pre_lib: Failed to sed file: /tmp/ha/handle_ais.sh"}),
            Log());
  EXPECT_TRUE(Calls("rsync").empty());
  EXPECT_TRUE(Calls("crm_node").empty());
}

// The handler script goes to the peer, which runs it as root: one that
// another account could have put or changed in /tmp is neither edited nor
// copied, and the hook fails. Their markers do not make this node active.
TEST_F(HaPreHookTest, HandlerScriptOrMarkersOfAnotherAccountAreNotUsed) {
  // Each case first changes the appliance as root, then plants files as another account, and
  // expects the given result from the hook.
  const struct {
    const char* name;
    const char* as_root;  // run first, as root
    const char* plant;    // then, as the other account
    int result;
  } cases[] = {
      {.name = "directory of another account",
       .as_root = "rm -rf /tmp/ha",
       .plant = "mkdir /tmp/ha && cp /tmp/ha.sample /tmp/ha/handle_ais.sh",
       .result = -1},
      {.name = "script of another account",
       .as_root = "chown 65534 /tmp/ha/handle_ais.sh",
       .plant = "true",
       .result = -1},
      {.name = "script a link to root's copy",
       .as_root = "mv /tmp/ha/handle_ais.sh /tmp/ha.root && chmod 1777 /tmp/ha",
       .plant = "ln -s /tmp/ha.root /tmp/ha/handle_ais.sh",
       .result = -1},
      {.name = "markers of another account",
       .as_root = "rm -f /tmp/.ha.running /tmp/ha_role_active",
       .plant = "touch /tmp/.ha.running /tmp/ha_role_active",
       .result = 0},
  };
  // The cases cover a /tmp/ha recreated by the other account, a script owned by 65534, and a
  // sticky world-writable /tmp/ha where the other account adds a symlink to root's copy; the link
  // is refused even though its target is root's. In the last case, root's markers are replaced by
  // the other account's, and the hook returns 0 without sending anything.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    ActivePair();
    HealthyPeer();
    ASSERT_TRUE(app_->write_file("/tmp/ha.sample", sample_));
    // Both steps must succeed, or the case would test nothing.
    ASSERT_EQ(0, app_->run({"/bin/sh", "-c", c.as_root}).exit_code);
    ASSERT_EQ(0, appliance::run_as_other_account(*app_, c.plant).exit_code);
    EXPECT_EQ(c.result, RunHook());
    // rsync and crm_node run in no case, so even the case that returns 0 did nothing.
    EXPECT_TRUE(Calls("rsync").empty());
    EXPECT_TRUE(Calls("crm_node").empty());
  }
}

TEST_F(HaPreHookTest, CrmNodeStatusIsNotAFailure) {
  ActivePair();
  HealthyPeer();
  // Every crm_node call exits 3; a normal exit, even with a non-zero status, still counts as
  // success.
  ASSERT_TRUE(app_->answer_any("crm_node", "", 3));
  EXPECT_EQ(0, RunHook());
  EXPECT_EQ(1u, Calls("crm_node").size());
}

}  // namespace appliance_runs

}  // namespace

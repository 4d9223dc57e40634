// What every command's output shares: a JSON schema in the manual for each
// command and for failures, which the output of the real updpkg follows.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "updpkg/updpkg_testutil.h"

namespace {

// A schema with an error member describes failures, and exactly one is expected. Every other
// schema's command field is split by updpkg_test::Words, so one schema may name several commands,
// but each command may appear in only one schema.
TEST(UpdpkgJson, TheReadmeHasASchemaForEveryCommandAndForFailures) {
  std::set<std::string> commands;
  int failures = 0;
  for (const JsonPtr& schema : updpkg_test::ReadmeSchemas()) {
    if (updpkg_test::Member(schema.get(), "error") != nullptr) {
      ++failures;
      continue;
    }
    for (const std::string& command :
         updpkg_test::Words(updpkg_test::Text(schema.get(), "command"))) {
      EXPECT_TRUE(commands.insert(command).second) << command << " has two schemas";
    }
  }
  EXPECT_EQ(commands,
            (std::set<std::string>{"check", "checksum", "create", "plan", "show", "verify"}));
  EXPECT_EQ(failures, 1);
}

TEST(UpdpkgJson, FailuresAreOneJsonObjectToo) {
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string command;  // "" for null
    std::string error;
  };
  // Each case runs the real binary on the host and fixes the exit status, the JSON command (empty
  // meaning null) and the error text. The first two fail before the command is known, so their
  // command is null. create fails after it, so it is named.
  const Case cases[] = {
      {.arguments = {"--json"}, .status = 2, .command = "", .error = "a command is needed"},
      {.arguments = {"--json", "sign"},
       .status = 2,
       .command = "",
       .error = "unknown command sign"},
      {.arguments = {"--json", "verify", "/nonexistent/pkg"},
       .status = 3,
       .command = "verify",
       .error = "not a package directory: /nonexistent/pkg: No such file or directory"},
      {.arguments = {"--json", "plan", "/", "--flash", "/nonexistent.img"},
       .status = 3,
       .command = "plan",
       .error = "cannot read the flash image /nonexistent.img: No such file or directory"},
      {.arguments = {"--json", "create", "/nonexistent/pkg"},
       .status = 2,
       .command = "create",
       .error = "create needs --model"},
  };
  for (const Case& c : cases) {
    updpkg_test::HostRun run = updpkg_test::RunOnHost(c.arguments);
    EXPECT_EQ(run.status, c.status) << c.error;
    EXPECT_TRUE(updpkg_test::FollowsReadme(run.out)) << c.error;
    JsonPtr object = updpkg_test::Parse(run.out);
    EXPECT_EQ(updpkg_test::Text(object.get(), "error"), c.error);
    EXPECT_EQ(updpkg_test::Text(object.get(), "command"), c.command);
    EXPECT_EQ(updpkg_test::Number(object.get(), "status"), c.status);
    // The same message must also open standard error, prefixed with "updpkg: ", so text and JSON
    // report alike.
    EXPECT_EQ(run.err.rfind("updpkg: " + c.error + "\n", 0), 0u) << run.err;
  }
}

// Each command's help lists its options, one a line; --version answers
// before any command.
TEST(UpdpkgHelp, EachCommandTellsItsOwnOptions) {
  // For each command, the option lines its help must contain, matched as a line feed, the
  // two-space indent, the name and a space.
  const std::vector<std::pair<std::string, std::vector<std::string>>> commands = {
      {"create",
       {"  --boot-ramdisk FILE", "  --texts DIR", "  --test-build", "  --flash-size BYTES"}},
      {"show", {}},
      {"checksum", {"  --no-trailer", "  --random"}},
      {"verify", {}},
      {"plan", {"  --flash IMAGE", "  --device /dev/mtdN"}},
      {"check", {"  --root ROOT", "  --network-install"}},
  };
  std::set<std::string> texts;
  for (const auto& [command, options] : commands) {
    updpkg_test::HostRun help = updpkg_test::RunOnHost({command, "--help"});
    EXPECT_EQ(help.status, 0) << command;
    EXPECT_EQ(help.out.rfind("usage: updpkg [-v] [--json] " + command, 0), 0u) << help.out;
    for (const std::string& option : options) {
      EXPECT_NE(help.out.find("\n" + option + " "), std::string::npos) << command << option;
    }
    texts.insert(help.out);
  }
  // Collecting the complete help outputs in a set shows that no two commands print the same text.
  EXPECT_EQ(texts.size(), commands.size()) << "each command has its own help";
  updpkg_test::HostRun version = updpkg_test::RunOnHost({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("updpkg ", 0), 0u) << version.out;
  // The version output must be exactly one line.
  EXPECT_EQ(version.out.find('\n'), version.out.size() - 1) << version.out;
}

// The updater's code that updpkg runs logs on standard error with -v, and
// never to the system log.
TEST(UpdpkgLog, LogLinesGoToStandardErrorOnlyAndOnlyWithVerbose) {
  // Needs an appliance with flash. The tool is run there against /dev/mtd4 with and without -v.
  APPLIANCE_SKIP_WITHOUT_FLASH();
  appliance::Appliance app;
  ASSERT_TRUE(app.ok()) << app.error();
  ASSERT_TRUE(app.write_update_package(updpkg_test::CheckablePackage()));
  ASSERT_TRUE(updpkg_test::InstallTool(app));
  const std::vector<std::string> plan = {"plan", updpkg_test::kPackageDir, "--device", "/dev/mtd4"};
  appliance::RunResult quiet = updpkg_test::Run(app, plan);
  std::vector<std::string> verbose_plan = plan;
  verbose_plan.insert(verbose_plan.begin(), "-v");
  appliance::RunResult verbose = updpkg_test::Run(app, verbose_plan);
  // -v must change nothing but standard error: the same exit code and the same standard output.
  EXPECT_EQ(quiet.exit_code, verbose.exit_code);
  EXPECT_EQ(quiet.out, verbose.out);
  EXPECT_EQ(quiet.err.find("updpkg: log: "), std::string::npos) << quiet.err;
  EXPECT_NE(verbose.err.find("updpkg: log: mtd_plan:"), std::string::npos) << verbose.err;
  // No message may reach the appliance's system log in either run.
  EXPECT_EQ(app.syslog_messages(), std::vector<std::string>{});
}

}  // namespace

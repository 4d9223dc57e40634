// What every command's output shares: a JSON schema in the manual for each
// command and for failures, which the output of the real updpkg follows.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "updpkg/updpkg_testutil.h"

namespace {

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
    EXPECT_EQ(run.err.rfind("updpkg: " + c.error + "\n", 0), 0u) << run.err;
  }
}

}  // namespace

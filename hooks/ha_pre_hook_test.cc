#include "hooks/ha_pre_hook.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "libtarn/testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Runs argv[0] with argv; its exit status, or -1.
int RunProgram(const std::vector<std::string>& args) {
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
    fs::copy_file(SOURCE_DIR "/hooks/testdata/handle_ais.sh", script_);
  }

  int Sed() { return RunProgram({"/bin/sed", "-i", UPDTHAPreBranchSedExpression(), script_}); }

  TempDir dir_;
  std::string script_;
};

// The branch lands once, whole, right before the "STRUCT  " branch, and the
// handler stays valid shell.
TEST_F(SedExpressionTest, InsertsTheBranchBeforeStruct) {
  const std::vector<std::string> branch = ReadLines(SOURCE_DIR "/hooks/testdata/updt_pre_branch.txt");
  ASSERT_EQ(26u, branch.size());
  const std::vector<std::string> before = ReadLines(script_);

  ASSERT_EQ(0, Sed());

  const std::vector<std::string> after = ReadLines(script_);
  ASSERT_EQ(before.size() + branch.size(), after.size());
  auto label = std::find(after.begin(), after.end(), "\"UPDT_PRE\")");
  ASSERT_NE(after.end(), label);
  EXPECT_EQ(1, std::count(after.begin(), after.end(), "\"UPDT_PRE\")"));
  const size_t at = static_cast<size_t>(label - after.begin());
  for (size_t i = 0; i < branch.size(); ++i) EXPECT_EQ(branch[i], after[at + i]) << "line " << i + 1;
  EXPECT_EQ("\"STRUCT  \")", after[at + branch.size()]);
  std::vector<std::string> rest(after.begin(), after.begin() + static_cast<long>(at));
  rest.insert(rest.end(), after.begin() + static_cast<long>(at + branch.size()), after.end());
  EXPECT_EQ(before, rest);

  EXPECT_EQ(0, RunProgram({"/bin/sh", "-n", script_}));
}

TEST_F(SedExpressionTest, ScriptWithoutStructBranchIsLeftAlone) {
  std::ofstream(script_, std::ios::trunc) << "#!/bin/sh\ncase \"$1\" in\n*) ;;\nesac\n";
  const std::vector<std::string> before = ReadLines(script_);
  EXPECT_EQ(0, Sed());
  EXPECT_EQ(before, ReadLines(script_));
}

TEST(SedExpression, HoldsEachBackslashOfTheBranchTwice) {
  const std::string expression = UPDTHAPreBranchSedExpression();
  EXPECT_EQ(0u, expression.find("/\"STRUCT  \")/ i \"UPDT_PRE\")\\nlog \"[UPDT_PRE]\"\\n{\\n"));
  EXPECT_NE(std::string::npos, expression.find("grep \"\\\\<$($HA_PREFIX/sbin/tarnha --local-name)\\\\>\")"));
  EXPECT_EQ(std::string::npos, expression.find('\n'));
  EXPECT_EQ(";;", expression.substr(expression.size() - 2));
}

}  // namespace

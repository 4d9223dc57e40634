/*
 * Tests the per-thread error record, the suffix format that log.cc builds from it, and
 * error_log_set's appending and failure codes, using a temporary directory for each log test.
 */
#include "libtarn/error/error.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "libtarn/error/log.h"
#include "tests/appliance/test_text.h"

namespace {

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/error_test.XXXXXX";
    path_ = mkdtemp(pattern);
  }
  // Removes the directory and everything created in it when the test ends.
  ~TempDir() { std::system(("rm -rf " + path_).c_str()); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The record is set on the main thread first, to show that a new thread still sees zero, null and
// 0 and that the main thread's record is kept.
TEST(ErrorRecord, NewThreadStartsEmpty) {
  error_set(ERR_OPEN, "here", 12);
  uint32_t code = 1;
  const char* file = "x";
  int line = 1;
  std::thread([&] {
    code = error_code_get();
    file = error_file_get();
    line = error_line_get();
  }).join();
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(file, nullptr);
  EXPECT_EQ(line, 0);
  EXPECT_EQ(error_code_get(), ERR_OPEN);
}

TEST(ErrorRecord, LastFailureWins) {
  error_set(ERR_OPEN, "first", 1);
  ERROR_SET(ERR_WRITE, "second");
  EXPECT_EQ(error_code_get(), ERR_WRITE);
  EXPECT_STREQ(error_file_get(), "second");
  // ERROR_SET records __LINE__ where it is expanded, three lines above this one.
  EXPECT_EQ(error_line_get(), __LINE__ - 3);
}

// The code is printed as four upper-case hex digits, for example 0xBF00 rather than 0xbf00.
TEST(ErrorRecord, SuffixHasFourUpperCaseHexDigits) {
  error_set(0x0900, "file_get_key_value", 42);
  char buffer[64];
  EXPECT_STREQ(error_suffix(buffer, sizeof buffer), "[0x0900 file_get_key_value:42]");
  error_set(0xBF00, "list_dump_2_str", 7);
  EXPECT_STREQ(error_suffix(buffer, sizeof buffer), "[0xBF00 list_dump_2_str:7]");
}

TEST(ErrorLogSet, AppendsLinesAfterExistingContent) {
  TempDir dir;
  std::string path = dir.path() + "/log";
  std::ofstream(path) << "old\n";
  ASSERT_EQ(error_log_set(path.c_str(), "a"), 0);
  ASSERT_EQ(error_log_set(path.c_str(), "b"), 0);
  EXPECT_EQ(read_file(path), "old\na\nb\n");
}

TEST(ErrorLogSet, MissingDirectoryIsAnOpenFailure) {
  TempDir dir;
  std::string path = dir.path() + "/no/such/log";
  EXPECT_EQ(error_log_set(path.c_str(), "a"), -1);
  EXPECT_EQ(error_code_get(), ERR_OPEN);
}

// Null text is refused before fopen runs, so no file is created at the path.
TEST(ErrorLogSet, AbsentTextIsABadParameterAndCreatesNothing) {
  TempDir dir;
  std::string path = dir.path() + "/log";
  EXPECT_EQ(error_log_set(path.c_str(), nullptr), -1);
  EXPECT_EQ(error_code_get(), ERR_BAD_PARAMETER);
  EXPECT_NE(access(path.c_str(), F_OK), 0);
}

}  // namespace

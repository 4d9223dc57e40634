/*
 * Checks shell_quote three ways. Plain words must come back unchanged, and other words must match
 * their exact quoted text. Hostile words, quoted into a real sh command line, must reach printf as
 * one unchanged argument and run nothing.
 */
#include "libtarn/proc/shell_quote.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "tests/appliance/temp_dir.h"

namespace {

TEST(ShellQuote, PlainWordsStayByteIdentical) {
  const char* words[] = {"/volume1/upd@te", "abc", "A-Z_0.9",
                         "key=value",       "50%", "a+b",
                         "host:/path,x",    "-rf", "/tmp/bootmnt/checksum.tarn"};
  for (const char* word : words) {
    EXPECT_EQ(shell_quote(word), word);
  }
}

TEST(ShellQuote, EverythingElseIsSingleQuoted) {
  const struct {
    const char* word;
    const char* quoted;
  } cases[] = {
      {"", "''"},
      {"a b", "'a b'"},
      {"it's", "'it'\\''s'"},
      {"'", "''\\'''"},
      {"a;touch x", "'a;touch x'"},
      {"$(id)", "'$(id)'"},
      {"`id`", "'`id`'"},
      {"*", "'*'"},
      {"~root", "'~root'"},
      {"a\nb", "'a\nb'"},
      {"back\\slash", "'back\\slash'"},
      {"\"dq\"", "'\"dq\"'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shell_quote(c.word), c.quoted) << c.word;
  }
}

// Each hostile word, quoted into a real shell command line, reaches the
// program as exactly one unchanged argument and runs nothing.
TEST(ShellQuote, HostileWordsRunNoCommand) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  // The marker is the file an injected touch or redirection would create, so its absence
  // afterwards shows that no command ran.
  const std::string marker = dir.file("pwned");
  const std::string words[] = {
      "a;touch " + marker,
      "$(touch " + marker + ")",
      "`touch " + marker + "`",
      "a\ntouch " + marker,
      "a' ; touch " + marker + "; echo '",
      "a&&touch " + marker,
      "a|touch " + marker,
      "> " + marker,
      "*",
      "$HOME",
      "",
  };
  for (const std::string& word : words) {
    std::string command =
        "cd " + shell_quote(dir.path()) + " && printf '[%s]' " + shell_quote(word);
    // Mode "re" reads the command's output, with the pipe opened close-on-exec.
    FILE* shell = popen(command.c_str(), "re");
    ASSERT_NE(shell, nullptr);
    std::string output;
    char buffer[256];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, shell)) > 0) {
      output.append(buffer, got);
    }
    // pclose gives the shell's exit status, and 0 means both cd and printf succeeded.
    EXPECT_EQ(pclose(shell), 0) << word;
    EXPECT_EQ(output, "[" + word + "]");
    EXPECT_NE(access(marker.c_str(), F_OK), 0) << "command ran for: " << word;
  }
}

}  // namespace

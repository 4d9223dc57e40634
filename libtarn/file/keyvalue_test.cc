/*
 * Exercises the key=value reader, writer and helpers declared in keyvalue.h against real files in
 * a TempDir, mostly through tables of cases run in a loop, with SCOPED_TRACE naming the failing
 * entry. Reading tests check the returned count (value length plus one, 0 or -1) together with the
 * error code and function name left in the error state. Writing tests compare the whole file text
 * afterwards and list the directory to show no temporary file is left. Failures that need a
 * resource limit or a private mount namespace run in a forked child, which reports its verdict
 * through its exit status.
 */
#include "libtarn/file/keyvalue.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "libtarn/error/error.h"
#include "tests/appliance/private_root.h"
#include "tests/appliance/temp_dir.h"

namespace {

// Names in a directory, without "." and "..".
std::set<std::string> names_in(const TempDir& dir) {
  // Writer tests compare this set with an exact one, so any leftover temporary file beside "conf"
  // makes them fail.
  std::set<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    found.insert(entry.path().filename().string());
  }
  return found;
}

void write_file(const std::string& path, const std::string& content) {
  // Binary mode and a std::string argument write every byte as given, including embedded NUL and
  // CR, which the NUL and CRLF cases depend on.
  std::ofstream(path, std::ios::binary) << content;
}

// Passed as the writer's format, it receives the key text and the value, so the value is written
// between double quotes, which the reader strips again.
constexpr const char kQuoted[] = "%s=\"%s\"\n";

struct ReadCase {
  const char* content;
  const char* key;
  int result;
  const char* value;  // expected value when result > 0
};

// Each result is the value's length plus one: " key = value " trims to "value", 5 characters, so
// 6. The result is 0 when the key is absent, has no value ("key=" or a bare "key"), or has no
// value on its first line. The key is matched exactly and case-sensitively, so "KEY", "keys" and
// "key2" miss. A comment needs ';' or '#' as the very first character, so " #key" is the key
// "#key". Anything after '=' counts as a value even when it trims to empty ("key=\r"), and a lone
// or inner quote is kept.
const ReadCase kReadCases[] = {
    {.content = "key=\n", .key = "key", .result = 0, .value = nullptr},
    {.content = "key=", .key = "key", .result = 0, .value = nullptr},
    {.content = "key\n", .key = "key", .result = 0, .value = nullptr},
    {.content = "key= \n", .key = "key", .result = 1, .value = ""},
    {.content = "key=\"\"\n", .key = "key", .result = 1, .value = ""},
    {.content = "key=\r\n", .key = "key", .result = 1, .value = ""},
    {.content = "key=\"a b\"\n", .key = "key", .result = 4, .value = "a b"},
    {.content = "key=a=b\n", .key = "key", .result = 4, .value = "a=b"},
    {.content = " key = value \n", .key = "key", .result = 6, .value = "value"},
    {.content = "\t\"key\"\t=\t\"  x  \"\t\n", .key = "key", .result = 6, .value = "  x  "},
    {.content = "key=a\"b\"c\n", .key = "key", .result = 6, .value = "a\"b\"c"},
    {.content = "key=\"open\n", .key = "key", .result = 6, .value = "\"open"},
    {.content = "key=last", .key = "key", .result = 5, .value = "last"},
    {.content = "KEY=value\n", .key = "key", .result = 0, .value = nullptr},
    {.content = "#key=value\n", .key = "key", .result = 0, .value = nullptr},
    {.content = ";key=value\n", .key = "key", .result = 0, .value = nullptr},
    {.content = " #key=value\n", .key = "#key", .result = 6, .value = "value"},
    {.content = " #key=value\n", .key = "key", .result = 0, .value = nullptr},
    {.content = "key=first\nkey=second\n", .key = "key", .result = 6, .value = "first"},
    {.content = "key=\nkey=second\n", .key = "key", .result = 0, .value = nullptr},
    {.content = "[section]\nother=1\n\nkey=v\n", .key = "key", .result = 2, .value = "v"},
    {.content = "=key=value\n", .key = "key", .result = 6, .value = "value"},
    {.content = "keys=1\nkey2=2\n", .key = "key", .result = 0, .value = nullptr},
    {.content = "", .key = "key", .result = 0, .value = nullptr},
};

TEST(FileGetKeyValue, LineFormatCases) {
  TempDir dir;
  std::string path = dir.file("conf");
  for (const ReadCase& c : kReadCases) {
    SCOPED_TRACE(testing::Message() << "content '" << c.content << "' key '" << c.key << "'");
    write_file(path, c.content);
    char value[64];
    // Filling the buffer with '#' lets the absent-key branch show the reader wrote nothing into
    // it.
    std::memset(value, '#', sizeof value);
    // Clearing the error state first makes the ERR_KEY_ABSENT checked below come from this call,
    // not from an earlier case.
    error_set(0, nullptr, 0);
    ASSERT_EQ(TLIBCFileGetKeyValue(path.c_str(), c.key, value, sizeof value), c.result);
    if (c.result > 0) {
      EXPECT_STREQ(value, c.value);
    } else {
      EXPECT_EQ(error_code_get(), ERR_KEY_ABSENT);
      EXPECT_STREQ(error_file_get(), "file_get_key_value");
      EXPECT_EQ(value[0], '#');
    }
  }
}

TEST(FileGetKeyValue, ValueMustFitWithItsTerminator) {
  TempDir dir;
  std::string path = dir.file("conf");
  write_file(path, "key=abcd\n");
  char value[8] = "-------";
  // "abcd" needs 5 bytes with its terminator, so size 5 fits exactly and returns 5, while size 4
  // fails.
  EXPECT_EQ(TLIBCFileGetKeyValue(path.c_str(), "key", value, 5), 5);
  EXPECT_STREQ(value, "abcd");

  std::strcpy(value, "-------");
  EXPECT_EQ(TLIBCFileGetKeyValue(path.c_str(), "key", value, 4), -1);
  EXPECT_EQ(error_code_get(), ERR_BUFFER_TOO_SMALL);
  // A buffer that is too small keeps its old contents rather than a truncated value.
  EXPECT_STREQ(value, "-------");
}

TEST(FileGetKeyValue, ReadsLinesOfAnyLength) {
  TempDir dir;
  std::string path = dir.file("conf");
  std::string long_value(100000, 'v');
  // A 70000-character line comes before the key, so neither the skipped line nor the
  // 100000-character value may be cut at a fixed line length.
  write_file(path, "pad=" + std::string(70000, 'p') + "\nkey=" + long_value + "\n");
  std::string value(long_value.size() + 1, '\0');
  // The buffer is exactly the length plus one, so the call returns the buffer size itself.
  EXPECT_EQ(TLIBCFileGetKeyValue(path.c_str(), "key", value.data(), static_cast<int>(value.size())),
            static_cast<int>(value.size()));
  EXPECT_EQ(value.c_str(), long_value);
}

// A NUL byte ends a line's text: the value handed back and its count agree.
TEST(FileGetKeyValue, NulEndsTheLine) {
  TempDir dir;
  std::string path = dir.file("conf");
  // "key=ab\0cd" yields "ab" with count 3. "key\0=x" is the bare line "key" with no value.
  // "k\0ey=1" is the key "k", so the second line answers. "key=\0" is "key=" with no value.
  const struct {
    std::string content;
    int result;
    const char* value;
  } cases[] = {
      {.content = std::string("key=ab\0cd\n", 10), .result = 3, .value = "ab"},
      {.content = std::string("key\0=x\n", 7), .result = 0, .value = nullptr},
      {.content = std::string("k\0ey=1\nkey=2\n", 13), .result = 2, .value = "2"},
      {.content = std::string("key=\0\n", 6), .result = 0, .value = nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "case with result " << c.result);
    write_file(path, c.content);
    char value[16] = "-";
    ASSERT_EQ(TLIBCFileGetKeyValue(path.c_str(), "key", value, sizeof value), c.result);
    if (c.result > 0) {
      EXPECT_STREQ(value, c.value);
      // The count must agree with the string actually stored, so bytes after the NUL are neither
      // counted nor copied.
      EXPECT_EQ(std::strlen(value) + 1, static_cast<size_t>(c.result));
    }
  }
  // The writer matches the same line and the new value reads back.
  write_file(path, std::string("key=ab\0cd\nother=1\n", 18));
  ASSERT_EQ(TLIBCFileSetKeyValue(path.c_str(), "key", "new", nullptr), 1);
  char value[16] = "";
  EXPECT_EQ(TLIBCFileGetKeyValue(path.c_str(), "key", value, sizeof value), 4);
  EXPECT_STREQ(value, "new");
  // The text after the NUL is gone from the rewritten line, and the following line is kept as it
  // was.
  EXPECT_EQ(read_file(path), "key=new\nother=1\n");
}

TEST(FileGetKeyValue, BadParametersAndMissingFile) {
  TempDir dir;
  std::string path = dir.file("conf");
  write_file(path, "key=1\n");
  char value[8];
  // Every parameter case names a file that exists, so only the named argument can cause the -1;
  // the missing-file case gives ERR_OPEN instead.
  struct Case {
    const char* name;
    const char* path;
    const char* key;
    char* value;
    int size;
    uint32_t code;
  } cases[] = {
      {.name = "no path",
       .path = nullptr,
       .key = "key",
       .value = value,
       .size = 8,
       .code = ERR_BAD_PARAMETER},
      {.name = "no key",
       .path = path.c_str(),
       .key = nullptr,
       .value = value,
       .size = 8,
       .code = ERR_BAD_PARAMETER},
      {.name = "empty key",
       .path = path.c_str(),
       .key = "",
       .value = value,
       .size = 8,
       .code = ERR_BAD_PARAMETER},
      {.name = "no buffer",
       .path = path.c_str(),
       .key = "key",
       .value = nullptr,
       .size = 8,
       .code = ERR_BAD_PARAMETER},
      {.name = "zero size",
       .path = path.c_str(),
       .key = "key",
       .value = value,
       .size = 0,
       .code = ERR_BAD_PARAMETER},
      {.name = "negative size",
       .path = path.c_str(),
       .key = "key",
       .value = value,
       .size = -1,
       .code = ERR_BAD_PARAMETER},
      {.name = "missing file",
       .path = "/nonexistent/conf",
       .key = "key",
       .value = value,
       .size = 8,
       .code = ERR_OPEN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Bad arguments return -1, unlike the 0 of an absent key.
    EXPECT_EQ(TLIBCFileGetKeyValue(c.path, c.key, c.value, c.size), -1);
    EXPECT_EQ(error_code_get(), c.code);
  }
}

struct WriteCase {
  const char* name;
  const char* before;  // nullptr: the file does not exist
  const char* key;
  const char* value;
  const char* format;
  const char* after;
};

// The written line keeps the key text exactly as it stood before the '=': "a = 1" becomes "a =x"
// and "\"a\"" keeps its quotes. Every later line of the key, even " a =4", is dropped. A missing
// key is appended, after a line feed is added to an unterminated last line. " #a=3" is the key
// "#a", so "a" is appended after it.
const WriteCase kWriteCases[] = {
    {.name = "key text kept untrimmed",
     .before = "a = 1\n",
     .key = "a",
     .value = "x",
     .format = nullptr,
     .after = "a =x\n"},
    {.name = "quotes of the key kept",
     .before = "\"a\"=1\n",
     .key = "a",
     .value = "x",
     .format = nullptr,
     .after = "\"a\"=x\n"},
    {.name = "duplicates removed",
     .before = "a=1\nb=2\na=3\n a =4\n",
     .key = "a",
     .value = "x",
     .format = nullptr,
     .after = "a=x\nb=2\n"},
    {.name = "line without value rewritten",
     .before = "a=\nb=2\n",
     .key = "a",
     .value = "x",
     .format = nullptr,
     .after = "a=x\nb=2\n"},
    {.name = "line without '=' rewritten",
     .before = "a\nb=1\n",
     .key = "a",
     .value = "x",
     .format = nullptr,
     .after = "a=x\nb=1\n"},
    {.name = "last line without line feed",
     .before = "a=1",
     .key = "a",
     .value = "x",
     .format = nullptr,
     .after = "a=x\n"},
    {.name = "appended after unterminated line",
     .before = "b=2",
     .key = "a",
     .value = "x",
     .format = nullptr,
     .after = "b=2\na=x\n"},
    {.name = "appended after last line",
     .before = "b=2\n",
     .key = "a",
     .value = "x",
     .format = nullptr,
     .after = "b=2\na=x\n"},
    {.name = "empty file",
     .before = "",
     .key = "a",
     .value = "x",
     .format = nullptr,
     .after = "a=x\n"},
    {.name = "comments and sections kept",
     .before = "#a=1\n;a=2\n[s]\n\n #a=3\n",
     .key = "a",
     .value = "x",
     .format = nullptr,
     .after = "#a=1\n;a=2\n[s]\n\n #a=3\na=x\n"},
    {.name = "quoted format",
     .before = "[s]\n\n a = 1 \nc\n",
     .key = "a",
     .value = "x y",
     .format = kQuoted,
     .after = "[s]\n\n a =\"x y\"\nc\n"},
    {.name = "message file",
     .before = "extramsg=\"old advice\"\n",
     .key = "extramsg",
     .value = "Please reboot.",
     .format = kQuoted,
     .after = "extramsg=\"Please reboot.\"\n"},
    {.name = "empty value",
     .before = "a=1\n",
     .key = "a",
     .value = "",
     .format = nullptr,
     .after = "a=\n"},
    {.name = "value with '=' and quotes",
     .before = "a=1\n",
     .key = "a",
     .value = "p=\"q\"",
     .format = nullptr,
     .after = "a=p=\"q\"\n"},
    {.name = "created when missing",
     .before = nullptr,
     .key = "a",
     .value = "x",
     .format = nullptr,
     .after = "a=x\n"},
    {.name = "created with quoted format",
     .before = nullptr,
     .key = "extramsg",
     .value = "m",
     .format = kQuoted,
     .after = "extramsg=\"m\"\n"},
};

TEST(FileSetKeyValue, LineFormatCases) {
  for (const WriteCase& c : kWriteCases) {
    SCOPED_TRACE(c.name);
    // A fresh directory for each case lets the listing below show that the case left only "conf"
    // and no temporary file.
    TempDir dir;
    std::string path = dir.file("conf");
    if (c.before != nullptr) {
      write_file(path, c.before);
    }
    ASSERT_EQ(TLIBCFileSetKeyValue(path.c_str(), c.key, c.value, c.format), 1);
    EXPECT_EQ(read_file(path), c.after);
    EXPECT_EQ(names_in(dir), std::set<std::string>{"conf"});
  }
}

TEST(FileSetKeyValue, WrittenValueReadsBack) {
  TempDir dir;
  std::string path = dir.file("conf");
  // One file serves all combinations, so each write rewrites what the previous one left. Its lines
  // cover a key with no '=', a quoted key with blanks, and a line starting with '='; "new" is
  // appended on its first write.
  write_file(path, "a\n \"b\" = old\n=c=3\n");
  const char* values[] = {"plain", "two words", " padded ", "", "with=equals"};
  for (const char* key : {"a", "b", "c", "new"}) {
    for (const char* value : values) {
      for (const char* format : {static_cast<const char*>(nullptr), kQuoted}) {
        SCOPED_TRACE(testing::Message()
                     << key << " '" << value << "' " << (format != nullptr ? "quoted" : "plain"));
        ASSERT_EQ(TLIBCFileSetKeyValue(path.c_str(), key, value, format), 1);
        char back[64] = "untouched";
        int result = TLIBCFileGetKeyValue(path.c_str(), key, back, sizeof back);
        std::string expected = value;
        if (format == nullptr) {
          // Unquoted values lose their outer blanks, and "key=" has no value.
          size_t first = expected.find_first_not_of(' ');
          expected = first == std::string::npos
                         ? ""
                         : expected.substr(first, expected.find_last_not_of(' ') - first + 1);
        }
        // An empty unquoted value is written as "a=", which reads back as no value, 0. Quoted, it
        // is "a=\"\"", the empty string with count 1.
        if (format == nullptr && *value == '\0') {
          EXPECT_EQ(result, 0);
        } else {
          // For example, " padded " unquoted is stored trimmed as "padded", count 7; quoted, it
          // keeps its blanks, count 9.
          EXPECT_EQ(result, static_cast<int>(expected.size()) + 1);
          EXPECT_EQ(std::string(back), expected);
        }
      }
    }
  }
}

// The rewrite keeps owner, group and mode of this process's own file; a file
// of another account comes back as this process's own, writable by it alone.
TEST(FileSetKeyValue, KeepsOwnerGroupAndModeOnlyOfItsOwnFile) {
  // The own-file case uses a group other than the process's and the setgid bit in 02640, so a kept
  // mode and group cannot pass for defaults. The other case starts world-writable at 0666 and must
  // end at 0644.
  struct Case {
    const char* name;
    uid_t uid;
    gid_t gid;
    mode_t mode;
    uid_t want_uid;
    gid_t want_gid;
    mode_t want_mode;
  } cases[] = {
      {"own file", geteuid(), 5678, 02640, geteuid(), 5678, 02640},
      {"another account's file", 1234, 5678, 0666, geteuid(), getegid(), 0644},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.file("conf");
    write_file(path, "a=1\nb=2\n");
    // Handing the file to another uid, or to a group the process is not in, needs privilege such
    // as root's; without it this assertion fails.
    ASSERT_EQ(chown(path.c_str(), c.uid, c.gid), 0);
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    struct stat before;
    ASSERT_EQ(stat(path.c_str(), &before), 0);

    ASSERT_EQ(TLIBCFileSetKeyValue(path.c_str(), "b", "3", nullptr), 1);
    struct stat after;
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_uid, c.want_uid);
    EXPECT_EQ(after.st_gid, c.want_gid);
    EXPECT_EQ(after.st_mode & 07777, c.want_mode);
    EXPECT_NE(after.st_ino, before.st_ino) << "the file is replaced by a rename, not rewritten";
    EXPECT_EQ(read_file(path), "a=1\nb=3\n");
    EXPECT_EQ(names_in(dir), std::set<std::string>{"conf"});
  }
}

TEST(FileSetKeyValue, MissingFileIsCreatedWithMode0644WhateverTheUmask) {
  // A mask of 0 or 077 would change the result if the mode came from the umask, so 0644 under all
  // three shows it does not.
  for (mode_t mask : {022, 0, 077}) {
    SCOPED_TRACE(mask);
    TempDir dir;
    std::string path = dir.file("conf");
    mode_t saved = umask(mask);
    int result = TLIBCFileSetKeyValue(path.c_str(), "a", "x", nullptr);
    // The umask is restored before any assertion, so a failing ASSERT cannot return early and
    // leave the process mask changed for later tests.
    umask(saved);
    ASSERT_EQ(result, 1);
    struct stat status;
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0644u);
  }
}

TEST(FileSetKeyValue, PlantedSymlinkIsNotFollowedWhenCreating) {
  TempDir dir;
  std::string link = dir.file("conf");
  std::string target = dir.file("elsewhere");
  // The link points to a name that does not exist; creating through it would make "elsewhere",
  // which the last check rules out.
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  EXPECT_EQ(TLIBCFileSetKeyValue(link.c_str(), "a", "x", nullptr), -1);
  EXPECT_EQ(error_code_get(), ERR_OPEN);
  EXPECT_NE(access(target.c_str(), F_OK), 0);
}

TEST(FileSetKeyValue, RefusedTargets) {
  TempDir dir;
  std::string subdir = dir.file("sub");
  ASSERT_EQ(mkdir(subdir.c_str(), 0755), 0);
  // The "none" directory is never created, so this path cannot be opened.
  std::string missing_dir = dir.file("none/conf");
  // A link to a readable file would copy that file's text to the link's
  // name; a FIFO would hold the writer as long as its owner likes.
  std::string secret = dir.file("secret");
  write_file(secret, "key=secret\n");
  std::string link = dir.file("link");
  ASSERT_EQ(symlink(secret.c_str(), link.c_str()), 0);
  std::string fifo = dir.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
  // The parameter cases name the directory, which would otherwise fail with ERR_OPEN, so
  // ERR_BAD_PARAMETER shows the arguments are checked before the path is opened.
  struct Case {
    const char* name;
    const char* path;
    const char* key;
    const char* value;
    uint32_t code;
  } cases[] = {
      {.name = "no path", .path = nullptr, .key = "a", .value = "x", .code = ERR_BAD_PARAMETER},
      {.name = "no key",
       .path = subdir.c_str(),
       .key = nullptr,
       .value = "x",
       .code = ERR_BAD_PARAMETER},
      {.name = "empty key",
       .path = subdir.c_str(),
       .key = "",
       .value = "x",
       .code = ERR_BAD_PARAMETER},
      {.name = "no value",
       .path = subdir.c_str(),
       .key = "a",
       .value = nullptr,
       .code = ERR_BAD_PARAMETER},
      {.name = "directory", .path = subdir.c_str(), .key = "a", .value = "x", .code = ERR_OPEN},
      {.name = "missing directory",
       .path = missing_dir.c_str(),
       .key = "a",
       .value = "x",
       .code = ERR_OPEN},
      {.name = "link to a file", .path = link.c_str(), .key = "a", .value = "x", .code = ERR_OPEN},
      {.name = "FIFO", .path = fifo.c_str(), .key = "a", .value = "x", .code = ERR_OPEN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TLIBCFileSetKeyValue(c.path, c.key, c.value, nullptr), -1);
    EXPECT_EQ(error_code_get(), c.code);
    EXPECT_STREQ(error_file_get(), "file_set_key_value");
  }
  // The directory must still hold exactly the four entries made above, so no refused write left a
  // file behind, and the linked file's text is unchanged.
  EXPECT_EQ(names_in(dir), (std::set<std::string>{"sub", "secret", "link", "fifo"}));
  EXPECT_EQ(read_file(secret), "key=secret\n");
}

// Runs a rewrite in a child whose file size limit is too small for the new
// content: the write of the temporary file fails half-way.
TEST(FileSetKeyValue, FailedWriteLeavesTheFileAndNoTemporaryFile) {
  TempDir dir;
  std::string path = dir.file("conf");
  const std::string before = "a=1\nb=2\n";
  write_file(path, before);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Ignoring SIGXFSZ makes a write past RLIMIT_FSIZE fail with an error instead of killing the
    // child, so the function's own failure path runs.
    signal(SIGXFSZ, SIG_IGN);
    // The 4096-byte limit is smaller than the 20000-byte value, so writing the temporary file must
    // fail partway.
    rlimit limit{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
    std::string big(20000, 'x');
    int result = TLIBCFileSetKeyValue(path.c_str(), "b", big.c_str(), nullptr);
    // The verdict travels in the exit status; _exit skips the exit handlers and buffered output
    // inherited from the test process.
    _exit(result == -1 && error_code_get() == ERR_WRITE ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "expected -1 with a write error";
  // The parent then sees the original text and only "conf" in the directory.
  EXPECT_EQ(read_file(path), before);
  EXPECT_EQ(names_in(dir), std::set<std::string>{"conf"});
}

// A file that is a mount point cannot be renamed over.
TEST(FileSetKeyValue, FailedRenameLeavesTheFileAndNoTemporaryFile) {
  TempDir dir;
  std::string path = dir.file("conf");
  std::string source = dir.file("source");
  write_file(path, "a=1\n");
  write_file(source, "b=2\n");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Exit status 77 marks a child that may not create a mount namespace, and the parent turns it
    // into a skip.
    if (unshare(CLONE_NEWNS) != 0) {
      _exit(77);
    }
    // Making "/" private keeps the bind mount below inside the child's namespace, so the parent
    // still sees the original file.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(source.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      _exit(2);
    }
    int result = TLIBCFileSetKeyValue(path.c_str(), "b", "3", nullptr);
    // Inside the child, path shows the bound file's text, so "b=2\n" means the rewrite changed
    // nothing.
    bool clean = read_file(path) == "b=2\n";
    _exit(result == -1 && error_code_get() == ERR_RENAME && clean ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) {
    GTEST_SKIP() << "unshare(CLONE_NEWNS) not permitted";
  }
  EXPECT_EQ(WEXITSTATUS(status), 0) << "expected -1 with a rename error and the file unchanged";
  // Outside the child's namespace, path still holds its own text, and no temporary file was added
  // next to "source".
  EXPECT_EQ(read_file(path), "a=1\n");
  EXPECT_EQ(names_in(dir), (std::set<std::string>{"conf", "source"}));
}

TEST(FileLineKeyMatch, CutsTheLineAtItsFirstEquals) {
  // A line without '=' is left whole and still matches "key" despite its LF. A line starting with
  // '=' is cut at its second '=', and "=key" matches. Comment lines are neither cut nor matched,
  // and the key is compared case-sensitively.
  struct Case {
    const char* line;
    const char* key;
    int result;
    const char* line_after;
  } cases[] = {
      {.line = " key = value\n", .key = "key", .result = 1, .line_after = " key "},
      {.line = "\"key\"=v=w", .key = "key", .result = 1, .line_after = "\"key\""},
      {.line = "key\n", .key = "key", .result = 1, .line_after = "key\n"},
      {.line = "other=key", .key = "key", .result = 0, .line_after = "other"},
      {.line = "#key=v", .key = "key", .result = 0, .line_after = "#key=v"},
      {.line = ";key=v", .key = "key", .result = 0, .line_after = ";key=v"},
      {.line = "=key=v", .key = "key", .result = 1, .line_after = "=key"},
      {.line = "Key=v", .key = "key", .result = 0, .line_after = "Key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::string line = c.line;
    EXPECT_EQ(TLIBCFileLineKeyMatch(line.data(), c.key), c.result);
    EXPECT_STREQ(line.c_str(), c.line_after);
  }
  char line[] = "a=1";
  // A null line or key yields 0, not -1, so only the error code tells it apart from a mismatch.
  EXPECT_EQ(TLIBCFileLineKeyMatch(nullptr, "a"), 0);
  EXPECT_EQ(error_code_get(), ERR_BAD_PARAMETER);
  EXPECT_EQ(TLIBCFileLineKeyMatch(line, nullptr), 0);
  EXPECT_EQ(error_code_get(), ERR_BAD_PARAMETER);
  EXPECT_STREQ(error_file_get(), "file_line_key_match");
}

TEST(FileCheckKeyValue, ComparesIgnoringCaseAndFallsBackToTheDefault) {
  TempDir dir;
  std::string path = dir.file("conf");
  // "long" holds 600 letters y and gives 0, the same as a differing or unreadable value, not the
  // default.
  write_file(path,
             "up=YES\nmixed=Yes\nlow=yes\nno=no\nempty=\nlong=" + std::string(600, 'y') + "\n");
  // The default 7 differs from both 0 and 1, so a fallback is visible. "empty=" has no value and
  // falls back like an absent key, while a missing file gives 0.
  struct Case {
    const char* path;
    const char* key;
    int result;
  } cases[] = {
      {.path = path.c_str(), .key = "up", .result = 1},
      {.path = path.c_str(), .key = "mixed", .result = 1},
      {.path = path.c_str(), .key = "low", .result = 1},
      {.path = path.c_str(), .key = "no", .result = 0},
      {.path = path.c_str(), .key = "absent", .result = 7},
      {.path = path.c_str(), .key = "empty", .result = 7},
      {.path = path.c_str(), .key = "long", .result = 0},
      {.path = "/nonexistent/conf", .key = "up", .result = 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.path << " " << c.key);
    EXPECT_EQ(TLIBCFileCheckKeyValue(c.path, c.key, "yes", 7), c.result);
  }
  // A null word is refused with 0, not the default, and the error names the checking function.
  EXPECT_EQ(TLIBCFileCheckKeyValue(path.c_str(), "up", nullptr, 7), 0);
  EXPECT_EQ(error_code_get(), ERR_BAD_PARAMETER);
  EXPECT_STREQ(error_file_get(), "file_check_key_value");
}

TEST(ConfIsYes, ReadsTheDefaultsConfiguration) {
  PRIVATE_ROOT_RUN(outcome, [](private_root::Report& report) {
    // The answers are joined as one digit per key in this order, so "110000" means only "upper"
    // and "lower" read yes. The quotes around "YES" are stripped, "yess" is not "yes", and
    // "empty=" has no value.
    const char* keys[] = {"upper", "lower", "no", "long", "absent", "empty"};
    auto ask = [&](const char* tag) {
      std::string answers;
      for (const char* key : keys) {
        answers += std::to_string(TLIBCConfIsYes(key));
      }
      report[tag] = answers;
    };
    ask("without file");
    private_root::WriteFile("/etc.defaults/tarninfo.conf",
                            "upper=\"YES\"\nlower=yes\nno=no\nlong=yess\nempty=\n");
    ask("with file");
    return 0;
  });
  // With no file, every key reads as not yes.
  EXPECT_EQ(outcome.report["without file"], "000000");
  EXPECT_EQ(outcome.report["with file"], "110000");
}

TEST(StrTrimSpace, Cases) {
  // Only blank, tab, CR and LF are trimmed, so "\v" and "\f" stay. Just one enclosing pair of
  // quotes is removed, so "\"\"a\"\"" keeps "\"a\"", a lone quote stays, and "a \"b\"" is not
  // enclosed.
  struct Case {
    const char* source;
    const char* result;
  } cases[] = {
      {"  \"x y\"  ", "x y"},
      {"\"\"", ""},
      {"\"", "\""},
      {"\t\r\n ", ""},
      {"", ""},
      {"\vx ", "\vx"},
      {"x\f", "x\f"},
      {"\"\"a\"\"", "\"a\""},
      {"\" a \"", " a "},
      {"a \"b\"", "a \"b\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "'" << c.source << "'");
    // Each case runs three ways: in place with a null destination, into a separate buffer that
    // leaves the source unchanged, and with destination equal to source.
    std::string in_place = c.source;
    EXPECT_EQ(TLIBCStrTrimSpace(in_place.data(), nullptr), static_cast<int>(strlen(c.result)));
    EXPECT_STREQ(in_place.c_str(), c.result);

    std::string source = c.source;
    // The destination has exactly the source's length plus one, the room the function requires.
    std::string destination(source.size() + 1, '#');
    EXPECT_EQ(TLIBCStrTrimSpace(source.data(), destination.data()),
              static_cast<int>(strlen(c.result)));
    EXPECT_STREQ(destination.c_str(), c.result);
    EXPECT_EQ(source, c.source);

    std::string same = c.source;
    EXPECT_EQ(TLIBCStrTrimSpace(same.data(), same.data()), static_cast<int>(strlen(c.result)));
    EXPECT_STREQ(same.c_str(), c.result);
  }
}

TEST(StrTrimSpace, RefusesADestinationInsideTheSource) {
  char text[] = "  abc  ";
  // Offsets 1 and 3 fall inside the text and sizeof text - 1 on its terminator; each is refused
  // with the source left untouched.
  for (size_t offset : {size_t{1}, size_t{3}, sizeof text - 1}) {
    SCOPED_TRACE(offset);
    EXPECT_EQ(TLIBCStrTrimSpace(text, text + offset), -1);
    EXPECT_EQ(error_code_get(), ERR_BAD_PARAMETER);
    EXPECT_STREQ(error_file_get(), "string_trim_space");
    EXPECT_STREQ(text, "  abc  ");
  }
  EXPECT_EQ(TLIBCStrTrimSpace(nullptr, text), -1);
  EXPECT_EQ(error_code_get(), ERR_BAD_PARAMETER);

  // Writing to just before the source moves the text down safely.
  char shifted[] = "x  ab ";
  // shifted + 1 is "  ab ", which trims to "ab", count 2, written starting one byte lower.
  EXPECT_EQ(TLIBCStrTrimSpace(shifted + 1, shifted), 2);
  EXPECT_STREQ(shifted, "ab");
}

TEST(PrintBanner, PrintsPrefixYearAndSuffixOnOneLine) {
  testing::internal::CaptureStdout();
  TLIBCPrintBanner();
  std::string line = testing::internal::GetCapturedStdout();
  std::string date = __DATE__;
  // __DATE__ has the form "Mmm dd yyyy", so the text after its last space is the build year.
  std::string year = date.substr(date.rfind(' ') + 1);
  // The line must be 19 characters, the year, 36 characters and one LF, with the year right after
  // the first 19.
  ASSERT_EQ(line.size(), 19 + year.size() + 36 + 1) << line;
  EXPECT_EQ(line.substr(19, year.size()), year);
  EXPECT_EQ(line.back(), '\n');
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  // Every character except the final LF must be printable ASCII.
  for (char c : line.substr(0, line.size() - 1)) {
    EXPECT_TRUE(c >= 0x20 && c < 0x7F) << "unprintable character in: " << line;
  }
}

}  // namespace

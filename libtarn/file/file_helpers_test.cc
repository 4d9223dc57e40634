/*
 * Checks the file helpers against real files, directories, links and FIFOs made in a temporary
 * directory. Each fixture test writes its inputs with write(), calls one helper and compares the
 * return value, list contents and error code. Tests clear the error record with error_set(0,
 * nullptr, 0) before a call, so the code read afterwards is the one that call recorded. Listing
 * tests first seed the list with an item, showing that helpers append and count what was already
 * there.
 */
#include "libtarn/file/file_helpers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "libtarn/error/error.h"
#include "libtarn/list/szlist_testutil.h"
#include "tests/appliance/temp_dir.h"

namespace {

namespace fs = std::filesystem;

class FileHelpers : public ::testing::Test {
 protected:
  // Every fixture test needs the temporary directory, so a failure here stops the test before any
  // file is written.
  void SetUp() override { ASSERT_TRUE(dir_.ok()); }
  std::string write(const std::string& name, const std::string& content) {
    std::string path = dir_.file(name);
    // Binary mode writes the content byte for byte, including "\r" and a missing final line feed.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  TempDir dir_;
};

TEST_F(FileHelpers, IsRegularFollowsLinks) {
  const std::string file = write("file", "x");
  fs::create_directory(dir_.file("dir"));
  fs::create_symlink(file, dir_.file("link"));
  fs::create_symlink(dir_.file("gone"), dir_.file("dangling"));
  ASSERT_EQ(mkfifo(dir_.file("fifo").c_str(), 0600), 0);
  // A link counts as its target. A dangling link, a directory, a FIFO and a missing name are not
  // regular.
  const struct {
    std::string name;
    int regular;
  } cases[] = {{.name = "file", .regular = 1}, {.name = "link", .regular = 1},
               {.name = "dir", .regular = 0},  {.name = "dangling", .regular = 0},
               {.name = "fifo", .regular = 0}, {.name = "missing", .regular = 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(TLIBCFileIsRegular(dir_.file(c.name).c_str()), c.regular) << c.name;
  }
  EXPECT_EQ(TLIBCFileIsRegular(nullptr), 0);
}

TEST_F(FileHelpers, TouchLeavesARegularFileAlone) {
  const std::string file = write("old", "content");
  // Both access and modification times go back to 1000000000 seconds, so a touch that opened or
  // rewrote the file would show in st_mtim.
  const timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), old_times, 0), 0);
  EXPECT_EQ(TLIBCFileTouch(file.c_str()), 0);
  struct stat status {};
  ASSERT_EQ(stat(file.c_str(), &status), 0);
  EXPECT_EQ(status.st_mtim.tv_sec, 1000000000);
  EXPECT_EQ(read_file(file), "content");

  // A missing name is created empty.
  const std::string fresh = dir_.file("fresh");
  EXPECT_EQ(TLIBCFileTouch(fresh.c_str()), 0);
  EXPECT_TRUE(fs::is_regular_file(fresh));
  EXPECT_EQ(fs::file_size(fresh), 0u);
}

TEST_F(FileHelpers, TouchRefusesWhatIsNotARegularFile) {
  fs::create_directory(dir_.file("dir"));
  fs::create_symlink(dir_.file("target"), dir_.file("dangling"));
  ASSERT_EQ(mkfifo(dir_.file("fifo").c_str(), 0600), 0);
  for (const char* name : {"dir", "dangling", "fifo"}) {
    EXPECT_EQ(TLIBCFileTouch(dir_.file(name).c_str()), -1) << name;
  }
  // dangling points at target, so target's absence shows that open refused the link instead of
  // following it to create the target.
  EXPECT_FALSE(fs::exists(dir_.file("target"))) << "a link made us create its target";
  EXPECT_EQ(TLIBCFileTouch(nullptr), -1);
  // Only the null path among these calls sets ERR_BAD_PARAMETER.
  EXPECT_EQ(error_code_get(), ERR_BAD_PARAMETER);
}

TEST_F(FileHelpers, EnumSectionTakesTheTextBetweenTheBrackets) {
  const std::string path = write("conf",
                                 "[general]\n"
                                 "key=value\n"
                                 "[ a ]  \n"
                                 "x[a]\n"
                                 "  [indented]\n"
                                 "[unterminated\n"
                                 "[with]inner]\t\r\n"
                                 "[]\n"
                                 "]\n"
                                 "[last]");
  SzListPtr list = SzListMake();
  // The seeded "before" is counted in the 6 along with the five names appended after it.
  ASSERT_EQ(TLIBCSzListAppend(list.handle(), "before"), 0);
  // "x[a]", "  [indented]", "[unterminated" and "]" are not headers, since the first character
  // must be '[' and the last non-blank ']'. "[ a ]" keeps its inner blanks, "[]" gives an empty
  // name and "[last]" needs no line feed.
  EXPECT_EQ(TLIBCFileEnumSection(path.c_str(), list.handle()), 6);
  EXPECT_EQ(items_of(list.get()),
            (std::vector<std::string>{"before", "general", " a ", "with]inner", "", "last"}));
}

TEST_F(FileHelpers, EnumSectionStopsAtAnOverlongHeader) {
  // 1 + 1020 + 1 + 1 bytes is exactly kHeaderLimit; the next header is one byte longer.
  const std::string fits = "[" + std::string(1020, 's') + "]\n";  // 1023 bytes
  const std::string path = write("conf", fits + "[" + std::string(1021, 'l') + "]\n[after]\n");
  SzListPtr list = SzListMake();
  // The record is cleared first, so a zero code after the call shows the overlong header set none.
  // Because the walk ends there, "[after]" is never listed.
  error_set(0, nullptr, 0);
  EXPECT_EQ(TLIBCFileEnumSection(path.c_str(), list.handle()), -1);
  EXPECT_EQ(error_code_get(), 0u) << "nothing recorded";
  EXPECT_EQ(items_of(list.get()), (std::vector<std::string>{std::string(1020, 's')}));
}

TEST_F(FileHelpers, EnumSectionFailures) {
  SzListPtr list = SzListMake();
  TLIBSzList* none = nullptr;
  EXPECT_EQ(TLIBCFileEnumSection(dir_.file("missing").c_str(), list.handle()), -1);
  EXPECT_EQ(error_code_get(), ERR_OPEN);
  EXPECT_EQ(TLIBCFileEnumSection(nullptr, list.handle()), -1);
  EXPECT_EQ(error_code_get(), ERR_BAD_PARAMETER);
  // The null list is refused before the file is opened, so the code checked next comes from that
  // check alone.
  error_set(0, nullptr, 0);
  EXPECT_EQ(TLIBCFileEnumSection(write("conf", "").c_str(), &none), -1);
  EXPECT_EQ(error_code_get(), ERR_BAD_PARAMETER);
}

TEST_F(FileHelpers, EnumDirByKindAndPattern) {
  write("a.conf", "");
  write("b.txt", "");
  write("#c.conf", "");
  fs::create_directory(dir_.file("sub.conf"));
  fs::create_symlink(dir_.file("a.conf"), dir_.file("link.conf"));
  fs::create_symlink(dir_.file("gone"), dir_.file("dangling.conf"));
  // The FIFO and the dangling link never appear: stat gives neither kind for the FIFO and fails on
  // the dangling link.
  ASSERT_EQ(mkfifo(dir_.file("fifo.conf").c_str(), 0600), 0);
  const struct {
    const char* pattern;
    unsigned mask;
    std::vector<std::string> names;
  } cases[] = {
      {.pattern = nullptr,
       .mask = FILE_ENUM_REGULAR_FILES,
       .names = {"#c.conf", "a.conf", "b.txt", "link.conf"}},
      {.pattern = nullptr, .mask = FILE_ENUM_DIRECTORIES, .names = {"sub.conf"}},
      {.pattern = nullptr,
       .mask = 0,
       .names = {"#c.conf", "a.conf", "b.txt", "link.conf", "sub.conf"}},
      {.pattern = ".conf", .mask = 0, .names = {"a.conf", "link.conf", "sub.conf"}},
      {.pattern = ".conf",
       .mask = FILE_ENUM_REGULAR_FILES | FILE_ENUM_DIRECTORIES,
       .names = {"a.conf", "link.conf", "sub.conf"}},
      {.pattern = "nothing", .mask = 0, .names = {}},
  };
  // With no pattern "#c.conf" is kept. With ".conf" it is dropped by the comment rule of
  // TLIBCFileLineMatch, and link.conf counts as a regular file through its target.
  for (const auto& c : cases) {
    SzListPtr list = SzListMake();
    ASSERT_EQ(TLIBCSzListAppend(list.handle(), "kept"), 0);
    int count = TLIBCFileEnumDir(dir_.path().c_str(), c.pattern, list.handle(), c.mask);
    std::vector<std::string> found = items_of(list.get());
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(found.front(), "kept");
    found.erase(found.begin());
    // readdir gives no fixed order, so the names are sorted before comparing.
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, c.names) << (c.pattern ? c.pattern : "(none)") << " mask " << c.mask;
    // The count includes the seeded "kept", so "nothing" still returns 1.
    EXPECT_EQ(count, static_cast<int>(c.names.size()) + 1);
  }
}

TEST_F(FileHelpers, EnumDirFailures) {
  SzListPtr list = SzListMake();
  TLIBSzList* none = nullptr;
  const std::string dir = dir_.path();
  EXPECT_EQ(TLIBCFileEnumDir(dir_.file("missing").c_str(), nullptr, list.handle(), 0), -1);
  EXPECT_EQ(error_code_get(), ERR_OPEN);
  const struct {
    const char* name;
    const char* dir;
    TLIBSzList** list;
    unsigned mask;
  } cases[] = {
      {.name = "no directory", .dir = nullptr, .list = list.handle(), .mask = 0},
      {.name = "no list", .dir = dir.c_str(), .list = &none, .mask = 0},
      {.name = "no handle", .dir = dir.c_str(), .list = nullptr, .mask = 0},
      {.name = "top bit of the mask",
       .dir = dir.c_str(),
       .list = list.handle(),
       .mask = 0x80000080u},
  };
  // The last case also carries FILE_ENUM_REGULAR_FILES, so its refusal comes from the top bit
  // alone.
  for (const auto& c : cases) {
    error_set(0, nullptr, 0);
    EXPECT_EQ(TLIBCFileEnumDir(c.dir, nullptr, c.list, c.mask), -1) << c.name;
    EXPECT_EQ(error_code_get(), ERR_BAD_PARAMETER) << c.name;
  }
}

TEST(FileLineMatch, SubstringUnlessCommentedOut) {
  // Matching is a case-sensitive substring search, an empty pattern matches, and only a '#' or ';'
  // as the first character blocks a match.
  const struct {
    const char* name;
    const char* pattern;
    int match;
  } cases[] = {
      {.name = "service.conf", .pattern = "conf", .match = 1},
      {.name = "service.conf", .pattern = "service", .match = 1},
      {.name = "service.conf", .pattern = "Conf", .match = 0},
      {.name = "abc", .pattern = "", .match = 1},
      {.name = "#abc", .pattern = "abc", .match = 0},
      {.name = ";abc", .pattern = "a", .match = 0},
      {.name = " #abc", .pattern = "abc", .match = 1},
      {.name = "ab", .pattern = "abc", .match = 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TLIBCFileLineMatch(c.name, c.pattern), c.match) << c.name << " / " << c.pattern;
  }
  error_set(0, nullptr, 0);
  // A null argument returns the same 0 as no match, so only the error code tells them apart.
  EXPECT_EQ(TLIBCFileLineMatch(nullptr, "a"), 0);
  EXPECT_EQ(error_code_get(), ERR_BAD_PARAMETER);
  error_set(0, nullptr, 0);
  EXPECT_EQ(TLIBCFileLineMatch("a", nullptr), 0);
  EXPECT_EQ(error_code_get(), ERR_BAD_PARAMETER);
}

TEST_F(FileHelpers, ReadLinesInPiecesOfAtMost1023Bytes) {
  // 2000 = 1023 + 977: the first piece has no line feed, and the second piece ends the line.
  const std::string long_line(2000, 'L');
  const struct {
    const char* name;
    std::string content;
    std::vector<std::string> items;
  } cases[] = {
      {"two lines", "a\nb\n", {"a\n", "b\n"}},
      {"no final line feed", "a\nb", {"a\n", "b"}},
      {"empty lines", "\n\n", {"\n", "\n"}},
      {"empty file", "", {}},
      {"long line",
       long_line + "\nend\n",
       {std::string(1023, 'L'), std::string(977, 'L') + "\n", "end\n"}},
  };
  // Each case rewrites the same path and gets a new list, so items never carry over between cases.
  for (const auto& c : cases) {
    const std::string path = write("lines", c.content);
    SzListPtr list = SzListMake();
    EXPECT_EQ(TLIBCFileReadLines(path.c_str(), list.handle()), 0) << c.name;
    EXPECT_EQ(items_of(list.get()), c.items) << c.name;
  }
}

TEST_F(FileHelpers, ReadLinesFailures) {
  SzListPtr list = SzListMake();
  TLIBSzList* none = nullptr;
  EXPECT_EQ(TLIBCFileReadLines(dir_.file("missing").c_str(), list.handle()), -1);
  EXPECT_EQ(error_code_get(), ERR_OPEN);
  // A directory opens but cannot be read.
  EXPECT_EQ(TLIBCFileReadLines(dir_.path().c_str(), list.handle()), -1);
  const std::string path = write("lines", "a\n");
  error_set(0, nullptr, 0);
  EXPECT_EQ(TLIBCFileReadLines(path.c_str(), &none), -1);
  EXPECT_EQ(error_code_get(), ERR_BAD_PARAMETER);
  error_set(0, nullptr, 0);
  EXPECT_EQ(TLIBCFileReadLines(nullptr, list.handle()), -1);
  EXPECT_EQ(error_code_get(), ERR_BAD_PARAMETER);
  // None of the failing calls appended anything; the directory read fails before any piece is
  // stored.
  EXPECT_EQ(list->itemCount, 0);
}

}  // namespace

/*
 * Tests ReadInstalledBuild against version files written into a temporary directory, checking
 * found, text and number() together. It then checks the error code for an overlong value and the
 * default path inside the simulated appliance.
 */
#include "libtarn/file/installed_build.h"

#include <gtest/gtest.h>

#include <string>

#include "libtarn/error/error.h"
#include "tests/appliance/private_root.h"
#include "tests/appliance/temp_dir.h"

namespace {

TEST(InstalledBuild, ReadsTheKeyAsEveryCallerTakesIt) {
  // found is the value's length plus one: "7393" gives 5 and an empty quoted value gives 1. Only
  // the first "buildnumber" line counts, and the blanks and quotes around a value are dropped.
  struct Case {
    const char* name;
    const char* file;  // null: no version file
    int max_length;
    int found;
    const char* text;
    long number;
  } cases[] = {
      {.name = "plain",
       .file = "buildnumber=\"7393\"\n",
       .max_length = 15,
       .found = 5,
       .text = "7393",
       .number = 7393},
      {.name = "first of two",
       .file = "buildnumber=7135\nbuildnumber=1\n",
       .max_length = 15,
       .found = 5,
       .text = "7135",
       .number = 7135},
      {.name = "digits then text",
       .file = "buildnumber= -12x \n",
       .max_length = 15,
       .found = 5,
       .text = "-12x",
       .number = -12},
      {.name = "not a number",
       .file = "buildnumber=GM\n",
       .max_length = 15,
       .found = 3,
       .text = "GM",
       .number = 0},
      {.name = "exactly the longest",
       .file = "buildnumber=12345678\n",
       .max_length = 8,
       .found = 9,
       .text = "12345678",
       .number = 12345678},
      {.name = "one byte too long",
       .file = "buildnumber=123456789\n",
       .max_length = 8,
       .found = -1,
       .text = "",
       .number = 0},
      {.name = "empty value",
       .file = "buildnumber=\"\"\n",
       .max_length = 15,
       .found = 1,
       .text = "",
       .number = 0},
      {.name = "no value",
       .file = "buildnumber=\n",
       .max_length = 15,
       .found = 0,
       .text = "",
       .number = 0},
      {.name = "absent key",
       .file = "majorversion=6\n",
       .max_length = 15,
       .found = 0,
       .text = "",
       .number = 0},
      {.name = "no file", .file = nullptr, .max_length = 15, .found = -1, .text = "", .number = 0},
  };
  // With max_length 8 the buffer holds 9 bytes: 8 digits give found 9, while 9 digits give -1 and
  // an empty text. "buildnumber=" alone has no value and gives 0.
  for (const Case& c : cases) {
    // Each case gets its own directory, so "no file" finds no VERSION left over from an earlier
    // case.
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string path = dir.file("VERSION");
    if (c.file != nullptr) {
      ASSERT_TRUE(WriteTestFile(path, c.file));
    }
    const InstalledBuild build = ReadInstalledBuild(path.c_str(), c.max_length);
    EXPECT_EQ(build.found, c.found) << c.name;
    EXPECT_EQ(build.text, c.text) << c.name;
    EXPECT_EQ(build.number(), c.number) << c.name;
  }
}

TEST(InstalledBuild, TooLongRecordsWhy) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.file("VERSION");
  // 16 digits exceed the default 15, while a max_length of 16 reads them.
  ASSERT_TRUE(WriteTestFile(path, "buildnumber=1234567890123456\n"));
  EXPECT_EQ(ReadInstalledBuild(path.c_str()).found, -1);
  EXPECT_EQ(error_code_get(), ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(ReadInstalledBuild(path.c_str(), 16).text, "1234567890123456");
}

TEST(InstalledBuild, ReadsTheInstalledVersionFileByDefault) {
  // The lambda's report entries come back in outcome.report. The first read happens before the
  // file exists, so it gives -1.
  PRIVATE_ROOT_RUN(outcome, [](private_root::Report& report) {
    report["without file"] = std::to_string(ReadInstalledBuild().found);
    private_root::WriteFile("/etc.defaults/VERSION", "majorversion=\"6\"\nbuildnumber=\"7321\"\n");
    const InstalledBuild build = ReadInstalledBuild();
    report["with file"] = std::to_string(build.found) + " " + build.text;
    return 0;
  });
  EXPECT_EQ(outcome.report["without file"], "-1");
  EXPECT_EQ(outcome.report["with file"], "5 7321");
}

}  // namespace

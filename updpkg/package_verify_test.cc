// The verify command through the real updpkg: its verdicts in text and JSON
// in the same words, on this host, and for another account of the
// appliance, with the cause of what it cannot read.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/appliance/checksum_tarn.h"
#include "tests/appliance/other_account.h"
#include "tests/appliance/temp_dir.h"
#include "updpkg/updpkg_testutil.h"

namespace {

using updpkg_test::kPackageDir;

// Built once and shared by all cases, so the expected CRCs can be computed from the same bytes the
// package holds.
const std::string kKernel = appliance::sample_image("zImage new", 0x30000);
const std::string kRamdisk = appliance::sample_image("rd.bin new", 0x20000);

bool PutPackage(const TempDir& dir) {
  return WriteTestFile(dir.file("zImage"), kKernel) &&
         WriteTestFile(dir.file("rd.bin"), kRamdisk) &&
         updpkg_test::RunOnHost({"checksum", dir.path()}).status == 0;
}

TEST(UpdpkgVerify, TextAndJsonTellTheSameOutcome) {
  struct Case {
    const char* what;
    std::function<bool(const TempDir&)> change;
    int status;
    std::string summary;
    std::string line;  // expected in the text, if any
  };
  // Flipping the low bit of byte 100 keeps the size, so the line fails on the CRC. The helper
  // computes both CRCs so the message's two values can be checked.
  std::string changed = kKernel;
  changed[100] = static_cast<char>(changed[100] ^ 0x01);
  // A case with an empty expected line matches trivially, because find("") always succeeds; only
  // its summary and status are checked.
  const Case cases[] = {
      {"as written", [](const TempDir&) { return true; }, 0, "verified", "line 2: ok      zImage"},
      {"one byte of zImage changed",
       [&](const TempDir& dir) { return WriteTestFile(dir.file("zImage"), changed); }, 1,
       "does not verify",
       "line 2: FAILED  zImage: crc does not match: the line gives " +
           std::to_string(appliance::checksum_line(kKernel, "zImage").crc) + ", the file's is " +
           std::to_string(appliance::checksum_line(changed, "zImage").crc) + " (code 0x3800)"},
      {"rd.bin removed", [](const TempDir& dir) { return unlink(dir.file("rd.bin").c_str()) == 0; },
       1, "does not verify", "line 1: FAILED  rd.bin: missing (code 0x2700)"},
      {"no checksum file",
       [](const TempDir& dir) { return unlink(dir.file("checksum.tarn").c_str()) == 0; }, 1,
       "no checksum.tarn", ""},
      {"empty checksum file",
       [](const TempDir& dir) { return WriteTestFile(dir.file("checksum.tarn"), ""); }, 1,
       "checksum.tarn lists no file", ""},
      {"a line that is none",
       [](const TempDir& dir) {
         return WriteTestFile(dir.file("checksum.tarn"),
                              "1 2\n" + read_file(dir.file("checksum.tarn")));
       },
       1, "does not verify", "line 1: FAILED  (no path): not a checksum line (code 0x3800)"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    ASSERT_TRUE(PutPackage(dir)) << c.what;
    ASSERT_TRUE(c.change(dir)) << c.what;
    updpkg_test::HostRun text = updpkg_test::RunOnHost({"verify", dir.path()});
    EXPECT_EQ(text.status, c.status) << c.what;
    // The summary followed by " (code 0x" only matches the final line of the text output.
    EXPECT_NE(text.out.find(dir.path() + ": " + c.summary + " (code 0x"), std::string::npos)
        << c.what << ":\n"
        << text.out;
    EXPECT_NE(text.out.find(c.line), std::string::npos) << c.what << ":\n" << text.out;
    updpkg_test::HostRun json = updpkg_test::RunOnHost({"--json", "verify", dir.path()});
    EXPECT_EQ(json.status, c.status) << c.what;
    EXPECT_TRUE(updpkg_test::FollowsReadme(json.out)) << c.what;
    JsonPtr result = updpkg_test::Parse(json.out);
    EXPECT_EQ(updpkg_test::Text(result.get(), "summary"), c.summary) << c.what;
    json_object* lines = updpkg_test::Member(result.get(), "lines");
    // Every line the text shows is a row of the JSON, in the same words.
    for (size_t i = 0; lines != nullptr && i < json_object_array_length(lines); ++i) {
      json_object* row = json_object_array_get_idx(lines, i);
      const std::string problem = updpkg_test::Text(row, "problem");
      const std::string shown =
          "line " + std::to_string(i + 1) + ": " + (problem.empty() ? "ok      " : "FAILED  ") +
          updpkg_test::Text(row, "entry") + (problem.empty() ? "" : ": " + problem);
      EXPECT_NE(text.out.find(shown), std::string::npos) << c.what << ": " << shown;
    }
  }
}

TEST(UpdpkgVerify, WhatIsNoDirectoryIsNamed) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  ASSERT_TRUE(PutPackage(dir));
  // A file given as the directory exits 3, with the path and its errno text on stderr.
  updpkg_test::HostRun result = updpkg_test::RunOnHost({"verify", dir.file("zImage")});
  EXPECT_EQ(result.status, 3);
  EXPECT_NE(result.err.find("not a package directory: " + dir.file("zImage") + ": Not a directory"),
            std::string::npos)
      << result.err;
  updpkg_test::HostRun json = updpkg_test::RunOnHost({"--json", "verify", dir.file("zImage")});
  EXPECT_EQ(json.status, 3);
  EXPECT_TRUE(updpkg_test::FollowsReadme(json.out));
}

// Another account verifies without the work file of the updater's cksum
// runs, which root's earlier run left, and a file it may not read is named
// with the errno, as bad input rather than a package that does not verify.
TEST(UpdpkgVerify, AnotherAccountIsToldWhatItCannotRead) {
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  appliance::Appliance app;
  ASSERT_TRUE(app.ok()) << app.error();
  ASSERT_TRUE(updpkg_test::InstallTool(app));
  const std::string dir = kPackageDir;
  ASSERT_TRUE(app.write_file(dir + "/zImage", kKernel));
  // Mode 0600 keeps the other account from reading secret, while zImage stays readable.
  ASSERT_TRUE(app.write_file(dir + "/secret", kRamdisk, 0600));
  ASSERT_TRUE(app.write_file("/tmp/cksum.tmp", "0 0\n", 0600));
  ASSERT_EQ(updpkg_test::Run(app, {"checksum", dir}).exit_code, 0);
  const std::string verify = std::string(updpkg_test::kTool) + " verify " + dir;

  appliance::RunResult refused = appliance::run_as_other_account(app, verify);
  EXPECT_EQ(refused.exit_code, 3) << refused.out << refused.err;
  // The unreadable file fails its own line with the errno text, while the readable zImage still
  // verifies.
  EXPECT_NE(refused.out.find("line 1: FAILED  secret: cannot be read: " + dir +
                             "/secret: Permission denied (code 0x0900)"),
            std::string::npos)
      << refused.out;
  EXPECT_NE(refused.out.find("line 2: ok      zImage"), std::string::npos) << refused.out;
  // With only read failures the summary is "cannot be read" with the cause, and the exit is 3
  // rather than 1.
  EXPECT_NE(refused.out.find(dir + ": cannot be read: " + dir + "/secret: Permission denied"),
            std::string::npos)
      << refused.out;

  // Writing the checksum file as that account names the same cause, before
  // anything is written.
  const std::string list = app.read_file(dir + "/checksum.tarn").value_or("");
  appliance::RunResult written = appliance::run_as_other_account(
      app, std::string(updpkg_test::kTool) + " checksum " + dir + " secret zImage");
  EXPECT_EQ(written.exit_code, 3) << written.err;
  EXPECT_NE(written.err.find("updpkg: cannot read " + dir + "/secret: Permission denied"),
            std::string::npos)
      << written.err;
  EXPECT_EQ(app.read_file(dir + "/checksum.tarn"), list);

  // Once secret is readable by others, the same account verifies the package with exit 0.
  ASSERT_TRUE(app.write_file(dir + "/secret", kRamdisk, 0644));
  appliance::RunResult verified = appliance::run_as_other_account(app, verify);
  EXPECT_EQ(verified.exit_code, 0) << verified.out << verified.err;
  EXPECT_EQ(app.read_file("/tmp/cksum.tmp"), "0 0\n");
}

}  // namespace

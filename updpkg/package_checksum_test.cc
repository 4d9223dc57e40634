// The checksum commands through the real updpkg: on this host, which has no
// appliance tools, and in the simulated appliance, whose /usr/bin/cksum is
// the appliance's (with "-o 3") and whose updater verifies what was written.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>

#include "bootimage/common/checksum.h"
#include "tests/appliance/checksum_tarn.h"
#include "tests/appliance/cksum_crc.h"
#include "tests/appliance/temp_dir.h"
#include "updpkg/updpkg_testutil.h"

namespace {

using updpkg_test::kPackageDir;

struct PackageFile {
  std::string name;
  std::string content;
};

const PackageFile kFiles[] = {
    {"RedBoot.msys", appliance::sample_image("RedBoot new", 0x30000)},
    {"zImage", appliance::sample_image("zImage new", 0x1A0000)},
    {"VERSION", "unique=\"tarn_test_model\"\nbuildnumber=\"7393\"\n"},
    {"tiny", "abc"},
    {"empty", ""},
};

// Stops at the first file that cannot be written; the tool is installed only after all five files
// are in place.
bool PutPackage(appliance::Appliance& app) {
  for (const PackageFile& file : kFiles) {
    if (!app.write_file(std::string(kPackageDir) + "/" + file.name, file.content)) return false;
  }
  return updpkg_test::InstallTool(app);
}

TEST(UpdpkgChecksum, WrittenPackageVerifiesWithTheUpdatersVerifier) {
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  // Runs both with and without the totals line, each in a fresh appliance.
  for (bool trailer : {true, false}) {
    appliance::Appliance app;
    ASSERT_TRUE(app.ok()) << app.error();
    ASSERT_TRUE(PutPackage(app));
    std::vector<std::string> arguments = {"checksum", kPackageDir};
    if (!trailer) arguments.push_back("--no-trailer");
    appliance::RunResult written = updpkg_test::Run(app, arguments);
    ASSERT_EQ(written.exit_code, 0) << written.err;

    // value_or("") turns a missing file into failing searches below rather than a stopped test.
    std::string list = app.read_file(std::string(kPackageDir) + "/checksum.tarn").value_or("");
    // Every regular file, by name, and the totals when asked for.
    EXPECT_EQ(list.find("RedBoot.msys"), list.find(" RedBoot.msys ") + 1) << list;
    // Spaces on both sides make each name match a line's path field, not part of another name.
    for (const char* name : {" VERSION ", " empty ", " tiny ", " zImage "}) {
      EXPECT_NE(list.find(name), std::string::npos) << name << " in\n" << list;
    }
    EXPECT_EQ(list.find("# Tarncksum ") != std::string::npos, trailer) << list;
    EXPECT_EQ(list.find("checksum.tarn"), std::string::npos) << list;

    // Two verifiers must accept the file: CksumFileVerify, run inside the appliance, and the
    // tool's own verify, which reports each line by its number.
    EXPECT_EQ(app.run_function([] { return CksumFileVerify(kPackageDir); }), 0) << list;
    appliance::RunResult verified = updpkg_test::Run(app, {"verify", kPackageDir});
    EXPECT_EQ(verified.exit_code, 0) << verified.out << verified.err;
    EXPECT_NE(verified.out.find("line 4: ok      tiny"), std::string::npos) << verified.out;
  }
}

// Only the named files are listed: two lines, in the order given rather than sorted. A path below
// a subdirectory is accepted and verifies like a top-level file.
TEST(UpdpkgChecksum, NamedFilesOnlyAndTheirLinesVerify) {
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  appliance::Appliance app;
  ASSERT_TRUE(app.ok()) << app.error();
  ASSERT_TRUE(PutPackage(app));
  ASSERT_TRUE(app.make_dirs(std::string(kPackageDir) + "/texts/enu"));
  ASSERT_TRUE(app.write_file(std::string(kPackageDir) + "/texts/enu/strings", "[update]\n"));
  appliance::RunResult written =
      updpkg_test::Run(app, {"--json", "checksum", kPackageDir, "zImage", "texts/enu/strings"});
  ASSERT_EQ(written.exit_code, 0) << written.err;
  JsonPtr result = updpkg_test::Parse(written.out);
  json_object* lines = updpkg_test::Member(result.get(), "lines");
  ASSERT_NE(lines, nullptr) << written.out;
  ASSERT_EQ(json_object_array_length(lines), 2u);
  EXPECT_EQ(updpkg_test::Text(json_object_array_get_idx(lines, 0), "path"), "zImage");
  // The size field is the file's full length, 0x1A0000, as zImage was written.
  EXPECT_EQ(updpkg_test::Number(json_object_array_get_idx(lines, 0), "size"), 0x1A0000);
  EXPECT_EQ(updpkg_test::Text(json_object_array_get_idx(lines, 1), "path"), "texts/enu/strings");
  EXPECT_EQ(app.run_function([] { return CksumFileVerify(kPackageDir); }), 0);
}

TEST(UpdpkgChecksum, VerifyNamesWhatDoesNotMatch) {
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  struct Case {
    const char* what;
    std::function<bool(appliance::Appliance&)> change;
    std::string expected;
  };
  const std::string dir = kPackageDir;
  std::string zimage = kFiles[1].content;
  // One bit of one byte is flipped inside the image, so the size stays the same and only the CRC
  // differs. Both CRCs in the expected message come from checksum_line.
  zimage[0x1234] = static_cast<char>(zimage[0x1234] ^ 0x01);
  const Case cases[] = {
      {"one byte of zImage changed",
       [&](appliance::Appliance& app) { return app.write_file(dir + "/zImage", zimage); },
       "line 5: FAILED  zImage: crc does not match: the line gives " +
           std::to_string(appliance::checksum_line(kFiles[1].content, "zImage").crc) +
           ", the file's is " + std::to_string(appliance::checksum_line(zimage, "zImage").crc) +
           " (code 0x3800)"},
      {"zImage grew",
       [&](appliance::Appliance& app) { return app.append_file(dir + "/zImage", "x"); },
       "line 5: FAILED  zImage: size does not match: the line gives " +
           std::to_string(kFiles[1].content.size()) + " bytes, the file has " +
           std::to_string(kFiles[1].content.size() + 1) + " (code 0x3800)"},
      {"tiny removed", [&](appliance::Appliance& app) { return app.remove(dir + "/tiny"); },
       "line 4: FAILED  tiny: missing (code 0x2700)"},
      {"trailer totals changed",
       [&](appliance::Appliance& app) {
         // rfind(' ') finds the last space in the file, which is in the trailer line; everything
         // after it, the trailer's last field, is replaced by 1.
         std::string list = app.read_file(dir + "/checksum.tarn").value_or("");
         return app.write_file(dir + "/checksum.tarn", list.substr(0, list.rfind(' ')) + " 1\n");
       },
       "line 6: FAILED  # Tarncksum trailer: totals does not match (code 0x3800)"},
  };
  for (const Case& c : cases) {
    appliance::Appliance app;
    ASSERT_TRUE(app.ok()) << app.error();
    ASSERT_TRUE(PutPackage(app));
    // A fresh checksum file is written for each case, so the change made next is the only
    // mismatch.
    ASSERT_EQ(updpkg_test::Run(app, {"checksum", kPackageDir}).exit_code, 0) << c.what;
    ASSERT_TRUE(c.change(app)) << c.what;
    appliance::RunResult verified = updpkg_test::Run(app, {"verify", kPackageDir});
    EXPECT_EQ(verified.exit_code, 1) << c.what;
    EXPECT_NE(verified.out.find(c.expected), std::string::npos) << c.what << ":\n" << verified.out;
    // The other files still verify, and the updater's verifier refuses too.
    EXPECT_NE(verified.out.find("line 1: ok      RedBoot.msys"), std::string::npos) << c.what;
    // The updater's verifier only has to fail here; its code is not compared.
    EXPECT_NE(app.run_function([] { return CksumFileVerify(kPackageDir); }), 0) << c.what;
  }
}

TEST(UpdpkgChecksum, BadInputIsRefusedWithoutWriting) {
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  appliance::Appliance app;
  ASSERT_TRUE(app.ok()) << app.error();
  ASSERT_TRUE(PutPackage(app));
  // Every refused command below must leave this content as it is, which is checked after the loop.
  ASSERT_TRUE(app.write_file(std::string(kPackageDir) + "/checksum.tarn", "kept\n"));
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string message;
  };
  // Missing directories and files give 3. A name leaving the package, a missing directory
  // argument, and unknown options or commands give 2.
  const Case cases[] = {
      {.arguments = {"checksum", "/volume1/missing"},
       .status = 3,
       .message = "not a package directory: /volume1/missing"},
      {.arguments = {"verify", "/volume1/missing"},
       .status = 3,
       .message = "not a package directory: /volume1/missing"},
      {.arguments = {"checksum", kPackageDir, "absent"},
       .status = 3,
       .message = "/volume1/upd@te/absent: No such file"},
      {.arguments = {"checksum", kPackageDir, "../etc/passwd"},
       .status = 2,
       .message = "a path relative to the package directory"},
      {.arguments = {"checksum"}, .status = 2, .message = "checksum needs a package directory"},
      {.arguments = {"verify", kPackageDir, "--trailer"},
       .status = 2,
       .message = "unknown option --trailer for verify"},
      {.arguments = {"sign", kPackageDir}, .status = 2, .message = "unknown command sign"},
  };
  for (const Case& c : cases) {
    appliance::RunResult result = updpkg_test::Run(app, c.arguments);
    EXPECT_EQ(result.exit_code, c.status) << c.arguments[0] << " " << result.err;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
  }
  EXPECT_EQ(app.read_file(std::string(kPackageDir) + "/checksum.tarn"), "kept\n");
}

// CRC of content by appliance::Crc32. The host test passes it to checksum_line as the CRC the
// derived sample position is taken from.
uint32_t Crc(const std::string& content) {
  appliance::Crc32 crc;
  crc.update(content.data(), content.size());
  return crc.value();
}

// Host version of PutPackage: writes the five files only, with no tool install, and returns false
// at the first write that fails.
bool PutPackageOnHost(const TempDir& dir) {
  for (const PackageFile& file : kFiles) {
    if (!WriteTestFile(dir.file(file.name), file.content)) return false;
  }
  return true;
}

// On a host without the appliance's cksum: each line is the one the
// appliance's writers make with the sample position at the file's CRC (of
// "cksum -o 3", here the stand-in's CRC code) modulo its size, so the same
// files give the same checksum file; --random still chooses at random.
TEST(UpdpkgChecksum, OnTheBuildHostTheSameFilesGiveTheSameChecksumFile) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  ASSERT_TRUE(PutPackageOnHost(dir));
  // Expected lines are in byte-wise sorted name order, as the tool lists a directory; the inner
  // loop finds each name's content.
  std::vector<appliance::ChecksumLine> expected;
  std::vector<std::string> names;
  for (const PackageFile& file : kFiles) names.push_back(file.name);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    for (const PackageFile& file : kFiles) {
      if (file.name == name) {
        expected.push_back(appliance::checksum_line(file.content, name, Crc(file.content)));
      }
    }
  }
  const std::string wanted = appliance::checksum_file(expected, true);
  // Two runs: the second overwrites the first one's checksum file and must give the same bytes.
  // Its "5 files" shows that the checksum file left by the first run was not listed.
  for (int round = 0; round < 2; ++round) {
    updpkg_test::HostRun written = updpkg_test::RunOnHost({"checksum", dir.path()});
    ASSERT_EQ(written.status, 0) << written.err;
    EXPECT_EQ(read_file(dir.file("checksum.tarn")), wanted) << "round " << round;
    EXPECT_NE(written.out.find(dir.file("checksum.tarn") +
                               ": 5 files, sample positions derived, with the totals"),
              std::string::npos)
        << written.out;
  }
  updpkg_test::HostRun verified = updpkg_test::RunOnHost({"verify", dir.path()});
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  EXPECT_NE(verified.out.find(dir.path() + ": verified (code 0x0000)"), std::string::npos)
      << verified.out;

  updpkg_test::HostRun json = updpkg_test::RunOnHost({"--json", "checksum", dir.path()});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_TRUE(updpkg_test::FollowsReadme(json.out));
  JsonPtr result = updpkg_test::Parse(json.out);
  EXPECT_EQ(updpkg_test::Text(result.get(), "positions"), "derived");
  json_object* lines = updpkg_test::Member(result.get(), "lines");
  ASSERT_NE(lines, nullptr) << json.out;
  // Index 4 is zImage, the last name in sorted order.
  EXPECT_EQ(updpkg_test::Text(json_object_array_get_idx(lines, 4), "path"), "zImage");
  EXPECT_EQ(updpkg_test::Number(json_object_array_get_idx(lines, 4), "crc"),
            static_cast<int64_t>(Crc(kFiles[1].content)));

  // Five random runs are collected as distinct file contents. Each must still verify, and more
  // than one distinct content shows the positions were not derived.
  std::set<std::string> random_files;
  for (int round = 0; round < 5; ++round) {
    updpkg_test::HostRun random = updpkg_test::RunOnHost({"checksum", dir.path(), "--random"});
    ASSERT_EQ(random.status, 0) << random.err;
    EXPECT_NE(random.out.find("sample positions random"), std::string::npos) << random.out;
    random_files.insert(read_file(dir.file("checksum.tarn")));
    EXPECT_EQ(updpkg_test::RunOnHost({"verify", dir.path()}).status, 0);
  }
  EXPECT_GT(random_files.size(), 1u);
}

// The lines written on the host list the CRC and size the appliance's own
// cksum prints, and the updater's verifier, which runs it, accepts them.
TEST(UpdpkgChecksum, HostLinesAreWhatTheAppliancesCksumPrints) {
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  ASSERT_TRUE(PutPackageOnHost(dir));
  // The file is written on the host, then copied with the package files into the appliance, where
  // the appliance's cksum and verifier check it.
  ASSERT_EQ(updpkg_test::RunOnHost({"checksum", dir.path()}).status, 0);
  const std::string list = read_file(dir.file("checksum.tarn"));
  appliance::Appliance app;
  ASSERT_TRUE(app.ok()) << app.error();
  for (const PackageFile& file : kFiles) {
    ASSERT_TRUE(app.write_file(std::string(kPackageDir) + "/" + file.name, file.content));
  }
  ASSERT_TRUE(app.write_file(std::string(kPackageDir) + "/checksum.tarn", list));
  size_t lines = 0;
  // Walks the lines up to the first one starting with '#', the trailer; each step moves at to the
  // character after the next newline.
  for (size_t at = 0; at < list.size() && list[at] != '#'; at = list.find('\n', at) + 1) {
    const std::string line = list.substr(at, list.find('\n', at) - at);
    // second is the index of the line's second space, so the line's first second characters are
    // "CRC size" and the path runs from there to the next space.
    const size_t second = line.find(' ', line.find(' ') + 1);
    const std::string name = line.substr(second + 1, line.find(' ', second + 1) - second - 1);
    // Runs the appliance's cksum -o 3 on that file; the first second characters of its output must
    // equal the line's CRC and size.
    appliance::RunResult cksum =
        app.run({"/usr/bin/cksum", "-o", "3", std::string(kPackageDir) + "/" + name});
    ASSERT_EQ(cksum.exit_code, 0) << cksum.err;
    EXPECT_EQ(cksum.out.substr(0, second), line.substr(0, second)) << name;
    ++lines;
  }
  // Each of the five files had a line before the trailer.
  EXPECT_EQ(lines, std::size(kFiles));
  EXPECT_EQ(app.run_function([] { return CksumFileVerify(kPackageDir); }), 0) << list;
}

}  // namespace

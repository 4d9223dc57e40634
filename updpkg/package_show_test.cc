// The show command through the real updpkg on this host: the release, the
// files, the sizes of VERSION against those of the parts, and why a
// package would be refused.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/appliance/temp_dir.h"
#include "updpkg/updpkg_testutil.h"

namespace {

using updpkg_test::HostRun;
using updpkg_test::RunOnHost;

// An empty extractsize leaves the key out entirely, which the refusal case relies on.
// packageextractsize is always 4096 while the package holds no packages, so the show command
// reports that size as differing.
std::string Version(const std::string& extractsize) {
  std::string text =
      "unique=\"tarn_test_model\"\nmajorversion=\"6\"\nminorversion=\"2\"\nbuildphase=\"3\"\n"
      "buildnumber=\"7393\"\nproductversion=\"6.2\"\n";
  if (!extractsize.empty()) text += "extractsize=\"" + extractsize + "\"\n";
  return text +
         "packageextractsize=\"4096\"\nindexdbextractsize=\"0\"\ntarnhdpackimgextractsize=\"0\"\n";
}

// A package made by hand: a kernel, an xz system archive of 3000 bytes
// unpacked, and VERSION with the given extractsize.
bool PutPackage(const TempDir& dir, const std::string& extractsize) {
  // The kernel is 0x20000 = 131072 bytes, the size the expected zImage line shows. hda1 is 3000
  // bytes, which show reports as 3 KiB unpacked.
  if (!WriteTestFile(dir.file("zImage"), appliance::sample_image("zImage new", 0x20000)) ||
      !WriteTestFile(dir.file("hda1"), std::string(3000, 's')) ||
      !WriteTestFile(dir.file("VERSION"), Version(extractsize))) {
    return false;
  }
  // xz replaces hda1 with hda1.xz, and the rename gives the hda1.tgz name the show command reads.
  // The checksum command then writes checksum.tarn, so the package verifies unless a case changes
  // it.
  const std::string command = "xz -z '" + dir.file("hda1") + "' && mv '" + dir.file("hda1.xz") +
                              "' '" + dir.file("hda1.tgz") + "'";
  return std::system(command.c_str()) == 0 && RunOnHost({"checksum", dir.path()}).status == 0;
}

TEST(UpdpkgShow, ShowsTheSizesTheChecksReadAgainstTheParts) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  // extractsize 20480 against 3 KiB computed gives "differs". The system partition line is 20480 +
  // 10240 = 30720 KiB.
  ASSERT_TRUE(PutPackage(dir, "20480"));
  HostRun text = RunOnHost({"show", dir.path()});
  EXPECT_EQ(text.status, 0) << text.err;
  // Each expected line is matched as a substring, so its column spacing must match the output
  // exactly. The zImage line stops at "crc " and leaves the CRC value unchecked.
  for (const std::string& line : {
           std::string("release  6.2-7393 (major 6, minor 2, build 7393, phase 3)"),
           std::string("model    tarn_test_model"),
           std::string("zImage                         131072  crc "),
           std::string("extractsize                    20480  hda1.tgz unpacks to 3 KiB: differs"),
           std::string("packageextractsize              4096  no packages: differs"),
           std::string("indexdbextractsize                 0  no indexdb.txz: agrees"),
           std::string("system partition: 30720 KiB (extractsize + 10240)"),
           std::string("internal volume: more than 8192 KiB free"),
           std::string("staging: unpacks hda1.tgz with 34816 KiB free on the volume"),
           std::string("checksum.tarn: verified (4 lines, code 0x0000)"),
       }) {
    EXPECT_NE(text.out.find(line), std::string::npos) << line << " in\n" << text.out;
  }
  HostRun json = RunOnHost({"--json", "show", dir.path()});
  EXPECT_EQ(json.status, 0);
  EXPECT_TRUE(updpkg_test::FollowsReadme(json.out));
  JsonPtr shown = updpkg_test::Parse(json.out);
  // Element 0 of "sizes" is the extractsize row; the JSON carries the same 20480, 3 and "differs"
  // as the text.
  json_object* first = json_object_array_get_idx(updpkg_test::Member(shown.get(), "sizes"), 0);
  EXPECT_EQ(updpkg_test::Number(first, "version_kib"), 20480);
  EXPECT_EQ(updpkg_test::Number(first, "computed_kib"), 3);
  EXPECT_EQ(updpkg_test::Text(first, "agreement"), "differs");
  EXPECT_EQ(updpkg_test::Number(updpkg_test::Member(shown.get(), "needs"), "system_partition_kib"),
            30720);
}

TEST(UpdpkgShow, PackagesTheUpdaterWouldRefuseSayWhy) {
  struct Case {
    const char* what;
    std::string extractsize;
    bool break_checksum;
    std::string line;
  };
  // The first case fails in VERSION with no extractsize; the second has a valid extractsize of 3
  // but a changed file.
  const Case cases[] = {
      {.what = "VERSION without extractsize",
       .extractsize = "",
       .break_checksum = false,
       .line = "VERSION  unusable (result 7): "},
      {.what = "a file changed after its checksum",
       .extractsize = "3",
       .break_checksum = true,
       .line = "checksum.tarn: does not verify (4 lines, code 0x3800)"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    ASSERT_TRUE(PutPackage(dir, c.extractsize));
    // The new zImage has the same 0x20000 size, so its line fails on the CRC, code 0x3800.
    if (c.break_checksum) {
      ASSERT_TRUE(WriteTestFile(dir.file("zImage"), appliance::sample_image("other", 0x20000)));
    }
    HostRun text = RunOnHost({"show", dir.path()});
    // Both refusals exit 1, as package_show.h gives for a refused VERSION or a checksum file that
    // does not verify.
    EXPECT_EQ(text.status, 1) << c.what;
    std::string line = c.line;
    // The expected reason ends with the VERSION path, known only once the temporary directory
    // exists.
    if (c.extractsize.empty()) line += dir.file("VERSION") + " has no extractsize";
    EXPECT_NE(text.out.find(line), std::string::npos) << c.what << ":\n" << text.out;
    HostRun json = RunOnHost({"--json", "show", dir.path()});
    EXPECT_EQ(json.status, 1) << c.what;
    EXPECT_TRUE(updpkg_test::FollowsReadme(json.out)) << c.what;
  }
}

}  // namespace

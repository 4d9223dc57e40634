// The create command through the real updpkg on this host, which has no
// appliance tools: the package it makes is whole (show, verify and plan
// agree), reproducible, made from any form of the system, refuses what the
// updater would refuse, and updates the simulated appliance.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/appliance/temp_dir.h"
#include "updpkg/updpkg_testutil.h"

namespace {

using updpkg_test::HostRun;
using updpkg_test::RunOnHost;

const std::string kKernel = appliance::sample_image("zImage new", 0x1A0000);
const std::string kRamdisk = appliance::sample_image("rd.gz new", 0x220000);
const std::string kBootloader = appliance::sample_image("RedBoot new", 0x30000);
const std::string kVendor = appliance::sample_image("vendor new", 0x8000);

// The output of a shell command line of the test (paths of a TempDir only).
std::string Shell(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[65536];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
    pclose(pipe);
  }
  return out;
}

// The parts of release 6.2-7393 below dir: boot images, a system tree.
struct Parts {
  explicit Parts(const TempDir& dir) : root(dir.path()) {
    std::filesystem::create_directories(root + "/system/etc.defaults");
    std::filesystem::create_directories(root + "/images");
    ok = WriteTestFile(root + "/system/etc.defaults/VERSION",
                       "majorversion=\"6\"\nminorversion=\"2\"\nbuildnumber=\"7393\"\n") &&
         WriteTestFile(root + "/system/payload.bin", appliance::sample_image("payload", 0x30000)) &&
         WriteTestFile(root + "/images/zImage", kKernel) &&
         WriteTestFile(root + "/images/rd.bin", kRamdisk) &&
         WriteTestFile(root + "/images/RedBoot.msys", kBootloader) &&
         WriteTestFile(root + "/images/vendor", kVendor);
  }
  std::vector<std::string> Arguments(const std::string& outdir) const {
    return {"create",    outdir,
            "--model",   "tarn_test_model",
            "--version", "6.2",
            "--build",   "7393",
            "--phase",   "3",
            "--system",  root + "/system",
            "--updater", program_under_test::UpdaterBinary(),
            "--zimage",  root + "/images/zImage",
            "--ramdisk", root + "/images/rd.bin",
            "--redboot", root + "/images/RedBoot.msys",
            "--vendor",  root + "/images/vendor"};
  }
  std::string root;
  bool ok = false;
};

std::vector<std::string> With(std::vector<std::string> arguments, const std::string& option,
                              const std::string& value) {
  for (size_t i = 0; i + 1 < arguments.size(); ++i) {
    if (arguments[i] == option) {
      arguments[i + 1] = value;
      return arguments;
    }
  }
  arguments.push_back(option);
  arguments.push_back(value);
  return arguments;
}

int64_t KiBOf(size_t bytes) { return static_cast<int64_t>((bytes + 1023) / 1024); }

TEST(UpdpkgCreate, PackageMadeOnTheBuildHostIsWhole) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  Parts parts(dir);
  ASSERT_TRUE(parts.ok);
  const std::string package = dir.file("pkg");
  HostRun made = RunOnHost(parts.Arguments(package));
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  EXPECT_NE(made.out.find("release  6.2-7393 (major 6, minor 2, build 7393, phase 3)"),
            std::string::npos)
      << made.out;
  EXPECT_NE(made.out.find("checksum.tarn: verified (8 lines, code 0x0000)"), std::string::npos)
      << made.out;

  // The images under their package names, the updater runnable, the system
  // an xz tar archive of the tree, and VERSION with the size it unpacks to.
  EXPECT_EQ(read_file(package + "/zImage"), kKernel);
  EXPECT_EQ(read_file(package + "/rd.bin"), kRamdisk);
  EXPECT_EQ(read_file(package + "/RedBoot.msys"), kBootloader);
  EXPECT_EQ(read_file(package + "/vendor"), kVendor);
  struct stat st;
  ASSERT_EQ(stat((package + "/updater").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  const std::string tar = Shell("/usr/bin/xz -cd '" + package + "/hda1.tgz'");
  EXPECT_NE(Shell("/usr/bin/xz -cd '" + package + "/hda1.tgz' | tar -tf -").find("./payload.bin"),
            std::string::npos);
  EXPECT_EQ(read_file(package + "/VERSION"),
            "unique=\"tarn_test_model\"\nmajorversion=\"6\"\nminorversion=\"2\"\n"
            "buildphase=\"3\"\nbuildnumber=\"7393\"\nproductversion=\"6.2\"\n"
            "extractsize=\"" +
                std::to_string(KiBOf(tar.size())) +
                "\"\npackageextractsize=\"0\"\nindexdbextractsize=\"0\"\n"
                "tarnhdpackimgextractsize=\"0\"\n");

  HostRun shown = RunOnHost({"--json", "show", package});
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_TRUE(updpkg_test::FollowsReadme(shown.out));
  JsonPtr show = updpkg_test::Parse(shown.out);
  EXPECT_EQ(updpkg_test::Text(show.get(), "release"), "6.2-7393");
  EXPECT_EQ(updpkg_test::Text(show.get(), "model"), "tarn_test_model");
  EXPECT_EQ(updpkg_test::Text(show.get(), "checksum"), "verified");
  json_object* sizes = updpkg_test::Member(show.get(), "sizes");
  ASSERT_NE(sizes, nullptr);
  for (size_t i = 0; i < json_object_array_length(sizes); ++i) {
    EXPECT_EQ(updpkg_test::Text(json_object_array_get_idx(sizes, i), "agreement"), "agrees");
  }
  EXPECT_EQ(RunOnHost({"verify", package}).status, 0);

  // The made JSON is show's, for the command create.
  std::vector<std::string> arguments = parts.Arguments(dir.file("pkg2"));
  arguments.insert(arguments.begin(), "--json");
  HostRun made_json = RunOnHost(arguments);
  ASSERT_EQ(made_json.status, 0) << made_json.err;
  EXPECT_TRUE(updpkg_test::FollowsReadme(made_json.out));
  EXPECT_EQ(updpkg_test::Text(updpkg_test::Parse(made_json.out).get(), "command"), "create");
}

TEST(UpdpkgCreate, TheSameInputGivesTheSameChecksumFile) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  Parts parts(dir);
  ASSERT_TRUE(parts.ok);
  ASSERT_EQ(RunOnHost(parts.Arguments(dir.file("one"))).status, 0);
  ASSERT_EQ(RunOnHost(parts.Arguments(dir.file("two"))).status, 0);
  const std::string first = read_file(dir.file("one/checksum.tarn"));
  EXPECT_FALSE(first.empty());
  EXPECT_EQ(read_file(dir.file("two/checksum.tarn")), first);
  EXPECT_EQ(read_file(dir.file("two/hda1.tgz")), read_file(dir.file("one/hda1.tgz")));
}

// A system given as a tar archive, plain or compressed, becomes the same xz
// archive the updater unpacks; one that is xz already is taken as it is.
TEST(UpdpkgCreate, SystemFromAnyFormOfTarArchive) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  Parts parts(dir);
  ASSERT_TRUE(parts.ok);
  const std::string tar = dir.file("system.tar");
  Shell("tar -C '" + dir.file("system") + "' -cf '" + tar + "' . && gzip -c '" + tar + "' > '" +
        tar + ".gz' && xz -c '" + tar + "' > '" + tar + ".xz'");
  const std::string plain = read_file(tar);
  ASSERT_FALSE(plain.empty());
  for (const std::string& form : {tar, tar + ".gz", tar + ".xz"}) {
    const std::string package = form + ".pkg";
    HostRun made = RunOnHost(With(parts.Arguments(package), "--system", form));
    ASSERT_EQ(made.status, 0) << form << made.err;
    EXPECT_EQ(Shell("/usr/bin/xz -cd '" + package + "/hda1.tgz'"), plain) << form;
    EXPECT_NE(made.out.find("hda1.tgz unpacks to " + std::to_string(KiBOf(plain.size())) +
                            " KiB: agrees"),
              std::string::npos)
        << made.out;
  }
  EXPECT_EQ(read_file(tar + ".xz.pkg/hda1.tgz"), read_file(tar + ".xz"));
}

TEST(UpdpkgCreate, PayloadSizesAreComputedFromTheParts) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  Parts parts(dir);
  ASSERT_TRUE(parts.ok);
  std::filesystem::create_directories(dir.file("packages/sub"));
  ASSERT_TRUE(WriteTestFile(dir.file("packages/a.spk"), std::string(3000, 'a')));
  ASSERT_TRUE(WriteTestFile(dir.file("packages/sub/b.spk"), std::string(2000, 'b')));
  ASSERT_TRUE(WriteTestFile(dir.file("index"), std::string(70000, 'i')));
  ASSERT_TRUE(WriteTestFile(dir.file("image"), std::string(1025, 'h')));
  Shell("xz -k '" + dir.file("index") + "' '" + dir.file("image") + "'");
  std::vector<std::string> arguments = parts.Arguments(dir.file("pkg"));
  for (const auto& [option, value] :
       std::vector<std::pair<std::string, std::string>>{{"--packages", dir.file("packages")},
                                                        {"--indexdb", dir.file("index.xz")},
                                                        {"--hdpack-image", dir.file("image.xz")}}) {
    arguments = With(arguments, option, value);
  }
  HostRun made = RunOnHost(arguments);
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string version = read_file(dir.file("pkg/VERSION"));
  for (const char* line : {"packageextractsize=\"5\"", "indexdbextractsize=\"69\"",
                           "tarnhdpackimgextractsize=\"2\""}) {
    EXPECT_NE(version.find(line), std::string::npos) << line << " in\n" << version;
  }
  EXPECT_EQ(read_file(dir.file("pkg/packages/sub/b.spk")), std::string(2000, 'b'));
  EXPECT_EQ(read_file(dir.file("pkg/indexdb.txz")), read_file(dir.file("index.xz")));
  EXPECT_EQ(read_file(dir.file("pkg/tarnhdpack_img.txz")), read_file(dir.file("image.xz")));
}

TEST(UpdpkgCreate, PartsTheUpdaterWouldRefuseAreRefused) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  Parts parts(dir);
  ASSERT_TRUE(parts.ok);
  ASSERT_TRUE(WriteTestFile(dir.file("empty"), ""));
  ASSERT_TRUE(WriteTestFile(dir.file("text"), "no archive\n"));
  std::filesystem::create_directories(dir.file("full"));
  ASSERT_TRUE(WriteTestFile(dir.file("full/x"), "x"));
  const std::string package = dir.file("pkg");
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string message;
  };
  const std::vector<std::string> base = parts.Arguments(package);
  const Case cases[] = {
      {.arguments = With(base, "--zimage", dir.file("empty")),
       .status = 3,
       .message = "--zimage: " + dir.file("empty") +
                  " is no file with data (the updater cannot write an empty image)"},
      {.arguments = With(base, "--ramdisk", dir.file("absent")),
       .status = 3,
       .message = "--ramdisk: cannot read " + dir.file("absent") + ": No such file or directory"},
      {.arguments = With(base, "--system", dir.file("text")),
       .status = 3,
       .message = "--system: " + dir.file("text") +
                  " is no tar archive (plain, gzip or xz) and no directory"},
      {.arguments = With(base, "--indexdb", dir.file("text")),
       .status = 3,
       .message = dir.file("text") + " is no xz file"},
      {.arguments = With(base, "--packages", dir.file("text")),
       .status = 3,
       .message = "--packages: " + dir.file("text") + " is no directory"},
      {.arguments = With(base, "--build", "0"),
       .status = 2,
       .message = "--build [0]: the updater refuses a build number that is not a number above 0"},
      {.arguments = With(base, "--build", "123456789"),
       .status = 2,
       .message = "--build [123456789]: the updater reads buildnumber of at most 8 characters"},
      {.arguments = With(base, "--version", "0.9"),
       .status = 2,
       .message = "--version [0.9]: the updater refuses a version below 1.0"},
      {.arguments = With(base, "--version", "6"),
       .status = 2,
       .message = "--version needs MAJOR.MINOR in digits, not [6]"},
      {.arguments = With(base, "--model", "tarn \"test\""),
       .status = 2,
       .message = "--model [tarn \"test\"]: the updater reads back only printable text"},
      {.arguments = With(base, "--model", std::string(129, 'm')),
       .status = 2,
       .message = "the updater reads unique of at most 128 characters"},
      {.arguments = With(base, "--phase", " 3"),
       .status = 2,
       .message = "--phase [ 3]: the updater reads back only printable text"},
      {.arguments = {"create", package, "--model", "m", "--version", "6.2", "--build", "1"},
       .status = 2,
       .message = "create needs --system"},
  };
  for (const Case& c : cases) {
    HostRun result = RunOnHost(c.arguments);
    EXPECT_EQ(result.status, c.status) << c.message << "\n" << result.err;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    EXPECT_FALSE(std::filesystem::exists(package)) << c.message;
  }
  HostRun occupied = RunOnHost(parts.Arguments(dir.file("full")));
  EXPECT_EQ(occupied.status, 3);
  EXPECT_NE(occupied.err.find(dir.file("full") + " exists and is not empty"), std::string::npos)
      << occupied.err;
  // Nothing is left beside the package's place.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_EQ(entry.path().filename().string().find(".new-"), std::string::npos) << entry.path();
  }
}

// A package made on the build host updates the simulated appliance with the
// real updater: flash, recovery patch and staged system.
TEST(UpdpkgCreate, PackageMadeOnTheHostUpdatesTheAppliance) {
  APPLIANCE_SKIP_WITHOUT_FLASH();
  APPLIANCE_SKIP_FLASH_WRITE_WHEN_EMULATED();
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  Parts parts(dir);
  ASSERT_TRUE(parts.ok);
  const std::string package = dir.file("pkg");
  ASSERT_EQ(RunOnHost(parts.Arguments(package)).status, 0);

  appliance::Appliance app;
  ASSERT_TRUE(app.ok()) << app.error();
  ASSERT_TRUE(app.write_keys("/etc.defaults/VERSION", appliance::standard_system_version()));
  ASSERT_TRUE(app.set_tarninfo("unique", "tarn_test_model"));
  const std::string update_dir = updpkg_test::kPackageDir;
  for (const auto& entry : std::filesystem::directory_iterator(package)) {
    struct stat st;
    ASSERT_EQ(stat(entry.path().c_str(), &st), 0);
    ASSERT_TRUE(app.write_file(update_dir + "/" + entry.path().filename().string(),
                               read_file(entry.path()), st.st_mode & 07777));
  }
  appliance::RunResult update = app.run({update_dir + "/updater"});
  ASSERT_EQ(update.exit_code, 0) << update.err;
  EXPECT_TRUE(app.logged("Congratulations!! The update has been completed!!"));
  const std::pair<unsigned, std::string> images[] = {
      {0, kBootloader}, {1, kKernel}, {2, kRamdisk}, {3, kVendor}};
  for (const auto& [mtd, image] : images) {
    std::optional<std::string> partition = app.flash_partition(mtd);
    ASSERT_TRUE(partition.has_value());
    EXPECT_EQ(partition->substr(0, image.size()), image) << "mtd" << mtd;
  }
  EXPECT_EQ(app.read_disk_file(appliance::Disk::system, "/.tarn/patch/zImage"), kKernel);
  EXPECT_EQ(app.run({"/bin/sh", "-c",
                     "/usr/bin/xz -cd " + update_dir +
                         "/hda1.tgz | /usr/bin/cmp - /volume1/TarnUpgrade.tar"})
                .exit_code,
            0);
}

}  // namespace

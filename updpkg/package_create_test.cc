// The create command through the real updpkg on this host, which has no
// appliance tools: the package it makes is whole (show, verify and plan
// agree), reproducible, made from any form of the system, refuses what the
// updater would refuse, and updates the simulated appliance.
#include <elf.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/appliance/flash_image.h"
#include "tests/appliance/temp_dir.h"
#include "updpkg/updpkg_testutil.h"

namespace {

using updpkg_test::HostRun;
using updpkg_test::RunOnHost;

// Each image has distinct content and size, so a part copied under the wrong name or to the wrong
// partition shows up in the byte comparisons below.
const std::string kKernel = appliance::sample_image("zImage new", 0x1A0000);
const std::string kRamdisk = appliance::sample_image("rd.gz new", 0x220000);
const std::string kBootloader = appliance::sample_image("RedBoot new", 0x30000);
const std::string kVendor = appliance::sample_image("vendor new", 0x8000);

// The output of a shell command line of the test (paths of a TempDir only).
std::string Shell(const std::string& command) {
  // popen's exit status is ignored and a failed popen returns empty output, so callers that need
  // success append "&& echo ok" and compare the output.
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
  // The && chain stops at the first failed write, leaving ok false, and each test asserts ok
  // before using the parts.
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
  // The arguments include --test-build so the updater built for the tests is taken as it is; the
  // updater test removes it to check the real rule.
  std::vector<std::string> Arguments(const std::string& outdir) const {
    return {"create",
            outdir,
            "--model",
            "tarn_test_model",
            "--version",
            "6.2",
            "--build",
            "7393",
            "--phase",
            "3",
            "--system",
            root + "/system",
            "--updater",
            program_under_test::UpdaterBinary(),
            "--test-build",
            "--zimage",
            root + "/images/zImage",
            "--ramdisk",
            root + "/images/rd.bin",
            "--redboot",
            root + "/images/RedBoot.msys",
            "--vendor",
            root + "/images/vendor"};
  }
  std::string root;
  bool ok = false;
};

// Takes the vector by value, so base stays unchanged, and nested calls such as With(With(...)) can
// replace two options at once.
std::vector<std::string> With(std::vector<std::string> arguments, const std::string& option,
                              const std::string& value) {
  // Stops at size - 1, so a final element with no value after it is never matched as an option.
  for (size_t i = 0; i + 1 < arguments.size(); ++i) {
    if (arguments[i] == option) {
      arguments[i + 1] = value;
      return arguments;
    }
  }
  // An option not found is appended with its value, which is how optional parts such as --packages
  // are added.
  arguments.push_back(option);
  arguments.push_back(value);
  return arguments;
}

// Rounds up to whole KiB: 1025 bytes give 2, 1024 give 1, 0 gives 0; this is how the tests expect
// VERSION's sizes.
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
  EXPECT_NE(made.out.find("checksum.tarn: verified (10 lines, code 0x0000)"), std::string::npos)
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
  // The whole decompressed archive; its length, rounded up by KiBOf, is the extractsize expected
  // below.
  const std::string tar = Shell("/usr/bin/xz -cd '" + package + "/hda1.tgz'");
  EXPECT_NE(Shell("/usr/bin/xz -cd '" + package + "/hda1.tgz' | tar -tf -").find("./payload.bin"),
            std::string::npos);
  // The exact text pins the field order, the quoting and a zero for each payload that was not
  // given.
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
  // Every size the show command compares against the package must agree, not just the first one.
  for (size_t i = 0; i < json_object_array_length(sizes); ++i) {
    EXPECT_EQ(updpkg_test::Text(json_object_array_get_idx(sizes, i), "agreement"), "agrees");
  }
  EXPECT_EQ(RunOnHost({"verify", package}).status, 0);

  // The made JSON is show's, for the command create.
  std::vector<std::string> arguments = parts.Arguments(dir.file("pkg2"));
  // --json goes before the command name, as in the show call above.
  arguments.insert(arguments.begin(), "--json");
  HostRun made_json = RunOnHost(arguments);
  ASSERT_EQ(made_json.status, 0) << made_json.err;
  EXPECT_TRUE(updpkg_test::FollowsReadme(made_json.out));
  EXPECT_EQ(updpkg_test::Text(updpkg_test::Parse(made_json.out).get(), "command"), "create");
}

// Every file of a package below dir with its mode, relative path first.
std::map<std::string, std::pair<unsigned, std::string>> PackageFiles(const std::string& dir) {
  std::map<std::string, std::pair<unsigned, std::string>> files;
  // Directories are listed too, with their mode and empty content, so the comparison also covers
  // the modes of the texts directories.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    struct stat st;
    // lstat records a link as itself, not its target, so a link in one package would not compare
    // equal to a file in the other.
    if (lstat(entry.path().c_str(), &st) != 0) continue;
    files[std::filesystem::relative(entry.path(), dir).string()] = {
        st.st_mode & 07777, S_ISREG(st.st_mode) ? read_file(entry.path()) : ""};
  }
  return files;
}

// The same parts give the same package whatever their times, their owner,
// the builder's umask and the cores xz may use; the archive's entries are
// root's, with no time after the archive time.
TEST(UpdpkgCreate, TheSamePartsGiveTheSameBytes) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  Parts parts(dir);
  ASSERT_TRUE(parts.ok);
  std::filesystem::create_directories(dir.file("system/usr/bin"));
  ASSERT_TRUE(
      WriteTestFile(dir.file("system/usr/bin/tool"), appliance::sample_image("tool", 5000)));
  // Gives every part the same old time before the first run, and "&& echo ok" shows that touch
  // succeeded.
  ASSERT_EQ(
      Shell("touch -h -d '2023-05-01 10:00' $(find '" + dir.path() + "' -mindepth 1) && echo ok"),
      "ok\n");
  ASSERT_EQ(unsetenv("SOURCE_DATE_EPOCH"), 0);
  ASSERT_EQ(RunOnHost(parts.Arguments(dir.file("one"))).status, 0);

  // Other times, another owner, another umask, one core.
  ASSERT_EQ(Shell("touch -h -d '2024-11-30 23:59' $(find '" + dir.path() + "/system' '" +
                  dir.path() + "/images' -mindepth 1) && chown -R 4321:4321 '" + dir.path() +
                  "/system' '" + dir.path() + "/images' && echo ok"),
            "ok\n");
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  // Keeps only the first CPU the process may use; the child run inherits this affinity and its
  // umask, which is how xz ends up on one core.
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  // With 077 a umask-dependent file would come out 0600 instead of 0644, so the mode checks below
  // would catch it.
  const mode_t saved = umask(077);
  HostRun two = RunOnHost(parts.Arguments(dir.file("two")));
  umask(saved);
  ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
  ASSERT_EQ(two.status, 0) << two.err;
  const auto first = PackageFiles(dir.file("one"));
  // The entries are the ten files plus the two directories texts and texts/enu.
  EXPECT_EQ(first.size(), 12u);  // 10 files, texts and texts/enu
  EXPECT_TRUE(PackageFiles(dir.file("two")) == first);
  EXPECT_EQ(first.at("updater").first, 0755u);
  EXPECT_EQ(first.at("hda1.tgz").first, 0644u);
  EXPECT_EQ(first.at("texts").first, 0755u);

  // --numeric-owner prints uid/gid as numbers, and TZ=UTC fixes the displayed time, so each line
  // can be matched for " 0/0 " and the fixed time.
  const std::string listing = Shell("/usr/bin/xz -cd '" + dir.file("one/hda1.tgz") +
                                    "' | TZ=UTC tar -tvf - --numeric-owner --full-time");
  EXPECT_NE(listing.find("./usr/bin/tool"), std::string::npos) << listing;
  for (size_t at = 0; at < listing.size();) {
    const size_t end = listing.find('\n', at);
    const std::string line = listing.substr(at, end - at);
    EXPECT_NE(line.find(" 0/0 "), std::string::npos) << line;
    EXPECT_NE(line.find(" 2020-01-01 00:00:00 "), std::string::npos) << line;
    at = end + 1;
  }

  // SOURCE_DATE_EPOCH sets the archive time; times before it stay.
  ASSERT_EQ(setenv("SOURCE_DATE_EPOCH", "1714521600", 1), 0);  // 2024-05-01 00:00 UTC
  // Runs while SOURCE_DATE_EPOCH is set to a number, then runs again with a non-numeric value; the
  // variable is unset before any assertion can end the test early.
  HostRun dated = RunOnHost(parts.Arguments(dir.file("three")));
  ASSERT_EQ(setenv("SOURCE_DATE_EPOCH", "yesterday", 1), 0);
  HostRun wrong = RunOnHost(parts.Arguments(dir.file("four")));
  ASSERT_EQ(unsetenv("SOURCE_DATE_EPOCH"), 0);
  ASSERT_EQ(dated.status, 0) << dated.err;
  EXPECT_NE(Shell("/usr/bin/xz -cd '" + dir.file("three/hda1.tgz") +
                  "' | TZ=UTC tar -tvf - --full-time ./payload.bin")
                .find(" 2024-05-01 00:00:00 ./payload.bin"),
            std::string::npos);
  // A SOURCE_DATE_EPOCH that is not a number is a usage error (status 2).
  EXPECT_EQ(wrong.status, 2);
  EXPECT_NE(wrong.err.find("SOURCE_DATE_EPOCH [yesterday] is no number of seconds"),
            std::string::npos)
      << wrong.err;
}

// A system given as a tar archive, plain or compressed, becomes the same xz
// archive the updater unpacks; one that is xz already is taken as it is.
TEST(UpdpkgCreate, SystemFromAnyFormOfTarArchive) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  Parts parts(dir);
  ASSERT_TRUE(parts.ok);
  const std::string tar = dir.file("system.tar");
  // The output of Shell is not checked here; the assertion on plain below confirms that at least
  // the tar file was made.
  Shell("tar -C '" + dir.file("system") + "' -cf '" + tar + "' . && gzip -c '" + tar + "' > '" +
        tar + ".gz' && xz -c '" + tar + "' > '" + tar + ".xz'");
  const std::string plain = read_file(tar);
  ASSERT_FALSE(plain.empty());
  for (const std::string& form : {tar, tar + ".gz", tar + ".xz"}) {
    const std::string package = form + ".pkg";
    HostRun made = RunOnHost(With(parts.Arguments(package), "--system", form));
    ASSERT_EQ(made.status, 0) << form << made.err;
    // Each form must decompress to the same bytes as the plain tar, so only compression is added
    // and nothing is repacked.
    EXPECT_EQ(Shell("/usr/bin/xz -cd '" + package + "/hda1.tgz'"), plain) << form;
    EXPECT_NE(made.out.find("hda1.tgz unpacks to " + std::to_string(KiBOf(plain.size())) +
                            " KiB: agrees"),
              std::string::npos)
        << made.out;
  }
  // A system already in xz form is copied byte for byte rather than recompressed.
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
  // -k keeps the originals and writes index.xz and image.xz next to them.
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
  // Sizes of the unpacked content, rounded up: packages 3000 + 2000 = 5000 bytes give 5, the
  // 70000-byte index gives 69, and the 1025-byte image gives 2.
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
  // Status 2 covers version fields and missing options, and status 3 covers parts that are
  // unreadable or would be refused.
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
  // For every case the package path must not exist afterwards, which shows each refusal comes
  // before anything is created.
  for (const Case& c : cases) {
    HostRun result = RunOnHost(c.arguments);
    EXPECT_EQ(result.status, c.status) << c.message << "\n" << result.err;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    EXPECT_FALSE(std::filesystem::exists(package)) << c.message;
  }
  // An occupied output directory is refused as bad input, and its content is left alone.
  HostRun occupied = RunOnHost(parts.Arguments(dir.file("full")));
  EXPECT_EQ(occupied.status, 3);
  EXPECT_NE(occupied.err.find(dir.file("full") + " exists and is not empty"), std::string::npos)
      << occupied.err;
  // Nothing is left beside the package's place.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_EQ(entry.path().filename().string().find(".new-"), std::string::npos) << entry.path();
  }
}

// A package made on the build host from plain parts updates the simulated
// appliance with the real updater, MTD-only and eMMC models alike (the
// eMMC model's boot partition keeps the ramdisk given as --boot-ramdisk),
// and passes the compatibility check the interface runs first.
TEST(UpdpkgCreate, EveryModelTakesThePackage) {
  APPLIANCE_SKIP_WITHOUT_FLASH();
  APPLIANCE_SKIP_FLASH_WRITE_WHEN_EMULATED();
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  Parts parts(dir);
  ASSERT_TRUE(parts.ok);
  const std::string boot_ramdisk = appliance::sample_image("boot rd.gz installed", 0xA000);
  ASSERT_TRUE(WriteTestFile(dir.file("images/boot-rd.gz"), boot_ramdisk));
  const std::string package = dir.file("pkg");
  ASSERT_EQ(
      RunOnHost(With(parts.Arguments(package), "--boot-ramdisk", dir.file("images/boot-rd.gz")))
          .status,
      0);

  // The same package goes to both models; on the eMMC model the boot partition is first given the
  // files an installed system keeps.
  for (bool emmc : {false, true}) {
    SCOPED_TRACE(emmc ? "eMMC model" : "MTD-only model");
    appliance::ApplianceConfig config;
    config.emmc = emmc;
    appliance::Appliance app(config);
    ASSERT_TRUE(app.ok()) << app.error();
    ASSERT_TRUE(app.write_keys("/etc.defaults/VERSION", appliance::standard_system_version()));
    ASSERT_TRUE(app.set_tarninfo("unique", "tarn_test_model"));
    ASSERT_TRUE(app.make_dirs("/initrd"));  // a running system, as the interface runs -p on
    const std::string boot_kernel = appliance::sample_image("boot zImage installed", 0x9000);
    if (emmc) {
      ASSERT_TRUE(app.set_tarninfo("support_emmc_boot", "yes"));
      ASSERT_TRUE(app.write_disk_file(appliance::Disk::boot, "/zImage", boot_kernel));
      ASSERT_TRUE(app.write_disk_file(appliance::Disk::boot, "/rd.gz", boot_ramdisk));
      ASSERT_TRUE(app.write_disk_file(appliance::Disk::boot, "/checksum.tarn", "installed\n"));
    }
    const std::string update_dir = updpkg_test::kPackageDir;
    // Copies every regular file of the package with its mode, so the updater stays executable on
    // the appliance.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(package)) {
      if (!entry.is_regular_file()) continue;
      struct stat st;
      ASSERT_EQ(stat(entry.path().c_str(), &st), 0);
      const std::string name = std::filesystem::relative(entry.path(), package).string();
      ASSERT_TRUE(
          app.write_file(update_dir + "/" + name, read_file(entry.path()), st.st_mode & 07777));
    }

    // With -p only the compatibility check runs, as the interface runs it before the update; its
    // verdict goes to /tmp/customized_reason.
    appliance::RunResult check = app.run({update_dir + "/updater", "-p", "-l", "enu"});
    EXPECT_EQ(check.exit_code, 0) << check.err;
    EXPECT_EQ(app.read_file("/tmp/customized_reason"), "can_continue=yes\nreason=\n");

    appliance::RunResult update = app.run({update_dir + "/updater"});
    ASSERT_EQ(update.exit_code, 0) << update.err;
    EXPECT_TRUE(app.logged("Congratulations!! The update has been completed!!"));
    const std::pair<unsigned, std::string> images[] = {
        {0, kBootloader}, {1, kKernel}, {2, kRamdisk}, {3, kVendor}};
    // Each partition is compared only over the length of its image, since the rest of the
    // partition is not part of the image.
    for (const auto& [mtd, image] : images) {
      std::optional<std::string> partition = app.flash_partition(mtd);
      ASSERT_TRUE(partition.has_value());
      EXPECT_EQ(partition->substr(0, image.size()), image) << "mtd" << mtd;
    }
    if (emmc) {
      EXPECT_EQ(app.read_disk_file(appliance::Disk::boot, "/zImage"), kKernel);
      EXPECT_EQ(app.read_disk_file(appliance::Disk::boot, "/rd.bin"), kRamdisk);
      // The boot partition keeps the ramdisk given as --boot-ramdisk as rd.gz, while rd.bin
      // carries the new ramdisk.
      EXPECT_EQ(app.read_disk_file(appliance::Disk::boot, "/rd.gz"), boot_ramdisk);
    }
    EXPECT_EQ(app.read_disk_file(appliance::Disk::system, "/.tarn/patch/zImage"), kKernel);
    EXPECT_EQ(app.run({"/bin/sh", "-c",
                       "/usr/bin/xz -cd " + update_dir +
                           "/hda1.tgz | /usr/bin/cmp - /volume1/TarnUpgrade.tar"})
                  .exit_code,
              0);
  }
}

// The updater as a file of bytes: an ELF header for machine and one program
// header of each type given (PT_INTERP naming interpreter).
std::string ElfProgram(uint16_t machine, const std::vector<uint32_t>& types,
                       const std::string& interpreter = "/lib/ld-linux-aarch64.so.1") {
  // A minimal 64-bit little-endian ELF header; the program headers follow it directly, and the
  // interpreter string follows them at text_at.
  Elf64_Ehdr header{};
  std::memcpy(header.e_ident, ELFMAG, SELFMAG);
  header.e_ident[EI_CLASS] = ELFCLASS64;
  header.e_ident[EI_DATA] = ELFDATA2LSB;
  header.e_ident[EI_VERSION] = EV_CURRENT;
  header.e_type = ET_EXEC;
  header.e_machine = machine;
  header.e_version = EV_CURRENT;
  header.e_phoff = sizeof header;
  header.e_ehsize = sizeof header;
  header.e_phentsize = sizeof(Elf64_Phdr);
  header.e_phnum = static_cast<uint16_t>(types.size());
  const size_t text_at = sizeof header + types.size() * sizeof(Elf64_Phdr);
  std::string bytes(reinterpret_cast<const char*>(&header), sizeof header);
  for (uint32_t type : types) {
    Elf64_Phdr program{};
    program.p_type = type;
    // Only PT_INTERP points at the interpreter string, and its size includes the trailing NUL;
    // every other header covers the file from 0 to text_at.
    program.p_offset = type == PT_INTERP ? text_at : 0;
    program.p_filesz = type == PT_INTERP ? interpreter.size() + 1 : text_at;
    bytes.append(reinterpret_cast<const char*>(&program), sizeof program);
  }
  // The interpreter string is always appended, even without PT_INTERP, followed by filler so the
  // file is not just headers.
  return bytes + interpreter + '\0' + std::string(4096, '\x90');
}

bool ShippedForTheAppliance() {
  program_under_test::ProgramKind kind;
  // The expected outcome for the real updater depends on how it was built: only a static aarch64
  // build is taken.
  return program_under_test::ReadProgramKind(program_under_test::UpdaterBinary(), &kind) &&
         kind.aarch64 && !kind.interpreter;
}

TEST(UpdpkgCreate, TheUpdaterMustBeAProgramTheApplianceRuns) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  Parts parts(dir);
  ASSERT_TRUE(parts.ok);
  ASSERT_TRUE(WriteTestFile(dir.file("static"), ElfProgram(EM_AARCH64, {PT_LOAD})));
  ASSERT_TRUE(WriteTestFile(dir.file("dynamic"), ElfProgram(EM_AARCH64, {PT_INTERP, PT_LOAD})));
  ASSERT_TRUE(WriteTestFile(dir.file("x86"), ElfProgram(EM_X86_64, {PT_LOAD})));
  ASSERT_TRUE(WriteTestFile(dir.file("random"), appliance::sample_image("random", 0x1000)));
  std::vector<std::string> base = parts.Arguments(dir.file("pkg"));
  // Removes --test-build so the updater check is applied; std::erase removes every occurrence.
  std::erase(base, std::string("--test-build"));
  const std::string runs = "; the appliance runs a static 64-bit ARM (aarch64) executable";
  struct Case {
    std::string updater;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {dir.file("static"), 0, ""},
      {dir.file("dynamic"), 3,
       " is a dynamically linked 64-bit ARM (aarch64) executable (interpreter "
       "/lib/ld-linux-aarch64.so.1)" +
           runs},
      {dir.file("x86"), 3, " is a static x86-64 executable" + runs},
      {dir.file("random"), 3, " is no ELF file" + runs},
      // The build under test: only the shipped aarch64 build is what the
      // appliance runs.
      {program_under_test::UpdaterBinary(), ShippedForTheAppliance() ? 0 : 3, " is a"},
  };
  for (const Case& c : cases) {
    // The package from a case that succeeded is removed, so the next case does not fail on an
    // occupied outdir.
    std::filesystem::remove_all(dir.file("pkg"));
    HostRun made = RunOnHost(With(base, "--updater", c.updater));
    EXPECT_EQ(made.status, c.status) << c.updater << "\n" << made.err;
    if (c.status != 0) {
      EXPECT_NE(made.err.find("--updater: " + c.updater + c.message), std::string::npos)
          << made.err;
      EXPECT_FALSE(std::filesystem::exists(dir.file("pkg")));
    }
  }
  // A build for tests is taken as it is.
  std::filesystem::remove_all(dir.file("pkg"));
  std::vector<std::string> test_build = With(base, "--updater", dir.file("random"));
  test_build.push_back("--test-build");
  EXPECT_EQ(RunOnHost(test_build).status, 0);
}

TEST(UpdpkgCreate, ImagesMustFitTheModelsFlash) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  Parts parts(dir);
  ASSERT_TRUE(parts.ok);
  std::string error;
  // Writes the model's flash state into dir, which provides the flash.img used as the --flash
  // layout.
  ASSERT_TRUE(appliance::flash_state_write(appliance::standard_flash(), dir.path(), &error))
      << error;
  const std::string layout = dir.file("flash.img");
  ASSERT_TRUE(WriteTestFile(dir.file("images/big"), appliance::sample_image("big", 0x900000)));
  const std::vector<std::string> base = parts.Arguments(dir.file("pkg"));
  // The parts need 3 + 26 + 34 + 1 erase blocks and one for the FIS directory.
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {With(base, "--flash-size", "8M"), 0, ""},
      {With(base, "--flash-size", "0x410000"), 0, ""},
      {With(base, "--flash-size", "4M"), 3,
       "the images do not fit the model's flash: the images need 65 erase blocks of 0x00010000 "
       "bytes (RedBoot.msys 3, zImage 26, rd.bin 34, vendor 1, the FIS directory 1), the flash "
       "of 0x00400000 bytes has 64"},
      {With(With(base, "--flash-size", "4M"), "--erase-block", "0x20000"), 3,
       "the images need 34 erase blocks of 0x00020000 bytes"},
      {With(base, "--flash", layout), 0, ""},
      {With(With(base, "--flash", layout), "--zimage", dir.file("images/big")), 3,
       "erase blocks of 0x00010000 bytes, the flash of " + layout + " has 128"},
      {With(base, "--flash", dir.file("images/zImage")), 3, "--flash " + dir.file("images/zImage")},
      {With(base, "--flash-size", "lots"), 2, "--flash-size [lots]: needs the flash's size"},
      {With(With(base, "--flash-size", "8M"), "--flash", layout), 2,
       "create takes either --flash IMAGE or --flash-size BYTES"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(dir.file("pkg"));
    HostRun made = RunOnHost(c.arguments);
    EXPECT_EQ(made.status, c.status) << c.message << "\n" << made.err;
    EXPECT_NE(made.err.find(c.message), std::string::npos) << made.err;
    // The package must exist exactly when the run succeeded.
    EXPECT_EQ(std::filesystem::exists(dir.file("pkg")), c.status == 0) << c.message;
    if (c.status == 0) {
      // When a flash layout or size was given, the warning about unchecked images must not appear.
      EXPECT_EQ(made.err.find("were not held against"), std::string::npos) << made.err;
    }
  }
  std::filesystem::remove_all(dir.file("pkg"));
  // Without either flash option the package is still made, but the warning is printed.
  EXPECT_NE(RunOnHost(base).err.find("no --flash or --flash-size: the images were not held "
                                     "against the model's flash"),
            std::string::npos);
}

TEST(UpdpkgCreate, CompatibilityTextsTheCheckCanUse) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  Parts parts(dir);
  ASSERT_TRUE(parts.ok);
  const std::vector<std::string> base = parts.Arguments(dir.file("pkg"));
  // By default: English texts for every key, covered by checksum.tarn.
  ASSERT_EQ(RunOnHost(base).status, 0);
  const std::string defaults = read_file(dir.file("pkg/texts/enu/strings"));
  for (const char* key :
       {"not_enough_version=\"", "full_volume_desc=\"", "ldap_with_pwx_desc=\"",
        "not_supported_pkg_for_pwx=\"", "block_new_osprey_dr_desc=\"", "incompatible_desc=\"",
        "never_support_desc=\"", "update_to_quill3=\"", "update_to_quill3_and_replace_cloud=\""}) {
    // A leading newline is added so each key matches only at the start of a line, including the
    // first line of the file.
    EXPECT_NE(("\n" + defaults).find(std::string("\n") + key), std::string::npos) << key;
  }
  EXPECT_NE(read_file(dir.file("pkg/checksum.tarn")).find(" texts/enu/strings "),
            std::string::npos);
  EXPECT_EQ(RunOnHost({"verify", dir.file("pkg")}).status, 0);

  // Given texts: every language copied as it is.
  std::filesystem::create_directories(dir.file("texts/enu"));
  std::filesystem::create_directories(dir.file("texts/ger"));
  ASSERT_TRUE(WriteTestFile(dir.file("texts/enu/strings"), defaults));
  ASSERT_TRUE(WriteTestFile(dir.file("texts/ger/strings"), defaults + "# de\n"));
  std::filesystem::remove_all(dir.file("pkg"));
  ASSERT_EQ(RunOnHost(With(base, "--texts", dir.file("texts"))).status, 0);
  EXPECT_EQ(read_file(dir.file("pkg/texts/ger/strings")), defaults + "# de\n");
  EXPECT_NE(read_file(dir.file("pkg/checksum.tarn")).find(" texts/ger/strings "),
            std::string::npos);

  // Removes the whole line from key= through its newline, so the key becomes missing rather than
  // empty.
  auto without = [&defaults](const std::string& key) {
    std::string text = defaults;
    const size_t at = text.find(key + "=");
    // This erases one line of the defaults; each case that changes a key appends its own line for
    // it.
    text.erase(at, text.find('\n', at) + 1 - at);
    return text;
  };
  struct Case {
    std::string enu;  // empty: none
    std::string message;
  };
  const Case cases[] = {
      {"", "has no enu/strings"},
      {without("full_volume_desc"),
       "enu/strings: full_volume_desc: missing (the reason would be empty)"},
      {without("not_enough_version") + "not_enough_version=\"Update first.\"\n",
       "enu/strings: not_enough_version: no %s for the release it needs"},
      {without("incompatible_desc") + "incompatible_desc=\"" + std::string(600, 'x') + "\"\n",
       "enu/strings: incompatible_desc: longer than the 511 characters the check reads"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(dir.file("pkg"));
    // texts/ger stays in place for every case, so each failure comes from enu alone.
    std::filesystem::remove_all(dir.file("texts/enu"));
    if (!c.enu.empty()) {
      std::filesystem::create_directories(dir.file("texts/enu"));
      ASSERT_TRUE(WriteTestFile(dir.file("texts/enu/strings"), c.enu));
    }
    HostRun made = RunOnHost(With(base, "--texts", dir.file("texts")));
    EXPECT_EQ(made.status, 3) << c.message;
    EXPECT_NE(made.err.find(c.message), std::string::npos) << made.err;
    EXPECT_FALSE(std::filesystem::exists(dir.file("pkg")));
  }
}

}  // namespace

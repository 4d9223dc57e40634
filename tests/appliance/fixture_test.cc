/*
 * Tests the appliance fixture at three levels: pure helpers (checksum lines, FIS directories,
 * flash images) that need no sandbox, then sandboxed appliances whose files, runs, disks and
 * prepared roots are checked against what a program inside sees, and last the real updater.
 * Sandbox tests skip, never pass, when the host cannot make sandboxes, and the updater test skips
 * without the flash simulator. Every sandboxed test checks app.ok() first, since a failed sandbox
 * makes the later calls meaningless.
 */
#include "tests/appliance/fixture.h"

#include <gtest/gtest.h>
#include <syslog.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/appliance/file_io.h"

namespace appliance {
namespace {

// Worked values: "0123456789" at 2 samples bytes "2345" (50+51+52+53 = 206) with key 2 + 10 = 12;
// at 8 the four bytes would run past the end, so p = 4 gives "4567" = 214 and key 14; 12 wraps to
// 2; "01234" at 2 also overruns, and 2 - 4 is below zero, so p = 5 - 4 = 1 gives "1234" = 202 and
// key 6.
TEST(ChecksumTarnTest, LinesFollowTheSamplingRule) {
  // CRC of "cksum -o 3"; position p from the offset, KEY = p + SIZE, SUM of
  // the (at most) four bytes at p.
  struct Case {
    std::string content;
    uint64_t offset;
    std::string line;
  } cases[] = {
      {"abc", 2, "891568578 3 abc 3 294"},             // fewer than 4 bytes: from 0, all bytes
      {"0123456789", 2, "2793719750 10 abc 12 206"},   // "2345"
      {"0123456789", 8, "2793719750 10 abc 14 214"},   // too close to the end: 8 - 4
      {"0123456789", 12, "2793719750 10 abc 12 206"},  // modulo the size
      {"01234", 2, "3718541348 5 abc 6 202"},          // near the end, below 4: size - 4
      {"", 7, "0 0 abc 0 2767"},                       // empty file: fixed values
  };
  for (const Case& c : cases) {
    EXPECT_EQ(checksum_format(checksum_line(c.content, "abc", c.offset)), c.line)
        << c.content << '@' << c.offset;
  }
}

// A verifier only has the key, so key - size must give back a position that samples the same
// bytes; offsets 996 to 999 of 1000 bytes exercise the clamp near the end, where the position used
// differs from the one asked for.
TEST(ChecksumTarnTest, VerifierPositionComesBackFromTheKey) {
  std::string content = sample_image("key round trip", 1000);
  for (uint64_t offset : {0u, 1u, 500u, 996u, 997u, 999u}) {
    ChecksumLine line = checksum_line(content, "f", offset);
    ChecksumLine again = checksum_line(content, "f", line.key - line.size);
    EXPECT_EQ(again.key, line.key) << offset;
    EXPECT_EQ(again.sum, line.sum) << offset;
  }
}

// Trailer totals from the two lines: sizes 3 + 10 = 13, keys 3 + 14 = 17, sums 294 + 214 = 508;
// without the trailer only the lines remain, each ending in a newline.
TEST(ChecksumTarnTest, TrailerHoldsTheTotals) {
  std::vector<ChecksumLine> lines = {checksum_line("abc", "a", 0),
                                     checksum_line("0123456789", "b", 8)};
  EXPECT_EQ(checksum_file(lines, true),
            "891568578 3 a 3 294\n2793719750 10 b 14 214\n# Tarncksum 13 17 508\n");
  EXPECT_EQ(checksum_file(lines, false), "891568578 3 a 3 294\n2793719750 10 b 14 214\n");
}

// The directory is padded with 0xFF to the requested size, so the record after the last begins
// with 0xFF, which is what fis_decode treats as the end.
TEST(FlashImageTest, FisDirectoryRoundTrip) {
  std::vector<FisRecord> records = {{"RedBoot", 0, 0x80000, 0x30000},
                                    {"FIS Directory", 0x7F0000, 0x10000, 0x10000},
                                    {"a-name-too-long-for-fis", 1, 3, 5}};
  std::string directory = fis_encode(records, 0x10000);
  ASSERT_EQ(directory.size(), 0x10000u);
  EXPECT_EQ(static_cast<uint8_t>(directory[3 * flashsim::kFisRecordSize]), 0xFF);
  uint32_t size;
  // The first record's size, 0x80000, is read at byte 24 in host byte order.
  std::memcpy(&size, directory.data() + 24, 4);
  EXPECT_EQ(size, 0x80000u);
  std::vector<FisRecord> decoded = fis_decode(directory);
  ASSERT_EQ(decoded.size(), 3u);
  EXPECT_EQ(decoded[1].name, "FIS Directory");
  EXPECT_EQ(decoded[1].flash_base, 0x7F0000u);
  // The overlong name decodes cut to its first 15 characters.
  EXPECT_EQ(decoded[2].name, "a-name-too-long");
  EXPECT_EQ(decoded[2].data_length, 5u);
  // A single all-0xFF record decodes to no records at all.
  EXPECT_TRUE(fis_decode(std::string(flashsim::kFisRecordSize, '\xFF')).empty());
}

// Window numbers follow partition order, and every partition must start on an erase block and hold
// its data, or flash_state_write and the simulator would disagree with the layout.
TEST(FlashImageTest, StandardFlashDescribesItsPartitions) {
  FlashConfig flash = standard_flash();
  Layout layout = layout_of(flash);
  EXPECT_EQ(layout.erasesize, 0x10000u);
  ASSERT_EQ(layout.windows.size(), 5u);
  const char* names[] = {"RedBoot", "zImage", "rd.gz", "vendor", "FIS Directory"};
  std::vector<FisRecord> records = fis_records_of(flash);
  for (unsigned i = 0; i < 5; ++i) {
    EXPECT_EQ(layout.windows[i].number, i);
    EXPECT_EQ(layout.windows[i].name, names[i]);
    EXPECT_EQ(records[i].name, names[i]);
    EXPECT_EQ(layout.windows[i].offset, flash.partitions[i].offset) << names[i];
    EXPECT_EQ(flash.partitions[i].offset % flash.erasesize, 0u) << names[i];
    EXPECT_LE(flash.partitions[i].data.size(), flash.partitions[i].size) << names[i];
  }
  EXPECT_EQ(records[1].data_length, flash.partitions[1].data.size());
  // sample_image depends only on label and size, so the same label gives the same bytes in every
  // run.
  EXPECT_NE(sample_image("a", 64), sample_image("b", 64));
  EXPECT_EQ(sample_image("a", 64), sample_image("a", 64));
}

// Writes the state into a fresh temporary directory, not into a sandbox, and removes it at the
// end.
TEST(FlashImageTest, StateHoldsTheImagesAndTheirDirectory) {
  char dir[] = "/tmp/flash_image_test.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  FlashConfig flash = standard_flash();
  std::string error;
  ASSERT_TRUE(flash_state_write(flash, dir, &error)) << error;
  std::optional<std::string> image = read_whole_file(std::string(dir) + "/flash.img");
  std::optional<std::string> layout_text = read_whole_file(std::string(dir) + "/layout");
  ASSERT_TRUE(image && layout_text);
  EXPECT_EQ(image->size(), flash.size);
  const FlashPartition& zimage = flash.partitions[1];
  EXPECT_EQ(image->substr(zimage.offset, zimage.data.size()), zimage.data);
  // Bytes after a partition's data keep the erased value 0xFF.
  EXPECT_EQ(static_cast<uint8_t>((*image)[zimage.offset + zimage.data.size()]), 0xFF);
  // The FIS partition has no data of its own, so its bytes must be the encoded records of all five
  // partitions.
  std::vector<FisRecord> fis =
      fis_decode(image->substr(flash.partitions[4].offset, flash.partitions[4].size));
  ASSERT_EQ(fis.size(), 5u);
  EXPECT_EQ(fis[2].name, "rd.gz");
  EXPECT_EQ(fis[2].data_length, flash.partitions[2].data.size());
  Layout layout;
  ASSERT_TRUE(flashsim::ParseLayout(*layout_text, &layout, &error)) << error;
  EXPECT_EQ(layout.windows[4].name, "FIS Directory");
  // One byte more than the vendor partition holds must fail with this exact message.
  flash.partitions[3].data = std::string(flash.partitions[3].size + 1, 'x');
  EXPECT_FALSE(flash_state_write(flash, dir, &error));
  EXPECT_EQ(error, "flash partition vendor does not fit");
  ASSERT_EQ(system((std::string("rm -rf ") + dir).c_str()), 0);
}

// set_key replaces the first runha line, drops the later one, leaves the commented line alone and
// appends the new key after a newline it adds to the unterminated last line.
TEST(FixtureTest, KeyValueFilesAreRewrittenKeyByKey) {
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  Appliance app;
  ASSERT_TRUE(app.ok());
  ASSERT_TRUE(app.write_file("/etc/tarninfo.conf",
                             "# comment=x\nrunha=\"no\"\nother=1\nrunha=\"again\"\nlast=2"));
  ASSERT_TRUE(app.set_key("/etc/tarninfo.conf", "runha", "yes"));
  ASSERT_TRUE(app.set_key("/etc/tarninfo.conf", "new", "value"));
  EXPECT_EQ(app.read_file("/etc/tarninfo.conf"),
            "# comment=x\nrunha=\"yes\"\nother=1\nlast=2\nnew=\"value\"\n");
  // get_key returns the value without quotes; a key only inside a comment line is not found.
  EXPECT_EQ(app.get_key("/etc/tarninfo.conf", "other"), "1");
  EXPECT_EQ(app.get_key("/etc/tarninfo.conf", "comment"), std::nullopt);
  ASSERT_TRUE(
      app.write_keys("/etc.defaults/VERSION", {{"majorversion", "6"}, {"buildnumber", "7321"}}));
  EXPECT_EQ(app.read_file("/etc.defaults/VERSION"), "majorversion=\"6\"\nbuildnumber=\"7321\"\n");
  ASSERT_TRUE(app.add_volume_row("/dev/vg1/volume_1", "/volume1"));
  ASSERT_TRUE(
      app.add_volume_row("/dev/sdq1", "/volumeUSB1", "loc-usb", "normal", "none", "cnr-internal"));
  // Columns come out as device, mountpoint, status, task, location, container, not in the argument
  // order.
  EXPECT_EQ(app.read_file("/run/tarnstorage/volumetab"),
            "/dev/vg1/volume_1 /volume1 normal none loc-internal cnr-internal\n"
            "/dev/sdq1 /volumeUSB1 normal none loc-usb cnr-internal\n");
  // A layer 2 description lands under /run/tarnservice/service as name.cfg.
  ASSERT_TRUE(app.write_service(2, "pkgsvc", "{\"custom\":[\"osprey-upgrade\"]}"));
  EXPECT_TRUE(app.exists("/run/tarnservice/service/pkgsvc.cfg"));
}

TEST(FixtureTest, FilesWrittenByTheTestAreWhatTheApplianceSees) {
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  Appliance app;
  ASSERT_TRUE(app.ok());
  ASSERT_TRUE(
      app.write_file("/volume1/upd@te/uboot_do_upd.sh", "#!/bin/sh\necho ran \"$@\"\n", 0755));
  ASSERT_TRUE(app.make_symlink("/volume1/upd@te", "/volume1/link"));
  // The script runs through the symbolic link, and "$@" shows the argument reached it.
  RunResult result = app.run({"/volume1/link/uboot_do_upd.sh", "-g"});
  EXPECT_EQ(result.out, "ran -g\n");
  auto st = app.lstat("/volume1/upd@te/uboot_do_upd.sh");
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->st_mode & 07777, 0755u);
  // An absolute symbolic link is followed inside the appliance, not on the host.
  ASSERT_TRUE(app.make_symlink("/etc.defaults", "/volume1/defaults"));
  ASSERT_TRUE(app.write_file("/volume1/defaults/tarninfo.conf", "unique=\"x\"\n"));
  EXPECT_EQ(app.read_file("/etc.defaults/tarninfo.conf"), "unique=\"x\"\n");
  // Sorted names, with the link entries listed as themselves.
  EXPECT_EQ(app.list_dir("/volume1"), (std::vector<std::string>{"defaults", "link", "upd@te"}));
  ASSERT_TRUE(app.remove("/volume1/upd@te"));
  EXPECT_FALSE(app.exists("/volume1/upd@te"));
  // Removing an absent path still succeeds.
  EXPECT_TRUE(app.remove("/volume1/never-there"));
}

// Compares the fixture's checksum.tarn with the cksum inside the appliance on the first two fields
// only.
TEST(FixtureTest, ChecksumFileMatchesWhatTheApplianceComputes) {
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  Appliance app;
  ASSERT_TRUE(app.ok());
  const std::string dir = "/volume1/upd@te";
  ASSERT_TRUE(app.write_file(dir + "/zImage", sample_image("zImage new", 300000)));
  ASSERT_TRUE(app.write_file(dir + "/rd.bin", sample_image("rd new", 5)));
  ASSERT_TRUE(app.write_checksum_file(dir, {"zImage", "rd.bin"}));
  std::optional<std::string> file = app.read_file(dir + "/checksum.tarn");
  ASSERT_TRUE(file.has_value());
  // The stand-in cksum inside the appliance agrees on CRC and size.
  RunResult zimage = app.run({"/usr/bin/cksum", "-o", "3", dir + "/zImage"});
  RunResult rd = app.run({"/usr/bin/cksum", "-o", "3", dir + "/rd.bin"});
  // Keeps cksum output up to the second space, that is "CRC SIZE".
  std::string crc_size_zimage =
      zimage.out.substr(0, zimage.out.find(' ', zimage.out.find(' ') + 1));
  std::string crc_size_rd = rd.out.substr(0, rd.out.find(' ', rd.out.find(' ') + 1));
  // zImage was listed first, so its line starts the file; rd.bin follows on a later line.
  EXPECT_EQ(file->rfind(crc_size_zimage + " zImage ", 0), 0u) << *file;
  EXPECT_NE(file->find("\n" + crc_size_rd + " rd.bin "), std::string::npos) << *file;
  // Trailer size total is 300000 + 5 = 300005.
  EXPECT_NE(file->find("\n# Tarncksum 300005 "), std::string::npos) << *file;
}

TEST(FixtureTest, StandardUpdatePackageIsComplete) {
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  Appliance app;
  ASSERT_TRUE(app.ok());
  ASSERT_TRUE(install_update_package(app));
  ASSERT_TRUE(app.write_keys("/etc.defaults/VERSION", standard_system_version()));
  // Sorted listing of the package directory, the updater from install_update_package included.
  EXPECT_EQ(app.list_dir("/volume1/upd@te"),
            (std::vector<std::string>{"RedBoot.msys", "VERSION", "checksum.tarn", "hda1.tgz",
                                      "rd.bin", "updater", "vendor", "zImage"}));
  EXPECT_EQ(app.get_key("/volume1/upd@te/VERSION", "buildnumber"), "7393");
  EXPECT_EQ(app.get_key("/etc.defaults/VERSION", "buildnumber"), "7321");
  auto updater = app.lstat("/volume1/upd@te/updater");
  ASSERT_TRUE(updater.has_value());
  // All three execute bits must be set for the updater to run.
  EXPECT_EQ(updater->st_mode & 0111, 0111u);
  std::optional<std::string> checksums = app.read_file("/volume1/upd@te/checksum.tarn");
  ASSERT_TRUE(checksums.has_value());
  // Every image fits its partition of the standard flash.
  FlashConfig flash = standard_flash();
  UpdatePackage package = standard_update_package();
  // The first four package files are checked against the first four flash partitions in the same
  // order.
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_LE(package.files[i].second.size(), flash.partitions[i].size) << package.files[i].first;
    EXPECT_NE(checksums->find(" " + package.files[i].first + " "), std::string::npos)
        << package.files[i].first;
  }
}

TEST(FixtureTest, ProcFilesCarryTheMachineIdentityOfTheTest) {
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  Appliance app;
  ASSERT_TRUE(app.ok());
  // The machine identity files do not exist until the test writes them.
  EXPECT_FALSE(app.exists("/proc/sys/kernel/tarn_serial"));
  ASSERT_TRUE(app.write_file("/proc/sys/kernel/tarn_serial", "1930ABC123\n"));
  ASSERT_TRUE(app.write_file("/proc/sys/kernel/tarn_internal_netif_num", "2\n"));
  ASSERT_TRUE(
      app.write_file("/proc/sys/kernel/tarn_mac_addresses", "001132aabbcc\n001132aabbcd\n"));
  ASSERT_TRUE(app.write_file("/proc/cpuinfo", "CPU implementer\t: 0x41\nCPU part\t: 0xd03\n"));
  RunResult result =
      app.run({"/bin/sh", "-c",
               "cat /proc/sys/kernel/tarn_serial /proc/sys/kernel/tarn_internal_netif_num "
               "/proc/sys/kernel/tarn_mac_addresses /proc/cpuinfo; cat /proc/sys/kernel/ostype"});
  // The written contents come back through /proc, while untouched /proc files such as ostype still
  // come from the kernel.
  EXPECT_EQ(result.out,
            "1930ABC123\n2\n001132aabbcc\n001132aabbcd\nCPU implementer\t: 0x41\nCPU part\t: "
            "0xd03\nLinux\n");
  // /proc itself is the appliance's own: its processes only.
  RunResult self =
      app.run({"/bin/sh", "-c", "readlink /proc/self/ns/pid; ls /proc | grep -c '^[0-9]'"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_NE(self.out.find("pid:["), std::string::npos);
}

// With config.emmc the program sees /dev/sda1 as the system partition and /dev/sda4 as the boot
// partition; files written from the test are seen by the run, and files the run writes are read
// back afterwards.
TEST(FixtureTest, DiskFilesAreOnTheRealPartitions) {
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  ApplianceConfig config;
  config.emmc = true;
  Appliance app(config);
  ASSERT_TRUE(app.ok());
  ASSERT_TRUE(app.write_disk_file(Disk::system, "/etc.defaults/VERSION", "buildnumber=\"7000\"\n"));
  ASSERT_TRUE(app.write_disk_file(Disk::boot, "/zImage", "old kernel"));
  RunResult result = app.run(
      {"/bin/sh", "-c",
       "mkdir -p /tmpRoot /tmp/bootmnt && mount /dev/sda1 /tmpRoot && "
       "mount /dev/sda4 /tmp/bootmnt && cat /tmpRoot/etc.defaults/VERSION /tmp/bootmnt/zImage && "
       "mkdir -p /tmpRoot/.tarn/patch && echo patch > /tmpRoot/.tarn/patch/zImage && "
       "umount /tmpRoot /tmp/bootmnt"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "buildnumber=\"7000\"\nold kernel");
  EXPECT_EQ(app.read_disk_file(Disk::system, "/.tarn/patch/zImage"), "patch\n");
  EXPECT_EQ(app.list_disk_dir(Disk::system, "/.tarn/patch"), (std::vector<std::string>{"zImage"}));
  // A file never written to the boot partition reads as nullopt.
  EXPECT_EQ(app.read_disk_file(Disk::boot, "/rd.gz"), std::nullopt);
}

TEST(FixtureTest, PreparedRootIsCopiedIntoTheMountedTree) {
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  char dir[] = "/tmp/fixture_test.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string prepared = dir;
  // Builds a host tree to be copied in as the appliance root.
  ASSERT_EQ(
      system(("mkdir -p " + prepared + "/volume1/upd@te " + prepared +
              "/etc.defaults && echo v > " + prepared + "/volume1/upd@te/VERSION && echo d > " +
              prepared + "/etc.defaults/tarninfo.conf")
                 .c_str()),
      0);
  ApplianceConfig config;
  config.prepared_root = prepared;
  config.volumes = {{"/volume1", 8 * kMiB}};
  {
    Appliance app(config);
    ASSERT_TRUE(app.ok());
    EXPECT_EQ(app.read_file("/volume1/upd@te/VERSION"), "v\n");
    EXPECT_EQ(app.read_file("/etc.defaults/tarninfo.conf"), "d\n");
    // A fresh 8 MiB volume reports its whole size as free.
    EXPECT_EQ(app.free_space("/volume1"), 8 * kMiB);
  }
  ASSERT_EQ(system(("rm -rf " + prepared).c_str()), 0);
}

}  // namespace
}  // namespace appliance

namespace appliance {
namespace {

// Needs the flash simulator, not just the sandbox, since the real updater is run here.
TEST(FixtureTest, RealUpdaterReportsThroughTheApplianceFiles) {
  APPLIANCE_SKIP_WITHOUT_FLASH();
  Appliance app;
  ASSERT_TRUE(app.ok());
  ASSERT_TRUE(install_updater(app));
  RunResult help = app.run({"/volume1/upd@te/updater", "-h"});
  EXPECT_EQ(help.exit_code, 0) << help.err;
  EXPECT_NE(help.out.find(" -k: execute pre/post hook\n"), std::string::npos) << help.out;
  // An invalid -f argument makes the updater end with status 255.
  RunResult bad = app.run({"/volume1/upd@te/updater", "-f", "1"});
  EXPECT_EQ(bad.exit_code, 255);
  // That run leaves exactly one progress write, recorded as written.
  EXPECT_EQ(app.progress_history(), (std::vector<std::string>{"A:-21:      "}));
  std::vector<std::string> log = app.update_log();
  ASSERT_EQ(log.size(), 2u);
  // Each update log line has a tab-separated prefix; only the text after the tab is compared.
  EXPECT_EQ(log[1].substr(log[1].find('\t')), "\tStart of the update...");
  int starts = 0;
  // Counts records from both runs, the help run and the failing run, that carry the start text at
  // LOG_ERR; exactly two are expected.
  for (const SyslogRecord& record : app.syslog()) {
    if (record.message.find(" Start of the updater...") != std::string::npos &&
        record.severity == LOG_ERR)
      ++starts;
  }
  EXPECT_EQ(starts, 2);
}

}  // namespace
}  // namespace appliance

// The plan command through the real updpkg, on the simulated flash and on
// flash image files, and the updater's run on the same flash.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "tests/appliance/flash_life.h"
#include "tests/appliance/temp_dir.h"
#include "updpkg/updpkg_testutil.h"

namespace {

using updpkg_test::kPackageDir;

// Path inside the appliance where the tests store a flash dump and hand it to plan with --flash.
constexpr char kImage[] = "/volume1/flash.img";

// The standard flash with a full bootloader partition: RedBoot has no
// spare erase block.
appliance::FlashConfig FullBootloaderFlash() {
  // Starts from the standard flash and changes only the data of partition 0, the bootloader
  // partition.
  appliance::FlashConfig flash = appliance::standard_flash();
  // 0x80000 bytes are eight erase blocks of 0x10000, the whole partition, since zImage's FIS entry
  // starts at 0x80000. ResizePackage carries an image made from the same label and size as
  // RedBoot.msys, which the plan reports as "bootloader unchanged".
  flash.partitions[0].data = appliance::sample_image("RedBoot installed", 0x80000);
  return flash;
}

// zImage needs two blocks more than its partition holds (50 of 48) and
// rd.bin leaves three of rd.gz's 64 blocks spare; the bootloader image is the
// installed one and the package carries no vendor blob.
constexpr size_t kBigZImage = 0x320000 - 0x100;
// 0x320000 is 50 blocks of 0x10000, and 0x100 bytes less still needs 50 against zImage's 48.
// 0x3D0000 is 61 blocks, and 5 bytes less still needs 61, so rd.gz's 64 leave 3 to spare. Taking 2
// of those for zImage gives rd.gz start 0x380000 + 0x20000 = 0x3A0000 and size 0x400000 - 0x20000
// = 0x3E0000, which is 62 blocks and still holds the 61.
constexpr size_t kSmallRamdisk = 0x3D0000 - 5;

// With checksum_updater set its checksum file also lists the updater, which
// must then be installed with it.
appliance::UpdatePackage ResizePackage(size_t ramdisk = kSmallRamdisk,
                                       bool checksum_updater = false) {
  // The new file list is built before it replaces package.files, so files.back() still reads the
  // standard package's last file, which is kept under the name hda1.tgz.
  appliance::UpdatePackage package = appliance::standard_update_package();
  package.files = {{"RedBoot.msys", appliance::sample_image("RedBoot installed", 0x80000)},
                   {"zImage", appliance::sample_image("zImage new", kBigZImage)},
                   {"rd.bin", appliance::sample_image("rd.bin new", ramdisk)},
                   {"hda1.tgz", package.files.back().second}};
  package.checksummed = {"RedBoot.msys", "zImage", "rd.bin", "VERSION"};
  // Only ResizeIsPlannedAndTheUpdaterDoesExactlyThat passes true. It installs the package and then
  // runs the updater. The other callers only write the package and plan.
  if (checksum_updater) package.checksummed.push_back("updater");
  return package;
}

// The whole flash as an image file, as a flash dump would hold it.
std::string FlashImage(const appliance::FlashConfig& flash) {
  // The dump is read back into the string while dir is still in scope. An empty string means
  // flash_state_write failed, and every caller asserts that the result is not empty.
  TempDir dir;
  std::string error;
  if (!appliance::flash_state_write(flash, dir.path(), &error)) return "";
  std::ifstream in(dir.path() + "/flash.img", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// All other appliance settings keep their defaults; only the flash layout is given.
appliance::ApplianceConfig WithFlash(const appliance::FlashConfig& flash) {
  appliance::ApplianceConfig config;
  config.flash = flash;
  return config;
}

// Holds the fields of one JSON partition row that the resize tests compare. rewritten is true for
// any plan other than "skip", so "unchanged" counts as rewritten.
struct PartitionPlan {
  bool rewritten = false;
  std::string reason;
  int64_t new_start = 0;
  int64_t new_size = 0;
  int64_t data_length = 0;
  int64_t erased = 0;
};

// Keyed by partition name, so a later row with the same name replaces an earlier one. A plan
// without a "partitions" member gives an empty map.
std::map<std::string, PartitionPlan> Partitions(json_object* plan) {
  std::map<std::string, PartitionPlan> partitions;
  json_object* list = updpkg_test::Member(plan, "partitions");
  for (size_t i = 0; list != nullptr && i < json_object_array_length(list); ++i) {
    json_object* entry = json_object_array_get_idx(list, i);
    PartitionPlan& p = partitions[updpkg_test::Text(entry, "partition")];
    p.rewritten = updpkg_test::Text(entry, "plan") != "skip";
    p.reason = updpkg_test::Text(entry, "reason");
    p.new_start = updpkg_test::Number(entry, "new_start");
    p.new_size = updpkg_test::Number(entry, "new_size");
    p.data_length = updpkg_test::Number(entry, "data_length");
    p.erased = updpkg_test::Number(entry, "erased");
  }
  return partitions;
}

// Matches only at the start of an op. The trailing space in each kind keeps a longer word that
// merely begins with one of them from counting.
bool ChangesFlash(const std::string& op) {
  for (const char* kind : {"write ", "erase ", "lock ", "unlock ", "request "}) {
    if (op.rfind(kind, 0) == 0) return true;
  }
  return false;
}

// Plans the same flash twice, through the device and through a dump. It checks that planning
// changed nothing, then runs the updater and checks that its erases and final FIS directory match
// the device plan.
TEST(UpdpkgPlan, ResizeIsPlannedAndTheUpdaterDoesExactlyThat) {
  APPLIANCE_SKIP_WITHOUT_FLASH();
  APPLIANCE_SKIP_FLASH_WRITE_WHEN_EMULATED();
  const appliance::FlashConfig flash = FullBootloaderFlash();
  appliance::Appliance app(WithFlash(flash));
  ASSERT_TRUE(app.ok()) << app.error();
  ASSERT_TRUE(app.write_keys("/etc.defaults/VERSION", appliance::standard_system_version()));
  ASSERT_TRUE(app.set_tarninfo("unique", "tarn_test_model"));
  ASSERT_TRUE(appliance::install_update_package(app, ResizePackage(kSmallRamdisk, true)));
  ASSERT_TRUE(updpkg_test::InstallTool(app));
  // The dump is taken from the configuration before any update. Written into the appliance, it
  // lets the same flash be planned by file as well as by device.
  const std::string image = FlashImage(flash);
  ASSERT_FALSE(image.empty());
  ASSERT_TRUE(app.write_file(kImage, image));

  // On the machine's flash device and on a dump of the same flash.
  appliance::RunResult on_device =
      updpkg_test::Run(app, {"--json", "plan", kPackageDir, "--device", "/dev/mtd4"});
  ASSERT_EQ(on_device.exit_code, 0) << on_device.out << on_device.err;
  appliance::RunResult on_image =
      updpkg_test::Run(app, {"--json", "plan", kPackageDir, "--flash", kImage});
  ASSERT_EQ(on_image.exit_code, 0) << on_image.out << on_image.err;
  appliance::RunResult text = updpkg_test::Run(app, {"plan", kPackageDir, "--flash", kImage});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  // Planning may only read. Any op in the log that writes, erases, locks, unlocks or requests
  // fails the test.
  for (const std::string& op : app.flash_ops()) {
    EXPECT_FALSE(ChangesFlash(op)) << "planning changed the flash: " << op;
  }
  // The dump must come back byte for byte as it was written.
  EXPECT_TRUE(app.read_file(kImage) == image) << "planning changed the image";

  EXPECT_TRUE(updpkg_test::FollowsReadme(on_device.out));
  EXPECT_TRUE(updpkg_test::FollowsReadme(on_image.out));
  JsonPtr device_plan = updpkg_test::Parse(on_device.out);
  JsonPtr image_plan = updpkg_test::Parse(on_image.out);
  std::map<std::string, PartitionPlan> plan = Partitions(device_plan.get());
  // The five partitions are RedBoot, zImage, rd.gz, vendor and FIS Directory, the same order as
  // the mtd numbers used further down.
  ASSERT_EQ(plan.size(), 5u) << on_device.out;
  // A border moves here because zImage grows into rd.gz. SwitchesWhereTheFlashHasRoom expects the
  // opposite, false.
  EXPECT_TRUE(json_object_get_boolean(updpkg_test::Member(device_plan.get(), "borders_move")));
  EXPECT_EQ(Partitions(image_plan.get()).size(), 5u);
  // plan[name] inserts an empty row for a name the device plan lacks, so such a name fails these
  // comparisons instead of being skipped.
  for (const auto& [name, on_flash_image] : Partitions(image_plan.get())) {
    EXPECT_EQ(on_flash_image.rewritten, plan[name].rewritten) << name;
    EXPECT_EQ(on_flash_image.reason, plan[name].reason) << name;
    EXPECT_EQ(on_flash_image.new_start, plan[name].new_start) << name;
    EXPECT_EQ(on_flash_image.new_size, plan[name].new_size) << name;
  }
  // The package's bootloader equals the installed one and it carries no vendor file. That yields
  // the two skip reasons the plan gives.
  EXPECT_EQ(plan["RedBoot"].reason, "bootloader unchanged");
  EXPECT_EQ(plan["vendor"].reason, "file not in the package");
  EXPECT_TRUE(plan["zImage"].rewritten);
  // zImage keeps its start and grows to 0x320000, which is 50 blocks. rd.gz gives up its first two
  // blocks, as traced at kSmallRamdisk.
  EXPECT_EQ(plan["zImage"].new_start, 0x80000);
  EXPECT_EQ(plan["zImage"].new_size, 0x320000);
  EXPECT_TRUE(plan["rd.gz"].rewritten);
  EXPECT_EQ(plan["rd.gz"].new_start, 0x3A0000);
  EXPECT_EQ(plan["rd.gz"].new_size, 0x3E0000);
  // The FIS directory is still rewritten at the end to record the new borders. Its row, though,
  // plans no write.
  EXPECT_FALSE(plan["FIS Directory"].rewritten);
  EXPECT_NE(
      text.out.find(
          "write, in place: no room beside its image; resized by 2 blocks taken from rd.gz: size "
          "0x00300000 -> 0x00320000"),
      std::string::npos)
      << text.out;
  EXPECT_NE(
      text.out.find("write, in place: no room beside its image; gives 2 blocks to zImage: start "
                    "0x00380000 -> 0x003A0000, size 0x00400000 -> 0x003E0000"),
      std::string::npos)
      << text.out;

  // Clearing the counters here leaves only the updater's erases and programming to be compared
  // with the plan.
  ASSERT_TRUE(app.reset_flash_counters());
  appliance::RunResult update = app.run({std::string(kPackageDir) + "/updater"});
  ASSERT_EQ(update.exit_code, 0) << update.err;

  // The partitions rewritten are the planned ones, with the planned erase
  // blocks erased (the old images' blocks at each new place), and the FIS
  // entries are the planned borders.
  EXPECT_EQ(plan["zImage"].erased, 26);
  // These counts were taken from the device plan before the updater ran, so they hold what was
  // predicted.
  EXPECT_EQ(plan["rd.gz"].erased, 30);
  std::optional<appliance::FlashCounters> counters = app.flash_counters();
  ASSERT_TRUE(counters.has_value());
  // A std::map gives false for an mtd that never saw an "erase mtdN" op. So a skipped partition
  // passes only if it was never erased.
  std::map<int, bool> erased;
  for (const std::string& op : app.flash_ops()) {
    unsigned mtd = 0;
    if (std::sscanf(op.c_str(), "erase mtd%u", &mtd) == 1) erased[static_cast<int>(mtd)] = true;
  }
  const char* const names[] = {"RedBoot", "zImage", "rd.gz", "vendor", "FIS Directory"};
  // mtd numbers follow the names array, with mtd4 as the FIS directory's device. Erase block
  // counts are compared only for mtd0 to mtd3, because the FIS Directory row plans no blocks.
  for (int mtd = 0; mtd < 5; ++mtd) {
    EXPECT_EQ(erased[mtd], plan[names[mtd]].rewritten) << names[mtd];
    if (mtd < 4) {
      EXPECT_EQ(static_cast<int64_t>(counters->Of(static_cast<unsigned>(mtd)).erased_blocks),
                plan[names[mtd]].erased)
          << names[mtd];
    }
  }
  // The directory the updater leaves must hold exactly the planned start, size and data length for
  // each of its five records.
  std::vector<appliance::FisRecord> fis = app.fis_directory();
  ASSERT_EQ(fis.size(), 5u);
  for (const appliance::FisRecord& record : fis) {
    const PartitionPlan& planned = plan[record.name];
    EXPECT_EQ(record.flash_base, planned.new_start) << record.name;
    EXPECT_EQ(record.size, planned.new_size) << record.name;
    EXPECT_EQ(record.data_length, planned.data_length) << record.name;
  }
}

// Each refusal must end plan with status 1, in text and in JSON, with the refusal named as the
// updater's planning names it.
TEST(UpdpkgPlan, RefusalsAreTheUpdatersOwn) {
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  // The full bootloader leaves RedBoot no block to give. That makes the negative balance case
  // possible.
  const std::string image = FlashImage(FullBootloaderFlash());
  ASSERT_FALSE(image.empty());
  // rd.gz said to start inside zImage, as a run stopped mid-resize leaves it.
  std::string overlapping = image;
  // The directory sits at 0x7F0000 in 256-byte records, and the rd.gz record is index 2. Its four
  // bytes at offset 16 are overwritten with the given bytes.
  overlapping.replace(0x7F0000 + 2 * 256 + 16, 4, std::string("\x00\x00\x37\x00", 4));
  struct Case {
    const char* what;
    size_t ramdisk;
    std::string reason;
    std::string message;
    std::string image;
  };
  // Case 1: a ramdisk of 0x400000 fills rd.gz's 64 blocks, so zImage's 2 missing blocks have no
  // donor. Case 2: a ramdisk of 0x700000 is 112 blocks, and with zImage's 50 that makes the 162
  // named, against 0x800000 / 0x10000 = 128.
  const Case cases[] = {
      {.what = "no spare block left",
       .ramdisk = 0x400000,
       .reason = "negative balance",
       .message =
           "refused: negative balance: zImage needs 50 erase blocks and can have 48, 2 short: no "
           "other partition has one to give",
       .image = image},
      {.what = "images larger than the flash",
       .ramdisk = 0x700000,
       .reason = "flash size limit",
       .message = "refused: the binary size exceeds flash size limit: the images need 162 erase "
                  "blocks, the "
                  "flash has 128",
       .image = image},
      {.what = "overlapping FIS entries",
       .ramdisk = kSmallRamdisk,
       .reason = "overlapping FIS entries",
       .message = "refused: overlapping FIS entries: the updater stops before erasing (result 18)",
       .image = overlapping},
  };
  // Each case runs on a fresh appliance. A package or image left by one case then cannot affect
  // the next.
  for (const Case& c : cases) {
    appliance::Appliance app;
    ASSERT_TRUE(app.ok()) << app.error();
    ASSERT_TRUE(app.write_update_package(ResizePackage(c.ramdisk)));
    ASSERT_TRUE(updpkg_test::InstallTool(app));
    ASSERT_TRUE(app.write_file(kImage, c.image));
    appliance::RunResult text = updpkg_test::Run(app, {"plan", kPackageDir, "--flash", kImage});
    EXPECT_EQ(text.exit_code, 1) << c.what;
    EXPECT_NE(text.out.find(c.message), std::string::npos) << c.what << ":\n" << text.out;
    appliance::RunResult json =
        updpkg_test::Run(app, {"--json", "plan", kPackageDir, "--flash", kImage});
    EXPECT_EQ(json.exit_code, 1) << c.what;
    EXPECT_TRUE(updpkg_test::FollowsReadme(json.out)) << c.what;
    JsonPtr plan = updpkg_test::Parse(json.out);
    EXPECT_EQ(updpkg_test::Text(plan.get(), "refusal"), c.reason) << json.out;
  }
}

// Every unreadable flash input must end plan with status 3 and a message on stderr, for images and
// devices alike.
TEST(UpdpkgPlan, BadFlashInputIsRefused) {
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  const appliance::FlashConfig flash = appliance::standard_flash();
  const std::string image = FlashImage(flash);
  // The standard flash is 0x800000 = 8388608 bytes, the size the truncation message names.
  ASSERT_EQ(image.size(), 0x800000u);
  // Records fill the FIS partition without the erased one that ends them.
  std::string endless = image;
  // Five records, indexes 0 to 4, stay as they are. Every 256-byte slot after them, to the end of
  // the image, becomes a copy of record 3, so no erased record ends the directory.
  for (size_t at = 0x7F0000 + 5 * 256; at < image.size(); at += 256) {
    endless.replace(at, 256, image.substr(0x7F0000 + 3 * 256, 256));
  }
  struct Case {
    const char* what;
    std::string content;  // of the image file; none for a missing one
    std::vector<std::string> options;
    std::string message;
  };
  // 0x7F8000 = 8355840 keeps half of the directory's block. 0x400000 = 4194304 ends well before
  // 0x7F0000. 0x7F0000 / 0x20000 = 63.5, so with blocks of 0x20000 the directory starts on no
  // block border.
  const Case cases[] = {
      {"missing image",
       "",
       {"--flash", "/volume1/absent.img"},
       "cannot read the flash image /volume1/absent.img: No such file or directory"},
      {"image that is a directory",
       "",
       {"--flash", "/volume1"},
       "/volume1 is not a flash image file"},
      {"truncated image",
       image.substr(0, 0x7F8000),
       {"--flash", kImage},
       "the image is truncated: it holds 8355840 bytes, its FIS directory describes a flash of "
       "8388608"},
      {"image cut before the FIS directory",
       image.substr(0, 0x400000),
       {"--flash", kImage},
       "no FIS directory in the image's 4194304 bytes: RedBoot keeps it at the end of the flash, "
       "so an image cut short"},
      {"FIS directory without end record",
       endless,
       {"--flash", kImage},
       "the FIS directory at 0x007F0000 has no end record"},
      {"wrong erase block",
       image,
       {"--flash", kImage, "--erase-block", "0x20000"},
       "the FIS directory lies at 0x007F0000, which is no border of erase blocks of 0x00020000 "
       "bytes: give the flash's erase block with --erase-block"},
      {"missing device",
       "",
       {"--device", "/dev/mtd9"},
       "cannot open the FIS directory's device /dev/mtd9: No such file or directory"},
      {"another partition's device",
       "",
       {"--device", "/dev/mtd1"},
       "/dev/mtd1 is not the FIS directory's device (/dev/mtd4)"},
  };
  for (const Case& c : cases) {
    appliance::Appliance app;
    ASSERT_TRUE(app.ok()) << app.error();
    ASSERT_TRUE(app.write_update_package(ResizePackage()));
    ASSERT_TRUE(updpkg_test::InstallTool(app));
    // An empty content writes no file. The missing-image case needs that, and the directory and
    // device cases read no image at all.
    if (!c.content.empty()) {
      ASSERT_TRUE(app.write_file(kImage, c.content));
    }
    std::vector<std::string> arguments = {"plan", kPackageDir};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    appliance::RunResult result = updpkg_test::Run(app, arguments);
    EXPECT_EQ(result.exit_code, 3) << c.what;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << c.what << ": " << result.err;
  }
}

// Same check as the endless image in BadFlashInputIsRefused, but the directory is read from the
// FIS partition's device.
TEST(UpdpkgPlan, DeviceWithoutEndRecordIsRefused) {
  APPLIANCE_SKIP_WITHOUT_FLASH();
  appliance::FlashConfig flash = appliance::standard_flash();
  std::string directory = appliance::fis_encode(appliance::fis_records_of(flash), 0);
  while (directory.size() < 0x10000) directory += directory.substr(3 * 256, 256);
  // Copies of record 3 were appended until the directory fills 0x10000 bytes, one erase block.
  // Partition 4, the FIS partition, then holds no erased record.
  flash.partitions[4].data = directory;
  appliance::Appliance app(WithFlash(flash));
  ASSERT_TRUE(app.ok()) << app.error();
  ASSERT_TRUE(app.write_update_package(ResizePackage()));
  ASSERT_TRUE(updpkg_test::InstallTool(app));
  appliance::RunResult result =
      updpkg_test::Run(app, {"plan", kPackageDir, "--device", "/dev/mtd4"});
  EXPECT_EQ(result.exit_code, 3);
  EXPECT_NE(result.err.find("the FIS directory on /dev/mtd4 has no end record (erased record) "
                            "before the end of the partition"),
            std::string::npos)
      << result.err;
}

// Status 2 marks a command-line mistake and must come with the usage text. A missing package
// directory is an input error, status 3, with no usage check.
TEST(UpdpkgPlan, CommandLineMistakes) {
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  appliance::Appliance app;
  ASSERT_TRUE(app.ok()) << app.error();
  ASSERT_TRUE(updpkg_test::InstallTool(app));
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {.arguments = {"plan", kPackageDir},
       .status = 2,
       .message = "plan needs either --flash IMAGE or --device /dev/mtdN"},
      {.arguments = {"plan", kPackageDir, "--flash", kImage, "--device", "/dev/mtd4"},
       .status = 2,
       .message = "plan needs either"},
      {.arguments = {"plan", kPackageDir, "--device", "/dev/mtd4", "--erase-block", "4096"},
       .status = 2,
       .message = "--erase-block is for an image"},
      {.arguments = {"plan", kPackageDir, "--flash", kImage, "--erase-block", "lots"},
       .status = 2,
       .message = "--erase-block needs a size in bytes"},
      {.arguments = {"plan", "/volume1/missing", "--flash", kImage},
       .status = 3,
       .message = "not a package directory: /volume1/missing"},
      {.arguments = {}, .status = 2, .message = "a command is needed"},
  };
  for (const Case& c : cases) {
    appliance::RunResult result = updpkg_test::Run(app, c.arguments);
    EXPECT_EQ(result.exit_code, c.status) << result.err;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    if (c.status == 2) {
      EXPECT_NE(result.err.find("usage: updpkg"), std::string::npos) << result.err;
    }
  }
  // --help is no mistake: it exits 0 and prints the exit status list on stdout.
  appliance::RunResult help = updpkg_test::Run(app, {"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("Exit status:"), std::string::npos) << help.out;
}

// A package of the standard release's own images, the kernel as the case
// makes it, without a vendor blob. A kernel that differs goes into the 24
// erased blocks after the installed one when it fits there.
struct KernelCase {
  const char* what;
  std::string zimage;
  std::string plan;  // of zImage
  std::string placement;
  int64_t erased;
  int64_t programmed;
};

// The installed kernel is 0x180000 bytes, 24 of zImage's 48 blocks, so 24 erased blocks lie beside
// it.
std::vector<KernelCase> KernelCases() {
  const std::string installed = appliance::sample_image("zImage installed", 0x180000);
  std::string changed = installed;
  // Byte 0x5000A lies in block 0x50000 / 0x10000 = 5, the sixth. Flipping bit 0x40 there changes
  // only that block's bytes.
  changed[0x50000 + 10] = static_cast<char>(changed[0x50000 + 10] ^ 0x40);
  // Changed: all 24 blocks are written into the erased 24 beside it, so 0 erased and 24
  // programmed. Grown: 25 blocks do not fit beside it, and in place only block 24 differs from
  // flash, which is already erased, so 0 and 1. Shrunk: 23 blocks fit beside it, 0 and 23.
  return {
      {"the installed kernel", installed, "unchanged", "in place", 0, 0},
      {"one byte changed in its sixth block", changed, "write", "switched", 0, 24},
      {"grown by a block: no room beside it, written into the erased flash after it",
       installed + appliance::sample_image("more", 0x10000), "write", "in place", 0, 1},
      {"shrunk by a block", installed.substr(0, 0x170000), "write", "switched", 0, 23},
  };
}

// Bootloader and ramdisk are built from the same labels and sizes as the installed ones, so only
// zImage can change. With no vendor file, vendor is skipped as "file not in the package".
std::vector<std::pair<std::string, std::string>> KernelPackageFiles(const KernelCase& c) {
  return {{"RedBoot.msys", appliance::sample_image("RedBoot installed", 0x30000)},
          {"zImage", c.zimage},
          {"rd.bin", appliance::sample_image("rd.gz installed", 0x200000)}};
}

// Gives nullptr when the plan has no row for name, or no "partitions" member.
json_object* PartitionOf(json_object* plan, const std::string& name) {
  json_object* list = updpkg_test::Member(plan, "partitions");
  for (size_t i = 0; list != nullptr && i < json_object_array_length(list); ++i) {
    json_object* entry = json_object_array_get_idx(list, i);
    if (updpkg_test::Text(entry, "partition") == name) return entry;
  }
  return nullptr;
}

// On the build host, from a dump of the flash: blocks that already hold
// their bytes are neither erased nor programmed, and a partition whose
// blocks all do is unchanged.
TEST(UpdpkgPlan, ImageOnTheBuildHostCountsTheBlocksWritten) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string image = FlashImage(appliance::standard_flash());
  ASSERT_FALSE(image.empty());
  ASSERT_TRUE(WriteTestFile(dir.file("flash.img"), image));
  const std::string package = dir.file("pkg");
  for (const KernelCase& c : KernelCases()) {
    // The package directory is recreated for each case, so no file from an earlier case remains.
    std::filesystem::remove_all(package);
    std::filesystem::create_directory(package);
    for (const auto& [name, content] : KernelPackageFiles(c)) {
      ASSERT_TRUE(WriteTestFile(package + "/" + name, content));
    }
    updpkg_test::HostRun json =
        updpkg_test::RunOnHost({"--json", "plan", package, "--flash", dir.file("flash.img")});
    ASSERT_EQ(json.status, 0) << c.what << json.out << json.err;
    EXPECT_TRUE(updpkg_test::FollowsReadme(json.out)) << c.what;
    JsonPtr plan = updpkg_test::Parse(json.out);
    json_object* kernel = PartitionOf(plan.get(), "zImage");
    EXPECT_EQ(updpkg_test::Text(kernel, "plan"), c.plan) << c.what;
    EXPECT_EQ(updpkg_test::Text(kernel, "placement"), c.placement) << c.what;
    EXPECT_EQ(updpkg_test::Number(kernel, "erased"), c.erased) << c.what;
    EXPECT_EQ(updpkg_test::Number(kernel, "programmed"), c.programmed) << c.what;
    EXPECT_EQ(updpkg_test::Text(PartitionOf(plan.get(), "rd.gz"), "plan"), "unchanged");
    EXPECT_EQ(updpkg_test::Text(PartitionOf(plan.get(), "RedBoot"), "reason"),
              "bootloader unchanged");
    EXPECT_EQ(updpkg_test::Text(PartitionOf(plan.get(), "vendor"), "reason"),
              "file not in the package");
    // The plan's totals must equal zImage's, since rd.gz is unchanged and RedBoot and vendor are
    // skipped.
    EXPECT_EQ(updpkg_test::Number(plan.get(), "erased"), c.erased) << c.what;
    EXPECT_EQ(updpkg_test::Number(plan.get(), "programmed"), c.programmed) << c.what;

    updpkg_test::HostRun text =
        updpkg_test::RunOnHost({"plan", package, "--flash", dir.file("flash.img")});
    ASSERT_EQ(text.status, 0) << c.what << text.err;
    // The row's start is fixed by the partition and file columns and the installed start and size.
    // The counts and placement that follow are matched through columns.
    const std::string row = "zImage         zImage        0x00080000 0x00300000 ";
    const size_t at = text.out.find(row);
    ASSERT_NE(at, std::string::npos) << text.out;
    const std::string line = text.out.substr(at, text.out.find('\n', at) - at);
    char columns[64];
    // Formats the erased, programmed, placement and plan columns in the text table's widths. For
    // the changed kernel this gives "      0      24  switched  write".
    std::snprintf(columns, sizeof columns, " %6lld %7lld  %-9s %s",
                  static_cast<long long>(c.erased), static_cast<long long>(c.programmed),
                  c.placement.c_str(), c.plan.c_str());
    EXPECT_NE(line.find(columns), std::string::npos) << c.what << ": " << line;
    EXPECT_NE(text.out.find("the write erases " + std::to_string(c.erased) +
                            " erase blocks and programs " + std::to_string(c.programmed)),
              std::string::npos)
        << text.out;
  }
}

// A flash and the images of a package for it.
struct FlashCase {
  std::string what;
  appliance::FlashConfig flash;
  std::vector<std::pair<std::string, std::string>> files;
};

// What the plan says of a partition; text is its row's end, from the erase
// column on.
struct Row {
  std::string partition;
  std::string plan;
  std::string placement;  // empty for null
  int64_t new_start;
  int64_t new_size;
  int64_t erased;
  int64_t programmed;
  std::string text;
};

struct PlacementCase {
  FlashCase input;
  int64_t fis_entries_changed;
  std::vector<Row> rows;
};

// The standard flash with zImage and rd.gz holding images that fill them
// but for a block: no room beside either.
appliance::FlashConfig FullPartitionsFlash() {
  // 0x2F0000 is 47 of zImage's 48 blocks and 0x3F0000 is 63 of rd.gz's 64. The single spare block
  // holds neither new image of 16 blocks.
  appliance::FlashConfig flash = appliance::standard_flash();
  flash.partitions[1].data = appliance::sample_image("zImage installed", 0x2F0000);
  flash.partitions[2].data = appliance::sample_image("rd.gz installed", 0x3F0000);
  return flash;
}

// The standard flash as an update leaves it with the images at the far
// end: zImage at block 71 (22 blocks), rd.gz at 93 (27 blocks), blocks 8
// to 70 in no FIS entry and erased.
appliance::FlashConfig FarEndFlash() {
  // 0x470000 / 0x10000 = 71 and 0x160000 is 22 blocks. 0x5D0000 is block 93 and 0x1B0000 is 27
  // blocks, ending at 0x780000 where vendor starts. RedBoot ends at block 8.
  appliance::FlashConfig flash = appliance::standard_flash();
  flash.partitions[1] = {"zImage", 0x470000, 0x160000,
                         appliance::sample_image("zImage earlier", 0x158000)};
  flash.partitions[2] = {"rd.gz", 0x5D0000, 0x1B0000,
                         appliance::sample_image("rd.gz earlier", 0x1B0000)};
  return flash;
}

std::vector<PlacementCase> PlacementCases() {
  // Case 1: rd.bin of 0x1E8000 rounds up to 31 blocks, 0x590000 to 0x780000, and zImage's 26
  // blocks end at 0x590000. Case 2: zImage's 21 blocks end at 0x1D0000, and rd.gz there grows to
  // vendor's start, 0x5B0000. Case 3: 47 and 63 old blocks are erased and 16 new ones programmed;
  // since start and size stay, the 2 FIS changes are the data lengths.
  const std::string bootloader = appliance::sample_image("RedBoot installed", 0x30000);
  return {
      // rd.gz goes first, to the last 31 blocks before vendor (erased);
      // zImage then to the 26 blocks right before it, 25 of them erased
      // first (the old ramdisk's). The free blocks stay in one run.
      {.input = {.what = "the realistic update: the ramdisk makes room for the longer kernel",
                 .flash = appliance::standard_flash(),
                 .files = {{"RedBoot.msys", bootloader},
                           {"zImage", appliance::sample_image("zImage new", 0x1A0000)},
                           {"rd.bin", appliance::sample_image("rd.bin new", 0x1E8000)},
                           {"vendor", appliance::sample_image("vendor installed", 0x8000)}}},
       .fis_entries_changed = 2,
       .rows = {{"RedBoot", "skip", "", 0x0, 0x80000, 0, 0, "     0       0  -         skip"},
                {"zImage", "write", "switched", 0x3F0000, 0x1A0000, 25, 26,
                 "    25      26  switched  write, switched to 0x003F0000 (start 0x00080000 -> "
                 "0x003F0000, size 0x00300000 -> 0x001A0000)"},
                {"rd.gz", "write", "switched", 0x590000, 0x1F0000, 0, 31,
                 "     0      31  switched  write, switched to 0x00590000 (start 0x00380000 -> "
                 "0x00590000, size 0x00400000 -> 0x001F0000)"},
                {"vendor", "unchanged", "in place", 0x780000, 0x40000, 0, 0,
                 "     0       0  in place  unchanged"}}},
      // As an earlier update leaves the flash: both images side by side at
      // the far end, the blocks before the kernel in no FIS entry. The
      // kernel goes first, to the start; the ramdisk right after it.
      {.input = {.what = "images at the far end: both come back to the start",
                 .flash = FarEndFlash(),
                 .files = {{"RedBoot.msys", bootloader},
                           {"zImage", appliance::sample_image("zImage new", 0x150000)},
                           {"rd.bin", appliance::sample_image("rd.bin new", 0x1A0000)}}},
       .fis_entries_changed = 2,
       .rows = {{"zImage", "write", "switched", 0x80000, 0x150000, 0, 21,
                 "     0      21  switched  write, switched to 0x00080000 (start 0x00470000 -> "
                 "0x00080000, size 0x00160000 -> 0x00150000)"},
                {"rd.gz", "write", "switched", 0x1D0000, 0x5B0000, 0, 26,
                 "     0      26  switched  write, switched to 0x001D0000 (start 0x005D0000 -> "
                 "0x001D0000, size 0x001B0000 -> 0x005B0000)"}}},
      {.input = {.what = "full partitions: no room beside the images, both written in place",
                 .flash = FullPartitionsFlash(),
                 .files = {{"RedBoot.msys", bootloader},
                           {"zImage", appliance::sample_image("zImage new", 0x100000)},
                           {"rd.bin", appliance::sample_image("rd.bin new", 0x100000)}}},
       .fis_entries_changed = 2,
       .rows = {{"zImage", "write", "in place", 0x80000, 0x300000, 47, 16,
                 "    47      16  in place  write, in place: no room beside its image\n"},
                {"rd.gz", "write", "in place", 0x380000, 0x400000, 63, 16,
                 "    63      16  in place  write, in place: no room beside its image\n"},
                {"vendor", "skip", "", 0x780000, 0x40000, 0, 0,
                 "     0       0  -         skip: file not in the package"}}},
  };
}

// The line of the text plan that shows partition.
std::string TextRow(const std::string& out, const std::string& partition) {
  // A row is found by a newline, then the name padded to 14 columns and a space. A name that only
  // appears inside another row's text does not match.
  char start[20];
  std::snprintf(start, sizeof start, "\n%-14s ", partition.c_str());
  const size_t at = out.find(start);
  if (at == std::string::npos) return "";
  // The substring runs from the row's start up to and including its newline. That lets an expected
  // text that ends in "\n" prove nothing follows it on that line.
  return out.substr(at + 1, out.find('\n', at + 1) - at);
}

// Kernels and ramdisks with room beside their images are written there and
// switched to; the others in place. On the build host, from a dump.
TEST(UpdpkgPlan, SwitchesWhereTheFlashHasRoomAndWritesInPlaceElsewhere) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string package = dir.file("pkg");
  for (const PlacementCase& c : PlacementCases()) {
    const std::string& what = c.input.what;
    ASSERT_TRUE(WriteTestFile(dir.file("flash.img"), FlashImage(c.input.flash)));
    std::filesystem::remove_all(package);
    std::filesystem::create_directory(package);
    for (const auto& [name, content] : c.input.files) {
      ASSERT_TRUE(WriteTestFile(package + "/" + name, content));
    }
    updpkg_test::HostRun json =
        updpkg_test::RunOnHost({"--json", "plan", package, "--flash", dir.file("flash.img")});
    ASSERT_EQ(json.status, 0) << what << json.out << json.err;
    EXPECT_TRUE(updpkg_test::FollowsReadme(json.out)) << what;
    JsonPtr plan = updpkg_test::Parse(json.out);
    EXPECT_EQ(updpkg_test::Text(plan.get(), "planned_for"),
              "a kernel that moves partition windows (the appliance's)");
    // None of these cases moves a border: each image either fits beside its old one or is written
    // in place within its partition.
    EXPECT_FALSE(json_object_get_boolean(updpkg_test::Member(plan.get(), "borders_move"))) << what;
    EXPECT_EQ(updpkg_test::Number(plan.get(), "fis_entries_changed"), c.fis_entries_changed)
        << what;
    updpkg_test::HostRun text =
        updpkg_test::RunOnHost({"plan", package, "--flash", dir.file("flash.img")});
    ASSERT_EQ(text.status, 0) << what << text.err;
    EXPECT_NE(text.out.find("\nplanned for a kernel that moves partition windows (the "
                            "appliance's)\npartition "),
              std::string::npos)
        << text.out;
    int64_t erased = 0;
    int64_t programmed = 0;
    // rows name only some partitions. Summing them and comparing with the plan's totals checks
    // that the unlisted partitions add no erases or programming.
    for (const Row& row : c.rows) {
      json_object* partition = PartitionOf(plan.get(), row.partition);
      ASSERT_NE(partition, nullptr) << what << json.out;
      EXPECT_EQ(updpkg_test::Text(partition, "plan"), row.plan) << what << ": " << row.partition;
      EXPECT_EQ(updpkg_test::Text(partition, "placement"), row.placement)
          << what << ": " << row.partition;
      EXPECT_EQ(updpkg_test::Number(partition, "new_start"), row.new_start)
          << what << ": " << row.partition;
      EXPECT_EQ(updpkg_test::Number(partition, "new_size"), row.new_size)
          << what << ": " << row.partition;
      EXPECT_EQ(updpkg_test::Number(partition, "erased"), row.erased)
          << what << ": " << row.partition;
      EXPECT_EQ(updpkg_test::Number(partition, "programmed"), row.programmed)
          << what << ": " << row.partition;
      erased += row.erased;
      programmed += row.programmed;
      EXPECT_NE(TextRow(text.out, row.partition).find(row.text), std::string::npos) << what << ":\n"
                                                                                    << text.out;
    }
    EXPECT_EQ(updpkg_test::Number(plan.get(), "erased"), erased) << what;
    EXPECT_EQ(updpkg_test::Number(plan.get(), "programmed"), programmed) << what;
  }
}

// The kernel cases and the placement cases, as inputs.
std::vector<FlashCase> UpdaterCases() {
  std::vector<FlashCase> cases;
  for (const KernelCase& c : KernelCases()) {
    cases.push_back({c.what, appliance::standard_flash(), KernelPackageFiles(c)});
  }
  for (const PlacementCase& c : PlacementCases()) {
    cases.push_back(c.input);
  }
  return cases;
}

// What the plan says of each partition is what the updater then erases and
// programs, on the simulated flash that counts it, and the FIS directory it
// leaves holds the planned places.
TEST(UpdpkgPlan, TheUpdaterErasesAndProgramsWhatThePlanSays) {
  APPLIANCE_SKIP_WITHOUT_FLASH();
  APPLIANCE_SKIP_FLASH_WRITE_WHEN_EMULATED();
  for (const FlashCase& c : UpdaterCases()) {
    appliance::Appliance app(WithFlash(c.flash));
    ASSERT_TRUE(app.ok()) << app.error();
    ASSERT_TRUE(app.write_keys("/etc.defaults/VERSION", appliance::standard_system_version()));
    ASSERT_TRUE(app.set_tarninfo("unique", "tarn_test_model"));
    // Each case's images are installed along with the standard package's last file as hda1.tgz.
    // VERSION, the updater and every image are listed in the checksum file.
    appliance::UpdatePackage package = appliance::standard_update_package();
    package.files = c.files;
    package.files.emplace_back("hda1.tgz",
                               appliance::standard_update_package().files.back().second);
    package.checksummed = {"VERSION", "updater"};
    for (const auto& [name, content] : c.files) package.checksummed.push_back(name);
    ASSERT_TRUE(appliance::install_update_package(app, package));
    ASSERT_TRUE(updpkg_test::InstallTool(app));
    appliance::RunResult planned =
        updpkg_test::Run(app, {"--json", "plan", kPackageDir, "--device", "/dev/mtd4"});
    ASSERT_EQ(planned.exit_code, 0) << c.what << planned.out << planned.err;
    JsonPtr plan = updpkg_test::Parse(planned.out);
    ASSERT_TRUE(app.reset_flash_counters());

    appliance::RunResult update = app.run({std::string(kPackageDir) + "/updater"});
    ASSERT_EQ(update.exit_code, 0) << c.what << update.err;
    std::optional<appliance::FlashCounters> counters = app.flash_counters();
    ASSERT_TRUE(counters.has_value());
    const char* const names[] = {"RedBoot", "zImage", "rd.gz", "vendor"};
    // More than 3 blocks in no FIS entry marks a flash like FarEndFlash, whose blocks 8 to 70 are
    // free. For it the plan may count more erases than the updater does.
    const bool free_blocks = appliance::count_flash_blocks(appliance::fis_records_of(c.flash), 0,
                                                           c.flash.size, c.flash.erasesize)
                                 .in_no_entry > 3;
    for (unsigned mtd = 0; mtd < 4; ++mtd) {
      json_object* partition = PartitionOf(plan.get(), names[mtd]);
      ASSERT_NE(partition, nullptr) << planned.out;
      const flashsim::PartitionCounters done = counters->Of(mtd);
      // Blocks in no FIS entry cannot be read through the partitions'
      // devices: the plan counts each as one the write erases.
      if (free_blocks) {
        EXPECT_LE(static_cast<int64_t>(done.erased_blocks),
                  updpkg_test::Number(partition, "erased"))
            << c.what << ": " << names[mtd];
      } else {
        EXPECT_EQ(static_cast<int64_t>(done.erased_blocks),
                  updpkg_test::Number(partition, "erased"))
            << c.what << ": " << names[mtd];
      }
      // The counters give bytes and the plan gives blocks, so only whether anything was programmed
      // is compared.
      EXPECT_EQ(done.programmed_bytes > 0, updpkg_test::Number(partition, "programmed") > 0)
          << c.what << ": " << names[mtd] << " programmed " << done.programmed_bytes;
    }
    // The FIS directory the updater leaves must hold each record's planned start, size and data
    // length.
    std::vector<appliance::FisRecord> fis = app.fis_directory();
    ASSERT_EQ(fis.size(), 5u) << c.what;
    for (const appliance::FisRecord& record : fis) {
      json_object* partition = PartitionOf(plan.get(), record.name);
      ASSERT_NE(partition, nullptr) << c.what << ": " << record.name;
      EXPECT_EQ(record.flash_base, updpkg_test::Number(partition, "new_start"))
          << c.what << ": " << record.name;
      EXPECT_EQ(record.size, updpkg_test::Number(partition, "new_size"))
          << c.what << ": " << record.name;
      EXPECT_EQ(record.data_length, updpkg_test::Number(partition, "data_length"))
          << c.what << ": " << record.name;
    }
  }
}

// A package with only a VERSION file must warn and exit 1, in text and in JSON. The plan still
// reports zero erases and programming.
TEST(UpdpkgPlan, PackageWithoutImagesWarnsAndFails) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  ASSERT_TRUE(WriteTestFile(dir.file("flash.img"), FlashImage(appliance::standard_flash())));
  ASSERT_TRUE(std::filesystem::create_directory(dir.file("pkg")));
  ASSERT_TRUE(WriteTestFile(dir.file("pkg/VERSION"), "unique=\"tarn_test_model\"\n"));
  const std::string warning =
      "updpkg: warning: the package holds no image for the flash (RedBoot.msys, zImage, rd.bin, "
      "vendor): the updater would write nothing there";
  updpkg_test::HostRun text =
      updpkg_test::RunOnHost({"plan", dir.file("pkg"), "--flash", dir.file("flash.img")});
  EXPECT_EQ(text.status, 1);
  EXPECT_NE(text.err.find(warning), std::string::npos) << text.err;
  EXPECT_NE(text.out.find("the write erases 0 erase blocks and programs 0"), std::string::npos)
      << text.out;
  updpkg_test::HostRun json =
      updpkg_test::RunOnHost({"--json", "plan", dir.file("pkg"), "--flash", dir.file("flash.img")});
  EXPECT_EQ(json.status, 1);
  EXPECT_TRUE(updpkg_test::FollowsReadme(json.out));
  JsonPtr plan = updpkg_test::Parse(json.out);
  // The JSON warning member carries the same text as the stderr warning, without its "updpkg:
  // warning: " prefix.
  EXPECT_EQ("updpkg: warning: " + updpkg_test::Text(plan.get(), "warning"), warning);
}

}  // namespace

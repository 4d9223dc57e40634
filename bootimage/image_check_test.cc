/*
 * Tests which update files count as images to write, on an MTD and an eMMC model, and which code
 * and failed file TARNBootCheckImages gives on a sandboxed appliance. Each appliance case rebuilds
 * the update directory, writes checksum lines for the listed files, then changes files after those
 * lines. The check therefore sees damage that the lines cannot know about.
 */
#include "bootimage/image_check.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bootimage/common/checksum.h"
#include "run/update_dir.h"
#include "tests/appliance/fixture.h"
#include "tests/appliance/temp_dir.h"

namespace {

// Update directory on the appliance, removed and rebuilt for every case. The lambda below captures
// nothing, so it reads this constant directly.
constexpr char kDir[] = "/volume1/upd";

// The appliance runs with its flash setting reset, since the check only reads files of the update
// directory.
appliance::ApplianceConfig WithoutFlash() {
  appliance::ApplianceConfig config;
  config.flash.reset();
  return config;
}

TEST(ImageCheck, ImagesToWriteAreTheTablesFilesTheUpdateHolds) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  // Only presence matters here, so each file holds one byte. rd.gz and VERSION are held but appear
  // in neither expected list.
  for (const char* name : {"vendor", "zImage", "rd.bin", "rd.gz", "VERSION"}) {
    ASSERT_TRUE(WriteTestFile(dir.file(name), "x"));
  }
  FlashInputs inputs;
  UpdateDir update_dir;
  std::string why;
  ASSERT_TRUE(UpdateDir::Open(dir.path(), &update_dir, &why)) << why;
  inputs.place = UpdatePlace(update_dir, "");
  const std::vector<std::string> mtd_order = {"zImage", "rd.bin", "vendor"};
  EXPECT_EQ(TARNBootImagesToWrite(inputs), mtd_order);
  // With eMMC set and no RedBoot.msys the list is unchanged; once that file exists it comes first.
  inputs.emmc = true;
  EXPECT_EQ(TARNBootImagesToWrite(inputs), mtd_order);
  ASSERT_TRUE(WriteTestFile(dir.file("RedBoot.msys"), "x"));
  EXPECT_EQ(TARNBootImagesToWrite(inputs),
            (std::vector<std::string>{"RedBoot.msys", "zImage", "rd.bin", "vendor"}));
}

// Against the appliance's cksum ("-o 3"), as the updater runs it.
TEST(ImageCheckAppliance, EveryImageMustMatchItsLine) {
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  appliance::Appliance app(WithoutFlash());
  ASSERT_TRUE(app.ok()) << app.error();
  const std::string kernel = appliance::sample_image("zImage new", 0x3000);
  const std::string ramdisk = appliance::sample_image("rd.gz new", 0x5000);
  std::string damaged = kernel;
  // Same length as the kernel with one bit (0x40) of byte 0x1234 flipped, so only its content
  // tells them apart.
  damaged[0x1234] ^= 0x40;
  const std::string other = appliance::sample_image("other", 0x100);
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;  // as the lines are made
    std::vector<std::string> listed;
    std::vector<std::pair<std::string, std::string>> after;  // changed after the lines
    int code;
    std::string failed;
  };
  const Case cases[] = {
      {"both images match",
       {{"zImage", kernel}, {"rd.bin", ramdisk}},
       {"zImage", "rd.bin"},
       {},
       0,
       ""},
      {"a byte of the kernel changed after its line was made",
       {{"zImage", kernel}, {"rd.bin", ramdisk}},
       {"zImage", "rd.bin"},
       {{"zImage", damaged}},
       CKSUM_ERR_MISMATCH,
       "zImage"},
      {"the ramdisk is listed by no line",
       {{"zImage", kernel}, {"rd.bin", ramdisk}},
       {"zImage"},
       {},
       CKSUM_ERR_MISMATCH,
       "rd.bin"},
      {"no checksum file", {{"zImage", kernel}}, {}, {}, CKSUM_ERR_OPEN, "checksum.tarn"},
      {"no image, no checksum file", {{"VERSION", "x"}}, {}, {}, 0, ""},
      {"lines of other files are not looked at",
       {{"zImage", kernel}, {"other", other}},
       {"zImage", "other"},
       {{"other", "changed"}},
       0,
       ""},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(app.remove(kDir));
    for (const auto& [name, content] : c.files) {
      ASSERT_TRUE(app.write_file(std::string(kDir) + "/" + name, content));
    }
    // An empty list writes no checksum file. That gives CKSUM_ERR_OPEN when an image is present,
    // and 0 when, as with VERSION alone, there is nothing to check.
    if (!c.listed.empty()) {
      ASSERT_TRUE(app.write_checksum_file(kDir, c.listed));
    }
    for (const auto& [name, content] : c.after) {
      ASSERT_TRUE(app.write_file(std::string(kDir) + "/" + name, content));
    }
    // The lambda runs on the appliance and cannot capture, so it hands the failed file name back
    // through /volume1/failed. The value -100 marks an update directory that would not open.
    EXPECT_EQ(app.run_function([] {
      UpdateDir update_dir;
      std::string file;
      std::string why;
      if (!UpdateDir::Open(kDir, &update_dir, &why)) return -100;
      FlashInputs inputs;
      inputs.place = UpdatePlace(update_dir, "");
      const int code = TARNBootCheckImages(inputs, &file, &why);
      // The file is written on every run, so a passing case must leave file empty.
      FILE* out = std::fopen("/volume1/failed", "w");
      std::fputs(file.c_str(), out);
      std::fclose(out);
      return code;
    }),
              c.code)
        << c.what;
    EXPECT_EQ(app.read_file("/volume1/failed"), c.failed) << c.what;
  }
}

}  // namespace

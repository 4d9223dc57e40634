/*
 * Runs disk_sys_device_path_get inside an appliance built with or without RAID and compares the
 * path it writes, including how it is cut to the buffer length. A second test checks the -1
 * answers for a null buffer or a zero length, which must leave the buffer as it was.
 */
#include "libtarn/volume/disk_path.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

#include "tests/appliance/fixture.h"

namespace {

constexpr const char kResult[] = "/tmp/disk_path_test.result";

// Inside the appliance: the answer for a buffer of length bytes, kept in kResult.
int AskFor(size_t length) {
  char path[32];
  // Filling with 'x' means strnlen, capped at length, measures only what the call wrote within the
  // bytes it was allowed.
  std::memset(path, 'x', sizeof path);
  const int result = disk_sys_device_path_get(path, length);
  std::FILE* out = std::fopen(kResult, "we");
  if (out == nullptr) {
    // 100 differs from the call's own 0 and -1, so a result file that cannot be opened shows up as
    // a mismatch of its own.
    return 100;
  }
  std::fprintf(out, "%.*s", static_cast<int>(strnlen(path, length)), path);
  std::fclose(out);
  return result;
}

TEST(DiskSysDevicePath, SystemPartitionOfThePlatform) {
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  struct Case {
    const char* name;
    bool raid;
    size_t length;
    const char* path;
  };
  const Case cases[] = {
      {.name = "disk", .raid = false, .length = 32, .path = "/dev/sda1"},
      {.name = "RAID", .raid = true, .length = 32, .path = "/dev/md0"},
      {.name = "disk, cut", .raid = false, .length = 6, .path = "/dev/"},
      {.name = "RAID, cut", .raid = true, .length = 5, .path = "/dev"},
      {.name = "just the terminator", .raid = false, .length = 1, .path = ""},
  };
  // Example: length 5 on RAID leaves room for four characters and the terminator, so the expected
  // path is "/dev".
  for (const Case& c : cases) {
    appliance::ApplianceConfig config = appliance::ConfigWithoutFlash();
    config.raid = c.raid;
    appliance::Appliance app(config);
    ASSERT_TRUE(app.ok()) << app.error();
    const size_t length = c.length;
    EXPECT_EQ(app.run_function([length] { return AskFor(length); }), 0) << c.name;
    EXPECT_EQ(app.read_file(kResult), std::optional<std::string>(c.path)) << c.name;
  }
}

TEST(DiskSysDevicePath, NoBufferOrNoRoom) {
  char path[32] = "untouched";
  EXPECT_EQ(disk_sys_device_path_get(nullptr, 32), -1);
  EXPECT_EQ(disk_sys_device_path_get(path, 0), -1);
  EXPECT_STREQ(path, "untouched");
}

}  // namespace

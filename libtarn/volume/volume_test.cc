/*
 * Tests the volume inventory library inside a simulated appliance, plus the path grammar directly.
 * Each fixture test calls Start to install volumes and a volume table, then runs a body inside the
 * appliance. The body writes a text description of what the library returned to a result file, and
 * the test reads that file back and compares it. Describe and DescribeRows turn VOL_INFO and
 * VOL_TAB lists into one line per entry, Keep writes that text, and MountPoints reduces described
 * lines to their first field. The GlusterFS tests rewrite the node and cluster configuration files
 * between runs on the same appliance.
 */
#include "libtarn/volume/volume.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "libtarn/error/error.h"
#include "libtarn/volume/fs_info.h"
#include "tests/appliance/fixture.h"
#include "tests/appliance/test_text.h"

namespace {

using appliance::ConfigWithoutFlash;
using appliance::kGiB;
using appliance::kMiB;

// Bodies running in the appliance cannot hand values back directly, so they leave their text in
// this file and the test reads it through the appliance's file access.
constexpr const char kResult[] = "/tmp/volume_test.result";
// The table the library reads. Start writes it when given table text, and some tests rewrite or
// remove it before running a body.
constexpr const char kVolumeTab[] = "/run/tarnstorage/volumetab";

// One line per volume, in list order.
std::string Describe(const VOL_INFO* list) {
  // The mount point comes first on each line, so MountPoints can take the text before the first
  // space. The fields after it follow in a fixed order, so expected strings can match line
  // prefixes that stop after avail.
  std::string text;
  for (const VOL_INFO* v = list; v != nullptr; v = v->next) {
    text += std::string(v->mountpoint) + " number=" + std::to_string(v->number) +
            " type=" + std::to_string(v->type) + " container=" + std::to_string(v->container) +
            " fstype=" + std::to_string(v->fstype) + " device=" + v->device +
            " mounted=" + std::to_string(v->mounted) + " avail=" + std::to_string(v->avail) +
            " total=" + std::to_string(v->total) + " usable=" + std::to_string(v->usable) + "\n";
  }
  return text;
}

// Lines follow list order, device path and mount point first, then the parsed codes. For example,
// loc-esata shows as location=8 (VOL_LOC_ESATA) and cnr-cross as container=1 (VOL_CNR_CROSS).
std::string DescribeRows(const VOL_TAB* list) {
  std::string text;
  for (const VOL_TAB* r = list; r != nullptr; r = r->next) {
    text += std::string(r->dev_path) + " " + r->mount_point +
            " status=" + std::to_string(r->status) + " task=" + std::to_string(r->task) +
            " location=" + std::to_string(r->location) +
            " container=" + std::to_string(r->container) + "\n";
  }
  return text;
}

// Inside the sandbox: keeps text for the test to read.
int Keep(const std::string& text) {
  // Truncating leaves only this call's text in the file. Keep's result becomes the body's result,
  // so a failed write shows up as a nonzero result from run_function.
  std::ofstream out(kResult, std::ios::trunc);
  out << text;
  return out.good() ? 0 : -1;
}

// Mount points of the described volumes, in order.
std::vector<std::string> MountPoints(const std::string& text) {
  std::vector<std::string> points;
  // substr with npos as the length takes the whole line when it has no space. A described line
  // "/volume1 number=1 ..." yields "/volume1", and a separator line "--" yields "--".
  for (const std::string& line : SplitLines(text)) {
    points.push_back(line.substr(0, line.find(' ')));
  }
  return points;
}

// A simulated appliance without flash for each test, started by Start with
// the test's volumes and volume table.
class VolumeAppliance : public ::testing::Test {
 protected:
  void SetUp() override { APPLIANCE_SKIP_WITHOUT_SANDBOX(); }

  // table: the volume table's text, or null for the one the appliance made.
  ::testing::AssertionResult Start(std::vector<appliance::VolumeConfig> volumes,
                                   const char* table) {
    // Each Start builds a new appliance and replaces any earlier one held in app_. The
    // VolumeConfig entries give mount points and, where set, the available size and a third flag.
    app_ = std::make_unique<appliance::Appliance>(ConfigWithoutFlash(std::move(volumes)));
    if (!app_->ok()) {
      return ::testing::AssertionFailure() << app_->error();
    }
    // With a null table the appliance keeps the table it made itself. Tests such as
    // NoTableIsAnEmptySuccess and LongDeviceAndMountPointAreCut then remove or overwrite it.
    if (table != nullptr && !app_->write_file(kVolumeTab, table)) {
      return ::testing::AssertionFailure() << "cannot set up " << kVolumeTab;
    }
    return ::testing::AssertionSuccess();
  }

  // Runs body in the appliance and gives back what it kept ("" when nothing).
  std::string Kept(const std::function<int()>& body) {
    // A nonzero return from the body is recorded as a test failure, but the result file is still
    // read, so the comparison that follows also reports what was kept.
    EXPECT_EQ(app_->run_function(body), 0);
    // A missing result file reads as an empty string. Callers then compare it like any other text,
    // and MountPoints turns it into an empty list.
    return app_->read_file(kResult).value_or("");
  }

  appliance::Appliance& app() { return *app_; }

 private:
  std::unique_ptr<appliance::Appliance> app_;
};

using VolumeTable = VolumeAppliance;
using VolumeInventory = VolumeAppliance;
using GlusterBrick = VolumeAppliance;

// With no table file, enumeration succeeds with an empty list, and the inventory returns null
// without leaving an error code.
TEST_F(VolumeTable, NoTableIsAnEmptySuccess) {
  ASSERT_TRUE(Start({{"/volume1"}}, nullptr));
  ASSERT_TRUE(app().remove(kVolumeTab));
  EXPECT_EQ(app().run_function([] {
    // rows starts as a non-null dummy pointer, so the check proves volume_table_enum writes null
    // itself rather than leaving its input alone.
    VOL_TAB* rows = reinterpret_cast<VOL_TAB*>(1);
    if (volume_table_enum(&rows, nullptr, nullptr) != 0 || rows != nullptr) {
      return 1;
    }
    // An earlier error is set first. A zero code after the call therefore shows the empty
    // inventory cleared the error record, not merely that nothing was set.
    error_set(ERR_OPEN, "earlier", 1);
    VOL_INFO* all = volume_mount_vol_all_enum(0, VOL_LOC_INTERNAL | VOL_LOC_USB, 0);
    if (all != nullptr || error_code_get() != 0) {
      return 2;
    }
    return 0;
  }),
            0);
}

// The filter sees rows in file order, while the list it builds comes back in reverse. A filter
// answer outside the filter codes keeps the row.
TEST_F(VolumeTable, RowsComeInReverseFileOrderAfterAForwardFilterWalk) {
  ASSERT_TRUE(Start({{"/volume1"}},
                    "/dev/vg1000/lv /volume1 normal none loc-internal cnr-internal\n"
                    "/dev/vg1001/lv /volume2 crashed building loc-eunit cnr-eunit\n"
                    "/dev/sdq1 /volumeUSB1/usbshare normal none loc-usb cnr-cross\n"
                    "/dev/sdr1 /volumeSATA1/satashare normal none loc-esata other\n"));
  const std::string kept = Kept([] {
    std::string seen;
    auto record = [](const VOL_TAB* row, void* user) {
      *static_cast<std::string*>(user) += std::string(row->mount_point) + "\n";
      // 7 is none of 1, 2 or 3, so the row is kept, as the filter contract in the header allows.
      return 7;  // not one of the filter answers: keep
    };
    VOL_TAB* rows = nullptr;
    if (volume_table_enum(&rows, record, &seen) != 0) {
      return 1;
    }
    const std::string listed = DescribeRows(rows);
    volume_table_free(rows);
    return Keep(seen + "--\n" + listed);
  });
  // Before the separator is the filter's walk in file order. After it, the list runs from the last
  // row (/dev/sdr1) back to the first; the word "other" parses to container 8 and cnr-cross to
  // container 1.
  EXPECT_EQ(kept, std::string("/volume1\n/volume2\n/volumeUSB1/usbshare\n"
                              "/volumeSATA1/satashare\n--\n"
                              "/dev/sdr1 /volumeSATA1/satashare status=1 task=1 "
                              "location=8 container=8\n"
                              "/dev/sdq1 /volumeUSB1/usbshare status=1 task=1 "
                              "location=4 container=1\n"
                              "/dev/vg1001/lv /volume2 status=2 task=2 location=2 "
                              "container=4\n"
                              "/dev/vg1000/lv /volume1 status=1 task=1 location=1 "
                              "container=2\n"));
}

// Each case answers its code only for /volume2 and 0 (keep) for every other row. Because kept rows
// are prepended as they are read, each list reads backwards from the last row the walk reached.
TEST_F(VolumeTable, FilterAnswers) {
  ASSERT_TRUE(Start({{"/volume1"}},
                    "/dev/a /volume1 normal none loc-internal cnr-internal\n"
                    "/dev/b /volume2 normal none loc-internal cnr-internal\n"
                    "/dev/c /volume3 normal none loc-internal cnr-internal\n"
                    "/dev/d /volume4 normal none loc-internal cnr-internal\n"));
  struct Case {
    const char* name;
    int answerForVolume2;
    int result;
    const char* kept;  // mount points, list order
  };
  // Drop loses only /volume2. Keep-and-stop keeps /volume2 and ends the walk, so /volume3 and
  // /volume4 are never kept. Abort returns -1 and leaves *out pointing at the sentinel.
  const Case cases[] = {
      {.name = "drop",
       .answerForVolume2 = VOL_TAB_FILTER_DROP,
       .result = 0,
       .kept = "/volume4 /volume3 /volume1 "},
      {.name = "keep",
       .answerForVolume2 = VOL_TAB_FILTER_KEEP,
       .result = 0,
       .kept = "/volume4 /volume3 /volume2 /volume1 "},
      {.name = "keep and stop",
       .answerForVolume2 = VOL_TAB_FILTER_KEEP_AND_STOP,
       .result = 0,
       .kept = "/volume2 /volume1 "},
      {.name = "abort",
       .answerForVolume2 = VOL_TAB_FILTER_ABORT,
       .result = -1,
       .kept = "untouched "},
  };
  for (const Case& c : cases) {
    const int answer = c.answerForVolume2;
    ASSERT_EQ(app().run_function([answer] {
      int wanted = answer;
      auto filter = [](const VOL_TAB* row, void* user) {
        return std::strcmp(row->mount_point, "/volume2") == 0 ? *static_cast<int*>(user) : 0;
      };
      // The sentinel's recognisable mount point shows whether *out was written. On abort the
      // printed list is the sentinel alone, "untouched".
      VOL_TAB sentinel{};
      std::strcpy(sentinel.mount_point, "untouched");
      VOL_TAB* rows = &sentinel;
      const int result = volume_table_enum(&rows, filter, &wanted);
      std::string kept = std::to_string(result) + ":";
      for (const VOL_TAB* r = rows; r != nullptr; r = r->next) {
        kept += std::string(r->mount_point) + " ";
      }
      // Only a list the call produced is freed; the sentinel lives on the stack.
      if (rows != &sentinel) {
        volume_table_free(rows);
      }
      return Keep(kept);
    }),
              0)
        << c.name;
    EXPECT_EQ(app().read_file(kResult),
              std::optional<std::string>(std::to_string(c.result) + ":" + c.kept))
        << c.name;
  }
}

// Rows with too many or too few fields and rows with an unknown location word are left out, and
// the error code is set to ERR_VOLUME_TABLE. The call still returns 0 with the good rows.
TEST_F(VolumeTable, BadRowsAreSkipped) {
  ASSERT_TRUE(Start({{"/volume1"}, {"/volume2"}},
                    "/dev/a /volume1 normal none loc-internal cnr-internal\n"
                    "/dev/b /volume5 normal none loc-internal cnr-internal extra\n"
                    "/dev/c /volume6 normal none loc-internal\n"
                    "\n"
                    "/dev/d /volume7 normal none loc-floppy cnr-internal\n"
                    "  /dev/e\t/volume2   normal none\tloc-internal cnr-internal"));
  const std::string kept = Kept([] {
    // The error record is cleared first, so the code read after the call can only come from this
    // enumeration.
    error_set(0, nullptr, 0);
    VOL_TAB* rows = nullptr;
    if (volume_table_enum(&rows, nullptr, nullptr) != 0) {
      return 1;
    }
    const uint32_t code = error_code_get();
    const std::string listed = DescribeRows(rows);
    volume_table_free(rows);
    return Keep(std::to_string(code) + "\n" + listed);
  });
  // Only /dev/a and /dev/e survive, in reverse order. The /dev/e row shows that leading blanks,
  // tabs, runs of spaces and a missing final newline are all accepted.
  EXPECT_EQ(kept, std::string(std::to_string(ERR_VOLUME_TABLE) + "\n" +
                              "/dev/e /volume2 status=1 task=1 location=1 container=2\n"
                              "/dev/a /volume1 status=1 task=1 location=1 container=2\n"));
}

// Internal and expansion-unit volumes come sorted numerically by number (1, 2, 10, not 1, 10, 2 as
// text). The USB volumes follow in table order: /volumeUSB2 is written before /volumeUSB1.
TEST_F(VolumeInventory, InternalVolumesSortedThenExternalInTableOrder) {
  ASSERT_TRUE(Start({{"/volume1", 512 * kMiB},
                     {"/volume2", 256 * kMiB},
                     {"/volume10", 64 * kMiB},
                     {"/volumeUSB1", 32 * kMiB},
                     {"/volumeUSB2", 16 * kMiB}},
                    "/dev/usb2 /volumeUSB2 normal none loc-usb cnr-cross\n"
                    "/dev/vg2 /volume2 normal none loc-internal cnr-internal\n"
                    "/dev/vg10 /volume10 normal none loc-eunit cnr-eunit\n"
                    "/dev/usb1 /volumeUSB1 normal none loc-usb cnr-cross\n"
                    "/dev/vg1 /volume1 normal none loc-internal cnr-internal\n"));
  struct Case {
    const char* name;
    int mask;
    int firstOnly;
    std::vector<std::string> order;
  };
  // Mask 0 gives the same list as the internal bit alone. The eSATA mask matches no row, so
  // Describe yields empty text and MountPoints yields no entries. With firstOnly, each group keeps
  // one volume: /volume1 and /volumeUSB1 are the last internal and last USB rows of the table.
  const Case cases[] = {
      {.name = "internal only",
       .mask = VOL_LOC_INTERNAL,
       .firstOnly = 0,
       .order = {"/volume1", "/volume2", "/volume10"}},
      {.name = "mask 0 means internal",
       .mask = 0,
       .firstOnly = 0,
       .order = {"/volume1", "/volume2", "/volume10"}},
      {.name = "internal and USB",
       .mask = VOL_LOC_INTERNAL | VOL_LOC_USB,
       .firstOnly = 0,
       .order = {"/volume1", "/volume2", "/volume10", "/volumeUSB2", "/volumeUSB1"}},
      {.name = "USB only",
       .mask = VOL_LOC_USB,
       .firstOnly = 0,
       .order = {"/volumeUSB2", "/volumeUSB1"}},
      {.name = "eSATA only", .mask = VOL_LOC_ESATA, .firstOnly = 0, .order = {}},
      // Rows are converted from the end of the table: "first" is the last row.
      {.name = "first only",
       .mask = VOL_LOC_INTERNAL | VOL_LOC_USB,
       .firstOnly = 1,
       .order = {"/volume1", "/volumeUSB1"}},
  };
  for (const Case& c : cases) {
    const int mask = c.mask;
    const int firstOnly = c.firstOnly;
    ASSERT_EQ(app().run_function([mask, firstOnly] {
      VOL_INFO* list = volume_mount_vol_all_enum(firstOnly, mask, 0);
      const std::string text = Describe(list);
      volume_info_free(list);
      return Keep(text);
    }),
              0)
        << c.name;
    // An unreadable result becomes empty text and so an empty order, which would pass only the
    // eSATA case.
    EXPECT_EQ(MountPoints(app().read_file(kResult).value_or("")), c.order) << c.name;
  }

  const std::string kept = Kept([] {
    // This call lists only internal and expansion-unit volumes. /volume10 is an eunit row: it
    // keeps container 4, but its path type is 1 (VOL_PATH_INTERNAL) because its mount point
    // follows the /volume<n> pattern.
    VOL_INFO* list = volume_mount_vol_info_enum(0, 0);
    const std::string text = Describe(list);
    volume_info_free(list);
    return Keep(text);
  });
  const std::vector<std::string> lines = SplitLines(kept);
  // Each expected prefix stops after avail, which must equal the size given to Start; total is
  // left unpinned.
  const std::vector<std::string> expected = {
      "/volume1 number=1 type=1 container=2 fstype=1 device=/dev/vg1 mounted=1 avail=" +
          std::to_string(512 * kMiB),
      "/volume2 number=2 type=1 container=2 fstype=1 device=/dev/vg2 mounted=1 avail=" +
          std::to_string(256 * kMiB),
      "/volume10 number=10 type=1 container=4 fstype=1 device=/dev/vg10 mounted=1 avail=" +
          std::to_string(64 * kMiB),
  };
  ASSERT_EQ(lines.size(), expected.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].substr(0, expected[i].size()), expected[i]) << lines[i];
    // Every volume here is mounted with a normal status and no task, and each reports usable=1.
    EXPECT_NE(lines[i].find(" usable=1"), std::string::npos) << lines[i];
  }
}

// A crashed status makes a volume unusable even though it is still mounted, while a building task
// does not. The third VolumeConfig flag set on /volume3 also gives usable=0. A table row with no
// mounted volume reports fstype -1, mounted 0 and zero sizes.
TEST_F(VolumeInventory, UnhealthyAndUnmountedVolumes) {
  ASSERT_TRUE(
      Start({{"/volume1", 128 * kMiB}, {"/volume2", 64 * kMiB}, {"/volume3", 32 * kMiB, true}},
            "/dev/vg1 /volume1 crashed none loc-internal cnr-internal\n"
            "/dev/vg2 /volume2 normal building loc-internal cnr-internal\n"
            "/dev/vg3 /volume3 normal none loc-internal cnr-internal\n"
            "/dev/vg4 /volume4 normal none loc-internal cnr-internal\n"));
  const std::string kept = Kept([] {
    VOL_INFO* list = volume_mount_vol_info_enum(0, 0);
    const std::string text = Describe(list);
    volume_info_free(list);
    return Keep(text);
  });
  const std::vector<std::string> lines = SplitLines(kept);
  ASSERT_EQ(lines.size(), 4u);
  struct Expect {
    std::string start;
    std::string usable;
  };
  // The fourth prefix already spans the whole line including usable=0, so its empty suffix always
  // matches.
  const Expect expect[] = {
      {"/volume1 number=1 type=1 container=2 fstype=1 device=/dev/vg1 mounted=1 avail=" +
           std::to_string(128 * kMiB) + " total=",
       " usable=0"},
      {"/volume2 number=2 type=1 container=2 fstype=1 device=/dev/vg2 mounted=1 avail=" +
           std::to_string(64 * kMiB) + " total=",
       " usable=1"},
      {"/volume3 number=3 type=1 container=2 fstype=1 device=/dev/vg3 mounted=1 avail=" +
           std::to_string(32 * kMiB) + " total=",
       " usable=0"},
      {"/volume4 number=4 type=1 container=2 fstype=-1 device=/dev/vg4 mounted=0 avail=0 "
       "total=0 usable=0",
       ""},
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].substr(0, expect[i].start.size()), expect[i].start) << lines[i];
    EXPECT_TRUE(lines[i].ends_with(expect[i].usable)) << lines[i];
    // The three mounted volumes must report a total other than 0; only the unmounted /volume4 has
    // total=0.
    if (i < 3) {
      EXPECT_EQ(lines[i].find(" total=0 "), std::string::npos) << lines[i];
    }
  }
}

// A device path longer than VOL_INFO::device is cut, not rejected. The volume is still listed with
// the first 31 characters plus the terminator.
TEST_F(VolumeInventory, LongDeviceAndMountPointAreCut) {
  ASSERT_TRUE(Start({{"/volume1"}}, nullptr));
  // 12 + 40 = 52 characters, well past the 32-byte device field.
  const std::string device = "/dev/mapper/" + std::string(40, 'd');
  ASSERT_TRUE(
      app().write_file(kVolumeTab, device + " /volume1 normal none loc-internal cnr-internal\n"));
  const std::string kept = Kept([] {
    // firstOnly=1 with a single table row still returns that one volume, and its device is what
    // gets kept.
    VOL_INFO* list = volume_mount_vol_info_enum(1, 0);
    const std::string text = list == nullptr ? "none" : list->device;
    volume_info_free(list);
    return Keep(text);
  });
  EXPECT_EQ(kept, device.substr(0, 31));
}

// One mount point outside the volume path grammar makes the whole inventory return null with
// ERR_VOLUME_INFO, even though /volume1 alone would be valid.
TEST_F(VolumeInventory, AMountPointOutsideTheGrammarFailsTheInventory) {
  ASSERT_TRUE(Start({{"/volume1"}},
                    "/dev/a /volume1 normal none loc-internal cnr-internal\n"
                    "/dev/b /mnt/data normal none loc-internal cnr-internal\n"));
  EXPECT_EQ(app().run_function([] {
    VOL_INFO* list = volume_mount_vol_info_enum(0, 0);
    const bool failed = list == nullptr && error_code_get() == ERR_VOLUME_INFO;
    volume_info_free(list);
    return failed ? 0 : 1;
  }),
            0);
}

// These cases run without the appliance.
TEST(VolumePath, Parse) {
  struct Case {
    const char* path;
    int result;
    int number;
    int type;
  };
  // On a 0 result, number and type stay at -9, so they are written only on success. "/volume" with
  // no digits parses as number 0. "/volumeUSB2x" is accepted despite trailing text, while
  // "/volume1a/x", "/volumeX4a" and "/volume1 /x" are rejected.
  const Case cases[] = {
      {.path = "/volume1/share", .result = 1, .number = 1, .type = VOL_PATH_INTERNAL},
      {.path = "/volume1", .result = 1, .number = 1, .type = VOL_PATH_INTERNAL},
      {.path = "/volume12/a/b", .result = 1, .number = 12, .type = VOL_PATH_INTERNAL},
      {.path = "/volume", .result = 1, .number = 0, .type = VOL_PATH_INTERNAL},
      {.path = "/volumeUSB2/usbshare1-1/dir", .result = 1, .number = 2, .type = VOL_PATH_USB},
      {.path = "/volumeUSB2x", .result = 1, .number = 2, .type = VOL_PATH_USB},
      {.path = "/volumeUSB", .result = 1, .number = 0, .type = VOL_PATH_USB},
      {.path = "/volumeSATA1/satashare", .result = 1, .number = 1, .type = VOL_PATH_SATA},
      {.path = "/volumeGluster3/brick", .result = 1, .number = 3, .type = VOL_PATH_GLUSTER},
      {.path = "/volumeX4/share", .result = 1, .number = 4, .type = VOL_PATH_X},
      {.path = "/volumeX4a", .result = 0, .number = -9, .type = -9},
      {.path = "/volume1a/x", .result = 0, .number = -9, .type = -9},
      {.path = "/volume1 /x", .result = 0, .number = -9, .type = -9},
      {.path = "/mnt/x", .result = 0, .number = -9, .type = -9},
      {.path = "volume1", .result = 0, .number = -9, .type = -9},
      {.path = "", .result = 0, .number = -9, .type = -9},
  };
  for (const Case& c : cases) {
    int number = -9;
    int type = -9;
    EXPECT_EQ(volume_path_parse(c.path, &number, &type), c.result) << c.path;
    EXPECT_EQ(number, c.number) << c.path;
    EXPECT_EQ(type, c.type) << c.path;
  }
  int number = 0;
  int type = 0;
  // A null path or a null output pointer gives -1; the null path also records ERR_BAD_PARAMETER.
  EXPECT_EQ(volume_path_parse(nullptr, &number, &type), -1);
  EXPECT_EQ(error_code_get(), ERR_BAD_PARAMETER);
  EXPECT_EQ(volume_path_parse("/volume1", nullptr, &type), -1);
  EXPECT_EQ(volume_path_parse("/volume1", &number, nullptr), -1);
}

// For internal, snapshot, Gluster and X paths the root is the /volume part alone. For USB and
// eSATA paths it also takes the share directory that follows.
TEST(VolumePath, ParseRootEveryPattern) {
  struct Case {
    const char* path;
    int result;
    const char* root;
    int type;
  };
  // A snapshot suffix such as .snap_3 stays part of the root. For USB, a share component beginning
  // with usbshare is kept up to the next slash. A rejected path returns -1 and leaves both root
  // and type unchanged.
  const Case cases[] = {
      {.path = "/volume1.snap_3/share/file",
       .result = 0,
       .root = "/volume1.snap_3",
       .type = VOL_PATH_INTERNAL},
      {.path = "/volume1.snap_3",
       .result = 0,
       .root = "/volume1.snap_3",
       .type = VOL_PATH_INTERNAL},
      {.path = "/volume1/share/file", .result = 0, .root = "/volume1", .type = VOL_PATH_INTERNAL},
      {.path = "/volume1", .result = 0, .root = "/volume1", .type = VOL_PATH_INTERNAL},
      {.path = "/volumeGluster2/brick",
       .result = 0,
       .root = "/volumeGluster2",
       .type = VOL_PATH_GLUSTER},
      {.path = "/volumeX3/share", .result = 0, .root = "/volumeX3", .type = VOL_PATH_X},
      {.path = "/volumeUSB1/usbshare2-3/dir/file",
       .result = 0,
       .root = "/volumeUSB1/usbshare2-3",
       .type = VOL_PATH_USB},
      {.path = "/volumeUSB1/usbshare/dir",
       .result = 0,
       .root = "/volumeUSB1/usbshare",
       .type = VOL_PATH_USB},
      {.path = "/volumeUSB1/usbsharefoo",
       .result = 0,
       .root = "/volumeUSB1/usbsharefoo",
       .type = VOL_PATH_USB},
      {.path = "/volumeUSB1/photos/dir", .result = -1, .root = "untouched", .type = -9},
      {.path = "/volumeSATA2/satashare1-4/dir",
       .result = 0,
       .root = "/volumeSATA2/satashare1-4",
       .type = VOL_PATH_SATA},
      {.path = "/volumeSATA2/satashare/dir",
       .result = 0,
       .root = "/volumeSATA2/satashare",
       .type = VOL_PATH_SATA},
      {.path = "/volumeSATA2/satasharex/dir", .result = -1, .root = "untouched", .type = -9},
      {.path = "/volumeSATA/satashare5-6/dir",
       .result = 0,
       .root = "/volumeSATA/satashare5-6",
       .type = VOL_PATH_SATA},
      {.path = "/volumeSATA/satashare/dir",
       .result = 0,
       .root = "/volumeSATA/satashare",
       .type = VOL_PATH_SATA},
      {.path = "/volumeSATA/satashareX",
       .result = 0,
       .root = "/volumeSATA/satashare",
       .type = VOL_PATH_SATA},
      {.path = "/volumeSATA/other", .result = -1, .root = "untouched", .type = -9},
      {.path = "/mnt/data", .result = -1, .root = "untouched", .type = -9},
      {.path = "", .result = -1, .root = "untouched", .type = -9},
  };
  for (const Case& c : cases) {
    char root[128] = "untouched";
    int type = -9;
    EXPECT_EQ(volume_path_parse_root(c.path, root, &type), c.result) << c.path;
    EXPECT_STREQ(root, c.root) << c.path;
    EXPECT_EQ(type, c.type) << c.path;
  }
}

// A share name far longer than the 128-byte root is cut to 127 characters plus the terminator, and
// the call still succeeds with the USB type.
TEST(VolumePath, ParseRootOfAVeryLongShareName) {
  const std::string share = "usbshare" + std::string(6000, 'x');
  const std::string path = "/volumeUSB1/" + share + "/dir";
  char root[128] = {};
  int type = 0;
  ASSERT_EQ(volume_path_parse_root(path.c_str(), root, &type), 0);
  EXPECT_EQ(std::string(root), ("/volumeUSB1/" + share).substr(0, 127));
  EXPECT_EQ(type, VOL_PATH_USB);
}

// A volume answers 1 only on a node that has joined, whose cluster file carries both a gluster_id
// and a storage-node role, and that has a @brick entry on the volume. Volumes answering 1 drop out
// of the inventory that excludes bricks.
TEST_F(GlusterBrick, OnlyAStorageNodeOfTheClusterHasBricks) {
  ASSERT_TRUE(Start({{"/volume1"}, {"/volume2"}, {"/volumeUSB1"}},
                    "/dev/vg1 /volume1 normal none loc-internal cnr-internal\n"
                    "/dev/vg2 /volume2 normal none loc-internal cnr-internal\n"));
  // Only /volume1 gets a @brick directory. The USB share gets a plain @brick file and answers 0 in
  // every case except the error one.
  ASSERT_TRUE(app().make_dirs("/volume1/@brick"));
  ASSERT_TRUE(app().write_file("/volumeUSB1/usbshare1-1/@brick", "x"));
  constexpr const char kCluster[] = "/var/packages/Fernholt/etc/tarngluster.conf";
  struct Case {
    const char* name;
    const char* joined;                 // join_osprey_cms, or null for absent
    std::optional<std::string> config;  // the cluster configuration
    int volume1;
    int volume2;
    int usb;
    std::vector<std::string> inventory;  // without bricks
  };
  const std::vector<std::string> both = {"/volume1", "/volume2"};
  const std::vector<std::string> noBrick = {"/volume2"};
  // The join value matches in both "yes" and "YES". Roles 1 and 15 count as storage nodes, and 2
  // and 17 do not. A 64-character gluster_id is an error: every query answers -1, and the
  // inventory then keeps both volumes as if there were no bricks.
  const Case cases[] = {
      {.name = "storage node",
       .joined = "yes",
       .config = "gluster_id=\"g1\"\nrole=\"1\"\n",
       .volume1 = 1,
       .volume2 = 0,
       .usb = 0,
       .inventory = noBrick},
      {.name = "storage node, role 15",
       .joined = "YES",
       .config = "gluster_id=\"g1\"\nrole=\"15\"\n",
       .volume1 = 1,
       .volume2 = 0,
       .usb = 0,
       .inventory = noBrick},
      {.name = "not joined",
       .joined = nullptr,
       .config = "gluster_id=\"g1\"\nrole=\"1\"\n",
       .volume1 = 0,
       .volume2 = 0,
       .usb = 0,
       .inventory = both},
      {.name = "joined no",
       .joined = "no",
       .config = "gluster_id=\"g1\"\nrole=\"1\"\n",
       .volume1 = 0,
       .volume2 = 0,
       .usb = 0,
       .inventory = both},
      {.name = "even role",
       .joined = "yes",
       .config = "gluster_id=\"g1\"\nrole=\"2\"\n",
       .volume1 = 0,
       .volume2 = 0,
       .usb = 0,
       .inventory = both},
      {.name = "role out of range",
       .joined = "yes",
       .config = "gluster_id=\"g1\"\nrole=\"17\"\n",
       .volume1 = 0,
       .volume2 = 0,
       .usb = 0,
       .inventory = both},
      {.name = "no role",
       .joined = "yes",
       .config = "gluster_id=\"g1\"\n",
       .volume1 = 0,
       .volume2 = 0,
       .usb = 0,
       .inventory = both},
      {.name = "no gluster_id",
       .joined = "yes",
       .config = "role=\"1\"\n",
       .volume1 = 0,
       .volume2 = 0,
       .usb = 0,
       .inventory = both},
      {.name = "gluster_id too long",
       .joined = "yes",
       .config = "gluster_id=\"" + std::string(64, 'g') + "\"\nrole=\"1\"\n",
       .volume1 = -1,
       .volume2 = -1,
       .usb = -1,
       .inventory = both},
      {.name = "no cluster configuration",
       .joined = "yes",
       .config = std::nullopt,
       .volume1 = 0,
       .volume2 = 0,
       .usb = 0,
       .inventory = both},
  };
  for (const Case& c : cases) {
    // tarninfo.conf is rewritten each round. The not-joined case writes an unrelated key, so the
    // file still exists but has no join_osprey_cms.
    ASSERT_TRUE(app().write_file("/etc/tarninfo.conf",
                                 c.joined == nullptr
                                     ? std::string("runha=\"no\"\n")
                                     : "join_osprey_cms=\"" + std::string(c.joined) + "\"\n"));
    // The cluster file is removed each round, so a case with no configuration starts without the
    // previous case's file.
    ASSERT_TRUE(app().remove(kCluster));
    if (c.config) {
      ASSERT_TRUE(app().write_file(kCluster, *c.config));
    }
    ASSERT_EQ(app().run_function([] {
      VOL_INFO* withoutBricks = volume_mount_vol_info_enum(0, 0);
      std::string text = std::to_string(volume_is_used_by_glusterfs("/volume1")) + " " +
                         std::to_string(volume_is_used_by_glusterfs("/volume2/share")) + " " +
                         std::to_string(volume_is_used_by_glusterfs("/volumeUSB1/usbshare1-1")) +
                         "\n" + Describe(withoutBricks);
      volume_info_free(withoutBricks);
      return Keep(text);
    }),
              0)
        << c.name;
    const std::string text = app().read_file(kResult).value_or("");
    const std::string answers = text.substr(0, text.find('\n'));
    EXPECT_EQ(answers, std::to_string(c.volume1) + " " + std::to_string(c.volume2) + " " +
                           std::to_string(c.usb))
        << c.name;
    EXPECT_EQ(MountPoints(text.substr(text.find('\n') + 1)), c.inventory) << c.name;
  }
  // A null mount point is an argument error. This call runs in the test process, not in the
  // appliance.
  EXPECT_EQ(volume_is_used_by_glusterfs(nullptr), -1);
}

// On an otherwise qualifying storage node, a /volumeX path counts as holding a brick only when
// support_dual_head is yes.
TEST_F(GlusterBrick, VolumeXHoldsBricksOnlyOnADualHeadModel) {
  ASSERT_TRUE(Start({{"/volumeX1"}}, nullptr));
  ASSERT_TRUE(app().make_dirs("/volumeX1/@brick"));
  ASSERT_TRUE(app().write_file("/etc/tarninfo.conf", "join_osprey_cms=\"yes\"\n"));
  ASSERT_TRUE(app().write_file("/var/packages/Fernholt/etc/tarngluster.conf",
                               "gluster_id=\"g1\"\nrole=\"1\"\n"));
  for (const char* dualHead : {"no", "yes"}) {
    ASSERT_TRUE(app().set_tarninfo("support_dual_head", dualHead));
    // Both /tmp marker files are removed before each run, so the support_dual_head value just
    // written is what the answer is checked against.
    ASSERT_TRUE(app().remove("/tmp/.dualhead"));
    ASSERT_TRUE(app().remove("/tmp/.not.dualhead"));
    EXPECT_EQ(app().run_function([] { return volume_is_used_by_glusterfs("/volumeX1/share"); }),
              std::string(dualHead) == "yes" ? 1 : 0)
        << "support_dual_head=" << dualHead;
  }
}

// With includeGlusterBricks set to 1, /volume2 stays listed even though it holds @brick on a node
// with role 3. With 0, only /volume1 remains.
TEST_F(GlusterBrick, BricksAreKeptWhenAsked) {
  ASSERT_TRUE(Start({{"/volume1"}, {"/volume2"}}, nullptr));
  ASSERT_TRUE(app().make_dirs("/volume2/@brick"));
  ASSERT_TRUE(app().write_file("/etc/tarninfo.conf", "join_osprey_cms=\"yes\"\n"));
  ASSERT_TRUE(app().write_file("/var/packages/Fernholt/etc/tarngluster.conf",
                               "gluster_id=\"g1\"\nrole=\"3\"\n"));
  ASSERT_TRUE(app().write_file(kVolumeTab,
                               "/dev/vg1 /volume1 normal none loc-internal cnr-internal\n"
                               "/dev/vg2 /volume2 normal none loc-internal cnr-internal\n"));
  const std::string kept = Kept([] {
    VOL_INFO* without = volume_mount_vol_info_enum(0, 0);
    VOL_INFO* with = volume_mount_vol_info_enum(0, 1);
    const std::string text = Describe(without) + "--\n" + Describe(with);
    volume_info_free(without);
    volume_info_free(with);
    return Keep(text);
  });
  // The "--" separator passes through MountPoints unchanged because it has no space.
  EXPECT_EQ(MountPoints(kept),
            (std::vector<std::string>{"/volume1", "--", "/volume1", "/volume2"}));
}

}  // namespace

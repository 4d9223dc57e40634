#include "libtarn/volume/volume.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "libtarn/error/error.h"
#include "libtarn/volume/fs_info.h"
#include "tests/appliance/fixture.h"

namespace {

using appliance::ConfigWithoutFlash;
using appliance::kGiB;
using appliance::kMiB;

constexpr const char kResult[] = "/tmp/volume_test.result";
constexpr const char kVolumeTab[] = "/run/tarnstorage/volumetab";

// One line per volume, in list order.
std::string Describe(const VOL_INFO* list) {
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
  std::ofstream out(kResult, std::ios::trunc);
  out << text;
  return out.good() ? 0 : -1;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Mount points of the described volumes, in order.
std::vector<std::string> MountPoints(const std::string& text) {
  std::vector<std::string> points;
  for (const std::string& line : Lines(text)) {
    points.push_back(line.substr(0, line.find(' ')));
  }
  return points;
}

TEST(VolumeTable, NoTableIsAnEmptySuccess) {
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  appliance::Appliance app(ConfigWithoutFlash({{"/volume1"}}));
  ASSERT_TRUE(app.ok()) << app.error();
  ASSERT_TRUE(app.remove(kVolumeTab));
  EXPECT_EQ(app.run_function([] {
    VOL_TAB* rows = reinterpret_cast<VOL_TAB*>(1);
    if (volume_table_enum(&rows, nullptr, nullptr) != 0 || rows != nullptr) {
      return 1;
    }
    error_set(ERR_OPEN, "earlier", 1);
    VOL_INFO* all = volume_mount_vol_all_enum(0, VOL_LOC_INTERNAL | VOL_LOC_USB, 0);
    if (all != nullptr || error_code_get() != 0) {
      return 2;
    }
    return 0;
  }),
            0);
}

TEST(VolumeTable, RowsComeInReverseFileOrderAfterAForwardFilterWalk) {
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  appliance::Appliance app(ConfigWithoutFlash({{"/volume1"}}));
  ASSERT_TRUE(app.ok()) << app.error();
  ASSERT_TRUE(app.write_file(kVolumeTab,
                             "/dev/vg1000/lv /volume1 normal none loc-internal cnr-internal\n"
                             "/dev/vg1001/lv /volume2 crashed building loc-eunit cnr-eunit\n"
                             "/dev/sdq1 /volumeUSB1/usbshare normal none loc-usb cnr-cross\n"
                             "/dev/sdr1 /volumeSATA1/satashare normal none loc-esata other\n"));
  EXPECT_EQ(app.run_function([] {
    std::string seen;
    auto record = [](const VOL_TAB* row, void* user) {
      *static_cast<std::string*>(user) += std::string(row->mount_point) + "\n";
      return 7;  // not one of the filter answers: keep
    };
    VOL_TAB* rows = nullptr;
    if (volume_table_enum(&rows, record, &seen) != 0) {
      return 1;
    }
    const std::string kept = DescribeRows(rows);
    volume_table_free(rows);
    return Keep(seen + "--\n" + kept);
  }),
            0);
  EXPECT_EQ(app.read_file(kResult),
            std::optional<std::string>("/volume1\n/volume2\n/volumeUSB1/usbshare\n"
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

TEST(VolumeTable, FilterAnswers) {
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  appliance::Appliance app(ConfigWithoutFlash({{"/volume1"}}));
  ASSERT_TRUE(app.ok()) << app.error();
  ASSERT_TRUE(app.write_file(kVolumeTab,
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
  const Case cases[] = {
      {"drop", VOL_TAB_FILTER_DROP, 0, "/volume4 /volume3 /volume1 "},
      {"keep", VOL_TAB_FILTER_KEEP, 0, "/volume4 /volume3 /volume2 /volume1 "},
      {"keep and stop", VOL_TAB_FILTER_KEEP_AND_STOP, 0, "/volume2 /volume1 "},
      {"abort", VOL_TAB_FILTER_ABORT, -1, "untouched "},
  };
  for (const Case& c : cases) {
    const int answer = c.answerForVolume2;
    ASSERT_EQ(app.run_function([answer] {
      int wanted = answer;
      auto filter = [](const VOL_TAB* row, void* user) {
        return std::strcmp(row->mount_point, "/volume2") == 0 ? *static_cast<int*>(user) : 0;
      };
      VOL_TAB sentinel{};
      std::strcpy(sentinel.mount_point, "untouched");
      VOL_TAB* rows = &sentinel;
      const int result = volume_table_enum(&rows, filter, &wanted);
      std::string kept = std::to_string(result) + ":";
      for (const VOL_TAB* r = rows; r != nullptr; r = r->next) {
        kept += std::string(r->mount_point) + " ";
      }
      if (rows != &sentinel) {
        volume_table_free(rows);
      }
      return Keep(kept);
    }),
              0)
        << c.name;
    EXPECT_EQ(app.read_file(kResult),
              std::optional<std::string>(std::to_string(c.result) + ":" + c.kept))
        << c.name;
  }
}

TEST(VolumeTable, BadRowsAreSkipped) {
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  appliance::Appliance app(ConfigWithoutFlash({{"/volume1"}, {"/volume2"}}));
  ASSERT_TRUE(app.ok()) << app.error();
  ASSERT_TRUE(app.write_file(kVolumeTab,
                             "/dev/a /volume1 normal none loc-internal cnr-internal\n"
                             "/dev/b /volume5 normal none loc-internal cnr-internal extra\n"
                             "/dev/c /volume6 normal none loc-internal\n"
                             "\n"
                             "/dev/d /volume7 normal none loc-floppy cnr-internal\n"
                             "  /dev/e\t/volume2   normal none\tloc-internal cnr-internal"));
  EXPECT_EQ(app.run_function([] {
    error_set(0, nullptr, 0);
    VOL_TAB* rows = nullptr;
    if (volume_table_enum(&rows, nullptr, nullptr) != 0) {
      return 1;
    }
    const uint32_t code = error_code_get();
    const std::string kept = DescribeRows(rows);
    volume_table_free(rows);
    return Keep(std::to_string(code) + "\n" + kept);
  }),
            0);
  EXPECT_EQ(app.read_file(kResult),
            std::optional<std::string>(std::to_string(ERR_VOLUME_TABLE) + "\n" +
                                       "/dev/e /volume2 status=1 task=1 location=1 container=2\n"
                                       "/dev/a /volume1 status=1 task=1 location=1 container=2\n"));
}

TEST(VolumeInventory, InternalVolumesSortedThenExternalInTableOrder) {
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  appliance::Appliance app(ConfigWithoutFlash({{"/volume1", 512 * kMiB},
                                               {"/volume2", 256 * kMiB},
                                               {"/volume10", 64 * kMiB},
                                               {"/volumeUSB1", 32 * kMiB},
                                               {"/volumeUSB2", 16 * kMiB}}));
  ASSERT_TRUE(app.ok()) << app.error();
  ASSERT_TRUE(app.write_file(kVolumeTab,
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
  const Case cases[] = {
      {"internal only", VOL_LOC_INTERNAL, 0, {"/volume1", "/volume2", "/volume10"}},
      {"mask 0 means internal", 0, 0, {"/volume1", "/volume2", "/volume10"}},
      {"internal and USB",
       VOL_LOC_INTERNAL | VOL_LOC_USB,
       0,
       {"/volume1", "/volume2", "/volume10", "/volumeUSB2", "/volumeUSB1"}},
      {"USB only", VOL_LOC_USB, 0, {"/volumeUSB2", "/volumeUSB1"}},
      {"eSATA only", VOL_LOC_ESATA, 0, {}},
      // Rows are converted from the end of the table: "first" is the last row.
      {"first only", VOL_LOC_INTERNAL | VOL_LOC_USB, 1, {"/volume1", "/volumeUSB1"}},
  };
  for (const Case& c : cases) {
    const int mask = c.mask;
    const int firstOnly = c.firstOnly;
    ASSERT_EQ(app.run_function([mask, firstOnly] {
      VOL_INFO* list = volume_mount_vol_all_enum(firstOnly, mask, 0);
      const std::string text = Describe(list);
      volume_info_free(list);
      return Keep(text);
    }),
              0)
        << c.name;
    EXPECT_EQ(MountPoints(app.read_file(kResult).value_or("")), c.order) << c.name;
  }

  ASSERT_EQ(app.run_function([] {
    VOL_INFO* list = volume_mount_vol_info_enum(0, 0);
    const std::string text = Describe(list);
    volume_info_free(list);
    return Keep(text);
  }),
            0);
  const std::vector<std::string> lines = Lines(app.read_file(kResult).value_or(""));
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
    EXPECT_NE(lines[i].find(" usable=1"), std::string::npos) << lines[i];
  }
}

TEST(VolumeInventory, UnhealthyAndUnmountedVolumes) {
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  appliance::Appliance app(ConfigWithoutFlash(
      {{"/volume1", 128 * kMiB}, {"/volume2", 64 * kMiB}, {"/volume3", 32 * kMiB, true}}));
  ASSERT_TRUE(app.ok()) << app.error();
  ASSERT_TRUE(app.write_file(kVolumeTab,
                             "/dev/vg1 /volume1 crashed none loc-internal cnr-internal\n"
                             "/dev/vg2 /volume2 normal building loc-internal cnr-internal\n"
                             "/dev/vg3 /volume3 normal none loc-internal cnr-internal\n"
                             "/dev/vg4 /volume4 normal none loc-internal cnr-internal\n"));
  ASSERT_EQ(app.run_function([] {
    VOL_INFO* list = volume_mount_vol_info_enum(0, 0);
    const std::string text = Describe(list);
    volume_info_free(list);
    return Keep(text);
  }),
            0);
  const std::vector<std::string> lines = Lines(app.read_file(kResult).value_or(""));
  ASSERT_EQ(lines.size(), 4u);
  struct Expect {
    std::string start;
    std::string usable;
  };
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
    if (i < 3) {
      EXPECT_EQ(lines[i].find(" total=0 "), std::string::npos) << lines[i];
    }
  }
}

TEST(VolumeInventory, LongDeviceAndMountPointAreCut) {
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  appliance::Appliance app(ConfigWithoutFlash({{"/volume1"}}));
  ASSERT_TRUE(app.ok()) << app.error();
  const std::string device = "/dev/mapper/" + std::string(40, 'd');
  ASSERT_TRUE(
      app.write_file(kVolumeTab, device + " /volume1 normal none loc-internal cnr-internal\n"));
  ASSERT_EQ(app.run_function([] {
    VOL_INFO* list = volume_mount_vol_info_enum(1, 0);
    const std::string text = list == nullptr ? "none" : list->device;
    volume_info_free(list);
    return Keep(text);
  }),
            0);
  EXPECT_EQ(app.read_file(kResult), std::optional<std::string>(device.substr(0, 31)));
}

TEST(VolumeInventory, AMountPointOutsideTheGrammarFailsTheInventory) {
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  appliance::Appliance app(ConfigWithoutFlash({{"/volume1"}}));
  ASSERT_TRUE(app.ok()) << app.error();
  ASSERT_TRUE(app.write_file(kVolumeTab,
                             "/dev/a /volume1 normal none loc-internal cnr-internal\n"
                             "/dev/b /mnt/data normal none loc-internal cnr-internal\n"));
  EXPECT_EQ(app.run_function([] {
    VOL_INFO* list = volume_mount_vol_info_enum(0, 0);
    const bool failed = list == nullptr && error_code_get() == ERR_VOLUME_INFO;
    volume_info_free(list);
    return failed ? 0 : 1;
  }),
            0);
}

TEST(VolumePath, Parse) {
  struct Case {
    const char* path;
    int result;
    int number;
    int type;
  };
  const Case cases[] = {
      {"/volume1/share", 1, 1, VOL_PATH_INTERNAL},
      {"/volume1", 1, 1, VOL_PATH_INTERNAL},
      {"/volume12/a/b", 1, 12, VOL_PATH_INTERNAL},
      {"/volume", 1, 0, VOL_PATH_INTERNAL},
      {"/volumeUSB2/usbshare1-1/dir", 1, 2, VOL_PATH_USB},
      {"/volumeUSB2x", 1, 2, VOL_PATH_USB},
      {"/volumeUSB", 1, 0, VOL_PATH_USB},
      {"/volumeSATA1/satashare", 1, 1, VOL_PATH_SATA},
      {"/volumeGluster3/brick", 1, 3, VOL_PATH_GLUSTER},
      {"/volumeX4/share", 1, 4, VOL_PATH_X},
      {"/volumeX4a", 0, -9, -9},
      {"/volume1a/x", 0, -9, -9},
      {"/volume1 /x", 0, -9, -9},
      {"/mnt/x", 0, -9, -9},
      {"volume1", 0, -9, -9},
      {"", 0, -9, -9},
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
  EXPECT_EQ(volume_path_parse(nullptr, &number, &type), -1);
  EXPECT_EQ(error_code_get(), ERR_BAD_PARAMETER);
  EXPECT_EQ(volume_path_parse("/volume1", nullptr, &type), -1);
  EXPECT_EQ(volume_path_parse("/volume1", &number, nullptr), -1);
}

TEST(VolumePath, ParseRootEveryPattern) {
  struct Case {
    const char* path;
    int result;
    const char* root;
    int type;
  };
  const Case cases[] = {
      {"/volume1.snap_3/share/file", 0, "/volume1.snap_3", VOL_PATH_INTERNAL},
      {"/volume1.snap_3", 0, "/volume1.snap_3", VOL_PATH_INTERNAL},
      {"/volume1/share/file", 0, "/volume1", VOL_PATH_INTERNAL},
      {"/volume1", 0, "/volume1", VOL_PATH_INTERNAL},
      {"/volumeGluster2/brick", 0, "/volumeGluster2", VOL_PATH_GLUSTER},
      {"/volumeX3/share", 0, "/volumeX3", VOL_PATH_X},
      {"/volumeUSB1/usbshare2-3/dir/file", 0, "/volumeUSB1/usbshare2-3", VOL_PATH_USB},
      {"/volumeUSB1/usbshare/dir", 0, "/volumeUSB1/usbshare", VOL_PATH_USB},
      {"/volumeUSB1/usbsharefoo", 0, "/volumeUSB1/usbsharefoo", VOL_PATH_USB},
      {"/volumeUSB1/photos/dir", -1, "untouched", -9},
      {"/volumeSATA2/satashare1-4/dir", 0, "/volumeSATA2/satashare1-4", VOL_PATH_SATA},
      {"/volumeSATA2/satashare/dir", 0, "/volumeSATA2/satashare", VOL_PATH_SATA},
      {"/volumeSATA2/satasharex/dir", -1, "untouched", -9},
      {"/volumeSATA/satashare5-6/dir", 0, "/volumeSATA/satashare5-6", VOL_PATH_SATA},
      {"/volumeSATA/satashare/dir", 0, "/volumeSATA/satashare", VOL_PATH_SATA},
      {"/volumeSATA/satashareX", 0, "/volumeSATA/satashare", VOL_PATH_SATA},
      {"/volumeSATA/other", -1, "untouched", -9},
      {"/mnt/data", -1, "untouched", -9},
      {"", -1, "untouched", -9},
  };
  for (const Case& c : cases) {
    char root[128] = "untouched";
    int type = -9;
    EXPECT_EQ(volume_path_parse_root(c.path, root, &type), c.result) << c.path;
    EXPECT_STREQ(root, c.root) << c.path;
    EXPECT_EQ(type, c.type) << c.path;
  }
}

TEST(VolumePath, ParseRootOfAVeryLongShareName) {
  const std::string share = "usbshare" + std::string(6000, 'x');
  const std::string path = "/volumeUSB1/" + share + "/dir";
  char root[128] = {};
  int type = 0;
  ASSERT_EQ(volume_path_parse_root(path.c_str(), root, &type), 0);
  EXPECT_EQ(std::string(root), ("/volumeUSB1/" + share).substr(0, 127));
  EXPECT_EQ(type, VOL_PATH_USB);
}

TEST(GlusterBrick, OnlyAStorageNodeOfTheClusterHasBricks) {
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  appliance::Appliance app(ConfigWithoutFlash({{"/volume1"}, {"/volume2"}, {"/volumeUSB1"}}));
  ASSERT_TRUE(app.ok()) << app.error();
  ASSERT_TRUE(app.make_dirs("/volume1/@brick"));
  ASSERT_TRUE(app.write_file("/volumeUSB1/usbshare1-1/@brick", "x"));
  ASSERT_TRUE(app.write_file(kVolumeTab,
                             "/dev/vg1 /volume1 normal none loc-internal cnr-internal\n"
                             "/dev/vg2 /volume2 normal none loc-internal cnr-internal\n"));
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
  const Case cases[] = {
      {"storage node", "yes", "gluster_id=\"g1\"\nrole=\"1\"\n", 1, 0, 0, noBrick},
      {"storage node, role 15", "YES", "gluster_id=\"g1\"\nrole=\"15\"\n", 1, 0, 0, noBrick},
      {"not joined", nullptr, "gluster_id=\"g1\"\nrole=\"1\"\n", 0, 0, 0, both},
      {"joined no", "no", "gluster_id=\"g1\"\nrole=\"1\"\n", 0, 0, 0, both},
      {"even role", "yes", "gluster_id=\"g1\"\nrole=\"2\"\n", 0, 0, 0, both},
      {"role out of range", "yes", "gluster_id=\"g1\"\nrole=\"17\"\n", 0, 0, 0, both},
      {"no role", "yes", "gluster_id=\"g1\"\n", 0, 0, 0, both},
      {"no gluster_id", "yes", "role=\"1\"\n", 0, 0, 0, both},
      {"gluster_id too long", "yes", "gluster_id=\"" + std::string(64, 'g') + "\"\nrole=\"1\"\n",
       -1, -1, -1, both},
      {"no cluster configuration", "yes", std::nullopt, 0, 0, 0, both},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(app.write_file("/etc/tarninfo.conf",
                               c.joined == nullptr
                                   ? std::string("runha=\"no\"\n")
                                   : "join_osprey_cms=\"" + std::string(c.joined) + "\"\n"));
    ASSERT_TRUE(app.remove(kCluster));
    if (c.config) {
      ASSERT_TRUE(app.write_file(kCluster, *c.config));
    }
    ASSERT_EQ(app.run_function([] {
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
    const std::string text = app.read_file(kResult).value_or("");
    const std::string answers = text.substr(0, text.find('\n'));
    EXPECT_EQ(answers, std::to_string(c.volume1) + " " + std::to_string(c.volume2) + " " +
                           std::to_string(c.usb))
        << c.name;
    EXPECT_EQ(MountPoints(text.substr(text.find('\n') + 1)), c.inventory) << c.name;
  }
  EXPECT_EQ(volume_is_used_by_glusterfs(nullptr), -1);
}

TEST(GlusterBrick, VolumeXHoldsBricksOnlyOnADualHeadModel) {
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  appliance::Appliance app(ConfigWithoutFlash({{"/volumeX1"}}));
  ASSERT_TRUE(app.ok()) << app.error();
  ASSERT_TRUE(app.make_dirs("/volumeX1/@brick"));
  ASSERT_TRUE(app.write_file("/etc/tarninfo.conf", "join_osprey_cms=\"yes\"\n"));
  ASSERT_TRUE(app.write_file("/var/packages/Fernholt/etc/tarngluster.conf",
                             "gluster_id=\"g1\"\nrole=\"1\"\n"));
  for (const char* dualHead : {"no", "yes"}) {
    ASSERT_TRUE(app.set_tarninfo("support_dual_head", dualHead));
    ASSERT_TRUE(app.remove("/tmp/.dualhead"));
    ASSERT_TRUE(app.remove("/tmp/.not.dualhead"));
    EXPECT_EQ(app.run_function([] { return volume_is_used_by_glusterfs("/volumeX1/share"); }),
              std::string(dualHead) == "yes" ? 1 : 0)
        << "support_dual_head=" << dualHead;
  }
}

TEST(GlusterBrick, BricksAreKeptWhenAsked) {
  APPLIANCE_SKIP_WITHOUT_SANDBOX();
  appliance::Appliance app(ConfigWithoutFlash({{"/volume1"}, {"/volume2"}}));
  ASSERT_TRUE(app.ok()) << app.error();
  ASSERT_TRUE(app.make_dirs("/volume2/@brick"));
  ASSERT_TRUE(app.write_file("/etc/tarninfo.conf", "join_osprey_cms=\"yes\"\n"));
  ASSERT_TRUE(app.write_file("/var/packages/Fernholt/etc/tarngluster.conf",
                             "gluster_id=\"g1\"\nrole=\"3\"\n"));
  ASSERT_TRUE(app.write_file(kVolumeTab,
                             "/dev/vg1 /volume1 normal none loc-internal cnr-internal\n"
                             "/dev/vg2 /volume2 normal none loc-internal cnr-internal\n"));
  ASSERT_EQ(app.run_function([] {
    VOL_INFO* without = volume_mount_vol_info_enum(0, 0);
    VOL_INFO* with = volume_mount_vol_info_enum(0, 1);
    const std::string text = Describe(without) + "--\n" + Describe(with);
    volume_info_free(without);
    volume_info_free(with);
    return Keep(text);
  }),
            0);
  EXPECT_EQ(MountPoints(app.read_file(kResult).value_or("")),
            (std::vector<std::string>{"/volume1", "--", "/volume1", "/volume2"}));
}

}  // namespace

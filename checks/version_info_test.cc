#include "checks/version_info.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

#include "tests/appliance/temp_dir.h"

namespace {

using Keys = std::map<std::string, std::string>;

void write_keys(const std::string& path, const Keys& keys) {
  std::ofstream out(path);
  for (const auto& [key, value] : keys) {
    out << key << "=\"" << value << "\"\n";
  }
}

// A key changed by a case: a new value, or removed when there is none.
struct Change {
  const char* key = nullptr;
  std::string value;
  bool erase = false;
};

Change Erase(const char* key) { return {key, "", true}; }
Change Set(const char* key, std::string value) { return {key, std::move(value), false}; }

Keys apply(Keys keys, const Change& change) {
  if (change.key == nullptr) {
    return keys;
  }
  if (change.erase) {
    keys.erase(change.key);
  } else {
    keys[change.key] = change.value;
  }
  return keys;
}

const Keys kSysConf = {{"unique", "tarn_arm64_ds218"}, {"os_name", "Osprey"}};
const Keys kSysVersion = {{"majorversion", "6"},
                          {"minorversion", "2"},
                          {"buildphase", "2"},
                          {"productversion", "6.2"},
                          {"buildnumber", "23739"}};

class SysRoot {
 public:
  SysRoot(const Keys& conf, const Keys& version) {
    mkdir((dir_.path() + "/etc.defaults").c_str(), 0755);
    write_keys(dir_.path() + "/etc.defaults/tarninfo.conf", conf);
    write_keys(dir_.path() + "/etc.defaults/VERSION", version);
  }
  const std::string& path() const { return dir_.path(); }

 private:
  TempDir dir_;
};

bool is_zero(const void* record, size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(record);
  for (size_t i = 0; i < size; ++i) {
    if (bytes[i] != 0) {
      return false;
    }
  }
  return true;
}

TEST(GetSysInfo, ReadsTheInstalledSystem) {
  SysRoot root(kSysConf, kSysVersion);
  SysInfo info;
  std::memset(&info, 0, sizeof info);
  int err = -7;
  ASSERT_EQ(GetSysInfo(root.path().c_str(), &info, &err), 0);
  EXPECT_EQ(err, -7);
  EXPECT_EQ(info.major, 6);
  EXPECT_EQ(info.minor, 2);
  EXPECT_EQ(info.version, 602);
  EXPECT_EQ(info.buildnumber, 23739);
  EXPECT_EQ(info.buildphase, 2);
  EXPECT_STREQ(info.productversion, "6.2");
  EXPECT_STREQ(info.unique, "tarn_arm64_ds218");
  EXPECT_STREQ(info.os_name, "Osprey");
}

struct SysCase {
  const char* name;
  bool inConf;  // the change applies to tarninfo.conf, else to VERSION
  Change change;
  int err;  // 0: accepted
  bool recordFilled;
};

const SysCase kSysCases[] = {
    {"unique missing", true, Erase("unique"), 8, false},
    {"unique of 129 characters", true, Set("unique", std::string(129, 'u')), 8, false},
    {"unique of 128 characters", true, Set("unique", std::string(128, 'u')), 0, true},
    {"major missing", false, Erase("majorversion"), 6, false},
    {"minor missing", false, Erase("minorversion"), 6, false},
    {"buildphase missing", false, Erase("buildphase"), 6, false},
    {"buildnumber missing", false, Erase("buildnumber"), 6, false},
    {"major of 5 characters", false, Set("majorversion", "10000"), 6, false},
    {"buildnumber of 9 characters", false, Set("buildnumber", "123456789"), 6, false},
    {"major 0", false, Set("majorversion", "0"), 6, true},
    {"buildnumber 0", false, Set("buildnumber", "0"), 6, true},
    {"buildnumber not a number", false, Set("buildnumber", "abc"), 6, true},
    {"productversion missing", false, Erase("productversion"), 0, true},
    {"productversion of 33 characters", false, Set("productversion", std::string(33, 'p')), 0,
     true},
    {"os_name missing", true, Erase("os_name"), 0, true},
    {"os_name of 9 characters", true, Set("os_name", "ospreyXXX"), 0, true},
};

TEST(GetSysInfo, MissingKeysAndInvalidRecords) {
  for (const SysCase& c : kSysCases) {
    const Keys conf = c.inConf ? apply(kSysConf, c.change) : kSysConf;
    const Keys version = c.inConf ? kSysVersion : apply(kSysVersion, c.change);
    SysRoot root(conf, version);
    SysInfo info;
    std::memset(&info, 0, sizeof info);
    int err = 0;
    const int result = GetSysInfo(root.path().c_str(), &info, &err);
    EXPECT_EQ(result, c.err == 0 ? 0 : -1) << c.name;
    EXPECT_EQ(err, c.err) << c.name;
    EXPECT_EQ(!is_zero(&info, sizeof info), c.recordFilled) << c.name;
  }
}

TEST(GetSysInfo, FieldValues) {
  struct Case {
    const char* name;
    Change change;
    int32_t SysInfo::*field;
    int32_t expected;
  };
  const Case cases[] = {
      {"buildphase beta", Set("buildphase", "beta"), &SysInfo::buildphase, 0},
      {"buildphase 2", Set("buildphase", "2"), &SysInfo::buildphase, 2},
      {"buildphase 3rc", Set("buildphase", " 3rc"), &SysInfo::buildphase, 3},
      {"minor 123", Set("minorversion", "123"), &SysInfo::version, 623},
      {"minor 123 kept", Set("minorversion", "123"), &SysInfo::minor, 123},
      {"major 7", Set("majorversion", "7"), &SysInfo::version, 702},
  };
  for (const Case& c : cases) {
    SysRoot root(kSysConf, apply(kSysVersion, c.change));
    SysInfo info;
    std::memset(&info, 0, sizeof info);
    int err = 0;
    ASSERT_EQ(GetSysInfo(root.path().c_str(), &info, &err), 0) << c.name;
    EXPECT_EQ(info.*c.field, c.expected) << c.name;
  }
}

TEST(GetSysInfo, TextFields) {
  struct Case {
    const char* name;
    bool inConf;
    Change change;
    const char* (*field)(const SysInfo&);
    std::string expected;
  };
  auto osName = [](const SysInfo& i) -> const char* { return i.os_name; };
  auto product = [](const SysInfo& i) -> const char* { return i.productversion; };
  const Case cases[] = {
      {"os_name missing", true, Erase("os_name"), osName, "Osprey"},
      {"os_name of 9 characters", true, Set("os_name", "Ospreyxyz"), osName, "Osprey"},
      {"os_name of 8 characters", true, Set("os_name", "Ospreyxy"), osName, "Ospreyxy"},
      {"productversion missing", false, Erase("productversion"), product, ""},
      {"productversion of 33 characters", false, Set("productversion", std::string(33, 'p')),
       product, ""},
      {"productversion of 32 characters", false, Set("productversion", std::string(32, 'p')),
       product, std::string(32, 'p')},
  };
  for (const Case& c : cases) {
    SysRoot root(c.inConf ? apply(kSysConf, c.change) : kSysConf,
                 c.inConf ? kSysVersion : apply(kSysVersion, c.change));
    SysInfo info;
    std::memset(&info, 0, sizeof info);
    int err = 0;
    ASSERT_EQ(GetSysInfo(root.path().c_str(), &info, &err), 0) << c.name;
    EXPECT_EQ(c.field(info), c.expected) << c.name;
  }
}

TEST(GetSysInfo, NoSystemFilesCountsAsMissingUnique) {
  TempDir empty;
  SysInfo info;
  std::memset(&info, 0, sizeof info);
  int err = 0;
  EXPECT_EQ(GetSysInfo(empty.path().c_str(), &info, &err), -1);
  EXPECT_EQ(err, 8);
}

TEST(GetSysInfo, AbsentArgumentsLeaveErrAlone) {
  SysRoot root(kSysConf, kSysVersion);
  SysInfo info;
  std::memset(&info, 0, sizeof info);
  int err = 99;
  EXPECT_EQ(GetSysInfo(nullptr, &info, &err), -1);
  EXPECT_EQ(GetSysInfo(root.path().c_str(), nullptr, &err), -1);
  EXPECT_EQ(err, 99);
  EXPECT_EQ(GetSysInfo(root.path().c_str(), &info, nullptr), -1);
  EXPECT_TRUE(is_zero(&info, sizeof info));
}

const Keys kPatchVersion = {
    {"unique", "tarn_arm64_ds218"}, {"majorversion", "7"},
    {"minorversion", "1"},          {"buildphase", "1"},
    {"productversion", "7.1"},      {"buildnumber", "42218"},
    {"extractsize", "3000000000"},  {"packageextractsize", "262144"},
    {"indexdbextractsize", "1024"}, {"tarnhdpackimgextractsize", "2048"},
};

class PatchDir {
 public:
  explicit PatchDir(const Keys& version) { write_keys(path() + "/VERSION", version); }
  const std::string& path() const { return dir_.path(); }

 private:
  TempDir dir_;
};

TEST(GetPatchInfo, ReadsThePackage) {
  PatchDir dir(kPatchVersion);
  PatchInfo info;
  std::memset(&info, 0, sizeof info);
  int err = -7;
  ASSERT_EQ(GetPatchInfo(dir.path().c_str(), &info, &err), 0);
  EXPECT_EQ(err, -7);
  EXPECT_STREQ(info.unique, "tarn_arm64_ds218");
  EXPECT_STREQ(info.productversion, "7.1");
  EXPECT_EQ(info.major, 7);
  EXPECT_EQ(info.minor, 1);
  EXPECT_EQ(info.buildphase, 1);
  EXPECT_EQ(info.buildnumber, 42218);
  EXPECT_EQ(info.version, 701);
  EXPECT_EQ(info.extractsize, 3000000000LL);
  EXPECT_EQ(info.packageextractsize, 262144);
  EXPECT_EQ(info.indexdbextractsize, 1024);
  EXPECT_EQ(info.hdpackimgextractsize, 2048);
  const auto sizes = PatchInfoSizes(info);
  EXPECT_EQ(sizes[0], 3000000000LL);
  EXPECT_EQ(sizes[1], 262144);
  EXPECT_EQ(sizes[2], 1024);
  EXPECT_EQ(sizes[3], 2048);
}

struct PatchCase {
  const char* name;
  Change change;
  int err;
  bool recordFilled;
};

const PatchCase kPatchCases[] = {
    {"unique missing", Erase("unique"), 9, false},
    {"unique of 129 characters", Set("unique", std::string(129, 'u')), 9, false},
    {"unique of 128 characters", Set("unique", std::string(128, 'u')), 0, true},
    {"major missing", Erase("majorversion"), 7, false},
    {"minor missing", Erase("minorversion"), 7, false},
    {"buildphase missing", Erase("buildphase"), 7, false},
    {"buildnumber missing", Erase("buildnumber"), 7, false},
    {"extractsize missing", Erase("extractsize"), 7, false},
    {"packageextractsize missing", Erase("packageextractsize"), 7, false},
    {"indexdbextractsize missing", Erase("indexdbextractsize"), 7, false},
    {"tarnhdpackimgextractsize missing", Erase("tarnhdpackimgextractsize"), 7, false},
    {"extractsize of 128 characters", Set("extractsize", std::string(128, '1')), 7, false},
    {"productversion missing", Erase("productversion"), 0, true},
    {"productversion of 33 characters", Set("productversion", std::string(33, 'p')), 0, true},
    {"major 0", Set("majorversion", "0"), 7, true},
    {"major 1", Set("majorversion", "1"), 0, true},
    {"buildnumber 0", Set("buildnumber", "0"), 7, true},
};

TEST(GetPatchInfo, MissingKeysAndInvalidRecords) {
  for (const PatchCase& c : kPatchCases) {
    PatchDir dir(apply(kPatchVersion, c.change));
    PatchInfo info;
    std::memset(&info, 0, sizeof info);
    int err = 0;
    const int result = GetPatchInfo(dir.path().c_str(), &info, &err);
    EXPECT_EQ(result, c.err == 0 ? 0 : -1) << c.name;
    EXPECT_EQ(err, c.err) << c.name;
    EXPECT_EQ(!is_zero(&info, sizeof info), c.recordFilled) << c.name;
  }
}

TEST(GetPatchInfo, FieldValues) {
  struct Case {
    const char* name;
    Change change;
    int32_t PatchInfo::*field;
    int32_t expected;
  };
  const Case cases[] = {
      {"buildphase beta", Set("buildphase", "beta"), &PatchInfo::buildphase, 0},
      {"buildphase 2", Set("buildphase", "2"), &PatchInfo::buildphase, 2},
      {"minor 123", Set("minorversion", "123"), &PatchInfo::version, 723},
      {"major 1", Set("majorversion", "1"), &PatchInfo::version, 101},
  };
  for (const Case& c : cases) {
    PatchDir dir(apply(kPatchVersion, c.change));
    PatchInfo info;
    std::memset(&info, 0, sizeof info);
    int err = 0;
    ASSERT_EQ(GetPatchInfo(dir.path().c_str(), &info, &err), 0) << c.name;
    EXPECT_EQ(info.*c.field, c.expected) << c.name;
  }
}

TEST(GetPatchInfo, UnusableVersionFileFailsBeforeAnyKey) {
  struct Case {
    const char* name;
    void (*prepare)(const std::string& dir);
  };
  const Case cases[] = {
      {"missing", [](const std::string&) {}},
      {"empty", [](const std::string& d) { std::ofstream(d + "/VERSION").flush(); }},
      {"directory", [](const std::string& d) { mkdir((d + "/VERSION").c_str(), 0755); }},
      {"not owner-readable",
       [](const std::string& d) {
         write_keys(d + "/VERSION", kPatchVersion);
         chmod((d + "/VERSION").c_str(), 0044);
       }},
  };
  for (const Case& c : cases) {
    TempDir dir;
    c.prepare(dir.path());
    PatchInfo info;
    std::memset(&info, 0, sizeof info);
    int err = 0;
    EXPECT_EQ(GetPatchInfo(dir.path().c_str(), &info, &err), -1) << c.name;
    EXPECT_EQ(err, 7) << c.name;
    EXPECT_TRUE(is_zero(&info, sizeof info)) << c.name;
  }
}

TEST(GetPatchInfo, AbsentArgumentsLeaveErrAlone) {
  PatchDir dir(kPatchVersion);
  PatchInfo info;
  std::memset(&info, 0, sizeof info);
  int err = 99;
  EXPECT_EQ(GetPatchInfo(nullptr, &info, &err), -1);
  EXPECT_EQ(GetPatchInfo(dir.path().c_str(), nullptr, &err), -1);
  EXPECT_EQ(err, 99);
  EXPECT_EQ(GetPatchInfo(dir.path().c_str(), &info, nullptr), -1);
  EXPECT_TRUE(is_zero(&info, sizeof info));
}

}  // namespace

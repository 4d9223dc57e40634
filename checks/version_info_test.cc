/*
 * Tests both readers against files written into temporary directories. Each case starts from a
 * valid base key set, alters at most one key through apply, calls the reader on a zero-filled
 * record and checks the return value, *err, and whether any byte of the record changed. Table
 * cases cover absent keys, values one character past or within a buffer, text-to-number
 * conversion, version arithmetic and the release rule. Separate tests cover absent files, unusable
 * VERSION files and null arguments.
 */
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

// std::map iterates in key order, so the file lists keys alphabetically, one key="value" line
// each, with values written unescaped.
void write_keys(const std::string& path, const Keys& keys) {
  std::ofstream out(path);
  for (const auto& [key, value] : keys) {
    out << key << "=\"" << value << "\"\n";
  }
}

// A key changed by a case: a new value, or removed when there is none.
struct Change {
  // A null key marks no change, so a default Change leaves the keys as they are.
  const char* key = nullptr;
  std::string value;
  bool erase = false;
};

Change Erase(const char* key) { return {key, "", true}; }
Change Set(const char* key, std::string value) { return {key, std::move(value), false}; }

// Taking keys by value leaves the shared base sets unchanged; erasing an absent key does nothing.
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

// os_name equals the reader's default, so the os_name checks in TextFields rely on the cases there
// and not on this base value.
const Keys kSysConf = {{"unique", "tarn_arm64_ds218"}, {"os_name", "Osprey"}};
// Valid on its own: 6.2 gives version 602 and a five-digit build within the eight-character limit.
const Keys kSysVersion = {{"majorversion", "6"},
                          {"minorversion", "2"},
                          {"buildphase", "2"},
                          {"productversion", "6.2"},
                          {"buildnumber", "23739"}};

class SysRoot {
 public:
  // Writes the two files at the paths GetSysInfo reads under root; the mkdir result is not
  // checked.
  SysRoot(const Keys& conf, const Keys& version) {
    mkdir((dir_.path() + "/etc.defaults").c_str(), 0755);
    write_keys(dir_.path() + "/etc.defaults/tarninfo.conf", conf);
    write_keys(dir_.path() + "/etc.defaults/VERSION", version);
  }
  const std::string& path() const { return dir_.path(); }

 private:
  TempDir dir_;
};

// Records are memset to zero beforehand, padding included, so any non-zero byte means the reader
// wrote into the record.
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
  // A non-zero start value shows that success leaves err unwritten.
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
  // Decides which of the two files receives the change; the other keeps its base keys.
  bool inConf;  // the change applies to tarninfo.conf, else to VERSION
  Change change;
  // The error code expected in err; with 0 the call must also return 0.
  int err;  // 0: accepted
  // False for failures that come before conversion, true for accepted records and for records
  // failing only the release rule.
  bool recordFilled;
};

// Boundary pairs (128 vs 129 for unique, 8 vs 9 for os_name) test buffer fit; "10000" overflows
// major's four digits; buildnumber 0 and "abc" reach the release check and fail there with a
// filled record.
const SysCase kSysCases[] = {
    {.name = "unique missing",
     .inConf = true,
     .change = Erase("unique"),
     .err = 8,
     .recordFilled = false},
    {.name = "unique of 129 characters",
     .inConf = true,
     .change = Set("unique", std::string(129, 'u')),
     .err = 8,
     .recordFilled = false},
    {.name = "unique of 128 characters",
     .inConf = true,
     .change = Set("unique", std::string(128, 'u')),
     .err = 0,
     .recordFilled = true},
    {.name = "major missing",
     .inConf = false,
     .change = Erase("majorversion"),
     .err = 6,
     .recordFilled = false},
    {.name = "minor missing",
     .inConf = false,
     .change = Erase("minorversion"),
     .err = 6,
     .recordFilled = false},
    {.name = "buildphase missing",
     .inConf = false,
     .change = Erase("buildphase"),
     .err = 6,
     .recordFilled = false},
    {.name = "buildnumber missing",
     .inConf = false,
     .change = Erase("buildnumber"),
     .err = 6,
     .recordFilled = false},
    {.name = "major of 5 characters",
     .inConf = false,
     .change = Set("majorversion", "10000"),
     .err = 6,
     .recordFilled = false},
    {.name = "buildnumber of 9 characters",
     .inConf = false,
     .change = Set("buildnumber", "123456789"),
     .err = 6,
     .recordFilled = false},
    {.name = "major 0",
     .inConf = false,
     .change = Set("majorversion", "0"),
     .err = 6,
     .recordFilled = true},
    {.name = "buildnumber 0",
     .inConf = false,
     .change = Set("buildnumber", "0"),
     .err = 6,
     .recordFilled = true},
    {.name = "buildnumber not a number",
     .inConf = false,
     .change = Set("buildnumber", "abc"),
     .err = 6,
     .recordFilled = true},
    {.name = "productversion missing",
     .inConf = false,
     .change = Erase("productversion"),
     .err = 0,
     .recordFilled = true},
    {.name = "productversion of 33 characters",
     .inConf = false,
     .change = Set("productversion", std::string(33, 'p')),
     .err = 0,
     .recordFilled = true},
    {.name = "os_name missing",
     .inConf = true,
     .change = Erase("os_name"),
     .err = 0,
     .recordFilled = true},
    {.name = "os_name of 9 characters",
     .inConf = true,
     .change = Set("os_name", "ospreyXXX"),
     .err = 0,
     .recordFilled = true},
};

TEST(GetSysInfo, MissingKeysAndInvalidRecords) {
  for (const SysCase& c : kSysCases) {
    // Only one file gets the change; the other stays as in the base set.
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
    // A member pointer lets one loop check several int32 fields of the same record type.
    int32_t SysInfo::*field;
    int32_t expected;
  };
  // " 3rc" yields 3 because strtol skips the blank and stops at 'r'; minor 123 keeps 123 in minor
  // but adds only 23 to version.
  const Case cases[] = {
      {.name = "buildphase beta",
       .change = Set("buildphase", "beta"),
       .field = &SysInfo::buildphase,
       .expected = 0},
      {.name = "buildphase 2",
       .change = Set("buildphase", "2"),
       .field = &SysInfo::buildphase,
       .expected = 2},
      {.name = "buildphase 3rc",
       .change = Set("buildphase", " 3rc"),
       .field = &SysInfo::buildphase,
       .expected = 3},
      {.name = "minor 123",
       .change = Set("minorversion", "123"),
       .field = &SysInfo::version,
       .expected = 623},
      {.name = "minor 123 kept",
       .change = Set("minorversion", "123"),
       .field = &SysInfo::minor,
       .expected = 123},
      {.name = "major 7",
       .change = Set("majorversion", "7"),
       .field = &SysInfo::version,
       .expected = 702},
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
    // A plain function pointer returns each char array as a string, since member pointers to
    // arrays of different sizes have different types.
    const char* (*field)(const SysInfo&);
    std::string expected;
  };
  auto osName = [](const SysInfo& i) -> const char* { return i.os_name; };
  auto product = [](const SysInfo& i) -> const char* { return i.productversion; };
  // A nine-character os_name does not fit its nine-byte buffer and falls back to the default,
  // while eight characters are kept; productversion is kept at 32 characters and left empty at 33.
  const Case cases[] = {
      {.name = "os_name missing",
       .inConf = true,
       .change = Erase("os_name"),
       .field = osName,
       .expected = "Osprey"},
      {.name = "os_name of 9 characters",
       .inConf = true,
       .change = Set("os_name", "Ospreyxyz"),
       .field = osName,
       .expected = "Osprey"},
      {.name = "os_name of 8 characters",
       .inConf = true,
       .change = Set("os_name", "Ospreyxy"),
       .field = osName,
       .expected = "Ospreyxy"},
      {.name = "productversion missing",
       .inConf = false,
       .change = Erase("productversion"),
       .field = product,
       .expected = ""},
      {.name = "productversion of 33 characters",
       .inConf = false,
       .change = Set("productversion", std::string(33, 'p')),
       .field = product,
       .expected = ""},
      {.name = "productversion of 32 characters",
       .inConf = false,
       .change = Set("productversion", std::string(32, 'p')),
       .field = product,
       .expected = std::string(32, 'p')},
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

// With no files, the first read (unique) fails, so err is 8 rather than a record error.
TEST(GetSysInfo, NoSystemFilesCountsAsMissingUnique) {
  TempDir empty;
  SysInfo info;
  std::memset(&info, 0, sizeof info);
  int err = 0;
  EXPECT_EQ(GetSysInfo(empty.path().c_str(), &info, &err), -1);
  EXPECT_EQ(err, 8);
}

// Each call has exactly one null argument; none may write err, and the call with null err must
// also leave info zeroed.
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

// extractsize is above the int32 range, so the test also proves sizes go through the 64-bit path.
const Keys kPatchVersion = {
    {"unique", "tarn_arm64_ds218"}, {"majorversion", "7"},
    {"minorversion", "1"},          {"buildphase", "1"},
    {"productversion", "7.1"},      {"buildnumber", "42218"},
    {"extractsize", "3000000000"},  {"packageextractsize", "262144"},
    {"indexdbextractsize", "1024"}, {"tarnhdpackimgextractsize", "2048"},
};

class PatchDir {
 public:
  // Unlike SysRoot, VERSION lies directly in the directory, which is where GetPatchInfo looks.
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
  // PatchInfoSizes must follow the order of the extractsize, packageextractsize,
  // indexdbextractsize and hdpackimg fields.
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

// "major 1" gives version 101, the lowest accepted release; a 128-digit extractsize does not fit
// its 128-byte buffer and fails before any field is written.
const PatchCase kPatchCases[] = {
    {.name = "unique missing", .change = Erase("unique"), .err = 9, .recordFilled = false},
    {.name = "unique of 129 characters",
     .change = Set("unique", std::string(129, 'u')),
     .err = 9,
     .recordFilled = false},
    {.name = "unique of 128 characters",
     .change = Set("unique", std::string(128, 'u')),
     .err = 0,
     .recordFilled = true},
    {.name = "major missing", .change = Erase("majorversion"), .err = 7, .recordFilled = false},
    {.name = "minor missing", .change = Erase("minorversion"), .err = 7, .recordFilled = false},
    {.name = "buildphase missing", .change = Erase("buildphase"), .err = 7, .recordFilled = false},
    {.name = "buildnumber missing",
     .change = Erase("buildnumber"),
     .err = 7,
     .recordFilled = false},
    {.name = "extractsize missing",
     .change = Erase("extractsize"),
     .err = 7,
     .recordFilled = false},
    {.name = "packageextractsize missing",
     .change = Erase("packageextractsize"),
     .err = 7,
     .recordFilled = false},
    {.name = "indexdbextractsize missing",
     .change = Erase("indexdbextractsize"),
     .err = 7,
     .recordFilled = false},
    {.name = "tarnhdpackimgextractsize missing",
     .change = Erase("tarnhdpackimgextractsize"),
     .err = 7,
     .recordFilled = false},
    {.name = "extractsize of 128 characters",
     .change = Set("extractsize", std::string(128, '1')),
     .err = 7,
     .recordFilled = false},
    {.name = "productversion missing",
     .change = Erase("productversion"),
     .err = 0,
     .recordFilled = true},
    {.name = "productversion of 33 characters",
     .change = Set("productversion", std::string(33, 'p')),
     .err = 0,
     .recordFilled = true},
    {.name = "major 0", .change = Set("majorversion", "0"), .err = 7, .recordFilled = true},
    {.name = "major 1", .change = Set("majorversion", "1"), .err = 0, .recordFilled = true},
    {.name = "buildnumber 0", .change = Set("buildnumber", "0"), .err = 7, .recordFilled = true},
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
  // major 1 gives 100 + 1 = 101 and minor 123 gives 700 + 23 = 723.
  const Case cases[] = {
      {.name = "buildphase beta",
       .change = Set("buildphase", "beta"),
       .field = &PatchInfo::buildphase,
       .expected = 0},
      {.name = "buildphase 2",
       .change = Set("buildphase", "2"),
       .field = &PatchInfo::buildphase,
       .expected = 2},
      {.name = "minor 123",
       .change = Set("minorversion", "123"),
       .field = &PatchInfo::version,
       .expected = 723},
      {.name = "major 1",
       .change = Set("majorversion", "1"),
       .field = &PatchInfo::version,
       .expected = 101},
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

// Every case must fail with 7 before any key read, so the record stays zeroed.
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
         // Mode 0044 clears owner-read while group and others may read; only the owner bit is
         // tested, so the file is rejected.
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

// Checks the same null-argument rules as the system reader does.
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

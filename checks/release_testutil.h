// Test helper: VERSION and tarninfo.conf texts of installed systems and
// update packages, written into an appliance sandbox.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tests/appliance/fixture.h"

namespace release_test {

using KeyList = std::vector<std::pair<std::string, std::string>>;

// Each pair becomes one line key="value" in list order, with no escaping; {{"unique", "x"}} gives
// unique="x" plus a newline, and an empty list gives an empty text.
inline std::string KeyText(const KeyList& keys) {
  std::string text;
  for (const auto& [key, value] : keys) {
    text += key + "=\"" + value + "\"\n";
  }
  return text;
}

// Default unique key for the installed system, the disk system and the package alike, so by
// default all three match.
constexpr const char kModel[] = "tarn_arm64_ds218";

// The defaults describe an installed 6.2 system, build 7200, phase 3.
struct Release {
  int major = 6;
  int minor = 2;
  int buildnumber = 7200;
  std::string productversion = "6.2";  // empty: the key is left out
  std::string buildphase = "3";
};

// Keys come in the order majorversion, minorversion, buildphase, buildnumber, and productversion
// is appended last only when it is set.
inline KeyList VersionKeys(const Release& r) {
  KeyList keys = {{"majorversion", std::to_string(r.major)},
                  {"minorversion", std::to_string(r.minor)},
                  {"buildphase", r.buildphase},
                  {"buildnumber", std::to_string(r.buildnumber)}};
  if (!r.productversion.empty()) {
    keys.emplace_back("productversion", r.productversion);
  }
  return keys;
}

// The installed system of the appliance.
inline bool InstallSystem(appliance::Appliance& app, const Release& r,
                          const std::string& unique = kModel) {
  // The && stops at the first failure, so VERSION is not written when setting the tarninfo key
  // fails.
  return app.set_tarninfo("unique", unique) &&
         app.write_file("/etc.defaults/VERSION", KeyText(VersionKeys(r)));
}

// The system on the appliance's system partition, as the installer finds it.
inline bool InstallDiskSystem(appliance::Appliance& app, const Release& r,
                              const std::string& unique = kModel) {
  // Both files go to the system disk, not the running system; tarninfo.conf holds only the unique
  // key.
  return app.write_disk_file(appliance::Disk::system, "/etc.defaults/tarninfo.conf",
                             KeyText({{"unique", unique}})) &&
         app.write_disk_file(appliance::Disk::system, "/etc.defaults/VERSION",
                             KeyText(VersionKeys(r)));
}

// The defaults describe a 7.1 package, build 42218, phase 1, with the same unique key as the
// default installed system.
struct Package {
  Release release{7, 1, 42218, "7.1", "1"};
  std::string unique = kModel;
  int64_t extractsize = 20480;
  int64_t packageextractsize = 1024;
  int64_t indexdbextractsize = 0;
  int64_t hdpackimgextractsize = 0;
};

// An unpacked update package: dir/VERSION.
inline bool InstallPackage(appliance::Appliance& app, const std::string& dir, const Package& p) {
  // The package keys follow the version keys in this order.
  KeyList keys = VersionKeys(p.release);
  keys.emplace_back("unique", p.unique);
  keys.emplace_back("extractsize", std::to_string(p.extractsize));
  keys.emplace_back("packageextractsize", std::to_string(p.packageextractsize));
  keys.emplace_back("indexdbextractsize", std::to_string(p.indexdbextractsize));
  // The field hdpackimgextractsize is written under the key tarnhdpackimgextractsize.
  keys.emplace_back("tarnhdpackimgextractsize", std::to_string(p.hdpackimgextractsize));
  return app.write_file(dir + "/VERSION", KeyText(keys));
}

}  // namespace release_test

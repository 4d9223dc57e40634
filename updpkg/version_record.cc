/*
 * Checks whether a package's VERSION file, or an installed system's conf and VERSION files, would
 * pass the updater's readers, and returns the first problem found as text or an empty string. Each
 * check tests the file first, then reads the required keys in order into an array indexed like the
 * key list, then tests the major, minor and build numbers from those values.
 */
#include "updpkg/version_record.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "checks/version_info.h"
#include "libtarn/file/fixed_paths.h"
#include "libtarn/file/keyvalue.h"
#include "libtarn/file/unique_fd.h"
#include "updpkg/output.h"

namespace {

// Holds the widest allowed value, 128 characters, plus its terminator.
constexpr int kValueBuffer = 256;

// A file the reader cannot open: its errno text; else empty.
[[nodiscard]] std::string Unreadable(const std::string& path) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  return fd.valid() ? std::string() : ErrnoText(path);
}

// The first of keys that path lacks or holds too long a value of.
[[nodiscard]] std::string MissingKey(const std::string& path, const std::vector<VersionKey>& keys,
                                     std::string* values) {
  for (const VersionKey& key : keys) {
    char value[kValueBuffer] = {};
    const int found = TLIBCFileGetKeyValue(path.c_str(), key.key, value, sizeof value);
    if (found == 0) {
      return path + " has no " + key.key;
    }
    // The test treats found as the value length plus one: with width 4, a found of 5 passes and 6
    // fails.
    if (found < 0 || found - 1 > key.width) {
      return path + ": " + key.key + " is longer than " + std::to_string(key.width) + " characters";
    }
    // The pointer difference gives the key's index, so values must have at least keys.size()
    // slots.
    values[&key - keys.data()] = value;
  }
  return "";
}

// The record's numbers, which the readers accept when the build number is
// not 0 and major * 100 + minor % 100 is at least 100.
[[nodiscard]] std::string BadNumbers(const std::string& path, const std::string& major,
                                     const std::string& minor, const std::string& build) {
  // For example, major 1 and minor 105 give 100 + 5 = 105, which passes, while major 0 and minor
  // 99 give 99, which fails. Non-numeric text parses as 0.
  const long version =
      std::strtol(major.c_str(), nullptr, 10) * 100 + std::strtol(minor.c_str(), nullptr, 10) % 100;
  // The cast keeps only 32 bits, so a build that parses to an exact multiple of 2^32 is also
  // refused.
  if (static_cast<int32_t>(std::strtol(build.c_str(), nullptr, 10)) == 0) {
    return path + ": build number " + build + " reads as 0";
  }
  if (version < 100) {
    return path + ": version " + major + "." + minor + " is below 1.0";
  }
  return "";
}

}  // namespace

const std::vector<VersionKey>& PackageVersionKeys() {
  // Built once, on the first call, and shared by every caller.
  static const std::vector<VersionKey> keys = {
      {"unique", 128},
      {"majorversion", 4},
      {"minorversion", 4},
      {"buildphase", 16},
      {"buildnumber", 8},
      {"extractsize", 127},
      {"packageextractsize", 127},
      {"indexdbextractsize", 127},
      {"tarnhdpackimgextractsize", 127},
  };
  return keys;
}

std::string PackageRecordProblem(const std::string& dir) {
  const std::string path = dir + "/VERSION";
  struct stat st;
  // A missing or inaccessible path is reported with its errno text before the file's type is
  // checked.
  if (stat(path.c_str(), &st) != 0) {
    return ErrnoText(path);
  }
  if (!IsUsableVersionFile(path.c_str())) {
    return path + " is not a non-empty regular file its owner may read";
  }
  if (std::string unreadable = Unreadable(path); !unreadable.empty()) {
    return unreadable;
  }
  const std::vector<VersionKey>& keys = PackageVersionKeys();
  std::vector<std::string> values(keys.size());
  if (std::string missing = MissingKey(path, keys, values.data()); !missing.empty()) {
    return missing;
  }
  // Indices 1, 2 and 4 are majorversion, minorversion and buildnumber, so reordering
  // PackageVersionKeys would break this call.
  return BadNumbers(path, values[1], values[2], values[4]);
}

std::string SystemRecordProblem(const std::string& root) {
  const std::string conf = root + kDefaultsConf;
  const std::string version = root + kVersionFile;
  // Both files must open before any key is read, so an unreadable VERSION is reported ahead of a
  // missing key in conf.
  for (const std::string& path : {conf, version}) {
    if (std::string unreadable = Unreadable(path); !unreadable.empty()) {
      return unreadable;
    }
  }
  std::string unique;
  if (std::string missing = MissingKey(conf, {{"unique", 128}}, &unique); !missing.empty()) {
    return missing;
  }
  const std::vector<VersionKey> keys = {
      {"majorversion", 4}, {"minorversion", 4}, {"buildphase", 16}, {"buildnumber", 8}};
  std::vector<std::string> values(keys.size());
  if (std::string missing = MissingKey(version, keys, values.data()); !missing.empty()) {
    return missing;
  }
  // Indices 0, 1 and 3 follow the local keys list above.
  return BadNumbers(version, values[0], values[1], values[3]);
}
